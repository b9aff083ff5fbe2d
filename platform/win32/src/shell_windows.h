// What the shell's own windows (the notification-area icons, the common file
// dialogs) need to be seen on a display: whether one is in use, its size, and
// GDI to draw with. All of it belongs to the drawing stand-in and is found in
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

// A display is in use and the shell's windows can be drawn on it.
inline bool DisplayInUse() { return G().hasDisplay != nullptr && G().hasDisplay() && G().CanDraw(); }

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

}  // namespace shellwin
}  // namespace win32impl
