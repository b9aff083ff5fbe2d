// ZivIduroDevice: construction, the add-device body, the device interfaces,
// the handle operations and the small operations other code calls.
#include "ziv_iduro_device.h"

#include <driver_object.h>
#include <engine_settings.h>
#include <errors.h>

namespace {

// Completes a handle IRP with an XSTATUS or-ed with the customer bit (0
// stays 0) and Information 0.
NTSTATUS CompleteHandleIrp(PIRP irp, XSTATUS result) {
    // Any failure code gets kXstatusCustomerBit or-ed in. The same status is returned that the IRP
    // completes with.
    const NTSTATUS status = result == XSTATUS_SUCCESS ? STATUS_SUCCESS
                                                      : static_cast<NTSTATUS>(result | kXstatusCustomerBit);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void AcquireDriverMutex() {
    // Waits in kernel mode, non-alertable and without a timeout, so the caller must be at
    // PASSIVE_LEVEL.
    KeWaitForSingleObject(&TheDriver()->m_mutex, Executive, KernelMode, FALSE, nullptr);
}
void ReleaseDriverMutex() { KeReleaseMutex(&TheDriver()->m_mutex, FALSE); }

}  // namespace

ZivIduroDevice::ZivIduroDevice() {
    // The interrupt pipe gets a fresh object id and its owner before anything else uses it.
    m_notifyPipe.objectId = NewObjectId();
    m_notifyPipe.owner = this;
    m_handleList.Init(kHandleContextLinkOffset);
    KeInitializeMutex(&m_deviceMutex, 0);
    // The lower device starts out as the device's own USB device object. The destructor clears
    // this pointer before freeing the interface links.
    m_lowerDevice = &m_usbDevice;
    Bind(&m_usbDevice, &m_configuration, &static_cast<FdoDeviceBase*>(this)->m_present);
    // The streaming engine, the MIDI function and port list and the
    // kernel-streaming connect state join the device here, with their back
    // pointers to it.
}

ZivIduroDevice::~ZivIduroDevice() {
    // A connect work item queued just before the removal builds its filters
    // on a whole device: it ends before anything here goes, and once more
    // before the objects it works on are destroyed.
    m_ksConnect.WaitIdle();
    m_lowerDevice = nullptr;
    m_identityLink.Free();
    m_audioLink.Free();
    m_dfuLink.Free();
    m_optionalLink.Free();
    FreeVolumeCaches();
    m_ksConnect.WaitIdle();
    m_configDescriptor.Free();
    // Nothing may still be open on the interrupt pipe's request pool.
    m_notifyPipe.pool.DeleteAll();
    m_audioFunction.Reset();
    m_configuration.Clear();
}

// ---------------------------------------------------------------------------
// AddDevice

NTSTATUS ZivIduroDevice::RegisterInterface(const GUID& guid, DeviceInterfaceLink& link) {
    // A link can be registered only once. A new registration leaves the interface disabled, and
    // EnableDeviceInterface turns it on later.
    if (link.Registered()) return STATUS_UNSUCCESSFUL;
    UNICODE_STRING name{};
    NTSTATUS status = IoRegisterDeviceInterface(m_usbDevice.physicalDeviceObject, &guid, nullptr, &name);
    if (NT_SUCCESS(status)) {
        link.name = name;
        link.enabled = false;
    }
    return status;
}

// PASSIVE_LEVEL, in the system's AddDevice call.
NTSTATUS ZivIduroDevice::InitDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) {
    // The order is: create the device object, attach to the PDO's stack, read settings, register
    // the interfaces, then clear DO_DEVICE_INITIALIZING. Each failure undoes the steps already
    // taken before returning.
    FW_PASSIVE_CODE();
    PDEVICE_OBJECT deviceObject = nullptr;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(FrameworkDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &deviceObject);
    if (!NT_SUCCESS(status)) {
        WriteErrorLogText(driverObject, WIDE("Insufficient memory."), status);
        return status;
    }
    BindDeviceObject(deviceObject);

    // Returns the device previously on top of the PDO's stack. Requests are passed on to that
    // device, not to the PDO itself.
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(deviceObject, pdo);
    if (lower == nullptr) {
        WriteErrorLogText(deviceObject, WIDE("Attach device failed."), STATUS_UNSUCCESSFUL);
        // Nothing is attached yet, so deleting the device object undoes everything done so far.
        DeleteDeviceObject();
        return STATUS_UNSUCCESSFUL;
    }
    m_usbDevice.lowerDeviceObject = lower;
    m_usbDevice.physicalDeviceObject = pdo;

    // The settings reader never fails the device: what it cannot read keeps
    // its default.
    ReadDeviceSettings(pdo, &m_settings, &m_audioFunction, deviceObject);
    setInterfaceRequestTimeout = m_settings.setInterfaceRequestTimeout;
    ReadStreamingEngineSettings(pdo, &m_streaming, deviceObject);
    m_streaming.timingUsers = &TheDriver()->m_timingUsers;
    // The depth the engine streams with while no ASIO instance is bound.
    m_bufferDepthMs = TheDriver()->m_bufferDepthMs;
    m_streaming.playbackProcessing = m_settings.processingFormatPlaybackPath;
    m_streaming.recordingProcessing = m_settings.processingFormatRecordingPath;
    // The engine runs the plug-in through the device's binding; while no
    // instance is bound the binding keeps one buffer per channel and passes
    // the samples through untouched.
    m_streaming.plugin = &m_pluginBinding;

    const WCHAR* failure = nullptr;
    // The identity interface is always registered. The other three are registered only when their
    // GUID from the settings is nonzero. The chain stops at the first failure, and the assignment
    // inside each condition leaves that failure's code in status for the error log.
    status = RegisterInterface(GUID_DEVICE_IDENTITY_INTERFACE, m_identityLink);
    if (!NT_SUCCESS(status)) {
        failure = WIDE("Register device interface (private) failed.");
    } else if (!m_identityString.AssignCounted(m_identityLink.name)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        failure = WIDE("Insufficient memory.");
    } else if (IsGuidNonZero(m_settings.optionalInterfaceGuid) &&
               !NT_SUCCESS(status = RegisterInterface(m_settings.optionalInterfaceGuid, m_optionalLink))) {
        failure = WIDE("Register device interface (optional) failed.");
    } else if (IsGuidNonZero(m_settings.interfaceGuid) &&
               !NT_SUCCESS(status = RegisterInterface(m_settings.interfaceGuid, m_audioLink))) {
        failure = WIDE("Register device interface (audio) failed.");
    } else if (IsGuidNonZero(m_settings.dfuInterfaceGuid) &&
               !NT_SUCCESS(status = RegisterInterface(m_settings.dfuInterfaceGuid, m_dfuLink))) {
        failure = WIDE("Register device interface (DFU) failed.");
    }
    if (failure != nullptr) {
        WriteErrorLogText(deviceObject, failure, status);
        // Detach and delete follow attach in reverse, and the stale stack pointers are cleared in
        // between.
        IoDetachDevice(lower);
        m_usbDevice.lowerDeviceObject = nullptr;
        m_usbDevice.physicalDeviceObject = nullptr;
        DeleteDeviceObject();
        return status;
    }

    m_leakedPdoWorkaround = m_settings.enableLeakedPdoRefsWorkaround;
    SetPnpState(kPnpAdded);
    // Once DO_DEVICE_INITIALIZING is cleared, requests can reach the device. DO_POWER_PAGABLE asks
    // for power IRPs at PASSIVE_LEVEL.
    deviceObject->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    deviceObject->Flags |= DO_POWER_PAGABLE;
    return STATUS_SUCCESS;
}

NTSTATUS ZivIduroDevice::EnableDeviceInterface(DeviceInterfaceLink& link) {
    // Refuses an unregistered link. An already enabled link succeeds without another call, and the
    // flag is set only when enabling succeeds.
    if (!link.Registered()) return STATUS_UNSUCCESSFUL;
    if (link.enabled) return STATUS_SUCCESS;
    NTSTATUS status = IoSetDeviceInterfaceState(&link.name, TRUE);
    if (NT_SUCCESS(status)) link.enabled = true;
    return status;
}

void ZivIduroDevice::DisableDeviceInterfaces() {
    // The identity link is not in this list and keeps its state. Each flag is cleared before the
    // call, whatever that call returns.
    DeviceInterfaceLink* links[] = {&m_audioLink, &m_optionalLink, &m_dfuLink};
    for (DeviceInterfaceLink* link : links) {
        if (!link->enabled) continue;
        link->enabled = false;
        IoSetDeviceInterfaceState(&link->name, FALSE);
    }
}

// ---------------------------------------------------------------------------
// Locks and capabilities

void ZivIduroDevice::Lock() { AcquireDriverMutex(); }
// Lock and Unlock use the driver-wide mutex, the same one StartMidi hands to the MIDI ports.
void ZivIduroDevice::Unlock() { ReleaseDriverMutex(); }

void ZivIduroDevice::OnQueryCapabilitiesComplete(DEVICE_CAPABILITIES* capabilities) {
    capabilities->SurpriseRemovalOK = 1;
}

// ---------------------------------------------------------------------------
// Handles

// PASSIVE_LEVEL, with the remove lock held.
NTSTATUS ZivIduroDevice::OnCreate(PIRP irp) {
    // A handle opens only while the device is started and the IRP has a file object. The handle
    // gets a context whose plug-in data is sized by the bound instance, or zero bytes when none is
    // bound. On success the context goes into FsContext and onto the handle list. On failure the
    // context is freed.
    FW_PASSIVE_CODE();
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    AcquireDriverMutex();
    XSTATUS result = XSTATUS_SUCCESS;
    HandleContext* context = nullptr;
    if (m_pnpState != kPnpStarted || file == nullptr) {
        result = XSTATUS_INVALID_DEVICE_STATE;
    } else {
        context = NewPoolObject<HandleContext>(pooltag::kGeneral, file, this);
        if (context == nullptr) result = XSTATUS_NO_MEMORY;
    }
    if (context != nullptr) {
        KIRQL irql;
        // The bound instance is looked up, sized and opened under the driver spin lock, the same
        // lock OnClose holds while closing it.
        KeAcquireSpinLock(&TheDriver()->m_spinLock, &irql);
        DspPluginInterface* plugin = m_pluginBinding.BoundInstance();
        const u32 size = plugin != nullptr ? plugin->GetHandleContextSize() : 0;
        if (!context->AllocatePluginData(size)) {
            result = XSTATUS_NO_MEMORY;
        } else if (plugin != nullptr) {
            result = plugin->OpenHandle(context->pluginData);
        }
        KeReleaseSpinLock(&TheDriver()->m_spinLock, irql);
        if (result == XSTATUS_SUCCESS) {
            file->FsContext = context;
            m_handleList.Append(context);
        } else {
            context->Destroy(kDestroyFree);  // frees its plug-in data
        }
    }
    ReleaseDriverMutex();
    // The IRP is completed after the driver mutex is released, with Information 0.
    return CompleteHandleIrp(irp, result);
}

NTSTATUS ZivIduroDevice::OnCleanup(PIRP irp) {
    FW_PASSIVE_CODE();
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    AcquireDriverMutex();
    auto* context = file != nullptr ? static_cast<HandleContext*>(file->FsContext) : nullptr;
    // The device mutex is taken inside the driver mutex here, as in OnClose. Cleanup keeps the
    // context attached to the file until close. The handle also gives up ownership of DFU if it
    // held it.
    if (context != nullptr) {
        KeWaitForSingleObject(&m_deviceMutex, Executive, KernelMode, FALSE, nullptr);
        context->Cleanup();
        KeReleaseMutex(&m_deviceMutex, FALSE);
        if (m_dfuOwner == context) m_dfuOwner = nullptr;
    }
    ReleaseDriverMutex();
    return CompleteHandleIrp(irp, XSTATUS_SUCCESS);
}

NTSTATUS ZivIduroDevice::OnClose(PIRP irp) {
    FW_PASSIVE_CODE();
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    AcquireDriverMutex();
    auto* context = file != nullptr ? static_cast<HandleContext*>(file->FsContext) : nullptr;
    if (context != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&TheDriver()->m_spinLock, &irql);
        // The plug-in closes the handle and its data is freed under the spin lock, before the
        // context itself is torn down under the device mutex.
        if (DspPluginInterface* plugin = m_pluginBinding.BoundInstance()) plugin->CloseHandle(context->pluginData);
        context->FreePluginData();
        KeReleaseSpinLock(&TheDriver()->m_spinLock, irql);

        KeWaitForSingleObject(&m_deviceMutex, Executive, KernelMode, FALSE, nullptr);
        // FsContext is cleared before the context is cleaned up, unlinked from the handle list and
        // freed.
        file->FsContext = nullptr;
        context->Cleanup();
        if (m_dfuOwner == context) m_dfuOwner = nullptr;
        m_handleList.Remove(context);
        context->Destroy(kDestroyFree);
        KeReleaseMutex(&m_deviceMutex, FALSE);
    }
    ReleaseDriverMutex();
    return CompleteHandleIrp(irp, XSTATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Small operations

bool ZivIduroDevice::IsAsioInstanceAllowed(u32 instanceIndex) {
    // ASIO is refused unless the device runs in audio mode with a created audio function that has
    // at least one terminal stream. After that, a nonzero allAsioInstancesAllowed admits any
    // index. Otherwise the index must be in the allowed list, so index 2 passes only if that list
    // contains 2.
    if (m_runMode != kRunModeAudio || !m_audioFunction.Created()) return false;
    if (m_audioFunction.InTerminalStream() == nullptr && m_audioFunction.OutTerminalStream() == nullptr) return false;
    if (m_settings.allAsioInstancesAllowed != 0) return true;
    return m_settings.allowedAsioInstances.Contains(instanceIndex);
}

XSTATUS ZivIduroDevice::SetSampleRateAndPersist(u32 rate) {
    const XSTATUS result = m_audioFunction.SetSampleRate(rate);
    // The rate is written to the registry only when it was set successfully and restoring at start
    // is enabled.
    if (result == XSTATUS_SUCCESS && m_settings.restoreSampleRateAtStart != 0) {
        WriteSettingsDword(Pdo(), WIDE("LastSampleRate"), rate);
    }
    return result;
}

void ZivIduroDevice::PersistClockSource(u8 unitId) {
    if (m_settings.restoreClockSourceAtStart != 0) WriteSettingsDword(Pdo(), WIDE("LastClockSourceUnitId"), unitId);
}

void ZivIduroDevice::RestoreClockAndRate() {
    // The clock source is restored before the rate, and only on UAC2 functions. It is set only
    // when the stored unit exists and differs from the current source. The result of setting the
    // rate is ignored.
    if (!m_audioFunction.Created()) return;
    u8 unitId = 0;
    if (m_settings.restoreClockSourceAtStart != 0 && m_audioFunction.IsUac2() &&
        NT_SUCCESS(ReadLastClockSource(Pdo(), &unitId))) {
        AcClockSource* clock = m_audioFunction.GetClockSource(unitId);
        if (clock != nullptr && clock != m_audioFunction.CurrentClockSource()) {
            m_audioFunction.SetCurrentClockSource(unitId, true);
        }
    }
    u32 rate = 0;
    if (m_settings.restoreSampleRateAtStart != 0 && NT_SUCCESS(ReadLastSampleRate(Pdo(), &rate))) {
        m_audioFunction.SetSampleRate(rate);
    }
}

NTSTATUS ZivIduroDevice::SaveStreamSettings() { return ::SaveStreamSettings(Pdo(), m_settings); }

bool ZivIduroDevice::IsRecordingStream(const AsTerminalStream* stream) const {
    if (stream == nullptr || stream->Terminal() == nullptr) return false;
    // A null stream or terminal counts as not recording. Any terminal other than an AC input
    // terminal counts as recording.
    return stream->Terminal()->Subtype() != afdesc::kAcInputTerminal;
}
