// The panel's modal dialog window.
#include "panel_dialog.h"

#include <windows.h>
#include <wingdi.h>

namespace faderdeck {

namespace {

// CS_SAVEBITS, CS_DBLCLKS, CS_HREDRAW and CS_VREDRAW.
constexpr UINT kClassStyle = 0x80B;
constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;

}  // namespace

// Takes ownership of dialog: on a failed Create it is deleted here; otherwise it runs modal until
// its window is gone and OnFinalMessage deletes it.
void PanelDialog::RunModalDialog(PanelDialog* dialog, CWindowWnd* owner) {
    if (dialog->Create(owner != nullptr ? owner->GetHWND() : nullptr, u"", kStyle, 0, 0, 0, 0, 0) == nullptr) {
        delete dialog;
        return;
    }
    dialog->CenterWindow();
    dialog->ShowModal();
}

UINT PanelDialog::GetClassStyle() const { return kClassStyle; }

void PanelDialog::LoadLayout(LPCTSTR layout) {
    // The window was created with WS_CAPTION; it is stripped so the layout draws its own title,
    // and OnNcHitTest provides dragging instead.
    LONG style = ::GetWindowLongW(m_hWnd, GWL_STYLE);
    style &= ~static_cast<LONG>(WS_CAPTION);
    style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    ::SetWindowLongW(m_hWnd, GWL_STYLE, style);
    pm_.Init(m_hWnd);
    // The filter lets MessageHandler see Escape before the controls do.
    pm_.AddPreMessageFilter(this);
    CDialogBuilder builder;
    CControlUI* root = builder.Create(layout, nullptr, nullptr, &pm_);
    if (root != nullptr) pm_.AttachDialog(root);
    pm_.AddNotifier(this);
}

LRESULT PanelDialog::OnNcHitTest(LPARAM lParam) {
    POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ::ScreenToClient(m_hWnd, &pt);
    // The caption rectangle is given as insets from the client's left, top
    // and right, and its height.
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    const RECT& caption = pm_.GetCaptionRect();
    // Example: with caption insets 0, 0, 0 and height 30, a point at (100, 10) is HTCAPTION for
    // dragging, unless it lies on a ButtonUI control, which stays clickable.
    if (pt.x >= client.left + caption.left && pt.x < client.right - caption.right && pt.y >= caption.top &&
        pt.y < caption.bottom) {
        CControlUI* control = pm_.FindControl(pt);
        if (control == nullptr || CDuiString(control->GetClass()) != CDuiString(u"ButtonUI")) return HTCAPTION;
    }
    return HTCLIENT;
}

LRESULT PanelDialog::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_CREATE: return OnCreate();
    case WM_SIZE: {
        const SIZE corner = pm_.GetRoundCorner();
        if (corner.cx != 0 || corner.cy != 0) {
            RECT rc{};
            ::GetWindowRect(m_hWnd, &rc);
            // The region is one pixel larger than the window in each direction; after SetWindowRgn
            // the system owns it.
            HRGN region = ::CreateRoundRectRgn(0, 0, rc.right - rc.left + 1, rc.bottom - rc.top + 1, corner.cx,
                                               corner.cy);
            ::SetWindowRgn(m_hWnd, region, TRUE);
        }
        break;  // on to the paint manager
    }
    // With these answered as 0, the client area covers the whole window and no standard frame is
    // painted.
    case WM_NCCALCSIZE:
    case WM_NCPAINT: return 0;
    case WM_NCHITTEST: return OnNcHitTest(lParam);
    case WM_NCACTIVATE:
        // While the window is not minimised, no default frame painting happens; TRUE on
        // deactivation lets the deactivation go ahead.
        if (!::IsIconic(m_hWnd)) return wParam == 0 ? TRUE : FALSE;
        break;
    default: break;
    }
    LRESULT result = 0;
    // The paint manager gets the message first; whatever it leaves goes to the default window
    // procedure.
    if (pm_.MessageHandler(uMsg, wParam, lParam, result)) return result;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

void PanelDialog::PostClose() {
    // The IsWindow check means a close requested after destruction does nothing.
    if (::IsWindow(m_hWnd)) ::PostMessageW(m_hWnd, WM_CLOSE, 1, 0);
}

LRESULT PanelDialog::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM, bool& bHandled) {
    if (uMsg == WM_KEYDOWN && wParam == VK_ESCAPE) {
        PostClose();
        bHandled = true;
        return 1;
    }
    return 0;
}

// The filter and notifier are detached before the delete; nothing may touch this object
// afterwards.
void PanelDialog::OnFinalMessage(HWND) {
    pm_.RemovePreMessageFilter(this);
    pm_.RemoveNotifier(this);
    owner_ = nullptr;
    delete this;
}

}  // namespace faderdeck
