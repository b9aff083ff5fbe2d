/*
 * Makes an enabled menu button hot, focused and repainted when the mouse enters, and no longer hot
 * when it leaves. Every event, these two included, is then passed on to CButtonUI::DoEvent.
 */
#include "menu_button.h"

#include "control_util.h"

using faderdeck::Is;

LPCTSTR CMenuButtonUI::GetClass() const { return _T("MenuButtonUI"); }

LPVOID CMenuButtonUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("MenuButton")) || Is(pstrName, _T("Button")) || Is(pstrName, _T("Label")) ||
        Is(pstrName, _T("Control")))
        return this;
    return nullptr;
}

void CMenuButtonUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_MOUSEENTER && IsEnabled()) {
        m_uButtonState |= UISTATE_HOT;
        // Focus follows the mouse, so keyboard input goes to whichever menu button the mouse last
        // entered.
        SetFocus();
        Invalidate();
    } else if (event.Type == UIEVENT_MOUSELEAVE && IsEnabled()) {
        m_uButtonState &= ~UISTATE_HOT;
        Invalidate();
    }
    CButtonUI::DoEvent(event);
}
