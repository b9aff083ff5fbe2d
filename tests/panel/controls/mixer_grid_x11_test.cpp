// A mixer grid in a real window under an Xvfb of the test's own: an XTest
// click on a cell comes through the X11 backend, the window's queue and the
// paint manager as the grid's "mixerchanged" for that cell. Skipped when Xvfb
// is not installed.
#include "UIlib.h"
#include "control_factory.h"
#include "layout_window.h"
#include "mixer_grid.h"
#include "uisim/gdi_harness.h"
#include "uisim/ui_harness.h"
#include "window_surface.h"
#include "xvfb_test_support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11_errors.h"

#include <string>

namespace {

using xvfbtest::Xvfb;

// 4 columns and 12 rows of 20-pixel cells, 20 pixels from the window's corner.
const char16_t* const kGridLayout =
    u"<Window><Container bkcolor=\"#FF303030\">"
    u"<MixerMatrix name=\"mixer1\" float=\"true\" pos=\"20,20,103,263\" xcount=\"4\" ycount=\"12\" "
    u"bkcolor=\"#FF1A1C20\"/></Container></Window>";

TEST(MixerGridX11, AClickOnACellOfARealWindowTogglesItAndNotifies) {
    Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    faderdeck::RegisterProgramControls();
    ASSERT_TRUE(WindowSurfaceUseDisplay(server.Display().c_str()));
    uitest::LayoutWindow w(u"MixerGridX11Test", kGridLayout);
    const int left = 100, top = 50;
    ASSERT_NE(w.Create(nullptr, u"grid", WS_POPUP, 0, left, top, 140, 300), nullptr);
    uisim::NotificationRecorder rec(&w.pm);
    ::ShowWindow(w.GetHWND(), SW_SHOW);
    uisim::PumpUntilIdle();
    ASSERT_NE(uisim::X11WindowOf(w.GetHWND()), 0u);
    auto* grid = static_cast<CMixerMatrixUI*>(w.pm.FindControl(u"mixer1"));
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(grid->GetCellValue(2, 3), 0);

    // The middle of column 2, row 3.
    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), left + 20 + 2 * 20 + 10, top + 20 + 3 * 20 + 10, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    uisim::PumpUntilIdle();

    auto changed = rec.OfType("mixerchanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].wParam, 0x203u);
    EXPECT_EQ(changed[0].lParam, 100);
    EXPECT_EQ(grid->GetCellValue(2, 3), 100);
    XCloseDisplay(dpy);
    ::DestroyWindow(w.GetHWND());
    WindowSurfaceCloseDisplay();
}

}  // namespace
