// Requests of the device I/O control interface that the dispatch answers
// itself, from the device's settings, its audio function model, its
// streaming engine and its DSP plug-in: diagnostic level, USB mode, channel
// id strings, control-panel options, client information, streaming mode,
// sample rate, ASIO relation, sound device profiles, DSP properties, channel
// count and information, and hidden hardware channels.
//
// Every handler runs under the driver mutex after the request's gates
// passed. Request and answer share the system buffer: a handler copies the
// request fields it needs out of the buffer before it writes its answer,
// and it reports only the bytes it wrote.
#include "device_control.h"

#include <channel_config.h>
#include <driver_object.h>
#include <errors.h>
#include <sound_device_config.h>
#include <usb_device.h>

namespace {

u32 ReadU32(const u8* buffer, u32 offset) {
    u32 value;
    RtlCopyMemory(&value, buffer + offset, sizeof value);
    return value;
}

void Answer(DeviceControlRequest* request, const void* record, u32 size) {
    RtlCopyMemory(request->buffer, record, size);
    request->answered = size;
}

// The format a direction streams: the current format, its DSD twin in DSD
// mode, else its IEC 61937 twin while the direction streams that; null when
// the direction has none.
AsStreamFormat* StreamedFormat(AudioFunctionController& af, bool in) {
    AsStreamFormat* f = af.CurrentFormat(in);
    if (f == nullptr) return nullptr;
    if (af.DsdMode()) return f->DsdTwin();
    if (af.Iec61937Mode(in)) return f->IecTwin();
    return f;
}

// A stream format by its id (interface number << 16 | alternate setting):
// the input terminal stream first, then the output terminal stream.
AsStreamFormat* FindTerminalStreamFormat(AudioFunctionController& af, u32 id) {
    for (AsTerminalStream* stream : {af.InTerminalStream(), af.OutTerminalStream()}) {
        AsStreamFormat* format = nullptr;
        if (stream != nullptr && stream->GetStreamFormat(id, &format) == XSTATUS_SUCCESS && format != nullptr) {
            return format;
        }
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Diagnostic level

XSTATUS DeviceControlHandlers::GetDiagnosticLevel(ZivIduroDevice*, DeviceControlRequest* request) {
    DiagnosticLevelRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    if (record.Selector == 1) {
        record.Value = 0;
    } else if (record.Selector == 2) {
        record.Value = TheDriver()->m_diagnosticLevel;
    } else {
        return XSTATUS_INVALID_PARAMETER;
    }
    Answer(request, &record, sizeof record);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::SetDiagnosticLevel(ZivIduroDevice*, DeviceControlRequest* request) {
    DiagnosticLevelRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    if (record.Selector == 1) return XSTATUS_SUCCESS;  // accepted, nothing to set
    if (record.Selector != 2) return XSTATUS_INVALID_PARAMETER;
    TheDriver()->m_diagnosticLevel = record.Value;
    TheDriver()->PropagateDiagnosticLevel(record.Value);
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// DFU mode: the alternate setting of the DFU interface and the update target

namespace {

constexpr ULONG kDfuSelectTimeoutMs = 500;
constexpr UCHAR kDfuSelectTargetRequest = 0xF4;

// The device drives its DFU interface with the maker's own commands rather
// than the standard DFU protocol (the device's DFU protocol decision at
// start: a detach that needs a reset).
bool UsesVendorDfuCommands(const ZivIduroDevice* device) { return device->m_dfuDetachNeedsReset; }

}  // namespace

XSTATUS DeviceControlHandlers::DfuSelectAltSetting(ZivIduroDevice* device, DeviceControlRequest* request) {
    if (device->m_dfuOwner != nullptr && device->m_dfuOwner != request->handle) return XSTATUS_REJECTED;
    DfuAltSettingRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    const UCHAR alternateSetting = UsesVendorDfuCommands(device) ? 0 : record.AlternateSetting;
    NTSTATUS status = device->m_configuration.PrepareSelectInterface(0, alternateSetting);
    if (NT_SUCCESS(status)) {
        USBD_STATUS urbStatus = 0;
        status = device->m_configuration.SubmitSelectInterface(&device->m_usbDevice, kDfuSelectTimeoutMs, &urbStatus);
    }
    if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
    // Released again by the handle's cleanup and close.
    device->m_dfuOwner = request->handle;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::DfuSelectTarget(ZivIduroDevice* device, DeviceControlRequest* request) {
    if (!device->m_dfuInterfacePresent || device->m_dfuInterface == nullptr) return XSTATUS_NOT_SUPPORTED;
    // The standard protocol has no target to select.
    if (!UsesVendorDfuCommands(device)) return XSTATUS_SUCCESS;
    DfuTargetRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    if (device->m_dfuRequestTimeoutMs == 0) return static_cast<XSTATUS>(STATUS_INVALID_PARAMETER);
    const UCHAR dfuInterface = device->m_dfuInterface[2];  // bInterfaceNumber
    USBD_STATUS urbStatus = 0;
    ULONG transferred = 0;
    const NTSTATUS status = SendControlTransfer(&device->m_usbDevice, URB_FUNCTION_CLASS_INTERFACE,
                                                kDfuSelectTargetRequest, record.Target, dfuInterface,
                                                USBD_TRANSFER_DIRECTION_OUT, nullptr, nullptr, 0, &transferred,
                                                device->m_dfuRequestTimeoutMs, &urbStatus);
    if (!NT_SUCCESS(status)) return MapStatusToXstatus(status, urbStatus);
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Identity and options

XSTATUS DeviceControlHandlers::GetDeviceUsbMode(ZivIduroDevice* device, DeviceControlRequest* request) {
    DeviceUsbMode mode{};
    mode.DeviceId = device->m_objectId;
    if (device->m_dfuInterfacePresent && device->m_dfuInterface != nullptr) {
        mode.DfuInterfaceNumber = device->m_dfuInterface[2];  // bInterfaceNumber
    }
    mode.DfuMode = device->m_runMode == kRunModeDfu ? 1 : 0;
    Answer(request, &mode, sizeof mode);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetChannelIdString(ZivIduroDevice* device, DeviceControlRequest* request) {
    ChannelIdStringRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    const bool input = record.Input != 0;
    const u32 count = input ? device->m_streaming.inputEntries : device->m_streaming.outputEntries;
    if (record.Index >= count) return XSTATUS_INVALID_INDEX;
    char* text = reinterpret_cast<char*>(request->buffer);
    RtlZeroMemory(text, NEMBRA_CHANNEL_ID_STRING_SIZE);
    // At most 10 digits: the text always fits, and the last byte stays 0.
    RtlStringCchPrintfA(text, NEMBRA_CHANNEL_ID_STRING_SIZE - 1, input ? "chan_i_%04u#" : "chan_o_%04u#",
                        record.Index);
    request->answered = NEMBRA_CHANNEL_ID_STRING_SIZE;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetControlPanelOptions(ZivIduroDevice* device, DeviceControlRequest* request) {
    ControlPanelOptions options{};
    const DeviceSettings& s = device->m_settings;
    if (s.streamFormatSelectionMode != 1 || s.ksSampleRateControl == 2) options.Options |= 0x1u;
    if (s.showSoundDeviceProfilePage != 0) options.Options |= 0x2u;
    Answer(request, &options, sizeof options);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetClientInfo(ZivIduroDevice* device, DeviceControlRequest* request) {
    const StreamingEngine& engine = device->m_streaming;
    ClientInfo info{};
    info.Running = (engine.state == kEngineRunning || engine.state == kEngineIdleStopPending) ? 1 : 0;
    info.KsUsers = static_cast<u32>(engine.ksUsers);
    info.AsioUsers = static_cast<u32>(engine.asioUsers);
    Answer(request, &info, sizeof info);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetStreamFormatSelectionMode(ZivIduroDevice* device, DeviceControlRequest* request) {
    const u32 mode = device->m_audioFunction.FormatSelectionMode();
    Answer(request, &mode, sizeof mode);
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Streaming mode and sample rate

XSTATUS DeviceControlHandlers::GetDeviceStreamingMode(ZivIduroDevice* device, DeviceControlRequest* request) {
    const StreamingModeRecord record{device->m_streaming.streamingMode, 0};
    Answer(request, &record, sizeof record);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::SetDeviceStreamingMode(ZivIduroDevice* device, DeviceControlRequest* request) {
    StreamingModeRecord record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    if (record.Mode < 1 || record.Mode > 2) return XSTATUS_INVALID_PARAMETER;
    device->m_streaming.SetStreamingMode(record.Mode);
    if ((record.Flags & 0x1u) != 0) {
        device->m_settings.deviceStreamingMode = record.Mode;
        device->SaveStreamSettings();
    }
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetCurrentSampleRate(ZivIduroDevice* device, DeviceControlRequest* request) {
    // The model's rate, times the DSD factor in DSD mode.
    const u32 rate = device->m_audioFunction.GetCurrentSampleRate();
    Answer(request, &rate, sizeof rate);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::SetSampleRate(ZivIduroDevice* device, DeviceControlRequest* request) {
    const u32 rate = ReadU32(request->buffer, 0);
    const u32 current = device->m_audioFunction.GetCurrentSampleRate();
    if (current != 0 && current == rate) return XSTATUS_SUCCESS;
    if (device->m_openAsioClients > 0 && device->m_settings.allowSampleRateSwitchPerApiIfAsioIsActive == 0) {
        return XSTATUS_ASIO_IN_USE;
    }
    bool accepted = false;
    const XSTATUS result = device->SetSampleRate(rate, device->m_streaming.ksUsers > 0, &accepted);
    if (accepted) device->SignalAsioClients();
    return result;
}

// ---------------------------------------------------------------------------
// ASIO relation

XSTATUS DeviceControlHandlers::GetAsioRelation(ZivIduroDevice* device, DeviceControlRequest* request) {
    const u32 index = device->m_asio.current != nullptr ? device->m_asio.current->index : 0xFFFFFFFFu;
    Answer(request, &index, sizeof index);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetAsioInstanceIndex(ZivIduroDevice* device, DeviceControlRequest* request) {
    if (device->m_asio.current == nullptr) return XSTATUS_INVALID_DEVICE_CONFIG;
    const u32 index = device->m_asio.current->index;
    Answer(request, &index, sizeof index);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetAsioInstanceAllowed(ZivIduroDevice* device, DeviceControlRequest* request) {
    const u32 index = ReadU32(request->buffer, 0);
    const u32 allowed = device->IsAsioInstanceAllowed(index) ? 1 : 0;
    Answer(request, &allowed, sizeof allowed);
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sound device profiles and hidden channels

namespace {

// Applies the profile records in order; records applied before a failing
// one stay applied. Streaming is rebuilt once when any record changed the
// profile in use.
XSTATUS SetSoundDeviceProfiles(ZivIduroDevice* device, DeviceControlRequest* request, bool isVirtual) {
    // Whole records only: bytes after the last whole record are not read.
    const u32 count = request->inputLength / static_cast<u32>(sizeof(SoundDeviceProfile));
    bool anyChange = false;
    XSTATUS result = XSTATUS_SUCCESS;
    for (u32 i = 0; i < count; ++i) {
        SoundDeviceProfile record;
        RtlCopyMemory(&record, request->buffer + static_cast<SIZE_T>(i) * sizeof record, sizeof record);
        // The caller's name ends within its field at the latest.
        record.ProfileName[kSoundDeviceProfileNameChars - 1] = 0;
        bool input;
        ChannelConfigFormat config{};
        const ChannelConfigFormat* format = nullptr;
        if (isVirtual) {
            input = record.Selector != 0;
        } else {
            AsStreamFormat* found = FindTerminalStreamFormat(device->m_audioFunction, record.Selector);
            if (found == nullptr) {
                result = XSTATUS_INVALID_PARAMETER;
                break;
            }
            input = device->IsRecordingStream(found->TerminalStream());
            config = ChannelConfigFormat::Of(*found);
            format = &config;
        }
        u8 changed = 0;
        const NTSTATUS status = SetCurrentSoundDeviceProfile(device->Pdo(), input, format, record.ProfileName,
                                                             kSoundDeviceProfileNameChars, &changed);
        if (!NT_SUCCESS(status)) {
            result = static_cast<XSTATUS>(status);
            break;
        }
        if (changed != 0) anyChange = true;
    }
    // After a change of the channel configuration the streaming objects and
    // the filters are built again; what fails there is left to the next
    // activation, and the request that changed the configuration has
    // succeeded.
    if (anyChange) (void)device->RebuildStreamingAtCurrentRate();
    return result;
}

}  // namespace

XSTATUS DeviceControlHandlers::SetSoundDeviceProfile(ZivIduroDevice* device, DeviceControlRequest* request) {
    return SetSoundDeviceProfiles(device, request, false);
}

XSTATUS DeviceControlHandlers::SetVirtualSoundDeviceProfile(ZivIduroDevice* device, DeviceControlRequest* request) {
    return SetSoundDeviceProfiles(device, request, true);
}

XSTATUS DeviceControlHandlers::SetHwChannelHiddenFlags(ZivIduroDevice* device, DeviceControlRequest* request) {
    HwChannelHiddenFlags record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    AsStreamFormat* format = FindTerminalStreamFormat(device->m_audioFunction, record.StreamFormatId);
    if (format == nullptr) return XSTATUS_INVALID_PARAMETER;
    HwChannelMask mask;
    static_assert(sizeof mask.bits == sizeof record.Hidden);
    RtlCopyMemory(mask.bits, record.Hidden, sizeof mask.bits);
    const NTSTATUS status = SaveHwChannelHiddenFlags(device->Pdo(), ChannelConfigFormat::Of(*format),
                                                     device->IsRecordingStream(format->TerminalStream()), mask);
    if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
    (void)device->RebuildStreamingAtCurrentRate();  // as after a profile change
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// DSP plug-in properties: the DspMixerRequest block passes unchanged both
// ways. The property calls run under the driver spin lock, as the plug-in's
// processing does; preparing and saving run outside it.

XSTATUS DeviceControlHandlers::GetDspProperty(ZivIduroDevice* device, DeviceControlRequest* request) {
    if (request->buffer == nullptr) return XSTATUS_INVALID_PARAMETER;
    DspPluginInterface* plugin = device->m_pluginBinding.Active();
    if (plugin == nullptr) return XSTATUS_NOT_AVAILABLE;
    void* handleData = request->handle->pluginData;
    const u32 length = request->outputLength;
    XSTATUS result = plugin->PrepareGetProperty(handleData, request->buffer, length);
    if (result != XSTATUS_SUCCESS) return result;
    KIRQL irql;
    KeAcquireSpinLock(device->DriverSpinLock(), &irql);
    result = plugin->GetProperty(handleData, request->buffer, length);
    KeReleaseSpinLock(device->DriverSpinLock(), irql);
    if (result != XSTATUS_SUCCESS) return result;
    request->answered = length;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::SetDspProperty(ZivIduroDevice* device, DeviceControlRequest* request) {
    if (request->buffer == nullptr) return XSTATUS_INVALID_PARAMETER;
    DspPluginInterface* plugin = device->m_pluginBinding.Active();
    if (plugin == nullptr) return XSTATUS_NOT_AVAILABLE;
    KIRQL irql;
    KeAcquireSpinLock(device->DriverSpinLock(), &irql);
    const XSTATUS result = plugin->SetProperty(request->handle->pluginData, request->buffer, request->inputLength);
    KeReleaseSpinLock(device->DriverSpinLock(), irql);
    // The plug-in keeps what it took even when it refused part of it.
    plugin->SaveState();
    return result;
}

// ---------------------------------------------------------------------------
// Channels of the streamed formats

XSTATUS DeviceControlHandlers::GetChannelCount(ZivIduroDevice* device, DeviceControlRequest* request) {
    const u32 direction = ReadU32(request->buffer, 0);
    if (direction > 1) return XSTATUS_INVALID_PARAMETER;
    AsStreamFormat* format = StreamedFormat(device->m_audioFunction, direction == 1);
    if (format == nullptr) return XSTATUS_NOT_AVAILABLE;
    const u32 count = format->ChannelCount();
    Answer(request, &count, sizeof count);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetChannelInfo(ZivIduroDevice* device, DeviceControlRequest* request) {
    ChannelInfoRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    if (record.Channel == 0) return XSTATUS_INVALID_PARAMETER;
    AsStreamFormat* format = StreamedFormat(device->m_audioFunction, record.Input != 0);
    if (format == nullptr) return XSTATUS_NOT_AVAILABLE;
    if (format->ChannelCount() <= record.Channel - 1) return XSTATUS_INVALID_PARAMETER;
    ChannelInfo info{};
    const WCHAR* name = format->GetChannelName(record.Channel - 1);
    for (u32 i = 0; i + 1 < sizeof info.Name / sizeof info.Name[0] && name[i] != 0; ++i) info.Name[i] = name[i];
    Answer(request, &info, sizeof info);
    return XSTATUS_SUCCESS;
}
