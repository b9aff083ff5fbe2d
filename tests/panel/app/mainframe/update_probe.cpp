// The main window's firmware button in a program on the simulated machine:
// binds the API library as start-up does, creates MainFrame as the program
// does (the R4 UDI open) and clicks "btnFirmware". The firmware window runs
// modal over the main window; the owner's timer acts as the user inside its
// loop: once the verified image is offered it presses the start button,
// asks the main window to exit while the run goes on, and when the run has
// ended closes the window with Escape. Then the main window exits. Prints
// what it finds as lines.
#include <win32sim/windowing.h>

#include <cstdio>
#include <string>

#include "firmware_frame.h"
#include "main_frame_probe.h"

namespace {

MainFrame* g_frame = nullptr;
int g_state = 0;
int g_ticks = 0;

using probe::Utf8;

faderdeck::FirmwareFrame* Dialog() {
    for (HWND window : win32sim::ZOrder()) {
        if (window == g_frame->GetHWND() || ::GetWindow(window, GW_OWNER) != g_frame->GetHWND()) continue;
        auto* self = reinterpret_cast<CWindowWnd*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (auto* dialog = dynamic_cast<faderdeck::FirmwareFrame*>(self)) return dialog;
    }
    return nullptr;
}

void CALLBACK Step(HWND window, UINT, UINT_PTR id, DWORD) {
    faderdeck::FirmwareFrame* dialog = Dialog();
    if (++g_ticks > 600 || dialog == nullptr) {
        ::KillTimer(window, id);
        if (dialog != nullptr) ::DestroyWindow(dialog->GetHWND());
        return;
    }
    CPaintManagerUI& pm = dialog->PaintManager();
    CControlUI* button = pm.FindControl(u"dfubtn");
    switch (g_state) {
    case 0:
        std::printf("dialog main enabled %d\n", ::IsWindowEnabled(g_frame->GetHWND()) ? 1 : 0);
        g_state = 1;
        break;
    case 1:
        if (button == nullptr || !button->IsVisible()) break;
        std::printf("offered %s\n", Utf8(pm.FindControl(u"labelCheckVersion")->GetText()).c_str());
        button->Activate();
        std::printf("running %d\n", faderdeck::FirmwareFrame::RunInProgress() ? 1 : 0);
        ::PostMessageW(g_frame->GetHWND(), WM_COMMAND, MainFrame::kExitCommand, 0);
        g_state = 2;
        break;
    case 2:
        std::printf("exit refused %d exiting %d\n", ::IsWindow(g_frame->GetHWND()) ? 1 : 0, g_frame->Exiting() ? 1 : 0);
        g_state = 3;
        break;
    case 3:
        if (faderdeck::FirmwareFrame::RunInProgress()) break;
        std::printf("ended %s\n", Utf8(pm.FindControl(u"labelStatus")->GetText()).c_str());
        ::KillTimer(window, id);
        ::SetFocus(dialog->GetHWND());
        win32sim::InjectKey(VK_ESCAPE);
        g_state = 4;
        break;
    default: break;
    }
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!probe::BindApi()) return 1;
    g_frame = probe::NewMainFrame();
    if (g_frame == nullptr) return 2;
    const HWND window = g_frame->GetHWND();
    probe::ShowMainFrame(g_frame);
    std::printf("open %d version %x.%02x\n", g_frame->DeviceOpen() ? 1 : 0, g_frame->Device().FirmwareMajor(),
                g_frame->Device().FirmwareMinor());
    ::SetTimer(window, 99, 100, &Step);
    CControlUI* firmware = g_frame->PaintManager().FindControl(u"btnFirmware");
    if (firmware == nullptr) return 3;
    firmware->Activate();  // returns when the modal window has gone
    std::printf("dialog gone main enabled %d\n", ::IsWindowEnabled(window) ? 1 : 0);
    // The unit comes back in run mode with its new firmware.
    for (int i = 0; i < 100 && !(g_frame->DeviceOpen() && g_frame->Device().FirmwareMinor() == 6); ++i)
        win32sim::AdvanceClock(100);
    std::printf("open %d version %x.%02x\n", g_frame->DeviceOpen() ? 1 : 0, g_frame->Device().FirmwareMajor(),
                g_frame->Device().FirmwareMinor());
    ::PostMessageW(window, WM_COMMAND, MainFrame::kExitCommand, 0);
    win32sim::PumpUntilIdle();
    std::printf("exit window %d\n", ::IsWindow(window) ? 1 : 0);
    g_nembraApi.Unload();
    return 0;
}
