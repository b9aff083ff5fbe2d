// The entry point of nembra.sys.
#include <errors.h>
#include <registry.h>

#include "driver_object.h"

namespace {

// Reads a REG_DWORD from PersistentState first and from Parameters when that
// read fails.
void ReadDriverDword(const DriverKeyPair& keys, const WCHAR* name, u32* value) {
    if (keys.persistentState != nullptr && NT_SUCCESS(ReadRegistryDword(keys.persistentState, name, value))) return;
    if (keys.parameters != nullptr) ReadRegistryDword(keys.parameters, name, value);
}

}  // namespace

// PASSIVE_LEVEL, in the system's load thread.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
    FW_PASSIVE_CODE();
    NTSTATUS status = ResetPersistentStateOnNewTag(driverObject);
    if (!NT_SUCCESS(status)) return status;

    DriverKeyPair keys{};
    keys.driverObject = driverObject;
    keys.OpenDriverKeys(false);
    u32 traceMask = 0;
    u32 traceLogSizeKb = 0;
    ReadDriverDword(keys, WIDE("TraceMask"), &traceMask);
    ReadDriverDword(keys, WIDE("TraceLogSizeKB"), &traceLogSizeKb);
    g_FrameworkTraceMask = traceMask;

    ZivIduroDriver* driver = NewPoolObject<ZivIduroDriver>(pooltag::kGeneral);
    if (driver == nullptr) {
        WriteErrorLogText(driverObject, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
        keys.Close();
        return STATUS_UNSUCCESSFUL;
    }
    keys.Close();
    status = StartFrameworkDriver(driver, driverObject, registryPath);
    if (NT_SUCCESS(status)) KTRACE(FW_TRACE_INFO, "DriverEntry", "loaded, trace log %u KB", traceLogSizeKb);
    return status;
}
