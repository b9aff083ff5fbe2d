// The channel between a program's thread and the simulated machine.
//
// Every thread of a program that takes part in the machine owns one
// SOCK_SEQPACKET socket to the machine's process server: the main thread the
// one handed over at start (descriptor number in NEMBRA_MACHINE_FD), every
// other thread one the machine creates for it in CreateThread and passes back
// with SCM_RIGHTS. A thread sends one Request and reads one Reply; the
// machine serves each socket on its own machine thread (the thread's proxy),
// so a program's thread is blocked in the machine exactly while its proxy is.
//
// Seen by the Win32 stand-in's own sources and by sim/, never by the package.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace win32sim {

// Environment of a program started by the machine.
inline constexpr const char* kMachineFdVariable = "NEMBRA_MACHINE_FD";
// A program's descriptor that hangs up when the machine's process ends.
inline constexpr int kMachineLifelineFd = 4;
inline constexpr const char* kDriveRootVariable = "NEMBRA_WIN32_ROOT";  // host folder of drive C:
// Host folders the machine hands to the program, one a line: drive Z: reaches
// only below them (and the program's own folder). Without the variable (a
// host process using the stand-in itself) drive Z: is the host's root.
inline constexpr const char* kHostFoldersVariable = "NEMBRA_WIN32_HOST_FOLDERS";
// The file name the program's image has for GetModuleFileNameW(NULL), in
// place of its host file's name (a test host posing as another program).
inline constexpr const char* kImageNameVariable = "NEMBRA_WIN32_IMAGE";
// The program's command line as its starter gave it (UTF-8), for
// GetCommandLineW; without it the command line is rebuilt from the arguments.
inline constexpr const char* kCommandLineVariable = "NEMBRA_WIN32_COMMAND_LINE";

// Largest message either way, payload included.
inline constexpr std::size_t kMaxMessage = 256 * 1024;

enum class Op : std::uint32_t {
    Hello = 1,         // main thread, first message: a0 its host thread id (Linux), payload program name
                       // -> r0 process id, r1 thread id
    ThreadStart,       // a new thread's first message: a0 its host thread id (Linux) -> r0 thread id
    ThreadExit,        // a0 exit code; no reply is read after it
    ExitProcess,       // a0 exit code: every other thread is ended
    FailFast,          // payload message (UTF-8): the program stops with a0 as exit code
    CreateEvent,       // a0 manual, a1 initial, a2 named; payload name -> r0 handle; error 0 / 183
    SetEvent,          // a0 handle
    ResetEvent,        // a0 handle
    CloseHandle,       // a0 handle
    Wait,              // a0 handle, a1 ms -> r0 WAIT_OBJECT_0 / WAIT_TIMEOUT / WAIT_FAILED
    Sleep,             // a0 ms
    QueryTime,         // -> r0 interrupt time, r1 system time (100 ns since 1601), r2 time increment
    CreateThread,      // -> r0 handle, r1 thread id, a socket with SCM_RIGHTS
    RegOpenKey,        // a0 parent, a1 access; payload subkey -> r0 key
    RegCreateKey,      // a0 parent, a1 access; payload subkey -> r0 key, r1 disposition
    RegSetValue,       // a0 key, a1 type; payload name, data
    RegQueryValue,     // a0 key, a1 buffer bytes (0: size only), a2 want data; payload name -> r0 type, r1 size; data
    RegEnumKey,        // a0 key, a1 index, a2 name capacity (chars with NUL) -> payload name
    RegDeleteKey,      // a0 key; payload subkey
    RegCloseKey,       // a0 key
    // Hello's reply also carries the shared arena: r2 base, r3 bytes, its memfd with SCM_RIGHTS.
    ArenaProtect,      // a0 address, a1 bytes, a2 ArenaAccess: pages of the shared arena as the kernel sees them
    CreateFile,        // payload path ("\\?\..." form) -> r0 handle, r1 NTSTATUS
    DeviceIoControl,   // a0 handle, a1 code, a2 request id (0: wait for its end), a3 event handle (0: none);
                       // payload IoBuffers -> r0 NTSTATUS, r1 information, r2 IoOutcome
    CancelIo,          // a0 handle -> r0 NTSTATUS
    CompletionChannel, // -> a socket with SCM_RIGHTS on which the machine sends IoCompletion records
    ClassDevices,      // payload interface class GUID (16 bytes) -> r0 count; payload per interface:
                       // path, instance id (texts), container id (16 bytes), location (text)
    MessageWait,       // waits for the calling thread's message event (a0 set: at most a1 ms)
                       // -> r0 count; payload DeviceMessage each
    WakeThread,        // a0 thread id (of this program): sets its message event
    RegisterDeviceNotification,    // a0 window, a1 its thread id; payload class GUID (16 bytes) -> r0 id
    UnregisterDeviceNotification,  // a0 id
    OpenRelative,      // a0 handle of an open device file; payload the file name (bytes, as the driver sees
                       // them) -> r0 handle, r1 NTSTATUS
    RegEnumValue,      // a0 key, a1 index, a2 data capacity, a3 want data -> r0 type, r1 data size;
                       // payload name (text), data (bytes; empty unless wanted and it fits)
    InterfaceKey,      // a0 access; payload interface path ("\\?\..." form) -> r0 key of the interface
    BounceRegion,      // -> r0 base, r1 bytes, its memfd with SCM_RIGHTS: a second shared region, made on the
                       // first call, for device I/O buffers larger than the arena holds (ArenaProtect and
                       // IoBuffers take its addresses as the arena's)
    EventRegister,     // payload provider GUID (16 bytes) -> r0 registration handle
    EventUnregister,   // a0 registration handle
    EventEnabled,      // a0 registration handle, a1 level, a2 keyword -> r0 1 when a session records it
    EventWrite,        // a0 registration handle; payload the descriptor (Bytes: id u16, version, channel, level,
                       // opcode u8, task u16, keyword u64), then one Bytes per data item -> r0 1 when recorded
    // Thread priorities, the performance counter, timer resolution, power, processes.
    ThreadPriority,    // a0 thread id (0: the caller), a1 1 set / 0 get, a2 level (set) -> r0 level;
                       // error 6 for a thread not of this program, 87 for a level not offered
    QueryPerformance,  // -> r0 counter, r1 frequency (KeQueryPerformanceCounter's)
    TimerPeriod,       // a0 period ms, a1 1 begin / 0 end -> r0 MMRESULT (0 or TIMERR_NOCANDO)
    PowerCapabilities, // -> r0 bit 0: AoAc (modern standby)
    PowerRegister,     // the program listens for suspend/resume events (one count per registration)
    PowerUnregister,   // one registration less
    PowerWait,         // the program's power thread: acknowledges the event it had, waits for the next
                       // -> r0 event type (PBT_...)
    CreateProcess,     // a0 creation flags; payload application name, command line, current folder (texts),
                       // host path of the program (bytes, UTF-8; empty: none found), then each argument
                       // (bytes, UTF-8) -> r0 process handle, r1 thread handle, r2 process id, r3 thread id;
                       // error 2 when the program cannot be started (the call is recorded either way)
    WaitAny,           // a0 ms; payload the handles (u64 each, at most 64) -> r0 WAIT_OBJECT_0 + the index
                       // of the one that ended the wait (only that one consumed), WAIT_TIMEOUT or WAIT_FAILED
    // Named mutexes, windows of other programs, exit codes, the user's locale.
    CreateMutex,       // a0 initial owner, a1 named; payload name -> r0 handle; error 0 / 183 (already
                       // exists) / 6 (the name is an event's)
    ReleaseMutex,      // a0 handle: signals the mutex; error 6 for a handle that is no mutex
    WindowNote,        // a0 window, a1 its thread id, a2 1 made or renamed / 0 gone; payload class, title
    FindWindow,        // a0 bit 0 class given, bit 1 title given; payload class, title -> r0 window (0: none)
    PostWindow,        // a0 window, a1 message, a2 wParam, a3 lParam: into its thread's mailbox as a
                       // PostedMessage; error 1400 for a window that is gone
    ExitCodeProcess,   // a0 process handle (CreateProcess's) -> r0 exit code, 259 while it runs; error 6
    UserLocale,        // -> r0 the user's locale id
    WindowProcess,     // a0 window -> r0 process id, r1 thread id of a top-level window (0, 0: none)
    OpenProcess,       // a0 process id -> r0 handle, signalled when the program ends; error 87 for none
    ClockPage,         // -> the machine's ClockPage as a memfd with SCM_RIGHTS (the program maps it read-only)
};

// The machine's clock for reading without a request (QueryPerformanceCounter):
// one page the machine keeps current. A paused clock (moved by the machine or
// the test) is `now`, stored at each move; a clock that follows wall time is
// bootTime + (CLOCK_MONOTONIC - hostStartNs) / 100, never less than `now`,
// as the kernel reads it. Ticks of 100 ns; the base fields are written before
// the page is handed out and never change.
struct ClockPage {
    std::atomic<std::int64_t> now;
    std::int64_t bootTime;
    std::int64_t hostStartNs;
    std::int64_t performanceFrequency;
    std::uint32_t realTime;
    std::uint32_t reserved;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the clock page is read by another process");

// A message posted to a window of this program by another program, in a
// MessageWait reply among the device changes: the header (Bytes, this size)
// then an empty text.
struct PostedMessage {
    std::uint64_t window;
    std::uint64_t message;
    std::uint64_t wParam;
    std::uint64_t lParam;
    std::uint64_t sender;  // the posting program's process id
};

// A device change for a thread's windows, delivered in its MessageWait.
// window 0: every top-level window of the thread (DBT_DEVNODES_CHANGED).
// Payload fields: the header (Bytes) then the symbolic link (Text).
struct DeviceMessage {
    std::uint64_t window;
    std::uint64_t wParam;
    std::uint8_t classGuid[16];
};

enum class ArenaAccess : std::uint64_t { NoAccess = 0, ReadWrite = 1 };

// The buffers of a device I/O control, all inside the shared arena (or null
// with length 0): the kernel sees the same bytes at the same addresses.
struct IoBuffers {
    std::uint64_t input;
    std::uint64_t output;
    std::uint32_t inputLength;
    std::uint32_t outputLength;
};

enum class IoOutcome : std::uint64_t {
    NotSent = 0,  // refused before any driver saw it (handle, probes)
    Ended = 1,    // the driver ended it during dispatch
    Pending = 2,  // the driver holds it: an IoCompletion follows
};

// The end of a pending request, sent to the program's completion channel.
// The program writes the request's results into its memory and answers
// with one byte; only then does the machine set the request's event.
struct IoCompletion {
    std::uint64_t request;
    std::uint32_t status;
    std::uint32_t reserved;
    std::uint64_t information;
};

struct RequestHeader {
    Op op;
    std::uint32_t payloadBytes;
    std::uint64_t a[4];
};

struct ReplyHeader {
    std::uint32_t error;  // Win32 error code of the call (0 = success)
    std::uint32_t payloadBytes;
    std::uint64_t r[4];
};

// Payload fields: each a 32-bit byte count and the bytes.
class Writer {
public:
    void Bytes(const void* data, std::size_t n) {
        auto count = static_cast<std::uint32_t>(n);
        const std::size_t at = out_.size();
        out_.resize(at + sizeof count + n);
        std::memcpy(out_.data() + at, &count, sizeof count);
        if (n) std::memcpy(out_.data() + at + sizeof count, data, n);
    }
    void Text(const std::u16string& s) { Bytes(s.data(), s.size() * sizeof(char16_t)); }
    const std::vector<std::uint8_t>& Data() const { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t n) : p_(data), end_(data + n) {}
    bool Bytes(std::vector<std::uint8_t>* out) {
        std::uint32_t count;
        if (static_cast<std::size_t>(end_ - p_) < sizeof count) return false;
        std::memcpy(&count, p_, sizeof count);
        p_ += sizeof count;
        if (static_cast<std::size_t>(end_ - p_) < count) return false;
        out->assign(p_, p_ + count);
        p_ += count;
        return true;
    }
    bool Text(std::u16string* out) {
        std::vector<std::uint8_t> b;
        if (!Bytes(&b) || b.size() % 2 != 0) return false;
        out->assign(b.size() / 2, u'\0');
        if (!b.empty()) std::memcpy(out->data(), b.data(), b.size());
        return true;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace win32sim
