// The life of a started USB audio device: the start hook with its run-mode
// detection, the undo of a failed start, stop and surprise removal, removal,
// and the power hooks. Every hook runs under the driver mutex.
//
// The start builds its objects in this order: identity and configuration,
// run mode, audio function model, the driver's device list and ASIO
// assignment, interrupt pipe, plug-in binding, streaming, friendly name,
// MIDI, child devices, device interfaces. Stop undoes them in reverse.
#include <driver_object.h>
#include <errors.h>

#include "ziv_iduro_device.h"

namespace {

constexpr u8 kDfuInterfaceClass = 0xFE;
constexpr u8 kDfuInterfaceSubClass = 1;
constexpr u8 kDfuFunctionalDescriptorType = 0x21;

struct BusInterfaceVersion {
    u16 version;
    u16 size;
};
constexpr BusInterfaceVersion kBusInterfaceVersions[] = {{3, 96}, {2, 80}, {1, 72}};

constexpr auto kWholeDescriptor = usbdesc::LengthRule::Header;

}  // namespace

// Every descriptor of the block is checked before one is used: a block with
// a descriptor shorter than 2 bytes or running past its end is damaged, and
// nothing is found in it. An interface descriptor too short for its fields
// is passed over.
bool ZivIduroDevice::FindInterfaceInConfiguration(u8 interfaceClass, u8 interfaceSubClass, const u8** found) {
    *found = nullptr;
    const u8* block = m_configDescriptor.data;
    const u8* end = block != nullptr ? block + m_configDescriptor.size : nullptr;
    const u8* match = nullptr;
    usbdesc::DescriptorIterator walk(block, end, kWholeDescriptor);
    for (; walk.Current() != nullptr; walk.Next()) {
        const u8* d = walk.Current();
        if (match == nullptr && d[1] == usbdesc::kInterface && d[0] >= usbdesc::kInterfaceLength &&
            d[5] == interfaceClass && d[6] == interfaceSubClass) {
            match = d;
        }
    }
    if (walk.IsBroken()) {
        m_descriptorDamaged = true;
        return false;
    }
    *found = match;
    return match != nullptr;
}

XSTATUS ZivIduroDevice::CheckDfuFunctionalDescriptor() {
    const u8* block = m_configDescriptor.data;
    const u8* functional = nullptr;
    if (m_dfuInterface != nullptr && block != nullptr) {
        // The walk starts after the DFU interface descriptor.
        usbdesc::DescriptorIterator walk(m_dfuInterface, block + m_configDescriptor.size, kWholeDescriptor);
        if (walk.Current() != nullptr) {
            for (walk.Next(); walk.Current() != nullptr; walk.Next()) {
                if (walk.Current()[1] == kDfuFunctionalDescriptorType) {
                    functional = walk.Current();
                    break;
                }
            }
            if (walk.IsBroken()) m_descriptorDamaged = true;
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
        m_dfuDetachNeedsReset = false;
        break;
    case 2:
        m_dfuDetachNeedsReset = true;
        break;
    default: {
        const bool willDetach = (m_dfuFunctional.bmAttributes & 0x08) != 0;
        m_dfuDetachNeedsReset = !(m_dfuFunctional.bcdDFUVersion > 0x010F && willDetach);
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
    m_streaming.StopStreaming();
    DeleteSoundDevices();
    m_streaming.DestroyStreamingObjects();
    FreeVolumeCaches();
    StopMidi();
    StopNotifyPipe();
    m_configuration.Unconfigure(&m_usbDevice, true);
    ReleaseBusInterface();
    m_audioFunction.Reset();
    m_audioControlInterface = nullptr;
    m_dfuInterface = nullptr;
    m_runMode = kRunModeNone;
}

NTSTATUS ZivIduroDevice::FailStart() {
    UndoStart();
    return STATUS_UNSUCCESSFUL;
}

// PASSIVE_LEVEL, driver mutex held (the framework's start handling). A step
// that fails the start has logged why; the start then undoes what was built
// and fails with STATUS_UNSUCCESSFUL whatever the cause.
NTSTATUS ZivIduroDevice::OnStartDevice(PIRP) {
    FW_PASSIVE_CODE();
    // Nothing of an earlier start counts until this one decides again.
    m_runMode = kRunModeNone;

    if (!NT_SUCCESS(QueryDeviceCapabilities()) || !NT_SUCCESS(AcquireBusInterface()) ||
        !NT_SUCCESS(ReadDeviceIdentity())) {
        return FailStart();
    }
    m_audioFunctionRecognised = true;
    ReadHostControllerType();
    ReadBusDriverName();

    if (m_settings.sendRestartDeviceRequest != 0) {
        // The device leaves the bus and comes back, so nothing else is set up
        // for this start.
        const NTSTATUS status = IssueRestartDeviceRequest();
        if (NT_SUCCESS(status)) return STATUS_SUCCESS;
        WriteErrorLogText(m_deviceObject, WIDE("Failed to send restart device request."), status);
        return FailStart();
    }

    if (!NT_SUCCESS(SelectConfiguration()) || !NT_SUCCESS(ReadConfigurationDescriptor()) ||
        !NT_SUCCESS(FindFunctionInterfaces()) || !NT_SUCCESS(DecideRunMode())) {
        return FailStart();
    }

    if (m_runMode == kRunModeAudio) {
        // Without its audio function model the device starts with no
        // interrupt pipe, plug-in or streaming.
        const bool built = BuildAudioFunction();
        // The ASIO instance is bound before streaming is activated, so the
        // one activation of this start takes the instance's buffer geometry.
        JoinDeviceList();
        if (built) {
            StartInterruptPipe();
            BindPlugin();
            const XSTATUS status = InitializeStreaming();
            if (status != 0) {
                WriteErrorLogText(m_deviceObject, WIDE("Failed to initialize streaming."), status);
                m_streaming.StopStreaming();
                DeleteSoundDevices();
                m_streaming.DestroyStreamingObjects();
            }
        }
        PublishFriendlyName();
        // MIDI, unless IgnoreMidi; a valid MIDI function also brings the
        // child devices.
        StartMidi();
        if (m_audioFunction.Created() || m_midiFunction.Present()) StartChildDevices();
    } else {
        // DFU mode and DFU application mode get their friendly name only.
        UpdateFriendlyName();
        JoinDeviceList();
    }
    EnableStartedInterfaces();
    return STATUS_SUCCESS;
}

// The lower stack's capabilities, with surprise removal allowed.
NTSTATUS ZivIduroDevice::QueryDeviceCapabilities() {
    DEVICE_CAPABILITIES capabilities;
    InitCapabilities(&capabilities);
    const NTSTATUS status = QueryLowerCapabilities(m_usbDevice, &capabilities);
    if (!NT_SUCCESS(status)) {
        WriteErrorLogText(m_deviceObject, WIDE("Query capabilities failed."), status);
        return status;
    }
    OnQueryCapabilitiesComplete(&capabilities);
    StoreCapabilities(&capabilities);
    return STATUS_SUCCESS;
}

// The USB bus interface, newest version first. A reference still held from
// an earlier start is given back first, so the count stays balanced.
NTSTATUS ZivIduroDevice::AcquireBusInterface() {
    ReleaseBusInterface();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (const BusInterfaceVersion& v : kBusInterfaceVersions) {
        RtlZeroMemory(&m_usbDevice.busInterface, sizeof(m_usbDevice.busInterface));
        status = QueryLowerInterface(m_usbDevice, USB_BUS_INTERFACE_USBDI_GUID,
                                     reinterpret_cast<PINTERFACE>(&m_usbDevice.busInterface), v.version, v.size);
        if (NT_SUCCESS(status)) {
            m_busInterfaceVersion = static_cast<u8>(v.version);
            m_usbDevice.busInterfaceHeld = 1;
            return STATUS_SUCCESS;
        }
    }
    RtlZeroMemory(&m_usbDevice.busInterface, sizeof(m_usbDevice.busInterface));
    WriteErrorLogText(m_deviceObject, WIDE("Query Bus Interface failed."), status);
    return status;
}

// The host controller type; only bus interfaces from version 3 on answer it.
void ZivIduroDevice::ReadHostControllerType() {
    m_controllerInfoValid = false;
    if (m_busInterfaceVersion < 3 || m_usbDevice.busInterface.QueryControllerType == nullptr) return;
    ULONG options = 0;
    USHORT vendor = 0, deviceId = 0;
    UCHAR cls = 0, subClass = 0, revision = 0, progIf = 0;
    if (!NT_SUCCESS(m_usbDevice.busInterface.QueryControllerType(m_usbDevice.busInterface.BusContext, &options,
                                                                 &vendor, &deviceId, &cls, &subClass, &revision,
                                                                 &progIf))) {
        return;
    }
    m_controllerOptionFlags = options;
    m_pciVendorId = vendor;
    m_pciDeviceId = deviceId;
    m_pciClass = cls;
    m_pciSubClass = subClass;
    m_pciRevisionId = revision;
    m_pciProgrammingInterface = progIf;
    m_controllerInfoValid = true;
}

// The name of the driver that owns the PDO.
void ZivIduroDevice::ReadBusDriverName() {
    PDEVICE_OBJECT pdo = Pdo();
    if (pdo != nullptr && pdo->DriverObject != nullptr && pdo->DriverObject->DriverName.Length != 0) {
        m_busDriverName.AssignCounted(pdo->DriverObject->DriverName);
    }
}

// A copy of the whole configuration descriptor of the configuration index,
// for finding the run mode's interfaces and building the audio function.
NTSTATUS ZivIduroDevice::ReadConfigurationDescriptor() {
    UsbConfiguration reader;
    NTSTATUS status = reader.ReadDescriptor(&m_usbDevice, m_settings.configurationIndex);
    if (NT_SUCCESS(status) && !m_configDescriptor.Allocate(reader.BlockSize())) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        WriteErrorLogText(m_deviceObject, WIDE("Get configuration descriptor failed."), status);
        return status;
    }
    RtlCopyMemory(m_configDescriptor.data, reader.Block(), reader.BlockSize());
    m_descriptorDamaged = false;
    return STATUS_SUCCESS;
}

// The audio control interface and the DFU interface of the configuration;
// a DFU interface must carry a valid DFU functional descriptor.
NTSTATUS ZivIduroDevice::FindFunctionInterfaces() {
    m_audioControlInterfacePresent =
        FindInterfaceInConfiguration(m_settings.audioInterfaceClassCode, afdesc::kSubclassAudioControl,
                                     &m_audioControlInterface);
    m_dfuInterfacePresent = FindInterfaceInConfiguration(kDfuInterfaceClass, kDfuInterfaceSubClass, &m_dfuInterface);
    if (m_dfuInterfacePresent && CheckDfuFunctionalDescriptor() != XSTATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// The run mode: the audio function when there is an audio control
// interface, else DFU mode or DFU application mode by the DFU interface's
// protocol (protocol 0 by its interface number).
NTSTATUS ZivIduroDevice::DecideRunMode() {
    if (m_audioControlInterfacePresent) {
        m_runMode = kRunModeAudio;
        return STATUS_SUCCESS;
    }
    const WCHAR* failure = nullptr;
    if (!m_dfuInterfacePresent) {
        failure = WIDE("Invalid config descriptor.");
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
            failure = WIDE("Invalid DFU bInterfaceProtocol.");
            break;
        }
    }
    if (failure == nullptr) return STATUS_SUCCESS;
    WriteErrorLogText(m_deviceObject, failure, static_cast<NTSTATUS>(XSTATUS_INVALID_DESCRIPTOR));
    return static_cast<NTSTATUS>(XSTATUS_INVALID_DESCRIPTOR);
}

// The audio function model from the configuration descriptor and the
// settings; a model that cannot be built is dropped.
bool ZivIduroDevice::BuildAudioFunction() {
    AudioFunctionSettings options;
    options.audioInterfaceClass = m_settings.audioInterfaceClassCode;
    options.featureUnitIdIn = m_settings.featureUnitIdIn;
    options.featureUnitIdOut = m_settings.featureUnitIdOut;
    options.ignoreFeatureUnitIn = m_settings.ignoreFeatureUnitIn;
    options.ignoreFeatureUnitOut = m_settings.ignoreFeatureUnitOut;
    options.preferFloatIn = m_settings.RecordingPathFloat() ? 1 : 0;
    options.preferFloatOut = m_settings.PlaybackPathFloat() ? 1 : 0;
    const XSTATUS created = m_audioFunction.Create(m_deviceDescriptor, m_configDescriptor.data, m_configDescriptor.size,
                                                   this, m_highSpeed, m_superSpeed, options);
    if (created == XSTATUS_SUCCESS) return true;
    // The device still starts (MIDI and DFU may work), but it will not
    // stream: say why.
    WriteErrorLogText(m_deviceObject, WIDE("Failed to create audio function."), created);
    m_audioFunction.Reset();
    return false;
}

// The DSP plug-in; the device starts with the built-in null plug-in when
// none binds. An instance bound by an earlier start stays.
void ZivIduroDevice::BindPlugin() {
    BindDspPlugin(&m_pluginBinding, m_deviceObject, Pdo(), VendorId(), ProductId());
}

// Removal: the instance is shut down and destroyed and its key closed. No
// handle can call it any more (the handles are gone), and nothing streams.
void ZivIduroDevice::ReleasePlugin() {
    m_pluginBinding.Unbind();
}

// The interrupt pipe; the device starts without it when it fails.
void ZivIduroDevice::StartInterruptPipe() {
    const NTSTATUS status = StartNotifyPipe();
    if (NT_SUCCESS(status)) return;
    WriteErrorLogText(m_deviceObject, WIDE("Failed to start notify pipe."), status);
    StopNotifyPipe();
}

// The friendly name, also written to the device key for the system; a
// failure of either is ignored.
void ZivIduroDevice::PublishFriendlyName() {
    if (!NT_SUCCESS(UpdateFriendlyName()) || m_friendlyName.IsEmpty()) return;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_WRITE, &key))) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WIDE("FriendlyDeviceNameString"));
    ZwSetValueKey(key, &name, 0, REG_SZ, m_friendlyName.buffer, m_friendlyName.sizeBytes);
    ZwClose(key);
}

// The driver's device list, then the ASIO instances are assigned again.
// Streaming is not activated yet: an instance bound to this device shapes
// the streams when it is.
void ZivIduroDevice::JoinDeviceList() {
    ZivIduroDriver* driver = TheDriver();
    if (!driver->m_deviceList.Contains(this)) driver->m_deviceList.Append(this);
    m_asio.starting = true;
    AssignAsioInstances();
    m_asio.starting = false;
}

// The audio and optional interfaces when registered, the DFU interface in
// DFU mode only; results are ignored.
void ZivIduroDevice::EnableStartedInterfaces() {
    if (m_audioLink.Registered()) EnableDeviceInterface(m_audioLink);
    if (m_optionalLink.Registered()) EnableDeviceInterface(m_optionalLink);
    if (m_runMode == kRunModeDfu && m_dfuLink.Registered()) EnableDeviceInterface(m_dfuLink);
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
    m_streaming.StopStreaming();
    DeleteSoundDevices();
    m_streaming.DestroyStreamingObjects();
    FreeVolumeCaches();
    StopMidi();
    // The ASIO clients opened on this device lose it; their reset event
    // tells them to set up again.
    DetachAsioClients();
    DropChildDevices();
    StopNotifyPipe();
    m_audioFunction.Reset();
    m_dfuInterface = nullptr;
    m_audioControlInterface = nullptr;
    // No request goes to a device that has left.
    m_configuration.Unconfigure(&m_usbDevice, FdoDeviceBase::m_present != 0);
    DisableDeviceInterfaces();
    // Off the device list; its ASIO instance binding leaves with it and the
    // instances are assigned again among the devices that stay. Signalling
    // the clients of the instance it had joins with the ASIO clients.
    ZivIduroDriver* driver = TheDriver();
    if (driver->m_deviceList.Contains(this)) {
        driver->m_deviceList.Remove(this);
        m_asio.current = nullptr;
        AssignAsioInstances();
    }
    // The bus interface reference of this start is given back, so a later
    // start takes exactly one again.
    ReleaseBusInterface();
}

void ZivIduroDevice::OnRemoveDevice() {
    StopDevice();
    // The streaming objects go before the plug-in instance they call.
    DeleteSoundDevices();
    m_streaming.DestroyStreamingObjects();
    m_midiPorts.DestroyAll();
    ReleasePlugin();
    m_configuration.Clear();
    ReleaseBusInterface();
}

// PASSIVE_LEVEL, before the lower device is powered down.
void ZivIduroDevice::OnDevicePowerDown(DEVICE_POWER_STATE) {
    FW_PASSIVE_CODE();
    Lock();
    m_streaming.StopStreaming();
    m_midiPorts.StopPipes();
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
        if (m_audioFunction.Created()) RefreshStreaming();
        // Streams that were started go on with the pipes.
        if (!m_midiPorts.pipes.IsEmpty()) (void)m_midiPorts.StartPipes();
    }
    Unlock();
    return STATUS_SUCCESS;
}
