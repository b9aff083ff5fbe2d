// simhost --panel: after the audio part the control panel runs on a machine
// with the R4 UDI and the DSP mixer plug-in, a session drives it step by step
// while the device plays a test tone, and the report's panel section gives
// per step what was seen, the device's vendor requests and a PNG.

#include <gtest/gtest.h>
#include <json/json.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simhost_panel.h"
#include "simhost_report.h"
#include "simhost_runner.h"
#include "simhost_tone.h"
#include "xvfb_test_support.h"

// Last: X11's macros (None, Status, ...) would clash with the machine's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11_errors.h"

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
    // An earlier run's pictures that this one does not write again go; the
    // folder's other files, its folders and the kept user folder stay.
    const std::vector<std::string> earlier = {"08_interactive.png", "09_restart.png", "100_menu.png"};
    const std::vector<std::string> others = {"notes.txt", "start.png", "1_start.png", "01_start.png.txt",
                                             "01_startx.png", "user/03_volume.png"};
    std::filesystem::create_directories(pictures + "/user");
    std::filesystem::create_directories(pictures + "/10_menu.png");
    for (const std::string& name : earlier) std::ofstream(pictures + "/" + name) << "earlier";
    for (const std::string& name : others) std::ofstream(pictures + "/" + name) << "other";
    unsetenv("DISPLAY");  // PNGs only, no windows on a display
    RunResult r = RunSimhost({"--profile", kR4, "--registry", kR4Registry, "--panel", pictures, "--json"});
    for (const std::string& name : earlier) EXPECT_FALSE(std::filesystem::exists(pictures + "/" + name)) << name;
    for (const std::string& name : others) EXPECT_EQ(ReadFile(pictures + "/" + name), "other") << name;
    EXPECT_TRUE(std::filesystem::is_directory(pictures + "/10_menu.png"));
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    const Json::Value& panel = report["panel"];
    ASSERT_TRUE(panel.isObject()) << r.out;
    EXPECT_TRUE(panel["ended"].asBool()) << panel.toStyledString();
    EXPECT_EQ(panel["exit_code"].asUInt(), 0u) << panel.toStyledString();
    EXPECT_FALSE(panel.isMember("messages")) << panel["messages"].asString();
    EXPECT_FALSE(panel.isMember("reads_kept")) << "a session's logs keep every read";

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
    // matrix view, and the meters of outputs 1 and 2 what the device plays
    // of it at the output volume it powered up with (the knob's -30 dB).
    EXPECT_EQ(panel["tone"]["failed_plays"].asUInt(), 0u) << panel["tone"].toStyledString();
    EXPECT_GE(panel["tone"]["plays"].asUInt(), 1u) << panel["tone"].toStyledString();
    const std::string meters = panel["steps"][1]["seen"].asString();
    ASSERT_EQ(meters.rfind("matrix view: meters SO1 ", 0), 0u) << meters;
    for (const char* name : {"SO1 ", "SO2 "}) {
        const int value = std::atoi(meters.c_str() + meters.find(name) + 4);
        EXPECT_GE(value, 5300) << meters;
        EXPECT_LE(value, 5400) << meters;
    }
    for (const char* name : {"DO1 ", "DO2 "}) {
        ASSERT_NE(meters.find(name), std::string::npos) << meters;
        const int value = std::atoi(meters.c_str() + meters.find(name) + 4);
        EXPECT_GE(value, 1700) << meters;
        EXPECT_LE(value, 1950) << meters;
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

// The test's connection to the display.
::Display* OpenDisplay(const std::string& name) { return XOpenDisplay(name.c_str()); }

// A window of the machine may go between the listing of the display's
// windows and the look at one of them (a menu closing): the look that fails
// says so and the window is passed over (x11_errors.h); any other X error
// fails the test.

// The biggest mapped top-level window of the display (the main window), or 0.
::Window MainWindowOf(::Display* dpy, XWindowAttributes* found) {
    const xerrors::VanishedWindows vanished(dpy);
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

// The mapped top-level windows of the display.
std::set<::Window> Mapped(::Display* dpy) {
    const xerrors::VanishedWindows vanished(dpy);
    std::set<::Window> found;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) == 0) return found;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, children[i], &a) != 0 && a.map_state == IsViewable) found.insert(children[i]);
    }
    if (children != nullptr) XFree(children);
    return found;
}

void Click(::Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
}

// Polls (bounded) until `done` holds.
bool Until(const std::function<bool()>& done, int seconds = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// The first mapped top-level window that `accept` takes, or 0.
::Window MappedWhere(::Display* dpy, const std::function<bool(::Window, const XWindowAttributes&)>& accept,
                     XWindowAttributes* found) {
    const xerrors::VanishedWindows vanished(dpy);
    for (const ::Window w : Mapped(dpy)) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy, w, &a) != 0 && accept(w, a)) {
            *found = a;
            return w;
        }
    }
    return 0;
}

// Whether the display shows what the program drew in the window at `at`:
// a window is mapped black, and its program lays it out and draws it on
// its next paint. A click before that finds no control there (a person
// does not click a menu before seeing it); a loaded machine's program may
// take seconds to paint after the window came.
bool Drawn(::Display* dpy, const XWindowAttributes& at) {
    const int left = std::max(0, at.x), top = std::max(0, at.y);
    const int right = std::min(DisplayWidth(dpy, DefaultScreen(dpy)), at.x + at.width);
    const int bottom = std::min(DisplayHeight(dpy, DefaultScreen(dpy)), at.y + at.height);
    if (left >= right || top >= bottom) return false;
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), left, top, static_cast<unsigned>(right - left),
                              static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool drawn = false;
    for (int y = 0; y < bottom - top && !drawn; ++y)
        for (int x = 0; x < right - left && !drawn; ++x) drawn = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
    XDestroyImage(image);
    return drawn;
}

// A click in a menu window once it is drawn (60 s at most); false when it
// was not.
bool ClickInMenu(::Display* dpy, const XWindowAttributes& menu, int x, int y) {
    if (!Until([&] { return Drawn(dpy, menu); }, 60)) return false;
    Click(dpy, x, y);
    return true;
}

// The tray icon: at the right end of the taskbar's strip, the display's
// bottom 40 pixels that the work area leaves out.
::Window TrayIcon(::Display* dpy, XWindowAttributes* at) {
    const int screenWidth = DisplayWidth(dpy, DefaultScreen(dpy));
    const int screenHeight = DisplayHeight(dpy, DefaultScreen(dpy));
    ::Window icon = 0;
    Until([&] {
        icon = MappedWhere(dpy, [&](::Window, const XWindowAttributes& a) {
            return a.y >= screenHeight - 40 && a.y + a.height <= screenHeight && a.x + a.width == screenWidth;
        }, at);
        return icon != 0;
    }, 30);
    return icon;
}

// The tray menu's item at `fraction` of its height (Show at 1/4, Exit at
// 3/4), chosen by a right click on the icon: the menu opens with its right
// edge at the mouse. False when the icon or its menu did not come.
bool ChooseFromTheTray(::Display* dpy, ::Window main, double fraction) {
    XWindowAttributes icon{}, menu{};
    const ::Window tray = TrayIcon(dpy, &icon);
    if (tray == 0) return false;
    const int mouseX = icon.x + 10;
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), mouseX, icon.y + icon.height / 2, CurrentTime);
    XTestFakeButtonEvent(dpy, 3, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 3, False, CurrentTime);
    XSync(dpy, False);
    ::Window found = 0;
    Until([&] {
        found = MappedWhere(dpy, [&](::Window w, const XWindowAttributes& a) {
            return w != tray && w != main && a.x + a.width == mouseX;
        }, &menu);
        return found != 0;
    }, 30);
    if (found == 0) return false;
    return ClickInMenu(dpy, menu, menu.x + menu.width / 2, menu.y + static_cast<int>(menu.height * fraction));
}

// Whether any process still has `variable` in its environment (the
// machine's processes and programs inherit simhost's) and, when `argument`
// is given, that word among its arguments; those found are ended, so a
// failing run leaves nothing behind.
bool ProcessesWith(const std::string& variable, const std::string& argument = std::string()) {
    bool found = false;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        const std::string environment = ReadFile("/proc/" + std::string(e->d_name) + "/environ");
        if (environment.find(variable + '\0') == std::string::npos) continue;
        if (!argument.empty() &&
            ('\0' + ReadFile("/proc/" + std::string(e->d_name) + "/cmdline")).find('\0' + argument + '\0') ==
                std::string::npos)
            continue;
        found = true;
        kill(pid, SIGKILL);
    }
    closedir(proc);
    return found;
}

// The faderdeck processes of the machine whose TMPDIR is `tmp`.
std::vector<pid_t> ProgramsOf(const std::string& tmp) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string at = "/proc/" + std::string(e->d_name);
        if (ReadFile(at + "/environ").find("TMPDIR=" + tmp + '\0') == std::string::npos) continue;
        char exe[4096];
        const ssize_t n = readlink((at + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, static_cast<std::size_t>(n)).ends_with("/faderdeck")) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// A program slow to paint, as on a loaded machine: while it lives, each
// window mapped on the display stops the program's processes for 1.5 s of
// wall time right there, before the program's first paint of it.
class SlowToPaint {
public:
    SlowToPaint(const std::string& display, std::vector<pid_t> programs) : programs_(std::move(programs)) {
        dpy_ = XOpenDisplay(display.c_str());
        if (dpy_ == nullptr) return;
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
        XSync(dpy_, False);
        thread_ = std::thread([this] {
            while (!stop_) {
                while (XPending(dpy_) > 0) {
                    XEvent e;
                    XNextEvent(dpy_, &e);
                    if (e.type != MapNotify) continue;
                    for (const pid_t p : programs_) kill(p, SIGSTOP);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    for (const pid_t p : programs_) kill(p, SIGCONT);
                }
                pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
                poll(&fd, 1, 20);
            }
        });
    }
    ~SlowToPaint() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const pid_t p : programs_) kill(p, SIGCONT);
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }

private:
    std::vector<pid_t> programs_;
    ::Display* dpy_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// simhost --panel DIR --interactive on an Xvfb of the test's own, with a
// TMPDIR of its own; the user's actions are the test's (XTest). Whatever
// happens, it ends: simhost is bounded in wall time, gets SIGTERM when the
// test program dies, and a run that does not end on a signal is ended with
// every process of its machine.
class InteractiveRun {
public:
    InteractiveRun(::Display* dpy, const std::string& display, const std::string& pictures, const std::string& tmp)
        : dpy_(dpy), tmp_(tmp) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        thread_ = std::thread([this, pictures] {
            result_ = RunSimhost({"--profile", kR4, "--registry", kR4Registry, "--panel", pictures, "--interactive",
                                  "--json", "--timeout", std::to_string(kSimhostSeconds)},
                                 kSimhostSeconds + 60, &pid_, [this](const std::string& text) {
                                     std::lock_guard<std::mutex> hold(errorLock_);
                                     errors_ += text;
                                 });
            ended_ = true;
        });
        // The window is the user's once the start step's picture is written.
        Until([&] { return ended_ || (Main() != 0 && !ReadFile(pictures + "/01_start.png").empty()); });
        unsetenv("TMPDIR");
        // At the screen's corner, so that all of it is on the display.
        if (const ::Window main = Main(); main != 0 && !ended_) {
            XMoveWindow(dpy_, main, 0, 0);
            XSync(dpy_, False);
            Until([&] { return ended_ || (Main() != 0 && at_.x == 0 && at_.y == 0); }, 30);
        }
    }
    ~InteractiveRun() { Stop(SIGKILL); }
    bool Ended() const { return ended_; }
    // The biggest mapped window (the main window) and where it is.
    ::Window Main() { return MainWindowOf(dpy_, &at_); }
    const XWindowAttributes& At() const { return at_; }
    // What simhost has written to its standard error so far.
    std::string Errors() {
        std::lock_guard<std::mutex> hold(errorLock_);
        return errors_;
    }
    // Signals simhost and waits (bounded) for its end; one that does not end
    // is a failure, and it and its machine's programs are ended.
    const RunResult& Stop(int signal) {
        if (thread_.joinable()) {
            if (signal == SIGKILL) {
                ProcessesWith("TMPDIR=" + tmp_);
            } else {
                if (!ended_ && pid_ != 0) kill(pid_, signal);
                if (!Until([&] { return ended_.load(); }, 120)) {
                    ADD_FAILURE() << "simhost did not end within 120 s of signal " << signal;
                    ProcessesWith("TMPDIR=" + tmp_);
                }
            }
            thread_.join();
        }
        return result_;
    }
    const RunResult& Result() const { return result_; }

private:
    // The longest a run may take, in wall seconds.
    static constexpr int kSimhostSeconds = 540;
    ::Display* dpy_;
    std::string tmp_;
    std::thread thread_;
    std::atomic<pid_t> pid_{0};
    std::atomic<bool> ended_{false};
    RunResult result_;
    XWindowAttributes at_{};
    std::mutex errorLock_;
    std::string errors_;
};

// The knob of outputs 1 and 2 (volumeCtrlDO1, centred at 83, 423 of the
// small layout) dragged up by 40 pixels.
void DragKnob(::Display* dpy, const XWindowAttributes& at) {
    const int x = at.x + 83, y = at.y + 423;
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    for (int dy = 4; dy <= 40; dy += 4) XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y - dy, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
}

// With --interactive the main window is the user's: it takes the user's
// input (a drag of the output knob), and closed it hides to the tray while
// the run goes on (the session takes its picture then). SIGTERM to simhost
// then ends every program of the machine, the report comes with the
// user's requests and the signal in it, simhost exits 128 + 15, and the
// machine's temporary drive is gone.
TEST(SimhostPanel, AClosedWindowKeepsTheRunGoingUntilSigtermEndsTheMachine) {
    xvfbtest::Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    TempDir dir;
    const std::string marker = dir.Write("marker", "");
    const std::string root = marker.substr(0, marker.rfind('/'));
    const std::string pictures = root + "/panel", tmp = root + "/tmp";
    std::filesystem::create_directories(tmp);
    ::Display* dpy = OpenDisplay(server.Display());
    ASSERT_NE(dpy, nullptr);
    {
        InteractiveRun run(dpy, server.Display(), pictures, tmp);
        const ::Window main = run.Main();
        ASSERT_FALSE(run.Ended()) << run.Result().err << run.Result().out;
        ASSERT_NE(main, 0u);
        DragKnob(dpy, run.At());
        // The user closes it with its close button (closebtn, centred at
        // 1022, 18; after the drag: the program reads the display's events
        // in order).
        Click(dpy, run.At().x + 1022, run.At().y + 18);
        // Hidden, and the session still going: it took the picture of the
        // window as the user left it.
        ASSERT_TRUE(Until([&] {
            return run.Ended() || (Mapped(dpy).count(main) == 0 && !ReadFile(pictures + "/02_interactive.png").empty());
        }));
        ASSERT_FALSE(run.Ended()) << "the run ended with the window closed: " << run.Result().out;
        // The tray menu's Show brings it back.
        ASSERT_TRUE(ChooseFromTheTray(dpy, main, 0.25)) << "no tray icon or no tray menu on the display";
        EXPECT_TRUE(Until([&] { return run.Ended() || Mapped(dpy).count(main) != 0; }, 30))
            << "the tray's Show did not bring the window back";
        const RunResult& r = run.Stop(SIGTERM);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.err;
        EXPECT_NE(r.err.find("simhost: interrupted by SIGTERM\n"), std::string::npos) << r.err;
        const Json::Value report = ParseJson(r.out);
        EXPECT_EQ(report["interrupted"].asString(), "SIGTERM");
        EXPECT_EQ(report["result"].asString(), "ok") << r.err;
        const Json::Value& panel = report["panel"];
        EXPECT_EQ(panel["interrupted"].asString(), "SIGTERM") << panel.toStyledString();
        EXPECT_FALSE(panel["ended"].asBool());
        ASSERT_EQ(panel["steps"].size(), 2u) << panel.toStyledString();
        EXPECT_EQ(panel["steps"][1]["step"].asString(), "interactive");
        // A panel left open all day: each of the device's logs keeps every
        // change and only the latest reads.
        for (const char* log : {"vendor_requests", "device", "urbs"})
            EXPECT_EQ(panel["reads_kept"][log].asUInt(), 4096u) << log << "\n" << panel["reads_kept"];
        // Each step of the drag set outputs 1 and 2 (level -30 up towards -20).
        std::vector<std::string> outs;
        for (const Json::Value& request : panel["steps"][1]["vendor_requests"])
            if (request.asString().rfind("OUT 0/1=", 0) == 0) outs.push_back(request.asString());
        ASSERT_FALSE(outs.empty()) << panel["steps"][1].toStyledString();
        EXPECT_EQ(outs.front(), "OUT 0/1=157");
        EXPECT_EQ(panel["tone"]["failed_plays"].asUInt(), 0u) << panel["tone"].toStyledString();
    }
    XCloseDisplay(dpy);
    unsetenv("DISPLAY");
    // Nothing of the machine is left: no process, no drive.
    EXPECT_FALSE(ProcessesWith("TMPDIR=" + tmp)) << "a process of the machine outlived simhost";
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        ADD_FAILURE() << "left behind: " << entry.path();
}

// The user's folder of the machine is kept in DIR/user: the next
// interactive run on DIR starts with the output volume the user left in
// the one before (the hardware settings the panel saves every second), as
// a real machine would, and each run's changes replace what the one before
// kept. The first run ends with the tray menu's Exit (the window hidden to
// the tray once before), the second with Ctrl-C.
TEST(SimhostPanel, TheNextInteractiveRunOnTheFolderKeepsTheUsersSettings) {
    xvfbtest::Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    TempDir dir;
    const std::string marker = dir.Write("marker", "");
    const std::string root = marker.substr(0, marker.rfind('/'));
    const std::string pictures = root + "/panel", tmp = root + "/tmp";
    std::filesystem::create_directories(tmp);
    ::Display* dpy = OpenDisplay(server.Display());
    ASSERT_NE(dpy, nullptr);
    // The knob of outputs 1 and 2 as the hardware settings hold it (offset 3200).
    auto savedKnob = [](const std::string& file) {
        const std::string bytes = ReadFile(file);
        if (bytes.size() != 3428) return 0;
        std::int32_t v = 0;
        std::memcpy(&v, bytes.data() + 3200, 4);
        return static_cast<int>(v);
    };
    // The knob dragged up and, once the program has saved it, `level`.
    auto dragAndSave = [&](InteractiveRun& run, int level) {
        DragKnob(dpy, run.At());
        return Until([&] {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp))
                if (entry.path().filename() == "hwsetting.hwj4" && savedKnob(entry.path().string()) == level)
                    return true;
            return run.Ended();
        }, 60);
    };
    const std::string kept = pictures + "/user/AppData/Local/Vastel/hwsetting.hwj4";
    const std::string interactive = pictures + "/02_interactive.png";
    {
        InteractiveRun run(dpy, server.Display(), pictures, tmp);
        ASSERT_FALSE(run.Ended()) << run.Result().err << run.Result().out;
        ASSERT_TRUE(dragAndSave(run, -20)) << "the program did not save the knob";  // -30 dB up to -20
        // This run ends as a person ends it: closed to the tray, then the
        // tray menu's Exit.
        const ::Window main = run.Main();
        Click(dpy, run.At().x + 1022, run.At().y + 18);
        ASSERT_TRUE(Until([&] { return run.Ended() || Mapped(dpy).count(main) == 0; }, 60));
        // The picture taken as it hid goes: the one as the program began to
        // exit takes its place.
        ASSERT_TRUE(Until([&] { return run.Ended() || !ReadFile(interactive).empty(); }, 60));
        std::filesystem::remove(interactive);
        ASSERT_TRUE(ChooseFromTheTray(dpy, main, 0.75)) << "no tray icon or no tray menu on the display";
        EXPECT_TRUE(Until([&] { return run.Ended(); }, 120)) << "the tray's Exit did not end the run";
        const RunResult& r = run.Stop(SIGTERM);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const Json::Value panel = ParseJson(r.out)["panel"];
        EXPECT_EQ(panel["user_folder"].asString(), pictures + "/user");
        EXPECT_NE(panel["steps"][1]["seen"].asString().find(", hidden to the tray 1 time, then exited"),
                  std::string::npos)
            << panel["steps"][1].toStyledString();
        EXPECT_EQ(panel["steps"][1]["png"].asString(), interactive);
        EXPECT_EQ(ReadFile(interactive).rfind("\x89PNG", 0), 0u) << "no picture as the program began to exit";
        EXPECT_EQ(savedKnob(kept), -20) << kept;
    }
    // The next run on the same folder sets the device to it (255 - (-20 + 127));
    // the user turns the knob up once more and the run is ended with Ctrl-C
    // (SIGINT to simhost alone, as a terminal sends it: the machine is a
    // process group of its own): the panel is asked to end with SIGTERM and
    // exits as the tray's Exit does, with its picture, and the folder kept
    // is this run's, for the run after it. The report tells the signal the
    // run got and how the program ended.
    std::filesystem::remove(pictures + "/01_start.png");
    {
        InteractiveRun run(dpy, server.Display(), pictures, tmp);
        ASSERT_FALSE(run.Ended()) << run.Result().err << run.Result().out;
        EXPECT_FALSE(std::filesystem::exists(interactive)) << "the earlier run's picture stayed";
        ASSERT_TRUE(dragAndSave(run, -10)) << "the program did not save the knob";
        const RunResult& r = run.Stop(SIGINT);
        EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
        const Json::Value report = ParseJson(r.out);
        EXPECT_EQ(report["interrupted"].asString(), "SIGINT");
        const Json::Value& panel = report["panel"];
        EXPECT_EQ(panel["interrupted"].asString(), "SIGINT") << panel.toStyledString();
        EXPECT_EQ(panel["ended_by"].asString(), "SIGTERM from simhost, then it exited on its own")
            << panel.toStyledString();
        EXPECT_EQ(panel["exit_code"].asUInt(), 0u) << panel.toStyledString();
        EXPECT_FALSE(panel.isMember("signal")) << panel.toStyledString();
        EXPECT_NE(sim::ReportText(report).find(
                      "  session ended by simhost (the run interrupted by SIGINT); faderdeck: SIGTERM from simhost, "
                      "then it exited on its own, exit code 0, "),
                  std::string::npos)
            << sim::ReportText(report);
        ASSERT_EQ(panel["steps"].size(), 2u) << panel.toStyledString();
        EXPECT_NE(panel["steps"][1]["seen"].asString().find(", then exited as SIGTERM asked"), std::string::npos)
            << panel["steps"][1].toStyledString();
        EXPECT_EQ(panel["steps"][1]["png"].asString(), interactive);
        EXPECT_EQ(ReadFile(interactive).rfind("\x89PNG", 0), 0u) << "no picture as the program began to exit";
        bool set = false;
        for (const Json::Value& request : panel["steps"][0]["vendor_requests"])
            set = set || request.asString() == "OUT 0/1=148";
        EXPECT_TRUE(set) << panel["steps"][0].toStyledString();
        EXPECT_EQ(savedKnob(kept), -10) << kept;
    }
    XCloseDisplay(dpy);
    unsetenv("DISPLAY");
    EXPECT_FALSE(ProcessesWith("TMPDIR=" + tmp));
}

// The folder the machine uses as drive C: (below its TMPDIR; empty before
// it is made).
std::string DriveIn(const std::string& tmp) {
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        if (entry.path().filename().string().rfind("simhost_drive_", 0) == 0) return entry.path().string();
    return {};
}

// A mapped top-level window that was not in `before`, once one comes (60 s
// at most), with where it is; 0 when none came.
::Window NewlyMapped(::Display* dpy, const std::set<::Window>& before, XWindowAttributes* at) {
    ::Window found = 0;
    Until([&] {
        found = MappedWhere(dpy, [&](::Window w, const XWindowAttributes&) { return before.count(w) == 0; }, at);
        return found != 0;
    }, 60);
    return found;
}

// The View menu's Size, then Medium, chosen with the mouse: the program
// saves the new size and starts itself again ("-force"), and this one ends
// through its exit (with the device close's two seconds). The new process
// takes over the run: its window comes (the old one ended, so the single
// instance is free), its session gives the restart step and the user's turn
// goes on with it; the run ends when the new process does, every process of
// it having ended, and its exit is the run's: the tray's Exit, or an end as
// a crash would end it.
struct Ending {
    const char* how;
    bool killed;            // ended as a crash would end it, else with the tray's Exit
    std::uint32_t exitCode;  // the run's
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.how; }

class SimhostPanelRestart : public testing::TestWithParam<Ending> {};

TEST_P(SimhostPanelRestart, TheSizeMenuStartsTheProgramAgainAndTheRunGoesOnWithTheNewProcess) {
    const Ending& row = GetParam();
    xvfbtest::Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    ::Display* dpy = OpenDisplay(server.Display());
    ASSERT_NE(dpy, nullptr);
    {
        TempDir dir;
        const std::string marker = dir.Write("marker", "");
        const std::string root = marker.substr(0, marker.rfind('/'));
        const std::string pictures = root + "/panel", tmp = root + "/tmp";
        std::filesystem::create_directories(tmp);
        {
            InteractiveRun run(dpy, server.Display(), pictures, tmp);
            const ::Window main = run.Main();
            const XWindowAttributes small = run.At();
            ASSERT_FALSE(run.Ended()) << run.Result().err << run.Result().out;
            ASSERT_NE(main, 0u);
            // ViewMenu (72 wide, second of the menu bar below the 36-pixel
            // caption), then the second row of each popup: Size, then Medium.
            // Each menu is drawn a while after it came: it is clicked once drawn.
            std::optional<SlowToPaint> slow(std::in_place, server.Display(), ProgramsOf(tmp));
            std::set<::Window> before = Mapped(dpy);
            Click(dpy, run.At().x + 72 + 36, run.At().y + 36 + 14);
            XWindowAttributes menu{};
            ASSERT_NE(NewlyMapped(dpy, before, &menu), 0u) << "the View menu did not open";
            before = Mapped(dpy);
            ASSERT_TRUE(ClickInMenu(dpy, menu, menu.x + menu.width / 2, menu.y + menu.height * 3 / 4))
                << "the View menu was not drawn";
            XWindowAttributes sizes{};
            ASSERT_NE(NewlyMapped(dpy, before, &sizes), 0u) << "the Size menu did not open";
            ASSERT_TRUE(ClickInMenu(dpy, sizes, sizes.x + sizes.width / 2, sizes.y + sizes.height * 3 / 4))
                << "the Size menu was not drawn";
            slow.reset();
            // The new process's window, shown after its restart step (its id
            // is no mark of it: a connection to the display made after the
            // old one's closed may get the old one's numbers). A loaded
            // machine's clock goes far slower than the wall's: the old
            // process's exit, the new one's start and its restart step take
            // minutes of wall time there.
            ::Window next = 0;
            ASSERT_TRUE(Until([&] {
                next = run.Main();
                return run.Ended() || (next != 0 && !ReadFile(pictures + "/03_restart.png").empty());
            }, 180)) << "no window of the restarted program; the session so far:\n"
                      << ReadFile(DriveIn(tmp) + "/panel_session.out");
            ASSERT_FALSE(run.Ended()) << "the run ended with the restart: " << run.Result().out;
            XWindowAttributes shown{};
            EXPECT_EQ(MappedWhere(dpy, [&](::Window, const XWindowAttributes& a) {
                return a.width == small.width && a.height == small.height;
            }, &shown), 0u) << "a window of the old one's size is still shown";
            if (row.killed) {
                // Once its user's turn has begun (after its restart step's picture).
                const std::string out = DriveIn(tmp) + "/panel_session.out";
                ASSERT_TRUE(Until([&] {
                    const std::string lines = ReadFile(out);
                    return run.Ended() || lines.find("begin interactive") != lines.rfind("begin interactive");
                }, 60)) << "the restarted program's turn did not begin: " << ReadFile(out);
                ASSERT_TRUE(ProcessesWith("TMPDIR=" + tmp, "-force")) << "no restarted program to end";
            } else {
                ASSERT_TRUE(ChooseFromTheTray(dpy, next, 0.75)) << "no tray icon or no tray menu on the display";
            }
            EXPECT_TRUE(Until([&] { return run.Ended(); }, 120)) << "the run did not end with its last program";
            const RunResult& r = run.Stop(SIGTERM);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            const Json::Value panel = ParseJson(r.out)["panel"];
            EXPECT_TRUE(panel["ended"].asBool()) << panel.toStyledString();
            EXPECT_EQ(panel["processes"].asUInt(), 2u) << panel.toStyledString();
            EXPECT_EQ(panel["exit_code"].asUInt(), row.exitCode) << panel.toStyledString();
            EXPECT_EQ(panel["signal"].asInt(), row.killed ? SIGKILL : 0) << panel.toStyledString();
            ASSERT_EQ(panel["steps"].size(), 4u) << panel.toStyledString();
            EXPECT_NE(panel["steps"][1]["seen"].asString().find("then restarted at UI size 1"), std::string::npos)
                << panel["steps"][1].toStyledString();
            EXPECT_EQ(panel["steps"][2]["step"].asString(), "restart");
            EXPECT_NE(panel["steps"][2]["seen"].asString().find("UI size 1"), std::string::npos)
                << panel["steps"][2].toStyledString();
            EXPECT_EQ(panel["steps"][3]["step"].asString(), "interactive");
            // The tray's Exit of the window shown: its picture as the program began to exit.
            if (!row.killed) {
                EXPECT_EQ(panel["steps"][3]["png"].asString(), pictures + "/04_interactive.png")
                    << panel["steps"][3].toStyledString();
                EXPECT_NE(panel["steps"][3]["seen"].asString().find(", then exited"), std::string::npos)
                    << panel["steps"][3].toStyledString();
            }
        }
        EXPECT_FALSE(ProcessesWith("TMPDIR=" + tmp)) << "a process of the machine outlived simhost";
    }
    XCloseDisplay(dpy);
    unsetenv("DISPLAY");
}

INSTANTIATE_TEST_SUITE_P(Ending, SimhostPanelRestart,
                         testing::Values(Ending{"TraysExit", false, 0}, Ending{"Killed", true, 128 + SIGKILL}),
                         [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.how); });

// A file put whole in the place of `path` (a reader sees the old or the new).
void Replace(const std::string& path, const std::string& bytes) {
    std::ofstream(path + ".new", std::ios::binary) << bytes;
    std::filesystem::rename(path + ".new", path);
}

// A WAV file of `frames` stereo 24-bit frames at 48 kHz: a 1 kHz square wave
// at half the full scale.
std::string ShortTone(std::uint32_t frames) {
    auto le = [](std::uint32_t v, int bytes) {
        std::string b;
        for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
        return b;
    };
    const std::uint32_t data = frames * 6;
    std::string wav = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(48000, 4) +
                      le(48000 * 6, 4) + le(6, 2) + le(24, 2) + "data" + le(data, 4);
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::uint32_t sample = (f / 24) % 2 == 0 ? 0x400000u : 0xC00000u;
        wav += le(sample, 3) + le(sample, 3);
    }
    return wav;
}

// The rates the host set on the R4's clock (entity 16), in order.
std::vector<std::uint32_t> RatesSet(const Json::Value& report) {
    std::vector<std::uint32_t> rates;
    for (const Json::Value& request : report["usb_log"]["requests"]) {
        if (request["setup"].asString() != "21 01 00 01 00 10 04 00") continue;
        unsigned b[4] = {};
        if (std::sscanf(request["data"].asCString(), "%x %x %x %x", &b[0], &b[1], &b[2], &b[3]) == 4)
            rates.push_back(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
    }
    return rates;
}

// The tone player's count of the plays' endings, play by play: exit code 0
// a good play, 4 a play ended by a change of the device (not a failure, and
// it leaves the failures in a row as they were), anything else a failure.
// It gives up with the third failure in a row, never before.
TEST(SimhostPanel, TheTonePlayerGivesUpAtTheThirdFailedPlayInARowAndNotForChanges) {
    struct Row {
        const char* what;
        std::vector<std::uint32_t> exits;
        unsigned failed, changed;
        int gaveUpAt;  // index of the play with which it gave up, -1 never
    };
    const std::vector<Row> rows = {
        {"three failures", {1, 3, 1}, 3, 0, 2},
        {"two failures, a good play, two failures", {1, 1, 0, 3, 3}, 4, 0, -1},
        {"changes of the device only, many", {4, 4, 4, 4, 4, 4, 4, 4}, 0, 8, -1},
        {"changes between failures", {1, 4, 4, 1, 4, 0, 1, 4, 1, 4, 1}, 5, 5, 10},
        {"a good play, then changes and two failures", {0, 4, 1, 4, 4, 1, 4}, 2, 4, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sim::ToneTally tally;
        int gaveUpAt = -1;
        for (std::size_t i = 0; i < row.exits.size(); ++i) {
            tally.Started();
            EXPECT_EQ(tally.Ended(row.exits[i]), row.exits[i] != 0 && row.exits[i] != 4) << "play " << i;
            if (gaveUpAt < 0 && tally.GaveUp()) {
                gaveUpAt = static_cast<int>(i);
                EXPECT_EQ(tally.failedInARow(), 3u);
            }
        }
        EXPECT_EQ(gaveUpAt, row.gaveUpAt);
        EXPECT_EQ(tally.plays(), row.exits.size());
        EXPECT_EQ(tally.failed(), row.failed);
        EXPECT_EQ(tally.endedByAChange(), row.changed);
    }
}

// The test tone plays at the device's rate: the panel sets the rate of its
// saved settings (96 kHz) when it starts, while the tone plays at 48 kHz;
// that play is ended by the change (not a failed play) and the plays after
// it run at 96 kHz, with the device left there. Three failed plays in a row
// (the tone's file no longer a sound file) stop the player, and the report
// says why.
TEST(SimhostPanel, TheTonePlaysAtTheRateThePanelSetAndStopsOnlyAfterThreeFailedPlaysInARow) {
    xvfbtest::Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    TempDir dir;
    const std::string marker = dir.Write("marker", "");
    const std::string root = marker.substr(0, marker.rfind('/'));
    const std::string pictures = root + "/panel", tmp = root + "/tmp";
    std::filesystem::create_directories(tmp);
    // The panel's hardware settings with the rate alone (at offset 3372).
    const std::string settings = pictures + "/user/AppData/Local/Vastel";
    std::filesystem::create_directories(settings);
    std::string block(3428, '\0');
    const std::uint32_t rate = 96000;
    std::memcpy(&block[3372], &rate, 4);
    Replace(settings + "/hwsetting.hwj4", block);
    ::Display* dpy = OpenDisplay(server.Display());
    ASSERT_NE(dpy, nullptr);
    {
        InteractiveRun run(dpy, server.Display(), pictures, tmp);
        ASSERT_FALSE(run.Ended()) << run.Result().err << run.Result().out;
        const std::string drive = DriveIn(tmp);
        ASSERT_FALSE(drive.empty());
        // From here the tone is a short one, and the play going on ends as
        // a crash would.
        Replace(drive + "/panel_tone.wav", ShortTone(4800));
        ASSERT_TRUE(Until([&] { return run.Ended() || ProcessesWith("TMPDIR=" + tmp, "play"); }, 60))
            << "no play of the tone to end";
        ASSERT_TRUE(Until([&] {
            const std::string play = ReadFile(drive + "/panel_tone_play.out");
            return run.Ended() || play.find("converted to the endpoint's 96000 Hz") != std::string::npos;
        })) << "no play at the device's rate: " << ReadFile(drive + "/panel_tone_play.out");
        Replace(drive + "/panel_tone.wav", "not a sound file");
        EXPECT_TRUE(Until([&] {
            return run.Ended() || run.Errors().find("simhost: the test tone stopped: ") != std::string::npos;
        })) << "the player did not give up: " << run.Errors();
        const RunResult& r = run.Stop(SIGTERM);
        const Json::Value report = ParseJson(r.out);
        const Json::Value& tone = report["panel"]["tone"];
        // The play the rate change ended and the three in a row: no more
        // failures (the player gave up with the third) and none of the change.
        EXPECT_GE(tone["plays_ended_by_a_change"].asUInt(), 1u) << tone.toStyledString();
        EXPECT_EQ(tone["failed_plays"].asUInt(), 3u) << tone.toStyledString();
        EXPECT_GE(tone["plays"].asUInt(), tone["failed_plays"].asUInt() + tone["plays_ended_by_a_change"].asUInt())
            << tone.toStyledString();
        EXPECT_EQ(tone["stopped"].asString().rfind("3 plays in a row failed, the last with exit code 3: ", 0), 0u)
            << tone.toStyledString();
        EXPECT_NE(tone["stopped"].asString().find("panel_tone.wav: "), std::string::npos) << tone.toStyledString();
        EXPECT_NE(sim::ReportText(report).find("\n    stopped: 3 plays in a row failed"), std::string::npos);
        // The panel's rate stayed: nothing set the device back.
        const std::vector<std::uint32_t> rates = RatesSet(report);
        const auto first = std::find(rates.begin(), rates.end(), rate);
        ASSERT_NE(first, rates.end()) << "the panel did not set the rate";
        for (auto it = first; it != rates.end(); ++it) EXPECT_EQ(*it, rate) << "the device was set to " << *it;
    }
    XCloseDisplay(dpy);
    unsetenv("DISPLAY");
    EXPECT_FALSE(ProcessesWith("TMPDIR=" + tmp)) << "a process of the machine outlived simhost";
}

// The last failed play's output in the report and on simhost's standard
// error: whole when it fits, else its last whole lines (of one long line,
// its last whole words) after a note of what was cut.
TEST(SimhostPanel, AToneErrorIsKeptWholeOrCutAtALineOrAWordWithANote) {
    struct Row {
        std::string text;
        std::size_t limit;
        std::string kept;
    };
    const std::string usage(700, 'u');
    const Row rows[] = {
        {"audio_engine: unknown option --x\n" + usage, 4096, "audio_engine: unknown option --x\n" + usage},
        {"first line\nsecond line\nthird", 12, "[23 earlier bytes cut] third"},
        {"first line\nsecond line\nthird", 18, "[11 earlier bytes cut] second line\nthird"},
        {"alpha beta gamma delta", 10, "[17 earlier bytes cut] delta"},
        {"alphabetagammadelta", 10, "[19 earlier bytes cut] "},
    };
    for (const Row& row : rows) EXPECT_EQ(sim::LastLines(row.text, row.limit), row.kept) << row.text;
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
