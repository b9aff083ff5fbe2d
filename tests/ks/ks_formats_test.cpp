// Formats of nembraks's streaming pins: the range list built from a filter
// description, the audio and MIDI intersections (the caller's ranges come
// from user mode), the audio format check with its format codes, and the
// speaker masks and channel maps nembra plays and records by.
//
// Caller ranges and formats are handed over in allocations of exactly their
// FormatSize bytes, so the sanitized build catches a read past a record the
// code has not checked the size of.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ks_formats.h"

namespace {

// One format entry to place in a blob: its type code and its rates in order.
struct Entry {
    ULONG type;
    std::vector<ULONG> rates;
};

// Builds a zeroed blob and appends each entry in the given order, raising FormatCount and each
// entry's RateCount as it goes. The counters index the Formats and Rates arrays directly, so
// callers pass at most as many entries and rates as those arrays hold.
KsFilterBlob MakeBlob(ULONG kind, ULONG direction, ULONG channels, std::initializer_list<Entry> entries,
                      ULONG flags = 0) {
    KsFilterBlob blob{};
    blob.Kind = kind;
    blob.Direction = direction;
    blob.ChannelCount = channels;
    blob.Flags = flags;
    for (const Entry& e : entries) {
        KsFilterFormat& f = blob.Formats[blob.FormatCount++];
        f.Type = e.type;
        for (ULONG rate : e.rates) f.Rates[f.RateCount++] = rate;
    }
    return blob;
}

// Bytes of exactly one record's size, the way a caller's record reaches
// the handlers.
class Record {
public:
    // Owns a zero-filled heap buffer of exactly size bytes; the unique_ptr makes a Record movable
    // but not copyable.
    explicit Record(ULONG size) : size_(size), bytes_(new UCHAR[size]) { std::memset(bytes_.get(), 0, size); }
    template <class T>
    static Record Of(const T& value, ULONG size = sizeof(T)) {
        Record r(size);
        std::memcpy(r.bytes_.get(), &value, size < sizeof(T) ? size : sizeof(T));
        // FormatSize is written after the copy, so a cut-down record still announces its own
        // shorter length; KSDATAFORMAT and KSDATARANGE share this field at offset 0, and size has
        // to reach past it.
        reinterpret_cast<KSDATAFORMAT*>(r.bytes_.get())->FormatSize = size;
        return r;
    }
    // Views the owned bytes as a KSDATARANGE for the intersection handlers.
    KSDATARANGE* Range() { return reinterpret_cast<KSDATARANGE*>(bytes_.get()); }
    UCHAR* Bytes() { return bytes_.get(); }
    ULONG Size() const { return size_; }

private:
    ULONG size_;
    std::unique_ptr<UCHAR[]> bytes_;
};

// A complete audio range of its own size, 88 bytes, with the attributes flag, the audio major
// format and the given subformat, specifier, channel maximum, bit span and rate span.
KSDATARANGE_AUDIO AudioRange(const GUID& specifier, ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate, const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof r;
    r.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = subFormat;
    r.DataRange.Specifier = specifier;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// A range with a single bit depth and a single rate, the shape the range list builds.
KSDATARANGE_AUDIO FixedRange(const GUID& specifier, ULONG channels, ULONG bits, ULONG rate,
                             const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
    return AudioRange(specifier, channels, bits, bits, rate, rate, subFormat);
}

// Intersection rules given directly, without a blob: the direction, whether mono is refused and
// whether the channel count has to match exactly.
KsAudioRangeRules Rules(ULONG direction, bool refuseMono = false, bool exact = false) {
    KsAudioRangeRules rules{};
    rules.Direction = direction;
    rules.RefuseMono = refuseMono;
    rules.ExactChannelCount = exact;
    return rules;
}

// Result of one intersection call: its status, the size it reported and a copy of the whole output
// buffer, bytes past the proposal included.
struct Answer {
    NTSTATUS status;
    ULONG size;
    std::vector<UCHAR> out;  // the whole output buffer afterwards

    // The proposal's KSDATAFORMAT header, copied from the start of the buffer; out has to hold at
    // least that many bytes.
    KSDATAFORMAT Header() const {
        KSDATAFORMAT h;
        std::memcpy(&h, out.data(), sizeof h);
        return h;
    }
    // The wave format at offset 64, right after the KSDATAFORMAT header, or at 72 when a
    // DirectSound buffer description sits in between.
    WAVEFORMATEXTENSIBLE Wave(ULONG offset = 64) const {
        WAVEFORMATEXTENSIBLE w;
        std::memcpy(&w, out.data() + offset, sizeof w);
        return w;
    }
};

// Fill byte of every output buffer; any byte still holding it was not written by the handler.
constexpr UCHAR kUntouched = 0xCD;

// Our range goes into a record of exactly its FormatSize. The buffer is filled with kUntouched
// first, and a buffer size of 0 passes a null pointer, the shape of a size query.
Answer Intersect(const KsAudioRangeRules& rules, Record& caller, const KSDATARANGE_AUDIO& ours, ULONG bufferSize) {
    Record our = Record::Of(ours, ours.DataRange.FormatSize);
    // Status and size start at 0, so a handler that writes no size leaves size at 0.
    Answer a{0, 0, std::vector<UCHAR>(bufferSize, kUntouched)};
    a.status = AudioDataIntersection(rules, nullptr, nullptr, caller.Range(), our.Range(), bufferSize,
                                     bufferSize ? a.out.data() : nullptr, &a.size);
    return a;
}

// Wraps the caller's range in a record of its natural size; the default 200 bytes hold both
// proposal sizes, 104 and 112, with spare bytes left to check.
Answer Intersect(const KsAudioRangeRules& rules, const KSDATARANGE_AUDIO& caller, const KSDATARANGE_AUDIO& ours,
                 ULONG bufferSize = 200) {
    Record c = Record::Of(caller);
    return Intersect(rules, c, ours, bufferSize);
}

// A KSDATAFORMAT with its wave format: a WAVEFORMATEX, or a
// WAVEFORMATEXTENSIBLE when the tag says so; after the DirectSound buffer
// description with the DSOUND specifier. size 0: the record's natural size.
struct FormatSpec {
    // The defaults describe stereo 16-bit PCM at 48000 after a WAVEFORMATEX specifier.
    GUID specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    USHORT tag = WAVE_FORMAT_PCM;
    USHORT channels = 2;
    ULONG rate = 48000;
    USHORT bits = 16;
    USHORT validBits = 16;
    GUID subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // A size below the natural one cuts the record short; a larger one pads it with zeros.
    ULONG size = 0;
};

Record MakeFormat(const FormatSpec& s) {
    // DSOUND puts the wave format at 72, after an 8-byte DirectSound buffer description; any other
    // specifier puts it at 64.
    const bool dsound = s.specifier == KSDATAFORMAT_SPECIFIER_DSOUND;
    const ULONG waveAt = dsound ? 72 : 64;
    const bool extensible = s.tag == WAVE_FORMAT_EXTENSIBLE;
    // Natural sizes: 64 + 18 = 82 for a WAVEFORMATEX, 64 + 40 = 104 for an extensible one, and 90
    // or 112 after the DirectSound description.
    const ULONG natural = waveAt + (extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    const ULONG size = s.size ? s.size : natural;
    // The scratch buffer is the larger of the two sizes, so the full record always fits and is
    // then either cut at size or padded with zeros up to it.
    std::vector<UCHAR> bytes(natural > size ? natural : size, 0);
    KSDATAFORMAT header{};
    header.FormatSize = size;
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = s.subFormat;
    header.Specifier = s.specifier;
    std::memcpy(bytes.data(), &header, sizeof header);
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = s.tag;
    wave.Format.nChannels = s.channels;
    wave.Format.nSamplesPerSec = s.rate;
    wave.Format.wBitsPerSample = s.bits;
    // Derived fields follow the container size: 2 channels of 16 bits give a 4-byte block and 4 ×
    // 48000 = 192000 bytes per second; 2 channels in 32-bit containers give 8 and 384000.
    wave.Format.nBlockAlign = static_cast<USHORT>(s.channels * s.bits / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * s.rate;
    // cbSize 22 counts the extensible part after the WAVEFORMATEX; a plain format says 0.
    wave.Format.cbSize = extensible ? 22 : 0;
    wave.Samples.wValidBitsPerSample = s.validBits;
    wave.SubFormat = s.subFormat;
    // A plain format copies only the WAVEFORMATEX part, so the spec's validBits and SubFormat
    // never reach the record.
    std::memcpy(bytes.data() + waveAt, &wave, extensible ? sizeof wave : sizeof wave.Format);
    Record r(size);
    // The record takes exactly size bytes, cutting the wave format short when size is below the
    // natural size.
    std::memcpy(r.Bytes(), bytes.data(), size);
    return r;
}

// The first n map entries as a vector, to compare with a row's expected map.
std::vector<LONG> MapPrefix(const KsChannelMap& map, ULONG n) { return {map.Map, map.Map + n}; }

// ---------------------------------------------------------------------------
// Range list

TEST(KsAudioRangeListTest, PairsPerRateInBlobOrderEachFollowedByTheModeAttribute) {
    // An 8-channel render blob with one 24-bit entry listing three rates.
    const KsFilterBlob blob = MakeBlob(KS_FILTER_KIND_AUDIO, KS_FILTER_DIRECTION_RENDER, 8,
                                       {{KS_FORMAT_TYPE_PCM24, {44100, 48000, 96000}}});
    KsAudioRangeList list;
    // The second argument asks for compressed ranges; false gives PCM ranges only.
    list.Build(blob, false);
    // Each rate gives two ranges, one per specifier, so three rates give 6 ranges; each range is
    // followed by the attributes pointer, giving 12 DataRanges entries.
    ASSERT_EQ(6u, list.RangeCount());
    ASSERT_EQ(12u, list.DataRangesCount());

    // One attributes block is shared by every range: a 32-byte header counting one attribute, then
    // the 24-byte signal-processing mode attribute with flags 0.
    const KsAudioRangeAttributes& attributes = AudioRangeAttributes();
    EXPECT_EQ(32u, attributes.Header.Size);
    EXPECT_EQ(1u, attributes.Header.Count);
    EXPECT_EQ(24u, attributes.Mode.Size);
    EXPECT_EQ(0u, attributes.Mode.Flags);
    EXPECT_EQ(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, attributes.Mode.Attribute);

    // Each rate appears twice in a row, for the WAVEFORMATEX range and then the DSOUND range.
    const ULONG rates[] = {44100, 44100, 48000, 48000, 96000, 96000};
    for (ULONG i = 0; i < list.RangeCount(); ++i) {
        SCOPED_TRACE(i);
        const KSDATARANGE_AUDIO& r = list.Range(i);
        // Entry 2i is range i itself and entry 2i+1 the shared attributes block, both compared by
        // address.
        EXPECT_EQ(&r.DataRange, list.DataRanges()[2 * i]);
        EXPECT_EQ(reinterpret_cast<const void*>(&attributes), list.DataRanges()[2 * i + 1]);
        // Every range is 88 bytes, carries the attributes flag and the blob's channel count, and
        // fixes both bit limits and both rate limits to one value.
        EXPECT_EQ(88u, r.DataRange.FormatSize);
        EXPECT_EQ(ULONG{KSDATARANGE_ATTRIBUTES}, r.DataRange.Flags);
        EXPECT_EQ(0u, r.DataRange.SampleSize);
        EXPECT_EQ(KSDATAFORMAT_TYPE_AUDIO, r.DataRange.MajorFormat);
        EXPECT_EQ(KSDATAFORMAT_SUBTYPE_PCM, r.DataRange.SubFormat);
        EXPECT_EQ(i % 2 == 0 ? KSDATAFORMAT_SPECIFIER_WAVEFORMATEX : KSDATAFORMAT_SPECIFIER_DSOUND,
                  r.DataRange.Specifier);
        EXPECT_EQ(8u, r.MaximumChannels);
        EXPECT_EQ(24u, r.MinimumBitsPerSample);
        EXPECT_EQ(24u, r.MaximumBitsPerSample);
        EXPECT_EQ(rates[i], r.MinimumSampleFrequency);
        EXPECT_EQ(rates[i], r.MaximumSampleFrequency);
    }
}

TEST(KsAudioRangeListTest, PcmEntriesOnlyAndAtMost140Ranges) {
    // Blob, compressed request and the {bits, rate} pairs expected, each pair standing for two
    // ranges.
    struct Row {
        const char* name;
        KsFilterBlob blob;
        bool withCompressed;
        std::vector<std::pair<ULONG, ULONG>> pcm;  // {bits, rate} per pair, in order
    };
    KsFilterBlob full = MakeBlob(KS_FILTER_KIND_AUDIO, KS_FILTER_DIRECTION_RENDER, 2, {});
    std::vector<std::pair<ULONG, ULONG>> fullPairs;
    // Types step from KS_FORMAT_TYPE_PCM16 by f % 3 and the expected bits follow the same cycle,
    // 16, 24, 32; rates are distinct, 1000 to 1013 for entry 0 up to 5000 to 5013 for entry 4, so
    // 70 pairs give 140 ranges.
    for (ULONG f = 0; f < 5; ++f) {
        full.Formats[f].Type = KS_FORMAT_TYPE_PCM16 + f % 3;
        full.Formats[f].RateCount = 14;
        for (ULONG r = 0; r < 14; ++r) {
            full.Formats[f].Rates[r] = 1000 * (f + 1) + r;
            fullPairs.push_back({16 + 8 * (f % 3), 1000 * (f + 1) + r});
        }
    }
    full.FormatCount = 5;
    // Counts past what the record holds read as the limits.
    KsFilterBlob overCounted = full;
    // FormatCount 9 and RateCount 200 in every slot, yet the expected pairs are the full blob's,
    // so only five entries and 14 rates each are read.
    overCounted.FormatCount = 9;
    for (KsFilterFormat& f : overCounted.Formats) f.RateCount = 200;

    // In the first row the AC-3, WMA Pro and unknown type 7 entries give no PCM range, and PCM32
    // keeps its blob order, 96000 before 44100, so rates are not sorted. An empty blob gives no
    // ranges even when compressed ranges are asked for.
    const Row rows[] = {
        {"entries in blob order, compressed and unknown types skipped",
         MakeBlob(KS_FILTER_KIND_DIGITAL_AUDIO, KS_FILTER_DIRECTION_RENDER, 2,
                  {{KS_FORMAT_TYPE_PCM16, {48000}},
                   {KS_FORMAT_TYPE_AC3, {48000}},
                   {7, {48000}},
                   {KS_FORMAT_TYPE_PCM32, {96000, 44100}},
                   {KS_FORMAT_TYPE_WMA_PRO, {44100}}}),
         false,
         {{16, 48000}, {32, 96000}, {32, 44100}}},
        {"no entries", MakeBlob(KS_FILTER_KIND_AUDIO, KS_FILTER_DIRECTION_CAPTURE, 2, {}), true, {}},
        {"five entries of 14 rates", full, false, fullPairs},
        {"counts beyond the record", overCounted, false, fullPairs},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KsAudioRangeList list;
        list.Build(row.blob, row.withCompressed);
        // Two ranges per {bits, rate} pair, never more than kMaxPcmRanges.
        ASSERT_EQ(2 * row.pcm.size(), list.RangeCount());
        EXPECT_LE(list.RangeCount(), KsAudioRangeList::kMaxPcmRanges);
        for (size_t p = 0; p < row.pcm.size(); ++p) {
            SCOPED_TRACE(p);
            for (ULONG k = 0; k < 2; ++k) {
                // Both ranges of a pair carry the same bits and rate; only their specifier
                // differs.
                const KSDATARANGE_AUDIO& r = list.Range(static_cast<ULONG>(2 * p + k));
                EXPECT_EQ(row.pcm[p].first, r.MaximumBitsPerSample);
                EXPECT_EQ(row.pcm[p].second, r.MaximumSampleFrequency);
                EXPECT_EQ(KSDATAFORMAT_SUBTYPE_PCM, r.DataRange.SubFormat);
            }
        }
    }
}

TEST(KsAudioRangeListTest, CompressedRangesOnlyOnTheDigitalRenderFilter) {
    // One expected compressed range: its subformat, its specifier and the single rate it fixes.
    struct Compressed {
        GUID subFormat;
        GUID specifier;
        ULONG rate;
    };
    const GUID ac3 = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    const GUID wma = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO;
    const GUID wfx = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const GUID dsound = KSDATAFORMAT_SPECIFIER_DSOUND;
    struct Row {
        const char* name;
        std::initializer_list<Entry> entries;
        bool withCompressed;
        std::vector<Compressed> expected;  // after the PCM ranges
    };
    // AC-3 gives a WAVEFORMATEX and a DSOUND range, only at 48000. WMA Pro gives WAVEFORMATEX
    // ranges only, at 44100 and 48000, other rates dropped; in the first row 44100 comes first
    // although the blob lists 48000 first. Duplicate entries give each range once, and PCM rates
    // never add compressed ranges.
    const Row rows[] = {
        {"AC-3 at 48000, WMA Pro at both rates",
         {{KS_FORMAT_TYPE_PCM24, {48000}}, {KS_FORMAT_TYPE_AC3, {48000}}, {KS_FORMAT_TYPE_WMA_PRO, {48000, 44100}}},
         true,
         {{ac3, wfx, 48000}, {ac3, dsound, 48000}, {wma, wfx, 44100}, {wma, wfx, 48000}}},
        {"not the digital render filter",
         {{KS_FORMAT_TYPE_PCM24, {48000}}, {KS_FORMAT_TYPE_AC3, {48000}}, {KS_FORMAT_TYPE_WMA_PRO, {48000, 44100}}},
         false,
         {}},
        {"AC-3 without 48000, WMA Pro at 48000 only",
         {{KS_FORMAT_TYPE_AC3, {44100, 96000}}, {KS_FORMAT_TYPE_WMA_PRO, {96000, 48000}}},
         true,
         {{wma, wfx, 48000}}},
        {"rates of PCM entries do not count", {{KS_FORMAT_TYPE_PCM16, {44100, 48000}}}, true, {}},
        {"two AC-3 entries give one pair",
         {{KS_FORMAT_TYPE_AC3, {48000}}, {KS_FORMAT_TYPE_AC3, {48000}}},
         true,
         {{ac3, wfx, 48000}, {ac3, dsound, 48000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A digital render blob of 8 channels in every row; the row's request alone decides
        // whether compressed ranges are added.
        const KsFilterBlob blob =
            MakeBlob(KS_FILTER_KIND_DIGITAL_AUDIO, KS_FILTER_DIRECTION_RENDER, 8, row.entries);
        // The PCM-only build of the same blob gives the count that compressed ranges follow.
        KsAudioRangeList pcmOnly;
        pcmOnly.Build(blob, false);
        KsAudioRangeList list;
        list.Build(blob, row.withCompressed);
        // Compressed ranges come after all PCM ranges, so their number is the difference from the
        // PCM-only build.
        ASSERT_EQ(pcmOnly.RangeCount() + row.expected.size(), list.RangeCount());
        EXPECT_EQ(2 * list.RangeCount(), list.DataRangesCount());
        for (size_t i = 0; i < row.expected.size(); ++i) {
            SCOPED_TRACE(i);
            const ULONG at = pcmOnly.RangeCount() + static_cast<ULONG>(i);
            const KSDATARANGE_AUDIO& r = list.Range(at);
            EXPECT_EQ(&r.DataRange, list.DataRanges()[2 * at]);
            EXPECT_EQ(reinterpret_cast<const void*>(&AudioRangeAttributes()), list.DataRanges()[2 * at + 1]);
            EXPECT_EQ(88u, r.DataRange.FormatSize);
            EXPECT_EQ(ULONG{KSDATARANGE_ATTRIBUTES}, r.DataRange.Flags);
            EXPECT_EQ(KSDATAFORMAT_TYPE_AUDIO, r.DataRange.MajorFormat);
            EXPECT_EQ(row.expected[i].subFormat, r.DataRange.SubFormat);
            EXPECT_EQ(row.expected[i].specifier, r.DataRange.Specifier);
            // Compressed ranges are stereo 16-bit whatever the blob's 8 channels.
            EXPECT_EQ(2u, r.MaximumChannels);
            EXPECT_EQ(16u, r.MinimumBitsPerSample);
            EXPECT_EQ(16u, r.MaximumBitsPerSample);
            EXPECT_EQ(row.expected[i].rate, r.MinimumSampleFrequency);
            EXPECT_EQ(row.expected[i].rate, r.MaximumSampleFrequency);
        }
    }
}

TEST(KsAudioRangeRulesTest, TakesDirectionAndTheTwoChannelFlagsFromTheBlob) {
    // A capture blob with the reject-mono flag and the no-intersect-handler flag; only the first
    // shows in the rules.
    KsFilterBlob blob = MakeBlob(KS_FILTER_KIND_AUDIO, KS_FILTER_DIRECTION_CAPTURE, 2, {});
    blob.Flags = KS_FILTER_FLAG_REJECT_MONO | KS_FILTER_FLAG_NO_INTERSECT_HANDLER;
    KsAudioRangeRules rules = KsAudioRangeRules::FromBlob(blob);
    EXPECT_EQ(KS_FILTER_DIRECTION_CAPTURE, rules.Direction);
    EXPECT_FALSE(rules.IsRender());
    EXPECT_TRUE(rules.RefuseMono);
    EXPECT_FALSE(rules.ExactChannelCount);

    // With render and only the exact-count flag, RefuseMono reads false again: the rules follow
    // the blob's current flags alone.
    blob.Direction = KS_FILTER_DIRECTION_RENDER;
    blob.Flags = KS_FILTER_FLAG_EXACT_CHANNEL_COUNT;
    rules = KsAudioRangeRules::FromBlob(blob);
    EXPECT_TRUE(rules.IsRender());
    EXPECT_FALSE(rules.RefuseMono);
    EXPECT_TRUE(rules.ExactChannelCount);
}

// ---------------------------------------------------------------------------
// Audio intersection

TEST(KsAudioIntersectionTest, ProposesWaveFormatExtensibleAfterEitherSpecifier) {
    // The specifier of our range, the proposal size expected and the offset of its wave format.
    struct Row {
        const char* name;
        GUID specifier;
        ULONG size;
        ULONG waveAt;
    };
    const Row rows[] = {
        {"WAVEFORMATEX", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 104, 64},
        {"DSOUND", KSDATAFORMAT_SPECIFIER_DSOUND, 112, 72},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Our range is 8 channels of 24 bits at 48000 in the row's specifier; the caller asks for
        // stereo at the same bits and rate with a WAVEFORMATEX specifier.
        const KSDATARANGE_AUDIO ours = FixedRange(row.specifier, 8, 24, 48000);
        const KSDATARANGE_AUDIO caller = FixedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 24, 48000);
        const Answer a = Intersect(Rules(KS_FILTER_DIRECTION_RENDER), caller, ours);
        ASSERT_EQ(STATUS_SUCCESS, a.status);
        // The proposal is 64 + 40 = 104 bytes after WAVEFORMATEX and 72 + 40 = 112 after DSOUND,
        // and the reported size equals it.
        EXPECT_EQ(row.size, a.size);

        const KSDATAFORMAT h = a.Header();
        EXPECT_EQ(row.size, h.FormatSize);
        EXPECT_EQ(0u, h.Flags);
        // SampleSize equals the proposal's block alignment: 2 channels × 32-bit containers / 8 = 8
        // bytes.
        EXPECT_EQ(8u, h.SampleSize);
        EXPECT_EQ(KSDATAFORMAT_TYPE_AUDIO, h.MajorFormat);
        EXPECT_EQ(KSDATAFORMAT_SUBTYPE_PCM, h.SubFormat);
        EXPECT_EQ(row.specifier, h.Specifier);
        // For DSOUND the eight bytes of the DirectSound description are zero; for WAVEFORMATEX the
        // loop does not run.
        for (ULONG i = 64; i < row.waveAt; ++i) EXPECT_EQ(0, a.out[i]) << i;  // the DirectSound description

        // The wave format follows the specifier's offset, 64 or 72.
        const WAVEFORMATEXTENSIBLE w = a.Wave(row.waveAt);
        EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, w.Format.wFormatTag);
        EXPECT_EQ(2, w.Format.nChannels);
        EXPECT_EQ(48000u, w.Format.nSamplesPerSec);
        // 8 bytes per block × 48000 = 384000 bytes per second.
        EXPECT_EQ(384000u, w.Format.nAvgBytesPerSec);
        EXPECT_EQ(8, w.Format.nBlockAlign);
        EXPECT_EQ(32, w.Format.wBitsPerSample);  // 24 bits travel in 32-bit containers
        EXPECT_EQ(22, w.Format.cbSize);
        EXPECT_EQ(24, w.Samples.wValidBitsPerSample);
        EXPECT_EQ(ULONG{KSAUDIO_SPEAKER_STEREO}, w.dwChannelMask);
        EXPECT_EQ(KSDATAFORMAT_SUBTYPE_PCM, w.SubFormat);
        // Bytes after the proposal keep the fill value: the handler writes exactly size bytes.
        for (ULONG i = row.size; i < a.out.size(); ++i) ASSERT_EQ(kUntouched, a.out[i]) << i;
    }
}

TEST(KsAudioIntersectionTest, CallerRangesAgainstTheFilterRules) {
    const GUID wfx = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const ULONG render = KS_FILTER_DIRECTION_RENDER;
    const ULONG capture = KS_FILTER_DIRECTION_CAPTURE;
    // The rules and both ranges, the status expected and, on success, the proposal's channels,
    // rate, valid bits and container bits.
    struct Row {
        const char* name;
        KsAudioRangeRules rules;
        KSDATARANGE_AUDIO ours;
        KSDATARANGE_AUDIO caller;
        NTSTATUS status;
        USHORT channels;  // of the proposal
        ULONG rate;
        USHORT validBits;
        USHORT containerBits;
    };
    // Render takes fewer channels up to our maximum, but a 2-channel range refuses mono while an
    // 8-channel one takes it; capture and the exact-count rule want the caller's count equal to
    // ours. Our single rate and bit depth have to lie inside the caller's spans, and the proposal
    // then carries ours, with 24 bits in 32-bit containers. A caller's DSOUND range matches our
    // WAVEFORMATEX range, but our range with specifier NONE matches nothing.
    const Row rows[] = {
        {"render takes fewer channels", Rules(render), FixedRange(wfx, 8, 24, 48000), FixedRange(wfx, 2, 24, 48000),
         STATUS_SUCCESS, 2, 48000, 24, 32},
        {"render takes all channels", Rules(render), FixedRange(wfx, 8, 24, 48000), FixedRange(wfx, 8, 24, 48000),
         STATUS_SUCCESS, 8, 48000, 24, 32},
        {"render refuses more channels", Rules(render), FixedRange(wfx, 8, 24, 48000),
         FixedRange(wfx, 9, 24, 48000), STATUS_NO_MATCH},
        {"stereo render takes stereo only", Rules(render), FixedRange(wfx, 2, 16, 48000),
         FixedRange(wfx, 1, 16, 48000), STATUS_NO_MATCH},
        {"mono render", Rules(render), FixedRange(wfx, 1, 16, 48000), FixedRange(wfx, 1, 16, 48000),
         STATUS_SUCCESS, 1, 48000, 16, 16},
        {"capture refuses fewer channels", Rules(capture), FixedRange(wfx, 8, 24, 48000),
         FixedRange(wfx, 2, 24, 48000), STATUS_NO_MATCH},
        {"capture takes all channels", Rules(capture), FixedRange(wfx, 8, 24, 48000), FixedRange(wfx, 8, 24, 48000),
         STATUS_SUCCESS, 8, 48000, 24, 32},
        {"exact count refuses fewer", Rules(render, false, true), FixedRange(wfx, 8, 16, 48000),
         FixedRange(wfx, 6, 16, 48000), STATUS_NO_MATCH},
        {"exact count takes equal", Rules(render, false, true), FixedRange(wfx, 8, 16, 48000),
         FixedRange(wfx, 8, 16, 48000), STATUS_SUCCESS, 8, 48000, 16, 16},
        {"refuse mono", Rules(render, true), FixedRange(wfx, 8, 16, 48000), FixedRange(wfx, 1, 16, 48000),
         STATUS_NO_MATCH},
        {"mono allowed", Rules(render), FixedRange(wfx, 8, 16, 48000), FixedRange(wfx, 1, 16, 48000),
         STATUS_SUCCESS, 1, 48000, 16, 16},
        {"no channel", Rules(render), FixedRange(wfx, 8, 16, 48000), FixedRange(wfx, 0, 16, 48000),
         STATUS_NO_MATCH},
        {"rates apart", Rules(render), FixedRange(wfx, 2, 16, 48000), FixedRange(wfx, 2, 16, 44100),
         STATUS_NO_MATCH},
        {"rates apart above", Rules(render), FixedRange(wfx, 2, 16, 48000), FixedRange(wfx, 2, 16, 96000),
         STATUS_NO_MATCH},
        {"caller rate span", Rules(render), FixedRange(wfx, 2, 16, 48000),
         AudioRange(wfx, 2, 16, 16, 8000, 192000), STATUS_SUCCESS, 2, 48000, 16, 16},
        {"bits apart", Rules(render), FixedRange(wfx, 2, 24, 48000), FixedRange(wfx, 2, 16, 48000),
         STATUS_NO_MATCH},
        {"bits apart above", Rules(render), FixedRange(wfx, 2, 16, 48000), FixedRange(wfx, 2, 24, 48000),
         STATUS_NO_MATCH},
        {"caller bit span", Rules(render), FixedRange(wfx, 2, 32, 48000), AudioRange(wfx, 2, 8, 32, 48000, 48000),
         STATUS_SUCCESS, 2, 48000, 32, 32},
        {"caller's DSOUND range", Rules(render), FixedRange(wfx, 2, 16, 44100),
         FixedRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 44100), STATUS_SUCCESS, 2, 44100, 16, 16},
        {"our range of another specifier", Rules(render), FixedRange(KSDATAFORMAT_SPECIFIER_NONE, 2, 16, 48000),
         FixedRange(wfx, 2, 16, 48000), STATUS_NO_MATCH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer a = Intersect(row.rules, row.caller, row.ours);
        ASSERT_EQ(row.status, a.status);
        // A refusal writes no byte of the buffer.
        if (row.status != STATUS_SUCCESS) {
            for (UCHAR b : a.out) ASSERT_EQ(kUntouched, b);
            continue;
        }
        // The wave format sits at 64, since every row's range of ours uses WAVEFORMATEX or is
        // refused.
        const WAVEFORMATEXTENSIBLE w = a.Wave();
        EXPECT_EQ(row.channels, w.Format.nChannels);
        EXPECT_EQ(row.rate, w.Format.nSamplesPerSec);
        EXPECT_EQ(row.validBits, w.Samples.wValidBitsPerSample);
        EXPECT_EQ(row.containerBits, w.Format.wBitsPerSample);
        // Block alignment and byte rate follow the container bits: for the 8-channel capture row,
        // 8 × 32 / 8 = 32 bytes and 32 × 48000 = 1536000 bytes per second.
        EXPECT_EQ(row.channels * row.containerBits / 8, w.Format.nBlockAlign);
        EXPECT_EQ(w.Format.nBlockAlign * row.rate, w.Format.nAvgBytesPerSec);
        // The mask is whatever GetChannelMask gives for the direction and count; for 8 capture
        // channels the mask table below gives 0.
        EXPECT_EQ(GetChannelMask(row.rules.Direction, row.channels), w.dwChannelMask);
    }
}

// A caller range is only read as an audio range when it names a specifier
// and is long enough to be one; a wildcard range takes ours whole.
TEST(KsAudioIntersectionTest, ShortAndWildcardCallerRanges) {
    // Our range is 8 channels, 16 bits, 44100. The wildcard caller has null major format,
    // subformat and specifier and asks for mono 8-bit at 8000, none of which shows in the
    // proposals below.
    const KSDATARANGE_AUDIO ours = FixedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 16, 44100);
    KSDATARANGE_AUDIO wildcard = FixedRange(GUID_NULL, 1, 8, 8000);
    wildcard.DataRange.MajorFormat = GUID_NULL;
    wildcard.DataRange.SubFormat = GUID_NULL;
    // The caller's range, the length its record is cut to, the rules and the status expected.
    struct Row {
        const char* name;
        KSDATARANGE_AUDIO caller;
        ULONG callerSize;
        KsAudioRangeRules rules;
        NTSTATUS status;
    };
    // A wildcard specifier is accepted whether its record is the 64-byte header or the full 88
    // bytes, even with mono refused; with a real specifier, 64 and 87 bytes are both too short to
    // be read as an audio range and are refused.
    const Row rows[] = {
        {"header only, wildcard specifier", wildcard, 64, Rules(KS_FILTER_DIRECTION_RENDER, true), STATUS_SUCCESS},
        {"full wildcard range asking for mono", wildcard, 88, Rules(KS_FILTER_DIRECTION_RENDER, true),
         STATUS_SUCCESS},
        {"header only with a specifier", FixedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 44100), 64,
         Rules(KS_FILTER_DIRECTION_RENDER), STATUS_NO_MATCH},
        {"one byte short of an audio range", FixedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 44100), 87,
         Rules(KS_FILTER_DIRECTION_RENDER), STATUS_NO_MATCH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Of writes callerSize into FormatSize, so the handler sees the shortened length, not the
        // 88 bytes of a full range.
        Record caller = Record::Of(row.caller, row.callerSize);
        // A buffer of 104 bytes holds exactly the WAVEFORMATEX proposal.
        const Answer a = Intersect(row.rules, caller, ours, 104);
        ASSERT_EQ(row.status, a.status);
        if (row.status != STATUS_SUCCESS) continue;
        const WAVEFORMATEXTENSIBLE w = a.Wave();
        EXPECT_EQ(8, w.Format.nChannels);
        EXPECT_EQ(44100u, w.Format.nSamplesPerSec);
        EXPECT_EQ(16, w.Format.wBitsPerSample);
        // A wildcard gets our whole range: 8 channels at 44100 with the 7.1 surround mask, the
        // render mask the mask table gives for 8 channels.
        EXPECT_EQ(ULONG{KSAUDIO_SPEAKER_7POINT1_SURROUND}, w.dwChannelMask);
    }
}

TEST(KsAudioIntersectionTest, OurRangeMustBeAnAudioRange) {
    const KSDATARANGE_AUDIO ours = FixedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 48000);
    // The caller is our full range, so only the 64-byte copy of ours, too short for an audio
    // range, can cause the refusal; no size is reported either.
    Record caller = Record::Of(ours);
    Record shortOurs = Record::Of(ours, 64);
    std::vector<UCHAR> out(104, kUntouched);
    ULONG size = 0;
    EXPECT_EQ(STATUS_NO_MATCH, AudioDataIntersection(Rules(KS_FILTER_DIRECTION_RENDER), nullptr, nullptr,
                                                     caller.Range(), shortOurs.Range(), 104, out.data(), &size));
    EXPECT_EQ(0u, size);
}

TEST(KsAudioIntersectionTest, SizeAnswers) {
    struct Row {
        const char* name;
        GUID specifier;
        ULONG bufferSize;
        NTSTATUS status;
        ULONG size;
    };
    const GUID wfx = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const GUID dsound = KSDATAFORMAT_SPECIFIER_DSOUND;
    // A zero buffer is a size query answered with BUFFER_OVERFLOW, a smaller buffer gets
    // BUFFER_TOO_SMALL, and both report the full size, 104 or 112 by specifier; an exact or larger
    // buffer succeeds.
    const Row rows[] = {
        {"size query", wfx, 0, STATUS_BUFFER_OVERFLOW, 104},
        {"size query, DSOUND", dsound, 0, STATUS_BUFFER_OVERFLOW, 112},
        {"50 bytes", wfx, 50, STATUS_BUFFER_TOO_SMALL, 104},
        {"one byte short", wfx, 103, STATUS_BUFFER_TOO_SMALL, 104},
        {"one byte short, DSOUND", dsound, 111, STATUS_BUFFER_TOO_SMALL, 112},
        {"exact", wfx, 104, STATUS_SUCCESS, 104},
        {"exact, DSOUND", dsound, 112, STATUS_SUCCESS, 112},
        {"room to spare", wfx, 4096, STATUS_SUCCESS, 104},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Caller and ours have the same channels, bits and rate, so only the buffer size and the
        // specifier change between rows.
        const Answer a = Intersect(Rules(KS_FILTER_DIRECTION_RENDER), FixedRange(wfx, 2, 16, 48000),
                                   FixedRange(row.specifier, 2, 16, 48000), row.bufferSize);
        EXPECT_EQ(row.status, a.status);
        EXPECT_EQ(row.size, a.size);
        // Neither size answer writes any byte of the buffer.
        if (row.status != STATUS_SUCCESS) {
            for (UCHAR b : a.out) ASSERT_EQ(kUntouched, b);
        }
    }
}

// The size query must not announce a format that the request itself would
// refuse: a refused mono range is refused at the query already.
TEST(KsAudioIntersectionTest, SizeQueryRefusesWhatTheRequestRefuses) {
    const KSDATARANGE_AUDIO ours = FixedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 16, 48000);
    const KSDATARANGE_AUDIO mono = FixedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 1, 16, 48000);
    // Buffers of 0, 50 and 104 bytes would otherwise get the overflow, too-small and success
    // answers; a mono caller under refuse-mono gets STATUS_NO_MATCH and size 0 from each.
    for (ULONG bufferSize : {0u, 50u, 104u}) {
        SCOPED_TRACE(bufferSize);
        const Answer a = Intersect(Rules(KS_FILTER_DIRECTION_RENDER, true), mono, ours, bufferSize);
        EXPECT_EQ(STATUS_NO_MATCH, a.status);
        EXPECT_EQ(0u, a.size);
    }
}

TEST(KsAudioIntersectionTest, CompressedRangeProposesItsOwnSubformat) {
    struct Row {
        const char* name;
        GUID subFormat;
        ULONG rate;
    };
    const Row rows[] = {
        {"AC-3", KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, 48000},
        {"WMA Pro", KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, 44100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Our compressed range also serves as the caller's range, so channels, bits and rate
        // always meet.
        const KSDATARANGE_AUDIO ours = FixedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, row.rate, row.subFormat);
        const Answer a = Intersect(Rules(KS_FILTER_DIRECTION_RENDER), ours, ours);
        ASSERT_EQ(STATUS_SUCCESS, a.status);
        // The subformat appears both in the KSDATAFORMAT header and in the extensible SubFormat; 2
        // channels of 16 bits give a 4-byte block.
        EXPECT_EQ(row.subFormat, a.Header().SubFormat);
        const WAVEFORMATEXTENSIBLE w = a.Wave();
        EXPECT_EQ(row.subFormat, w.SubFormat);
        EXPECT_EQ(16, w.Format.wBitsPerSample);
        EXPECT_EQ(4, w.Format.nBlockAlign);
    }
}

// What the intersection proposes is what the format check then accepts.
TEST(KsAudioIntersectionTest, ProposalsPassTheFormatCheck) {
    struct Row {
        const char* name;
        KsFilterBlob blob;
        bool withCompressed;
        ULONG formatCode;
    };
    // Each class of blob with the format code expected; the 24-bit capture row gets the 24-in-32
    // code, because the intersection proposes 32-bit containers for 24 bits.
    const Row rows[] = {
        {"PCM 16", MakeBlob(KS_FILTER_KIND_AUDIO, KS_FILTER_DIRECTION_RENDER, 2, {{KS_FORMAT_TYPE_PCM16, {48000}}}),
         false, KS_PIN_FORMAT_PCM16},
        {"PCM 24", MakeBlob(KS_FILTER_KIND_AUDIO, KS_FILTER_DIRECTION_CAPTURE, 6, {{KS_FORMAT_TYPE_PCM24, {96000}}}),
         false, KS_PIN_FORMAT_PCM24_IN_32},
        {"PCM 32", MakeBlob(KS_FILTER_KIND_AUDIO, KS_FILTER_DIRECTION_RENDER, 8, {{KS_FORMAT_TYPE_PCM32, {44100}}}),
         false, KS_PIN_FORMAT_PCM32},
        {"AC-3", MakeBlob(KS_FILTER_KIND_DIGITAL_AUDIO, KS_FILTER_DIRECTION_RENDER, 2, {{KS_FORMAT_TYPE_AC3, {48000}}}),
         true, KS_PIN_FORMAT_AC3},
        {"WMA Pro",
         MakeBlob(KS_FILTER_KIND_DIGITAL_AUDIO, KS_FILTER_DIRECTION_RENDER, 2, {{KS_FORMAT_TYPE_WMA_PRO, {44100}}}),
         true, KS_PIN_FORMAT_WMA_PRO},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KsAudioRangeList list;
        list.Build(row.blob, row.withCompressed);
        // Every blob has to produce at least one range, or the loop below would pass without
        // checking anything.
        ASSERT_GT(list.RangeCount(), 0u);
        const KsAudioRangeRules rules = KsAudioRangeRules::FromBlob(row.blob);
        for (ULONG i = 0; i < list.RangeCount(); ++i) {
            SCOPED_TRACE(i);
            const KSDATARANGE_AUDIO& ours = list.Range(i);
            // Each range is intersected with itself under the blob's own rules, as for a client
            // offering exactly that range.
            const Answer a = Intersect(rules, ours, ours);
            ASSERT_EQ(STATUS_SUCCESS, a.status);
            // The proposal is copied into a record of exactly its size before the format check
            // reads it.
            Record format(a.size);
            std::memcpy(format.Bytes(), a.out.data(), a.size);
            KsAudioPinFormat pin;
            // Checked with speaker set and with the same range as ours that produced the proposal.
            ASSERT_EQ(STATUS_SUCCESS, AudioPinSetDataFormat(&pin, row.blob, true,
                                                            reinterpret_cast<KSDATAFORMAT*>(format.Bytes()),
                                                            &ours.DataRange));
            EXPECT_EQ(row.formatCode, pin.FormatCode);
            // The rate the pin keeps is the range's single rate.
            EXPECT_EQ(ours.MaximumSampleFrequency, pin.SampleRate);
        }
    }
}

// ---------------------------------------------------------------------------
// MIDI intersection

KSDATARANGE_MUSIC MusicRange(const GUID& technology) {
    // A complete music range of its own size: MIDI subformat, no specifier, the given technology
    // and a channel mask with all 32 bits set.
    KSDATARANGE_MUSIC r{};
    r.DataRange.FormatSize = sizeof r;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    r.Technology = technology;
    r.ChannelMask = 0xFFFFFFFFu;
    return r;
}

TEST(KsMidiIntersectionTest, MusicRangesOfTheSameTechnology) {
    // KSMEDIUMSETID_Standard stands for a technology other than the port technology.
    const GUID otherTechnology = KSMEDIUMSETID_Standard;
    // The wildcard has a null specifier and, in its row, only a 64-byte record, so its technology
    // is not in the record at all.
    KSDATARANGE_MUSIC wildcard = MusicRange(otherTechnology);
    wildcard.DataRange.Specifier = GUID_NULL;
    struct Row {
        const char* name;
        KSDATARANGE_MUSIC caller;
        ULONG callerSize;
        ULONG oursSize;
        ULONG bufferSize;
        NTSTATUS status;
        ULONG size;
    };
    // Both records have to reach 96 bytes before technologies are compared: an 88-byte caller or a
    // 64-byte range of ours is refused. The proposal is always a bare 64-byte KSDATAFORMAT; a zero
    // buffer is a size query answered with BUFFER_OVERFLOW, and 63 bytes get BUFFER_TOO_SMALL,
    // both reporting 64.
    const Row rows[] = {
        {"same technology", MusicRange(KSMUSIC_TECHNOLOGY_PORT), 96, 96, 64, STATUS_SUCCESS, 64},
        {"room to spare", MusicRange(KSMUSIC_TECHNOLOGY_PORT), 96, 96, 100, STATUS_SUCCESS, 64},
        {"another technology", MusicRange(otherTechnology), 96, 96, 64, STATUS_NO_MATCH, 0},
        {"caller not a music range", MusicRange(KSMUSIC_TECHNOLOGY_PORT), 88, 96, 64, STATUS_NO_MATCH, 0},
        {"our range not a music range", MusicRange(KSMUSIC_TECHNOLOGY_PORT), 96, 64, 64, STATUS_NO_MATCH, 0},
        {"wildcard header asks nothing", wildcard, 64, 96, 64, STATUS_SUCCESS, 64},
        {"size query", MusicRange(KSMUSIC_TECHNOLOGY_PORT), 96, 96, 0, STATUS_BUFFER_OVERFLOW, 64},
        {"too small", MusicRange(KSMUSIC_TECHNOLOGY_PORT), 96, 96, 63, STATUS_BUFFER_TOO_SMALL, 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Record caller = Record::Of(row.caller, row.callerSize);
        Record ours = Record::Of(MusicRange(KSMUSIC_TECHNOLOGY_PORT), row.oursSize);
        // A zero buffer size leaves out empty and passes a null pointer below.
        std::vector<UCHAR> out(row.bufferSize, kUntouched);
        ULONG size = 0;
        ASSERT_EQ(row.status, MidiDataIntersection(nullptr, nullptr, caller.Range(), ours.Range(), row.bufferSize,
                                                   row.bufferSize ? out.data() : nullptr, &size));
        EXPECT_EQ(row.size, size);
        if (row.status != STATUS_SUCCESS) {
            for (UCHAR b : out) ASSERT_EQ(kUntouched, b);
            continue;
        }
        // The proposal header is copied out and every field compared, reserved field included.
        KSDATAFORMAT f;
        std::memcpy(&f, out.data(), sizeof f);
        EXPECT_EQ(64u, f.FormatSize);
        EXPECT_EQ(0u, f.Flags);
        EXPECT_EQ(0u, f.SampleSize);
        EXPECT_EQ(0u, f.Reserved);
        EXPECT_EQ(KSDATAFORMAT_TYPE_MUSIC, f.MajorFormat);
        EXPECT_EQ(KSDATAFORMAT_SUBTYPE_MIDI, f.SubFormat);
        EXPECT_EQ(KSDATAFORMAT_SPECIFIER_NONE, f.Specifier);
        // With a 100-byte buffer the last 36 bytes keep the fill value.
        for (size_t i = 64; i < out.size(); ++i) ASSERT_EQ(kUntouched, out[i]);
    }
}

// ---------------------------------------------------------------------------
// Audio format check

class KsAudioSetDataFormatTest : public ::testing::Test {
protected:
    // An 8-channel render device: 16-bit at 44100 and 48000, then 24-bit at
    // 48000 (so a 24-bit format at 44100 fits no entry), 32-bit at 96000.
    const KsFilterBlob pcm_ = MakeBlob(KS_FILTER_KIND_AUDIO, KS_FILTER_DIRECTION_RENDER, 8,
                                       {{KS_FORMAT_TYPE_PCM16, {44100, 48000}},
                                        {KS_FORMAT_TYPE_PCM24, {48000}},
                                        {KS_FORMAT_TYPE_PCM32, {96000}}});
    // A stereo digital render device with both compressed entries.
    const KsFilterBlob digital_ = MakeBlob(KS_FILTER_KIND_DIGITAL_AUDIO, KS_FILTER_DIRECTION_RENDER, 8,
                                           {{KS_FORMAT_TYPE_PCM16, {48000}},
                                            {KS_FORMAT_TYPE_AC3, {48000}},
                                            {KS_FORMAT_TYPE_WMA_PRO, {44100, 48000}}});
    // Our range for WAVEFORMATEX formats: 8 channels, 16 bits, 44100. Rows below pair it with
    // formats at 48000 or 96000 and with 24 or 32 bits that still succeed, so its own rate and
    // bits do not limit them.
    const KSDATARANGE_AUDIO wfxRange_ = FixedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 16, 44100);
    // The same range with the DSOUND specifier, for formats after a DirectSound description.
    const KSDATARANGE_AUDIO dsoundRange_ = FixedRange(KSDATAFORMAT_SPECIFIER_DSOUND, 8, 16, 44100);

    // Builds a format record of exactly its stated size and checks it against the blob and our
    // range; speaker defaults to true, the speaker rules of the channel map.
    static NTSTATUS Set(KsAudioPinFormat* pin, const KsFilterBlob& blob, const FormatSpec& spec,
                        const KSDATARANGE_AUDIO& range, bool speaker = true) {
        Record format = MakeFormat(spec);
        return AudioPinSetDataFormat(pin, blob, speaker, reinterpret_cast<KSDATAFORMAT*>(format.Bytes()),
                                     &range.DataRange);
    }
};

TEST_F(KsAudioSetDataFormatTest, EveryRowOfTheFormatCodeTable) {
    const GUID ac3 = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    const GUID wma = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO;
    const USHORT ext = WAVE_FORMAT_EXTENSIBLE;
    const GUID wfx = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const GUID dsound = KSDATAFORMAT_SPECIFIER_DSOUND;
    // Which blob the row uses, the format to check and the sample type and format code expected.
    struct Row {
        const char* name;
        bool digital;
        FormatSpec format;
        ULONG sampleType;
        ULONG formatCode;
    };
    // With a plain tag the valid bits are not in the record, so the container decides: 24 gives
    // the packed code, 32 the 32-bit code; extensible records with 32-bit containers and 24 valid
    // bits give 24-in-32. AC-3 and WMA Pro need the digital blob and their own subformat, named by
    // tag or by the extensible SubFormat.
    const Row rows[] = {
        {"PCM 16", false, {wfx, WAVE_FORMAT_PCM, 2, 48000, 16, 16}, KS_FORMAT_TYPE_PCM16, KS_PIN_FORMAT_PCM16},
        {"PCM 16 extensible", false, {wfx, ext, 8, 44100, 16, 16}, KS_FORMAT_TYPE_PCM16, KS_PIN_FORMAT_PCM16},
        {"PCM 24 packed", false, {wfx, WAVE_FORMAT_PCM, 2, 48000, 24, 0}, KS_FORMAT_TYPE_PCM24,
         KS_PIN_FORMAT_PCM24_PACKED},
        {"PCM 24 packed extensible", false, {wfx, ext, 2, 48000, 24, 24}, KS_FORMAT_TYPE_PCM24,
         KS_PIN_FORMAT_PCM24_PACKED},
        {"PCM 24 in 32", false, {wfx, ext, 2, 48000, 32, 24}, KS_FORMAT_TYPE_PCM24, KS_PIN_FORMAT_PCM24_IN_32},
        {"PCM 32", false, {wfx, WAVE_FORMAT_PCM, 6, 96000, 32, 0}, KS_FORMAT_TYPE_PCM32, KS_PIN_FORMAT_PCM32},
        {"PCM 32 extensible", false, {wfx, ext, 8, 96000, 32, 32}, KS_FORMAT_TYPE_PCM32, KS_PIN_FORMAT_PCM32},
        {"PCM 24 in 32 after a DirectSound description", false, {dsound, ext, 2, 48000, 32, 24},
         KS_FORMAT_TYPE_PCM24, KS_PIN_FORMAT_PCM24_IN_32},
        {"PCM 16 after a DirectSound description", false, {dsound, WAVE_FORMAT_PCM, 2, 44100, 16, 0},
         KS_FORMAT_TYPE_PCM16, KS_PIN_FORMAT_PCM16},
        {"AC-3", true, {wfx, WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 16, 0, ac3}, KS_FORMAT_TYPE_AC3,
         KS_PIN_FORMAT_AC3},
        {"AC-3 extensible", true, {wfx, ext, 2, 48000, 16, 16, ac3}, KS_FORMAT_TYPE_AC3, KS_PIN_FORMAT_AC3},
        {"WMA Pro", true, {wfx, WAVE_FORMAT_WMASPDIF, 2, 44100, 16, 0, wma}, KS_FORMAT_TYPE_WMA_PRO,
         KS_PIN_FORMAT_WMA_PRO},
        {"WMA Pro extensible", true, {wfx, ext, 2, 48000, 16, 16, wma}, KS_FORMAT_TYPE_WMA_PRO,
         KS_PIN_FORMAT_WMA_PRO},
        {"PCM 16 on the digital device", true, {wfx, WAVE_FORMAT_PCM, 2, 48000, 16, 0}, KS_FORMAT_TYPE_PCM16,
         KS_PIN_FORMAT_PCM16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KsAudioPinFormat pin;
        // DSOUND formats go with the DSOUND range and others with the WAVEFORMATEX range, since a
        // specifier other than the range's is refused.
        const KSDATARANGE_AUDIO& range = row.format.specifier == dsound ? dsoundRange_ : wfxRange_;
        ASSERT_EQ(STATUS_SUCCESS, Set(&pin, row.digital ? digital_ : pcm_, row.format, range));
        // The pin keeps the format's own rate, not the range's.
        EXPECT_EQ(row.format.rate, pin.SampleRate);
        EXPECT_EQ(row.sampleType, pin.SampleType);
        EXPECT_EQ(row.formatCode, pin.FormatCode);
        // DeviceChannels is the blob's 8 channels and StreamChannels the format's count.
        EXPECT_EQ(8u, pin.ChannelMap.DeviceChannels);
        EXPECT_EQ(row.format.channels, pin.ChannelMap.StreamChannels);
    }
}

TEST_F(KsAudioSetDataFormatTest, RefusalsKeepTheEarlierFormat) {
    const GUID wfx = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const GUID dsound = KSDATAFORMAT_SPECIFIER_DSOUND;
    const USHORT ext = WAVE_FORMAT_EXTENSIBLE;
    const GUID ac3 = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    KSDATARANGE_AUDIO musicRange = wfxRange_;
    musicRange.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    KSDATARANGE_AUDIO shortRange = wfxRange_;
    shortRange.DataRange.FormatSize = 64;
    // Each row takes an earlier accepted format and then offers this refused format with the given
    // range.
    struct Row {
        const char* name;
        bool digital;
        FormatSpec format;
        const KSDATARANGE_AUDIO* range;
    };
    // 24 valid bits in 32 at 44100 fit no PCM24 entry, though the PCM16 entry lists 44100. With
    // the extensible tag, 82 bytes hold only a WAVEFORMATEX; 81, 89 and 104 fall below the natural
    // 82, 90 and 112. AC-3 at 44100 is refused although WMA Pro lists that rate. Three channels
    // have no speaker map on 8 device channels.
    const Row rows[] = {
        {"rate not listed", false, {wfx, WAVE_FORMAT_PCM, 2, 22050, 16, 0}, &wfxRange_},
        {"listed rate of an entry that does not fit", false, {wfx, ext, 2, 44100, 32, 24}, &wfxRange_},
        {"no channel", false, {wfx, WAVE_FORMAT_PCM, 0, 48000, 16, 0}, &wfxRange_},
        {"more channels than the device", false, {wfx, WAVE_FORMAT_PCM, 9, 48000, 16, 0}, &wfxRange_},
        {"16 bits in 32", false, {wfx, ext, 2, 48000, 32, 16}, &wfxRange_},
        {"20 valid bits", false, {wfx, ext, 2, 48000, 24, 20}, &wfxRange_},
        {"floating point tag", false, {wfx, WAVE_FORMAT_IEEE_FLOAT, 2, 96000, 32, 0}, &wfxRange_},
        {"floating point subformat", false,
         {wfx, ext, 2, 96000, 32, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT}, &wfxRange_},
        {"extensible tag in a WAVEFORMATEX", false, {wfx, ext, 2, 48000, 16, 16, KSDATAFORMAT_SUBTYPE_PCM, 82},
         &wfxRange_},
        {"shorter than a WAVEFORMATEX", false, {wfx, WAVE_FORMAT_PCM, 2, 48000, 16, 0, KSDATAFORMAT_SUBTYPE_PCM, 81},
         &wfxRange_},
        {"DirectSound format shorter than its extensible", false,
         {dsound, ext, 2, 48000, 32, 24, KSDATAFORMAT_SUBTYPE_PCM, 104}, &dsoundRange_},
        {"DirectSound format shorter than its WAVEFORMATEX", false,
         {dsound, WAVE_FORMAT_PCM, 2, 44100, 16, 0, KSDATAFORMAT_SUBTYPE_PCM, 89}, &dsoundRange_},
        {"specifier other than the range's", false, {dsound, WAVE_FORMAT_PCM, 2, 44100, 16, 0}, &wfxRange_},
        {"range not audio", false, {wfx, WAVE_FORMAT_PCM, 2, 48000, 16, 0}, &musicRange},
        {"range shorter than an audio range", false, {wfx, WAVE_FORMAT_PCM, 2, 48000, 16, 0}, &shortRange},
        {"AC-3 on a PCM device", false, {wfx, WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 16, 0, ac3}, &wfxRange_},
        {"AC-3 of 6 channels", true, {wfx, WAVE_FORMAT_DOLBY_AC3_SPDIF, 6, 48000, 16, 0, ac3}, &wfxRange_},
        {"AC-3 at a rate of no AC-3 entry", true, {wfx, WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 44100, 16, 0, ac3},
         &wfxRange_},
        {"AC-3 of 24 bits", true, {wfx, ext, 2, 48000, 32, 24, ac3}, &wfxRange_},
        {"3 channels on speakers", false, {wfx, WAVE_FORMAT_PCM, 3, 48000, 16, 0}, &wfxRange_},
    };
    // Every row starts from a fresh pin with the same accepted format, so each refusal is checked
    // against known state.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KsAudioPinFormat pin;
        // Quad 16-bit at 48000: a format both devices take.
        ASSERT_EQ(STATUS_SUCCESS, Set(&pin, row.digital ? digital_ : pcm_, {wfx, WAVE_FORMAT_PCM, 4, 48000, 16, 0},
                                      wfxRange_));
        // Quad on speakers maps device channel 5 to stream channel 3, so this entry shows the
        // earlier map is in place before the refused call.
        ASSERT_EQ(3, pin.ChannelMap.Map[5]);
        // A byte copy of the whole pin state; a refusal has to leave rate, type, code and map
        // exactly as they were.
        KsAudioPinFormat before = pin;
        // The refused call returns STATUS_NO_MATCH, and the memcmp after it proves nothing was
        // written.
        EXPECT_EQ(STATUS_NO_MATCH, Set(&pin, row.digital ? digital_ : pcm_, row.format, *row.range));
        EXPECT_EQ(0, std::memcmp(&before, &pin, sizeof pin));
    }
}

TEST_F(KsAudioSetDataFormatTest, TakesTheFirstFittingEntryListingTheRate) {
    // Two entries list 48000; a 24-bit format fits only the second.
    const KsFilterBlob blob = MakeBlob(KS_FILTER_KIND_AUDIO, KS_FILTER_DIRECTION_CAPTURE, 2,
                                       {{KS_FORMAT_TYPE_PCM16, {48000}}, {KS_FORMAT_TYPE_PCM24, {48000}}});
    KsAudioPinFormat pin;
    // 32-bit containers with 24 valid bits: the PCM16 entry also lists 48000 but does not fit, so
    // the second entry is chosen; speaker false.
    ASSERT_EQ(STATUS_SUCCESS, Set(&pin, blob, {KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, WAVE_FORMAT_EXTENSIBLE, 2, 48000,
                                               32, 24},
                                  wfxRange_, false));
    EXPECT_EQ(KS_FORMAT_TYPE_PCM24, pin.SampleType);
    EXPECT_EQ(KS_PIN_FORMAT_PCM24_IN_32, pin.FormatCode);
}

TEST_F(KsAudioSetDataFormatTest, BuildsTheChannelMapOfTheBridge) {
    struct Row {
        const char* name;
        USHORT channels;
        bool speaker;
        std::vector<LONG> map;  // the 8 device channels
    };
    // On speakers, quad puts stream channels 2 and 3 on device channels 4 and 5 and mono goes to
    // device channel 2; a line connector takes streams in order. A -1 entry carries no stream
    // channel.
    const Row rows[] = {
        {"stereo", 2, true, {0, 1, -1, -1, -1, -1, -1, -1}},
        {"quad on speakers", 4, true, {0, 1, -1, -1, 2, 3, -1, -1}},
        {"quad on a line connector", 4, false, {0, 1, 2, 3, -1, -1, -1, -1}},
        {"mono on speakers", 1, true, {-1, -1, 0, -1, -1, -1, -1, -1}},
        {"5 channels on a line connector", 5, false, {0, 1, 2, 3, 4, -1, -1, -1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KsAudioPinFormat pin;
        // 16-bit at 48000, which the PCM16 entry of pcm_ lists, so only the channel count and the
        // speaker choice vary.
        ASSERT_EQ(STATUS_SUCCESS, Set(&pin, pcm_,
                                      {KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, WAVE_FORMAT_PCM, row.channels, 48000, 16, 0},
                                      wfxRange_, row.speaker));
        EXPECT_EQ(8u, pin.ChannelMap.DeviceChannels);
        EXPECT_EQ(row.channels, pin.ChannelMap.StreamChannels);
        // All 8 device channels are compared, the empty ones included.
        EXPECT_EQ(row.map, MapPrefix(pin.ChannelMap, 8));
    }
}

TEST(KsAudioPinFormatTest, StartsWithoutFormatAndAnEmptyMap) {
    // A default-constructed format reads as no format at all: zero rate, type, code and channel
    // counts, and every map entry KS_CHANNEL_MAP_NONE.
    const KsAudioPinFormat pin;
    EXPECT_EQ(0u, pin.SampleRate);
    EXPECT_EQ(0u, pin.SampleType);
    EXPECT_EQ(0u, pin.FormatCode);
    EXPECT_EQ(0u, pin.ChannelMap.DeviceChannels);
    EXPECT_EQ(0u, pin.ChannelMap.StreamChannels);
    for (LONG entry : pin.ChannelMap.Map) EXPECT_EQ(KS_CHANNEL_MAP_NONE, entry);
}

// ---------------------------------------------------------------------------
// Speaker masks and channel maps

TEST(KsChannelMaskTest, PerDirection) {
    struct Row {
        ULONG channels;
        ULONG capture;
        ULONG render;
    };
    // Capture has a mask only for 1 and 2 channels, render also for 4, 6 and 8; every other count,
    // 0 and counts above 8 included, gives 0.
    const Row rows[] = {
        {0, 0, 0},     {1, 0x4, 0x4},  {2, 0x3, 0x3}, {3, 0, 0},      {4, 0, 0x33}, {5, 0, 0},
        {6, 0, 0x3F},  {7, 0, 0},      {8, 0, 0x63F}, {9, 0, 0},      {16, 0, 0},   {64, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.channels);
        EXPECT_EQ(row.capture, GetChannelMask(KS_FILTER_DIRECTION_CAPTURE, row.channels));
        EXPECT_EQ(row.render, GetChannelMask(KS_FILTER_DIRECTION_RENDER, row.channels));
    }
}

TEST(KsChannelMapTest, EveryRuleWithAndWithoutASpeakerBridge) {
    struct Row {
        const char* name;
        ULONG s;
        ULONG d;
        bool speaker;
        std::vector<LONG> map;  // entries below d; empty: refused
    };
    // The expected map for 64 stream channels on 64 device channels: each entry holds its own
    // index.
    std::vector<LONG> identity64(64);
    for (LONG i = 0; i < 64; ++i) identity64[i] = i;
    // Speaker rules: mono fills both of 2 speakers and device channel 2 of 3 or more; quad on 6 or
    // 8 puts streams 2 and 3 on 4 and 5, while 5 speakers are refused and 4 take quad in order; 3,
    // 5 and 7 on 8 speakers are refused, 7 on 7 runs in order. Without a speaker bridge streams go
    // in order. No stream channel, more stream than device channels and 65 device channels are
    // refused; 64 on 64 is accepted.
    const Row rows[] = {
        {"stereo on 8 speakers", 2, 8, true, {0, 1, -1, -1, -1, -1, -1, -1}},
        {"quad on 8 speakers", 4, 8, true, {0, 1, -1, -1, 2, 3, -1, -1}},
        {"quad on 6 speakers", 4, 6, true, {0, 1, -1, -1, 2, 3}},
        {"quad on 5 speakers", 4, 5, true, {}},
        {"quad on 4 speakers", 4, 4, true, {0, 1, 2, 3}},
        {"quad on a line connector", 4, 8, false, {0, 1, 2, 3, -1, -1, -1, -1}},
        {"mono on 1 speaker", 1, 1, true, {0}},
        {"mono on 2 speakers", 1, 2, true, {0, 0}},
        {"mono on 3 speakers", 1, 3, true, {-1, -1, 0}},
        {"mono on 8 speakers", 1, 8, true, {-1, -1, 0, -1, -1, -1, -1, -1}},
        {"mono on a stereo line connector", 1, 2, false, {0, -1}},
        {"3 on 8 speakers", 3, 8, true, {}},
        {"5 on 8 speakers", 5, 8, true, {}},
        {"7 on 8 speakers", 7, 8, true, {}},
        {"5 on 8 line connectors", 5, 8, false, {0, 1, 2, 3, 4, -1, -1, -1}},
        {"7 on 7 speakers", 7, 7, true, {0, 1, 2, 3, 4, 5, 6}},
        {"5.1 on 8 speakers", 6, 8, true, {0, 1, 2, 3, 4, 5, -1, -1}},
        {"7.1 on 8 speakers", 8, 8, true, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"10 on 16 speakers", 10, 16, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1, -1, -1, -1, -1}},
        {"64 on 64", 64, 64, true, identity64},
        {"no stream channel", 0, 8, false, {}},
        {"more stream than device channels", 3, 2, false, {}},
        {"more device channels than the map holds", 2, 65, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KsChannelMap map;
        // Filled with 0x77 first, so a refusal can be shown to write nothing and a success to
        // reset every entry past d.
        std::memset(&map, 0x77, sizeof map);
        const KsChannelMap before = map;
        // Maps s stream channels onto d device channels, by the speaker rules when speaker is set.
        const NTSTATUS status = BuildChannelMap(&map, row.s, row.d, row.speaker);
        if (row.map.empty()) {
            EXPECT_EQ(STATUS_NO_MATCH, status);
            EXPECT_EQ(0, std::memcmp(&before, &map, sizeof map));
            continue;
        }
        ASSERT_EQ(STATUS_SUCCESS, status);
        // Both counts are kept in the map as given.
        EXPECT_EQ(row.d, map.DeviceChannels);
        EXPECT_EQ(row.s, map.StreamChannels);
        EXPECT_EQ(row.map, MapPrefix(map, row.d));
        // Entries from d up to KS_CHANNEL_MAP_ENTRIES have to read KS_CHANNEL_MAP_NONE, not the
        // fill value.
        for (ULONG i = row.d; i < KS_CHANNEL_MAP_ENTRIES; ++i) ASSERT_EQ(KS_CHANNEL_MAP_NONE, map.Map[i]) << i;
    }
}

}  // namespace
