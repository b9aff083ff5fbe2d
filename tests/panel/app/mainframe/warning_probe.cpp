// The +4 dBu switch's headphone warning on the X display, on the simulated
// machine with the R4 UDI: the main window as a real X window, the switch
// "DOAdd4dBu12" clicked with XTest, and the message box it opens answered on
// the display by the user, played by another thread with XTest: Cancel
// first, then OK. Every vendor request that goes out is printed as it goes:
//
//   warning_probe DISPLAY
//
// Prints "display 1", "bound 1", then per answer "answer NAME" (before the
// click on the switch), "out W/V=B" for each vendor request, "shown 1" (the
// box was on the display and answered there) and "boost 0|1" (the switch
// afterwards).
#include <uisim/gdi_harness.h>
#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "main_frame_probe.h"
#include "window_surface.h"

namespace {

NembraApiDll real;  // the library's own functions

NEMBRA_STATUS VendorOut(NEMBRA_HANDLE handle, uint32_t recipient, uint8_t type, uint8_t request, uint16_t index,
                        uint16_t value, uint16_t length, void* buffer, uint32_t* transferred, uint32_t timeout) {
    const NEMBRA_STATUS status =
        real.ClassVendorRequestOut(handle, recipient, type, request, index, value, length, buffer, transferred, timeout);
    std::printf("out %u/%u=%u\n", index, value, length > 0 ? *static_cast<std::uint8_t*>(buffer) : 0u);
    return status;
}

// Polls `done` for up to 20 s of wall time (the other party is the X server).
template <class Done>
bool WaitUntil(const Done& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The user at the display: once the box is up, a click on the button
// `answer`; a box still open after that is turned down with Escape, so the
// probe ends.
void Answer(const char* display, int answer) {
    ::Display* dpy = XOpenDisplay(display);
    if (dpy == nullptr) return;
    win32sim::MessageBoxView view;
    if (WaitUntil([&] { return win32sim::MessageBoxScript().Shown(&view); })) {
        for (const auto& b : view.buttons) {
            if (b.id != answer) continue;
            XTestFakeMotionEvent(dpy, DefaultScreen(dpy), view.frame.left + (b.rect.left + b.rect.right) / 2,
                                 view.frame.top + (b.rect.top + b.rect.bottom) / 2, CurrentTime);
            XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
            XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
            XSync(dpy, False);
        }
        if (!WaitUntil([&] { return !win32sim::MessageBoxScript().Shown(nullptr); })) {
            const KeyCode escape = XKeysymToKeycode(dpy, XK_Escape);
            XTestFakeKeyEvent(dpy, escape, True, CurrentTime);
            XTestFakeKeyEvent(dpy, escape, False, CurrentTime);
            XSync(dpy, False);
        }
    }
    XCloseDisplay(dpy);
}

int Run(const char* display) {
    std::printf("display %d\n", WindowSurfaceUseDisplay(display) ? 1 : 0);
    MainFrame* frame = probe::NewMainFrame();
    if (frame == nullptr) return 1;
    const HWND main = frame->GetHWND();
    probe::ShowMainFrame(frame, false);
    ::SetWindowPos(main, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    for (int i = 0; i < 200 && !frame->ControlsBound(); ++i) win32sim::AdvanceClock(100);
    std::printf("bound %d\n", frame->ControlsBound() ? 1 : 0);
    probe::Paint(main);
    auto* boost = dynamic_cast<COptionUI*>(frame->PaintManager().FindControl(u"DOAdd4dBu12"));
    ::Display* dpy = XOpenDisplay(display);
    if (boost == nullptr || dpy == nullptr) return 1;
    real.ClassVendorRequestOut = g_nembraApi.ClassVendorRequestOut;
    g_nembraApi.ClassVendorRequestOut = VendorOut;

    for (const auto& [name, answer] : {std::pair<const char*, int>{"cancel", IDCANCEL}, {"ok", IDOK}}) {
        std::printf("answer %s\n", name);
        win32sim::MessageBoxScript().Clear();
        std::thread user(Answer, display, answer);
        POINT at = probe::Centre(boost);
        ::ClientToScreen(main, &at);
        XTestFakeMotionEvent(dpy, DefaultScreen(dpy), at.x, at.y, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        XSync(dpy, False);
        // The click reaches the switch; its warning runs its loop in here
        // until the user answered.
        for (int i = 0; i < 50 && win32sim::MessageBoxScript().Calls().empty(); ++i) win32sim::AdvanceClock(100);
        user.join();
        win32sim::PumpUntilIdle();
        const auto calls = win32sim::MessageBoxScript().Calls();
        std::printf("shown %d\n", !calls.empty() && calls.back().shown ? 1 : 0);
        std::printf("boost %d\n", boost->IsSelected() ? 1 : 0);
    }
    g_nembraApi.ClassVendorRequestOut = real.ClassVendorRequestOut;
    XCloseDisplay(dpy);
    ::DestroyWindow(main);
    win32sim::PumpUntilIdle();
    WindowSurfaceCloseDisplay();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return probe::Main(argc, argv, 1, [](char** args) { return Run(args[1]); });
}
