// The engine of every continuous USB transfer of the driver.
//
// A pipe submits requests from its pool to the USB stack, counts what is in
// flight, and hands completions to its derived class, strictly in
// submission order, in one of three places:
//   - inline in the completion routine (dispatch-level processing, when the
//     stack completes after the submitting call has returned);
//   - in the completion DPC, when the stack completed the request inside
//     IoCallDriver: the submitter schedules it, so the derived class never
//     runs inside its own submission;
//   - in the completion work item at PASSIVE_LEVEL (passive processing).
//
// Counting: `pending` holds one count per in-flight request and one per
// queued completion DPC or work item; the idle event is signalled only when
// all of them are done. For a request completed inside IoCallDriver the
// submitter drops the request's count after scheduling its processing.
//
// Work that cannot be queued: a pipe that cannot queue its passive
// completion processing while no other request is in flight (nothing else
// would pick the completion up), or a bulk or interrupt pipe that cannot
// queue its recovery, stops accepting and writes an error-log entry (the
// endpoint address as its unique value). The owner sees it stopped and
// starts it again through its own stop and start, which take every request
// back (Abort, ReleaseRequests).
//
// Ownership after an abort: a request goes back to its pool only once its
// completion has run. Requests the stack still holds when the pipe takes its
// requests back are marked orphaned; their completion returns them to the
// pool later. Closing the pool (UsbRequestPool::DeleteAll) waits for them.
#pragma once

#include "usb_device.h"
#include "usb_request.h"

class UsbPipe : public KernelObjectBase {
public:
    UsbPipe();
    // Drops queued completion work and waits (2-second slices) until no
    // completion is in flight or queued.
    ~UsbPipe() override;

    // Handles completed requests (see TakeCompletedRequest); called at up to
    // DISPATCH_LEVEL, or at PASSIVE_LEVEL with passive processing.
    virtual void ProcessCompletions() = 0;

    // False when the pipe is not accepting: the request stays the caller's.
    bool SubmitRequest(UsbRequest* request);
    // Fills the isochronous URB header from the request, then submits it.
    bool SubmitIsoRequest(UsbIsoRequest* request);
    // Stops accepting and waits for the stack to give back every request:
    // ABORT_PIPE while up to a second passes, then one cancel pass, then at
    // most one more second. STATUS_IO_TIMEOUT when requests remain in flight.
    // PASSIVE_LEVEL.
    NTSTATUS Abort();
    // Takes every request whose completion has run off the submitted list and
    // returns it to its pool; requests still in flight are orphaned.
    void ReleaseRequests();
    // SYNC_RESET_PIPE_AND_CLEAR_STALL. PASSIVE_LEVEL.
    NTSTATUS Reset();
    // "blk0x81": transfer type word, then the endpoint address in hex.
    void BuildDebugName();

    // For ProcessCompletions: the first submitted request, when its
    // completion has run and its submission has returned; unlinked. Null
    // otherwise, so requests are handled in submission order.
    UsbRequest* TakeCompletedRequest();
    // Stops accepting and drops completion work queued but not yet run.
    void StopAccepting();

    bool IsIdle() { return KeReadStateEvent(&idle) != 0; }
    u32 InFlight();

    char debugName[8];
    UsbDevice* device;  // null while the pipe is not open
    USBD_PIPE_INFORMATION pipeInfo;
    u8 accepting;
    u8 passiveProcessing;
    u8 resetOnError;
    u32 consecutiveRecoveries;
    u32 recoveryLimit;
    KSPIN_LOCK lock;  // guards the fields below, the request flags and the submitted list
    IntrusiveList submitted;
    u32 submittedCount;
    u32 inFlight;
    volatile LONG pending;
    KEVENT idle;
    KDPC completionDpc;
    WorkItemHelper completionWork;
    PDEVICE_OBJECT workDevice;
    u32 completionWorkItemsQueued;
    u32 completionDpcsQueued;

protected:
    // From here on no completion reaches ProcessCompletions: derived classes
    // call it first thing in their destructors, before they wait for
    // anything, because the derived class is gone once they return.
    void BeginDestruction();
    // Sends a pipe request URB (abort, reset) for this pipe's handle.
    NTSTATUS SendPipeRequest(USHORT function, ULONG timeoutMs);
    void AddPending();
    void DropPending();
    // StopAccepting with the lock already held.
    void StopAcceptingLocked();

private:
    static IO_COMPLETION_ROUTINE CompletionRoutine;
    static KDEFERRED_ROUTINE CompletionDpcRoutine;
    static WorkCallback CompletionWorkRoutine;

    // With the lock held: queue the processing of completions (DPC or work
    // item), counting it in pending. False when the pipe stopped because the
    // work item could not be queued and no other request is in flight; the
    // caller reports it (ReportProcessingLost) once the lock is released.
    bool ScheduleProcessingLocked();
    void ReportProcessingLost();
    // With the lock held: unlinks an orphaned request whose completion has run.
    bool DetachOrphanLocked(UsbRequest* request);
    void CancelIncompleteRequests();

    u8 workQueued;         // the completion work item is queued and has not started
    u8 discardQueuedWork;  // the queued completion work must not process
    u8 destroying;
};

// Pipes that move data in requests of their own pool; adds nothing.
class UsbTransferPipe : public UsbPipe {};

// Bulk and interrupt pipes: a pool of requests kept submitted while running,
// and recovery after transfer errors.
class UsbBulkInterruptPipe : public UsbTransferPipe {
public:
    UsbBulkInterruptPipe();
    // Drops and waits for the recovery work.
    ~UsbBulkInterruptPipe() override;

    // PASSIVE_LEVEL, called in the recovery work item.
    virtual void RecoverFromError() = 0;

    NTSTATUS Open(const USBD_PIPE_INFORMATION& information, ULONG requestCount, ULONG bufferSize);
    // Submits free requests until the pool is empty or the pipe refuses.
    void SubmitFreeRequests();
    // Aborts, takes the requests back and resets the pipe while the port is
    // connected and the recovery limit is not passed; then accepting again.
    void RecoverAfterError();
    // For ProcessCompletions on a failed request: stop accepting and queue
    // RecoverFromError, once, while running and accepting.
    void QueueRecovery();
    // The owner wants transfers (running) but the pipe stopped accepting
    // after an error and no recovery is under way: a recovery that gave up
    // or could not be queued, or completion work that could not be queued.
    bool IsStopped();

    UsbDevice* usbDevice;  // given by the owner before opening
    UsbRequestPool pool;
    WorkItemHelper recoveryWork;
    u8 running;

private:
    static WorkCallback RecoveryWorkRoutine;
};
