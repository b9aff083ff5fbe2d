/*
 * Runs a USB pipe's asynchronous requests and their completions. SubmitRequest puts each request
 * on the submitted list under the lock and sends its IRP down. CompletionRoutine marks the request
 * completed and gets ProcessCompletions run in one of three places: inline, from a DPC, or from a
 * work item when passiveProcessing is set. A pending count covers every submission and every
 * queued DPC or work item, and the idle event is signalled at zero; the destructor and Abort wait
 * on it. Abort, ReleaseRequests and Reset stop, drain and reset the pipe. The bulk and interrupt
 * pipe refills from its pool with SubmitFreeRequests and recovers from errors through a work item.
 */
#include "usb_pipe.h"

#include <errors.h>

namespace {

constexpr USBD_STATUS kUrbStatusNotFilled = (USBD_STATUS)0xFFFFFFFF;
// Abort sends an abort-pipe request every 200 ms while requests are in flight, for up to 1000 ms.
// It then cancels what remains and waits up to 1000 ms more for idle.
constexpr u32 kAbortRetryWindowMs = 1000;
constexpr u32 kAbortWaitStepMs = 200;
constexpr u32 kAbortFinalWaitMs = 1000;

// Bit 7 of the endpoint address is the direction: 0x81 is IN, 0x01 is OUT.
bool IsInEndpoint(UCHAR endpointAddress) { return (endpointAddress & 0x80) != 0; }

}  // namespace

UsbPipe::UsbPipe()
    : debugName{},
      device(nullptr),
      pipeInfo{},
      accepting(0),
      passiveProcessing(0),
      resetOnError(1),
      consecutiveRecoveries(0),
      recoveryLimit(3),
      lock(0),
      submitted{},
      submittedCount(0),
      inFlight(0),
      pending(0),
      workDevice(nullptr),
      completionWorkItemsQueued(0),
      completionDpcsQueued(0),
      workQueued(0),
      discardQueuedWork(0),
      destroying(0) {
    KeInitializeSpinLock(&lock);
    submitted.Init(kUsbRequestLinkOffset);
    // Starts signalled: with nothing pending, the pipe is idle.
    KeInitializeEvent(&idle, NotificationEvent, TRUE);
    KeInitializeDpc(&completionDpc, &UsbPipe::CompletionDpcRoutine, this);
}

UsbPipe::~UsbPipe() {
    // Set first, so any completion, DPC or work item that runs from now on skips
    // ProcessCompletions and only drops its count.
    BeginDestruction();
    if (pending != 0) WaitInSlices(&idle);
    completionWork.WaitIdle();
}

void UsbPipe::BeginDestruction() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    destroying = 1;
    KeReleaseSpinLock(&lock, irql);
}

void UsbPipe::AddPending() {
    // Only the step from 0 to 1 clears the event, and only the step down to 0 sets it, so idle
    // follows whether anything is pending.
    if (InterlockedIncrement(&pending) == 1) KeClearEvent(&idle);
}

void UsbPipe::DropPending() {
    if (InterlockedDecrement(&pending) == 0) KeSetEvent(&idle, IO_NO_INCREMENT, FALSE);
}

u32 UsbPipe::InFlight() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    u32 n = inFlight;
    KeReleaseSpinLock(&lock, irql);
    return n;
}

void UsbPipe::BuildDebugName() {
    // The type is read as the raw 32-bit field: a value outside the enum
    // names no transfer type.
    ULONG type = 0;
    static_assert(sizeof(type) == sizeof(pipeInfo.PipeType));
    RtlCopyMemory(&type, &pipeInfo.PipeType, sizeof(type));
    const char* word;
    switch (type) {
    case UsbdPipeTypeControl: word = "ctl"; break;
    case UsbdPipeTypeIsochronous: word = "iso"; break;
    case UsbdPipeTypeBulk: word = "blk"; break;
    case UsbdPipeTypeInterrupt: word = "int"; break;
    default: word = "---"; break;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    debugName[0] = word[0];
    debugName[1] = word[1];
    debugName[2] = word[2];
    debugName[3] = '0';
    debugName[4] = 'x';
    // Example: a bulk pipe at endpoint 0x82 is named blk0x82.
    debugName[5] = kHex[(pipeInfo.EndpointAddress >> 4) & 0xF];
    debugName[6] = kHex[pipeInfo.EndpointAddress & 0xF];
    debugName[7] = 0;
}

// ---------------------------------------------------------------------------
// Submission and completion

bool UsbPipe::SubmitRequest(UsbRequest* request) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    request->pipe = this;
    // Resets the request's IRP for another trip before any pipe state is touched. The same IRP is
    // reused for every submission of this request.
    IoReuseIrp(request->irp, STATUS_UNSUCCESSFUL);

    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    // Refused under the lock, before the request joins the list or is counted. The caller keeps
    // the request.
    if (accepting == 0 || device == nullptr || device->LowerDeviceObject() == nullptr) {
        KeReleaseSpinLock(&lock, irql);
        return false;
    }
    // Reset under the lock because the completion routine reads these flags under the same lock.
    request->submitReturned = 0;
    request->completed = 0;
    request->orphaned = 0;
    request->cancelPending = 0;
    inFlight++;
    submitted.Append(request);
    submittedCount++;
    // Each submitted request holds one pending count until its completion has been handled.
    AddPending();
    PDEVICE_OBJECT lower = device->LowerDeviceObject();
    KeReleaseSpinLock(&lock, irql);

    request->urb->UrbHeader.Status = kUrbStatusNotFilled;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = request->urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    // Invoked on success, error and cancel alike, so every submission reaches CompletionRoutine.
    IoSetCompletionRoutine(request->irp, &UsbPipe::CompletionRoutine, request, TRUE, TRUE, TRUE);
    IoCallDriver(lower, request->irp);

    KeAcquireSpinLock(&lock, &irql);
    // Whichever side takes the lock second runs the processing: this code if the completion
    // already ran, otherwise the completion routine.
    request->submitReturned = 1;
    if (request->completed == 0) {
        // The completion routine will process it and drop its count.
        KeReleaseSpinLock(&lock, irql);
        return true;
    }
    // Completed inside IoCallDriver: the processing is scheduled here, never
    // run inside the submission, and the request's count is dropped only
    // after the processing holds its own.
    bool orphan = DetachOrphanLocked(request);
    const bool scheduled = ScheduleProcessingLocked();
    KeReleaseSpinLock(&lock, irql);
    // Returned to the pool outside the lock.
    if (orphan) request->ReturnToPool();
    if (!scheduled) ReportProcessingLost();
    DropPending();
    return true;
}

bool UsbPipe::SubmitIsoRequest(UsbIsoRequest* request) {
    auto& t = request->urb->UrbIsochronousTransfer;
    t.Hdr.Length = (USHORT)request->urbSize;
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.Hdr.Status = kUrbStatusNotFilled;
    t.PipeHandle = pipeInfo.PipeHandle;
    t.UrbLink = nullptr;
    t.ErrorCount = 0;
    ULONG flags = request->transferFlags;
    // The endpoint's direction is used only when the request carries no flags of its own.
    if (flags == 0) flags = IsInEndpoint(pipeInfo.EndpointAddress) ? USBD_TRANSFER_DIRECTION_IN : 0;
    // Without an explicit start frame, the ISO transfer is flagged to start as soon as possible
    // and StartFrame is set to 0.
    if (request->explicitStartFrame != 0) {
        t.StartFrame = request->startFrame;
    } else {
        flags |= USBD_START_ISO_TRANSFER_ASAP;
        t.StartFrame = 0;
    }
    t.TransferFlags = flags;
    t.TransferBuffer = nullptr;
    t.TransferBufferMDL = request->dataMdl;
    t.TransferBufferLength = request->transferLength;
    t.NumberOfPackets = request->packetCount;
    return SubmitRequest(request);
}

// A request its owner released while still in flight is taken off the list here, at completion.
// Returning true tells the caller to return the request to the pool.
bool UsbPipe::DetachOrphanLocked(UsbRequest* request) {
    if (request->orphaned == 0) return false;
    request->orphaned = 0;
    if (submitted.Remove(request)) submittedCount--;
    return true;
}

bool UsbPipe::ScheduleProcessingLocked() {
    // With work-item processing, at most one work item is queued at a time.
    if (passiveProcessing != 0) {
        if (workQueued != 0) return true;  // the queued work will see this completion too
        AddPending();
        workQueued = 1;
        if (completionWork.Queue(workDevice, &UsbPipe::CompletionWorkRoutine, this, nullptr, CriticalWorkQueue)) {
            completionWorkItemsQueued++;
            return true;
        }
        // No work item: the completion stays on the list for the next
        // completion's processing or for ReleaseRequests. With no other
        // request in flight no processing comes: the pipe stops, so that its
        // owner takes the request back instead of waiting for it.
        workQueued = 0;
        DropPending();
        if (inFlight != 0 || accepting == 0) return true;
        StopAcceptingLocked();
        return false;
    }
    // KeInsertQueueDpc returns false when the DPC is already queued, and that queued run also
    // covers this completion. Only a new insertion takes a pending count.
    if (KeInsertQueueDpc(&completionDpc, nullptr, nullptr)) {
        AddPending();
        completionDpcsQueued++;
    }
    return true;
}

void UsbPipe::ReportProcessingLost() {
    WriteErrorLogText(workDevice, WIDE("USB pipe stopped: its completion work could not be queued."),
                      STATUS_INSUFFICIENT_RESOURCES, kLogError, pipeInfo.EndpointAddress);
}

NTSTATUS UsbPipe::CompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<UsbRequest*>(context);
    UsbPipe* pipe = request->pipe;
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // A clean completion resets the counter that RecoverAfterError checks against recoveryLimit.
    if (NT_SUCCESS(irp->IoStatus.Status) && USBD_SUCCESS(request->urb->UrbHeader.Status)) {
        pipe->consecutiveRecoveries = 0;
    }
    request->completed = 1;
    pipe->inFlight--;
    if (request->submitReturned == 0) {
        // Still inside IoCallDriver: the submitter schedules the processing
        // and drops this request's count.
        KeReleaseSpinLock(&pipe->lock, irql);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    bool orphan = pipe->DetachOrphanLocked(request);
    if (pipe->passiveProcessing != 0) {
        const bool scheduled = pipe->ScheduleProcessingLocked();
        KeReleaseSpinLock(&pipe->lock, irql);
        if (orphan) request->ReturnToPool();
        if (!scheduled) pipe->ReportProcessingLost();
    } else {
        // Without passive processing, completions are processed right here, unless destruction has
        // begun.
        bool process = pipe->destroying == 0;
        KeReleaseSpinLock(&pipe->lock, irql);
        if (orphan) request->ReturnToPool();
        if (process) pipe->ProcessCompletions();
    }
    // Dropped last, after every use of the pipe, because at zero the destructor may proceed.
    pipe->DropPending();
    // The IRP is never finished by the I/O manager, because the request keeps it for reuse.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void UsbPipe::CompletionDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* pipe = static_cast<UsbPipe*>(context);
    KeAcquireSpinLockAtDpcLevel(&pipe->lock);
    // Destruction has begun, so the DPC only drops the count it was queued with.
    bool process = pipe->destroying == 0;
    KeReleaseSpinLockFromDpcLevel(&pipe->lock);
    if (process) pipe->ProcessCompletions();
    pipe->DropPending();
}

void UsbPipe::CompletionWorkRoutine(PDEVICE_OBJECT, void* context, void*) {
    FW_PASSIVE_CODE();
    auto* pipe = static_cast<UsbPipe*>(context);
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // Cleared under the lock, so the next completion queues a new work item.
    pipe->workQueued = 0;
    // A discard mark left by StopAcceptingLocked makes this one work item skip processing. The
    // mark is then cleared, so later work items process normally.
    bool discard = pipe->discardQueuedWork != 0 || pipe->destroying != 0;
    pipe->discardQueuedWork = 0;
    KeReleaseSpinLock(&pipe->lock, irql);
    if (!discard) pipe->ProcessCompletions();
    pipe->DropPending();
}

UsbRequest* UsbPipe::TakeCompletedRequest() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    auto* request = static_cast<UsbRequest*>(submitted.first);
    // Only the list head is taken, so requests come back in submission order. A completed request
    // behind an unfinished head waits for it.
    if (request != nullptr && request->completed != 0 && request->submitReturned != 0) {
        submitted.Remove(request);
        submittedCount--;
    } else {
        request = nullptr;
    }
    KeReleaseSpinLock(&lock, irql);
    return request;
}

void UsbPipe::StopAccepting() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    StopAcceptingLocked();
    KeReleaseSpinLock(&lock, irql);
}

void UsbPipe::StopAcceptingLocked() {
    accepting = 0;
    // A queued work item cannot be withdrawn, so it is marked to skip its processing.
    if (workQueued != 0) discardQueuedWork = 1;
}

// ---------------------------------------------------------------------------
// Abort, release, reset

NTSTATUS UsbPipe::SendPipeRequest(USHORT function, ULONG timeoutMs) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    urb.UrbPipeRequest.Hdr.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipeInfo.PipeHandle;
    return SubmitUrbSynchronously(device, &urb, timeoutMs);
}

void UsbPipe::CancelIncompleteRequests() {
    // One pass: every request still in flight now is cancelled once. The
    // lock is released around IoCancelIrp, whose cancel may complete the
    // request at once, and the completion routine takes the lock.
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    for (auto* r = static_cast<UsbRequest*>(submitted.first); r != nullptr;
         r = static_cast<UsbRequest*>(submitted.Next(r))) {
        // The set is marked first, so requests submitted during the loop below are not cancelled
        // and each marked request is cancelled at most once.
        r->cancelPending = (r->completed == 0 && !r->irp->Cancel) ? 1 : 0;
    }
    KeReleaseSpinLock(&lock, irql);
    for (;;) {
        PIRP target = nullptr;
        KeAcquireSpinLock(&lock, &irql);
        // The list is scanned again from the head after each cancel, because it may have changed
        // while the lock was released.
        for (auto* r = static_cast<UsbRequest*>(submitted.first); r != nullptr;
             r = static_cast<UsbRequest*>(submitted.Next(r))) {
            if (r->cancelPending != 0) {
                r->cancelPending = 0;
                if (r->completed == 0 && !r->irp->Cancel) {
                    target = r->irp;
                    break;
                }
            }
        }
        KeReleaseSpinLock(&lock, irql);
        if (target == nullptr) break;
        IoCancelIrp(target);
    }
}

NTSTATUS UsbPipe::Abort() {
    FW_PASSIVE_CODE();
    if (device == nullptr) return STATUS_UNSUCCESSFUL;
    StopAccepting();
    // Example: with requests that never complete, aborts are sent at elapsed 0, 200, 400, 600 and
    // 800, each followed by up to 200 ms of waiting on idle.
    for (u32 elapsed = 0; InFlight() != 0 && elapsed < kAbortRetryWindowMs; elapsed += kAbortWaitStepMs) {
        SendPipeRequest(URB_FUNCTION_ABORT_PIPE, kUsbRequestTimeoutMs);
        LARGE_INTEGER wait = RelativeMs(kAbortWaitStepMs);
        KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, &wait);
    }
    if (InFlight() != 0) CancelIncompleteRequests();
    LARGE_INTEGER wait = RelativeMs(kAbortFinalWaitMs);
    NTSTATUS status = KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, &wait);
    // Only a timed-out final wait fails. The statuses of the abort requests themselves are not
    // used.
    return status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_SUCCESS;
}

void UsbPipe::ReleaseRequests() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    auto* r = static_cast<UsbRequest*>(submitted.first);
    while (r != nullptr) {
        auto* next = static_cast<UsbRequest*>(submitted.Next(r));
        // Only requests whose submission has returned and whose completion has run are freed here.
        if (r->completed != 0 && r->submitReturned != 0) {
            submitted.Remove(r);
            submittedCount--;
            r->ReturnToPool();
        } else {
            // Still the stack's: it comes back when its completion runs.
            r->orphaned = 1;
        }
        r = next;
    }
    KeReleaseSpinLock(&lock, irql);
}

NTSTATUS UsbPipe::Reset() {
    FW_PASSIVE_CODE();
    if (device == nullptr) return STATUS_INTERNAL_ERROR;
    return SendPipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, kUsbRequestTimeoutMs);
}

// ---------------------------------------------------------------------------
// Bulk and interrupt pipes

UsbBulkInterruptPipe::UsbBulkInterruptPipe() : usbDevice(nullptr), running(0) {}

UsbBulkInterruptPipe::~UsbBulkInterruptPipe() {
    BeginDestruction();
    recoveryWork.WaitIdle();
}

NTSTATUS UsbBulkInterruptPipe::Open(const USBD_PIPE_INFORMATION& information, ULONG requestCount, ULONG bufferSize) {
    pipeInfo = information;
    // device is set only from usbDevice and is cleared together with pipeInfo if the pool cannot
    // be built. A pipe whose Open failed then refuses every submission.
    device = usbDevice;
    BuildDebugName();
    pool.SetName(debugName);
    CCHAR stackSize = usbDevice != nullptr ? usbDevice->LowerStackSize() : (CCHAR)1;
    NTSTATUS status = pool.AllocateRequests(requestCount, bufferSize, stackSize);
    if (!NT_SUCCESS(status)) {
        device = nullptr;
        RtlZeroMemory(&pipeInfo, sizeof(pipeInfo));
    }
    return status;
}

void UsbBulkInterruptPipe::SubmitFreeRequests() {
    const LONG limit = pool.RequestCount();
    // At most one pass over the pool's request count. The loop stops at the first empty pool or
    // refused submission, and a refused request goes back to the pool.
    for (LONG i = 0; i < limit; ++i) {
        UsbRequest* request = pool.Get();
        if (request == nullptr) return;
        // The URB is rebuilt from zeros for each submission.
        RtlZeroMemory(request->urb, request->urbSize);
        auto& t = request->urb->UrbBulkOrInterruptTransfer;
        t.Hdr.Length = (USHORT)request->urbSize;
        t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        t.Hdr.Status = kUrbStatusNotFilled;
        t.PipeHandle = pipeInfo.PipeHandle;
        ULONG flags = request->transferFlags;
        if (flags == 0) {
            flags = IsInEndpoint(pipeInfo.EndpointAddress) ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
        }
        t.TransferFlags = flags;
        request->transferLength = request->dataSize;
        // With dataSize 0 the transfer has no buffer: its length and MDL stay zero from the clear
        // above.
        if (request->transferLength != 0) {
            t.TransferBufferLength = request->transferLength;
            t.TransferBufferMDL = request->dataMdl;
        }
        if (!SubmitRequest(request)) {
            request->ReturnToPool();
            return;
        }
    }
}

void UsbBulkInterruptPipe::QueueRecovery() {
    // Test and stop in one hold of the lock: of two processings that meet
    // failed requests at the same time, only the first queues a recovery.
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    // Only a running pipe that still accepts requests queues a recovery. StopAcceptingLocked then
    // makes this test fail for every later caller.
    bool queue = running != 0 && accepting != 0;
    if (queue) StopAcceptingLocked();
    KeReleaseSpinLock(&lock, irql);
    if (!queue) return;
    if (recoveryWork.Queue(workDevice, &UsbBulkInterruptPipe::RecoveryWorkRoutine, this, nullptr, DelayedWorkQueue)) {
        return;
    }
    // The pipe stays stopped (IsStopped) until its owner starts it again.
    WriteErrorLogText(workDevice, WIDE("USB pipe stopped: its recovery could not be queued."),
                      STATUS_INSUFFICIENT_RESOURCES, kLogError, pipeInfo.EndpointAddress);
}

bool UsbBulkInterruptPipe::IsStopped() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    const bool stopped = running != 0 && accepting == 0;
    KeReleaseSpinLock(&lock, irql);
    // A pipe whose recovery is still queued or running does not count as stopped.
    return stopped && recoveryWork.IsIdle();
}

void UsbBulkInterruptPipe::RecoveryWorkRoutine(PDEVICE_OBJECT, void* context, void*) {
    FW_PASSIVE_CODE();
    static_cast<UsbBulkInterruptPipe*>(context)->RecoverFromError();
}

void UsbBulkInterruptPipe::RecoverAfterError() {
    FW_PASSIVE_CODE();
    if (running == 0) return;
    StopAccepting();
    // A device that is gone or whose port query fails leaves the pipe stopped, and no recovery is
    // counted.
    if (usbDevice == nullptr || !usbDevice->IsPortConnected()) return;  // stays stopped
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    // Example: with recoveryLimit 3, recoveries run while the counter is 0 to 3, so four in a row
    // without a clean completion. A fifth returns and leaves the pipe stopped.
    if (consecutiveRecoveries > recoveryLimit) {
        KeReleaseSpinLock(&lock, irql);
        return;
    }
    consecutiveRecoveries++;
    KeReleaseSpinLock(&lock, irql);
    NTSTATUS status = Abort();
    // Requests the stack still holds stay orphaned until their completion.
    ReleaseRequests();
    // Accepting stays 0 after a failed abort or reset, so the pipe stays stopped.
    if (!NT_SUCCESS(status)) return;
    if (resetOnError != 0 && !NT_SUCCESS(Reset())) return;
    KeAcquireSpinLock(&lock, &irql);
    // Accepting is switched back on, but nothing is resubmitted here.
    accepting = 1;
    KeReleaseSpinLock(&lock, irql);
}
