// The notification queue of one open handle of a USB audio device.
//
// A producer (a request, a PnP hook, the interrupt reactions, the engine)
// posts a DeviceNotification to every handle of the device; the handle keeps
// a copy when its mask has the record's category and the record was not
// caused by the process the handle skips. The queue holds at most 32
// records and drops its oldest one for a newer; the handle's event (a user
// event the registering program handed in) is signalled while records wait
// and reset when the queue is empty. User mode takes the records oldest
// first with IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION.
//
// The queue has its own spin lock: Post may run at DISPATCH_LEVEL and
// allocates non-paged pool under it. The event is set or reset after the
// lock is released, from a fresh look at the queue. The registration state
// (mask, event, skipped process) changes only under the driver-wide mutex,
// which every producer holds too.
#pragma once

#include <intrusive_list.h>
#include <nembra_ioctl.h>
#include <xstatus.h>

inline constexpr i32 kNotificationQueueBound = 32;
inline constexpr ULONG kNotificationRecordTag = POOL_TAG('K', 'N', 'D', 'B');

class DeviceNotificationQueue {
public:
    DeviceNotificationQueue();
    // Frees every record and releases the event.
    ~DeviceNotificationQueue();
    DeviceNotificationQueue(const DeviceNotificationQueue&) = delete;
    DeviceNotificationQueue& operator=(const DeviceNotificationQueue&) = delete;

    // Queues a copy of the record (12 bytes and its payload; a payload size
    // above 64 is cut to 64) unless the mask lacks its category or
    // skipProcess is given and is the process this handle skips. A record
    // that cannot be allocated is dropped. Then updates the event.
    // IRQL <= DISPATCH_LEVEL.
    void Post(const DeviceNotification& notification, PEPROCESS skipProcess);
    // Moves the oldest record into the buffer: XSTATUS_NO_MORE_ITEMS when
    // none waits, XSTATUS_BUFFER_TOO_SMALL (the record stays) when it is
    // longer than `length`; else *answered is the record's length. The event
    // is updated in every case.
    XSTATUS ReadOldest(void* buffer, u32 length, u32* answered);
    // Sets the event while a record waits, else resets it (no event: nothing).
    void UpdateEvent();
    // Frees every record.
    void Clear();

    // Registration: the held event is reset and released, the skipped
    // process forgotten (the mask stays). PASSIVE_LEVEL.
    void ReleaseEvent();
    // Takes over a referenced event (the caller's reference) and updates it.
    void HoldEvent(PKEVENT referenced);
    // The process whose own events are not queued from now on (none: null).
    // The queue holds a reference to it while it is stored, so a process
    // that ends cannot be mistaken for a new one at the same address.
    void SkipProcess(PEPROCESS process);
    PEPROCESS SkippedProcess() const { return skippedProcess_; }

    i32 Count();
    bool HoldsEvent() const { return event != nullptr; }

    u32 mask = 0;                  // categories received; 0 = not registered
    PKEVENT event = nullptr;       // referenced user event, or none

private:
    PEPROCESS skippedProcess_ = nullptr;  // referenced; none = nothing skipped
    KSPIN_LOCK lock_;
    IntrusiveList records_;  // oldest first
    i32 count_ = 0;
    i32 bound_ = kNotificationQueueBound;
    POOL_TYPE poolType_ = NonPagedPoolNx;
};
