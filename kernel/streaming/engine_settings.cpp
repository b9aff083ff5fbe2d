#include "engine_settings.h"

#include <registry.h>

void ReadStreamingEngineSettingsFromKey(HANDLE deviceKey, StreamingEngine* engine, void* logObject) {
    FW_PASSIVE_CODE();
    u32 value = 0;
    if (NT_SUCCESS(ReadRegistryDword(deviceKey, WIDE("EnableWatchdogStreamingRestart"), &value))) {
        engine->watchdogRestartEnabled = value != 0 ? 1 : 0;
    }
    // The idle-stop timer takes any 32-bit number of milliseconds.
    ReadRegistryDword(deviceKey, WIDE("StreamingHoldOnInterval"), &engine->idleStopDelay);
    ReadRegistryDwordInRange(deviceKey, WIDE("StreamingBufferMaxDuration"), 0, kMaxRequestDurationMs,
                             &engine->maxRequestDuration, logObject);
}

NTSTATUS ReadStreamingEngineSettings(PDEVICE_OBJECT pdo, StreamingEngine* engine, void* logObject) {
    FW_PASSIVE_CODE();
    if (pdo == nullptr) return static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR);
    HANDLE deviceKey = nullptr;
    const NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, kKeyReadAccess, &deviceKey);
    if (!NT_SUCCESS(status)) return status;
    ReadStreamingEngineSettingsFromKey(deviceKey, engine, logObject);
    ZwClose(deviceKey);
    return STATUS_SUCCESS;
}
