// The device exports end to end: a program on the simulated machine loads
// nembraapi and reads and changes a plugged Q6 through them; where the
// record the library builds matters, the requests nembra received are
// recorded in front of its dispatch routine.
#include <cstring>
#include <functional>

#include <nembra_ioctl.h>

#include "api_program_fixture.h"
#include "ioctl_recorder.h"

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

// Fixture for the device export scenarios: each test starts with a Q6 plugged and runs one
// scenario of the device probe program, comparing the lines it prints.
class DeviceFunctionsTest : public ApiProgramTest {
protected:
    // The base SetUp has to run first, so that PlugQ6 has a machine to plug into.
    void SetUp() override {
        ApiProgramTest::SetUp();
        // The plugged port is kept so that tests can attach an IoctlRecorder to the same device
        // object through DeviceOf.
        port_ = &PlugQ6();
        // ASSERT in SetUp stops the test before its body runs, so no test works on a port without
        // a device object.
        ASSERT_NE(DeviceOf(*port_), nullptr);
    }

    // Every scenario here runs on the device probe; the optional args become the program's
    // command-line arguments after the scenario name.
    ProgramRun Run(const std::string& scenario, const std::vector<std::string>& args = {}) {
        return RunScenario(API_PROBE_DEVICE, scenario, args);
    }

    // Stays null until SetUp has plugged the Q6.
    usbsim::Port* port_ = nullptr;
};

// Each printed line is a label, the status in hex and the values read back, so one mismatch shows
// which call went wrong.
TEST_F(DeviceFunctionsTest, IdentityModesAndClientInformation) {
    ProgramRun run = Run("identity");
    EXPECT_EQ(run.Lines(),
              (Lines{
                  "properties 0x00000000 vendor 7A11 product 0A26 name Quillon Q6 Audio",
                  std::string("instance 0x00000000 ") + kQ6InstanceId,
                  "instance exact 0xEE000074",  // no room for the terminator
                  "instance with nul 0x00000000",
                  "container 0x00000000 length 38 braces {}",
                  "container short 0xEE000074",
                  "usb mode 0x00000000 0",
                  "panel options 0x00000000 reserved 00",
                  "client info 0x00000000 0 0 0",
                  "client info partial 0x00000000",
                  "streaming mode 0x00000000 1",
                  "set streaming mode 0x00000000",
                  "streaming mode 0x00000000 2",
                  // The driver's answer for a value it does not have (the
                  // registry's status with the customer bit), passed on.
                  "custom string 0xE0000034 cleared 1",
              }))
        << run.err;
}

// The rates list is read three ways: with room for all six, with exactly six slots, and with room
// for one. The rate is then set to 96000 and read back, and a rate the driver refuses is tried.
TEST_F(DeviceFunctionsTest, SampleRatesAreListedReadAndChanged) {
    ProgramRun run = Run("rates");
    EXPECT_EQ(run.Lines(), (Lines{
                               "rates 0x00000000 6: 44100 48000 88200 96000 176400 192000",
                               "rates exact 0x00000000 6 last 192000",
                               "rates max 1 0xEE000074 0 0",  // nothing copied, count left 0
                               "current 0x00000000 48000",
                               "set 96000 0x00000000",
                               "current 0x00000000 96000",
                               "set 12345 0xEE001004",  // the driver's refusal, unchanged
                           }))
        << run.err;
}

// The clock lines carry fields that are not fixed, so only prefixes and substrings are checked,
// not whole lines.
TEST_F(DeviceFunctionsTest, ClockSourcesAreListedWithTheirStatusAndSwitched) {
    ProgramRun run = Run("clocks");
    const Lines lines = run.Lines();
    // The count is asserted before any lines[i] is read, so a short output fails cleanly instead
    // of indexing past the vector.
    ASSERT_EQ(lines.size(), 9u) << run.out << run.err;
    EXPECT_EQ(lines[0], "clocks 0x00000000 2");
    // The first nine characters pin the clock's unit id, 16 or 17, and the trailing space keeps 16
    // from also matching 160.
    EXPECT_EQ(lines[1].substr(0, 9), "clock 16 ");
    EXPECT_NE(lines[1].find("status 0x00000000 same 1"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].substr(0, 9), "clock 17 ");
    EXPECT_NE(lines[2].find("status 0x00000000 same 1"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "clocks max 1 0xEE000074 0");
    EXPECT_EQ(lines[4], "current 0x00000000 16");
    EXPECT_EQ(lines[5], "set 17 0x00000000");
    EXPECT_EQ(lines[6], "current 0x00000000 17");
    EXPECT_EQ(lines[7], "set 16 0x00000000");
    EXPECT_EQ(lines[8], "current 0x00000000 16");
}

TEST_F(DeviceFunctionsTest, StreamFormatsOfBothDirectionsAreListedAndSelected) {
    struct Row {
        const char* direction;
        const char* formats;
    } rows[] = {
        {"out", "formats 0x00000000 3: 00010001/16/2 00010002/24/2 00010003/32/2"},
        {"in", "formats 0x00000000 3: 00020001/16/2 00020002/24/2 00020003/32/2"},
    };
    // Both directions go through the same scenario; the direction word is passed to the program as
    // its argument.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.direction);
        ProgramRun run = Run("formats", {row.direction});
        // The first format id sits right after the 22-character header. For the "out" row that
        // gives "00010001".
        const std::string first = std::string(row.formats).substr(std::strlen("formats 0x00000000 3: "), 8);
        // Each entry ends in an 8-digit id plus "/32/2", 13 characters in all. So the last id
        // starts 13 characters from the end: "00010003" for "out".
        const std::string last = std::string(row.formats).substr(std::strlen(row.formats) - 13, 8);
        EXPECT_EQ(run.Lines(), (Lines{
                                   row.formats,
                                   "formats max 1 0xEE000074 0",
                                   "current 0x00000000 " + last,  // the widest format is chosen at start
                                   "set first 0x00000000",
                                   "current 0x00000000 " + first,
                                   "selection mode 0x00000000 1",
                               }))
            << run.err;
    }
}

TEST_F(DeviceFunctionsTest, ChannelsVolumeAndMute) {
    ProgramRun run = Run("channels");
    const Lines lines = run.Lines();
    // Fourteen lines are asserted before they are indexed, as in the clocks test.
    ASSERT_EQ(lines.size(), 14u) << run.out << run.err;
    // Any nonzero direction flag asks for the input side and is sent as 1.
    EXPECT_EQ(lines[0].substr(0, 30), "properties 0 0x00000000 2 firs") << lines[0];
    EXPECT_EQ(lines[1], "properties max 2 0x00000000 2 second 1 third 0");
    EXPECT_EQ(lines[2].substr(0, 30), "properties 1 0x00000000 2 firs") << lines[2];
    EXPECT_EQ(lines[3], "properties max 2 0x00000000 2 second 1 third 0");
    // The info line's values past the status are not pinned; only the label and the success status
    // are.
    EXPECT_EQ(lines[4].substr(0, 15), "info 0x00000000") << lines[4];
    EXPECT_EQ(lines[5], "info 1000 0xEE000041 cleared 1");
    EXPECT_EQ(lines[6], "volume info 0x00000000 -25600 0 128 unit 2");
    EXPECT_EQ(lines[7], "set volume 0x00000000");
    EXPECT_EQ(lines[8], "volume 0x00000000 -2560");
    EXPECT_EQ(lines[9], "mute 0x00000000 0");
    EXPECT_EQ(lines[10], "set mute 0x00000000");
    EXPECT_EQ(lines[11], "mute 0x00000000 1");
    EXPECT_EQ(lines[12], "mute 1 0xEE000030 0");  // cleared first; channel 1 has no mute
    // For channel 1000 only the label and the trailing " 0" are checked. The output variable must
    // read 0 whatever status comes between.
    EXPECT_EQ(lines[13].substr(0, 12), "volume 1000 ") << lines[13];
    EXPECT_EQ(lines[13].substr(lines[13].size() - 2), " 0") << lines[13];
}

// The volume and mute records carry the low 16 bits of the caller's value
// at offset 8, whatever the upper bits were.
TEST_F(DeviceFunctionsTest, VolumeAndMuteRecordsCarryTheLow16Bits) {
    // The recorder has to exist before the program runs, so that it sits in front of dispatch when
    // the set requests arrive.
    IoctlRecorder recorder(DeviceOf(*port_));
    // Three values through the same setter: the most negative 16-bit value, one with bits above
    // bit 15, and -1.
    ProgramRun run = Run("set-values", {"-32768", "0x12345", "-1"});
    struct Row {
        const char* value;
        std::uint16_t sent;
    } rows[] = {{"-32768", 0x8000}, {"0x12345", 0x2345}, {"-1", 0xFFFF}};
    // Only the recorded requests with this code are kept, in arrival order, one per value passed.
    const auto volumes = recorder.Take(IOCTL_NEMBRA_SET_VOLUME);
    ASSERT_EQ(volumes.size(), 3u) << run.out;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].value);
        // The input length has to equal the record before memcpy reads sizeof(ChannelControlValue)
        // bytes from it.
        ASSERT_EQ(volumes[i].input.size(), sizeof(ChannelControlValue));
        ChannelControlValue record;
        std::memcpy(&record, volumes[i].input.data(), sizeof record);
        EXPECT_EQ(record.Input, 0u);
        EXPECT_EQ(record.Channel, 1u);
        // Only the low 16 bits are compared, so "0x12345" must arrive as 0x2345 and "-1" as
        // 0xFFFF.
        EXPECT_EQ(static_cast<std::uint16_t>(record.Value), rows[i].sent);
        EXPECT_EQ(record.Reserved, 0u);
    }
}

TEST_F(DeviceFunctionsTest, MuteRecordsCarryTheLow16Bits) {
    IoctlRecorder recorder(DeviceOf(*port_));
    // "1" mutes and "0x10000" must unmute, because only its low 16 bits reach the record.
    ProgramRun run = Run("set-values", {"1", "0x10000"});
    const auto mutes = recorder.Take(IOCTL_NEMBRA_SET_MUTE);
    ASSERT_EQ(mutes.size(), 2u) << run.out;
    ChannelControlValue first, second;
    // Both records are copied before the size check the volume test does; they rely on the
    // recorded inputs holding a whole record.
    std::memcpy(&first, mutes[0].input.data(), sizeof first);
    std::memcpy(&second, mutes[1].input.data(), sizeof second);
    EXPECT_EQ(first.Value, 1);
    EXPECT_EQ(second.Value, 0);  // 0x10000 has no low bits set: unmute
}

TEST_F(DeviceFunctionsTest, ChannelIdStringsAndTheWayBack) {
    const std::string q6 = kQ6InstanceId;
    const std::string id = "chan_o_0001#" + q6;
    // The rejected ids each differ from a valid one in one way: another device's instance,
    // direction letter 'x', no '#', an unlisted channel number, a trailing character, or an
    // uppercase prefix.
    ProgramRun run = Run("channel-ids", {"chan_o_0001#" + std::string(kQ2InstanceId), "chan_x_0001#" + q6,
                                         "chan_o_0001" + q6, "chan_o_0099#" + q6, "chan_o_0001#" + q6 + "X",
                                         "CHAN_O_0001#" + q6});
    // Every failed lookup ends with "7 7": the outputs the scenario primed with 7 are still 7.
    EXPECT_EQ(run.Lines(), (Lines{
                               "id 0x00000000 " + id,
                               "id exact 0xEE000074",
                               "id with nul 0x00000000",
                               "lookup 0x00000000 0 1",
                               "lookup input 0x00000000 1 0",  // made with direction flag 7
                               "lookup chan_o_0001#" + std::string(kQ2InstanceId) + " 0xEE000081 7 7",
                               "lookup chan_x_0001#" + q6 + " 0xEE000041 7 7",
                               "lookup chan_o_0001" + q6 + " 0xEE000041 7 7",
                               // No channel of that name: the search ends at the driver's last.
                               "lookup chan_o_0099#" + q6 + " 0xEE000081 7 7",
                               "lookup chan_o_0001#" + q6 + "X 0xEE000081 7 7",
                               "lookup CHAN_O_0001#" + q6 + " 0xEE000041 7 7",
                           }))
        << run.err;
}

// The checks scenario runs with argument faults and a bad handle together. Argument faults must
// win over the handle error.
TEST_F(DeviceFunctionsTest, ArgumentsComeBeforeTheHandleAndClearedOutputsStayCleared) {
    ProgramRun run = Run("checks");
    EXPECT_EQ(run.Lines(), (Lines{
                               "null out bad handle 0xEE000041",
                               "null count bad handle 0xEE000041",
                               "max 0 0xEE000041",
                               "ids bad handle 0xEE000048 count 0",
                               "volume bad handle 0xEE000048 0",
                               "rate bad handle 0xEE000048 5",  // cleared only once the handle is known
                               "mode bad handle 0xEE000048 5",
                               "profiles null 0xEE000041",
                               "profiles huge 0xEE000041",  // 0x2000000 x 132 bytes needs more than 32 bits
                               "meters huge 0xEE000041",
                               "custom string huge 0xEE000041",
                               "close 0x00000000",
                               "closed handle 0xEE000048",
                           }))
        << run.err;
}

// Stream channel ids feed the peak meters; the decay goes to the driver
// before the meters are armed.
TEST_F(DeviceFunctionsTest, PeakMetersAreArmedWithTheirDecayFirst) {
    struct Row {
        const char* fallMs;
        std::uint32_t decayBits;
    } rows[] = {{"1000", 0x3F7FFFFCu}, {"0", 0x00000000u}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fallMs);
        // A fresh recorder per row, so each row's decay and meter codes are collected from that
        // run alone.
        IoctlRecorder recorder(DeviceOf(*port_));
        ProgramRun run = Run("meters", {row.fallMs});
        const Lines lines = run.Lines();
        ASSERT_EQ(lines.size(), 7u) << run.out << run.err;
        EXPECT_EQ(lines[0], "channel count 0x00000000 2");
        EXPECT_EQ(lines[1], "ids 0x00000000 2 list type 1");
        EXPECT_EQ(lines[2], "ids max 2 0x00000000 2");
        EXPECT_EQ(lines[3], "enable 0x00000000");
        EXPECT_EQ(lines[4].substr(0, 15), "read 0x00000000");
        EXPECT_EQ(lines[5], "read none 0xEE000041");  // the driver's answer to a count of 0
        EXPECT_EQ(lines[6], "disable 0x00000000");

        std::vector<std::uint32_t> meterCodes;
        std::vector<std::uint8_t> decay;
        // Take() with no code returns every request recorded during the run, in order.
        for (const auto& r : recorder.Take()) {
            // Only the four meter codes are kept, so other requests the scenario sends do not
            // disturb the order check.
            if (r.code == IOCTL_NEMBRA_SET_PEAK_METER_DECAY || r.code == IOCTL_NEMBRA_ENABLE_PEAK_METERS ||
                r.code == IOCTL_NEMBRA_GET_PEAK_METERS || r.code == IOCTL_NEMBRA_DISABLE_PEAK_METERS)
                meterCodes.push_back(r.code);
            if (r.code == IOCTL_NEMBRA_SET_PEAK_METER_DECAY) decay = r.input;
        }
        // Five requests in the order the scenario printed them. The third and fourth are the same
        // code, one for each read line.
        EXPECT_EQ(meterCodes, (std::vector<std::uint32_t>{0x80882218u, 0x8088221Cu, 0x80882224u, 0x80882224u,
                                                          0x80882220u}));
        // The decay record must be exactly four bytes before it is copied into a 32-bit value.
        ASSERT_EQ(decay.size(), 4u);
        std::uint32_t bits = 0;
        // memcpy reads the bytes as a 32-bit pattern without a type-punning cast, so the float
        // factor is compared bit for bit.
        std::memcpy(&bits, decay.data(), 4);
        EXPECT_EQ(bits, row.decayBits);
    }
}

TEST_F(DeviceFunctionsTest, ProfilesHiddenChannelsAndDspPropertiesReachTheDriver) {
    // Recording starts before the run, so every request of the profiles-dsp scenario is available
    // to find.
    IoctlRecorder recorder(DeviceOf(*port_));
    ProgramRun run = Run("profiles-dsp");
    const Lines lines = run.Lines();
    ASSERT_EQ(lines.size(), 5u) << run.out << run.err;
    const auto requests = recorder.Take();
    // Returns the first recorded request with the code, or null when the driver never saw it. Each
    // use is guarded by ASSERT_NE before dereferencing.
    auto find = [&](std::uint32_t code) -> const IoctlRecorder::Request* {
        for (const auto& r : requests)
            if (r.code == code) return &r;
        return nullptr;
    };
    // An empty profile list is sent as an empty input.
    ASSERT_NE(find(IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE), nullptr);
    EXPECT_TRUE(find(IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE)->input.empty());
    ASSERT_NE(find(IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE), nullptr);
    const auto* hidden = find(IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS);
    ASSERT_NE(hidden, nullptr);
    // The hidden flags go as a 36-byte array. The scenario hides entries 0, 2 and 4 and leaves 5
    // visible.
    ASSERT_EQ(hidden->input.size(), 36u);
    EXPECT_EQ(hidden->input[0], 0x01);
    EXPECT_EQ(hidden->input[2], 0x01);
    EXPECT_EQ(hidden->input[4], 0x01);
    EXPECT_EQ(hidden->input[5], 0x00);
    ASSERT_NE(find(IOCTL_NEMBRA_GET_DSP_PROPERTY), nullptr);
    // The DSP property get carries a 16-byte input record.
    EXPECT_EQ(find(IOCTL_NEMBRA_GET_DSP_PROPERTY)->input.size(), 16u);
    ASSERT_NE(find(IOCTL_NEMBRA_SET_DSP_PROPERTY), nullptr);
}


// A driver that fails a request or reports a list the record cannot hold:
// the export stops at the first failure, reads no entry past the record and
// no current position outside the list, and leaves cleared counts at 0.
TEST_F(DeviceFunctionsTest, OddDriverAnswersAndFailuresEndTheCallSafely) {
    // Value-initialised, so every field and unfilled entry starts at zero.
    SampleRateList manyRates{};
    // Count says 40, but only the record's 32 entries are filled. The export must stop at 32, so
    // the last rate is 1000 + 31 = 1031.
    manyRates.Count = 40;
    for (std::uint32_t i = 0; i < 32; ++i) manyRates.Rates[i] = 1000 + i;
    // Two listed clock sources, with a current position that names none of them.
    ClockSourceList noCurrentClock{};
    noCurrentClock.Count = 2;
    noCurrentClock.Current = 0xFFFFFFFF;
    noCurrentClock.UnitIds[0] = 16;
    noCurrentClock.UnitIds[1] = 17;
    // A copy of the list, so both clock rows share UnitIds and differ only in Current.
    ClockSourceList clockPastList = noCurrentClock;
    clockPastList.Current = 5;  // an entry of the record, but not of the list
    static StreamFormatList noCurrentFormat{};
    noCurrentFormat.Count = 3;
    noCurrentFormat.Current = 0xFFFFFFFF;

    // Each row installs one scripted driver answer, runs one scenario call, and checks the single
    // printed line and the request codes the driver received.
    struct Row {
        const char* name;
        const char* scenario;
        // Runs against the row's own recorder before the program starts, replacing the driver's
        // answer for that code.
        std::function<void(IoctlRecorder&)> answer;
        const char* line;
        // A call that stops at a failure shows here as a list ending with the failing request.
        std::vector<std::uint32_t> codes;  // the requests of the scenario's call, in order
    } rows[] = {
        {"more rates than the record holds", "rates",
         [&](IoctlRecorder& r) { r.Answer(IOCTL_NEMBRA_GET_SUPPORTED_SAMPLE_RATES, manyRates); },
         "rates 0x00000000 32 last 1031", {IOCTL_NEMBRA_GET_SUPPORTED_SAMPLE_RATES}},
        {"no current clock source", "current-clock",
         [&](IoctlRecorder& r) { r.Answer(IOCTL_NEMBRA_GET_CLOCK_SOURCES, noCurrentClock); },
         "current clock 0xEE000034 99", {IOCTL_NEMBRA_GET_CLOCK_SOURCES}},
        {"current clock past the list", "current-clock",
         [&](IoctlRecorder& r) { r.Answer(IOCTL_NEMBRA_GET_CLOCK_SOURCES, clockPastList); },
         "current clock 0xEE000034 99", {IOCTL_NEMBRA_GET_CLOCK_SOURCES}},
        {"no current format", "current-format",
         [&](IoctlRecorder& r) { r.Answer(IOCTL_NEMBRA_GET_STREAM_FORMATS_OUT, noCurrentFormat); },
         "current format 0xEE000034 00000063", {IOCTL_NEMBRA_GET_STREAM_FORMATS_OUT}},
        {"clock info fails", "clocks",
         [&](IoctlRecorder& r) { r.Answer(IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, XSTATUS_FAILED); },
         "clocks 0xEE000001 0", {IOCTL_NEMBRA_GET_CLOCK_SOURCES, IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO}},
        {"channel properties fail", "channel-properties",
         [&](IoctlRecorder& r) { r.Answer(IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES, XSTATUS_FAILED); },
         "channel properties 0xEE000001 0", {IOCTL_NEMBRA_GET_CHANNEL_COUNT, IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES}},
        {"stream channel ids fail", "stream-ids",
         [&](IoctlRecorder& r) { r.Answer(IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS, XSTATUS_FAILED); },
         "stream ids 0xEE000001 0", {IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS}},
        {"decay refused: the meters are not armed", "meters",
         [&](IoctlRecorder& r) { r.Answer(IOCTL_NEMBRA_SET_PEAK_METER_DECAY, XSTATUS_FAILED); },
         "enable 0xEE000001", {IOCTL_NEMBRA_SET_PEAK_METER_DECAY}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new recorder per row, so a scripted answer from an earlier row cannot reach the next
        // run.
        IoctlRecorder recorder(DeviceOf(*port_));
        // The answer has to be in place before Run, since the scenario's requests reach the driver
        // during the run.
        row.answer(recorder);
        // The "one" scenario makes the single call named by the row's scenario and prints one line
        // for it.
        ProgramRun run = Run("one", {row.scenario});
        EXPECT_EQ(run.Lines(), (Lines{row.line})) << run.err;
        std::vector<std::uint32_t> codes;
        for (const auto& r : recorder.Take())
            if (r.code != IOCTL_NEMBRA_GET_INTERFACE_VERSION) codes.push_back(r.code);
        // An equal list also proves that nothing was sent after the failure; for the refused
        // decay, the meters are never enabled.
        EXPECT_EQ(codes, row.codes);
    }
}

}  // namespace
}  // namespace apitest
