// Caller ranges and pin formats from user mode against nembraks's format
// code: the audio and MIDI intersection handlers and the audio format check,
// on the range list of a filter description the input also chooses. Each
// caller record and output buffer is an allocation of exactly its size, as
// the kernel-streaming class hands them over (it guarantees FormatSize
// readable bytes, at least a KSDATAFORMAT). Beyond crashes and sanitizer
// reports, a finding is:
//  - an answer that reports a size the buffer does not hold, or a success
//    of another size than the specifier's;
//  - a proposal of the intersection that the format check of the same
//    filter refuses (without a speaker bridge every proposal that fits the
//    device's channels must pass);
//  - a refused format that changed the pin's, or an accepted one with a map
//    entry naming no stream channel.
//
// Input:
//   byte 0      direction (bit 0), refuse mono (bit 1), exact count (bit 2),
//               compressed ranges (bit 3), speaker bridge (bit 4)
//   byte 1      channel count (0 to 70)
//   bytes 2-21  five format entries of 4 bytes: type (0 to 6), rate count
//               (0 to 15), first rate and step (rate r of the entry is
//               kRates[(first + r * step) % 8])
//   byte 22     what: 0 audio intersection, 1 MIDI intersection, 2 format
//               check (against the range picked by byte 23)
//   byte 23     range pick
//   bytes 24-25 output size (little-endian, at most 256)
//   then        the caller's record (its FormatSize is taken as given and
//               the input refused, as the class refuses it, when it does not
//               fit the bytes)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ks_formats.h"

namespace {

constexpr size_t kHeader = 26;
constexpr ULONG kMaxOutput = 256;
constexpr ULONG kRates[] = {0, 8000, 22050, 44100, 48000, 88200, 96000, 192000};

KsFilterBlob MakeBlob(const uint8_t* in) {
    KsFilterBlob blob{};
    blob.Kind = (in[0] & 0x8) ? KS_FILTER_KIND_DIGITAL_AUDIO : KS_FILTER_KIND_AUDIO;
    blob.Direction = in[0] & 0x1;
    if (in[0] & 0x2) blob.Flags |= KS_FILTER_FLAG_REJECT_MONO;
    if (in[0] & 0x4) blob.Flags |= KS_FILTER_FLAG_EXACT_CHANNEL_COUNT;
    blob.ChannelCount = in[1] % 71;
    blob.FormatCount = KS_FILTER_MAX_FORMATS;
    for (ULONG f = 0; f < KS_FILTER_MAX_FORMATS; ++f) {
        const uint8_t* e = in + 2 + 4 * f;
        KsFilterFormat& entry = blob.Formats[f];
        entry.Type = e[0] % 7;
        entry.RateCount = e[1] % 16;  // 15: one more than the record holds
        for (ULONG r = 0; r < KS_FILTER_MAX_RATES; ++r) entry.Rates[r] = kRates[(e[2] + r * e[3]) % 8];
    }
    return blob;
}

// The class's own caller-record check.
bool RecordFits(const uint8_t* record, size_t size) {
    if (size < sizeof(KSDATAFORMAT)) return false;
    ULONG formatSize;
    std::memcpy(&formatSize, record, sizeof formatSize);
    return formatSize >= sizeof(KSDATAFORMAT) && formatSize <= size;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckMap(const KsAudioPinFormat& pin) {
    Check(pin.ChannelMap.StreamChannels >= 1 && pin.ChannelMap.StreamChannels <= pin.ChannelMap.DeviceChannels);
    Check(pin.ChannelMap.DeviceChannels <= KS_CHANNEL_MAP_ENTRIES);
    for (LONG entry : pin.ChannelMap.Map) {
        Check(entry == KS_CHANNEL_MAP_NONE || (entry >= 0 && static_cast<ULONG>(entry) < pin.ChannelMap.StreamChannels));
    }
    Check(pin.FormatCode >= KS_PIN_FORMAT_PCM32 && pin.FormatCode <= KS_PIN_FORMAT_WMA_PRO);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const KsFilterBlob blob = MakeBlob(data);
    const bool speaker = (data[0] & 0x10) != 0;
    const KsAudioRangeRules rules = KsAudioRangeRules::FromBlob(blob);
    auto list = std::make_unique<KsAudioRangeList>();
    list->Build(blob, blob.Kind == KS_FILTER_KIND_DIGITAL_AUDIO && rules.IsRender());
    Check(list->RangeCount() <= KsAudioRangeList::kMaxRanges);

    const uint8_t what = data[22] % 3;
    const ULONG outputSize = (data[24] | (data[25] << 8)) % (kMaxOutput + 1);
    const uint8_t* record = data + kHeader;
    const size_t recordBytes = size - kHeader;
    if (!RecordFits(record, recordBytes)) return 0;
    ULONG formatSize;
    std::memcpy(&formatSize, record, sizeof formatSize);
    // Exactly FormatSize bytes, 8-aligned as the class keeps them.
    std::unique_ptr<uint64_t[]> callerStore(new uint64_t[(formatSize + 7) / 8]);
    auto* caller = reinterpret_cast<KSDATAFORMAT*>(callerStore.get());
    std::memcpy(caller, record, formatSize);
    std::unique_ptr<UCHAR[]> output(outputSize ? new UCHAR[outputSize] : nullptr);

    if (what == 1) {
        KSDATARANGE_MUSIC music{};
        music.DataRange.FormatSize = sizeof music;
        music.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        music.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
        music.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        music.Technology = KSMUSIC_TECHNOLOGY_PORT;
        music.ChannelMask = 0xFFFFFFFFu;
        ULONG answer = 0;
        const NTSTATUS status =
            MidiDataIntersection(nullptr, nullptr, caller, &music.DataRange, outputSize, output.get(), &answer);
        if (status == STATUS_SUCCESS) Check(answer == KS_MIDI_FORMAT_SIZE && answer <= outputSize);
        return 0;
    }

    if (list->RangeCount() == 0) return 0;
    const KSDATARANGE_AUDIO& ours = list->Range(data[23] % list->RangeCount());

    if (what == 2) {
        KsAudioPinFormat pin;
        const KsAudioPinFormat before = pin;
        const NTSTATUS status = AudioPinSetDataFormat(&pin, blob, speaker, caller, &ours.DataRange);
        if (status == STATUS_SUCCESS) {
            CheckMap(pin);
        } else {
            Check(std::memcmp(&before, &pin, sizeof pin) == 0);
        }
        return 0;
    }

    // Every range of the pin against the caller's, as the class walks them.
    for (ULONG i = 0; i < list->RangeCount(); ++i) {
        const KSDATARANGE_AUDIO& range = list->Range(i);
        ULONG answer = 0;
        const NTSTATUS status = AudioDataIntersection(rules, nullptr, nullptr, reinterpret_cast<KSDATARANGE*>(caller),
                                                      &range.DataRange, outputSize, output.get(), &answer);
        if (status == STATUS_NO_MATCH) continue;
        const ULONG expected = range.DataRange.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND
                                   ? KS_AUDIO_DSOUND_FORMAT_SIZE
                                   : KS_AUDIO_FORMAT_SIZE;
        Check(answer == expected);
        if (status != STATUS_SUCCESS) {
            Check(status == (outputSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL));
            continue;
        }
        Check(answer <= outputSize);
        // The proposal, in a record of its size, through the format check.
        std::unique_ptr<uint64_t[]> proposalStore(new uint64_t[(answer + 7) / 8]);
        std::memcpy(proposalStore.get(), output.get(), answer);
        auto* proposal = reinterpret_cast<KSDATAFORMAT*>(proposalStore.get());
        Check(proposal->FormatSize == answer);
        WAVEFORMATEXTENSIBLE wave;
        std::memcpy(&wave, output.get() + (answer - sizeof wave), sizeof wave);
        Check(wave.Format.nChannels >= 1 && wave.Format.nChannels <= range.MaximumChannels);
        Check(wave.dwChannelMask == GetChannelMask(blob.Direction, wave.Format.nChannels));
        KsAudioPinFormat pin;
        const NTSTATUS accepted = AudioPinSetDataFormat(&pin, blob, false, proposal, &range.DataRange);
        // The compressed ranges are stereo whatever the device's count.
        const bool fitsDevice = blob.ChannelCount <= KS_CHANNEL_MAP_ENTRIES &&
                                (range.DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_PCM || blob.ChannelCount >= 2);
        if (fitsDevice) Check(accepted == STATUS_SUCCESS);
        if (accepted == STATUS_SUCCESS) CheckMap(pin);
    }
    return 0;
}
