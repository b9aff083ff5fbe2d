// Driver entry of nembraks (the image's DriverEntry calls it).
#pragma once

#include <wdm.h>

// Installs the kernel-streaming class with this driver's device descriptor;
// the driver's unload routine chains to the class's.
NTSTATUS KsDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
