// The settings window as a person uses it on an X display, in a program on
// the simulated machine: the dialog is a real X window of the display; a rate
// is picked with the mouse (XTest: a click on "comboCSR", a click on the
// rate's row in the list that opens) and a buffer size with the keyboard (a
// click on "comboPABS", Down, Return):
//
//   settings_x11_probe DISPLAY RATE PNG
//
// Prints "display 1", "rates open 1" when the click opened the list, "png 1"
// once PNG holds the display's picture of the dialog with its open list,
// "list pixel RRGGBB" (the display's colour inside the highlighted row of
// that list), "rates selected I" and "device rate HZ" after the pick, then
// "sizes open 1", "sizes selected I" before and after the keys,
// "size picked TEXT" and "asio preferred N" as the library reads the
// instance afterwards.
//
// Exit code 0; 3 when the binding failed, 4 when no device opened, 5 when
// the dialog or a control is missing, 6 without the display.
#include <windows.h>

#include <win32sim/windowing.h>

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nembra_api_dll.h"
#include "settings_frame.h"
#include "window_surface.h"

// Last: X11's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

class Owner : public CWindowWnd {
protected:
    LPCTSTR GetWindowClassName() const override { return u"SettingsX11ProbeOwner"; }
};

::Display* g_dpy = nullptr;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Settle() {
    XSync(g_dpy, False);
    win32sim::PumpUntilIdle();
    XSync(g_dpy, False);
    win32sim::PumpUntilIdle();
}

void ClickAt(POINT screen) {
    XTestFakeMotionEvent(g_dpy, DefaultScreen(g_dpy), screen.x, screen.y, CurrentTime);
    XTestFakeButtonEvent(g_dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(g_dpy, 1, False, CurrentTime);
    Settle();
}

void Press(KeySym key) {
    const KeyCode code = XKeysymToKeycode(g_dpy, key);
    XTestFakeKeyEvent(g_dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(g_dpy, code, False, CurrentTime);
    Settle();
}

// The centre of a control on the screen.
POINT CentreOf(HWND window, CControlUI* control) {
    const RECT r = control->GetPos();
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ::ClientToScreen(window, &p);
    return p;
}

// The display's picture of the screen rectangle `r` (what X shows there,
// every window as it lies), written as a PNG; false when it cannot be had.
bool WriteScreen(const RECT& r, const std::string& path) {
    const int width = r.right - r.left, height = r.bottom - r.top;
    XImage* image = XGetImage(g_dpy, DefaultRootWindow(g_dpy), r.left, r.top, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    cairo_surface_flush(surface);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            reinterpret_cast<std::uint32_t*>(data + y * stride)[x] =
                static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
    cairo_surface_mark_dirty(surface);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    XDestroyImage(image);
    return ok;
}

// The display's colour at a screen point, as RRGGBB.
std::string ScreenColour(POINT p) {
    XImage* image = XGetImage(g_dpy, DefaultRootWindow(g_dpy), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return "none";
    char text[16];
    std::snprintf(text, sizeof text, "%06lX", XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return text;
}

int Run(const char* display, std::uint32_t rate, const std::string& png) {
    const bool shown = WindowSurfaceUseDisplay(display) != FALSE;
    Say(std::string("display ") + (shown ? "1" : "0"));
    g_dpy = XOpenDisplay(display);
    if (!shown || g_dpy == nullptr) return 6;
    if (BindNembraApi(g_nembraApi, kNembraApiClassId) != 0) return 3;
    g_nembraApi.EnumerateDevices();
    NEMBRA_HANDLE handle = 0;
    if (g_nembraApi.OpenDeviceByIndex(0, &handle) != 0 || handle == 0) return 4;

    CPaintManagerUI::SetResourcePath(u"C:\\res_s\\");
    CPaintManagerUI::SetResourceZip(u"", false);
    Owner owner;
    owner.Create(nullptr, u"owner", WS_POPUP, 0, 0, 0, 600, 500);
    auto* frame = new faderdeck::SettingsFrame(0, &owner, &handle);
    constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
    if (frame->Create(owner.GetHWND(), u"", kStyle, 0, 0, 0, 0, 0) == nullptr) return 5;
    const HWND dialog = frame->GetHWND();
    ::SetWindowPos(dialog, nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ::ShowWindow(dialog, SW_SHOW);
    win32sim::AdvanceClock(200);
    Settle();
    auto* rates = static_cast<CComboUI*>(frame->PaintManager().FindControl(u"comboCSR"));
    auto* sizes = static_cast<CComboUI*>(frame->PaintManager().FindControl(u"comboPABS"));
    if (rates == nullptr || sizes == nullptr) return 5;

    // The rate, with the mouse.
    ClickAt(CentreOf(dialog, rates));
    const HWND rateList = rates->GetDropWindow();
    Say(std::string("rates open ") + (rateList != nullptr ? "1" : "0"));
    if (rateList == nullptr) return 5;
    win32sim::AdvanceClock(100);
    Settle();
    RECT dialogRect{}, listRect{};
    ::GetWindowRect(dialog, &dialogRect);
    ::GetWindowRect(rateList, &listRect);
    RECT both{std::min(dialogRect.left, listRect.left), std::min(dialogRect.top, listRect.top),
              std::max(dialogRect.right, listRect.right), std::max(dialogRect.bottom, listRect.bottom)};
    both.left = std::max<LONG>(both.left - 10, 0);
    both.top = std::max<LONG>(both.top - 10, 0);
    Say(std::string("png ") + (WriteScreen(both, png) ? "1" : "0"));
    // Inside the highlighted row (the selection), clear of its text.
    const int selected = rates->GetCurSel();
    Say("list pixel " + ScreenColour(POINT{listRect.right - 4, listRect.top + 1 + selected * 20 + 10}));
    const std::u16string wanted = CDuiString::FromUtf8(std::to_string(rate) + " Hz").GetData();
    int row = -1;
    for (int i = 0; i < rates->GetCount(); ++i)
        if (rates->GetItemAt(i)->GetText().Compare(wanted.c_str()) == 0) row = i;
    if (row < 0) return 5;
    ClickAt(POINT{(listRect.left + listRect.right) / 2, listRect.top + 1 + row * 20 + 10});
    Say("rates selected " + std::to_string(rates->GetCurSel()));
    std::uint32_t now = 0;
    g_nembraApi.GetCurrentSampleRate(handle, &now);
    Say("device rate " + std::to_string(now));

    // The buffer size, with the keyboard once the list is open.
    ClickAt(CentreOf(dialog, sizes));
    Say(std::string("sizes open ") + (sizes->GetDropWindow() != nullptr ? "1" : "0"));
    Say("sizes selected " + std::to_string(sizes->GetCurSel()));
    Press(XK_Down);
    Press(XK_Return);
    Say("sizes selected " + std::to_string(sizes->GetCurSel()));
    if (CControlUI* picked = sizes->GetItemAt(sizes->GetCurSel())) Say("size picked " + picked->GetText().ToUtf8());
    AsioInstanceInfo info{};
    g_nembraApi.GetASIOInstanceInfo(0, &info);
    Say("asio preferred " + std::to_string(info.PreferredBufferSize));

    ::DestroyWindow(dialog);
    ::DestroyWindow(owner.GetHWND());
    win32sim::PumpUntilIdle();
    g_nembraApi.CloseDevice(handle);
    XCloseDisplay(g_dpy);
    WindowSurfaceCloseDisplay();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 4) return 2;
    return Run(argv[1], static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)), argv[3]);
}
