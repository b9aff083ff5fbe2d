// A USB subdevice: the child that stands for one interface (or interface
// association) of the device that the driver does not use itself, so that
// another driver can load on it. It answers the configuration requests for
// its own slice of the configuration from its copies and hands every other
// request to the USB stack below its owner.
#pragma once

#include <usb.h>

#include "child_pdo.h"

class UsbSubdevice : public ChildPdoDevice {
public:
    explicit UsbSubdevice(ZivIduroDevice* owner);
    ~UsbSubdevice() override;

    bool IsUsbSubdevice() override { return true; }
    // Up to DISPATCH_LEVEL; the selections need PASSIVE_LEVEL.
    NTSTATUS OnInternalDeviceControl(PIRP irp) override;
    NTSTATUS OnQueryInterface(PIRP irp) override;

    // Copies of the owner's device descriptor (bNumConfigurations cut to 1)
    // and of the given configuration descriptor.
    NTSTATUS SetDescriptors(const u8* deviceDescriptor, const u8* configuration);

    u8 m_deviceDescriptor[18];
    u8* m_configDescriptor;  // non-paged, tag "UsbC"; wTotalLength bytes
    u16 m_configLength;

private:
    NTSTATUS PassToOwnerStack(PIRP irp);
    NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
    NTSTATUS SelectInterface(USBD_INTERFACE_INFORMATION* information, USBD_STATUS* urbStatus);
    NTSTATUS GetDescriptor(PIRP irp, PURB urb);
    NTSTATUS GetConfiguration(PIRP irp, PURB urb);
};
