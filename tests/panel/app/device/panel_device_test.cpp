// The control panel's device side end to end: the panel's binding, device
// connection and control bindings run in a program on a simulated machine
// with nembra.sys, nembradsp_mixer.sys and nembraapi, and the R4 UDI plugged
// (its shipped profile and registry file). What reaches the bus is read
// from the device's vendor-request log; the calls the panel makes through
// its table of the library, from the program's "call" lines.
#include <gtest/gtest.h>

#include <simregistry.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"

namespace {

using simdev::VendorMixer;

// Lines starting with `prefix`.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    // The rfind call with start position 0 can only match at the first character, so this is a
    // prefix test that keeps the lines in their original order; an empty prefix keeps every line.
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

using paneltest::ProbeRun;

// A vendor request as the device saw it: "OUT 0/2 [128]", "IN 3/0 x4 [10 11 12 13]", with " stall" etc.
std::string Text(const VendorMixer::Request& r) {
    // Traced for the first volume write: IN is false, wIndex 0 and wValue 2 give "OUT 0/2", length
    // 1 adds no count, and data 128 closes it as "OUT 0/2 [128]".
    std::string s = r.In() ? "IN " : "OUT ";
    s += std::to_string(r.setup.wIndex) + "/" + std::to_string(r.setup.wValue);
    // Only a length other than one is shown, so the four-byte serial read reads "IN 3/0 x4" and
    // single-byte requests stay short.
    if (r.setup.wLength != 1) s += " x" + std::to_string(r.setup.wLength);
    s += " [";
    // Bytes print in decimal, separated by spaces. A request whose data stage failed has no bytes
    // and prints "[]", as the stalled reads in the tests expect.
    for (std::size_t i = 0; i < r.data.size(); ++i) s += (i ? " " : "") + std::to_string(r.data[i]);
    s += "]";
    // The type and request pair is added only when it differs from the usual one: C0/0 for IN,
    // 40/3 for OUT. Expected strings therefore omit it, and a request with any other pair cannot
    // match them.
    if (r.In() ? r.setup.bmRequestType != 0xC0 || r.setup.bRequest != 0 : r.setup.bmRequestType != 0x40 ||
                                                                           r.setup.bRequest != 3)
        s += " type " + std::to_string(r.setup.bmRequestType) + "/" + std::to_string(r.setup.bRequest);
    // An acknowledged request adds nothing, so its text ends at the closing bracket.
    switch (r.outcome) {
    case VendorMixer::Outcome::Ack: break;
    case VendorMixer::Outcome::Stall: s += " stall"; break;
    case VendorMixer::Outcome::TimeOut: s += " time-out"; break;
    case VendorMixer::Outcome::Gone: s += " gone"; break;
    }
    return s;
}

// Fixture for the panel's device side. It keeps the base fixture's machine, the plugged R4 UDI and
// its vendor mixer log (mixer_), and points every test at the device probe program.
class PanelDeviceTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        // The probe is chosen after the base SetUp, so every Probe call in this fixture runs
        // PANEL_DEVICE_PROBE.
        UseProbe(PANEL_DEVICE_PROBE);
    }

    // Creates a symbolic link named `name` inside folder_ that points at `target`, so the fake
    // libraries can be loaded under chosen file names such as api59.dll. Because this helper
    // returns void, a failing ASSERT returns only from the helper and the test keeps running.
    void Link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), (folder_ + "/" + name).c_str()), 0);
    }

    // The scenario name goes first and any extra arguments follow it: Probe("open", {"3"}) runs
    // the program with {"open", "3"}.
    ProbeRun Probe(const std::string& scenario, const std::vector<std::string>& args = {}) {
        std::vector<std::string> all = {scenario};
        all.insert(all.end(), args.begin(), args.end());
        return PanelProbeTest::Probe(all);
    }

    // Every request the simulated mixer logged, in log order and formatted by Text, including
    // stalled, timed-out and gone ones. This is what reached the bus, as opposed to what the panel
    // called.
    std::vector<std::string> DeviceRequests() const {
        std::vector<std::string> out;
        for (const VendorMixer::Request& r : mixer_->Requests()) out.push_back(Text(r));
        return out;
    }

};

// The "call" lines of a run, without the DSP count reads (ids 100 to 105)
// when `counts` is false.
std::vector<std::string> Calls(const ProbeRun& run, bool counts = true) {
    std::vector<std::string> out;
    for (const std::string& l : Starting(run.lines, "call ")) {
        // The prefix "call GetDspProperty 77,10" matches every id that starts with the digits 10.
        // In the runs shown, these are the count reads 100 to 105.
        if (!counts && l.rfind("call GetDspProperty 77,10", 0) == 0) continue;
        // Removes the five characters of "call ", so the expected lists start at the function
        // name.
        out.push_back(l.substr(5));
    }
    return out;
}

// Lines that are not "call" lines.
std::vector<std::string> Results(const ProbeRun& run) {
    std::vector<std::string> out;
    // Whatever is not a call line counts as a result, and the program's order is kept.
    for (const std::string& l : run.lines)
        if (l.rfind("call ", 0) != 0) out.push_back(l);
    return out;
}

// The default profile is plugged; the scenario opens, starts the thread twice, registers for
// notifications and closes twice.
TEST_F(PanelDeviceTest, OpenReadsVersionCountsAndPropertiesRegistersForNotificationsAndClosesOnce) {
    Plug();
    const ProbeRun run = Probe("open");
    // Property 42 comes back as 2,0, which the results report as version 2 0. Ids 100 to 105 give
    // the six counts 8 16 8 4 0 0 in the same order. The close part appears once even though close
    // runs twice.
    EXPECT_EQ(Calls(run), (std::vector<std::string>{
                              "EnumerateDevices -> 0",
                              "GetDeviceCount -> 1",
                              "OpenDeviceByIndex 0 -> 0",
                              "GetDspProperty 77,42,0,0 -> 0 77,42,2,0",
                              "GetDspProperty 77,100,0 -> 0 77,100,8",
                              "GetDspProperty 77,101,0 -> 0 77,101,16",
                              "GetDspProperty 77,102,0 -> 0 77,102,8",
                              "GetDspProperty 77,103,0 -> 0 77,103,4",
                              "GetDspProperty 77,104,0 -> 0 77,104,0",
                              "GetDspProperty 77,105,0 -> 0 77,105,0",
                              "GetDeviceProperties -> 0",
                              "RegisterDeviceNotification 0xFFFFFFFF event 1 -> 0",
                              // the close: meters off, the thread stopped, the
                              // registration withdrawn, the device closed
                              "SetDspProperty 77,300,0 -> 0",
                              "RegisterDeviceNotification 0x00000000 none 1 -> 0",
                              "CloseDevice -> 0",
                          }));
    EXPECT_EQ(Results(run), (std::vector<std::string>{
                                "open opened handle 1",
                                "version 2 0 counts 8 16 8 4 0 0",
                                "firmware 1.05 name R4 UDI",
                                // a second Start leaves the running thread and its stop event alone
                                "start again 183",
                                "rate 0x00000000",
                                "notified 1",
                                "close",
                                "close again",  // nothing is sent the second time
                                "closed handle 0 counts 0",
                            }));
    // Opening and closing go through DSP properties and notifications only, so the vendor request
    // log stays empty.
    EXPECT_TRUE(DeviceRequests().empty()) << "opening sends no vendor request";
}

TEST_F(PanelDeviceTest, FirmwareComesFromTheReleaseNumber) {
    // The default profile gives firmware 1.05 in the open test; this profile file must give 1.00,
    // with the same device name.
    Plug("vastel_r4_v100_uac2_hs.json");
    const ProbeRun run = Probe("open");
    EXPECT_EQ(Starting(run.lines, "firmware"), std::vector<std::string>{"firmware 1.00 name R4 UDI"});
}

// The probe argument chooses what the mixer answers for property 42. Versions 1 and 3 give
// open-failed, and an untouched block gives dsp-not-active. Every row must still run the full
// close sequence: meters off, notifications withdrawn, device closed.
TEST_F(PanelDeviceTest, ADspMixerThatIsNotVersion2OrNotActiveClosesTheDeviceAgain) {
    Plug();
    struct Row {
        const char* answer;
        const char* open;
        const char* get42;
    } rows[] = {
        {"1", "open open-failed handle 0", "GetDspProperty 77,42,0,0 -> 0 77,42,1,0"},
        {"3", "open open-failed handle 0", "GetDspProperty 77,42,0,0 -> 0 77,42,3,0"},
        // The block came back unchanged: no processor yet, retried later.
        {"unchanged", "open dsp-not-active handle 0", "GetDspProperty 77,42,0,0 -> 0 77,42,0,0"},
    };
    // One plugged device serves all three rows, and each row is a separate probe run. SCOPED_TRACE
    // tags any failure with the row's answer.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        const ProbeRun run = Probe("open", {row.answer});
        EXPECT_EQ(Results(run), std::vector<std::string>{row.open});
        EXPECT_EQ(Calls(run), (std::vector<std::string>{
                                  "EnumerateDevices -> 0",
                                  "GetDeviceCount -> 1",
                                  "OpenDeviceByIndex 0 -> 0",
                                  row.get42,
                                  "SetDspProperty 77,300,0 -> 0",
                                  "RegisterDeviceNotification 0x00000000 none 1 -> 0",
                                  "CloseDevice -> 0",
                              }));
    }
}

// The "wire" scenario drives each vendor request kind once, and the test checks it from both
// sides: the panel's library calls and the mixer's log.
TEST_F(PanelDeviceTest, VendorRequestsGoOutWithTheirFixedArgumentsAndEncodings) {
    Plug();
    const ProbeRun run = Probe("wire");
    // recipient, type, bRequest, wIndex (control) before wValue (channel
    // code), length, data, bytes-transferred pointer, time-out
    EXPECT_EQ(Calls(run), (std::vector<std::string>{
                              "VendorOut 0 0 3 0 2 1 [128] nocount 500 -> 0x00000000",
                              "VendorOut 0 0 3 0 257 1 [251] nocount 500 -> 0x00000000",
                              "VendorOut 0 0 3 0 2 1 [255] nocount 500 -> 0x00000000",
                              "VendorOut 0 0 3 0 2 1 [255] nocount 500 -> 0x00000000",
                              "VendorOut 0 0 3 1 1 1 [1] nocount 500 -> 0x00000000",
                              "VendorOut 0 0 3 1 258 1 [1] nocount 500 -> 0x00000000",
                              "VendorOut 0 0 3 4 1 1 [1] nocount 500 -> 0x00000000",
                              "VendorOut 0 0 3 107 1 1 [1] nocount 500 -> 0x00000000",
                              "VendorIn 0 0 0 3 0 4 count 500 -> 0x00000000",
                              "VendorIn 0 0 0 0 2 1 count 500 -> 0x00000000",
                              "SetDspProperty 77,300,0 -> 0",
                              "RegisterDeviceNotification 0x00000000 none 1 -> 0",
                              "CloseDevice -> 0",
                          }));
    // The expected data fits byte = 255 minus level: 127 gives 128, input step 4 gives 251, and 0
    // or 200 gives 255. The output cache holds level/127, so 200 gives 1.5748 even though the
    // quietest byte was sent.
    EXPECT_EQ(Results(run), (std::vector<std::string>{
                                "volume out2 127 1 cache 1.0000",
                                "volume in1 4 1 cache1 0.0000",  // inputs leave the cache alone
                                "volume out2 200 1 cache 1.5748",  // sent as the lowest level, cached as given
                                "volume out2 0 1 cache 0.0000",
                                "mute out1 1 1 cache 1",
                                "mute in2 1 1",
                                "boost 1 hiz 1",
                                "serial 1 0A0B0C0D",
                                "read out2 1 255",
                            }));
    // On the bus: 40 03 / C0 00 with wValue and wIndex as the control model has them.
    EXPECT_EQ(DeviceRequests(), (std::vector<std::string>{
                                    "OUT 0/2 [128]", "OUT 0/257 [251]", "OUT 0/2 [255]", "OUT 0/2 [255]",
                                    "OUT 1/1 [1]", "OUT 1/258 [1]", "OUT 4/1 [1]", "OUT 107/1 [1]",
                                    "IN 3/0 x4 [10 11 12 13]", "IN 0/2 [255]",
                                }));
    // Cell takes wIndex, then wValue. Output 2 ends at 255 because its last two writes were 255,
    // while input 1 (wValue 257) keeps gain byte 251.
    EXPECT_EQ(mixer_->Cell(0, 2), 255);
    EXPECT_EQ(mixer_->Cell(0, 257), 251);
}

// The first InjectFault argument is true for IN requests and false for OUT ones, as the log below
// confirms; it is followed by wIndex, wValue and the fault.
TEST_F(PanelDeviceTest, TheVolumeCacheMovesBeforeTheRequestAndTheMuteCacheOnlyAfterSuccess) {
    Plug();
    // This stalls the mute of output 2 (wIndex 1, wValue 2), so its cache must stay 0. The mute of
    // output 1 is not faulted and is cached as 1.
    mixer_->InjectFault(false, 1, 2, VendorMixer::Fault::Stall);
    // This stalls the volume of output 3. The byte sent is 191, level 64, so the cache still moves
    // to 64/127 = 0.5039.
    mixer_->InjectFault(false, 0, 3, VendorMixer::Fault::Stall);
    // The time-out on output 4 must take at least the 500 ms time-out passed in every vendor call.
    mixer_->InjectFault(false, 0, 4, VendorMixer::Fault::TimeOut);
    // A stalled serial read returns no bytes, and the panel reports zeros instead of leftover
    // memory.
    mixer_->InjectFault(true, 3, 0, VendorMixer::Fault::Stall);
    const ProbeRun run = Probe("caches");
    EXPECT_EQ(Results(run), (std::vector<std::string>{
                                "mute out2 0 cache 0",  // stalled: the cache keeps its state
                                "mute out1 1 cache 1",
                                "volume out3 0 cache 0.5039",  // stalled: cached all the same
                                "volume out4 0 cache 1.0000",  // timed out after 500 ms
                                "time-out took >=500",
                                "serial 0 00000000",  // a failed read leaves defined bytes
                                "closed volume 0 cache 1.0000 mute 0 cache 0",
                            }));
    // A failed request is never sent again.
    EXPECT_EQ(DeviceRequests(), (std::vector<std::string>{
                                    "OUT 1/2 [1] stall",
                                    "OUT 1/1 [1]",
                                    "OUT 0/3 [191] stall",
                                    "OUT 0/4 [128] time-out",
                                    "IN 3/0 x4 [] stall",
                                }));
}

// Gone is injected on the first volume write to output 2, with an extra argument of 1. Once the
// device has left, the later mute, serial and read requests fail too.
TEST_F(PanelDeviceTest, ADeviceThatLeavesOnARequestFailsItAndWhatFollows) {
    Plug();
    mixer_->InjectFault(false, 0, 2, VendorMixer::Fault::Gone, 1);
    const ProbeRun run = Probe("wire");
    const std::vector<std::string> results = Results(run);
    // The ASSERT on the size comes before the indexed checks, so results[8] never reads out of
    // range. On failure it prints the raw program output.
    ASSERT_EQ(results.size(), 9u) << run.out;
    EXPECT_EQ(results[0], "volume out2 127 0 cache 1.0000");
    EXPECT_EQ(results[4], "mute out1 1 0 cache 0");
    EXPECT_EQ(results[7], "serial 0 00000000");
    EXPECT_EQ(results[8], "read out2 0 0");
    // Checked before indexing [0]. DeviceRequests is called twice, and both calls read the same
    // log.
    ASSERT_FALSE(DeviceRequests().empty());
    EXPECT_EQ(DeviceRequests()[0], "OUT 0/2 [128] gone");
    // Even after the device is gone, the close still reaches CloseDevice exactly once.
    EXPECT_EQ(Starting(run.lines, "call CloseDevice"), std::vector<std::string>{"call CloseDevice -> 0"});
}

TEST_F(PanelDeviceTest, VolumeBindingsSendTheLevelsOfTheirModeToBothChannels) {
    Plug();
    const ProbeRun run = Probe("volume-bindings");
    // Each step name is followed by what the binding stored or showed. For example, "value 0"
    // after SetValue(+5) means the dB knob keeps 0 while level 127 is sent.
    EXPECT_EQ(Results(run), (std::vector<std::string>{
                                "step db-knob",
                                "step other-knob",
                                "step db-set+5 value 0",
                                "step db-knob-untouched -30",
                                "step db-set-200",
                                "step pct-fs0-100",
                                "step pct-fs0-50 knob 50",
                                "step pct-fs1-100",
                                "step pct-fs1-150 knob 100",
                                "step mic-30",
                                "step mic-minus1",
                                "step mic-knob",
                                "step end caches 0.0000 0.0000 1.0000 1.0000",
                            }));
    // Every byte here is 255 minus the level. For example, percent 50 at full scale 117 gives
    // level 59 (58.5 rounded up) and byte 196. Each level goes to both channels of a pair, odd
    // channel first.
    EXPECT_EQ(DeviceRequests(), (std::vector<std::string>{
                                    // dB knob at -30: level 97 to outputs 1 then 2;
                                    // another knob's change sends nothing
                                    "OUT 0/1 [158]", "OUT 0/2 [158]",
                                    // SetValue(+5): level 127, stored as 0
                                    "OUT 0/1 [128]", "OUT 0/2 [128]",
                                    // SetValue(-200): the quietest level, never a wrapped loud one
                                    "OUT 0/1 [255]", "OUT 0/2 [255]",
                                    // percent, full scale 117: 100 -> 117, 50 -> 59
                                    "OUT 0/3 [138]", "OUT 0/4 [138]", "OUT 0/3 [196]", "OUT 0/4 [196]",
                                    // full scale 127: 100 -> 127; 150 is limited to the knob's 100
                                    "OUT 0/3 [128]", "OUT 0/4 [128]", "OUT 0/3 [128]", "OUT 0/4 [128]",
                                    // input gain: 30 and -1 both give step 24; the knob at 4 gives 4
                                    "OUT 0/257 [231]", "OUT 0/257 [231]", "OUT 0/257 [251]",
                                }));
}

// wIndex 30 addresses the crosspoints, and wValue is row * 12 + column. Row 5, column 10 is 70,
// and column 11 is 71.
TEST_F(PanelDeviceTest, CrosspointBindingsReadAndSetTheHardwareMixer) {
    Plug();
    // SetCell returns whether the cell exists. Byte 191 is level 64, which the panel shows as 50
    // percent.
    ASSERT_TRUE(mixer_->SetCell(30, 5 * 12 + 10, 191));  // row 5, device column 10: 50 %
    // This value is never seen by the panel: the stall below makes the read fail, and the panel
    // keeps the 255 it started with.
    mixer_->SetCell(30, 5 * 12 + 11, 0);
    mixer_->InjectFault(true, 30, 5 * 12 + 11, VendorMixer::Fault::Stall);
    const ProbeRun run = Probe("crosspoints");
    EXPECT_EQ(Results(run), (std::vector<std::string>{
                                "step read",
                                "read byte 191 percent 50 cell 50",
                                // a failed read keeps the byte of creation: 0 %
                                "stalled byte 255 percent 0 cell 0",
                                "step set-other",
                                "other percent 40 byte 191",  // another cell: stored, nothing sent
                                "step set-150",
                                "set byte 128 percent 100 cell 100",
                                "step set-outside",
                                "outside byte 191",
                            }));
    // "set-other" is absent from the log because a change to another cell is stored without a
    // request.
    EXPECT_EQ(DeviceRequests(), (std::vector<std::string>{
                                    "IN 30/70 [191]",
                                    "IN 30/71 [] stall",
                                    "OUT 30/70 [128]",
                                    "OUT 30/137 [191]",  // beyond the grid's columns: sent, not shown
                                }));
    // Crosspoint(5, 10) is the same cell as wValue 70, which the OUT request set to 128, i.e. 100
    // percent.
    EXPECT_EQ(mixer_->Crosspoint(5, 10), 128);
}

// The "meters" scenario shows the meters before reading, with meters off, and after enabling. It
// also shows them with an output muted, with a cache above 1.0, and with the mixer's own answer.
TEST_F(PanelDeviceTest, MetersReadOneBlockOfTheDeviceCountsAndShowTheLoopbacksThroughTheOutputs) {
    Plug();
    const ProbeRun run = Probe("meters");
    // One entry per channel, in block order: the group code, then the channel index. The counts 8,
    // 16, 8 and 4 match the counts read on open.
    std::string entries = "entries ";
    for (int i = 0; i < 8; ++i) entries += "00:" + std::to_string(i) + " ";    // AppIn
    for (int i = 0; i < 16; ++i) entries += "01:" + std::to_string(i) + " ";   // DevIn
    for (int i = 0; i < 8; ++i) entries += "11:" + std::to_string(i) + " ";    // DevOut
    for (int i = 0; i < 4; ++i) entries += "10:" + std::to_string(i) + " ";    // AppOut
    EXPECT_EQ(Results(run),
              (std::vector<std::string>{
                  "show before DI1=0 SO1=0 SO9=0 MI1=0 DO1=0 DO2=0 DO4=0 DI17=0 VI1=0 OUT-DEV1=0 max 6000",
                  "block 296 header 77 301",
                  entries,
                  "show off DI1=0 SO1=0 SO9=0 MI1=0 DO1=0 DO2=0 DO4=0 DI17=0 VI1=0 OUT-DEV1=0 max 6000",
                  "enable 0x00000000 on 1",
                  // -1500 -> 4500, 0 -> 6000, +100 -> 6000; DevIn 12 and 13
                  // at -1200 through outputs 1 and 2 at level 97 -> 3666;
                  // beyond a group's count -> 0
                  "show on DI1=4500 SO1=6000 SO9=0 MI1=6000 DO1=3666 DO2=3666 DO4=0 DI17=0 VI1=0 OUT-DEV1=4500 max 6000",
                  "show muted DI1=4500 SO1=6000 SO9=0 MI1=6000 DO1=3666 DO2=0 DO4=0 DI17=0 VI1=0 OUT-DEV1=4500 max 6000",
                  // a cache above 1.0 goes past 6000 (the meter clamps when it paints)
                  "show loud DI1=4500 SO1=6000 SO9=0 MI1=6000 DO1=3666 DO2=7559 DO4=0 DI17=0 VI1=0 OUT-DEV1=4500 max 6000",
                  // the mixer's own answer without a stream: the floor
                  "show real DI1=0 SO1=0 SO9=0 MI1=0 DO1=0 DO2=0 DO4=0 DI17=0 VI1=0 OUT-DEV1=0 max 6000",
                  "disable 0x00000000 on 0",
              }));
    // One request of the whole block per refresh, and only with the meters on.
    std::vector<std::string> expected = {"SetDspProperty 77,300,1 -> 0"};
    // Only the four shows after enabling (on, muted, loud, real) read the block. "before" and
    // "off" send nothing.
    for (int i = 0; i < 4; ++i) expected.push_back("GetDspProperty 301 size 296 -> 0");
    // The first meters-off comes from the disable step, the second from close, which always turns
    // the meters off.
    expected.insert(expected.end(), {"SetDspProperty 77,300,0 -> 0", "SetDspProperty 77,300,0 -> 0",
                                     "RegisterDeviceNotification 0x00000000 none 1 -> 0", "CloseDevice -> 0"});
    // The counts parameter keeps its default here, so the count reads would also have to match.
    // None appear, because this scenario does not read the counts.
    EXPECT_EQ(Calls(run), expected);
}

// The rows change the device counts through the probe argument, while the output levels stay
// fixed.
TEST_F(PanelDeviceTest, TheLoopbackMetersAreTheLastFourDeviceInputsWhateverTheirCount) {
    Plug();
    // Each line lists DevIn + 2 values, so the last two always fall beyond the device's inputs and
    // must read 0. Inputs carrying no output read 4800, i.e. -1200 on the 6000 scale.
    struct Row {
        const char* counts;  // DevOut, DevIn, AppIn, AppOut, VirtIn, VirtOut
        const char* line;    // DevIn 0 .. DevIn + 1
    } rows[] = {
        // outputs 1-4 at 97/127 (0.7638), 1.0, 0 and muted
        {"8,16,8,4,0,0", "devin 4800 4800 4800 4800 4800 4800 4800 4800 4800 4800 4800 4800 3666 4800 0 0 0 0"},
        {"8,8,8,4,0,0", "devin 4800 4800 4800 4800 3666 4800 0 0 0 0"},
        {"2,6,2,2,0,0", "devin 4800 4800 3666 4800 0 0 0 0"},
        {"2,3,2,2,0,0", "devin 4800 4800 4800 0 0"},  // fewer than four: none carries an output
    };
    // Outputs 1 to 4 map onto the last four device inputs. With 16 inputs these are indexes 12 to
    // 15: 4800 × 97/127 = 3666, then 4800, 0 and 0 for the muted output.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.counts);
        const ProbeRun run = Probe("loopback-meters", {row.counts});
        EXPECT_EQ(Results(run), std::vector<std::string>{row.line});
    }
}

TEST_F(PanelDeviceTest, ThreadStartLeavesARunningThreadAndItsStopEventAlone) {
    // Nothing is plugged. The scenario exercises the thread helper alone, and also a start that is
    // refused.
    const ProbeRun run = Probe("thread");
    EXPECT_EQ(Results(run), (std::vector<std::string>{
                                "thread stop-idle 0 start 0 again 183 stop 0 running 0 ran 1 saw-stop 1 ended 1",
                                "refused start 0 stop 0 ran 0 ended 0",
                            }));
}

TEST_F(PanelDeviceTest, PollDfuProgressMapsTheRunStatesAndEndsTheRun) {
    // Nothing is plugged. Each line gives the run state, the done/total counts and the call's
    // result, then the percent and the two ended flags. With state 3, 500 of 1000 gives 50, while
    // 0 of 0 falls back to 10.
    const ProbeRun run = Probe("dfu");
    EXPECT_EQ(Results(run), (std::vector<std::string>{
                                "dfu 0 0/0 0 -> 0 ended 0 0",
                                "dfu 1 0/0 0 -> 5 ended 0 0",
                                "dfu 2 0/0 0 -> 10 ended 0 0",
                                "dfu 3 500/1000 0 -> 50 ended 0 0",
                                "dfu 3 0/0 0 -> 10 ended 0 0",
                                "dfu 4 0/0 0 -> 95 ended 0 0",
                                "dfu 5 0/0 0 -> 100 ended 1 1",
                                "dfu 6 0/0 0 -> -1 ended 1 1",
                                "dfu 9 0/0 0 -> -1 ended 1 1",
                                "dfu 3 1/1 3992977409 -> -1 ended 1 1",  // the call failed
                                "dfu missing -> -1 ended 1 1",
                            }));
}

TEST_F(PanelDeviceTest, TheBindingTakesTheLibraryPathFromTheRegistration) {
    // The name is 260 UTF-16 characters, 520 bytes. The raw copy below has no terminating null
    // character.
    std::u16string tooLong(260, u'a');
    std::vector<std::uint8_t> unterminated(reinterpret_cast<const std::uint8_t*>(tooLong.data()),
                                           reinterpret_cast<const std::uint8_t*>(tooLong.data()) + 520);
    // Each row writes the InprocServer32 default value, or removes the key, and then runs a fresh
    // bind.
    struct Row {
        const char* what;
        std::optional<simreg::Value> value;  // nullopt: no InprocServer32 key
        std::vector<std::string> lines;
    } rows[] = {
        {"registered", simreg::Sz(u"C:\\nembraapi.dll"),
         {"bind 0x00000000 version 0x00050010 resolved 81 loaded 1", "again 0x00000001 resolved 81"}},
        {"expandable, taken as stored", simreg::ExpandSz(u"C:\\nembraapi.dll"),
         {"bind 0x00000000 version 0x00050010 resolved 81 loaded 1", "again 0x00000001 resolved 81"}},
        {"no key", std::nullopt, {"bind 0x00000002 version 0x00000000 resolved 0 loaded 0"}},
        {"a number", simreg::Dword(1), {"bind 0x0000000B version 0x00000000 resolved 0 loaded 0"}},
        {"260 characters", simreg::Raw(REG_SZ, unterminated),
         {"bind 0x0000006F version 0x00000000 resolved 0 loaded 0"}},
        {"a missing file", simreg::Sz(u"C:\\gone\\nembraapi.dll"),
         {"bind 0x00000002 version 0x00000000 resolved 0 loaded 0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The whole key tree is deleted first, so a row never sees the previous row's value. The
        // nullopt row leaves no key at all.
        simreg::DeleteKeyTree(kApiClsidKey);
        // The empty name sets the key's default value, which the binding reads as the library
        // path. REG_SZ and REG_EXPAND_SZ give the same result.
        if (row.value) simreg::SetValue(kApiClsidKey, u"", *row.value);
        // A successful bind resolves 81 entries, and a second bind then reports 0x00000001. A
        // failure resolves nothing and loads nothing, so no "again" line follows.
        EXPECT_EQ(Probe("bind-registry").lines, row.lines);
    }
}

TEST_F(PanelDeviceTest, LoadChecksTheVersionAndResolvesTheExportsTheVersionHas) {
    // The three fake libraries become loadable under the .dll names used in the rows;
    // nembraapi.dll and missing.dll are used without being linked.
    Link(FAKE_API_59, "api59.dll");
    Link(FAKE_API_REFUSE, "refuse.dll");
    Link(FAKE_API_NO_CUSTOM, "nocustom.dll");
    // Each row loads, reports which version-gated entries resolved, loads again, then unloads.
    // Every row must end with nothing resolved and no module left.
    struct Row {
        const char* path;
        std::vector<std::string> lines;
    } rows[] = {
        // 5.9: the groups up to minor 9, not the later ones
        {"C:\\api59.dll",
         {"load 0x00000000 version 0x00050009 resolved 75 loaded 1 module 1",
          "gated GetCustomString 1 GetASIORelation 1 GetStreamChannelCount 0 SetVirtualSoundDeviceProfile 0",
          "again 0x00000001", "unloaded resolved 0 module 0"}},
        {"C:\\nembraapi.dll",
         {"load 0x00000000 version 0x00050010 resolved 81 loaded 1 module 1",
          "gated GetCustomString 1 GetASIORelation 1 GetStreamChannelCount 1 SetVirtualSoundDeviceProfile 1",
          "again 0x00000001", "unloaded resolved 0 module 0"}},
        // refused: the library stays loaded, the program ends
        {"C:\\refuse.dll",
         {"load 0xEE000060 version 0x00050010 resolved 2 loaded 1 module 1",
          "gated GetCustomString 0 GetASIORelation 0 GetStreamChannelCount 0 SetVirtualSoundDeviceProfile 0",
          "again 0x00000001", "unloaded resolved 0 module 0"}},
        // a missing export: its error, and the library is freed again
        {"C:\\nocustom.dll",
         {"load 0x0000007F version 0x00000000 resolved 0 loaded 0 module 0",
          "gated GetCustomString 0 GetASIORelation 0 GetStreamChannelCount 0 SetVirtualSoundDeviceProfile 0",
          "again 0x0000007F", "unloaded resolved 0 module 0"}},
        {"C:\\missing.dll",
         {"load 0x00000002 version 0x00000000 resolved 0 loaded 0 module 0",
          "gated GetCustomString 0 GetASIORelation 0 GetStreamChannelCount 0 SetVirtualSoundDeviceProfile 0",
          "again 0x00000002", "unloaded resolved 0 module 0"}},
    };
    // For 0x00050009, 75 entries resolve and the two later gated groups report 0. For 0x00050010,
    // 81 resolve and all four gated entries report 1.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(Probe("bind-path", {row.path}).lines, row.lines);
    }
}

}  // namespace
