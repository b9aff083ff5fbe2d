// The processor, the clock and the dispatcher: machine threads, waits on
// dispatcher objects, timers, DPCs, IRQL, spin locks, fast mutexes, worker
// threads and system threads.
//
// One simulated processor: only the machine thread that holds it runs. A
// thread gives it up when it blocks in a kernel wait; the next holder is, in
// this order, the DPC thread when DPCs are queued, the oldest ready thread, a
// thread waiting in RunUntilIdle, and finally the idle thread (which runs
// queued DPCs itself rather than hand over to the DPC thread). The idle
// thread moves the clock to the earliest deadline (timer or timed wait, ties
// by insertion sequence) and expires everything due at that instant; with
// nothing due and a thread still blocked, the machine is deadlocked.
#include "kernel_private.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <pthread.h>
#include <thread>

namespace simk::detail {
namespace {

// One entry in the time-ordered set of deadlines. Exactly one of timer or thread is non-null:
// InsertTimerLocked fills in the timer, and Block or WaitAny fill in the thread. seq is drawn from
// Kernel::seq and is never reused, so no two entries compare equal.
struct Deadline {
    Ticks time;
    std::uint64_t seq;
    PKTIMER timer;        // a timer expiry, or
    ThreadRec* thread;    // a timed wait
    // The pointers take no part in the ordering, so a key built from time and seq alone finds the
    // stored entry. RemoveDeadline relies on this. Example: entries (100, seq 7) and (100, seq 5)
    // expire with seq 5 first; (90, seq 9) expires before both.
    bool operator<(const Deadline& o) const { return time != o.time ? time < o.time : seq < o.seq; }
};

// All the machine state. It is guarded by DispatcherLock, except the reaper fields, which reapLock
// guards.
struct Kernel {
    KernelOptions options;
    // Interrupt time in ticks of 100 ns (NowLocked divides host nanoseconds by 100). CreateKernel
    // starts it at options.bootTime.
    Ticks now = 0;
    simk::ClockWatch clockWatch = nullptr;  // told of each move of a paused clock
    void* clockWatchContext = nullptr;
    // One counter shared by timers and timed waits. It is pre-incremented, so the first entry gets
    // 1, and it breaks ties between equal deadline times.
    std::uint64_t seq = 0;
    // Thread ids go 4, 8, 12, and so on. AttachThread also uses the next value in the name it
    // gives a thread.
    std::uint64_t nextThreadId = 4;
    // The thread that holds the processor. SwitchAway clears it for a moment before Grant sets the
    // next holder.
    ThreadRec* current = nullptr;
    // A FIFO of threads that may run. PickNext takes the front, after queued DPCs and before
    // RunUntilIdle callers.
    std::deque<ThreadRec*> ready;
    std::deque<ThreadRec*> idleWaiters;
    std::deque<PKDPC> dpcQueue;
    // DPCs in this set that are queued go to heldDpcs instead of dpcQueue. They reach the
    // processor only after HoldDpc(dpc, false), KeFlushQueuedDpcs or a removal.
    std::set<PKDPC> holdDpcs;       // HoldDpc: queued instances wait in heldDpcs
    std::deque<PKDPC> heldDpcs;
    std::set<Deadline> deadlines;
    // For each inserted timer, the exact set entry it owns. This lets RemoveTimerLocked erase it
    // from deadlines without searching.
    std::map<PKTIMER, Deadline> timers;  // inserted timers
    // A per-object FIFO of blocked threads, keyed by object address. Unqueue drops a key once its
    // queue empties. Because the map is ordered by address, CheckFreedRange can search it by
    // range.
    std::map<void*, std::deque<ThreadRec*>> waiters;
    // Completion events of threaded IRPs that are in flight. KeWaitForSingleObject consults this
    // set for its APC_LEVEL check.
    std::set<const void*> threadedIrpEvents;
    // threads owns the records and threadObjects owns the thread objects. They are kept apart so
    // that Reap can free a record while a handle still keeps its object alive.
    std::vector<std::unique_ptr<ThreadRec>> threads;
    std::vector<std::unique_ptr<_KTHREAD>> threadObjects;
    ThreadRec* dpcThread = nullptr;
    ThreadRec* idleThread = nullptr;
    std::vector<ThreadRec*> workers;
    // Index 0 holds DelayedWorkQueue items and index 1 holds every other queue type (see
    // QueueWorkItem). idleWorkers uses the same indexing.
    std::deque<PIO_WORKITEM> workQueue[2];
    std::deque<ThreadRec*> idleWorkers[2];
    // The idle thread waits here whenever it has nothing to do. MakeReady, DPC insertion, timer
    // insertion and shutdown notify it.
    std::condition_variable hostCv;  // wakes the idle thread
    // Set by DestroyKernel. From then on the idle thread waits quietly rather than reporting a
    // deadlock.
    bool shuttingDown = false;
    // Ended system and attached threads wait here for the reaper, a host
    // thread outside the machine: it joins the host thread (a thread cannot
    // join itself), frees the record and drops the thread's own reference
    // on its thread object. Under reapLock, taken inside the dispatcher
    // lock, never the other way round.
    std::mutex reapLock;
    std::condition_variable reapCv;
    std::deque<ThreadRec*> toReap;
    // FlushEndedThreads waits for this count to reach zero, as well as for toReap to be empty.
    // Otherwise it could return while a Reap taken off the queue is still running.
    std::size_t reaping = 0;  // taken off toReap, not yet reaped
    bool reaperStop = false;
    std::thread reaper;
    // The host instant that matches bootTime when the clock runs in real time.
    std::chrono::steady_clock::time_point hostStart;
};

Kernel* g_kernel = nullptr;
// The machine thread record of this host thread. It is null on host threads that are not attached,
// and FinishThread clears it.
thread_local ThreadRec* t_self = nullptr;
// The IRQL, process and owner token used by a host thread while it is not attached. Once attached,
// the ThreadRec fields take over.
thread_local KIRQL t_hostIrql = PASSIVE_LEVEL;
thread_local PEPROCESS t_hostProcess = nullptr;
thread_local int t_hostToken = 0;  // spin lock owner token of a thread that is not attached
// Spin locks this host thread holds, oldest first. A machine thread is one
// host thread, so this is also the machine thread's list.
thread_local std::vector<PKSPIN_LOCK> t_heldSpinLocks;

// Only the address of this variable matters. A non-null DpcData means queued, which is how
// InsertDpcLocked rejects a second insertion.
int g_dpcMarker = 0;  // KDPC::DpcData while queued

// The most threads this host process ran at once, as seen each time the
// machine started a host thread.
std::atomic<int> g_hostThreadPeak{0};

// Returns the thread count of this process, or 0 if the stat file cannot be read or has no closing
// parenthesis.
int HostThreadCount() {
    // Field 20 of /proc/self/stat; the command name (field 2) may hold
    // spaces, so the count is found after its closing parenthesis.
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // fread does not terminate the buffer. Reading at most sizeof buf - 1 bytes leaves room for
    // the zero.
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    int field = 2;
    // The loop starts just past ')', at field 2, and counts each space. When field reaches 20, p
    // has already stepped past the separating space, so atoi reads field 20 itself.
    for (++p; *p && field < 20; ++p)
        if (*p == ' ') ++field;
    return std::atoi(p);
}

// Records the peak without a lock. On failure compare_exchange_weak reloads peak, so the loop ends
// once our count is stored or another thread has stored a count at least as high.
void NoteHostThreads() {
    int n = HostThreadCount();
    int peak = g_hostThreadPeak.load();
    while (n > peak && !g_hostThreadPeak.compare_exchange_weak(peak, n)) {
    }
}

using Lock = std::unique_lock<std::mutex>;

// Interrupt time; in real-time mode it follows the host clock.
Ticks NowLocked(Kernel& k) {
    // In real time, now is bootTime plus the elapsed host nanoseconds divided by 100. Example: 1.5
    // ms elapsed gives bootTime + 15000. now is only ever raised, so the clock never runs
    // backwards even after SpendTime. A paused clock is returned as it is.
    if (k.options.realTime) {
        auto elapsed = std::chrono::steady_clock::now() - k.hostStart;
        Ticks wall = k.options.bootTime +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
        if (wall > k.now) k.now = wall;
    }
    return k.now;
}

// Moves a paused clock (under the dispatcher lock).
void SetNowLocked(Kernel& k, Ticks now) {
    k.now = now;
    // The watch runs while the dispatcher lock is held, so it must not take DispatcherLock itself.
    if (k.clockWatch) k.clockWatch(k.clockWatchContext, now);
}

// Hands the processor to t. The woken thread re-checks hasCpu under the lock, so it runs only
// after the caller releases the lock or waits.
void Grant(Kernel& k, ThreadRec* t) {
    t->hasCpu = true;
    t->state = ThreadState::Running;
    k.current = t;
    t->cv.notify_one();
}

void MakeReady(Kernel& k, ThreadRec* t) {
    t->state = ThreadState::Ready;
    k.ready.push_back(t);
    // Wakes the idle thread so it can see that something is runnable, including when it is in a
    // timed real-time wait.
    k.hostCv.notify_all();
}

bool Runnable(Kernel& k) {
    // Deadlines are left out on purpose: the idle thread deals with time only when none of these
    // queues has work.
    return !k.dpcQueue.empty() || !k.ready.empty() || !k.idleWaiters.empty();
}

ThreadRec* PickNext(Kernel& k) {
    // The DPC thread is taken only while it is parked (serviceIdle). Clearing the flag stops it
    // being picked twice. If no queue has work, the idle thread gets the processor.
    if (!k.dpcQueue.empty() && k.dpcThread->serviceIdle) {
        k.dpcThread->serviceIdle = false;
        return k.dpcThread;
    }
    if (!k.ready.empty()) {
        ThreadRec* t = k.ready.front();
        k.ready.pop_front();
        return t;
    }
    if (!k.idleWaiters.empty()) {
        ThreadRec* t = k.idleWaiters.front();
        k.idleWaiters.pop_front();
        return t;
    }
    return k.idleThread;
}

// The caller has set its own state (Blocked, Ready or Finished); hands the
// processor on and, unless finished, waits until it gets it back.
void SwitchAway(Kernel& k, Lock& lk, ThreadRec* self) {
    // hasCpu is cleared before the next holder is chosen. A caller that put itself on the ready
    // queue first (KeFlushQueuedDpcs, DestroyKernel) can be picked again at once; Grant then sets
    // hasCpu, and the wait below returns straight away.
    self->hasCpu = false;
    if (k.current == self) k.current = nullptr;
    Grant(k, PickNext(k));
    // A finished thread never waits. It returns still holding the lock, and its host thread goes
    // on to exit.
    if (self->state == ThreadState::Finished) return;
    self->cv.wait(lk, [&] { return self->hasCpu; });
}

void RemoveDeadline(Kernel& k, ThreadRec* t) {
    if (!t->hasDeadline) return;
    // A timed wait whose deadline already expired has hasDeadline cleared (ExpireDue), so it is
    // not erased a second time here.
    k.deadlines.erase(Deadline{t->deadlineTime, t->deadlineSeq, nullptr, t});
    t->hasDeadline = false;
}

void Unqueue(Kernel& k, ThreadRec* t, void* object) {
    auto it = k.waiters.find(object);
    if (it == k.waiters.end()) return;
    auto& q = it->second;
    for (auto qi = q.begin(); qi != q.end(); ++qi) {
        // Removes only the first occurrence of t. Each wait puts t on each object's queue once.
        if (*qi == t) {
            q.erase(qi);
            break;
        }
    }
    if (q.empty()) k.waiters.erase(it);
}

void WakeWaiter(Kernel& k, ThreadRec* t, NTSTATUS status) {
    // A wait on several objects is removed from the queue of every object in it. Clearing the
    // deadline as well means a woken wait cannot also time out later.
    if (!t->waitAny.empty()) {
        for (void* object : t->waitAny) Unqueue(k, t, object);
        t->waitAny.clear();
    } else if (t->waitObject) {
        Unqueue(k, t, t->waitObject);
    }
    RemoveDeadline(k, t);
    t->waitObject = nullptr;
    // Block and WaitAny return this value when the thread gets the processor back.
    t->waitStatus = status;
    MakeReady(k, t);
}

_KTHREAD* HostThreadObject() {
    // A thread_local object per host thread. It gives threads that are not attached a stable
    // identity for mutex ownership and for KeGetCurrentThread.
    static thread_local _KTHREAD hostThread{};
    return &hostThread;
}

// The thread object of a machine thread, or of the calling host thread.
_KTHREAD* ThreadObjectOf(ThreadRec* t) { return t ? t->object : HostThreadObject(); }

// Whether the object is signalled for thread t; consumes the signal when it
// is (synchronization event reset, semaphore count, mutex ownership).
bool TrySatisfy(void* object, ThreadRec* t) {
    // A mutant counts down from 1: 1 is free, 0 is owned once, -1 is owned twice by the same
    // thread. Example: the owner acquires twice, reaching -1; KeReleaseMutex raises it back to 0
    // and then 1, and clears the owner only on reaching 1.
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    switch (h->Type) {
    case kObjSynchronizationEvent:
    case kObjSynchronizationTimer:
        if (h->SignalState > 0) {
            h->SignalState = 0;
            return true;
        }
        return false;
    case kObjSemaphore:
        if (h->SignalState > 0) {
            h->SignalState--;
            return true;
        }
        return false;
    case kObjMutant: {
        auto* m = static_cast<PKMUTEX>(object);
        if (h->SignalState == 1 || (m->OwnerThread && m->OwnerThread == ThreadObjectOf(t))) {
            h->SignalState--;
            m->OwnerThread = ThreadObjectOf(t);
            return true;
        }
        return false;
    }
    default:  // notification event, notification timer, thread, process
        // Not consumed: a notification event or timer stays signalled, so it satisfies every
        // waiter in turn.
        return h->SignalState > 0;
    }
}

// Wakes waiters front first for as long as the object still satisfies the front one. A
// synchronization event wakes one, a notification object wakes all, and a semaphore with count 2
// wakes up to two. The loop stops at the first waiter it cannot satisfy, so no later waiter
// overtakes an earlier one.
void SignalWaiters(Kernel& k, void* object) {
    for (;;) {
        auto it = k.waiters.find(object);
        if (it == k.waiters.end() || it->second.empty()) return;
        ThreadRec* t = it->second.front();
        if (!TrySatisfy(object, t)) return;
        // A wait on several objects learns which one ended it.
        NTSTATUS status = STATUS_SUCCESS;
        // Example: a thread waiting on {a, b, c} that b wakes gets STATUS_WAIT_0 + 1. A
        // single-object wait has an empty waitAny and gets STATUS_SUCCESS.
        for (std::size_t i = 0; i < t->waitAny.size(); ++i) {
            if (t->waitAny[i] == object) {
                status = static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
                break;
            }
        }
        WakeWaiter(k, t, status);
    }
}

void InsertDpcLocked(Kernel& k, PKDPC dpc, PVOID a1, PVOID a2, bool* inserted) {
    *inserted = false;
    // An instance that is already queued, whether running-queued or held, is left alone and keeps
    // its first arguments. The routine clears DpcData just before it runs, so a DPC can queue
    // itself again from inside its own routine.
    if (dpc->DpcData) return;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    dpc->DpcData = &g_dpcMarker;
    *inserted = true;
    if (k.holdDpcs.count(dpc) != 0) {
        k.heldDpcs.push_back(dpc);  // queued, but the processor does not get to it yet
        return;
    }
    k.dpcQueue.push_back(dpc);
    // The idle thread may be parked in a plain or timed wait, so it must hear that a DPC is ready.
    k.hostCv.notify_all();
}

// Moves held DPCs (all, or the one given) to the run queue.
void ReleaseHeldDpcsLocked(Kernel& k, PKDPC only) {
    // Keeps the order held instances had among themselves. erase returns the next element, so the
    // loop neither skips nor repeats one.
    for (auto it = k.heldDpcs.begin(); it != k.heldDpcs.end();) {
        if (only != nullptr && *it != only) {
            ++it;
            continue;
        }
        k.dpcQueue.push_back(*it);
        it = k.heldDpcs.erase(it);
        k.hostCv.notify_all();
    }
}

// Callers take out any earlier entry first, as KeSetTimerEx does and as the erase in ExpireTimer
// does, because the map slot is overwritten here while the old set entry would remain.
void InsertTimerLocked(Kernel& k, PKTIMER timer, Ticks due) {
    // Each insertion gets a fresh sequence number, so a timer set again behind another one with
    // the same due time expires after it.
    Deadline d{due, ++k.seq, timer, nullptr};
    k.deadlines.insert(d);
    k.timers[timer] = d;
    timer->Inserted = TRUE;
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    timer->Sequence = d.seq;
    k.hostCv.notify_all();
}

bool RemoveTimerLocked(Kernel& k, PKTIMER timer) {
    auto it = k.timers.find(timer);
    // Reports whether the timer was pending. SignalState is left unchanged, so cancelling never
    // un-signals a timer that has already expired.
    if (it == k.timers.end()) return false;
    k.deadlines.erase(it->second);
    k.timers.erase(it);
    timer->Inserted = FALSE;
    return true;
}

// ExpireDue has already taken the set entry out. This drops the map entry, signals the timer
// (waking waiters before any DPC runs), re-arms a periodic timer and queues its DPC.
void ExpireTimer(Kernel& k, PKTIMER timer, Ticks due) {
    k.timers.erase(timer);
    timer->Inserted = FALSE;
    timer->Header.SignalState = 1;
    SignalWaiters(k, timer);
    // A periodic timer is re-armed from its own due time, not from now, so periods do not drift.
    // Example: due 1000, period 10 ms, gives next due 1000 + 10 * kTicksPerMs.
    if (timer->Period > 0) InsertTimerLocked(k, timer, due + Ticks(timer->Period) * kTicksPerMs);
    if (timer->Dpc) {
        LARGE_INTEGER sys;
        // The DPC gets the current system time split into its low and high 32-bit halves as its
        // two arguments. If the DPC is still queued from an earlier expiry, InsertDpcLocked drops
        // this instance.
        sys.QuadPart = k.options.systemTimeAtBoot + (k.now - k.options.bootTime);
        bool inserted;
        InsertDpcLocked(k, timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(sys.u.LowPart)),
                        reinterpret_cast<PVOID>(static_cast<LONG_PTR>(sys.u.HighPart)), &inserted);
    }
}

// Expires every deadline at or before now, in (time, sequence) order.
void ExpireDue(Kernel& k) {
    while (!k.deadlines.empty() && k.deadlines.begin()->time <= k.now) {
        // The entry is copied and erased before it is acted on, because ExpireTimer may insert a
        // new deadline. Any entry at or before now, including such a new one, is handled in this
        // same pass.
        Deadline d = *k.deadlines.begin();
        k.deadlines.erase(k.deadlines.begin());
        if (d.timer) {
            ExpireTimer(k, d.timer, d.time);
        } else {
            ThreadRec* t = d.thread;
            t->hasDeadline = false;
            // A timed wait on an object ends with STATUS_TIMEOUT. A pure delay (Advance,
            // KeDelayExecutionThread) has no object and ends with STATUS_SUCCESS. WaitAny sets
            // waitObject, so its timeout also reports STATUS_TIMEOUT.
            WakeWaiter(k, t, t->waitObject ? STATUS_TIMEOUT : STATUS_SUCCESS);
        }
    }
}

std::string DescribeBlocked(Kernel& k) {
    std::string out;
    for (auto& t : k.threads) {
        // Parked service threads and the idle thread are skipped, so an empty result means no
        // thread is stuck in a wait.
        if (t->state != ThreadState::Blocked || t->serviceIdle || t->role == Role::Idle) continue;
        char buf[96];
        if (t->waitObject)
            std::snprintf(buf, sizeof buf, " (waiting on %p)", t->waitObject);
        else
            std::snprintf(buf, sizeof buf, " (waiting)");
        if (!out.empty()) out += ", ";
        out += t->name + buf;
    }
    return out;
}

// The same filter as DescribeBlocked, limited to waits on an object. The pairs are copied so the
// objects can be described after the lock is released.
std::vector<std::pair<std::string, const void*>> BlockedWaits(Kernel& k) {
    std::vector<std::pair<std::string, const void*>> out;
    for (auto& t : k.threads) {
        if (t->state != ThreadState::Blocked || t->serviceIdle || t->role == Role::Idle || !t->waitObject) continue;
        out.emplace_back(t->name, t->waitObject);
    }
    return out;
}

// Callers hold the dispatcher lock. The record starts in the system process. The object starts
// with one reference, the thread's own, which Reap drops. The record is not started: the caller
// sets its state and gives it a host thread.
ThreadRec* NewThread(Kernel& k, Role role, const std::string& name) {
    auto rec = std::make_unique<ThreadRec>();
    rec->id = k.nextThreadId;
    k.nextThreadId += 4;
    rec->name = name;
    rec->role = role;
    rec->process = SystemProcess();
    auto obj = std::make_unique<_KTHREAD>();
    std::memset(&obj->Header, 0, sizeof obj->Header);
    obj->Header.Type = kObjThread;
    obj->rec = rec.get();
    obj->refs = 1;
    rec->object = obj.get();
    k.threadObjects.push_back(std::move(obj));
    ThreadRec* raw = rec.get();
    k.threads.push_back(std::move(rec));
    return raw;
}

// Bookkeeping of a machine thread that ends: signals its thread object and
// hands the processor on for good.
void FinishThread(Kernel& k, Lock& lk, ThreadRec* self) {
    // Signalling the thread object wakes any thread that waits for this one to end.
    self->state = ThreadState::Finished;
    self->object->Header.SignalState = 1;
    SignalWaiters(k, self->object);
    HostThreadEnded(self->object);
    // Any further call from this host thread now counts as coming from a thread that is not
    // attached.
    t_self = nullptr;
    // The service threads end only with the machine, which joins them.
    if (self->role == Role::System || self->role == Role::Attached) {
        std::lock_guard<std::mutex> rl(k.reapLock);
        k.toReap.push_back(self);
        k.reapCv.notify_all();
    }
    // The state is already Finished, so SwitchAway hands the processor on and returns without
    // waiting.
    SwitchAway(k, lk, self);
}

// Frees what an ended thread leaves behind: its host thread (joined: the
// stack goes with it) and its record; its thread object stays while a
// handle or reference still names it.
void Reap(Kernel& k, ThreadRec* t) {
    // The join happens before the dispatcher lock is taken: the ending host thread still has to
    // release that lock on its way out, so joining while holding it would never finish.
    if (t->host.joinable()) t->host.join();
    std::unique_ptr<ThreadRec> record;
    _KTHREAD* object = nullptr;
    {
        Lock lk(DispatcherLock());
        for (auto it = k.threads.begin(); it != k.threads.end(); ++it) {
            if (it->get() != t) continue;
            record = std::move(*it);
            k.threads.erase(it);
            break;
        }
        object = t->object;
        // With rec cleared, FreeThreadObject is allowed to free the object. The record itself is
        // freed only after the lock is released.
        object->rec = nullptr;
    }
    record.reset();
    if (ReleaseThreadObject(object)) FreeThreadObject(object);
}

void ReaperLoop(Kernel& k) {
    // Reap runs with reapLock released, because Reap takes the dispatcher lock and the lock order
    // is dispatcher lock first, then reapLock.
    std::unique_lock<std::mutex> rl(k.reapLock);
    for (;;) {
        k.reapCv.wait(rl, [&] { return k.reaperStop || !k.toReap.empty(); });
        // The wait returns with an empty queue only when stop was requested, so the reaper exits
        // only after every thread already queued has been reaped.
        if (k.toReap.empty()) return;
        ThreadRec* t = k.toReap.front();
        k.toReap.pop_front();
        ++k.reaping;
        rl.unlock();
        Reap(k, t);
        rl.lock();
        --k.reaping;
        k.reapCv.notify_all();
    }
}

void CheckReturnIrql(ThreadRec* self, KIRQL expected, const char* what) {
    // The IRQL is restored before the stop, so whatever follows runs at the level the caller
    // expects.
    if (self->irql != expected) {
        KIRQL irql = self->irql;
        self->irql = expected;
        VerifierStop("%s returned at IRQL %u instead of %u", what, unsigned(irql), unsigned(expected));
    }
}

// Drains the DPC queue on the thread that holds the processor, at
// DISPATCH_LEVEL, in queue order (DPCs queued meanwhile run in the same pass).
void RunQueuedDpcs(Kernel& k, Lock& lk, ThreadRec* self) {
    // Each DPC is popped and its fields copied while the lock is held, and then the routine runs
    // without the lock, so it can call back into the kernel or queue more DPCs. The thread's own
    // IRQL and process are saved before the loop and restored after it.
    const KIRQL irql = self->irql;
    PEPROCESS process = self->process;
    while (!k.dpcQueue.empty()) {
        PKDPC dpc = k.dpcQueue.front();
        k.dpcQueue.pop_front();
        // Clearing DpcData first lets the routine queue its own DPC again. That new instance runs
        // later in this same pass.
        dpc->DpcData = nullptr;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        lk.unlock();
        self->irql = DISPATCH_LEVEL;
        self->process = SystemProcess();
        if (routine) routine(dpc, ctx, a1, a2);
        CheckReturnIrql(self, DISPATCH_LEVEL, "DPC routine");
        // A routine that leaves a spin lock held gets a stop. The list is cleared so the next DPC
        // starts without it.
        if (!t_heldSpinLocks.empty()) {
            PKSPIN_LOCK held = t_heldSpinLocks.back();
            t_heldSpinLocks.clear();
            VerifierStop("DPC routine %p returned with spin lock %p still held", (void*)routine, (void*)held);
        }
        lk.lock();
    }
    self->irql = irql;
    self->process = process;
}

void IdleLoop(Kernel& k, ThreadRec* self) {
    // The idle thread holds the processor while it sits in the inner loop. It leaves that loop
    // only by granting the processor to another thread, or by returning on exit.
    Lock lk(DispatcherLock());
    for (;;) {
        self->cv.wait(lk, [&] { return self->hasCpu || self->exitRequested; });
        if (self->exitRequested) return;
        // Reset each time the idle thread gets the processor, so every idle period gets one grace
        // wait before a deadlock is reported.
        bool graceUsed = false;
        for (;;) {
            if (self->exitRequested) return;
            // DPCs come first; the idle thread runs them itself, as a
            // processor does on its idle thread, instead of handing over to
            // the DPC thread and back (same order, no host thread switch).
            if (!k.dpcQueue.empty() && k.dpcThread->serviceIdle) {
                RunQueuedDpcs(k, lk, self);
                continue;
            }
            if (Runnable(k)) {
                // The idle thread gives the processor away directly rather than through
                // SwitchAway, then loops back to the outer wait until a thread hands the processor
                // back.
                self->state = ThreadState::Blocked;
                self->hasCpu = false;
                Grant(k, PickNext(k));
                break;
            }
            if (!k.deadlines.empty()) {
                // Only the earliest deadline is checked. With a paused clock the clock jumps
                // straight to it, and ExpireDue then expires every entry due at that instant, in
                // sequence order.
                Ticks due = k.deadlines.begin()->time;
                if (k.options.realTime) {
                    Ticks nowT = NowLocked(k);
                    if (due > nowT) {
                        // Ticks are 100 ns each. Example: 50 ticks gives a 5000 ns host wait. A
                        // notify that arrives first ends the wait early, and the loop checks
                        // again.
                        auto wait = std::chrono::nanoseconds((due - nowT) * 100);
                        k.hostCv.wait_for(lk, wait);
                        NowLocked(k);
                        continue;
                    }
                } else if (due > k.now) {
                    SetNowLocked(k, due);
                }
                ExpireDue(k);
                continue;
            }
            std::string blocked = DescribeBlocked(k);
            // In real time, with no stuck wait, or during shutdown, the idle thread waits without
            // a timeout until some notify gives it work. A paused machine is never reported as
            // deadlocked in these cases.
            if (k.options.realTime || blocked.empty() || k.shuttingDown) {
                k.hostCv.wait(lk);
                continue;
            }
            // A host thread may be about to attach or signal: give it a short
            // grace before calling this a deadlock. Runs that do not deadlock
            // never get here, so ordering stays deterministic.
            if (!graceUsed) {
                graceUsed = true;
                k.hostCv.wait_for(lk, std::chrono::milliseconds(250));
                continue;
            }
            std::vector<std::pair<std::string, const void*>> waits = BlockedWaits(k);
            lk.unlock();
            // Named outside the dispatcher lock: what the I/O manager adds to
            // the description takes the object lock.
            std::string detail;
            for (const auto& [name, object] : waits) {
                std::string what = DescribeWaitObject(object);
                if (!what.empty()) detail += "; " + name + " waits for " + what;
            }
            VerifierStop("deadlock: no thread can run and no timer is due; blocked: %s%s", blocked.c_str(),
                         detail.c_str());
        }
    }
}

void DpcLoop(Kernel& k, ThreadRec* self) {
    // Every service loop first waits for its first grant, so nothing runs before CreateKernel has
    // given out the processor.
    Lock lk(DispatcherLock());
    self->cv.wait(lk, [&] { return self->hasCpu; });
    while (!self->exitRequested) {
        RunQueuedDpcs(k, lk, self);
        if (self->exitRequested) break;
        // The thread parks as serviceIdle. PickNext picks it again only when DPCs are queued, and
        // the idle thread runs DPCs itself whenever it sees this flag.
        self->serviceIdle = true;
        self->state = ThreadState::Blocked;
        SwitchAway(k, lk, self);
    }
    FinishThread(k, lk, self);
}

// A worker parks on its queue's idle list and waits for QueueWorkItem to wake it. It runs items
// one at a time, without the lock and at PASSIVE_LEVEL.
void WorkerLoop(Kernel& k, ThreadRec* self) {
    Lock lk(DispatcherLock());
    self->cv.wait(lk, [&] { return self->hasCpu; });
    // workQueue is set by CreateKernel after the spawn, but the worker reads it only after its
    // first grant, by which time the field is set.
    auto& queue = k.workQueue[self->workQueue];
    while (!self->exitRequested) {
        if (queue.empty()) {
            self->serviceIdle = true;
            k.idleWorkers[self->workQueue].push_back(self);
            self->state = ThreadState::Blocked;
            SwitchAway(k, lk, self);
            continue;
        }
        // The item's fields are copied, and queued is cleared, before the lock is released. The
        // routine may then requeue or free its own item.
        PIO_WORKITEM item = queue.front();
        queue.pop_front();
        item->queued = false;
        PDEVICE_OBJECT device = item->device;
        PIO_WORKITEM_ROUTINE routine = item->routine;
        PVOID ctx = item->context;
        lk.unlock();
        self->irql = PASSIVE_LEVEL;
        self->process = SystemProcess();
        {
            DriverScope running(device ? device->DriverObject : nullptr);
            routine(device, ctx);  // may free its own work item
        }
        CheckReturnIrql(self, PASSIVE_LEVEL, "work item routine");
        // The reference on the device is dropped only after the routine and its driver scope have
        // ended.
        ObfDereferenceObject(device);
        lk.lock();
    }
    FinishThread(k, lk, self);
}

void SystemThreadBody(Kernel& k, ThreadRec* self, std::function<void()> fn) {
    {
        Lock lk(DispatcherLock());
        self->cv.wait(lk, [&] { return self->hasCpu; });
    }
    t_self = self;
    fn();
    CheckReturnIrql(self, PASSIVE_LEVEL, "system thread routine");
    Lock lk(DispatcherLock());
    FinishThread(k, lk, self);
}

ThreadRec* SpawnThread(Kernel& k, Role role, const std::string& name, std::function<void()> body) {
    // The caller holds the dispatcher lock. The new host thread starts at once, but its body must
    // take that lock and wait for hasCpu before it can do anything in the machine.
    ThreadRec* t = NewThread(k, role, name);
    t->ownsHost = true;
    // This flag is set only in real-time mode, and only for the idle and DPC threads.
    t->object->dispatchLevel = k.options.realTime && (role == Role::Idle || role == Role::Dpc);
    t->host = std::thread([t, body = std::move(body)] {
        t_self = t;
        HostThreadStarted(t->object);
        body();
        HostThreadEnded(t->object);
    });
    return t;
}

// Every public entry point that needs a machine goes through here, so using the kernel before
// CreateKernel aborts the process instead of dereferencing null.
Kernel& K() {
    if (!g_kernel) {
        std::fprintf(stderr, "*** simulated kernel used before CreateKernel\n");
        std::abort();
    }
    return *g_kernel;
}

Ticks DeadlineFromTimeout(Kernel& k, LONGLONG timeout) {
    // A negative timeout is relative, in ticks. Example: now 1000 and timeout -500 give a deadline
    // of 1500. Zero or a positive value is taken as an absolute system time and converted through
    // the boot offsets.
    if (timeout < 0) return NowLocked(k) - timeout;
    // Absolute system time.
    return timeout - k.options.systemTimeAtBoot + k.options.bootTime;
}

// Blocks the calling machine thread on object (or only until the deadline).
NTSTATUS Block(Kernel& k, Lock& lk, ThreadRec* self, void* object, const Ticks* deadline) {
    // A null object makes this a pure delay, and a null deadline makes the wait unbounded. Either
    // way the thread gives up the processor until WakeWaiter readies it and it is granted the
    // processor again.
    self->waitObject = object;
    if (object) k.waiters[object].push_back(self);
    if (deadline) {
        self->hasDeadline = true;
        self->deadlineTime = *deadline;
        self->deadlineSeq = ++k.seq;
        k.deadlines.insert(Deadline{*deadline, self->deadlineSeq, nullptr, self});
    }
    self->state = ThreadState::Blocked;
    SwitchAway(k, lk, self);
    return self->waitStatus;
}

ThreadRec* RequireAttached(const char* what) {
    ThreadRec* self = t_self;
    // A kernel wait needs a machine thread to block. A host thread that is not attached has none.
    if (!self || !g_kernel) VerifierStop("%s called on a thread that is not attached to the machine", what);
    return self;
}

void CheckNotInDpc(const char* what) {
    // This uses CurrentIrql, so it also covers host threads that are not attached.
    if (CurrentIrql() >= DISPATCH_LEVEL)
        VerifierStop("%s called at IRQL %u: blocking waits need IRQL below DISPATCH_LEVEL", what,
                     unsigned(CurrentIrql()));
}

}  // namespace

void FreeThreadObject(_KTHREAD* object) {
    // Without a kernel nothing is freed.
    if (!g_kernel) return;
    Lock lk(DispatcherLock());
    // A thread that still runs holds its own reference: the reaper frees
    // its object once it has ended.
    if (object->rec) return;
    // Freeing happens only after Reap has cleared rec. Until then this call does nothing, and the
    // reaper's own release frees the object later.
    auto& objects = g_kernel->threadObjects;
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        if (it->get() != object) continue;
        objects.erase(it);
        return;
    }
}

std::mutex& DispatcherLock() {
    static std::mutex* m = new std::mutex;  // never destroyed: blocked threads may outlive the kernel
    return *m;
}

ThreadRec* Self() { return t_self; }

// Each machine thread has its own IRQL. Host threads that are not attached use their thread_local
// value.
KIRQL CurrentIrql() { return t_self ? t_self->irql : t_hostIrql; }

std::size_t HeldSpinLockCount() { return t_heldSpinLocks.size(); }

PKSPIN_LOCK LastHeldSpinLock() { return t_heldSpinLocks.empty() ? nullptr : t_heldSpinLocks.back(); }

void SetCurrentIrql(KIRQL irql) {
    if (t_self)
        t_self->irql = irql;
    else
        t_hostIrql = irql;
}

PEPROCESS CurrentProcess() {
    // A thread with no process reports the system process.
    if (t_self) return t_self->process ? t_self->process : SystemProcess();
    return t_hostProcess ? t_hostProcess : SystemProcess();
}

bool MachineRunning() { return g_kernel != nullptr; }

void SetProcessOfCurrentThread(PEPROCESS process) {
    if (t_self)
        t_self->process = process;
    else
        t_hostProcess = process;
}

void QueueWorkItem(PIO_WORKITEM item, WORK_QUEUE_TYPE type) {
    Kernel& k = K();
    Lock lk(DispatcherLock());
    // DelayedWorkQueue goes to queue 0 and every other type goes to queue 1.
    int q = type == DelayedWorkQueue ? 0 : 1;
    k.workQueue[q].push_back(item);
    // At most one parked worker is woken. If every worker is busy, the item waits until a worker
    // comes back to the queue check in its loop.
    if (!k.idleWorkers[q].empty()) {
        ThreadRec* w = k.idleWorkers[q].front();
        k.idleWorkers[q].pop_front();
        w->serviceIdle = false;
        MakeReady(k, w);
    }
}

void SignalDispatcherObject(DISPATCHER_HEADER* header) {
    Lock lk(DispatcherLock());
    // The signal state is set even when no machine exists. Waiters are woken only when one does.
    header->SignalState = 1;
    if (g_kernel) SignalWaiters(*g_kernel, header);
}

void SetThreadedIrpEvent(PKEVENT event, bool inFlight) {
    if (!g_kernel || !event) return;
    Lock lk(DispatcherLock());
    if (inFlight)
        g_kernel->threadedIrpEvents.insert(event);
    else
        g_kernel->threadedIrpEvents.erase(event);
}

void CheckFreedRange(const void* p, std::size_t size, const char* what) {
    if (!g_kernel || !p) return;
    Kernel& k = *g_kernel;
    auto lo = static_cast<const char*>(p);
    // A size of 0 is treated as one byte, so the check still covers the object at p.
    auto hi = lo + (size ? size : 1);
    std::string problem;
    {
        Lock lk(DispatcherLock());
        // lower_bound finds the lowest key at or above lo. If that key is below hi, it lies inside
        // the freed range. The waiters check below works the same way.
        auto t = k.timers.lower_bound(reinterpret_cast<PKTIMER>(const_cast<char*>(lo)));
        if (t != k.timers.end() && reinterpret_cast<const char*>(t->first) < hi)
            problem = "a timer that is still set";
        for (PKDPC d : k.dpcQueue)
            if (reinterpret_cast<const char*>(d) >= lo && reinterpret_cast<const char*>(d) < hi)
                problem = "a DPC that is still queued";
        for (PKDPC d : k.heldDpcs)
            if (reinterpret_cast<const char*>(d) >= lo && reinterpret_cast<const char*>(d) < hi)
                problem = "a DPC that is still queued";
        auto w = k.waiters.lower_bound(const_cast<char*>(lo));
        if (w != k.waiters.end() && static_cast<const char*>(w->first) < hi && !w->second.empty())
            problem = "an object that threads are waiting on";
        // Work queues are scanned item by item. If several things match, the message names the
        // last one found.
        for (PIO_WORKITEM item : k.workQueue[0])
            if (reinterpret_cast<const char*>(item) >= lo && reinterpret_cast<const char*>(item) < hi)
                problem = "a work item that is still queued";
        for (PIO_WORKITEM item : k.workQueue[1])
            if (reinterpret_cast<const char*>(item) >= lo && reinterpret_cast<const char*>(item) < hi)
                problem = "a work item that is still queued";
    }
    // The stop is raised after the dispatcher lock is released.
    if (!problem.empty()) VerifierStop("%s of %p frees %s", what, p, problem.c_str());
}

}  // namespace simk::detail

using namespace simk::detail;
using simk::Ticks;

namespace simk {

// The caller becomes the attached thread "main" and holds the processor from the start. The idle,
// DPC and worker threads start as Blocked and only get the processor later through PickNext.
void CreateKernel(const KernelOptions& options) {
    if (g_kernel) VerifierStop("CreateKernel: a kernel already exists in this process");
    // Fault, verifier, object and I/O state left over from an earlier kernel is cleared before the
    // new one exists.
    ResetFaults();
    ResetVerifierMessages();
    ResetObjects();
    ResetIo();
    auto* k = new Kernel;
    k->options = options;
    k->now = options.bootTime;
    k->hostStart = std::chrono::steady_clock::now();
    {
        Lock lk(DispatcherLock());
        g_kernel = k;
        k->reaper = std::thread([k] { ReaperLoop(*k); });
        ThreadRec* main = NewThread(*k, Role::Attached, "main");
        t_self = main;
        HostThreadStarted(main->object);
        Grant(*k, main);
        k->idleThread = SpawnThread(*k, Role::Idle, "idle", [k] { IdleLoop(*k, t_self); });
        k->idleThread->state = ThreadState::Blocked;
        k->dpcThread = SpawnThread(*k, Role::Dpc, "dpc", [k] { DpcLoop(*k, t_self); });
        k->dpcThread->state = ThreadState::Blocked;
        k->dpcThread->serviceIdle = true;
        for (int q = 0; q < 2; ++q) {
            int count = q == 0 ? options.delayedWorkerThreads : options.criticalWorkerThreads;
            // Each work queue always gets at least one worker, even if the option asks for 0.
            if (count < 1) count = 1;
            for (int i = 0; i < count; ++i) {
                std::string name = (q == 0 ? "delayed-worker-" : "critical-worker-") + std::to_string(i);
                ThreadRec* w = SpawnThread(*k, Role::Worker, name, [k] { WorkerLoop(*k, t_self); });
                w->workQueue = q;
                w->state = ThreadState::Blocked;
                w->serviceIdle = true;
                k->workers.push_back(w);
                k->idleWorkers[q].push_back(w);
            }
        }
    }
}

// Shutdown runs in this order: mark shuttingDown, drain pending work, tear down I/O, stop the
// parked service threads, stop the idle thread, stop and join the reaper, join or detach host
// threads, report leaked pool, then free.
void DestroyKernel() {
    if (!g_kernel) return;
    Kernel& k = *g_kernel;
    ThreadRec* self = t_self;
    {
        Lock lk(DispatcherLock());
        k.shuttingDown = true;
    }
    // Let pending work finish first.
    if (self) RunUntilIdle();
    DestroyIo();
    {
        Lock lk(DispatcherLock());
        std::vector<ThreadRec*> all = k.workers, service;
        all.push_back(k.dpcThread);
        // Only idle service threads can be stopped; one still blocked inside a
        // driver's work item never runs again.
        for (ThreadRec* t : all) {
            t->exitRequested = true;
            // Each parked thread is taken off its idle list and made ready. When it runs, it sees
            // exitRequested and finishes.
            if (t->serviceIdle) {
                service.push_back(t);
                t->serviceIdle = false;
                for (auto& q : k.idleWorkers) {
                    for (auto it = q.begin(); it != q.end(); ++it)
                        if (*it == t) {
                            q.erase(it);
                            break;
                        }
                }
                MakeReady(k, t);
            }
        }
        if (self) {
            for (;;) {
                bool done = true;
                for (ThreadRec* t : service) done = done && t->state == ThreadState::Finished;
                if (done) break;
                // The caller queues itself behind the service threads it just readied. Each of
                // them gets to run and finish before the caller runs again.
                MakeReady(k, self);
                SwitchAway(k, lk, self);
            }
        }
        k.idleThread->exitRequested = true;
        k.idleThread->cv.notify_all();
        k.hostCv.notify_all();
    }
    {
        std::lock_guard<std::mutex> rl(k.reapLock);
        k.reaperStop = true;
        k.reapCv.notify_all();
    }
    k.reaper.join();  // after it has reaped every thread that ended
    for (auto& t : k.threads) {
        if (!t->ownsHost || !t->host.joinable()) continue;
        // The idle thread returns from IdleLoop once exitRequested is set, so it can be joined. A
        // thread stuck in a wait cannot be, so it is detached.
        if (t->state == ThreadState::Finished || t->role == Role::Idle)
            t->host.join();
        else
            t->host.detach();  // a thread still blocked in a wait: it never runs again
    }
    std::string leaks;
    {
        std::map<std::string, std::map<std::string, std::size_t>> byModule;
        // Allocations left by modules other than ntoskrnl are counted by module and tag. Example:
        // two allocations with tag T from module m produce "m: T x2; ".
        for (const auto& a : OutstandingPool())
            if (a.module != "ntoskrnl") byModule[a.module][TagText(a.tag)]++;
        for (const auto& [module, tags] : byModule) {
            leaks += module + ":";
            for (const auto& [tag, count] : tags) leaks += " " + tag + " x" + std::to_string(count);
            leaks += "; ";
        }
    }
    {
        Lock lk(DispatcherLock());
        // Threads still blocked keep their records (they are never resumed).
        auto parked = [&](ThreadRec* t) {
            return t != self && t->state != ThreadState::Finished && t->role != Role::Idle;
        };
        // release() gives up ownership without freeing. A detached host thread still blocked on a
        // record's condition variable therefore never touches freed memory.
        for (auto& o : k.threadObjects)
            if (o->rec && parked(o->rec)) (void)o.release();
        for (auto& t : k.threads)
            if (parked(t.get())) (void)t.release();
        if (self) HostThreadEnded(self->object);
        g_kernel = nullptr;
        t_self = nullptr;
    }
    DestroyObjects();
    ResetPool();
    delete &k;
    // The leak report comes after the machine is gone, so the stop does not interrupt teardown.
    if (!leaks.empty()) VerifierStop("kernel destroyed with pool still allocated by drivers: %s", leaks.c_str());
}

bool KernelExists() { return g_kernel != nullptr; }

Ticks Now() {
    Kernel& k = K();
    Lock lk(DispatcherLock());
    return NowLocked(k);
}

void Advance(Ticks d) {
    Kernel& k = K();
    ThreadRec* self = RequireAttached("Advance");
    CheckNotInDpc("Advance");
    Lock lk(DispatcherLock());
    // A negative d counts as zero. Advance(0) still yields: every ready thread and queued DPC runs
    // before the idle thread expires this deadline.
    Ticks deadline = NowLocked(k) + (d > 0 ? d : 0);
    Block(k, lk, self, nullptr, &deadline);
}

// Moves a paused clock forward without switching threads. Deadlines that are passed are expired
// the next time the idle thread runs. A d of zero or less does nothing.
void SpendTime(Ticks d) {
    Kernel& k = K();
    if (d <= 0) return;
    Lock lk(DispatcherLock());
    if (k.options.realTime) return;  // wall time moves by itself
    SetNowLocked(k, NowLocked(k) + d);
}

ClockBase QueryClockBase() {
    Kernel& k = K();
    ClockBase base;
    base.realTime = k.options.realTime;
    base.bootTime = k.options.bootTime;
    base.hostStartNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(k.hostStart.time_since_epoch()).count();
    base.performanceFrequency = k.options.performanceFrequency;
    return base;
}

void WatchClock(ClockWatch watch, void* context) {
    Kernel& k = K();
    Lock lk(DispatcherLock());
    k.clockWatch = watch;
    k.clockWatchContext = context;
    // The new watch is told the current time at once, while the dispatcher lock is held.
    if (watch) watch(context, NowLocked(k));
}

void HoldDpc(PKDPC dpc, bool hold) {
    Kernel& k = K();
    Lock lk(DispatcherLock());
    // Holding affects only insertions made later. An instance already in dpcQueue stays there.
    if (hold) {
        k.holdDpcs.insert(dpc);
        return;
    }
    k.holdDpcs.erase(dpc);
    // Releasing moves only this DPC's held instance onto the run queue.
    ReleaseHeldDpcsLocked(k, dpc);
}

bool DpcHeld(PKDPC dpc) {
    Kernel& k = K();
    Lock lk(DispatcherLock());
    return std::find(k.heldDpcs.begin(), k.heldDpcs.end(), dpc) != k.heldDpcs.end();
}

void RunUntilIdle() {
    Kernel& k = K();
    ThreadRec* self = RequireAttached("RunUntilIdle");
    CheckNotInDpc("RunUntilIdle");
    // RunUntilIdle callers come after DPCs and ready threads in PickNext, so this returns once
    // nothing else can run, without moving the clock. A timer that is not yet due has not fired
    // when it returns.
    Lock lk(DispatcherLock());
    self->state = ThreadState::Blocked;
    k.idleWaiters.push_back(self);
    SwitchAway(k, lk, self);
}

void AttachThread() {
    Kernel& k = K();
    // Calling this on an attached thread does nothing. Otherwise the caller joins the back of the
    // ready queue and waits its turn, keeping the IRQL and process it had while unattached.
    if (t_self) return;
    Lock lk(DispatcherLock());
    ThreadRec* t = NewThread(k, Role::Attached, "attached-" + std::to_string(k.nextThreadId));
    t->process = t_hostProcess ? t_hostProcess : SystemProcess();
    t->irql = t_hostIrql;
    t_self = t;
    HostThreadStarted(t->object);
    MakeReady(k, t);
    t->cv.wait(lk, [&] { return t->hasCpu; });
}

void DetachThread() {
    Kernel& k = K();
    ThreadRec* self = t_self;
    // The host thread carries on outside the machine. Its record goes to the reaper, which has no
    // host thread to join here.
    if (!self) return;
    Lock lk(DispatcherLock());
    FinishThread(k, lk, self);
}

void StartSystemThread(std::function<void()> fn, const char* name) {
    Kernel& k = K();
    {
        // The thread is made ready in the same locked section in which its host thread is created.
        // The new thread blocks on the lock, then on hasCpu, until its turn comes.
        Lock lk(DispatcherLock());
        Kernel* kp = &k;
        ThreadRec* t = NewThread(k, Role::System, name ? name : "system");
        t->ownsHost = true;
        t->host = std::thread([kp, t, fn = std::move(fn)]() mutable {
            t_self = t;
            HostThreadStarted(t->object);
            SystemThreadBody(*kp, t, std::move(fn));
        });
        MakeReady(k, t);
    }
    NoteHostThreads();
}

void FlushEndedThreads() {
    Kernel& k = K();
    std::unique_lock<std::mutex> rl(k.reapLock);
    // Waits only for threads that have already ended. A thread that is still running is not waited
    // for.
    k.reapCv.wait(rl, [&] { return k.toReap.empty() && k.reaping == 0; });
}

int HostThreadPeak() {
    NoteHostThreads();
    return g_hostThreadPeak.load();
}

KernelRecords CountKernelRecords() {
    KernelRecords n;
    n.processObjects = ProcessObjectCount();
    n.objectTableEntries = ObjectTableCount();
    if (!g_kernel) return n;
    Lock lk(DispatcherLock());
    n.threadRecords = g_kernel->threads.size();
    n.threadObjects = g_kernel->threadObjects.size();
    return n;
}

int LiveThreadCount() {
    if (!g_kernel) return 0;
    Lock lk(DispatcherLock());
    int n = 0;
    // Only attached and system threads are counted. Service and idle threads never are.
    for (auto& t : g_kernel->threads)
        if ((t->role == Role::Attached || t->role == Role::System) && t->state != ThreadState::Finished) ++n;
    return n;
}

}  // namespace simk

// ---------------------------------------------------------------------------
// IRQL

KIRQL KeGetCurrentIrql(void) { return CurrentIrql(); }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    // Raising to the current level is allowed. Only a lower target is a stop.
    KIRQL cur = CurrentIrql();
    if (NewIrql < cur) simk::VerifierStop("KeRaiseIrql to %u below the current IRQL %u", unsigned(NewIrql), unsigned(cur));
    *OldIrql = cur;
    SetCurrentIrql(NewIrql);
}

namespace {
// A thread holding a spin lock runs at DISPATCH_LEVEL until it releases the
// last one; dropping below would let it be switched away with the lock held.
void CheckIrqlDropWithSpinLocks(KIRQL newIrql, const char* what) {
    // DISPATCH_LEVEL or above is fine while a spin lock is held.
    if (newIrql < DISPATCH_LEVEL && !t_heldSpinLocks.empty())
        simk::VerifierStop("%s lowers IRQL to %u while spin lock %p is held", what, unsigned(newIrql),
                           (void*)t_heldSpinLocks.back());
}
}  // namespace

void KeLowerIrql(KIRQL NewIrql) {
    KIRQL cur = CurrentIrql();
    // Lowering to the current level is allowed. Only a higher target is a stop.
    if (NewIrql > cur) simk::VerifierStop("KeLowerIrql to %u above the current IRQL %u", unsigned(NewIrql), unsigned(cur));
    CheckIrqlDropWithSpinLocks(NewIrql, "KeLowerIrql");
    SetCurrentIrql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---------------------------------------------------------------------------
// Spin locks: the lock word holds its owner.

namespace {
ULONG_PTR OwnerToken() {
    // A machine thread's token is the address of its record, which AcquireSpin compares against
    // the record list. Any other host thread uses the address of its own thread_local token, which
    // is unique per host thread.
    if (t_self) return reinterpret_cast<ULONG_PTR>(t_self);
    return reinterpret_cast<ULONG_PTR>(&t_hostToken);
}

void NoteAcquired(PKSPIN_LOCK lock) { t_heldSpinLocks.push_back(lock); }

void NoteReleased(PKSPIN_LOCK lock) {
    // Searches from the newest entry and removes that one occurrence, so locks may be released in
    // any order.
    for (auto it = t_heldSpinLocks.end(); it != t_heldSpinLocks.begin();) {
        if (*--it == lock) {
            t_heldSpinLocks.erase(it);
            return;
        }
    }
}

// The watched spin lock of WatchSpinLock.
std::atomic<PKSPIN_LOCK> g_watchedSpinLock{nullptr};
std::atomic<simk::SpinLockObserver> g_spinLockObserver{nullptr};
std::atomic<void*> g_spinLockContext{nullptr};

void NotifySpinLockWatch(PKSPIN_LOCK lock, bool acquired) {
    // A relaxed check keeps the common path, where no lock is watched, down to one load.
    if (g_watchedSpinLock.load(std::memory_order_relaxed) != lock) return;
    if (simk::SpinLockObserver observer = g_spinLockObserver.load()) observer(g_spinLockContext.load(), acquired);
}

void AcquireSpin(PKSPIN_LOCK lock) {
    ULONG_PTR me = OwnerToken();
    for (;;) {
        ULONG_PTR expected = 0;
        // On failure, the compare-exchange writes the current owner into expected, and the checks
        // below use it.
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            NoteAcquired(lock);
            NotifySpinLockWatch(lock, true);
            return;
        }
        if (expected == me) simk::VerifierStop("spin lock %p acquired again by the thread that holds it", (void*)lock);
        // If another machine thread holds the lock, it cannot run while this thread spins, so
        // waiting would never end. The record list is searched under the dispatcher lock. An owner
        // that is an unattached host thread runs freely, so the loop just yields and tries again.
        if (t_self && g_kernel && expected != 0) {
            // Only one machine thread runs and no thread blocks at DISPATCH_LEVEL,
            // so a spin lock held by another machine thread is never released.
            bool machineOwner = false;
            {
                Lock lk(DispatcherLock());
                for (auto& t : g_kernel->threads)
                    if (reinterpret_cast<ULONG_PTR>(t.get()) == expected) machineOwner = true;
            }
            if (machineOwner) simk::VerifierStop("spin lock %p is held by a thread that is not running", (void*)lock);
        }
        std::this_thread::yield();
    }
}

void ReleaseSpin(PKSPIN_LOCK lock) {
    ULONG_PTR me = OwnerToken();
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
    // A lock word of 0 means the lock was not held. Any other value that is not ours belongs to
    // another thread.
    if (owner != me) {
        if (owner == 0) simk::VerifierStop("spin lock %p released but not held", (void*)lock);
        simk::VerifierStop("spin lock %p released by a thread that does not own it", (void*)lock);
    }
    // The observer is told before the word is cleared, so it still sees the lock held.
    NotifySpinLockWatch(lock, false);
    NoteReleased(lock);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}
}  // namespace

void simk::WatchSpinLock(PKSPIN_LOCK lock, SpinLockObserver observer, void* context) {
    // The lock is cleared first and stored last. During the update, a concurrent acquire cannot
    // pair the old lock with the new observer and context. A null observer leaves the watch off.
    g_watchedSpinLock.store(nullptr);
    g_spinLockObserver.store(observer);
    g_spinLockContext.store(context);
    if (observer != nullptr) g_watchedSpinLock.store(lock);
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    // Anything at or below DISPATCH_LEVEL may acquire. OldIrql gets the level held before, which
    // KeReleaseSpinLock later restores.
    KIRQL cur = CurrentIrql();
    if (cur > DISPATCH_LEVEL) simk::VerifierStop("KeAcquireSpinLock at IRQL %u", unsigned(cur));
    AcquireSpin(SpinLock);
    *OldIrql = cur;
    SetCurrentIrql(DISPATCH_LEVEL);
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (CurrentIrql() != DISPATCH_LEVEL)
        simk::VerifierStop("KeReleaseSpinLock at IRQL %u instead of DISPATCH_LEVEL", unsigned(CurrentIrql()));
    ReleaseSpin(SpinLock);
    // The check runs after this lock is removed from the list. Releasing one of two held locks
    // with a NewIrql below DISPATCH_LEVEL is a stop.
    CheckIrqlDropWithSpinLocks(NewIrql, "KeReleaseSpinLock");
    SetCurrentIrql(NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    // Neither the acquire nor the release changes the IRQL. The caller is already at
    // DISPATCH_LEVEL or above.
    if (CurrentIrql() < DISPATCH_LEVEL)
        simk::VerifierStop("KeAcquireSpinLockAtDpcLevel at IRQL %u, below DISPATCH_LEVEL", unsigned(CurrentIrql()));
    AcquireSpin(SpinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (CurrentIrql() < DISPATCH_LEVEL)
        simk::VerifierStop("KeReleaseSpinLockFromDpcLevel at IRQL %u, below DISPATCH_LEVEL", unsigned(CurrentIrql()));
    ReleaseSpin(SpinLock);
}

// ---------------------------------------------------------------------------
// Dispatcher objects

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    std::memset(Event, 0, sizeof *Event);
    // Any type other than NotificationEvent gives a synchronization event. Only a synchronization
    // event has its signal consumed by a wait (TrySatisfy).
    Event->Header.Type = Type == NotificationEvent ? kObjNotificationEvent : kObjSynchronizationEvent;
    Event->Header.SignalState = State ? 1 : 0;
}

namespace {

// The watched event of WatchEventSets. A setter counts itself in `calls`
// before it looks again at `event`, and the watch is changed only with no
// call counted after `event` was cleared, so an observer never runs after
// its watch ended.
struct EventWatch {
    std::atomic<PRKEVENT> event{nullptr};
    std::atomic<simk::EventSetObserver> observer{nullptr};
    std::atomic<void*> context{nullptr};
    // The number of setters that are between counting themselves and finishing the observer call.
    std::atomic<int> calls{0};
};
EventWatch g_eventWatch;

void NotifyEventWatch(PRKEVENT event) {
    // The setter counts itself before it looks at event again. Once WatchEventSets has cleared
    // event and seen calls reach 0, no setter can still be on its way into the old observer.
    g_eventWatch.calls.fetch_add(1);
    if (g_eventWatch.event.load() == event) g_eventWatch.observer.load()(g_eventWatch.context.load());
    g_eventWatch.calls.fetch_sub(1);
}

}  // namespace

void simk::WatchEventSets(PRKEVENT event, EventSetObserver observer, void* context) {
    g_eventWatch.event.store(nullptr);
    while (g_eventWatch.calls.load() != 0) std::this_thread::yield();
    // Passing a null event or observer just ends the watch.
    if (event == nullptr || observer == nullptr) return;
    g_eventWatch.observer.store(observer);
    g_eventWatch.context.store(context);
    g_eventWatch.event.store(event);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    // The observer runs before the state changes and without the dispatcher lock, so it sees the
    // event as it was before this set.
    if (g_eventWatch.event.load(std::memory_order_relaxed) == Event) NotifyEventWatch(Event);
    // With no machine, only the state is set, because there is nobody to wake. The return value is
    // the previous state in both cases.
    if (!g_kernel) {
        LONG old = Event->Header.SignalState;
        Event->Header.SignalState = 1;
        return old;
    }
    Lock lk(DispatcherLock());
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    SignalWaiters(*g_kernel, Event);
    return old;
}

// Clearing and resetting use atomics and skip the dispatcher lock, because neither can wake a
// waiter.
void KeClearEvent(PRKEVENT Event) { __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST); }

LONG KeResetEvent(PRKEVENT Event) { return __atomic_exchange_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST); }

LONG KeReadStateEvent(PRKEVENT Event) { return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_SEQ_CST); }

void KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
    std::memset(Mutex, 0, sizeof *Mutex);
    Mutex->Header.Type = kObjMutant;
    // Starts free, at 1, with no owner.
    Mutex->Header.SignalState = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
    _KTHREAD* me = ThreadObjectOf(t_self);
    Lock lk(DispatcherLock());
    // A free mutex (above 0), or one owned by another thread, is a stop. The lock is released
    // before the stop.
    if (Mutex->Header.SignalState > 0 || Mutex->OwnerThread != me) {
        lk.unlock();
        simk::VerifierStop("mutex %p released by a thread that does not own it", (void*)Mutex);
    }
    LONG old = Mutex->Header.SignalState;
    Mutex->Header.SignalState++;
    // Only the release that brings the count back to 1 frees the mutex. That release clears the
    // owner and hands the mutex to the first waiter.
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        if (g_kernel) SignalWaiters(*g_kernel, Mutex);
    }
    return old;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) { return Mutex->Header.SignalState; }

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    std::memset(Semaphore, 0, sizeof *Semaphore);
    Semaphore->Header.Type = kObjSemaphore;
    Semaphore->Header.SignalState = Count;
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
    Lock lk(DispatcherLock());
    LONG old = Semaphore->Header.SignalState;
    // Example: count 2 and limit 3 with an adjustment of 2 would give 4, which is over the limit,
    // so it is a stop. A negative adjustment is a stop too.
    if (Adjustment < 0 || old + Adjustment > Semaphore->Limit || old + Adjustment < old) {
        lk.unlock();
        simk::VerifierStop("semaphore %p released beyond its limit %d", (void*)Semaphore, Semaphore->Limit);
    }
    Semaphore->Header.SignalState = old + Adjustment;
    // SignalWaiters wakes waiters until the new count runs out.
    if (g_kernel) SignalWaiters(*g_kernel, Semaphore);
    return old;
}

// A wait at APC_LEVEL on the completion event of a threaded IRP (one built by
// IoBuildSynchronousFsdRequest or IoBuildDeviceIoControlRequest) cannot end
// on Windows: the I/O manager finishes such an IRP with a kernel APC to the
// waiting thread, and APC_LEVEL holds that APC off. A timed wait of that kind
// would always run into its timeout there, so it is a verifier stop here even
// though the simulated completion would set the event.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
    Kernel& k = K();
    KIRQL irql = CurrentIrql();
    bool zeroTimeout = Timeout && Timeout->QuadPart == 0;
    // A zero timeout is a poll, so it is allowed at DISPATCH_LEVEL. Any wait that may block is
    // not.
    if (irql >= DISPATCH_LEVEL && !zeroTimeout)
        simk::VerifierStop("KeWaitForSingleObject at IRQL %u with a non-zero timeout", unsigned(irql));
    Lock lk(DispatcherLock());
    if (irql == APC_LEVEL && Timeout && !zeroTimeout && k.threadedIrpEvents.count(Object)) {
        lk.unlock();
        simk::VerifierStop("timed wait at APC_LEVEL on the completion event %p of a threaded IRP", Object);
    }
    ThreadRec* self = t_self;
    // An object that is already signalled is consumed and the call returns at once, without giving
    // up the processor. This works for host threads that are not attached as well.
    if (TrySatisfy(Object, self)) return STATUS_SUCCESS;
    // A zero-timeout poll of an object that is not signalled returns without blocking.
    if (zeroTimeout) return STATUS_TIMEOUT;
    if (!self) {
        lk.unlock();
        RequireAttached("KeWaitForSingleObject");
    }
    auto* h = static_cast<DISPATCHER_HEADER*>(Object);
    // A mutex at or below 0 has to have an owner. If it has none, the thread would wait forever,
    // so this is a stop instead.
    if (h->Type == kObjMutant && static_cast<PKMUTEX>(Object)->Header.SignalState <= 0 &&
        static_cast<PKMUTEX>(Object)->OwnerThread == nullptr) {
        lk.unlock();
        simk::VerifierStop("wait on mutex %p that is owned by no thread (not initialised?)", Object);
    }
    if (Timeout) {
        Ticks deadline = DeadlineFromTimeout(k, Timeout->QuadPart);
        return Block(k, lk, self, Object, &deadline);
    }
    return Block(k, lk, self, Object, nullptr);
}

namespace simk {

NTSTATUS WaitAny(std::size_t count, void* const* objects, const LARGE_INTEGER* timeout) {
    Kernel& k = K();
    if (count == 0 || objects == nullptr) VerifierStop("WaitAny without objects");
    bool zeroTimeout = timeout && timeout->QuadPart == 0;
    if (CurrentIrql() >= DISPATCH_LEVEL && !zeroTimeout)
        VerifierStop("WaitAny at IRQL %u with a non-zero timeout", unsigned(CurrentIrql()));
    Lock lk(DispatcherLock());
    ThreadRec* self = t_self;
    // The lowest index that is signalled, consuming only that one.
    for (std::size_t i = 0; i < count; ++i)
        if (TrySatisfy(objects[i], self)) return static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
    if (zeroTimeout) return STATUS_TIMEOUT;
    if (!self) {
        lk.unlock();
        RequireAttached("WaitAny");
    }
    self->waitAny.assign(objects, objects + count);
    // objects[0] stands for the whole wait: a timeout reports STATUS_TIMEOUT, and deadlock reports
    // show that object.
    self->waitObject = objects[0];
    // The thread joins the queue of every object. WakeWaiter removes it from all of them,
    // whichever object ends the wait.
    for (std::size_t i = 0; i < count; ++i) k.waiters[objects[i]].push_back(self);
    if (timeout) {
        self->hasDeadline = true;
        self->deadlineTime = DeadlineFromTimeout(k, timeout->QuadPart);
        self->deadlineSeq = ++k.seq;
        k.deadlines.insert(Deadline{self->deadlineTime, self->deadlineSeq, nullptr, self});
    }
    self->state = ThreadState::Blocked;
    SwitchAway(k, lk, self);
    return self->waitStatus;
}

}  // namespace simk

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    Kernel& k = K();
    // The IRQL is checked before attachment, so a DPC-level caller gets the IRQL stop first.
    CheckNotInDpc("KeDelayExecutionThread");
    ThreadRec* self = RequireAttached("KeDelayExecutionThread");
    Lock lk(DispatcherLock());
    // The interval follows the rule in DeadlineFromTimeout: negative values are relative ticks. A
    // null interval is treated as 0.
    Ticks deadline = DeadlineFromTimeout(k, Interval ? Interval->QuadPart : 0);
    return Block(k, lk, self, nullptr, &deadline);
}

// ---------------------------------------------------------------------------
// Fast mutexes: not recursive, raise to APC_LEVEL.

void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    std::memset(FastMutex, 0, sizeof *FastMutex);
    // Count is 1 while free and 0 while owned. Contended acquirers block on the FastMutex address
    // itself, through waiters, and not on its event.
    FastMutex->Count = 1;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    KIRQL irql = CurrentIrql();
    if (irql > APC_LEVEL) simk::VerifierStop("ExAcquireFastMutex at IRQL %u", unsigned(irql));
    // The owner token follows the same scheme as OwnerToken for spin locks, so recursion is
    // spotted for threads that are not attached too.
    void* me = t_self ? static_cast<void*>(t_self) : static_cast<void*>(&t_hostToken);
    Lock lk(DispatcherLock());
    if (FastMutex->Owner == me) {
        lk.unlock();
        simk::VerifierStop("fast mutex %p acquired recursively", (void*)FastMutex);
    }
    // A woken waiter checks again, because a thread that ran first may have taken the mutex after
    // the release. Each block adds one to Contention. Only a contended acquire needs an attached
    // thread.
    while (FastMutex->Owner != nullptr) {
        FastMutex->Contention++;
        if (!t_self) {
            lk.unlock();
            RequireAttached("ExAcquireFastMutex (contended)");
        }
        Block(K(), lk, t_self, FastMutex, nullptr);
    }
    FastMutex->Owner = me;
    FastMutex->Count = 0;
    // The caller's IRQL is saved in the mutex, and ExReleaseFastMutex restores it after raising to
    // APC_LEVEL.
    FastMutex->OldIrql = irql;
    SetCurrentIrql(APC_LEVEL);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    KIRQL irql = CurrentIrql();
    if (irql > APC_LEVEL) simk::VerifierStop("ExTryToAcquireFastMutex at IRQL %u", unsigned(irql));
    void* me = t_self ? static_cast<void*>(t_self) : static_cast<void*>(&t_hostToken);
    Lock lk(DispatcherLock());
    if (FastMutex->Owner == me) {
        lk.unlock();
        simk::VerifierStop("fast mutex %p acquired recursively", (void*)FastMutex);
    }
    // An owned mutex returns FALSE at once, without blocking or counting contention.
    if (FastMutex->Owner) return FALSE;
    FastMutex->Owner = me;
    FastMutex->Count = 0;
    FastMutex->OldIrql = irql;
    SetCurrentIrql(APC_LEVEL);
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    void* me = t_self ? static_cast<void*>(t_self) : static_cast<void*>(&t_hostToken);
    Lock lk(DispatcherLock());
    if (FastMutex->Owner != me) {
        lk.unlock();
        simk::VerifierStop("fast mutex %p released by a thread that does not own it", (void*)FastMutex);
    }
    if (CurrentIrql() != APC_LEVEL) {
        lk.unlock();
        simk::VerifierStop("ExReleaseFastMutex at IRQL %u instead of APC_LEVEL", unsigned(CurrentIrql()));
    }
    FastMutex->Owner = nullptr;
    FastMutex->Count = 1;
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    if (g_kernel) {
        auto it = g_kernel->waiters.find(FastMutex);
        // Only the front waiter is woken, and it still has to win the recheck in
        // ExAcquireFastMutex.
        if (it != g_kernel->waiters.end() && !it->second.empty()) WakeWaiter(*g_kernel, it->second.front(), STATUS_SUCCESS);
    }
    lk.unlock();
    // The saved IRQL is restored after the dispatcher lock is released.
    SetCurrentIrql(old);
}

// A host thread that is not attached gets its own thread_local object.
PKTHREAD KeGetCurrentThread(void) { return ThreadObjectOf(t_self); }

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return Thread->priority; }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    // Only priorities from 0 to 31 are accepted.
    if (Priority < 0 || Priority > 31) {
        simk::VerifierStop("KeSetPriorityThread: priority %ld out of range", static_cast<long>(Priority));
    }
    const KPRIORITY old = Thread->priority;
    Thread->priority = Priority;
    ApplyHostPriority(Thread);
    return old;
}

LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment) {
    // Only the increment is recorded and returned. Nothing else reads it here.
    const LONG old = Thread->basePriorityIncrement;
    Thread->basePriorityIncrement = Increment;
    return old;
}

HANDLE PsGetCurrentThreadId(void) {
    // Machine thread ids are multiples of 4 (NewThread). Every host thread that is not attached
    // reports the same fixed value.
    if (t_self) return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(t_self->id));
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x100000));
}

// ---------------------------------------------------------------------------
// Time

static LONGLONG MulDiv64(LONGLONG a, LONGLONG b, LONGLONG c) {
    // The product is computed in 128 bits, so ticks times frequency cannot overflow 64 bits. The
    // division truncates toward zero.
    return static_cast<LONGLONG>(static_cast<__int128>(a) * b / c);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    Kernel& k = K();
    Ticks now = simk::Now();
    LARGE_INTEGER r;
    // The counter is the tick count scaled by performanceFrequency over kTicksPerSecond, so one
    // second of ticks adds exactly performanceFrequency counts.
    r.QuadPart = MulDiv64(now, k.options.performanceFrequency, simk::kTicksPerSecond);
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = k.options.performanceFrequency;
    return r;
}

ULONG KeQueryTimeIncrement(void) { return 156250; }

// The tick count is interrupt time divided by the time increment above, truncated.
void KeQueryTickCount(PLARGE_INTEGER CurrentCount) { CurrentCount->QuadPart = simk::Now() / KeQueryTimeIncrement(); }

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    Kernel& k = K();
    Ticks now = simk::Now();
    // System time is the boot system time plus the ticks elapsed since boot.
    CurrentTime->QuadPart = k.options.systemTimeAtBoot + (now - k.options.bootTime);
}

ULONGLONG KeQueryInterruptTime(void) { return static_cast<ULONGLONG>(simk::Now()); }

// ---------------------------------------------------------------------------
// DPCs and timers

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    // Zeroing leaves DpcData null, which marks the DPC as not queued.
    std::memset(Dpc, 0, sizeof *Dpc);
    Dpc->Type = 0x13;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Kernel& k = K();
    Lock lk(DispatcherLock());
    bool inserted;
    // Returns FALSE when the DPC is already queued, held instances included.
    InsertDpcLocked(k, Dpc, SystemArgument1, SystemArgument2, &inserted);
    return inserted ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Kernel& k = K();
    Lock lk(DispatcherLock());
    // Returns FALSE when the DPC is not queued. A DPC whose routine has started has DpcData
    // cleared, so it also returns FALSE.
    if (!Dpc->DpcData) return FALSE;
    for (auto it = k.dpcQueue.begin(); it != k.dpcQueue.end(); ++it) {
        if (*it == Dpc) {
            k.dpcQueue.erase(it);
            break;
        }
    }
    for (auto it = k.heldDpcs.begin(); it != k.heldDpcs.end(); ++it) {
        if (*it == Dpc) {
            k.heldDpcs.erase(it);
            break;
        }
    }
    Dpc->DpcData = nullptr;
    return TRUE;
}

void KeFlushQueuedDpcs(void) {
    Kernel& k = K();
    if (CurrentIrql() != PASSIVE_LEVEL)
        simk::VerifierStop("KeFlushQueuedDpcs at IRQL %u instead of PASSIVE_LEVEL", unsigned(CurrentIrql()));
    ThreadRec* self = RequireAttached("KeFlushQueuedDpcs");
    Lock lk(DispatcherLock());
    // A held DPC is queued all the same: the flush waits for it, so it runs now.
    ReleaseHeldDpcsLocked(k, nullptr);
    // With nothing queued, the caller keeps the processor.
    if (k.dpcQueue.empty()) return;
    // DPCs run before any ready thread, so by the time this thread runs again
    // every DPC queued before the call has run.
    MakeReady(k, self);
    SwitchAway(k, lk, self);
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    std::memset(Timer, 0, sizeof *Timer);
    // Any type other than NotificationTimer gives a synchronization timer, whose signal a single
    // wait consumes.
    Timer->Header.Type = Type == NotificationTimer ? kObjNotificationTimer : kObjSynchronizationTimer;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    Kernel& k = K();
    if (Period < 0) simk::VerifierStop("KeSetTimerEx with a negative period %d", Period);
    Lock lk(DispatcherLock());
    // A pending insertion is replaced. The return value tells the caller whether there was one.
    bool wasInserted = RemoveTimerLocked(k, Timer);
    // The signal is cleared, so the timer reads as not signalled until its new due time. The
    // period is in milliseconds (ExpireTimer), and 0 means it fires once.
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    Ticks due = DeadlineFromTimeout(k, DueTime.QuadPart);
    InsertTimerLocked(k, Timer, due);
    return wasInserted ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    Kernel& k = K();
    Lock lk(DispatcherLock());
    // Cancelling leaves alone any DPC an earlier expiry already queued, and leaves the signal
    // state as it is.
    return RemoveTimerLocked(k, Timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState > 0 ? TRUE : FALSE; }

// ---------------------------------------------------------------------------
// System threads

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, PVOID, HANDLE, PVOID, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    Kernel& k = K();
    if (CurrentIrql() != PASSIVE_LEVEL)
        simk::VerifierStop("PsCreateSystemThread at IRQL %u", unsigned(CurrentIrql()));
    _KTHREAD* object;
    ThreadRec* t;
    {
        // The host thread starts here but is not made ready yet. It waits on hasCpu, so it cannot
        // run, or end, before the handle exists.
        Lock lk(DispatcherLock());
        Kernel* kp = &k;
        t = NewThread(k, Role::System, "driver-thread");
        t->ownsHost = true;
        object = t->object;
        t->host = std::thread([kp, t, StartRoutine, StartContext] {
            t_self = t;
            HostThreadStarted(t->object);
            SystemThreadBody(*kp, t, [StartRoutine, StartContext] { StartRoutine(StartContext); });
        });
    }
    // The handle is made before the thread may run (and end): the thread
    // object outlives the thread while the handle names it.
    if (ThreadHandle) {
        RegisterThreadObject(object);
        // The handle holds a reference of its own, so the object outlives the thread's own
        // reference, which Reap drops.
        ObfReferenceObject(object);  // the handle's reference
        *ThreadHandle = simk::CreateHandle(true, simk::ObjectKind::Thread, object, 0x1FFFFF);
    }
    {
        Lock lk(DispatcherLock());
        MakeReady(k, t);
    }
    NoteHostThreads();
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
    Kernel& k = K();
    ThreadRec* self = t_self;
    // Only a thread with the System role can terminate itself. That covers driver threads and
    // StartSystemThread threads, not attached ones.
    if (!self || self->role != Role::System) simk::VerifierStop("PsTerminateSystemThread outside a system thread");
    CheckReturnIrql(self, PASSIVE_LEVEL, "PsTerminateSystemThread caller");
    {
        Lock lk(DispatcherLock());
        // FinishThread queues the thread for the reaper. Closing the block releases the dispatcher
        // lock before the host thread exits.
        FinishThread(k, lk, self);
    }
    // The host thread ends here and never returns into SystemThreadBody. The reaper joins it.
    pthread_exit(nullptr);
}
