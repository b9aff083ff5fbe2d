// Small helpers the control panel's controls share.
#pragma once

#include <UIlib.h>

namespace faderdeck {

inline bool Is(LPCTSTR a, LPCTSTR b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

inline bool Inside(const RECT& rc, POINT pt) {
    return pt.x >= rc.left && pt.x < rc.right && pt.y >= rc.top && pt.y < rc.bottom;
}

inline bool IsMouseEvent(int type) { return type > UIEVENT__MOUSEBEGIN && type < UIEVENT__MOUSEEND; }

// An ARGB colour as GDI's COLORREF (the alpha is dropped).
inline COLORREF ToColorRef(DWORD argb) { return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF); }

// A control's notification through its paint manager (none without one).
inline void Notify(CControlUI* sender, LPCTSTR type, WPARAM wParam = 0, LPARAM lParam = 0) {
    if (CPaintManagerUI* pm = sender->GetManager()) pm->SendNotify(sender, type, wParam, lParam);
}

}  // namespace faderdeck
