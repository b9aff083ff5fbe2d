// The firmware update window and its check worker.
#include "firmware_frame.h"

#include <cstdio>
#include <exception>

#include "file_digest.h"
#include "mixer_ctrl.h"
#include "settings_files.h"
#include "update_service.h"

namespace faderdeck {

std::atomic<int> FirmwareFrame::runs_{0};
NembraApiDll* FirmwareFrame::leftRun_ = nullptr;

namespace {

struct Texts {
    UpdateCaptions captions;  // the version after captions.version
    const WCHAR* newVersion;  // followed by the version
    const WCHAR* downloading;
    const WCHAR* noNewVersion;
    const WCHAR* sizeFailed;
    const WCHAR* digestFailed;
    const WCHAR* verified;
    const WCHAR* verified1;  // nullptr: labelStatus1 unchanged
    const WCHAR* ready;
    const WCHAR* loadFailed;
    const WCHAR* initializing;
    const WCHAR* entering;
    const WCHAR* upgrading;
    const WCHAR* starting;
    const WCHAR* succeeded;
    const WCHAR* failed;
    const WCHAR* reconnect;  // nullptr: no second line
};

constexpr Texts kEnglish = {
    {u"Firmware", u"Current Version: ", u"Checking new version...", u"Start", u"Close"},
    u"New version\uFF1A ",
    u"Begin to download the firmware image file",
    u"Do not find any new version",
    u"File size check failed",
    u"MD5 check failed",
    u"Download finished\uFF0CDo not power off and unplug the device during the firmware",
    u"upgrading",
    u"Ready for upgrade...",
    u"Load firmware image file error",
    u"Initializing...",
    u"Entering upgrade mode...",
    u"Upgrading firmware...",
    u"Starting firmware...",
    u"Firmware upgrade finished successfully.exit this program,disconnect the device,",
    u"Firmware upgrade failed! To try again,exit this program,disconnect the device,",
    u"turn power off and on, and reconnect it.",
};

constexpr Texts kChinese = {
    {u"固件", u"当前版本: ", u"正在检测新版本...", u"开始升级", u"关闭"},
    u"新版本\uFF1A ",
    u"开始下载固件文件",
    u"未检测到新版本",
    u"文件大小校验失败",
    u"MD5 校验失败",
    u"下载完毕,固件升级过程中请勿断电和拔掉设备",
    nullptr,
    u"固件升级准备中...",
    u"加载固件文件错误",
    u"准备中...",
    u"进入固件升级模式...",
    u"固件升级中...",
    u"启动固件中...",
    u"固件升级成功!请关闭本窗口,拔掉设备,断电后通电再连接设备！",
    u"固件升级失败!请退出本程序,拔掉设备,断电后通电再连接设备, 然后再试!",
    nullptr,
};

const Texts& TextsFor(bool chinese) { return chinese ? kChinese : kEnglish; }

// What the worker works on: its own copies, never the dialog.
struct FirmwareCheckJob {
    std::shared_ptr<UpdateStepChannel> steps;
    const Texts* texts;
    std::uint32_t major;
    std::uint32_t minor;
    std::string baseUrl;
};

// The whole body into a new file; a file that could not be written whole
// is removed again.
bool StoreImage(const std::u16string& path, const std::string& body) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < body.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(body.size() - done, 1u << 20));
        DWORD written = 0;
        ok = WriteFile(file, body.data() + done, chunk, &written, nullptr) != FALSE && written == chunk;
        done += written;
    }
    ok = CloseHandle(file) != FALSE && ok;
    if (!ok) DeleteFileW(path.c_str());
    return ok;
}

// The download and its checks, each failed one with its text and bar; a
// failed exchange changes no text. An offer whose size or digest no image
// can match ends at that check without a download; one whose URL, PID or
// Version cannot be used ends as a failed exchange.
void DownloadAndVerify(FirmwareCheckJob& job, const FirmwareCheckAnswer& offer) {
    const Texts& t = *job.texts;
    UpdateStepChannel& steps = *job.steps;
    steps.PostBar(30);
    const std::string fault = FirmwareOfferFault(offer);
    const bool sizeFault = fault == "FileSize";
    const bool digestFault = fault == "FileMD5";
    if (!fault.empty() && !sizeFault && !digestFault) return;
    FirmwareImage image;
    if (fault.empty()) {
        try {
            image = DownloadFirmwareImage(job.baseUrl, offer);
        } catch (const std::exception&) {
            return;
        }
    }
    Sleep(FirmwareFrame::kDownloadPauseMs);
    if (!steps.Open()) return;
    steps.PostBar(50);
    // The bytes received, not only the length announced, against the offer
    // (an offer refused for its digest has nothing received to check).
    const auto expected = static_cast<std::uint64_t>(offer.fileSize);
    if (sizeFault || (!digestFault && (image.oversized || image.contentLength != expected ||
                                       static_cast<std::uint64_t>(image.body.size()) != expected))) {
        steps.PostText(UpdateStep::kStatusText, t.sizeFailed);
        steps.PostBar(80);
        return;
    }
    // An image that cannot be stored has no digest to match the offer's.
    const auto digestFailed = [&] {
        steps.PostText(UpdateStep::kStatusText, t.digestFailed);
        steps.PostBar(90);
    };
    if (digestFault) return digestFailed();
    const std::u16string folder = GetUserDataFolder();
    if (folder.empty()) return digestFailed();
    const std::u16string path = folder + u"\\P" + WidenAscii(offer.pid) + u"_V" + WidenAscii(offer.version) + u".bin";
    if (!StoreImage(path, image.body)) return digestFailed();
    if (ComputeFileMd5(path) != offer.fileMd5) return digestFailed();
    steps.PostText(UpdateStep::kStatusText, t.verified);
    if (t.verified1 != nullptr) steps.PostText(UpdateStep::kStatus1Text, t.verified1);
    steps.PostBar(100);
    UpdateStep ready;
    ready.kind = UpdateStep::kShowButton;
    ready.path = path;
    ready.image = std::make_shared<const std::string>(std::move(image.body));
    steps.Post(std::move(ready));
}

void CheckFirmware(void* context) {
    std::unique_ptr<FirmwareCheckJob> job(static_cast<FirmwareCheckJob*>(context));
    const Texts& t = *job->texts;
    UpdateStepChannel& steps = *job->steps;
    FirmwareCheckAnswer offer;
    bool offered = false;
    try {
        offer = RequestFirmwareCheck(job->baseUrl, BuiltInUpdateIdentity());
        offered = offer.code == 1 && (static_cast<std::uint32_t>(offer.major) != job->major ||
                                      static_cast<std::uint32_t>(offer.minor) != job->minor);
    } catch (const std::exception&) {
        offered = false;
    }
    if (!offered) {
        steps.PostText(UpdateStep::kCheckText, t.noNewVersion);
        return;
    }
    steps.PostText(UpdateStep::kCheckText,
                   t.newVersion + FirmwareFrame::VersionText(static_cast<std::uint32_t>(offer.major),
                                                             static_cast<std::uint32_t>(offer.minor)));
    steps.PostText(UpdateStep::kStatusText, t.downloading);
    steps.PostBar(10);
    Sleep(FirmwareFrame::kOfferPauseMs);
    if (!steps.Open()) return;
    DownloadAndVerify(*job, offer);
}

}  // namespace

FirmwareFrame::FirmwareFrame(std::uint32_t language, CWindowWnd* owner, std::uint32_t major, std::uint32_t minor,
                             NembraApiDll& api, std::string baseUrl)
    : UpdateDialog(language, owner), api_(api), baseUrl_(std::move(baseUrl)), major_(major), minor_(minor) {}

void FirmwareFrame::ShowModalOver(std::uint32_t language, CWindowWnd* owner, std::uint32_t major,
                                  std::uint32_t minor) {
    RunModalDialog(new FirmwareFrame(language, owner, major, minor), owner);
}

bool FirmwareFrame::RunInProgress() { return runs_.load() != 0 || LeftRunGoing(); }

bool FirmwareFrame::LeftRunGoing() {
    if (leftRun_ == nullptr) return false;
    // States 1 to 4: started, entering DFU mode, transfer, returning to run
    // mode. A failed query counts as the end.
    std::uint32_t state = 0;
    return leftRun_->GetDfuStatus != nullptr &&
           leftRun_->GetDfuStatus(&state, nullptr, nullptr, nullptr) == 0 && state >= 1 && state <= 4;
}

void FirmwareFrame::EndLeftRun() {
    if (leftRun_ == nullptr) return;
    if (leftRun_->EndDfuProc != nullptr) (void)leftRun_->EndDfuProc();
    if (leftRun_->UnloadFirmwareImage != nullptr) (void)leftRun_->UnloadFirmwareImage();
    leftRun_ = nullptr;
}

std::u16string FirmwareFrame::VersionText(std::uint32_t major, std::uint32_t minor) {
    char text[32];
    std::snprintf(text, sizeof text, "%x%02x", major, minor);
    return WidenAscii(text);
}

LRESULT FirmwareFrame::OnCreate() {
    BuildShell(u"Firmware.xml", TextsFor(Chinese()).captions, VersionText(major_, minor_));
    StartCheckTimer(kCheckTimer);
    imagePath_.clear();
    return 0;
}

LRESULT FirmwareFrame::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) {
    if (running_ && uMsg == WM_KEYDOWN && wParam == VK_ESCAPE) {
        bHandled = true;
        return 1;
    }
    return UpdateDialog::MessageHandler(uMsg, wParam, lParam, bHandled);
}

void FirmwareFrame::StartCheck() {
    auto* job = new FirmwareCheckJob{Steps(), &TextsFor(Chinese()), major_, minor_, baseUrl_};
    if (!StartDetachedWorker(&CheckFirmware, job)) delete job;
}

void FirmwareFrame::OnTimer(UINT_PTR id) {
    if (id == kProgressTimer && progressTimer_ != 0) ShowProgress(PollDfuProgress(api_), false);
}

void FirmwareFrame::TakeOffer(UpdateStep& step) {
    imagePath_ = step.path;
    image_ = step.image;
}

// The start button: flashes the verified image, once.
void FirmwareFrame::OnAction() {
    if (runStarted_ || image_ == nullptr || imagePath_.empty()) return;
    const Texts& t = TextsFor(Chinese());
    SetStatus1(u"");
    // A run a closed window left still goes: the library would refuse this
    // start, and ending the refused start would abort that run. It is
    // refused here, and the button stays for a try after that run's end.
    if (LeftRunGoing()) {
        SetStatus(t.loadFailed);
        return;
    }
    // A left run that has ended holds the library (its end state, its
    // image) until it is ended there; only then can another run start.
    EndLeftRun();
    runStarted_ = true;
    if (CControlUI* button = ActionButton()) button->SetEnabled(false);
    // The bytes whose size and digest were checked are the ones flashed,
    // whatever became of the file since.
    const bool started =
        api_.LoadFirmwareImageFromBuffer != nullptr && api_.StartDfuDownload != nullptr &&
        api_.LoadFirmwareImageFromBuffer(image_->data(), static_cast<uint32_t>(image_->size()), 0) == 0 &&
        api_.StartDfuDownload(0, 0, 0) == 0;
    if (!started) {
        if (api_.EndDfuProc != nullptr) (void)api_.EndDfuProc();
        if (api_.UnloadFirmwareImage != nullptr) (void)api_.UnloadFirmwareImage();
        SetStatus(t.loadFailed);
        return;
    }
    running_ = true;
    ++runs_;
    SetStatus(t.ready);
    progressTimer_ = ::SetTimer(m_hWnd, kProgressTimer, kProgressPeriodMs, nullptr);
    ShowProgress(PollDfuProgress(api_), true);
}

void FirmwareFrame::ShowProgress(int percent, bool first) {
    const Texts& t = TextsFor(Chinese());
    if (percent == 100) {
        SetStatus(t.succeeded);
        if (t.reconnect != nullptr) SetStatus1(t.reconnect);
        SetBar(100);
        EndRun(true);
        return;
    }
    // A failed run, or (after the start) an idle library: the run is over
    // without success. The first poll may see a run that already ended.
    if (percent < 0 || (percent == 0 && !first)) {
        SetStatus(t.failed);
        if (t.reconnect != nullptr) SetStatus1(t.reconnect);
        EndRun(false);
        return;
    }
    if (percent > 100 || percent == 0) return;
    SetBar(percent);
    if (first) return;  // "Ready for upgrade..." stays until the first tick
    if (percent <= 5) {
        SetStatus(t.initializing);
    } else if (percent <= 10) {
        SetStatus(t.entering);
    } else if (percent <= 90) {
        SetStatus(t.upgrading);
    } else if (percent <= 95) {
        SetStatus(t.starting);
    }
}

void FirmwareFrame::EndRun(bool) {
    if (progressTimer_ != 0) ::KillTimer(m_hWnd, progressTimer_);
    progressTimer_ = 0;
    if (api_.EndDfuProc != nullptr) (void)api_.EndDfuProc();
    if (api_.UnloadFirmwareImage != nullptr) (void)api_.UnloadFirmwareImage();
    if (running_) --runs_;
    running_ = false;
}

void FirmwareFrame::OnFinalMessage(HWND hWnd) {
    if (progressTimer_ != 0) ::KillTimer(hWnd, progressTimer_);
    progressTimer_ = 0;
    // A window that goes with a run still going (closed, or its owner
    // destroyed it) leaves the run and its image to the library.
    if (running_) {
        --runs_;
        leftRun_ = &api_;
    }
    running_ = false;
    UpdateDialog::OnFinalMessage(hWnd);
}

}  // namespace faderdeck
