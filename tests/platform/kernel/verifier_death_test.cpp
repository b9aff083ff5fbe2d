// Every broken kernel contract stops the machine with a clear message.
#include "kernel_fixture.h"

#include "simregistry.h"

#include <functional>
#include <thread>
#include <vector>

namespace {

// Dispatch routine that finishes every request inside the call: it completes the IRP with success
// and returns the same status, so it never marks the IRP pending. MakeDevice installs it in every
// slot, and tests that need other behaviour overwrite single slots or all of them afterwards.
NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A driver object with one device whose every request completes at once.
PDEVICE_OBJECT MakeDevice(PDRIVER_OBJECT* driverOut, const char* module = "deathtest") {
    // The module name given here is the name the verifier stops use for the driver, which is why
    // MakeStack passes "lower" and "upper" and the pool-leak test passes "leaky"; only the module
    // differs between calls, while the service name and key stay the same.
    PDRIVER_OBJECT driver = simk::CreateDriverObject(u"deathtest", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\deathtest",
                                                     module, nullptr);
    // Every major function slot gets CompleteAtOnce, so an IRP of any major code reaches a routine
    // that completes it.
    for (auto& f : driver->MajorFunction) f = CompleteAtOnce;
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // Cleared as a driver does at the end of AddDevice; a device still flagged as initializing is
    // not ready to be attached over or to receive requests.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *driverOut = driver;
    return device;
}

// Fixture shared by every death test in this file; its only job is to set the death-test style.
class KernelContractDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs each death statement in a freshly started copy of the test program
    // instead of a fork of the current one. This matters here because some statements start host
    // threads, and each statement builds its own simulated kernel.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// CompleteAtOnce completes the IRP during IoCallDriver, so the test's own IoCompleteRequest
// afterwards is the second completion of the same IRP.
TEST_F(KernelContractDeathTest, IrpCompletedTwice) {
    // The kernel is created inside the death statement, so it exists only in the child that is
    // expected to stop.
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            PDRIVER_OBJECT driver;
            PDEVICE_OBJECT device = MakeDevice(&driver);
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
            IoCallDriver(device, irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "VERIFIER STOP: IRP .* completed twice");
}

// Two drivers in one stack: "upper" attached over "lower". Upper forwards
// every request with a completion routine that takes the IRP back; lower
// runs `lowerDispatch`.
NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Forwarding routine for the upper driver. The lower driver sees the same request, and when it
// completes, TakeBack runs on success, error and cancel alike (the three TRUE flags) and keeps the
// IRP with this driver. Its return value is the lower driver's.
NTSTATUS ForwardTakingBack(PDEVICE_OBJECT device, PIRP irp) {
    // The copy comes first because IoCopyCurrentIrpStackLocationToNext clears the next location's
    // control flags; setting the completion routine before it would leave a routine that is never
    // invoked.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    // Sends the IRP down to the device returned by simk::AttachedTo, which in MakeStack's stack is
    // the lower device.
    return IoCallDriver(simk::AttachedTo(device), irp);
}

// Completes the same IRP twice in a row. The rows below place it where the first completion hands
// the IRP to a completion routine that takes it back, so the second call is one the verifier must
// stop.
NTSTATUS CompleteTwice(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Upper takes the IRP back, then completes it twice itself.
NTSTATUS ForwardThenCompleteTwice(PDEVICE_OBJECT device, PIRP irp) {
    // The forward's status is ignored: the lower driver completes at once, and TakeBack returns
    // the IRP to this driver, which may complete it once. The second completion inside
    // CompleteTwice comes after that first completion has reached the sender's routine, which took
    // the IRP back.
    ForwardTakingBack(device, irp);
    return CompleteTwice(device, irp);
}

// Builds a two-device stack and returns its top. Both devices start with CompleteAtOnce from
// MakeDevice and then get the given routine in every slot; the module names "lower" and "upper"
// are what the verifier messages name.
PDEVICE_OBJECT MakeStack(PDRIVER_DISPATCH upperDispatch, PDRIVER_DISPATCH lowerDispatch) {
    PDRIVER_OBJECT lowerDriver, upperDriver;
    PDEVICE_OBJECT lower = MakeDevice(&lowerDriver, "lower");
    PDEVICE_OBJECT upper = MakeDevice(&upperDriver, "upper");
    for (auto& f : lowerDriver->MajorFunction) f = lowerDispatch;
    for (auto& f : upperDriver->MajorFunction) f = upperDispatch;
    // IoAttachDeviceToDeviceStack sets the upper device's StackSize to the lower's plus one, so an
    // IRP allocated with the top's StackSize has a location for each driver. The returned
    // attached-to device is not kept.
    IoAttachDeviceToDeviceStack(upper, lower);
    return upper;
}

// The sender's own completion routine takes the IRP back when the walk
// reaches the top, as the PnP manager's, a synchronous request's and a USB
// request's do.
void SendWithTakeBack(PDEVICE_OBJECT top) {
    // One stack location per driver in the stack, counted from the top device.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // The routine goes into the top driver's location, so it runs once the top driver has
    // completed the IRP, at the end of the completion walk.
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    // No status is checked: the rows expect the machine to stop somewhere inside this call.
    IoCallDriver(top, irp);
}

// After STATUS_MORE_PROCESSING_REQUIRED only the driver whose routine
// returned it may complete the IRP again.
TEST_F(KernelContractDeathTest, IrpCompletedAgainAfterACompletionRoutineTookItBack) {
    // One case of the death test. The why field labels failures through SCOPED_TRACE, run executes
    // after a fresh kernel is created in the child, and message is the regular expression the
    // child's output must match.
    struct Row {
        const char* why;
        std::function<void()> run;
        const char* message;
    };
    // Three placements of a second completion. With one device, the first completion reaches the
    // sender's TakeBack, and then the dispatch routine completes again. With lower completing
    // twice, upper's TakeBack takes the IRP back after the first completion, so lower's second is
    // the stop, which names both drivers. With upper completing twice, lower's completion is
    // legally taken back by upper, upper's first completion reaches the sender's TakeBack, and
    // upper's second is the stop.
    const std::vector<Row> rows = {
        {"a dispatch routine completes twice; the sender's routine took the IRP back after the first",
         [] {
             PDRIVER_OBJECT driver;
             PDEVICE_OBJECT device = MakeDevice(&driver);
             // CompleteTwice replaces CompleteAtOnce in every slot, so the only completion routine
             // in play is the sender's.
             for (auto& f : driver->MajorFunction) f = CompleteTwice;
             SendWithTakeBack(device);
         },
         "VERIFIER STOP: IRP .* completed again after the completion routine of its sender took it back"},
        {"the lower driver completes again after the upper driver's routine took the IRP back",
         [] { SendWithTakeBack(MakeStack(ForwardTakingBack, CompleteTwice)); },
         "VERIFIER STOP: IRP .* completed again by driver lower; the completion routine of driver upper took it "
         "back .* only that driver may complete it"},
        {"the owner completes twice: the first completion hands the IRP on to the sender, who took it back",
         [] { SendWithTakeBack(MakeStack(ForwardThenCompleteTwice, CompleteAtOnce)); },
         "VERIFIER STOP: IRP .* completed again after the completion routine of its sender took it back"},
    };
    // Each row is its own death statement, so each runs in its own child with a kernel of its own.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_DEATH(
            {
                simk::CreateKernel();
                row.run();
            },
            row.message);
    }
}

// The locks, DPC and timer are static because the routines below are captureless lambdas converted
// to kernel function pointers, which can reach them only through static storage. Each row runs in
// a fresh child process, so a lock left held by one row does not carry over to the next.
TEST_F(KernelContractDeathTest, SpinLockHeldWhereTheThreadMayBeSwitchedAway) {
    static KSPIN_LOCK lock, inner;
    static KDPC dpc;
    static KTIMER timer;
    struct Row {
        const char* why;
        std::function<void()> run;
        const char* message;
    };
    // DPC routine that takes the lock at DISPATCH_LEVEL and returns still holding it. The DPC rows
    // capture it by value, and it converts to the DPC routine pointer because it captures nothing.
    auto keepLock = [](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); };
    const std::vector<Row> rows = {
        {"IRQL lowered below DISPATCH_LEVEL with the lock held",
         [] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             // Acquiring from PASSIVE_LEVEL stores 0 in old and raises to DISPATCH_LEVEL. Lowering
             // back to 0 while the lock is still held is the stop, hence "to 0" in the message.
             KeLowerIrql(old);
         },
         "VERIFIER STOP: KeLowerIrql lowers IRQL to 0 while spin lock .* is held"},
        {"the outer lock released to PASSIVE_LEVEL while the inner one is held",
         [] {
             KIRQL old, innerOld;
             KeAcquireSpinLock(&lock, &old);
             KeAcquireSpinLock(&inner, &innerOld);
             // Worked order: the outer acquire saves 0 and the inner acquire saves 2. Releasing
             // the outer lock with its saved 0 drops to PASSIVE_LEVEL while the inner lock is
             // still held.
             KeReleaseSpinLock(&lock, old);
         },
         "VERIFIER STOP: KeReleaseSpinLock lowers IRQL to 0 while spin lock .* is held"},
        {"a DPC returns with the lock held",
         [keepLock] {
             KeInitializeDpc(&dpc, keepLock, nullptr);
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
             // The DPC runs inside simk::RunUntilIdle, and the stop comes when keepLock returns.
             simk::RunUntilIdle();
         },
         "VERIFIER STOP: DPC routine .* returned with spin lock .* still held"},
        {"a timer's DPC returns with the lock held",
         [keepLock] {
             KeInitializeDpc(&dpc, keepLock, nullptr);
             KeInitializeTimer(&timer);
             KeSetTimer(&timer, RelativeMs(5), &dpc);
             // Advancing the clock by 10 ms passes the 5 ms due time, so the timer expires and its
             // DPC runs keepLock.
             simk::AdvanceMs(10);
         },
         "VERIFIER STOP: DPC routine .* returned with spin lock .* still held"},
        {"a completion routine returns with the lock held",
         [] {
             PDRIVER_OBJECT driver;
             PDEVICE_OBJECT device = MakeDevice(&driver);
             PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
             // The completion routine takes the lock with the at-DPC-level call and returns
             // STATUS_MORE_PROCESSING_REQUIRED, so the IRP is neither freed nor completed further;
             // the only broken rule is returning with the lock held.
             IoSetCompletionRoutine(
                 irp,
                 [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
                     KeAcquireSpinLockAtDpcLevel(&lock);
                     return STATUS_MORE_PROCESSING_REQUIRED;
                 },
                 nullptr, TRUE, TRUE, TRUE);
             KIRQL old;
             // Raising to DISPATCH_LEVEL before the call makes the completion routine run at the
             // IRQL that the at-DPC-level acquire needs.
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             IoCallDriver(device, irp);
         },
         "VERIFIER STOP: completion routine .* returned with spin lock .* still held"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Both locks are initialized in each child before the row runs, because the rows only
        // acquire them.
        EXPECT_DEATH(
            {
                simk::CreateKernel();
                KeInitializeSpinLock(&lock);
                KeInitializeSpinLock(&inner);
                row.run();
            },
            row.message);
    }
}

// Remove-lock tags are tracked as the checked remove lock tracks them.
TEST_F(KernelContractDeathTest, RemoveLockTagsMustMatchTheirAcquisitions) {
    // Only the addresses of requestA and requestB matter: they are the tags passed to acquire and
    // release, and their values are never read.
    static IO_REMOVE_LOCK lock;
    static int requestA, requestB;
    // Two acquisitions under tag A give a count that would permit a release, but a release under
    // tag B matches neither; the expected message lists the held acquisitions with the source file
    // and line of one of them. In the second case, tag A's acquisition is never released, so the
    // release-and-wait for tag B waits with only the main thread left, and the deadlock report
    // names that tag's acquisition.
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            IoInitializeRemoveLock(&lock, 0, 0, 0);
            IoAcquireRemoveLock(&lock, &requestA);
            IoAcquireRemoveLock(&lock, &requestA);
            IoReleaseRemoveLock(&lock, &requestB);  // the count would allow it, the tag does not
        },
        "VERIFIER STOP: IoReleaseRemoveLock of remove lock .* with tag .*, which holds no acquisition "
        "\\(held: tag .* \\(.*verifier_death_test.cpp:[0-9]+\\), tag .*\\)");
    // A remove that waits for an acquisition nobody releases names it.
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            IoInitializeRemoveLock(&lock, 0, 0, 0);
            IoAcquireRemoveLock(&lock, &requestA);  // never released
            IoAcquireRemoveLock(&lock, &requestB);
            IoReleaseRemoveLockAndWait(&lock, &requestB);
        },
        "VERIFIER STOP: deadlock: .*blocked: main.*; main waits for remove lock .*, held: tag .* "
        "\\(.*verifier_death_test.cpp:[0-9]+\\)");
}

// One acquisition and two releases, all with a null tag: the second release has no acquisition
// left to match.
TEST_F(KernelContractDeathTest, RemoveLockReleasedTooOften) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            IO_REMOVE_LOCK lock;
            IoInitializeRemoveLock(&lock, 0, 0, 0);
            IoAcquireRemoveLock(&lock, nullptr);
            IoReleaseRemoveLock(&lock, nullptr);
            IoReleaseRemoveLock(&lock, nullptr);
        },
        "VERIFIER STOP: remove lock .* released more often than it was acquired");
}

// After the first release-and-wait the lock is already removed; the second call on it is the stop.
TEST_F(KernelContractDeathTest, RemoveLockReleasedAndWaitedTwice) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            IO_REMOVE_LOCK lock;
            IoInitializeRemoveLock(&lock, 0, 0, 0);
            IoAcquireRemoveLock(&lock, nullptr);
            IoReleaseRemoveLockAndWait(&lock, nullptr);
            IoReleaseRemoveLockAndWait(&lock, nullptr);
        },
        "VERIFIER STOP: remove lock released and waited twice");
}

// The host thread is outside the simulated machine, and join makes sure its acquisition is done
// before the main thread releases. The main thread raises to DISPATCH_LEVEL first, so the release
// comes at the right IRQL and ownership is the only rule broken.
TEST_F(KernelContractDeathTest, SpinLockReleasedByAnotherThread) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            static KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            // A host thread outside the machine ends with the lock held.
            std::thread([] {
                // The saved IRQL is dropped: the thread ends with the lock held and never restores
                // its IRQL.
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
            }).join();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeReleaseSpinLock(&lock, old);
        },
        "VERIFIER STOP: spin lock .* released by a thread that does not own it");
}

// The second call acquires on the same thread while the mutex is already held. A fast mutex is not
// recursive, so on a real machine this would wait forever; here the verifier stops at the second
// call instead.
TEST_F(KernelContractDeathTest, FastMutexRecursion) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            FAST_MUTEX m;
            ExInitializeFastMutex(&m);
            ExAcquireFastMutex(&m);
            ExAcquireFastMutex(&m);
        },
        "VERIFIER STOP: fast mutex .* acquired recursively");
}

// At DISPATCH_LEVEL a wait may only poll with a zero timeout. The 10 ms timeout is the stop, and
// the message gives DISPATCH_LEVEL as IRQL 2.
TEST_F(KernelContractDeathTest, BlockingWaitAtDispatchLevel) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            LARGE_INTEGER t = RelativeMs(10);
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
        },
        "VERIFIER STOP: KeWaitForSingleObject at IRQL 2 with a non-zero timeout");
}

// The extra reference keeps the deleted device object's memory valid, so IoCallDriver reaches an
// object the verifier knows is deleted rather than freed memory. A one-location IRP is enough for
// a single device.
TEST_F(KernelContractDeathTest, RequestToDeletedDevice) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            PDRIVER_OBJECT driver;
            PDEVICE_OBJECT device = MakeDevice(&driver);
            ObReferenceObject(device);  // keeps the memory while deleted
            IoDeleteDevice(device);
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoCallDriver(device, irp);
        },
        "VERIFIER STOP: IRP .* sent to device object .* which has been deleted");
}

// The module passed to MakeDevice matches the name given to RegisterTestProgramAs, so the two
// blocks the test allocates are counted against driver leaky. The device is deleted first, which
// leaves the pool as the only thing outstanding when the driver object goes. Both blocks carry the
// same tag, hence "Leak x2".
TEST_F(KernelContractDeathTest, PoolLeakAtDriverObjectDeletion) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            RegisterTestProgramAs("leaky");
            PDRIVER_OBJECT driver;
            PDEVICE_OBJECT device = MakeDevice(&driver, "leaky");
            IoDeleteDevice(device);
            ExAllocatePoolWithTag(NonPagedPoolNx, 16, POOL_TAG('L', 'e', 'a', 'k'));
            ExAllocatePoolWithTag(NonPagedPoolNx, 16, POOL_TAG('L', 'e', 'a', 'k'));
            simk::DeleteDriverObject(driver);
        },
        "VERIFIER STOP: driver leaky unloaded with pool still allocated: Leak x2");
}

// An untimed wait (null timeout) on a notification event that nothing can signal, with only the
// main thread in the machine: the kernel reports it as a deadlock with main blocked.
TEST_F(KernelContractDeathTest, Deadlock) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "VERIFIER STOP: deadlock: .*blocked: main");
}

TEST_F(KernelContractDeathTest, PoolFreedTwiceOrWithWrongTag) {
    // Allocated with tag Aaaa and freed with tag Bbbb; the message names both tags.
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, POOL_TAG('A', 'a', 'a', 'a'));
            ExFreePoolWithTag(p, POOL_TAG('B', 'b', 'b', 'b'));
        },
        "VERIFIER STOP: ExFreePoolWithTag .* with tag Bbbb; the block was allocated with tag Aaaa");
    // Frees the same block twice: after the first ExFreePool the pointer no longer names an
    // allocated block.
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, POOL_TAG('A', 'a', 'a', 'a'));
            ExFreePool(p);
            ExFreePool(p);
        },
        "VERIFIER STOP: ExFreePool .* not an allocated pool block");
}

// The timer lives in pool and is set for 5 ms without a DPC. Freeing the block while the timer is
// still set is stopped at the free, before the timer could expire in freed memory.
TEST_F(KernelContractDeathTest, FreeingPoolWithASetTimer) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            auto* timer = static_cast<PKTIMER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KTIMER), POOL_TAG('T', 's', 'T', 'm')));
            KeInitializeTimer(timer);
            KeSetTimer(timer, RelativeMs(5), nullptr);
            ExFreePool(timer);
        },
        "VERIFIER STOP: ExFreePool .* frees a timer that is still set");
}

// The MDL describes a 64-byte stack buffer. After probe-and-lock, the first unlock is matched, and
// the second finds the pages no longer locked.
TEST_F(KernelContractDeathTest, MdlUnlockedTwice) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            char buf[64];
            PMDL mdl = IoAllocateMdl(buf, sizeof buf, FALSE, FALSE, nullptr);
            MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
            MmUnlockPages(mdl);
            MmUnlockPages(mdl);
        },
        "VERIFIER STOP: MmUnlockPages .* not locked");
}

// With the app process current, local is a kernel-stack address outside that process's user range,
// so ProbeForRead raises an access violation; nothing catches it, and the verifier reports it as
// unhandled.
TEST_F(KernelContractDeathTest, UserProbeOutsideTheProcessRaises) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            PEPROCESS p = simk::CreateProcess("app");
            simk::SetCurrentProcess(p);
            char local[16];
            ProbeForRead(local, sizeof local, 1);
        },
        "VERIFIER STOP: unhandled exception 0xC0000005 in ProbeForRead");
}

// Work item routines must return at PASSIVE_LEVEL. This one raises to DISPATCH_LEVEL and returns
// there, which the message gives as IRQL 2 instead of 0.
TEST_F(KernelContractDeathTest, WorkItemReturnsAtRaisedIrql) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            PDRIVER_OBJECT driver;
            PDEVICE_OBJECT device = MakeDevice(&driver);
            PIO_WORKITEM item = IoAllocateWorkItem(device);
            IoQueueWorkItem(
                item, [](PDEVICE_OBJECT, PVOID) { KeRaiseIrqlToDpcLevel(); }, DelayedWorkQueue, nullptr);
            simk::RunUntilIdle();
        },
        "VERIFIER STOP: work item routine returned at IRQL 2 instead of 0");
}

// Marks the IRP pending and never completes it, so any event tied to its completion is never
// signalled.
NTSTATUS PendForever(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

// IoBuildDeviceIoControlRequest makes a threaded IRP whose completion signals done, and the
// dispatch routine pends it forever. Holding the fast mutex raises the thread to APC_LEVEL, where
// it cannot run the APC that finishes a threaded IRP's completion. So even a timed wait on done at
// that level is the stop.
TEST_F(KernelContractDeathTest, TimedWaitAtApcLevelOnThreadedIrpEvent) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            PDRIVER_OBJECT driver;
            PDEVICE_OBJECT device = MakeDevice(&driver);
            driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = PendForever;
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb;
            PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, 0), device,
                                                     nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
            IoCallDriver(device, irp);
            FAST_MUTEX m;
            ExInitializeFastMutex(&m);
            ExAcquireFastMutex(&m);  // APC_LEVEL
            LARGE_INTEGER t = RelativeMs(100);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &t);
        },
        "VERIFIER STOP: timed wait at APC_LEVEL on the completion event .* of a threaded IRP");
}

// The dispatch routine returns STATUS_PENDING without IoMarkIrpPending and without completing; the
// stop comes when that return reaches IoCallDriver.
TEST_F(KernelContractDeathTest, PendingWithoutMarkingTheIrp) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            PDRIVER_OBJECT driver;
            PDEVICE_OBJECT device = MakeDevice(&driver);
            driver->MajorFunction[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP) -> NTSTATUS { return STATUS_PENDING; };
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
            IoCallDriver(device, irp);
        },
        "VERIFIER STOP: driver returned STATUS_PENDING for IRP .* without IoMarkIrpPending");
}

// Interface class used only by the next test; any class serves, because the test just needs a
// registered, enabled interface to open.
constexpr GUID kClass = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

// For a METHOD_BUFFERED request, Information is the count of bytes copied back to the caller's
// output buffer, so reporting 9 for an 8-byte buffer would write one byte past it. The device is
// registered with the PnP records and given an enabled interface, so a process can open it by its
// symbolic link and send the request from user mode.
TEST_F(KernelContractDeathTest, BufferedAnswerLongerThanTheCallersOutputBuffer) {
    // The registry is reset because interface registration writes under the machine's
    // DeviceClasses keys. link.Length is in bytes, so half of it is the character count.
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            simreg::ResetRegistry();
            PDRIVER_OBJECT driver;
            PDEVICE_OBJECT device = MakeDevice(&driver);
            driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = 9;  // one more than the caller's 8 bytes
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_SUCCESS;
            };
            simpnp::DeviceRecord record;
            record.instancePath = u"ROOT\\DEATH\\0000";
            simpnp::RegisterDevice(device, record);
            UNICODE_STRING link{};
            IoRegisterDeviceInterface(device, &kClass, nullptr, &link);
            IoSetDeviceInterfaceState(&link, TRUE);
            PEPROCESS process = simk::CreateProcess("app.exe");
            HANDLE handle = nullptr;
            simk::OpenDeviceInterface(process, std::u16string(link.Buffer, link.Length / 2), &handle);
            void* out = simk::UserAllocate(process, 8);
            simk::UserDeviceIoControl(process, handle, CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, 0), nullptr, 0, out,
                                      8, nullptr);
        },
        "VERIFIER STOP: IRP .* completed with Information 9 for an output buffer of 8 bytes");
}

}  // namespace
