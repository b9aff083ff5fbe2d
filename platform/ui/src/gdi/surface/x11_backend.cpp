// The X11 backend: a shown top-level window gets an X window of its client
// area's size at its screen position; what is painted on its surface is
// copied to it (XPutImage on the usual 24-bit visual, cairo-xlib on others),
// exposed parts are copied again, and mouse and key events come back as the
// window's messages. A key that types text also gives its characters
// (WM_CHAR, UTF-16 units) after its WM_KEYDOWN; a click gives the window the
// keyboard, as a window manager would (the windows are placed by the program,
// so no window manager hands it out).
#include "window_surface.h"

#include "surface_internal.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace gdi {
namespace {

// Window messages and key states of the Win32 stand-in, by number.
constexpr UINT kMouseMove = 0x0200, kLButtonDown = 0x0201, kLButtonUp = 0x0202, kRButtonDown = 0x0204,
               kRButtonUp = 0x0205, kMButtonDown = 0x0207, kMButtonUp = 0x0208, kMouseWheel = 0x020A,
               kMouseLeave = 0x02A3, kKeyDown = 0x0100, kKeyUp = 0x0101, kChar = 0x0102, kClose = 0x0010;
constexpr WPARAM kMkLButton = 0x0001, kMkRButton = 0x0002, kMkShift = 0x0004, kMkControl = 0x0008,
                 kMkMButton = 0x0010;

struct Display_ {
    std::mutex lock;
    ::Display* dpy = nullptr;
    bool tried = false;
    Atom deleteWindow = 0;
    cairo_device_t* device = nullptr;  // cairo's side of the display, finished before it closes
    bool grabbed = false;              // the pointer is grabbed for the capture
    bool altDown = false;              // an Alt key went down here and has not come up
};

Display_& X() {
    static auto* x = new Display_;
    return *x;
}

// With the lock held: the display, opened from the environment on first need.
::Display* Dpy() {
    Display_& x = X();
    if (x.dpy == nullptr && !x.tried) {
        x.tried = true;
        const char* name = std::getenv("NEMBRA_UI_DISPLAY");
        if (name != nullptr && name[0] != 0) {
            x.dpy = XOpenDisplay(name);
            if (x.dpy != nullptr) x.deleteWindow = XInternAtom(x.dpy, "WM_DELETE_WINDOW", False);
        }
    }
    return x.dpy;
}

void Copy(::Display* dpy, WindowSurface& s, const RECT& part) {
    if (s.xwindow == 0 || s.image == nullptr) return;
    const int l = std::max(0L, static_cast<long>(part.left));
    const int t = std::max(0L, static_cast<long>(part.top));
    const int r = std::min(static_cast<long>(s.width), static_cast<long>(part.right));
    const int b = std::min(static_cast<long>(s.height), static_cast<long>(part.bottom));
    if (l >= r || t >= b) return;
    const int screen = DefaultScreen(dpy);
    Visual* visual = DefaultVisual(dpy, screen);
    // The window shows the surface over black, as a layered window would on
    // an empty desktop: premultiplied colours read without their alpha.
    cairo_surface_flush(s.image);
    unsigned char* data = cairo_image_surface_get_data(s.image);
    const int stride = cairo_image_surface_get_stride(s.image);
    if (visual->c_class == TrueColor && DefaultDepth(dpy, screen) >= 24 && visual->red_mask == 0xFF0000 &&
        visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF && ImageByteOrder(dpy) == LSBFirst) {
        // The usual visual: the surface's pixels are the X image's.
        XImage* image = XCreateImage(dpy, visual, static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap, 0,
                                     reinterpret_cast<char*>(data), static_cast<unsigned>(s.width),
                                     static_cast<unsigned>(s.height), 32, stride);
        if (image != nullptr && image->bits_per_pixel == 32) {
            XPutImage(dpy, s.xwindow, DefaultGC(dpy, screen), image, l, t, l, t, static_cast<unsigned>(r - l),
                      static_cast<unsigned>(b - t));
            image->data = nullptr;  // the surface's
            XDestroyImage(image);
            XFlush(dpy);
            return;
        }
        if (image != nullptr) {
            image->data = nullptr;
            XDestroyImage(image);
        }
    }
    cairo_surface_t* xs = cairo_xlib_surface_create(dpy, s.xwindow, visual, s.width, s.height);
    if (X().device == nullptr) X().device = cairo_device_reference(cairo_surface_get_device(xs));
    cairo_surface_t* opaque = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, s.width, s.height, stride);
    cairo_t* cr = cairo_create(xs);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, opaque, 0, 0);
    cairo_rectangle(cr, l, t, r - l, b - t);
    cairo_fill(cr);
    cairo_surface_destroy(opaque);
    cairo_destroy(cr);
    cairo_surface_flush(xs);
    cairo_surface_destroy(xs);
    XFlush(dpy);
}

WPARAM KeyState(unsigned state) {
    WPARAM k = 0;
    if (state & Button1Mask) k |= kMkLButton;
    if (state & Button3Mask) k |= kMkRButton;
    if (state & Button2Mask) k |= kMkMButton;
    if (state & ShiftMask) k |= kMkShift;
    if (state & ControlMask) k |= kMkControl;
    return k;
}

WPARAM VirtualKey(KeySym sym) {
    if (sym >= XK_a && sym <= XK_z) return 'A' + (sym - XK_a);
    if (sym >= XK_A && sym <= XK_Z) return 'A' + (sym - XK_A);
    if (sym >= XK_0 && sym <= XK_9) return '0' + (sym - XK_0);
    if (sym >= XK_F1 && sym <= XK_F12) return 0x70 + (sym - XK_F1);
    switch (sym) {
        case XK_BackSpace: return 0x08;
        case XK_Tab: return 0x09;
        case XK_Return: case XK_KP_Enter: return 0x0D;
        case XK_Escape: return 0x1B;
        case XK_space: return 0x20;
        case XK_Prior: return 0x21;
        case XK_Next: return 0x22;
        case XK_End: return 0x23;
        case XK_Home: return 0x24;
        case XK_Left: return 0x25;
        case XK_Up: return 0x26;
        case XK_Right: return 0x27;
        case XK_Down: return 0x28;
        case XK_Delete: return 0x2E;
        case XK_Shift_L: case XK_Shift_R: return 0x10;
        case XK_Control_L: case XK_Control_R: return 0x11;
        case XK_Alt_L: case XK_Alt_R: return 0x12;
        default: return 0;
    }
}

// The character a key typed, from its keysym: Latin-1 keysyms are their
// code points and keysyms 0x1000000 + U are U (what input methods and
// remapped keys send for other scripts); 0 for keys that type nothing.
char32_t TypedCharacter(KeySym sym) {
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return static_cast<char32_t>(sym);
    if (sym >= 0x1000100 && sym <= 0x110FFFF) {
        const char32_t c = static_cast<char32_t>(sym - 0x1000000);
        if (c >= 0xD800 && c <= 0xDFFF) return 0;
        return c;
    }
    return 0;
}

// With the lock held: closes the display and forgets the windows made on it.
void CloseDisplay() {
    Display_& x = X();
    if (x.device != nullptr) {
        cairo_device_finish(x.device);
        cairo_device_destroy(x.device);
        x.device = nullptr;
    }
    if (x.dpy != nullptr) {
        Surfaces& all = AllSurfaces();
        std::lock_guard<std::mutex> g(all.lock);
        for (auto& [hwnd, s] : all.byWindow) s->xwindow = 0;  // gone with the display
        XCloseDisplay(x.dpy);
    }
    x.dpy = nullptr;
    x.grabbed = false;
    x.altDown = false;
}

}  // namespace

void X11Show(WindowSurface& s) {
    std::lock_guard<std::mutex> g(X().lock);
    ::Display* dpy = Dpy();
    if (dpy == nullptr) return;
    const int w = std::max(1, s.width);
    const int h = std::max(1, s.height);
    if (s.visible && s.xwindow == 0) {
        const int screen = DefaultScreen(dpy);
        XSetWindowAttributes a{};
        a.background_pixel = BlackPixel(dpy, screen);
        a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
                       KeyPressMask | KeyReleaseMask | StructureNotifyMask;
        a.override_redirect = True;  // placed where the program says, like a borderless window
        s.xwindow = XCreateWindow(dpy, RootWindow(dpy, screen), s.screen.left, s.screen.top,
                                  static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect, &a);
        XSetWMProtocols(dpy, s.xwindow, &X().deleteWindow, 1);
        if (!s.title.empty())
            XChangeProperty(dpy, s.xwindow, XInternAtom(dpy, "_NET_WM_NAME", False),
                            XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(s.title.data()), static_cast<int>(s.title.size()));
    }
    if (s.xwindow == 0) return;
    if (s.visible) {
        // Where the window is now: it may have moved (or been maximised)
        // while it was off the display.
        XMoveResizeWindow(dpy, s.xwindow, s.screen.left, s.screen.top, static_cast<unsigned>(w),
                          static_cast<unsigned>(h));
        XMapRaised(dpy, s.xwindow);
        XSync(dpy, False);
        Copy(dpy, s, RECT{0, 0, s.width, s.height});
    } else {
        XUnmapWindow(dpy, s.xwindow);
        XFlush(dpy);
    }
}

void X11Move(WindowSurface& s) {
    std::lock_guard<std::mutex> g(X().lock);
    ::Display* dpy = X().dpy;
    if (dpy == nullptr || s.xwindow == 0) return;
    XMoveResizeWindow(dpy, s.xwindow, s.screen.left, s.screen.top, static_cast<unsigned>(std::max(1, s.width)),
                      static_cast<unsigned>(std::max(1, s.height)));
    XFlush(dpy);
}

void X11Resize(WindowSurface& s) {
    std::lock_guard<std::mutex> g(X().lock);
    ::Display* dpy = X().dpy;
    if (dpy == nullptr || s.xwindow == 0) return;
    XResizeWindow(dpy, s.xwindow, static_cast<unsigned>(std::max(1, s.width)),
                  static_cast<unsigned>(std::max(1, s.height)));
    XFlush(dpy);
}

void X11Present(WindowSurface& s, const RECT& part) {
    std::lock_guard<std::mutex> g(X().lock);
    ::Display* dpy = X().dpy;
    if (dpy == nullptr) return;
    Copy(dpy, s, part);
}

void X11Capture(WindowSurface* s) {
    std::lock_guard<std::mutex> g(X().lock);
    ::Display* dpy = X().dpy;
    if (dpy == nullptr) return;
    if (s != nullptr && s->xwindow != 0 && s->visible) {
        // The events over the program's own windows still go to those
        // windows; the rest of the display's come to this one.
        const int r = XGrabPointer(dpy, s->xwindow, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                   GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
        X().grabbed = r == GrabSuccess;
    } else if (X().grabbed) {
        XUngrabPointer(dpy, CurrentTime);
        XFlush(dpy);
        X().grabbed = false;
    }
}

void X11Stack(const std::vector<unsigned long>& topFirst) {
    std::lock_guard<std::mutex> g(X().lock);
    ::Display* dpy = X().dpy;
    if (dpy == nullptr || topFirst.empty()) return;
    std::vector<::Window> windows(topFirst.begin(), topFirst.end());
    XRestackWindows(dpy, windows.data(), static_cast<int>(windows.size()));
    XFlush(dpy);
}

void X11Destroy(WindowSurface& s) {
    std::lock_guard<std::mutex> g(X().lock);
    ::Display* dpy = X().dpy;
    if (dpy == nullptr || s.xwindow == 0) return;
    XDestroyWindow(dpy, s.xwindow);
    XFlush(dpy);
    s.xwindow = 0;
}

}  // namespace gdi

using namespace gdi;

namespace uisim {
unsigned long X11WindowOf(HWND window) {
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    return s ? s->xwindow : 0;
}
}  // namespace uisim

extern "C" {

BOOL WindowSurfaceUseDisplay(const char* display) {
    std::lock_guard<std::mutex> g(X().lock);
    Display_& x = X();
    if (display == nullptr) {
        x.tried = false;
        return Dpy() != nullptr;
    }
    ::Display* dpy = XOpenDisplay(display);
    if (dpy == nullptr) return FALSE;
    CloseDisplay();
    x.dpy = dpy;
    x.tried = true;
    x.deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    return TRUE;
}

void WindowSurfaceCloseDisplay() {
    std::lock_guard<std::mutex> g(X().lock);
    CloseDisplay();
    X().tried = true;
}

BOOL WindowSurfaceHasDisplay() {
    std::lock_guard<std::mutex> g(X().lock);
    return Dpy() != nullptr;
}

BOOL WindowSurfaceDisplaySize(int* width, int* height) {
    std::lock_guard<std::mutex> g(X().lock);
    ::Display* dpy = Dpy();
    if (dpy == nullptr) return FALSE;
    if (width != nullptr) *width = DisplayWidth(dpy, DefaultScreen(dpy));
    if (height != nullptr) *height = DisplayHeight(dpy, DefaultScreen(dpy));
    return TRUE;
}

int WindowSurfacePollInput(WindowSurfaceInputSink sink, void* context) {
    std::vector<WindowSurfaceInput> inputs;
    {
        std::lock_guard<std::mutex> g(X().lock);
        ::Display* dpy = Dpy();
        if (dpy == nullptr) return 0;
        XSync(dpy, False);
        std::map<unsigned long, std::shared_ptr<WindowSurface>> byX;
        {
            Surfaces& all = AllSurfaces();
            std::lock_guard<std::mutex> g2(all.lock);
            for (auto& [hwnd, s] : all.byWindow)
                if (s->xwindow != 0) byX[s->xwindow] = s;
        }
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == MappingNotify) {
                // Keys were remapped: what they type is looked up anew.
                XRefreshKeyboardMapping(&e.xmapping);
                continue;
            }
            auto it = byX.find(e.xany.window);
            if (it == byX.end()) continue;
            WindowSurface& s = *it->second;
            WindowSurfaceInput in{s.window, 0, 0, 0, 0};
            switch (e.type) {
                case Expose:
                    Copy(dpy, s, RECT{e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width,
                                      e.xexpose.y + e.xexpose.height});
                    continue;
                case ButtonPress:
                case ButtonRelease: {
                    const bool down = e.type == ButtonPress;
                    in.x = e.xbutton.x;
                    in.y = e.xbutton.y;
                    // The state is from before the event: add or take away the button itself.
                    WPARAM keys = KeyState(e.xbutton.state);
                    const unsigned b = e.xbutton.button;
                    const WPARAM mask = b == 1 ? kMkLButton : b == 3 ? kMkRButton : b == 2 ? kMkMButton : 0;
                    keys = down ? (keys | mask) : (keys & ~mask);
                    in.wParam = keys;
                    // A press takes the keyboard to the window.
                    if (down && b <= 3) XSetInputFocus(dpy, s.xwindow, RevertToParent, e.xbutton.time);
                    if (b == 1) in.message = down ? kLButtonDown : kLButtonUp;
                    else if (b == 3) in.message = down ? kRButtonDown : kRButtonUp;
                    else if (b == 2) in.message = down ? kMButtonDown : kMButtonUp;
                    else if ((b == 4 || b == 5) && down) {
                        in.message = kMouseWheel;
                        in.x = e.xbutton.x_root;
                        in.y = e.xbutton.y_root;
                        const WORD delta = static_cast<WORD>(b == 4 ? 120 : -120);
                        in.wParam = (static_cast<WPARAM>(delta) << 16) | (keys & 0xFFFF);
                    } else {
                        continue;
                    }
                    break;
                }
                case MotionNotify:
                    in.message = kMouseMove;
                    in.x = e.xmotion.x;
                    in.y = e.xmotion.y;
                    in.wParam = KeyState(e.xmotion.state);
                    break;
                case LeaveNotify:
                    if (e.xcrossing.mode != NotifyNormal) continue;
                    in.message = kMouseLeave;
                    break;
                case KeyPress:
                case KeyRelease: {
                    const WPARAM vk = VirtualKey(XLookupKeysym(&e.xkey, 0));
                    if (vk == 0x12) {
                        X().altDown = e.type == KeyPress;
                    } else if (X().altDown && (e.xkey.state & Mod1Mask) == 0) {
                        // Alt came up while the keyboard was elsewhere: it is up here too.
                        X().altDown = false;
                        inputs.push_back(WindowSurfaceInput{s.window, kKeyUp, 0, 0, 0x12});
                    }
                    if (vk != 0) {
                        in.message = e.type == KeyPress ? kKeyDown : kKeyUp;
                        in.wParam = vk;
                        inputs.push_back(in);
                    }
                    if (e.type != KeyPress || (e.xkey.state & (ControlMask | Mod1Mask)) != 0) continue;
                    // The keysym of the key's shift level (the state picks it).
                    KeySym sym = NoSymbol;
                    char latin1[8];
                    XLookupString(&e.xkey, latin1, sizeof latin1, &sym, nullptr);
                    const char32_t c = TypedCharacter(sym);
                    if (c == 0) continue;
                    in.message = kChar;
                    if (c >= 0x10000) {
                        in.wParam = 0xD800 + ((c - 0x10000) >> 10);
                        inputs.push_back(in);
                        in.wParam = 0xDC00 + ((c - 0x10000) & 0x3FF);
                    } else {
                        in.wParam = c;
                    }
                    break;
                }
                case ClientMessage:
                    if (static_cast<Atom>(e.xclient.data.l[0]) != X().deleteWindow) continue;
                    in.message = kClose;
                    break;
                default:
                    continue;
            }
            inputs.push_back(in);
        }
    }
    // Outside the lock: the sink may paint, which presents on the display.
    for (const WindowSurfaceInput& in : inputs) sink(&in, context);
    return static_cast<int>(inputs.size());
}

}  // extern "C"
