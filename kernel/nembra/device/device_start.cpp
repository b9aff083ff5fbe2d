// The life of a started USB audio device: the start hook with its run-mode
// detection, the undo of a failed start, stop and surprise removal, removal,
// and the power hooks. Every hook runs under the driver mutex.
//
// The start builds its objects in this order: identity and configuration,
// run mode, audio function model, interrupt pipe, plug-in binding,
// streaming, friendly name, MIDI, child devices, the driver's device list
// and ASIO assignment, device interfaces. Stop undoes them in reverse.
#include <driver_object.h>
#include <errors.h>

#include "ziv_iduro_device.h"

namespace {

constexpr u8 kDfuInterfaceClass = 0xFE;
constexpr u8 kDfuInterfaceSubClass = 1;
constexpr u8 kAudioControlSubClass = 1;
constexpr u8 kDfuFunctionalDescriptorType = 0x21;

struct BusInterfaceVersion {
    u16 version;
    u16 size;
};
constexpr BusInterfaceVersion kBusInterfaceVersions[] = {{3, 96}, {2, 80}, {1, 72}};

// A descriptor at `offset` of the block is whole: two header bytes, bLength
// of at least 2, and it ends inside the block.
bool DescriptorWhole(const u8* block, u32 size, u32 offset) {
    return offset + 2 <= size && block[offset] >= 2 && block[offset] <= size - offset;
}

}  // namespace

// Every descriptor of the block is checked before one is used: a block with
// a descriptor shorter than 2 bytes or running past its end is damaged, and
// nothing is found in it.
bool ZivIduroDevice::FindInterfaceInConfiguration(u8 interfaceClass, u8 interfaceSubClass, const u8** found) {
    *found = nullptr;
    const u8* block = m_configDescriptor.data;
    const u32 size = m_configDescriptor.size;
    if (block == nullptr || size < 2) {
        m_descriptorDamaged = 1;
        return false;
    }
    for (u32 offset = 0; offset < size; offset += block[offset]) {
        if (!DescriptorWhole(block, size, offset)) {
            m_descriptorDamaged = 1;
            return false;
        }
    }
    for (u32 offset = 0; offset < size; offset += block[offset]) {
        const u8* d = block + offset;
        if (d[1] == usbdesc::kInterface && d[0] >= usbdesc::kInterfaceLength && d[5] == interfaceClass &&
            d[6] == interfaceSubClass) {
            *found = d;
            return true;
        }
    }
    return false;
}

XSTATUS ZivIduroDevice::CheckDfuFunctionalDescriptor() {
    const u8* block = m_configDescriptor.data;
    const u32 size = m_configDescriptor.size;
    const u8* functional = nullptr;
    if (m_dfuInterface != nullptr && block != nullptr) {
        u32 offset = static_cast<u32>(m_dfuInterface - block);
        // The walk starts after the DFU interface descriptor.
        if (DescriptorWhole(block, size, offset)) {
            for (offset += block[offset]; offset < size; offset += block[offset]) {
                if (!DescriptorWhole(block, size, offset)) {
                    m_descriptorDamaged = 1;
                    break;
                }
                if (block[offset + 1] == kDfuFunctionalDescriptorType) {
                    functional = block + offset;
                    break;
                }
            }
        }
    }
    if (functional == nullptr) {
        WriteErrorLogText(m_deviceObject, WIDE("DFU Functional descriptor not found. Invalid config descriptor."),
                          static_cast<NTSTATUS>(XSTATUS_INVALID_DESCRIPTOR));
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    const u8 length = functional[0];
    if (length <= 8 && length != 7) {
        WriteErrorLogText(m_deviceObject, WIDE("DFU Functional descriptor length invalid."),
                          static_cast<NTSTATUS>(XSTATUS_INVALID_DESCRIPTOR));
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    RtlZeroMemory(&m_dfuFunctional, sizeof(m_dfuFunctional));
    RtlCopyMemory(&m_dfuFunctional, functional, length == 7 ? 7 : 9);
    switch (m_settings.dfuProtocol) {
    case 1:
        m_dfuDetachNeedsReset = 0;
        break;
    case 2:
        m_dfuDetachNeedsReset = 1;
        break;
    default: {
        const bool willDetach = (m_dfuFunctional.bmAttributes & 0x08) != 0;
        m_dfuDetachNeedsReset = (m_dfuFunctional.bcdDFUVersion > 0x010F && willDetach) ? 0 : 1;
        break;
    }
    }
    return XSTATUS_SUCCESS;
}

NTSTATUS ZivIduroDevice::IssueRestartDeviceRequest() {
    UsbControlRequest request{};
    NTSTATUS status = ReadRestartDeviceRequest(Pdo(), &request);
    if (!NT_SUCCESS(status)) return status;
    ULONG bytes = 0;
    USBD_STATUS urbStatus = 0;
    return SendClassOrVendorRequest(&m_usbDevice, request, nullptr, 0, &bytes, kUsbRequestTimeoutMs, &urbStatus);
}

void ZivIduroDevice::ReleaseBusInterface() {
    if (m_usbDevice.busInterfaceHeld == 0) return;
    m_usbDevice.busInterfaceHeld = 0;
    if (m_usbDevice.busInterface.InterfaceDereference != nullptr) {
        m_usbDevice.busInterface.InterfaceDereference(m_usbDevice.busInterface.BusContext);
    }
    RtlZeroMemory(&m_usbDevice.busInterface, sizeof(m_usbDevice.busInterface));
    m_busInterfaceVersion = 0;
}

void ZivIduroDevice::UndoStart() {
    // Stopping streaming, releasing the engine's ASIO clients and destroying
    // the streaming objects join here first, then stopping and destroying
    // the MIDI ports.
    StopNotifyPipe();
    m_configuration.Unconfigure(&m_usbDevice, true);
    ReleaseBusInterface();
    m_audioFunction.Reset();
    m_audioControlInterface = nullptr;
    m_dfuInterface = nullptr;
    m_runMode = kRunModeNone;
}

// PASSIVE_LEVEL, driver mutex held (the framework's start handling).
NTSTATUS ZivIduroDevice::OnStartDevice(PIRP) {
    FW_PASSIVE_CODE();
    PDEVICE_OBJECT self = m_deviceObject;
    auto fail = [this, self](const WCHAR* text, NTSTATUS status) {
        WriteErrorLogText(self, text, status);
        UndoStart();
        return STATUS_UNSUCCESSFUL;
    };

    // Nothing of an earlier start counts until this one decides again.
    m_runMode = kRunModeNone;

    // 1. Capabilities.
    DEVICE_CAPABILITIES capabilities;
    InitCapabilities(&capabilities);
    NTSTATUS status = QueryLowerCapabilities(m_usbDevice, &capabilities);
    if (!NT_SUCCESS(status)) return fail(WIDE("Query capabilities failed."), status);
    OnQueryCapabilitiesComplete(&capabilities);
    StoreCapabilities(&capabilities);

    // 2. The USB bus interface, newest version first. A reference still held
    // from an earlier start is given back first, so the count stays balanced.
    ReleaseBusInterface();
    for (const BusInterfaceVersion& v : kBusInterfaceVersions) {
        RtlZeroMemory(&m_usbDevice.busInterface, sizeof(m_usbDevice.busInterface));
        status = QueryLowerInterface(m_usbDevice, USB_BUS_INTERFACE_USBDI_GUID,
                                     reinterpret_cast<PINTERFACE>(&m_usbDevice.busInterface), v.version, v.size);
        if (NT_SUCCESS(status)) {
            m_busInterfaceVersion = static_cast<u8>(v.version);
            m_usbDevice.busInterfaceHeld = 1;
            break;
        }
    }
    if (m_usbDevice.busInterfaceHeld == 0) {
        RtlZeroMemory(&m_usbDevice.busInterface, sizeof(m_usbDevice.busInterface));
        return fail(WIDE("Query Bus Interface failed."), status);
    }

    // 3. Identity (its failures are logged where they happen).
    if (!NT_SUCCESS(ReadDeviceIdentity())) {
        UndoStart();
        return STATUS_UNSUCCESSFUL;
    }

    // 4.
    m_audioFunctionRecognised = 1;

    // 5. Host controller type, from version 3 on.
    m_controllerInfoValid = 0;
    if (m_busInterfaceVersion >= 3 && m_usbDevice.busInterface.QueryControllerType != nullptr) {
        ULONG options = 0;
        USHORT vendor = 0, deviceId = 0;
        UCHAR cls = 0, subClass = 0, revision = 0, progIf = 0;
        if (NT_SUCCESS(m_usbDevice.busInterface.QueryControllerType(m_usbDevice.busInterface.BusContext, &options,
                                                                    &vendor, &deviceId, &cls, &subClass, &revision,
                                                                    &progIf))) {
            m_controllerOptionFlags = options;
            m_pciVendorId = vendor;
            m_pciDeviceId = deviceId;
            m_pciClass = cls;
            m_pciSubClass = subClass;
            m_pciRevisionId = revision;
            m_pciProgrammingInterface = progIf;
            m_controllerInfoValid = 1;
        }
    }

    // 6. The bus driver's name.
    PDEVICE_OBJECT pdo = Pdo();
    if (pdo != nullptr && pdo->DriverObject != nullptr && pdo->DriverObject->DriverName.Length != 0) {
        m_busDriverName.AssignCounted(pdo->DriverObject->DriverName);
    }

    // 7. The restart request: the device leaves the bus and comes back, so
    // nothing else is set up for this start.
    if (m_settings.sendRestartDeviceRequest != 0) {
        status = IssueRestartDeviceRequest();
        if (NT_SUCCESS(status)) return STATUS_SUCCESS;
        return fail(WIDE("Failed to send restart device request."), status);
    }

    // 8. Configuration.
    if (!NT_SUCCESS(SelectConfiguration())) {
        UndoStart();
        return STATUS_UNSUCCESSFUL;
    }

    // 9. The whole configuration descriptor of the index.
    {
        UsbConfiguration reader;
        status = reader.ReadDescriptor(&m_usbDevice, m_settings.configurationIndex);
        if (NT_SUCCESS(status) && !m_configDescriptor.Allocate(reader.BlockSize())) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (!NT_SUCCESS(status)) return fail(WIDE("Get configuration descriptor failed."), status);
        RtlCopyMemory(m_configDescriptor.data, reader.Block(), reader.BlockSize());
    }
    m_descriptorDamaged = 0;

    // 10, 11. Audio control and DFU interfaces.
    m_audioControlInterfacePresent = FindInterfaceInConfiguration(m_settings.audioInterfaceClassCode,
                                                                  kAudioControlSubClass, &m_audioControlInterface)
                                         ? 1
                                         : 0;
    m_dfuInterfacePresent =
        FindInterfaceInConfiguration(kDfuInterfaceClass, kDfuInterfaceSubClass, &m_dfuInterface) ? 1 : 0;
    if (m_dfuInterfacePresent != 0 && CheckDfuFunctionalDescriptor() != XSTATUS_SUCCESS) {
        UndoStart();
        return STATUS_UNSUCCESSFUL;
    }

    // 12. Run mode.
    if (m_audioControlInterfacePresent != 0) {
        m_runMode = kRunModeAudio;
    } else if (m_dfuInterfacePresent == 0) {
        return fail(WIDE("Invalid config descriptor."), static_cast<NTSTATUS>(XSTATUS_INVALID_DESCRIPTOR));
    } else {
        switch (m_dfuInterface[7]) {  // bInterfaceProtocol
        case 1:
            m_runMode = kRunModeDfuApplication;
            break;
        case 2:
            m_runMode = kRunModeDfu;
            break;
        case 0:
            m_runMode = m_dfuInterface[2] != 0 ? kRunModeDfuApplication : kRunModeDfu;
            break;
        default:
            return fail(WIDE("Invalid DFU bInterfaceProtocol."), static_cast<NTSTATUS>(XSTATUS_INVALID_DESCRIPTOR));
        }
    }

    if (m_runMode == kRunModeAudio) {
        // 14. The audio function model; without it the device starts with
        // no interrupt pipe, plug-in or streaming.
        AudioFunctionSettings options;
        options.audioInterfaceClass = m_settings.audioInterfaceClassCode;
        options.featureUnitIdIn = m_settings.featureUnitIdIn;
        options.featureUnitIdOut = m_settings.featureUnitIdOut;
        options.ignoreFeatureUnitIn = m_settings.ignoreFeatureUnitIn;
        options.ignoreFeatureUnitOut = m_settings.ignoreFeatureUnitOut;
        options.preferFloatIn = m_settings.RecordingPathFloat() ? 1 : 0;
        options.preferFloatOut = m_settings.PlaybackPathFloat() ? 1 : 0;
        const XSTATUS created = m_audioFunction.Create(m_deviceDescriptor, m_configDescriptor.data,
                                                       m_configDescriptor.size, this, m_highSpeed != 0,
                                                       m_superSpeed != 0, options);
        if (created != XSTATUS_SUCCESS) {
            m_audioFunction.Reset();
        } else {
            // 15. Interrupt pipe.
            status = StartNotifyPipe();
            if (!NT_SUCCESS(status)) {
                WriteErrorLogText(self, WIDE("Failed to start notify pipe."), status);
                StopNotifyPipe();
            }
            // 16. The DSP plug-in binding joins here.
            // 17. Streaming initialisation: the clock source and sample rate
            // of the last run are restored; creating the streaming objects
            // (with "Failed to initialize streaming." on failure) joins here.
            RestoreClockAndRate();
        }

        // 18. Friendly name, written to the device key for the system.
        if (NT_SUCCESS(UpdateFriendlyName()) && !m_friendlyName.IsEmpty()) {
            HANDLE key = nullptr;
            if (NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_WRITE, &key))) {
                UNICODE_STRING name;
                RtlInitUnicodeString(&name, WIDE("FriendlyDeviceNameString"));
                ZwSetValueKey(key, &name, 0, REG_SZ, m_friendlyName.buffer, m_friendlyName.sizeBytes);
                ZwClose(key);
            }
        }
        // 19. MIDI (unless IgnoreMidi) joins here.
        // 20. The USB subdevices and the kernel-streaming child (with the
        // warning "Failed to create KS child device.") join here.
    } else {
        // 13. DFU mode or DFU application mode.
        UpdateFriendlyName();
    }

    // 21. The driver's device list; assigning the ASIO instances to the
    // devices joins here.
    ZivIduroDriver* driver = TheDriver();
    if (!driver->m_deviceList.Contains(this)) driver->m_deviceList.Append(this);

    // 22. Device interfaces; results are ignored.
    if (m_audioLink.Registered()) EnableDeviceInterface(m_audioLink);
    if (m_optionalLink.Registered()) EnableDeviceInterface(m_optionalLink);
    if (m_runMode == kRunModeDfu && m_dfuLink.Registered()) EnableDeviceInterface(m_dfuLink);
    return STATUS_SUCCESS;
}

NTSTATUS ZivIduroDevice::StartNotifyPipe() {
    UsbEndpointDescriptor* endpoint = m_audioFunction.InterruptEndpoint();
    if (endpoint == nullptr) return STATUS_SUCCESS;
    m_notifyPipe.owner = this;
    m_notifyPipe.uac1 = m_audioFunction.BcdAdc() == 0x0100 ? 1 : 0;
    m_notifyPipe.usbDevice = &m_usbDevice;
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_notifyPipe.lock, &irql);
        m_notifyPipe.passiveProcessing = 1;
        m_notifyPipe.workDevice = m_deviceObject;
        KeReleaseSpinLock(&m_notifyPipe.lock, irql);
    }
    m_notifyPipe.endpointAddress = endpoint->Address();
    m_notifyPipe.maxPacketSize = endpoint->MaxPacketSize() & 0x7FF;

    const USBD_PIPE_INFORMATION* pipe = nullptr;
    for (UsbInterfaceRecord* r = m_configuration.FirstRecord(); r != nullptr && pipe == nullptr;
         r = m_configuration.NextRecord(r)) {
        for (ULONG i = 0; i < r->info.NumberOfPipes; ++i) {
            if (r->info.Pipes[i].EndpointAddress == m_notifyPipe.endpointAddress) {
                pipe = &r->info.Pipes[i];
                break;
            }
        }
    }
    if (pipe == nullptr) return static_cast<NTSTATUS>(XSTATUS_OBJECT_NOT_FOUND);

    NTSTATUS status = m_notifyPipe.Open(*pipe, m_interruptPipeRequestCount, m_notifyPipe.maxPacketSize);
    if (!NT_SUCCESS(status)) return status;
    status = m_notifyPipe.Start();
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    m_notifyPipe.device = nullptr;
    RtlZeroMemory(&m_notifyPipe.pipeInfo, sizeof(m_notifyPipe.pipeInfo));
    m_notifyPipe.pool.DeleteAll();
    m_notifyPipe.pool.bufferSize = 0;
    return status;
}

void ZivIduroDevice::StopNotifyPipe() {
    if (m_notifyPipe.running != 0) {
        m_notifyPipe.running = 0;
        m_notifyPipe.StopAccepting();  // also drops completion work not yet run
        m_notifyPipe.Abort();
        m_notifyPipe.ReleaseRequests();
    }
    m_notifyPipe.device = nullptr;
    RtlZeroMemory(&m_notifyPipe.pipeInfo, sizeof(m_notifyPipe.pipeInfo));
    m_notifyPipe.pool.DeleteAll();
    m_notifyPipe.pool.bufferSize = 0;
}

// Stop and surprise removal. Driver mutex held.
void ZivIduroDevice::StopDevice() {
    FW_PASSIVE_CODE();
    // 1-4. Stopping streaming and destroying the streaming objects, the MIDI
    // ports, unbinding this device's ASIO clients and removing the
    // kernel-streaming children join here.
    // 5.
    StopNotifyPipe();
    // 6.
    m_audioFunction.Reset();
    m_dfuInterface = nullptr;
    m_audioControlInterface = nullptr;
    // 7. No request goes to a device that has left.
    m_configuration.Unconfigure(&m_usbDevice, FdoDeviceBase::m_present != 0);
    // 8.
    DisableDeviceInterfaces();
    // 9. Off the device list; reassigning the ASIO instances and signalling
    // the clients of the instance this device had join here.
    ZivIduroDriver* driver = TheDriver();
    if (driver->m_deviceList.Contains(this)) driver->m_deviceList.Remove(this);
    // The bus interface reference of this start is given back, so a later
    // start takes exactly one again.
    ReleaseBusInterface();
}

void ZivIduroDevice::OnRemoveDevice() {
    StopDevice();
    // Destroying the streaming objects and MIDI ports and releasing the
    // plug-in instance (Shutdown, DestroyInstance, its registry key) join
    // here.
    m_configuration.Clear();
    ReleaseBusInterface();
}

// PASSIVE_LEVEL, before the lower device is powered down.
void ZivIduroDevice::OnDevicePowerDown(DEVICE_POWER_STATE) {
    FW_PASSIVE_CODE();
    Lock();
    // Stopping streaming and the MIDI pipes joins here.
    if (m_notifyPipe.running != 0) {
        m_notifyPipe.running = 0;
        m_notifyPipe.StopAccepting();
        m_notifyPipe.Abort();
        m_notifyPipe.ReleaseRequests();
    }
    Unlock();
}

// PASSIVE_LEVEL, work item after the lower device is powered up.
NTSTATUS ZivIduroDevice::OnDevicePowerUp(DEVICE_POWER_STATE, PIRP) {
    FW_PASSIVE_CODE();
    Lock();
    if (m_pnpState == kPnpStarted) {
        if (m_notifyPipe.IsBound()) m_notifyPipe.Start();
        // Refreshing streaming and restarting the MIDI pipes join here.
    }
    Unlock();
    return STATUS_SUCCESS;
}
