// The main window's clicks, menus and commands as a program on a simulated
// machine with nembra.sys, nembradsp_mixer.sys and nembraapi and the R4 UDI
// plugged: the probe program clicks the window's buttons and menu items
// with the mouse and prints what followed, with the window's device
// requests between its lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"

namespace {

struct ProbeRun : paneltest::ProbeRun {
    // The lines after `from` up to (without) the next line starting with
    // `until`, without the menus the probe opened on the way.
    std::vector<std::string> Between(const std::string& from, const std::string& until) const {
        auto it = std::find(lines.begin(), lines.end(), from);
        std::vector<std::string> found;
        if (it == lines.end()) return found;
        for (++it; it != lines.end() && it->rfind(until, 0) != 0; ++it)
            if (it->rfind("menu ", 0) != 0) found.push_back(*it);
        return found;
    }
};

class CommandsTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        InstallProbe(COMMANDS_PROBE);
        std::filesystem::create_directories(folder_ + "/cfg");
    }

    ProbeRun Probe(const std::vector<std::string>& args) { return ProbeRun{PanelProbeTest::Probe(args)}; }

    // A mixer-configuration file on drive C: of `size` bytes: every cell of
    // both grids and the names patterned, the switches set.
    void WriteConfig(const std::string& name, std::size_t size) {
        std::vector<std::uint8_t> bytes(size, 0);
        auto put = [&](std::size_t at, std::int32_t v) {
            if (at + 4 <= bytes.size()) std::memcpy(&bytes[at], &v, 4);
        };
        for (int i = 0; i < 400; ++i) {
            put(4 * i, (i * 7) % 101);
            put(1600 + 4 * i, (i * 3) % 101);
        }
        put(3376, 1);
        std::ofstream(folder_ + "/cfg/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

};

// Each menu bar button opens its menu with its top-left at the button's
// bottom-left corner, its commands going to the window, in the language of
// the moment: "menu_cn" chosen with the mouse from the View menu's
// sub-menu closes every menu and makes the next menus Chinese, "menu_en"
// English again.
TEST_F(CommandsTest, MenusOpenAtTheirButtonsInTheCurrentLanguageAndTheLanguageItemsSwitchIt) {
    Plug();
    const ProbeRun run = Probe({"menus"});
    ASSERT_TRUE(run.Has("ready layout UI.xml bound 1")) << run.out;
    EXPECT_EQ(run.Starting("menu "),
              (std::vector<std::string>{
                  "menu FileMenu at-button 1 owner 1 items menu_load=Load... menu_save=Save...",
                  "menu ViewMenu at-button 1 owner 1 items menu_language=Language menu_size=Size",
                  "menu SettingMenu at-button 1 owner 1 items menu_setting=Hardware Settings...",
                  "menu AboutMenu at-button 1 owner 1 items menu_checkupdate=Check for Updates... "
                  "menu_about=About...",
                  "menu ViewMenu at-button 1 owner 1 items menu_language=Language menu_size=Size",
                  "menu FileMenu at-button 1 owner 1 items menu_load=加载配置... menu_save=保存配置...",
                  "menu SettingMenu at-button 1 owner 1 items menu_setting=硬件配置...",
                  "menu ViewMenu at-button 1 owner 1 items menu_language=语言 menu_size=界面大小",
                  "menu AboutMenu at-button 1 owner 1 items menu_checkupdate=Check for Updates... "
                  "menu_about=About...",
              }))
        << run.out;
    EXPECT_EQ(run.Starting("choose "), (std::vector<std::string>{"choose menu_cn", "choose menu_en"})) << run.out;
    EXPECT_EQ(run.Starting("menus left "), (std::vector<std::string>{"menus left 0", "menus left 0"})) << run.out;
    EXPECT_EQ(run.Starting("english language ").size(), 1u) << run.out;
    // The captions and the information bar follow the language.
    const std::string english = "language 0 FileMenu=File LabelDI=Device Inputs LabelRoutingDI=Device Inputs "
                                "LabelRoutingAP=Application Playback btnFirmware=| Firmware: v1.05 "
                                "btnSerialno=SN: 0A0B0C0D";
    EXPECT_TRUE(run.Has("english " + english)) << run.out;
    EXPECT_TRUE(run.Has("chinese language 1 FileMenu=文件 LabelDI=硬件输入 LabelRoutingDI=硬件输入 "
                        "LabelRoutingAP=软件播放 btnFirmware=| 固件: v1.05 btnSerialno=序列号: 0A0B0C0D"))
        << run.out;
    EXPECT_TRUE(run.Has("back " + english)) << run.out;
    EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
    EXPECT_TRUE(run.Starting("out ").empty()) << "a language sends nothing to the device\n" << run.out;
}

// "menu_load": the open dialog (owned by the window, the Part's filter,
// flags and default extension, in Documents\Vastel, which it makes); a
// file of exactly 5432 bytes is applied, one byte less or more is refused
// with "Load from file Failed." and applies nothing; a cancelled dialog
// does nothing.
TEST_F(CommandsTest, LoadAppliesAFileOfTheExactSizeAndRefusesAnyOther) {
    Plug();
    WriteConfig("good.cfj4", 5432);
    WriteConfig("short.cfj4", 5431);
    WriteConfig("long.cfj4", 5433);
    const ProbeRun run = Probe({"load", "C:\\cfg\\short.cfj4", "cancel", "C:\\cfg\\long.cfj4", "C:\\cfg\\missing",
                                "C:\\cfg\\good.cfj4"});
    const std::string dialog =
        "dialog open owner 1 flags 0x81800 ex 0 max 260 ext cfj4 title '' dir C:\\Users\\User\\Documents\\Vastel "
        "filter Text Files(*.cfj4)|*.cfj4|All Files(*.*)|*.*|";
    EXPECT_EQ(run.Between("step C:\\cfg\\short.cfj4", "step"),
              (std::vector<std::string>{"dialog open owner 1 flags 0x81800 ex 0 max 260 ext cfj4 title '' dir "
                                        "C:\\Users\\User\\Documents\\Vastel filter Text "
                                        "Files(*.cfj4)|*.cfj4|All Files(*.*)|*.*| chosen 1",
                                        "box Load from file Failed."}))
        << run.out;
    EXPECT_EQ(run.Between("step cancel", "step"), (std::vector<std::string>{dialog + " chosen 0"})) << run.out;
    EXPECT_EQ(run.Between("step C:\\cfg\\long.cfj4", "step"),
              (std::vector<std::string>{dialog + " chosen 1", "box Load from file Failed."}))
        << run.out;
    EXPECT_EQ(run.Between("step C:\\cfg\\missing", "step"),
              (std::vector<std::string>{dialog + " chosen 1", "box Load from file Failed."}))
        << run.out;
    // The good file: every crosspoint of both grids through their bindings
    // (mixer1's four columns at the device columns 8-11, mixer2's eight at
    // 0-7, column by column, zeros included), then the recording routing
    // reset (16 device inputs x 4 recording streams), then the switches.
    const std::vector<std::string> good = run.Between("step C:\\cfg\\good.cfj4", "end");
    ASSERT_FALSE(good.empty()) << run.out;
    std::vector<std::string> crosspoints;
    auto byte = [](int percent) { return static_cast<int>(255 - std::min(percent, 100) * 127 / 100.0); };
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 12; ++r)
            crosspoints.push_back("out 30/" + std::to_string(r * 12 + 8 + c) + "=" +
                                  std::to_string(byte(((c + 4 * r) * 7) % 101)));
    for (int c = 0; c < 8; ++c)
        for (int r = 0; r < 12; ++r)
            crosspoints.push_back("out 30/" + std::to_string(r * 12 + c) + "=" +
                                  std::to_string(byte(((c + 8 * r) * 3) % 101)));
    ASSERT_GE(good.size(), crosspoints.size() + 64) << run.out;
    EXPECT_EQ(std::vector<std::string>(good.begin(), good.begin() + 144), crosspoints) << run.out;
    EXPECT_EQ(std::count(good.begin() + 144, good.begin() + 208, "set 200"), 64) << run.out;
    for (const char* sw : {"out 4/1=0", "out 1/1=0", "out 1/3=0", "out 1/257=0", "out 107/1=0", "out 2/1=0"})
        EXPECT_EQ(std::count(good.begin() + 208, good.end(), sw), 1) << sw << "\n" << run.out;
    EXPECT_EQ(good.back(), dialog + " chosen 1") << run.out;
    EXPECT_EQ(std::count(good.begin(), good.end(), "box Load from file Failed."), 0) << run.out;
    // The refused files and the cancel sent nothing.
    for (const char* step : {"step C:\\cfg\\short.cfj4", "step cancel", "step C:\\cfg\\long.cfj4"}) {
        const std::vector<std::string> lines = run.Between(step, "step");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("out ", 0) == 0 || l.rfind("set ", 0) == 0; }),
                  0)
            << step << "\n" << run.out;
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/Users/User/Documents/Vastel"));
}

// "menu_save": the save dialog (no owner, "Save To", an overwrite prompt,
// no places bar); a name without extension gets ".cfj4" and the file its
// 5432 bytes with 1 at 3376; a folder that is not there gives "Save
// Failed."; a cancelled dialog writes nothing.
TEST_F(CommandsTest, SaveWritesTheChosenFileAndReportsOneThatCannotBeWritten) {
    Plug();
    const ProbeRun run = Probe({"save", "C:\\cfg\\mine", "cancel", "C:\\nowhere\\x.cfj4"});
    const std::string dialog =
        "dialog save owner 0 flags 0x806 ex 1 max 260 ext cfj4 title 'Save To' dir C:\\Users\\User\\Documents\\Vastel "
        "filter Text Files(*.cfj4)|*.cfj4|All Files(*.*)|*.*|";
    EXPECT_EQ(run.Between("step C:\\cfg\\mine", "step"), (std::vector<std::string>{dialog + " chosen 1"})) << run.out;
    const std::string saved = ReadFile(folder_ + "/cfg/mine.cfj4");
    ASSERT_EQ(saved.size(), 5432u);
    std::int32_t always = 0;
    std::memcpy(&always, saved.data() + 3376, 4);
    EXPECT_EQ(always, 1);
    EXPECT_EQ(run.Between("step cancel", "step"), (std::vector<std::string>{dialog + " chosen 0"})) << run.out;
    EXPECT_EQ(run.Between("step C:\\nowhere\\x.cfj4", "end"),
              (std::vector<std::string>{dialog + " chosen 1", "box Save Failed."}))
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/nowhere"));
    EXPECT_TRUE(run.Starting("out ").empty()) << "a save sends nothing to the device\n" << run.out;
}

// "btnSerialno" puts the serial number text on the clipboard, replacing
// what was there (without a serial number read it keeps it); while another
// program holds the clipboard nothing changes; the clipboard is closed again
// either way.
TEST_F(CommandsTest, TheSerialNumberButtonCopiesTheSerialText) {
    Plug();
    const ProbeRun run = Probe({"serial"});
    const std::vector<std::string> serial = run.Starting("serial '");
    ASSERT_EQ(serial.size(), 1u) << run.out;
    const std::string text = serial[0].substr(8, serial[0].size() - 9);
    EXPECT_EQ(text, "0A0B0C0D") << run.out;
    EXPECT_TRUE(run.Has("busy clipboard 'old'")) << run.out;
    if (text.empty())
        EXPECT_TRUE(run.Has("free clipboard 'old'")) << "no serial number read: nothing to copy\n" << run.out;
    else
        EXPECT_TRUE(run.Has("free clipboard '" + text + "'")) << run.out;
    EXPECT_TRUE(run.Has("open again 1")) << run.out;
    EXPECT_TRUE(run.Has("given clipboard '0A0B0C0D'")) << run.out;
    EXPECT_TRUE(run.Has("given busy clipboard '0A0B0C0D'")) << run.out;
    EXPECT_TRUE(run.Has("unread clipboard '0A0B0C0D'")) << "the dashes of an unread number are not copied\n"
                                                         << run.out;
}

// The caption buttons: close hides (the tray icon stays), maximise and
// restore change the window's state, minimise makes it iconic; "settingbtn"
// and an unknown command do nothing; a close request hides, and only after
// the exit command does the window go.
TEST_F(CommandsTest, CaptionButtonsHideMaximiseRestoreAndMinimise) {
    Plug();
    const ProbeRun run = Probe({"buttons"});
    EXPECT_TRUE(run.Has("closebtn window 1 visible 0 iconic 0 zoomed 0")) << run.out;
    EXPECT_TRUE(run.Has("tray 1")) << run.out;
    EXPECT_TRUE(run.Has("maxbtn window 1 visible 1 iconic 0 zoomed 1")) << run.out;
    EXPECT_TRUE(run.Has("restorebtn window 1 visible 1 iconic 0 zoomed 0")) << run.out;
    EXPECT_TRUE(run.Has("minbtn window 1 visible 1 iconic 1 zoomed 0")) << run.out;
    EXPECT_TRUE(run.Has("nothing window 1 visible 1 iconic 0 zoomed 0")) << run.out;
    EXPECT_TRUE(run.Has("wmclose window 1 visible 0 iconic 0 zoomed 0")) << run.out;
    EXPECT_TRUE(run.Has("exit window 0 tray 0")) << run.out;
    EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
}

// "menu_setting" runs the settings window modal over the main window and
// holds it as the open settings dialog only while its loop runs; Escape
// closes only the dialog.
TEST_F(CommandsTest, TheSettingsItemRunsTheSettingsWindowModalAndForgetsItAfterwards) {
    Plug();
    const ProbeRun run = Probe({"settings"});
    EXPECT_TRUE(run.Has("modal dialog 1 window 1 owner enabled 0")) << run.out;
    EXPECT_TRUE(run.Has("after dialog 0 window 1 owner enabled 1")) << run.out;
}

// "btnFirmware" and "menu_checkupdate" run the update windows modal over
// the main window; Escape closes each and the main window takes input again.
TEST_F(CommandsTest, TheFirmwareButtonAndTheUpdateItemRunTheUpdateWindowsModal) {
    Plug();
    const ProbeRun run = Probe({"update"});
    EXPECT_EQ(run.Starting("modal "), (std::vector<std::string>{"modal other 1 owner 1 main enabled 0",
                                                                "modal other 1 owner 1 main enabled 0"}))
        << run.out;
    EXPECT_TRUE(run.Has("firmware back main enabled 1")) << run.out;
    EXPECT_TRUE(run.Has("software back main enabled 1")) << run.out;
}

// "menu_about" opens the vendor's web site through the shell; the machine
// has no browser, so nothing is started and the shell says on the program's
// standard error what it would open.
TEST_F(CommandsTest, TheAboutItemOpensTheVendorSite) {
    Plug();
    const std::size_t before = server_->CreatedProcesses().size();
    const ProbeRun run = Probe({"about"});
    EXPECT_TRUE(run.Has("about window 1 visible 1 iconic 0 zoomed 0")) << run.out;
    EXPECT_EQ(server_->CreatedProcesses().size(), before);
    EXPECT_NE(Errors().find("would open http://www.vastel.com/\n"), std::string::npos) << Errors();
}

// "menu_sz_s" and "menu_sz_m" restart the program in the chosen size: the
// size is saved in the hardware settings, the program starts again with
// "-force" through the shell, and this window goes with the loop ending.
TEST_F(CommandsTest, TheSizeItemsSaveTheSizeAndRestartTheProgram) {
    for (int size : {1, 0}) {
        SCOPED_TRACE(size);
        Plug();
        const std::size_t before = server_->CreatedProcesses().size();
        const ProbeRun run = Probe({"size", std::to_string(size)});
        EXPECT_TRUE(run.Has("size window 0 quit 1")) << run.out;
        const auto created = server_->CreatedProcesses();
        ASSERT_EQ(created.size(), before + 1) << run.out;
        EXPECT_EQ(created.back().commandLine, u"\"C:\\faderdeck\" -force");
        EXPECT_NE(created.back().processId, 0u);
        const std::string hw = ReadFile(folder_ + "/Users/User/AppData/Local/Vastel/hwsetting.hwj4");
        ASSERT_EQ(hw.size(), 3428u);
        std::int32_t stored = -1;
        std::memcpy(&stored, hw.data() + 3376, 4);
        EXPECT_EQ(stored, size);
        if (created.back().processId != 0) server_->Wait(created.back().processId, 60 * simk::kTicksPerSecond);
        usb_->Unplug(*port_);
    }
}

// The message of a second start: with the controls bound the file it left
// is applied at once (the recording routing reset among its requests) and
// the value cleared; without a device it is marked handled and the value
// stays for the next bind.
TEST_F(CommandsTest, ASecondStartsFileIsAppliedAtOnceOnlyWhileTheControlsAreBound) {
    WriteConfig("good.cfj4", 5432);
    {
        SCOPED_TRACE("bound");
        Plug();
        const ProbeRun run = Probe({"pending", "C:\\cfg\\good.cfj4"});
        EXPECT_TRUE(run.Has("ready layout UI.xml bound 1")) << run.out;
        EXPECT_TRUE(run.Has("stored pending '\"C:\\cfg\\good.cfj4\"'")) << run.out;
        EXPECT_TRUE(run.Has("handled result 0")) << run.out;
        EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "set 200"), 64) << run.out;
        EXPECT_TRUE(run.Has("after pending ''")) << run.out;
        EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
        usb_->Unplug(*port_);
    }
    {
        SCOPED_TRACE("no device");
        const ProbeRun run = Probe({"pending", "C:\\cfg\\good.cfj4"});
        EXPECT_TRUE(run.Has("ready layout UI_None.xml bound 0")) << run.out;
        EXPECT_TRUE(run.Has("handled result 0")) << run.out;
        EXPECT_TRUE(run.Has("after pending '\"C:\\cfg\\good.cfj4\"'")) << run.out;
        EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
        EXPECT_TRUE(run.Starting("out ").empty()) << run.out;
    }
}

}  // namespace
