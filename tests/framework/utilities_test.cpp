// Kernel utilities: status mapping, lists, pool strings, error-log entries,
// work items and timers, synchronous sends with a time-out, user buffers.
#include <errors.h>
#include <intrusive_list.h>
#include <lower_device.h>
#include <pool_buffers.h>
#include <user_objects.h>
#include <work_items.h>

#include <atomic>
#include <cstring>

#include "kernel_fixture.h"

// Hands the tests the addresses of a TimerWorkItem's m_timer and m_dpc members, so a test can
// cancel the timer and queue the DPC by hand, as the kernel does at expiry.
struct TimerWorkItemTestAccess {
    static PKTIMER Timer(TimerWorkItem& t) { return &t.m_timer; }
    static PKDPC Dpc(TimerWorkItem& t) { return &t.m_dpc; }
};

namespace fwtest {
namespace {

// These USBD status values are passed as the second argument of MapStatusToXstatus; the last two
// have the top bit set, so they are negative once cast to LONG.
constexpr LONG kUsbdSuccess = 0;
constexpr LONG kUsbdStallPid = static_cast<LONG>(0xC0000004);
constexpr LONG kUsbdDeviceGone = static_cast<LONG>(0xC0007000);

// Each row pairs an NTSTATUS and a USBD status with the expected XSTATUS. Success and pending give
// 0 even with a stall, so a successful NTSTATUS is checked before the USBD status. A timeout gives
// XSTATUS_TIMEOUT whatever the USBD status is. Only STATUS_UNSUCCESSFUL falls through to the USBD
// status: device gone gives DEVICE_REMOVED, a stall gives STALL_PID, and USBD success gives
// 0xE0000001.
TEST(MapStatusToXstatusTest, Table) {
    struct Row {
        const char* name;
        NTSTATUS status;
        LONG usbd;
        XSTATUS expected;
    } rows[] = {
        {"success", STATUS_SUCCESS, kUsbdStallPid, 0},
        {"pending is a success", STATUS_PENDING, kUsbdStallPid, 0},
        {"buffer overflow is a warning, not a success", STATUS_BUFFER_OVERFLOW, kUsbdSuccess,
         0x80000005u | kXstatusCustomerBit},
        {"no such device", STATUS_NO_SUCH_DEVICE, kUsbdStallPid, XSTATUS_DEVICE_REMOVED},
        {"delete pending", STATUS_DELETE_PENDING, kUsbdSuccess, XSTATUS_DEVICE_REMOVED},
        {"device not connected", STATUS_DEVICE_NOT_CONNECTED, kUsbdSuccess, XSTATUS_DEVICE_REMOVED},
        {"io timeout with usbd success", STATUS_IO_TIMEOUT, kUsbdSuccess, XSTATUS_TIMEOUT},
        {"io timeout with usbd stall", STATUS_IO_TIMEOUT, kUsbdStallPid, XSTATUS_TIMEOUT},
        {"io timeout with device gone", STATUS_IO_TIMEOUT, kUsbdDeviceGone, XSTATUS_TIMEOUT},
        {"cancelled", STATUS_CANCELLED, kUsbdStallPid, XSTATUS_ABORTED},
        {"unsuccessful with usbd success", STATUS_UNSUCCESSFUL, kUsbdSuccess, 0xE0000001u},
        {"failure with device gone", STATUS_UNSUCCESSFUL, kUsbdDeviceGone, XSTATUS_DEVICE_REMOVED},
        {"failure with stall pid", STATUS_UNSUCCESSFUL, kUsbdStallPid, XSTATUS_USBD_STATUS_STALL_PID},
    };
    for (const Row& row : rows) {
        // SCOPED_TRACE puts the row's name on any failure inside the loop.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MapStatusToXstatus(row.status, row.usbd), row.expected);
    }
    // Pins the exact value of the stall constant, so the stall row checks a number and not only a
    // name.
    EXPECT_EQ(XSTATUS_USBD_STATUS_STALL_PID, 0xEF000004u);
}

// Two separate links let one object sit on two IntrusiveLists at the same time; each list is told
// which link is its own.
struct Node {
    int value;
    IntrusiveListLink a;
    IntrusiveListLink b;
};

TEST(IntrusiveListTest, NodeOnTwoListsAtOnce) {
    IntrusiveList listA, listB;
    // Init takes the byte offset of the list's link inside the node, so listA only touches `a` and
    // listB only touches `b`.
    listA.Init(offsetof(Node, a));
    listB.Init(offsetof(Node, b));
    Node n1{1, {}, {}}, n2{2, {}, {}}, n3{3, {}, {}};
    for (Node* n : {&n1, &n2, &n3}) listA.Append(n);
    // listB holds n3 before n1, the reverse of listA's order, so the two orders are shown to be
    // independent.
    listB.Append(&n3);
    listB.Append(&n1);

    // Removing from one list leaves the other untouched; a node is removed
    // only from the list that owns it.
    EXPECT_FALSE(listB.Remove(&n2));
    // Removing n1 from listA unlinks only n1.a; n1.b still keeps it on listB.
    EXPECT_TRUE(listA.Remove(&n1));
    EXPECT_FALSE(listA.Contains(&n1));
    EXPECT_TRUE(listB.Contains(&n1));

    std::vector<int> order;
    // Walks listA from first through Next, which follows the link at listA's offset; with n1 gone
    // the order is 2, 3.
    for (void* p = listA.first; p != nullptr; p = listA.Next(p)) order.push_back(static_cast<Node*>(p)->value);
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    EXPECT_EQ(static_cast<Node*>(listA.last)->value, 3);

    // PopFront returns listB's nodes in append order, then nullptr once the list is empty.
    EXPECT_EQ(listB.PopFront(), &n3);
    EXPECT_EQ(listB.PopFront(), &n1);
    EXPECT_EQ(listB.PopFront(), nullptr);
    EXPECT_EQ(listB.last, nullptr);
    // A popped node's link has its owner cleared.
    EXPECT_EQ(n1.b.owner, nullptr);
    // Removing the tail (n3) and then the head (n2) empties listA and resets last to nullptr.
    EXPECT_TRUE(listA.Remove(&n3));
    EXPECT_TRUE(listA.Remove(&n2));
    EXPECT_TRUE(listA.IsEmpty());
    EXPECT_EQ(listA.last, nullptr);
}

class UtilitiesTest : public KernelTest {};

TEST_F(UtilitiesTest, PoolStringsAndBuffers) {
    {
        PoolWideString multi;
        // AppendMultiSz adds the string and its terminator and keeps the extra final null: "a"
        // becomes a\0\0, 3 UTF-16 units, which is 6 bytes.
        ASSERT_TRUE(multi.AppendMultiSz(u"a", PagedPool));
        EXPECT_EQ(multi.sizeBytes, 6u);
        EXPECT_EQ(std::u16string(multi.buffer, 3), std::u16string(u"a\0\0", 3));
        // The second string goes where the final null was: a\0b\0\0, 5 units, which is 10 bytes.
        ASSERT_TRUE(multi.AppendMultiSz(u"b", PagedPool));
        EXPECT_EQ(std::u16string(multi.buffer, 5), std::u16string(u"a\0b\0\0", 5));
        // Only one KnMS allocation is live after two appends, so the earlier buffer is no longer
        // counted.
        EXPECT_EQ(PoolCount("KnMS"), 1u);

        // A failed append keeps the held value.
        simk::InjectPoolFault(POOL_TAG('K', 'n', 'M', 'S'));
        // With the next KnMS allocation failing, the append reports false and sizeBytes stays at
        // the 10 bytes of a\0b\0\0.
        EXPECT_FALSE(multi.AppendMultiSz(u"c", PagedPool));
        EXPECT_EQ(multi.sizeBytes, 10u);

        PoolWideString counted;
        // Length is 4 bytes, so the source is two characters even though the buffer holds "xyz".
        // AssignCounted copies only those and adds a terminator: 3 units, 6 bytes.
        UNICODE_STRING source{4, 4, const_cast<PWSTR>(u"xyz")};  // two characters, not terminated
        ASSERT_TRUE(counted.AssignCounted(source));
        EXPECT_EQ(std::u16string(counted.buffer), u"xy");
        EXPECT_EQ(counted.sizeBytes, 6u);
    }
    // Once both strings leave scope, neither tag has a live allocation left.
    EXPECT_EQ(PoolCount("KnMS"), 0u);
    EXPECT_EQ(PoolCount("KnSB"), 0u);

    // Filling `out` with 'q' first shows exactly which units CopyWideString writes.
    WCHAR out[4] = {u'q', u'q', u'q', u'q'};
    // With room for 1 unit only the terminator fits: 0 characters are copied, out[0] becomes 0,
    // and out[1] keeps its 'q'.
    EXPECT_EQ(CopyWideString(out, u"hello", 1), 0u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], u'q');
    // With room for 4 units, 3 characters ("hel") and the terminator are written, and the count 3
    // is returned.
    EXPECT_EQ(CopyWideString(out, u"hello", 4), 3u);
    EXPECT_EQ(std::u16string(out), u"hel");

    // Allocate(16) gives 16 zeroed bytes. Allocate(0) succeeds with data null, and no lbtb
    // allocation remains, so the 16-byte buffer was released.
    ByteBuffer buffer{};
    ASSERT_TRUE(buffer.Allocate(16));
    EXPECT_EQ(buffer.size, 16u);
    EXPECT_EQ(buffer.data[15], 0);
    EXPECT_TRUE(buffer.Allocate(0));
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(PoolCount("lbtb"), 0u);
}

// Entry size is a 40-byte header plus 2 bytes per character plus a 2-byte terminator. At 99
// characters that is 40 + 198 + 2 = 240, the limit checked below; the 100- and 250-character rows
// are cut to 99.
TEST_F(UtilitiesTest, ErrorLogTextIsCutTo99Characters) {
    struct Row {
        std::size_t length;
        std::size_t expectedChars;
    } rows[] = {{0, 0}, {3, 3}, {99, 99}, {100, 99}, {250, 99}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        simk::ClearErrorLog();
        std::u16string text;
        // Letters cycle a..z, so a cut at the wrong place shows in the text comparison.
        for (std::size_t i = 0; i < row.length; ++i) text.push_back(static_cast<char16_t>(u'a' + i % 26));
        WriteErrorLogText(driver_, text.c_str(), STATUS_INSUFFICIENT_RESOURCES);
        auto log = simk::ErrorLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, text.substr(0, row.expectedChars));
        EXPECT_EQ(log[0].entrySize, 40 + row.expectedChars * 2 + 2);
        EXPECT_LE(log[0].entrySize, 240u);
        EXPECT_EQ(log[0].stringOffset, 40);
        EXPECT_EQ(log[0].numberOfStrings, 1);
        // The error code is the same whatever the text, and stringOffset 40 places the text right
        // after the header.
        EXPECT_EQ(static_cast<ULONG>(log[0].errorCode), 0xE0070003u);
        EXPECT_EQ(log[0].finalStatus, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(log[0].uniqueErrorValue, 0u);
    }
    simk::ClearErrorLog();
    // When the entry allocation fails, nothing is logged. A null driver object also logs nothing.
    simk::InjectFault(simk::Fault::ErrorLogAllocation);
    WriteErrorLogText(driver_, u"lost", STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(simk::ErrorLog().empty());
    WriteErrorLogText(nullptr, u"no object", STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(simk::ErrorLog().empty());
}

// A device object for work items.
class WorkItemTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The extension is sized for FrameworkDeviceExtension. Clearing DO_DEVICE_INITIALIZING
        // marks the device ready for the work items queued against it.
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(FrameworkDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &device_),
                  STATUS_SUCCESS);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    void TearDown() override {
        // Each test must have drained or cancelled its work before the device is deleted here.
        IoDeleteDevice(device_);
        KernelTest::TearDown();
    }

    // `calls` collects the argument of each run, and `irql` starts at 0xFF so a run that never
    // happened stays visible. When `block` is set, the callback waits on it, and `finished` is set
    // only after that wait returns.
    struct Record {
        std::vector<int> calls;
        KIRQL irql = 0xFF;
        PKEVENT block = nullptr;
        bool finished = false;
    };
    // Matches the (device, context, argument) callback shape: the context is the Record, and the
    // argument is an int packed by Arg.
    static void Callback(PDEVICE_OBJECT, void* context, void* argument) {
        auto* record = static_cast<Record*>(context);
        record->irql = KeGetCurrentIrql();
        record->calls.push_back(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
        if (record->block != nullptr) KeWaitForSingleObject(record->block, Executive, KernelMode, FALSE, nullptr);
        record->finished = true;
    }
    // Packs an int into a pointer through intptr_t; Callback reverses it.
    static void* Arg(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }
    // A system thread sets `release` after `ms` of machine time: a callback
    // blocked on it finishes while the test waits for it.
    static void ReleaseAfterMs(KEVENT& release, LONG ms) {
        // The lambda captures `release` by reference, so the event must stay alive until the
        // thread has set it; each test waits in WaitIdle or Cancel before the event leaves scope.
        simk::StartSystemThread([&release, ms] {
            LARGE_INTEGER delay = RelativeMs(ms);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
        });
    }

    PDEVICE_OBJECT device_ = nullptr;
};

// Two queues before anything runs: the second triple replaces the first, and WaitIdle then drops
// the pending one, so nothing runs.
TEST_F(WorkItemTest, HelperRunsOnlyTheLastQueuedCallbackAtPassive) {
    WorkItemHelper helper;
    Record record;
    ASSERT_TRUE(helper.Queue(device_, Callback, &record, Arg(1), DelayedWorkQueue));
    ASSERT_TRUE(helper.Queue(device_, Callback, &record, Arg(2), DelayedWorkQueue));
    EXPECT_FALSE(helper.IsIdle());
    // Waiting drops a triple that has not run yet: the work item runs empty.
    helper.WaitIdle();
    EXPECT_TRUE(record.calls.empty());
    EXPECT_TRUE(helper.IsIdle());

    ASSERT_TRUE(helper.Queue(device_, Callback, &record, Arg(3), DelayedWorkQueue));
    ASSERT_TRUE(helper.Queue(device_, Callback, &record, Arg(4), DelayedWorkQueue));
    // Of 3 and 4 only the last queued triple runs, once, at PASSIVE_LEVEL.
    simk::RunUntilIdle();
    EXPECT_EQ(record.calls, std::vector<int>{4});
    EXPECT_EQ(record.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(helper.IsIdle());
}

// The work item has already taken its callback and runs it (the helper
// holds no work item any more): WaitIdle still waits for it to return.
TEST_F(WorkItemTest, HelperWaitIdleWaitsForARunningCallback) {
    WorkItemHelper helper;
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    Record record;
    record.block = &release;
    ASSERT_TRUE(helper.Queue(device_, Callback, &record, Arg(1), DelayedWorkQueue));
    // The work item calls the callback with 1, which then blocks on `release`, so `finished` is
    // still false.
    simk::RunUntilIdle();
    ASSERT_EQ(record.calls, std::vector<int>{1});
    ASSERT_FALSE(record.finished);

    // The event is set after 40 ms of machine time, so WaitIdle must block at least that long.
    ReleaseAfterMs(release, 40);
    const simk::Ticks before = simk::Now();
    helper.WaitIdle();
    EXPECT_TRUE(record.finished);
    EXPECT_GE(simk::Now() - before, 40 * simk::kTicksPerMs);
    EXPECT_TRUE(helper.IsIdle());
}

TEST_F(WorkItemTest, HelperAllocationFailureLeavesItIdle) {
    WorkItemHelper helper;
    Record record;
    // With the work-item allocation failing, Queue returns false, the helper stays idle and no
    // callback runs; the next Queue succeeds again.
    simk::InjectFault(simk::Fault::WorkItemAllocation);
    EXPECT_FALSE(helper.Queue(device_, Callback, &record, Arg(1), DelayedWorkQueue));
    EXPECT_TRUE(helper.IsIdle());
    simk::RunUntilIdle();
    EXPECT_TRUE(record.calls.empty());
    // The next queue works normally.
    EXPECT_TRUE(helper.Queue(device_, Callback, &record, Arg(2), DelayedWorkQueue));
    simk::RunUntilIdle();
    EXPECT_EQ(record.calls, std::vector<int>{2});
}

// Armed for 100 ms: nothing has run at 99 ms, and by 101 ms the callback has run once at
// PASSIVE_LEVEL.
TEST_F(WorkItemTest, TimerRunsCallbackAfterItsTime) {
    TimerWorkItem timer;
    Record record;
    const simk::Ticks start = simk::Now();
    timer.Arm(100, device_, Callback, &record, Arg(7));
    simk::AdvanceMs(99);
    EXPECT_TRUE(record.calls.empty());
    simk::AdvanceMs(2);
    EXPECT_EQ(record.calls, std::vector<int>{7});
    EXPECT_EQ(record.irql, PASSIVE_LEVEL);
    EXPECT_GE(simk::Now() - start, 100 * simk::kTicksPerMs);
    // Cancel leaves the timer idle before the object and the device go away.
    timer.Cancel();
}

// Arming again at 60 ms restarts the count. The first arming would fire at 100 ms; the second
// fires at 160 ms, so nothing has run at 120 ms and only argument 2 has run by 170 ms.
TEST_F(WorkItemTest, TimerRearmResetsTheRunningTimer) {
    TimerWorkItem timer;
    Record record;
    timer.Arm(100, device_, Callback, &record, Arg(1));
    simk::AdvanceMs(60);
    timer.Arm(100, device_, Callback, &record, Arg(2));
    simk::AdvanceMs(60);
    EXPECT_TRUE(record.calls.empty());
    simk::AdvanceMs(50);
    EXPECT_EQ(record.calls, std::vector<int>{2});
    timer.Cancel();
}

// The expiry DPC is already queued when Cancel runs (KeCancelTimer cannot
// take it back). Cancel must not return before that DPC has run, and the DPC
// must neither run the callback nor queue anything.
TEST_F(WorkItemTest, CancelWithExpiryDpcAlreadyQueued) {
    // Taken from pool so the test can destroy and free the object right after Cancel returns.
    auto* timer = NewPoolObject<TimerWorkItem>(pooltag::kGeneral);
    Record record;
    timer->Arm(100, device_, Callback, &record, Arg(1));
    // What the kernel does at expiry: the timer leaves its queue and its DPC
    // is queued. This thread holds the processor, so the DPC has not run.
    EXPECT_TRUE(KeCancelTimer(TimerWorkItemTestAccess::Timer(*timer)));
    ASSERT_TRUE(KeInsertQueueDpc(TimerWorkItemTestAccess::Dpc(*timer), nullptr, nullptr));

    timer->Cancel();
    // A null DpcData means the DPC is no longer queued when Cancel returns.
    EXPECT_EQ(TimerWorkItemTestAccess::Dpc(*timer)->DpcData, nullptr) << "the expiry DPC outlived Cancel";
    EXPECT_TRUE(timer->IsIdle());
    // The object can go now; nothing touches it any more.
    timer->~TimerWorkItem();
    ExFreePool(timer);
    simk::AdvanceMs(500);
    EXPECT_TRUE(record.calls.empty());
}

TEST_F(WorkItemTest, CancelWaitsForARunningCallback) {
    TimerWorkItem timer;
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    Record record;
    record.block = &release;
    timer.Arm(100, device_, Callback, &record, Arg(1));
    // The callback fires at 100 ms and blocks; Cancel must wait the further 40 ms until it
    // returns.
    simk::AdvanceMs(150);
    ASSERT_EQ(record.calls.size(), 1u);
    ASSERT_FALSE(record.finished);

    ReleaseAfterMs(release, 40);
    const simk::Ticks before = simk::Now();
    timer.Cancel();
    EXPECT_TRUE(record.finished);
    EXPECT_GE(simk::Now() - before, 40 * simk::kTicksPerMs);
}

// A callback that arms its timer again (as a periodic tick does) and is
// running when Cancel is called: its new arming does not outlive Cancel.
TEST_F(WorkItemTest, CancelStopsARunningCallbackFromArmingAgain) {
    // The callback arms again on every run, and the first run blocks on `release`, so Cancel meets
    // it while it is running.
    struct Tick {
        TimerWorkItem timer;
        PDEVICE_OBJECT device = nullptr;
        KEVENT release;
        int runs = 0;
        static void Callback(PDEVICE_OBJECT device, void* context, void*) {
            auto* self = static_cast<Tick*>(context);
            if (++self->runs == 1) KeWaitForSingleObject(&self->release, Executive, KernelMode, FALSE, nullptr);
            self->timer.Arm(100, device, Callback, self, nullptr);
        }
    } tick;
    KeInitializeEvent(&tick.release, NotificationEvent, FALSE);
    tick.timer.Arm(100, device_, Tick::Callback, &tick, nullptr);
    simk::AdvanceMs(150);
    ASSERT_EQ(tick.runs, 1);

    ReleaseAfterMs(tick.release, 40);
    tick.timer.Cancel();
    EXPECT_TRUE(tick.timer.IsIdle());
    // If the new arming outlived Cancel, 1000 ms would bring about ten more runs; `runs` stays 1.
    simk::AdvanceMs(1000);
    EXPECT_EQ(tick.runs, 1) << "the timer ran again after Cancel returned";

    // Cancel is no end: the timer can be armed again afterwards.
    tick.timer.Arm(100, device_, Tick::Callback, &tick, nullptr);
    // The second run does not block, but it arms once more, so the final Cancel is needed.
    simk::AdvanceMs(150);
    EXPECT_EQ(tick.runs, 2);
    tick.timer.Cancel();
}

TEST_F(WorkItemTest, CancelBeforeExpiryDropsTheCallback) {
    TimerWorkItem timer;
    Record record;
    timer.Arm(100, device_, Callback, &record, Arg(1));
    // Cancelled at 50 ms, before the 100 ms expiry; the next 200 ms bring no callback.
    simk::AdvanceMs(50);
    timer.Cancel();
    simk::AdvanceMs(200);
    EXPECT_TRUE(record.calls.empty());
}

TEST_F(WorkItemTest, ExpiryWithoutWorkItemIsDroppedOrRetried) {
    for (bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry" : "drop");
        TimerWorkItem timer;
        timer.SetRetryWhenNoWorkItem(retry);
        Record record;
        timer.Arm(100, device_, Callback, &record, Arg(1));
        // The work item that expiry needs at 100 ms cannot be allocated. With retry off the expiry
        // is dropped; with retry on a later attempt, within the next 100 ms, runs the callback
        // once.
        simk::InjectFault(simk::Fault::WorkItemAllocation);
        simk::AdvanceMs(150);
        EXPECT_TRUE(record.calls.empty());
        EXPECT_TRUE(timer.IsIdle());
        simk::AdvanceMs(100);
        EXPECT_EQ(record.calls.size(), retry ? 1u : 0u);
        timer.Cancel();
    }
}

// ---------------------------------------------------------------------------
// SendIrpSynchronously against a lower driver that never completes on its own.

struct HoldingLower {
    // Counts cancel-routine runs; each test resets it because it is shared.
    static inline int cancelled = 0;
    static void Cancel(PDEVICE_OBJECT, PIRP irp) {
        // The cancel spin lock is released first, using the IRQL saved in the IRP, and only then
        // is the IRP completed as cancelled.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        ++cancelled;
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // Pends every IRP with a cancel routine and never completes it itself, so only cancellation
    // ends it.
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, Cancel);
        return STATUS_PENDING;
    }
    static NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
};

TEST_F(UtilitiesTest, SendIrpSynchronouslyTimesOutOnlyAfterTheCancelledIrpCompleted) {
    PDEVICE_OBJECT lower = nullptr;
    // `lower` belongs to driver_, so the MajorFunction entries set on driver_ handle the IRPs sent
    // to it.
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
    lower->Flags &= ~DO_DEVICE_INITIALIZING;
    LowerDevice record;
    record.lowerDeviceObject = lower;

    driver_->MajorFunction[IRP_MJ_PNP] = HoldingLower::Dispatch;
    HoldingLower::cancelled = 0;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
    // PnP IRPs start out as STATUS_NOT_SUPPORTED before they are sent.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    const simk::Ticks start = simk::Now();
    // With a 250 ms limit the call returns STATUS_IO_TIMEOUT only after at least 250 ms, with
    // exactly one cancellation, and with the IRP already completed as cancelled.
    EXPECT_EQ(SendIrpSynchronously(record, irp, 250), STATUS_IO_TIMEOUT);
    EXPECT_GE(simk::Now() - start, 250 * simk::kTicksPerMs);
    EXPECT_EQ(HoldingLower::cancelled, 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);  // completed before the return
    // The IRP is the caller's again: reuse it with a lower driver that answers.
    driver_->MajorFunction[IRP_MJ_PNP] = HoldingLower::CompleteAtOnce;
    // IoReuseIrp resets the IRP's stack, so the next stack location must be filled in again.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
    EXPECT_EQ(SendIrpSynchronously(record, irp, 250), STATUS_SUCCESS);
    IoFreeIrp(irp);
    IoDeleteDevice(lower);
}

// ---------------------------------------------------------------------------
// Caller buffers and events.

TEST_F(UtilitiesTest, UserBufferLockAgainstAProcessAddressSpace) {
    // Three 4096-byte buffers in one process: readable and writable, no access, and read-only.
    PEPROCESS process = simk::CreateProcess("client");
    simk::SetCurrentProcess(process);
    void* good = simk::UserAllocate(process, 4096);
    void* faulting = simk::UserAllocate(process, 4096, simk::UserAccess::NoAccess);
    void* readOnly = simk::UserAllocate(process, 4096, simk::UserAccess::ReadOnly);

    UserBufferLock lock{};
    struct Row {
        const char* name;
        void* address;
        u32 length;
        NTSTATUS expected;
    } rows[] = {
        {"null address", nullptr, 16, STATUS_INVALID_PARAMETER},
        {"zero length", good, 0, STATUS_INVALID_PARAMETER},
        {"no access", faulting, 16, STATUS_INVALID_USER_BUFFER},
        {"read only", readOnly, 16, STATUS_INVALID_USER_BUFFER},
        {"runs past the end", static_cast<char*>(good) + 4000, 200, STATUS_INVALID_USER_BUFFER},
    };
    // Every failing row leaves both mdl and systemAddress null. The last row asks for 4000 + 200 =
    // 4200 bytes, past the 4096 allocated.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lock.Lock(row.address, row.length, UserMode), row.expected);
        EXPECT_EQ(lock.mdl, nullptr);
        EXPECT_EQ(lock.systemAddress, nullptr);
    }

    // The user pages are mapped at systemAddress, so writing 0x5A there shows up at good[63].
    ASSERT_EQ(lock.Lock(good, 64, UserMode), STATUS_SUCCESS);
    ASSERT_NE(lock.mdl, nullptr);
    ASSERT_NE(lock.systemAddress, nullptr);
    std::memset(lock.systemAddress, 0x5A, 64);
    EXPECT_EQ(static_cast<unsigned char*>(good)[63], 0x5A);

    // A new lock first lets the previous one go, even when it fails.
    EXPECT_EQ(lock.Lock(faulting, 16, UserMode), STATUS_INVALID_USER_BUFFER);
    EXPECT_EQ(lock.mdl, nullptr);

    // No mapping: the MDL is unlocked and freed.
    simk::InjectFault(simk::Fault::MapLockedPages);
    // When mapping fails, the MDL is let go and mdl is null again; a failing MDL allocation also
    // gives STATUS_INSUFFICIENT_RESOURCES.
    EXPECT_EQ(lock.Lock(good, 64, UserMode), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(lock.mdl, nullptr);
    simk::InjectFault(simk::Fault::MdlAllocation);
    EXPECT_EQ(lock.Lock(good, 64, UserMode), STATUS_INSUFFICIENT_RESOURCES);
    simk::ClearFaults();

    ASSERT_EQ(lock.Lock(good, 64, UserMode), STATUS_SUCCESS);
    lock.Unlock();
    EXPECT_EQ(lock.mdl, nullptr);
    // The current process is switched back before the client process is destroyed.
    simk::SetCurrentProcess(simk::SystemProcess());
    simk::DestroyProcess(process);
}

TEST_F(UtilitiesTest, ReferenceUserEventHoldsOnlyAValidEvent) {
    PEPROCESS process = simk::CreateProcess("client");
    PEPROCESS other = simk::CreateProcess("other");
    HANDLE mine = simk::CreateUserEvent(process, NotificationEvent, false);
    simk::CreateUserEvent(other, NotificationEvent, false);
    HANDLE foreign = simk::CreateUserEvent(other, NotificationEvent, false);  // no such handle in `process`
    HANDLE key = OpenKeyPath(kServiceKey);  // a kernel handle, and not an event
    simk::SetCurrentProcess(process);

    PKEVENT held = nullptr;
    // On success, `held` points at the event object behind `mine`.
    ASSERT_EQ(ReferenceUserEvent(&held, mine, UserMode), STATUS_SUCCESS);
    EXPECT_EQ(held, simk::UserEventObject(process, mine));
    struct Row {
        const char* name;
        HANDLE handle;
        KPROCESSOR_MODE mode;
    } rows[] = {
        {"handle of another process", foreign, UserMode},
        {"null handle", nullptr, UserMode},
        {"kernel handle from user mode", key, UserMode},
        {"not an event", key, KernelMode},
    };
    // Each row first takes `mine` again so `held` is non-null. Every bad handle then gives
    // STATUS_INVALID_HANDLE and leaves `held` null.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The old event is let go whatever the outcome.
        ASSERT_EQ(ReferenceUserEvent(&held, mine, UserMode), STATUS_SUCCESS);
        EXPECT_EQ(ReferenceUserEvent(&held, row.handle, row.mode), STATUS_INVALID_HANDLE);
        EXPECT_EQ(held, nullptr);
    }
    ZwClose(key);

    simk::SetCurrentProcess(simk::SystemProcess());
    simk::DestroyProcess(other);
    simk::DestroyProcess(process);
}

}  // namespace
}  // namespace fwtest
