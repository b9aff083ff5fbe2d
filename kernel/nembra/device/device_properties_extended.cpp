// The indexed extended information (IOCTL_NEMBRA_GET_EXTENDED_INFO(n)):
// the sound devices and their slots, the channels of the streams, channel
// names, and the sound device profiles and hidden channel flags of the
// stream formats.
//
// Each index has its own input and output lengths; a length that breaks the
// rule is XSTATUS_INVALID_BUFFER_SIZE. Lists are zero-filled to the k
// entries the output holds and answer only the entries written. The request
// shares the system buffer with the answer: its input is read first.
#include "device_control.h"
#include "device_properties.h"

#include <channel_config.h>
#include <sound_device_config.h>

namespace {

// Every length rule and list offset below comes from these entry sizes, so they follow any change
// of the entry structs. The profile entry size must also equal NEMBRA_PROFILE_ENTRY_SIZE, or the
// build fails.
constexpr u32 kSoundDeviceEntrySize = sizeof(ExtendedSoundDeviceEntry);
constexpr u32 kSlotEntrySize = sizeof(ExtendedSlotEntry);
constexpr u32 kChannelEntrySize = sizeof(ExtendedChannelEntry);
constexpr u32 kProfileEntrySize = sizeof(SoundDeviceProfileEntry);
static_assert(kProfileEntrySize == NEMBRA_PROFILE_ENTRY_SIZE);

// One row of kLengths per index. For a list, output is the entry size and the caller's output
// length must be a whole multiple of it: three slot entries give k = 3. A length of 0 is also a
// multiple, so it gives k = 0.
struct ExtendedLengths {
    u32 input;   // exact, or kAnyLength
    u32 output;  // exact; or the entry size of a list (output = k entries)
    bool list;
};
// An input length that is never checked and never read; in32 and in64 then stay zero.
constexpr u32 kAnyLength = 0xFFFFFFFFu;

// clang-format off
constexpr ExtendedLengths kLengths[NEMBRA_EXTENDED_INFO_COUNT] = {
    {kAnyLength, 8, false},                  // 0 sound device counts
    {kAnyLength, kSoundDeviceEntrySize, true},  // 1 input sound devices
    {kAnyLength, kSoundDeviceEntrySize, true},  // 2 output sound devices
    {8, kSlotEntrySize, true},               // 3 slots of a sound device
    {kAnyLength, 8, false},                  // 4 stream channel counts
    {kAnyLength, 8, false},                  // 5 virtual channel counts
    {kAnyLength, kChannelEntrySize, true},   // 6 input stream channels
    {kAnyLength, kChannelEntrySize, true},   // 7 output stream channels
    {8, 256, false},                         // 8 channel name
    {4, kProfileEntrySize, true},            // 9 profiles of a format
    {4, kProfileEntrySize, false},           // 10 current profile of a format
    {4, 32, false},                          // 11 hidden flags of a format
    {4, kProfileEntrySize, true},            // 12 virtual profiles of a direction
    {4, kProfileEntrySize, false},           // 13 current virtual profile of a direction
};
// clang-format on

AudioIsoStream* EngineStream(StreamingEngine& engine, bool input) {
    // The first stream of the wanted direction in the engine's order, or null when the engine has
    // none.
    for (AudioIsoStream* s = engine.FirstStream(); s != nullptr; s = engine.NextStream(s)) {
        if (s->type == (input ? kIsoStreamIn : kIsoStreamOut)) return s;
    }
    return nullptr;
}

// A linear search by identity.index. The channel list calls it once per entry, so listing walks
// the group again for each channel.
AudioChannel* ChannelOfIndex(ChannelGroup& group, u32 index) {
    for (AudioChannel* c = group.First(); c != nullptr; c = group.Next(c)) {
        if (c->identity.index == index) return c;
    }
    return nullptr;
}

// Walks the whole sound device list and counts only the devices of one direction.
u32 SoundDeviceCount(StreamingEngine& engine, bool input) {
    u32 count = 0;
    for (SoundDevice* sd = engine.soundDevices.First(); sd != nullptr; sd = engine.soundDevices.NextOf(sd)) {
        if (sd->IsInput() == input) ++count;
    }
    return count;
}

// Never more than kSoundDeviceMaxChannels, even when config.channelCount is larger. The slots case
// reads config.slots only up to this count.
u32 SlotCount(const SoundDevice* sd) {
    return sd->config.channelCount < kSoundDeviceMaxChannels ? sd->config.channelCount : kSoundDeviceMaxChannels;
}

// Copies byte-wise to offsets 0 and 4, so the buffer needs no alignment. The count answers put the
// input count first and the output count second.
void PutU32Pair(u8* buffer, u32 a, u32 b) {
    RtlCopyMemory(buffer, &a, sizeof a);
    RtlCopyMemory(buffer + 4, &b, sizeof b);
}

}  // namespace

// Checks the index and both lengths against kLengths, sets the request's input aside, zeroes the
// output, then answers by index. *answered is cleared first, so every failure answers 0 bytes.
XSTATUS ZivIduroDevice::GetExtendedInfo(i32 n, u8* buffer, u32 inputLength, u32 outputLength, u32* answered) {
    FW_PASSIVE_CODE();
    *answered = 0;
    // Keeps kLengths[n] inside the table whatever index the caller passes.
    if (n < 0 || n >= static_cast<i32>(NEMBRA_EXTENDED_INFO_COUNT)) return XSTATUS_NOT_SUPPORTED;
    const ExtendedLengths& rule = kLengths[n];
    if (rule.input != kAnyLength && inputLength != rule.input) return XSTATUS_INVALID_BUFFER_SIZE;
    // Index 0 needs exactly 8 output bytes. Index 1 rejects 2 * kSoundDeviceEntrySize + 1 bytes,
    // because a partial entry is never allowed.
    if (rule.list ? (outputLength % rule.output != 0) : (outputLength != rule.output)) {
        return XSTATUS_INVALID_BUFFER_SIZE;
    }
    // k is the list capacity in entries; a non-list answer counts as one.
    const u32 k = rule.list ? outputLength / rule.output : 1;
    // The request's own input, before the answer overwrites it.
    u8 input[8] = {};
    if (rule.input != kAnyLength) RtlCopyMemory(input, buffer, rule.input);
    u32 in32 = 0;
    RtlCopyMemory(&in32, input, sizeof in32);
    u64 in64 = 0;
    RtlCopyMemory(&in64, input, sizeof in64);
    // Entries and name characters that are never written read back as zero.
    if (outputLength != 0) RtlZeroMemory(buffer, outputLength);

    StreamingEngine& engine = m_streaming;
    switch (n) {
        case NEMBRA_EXT_SOUND_DEVICE_COUNTS:
            PutU32Pair(buffer, SoundDeviceCount(engine, true), SoundDeviceCount(engine, false));
            *answered = 8;
            return XSTATUS_SUCCESS;

        case NEMBRA_EXT_INPUT_SOUND_DEVICES:
        case NEMBRA_EXT_OUTPUT_SOUND_DEVICES: {
            const bool input = n == NEMBRA_EXT_INPUT_SOUND_DEVICES;
            u32 written = 0;
            // Devices of the other direction are skipped without using up an entry. The walk stops
            // once k entries are written.
            for (SoundDevice* sd = engine.soundDevices.First(); sd != nullptr && written < k;
                 sd = engine.soundDevices.NextOf(sd)) {
                if (sd->IsInput() != input) continue;
                ExtendedSoundDeviceEntry entry{};
                entry.SoundDeviceId = sd->id;
                entry.SlotCount = SlotCount(sd);
                // Stops at the terminator, at kSoundDeviceNameChars or after 127 characters. The
                // value-initialised entry therefore keeps at least its 128th character zero.
                for (u32 i = 0; i + 1 < 128 && i < kSoundDeviceNameChars && sd->config.displayName[i] != 0; ++i) {
                    entry.DisplayName[i] = sd->config.displayName[i];
                }
                static_assert(sizeof entry.PinCategory == sizeof(GUID));
                RtlCopyMemory(entry.PinCategory, &sd->config.pinCategory, sizeof(GUID));
                RtlCopyMemory(entry.PinName, &sd->config.pinName, sizeof(GUID));
                RtlCopyMemory(buffer + written * kSoundDeviceEntrySize, &entry, sizeof entry);
                ++written;
            }
            *answered = written * kSoundDeviceEntrySize;
            return XSTATUS_SUCCESS;
        }

        case NEMBRA_EXT_SOUND_DEVICE_SLOTS: {
            SoundDevice* found = nullptr;
            for (SoundDevice* sd = engine.soundDevices.First(); sd != nullptr && found == nullptr;
                 sd = engine.soundDevices.NextOf(sd)) {
                // Compares the whole 64-bit input; the first device with that id is taken.
                if (sd->id == in64) found = sd;
            }
            if (found == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
            // With 6 slots and k = 4, four entries go out and 4 * kSlotEntrySize bytes are
            // answered. Each entry's first field is the slot's position.
            const u32 count = SlotCount(found) < k ? SlotCount(found) : k;
            for (u32 i = 0; i < count; ++i) {
                const SoundDeviceSlot& slot = found->config.slots[i];
                // isVirtual is reduced to 0 or 1.
                const ExtendedSlotEntry entry{i, slot.isVirtual != 0 ? 1u : 0u, slot.channelIndex};
                RtlCopyMemory(buffer + i * kSlotEntrySize, &entry, sizeof entry);
            }
            *answered = count * kSlotEntrySize;
            return XSTATUS_SUCCESS;
        }

        case NEMBRA_EXT_STREAM_CHANNEL_COUNTS: {
            AudioIsoStream* in = EngineStream(engine, true);
            AudioIsoStream* out = EngineStream(engine, false);
            // A direction without a stream reports 0 channels instead of failing.
            PutU32Pair(buffer, in != nullptr ? in->group.ChannelCount() : 0, out != nullptr ? out->group.ChannelCount() : 0);
            *answered = 8;
            return XSTATUS_SUCCESS;
        }

        case NEMBRA_EXT_VIRTUAL_CHANNEL_COUNTS:
            PutU32Pair(buffer, engine.virtualInput.ChannelCount(), engine.virtualOutput.ChannelCount());
            *answered = 8;
            return XSTATUS_SUCCESS;

        case NEMBRA_EXT_INPUT_CHANNELS:
        case NEMBRA_EXT_OUTPUT_CHANNELS: {
            AudioIsoStream* stream = EngineStream(engine, n == NEMBRA_EXT_INPUT_CHANNELS);
            if (stream == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
            u32 written = 0;
            // Entries go in identity.index order from 0 upward. The first missing index ends the
            // list, so a gap in the indices hides every channel after it.
            for (; written < k; ++written) {
                AudioChannel* channel = ChannelOfIndex(stream->group, written);
                if (channel == nullptr) break;
                ExtendedChannelEntry entry{};
                entry.ChannelId = channel->id;
                // The entry's position, its ChannelIndex and the channel's identity.index are all
                // the same number.
                entry.ChannelIndex = written;
                RtlCopyMemory(buffer + written * kChannelEntrySize, &entry, sizeof entry);
            }
            *answered = written * kChannelEntrySize;
            return XSTATUS_SUCCESS;
        }

        case NEMBRA_EXT_CHANNEL_NAME: {
            AudioChannel* found = nullptr;
            // The input stream is searched first. Once a channel is found, the output stream is
            // skipped, so an id present in both directions names the input channel.
            for (bool input : {true, false}) {
                AudioIsoStream* stream = EngineStream(engine, input);
                if (stream == nullptr || found != nullptr) continue;
                for (AudioChannel* c = stream->group.First(); c != nullptr && found == nullptr; c = stream->group.Next(c)) {
                    if (c->id == in64) found = c;
                }
            }
            if (found == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
            auto* text = reinterpret_cast<WCHAR*>(buffer);
            const WCHAR* name = found->Name();
            // At most 127 characters are copied, and the zeroed buffer ends the name. The answer
            // is always the full 256 bytes, whatever the name's length.
            for (u32 i = 0; i + 1 < 128 && name[i] != 0; ++i) text[i] = name[i];
            *answered = 256;
            return XSTATUS_SUCCESS;
        }

        case NEMBRA_EXT_FORMAT_PROFILES:
        case NEMBRA_EXT_FORMAT_CURRENT_PROFILE:
        case NEMBRA_EXT_FORMAT_HIDDEN_FLAGS: {
            // in32 is the format id, interface number << 16 | alternate setting. An unknown id
            // fails as XSTATUS_INVALID_PARAMETER, not OBJECT_NOT_FOUND.
            AsStreamFormat* format = PropertyFindStreamFormat(m_audioFunction, in32);
            if (format == nullptr) return XSTATUS_INVALID_PARAMETER;
            const ChannelConfigFormat config = ChannelConfigFormat::Of(*format);
            // The direction comes from the format's own terminal stream, not from the request.
            const bool input = IsRecordingStream(format->TerminalStream());
            NTSTATUS status;
            if (n == NEMBRA_EXT_FORMAT_HIDDEN_FLAGS) {
                HwChannelMask mask;
                mask.Clear();
                // The mask is cleared first, so bits the reader does not set stay zero. A failed
                // read returns its NTSTATUS cast to XSTATUS.
                status = ReadHwChannelConfig(Pdo(), config, input, &mask);
                if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
                RtlCopyMemory(buffer, mask.bits, sizeof mask.bits);
                *answered = sizeof mask.bits;
                return XSTATUS_SUCCESS;
            }
            auto* entries = reinterpret_cast<SoundDeviceProfileEntry*>(buffer);
            if (n == NEMBRA_EXT_FORMAT_CURRENT_PROFILE) {
                status = ReadCurrentSoundDeviceProfile(Pdo(), &config, input, entries);
                if (!NT_SUCCESS(status)) {
                    // Zeroed again so nothing a failed read left in the shared buffer goes back to
                    // the caller.
                    RtlZeroMemory(buffer, outputLength);
                    return static_cast<XSTATUS>(status);
                }
                *answered = kProfileEntrySize;
                return XSTATUS_SUCCESS;
            }
            u32 count = 0;
            // The reader is given the capacity k and reports how many entries it wrote; only those
            // bytes are answered.
            status = ReadSoundDeviceProfileList(Pdo(), &config, input, entries, k, &count);
            if (!NT_SUCCESS(status)) {
                RtlZeroMemory(buffer, outputLength);
                return static_cast<XSTATUS>(status);
            }
            *answered = count * kProfileEntrySize;
            return XSTATUS_SUCCESS;
        }

        case NEMBRA_EXT_VIRTUAL_PROFILES:
        case NEMBRA_EXT_VIRTUAL_CURRENT_PROFILE: {
            // Any nonzero input selects the input direction. A null format config asks for the
            // direction's virtual profiles instead of a format's.
            const bool input = in32 != 0;
            auto* entries = reinterpret_cast<SoundDeviceProfileEntry*>(buffer);
            NTSTATUS status;
            // Starts at 1 so the current-profile read answers exactly one entry through the shared
            // answer line below.
            u32 count = 1;
            if (n == NEMBRA_EXT_VIRTUAL_CURRENT_PROFILE) {
                status = ReadCurrentSoundDeviceProfile(Pdo(), nullptr, input, entries);
            } else {
                status = ReadSoundDeviceProfileList(Pdo(), nullptr, input, entries, k, &count);
            }
            if (!NT_SUCCESS(status)) {
                RtlZeroMemory(buffer, outputLength);
                return static_cast<XSTATUS>(status);
            }
            *answered = count * kProfileEntrySize;
            return XSTATUS_SUCCESS;
        }

        // An index inside the table that has no case here is not supported.
        default:
            return XSTATUS_NOT_SUPPORTED;
    }
}

// Finds the index of an extended information request from its control code. Codes outside the
// NEMBRA family are not supported.
XSTATUS ZivIduroDevice::ExtendedInfoOrUnknown(DeviceControlRequest* request) {
    if ((request->code & NEMBRA_CODE_FAMILY_MASK) != NEMBRA_CODE_FAMILY) return XSTATUS_NOT_SUPPORTED;
    // The function field is bits 2 to 11 of the code, minus 0x100. A function of 0x103 gives n =
    // 3, the slots of a sound device.
    const i32 n = static_cast<i32>((request->code >> 2) & 0x3FFu) - 0x100;
    if (n > NEMBRA_EXTENDED_INFO_MAX_INDEX) return XSTATUS_NOT_SUPPORTED;
    // Functions below 0x100 give negative n and are refused, as are indices past the table.
    if (n < 0 || n >= static_cast<i32>(NEMBRA_EXTENDED_INFO_COUNT)) return XSTATUS_NOT_SUPPORTED;
    return GetExtendedInfo(n, request->buffer, request->inputLength, request->outputLength, &request->answered);
}
