// The software update window and its check worker.
#include "software_frame.h"

#include <cstdio>
#include <exception>

#include "update_service.h"

namespace faderdeck {

namespace {

constexpr int kChineseFont = 8;
constexpr int kEnglishFont = 3;
constexpr const WCHAR* kUpdateQuestion = u"点击确认关闭现有程序以便更新.";

struct Texts {
    const WCHAR* title;
    const WCHAR* version;  // followed by the release date
    const WCHAR* checking;
    const WCHAR* update;
    const WCHAR* close;
    const WCHAR* newVersion;  // followed by the offered release date
    const WCHAR* newUpdate;
    const WCHAR* noNewVersion;
};

constexpr Texts kEnglish = {u"Software",    u"Current Version: ", u"Checking new version...",    u"Update",
                            u"Close",       u"New version\uFF1A ", u"new update", u"Do not find any new version"};
constexpr Texts kChinese = {u"控制面板", u"当前版本: ", u"正在检测新版本...", u"确定更新",
                            u"关闭",     u"新版本\uFF1A ", u"发现新版本", u"未检测到新版本"};

const Texts& TextsFor(std::uint32_t language) { return language == 1 ? kChinese : kEnglish; }

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

struct SoftwareCheckJob {
    std::shared_ptr<UpdateStepChannel> steps;
    std::uint32_t language;
    std::string baseUrl;
};

void Post(SoftwareCheckJob& job, UpdateStep::Kind kind, const std::u16string& text, int value = 0) {
    UpdateStep step;
    step.kind = kind;
    step.text = text;
    step.value = value;
    job.steps->Post(std::move(step));
}

void CheckSoftware(void* context) {
    std::unique_ptr<SoftwareCheckJob> job(static_cast<SoftwareCheckJob*>(context));
    const Texts& t = TextsFor(job->language);
    const UpdateIdentity& identity = BuiltInUpdateIdentity();
    try {
        Post(*job, UpdateStep::kBar, u"", 80);
        const SoftwareCheckAnswer answer =
            RequestSoftwareCheck(job->baseUrl, identity.pid, identity.rdate, kCheckTimeoutMs);
        Post(*job, UpdateStep::kBar, u"", 100);
        // The service's Code decides; the declined release is not consulted here.
        if (answer.code == 1) {
            char date[16];
            std::snprintf(date, sizeof date, "%d", answer.releaseDate);
            Post(*job, UpdateStep::kCheckText, t.newVersion + Widen(date));
            Post(*job, UpdateStep::kStatusText, t.newUpdate);
            Post(*job, UpdateStep::kShowButton, u"");
            return;
        }
    } catch (const std::exception&) {
    }
    Post(*job, UpdateStep::kCheckText, t.noNewVersion);
}

std::u16string ProgramFolder() {
    std::u16string folder = CPaintManagerUI::GetInstancePath().GetData();
    if (!folder.empty() && folder.back() != u'\\') folder.push_back(u'\\');
    return folder;
}

}  // namespace

SoftwareFrame::SoftwareFrame(std::uint32_t language, CWindowWnd* owner, std::u16string programFolder,
                             std::string baseUrl)
    : PanelDialog(language, owner), programFolder_(std::move(programFolder)), baseUrl_(std::move(baseUrl)) {}

void SoftwareFrame::ShowModalOver(std::uint32_t language, CWindowWnd* owner) {
    RunModalDialog(new SoftwareFrame(language, owner, ProgramFolder()), owner);
}

LPCTSTR SoftwareFrame::GetWindowClassName() const { return u"ZRQ_J4M"; }

LRESULT SoftwareFrame::OnCreate() {
    LoadLayout(u"Software.xml");
    steps_ = std::make_shared<UpdateStepChannel>(m_hWnd);
    labelCheckVersion_ = pm_.FindControl(u"labelCheckVersion");
    labelStatus1_ = pm_.FindControl(u"labelStatus1");
    labelStatus_ = pm_.FindControl(u"labelStatus");
    progress_ = dynamic_cast<CProgressUI*>(pm_.FindControl(u"DFUProgress"));
    updateButton_ = pm_.FindControl(u"dfubtn");
    if (updateButton_ != nullptr) updateButton_->SetVisible(false);

    const Texts& t = TextsFor(language_);
    const int font = language_ == 1 ? kChineseFont : kEnglishFont;
    auto write = [&](const WCHAR* name, const std::u16string& text) {
        if (auto* label = dynamic_cast<CLabelUI*>(pm_.FindControl(name))) {
            label->SetText(text.c_str());
            label->SetFont(font);
        }
    };
    write(u"labelTitle", t.title);
    write(u"labelVersion", t.version + Widen(BuiltInUpdateIdentity().rdate));
    write(u"labelCheckVersion", t.checking);
    if (updateButton_ != nullptr) updateButton_->SetText(t.update);
    if (CControlUI* close = pm_.FindControl(u"closebtn")) close->SetToolTip(t.close);
    SetBar(20);
    checkTimer_ = ::SetTimer(m_hWnd, kCheckTimer, kCheckDelayMs, nullptr);
    return 0;
}

LRESULT SoftwareFrame::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_TIMER) {
        // The check runs once, and never after the window has gone.
        if (static_cast<UINT_PTR>(wParam) == kCheckTimer && checkTimer_ != 0) {
            ::KillTimer(m_hWnd, checkTimer_);
            checkTimer_ = 0;
            SetBar(60);
            auto* job = new SoftwareCheckJob{steps_, language_, baseUrl_};
            if (!StartDetachedWorker(&CheckSoftware, job)) delete job;
        }
        return 0;
    }
    if (uMsg == UpdateStepMessage) {
        ApplySteps();
        return 0;
    }
    return PanelDialog::HandleMessage(uMsg, wParam, lParam);
}

void SoftwareFrame::ApplySteps() {
    UpdateStep step;
    if (steps_->Take(&step)) {
        switch (step.kind) {
        case UpdateStep::kCheckText:
            if (labelCheckVersion_ != nullptr) labelCheckVersion_->SetText(step.text.c_str());
            break;
        case UpdateStep::kStatusText:
            if (labelStatus_ != nullptr) labelStatus_->SetText(step.text.c_str());
            break;
        case UpdateStep::kStatus1Text:
            if (labelStatus1_ != nullptr) labelStatus1_->SetText(step.text.c_str());
            break;
        case UpdateStep::kBar: SetBar(step.value); break;
        case UpdateStep::kShowButton:
            if (updateButton_ != nullptr) updateButton_->SetVisible(true);
            break;
        }
    }
}

void SoftwareFrame::Notify(TNotifyUI& msg) {
    if (msg.sType != u"click" || msg.pSender == nullptr) return;
    const CDuiString name = msg.pSender->GetName();
    if (name == u"closebtn") {
        PostClose();
    } else if (name == u"dfubtn") {
        OnUpdateClick();
    }
}

void SoftwareFrame::OnUpdateClick() {
    if (MessageBoxW(nullptr, kUpdateQuestion, kUpdateCaption, MB_ICONINFORMATION | MB_OKCANCEL) != IDOK) return;
    const UpdateIdentity& identity = BuiltInUpdateIdentity();
    // The updater first: the control panel ends only once it runs.
    if (!StartUpdater(programFolder_, identity.pid.c_str(), identity.rdate.c_str())) {
        ReportUpdaterNotStarted(m_hWnd, programFolder_);
        return;
    }
    const HWND owner = owner_ != nullptr ? owner_->GetHWND() : nullptr;
    PostClose();
    if (owner != nullptr) ::PostMessageW(owner, WM_COMMAND, kExitCommand, 0);
}

void SoftwareFrame::SetBar(int value) {
    if (progress_ != nullptr) progress_->SetValue(value);
}

void SoftwareFrame::OnFinalMessage(HWND hWnd) {
    if (checkTimer_ != 0) ::KillTimer(hWnd, checkTimer_);
    checkTimer_ = 0;
    if (steps_ != nullptr) steps_->Close();
    PanelDialog::OnFinalMessage(hWnd);
}

}  // namespace faderdeck
