// The firmware update window: a modal dialog over the main window. Two
// seconds after it opens a worker asks the update service for this device
// model's firmware; an offer of another version than the device runs is
// downloaded into the per-user data folder and checked (the size received
// against the offer's, the MD5 digest of the stored file against the
// offer's). A verified image shows the start button; pressing it flashes
// exactly the verified bytes through the API library's DFU functions, and a
// timer shows the run's progress until it succeeds or fails.
//
// The window closes in every state. Closed during a run, it ends only the
// polling: the run goes on in the library to its own end with the image
// loaded there, and RunInProgress tells the main window not to exit until
// that end. Escape does not close the window during a run (it would end the
// program, and with it the run). A start while such a left run goes is
// refused without touching it; once it is over, the next start ends it in
// the library first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "nembra_api_dll.h"
#include "software_update.h"
#include "update_dialog.h"

namespace faderdeck {

class FirmwareFrame : public UpdateDialog {
public:
    static constexpr UINT_PTR kCheckTimer = 5;
    static constexpr UINT_PTR kProgressTimer = 6;
    static constexpr UINT kProgressPeriodMs = 500;
    // The worker's pauses after an offer and after the image arrived.
    static constexpr DWORD kOfferPauseMs = 2000;
    static constexpr DWORD kDownloadPauseMs = 1000;

    // `major` and `minor`: the device's firmware version (its bcdDevice's
    // two bytes). The object deletes itself when its window is gone.
    FirmwareFrame(std::uint32_t language, CWindowWnd* owner, std::uint32_t major, std::uint32_t minor,
                  NembraApiDll& api = g_nembraApi, std::string baseUrl = UpdateServiceBaseUrl());

    // Creates the window owned by `owner`, centres it and runs it modal; the
    // frame is gone when this returns.
    static void ShowModalOver(std::uint32_t language, CWindowWnd* owner, std::uint32_t major, std::uint32_t minor);

    // A run started by a firmware window of this process has not ended: one
    // a window polls, or one a closed window left to the library, until the
    // library reports its end. UI thread.
    static bool RunInProgress();

    // "%x%02x" of a version (1, 5 gives "105").
    static std::u16string VersionText(std::uint32_t major, std::uint32_t minor);

    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;

    // What the window shows, for its owner's tests.
    bool Running() const { return running_; }
    const std::u16string& ImagePath() const { return imagePath_; }

protected:
    void OnFinalMessage(HWND hWnd) override;
    ~FirmwareFrame() override = default;

private:
    LRESULT OnCreate() override;
    void StartCheck() override;
    void OnTimer(UINT_PTR id) override;
    void OnAction() override;
    // The verified image's file and bytes, before the start button shows.
    void TakeOffer(UpdateStep& step) override;
    // One poll's percentage: the bar and the band's text, or the end.
    void ShowProgress(int percent, bool first);
    void EndRun(bool succeeded);
    // The run a closed window left has not ended yet.
    static bool LeftRunGoing();
    // Ends a left run in its library (its end state and its image), once
    // that run is over; nothing when there is none.
    static void EndLeftRun();

    NembraApiDll& api_;
    std::string baseUrl_;
    std::uint32_t major_;
    std::uint32_t minor_;
    UINT_PTR progressTimer_ = 0;
    std::u16string imagePath_;
    std::shared_ptr<const std::string> image_;
    bool runStarted_ = false;
    bool running_ = false;

    static std::atomic<int> runs_;
    // The library of a run whose window closed before its end; null when
    // none, or once a window's start has ended that run in the library.
    static NembraApiDll* leftRun_;
};

}  // namespace faderdeck
