// The menu bar's buttons: a button that takes the keyboard focus when the
// mouse comes over it; a click opens the menu (the main window's business).
#pragma once

#include <UIlib.h>

class CMenuButtonUI : public CButtonUI {
public:
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void DoEvent(TEventUI& event) override;
};
