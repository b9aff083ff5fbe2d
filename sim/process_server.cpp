// The process server: programs as Linux processes, their threads served by
// proxies on the machine (see process_server.h).
#include "process_server.h"

#include "event_trace.h"
#include "pnp_manager.h"

#include "simregistry.h"
#include "win32sim/protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

extern char** environ;

namespace sim {

using win32sim::Op;

namespace {

// Wait results as the programs receive them in r[0]. A wait that is signalled answers
// kWaitObject0, and WaitAny adds the index of the object that fired, so the third handle answers
// 2. kWaitTimeout is the deadline passing and kWaitFailed goes with a refused call.
constexpr std::uint32_t kWaitObject0 = 0, kWaitTimeout = 258, kWaitFailed = 0xFFFFFFFFu;
// Win32 error codes go in the reply header's error field, and 0 there means success throughout
// this file. NTSTATUS results, as from device I/O or CreateFile, travel in r[0] or r[1] instead,
// with the error field left at 0.
constexpr std::uint32_t kErrorFileNotFound = 2, kErrorAccessDenied = 5, kErrorInvalidHandle = 6,
                        kErrorNotEnoughMemory = 8, kErrorInvalidParameter = 87, kErrorBadPathname = 161,
                        kErrorAlreadyExists = 183, kErrorMoreData = 234, kErrorNoMoreItems = 259,
                        kErrorKeyDeleted = 1018;
// Key access bits are kept per handle in RegKey::access. They are tested by KeyForRead,
// ParentAccess and RegSetValue against the mask the program asked for when it opened or created
// the key.
constexpr ACCESS_MASK kKeyQueryValue = 0x1, kKeySetValue = 0x2, kKeyCreateSubKey = 0x4, kKeyEnumerate = 0x8;
// Any bit of this set in a desired mask counts as asking to write. An unelevated program that asks
// for one on a key under the machine root is refused at open time, not only at the write itself.
constexpr ACCESS_MASK kKeyWriteBits = kKeySetValue | kKeyCreateSubKey | 0x00010000 /*DELETE*/ | 0x00040000 | 0x00080000;

// A waiting proxy looks at its program's state once per slice of machine
// time, so a thread of a program that ended is let go.
constexpr simk::Ticks kSlice = 1000 * simk::kTicksPerMs;
// A program that makes no machine call for this long (wall time) is ended.
constexpr int kSilentLimitSeconds = 300;

// Predefined handles resolve under these roots in ResolveKey. The classes tree of each root is
// that root plus kClassesSuffix, and keys opened under the classes handle keep a path relative to
// it.
const std::u16string kMachineRoot = u"\\Registry\\Machine";
const std::u16string kUserRoot = u"\\Registry\\User\\Current";
const std::u16string kClassesSuffix = u"\\Software\\Classes";

// Folds ASCII letters only, and leaves every other code unit as it stands. Every case-insensitive
// compare of names, links and paths in this file goes through it.
std::u16string Lower(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

bool StartsWith(const std::u16string& s, const std::u16string& prefix) {
    // Case-insensitive prefix test. A path "\registry\MACHINE\System" starts with kMachineRoot, so
    // ReadTarget marks it as a machine key that needs elevation to write.
    return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == Lower(prefix);
}

// UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD).
std::string Utf16ToUtf8Text(const std::u16string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t c = s[i];
        // A high surrogate followed by a low one combines into one code point. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate with no partner takes the else
        // branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        // The length of the UTF-8 form follows the code point's range: 1 byte below 0x80, 2 below
        // 0x800, 3 below 0x10000, else 4. 0x1F600 becomes F0 9F 98 80.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string Join(const std::u16string& a, const std::u16string& b) {
    // An empty side yields the other side unchanged. Join(kUserRoot, "") is the root itself, with
    // no trailing backslash, which is what KeyExists and CreateKey are given for a predefined
    // handle opened with an empty subkey.
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + u"\\" + b;
}

// "Global\" and "Local\" name the one namespace of this machine: the prefix
// is dropped; any other backslash is not a valid object name.
bool ObjectNameInNamespace(std::u16string* name) {
    // The prefix test is case-sensitive. "Global\Ready" becomes "Ready" and is accepted, while
    // "a\b" or "global\x" keeps a backslash and is refused with kErrorBadPathname by the callers.
    for (const std::u16string prefix : {u"Global\\", u"Local\\"})
        if (name->compare(0, prefix.size(), prefix) == 0) *name = name->substr(prefix.size());
    return name->find(u'\\') == std::u16string::npos;
}

}  // namespace

// One per thread of a program. Its proxy, a machine thread running ProxyBody, serves the calls
// that come over its channel one at a time, and the Program owns it through unique_ptr so the raw
// pointers handed to proxies stay valid.
struct ProcessServer::Thread {
    Program* program = nullptr;
    // The machine's end of this thread's socketpair. ProxyBody closes it and sets it to -1 when
    // the thread ends.
    int channel = -1;
    // The kernel thread id of the proxy, taken in ProxyBody. CreateThread waits on idKnown before
    // it replies, so the creator never receives a zero id.
    std::uint32_t id = 0;
    // The first thread, made by Launch. Its proxy skips the idKnown/go handshake, and a failing
    // read on its channel always counts as the program dying.
    bool main = false;
    PKEVENT handleEvent = nullptr;  // signalled when the thread ends (referenced)
    KEVENT idKnown;                  // a new thread's proxy has its id
    KEVENT go;                       // the creator has the reply: serve
    KEVENT done;                     // the proxy has finished
    // Set by the proxy as it stops serving. WakeThread, message delivery and ThreadPriority skip
    // threads that have it.
    std::atomic<bool> finished{false};
    // Messages: set by WakeThread and by device changes for its windows;
    // the mailbox holds the device changes (under g_mailLock).
    KEVENT messageEvent;
    bool hasQueue = false;  // has waited for messages: gets the broadcasts
    // Each entry is the bytes of one message, as DeviceMessageBytes or PostedMessageBytes lays
    // them out. MessageWait drains them front first.
    std::deque<std::vector<std::uint8_t>> mailbox;
    // The kernel's side of the thread (its proxy) and its Win32 priority level.
    PKTHREAD kthread = nullptr;
    // The last Win32 level set through ThreadPriority. It starts at 0, which KernelPriority maps
    // to 8.
    int level = 0;
    // Set as the proxy's last touch of its thread and program: from then on
    // both may be let go.
    std::atomic<bool> released{false};
};

// The exit of a program, shared with the process handles other programs hold on it, so
// ExitCodeProcess still answers after the Program is let go. Finish stores code before ended, so a
// reader that sees ended reads the final code.
struct ProcessServer::ExitNote {
    std::atomic<bool> ended{false};
    std::atomic<std::uint32_t> code{0};
};

// The program's end of its completion channel, shared with the requests
// still pending when the program or the server goes.
struct CompletionLink {
    // Held across DeliverCompletion's send and its wait for the acknowledgement. Finish therefore
    // closes fd only between two completions, and a completion that comes later sees -1 and only
    // sets its event.
    std::mutex lock;
    int fd = -1;  // -1 once the program has ended
};

// User memory shared with the program: a memfd mapped at the same address in
// the machine and in the program, registered as the kernel process's user
// memory (see the README's user-mode section).
struct Arena {
    // The machine's address of the mapping; the program maps the memfd at this same address.
    void* base = nullptr;
    std::size_t bytes = 0;
    // Hello passes it to the program once and closes it. Finish closes it if the program never
    // said Hello.
    int fd = -1;  // until the program has it
};

// The machine's mapping of an arena. It goes with its last owner: the
// program, or a request still pending when the program ended (the I/O
// manager may still copy its output into the arena when it ends).
struct ArenaMapping {
    // Unmaps on destruction. It is held by shared_ptr from the Program and from the callbacks of
    // pending requests, so the memory the I/O manager writes stays mapped in the machine until the
    // last of these lets go.
    void* base = nullptr;
    std::size_t bytes = 0;
    ArenaMapping(void* b, std::size_t n) : base(b), bytes(n) {}
    ~ArenaMapping() {
        if (base != nullptr) munmap(base, bytes);
    }
    ArenaMapping(const ArenaMapping&) = delete;
    ArenaMapping& operator=(const ArenaMapping&) = delete;
};

// The state behind one registry handle of a program. access is the mask asked for at open or
// create time, and every later operation on the handle is checked against it.
struct RegKey {
    bool classes = false;      // under HKEY_CLASSES_ROOT: path is relative to Software\Classes
    std::u16string path;       // full path, or the relative path of a classes key
    ACCESS_MASK access = 0;
};

// Owned by shared_ptr in the server's programs_ list. Proxies, Finish and the Serve functions work
// through raw Program pointers, so it lives until LetGoOfEnded finds it finished with all threads
// released.
struct ProcessServer::Program {
    ProcessServer* server = nullptr;
    // Host process id. Finish reaps it with waitpid, and Kill, Signal and the silence limit signal
    // it.
    pid_t pid = -1;
    PEPROCESS process = nullptr;
    // The kernel process id of process, used as the program's id everywhere in replies and in the
    // server's lookups.
    std::uint32_t id = 0;
    // Lets the program write and create keys under the machine root, and open machine keys with
    // write bits.
    bool elevated = false;
    std::string name;
    std::vector<std::unique_ptr<Thread>> threads;
    // Only handles of named events and named mutexes appear here, each counted once in g_names
    // until ReleaseHandleName drops it.
    std::map<std::uintptr_t, std::u16string> named;  // handle -> name of a named event
    std::map<std::uintptr_t, std::unique_ptr<RegKey>> keys;
    // Set by the first ExitProcess, and exiter records the thread that made it. Cut then stops
    // every other thread's proxy while the exiter keeps serving, so its reply and ThreadExit still
    // arrive.
    std::atomic<bool> exiting{false};
    Thread* exiter = nullptr;
    // Set once, by Finish's exchange, which makes Finish run its body a single time whichever of
    // ProxyBody, Kill or the destructor gets there first.
    std::atomic<bool> ended{false};
    // Every call read from any of the program's channels adds one. Requests() and the ended
    // summary report it.
    std::atomic<std::uint64_t> requests{0};
    KEVENT endedEvent;
    ProcessResult result;
    std::atomic<bool> finished{false};  // Finish is done with it
    std::shared_ptr<ExitNote> exitNote = std::make_shared<ExitNote>();
    // True once ExitProcess or FailFast gave an exit code. Finish then keeps that code over the
    // host's exit status, and over a signal's code when FailFast text is also present.
    bool exitCodeKnown = false;
    Arena arena;
    // The machine's own mapping of the arena; pending requests copy this pointer to keep it alive.
    std::shared_ptr<ArenaMapping> mapping;
    // The bounce region (Op::BounceRegion), once the program asked for it.
    std::shared_ptr<ArenaMapping> bounce;
    std::shared_ptr<CompletionLink> completions = std::make_shared<CompletionLink>();
    // Device-change registrations (under g_mailLock).
    struct Notification {
        // Ids come from g_nextNotification, so they are unique across all programs and never 0.
        std::uint64_t id;
        // The program's own window value, echoed back in each arrival or removal message.
        std::uint64_t window;
        Thread* thread;
        GUID cls;
    };
    // Searched by DeliverInterfaceChange for registrations whose class matches the interface that
    // changed.
    std::vector<Notification> notifications;
    // Passed on to the programs this one starts through CreateProcess, so a child sees the same
    // drive root and host folders.
    std::string driveRoot;
    std::vector<std::string> hostFolders;
    // Timer resolution, power notifications and started programs (under sysLock).
    std::mutex sysLock;
    // Period to count of begins not yet ended. The entry goes once its count drops to 0.
    std::map<std::uint32_t, int> timerPeriods;
    // PowerEvent queues only to programs with at least one registration. Unregister never takes it
    // below 0.
    int powerRegistrations = 0;
    // Event types that are waiting for the program's next PowerWait, oldest first.
    std::deque<std::uint32_t> powerQueue;
    // An event was handed out and its callbacks may still run. The next PowerWait clears it, and
    // until then PowerEvent does not count the program as done.
    bool powerInFlight = false;
    KEVENT powerQueued;  // synchronization: an event was queued
    KEVENT powerIdle;    // notification: nothing queued and nothing in the callbacks
    std::vector<PKEVENT> endWatchers;  // referenced; set when the program ends
    int lockedFrees = 0;  // blocks freed while a driver held them locked
    // Process handles of the programs it started or opened -> their exit (under sysLock).
    std::map<std::uintptr_t, std::shared_ptr<ExitNote>> processHandles;
    // Mutexes this program owns (referenced; under g_namesLock): released when it ends.
    std::vector<PKEVENT> ownedMutexes;
    // Handles of mutexes -> their object (under g_namesLock).
    std::map<std::uintptr_t, PKEVENT> mutexHandles;
};

namespace {

// The machine-wide namespace of named events.
struct NamedEvent {
    // The kernel event behind the name. A mutex's event is an auto-reset event that starts
    // signalled unless its creator owns it.
    PKEVENT object;
    // Number of program handles opened by this name. The entry is erased when it reaches 0, so a
    // later create makes a new object.
    std::size_t handles;
    bool mutex = false;  // a mutex: an auto-reset event, signalled while free
};
std::mutex g_namesLock;
// Keyed by the name after ObjectNameInNamespace. std::map compares exactly, so "Ready" and "ready"
// are two objects.
std::map<std::u16string, NamedEvent> g_names;

// Top-level windows of every program, in the order they were made.
struct WindowEntry {
    // The program's own window value. FindWindow, PostWindow and WindowProcess look it up across
    // all programs.
    std::uint64_t window;
    ProcessServer::Program* program;
    std::uint32_t thread;
    std::u16string className;
    std::u16string title;
};
std::mutex g_windowsLock;
// In creation order, which is the order FindWindow returns matches. Finish removes a program's
// entries.
std::vector<WindowEntry> g_windows;

// Device-change registrations and the mailboxes of program threads.
std::mutex g_mailLock;
// Starts at 1 and only grows under g_mailLock, so 0 never names a registration.
std::uint64_t g_nextNotification = 1;

using Program = ProcessServer::Program;
using Thread = ProcessServer::Thread;

// Waits for one message on the channel in one-second polls. After kSilentLimitSeconds polls with
// nothing it returns false with eof false, which ProxyBody treats as a silent program. A recv of 0
// or an error means the program's end is closed.
bool Read(int fd, std::vector<std::uint8_t>* buffer, std::size_t* n, bool* eof) {
    *eof = false;
    int silent = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A poll error other than EINTR leaves the loop, and the recv that follows reports it
        // through eof.
        int r = poll(&p, 1, 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            if (++silent >= kSilentLimitSeconds) return false;
            continue;
        }
        break;
    }
    ssize_t got;
    // The channel is SOCK_SEQPACKET, so one recv takes one whole message of at most buffer->size()
    // bytes.
    do got = recv(fd, buffer->data(), buffer->size(), 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        *eof = true;
        return false;
    }
    *n = static_cast<std::size_t>(got);
    return true;
}

void SendReply(int fd, std::uint32_t error, std::initializer_list<std::uint64_t> results,
               const std::vector<std::uint8_t>& payload = {}, int passFd = -1) {
    win32sim::ReplyHeader h{};
    h.error = error;
    h.payloadBytes = static_cast<std::uint32_t>(payload.size());
    std::size_t i = 0;
    for (std::uint64_t r : results)
        if (i < 4) h.r[i++] = r;
    iovec iov[2] = {{&h, sizeof h}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    // With no payload only the header is sent, so the program receives exactly sizeof h bytes.
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // The control buffer is attached only when there is a descriptor to pass. Otherwise
    // msg_control stays null from msghdr{}.
    if (passFd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    ssize_t n;
    // MSG_NOSIGNAL turns a send to a program that has gone into EPIPE rather than SIGPIPE. The
    // failure is not reported here: the proxy sees the closed channel at its next Read or
    // PeerGone.
    do n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
}

bool PeerGone(int fd) {
    // A zero-timeout poll. POLLRDHUP reports that the program closed its end even while unread
    // messages remain, which is how a waiting proxy notices a program that died during a long
    // wait.
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Cut(const Program* p, const Thread* t) {
    // A thread stops being served when its program has ended, or when another thread called
    // ExitProcess. The thread that called it is not cut, so it can still receive its reply and
    // send ThreadExit.
    return p->ended.load() || (p->exiting.load() && p->exiter != t);
}

enum class WaitEnd { Signalled, Timeout, Cut };

// Waits on object (or only for the time) in slices; ends early when the
// program has ended or this thread was ended by ExitProcess.
WaitEnd SlicedWait(Program* p, Thread* t, void* object, std::uint32_t ms) {
    // 0xFFFFFFFF means no deadline. The deadline below is then computed but never compared.
    const bool infinite = ms == 0xFFFFFFFFu;
    const simk::Ticks deadline = simk::Now() + static_cast<simk::Ticks>(ms) * simk::kTicksPerMs;
    for (;;) {
        if (Cut(p, t)) return WaitEnd::Cut;
        simk::Ticks now = simk::Now();
        // No slice is longer than kSlice. With ms = 2500 the waits are 1000, 1000 and 500 ms of
        // machine time, and the program's state is checked between them.
        simk::Ticks until = infinite ? now + kSlice : std::min(deadline, now + kSlice);
        LARGE_INTEGER timeout;
        // Negative means relative in the kernel's timeout convention, so this is the length of the
        // slice.
        timeout.QuadPart = -(until - now);
        if (object) {
            NTSTATUS st = KeWaitForSingleObject(object, UserRequest, UserMode, FALSE, &timeout);
            // Any status other than STATUS_SUCCESS, a slice timeout among them, falls through to
            // the deadline and channel checks.
            if (st == STATUS_SUCCESS) return WaitEnd::Signalled;
        } else {
            KeDelayExecutionThread(UserMode, FALSE, &timeout);
        }
        if (!infinite && simk::Now() >= deadline) return WaitEnd::Timeout;
        // Checked after the deadline, so a timed wait that has expired answers Timeout even if the
        // program closed its channel meanwhile.
        if (PeerGone(t->channel)) return WaitEnd::Cut;
    }
}

void ReleaseHandleName(Program* p, std::uintptr_t handle) {
    // Handles without a name, such as unnamed events or registry keys, are ignored. This lets
    // CloseHandle call it for every handle.
    auto it = p->named.find(handle);
    if (it == p->named.end()) return;
    std::lock_guard<std::mutex> lk(g_namesLock);
    auto n = g_names.find(it->second);
    // When the last handle by this name goes, the entry is erased and the name is free again. The
    // event object itself is not dereferenced here.
    if (n != g_names.end() && --n->second.handles == 0) g_names.erase(n);
    p->named.erase(it);
}

// The end of a program: every thread handle signalled, its handles closed
// by destroying the kernel process, the exit status taken.
void Finish(Program* p) {
    // exchange makes the rest run once. A second caller returns at once without waiting for the
    // first to finish.
    if (p->ended.exchange(true)) return;
    // Thread handles are signalled first, so anyone waiting on a thread of this program wakes even
    // before the process is reaped.
    for (auto& t : p->threads)
        if (t->handleEvent) KeSetEvent(t->handleEvent, IO_NO_INCREMENT, FALSE);
    int status = 0;
    pid_t r;
    // Blocks until the host process has exited. Callers come here after its channel closed or
    // after they killed it.
    do r = waitpid(p->pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r == p->pid) {
        // A death by signal answers 128 + signal, SIGKILL giving 137. The code stays only when it
        // was known and FailFast left failure text.
        if (WIFSIGNALED(status)) {
            p->result.signal = WTERMSIG(status);
            if (!p->exitCodeKnown || p->result.failure.empty()) p->result.exitCode = 128u + WTERMSIG(status);
        } else if (WIFEXITED(status) && !p->exitCodeKnown) {
            p->result.exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
        }
    }
    {
        // Its windows leave the machine-wide list before the program is marked ended, so
        // FindWindow and PostWindow no longer reach it.
        std::lock_guard<std::mutex> lk(g_windowsLock);
        g_windows.erase(std::remove_if(g_windows.begin(), g_windows.end(),
                                       [p](const WindowEntry& w) { return w.program == p; }),
                        g_windows.end());
    }
    {
        std::lock_guard<std::mutex> lk(g_namesLock);
        // Mutexes the program still owned are set, so one waiter in another program takes each.
        // The references taken when ownership began are dropped here.
        for (PKEVENT m : p->ownedMutexes) {
            KeSetEvent(m, IO_NO_INCREMENT, FALSE);
            ObfDereferenceObject(m);
        }
        p->ownedMutexes.clear();
    }
    // The handles are copied first, because ReleaseHandleName erases from p->named while the loop
    // would walk it.
    std::vector<std::uintptr_t> names;
    for (auto& [h, n] : p->named) names.push_back(h);
    for (auto h : names) ReleaseHandleName(p, h);
    // The registry handle table is emptied. The kernel handles behind those values go when the
    // process is destroyed on the next line.
    p->keys.clear();
    simk::DestroyProcess(p->process);
    {
        // Under the link's lock, so a DeliverCompletion in progress finishes its exchange first.
        // Later completions find -1 and only set their events.
        std::lock_guard<std::mutex> lk(p->completions->lock);
        if (p->completions->fd >= 0) close(p->completions->fd);
        p->completions->fd = -1;
    }
    // Nothing of the kernel refers to the arena once the process is gone:
    // its files were closed (their requests ended) and its ranges forgotten.
    if (p->arena.fd >= 0) close(p->arena.fd);
    p->arena.fd = -1;
    p->arena.base = nullptr;
    // The Program's references drop. Each mapping is unmapped now, or later by the last pending
    // request callback that still holds it.
    p->mapping.reset();
    p->bounce.reset();
    // Its providers go with it, as its registrations do on Windows.
    MachineEventTrace().UnregisterProcess(p->id);
    // The end watchers are taken out under sysLock, so CreateProcess and OpenProcess either added
    // theirs before this point or see ended set and signal it themselves. They are set outside the
    // lock.
    std::vector<PKEVENT> watchers;
    {
        std::lock_guard<std::mutex> lk(p->sysLock);
        watchers.swap(p->endWatchers);
        // Power state is cleared and powerIdle set, so a PowerEvent waiting on this program stops
        // and does not count it.
        p->powerRegistrations = 0;
        p->powerQueue.clear();
        p->powerInFlight = false;
    }
    KeSetEvent(&p->powerIdle, IO_NO_INCREMENT, FALSE);
    for (PKEVENT e : watchers) {
        KeSetEvent(e, IO_NO_INCREMENT, FALSE);
        ObfDereferenceObject(e);
    }
    p->result.ended = true;
    // The code is stored before ended, so ExitCodeProcess never pairs the ended flag with a stale
    // code.
    p->exitNote->code = p->result.exitCode;
    p->exitNote->ended = true;
    KeSetEvent(&p->endedEvent, IO_NO_INCREMENT, FALSE);
    // Last of all, because LetGoOfEnded may free the Program as soon as finished is set and every
    // thread is released.
    p->finished = true;
}

// --- registry ---

struct Target {
    // path is where the operation lands. machine decides whether the program needs to be elevated
    // to write there.
    std::u16string path;
    bool machine = false;  // under HKEY_LOCAL_MACHINE
};

std::u16string ClassesPath(bool user, const std::u16string& relative) {
    // For example user = true with relative ".txt" gives kUserRoot + "\Software\Classes\.txt". An
    // empty relative path gives the classes root itself.
    return Join((user ? kUserRoot : kMachineRoot) + kClassesSuffix, relative);
}

// Where an operation on parent\sub goes: reads of a classes key look at the
// user's classes first; writes go there when the key exists there.
bool ResolveKey(Program* p, std::uint64_t parent, const std::u16string& sub, RegKey* out, std::uint32_t* error) {
    // A subkey may not start with a backslash; an empty subkey names the parent itself.
    if (!sub.empty() && (sub[0] == u'\\')) {
        *error = kErrorBadPathname;
        return false;
    }
    // Each component of sub may be at most 255 characters. The loop runs to i == size so the last
    // component is measured too: "a\" + 256 characters fails with kErrorInvalidParameter, while
    // empty components pass.
    for (std::size_t i = 0, start = 0; i <= sub.size(); ++i)
        if (i == sub.size() || sub[i] == u'\\') {
            if (i - start > 255) {
                *error = kErrorInvalidParameter;
                return false;
            }
            start = i + 1;
        }
    // The three predefined handles map as follows: 0x80000000 to a classes key with a relative
    // path, 0x80000001 to the user root and 0x80000002 to the machine root. Their access is 0, and
    // callers set the access they were asked for.
    if (parent == 0x80000000u) {
        *out = RegKey{true, sub, 0};
    } else if (parent == 0x80000001u) {
        *out = RegKey{false, Join(kUserRoot, sub), 0};
    } else if (parent == 0x80000002u) {
        *out = RegKey{false, Join(kMachineRoot, sub), 0};
    } else {
        // Otherwise the parent is a handle from InsertKey. The child inherits its classes flag and
        // extends its path, so a handle to classes key "CLSID" opened with sub "{x}" stays
        // relative as "CLSID\{x}".
        auto it = p->keys.find(parent);
        if (it == p->keys.end()) {
            *error = kErrorInvalidHandle;
            return false;
        }
        *out = RegKey{it->second->classes, Join(it->second->path, sub), it->second->access};
    }
    return true;
}

Target ReadTarget(const RegKey& k) {
    // A plain key reads where its path points, and counts as a machine key when that path lies
    // under kMachineRoot in any letter case.
    if (!k.classes) return Target{k.path, StartsWith(k.path, kMachineRoot)};
    std::u16string user = ClassesPath(true, k.path);
    // A classes key reads the user copy when one exists, and otherwise the machine copy, which
    // marks the target as machine and so needs elevation to write.
    if (simreg::KeyExists(user)) return Target{user, false};
    return Target{ClassesPath(false, k.path), true};
}

// Writes follow reads. A classes key that exists under the user tree is written there; any other
// is written under the machine tree, where an unelevated program is refused.
Target WriteTarget(const RegKey& k) { return ReadTarget(k); }

// Keys whose security refuses programs' writes (DenyRegistryWrites).
std::mutex g_deniedLock;
// Paths given to DenyRegistryWrites, for every server in the process. The destructor clears them.
std::vector<std::u16string> g_deniedWrites;

bool WriteDenied(const std::u16string& path) {
    std::lock_guard<std::mutex> lk(g_deniedLock);
    for (const std::u16string& key : g_deniedWrites)
        if (StartsWith(path, key) && (path.size() == key.size() || path[key.size()] == u'\\')) return true;
    return false;
}

bool ParentAccess(Program* p, std::uint64_t parent, ACCESS_MASK needed) {
    // The predefined handles always allow subkey creation here. The elevation test for machine
    // keys is made separately against the resolved target.
    if (parent >= 0x80000000u && parent <= 0x80000002u) return true;
    auto it = p->keys.find(parent);
    return it != p->keys.end() && (it->second->access & needed) == needed;
}

RegKey* KeyOf(Program* p, std::uint64_t h, std::uint32_t* error) {
    // An unknown handle value answers kErrorInvalidHandle through *error.
    auto it = p->keys.find(h);
    if (it == p->keys.end()) {
        *error = kErrorInvalidHandle;
        return nullptr;
    }
    return it->second.get();
}

// The key behind handle h for a read that needs `access`, and where it
// reads from; null with the error to answer (a bad handle, access the
// handle lacks, a key deleted since it was opened).
RegKey* KeyForRead(Program* p, std::uint64_t h, ACCESS_MASK access, Target* target, std::uint32_t* error) {
    RegKey* k = KeyOf(p, h, error);
    if (!k) return nullptr;
    // A handle passes when its access shares any bit with the one asked. The callers ask one bit
    // each: query value or enumerate.
    if ((k->access & access) == 0) {
        *error = kErrorAccessDenied;
        return nullptr;
    }
    *target = ReadTarget(*k);
    // The handle still exists but its key was removed, by this or another program, so reads answer
    // kErrorKeyDeleted.
    if (!simreg::KeyExists(target->path)) {
        *error = kErrorKeyDeleted;
        return nullptr;
    }
    return k;
}

std::vector<std::u16string> Subkeys(const RegKey& k) {
    // The subkeys of a classes key merge both trees: user names first, then machine names not
    // already present case-insensitively. User {A} and machine {a, B} give {A, B}.
    if (!k.classes) return simreg::SubkeyNames(k.path);
    std::vector<std::u16string> names;
    std::u16string user = ClassesPath(true, k.path), machine = ClassesPath(false, k.path);
    if (simreg::KeyExists(user)) names = simreg::SubkeyNames(user);
    if (simreg::KeyExists(machine))
        for (const auto& n : simreg::SubkeyNames(machine)) {
            bool seen = false;
            for (const auto& m : names) seen = seen || Lower(m) == Lower(n);
            if (!seen) names.push_back(n);
        }
    return names;
}

std::uint64_t InsertKey(Program* p, const RegKey& key) {
    // A kernel handle is made for the key so its value is unique among the process's handles and
    // closes with ZwClose. The RegKey it points to is owned by p->keys under that same value.
    auto owned = std::make_unique<RegKey>(key);
    HANDLE h = simk::CreateHandle(false, simk::ObjectKind::Other, owned.get(), key.access);
    auto value = reinterpret_cast<std::uintptr_t>(h);
    p->keys[value] = std::move(owned);
    return value;
}

// --- device I/O ---

constexpr std::size_t kArenaBytes = 64u << 20;
// Arenas are placed from here on, one slot each, above the addresses a
// program's own heap, libraries and stacks take (and outside the sanitizers'
// shadow ranges).
constexpr std::uintptr_t kArenaFirst = 0x3E0000000000ull;
// One slot per 1 GiB of address space, far more than the 64 MiB an arena takes, so neighbouring
// arenas never touch.
constexpr std::uintptr_t kArenaStride = 1ull << 30;
constexpr int kArenaSlots = 1024;
// Shared by all programs and only increased. The modulo wraps it, so the 1025th placement tries
// slot 0 again, and a slot still in use fails with MAP_FIXED_NOREPLACE and is skipped.
std::atomic<int> g_nextArenaSlot{0};

// A memfd mapped at a free address of the machine; the program maps it at
// the same one (MAP_FIXED_NOREPLACE on both sides, so nothing already there
// is ever replaced).
bool MakeArena(Arena* arena, std::string* error) {
    // MFD_CLOEXEC keeps the memfd out of every spawned program. A program gets it only by the
    // descriptor that Hello passes.
    int fd = memfd_create("nembra-user-arena", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kArenaBytes)) != 0) {
        if (error) *error = std::string("shared user memory: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    // At most one try per slot, starting from the shared counter, so a crowded machine gives up
    // after kArenaSlots failures rather than looping.
    for (int i = 0; i < kArenaSlots; ++i) {
        int slot = g_nextArenaSlot.fetch_add(1) % kArenaSlots;
        auto* want = reinterpret_cast<void*>(kArenaFirst + static_cast<std::uintptr_t>(slot) * kArenaStride);
        void* got = mmap(want, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (got == MAP_FAILED) continue;
        if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE treats it as a hint
            munmap(got, kArenaBytes);
            continue;
        }
        arena->base = got;
        arena->bytes = kArenaBytes;
        arena->fd = fd;
        return true;
    }
    // No slot was free, or none could be mapped. The memfd goes, and Launch gives up before
    // anything of the program exists.
    close(fd);
    if (error) *error = "shared user memory: no free address for the arena";
    return false;
}

// The bounce region: room for the largest input and output buffers a
// device I/O control carries (4 GiB each) and a little more. Its pages cost
// nothing until the program writes them, and it gives them back as it frees
// its blocks. Regions are placed below the arenas, one slot each.
constexpr std::size_t kBounceBytes = 9ull << 30;
// The base of the bounce regions, below kArenaFirst. 16 GiB slots leave room for one 9 GiB region
// each.
constexpr std::uintptr_t kBounceFirst = 0x200000000000ull;
constexpr std::uintptr_t kBounceStride = 16ull << 30;
constexpr int kBounceSlots = 1024;
std::atomic<int> g_nextBounceSlot{0};

bool MakeBounceRegion(Arena* region) {
    // The same search as MakeArena over its own slots and counter. It leaves no error text, since
    // BounceRegion answers kErrorNotEnoughMemory in any case.
    int fd = memfd_create("nembra-user-bounce", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kBounceBytes)) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    for (int i = 0; i < kBounceSlots; ++i) {
        int slot = g_nextBounceSlot.fetch_add(1) % kBounceSlots;
        auto* want = reinterpret_cast<void*>(kBounceFirst + static_cast<std::uintptr_t>(slot) * kBounceStride);
        void* got = mmap(want, kBounceBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (got == MAP_FAILED) continue;
        if (got != want) {
            munmap(got, kBounceBytes);
            continue;
        }
        region->base = got;
        region->bytes = kBounceBytes;
        region->fd = fd;
        return true;
    }
    close(fd);
    return false;
}

bool InRange(const ArenaMapping* m, std::uint64_t address, std::uint64_t bytes) {
    // With no mapping, base is 0 and nothing is in range.
    auto base = reinterpret_cast<std::uintptr_t>(m != nullptr ? m->base : nullptr);
    // Written to avoid overflow: the end is tested as address - base <= size - bytes. With base
    // 0x1000, size 0x100, address 0x10F0 and bytes 0x20, 0xF0 <= 0xE0 fails, because the range
    // runs 0x10 bytes past the end.
    return base != 0 && address >= base && bytes <= m->bytes && address - base <= m->bytes - bytes;
}

bool InArena(const Program* p, std::uint64_t address, std::uint64_t bytes) {
    // The arena is tried first, then the bounce region if the program asked for one. A zero length
    // is in range at any address inside, so callers test zero themselves.
    auto base = reinterpret_cast<std::uintptr_t>(p->arena.base);
    if (p->arena.base != nullptr && address >= base && bytes <= p->arena.bytes &&
        address - base <= p->arena.bytes - bytes)
        return true;
    return InRange(p->bounce.get(), address, bytes);
}

// Hands the end of a pending request to the program and waits for its word
// that the results are in its memory; then the request's event is set.
void DeliverCompletion(const std::shared_ptr<CompletionLink>& link, std::uint64_t request, NTSTATUS status,
                       ULONG_PTR information, PKEVENT event) {
    {
        // The send and the wait for the acknowledgement happen under the lock. The one byte from
        // the program means it has taken the results into its memory, so the event set below never
        // wakes a waiter before that.
        std::lock_guard<std::mutex> lk(link->lock);
        if (link->fd >= 0) {
            win32sim::IoCompletion c{request, static_cast<std::uint32_t>(status), 0, information};
            ssize_t n;
            do n = send(link->fd, &c, sizeof c, MSG_NOSIGNAL);
            while (n < 0 && errno == EINTR);
            char ack = 0;
            // Only a completion that was sent whole waits for the acknowledgement; a failed send
            // skips the wait.
            if (n == static_cast<ssize_t>(sizeof c)) {
                do n = recv(link->fd, &ack, 1, 0);
                while (n < 0 && errno == EINTR);
            }
        }
    }
    // The event reference taken at issue is dropped once the event is set. A null event means the
    // program gave none.
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        ObfDereferenceObject(event);
    }
}

// The outcome of a request the calling proxy waits for.
struct WaitedRequest {
    // Held by shared_ptr, so a request that ends after its proxy was cut still writes into live
    // memory.
    KEVENT done;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
};

bool ServeDeviceIoControl(Program* p, Thread* t, const win32sim::RequestHeader& h, win32sim::Reader& in) {
    // a[0] is the file handle, a[1] the control code, a[2] the program's request id and a[3] an
    // event handle or 0. A request id of 0 means the call waits for the end.
    const int fd = t->channel;
    std::vector<std::uint8_t> bytes;
    win32sim::IoBuffers b{};
    // Replies of this call carry their NTSTATUS in r[0] with the error field 0. A malformed
    // buffers record answers STATUS_INVALID_PARAMETER that way.
    if (!in.Bytes(&bytes) || bytes.size() != sizeof b) {
        SendReply(fd, 0, {static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER), 0, 0});
        return true;
    }
    std::memcpy(&b, bytes.data(), sizeof b);
    // Only the arena crosses: the program bounces anything else through it.
    if ((b.inputLength != 0 && !InArena(p, b.input, b.inputLength)) ||
        (b.outputLength != 0 && !InArena(p, b.output, b.outputLength))) {
        SendReply(fd, 0, {static_cast<std::uint32_t>(STATUS_ACCESS_VIOLATION), 0, 0});
        return true;
    }
    auto handle = reinterpret_cast<HANDLE>(h.a[0]);
    auto code = static_cast<ULONG>(h.a[1]);
    const std::uint64_t request = h.a[2];
    const auto* input = b.inputLength ? reinterpret_cast<const void*>(b.input) : nullptr;
    auto* output = b.outputLength ? reinterpret_cast<void*>(b.output) : nullptr;
    ULONG_PTR information = 0;

    // No request id means the calling thread waits here for the end.
    if (request == 0) {
        // A handle without overlapped I/O: the thread waits for the end, in
        // slices, so a program that ends meanwhile lets go of it.
        auto waited = std::make_shared<WaitedRequest>();
        KeInitializeEvent(&waited->done, NotificationEvent, FALSE);
        // The copies keep the arena and the bounce region mapped until the request ends, even if
        // the program ends first.
        std::shared_ptr<ArenaMapping> mapping = p->mapping;
        std::shared_ptr<ArenaMapping> bounce = p->bounce;
        NTSTATUS st = simk::UserDeviceIoControlAsync(
            p->process, handle, code, input, b.inputLength, output, b.outputLength, &information,
            [waited, mapping, bounce](NTSTATUS status, ULONG_PTR info) {
                (void)mapping;  // both kept until the request has ended
                (void)bounce;
                waited->status = status;
                waited->information = info;
                KeSetEvent(&waited->done, IO_NO_INCREMENT, FALSE);
            });
        if (st == STATUS_PENDING) {
            // A cut wait returns at once. The completion callback still runs later and writes into
            // waited, which it keeps alive.
            if (SlicedWait(p, t, &waited->done, 0xFFFFFFFFu) == WaitEnd::Cut) return false;
            st = waited->status;
            information = waited->information;
        }
        // r[2] tells the program whether the request has ended or is still pending. Here it has
        // always ended.
        SendReply(fd, 0, {static_cast<std::uint32_t>(st), information,
                          static_cast<std::uint64_t>(win32sim::IoOutcome::Ended)});
        return true;
    }

    // Overlapped: the event is reset at issue and set at the end.
    PKEVENT event = nullptr;
    // The event is looked up as an event in user mode, and a referenced copy is kept until the
    // request ends.
    if (h.a[3] != 0) {
        void* object = nullptr;
        if (!NT_SUCCESS(simk::LookupHandle(reinterpret_cast<HANDLE>(h.a[3]), simk::ObjectKind::Event, UserMode,
                                           &object, nullptr))) {
            SendReply(fd, 0, {static_cast<std::uint32_t>(STATUS_INVALID_HANDLE), 0, 0});
            return true;
        }
        event = static_cast<PKEVENT>(object);
        ObfReferenceObject(event);
        // Cleared at issue, so a waiter sees it set only by the end of this request.
        KeClearEvent(event);
    }
    std::shared_ptr<CompletionLink> link = p->completions;
    std::shared_ptr<ArenaMapping> mapping = p->mapping;
    std::shared_ptr<ArenaMapping> bounce = p->bounce;
    NTSTATUS st = simk::UserDeviceIoControlAsync(
        p->process, handle, code, input, b.inputLength, output, b.outputLength, &information,
        [link, mapping, bounce, request, event](NTSTATUS status, ULONG_PTR info) {
            (void)mapping;  // both kept until the request has ended
            (void)bounce;
            DeliverCompletion(link, request, status, info, event);
        });
    // A pending overlapped request answers at once. Its end reaches the program later as an
    // IoCompletion on the completion channel.
    if (st == STATUS_PENDING) {
        SendReply(fd, 0, {static_cast<std::uint32_t>(STATUS_PENDING), 0,
                          static_cast<std::uint64_t>(win32sim::IoOutcome::Pending)});
        return true;
    }
    // Ended during dispatch, or refused before any driver: the program
    // writes the results as soon as it has this reply, before any of its
    // threads runs on (this thread keeps the processor until its next call).
    if (event != nullptr) {
        // The reference taken above is dropped here, because no completion callback will drop it.
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        ObfDereferenceObject(event);
    }
    SendReply(fd, 0, {static_cast<std::uint32_t>(st), information, static_cast<std::uint64_t>(win32sim::IoOutcome::Ended)});
    return true;
}

// --- SetupAPI ---

// A snapshot of the enabled interfaces of a class, in the order they were
// registered (with one interface of the class per device, the order in
// which the device nodes were made): per interface its path as user mode
// opens it, its device's instance id, container id (as the PnP manager
// assigned it) and location.
bool ServeClassDevices(Program*, Thread* t, win32sim::Reader& in) {
    // The class GUID arrives as raw bytes of exactly sizeof(GUID); anything else answers
    // kErrorInvalidParameter.
    std::vector<std::uint8_t> guidBytes;
    GUID cls{};
    if (!in.Bytes(&guidBytes) || guidBytes.size() != sizeof cls) {
        SendReply(t->channel, kErrorInvalidParameter, {0});
        return true;
    }
    std::memcpy(&cls, guidBytes.data(), sizeof cls);
    win32sim::Writer out;
    std::uint64_t count = 0;
    for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
        // Disabled interfaces and those of other classes are skipped, and the list keeps the order
        // of simpnp::Interfaces().
        if (!r.enabled || std::memcmp(&r.classGuid, &cls, sizeof cls) != 0) continue;
        const simpnp::DeviceRecord* device = simpnp::FindDevice(r.pdo);
        // An interface whose device record is gone is left out; it does not fail the call.
        if (device == nullptr) continue;
        std::u16string link = r.symbolicLink;
        if (link.rfind(u"\\??\\", 0) == 0) link = u"\\\\?\\" + link.substr(4);
        out.Text(link);
        out.Text(device->instancePath);
        GUID container{};
        // A device without a container id is listed with an all-zero GUID.
        if (!sim::ContainerIdOf(device->instancePath, &container)) container = GUID{};
        out.Bytes(&container, sizeof container);
        out.Text(device->location);
        ++count;
    }
    // When the whole list would not fit in one message, the answer is kErrorNotEnoughMemory with
    // no partial list.
    if (out.Data().size() + sizeof(win32sim::ReplyHeader) > win32sim::kMaxMessage) {
        SendReply(t->channel, kErrorNotEnoughMemory, {0});
        return true;
    }
    SendReply(t->channel, 0, {count}, out.Data());
    return true;
}

// The registry key of a device interface, as IoOpenDeviceInterfaceRegistryKey
// names it: DeviceClasses\{class}\##?#<instance, '\' as '#'>#{class}\#<reference>
// \Device Parameters. Only a key that exists is opened (a driver makes it).
bool ServeInterfaceKey(Program* p, Thread* t, const win32sim::RequestHeader& h, win32sim::Reader& in) {
    std::u16string path;
    // Only "\\?\" paths are accepted, as ServeClassDevices hands them out.
    if (!in.Text(&path) || path.rfind(u"\\\\?\\", 0) != 0) {
        SendReply(t->channel, kErrorInvalidParameter, {0});
        return true;
    }
    const std::u16string link = Lower(u"\\??\\" + path.substr(4));
    std::u16string keyPath;
    for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
        if (Lower(r.symbolicLink) != link) continue;
        const simpnp::DeviceRecord* device = simpnp::FindDevice(r.pdo);
        // A matching link whose device record is gone stops the search with keyPath empty, which
        // answers file not found.
        if (device == nullptr) break;
        std::u16string instance = device->instancePath;
        // The instance path "ROOT\X\0000" becomes "ROOT#X#0000" inside the key name.
        std::replace(instance.begin(), instance.end(), u'\\', u'#');
        const std::u16string cls = simpnp::GuidText(r.classGuid);
        keyPath = simreg::kMachineSystem + u"\\Control\\DeviceClasses\\" + cls + u"\\##?#" + instance + u"#" + cls +
                  u"\\#" + r.referenceString + u"\\Device Parameters";
        break;
    }
    if (keyPath.empty() || !simreg::KeyExists(keyPath)) {
        SendReply(t->channel, kErrorFileNotFound, {0});
        return true;
    }
    const auto desired = static_cast<ACCESS_MASK>(h.a[0]);
    // Write bits are refused to unelevated programs, since the key lies under the machine root.
    if (!p->elevated && (desired & kKeyWriteBits) != 0) {
        SendReply(t->channel, kErrorAccessDenied, {0});
        return true;
    }
    // The handle is opened as a plain machine key with the access asked, so later reads and writes
    // follow the usual checks.
    SendReply(t->channel, 0, {InsertKey(p, RegKey{false, keyPath, desired})});
    return true;
}

// --- windows and device change ---

std::vector<std::uint8_t> DeviceMessageBytes(std::uint64_t window, std::uint64_t wParam, const GUID& cls,
                                             const std::u16string& link) {
    // Window 0 with a null class and no link is the form used for the DBT_DEVNODES_CHANGED
    // broadcast.
    win32sim::DeviceMessage m{};
    m.window = window;
    m.wParam = wParam;
    std::memcpy(m.classGuid, &cls, sizeof m.classGuid);
    // The two payload fields of win32sim::Writer, laid out at once.
    const auto headerBytes = static_cast<std::uint32_t>(sizeof m);
    const auto linkBytes = static_cast<std::uint32_t>(link.size() * sizeof(char16_t));
    // Two length-prefixed fields: for a 10-character link the size is 4 + sizeof m + 4 + 20 bytes.
    std::vector<std::uint8_t> out(2 * sizeof(std::uint32_t) + headerBytes + linkBytes);
    std::uint8_t* at = out.data();
    std::memcpy(at, &headerBytes, sizeof headerBytes);
    std::memcpy(at + sizeof headerBytes, &m, sizeof m);
    at += sizeof headerBytes + sizeof m;
    std::memcpy(at, &linkBytes, sizeof linkBytes);
    // An empty link keeps its zero length prefix and no bytes.
    if (linkBytes != 0) std::memcpy(at + sizeof linkBytes, link.data(), linkBytes);
    return out;
}

// An interface of a class was enabled or disabled: every thread with a
// message queue gets DBT_DEVNODES_CHANGED for its windows, and each window
// registered for the class its arrival or removal, in order, in the
// thread's mailbox. Only queues: the PnP path never waits for a program.
void DeliverInterfaceChange(const std::vector<std::shared_ptr<Program>>& programs, const simpnp::InterfaceRecord& r) {
    // The wParam values of the three messages. Arrival or removal complete follows r.enabled.
    constexpr std::uint64_t kArrival = 0x8000, kRemoveComplete = 0x8004, kDevNodesChanged = 0x0007;
    std::u16string link = r.symbolicLink;
    if (link.rfind(u"\\??\\", 0) == 0) link = u"\\\\?\\" + link.substr(4);
    // Every program is delivered to under g_mailLock, so MessageWait never sees half of one
    // change.
    std::lock_guard<std::mutex> lk(g_mailLock);
    for (const auto& p : programs) {
        if (p->ended) continue;
        for (auto& t : p->threads) {
            // Only threads that have waited for messages at least once get the broadcast, and
            // finished threads are passed over.
            if (!t->hasQueue || t->finished) continue;
            t->mailbox.push_back(DeviceMessageBytes(0, kDevNodesChanged, GUID{}, {}));
            KeSetEvent(&t->messageEvent, IO_NO_INCREMENT, FALSE);
        }
        for (const auto& n : p->notifications) {
            // A registration for another class, or one whose thread has finished, gets nothing.
            // The broadcast for a program comes before its registrations' messages.
            if (std::memcmp(&n.cls, &r.classGuid, sizeof n.cls) != 0 || n.thread->finished) continue;
            n.thread->mailbox.push_back(
                DeviceMessageBytes(n.window, r.enabled ? kArrival : kRemoveComplete, r.classGuid, link));
            KeSetEvent(&n.thread->messageEvent, IO_NO_INCREMENT, FALSE);
        }
    }
}

bool ServeMessages(Program* p, Thread* t, const win32sim::RequestHeader& h, win32sim::Reader& in) {
    const int fd = t->channel;
    switch (h.op) {
    case Op::MessageWait: {
        {
            std::lock_guard<std::mutex> lk(g_mailLock);
            // Set before the wait, so broadcasts from now on reach this thread.
            t->hasQueue = true;
        }
        // a0 set: wait at most a1 ms (the thread's next timer).
        const std::uint32_t ms = h.a[0] != 0 ? static_cast<std::uint32_t>(std::min<std::uint64_t>(h.a[1], 0x7FFFFFFFu))
                                             : 0xFFFFFFFFu;
        // The message event auto-resets, so each wake is taken once. A wake from WakeThread with
        // an empty mailbox answers a count of 0.
        if (SlicedWait(p, t, &t->messageEvent, ms) == WaitEnd::Cut) return false;
        std::vector<std::uint8_t> payload;
        std::uint64_t count = 0;
        std::lock_guard<std::mutex> lk(g_mailLock);
        // Whole messages are taken while they fit in one reply. The first that would not fit
        // stays.
        while (!t->mailbox.empty() &&
               payload.size() + t->mailbox.front().size() + sizeof(win32sim::ReplyHeader) <= win32sim::kMaxMessage) {
            payload.insert(payload.end(), t->mailbox.front().begin(), t->mailbox.front().end());
            t->mailbox.pop_front();
            ++count;
        }
        // If messages remain, the event is set again so the next MessageWait returns at once with
        // the rest.
        if (!t->mailbox.empty()) KeSetEvent(&t->messageEvent, IO_NO_INCREMENT, FALSE);  // the rest next time
        SendReply(fd, 0, {count}, payload);
        return true;
    }
    case Op::WakeThread: {
        Thread* target = nullptr;
        for (auto& other : p->threads)
            if (other->id == h.a[0] && !other->finished) target = other.get();
        if (target == nullptr) {
            SendReply(fd, kErrorInvalidParameter, {});
            return true;
        }
        KeSetEvent(&target->messageEvent, IO_NO_INCREMENT, FALSE);
        SendReply(fd, 0, {});
        return true;
    }
    case Op::RegisterDeviceNotification: {
        std::vector<std::uint8_t> bytes;
        Thread* owner = nullptr;
        for (auto& other : p->threads)
            if (other->id == h.a[1] && !other->finished) owner = other.get();
        if (!in.Bytes(&bytes) || bytes.size() != sizeof(GUID) || owner == nullptr) {
            SendReply(fd, kErrorInvalidParameter, {0});
            return true;
        }
        Program::Notification n{0, h.a[0], owner, GUID{}};
        std::memcpy(&n.cls, bytes.data(), sizeof n.cls);
        std::lock_guard<std::mutex> lk(g_mailLock);
        // The id is assigned under g_mailLock, so concurrent registrations from different programs
        // never share one.
        n.id = g_nextNotification++;
        p->notifications.push_back(n);
        SendReply(fd, 0, {n.id});
        return true;
    }
    case Op::UnregisterDeviceNotification: {
        std::lock_guard<std::mutex> lk(g_mailLock);
        auto& list = p->notifications;
        // Only registrations of the calling program can be removed; an id from another program
        // answers kErrorInvalidHandle.
        auto it = std::find_if(list.begin(), list.end(), [&](const Program::Notification& n) { return n.id == h.a[0]; });
        if (it == list.end()) {
            SendReply(fd, kErrorInvalidHandle, {});
            return true;
        }
        list.erase(it);
        SendReply(fd, 0, {});
        return true;
    }
    default:
        SendReply(fd, kErrorInvalidParameter, {});
        return true;
    }
}

// --- event providers (event_trace.h) ---

bool ServeEvents(Program* p, Thread* t, const win32sim::RequestHeader& h, win32sim::Reader& in) {
    const int fd = t->channel;
    EventTrace& trace = MachineEventTrace();
    switch (h.op) {
    case Op::EventRegister: {
        std::vector<std::uint8_t> bytes;
        if (!in.Bytes(&bytes) || bytes.size() != sizeof(GUID)) {
            SendReply(fd, kErrorInvalidParameter, {0});
            return true;
        }
        GUID provider;
        std::memcpy(&provider, bytes.data(), sizeof provider);
        // The trace's own handle for the provider goes back in r[0], and later calls pass it in
        // a[0].
        SendReply(fd, 0, {trace.Register(p->id, p->name, provider)});
        return true;
    }
    case Op::EventUnregister:
        // Unregistering a handle the program does not hold answers kErrorInvalidHandle.
        SendReply(fd, trace.Unregister(p->id, h.a[0]) ? 0 : kErrorInvalidHandle, {});
        return true;
    case Op::EventEnabled: {
        GUID provider;
        // The provider is looked up by the program's id and the handle, so one program cannot name
        // another's provider.
        if (!trace.ProviderOf(p->id, h.a[0], &provider)) {
            SendReply(fd, kErrorInvalidHandle, {0});
            return true;
        }
        SendReply(fd, 0, {trace.Enabled(provider, static_cast<std::uint8_t>(h.a[1]), h.a[2]) ? 1u : 0u});
        return true;
    }
    case Op::EventWrite: {
        TraceEvent e;
        if (!trace.ProviderOf(p->id, h.a[0], &e.provider)) {
            SendReply(fd, kErrorInvalidHandle, {0});
            return true;
        }
        std::vector<std::uint8_t> d;
        // The descriptor is 16 bytes: id at 0–1, version 2, channel 3, level 4, opcode 5, task at
        // 6–7 and keyword at 8–15.
        if (!in.Bytes(&d) || d.size() != 16) {
            SendReply(fd, kErrorInvalidParameter, {0});
            return true;
        }
        std::memcpy(&e.id, d.data(), 2);
        e.version = d[2];
        e.channel = d[3];
        e.level = d[4];
        e.opcode = d[5];
        std::memcpy(&e.task, d.data() + 6, 2);
        std::memcpy(&e.keyword, d.data() + 8, 8);
        std::vector<std::uint8_t> item;
        while (in.Bytes(&item)) e.data.push_back(item);
        // Time and ids are stamped here from the machine's clock, the calling program and the
        // calling thread.
        e.time = simk::Now();
        e.processId = p->id;
        e.threadId = t->id;
        // r[0] is 1 when the trace took the event and 0 when it did not.
        SendReply(fd, 0, {trace.Write(std::move(e)) ? 1u : 0u});
        return true;
    }
    default:
        SendReply(fd, kErrorInvalidParameter, {});
        return true;
    }
}

// --- one call ---

// --- thread priorities, time, power, processes ---

// The program's host thread behind a thread (its Linux id, as it says when
// it starts) runs under its proxy's priority when the machine schedules in
// real time. An id that is not a thread of the program is ignored: the
// thread then stays at the normal policy.
void TakeHostThread(Program* p, Thread* t, std::uint64_t hostThreadId) {
    // Ids of 0 or beyond int's range are ignored, as is a thread whose proxy has no kernel thread
    // yet.
    if (hostThreadId == 0 || hostThreadId > 0x7FFFFFFF || t->kthread == nullptr) return;
    const std::string task = "/proc/" + std::to_string(p->pid) + "/task/" + std::to_string(hostThreadId);
    // Only an id listed under the program's own /proc task directory is accepted, so an id from
    // another process is ignored.
    if (access(task.c_str(), F_OK) != 0) return;
    simk::SetThreadCompanion(t->kthread, static_cast<int>(hostThreadId));
}

// The kernel priority of a Win32 level in the normal priority class.
KPRIORITY KernelPriority(int level) {
    // Levels map onto the normal class's base priority 8: level 2 gives 10, -2 gives 6, and the
    // two extremes give 15 and 1.
    if (level == 15) return 15;   // THREAD_PRIORITY_TIME_CRITICAL
    if (level == -15) return 1;   // THREAD_PRIORITY_IDLE
    return 8 + level;
}

// The accepted levels are -2 to 2, 15 and -15; ThreadPriority refuses any other with
// kErrorInvalidParameter.
bool ValidLevel(std::int64_t level) { return level == 15 || level == -15 || (level >= -2 && level <= 2); }

// Answered in r[0], not in the error field, when a period is ended that was never begun.
constexpr std::uint32_t kTimerNoCando = 97;

bool ServeSystem(Program* p, Thread* t, const win32sim::RequestHeader& h, win32sim::Reader& in) {
    const int fd = t->channel;
    switch (h.op) {
    case Op::ThreadPriority: {
        Thread* target = nullptr;
        // a[0] = 0 names the calling thread; otherwise a[0] is the id of a live thread of the same
        // program.
        if (h.a[0] == 0) {
            target = t;
        } else {
            for (auto& other : p->threads)
                if (other->id == h.a[0] && !other->finished.load()) target = other.get();
        }
        if (target == nullptr || target->kthread == nullptr) {
            SendReply(fd, kErrorInvalidHandle, {0});
            return true;
        }
        // A nonzero a[1] sets the level a[2] first. Either way r[0] answers the current level,
        // sign-extended so -2 arrives as a negative 64-bit value.
        if (h.a[1] != 0) {
            const auto level = static_cast<std::int64_t>(h.a[2]);
            if (!ValidLevel(level)) {
                SendReply(fd, kErrorInvalidParameter, {0});
                return true;
            }
            target->level = static_cast<int>(level);
            KeSetPriorityThread(target->kthread, KernelPriority(target->level));
        }
        SendReply(fd, 0, {static_cast<std::uint64_t>(static_cast<std::int64_t>(target->level))});
        return true;
    }
    case Op::ClockPage: {
        // The clock page descriptor is shared by all programs and stays the server's. SendReply
        // passes a duplicate, so it is not closed here.
        const int page = p->server != nullptr ? p->server->ClockPageFd() : -1;
        SendReply(fd, page < 0 ? kErrorNotEnoughMemory : 0, {}, {}, page);
        return true;
    }
    case Op::QueryPerformance: {
        LARGE_INTEGER frequency;
        LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
        SendReply(fd, 0, {static_cast<std::uint64_t>(counter.QuadPart), static_cast<std::uint64_t>(frequency.QuadPart)});
        return true;
    }
    case Op::TimerPeriod: {
        const auto period = static_cast<std::uint32_t>(h.a[0]);
        std::uint32_t result = 0;
        {
            std::lock_guard<std::mutex> lk(p->sysLock);
            if (h.a[1] != 0) {
                // Begins count per period and each end takes one away. Beginning period 1 twice
                // and ending it once leaves {1: 1}.
                ++p->timerPeriods[period];
            } else {
                auto it = p->timerPeriods.find(period);
                if (it == p->timerPeriods.end()) {
                    result = kTimerNoCando;
                } else if (--it->second == 0) {
                    p->timerPeriods.erase(it);
                }
            }
        }
        SendReply(fd, 0, {result});
        return true;
    }
    case Op::PowerCapabilities:
        SendReply(fd, 0, {p->server != nullptr && p->server->AoAc() ? 1u : 0u});
        return true;
    case Op::PowerRegister:
    case Op::PowerUnregister: {
        std::lock_guard<std::mutex> lk(p->sysLock);
        // Registrations are only counted; the power events themselves travel through PowerWait.
        if (h.op == Op::PowerRegister) ++p->powerRegistrations;
        else if (p->powerRegistrations > 0) --p->powerRegistrations;
        SendReply(fd, 0, {});
        return true;
    }
    case Op::PowerWait: {
        // The callbacks of the event it had have run.
        {
            // Each PowerWait first acknowledges the event handed out by the previous one. When
            // nothing more is queued, powerIdle lets PowerEvent stop waiting.
            std::lock_guard<std::mutex> lk(p->sysLock);
            p->powerInFlight = false;
            if (p->powerQueue.empty()) KeSetEvent(&p->powerIdle, IO_NO_INCREMENT, FALSE);
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(p->sysLock);
                // One event per call, oldest first. powerInFlight stays set until the program's
                // next PowerWait.
                if (!p->powerQueue.empty()) {
                    const std::uint32_t type = p->powerQueue.front();
                    p->powerQueue.pop_front();
                    p->powerInFlight = true;
                    SendReply(fd, 0, {type});
                    return true;
                }
            }
            // powerQueued is an auto-reset event, so the loop checks the queue again after each
            // wake rather than trusting the wake itself.
            if (SlicedWait(p, t, &p->powerQueued, 0xFFFFFFFFu) == WaitEnd::Cut) return false;
        }
    }
    case Op::CreateProcess: {
        CreatedProcess record;
        // a[0] is the creation flags and a[1] asks for elevation. The payload holds application
        // name, command line, directory and the host path, then one byte field per argument.
        record.parent = p->id;
        record.creationFlags = static_cast<std::uint32_t>(h.a[0]);
        record.elevated = h.a[1] != 0;
        std::vector<std::uint8_t> host;
        if (!in.Text(&record.applicationName) || !in.Text(&record.commandLine) ||
            !in.Text(&record.currentDirectory) || !in.Bytes(&host)) {
            SendReply(fd, kErrorInvalidParameter, {0, 0, 0, 0});
            return true;
        }
        record.hostPath.assign(host.begin(), host.end());
        LaunchOptions options;
        options.driveRoot = p->driveRoot;
        options.hostFolders = p->hostFolders;
        options.commandLine = Utf16ToUtf8Text(record.commandLine);
        options.elevated = record.elevated;
        for (std::vector<std::uint8_t> arg; in.Bytes(&arg);) options.arguments.emplace_back(arg.begin(), arg.end());
        // Only a record with a host path is launched. Any other is recorded but answers
        // kErrorFileNotFound.
        if (!record.hostPath.empty() && p->server != nullptr) {
            std::string error;
            record.processId = p->server->Launch(record.hostPath, options, &error);
        }
        if (p->server != nullptr) p->server->RecordCreatedProcess(record);
        if (record.processId == 0) {
            SendReply(fd, kErrorFileNotFound, {0, 0, 0, 0});
            return true;
        }
        // The process and thread handles: one event of the kernel, set when the program ends.
        HANDLE made = simk::CreateUserEvent(p->process, NotificationEvent, false);
        PKEVENT object = simk::UserEventObject(p->process, made);
        ObfReferenceObject(object);
        HANDLE process = simk::CreateHandle(false, simk::ObjectKind::Thread, object, 0x1FFFFF);
        ObfReferenceObject(object);
        HANDLE thread = simk::CreateHandle(false, simk::ObjectKind::Thread, object, 0x1FFFFF);
        ZwClose(made);
        // A child already let go is answered from the server's kept summary, which ExitNoteOf
        // turns into an ended note.
        std::shared_ptr<Program> child = p->server->FindProgram(record.processId);
        std::shared_ptr<ProcessServer::ExitNote> note =
            child != nullptr ? child->exitNote : p->server->ExitNoteOf(record.processId);
        std::uint32_t childThread = 0;
        bool ended = true;
        if (child != nullptr) {
            std::lock_guard<std::mutex> lk(child->sysLock);
            // Under the child's sysLock, so either Finish swaps this watcher out and sets it, or
            // ended is already seen here and the event is set below.
            if (!child->ended.load()) {
                ObfReferenceObject(object);
                child->endWatchers.push_back(object);
                ended = false;
            }
            // The child's first thread is its main thread, whose id is answered as the thread id.
            if (!child->threads.empty()) childThread = child->threads.front()->id;
        }
        if (ended) KeSetEvent(object, IO_NO_INCREMENT, FALSE);
        {
            std::lock_guard<std::mutex> lk(p->sysLock);
            // The process handle maps to the child's exit note for ExitCodeProcess. The thread
            // handle gets no note.
            if (note != nullptr) p->processHandles[reinterpret_cast<std::uintptr_t>(process)] = note;
        }
        SendReply(fd, 0, {reinterpret_cast<std::uintptr_t>(process), reinterpret_cast<std::uintptr_t>(thread),
                          record.processId, childThread});
        return true;
    }
    case Op::WaitAny: {
        std::vector<std::uint8_t> bytes;
        // One to 64 handles of 8 bytes each; any other payload answers kWaitFailed with
        // kErrorInvalidParameter.
        if (!in.Bytes(&bytes) || bytes.empty() || bytes.size() % 8 != 0 || bytes.size() > 64 * 8) {
            SendReply(fd, kErrorInvalidParameter, {kWaitFailed});
            return true;
        }
        std::vector<void*> objects;
        for (std::size_t at = 0; at < bytes.size(); at += 8) {
            std::uint64_t value;
            std::memcpy(&value, bytes.data() + at, 8);
            auto h = reinterpret_cast<HANDLE>(value);
            void* object = nullptr;
            // A handle may be an event or a thread handle, the latter being an event of the kernel
            // here.
            if (!NT_SUCCESS(simk::LookupHandle(h, simk::ObjectKind::Event, UserMode, &object, nullptr)) &&
                !NT_SUCCESS(simk::LookupHandle(h, simk::ObjectKind::Thread, UserMode, &object, nullptr))) {
                // On a bad handle, the references taken for the earlier ones are dropped before
                // the reply.
                for (void* o : objects) ObfDereferenceObject(o);
                SendReply(fd, kErrorInvalidHandle, {kWaitFailed});
                return true;
            }
            // The wait holds its own reference to each object, so CloseHandle from another thread
            // does not free one mid-wait.
            ObfReferenceObject(object);  // a handle may be closed while this thread waits
            objects.push_back(object);
        }
        // In slices, as SlicedWait does, so a program that ends lets go.
        const auto ms = static_cast<std::uint32_t>(h.a[0]);
        const bool infinite = ms == 0xFFFFFFFFu;
        const simk::Ticks deadline = simk::Now() + static_cast<simk::Ticks>(ms) * simk::kTicksPerMs;
        std::uint64_t result = kWaitTimeout;
        bool cut = false;
        for (;;) {
            if (Cut(p, t)) {
                cut = true;
                break;
            }
            const simk::Ticks now = simk::Now();
            const simk::Ticks until = infinite ? now + kSlice : std::min(deadline, now + kSlice);
            LARGE_INTEGER timeout;
            timeout.QuadPart = -(until - now);
            const NTSTATUS st = simk::WaitAny(objects.size(), objects.data(), &timeout);
            // A status from STATUS_WAIT_0 up to the count names the object that fired. Index 3
            // answers kWaitObject0 + 3.
            if (st >= STATUS_WAIT_0 && static_cast<std::size_t>(st) < objects.size()) {
                result = kWaitObject0 + static_cast<std::uint64_t>(st);
                break;
            }
            if (!infinite && simk::Now() >= deadline) break;
            if (PeerGone(t->channel)) {
                cut = true;
                break;
            }
        }
        // The references are dropped on every way out, cut or not, before the reply.
        for (void* o : objects) ObfDereferenceObject(o);
        if (cut) return false;
        SendReply(fd, 0, {result});
        return true;
    }
    default:
        SendReply(fd, kErrorInvalidParameter, {});
        return true;
    }
}

// --- named mutexes, other programs' windows, exit codes ---

std::vector<std::uint8_t> PostedMessageBytes(const win32sim::PostedMessage& m) {
    win32sim::Writer w;
    // The same two Writer fields DeviceMessageBytes lays out by hand: the fixed record, then an
    // empty text in place of a link.
    w.Bytes(&m, sizeof m);
    w.Text(u"");
    return w.Data();
}

bool SameText(const std::u16string& a, const std::u16string& b) { return Lower(a) == Lower(b); }

bool ServeDesktop(Program* p, Thread* t, const win32sim::RequestHeader& h, win32sim::Reader& in) {
    const int fd = t->channel;
    switch (h.op) {
    case Op::CreateMutex: {
        std::u16string name;
        if (!in.Text(&name)) {
            SendReply(fd, kErrorInvalidParameter, {0});
            return true;
        }
        // a[0] asks for initial ownership and a[1] for a named mutex. A mutex is an auto-reset
        // event that starts signalled unless owned.
        const bool owned = h.a[0] != 0;
        if (!h.a[1]) {
            HANDLE made = simk::CreateUserEvent(p->process, SynchronizationEvent, !owned);
            if (!made) {
                SendReply(fd, kErrorNotEnoughMemory, {0});
                return true;
            }
            std::lock_guard<std::mutex> lk(g_namesLock);
            PKEVENT object = simk::UserEventObject(p->process, made);
            // Every mutex handle is entered in mutexHandles, because ReleaseMutex finds its object
            // there.
            p->mutexHandles[reinterpret_cast<std::uintptr_t>(made)] = object;
            // Ownership is recorded with its own reference, so Finish can free a mutex the program
            // never released.
            if (owned) {
                ObfReferenceObject(object);
                p->ownedMutexes.push_back(object);
            }
            SendReply(fd, 0, {reinterpret_cast<std::uintptr_t>(made)});
            return true;
        }
        if (!ObjectNameInNamespace(&name)) {
            SendReply(fd, kErrorBadPathname, {0});
            return true;
        }
        std::lock_guard<std::mutex> lk(g_namesLock);
        auto it = g_names.find(name);
        if (it != g_names.end()) {
            // A name already taken by an event cannot be opened as a mutex, and answers
            // kErrorInvalidHandle.
            if (!it->second.mutex) {
                SendReply(fd, kErrorInvalidHandle, {0});
                return true;
            }
            ObfReferenceObject(it->second.object);
            HANDLE handle = simk::CreateHandle(false, simk::ObjectKind::Event, it->second.object, EVENT_ALL_ACCESS);
            it->second.handles++;
            p->named[reinterpret_cast<std::uintptr_t>(handle)] = name;
            p->mutexHandles[reinterpret_cast<std::uintptr_t>(handle)] = it->second.object;
            // An existing mutex is opened, never taken: initialOwner does not apply.
            SendReply(fd, kErrorAlreadyExists, {reinterpret_cast<std::uintptr_t>(handle)});
            return true;
        }
        HANDLE made = simk::CreateUserEvent(p->process, SynchronizationEvent, !owned);
        if (!made) {
            SendReply(fd, kErrorNotEnoughMemory, {0});
            return true;
        }
        PKEVENT object = simk::UserEventObject(p->process, made);
        // A new named mutex starts with one handle, and the mutex flag that later opens check.
        g_names[name] = NamedEvent{object, 1, true};
        p->named[reinterpret_cast<std::uintptr_t>(made)] = name;
        p->mutexHandles[reinterpret_cast<std::uintptr_t>(made)] = object;
        if (owned) {
            ObfReferenceObject(object);
            p->ownedMutexes.push_back(object);
        }
        SendReply(fd, 0, {reinterpret_cast<std::uintptr_t>(made)});
        return true;
    }
    case Op::ReleaseMutex: {
        std::lock_guard<std::mutex> lk(g_namesLock);
        // Any handle of the mutex may release it. One ownership entry of the program is dropped if
        // present, and the event is set so one waiter takes it.
        auto it = p->mutexHandles.find(h.a[0]);
        if (it == p->mutexHandles.end()) {
            SendReply(fd, kErrorInvalidHandle, {});
            return true;
        }
        auto& owned = p->ownedMutexes;
        auto o = std::find(owned.begin(), owned.end(), it->second);
        if (o != owned.end()) {
            ObfDereferenceObject(*o);
            owned.erase(o);
        }
        KeSetEvent(it->second, IO_NO_INCREMENT, FALSE);
        SendReply(fd, 0, {});
        return true;
    }
    case Op::WindowNote: {
        std::u16string className, title;
        if (!in.Text(&className) || !in.Text(&title)) {
            SendReply(fd, kErrorInvalidParameter, {});
            return true;
        }
        std::lock_guard<std::mutex> lk(g_windowsLock);
        auto it = std::find_if(g_windows.begin(), g_windows.end(),
                               [&](const WindowEntry& w) { return w.window == h.a[0]; });
        // a[2] = 0 removes the window, but only for its own program. An existing entry is renamed
        // only by its owner, and a new window is appended with a[1] as its thread.
        if (h.a[2] == 0) {
            if (it != g_windows.end() && it->program == p) g_windows.erase(it);
        } else if (it != g_windows.end()) {
            if (it->program == p) {
                it->className = className;
                it->title = title;
            }
        } else {
            g_windows.push_back(WindowEntry{h.a[0], p, static_cast<std::uint32_t>(h.a[1]), className, title});
        }
        SendReply(fd, 0, {});
        return true;
    }
    case Op::FindWindow: {
        std::u16string className, title;
        if (!in.Text(&className) || !in.Text(&title)) {
            SendReply(fd, kErrorInvalidParameter, {0});
            return true;
        }
        std::lock_guard<std::mutex> lk(g_windowsLock);
        for (const WindowEntry& w : g_windows) {
            if (w.program->ended) continue;
            // Bit 1 of a[0] matches the class name and bit 2 the title, both without case. With
            // neither bit the first live window matches.
            if ((h.a[0] & 1) && !SameText(w.className, className)) continue;
            if ((h.a[0] & 2) && !SameText(w.title, title)) continue;
            SendReply(fd, 0, {w.window});
            return true;
        }
        // No match answers window 0, with no error.
        SendReply(fd, 0, {0});
        return true;
    }
    case Op::PostWindow: {
        Program* target = nullptr;
        std::uint32_t threadId = 0;
        // Held while the message is delivered: a program with a window is not let go.
        std::lock_guard<std::mutex> windows(g_windowsLock);
        // The entry of a live program for this window value is taken, the last of them if several
        // match.
        for (const WindowEntry& w : g_windows)
            if (w.window == h.a[0] && !w.program->ended) {
                target = w.program;
                threadId = w.thread;
            }
        constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
        bool delivered = false;
        if (target != nullptr) {
            std::lock_guard<std::mutex> lk(g_mailLock);
            for (auto& other : target->threads) {
                if (other->id != threadId || other->finished) continue;
                // The message carries window and a[1] to a[3], with the sender's program id added.
                win32sim::PostedMessage m{h.a[0], h.a[1], h.a[2], h.a[3], p->id};
                other->mailbox.push_back(PostedMessageBytes(m));
                KeSetEvent(&other->messageEvent, IO_NO_INCREMENT, FALSE);
                delivered = true;
            }
        }
        SendReply(fd, delivered ? 0 : kErrorInvalidWindowHandle, {});
        return true;
    }
    case Op::ExitCodeProcess: {
        std::shared_ptr<ProcessServer::ExitNote> note;
        {
            std::lock_guard<std::mutex> lk(p->sysLock);
            auto it = p->processHandles.find(h.a[0]);
            if (it != p->processHandles.end()) note = it->second;
        }
        if (note == nullptr) {
            SendReply(fd, kErrorInvalidHandle, {0});
            return true;
        }
        // A program still running answers a fixed code in place of its exit code, as the running
        // value here.
        SendReply(fd, 0, {note->ended ? note->code.load() : 259u});
        return true;
    }
    case Op::UserLocale:
        // Without a server the locale answered is a fixed default.
        SendReply(fd, 0, {p->server != nullptr ? p->server->UserLocale() : 0x0409u});
        return true;
    case Op::WindowProcess: {
        std::lock_guard<std::mutex> lk(g_windowsLock);
        for (const WindowEntry& w : g_windows)
            if (w.window == h.a[0] && !w.program->ended) {
                // r[0] is the owning program's id and r[1] the thread given when the window was
                // noted.
                SendReply(fd, 0, {w.program->id, w.thread});
                return true;
            }
        SendReply(fd, 0, {0, 0});
        return true;
    }
    case Op::OpenProcess: {
        std::shared_ptr<Program> target =
            p->server != nullptr ? p->server->FindProgram(static_cast<std::uint32_t>(h.a[0])) : nullptr;
        if (target == nullptr) {
            SendReply(fd, kErrorInvalidParameter, {0});
            return true;
        }
        // As CreateProcess's handle: one event of the kernel, set when the program ends.
        HANDLE made = simk::CreateUserEvent(p->process, NotificationEvent, false);
        PKEVENT object = simk::UserEventObject(p->process, made);
        ObfReferenceObject(object);
        // Like CreateProcess's handles, but only the process handle is made, with one reference
        // for it.
        HANDLE process = simk::CreateHandle(false, simk::ObjectKind::Thread, object, 0x1FFFFF);
        ZwClose(made);
        bool ended = true;
        {
            std::lock_guard<std::mutex> lk(target->sysLock);
            if (!target->ended.load()) {
                ObfReferenceObject(object);
                target->endWatchers.push_back(object);
                ended = false;
            }
        }
        if (ended) KeSetEvent(object, IO_NO_INCREMENT, FALSE);
        {
            std::lock_guard<std::mutex> lk(p->sysLock);
            // The target's own exit note is shared, so the handle answers its exit even after the
            // target is let go.
            p->processHandles[reinterpret_cast<std::uintptr_t>(process)] = target->exitNote;
        }
        SendReply(fd, 0, {reinterpret_cast<std::uintptr_t>(process)});
        return true;
    }
    default:
        SendReply(fd, kErrorInvalidParameter, {});
        return true;
    }
}

struct Request {
    win32sim::RequestHeader h;
    std::vector<std::uint8_t> payload;
};

// Serves one call; false when the thread ends (no further calls).
bool Serve(Program* p, Thread* t, const Request& q) {
    // Each call is answered on the same thread's channel. A false result means the proxy stops
    // serving this thread.
    const int fd = t->channel;
    win32sim::Reader in(q.payload.data(), q.payload.size());
    switch (q.h.op) {
    case Op::Hello:
        // a[0] is the host thread id. The reply gives the program and thread ids and the arena's
        // address and size, and carries its memfd.
        TakeHostThread(p, t, q.h.a[0]);
        // The arena goes to the program once; the machine keeps its mapping.
        SendReply(fd, 0, {p->id, t->id, reinterpret_cast<std::uintptr_t>(p->arena.base), p->arena.bytes}, {},
                  p->arena.fd);
        // The memfd goes to the program once. A second Hello passes -1 and the same address.
        if (p->arena.fd >= 0) close(p->arena.fd);
        p->arena.fd = -1;
        return true;
    case Op::ThreadStart:
        TakeHostThread(p, t, q.h.a[0]);
        SendReply(fd, 0, {p->id, t->id});
        return true;
    case Op::ThreadExit:
        // ProxyBody marks the thread as exited, so its end does not finish the program.
        return false;
    case Op::ExitProcess:
        // The first ExitProcess wins. The other threads' handles are set now, and Cut stops their
        // proxies at their next check.
        if (!p->exiting.exchange(true)) {
            p->exiter = t;
            p->result.exitCode = static_cast<std::uint32_t>(q.h.a[0]);
            p->exitCodeKnown = true;
            for (auto& other : p->threads)
                if (other.get() != t && other->handleEvent) KeSetEvent(other->handleEvent, IO_NO_INCREMENT, FALSE);
        }
        SendReply(fd, 0, {});
        return true;
    case Op::FailFast: {
        std::vector<std::uint8_t> text;
        in.Bytes(&text);
        // The failure text and code are kept. Finish keeps this code even when the program then
        // dies by a signal, since failure is non-empty.
        p->result.failure.assign(text.begin(), text.end());
        p->result.exitCode = static_cast<std::uint32_t>(q.h.a[0]);
        p->exitCodeKnown = true;
        SendReply(fd, 0, {});
        return true;
    }
    case Op::CreateEvent: {
        std::u16string name;
        if (!in.Text(&name)) {
            SendReply(fd, kErrorInvalidParameter, {0});
            return true;
        }
        // a[0] makes a manual-reset event, a[1] sets it initially and a[2] asks for a name.
        EVENT_TYPE type = q.h.a[0] ? NotificationEvent : SynchronizationEvent;
        if (!q.h.a[2]) {
            HANDLE h = simk::CreateUserEvent(p->process, type, q.h.a[1] != 0);
            SendReply(fd, h ? 0 : kErrorNotEnoughMemory, {reinterpret_cast<std::uintptr_t>(h)});
            return true;
        }
        if (!ObjectNameInNamespace(&name)) {
            SendReply(fd, kErrorBadPathname, {0});
            return true;
        }
        std::lock_guard<std::mutex> lk(g_namesLock);
        auto it = g_names.find(name);
        // An existing name is opened whatever its kind, with kErrorAlreadyExists in the error
        // field and a valid handle in r[0]. The type and initial state asked are ignored.
        if (it != g_names.end()) {
            ObfReferenceObject(it->second.object);
            HANDLE h = simk::CreateHandle(false, simk::ObjectKind::Event, it->second.object, EVENT_ALL_ACCESS);
            it->second.handles++;
            p->named[reinterpret_cast<std::uintptr_t>(h)] = name;
            SendReply(fd, kErrorAlreadyExists, {reinterpret_cast<std::uintptr_t>(h)});
            return true;
        }
        HANDLE h = simk::CreateUserEvent(p->process, type, q.h.a[1] != 0);
        if (!h) {
            SendReply(fd, kErrorNotEnoughMemory, {0});
            return true;
        }
        // A named event is entered with one handle and the mutex flag false.
        g_names[name] = NamedEvent{simk::UserEventObject(p->process, h), 1};
        p->named[reinterpret_cast<std::uintptr_t>(h)] = name;
        SendReply(fd, 0, {reinterpret_cast<std::uintptr_t>(h)});
        return true;
    }
    case Op::SetEvent:
    case Op::ResetEvent: {
        void* object = nullptr;
        auto h = reinterpret_cast<HANDLE>(q.h.a[0]);
        if (!NT_SUCCESS(simk::LookupHandle(h, simk::ObjectKind::Event, UserMode, &object, nullptr))) {
            SendReply(fd, kErrorInvalidHandle, {});
            return true;
        }
        if (q.h.op == Op::SetEvent)
            KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
        else
            KeClearEvent(static_cast<PKEVENT>(object));
        SendReply(fd, 0, {});
        return true;
    }
    case Op::CloseHandle: {
        // The value is removed from every table of the program first. The reply follows ZwClose
        // alone, so an unknown value answers kErrorInvalidHandle.
        std::uintptr_t value = q.h.a[0];
        p->keys.erase(value);
        ReleaseHandleName(p, value);
        {
            std::lock_guard<std::mutex> lk(g_namesLock);
            p->mutexHandles.erase(value);
        }
        {
            std::lock_guard<std::mutex> lk(p->sysLock);
            p->processHandles.erase(value);
        }
        NTSTATUS st = ZwClose(reinterpret_cast<HANDLE>(value));
        SendReply(fd, NT_SUCCESS(st) ? 0 : kErrorInvalidHandle, {});
        return true;
    }
    case Op::Wait: {
        void* object = nullptr;
        auto h = reinterpret_cast<HANDLE>(q.h.a[0]);
        if (!NT_SUCCESS(simk::LookupHandle(h, simk::ObjectKind::Event, UserMode, &object, nullptr)) &&
            !NT_SUCCESS(simk::LookupHandle(h, simk::ObjectKind::Thread, UserMode, &object, nullptr))) {
            SendReply(fd, kErrorInvalidHandle, {kWaitFailed});
            return true;
        }
        ObfReferenceObject(object);  // the handle may be closed while this thread waits
        // a[1] is the wait in ms, with 0xFFFFFFFF for no deadline. A cut wait ends the proxy
        // without a reply.
        WaitEnd end = SlicedWait(p, t, object, static_cast<std::uint32_t>(q.h.a[1]));
        ObfDereferenceObject(object);
        if (end == WaitEnd::Cut) return false;
        SendReply(fd, 0, {end == WaitEnd::Signalled ? kWaitObject0 : kWaitTimeout});
        return true;
    }
    case Op::Sleep: {
        auto ms = static_cast<std::uint32_t>(q.h.a[0]);
        if (SlicedWait(p, t, nullptr, ms) == WaitEnd::Cut) return false;
        SendReply(fd, 0, {});
        return true;
    }
    case Op::QueryTime: {
        LARGE_INTEGER system;
        KeQuerySystemTime(&system);
        // r[0] is machine ticks since boot, r[1] the system time and r[2] the time increment.
        SendReply(fd, 0, {static_cast<std::uint64_t>(simk::Now()), static_cast<std::uint64_t>(system.QuadPart),
                          KeQueryTimeIncrement()});
        return true;
    }
    case Op::CreateThread:
        return p->server != nullptr;  // handled by the proxy loop (needs the server)
    case Op::RegOpenKey:
    case Op::RegCreateKey: {
        std::u16string sub;
        in.Text(&sub);
        // a[0] is the parent handle and a[1] the desired access, and the subkey comes in the
        // payload.
        auto desired = static_cast<ACCESS_MASK>(q.h.a[1]);
        std::uint32_t error = 0;
        RegKey key;
        if (!ResolveKey(p, q.h.a[0], sub, &key, &error)) {
            SendReply(fd, error, {0});
            return true;
        }
        key.access = desired;
        bool create = q.h.op == Op::RegCreateKey;
        // Creating needs create-subkey access on the parent. Predefined handles always pass this
        // test.
        if (create && !ParentAccess(p, q.h.a[0], kKeyCreateSubKey)) {
            SendReply(fd, kErrorAccessDenied, {0});
            return true;
        }
        Target target = create ? WriteTarget(key) : ReadTarget(key);
        bool exists = simreg::KeyExists(target.path);
        if (!create && !exists) {
            SendReply(fd, kErrorFileNotFound, {0});
            return true;
        }
        // Unelevated programs are refused on machine targets when asking write bits or creating a
        // new key. The denied list blocks creation for everyone, elevated or not.
        if ((target.machine && !p->elevated && ((desired & kKeyWriteBits) != 0 || (create && !exists))) ||
            (create && WriteDenied(target.path))) {
            SendReply(fd, kErrorAccessDenied, {0});
            return true;
        }
        if (create && !exists) simreg::CreateKey(target.path);
        // r[1] answers 2 when the key already existed and 1 when it was created.
        SendReply(fd, 0, {InsertKey(p, key), exists ? 2u : 1u});
        return true;
    }
    case Op::RegSetValue: {
        std::u16string name;
        std::vector<std::uint8_t> data;
        std::uint32_t error = 0;
        // a[0] is the key handle and a[1] the value type. Checks run in order: payload, handle,
        // set-value access, deleted key, then machine/elevation and the denied list.
        if (!in.Text(&name) || !in.Bytes(&data)) error = kErrorInvalidParameter;
        RegKey* k = error ? nullptr : KeyOf(p, q.h.a[0], &error);
        if (k && (k->access & kKeySetValue) == 0) error = kErrorAccessDenied;
        if (k && !error) {
            Target target = WriteTarget(*k);
            if (!simreg::KeyExists(target.path)) error = kErrorKeyDeleted;
            else if ((target.machine && !p->elevated) || WriteDenied(target.path)) error = kErrorAccessDenied;
            else simreg::SetValue(target.path, name, simreg::Raw(static_cast<ULONG>(q.h.a[1]), data));
        }
        SendReply(fd, error, {});
        return true;
    }
    case Op::RegQueryValue: {
        std::u16string name;
        in.Text(&name);
        std::uint32_t error = 0;
        Target target;
        if (!KeyForRead(p, q.h.a[0], kKeyQueryValue, &target, &error)) {
            SendReply(fd, error, {});
            return true;
        }
        std::optional<simreg::Value> v = simreg::GetValue(target.path, name);
        if (!v) {
            SendReply(fd, kErrorFileNotFound, {});
            return true;
        }
        // a[1] is the caller's buffer size and a[2] asks for the data. A 10-byte value with
        // capacity 8 answers kErrorMoreData with its type and size, so the caller can retry.
        std::uint64_t capacity = q.h.a[1];
        bool wantData = q.h.a[2] != 0;
        if (wantData && v->data.size() > capacity) {
            SendReply(fd, kErrorMoreData, {v->type, v->data.size()});
            return true;
        }
        SendReply(fd, 0, {v->type, v->data.size()}, wantData ? v->data : std::vector<std::uint8_t>{});
        return true;
    }
    case Op::RegEnumKey: {
        std::uint32_t error = 0;
        Target target;
        const RegKey* k = KeyForRead(p, q.h.a[0], kKeyEnumerate, &target, &error);
        if (!k) {
            SendReply(fd, error, {});
            return true;
        }
        // The list is rebuilt each call, so the index a[1] counts into the current merged list of
        // subkeys.
        std::vector<std::u16string> names = Subkeys(*k);
        if (q.h.a[1] >= names.size()) {
            SendReply(fd, kErrorNoMoreItems, {});
            return true;
        }
        const std::u16string& n = names[q.h.a[1]];
        // The name goes as raw UTF-16 bytes with no terminator, in the payload only.
        std::vector<std::uint8_t> bytes(n.size() * 2);
        if (!n.empty()) std::memcpy(bytes.data(), n.data(), bytes.size());
        SendReply(fd, 0, {}, bytes);
        return true;
    }
    case Op::RegEnumValue: {
        std::uint32_t error = 0;
        Target target;
        if (!KeyForRead(p, q.h.a[0], kKeyQueryValue, &target, &error)) {
            SendReply(fd, error, {});
            return true;
        }
        const std::vector<std::pair<std::u16string, simreg::Value>> values = simreg::Values(target.path);
        if (q.h.a[1] >= values.size()) {
            SendReply(fd, kErrorNoMoreItems, {});
            return true;
        }
        const auto& [name, value] = values[q.h.a[1]];
        // a[2] is the data capacity and a[3] asks for the data. The name always comes back, while
        // the data only when asked and it fits, else kErrorMoreData with type and size in r[0] and
        // r[1].
        const bool fits = value.data.size() <= q.h.a[2];
        win32sim::Writer out;
        out.Text(name);
        out.Bytes(value.data.data(), q.h.a[3] != 0 && fits ? value.data.size() : 0);
        if (out.Data().size() + sizeof(win32sim::ReplyHeader) > win32sim::kMaxMessage) {
            SendReply(fd, kErrorNotEnoughMemory, {});
            return true;
        }
        SendReply(fd, q.h.a[3] != 0 && !fits ? kErrorMoreData : 0, {value.type, value.data.size()}, out.Data());
        return true;
    }
    case Op::RegDeleteKey: {
        std::u16string sub;
        in.Text(&sub);
        std::uint32_t error = 0;
        RegKey key;
        // An empty subkey, meaning the handle's own key, is refused.
        if (sub.empty()) error = kErrorInvalidParameter;
        if (!error && ResolveKey(p, q.h.a[0], sub, &key, &error)) {
            Target target = WriteTarget(key);
            if (!simreg::KeyExists(target.path)) error = kErrorFileNotFound;
            else if (!simreg::SubkeyNames(target.path).empty()) error = kErrorAccessDenied;
            else if (target.machine && !p->elevated) error = kErrorAccessDenied;
            else simreg::DeleteKeyTree(target.path);
        }
        SendReply(fd, error, {});
        return true;
    }
    case Op::ArenaProtect: {
        // The range must lie in the arena or the bounce region and be non-empty. a[2] selects
        // read-write; any other value makes it inaccessible.
        if (!InArena(p, q.h.a[0], q.h.a[1]) || q.h.a[1] == 0) {
            SendReply(fd, kErrorInvalidParameter, {});
            return true;
        }
        auto access = static_cast<win32sim::ArenaAccess>(q.h.a[2]) == win32sim::ArenaAccess::ReadWrite
                          ? simk::UserAccess::ReadWrite
                          : simk::UserAccess::NoAccess;
        // Memory a driver holds locked stays the driver's until it unlocks
        // it: the program may not hand it out again (freed while locked).
        if (access == simk::UserAccess::NoAccess &&
            simk::UserRangeLocked(p->process, reinterpret_cast<void*>(q.h.a[0]), q.h.a[1])) {
            {
                std::lock_guard<std::mutex> lk(p->sysLock);
                ++p->lockedFrees;
            }
            std::fprintf(stderr, "*** %s frees user memory at %#llx (%llu bytes) while a driver holds it locked\n",
                         p->name.c_str(), static_cast<unsigned long long>(q.h.a[0]),
                         static_cast<unsigned long long>(q.h.a[1]));
            SendReply(fd, kErrorAccessDenied, {});
            return true;
        }
        simk::UserProtect(p->process, reinterpret_cast<void*>(q.h.a[0]), q.h.a[1], access);
        SendReply(fd, 0, {});
        return true;
    }
    case Op::BounceRegion: {
        // The region is made once per program, mapped in the kernel's view of the process, then
        // its memfd is passed to the program and closed here.
        if (p->bounce == nullptr) {
            Arena region;
            if (!MakeBounceRegion(&region)) {
                SendReply(fd, kErrorNotEnoughMemory, {0, 0});
                return true;
            }
            // The kernel would not take the range, so both the machine's mapping and the memfd are
            // given back.
            if (!simk::UserMapRange(p->process, region.base, region.bytes)) {
                munmap(region.base, region.bytes);
                close(region.fd);
                SendReply(fd, kErrorNotEnoughMemory, {0, 0});
                return true;
            }
            p->bounce = std::make_shared<ArenaMapping>(region.base, region.bytes);
            SendReply(fd, 0, {reinterpret_cast<std::uintptr_t>(region.base), region.bytes}, {}, region.fd);
            close(region.fd);
            return true;
        }
        // Asked for once; a second ask has nothing to map.
        SendReply(fd, kErrorInvalidParameter, {0, 0});
        return true;
    }
    case Op::CreateFile: {
        std::u16string path;
        HANDLE h = nullptr;
        // r[1] carries the NTSTATUS with the error field 0. r[0] is the handle when the open
        // succeeded.
        NTSTATUS st = in.Text(&path) ? simk::OpenDeviceInterface(p->process, path, &h) : STATUS_INVALID_PARAMETER;
        SendReply(fd, 0, {reinterpret_cast<std::uintptr_t>(h), static_cast<std::uint32_t>(st)});
        return true;
    }
    case Op::OpenRelative: {
        std::vector<std::uint8_t> name;
        HANDLE h = nullptr;
        NTSTATUS st = in.Bytes(&name) ? simk::OpenRelativeFile(p->process, reinterpret_cast<HANDLE>(q.h.a[0]),
                                                               name.data(), name.size(), &h)
                                      : STATUS_INVALID_PARAMETER;
        SendReply(fd, 0, {reinterpret_cast<std::uintptr_t>(h), static_cast<std::uint32_t>(st)});
        return true;
    }
    case Op::DeviceIoControl:
        return ServeDeviceIoControl(p, t, q.h, in);
    case Op::CancelIo: {
        // a[0] names the file handle whose requests of this process are cancelled. The status goes
        // back in r[0].
        NTSTATUS st = simk::CancelUserIo(p->process, reinterpret_cast<HANDLE>(q.h.a[0]));
        SendReply(fd, 0, {static_cast<std::uint32_t>(st)});
        return true;
    }
    case Op::CompletionChannel: {
        std::lock_guard<std::mutex> lk(p->completions->lock);
        int sv[2];
        // One channel per program. A second request answers kErrorAlreadyExists, and a failed
        // socketpair answers kErrorNotEnoughMemory.
        if (p->completions->fd >= 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
            SendReply(fd, p->completions->fd >= 0 ? kErrorAlreadyExists : kErrorNotEnoughMemory, {});
            return true;
        }
        // The machine keeps sv[0] for DeliverCompletion, and the program gets sv[1].
        p->completions->fd = sv[0];
        SendReply(fd, 0, {}, {}, sv[1]);
        close(sv[1]);
        return true;
    }
    case Op::ClassDevices:
        return ServeClassDevices(p, t, in);
    case Op::InterfaceKey:
        return ServeInterfaceKey(p, t, q.h, in);
    case Op::MessageWait:
    case Op::WakeThread:
    case Op::RegisterDeviceNotification:
    case Op::UnregisterDeviceNotification:
        return ServeMessages(p, t, q.h, in);
    case Op::EventRegister:
    case Op::EventUnregister:
    case Op::EventEnabled:
    case Op::EventWrite:
        return ServeEvents(p, t, q.h, in);
    case Op::ThreadPriority:
    case Op::QueryPerformance:
    case Op::ClockPage:
    case Op::TimerPeriod:
    case Op::PowerCapabilities:
    case Op::PowerRegister:
    case Op::PowerUnregister:
    case Op::PowerWait:
    case Op::CreateProcess:
    case Op::WaitAny:
        return ServeSystem(p, t, q.h, in);
    case Op::CreateMutex:
    case Op::ReleaseMutex:
    case Op::WindowNote:
    case Op::FindWindow:
    case Op::PostWindow:
    case Op::ExitCodeProcess:
    case Op::UserLocale:
    case Op::WindowProcess:
    case Op::OpenProcess:
        return ServeDesktop(p, t, q.h, in);
    case Op::RegCloseKey: {
        std::uintptr_t value = q.h.a[0];
        // Only a handle from p->keys is closed. Any other answers kErrorInvalidHandle without
        // touching the kernel's handle table.
        if (p->keys.erase(value) == 0) {
            SendReply(fd, kErrorInvalidHandle, {});
            return true;
        }
        ZwClose(reinterpret_cast<HANDLE>(value));
        SendReply(fd, 0, {});
        return true;
    }
    }
    // Ops with no case above fall out of the switch and answer kErrorInvalidParameter.
    SendReply(fd, kErrorInvalidParameter, {});
    return true;
}

void ProxyBody(Program* p, Thread* t);

// A new thread of the program: its proxy, its handle and its channel.
void CreateThread(Program* p, Thread* creator) {
    int sv[2];
    // Without a channel no thread is made, and the creator gets kErrorNotEnoughMemory with null
    // results.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        SendReply(creator->channel, kErrorNotEnoughMemory, {0, 0});
        return;
    }
    auto owned = std::make_unique<Thread>();
    Thread* t = owned.get();
    t->program = p;
    t->channel = sv[0];
    KeInitializeEvent(&t->idKnown, NotificationEvent, FALSE);
    KeInitializeEvent(&t->go, NotificationEvent, FALSE);
    KeInitializeEvent(&t->done, NotificationEvent, FALSE);
    // The message event auto-resets, as on the main thread, so each wake is consumed by one
    // MessageWait.
    KeInitializeEvent(&t->messageEvent, SynchronizationEvent, FALSE);
    // The thread handle: an event of the kernel, signalled when the thread ends.
    HANDLE made = simk::CreateUserEvent(p->process, NotificationEvent, false);
    PKEVENT object = simk::UserEventObject(p->process, made);
    ObfReferenceObject(object);
    HANDLE handle = simk::CreateHandle(false, simk::ObjectKind::Thread, object, 0x1FFFFF);
    ZwClose(made);
    // This second reference is dropped by ProxyBody after it sets the event, so the event survives
    // the program closing its handle.
    ObfReferenceObject(object);  // the proxy's, until it has signalled it
    t->handleEvent = object;
    // The thread is in the program's list before its proxy starts, so Finish and ExitProcess
    // already see it.
    p->threads.push_back(std::move(owned));
    simk::StartSystemThread([p, t] { ProxyBody(p, t); }, "user-thread");
    // Waits until the proxy has set t->id, so the reply never carries a zero id.
    KeWaitForSingleObject(&t->idKnown, Executive, KernelMode, FALSE, nullptr);
    // The new thread's channel end rides on the reply, then the machine's copy is closed. Only
    // after that is the proxy let go to serve.
    SendReply(creator->channel, 0, {reinterpret_cast<std::uintptr_t>(handle), t->id}, {}, sv[1]);
    close(sv[1]);
    KeSetEvent(&t->go, IO_NO_INCREMENT, FALSE);
}

void ProxyBody(Program* p, Thread* t) {
    // The proxy acts for this program's kernel process, so handles it looks up are those of that
    // process.
    simk::SetCurrentProcess(p->process);
    t->kthread = KeGetCurrentThread();
    t->id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(PsGetCurrentThreadId()));
    // A new thread's proxy publishes its id, then holds off serving until the creator has sent the
    // channel to the program.
    if (!t->main) {
        KeSetEvent(&t->idKnown, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&t->go, Executive, KernelMode, FALSE, nullptr);
    }
    std::vector<std::uint8_t> buffer(win32sim::kMaxMessage);
    // A thread counts as started once it said ThreadStart. The channel of a thread that never
    // started may close without the program having died.
    bool started = t->main;
    bool exited = false;
    bool died = false;
    for (;;) {
        if (Cut(p, t)) break;
        std::size_t n = 0;
        bool eof = false;
        if (!Read(t->channel, &buffer, &n, &eof)) {
            if (!eof) {
                // Silence beyond the limit kills the program and names the reason. The channel
                // then closes as for any death, and Finish reaps it.
                p->result.failure = "no call to the machine for " + std::to_string(kSilentLimitSeconds) + " s";
                kill(p->pid, SIGKILL);
            }
            // A closed channel of the main thread, or of any started thread, means the whole
            // program has gone.
            died = started || t->main;
            break;
        }
        // Messages shorter than a header are dropped without a reply.
        if (n < sizeof(win32sim::RequestHeader)) continue;
        Request q;
        std::memcpy(&q.h, buffer.data(), sizeof q.h);
        // The payload is clamped to what actually arrived, so a header claiming more bytes cannot
        // read past the message.
        std::size_t payload = std::min<std::size_t>(q.h.payloadBytes, n - sizeof q.h);
        q.payload.assign(buffer.begin() + sizeof q.h, buffer.begin() + sizeof q.h + payload);
        if (q.h.op == Op::ThreadStart) started = true;
        p->requests.fetch_add(1, std::memory_order_relaxed);
        // Checked again after the blocking read, because ExitProcess on another thread may have
        // come in meanwhile.
        if (Cut(p, t)) break;
        if (q.h.op == Op::CreateThread) {
            // CreateThread is handled here rather than in Serve, which only acknowledges it when
            // reached.
            CreateThread(p, t);
            continue;
        }
        if (!Serve(p, t, q)) {
            exited = q.h.op == Op::ThreadExit;
            break;
        }
    }
    // The program's end is seen by the proxy whose channel closed: any of
    // its threads that ran when it died, or the one that exited it.
    // A thread's pending requests are cancelled when it ends, as on Windows.
    simk::CancelUserIo(p->process, nullptr);
    // Finish runs only when the program died. A thread that exited alone leaves the program
    // running.
    if (died && !exited) Finish(p);
    t->finished = true;
    if (t->handleEvent) {
        KeSetEvent(t->handleEvent, IO_NO_INCREMENT, FALSE);
        ObfDereferenceObject(t->handleEvent);
        t->handleEvent = nullptr;
    }
    close(t->channel);
    t->channel = -1;
    KeSetEvent(&t->done, IO_NO_INCREMENT, FALSE);
    // The last touch of t and p by this proxy. LetGoOfEnded may free both once every thread shows
    // it.
    t->released.store(true, std::memory_order_release);
}

}  // namespace

// The read end of a pipe whose write end this process holds until it ends:
// every program gets the read end, and sees it hang up when the machine's
// process is gone, whichever thread started it (a parent-death signal would
// follow the thread that served its starter, so a program would end with the
// program that started it).
static int MachineLifeline() {
    // Made once per process. Every program gets a duplicate of the same read end.
    static const int readEnd = [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        return fds[0];  // the write end stays open, unused, for the process's life
    }();
    return readEnd;
}

ProcessServer::ProcessServer() {
    // Both classes roots are made if missing, so ReadTarget's fallback and Subkeys always have a
    // tree to read.
    for (const auto& key : {kUserRoot + kClassesSuffix, kMachineRoot + kClassesSuffix})
        if (!simreg::KeyExists(key)) simreg::CreateKey(key);
    // The list of programs is copied under lock_ and delivered to outside it. Delivery takes
    // g_mailLock only and never waits for a program.
    simpnp::SetInterfaceStateHook([this](const simpnp::InterfaceRecord& r) {
        std::vector<std::shared_ptr<Program>> all;
        {
            std::lock_guard<std::mutex> lk(lock_);
            all = programs_;
        }
        DeliverInterfaceChange(all, r);
    });
}

void ProcessServer::DenyRegistryWrites(const std::u16string& keyPath) {
    // The list is shared by every server in the process, and the destructor clears it.
    std::lock_guard<std::mutex> lk(g_deniedLock);
    g_deniedWrites.push_back(keyPath);
}

ProcessServer::~ProcessServer() {
    {
        // Denied keys and the interface hook go first, so no new change reaches programs being
        // torn down.
        std::lock_guard<std::mutex> lk(g_deniedLock);
        g_deniedWrites.clear();
    }
    simpnp::SetInterfaceStateHook(nullptr);
    std::vector<std::shared_ptr<Program>> all;
    {
        std::lock_guard<std::mutex> lk(lock_);
        all = programs_;
    }
    for (const auto& p : all) {
        // Each live program is killed, every proxy waited for, and then Finish run for any the
        // proxies did not finish.
        if (!p->ended) kill(p->pid, SIGKILL);
        for (auto& t : p->threads) KeWaitForSingleObject(&t->done, Executive, KernelMode, FALSE, nullptr);
        if (!p->ended) Finish(p.get());
    }
    // The programs' clock stops being kept once they have all ended.
    {
        std::lock_guard<std::mutex> lk(clockLock_);
        if (clockPage_ != nullptr) {
            // The clock watch is dropped only while the kernel still exists, then the page and its
            // memfd go.
            if (simk::KernelExists()) simk::WatchClock(nullptr, nullptr);
            munmap(clockPage_, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
            close(clockFd_);
        }
    }
}

std::uint32_t ProcessServer::Launch(const std::string& program, const LaunchOptions& options, std::string* error) {
    // Ended programs are let go first, so a long run does not keep every Program alive.
    LetGoOfEnded();
    Arena arena;
    if (!MakeArena(&arena, error)) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        if (error) *error = std::string("socketpair: ") + std::strerror(errno);
        munmap(arena.base, arena.bytes);
        close(arena.fd);
        return 0;
    }
    // The program's end is moved to 200 or above, away from 3, the number the spawn actions dup it
    // to.
    int childEnd = fcntl(sv[1], F_DUPFD_CLOEXEC, 200);
    close(sv[1]);
    std::vector<std::string> env;
    // Variables the server sets itself are dropped from the inherited environment before the new
    // values go in.
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        if (s.rfind(std::string(win32sim::kMachineFdVariable) + "=", 0) == 0 ||
            s.rfind(std::string(win32sim::kDriveRootVariable) + "=", 0) == 0 ||
            s.rfind(std::string(win32sim::kHostFoldersVariable) + "=", 0) == 0 ||
            s.rfind(std::string(win32sim::kImageNameVariable) + "=", 0) == 0 ||
            s.rfind(std::string(win32sim::kCommandLineVariable) + "=", 0) == 0)
            continue;
        env.push_back(s);
    }
    // The program finds its channel at descriptor 3, as the dup below places it.
    env.push_back(std::string(win32sim::kMachineFdVariable) + "=3");
    if (!options.driveRoot.empty()) env.push_back(std::string(win32sim::kDriveRootVariable) + "=" + options.driveRoot);
    // Always there, so that drive Z: of a program holds only what it was handed.
    std::string folders;
    // Host folders are joined by newlines, and an empty list gives an empty value.
    for (const std::string& f : options.hostFolders) folders += (folders.empty() ? "" : "\n") + f;
    env.push_back(std::string(win32sim::kHostFoldersVariable) + "=" + folders);
    if (!options.imageName.empty()) env.push_back(std::string(win32sim::kImageNameVariable) + "=" + options.imageName);
    if (!options.commandLine.empty())
        env.push_back(std::string(win32sim::kCommandLineVariable) + "=" + options.commandLine);
    std::vector<std::string> args{program};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, 3);
    const int lifeline = MachineLifeline();
    if (lifeline >= 0) posix_spawn_file_actions_adddup2(&actions, lifeline, win32sim::kMachineLifelineFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, win32sim::kMachineLifelineFd + 1);  // nothing else of the machine's
    // Standard output and error go to files only when a path is given, created or truncated, and
    // otherwise are inherited.
    if (!options.stdoutPath.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy now, so the machine's copy of that end goes whether the spawn
    // worked or not.
    close(childEnd);
    // A failed spawn gives back the channel and the arena, and leaves no Program behind.
    if (rc != 0) {
        close(sv[0]);
        munmap(arena.base, arena.bytes);
        close(arena.fd);
        if (error) *error = program + ": " + std::strerror(rc);
        return 0;
    }
    auto owned = std::make_shared<Program>();
    Program* p = owned.get();
    p->server = this;
    p->pid = pid;
    p->elevated = options.elevated;
    p->driveRoot = options.driveRoot;
    p->hostFolders = options.hostFolders;
    KeInitializeEvent(&p->powerQueued, SynchronizationEvent, FALSE);
    // powerIdle starts set, because nothing is queued yet.
    KeInitializeEvent(&p->powerIdle, NotificationEvent, TRUE);
    // Without an image name the program's name is the last part of its host path.
    p->name = options.imageName.empty() ? program.substr(program.rfind('/') + 1) : options.imageName;
    p->process = simk::CreateProcess(p->name);
    p->arena = arena;
    p->mapping = std::make_shared<ArenaMapping>(arena.base, arena.bytes);
    // The arena is registered as the kernel process's user memory, so device requests may address
    // it.
    simk::UserMapRange(p->process, arena.base, arena.bytes);
    p->id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(PsGetProcessId(p->process)));
    KeInitializeEvent(&p->endedEvent, NotificationEvent, FALSE);
    auto thread = std::make_unique<Thread>();
    Thread* t = thread.get();
    t->program = p;
    t->channel = sv[0];
    t->main = true;
    KeInitializeEvent(&t->done, NotificationEvent, FALSE);
    KeInitializeEvent(&t->messageEvent, SynchronizationEvent, FALSE);
    p->threads.push_back(std::move(thread));
    {
        std::lock_guard<std::mutex> lk(lock_);
        // The first and highest ids are kept for Result, which then tells an id let go long ago
        // from one never issued.
        if (firstId_ == 0) firstId_ = p->id;
        lastId_ = std::max(lastId_, p->id);
        programs_.push_back(std::move(owned));
    }
    // The main proxy starts only after the program is listed, so Find sees it from its first call.
    simk::StartSystemThread([p, t] { ProxyBody(p, t); }, "user-main");
    return p->id;
}

std::vector<CreatedProcess> ProcessServer::CreatedProcesses() {
    std::lock_guard<std::mutex> lk(lock_);
    return created_;
}

void ProcessServer::RecordCreatedProcess(const CreatedProcess& record) {
    std::lock_guard<std::mutex> lk(lock_);
    created_.push_back(record);
}

std::map<std::uint32_t, int> ProcessServer::TimerPeriods(std::uint32_t processId) {
    // A program let go is answered from its summary. An unknown id gets an empty map.
    std::shared_ptr<Program> p = Find(processId);
    if (!p) {
        std::lock_guard<std::mutex> lk(lock_);
        const EndedProgram* e = EndedLocked(processId);
        return e != nullptr ? e->timerPeriods : std::map<std::uint32_t, int>{};
    }
    std::lock_guard<std::mutex> lk(p->sysLock);
    return p->timerPeriods;
}

int ProcessServer::KernelThreadPriority(std::uint32_t processId, std::uint32_t threadId) {
    std::shared_ptr<Program> p = Find(processId);
    // -1 answers an unknown program or thread, one that has ended, or a proxy without a kernel
    // thread.
    if (!p || p->ended) return -1;
    for (auto& t : p->threads)
        if (t->id == threadId && !t->finished.load() && t->kthread) return KeQueryPriorityThread(t->kthread);
    return -1;
}

void ProcessServer::SetPowerCapabilities(bool aoac) { aoac_ = aoac; }

int ProcessServer::LockedFrees(std::uint32_t processId) {
    // A program let go reports the count kept in its summary, and an unknown one 0.
    std::shared_ptr<Program> p = Find(processId);
    if (!p) {
        std::lock_guard<std::mutex> lk(lock_);
        const EndedProgram* e = EndedLocked(processId);
        return e != nullptr ? e->lockedFrees : 0;
    }
    std::lock_guard<std::mutex> lk(p->sysLock);
    return p->lockedFrees;
}

int ProcessServer::PowerEvent(std::uint32_t type, simk::Ticks timeout) {
    std::vector<std::shared_ptr<Program>> targets;
    {
        std::lock_guard<std::mutex> lk(lock_);
        targets = programs_;
    }
    std::vector<std::shared_ptr<Program>> sent;
    for (const auto& p : targets) {
        // Only programs that are running and registered get the event. powerIdle is cleared under
        // sysLock so the wait below sees this event.
        std::lock_guard<std::mutex> lk(p->sysLock);
        if (p->ended.load() || p->powerRegistrations == 0) continue;
        p->powerQueue.push_back(type);
        KeClearEvent(&p->powerIdle);
        KeSetEvent(&p->powerQueued, IO_NO_INCREMENT, FALSE);
        sent.push_back(p);
    }
    const simk::Ticks deadline = simk::Now() + timeout;
    int handled = 0;
    for (const auto& p : sent) {
        for (;;) {
            const simk::Ticks now = simk::Now();
            LARGE_INTEGER slice;
            // Each wait is one slice or what is left of the deadline, whichever is shorter, and at
            // least one tick.
            slice.QuadPart = -std::max<simk::Ticks>(1, std::min<simk::Ticks>(deadline - now, kSlice));
            // One deadline covers all programs, so a slow one leaves less time for those after it.
            if (now < deadline &&
                KeWaitForSingleObject(&p->powerIdle, Executive, KernelMode, FALSE, &slice) != STATUS_SUCCESS &&
                !p->ended.load())
                continue;
            break;
        }
        std::lock_guard<std::mutex> lk(p->sysLock);
        // A program counts as handled only when it is still running, nothing is queued and its
        // callbacks have returned.
        if (!p->ended.load() && p->powerQueue.empty() && !p->powerInFlight) ++handled;
    }
    return handled;
}

std::vector<ProgramWindow> ProcessServer::Windows() {
    std::lock_guard<std::mutex> lk(g_windowsLock);
    std::vector<ProgramWindow> out;
    for (const WindowEntry& w : g_windows)
        if (!w.program->ended) out.push_back(ProgramWindow{w.window, w.program->id, w.className, w.title});
    return out;
}

std::shared_ptr<ProcessServer::Program> ProcessServer::FindProgram(std::uint32_t processId) { return Find(processId); }

std::shared_ptr<ProcessServer::Program> ProcessServer::Find(std::uint32_t processId) {
    std::lock_guard<std::mutex> lk(lock_);
    // Only programs not yet let go are found; callers fall back to ended_ themselves.
    for (auto& p : programs_)
        if (p->id == processId) return p;
    return nullptr;
}

const ProcessServer::EndedProgram* ProcessServer::EndedLocked(std::uint32_t processId) const {
    // The caller holds lock_.
    for (const EndedProgram& e : ended_)
        if (e.id == processId) return &e;
    return nullptr;
}

void ProcessServer::LetGoOfEnded() {
    std::vector<std::shared_ptr<Program>> gone;
    {
        std::lock_guard<std::mutex> lk(lock_);
        for (auto it = programs_.begin(); it != programs_.end();) {
            Program* p = it->get();
            // A program is let go only when Finish is done with it and every proxy has stored
            // released, its last touch.
            const bool done = p->finished.load() && std::all_of(p->threads.begin(), p->threads.end(), [](const auto& t) {
                                  return t->released.load(std::memory_order_acquire);
                              });
            if (!done) {
                ++it;
                continue;
            }
            EndedProgram summary;
            summary.id = p->id;
            summary.result = p->result;
            summary.requests = p->requests.load();
            {
                std::lock_guard<std::mutex> sl(p->sysLock);
                summary.lockedFrees = p->lockedFrees;
                summary.timerPeriods = p->timerPeriods;
            }
            ended_.push_back(std::move(summary));
            // At most kKeptEnded summaries are kept, and the oldest drops first.
            if (ended_.size() > kKeptEnded) ended_.pop_front();
            gone.push_back(std::move(*it));
            it = programs_.erase(it);
        }
    }
    // Freed here, or by the last caller that still holds one.
    gone.clear();
}

std::size_t ProcessServer::ProgramRecords() {
    // Counts only: letting go here would hide a machine that never does.
    std::lock_guard<std::mutex> lk(lock_);
    return programs_.size() + ended_.size();
}

std::shared_ptr<ProcessServer::ExitNote> ProcessServer::ExitNoteOf(std::uint32_t processId) {
    if (std::shared_ptr<Program> p = Find(processId)) return p->exitNote;
    std::lock_guard<std::mutex> lk(lock_);
    const EndedProgram* e = EndedLocked(processId);
    if (e == nullptr) return nullptr;
    // The ended note is built from the kept summary, so a handle opened after the program was let
    // go still gets its exit code.
    auto note = std::make_shared<ExitNote>();
    note->code = e->result.exitCode;
    note->ended = true;
    return note;
}

bool ProcessServer::Wait(std::uint32_t processId, simk::Ticks timeout) {
    std::shared_ptr<Program> p = Find(processId);
    // A program already let go is not waited for: its kept result, or the forgotten answer, says
    // whether it ended.
    if (!p) return Result(processId).ended;
    LARGE_INTEGER t;
    t.QuadPart = -timeout;
    // A timeout returns false. After the end, the call waits for every proxy to finish too.
    if (KeWaitForSingleObject(&p->endedEvent, Executive, KernelMode, FALSE, &t) != STATUS_SUCCESS) return false;
    // The program's other threads let go within one slice.
    for (auto& th : p->threads) KeWaitForSingleObject(&th->done, Executive, KernelMode, FALSE, nullptr);
    return true;
}

std::uint64_t ProcessServer::Requests(std::uint32_t processId) {
    if (std::shared_ptr<Program> p = Find(processId)) return p->requests.load();
    std::lock_guard<std::mutex> lk(lock_);
    const EndedProgram* e = EndedLocked(processId);
    // An id not kept answers 0 requests.
    return e != nullptr ? e->requests : 0;
}

int ProcessServer::ClockPageFd() {
    std::lock_guard<std::mutex> lk(clockLock_);
    // Made once and kept until the destructor, so every program shares one page.
    if (clockFd_ >= 0) return clockFd_;
    int fd = memfd_create("nembra-clock-page", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const auto bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* page = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0)
        page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        close(fd);
        return -1;
    }
    const simk::ClockBase base = simk::QueryClockBase();
    // The page's clock fields are set from the kernel's clock base. Its current time is kept up by
    // the watch below.
    auto* clock = new (page) win32sim::ClockPage{};
    clock->bootTime = base.bootTime;
    clock->hostStartNs = base.hostStartNs;
    clock->performanceFrequency = base.performanceFrequency;
    clock->realTime = base.realTime ? 1 : 0;
    // The watch stores the current time at once, then each move of a paused clock.
    simk::WatchClock(
        [](void* context, simk::Ticks now) {
            // Stored with release order, so a program reading the page with acquire order sees a
            // whole value.
            static_cast<win32sim::ClockPage*>(context)->now.store(now, std::memory_order_release);
        },
        clock);
    clockPage_ = page;
    clockFd_ = fd;
    return fd;
}

ProcessResult ProcessServer::Result(std::uint32_t processId) {
    if (std::shared_ptr<Program> p = Find(processId)) return p->result;
    std::lock_guard<std::mutex> lk(lock_);
    if (const EndedProgram* e = EndedLocked(processId)) return e->result;
    ProcessResult forgotten;
    // Process ids only grow: one of this server's range that it no longer
    // holds has ended before the kept ones.
    if (processId != 0 && processId >= firstId_ && processId <= lastId_) {
        forgotten.ended = true;
        forgotten.failure = "ended before the machine's last " + std::to_string(kKeptEnded) +
                            " programs to end: its exit is no longer kept";
    }
    return forgotten;
}

PEPROCESS ProcessServer::KernelProcess(std::uint32_t processId) {
    std::shared_ptr<Program> p = Find(processId);
    // A program that has ended gives no kernel process, even before it is let go.
    return p && !p->ended ? p->process : nullptr;
}

bool ProcessServer::Signal(std::uint32_t processId, int signal) {
    std::shared_ptr<Program> p = Find(processId);
    // Only a running program is signalled. False answers an unknown or ended program, or a failed
    // kill.
    return p && !p->ended && kill(p->pid, signal) == 0;
}

void ProcessServer::Kill(std::uint32_t processId) {
    std::shared_ptr<Program> p = Find(processId);
    if (!p || p->ended) return;
    // After SIGKILL every proxy is waited for before Finish, so no proxy still serves a program
    // being finished.
    kill(p->pid, SIGKILL);
    for (auto& th : p->threads) KeWaitForSingleObject(&th->done, Executive, KernelMode, FALSE, nullptr);
    Finish(p.get());
}

}  // namespace sim
