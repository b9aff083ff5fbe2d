// Unhandled exceptions, the C runtime's time of day, and disk files.
//
// A program's faults arrive as signals. Once a filter is set with
// SetUnhandledExceptionFilter, SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// become an exception record (the code Windows gives the fault) and a context
// of the faulting thread's registers; the filter runs on that thread, then
// the process ends with the exception code, which the machine keeps whole.
//
// Disk files: CreateFileW on a drive path opens a host file (device paths
// stay with device I/O); the handles are the process's own.
#include "win32_private.h"
#include "win32sim/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

using namespace win32impl;
using win32sim::Op;

namespace {

// The filter SetUnhandledExceptionFilter stores and OnFault calls; null means a fault ends the
// process without calling anything.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
// Set by the first fault to enter OnFault and never cleared, so a second fault, in the filter or
// on another thread, ends the process at once.
std::atomic<bool> g_handling{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Maps a caught signal to the exception code the record and the exit carry; SIGABRT is the only
// signal in kSignals that reaches the default case.
DWORD CodeOf(int signal, const siginfo_t* info) {
    switch (signal) {
    case SIGSEGV:
        return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
        return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
        // Only integer division by zero gets its own code; every other SIGFPE gets the fixed code
        // here.
        return info != nullptr && info->si_code == FPE_INTDIV ? EXCEPTION_INT_DIVIDE_BY_ZERO : 0xC0000090u;
    default:
        return STATUS_STACK_BUFFER_OVERRUN;  // abort(): the C runtime's fast fail
    }
}

// Copies the faulting thread's registers from the signal's ucontext; on other architectures the
// context stays zeroed, so ExceptionAddress is null.
void FillContext(const void* uc, CONTEXT* c) {
#if defined(__x86_64__)
    const auto* g = static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs;
    c->ContextFlags = 0x00100003;  // control and integer registers
    c->EFlags = static_cast<DWORD>(g[REG_EFL]);
    c->Rax = static_cast<ULONGLONG>(g[REG_RAX]);
    c->Rcx = static_cast<ULONGLONG>(g[REG_RCX]);
    c->Rdx = static_cast<ULONGLONG>(g[REG_RDX]);
    c->Rbx = static_cast<ULONGLONG>(g[REG_RBX]);
    c->Rsp = static_cast<ULONGLONG>(g[REG_RSP]);
    c->Rbp = static_cast<ULONGLONG>(g[REG_RBP]);
    c->Rsi = static_cast<ULONGLONG>(g[REG_RSI]);
    c->Rdi = static_cast<ULONGLONG>(g[REG_RDI]);
    c->R8 = static_cast<ULONGLONG>(g[REG_R8]);
    c->R9 = static_cast<ULONGLONG>(g[REG_R9]);
    c->R10 = static_cast<ULONGLONG>(g[REG_R10]);
    c->R11 = static_cast<ULONGLONG>(g[REG_R11]);
    c->R12 = static_cast<ULONGLONG>(g[REG_R12]);
    c->R13 = static_cast<ULONGLONG>(g[REG_R13]);
    c->R14 = static_cast<ULONGLONG>(g[REG_R14]);
    c->R15 = static_cast<ULONGLONG>(g[REG_R15]);
    c->Rip = static_cast<ULONGLONG>(g[REG_RIP]);
#else
    (void)uc;
    (void)c;
#endif
}

// The machine, when attached, is told the whole 32-bit code; the host exit status keeps only the
// low byte, so 0xC0000005 leaves as 5.
[[noreturn]] void EndWithCode(DWORD code) {
    if (Attached() && ThreadChannel() >= 0) {
        Reply r;
        Call(Op::ExitProcess, {code}, &r);
    }
    _exit(static_cast<int>(code & 0xFF));
}

// Runs as the signal handler on the faulting thread; the filter's return value is ignored and the
// process always ends with the record's code.
void OnFault(int signal, siginfo_t* info, void* uc) {
    // A fault inside the filter ends the process at once.
    if (g_handling.exchange(true)) EndWithCode(CodeOf(signal, info));
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    record.ExceptionCode = CodeOf(signal, info);
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    FillContext(uc, &context);
    record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
    if (signal == SIGSEGV || signal == SIGBUS) {
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = 0;  // read (the kind is not known here)
        // For SIGSEGV and SIGBUS, si_addr is the address whose access faulted, not the
        // instruction's address.
        record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info != nullptr ? info->si_addr : nullptr);
    }
    EXCEPTION_POINTERS pointers{&record, &context};
    if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) filter(&pointers);
    EndWithCode(record.ExceptionCode);
}

// --- disk files ---

struct DiskFiles {
    std::mutex lock;
    // Handle value to host file descriptor, for the disk files opened here.
    std::map<std::uintptr_t, int> fds;
    // Handles start at this value and step by 4 on each open; next only grows, so a closed
    // handle's value is not given out again.
    std::uintptr_t next = 0x4000000000000004ull;
};

DiskFiles& Files() {
    // Allocated and never destroyed, so the table stays usable while the process exits.
    static auto* f = new DiskFiles;
    return *f;
}

// Returns -1 for any handle not opened by OpenDiskFile, such as a device handle, which WriteFile
// and ReadFile then refuse.
int FdOf(HANDLE h) {
    std::lock_guard<std::mutex> lk(Files().lock);
    auto it = Files().fds.find(reinterpret_cast<std::uintptr_t>(h));
    return it == Files().fds.end() ? -1 : it->second;
}

// Any errno not listed becomes ERROR_GEN_FAILURE.
DWORD ErrorOfErrno(int e) {
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EISDIR:
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace

namespace win32impl {

bool IsDiskPath(LPCWSTR fileName) {
    const std::u16string path = FromWide(fileName);
    if (path.rfind(u"\\\\?\\", 0) == 0 || path.rfind(u"\\\\.\\", 0) == 0)
        return path.size() >= 6 && path[5] == u':';  // "\\?\C:\..." names a drive's file
    return true;
}

HANDLE OpenDiskFile(LPCWSTR fileName, DWORD access, DWORD disposition) {
    DWORD error = ERROR_FILE_NOT_FOUND;
    // HostPath may leave error untouched, in which case an empty result reports
    // ERROR_FILE_NOT_FOUND.
    const std::string host = HostPath(FromWide(fileName), &error);
    if (host.empty()) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // GENERIC_WRITE with GENERIC_READ gives O_RDWR, GENERIC_WRITE alone O_WRONLY, anything else
    // O_RDONLY.
    int flags = (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (disposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // open() succeeds on a directory with O_RDONLY, so a directory is turned away here with
    // ERROR_ACCESS_DENIED before any descriptor is made.
    if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Mode 0644 matters only when the file is created; O_CLOEXEC keeps the descriptor out of
    // programs this process starts.
    const int fd = open(host.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(ErrorOfErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lk(Files().lock);
    const std::uintptr_t h = Files().next;
    Files().next += 4;
    Files().fds[h] = fd;
    return reinterpret_cast<HANDLE>(h);
}

// Returns false for a handle this table does not hold, so the caller can tell a disk file from
// other handles; the descriptor is closed after the lock is released.
bool CloseDiskFile(HANDLE handle) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lk(Files().lock);
        auto it = Files().fds.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == Files().fds.end()) return false;
        fd = it->second;
        Files().fds.erase(it);
    }
    close(fd);
    return true;
}

}  // namespace win32impl

namespace win32sim {

void RaiseUnhandledException(int signal) {
    // With a filter installed, raise enters OnFault, which never returns.
    raise(signal);
    // A signal whose default is to go on (or that is blocked): end as its fault would.
    EndWithCode(CodeOf(signal, nullptr));
}

}  // namespace win32sim

extern "C" {

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    static std::once_flag installed;
    // The handlers are installed only on the first call; later calls only swap the filter.
    // SA_NODEFER lets a fault inside the filter re-enter OnFault, where g_handling ends the
    // process.
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int s : kSignals) sigaction(s, &action, nullptr);
    });
    // Returns the previous filter; passing null leaves the handlers in place, so a fault still
    // ends the process with its code.
    return g_filter.exchange(filter);
}

errno_t _ftime64_s(struct __timeb64* time) {
    if (time == nullptr) return EINVAL;
    std::uint64_t hundreds;
    if (Attached() && ThreadChannel() >= 0) {
        Reply r;
        Call(Op::QueryTime, {}, &r);
        // The machine's r[1] is in the same 100-nanosecond units as the host branch computes
        // below.
        hundreds = r.header.r[1];
    } else {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        hundreds = (static_cast<std::uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
                   static_cast<std::uint64_t>(now.tv_nsec) / 100;
    }
    // hundreds counts 100-ns units from 11644473600 s before the Unix epoch; removing that offset,
    // unix100 = 12345678900 gives time 1234 and millitm 567.
    const std::uint64_t unix100 = hundreds - 116444736000000000ull;
    time->time = static_cast<__time64_t>(unix100 / 10000000ull);
    time->millitm = static_cast<unsigned short>(unix100 / 10000ull % 1000);
    time->timezone = 0;
    time->dstflag = 0;
    return 0;
}

errno_t _localtime64_s(struct tm* result, const __time64_t* time) {
    // Negative times are refused; the conversion is UTC, matching the zero timezone and dstflag
    // that _ftime64_s reports.
    if (result == nullptr || time == nullptr || *time < 0) return EINVAL;
    const time_t t = static_cast<time_t>(*time);
    return gmtime_r(&t, result) != nullptr ? 0 : EINVAL;  // the machine's time zone is UTC
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped) {
    const int fd = FdOf(file);
    if (written != nullptr) *written = 0;
    // Only synchronous writes to disk files: an OVERLAPPED gives ERROR_INVALID_PARAMETER and a
    // handle not in the table ERROR_INVALID_HANDLE.
    if (fd < 0 || overlapped != nullptr || (buffer == nullptr && bytes != 0)) {
        SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD done = 0;
    // write may take fewer bytes than asked, so it loops; a return of 0 counts as failure, and
    // *written then holds the bytes already written.
    while (done < bytes) {
        const ssize_t n = write(fd, static_cast<const char*>(buffer) + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetLastError(errno == ENOSPC ? 112u /* ERROR_DISK_FULL */ : ERROR_GEN_FAILURE);
            if (written != nullptr) *written = done;
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (written != nullptr) *written = done;
    return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped) {
    const int fd = FdOf(file);
    if (read != nullptr) *read = 0;
    if (fd < 0 || overlapped != nullptr || (buffer == nullptr && bytes != 0)) {
        SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD done = 0;
    // A read of 0 bytes is end of file: the call succeeds with *read below bytes; on a read error
    // *read stays 0 even if earlier rounds read bytes.
    while (done < bytes) {
        const ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (read != nullptr) *read = done;
    return TRUE;
}

}  // extern "C"
