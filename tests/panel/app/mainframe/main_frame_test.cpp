// The control panel's main window as a program on a simulated machine with
// nembra.sys, nembradsp_mixer.sys and nembraapi, with the R4 UDI plugged or
// not. The probe program sits with the skins it is given on its own drive C:
// (the program folder the window takes its skins from) and prints what the
// window holds after each step; the device's vendor-request log shows what
// reached the bus.
#include <gtest/gtest.h>

#include <simregistry.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"

namespace {

using paneltest::ProbeRun;

class MainFrameTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        // The skins each test names itself (Skins()).
        InstallProbe(MAIN_FRAME_PROBE, false, false);
    }
};

// With the device plugged, creation opens it and builds "UI.xml"; the first
// paint's "windowinit" binds once, a second paint binds nothing more. The
// window has no caption of its own, adds its tray icon, swaps its maximise
// and restore buttons, hides on every close request (Escape does nothing)
// and goes, with its tray icon, only on the exit command, ending the loop.
TEST_F(MainFrameTest, WithADeviceItOpensItBuildsTheDeviceLayoutBindsOnceAndHidesUntilExit) {
    Plug();
    Skins(true, true);
    const ProbeRun run = Probe({"start", MAIN_FRAME_PNG_DIR "/main_frame_device.png"});
    EXPECT_TRUE(run.Has("created layout UI.xml open 1 retry 0 windowinit 0 bound 0")) << run.out;
    EXPECT_TRUE(run.Has("painted layout UI.xml open 1 retry 0 windowinit 1 bound 1")) << run.out;
    EXPECT_TRUE(run.Has("repainted layout UI.xml open 1 retry 0 windowinit 1 bound 1")) << run.out;
    EXPECT_TRUE(run.Has("style caption 0 thickframe 0 maximizebox 0 sysmenu 1 minimizebox 1 clipchildren 1"))
        << run.out;
    EXPECT_TRUE(run.Has("tray 104 0x40a Vastel R4 UDI Audio Control Panel")) << run.out;
    EXPECT_TRUE(run.Has("png 1")) << run.out;
    EXPECT_TRUE(run.Has("normal zoomed 0 maxbtn 1 restorebtn 0")) << run.out;
    EXPECT_TRUE(run.Has("maximised zoomed 1 maxbtn 0 restorebtn 1")) << run.out;
    EXPECT_TRUE(run.Has("restored zoomed 0 maxbtn 1 restorebtn 0")) << run.out;
    EXPECT_TRUE(run.Has("close window 1 visible 0")) << run.out;
    EXPECT_TRUE(run.Has("show visible 1")) << run.out;
    EXPECT_TRUE(run.Has("sysclose window 1 visible 0")) << run.out;
    EXPECT_TRUE(run.Has("escape window 1 visible 1")) << run.out;
    EXPECT_TRUE(run.Has("exit window 0 quit 1 tray 0")) << run.out;
    EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
    // The device was opened: its serial number and mixer are not read yet
    // (the channel strip's binding), but nothing was refused on the bus either.
    for (const simdev::VendorMixer::Request& r : mixer_->Requests())
        EXPECT_EQ(r.outcome, simdev::VendorMixer::Outcome::Ack);
}

// Without a device: "UI_None.xml", its "windowinit" binds nothing, no
// message, and the window still lives in the tray.
TEST_F(MainFrameTest, WithoutADeviceItBuildsTheNoDeviceLayoutAndBindsNothing) {
    Skins(true, true);
    const ProbeRun run = Probe({"start", MAIN_FRAME_PNG_DIR "/main_frame_no_device.png"});
    EXPECT_TRUE(run.Has("created layout UI_None.xml open 0 retry 0 windowinit 0 bound 0")) << run.out;
    EXPECT_TRUE(run.Has("painted layout UI_None.xml open 0 retry 0 windowinit 1 bound 0")) << run.out;
    EXPECT_TRUE(run.Has("tray 104 0x40a Vastel R4 UDI Audio Control Panel")) << run.out;
    EXPECT_TRUE(run.Has("maximised zoomed 1 maxbtn 0 restorebtn 1")) << run.out;
    EXPECT_TRUE(run.Has("exit window 0 quit 1 tray 0")) << run.out;
    EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
}

// A DSP mixer that leaves its version answer unchanged has no processor yet:
// the device is closed again without a message, the no-device layout stays,
// and the next notification opens it and builds the device layout. An
// arrival while it is open changes nothing.
TEST_F(MainFrameTest, ADspMixerNotActiveYetKeepsTheNoDeviceLayoutAndTheNextNotificationOpensIt) {
    Plug();
    Skins(true, true);
    const ProbeRun run = Probe({"notactive"});
    EXPECT_TRUE(run.Has("first layout UI_None.xml open 0 retry 1 windowinit 1 bound 0")) << run.out;
    EXPECT_TRUE(run.Has("retried layout UI.xml open 1 retry 0 windowinit 2 bound 1")) << run.out;
    EXPECT_TRUE(run.Has("again layout UI.xml open 1 retry 0 windowinit 2 bound 1")) << run.out;
    EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
    // Two version reads: the unchanged one and the one that opened it.
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "call GetDspProperty 42"), 2) << run.out;
}

// The library's Plug and Play notification reaches the window: an arrival
// opens the device, shows the window and builds the device layout; a removal
// closes it and goes back to the no-device layout without showing the window.
TEST_F(MainFrameTest, ADeviceThatArrivesAndLeavesSwitchesTheLayout) {
    Skins(true, true);
    const std::uint32_t id = Launch({"arrival"});
    Idle(3000);
    Plug();
    Idle(5000);
    usb_->Unplug(*port_);
    const ProbeRun run = Finish(id, "arrival");
    EXPECT_TRUE(run.Has("start layout UI_None.xml open 0 retry 0 windowinit 1 bound 0")) << run.out;
    EXPECT_TRUE(run.Has("arrived layout UI.xml open 1 retry 0 windowinit 2 bound 1")) << run.out;
    EXPECT_TRUE(run.Has("arrived visible 1")) << run.out;
    EXPECT_TRUE(run.Has("removed layout UI_None.xml open 0 retry 0 windowinit 3 bound 0")) << run.out;
    EXPECT_TRUE(run.Has("removed visible 0")) << run.out;
    EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
}

// An exit while a modal window runs on the main window: the window goes
// inside the modal loop, and the frame is deleted (its destructor posts the
// quit) only once the loop and the handler that ran it have returned; the
// sanitizers see no use of a freed frame, and the window that went builds
// no layout after the loop. An exit during creation leaves no window and no
// tray icon behind.
TEST_F(MainFrameTest, AnExitInsideAModalWindowDeletesTheFrameOnlyAfterTheLoopHasReturned) {
    Plug();
    Skins(true, true);
    for (const char* modal : {"settings", "software", "firmware", "loading", "creation"}) {
        SCOPED_TRACE(modal);
        const ProbeRun run = Probe({"modalexit", modal});
        EXPECT_TRUE(run.Has(std::string("exit inside ") + modal)) << run.out;
        EXPECT_TRUE(run.Has(std::string("after ") + modal + " window 0 quit 1 tray 0")) << run.out;
        if (std::string(modal) != "creation") {
            EXPECT_TRUE(run.Has("skin files read after the exit 0")) << run.out;
            EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
        }
    }
}

// A sample-rate change (notification 1) reads the DSP mixer's channel
// counts again.
TEST_F(MainFrameTest, NotificationOneReadsTheChannelCountsAgain) {
    Plug();
    Skins(true, true);
    const ProbeRun run = Probe({"counts"});
    EXPECT_TRUE(run.Has("open layout UI.xml open 1 retry 0 windowinit 1 bound 1")) << run.out;
    EXPECT_EQ(run.Starting("call GetDspProperty 10"),
              (std::vector<std::string>{"call GetDspProperty 100", "call GetDspProperty 101",
                                        "call GetDspProperty 102", "call GetDspProperty 103",
                                        "call GetDspProperty 104", "call GetDspProperty 105"}))
        << run.out;
    EXPECT_TRUE(run.Has("counts 8 16 4 4 8 4 0 0")) << run.out;
}

// The user's locale picks the language: Chinese for a low byte of 4, and
// the tray icon's tip in it.
TEST_F(MainFrameTest, TheLocaleChoosesTheLanguageAndTheTrayTip) {
    Skins(true, true);
    struct Row {
        std::uint32_t lcid;
        const char* line;
    } rows[] = {
        {0x0409, "language 0 tray 104 Vastel R4 UDI Audio Control Panel"},
        {0x0804, "language 1 tray 104 Vastel R4 UDI 音频控制面板"},
        {0x0404, "language 1 tray 104 Vastel R4 UDI 音频控制面板"},
        {0x0407, "language 0 tray 104 Vastel R4 UDI Audio Control Panel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lcid);
        server_->SetUserLocale(row.lcid);
        const ProbeRun run = Probe({"tray"});
        EXPECT_TRUE(run.Has(row.line)) << run.out;
    }
}

// The skin by UI size: an archive beside the program when there is one
// (medium falls back to the small archive), else the size's loose folder;
// without any skin the window has no controls and says which file it missed
// where.
TEST_F(MainFrameTest, TheSkinFollowsTheUiSizeAndFallsBack) {
    struct Row {
        bool small, medium;
        const char* size0;
        const char* size1;
    } rows[] = {
        {true, true, "size 0 zip 'res_s.zip' path 'C:\\' controls 1", "size 1 zip 'res_m.zip' path 'C:\\' controls 1"},
        {true, false, "size 0 zip 'res_s.zip' path 'C:\\' controls 1", "size 1 zip 'res_s.zip' path 'C:\\' controls 1"},
        {false, false, "size 0 zip '' path 'C:\\res_s\\' controls 0", "size 1 zip '' path 'C:\\res_m\\' controls 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.small ? "res_s.zip " : "") + (row.medium ? "res_m.zip" : ""));
        std::filesystem::remove(folder_ + "/res_s.zip");
        std::filesystem::remove(folder_ + "/res_m.zip");
        Skins(row.small, row.medium);
        const ProbeRun run = Probe({"skin"});
        EXPECT_TRUE(run.Has(row.size0)) << run.out;
        EXPECT_TRUE(run.Has(row.size1)) << run.out;
        if (row.small) {
            EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
        } else {
            EXPECT_TRUE(run.Has("box The skin cannot be loaded: UI_None.xml: not found in the folder C:\\res_s\\"))
                << run.out;
            EXPECT_TRUE(run.Has("box The skin cannot be loaded: UI_None.xml: not found in the folder C:\\res_m\\"))
                << run.out;
        }
    }
}

}  // namespace
