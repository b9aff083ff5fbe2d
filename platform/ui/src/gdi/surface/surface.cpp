// Window surfaces (offscreen): one ARGB32 image per window, the device
// contexts user32 hands out on it, and its draw list. A shown window under
// the X11 backend also has an X window that gets what is painted.
#include "window_surface.h"

#include "../gdi_internal.h"
#include "surface_internal.h"

#include <algorithm>
#include <map>

namespace gdi {

// The table is created on first use and never deleted, so it stays valid for the whole life of the
// process.
Surfaces& AllSurfaces() {
    static auto* s = new Surfaces;
    return *s;
}

// The returned shared pointer keeps the surface alive after the lock is released, even if
// WindowSurfaceDestroy erases it meanwhile.
std::shared_ptr<WindowSurface> FindSurface(HWND window) {
    Surfaces& all = AllSurfaces();
    std::lock_guard<std::mutex> g(all.lock);
    auto it = all.byWindow.find(window);
    return it == all.byWindow.end() ? nullptr : it->second;
}

WindowSurface::~WindowSurface() {
    if (image != nullptr) cairo_surface_destroy(image);
}

namespace {

// The window's surface at the size, made or resized.
std::shared_ptr<WindowSurface> Sized(HWND window, int width, int height) {
    Surfaces& all = AllSurfaces();
    std::lock_guard<std::mutex> g(all.lock);
    // A window without an entry gets an empty pointer here, which is filled just below.
    std::shared_ptr<WindowSurface>& s = all.byWindow[window];
    if (!s) {
        s = std::make_shared<WindowSurface>();
        s->window = window;
        s->recorder = std::make_shared<Recorder>();
    }
    // When the size changes, a new image is made and the old pixels are copied to its top left.
    // With SOURCE the alpha is replaced rather than blended. A fresh image surface starts
    // transparent black, so going from 100x50 to 120x40 keeps the old 100x40 and leaves a zeroed
    // strip 20 pixels wide on the right.
    if (s->image == nullptr || s->width != width || s->height != height) {
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 0), std::max(height, 0));
        if (s->image != nullptr) {
            cairo_t* cr = cairo_create(image);
            cairo_set_source_surface(cr, s->image, 0, 0);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cr);
            cairo_destroy(cr);
            cairo_surface_destroy(s->image);
        }
        s->image = image;
        s->width = width;
        s->height = height;
    }
    return s;
}

HDC MakeDc(HWND window, int width, int height, const RECT& clip, bool whole) {
    // Negative sizes and sizes over 16384 on either side give no DC.
    if (window == nullptr || width < 0 || height < 0 || width > 16384 || height > 16384) return nullptr;
    std::shared_ptr<WindowSurface> s = Sized(window, width, height);
    Dc* dc = MakeSurfaceDc(s->image, width, height, clip, s->recorder);
    dc->window = window;
    dc->wholeWindow = whole;
    // Keeps the clip the DC starts with, so FinishDc knows which part to present.
    dc->paint = dc->state.clip;
    return reinterpret_cast<HDC>(static_cast<Object*>(dc));
}

BOOL FinishDc(HWND window, HDC hdc) {
    Dc* dc = LookupDc(hdc);
    // Memory DCs and DCs made for another window are refused, and nothing is freed.
    if (dc == nullptr || dc->memory || dc->window != window) return FALSE;
    // Copied before DestroyDc, because the DC cannot be read after it is freed.
    const RECT shown = dc->paint;
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    DestroyDc(dc);
    if (s) X11Present(*s, shown);
    return TRUE;
}

}  // namespace
}  // namespace gdi

using namespace gdi;

extern "C" {

HDC WindowSurfaceBeginPaint(HWND window, int clientWidth, int clientHeight, const RECT& dirty) {
    return MakeDc(window, clientWidth, clientHeight, dirty, false);
}

BOOL WindowSurfaceEndPaint(HWND window, HDC dc) { return FinishDc(window, dc); }

HDC WindowSurfaceGetDC(HWND window, int clientWidth, int clientHeight) {
    // A GetDC clip covers the whole client area, so release presents all of it.
    return MakeDc(window, clientWidth, clientHeight, RECT{0, 0, clientWidth, clientHeight}, true);
}

BOOL WindowSurfaceReleaseDC(HWND window, HDC dc) { return FinishDc(window, dc); }

void WindowSurfaceResize(HWND window, int clientWidth, int clientHeight) {
    if (window == nullptr || clientWidth < 0 || clientHeight < 0 || clientWidth > 16384 || clientHeight > 16384)
        return;
    // The table lock is already released here. The X11 calls take the display lock, and
    // CloseDisplay and PollInput take the display lock first and the table lock second, so the
    // order stays the same everywhere.
    std::shared_ptr<WindowSurface> s = Sized(window, clientWidth, clientHeight);
    X11Resize(*s);
}

void WindowSurfaceShow(HWND window, BOOL visible, const RECT& screen, LPCWSTR title) {
    if (window == nullptr) return;
    const int w = std::max(0L, static_cast<long>(screen.right - screen.left));
    const int h = std::max(0L, static_cast<long>(screen.bottom - screen.top));
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    // Only a window with no surface yet is sized from the screen rectangle, capped to 16384. An
    // existing surface keeps its size.
    if (!s) s = Sized(window, std::min(w, 16384), std::min(h, 16384));
    s->screen = screen;
    s->visible = visible != FALSE;
    if (title != nullptr) s->title = Utf8(title, -1);
    X11Show(*s);
}

void WindowSurfaceMove(HWND window, const RECT& screen) {
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    if (!s) return;
    s->screen = screen;
    X11Move(*s);
}

void WindowSurfaceStack(const HWND* topFirst, int count) {
    if (topFirst == nullptr) return;
    std::vector<unsigned long> windows;
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<WindowSurface> s = FindSurface(topFirst[i]);
        // Windows without an X window are skipped, so the list can be shorter than count.
        if (s && s->xwindow != 0) windows.push_back(s->xwindow);
    }
    // Restacking needs at least two windows to order.
    if (windows.size() > 1) X11Stack(windows);
}

void WindowSurfaceCapture(HWND window) {
    // A NULL window, or one with no surface, reaches X11Capture as null, which releases any grab.
    std::shared_ptr<WindowSurface> s = window != nullptr ? FindSurface(window) : nullptr;
    X11Capture(s.get());
}

void WindowSurfaceDestroy(HWND window) {
    // The entry is erased under the table lock, but X11Destroy runs after that lock is released,
    // keeping the display-then-table lock order.
    std::shared_ptr<WindowSurface> s;
    {
        Surfaces& all = AllSurfaces();
        std::lock_guard<std::mutex> g(all.lock);
        auto it = all.byWindow.find(window);
        if (it == all.byWindow.end()) return;
        s = it->second;
        all.byWindow.erase(it);
    }
    X11Destroy(*s);
}

}  // extern "C"
