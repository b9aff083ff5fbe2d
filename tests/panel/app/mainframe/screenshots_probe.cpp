// The main window and its popups as real X windows, on the simulated machine
// with the R4 UDI: binds the API library as start-up does, creates MainFrame
// as the program does, waits until the device's controls are bound and
// writes PNGs of the window states:
//
//   screenshots_probe OUTDIR DISPLAY
//
//   OUTDIR/main.png      the main window after a click on "matrixbtn" (the matrix view)
//   OUTDIR/routing.png   after a click on "stackbtn" (the routing view)
//   OUTDIR/settings.png  the settings window over the main window
//   OUTDIR/menu.png      the File menu's popup
//
// For each picture it prints "picture NAME PATH WRITTEN X11" (X11: the
// window had an X window of the display), and "rect NAME CONTROL l t r b"
// for controls whose area must show drawing, in the picture's pixels.
#include <uisim/gdi_harness.h>
#include <win32sim/windowing.h>

#include <cstdio>
#include <string>

#include "main_frame_probe.h"
#include "menu.h"
#include "settings_frame.h"
#include "window_surface.h"

namespace {

std::string g_out;

void Rect(const char* picture, CControlUI* control) {
    if (control == nullptr || !control->IsVisible()) return;
    const RECT r = control->GetPos();
    std::printf("rect %s %s %d %d %d %d\n", picture, control->GetName().ToUtf8().c_str(), static_cast<int>(r.left), static_cast<int>(r.top),
                static_cast<int>(r.right), static_cast<int>(r.bottom));
}

void Picture(const char* name, HWND window) {
    win32sim::PumpPaint(window, true);
    win32sim::PumpUntilIdle();
    const std::string path = g_out + "/" + name + ".png";
    const bool written = uisim::Snapshot(window, path);
    std::printf("picture %s %s %d %d\n", name, path.c_str(), written ? 1 : 0, uisim::X11WindowOf(window) != 0 ? 1 : 0);
}

void Click(HWND window, CControlUI* c) { probe::Press(window, probe::Centre(c)); }

int Run(const char* display) {
    std::printf("display %d\n", WindowSurfaceUseDisplay(display) ? 1 : 0);
    MainFrame* frame = probe::NewMainFrame();
    if (frame == nullptr) return 1;
    const HWND main = frame->GetHWND();
    probe::ShowMainFrame(frame, false);
    for (int i = 0; i < 200 && !frame->ControlsBound(); ++i) win32sim::AdvanceClock(100);
    win32sim::AdvanceClock(1000);
    CPaintManagerUI& pm = frame->PaintManager();
    std::printf("layout %s bound %d\n", probe::Utf8(frame->Layout()).c_str(),
                frame->ControlsBound() ? 1 : 0);

    // The matrix view (the window may have started in the routing view).
    CControlUI* matrix = pm.FindControl(u"matrixbtn");
    if (matrix != nullptr) Click(main, matrix);
    win32sim::AdvanceClock(200);
    CControlUI* middle1 = pm.FindControl(u"Middle1");
    std::printf("matrix shown %d\n", middle1 != nullptr && middle1->IsVisible() ? 1 : 0);
    Picture("main", main);
    for (const WCHAR* name : {u"volumeCtrlDO1", u"mixer2", u"FileMenu", u"labelModel"}) Rect("main", pm.FindControl(name));

    CControlUI* stack = pm.FindControl(u"stackbtn");
    if (stack != nullptr) Click(main, stack);
    win32sim::AdvanceClock(200);
    CControlUI* middle2 = pm.FindControl(u"Middle2");
    std::printf("routing shown %d\n", middle2 != nullptr && middle2->IsVisible() ? 1 : 0);
    Picture("routing", main);
    for (const WCHAR* name : {u"stackbtn", u"BoxDI1", u"NB1"}) Rect("routing", pm.FindControl(name));

    NEMBRA_HANDLE handle = frame->Device().Handle();
    auto* settings = new faderdeck::SettingsFrame(0, frame, &handle);
    constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
    if (settings->Create(main, u"", kStyle, 0, 0, 0, 0, 0) != nullptr) {
        settings->CenterWindow();
        ::ShowWindow(settings->GetHWND(), SW_SHOW);
        win32sim::AdvanceClock(300);
        Picture("settings", settings->GetHWND());
        for (const WCHAR* name : {u"labelTitle", u"comboCSR", u"closebtn"})
            Rect("settings", settings->PaintManager().FindControl(name));
        ::DestroyWindow(settings->GetHWND());
        win32sim::PumpUntilIdle();
    }

    // The File menu where its button would open it: below the button.
    MenuOwnerWindow = main;
    CControlUI* file = pm.FindControl(u"FileMenu");
    POINT at{0, 0};
    if (file != nullptr) at = POINT{file->GetPos().left, file->GetPos().bottom};
    ::ClientToScreen(main, &at);
    auto* menu = new CMenuWnd(main);
    if (menu->Open(nullptr, STRINGorID(u"filemenu_en.xml"), u"xml", at)) {
        const HWND window = menu->GetHWND();
        win32sim::AdvanceClock(200);
        Picture("menu", window);
        for (const WCHAR* name : {u"menu_load", u"menu_save"}) Rect("menu", menu->GetPaintManager().FindControl(name));
        ::DestroyWindow(window);
        win32sim::PumpUntilIdle();
    }
    MenuOwnerWindow = nullptr;

    ::DestroyWindow(main);
    win32sim::PumpUntilIdle();
    WindowSurfaceCloseDisplay();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return probe::Main(argc, argv, 2, [](char** args) {
        g_out = args[1];
        return Run(args[2]);
    });
}
