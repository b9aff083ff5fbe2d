/*
 * Turns the Plug and Play and power IRPs of a function device object into calls to the derived
 * class's hooks, and keeps the PnP, I/O and power state that those hooks and the lock share. PnP
 * IRPs run at PASSIVE_LEVEL and often go down first through SendDownFirst, then this object
 * completes them. Power IRPs go down with completion routines and work items. A system power IRP
 * becomes a device power IRP, and the device's own power-up or power-down runs at PASSIVE_LEVEL.
 * On every path, the remove lock that was taken for the IRP is released once, either here or in
 * the routine that finishes the IRP.
 */
#include "fdo_device.h"

FdoDeviceBase::FdoDeviceBase()
    : m_pnpState(kPnpCreated), m_previousPnpState(kPnpCreated), m_ioState(kIoNone), m_previousIoState(kIoNone),
      m_present(1), m_removeDelayMs(20), m_devicePowerState(PowerDeviceUnspecified),
      m_systemPowerState(PowerSystemUnspecified), m_lowerDevice(nullptr) {
    // The stored capabilities start zeroed, with their size and version set, and are replaced only
    // after a capabilities query to the lower stack succeeds.
    InitCapabilities(&m_capabilities);
}

FdoDeviceBase::~FdoDeviceBase() {
    // Both work items must be idle before the device object goes, or a queued power callback could
    // run on a freed object.
    m_powerUpWork.WaitIdle();
    m_powerDownWork.WaitIdle();
    DeleteDeviceObject();
}

void FdoDeviceBase::StoreCapabilities(const DEVICE_CAPABILITIES* capabilities) { m_capabilities = *capabilities; }

NTSTATUS FdoDeviceBase::OnQueryDeviceRelations(PIRP irp) { return PassDown(irp); }

NTSTATUS FdoDeviceBase::OnSystemControl(PIRP irp) { return PassDown(irp); }

NTSTATUS FdoDeviceBase::PassDown(PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(m_lowerDevice->lowerDeviceObject, irp);
}

NTSTATUS FdoDeviceBase::SendDownFirst(PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Timeout 0 waits without limit. The sync completion returns STATUS_MORE_PROCESSING_REQUIRED,
    // so the IRP comes back to the caller still owned, and every caller must complete it itself.
    return SendIrpSynchronously(*m_lowerDevice, irp, 0);
}

NTSTATUS FdoDeviceBase::PassDownPower(PIRP irp) {
    // Power IRPs passed down unchanged must start the next power IRP before PoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(m_lowerDevice->lowerDeviceObject, irp);
}

void FdoDeviceBase::RecordDevicePowerState(DEVICE_POWER_STATE state) {
    m_devicePowerState = state;
    POWER_STATE power;
    power.DeviceState = state;
    PoSetPowerState(m_deviceObject, DevicePowerState, power);
}

// ---------------------------------------------------------------------------
// Plug and Play. PASSIVE_LEVEL; PnP IRPs arrive one at a time.

NTSTATUS FdoDeviceBase::OnPnp(FrameworkDeviceExtension* extension, PIRP irp) {
    FW_PASSIVE_CODE();
    // OnPnp is entered holding the remove lock for this IRP. Every case but removal falls through
    // to the release at the end.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    KTRACE(FW_TRACE_PNP, "FdoDeviceBase::OnPnp", "minor 0x%x, state %u", minor, m_pnpState);
    NTSTATUS status;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        status = HandleStart(irp);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        status = HandleQueryStopOrRemove(irp, false);
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        status = HandleCancelStopOrRemove(irp, false);
        break;
    case IRP_MN_STOP_DEVICE:
        // Stop: I/O goes to holding, the hook runs, and the status is set to success before
        // passing down, because the FDO has handled the request.
        Lock();
        SetIoState(kIoHolding);
        OnStopDevice();
        SetPnpState(kPnpStopped);
        Unlock();
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(irp);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        status = HandleQueryStopOrRemove(irp, true);
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = HandleCancelStopOrRemove(irp, true);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        Lock();
        // After a surprise removal the device is marked absent and I/O gone. The post-unlock hook
        // runs outside the lock.
        SetIoState(kIoGone);
        m_present = 0;
        OnSurpriseRemoval();
        SetPnpState(kPnpSurpriseRemoved);
        Unlock();
        OnSurpriseRemovalPostUnlock();
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(irp);
        break;
    case IRP_MN_REMOVE_DEVICE:
        return HandleRemove(extension, irp);  // releases the remove lock itself
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = OnQueryDeviceRelations(irp);
        break;
    case IRP_MN_QUERY_INTERFACE:
        status = HandleQueryInterface(irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = HandleQueryCapabilities(irp);
        break;
    default:
        status = PassDown(irp);
        break;
    }
    // Releasing here, after the handler returns, keeps the device alive for the whole handler.
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

NTSTATUS FdoDeviceBase::HandleStart(PIRP irp) {
    // The lower stack must be started before the device, so the IRP goes down first and this layer
    // runs on the way back up.
    NTSTATUS status = SendDownFirst(irp);
    Lock();
    if (NT_SUCCESS(status)) {
        SetIoState(kIoRunning);
        status = OnStartDevice(irp);
        if (NT_SUCCESS(status)) {
            SetPnpState(kPnpStarted);
            status = STATUS_SUCCESS;
        } else {
            // A failed hook puts the I/O state back to the one saved by SetIoState, and the PnP
            // state stays unchanged.
            RestoreIoState();
            KTRACE(FW_TRACE_ERROR, "FdoDeviceBase::HandleStart", "start hook failed 0x%08x", status);
        }
    }
    // The device is powered and the system working once a start was tried.
    RecordDevicePowerState(PowerDeviceD0);
    m_systemPowerState = PowerSystemWorking;
    POWER_STATE system;
    system.SystemState = PowerSystemWorking;
    PoSetPowerState(m_deviceObject, SystemPowerState, system);
    Unlock();
    irp->IoStatus.Status = status;
    // The IRP came back from SendDownFirst still owned, so it is completed here with the combined
    // result.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS FdoDeviceBase::HandleQueryStopOrRemove(PIRP irp, bool remove) {
    Lock();
    SetIoState(kIoHolding);
    NTSTATUS status = remove ? OnQueryRemoveDevice() : OnQueryStopDevice();
    // The previous states saved here are what a later cancel restores. For example, Started
    // becomes StopPending, and a cancel goes back to Started.
    SetPnpState(remove ? kPnpRemovePending : kPnpStopPending);
    Unlock();
    // A failed hook vetoes the query: the IRP is completed with the hook's status and never
    // reaches the lower stack.
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(irp);
}

NTSTATUS FdoDeviceBase::HandleCancelStopOrRemove(PIRP irp, bool remove) {
    // A started device has had no query, or its query was already cancelled, so the IRP just
    // passes down.
    if (m_pnpState == kPnpStarted) {
        // Nothing was queried of this device: nothing to undo.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(irp);
    }
    // The lower stack must undo its query first, then this layer restores both states by one saved
    // step.
    NTSTATUS status = SendDownFirst(irp);
    if (NT_SUCCESS(status)) {
        Lock();
        RestoreIoState();
        if (remove) {
            OnCancelRemoveDevice();
        } else {
            OnCancelStopDevice();
        }
        RestorePnpState();
        Unlock();
        status = STATUS_SUCCESS;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS FdoDeviceBase::HandleRemove(FrameworkDeviceExtension* extension, PIRP irp) {
    Lock();
    SetIoState(kIoGone);
    // The device is marked gone under the lock first, so new requests see it before the wait
    // below.
    m_present = 0;
    OnRemoveDevice();
    SetPnpState(kPnpRemoved);
    Unlock();
    OnRemoveDevicePostUnlock();
    // Every request still inside the driver leaves before the device goes.
    IoReleaseRemoveLockAndWait(&extension->removeLock, irp);
    if (m_removeDelayMs != 0) {
        // The default of 20 ms gives a relative due time of -200000 in 100 ns units.
        LARGE_INTEGER delay = RelativeMs(m_removeDelayMs);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    // Queued power work holds a pointer to this object, so it must finish before the object is
    // destroyed below.
    m_powerUpWork.WaitIdle();
    m_powerDownWork.WaitIdle();
    irp->IoStatus.Status = STATUS_SUCCESS;
    LowerDevice* lower = m_lowerDevice;
    PDEVICE_OBJECT lowerDevice = lower->lowerDeviceObject;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lowerDevice, irp);
    // The lower pointer is kept in locals and cleared after the detach, so no later path reaches
    // the detached device through the LowerDevice.
    IoDetachDevice(lowerDevice);
    lower->lowerDeviceObject = nullptr;
    lower->physicalDeviceObject = nullptr;
    KTRACE(FW_TRACE_PNP, "FdoDeviceBase::HandleRemove", "removed, lower status 0x%08x", status);
    DeleteDeviceObject();
    // This frees the object itself. After this only locals may be used, which is why the status
    // was saved first.
    Destroy(kDestroyFree);
    return status;
}

NTSTATUS FdoDeviceBase::HandleQueryInterface(PIRP irp) {
    // The lower stack answers first. The hook is asked only when no lower driver supplied the
    // interface.
    NTSTATUS status = SendDownFirst(irp);
    if (!NT_SUCCESS(status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const auto& query = stack->Parameters.QueryInterface;
        if (query.InterfaceType == nullptr) {
            // A query without an interface type cannot name anything this
            // device offers; the hooks take the GUID by reference.
            irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_PARAMETER;
        }
        Lock();
        NTSTATUS hook = OnQueryInterface(*query.InterfaceType, query.Size, query.Version, query.Interface,
                                         query.InterfaceSpecificData);
        Unlock();
        // If the hook fails, the IRP keeps the lower stack's failure status, which is then
        // returned.
        if (NT_SUCCESS(hook)) irp->IoStatus.Status = STATUS_SUCCESS;
    }
    status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS FdoDeviceBase::HandleQueryCapabilities(PIRP irp) {
    DEVICE_CAPABILITIES* capabilities = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    // Without a buffer there is nothing to fill, so the IRP fails without going down.
    if (capabilities == nullptr) {
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    Lock();
    // The hook runs once before the lower stack fills the structure and once after, and the result
    // is stored only on success.
    OnQueryCapabilities(capabilities);
    Unlock();
    NTSTATUS status = SendDownFirst(irp);
    if (NT_SUCCESS(status)) {
        Lock();
        OnQueryCapabilitiesComplete(capabilities);
        StoreCapabilities(capabilities);
        Unlock();
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---------------------------------------------------------------------------
// Power. PASSIVE_LEVEL for power-pageable device objects, else up to
// DISPATCH_LEVEL; completion routines run at up to DISPATCH_LEVEL.

NTSTATUS FdoDeviceBase::OnPower(FrameworkDeviceExtension* extension, PIRP irp) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    // States below Started are Created and Added. Later states, including stop and remove, go
    // through the switch below.
    if (m_pnpState < kPnpStarted) {
        // Nothing of the device is running before its first start.
        status = PassDownPower(irp);
        IoReleaseRemoveLock(&extension->removeLock, irp);
        return status;
    }
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        status = OnWaitWake(irp);
        IoReleaseRemoveLock(&extension->removeLock, irp);
        return status;
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState) {
            // Set-power paths return without releasing the remove lock. Their completion routines
            // or work items release it.
            return OnSetSystemPower(irp, stack->Parameters.Power.State.SystemState);
        }
        if (stack->Parameters.Power.Type == DevicePowerState) {
            return OnSetDevicePower(irp, stack->Parameters.Power.State.DeviceState);
        }
        break;
    case IRP_MN_QUERY_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState) {
            status = OnQuerySystemPower(stack->Parameters.Power.State.SystemState);
            if (NT_SUCCESS(status)) {
                // The IRP is marked pending because SystemQueryCompletion may hold it for a device
                // query. STATUS_PENDING is returned whatever PoCallDriver returns.
                IoMarkIrpPending(irp);
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, SystemQueryCompletion, this, TRUE, TRUE, TRUE);
                PoCallDriver(m_lowerDevice->lowerDeviceObject, irp);
                return STATUS_PENDING;
            }
        } else if (stack->Parameters.Power.Type == DevicePowerState) {
            status = OnQueryDevicePower(stack->Parameters.Power.State.DeviceState);
            if (NT_SUCCESS(status)) {
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, PlainPowerCompletion, this, TRUE, TRUE, TRUE);
                status = PoCallDriver(m_lowerDevice->lowerDeviceObject, irp);
                // The device query needs no further work on the way up, so the lock is released as
                // soon as the IRP is sent.
                IoReleaseRemoveLock(&extension->removeLock, irp);
                return status;
            }
        } else {
            break;
        }
        // Reached only when a query hook failed. This vetoes the power change with the hook's
        // status.
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoReleaseRemoveLock(&extension->removeLock, irp);
        return status;
    default:
        break;
    }
    status = PassDownPower(irp);
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

NTSTATUS FdoDeviceBase::OnWaitWake(PIRP irp) {
    PoStartNextPowerIrp(irp);
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

DEVICE_POWER_STATE FdoDeviceBase::MapSystemToDevicePowerState(SYSTEM_POWER_STATE state, POWER_ACTION) {
    // Every system state other than Working maps to D3. For example, a sleep state gives D3 and
    // Working gives D0. The action argument is ignored.
    return state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

NTSTATUS FdoDeviceBase::OnSetSystemPower(PIRP irp, SYSTEM_POWER_STATE) {
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemSetCompletion, this, TRUE, TRUE, TRUE);
    PoCallDriver(m_lowerDevice->lowerDeviceObject, irp);
    return STATUS_PENDING;
}

// Up to DISPATCH_LEVEL.
NTSTATUS FdoDeviceBase::PlainPowerCompletion(PDEVICE_OBJECT, PIRP irp, PVOID) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    // Pending is propagated up the stack, and the next power IRP may start. STATUS_SUCCESS lets
    // completion continue upward.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
}

NTSTATUS FdoDeviceBase::SystemSetCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    return SystemCompletion(deviceObject, irp, context, true);
}

NTSTATUS FdoDeviceBase::SystemQueryCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    return SystemCompletion(deviceObject, irp, context, false);
}

// Up to DISPATCH_LEVEL. A system power IRP that the lower stack granted turns
// into a device power IRP for this stack; the S-IRP waits for it.
NTSTATUS FdoDeviceBase::SystemCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context, bool set) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    auto* self = static_cast<FdoDeviceBase*>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        const SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
        // Only a set updates the recorded system state. A query leaves it as it was.
        if (set) self->m_systemPowerState = system;
        POWER_STATE device;
        device.DeviceState = self->MapSystemToDevicePowerState(system, stack->Parameters.Power.ShutdownType);
        // The system IRP is the context of the device IRP, and DeviceIrpComplete finishes it.
        // STATUS_MORE_PROCESSING_REQUIRED keeps it alive until then.
        NTSTATUS status = PoRequestPowerIrp(self->m_deviceObject, set ? IRP_MN_SET_POWER : IRP_MN_QUERY_POWER, device,
                                            DeviceIrpComplete, irp, nullptr);
        if (NT_SUCCESS(status)) return STATUS_MORE_PROCESSING_REQUIRED;
        KTRACE(FW_TRACE_ERROR, "FdoDeviceBase::SystemCompletion", "PoRequestPowerIrp failed 0x%08x", status);
        // If the device IRP cannot be requested, the system IRP completes with that failure
        // instead of the lower stack's success.
        irp->IoStatus.Status = status;
    }
    PoStartNextPowerIrp(irp);
    self->ReleaseRemoveLock(irp);
    return STATUS_SUCCESS;
}

// Up to DISPATCH_LEVEL: the D-IRP has completed; its result is the S-IRP's.
void FdoDeviceBase::DeviceIrpComplete(PDEVICE_OBJECT deviceObject, UCHAR, POWER_STATE, PVOID context,
                                      PIO_STATUS_BLOCK ioStatus) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    auto* systemIrp = static_cast<PIRP>(context);
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Status = ioStatus->Status;
    systemIrp->IoStatus.Information = ioStatus->Information;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    // This static routine has only the device object, so the remove lock is reached through the
    // extension of that object.
    IoReleaseRemoveLock(&FrameworkExtensionOf(deviceObject)->removeLock, systemIrp);
}

NTSTATUS FdoDeviceBase::OnSetDevicePower(PIRP irp, DEVICE_POWER_STATE state) {
    // Power states compare as numbers. For example, a request for D0 while the device is in D0
    // just passes down.
    if (static_cast<u32>(state) == m_devicePowerState) {
        NTSTATUS status = PassDownPower(irp);
        ReleaseRemoveLock(irp);
        return status;
    }
    IoMarkIrpPending(irp);
    // A higher device state number means less power. From D0 (1) to D3 (4) powers down. From D3 to
    // D0 powers up.
    if (static_cast<u32>(state) >= m_devicePowerState) {
        PowerDownDevice(irp, state);
        return STATUS_PENDING;
    }
    // On power-up the lower stack must be powered before the device, so the IRP goes down first
    // and PowerUpCompletion continues.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PowerUpCompletion, this, TRUE, TRUE, TRUE);
    PoCallDriver(m_lowerDevice->lowerDeviceObject, irp);
    return STATUS_PENDING;
}

void FdoDeviceBase::PowerDownDevice(PIRP irp, DEVICE_POWER_STATE) {
    // Power-pageable objects get power IRPs at PASSIVE_LEVEL, so the work can run inline.
    if (m_deviceObject->Flags & DO_POWER_PAGABLE) {
        FinishPowerDown(irp);
        return;
    }
    // Not power-pageable: the IRP may have arrived at DISPATCH_LEVEL, and the
    // device work needs PASSIVE_LEVEL.
    if (!m_powerDownWork.Queue(m_deviceObject, PowerDownWork, this, irp, DelayedWorkQueue)) {
        // If the work item cannot be queued, the IRP is completed with a failure and the lock is
        // released, since no other path will.
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        ReleaseRemoveLock(irp);
    }
}

// PASSIVE_LEVEL.
void FdoDeviceBase::FinishPowerDown(PIRP irp) {
    FW_PASSIVE_CODE();
    const DEVICE_POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
    // The device powers down before the lower stack does, and the new state is recorded before the
    // IRP goes down.
    OnDevicePowerDown(state);
    RecordDevicePowerState(state);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PlainPowerCompletion, this, TRUE, TRUE, TRUE);
    PoCallDriver(m_lowerDevice->lowerDeviceObject, irp);
    // PlainPowerCompletion starts the next power IRP, so releasing the lock is all that is left
    // here.
    ReleaseRemoveLock(irp);
}

void FdoDeviceBase::PowerDownWork(PDEVICE_OBJECT, void* context, void* argument) {
    static_cast<FdoDeviceBase*>(context)->FinishPowerDown(static_cast<PIRP>(argument));
}

NTSTATUS FdoDeviceBase::PowerUpCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<FdoDeviceBase*>(context);
    return self->OnPowerUpComplete(self->m_deviceObject, irp);
}

// Up to DISPATCH_LEVEL: the lower stack is powered; the device's own
// power-up runs in a work item at PASSIVE_LEVEL.
NTSTATUS FdoDeviceBase::OnPowerUpComplete(PDEVICE_OBJECT, PIRP irp) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        // STATUS_MORE_PROCESSING_REQUIRED keeps the IRP for PowerUpWork, which completes it. If
        // the work item cannot be queued, completion continues with a failure status.
        if (m_powerUpWork.Queue(m_deviceObject, PowerUpWork, this, irp, DelayedWorkQueue)) {
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    PoStartNextPowerIrp(irp);
    ReleaseRemoveLock(irp);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
void FdoDeviceBase::PowerUpWork(PDEVICE_OBJECT, void* context, void* argument) {
    FW_PASSIVE_CODE();
    auto* self = static_cast<FdoDeviceBase*>(context);
    auto* irp = static_cast<PIRP>(argument);
    const DEVICE_POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
    NTSTATUS status = self->OnDevicePowerUp(state, irp);
    // The state is recorded only if the hook succeeds. In both cases the IRP is completed with the
    // hook's status, finishing the IRP held back by OnPowerUpComplete.
    if (NT_SUCCESS(status)) self->RecordDevicePowerState(state);
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    self->ReleaseRemoveLock(irp);
}
