// The tray icon on the X display, on the simulated machine with the R4 UDI:
// the main window as a real X window at the screen's left, maximised and
// restored with its caption buttons clicked with XTest at their centres
// (the icon in the taskbar's strip leaves them their clicks), maximised,
// minimised, shown again with a double click on the icon and restored; then
// its close button clicked (the window hides to the tray), a double click on
// the icon's window (the window comes back), then hidden again and a right
// click on the icon (the tray menu), whose "Show" and then "Exit" are
// clicked with XTest:
//
//   tray_probe DISPLAY
//
// Prints "display 1", "icon 1" (the icon's window is on the display),
// "maximised 1", "restored zoomed 0 normal 1", "minimised 1",
// "from the tray zoomed 1", "restored again zoomed 0 normal 1",
// "closed visible 0", "double click visible 1", "menu 1" (the right click
// opened the tray menu), "show visible 1", and after Exit
// "exit window 0 quit 1 icon 0".
//
//   tray_probe DISPLAY save
//
// Exit (the tray menu's command) while the menu's Save dialog is open on the
// display: prints "dialog shown 1" once the dialog is up, "exit sent" when
// the command went, then "exit window 0 quit 1 dialog 0" once the dialog's
// loop returned. A dialog still open 5 s (machine time) after the command
// says "dialog still open" and is cancelled, so the probe ends.
#include <uisim/gdi_harness.h>
#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <string>

#include "main_frame_probe.h"
#include "menu.h"
#include "window_surface.h"

namespace {

::Display* g_dpy = nullptr;

void ClickScreen(POINT at, unsigned button) {
    XTestFakeMotionEvent(g_dpy, DefaultScreen(g_dpy), at.x, at.y, CurrentTime);
    XTestFakeButtonEvent(g_dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(g_dpy, button, False, CurrentTime);
    XSync(g_dpy, False);
    win32sim::PumpUntilIdle();
}

// The centre of the main window's control on the screen, clicked.
void ClickControl(MainFrame* frame, const char16_t* name) {
    probe::Paint(frame->GetHWND());
    CControlUI* control = frame->PaintManager().FindControl(name);
    if (control == nullptr) return;
    POINT at = probe::Centre(control);
    ::ClientToScreen(frame->GetHWND(), &at);
    ClickScreen(at, 1);
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// A point on the tray icon's window, on the screen.
POINT OnTheIcon() {
    win32sim::TrayIcon icon;
    RECT r{};
    if (win32sim::Tray().Icon(&icon) && icon.display != nullptr) ::GetWindowRect(icon.display, &r);
    return POINT{r.left + 10, (r.top + r.bottom) / 2};
}

CMenuWnd* OpenMenu() {
    for (ReceiverImpl<ContextMenuParam>* r : MenuObserver().Receivers())
        if (auto* m = dynamic_cast<CMenuWnd*>(r)) return m;
    return nullptr;
}

// The tray menu's item `index` clicked on the screen; false without a menu.
bool ChooseFromTrayMenu(int index) {
    ClickScreen(OnTheIcon(), 3);
    CMenuWnd* menu = OpenMenu();
    std::printf("menu %d\n", menu != nullptr && ::IsWindowVisible(menu->GetHWND()) ? 1 : 0);
    if (menu == nullptr) return false;
    POINT at = probe::Centre(menu->GetMenu()->GetItemAt(index));
    ::ClientToScreen(menu->GetHWND(), &at);
    ClickScreen(at, 1);
    return true;
}

HWND g_main = nullptr;
int g_ticksAfterExit = -1;  // -1: the exit not sent yet

// A thread timer: runs inside whatever loop the thread is in.
void CALLBACK ExitWhileTheDialogIsOpen(HWND, UINT, UINT_PTR timer, DWORD) {
    win32sim::FileDialogView view;
    if (!win32sim::FileDialogScript().Shown(&view)) return;
    if (g_ticksAfterExit < 0) {
        std::printf("dialog shown %d\n", win32sim::FileDialogScript().Calls().back().shown ? 1 : 0);
        ::PostMessageW(g_main, WM_COMMAND, MainFrame::kExitCommand, 0);
        std::printf("exit sent\n");
        g_ticksAfterExit = 0;
    } else if (++g_ticksAfterExit == 50) {
        std::printf("dialog still open\n");
        ::KillTimer(nullptr, timer);
        ::PostMessageW(view.window, WM_CLOSE, 0, 0);
    }
}

int ExitWithTheSaveDialogOpen() {
    MainFrame* frame = probe::NewMainFrame();
    if (frame == nullptr) return 1;
    g_main = frame->GetHWND();
    probe::ShowMainFrame(frame);
    for (int i = 0; i < 200 && !frame->ControlsBound(); ++i) win32sim::AdvanceClock(100);
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 100, ExitWhileTheDialogIsOpen);
    // The menu's "Save" as a click on it posts it; its dialog's loop runs in here.
    ::PostMessageW(g_main, MenuClickMessage, reinterpret_cast<WPARAM>(new MenuClickName(u"menu_save")), 0);
    for (int i = 0; i < 100 && g_ticksAfterExit < 0; ++i) win32sim::AdvanceClock(100);
    ::KillTimer(nullptr, timer);
    win32sim::PumpUntilIdle();
    MSG msg;
    const bool quit = ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    std::printf("exit window %d quit %d dialog %d\n", ::IsWindow(g_main) ? 1 : 0, quit ? 1 : 0,
                win32sim::FileDialogScript().Shown(nullptr) ? 1 : 0);
    if (::IsWindow(g_main)) ::DestroyWindow(g_main);
    win32sim::PumpUntilIdle();
    WindowSurfaceCloseDisplay();
    return 0;
}

int Run(const char* display) {
    std::printf("display %d\n", WindowSurfaceUseDisplay(display) ? 1 : 0);
    MainFrame* frame = probe::NewMainFrame();
    if (frame == nullptr) return 1;
    const HWND main = frame->GetHWND();
    probe::ShowMainFrame(frame);
    // At the screen's left, a little below its top.
    ::SetWindowPos(main, nullptr, 0, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    for (int i = 0; i < 200 && !frame->ControlsBound(); ++i) win32sim::AdvanceClock(100);
    probe::Paint(main);
    g_dpy = XOpenDisplay(display);
    if (g_dpy == nullptr) return 1;
    win32sim::TrayIcon icon;
    XWindowAttributes a{};
    const unsigned long iconWindow =
        win32sim::Tray().Icon(&icon) && icon.display != nullptr ? uisim::X11WindowOf(icon.display) : 0;
    std::printf("icon %d\n", iconWindow != 0 && XGetWindowAttributes(g_dpy, iconWindow, &a) && a.map_state == IsViewable ? 1 : 0);

    RECT normal{}, now{};
    ::GetWindowRect(main, &normal);
    ClickControl(frame, u"maxbtn");
    std::printf("maximised %d\n", ::IsZoomed(main) ? 1 : 0);
    ClickControl(frame, u"restorebtn");
    ::GetWindowRect(main, &now);
    std::printf("restored zoomed %d normal %d\n", ::IsZoomed(main) ? 1 : 0, SameRect(now, normal) ? 1 : 0);
    ClickControl(frame, u"maxbtn");
    ClickControl(frame, u"minbtn");
    std::printf("minimised %d\n", ::IsIconic(main) ? 1 : 0);
    ClickScreen(OnTheIcon(), 1);
    ClickScreen(OnTheIcon(), 1);
    std::printf("from the tray zoomed %d\n", ::IsZoomed(main) ? 1 : 0);
    ClickControl(frame, u"restorebtn");
    ::GetWindowRect(main, &now);
    std::printf("restored again zoomed %d normal %d\n", ::IsZoomed(main) ? 1 : 0, SameRect(now, normal) ? 1 : 0);

    CControlUI* close = frame->PaintManager().FindControl(u"closebtn");
    if (close == nullptr) return 1;
    POINT at = probe::Centre(close);
    ::ClientToScreen(main, &at);
    ClickScreen(at, 1);
    std::printf("closed visible %d\n", ::IsWindowVisible(main) ? 1 : 0);
    ClickScreen(OnTheIcon(), 1);
    ClickScreen(OnTheIcon(), 1);
    std::printf("double click visible %d\n", ::IsWindowVisible(main) ? 1 : 0);

    ::ShowWindow(main, SW_HIDE);
    if (!ChooseFromTrayMenu(0)) return 0;
    std::printf("show visible %d\n", ::IsWindowVisible(main) ? 1 : 0);
    if (!ChooseFromTrayMenu(1)) return 0;
    win32sim::PumpUntilIdle();
    MSG msg;
    const bool quit = ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    std::printf("exit window %d quit %d icon %zu\n", ::IsWindow(main) ? 1 : 0, quit ? 1 : 0,
                win32sim::Tray().Icons().size());
    XCloseDisplay(g_dpy);
    if (::IsWindow(main)) ::DestroyWindow(main);
    win32sim::PumpUntilIdle();
    WindowSurfaceCloseDisplay();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return probe::Main(argc, argv, 1, [argc](char** args) {
        if (argc > 2 && std::string(args[2]) == "save") {
            std::printf("display %d\n", WindowSurfaceUseDisplay(args[1]) ? 1 : 0);
            return ExitWithTheSaveDialogOpen();
        }
        return Run(args[1]);
    });
}
