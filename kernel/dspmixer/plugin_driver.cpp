// The entry point of nembradsp_mixer.sys.
#include <errors.h>

#include "dsp_pool.h"
#include "plugin_device.h"

using dspmixer::DspPluginDriver;

// PASSIVE_LEVEL, in the system's load thread.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
    // Pool allocation and the driver start below need PASSIVE_LEVEL, which is the level the load
    // thread runs at.
    FW_PASSIVE_CODE();
    // The driver object comes from the pool under kTagDriver, and a null result means the
    // allocation failed.
    DspPluginDriver* driver = NewPoolObject<DspPluginDriver>(dspmixer::kTagDriver);
    if (driver == nullptr) {
        // No device exists yet, so the entry is logged against the driver object.
        WriteErrorLogText(driverObject, WIDE("Insufficient memory."), STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // StartFrameworkDriver owns the driver from here and frees it itself if Init fails.
    return StartFrameworkDriver(driver, driverObject, registryPath);
}
