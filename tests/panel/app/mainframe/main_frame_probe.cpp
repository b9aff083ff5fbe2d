// The main window in a program on the simulated machine: binds the API
// library as start-up does, creates MainFrame as the program does and drives
// it through one scenario, printing what it finds as lines:
//
//   start PNG    the window at start-up: layout, device, first paint and
//                "windowinit", a second paint, maximise and restore, the
//                close request, Escape, the exit; PNG is a snapshot (host path)
//   notactive    the DSP mixer leaves its first version answer unchanged;
//                then the library's removal notification of another interface,
//                then an arrival while the device is open
//   counts       a sample-rate change of the device's own: notification 1
//   arrival      no device at start; the device arrives, then leaves while
//                the window is hidden
//   tray         the language and the tray icon
//   skin         the skin chosen for UI size 0 and 1 from the files beside
//                the program
//   modalexit W  the modal window W ("settings", "software", "firmware" or
//                "loading") opened as the user opens it; inside its loop
//                the exit command reaches the main window. W "creation": a
//                loop while the window is created (the enumeration fails and
//                pumps as the message box after it does) takes the exit
#include <uisim/gdi_harness.h>
#include <uisim/ui_harness.h>
#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "firmware_frame.h"
#include "loading_frame.h"
#include "main_frame_probe.h"
#include "menu.h"
#include "settings_frame.h"
#include "software_frame.h"

namespace {

using probe::Boxes;
using probe::Utf8;

decltype(NembraApiDll::GetDspProperty) g_realGetDspProperty = nullptr;
int g_versionUnchanged = 0;  // version answers still to leave unchanged

std::uint32_t WrapGetDspProperty(NEMBRA_HANDLE handle, void* request, std::uint32_t size) {
    std::uint32_t id = 0;
    if (size >= 8) std::memcpy(&id, static_cast<std::uint8_t*>(request) + 4, 4);
    std::printf("call GetDspProperty %u\n", id);
    if (id == DSP_MIXER_PROPERTY_VERSION && g_versionUnchanged > 0) {
        --g_versionUnchanged;
        return 0;  // as a mixer without a processor answers
    }
    return g_realGetDspProperty(handle, request, size);
}

void State(MainFrame* frame, const char* step);

MainFrame* Create() {
    MainFrame* frame = probe::NewMainFrame();
    if (frame == nullptr) return nullptr;
    State(frame, "created");
    probe::ShowMainFrame(frame, false);
    return frame;
}

void Paint(MainFrame* frame) { probe::Paint(frame->GetHWND()); }

void State(MainFrame* frame, const char* step) {
    std::printf("%s layout %s open %d retry %d windowinit %d bound %d\n", step, Utf8(frame->Layout()).c_str(),
                frame->DeviceOpen() ? 1 : 0, frame->DeviceRetryPending() ? 1 : 0, frame->WindowInits(),
                frame->ControlsBound() ? 1 : 0);
}

void Visibility(MainFrame* frame, const char* step) {
    CControlUI* max = frame->PaintManager().FindControl(u"maxbtn");
    CControlUI* restore = frame->PaintManager().FindControl(u"restorebtn");
    std::printf("%s zoomed %d maxbtn %d restorebtn %d\n", step, ::IsZoomed(frame->GetHWND()) ? 1 : 0,
                max != nullptr && max->IsVisible() ? 1 : 0, restore != nullptr && restore->IsVisible() ? 1 : 0);
}

bool QuitPosted() {
    MSG msg;
    return ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
}

int Start(const std::string& png) {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const HWND window = frame->GetHWND();
    std::printf("style caption %d thickframe %d maximizebox %d sysmenu %d minimizebox %d clipchildren %d\n",
                (::GetWindowLongW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION ? 1 : 0,
                (::GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME) != 0 ? 1 : 0,
                (::GetWindowLongW(window, GWL_STYLE) & WS_MAXIMIZEBOX) != 0 ? 1 : 0,
                (::GetWindowLongW(window, GWL_STYLE) & WS_SYSMENU) != 0 ? 1 : 0,
                (::GetWindowLongW(window, GWL_STYLE) & WS_MINIMIZEBOX) != 0 ? 1 : 0,
                (::GetWindowLongW(window, GWL_STYLE) & WS_CLIPCHILDREN) != 0 ? 1 : 0);
    win32sim::TrayIcon icon;
    if (win32sim::Tray().Icon(&icon))
        std::printf("tray %u 0x%x %s\n", icon.id, icon.callbackMessage, Utf8(icon.tip).c_str());
    Paint(frame);
    State(frame, "painted");
    Paint(frame);
    State(frame, "repainted");
    if (!png.empty()) std::printf("png %d\n", uisim::Snapshot(window, png) ? 1 : 0);

    Visibility(frame, "normal");
    ::SendMessageW(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    win32sim::PumpUntilIdle();
    Visibility(frame, "maximised");
    ::SendMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    win32sim::PumpUntilIdle();
    Visibility(frame, "restored");

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    win32sim::PumpUntilIdle();
    std::printf("close window %d visible %d\n", ::IsWindow(window) ? 1 : 0, ::IsWindowVisible(window) ? 1 : 0);
    ::PostMessageW(window, WM_COMMAND, MainFrame::kShowCommand, 0);
    win32sim::PumpUntilIdle();
    std::printf("show visible %d\n", ::IsWindowVisible(window) ? 1 : 0);
    ::SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    win32sim::PumpUntilIdle();
    std::printf("sysclose window %d visible %d\n", ::IsWindow(window) ? 1 : 0, ::IsWindowVisible(window) ? 1 : 0);
    ::ShowWindow(window, SW_SHOW);
    ::SetFocus(window);
    win32sim::InjectKey(VK_ESCAPE);
    win32sim::PumpUntilIdle();
    std::printf("escape window %d visible %d\n", ::IsWindow(window) ? 1 : 0, ::IsWindowVisible(window) ? 1 : 0);

    ::PostMessageW(window, WM_COMMAND, MainFrame::kExitCommand, 0);
    win32sim::PumpUntilIdle();
    std::printf("exit window %d quit %d tray %zu\n", ::IsWindow(window) ? 1 : 0, QuitPosted() ? 1 : 0,
                win32sim::Tray().Icons().size());
    Boxes();
    return 0;
}

int NotActive() {
    g_realGetDspProperty = g_nembraApi.GetDspProperty;
    g_nembraApi.GetDspProperty = WrapGetDspProperty;
    g_versionUnchanged = 1;
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Paint(frame);
    State(frame, "first");
    // What the library posts when an interface of the class goes away.
    ::PostMessageW(frame->GetHWND(), PnpNotifyMessage, 2, 0);
    win32sim::PumpUntilIdle();
    Paint(frame);
    State(frame, "retried");
    // An arrival while the device is open: the window keeps its one device.
    ::PostMessageW(frame->GetHWND(), PnpNotifyMessage, 1, 0);
    win32sim::PumpUntilIdle();
    Paint(frame);
    State(frame, "again");
    Boxes();
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Counts() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Paint(frame);
    State(frame, "open");
    g_realGetDspProperty = g_nembraApi.GetDspProperty;
    g_nembraApi.GetDspProperty = WrapGetDspProperty;
    std::printf("rate %u\n", g_nembraApi.SetSampleRate(frame->Device().Handle(), 44100));
    // The notification thread posts within 50 ms of the event.
    win32sim::AdvanceClock(500);
    const std::uint32_t* c = frame->ChannelCounts();
    std::printf("counts %u %u %u %u %u %u %u %u\n", c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

// Runs the window's messages on the machine's clock until `done` or 20 s.
template <typename F>
void RunUntil(F done) {
    for (int i = 0; i < 200 && !done(); ++i) win32sim::AdvanceClock(100);
}

int Arrival() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const HWND window = frame->GetHWND();
    Paint(frame);
    State(frame, "start");
    ::ShowWindow(window, SW_HIDE);
    RunUntil([&] { return frame->DeviceOpen(); });
    Paint(frame);
    State(frame, "arrived");
    std::printf("arrived visible %d\n", ::IsWindowVisible(window) ? 1 : 0);
    ::ShowWindow(window, SW_HIDE);
    RunUntil([&] { return !frame->DeviceOpen(); });
    Paint(frame);
    State(frame, "removed");
    std::printf("removed visible %d\n", ::IsWindowVisible(window) ? 1 : 0);
    Boxes();
    ::DestroyWindow(window);
    return 0;
}

int Tray() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    win32sim::TrayIcon icon;
    if (win32sim::Tray().Icon(&icon))
        std::printf("language %d tray %u %s\n", frame->Language(), icon.id, Utf8(icon.tip).c_str());
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Skin() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    for (int size : {0, 1}) {
        frame->SetUiSize(size);
        frame->BuildUi(u"UI_None.xml");
        std::printf("size %d zip '%s' path '%s' controls %d\n", size,
                    Utf8(CPaintManagerUI::GetResourceZip().GetData()).c_str(),
                    Utf8(CPaintManagerUI::GetResourcePath().GetData()).c_str(),
                    frame->PaintManager().GetRoot() != nullptr ? 1 : 0);
        Boxes();
    }
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

}  // namespace

// The modal window the main window owns now, by its kind.
const char* OwnedModalWindow(HWND main) {
    for (HWND window : win32sim::ZOrder()) {
        if (window == main || ::GetWindow(window, GW_OWNER) != main) continue;
        auto* self = reinterpret_cast<CWindowWnd*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (dynamic_cast<faderdeck::SettingsFrame*>(self) != nullptr) return "settings";
        if (dynamic_cast<faderdeck::SoftwareFrame*>(self) != nullptr) return "software";
        if (dynamic_cast<faderdeck::FirmwareFrame*>(self) != nullptr) return "firmware";
        if (dynamic_cast<faderdeck::LoadingFrame*>(self) != nullptr) return "loading";
    }
    return nullptr;
}

int g_exitTicks = 0;
std::size_t g_readsAtExit = 0;  // the skin files read when the exit came

// The user's exit (the tray menu's, a second start's, the updater's) while
// the modal window runs: its loop dispatches this timer.
void CALLBACK ExitInsideModal(HWND window, UINT, UINT_PTR id, DWORD) {
    const char* modal = OwnedModalWindow(window);
    if (modal == nullptr && ++g_exitTicks < 50) return;
    ::KillTimer(window, id);
    std::printf("exit inside %s\n", modal != nullptr ? modal : "nothing");
    g_readsAtExit = uisim::ResourceReads();
    ::PostMessageW(window, WM_COMMAND, MainFrame::kExitCommand, 0);
}

MainFrame* g_creating = nullptr;

std::uint32_t EnumerateAndPumpExit() {
    ::PostMessageW(g_creating->GetHWND(), WM_COMMAND, MainFrame::kExitCommand, 0);
    std::printf("exit inside creation\n");
    win32sim::PumpUntilIdle();
    return 1;
}

int CreationExit() {
    g_nembraApi.EnumerateDevices = EnumerateAndPumpExit;
    CPaintManagerUI::SetInstance(GetModuleHandleW(nullptr));
    faderdeck::RegisterProgramControls();
    g_creating = new MainFrame();
    const HWND window = g_creating->CreateMainWindow(u"Vastel faderdeck", WS_VISIBLE | WS_OVERLAPPEDWINDOW,
                                                     WS_EX_APPWINDOW | WS_EX_STATICEDGE, 0, 0, 600, 800);
    std::printf("after creation window %d quit %d tray %zu\n", window != nullptr ? 1 : 0, QuitPosted() ? 1 : 0,
                win32sim::Tray().Icons().size());
    return 0;
}

int ModalExit(const std::string& which) {
    if (which == "creation") return CreationExit();
    if (which == "loading") {
        // The first open finds no processor; the next notification opens the
        // device and shows the loading window.
        g_realGetDspProperty = g_nembraApi.GetDspProperty;
        g_nembraApi.GetDspProperty = WrapGetDspProperty;
        g_versionUnchanged = 1;
    }
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const HWND window = frame->GetHWND();
    Paint(frame);
    ::SetTimer(window, 97, 100, &ExitInsideModal);
    if (which == "settings" || which == "software") {
        auto* item = new MenuClickName(which == "settings" ? u"menu_setting" : u"menu_checkupdate");
        ::PostMessageW(window, MenuClickMessage, reinterpret_cast<WPARAM>(item), 0);
    } else if (which == "firmware") {
        CControlUI* button = frame->PaintManager().FindControl(u"btnFirmware");
        if (button == nullptr) return 3;
        const RECT& rc = button->GetPos();
        const int x = (rc.left + rc.right) / 2;
        const int y = (rc.top + rc.bottom) / 2;
        win32sim::Inject(window, WM_MOUSEMOVE, x, y);
        win32sim::Inject(window, WM_LBUTTONDOWN, x, y, MK_LBUTTON);
        win32sim::Inject(window, WM_LBUTTONUP, x, y);
    } else if (which == "loading") {
        ::PostMessageW(window, PnpNotifyMessage, 2, 0);
    }
    // The frame may be gone from here on: only its window handle is used.
    win32sim::PumpUntilIdle();
    std::printf("after %s window %d quit %d tray %zu\n", which.c_str(), ::IsWindow(window) ? 1 : 0,
                QuitPosted() ? 1 : 0, win32sim::Tray().Icons().size());
    // A window that is gone builds no layout.
    std::printf("skin files read after the exit %zu\n", uisim::ResourceReads() - g_readsAtExit);
    Boxes();
    return 0;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (!probe::BindApi()) return 1;
    int code = 2;
    if (scenario == "start") code = Start(argc > 2 ? argv[2] : "");
    if (scenario == "notactive") code = NotActive();
    if (scenario == "counts") code = Counts();
    if (scenario == "skin") code = Skin();
    if (scenario == "arrival") code = Arrival();
    if (scenario == "tray") code = Tray();
    if (scenario == "modalexit") code = ModalExit(argc > 2 ? argv[2] : "");
    g_nembraApi.Unload();
    return code;
}
