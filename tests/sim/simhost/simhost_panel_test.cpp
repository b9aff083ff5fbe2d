// simhost --panel: after the audio part the control panel runs on a machine
// with the R4 UDI and the DSP mixer plug-in, a session drives it step by step
// while the device plays a test tone, and the report's panel section gives
// per step what was seen, the device's vendor requests and a PNG.

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simhost_report.h"
#include "simhost_runner.h"
#include "xvfb_test_support.h"

// Last: X11's macros (None, Status, ...) would clash with the machine's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace simhosttest;

const std::string kR4 = std::string(SIMHOST_PROFILE_DIR) + "/vastel_r4_uac2_hs.json";
const std::string kR4Registry = std::string(SIMHOST_PROFILE_DIR) + "/vastel_r4_uac2_hs.registry.json";

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool IsVendor(const std::string& setup) { return setup.rfind("40 03 ", 0) == 0 || setup.rfind("C0 00 ", 0) == 0; }

TEST(SimhostPanel, TheSessionTakesAPictureOfEveryStepAndGivesEachItsVendorRequests) {
    TempDir dir;
    const std::string marker = dir.Write("marker", "");
    const std::string pictures = marker.substr(0, marker.rfind('/')) + "/panel";
    unsetenv("DISPLAY");  // PNGs only, no windows on a display
    RunResult r = RunSimhost({"--profile", kR4, "--registry", kR4Registry, "--panel", pictures, "--json"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    const Json::Value& panel = report["panel"];
    ASSERT_TRUE(panel.isObject()) << r.out;
    EXPECT_TRUE(panel["ended"].asBool()) << panel.toStyledString();
    EXPECT_EQ(panel["exit_code"].asUInt(), 0u) << panel.toStyledString();
    EXPECT_FALSE(panel.isMember("messages")) << panel["messages"].asString();

    const std::vector<std::string> names = {"start", "meters", "volume", "crosspoint", "language", "settings", "menu"};
    ASSERT_EQ(panel["steps"].size(), names.size()) << panel.toStyledString();
    std::size_t stepRequests = 0;
    for (unsigned i = 0; i < names.size(); ++i) {
        const Json::Value& step = panel["steps"][i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(step["step"].asString(), names[i]);
        // A PNG in the folder, numbered in step order.
        const std::string png = step["png"].asString();
        EXPECT_EQ(png, pictures + "/0" + std::to_string(i + 1) + "_" + names[i] + ".png");
        const std::string bytes = ReadFile(png);
        ASSERT_GT(bytes.size(), 1000u);
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        ASSERT_TRUE(step["vendor_requests"].isArray());
        stepRequests += step["vendor_requests"].size();
    }
    // The device opened and its layout bound before the first picture; the
    // knob and the cell took the input the session gave them.
    EXPECT_EQ(panel["steps"][0]["seen"].asString().rfind("layout UI.xml, device open 1, controls bound 1", 0), 0u)
        << panel["steps"][0]["seen"].asString();
    EXPECT_NE(panel["steps"][2]["seen"].asString().find("level -30 -> -20"), std::string::npos)
        << panel["steps"][2]["seen"].asString();
    EXPECT_NE(panel["steps"][3]["seen"].asString().find("0% -> 100%"), std::string::npos)
        << panel["steps"][3]["seen"].asString();
    // The tone played all along; the meters of playback channels 1 and 2
    // show its peak of half the full scale (-6 dB: 6000 - 600) in the
    // matrix view.
    EXPECT_EQ(panel["tone"]["failed_plays"].asUInt(), 0u) << panel["tone"].toStyledString();
    EXPECT_GE(panel["tone"]["plays"].asUInt(), 1u) << panel["tone"].toStyledString();
    const std::string meters = panel["steps"][1]["seen"].asString();
    ASSERT_EQ(meters.rfind("matrix view: meters SO1 ", 0), 0u) << meters;
    for (const char* name : {"SO1 ", "SO2 "}) {
        const int value = std::atoi(meters.c_str() + meters.find(name) + 4);
        EXPECT_GE(value, 5300) << meters;
        EXPECT_LE(value, 5400) << meters;
    }

    // Only the panel speaks the vendor requests: the steps share out every
    // one of the bus's, none twice and none lost.
    std::size_t busRequests = 0;
    for (const Json::Value& request : report["usb_log"]["requests"])
        if (IsVendor(request["setup"].asString())) ++busRequests;
    EXPECT_EQ(stepRequests, busRequests);

    // The text report: a line per picture.
    const std::string text = sim::ReportText(report);
    EXPECT_NE(text.find("\npanel (faderdeck on the machine, driven by a session; a PNG per step):\n"), std::string::npos)
        << text;
    for (const std::string& name : names) {
        EXPECT_NE(text.find("    picture: " + pictures + "/"), std::string::npos);
        EXPECT_NE(text.find("\n  " + name + ": "), std::string::npos) << name;
    }
    EXPECT_NE(text.find("  session ended, exit code 0, "), std::string::npos) << text;
}

// --interactive shows the panel to a user: without a display to show it on
// (or without --panel) simhost says so and runs nothing.
TEST(SimhostPanel, InteractiveNeedsADisplayAndThePanel) {
    TempDir dir;
    const std::string marker = dir.Write("marker", "");
    const std::string pictures = marker.substr(0, marker.rfind('/')) + "/panel";
    unsetenv("DISPLAY");
    RunResult r = RunSimhost({"--profile", kR4, "--registry", kR4Registry, "--panel", pictures, "--interactive"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("simhost: --interactive needs a display to show the panel on: DISPLAY is not set\n"),
              std::string::npos)
        << r.err;
    setenv("DISPLAY", ":0", 1);
    r = RunSimhost({"--profile", kR4, "--registry", kR4Registry, "--interactive"});
    unsetenv("DISPLAY");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("simhost: --interactive needs --panel DIR\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// The biggest mapped top-level window of the display (the main window), or 0.
::Window MainWindowOf(::Display* dpy, XWindowAttributes* found) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0, biggest = 0;
    ::Window main = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, children[i], &a) == 0 || a.map_state != IsViewable) continue;
        const unsigned area = static_cast<unsigned>(a.width * a.height);
        if (area > biggest) {
            biggest = area;
            main = children[i];
            *found = a;
        }
    }
    if (children != nullptr) XFree(children);
    return main;
}

// The first mapped top-level window of the display that `accept` takes, or
// 0 once `seconds` of wall time have passed (bounded polling of the display).
::Window WaitForWindow(::Display* dpy, const std::function<bool(::Window, const XWindowAttributes&)>& accept,
                       XWindowAttributes* found, int seconds = 120) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        ::Window hit = 0;
        if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) != 0) {
            for (unsigned i = 0; i < count && hit == 0; ++i) {
                XWindowAttributes a;
                if (XGetWindowAttributes(dpy, children[i], &a) == 0 || a.map_state != IsViewable) continue;
                if (accept(children[i], a)) {
                    hit = children[i];
                    *found = a;
                }
            }
            if (children != nullptr) XFree(children);
        }
        if (hit != 0) return hit;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

void ClickAt(::Display* dpy, int x, int y, unsigned button) {
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
}

// With --interactive the main window stays on the display and takes the
// user's input (a drag of the output knob); closing it hides it to the tray
// icon at the display's top right corner, and the tray menu's Exit ends the
// run; the report lists the knob's requests under the interactive step.
TEST(SimhostPanel, TheInteractivePanelIsTheUsersUntilClosed) {
    xvfbtest::Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    TempDir dir;
    const std::string marker = dir.Write("marker", "");
    const std::string pictures = marker.substr(0, marker.rfind('/')) + "/panel";
    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);
    setenv("DISPLAY", server.Display().c_str(), 1);
    RunResult r;
    std::atomic<bool> ended{false};
    std::thread run([&] {
        r = RunSimhost({"--profile", kR4, "--registry", kR4Registry, "--panel", pictures, "--interactive", "--json"},
                       600);
        ended = true;
    });
    // The window comes when the program has bound the device, and is the
    // user's once the start step's picture is written (the run is bounded
    // by RunSimhost).
    XWindowAttributes at{};
    ::Window main = 0;
    while (!ended && ((main = MainWindowOf(dpy, &at)) == 0 || ReadFile(pictures + "/01_start.png").empty()))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (ended) {
        run.join();
        unsetenv("DISPLAY");
        XCloseDisplay(dpy);
        FAIL() << "simhost ended without the window: " << r.err << r.out;
    }
    // The knob of outputs 1 and 2 (volumeCtrlDO1, centred at 83, 423 in the
    // layout) dragged up by 40 pixels.
    const int x = at.x + 83, y = at.y + 423;
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    for (int dy = 4; dy <= 40; dy += 4) XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y - dy, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    // The user closes it, as a window manager asks it to (after the drag:
    // the program reads the display's events in order).
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = main;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    XSendEvent(dpy, main, False, NoEventMask, &e);
    XSync(dpy, False);
    // It hides to the tray; the run goes on. The tray menu's Exit (its
    // second item) ends it.
    XWindowAttributes icon{}, menu{};
    const int screenWidth = DisplayWidth(dpy, DefaultScreen(dpy));
    const ::Window tray = WaitForWindow(dpy, [&](::Window, const XWindowAttributes& a) {
        return a.y == 0 && a.x + a.width == screenWidth && a.height < 40;
    }, &icon);
    XWindowAttributes gone{};
    const auto hidden = [&] { return XGetWindowAttributes(dpy, main, &gone) != 0 && gone.map_state != IsViewable; };
    for (int i = 0; i < 2400 && !ended && !hidden(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(hidden()) << "the close button hides the window";
    EXPECT_FALSE(ended) << "the run goes on with the window in the tray";
    if (tray != 0) {
        // The menu opens with its right edge at the mouse.
        const int mouseX = icon.x + 10;
        ClickAt(dpy, mouseX, icon.y + icon.height / 2, 3);
        const auto isMenu = [&](::Window w, const XWindowAttributes& a) {
            return w != tray && w != main && a.x + a.width == mouseX;
        };
        if (WaitForWindow(dpy, isMenu, &menu) != 0) ClickAt(dpy, menu.x + menu.width / 2, menu.y + menu.height * 3 / 4, 1);
    }
    run.join();
    unsetenv("DISPLAY");
    XCloseDisplay(dpy);
    ASSERT_NE(tray, 0u) << "no tray icon on the display";

    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json::Value panel = ParseJson(r.out)["panel"];
    ASSERT_EQ(panel["steps"].size(), 2u) << panel.toStyledString();
    EXPECT_EQ(panel["steps"][1]["step"].asString(), "interactive");
    EXPECT_NE(panel["steps"][1]["seen"].asString().find("then gone"), std::string::npos)
        << panel["steps"][1]["seen"].asString();
    // Each step of the drag set outputs 1 and 2 (level -30 up towards -20).
    std::vector<std::string> outs;
    for (const Json::Value& request : panel["steps"][1]["vendor_requests"])
        if (request.asString().rfind("OUT 0/1=", 0) == 0) outs.push_back(request.asString());
    ASSERT_FALSE(outs.empty()) << panel["steps"][1].toStyledString();
    EXPECT_EQ(outs.front(), "OUT 0/1=157");
    EXPECT_EQ(panel["tone"]["failed_plays"].asUInt(), 0u) << panel["tone"].toStyledString();
}

// Without a device of its own the panel has nothing to control: the
// section says why and no program runs.
TEST(SimhostPanel, ADeviceWithoutAVendorMixerIsNotOneForThePanel) {
    TempDir dir;
    const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(Shipped()[0].instancePath));
    const std::string pictures = registry.substr(0, registry.rfind('/')) + "/panel";
    unsetenv("DISPLAY");
    RunResult r = RunSimhost({"--profile", kQ6, "--registry", registry, "--panel", pictures, "--json"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    EXPECT_EQ(report["panel"]["skipped"].asString(), "the device has no vendor mixer for the panel to control")
        << report["panel"].toStyledString();
}

}  // namespace
