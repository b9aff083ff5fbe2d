// The popup menus on a real display, an Xvfb of the test's own: a menu takes
// the pointer while it is open, so a click on the desktop (outside every
// window of the program) closes it as a click on the window it belongs to
// does, and neither sends a command; a click on an item still chooses it.
// Skipped when Xvfb is not installed.
#include "menu.h"

#include "uisim/gdi_harness.h"
#include "uisim/ui_harness.h"
#include "win32sim/windowing.h"
#include "window_surface.h"
#include "xvfb_test_support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11_errors.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// The window the menus belong to: it notes the commands.
class OwnerWindow : public CWindowWnd {
public:
    std::vector<std::string> commands;

protected:
    LPCTSTR GetWindowClassName() const override { return u"MenuX11TestOwner"; }
    LRESULT HandleMessage(UINT m, WPARAM w, LPARAM l) override {
        if (m == MenuClickMessage) {
            commands.push_back(TakeMenuClickName(w)->ToUtf8());
            return 0;
        }
        return CWindowWnd::HandleMessage(m, w, l);
    }
};

const char16_t* const kMenu = u"<Window><Menu inset=\"1,1,1,1\" bkcolor=\"#FF000000\" itemtextcolor=\"#FFB0B0B0\">"
                              u"<MenuElement name=\"menu_load\" text=\"Load\"/>"
                              u"<MenuElement name=\"menu_save\" text=\"Save\"/></Menu></Window>";

void Click(::Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    uisim::PumpUntilIdle();
}

bool AnyMenuOpen() { return !MenuObserver().Receivers().empty(); }

TEST(MenuX11, AClickOnTheDesktopOrTheOwnerWindowClosesTheMenuAndSendsNothing) {
    xvfbtest::Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    ASSERT_TRUE(WindowSurfaceUseDisplay(server.Display().c_str()));
    win32sim::SetMonitor(RECT{0, 0, 1024, 768}, RECT{0, 0, 1024, 768});
    CPaintManagerUI::SetResourcePath(CDuiString::FromUtf8(std::string(SKIN_PROGRAM_DIR) + "/res_s/"));
    CPaintManagerUI::SetResourceZip(u"", false);
    // The owner at the top left; the desktop is bare beyond (600, 400).
    OwnerWindow owner;
    ASSERT_NE(owner.Create(nullptr, u"owner", WS_POPUP, 0, 0, 0, 600, 400), nullptr);
    ::ShowWindow(owner.GetHWND(), SW_SHOW);
    uisim::PumpUntilIdle();
    MenuOwnerWindow = owner.GetHWND();
    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);

    const auto open = [&]() -> HWND {
        auto* menu = new CMenuWnd(owner.GetHWND());
        if (!menu->Open(nullptr, STRINGorID(kMenu), u"xml", POINT{100, 100})) return nullptr;
        const HWND h = menu->GetHWND();
        uisim::PumpUntilIdle();
        return h;
    };
    {
        SCOPED_TRACE("the desktop");
        const HWND menu = open();
        ASSERT_NE(menu, nullptr);
        ASSERT_NE(uisim::X11WindowOf(menu), 0u);
        Click(dpy, 900, 700);
        EXPECT_FALSE(AnyMenuOpen());
        EXPECT_FALSE(::IsWindow(menu));
    }
    {
        SCOPED_TRACE("the owner window");
        const HWND menu = open();
        ASSERT_NE(menu, nullptr);
        Click(dpy, 500, 300);
        EXPECT_FALSE(AnyMenuOpen());
        EXPECT_FALSE(::IsWindow(menu));
    }
    EXPECT_TRUE(owner.commands.empty());
    {
        SCOPED_TRACE("an item");
        const HWND menu = open();
        ASSERT_NE(menu, nullptr);
        RECT r{};
        ::GetWindowRect(menu, &r);
        Click(dpy, r.left + 20, r.bottom - 10);  // the second item
        EXPECT_FALSE(AnyMenuOpen());
        EXPECT_EQ(owner.commands, std::vector<std::string>{"menu_save"});
    }
    // The pointer is the desktop's again.
    EXPECT_EQ(XGrabPointer(dpy, DefaultRootWindow(dpy), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0, 0,
                           CurrentTime),
              GrabSuccess);
    XUngrabPointer(dpy, CurrentTime);

    XCloseDisplay(dpy);
    MenuOwnerWindow = nullptr;
    ::DestroyWindow(owner.GetHWND());
    uisim::PumpUntilIdle();
    WindowSurfaceCloseDisplay();
    win32sim::SetMonitor(RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040});
}

}  // namespace
