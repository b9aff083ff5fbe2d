// Every broken kernel contract stops the machine with a clear message.
#include "kernel_fixture.h"

namespace {

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A driver object with one device whose every request completes at once.
PDEVICE_OBJECT MakeDevice(PDRIVER_OBJECT* driverOut, const char* module = "deathtest") {
    PDRIVER_OBJECT driver = simk::CreateDriverObject(u"deathtest", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\deathtest",
                                                     module, nullptr);
    for (auto& f : driver->MajorFunction) f = CompleteAtOnce;
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *driverOut = driver;
    return device;
}

class KernelContractDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KernelContractDeathTest, IrpCompletedTwice) {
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

TEST_F(KernelContractDeathTest, SpinLockReleasedByAnotherThread) {
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            static KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            simk::StartSystemThread([] {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                KeLowerIrql(old);  // leaves the lock held by this thread
            });
            simk::RunUntilIdle();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeReleaseSpinLock(&lock, old);
        },
        "VERIFIER STOP: spin lock .* released by a thread that does not own it");
}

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
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, POOL_TAG('A', 'a', 'a', 'a'));
            ExFreePoolWithTag(p, POOL_TAG('B', 'b', 'b', 'b'));
        },
        "VERIFIER STOP: ExFreePoolWithTag .* with tag Bbbb; the block was allocated with tag Aaaa");
    EXPECT_DEATH(
        {
            simk::CreateKernel();
            void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, POOL_TAG('A', 'a', 'a', 'a'));
            ExFreePool(p);
            ExFreePool(p);
        },
        "VERIFIER STOP: ExFreePool .* not an allocated pool block");
}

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

NTSTATUS PendForever(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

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

}  // namespace
