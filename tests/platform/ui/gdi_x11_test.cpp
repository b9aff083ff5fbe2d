// The X11 backend under Xvfb: a shown window's surface reaches a real X
// window, and a synthetic click on it (XTest) comes back as the window's
// WM_LBUTTONDOWN at client coordinates. Skipped when Xvfb is not installed.
#include "gdi_test_support.h"
#include "xvfb_test_support.h"

#include <sys/wait.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11_errors.h"

#include <gtest/gtest-spi.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace gditest;

namespace {

using xvfbtest::Xvfb;

constexpr UINT kMouseMove = 0x0200;
constexpr UINT kLButtonDown = 0x0201;
constexpr UINT kLButtonUp = 0x0202;
constexpr UINT kMouseWheel = 0x020A;

// Requests of the core protocol, by number (its header clashes with BOOL).
constexpr int kGetWindowAttributes = 3, kMapWindow = 8, kGetImage = 73;

struct Received {
    std::vector<WindowSurfaceInput> inputs;
};

void Sink(const WindowSurfaceInput* in, void* context) { static_cast<Received*>(context)->inputs.push_back(*in); }

TEST(GdiX11, AShownWindowShowsItsSurfaceAndAClickComesBackAsItsMessage) {
    Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    ASSERT_TRUE(WindowSurfaceUseDisplay(server.Display().c_str()));
    ASSERT_TRUE(WindowSurfaceHasDisplay());

    const HWND window = gditest::Window(7);
    const RECT screen{100, 50, 300, 150};  // the client area on the screen, 200 x 100
    WindowSurfaceResize(window, 200, 100);
    {
        Paint p(window, 200, 100);
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
        RECT left{0, 0, 100, 100}, right{100, 0, 200, 100};
        FillRect(p.dc, &left, red);
        FillRect(p.dc, &right, blue);
        DeleteObject(red);
        DeleteObject(blue);
    }
    WindowSurfaceShow(window, TRUE, screen, u"gdi x11");
    const unsigned long xwindow = uisim::X11WindowOf(window);
    ASSERT_NE(xwindow, 0u);

    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);
    XSync(dpy, False);
    Received received;
    WindowSurfacePollInput(Sink, &received);  // exposes are copied again, nothing else arrives
    EXPECT_TRUE(received.inputs.empty());

    // What a person would see, read back from the server.
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), screen.left, screen.top, 200, 100, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, 10, 10) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(XGetPixel(image, 190, 90) & 0xFFFFFF, 0x0000FFu);
    XDestroyImage(image);

    // Repaint part of it: only the dirty part changes on the screen.
    HDC dc = WindowSurfaceBeginPaint(window, 200, 100, RECT{0, 0, 50, 50});
    HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
    RECT all{0, 0, 200, 100};
    FillRect(dc, &all, green);
    DeleteObject(green);
    WindowSurfaceEndPaint(window, dc);
    // The backend only flushes its copy; a poll makes the server take it
    // before this connection reads.
    WindowSurfacePollInput(Sink, &received);
    EXPECT_TRUE(received.inputs.empty());
    image = XGetImage(dpy, DefaultRootWindow(dpy), screen.left, screen.top, 200, 100, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, 10, 10) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(XGetPixel(image, 60, 10) & 0xFFFFFF, 0xFF0000u);
    XDestroyImage(image);

    // A click through XTest, at client (30, 40).
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(dpy, &ev, &err, &major, &minor));
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), screen.left + 30, screen.top + 40, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XTestFakeButtonEvent(dpy, 5, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 5, False, CurrentTime);
    XSync(dpy, False);
    WindowSurfacePollInput(Sink, &received);
    std::vector<UINT> messages;
    for (const WindowSurfaceInput& in : received.inputs) {
        EXPECT_EQ(in.window, window);
        messages.push_back(in.message);
    }
    ASSERT_EQ(messages, (std::vector<UINT>{kMouseMove, kLButtonDown, kLButtonUp, kMouseWheel}));
    const WindowSurfaceInput& down = received.inputs[1];
    EXPECT_EQ(down.x, 30);
    EXPECT_EQ(down.y, 40);
    EXPECT_EQ(down.wParam, 0x0001u);  // MK_LBUTTON
    EXPECT_EQ(received.inputs[2].wParam, 0u);
    const WindowSurfaceInput& wheel = received.inputs[3];
    EXPECT_EQ(wheel.x, screen.left + 30);  // the wheel's point is on the screen
    EXPECT_EQ(static_cast<short>(wheel.wParam >> 16), -120);

    XCloseDisplay(dpy);
    WindowSurfaceShow(window, FALSE, screen, nullptr);
    WindowSurfaceDestroy(window);
    WindowSurfaceCloseDisplay();
    EXPECT_FALSE(WindowSurfaceHasDisplay());
}

// Alt held down in the window and let go while the keyboard was elsewhere
// comes up in the window before its next key: held down for good, it would
// make every later key a system key.
TEST(GdiX11, AnAltLetGoElsewhereComesUpBeforeTheWindowsNextKey) {
    Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    ASSERT_TRUE(WindowSurfaceUseDisplay(server.Display().c_str()));
    const HWND window = gditest::Window(8);
    const RECT screen{100, 50, 300, 150};
    WindowSurfaceResize(window, 200, 100);
    WindowSurfaceShow(window, TRUE, screen, u"keys");
    const unsigned long xwindow = uisim::X11WindowOf(window);
    ASSERT_NE(xwindow, 0u);
    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);
    XSetInputFocus(dpy, xwindow, RevertToParent, CurrentTime);
    const KeyCode alt = XKeysymToKeycode(dpy, XK_Alt_L), a = XKeysymToKeycode(dpy, XK_a);
    XTestFakeKeyEvent(dpy, alt, True, CurrentTime);
    XSync(dpy, False);
    XSetInputFocus(dpy, None, RevertToNone, CurrentTime);
    XTestFakeKeyEvent(dpy, alt, False, CurrentTime);
    XSync(dpy, False);
    XSetInputFocus(dpy, xwindow, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(dpy, a, True, CurrentTime);
    XTestFakeKeyEvent(dpy, a, False, CurrentTime);
    XSync(dpy, False);
    Received received;
    WindowSurfacePollInput(Sink, &received);
    std::vector<std::pair<UINT, WPARAM>> keys;
    for (const WindowSurfaceInput& in : received.inputs) keys.emplace_back(in.message, in.wParam);
    constexpr UINT kKeyDown = 0x0100, kKeyUp = 0x0101, kChar = 0x0102;
    EXPECT_EQ(keys, (std::vector<std::pair<UINT, WPARAM>>{
                        {kKeyDown, 0x12}, {kKeyUp, 0x12}, {kKeyDown, 'A'}, {kChar, 'a'}, {kKeyUp, 'A'}}));
    XCloseDisplay(dpy);
    WindowSurfaceDestroy(window);
    WindowSurfaceCloseDisplay();
}

// A connection to the display, closed however the test ends.
using Connection = std::unique_ptr<::Display, int (*)(::Display*)>;
Connection Connect(const Xvfb& server) { return Connection(XOpenDisplay(server.Display().c_str()), XCloseDisplay); }

// An Xvfb of the test's own and a connection to it (closed before the
// server ends), with the errors of the test program taken so far.
struct OwnDisplay {
    Xvfb server;
    Connection connection{nullptr, XCloseDisplay};
    // False with the reason when the server does not start.
    bool Open(std::string* error) {
        if (!server.Start(error)) return false;
        connection = Connect(server);
        xerrors::Take();
        return true;
    }
};

// Run only by the next test, in a program of its own: meets an X error and
// leaves it for the listener.
TEST(GdiX11, DISABLED_MeetsAnXErrorAndLeavesIt) {
    OwnDisplay display;
    std::string error;
    ASSERT_TRUE(display.Open(&error)) << error;
    ::Display* dpy = display.connection.get();
    ASSERT_NE(dpy, nullptr);
    EXPECT_EQ(XGetImage(dpy, DefaultRootWindow(dpy), 1000, 700, 200, 100, AllPlanes, ZPixmap), nullptr);
}

// A test that met an X error fails with it when it ends, and the program
// runs its next test (the one below, which meets errors of its own and
// takes them) and ends as a test program ends, its leak check and all.
TEST(GdiX11, ATestThatMetAnXErrorFailsWithItAndTheNextTestRuns) {
    if (xvfbtest::FindXvfb().empty()) GTEST_SKIP() << "Xvfb is not installed";
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_OUTPUT '" +
                                std::string(self, static_cast<std::size_t>(length)) +
                                "' --gtest_also_run_disabled_tests --gtest_filter=GdiX11.DISABLED_MeetsAnXErrorAndLeavesIt:"
                                "GdiX11.AnXErrorIsRecordedForTheTestThatMetItAndTheProgramGoesOn 2>&1";
    FILE* program = popen(command.c_str(), "r");
    ASSERT_NE(program, nullptr);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, program)) > 0;) out.append(buffer, n);
    const int status = pclose(program);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("1 X error during the test:\n  X error BadMatch"), std::string::npos) << out;
    EXPECT_NE(out.find(" on X_GetImage request 73.0, resource 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("[  FAILED  ] GdiX11.DISABLED_MeetsAnXErrorAndLeavesIt ("), std::string::npos) << out;
    EXPECT_NE(out.find("[       OK ] GdiX11.AnXErrorIsRecordedForTheTestThatMetItAndTheProgramGoesOn ("),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("X Error of failed request"), std::string::npos) << out;
}

// An X error (here a capture that reaches past the screen's edge, which the
// server refuses with BadMatch) is recorded with its request, error and
// resource, the call that met it fails, and the program goes on: Xlib's
// default handler would have ended it, this test and its Xvfb with it.
// What is recorded is the failure of the test that met it.
TEST(GdiX11, AnXErrorIsRecordedForTheTestThatMetItAndTheProgramGoesOn) {
    OwnDisplay display;
    std::string error;
    if (!display.Open(&error)) GTEST_SKIP() << error;
    ::Display* dpy = display.connection.get();
    ASSERT_NE(dpy, nullptr);
    const ::Window root = DefaultRootWindow(dpy);
    EXPECT_EQ(XGetImage(dpy, root, 1000, 700, 200, 100, AllPlanes, ZPixmap), nullptr);
    // A window destroyed before the look.
    const ::Window gone = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(dpy, gone);
    XWindowAttributes a{};
    EXPECT_EQ(XGetWindowAttributes(dpy, gone, &a), 0);
    XSync(dpy, False);
    xerrors::Record met = xerrors::Take();
    ASSERT_EQ(met.count, 2u);
    EXPECT_EQ(met.first[0].request, kGetImage);
    EXPECT_EQ(met.first[0].code, BadMatch);
    EXPECT_EQ(met.first[0].resource, root);
    EXPECT_NE(met.first[0].text.find("BadMatch"), std::string::npos) << met.first[0].text;
    EXPECT_NE(met.first[0].text.find("X_GetImage"), std::string::npos) << met.first[0].text;
    EXPECT_EQ(met.first[1].request, kGetWindowAttributes);
    EXPECT_EQ(met.first[1].code, BadWindow);
    EXPECT_EQ(met.first[1].resource, gone);

    // The connection still serves, and an error met fails the test with its
    // text (the listener does the same when a test ends).
    EXPECT_EQ(XGetImage(dpy, root, 1020, 10, 8, 8, AllPlanes, ZPixmap), nullptr);
    XImage* inside = XGetImage(dpy, root, 0, 0, 8, 8, AllPlanes, ZPixmap);
    ASSERT_NE(inside, nullptr);
    XDestroyImage(inside);
    EXPECT_NONFATAL_FAILURE(xerrors::FailOnRecorded(), "1 X error during the test:\n  X error BadMatch");
    EXPECT_EQ(xerrors::Take().count, 0u);
}

// Errors of windows that went between a listing and a look are the look's
// failure inside a VanishedWindows scope (the caller checks the call), and
// only those: any other error there, or a window's error of a request made
// before the scope, is recorded as ever.
TEST(GdiX11, AVanishedWindowsErrorIsTheCallsInsideTheScopeAndNoOther) {
    OwnDisplay display;
    std::string error;
    if (!display.Open(&error)) GTEST_SKIP() << error;
    ::Display* dpy = display.connection.get();
    ASSERT_NE(dpy, nullptr);
    const ::Window root = DefaultRootWindow(dpy);
    const ::Window gone = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(dpy, gone);
    XMapWindow(dpy, gone);  // before the scope: its BadWindow comes during the scope's first look
    {
        xerrors::VanishedWindows scope(dpy);
        XWindowAttributes a{};
        EXPECT_EQ(XGetWindowAttributes(dpy, gone, &a), 0);
        EXPECT_EQ(XGetImage(dpy, root, 1000, 700, 200, 100, AllPlanes, ZPixmap), nullptr);
    }
    XWindowAttributes a{};
    EXPECT_EQ(XGetWindowAttributes(dpy, gone, &a), 0);
    XSync(dpy, False);
    const xerrors::Record met = xerrors::Take();
    ASSERT_EQ(met.count, 3u);
    EXPECT_EQ(met.first[0].request, kMapWindow);
    EXPECT_EQ(met.first[1].request, kGetImage);
    EXPECT_EQ(met.first[2].request, kGetWindowAttributes);
}

// An Xvfb ends with the program that started it, also when the program
// ends without its destructors (as Xlib's default handler of an X error
// ends it): the server gets SIGTERM when the thread that started it is gone.
TEST(GdiX11, AnXvfbEndsWithAProgramThatExitsWithoutItsDestructors) {
    if (xvfbtest::FindXvfb().empty()) GTEST_SKIP() << "Xvfb is not installed";
    const std::string pidFile = testing::TempDir() + "gdi_x11_xvfb_" + std::to_string(getpid());
    EXPECT_EXIT(
        {
            Xvfb server;
            std::string reason;
            if (!server.Start(&reason)) _exit(2);
            std::ofstream(pidFile) << server.Pid();
            _exit(1);
        },
        testing::ExitedWithCode(1), "");
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    std::remove(pidFile.c_str());
    ASSERT_GT(pid, 0);
    // Gone, or a zombie no one has reaped yet (its parent was the program).
    auto ended = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string number, name, state;
        return !(stat >> number >> name >> state) || state == "Z";
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended()) << "Xvfb " << pid << " outlived the program that started it";
    if (!ended()) kill(pid, SIGKILL);
}

}  // namespace
