// The update windows' shell.
#include "update_dialog.h"

namespace faderdeck {

namespace {

constexpr int kEnglishFont = 3;

}  // namespace

std::u16string WidenAscii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

LPCTSTR UpdateDialog::GetWindowClassName() const { return u"ZRQ_J4M"; }

void UpdateDialog::BuildShell(LPCTSTR layout, const UpdateCaptions& captions, const std::u16string& version) {
    LoadLayout(layout);
    steps_ = std::make_shared<UpdateStepChannel>(m_hWnd);
    labelCheckVersion_ = pm_.FindControl(u"labelCheckVersion");
    labelStatus1_ = pm_.FindControl(u"labelStatus1");
    labelStatus_ = pm_.FindControl(u"labelStatus");
    progress_ = dynamic_cast<CProgressUI*>(pm_.FindControl(u"DFUProgress"));
    actionButton_ = pm_.FindControl(u"dfubtn");
    if (actionButton_ != nullptr) actionButton_->SetVisible(false);

    const int font = Chinese() ? kChineseFont : kEnglishFont;
    auto write = [&](const WCHAR* name, const std::u16string& text) {
        if (auto* label = dynamic_cast<CLabelUI*>(pm_.FindControl(name))) {
            label->SetText(text.c_str());
            label->SetFont(font);
        }
    };
    write(u"labelTitle", captions.title);
    write(u"labelVersion", captions.version + version);
    write(u"labelCheckVersion", captions.checking);
    if (actionButton_ != nullptr) actionButton_->SetText(captions.action);
    if (CControlUI* close = pm_.FindControl(u"closebtn")) close->SetToolTip(captions.close);
}

void UpdateDialog::StartCheckTimer(UINT_PTR id) {
    checkTimerId_ = id;
    checkTimer_ = ::SetTimer(m_hWnd, id, kCheckDelayMs, nullptr);
}

LRESULT UpdateDialog::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_TIMER: {
        const auto id = static_cast<UINT_PTR>(wParam);
        if (id != checkTimerId_) {
            OnTimer(id);
        } else if (checkTimer_ != 0) {
            // The check runs once, and never after the window has gone.
            ::KillTimer(m_hWnd, checkTimer_);
            checkTimer_ = 0;
            StartCheck();
        }
        return 0;
    }
    case UpdateStepMessage: ApplySteps(); return 0;
    default: break;
    }
    return PanelDialog::HandleMessage(uMsg, wParam, lParam);
}

void UpdateDialog::Notify(TNotifyUI& msg) {
    if (msg.sType != u"click" || msg.pSender == nullptr) return;
    const CDuiString name = msg.pSender->GetName();
    if (name == u"closebtn") {
        OnCloseClick();
    } else if (name == u"dfubtn") {
        OnAction();
    }
}

void UpdateDialog::ApplySteps() {
    UpdateStep step;
    if (!steps_->Take(&step)) return;
    switch (step.kind) {
    case UpdateStep::kCheckText: SetText(labelCheckVersion_, step.text); break;
    case UpdateStep::kStatusText: SetText(labelStatus_, step.text); break;
    case UpdateStep::kStatus1Text: SetText(labelStatus1_, step.text); break;
    case UpdateStep::kBar: SetBar(step.value); break;
    case UpdateStep::kShowButton:
        TakeOffer(step);
        if (actionButton_ != nullptr) actionButton_->SetVisible(true);
        break;
    }
}

void UpdateDialog::SetText(CControlUI* control, const std::u16string& text) {
    if (control != nullptr) control->SetText(text.c_str());
}

void UpdateDialog::SetBar(int value) {
    if (progress_ != nullptr) progress_->SetValue(value);
}

void UpdateDialog::OnFinalMessage(HWND hWnd) {
    if (checkTimer_ != 0) ::KillTimer(hWnd, checkTimer_);
    checkTimer_ = 0;
    if (steps_ != nullptr) steps_->Close();
    PanelDialog::OnFinalMessage(hWnd);
}

}  // namespace faderdeck
