// The plug-in driver's device object: attachment, pass-through of power and
// other requests, the query answer and the factory.
#include "plugin_device.h"

#include <errors.h>

#include "dsp_pool.h"

namespace dspmixer {

namespace {
}  // namespace


// ---------------------------------------------------------------------------
// Driver

// PASSIVE_LEVEL.
NTSTATUS DspPluginDriver::AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    FW_PASSIVE_CODE();
    DspPluginDevice* device = NewPoolObject<DspPluginDevice>(kTagDriver);
    if (device == nullptr) {
        WriteErrorLogText(physicalDeviceObject, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = device->CreateAttachedDevice(driverObject, physicalDeviceObject);
    if (!NT_SUCCESS(status)) device->Destroy(kDestroyFree);  // deletes its device object too
    return status;
}

// ---------------------------------------------------------------------------
// Device

DspPluginDevice::DspPluginDevice() : m_instance(nullptr) {
    KeInitializeMutex(&m_mutex, 0);
    m_lowerDevice = &m_lower;
    m_removeDelayMs = 0;  // nothing of the filter's own is in flight
}

DspPluginDevice::~DspPluginDevice() {
    // nembra destroys the instance before the removal reaches this point (the
    // removal passes down first); one still here would be lost.
    if (m_instance != nullptr) {
        m_instance->Destroy(DSP_PLUGIN_DESTROY_FREE);
        m_instance = nullptr;
    }
    m_lower.lowerDeviceObject = nullptr;
    m_lower.physicalDeviceObject = nullptr;
    m_lowerDevice = nullptr;
}

NTSTATUS DspPluginDevice::CreateAttachedDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(FrameworkDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) {
        WriteErrorLogText(physicalDeviceObject, WIDE("Insufficient memory."), status);
        return status;
    }
    BindDeviceObject(device);
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
    if (lower == nullptr) {
        WriteErrorLogText(physicalDeviceObject, WIDE("Attach device failed."), STATUS_UNSUCCESSFUL);
        DeleteDeviceObject();
        return STATUS_UNSUCCESSFUL;
    }
    m_lower.lowerDeviceObject = lower;
    m_lower.physicalDeviceObject = physicalDeviceObject;
    m_pnpState = kPnpAdded;
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void DspPluginDevice::Lock() {
    KeWaitForSingleObject(&m_mutex, Executive, KernelMode, FALSE, nullptr);
}

void DspPluginDevice::Unlock() { KeReleaseMutex(&m_mutex, FALSE); }

// Power requests of every kind go to the device below unchanged.
NTSTATUS DspPluginDevice::OnPower(FrameworkDeviceExtension* extension, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = PoCallDriver(m_lower.lowerDeviceObject, irp);
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

// Under the device mutex, PASSIVE_LEVEL.
NTSTATUS DspPluginDevice::QueryPluginInterface(const GUID* interfaceType, u16 size, u16 version,
                                               PINTERFACE interfaceBuffer, void* interfaceSpecificData) {
    if (interfaceType == nullptr || interfaceBuffer == nullptr) return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUID(*interfaceType, GUID_DSP_PLUGIN_INTERFACE)) return STATUS_NOT_SUPPORTED;
    if (version != DSP_PLUGIN_INTERFACE_RECORD_VERSION) {
        WriteErrorLogText(m_deviceObject, WIDE("Plugin interface version mismatch."), STATUS_NOT_SUPPORTED, kLogError, version);
        return STATUS_NOT_SUPPORTED;
    }
    if (size != DSP_PLUGIN_INTERFACE_RECORD_SIZE) {
        WriteErrorLogText(m_deviceObject, WIDE("Plugin interface size mismatch."), STATUS_NOT_SUPPORTED, kLogError, size);
        return STATUS_NOT_SUPPORTED;
    }
    // Only the factory field is written; the header stays as nembra filled it
    // and no reference is taken.
    reinterpret_cast<DspPluginInterfaceRecord*>(interfaceBuffer)->Factory = Factory();
    return STATUS_SUCCESS;
}

DspPluginInterface* DspPluginDevice::CreateInstance(DspPluginHost* host) {
    DspPluginInstance* created = DspPluginInstance::Create(host);
    if (created == nullptr) {
        // The earlier instance, if any, is forgotten but not freed: a host
        // whose bind fails keeps using the plug-in it already had.
        m_instance = nullptr;
        WriteErrorLogText(m_deviceObject != nullptr ? m_deviceObject->DriverObject : nullptr,
                          WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
        return nullptr;
    }
    // One instance per device: an earlier one the host did not destroy is
    // replaced by the new one (the host's successful bind drops it too), so
    // it goes now instead of being lost.
    if (m_instance != nullptr) m_instance->Destroy(DSP_PLUGIN_DESTROY_FREE);
    m_instance = created;
    return m_instance;
}

void DspPluginDevice::DestroyInstance(DspPluginInterface* /*instance*/) {
    // The stored instance goes, whatever the caller passes.
    if (m_instance == nullptr) return;
    m_instance->Destroy(DSP_PLUGIN_DESTROY_FREE);
    m_instance = nullptr;
}

}  // namespace dspmixer
