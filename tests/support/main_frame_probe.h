// What the main window's probe programs share: their main, the API library
// bound as start-up binds it, the main window created as the program creates
// it, shown and painted, clicks at a control's centre, and the texts they print.
#pragma once

#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <cstdio>
#include <string>

#include "control_factory.h"
#include "main_frame.h"
#include "nembra_api_dll.h"

namespace probe {

inline std::string Utf8(const CDuiString& text) { return text.ToUtf8(); }
inline std::string Utf8(const char16_t* text) { return CDuiString(text).ToUtf8(); }
inline std::string Utf8(const std::u16string& text) { return Utf8(text.c_str()); }

// Binds nembraapi as start-up does; says "bind STATUS" when it cannot.
inline bool BindApi() {
    const std::uint32_t bound = BindNembraApi(g_nembraApi, kNembraApiClassId);
    if (bound != 0) std::printf("bind %u\n", bound);
    return bound == 0;
}

// A probe's main: its lines go out as they are printed (the test reads them
// while the probe runs), `run` gets the arguments with the API bound, and the
// API is let go after. 2 when fewer than `needed` arguments are given.
template <class Run>
int Main(int argc, char** argv, int needed, Run run) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < needed + 1) return 2;
    if (!BindApi()) return 1;
    const int code = run(argv);
    g_nembraApi.Unload();
    return code;
}

// The main window as the program creates it, not shown yet (creation opens
// the device); nullptr, said as "create failed", when it cannot be made.
inline MainFrame* NewMainFrame() {
    CPaintManagerUI::SetInstance(GetModuleHandleW(nullptr));
    faderdeck::RegisterProgramControls();
    auto* frame = new MainFrame();
    if (frame->Create(nullptr, u"Vastel faderdeck", WS_VISIBLE | WS_OVERLAPPEDWINDOW,
                      WS_EX_APPWINDOW | WS_EX_STATICEDGE, 0, 0, 600, 800) == nullptr) {
        std::printf("create failed\n");
        return nullptr;
    }
    return frame;
}

// Paints the window now and runs what the paint posted.
inline void Paint(HWND window) {
    win32sim::PumpPaint(window, true);
    win32sim::PumpUntilIdle();
}

// Centred and shown, its messages run; with `paint` also painted once (the
// first paint lays the tree out: "windowinit").
inline void ShowMainFrame(MainFrame* frame, bool paint = true) {
    frame->CenterWindow();
    ::ShowWindow(frame->GetHWND(), SW_SHOW);
    win32sim::PumpUntilIdle();
    if (paint) Paint(frame->GetHWND());
}

inline POINT Centre(CControlUI* control) {
    const RECT& r = control->GetPos();
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// A left click at `at` of the window, as the mouse sends it.
inline void Press(HWND window, POINT at) {
    win32sim::Inject(window, WM_MOUSEMOVE, at.x, at.y);
    win32sim::Inject(window, WM_LBUTTONDOWN, at.x, at.y, MK_LBUTTON);
    win32sim::Inject(window, WM_LBUTTONUP, at.x, at.y);
    win32sim::PumpUntilIdle();
}

// The message boxes shown so far, a line "box TEXT" each; then forgotten.
inline void Boxes() {
    for (const auto& box : win32sim::MessageBoxScript().Calls()) std::printf("box %s\n", Utf8(box.text).c_str());
    win32sim::MessageBoxScript().Clear();
}

}  // namespace probe
