// The entry point of nembraks.sys.
#include "ks_driver.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
    // Forwards the driver object and registry path to KsDriverEntry and returns its status
    // unchanged.
    return KsDriverEntry(driverObject, registryPath);
}
