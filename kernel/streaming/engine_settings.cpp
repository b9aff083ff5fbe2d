#include "engine_settings.h"

#include <registry.h>

void ReadStreamingEngineSettingsFromKey(HANDLE deviceKey, StreamingEngine* engine, void* logObject) {
    FW_PASSIVE_CODE();
    // The idle-stop timer takes any 32-bit number of milliseconds.
    const RegistryDwordRow rows[] = {
        {WIDE("EnableWatchdogStreamingRestart"), RegistryStore::Flag, &engine->watchdogRestartEnabled, 0, 0},
        {WIDE("StreamingHoldOnInterval"), RegistryStore::Word, &engine->idleStopDelay, 0, 0},
        {WIDE("StreamingBufferMaxDuration"), RegistryStore::Range, &engine->maxRequestDuration, 0,
         kMaxRequestDurationMs},
    };
    ReadRegistryDwordRows(deviceKey, rows, sizeof(rows) / sizeof(rows[0]), logObject);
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
