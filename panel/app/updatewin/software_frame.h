// The software update window: a modal dialog over the main window, opened
// from its menu. Two seconds after it opens a worker asks the update service
// for a newer release of the control panel; an offer shows its release date
// and the update button, which (after the user's OK) starts the updater and,
// once it runs, ends the control panel through the main window's exit
// command. When the updater cannot be started the user is told and the
// control panel goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "panel_dialog.h"
#include "software_update.h"
#include "update_steps.h"

namespace faderdeck {

class SoftwareFrame : public PanelDialog {
public:
    static constexpr UINT_PTR kCheckTimer = 7;
    static constexpr UINT kCheckDelayMs = 2000;
    // The main window's exit command.
    static constexpr UINT kExitCommand = 32780;

    // `programFolder`: the folder of the program and its updater, ending
    // with a backslash. The object deletes itself when its window is gone.
    SoftwareFrame(std::uint32_t language, CWindowWnd* owner, std::u16string programFolder,
                  std::string baseUrl = UpdateServiceBaseUrl());

    // Creates the window owned by `owner`, centres it and runs it modal; the
    // frame is gone when this returns.
    static void ShowModalOver(std::uint32_t language, CWindowWnd* owner);

    void Notify(TNotifyUI& msg) override;

protected:
    LPCTSTR GetWindowClassName() const override;
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;
    ~SoftwareFrame() override = default;

private:
    LRESULT OnCreate() override;
    void ApplySteps();
    void OnUpdateClick();
    void SetBar(int value);

    std::u16string programFolder_;
    std::string baseUrl_;
    CControlUI* labelCheckVersion_ = nullptr;
    CControlUI* labelStatus1_ = nullptr;
    CControlUI* labelStatus_ = nullptr;
    CProgressUI* progress_ = nullptr;
    CControlUI* updateButton_ = nullptr;
    UINT_PTR checkTimer_ = 0;
    std::shared_ptr<UpdateStepChannel> steps_;
};

}  // namespace faderdeck
