// The plug-in driver's objects on the kernel object framework: the driver
// object and one filter device object per USB audio device below which the
// driver is loaded.
//
// The filter moves no requests of its own: Plug and Play goes through the
// framework's state machine, power and every other request pass to the
// device below unchanged. Its one job is the answer to nembra's
// IRP_MN_QUERY_INTERFACE for GUID_DSP_PLUGIN_INTERFACE, which the framework
// hands to QueryPluginInterface under the device mutex after the lower
// drivers failed it. The device itself is the DspPluginFactory it answers
// with; the factory creates the device's one DspPluginInstance.
#pragma once

#include <fdo_device.h>
#include <lower_device.h>
#include <object_base.h>

#include <dsp_plugin.h>

#include "plugin_instance.h"

namespace dspmixer {

class DspPluginDriver final : public DriverObjectBase {
public:
    NTSTATUS Init(PUNICODE_STRING registryPath) override { return STATUS_SUCCESS; }
    void Start(PUNICODE_STRING registryPath) override {}
    void Unload(PDRIVER_OBJECT driverObject) override {}
    NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) override;
};

class DspPluginDevice final : public FdoDeviceBase, public DspPluginFactory {
public:
    DspPluginDevice();
    ~DspPluginDevice() override;

    // Creates the device object, binds it and attaches it on top of the
    // physical device object's stack. PASSIVE_LEVEL.
    NTSTATUS CreateAttachedDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

    // Framework hooks.
    void Lock() override;
    void Unlock() override;
    NTSTATUS OnPower(FrameworkDeviceExtension* extension, PIRP irp) override;
    NTSTATUS OnDefaultRequest(PIRP irp) override { return PassDown(irp); }
    NTSTATUS OnQueryInterface(const GUID& interfaceType, u16 size, u16 version, PINTERFACE interfaceBuffer,
                              void* interfaceSpecificData) override {
        return QueryPluginInterface(&interfaceType, size, version, interfaceBuffer, interfaceSpecificData);
    }

    // The query answer: 0 with the factory written at offset 32 of the
    // buffer, or the status that refuses it.
    NTSTATUS QueryPluginInterface(const GUID* interfaceType, u16 size, u16 version, PINTERFACE interfaceBuffer,
                                  void* interfaceSpecificData);

    // DspPluginFactory. PASSIVE_LEVEL, from nembra's start and removal.
    DspPluginInterface* CreateInstance(DspPluginHost* host) override;
    void DestroyInstance(DspPluginInterface* instance) override;

    DspPluginFactory* Factory() { return this; }
    DspPluginInstance* Instance() const { return m_instance; }
    const LowerDevice& Lower() const { return m_lower; }

private:
    KMUTEX m_mutex;
    LowerDevice m_lower;
    DspPluginInstance* m_instance;
};

}  // namespace dspmixer
