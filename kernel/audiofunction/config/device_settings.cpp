// The settings reader of the device's hardware key (its DWORD switches, the
// default sound devices, the per-user settings, the allowed ASIO instances and
// the unit presets), read once when the device object is added.
#include "device_settings.h"

#include <registry.h>

namespace {

using Store = RegistryStore;
using DwordRow = RegistryDwordRow;

// A REG_SZ GUID of at most 63 characters, read through a 128-byte buffer.
// False when it is missing, too long or does not parse (the GUID unchanged).
bool ReadGuidValue(HANDLE key, const WCHAR* name, GUID* guid) {
    // Sixty-four characters hold a braced GUID string with room to spare; a longer string fails
    // the read and leaves the GUID unchanged.
    constexpr u32 kChars = 64;
    auto* text = static_cast<WCHAR*>(AllocateZeroedPool(NonPagedPoolNx, kChars * sizeof(WCHAR), pooltag::kString));
    if (text == nullptr) return false;
    bool parsed = false;
    if (NT_SUCCESS(ReadRegistryString(key, name, text, kChars))) {
        UNICODE_STRING string;
        RtlInitUnicodeString(&string, text);
        GUID value{};
        if (NT_SUCCESS(RtlGUIDFromString(&string, &value))) {
            *guid = value;
            parsed = true;
        }
    }
    ExFreePoolWithTag(text, pooltag::kString);
    return parsed;
}

// A REG_SZ into a fixed field; the field is written only when the string fits
// with its terminator.
void ReadTextValue(HANDLE key, const WCHAR* name, WCHAR* field, u32 capacityChars) {
    // The local buffer is sized for the larger of the two callers' fields, so a read never writes
    // past it.
    WCHAR local[kKsEnumeratorNameChars > 64 ? kKsEnumeratorNameChars : 64] = {};
    // A field larger than the local buffer is left untouched rather than partly read.
    if (capacityChars > sizeof(local) / sizeof(local[0])) return;
    if (NT_SUCCESS(ReadRegistryString(key, name, local, capacityChars))) {
        // The whole capacity is copied, including the zeroed tail of the local buffer. Forcing the
        // last character to 0 keeps the field terminated.
        RtlCopyMemory(field, local, capacityChars * sizeof(WCHAR));
        field[capacityChars - 1] = 0;
    }
}

// A missing subkey leaves the settings as they are. Each present flag is set only when its GUID
// parsed, so a stale GUID without its flag is ignored.
void ReadDefaultSoundDevice(HANDLE deviceKey, const WCHAR* subkey, DefaultSoundDeviceSettings* out) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenOrCreateRegistryKey(&key, deviceKey, subkey, kKeyReadAccess, false))) return;
    if (ReadGuidValue(key, WIDE("PinCategoryGuid"), &out->pinCategoryGuid)) out->pinCategoryPresent = 1;
    if (ReadGuidValue(key, WIDE("PinNameGuid"), &out->pinNameGuid)) out->pinNamePresent = 1;
    ReadTextValue(key, WIDE("DisplayName"), out->displayName, 64);
    ZwClose(key);
}

// The allowed ASIO instances. XSTATUS_NO_MEMORY when the name buffer cannot be allocated or the
// list cannot grow; the values read so far stay.
NTSTATUS ReadAllowedAsioInstances(HANDLE deviceKey, DeviceSettings* settings) {
    // Without the AsioInstancesAllowed subkey, the list and the all-allowed flag keep their
    // earlier values.
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenOrCreateRegistryKey(&key, deviceKey, WIDE("AsioInstancesAllowed"), kKeyReadAccess, false))) {
        return STATUS_SUCCESS;  // missing: the all-allowed default stays
    }
    // Once the subkey exists, the list is rebuilt from scratch, and a missing
    // AllAsioInstancesAllowed value means not all are allowed.
    settings->allowedAsioInstances.Clear();
    settings->allAsioInstancesAllowed = 0;
    (void)ReadRegistryDwordRow(
        key, {WIDE("AllAsioInstancesAllowed"), Store::Flag, &settings->allAsioInstancesAllowed, 0, 0}, nullptr);
    NTSTATUS result = STATUS_SUCCESS;
    // The per-instance ids are read only when not all instances are allowed.
    if (settings->allAsioInstancesAllowed == 0) {
        constexpr u32 kNameChars = 128;  // 256 bytes
        auto* name = static_cast<WCHAR*>(AllocateZeroedPool(NonPagedPoolNx, kNameChars * sizeof(WCHAR), pooltag::kString));
        if (name == nullptr) {
            result = static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
        } else {
            // Ids are read from AsioInstanceId_0, _1 and so on, until the first index whose value
            // cannot be read. A gap ends the list: with _0, _1 and _3 present, only two ids are
            // kept.
            for (u32 index = 0;; ++index) {
                if (!NT_SUCCESS(RtlStringCchPrintfW(name, kNameChars, WIDE("AsioInstanceId_%u"), index))) break;
                u32 id = 0;
                if (!NT_SUCCESS(ReadRegistryDwordRow(key, {name, Store::Word, &id, 0, 0}, nullptr))) break;
                if (!settings->allowedAsioInstances.Append(id)) {
                    result = static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
                    break;
                }
            }
            ExFreePoolWithTag(name, pooltag::kString);
        }
    }
    ZwClose(key);
    return result;
}

}  // namespace

// True when any of the sixteen bytes is nonzero, checked as four 32-bit words.
bool IsGuidNonZero(const GUID& guid) {
    u32 words[4];
    static_assert(sizeof(words) == sizeof(GUID));
    RtlCopyMemory(words, &guid, sizeof(words));
    return (words[0] | words[1] | words[2] | words[3]) != 0;
}

// Reads every setting of the device key into s and the controller, in a fixed order. Only a
// failure to open or create Settings, or the status of the ASIO list, is returned; the other reads
// never fail the call.
NTSTATUS ReadDeviceSettingsFromKey(HANDLE deviceKey, DeviceSettings* s, AudioFunctionController* controller,
                                   void* logObject) {
    FW_PASSIVE_CODE();
    HANDLE settingsKey = nullptr;
    // Settings is opened with create and read-write access, so it exists for the later writers.
    NTSTATUS status = OpenOrCreateRegistryKey(&settingsKey, deviceKey, WIDE("Settings"), kKeyReadWriteAccess, true);
    if (!NT_SUCCESS(status)) return status;

    // Interface classes.
    s->interfaceGuid = GUID{};
    s->dfuInterfaceGuid = GUID{};
    s->optionalInterfaceGuid = GUID{};
    GUID guid{};
    // An all-zero InterfaceGUID is treated as absent. Both GUIDs then stay zero.
    if (ReadGuidValue(deviceKey, WIDE("InterfaceGUID"), &guid) && IsGuidNonZero(guid)) {
        s->interfaceGuid = guid;
        s->dfuInterfaceGuid = guid;
        // The DFU GUID is the interface GUID with Data1 plus one, and unsigned addition wraps, so
        // 0xFFFFFFFF becomes 0.
        s->dfuInterfaceGuid.Data1 = guid.Data1 + 1u;  // wraps
    }
    guid = GUID{};
    // Unlike InterfaceGUID, a parsed all-zero optional GUID is still stored.
    if (ReadGuidValue(deviceKey, WIDE("OptionalInterfaceGUID"), &guid)) s->optionalInterfaceGuid = guid;

    // The kernel-streaming enumerator: only a name that fits 42 characters
    // with its terminator replaces the default.
    ReadTextValue(deviceKey, WIDE("KsEnumeratorName"), s->ksEnumeratorName, kKsEnumeratorNameChars);

    // Values of the audio function controller, read through locals.
    u32 getTimeout = controller->GetTimeoutMs();
    // The locals start from the controller's current values and are all written back after the
    // rows. A value the rows leave untouched keeps the controller's setting.
    u32 setTimeout = controller->SetTimeoutMs();
    u8 uac1SetRateIn = controller->Uac1SendSetRate(true) ? 1 : 0;
    u8 uac1SetRateOut = controller->Uac1SendSetRate(false) ? 1 : 0;
    u32 uac1DefaultRate = controller->Uac1DefaultRate();
    u32 altMaskIn = controller->AltSettingsMask(true);
    u32 altMaskOut = controller->AltSettingsMask(false);

    // Each row gives a value name, a storage kind, its target and two bounds. Only the Clamp,
    // Range and Present rows carry nonzero bounds, for example 50 to 10000 for the request
    // time-outs and 1 to 128 for the MIDI pipe buffer counts.
    const DwordRow switches[] = {
        {WIDE("ConfigurationIndex"), Store::LowByte, &s->configurationIndex, 0, 0},
        {WIDE("EnableLeakedPdoRefsWorkaround"), Store::Flag, &s->enableLeakedPdoRefsWorkaround, 0, 0},
        {WIDE("IgnoreInPath"), Store::Flag, &s->ignoreInPath, 0, 0},
        {WIDE("IgnoreOutPath"), Store::Flag, &s->ignoreOutPath, 0, 0},
        {WIDE("IgnoreFeedbackEndpoint"), Store::Flag, &s->ignoreFeedbackEndpoint, 0, 0},
        {WIDE("SendRestartDeviceRequest"), Store::Flag, &s->sendRestartDeviceRequest, 0, 0},
        {WIDE("AllowSampleRateSwitchPerApiIfAsioIsActive"), Store::Flag, &s->allowSampleRateSwitchPerApiIfAsioIsActive, 0, 0},
        {WIDE("DisableSampleRateChangeThroughKs"), Store::Flag, &s->disableSampleRateChangeThroughKs, 0, 0},
        {WIDE("EnableVolumeCache"), Store::Flag, &s->enableVolumeCache, 0, 0},
        {WIDE("CorrectVolumeCharacteristic"), Store::Flag, &s->correctVolumeCharacteristic, 0, 0},
        {WIDE("Emulate16bitFormatIn"), Store::Flag, &s->emulate16bitFormatIn, 0, 0},
        {WIDE("Emulate16bitFormatOut"), Store::Flag, &s->emulate16bitFormatOut, 0, 0},
        {WIDE("Emulate24bitFormatIn"), Store::Flag, &s->emulate24bitFormatIn, 0, 0},
        {WIDE("Emulate24bitFormatOut"), Store::Flag, &s->emulate24bitFormatOut, 0, 0},
        {WIDE("DisableIntersectHandler"), Store::Flag, &s->disableIntersectHandler, 0, 0},
        {WIDE("DisableGetProposeDataFormatIN"), Store::Flag, &s->disableGetProposeDataFormatIn, 0, 0},
        {WIDE("DisableGetProposeDataFormatOUT"), Store::Flag, &s->disableGetProposeDataFormatOut, 0, 0},
        {WIDE("DisableKsVolMuteIn"), Store::Flag, &s->disableKsVolMuteIn, 0, 0},
        {WIDE("DisableKsVolMuteOut"), Store::Flag, &s->disableKsVolMuteOut, 0, 0},
        {WIDE("RejectLowerChannelCount"), Store::Flag, &s->rejectLowerChannelCount, 0, 0},
        {WIDE("ClockSourceSupportsNotifications"), Store::Flag, &s->clockSourceSupportsNotifications, 0, 0},
        {WIDE("RestoreSampleRateAtStart"), Store::Flag, &s->restoreSampleRateAtStart, 0, 0},
        {WIDE("RestoreClockSourceAtStart"), Store::Flag, &s->restoreClockSourceAtStart, 0, 0},
        {WIDE("IgnoreFeatureUnitIn"), Store::Flag, &s->ignoreFeatureUnitIn, 0, 0},
        {WIDE("IgnoreFeatureUnitOut"), Store::Flag, &s->ignoreFeatureUnitOut, 0, 0},
        {WIDE("FeatureUnitIdIn"), Store::Byte, &s->featureUnitIdIn, 0, 0},
        {WIDE("FeatureUnitIdOut"), Store::Byte, &s->featureUnitIdOut, 0, 0},
        {WIDE("PcmChannelCountGetProposeDataFormatIn"), Store::Present, &s->pcmChannelCountGetProposeDataFormatIn, 0, 0xFFFFFFFFu},
        {WIDE("PcmChannelCountGetProposeDataFormatOut"), Store::Present, &s->pcmChannelCountGetProposeDataFormatOut, 0, 0xFFFFFFFFu},
        {WIDE("MidiInPipeBufferCount"), Store::Clamp, &s->midiInPipeBufferCount, 1, 128},
        {WIDE("MidiOutPipeBufferCount"), Store::Clamp, &s->midiOutPipeBufferCount, 1, 128},
        {WIDE("AcRequestTimeout_Get"), Store::Clamp, &getTimeout, 50, 10000},
        {WIDE("AcRequestTimeout_Set"), Store::Clamp, &setTimeout, 50, 10000},
        {WIDE("SetInterfaceRequestTimeout"), Store::Clamp, &s->setInterfaceRequestTimeout, 50, 10000},
        // EnableWatchdogStreamingRestart, StreamingHoldOnInterval and
        // StreamingBufferMaxDuration follow here in the key; the streaming
        // engine reads them itself.
        {WIDE("DFUProtocol"), Store::Range, &s->dfuProtocol, 0, 2},
        {WIDE("FxRegistrationMode"), Store::Range, &s->fxRegistrationMode, 0, 3},
        {WIDE("KsSampleRateControl"), Store::Range, &s->ksSampleRateControl, 0, 2},
        {WIDE("ProcessingFormatRecordingPath"), Store::Range, &s->processingFormatRecordingPath, 0, 2},
        {WIDE("ProcessingFormatPlaybackPath"), Store::Range, &s->processingFormatPlaybackPath, 1, 2},
        {WIDE("CreateSoundDevicesInDsdMode"), Store::Flag, &s->createSoundDevicesInDsdMode, 0, 0},
        {WIDE("ASAltSettingsMaskIn"), Store::Word, &altMaskIn, 0, 0},
        {WIDE("ASAltSettingsMaskOut"), Store::Word, &altMaskOut, 0, 0},
        {WIDE("UAC1SendSetSampleRateIn"), Store::Flag, &uac1SetRateIn, 0, 0},
        {WIDE("UAC1SendSetSampleRateOut"), Store::Flag, &uac1SetRateOut, 0, 0},
        {WIDE("UAC1DefaultSampleRate"), Store::Word, &uac1DefaultRate, 0, 0},
        {WIDE("MidiParserInputBufferSize"), Store::Clamp, &s->midiParserInputBufferSize, 8, 0x4000000},
        {WIDE("MidiParserOutputBufferSize"), Store::Clamp, &s->midiParserOutputBufferSize, 8, 0x4000000},
        {WIDE("IgnoreMidi"), Store::Flag, &s->ignoreMidi, 0, 0},
        {WIDE("MidiUsbFlowControl"), Store::Flag, &s->midiUsbFlowControl, 0, 0},
        {WIDE("AcIfcForMidiRequired"), Store::Flag, &s->acIfcForMidiRequired, 0, 0},
        {WIDE("SendResetPipeForMidiInPipe"), Store::Flag, &s->sendResetPipeForMidiInPipe, 0, 0},
        {WIDE("SendResetPipeForMidiOutPipe"), Store::Flag, &s->sendResetPipeForMidiOutPipe, 0, 0},
        {WIDE("AudioInterfaceClassCode"), Store::Byte, &s->audioInterfaceClassCode, 0, 0},
        {WIDE("EnableKsSkipInterval"), Store::Clamp, &s->enableKsSkipInterval, 0, 1000},
        {WIDE("NoKsBufferSkipInterval"), Store::Clamp, &s->noKsBufferSkipInterval, 0, 1000},
    };
    ReadRegistryDwordRows(deviceKey, switches, sizeof(switches) / sizeof(switches[0]), logObject);

    // Pushes the values read through the locals back into the controller, since the rows could
    // only point at locals.
    controller->SetRequestTimeouts(getTimeout, setTimeout);
    controller->SetUac1SendSetRate(true, uac1SetRateIn != 0);
    controller->SetUac1SendSetRate(false, uac1SetRateOut != 0);
    controller->SetUac1DefaultRate(uac1DefaultRate);
    controller->SetAltSettingsMask(true, altMaskIn);
    controller->SetAltSettingsMask(false, altMaskOut);

    // The default sound devices, IN first.
    ReadDefaultSoundDevice(deviceKey, WIDE("DefaultSoundDeviceIN"), &s->defaultSoundDeviceIn);
    ReadDefaultSoundDevice(deviceKey, WIDE("DefaultSoundDeviceOUT"), &s->defaultSoundDeviceOut);

    const DwordRow profilePage[] = {
        {WIDE("ShowSoundDeviceProfilePage"), Store::Flag, &s->showSoundDeviceProfilePage, 0, 0},
    };
    ReadRegistryDwordRows(deviceKey, profilePage, 1, logObject);

    // The values of the "Settings" subkey.
    const DwordRow settingsValues[] = {
        {WIDE("PreferredStreamFormatIn"), Store::Word, &s->preferredStreamFormatIn, 0, 0},
        {WIDE("PreferredStreamFormatOut"), Store::Word, &s->preferredStreamFormatOut, 0, 0},
        {WIDE("StreamFormatSelectionMode"), Store::Range, &s->streamFormatSelectionMode, 1, 3},
        {WIDE("DeviceStreamingMode"), Store::Range, &s->deviceStreamingMode, 1, 2},
    };
    // These rows are read from the Settings subkey, not the device key.
    ReadRegistryDwordRows(settingsKey, settingsValues, sizeof(settingsValues) / sizeof(settingsValues[0]), logObject);

    // Presets are appended to the controller's list, after any presets already there.
    ReadUnitPresets(deviceKey, controller);

    // The ASIO instances this device may use.
    status = ReadAllowedAsioInstances(deviceKey, s);
    ZwClose(settingsKey);
    return status;
}

NTSTATUS ReadDeviceSettings(PDEVICE_OBJECT pdo, DeviceSettings* settings, AudioFunctionController* controller,
                            void* logObject) {
    FW_PASSIVE_CODE();
    // A null physical device object yields an internal error before any key is opened.
    if (pdo == nullptr) return static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR);
    HANDLE deviceKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, kKeyReadWriteAccess, &deviceKey);
    if (!NT_SUCCESS(status)) return status;
    status = ReadDeviceSettingsFromKey(deviceKey, settings, controller, logObject);
    ZwClose(deviceKey);
    return status;
}

// Reads every subkey of Config\Units as one preset. A missing Config or Units key adds nothing.
void ReadUnitPresets(HANDLE deviceKey, AudioFunctionController* controller) {
    HANDLE config = nullptr;
    HANDLE units = nullptr;
    if (!NT_SUCCESS(OpenOrCreateRegistryKey(&config, deviceKey, WIDE("Config"), kKeyReadAccess, false))) return;
    if (NT_SUCCESS(OpenOrCreateRegistryKey(&units, config, WIDE("Units"), kKeyReadAccess, false))) {
        WCHAR name[64];
        for (u32 index = 0;; ++index) {
            // The buffer is zeroed before each enumeration so a shorter name never keeps the tail
            // of the one before.
            RtlZeroMemory(name, sizeof(name));
            // Enumeration ends at the first index that fails, which normally is the end of the
            // subkeys.
            if (!NT_SUCCESS(EnumerateSubkeyName(units, index, name, 64))) break;
            HANDLE unit = nullptr;
            // A subkey that cannot be opened is skipped and the next index is tried.
            if (!NT_SUCCESS(OpenOrCreateRegistryKey(&unit, units, name, kKeyReadAccess, false))) continue;
            // Each value overrides its default only when read: a missing UnitID gives unit 0 and a
            // missing SetSourcePin gives pin -1.
            UnitPreset preset{0, -1};
            u32 value = 0;
            if (NT_SUCCESS(ReadRegistryDwordRow(unit, {WIDE("UnitID"), Store::Word, &value, 0, 0}, nullptr))) {
                preset.unitId = value;
            }
            if (NT_SUCCESS(ReadRegistryDwordRow(unit, {WIDE("SetSourcePin"), Store::Word, &value, 0, 0}, nullptr))) {
                preset.sourcePin = static_cast<LONG>(value);
            }
            ZwClose(unit);
            // When the list cannot grow, the remaining subkeys are dropped; the presets appended
            // so far stay.
            if (!controller->UnitPresets().Append(preset)) break;
        }
        ZwClose(units);
    }
    ZwClose(config);
}
