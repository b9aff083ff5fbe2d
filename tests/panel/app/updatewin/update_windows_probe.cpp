// The update windows in a program on the simulated machine, the R4 UDI
// plugged and the update service named in the registry. Each scenario
// prints what the user would see, one line per change:
//
//   firmware LANG [run] [tamper] [PNG-PREFIX]
//                 reads the device's version through nembraapi, opens the
//                 firmware window over a window of its own and lets the
//                 machine's clock run; with "run" it then presses the start
//                 button (with "tamper" after overwriting the stored image
//                 file), tries to close the window while the run goes on,
//                 and after the run prints the device's version again.
//   firmware-left-run MODE
//                 window A starts a run and is closed during it, leaving the
//                 run to the library; window B then presses its start.
//                 MODE "going": B (checked before A's start) presses while
//                 the left run goes; "ended": B opens after the left run's
//                 end, and its run goes to its end. The library's DFU calls
//                 are printed as they are made.
//   firmware-close closes the firmware window one second after it opened
//   firmware-modal the window run modal (ShowModalOver): the owner is
//                 disabled while it runs and Escape ends it
//   fake-run MODE the start button over a scripted DFU table (MODE:
//                 "refused", "ended-before-tick", "idle")
//   software LANG [ok|cancel] [PNG-PREFIX]
//                 the software window over an owner that prints the
//                 commands it gets; the update button answered OK or Cancel
//   startup [ok|cancel]
//                 the start-up check with the program folder C: (its root)
//
// Message boxes and the owner's commands are printed at the end.
#include <uisim/gdi_harness.h>
#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "firmware_frame.h"
#include "nembra_api_dll.h"
#include "software_frame.h"
#include "software_update.h"

namespace {

using faderdeck::FirmwareFrame;
using faderdeck::SoftwareFrame;

std::string Utf8(const std::u16string& text) { return CDuiString(text.c_str()).ToUtf8(); }

class Owner : public CWindowWnd {
public:
    std::vector<WPARAM> commands;

protected:
    LPCTSTR GetWindowClassName() const override { return u"UpdateProbeOwner"; }
    LRESULT HandleMessage(UINT m, WPARAM w, LPARAM l) override {
        if (m == WM_COMMAND) {
            commands.push_back(w);
            return 0;
        }
        return CWindowWnd::HandleMessage(m, w, l);
    }
};

constexpr DWORD kDialogStyle = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;

// The dialog being watched: its controls' state as one line, printed after
// every message that changed it.
HWND g_dialog = nullptr;
CPaintManagerUI* g_pm = nullptr;
std::string g_last;

std::string Text(const char16_t* name) {
    CControlUI* c = g_pm->FindControl(name);
    return c != nullptr ? Utf8(c->GetText().GetData()) : "<missing>";
}

std::string StateLine() {
    if (g_pm == nullptr || !::IsWindow(g_dialog)) return "gone";
    auto* bar = dynamic_cast<CProgressUI*>(g_pm->FindControl(u"DFUProgress"));
    CControlUI* button = g_pm->FindControl(u"dfubtn");
    std::string line = "check '" + Text(u"labelCheckVersion") + "' status '" + Text(u"labelStatus") + "' status1 '" +
                       Text(u"labelStatus1") + "' bar " + std::to_string(bar != nullptr ? bar->GetValue() : -1);
    line += button == nullptr ? " button missing"
            : !button->IsVisible() ? " button hidden"
            : button->IsEnabled() ? " button shown"
                                  : " button disabled";
    return line;
}

void PrintIfChanged() {
    const std::string line = StateLine();
    if (line == g_last) return;
    g_last = line;
    std::printf("%s\n", line.c_str());
}

bool PrintingFilter(MSG* msg) {
    if (!CPaintManagerUI::TranslateMessage(msg)) {
        ::TranslateMessage(msg);
        ::DispatchMessageW(msg);
    }
    if (g_dialog != nullptr) PrintIfChanged();
    return true;
}

void Watch(HWND dialog, CPaintManagerUI* pm) {
    g_dialog = dialog;
    g_pm = pm;
    g_last.clear();
    PrintIfChanged();
    win32sim::SetPumpFilter(&PrintingFilter);
}

// Runs the machine's clock in steps of 50 ms until `done` or `ms` have passed.
void Run(DWORD ms, const std::function<bool()>& done = {}) {
    for (DWORD t = 0; t < ms && !(done && done()); t += 50) win32sim::AdvanceClock(50);
}

void Boxes() {
    for (const auto& box : win32sim::MessageBoxScript().Calls())
        std::printf("box '%s' caption '%s' type 0x%x owner %d answer %d\n", Utf8(box.text).c_str(),
                    Utf8(box.caption).c_str(), box.type, box.owner != nullptr ? 1 : 0, box.answer);
}

void Snapshot(HWND window, const std::string& prefix, const char* name) {
    if (prefix.empty()) return;
    win32sim::PumpPaint(window, true);
    std::printf("png %s %d\n", name, uisim::Snapshot(window, prefix + name + ".png") ? 1 : 0);
}

bool DeviceVersion(std::uint32_t* major, std::uint32_t* minor) {
    g_nembraApi.EnumerateDevices();
    NEMBRA_HANDLE handle = 0;
    if (g_nembraApi.OpenDeviceByIndex(0, &handle) != 0) return false;
    DeviceProperties properties{};
    const bool ok = g_nembraApi.GetDeviceProperties(handle, &properties) == 0;
    g_nembraApi.CloseDevice(handle);
    *major = properties.BcdDevice >> 8;
    *minor = properties.BcdDevice & 0xFF;
    return ok;
}

// Closes the window during a run with its close button ("button") or
// WM_CLOSE ("message"): the window goes, the run goes on in the library to
// its end with the image loaded there, and counts as in progress until then.
void CloseDuringRun(FirmwareFrame* frame, HWND window, const std::string& how) {
    if (how == "button") {
        if (CControlUI* close = frame->PaintManager().FindControl(u"closebtn")) close->Activate();
    } else {
        ::PostMessageW(window, WM_CLOSE, 1, 0);
    }
    win32sim::PumpUntilIdle();
    g_dialog = nullptr;
    std::printf("closed during run %d in progress %d\n", ::IsWindow(window) ? 0 : 1,
                FirmwareFrame::RunInProgress() ? 1 : 0);
    Run(30000, [] { return !FirmwareFrame::RunInProgress(); });
    std::uint32_t state = 0, done = 0, total = 0, status = 0, size = 0;
    const std::uint32_t query = g_nembraApi.GetDfuStatus(&state, &done, &total, &status);
    std::printf("left run in progress %d state %u 0x%08X %u/%u\n", FirmwareFrame::RunInProgress() ? 1 : 0,
                query == 0 ? state : 0xFFFFFFFFu, status, done, total);
    const std::uint32_t loaded = g_nembraApi.GetFirmwareImageSize(&size, 0);
    std::printf("image loaded 0x%08X %u\n", loaded, size);
}

int Firmware(std::uint32_t language, bool run, bool tamper, const std::string& closeHow, const std::string& png) {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    if (!DeviceVersion(&major, &minor)) return 4;
    std::printf("device version %x.%02x\n", major, minor);
    Owner owner;
    owner.Create(nullptr, u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 0, 600, 800);
    auto* frame = new FirmwareFrame(language, &owner, major, minor);
    const HWND window = frame->Create(owner.GetHWND(), u"", kDialogStyle, 0, 0, 0, 0, 0);
    if (window == nullptr) return 5;
    frame->CenterWindow();
    Watch(window, &frame->PaintManager());
    Snapshot(window, png, "opened");
    CControlUI* button = frame->PaintManager().FindControl(u"dfubtn");
    // The check timer, the worker's pauses and the download.
    Run(8000, [&] { return button->IsVisible() || Text(u"labelCheckVersion").find("Do not") != std::string::npos; });
    Run(1000);
    Snapshot(window, png, "checked");
    if (run && button->IsVisible()) {
        if (tamper) {
            HANDLE file = CreateFileW(frame->ImagePath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            DWORD written = 0;
            std::printf("tampered %d\n", file != INVALID_HANDLE_VALUE && WriteFile(file, "junk", 4, &written, nullptr));
            CloseHandle(file);
        }
        std::printf("press\n");
        button->Activate();
        PrintIfChanged();
        // A second press does nothing.
        button->Activate();
        std::printf("running %d in progress %d\n", frame->Running() ? 1 : 0, FirmwareFrame::RunInProgress() ? 1 : 0);
        Run(1000);
        if (!closeHow.empty()) {
            CloseDuringRun(frame, window, closeHow);
            Run(5000);
            if (DeviceVersion(&major, &minor)) std::printf("device version %x.%02x\n", major, minor);
            ::DestroyWindow(owner.GetHWND());
            return 0;
        }
        // Escape (which would end the program, and the run with it) does
        // not end the window now.
        ::SetFocus(window);
        win32sim::InjectKey(VK_ESCAPE);
        win32sim::PumpUntilIdle();
        std::printf("escape refused %d\n", ::IsWindow(window) ? 1 : 0);
        Snapshot(window, png, "running");
        Run(30000, [&] { return !frame->Running(); });
        std::printf("running %d in progress %d\n", frame->Running() ? 1 : 0, FirmwareFrame::RunInProgress() ? 1 : 0);
        Snapshot(window, png, "ended");
        // The unit back in run mode (the run does not wait for it).
        Run(5000);
        if (DeviceVersion(&major, &minor)) std::printf("device version %x.%02x\n", major, minor);
        ::SetFocus(window);
        win32sim::InjectKey(VK_ESCAPE);
        win32sim::PumpUntilIdle();
        std::printf("escape closes %d\n", ::IsWindow(window) ? 0 : 1);
    }
    if (::IsWindow(window)) ::DestroyWindow(window);
    g_dialog = nullptr;
    ::DestroyWindow(owner.GetHWND());
    Boxes();
    return 0;
}

// --- the library's DFU calls, printed in order with the window's lines -------
decltype(NembraApiDll::LoadFirmwareImageFromBuffer) g_load = nullptr;
decltype(NembraApiDll::StartDfuDownload) g_start = nullptr;
decltype(NembraApiDll::EndDfuProc) g_end = nullptr;
decltype(NembraApiDll::UnloadFirmwareImage) g_unload = nullptr;
NEMBRA_STATUS LoggedLoad(const void* data, uint32_t size, uint32_t flags) {
    const NEMBRA_STATUS status = g_load(data, size, flags);
    std::printf("call LoadFirmwareImageFromBuffer 0x%08X\n", status);
    return status;
}
NEMBRA_STATUS LoggedStart(uint32_t index, uint32_t target, uint32_t flags) {
    const NEMBRA_STATUS status = g_start(index, target, flags);
    std::printf("call StartDfuDownload 0x%08X\n", status);
    return status;
}
NEMBRA_STATUS LoggedEnd() {
    const NEMBRA_STATUS status = g_end();
    std::printf("call EndDfuProc 0x%08X\n", status);
    return status;
}
NEMBRA_STATUS LoggedUnload() {
    const NEMBRA_STATUS status = g_unload();
    std::printf("call UnloadFirmwareImage 0x%08X\n", status);
    return status;
}
void LogDfuCalls() {
    g_load = std::exchange(g_nembraApi.LoadFirmwareImageFromBuffer, &LoggedLoad);
    g_start = std::exchange(g_nembraApi.StartDfuDownload, &LoggedStart);
    g_end = std::exchange(g_nembraApi.EndDfuProc, &LoggedEnd);
    g_unload = std::exchange(g_nembraApi.UnloadFirmwareImage, &LoggedUnload);
}

struct CheckedWindow {
    FirmwareFrame* frame = nullptr;
    HWND window = nullptr;
    CControlUI* button = nullptr;
};

// A firmware window over `owner`, watched, once its check has shown the
// start button (or given up).
CheckedWindow OpenChecked(Owner& owner, std::uint32_t major, std::uint32_t minor) {
    CheckedWindow w;
    w.frame = new FirmwareFrame(0, &owner, major, minor);
    w.window = w.frame->Create(owner.GetHWND(), u"", kDialogStyle, 0, 0, 0, 0, 0);
    if (w.window == nullptr) return w;
    Watch(w.window, &w.frame->PaintManager());
    w.button = w.frame->PaintManager().FindControl(u"dfubtn");
    Run(8000, [&] { return w.button->IsVisible() || Text(u"labelCheckVersion").find("Do not") != std::string::npos; });
    return w;
}

void PrintLeftRun() {
    std::uint32_t state = 0, done = 0, total = 0, status = 0;
    const std::uint32_t query = g_nembraApi.GetDfuStatus(&state, &done, &total, &status);
    std::printf("left run in progress %d state %u 0x%08X %u/%u\n", FirmwareFrame::RunInProgress() ? 1 : 0,
                query == 0 ? state : 0xFFFFFFFFu, status, done, total);
}

int FirmwareLeftRun(const std::string& mode) {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    if (!DeviceVersion(&major, &minor)) return 4;
    std::printf("device version %x.%02x\n", major, minor);
    // The version read before the run: B opens with it, as the main window's
    // would.
    const std::uint32_t oldMajor = major;
    const std::uint32_t oldMinor = minor;
    LogDfuCalls();
    Owner owner;
    owner.Create(nullptr, u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 0, 600, 800);
    const CheckedWindow a = OpenChecked(owner, oldMajor, oldMinor);
    CheckedWindow b;
    if (mode == "going") b = OpenChecked(owner, oldMajor, oldMinor);
    const auto offered = [](const CheckedWindow& w) { return w.window != nullptr && w.button->IsVisible(); };
    if (!offered(a) || (mode == "going" && !offered(b))) return 5;
    Watch(a.window, &a.frame->PaintManager());
    std::printf("press a\n");
    a.button->Activate();
    Run(1000);
    ::PostMessageW(a.window, WM_CLOSE, 1, 0);
    win32sim::PumpUntilIdle();
    g_dialog = nullptr;
    std::printf("a closed %d\n", ::IsWindow(a.window) ? 0 : 1);
    PrintLeftRun();
    if (mode == "going") {
        Watch(b.window, &b.frame->PaintManager());
        std::printf("press b\n");
        b.button->Activate();
        PrintIfChanged();
        PrintLeftRun();
    }
    Run(30000, [] { return !FirmwareFrame::RunInProgress(); });
    PrintLeftRun();
    Run(5000);
    if (DeviceVersion(&major, &minor)) std::printf("device version %x.%02x\n", major, minor);
    if (mode == "going") {
        std::printf("b button enabled %d\n", b.button->IsEnabled() ? 1 : 0);
        ::DestroyWindow(b.window);
        g_dialog = nullptr;
        ::DestroyWindow(owner.GetHWND());
        return 0;
    }
    b = OpenChecked(owner, oldMajor, oldMinor);
    if (!offered(b)) return 6;
    std::printf("press b\n");
    b.button->Activate();
    PrintIfChanged();
    std::printf("b running %d\n", b.frame->Running() ? 1 : 0);
    Run(30000, [&] { return !b.frame->Running(); });
    std::printf("b running %d in progress %d\n", b.frame->Running() ? 1 : 0, FirmwareFrame::RunInProgress() ? 1 : 0);
    Run(5000);
    if (DeviceVersion(&major, &minor)) std::printf("device version %x.%02x\n", major, minor);
    ::DestroyWindow(b.window);
    g_dialog = nullptr;
    ::DestroyWindow(owner.GetHWND());
    return 0;
}

int FirmwareClose() {
    Owner owner;
    owner.Create(nullptr, u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 0, 600, 800);
    auto* frame = new FirmwareFrame(0, &owner, 1, 5);
    const HWND window = frame->Create(owner.GetHWND(), u"", kDialogStyle, 0, 0, 0, 0, 0);
    if (window == nullptr) return 5;
    Watch(window, &frame->PaintManager());
    Run(1000);
    if (CControlUI* close = frame->PaintManager().FindControl(u"closebtn")) close->Activate();
    Run(5000);
    std::printf("closed %d\n", ::IsWindow(window) ? 0 : 1);
    g_dialog = nullptr;
    ::DestroyWindow(owner.GetHWND());
    return 0;
}

// Ends the modal loop from the owner's timer: the owner is disabled while
// the dialog runs, and Escape closes the dialog only.
HWND g_modalOwner = nullptr;
void CALLBACK OnModalTimer(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(g_modalOwner, id);
    std::vector<HWND> order = win32sim::ZOrder();
    const HWND dialog = order.empty() ? nullptr : order.front();
    std::printf("modal dialog %d owner enabled %d\n", dialog != g_modalOwner ? 1 : 0,
                ::IsWindowEnabled(g_modalOwner) ? 1 : 0);
    ::SetFocus(dialog);
    win32sim::InjectKey(VK_ESCAPE);
}

int FirmwareModal() {
    Owner owner;
    owner.Create(nullptr, u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 0, 600, 800);
    g_modalOwner = owner.GetHWND();
    ::SetTimer(g_modalOwner, 77, 500, &OnModalTimer);
    FirmwareFrame::ShowModalOver(0, &owner, 1, 5);
    std::printf("modal ended owner %d enabled %d quit %d\n", ::IsWindow(g_modalOwner) ? 1 : 0,
                ::IsWindowEnabled(g_modalOwner) ? 1 : 0, [] {
                    MSG m;
                    return ::PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) ? 1 : 0;
                }());
    ::DestroyWindow(g_modalOwner);
    return 0;
}

// --- a scripted DFU table for the start button's endings ---------------------
std::string g_mode;
int g_polls = 0;
std::vector<std::string> g_calls;
NEMBRA_STATUS FakeLoadBuffer(const void*, uint32_t size, uint32_t) {
    g_calls.push_back("LoadFirmwareImageFromBuffer " + std::to_string(size));
    return g_mode == "refused" ? 0xEE000054u : 0;
}
NEMBRA_STATUS FakeStart(uint32_t index, uint32_t target, uint32_t flags) {
    g_calls.push_back("StartDfuDownload " + std::to_string(index) + "," + std::to_string(target) + "," +
                      std::to_string(flags));
    return 0;
}
NEMBRA_STATUS FakeStatus(uint32_t* state, uint32_t* done, uint32_t* total, uint32_t* status) {
    ++g_polls;
    *done = 0;
    *total = 0;
    if (status != nullptr) *status = 0;
    // "ended-before-tick": the run has failed by the first poll.
    // "idle": started, then an idle library on the first tick.
    if (g_mode == "ended-before-tick") *state = 6;
    else if (g_mode == "idle") *state = g_polls == 1 ? 1 : 0;
    else *state = 1;
    return 0;
}
NEMBRA_STATUS FakeEnd() {
    g_calls.push_back("EndDfuProc");
    return 0;
}
NEMBRA_STATUS FakeUnload() {
    g_calls.push_back("UnloadFirmwareImage");
    return 0;
}

int FakeRun(const std::string& mode) {
    g_mode = mode;
    NembraApiDll api;
    api.LoadFirmwareImageFromBuffer = &FakeLoadBuffer;
    api.StartDfuDownload = &FakeStart;
    api.GetDfuStatus = &FakeStatus;
    api.EndDfuProc = &FakeEnd;
    api.UnloadFirmwareImage = &FakeUnload;
    Owner owner;
    owner.Create(nullptr, u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 0, 600, 800);
    auto* frame = new FirmwareFrame(0, &owner, 1, 5, api);
    const HWND window = frame->Create(owner.GetHWND(), u"", kDialogStyle, 0, 0, 0, 0, 0);
    if (window == nullptr) return 5;
    Watch(window, &frame->PaintManager());
    CControlUI* button = frame->PaintManager().FindControl(u"dfubtn");
    Run(8000, [&] { return button->IsVisible(); });
    std::printf("press\n");
    button->Activate();
    PrintIfChanged();
    Run(2000);
    std::printf("running %d in progress %d timer polls %d\n", frame->Running() ? 1 : 0,
                FirmwareFrame::RunInProgress() ? 1 : 0, g_polls);
    for (const std::string& call : g_calls) std::printf("call %s\n", call.c_str());
    ::DestroyWindow(window);
    g_dialog = nullptr;
    ::DestroyWindow(owner.GetHWND());
    return 0;
}

int Software(std::uint32_t language, const std::string& answer, const std::string& png) {
    Owner owner;
    owner.Create(nullptr, u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 0, 600, 800);
    auto* frame = new SoftwareFrame(language, &owner, u"C:\\");
    const HWND window = frame->Create(owner.GetHWND(), u"", kDialogStyle, 0, 0, 0, 0, 0);
    if (window == nullptr) return 5;
    frame->CenterWindow();
    Watch(window, &frame->PaintManager());
    Snapshot(window, png, "opened");
    CControlUI* button = frame->PaintManager().FindControl(u"dfubtn");
    Run(4000, [&] { return Text(u"labelCheckVersion").find("Checking") == std::string::npos &&
                           Text(u"labelCheckVersion").find("正在") == std::string::npos; });
    Run(500);
    Snapshot(window, png, "checked");
    if (!answer.empty() && button->IsVisible()) {
        win32sim::MessageBoxScript().Queue(answer == "ok" ? IDOK : IDCANCEL);
        std::printf("press\n");
        button->Activate();
        Run(500);
        std::printf("window %d\n", ::IsWindow(window) ? 1 : 0);
    }
    if (::IsWindow(window)) ::DestroyWindow(window);
    g_dialog = nullptr;
    win32sim::PumpUntilIdle();
    for (WPARAM command : owner.commands) std::printf("owner command %u\n", static_cast<unsigned>(command));
    ::DestroyWindow(owner.GetHWND());
    Boxes();
    return 0;
}

std::string SkippedRelease() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, faderdeck::kSkipUpdateKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<none>";
    WCHAR buffer[100] = {};
    DWORD type = 0;
    DWORD bytes = sizeof buffer - sizeof(WCHAR);
    const LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return "<none>";
    return Utf8(buffer) + (type == REG_SZ ? " REG_SZ" : " other");
}

int Startup(const std::string& answer) {
    if (!answer.empty()) win32sim::MessageBoxScript().Queue(answer == "ok" ? IDOK : IDCANCEL);
    const ULONGLONG before = GetTickCount64();
    const int result = faderdeck::CheckSoftwareUpdateAtStartup(u"C:\\", "000E", "20260629");
    std::printf("startup %d machine ms %llu\n", result, static_cast<unsigned long long>(GetTickCount64() - before));
    std::printf("skip %s\n", SkippedRelease().c_str());
    Boxes();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string scenario = argc > 1 ? argv[1] : "";
    const std::string a2 = argc > 2 ? argv[2] : "";
    const std::string a3 = argc > 3 ? argv[3] : "";
    const std::string a4 = argc > 4 ? argv[4] : "";
    CPaintManagerUI::SetInstance(GetModuleHandleW(nullptr));
    CPaintManagerUI::SetResourcePath(u"C:\\res_s\\");
    CPaintManagerUI::SetResourceZip(u"", false);
    if (scenario != "startup" && scenario != "software" && scenario != "firmware-close" &&
        scenario != "firmware-modal" && scenario != "fake-run") {
        const std::uint32_t bound = BindNembraApi(g_nembraApi, kNembraApiClassId);
        if (bound != 0) {
            std::printf("bind %u\n", bound);
            return 3;
        }
    }
    int code = 2;
    if (scenario == "firmware") {
        bool run = false;
        bool tamper = false;
        std::string closeHow;
        std::string png;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "run") run = true;
            else if (a == "tamper") tamper = true;
            else if (a == "close-button") closeHow = "button";
            else if (a == "close-message") closeHow = "message";
            else png = a;
        }
        code = Firmware(a2 == "1" ? 1 : 0, run, tamper, closeHow, png);
    }
    if (scenario == "firmware-left-run") code = FirmwareLeftRun(a2);
    if (scenario == "firmware-close") code = FirmwareClose();
    if (scenario == "firmware-modal") code = FirmwareModal();
    if (scenario == "fake-run") code = FakeRun(a2);
    if (scenario == "software") code = Software(a2 == "1" ? 1 : 0, a3 == "ok" || a3 == "cancel" ? a3 : "",
                                                a3 == "ok" || a3 == "cancel" ? a4 : a3);
    if (scenario == "startup") code = Startup(a2);
    g_nembraApi.Unload();
    return code;
}
