// What the shell's own windows (the notification-area icons, the common file
// dialogs, the message boxes) need to be seen on a display: whether one is in
// use, its size, GDI to draw with, and the modal run the dialogs share. All of it belongs to the drawing stand-in and is found in
// the process when it is there, as user32 finds the window surfaces: a
// program that shows windows links it; one that does not gets no display and
// the shell answers as without a screen.
#pragma once

#include "windows.h"
#include "wingdi.h"

#include <dlfcn.h>

#include <string>

namespace win32impl {
namespace shellwin {

struct Gdi {
    template <class F>
    static F Find(const char* name) {
        return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    }
    BOOL (*hasDisplay)() = Find<BOOL (*)()>("WindowSurfaceHasDisplay");
    BOOL (*displaySize)(int*, int*) = Find<BOOL (*)(int*, int*)>("WindowSurfaceDisplaySize");
    int (*fillRect)(HDC, const RECT*, HBRUSH) = Find<int (*)(HDC, const RECT*, HBRUSH)>("FillRect");
    HBRUSH (*createSolidBrush)(COLORREF) = Find<HBRUSH (*)(COLORREF)>("CreateSolidBrush");
    BOOL (*deleteObject)(HGDIOBJ) = Find<BOOL (*)(HGDIOBJ)>("DeleteObject");
    int (*setBkMode)(HDC, int) = Find<int (*)(HDC, int)>("SetBkMode");
    COLORREF (*setTextColor)(HDC, COLORREF) = Find<COLORREF (*)(HDC, COLORREF)>("SetTextColor");
    BOOL (*textOut)(HDC, int, int, LPCWSTR, int) = Find<BOOL (*)(HDC, int, int, LPCWSTR, int)>("TextOutW");
    BOOL (*textExtent)(HDC, LPCWSTR, int, LPSIZE) = Find<BOOL (*)(HDC, LPCWSTR, int, LPSIZE)>("GetTextExtentPoint32W");

    bool CanDraw() const {
        return fillRect && createSolidBrush && deleteObject && setBkMode && setTextColor && textOut && textExtent;
    }
};

inline const Gdi& G() {
    static const Gdi gdi;
    return gdi;
}

// The process shows its windows on a display.
inline bool DisplayAttached() { return G().hasDisplay != nullptr && G().hasDisplay(); }

// A display is in use and the shell's windows can be drawn on it.
inline bool DisplayInUse() { return DisplayAttached() && G().CanDraw(); }

// The display's screen (1024 x 768 when it does not say).
inline SIZE DisplaySize() {
    int w = 0, h = 0;
    if (G().displaySize == nullptr || !G().displaySize(&w, &h) || w <= 0 || h <= 0) return SIZE{1024, 768};
    return SIZE{w, h};
}

// A letter of A to Z as lower case; every other character as it is (the
// shell's names and schemes compare without case only in ASCII).
inline char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c; }

inline void Fill(HDC dc, const RECT& r, COLORREF colour) {
    HBRUSH brush = G().createSolidBrush(colour);
    G().fillRect(dc, &r, brush);
    G().deleteObject(brush);
}

// A one-pixel frame inside `r`.
inline void Frame(HDC dc, const RECT& r, COLORREF colour) {
    Fill(dc, RECT{r.left, r.top, r.right, r.top + 1}, colour);
    Fill(dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, colour);
    Fill(dc, RECT{r.left, r.top, r.left + 1, r.bottom}, colour);
    Fill(dc, RECT{r.right - 1, r.top, r.right, r.bottom}, colour);
}

inline void Text(HDC dc, int x, int y, const std::u16string& text, COLORREF colour) {
    G().setBkMode(dc, TRANSPARENT);
    G().setTextColor(dc, colour);
    G().textOut(dc, x, y, text.c_str(), static_cast<int>(text.size()));
}

inline SIZE Extent(HDC dc, const std::u16string& text) {
    SIZE size{0, 0};
    if (dc != nullptr) G().textExtent(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

// Registers a window class of the shell's with the arrow cursor.
inline bool RegisterShellClass(LPCWSTR name, UINT style, WNDPROC procedure) {
    WNDCLASSW wc{};
    wc.style = style;
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = name;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    return RegisterClassW(&wc) != 0;
}

// A modal window of the shell (a message box, a file dialog), `Window` being
// the class that derives from it. It draws in Window::Paint(dc) while it is
// painted; its other messages reach Window::Handle(message, wParam, lParam).
// RunModal asks Window::Answered() whether it is done, and Window::Publish()
// and Window::Withdraw() tell the test's hook that it is shown and gone.
template <class Window>
class ModalWindow {
protected:
    // Creates the popup window, of the class `className` (registered at the
    // first call, with `classStyle`), tied to this object: false when it
    // could not be.
    bool Create(LPCWSTR className, UINT classStyle, DWORD exStyle, LPCWSTR title, const RECT& frame, HWND owner) {
        static const bool registered = RegisterShellClass(className, classStyle, Procedure);
        if (!registered) return false;
        window_ = CreateWindowExW(exStyle, className, title, WS_POPUP, frame.left, frame.top, frame.right - frame.left,
                                  frame.bottom - frame.top, owner, nullptr, nullptr, nullptr);
        if (window_ == nullptr) return false;
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<Window*>(this)));
        return true;
    }

    // Shows the created window modal to `owner` and dispatches the thread's
    // messages until it is answered or gone; the owner is disabled meanwhile,
    // enabled and made active again after, and the window destroyed. A
    // WM_QUIT that ends the run is the program's own loop's: it is posted
    // again, and the answer is true.
    bool RunModal(HWND owner) {
        Window& self = *static_cast<Window*>(this);
        const bool ownerWasEnabled = owner != nullptr && IsWindow(owner) && IsWindowEnabled(owner);
        if (ownerWasEnabled) EnableWindow(owner, FALSE);
        ShowWindow(window_, SW_SHOW);
        SetFocus(window_);
        self.Publish();
        bool quit = false;
        int quitCode = 0;
        while (!self.Answered() && IsWindow(window_)) {
            MSG msg;
            const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got <= 0) {
                quit = got == 0;
                quitCode = static_cast<int>(msg.wParam);
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        self.Withdraw();
        if (ownerWasEnabled && IsWindow(owner)) EnableWindow(owner, TRUE);
        if (IsWindow(window_)) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            DestroyWindow(window_);
        }
        if (ownerWasEnabled && IsWindow(owner)) SetActiveWindow(owner);
        if (quit) PostQuitMessage(quitCode);
        return quit;
    }

    HWND window_ = nullptr;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
        if (message == WM_PAINT) {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(window, &ps);
            if (dc != nullptr) self->Paint(dc);
            EndPaint(window, &ps);
            return 0;
        }
        return self->Handle(message, wParam, lParam);
    }
};

}  // namespace shellwin
}  // namespace win32impl
