/*
 * Sends synchronous requests to the lower USB stack. Each request travels in an IRP allocated for
 * it alone, built as an internal device control and handed to SendIrpSynchronously with the given
 * time-out. SubmitUrbSynchronously presets the URB status before sending. GetDescriptorFromDevice,
 * SendControlTransfer and SendClassOrVendorRequest build their URB on the stack and send it
 * through SubmitUrbSynchronously. The string readers parse the answer as a two-byte header
 * followed by little-endian 16-bit units. Byte counts passed back are clamped to the length the
 * caller asked for.
 */
#include "usb_device.h"

#include <xstatus.h>

namespace {

// Written into the URB header before each submission, so a status the stack never filled in can be
// told apart from one it set.
constexpr USBD_STATUS kUrbStatusNotFilled = (USBD_STATUS)0xFFFFFFFF;
constexpr ULONG kDescriptorBufferBytes = 256;

// Sends one internal device I/O control request with Argument1 down the
// lower stack in an IRP of its own and waits for it (time-out 0: no limit).
NTSTATUS SendInternalIoctl(UsbDevice* device, ULONG ioControlCode, PVOID argument1, ULONG timeoutMs) {
    PDEVICE_OBJECT lower = device->LowerDeviceObject();
    // With no lower device object, nothing is allocated or sent.
    if (lower == nullptr) return STATUS_NO_SUCH_DEVICE;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    NTSTATUS status = SendIrpSynchronously(*device, irp, timeoutMs);
    // The IRP is freed once the synchronous send returns, whatever its status, so each request
    // gets a fresh IRP.
    IoFreeIrp(irp);
    return status;
}

}  // namespace

PDEVICE_OBJECT UsbDevice::LowerDeviceObject() const { return lowerDeviceObject; }

CCHAR UsbDevice::LowerStackSize() const {
    // Falls back to 1, so a caller that sizes IRPs before a lower device object is set still gets
    // a stack size of at least one.
    return lowerDeviceObject != nullptr ? lowerDeviceObject->StackSize : (CCHAR)1;
}

NTSTATUS SubmitUrbSynchronously(UsbDevice* device, PURB urb, ULONG timeoutMs) {
    FW_PASSIVE_CODE();
    urb->UrbHeader.Status = kUrbStatusNotFilled;
    return SendInternalIoctl(device, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, timeoutMs);
}

bool UsbDevice::IsPortConnected() {
    FW_PASSIVE_CODE();
    ULONG portStatus = 0;
    NTSTATUS status = SendInternalIoctl(this, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, kUsbRequestTimeoutMs);
    // A failed port query counts as not connected, so callers see the same false for a query error
    // and for a missing device.
    return NT_SUCCESS(status) && (portStatus & USBD_PORT_CONNECTED) != 0;
}

NTSTATUS GetDescriptorFromDevice(UsbDevice* device, UCHAR descriptorType, UCHAR index, USHORT languageId,
                                 PVOID buffer, ULONG length, ULONG* bytesTransferred, ULONG timeoutMs) {
    *bytesTransferred = 0;
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    auto& r = urb.UrbControlDescriptorRequest;
    r.Hdr.Length = (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
    r.Index = index;
    r.DescriptorType = descriptorType;
    r.LanguageId = languageId;
    NTSTATUS status = SubmitUrbSynchronously(device, &urb, timeoutMs);
    if (NT_SUCCESS(status)) {
        // The stack reports what the device sent; never more than asked.
        *bytesTransferred = r.TransferBufferLength < length ? r.TransferBufferLength : length;
    }
    return status;
}

NTSTATUS UsbDevice::GetLanguageIds(USHORT* buffer, ULONG capacity, ULONG* count) {
    FW_PASSIVE_CODE();
    *count = 0;
    UCHAR descriptor[kDescriptorBufferBytes];
    RtlZeroMemory(descriptor, sizeof(descriptor));
    ULONG transferred = 0;
    NTSTATUS status = GetDescriptorFromDevice(this, usbdesc::kString, 0, 0, descriptor, sizeof(descriptor),
                                              &transferred, kUsbRequestTimeoutMs);
    if (!NT_SUCCESS(status)) return status;
    // Fewer than 4 bytes hold no whole id, so count stays 0 while the request's status is still
    // returned. Example: 6 bytes transferred gives (6 - 2) / 2 = 2 ids, or fewer when capacity is
    // smaller.
    if (transferred > 3) {
        ULONG available = (transferred - 2) / 2;
        ULONG n = available < capacity ? available : capacity;
        for (ULONG i = 0; i < n; ++i) buffer[i] = usbdesc::ReadLe16(descriptor + 2 + 2 * i);
        *count = n;
    }
    return status;
}

NTSTATUS UsbDevice::GetStringDescriptor(UCHAR index, USHORT languageId, PWCHAR buffer, ULONG capacity) {
    FW_PASSIVE_CODE();
    // Capacity must leave room for one character plus the terminator. Index 0 is refused here
    // because it is read by GetLanguageIds.
    if (index == 0 || capacity <= 1 || buffer == nullptr) return STATUS_INVALID_PARAMETER;
    buffer[0] = 0;
    auto* descriptor = static_cast<UCHAR*>(
        AllocateZeroedPool(NonPagedPoolNx, kDescriptorBufferBytes, pooltag::kStringDescriptor));
    if (descriptor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG transferred = 0;
    NTSTATUS status = GetDescriptorFromDevice(this, usbdesc::kString, index, languageId, descriptor,
                                              kDescriptorBufferBytes, &transferred, kUsbRequestTimeoutMs);
    if (NT_SUCCESS(status) && transferred > 3) {
        ULONG available = (transferred - 2) / 2;
        // One slot is kept for the terminator. Example: 40 bytes transferred with capacity 10
        // gives 19 units available, so 9 are copied and buffer[9] = 0.
        ULONG n = available < capacity - 1 ? available : capacity - 1;
        for (ULONG i = 0; i < n; ++i) buffer[i] = (WCHAR)usbdesc::ReadLe16(descriptor + 2 + 2 * i);
        buffer[n] = 0;
    }
    // Freed on every path after a successful allocation. When the request fails or returns 3 bytes
    // or fewer, the caller's buffer keeps only the empty string written above.
    ExFreePoolWithTag(descriptor, pooltag::kStringDescriptor);
    return status;
}

NTSTATUS SendControlTransfer(UsbDevice* device, USHORT urbFunction, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                             ULONG transferFlags, PVOID buffer, PMDL mdl, ULONG length, ULONG* bytesTransferred,
                             ULONG timeoutMs, USBD_STATUS* urbStatus) {
    FW_PASSIVE_CODE();
    if (bytesTransferred != nullptr) *bytesTransferred = 0;
    // A zero time-out is refused here, whereas SubmitUrbSynchronously treats 0 as no limit.
    if (timeoutMs == 0) return STATUS_INVALID_PARAMETER;
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    auto& r = urb.UrbControlVendorClassRequest;
    r.Hdr.Length = (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    r.Hdr.Function = urbFunction;
    r.RequestTypeReservedBits = 0;
    r.Request = bRequest;
    r.Value = wValue;
    r.Index = wIndex;
    r.TransferFlags = transferFlags;
    r.TransferBuffer = buffer;
    r.TransferBufferMDL = mdl;
    r.TransferBufferLength = length;
    NTSTATUS status = SubmitUrbSynchronously(device, &urb, timeoutMs);
    if (NT_SUCCESS(status) && bytesTransferred != nullptr) {
        *bytesTransferred = r.TransferBufferLength < length ? r.TransferBufferLength : length;
    }
    // The URB status is passed back even when the request failed, so a caller can see the
    // USB-level cause.
    if (urbStatus != nullptr) *urbStatus = r.Hdr.Status;
    return status;
}

NTSTATUS SendClassOrVendorRequest(UsbDevice* device, const UsbControlRequest& request, PMDL mdl, ULONG length,
                                  ULONG* bytesTransferred, ULONG timeoutMs, USBD_STATUS* urbStatus) {
    // Rows: recipient device, interface, endpoint, other; columns: class, vendor.
    static constexpr USHORT kFunctions[4][2] = {
        {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_VENDOR_DEVICE},
        {URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_VENDOR_INTERFACE},
        {URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_VENDOR_ENDPOINT},
        {URB_FUNCTION_CLASS_OTHER, URB_FUNCTION_VENDOR_OTHER},
    };
    if (bytesTransferred != nullptr) *bytesTransferred = 0;
    // Type 1 or 2 and recipient 0 to 3 index the table directly. Example: type 2 with recipient 1
    // picks URB_FUNCTION_VENDOR_INTERFACE.
    if ((request.type != 1 && request.type != 2) || request.recipient > 3) {
        return (NTSTATUS)XSTATUS_INVALID_PARAMETER;
    }
    USHORT function = kFunctions[request.recipient][request.type - 1];
    // A device-to-host request may return less than length without failing. A host-to-device
    // request carries no flags.
    ULONG flags = request.direction != 0 ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
    // The buffer pointer is null, so the data moves only by MDL.
    return SendControlTransfer(device, function, request.bRequest, request.wValue, request.wIndex, flags, nullptr,
                               mdl, length, bytesTransferred, timeoutMs, urbStatus);
}
