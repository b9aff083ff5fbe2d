/*
 * Reads a device's sound-device setup from the registry below its Config key, and stores the
 * chosen profile there. ProfileKeys opens Config, the stream's format key (StreamIn/StreamOut or
 * StreamFormatIn_NN/StreamFormatOut_NN) and SoundDeviceProfiles. The profile name comes from
 * CurrentSoundDeviceProfile, falling back to DefaultSoundDeviceProfile. ReadSoundDeviceConfigs
 * enumerates the chosen profile's subkeys and passes each to ReadSoundDeviceConfig. That function
 * fills a pooled SoundDeviceConfig from the key's values, its Loc_NN channel slots and its Jack_NN
 * jacks, and hands it to the sink. Without a usable profile, the sink creates default devices
 * instead.
 */
#include "sound_device_config.h"

#include <registry.h>

namespace {

constexpr u32 kFormatKeyNameChars = 32;
constexpr u32 kValidProfilesChars = 4096;
constexpr u32 kRegistryPathChars = 512;
// The key information buffer of the profile enumeration: a 16-byte header
// and room for 66 characters of the name.
constexpr u32 kEnumerationBufferBytes = 148;
constexpr u32 kEnumerationHeaderBytes = 16;
// 66 characters: (148 - 16) / 2.
constexpr u32 kEnumeratedNameChars = (kEnumerationBufferBytes - kEnumerationHeaderBytes) / sizeof(WCHAR);
// ChannelMapping is 32 bits wide, so jack channels past bit 31 get no default mapping bits.
constexpr u32 kMaxJackChannelBits = 32;

// Zeroed paged pool (tag "KnSB") that goes with its holder.
template <class T>
class PoolBlock {
public:
    // The allocation may fail and leave Get() null; every caller checks before use. The size is
    // sizeof(T) * count bytes.
    explicit PoolBlock(u32 count)
        : data_(static_cast<T*>(AllocateZeroedPool(PagedPool, sizeof(T) * count, pooltag::kString))) {}
    // Frees only a block that was actually allocated, so a failed allocation is harmless at scope
    // exit.
    ~PoolBlock() {
        if (data_ != nullptr) ExFreePoolWithTag(data_, pooltag::kString);
    }
    // Copying is deleted so that the block is freed exactly once.
    PoolBlock(const PoolBlock&) = delete;
    PoolBlock& operator=(const PoolBlock&) = delete;

    T* Get() const { return data_; }

private:
    T* data_;
};

// Returns limit when no terminator lies within the first limit characters, so a result >= limit
// tells a caller the text is unterminated there.
u32 WideLength(const WCHAR* text, u32 limit) {
    u32 n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

// Copies at most `chars - 1` characters and terminates.
void CopyCut(WCHAR* to, u32 chars, const WCHAR* from) {
    // chars must be at least 1 to leave room for the terminator. For example, chars 4 and "Audio"
    // copy "Aud" and then a 0.
    const u32 n = WideLength(from, chars - 1);
    RtlCopyMemory(to, from, n * sizeof(WCHAR));
    to[n] = 0;
}

// A profile name must name one key below SoundDeviceProfiles, never a path
// to another key.
bool IsSingleKeyName(const WCHAR* name, u32 maxChars) {
    // Null and empty names are rejected. The n >= maxChars test fires on the character after the
    // first maxChars, so a name of exactly maxChars characters passes. With maxChars 3, "abc" is
    // accepted and "abcd" is rejected at 'd'.
    if (name == nullptr || name[0] == 0) return false;
    u32 n = 0;
    for (const WCHAR* p = name; *p != 0; ++p, ++n) {
        if (*p == u'\\' || n >= maxChars) return false;
    }
    return true;
}

// With no format the key is StreamIn or StreamOut. Otherwise the alternate setting is appended, so
// output with setting 2 gives "StreamFormatOut_02". A formatting failure is returned as is.
NTSTATUS FormatKeyName(WCHAR* buffer, bool input, const ChannelConfigFormat* format) {
    if (format == nullptr) {
        return RtlStringCchPrintfW(buffer, kFormatKeyNameChars, input ? WIDE("StreamIn") : WIDE("StreamOut"));
    }
    return RtlStringCchPrintfW(buffer, kFormatKeyNameChars,
                               input ? WIDE("StreamFormatIn_%02u") : WIDE("StreamFormatOut_%02u"),
                               static_cast<u32>(format->alternateSetting));
}

// Config is opened relative to the device key's handle, so the caller holds both keys. A null pdo
// fails before any registry access.
NTSTATUS OpenConfig(PDEVICE_OBJECT pdo, ACCESS_MASK access, RegistryKey* device, RegistryKey* config) {
    if (pdo == nullptr) return static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR);
    NTSTATUS status = device->OpenDevice(pdo, access);
    if (!NT_SUCCESS(status)) return status;
    return config->Open(device->Get(), WIDE("Config"), access);
}

// The stream's key under Config: StreamIn/StreamOut, or the format's own key.
NTSTATUS OpenFormatKey(const RegistryKey& config, bool input, const ChannelConfigFormat* format, ACCESS_MASK access,
                       RegistryKey* formatKey) {
    WCHAR formatKeyName[kFormatKeyNameChars];
    NTSTATUS status = FormatKeyName(formatKeyName, input, format);
    if (!NT_SUCCESS(status)) return status;
    return formatKey->Open(config.Get(), formatKeyName, access);
}

// The keys a profile reader needs, opened for reading: the device's Config
// key, the stream's format key and the profiles under Config.
struct ProfileKeys {
    RegistryKey device;
    RegistryKey config;
    RegistryKey format;
    RegistryKey profiles;

    // The steps short-circuit, so the first failure ends the sequence. The order is required
    // because the format and profiles keys are opened below Config.
    bool Open(PDEVICE_OBJECT pdo, bool input, const ChannelConfigFormat* streamFormat) {
        return pdo != nullptr && NT_SUCCESS(OpenConfig(pdo, kKeyReadAccess, &device, &config)) &&
               NT_SUCCESS(OpenFormatKey(config, input, streamFormat, kKeyReadAccess, &format)) &&
               NT_SUCCESS(profiles.Open(config.Get(), WIDE("SoundDeviceProfiles"), kKeyReadAccess));
    }
};

// CurrentSoundDeviceProfile, else DefaultSoundDeviceProfile, into a buffer
// of kCurrentProfileNameChars + 1 characters. The status of the last read.
NTSTATUS ReadProfileName(HANDLE formatKey, WCHAR* name) {
    // The buffer must hold kCurrentProfileNameChars + 1 characters.
    NTSTATUS status = ReadRegistryString(formatKey, WIDE("CurrentSoundDeviceProfile"), name,
                                         kCurrentProfileNameChars + 1);
    if (NT_SUCCESS(status)) return status;
    // Cleared before the fallback so that no part of a failed first read remains. If both reads
    // fail, the name is empty and the status is a failure.
    name[0] = 0;
    status = ReadRegistryString(formatKey, WIDE("DefaultSoundDeviceProfile"), name, kCurrentProfileNameChars + 1);
    if (!NT_SUCCESS(status)) name[0] = 0;
    return status;
}

// The name and DisplayName of one profile into a zeroed entry.
NTSTATUS FillProfileEntry(HANDLE profiles, const WCHAR* name, SoundDeviceProfileEntry* entry) {
    // Zeroed first, so an entry that fails is left empty.
    RtlZeroMemory(entry, sizeof(*entry));
    if (!IsSingleKeyName(name, kCurrentProfileNameChars)) return static_cast<NTSTATUS>(XSTATUS_NOT_AVAILABLE);
    RegistryKey profile;
    // A profile listed by name but without its own key under SoundDeviceProfiles is reported as
    // not available.
    if (!NT_SUCCESS(profile.Open(profiles, name, kKeyReadAccess))) return static_cast<NTSTATUS>(XSTATUS_NOT_AVAILABLE);
    if (!NT_SUCCESS(ReadRegistryString(profile.Get(), WIDE("DisplayName"), entry->displayName,
                                       kSoundDeviceProfileDisplayChars))) {
        RtlZeroMemory(entry->displayName, sizeof(entry->displayName));
    }
    // The name is stored cut to kSoundDeviceProfileNameChars - 1 characters. A missing DisplayName
    // leaves that field empty and does not fail the entry.
    CopyCut(entry->name, kSoundDeviceProfileNameChars, name);
    return STATUS_SUCCESS;
}

ChannelConfigFormat FormatOf(const AsStreamFormat* format) {
    // A null format yields a default-constructed value. ReadSoundDeviceConfigs passes its address
    // on only when format is non-null.
    return format != nullptr ? ChannelConfigFormat::Of(*format) : ChannelConfigFormat{};
}

// A flag reads as set when the DWORD is present and not 0.
bool ReadFlag(HANDLE key, const WCHAR* name, u8* value) {
    return NT_SUCCESS(ReadRegistryDwordRow(key, {name, RegistryStore::Flag, value, 0, 0}, nullptr));
}

// Every value here is optional. Each *Present field is set only when its read succeeds; otherwise
// the field keeps what Reset left. FxRegistrationMode is accepted only within 0 to 3.
void ReadSoundDeviceValues(HANDLE key, SoundDeviceConfig* c, void* logObject) {
    if (!NT_SUCCESS(ReadRegistryString(key, WIDE("DisplayName"), c->displayName, kSoundDeviceNameChars))) {
        RtlZeroMemory(c->displayName, sizeof(c->displayName));
    }
    if (NT_SUCCESS(ReadRegistryGuid(key, WIDE("PinCategoryGuid"), &c->pinCategory))) c->pinCategoryPresent = 1;
    if (NT_SUCCESS(ReadRegistryGuid(key, WIDE("PinNameGuid"), &c->pinName))) c->pinNamePresent = 1;
    // The rates, the bit cap and the proposed channel count are only
    // compared: every 32-bit value is one the filter can hold.
    const RegistryDwordRow values[] = {
        {WIDE("RejectMono"), RegistryStore::Flag, &c->rejectMono, 0, 0},
        {WIDE("RejectLowerChannelCount"), RegistryStore::Flag, &c->rejectLowerChannelCount, 0, 0},
        {WIDE("MinSampleRate"), RegistryStore::Word, &c->minSampleRate, 0, 0},
        {WIDE("MaxSampleRate"), RegistryStore::Word, &c->maxSampleRate, 0, 0},
        {WIDE("MaxBitsPerSample"), RegistryStore::Word, &c->maxBitsPerSample, 0, 0},
    };
    // The status is ignored, so none of these five rows is required.
    ReadRegistryDwordRows(key, values, sizeof(values) / sizeof(values[0]), logObject);
    if (ReadFlag(key, WIDE("Emulate16bitFormat"), &c->emulate16Bit)) c->emulate16BitPresent = 1;
    if (ReadFlag(key, WIDE("Emulate24bitFormat"), &c->emulate24Bit)) c->emulate24BitPresent = 1;
    if (NT_SUCCESS(ReadRegistryDwordRow(
            key, {WIDE("PcmChannelCountGetProposeDataFormat"), RegistryStore::Word, &c->proposedChannelCount, 0, 0},
            logObject))) {
        c->proposedChannelCountPresent = 1;
    }
    if (NT_SUCCESS(ReadRegistryDwordRow(
            key, {WIDE("FxRegistrationMode"), RegistryStore::Range, &c->fxRegistrationMode, 0, 3}, logObject))) {
        c->fxRegistrationModePresent = 1;
    }
}

// Loc_00, Loc_01, ... until a number is missing or 64 slots are taken.
NTSTATUS ReadChannelSlots(HANDLE key, bool deviceVirtual, AudioFunctionController* afc,
                          const AsStreamFormat* format, u32 virtualLimit, SoundDeviceConfig* c) {
    // The number of stream channels a physical slot may use: the format's channel count, or 0
    // without a format.
    const u32 streamLimit = format != nullptr ? format->ChannelCount() : 0;
    u32 streamSlots = 0;
    u32 virtualSlots = 0;
    const bool input = c->direction == kSoundDeviceCapture;
    // The bound is checked against c->channelCount, which counts both stream and virtual slots.
    for (u32 n = 0; c->channelCount < kSoundDeviceMaxChannels; ++n) {
        WCHAR name[16];
        NTSTATUS status = RtlStringCchPrintfW(name, 16, WIDE("Loc_%02u"), n);
        if (!NT_SUCCESS(status)) return status;
        RegistryKey slot;
        status = slot.Open(key, name, kKeyReadAccess);
        // A gap ends the slots successfully. Loc_00, Loc_01 and Loc_03 yield two slots.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return status;
        // Any index is compared with the channel counts below.
        u32 index = 0;
        // ChannelIndex is required; without it the whole sound device fails.
        status = ReadRegistryDwordRow(slot.Get(), {WIDE("ChannelIndex"), RegistryStore::Word, &index, 0, 0}, nullptr);
        if (!NT_SUCCESS(status)) return status;
        u8 slotVirtual = 0;
        // The flag stays 0 when the value is absent.
        ReadFlag(slot.Get(), WIDE("Virtual"), &slotVirtual);
        SoundDeviceSlot& s = c->slots[c->channelCount];
        // A slot is a stream channel only when neither the device nor the slot is marked virtual.
        // Such slots need a format. With a 2-channel format, Loc_00 and Loc_01 are taken and
        // reading stops at Loc_02. An index of 2 or more fails with an invalid-index status.
        if (!deviceVirtual && slotVirtual == 0) {
            if (format == nullptr) return static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER);
            if (streamSlots >= streamLimit) return STATUS_SUCCESS;
            if (index >= streamLimit) return static_cast<NTSTATUS>(XSTATUS_INVALID_INDEX);
            // The slot records 1 for capture, 0 for a stream channel, and the index.
            s = {static_cast<u8>(input ? 1 : 0), 0, static_cast<u16>(index)};
            // The routing of this channel's volume and mute is optional.
            ReadKsVolumeNodeConfig(slot.Get(), afc, format, static_cast<LONG>(index));
            ++streamSlots;
        } else {
            // Virtual slots are limited by the sink's VirtualChannelCount. The first slot past
            // that limit ends the read successfully.
            if (virtualSlots >= virtualLimit) return STATUS_SUCCESS;
            if (index >= virtualLimit) return static_cast<NTSTATUS>(XSTATUS_INVALID_INDEX);
            s = {static_cast<u8>(input ? 1 : 0), 1, static_cast<u16>(index)};
            ++virtualSlots;
        }
        c->channelCount++;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Stores name as the current profile of the stream's format key. The name must be terminated
// within nameChars characters, be a single key name, and exist as a key under SoundDeviceProfiles.
// The function writes only when the stored name differs, and sets *changed to 1 only after a
// successful write.
NTSTATUS SetCurrentSoundDeviceProfile(PDEVICE_OBJECT pdo, bool input, const ChannelConfigFormat* format,
                                      const WCHAR* name, u32 nameChars, u8* changed) {
    FW_PASSIVE_CODE();
    *changed = 0;
    if (name == nullptr || WideLength(name, nameChars) >= nameChars) return STATUS_OBJECT_NAME_INVALID;
    if (!IsSingleKeyName(name, kCurrentProfileNameChars)) return STATUS_OBJECT_NAME_INVALID;
    RegistryKey device;
    RegistryKey config;
    NTSTATUS status = OpenConfig(pdo, kKeyReadWriteAccess, &device, &config);
    if (!NT_SUCCESS(status)) return status;
    {
        RegistryKey profiles;
        status = profiles.Open(config.Get(), WIDE("SoundDeviceProfiles"), kKeyReadAccess);
        if (!NT_SUCCESS(status)) return status;
        RegistryKey profile;
        status = profile.Open(profiles.Get(), name, kKeyReadAccess);
        if (!NT_SUCCESS(status)) return status;
    }
    RegistryKey formatKey;
    status = OpenFormatKey(config, input, format, kKeyReadWriteAccess, &formatKey);
    if (!NT_SUCCESS(status)) return status;

    PoolBlock<WCHAR> current(kCurrentProfileNameChars + 1);
    if (current.Get() == nullptr) return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    // Neither value there: the profile was never chosen, so choosing one is
    // a change and is written.
    if (NT_SUCCESS(ReadProfileName(formatKey.Get(), current.Get()))) {
        // The loop advances while the characters match and are non-zero; the names are equal only
        // if both stop on the same character. Current "Live" and name "Live" both reach 0 at i =
        // 4, so nothing is written. Name "Lives" stops at 0 versus 's', so it is written.
        u32 i = 0;
        while (current.Get()[i] != 0 && current.Get()[i] == name[i]) ++i;
        if (current.Get()[i] == name[i]) return STATUS_SUCCESS;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, WIDE("CurrentSoundDeviceProfile"));
    // The byte count includes the terminator. "Live" gives (4 + 1) * 2 = 10 bytes.
    const u32 bytes = (WideLength(name, kCurrentProfileNameChars) + 1) * sizeof(WCHAR);
    status = ZwSetValueKey(formatKey.Get(), &valueName, 0, REG_SZ, const_cast<WCHAR*>(name), bytes);
    if (NT_SUCCESS(status)) *changed = 1;
    return status;
}

// Fills entries from the ValidSoundDeviceProfiles list of zero-separated names. The walk stops at
// an empty name, at the end of the list buffer, or when capacity is reached. If any entry fails,
// the call reports not available, and *count keeps the entries filled before it.
NTSTATUS ReadSoundDeviceProfileList(PDEVICE_OBJECT pdo, const ChannelConfigFormat* format, bool input,
                                    SoundDeviceProfileEntry* entries, u32 capacity, u32* count) {
    FW_PASSIVE_CODE();
    *count = 0;
    constexpr NTSTATUS kNotAvailable = static_cast<NTSTATUS>(XSTATUS_NOT_AVAILABLE);
    ProfileKeys keys;
    if (!keys.Open(pdo, input, format)) return kNotAvailable;
    // One more character than the list may hold keeps a terminator behind
    // the last name whatever the value brings.
    PoolBlock<WCHAR> valid(kValidProfilesChars + 2);
    if (valid.Get() == nullptr) return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    if (!NT_SUCCESS(ReadValidSoundDeviceProfiles(keys.format.Get(), valid.Get(), kValidProfilesChars))) {
        return kNotAvailable;
    }
    const WCHAR* end = valid.Get() + kValidProfilesChars;
    for (const WCHAR* name = valid.Get(); name < end && *name != 0 && *count < capacity;) {
        // Bounded by end, so a name without a terminator stops at the buffer edge and the next
        // step leaves the loop. For "A\0Bb\0\0", the walk reads A (length 1), moves to Bb (length
        // 2), then stops at the empty name at offset 5.
        const u32 length = WideLength(name, static_cast<u32>(end - name));
        if (!NT_SUCCESS(FillProfileEntry(keys.profiles.Get(), name, &entries[*count]))) return kNotAvailable;
        ++*count;
        name += length + 1;
    }
    return STATUS_SUCCESS;
}

// Reads the current or default profile name and fills one entry for it. FillProfileEntry rejects a
// name that is not a single key.
NTSTATUS ReadCurrentSoundDeviceProfile(PDEVICE_OBJECT pdo, const ChannelConfigFormat* format, bool input,
                                       SoundDeviceProfileEntry* entry) {
    FW_PASSIVE_CODE();
    constexpr NTSTATUS kNotAvailable = static_cast<NTSTATUS>(XSTATUS_NOT_AVAILABLE);
    ProfileKeys keys;
    if (!keys.Open(pdo, input, format)) return kNotAvailable;
    PoolBlock<WCHAR> name(kCurrentProfileNameChars + 1);
    if (name.Get() == nullptr) return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    if (!NT_SUCCESS(ReadProfileName(keys.format.Get(), name.Get()))) return kNotAvailable;
    return FillProfileEntry(keys.profiles.Get(), name.Get(), entry);
}

// Builds every sound device of the chosen profile and hands each to the sink. If the keys, the
// profile name or the profile key are missing, it returns the status of the sink's default devices
// instead.
NTSTATUS ReadSoundDeviceConfigs(PDEVICE_OBJECT pdo, bool input, AudioFunctionController* afc,
                                const AsStreamFormat* format, SoundDeviceConfigSink* sink, void* logObject) {
    FW_PASSIVE_CODE();
    if (pdo == nullptr) return static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR);
    const ChannelConfigFormat f = FormatOf(format);
    ProfileKeys keys;
    // The format key name takes the alternate setting from the ChannelConfigFormat built above.
    if (!keys.Open(pdo, input, format != nullptr ? &f : nullptr)) {
        return static_cast<NTSTATUS>(sink->CreateDefaultSoundDevices(input));
    }
    PoolBlock<WCHAR> path(kRegistryPathChars);
    PoolBlock<WCHAR> profileName(kCurrentProfileNameChars + 1);
    if (path.Get() == nullptr || profileName.Get() == nullptr) return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    RegistryKey profile;
    if (!NT_SUCCESS(ReadProfileName(keys.format.Get(), profileName.Get())) ||
        !IsSingleKeyName(profileName.Get(), kCurrentProfileNameChars) ||
        !NT_SUCCESS(profile.Open(keys.profiles.Get(), profileName.Get(), kKeyReadAccess))) {
        return static_cast<NTSTATUS>(sink->CreateDefaultSoundDevices(input));
    }
    // The names fit: at most 255 characters of profile name in 512.
    RtlStringCchPrintfW(path.Get(), kRegistryPathChars, WIDE("Config\\SoundDeviceProfiles\\%s"), profileName.Get());

    auto* information =
        static_cast<KEY_BASIC_INFORMATION*>(AllocateZeroedPool(PagedPool, kEnumerationBufferBytes, pooltag::kGeneral));
    if (information == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS result = STATUS_SUCCESS;
    // Subkeys are enumerated by index from 0 until no more entries remain.
    for (u32 index = 0;; ++index) {
        ULONG length = 0;
        const NTSTATUS status = ZwEnumerateKey(profile.Get(), index, KeyBasicInformation, information,
                                               kEnumerationBufferBytes, &length);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        // Any status other than success ends the enumeration and becomes the result. Devices added
        // before that point stay with the sink.
        if (status != STATUS_SUCCESS) {
            // A name that does not fit the buffer ends the enumeration.
            result = status;
            break;
        }
        WCHAR keyName[kEnumeratedNameChars + 1];
        // NameLength is in bytes and the name is not terminated, so the name is clamped to 66
        // characters and terminated here.
        u32 chars = information->NameLength / sizeof(WCHAR);
        if (chars > kEnumeratedNameChars) chars = kEnumeratedNameChars;
        RtlCopyMemory(keyName, information->Name, chars * sizeof(WCHAR));
        keyName[chars] = 0;
        // An empty name cannot be opened as a subkey, so it is skipped.
        if (chars == 0) continue;
        RegistryKey soundDevice;
        if (!NT_SUCCESS(soundDevice.Open(profile.Get(), keyName, kKeyReadAccess))) continue;
        // A sound device that fails is left out.
        ReadSoundDeviceConfig(soundDevice.Get(), keyName, path.Get(), input, afc, format, sink, logObject);
    }
    ExFreePoolWithTag(information, pooltag::kGeneral);
    return result;
}

// Builds one sound device from its key. The steps run in order: virtual limit, Reset, path and key
// name, the required Type, optional values, slots, default display name, jacks. The config lives
// in pool memory that is freed when this returns, after AddSoundDevice has received it by
// reference.
NTSTATUS ReadSoundDeviceConfig(HANDLE key, const WCHAR* keyName, const WCHAR* path, bool input,
                               AudioFunctionController* afc, const AsStreamFormat* format,
                               SoundDeviceConfigSink* sink, void* logObject) {
    FW_PASSIVE_CODE();
    const u32 virtualLimit = sink->VirtualChannelCount(input);
    u8 deviceVirtual = 0;
    ReadFlag(key, WIDE("Virtual"), &deviceVirtual);

    PoolBlock<SoundDeviceConfig> block(1);
    SoundDeviceConfig* c = block.Get();
    if (c == nullptr) return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    // Reset takes the direction and the format's alternate setting, or 0 without a format.
    c->Reset(input, format != nullptr ? format->AlternateSetting() : 0u);
    // Both are cut at their buffers; an over-long path stays within 255
    // characters.
    RtlStringCchPrintfW(c->registryPath, kSoundDevicePathChars, WIDE("%s\\%s"), path, keyName);
    CopyCut(c->keyName, kSoundDeviceKeyNameChars, keyName);

    u32 type = 0;
    NTSTATUS status = ReadRegistryDwordRow(key, {WIDE("Type"), RegistryStore::Word, &type, 0, 0}, logObject);
    if (!NT_SUCCESS(status)) return status;
    // Only audio and compressed types are accepted. Any other type is logged and the device is
    // rejected.
    if (type != kSoundDeviceTypeAudio && type != kSoundDeviceTypeCompressed) {
        LogRegistryValueOutOfRange(logObject, WIDE("Type"), type);
        return static_cast<NTSTATUS>(XSTATUS_INVALID_TYPE);
    }
    c->type = type;
    ReadSoundDeviceValues(key, c, logObject);

    status = ReadChannelSlots(key, deviceVirtual != 0, afc, format, virtualLimit, c);
    if (!NT_SUCCESS(status)) return status;

    // A device without a DisplayName is named after its direction.
    if (c->displayName[0] == 0) {
        CopyCut(c->displayName, kSoundDeviceNameChars, input ? WIDE("Audio Input") : WIDE("Audio Output"));
    }
    // Jacks are read only when no slot is virtual.
    if (!c->HasVirtualSlot()) {
        status = ReadJackConfig(key, c, logObject);
        if (!NT_SUCCESS(status)) return status;
    }
    return static_cast<NTSTATUS>(sink->AddSoundDevice(*c));
}

// Reads Jack_00, Jack_01 and onward until a number is missing or kSoundDeviceMaxJacks jacks are
// held. A jack without ChannelCount clears all jacks and still succeeds.
NTSTATUS ReadJackConfig(HANDLE key, SoundDeviceConfig* config, void* logObject) {
    FW_PASSIVE_CODE();
    // Channels of the jacks before the current one; 64 bits, so no count
    // can wrap it back below 32.
    u64 total = 0;
    for (u32 n = 0;; ++n) {
        WCHAR name[16];
        NTSTATUS status = RtlStringCchPrintfW(name, 16, WIDE("Jack_%02u"), n);
        if (!NT_SUCCESS(status)) return status;
        RegistryKey jackKey;
        status = jackKey.Open(key, name, kKeyReadAccess);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return status;
        // This is checked after the key opens, so a jack key beyond the limit ends the read
        // successfully.
        if (config->jackCount >= kSoundDeviceMaxJacks) return STATUS_SUCCESS;
        // The slot is claimed before ChannelCount is read; the failure path below resets the whole
        // array.
        KsFilterJack& jack = config->jacks[config->jackCount++];
        // Any channel count is held: the masks are built in 64 bits.
        u32 channels = 0;
        if (!NT_SUCCESS(ReadRegistryDwordRow(jackKey.Get(), {WIDE("ChannelCount"), RegistryStore::Word, &channels, 0, 0},
                                             logObject))) {
            RtlZeroMemory(config->jacks, sizeof(config->jacks));
            config->jackCount = 0;
            return STATUS_SUCCESS;
        }
        jack.ChannelCount = channels;
        if (total >= kMaxJackChannelBits) {
            jack.ChannelMapping = 0;
        } else {
            const u32 bits = channels < kMaxJackChannelBits ? channels : kMaxJackChannelBits;
            // By default a jack takes the bits after all earlier jacks' channels. Jacks of 2 and 6
            // channels give 0x3 and then 0x3F << 2 = 0xFC. With 30 channels before it, a 4-channel
            // jack gives 0xF << 30 cut to 32 bits, which is 0xC0000000.
            jack.ChannelMapping = static_cast<u32>((((u64{1} << bits) - 1u) << total) & 0xFFFFFFFFu);
        }
        // These defaults stay when the values below are absent or out of range.
        jack.Color = 0;
        jack.ConnectionType = 1;
        jack.GeoLocation = 1;
        jack.GenLocation = 0;
        jack.PortConnection = 0;
        total += channels;

        // Each kept only within the kernel-streaming jack enumerations.
        const RegistryDwordRow values[] = {
            {WIDE("ConnectionType"), RegistryStore::Range, &jack.ConnectionType, 0, 11},
            {WIDE("GeoLocation"), RegistryStore::Range, &jack.GeoLocation, 1, 13},
            {WIDE("GenLocation"), RegistryStore::Range, &jack.GenLocation, 0, 3},
            {WIDE("PortConnection"), RegistryStore::Range, &jack.PortConnection, 0, 3},
            {WIDE("Color"), RegistryStore::Range, &jack.Color, 0, 0xFFFFFF},
            {WIDE("ChannelMapping"), RegistryStore::Word, &jack.ChannelMapping, 0, 0},
        };
        ReadRegistryDwordRows(jackKey.Get(), values, sizeof(values) / sizeof(values[0]), logObject);
    }
}

// Routes one channel's volume and mute to a feature unit channel in the controller's input or
// output map. Channel -1 selects the master entry. Without FeatureUnitId and LogicalChannel
// nothing is routed and the call succeeds. A null afc is rejected only after those reads.
NTSTATUS ReadKsVolumeNodeConfig(HANDLE slotKey, AudioFunctionController* afc, const AsStreamFormat* format,
                                LONG channel) {
    FW_PASSIVE_CODE();
    // A unit ID and a feature unit channel are one byte each: the low byte
    // of each value.
    u8 unitByte = 0;
    u8 channelByte = 0;
    if (!NT_SUCCESS(ReadRegistryDwordRow(slotKey, {WIDE("FeatureUnitId"), RegistryStore::LowByte, &unitByte, 0, 0},
                                         nullptr)) ||
        !NT_SUCCESS(ReadRegistryDwordRow(
            slotKey, {WIDE("LogicalChannel"), RegistryStore::LowByte, &channelByte, 0, 0}, nullptr))) {
        return STATUS_SUCCESS;
    }
    u8 ignoreMute = 0;
    u8 ignoreVolume = 0;
    ReadFlag(slotKey, WIDE("IgnoreMuteControl"), &ignoreMute);
    ReadFlag(slotKey, WIDE("IgnoreVolumeControl"), &ignoreVolume);
    if (afc == nullptr) return static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER);

    // A stream linked to an input terminal (or to none) carries playback.
    const AcTerminal* terminal =
        format != nullptr && format->TerminalStream() != nullptr ? format->TerminalStream()->Terminal() : nullptr;
    AfcChannelUnitsMap& map =
        (terminal == nullptr || terminal->Subtype() == afdesc::kAcInputTerminal) ? afc->OutMap() : afc->InMap();

    AcUnit* unit = afc->GetUnit(unitByte);
    if (unit == nullptr) return static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER);
    if (unit->Subtype() != afdesc::kAcFeatureUnit) return static_cast<NTSTATUS>(XSTATUS_INVALID_TYPE);
    auto* featureUnit = static_cast<AcFeatureUnit*>(unit);
    // Accepts channelByte from 0 up to and including the unit's ChannelCount.
    if (channelByte > featureUnit->ChannelCount()) return static_cast<NTSTATUS>(XSTATUS_NO_MORE_ITEMS);

    ChannelUnitsInfo* entry = nullptr;
    if (channel == -1) {
        entry = &map.Master();
    } else if (channel < 0 || static_cast<ULONG>(channel) >= map.Entries().Count()) {
        return static_cast<NTSTATUS>(XSTATUS_OBJECT_NOT_FOUND);
    } else {
        entry = &map.Entries()[static_cast<ULONG>(channel)];
    }
    entry->featureUnit = featureUnit;
    entry->featureUnitChannel = channelByte;
    // Support is only ever set here, never cleared. An Ignore flag keeps the entry's earlier
    // value.
    if (ignoreMute == 0 && featureUnit->HasMuteControl(channelByte)) entry->muteSupported = 1;
    if (ignoreVolume == 0 && featureUnit->HasVolumeControl(channelByte)) entry->volumeSupported = 1;
    // The master entry is recomputed after every channel change.
    map.UpdateMasterFeatureUnitInfo();
    return STATUS_SUCCESS;
}
