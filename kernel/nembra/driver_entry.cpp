// The entry point of nembra.sys.
#include "driver_object.h"

// PASSIVE_LEVEL, in the system's load thread.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
    return NembraDriverEntry(driverObject, registryPath);
}
