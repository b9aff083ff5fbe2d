// Data ranges, intersections, format checks and channel maps of nembraks's
// streaming pins (see ks_formats.h).
#include "ks_formats.h"

#include <cstring>
#include <initializer_list>

namespace {

// These sizes are the smallest FormatSize a range may have before it is copied into the matching
// structure.
constexpr ULONG kAudioRangeSize = sizeof(KSDATARANGE_AUDIO);
constexpr ULONG kMusicRangeSize = sizeof(KSDATARANGE_MUSIC);
// A DirectSound format puts its buffer description (Flags, Control) between
// the KSDATAFORMAT and the wave format.
constexpr ULONG kWaveOffset = sizeof(KSDATAFORMAT);
// Two ULONGs for the DirectSound buffer Flags and Control; the assertion ties the offset to the
// real layout.
constexpr ULONG kDsoundWaveOffset = sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG);
static_assert(kDsoundWaveOffset == offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx));
// cbSize of a WAVEFORMATEXTENSIBLE: what follows its WAVEFORMATEX.
constexpr USHORT kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
// 40-byte WAVEFORMATEXTENSIBLE minus the 18-byte WAVEFORMATEX.
static_assert(kExtensibleExtraBytes == 22);

// The fixed compressed formats of the digital render filter.
constexpr ULONG kCompressedChannels = 2;
// The compressed ranges in Build and the matches in FormatCodeForEntry both use these values, so
// they stay in step.
constexpr ULONG kCompressedBits = 16;

// A KSMULTIPLE_ITEM header giving the total size and a count of one, followed by a single
// KSATTRIBUTE naming the signal processing mode; the alignment and the assertions keep that
// attribute at an 8-byte boundary.
alignas(8) constexpr KsAudioRangeAttributes kRangeAttributes = {
    {sizeof(KsAudioRangeAttributes), 1},
    {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
};
static_assert(sizeof(KsAudioRangeAttributes) == sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE));
static_assert(offsetof(KsAudioRangeAttributes, Mode) % 8 == 0);

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

// Bits per sample of a PCM entry type; 0 for the compressed types and
// anything unknown.
ULONG PcmEntryBits(ULONG type) {
    // Build relies on the 0 to skip AC3 and WMA Pro entries when it lists PCM ranges.
    switch (type) {
        case KS_FORMAT_TYPE_PCM16: return 16;
        case KS_FORMAT_TYPE_PCM24: return 24;
        case KS_FORMAT_TYPE_PCM32: return 32;
        default: return 0;
    }
}

// The entries and rates of a blob as far as the record holds them.
ULONG EntryCount(const KsFilterBlob& blob) { return Smaller(blob.FormatCount, KS_FILTER_MAX_FORMATS); }
// Clamped to the record's arrays, so these helpers stay in bounds even for a blob that was never
// validated.
ULONG RateCount(const KsFilterFormat& entry) { return Smaller(entry.RateCount, KS_FILTER_MAX_RATES); }

bool EntryListsRate(const KsFilterFormat& entry, ULONG rate) {
    for (ULONG r = 0; r < RateCount(entry); ++r) {
        if (entry.Rates[r] == rate) return true;
    }
    return false;
}

bool BlobListsRate(const KsFilterBlob& blob, ULONG type, ULONG rate) {
    for (ULONG f = 0; f < EntryCount(blob); ++f) {
        if (blob.Formats[f].Type == type && EntryListsRate(blob.Formats[f], rate)) return true;
    }
    return false;
}

// Whether the caller's audio range leaves room for ours, by the filter's
// channel rules.
bool CallerRangeFits(const KsAudioRangeRules& rules, const KSDATARANGE_AUDIO& caller, const KSDATARANGE_AUDIO& ours) {
    // Sample-rate and bit-depth ranges only need to overlap: a caller asking for 44100 to 48000
    // fits our 48000-only range.
    if (caller.MaximumSampleFrequency < ours.MinimumSampleFrequency) return false;
    if (ours.MaximumSampleFrequency < caller.MinimumSampleFrequency) return false;
    if (caller.MaximumBitsPerSample < ours.MinimumBitsPerSample) return false;
    if (ours.MaximumBitsPerSample < caller.MinimumBitsPerSample) return false;
    // Channels follow the direction: a render range of 6 takes a caller of 2 to 6, a render range
    // of 2 takes exactly 2, and a capture range of 2 takes only 2.
    if (caller.MaximumChannels > ours.MaximumChannels) return false;
    if (rules.ExactChannelCount && caller.MaximumChannels != ours.MaximumChannels) return false;
    if (rules.IsRender()) {
        // A stereo render device takes stereo only.
        if (ours.MaximumChannels == 2 && caller.MaximumChannels != 2) return false;
    } else if (caller.MaximumChannels != ours.MaximumChannels) {
        return false;  // capture delivers every device channel
    }
    return true;
}

enum class Encoding { Pcm, Ac3, WmaPro };

// The format code of a format that fits a blob entry of this type; 0 when it
// does not fit.
ULONG FormatCodeForEntry(ULONG type, Encoding encoding, ULONG validBits, ULONG containerBits, ULONG channels) {
    switch (type) {
        case KS_FORMAT_TYPE_PCM16:
            return encoding == Encoding::Pcm && validBits == 16 && containerBits == 16 ? KS_PIN_FORMAT_PCM16 : 0;
        case KS_FORMAT_TYPE_PCM24:
            if (encoding != Encoding::Pcm || validBits != 24) return 0;
            if (containerBits == 24) return KS_PIN_FORMAT_PCM24_PACKED;
            if (containerBits == 32) return KS_PIN_FORMAT_PCM24_IN_32;
            return 0;
        case KS_FORMAT_TYPE_PCM32:
            return encoding == Encoding::Pcm && validBits == 32 && containerBits == 32 ? KS_PIN_FORMAT_PCM32 : 0;
        case KS_FORMAT_TYPE_AC3:
            return encoding == Encoding::Ac3 && validBits == kCompressedBits && containerBits == kCompressedBits &&
                           channels == kCompressedChannels
                       ? KS_PIN_FORMAT_AC3
                       : 0;
        case KS_FORMAT_TYPE_WMA_PRO:
            return encoding == Encoding::WmaPro && validBits == kCompressedBits &&
                           containerBits == kCompressedBits && channels == kCompressedChannels
                       ? KS_PIN_FORMAT_WMA_PRO
                       : 0;
        default:
            return 0;
    }
}

}  // namespace

KsAudioRangeRules KsAudioRangeRules::FromBlob(const KsFilterBlob& blob) {
    KsAudioRangeRules rules{};
    rules.Direction = blob.Direction;
    rules.RefuseMono = (blob.Flags & KS_FILTER_FLAG_REJECT_MONO) != 0;
    rules.ExactChannelCount = (blob.Flags & KS_FILTER_FLAG_EXACT_CHANNEL_COUNT) != 0;
    return rules;
}

// Every map slot starts unused, and the counts and format fields start at zero until
// AudioPinSetDataFormat fills them.
KsAudioPinFormat::KsAudioPinFormat() : ChannelMap{}, SampleRate(0), SampleType(0), FormatCode(0) {
    for (LONG& entry : ChannelMap.Map) entry = KS_CHANNEL_MAP_NONE;
}

const KsAudioRangeAttributes& AudioRangeAttributes() { return kRangeAttributes; }

// ---------------------------------------------------------------------------
// Range list

void KsAudioRangeList::Add(const GUID& subFormat, const GUID& specifier, ULONG channels, ULONG bits, ULONG rate) {
    // Each range has a fixed channel count, bit depth and rate, with minimum equal to maximum.
    KSDATARANGE_AUDIO& range = ranges_[count_];
    range = {};
    range.DataRange.FormatSize = kAudioRangeSize;
    // KSDATARANGE_ATTRIBUTES tells the class that the next entry of the range array is this
    // range's attribute list, hence two entries per range.
    range.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = specifier;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = bits;
    range.MaximumBitsPerSample = bits;
    range.MinimumSampleFrequency = rate;
    range.MaximumSampleFrequency = rate;
    entries_[2 * count_] = &range.DataRange;
    // The class only reads the attribute list; one constant list serves
    // every range of every pin.
    entries_[2 * count_ + 1] = reinterpret_cast<PKSDATARANGE>(const_cast<KsAudioRangeAttributes*>(&kRangeAttributes));
    ++count_;
}

// Starts from an empty list. Each PCM rate adds a WAVEFORMATEX range and a DSOUND range, so one
// PCM16 entry listing 44100 and 48000 yields four ranges. AC3 is offered only at 48000 with both
// specifiers, and WMA Pro at 44100 and 48000 with WAVEFORMATEX only.
void KsAudioRangeList::Build(const KsFilterBlob& blob, bool withCompressed) {
    count_ = 0;
    for (ULONG f = 0; f < EntryCount(blob); ++f) {
        const KsFilterFormat& entry = blob.Formats[f];
        const ULONG bits = PcmEntryBits(entry.Type);
        if (bits == 0) continue;
        for (ULONG r = 0; r < RateCount(entry); ++r) {
            // A pair is added only while fewer than 139 ranges exist.
            if (count_ >= kMaxPcmRanges - 1) break;
            Add(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, blob.ChannelCount, bits, entry.Rates[r]);
            Add(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND, blob.ChannelCount, bits, entry.Rates[r]);
        }
    }
    // Compressed ranges come after all PCM ranges.
    if (!withCompressed) return;
    if (BlobListsRate(blob, KS_FORMAT_TYPE_AC3, 48000)) {
        Add(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, kCompressedChannels,
            kCompressedBits, 48000);
        Add(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_DSOUND, kCompressedChannels,
            kCompressedBits, 48000);
    }
    for (ULONG rate : {44100u, 48000u}) {
        if (BlobListsRate(blob, KS_FORMAT_TYPE_WMA_PRO, rate)) {
            Add(KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, kCompressedChannels,
                kCompressedBits, rate);
        }
    }
}

// ---------------------------------------------------------------------------
// Intersections

NTSTATUS AudioDataIntersection(const KsAudioRangeRules& rules, PIRP irp, PKSP_PIN pin, const KSDATARANGE* callerRange,
                               const KSDATARANGE* ourRange, ULONG bufferSize, PVOID data, PULONG dataSize) {
    // A missing range or size pointer, or our range being too small to be an audio range, is
    // simply no match.
    if (callerRange == nullptr || ourRange == nullptr || dataSize == nullptr) return STATUS_NO_MATCH;
    if (ourRange->FormatSize < kAudioRangeSize) return STATUS_NO_MATCH;
    KSDATARANGE_AUDIO ours;
    std::memcpy(&ours, ourRange, sizeof ours);

    // A caller range with a specifier must be an audio range that fits ours;
    // with the GUID_NULL specifier it asks for nothing in particular.
    const bool callerIsAudio = callerRange->Specifier != GUID_NULL;
    KSDATARANGE_AUDIO caller{};
    if (callerIsAudio) {
        if (callerRange->FormatSize < kAudioRangeSize) return STATUS_NO_MATCH;
        std::memcpy(&caller, callerRange, sizeof caller);
        if (!CallerRangeFits(rules, caller, ours)) return STATUS_NO_MATCH;
    }

    ULONG waveOffset;
    ULONG size;
    // The specifier of our range decides where the wave format goes and how big the proposed
    // format is.
    if (ours.DataRange.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
        waveOffset = kWaveOffset;
        size = KS_AUDIO_FORMAT_SIZE;
    } else if (ours.DataRange.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
        waveOffset = kDsoundWaveOffset;
        size = KS_AUDIO_DSOUND_FORMAT_SIZE;
    } else {
        return STATUS_NO_MATCH;
    }

    // Refused before the size answer, so that a size query never announces
    // a format the real request then refuses.
    if (rules.RefuseMono && callerIsAudio && caller.MaximumChannels == 1) return STATUS_NO_MATCH;

    // Each value takes the smaller of the two maxima: a caller allowing 8 channels, 192000 Hz and
    // 32 bits against our range of 2 channels, 48000 Hz and 16 bits yields 2, 48000 and 16.
    const ULONG channels = callerIsAudio ? Smaller(caller.MaximumChannels, ours.MaximumChannels) : ours.MaximumChannels;
    const ULONG rate =
        callerIsAudio ? Smaller(caller.MaximumSampleFrequency, ours.MaximumSampleFrequency) : ours.MaximumSampleFrequency;
    const ULONG validBits =
        callerIsAudio ? Smaller(caller.MaximumBitsPerSample, ours.MaximumBitsPerSample) : ours.MaximumBitsPerSample;
    // No channel, or more than a device has, is no format to propose.
    if (channels == 0 || channels > KS_FILTER_MAX_CHANNELS) return STATUS_NO_MATCH;

    *dataSize = size;
    // The size is set before this check, so a caller with no buffer gets STATUS_BUFFER_OVERFLOW
    // together with the size it needs.
    if (bufferSize == 0 || data == nullptr) return STATUS_BUFFER_OVERFLOW;
    if (bufferSize < size) return STATUS_BUFFER_TOO_SMALL;

    // 24-bit samples travel in 32-bit containers.
    const USHORT containerBits = validBits == 16 ? 16 : 32;
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = static_cast<USHORT>(channels);
    wave.Format.nSamplesPerSec = rate;
    wave.Format.wBitsPerSample = containerBits;
    wave.Format.nBlockAlign = static_cast<USHORT>(channels * containerBits / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
    wave.Format.cbSize = kExtensibleExtraBytes;
    wave.Samples.wValidBitsPerSample = static_cast<USHORT>(validBits);
    wave.dwChannelMask = GetChannelMask(rules.Direction, channels);
    // A compressed range proposes its own encoding; a PCM range PCM.
    wave.SubFormat = ours.DataRange.SubFormat;

    KSDATAFORMAT header = ours.DataRange;
    header.FormatSize = size;
    // The attribute flag belongs to the range; the proposed format carries no attributes.
    header.Flags = 0;
    header.SampleSize = wave.Format.nBlockAlign;

    auto* out = static_cast<UCHAR*>(data);
    // Zeroing first leaves the DirectSound Flags and Control, and any bytes between the header and
    // the wave format, at zero.
    std::memset(out, 0, size);
    std::memcpy(out, &header, sizeof header);
    std::memcpy(out + waveOffset, &wave, sizeof wave);
    return STATUS_SUCCESS;
}

NTSTATUS MidiDataIntersection(PIRP irp, PKSP_PIN pin, const KSDATARANGE* callerRange, const KSDATARANGE* ourRange,
                              ULONG bufferSize, PVOID data, PULONG dataSize) {
    if (callerRange == nullptr || ourRange == nullptr || dataSize == nullptr) return STATUS_NO_MATCH;
    if (ourRange->FormatSize < kMusicRangeSize) return STATUS_NO_MATCH;
    KSDATARANGE_MUSIC ours;
    std::memcpy(&ours, ourRange, sizeof ours);
    // A caller that names a specifier must offer a music range of the same technology; GUID_NULL
    // accepts ours as is.
    if (callerRange->Specifier != GUID_NULL) {
        if (callerRange->FormatSize < kMusicRangeSize) return STATUS_NO_MATCH;
        KSDATARANGE_MUSIC caller;
        std::memcpy(&caller, callerRange, sizeof caller);
        if (caller.Technology != ours.Technology) return STATUS_NO_MATCH;
    }

    *dataSize = KS_MIDI_FORMAT_SIZE;
    if (bufferSize == 0 || data == nullptr) return STATUS_BUFFER_OVERFLOW;
    if (bufferSize < KS_MIDI_FORMAT_SIZE) return STATUS_BUFFER_TOO_SMALL;

    // The format carries only the three GUIDs and its size; every other field stays zero.
    KSDATAFORMAT format{};
    format.FormatSize = KS_MIDI_FORMAT_SIZE;
    format.MajorFormat = ours.DataRange.MajorFormat;
    format.SubFormat = ours.DataRange.SubFormat;
    format.Specifier = ours.DataRange.Specifier;
    std::memcpy(data, &format, sizeof format);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Format check

NTSTATUS AudioPinSetDataFormat(KsAudioPinFormat* pinFormat, const KsFilterBlob& blob, bool speakerBridge,
                               const KSDATAFORMAT* format, const KSDATARANGE* dataRange) {
    // The pin's format changes only when every check passes, so a refused format leaves the pin as
    // it was.
    if (pinFormat == nullptr || format == nullptr || dataRange == nullptr) return STATUS_NO_MATCH;
    if (dataRange->MajorFormat != KSDATAFORMAT_TYPE_AUDIO || dataRange->FormatSize < kAudioRangeSize) {
        return STATUS_NO_MATCH;
    }
    // The offered format must use the specifier of the range it is matched against.
    if (format->Specifier != dataRange->Specifier) return STATUS_NO_MATCH;

    // The wave format follows the KSDATAFORMAT, or with the DSOUND specifier
    // the DirectSound buffer description.
    ULONG waveOffset;
    if (format->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
        waveOffset = kWaveOffset;
    } else if (format->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
        waveOffset = kDsoundWaveOffset;
    } else {
        return STATUS_NO_MATCH;
    }
    const ULONG formatSize = format->FormatSize;
    // FormatSize must cover the full WAVEFORMATEX before it is copied.
    if (formatSize < waveOffset + sizeof(WAVEFORMATEX)) return STATUS_NO_MATCH;
    const auto* bytes = reinterpret_cast<const UCHAR*>(format);
    WAVEFORMATEX wave;
    std::memcpy(&wave, bytes + waveOffset, sizeof wave);

    Encoding encoding;
    // For the plain tags the container size is also the valid size; the extensible case replaces
    // it with wValidBitsPerSample.
    ULONG validBits = wave.wBitsPerSample;
    switch (wave.wFormatTag) {
        case WAVE_FORMAT_PCM: encoding = Encoding::Pcm; break;
        case WAVE_FORMAT_DOLBY_AC3_SPDIF: encoding = Encoding::Ac3; break;
        case WAVE_FORMAT_WMASPDIF: encoding = Encoding::WmaPro; break;
        case WAVE_FORMAT_EXTENSIBLE: {
            if (formatSize < waveOffset + sizeof(WAVEFORMATEXTENSIBLE)) return STATUS_NO_MATCH;
            WAVEFORMATEXTENSIBLE extensible;
            std::memcpy(&extensible, bytes + waveOffset, sizeof extensible);
            if (extensible.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) {
                encoding = Encoding::Pcm;
            } else if (extensible.SubFormat == KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL) {
                encoding = Encoding::Ac3;
            } else if (extensible.SubFormat == KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO) {
                encoding = Encoding::WmaPro;
            } else {
                return STATUS_NO_MATCH;
            }
            validBits = extensible.Samples.wValidBitsPerSample;
            break;
        }
        default: return STATUS_NO_MATCH;
    }

    const ULONG channels = wave.nChannels;
    // A stream may use fewer channels than the device has but never more.
    if (channels == 0 || channels > blob.ChannelCount) return STATUS_NO_MATCH;

    ULONG sampleType = 0;
    ULONG formatCode = 0;
    // The first entry that lists the rate and accepts the encoding and bit sizes wins: 24 valid
    // bits in a 32-bit container at 48000 against a PCM24 entry that lists 48000 gives the in-32
    // code and that entry's type.
    for (ULONG f = 0; f < EntryCount(blob) && formatCode == 0; ++f) {
        const KsFilterFormat& entry = blob.Formats[f];
        if (!EntryListsRate(entry, wave.nSamplesPerSec)) continue;
        formatCode = FormatCodeForEntry(entry.Type, encoding, validBits, wave.wBitsPerSample, channels);
        sampleType = entry.Type;
    }
    if (formatCode == 0) return STATUS_NO_MATCH;

    // The map is built aside so that a refusal leaves the pin's format whole.
    KsChannelMap map = pinFormat->ChannelMap;
    const NTSTATUS status = BuildChannelMap(&map, channels, blob.ChannelCount, speakerBridge);
    if (!NT_SUCCESS(status)) return status;

    // All four fields are written together, only after the channel map succeeded.
    pinFormat->ChannelMap = map;
    pinFormat->SampleRate = wave.nSamplesPerSec;
    pinFormat->SampleType = sampleType;
    pinFormat->FormatCode = formatCode;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Speaker masks and channel maps

ULONG GetChannelMask(ULONG direction, ULONG channels) {
    // Mono and stereo get masks in both directions; wider capture formats get 0, and render gets
    // masks only for 4, 6 and 8 channels, so render at 6 gives 5.1 while capture at 6 gives 0.
    switch (channels) {
        case 1: return KSAUDIO_SPEAKER_MONO;
        case 2: return KSAUDIO_SPEAKER_STEREO;
        default: break;
    }
    if (direction == KS_FILTER_DIRECTION_CAPTURE) return 0;
    switch (channels) {
        case 4: return KSAUDIO_SPEAKER_QUAD;
        case 6: return KSAUDIO_SPEAKER_5POINT1;
        case 8: return KSAUDIO_SPEAKER_7POINT1_SURROUND;
        default: return 0;
    }
}

// Map is indexed by device channel and holds the stream channel it plays, or KS_CHANNEL_MAP_NONE.
// The upper limit on d keeps every index inside Map.
NTSTATUS BuildChannelMap(KsChannelMap* map, ULONG streamChannels, ULONG deviceChannels, bool speakerBridge) {
    const ULONG s = streamChannels;
    const ULONG d = deviceChannels;
    // The format check never asks for these; nembra would refuse such a map.
    if (map == nullptr || s == 0 || s > d || d > KS_CHANNEL_MAP_ENTRIES) return STATUS_NO_MATCH;

    KsChannelMap result;
    result.DeviceChannels = d;
    result.StreamChannels = s;
    for (LONG& entry : result.Map) entry = KS_CHANNEL_MAP_NONE;

    // These counts map straight across: stereo on an 8-channel device fills device channels 0 and
    // 1 and leaves 2 to 7 unused.
    if (!speakerBridge || s == d || s >= 9 || s == 2 || s == 6 || s == 8) {
        for (ULONG i = 0; i < s; ++i) result.Map[i] = static_cast<LONG>(i);
    } else if (s == 1) {
        if (d == 2) {
            result.Map[0] = 0;  // mono on both front channels
            result.Map[1] = 0;
        } else {
            // A one-channel device already took the s == d branch, so d is at least 3 here and
            // index 2 exists.
            result.Map[2] = 0;  // mono on the centre channel
        }
    } else if (s == 4) {
        // Quad's back pair goes to the back channels of the 5.1 and 7.1
        // order, which a device of fewer than 6 channels does not have.
        if (d < 6) return STATUS_NO_MATCH;
        // For a 6-channel device this puts stream 0 and 1 on device 0 and 1 and stream 2 and 3 on
        // device 4 and 5, leaving device 2 and 3 unused.
        result.Map[0] = 0;
        result.Map[1] = 1;
        result.Map[4] = 2;
        result.Map[5] = 3;
    } else {
        return STATUS_NO_MATCH;  // 3, 5 or 7 channels have no place on the speakers
    }
    *map = result;
    return STATUS_SUCCESS;
}
