// Small helpers the control panel's controls share: names, hit tests,
// notifications and the button states their events keep.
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

// A control that does not take the mouse hands its mouse events on to its
// parent (without one, to a plain control's handling). True when it did.
inline bool PassMouseOn(CControlUI* control, TEventUI& event) {
    if (control->IsMouseEnabled() || !IsMouseEvent(event.Type)) return false;
    if (CControlUI* parent = control->GetParent())
        parent->DoEvent(event);
    else
        control->CControlUI::DoEvent(event);
    return true;
}

// While the mouse is captured, the pushed state follows whether it is inside.
inline void TrackPushed(UINT& state, bool inside) {
    if (!(state & UISTATE_CAPTURED)) return;
    if (inside)
        state |= UISTATE_PUSHED;
    else
        state &= ~UISTATE_PUSHED;
}

// A button release ends a capture: released inside, the control is
// activated; the state is cleared and the control repainted.
inline void EndCapture(CControlUI* control, UINT& state, bool inside) {
    if (!(state & UISTATE_CAPTURED)) return;
    if (inside) control->Activate();
    state &= ~(UISTATE_PUSHED | UISTATE_CAPTURED);
    control->Invalidate();
}

// The mouse entering or leaving an enabled control: hot or not, repainted.
inline void SetHot(CControlUI* control, UINT& state, bool hot) {
    if (!control->IsEnabled()) return;
    if (hot)
        state |= UISTATE_HOT;
    else
        state &= ~UISTATE_HOT;
    control->Invalidate();
}

// A change repaints, and a disabled control forgets its hot, pushed and
// captured state.
inline void SetEnabledClearingState(CControlUI* control, bool enable, UINT& state) {
    control->CControlUI::SetEnabled(enable);
    if (!control->IsEnabled()) state = 0;
}

// A plain control's activation, reported as "click".
inline bool ActivateWithClick(CControlUI* control) {
    if (!control->CControlUI::Activate()) return false;
    Notify(control, _T("click"));
    return true;
}

}  // namespace faderdeck
