// Driver entry of nembraks: an AVStream minidriver without static filters.
// The kernel-streaming class owns the driver's dispatch; the device
// descriptor names this driver's add, start, stop, remove and power routines
// (ks_device.cpp).
#include "ks_driver.h"

#include "ks_device.h"

namespace {

// The class's unload routine, called by ours.
PDRIVER_UNLOAD g_classUnload = nullptr;

void KsDriverUnload(PDRIVER_OBJECT driverObject) {
    if (g_classUnload != nullptr) g_classUnload(driverObject);
}

}  // namespace

// PASSIVE_LEVEL, in the system's load thread.
NTSTATUS KsDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    FW_PASSIVE_CODE();
    const NTSTATUS status = KsInitializeDriver(driverObject, registryPath, &KsDeviceDescriptor());
    if (NT_SUCCESS(status)) {
        g_classUnload = driverObject->DriverUnload;
        driverObject->DriverUnload = KsDriverUnload;
    }
    return status;
}
