// The machine's side of user-mode programs: each program runs as a real
// Linux process attached to the machine through the Win32 stand-in's channel
// (win32sim/protocol.h). For every program the server creates the kernel's
// process (its handle table, its identity) and for every thread of it a
// machine thread, the thread's proxy, which serves the thread's calls: events
// and waits, time, thread registration, the registry. When the program exits
// or dies, the server ends its threads and destroys the kernel process, which
// closes every handle it still had.
//
// Scheduling: a program's thread that runs its own code holds the machine's
// one processor through its proxy (the proxy waits for the next call while
// it holds it), and gives it up only when it waits in the machine. So the
// clock moves on only when every thread of every program is blocked in a
// machine wait (and nothing else on the machine is ready), and Sleep(1000)
// in a program moves machine time by exactly 1000 ms.
//
// Calls that wait (Launch excepted) are made from a thread attached to the
// machine, such as the test thread.
#pragma once

#include "simkernel.h"

#include <cstdint>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct LaunchOptions {
    std::vector<std::string> arguments;  // after the program's name
    std::string driveRoot;               // host folder seen as drive C: (optional)
    std::vector<std::string> hostFolders;  // whole host paths the program reaches on drive Z: ("Z:\\a\\b"
                                           // is "/a/b"), besides its own folder; nothing else of the host
    bool elevated = false;               // may write HKEY_LOCAL_MACHINE
    std::string stdoutPath;              // empty: the machine's own
    std::string stderrPath;
    std::string imageName;               // the program's file name to itself (GetModuleFileNameW(NULL)); empty: its own
    std::string commandLine;             // GetCommandLineW's text (UTF-8); empty: made from the arguments
};

// A top-level window of a program, as the machine knows it.
struct ProgramWindow {
    std::uint64_t window = 0;
    std::uint32_t processId = 0;
    std::u16string className;
    std::u16string title;
};

// A CreateProcessW of a program, as the machine recorded it.
struct CreatedProcess {
    std::uint32_t parent = 0;        // the calling program's process id
    std::u16string applicationName;  // empty when none was given
    std::u16string commandLine;
    std::u16string currentDirectory;  // empty: the caller's
    std::uint32_t creationFlags = 0;
    std::string hostPath;            // the program found, empty when none
    std::uint32_t processId = 0;     // of the started program, 0 when none started
    bool elevated = false;           // started elevated (ShellExecuteW "runas")
};

struct ProcessResult {
    bool ended = false;
    std::uint32_t exitCode = 0;  // ExitProcess / return from main (all 32 bits); the exception
                                 // code of an unhandled exception; 128 + signal for a crash
    int signal = 0;              // the signal that killed it, 0 if none
    std::string failure;         // a fail-fast message of the stand-in (loader-lock deadlock...), or
                                 // that the program ended too long ago for its exit to be kept
};

class ProcessServer {
public:
    ProcessServer();
    ~ProcessServer();  // ends the programs still running and waits for their threads
    ProcessServer(const ProcessServer&) = delete;
    ProcessServer& operator=(const ProcessServer&) = delete;

    // Starts a program; returns its machine process id (0 and *error on failure).
    std::uint32_t Launch(const std::string& program, const LaunchOptions& options, std::string* error);
    // Waits in machine time until the program has ended, at most timeout; true when it has.
    bool Wait(std::uint32_t processId, simk::Ticks timeout);
    // What the machine keeps of a program that ended is a summary (its
    // result, calls, locked frees and timer periods) of the last
    // kKeptEnded to end; an older program of this server reads as ended,
    // with a failure saying its exit is no longer kept.
    static constexpr std::size_t kKeptEnded = 16;
    ProcessResult Result(std::uint32_t processId);
    PEPROCESS KernelProcess(std::uint32_t processId);  // null once it ended
    // Ends a program as a crash would (SIGKILL) and waits until the machine has cleaned up.
    void Kill(std::uint32_t processId);
    // Sends a host signal to a running program's process (SIGTERM: asked to
    // end, which the program may handle); false when it has ended. Wait
    // sees its end.
    bool Signal(std::uint32_t processId, int signal);

    // What the stand-in's system calls leave with the machine.
    // Every CreateProcessW of every program, in call order.
    std::vector<CreatedProcess> CreatedProcesses();
    // Outstanding timeBeginPeriod requests of a program: period ms -> count.
    std::map<std::uint32_t, int> TimerPeriods(std::uint32_t processId);
    // Blocks of user memory the program freed while a driver held them
    // locked (each kept from reuse, and reported on the machine's stderr).
    int LockedFrees(std::uint32_t processId);
    // The priority the kernel sees for a thread of a program (-1: no such thread).
    int KernelThreadPriority(std::uint32_t processId, std::uint32_t threadId);
    // Whether CallNtPowerInformation reports a modern-standby (AoAc) system (default no).
    void SetPowerCapabilities(bool aoac);
    bool AoAc() const { return aoac_.load(); }
    // Sends a suspend/resume event (PBT_...) to every program with a
    // notification registered and waits in machine time, at most timeout,
    // until each has run its callbacks; returns how many programs did.
    int PowerEvent(std::uint32_t type, simk::Ticks timeout);
    void RecordCreatedProcess(const CreatedProcess& record);
    // The top-level windows of the programs still running, in the order made.
    std::vector<ProgramWindow> Windows();
    // Programs may not create keys or set values at or below this key (a
    // full registry path, compared without case), as under a key whose
    // security refuses them: ERROR_ACCESS_DENIED, elevated or not.
    void DenyRegistryWrites(const std::u16string& keyPath);
    // The user's locale programs read with GetUserDefaultLCID (0x0409 unless set).
    void SetUserLocale(std::uint32_t lcid) { locale_ = lcid; }
    std::uint32_t UserLocale() const { return locale_.load(); }

    // Calls a program made to the machine so far (each request on any of its threads).
    std::uint64_t Requests(std::uint32_t processId);
    // The memfd of the machine's clock page (win32sim::ClockPage), made on the
    // first call and kept current from then on; -1 when it cannot be made.
    int ClockPageFd();

    // Programs the machine holds a record of: those still running or not
    // yet let go, and the kept summaries of ended ones (for tests of the
    // machine's memory). Counting lets none go: the machine does that when
    // it starts a program.
    std::size_t ProgramRecords();

    struct Program;
    struct Thread;
    std::shared_ptr<Program> FindProgram(std::uint32_t processId);
    // A program's exit as its process handles see it: kept while a handle
    // holds it, as the process object is; null when the machine no longer
    // knows the program.
    struct ExitNote;
    std::shared_ptr<ExitNote> ExitNoteOf(std::uint32_t processId);

private:
    struct EndedProgram {
        std::uint32_t id = 0;
        ProcessResult result;
        std::uint64_t requests = 0;
        int lockedFrees = 0;
        std::map<std::uint32_t, int> timerPeriods;
    };
    std::shared_ptr<Program> Find(std::uint32_t processId);
    // The summary of an ended program that is no longer held (under lock_);
    // null when there is none.
    const EndedProgram* EndedLocked(std::uint32_t processId) const;
    // Lets go of the programs that ended and whose threads are all gone,
    // keeping their summaries (the last kKeptEnded).
    void LetGoOfEnded();
    std::mutex lock_;
    std::vector<std::shared_ptr<Program>> programs_;
    std::deque<EndedProgram> ended_;  // oldest first
    std::uint32_t firstId_ = 0, lastId_ = 0;  // of the programs this server started
    std::vector<CreatedProcess> created_;
    std::atomic<bool> aoac_{false};
    std::atomic<std::uint32_t> locale_{0x0409};
    std::mutex clockLock_;
    void* clockPage_ = nullptr;  // the machine's mapping of the clock page
    int clockFd_ = -1;
};

}  // namespace sim
