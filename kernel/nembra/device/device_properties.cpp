// What the device tells user mode about itself: device properties, the
// supported sample rates, the clock sources, the stream formats of each
// direction, channel properties, volume and mute ranges and custom strings,
// with the control-code handlers that answer them.
//
// Every query runs at PASSIVE_LEVEL under the driver mutex. An answer is
// built zero-filled on the side and copied into the shared system buffer
// only on success, so a failure writes nothing and reports no bytes.
#include "device_control.h"
#include "device_properties.h"

#include <driver_object.h>
#include <registry.h>

namespace {

// Answers user-mode queries about the device, such as identity and capability flags, sample rates,
// clock sources, PCM stream formats, per-channel names with volume and mute ranges, and
// registry-held custom strings, each built into a caller-supplied record. Most device methods zero
// their record first and return early on failure; the handlers at the end copy the whole record
// into the system buffer through AnswerRecord only when the method succeeds. Stream formats,
// channel properties and volume ranges all resolve through the audio function's unit and format
// lookups. PropertyStreamedFormat and ReadChannelVolumeRange are shared with other property code.
// Text is copied by CopyWide, which writes at most capacity − 1 characters and always a
// terminator, so a null source gives an empty string; capacity must be at least 1.
void CopyWide(char16_t* to, u32 capacity, const WCHAR* from) {
    u32 i = 0;
    for (; from != nullptr && i + 1 < capacity && from[i] != 0; ++i) to[i] = from[i];
    to[i] = 0;
}

// An empty pool string is passed on as null and so answers an empty string.
void CopyPoolString(char16_t* to, u32 capacity, const PoolWideString& from) {
    CopyWide(to, capacity, from.IsEmpty() ? nullptr : from.buffer);
}

// Exact, case-sensitive equality of two terminated strings; a null on either side never matches.
bool SameText(const WCHAR* a, const WCHAR* b) {
    if (a == nullptr || b == nullptr) return false;
    u32 i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {
    }
    return a[i] == b[i];
}

// The whole record is copied and counted, whatever part of it the method filled.
template <class T>
void AnswerRecord(DeviceControlRequest* request, const T& record) {
    RtlCopyMemory(request->buffer, &record, sizeof record);
    request->answered = sizeof record;
}

// Copied byte by byte, so the offset need not be aligned.
u32 ReadU32(const u8* buffer, u32 offset) {
    u32 value;
    RtlCopyMemory(&value, buffer + offset, sizeof value);
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers shared by the property files

AsStreamFormat* PropertyStreamedFormat(AudioFunctionController& af, bool in) {
    // DSD mode is checked before IEC 61937 mode, so when both hold, the DSD twin of the current
    // format is answered.
    AsStreamFormat* f = af.CurrentFormat(in);
    if (f == nullptr) return nullptr;
    if (af.DsdMode()) return f->DsdTwin();
    if (af.Iec61937Mode(in)) return f->IecTwin();
    return f;
}

AsStreamFormat* PropertyFindStreamFormat(AudioFunctionController& af, u32 id) {
    // The input stream is searched before the output stream, so an id present in both resolves to
    // the input format.
    for (AsTerminalStream* stream : {af.InTerminalStream(), af.OutTerminalStream()}) {
        AsStreamFormat* format = nullptr;
        if (stream != nullptr && stream->GetStreamFormat(id, &format) == XSTATUS_SUCCESS && format != nullptr) {
            return format;
        }
    }
    return nullptr;
}

XSTATUS ReadChannelVolumeRange(const ChannelUnitsInfo* info, VolumeRange* range) {
    if (info == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    if (!info->volumeSupported || info->featureUnit == nullptr) return XSTATUS_NOT_SUPPORTED;
    const AcFeatureUnit* unit = info->featureUnit;
    const u32 channel = info->featureUnitChannel;
    // Channels 0 through ChannelCount are accepted, one more than the count, and must also have a
    // stored range entry.
    if (channel > unit->ChannelCount() || !unit->HasVolumeControl(channel)) return XSTATUS_NOT_SUPPORTED;
    if (channel >= unit->VolumeRanges().Count()) return XSTATUS_NOT_SUPPORTED;
    const VolumeRange& held = unit->VolumeRanges()[channel];
    // Only a range that validated was stored (count and resolution set).
    if (held.subRangeCount == 0 || held.resolution <= 0) return XSTATUS_NOT_SUPPORTED;
    *range = held;
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device properties

bool ZivIduroDevice::HasMidiFunction() const {
    // The capability is read from the cached configuration descriptor, not from the running audio
    // function.
    const u8* block = m_configDescriptor.data;
    if (block == nullptr) return false;
    usbdesc::DescriptorIterator walk(block, block + m_configDescriptor.size, usbdesc::LengthRule::Header);
    for (; walk.Current() != nullptr; walk.Next()) {
        const u8* d = walk.Current();
        // An interface descriptor of at least standard length with class 1 (audio) and subclass 3
        // (MIDI streaming) marks MIDI, following the USB class codes.
        if (d[1] == usbdesc::kInterface && d[0] >= usbdesc::kInterfaceLength && d[5] == 0x01 && d[6] == 0x03) {
            return true;
        }
    }
    return false;
}

XSTATUS ZivIduroDevice::GetDeviceProperties(DeviceProperties* properties) {
    FW_PASSIVE_CODE();
    RtlZeroMemory(properties, sizeof *properties);
    // Vendor id, product id and bcdDevice sit at offsets 8, 10 and 12 of the standard device
    // descriptor, little-endian.
    properties->VendorId = usbdesc::ReadLe16(m_deviceDescriptor + 8);
    properties->ProductId = usbdesc::ReadLe16(m_deviceDescriptor + 10);
    properties->BcdDevice = usbdesc::ReadLe16(m_deviceDescriptor + 12);
    CopyPoolString(properties->SerialNumber, 128, m_serialNumber);
    CopyPoolString(properties->Manufacturer, 128, m_manufacturer);
    // A missing or empty friendly name is answered with a fixed generic name.
    if (m_friendlyName.IsEmpty() || m_friendlyName.buffer[0] == 0) {
        CopyWide(properties->FriendlyName, 128, WIDE("USB audio device"));
    } else {
        CopyPoolString(properties->FriendlyName, 128, m_friendlyName);
    }
    u32 flags = NEMBRA_DEVICE_ALWAYS;
    if (m_highSpeedCapable) flags |= NEMBRA_DEVICE_HIGH_SPEED_CAPABLE;
    if (m_highSpeed) flags |= NEMBRA_DEVICE_HIGH_SPEED;
    if (m_dfuInterfacePresent) flags |= NEMBRA_DEVICE_DFU_INTERFACE;
    if (m_dfuDetachNeedsReset) flags |= NEMBRA_DEVICE_VENDOR_DFU;
    // All ones means no audio control interface; it stays so outside audio mode or without the
    // cached descriptor.
    properties->AudioControlInterface = 0xFFFFFFFFu;
    if (m_runMode == kRunModeAudio) {
        if (m_audioFunction.InTerminalStream() != nullptr || m_audioFunction.OutTerminalStream() != nullptr) {
            flags |= NEMBRA_DEVICE_AUDIO_STREAMING;
        }
        if (HasMidiFunction()) flags |= NEMBRA_DEVICE_MIDI;
        if (m_pluginBinding.BoundInstance() != nullptr) flags |= NEMBRA_DEVICE_DSP_PLUGIN;
        // The two version flags compare against single values, so at most one of them is set.
        if (m_audioFunction.BcdAdc() == afdesc::kAdc10) flags |= NEMBRA_DEVICE_UAC1;
        if (m_audioFunction.BcdAdc() == afdesc::kAdc20) flags |= NEMBRA_DEVICE_UAC2;
        if (AsioInstance* instance = m_asio.current) {
            flags |= NEMBRA_DEVICE_ASIO_BOUND;
            // Preferred only when the bound ASIO instance names exactly this device's identity
            // string.
            if (!instance->preferredDevice.IsEmpty() && !m_identityString.IsEmpty() &&
                SameText(instance->preferredDevice.buffer, m_identityString.buffer)) {
                flags |= NEMBRA_DEVICE_ASIO_PREFERRED;
            }
        }
        if (m_audioControlInterface != nullptr) properties->AudioControlInterface = m_audioControlInterface[2];
    }
    properties->Flags = flags;
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sample rates and clock sources

XSTATUS ZivIduroDevice::GetSupportedSampleRates(SampleRateList* list, bool dsd) {
    FW_PASSIVE_CODE();
    RtlZeroMemory(list, sizeof *list);
    DynamicArray<ULONG> rates;
    const XSTATUS status =
        m_audioFunction.GetSupportedSampleRates(rates, dsd, m_audioFunction.FormatSelectionMode() == 1);
    if (status != XSTATUS_SUCCESS) return status;
    constexpr u32 kCapacity = sizeof list->Rates / sizeof list->Rates[0];
    // Too many rates fails the whole query instead of answering a shortened list.
    if (rates.Count() > kCapacity) return XSTATUS_BUFFER_TOO_SMALL;
    for (u32 i = 0; i < rates.Count(); ++i) list->Rates[i] = rates[i];
    list->Count = rates.Count();
    return XSTATUS_SUCCESS;
}

XSTATUS ZivIduroDevice::GetClockSources(ClockSourceList* list) {
    FW_PASSIVE_CODE();
    RtlZeroMemory(list, sizeof *list);
    if (!m_audioFunction.IsUac2()) return XSTATUS_NOT_SUPPORTED;
    DynamicArray<ULONG> ids;
    const RefObjectArray<AcUnit>& units = m_audioFunction.Units();
    for (u32 i = 0; i < units.Count(); ++i) {
        const AcUnit* unit = units[i];
        // Only clock-source units are listed, in unit order; a failed append fails the query.
        if (unit != nullptr && unit->Subtype() == afdesc::kAc20ClockSource && !ids.Append(unit->UnitId())) {
            return XSTATUS_FAILED;
        }
    }
    if (ids.Count() == 0) return XSTATUS_NOT_AVAILABLE;
    constexpr u32 kCapacity = sizeof list->UnitIds / sizeof list->UnitIds[0];
    // Unlike the rate list, a clock list longer than the record is cut to its capacity.
    const u32 count = ids.Count() < kCapacity ? ids.Count() : kCapacity;
    const AcClockSource* current = m_audioFunction.CurrentClockSource();
    list->Current = 0xFFFFFFFFu;
    for (u32 i = 0; i < count; ++i) {
        list->UnitIds[i] = ids[i];
        // Current is the index within the answered list of the first entry matching the current
        // clock, or all ones if it is not among them.
        if (current != nullptr && current->UnitId() == ids[i] && list->Current == 0xFFFFFFFFu) list->Current = i;
    }
    list->Count = count;
    return XSTATUS_SUCCESS;
}

XSTATUS ZivIduroDevice::GetClockSourceInfo(u32 unitId, ClockSourceInfo* info) {
    FW_PASSIVE_CODE();
    RtlZeroMemory(info, sizeof *info);
    if (!m_audioFunction.IsUac2()) return XSTATUS_NOT_SUPPORTED;
    // Ids above 0xFF cannot name a unit and are rejected like unknown ids.
    AcClockSource* clock = unitId <= 0xFF ? m_audioFunction.GetClockSource(static_cast<UCHAR>(unitId)) : nullptr;
    if (clock == nullptr) return XSTATUS_INVALID_PARAMETER;
    info->RequestedUnitId = unitId;
    info->UnitId = clock->UnitId();
    if (const auto* selector = static_cast<const AcClockSelector*>(
            m_audioFunction.GetUnitBySubtype(afdesc::kAc20ClockSelector, 0))) {
        const DynamicArray<UCHAR>& pins = selector->InputPins();
        for (u32 i = 0; i < pins.Count(); ++i) {
            if (pins[i] == clock->UnitId()) {
                // SelectorPin is 1-based; it stays 0 when the clock is not an input of the clock
                // selector found with index 0, or there is none.
                info->SelectorPin = i + 1;
                break;
            }
        }
    }
    UCHAR valid = 0;
    // A clock without a validity control counts as valid; a failed validity read counts as
    // invalid.
    if (clock->HasValidityControl()) {
        if (clock->IsClockValid(&valid) != XSTATUS_SUCCESS) valid = 0;
    } else {
        valid = 1;
    }
    info->Valid = valid != 0 ? 1 : 0;
    // The frequency is read only from a valid clock, and a failed read leaves it 0.
    if (info->Valid != 0) {
        ULONG hz = 0;
        if (clock->GetClock(&hz) == XSTATUS_SUCCESS) info->Frequency = hz;
    }
    CopyWide(info->Name, 128, clock->Name());
    // Type is the low two attribute bits plus one, so 1 to 4; bit 2 marks synchronisation to SOF.
    info->Type = (clock->Attributes() & 0x3u) + 1;
    u32 flags = 0;
    if ((clock->Attributes() & 0x4u) != 0) flags |= NEMBRA_CLOCK_SYNCHRONISED_TO_SOF;
    if ((clock->Controls() & 0x2u) != 0) flags |= NEMBRA_CLOCK_PROGRAMMABLE;
    if ((clock->Controls() & 0x4u) != 0) flags |= NEMBRA_CLOCK_VALIDITY_READABLE;
    // Notification is claimed only when the settings allow it and the function has an interrupt
    // endpoint.
    if (m_settings.clockSourceSupportsNotifications != 0 && m_audioFunction.InterruptEndpoint() != nullptr) {
        flags |= NEMBRA_CLOCK_NOTIFIES;
    }
    info->Flags = flags;
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Stream formats and channels

XSTATUS ZivIduroDevice::GetStreamFormats(bool input, StreamFormatList* list) {
    FW_PASSIVE_CODE();
    RtlZeroMemory(list, sizeof *list);
    AsTerminalStream* stream = input ? m_audioFunction.InTerminalStream() : m_audioFunction.OutTerminalStream();
    if (stream == nullptr) return XSTATUS_NOT_AVAILABLE;
    const AsStreamFormat* current = m_audioFunction.CurrentFormat(input);
    list->Current = 0xFFFFFFFFu;
    constexpr u32 kCapacity = sizeof list->Formats / sizeof list->Formats[0];
    const RefObjectArray<AsStreamFormat>& formats = stream->Formats();
    u32 count = 0;
    // Only PCM formats are answered, in the stream's order, until the record's capacity is
    // reached.
    for (u32 i = 0; i < formats.Count() && count < kCapacity; ++i) {
        const AsStreamFormat* f = formats[i];
        if (f == nullptr || !f->IsPcm()) continue;  // type I only, no DSD
        StreamFormatEntry& entry = list->Formats[count];
        entry.FormatId = f->Key();
        entry.BitResolution = f->BitResolution();
        entry.ChannelCount = f->ChannelCount();
        CopyWide(entry.Name, 128, f->Name());
        const u32 code = f->SampleFormatCode();
        // Sample-format codes 8, 16, 24 and 32 are PCM and 754 is float; any other code is OTHER.
        entry.SampleType = (code == 8 || code == 16 || code == 24 || code == 32) ? NEMBRA_SAMPLE_TYPE_PCM
                           : code == 754                                         ? NEMBRA_SAMPLE_TYPE_FLOAT
                                                                                 : NEMBRA_SAMPLE_TYPE_OTHER;
        // Current indexes the filtered list, e.g. formats [DSD, A, B] with B current answer
        // Current 1.
        if (current != nullptr && current->Key() == f->Key() && list->Current == 0xFFFFFFFFu) list->Current = count;
        ++count;
    }
    list->Count = count;
    return XSTATUS_SUCCESS;
}

XSTATUS ZivIduroDevice::GetChannelProperties(u32 direction, u32 channel, ChannelProperties* properties) {
    FW_PASSIVE_CODE();
    RtlZeroMemory(properties, sizeof *properties);
    // Direction 1 is input and 0 output; the channel must also lie within the format now being
    // streamed.
    if (direction > 1 || channel > 255) return XSTATUS_INVALID_PARAMETER;
    const bool input = direction == 1;
    AsStreamFormat* format = PropertyStreamedFormat(m_audioFunction, input);
    if (format == nullptr) return XSTATUS_NOT_AVAILABLE;
    if (channel >= format->ChannelCount()) return XSTATUS_INVALID_PARAMETER;
    ChannelUnitsInfo* info = nullptr;
    if (m_audioFunction.GetUnitInfoForStreamChannel(input, static_cast<LONG>(channel), &info) != XSTATUS_SUCCESS ||
        info == nullptr) {
        return XSTATUS_INVALID_PARAMETER;
    }
    properties->Channel = channel;
    properties->Direction = direction;
    // The channel name comes from the streamed format, which may be the DSD or IEC twin.
    CopyWide(properties->Name, 128, format->GetChannelName(channel));
    if (info->featureUnit != nullptr) {
        properties->FeatureUnitId = info->featureUnit->UnitId();
        properties->UnitChannel = info->featureUnitChannel;
        // Volume data is filled only when a valid range is stored; mute is flagged independently.
        VolumeRange range{};
        if (ReadChannelVolumeRange(info, &range) == XSTATUS_SUCCESS) {
            properties->Flags |= NEMBRA_CONTROL_VOLUME;
            properties->VolumeMinimum = range.minimum;
            properties->VolumeMaximum = range.maximum;
            properties->VolumeResolution = range.resolution;
        }
        if (info->muteSupported) properties->Flags |= NEMBRA_CONTROL_MUTE;
    }
    return XSTATUS_SUCCESS;
}

XSTATUS ZivIduroDevice::GetVolumeMuteInfo(bool input, u32 channelNumber, VolumeMuteInfo* answer) {
    FW_PASSIVE_CODE();
    RtlZeroMemory(answer, sizeof *answer);
    if ((input ? m_audioFunction.InTerminalStream() : m_audioFunction.OutTerminalStream()) == nullptr) {
        return XSTATUS_NOT_AVAILABLE;
    }
    ChannelUnitsInfo* info = nullptr;
    // Channel numbers are 1-based here and 0 is passed as -1, e.g. channelNumber 3 looks up
    // channel 2.
    const LONG channel = channelNumber == 0 ? -1 : static_cast<LONG>(channelNumber - 1);
    // Numbers above 0x7FFFFFFF would not fit a LONG and are refused like channels without unit
    // info.
    if (channelNumber > 0x7FFFFFFFu ||
        m_audioFunction.GetUnitInfoForStreamChannel(input, channel, &info) != XSTATUS_SUCCESS || info == nullptr) {
        return XSTATUS_OBJECT_NOT_FOUND;
    }
    if (info->featureUnit != nullptr) {
        answer->FeatureUnitId = info->featureUnit->UnitId();
        VolumeRange range{};
        if (ReadChannelVolumeRange(info, &range) == XSTATUS_SUCCESS) {
            answer->Flags |= NEMBRA_CONTROL_VOLUME;
            answer->Minimum = range.minimum;
            answer->Maximum = range.maximum;
            answer->Resolution = range.resolution;
        }
        if (info->muteSupported) answer->Flags |= NEMBRA_CONTROL_MUTE;
    }
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Custom strings

namespace {

// Reads `name` from the "CustomStrings" subkey into the caller's buffer.
NTSTATUS ReadCustomString(HANDLE subkey, const WCHAR* name, WCHAR* buffer, u32 capacityChars) {
    return ReadRegistryString(subkey, name, buffer, capacityChars);
}

}  // namespace

XSTATUS ZivIduroDevice::GetCustomString(const CustomStringRequest& request, u8* buffer, u32 length, u32* answered) {
    FW_PASSIVE_CODE();
    *answered = 0;
    if (buffer == nullptr || length == 0 || (length & 1u) != 0) return XSTATUS_INVALID_PARAMETER;
    // The request is the caller's: its name is cut to 127 characters.
    WCHAR name[128];
    CopyWide(name, 128, request.ValueName);
    auto* text = reinterpret_cast<WCHAR*>(buffer);
    const u32 capacity = length / 2;
    NTSTATUS status;
    if (request.Source == NEMBRA_CUSTOM_STRING_DEVICE) {
        RegistryKey hardware;
        // The CustomStrings subkey is opened under the device's hardware key.
        status = hardware.OpenDevice(Pdo(), kKeyReadAccess);
        if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
        RegistryKey strings;
        status = strings.Open(hardware.Get(), WIDE("CustomStrings"), kKeyReadAccess);
        if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
        status = ReadCustomString(strings.Get(), name, text, capacity);
    } else if (request.Source == NEMBRA_CUSTOM_STRING_DRIVER) {
        PDRIVER_OBJECT driverObject = TheDriver()->m_driverObject;
        HANDLE parameters = nullptr;
        HANDLE persistent = nullptr;
        const NTSTATUS parametersStatus =
            IoOpenDriverRegistryKey(driverObject, DriverRegKeyParameters, kKeyReadAccess, 0, &parameters);
        const NTSTATUS persistentStatus =
            IoOpenDriverRegistryKey(driverObject, DriverRegKeyPersistentState, kKeyReadAccess, 0, &persistent);
        // A failed open leaves its handle unused; only both failing ends the request, with the
        // Parameters status.
        if (!NT_SUCCESS(parametersStatus)) parameters = nullptr;
        if (!NT_SUCCESS(persistentStatus)) persistent = nullptr;
        if (parameters == nullptr && persistent == nullptr) return static_cast<XSTATUS>(parametersStatus);
        RegistryKey parametersStrings;
        RegistryKey persistentStrings;
        NTSTATUS parametersSubkey = parametersStatus;
        // Handles to CustomStrings are opened before the parent keys are closed, and only the
        // Parameters subkey's status is kept for the error answer.
        if (parameters != nullptr) parametersSubkey = parametersStrings.Open(parameters, WIDE("CustomStrings"), kKeyReadAccess);
        if (persistent != nullptr) persistentStrings.Open(persistent, WIDE("CustomStrings"), kKeyReadAccess);
        if (parameters != nullptr) ZwClose(parameters);
        if (persistent != nullptr) ZwClose(persistent);
        if (parametersStrings.Get() == nullptr && persistentStrings.Get() == nullptr) {
            return static_cast<XSTATUS>(parametersSubkey);
        }
        status = static_cast<NTSTATUS>(XSTATUS_FAILED);
        // The persistent-state strings are tried first, and the Parameters strings only when that
        // read fails or is absent.
        if (persistentStrings.Get() != nullptr) status = ReadCustomString(persistentStrings.Get(), name, text, capacity);
        if (!NT_SUCCESS(status) && parametersStrings.Get() != nullptr) {
            status = ReadCustomString(parametersStrings.Get(), name, text, capacity);
        }
    } else {
        return XSTATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        // A failed read clears the whole buffer, so no partial text is left behind.
        RtlZeroMemory(buffer, length);
        return static_cast<XSTATUS>(status);
    }
    // The text ends within the buffer: the last character is its terminator
    // at the latest.
    text[capacity - 1] = 0;
    u32 chars = 0;
    while (text[chars] != 0) ++chars;
    *answered = (chars + 1) * 2;
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Control-code handlers

XSTATUS DeviceControlHandlers::GetDeviceProperties(ZivIduroDevice* device, DeviceControlRequest* request) {
    DeviceProperties properties;
    const XSTATUS status = device->GetDeviceProperties(&properties);
    if (status == XSTATUS_SUCCESS) AnswerRecord(request, properties);
    return status;
}

XSTATUS DeviceControlHandlers::GetSupportedSampleRates(ZivIduroDevice* device, DeviceControlRequest* request) {
    SampleRateList list;
    // Rates are listed for whichever DSD mode the audio function is currently in.
    const XSTATUS status = device->GetSupportedSampleRates(&list, device->m_audioFunction.DsdMode());
    if (status == XSTATUS_SUCCESS) AnswerRecord(request, list);
    return status;
}

XSTATUS DeviceControlHandlers::GetClockSources(ZivIduroDevice* device, DeviceControlRequest* request) {
    ClockSourceList list;
    const XSTATUS status = device->GetClockSources(&list);
    if (status == XSTATUS_SUCCESS) AnswerRecord(request, list);
    return status;
}

XSTATUS DeviceControlHandlers::GetClockSourceInfo(ZivIduroDevice* device, DeviceControlRequest* request) {
    ClockSourceInfo info;
    // The unit id is the first four bytes of the request buffer.
    const XSTATUS status = device->GetClockSourceInfo(ReadU32(request->buffer, 0), &info);
    if (status == XSTATUS_SUCCESS) AnswerRecord(request, info);
    return status;
}

XSTATUS DeviceControlHandlers::GetStreamFormats(ZivIduroDevice* device, DeviceControlRequest* request) {
    // The list is allocated zero-filled from paged pool and freed on every path after the call.
    auto* list = static_cast<StreamFormatList*>(AllocateZeroedPool(PagedPool, sizeof(StreamFormatList), pooltag::kGeneral));
    if (list == nullptr) return XSTATUS_NO_MEMORY;
    // The IN control code asks for the input stream; any other code reaching this handler asks for
    // the output stream.
    const XSTATUS status = device->GetStreamFormats(request->code == IOCTL_NEMBRA_GET_STREAM_FORMATS_IN, list);
    if (status == XSTATUS_SUCCESS) AnswerRecord(request, *list);
    ExFreePoolWithTag(list, pooltag::kGeneral);
    return status;
}

XSTATUS DeviceControlHandlers::GetChannelProperties(ZivIduroDevice* device, DeviceControlRequest* request) {
    ChannelPropertiesRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    ChannelProperties properties;
    const XSTATUS status = device->GetChannelProperties(record.Direction, record.Channel, &properties);
    if (status == XSTATUS_SUCCESS) AnswerRecord(request, properties);
    return status;
}

XSTATUS DeviceControlHandlers::GetVolumeMuteInfo(ZivIduroDevice* device, DeviceControlRequest* request) {
    VolumeMuteInfoRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    VolumeMuteInfo info;
    // Any nonzero Input asks for the input direction.
    const XSTATUS status = device->GetVolumeMuteInfo(record.Input != 0, record.Channel, &info);
    if (status == XSTATUS_SUCCESS) AnswerRecord(request, info);
    return status;
}

XSTATUS DeviceControlHandlers::GetCustomString(ZivIduroDevice* device, DeviceControlRequest* request) {
    // Request and answer share the buffer: the request is copied first.
    CustomStringRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    const u32 length = request->outputLength;
    if (request->buffer == nullptr || length == 0 || (length & 1u) != 0) return XSTATUS_INVALID_PARAMETER;
    // The whole output is cleared before the method writes into it, so bytes after the terminator
    // read as zero.
    RtlZeroMemory(request->buffer, length);
    return device->GetCustomString(record, request->buffer, length, &request->answered);
}
