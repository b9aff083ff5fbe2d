// Formats of nembraks's streaming pins: the data ranges an audio pin
// advertises, the intersection handlers of audio and MIDI pins, the format
// check of an audio pin with its translation into what nembra's stream
// operations take (rate, sample type, format code, channel map), and the
// speaker masks.
//
// Everything here is built from the filter's copy of its KsFilterBlob and
// keeps its storage inside the objects that embed it: building cannot fail
// and nothing is allocated. The caller ranges and formats that reach the
// handlers come from user mode through the kernel-streaming class, which
// guarantees only that FormatSize bytes (at least a KSDATAFORMAT) are
// readable; every field past the header is read only after its record's
// size has been checked. Refusals are STATUS_NO_MATCH, so the class tries
// the next pair of ranges.
#pragma once

#include <ks.h>
#include <ksmedia.h>
#include <ks_host_interface.h>

// The three values of a filter's blob that its audio intersection follows,
// taken when the filter's descriptors are built.
struct KsAudioRangeRules {
    ULONG Direction;            // KS_FILTER_DIRECTION_...; anything but capture renders
    BOOLEAN RefuseMono;         // KS_FILTER_FLAG_REJECT_MONO
    BOOLEAN ExactChannelCount;  // KS_FILTER_FLAG_EXACT_CHANNEL_COUNT

    static KsAudioRangeRules FromBlob(const KsFilterBlob& blob);
    bool IsRender() const { return Direction != KS_FILTER_DIRECTION_CAPTURE; }
};

// What an audio pin keeps of its accepted format. Until a format is
// accepted: no rate, both map counts 0 and every map entry
// KS_CHANNEL_MAP_NONE.
struct KsAudioPinFormat {
    KsChannelMap ChannelMap;
    ULONG SampleRate;  // nSamplesPerSec of the format, 0 while none is set
    ULONG SampleType;  // KS_FORMAT_TYPE_... of the blob entry that matched
    ULONG FormatCode;  // KS_PIN_FORMAT_...

    KsAudioPinFormat();
};

// The range list of an audio streaming pin, built once per filter from its
// blob:
//  - per PCM entry (types 1 to 3) in blob order and per rate of the entry in
//    order, two ranges of the blob's channel count at the entry's bits and
//    the rate: PCM with the WAVEFORMATEX specifier, then the same with the
//    DSOUND specifier, while fewer than 139 ranges exist (so at most 140);
//  - on the digital render filter only, the fixed compressed ranges: AC-3
//    (WAVEFORMATEX and DSOUND) when a type-4 entry lists 48000 Hz, WMA Pro
//    at 44100 and at 48000 Hz when a type-5 entry lists that rate.
// Each range carries KSDATARANGE_ATTRIBUTES, so the pin's list holds it
// followed by the shared attribute list (the signal-processing mode
// attribute): DataRangesCount is twice the number of ranges.
class KsAudioRangeList {
public:
    static constexpr ULONG kMaxPcmRanges = 140;
    static constexpr ULONG kMaxCompressedRanges = 4;
    static constexpr ULONG kMaxRanges = kMaxPcmRanges + kMaxCompressedRanges;

    KsAudioRangeList() = default;
    KsAudioRangeList(const KsAudioRangeList&) = delete;
    KsAudioRangeList& operator=(const KsAudioRangeList&) = delete;

    // Replaces the list with the ranges of the blob; withCompressed for the
    // digital render filter. Counts beyond the blob's limits are read as the
    // limits.
    void Build(const KsFilterBlob& blob, bool withCompressed);

    ULONG RangeCount() const { return count_; }
    const KSDATARANGE_AUDIO& Range(ULONG index) const { return ranges_[index]; }
    // The pin descriptor's DataRangesCount and DataRanges.
    ULONG DataRangesCount() const { return 2 * count_; }
    const PKSDATARANGE* DataRanges() const { return entries_; }

private:
    void Add(const GUID& subFormat, const GUID& specifier, ULONG channels, ULONG bits, ULONG rate);

    ULONG count_ = 0;
    KSDATARANGE_AUDIO ranges_[kMaxRanges] = {};
    PKSDATARANGE entries_[2 * kMaxRanges] = {};
};

// The attribute list that follows every audio range of a pin's list: one
// KSATTRIBUTE naming KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE.
struct KsAudioRangeAttributes {
    KSMULTIPLE_ITEM Header;
    KSATTRIBUTE Mode;
};
const KsAudioRangeAttributes& AudioRangeAttributes();

// Size of the format an audio intersection proposes: a KSDATAFORMAT followed
// by a WAVEFORMATEXTENSIBLE (WAVEFORMATEX specifier), or by the 8 bytes of a
// DirectSound buffer description and then the WAVEFORMATEXTENSIBLE (DSOUND).
inline constexpr ULONG KS_AUDIO_FORMAT_SIZE = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
inline constexpr ULONG KS_AUDIO_DSOUND_FORMAT_SIZE = KSDATAFORMAT_DSOUND_EXTENSIBLE_SIZE;
static_assert(KS_AUDIO_FORMAT_SIZE == 104 && KS_AUDIO_DSOUND_FORMAT_SIZE == 112);
// Size of the format a MIDI intersection proposes: the bare KSDATAFORMAT.
inline constexpr ULONG KS_MIDI_FORMAT_SIZE = sizeof(KSDATAFORMAT);

// The intersect handler of an audio streaming pin (its filter's builder
// supplies the rules). callerRange is a range of the caller (at least a
// KSDATAFORMAT, FormatSize bytes readable), ourRange one of the pin's own.
// Writes the proposed format to data and its size to *dataSize:
//  - STATUS_NO_MATCH when the caller's audio range does not fit ours (a
//    caller range with the GUID_NULL specifier imposes nothing), when our
//    range is no audio range or has another specifier, or when the filter
//    refuses mono and the caller asks for one channel;
//  - bufferSize 0: STATUS_BUFFER_OVERFLOW with the size; less than the size:
//    STATUS_BUFFER_TOO_SMALL with the size;
//  - else a KSDATAFORMAT with a WAVEFORMATEXTENSIBLE of the smaller channel
//    count, rate and bit depth of the two ranges (24 bits in 32-bit
//    containers), the range's own subformat, and the channel mask of the
//    filter's direction.
NTSTATUS AudioDataIntersection(const KsAudioRangeRules& rules, PIRP irp, PKSP_PIN pin, const KSDATARANGE* callerRange,
                               const KSDATARANGE* ourRange, ULONG bufferSize, PVOID data, PULONG dataSize);

// The intersect handler of a MIDI streaming pin: a 64-byte KSDATAFORMAT with
// the GUIDs of our music range when the caller's range (unless its specifier
// is GUID_NULL) is a music range of the same technology; the size answers as
// above.
NTSTATUS MidiDataIntersection(PIRP irp, PKSP_PIN pin, const KSDATARANGE* callerRange, const KSDATARANGE* ourRange,
                              ULONG bufferSize, PVOID data, PULONG dataSize);

// The format check of an audio pin. format is the pin's new connection
// format (FormatSize bytes readable), dataRange the range the class matched
// it with; blob is the filter's copy and speakerBridge whether the filter's
// bridge pin category is KSNODETYPE_SPEAKER. The format must carry a
// WAVEFORMATEX (or WAVEFORMATEXTENSIBLE) after the KSDATAFORMAT, or after
// the DirectSound buffer description with the DSOUND specifier; its encoding
// (PCM, AC-3 or WMA Pro), bits, container, channels and rate must fit an
// entry of the blob. On success the pin's format is replaced whole; any
// refusal (STATUS_NO_MATCH) leaves it as it was.
NTSTATUS AudioPinSetDataFormat(KsAudioPinFormat* pinFormat, const KsFilterBlob& blob, bool speakerBridge,
                               const KSDATAFORMAT* format, const KSDATARANGE* dataRange);

// The speaker mask of a channel count on a filter of the direction
// (KS_FILTER_DIRECTION_...): mono, stereo, and on render filters quad, 5.1
// and 7.1; 0 for any other count.
ULONG GetChannelMask(ULONG direction, ULONG channels);

// Fills map for S stream channels on a filter of D device channels:
// one to one, except on a speaker device with S other than D below 9: mono
// on both front channels (D 2) or the centre channel (D above 2), quad's
// back pair on the device's back channels 4 and 5 (D at least 6); 3, 5 or 7
// channels, quad on fewer than 6 device channels, no stream channel, more
// stream than device channels or more device channels than the map holds:
// STATUS_NO_MATCH and map unchanged.
NTSTATUS BuildChannelMap(KsChannelMap* map, ULONG streamChannels, ULONG deviceChannels, bool speakerBridge);
