// Requests to the lower device stack: synchronous sends with a time-out and
// the three PnP queries a function driver sends down.
#pragma once

#include "object_base.h"

// The stack a function device is attached to.
class LowerDevice : public KernelObjectBase {
public:
    LowerDevice() : lowerDeviceObject(nullptr), physicalDeviceObject(nullptr) {}

    PDEVICE_OBJECT lowerDeviceObject;     // target of every IRP sent down; null after detaching
    PDEVICE_OBJECT physicalDeviceObject;  // the PDO handed to AddDevice; null after removal
};

// Sends an IRP whose next stack location the caller has prepared and waits
// for it; the IRP stays the caller's. With a time-out (ms, 0 = none) that
// expires, the IRP is cancelled and STATUS_IO_TIMEOUT comes back only after
// it has completed. PASSIVE_LEVEL.
NTSTATUS SendIrpSynchronously(const LowerDevice& lower, PIRP irp, u32 timeoutMs);

// PnP queries to the lower stack. PASSIVE_LEVEL.
NTSTATUS QueryLowerDeviceId(const LowerDevice& lower, BUS_QUERY_ID_TYPE type, WCHAR** id);  // caller frees *id
NTSTATUS QueryLowerInterface(const LowerDevice& lower, const GUID& interfaceType, PINTERFACE interfaceBuffer,
                             u16 version, u16 size);
NTSTATUS QueryLowerCapabilities(const LowerDevice& lower, DEVICE_CAPABILITIES* capabilities);

// Fills a DEVICE_CAPABILITIES template: zero, Size 64, Version 1, Address and
// UINumber unknown.
void InitCapabilities(DEVICE_CAPABILITIES* capabilities);
