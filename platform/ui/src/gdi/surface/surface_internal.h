// The window surfaces' table and the X11 backend's side of them.
#pragma once

#include <windows.h>

#include <cairo.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../gdi_internal.h"

namespace gdi {

struct WindowSurface {
    ~WindowSurface();
    HWND window = nullptr;
    cairo_surface_t* image = nullptr;  // ARGB32, the client area
    int width = 0;
    int height = 0;
    std::shared_ptr<Recorder> recorder;
    RECT screen{};  // the client area on the screen
    bool visible = false;
    std::string title;
    unsigned long xwindow = 0;  // X11 backend: the window, 0 without one
};

struct Surfaces {
    std::mutex lock;
    std::map<HWND, std::shared_ptr<WindowSurface>> byWindow;
};

Surfaces& AllSurfaces();
std::shared_ptr<WindowSurface> FindSurface(HWND window);

// X11 backend (no-ops without a display).
void X11Show(WindowSurface& s);
void X11Move(WindowSurface& s);
void X11Resize(WindowSurface& s);
void X11Present(WindowSurface& s, const RECT& part);
void X11Destroy(WindowSurface& s);
// Stacks the X windows in this order, the top one first.
void X11Stack(const std::vector<unsigned long>& topFirst);
// Grabs the pointer for the window's X window; NULL lets go of a grab.
void X11Capture(WindowSurface* s);

}  // namespace gdi
