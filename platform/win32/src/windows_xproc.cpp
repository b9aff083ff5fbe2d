// What spans the machine's programs: named mutexes, the top-level windows of
// every program (found by class and title, posted to), the exit codes of
// started programs and the user's locale. user32 tells the machine about
// each top-level window it makes, renames or destroys; a message posted to a
// window of another program travels through the machine into that window's
// thread's queue.
#include "win32_private.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

using namespace win32impl;
using win32sim::Op;

namespace {

// Folds only ASCII A to Z; every other character, non-ASCII letters included, is compared as it
// is.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Case-insensitive equality for the local FindWindowW; strings of different length never match.
bool SameText(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// A process not attached to a machine finds only its own windows.
struct LocalWindow {
    // The handle as given to NoteTopLevelWindow; entries are found, updated and erased by it.
    HWND window;
    std::u16string className;
    std::u16string title;
};

// The list and its mutex; every reader and writer below takes the lock before touching the list.
struct LocalWindows {
    std::mutex lock;
    std::vector<LocalWindow> list;
};

LocalWindows& Local() {
    // Made on first use and never deleted, so static destructors run at exit cannot leave later
    // calls with a destroyed list.
    static auto* l = new LocalWindows;
    return *l;
}

// The pseudo-handle GetCurrentProcess returns; GetExitCodeProcess answers it locally without
// asking the machine.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

}  // namespace

namespace win32impl {

// Keeps the local list in step first: a dead window is erased, a known live one gets its new class
// and title, an unknown live one is appended. Then it tells the machine.
void NoteTopLevelWindow(HWND window, DWORD thread, const std::u16string& className, const std::u16string& title,
                        bool alive) {
    {
        std::lock_guard<std::mutex> lk(Local().lock);
        auto& list = Local().list;
        auto it = std::find_if(list.begin(), list.end(), [&](const LocalWindow& w) { return w.window == window; });
        if (!alive) {
            if (it != list.end()) list.erase(it);
        } else if (it != list.end()) {
            it->className = className;
            it->title = title;
        } else {
            list.push_back(LocalWindow{window, className, title});
        }
    }
    // The local lock is already released here, so the machine request never runs under it; an
    // unattached process or a thread with no channel keeps the note local.
    if (!Attached() || ThreadChannel() < 0) return;
    win32sim::Writer w;
    w.Text(className);
    w.Text(title);
    Reply r;
    // The arguments are the handle, the owning thread and 1 for a live window or 0 for a destroyed
    // one; class and title travel in the payload.
    Call(Op::WindowNote, {reinterpret_cast<std::uintptr_t>(window), thread, alive ? 1u : 0u}, w.Data(), &r);
}

BOOL PostToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Without a machine no other process's windows can be reached, so any handle sent here is
    // reported as invalid.
    if (!Attached() || ThreadChannel() < 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Reply r;
    Call(Op::PostWindow,
         {reinterpret_cast<std::uintptr_t>(window), message, wParam, static_cast<std::uint64_t>(lParam)}, &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return FALSE;
    }
    return TRUE;
}

// Example: attached with process id 8, ((8 >> 2) & 0x3FF) << 20 is 0x200000, so the first handle
// is 0x210010; unattached it is 0x10010.
std::uintptr_t FirstWindowHandle() {
    // Window handles are unique on the machine: each program numbers its
    // windows in a range of its own (process ids are multiples of 4).
    return 0x10010 + (Attached() ? ((static_cast<std::uintptr_t>(GetCurrentProcessId()) >> 2) & 0x3FF) << 20 : 0);
}

}  // namespace win32impl

extern "C" {

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    win32sim::Writer w;
    w.Text(FromWide(name));
    Reply r;
    // The second argument tells the machine whether a name was given, because the payload's text
    // cannot tell a null name from an empty one.
    Call(Op::CreateMutex, {initialOwner ? 1u : 0u, name ? 1u : 0u}, w.Data(), &r);
    // The last error is set from the reply whatever the handle is, so a zero reply error clears
    // any earlier one.
    SetLastError(r.header.error);
    return reinterpret_cast<HANDLE>(r.header.r[0]);
}

BOOL ReleaseMutex(HANDLE mutex) {
    Reply r;
    Call(Op::ReleaseMutex, {reinterpret_cast<std::uintptr_t>(mutex)}, &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return FALSE;
    }
    return TRUE;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    const std::u16string cls = FromWide(className), title = FromWide(windowName);
    // Unattached, the first listed window whose class and title match, ignoring case, is returned;
    // a null argument matches any.
    if (!Attached()) {
        std::lock_guard<std::mutex> lk(Local().lock);
        for (const LocalWindow& w : Local().list)
            if ((className == nullptr || SameText(w.className, cls)) && (windowName == nullptr || SameText(w.title, title)))
                return w.window;
        return nullptr;
    }
    win32sim::Writer w;
    w.Text(cls);
    w.Text(title);
    Reply r;
    // Bit 1 says a class was given and bit 2 a title, so the machine can let a null argument match
    // any; both null send 0.
    Call(Op::FindWindow, {(className ? 1u : 0u) | (windowName ? 2u : 0u)}, w.Data(), &r);
    return reinterpret_cast<HWND>(r.header.r[0]);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // The process itself is running, so no request is made.
    if (process == kCurrentProcess) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    Reply r;
    Call(Op::ExitCodeProcess, {reinterpret_cast<std::uintptr_t>(process)}, &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return FALSE;
    }
    *exitCode = static_cast<DWORD>(r.header.r[0]);
    return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    // Cleared first so every failing path leaves 0 in the caller's process id.
    if (processId != nullptr) *processId = 0;
    if (!Attached()) {
        std::lock_guard<std::mutex> lk(Local().lock);
        // A process without a machine knows only its own windows, so a match reports its own
        // process id and the calling thread's id.
        for (const LocalWindow& w : Local().list)
            if (w.window == window) {
                if (processId != nullptr) *processId = GetCurrentProcessId();
                return GetCurrentThreadId();
            }
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    Reply r;
    Call(Op::WindowProcess, {reinterpret_cast<std::uintptr_t>(window)}, &r);
    // r[0] is the owner's process id and r[1] its thread id; a process id of 0 means the machine
    // knows no such window.
    if (r.header.r[0] == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId != nullptr) *processId = static_cast<DWORD>(r.header.r[0]);
    return static_cast<DWORD>(r.header.r[1]);
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    Reply r;
    Call(Op::OpenProcess, {processId}, &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(r.header.r[0]);
}

LPWSTR GetCommandLineW() {
    // Built once, on the first call, and never freed, so the returned pointer stays valid for the
    // rest of the process.
    static std::u16string* line = [] {
        auto* text = new std::u16string;
        // A command line handed down through the environment wins over the host's argument list.
        if (const char* given = std::getenv(win32sim::kCommandLineVariable)) {
            *text = Utf8ToUtf16(given);
            return text;
        }
        // Rebuilt from the arguments: the program's name, then each argument,
        // quoted when it holds a blank.
        std::string all;
        if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, n);
            std::fclose(f);
        }
        // The file ends each argument with a NUL, and the last NUL moves at to the end, so no
        // empty trailing argument appears. Example: "/bin/app\0a b\0c\0" gives "<Windows path of
        // /bin/app>" "a b" c.
        std::size_t at = 0;
        bool first = true;
        while (at < all.size()) {
            const std::size_t end = all.find('\0', at);
            std::string arg = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? all.size() : end + 1;
            if (!first) text->push_back(u' ');
            const bool quote = first || arg.find_first_of(" \t") != std::string::npos;
            if (quote) text->push_back(u'"');
            // Only the program's name becomes a Windows path; the other arguments are converted
            // from UTF-8 unchanged.
            text->append(first ? WindowsPath(arg) : Utf8ToUtf16(arg));
            if (quote) text->push_back(u'"');
            first = false;
        }
        return text;
    }();
    return line->data();
}

LCID GetUserDefaultLCID() {
    // Without a machine a fixed locale is returned; otherwise it is the machine's answer.
    if (!Attached()) return 0x0409;
    Reply r;
    Call(Op::UserLocale, {}, &r);
    return static_cast<LCID>(r.header.r[0]);
}

}  // extern "C"
