// A program of the faderdeck start-up tests: a stand-in for a running
// instance's main window, and the start-up's parts run alone (file type,
// crash dump, binding error boxes). The first argument names the scenario;
// it prints what it saw to stdout.
#include "program.h"

#include <shlobj.h>

#include "win32sim/shell.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "probe_output.h"

namespace {

using probe::Narrow;
using probe::Say;
using probe::Wide;

bool g_ignoreExit = false;

std::string PendingConfig() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Vastel\\cfj4file\\LoadConfig", 0, KEY_READ, &key) != 0)
        return "(none)";
    WCHAR text[300] = {};
    DWORD bytes = sizeof text - 2, type = 0;
    const LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
    RegCloseKey(key);
    return status == 0 ? Narrow(text) : "(none)";
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND || message >= WM_USER) {
        Say("%llu message 0x%x %llu %s", static_cast<unsigned long long>(GetTickCount64()), message,
            static_cast<unsigned long long>(wParam), message == faderdeck::LoadConfigMessage ? PendingConfig().c_str() : "");
        if (message == WM_COMMAND && wParam == faderdeck::IDM_EXIT && !g_ignoreExit) DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

// A running instance as other instances see it: the single-instance mutex
// and a main window that logs
// the commands and messages it gets with the machine's time (and the
// pending file when 0x41E comes); "ignore" never exits.
int Window(bool ignoreExit, DWORD lingerMs) {
    g_ignoreExit = ignoreExit;
    CreateMutexW(nullptr, FALSE, faderdeck::kMutexName);  // the running instance's, held to the end
    WNDCLASSW c{};
    c.lpfnWndProc = Procedure;
    c.lpszClassName = faderdeck::kMainWindowClass;
    RegisterClassW(&c);
    CreateWindowExW(0, faderdeck::kMainWindowClass, faderdeck::kMainWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                    nullptr, nullptr, nullptr, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    Say("%llu window gone", static_cast<unsigned long long>(GetTickCount64()));
    Sleep(lingerMs);  // shutting down after the window has gone
    return 0;
}

int ExitInstance() {
    HWND w = FindWindowW(faderdeck::kMainWindowClass, faderdeck::kMainWindowTitle);
    Say("posted %d", w != nullptr && PostMessageW(w, WM_COMMAND, faderdeck::IDM_EXIT, 0));
    return 0;
}

int Register(const char* path) {
    const bool written = faderdeck::RegisterFileType(Wide(path));
    Say("written %d notices %zu", written, win32sim::ShellNotices().size());
    for (const auto& n : win32sim::ShellNotices())
        Say("notice 0x%lx", static_cast<unsigned long>(n.eventId));
    return 0;
}

LONG Filter(PEXCEPTION_POINTERS info) {
    const LONG result = faderdeck::WriteCrashDump(info);
    Say("filter %ld", static_cast<long>(result));
    return result;
}

int Crash() {
    faderdeck::InstallCrashDumpFilter(u"VASTELZivIduroMixerControlPanel", u"%TEMP%", -1);
    faderdeck::InstallCrashDumpFilter(u"Other", u"C:\\other", -1);  // installed once: kept
    SetUnhandledExceptionFilter(Filter);
    Say("thread %lu", static_cast<unsigned long>(GetCurrentThreadId()));
    win32sim::RaiseUnhandledException(SIGSEGV);
}

int Binding(const char* status) {
    const int code = faderdeck::ReportApiBindingFailure(static_cast<DWORD>(std::strtoul(status, nullptr, 0)));
    for (const auto& box : win32sim::MessageBoxScript().Calls())
        Say("box owner %d type 0x%x [%s] %s", box.owner != nullptr, box.type, Narrow(box.caption).c_str(),
            Narrow(box.text).c_str());
    Say("code 0x%x", static_cast<unsigned>(code));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string what = argv[1];
    if (what == "window")
        return Window(argc > 2 && std::strcmp(argv[2], "ignore") == 0,
                      argc > 2 && std::strcmp(argv[2], "linger") == 0 ? 3000 : 0);
    if (what == "exit-instance") return ExitInstance();
    if (what == "register" && argc > 2) return Register(argv[2]);
    if (what == "crash") return Crash();
    if (what == "binding" && argc > 2) return Binding(argv[2]);
    return 2;
}
