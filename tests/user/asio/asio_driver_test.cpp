// The ASIO driver object end to end: a scripted host program with the
// driver object linked in (asio_probe.cpp) runs on a machine with nembra
// and a plugged Q6 whose driver serves ASIO instance 0, with a "custom.ini"
// naming the instances' CLSIDs.
#include <nembra_statistics.h>
#include <xstatus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "api_program_fixture.h"
#include "ioctl_recorder.h"

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

constexpr char kClsid0[] = "{11111111-2222-3333-4444-555555555555}";
constexpr char kFloatClsid0[] = "{11111111-2222-3333-4444-666666666666}";
constexpr char kClsid1[] = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
constexpr char kUnknownClsid[] = "{99999999-9999-9999-9999-999999999999}";

class AsioDriverTest : public ApiProgramTest {
protected:
    void SetUp() override {
        ApiProgramTest::SetUp();
        WriteCustomIni(DefaultCustomIni() + "[ASIO]\r\nAsioDriverGUID=" + kClsid0 +
                       "\r\nAsioDisplayName=Quillon ASIO driver with a long display name\r\n"
                       "AsioDriverGUIDFloat=" +
                       kFloatClsid0 + "\r\nAsioDisplayNameFloat=Quillon ASIO float\r\n" + panel_ + "[ASIO1]\r\nAsioDriverGUID=" +
                       kClsid1 + "\r\nAsioDisplayName=Quillon ASIO 2\r\n");
    }

    // Runs the host with these steps and returns its lines; a failing exit
    // code names the calling line.
    ProgramRun Host(const std::vector<std::string>& steps,
                    std::source_location where = std::source_location::current()) {
        std::vector<std::string> rest(steps.begin() + 1, steps.end());
        return RunScenario(ASIO_PROBE, steps.front(), rest, true, where);
    }

    // The kernel event behind one handle of the statistics registration
    // program `id` made (`field`: its reset-request or buffer-ready event);
    // null when there was not exactly one registration.
    PKEVENT RegisteredEvent(IoctlRecorder& recorder, std::uint32_t id,
                            std::uint64_t AsioStatisticsRegistration::*field) {
        auto registrations = recorder.Take(IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS);
        if (registrations.size() != 1) return nullptr;
        AsioStatisticsRegistration registration{};
        std::memcpy(&registration, registrations[0].input.data(), sizeof registration);
        return simk::UserEventObject(server_->KernelProcess(id), reinterpret_cast<HANDLE>(registration.*field));
    }

    static bool Has(const ProgramRun& run, const std::string& line) {
        const Lines lines = run.Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static std::string Find(const ProgramRun& run, const std::string& prefix) {
        for (const std::string& line : run.Lines())
            if (line.rfind(prefix, 0) == 0) return line;
        return "";
    }

    // The lost-buffer counter the library keeps in its block, as the
    // driver reports it to another program while the client is registered.
    std::uint32_t LostBuffersOfTheClient(usbsim::Port& port) {
        std::u16string link;
        for (const simpnp::InterfaceRecord& r : InterfacesOf(port))
            if (r.enabled && std::memcmp(&r.classGuid, &kInterfaceClass, sizeof(GUID)) == 0) link = r.symbolicLink;
        EXPECT_FALSE(link.empty());
        PEPROCESS reader = simk::CreateProcess("statistics.exe");
        HANDLE handle = nullptr;
        EXPECT_EQ(simk::OpenDeviceInterface(reader, link, &handle), STATUS_SUCCESS);
        const std::uint32_t keep = 0;
        const devtest::Answer a =
            devtest::SendIoControl(reader, handle, IOCTL_NEMBRA_DRIVER_STATISTICS, &keep, 4, sizeof(DriverStatistics));
        EXPECT_EQ(a.status, 0u);
        DriverStatistics all{};
        std::memcpy(&all, a.bytes.data(), std::min(a.bytes.size(), sizeof all));
        EXPECT_EQ(all.clientCount, 1u);
        simk::CloseUserHandle(reader, handle);
        simk::DestroyProcess(reader);
        return all.clients[0].controlBlockLostBuffers;
    }

    std::string panel_;
};

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Codes of the requests in order, without the interface version handshake.
std::vector<std::uint32_t> Codes(const std::vector<IoctlRecorder::Request>& requests) {
    std::vector<std::uint32_t> codes;
    for (const auto& r : requests) codes.push_back(r.code);
    return codes;
}

TEST_F(AsioDriverTest, InitBindsTheInstanceAndAsksInOrder) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    ProgramRun run = Host({"new", kClsid0, "version", "init", "version", "name", "init"});
    EXPECT_EQ(run.Lines(), (Lines{"new 0x00000000", "version 1547", "init 1 \"\"", "version 1547",
                                  "name \"Quillon ASIO driver with a long\"", "init 1 \"\"", "objects 0"}));
    std::vector<IoctlRecorder::Request> requests = recorder.Take();
    std::vector<std::uint32_t> codes = Codes(requests);
    // The device search asks the instance index, then init goes on in its order.
    ASSERT_GE(codes.size(), 7u);
    auto at = std::find(codes.begin(), codes.end(), IOCTL_NEMBRA_GET_DEVICE_PROPERTIES);
    ASSERT_NE(at, codes.end());
    std::vector<std::uint32_t> expected{IOCTL_NEMBRA_GET_DEVICE_PROPERTIES, IOCTL_NEMBRA_ASIO_OPEN,
                                        IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS, IOCTL_NEMBRA_ASIO_GET_STATE,
                                        IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at)) << run.out;
    // Before it: the instance index of the device, once (one search for two inits).
    EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_GET_INSTANCE_INDEX), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_OPEN), 1);
    for (const auto& r : requests) {
        if (r.code == IOCTL_NEMBRA_ASIO_OPEN) {
            EXPECT_EQ(r.input, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
        }
        if (r.code == IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS) {
            EXPECT_EQ(r.input.size(), 32u);
        }
    }
    // After the list, one descriptor per channel.
    EXPECT_GT(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR), 0);
}


// The object of the float identity opens its instance as a float client and
// reports the instance's name; an unknown CLSID finds nothing and leaves
// the error text empty; without a device the text says so.
TEST_F(AsioDriverTest, InitOfFloatIdentityUnknownClsidAndMissingDevice) {
    usbsim::Port& q6 = PlugQ6();
    {
        IoctlRecorder recorder(DeviceOf(q6));
        ProgramRun run = Host({"new", kFloatClsid0, "init", "name"});
        EXPECT_EQ(run.Lines(), (Lines{"new 0x00000000", "init 1 \"\"", "name \"Quillon ASIO driver with a long\"",
                                      "objects 0"}));
        auto opens = recorder.Take(IOCTL_NEMBRA_ASIO_OPEN);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].input, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0, 0}));
    }
    EXPECT_EQ(Host({"new", kUnknownClsid, "init", "version"}).Lines(),
              (Lines{"new 0x00000000", "init 0 \"\"", "version 1547", "objects 0"}));
    // ASIO1: no device serves instance 1.
    EXPECT_EQ(Host({"new", kClsid1, "init", "channels"}).Lines(),
              (Lines{"new 0x00000000", "init 0 \"No device is connected to the PC.\"", "channels -1000 0 0",
                     "objects 0"}));
}

// The device is found by the driver's instance index, not by its place: a
// driver that answers instance 1 is no device for the ASIO object, and the
// ASIO1 object opens it as instance 1.
TEST_F(AsioDriverTest, DeviceIsFoundByItsInstanceIndex) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    recorder.Answer(IOCTL_NEMBRA_ASIO_GET_INSTANCE_INDEX, 0, {1, 0, 0, 0});
    EXPECT_EQ(Host({"new", kClsid0, "init"}).Lines(),
              (Lines{"new 0x00000000", "init 0 \"No device is connected to the PC.\"", "objects 0"}));
    EXPECT_TRUE(recorder.Take(IOCTL_NEMBRA_ASIO_OPEN).empty());
    Host({"new", kClsid1, "init"});
    auto opens = recorder.Take(IOCTL_NEMBRA_ASIO_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].input, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

// What the host reads of the Q6 at 48 kHz: two inputs and two outputs of
// 32-bit integers, the buffer sizes, latencies, rates (truncated; a NaN is
// refused) and the one clock source.
TEST_F(AsioDriverTest, ChannelsRatesClocksAndSizesOfTheQ6) {
    PlugQ6();
    ProgramRun run = Host({"new", kClsid0, "init", "channels", "info", "buffersize", "latencies", "can", "44100.7",
                           "can", "48000", "can", "12345", "can", "nan", "can", "-48000", "can", "1e12", "getrate",
                           "clocks", "0", "clocks", "8", "setclock", "1", "setclock", "0"});
    EXPECT_EQ(run.Lines(),
              (Lines{"new 0x00000000", "init 1 \"\"", "channels 0 2 2",
                     "info i0 type 18 active 0 group 0 \"IN 1\"", "info i1 type 18 active 0 group 0 \"IN 2\"",
                     "info i2 -1000", "info o0 type 18 active 0 group 0 \"OUT 1\"",
                     "info o1 type 18 active 0 group 0 \"OUT 2\"", "info o2 -1000", "buffersize 0 8 2048 512 -1",
                     "latencies 0 584 696", "can 44100.7 0", "can 48000 0", "can 12345 -995", "can nan -995",
                     "can -48000 -995", "can 1e12 -995", "getrate 0 48000",
                     "clocks -998 0 index 0 channel 0 group 0 current 0 \"\"",
                     "clocks 0 1 index 0 channel -1 group -1 current 1 \"Computer\"", "setclock 1 -998",
                     "setclock 0 0", "objects 0"}));
}

// Descriptor sample types as the host sees them.
TEST_F(AsioDriverTest, SampleTypesOfTheDescriptors) {
    usbsim::Port& q6 = PlugQ6();
    struct Row {
        std::uint32_t type;
        const char* info;
    } rows[] = {{1, "info o0 type 18 active 0 group 0 \"X\""},
                {2, "info o0 type 18 active 0 group 0 \"X\""},
                {3, "info o0 type 19 active 0 group 0 \"X\""},
                {10, "info o0 type 33 active 0 group 0 \"X\""},
                {7, "info o0 -997"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        IoctlRecorder recorder(DeviceOf(q6));
        AsioChannelDescriptor descriptor{};
        descriptor.ChannelId = 5;
        descriptor.Direction = 2;
        descriptor.SampleType = row.type;
        descriptor.Name[0] = u'X';
        recorder.Answer(IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR, descriptor);
        EXPECT_TRUE(Has(Host({"new", kClsid0, "init", "info"}), row.info));
    }
}

// A device with inputs only gets two placeholder outputs of the mode's
// type; they have buffers but never reach the driver.
TEST_F(AsioDriverTest, InputsOnlyDeviceGetsPlaceholderOutputs) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    Host({"new", kClsid0, "init"});
    // The inputs' refs as the driver listed them (inputs are described first).
    auto descriptors = recorder.Take(IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR);
    ASSERT_EQ(descriptors.size(), 4u);
    AsioChannelList list{};
    list.InputCount = 2;
    std::memcpy(&list.Inputs[0], descriptors[0].input.data(), sizeof(AsioChannelRef));
    std::memcpy(&list.Inputs[1], descriptors[1].input.data(), sizeof(AsioChannelRef));
    recorder.Answer(IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, list);

    ProgramRun run = Host({"new", kClsid0, "init", "channels", "info", "create", "256", "all", "halves", "dispose"});
    EXPECT_EQ(run.Lines(),
              (Lines{"new 0x00000000", "init 1 \"\"", "channels 0 2 2", "info i0 type 18 active 0 group 0 \"IN 1\"",
                     "info i1 type 18 active 0 group 0 \"IN 2\"", "info i2 -1000",
                     "info o0 type 18 active 0 group 0 \"Dummy OUT L\"",
                     "info o1 type 18 active 0 group 0 \"Dummy OUT R\"", "info o2 -1000", "create 0",
                     "half i0 bytes 1024 first 0x00 0x00", "half i1 bytes 1024 first 0x00 0x00",
                     "half o0 bytes 1024 first 0x00 0x00", "half o1 bytes 1024 first 0x00 0x00", "dispose 0",
                     "objects 0"}));
    EXPECT_EQ(recorder.Take(IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL).size(), 2u);
    EXPECT_EQ(recorder.Take(IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER).size(), 0u);  // taken by the line above
}


// A device state in DSD mode: 2.8224 MHz DSD, PCM at 48 kHz only.
AsioDeviceState DsdState() {
    AsioDeviceState state{};
    state.CurrentRate = 2822400;
    state.PcmRateCount = 1;
    state.PcmRates[0] = 48000;
    state.DsdRateCount = 1;
    state.DsdRates[0] = 2822400;
    state.PreferredBufferSize = 2048;
    state.MinimumBufferSize = 512;
    state.MaximumBufferSize = 8192;
    state.Granularity = -1;
    state.Formats = 3;
    state.CurrentMode = 2;
    return state;
}

// setSampleRate: the mode's list decides before any request; the driver's
// refusals map to InvalidMode (rate held by others) or HWMalfunction.
TEST_F(AsioDriverTest, SetSampleRateChecksTheListAndMapsRefusals) {
    usbsim::Port& q6 = PlugQ6();
    struct Row {
        const char* name;
        bool dsd;
        std::uint32_t refusal;  // 0: the driver's own answer
        const char* rate;
        const char* line;
        std::size_t requests;
    } rows[] = {
        {"dsd mode, pcm rate", true, 0, "48000", "setrate 48000 -995", 0},
        {"pcm mode, unlisted rate", false, 0, "12345", "setrate 12345 -995", 0},
        {"nan", false, 0, "nan", "setrate nan -995", 0},
        {"held by others", false, XSTATUS_SOUND_DEVICE_IN_USE, "44100", "setrate 44100 -997", 1},
        {"other failure", false, XSTATUS_NOT_POSSIBLE, "44100", "setrate 44100 -999", 1},
        {"accepted", false, 0, "44100", "setrate 44100 0", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IoctlRecorder recorder(DeviceOf(q6));
        if (row.dsd) recorder.Answer(IOCTL_NEMBRA_ASIO_GET_STATE, DsdState());
        if (row.refusal != 0) recorder.Answer(IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, row.refusal);
        ProgramRun run = Host({"new", kClsid0, "init", "setrate", row.rate});
        EXPECT_TRUE(Has(run, row.line)) << run.out;
        EXPECT_EQ(recorder.Take(IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE).size(), row.requests);
    }
}

// Latencies of a device whose request fails are 0 and 0, and still ASE_OK.
TEST_F(AsioDriverTest, LatenciesOfALostDeviceAreZero) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    recorder.Answer(IOCTL_NEMBRA_ASIO_GET_LATENCIES, XSTATUS_NOT_POSSIBLE);
    EXPECT_TRUE(Has(Host({"new", kClsid0, "init", "latencies"}), "latencies 0 0 0"));
}

// createBuffers: PCM halves of size x 4 bytes registered with 32 bits per
// sample; refusals leave state 1 with nothing activated at the driver.
TEST_F(AsioDriverTest, CreateBuffersRegistersHalvesAndRefusesBadRequests) {
    usbsim::Port& q6 = PlugQ6();
    {
        IoctlRecorder recorder(DeviceOf(q6));
        ProgramRun run = Host({"new", kClsid0, "init", "create", "256", "i1", "o0", "halves", "info", "channels",
                               "state", "dispose", "state", "create", "128", "i0", "state"});
        EXPECT_EQ(run.Lines(),
                  (Lines{"new 0x00000000", "init 1 \"\"", "create 0", "half i1 bytes 1024 first 0x00 0x00",
                         "half o0 bytes 1024 first 0x00 0x00", "info i0 type 18 active 0 group 0 \"IN 1\"", "info i1 type 18 active 1 group 0 \"IN 2\"",
                         "info i2 -1000", "info o0 type 18 active 1 group 0 \"OUT 1\"",
                         "info o1 type 18 active 0 group 0 \"OUT 2\"", "info o2 -1000", "channels 0 2 2", "state 2",
                         "dispose 0", "state 1", "create 0", "state 2", "objects 0"}));
        auto registrations = recorder.Take();
        std::vector<AsioChannelBufferRegistration> registered;
        std::size_t activations = 0, releases = 0, listsAfterCreate = 0;
        bool created = false;
        for (const auto& r : registrations) {
            if (r.code == IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE) created = true;
            if (created && r.code == IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST) ++listsAfterCreate;
            if (r.code == IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL) ++activations;
            if (r.code == IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL) {
                ++releases;
                AsioChannelRef ref{};
                std::memcpy(&ref, r.input.data(), sizeof ref);
                EXPECT_EQ(ref.DeviceId, 0u);
            }
            if (r.code == IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER) {
                AsioChannelBufferRegistration reg{};
                ASSERT_EQ(r.input.size(), sizeof reg);
                std::memcpy(&reg, r.input.data(), sizeof reg);
                registered.push_back(reg);
            }
        }
        // Prepared: the lists are not asked again; disposing released both.
        EXPECT_EQ(listsAfterCreate, 1u);  // the host's getChannels in state 1 after the dispose
        EXPECT_EQ(activations, 3u);
        EXPECT_EQ(releases, 3u);  // two at the dispose, one at the object's end
        ASSERT_EQ(registered.size(), 3u);
        EXPECT_EQ(registered[0].BytesPerHalf, 1024u);
        EXPECT_EQ(registered[0].BitsPerSample, 32u);
        EXPECT_NE(registered[0].Buffer, 0u);
        EXPECT_EQ(registered[2].BytesPerHalf, 512u);
    }
    // Right after a refused call nothing is left activated at the driver.
    {
        IoctlRecorder recorder(DeviceOf(q6));
        std::uint32_t id = Start(ASIO_PROBE, "new", {kClsid0, "init", "create", "256", "i0", "o2", "ready", "sleep", "1000"});
        ASSERT_TRUE(RunUntilOutput(id, "ready"));
        auto codes = Codes(recorder.Take());
        EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL), 1);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL), 1);
        EXPECT_TRUE(Has(FinishScenario(id), "create -998"));
    }
    struct Row {
        const char* name;
        std::vector<std::string> steps;
        const char* line;
        bool sizeSent;
    } rows[] = {
        {"channel past the list", {"create", "256", "i0", "o2"}, "create -998", true},
        {"channel named twice", {"create", "256", "o1", "i0", "o1"}, "create -998", false},
        {"size 0", {"create", "0", "o1"}, "create -998", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IoctlRecorder recorder(DeviceOf(q6));
        std::vector<std::string> steps{"new", kClsid0, "init"};
        steps.insert(steps.end(), row.steps.begin(), row.steps.end());
        steps.push_back("state");
        ProgramRun run = Host(steps);
        EXPECT_TRUE(Has(run, row.line)) << run.out;
        EXPECT_TRUE(Has(run, "state 1")) << run.out;
        auto requests = recorder.Take();
        std::size_t sizes = 0, activations = 0, releases = 0;
        for (const auto& r : requests) {
            sizes += r.code == IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE;
            activations += r.code == IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL;
            releases += r.code == IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL;
        }
        EXPECT_EQ(sizes, row.sizeSent ? 1u : 0u);
        EXPECT_EQ(activations, releases);  // nothing stays activated
    }
    // The driver refuses the size.
    IoctlRecorder recorder(DeviceOf(q6));
    recorder.Answer(IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE, XSTATUS_NOT_POSSIBLE);
    EXPECT_TRUE(Has(Host({"new", kClsid0, "init", "create", "256", "o0", "state"}), "create -999"));
    EXPECT_TRUE(recorder.Take(IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL).empty());
}

// In DSD mode a half is size / 8 bytes of DSD silence, registered with one
// bit per sample, and a size that is not a multiple of 64 is refused.
TEST_F(AsioDriverTest, DsdBuffers) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    recorder.Answer(IOCTL_NEMBRA_ASIO_GET_STATE, DsdState());
    AsioChannelDescriptor descriptor{};
    descriptor.ChannelId = 7;
    descriptor.Direction = 2;
    descriptor.SampleType = NEMBRA_ASIO_SAMPLE_DSD;
    descriptor.Name[0] = u'D';
    recorder.Answer(IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR, descriptor);
    recorder.Answer(IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE, 0);
    recorder.Answer(IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, 0);
    recorder.Answer(IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER, 0);
    recorder.Answer(IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL, 0);
    ProgramRun run = Host({"new", kClsid0, "init", "future", "0x23111983", "0", "create", "100", "o0", "create",
                           "96", "o0", "create", "128", "o0", "halves", "info"});
    EXPECT_TRUE(Has(run, "future 0x23111983 1061701536 value 1")) << run.out;
    EXPECT_EQ(CountOf(run.out, "create -998"), 2u) << run.out;  // 100 and 96
    EXPECT_TRUE(Has(run, "create 0")) << run.out;
    EXPECT_TRUE(Has(run, "half o0 bytes 16 first 0x96 0x96")) << run.out;
    EXPECT_TRUE(Has(run, "info o0 type 33 active 1 group 0 \"D\"")) << run.out;
    auto registrations = recorder.Take(IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER);
    ASSERT_EQ(registrations.size(), 1u);
    AsioChannelBufferRegistration reg{};
    std::memcpy(&reg, registrations[0].input.data(), sizeof reg);
    EXPECT_EQ(reg.BytesPerHalf, 16u);
    EXPECT_EQ(reg.BitsPerSample, 1u);
    EXPECT_EQ(reg.ChannelId, 7u);
}

// In DSD mode the rates are the DSD list's, and a device with DSD inputs
// only gets placeholder outputs of 32-bit integers, sized and silenced as
// such. canSampleRate takes a rate of either list whatever the mode.
TEST_F(AsioDriverTest, DsdModeRatesAndPlaceholders) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    recorder.Answer(IOCTL_NEMBRA_ASIO_GET_STATE, DsdState());
    AsioChannelList list{};
    list.InputCount = 1;
    list.Inputs[0] = {1, 9};
    recorder.Answer(IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, list);
    AsioChannelDescriptor descriptor{};
    descriptor.DeviceId = 1;
    descriptor.ChannelId = 9;
    descriptor.Direction = 1;
    descriptor.SampleType = NEMBRA_ASIO_SAMPLE_DSD;
    descriptor.Name[0] = u'I';
    recorder.Answer(IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR, descriptor);
    for (std::uint32_t code : {IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL,
                               IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER, IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL})
        recorder.Answer(code, 0);
    ProgramRun run = Host({"new", kClsid0, "init", "can", "48000", "can", "2822400", "can", "44100", "getrate",
                           "info", "create", "128", "all", "halves"});
    EXPECT_EQ(run.Lines(),
              (Lines{"new 0x00000000", "init 1 \"\"", "can 48000 0", "can 2822400 0", "can 44100 -995",
                     "getrate 0 2822400", "info i0 type 33 active 0 group 0 \"I\"", "info i1 -1000",
                     "info o0 type 18 active 0 group 0 \"Dummy OUT L\"",
                     "info o1 type 18 active 0 group 0 \"Dummy OUT R\"", "info o2 -1000", "create 0",
                     "half i0 bytes 16 first 0x96 0x96", "half o0 bytes 512 first 0x00 0x00",
                     "half o1 bytes 512 first 0x00 0x00", "objects 0"}));
}


const char kProbeOrder[] = "messages 7:0 1:2 2:0 1:3 1:4 1:5 1:6";

// Streaming through the device's loopback: buffer 0 goes to the host before
// the stream runs, then the halves alternate, positions advance by one
// buffer, the time info carries the device rate with flags 7 and the
// system time of timeGetTime's clock, and what the host writes to its
// outputs comes back on its inputs bit for bit. The machine's performance
// counter runs at 3.579545 MHz (the ACPI timer's rate): a time taken from
// it would not come out in whole milliseconds.
TEST_F(AsioDriverTest, StreamsThroughTheLoopbackBitExact) {
    performanceFrequency_ = 3579545;
    Restart();
    PlugQ6();
    model_->SetLoopback(true);
    ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "all", "pattern", "start", "waitcalls", "1500",
                           "stop", "report", "dispose"});
    EXPECT_TRUE(Has(run, "start 0")) << run.out;
    EXPECT_TRUE(Has(run, "indices 0 1 0 1 0 1 0 1")) << run.out;
    EXPECT_TRUE(Has(run, "positions 0 64 128 192 256 320 384 448")) << run.out;
    EXPECT_TRUE(Has(run, "flags 7 7 7 7 7 7 7 7")) << run.out;
    EXPECT_TRUE(Has(run, "rates 48000 48000 48000 48000 48000 48000 48000 48000")) << run.out;
    EXPECT_TRUE(Has(run, "alternation breaks 0 position steps off 0")) << run.out;
    EXPECT_TRUE(Has(run, "system times not whole ms 0 after the callback 0")) << run.out;
    EXPECT_TRUE(Has(run, kProbeOrder)) << run.out;
    EXPECT_TRUE(Has(run, "callbacks on main thread 0")) << run.out;
    std::string loop = Find(run, "loopback checked ");
    unsigned long long checked = 0;
    unsigned errors = 1;
    ASSERT_EQ(std::sscanf(loop.c_str(), "loopback checked %llu errors %u", &checked, &errors), 2) << run.out;
    EXPECT_GT(checked, 100000u);
    EXPECT_EQ(errors, 0u);
}

// The host's answer to kAsioSupportsTimeInfo picks the callback: exactly 1
// gets bufferSwitchTimeInfo, anything else bufferSwitch (no time info).
TEST_F(AsioDriverTest, TimeInfoAnswerPicksTheCallback) {
    PlugQ6();
    for (const char* answer : {"0", "2"}) {
        SCOPED_TRACE(answer);
        ProgramRun run = Host({"new", kClsid0, "init", "timeinfo", answer, "create", "64", "o0", "start", "waitcalls",
                               "20", "stop", "report"});
        EXPECT_TRUE(Has(run, "flags 0 0 0 0 0 0 0 0")) << run.out;
        EXPECT_TRUE(Has(run, "indices 0 1 0 1 0 1 0 1")) << run.out;
        EXPECT_TRUE(Has(run, "positions 0 64 128 192 256 320 384 448")) << run.out;
        EXPECT_TRUE(Has(run, kProbeOrder)) << run.out;
    }
}

// A rate change while running stops, changes and restarts; the first
// buffer after it carries kSampleRateChanged, the next ones not. The
// driver's reset request reaches a host, except a Pro Tools host, whose own
// change it is (its name compared without case).
TEST_F(AsioDriverTest, RateChangeWhileRunning) {
    PlugQ6();
    struct Row {
        const char* host;
        const char* messages;
    } rows[] = {{"host.exe", "messages 7:0 1:2 2:0 1:3 1:4 1:5 1:6 3:0"},
                {"ProTools.exe", kProbeOrder},
                {"protools.EXE", kProbeOrder},
                {"ProToolsFirst.exe", kProbeOrder}};
    const char* rates[] = {"44100", "48000"};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const char* rate = rates[n++ % 2];
        ProgramRun run = Host({"new", kClsid0, "host", row.host, "init", "create", "64", "o0", "start", "waitcalls",
                               "50", "setrate", rate, "waitcalls", "100", "stop", "report"});
        EXPECT_TRUE(Has(run, std::string("setrate ") + rate + " 0")) << run.out;
        std::string changed = Find(run, "rate changed at call ");
        EXPECT_NE(changed.find(std::string(" rate ") + rate + " flags 23 next flags 7"), std::string::npos) << run.out;
        EXPECT_EQ(CountOf(run.out, "rate changed"), 1u) << run.out;
        EXPECT_TRUE(Has(run, row.messages)) << run.out;
    }
}

// A Pro Tools host's own rate change: the driver signals its reset inside
// the rate request, which here returns only after the idle thread had the
// time to pass that reset on. The host never hears it, and the next
// genuine reset (signalled here as the driver does) still reaches it; so it
// does after a rate request the driver refused, which raised no reset. A
// change made while stopped is no change of a running stream: its reset
// reaches the host (the device is at 44100 Hz after the first row).
TEST_F(AsioDriverTest, ProToolsRateChangeSwallowsOnlyItsOwnReset) {
    usbsim::Port& q6 = PlugQ6();
    struct Row {
        const char* name;
        std::uint32_t refusal;
        const char* rate;  // another than the device's
        const char* line;
        bool running;
    } rows[] = {{"changed", 0, "44100", "setrate 44100 0", true},
                {"refused", XSTATUS_NOT_POSSIBLE, "48000", "setrate 48000 -999", true},
                {"changed while stopped", 0, "48000", "setrate 48000 0", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IoctlRecorder recorder(DeviceOf(q6));
        recorder.Hold(IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, 5);
        if (row.refusal != 0) recorder.Answer(IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, row.refusal);
        std::vector<std::string> steps{kClsid0, "host", "ProTools.exe", "init", "create", "64", "o0"};
        if (row.running) steps.insert(steps.end(), {"start", "waitcalls", "50"});
        steps.insert(steps.end(), {"setrate", row.rate});
        if (!row.running) steps.insert(steps.end(), {"sleep", "100"});
        steps.push_back("messages");
        if (row.running) steps.insert(steps.end(), {"waitcalls", "100", "stop"});
        steps.insert(steps.end(), {"ready", "sleep", "1000", "report"});
        std::uint32_t id = Start(ASIO_PROBE, "new", steps);
        ASSERT_TRUE(RunUntilOutput(id, "ready"));
        PKEVENT reset = RegisteredEvent(recorder, id, &AsioStatisticsRegistration::ResetRequestEvent);
        ASSERT_NE(reset, nullptr);
        KeSetEvent(reset, 0, FALSE);
        ProgramRun run = FinishScenario(id);
        EXPECT_TRUE(Has(run, row.line)) << run.out;
        const Lines lines = run.Lines();
        auto first =
            std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("messages", 0) == 0; });
        ASSERT_NE(first, lines.end());
        if (row.running) {
            EXPECT_EQ(*first, kProbeOrder) << "the rate change's own reset";
            EXPECT_TRUE(Has(run, std::string(kProbeOrder) + " 3:0")) << run.out;
        } else {
            EXPECT_EQ(*first, std::string(kProbeOrder) + " 3:0") << "the change's reset";
            EXPECT_TRUE(Has(run, std::string(kProbeOrder) + " 3:0 3:0")) << run.out;
        }
    }
}

// No buffer from the driver: each time-out raises a reset request, at most
// five in a row; a host that does not take reset requests gets none.
TEST_F(AsioDriverTest, SilenceRaisesAtMostFiveResetRequests) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    recorder.Answer(IOCTL_NEMBRA_ASIO_START, 0);  // taken, but the stream never runs
    ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "o0", "start", "sleep", "4000", "stop", "report"});
    EXPECT_TRUE(Has(run, "messages 7:0 1:2 2:0 1:3 1:4 1:5 1:6 3:0 3:0 3:0 3:0 3:0")) << run.out;
    EXPECT_TRUE(Has(run, "calls 1")) << run.out;  // buffer 0 only
    run = Host({"new", kClsid0, "init", "unsupported", "3", "create", "64", "o0", "start", "sleep", "2000", "stop",
                "report"});
    EXPECT_TRUE(Has(run, kProbeOrder)) << run.out;
}

// A stream the driver cannot prepare is reported, and the object stays
// prepared. A start the driver refuses once the thread has prepared (and
// start has returned) is a stream without buffers: the host hears it as the
// silence's reset requests.
TEST_F(AsioDriverTest, RefusedPrepareIsReportedRefusedStartReachesTheHostAsResets) {
    usbsim::Port& q6 = PlugQ6();
    {
        IoctlRecorder recorder(DeviceOf(q6));
        recorder.Answer(IOCTL_NEMBRA_ASIO_PREPARE, XSTATUS_NOT_POSSIBLE);
        ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "o0", "start", "state", "start", "state"});
        EXPECT_EQ(run.Lines(), (Lines{"new 0x00000000", "init 1 \"\"", "create 0", "start -999", "state 2",
                                      "start -999", "state 2", "objects 0"}));
    }
    IoctlRecorder recorder(DeviceOf(q6));
    recorder.Answer(IOCTL_NEMBRA_ASIO_START, XSTATUS_NOT_POSSIBLE);
    ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "o0", "start", "state", "sleep", "2600", "stop",
                           "state", "report"});
    EXPECT_TRUE(Has(run, "start 0")) << run.out;
    EXPECT_TRUE(Has(run, "state 3")) << run.out;
    EXPECT_TRUE(Has(run, "calls 1")) << run.out;  // buffer 0 only
    EXPECT_TRUE(Has(run, std::string(kProbeOrder) + " 3:0 3:0 3:0 3:0 3:0")) << run.out;
    EXPECT_EQ(recorder.Take(IOCTL_NEMBRA_ASIO_START).size(), 1u);
}

// start returns once the thread has prepared the stream, not after the
// host's first callback: a host holding a lock across start that its
// callback takes is not held up, and the stream goes on once it lets go.
TEST_F(AsioDriverTest, StartDoesNotWaitForTheHostsFirstCallback) {
    PlugQ6();
    ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "o0", "locked-start", "state", "waitcalls", "20",
                           "stop", "report"});
    EXPECT_TRUE(Has(run, "locked start 0 calls before return 0")) << run.out;
    EXPECT_TRUE(Has(run, "state 3")) << run.out;
    EXPECT_TRUE(Has(run, "waitcalls 1")) << run.out;
    EXPECT_TRUE(Has(run, "alternation breaks 0 position steps off 0")) << run.out;
}

// future: the standard selectors and the vendor ones. The channel lists are
// never rebuilt under live buffers; the thread priority asked from inside
// the callback is the buffer-switch thread's (the instance's 26).
TEST_F(AsioDriverTest, FutureSelectors) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    ProgramRun run = Host({"new", kClsid0, "init", "future", "10", "future", "0x12345678", "future", "0x23112004", "0",
                           "future", "0x23112004", "1", "future", "0x23112004", "null", "future", "0x23111983", "0",
                           "future", "0x23111961", "1", "future", "0x23111961", "null", "future", "0x13091968", "null",
                           "future", "0x13091969", "null", "future", "0x1309196A", "null", "future", "0x31976615",
                           "null", "future", "0x33472514", "null", "future", "0x13091969", "0", "future",
                           "0x13091969", "32", "future", "0x31976615", "0", "create", "64", "o0", "future",
                           "0x31976615", "1", "future", "0x23111961", "0", "priority-in-callback", "start",
                           "waitcalls", "10", "stop", "report"});
    for (const char* line : {"future 0x0000000A 1061701536 value -1", "future 0x12345678 -1000 value -1",
                             "future 0x23112004 1061701536 value 0", "future 0x23112004 -1000 value 1",
                             "future 0x23112004 -1000 value -1", "future 0x23111983 1061701536 value 0",
                             "future 0x23111961 -1000 value 1", "future 0x23111961 -1000 value -1",
                             "future 0x13091968 -998 value -1", "future 0x13091969 -998 value -1",
                             "future 0x1309196A -998 value -1", "future 0x31976615 -998 value -1",
                             "future 0x33472514 -998 value -1", "future 0x13091969 -999 value 0",
                             "future 0x13091969 -999 value 32", "future 0x31976615 1061701536 value 0",
                             "future 0x31976615 -997 value 1", "future 0x23111961 -997 value 0",
                             "priority in callback 1061701536 26"})
        EXPECT_TRUE(Has(run, line)) << line << "\n" << run.out;
    // DSD on a PCM-only device is refused without a request.
    auto codes = Codes(recorder.Take());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_SET_IO_FORMAT), 0);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_SHOW_HIDDEN_CHANNELS), 1);
}

// The device information and the channel identification of the device.
TEST_F(AsioDriverTest, DeviceInfoAndChannelIdentification) {
    PlugQ6();
    ProgramRun run = Host({"new", kClsid0, "init", "deviceinfo", "chanid", "1", "1", "512", "chanid", "0", "0", "512",
                           "chanid", "1", "1", "4", "chanid", "1", "1", "null", "chanid", "1", "1", "0", "chanid", "1",
                           "9", "512"});
    EXPECT_EQ(run.Lines(),
              (Lines{"new 0x00000000", "init 1 \"\"",
                     "deviceinfo 1061701536 vid 0x7A11 pid 0x0A26 bcd 0x0100 serial \"QA6-000123\" name \"Quillon Q6 "
                     "Audio\" id \"USB\\VID_7A11&PID_0A26\\QA6-000123\" container 1",
                     "chanid 0x00000000 \"chan_i_0001#USB\\VID_7A11&PID_0A26\\QA6-000123\"",
                     "chanid 0x00000000 \"chan_o_0000#USB\\VID_7A11&PID_0A26\\QA6-000123\"",
                     "chanid 0x8007000E \"\"", "chanid 0x80004003 \"\"", "chanid 0x80070057 \"\"",
                     "chanid 0x80070057 \"\"", "objects 0"}));
}


// Suspend and resume on a modern-standby system: the client is marked
// suspended and resumed at the driver, and the resume's reset request
// reaches the host once, though both resume events arrive. A Pro Tools host
// whose rate request changed nothing still hears it.
TEST_F(AsioDriverTest, SuspendAndResumeOnModernStandby) {
    usbsim::Port& q6 = PlugQ6();
    server_->SetPowerCapabilities(true);
    for (const char* host : {"host.exe", "ProTools.exe"}) {
        SCOPED_TRACE(host);
        IoctlRecorder recorder(DeviceOf(q6));
        std::uint32_t id = Start(ASIO_PROBE, "new", {kClsid0, "host", host, "init", "create", "64", "o0", "start",
                                                      "waitcalls", "50", "setrate", "48000", "waitcalls", "60", "stop",
                                                      "ready", "sleep", "2000", "report"});
        ASSERT_TRUE(RunUntilOutput(id, "ready"));
        recorder.Take();
        EXPECT_EQ(server_->PowerEvent(0x0004, simk::kTicksPerSecond), 1);
        auto suspends = recorder.Take(IOCTL_NEMBRA_ASIO_SET_SUSPENDED);
        ASSERT_EQ(suspends.size(), 1u);
        EXPECT_EQ(suspends[0].input, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
        // The automatic resume resumes; the resume that follows it for the
        // same wake-up does not again.
        EXPECT_EQ(server_->PowerEvent(0x0012, simk::kTicksPerSecond), 1);
        auto resumes = recorder.Take(IOCTL_NEMBRA_ASIO_SET_SUSPENDED);
        ASSERT_EQ(resumes.size(), 1u);
        EXPECT_EQ(resumes[0].input, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0, 0}));
        EXPECT_EQ(server_->PowerEvent(0x0007, simk::kTicksPerSecond), 1);
        EXPECT_TRUE(recorder.Take(IOCTL_NEMBRA_ASIO_SET_SUSPENDED).empty());
        ProgramRun run = FinishScenario(id);
        EXPECT_TRUE(Has(run, std::string(kProbeOrder) + " 3:0")) << run.out;
    }
    // Elsewhere nothing is registered.
    server_->SetPowerCapabilities(false);
    std::uint32_t id = Start(ASIO_PROBE, "new", {kClsid0, "init", "ready", "sleep", "100"});
    ASSERT_TRUE(RunUntilOutput(id, "ready"));
    EXPECT_EQ(server_->PowerEvent(0x0004, simk::kTicksPerSecond), 0);
    FinishScenario(id);
}

// The control panel: a bare name (or a folder below) is taken from the
// library's folder, a full path with its drive is started as written, both
// quoted or not, with the arguments after the quoted path; a start that
// fails is not reported to the host. Paths that leave the library's folder
// and anything that would break the quoting are never started.
TEST_F(AsioDriverTest, ControlPanelStartsTheConfiguredProgram) {
    PlugQ6();
    // The folder is the library's (here: the program's own) folder.
    std::string folder(ASIO_PROBE);
    folder = folder.substr(0, folder.rfind('/'));
    folder = "\\" + folder.substr(folder.rfind('/') + 1) + "\\";
    struct Row {
        const char* setting;
        const char* started;  // the program in the command line; null: nothing started
        bool inLibraryFolder;
    } rows[] = {
        {"faderdeck.exe", "faderdeck.exe", true},  // no such program on the machine: not reported
        {"asio_probe", "asio_probe", true},        // a program that exists starts
        {"tools\\panel.exe", "tools\\panel.exe", true},
        {"C:\\Panel\\panel.exe", "C:\\Panel\\panel.exe", false},
        {"\"C:\\Panel\\panel.exe\"", "C:\\Panel\\panel.exe", false},
        {"c:\\Panel\\panel.exe", "c:\\Panel\\panel.exe", false},  // a drive letter in either case
        {"", nullptr, false},
        {"..\\faderdeck.exe", nullptr, false},
        {"tools\\..\\..\\faderdeck.exe", nullptr, false},
        {"C:faderdeck.exe", nullptr, false},  // relative to whatever folder the host is in on C:
        {"\\faderdeck.exe", nullptr, false},
        {"\\\\server\\share\\faderdeck.exe", nullptr, false},
        {"fader\"deck.exe", nullptr, false},
        {"C:\\Panel\\pa\"nel.exe", nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting);
        WriteCustomIni(DefaultCustomIni() + "[ASIO]\r\nAsioDriverGUID=" + kClsid0 +
                       "\r\nAsioDisplayName=Quillon ASIO\r\nAsioControlPanel=" + row.setting +
                       "\r\nAsioControlPanelArgs=ready now\r\n");
        std::size_t before = server_->CreatedProcesses().size();
        ProgramRun run = Host({"new", kClsid0, "init", "panel"});
        EXPECT_TRUE(Has(run, row.started != nullptr ? "panel 0" : "panel -1000")) << run.out;
        auto created = server_->CreatedProcesses();
        ASSERT_EQ(created.size(), before + (row.started != nullptr ? 1u : 0u));
        if (row.started == nullptr) continue;
        std::string line(created.back().commandLine.begin(), created.back().commandLine.end());
        if (row.inLibraryFolder) {
            EXPECT_EQ(line.front(), '"') << line;
            EXPECT_NE(line.find(folder + row.started + "\" ready now"), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, std::string("\"") + row.started + "\" ready now");
        }
    }
}

// Release while running: the stream stops, the thread ends, the channels
// are released and the handle closed before anything is freed. The last
// release from inside a callback leaves the end to the thread; stop and
// disposeBuffers inside a callback are deferred or refused, never a wait
// of the thread for itself.
TEST_F(AsioDriverTest, ReleaseWhileRunningAndInsideCallbacks) {
    usbsim::Port& q6 = PlugQ6();
    {
        IoctlRecorder recorder(DeviceOf(q6));
        ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "all", "start", "waitcalls", "20", "release"});
        EXPECT_TRUE(Has(run, "release 0 objects 0")) << run.out;
        auto codes = Codes(recorder.Take());
        auto stop = std::find(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_STOP);
        ASSERT_NE(stop, codes.end());
        EXPECT_EQ(std::count(stop, codes.end(), IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL), 4);
        EXPECT_EQ(std::count(stop, codes.end(), IOCTL_NEMBRA_ASIO_BUFFER_DONE), 0);
    }
    {
        IoctlRecorder recorder(DeviceOf(q6));
        ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "all", "start", "waitcalls", "20",
                               "release-in-callback", "wait-released"});
        EXPECT_TRUE(Has(run, "released 1 objects 0")) << run.out;
        auto codes = Codes(recorder.Take());
        EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_STOP), 1);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL), 4);
    }
    ProgramRun run = Host({"new", kClsid0, "host", "host.exe", "init", "inline-reset", "create", "64", "o0", "start",
                           "waitcalls", "20", "setrate", "44100", "sleep", "200", "state", "dispose", "state",
                           "create", "64", "o0", "start", "waitcalls", "40", "stop", "dispose"});
    EXPECT_TRUE(Has(run, "inline reset stop 0 dispose -997")) << run.out;
    EXPECT_EQ(Find(run, "state"), "state 2");
    EXPECT_TRUE(Has(run, "state 1")) << run.out;
    EXPECT_EQ(CountOf(run.out, "create 0"), 2u) << run.out;
    EXPECT_EQ(CountOf(run.out, "start 0"), 2u) << run.out;
}

// A host that stops inside the reset request's message (here the silence
// of a start the driver refused) and then disposes, creates and starts
// from its own thread gets its start at once: the loop it stopped ended
// with the old thread, and nothing is left for the new start to wait for.
TEST_F(AsioDriverTest, StartAfterAStopInsideAResetRequestIsAnsweredAtOnce) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    recorder.Answer(IOCTL_NEMBRA_ASIO_START, XSTATUS_NOT_POSSIBLE);
    ProgramRun run = Host({"new", kClsid0, "init", "reset-stops", "create", "64", "o0", "start", "wait-inner-stop",
                           "dispose", "create", "64", "o0", "timed-start", "state", "stop", "dispose"});
    EXPECT_TRUE(Has(run, "reset stop 0")) << run.out;
    EXPECT_TRUE(Has(run, "timed start 0 took 0 ms")) << run.out;
    EXPECT_TRUE(Has(run, "state 3")) << run.out;
    EXPECT_EQ(recorder.Take(IOCTL_NEMBRA_ASIO_PREPARE).size(), 2u);
}

// A host that stops inside a callback and stays in it while its other
// thread starts again: the start waits for that callback to end before it
// resets the position, the time info and the halves, so the callback sees
// its own position unchanged to the end; the new stream then starts at 0.
TEST_F(AsioDriverTest, StartAfterAStopInsideACallbackWaitsForThatCallback) {
    PlugQ6();
    ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "all", "stop-in-call", "20", "50", "start",
                           "wait-inner-stop", "timed-start", "waitcalls", "24", "stop", "buffers-from", "19", "5"});
    const Lines lines = run.Lines();
    const std::string stopped = "stopped in call 20 stop 0 position 1280 then 1280 read 1280";
    auto inside = std::find(lines.begin(), lines.end(), stopped);
    ASSERT_NE(inside, lines.end()) << run.out;
    auto started = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("timed start 0 took ", 0) == 0; });
    ASSERT_NE(started, lines.end()) << run.out;
    EXPECT_LT(inside, started) << "start returned before the callback ended\n" << run.out;
    EXPECT_EQ(*started, "timed start 0 took 49 ms") << run.out;
    EXPECT_TRUE(Has(run, "buffers from call 19: 19 20 0 1 2")) << run.out;
}

// A host that stops inside the first of two buffers due hears of no
// further buffer: the second is neither handed over nor signalled done.
// 128 samples at 48 kHz: a callback 7 ms late leaves two buffers due.
TEST_F(AsioDriverTest, AStopInsideACallbackEndsTheCatchUp) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    ProgramRun run = Host({"new", kClsid0, "init", "create", "128", "all", "late", "20", "7", "stop-in-call", "21",
                           "0", "start", "wait-inner-stop", "sleep", "100", "state", "report", "dispose"});
    EXPECT_TRUE(Has(run, "stopped in call 21 stop 0 position 2688 then 2688 read 2688")) << run.out;
    EXPECT_TRUE(Has(run, "state 2")) << run.out;
    EXPECT_TRUE(Has(run, "calls 22")) << run.out;
    auto codes = Codes(recorder.Take());
    auto stop = std::find(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_STOP);
    ASSERT_NE(stop, codes.end());
    // Calls 1 to 21 each signalled done; call 0 goes out before the stream.
    EXPECT_EQ(std::count(codes.begin(), stop, IOCTL_NEMBRA_ASIO_BUFFER_DONE), 21);
    EXPECT_EQ(std::count(stop, codes.end(), IOCTL_NEMBRA_ASIO_BUFFER_DONE), 0);
}

// A buffer signal that fails while a pair is skipped: every buffer still
// due then goes to the host, each signalled done. 512 samples at 48 kHz
// (10.7 ms): callback 20 returns 60 ms late with five buffers due, the
// first signal of the pair skipped fails and the thread sleeps 20 ms: the
// three still due go to the host (23 to 25), then the next catch-up skips.
TEST_F(AsioDriverTest, AFailedSignalWhileSkippingHandsEveryBufferStillDueToTheHost) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    recorder.AnswerOnce(IOCTL_NEMBRA_ASIO_BUFFER_DONE, 20, XSTATUS_NOT_POSSIBLE);
    ProgramRun run = Host({"new", kClsid0, "init", "create", "512", "all", "late", "20", "60", "start", "waitcalls",
                           "40", "stop", "buffers-from", "19", "10"});
    EXPECT_TRUE(Has(run, "buffers from call 19: 19 20 23 24 25 28 29 30 31 32")) << run.out;
}

// The device goes while streaming: requests fail, the thread sleeps and
// raises at most five reset requests for the silence, and the host's
// release ends the object.
TEST_F(AsioDriverTest, SurpriseRemovalWhileStreaming) {
    usbsim::Port& q6 = PlugQ6();
    std::uint32_t id = Start(ASIO_PROBE, "new", {kClsid0, "init", "create", "64", "all", "start", "waitcalls", "50",
                                                  "ready", "sleep", "10000", "stop", "dispose", "report", "release"});
    ASSERT_TRUE(RunUntilOutput(id, "ready"));
    Unplug(q6);
    ProgramRun run = FinishScenario(id);
    EXPECT_TRUE(Has(run, "release 0 objects 0")) << run.out;
    // The driver's own reset requests, and at most five in a row for the
    // silence of ten seconds (twenty time-outs).
    std::string messages = Find(run, "messages");
    EXPECT_LE(CountOf(messages, "3:0"), 8u) << run.out;
    EXPECT_GE(CountOf(messages, "3:0"), 1u) << run.out;
}


// The float identity exchanges 32-bit floats: what the host writes comes
// back through the device's loopback as the same floats.
TEST_F(AsioDriverTest, FloatIdentityStreamsThroughTheLoopbackBitExact) {
    PlugQ6();
    model_->SetLoopback(true);
    ProgramRun run = Host({"new", kFloatClsid0, "init", "info", "create", "64", "all", "pattern", "start",
                           "waitcalls", "1000", "stop", "report"});
    EXPECT_TRUE(Has(run, "info i0 type 19 active 0 group 0 \"IN 1\"")) << run.out;
    EXPECT_TRUE(Has(run, "info o1 type 19 active 0 group 0 \"OUT 2\"")) << run.out;
    std::string loop = Find(run, "loopback checked ");
    unsigned long long checked = 0;
    unsigned errors = 1;
    ASSERT_EQ(std::sscanf(loop.c_str(), "loopback checked %llu errors %u", &checked, &errors), 2) << run.out;
    EXPECT_GT(checked, 50000u);
    EXPECT_EQ(errors, 0u);
}

// One late callback. Late by more than one period and less than two (the
// callback spans between two and three periods): both buffers due go to
// the host. Late by two periods and more: a pair goes back unseen. Either
// way the library counts the loss once in its block.
TEST_F(AsioDriverTest, OneLateCallbackIsCaughtUpAndCounted) {
    usbsim::Port& q6 = PlugQ6();
    struct Row {
        const char* sleepMs;  // 128 samples at 48 kHz: a period of 2.67 ms
        const char* steps;
    } rows[] = {{"7", "alternation breaks 0 position steps off 0"},
                {"10", "alternation breaks 0 position steps off 1"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sleepMs);
        std::uint32_t id = Start(ASIO_PROBE, "new", {kClsid0, "init", "create", "128", "all", "late", "20", row.sleepMs,
                                                      "start", "waitcalls", "60", "ready", "sleep", "1000", "stop",
                                                      "report"});
        ASSERT_TRUE(RunUntilOutput(id, "ready"));
        EXPECT_EQ(LostBuffersOfTheClient(q6), 1u);
        ProgramRun run = FinishScenario(id);
        EXPECT_TRUE(Has(run, row.steps)) << run.out;
        EXPECT_TRUE(Has(run, "steps not whole pairs 0")) << run.out;
    }
}

// The sample position read from another thread while the host streams is
// always a whole number of buffers and never goes back.
TEST_F(AsioDriverTest, SamplePositionFromAnotherThread) {
    PlugQ6();
    ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "all", "start", "positions-while", "300", "stop"});
    unsigned reads = 0, notWhole = 1, backwards = 1;
    ASSERT_EQ(std::sscanf(Find(run, "positions read").c_str(), "positions read %u not whole %u backwards %u", &reads,
                          &notWhole, &backwards),
              3)
        << run.out;
    EXPECT_GT(reads, 100u);
    EXPECT_EQ(notWhole, 0u);
    EXPECT_EQ(backwards, 0u);
}

// A silence that used its five reset requests ends with a buffer signal or
// the driver's own reset request; the next silence gets its reset requests
// again. The driver takes the start but never runs the stream; the test
// signals the event once, as the driver does.
TEST_F(AsioDriverTest, EverySilenceGetsItsResetRequests) {
    usbsim::Port& q6 = PlugQ6();
    struct Row {
        const char* name;
        std::uint64_t AsioStatisticsRegistration::*event;
        std::size_t resets;  // the driver's own reset is one of them
    } rows[] = {{"buffer ready", &AsioStatisticsRegistration::BufferReadyEvent, 10},
                {"reset request", &AsioStatisticsRegistration::ResetRequestEvent, 11}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IoctlRecorder recorder(DeviceOf(q6));
        recorder.Answer(IOCTL_NEMBRA_ASIO_START, 0);
        std::uint32_t id = Start(ASIO_PROBE, "new", {kClsid0, "init", "create", "64", "o0", "start", "ready", "sleep",
                                                      "6000", "stop", "report"});
        ASSERT_TRUE(RunUntilOutput(id, "ready"));
        PKEVENT event = RegisteredEvent(recorder, id, row.event);
        ASSERT_NE(event, nullptr);
        EXPECT_FALSE(server_->Wait(id, 3000 * simk::kTicksPerMs));  // five time-outs, then quiet
        KeSetEvent(event, 0, FALSE);
        ProgramRun run = FinishScenario(id);
        EXPECT_EQ(CountOf(Find(run, "messages"), "3:0"), row.resets) << run.out;
    }
}

// A host that is late: the driver goes on, and the thread catches up,
// skipping whole pairs so the host's halves keep alternating.
TEST_F(AsioDriverTest, LateHostIsCaughtUpInPairs) {
    PlugQ6();
    ProgramRun run = Host({"new", kClsid0, "init", "create", "64", "all", "delay", "5", "start", "sleep", "200",
                           "stop", "report"});
    std::string steps = Find(run, "alternation breaks ");
    EXPECT_EQ(steps.rfind("alternation breaks 0 position steps off ", 0), 0u) << run.out;
    EXPECT_NE(steps, "alternation breaks 0 position steps off 0") << run.out;  // some were skipped
    EXPECT_TRUE(Has(run, "steps not whole pairs 0")) << run.out;
}

// The silence time-out is ten buffer periods, at least 500 ms.
TEST_F(AsioDriverTest, SilenceTimeoutFollowsTheBufferPeriod) {
    usbsim::Port& q6 = PlugQ6();
    struct Row {
        const char* size;
        std::size_t resets;  // in 1900 ms
    } rows[] = {{"4096", 2},   // 850 ms
                {"480", 3},    // 100 ms: 500
                {"32", 3}};    // 500
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        IoctlRecorder recorder(DeviceOf(q6));
        for (std::uint32_t code : {IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL,
                                   IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER, IOCTL_NEMBRA_ASIO_START,
                                   IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL})
            recorder.Answer(code, 0);
        ProgramRun run =
            Host({"new", kClsid0, "init", "create", row.size, "o0", "start", "sleep", "1900", "stop", "report"});
        EXPECT_EQ(CountOf(Find(run, "messages"), "3:0"), row.resets) << run.out;
    }
}

}  // namespace
}  // namespace apitest
