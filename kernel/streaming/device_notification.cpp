// The per-handle notification queue.
#include "device_notification.h"

namespace {

// A queued record: the list link, the record's length, then the record.
struct NotificationRecord {
    IntrusiveListLink link;
    u32 length;  // 12 + payload size
    u8 bytes[sizeof(DeviceNotification)];
};

constexpr i32 kRecordLinkOffset = static_cast<i32>(offsetof(NotificationRecord, link));

}  // namespace

DeviceNotificationQueue::DeviceNotificationQueue() {
    KeInitializeSpinLock(&lock_);
    records_.Init(kRecordLinkOffset);
}

DeviceNotificationQueue::~DeviceNotificationQueue() {
    Clear();
    if (event != nullptr) ObDereferenceObject(event);
    event = nullptr;
    SkipProcess(nullptr);
}

void DeviceNotificationQueue::Post(const DeviceNotification& notification, PEPROCESS skipProcess) {
    if ((mask & notification.Category) == 0) return;
    if (skipProcess != nullptr && skipProcess == skippedProcess_) return;
    u32 payload = notification.PayloadSize;
    if (payload > NEMBRA_NOTIFICATION_MAX_PAYLOAD) payload = NEMBRA_NOTIFICATION_MAX_PAYLOAD;
    const u32 length = static_cast<u32>(NEMBRA_NOTIFICATION_HEADER_SIZE) + payload;

    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    auto* record = static_cast<NotificationRecord*>(
        ExAllocatePoolWithTag(poolType_, offsetof(NotificationRecord, bytes) + length, kNotificationRecordTag));
    if (record != nullptr) {
        record->link = IntrusiveListLink{};
        record->length = length;
        RtlCopyMemory(record->bytes, &notification, length);
        // The copy carries the size that was kept.
        RtlCopyMemory(record->bytes + offsetof(DeviceNotification, PayloadSize), &payload, sizeof payload);
        records_.Append(record);
        ++count_;
        while (count_ > bound_) {
            ExFreePoolWithTag(records_.PopFront(), kNotificationRecordTag);
            --count_;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    if (event != nullptr) UpdateEvent();
}

XSTATUS DeviceNotificationQueue::ReadOldest(void* buffer, u32 length, u32* answered) {
    *answered = 0;
    XSTATUS result;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    auto* head = static_cast<NotificationRecord*>(records_.first);
    if (head == nullptr) {
        result = XSTATUS_NO_MORE_ITEMS;
    } else if (head->length > length) {
        result = XSTATUS_BUFFER_TOO_SMALL;
    } else {
        records_.PopFront();
        --count_;
        RtlCopyMemory(buffer, head->bytes, head->length);
        *answered = head->length;
        ExFreePoolWithTag(head, kNotificationRecordTag);
        result = XSTATUS_SUCCESS;
    }
    KeReleaseSpinLock(&lock_, irql);
    UpdateEvent();
    return result;
}

void DeviceNotificationQueue::UpdateEvent() {
    if (event == nullptr) return;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const bool waiting = !records_.IsEmpty();
    KeReleaseSpinLock(&lock_, irql);
    if (waiting) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    } else {
        KeResetEvent(event);
    }
}

void DeviceNotificationQueue::Clear() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    while (void* record = records_.PopFront()) ExFreePoolWithTag(record, kNotificationRecordTag);
    count_ = 0;
    KeReleaseSpinLock(&lock_, irql);
}

void DeviceNotificationQueue::ReleaseEvent() {
    if (event != nullptr) {
        KeResetEvent(event);
        ObDereferenceObject(event);
        event = nullptr;
    }
    SkipProcess(nullptr);
}

void DeviceNotificationQueue::SkipProcess(PEPROCESS process) {
    if (process != nullptr) ObReferenceObject(process);
    if (skippedProcess_ != nullptr) ObDereferenceObject(skippedProcess_);
    skippedProcess_ = process;
}

void DeviceNotificationQueue::HoldEvent(PKEVENT referenced) {
    event = referenced;
    UpdateEvent();
}

i32 DeviceNotificationQueue::Count() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const i32 n = count_;
    KeReleaseSpinLock(&lock_, irql);
    return n;
}
