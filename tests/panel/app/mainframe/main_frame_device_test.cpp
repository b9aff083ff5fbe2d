// The main window around an open device, as a program on a simulated
// machine with nembra.sys, nembradsp_mixer.sys and nembraapi and the R4 UDI
// plugged (or arriving): the status poll, the information bar, the driver's
// notifications, arrival and removal, the recording routing reset, the exit
// command and the tray icon. The probe logs the library calls the window
// makes ("call ..." lines, vendor requests with their data) between its
// steps ("step NAME at MS"); the device's own log shows what reached the bus.
#include <gtest/gtest.h>

#include <simregistry.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"

namespace {

using Lines = std::vector<std::string>;

struct ProbeRun : paneltest::ProbeRun {
    // The "call " lines between the step `from` and the next step, without
    // their " at MS" where a line has one.
    Lines CallsOfStep(const std::string& from) const {
        Lines found;
        bool in = false;
        for (const std::string& l : lines) {
            if (l.rfind("step ", 0) == 0) {
                in = l.rfind("step " + from + " ", 0) == 0;
                continue;
            }
            if (in && l.rfind("call ", 0) == 0) found.push_back(l.substr(0, l.find(" at ")));
        }
        return found;
    }
    // The number after " at " of the first line that starts with `prefix`.
    long long TimeOf(const std::string& prefix) const {
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0 && l.find(" at ") != std::string::npos)
                return std::atoll(l.c_str() + l.find(" at ") + 4);
        return -1;
    }
};

class MainFrameDeviceTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        InstallProbe(MAIN_FRAME_DEVICE_PROBE, true, false);
    }

    ProbeRun Probe(const std::vector<std::string>& args) { return Finish(Launch(args), args.front()); }
    ProbeRun Finish(std::uint32_t id, const std::string& scenario) {
        return ProbeRun{PanelProbeTest::Finish(id, scenario)};
    }

    // Lets the machine run until the running probe has printed `text`.
    bool IdleUntilPrinted(const std::string& text) {
        for (int i = 0; i < 600; ++i) {
            if (Output().find(text) != std::string::npos) return true;
            Idle(100);
        }
        return false;
    }
    // Lets a probe waiting in WaitForTest go on.
    void Go() { std::ofstream(folder_ + "/go") << "go"; }
    static long long NowMs() { return static_cast<long long>(KeQueryInterruptTime() / simk::kTicksPerMs); }

    // The vendor OUT requests that reached the device.
    std::vector<simdev::VendorMixer::Request> OutRequests() const {
        std::vector<simdev::VendorMixer::Request> out;
        for (const simdev::VendorMixer::Request& r : mixer_->Requests())
            if (!r.In()) out.push_back(r);
        return out;
    }
};

// The poll reads the eleven controls in order (the OTG state last, after the
// status is shown again) and shows them: switches, the input gains on their
// knobs and labels, the caches of output 1 (volume, mute) and 3 (mute). A
// user change in progress skips the poll whole. Run by its timer, a change on
// the device's front panel shows within the second, and nothing is ever sent
// back to the device. With firmware v1.05 each poll saves the hardware
// settings (the file follows the front panel); with v1.00 the poll never does.
TEST_F(MainFrameDeviceTest, TheStatusPollReadsElevenControlsInOrderAndFollowsTheFrontPanelWithoutEcho) {
    struct Row {
        const char* profile;
        bool saves;
    } rows[] = {{"vastel_r4_uac2_hs.json", true}, {"vastel_r4_v100_uac2_hs.json", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        Plug(row.profile);
        const std::uint32_t id = Launch({"poll"});
        ASSERT_TRUE(IdleUntilPrinted("step ready"));
        mixer_->SetCell(2, 1, 1);      // phantom power
        mixer_->SetCell(1, 257, 1);    // input 1 muted
        mixer_->SetCell(1, 258, 0);
        mixer_->SetCell(107, 1, 1);    // Hi-Z
        mixer_->SetCell(1, 1, 1);      // outputs 1/2 muted
        mixer_->SetCell(1, 3, 0);
        mixer_->SetCell(4, 1, 0);
        mixer_->SetCell(0, 257, 254);  // gain step 1
        mixer_->SetCell(0, 258, 200);  // gain step 24
        mixer_->SetCell(0, 1, 128);    // output 1 at level 127
        mixer_->SetOtg(1);
        const std::size_t setUp = mixer_->Requests().size();
        Go();
        ASSERT_TRUE(IdleUntilPrinted("step timer"));
        Idle(2500);
        const long long changed = NowMs();
        mixer_->SetCell(2, 1, 0);
        const ProbeRun run = Finish(id, "poll");

        EXPECT_EQ(run.CallsOfStep("poll"),
                  (Lines{"call IN 2/1 01", "call IN 1/257 01", "call IN 1/258 00", "call IN 107/1 01",
                         "call IN 1/1 01", "call IN 1/3 00", "call IN 4/1 00", "call IN 0/257 FE", "call IN 0/258 C8",
                         "call IN 0/1 80", "call IN 103/1 01"}))
            << run.out;
        EXPECT_TRUE(run.Has("polled DI48V1 1 DIMute1 1 DIMute2 0 DIHiZ1 1 DOMute12 1 DOMute34 0 DOAdd4dBu12 0 "
                            "MI1 1 MI2 24 Mic1 'Mic 1: 9dB' Mic2 'Mic 2: 78dB' OTG 'OTG MAX: ON |' "
                            "cache 1.0000 1 0 shown 1"))
            << run.out;
        EXPECT_TRUE(run.CallsOfStep("userchange").empty()) << run.out;

        // The timer's polls: eleven reads a second, nothing sent.
        std::size_t reads = 0;
        for (const std::string& call : run.CallsOfStep("timer")) {
            EXPECT_EQ(call.rfind("call OUT ", 0), std::string::npos) << call;
            if (call.rfind("call IN ", 0) == 0) ++reads;
        }
        EXPECT_GE(reads, 11u * 10) << run.out;
        EXPECT_EQ(reads % 11, 0u) << run.out;
        const long long shown = run.TimeOf("DI48V1 0");
        ASSERT_GE(shown, 0) << run.out;
        EXPECT_GE(shown, changed) << run.out;
        EXPECT_LE(shown, changed + 1000 + 100) << run.out;
        EXPECT_EQ(run.Starting("DI48V1 ").size(), 1u) << run.out;
        const std::vector<simdev::VendorMixer::Request> requests = mixer_->Requests();
        for (std::size_t i = setUp; i < requests.size(); ++i) EXPECT_TRUE(requests[i].In()) << i;

        const std::string file = ReadFile(folder_ + "/Users/User/AppData/Local/Vastel/hwsetting.hwj4");
        if (row.saves) {
            ASSERT_EQ(file.size(), 3428u);
            EXPECT_EQ(file[3360], 0) << "the phantom power as the last poll saw it";
            EXPECT_EQ(file[3380], 1) << "Hi-Z";
        } else {
            EXPECT_TRUE(file.empty()) << file.size();
        }
        usb_->Unplug(*port_);
        Idle(1000);
        std::filesystem::remove(folder_ + "/go");
        std::filesystem::remove_all(folder_ + "/Users/User/AppData/Local/Vastel");
    }
}

// Three queued notifications 7, 1, 7 are handled as 7, then 1: the
// information bar twice (each reads the rate and the serial number), the
// channel counts once, and the input mutes read and sent back once with the
// device's own bytes. With the settings window closed, 2, 5, 8, 9 and 100
// send nothing (2 reads the counts again, once for both).
TEST_F(MainFrameDeviceTest, QueuedNotificationsAreHandledOnceEachInTheirFirstOrder) {
    Plug();
    mixer_->SetCell(1, 257, 1);
    const ProbeRun run = Probe({"notify"});
    const Lines info = {"call GetCurrentSampleRate ok", "call IN 3/0 0A 0B 0C 0D"};  // the bar
    Lines expected = {"call ReadDeviceNotification 7", "call ReadDeviceNotification 1",
                      "call ReadDeviceNotification 7"};
    expected.insert(expected.end(), info.begin(), info.end());
    for (int id = 100; id <= 105; ++id) expected.push_back("call GetDspProperty " + std::to_string(id));
    expected.insert(expected.end(), info.begin(), info.end());
    expected.insert(expected.end(),
                    {"call IN 1/257 01", "call OUT 1/257 01", "call IN 1/258 00", "call OUT 1/258 00"});
    EXPECT_EQ(run.CallsOfStep("717"), expected) << run.out;

    Lines others = {"call ReadDeviceNotification 2",  "call ReadDeviceNotification 5",
                    "call ReadDeviceNotification 8",  "call ReadDeviceNotification 9",
                    "call ReadDeviceNotification 100", "call ReadDeviceNotification 2"};
    for (int id = 100; id <= 105; ++id) others.push_back("call GetDspProperty " + std::to_string(id));
    EXPECT_EQ(run.CallsOfStep("others"), others) << run.out;
}

// While the settings window is open, each notification refreshes what it
// shows: 1 its sample rates and then its ASIO information (the sizes and
// latencies of the new rate), 2 and 5 its stream formats (input, then
// output), 7 its ASIO information (after the information bar's own read),
// 8, 9 and 100 its clock sources. Closed, it is refreshed no more.
TEST_F(MainFrameDeviceTest, TheOpenSettingsWindowFollowsTheNotifications) {
    Plug();
    const ProbeRun run = Probe({"settings"});
    ASSERT_TRUE(run.Has("settings open 1")) << run.out;
    ASSERT_TRUE(run.Has("settings closed 1")) << run.out;
    // The settings window's reads of a step, and the information bar's.
    const auto reads = [&](const std::string& step) {
        Lines found;
        for (const std::string& call : run.CallsOfStep(step))
            if (call.rfind("call GetSupported", 0) == 0 || call.rfind("call GetASIOInstanceInfo", 0) == 0)
                found.push_back(call);
        return found;
    };
    const Lines formats = {"call GetSupportedStreamFormats 1", "call GetSupportedStreamFormats 0"};
    const Lines clocks = {"call GetSupportedClockSources"};
    const struct {
        const char* id;
        Lines open;
        Lines closed;
    } rows[] = {
        // The rate list's current rate also refreshes the clock sources.
        {"1",
         {"call GetASIOInstanceInfo 0", "call GetSupportedSampleRates", "call GetSupportedClockSources",
          "call GetASIOInstanceInfo 0"},
         {"call GetASIOInstanceInfo 0"}},
        {"2", formats, {}},
        {"5", formats, {}},
        {"7", {"call GetASIOInstanceInfo 0", "call GetASIOInstanceInfo 0"}, {"call GetASIOInstanceInfo 0"}},
        {"8", clocks, {}},
        {"9", clocks, {}},
        {"100", clocks, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(reads(std::string("open") + row.id), row.open) << run.out;
        EXPECT_EQ(reads(std::string("closed") + row.id), row.closed) << run.out;
    }
}

// Another program sets the rate while the settings window is open: the
// window then shows the device's new rate and the sizes and latencies that
// ASIO instance 0 reports for it, and the size picked next in its list is
// the size the instance takes.
TEST_F(MainFrameDeviceTest, TheOpenSettingsWindowFollowsARateSetByAnotherProgram) {
    Plug();
    const std::uint32_t id = Launch({"settingsrate"});
    ASSERT_TRUE(IdleUntilPrinted("step ready"));
    const ProbeRun other = Probe({"setrate", "96000"});
    ASSERT_TRUE(other.Has("set 0")) << other.out;
    Go();
    const ProbeRun run = Finish(id, "settingsrate");
    ASSERT_TRUE(run.Has("settings open 1")) << run.out;
    ASSERT_TRUE(run.Has("before device rate 48000 Hz")) << run.out;
    ASSERT_TRUE(run.Has("after device rate 96000 Hz")) << run.out;
    for (const char* when : {"before", "after"}) {
        SCOPED_TRACE(when);
        const auto shown = run.Starting(std::string(when) + " shown ");
        const auto reported = run.Starting(std::string(when) + " device ");
        ASSERT_EQ(shown.size(), 4u) << run.out;
        ASSERT_EQ(reported.size(), 4u) << run.out;
        // Rate, sizes, input and output latency, each as the device has it.
        for (std::size_t i = 0; i < shown.size(); ++i)
            EXPECT_EQ(shown[i].substr(shown[i].find(" shown ") + 7),
                      reported[i].substr(reported[i].find(" device ") + 8));
    }
    EXPECT_NE(run.Starting("before device sizes"), run.Starting("after device sizes")) << "the sizes follow the rate";
    const auto picked = run.Starting("picked ");
    ASSERT_EQ(picked.size(), 1u) << run.out;
    EXPECT_TRUE(run.Has("instance preferred " + picked[0].substr(7))) << run.out;
}

// A notification that changes the DSP mixer's channel counts (1, a rate
// change, or 2, a stream format change) builds the meter request again for
// the new counts: 8 bytes per channel and 8 for the header. The same counts
// keep it, and other notifications do not read the counts.
TEST_F(MainFrameDeviceTest, ChangedChannelCountsRebuildTheMeterRequest) {
    Plug();
    const ProbeRun run = Probe({"meters"});
    // DevOut 8, DevIn 16, AppIn 8, AppOut 4: 36 channels.
    EXPECT_TRUE(run.Has("meters bound bytes 296 reads 1")) << run.out;
    EXPECT_TRUE(run.Has("meters same bytes 296 reads 1")) << run.out;
    // Two virtual inputs more.
    EXPECT_TRUE(run.Has("meters rate bytes 312 reads 1")) << run.out;
    // Four device inputs fewer.
    EXPECT_TRUE(run.Has("meters format bytes 280 reads 1")) << run.out;
    EXPECT_TRUE(run.Has("meters asio bytes 280 reads 1")) << run.out;
}

// The device's own rate change reaches the window as notification 1: the
// information bar shows the new rate, and the input mutes go back to the
// device as it has them (the only requests sent after the bind).
TEST_F(MainFrameDeviceTest, TheDevicesRateChangeRefreshesTheBarAndEchoesTheInputMutes) {
    Plug();
    const std::uint32_t id = Launch({"rate"});
    ASSERT_TRUE(IdleUntilPrinted("step ready"));
    mixer_->SetCell(1, 257, 0);
    mixer_->SetCell(1, 258, 1);
    const std::size_t setUp = mixer_->Requests().size();
    Go();
    const ProbeRun run = Finish(id, "rate");
    EXPECT_TRUE(run.Has("rate 0")) << run.out;
    const Lines calls = run.CallsOfStep("rate");
    const Lines want = {"call IN 1/257 00", "call OUT 1/257 00", "call IN 1/258 01", "call OUT 1/258 01"};
    EXPECT_NE(std::search(calls.begin(), calls.end(), want.begin(), want.end()), calls.end()) << run.out;
    EXPECT_TRUE(run.Has("info 'Sample Rate: 44100Hz'")) << run.out;
    const std::vector<simdev::VendorMixer::Request> requests = mixer_->Requests();
    std::vector<simdev::VendorMixer::Request> outs;
    for (std::size_t i = setUp; i < requests.size(); ++i)
        if (!requests[i].In()) outs.push_back(requests[i]);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].setup.wIndex, 1);
    EXPECT_EQ(outs[0].setup.wValue, 257);
    EXPECT_EQ(outs[0].data, simdev::Bytes{0});
    EXPECT_EQ(outs[1].setup.wValue, 258);
    EXPECT_EQ(outs[1].data, simdev::Bytes{1});
}

// The information bar and the OTG label in both languages: model, firmware
// v1.05 (bcdDevice 0x0105), serial number (dashes when the device refuses
// it), rate and buffer size (128 without ASIO instance 0; the instance's
// preferred size and " / safe" with it), and the latencies kept for the
// settings window.
TEST_F(MainFrameDeviceTest, TheInformationBarInBothLanguagesWithAndWithoutAsioAndSerialNumber) {
    struct Row {
        const char* name;
        std::uint32_t lcid;
        bool asio;
        bool serialStalls;
        int otg;  // -1: the read stalls
        Lines want;
    } rows[] = {
        {"English", 0x0409, false, false, 1,
         {"label btnFirmware '| Firmware: v1.05'", "label btnSerialno 'SN: 0A0B0C0D'",
          "label labelSamplerate 'Sample Rate: 48000Hz'", "label labelBuffersz '| Buffer Size: 128samples'",
          "asio in 0 0.00 out 0 0.00 buffer 128 safe 0", "label labelOTG 'OTG MAX: ON |'"}},
        {"Chinese", 0x0804, false, false, 0,
         {"label btnFirmware '| 固件: v1.05'", "label btnSerialno '序列号: 0A0B0C0D'",
          "label labelSamplerate '采样率: 48000Hz'", "label labelBuffersz '| 缓冲区大小: 128samples'",
          "label labelOTG 'OTG MAX: 未连接 |'"}},
        {"Chinese connected", 0x0404, false, false, 1, {"label labelOTG 'OTG MAX: 已连接 |'"}},
        {"ASIO instance 0", 0x0409, true, false, 0,
         {"label labelBuffersz '| Buffer Size: 256samples / safe'", "asio in 100 2.27 out 66 1.50 buffer 256 safe 1",
          "label labelOTG 'OTG MAX: OFF |'"}},
        {"no serial number, no OTG state", 0x0409, false, true, -1,
         {"label btnSerialno 'SN: --'", "label labelOTG ''"}},
        {"no serial number in Chinese", 0x0804, false, true, 1, {"label btnSerialno '序列号: --'"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Plug();
        if (row.serialStalls) mixer_->InjectFault(true, 3, 0, simdev::VendorMixer::Fault::Stall);
        if (row.otg < 0)
            mixer_->InjectFault(true, 103, 1, simdev::VendorMixer::Fault::Stall);
        else
            mixer_->SetOtg(static_cast<std::uint8_t>(row.otg));
        server_->SetUserLocale(row.lcid);
        const std::vector<std::string> args = {"info", row.asio ? "asio" : "noasio"};
        const ProbeRun run = Probe(args);
        EXPECT_TRUE(run.Has("label labelModel 'R4 UDI'")) << run.out;
        for (const std::string& line : row.want) EXPECT_TRUE(run.Has(line)) << line << "\n" << run.out;
        usb_->Unplug(*port_);
        Idle(1000);
    }
}

// Every device input goes to the recording stream of its own number: one
// crosspoint block per device input and application output (16 x 4 here),
// inputs first, unity gain only where the numbers match.
TEST_F(MainFrameDeviceTest, TheRecordingRoutingResetSendsOneBlockPerCrosspointWithUnityOnTheDiagonal) {
    Plug();
    const ProbeRun run = Probe({"routing"});
    Lines expected;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 4; ++j)
            expected.push_back("call SetDspProperty 200 1 " + std::to_string(i) + " 0 " + std::to_string(j) + " " +
                               (i == j ? "16777216" : "0"));
    EXPECT_EQ(run.CallsOfStep("routing"), expected) << run.out;
}

// An arrival opens the device, shows the window and runs the loading window
// modal until its second tick before the device layout is built. The removal
// of another device's interface leaves ours open. Our device's removal
// closes it: two seconds for the requests in flight, the meters off twice,
// the notification registration withdrawn, the device closed, the no-device
// layout, and the hidden window stays hidden.
TEST_F(MainFrameDeviceTest, ArrivalShowsTheLoadingWindowAndOnlyOurDevicesRemovalClosesIt) {
    const std::uint32_t id = Launch({"pnp"});
    Idle(3000);
    Plug();
    ASSERT_TRUE(IdleUntilPrinted("step removal"));
    usb_->Unplug(*port_);
    const ProbeRun run = Finish(id, "pnp");

    // The bind (meters on) follows the open after the loading window's two
    // one-second ticks.
    const long long opened = run.TimeOf("call RegisterDeviceNotification 0xFFFFFFFF event 1");
    const long long bound = run.TimeOf("call SetDspProperty 300 1 ");
    ASSERT_GE(opened, 0) << run.out;
    ASSERT_GE(bound, 0) << run.out;
    EXPECT_GE(bound - opened, 2000) << run.out;
    EXPECT_LT(bound - opened, 2500) << run.out;
    EXPECT_EQ(run.Starting("arrived layout UI.xml visible 1 loading 0 at ").size(), 1u) << run.out;
    EXPECT_TRUE(run.Has("bound 1 windowinit 2")) << run.out;

    EXPECT_TRUE(run.Has("other layout UI.xml open 1")) << run.out;
    EXPECT_EQ(run.CallsOfStep("other"), (Lines{"call GetCurrentSampleRate ok"})) << run.out;

    EXPECT_EQ(run.CallsOfStep("removal"),
              (Lines{"call GetCurrentSampleRate failed", "call SetDspProperty 300 0 (12 bytes)",
                     "call SetDspProperty 300 0 (12 bytes)", "call RegisterDeviceNotification 0x0 none 1",
                     "call CloseDevice"}))
        << run.out;
    EXPECT_EQ(run.Starting("removed layout ").size(), 1u) << run.out;
    EXPECT_EQ(run.Starting("removed layout UI_None.xml visible 0 at ").size(), 1u) << run.out;
    // The close waits two seconds before the meters go off.
    const long long gone = run.TimeOf("call CloseDevice");
    const long long noticed = run.TimeOf("call GetCurrentSampleRate failed");
    ASSERT_GE(noticed, 0) << run.out;
    EXPECT_GE(gone - noticed, 2000) << run.out;
}

// A device that leaves again while the loading window of its arrival is
// open leaves the no-device layout behind, not a device layout without one.
TEST_F(MainFrameDeviceTest, ADeviceGoneWhileTheLoadingWindowIsOpenLeavesTheNoDeviceLayout) {
    const std::uint32_t id = Launch({"gone"});
    Idle(3000);
    Plug();
    ASSERT_TRUE(IdleUntilPrinted("call RegisterDeviceNotification 0xFFFFFFFF"));
    Idle(500);
    usb_->Unplug(*port_);
    const ProbeRun run = Finish(id, "gone");
    EXPECT_TRUE(run.Has("gone layout UI_None.xml open 0 bound 0")) << run.out;
    EXPECT_EQ(run.Starting("call CloseDevice").size(), 1u) << run.out;
}

// The exit command removes the tray icon, closes the device and the window
// and ends the loop; a second one in a row adds nothing. With no device it
// takes no time and leaves the channel names it never read; with one it
// waits two seconds before the device goes.
TEST_F(MainFrameDeviceTest, TheExitCommandIsIdempotentAndSleepsOnlyWithADevice) {
    {
        SCOPED_TRACE("no device");
        // Channel names the window never read stay as they are.
        const std::string names = folder_ + "/Users/User/AppData/Local/Vastel/cn.chn";
        std::filesystem::create_directories(std::filesystem::path(names).parent_path());
        std::ofstream(names, std::ios::binary) << std::string(2000, 'n');
        const ProbeRun run = Probe({"exit"});
        EXPECT_EQ(ReadFile(names), std::string(2000, 'n'));
        EXPECT_TRUE(run.Has("exited after 0 window 0 quit 1")) << run.out;
        EXPECT_EQ(run.Starting("tray call "), (Lines{"tray call add", "tray call delete"})) << run.out;
        EXPECT_TRUE(run.CallsOfStep("exit").empty()) << run.out;
    }
    {
        SCOPED_TRACE("a device");
        Plug();
        const ProbeRun run = Probe({"exit"});
        const Lines exited = run.Starting("exited after ");
        ASSERT_EQ(exited.size(), 1u) << run.out;
        EXPECT_GE(std::atoll(exited[0].c_str() + 13), 2000) << run.out;
        EXPECT_NE(exited[0].find(" window 0 quit 1"), std::string::npos) << run.out;
        EXPECT_EQ(run.Starting("tray call "), (Lines{"tray call add", "tray call delete"})) << run.out;
        EXPECT_EQ(run.CallsOfStep("exit"),
                  (Lines{"call SetDspProperty 300 0 (12 bytes)", "call SetDspProperty 300 0 (12 bytes)",
                         "call RegisterDeviceNotification 0x0 none 1", "call CloseDevice"}))
            << run.out;
    }
}

// The tray icon: another icon's message is not ours; a double click shows
// the window; a right click opens the menu at the cursor (its right edge
// there) in the window's language, and its "Exit" ends the program as the
// exit command does.
TEST_F(MainFrameDeviceTest, TheTrayMenuIsInTheWindowsLanguageAndItsExitEndsTheProgram) {
    struct Row {
        std::uint32_t lcid;
        const char* show;
        const char* exit;
    } rows[] = {
        {0x0409, "item tray_show 'Show'", "item tray_exit 'Exit'"},
        {0x0804, "item tray_show '显示'", "item tray_exit '退出'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lcid);
        server_->SetUserLocale(row.lcid);
        const ProbeRun run = Probe({"tray"});
        EXPECT_TRUE(run.Has("foreign 1")) << run.out;
        EXPECT_TRUE(run.Has("foreign menu 0")) << run.out;
        EXPECT_TRUE(run.Has("doubleclick visible 1")) << run.out;
        EXPECT_EQ(run.Starting("item "), (Lines{row.show, row.exit})) << run.out;
        const Lines menu = run.Starting("menu right ");
        ASSERT_EQ(menu.size(), 1u) << run.out;
        EXPECT_EQ(menu[0].rfind("menu right 1500 ", 0), 0u) << run.out;
        EXPECT_TRUE(run.Has("chosen window 0 quit 1 tray 0 menus 0")) << run.out;
    }
}

// The restart stores the new UI size, ends this instance through the exit
// command and starts the program again with "-force".
TEST_F(MainFrameDeviceTest, TheRestartExitsAndStartsTheProgramAgainWithForce) {
    const ProbeRun run = Probe({"restart"});
    EXPECT_TRUE(run.Has("restarting size 1 window 1")) << run.out;
    EXPECT_TRUE(run.Has("restarted window 0 quit 1 tray 0")) << run.out;
    std::string started;
    for (int i = 0; i < 100 && started.empty(); ++i) {
        Idle(100);
        started = ReadFile(folder_ + "/restarted.txt");
    }
    EXPECT_EQ(started, "\"C:\\faderdeck\" -force");
}

}  // namespace
