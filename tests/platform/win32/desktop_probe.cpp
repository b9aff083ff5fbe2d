// A program of the Win32 stand-in's tests for what spans programs and the
// desktop around them: named mutexes, other programs' windows, exit codes,
// the shell's folders and notices, and unhandled exceptions. Each first
// argument names a scenario; it prints what it saw to stdout.
#include <windows.h>
#include <dbghelp.h>
#include <shellapi.h>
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

// Base 0 accepts "0x" hex, leading-zero octal or decimal, and text that is not a number gives 0.
unsigned long Number(const char* text) { return std::strtoul(text, nullptr, 0); }

// The error is read right after the create call, so it shows whether the name already existed; the
// test expects 183 for the second program. The handle stays open through the sleep and is left to
// process exit, which keeps the name held for holdMs.
int Mutex(const char* name, DWORD holdMs) {
    HANDLE h = CreateMutexW(nullptr, FALSE, Wide(name).c_str());
    Say("mutex %s error %lu", h != nullptr ? "made" : "none", static_cast<unsigned long>(GetLastError()));
    Sleep(holdMs);
    return 0;
}

// The event takes the name first; the single GetLastError printed afterwards belongs to the mutex
// call, which the test expects to fail with 6.
int MutexOverEvent(const char* name) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, Wide(name).c_str());
    HANDLE m = CreateMutexW(nullptr, FALSE, Wide(name).c_str());
    Say("event %s mutex %s error %lu", e != nullptr ? "made" : "none", m != nullptr ? "made" : "none",
        static_cast<unsigned long>(GetLastError()));
    // This unnamed mutex starts owned by this thread. "free" and "taken" report whether
    // zero-timeout waits succeed before and after the release.
    HANDLE own = CreateMutexW(nullptr, TRUE, nullptr);
    const bool free = WaitForSingleObject(own, 0) == WAIT_OBJECT_0;
    const BOOL released = ReleaseMutex(own);
    const bool taken = WaitForSingleObject(own, 0) == WAIT_OBJECT_0;
    Say("unnamed %s free %d release %d taken %d", own != nullptr ? "made" : "none", free, released, taken);
    // ReleaseMutex is given an event handle, and its result and error are printed.
    const BOOL wrong = ReleaseMutex(e);
    Say("release of an event %d error %lu", wrong, static_cast<unsigned long>(GetLastError()));
    return 0;
}

LRESULT CALLBACK LogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Only WM_COMMAND and messages from WM_USER up are logged, each with the tick count. All other
    // messages go to DefWindowProcW.
    if (message == WM_COMMAND || message >= WM_USER) {
        Say("%llu message 0x%x %llu %lld", static_cast<unsigned long long>(GetTickCount64()), message,
            static_cast<unsigned long long>(wParam), static_cast<long long>(lParam));
        // Destroying the window sends WM_DESTROY, whose quit message ends the loop in Window.
        if (message == WM_COMMAND && wParam == 1) DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

// A window of the class and title that logs WM_COMMAND and WM_USER and
// above with the machine's time; WM_COMMAND 1 ends it.
int Window(const char* className, const char* title) {
    const std::u16string cls = Wide(className), text = Wide(title);
    WNDCLASSW c{};
    c.lpfnWndProc = LogProcedure;
    c.lpszClassName = cls.c_str();
    // The window is created under one title and then renamed, so a search for the old title must
    // miss it.
    RegisterClassW(&c);
    HWND w = CreateWindowExW(0, cls.c_str(), u"first title", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                             nullptr, nullptr);
    SetWindowTextW(w, text.c_str());
    Say("window ready");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    Say("window gone");
    return 0;
}

int Post(const char* className, const char* title, const char* message, const char* wParam) {
    const std::u16string cls = Wide(className), text = Wide(title);
    // An argument of "-" becomes null, which leaves that part of the search open.
    HWND w = FindWindowW(std::strcmp(className, "-") == 0 ? nullptr : cls.c_str(),
                         std::strcmp(title, "-") == 0 ? nullptr : text.c_str());
    if (w == nullptr) {
        Say("none");
        return 0;
    }
    const BOOL ok = PostMessageW(w, static_cast<UINT>(Number(message)), Number(wParam), 0);
    Say("posted %d error %lu", ok, ok ? 0ul : static_cast<unsigned long>(GetLastError()));
    return 0;
}

// Finds the window, waits for the test to end its program, then posts to it.
int PostLate(const char* className) {
    HWND w = FindWindowW(Wide(className).c_str(), nullptr);
    Say("found %d", w != nullptr);
    // While this sleeps, the test ends the window's program, so the post below goes to a handle
    // whose window is gone.
    Sleep(5000);
    const BOOL ok = PostMessageW(w, WM_USER + 5, 0, 0);
    Say("posted %d error %lu", ok, ok ? 0ul : static_cast<unsigned long>(GetLastError()));
    return 0;
}

int Spawn(const char* program) {
    // The path is quoted so the child reads it as a single argument. The child runs the "exit"
    // scenario.
    std::u16string line = u"\"" + Wide(program) + u"\" exit 0xEE000060";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        Say("create failed %lu", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    DWORD code = 0;
    // This read comes before the wait, so it shows the code of a process that is still running.
    GetExitCodeProcess(pi.hProcess, &code);
    Say("running 0x%lx", static_cast<unsigned long>(code));
    WaitForSingleObject(pi.hProcess, INFINITE);
    const BOOL ok = GetExitCodeProcess(pi.hProcess, &code);
    Say("ended %d 0x%lx", ok, static_cast<unsigned long>(code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Both handles are closed by now, so this shows whether a closed handle still answers.
    Say("after close %d", GetExitCodeProcess(pi.hProcess, &code));
    return 0;
}

int Shell(const char* program) {
    WCHAR path[MAX_PATH] = {};
    // CSIDL_FLAG_CREATE asks for the folder to be made if it is missing.
    HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path);
    Say("local 0x%lx %s", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)), Narrow(path).c_str());
    hr = SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path);
    Say("personal 0x%lx %s", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)), Narrow(path).c_str());
    Say("other 0x%lx", static_cast<unsigned long>(static_cast<std::uint32_t>(SHGetFolderPathW(nullptr, 0x0024, nullptr, 0, path))));
    WCHAR expanded[MAX_PATH] = {};
    // The count printed includes the terminating zero. The unknown variable and the lone % are
    // left as written.
    DWORD n = ExpandEnvironmentStringsW(u"%TEMP%\\dumps;%NO_SUCH_VARIABLE%;%", expanded, MAX_PATH);
    Say("expand %lu %s", static_cast<unsigned long>(n), Narrow(expanded).c_str());
    // The 4-character buffer is too small, so the return is the size needed.
    Say("expand small %lu", static_cast<unsigned long>(ExpandEnvironmentStringsW(u"%TEMP%", expanded, 4)));
    // The order matters: the child fails while its parent is missing, succeeds once the parent
    // exists, and fails again because it now exists.
    BOOL ok = CreateDirectoryW(u"C:\\made\\inner", nullptr);
    Say("inner first %d error %lu", ok, static_cast<unsigned long>(GetLastError()));
    ok = CreateDirectoryW(u"C:\\made", nullptr);
    Say("made %d", ok);
    ok = CreateDirectoryW(u"C:\\made\\inner", nullptr);
    Say("inner %d", ok);
    ok = CreateDirectoryW(u"C:\\made\\inner", nullptr);
    Say("inner again %d error %lu", ok, static_cast<unsigned long>(GetLastError()));
    // This call returns an error code (0 on success) rather than a BOOL, so the repeat prints the
    // code for an existing folder.
    Say("deep %d", SHCreateDirectoryExW(nullptr, u"C:\\deep\\er\\folder", nullptr));
    Say("deep again %d", SHCreateDirectoryExW(nullptr, u"C:\\deep\\er\\folder", nullptr));
    // The buffer is cleared so the printout shows only what this call writes.
    path[0] = 0;
    ok = SHGetSpecialFolderPathW(nullptr, path, CSIDL_PERSONAL, TRUE);
    Say("special %d %s", ok, Narrow(path).c_str());
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    for (const auto& n : win32sim::ShellNotices())
        Say("notice 0x%lx %u", static_cast<unsigned long>(n.eventId), n.flags);
    Say("locale 0x%lx", static_cast<unsigned long>(GetUserDefaultLCID()));
    HINSTANCE started = ShellExecuteW(nullptr, u"open", Wide(program).c_str(), u"exit 7", nullptr, SW_SHOW);
    // ShellExecuteW signals success with a value above 32. On failure the value is an error
    // number, printed raw for the missing program.
    Say("shell execute %d", reinterpret_cast<ULONG_PTR>(started) > 32 ? 1 : 0);
    started = ShellExecuteW(nullptr, u"open", u"C:\\missing.exe", u"-force", nullptr, SW_SHOW);
    Say("shell execute missing %llu", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(started)));
    return 0;
}

// The filter prints the exception code and whether the context and thread id are nonzero. It then
// writes a dump through a DBGHELP.DLL found at run time, and returns EXCEPTION_CONTINUE_SEARCH so
// the process still ends with the exception code.
LONG Filter(PEXCEPTION_POINTERS info) {
    Say("filter 0x%08lx context %d thread %d", static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
        info->ContextRecord->Rip != 0 ? 1 : 0, GetCurrentThreadId() != 0 ? 1 : 0);
    HMODULE dbghelp = LoadLibraryW(u"DBGHELP.DLL");
    auto write = dbghelp ? reinterpret_cast<MINIDUMPWRITEDUMP>(GetProcAddress(dbghelp, "MiniDumpWriteDump")) : nullptr;
    HANDLE file = CreateFileW(u"C:\\crash.dmp", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    MINIDUMP_EXCEPTION_INFORMATION e{GetCurrentThreadId(), info, FALSE};
    // Short-circuiting means a dump is only attempted once the function is found and the file is
    // open.
    const BOOL ok = write != nullptr && file != INVALID_HANDLE_VALUE &&
                    write(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory, &e, nullptr, nullptr);
    CloseHandle(file);
    FreeLibrary(dbghelp);
    Say("dump %d", ok);
    return EXCEPTION_CONTINUE_SEARCH;
}

int Crash(const char* how) {
    SetUnhandledExceptionFilter(Filter);
    Say("thread %lu", static_cast<unsigned long>(GetCurrentThreadId()));
    if (std::strcmp(how, "null") == 0) {
        // The pointer is volatile so the store is really performed and faults.
        volatile int* nothing = nullptr;
        *nothing = 1;
    }
    if (std::strcmp(how, "abort") == 0) std::abort();
    // Any other argument is passed on as a number.
    win32sim::RaiseUnhandledException(static_cast<int>(Number(how)));
}

}  // namespace

int main(int argc, char** argv) {
    // A missing scenario, or one with too few arguments, ends with 2.
    if (argc < 2) return 2;
    const std::string what = argv[1];
    if (what == "mutex" && argc > 3) return Mutex(argv[2], static_cast<DWORD>(Number(argv[3])));
    if (what == "mutex-event" && argc > 2) return MutexOverEvent(argv[2]);
    if (what == "window" && argc > 3) return Window(argv[2], argv[3]);
    if (what == "post" && argc > 5) return Post(argv[2], argv[3], argv[4], argv[5]);
    if (what == "post-late" && argc > 2) return PostLate(argv[2]);
    // ExitProcess does not return, so the exit code is whatever was given.
    if (what == "exit" && argc > 2) ExitProcess(static_cast<UINT>(Number(argv[2])));
    if (what == "return" && argc > 2) return static_cast<int>(Number(argv[2]));
    if (what == "spawn" && argc > 2) return Spawn(argv[2]);
    if (what == "shell" && argc > 2) return Shell(argv[2]);
    if (what == "crash" && argc > 2) return Crash(argv[2]);
    if (what == "command-line") {
        Say("%s", Narrow(GetCommandLineW()).c_str());
        return 0;
    }
    return 2;
}
