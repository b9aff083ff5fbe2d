/*
 * Sends IRPs to the lower device and waits for them at PASSIVE_LEVEL. SendIrpSynchronously
 * forwards an IRP that the caller already owns and gets it back unfinished. SendPnpQuery builds a
 * new PnP IRP for the query helpers, and the I/O manager completes that IRP.
 */
#include "lower_device.h"

namespace {

// Any IRQL up to DISPATCH_LEVEL.
NTSTATUS SyncCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Keeps the IRP from completing further, so the waiting sender owns it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Builds a PnP IRP for the lower device; the caller fills the minor function
// and parameters through `prepare`, then the IRP is sent and waited for.
template <class Prepare>
NTSTATUS SendPnpQuery(const LowerDevice& lower, Prepare prepare, IO_STATUS_BLOCK* iosb) {
    FW_PASSIVE_CODE();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The status block starts as a failure, so an early exit never reports success.
    iosb->Status = STATUS_UNSUCCESSFUL;
    iosb->Information = 0;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower.lowerDeviceObject, nullptr, 0, nullptr, &event, iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    prepare(next);
    // A new PnP IRP must start as STATUS_NOT_SUPPORTED, so that no driver handling it means not
    // supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    NTSTATUS status = IoCallDriver(lower.lowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        // On pending, the real result is in the status block filled at completion.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb->Status;
    }
    return status;
}

}  // namespace

void InitCapabilities(DEVICE_CAPABILITIES* capabilities) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = 1;
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;
}

NTSTATUS SendIrpSynchronously(const LowerDevice& lower, PIRP irp, u32 timeoutMs) {
    FW_PASSIVE_CODE();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SyncCompletion, &event, TRUE, TRUE, TRUE);
    IoCallDriver(lower.lowerDeviceObject, irp);
    if (timeoutMs == 0) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return irp->IoStatus.Status;
    }
    LARGE_INTEGER timeout = RelativeMs(timeoutMs);
    // For 500 ms the due time is -5000000. After a cancel, the wait continues until completion,
    // because the event is on this stack and the IRP must be back.
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        KTRACE(FW_TRACE_ERROR, "SendIrpSynchronously", "time-out after %u ms, cancelling", timeoutMs);
        IoCancelIrp(irp);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return STATUS_IO_TIMEOUT;
    }
    return irp->IoStatus.Status;
}

NTSTATUS QueryLowerDeviceId(const LowerDevice& lower, BUS_QUERY_ID_TYPE type, WCHAR** id) {
    *id = nullptr;
    IO_STATUS_BLOCK iosb;
    NTSTATUS status = SendPnpQuery(
        lower,
        [&](PIO_STACK_LOCATION next) {
            next->MinorFunction = IRP_MN_QUERY_ID;
            next->Parameters.QueryId.IdType = type;
        },
        &iosb);
    // On success, Information carries a pointer to the ID buffer that the lower driver returned.
    if (NT_SUCCESS(status)) *id = reinterpret_cast<WCHAR*>(iosb.Information);
    return status;
}

NTSTATUS QueryLowerInterface(const LowerDevice& lower, const GUID& interfaceType, PINTERFACE interfaceBuffer,
                             u16 version, u16 size) {
    IO_STATUS_BLOCK iosb;
    return SendPnpQuery(
        lower,
        [&](PIO_STACK_LOCATION next) {
            next->MinorFunction = IRP_MN_QUERY_INTERFACE;
            // The GUID is passed by address. This is valid only because SendPnpQuery waits until
            // the IRP is done.
            next->Parameters.QueryInterface.InterfaceType = &interfaceType;
            next->Parameters.QueryInterface.Size = size;
            next->Parameters.QueryInterface.Version = version;
            next->Parameters.QueryInterface.Interface = interfaceBuffer;
            next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        },
        &iosb);
}

NTSTATUS QueryLowerCapabilities(const LowerDevice& lower, DEVICE_CAPABILITIES* capabilities) {
    // The structure is initialised first, so the lower stack sees its size and version.
    InitCapabilities(capabilities);
    IO_STATUS_BLOCK iosb;
    return SendPnpQuery(
        lower,
        [&](PIO_STACK_LOCATION next) {
            next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
            next->Parameters.DeviceCapabilities.Capabilities = capabilities;
        },
        &iosb);
}
