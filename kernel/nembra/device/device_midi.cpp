// The device's MIDI: the function model, its ports and pipes, their names
// and their registry configuration. Every step runs at PASSIVE_LEVEL under
// the driver mutex (start, stop, removal and power hooks).
#include <driver_object.h>
#include <registry.h>

#include "ziv_iduro_device.h"

// Does nothing when ignoreMidi is nonzero. Otherwise it binds the port list and then creates the
// MIDI function from the configuration descriptor. After that it creates the IN ports, then the
// OUT ports, then starts the pipes. If any of those three steps fails, StopMidi undoes whatever
// was created.
void ZivIduroDevice::StartMidi() {
    FW_PASSIVE_CODE();
    if (m_settings.ignoreMidi != 0) return;
    MidiPortSettings settings;
    settings.inRequestCount = m_settings.midiInPipeBufferCount;
    settings.outRequestCount = m_settings.midiOutPipeBufferCount;
    settings.parserInputSize = m_settings.midiParserInputBufferSize;
    settings.parserOutputSize = m_settings.midiParserOutputBufferSize;
    settings.flowControl = m_settings.midiUsbFlowControl;
    settings.resetInPipe = m_settings.sendResetPipeForMidiInPipe;
    settings.resetOutPipe = m_settings.sendResetPipeForMidiOutPipe;
    // The port list is bound to the USB device, the configuration, the device object and the
    // driver mutex before the first pipe or port is created. Both CreatePipe and CreatePort work
    // through this binding.
    m_midiPorts.Bind(&m_usbDevice, &m_configuration, m_deviceObject, &TheDriver()->m_mutex, settings);

    XSTATUS status = m_midiFunction.Create(m_configDescriptor.data, m_configDescriptor.size, this,
                                           m_settings.acIfcForMidiRequired != 0);
    if (status != XSTATUS_SUCCESS) return;  // no MIDI function: nothing to undo
    // IN ports come first. A failure here skips the OUT ports and the pipe start, and goes
    // straight to the trace and StopMidi.
    status = CreateMidiPorts(true);
    if (status == XSTATUS_SUCCESS) status = CreateMidiPorts(false);
    if (status == XSTATUS_SUCCESS) status = m_midiPorts.StartPipes();
    if (status == XSTATUS_SUCCESS) return;
    KTRACE(FW_TRACE_ERROR, "ZivIduroDevice::StartMidi", "MIDI not started: 0x%08X", status);
    StopMidi();
}

void ZivIduroDevice::StopMidi() {
    FW_PASSIVE_CODE();
    // Pipes stop before the port list is destroyed.
    m_midiPorts.StopPipes();
    m_midiPorts.DestroyAll();
}

// Creates one pipe for the direction's endpoint and one port per embedded jack on it, at most
// kMidiCableCount ports. Having no jacks, no streaming interface or no endpoint in that direction
// counts as success, with nothing created.
XSTATUS ZivIduroDevice::CreateMidiPorts(bool in) {
    FW_PASSIVE_CODE();
    const u32 jacks = m_midiFunction.GetEmbeddedJackCount(in);
    if (jacks == 0 || m_midiFunction.FirstInterface() == nullptr) return XSTATUS_SUCCESS;
    MidiEndpoint* endpoint = m_midiFunction.GetMidiEndpoint(in);
    if (endpoint == nullptr) {
        KTRACE(FW_TRACE_INFO, "ZivIduroDevice::CreateMidiPorts", "No %s endpoint available", in ? "IN" : "OUT");
        return XSTATUS_SUCCESS;
    }
    u64 pipeId = 0;
    // The mask keeps the low 11 bits of the USB wMaxPacketSize, which hold the packet size. For
    // example, 0x0840 gives 0x040, which is 64 bytes.
    XSTATUS status = m_midiPorts.CreatePipe(&pipeId, in, endpoint->Address(), endpoint->MaxPacketSize() & 0x7FF);
    if (status != XSTATUS_SUCCESS) return status;
    // The cable index is used as both the port number and the cable. Jacks at or above
    // kMidiCableCount get no port.
    for (u32 cable = 0; cable < jacks && cable < kMidiCableCount; ++cable) {
        MidiPortConfig config{};
        config.portNumber = cable;
        config.cable = static_cast<u8>(cable);
        // Sharing starts out allowed, and the port's registry key may override it. A failed
        // registry read leaves these defaults and the empty name in place.
        config.sharingAllowed = 1;
        (void)ReadMidiPortConfig(config, in);
        // NameMidiPort fills the name only when the registry left it empty.
        NameMidiPort(config, in, jacks);
        u64 portId = 0;
        status = m_midiPorts.CreatePort(config, pipeId, &portId);
        if (status != XSTATUS_SUCCESS) {
            // A failed port destroys the whole port list before the status goes back to StartMidi,
            // which then also calls StopMidi.
            m_midiPorts.DestroyAll();
            return status;
        }
    }
    return XSTATUS_SUCCESS;
}

// Opens three registry keys in turn: the PnP device key, then its Config subkey, then the port's
// own key, for example MidiIn_03 for IN port 3. Each parent key is closed as soon as the open of
// its child has returned. Keys are only opened, never created. A missing DisplayName or sharing
// value leaves the matching field as it was.
NTSTATUS ZivIduroDevice::ReadMidiPortConfig(MidiPortConfig& config, bool in) {
    FW_PASSIVE_CODE();
    HANDLE device = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(Pdo(), PLUGPLAY_REGKEY_DEVICE, kKeyReadAccess, &device);
    if (!NT_SUCCESS(status)) return status;
    HANDLE configKey = nullptr;
    status = OpenOrCreateRegistryKey(&configKey, device, WIDE("Config"), kKeyReadAccess, false);
    ZwClose(device);
    if (!NT_SUCCESS(status)) return status;
    WCHAR name[16];
    HANDLE portKey = nullptr;
    // Sixteen characters hold "MidiOut_" plus two digits and the terminator. If formatting fails,
    // the port key is not opened.
    status = RtlStringCchPrintfW(name, 16, in ? WIDE("MidiIn_%02u") : WIDE("MidiOut_%02u"), config.portNumber);
    if (NT_SUCCESS(status)) status = OpenOrCreateRegistryKey(&portKey, configKey, name, kKeyReadAccess, false);
    ZwClose(configKey);
    if (!NT_SUCCESS(status)) return status;
    WCHAR displayName[kMidiPortNameChars];
    if (NT_SUCCESS(ReadRegistryString(portKey, WIDE("DisplayName"), displayName, kMidiPortNameChars))) {
        // Forces termination in case the stored string fills the whole buffer.
        displayName[kMidiPortNameChars - 1] = 0;
        RtlStringCchCopyW(config.name, kMidiPortNameChars, displayName);
    }
    (void)ReadRegistryDwordRow(portKey, {WIDE("AllowMidiPortSharing"), RegistryStore::Flag, &config.sharingAllowed, 0, 0},
                               m_deviceObject);
    ZwClose(portKey);
    return STATUS_SUCCESS;
}

// The registry's name, else the name of the jack on the cable (IN ports:
// the external MIDI IN jack, else the embedded MIDI OUT jack; OUT ports the
// other way round), else "<product> MIDI IN|OUT" with the cable when the
// endpoint carries more than one.
void ZivIduroDevice::NameMidiPort(MidiPortConfig& config, bool in, u32 jackCount) {
    // A name read from the registry always wins over the fallbacks below.
    if (config.name[0] != 0) return;
    if (MidiStreamingInterface* ms = m_midiFunction.FirstInterface()) {
        MidiJack* jack = ms->FindJack(in, true, config.cable);
        // The embedded jack of the opposite direction is tried only when the first jack is missing
        // or has no name.
        if (jack == nullptr || jack->Name() == nullptr || jack->Name()[0] == 0) jack = ms->FindJack(!in, false, config.cable);
        if (jack != nullptr && jack->Name() != nullptr && jack->Name()[0] != 0) {
            RtlStringCchCopyW(config.name, kMidiPortNameChars, jack->Name());
            // The copy may truncate, so the last character is forced to the terminator.
            config.name[kMidiPortNameChars - 1] = 0;
            return;
        }
    }
    // An empty product string is passed as nullptr. The cable appears in the name only when the
    // endpoint has more than one jack.
    FormatMidiPortName(config.name, m_product.IsEmpty() ? nullptr : m_product.buffer, in, jackCount > 1,
                       config.cable);
}
