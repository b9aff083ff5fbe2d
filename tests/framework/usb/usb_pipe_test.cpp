// Request pools and pipes against the simulated USB stack. Guards: requests
// handled out of order or twice, processing run inside its own submission,
// a pipe reported idle while a completion is still unprocessed, recovery
// that loops or stops too early, an abort that spins, and requests the stack
// still holds being reused or freed.
#include <cstring>

#include <errors.h>

#include "usbio_support.h"

namespace usbio_test {
namespace {

// A bulk or interrupt pipe as the driver's pipes use the engine: takes
// completed requests in order, resubmits while running, and asks for
// recovery on a failed transfer.
class TestPipe : public UsbBulkInterruptPipe {
public:
    struct Seen {
        i32 id;
        NTSTATUS irpStatus;
        USBD_STATUS urbStatus;
        ULONG length;
        ULONG flags;
        std::uint8_t first;  // first data byte
    };
    std::vector<Seen> seen;
    int processCalls = 0;
    int recoveries = 0;
    bool resubmit = true;

    void ProcessCompletions() override {
        ++processCalls;
        while (UsbRequest* r = TakeCompletedRequest()) {
            Seen s{r->id, r->irp->IoStatus.Status, r->urb->UrbHeader.Status,
                   r->urb->UrbBulkOrInterruptTransfer.TransferBufferLength,
                   r->urb->UrbBulkOrInterruptTransfer.TransferFlags,
                   r->dataAddress != nullptr ? static_cast<std::uint8_t*>(r->dataAddress)[0] : (std::uint8_t)0};
            seen.push_back(s);
            if (!NT_SUCCESS(s.irpStatus) || !USBD_SUCCESS(s.urbStatus)) QueueRecovery();
            r->ReturnToPool();
        }
        if (resubmit && running != 0 && accepting != 0) SubmitFreeRequests();
    }
    void RecoverFromError() override {
        ++recoveries;
        RecoverAfterError();
        if (running != 0 && accepting != 0) SubmitFreeRequests();
    }
};

class TestIsoPipe : public UsbPipe {
public:
    std::vector<UsbRequest*> done;
    void ProcessCompletions() override {
        while (UsbRequest* r = TakeCompletedRequest()) done.push_back(r);
    }
};

class UsbPipeTest : public UsbIoFixture {
protected:
    TestPipe* OpenPipe(std::uint8_t endpoint, ULONG count, ULONG bufferSize, bool passive) {
        auto* pipe = NewPoolObject<TestPipe>(POOL_TAG('T', 's', 't', 'P'));
        pipe->usbDevice = device;
        pipe->workDevice = fdo;
        pipe->passiveProcessing = passive ? 1 : 0;
        EXPECT_EQ(pipe->Open(PipeOf(endpoint), count, bufferSize), STATUS_SUCCESS);
        return pipe;
    }
    static void Start(TestPipe* pipe) {
        pipe->running = 1;
        pipe->accepting = 1;
        pipe->SubmitFreeRequests();
    }
    static void Close(TestPipe* pipe) {
        pipe->running = 0;
        pipe->Abort();
        pipe->ReleaseRequests();
        pipe->pool.DeleteAll();
        pipe->Destroy(kDestroyFree);
    }
};

// ---------------------------------------------------------------------------
// Request pool

TEST_F(UsbPipeTest, PoolCountsOutstandingRequestsAndSignalsWhenAllAreBack) {
    UsbRequestPool pool;
    EXPECT_EQ(pool.Get(), nullptr);  // empty: nothing changes
    EXPECT_EQ(pool.Outstanding(), 0);
    EXPECT_EQ(pool.FreeCount(), 0);
    EXPECT_NE(KeReadStateEvent(pool.AllReturnedEvent()), 0);

    EXPECT_EQ(pool.AllocateRequests(0, 64, 2), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(pool.AllocateRequests(2, 64, 2), STATUS_SUCCESS);
    EXPECT_EQ(pool.AllocateRequests(3, 128, 2), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(pool.RequestCount(), 2);
    EXPECT_EQ(pool.FreeCount(), 2);
    EXPECT_EQ(pool.BufferSize(), 64u);

    UsbRequest* a = pool.Get();
    UsbRequest* b = pool.Get();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(pool.Get(), nullptr);
    EXPECT_EQ(pool.Outstanding(), 2);
    EXPECT_EQ(KeReadStateEvent(pool.AllReturnedEvent()), 0);
    EXPECT_NE(a->irp, nullptr);
    EXPECT_EQ(a->urbSize, 128u);
    EXPECT_EQ(a->dataSize, 64u);
    ASSERT_NE(a->dataMdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(a->dataMdl), 64u);

    a->ReturnToPool();
    EXPECT_EQ(KeReadStateEvent(pool.AllReturnedEvent()), 0);
    b->ReturnToPool();
    EXPECT_NE(KeReadStateEvent(pool.AllReturnedEvent()), 0);
    pool.DeleteAll();
    EXPECT_EQ(pool.RequestCount(), 0);
    EXPECT_EQ(PoolCount("BlkB") + PoolCount("UrbB") + PoolCount("MMBf"), 0u);
}

TEST_F(UsbPipeTest, PoolAllocationFailureLeavesAnEmptyPool) {
    struct Row {
        const char* name;
        std::function<void()> inject;
    };
    const Row rows[] = {
        {"the second request object", [] { simk::InjectPoolFault(POOL_TAG('B', 'l', 'k', 'B'), 1); }},
        {"the second URB buffer", [] { simk::InjectPoolFault(POOL_TAG('U', 'r', 'b', 'B'), 1); }},
        {"the third data buffer", [] { simk::InjectPoolFault(POOL_TAG('M', 'M', 'B', 'f'), 2); }},
        {"the second IRP", [] { simk::InjectFault(simk::Fault::IrpAllocation, 1); }},
        {"the second MDL", [] { simk::InjectFault(simk::Fault::MdlAllocation, 1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UsbRequestPool pool;
        row.inject();
        EXPECT_EQ(pool.AllocateRequests(3, 64, 2), STATUS_INSUFFICIENT_RESOURCES);
        simk::ClearFaults();
        EXPECT_EQ(pool.RequestCount(), 0);
        EXPECT_EQ(pool.FreeCount(), 0);
        EXPECT_EQ(pool.BufferSize(), 0u);
        EXPECT_EQ(PoolCount("BlkB") + PoolCount("UrbB") + PoolCount("MMBf"), 0u);
        // A retry starts from scratch.
        ASSERT_EQ(pool.AllocateRequests(3, 64, 2), STATUS_SUCCESS);
        EXPECT_EQ(pool.FreeCount(), 3);
        pool.DeleteAll();
    }
}

TEST_F(UsbPipeTest, DebugNameNamesTypeAndEndpoint) {
    struct Row {
        int type;
        std::uint8_t address;
        const char* name;
    };
    const Row rows[] = {{UsbdPipeTypeControl, 0x00, "ctl0x00"}, {UsbdPipeTypeInterrupt, 0x83, "int0x83"},
                        {UsbdPipeTypeBulk, 0x81, "blk0x81"},    {UsbdPipeTypeIsochronous, 0x01, "iso0x01"},
                        {7, 0x81, "---0x81"},                    {UsbdPipeTypeBulk, 0x0F, "blk0x0F"}};
    auto* pipe = NewPoolObject<TestIsoPipe>(POOL_TAG('T', 's', 't', 'P'));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ULONG raw = (ULONG)row.type;  // may lie outside the enum, as a field written by anyone could
        std::memcpy(&pipe->pipeInfo.PipeType, &raw, sizeof(raw));
        pipe->pipeInfo.EndpointAddress = row.address;
        pipe->BuildDebugName();
        EXPECT_STREQ(pipe->debugName, row.name);
    }
    pipe->Destroy(kDestroyFree);
}

// ---------------------------------------------------------------------------
// Completion order and counting

TEST_F(UsbPipeTest, CompletionsAreHandledOnceInSubmissionOrder) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive processing" : "dispatch processing");
        function = std::make_shared<ScriptedFunction>();
        TearDown();
        SetUp();
        Connect();
        SelectStandardConfiguration();
        // B completes before A, and C inside IoCallDriver.
        port->ScriptCompletions(0x81, {usbsim::CompletionPlan::After(4), usbsim::CompletionPlan::After(1),
                                       usbsim::CompletionPlan::Inline()});
        for (std::uint8_t i = 0; i < 3; ++i) function->QueueData(0x81, {i, i, i});
        TestPipe* pipe = OpenPipe(0x81, 3, 64, passive);
        pipe->resubmit = false;
        Start(pipe);
        // C is complete but unprocessed: the pipe is not idle, nothing is seen yet.
        EXPECT_TRUE(pipe->seen.empty());
        EXPECT_FALSE(pipe->IsIdle());
        simk::AdvanceMs(10);
        ASSERT_EQ(pipe->seen.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pipe->seen[i].id, i);
            EXPECT_EQ(pipe->seen[i].irpStatus, STATUS_SUCCESS);
            EXPECT_EQ(pipe->seen[i].length, 3u);
        }
        if (passive) {
            EXPECT_GE(pipe->completionWorkItemsQueued, 1u);
        } else {
            EXPECT_EQ(pipe->completionDpcsQueued, 1u);  // only the inline completion went to the DPC
        }
        EXPECT_TRUE(pipe->IsIdle());
        EXPECT_EQ(pipe->pending, 0);
        EXPECT_EQ(pipe->pool.Outstanding(), 0);
        Close(pipe);
    }
}

TEST_F(UsbPipeTest, InlineCompletionKeepsThePipeBusyUntilProcessed) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive processing" : "dispatch processing");
        function = std::make_shared<ScriptedFunction>();
        TearDown();
        SetUp();
        Connect(/*withHoldingFilter=*/true);
        SelectStandardConfiguration();
        TestPipe* pipe = OpenPipe(0x81, 1, 64, passive);
        pipe->resubmit = false;
        // The stack completes the transfer inside IoCallDriver; between that
        // completion and the end of the submission the pipe must not look idle.
        filter->endpoint = 0x81;
        filter->completeInline = true;
        bool idleInsideCall = true;
        LONG pendingInsideCall = -1;
        filter->afterInlineCompletion = [&] {
            idleInsideCall = pipe->IsIdle();
            pendingInsideCall = pipe->pending;
        };
        Start(pipe);
        EXPECT_FALSE(idleInsideCall);
        EXPECT_EQ(pendingInsideCall, 1);
        // The transfer is done, its processing only queued: still counted.
        EXPECT_EQ(pipe->InFlight(), 0u);
        EXPECT_EQ(pipe->pending, 1);
        EXPECT_FALSE(pipe->IsIdle());
        EXPECT_TRUE(pipe->seen.empty());
        simk::RunUntilIdle();
        ASSERT_EQ(pipe->seen.size(), 1u);
        EXPECT_EQ(pipe->pending, 0);
        EXPECT_TRUE(pipe->IsIdle());
        filter->completeInline = false;
        Close(pipe);
    }
}

TEST_F(UsbPipeTest, BulkTransfersTakeTheirDirectionFromTheEndpoint) {
    Connect();
    SelectStandardConfiguration();
    struct Row {
        std::uint8_t endpoint;
        ULONG flags;
        ULONG length;  // moved: IN as much as came, OUT the whole buffer
    };
    const Row rows[] = {{0x81, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 3}, {0x02, 0, 64}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "endpoint " << (int)row.endpoint);
        function->QueueData(row.endpoint, {1, 2, 3});
        TestPipe* pipe = OpenPipe(row.endpoint, 1, 64, false);
        pipe->resubmit = false;
        Start(pipe);
        simk::AdvanceMs(5);
        ASSERT_EQ(pipe->seen.size(), 1u);
        EXPECT_EQ(pipe->seen[0].flags, row.flags);
        EXPECT_EQ(pipe->seen[0].length, row.length);
        EXPECT_EQ(pipe->seen[0].urbStatus, USBD_STATUS_SUCCESS);
        Close(pipe);
    }
}

TEST_F(UsbPipeTest, ContinuousReadingResubmitsAndKeepsMessageOrder) {
    Connect();
    SelectStandardConfiguration();
    TestPipe* pipe = OpenPipe(0x83, 2, 6, true);
    Start(pipe);
    for (std::uint8_t i = 1; i <= 7; ++i) {
        function->QueueData(0x83, {i, 0, 0, 0, 0, 0});
        simk::AdvanceMs(3);
    }
    ASSERT_EQ(pipe->seen.size(), 7u);
    for (std::uint8_t i = 0; i < 7; ++i) EXPECT_EQ(pipe->seen[i].first, i + 1);
    // Both requests are out again, waiting for the next message.
    EXPECT_EQ(pipe->InFlight(), 2u);
    EXPECT_EQ(pipe->pool.FreeCount(), 0);
    Close(pipe);
}

TEST_F(UsbPipeTest, APipeThatIsNotOpenRefusesEverything) {
    Connect();
    auto* pipe = NewPoolObject<TestPipe>(POOL_TAG('T', 's', 't', 'P'));
    EXPECT_EQ(pipe->Abort(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pipe->Reset(), STATUS_INTERNAL_ERROR);
    UsbRequestPool pool;
    ASSERT_EQ(pool.AllocateRequests(1, 8, device->LowerStackSize()), STATUS_SUCCESS);
    UsbRequest* r = pool.Get();
    pipe->accepting = 1;  // accepting, but no device to send to
    EXPECT_FALSE(pipe->SubmitRequest(r));
    EXPECT_TRUE(pipe->IsIdle());
    r->ReturnToPool();
    pool.DeleteAll();
    pipe->Destroy(kDestroyFree);
}

TEST_F(UsbPipeTest, DestroyedPipeDropsItsQueuedCompletionWork) {
    Connect(/*withHoldingFilter=*/true);
    SelectStandardConfiguration();
    TestPipe* pipe = OpenPipe(0x81, 1, 64, /*passive=*/true);
    pipe->resubmit = false;
    filter->endpoint = 0x81;
    filter->completeInline = true;
    Start(pipe);
    ASSERT_EQ(pipe->completionWorkItemsQueued, 1u);
    // The owner takes its request back and destroys the pipe before the
    // work item ran. The destructor waits for the work item, which must drop
    // its work: handing it on would call a class that is already destroyed
    // (its slot is pure by then, and the call aborts the test).
    pipe->ReleaseRequests();
    EXPECT_EQ(pipe->pool.Outstanding(), 0);
    pipe->pool.DeleteAll();
    pipe->running = 0;
    EXPECT_FALSE(pipe->IsIdle());
    pipe->Destroy(kDestroyFree);
    simk::RunUntilIdle();
    EXPECT_EQ(PoolCount("TstP"), 0u);
}

// ---------------------------------------------------------------------------
// Recovery

TEST_F(UsbPipeTest, RecoveryStopsAfterFourInARow) {
    struct Row {
        const char* name;
        std::vector<bool> failures;  // true: a stalled transfer
        std::size_t resets;
        bool accepting;
    };
    const Row rows[] = {
        {"five failures in a row", {true, true, true, true, true}, 4, false},
        {"four failures, a success, four failures", {true, true, true, true, false, true, true, true, true}, 8, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        function = std::make_shared<ScriptedFunction>();
        TearDown();
        SetUp();
        Connect();
        SelectStandardConfiguration();
        for (bool fail : row.failures) {
            if (fail) {
                function->QueueStall(0x83);
            } else {
                function->QueueData(0x83, {1, 2, 3, 4, 5, 6});
            }
        }
        TestPipe* pipe = OpenPipe(0x83, 1, 6, true);
        port->ClearUrbLog();
        Start(pipe);
        simk::AdvanceMs(2000);
        EXPECT_EQ(pipe->seen.size(), row.failures.size());
        EXPECT_EQ(port->UrbCount(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), row.resets);
        EXPECT_EQ(pipe->accepting != 0, row.accepting);
        // A stopped pipe submits nothing more; a running one keeps one transfer out.
        EXPECT_EQ(port->UrbCount(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER), row.failures.size());
        EXPECT_EQ(port->PendingTransfers(), row.accepting ? 1u : 0u);
        Close(pipe);
    }
}

TEST_F(UsbPipeTest, RecoveryOnADisconnectedPortStopsWithoutAbortOrReset) {
    Connect();
    SelectStandardConfiguration();
    TestPipe* pipe = OpenPipe(0x83, 2, 6, true);
    Start(pipe);
    simk::AdvanceMs(5);
    port->ClearUrbLog();
    hc->Disconnect(*port);
    simk::AdvanceMs(100);
    ASSERT_FALSE(pipe->seen.empty());
    EXPECT_EQ(pipe->seen[0].irpStatus, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(pipe->seen[0].urbStatus, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(pipe->recoveries, 1);
    EXPECT_EQ(pipe->accepting, 0);
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_ABORT_PIPE), 0u);
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), 0u);
    Close(pipe);
}

// Work a pipe cannot queue leaves no dead pipe without a trace. With one
// request and passive processing, a completion whose work item cannot be
// allocated, or a failed transfer whose recovery cannot be queued, stops the
// pipe with an error-log entry; the owner sees it stopped, takes its one
// request back with its own stop and starts the pipe again.
TEST_F(UsbPipeTest, WorkThatCannotBeQueuedStopsThePipeVisibly) {
    struct Row {
        const char* name;
        bool stall;           // the first transfer fails
        std::uint32_t skip;   // work items allocated before the one that fails
        const char16_t* text;
        std::size_t seen;     // transfers handled before the restart
    } rows[] = {
        {"completion work", false, 0, u"USB pipe stopped: its completion work could not be queued.", 0},
        {"recovery work", true, 1, u"USB pipe stopped: its recovery could not be queued.", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        function = std::make_shared<ScriptedFunction>();
        TearDown();
        SetUp();
        Connect();
        SelectStandardConfiguration();
        if (row.stall) {
            function->QueueStall(0x83);
        } else {
            function->QueueData(0x83, {1, 2, 3, 4, 5, 6});
        }
        TestPipe* pipe = OpenPipe(0x83, 1, 6, true);
        simk::ClearErrorLog();
        simk::InjectFault(simk::Fault::WorkItemAllocation, row.skip, 1);
        Start(pipe);
        simk::AdvanceMs(100);
        simk::ClearFaults();
        EXPECT_TRUE(pipe->IsStopped());
        EXPECT_EQ(pipe->seen.size(), row.seen);
        EXPECT_EQ(pipe->recoveries, 0);
        EXPECT_EQ(port->PendingTransfers(), 0u);
        const auto log = simk::ErrorLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, row.text);
        EXPECT_EQ(log[0].errorCode, kLogError);
        EXPECT_EQ(log[0].finalStatus, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(log[0].uniqueErrorValue, 0x83u);

        // The owner's stop takes the request back, its start submits it again.
        pipe->running = 0;
        EXPECT_EQ(pipe->Abort(), STATUS_SUCCESS);
        pipe->ReleaseRequests();
        EXPECT_EQ(pipe->pool.FreeCount(), 1);
        function->QueueData(0x83, {9, 8, 7, 6, 5, 4});
        Start(pipe);
        simk::AdvanceMs(20);
        EXPECT_FALSE(pipe->IsStopped());
        ASSERT_EQ(pipe->seen.size(), row.seen + 1);
        EXPECT_EQ(pipe->seen.back().first, 9);
        EXPECT_EQ(port->PendingTransfers(), 1u) << "submitted again";
        Close(pipe);
    }
}

// ---------------------------------------------------------------------------
// Abort and release

TEST_F(UsbPipeTest, AbortOfPendingTransfersGivesEveryRequestBack) {
    Connect();
    SelectStandardConfiguration();
    TestPipe* pipe = OpenPipe(0x81, 3, 64, false);
    Start(pipe);  // the function has no data: all three wait at the stack
    simk::AdvanceMs(5);
    EXPECT_EQ(pipe->InFlight(), 3u);
    port->ClearUrbLog();
    pipe->running = 0;
    EXPECT_EQ(pipe->Abort(), STATUS_SUCCESS);
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_ABORT_PIPE), 1u);
    EXPECT_EQ(pipe->InFlight(), 0u);
    pipe->ReleaseRequests();
    EXPECT_EQ(pipe->pool.Outstanding(), 0);
    EXPECT_EQ(pipe->pool.FreeCount(), 3);
    EXPECT_EQ(pipe->submittedCount, 0u);
    // Nothing goes out while the pipe does not accept.
    UsbRequest* r = pipe->pool.Get();
    EXPECT_FALSE(pipe->SubmitRequest(r));
    r->ReturnToPool();
    Close(pipe);
}

TEST_F(UsbPipeTest, AbortFallsBackToOneCancelPassWhenAbortPipeIsIgnored) {
    Connect();
    SelectStandardConfiguration();
    port->SetAbortMode(usbsim::AbortMode::IgnoreTransfers);
    TestPipe* pipe = OpenPipe(0x81, 3, 64, false);
    Start(pipe);
    simk::AdvanceMs(5);
    port->ClearUrbLog();
    pipe->running = 0;
    const simk::Ticks start = simk::Now();
    // The stack cancels at once, inside IoCancelIrp: the completion takes the
    // pipe's lock, which the cancel pass must not hold.
    EXPECT_EQ(pipe->Abort(), STATUS_SUCCESS);
    const simk::Ticks elapsed = simk::Now() - start;
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_ABORT_PIPE), 5u);
    EXPECT_GE(elapsed, 1000 * simk::kTicksPerMs);
    EXPECT_LT(elapsed, 2000 * simk::kTicksPerMs);
    EXPECT_EQ(pipe->InFlight(), 0u);
    ASSERT_EQ(pipe->seen.size(), 3u);
    for (const auto& s : pipe->seen) EXPECT_EQ(s.irpStatus, STATUS_CANCELLED);
    EXPECT_EQ(pipe->pool.FreeCount(), 3);
    Close(pipe);
}

TEST_F(UsbPipeTest, TimedOutAbortNeverHandsBackRequestsTheStackHolds) {
    Connect(/*withHoldingFilter=*/true);
    SelectStandardConfiguration();
    filter->endpoint = 0x81;
    filter->holding = true;
    TestPipe* pipe = OpenPipe(0x81, 2, 64, false);
    Start(pipe);
    ASSERT_EQ(filter->held.size(), 2u);
    port->ClearUrbLog();
    pipe->running = 0;

    const simk::Ticks start = simk::Now();
    EXPECT_EQ(pipe->Abort(), STATUS_IO_TIMEOUT);
    const simk::Ticks elapsed = simk::Now() - start;
    // Five abort requests 200 ms apart, one cancel per request, one more second.
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_ABORT_PIPE), 5u);
    EXPECT_EQ(filter->cancelCalls, 2u);
    for (const auto& [irp, n] : filter->cancelsPerIrp) EXPECT_EQ(n, 1u);
    EXPECT_GE(elapsed, 2000 * simk::kTicksPerMs);
    EXPECT_LT(elapsed, 5000 * simk::kTicksPerMs);

    // Taking the requests back leaves the held ones with the stack.
    pipe->ReleaseRequests();
    EXPECT_EQ(pipe->pool.FreeCount(), 0);
    EXPECT_EQ(pipe->pool.Outstanding(), 2);

    // Closing waits for them.
    bool deleted = false;
    simk::StartSystemThread([&] {
        pipe->pool.DeleteAll();
        deleted = true;
    });
    simk::AdvanceMs(5000);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(PoolCount("BlkB"), 2u);

    // The stack lets go late: the requests return to the pool, unseen by the pipe.
    filter->CompleteAll(STATUS_CANCELLED, USBD_STATUS_CANCELED);
    simk::AdvanceMs(2500);
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(pipe->seen.empty());
    EXPECT_EQ(PoolCount("BlkB"), 0u);
    EXPECT_TRUE(pipe->IsIdle());
    pipe->Destroy(kDestroyFree);
}

TEST_F(UsbPipeTest, RecoveryAfterATimedOutAbortLeavesThePipeStopped) {
    Connect(/*withHoldingFilter=*/true);
    SelectStandardConfiguration();
    filter->endpoint = 0x83;
    TestPipe* pipe = OpenPipe(0x83, 2, 6, true);
    function->QueueStall(0x83);
    filter->holding = true;
    filter->passFirst = 1;  // the first transfer stalls, the second one the stack keeps
    Start(pipe);
    simk::AdvanceMs(5000);
    EXPECT_EQ(pipe->recoveries, 1);
    EXPECT_EQ(pipe->accepting, 0);
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), 0u);
    // The failed request is back, the held one is not.
    EXPECT_EQ(pipe->pool.FreeCount(), 1);
    EXPECT_EQ(pipe->pool.Outstanding(), 1);
    filter->CompleteAll(STATUS_CANCELLED, USBD_STATUS_CANCELED);
    simk::RunUntilIdle();
    EXPECT_EQ(pipe->pool.Outstanding(), 0);
    Close(pipe);
}

// ---------------------------------------------------------------------------
// Isochronous requests

TEST_F(UsbPipeTest, IsochronousRequestsStartAsapOrAtTheirFrame) {
    Connect();
    SelectStandardConfiguration();
    ASSERT_EQ(configuration->PrepareSelectInterface(1, 1), STATUS_SUCCESS);
    ASSERT_EQ(configuration->SubmitSelectInterface(device, 500, nullptr), STATUS_SUCCESS);

    auto* pipe = NewPoolObject<TestIsoPipe>(POOL_TAG('T', 's', 't', 'P'));
    pipe->device = device;
    pipe->pipeInfo = PipeOf(0x84);
    pipe->accepting = 1;
    auto* pool = NewPoolObject<IsoRequestPool>(POOL_TAG('T', 's', 't', 'P'));
    constexpr ULONG kPackets = 8;
    constexpr ULONG kSlot = 192;
    UsbIsoRequest* request = pool->CreateRequest();
    ASSERT_NE(request, nullptr);
    pool->AddNewRequest(request);
    ASSERT_EQ(request->Allocate(device->LowerStackSize(), GET_ISO_URB_SIZE(kPackets), kPackets * kSlot, true),
              STATUS_SUCCESS);
    ASSERT_EQ(pool->Get(), request);

    auto prepare = [&] {
        auto& t = request->urb->UrbIsochronousTransfer;
        for (ULONG i = 0; i < kPackets; ++i) {
            t.IsoPacket[i].Offset = i * kSlot;
            t.IsoPacket[i].Length = 0xFFFFFFFF;
            t.IsoPacket[i].Status = (USBD_STATUS)0xFFFFFFFF;
        }
        request->packetCount = kPackets;
        request->transferLength = kPackets * kSlot;
    };

    prepare();
    request->explicitStartFrame = 0;
    ASSERT_TRUE(pipe->SubmitIsoRequest(request));
    auto& t = request->urb->UrbIsochronousTransfer;
    EXPECT_EQ(t.Hdr.Length, GET_ISO_URB_SIZE(kPackets));
    EXPECT_EQ(t.TransferFlags, (ULONG)(USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP));
    simk::AdvanceMs(10);
    ASSERT_EQ(pipe->done.size(), 1u);
    EXPECT_EQ(request->irp->IoStatus.Status, STATUS_SUCCESS);
    for (ULONG i = 0; i < kPackets; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.IsoPacket[i].Status, USBD_STATUS_SUCCESS);
        EXPECT_LE(t.IsoPacket[i].Length, kSlot);
    }

    // A start frame in the past is refused by the stack.
    pipe->done.clear();
    prepare();
    request->explicitStartFrame = 1;
    request->startFrame = hc->CurrentFrame() - 50;
    ASSERT_TRUE(pipe->SubmitIsoRequest(request));
    EXPECT_EQ(t.TransferFlags, (ULONG)USBD_TRANSFER_DIRECTION_IN);
    simk::AdvanceMs(10);
    ASSERT_EQ(pipe->done.size(), 1u);
    EXPECT_EQ(t.Hdr.Status, USBD_STATUS_BAD_START_FRAME);

    request->ReturnToPool();
    pool->DeleteAll();
    pool->Destroy(kDestroyFree);
    pipe->Destroy(kDestroyFree);
    EXPECT_EQ(PoolCount("IsoB"), 0u);
}

// Kernel contract: the waits of the pipe run at PASSIVE_LEVEL only.
using UsbPipeDeathTest = UsbPipeTest;

TEST_F(UsbPipeDeathTest, AbortAtDispatchLevelStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Connect();
    SelectStandardConfiguration();
    TestPipe* pipe = OpenPipe(0x81, 1, 64, false);
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            pipe->Abort();
        },
        "VERIFIER STOP: KeBugCheckEx");
    pipe->pool.DeleteAll();
    pipe->Destroy(kDestroyFree);
}

}  // namespace
}  // namespace usbio_test
