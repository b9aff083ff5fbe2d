// A channel renamed on the X keyboard, on the simulated machine with the R4
// UDI: the main window as a real X window of the display, a click with XTest
// on the name edit "ChannelName3", the name typed with XTest (Chinese
// characters on a keycode remapped to their keysyms, as a program that types
// for the user does), a mistake taken back with BackSpace, then Enter; then
// a click on the label above the field, Z typed, and Alt+F4:
//
//   typing_probe DISPLAY
//
// Prints "display 1", "bound 1", "editing 1", "name NAME" (the edit's
// text after Enter, UTF-8), "after a click elsewhere editing E name NAME"
// (after the click and the Z) and "alt f4 visible V".
#include <uisim/gdi_harness.h>
#include <win32sim/windowing.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <string>

#include "main_frame_probe.h"
#include "window_surface.h"
#include "xtest_keys.h"

namespace {

::Display* g_dpy = nullptr;

void Press(KeyCode code) {
    XTestFakeKeyEvent(g_dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(g_dpy, code, False, CurrentTime);
    XSync(g_dpy, False);
    win32sim::PumpUntilIdle();
}

// A left click on the display at `at` of the window.
void Click(HWND window, POINT at) {
    ::ClientToScreen(window, &at);
    XTestFakeMotionEvent(g_dpy, DefaultScreen(g_dpy), at.x, at.y, CurrentTime);
    XTestFakeButtonEvent(g_dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(g_dpy, 1, False, CurrentTime);
    XSync(g_dpy, False);
    win32sim::PumpUntilIdle();
}

int Run(const char* display) {
    std::printf("display %d\n", WindowSurfaceUseDisplay(display) ? 1 : 0);
    MainFrame* frame = probe::NewMainFrame();
    if (frame == nullptr) return 1;
    const HWND main = frame->GetHWND();
    probe::ShowMainFrame(frame, false);
    // At the screen's top left, where the display has it too.
    ::SetWindowPos(main, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    for (int i = 0; i < 200 && !frame->ControlsBound(); ++i) win32sim::AdvanceClock(100);
    std::printf("bound %d\n", frame->ControlsBound() ? 1 : 0);
    // The matrix view, where the channel names are.
    if (CControlUI* matrix = frame->PaintManager().FindControl(u"matrixbtn")) probe::Press(main, probe::Centre(matrix));
    win32sim::AdvanceClock(200);
    probe::Paint(main);
    auto* edit = dynamic_cast<CEditUI*>(frame->PaintManager().FindControl(u"ChannelName3"));
    g_dpy = XOpenDisplay(display);
    if (edit == nullptr || g_dpy == nullptr) return 1;

    Click(main, probe::Centre(edit));
    std::printf("editing %d\n", edit->IsEditing() ? 1 : 0);
    // Whatever the edit held goes first.
    Press(XKeysymToKeycode(g_dpy, XK_End));
    for (int i = edit->GetText().GetLength(); i > 0; --i) Press(XKeysymToKeycode(g_dpy, XK_BackSpace));
    const KeyCode spare = uitest::SpareKeyCode(g_dpy);
    uitest::TypeOnSpareKey(g_dpy, spare, U"鼓 kick!", Press);
    Press(XKeysymToKeycode(g_dpy, XK_BackSpace));
    Press(XKeysymToKeycode(g_dpy, XK_Return));
    win32sim::AdvanceClock(100);
    std::printf("name %s\n", probe::Utf8(edit->GetText()).c_str());
    // A click on the label just above the field ends the edit: a key
    // typed later is not the name's.
    const RECT& field = edit->GetPos();
    Click(main, POINT{(field.left + field.right) / 2, field.top - 6});
    Press(XKeysymToKeycode(g_dpy, XK_z));
    std::printf("after a click elsewhere editing %d name %s\n", edit->IsEditing() ? 1 : 0,
                probe::Utf8(edit->GetText()).c_str());
    // Alt+F4: the window's close, which hides it (the program stays in the tray).
    const KeyCode alt = XKeysymToKeycode(g_dpy, XK_Alt_L);
    XTestFakeKeyEvent(g_dpy, alt, True, CurrentTime);
    Press(XKeysymToKeycode(g_dpy, XK_F4));
    XTestFakeKeyEvent(g_dpy, alt, False, CurrentTime);
    XSync(g_dpy, False);
    win32sim::PumpUntilIdle();
    std::printf("alt f4 visible %d\n", ::IsWindowVisible(main) ? 1 : 0);
    XCloseDisplay(g_dpy);

    ::DestroyWindow(main);
    win32sim::PumpUntilIdle();
    WindowSurfaceCloseDisplay();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return probe::Main(argc, argv, 1, [](char** args) { return Run(args[1]); });
}
