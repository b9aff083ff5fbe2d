/*
 * Reads and writes a device's channel configuration below its Config registry key. Each direction
 * has a stream-format key, StreamIn/StreamOut or StreamFormatIn_nn/StreamFormatOut_nn by alternate
 * setting. Its DefaultVirtualChannelProfile value names one key under VirtualChannelProfiles,
 * whose Vchan_nn subkeys each describe a virtual channel handed to the sink. Hidden hardware
 * channels are chan_nn keys under HwChannels with a Hidden flag. On the reading side a missing
 * device, Config or format key means "no configuration" and ends with success.
 */
#include "channel_config.h"

#include <registry.h>

namespace {

constexpr u32 kProfileNameChars = 256;  // the longest profile name
constexpr u32 kKeyNameChars = 512;      // hardware channel key names
constexpr u32 kChannelNameChars = 41;   // the longest virtual channel name
constexpr u32 kFormatKeyNameChars = 32;

// A zeroed wide-character buffer of paged pool (tag "KnSB") with room for
// `chars` characters and a terminator.
class NameBuffer {
public:
    // chars_ counts the terminator; a failed allocation leaves text_ null, which every user checks
    // before use.
    explicit NameBuffer(u32 chars)
        : chars_(chars + 1),
          text_(static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, (chars + 1) * sizeof(WCHAR), pooltag::kString))) {}
    ~NameBuffer() {
        if (text_ != nullptr) ExFreePoolWithTag(text_, pooltag::kString);
    }
    NameBuffer(const NameBuffer&) = delete;
    NameBuffer& operator=(const NameBuffer&) = delete;

    WCHAR* Text() const { return text_; }
    u32 Chars() const { return chars_; }

private:
    u32 chars_;
    WCHAR* text_;
};

// Example: alternate setting 3 on the input side gives "StreamFormatIn_03"; without a format the
// plain StreamIn or StreamOut key is used.
NTSTATUS FormatKeyName(WCHAR* buffer, u32 chars, bool in, const ChannelConfigFormat* format) {
    if (format == nullptr) return RtlStringCchPrintfW(buffer, chars, in ? WIDE("StreamIn") : WIDE("StreamOut"));
    return RtlStringCchPrintfW(buffer, chars, in ? WIDE("StreamFormatIn_%02u") : WIDE("StreamFormatOut_%02u"),
                               static_cast<u32>(format->alternateSetting));
}

// A profile name must name one key below VirtualChannelProfiles, never a
// path to a deeper one.
bool IsSingleKeyName(const WCHAR* name) {
    // An empty name is refused so that the later Open never lands on VirtualChannelProfiles
    // itself.
    if (name[0] == 0) return false;
    for (const WCHAR* p = name; *p != 0; ++p) {
        if (*p == u'\\') return false;
    }
    return true;
}

// Opens the profile that the stream-format key `formatKeyName` names.
NTSTATUS OpenVirtualChannelProfile(HANDLE config, const WCHAR* formatKeyName, const NameBuffer& name, RegistryKey* profile) {
    RegistryKey formatKey;
    NTSTATUS status = formatKey.Open(config, formatKeyName, kKeyReadAccess);
    if (!NT_SUCCESS(status)) return status;
    // The profile name is read into the shared buffer. It is needed only until the Open at the
    // end; the caller then reuses the buffer for Vchan_nn names.
    status = ReadRegistryString(formatKey.Get(), WIDE("DefaultVirtualChannelProfile"), name.Text(), name.Chars());
    if (!NT_SUCCESS(status)) return status;
    if (!IsSingleKeyName(name.Text())) return STATUS_OBJECT_NAME_INVALID;
    formatKey.Close();
    RegistryKey profiles;
    status = profiles.Open(config, WIDE("VirtualChannelProfiles"), kKeyReadAccess);
    if (!NT_SUCCESS(status)) return status;
    return profile->Open(profiles.Get(), name.Text(), kKeyReadAccess);
}

XSTATUS ReadVirtualChannel(HANDLE key, u32 index, bool input, const ChannelConfigFormat* format, bool floatPath,
                           VirtualChannelSink* sink, void* logObject) {
    // Defaults before the registry: byte offset 0, the format's bit resolution (0 without one),
    // float or 32-bit PCM by path, exposed, not hidden.
    ChannelIdentity identity{index, 0, format != nullptr ? format->bitResolution : 0u,
                             floatPath ? sampleformat::kFloat : sampleformat::kPcm32, 1, 0};
    u32 bits = 0;
    // A missing BitsPerSample keeps the format's resolution.
    if (NT_SUCCESS(ReadRegistryDwordRow(key, {WIDE("BitsPerSample"), RegistryStore::Word, &bits, 0, 0}, logObject))) {
        // Any other width fails the whole virtual channel configuration.
        if (bits != 16 && bits != 24 && bits != 32) {
            LogRegistryValueOutOfRange(logObject, WIDE("BitsPerSample"), bits);
            return XSTATUS_INVALID_PARAMETER;
        }
        identity.bitResolution = bits;
    }
    WCHAR name[kChannelNameChars + 1] = {};
    // ChannelName takes up to 41 characters plus the terminator. Any failure to read it ends the
    // whole configuration with that status.
    const NTSTATUS status = ReadRegistryString(key, WIDE("ChannelName"), name, kChannelNameChars + 1);
    if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
    const RegistryDwordRow flags[] = {
        {WIDE("ExposeToAsio"), RegistryStore::Flag, &identity.exposed, 0, 0},
        {WIDE("Hidden"), RegistryStore::Flag, &identity.hidden, 0, 0},
    };
    // The flags are optional and the result is ignored: a missing value keeps exposed 1 and hidden
    // 0.
    ReadRegistryDwordRows(key, flags, sizeof(flags) / sizeof(flags[0]), logObject);
    return sink->AddVirtualChannel(input, identity, name);
}

// Vchan_00, Vchan_01, ... until the first number that is missing.
XSTATUS ReadVirtualChannelProfile(HANDLE profile, bool input, const ChannelConfigFormat* format, bool floatPath,
                                  VirtualChannelSink* sink, const NameBuffer& name, void* logObject) {
    // Stops at the first missing number. With Vchan_00, Vchan_01 and Vchan_03, only the first two
    // are read.
    for (u32 index = 0;; ++index) {
        NTSTATUS status = RtlStringCchPrintfW(name.Text(), name.Chars(), WIDE("Vchan_%02u"), index);
        if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
        RegistryKey channel;
        status = channel.Open(profile, name.Text(), kKeyReadAccess);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) return XSTATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
        const XSTATUS result = ReadVirtualChannel(channel.Get(), index, input, format, floatPath, sink, logObject);
        if (result != XSTATUS_SUCCESS) return result;
    }
}

}  // namespace

XSTATUS ReadVirtualChannelConfig(PDEVICE_OBJECT pdo, const ChannelConfigFormat* in, const ChannelConfigFormat* out,
                                 bool recordingPathFloat, bool playbackPathFloat, VirtualChannelSink* sink,
                                 void* logObject) {
    FW_PASSIVE_CODE();
    // No device object, no device key or no Config key means no virtual channels, and still
    // success.
    if (pdo == nullptr) return XSTATUS_SUCCESS;
    RegistryKey device;
    if (!NT_SUCCESS(device.OpenDevice(pdo, kKeyReadAccess))) return XSTATUS_SUCCESS;
    RegistryKey config;
    if (!NT_SUCCESS(config.Open(device.Get(), WIDE("Config"), kKeyReadAccess))) return XSTATUS_SUCCESS;
    const NameBuffer name(kProfileNameChars);
    if (name.Text() == nullptr) return XSTATUS_NO_MEMORY;

    // Input is read before output; an error from the input profile skips the output side.
    for (bool input : {true, false}) {
        const ChannelConfigFormat* format = input ? in : out;
        // A direction without a stream format takes its defaults from the
        // other one.
        const ChannelConfigFormat* defaults = format != nullptr ? format : (input ? out : in);
        WCHAR formatKeyName[kFormatKeyNameChars];
        if (!NT_SUCCESS(FormatKeyName(formatKeyName, kFormatKeyNameChars, input, format))) continue;
        RegistryKey profile;
        // A missing format key, profile value or profile skips that direction without an error.
        if (!NT_SUCCESS(OpenVirtualChannelProfile(config.Get(), formatKeyName, name, &profile))) continue;
        const XSTATUS status = ReadVirtualChannelProfile(profile.Get(), input, defaults,
                                                         input ? recordingPathFloat : playbackPathFloat, sink, name,
                                                         logObject);
        if (status != XSTATUS_SUCCESS) return status;
    }
    return XSTATUS_SUCCESS;
}

NTSTATUS ReadHwChannelConfig(PDEVICE_OBJECT pdo, const ChannelConfigFormat& format, bool recording,
                             HwChannelMask* mask) {
    FW_PASSIVE_CODE();
    // Clearing first means every return, success or failure, leaves only the flags actually read.
    mask->Clear();
    if (pdo == nullptr) return static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR);
    const NameBuffer name(kKeyNameChars);
    if (name.Text() == nullptr) return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    RegistryKey device;
    NTSTATUS status = device.OpenDevice(pdo, kKeyReadAccess);
    if (!NT_SUCCESS(status)) return status;
    // A missing key on the way means that nothing is hidden; a device
    // without any configuration streams with all its channels.
    RegistryKey config;
    status = config.Open(device.Get(), WIDE("Config"), kKeyReadAccess);
    // Each missing key on the way ends with success and an empty mask; other errors are returned.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    status = FormatKeyName(name.Text(), name.Chars(), recording, &format);
    if (!NT_SUCCESS(status)) return status;
    RegistryKey formatKey;
    status = formatKey.Open(config.Get(), name.Text(), kKeyReadAccess);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    RegistryKey channels;
    status = channels.Open(formatKey.Get(), WIDE("HwChannels"), kKeyReadAccess);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    // Only channels below channelCount are looked at. A chan_nn key that is missing or unreadable,
    // or a Hidden value that cannot be read, leaves that channel visible.
    for (u32 i = 0; i < format.channelCount; ++i) {
        if (!NT_SUCCESS(RtlStringCchPrintfW(name.Text(), name.Chars(), WIDE("chan_%02u"), i))) continue;
        RegistryKey channel;
        if (!NT_SUCCESS(channel.Open(channels.Get(), name.Text(), kKeyReadAccess))) continue;
        u8 hidden = 0;
        (void)ReadRegistryDwordRow(channel.Get(), {WIDE("Hidden"), RegistryStore::Flag, &hidden, 0, 0}, nullptr);
        if (hidden != 0) mask->SetHidden(i);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SaveHwChannelHiddenFlags(PDEVICE_OBJECT pdo, const ChannelConfigFormat& format, bool recording,
                                  const HwChannelMask& mask) {
    FW_PASSIVE_CODE();
    if (pdo == nullptr) return static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR);
    const NameBuffer name(kKeyNameChars);
    if (name.Text() == nullptr) return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    RegistryKey device;
    NTSTATUS status = device.OpenDevice(pdo, kKeyReadWriteAccess);
    if (!NT_SUCCESS(status)) return status;
    RegistryKey config;
    // The write path passes true to each Open, which the read path never does, so that it gets
    // through the same chain of keys.
    status = config.Open(device.Get(), WIDE("Config"), kKeyReadWriteAccess, true);
    if (!NT_SUCCESS(status)) return status;
    status = FormatKeyName(name.Text(), name.Chars(), recording, &format);
    if (!NT_SUCCESS(status)) return status;
    RegistryKey formatKey;
    status = formatKey.Open(config.Get(), name.Text(), kKeyReadWriteAccess, true);
    if (!NT_SUCCESS(status)) return status;
    RegistryKey channels;
    status = channels.Open(formatKey.Get(), WIDE("HwChannels"), kKeyReadWriteAccess, true);
    if (!NT_SUCCESS(status)) return status;
    for (u32 i = 0; i < format.channelCount; ++i) {
        if (!NT_SUCCESS(RtlStringCchPrintfW(name.Text(), name.Chars(), WIDE("chan_%02u"), i))) continue;
        RegistryKey channel;
        if (!NT_SUCCESS(channel.Open(channels.Get(), name.Text(), kKeyReadWriteAccess, true))) continue;
        // A visible channel gets 0 written, so a previous 1 is overwritten when a channel is shown
        // again.
        u32 hidden = mask.IsHidden(i) ? 1 : 0;
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, WIDE("Hidden"));
        // The result of each write is ignored; the function reports success once the HwChannels
        // key is open.
        ZwSetValueKey(channel.Get(), &valueName, 0, REG_DWORD, &hidden, sizeof(hidden));
    }
    return STATUS_SUCCESS;
}
