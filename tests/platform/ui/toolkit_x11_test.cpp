// The toolkit in a real window under an Xvfb of the test's own: an XTest
// click on a button comes through the X11 backend and the window's queue as
// the button's "click". Skipped when Xvfb is not installed.
#include "UIlib.h"
#include "layout_window.h"
#include "uisim/gdi_harness.h"
#include "uisim/ui_harness.h"
#include "window_surface.h"
#include "xvfb_test_support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>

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

}  // namespace
