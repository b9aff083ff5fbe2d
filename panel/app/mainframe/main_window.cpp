// The program's main window: the toolkit's set-up, MainFrame created and
// shown as start-up asks, and the message loop until MainFrame is gone.
#include "main_window.h"

#include "control_factory.h"
#include "main_frame.h"
#include "program.h"

namespace faderdeck {

static_assert(MainFrame::kShowCommand == IDM_SHOW && MainFrame::kExitCommand == IDM_EXIT &&
              MainFrame::kLoadConfigMessage == LoadConfigMessage);

int RunMainWindow(HINSTANCE instance, HICON icon, const std::u16string& commandLine) {
    CPaintManagerUI::SetInstance(instance);
    RegisterProgramControls();
    // The window deletes itself when it is destroyed (OnFinalMessage).
    MainFrame* frame = new MainFrame();
    frame->SetIcon(icon);
    if (frame->CreateMainWindow(kMainWindowTitle, WS_VISIBLE | WS_OVERLAPPEDWINDOW,
                                WS_EX_APPWINDOW | WS_EX_STATICEDGE, 0, 0, 600, 800) == nullptr) {
        return 0;
    }
    frame->CenterWindow();
    ::ShowWindow(frame->GetHWND(), commandLine == u"-hide" ? SW_HIDE : SW_SHOW);
    CPaintManagerUI::MessageLoop();
    return 0;
}

}  // namespace faderdeck
