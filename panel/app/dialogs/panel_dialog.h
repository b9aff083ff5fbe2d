// The window plumbing the panel's modal dialogs share: a captionless popup
// over the main window whose layout comes from a skin file, dragged by the
// layout's caption area (buttons there stay buttons), with the layout's
// round corners, closed by Escape without touching the rest of the program,
// and deleting itself when its window is gone.
#pragma once

#include <UIlib.h>

#include <cstdint>

#include "panel_language.h"

namespace faderdeck {

class PanelDialog : public CWindowWnd, public INotifyUI, public IMessageFilterUI {
public:
    std::uint32_t Language() const { return language_; }
    bool Chinese() const { return IsChinese(language_); }
    CPaintManagerUI& PaintManager() { return pm_; }

    // Escape closes this dialog only; the program goes on.
    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;

protected:
    // `owner` is the main window.
    PanelDialog(std::uint32_t language, CWindowWnd* owner) : language_(language), owner_(owner) {}
    ~PanelDialog() override = default;

    // Creates `dialog` (made with new) owned by `owner`, centres it on it and
    // runs it modal; the dialog is gone when this returns.
    static void RunModalDialog(PanelDialog* dialog, CWindowWnd* owner);

    UINT GetClassStyle() const override;
    // WM_CREATE goes to OnCreate; the frame messages are handled here and the
    // rest goes to the paint manager, then to the default procedure.
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;

    virtual LRESULT OnCreate() = 0;
    // Drops the caption style, binds the paint manager to the window, builds
    // `layout` from the skin and registers this dialog for its messages and
    // notifications.
    void LoadLayout(LPCTSTR layout);
    // Asks the window to close, if it is still there.
    void PostClose();

    CPaintManagerUI pm_;
    std::uint32_t language_;
    CWindowWnd* owner_;

private:
    LRESULT OnNcHitTest(LPARAM lParam);
};

}  // namespace faderdeck
