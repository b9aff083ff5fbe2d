// A toolkit window for tests: it builds the layout it is given when it is
// created and hands every message to its paint manager first.
#pragma once

#include "UIlib.h"

namespace uitest {

class LayoutWindow : public CWindowWnd {
public:
    LayoutWindow(LPCTSTR className, LPCTSTR layoutXml) : className_(className), layout_(layoutXml) {}
    CPaintManagerUI pm;

protected:
    LPCTSTR GetWindowClassName() const override { return className_; }
    LRESULT HandleMessage(UINT m, WPARAM w, LPARAM l) override {
        if (m == WM_CREATE) {
            pm.Init(m_hWnd);
            CDialogBuilder builder;
            pm.AttachDialog(builder.Create(STRINGorID(layout_), u"xml", nullptr, &pm));
            return 0;
        }
        LRESULT r = 0;
        if (pm.MessageHandler(m, w, l, r)) return r;
        return CWindowWnd::HandleMessage(m, w, l);
    }

private:
    LPCTSTR className_;
    LPCTSTR layout_;
};

}  // namespace uitest
