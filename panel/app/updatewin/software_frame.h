// The software update window: a modal dialog over the main window, opened
// from its menu. Two seconds after it opens a worker asks the update service
// for a newer release of the control panel; an offer shows its release date
// and the update button, which (after the user's OK) starts the updater and,
// once it runs, ends the control panel through the main window's exit
// command. When the updater cannot be started the user is told and the
// control panel goes on.
#pragma once

#include <cstdint>
#include <string>

#include "software_update.h"
#include "update_dialog.h"

namespace faderdeck {

class SoftwareFrame : public UpdateDialog {
public:
    static constexpr UINT_PTR kCheckTimer = 7;
    // The main window's exit command.
    static constexpr UINT kExitCommand = 32780;

    // `programFolder`: the folder of the program and its updater, ending
    // with a backslash. The object deletes itself when its window is gone.
    SoftwareFrame(std::uint32_t language, CWindowWnd* owner, std::u16string programFolder,
                  std::string baseUrl = UpdateServiceBaseUrl());

    // Creates the window owned by `owner`, centres it and runs it modal; the
    // frame is gone when this returns.
    static void ShowModalOver(std::uint32_t language, CWindowWnd* owner);

protected:
    ~SoftwareFrame() override = default;

private:
    LRESULT OnCreate() override;
    void StartCheck() override;
    // The update button.
    void OnAction() override;

    std::u16string programFolder_;
    std::string baseUrl_;
};

}  // namespace faderdeck
