/*
 * Runs callbacks at PASSIVE_LEVEL through one IO work item at a time, either on request
 * (WorkItemHelper) or after a timer expires (TimerWorkItem), and lets owners wait until no work is
 * queued or running. Both keep the callback, context and argument under a spin lock. The work
 * routine takes a snapshot, frees its work item so new work can be queued, runs the callback
 * outside the lock and only then drops the busy count. Clearing the stored callback before waiting
 * makes queued but unstarted work run nothing.
 */
#include "work_items.h"

// Waits without a limit: each 2-second timeout only writes a trace line and waits again, so the
// call returns only once the event is signalled.
void WaitInSlices(PKEVENT event) {
    FW_PASSIVE_CODE();
    for (;;) {
        LARGE_INTEGER slice = RelativeMs(2000);
        if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &slice) == STATUS_SUCCESS) return;
        KTRACE(FW_TRACE_INFO, "WaitInSlices", "still waiting");
    }
}

namespace {

// Busy counts of the work helpers: the 0 -> 1 transition clears the idle
// event and the 1 -> 0 transition sets it, so a waiter never finds the
// object idle while work is queued.
void BeginWork(LONG* busy, PKEVENT idle) {
    if (InterlockedIncrement(busy) == 1) KeClearEvent(idle);
}

void EndWork(LONG* busy, PKEVENT idle) {
    if (InterlockedDecrement(busy) == 0) KeSetEvent(idle, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// ---------------------------------------------------------------------------

WorkItemHelper::WorkItemHelper()
    : m_lock(0), m_workItem(nullptr), m_deviceObject(nullptr), m_callback(nullptr), m_context(nullptr),
      m_argument(nullptr), m_busy(0) {
    KeInitializeSpinLock(&m_lock);
    KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
}

bool WorkItemHelper::Queue(PDEVICE_OBJECT deviceObject, WorkCallback* callback, void* context, void* argument,
                           WORK_QUEUE_TYPE queueType) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // The values are overwritten even when a work item is already queued. That item, not yet
    // started, runs with the newest callback, and Queue returns true without queuing a second one.
    m_callback = callback;
    m_context = context;
    m_argument = argument;
    bool result = true;
    if (m_workItem == nullptr) {
        PIO_WORKITEM item = IoAllocateWorkItem(deviceObject);
        if (item == nullptr) {
            m_callback = nullptr;
            m_context = nullptr;
            m_argument = nullptr;
            result = false;
        } else {
            m_workItem = item;
            m_deviceObject = deviceObject;
            // The busy count is raised before the item is queued, so the routine's EndWork always
            // follows this BeginWork and a waiter never sees idle while the item is queued.
            BeginWork(&m_busy, &m_idle);
            IoQueueWorkItem(item, &WorkItemHelper::WorkRoutine, queueType, this);
        }
    }
    KeReleaseSpinLock(&m_lock, irql);
    return result;
}

void WorkItemHelper::WorkRoutine(PDEVICE_OBJECT deviceObject, PVOID context) {
    FW_PASSIVE_CODE();
    auto* self = static_cast<WorkItemHelper*>(context);
    KIRQL irql;
    KeAcquireSpinLock(&self->m_lock, &irql);
    WorkCallback* callback = self->m_callback;
    void* callbackContext = self->m_context;
    void* argument = self->m_argument;
    PDEVICE_OBJECT target = self->m_deviceObject;
    self->m_callback = nullptr;
    PIO_WORKITEM item = self->m_workItem;
    // Clearing m_workItem under the lock lets a Queue from the callback, or from any other thread,
    // allocate and queue a new item.
    self->m_workItem = nullptr;
    KeReleaseSpinLock(&self->m_lock, irql);
    IoFreeWorkItem(item);
    if (callback != nullptr) callback(target != nullptr ? target : deviceObject, callbackContext, argument);
    // The busy count drops only after the callback returns, so WaitIdle also waits for a callback
    // that is running.
    EndWork(&self->m_busy, &self->m_idle);
}

void WorkItemHelper::WaitIdle() {
    FW_PASSIVE_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // Work that is queued but not started finds no callback and runs nothing; WaitIdle then waits
    // for its routine and for any callback already running.
    m_callback = nullptr;
    m_context = nullptr;
    m_argument = nullptr;
    KeReleaseSpinLock(&m_lock, irql);
    WaitInSlices(&m_idle);
}

// ---------------------------------------------------------------------------

TimerWorkItem::TimerWorkItem()
    : m_lock(0), m_workItem(nullptr), m_deviceObject(nullptr), m_queueType(DelayedWorkQueue), m_callback(nullptr),
      m_context(nullptr), m_argument(nullptr), m_pendingCallback(nullptr), m_pendingContext(nullptr),
      m_pendingArgument(nullptr), m_busy(0), m_armedMs(0), m_cancelling(0), m_retryWhenNoWorkItem(false) {
    KeInitializeTimer(&m_timer);
    KeInitializeDpc(&m_dpc, &TimerWorkItem::ExpiryDpc, this);
    KeInitializeSpinLock(&m_lock);
    KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
}

void TimerWorkItem::Arm(u32 ms, PDEVICE_OBJECT deviceObject, WorkCallback* callback, void* context, void* argument) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    if (m_cancelling != 0) {
        // A callback that Cancel waits for arms again: Cancel wins.
        KeReleaseSpinLock(&m_lock, irql);
        return;
    }
    m_deviceObject = deviceObject;
    m_callback = callback;
    m_context = context;
    m_argument = argument;
    m_queueType = DelayedWorkQueue;
    // Pending values from an earlier expiry are dropped, and KeSetTimer replaces any due time
    // still set, so only the newest Arm fires.
    m_pendingCallback = nullptr;
    m_pendingContext = nullptr;
    m_pendingArgument = nullptr;
    m_armedMs = ms;
    KeSetTimer(&m_timer, RelativeMs(ms), &m_dpc);
    KeReleaseSpinLock(&m_lock, irql);
}

void TimerWorkItem::ExpiryDpc(PKDPC, PVOID context, PVOID, PVOID) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    auto* self = static_cast<TimerWorkItem*>(context);
    KeAcquireSpinLockAtDpcLevel(&self->m_lock);
    // An expiry after Cancel finds no callback and allocates nothing.
    if (self->m_callback != nullptr) {
        // When a work item is already queued, only the pending values are replaced, and that item
        // runs the newest callback.
        self->m_pendingCallback = self->m_callback;
        self->m_pendingContext = self->m_context;
        self->m_pendingArgument = self->m_argument;
        if (self->m_workItem == nullptr) {
            PIO_WORKITEM item = IoAllocateWorkItem(self->m_deviceObject);
            if (item != nullptr) {
                self->m_workItem = item;
                BeginWork(&self->m_busy, &self->m_idle);
                IoQueueWorkItem(item, &TimerWorkItem::WorkRoutine, self->m_queueType, self);
            } else {
                self->m_pendingCallback = nullptr;
                self->m_pendingContext = nullptr;
                self->m_pendingArgument = nullptr;
                // Without a work item, the expiry either arms the timer again after the same
                // interval or is dropped, as m_retryWhenNoWorkItem decides.
                if (self->m_retryWhenNoWorkItem) {
                    KTRACE(FW_TRACE_ERROR, "TimerWorkItem::ExpiryDpc", "no work item, armed again");
                    KeSetTimer(&self->m_timer, RelativeMs(self->m_armedMs), &self->m_dpc);
                } else {
                    KTRACE(FW_TRACE_ERROR, "TimerWorkItem::ExpiryDpc", "no work item, expiry dropped");
                }
            }
        }
    }
    KeReleaseSpinLockFromDpcLevel(&self->m_lock);
}

void TimerWorkItem::WorkRoutine(PDEVICE_OBJECT deviceObject, PVOID context) {
    FW_PASSIVE_CODE();
    auto* self = static_cast<TimerWorkItem*>(context);
    KIRQL irql;
    KeAcquireSpinLock(&self->m_lock, &irql);
    WorkCallback* callback = self->m_pendingCallback;
    void* callbackContext = self->m_pendingContext;
    void* argument = self->m_pendingArgument;
    self->m_pendingCallback = nullptr;
    PIO_WORKITEM item = self->m_workItem;
    self->m_workItem = nullptr;
    KeReleaseSpinLock(&self->m_lock, irql);
    IoFreeWorkItem(item);
    // Unlike WorkItemHelper, the callback gets the device object the work routine was called with.
    if (callback != nullptr) callback(deviceObject, callbackContext, argument);
    EndWork(&self->m_busy, &self->m_idle);
}

void TimerWorkItem::Cancel() {
    FW_PASSIVE_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // A counter rather than a flag, so overlapping Cancel calls each keep Arm refused until the
    // last one returns.
    m_cancelling++;
    KeCancelTimer(&m_timer);
    m_deviceObject = nullptr;
    m_callback = nullptr;
    m_context = nullptr;
    m_argument = nullptr;
    m_pendingCallback = nullptr;
    m_pendingContext = nullptr;
    m_pendingArgument = nullptr;
    KeReleaseSpinLock(&m_lock, irql);
    // KeCancelTimer leaves an expiry DPC that is already queued in place: let
    // it run now (it finds no callback), so that no DPC touches this object
    // after Cancel has returned.
    KeFlushQueuedDpcs();
    // Waits for a work routine already queued or running; with the pending values cleared, it
    // calls nothing.
    WaitInSlices(&m_idle);
    KeAcquireSpinLock(&m_lock, &irql);
    m_cancelling--;
    KeReleaseSpinLock(&m_lock, irql);
}
