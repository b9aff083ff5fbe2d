// The X11 backend under Xvfb: a shown window's surface reaches a real X
// window, and a synthetic click on it (XTest) comes back as the window's
// WM_LBUTTONDOWN at client coordinates. Skipped when Xvfb is not installed.
#include "gdi_test_support.h"
#include "xvfb_test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>
#include <utility>
#include <vector>

using namespace gditest;

namespace {

using xvfbtest::Xvfb;

constexpr UINT kMouseMove = 0x0200;
constexpr UINT kLButtonDown = 0x0201;
constexpr UINT kLButtonUp = 0x0202;
constexpr UINT kMouseWheel = 0x020A;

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

}  // namespace
