// The loading window.
#include "loading_frame.h"

#include <windows.h>
#include <wingdi.h>

namespace faderdeck {

namespace {

// CS_SAVEBITS, CS_DBLCLKS, CS_HREDRAW and CS_VREDRAW.
constexpr UINT kClassStyle = 0x80B;
constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;

}  // namespace

LoadingFrame::LoadingFrame(std::uint32_t language, CWindowWnd* owner) : language_(language), owner_(owner) {}

void LoadingFrame::ShowModalOver(std::uint32_t language, CWindowWnd* owner) {
    RunModal(new LoadingFrame(language, owner), owner);
}

void LoadingFrame::RunModal(LoadingFrame* frame, CWindowWnd* owner) {
    if (frame->Create(owner != nullptr ? owner->GetHWND() : nullptr, u"", kStyle, 0, 0, 0, 0, 0) == nullptr) {
        delete frame;
        return;
    }
    frame->CenterWindow();
    frame->ShowModal();
}

LPCTSTR LoadingFrame::GetWindowClassName() const { return u"ZRQ_J4PT"; }

UINT LoadingFrame::GetClassStyle() const { return kClassStyle; }

LRESULT LoadingFrame::OnCreate() {
    LONG style = ::GetWindowLongW(m_hWnd, GWL_STYLE);
    style &= ~static_cast<LONG>(WS_CAPTION);
    style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    ::SetWindowLongW(m_hWnd, GWL_STYLE, style);
    pm_.Init(m_hWnd);
    pm_.AddPreMessageFilter(this);
    CDialogBuilder builder;
    CControlUI* root = builder.Create(u"Loading.xml", nullptr, nullptr, &pm_);
    if (root != nullptr) pm_.AttachDialog(root);
    pm_.AddNotifier(this);
    load_ = static_cast<CProgressUI*>(pm_.FindControl(u"Load"));
    if (load_ != nullptr) load_->SetValue(static_cast<int>(progress_));
    timer_ = ::SetTimer(m_hWnd, kTimerId, kTimerPeriodMs, nullptr);
    return 0;
}

LRESULT LoadingFrame::OnNcHitTest(LPARAM lParam) {
    POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ::ScreenToClient(m_hWnd, &pt);
    // The caption rectangle is given as insets from the client's left, top
    // and right, and its height.
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    const RECT& caption = pm_.GetCaptionRect();
    if (pt.x >= client.left + caption.left && pt.x < client.right - caption.right && pt.y >= caption.top &&
        pt.y < caption.bottom) {
        CControlUI* control = pm_.FindControl(pt);
        if (control == nullptr || CDuiString(control->GetClass()) != CDuiString(u"ButtonUI")) return HTCAPTION;
    }
    return HTCLIENT;
}

LRESULT LoadingFrame::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_CREATE: return OnCreate();
    case WM_SIZE: {
        const SIZE corner = pm_.GetRoundCorner();
        if (corner.cx != 0 || corner.cy != 0) {
            RECT rc{};
            ::GetWindowRect(m_hWnd, &rc);
            HRGN region = ::CreateRoundRectRgn(0, 0, rc.right - rc.left + 1, rc.bottom - rc.top + 1, corner.cx,
                                               corner.cy);
            ::SetWindowRgn(m_hWnd, region, TRUE);
        }
        break;  // on to the paint manager
    }
    case WM_NCCALCSIZE:
    case WM_NCPAINT: return 0;
    case WM_NCHITTEST: return OnNcHitTest(lParam);
    case WM_NCACTIVATE:
        if (!::IsIconic(m_hWnd)) return wParam == 0 ? TRUE : FALSE;
        break;
    case WM_TIMER: return OnTimer(wParam);
    default: break;
    }
    LRESULT result = 0;
    if (pm_.MessageHandler(uMsg, wParam, lParam, result)) return result;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

LRESULT LoadingFrame::OnTimer(UINT_PTR id) {
    if (id != kTimerId) return 0;
    const std::uint32_t next = progress_ + kStep;
    if (next > kCloseAbove) {
        if (timer_ != 0) {
            ::KillTimer(m_hWnd, kTimerId);
            timer_ = 0;
        }
        PostClose();
        return 0;
    }
    progress_ = next;
    if (load_ != nullptr) load_->SetValue(static_cast<int>(progress_));
    return 0;
}

void LoadingFrame::PostClose() {
    if (::IsWindow(m_hWnd)) ::PostMessageW(m_hWnd, WM_CLOSE, 1, 0);
}

void LoadingFrame::Notify(TNotifyUI& msg) {
    if (msg.sType == u"click" && msg.pSender != nullptr && msg.pSender->GetName() == u"closebtn") PostClose();
}

LRESULT LoadingFrame::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM, bool& bHandled) {
    // Escape closes this window only; the program goes on.
    if (uMsg == WM_KEYDOWN && wParam == VK_ESCAPE) {
        PostClose();
        bHandled = true;
        return 1;
    }
    return 0;
}

void LoadingFrame::OnFinalMessage(HWND) {
    if (timer_ != 0) {
        ::KillTimer(m_hWnd, kTimerId);
        timer_ = 0;
    }
    pm_.RemovePreMessageFilter(this);
    pm_.RemoveNotifier(this);
    owner_ = nullptr;
    delete this;
}

}  // namespace faderdeck
