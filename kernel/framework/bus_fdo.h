// Bus function device: a function device that owns child PDOs, keeps them on
// its own list and on the driver-wide list, reports them in its bus
// relations, and can hold a new child back while the driver still has a
// removed child that has not been deleted (EnableLeakedPdoRefsWorkaround).
//
// Lock order: this device's child list mutex, then the driver-wide child list
// mutex. Presence fields are guarded by the parent's mutex; the hold-back
// time left by the driver-wide one. A child's Delete runs with no list mutex
// held.
#pragma once

#include "fdo_device.h"
#include "pdo_device.h"
#include "work_items.h"

class BusFdoDevice : public FdoDeviceBase {
public:
    static constexpr i32 kHoldBackMs = 3000;
    static constexpr i32 kHoldBackAfterLastRemovedMs = 1000;
    static constexpr u32 kHoldBackTickMs = 100;

    BusFdoDevice();
    ~BusFdoDevice() override;

    NTSTATUS OnQueryDeviceRelations(PIRP irp) override;
    void OnRemoveDevicePostUnlock() override;
    void OnSurpriseRemovalPostUnlock() override;
    virtual void OnChildNotReported(PdoDeviceBase* child) { child->m_presence = kPresenceMissing; }

    // True: report the child now (the caller invalidates the bus relations);
    // false: the child is held back and the hold-back tick reports it.
    bool AddChild(PdoDeviceBase* child, bool holdBack);
    void RemoveChild(PdoDeviceBase* child);
    void StartHoldBackTimer();

    IntrusiveList m_childList;
    FAST_MUTEX m_childListMutex;
    TimerWorkItem m_holdBackTimer;
    u8 m_leakedPdoWorkaround;

private:
    static WorkCallback OnHoldBackTimer;
    NTSTATUS AnswerBusRelations(PIRP irp);
};

// The driver-wide child list of the framework's driver object and its mutex.
IntrusiveList& DriverChildList();
PFAST_MUTEX DriverChildListMutex();
