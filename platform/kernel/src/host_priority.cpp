// Thread priorities on the host: under real-time scheduling a machine
// thread the platform would run in real time, and the program's thread it
// serves, run under SCHED_FIFO; otherwise nothing on the host changes.
#include "kernel_private.h"

#include <atomic>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace simk::detail {
namespace {

std::atomic<bool> g_realTime{false};
std::atomic<int> g_granted{0};
std::atomic<int> g_refused{0};
// The real-time threads share one host processor, as the machine's threads
// share its one simulated processor: a handoff between them (a DPC waking
// a proxy, a proxy answering its program's thread) is a switch on that
// processor, not a wake-up sent to another one. `g_allowed`: the processors
// a thread goes back to at the normal policy. Under the lock.
cpu_set_t g_allowed;
int g_processor = -1;

// Guards the host fields of every thread object.
std::mutex& HostPriorityLock() {
    static std::mutex* m = new std::mutex;  // never destroyed: host threads may outlive the kernel
    return *m;
}

constexpr KPRIORITY kLowestRealTime = 15;  // THREAD_PRIORITY_TIME_CRITICAL in a normal process
constexpr KPRIORITY kHighest = 31;

// How long a real-time thread may run without blocking (microseconds):
// SIGXCPU at the first, SIGKILL at the second.
constexpr rlim_t kRunLimitUs = 1'000'000;
constexpr rlim_t kKillLimitUs = 2'000'000;

int WantedFifo(const _KTHREAD& thread) {
    if (!g_realTime.load()) return 0;
    return thread.dispatchLevel ? simk::kHostFifoDispatch : simk::HostFifoPriority(thread.priority);
}

// Puts one host thread under SCHED_FIFO at `fifo` (0: back to the normal
// policy); children it starts begin at the normal policy.
bool SetHostPolicy(int tid, int fifo) {
    sched_param p{};
    p.sched_priority = fifo;
    const int policy = fifo > 0 ? SCHED_FIFO | SCHED_RESET_ON_FORK : SCHED_OTHER;
    if (sched_setscheduler(tid, policy, &p) != 0) return false;
    if (g_processor >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(g_processor, &one);
        (void)sched_setaffinity(tid, sizeof(cpu_set_t), fifo > 0 ? &one : &g_allowed);
    }
    return true;
}

// One host thread of a thread object to `wanted`, when it differs from what
// it was last given (so with real-time scheduling off nothing is called).
void Move(int tid, int* given, int wanted) {
    if (tid == 0 || *given == wanted) return;
    if (SetHostPolicy(tid, wanted)) {
        if (wanted > 0 && *given == 0) g_granted.fetch_add(1);
        *given = wanted;
    } else if (wanted > 0) {
        g_refused.fetch_add(1);
    }
}

void ApplyLocked(_KTHREAD* thread) {
    const int wanted = WantedFifo(*thread);
    Move(thread->hostTid, &thread->hostFifo, wanted);
    Move(thread->companionTid, &thread->companionFifo, wanted);
}

bool FifoGranted() {
    bool ok = false;
    std::thread probe([&ok] {
        sched_param p{};
        p.sched_priority = 1;
        ok = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
    });
    probe.join();
    return ok;
}

}  // namespace

void HostThreadStarted(_KTHREAD* thread) {
    std::lock_guard<std::mutex> lk(HostPriorityLock());
    thread->hostTid = static_cast<int>(gettid());
    thread->hostFifo = 0;
    ApplyLocked(thread);
}

void HostThreadEnded(_KTHREAD* thread) {
    std::lock_guard<std::mutex> lk(HostPriorityLock());
    // An attached host thread goes on running outside the machine: it leaves
    // at the normal policy. A program's thread is left alone (it may be gone
    // and its id taken by another thread).
    if (thread->hostTid == static_cast<int>(gettid()) && thread->hostFifo != 0) SetHostPolicy(0, 0);
    thread->hostTid = 0;
    thread->hostFifo = 0;
    thread->companionTid = 0;
    thread->companionFifo = 0;
}

void ApplyHostPriority(_KTHREAD* thread) {
    std::lock_guard<std::mutex> lk(HostPriorityLock());
    ApplyLocked(thread);
}

}  // namespace simk::detail

namespace simk {

int HostFifoPriority(KPRIORITY priority) {
    if (priority < detail::kLowestRealTime) return 0;
    return (priority > detail::kHighest ? detail::kHighest : priority) - detail::kLowestRealTime + 1;
}

bool SetRealTimeScheduling(bool on) {
    using namespace detail;
    if (!on) {
        g_realTime.store(false);
        return false;
    }
    if (!FifoGranted()) {
        g_realTime.store(false);
        return false;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kKillLimitUs)) {
        limit.rlim_cur = kRunLimitUs;
        limit.rlim_max = kKillLimitUs;
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return false;  // unbounded real time: not taken
    }
    {
        std::lock_guard<std::mutex> lk(HostPriorityLock());
        g_processor = -1;
        if (sched_getaffinity(0, sizeof(cpu_set_t), &g_allowed) == 0)
            for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && g_processor < 0; --cpu)
                if (CPU_ISSET(cpu, &g_allowed)) g_processor = cpu;
    }
    g_granted.store(0);
    g_refused.store(0);
    g_realTime.store(true);
    return true;
}

bool RealTimeScheduling() { return detail::g_realTime.load(); }

RealTimeCounts RealTimeThreadCounts() { return {detail::g_granted.load(), detail::g_refused.load()}; }

void SetThreadCompanion(PKTHREAD thread, int hostThreadId) {
    if (thread == nullptr) return;
    std::lock_guard<std::mutex> lk(detail::HostPriorityLock());
    thread->companionTid = hostThreadId;
    thread->companionFifo = 0;
    detail::ApplyLocked(thread);
}

int ThreadCompanion(PKTHREAD thread) {
    if (thread == nullptr) return 0;
    std::lock_guard<std::mutex> lk(detail::HostPriorityLock());
    return thread->companionTid;
}

}  // namespace simk
