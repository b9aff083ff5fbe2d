// The toolkit in a real window under an Xvfb of the test's own: an XTest
// click on a button comes through the X11 backend and the window's queue as
// the button's "click", and keys typed on the X keyboard reach a clicked
// edit as text. Skipped when Xvfb is not installed.
#include "UIlib.h"
#include "layout_window.h"
#include "uisim/gdi_harness.h"
#include "uisim/ui_harness.h"
#include "win32sim/windowing.h"
#include "window_surface.h"
#include "xvfb_test_support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11_errors.h"
#include "xtest_keys.h"  // after the test framework: Xlib defines Bool

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using xvfbtest::Xvfb;

// A button at (20, 20)-(120, 60) of the window.
const char16_t* const kButtonLayout =
    u"<Window><Container bkcolor=\"#FF303030\">"
    u"<Button name=\"ok\" float=\"true\" pos=\"20,20,120,60\" bkcolor=\"#FF20A020\"/></Container></Window>";

TEST(ToolkitX11, AClickOnARealWindowReachesTheButton) {
    Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    ASSERT_TRUE(WindowSurfaceUseDisplay(server.Display().c_str()));
    uitest::LayoutWindow w(u"ToolkitX11Test", kButtonLayout);
    ASSERT_NE(w.Create(nullptr, u"x11", WS_POPUP, 0, 100, 50, 200, 100), nullptr);
    uisim::NotificationRecorder rec(&w.pm);
    ::ShowWindow(w.GetHWND(), SW_SHOW);
    uisim::PumpUntilIdle();
    ASSERT_NE(uisim::X11WindowOf(w.GetHWND()), 0u);

    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), 100 + 50, 50 + 30, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    uisim::PumpUntilIdle();
    EXPECT_EQ(rec.OfType("click").size(), 1u);
    XCloseDisplay(dpy);
    ::DestroyWindow(w.GetHWND());
    WindowSurfaceCloseDisplay();
}

// A key pressed and released with XTest, and what it gave handled.
void Press(::Display* dpy, KeyCode code) {
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
    uisim::PumpUntilIdle();
}

TEST(ToolkitX11, KeysTypedOnTheDisplayReachTheClickedEditAsText) {
    Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    ASSERT_TRUE(WindowSurfaceUseDisplay(server.Display().c_str()));
    uitest::LayoutWindow w(u"ToolkitX11Test", u"<Window><Container bkcolor=\"#FF303030\">"
                                              u"<Edit name=\"name\" float=\"true\" pos=\"20,20,160,50\" maxchar=\"20\"/>"
                                              u"</Container></Window>");
    ASSERT_NE(w.Create(nullptr, u"x11", WS_POPUP, 0, 100, 50, 200, 100), nullptr);
    uisim::NotificationRecorder rec(&w.pm);
    ::ShowWindow(w.GetHWND(), SW_SHOW);
    uisim::PumpUntilIdle();
    auto* edit = static_cast<CEditUI*>(w.pm.FindControl(u"name"));
    ASSERT_NE(edit, nullptr);

    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);
    const KeyCode spare = uitest::SpareKeyCode(dpy);
    ASSERT_NE(spare, 0);
    const auto typeKey = [dpy](KeyCode code) { Press(dpy, code); };
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), 100 + 60, 50 + 35, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    uisim::PumpUntilIdle();
    ASSERT_TRUE(edit->IsEditing());
    // The window took the keyboard with the click.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    EXPECT_EQ(focus, uisim::X11WindowOf(w.GetHWND()));

    uitest::TypeOnSpareKey(dpy, spare, U"ch 通道X", typeKey);
    Press(dpy, XKeysymToKeycode(dpy, XK_BackSpace));
    Press(dpy, XKeysymToKeycode(dpy, XK_Left));
    uitest::TypeOnSpareKey(dpy, spare, U"1", typeKey);
    EXPECT_TRUE(rec.OfType("textchanged").empty()) << "nothing is committed before Enter";
    Press(dpy, XKeysymToKeycode(dpy, XK_Return));
    EXPECT_EQ(edit->GetText(), u"ch 通1道");
    EXPECT_EQ(rec.OfType("textchanged").size(), 1u);
    EXPECT_EQ(rec.OfType("return").size(), 1u);

    // Another thread of the program that looks at its messages first takes
    // what the display has: the keys still go to the thread of the window,
    // which has the focus (the panel's other threads look all the time).
    const auto otherThreadLooksFirst = [dpy](KeyCode code) {
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        XSync(dpy, False);
        std::thread([] {
            MSG m{};
            ::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
        }).join();
        uisim::PumpUntilIdle();
    };
    uitest::TypeOnSpareKey(dpy, spare, U"!", otherThreadLooksFirst);
    otherThreadLooksFirst(XKeysymToKeycode(dpy, XK_Return));
    EXPECT_EQ(edit->GetText(), u"ch 通1!道");
    EXPECT_EQ(rec.OfType("return").size(), 2u);

    // The last printable ASCII key, and a character beyond the first plane
    // (two UTF-16 units from one key).
    uitest::TypeOnSpareKey(dpy, spare, U"~\U0001F3B5", typeKey);
    Press(dpy, XKeysymToKeycode(dpy, XK_Return));
    EXPECT_EQ(edit->GetText(), u"ch 通1!~\U0001F3B5道");
    EXPECT_EQ(edit->GetCaret(), 9);
    XCloseDisplay(dpy);
    ::DestroyWindow(w.GetHWND());
    WindowSurfaceCloseDisplay();
}

// The caption buttons of a window, as the control panel's main window has
// them: each click sends its system command.
class CaptionButtons : public INotifyUI {
public:
    explicit CaptionButtons(HWND window) : window_(window) {}
    void Notify(TNotifyUI& msg) override {
        if (msg.sType != u"click" || msg.pSender == nullptr) return;
        const CDuiString name = msg.pSender->GetName();
        if (name == u"minbtn") ::SendMessageW(window_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        if (name == u"maxbtn") ::SendMessageW(window_, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
        if (name == u"restorebtn") ::SendMessageW(window_, WM_SYSCOMMAND, SC_RESTORE, 0);
    }

private:
    HWND window_;
};

void Click(::Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    uisim::PumpUntilIdle();
}

// Where the X window is and whether it is on the display, once the server
// has it so (bounded wait: the program's requests travel on its own
// connection); false when it never got there.
bool XWindowBecomes(::Display* dpy, ::Window w, bool mapped, const RECT& at) {
    for (int i = 0; i < 200; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy, w, &a) != 0 && (a.map_state == IsViewable) == mapped &&
            (!mapped || (a.x == at.left && a.y == at.top && a.width == at.right - at.left &&
                         a.height == at.bottom - at.top)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A minimised window leaves the display and comes back where it was; a
// maximised one covers the work area from its corner, so its caption
// buttons (at its right edge) are on the screen and restore it by a click.
TEST(ToolkitX11, MinimisedLeavesTheDisplayAndMaximisedKeepsItsCaptionButtonsOnIt) {
    Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    ASSERT_TRUE(WindowSurfaceUseDisplay(server.Display().c_str()));
    win32sim::SetMonitor(RECT{0, 0, 1024, 768}, RECT{0, 0, 1024, 768});
    // Three 36-pixel buttons at the right end of a 36-pixel caption.
    uitest::LayoutWindow w(u"ToolkitX11Test", u"<Window><VerticalLayout bkcolor=\"#FF303030\">"
                                              u"<HorizontalLayout height=\"36\"><Control/>"
                                              u"<Button name=\"minbtn\" width=\"36\" bkcolor=\"#FF2020A0\"/>"
                                              u"<Button name=\"maxbtn\" width=\"36\" bkcolor=\"#FF20A020\"/>"
                                              u"<Button name=\"restorebtn\" width=\"36\" bkcolor=\"#FFA02020\"/>"
                                              u"</HorizontalLayout><Control/></VerticalLayout></Window>");
    ASSERT_NE(w.Create(nullptr, u"x11", WS_POPUP, 0, 600, 400, 300, 200), nullptr);
    CaptionButtons buttons(w.GetHWND());
    w.pm.AddNotifier(&buttons);
    ::ShowWindow(w.GetHWND(), SW_SHOW);
    uisim::PumpUntilIdle();
    const ::Window xw = uisim::X11WindowOf(w.GetHWND());
    ASSERT_NE(xw, 0u);
    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);
    const RECT normal{600, 400, 900, 600};
    EXPECT_TRUE(XWindowBecomes(dpy, xw, true, normal));

    Click(dpy, 600 + 300 - 3 * 36 + 18, 400 + 18);  // minbtn
    EXPECT_TRUE(::IsIconic(w.GetHWND()));
    EXPECT_TRUE(XWindowBecomes(dpy, xw, false, normal)) << "a minimised window is off the display";
    ::ShowWindow(w.GetHWND(), SW_RESTORE);
    uisim::PumpUntilIdle();
    EXPECT_FALSE(::IsIconic(w.GetHWND()));
    EXPECT_TRUE(XWindowBecomes(dpy, xw, true, normal)) << "back where it was";

    Click(dpy, 600 + 300 - 2 * 36 + 18, 400 + 18);  // maxbtn
    EXPECT_TRUE(::IsZoomed(w.GetHWND()));
    EXPECT_TRUE(XWindowBecomes(dpy, xw, true, RECT{0, 0, 1024, 768}));
    Click(dpy, 1024 - 18, 18);  // restorebtn, at the screen's right edge now
    EXPECT_FALSE(::IsZoomed(w.GetHWND()));
    EXPECT_TRUE(XWindowBecomes(dpy, xw, true, normal));

    XCloseDisplay(dpy);
    w.pm.RemoveNotifier(&buttons);
    ::DestroyWindow(w.GetHWND());
    WindowSurfaceCloseDisplay();
    win32sim::SetMonitor(RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040});
}

}  // namespace
