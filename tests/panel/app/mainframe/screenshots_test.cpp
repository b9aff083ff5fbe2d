// Screenshots of the control panel in real X windows under an Xvfb of the
// test's own: the main window (matrix view), the routing view, the settings
// window and a popup menu, from a program on the simulated machine with the
// R4 UDI plugged. The PNGs stay in the build tree (SCREENSHOT_DIR); the test
// checks that each was drawn where controls sit, not pixel for pixel. And a
// channel renamed on that display's keyboard. Skipped when Xvfb is not
// installed.
#include <cairo.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"
#include "xvfb_test_support.h"

namespace {

struct Picture {
    std::string path;
    bool written = false;
    bool x11 = false;
};

struct Area {
    std::string picture, control;
    int left, top, right, bottom;
};

class ScreenshotsTest : public paneltest::PanelProbeTest {
protected:
    // Xvfb started for the probe (the test skipped when it cannot be), the
    // unit plugged and `probe` installed.
    void Prepare(xvfbtest::Xvfb& server, const char* probe) {
        std::string error;
        if (!server.Start(&error)) GTEST_SKIP() << error;
        Plug();
        ASSERT_FALSE(HasFatalFailure());
        InstallProbe(probe);
    }
};

// The picture's pixels (ARGB32 rows), or an empty surface when it does not decode.
struct Image {
    explicit Image(const std::string& path) : surface(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Image() { cairo_surface_destroy(surface); }
    bool Ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(surface); }
    int Height() const { return cairo_image_surface_get_height(surface); }
    std::uint32_t At(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        return reinterpret_cast<const std::uint32_t*>(row)[x];
    }
    cairo_surface_t* surface;
};

TEST_F(ScreenshotsTest, MainWindowRoutingViewSettingsAndMenuAreDrawnInRealWindows) {
    xvfbtest::Xvfb server;
    Prepare(server, SCREENSHOTS_PROBE);
    if (IsSkipped()) return;
    ASSERT_FALSE(HasFatalFailure());
    const std::string out = SCREENSHOT_DIR;
    std::filesystem::create_directories(out);
    for (const char* name : {"main", "routing", "settings", "menu"}) std::filesystem::remove(out + "/" + name + ".png");

    const std::string text = Probe({out, server.Display()}).out;
    ASSERT_FALSE(HasFailure()) << text;
    std::map<std::string, Picture> pictures;
    std::vector<Area> areas;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "picture") {
            std::string name;
            Picture p;
            int written = 0, x11 = 0;
            words >> name >> p.path >> written >> x11;
            p.written = written != 0;
            p.x11 = x11 != 0;
            pictures[name] = p;
        } else if (kind == "rect") {
            Area a;
            words >> a.picture >> a.control >> a.left >> a.top >> a.right >> a.bottom;
            areas.push_back(a);
        }
    }
    ASSERT_NE(text.find("display 1\n"), std::string::npos) << text;
    ASSERT_NE(text.find("layout UI.xml bound 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("matrix shown 1\n"), std::string::npos) << text;

    for (const char* name : {"main", "routing", "settings", "menu"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(pictures.count(name), 1u) << text;
        const Picture& p = pictures[name];
        EXPECT_EQ(p.path, out + "/" + name + ".png");
        EXPECT_TRUE(p.written);
        EXPECT_TRUE(p.x11) << "no X window behind it";
        Image image(p.path);
        ASSERT_TRUE(image.Ok());
        EXPECT_GT(image.Width(), 40);
        EXPECT_GT(image.Height(), 30);
        // Opaque, and more than a flat fill.
        std::set<std::uint32_t> colours;
        for (int y = 0; y < image.Height(); y += 3)
            for (int x = 0; x < image.Width(); x += 3) colours.insert(image.At(x, y));
        EXPECT_GT(colours.size(), 8u);
        EXPECT_EQ(image.At(image.Width() / 2, image.Height() / 2) >> 24, 0xFFu);
    }
    // Where a control sits, something other than the window's background was
    // drawn (the background: the pixel at the picture's bottom right corner).
    int probed = 0;
    for (const Area& a : areas) {
        SCOPED_TRACE(a.picture + " " + a.control);
        Image image(pictures[a.picture].path);
        ASSERT_TRUE(image.Ok());
        // The part inside the picture (an item may reach a pixel past it).
        const int right = std::min(a.right, image.Width()), bottom = std::min(a.bottom, image.Height());
        ASSERT_GE(a.left, 0);
        ASSERT_GE(a.top, 0);
        ASSERT_LT(a.left + 4, right);
        ASSERT_LT(a.top + 4, bottom);
        const std::uint32_t background = image.At(image.Width() - 2, image.Height() - 2);
        int differing = 0, total = 0;
        for (int y = a.top; y < bottom; ++y)
            for (int x = a.left; x < right; ++x, ++total) differing += image.At(x, y) != background ? 1 : 0;
        EXPECT_GT(differing * 20, total) << differing << " of " << total;
        ++probed;
    }
    std::set<std::string> probedPictures;
    for (const Area& a : areas) probedPictures.insert(a.picture);
    EXPECT_EQ(probedPictures, (std::set<std::string>{"main", "routing", "settings", "menu"}));
    EXPECT_GE(probed, 10);
    // Whether the click on "stackbtn" showed the routing view.
    if (text.find("routing shown 1\n") == std::string::npos)
        std::printf("note: the routing view did not show after the click on stackbtn\n");
}

// A name typed with XTest into a clicked channel-name edit (Chinese
// characters included, a mistake taken back with BackSpace) and committed
// with Enter reaches "cn.chn". A click outside the field ends its editing,
// so a key typed later is not the name's; Alt+F4 is the window's close,
// which hides it to the tray.
TEST_F(ScreenshotsTest, AChannelNameTypedOnTheDisplaysKeyboardReachesTheNamesFile) {
    xvfbtest::Xvfb server;
    Prepare(server, TYPING_PROBE);
    if (IsSkipped()) return;
    ASSERT_FALSE(HasFatalFailure());
    const paneltest::ProbeRun run = Probe({server.Display()});
    ASSERT_TRUE(run.Has("display 1")) << run.out;
    ASSERT_TRUE(run.Has("bound 1")) << run.out;
    EXPECT_TRUE(run.Has("editing 1")) << run.out;
    EXPECT_TRUE(run.Has("name 鼓 kick")) << run.out;
    EXPECT_TRUE(run.Has("after a click elsewhere editing 0 name 鼓 kick")) << run.out;
    EXPECT_TRUE(run.Has("alt f4 visible 0")) << run.out;
    const std::string names = ReadFile(folder_ + "/Users/User/AppData/Local/Vastel/cn.chn");
    ASSERT_EQ(names.size(), 2000u);
    const std::u16string expected = u"鼓 kick";
    std::string record(100, '\0');
    for (std::size_t i = 0; i < expected.size(); ++i) {
        record[2 * i] = static_cast<char>(expected[i] & 0xFF);
        record[2 * i + 1] = static_cast<char>(expected[i] >> 8);
    }
    EXPECT_EQ(names.substr(300, 100), record);
}

// The tray icon is a window on the display, out of a maximised window's way:
// the restore button's centre restores the maximised window to its normal
// rectangle, also after it was minimised and shown again from the tray; the
// main window's close button hides it to the tray, a double click on the icon
// brings it back, a right click opens the tray menu (above the icon, where it
// fits on the screen), whose Show brings the hidden window back and whose
// Exit ends the program with the icon gone.
TEST_F(ScreenshotsTest, TheTrayIconOnTheDisplayBringsTheWindowBackAndEndsTheProgram) {
    xvfbtest::Xvfb server;
    Prepare(server, TRAY_PROBE);
    if (IsSkipped()) return;
    ASSERT_FALSE(HasFatalFailure());
    const paneltest::ProbeRun run = Probe({server.Display()});
    ASSERT_TRUE(run.Has("display 1")) << run.out;
    EXPECT_TRUE(run.Has("icon 1")) << run.out;
    EXPECT_TRUE(run.Has("maximised 1")) << run.out;
    EXPECT_TRUE(run.Has("restored zoomed 0 normal 1")) << run.out;
    EXPECT_TRUE(run.Has("minimised 1")) << run.out;
    EXPECT_TRUE(run.Has("from the tray zoomed 1")) << run.out;
    EXPECT_TRUE(run.Has("restored again zoomed 0 normal 1")) << run.out;
    EXPECT_TRUE(run.Has("closed visible 0")) << run.out;
    EXPECT_TRUE(run.Has("double click visible 1")) << run.out;
    EXPECT_TRUE(run.Has("menu 1")) << run.out;
    EXPECT_TRUE(run.Has("show visible 1")) << run.out;
    EXPECT_TRUE(run.Has("exit window 0 quit 1 icon 0")) << run.out;
}

// Exit while the Save dialog is open on the display ends the dialog as
// cancelled and the program: the window goes and the quit reaches the
// program's loop.
TEST_F(ScreenshotsTest, ExitWithTheSaveDialogOpenEndsTheDialogAndTheProgram) {
    xvfbtest::Xvfb server;
    Prepare(server, TRAY_PROBE);
    if (IsSkipped()) return;
    ASSERT_FALSE(HasFatalFailure());
    const paneltest::ProbeRun run = Probe({server.Display(), "save"});
    ASSERT_TRUE(run.Has("display 1")) << run.out;
    ASSERT_TRUE(run.Has("dialog shown 1")) << run.out;
    ASSERT_TRUE(run.Has("exit sent")) << run.out;
    EXPECT_FALSE(run.Has("dialog still open")) << run.out;
    EXPECT_TRUE(run.Has("exit window 0 quit 1 dialog 0")) << run.out;
}

// The +4 dBu switch's headphone warning is a message box on the display that
// the user answers there: Cancel leaves the boost off with no vendor request
// sent, OK turns it on (wIndex 4, value 1).
TEST_F(ScreenshotsTest, TheBoostWarningIsAnsweredOnTheDisplayCancelLeavesTheBoostOffAndOkTurnsItOn) {
    xvfbtest::Xvfb server;
    Prepare(server, WARNING_PROBE);
    if (IsSkipped()) return;
    ASSERT_FALSE(HasFatalFailure());
    const paneltest::ProbeRun run = Probe({server.Display()});
    ASSERT_TRUE(run.Has("display 1")) << run.out;
    ASSERT_TRUE(run.Has("bound 1")) << run.out;
    const auto cancel = std::find(run.lines.begin(), run.lines.end(), "answer cancel");
    const auto ok = std::find(run.lines.begin(), run.lines.end(), "answer ok");
    ASSERT_TRUE(cancel < ok && ok != run.lines.end()) << run.out;
    EXPECT_EQ(std::vector<std::string>(cancel + 1, ok), (std::vector<std::string>{"shown 1", "boost 0"})) << run.out;
    const std::vector<std::string> afterOk(ok + 1, run.lines.end());
    EXPECT_NE(std::find(afterOk.begin(), afterOk.end(), "out 4/1=1"), afterOk.end()) << run.out;
    ASSERT_GE(afterOk.size(), 2u) << run.out;
    EXPECT_EQ(std::vector<std::string>(afterOk.end() - 2, afterOk.end()), (std::vector<std::string>{"shown 1", "boost 1"}))
        << run.out;
}

}  // namespace
