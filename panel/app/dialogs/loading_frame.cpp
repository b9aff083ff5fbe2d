// The loading window.
#include "loading_frame.h"

#include <windows.h>

namespace faderdeck {

LoadingFrame::LoadingFrame(std::uint32_t language, CWindowWnd* owner) : PanelDialog(language, owner) {}

void LoadingFrame::ShowModalOver(std::uint32_t language, CWindowWnd* owner) {
    // The new frame deletes itself in OnFinalMessage, or RunModalDialog deletes it when creation
    // fails.
    RunModal(new LoadingFrame(language, owner), owner);
}

void LoadingFrame::RunModal(LoadingFrame* frame, CWindowWnd* owner) {
    RunModalDialog(frame, owner);
}

LPCTSTR LoadingFrame::GetWindowClassName() const { return u"ZRQ_J4PT"; }

LRESULT LoadingFrame::OnCreate() {
    LoadLayout(u"Loading.xml");
    load_ = static_cast<CProgressUI*>(pm_.FindControl(u"Load"));
    if (load_ != nullptr) load_->SetValue(static_cast<int>(progress_));
    // Ticks once a second: the first tick sets progress to 80, and the second would give 160,
    // which is past 150, so the window closes.
    timer_ = ::SetTimer(m_hWnd, kTimerId, kTimerPeriodMs, nullptr);
    return 0;
}

LRESULT LoadingFrame::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_TIMER) return OnTimer(wParam);
    return PanelDialog::HandleMessage(uMsg, wParam, lParam);
}

LRESULT LoadingFrame::OnTimer(UINT_PTR id) {
    if (id != kTimerId) return 0;
    const std::uint32_t next = progress_ + kStep;
    // The bar never shows more than 80, because the step that would pass 150 closes instead of
    // drawing.
    if (next > kCloseAbove) {
        if (timer_ != 0) {
            ::KillTimer(m_hWnd, kTimerId);
            timer_ = 0;
        }
        // Posted rather than handled here, so the close happens after this timer message returns.
        PostClose();
        return 0;
    }
    progress_ = next;
    if (load_ != nullptr) load_->SetValue(static_cast<int>(progress_));
    return 0;
}

void LoadingFrame::Notify(TNotifyUI& msg) {
    if (msg.sType == u"click" && msg.pSender != nullptr && msg.pSender->GetName() == u"closebtn") PostClose();
}

void LoadingFrame::OnFinalMessage(HWND hWnd) {
    // Covers the close-button and Escape paths, where the timer is still running, before the base
    // class deletes this object.
    if (timer_ != 0) {
        ::KillTimer(m_hWnd, kTimerId);
        timer_ = 0;
    }
    PanelDialog::OnFinalMessage(hWnd);
}

}  // namespace faderdeck
