/*
 * Reads ASIO settings from the registry: a table of predefined buffer sizes per sample-rate range,
 * a mapping from buffer size at 48 kHz to buffer depth, and the channel profiles that fill a
 * sink's channel directory. PredefinedBufferSizeTable::Load sets the default and then reads one
 * subkey per rate range, which GetSizeForRate scans. BufferSizeMapping is filled either from the
 * instance's Settings keys or, through SetDefault, from the built-in table, and HasSize and
 * DepthFor look sizes up exactly. LoadAsioChannelProfile follows the stream-format key to a named
 * profile and adds its channels, or adds every channel when no profile opens.
 */
#include "asio_config.h"

namespace {

constexpr u32 kSubkeyNameChars = 128;     // 127 characters and the terminator
constexpr u32 kProfileNameChars = 256;    // DefaultAsioProfile, terminator included
constexpr u32 kFormatKeyNameChars = 32;
constexpr u32 kValueNameChars = 32;

// A zeroed wide-character buffer of paged pool (tag "KnSB") of `chars`
// characters, the terminator included.
class NameBuffer {
public:
    // A failed allocation leaves text_ null, so every user checks Valid before touching Text.
    explicit NameBuffer(u32 chars)
        : chars_(chars),
          text_(static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, chars * sizeof(WCHAR), pooltag::kString))) {}
    // Copying is deleted, so each buffer is freed exactly once.
    ~NameBuffer() {
        if (text_ != nullptr) ExFreePoolWithTag(text_, pooltag::kString);
    }
    NameBuffer(const NameBuffer&) = delete;
    NameBuffer& operator=(const NameBuffer&) = delete;

    bool Valid() const { return text_ != nullptr; }
    WCHAR* Text() const { return text_; }
    u32 Chars() const { return chars_; }

private:
    u32 chars_;
    WCHAR* text_;
};

// Assumes low <= high; for example, Clamp(5, 8, 64) gives 8 and Clamp(90, 8, 64) gives 64.
u32 Clamp(u32 value, u32 low, u32 high) { return value < low ? low : (value > high ? high : value); }

// A name read from the registry must name one key, never a path to a
// deeper one.
bool IsSingleKeyName(const WCHAR* name) {
    // An empty name and a name such as "a\\b" are both refused.
    if (name[0] == 0) return false;
    for (const WCHAR* p = name; *p != 0; ++p) {
        if (*p == u'\\') return false;
    }
    return true;
}

// The built-in mapping from ASIO buffer size at 48 kHz to buffer depth.
constexpr BufferSizeMappingEntry kBuiltInMapping[] = {
    {8, 1},    {16, 1},    {32, 1},    {64, 1},    {128, 2},  {256, 4},
    {512, 8},  {1024, 16}, {2048, 32}, {4096, 32}, {8192, 32},
};

}  // namespace

// ---- Predefined buffer sizes ---------------------------------------------------

NTSTATUS PredefinedBufferSizeTable::Load(HANDLE key) {
    FW_PASSIVE_CODE();
    // Clearing first makes a reload replace the table; an early return keeps the entries appended
    // before it.
    entries.Clear();
    // Every size is scaled by this factor; value starts at the scaled built-in default, which the
    // registry read may replace.
    const u32 c = Factor();
    u32 value = c * kPredefinedDefaultSize;
    ReadRegistryDword(key, WIDE("DefaultAsioBufferSize"), &value);
    // The clamp keeps the value within the scaled limits, but it can still fail the multiple
    // check: with a factor of 4, 130 passes the clamp and 130 % 4 = 2 refuses it.
    value = Clamp(value, kPredefinedSmallestSize * c, kPredefinedLargestSize * c);
    // A default that is no multiple of the factor would give a size the
    // stream cannot use: refused, the built-in default stays.
    if (value % c != 0) return XSTATUS_INVALID_CONFIGURATION;
    defaultSize = value;

    NameBuffer name(kSubkeyNameChars);
    // Without a name buffer the default still applies and the table stays empty, which counts as
    // success.
    if (!name.Valid()) return STATUS_SUCCESS;
    // Every subkey is looked at once; the index bound only guards against a
    // key that never reports its end.
    for (u32 index = 0; index < 0x10000; ++index) {
        const NTSTATUS enumerated = EnumerateSubkeyName(key, index, name.Text(), name.Chars());
        // A name too long for the buffer cannot be opened by it: skipped.
        if (enumerated == STATUS_BUFFER_OVERFLOW) continue;
        if (!NT_SUCCESS(enumerated)) return STATUS_SUCCESS;  // the end, or no memory to enumerate
        RegistryKey range;
        // A subkey that cannot be opened is skipped rather than failing the load.
        if (!NT_SUCCESS(range.Open(key, name.Text(), kKeyReadAccess))) continue;

        u32 size = 0;
        NTSTATUS status = ReadRegistryDword(range.Get(), WIDE("PredefinedAsioBufferSize"), &size);
        // A range key that lacks one of its values aborts the whole load with that status.
        if (!NT_SUCCESS(status)) return status;
        size = Clamp(size, kPredefinedSmallestSize * c, kPredefinedLargestSize * c);
        if (size % c != 0) return XSTATUS_INVALID_CONFIGURATION;
        PredefinedBufferSizeEntry entry{0, 0, size};
        status = ReadRegistryDword(range.Get(), WIDE("MinSampleRate"), &entry.minimumRate);
        if (!NT_SUCCESS(status)) return status;
        status = ReadRegistryDword(range.Get(), WIDE("MaxSampleRate"), &entry.maximumRate);
        if (!NT_SUCCESS(status)) return status;
        // Capacity is checked before appending, so more ranges than kPredefinedMaxEntries refuse
        // the configuration.
        if (entries.Count() >= kPredefinedMaxEntries) return XSTATUS_INVALID_CONFIGURATION;
        if (!entries.Append(entry)) return XSTATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

u32 PredefinedBufferSizeTable::GetSizeForRate(u32 rate) const {
    // Bounds are inclusive and the first match in enumeration order wins: a range of 44100 to
    // 48000 matches rate 48000, and a rate outside every range gets defaultSize.
    for (ULONG i = 0; i < entries.Count(); ++i) {
        if (entries[i].minimumRate <= rate && rate <= entries[i].maximumRate) return entries[i].size;
    }
    return defaultSize;
}

// ---- Buffer-size mapping -----------------------------------------------------

void BufferSizeMapping::LoadFromRegistry(DriverKeyPair* driverKeys) {
    FW_PASSIVE_CODE();
    DriverKeyPair instance{};
    OpenAsioInstanceKeys(driverKeys, &instance, WIDE("Settings"), instanceIndex, false, false);
    DriverKeyPair mapping{};
    if (instance.parameters != nullptr || instance.persistentState != nullptr) {
        mapping.OpenSubkey(instance, WIDE("AsioBufferSizeMapping"), false, false);
    }
    instance.Close();
    // Without a mapping key in either store, the entries stay as they were.
    if (mapping.parameters == nullptr && mapping.persistentState == nullptr) return;

    NameBuffer name(kValueNameChars);
    if (name.Valid()) {
        // Sizes run 1, 2, 4 and so on, so appended entries stay ascending; value names look like
        // "BufSize_256".
        for (u32 size = 1; size <= kMappingLargestRegistrySize; size *= 2) {
            if (!NT_SUCCESS(RtlStringCchPrintfW(name.Text(), name.Chars(), WIDE("BufSize_%u"), size))) continue;
            u32 depth = 0;
            // For each size the persistent-state value takes precedence over the parameters value.
            bool found = mapping.persistentState != nullptr &&
                         NT_SUCCESS(ReadRegistryDword(mapping.persistentState, name.Text(), &depth));
            if (!found && mapping.parameters != nullptr) {
                found = NT_SUCCESS(ReadRegistryDword(mapping.parameters, name.Text(), &depth));
            }
            if (!found) continue;
            // A stored depth of 0 becomes 1.
            depth = Clamp(depth, 1, kMappingMaxDepthMs);
            // An entry that cannot be stored is left out; the sizes stay
            // ascending.
            entries.Append({size, depth});
        }
    }
    mapping.Close();
}

XSTATUS BufferSizeMapping::SetDefault() {
    entries.Clear();
    for (const BufferSizeMappingEntry& entry : kBuiltInMapping) {
        // Only built-in sizes within the limits are kept; limits of 64 and 1024 leave five
        // entries, 64 through 1024.
        if (entry.size48k < lowerLimit48k || entry.size48k > upperLimit48k) continue;
        if (!entries.Append(entry)) {
            // An append failure empties the table, so no partial mapping remains.
            entries.Clear();
            return XSTATUS_NO_MEMORY;
        }
    }
    // Limits that exclude every built-in size give an empty table and an error.
    return entries.Empty() ? XSTATUS_INVALID_CONFIGURATION : XSTATUS_SUCCESS;
}

bool BufferSizeMapping::HasSize(u32 size48k) const {
    for (ULONG i = 0; i < entries.Count(); ++i) {
        if (entries[i].size48k == size48k) return true;
    }
    return false;
}

// Only an exact size matches; a size between two entries, such as 96, gets the fallback.
u32 BufferSizeMapping::DepthFor(u32 size48k, u32 fallback) const {
    for (ULONG i = 0; i < entries.Count(); ++i) {
        if (entries[i].size48k == size48k) return entries[i].depthMs;
    }
    return fallback;
}

// ---- ASIO channel profiles ---------------------------------------------------

namespace {

// Opens the ASIO profile that the stream-format key names; any failure
// means there is no profile.
NTSTATUS OpenAsioProfileKey(HANDLE config, const WCHAR* formatKeyName, RegistryKey* profile) {
    NameBuffer name(kProfileNameChars);
    if (!name.Valid()) return STATUS_INSUFFICIENT_RESOURCES;
    RegistryKey formatKey;
    NTSTATUS status = formatKey.Open(config, formatKeyName, kKeyReadAccess);
    if (!NT_SUCCESS(status)) return status;
    status = ReadRegistryString(formatKey.Get(), WIDE("DefaultAsioProfile"), name.Text(), name.Chars());
    if (!NT_SUCCESS(status)) return status;
    // Refusing backslashes keeps the profile name from reaching past a direct child of
    // AsioProfiles.
    if (!IsSingleKeyName(name.Text())) return STATUS_OBJECT_NAME_INVALID;
    formatKey.Close();
    RegistryKey profiles;
    status = profiles.Open(config, WIDE("AsioProfiles"), kKeyReadAccess);
    if (!NT_SUCCESS(status)) return status;
    return profile->Open(profiles.Get(), name.Text(), kKeyReadAccess);
}

XSTATUS AddProfileChannel(AsioProfileSink* sink, HANDLE key, bool input) {
    u32 index = 0;
    // A location key without ChannelIndex fails the whole profile.
    NTSTATUS status = ReadRegistryDword(key, WIDE("ChannelIndex"), &index);
    if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
    u32 isVirtual = 0;
    // Virtual is optional; if the read fails the channel is taken as physical.
    ReadRegistryDword(key, WIDE("Virtual"), &isVirtual);

    // The index is compared in full: 65536 is no alias of channel 0.
    const WCHAR* ownName = nullptr;
    u8 hidden = 0;
    // A profile channel the device does not have is skipped, and the load continues.
    if (!sink->FindProfileChannel(input, isVirtual != 0, index, &ownName, &hidden)) return XSTATUS_SUCCESS;

    ChannelDirectoryIdentity identity{};
    identity.input = input ? 1 : 0;
    identity.isVirtual = isVirtual != 0 ? 1 : 0;
    identity.index = static_cast<u16>(index);
    identity.hidden = hidden;
    // The profile's ChannelName is used when it can be read; otherwise the channel's own name is
    // copied.
    if (!NT_SUCCESS(ReadRegistryString(key, WIDE("ChannelName"), identity.name, kAsioProfileNameChars))) {
        // Missing or too long: the channel's own name, at most 41 characters.
        RtlZeroMemory(identity.name, sizeof(identity.name));
        for (u32 i = 0; ownName != nullptr && i + 1 < kAsioProfileNameChars && ownName[i] != 0; ++i) {
            identity.name[i] = ownName[i];
        }
    }
    // Forcing the terminator bounds the name whichever path filled it.
    identity.name[kAsioProfileNameChars - 1] = 0;
    return sink->AddProfileEntry(identity);
}

}  // namespace

XSTATUS LoadAsioChannelProfile(AsioProfileSink* sink, HANDLE configKey, bool input, int alternateSetting) {
    FW_PASSIVE_CODE();
    WCHAR formatKeyName[kFormatKeyNameChars];
    // A negative alternateSetting gives "StreamIn" or "StreamOut"; alternate setting 3 gives
    // "StreamFormatIn_03" or "StreamFormatOut_03".
    NTSTATUS status =
        alternateSetting < 0
            ? RtlStringCchPrintfW(formatKeyName, kFormatKeyNameChars, input ? WIDE("StreamIn") : WIDE("StreamOut"))
            : RtlStringCchPrintfW(formatKeyName, kFormatKeyNameChars,
                                  input ? WIDE("StreamFormatIn_%02u") : WIDE("StreamFormatOut_%02u"),
                                  static_cast<u32>(alternateSetting));
    RegistryKey profile;
    // The open's status is ignored; only whether a profile key was obtained decides the path.
    if (configKey != nullptr && NT_SUCCESS(status)) OpenAsioProfileKey(configKey, formatKeyName, &profile);
    if (profile.Get() == nullptr) return sink->AddAllChannels(input);

    NameBuffer name(kValueNameChars);
    if (!name.Valid()) {
        sink->ClearDirectory(input);
        return XSTATUS_NO_MEMORY;
    }
    // Locations are read as Loc_00, Loc_01 and onward, stopping at the first missing one, so
    // Loc_02 without Loc_01 is never read.
    for (u32 i = 0; i < kAsioProfileMaxChannels; ++i) {
        if (!NT_SUCCESS(RtlStringCchPrintfW(name.Text(), name.Chars(), WIDE("Loc_%02u"), i))) break;
        RegistryKey location;
        if (!NT_SUCCESS(location.Open(profile.Get(), name.Text(), kKeyReadAccess))) break;
        const XSTATUS result = AddProfileChannel(sink, location.Get(), input);
        // Any channel failure clears the directory, so a half-loaded profile never stays.
        if (result != XSTATUS_SUCCESS) {
            sink->ClearDirectory(input);
            return result;
        }
    }
    return XSTATUS_SUCCESS;
}
