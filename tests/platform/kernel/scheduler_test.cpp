// The processor, clock, dispatcher objects, timers, DPCs, work items and
// system threads of the simulated kernel.
#include "kernel_fixture.h"

#include <sched.h>

#include <string>
#include <vector>

namespace {

using simk::kTicksPerMs;

class SchedulerTest : public KernelTest {};

TEST_F(SchedulerTest, TimedWaitAutoAdvancesToItsDeadline) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    simk::Ticks start = simk::Now();
    LARGE_INTEGER timeout = RelativeMs(3000);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(simk::Now(), start + 3000 * kTicksPerMs);

    LARGE_INTEGER delay = RelativeMs(250);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &delay), STATUS_SUCCESS);
    EXPECT_EQ(simk::Now(), start + 3250 * kTicksPerMs);
}

TEST_F(SchedulerTest, ClockReadersFollowTheSimulatedClock) {
    simk::AdvanceMs(1000);
    LARGE_INTEGER freq;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&freq);
    EXPECT_EQ(freq.QuadPart, options_.performanceFrequency);
    EXPECT_EQ(counter.QuadPart, options_.performanceFrequency);  // one second
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 1000 * kTicksPerMs / KeQueryTimeIncrement());
    LARGE_INTEGER sys;
    KeQuerySystemTime(&sys);
    EXPECT_EQ(sys.QuadPart, options_.systemTimeAtBoot + 1000 * kTicksPerMs);
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(1000 * kTicksPerMs));
}

TEST(PerformanceCounterTest, OddFrequencyUsesExactIntegerMath) {
    simk::KernelOptions o;
    o.performanceFrequency = 3'579'545;  // not a divisor of 10 MHz
    simk::CreateKernel(o);
    simk::Advance(7);  // 700 ns
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart, 7 * 3'579'545LL / 10'000'000);
    simk::Advance(simk::kTicksPerSecond * 100000 - 7);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart, 3'579'545LL * 100000);
    simk::DestroyKernel();
}

// Equal deadlines expire in the order they were inserted; DPCs run in queue
// order; the same scenario gives the same trace every time.
std::vector<std::string> RunTimerScenario() {
    struct Ctx {
        std::vector<std::string>* trace;
        const char* name;
    };
    std::vector<std::string> trace;
    simk::CreateKernel();
    KTIMER timers[4];
    KDPC dpcs[4];
    Ctx ctx[4];
    const char* names[4] = {"a", "b", "c", "d"};
    const std::int64_t dueMs[4] = {20, 10, 20, 10};
    for (int i = 0; i < 4; ++i) {
        ctx[i] = Ctx{&trace, names[i]};
        KeInitializeTimer(&timers[i]);
        KeInitializeDpc(
            &dpcs[i],
            [](PKDPC, PVOID c, PVOID, PVOID) {
                auto* x = static_cast<Ctx*>(c);
                x->trace->push_back(std::string(x->name) + "@" + std::to_string(simk::Now() / kTicksPerMs));
            },
            &ctx[i]);
        KeSetTimer(&timers[i], RelativeMs(dueMs[i]), &dpcs[i]);
    }
    simk::StartSystemThread([&] {
        LARGE_INTEGER d = RelativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        trace.push_back("thread@" + std::to_string(simk::Now() / kTicksPerMs));
    });
    simk::AdvanceMs(30);
    simk::DestroyKernel();
    return trace;
}

TEST(SchedulerOrderTest, EqualDeadlinesRunInInsertionOrderAndRepeat) {
    std::vector<std::string> first = RunTimerScenario();
    // The thread's wait was inserted after b and d: it becomes ready at 10 ms
    // but DPCs run before ready threads.
    std::vector<std::string> expected = {"b@10", "d@10", "thread@10", "a@20", "c@20"};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(RunTimerScenario(), first);
}

struct TimerProbe {
    int runs = 0;
    std::vector<simk::Ticks> at;
    static void Dpc(PKDPC, PVOID c, PVOID, PVOID) {
        auto* p = static_cast<TimerProbe*>(c);
        p->runs++;
        p->at.push_back(simk::Now());
    }
};

TEST_F(SchedulerTest, SettingAnInsertedTimerResetsIt) {
    KTIMER timer;
    KDPC dpc;
    TimerProbe probe;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, TimerProbe::Dpc, &probe);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(10), &dpc));
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(50), &dpc));
    simk::AdvanceMs(20);
    EXPECT_EQ(probe.runs, 0);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    simk::AdvanceMs(40);
    ASSERT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.at[0], 50 * kTicksPerMs);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));  // already fired
}

TEST_F(SchedulerTest, PeriodicTimerReinsertsUntilCancelled) {
    KTIMER timer;
    KDPC dpc;
    TimerProbe probe;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeInitializeDpc(&dpc, TimerProbe::Dpc, &probe);
    KeSetTimerEx(&timer, RelativeMs(10), 10, &dpc);
    simk::AdvanceMs(35);
    EXPECT_EQ(probe.at, (std::vector<simk::Ticks>{10 * kTicksPerMs, 20 * kTicksPerMs, 30 * kTicksPerMs}));
    EXPECT_TRUE(KeCancelTimer(&timer));
    simk::AdvanceMs(50);
    EXPECT_EQ(probe.runs, 3);
}

TEST_F(SchedulerTest, TimedWaitOnTimerObject) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(40), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(simk::Now(), 40 * kTicksPerMs);
}

// A DPC that the expiry already queued stays queued when the timer is
// cancelled; KeFlushQueuedDpcs returns only after it ran.
TEST_F(SchedulerTest, CancelLeavesQueuedDpcAndFlushWaitsForIt) {
    struct Ctx {
        PKTIMER other;
        BOOLEAN cancelResult = TRUE;
        int otherRuns = 0;
    } ctx;
    KTIMER first, second;
    KDPC firstDpc, secondDpc;
    KeInitializeTimer(&first);
    KeInitializeTimer(&second);
    ctx.other = &second;
    KeInitializeDpc(
        &firstDpc, [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* x = static_cast<Ctx*>(c);
            x->cancelResult = KeCancelTimer(x->other);
        },
        &ctx);
    KeInitializeDpc(&secondDpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Ctx*>(c)->otherRuns++; }, &ctx);
    KeSetTimer(&first, RelativeMs(10), &firstDpc);
    KeSetTimer(&second, RelativeMs(10), &secondDpc);
    simk::AdvanceMs(10);
    EXPECT_FALSE(ctx.cancelResult);
    EXPECT_EQ(ctx.otherRuns, 1);

    // A DPC queued by this thread has not run yet; the flush runs it.
    KDPC queued;
    int runs = 0;
    KeInitializeDpc(&queued, [](PKDPC, PVOID c, PVOID, PVOID) { ++*static_cast<int*>(c); }, &runs);
    EXPECT_TRUE(KeInsertQueueDpc(&queued, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&queued, nullptr, nullptr));  // already queued
    EXPECT_EQ(runs, 0);
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(queued.DpcData, nullptr);

    EXPECT_TRUE(KeInsertQueueDpc(&queued, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&queued));
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerTest, DpcRunsAtDispatchAndWorkItemsAtPassive) {
    KDPC dpc;
    KIRQL seen = 0xFF;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) { *static_cast<KIRQL*>(c) = KeGetCurrentIrql(); }, &seen);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    simk::RunUntilIdle();
    EXPECT_EQ(seen, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SchedulerTest, KmutexIsRecursiveForItsOwner) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);
    bool otherGotIt = false;
    simk::StartSystemThread([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        otherGotIt = true;
        KeReleaseMutex(&mutex, FALSE);
    });
    simk::RunUntilIdle();
    EXPECT_FALSE(otherGotIt);
    KeReleaseMutex(&mutex, FALSE);
    simk::RunUntilIdle();
    EXPECT_FALSE(otherGotIt);  // still held once
    KeReleaseMutex(&mutex, FALSE);
    simk::RunUntilIdle();
    EXPECT_TRUE(otherGotIt);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(SchedulerTest, EventsAndSemaphoresWakeWaitersInOrder) {
    KEVENT sync;
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
    KSEMAPHORE sem;
    KeInitializeSemaphore(&sem, 0, 10);
    std::vector<int> woke;
    for (int i = 0; i < 3; ++i)
        simk::StartSystemThread([&, i] {
            KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, nullptr);
            woke.push_back(i);
            KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, nullptr);
            woke.push_back(10 + i);
        });
    simk::RunUntilIdle();
    EXPECT_TRUE(woke.empty());
    KeSetEvent(&sync, 0, FALSE);  // one waiter, and the event resets
    simk::RunUntilIdle();
    EXPECT_EQ(woke, (std::vector<int>{0}));
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    KeSetEvent(&sync, 0, FALSE);
    KeSetEvent(&sync, 0, FALSE);  // second set before anyone ran: still one signal per set
    simk::RunUntilIdle();
    EXPECT_EQ(woke, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 2, FALSE), 0);
    simk::RunUntilIdle();
    EXPECT_EQ(woke, (std::vector<int>{0, 1, 2, 10, 11}));
}

// A watched event: each set of it, and only of it, reaches the observer
// before the waiter wakes; a new watch replaces the old one, and after the
// watch ends no set reaches any observer.
TEST_F(SchedulerTest, WatchedEventSetsReachTheObserverBeforeTheWaiter) {
    KEVENT watched, other;
    KeInitializeEvent(&watched, SynchronizationEvent, FALSE);
    KeInitializeEvent(&other, SynchronizationEvent, FALSE);
    struct Seen {
        std::vector<std::string>* trace;
        const char* name;
        PRKEVENT event;
    };
    std::vector<std::string> trace;
    Seen first{&trace, "first", &watched}, second{&trace, "second", &watched};
    auto observer = [](void* context) {
        auto* s = static_cast<Seen*>(context);
        s->trace->push_back(std::string(s->name) + (KeReadStateEvent(s->event) != 0 ? " after" : " before"));
    };
    simk::StartSystemThread([&] {
        for (int i = 0; i < 2; ++i) {
            KeWaitForSingleObject(&watched, Executive, KernelMode, FALSE, nullptr);
            trace.push_back("woke");
        }
    });
    simk::RunUntilIdle();
    simk::WatchEventSets(&watched, observer, &first);
    KeSetEvent(&other, 0, FALSE);
    KeSetEvent(&watched, 0, FALSE);
    simk::RunUntilIdle();
    simk::WatchEventSets(&watched, observer, &second);
    KeSetEvent(&watched, 0, FALSE);
    simk::RunUntilIdle();
    simk::WatchEventSets(nullptr, nullptr, nullptr);
    KeSetEvent(&watched, 0, FALSE);
    simk::RunUntilIdle();
    EXPECT_EQ(trace, (std::vector<std::string>{"first before", "woke", "second before", "woke"}));
    EXPECT_EQ(KeReadStateEvent(&watched), 1);  // the last set found no waiter
}

TEST_F(SchedulerTest, SystemThreadObjectSignalsWhenItEnds) {
    HANDLE h = nullptr;
    static int ran = 0;
    ran = 0;
    ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, [](PVOID) {
                  LARGE_INTEGER d = RelativeMs(5);
                  KeDelayExecutionThread(KernelMode, FALSE, &d);
                  ran = 1;
                  PsTerminateSystemThread(STATUS_SUCCESS);
              }, nullptr),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(simk::Now(), 5 * kTicksPerMs);
    ObDereferenceObject(thread);
    EXPECT_EQ(simk::LiveThreadCount(), 1);  // only this test's thread
}

// A machine that runs for a day starts and ends threads all along: host
// threads that attach and detach (callers of the machine), driver threads
// whose handle is closed after they ended, processes of programs, some of
// them kept a while by a driver's reference. What ends is let go: the
// kernel's thread records, thread objects, process objects and the object
// manager's table stay flat.
TEST_F(SchedulerTest, ThreadsAndProcessesThatEndedLeaveTheKernelsRecordsFlat) {
    const struct {
        const char* name;
        void (*cycle)();
    } rows[] = {
        {"a host thread attached and detached", [] {
             simk::DetachThread();
             simk::AttachThread();
         }},
        {"a thread with a handle, ended, its handle closed", [] {
             HANDLE h = nullptr;
             ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                                            [](PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }, nullptr),
                       STATUS_SUCCESS);
             simk::RunUntilIdle();
             simk::FlushEndedThreads();  // the handle holds the last reference
             EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
         }},
        {"a process created and destroyed", [] { simk::DestroyProcess(simk::CreateProcess("program")); }},
        // The kernel keeps the latest 64 destroyed process objects; one a
        // driver references stays beyond them, and goes once released.
        {"a destroyed process a driver references while 65 more end", [] {
             PEPROCESS held = simk::CreateProcess("held");
             ObReferenceObject(held);
             const HANDLE id = PsGetProcessId(held);
             simk::DestroyProcess(held);
             for (int i = 0; i < 65; ++i) simk::DestroyProcess(simk::CreateProcess("program"));
             EXPECT_EQ(simk::ProcessReferenceCount(held), 1);
             EXPECT_EQ(PsGetProcessId(held), id);
             LARGE_INTEGER now{};  // it ended: its object is signalled
             EXPECT_EQ(KeWaitForSingleObject(held, Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
             EXPECT_EQ(simk::CreateProcessInPlaceOf(held, "reuse"), nullptr) << "referenced";
             ObDereferenceObject(held);
         }},
    };
    constexpr int kCycles = 200;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 100; ++i) row.cycle();  // past what the kernel keeps of the latest
        simk::FlushEndedThreads();
        const simk::KernelRecords before = simk::CountKernelRecords();
        for (int i = 0; i < kCycles; ++i) row.cycle();
        simk::FlushEndedThreads();
        const simk::KernelRecords after = simk::CountKernelRecords();
        EXPECT_EQ(after.threadRecords, before.threadRecords);
        EXPECT_EQ(after.threadObjects, before.threadObjects);
        EXPECT_EQ(after.processObjects, before.processObjects);
        EXPECT_EQ(after.objectTableEntries, before.objectTableEntries);
    }
    EXPECT_EQ(simk::LiveThreadCount(), 1);
}

TEST_F(SchedulerTest, FastMutexContentionBlocksAndHandsOver) {
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    ExAcquireFastMutex(&m);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    std::vector<std::string> trace;
    simk::StartSystemThread([&] {
        EXPECT_FALSE(ExTryToAcquireFastMutex(&m));
        ExAcquireFastMutex(&m);
        trace.push_back("other");
        ExReleaseFastMutex(&m);
    });
    LARGE_INTEGER d = RelativeMs(1);  // a wait at APC_LEVEL lets the other thread run into the mutex
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    trace.push_back("owner");
    ExReleaseFastMutex(&m);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    simk::RunUntilIdle();
    EXPECT_EQ(trace, (std::vector<std::string>{"owner", "other"}));
    EXPECT_GE(m.Contention, 1u);
}

TEST_F(SchedulerTest, AttachedHostThreadCompetesForTheProcessor) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::vector<std::string> trace;
    std::thread host([&] {
        simk::AttachThread();
        trace.push_back("host runs");
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        trace.push_back("host woke");
        simk::DetachThread();
    });
    // The host thread cannot run until this thread blocks.
    LARGE_INTEGER d = RelativeMs(1);
    while (simk::LiveThreadCount() < 2) KeDelayExecutionThread(KernelMode, FALSE, &d);
    simk::RunUntilIdle();
    EXPECT_EQ(trace, (std::vector<std::string>{"host runs"}));
    KeSetEvent(&go, 0, FALSE);
    simk::RunUntilIdle();
    host.join();
    EXPECT_EQ(trace, (std::vector<std::string>{"host runs", "host woke"}));
}

// Under real-time scheduling the host's SCHED_FIFO priority follows the
// Windows priority: nothing below TIME_CRITICAL's 15, then in the same order
// up to 31, every level below the clock's and the DPCs' threads.
TEST(HostFifoPriorityTest, RealTimeLevelsMapInWindowsOrder) {
    const struct {
        KPRIORITY windows;
        int fifo;
    } rows[] = {{0, 0}, {1, 0}, {8, 0}, {13, 0}, {14, 0}, {15, 1}, {16, 2}, {24, 10}, {26, 12}, {31, 17}};
    for (const auto& row : rows) EXPECT_EQ(simk::HostFifoPriority(row.windows), row.fifo) << row.windows;
    EXPECT_GT(simk::kHostFifoDispatch, simk::HostFifoPriority(31));
}

// Without real-time scheduling asked for, a priority is recorded only: a
// thread raised to the top level keeps the host's normal policy, on a
// machine whose clock follows wall time as on a paused one.
TEST(HostFifoPriorityTest, WithoutTheOptInEveryThreadStaysNormal) {
    ASSERT_FALSE(simk::RealTimeScheduling());
    for (bool realTime : {false, true}) {
        SCOPED_TRACE(realTime ? "wall-time clock" : "paused clock");
        simk::KernelOptions options;
        options.realTime = realTime;
        simk::CreateKernel(options);
        static int policy;
        policy = -1;
        HANDLE h = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, [](PVOID) {
                      KeSetPriorityThread(KeGetCurrentThread(), 31);
                      policy = sched_getscheduler(0);
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  }, nullptr),
                  STATUS_SUCCESS);
        PVOID thread = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
        ZwClose(h);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        EXPECT_EQ(policy, SCHED_OTHER);
        KeSetPriorityThread(KeGetCurrentThread(), 26);
        EXPECT_EQ(KeQueryPriorityThread(KeGetCurrentThread()), 26);
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        EXPECT_EQ(simk::RealTimeThreadCounts().granted, 0);
        simk::DestroyKernel();
    }
}

// Threads that never end (a driver thread still waiting, a work item stuck
// in a wait) do not hold up kernel teardown, and the next kernel starts clean.
TEST(KernelLifetimeTest, TeardownLeavesStuckThreadsParked) {
    static KEVENT never;
    simk::CreateKernel();
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    simk::StartSystemThread([] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, "stuck");
    PDRIVER_OBJECT driver = simk::CreateDriverObject(u"stuck", u"\\Registry\\Machine\\System\\stuck", "stuck", nullptr);
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    IoQueueWorkItem(
        item, [](PDEVICE_OBJECT, PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); },
        CriticalWorkQueue, nullptr);
    simk::RunUntilIdle();
    EXPECT_EQ(simk::LiveThreadCount(), 2);  // this thread and the stuck one
    simk::DestroyKernel();
    EXPECT_FALSE(simk::KernelExists());

    simk::CreateKernel();
    EXPECT_EQ(simk::Now(), 0);
    EXPECT_TRUE(simk::OutstandingPool().empty());
    simk::AdvanceMs(5);
    EXPECT_EQ(simk::LiveThreadCount(), 1);
    simk::DestroyKernel();
}

// A timer whose DPC is held fires (KeCancelTimer then answers FALSE: too
// late), and the DPC runs only when released, at a flush, or never once taken
// off the queue: the order a monitor's stop must survive.
TEST_F(KernelTest, HeldTimerDpcRunsAfterTheCancelThatCameTooLate) {
    enum class End { Release, Flush, Remove };
    struct Row {
        End end;
        int runs;
    } rows[] = {{End::Release, 1}, {End::Flush, 1}, {End::Remove, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.end));
        std::vector<std::string> trace;
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<std::vector<std::string>*>(c)->push_back("dpc"); },
            &trace);
        simk::HoldDpc(&dpc, true);
        KeSetTimer(&timer, RelativeMs(1), &dpc);
        simk::AdvanceMs(5);
        EXPECT_TRUE(simk::DpcHeld(&dpc)) << "the timer fired and queued its DPC";
        EXPECT_TRUE(trace.empty());
        trace.push_back("cancel");
        EXPECT_FALSE(KeCancelTimer(&timer)) << "nothing left to cancel";
        switch (r.end) {
        case End::Release:
            simk::HoldDpc(&dpc, false);
            simk::RunUntilIdle();
            break;
        case End::Flush:
            KeFlushQueuedDpcs();  // waits for the held DPC too
            simk::HoldDpc(&dpc, false);
            break;
        case End::Remove:
            EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
            simk::HoldDpc(&dpc, false);
            simk::AdvanceMs(5);
            break;
        }
        EXPECT_FALSE(simk::DpcHeld(&dpc));
        std::vector<std::string> expected = {"cancel"};
        if (r.runs == 1) expected.push_back("dpc");
        EXPECT_EQ(trace, expected);
    }
}

// A DPC that runs long moves the clock while it holds the processor: a
// timer due meanwhile fires late, right after it, not at its due time.
TEST_F(KernelTest, SpendTimeInsideADpcDelaysWhatFellDueMeanwhile) {
    struct Ctx {
        std::vector<std::int64_t> ms;
        bool spend;
    } ctx{{}, true};
    KTIMER slow, other;
    KDPC slowDpc, otherDpc;
    KeInitializeTimer(&slow);
    KeInitializeTimer(&other);
    KeInitializeDpc(
        &slowDpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* x = static_cast<Ctx*>(c);
            x->ms.push_back(simk::Now() / kTicksPerMs);
            simk::SpendTime(7 * kTicksPerMs);
            x->ms.push_back(simk::Now() / kTicksPerMs);
        },
        &ctx);
    KeInitializeDpc(
        &otherDpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Ctx*>(c)->ms.push_back(simk::Now() / kTicksPerMs); },
        &ctx);
    const std::int64_t t0 = simk::Now() / kTicksPerMs;
    KeSetTimer(&slow, RelativeMs(10), &slowDpc);
    KeSetTimer(&other, RelativeMs(12), &otherDpc);
    simk::AdvanceMs(30);
    EXPECT_EQ(ctx.ms, (std::vector<std::int64_t>{t0 + 10, t0 + 17, t0 + 17}))
        << "the second timer was due at +12 and ran when the slow DPC returned";
    EXPECT_EQ(simk::Now() / kTicksPerMs, t0 + 30) << "the caller's own wait still ends on time";
}

}  // namespace
