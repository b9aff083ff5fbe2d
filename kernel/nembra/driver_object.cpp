#include "driver_object.h"

#include <errors.h>
#include <ziv_iduro_device.h>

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
    // The ASIO instances are taken off m_asioInstanceList and destroyed here
    // once they exist (AsioInstance::Destroy); until then the list stays empty.
    NT_ASSERT(m_asioInstanceList.IsEmpty());
}

// PASSIVE_LEVEL, from DriverEntry.
NTSTATUS ZivIduroDriver::Init(PUNICODE_STRING) {
    FW_PASSIVE_CODE();
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    KeQueryPerformanceCounter(&frequency);
    if (frequency.QuadPart == 0) {
        WriteErrorLogText(m_driverObject, WIDE("QueryPerformanceCounter frequency is zero."), STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    m_counterFrequency = static_cast<u64>(frequency.QuadPart);
    // Reading the ASIO settings and creating the ASIO instances
    // (ReadAsioSettings, CreateAsioInstances, with the error-log entry
    // "Insufficient memory." and STATUS_INSUFFICIENT_RESOURCES when the
    // creation fails) join here together with the ASIO instances.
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
    if (!NT_SUCCESS(status)) device->Destroy(kDestroyFree);
    return status;
}
