/*
 * Loads nembra and holds its driver class. NembraDriverEntry resets the persistent state, reads
 * the trace settings from the driver's keys and publishes the mask. It then allocates one
 * ZivIduroDriver and passes it with the registry path to StartFrameworkDriver. Init stores the
 * performance-counter frequency, reads the ASIO settings and creates the ASIO instances. AddDevice
 * builds one device object per physical device object it is given. PropagateDiagnosticLevel walks
 * the device list and each device's kernel-streaming hosts.
 */
#include "driver_object.h"

#include <errors.h>
#include <registry.h>
#include <ziv_iduro_device.h>

namespace {

// A REG_DWORD from PersistentState first and from Parameters when that read
// fails.
void ReadDriverDword(const DriverKeyPair& keys, const WCHAR* name, u32* value) {
    // One row serves both keys, so a successful read in either lands in the same `value`.
    const RegistryDwordRow row{name, RegistryStore::Word, value, 0, 0};
    // A null key is skipped. A successful PersistentState read ends the lookup, so Parameters is
    // read only when that key is absent or its read fails.
    if (keys.persistentState != nullptr && NT_SUCCESS(ReadRegistryDwordRow(keys.persistentState, row, nullptr))) return;
    if (keys.parameters != nullptr) (void)ReadRegistryDwordRow(keys.parameters, row, nullptr);
}

}  // namespace

void ReadDriverTraceSettings(PDRIVER_OBJECT driverObject, DriverTraceSettings* settings) {
    FW_PASSIVE_CODE();
    // Zeroed first, so a failure to open the keys returns both settings as 0.
    settings->mask = 0;
    settings->logSizeKb = 0;
    DriverKeyPair keys{};
    keys.driverObject = driverObject;
    if (!NT_SUCCESS(keys.OpenDriverKeys(false))) return;
    ReadDriverDword(keys, WIDE("TraceMask"), &settings->mask);
    ReadDriverDword(keys, WIDE("TraceLogSizeKB"), &settings->logSizeKb);
    // Reached only when the keys opened; the early return above has nothing to close.
    keys.Close();
}

// PASSIVE_LEVEL, in the system's load thread.
NTSTATUS NembraDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    FW_PASSIVE_CODE();
    // A failed reset ends the load before anything is allocated or read.
    NTSTATUS status = ResetPersistentStateOnNewTag(driverObject);
    if (!NT_SUCCESS(status)) return status;
    // Read after the reset: a new state tag leaves the Parameters values.
    DriverTraceSettings trace;
    ReadDriverTraceSettings(driverObject, &trace);
    // Only the mask is published; the log size appears only in the load trace below.
    g_FrameworkTraceMask = trace.mask;

    ZivIduroDriver* driver = NewPoolObject<ZivIduroDriver>(pooltag::kGeneral);
    if (driver == nullptr) {
        WriteErrorLogText(driverObject, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
        // The log records STATUS_INSUFFICIENT_RESOURCES, but the loader receives
        // STATUS_UNSUCCESSFUL.
        return STATUS_UNSUCCESSFUL;
    }
    status = StartFrameworkDriver(driver, driverObject, registryPath);
    if (NT_SUCCESS(status)) KTRACE(FW_TRACE_INFO, "DriverEntry", "loaded, trace log %u KB", trace.logSizeKb);
    return status;
}

// Defaults until Init reads the driver keys: one ASIO instance, 10 ms buffer depth and diagnostic
// level 7. The counter frequency stays 0 until Init stores it.
ZivIduroDriver::ZivIduroDriver()
    : m_asioInstanceCount(1), m_bufferDepthMs(10), m_spinLock(0), m_diagnosticLevel(7), m_timingUsers(0),
      m_counterFrequency(0) {
    KeInitializeMutex(&m_mutex, 0);
    KeInitializeSpinLock(&m_spinLock);
    // The device list's link lives inside the USB audio device object; the
    // link of an ASIO instance is its first field.
    m_deviceList.Init(kDeviceListLinkOffset);
    m_asioInstanceList.Init(0);
}

ZivIduroDriver::~ZivIduroDriver() {
    DestroyAsioInstances(&m_asioInstanceList);
}

// PASSIVE_LEVEL, from DriverEntry.
NTSTATUS ZivIduroDriver::Init(PUNICODE_STRING) {
    FW_PASSIVE_CODE();
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    KeQueryPerformanceCounter(&frequency);
    // A zero frequency would leave every tick count unconvertible to time, so Init fails here.
    if (frequency.QuadPart == 0) {
        WriteErrorLogText(m_driverObject, WIDE("QueryPerformanceCounter frequency is zero."), STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    m_counterFrequency = static_cast<u64>(frequency.QuadPart);
    // Without driver keys the ASIO defaults stay and the driver goes on.
    ReadAsioDriverSettings(m_driverObject, &m_asioInstanceCount, &m_bufferDepthMs);
    const NTSTATUS asio = CreateAsioInstances(m_driverObject, m_asioInstanceCount, &m_asioInstanceList);
    if (!NT_SUCCESS(asio)) {
        WriteErrorLogText(m_driverObject, WIDE("Insufficient memory."), asio);
        // Any creation failure is reported as STATUS_INSUFFICIENT_RESOURCES, while the error log
        // keeps the actual status.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZivIduroDriver::AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) {
    FW_PASSIVE_CODE();
    auto* device = NewPoolObject<ZivIduroDevice>(pooltag::kGeneral);
    if (device == nullptr) {
        WriteErrorLogText(driverObject, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = device->InitDevice(driverObject, pdo);
    // Only a failed InitDevice frees the object here; after success it outlives this call.
    if (!NT_SUCCESS(status)) device->Destroy(kDestroyFree);
    return status;
}

void ZivIduroDriver::PropagateDiagnosticLevel(u32 level) {
    for (auto* device = static_cast<ZivIduroDevice*>(m_deviceList.first); device != nullptr;
         device = static_cast<ZivIduroDevice*>(m_deviceList.Next(device))) {
        // Each device's child mutex is held only while its own hosts are walked; hosts without a
        // callback object are skipped.
        ExAcquireFastMutex(&device->m_childListMutex);
        const KsHostList& hosts = device->m_streaming.ksHosts;
        for (KsHostService* host = hosts.First(); host != nullptr; host = hosts.NextOf(host)) {
            if (KsCallbackInterface* callback = host->Callback()) callback->SetDiagnosticLevel(level);
        }
        ExReleaseFastMutex(&device->m_childListMutex);
    }
}
