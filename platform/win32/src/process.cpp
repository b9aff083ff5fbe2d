// Waits on several objects, thread priorities, the performance counter and
// CreateProcessW of the stand-in: each goes to the machine, which keeps a
// thread's priority on the thread's kernel side and records every process a
// program starts. CharLowerW stays in the process, and so does the
// performance counter once the machine's clock page is mapped: it is read
// from memory, as Windows reads its counter without entering the kernel
// (the tick counts and timeGetTime read the same page).
#include "win32_private.h"

#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

using namespace win32impl;
using win32sim::Op;

namespace {

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// The machine's id of a thread handle: 0 for the caller, ~0 for no thread.
std::uint64_t ThreadOf(HANDLE thread) {
    if (thread == kCurrentThread) return 0;
    const DWORD id = ThreadIdOfHandle(thread);
    return id != 0 ? id : ~std::uint64_t{0};
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The machine's clock page, asked for once; null when the machine gave none
// (the counter is then asked of the machine at each read).
const win32sim::ClockPage* ClockPage() {
    static std::atomic<const win32sim::ClockPage*> page{nullptr};
    static std::once_flag asked;
    std::call_once(asked, [] {
        Reply r;
        Call(Op::ClockPage, {}, &r);
        if (r.fd < 0) return;
        void* map = r.header.error == 0
                        ? mmap(nullptr, sizeof(win32sim::ClockPage), PROT_READ, MAP_SHARED, r.fd, 0)
                        : MAP_FAILED;
        close(r.fd);
        if (map != MAP_FAILED) page.store(static_cast<const win32sim::ClockPage*>(map), std::memory_order_release);
    });
    return page.load(std::memory_order_acquire);
}

// The interrupt time as the kernel reads it (ticks of 100 ns).
std::int64_t ClockNow(const win32sim::ClockPage& page) {
    const std::int64_t now = page.now.load(std::memory_order_acquire);
    if (page.realTime == 0) return now;
    const std::int64_t host =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const std::int64_t wall = page.bootTime + (host - page.hostStartNs) / 100;
    return wall > now ? wall : now;
}

// The arguments of a command line, split as the C runtime of a Windows
// program splits them: white space separates unless quoted; 2n backslashes
// before a quote give n and the quote toggles, 2n+1 give n and a quote.
std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
    std::vector<std::u16string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            if (line[i] == u'\\') {
                std::size_t slashes = 0;
                while (i < n && line[i] == u'\\') ++slashes, ++i;
                if (i < n && line[i] == u'"') {
                    arg.append(slashes / 2, u'\\');
                    if (slashes % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(slashes, u'\\');
                }
                continue;
            }
            if (line[i] == u'"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(line[i++]);
        }
        out.push_back(arg);
    }
    return out;
}

// The host file of a program's Windows path: as named, or without ".exe"
// (programs of the machine are host executables without the extension).
std::string ProgramFile(const std::u16string& windowsPath) {
    if (windowsPath.empty()) return {};
    std::string host = HostPath(windowsPath);
    if (host.empty()) return {};
    if (IsFile(host)) return host;
    if (host.size() > 4 && strcasecmp(host.c_str() + host.size() - 4, ".exe") == 0) {
        std::string bare = host.substr(0, host.size() - 4);
        if (IsFile(bare)) return bare;
    }
    return {};
}

}  // namespace

namespace win32impl {

bool ReadMachineClock(std::int64_t* ticks) {
    const win32sim::ClockPage* page = ClockPage();
    if (page == nullptr) return false;
    *ticks = ClockNow(*page);
    return true;
}

}  // namespace win32impl

extern "C" {

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // A thread that ends takes the loader lock; its holder waiting for one
    // that has not ended waits for ever.
    if (HoldsLoaderLock())
        for (DWORD i = 0; i < count; ++i)
            if (IsLiveThreadHandle(handles[i]))
                FailFast("wait inside DllMain on a thread that needs the loader lock", 0xC0000194u);
    win32sim::Writer w;
    w.Bytes(handles, count * sizeof(HANDLE));
    Reply r;
    Call(Op::WaitAny, {milliseconds}, w.Data(), &r);
    if (r.header.r[0] == WAIT_FAILED) SetLastError(r.header.error);
    return static_cast<DWORD>(r.header.r[0]);
}

HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
    const std::uint64_t id = ThreadOf(thread);
    if (id == ~std::uint64_t{0}) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Reply r;
    Call(Op::ThreadPriority, {id, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(priority))}, &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return FALSE;
    }
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    const std::uint64_t id = ThreadOf(thread);
    if (id == ~std::uint64_t{0}) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    Reply r;
    Call(Op::ThreadPriority, {id, 0, 0}, &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return static_cast<int>(static_cast<std::int64_t>(r.header.r[0]));
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (count == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (const win32sim::ClockPage* page = ClockPage()) {
        count->QuadPart = static_cast<LONGLONG>(static_cast<__int128>(ClockNow(*page)) *
                                                page->performanceFrequency / 10'000'000);
        return TRUE;
    }
    Reply r;
    Call(Op::QueryPerformance, {}, &r);
    count->QuadPart = static_cast<LONGLONG>(r.header.r[0]);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (const win32sim::ClockPage* page = ClockPage()) {
        frequency->QuadPart = static_cast<LONGLONG>(page->performanceFrequency);
        return TRUE;
    }
    Reply r;
    Call(Op::QueryPerformance, {}, &r);
    frequency->QuadPart = static_cast<LONGLONG>(r.header.r[1]);
    return TRUE;
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD creationFlags, LPVOID, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    return win32impl::StartProgram(applicationName, commandLine, creationFlags, currentDirectory, startupInfo,
                                   processInformation, false);
}

}  // extern "C"

BOOL win32impl::StartProgram(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags,
                             LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                             LPPROCESS_INFORMATION processInformation, bool elevated) {
    if ((applicationName == nullptr && commandLine == nullptr) || startupInfo == nullptr ||
        processInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string line = FromWide(commandLine);
    std::vector<std::u16string> args = SplitCommandLine(line);
    std::u16string program = applicationName ? FromWide(applicationName) : (args.empty() ? u"" : args[0]);
    // A program without a folder is looked for in the current folder given.
    if (currentDirectory != nullptr && *currentDirectory != 0 && program.find(u'\\') == std::u16string::npos &&
        program.find(u'/') == std::u16string::npos && program.find(u':') == std::u16string::npos) {
        std::u16string folder = FromWide(currentDirectory);
        if (folder.back() != u'\\') folder.push_back(u'\\');
        program = folder + program;
    }
    const std::string host = ProgramFile(program);
    win32sim::Writer w;
    w.Text(FromWide(applicationName));
    w.Text(line);
    w.Text(FromWide(currentDirectory));
    w.Bytes(host.data(), host.size());
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string a = Utf16ToUtf8(args[i]);
        w.Bytes(a.data(), a.size());
    }
    Reply r;
    Call(Op::CreateProcess, {creationFlags, elevated ? 1u : 0u}, w.Data(), &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return FALSE;
    }
    processInformation->hProcess = reinterpret_cast<HANDLE>(r.header.r[0]);
    processInformation->hThread = reinterpret_cast<HANDLE>(r.header.r[1]);
    processInformation->dwProcessId = static_cast<DWORD>(r.header.r[2]);
    processInformation->dwThreadId = static_cast<DWORD>(r.header.r[3]);
    return TRUE;
}

namespace {

WCHAR LowerChar(WCHAR c) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<WCHAR>(c + 0x20);
    return c;
}

}  // namespace

extern "C" LPWSTR CharLowerW(LPWSTR text) {
    const auto value = reinterpret_cast<std::uintptr_t>(text);
    if (value < 0x10000) return reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(LowerChar(static_cast<WCHAR>(value))));
    for (WCHAR* c = text; *c != 0; ++c) *c = LowerChar(*c);
    return text;
}
