// The software update window and its check worker.
#include "software_frame.h"

#include <cstdio>
#include <exception>

#include "update_service.h"

namespace faderdeck {

namespace {

constexpr const WCHAR* kUpdateQuestion = u"点击确认关闭现有程序以便更新.";

struct Texts {
    UpdateCaptions captions;  // the release date after captions.version
    const WCHAR* newVersion;  // followed by the offered release date
    const WCHAR* newUpdate;
    const WCHAR* noNewVersion;
};

constexpr Texts kEnglish = {{u"Software", u"Current Version: ", u"Checking new version...", u"Update", u"Close"},
                            u"New version\uFF1A ",
                            u"new update",
                            u"Do not find any new version"};
constexpr Texts kChinese = {{u"控制面板", u"当前版本: ", u"正在检测新版本...", u"确定更新", u"关闭"},
                            u"新版本\uFF1A ",
                            u"发现新版本",
                            u"未检测到新版本"};

const Texts& TextsFor(bool chinese) { return chinese ? kChinese : kEnglish; }

struct SoftwareCheckJob {
    std::shared_ptr<UpdateStepChannel> steps;
    const Texts* texts;
    std::string baseUrl;
};

void CheckSoftware(void* context) {
    std::unique_ptr<SoftwareCheckJob> job(static_cast<SoftwareCheckJob*>(context));
    const Texts& t = *job->texts;
    UpdateStepChannel& steps = *job->steps;
    const UpdateIdentity& identity = BuiltInUpdateIdentity();
    try {
        steps.PostBar(80);
        const SoftwareCheckAnswer answer =
            RequestSoftwareCheck(job->baseUrl, identity.pid, identity.rdate, kCheckTimeoutMs);
        steps.PostBar(100);
        // The service's Code decides; the declined release is not consulted here.
        if (answer.code == 1) {
            char date[16];
            std::snprintf(date, sizeof date, "%d", answer.releaseDate);
            steps.PostText(UpdateStep::kCheckText, t.newVersion + WidenAscii(date));
            steps.PostText(UpdateStep::kStatusText, t.newUpdate);
            UpdateStep offer;
            offer.kind = UpdateStep::kShowButton;
            steps.Post(std::move(offer));
            return;
        }
    } catch (const std::exception&) {
    }
    steps.PostText(UpdateStep::kCheckText, t.noNewVersion);
}

std::u16string ProgramFolder() {
    std::u16string folder = CPaintManagerUI::GetInstancePath().GetData();
    if (!folder.empty() && folder.back() != u'\\') folder.push_back(u'\\');
    return folder;
}

}  // namespace

SoftwareFrame::SoftwareFrame(std::uint32_t language, CWindowWnd* owner, std::u16string programFolder,
                             std::string baseUrl)
    : UpdateDialog(language, owner), programFolder_(std::move(programFolder)), baseUrl_(std::move(baseUrl)) {}

void SoftwareFrame::ShowModalOver(std::uint32_t language, CWindowWnd* owner) {
    RunModalDialog(new SoftwareFrame(language, owner, ProgramFolder()), owner);
}

LRESULT SoftwareFrame::OnCreate() {
    BuildShell(u"Software.xml", TextsFor(Chinese()).captions, WidenAscii(BuiltInUpdateIdentity().rdate));
    SetBar(20);
    StartCheckTimer(kCheckTimer);
    return 0;
}

void SoftwareFrame::StartCheck() {
    SetBar(60);
    auto* job = new SoftwareCheckJob{Steps(), &TextsFor(Chinese()), baseUrl_};
    if (!StartDetachedWorker(&CheckSoftware, job)) delete job;
}

void SoftwareFrame::OnAction() {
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

}  // namespace faderdeck
