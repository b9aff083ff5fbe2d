/*
 * Keeps a bus device's child PDOs on two lists at once: its own list and the driver-wide list of
 * the framework driver object. It also decides which children appear in the bus relations.
 * AddChild can hold a new child back for kHoldBackMs while any child on the driver-wide list is no
 * longer present. A timer work item counts that time down in kHoldBackTickMs steps and invalidates
 * the bus relations when a child is released, and RemoveChild cuts what is left to
 * kHoldBackAfterLastRemovedMs once every remaining child is present. Surprise removal marks every
 * child missing, and device removal deletes the children one at a time.
 */
#include "bus_fdo.h"

IntrusiveList& DriverChildList() {
    DriverObjectBase* driver = FrameworkDriverObject();
    // The driver object must already be registered, since StartFrameworkDriver sets it before
    // Init.
    NT_ASSERT(driver != nullptr);
    return driver->m_childList;
}

PFAST_MUTEX DriverChildListMutex() { return &FrameworkDriverObject()->m_childListMutex; }

// The hold-back workaround starts enabled for every bus device.
BusFdoDevice::BusFdoDevice() : m_leakedPdoWorkaround(1) {
    // Each child sits on this list through m_parentLink and on the driver-wide list through
    // m_driverLink, so one child can be on both lists at once.
    m_childList.Init(INTRUSIVE_LINK_OFFSET(PdoDeviceBase, m_parentLink));
    ExInitializeFastMutex(&m_childListMutex);
    // A lost hold-back tick would leave held-back children hidden for good.
    m_holdBackTimer.SetRetryWhenNoWorkItem(true);
}

// Cancelling the timer first keeps a tick from reaching a destroyed device.
BusFdoDevice::~BusFdoDevice() { m_holdBackTimer.Cancel(); }

bool BusFdoDevice::AddChild(PdoDeviceBase* child, bool holdBack) {
    FW_PASSIVE_CODE();
    IntrusiveList& driverList = DriverChildList();
    // The parent's mutex is taken before the driver-wide one, the same order used by every method
    // here.
    ExAcquireFastMutex(&m_childListMutex);
    ExAcquireFastMutex(DriverChildListMutex());
    bool result = true;
    // Only a child added as present, with the workaround on, is considered. A single child
    // anywhere in the driver that is not present is enough to hold it back.
    if (holdBack && m_leakedPdoWorkaround && child->m_presence == kPresencePresent) {
        for (void* node = driverList.first; node != nullptr; node = driverList.Next(node)) {
            auto* other = static_cast<PdoDeviceBase*>(node);
            if (!other->m_present) {
                child->m_presence = kPresenceHeldBack;
                child->m_holdBackLeftMs = kHoldBackMs;
                // The timer is armed under the parent's mutex, as in the tick, so the two never
                // arm it at once.
                StartHoldBackTimer();
                result = false;
                KTRACE(FW_TRACE_PNP, "BusFdoDevice::AddChild", "child held back");
                break;
            }
        }
    }
    // A held-back child still joins both lists; only its presence keeps it out of the bus
    // relations.
    m_childList.Append(child);
    driverList.Append(child);
    ExReleaseFastMutex(DriverChildListMutex());
    ExReleaseFastMutex(&m_childListMutex);
    return result;
}

void BusFdoDevice::RemoveChild(PdoDeviceBase* child) {
    FW_PASSIVE_CODE();
    IntrusiveList& driverList = DriverChildList();
    ExAcquireFastMutex(&m_childListMutex);
    ExAcquireFastMutex(DriverChildListMutex());
    m_childList.Remove(child);
    driverList.Remove(child);
    // Every child of every bus device is checked, not just this device's children.
    bool allPresent = true;
    for (void* node = driverList.first; node != nullptr; node = driverList.Next(node)) {
        if (!static_cast<PdoDeviceBase*>(node)->m_present) {
            allPresent = false;
            break;
        }
    }
    if (allPresent) {
        // No removed child remains: held-back children appear within a second
        // (or sooner, when less time is left).
        for (void* node = driverList.first; node != nullptr; node = driverList.Next(node)) {
            auto* other = static_cast<PdoDeviceBase*>(node);
            // Example: a child with 2500 ms left is cut to 1000 and released after 10 ticks. One
            // with 700 ms left keeps its 700 and is released after 7 ticks.
            if (other->m_presence == kPresenceHeldBack && other->m_holdBackLeftMs > kHoldBackAfterLastRemovedMs) {
                other->m_holdBackLeftMs = kHoldBackAfterLastRemovedMs;
            }
        }
    }
    ExReleaseFastMutex(DriverChildListMutex());
    ExReleaseFastMutex(&m_childListMutex);
}

void BusFdoDevice::StartHoldBackTimer() {
    m_holdBackTimer.Arm(kHoldBackTickMs, m_deviceObject, &BusFdoDevice::OnHoldBackTimer, this, nullptr);
}

// PASSIVE_LEVEL (work item of the hold-back timer).
void BusFdoDevice::OnHoldBackTimer(PDEVICE_OBJECT, void* context, void*) {
    FW_PASSIVE_CODE();
    auto* self = static_cast<BusFdoDevice*>(context);
    bool changed = false;
    bool stillHeld = false;
    ExAcquireFastMutex(&self->m_childListMutex);
    // The time left is also written by RemoveChild of other devices, under
    // the driver-wide mutex.
    ExAcquireFastMutex(DriverChildListMutex());
    for (void* node = self->m_childList.first; node != nullptr; node = self->m_childList.Next(node)) {
        auto* child = static_cast<PdoDeviceBase*>(node);
        if (child->m_presence != kPresenceHeldBack) continue;
        // Each tick takes 100 ms off, so a full hold-back of 3000 ms lasts 30 ticks.
        child->m_holdBackLeftMs -= static_cast<i32>(kHoldBackTickMs);
        if (child->m_holdBackLeftMs <= 0) {
            child->m_presence = kPresencePresent;
            changed = true;
        } else {
            stillHeld = true;
        }
    }
    ExReleaseFastMutex(DriverChildListMutex());
    // The timer is re-armed only while some child is still held, and this happens before the
    // parent's mutex is released.
    if (stillHeld) self->StartHoldBackTimer();
    ExReleaseFastMutex(&self->m_childListMutex);
    if (changed) {
        KTRACE(FW_TRACE_PNP, "BusFdoDevice::OnHoldBackTimer", "held-back child released");
        // The relations are invalidated after both mutexes are released. The PnP manager then
        // sends a new bus-relations query, which reports the released child.
        IoInvalidateDeviceRelations(self->m_lowerDevice->physicalDeviceObject, BusRelations);
    }
}

NTSTATUS BusFdoDevice::OnQueryDeviceRelations(PIRP irp) {
    // Other relation types go down unchanged.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(irp);
    return AnswerBusRelations(irp);
}

NTSTATUS BusFdoDevice::AnswerBusRelations(PIRP irp) {
    FW_PASSIVE_CODE();
    Lock();
    auto* existing = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    ExAcquireFastMutex(&m_childListMutex);
    // The count includes entries already placed by a driver above, so the new array holds them as
    // well as this device's present children.
    ULONG count = existing != nullptr ? existing->Count : 0;
    for (void* node = m_childList.first; node != nullptr; node = m_childList.Next(node)) {
        if (static_cast<PdoDeviceBase*>(node)->m_presence == kPresencePresent) ++count;
    }
    const SIZE_T bytes = sizeof(DEVICE_RELATIONS) + count * sizeof(PDEVICE_OBJECT);
    // Example: 2 existing entries and 3 present children give count 5, so the array has room for 5
    // device object pointers after the header.
    auto* relations = static_cast<PDEVICE_RELATIONS>(AllocateZeroedPool(PagedPool, bytes, pooltag::kBusRelations));
    if (relations == nullptr) {
        ExReleaseFastMutex(&m_childListMutex);
        Unlock();
        // The original Information is left in place, so the existing relations still travel with
        // the failed IRP.
        return CompleteWithStatus(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    ULONG n = 0;
    if (existing != nullptr) {
        // Existing entries are moved over without new references, because their old array is freed
        // below.
        for (ULONG i = 0; i < existing->Count; ++i) relations->Objects[n++] = existing->Objects[i];
    }
    for (void* node = m_childList.first; node != nullptr; node = m_childList.Next(node)) {
        auto* child = static_cast<PdoDeviceBase*>(node);
        if (child->m_presence == kPresencePresent) {
            // Each reported child gets a reference, which the receiver of the relations releases.
            ObReferenceObject(child->DeviceObject());
            relations->Objects[n++] = child->DeviceObject();
        } else if (child->m_presence != kPresenceHeldBack) {
            // A child that is neither present nor held back is handed to OnChildNotReported, which
            // by default marks it missing.
            OnChildNotReported(child);
        }
    }
    relations->Count = n;
    ExReleaseFastMutex(&m_childListMutex);
    if (existing != nullptr) ExFreePool(existing);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    Unlock();
    return PassDown(irp);
}

void BusFdoDevice::OnSurpriseRemovalPostUnlock() {
    FW_PASSIVE_CODE();
    ExAcquireFastMutex(&m_childListMutex);
    for (void* node = m_childList.first; node != nullptr; node = m_childList.Next(node)) {
        // Children are only marked missing here, so the next relations answer leaves them out.
        static_cast<PdoDeviceBase*>(node)->m_presence = kPresenceMissing;
    }
    ExReleaseFastMutex(&m_childListMutex);
}

void BusFdoDevice::OnRemoveDevicePostUnlock() {
    FW_PASSIVE_CODE();
    // The timer is cancelled before any child is deleted, since its tick walks this list.
    m_holdBackTimer.Cancel();
    IntrusiveList& driverList = DriverChildList();
    for (;;) {
        ExAcquireFastMutex(&m_childListMutex);
        ExAcquireFastMutex(DriverChildListMutex());
        // Children are popped one at a time under both mutexes, and each Delete runs after both
        // are released.
        auto* child = static_cast<PdoDeviceBase*>(m_childList.PopFront());
        if (child != nullptr) driverList.Remove(child);
        ExReleaseFastMutex(DriverChildListMutex());
        ExReleaseFastMutex(&m_childListMutex);
        if (child == nullptr) break;
        child->Delete();
    }
}
