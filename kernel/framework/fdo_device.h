// Function device base: the Windows rules for Plug and Play and power IRPs of
// a function device object attached on top of a lower stack, in one place.
// A derived class supplies only the hooks (start, stop, removal,
// capabilities, power up and down, query interface) and its lock.
//
// PnP hooks run between Lock and Unlock at PASSIVE_LEVEL, except
// OnQueryDeviceRelations and the two post-unlock hooks. Power hooks run
// without the lock and take it themselves when they need it.
#pragma once

#include "lower_device.h"
#include "object_base.h"
#include "work_items.h"

enum DevicePnpState : u32 {
    kPnpCreated = 0,
    kPnpAdded = 1,
    kPnpStarted = 2,
    kPnpStopPending = 3,
    kPnpStopped = 4,
    kPnpRemovePending = 5,
    kPnpRemoved = 6,
    kPnpSurpriseRemoved = 7,
};

enum DeviceIoState : u32 {
    kIoNone = 0,
    kIoRunning = 1,
    kIoHolding = 2,
    kIoGone = 3,
};

class FdoDeviceBase : public DeviceObjectBase {
public:
    FdoDeviceBase();
    ~FdoDeviceBase() override;

    NTSTATUS OnPnp(FrameworkDeviceExtension* extension, PIRP irp) override;
    NTSTATUS OnPower(FrameworkDeviceExtension* extension, PIRP irp) override;
    NTSTATUS OnSystemControl(PIRP irp) override;

    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual void OnQueryCapabilities(DEVICE_CAPABILITIES* capabilities) {}
    virtual void OnQueryCapabilitiesComplete(DEVICE_CAPABILITIES* capabilities) {}
    virtual void StoreCapabilities(const DEVICE_CAPABILITIES* capabilities);
    virtual NTSTATUS OnQueryDeviceRelations(PIRP irp);
    virtual NTSTATUS OnStartDevice(PIRP irp) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnQueryStopDevice() { return STATUS_SUCCESS; }
    virtual void OnCancelStopDevice() {}
    virtual void OnStopDevice() {}
    virtual NTSTATUS OnQueryRemoveDevice() { return STATUS_SUCCESS; }
    virtual void OnCancelRemoveDevice() {}
    virtual void OnRemoveDevice() {}
    virtual void OnRemoveDevicePostUnlock() {}
    virtual void OnSurpriseRemoval() {}
    virtual void OnSurpriseRemovalPostUnlock() {}
    virtual NTSTATUS OnQueryInterface(const GUID& interfaceType, u16 size, u16 version, PINTERFACE interfaceBuffer,
                                      void* interfaceSpecificData) {
        return STATUS_NOT_SUPPORTED;
    }
    virtual NTSTATUS OnQuerySystemPower(SYSTEM_POWER_STATE state) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnQueryDevicePower(DEVICE_POWER_STATE state) { return STATUS_SUCCESS; }
    virtual void OnDevicePowerDown(DEVICE_POWER_STATE state) {}
    virtual NTSTATUS OnDevicePowerUp(DEVICE_POWER_STATE state, PIRP irp) { return STATUS_SUCCESS; }
    virtual DEVICE_POWER_STATE MapSystemToDevicePowerState(SYSTEM_POWER_STATE state, POWER_ACTION action);
    virtual NTSTATUS OnSetSystemPower(PIRP irp, SYSTEM_POWER_STATE state);
    virtual NTSTATUS OnSetDevicePower(PIRP irp, DEVICE_POWER_STATE state);
    virtual void PowerDownDevice(PIRP irp, DEVICE_POWER_STATE state);
    virtual NTSTATUS OnPowerUpComplete(PDEVICE_OBJECT deviceObject, PIRP irp);
    virtual NTSTATUS OnWaitWake(PIRP irp);

    // Skips the current stack location and hands the IRP to the lower device.
    NTSTATUS PassDown(PIRP irp);
    // Copies the current stack location down and waits for the lower stack.
    NTSTATUS SendDownFirst(PIRP irp);

    DEVICE_CAPABILITIES m_capabilities;
    u32 m_pnpState;
    u32 m_previousPnpState;
    u32 m_ioState;
    u32 m_previousIoState;
    u8 m_present;
    u32 m_removeDelayMs;
    u32 m_devicePowerState;
    u32 m_systemPowerState;
    LowerDevice* m_lowerDevice;
    WorkItemHelper m_powerUpWork;
    WorkItemHelper m_powerDownWork;

protected:
    void SetPnpState(u32 state) {
        m_previousPnpState = m_pnpState;
        m_pnpState = state;
    }
    void SetIoState(u32 state) {
        m_previousIoState = m_ioState;
        m_ioState = state;
    }
    void RestorePnpState() { m_pnpState = m_previousPnpState; }
    void RestoreIoState() { m_ioState = m_previousIoState; }
    void RecordDevicePowerState(DEVICE_POWER_STATE state);
    void ReleaseRemoveLock(PIRP irp) { IoReleaseRemoveLock(&Extension()->removeLock, irp); }

private:
    NTSTATUS PassDownPower(PIRP irp);
    NTSTATUS HandleStart(PIRP irp);
    NTSTATUS HandleQueryStopOrRemove(PIRP irp, bool remove);
    NTSTATUS HandleCancelStopOrRemove(PIRP irp, bool remove);
    NTSTATUS HandleRemove(FrameworkDeviceExtension* extension, PIRP irp);
    NTSTATUS HandleQueryInterface(PIRP irp);
    NTSTATUS HandleQueryCapabilities(PIRP irp);
    void FinishPowerDown(PIRP irp);

    static IO_COMPLETION_ROUTINE PlainPowerCompletion;
    static IO_COMPLETION_ROUTINE SystemSetCompletion;
    static IO_COMPLETION_ROUTINE SystemQueryCompletion;
    static IO_COMPLETION_ROUTINE PowerUpCompletion;
    static REQUEST_POWER_COMPLETE DeviceIrpComplete;
    static WorkCallback PowerUpWork;
    static WorkCallback PowerDownWork;
    static NTSTATUS SystemCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context, bool set);
};
