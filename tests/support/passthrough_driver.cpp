// The plain-WDM test driver (see passthrough_driver.h).
#include "passthrough_driver.h"

namespace wdmtest {

namespace {

// Hooks shared by every device object of this driver. Both stay null until SetPassThroughHooks
// copies a set in, and a null hook is skipped.
PassThroughHooks g_hooks;

IO_COMPLETION_ROUTINE SignalBack;
// Sets the event that ForwardAndWait passes as context. Returning STATUS_MORE_PROCESSING_REQUIRED
// halts completion, so the IRP stays with the waiting dispatch routine, which completes it again.
NTSTATUS SignalBack(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT device) {
    return static_cast<PassThroughExtension*>(device->DeviceExtension)->lower;
}

NTSTATUS PassThroughOther(PDEVICE_OBJECT device, PIRP irp) { return PassDown(LowerOf(device), irp); }

NTSTATUS PassThroughPower(PDEVICE_OBJECT device, PIRP irp) { return PassPowerDown(LowerOf(device), irp); }

NTSTATUS PassThroughPnp(PDEVICE_OBJECT device, PIRP irp) {
    PDEVICE_OBJECT lower = LowerOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // START goes to the device below first. The started hook runs only if that succeeded, its
        // result replaces the status, and the lower driver's Information is kept.
        NTSTATUS status = ForwardAndWait(lower, irp);
        if (NT_SUCCESS(status) && g_hooks.started != nullptr) status = g_hooks.started(device, lower);
        return CompleteIrp(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_REMOVE_DEVICE:
        // The hook runs while the device is still attached, before REMOVE goes down.
        if (g_hooks.removing != nullptr) g_hooks.removing(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassRemoveDownAndDelete(device, lower, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // Marks the request as handled here before passing it on, as PnP expects of a driver that
        // accepts these requests.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(lower, irp);
    default:
        return PassDown(lower, irp);
    }
}

NTSTATUS PassThroughAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(PassThroughExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* extension = static_cast<PassThroughExtension*>(device->DeviceExtension);
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // If attaching fails, the new device object is deleted so nothing is left behind.
    if (extension->lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_POWER_PAGABLE;
    // Cleared last, so the device takes requests only once lower is set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing to free here: each device object is deleted by its REMOVE.
void PassThroughUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS PassPowerDown(PDEVICE_OBJECT lower, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Called on success, error and cancel alike, so the event is set in every case.
    IoSetCompletionRoutine(irp, SignalBack, &done, TRUE, TRUE, TRUE);
    // Only a pending request needs the wait; otherwise SignalBack has already run.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS PassRemoveDownAndDelete(PDEVICE_OBJECT self, PDEVICE_OBJECT lower, PIRP irp) {
    const NTSTATUS status = PassDown(lower, irp);
    // Detaches and deletes only after the REMOVE has gone down.
    IoDetachDevice(lower);
    IoDeleteDevice(self);
    return status;
}

void SetPassThroughHooks(const PassThroughHooks& hooks) { g_hooks = hooks; }

NTSTATUS PassThroughEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major function passes through by default; PnP and power then get their own handlers.
    for (auto& dispatch : driver->MajorFunction) dispatch = PassThroughOther;
    driver->MajorFunction[IRP_MJ_PNP] = PassThroughPnp;
    driver->MajorFunction[IRP_MJ_POWER] = PassThroughPower;
    driver->DriverExtension->AddDevice = PassThroughAddDevice;
    driver->DriverUnload = PassThroughUnload;
    return STATUS_SUCCESS;
}

}  // namespace wdmtest
