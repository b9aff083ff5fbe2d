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

namespace {

constexpr int kChineseFont = 8;
constexpr int kEnglishFont = 3;

struct Texts {
    const WCHAR* title;
    const WCHAR* version;  // followed by the version
    const WCHAR* checking;
    const WCHAR* start;
    const WCHAR* close;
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
    u"Firmware",
    u"Current Version: ",
    u"Checking new version...",
    u"Start",
    u"Close",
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
    u"固件",
    u"当前版本: ",
    u"正在检测新版本...",
    u"开始升级",
    u"关闭",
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

const Texts& TextsFor(std::uint32_t language) { return language == 1 ? kChinese : kEnglish; }

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// What the worker works on: its own copies, never the dialog.
struct FirmwareCheckJob {
    std::shared_ptr<UpdateStepChannel> steps;
    std::uint32_t language;
    std::uint32_t major;
    std::uint32_t minor;
    std::string baseUrl;
};

void PostText(FirmwareCheckJob& job, UpdateStep::Kind kind, const std::u16string& text) {
    UpdateStep step;
    step.kind = kind;
    step.text = text;
    job.steps->Post(std::move(step));
}

void PostBar(FirmwareCheckJob& job, int value) {
    UpdateStep step;
    step.kind = UpdateStep::kBar;
    step.value = value;
    job.steps->Post(std::move(step));
}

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

// The download and its checks; a failed exchange (or file) changes no text.
void DownloadAndVerify(FirmwareCheckJob& job, const FirmwareCheckAnswer& offer) {
    const Texts& t = TextsFor(job.language);
    PostBar(job, 30);
    FirmwareImage image;
    try {
        image = DownloadFirmwareImage(job.baseUrl, offer);
    } catch (const std::exception&) {
        return;
    }
    Sleep(FirmwareFrame::kDownloadPauseMs);
    if (!job.steps->Open()) return;
    PostBar(job, 50);
    // The bytes received, not only the length announced, against the offer.
    const auto expected = static_cast<std::uint64_t>(offer.fileSize);
    if (image.contentLength != expected || static_cast<std::uint64_t>(image.body.size()) != expected) {
        PostText(job, UpdateStep::kStatusText, t.sizeFailed);
        PostBar(job, 80);
        return;
    }
    const std::u16string folder = GetUserDataFolder();
    if (folder.empty()) return;
    const std::u16string path = folder + u"\\P" + Widen(offer.pid) + u"_V" + Widen(offer.version) + u".bin";
    if (!StoreImage(path, image.body)) return;
    if (ComputeFileMd5(path) != offer.fileMd5) {
        PostText(job, UpdateStep::kStatusText, t.digestFailed);
        PostBar(job, 90);
        return;
    }
    PostText(job, UpdateStep::kStatusText, t.verified);
    if (t.verified1 != nullptr) PostText(job, UpdateStep::kStatus1Text, t.verified1);
    PostBar(job, 100);
    UpdateStep ready;
    ready.kind = UpdateStep::kShowButton;
    ready.path = path;
    ready.image = std::make_shared<const std::string>(std::move(image.body));
    job.steps->Post(std::move(ready));
}

void CheckFirmware(void* context) {
    std::unique_ptr<FirmwareCheckJob> job(static_cast<FirmwareCheckJob*>(context));
    const Texts& t = TextsFor(job->language);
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
        PostText(*job, UpdateStep::kCheckText, t.noNewVersion);
        return;
    }
    PostText(*job, UpdateStep::kCheckText,
             t.newVersion + FirmwareFrame::VersionText(static_cast<std::uint32_t>(offer.major),
                                                       static_cast<std::uint32_t>(offer.minor)));
    PostText(*job, UpdateStep::kStatusText, t.downloading);
    PostBar(*job, 10);
    Sleep(FirmwareFrame::kOfferPauseMs);
    if (!job->steps->Open()) return;
    DownloadAndVerify(*job, offer);
}

}  // namespace

FirmwareFrame::FirmwareFrame(std::uint32_t language, CWindowWnd* owner, std::uint32_t major, std::uint32_t minor,
                             NembraApiDll& api, std::string baseUrl)
    : PanelDialog(language, owner), api_(api), baseUrl_(std::move(baseUrl)), major_(major), minor_(minor) {}

void FirmwareFrame::ShowModalOver(std::uint32_t language, CWindowWnd* owner, std::uint32_t major,
                                  std::uint32_t minor) {
    RunModalDialog(new FirmwareFrame(language, owner, major, minor), owner);
}

std::u16string FirmwareFrame::VersionText(std::uint32_t major, std::uint32_t minor) {
    char text[32];
    std::snprintf(text, sizeof text, "%x%02x", major, minor);
    return Widen(text);
}

LPCTSTR FirmwareFrame::GetWindowClassName() const { return u"ZRQ_J4M"; }

LRESULT FirmwareFrame::OnCreate() {
    LoadLayout(u"Firmware.xml");
    steps_ = std::make_shared<UpdateStepChannel>(m_hWnd);
    labelCheckVersion_ = pm_.FindControl(u"labelCheckVersion");
    labelStatus1_ = pm_.FindControl(u"labelStatus1");
    labelStatus_ = pm_.FindControl(u"labelStatus");
    progress_ = dynamic_cast<CProgressUI*>(pm_.FindControl(u"DFUProgress"));
    dfuButton_ = pm_.FindControl(u"dfubtn");
    if (dfuButton_ != nullptr) dfuButton_->SetVisible(false);

    const Texts& t = TextsFor(language_);
    const int font = Chinese() ? kChineseFont : kEnglishFont;
    auto write = [&](const WCHAR* name, const std::u16string& text) {
        if (auto* label = dynamic_cast<CLabelUI*>(pm_.FindControl(name))) {
            label->SetText(text.c_str());
            label->SetFont(font);
        }
    };
    write(u"labelTitle", t.title);
    write(u"labelVersion", t.version + VersionText(major_, minor_));
    write(u"labelCheckVersion", t.checking);
    if (dfuButton_ != nullptr) dfuButton_->SetText(t.start);
    if (CControlUI* close = pm_.FindControl(u"closebtn")) close->SetToolTip(t.close);

    checkTimer_ = ::SetTimer(m_hWnd, kCheckTimer, kCheckDelayMs, nullptr);
    imagePath_.clear();
    return 0;
}

LRESULT FirmwareFrame::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_TIMER:
        OnTimer(static_cast<UINT_PTR>(wParam));
        return 0;
    case UpdateStepMessage:
        ApplySteps();
        return 0;
    case WM_CLOSE:
        if (running_) return 0;  // the run ends first
        break;
    default: break;
    }
    return PanelDialog::HandleMessage(uMsg, wParam, lParam);
}

LRESULT FirmwareFrame::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) {
    if (running_ && uMsg == WM_KEYDOWN && wParam == VK_ESCAPE) {
        bHandled = true;
        return 1;
    }
    return PanelDialog::MessageHandler(uMsg, wParam, lParam, bHandled);
}

void FirmwareFrame::Notify(TNotifyUI& msg) {
    if (msg.sType != u"click" || msg.pSender == nullptr) return;
    const CDuiString name = msg.pSender->GetName();
    if (name == u"closebtn") {
        if (!running_) PostClose();
    } else if (name == u"dfubtn") {
        StartRun();
    }
}

void FirmwareFrame::OnTimer(UINT_PTR id) {
    if (id == kCheckTimer) {
        // The check runs once, and never after the window has gone.
        if (checkTimer_ == 0) return;
        ::KillTimer(m_hWnd, checkTimer_);
        checkTimer_ = 0;
        auto* job = new FirmwareCheckJob{steps_, language_, major_, minor_, baseUrl_};
        if (!StartDetachedWorker(&CheckFirmware, job)) delete job;
    } else if (id == kProgressTimer && progressTimer_ != 0) {
        ShowProgress(PollDfuProgress(api_), false);
    }
}

void FirmwareFrame::ApplySteps() {
    UpdateStep step;
    if (steps_->Take(&step)) {
        switch (step.kind) {
        case UpdateStep::kCheckText: SetText(labelCheckVersion_, step.text); break;
        case UpdateStep::kStatusText: SetText(labelStatus_, step.text); break;
        case UpdateStep::kStatus1Text: SetText(labelStatus1_, step.text); break;
        case UpdateStep::kBar: SetBar(step.value); break;
        case UpdateStep::kShowButton:
            // The path and the bytes first, then the button.
            imagePath_ = step.path;
            image_ = step.image;
            if (dfuButton_ != nullptr) dfuButton_->SetVisible(true);
            break;
        }
    }
}

void FirmwareFrame::StartRun() {
    if (runStarted_ || image_ == nullptr || imagePath_.empty()) return;
    runStarted_ = true;
    if (dfuButton_ != nullptr) dfuButton_->SetEnabled(false);
    SetText(labelStatus1_, u"");
    const Texts& t = TextsFor(language_);
    // The bytes whose size and digest were checked are the ones flashed,
    // whatever became of the file since.
    const bool started =
        api_.LoadFirmwareImageFromBuffer != nullptr && api_.StartDfuDownload != nullptr &&
        api_.LoadFirmwareImageFromBuffer(image_->data(), static_cast<uint32_t>(image_->size()), 0) == 0 &&
        api_.StartDfuDownload(0, 0, 0) == 0;
    if (!started) {
        if (api_.EndDfuProc != nullptr) (void)api_.EndDfuProc();
        if (api_.UnloadFirmwareImage != nullptr) (void)api_.UnloadFirmwareImage();
        SetText(labelStatus_, t.loadFailed);
        return;
    }
    running_ = true;
    ++runs_;
    SetText(labelStatus_, t.ready);
    progressTimer_ = ::SetTimer(m_hWnd, kProgressTimer, kProgressPeriodMs, nullptr);
    ShowProgress(PollDfuProgress(api_), true);
}

void FirmwareFrame::ShowProgress(int percent, bool first) {
    const Texts& t = TextsFor(language_);
    if (percent == 100) {
        SetText(labelStatus_, t.succeeded);
        if (t.reconnect != nullptr) SetText(labelStatus1_, t.reconnect);
        SetBar(100);
        EndRun(true);
        return;
    }
    // A failed run, or (after the start) an idle library: the run is over
    // without success. The first poll may see a run that already ended.
    if (percent < 0 || (percent == 0 && !first)) {
        SetText(labelStatus_, t.failed);
        if (t.reconnect != nullptr) SetText(labelStatus1_, t.reconnect);
        EndRun(false);
        return;
    }
    if (percent > 100 || percent == 0) return;
    SetBar(percent);
    if (first) return;  // "Ready for upgrade..." stays until the first tick
    if (percent <= 5) {
        SetText(labelStatus_, t.initializing);
    } else if (percent <= 10) {
        SetText(labelStatus_, t.entering);
    } else if (percent <= 90) {
        SetText(labelStatus_, t.upgrading);
    } else if (percent <= 95) {
        SetText(labelStatus_, t.starting);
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

void FirmwareFrame::SetText(CControlUI* control, const std::u16string& text) {
    if (control != nullptr) control->SetText(text.c_str());
}

void FirmwareFrame::SetBar(int value) {
    if (progress_ != nullptr) progress_->SetValue(value);
}

void FirmwareFrame::OnFinalMessage(HWND hWnd) {
    if (checkTimer_ != 0) ::KillTimer(hWnd, checkTimer_);
    checkTimer_ = 0;
    if (progressTimer_ != 0) ::KillTimer(hWnd, progressTimer_);
    progressTimer_ = 0;
    // A window that goes with a run still going (its owner destroyed it)
    // leaves the run to the library; the count follows the window.
    if (running_) --runs_;
    running_ = false;
    if (steps_ != nullptr) steps_->Close();
    PanelDialog::OnFinalMessage(hWnd);
}

}  // namespace faderdeck
