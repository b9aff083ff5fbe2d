// The USB device as the driver's synchronous requests see it: the lower
// stack below the function device object, reached with URBs sent down as
// IRP_MJ_INTERNAL_DEVICE_CONTROL / IOCTL_INTERNAL_USB_SUBMIT_URB in IRPs of
// the lower device object's stack size, each waited for with a time-out.
//
// Everything here runs at PASSIVE_LEVEL: every operation waits.
#pragma once

#include "usbio_platform.h"

// The lower stack of the USB audio device together with the USB bus
// interface it queried at start. The device object embeds it; here it is
// only the target of the URBs.
class UsbDevice : public LowerDevice {
public:
    UsbDevice() : busInterface{}, busInterfaceHeld(0) {}

    // USB_BUS_INTERFACE_USBDI of the hub PDO (version 3, 2 or 1).
    USB_BUS_INTERFACE_USBDI_V3 busInterface;
    BOOLEAN busInterfaceHeld;

    PDEVICE_OBJECT LowerDeviceObject() const;
    CCHAR LowerStackSize() const;

    // True only when IOCTL_INTERNAL_USB_GET_PORT_STATUS succeeds and reports
    // USBD_PORT_CONNECTED.
    bool IsPortConnected();
    // Language ids of string descriptor 0; at most `capacity` of them.
    NTSTATUS GetLanguageIds(USHORT* buffer, ULONG capacity, ULONG* count);
    // String descriptor `index` in `languageId` as a NUL-terminated wide
    // string of at most capacity - 1 characters.
    NTSTATUS GetStringDescriptor(UCHAR index, USHORT languageId, PWCHAR buffer, ULONG capacity);
};

// A class or vendor control request as user mode describes it.
struct UsbControlRequest {
    UCHAR direction;  // nonzero: device to host
    UCHAR type;       // 1 class, 2 vendor
    UCHAR recipient;  // 0 device, 1 interface, 2 endpoint, 3 other
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
};
static_assert(sizeof(UsbControlRequest) == 8);

inline constexpr ULONG kUsbRequestTimeoutMs = 500;

// Sends the URB down in an IRP of its own with a time-out (0: no limit).
// The URB status is preset to "not filled in" (0xFFFFFFFF).
NTSTATUS SubmitUrbSynchronously(UsbDevice* device, PURB urb, ULONG timeoutMs);

// A control transfer with a vendor-or-class URB (136 bytes). The data goes
// by buffer or by MDL. Reports the bytes moved on success, and the URB
// status whenever asked.
NTSTATUS SendControlTransfer(UsbDevice* device, USHORT urbFunction, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                             ULONG transferFlags, PVOID buffer, PMDL mdl, ULONG length, ULONG* bytesTransferred,
                             ULONG timeoutMs, USBD_STATUS* urbStatus);

// A user-mode class or vendor request: picks the URB function from type and
// recipient, the direction flags from the direction; the data goes by MDL.
// An unknown type or recipient answers XSTATUS_INVALID_PARAMETER and sends
// nothing; otherwise the kernel status of the transfer.
NTSTATUS SendClassOrVendorRequest(UsbDevice* device, const UsbControlRequest& request, PMDL mdl, ULONG length,
                                  ULONG* bytesTransferred, ULONG timeoutMs, USBD_STATUS* urbStatus);

// GET_DESCRIPTOR_FROM_DEVICE into a caller buffer; reports the bytes the
// device sent (never more than `length`).
NTSTATUS GetDescriptorFromDevice(UsbDevice* device, UCHAR descriptorType, UCHAR index, USHORT languageId,
                                 PVOID buffer, ULONG length, ULONG* bytesTransferred, ULONG timeoutMs);
