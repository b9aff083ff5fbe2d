// kernel32 of the stand-in: the channel to the machine, last error, events,
// handles, waits, time, threads, critical sections and process exit.
#include "process.h"
#include "win32_private.h"

#include <csetjmp>

#include <simtext/utf.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using win32sim::Op;

namespace win32impl {
namespace {

// This thread's socket to the machine. It is -1 on threads the machine does not know; there Send
// does nothing and Call aborts.
thread_local int t_channel = -1;
// The machine-assigned id, or 0 until the thread is attached.
thread_local DWORD t_threadId = 0;
// Kept per thread, as Windows keeps the last error.
thread_local DWORD t_lastError = 0;
DWORD g_processId = 0;
bool g_attached = false;
// Raised once by the exit sequence. ParkForever reads it to tell a process exit from a machine
// that has gone.
std::atomic<bool> g_exiting{false};

// The machine let go of this thread. While the process exits, that is the
// machine ending every other thread: it runs no further, as on Windows.
// Otherwise the machine itself has gone, and the program ends with it.
[[noreturn]] void ParkForever() {
    if (!g_exiting.load()) _exit(255);
    for (;;) pause();
}

// Sends one request: a header with up to four arguments, extra ones dropped, and the payload as a
// second piece only when there is one. MSG_NOSIGNAL turns a closed socket into an error instead of
// SIGPIPE, and EINTR is retried.
void SendRaw(int fd, Op op, std::initializer_list<std::uint64_t> args, const std::vector<std::uint8_t>& payload) {
    win32sim::RequestHeader h{};
    h.op = op;
    h.payloadBytes = static_cast<std::uint32_t>(payload.size());
    std::size_t i = 0;
    for (std::uint64_t a : args)
        if (i < 4) h.a[i++] = a;
    iovec iov[2] = {{&h, sizeof h}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    ssize_t n;
    do n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) ParkForever();  // the machine has let go of this thread
}

// Shared by the handle table and the running thread, so the finished flag stays readable after the
// handle is closed and after the thread ends.
struct ThreadInfo {
    DWORD id = 0;
    std::atomic<bool> finished{false};
};
std::mutex g_threadsLock;
std::map<HANDLE, std::shared_ptr<ThreadInfo>> g_threadHandles;

}  // namespace

int ThreadChannel() { return t_channel; }

void SetThreadChannel(int fd, DWORD threadId) {
    t_channel = fd;
    t_threadId = threadId;
}

bool Attached() { return g_attached; }

// Setting bit 32 puts every host token above any 32-bit machine id, so the two kinds never
// collide. Host tid 4242 gives 0x100001092.
HANDLE CurrentThreadToken() {
    // A thread the machine does not know still owns sections by its host id.
    ULONG_PTR id = t_threadId ? t_threadId : (0x100000000ull | static_cast<ULONG_PTR>(gettid()));
    return reinterpret_cast<HANDLE>(id);
}

// Sends without reading a reply. On an unattached thread nothing is sent.
void Send(Op op, std::initializer_list<std::uint64_t> args, const std::vector<std::uint8_t>& payload) {
    if (t_channel < 0) return;
    SendRaw(t_channel, op, args, payload);
}

// Blocks for the reply to the request just sent. One receive of up to kMaxMessage bytes holds the
// header, the payload and any passed descriptor.
void Call(Op op, std::initializer_list<std::uint64_t> args, const std::vector<std::uint8_t>& payload, Reply* reply) {
    if (t_channel < 0) {
        std::fprintf(stderr, "*** win32: a machine call (%u) on a thread that is not attached to the machine\n",
                     static_cast<unsigned>(op));
        std::abort();
    }
    SendRaw(t_channel, op, args, payload);
    std::vector<std::uint8_t> buffer(win32sim::kMaxMessage);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    // MSG_CMSG_CLOEXEC marks a received descriptor close-on-exec at once, so it never passes into
    // a program started by exec.
    do n = recvmsg(t_channel, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    // No reply: the machine ended this thread (another thread exits the
    // process); it runs no further, as on Windows.
    if (n < static_cast<ssize_t>(sizeof(win32sim::ReplyHeader))) ParkForever();
    std::memcpy(&reply->header, buffer.data(), sizeof reply->header);
    std::size_t got = static_cast<std::size_t>(n) - sizeof reply->header;
    // The payload is the smaller of what arrived and what the header announces.
    if (reply->header.payloadBytes < got) got = reply->header.payloadBytes;
    reply->payload.assign(buffer.begin() + sizeof reply->header, buffer.begin() + sizeof reply->header + got);
    // fd stays -1 unless the reply carried a descriptor through SCM_RIGHTS, and the caller then
    // owns it.
    reply->fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&reply->fd, CMSG_DATA(c), sizeof(int));
}

// The message goes to stderr first, so it is shown even if the machine never answers. The exit
// status keeps only the low byte, since host statuses are 8 bits: 0x1234 exits with 0x34.
void FailFast(const std::string& message, DWORD exitCode) {
    std::fprintf(stderr, "*** %s\n", message.c_str());
    std::fflush(stderr);
    if (t_channel >= 0) {
        win32sim::Writer w;
        w.Bytes(message.data(), message.size());
        Reply r;
        Call(Op::FailFast, {exitCode}, w.Data(), &r);
    }
    _exit(static_cast<int>(exitCode & 0xFF));
}

// False for handles that _beginthreadex did not make, and for threads whose routine has returned.
bool IsLiveThreadHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lk(g_threadsLock);
    auto it = g_threadHandles.find(handle);
    return it != g_threadHandles.end() && !it->second->finished.load();
}

// Returns 0 for handles not made by _beginthreadex.
DWORD ThreadIdOfHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lk(g_threadsLock);
    auto it = g_threadHandles.find(handle);
    return it != g_threadHandles.end() ? it->second->id : 0;
}

void ForgetThreadHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lk(g_threadsLock);
    g_threadHandles.erase(handle);
}

// A null text gives an empty string.
std::u16string FromWide(LPCWSTR text) {
    std::u16string out;
    if (text)
        while (*text) out.push_back(*text++);
    return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
    return simtext::Utf8ToUtf16(text);
}

std::string Utf16ToUtf8(const std::u16string& text) {
    return simtext::Utf16ToUtf8(text);
}

namespace {

// ArmExitSequence registers this with on_exit, so it runs on std::exit, which ExitProcess uses,
// and on return from main. The exchange lets only the first caller through. Raising the flag
// before the machine call makes threads the machine then ends park instead of calling _exit.
void ExitSequence(int status, void*) {
    if (g_exiting.exchange(true)) return;
    if (!g_attached) return;
    Reply r;
    Call(Op::ExitProcess, {static_cast<std::uint32_t>(status)}, &r);
    DetachModulesAtExit();
}

// The main thread joins the machine before main() runs.
__attribute__((constructor)) void AttachMainThread() {
    // Without the variable the program runs unattached: Attached() stays false, and calls that
    // need a machine reply abort.
    const char* text = std::getenv(win32sim::kMachineFdVariable);
    if (!text) return;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    // Only a whole decimal number within int range is accepted; anything else leaves the program
    // unattached.
    if (end == text || *end != 0 || fd < 0 || fd > INT_MAX) return;
    int channel = static_cast<int>(fd);
    // Close-on-exec keeps the channel out of any program this one starts.
    if (fcntl(channel, F_SETFD, FD_CLOEXEC) != 0) return;
    // A program does not outlive the machine that started it: the lifeline
    // hangs up when the machine's process ends.
    if (fcntl(win32sim::kMachineLifelineFd, F_SETFD, FD_CLOEXEC) == 0) {
        std::thread([] {
            pollfd p{win32sim::kMachineLifelineFd, POLLIN, 0};
            // poll returns once the other end hangs up or becomes readable; only EINTR restarts
            // it.
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            _exit(137);
        }).detach();
    } else {
        // Without the lifeline descriptor, the kernel's parent-death signal ends the program
        // instead.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    t_channel = channel;
    std::string name;
    // The process name from /proc/self/comm, without its newline, goes with Hello. The reply
    // carries the process id, this thread's id, and the arena's two values and descriptor.
    if (FILE* f = std::fopen("/proc/self/comm", "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) name = buf;
        std::fclose(f);
        while (!name.empty() && name.back() == '\n') name.pop_back();
    }
    win32sim::Writer w;
    w.Bytes(name.data(), name.size());
    Reply r;
    Call(Op::Hello, {static_cast<std::uint64_t>(gettid())}, w.Data(), &r);
    g_processId = static_cast<DWORD>(r.header.r[0]);
    t_threadId = static_cast<DWORD>(r.header.r[1]);
    // Set before the exit sequence is armed, so ExitSequence does not return early.
    g_attached = true;
    AttachArena(r.header.r[2], r.header.r[3], r.fd);
    ArmExitSequence();
}

}  // namespace

void ArmExitSequence() { on_exit(ExitSequence, nullptr); }

}  // namespace win32impl

using namespace win32impl;

extern "C" {

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

// A null name sends flag 0 and an empty text. The last error is always taken from the reply, so a
// successful call can set it too.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    win32sim::Writer w;
    w.Text(FromWide(name));
    Reply r;
    Call(Op::CreateEvent, {manualReset ? 1u : 0u, initialState ? 1u : 0u, name ? 1u : 0u}, w.Data(), &r);
    SetLastError(r.header.error);
    return reinterpret_cast<HANDLE>(r.header.r[0]);
}

// Only a nonzero reply error sets the last error; success leaves it as it was.
static BOOL SimpleHandleCall(Op op, HANDLE h) {
    Reply r;
    Call(op, {reinterpret_cast<std::uint64_t>(h)}, &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return FALSE;
    }
    return TRUE;
}

BOOL SetEvent(HANDLE event) { return SimpleHandleCall(Op::SetEvent, event); }
BOOL ResetEvent(HANDLE event) { return SimpleHandleCall(Op::ResetEvent, event); }

// Disk-file handles are closed locally and never reach the machine. Other handles leave the thread
// and file tables only once the machine accepts the close.
BOOL CloseHandle(HANDLE handle) {
    if (CloseDiskFile(handle)) return TRUE;
    BOOL ok = SimpleHandleCall(Op::CloseHandle, handle);
    if (ok) {
        ForgetThreadHandle(handle);
        ForgetFileHandle(handle);
    }
    return ok;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // A thread that ends takes the loader lock; its holder waiting for one
    // that has not ended waits for ever.
    if (HoldsLoaderLock() && IsLiveThreadHandle(handle))
        FailFast("wait inside DllMain on a thread that needs the loader lock", 0xC0000194u);
    Reply r;
    Call(Op::Wait, {reinterpret_cast<std::uint64_t>(handle), milliseconds}, &r);
    // The last error is set only on WAIT_FAILED; other results leave it alone.
    if (r.header.r[0] == WAIT_FAILED) SetLastError(r.header.error);
    return static_cast<DWORD>(r.header.r[0]);
}

void Sleep(DWORD milliseconds) {
    Reply r;
    Call(Op::Sleep, {milliseconds}, &r);
}

static Reply QueryTime() {
    Reply r;
    Call(Op::QueryTime, {}, &r);
    return r;
}

// Truncating to 32 bits wraps after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
    if (!Attached()) return LocalClockMs();
    // Read from the machine's clock page, as the performance counter is.
    std::int64_t ticks = 0;
    // Clock ticks are 100 ns units, so 25,000,000 ticks are 2500 ms. The machine is asked only
    // when the clock page cannot be read.
    if (ReadMachineClock(&ticks)) return static_cast<ULONGLONG>(ticks) / 10000;
    return QueryTime().header.r[0] / 10000;
}

// fileTime counts 100 ns units from 1601-01-01. For fileTime 0: days 0, weekday 1, z 584694, era
// 4, doe 306, yoe 0, doy 306, mp 10, d 1, m 1. The year is 1600 + 1 = 1601, giving 1 January 1601.
static void ToSystemTime(std::uint64_t fileTime, LPSYSTEMTIME out) {
    std::uint64_t ms = fileTime / 10000;
    std::int64_t days = static_cast<std::int64_t>(ms / 86400000);
    std::uint64_t inDay = ms % 86400000;
    out->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1 Jan 1601 was a Monday
    // Civil date from days since 1601-01-01 (proleptic Gregorian).
    std::int64_t z = days - 134774 + 719468;  // days since 1970-01-01, shifted to 0000-03-01
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 belong to the next year, because the calculation's year starts in March.
    out->wYear = static_cast<WORD>(y + (m <= 2));
    out->wMonth = static_cast<WORD>(m);
    out->wDay = static_cast<WORD>(d);
    out->wHour = static_cast<WORD>(inDay / 3600000);
    out->wMinute = static_cast<WORD>(inDay / 60000 % 60);
    out->wSecond = static_cast<WORD>(inDay / 1000 % 60);
    out->wMilliseconds = static_cast<WORD>(inDay % 1000);
}

// The machine's time zone is UTC: local time and system time agree.
void GetLocalTime(LPSYSTEMTIME time) { ToSystemTime(QueryTime().header.r[1], time); }
void GetSystemTime(LPSYSTEMTIME time) { ToSystemTime(QueryTime().header.r[1], time); }

// Both the adjustment and the increment report the machine's increment. The adjustment is always
// reported disabled, and the call never fails.
BOOL GetSystemTimeAdjustment(DWORD* adjustment, DWORD* increment, BOOL* adjustmentDisabled) {
    auto inc = static_cast<DWORD>(QueryTime().header.r[2]);
    if (adjustment) *adjustment = inc;
    if (increment) *increment = inc;
    if (adjustmentDisabled) *adjustmentDisabled = TRUE;
    return TRUE;
}

DWORD GetCurrentThreadId() { return t_threadId; }
DWORD GetCurrentProcessId() { return g_processId; }

// std::exit runs the on_exit handler, so the machine learns the exit code and modules are
// detached.
void ExitProcess(UINT exitCode) { std::exit(static_cast<int>(exitCode)); }

// --- threads ---

namespace {
// A heap block handed from _beginthreadex to the new thread, which owns and frees it. channel is
// that thread's own socket to the machine.
struct ThreadStart {
    _beginthreadex_proc_type routine;
    void* argument;
    int channel;
    DWORD id;
    std::shared_ptr<ThreadInfo> info;
};

// FreeLibraryAndExitThread: where the thread's routine is left (its frames,
// in the module being freed, are never returned to), the module to free
// and the exit code.
thread_local jmp_buf* t_exitJump = nullptr;
thread_local HMODULE t_freeOnExit = nullptr;
thread_local unsigned t_exitCode = 0;

// setjmp returns nonzero only when FreeLibraryAndExitThread jumps back here. The module is freed
// after the jump has left its frames. t_exitJump is cleared on both paths, so a later call fails
// fast.
unsigned RunRoutine(const ThreadStart& start) {
    jmp_buf jump;
    t_exitJump = &jump;
    if (setjmp(jump) != 0) {
        t_exitJump = nullptr;
        FreeLibrary(t_freeOnExit);
        t_freeOnExit = nullptr;
        return t_exitCode;
    }
    unsigned code = start.routine(start.argument);
    t_exitJump = nullptr;
    return code;
}

void* ThreadBody(void* p) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
    SetThreadChannel(start->channel, start->id);
    Reply r;
    // Runs once the machine gives this thread the processor.
    Call(Op::ThreadStart, {static_cast<std::uint64_t>(gettid())}, &r);
    // DLL_THREAD_ATTACH and DLL_THREAD_DETACH bracket the routine, also when it leaves through
    // FreeLibraryAndExitThread.
    NotifyModulesOfThread(DLL_THREAD_ATTACH);
    unsigned code = RunRoutine(*start);
    NotifyModulesOfThread(DLL_THREAD_DETACH);
    // finished is raised before ThreadExit, so IsLiveThreadHandle is already false when a waiter
    // can be woken.
    start->info->finished = true;
    Send(Op::ThreadExit, {code}, {});
    char byte;
    (void)read(start->channel, &byte, 1);  // the machine closes the channel once the handle is signalled
    // The thread drops its channel and detaches itself only after the machine has closed its end.
    close(start->channel);
    SetThreadChannel(-1, 0);
    return nullptr;
}
}  // namespace

void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
    // Only a thread running RunRoutine has a jump target; anywhere else this fails fast.
    if (t_exitJump == nullptr) FailFast("FreeLibraryAndExitThread outside a thread of _beginthreadex", 0xC000000Du);
    t_freeOnExit = module;
    t_exitCode = exitCode;
    longjmp(*t_exitJump, 1);
}

std::uintptr_t _beginthreadex(void*, unsigned stackSize, _beginthreadex_proc_type startAddress, void* argList,
                              unsigned initFlag, unsigned* threadId) {
    // Suspended creation and a null routine are refused with EINVAL.
    if (startAddress == nullptr || initFlag != 0) {
        errno = EINVAL;
        return 0;
    }
    Reply r;
    // The machine registers the thread first and returns its handle, its id and a socket for it.
    // Without a socket the call fails, and a missing error code becomes ERROR_NOT_ENOUGH_MEMORY.
    Call(Op::CreateThread, {}, &r);
    if (r.header.error != 0 || r.fd < 0) {
        if (r.fd >= 0) close(r.fd);
        SetLastError(r.header.error ? r.header.error : ERROR_NOT_ENOUGH_MEMORY);
        errno = EAGAIN;
        return 0;
    }
    auto handle = reinterpret_cast<HANDLE>(r.header.r[0]);
    auto info = std::make_shared<ThreadInfo>();
    info->id = static_cast<DWORD>(r.header.r[1]);
    {
        std::lock_guard<std::mutex> lk(g_threadsLock);
        // The handle enters the table before the thread starts, so waits on it are checked from
        // the moment it is returned.
        g_threadHandles[handle] = info;
    }
    auto* start = new ThreadStart{startAddress, argList, r.fd, info->id, info};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Stack sizes below PTHREAD_STACK_MIN are raised to it, and 0 keeps the host default.
    if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, ThreadBody, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        close(start->channel);  // the machine ends the thread it registered
        delete start;
        // CloseHandle also removes the handle from the thread table.
        CloseHandle(handle);
        errno = err;
        return 0;
    }
    if (threadId) *threadId = info->id;
    return reinterpret_cast<std::uintptr_t>(handle);
}

// --- critical sections ---

void InitializeCriticalSection(LPCRITICAL_SECTION section) { std::memset(section, 0, sizeof *section); }

// The event is made on first contention. If two threads both create one, the compare-exchange
// keeps the first, and the loser closes its own and uses the winner's. CreateEventW overwrites the
// last error, so it is saved and restored.
static HANDLE SectionEvent(LPCRITICAL_SECTION section) {
    HANDLE event = __atomic_load_n(&section->LockSemaphore, __ATOMIC_ACQUIRE);
    if (event) return event;
    DWORD saved = GetLastError();
    HANDLE made = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetLastError(saved);
    if (!made) FailFast("EnterCriticalSection: no event for a contended section", 0xC0000017u);
    HANDLE expected = nullptr;
    if (!__atomic_compare_exchange_n(&section->LockSemaphore, &expected, made, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        CloseHandle(made);
        return expected;
    }
    return made;
}

static HANDLE SelfToken() { return CurrentThreadToken(); }

// LockCount counts the owner plus waiters. The thread whose increment finds 0 owns the section at
// once; every other thread waits on the auto-reset event. Re-entry by the owner only raises
// RecursionCount.
void EnterCriticalSection(LPCRITICAL_SECTION section) {
    HANDLE self = SelfToken();
    if (__atomic_load_n(&section->OwningThread, __ATOMIC_ACQUIRE) == self) {
        section->RecursionCount++;
        return;
    }
    if (__atomic_fetch_add(&section->LockCount, 1, __ATOMIC_ACQ_REL) != 0) {
        DWORD saved = GetLastError();
        HANDLE event = SectionEvent(section);
        Reply r;
        // The machine's Wait is called directly, without WaitForSingleObject's loader-lock check.
        Call(Op::Wait, {reinterpret_cast<std::uint64_t>(event), INFINITE}, &r);
        SetLastError(saved);
    }
    __atomic_store_n(&section->OwningThread, self, __ATOMIC_RELEASE);
    section->RecursionCount = 1;
}

// Succeeds only when LockCount is 0 or the caller already owns the section. It never waits and
// never touches the event.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    HANDLE self = SelfToken();
    if (__atomic_load_n(&section->OwningThread, __ATOMIC_ACQUIRE) == self) {
        section->RecursionCount++;
        return TRUE;
    }
    LONG expected = 0;
    if (!__atomic_compare_exchange_n(&section->LockCount, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return FALSE;
    __atomic_store_n(&section->OwningThread, self, __ATOMIC_RELEASE);
    section->RecursionCount = 1;
    return TRUE;
}

// The section is released only when RecursionCount reaches 0. The owner is cleared before
// LockCount drops, so the next owner finds no stale owner.
void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (__atomic_load_n(&section->OwningThread, __ATOMIC_ACQUIRE) != SelfToken())
        FailFast("LeaveCriticalSection by a thread that does not own the section", 0xC0000264u);
    if (--section->RecursionCount > 0) return;
    __atomic_store_n(&section->OwningThread, nullptr, __ATOMIC_RELEASE);
    // A previous count above 1 means a waiter. A owns the section (count 1), B enters (2) and
    // waits, and A leaves with fetch_sub returning 2, so the event is set. The auto-reset event
    // keeps that signal if B has not yet reached its wait.
    if (__atomic_fetch_sub(&section->LockCount, 1, __ATOMIC_ACQ_REL) != 1) {
        DWORD saved = GetLastError();
        SetEvent(SectionEvent(section));  // hands the section to one waiter
        SetLastError(saved);
    }
}

// The section must not be in use. It is left zeroed, as after InitializeCriticalSection.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (section->LockSemaphore) CloseHandle(section->LockSemaphore);
    std::memset(section, 0, sizeof *section);
}

static std::mutex g_debugLock;
static std::string g_debugOutput;

void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    std::lock_guard<std::mutex> lk(g_debugLock);
    // Text is kept in memory only, and appended while the buffer is under 1 MiB, so the last piece
    // can run past that.
    if (g_debugOutput.size() < (1u << 20)) g_debugOutput += text;
}

}  // extern "C"

// Only UTF-8 without flags or default-character arguments is supported; anything else fails with
// ERROR_INVALID_PARAMETER.
extern "C" int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int count, LPSTR out, int outSize,
                                   LPCSTR defaultChar, BOOL* usedDefaultChar) {
    if (codePage != CP_UTF8 || flags != 0 || defaultChar != nullptr || usedDefaultChar != nullptr ||
        text == nullptr || count == 0 || count < -1 || outSize < 0 || (outSize > 0 && out == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string wide;
    // count -1 includes the terminator, so the result counts it too: "hi" gives 3 bytes, while
    // count 2 gives 2 bytes and no terminator.
    if (count == -1) {
        wide = win32impl::FromWide(text);
        wide.push_back(u'\0');
    } else {
        wide.assign(text, static_cast<std::size_t>(count));
    }
    const std::string utf8 = win32impl::Utf16ToUtf8(wide);
    if (utf8.size() > 0x7FFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(utf8.size());
    // outSize 0 is a size query: nothing is written and the needed byte count is returned.
    if (outSize == 0) return needed;
    if (needed > outSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, utf8.data(), utf8.size());
    return needed;
}
