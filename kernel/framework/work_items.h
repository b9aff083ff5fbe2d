// Deferral of work from any IRQL up to DISPATCH_LEVEL to a work item at
// PASSIVE_LEVEL, with and without a timer.
//
// Both objects count queued work in a busy count and keep an idle event that
// is signalled while the count is 0, so the owner can wait until no work item
// runs on it before it goes away.
#pragma once

#include "kbase.h"

// Callbacks of both objects: (device object, context, argument), PASSIVE_LEVEL.
typedef void WorkCallback(PDEVICE_OBJECT deviceObject, void* context, void* argument);

// Queues one callback at a time into an I/O work item.
class WorkItemHelper {
public:
    WorkItemHelper();

    // Stores the triple; allocates and queues a work item unless one is
    // already queued (then the new triple replaces the one it will run).
    // False when no work item can be allocated (the idle event stays as it
    // was). Any IRQL up to DISPATCH_LEVEL.
    bool Queue(PDEVICE_OBJECT deviceObject, WorkCallback* callback, void* context, void* argument,
               WORK_QUEUE_TYPE queueType);
    // Drops a queued triple and waits until no work item runs. PASSIVE_LEVEL.
    void WaitIdle();
    bool IsIdle() { return KeReadStateEvent(&m_idle) != 0; }

private:
    static IO_WORKITEM_ROUTINE WorkRoutine;

    KSPIN_LOCK m_lock;
    PIO_WORKITEM m_workItem;
    PDEVICE_OBJECT m_deviceObject;
    WorkCallback* m_callback;
    void* m_context;
    void* m_argument;
    LONG m_busy;
    KEVENT m_idle;
};

// A one-shot timer whose expiry runs a callback at PASSIVE_LEVEL.
class TimerWorkItem {
public:
    TimerWorkItem();

    // (Re)arms the timer; a running timer is reset. While Cancel runs, an
    // arming (a running callback that arms again) is refused. Any IRQL up
    // to DISPATCH_LEVEL.
    void Arm(u32 ms, PDEVICE_OBJECT deviceObject, WorkCallback* callback, void* context, void* argument);
    // Disarms the timer and returns only when no expiry and no callback runs
    // or is about to run on this object any more, and the timer is not
    // armed. PASSIVE_LEVEL.
    void Cancel();
    // When set, an expiry that cannot get a work item arms the timer again
    // for the same time instead of being dropped.
    void SetRetryWhenNoWorkItem(bool retry) { m_retryWhenNoWorkItem = retry; }
    bool IsIdle() { return KeReadStateEvent(&m_idle) != 0; }

private:
    friend struct TimerWorkItemTestAccess;  // tests reproduce an expiry whose DPC is already queued
    static KDEFERRED_ROUTINE ExpiryDpc;
    static IO_WORKITEM_ROUTINE WorkRoutine;

    KTIMER m_timer;
    KDPC m_dpc;
    KSPIN_LOCK m_lock;
    PIO_WORKITEM m_workItem;
    PDEVICE_OBJECT m_deviceObject;
    WORK_QUEUE_TYPE m_queueType;
    WorkCallback* m_callback;
    void* m_context;
    void* m_argument;
    WorkCallback* m_pendingCallback;
    void* m_pendingContext;
    void* m_pendingArgument;
    LONG m_busy;
    KEVENT m_idle;
    u32 m_armedMs;
    u32 m_cancelling;  // Cancel calls under way
    bool m_retryWhenNoWorkItem;
};

// Waits on a notification event in 2-second slices until it is signalled;
// never gives up. PASSIVE_LEVEL.
void WaitInSlices(PKEVENT event);
