// I/O manager of the simulated kernel: device stacks, IRP completion, threaded
// IRPs, cancel, remove locks, work items, power requests, pool and error log.
#include "kernel_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using simk::kTicksPerMs;

// A three-level stack (pdo <- fdo <- filter) of one test driver. The upper
// two forward every request with a completion routine that records its call.
struct Stack;
Stack* g_stack = nullptr;

struct Stack {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr, fdo = nullptr, filter = nullptr;
    std::vector<std::string> trace;
    bool fdoHoldsIrp = false;       // fdo's routine returns STATUS_MORE_PROCESSING_REQUIRED
    bool pdoPends = false;          // pdo marks pending and keeps the IRP
    bool pdoCancelable = false;     // with a cancel routine
    PIRP held = nullptr;
    BOOLEAN filterSawPending = FALSE;

    const char* Name(PDEVICE_OBJECT d) const {
        return d == pdo ? "pdo" : d == fdo ? "fdo" : d == filter ? "filter" : d == nullptr ? "null" : "?";
    }
};

NTSTATUS OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* name = static_cast<const char*>(context);
    g_stack->trace.push_back(std::string("complete ") + name + " dev=" + g_stack->Name(device));
    if (std::string(name) == "filter") g_stack->filterSawPending = irp->PendingReturned;
    if (std::string(name) == "fdo" && g_stack->fdoHoldsIrp) return STATUS_MORE_PROCESSING_REQUIRED;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

void CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
    g_stack->trace.push_back(std::string("cancel dev=") + g_stack->Name(device));
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_stack->held = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Stack& s = *g_stack;
    s.trace.push_back(std::string("dispatch ") + s.Name(device));
    if (device == s.pdo) {
        if (s.pdoPends) {
            IoMarkIrpPending(irp);
            s.held = irp;
            if (s.pdoCancelable) IoSetCancelRoutine(irp, CancelHeld);
            return STATUS_PENDING;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 7;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT lower = simk::AttachedTo(device);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnComplete, const_cast<char*>(s.Name(device)), TRUE, TRUE, TRUE);
    return IoCallDriver(lower, irp);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    if (device != g_stack->pdo) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(simk::AttachedTo(device), irp);
    }
    // Echo: output = input with every byte + 1.
    auto* buf = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG in = loc->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = loc->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG n = in < out ? in : out;
    for (ULONG i = 0; i < n; ++i) buf[i] = static_cast<UCHAR>(buf[i] + 1);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = n;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

class IoTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        g_stack = &stack_;
        stack_.driver = simk::CreateDriverObject(u"iotest", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\iotest",
                                                 "iotest", nullptr);
        for (auto& f : stack_.driver->MajorFunction) f = Dispatch;
        stack_.driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
        ASSERT_EQ(IoCreateDevice(stack_.driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stack_.pdo), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(stack_.driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stack_.fdo), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(stack_.driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stack_.filter), STATUS_SUCCESS);
        EXPECT_EQ(IoAttachDeviceToDeviceStack(stack_.fdo, stack_.pdo), stack_.pdo);
        EXPECT_EQ(IoAttachDeviceToDeviceStack(stack_.filter, stack_.pdo), stack_.fdo);  // attaches to the top
        for (PDEVICE_OBJECT d : {stack_.pdo, stack_.fdo, stack_.filter}) d->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    void TearDown() override {
        if (stack_.driver) {
            IoDetachDevice(stack_.fdo);
            IoDetachDevice(stack_.pdo);
            IoDeleteDevice(stack_.filter);
            IoDeleteDevice(stack_.fdo);
            IoDeleteDevice(stack_.pdo);
            simk::DeleteDriverObject(stack_.driver);
        }
        g_stack = nullptr;
        KernelTest::TearDown();
    }
    PIRP NewIrp() {
        PIRP irp = IoAllocateIrp(stack_.filter->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return irp;
    }
    Stack stack_;
};

TEST_F(IoTest, StackShape) {
    EXPECT_EQ(stack_.pdo->StackSize, 1);
    EXPECT_EQ(stack_.fdo->StackSize, 2);
    EXPECT_EQ(stack_.filter->StackSize, 3);
    EXPECT_EQ(IoGetAttachedDevice(stack_.pdo), stack_.filter);
    EXPECT_EQ(simk::StackBottom(stack_.filter), stack_.pdo);
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(stack_.filter);
    EXPECT_EQ(lower, stack_.fdo);
    EXPECT_EQ(simk::DeviceReferenceCount(stack_.fdo), 1);
    ObDereferenceObject(lower);
    EXPECT_EQ(simk::DeviceReferenceCount(stack_.fdo), 0);
    EXPECT_TRUE(simk::DriverHasDevices(stack_.driver));
    // The extension is zeroed and follows the object.
    auto* ext = static_cast<UCHAR*>(stack_.pdo->DeviceExtension);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ext[i], 0);
}

TEST_F(IoTest, CompletionWalksUpWithTheRightDeviceObjects) {
    PIRP irp = NewIrp();
    EXPECT_EQ(IoCallDriver(stack_.filter, irp), STATUS_SUCCESS);
    EXPECT_EQ(stack_.trace, (std::vector<std::string>{"dispatch filter", "dispatch fdo", "dispatch pdo",
                                                      "complete fdo dev=fdo", "complete filter dev=filter"}));
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoFreeIrp(irp);
}

TEST_F(IoTest, MoreProcessingRequiredStopsTheWalkUntilCompletedAgain) {
    stack_.fdoHoldsIrp = true;
    PIRP irp = NewIrp();
    IoCallDriver(stack_.filter, irp);
    EXPECT_EQ(stack_.trace.back(), "complete fdo dev=fdo");
    // The fdo owns the IRP at its own location now and completes it again.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, stack_.fdo);
    stack_.trace.clear();
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(stack_.trace, (std::vector<std::string>{"complete filter dev=filter"}));
    IoFreeIrp(irp);
}

TEST_F(IoTest, PendingPropagatesUpTheStack) {
    stack_.pdoPends = true;
    PIRP irp = NewIrp();
    EXPECT_EQ(IoCallDriver(stack_.filter, irp), STATUS_PENDING);
    ASSERT_NE(stack_.held, nullptr);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_TRUE(stack_.filterSawPending);
    IoFreeIrp(irp);
}

TEST_F(IoTest, CancelCallsTheCancelRoutineWithTheLockHeld) {
    stack_.pdoPends = true;
    stack_.pdoCancelable = true;
    PIRP irp = NewIrp();
    IoCallDriver(stack_.filter, irp);
    stack_.trace.clear();
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(stack_.trace, (std::vector<std::string>{"cancel dev=pdo", "complete fdo dev=fdo",
                                                      "complete filter dev=filter"}));
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine any more
    IoFreeIrp(irp);
}

TEST_F(IoTest, ThreadedIoctlCopiesOutputSetsEventAndFreesTheIrp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    UCHAR in[4] = {1, 2, 3, 4};
    UCHAR out[8] = {};
    ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
    PIRP irp = IoBuildDeviceIoControlRequest(code, stack_.filter, in, sizeof in, out, sizeof out, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(stack_.filter, irp), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_EQ(std::vector<UCHAR>(out, out + 8), (std::vector<UCHAR>{2, 3, 4, 5, 0, 0, 0, 0}));
    EXPECT_TRUE(simk::OutstandingPool().empty());  // IRP and its buffer are gone

    simk::InjectFault(simk::Fault::IrpAllocation);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(code, stack_.filter, in, 4, out, 8, FALSE, &done, &iosb), nullptr);
}

TEST_F(IoTest, SynchronousFsdReadCopiesBufferedDataBack) {
    stack_.filter->Flags |= DO_BUFFERED_IO;
    stack_.driver->MajorFunction[IRP_MJ_READ] = [](PDEVICE_OBJECT device, PIRP irp) -> NTSTATUS {
        if (device != g_stack->pdo) {
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(simk::AttachedTo(device), irp);
        }
        PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
        auto* buf = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        for (ULONG i = 0; i < loc->Parameters.Read.Length; ++i) buf[i] = static_cast<char>('a' + i);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 3;  // fewer bytes than asked: only these come back
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    char data[6] = {'-', '-', '-', '-', '-', '-'};
    LARGE_INTEGER offset{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, stack_.filter, data, sizeof data, &offset, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(stack_.filter, irp), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    EXPECT_EQ(std::string(data, 6), "abc---");
    EXPECT_TRUE(simk::OutstandingPool().empty());
}

TEST_F(IoTest, RemoveLockWaitsForOutstandingHolds) {
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 0, 0, 0);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the remover's own hold
    bool workerHolds = false, removed = false;
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    simk::StartSystemThread([&] {
        EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
        workerHolds = true;
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        IoReleaseRemoveLock(&lock, nullptr);
    });
    simk::RunUntilIdle();
    ASSERT_TRUE(workerHolds);
    simk::StartSystemThread([&] {
        LARGE_INTEGER d = RelativeMs(100);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        KeSetEvent(&release, 0, FALSE);
    });
    IoReleaseRemoveLockAndWait(&lock, nullptr);
    removed = true;
    EXPECT_TRUE(removed);
    EXPECT_EQ(simk::Now(), 100 * kTicksPerMs);  // waited for the worker's release
    EXPECT_EQ(lock.Common.IoCount, 0);
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
}

TEST_F(IoTest, WorkItemHoldsADeviceReferenceUntilItsRoutineReturns) {
    struct Ctx {
        PIO_WORKITEM item;
        LONG refsInside = -1;
        KIRQL irql = 0xFF;
        bool deletedInside = false;
    } ctx;
    ctx.item = IoAllocateWorkItem(stack_.pdo);
    ASSERT_NE(ctx.item, nullptr);
    IoQueueWorkItem(
        ctx.item,
        [](PDEVICE_OBJECT device, PVOID c) {
            auto* x = static_cast<Ctx*>(c);
            x->refsInside = simk::DeviceReferenceCount(device);
            x->irql = KeGetCurrentIrql();
            x->deletedInside = simk::DeviceObjectDeleted(device);
            IoFreeWorkItem(x->item);  // a routine may free its own item
        },
        DelayedWorkQueue, &ctx);
    EXPECT_EQ(simk::DeviceReferenceCount(stack_.pdo), 1);
    simk::RunUntilIdle();
    EXPECT_EQ(ctx.refsInside, 1);
    EXPECT_EQ(ctx.irql, PASSIVE_LEVEL);
    EXPECT_EQ(simk::DeviceReferenceCount(stack_.pdo), 0);
    EXPECT_TRUE(simk::OutstandingPool().empty());

    simk::InjectFault(simk::Fault::WorkItemAllocation);
    EXPECT_EQ(IoAllocateWorkItem(stack_.pdo), nullptr);
}

TEST_F(IoTest, PowerRequestGoesToTheTopAndCallsBack) {
    struct Seen {
        UCHAR minor = 0xFF;
        NTSTATUS status = 0;
        PDEVICE_OBJECT device = nullptr;
    } seen;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PIRP irp = nullptr;
    stack_.filter->Flags |= DO_POWER_PAGABLE;
    simk::SetNonPagablePowerIrql(DISPATCH_LEVEL);
    stack_.driver->MajorFunction[IRP_MJ_POWER] = [](PDEVICE_OBJECT device, PIRP irp) -> NTSTATUS {
        g_stack->trace.push_back(std::string("power ") + g_stack->Name(device) + " irql " +
                                 std::to_string(KeGetCurrentIrql()));
        PoStartNextPowerIrp(irp);
        if (device != g_stack->pdo) {
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(simk::AttachedTo(device), irp);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(PoRequestPowerIrp(
                  stack_.pdo, IRP_MN_SET_POWER, d0,
                  [](PDEVICE_OBJECT device, UCHAR minor, POWER_STATE, PVOID c, PIO_STATUS_BLOCK iosb) {
                      auto* s = static_cast<Seen*>(c);
                      s->minor = minor;
                      s->status = iosb->Status;
                      s->device = device;
                  },
                  &seen, &irp),
              STATUS_PENDING);
    EXPECT_NE(irp, nullptr);
    // Pageable devices get power IRPs at PASSIVE_LEVEL, the others at the machine's setting.
    EXPECT_EQ(stack_.trace, (std::vector<std::string>{"power filter irql 0", "power fdo irql 2", "power pdo irql 2"}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(seen.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(seen.status, STATUS_SUCCESS);
    EXPECT_EQ(seen.device, stack_.pdo);
    EXPECT_EQ(simk::StartNextPowerIrpCount(), 3u);
    EXPECT_TRUE(simk::OutstandingPool().empty());
    PoSetPowerState(stack_.fdo, DevicePowerState, d0);
    ASSERT_EQ(simk::PowerStateCalls().size(), 1u);
    EXPECT_EQ(simk::PowerStateCalls()[0].device, stack_.fdo);
}

TEST_F(IoTest, DeletedDeviceMemoryLivesUntilTheLastReference) {
    PDEVICE_OBJECT extra;
    ASSERT_EQ(IoCreateDevice(stack_.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &extra), STATUS_SUCCESS);
    ObReferenceObject(extra);
    IoDeleteDevice(extra);
    EXPECT_TRUE(simk::DeviceObjectDeleted(extra));
    EXPECT_EQ(simk::DeviceReferenceCount(extra), 1);
    for (PDEVICE_OBJECT d = stack_.driver->DeviceObject; d; d = d->NextDevice) EXPECT_NE(d, extra);
    ObDereferenceObject(extra);
    EXPECT_TRUE(simk::DeviceObjectDeleted(extra));

    simk::InjectFault(simk::Fault::CreateDevice);
    PDEVICE_OBJECT none = reinterpret_cast<PDEVICE_OBJECT>(1);
    EXPECT_EQ(IoCreateDevice(stack_.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &none),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(none, nullptr);
    simk::InjectFault(simk::Fault::AttachDevice);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(stack_.fdo, stack_.pdo), nullptr);
}

// A filter passes REMOVE down, the device below deletes itself, and only
// then does the filter detach from it: the deleted object must still be
// there for IoDetachDevice (the sanitizer build catches a use after free).
TEST_F(IoTest, DeletedDeviceStaysUntilTheDeviceAboveDetaches) {
    PDEVICE_OBJECT lower, upper;
    ASSERT_EQ(IoCreateDevice(stack_.driver, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(stack_.driver, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    IoDeleteDevice(lower);
    EXPECT_TRUE(simk::DeviceObjectDeleted(lower));
    EXPECT_EQ(lower->AttachedDevice, upper);
    EXPECT_EQ(simk::AttachedTo(upper), lower);
    IoDetachDevice(lower);
    EXPECT_EQ(simk::AttachedTo(upper), nullptr);
    IoDeleteDevice(upper);
    EXPECT_TRUE(simk::DeviceObjectDeleted(upper));
}

TEST_F(IoTest, ErrorLogRecordsTheInsertionString) {
    const char16_t text[] = u"clock lost";
    UCHAR size = static_cast<UCHAR>(sizeof(IO_ERROR_LOG_PACKET) + sizeof text);
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(stack_.fdo, size));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->ErrorCode, 0);
    entry->ErrorCode = STATUS_DEVICE_DATA_ERROR;
    entry->UniqueErrorValue = 42;
    entry->NumberOfStrings = 1;
    entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
    std::memcpy(reinterpret_cast<UCHAR*>(entry) + entry->StringOffset, text, sizeof text);
    IoWriteErrorLogEntry(entry);
    auto log = simk::ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].ioObject, stack_.fdo);
    EXPECT_EQ(log[0].errorCode, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(log[0].uniqueErrorValue, 42u);
    EXPECT_EQ(log[0].text, u"clock lost");
    EXPECT_TRUE(simk::OutstandingPool().empty());

    struct Row {
        int size;
        bool ok;
    } rows[] = {{39, false}, {40, true}, {240, true}, {241, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        PVOID e = IoAllocateErrorLogEntry(stack_.fdo, static_cast<UCHAR>(r.size));
        EXPECT_EQ(e != nullptr, r.ok);
        if (e) IoFreeErrorLogEntry(e);
    }
    simk::InjectFault(simk::Fault::ErrorLogAllocation);
    EXPECT_EQ(IoAllocateErrorLogEntry(stack_.fdo, 64), nullptr);
}

TEST_F(KernelTest, PoolIsTrackedByModuleAndTag) {
    RegisterTestProgramAs("testimage");
    const ULONG tagA = POOL_TAG('T', 's', 't', 'A'), tagB = POOL_TAG('T', 's', 't', 'B');
    auto* a = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 24, tagA));
    auto* b = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, tagB));
    auto* c = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_PAGED, 8, tagB));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a[0], 0xCD);  // not zeroed
    EXPECT_EQ(b[23], 0);    // zeroed
    auto tags = simk::OutstandingPoolByTag("testimage");
    EXPECT_EQ(tags, (std::map<std::string, std::size_t>{{"TstA", 1}, {"TstB", 2}}));
    EXPECT_TRUE(simk::OutstandingPoolByTag("ntoskrnl").empty());
    auto all = simk::OutstandingPool();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].address, a);
    EXPECT_EQ(all[0].size, 24u);
    EXPECT_EQ(all[2].type, PagedPool);
    ExFreePoolWithTag(a, tagA);
    ExFreePool(b);
    ExFreePoolWithTag(c, tagB);
    EXPECT_TRUE(simk::OutstandingPool().empty());
    simk::UnregisterModule("testimage");
}

TEST_F(KernelTest, HandlerSeesTheStopInsteadOfAnAbort) {
    struct Stopped {
        std::string message;
    };
    simk::SetVerifierHandler([](const std::string& m) { throw Stopped{m}; });
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, POOL_TAG('O', 'w', 'n', 'r'));
    std::string caught;
    try {
        ExFreePoolWithTag(p, POOL_TAG('T', 'h', 'f', 't'));
    } catch (const Stopped& s) {
        caught = s.message;
    }
    simk::SetVerifierHandler(nullptr);
    EXPECT_NE(caught.find("with tag Thft; the block was allocated with tag Ownr"), std::string::npos) << caught;
    ASSERT_FALSE(simk::VerifierMessages().empty());
    EXPECT_EQ(simk::VerifierMessages().back(), caught);
    ExFreePoolWithTag(p, POOL_TAG('O', 'w', 'n', 'r'));  // the block was left alone
}

TEST_F(KernelTest, PoolFaultsSkipThenFail) {
    const ULONG tag = POOL_TAG('F', 'l', 't', 'X');
    struct Row {
        const char* what;
        bool byTag;
        std::uint32_t skip, count;
        std::vector<bool> expectOk;
    } rows[] = {
        {"first call fails", false, 0, 1, {false, true, true}},
        {"after two successes", false, 2, 1, {true, true, false, true}},
        {"two in a row", true, 1, 2, {true, false, false, true}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        simk::ClearFaults();
        if (r.byTag)
            simk::InjectPoolFault(tag, r.skip, r.count);
        else
            simk::InjectFault(simk::Fault::PoolAllocation, r.skip, r.count);
        std::size_t failed = 0;
        for (std::size_t i = 0; i < r.expectOk.size(); ++i) {
            void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8 + i, tag);
            EXPECT_EQ(p != nullptr, r.expectOk[i]) << "call " << i;
            if (p) ExFreePoolWithTag(p, tag);
            // Every injected failure is on record: tag, size and who asked.
            if (p == nullptr) {
                const std::vector<simk::FailedPoolAllocation> record = simk::FailedPoolAllocations();
                ASSERT_EQ(record.size(), ++failed);
                EXPECT_EQ(record.back().tag, tag);
                EXPECT_EQ(record.back().size, 8 + i);
                EXPECT_EQ(record.back().module, "ntoskrnl");
            }
        }
    }
    // A tag fault does not touch other tags.
    simk::ClearFaults();
    simk::InjectPoolFault(tag, 0, 5);
    void* other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, POOL_TAG('O', 't', 'h', 'r'));
    EXPECT_NE(other, nullptr);
    ExFreePool(other);
}

TEST_F(KernelTest, SystemRoutineLookupFindsKernelExportsOnly) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"KeSetEvent");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&KeSetEvent));
    RtlInitUnicodeString(&name, u"malloc");  // a host library routine, not a kernel export
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    RtlInitUnicodeString(&name, u"NoSuchRoutine");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    simk::HideSystemRoutine(u"KeSetEvent");
    RtlInitUnicodeString(&name, u"KeSetEvent");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    simk::ClearFaults();
    simk::InjectFault(simk::Fault::SystemRoutineLookup);
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    EXPECT_NE(MmGetSystemRoutineAddress(&name), nullptr);
}

}  // namespace
