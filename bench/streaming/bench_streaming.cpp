// The sample movers per packet, against memcpy of the same bytes.
//
// Every capture and playback mover runs per sample format code and subslot
// size for 2, 8, 32 and 64 channels and packets of 6, 24 and 48 frames (a
// high-speed microframe at 48 and 192 kHz, a full-speed frame at 48 kHz),
// with the meters off; PCM 16/24/32 also with the meters on. Right before
// each format's movers of one shape, memcpy copies the packet's bytes
// (frames times frame size) between two buffers, and, where that differs,
// the channel words the movers write or read (frames times channels times
// 4 bytes): the references for what the machine moves in that time.
//
// Times are CPU time per packet; each benchmark is repeated (10 times unless
// --benchmark_repetitions says otherwise) and the repetitions of all
// benchmarks run in random order (unless
// --benchmark_enable_random_interleaving=false), so a change in the
// machine's load during the run falls on the memcpy references and the
// movers alike. The summary after the Google Benchmark output uses the
// medians: ratio = memcpy time / mover time, that is the mover's throughput
// as a fraction of memcpy's, against the packet's bytes (the reference the
// goal is stated against) and against the channel words. PCM 16, 24 and 32
// at 8 channels and more are held to 0.50 of memcpy of the packet's bytes;
// those rows are marked. For those formats the bound rows time what any
// mover must at least do for the shape (see CaptureBound below) together
// with the mover, in alternating batches on the mover row's own buffers and
// packet and on four more copies of them elsewhere (see RunBoundAndMover),
// and the summary gives memcpy time / bound time beside the movers' figures,
// the best figure a mover could reach, and bound time / mover time from
// those same batches. With the meters on, the meterfloor rows time the
// meters' exact arithmetic alone for each shape (see MeterFloor), and the
// summary sets meters off plus that floor beside meters on.
//
// The default run is short; pass --benchmark_min_time=... for steadier
// numbers, and --benchmark_filter=PCM32/ (say) for one format.
#include <benchmark/benchmark.h>

#include <simkernel.h>

#include <immintrin.h>

#include <channel_group.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Format {
    const char* name;
    u32 code;
    u32 subslot;
    u32 bits;
    bool gated;  // PCM 16/24/32: held to half of memcpy at 8 channels and more
    bool meters;  // also measured with the meters on
};

const Format kFormats[] = {
    {"PCM8", 8, 1, 8, false, false},
    {"PCM16", 16, 2, 16, true, true},
    {"PCM24", 24, 3, 24, true, true},
    {"PCM24in32", 24, 4, 24, true, true},
    {"PCM32", 32, 4, 32, true, true},
    {"FLOAT754", 754, 4, 32, false, false},
    {"FLOAT755", 755, 4, 32, false, false},
    {"DSD1032", 1032, 4, 32, false, false},
    {"DSD1064", 1064, 8, 64, false, false},
    {"IEC61937", 61937, 2, 16, false, false},
    {"IEC1061937/2", 1061937, 2, 16, false, false},
    {"IEC1061937/4", 1061937, 4, 16, false, false},
    {"IEC1061937/8", 1061937, 8, 16, false, false},
    {"IEC1061937/10", 1061937, 10, 16, false, false},
};

const u32 kChannels[] = {2, 8, 32, 64};
const u32 kFrames[] = {6, 24, 48};

// Packet buffers start on a cache line, as a transfer buffer from the pool
// does; the memcpy references use the same.
class Bytes64 {
public:
    explicit Bytes64(size_t size, u8 fill = 0)
        : data_(static_cast<u8*>(std::aligned_alloc(64, (size + 63) / 64 * 64 + 64))), size_(size) {
        if (data_ == nullptr) std::abort();
        std::memset(data_, fill, size);
    }
    ~Bytes64() { std::free(data_); }
    Bytes64(const Bytes64&) = delete;
    Bytes64& operator=(const Bytes64&) = delete;
    u8* data() { return data_; }
    size_t size() const { return size_; }
    u8* begin() { return data_; }
    u8* end() { return data_ + size_; }

private:
    u8* data_;
    size_t size_;
};

// ---------------------------------------------------------------------------
// The bound of a shape: the memory traffic no mover can avoid, with the best
// instructions for it and no shuffles. Capture reads the packet's bytes once
// (whole-vector loads, the last one masked) and writes each channel's
// `frames` words to its buffer A (whole-vector stores, the channel's last one
// narrower or masked); playback reads each channel's words from its current
// buffer the same way and writes the packet's bytes once. Each channel's
// table row is read once, for its buffer's start. The words stored are an OR
// of the words loaded, so no access can be left out; their values do not
// matter. A mover also takes the frames apart, so it can only be slower: a
// mover faster than its bound means the bound is wrong.

#define BOUND_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))
#define BOUND_AVX2 __attribute__((target("avx2")))

struct Avx512Lanes {
    using V = __m512i;
    static constexpr u32 kBytes = 64;
    BOUND_AVX512 static V Zero() { return _mm512_setzero_si512(); }
    BOUND_AVX512 static V Or(V a, V b) { return _mm512_or_si512(a, b); }
    BOUND_AVX512 static V Load(const void* p) { return _mm512_loadu_si512(p); }
    BOUND_AVX512 static void Store(void* p, V v) { _mm512_storeu_si512(p, v); }
    // The first n (below 64) bytes.
    BOUND_AVX512 static V LoadBytes(const u8* p, u32 n) { return _mm512_maskz_loadu_epi8((1ull << n) - 1, p); }
    BOUND_AVX512 static void StoreBytes(u8* p, u32 n, V v) { _mm512_mask_storeu_epi8(p, (1ull << n) - 1, v); }
    // The first n (below 16) words: a load or a store of them is one whole
    // narrower access where n is 8 or 4, else a masked one, of 256 bits where
    // n is below 8. (A 512-bit masked load of fewer than eight words costs
    // more than a 256-bit one: the eight-channel playback movers, which load
    // each channel's words of a short packet that way, ran faster than this
    // bound did with the 512-bit one.)
    BOUND_AVX512 static V LoadWords(const u32* p, u32 n) {
        if (n == 8) return _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        if (n == 4) return _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (n < 8) return _mm512_castsi256_si512(_mm256_maskz_loadu_epi32(static_cast<__mmask8>((1u << n) - 1), p));
        return _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << n) - 1), p);
    }
    // The low half (the zero-masking extract: the plain cast's header
    // implementation trips GCC's uninitialised-value warning).
    BOUND_AVX512 static __m256i Low256(V v) { return _mm512_maskz_extracti64x4_epi64(0xF, v, 0); }
    BOUND_AVX512 static void StoreWords(u32* p, u32 n, V v) {
        if (n == 8) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), Low256(v));
        } else if (n == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_maskz_extracti32x4_epi32(0xF, v, 0));
        } else if (n < 8) {
            _mm256_mask_storeu_epi32(p, static_cast<__mmask8>((1u << n) - 1), Low256(v));
        } else {
            _mm512_mask_storeu_epi32(p, static_cast<__mmask16>((1u << n) - 1), v);
        }
    }
};

struct Avx2Lanes {
    using V = __m256i;
    static constexpr u32 kBytes = 32;
    BOUND_AVX2 static V Zero() { return _mm256_setzero_si256(); }
    BOUND_AVX2 static V Or(V a, V b) { return _mm256_or_si256(a, b); }
    BOUND_AVX2 static V Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    BOUND_AVX2 static void Store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    // The first n (below 32) bytes, in whole narrower accesses.
    BOUND_AVX2 static V LoadBytes(const u8* p, u32 n) {
        alignas(32) u8 part[32] = {};
        std::memcpy(part, p, n);
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(part));
    }
    BOUND_AVX2 static void StoreBytes(u8* p, u32 n, V v) {
        __m128i x = _mm256_castsi256_si128(v);
        if (n >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
            p += 16;
            n -= 16;
        }
        if (n >= 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x);
            p += 8;
            n -= 8;
        }
        const u64 rest = static_cast<u64>(_mm_cvtsi128_si64(x));
        std::memcpy(p, &rest, n);
    }
    // The first n (below 8) words.
    BOUND_AVX2 static __m256i WordMask(u32 n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    BOUND_AVX2 static V LoadWords(const u32* p, u32 n) {
        if (n == 4) return _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), WordMask(n));
    }
    BOUND_AVX2 static void StoreWords(u32* p, u32 n, V v) {
        if (n == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        } else {
            _mm256_maskstore_epi32(reinterpret_cast<int*>(p), WordMask(n), v);
        }
    }
};

// The bodies take the instruction set's accesses from L and are built into
// the entry points below, each for its own instruction set; on their own
// they pass no vector across a call (hence no ABI note).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// Two orders, the faster counts: Interleaved, the loads and stores mix in
// proportion, as a mover's do (one stream is never more than one access
// ahead of its share; capture stores at least as often as it loads,
// playback loads at least as often as it stores), each store taking the
// words loaded so far; else all loads first (into four accumulators), then
// all stores.
template <class L, u32 Frames, bool Interleaved>
[[gnu::always_inline]] inline void CaptureBound(const MoverChannel* table, u32 count, const u8* packet, u32 bytes) {
    using V = typename L::V;
    constexpr u32 kWords = L::kBytes / 4, kWhole = Frames / kWords, kTail = Frames % kWords;
    const u32 loads = (bytes + L::kBytes - 1) / L::kBytes;
    const u32 stores = count * (kWhole + (kTail != 0 ? 1 : 0));
    const u8* p = packet;
    const u8* const whole = packet + bytes / L::kBytes * L::kBytes;
    u32 share = 0;  // loads owed, in 1/stores
    V v = L::Zero();
    if constexpr (!Interleaved) {
        V acc[4] = {L::Zero(), L::Zero(), L::Zero(), L::Zero()};
        for (; p + 4 * L::kBytes <= whole; p += 4 * L::kBytes) {
#pragma GCC unroll 4
            for (u32 k = 0; k < 4; ++k) acc[k] = L::Or(acc[k], L::Load(p + k * L::kBytes));
        }
        for (; p < whole; p += L::kBytes) acc[0] = L::Or(acc[0], L::Load(p));
        if (p < packet + bytes) acc[1] = L::Or(acc[1], L::LoadBytes(p, static_cast<u32>(packet + bytes - p)));
        v = L::Or(L::Or(acc[0], acc[1]), L::Or(acc[2], acc[3]));
    }
    const auto load = [&]() __attribute__((always_inline)) {
        if constexpr (!Interleaved) return;
        share += loads;
        if (share >= stores) {
            share -= stores;
            v = L::Or(v, p < whole ? L::Load(p) : L::LoadBytes(p, static_cast<u32>(packet + bytes - p)));
            p += L::kBytes;
        }
    };
#pragma GCC unroll 4
    for (u32 c = 0; c < count; ++c) {
        u32* d = table[c].samplesA;
#pragma GCC unroll 4
        for (u32 w = 0; w < kWhole; ++w) {
            load();
            L::Store(d + w * kWords, v);
        }
        if constexpr (kTail != 0) {
            load();
            L::StoreWords(d + kWhole * kWords, kTail, v);
        }
    }
}

template <class L, u32 Frames, bool Interleaved>
[[gnu::always_inline]] inline void PlaybackBound(const MoverChannel* table, u32 count, u8* packet, u32 bytes) {
    using V = typename L::V;
    constexpr u32 kWords = L::kBytes / 4, kWhole = Frames / kWords, kTail = Frames % kWords;
    const u32 loads = count * (kWhole + (kTail != 0 ? 1 : 0));
    const u32 stores = (bytes + L::kBytes - 1) / L::kBytes;
    u8* q = packet;
    u8* const whole = packet + bytes / L::kBytes * L::kBytes;
    u32 share = 0;  // stores owed, in 1/loads
    V v = L::Zero();
    V acc[4] = {L::Zero(), L::Zero(), L::Zero(), L::Zero()};
    if constexpr (!Interleaved) {
        for (u32 c = 0; c < count; c += 4) {
            for (u32 k = 0; k < 4 && c + k < count; ++k) {
                const u32* s = table[c + k].current;
#pragma GCC unroll 4
                for (u32 w = 0; w < kWhole; ++w) acc[k] = L::Or(acc[k], L::Load(s + w * kWords));
                if constexpr (kTail != 0) acc[k] = L::Or(acc[k], L::LoadWords(s + kWhole * kWords, kTail));
            }
        }
        v = L::Or(L::Or(acc[0], acc[1]), L::Or(acc[2], acc[3]));
        for (; q < whole; q += L::kBytes) L::Store(q, v);
        if (q < packet + bytes) L::StoreBytes(q, static_cast<u32>(packet + bytes - q), v);
        return;
    }
    const auto store = [&]() __attribute__((always_inline)) {
        share += stores;
        if (share >= loads) {
            share -= loads;
            if (q < whole) {
                L::Store(q, v);
            } else {
                L::StoreBytes(q, static_cast<u32>(packet + bytes - q), v);
            }
            q += L::kBytes;
        }
    };
#pragma GCC unroll 4
    for (u32 c = 0; c < count; ++c) {
        const u32* s = table[c].current;
#pragma GCC unroll 4
        for (u32 w = 0; w < kWhole; ++w) {
            v = L::Or(v, L::Load(s + w * kWords));
            store();
        }
        if constexpr (kTail != 0) {
            v = L::Or(v, L::LoadWords(s + kWhole * kWords, kTail));
            store();
        }
    }
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The bodies above built for each instruction set, one entry per direction,
// frame count and order.
template <u32 Frames, bool Interleaved>
BOUND_AVX512 __attribute__((noinline)) void CaptureBound512(const MoverChannel* t, u32 n, u8* p, u32 bytes) {
    CaptureBound<Avx512Lanes, Frames, Interleaved>(t, n, p, bytes);
}
template <u32 Frames, bool Interleaved>
BOUND_AVX512 __attribute__((noinline)) void PlaybackBound512(const MoverChannel* t, u32 n, u8* p, u32 bytes) {
    PlaybackBound<Avx512Lanes, Frames, Interleaved>(t, n, p, bytes);
}
template <u32 Frames, bool Interleaved>
BOUND_AVX2 __attribute__((noinline)) void CaptureBound256(const MoverChannel* t, u32 n, u8* p, u32 bytes) {
    CaptureBound<Avx2Lanes, Frames, Interleaved>(t, n, p, bytes);
}
template <u32 Frames, bool Interleaved>
BOUND_AVX2 __attribute__((noinline)) void PlaybackBound256(const MoverChannel* t, u32 n, u8* p, u32 bytes) {
    PlaybackBound<Avx2Lanes, Frames, Interleaved>(t, n, p, bytes);
}

bool HaveAvx512() {
    static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl");
    return have;
}

using BoundFunction = void (*)(const MoverChannel*, u32, u8*, u32);

template <u32 Frames, bool Interleaved>
BoundFunction SelectBoundFor(bool input) {
    if (HaveAvx512()) return input ? CaptureBound512<Frames, Interleaved> : PlaybackBound512<Frames, Interleaved>;
    return input ? CaptureBound256<Frames, Interleaved> : PlaybackBound256<Frames, Interleaved>;
}

// The bound for a direction, frame count (6, 24 or 48) and order on this
// processor.
BoundFunction SelectBound(bool input, u32 frames, bool interleaved) {
    switch (frames) {
        case 6: return interleaved ? SelectBoundFor<6, true>(input) : SelectBoundFor<6, false>(input);
        case 24: return interleaved ? SelectBoundFor<24, true>(input) : SelectBoundFor<24, false>(input);
        case 48: return interleaved ? SelectBoundFor<48, true>(input) : SelectBoundFor<48, false>(input);
        default: std::abort();
    }
}

// The meters' floor: the least that feeding the meters of a packet costs.
// Every channel's level and peak step once per frame with the meters' exact
// Q31 arithmetic (a sample above the level replaces it, else the level falls
// to level * coefficient / 2^31, truncated), over magnitudes already in frame
// order in the cache and states held in registers: one eight-lane chain per
// eight channels, all of them side by side (eight channels alone: two
// four-lane chains, the shorter chain). No meter state is loaded or stored,
// no word transposed. The summary sets it beside the movers without meters.
template <u32 Vectors>
BOUND_AVX2 __attribute__((noinline)) void MeterFloor(const u32* m, u32 frames, u32* out) {
    const __m256i twice = _mm256_set1_epi32(static_cast<int>(2u * 0x7FF5E2F0u));  // about decay^64
    const __m256i twiceOdd = _mm256_srli_epi64(twice, 32);
    const __m256i coefficient = _mm256_set1_epi64x(0x7FF5E2F0);
    __m256i level[2 * Vectors], peak[Vectors];
    for (u32 j = 0; j < 2 * Vectors; ++j) level[j] = _mm256_setzero_si256();
    for (u32 j = 0; j < Vectors; ++j) peak[j] = _mm256_setzero_si256();
    for (u32 f = 0; f < frames; ++f) {
#pragma GCC unroll 8
        for (u32 j = 0; j < Vectors; ++j) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m) + f * Vectors + j);
            peak[j] = _mm256_max_epi32(peak[j], w);
            if constexpr (Vectors == 1) {
                const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(w));
                const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(w, 1));
                const __m256i fallenLo = _mm256_srli_epi64(_mm256_mul_epu32(level[0], coefficient), 31);
                const __m256i fallenHi = _mm256_srli_epi64(_mm256_mul_epu32(level[1], coefficient), 31);
                level[0] = _mm256_blendv_epi8(fallenLo, lo, _mm256_cmpgt_epi64(lo, level[0]));
                level[1] = _mm256_blendv_epi8(fallenHi, hi, _mm256_cmpgt_epi64(hi, level[1]));
            } else {
                const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(level[j], twice), 32);
                const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(level[j], 32), twiceOdd);
                level[j] = _mm256_blendv_epi8(_mm256_blend_epi32(even, odd, 0xAA), w, _mm256_cmpgt_epi32(w, level[j]));
            }
        }
    }
    __m256i sum = _mm256_setzero_si256();
    for (u32 j = 0; j < 2 * Vectors; ++j) sum = _mm256_xor_si256(sum, level[j]);
    for (u32 j = 0; j < Vectors; ++j) sum = _mm256_xor_si256(sum, peak[j]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sum);
}

using MeterFloorFunction = void (*)(const u32*, u32, u32*);

MeterFloorFunction SelectMeterFloor(u32 channels) {
    switch (channels) {
        case 8: return MeterFloor<1>;
        case 32: return MeterFloor<4>;
        case 64: return MeterFloor<8>;
        default: std::abort();
    }
}

// A group with its channels, buffers and a packet of random samples.
class Rig {
public:
    Rig(const Format& f, u32 channels, u32 frames, bool input, bool meters)
        : packet_(static_cast<size_t>(frames) * channels * f.subslot), frames_(frames) {
        group_.layout = StreamLayout{1, 1, channels * f.subslot, f.code, f.subslot, f.bits, 0};
        if (group_.SelectMovers() != XSTATUS_SUCCESS) std::abort();
        const u32 wordsPerFrame = f.code == 1064 ? 2 : 1;
        for (u32 i = 0; i < channels; ++i) {
            AudioChannel* c = NewPoolObject<AudioChannel>(pooltag::kGeneral, nullptr, input, false);
            if (c == nullptr) std::abort();
            c->SetIdentity(ChannelIdentity{i, i * f.subslot, f.bits, f.code, 1, 0}, nullptr);
            if (meters) {
                c->ownedMeter = CreatePeakMeter(f.code);
                if (c->ownedMeter != nullptr) c->ownedMeter->SetSampleRate(48000);
                c->SetActiveMeter(c->ownedMeter);
            }
            group_.Append(c);
        }
        if (group_.AllocateSampleBuffers(frames * wordsPerFrame, false) != XSTATUS_SUCCESS) std::abort();
        std::mt19937 rng(1);
        for (u8& b : packet_) b = static_cast<u8>(rng() >> 24);
        if (f.code == 754 || f.code == 755) {
            // Float samples as audio has them: inside -1.0 .. +1.0.
            std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
            for (size_t i = 0; i + 4 <= packet_.size(); i += 4) {
                const float v = sample(rng);
                std::memcpy(packet_.data() + i, &v, 4);
            }
        }
        for (AudioChannel* c = group_.First(); c != nullptr; c = group_.Next(c)) {
            for (u32 w = 0; w < group_.bufferCapacity; ++w) c->bufferA.start[w] = rng() >> 2;  // finite floats too
        }
    }
    ~Rig() {
        while (AudioChannel* c = group_.First()) {
            group_.channels.Remove(c);
            c->Destroy();
        }
    }

    // What any mover must at least do for this packet (see Bound below).
    void Bound(BoundFunction bound);

    void Capture() {
        group_.writePosition = 0;
        group_.Capture(packet_.data(), frames_);
    }
    void Playback() {
        group_.readPosition = 0;
        group_.Playback(packet_.data(), frames_);
    }
    size_t Bytes() const { return packet_.size(); }

private:
    ChannelGroup group_;
    Bytes64 packet_;
    u32 frames_;
};

// The bound on the group's own buffers: the same starts as the movers get.
void Rig::Bound(BoundFunction bound) {
    bound(group_.channelTable, group_.tableCount, packet_.data(), static_cast<u32>(packet_.size()));
}

// The rigs of the mover rows without meters and of the bound rows, made
// before any benchmark runs and freed before the kernel goes.
std::vector<std::unique_ptr<Rig>> gRigs;

// How many rigs of each shape and direction the bound row takes turns on.
// Where the buffers and the packet sit matters beyond their offsets in a
// page: with the addresses a run's heap happens to get, the same bound or
// mover ran at up to four times its usual time for a whole run (with the
// addresses kept from run to run, runs agreed far better). Every rig holds
// the same samples at other addresses; the row gives the median over them.
constexpr u32 kPlacements = 5;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A bound row: the bound in its two orders and the mover of the same rig, in
// batches that take turns within every iteration (the batch that goes first
// changes from one round of the rigs to the next; every batch follows one
// untimed call of its own, so none pays for bringing the rig into the
// cache), each batch timed on its own. The three figures thus come from the
// same moments of the machine's load and from the same addresses, and their
// ratio keeps still where the times drift. Each iteration takes the next of
// the shape's rigs. Per repetition the counters give the median over the
// rigs of ns per packet of each order, of the faster one (`bound`), of the
// mover (`mover`), and of the ratio `of_bound` = bound / mover of each rig;
// the row's own time is that of one iteration of the three batches. A batch
// is some 16 KB of packets (at least 16), a few microseconds, so the clock's
// own cost stays below a percent of it.
void RunBoundAndMover(benchmark::State& state, Rig* const* rigs, bool input, BoundFunction phased,
                      BoundFunction mixed) {
    using Clock = std::chrono::steady_clock;
    const u32 batch = std::max<u32>(16, static_cast<u32>(16384 / rigs[0]->Bytes()));
    std::chrono::nanoseconds spent[kPlacements][3] = {};  // phased, mixed, mover
    u64 rounds[kPlacements] = {};
    u32 placement = 0, first = 0;
    const auto run = [&](Rig& rig, u32 which, u32 calls) {
        if (which == 2) {
            for (u32 i = 0; i < calls; ++i) {
                if (input) {
                    rig.Capture();
                } else {
                    rig.Playback();
                }
                benchmark::ClobberMemory();
            }
        } else {
            const BoundFunction bound = which == 0 ? phased : mixed;
            for (u32 i = 0; i < calls; ++i) {
                rig.Bound(bound);
                benchmark::ClobberMemory();
            }
        }
    };
    for (auto _ : state) {
        Rig& rig = *rigs[placement];
        for (u32 k = 0; k < 3; ++k) {
            const u32 which = (first + k) % 3;
            run(rig, which, 1);
            const Clock::time_point start = Clock::now();
            run(rig, which, batch);
            spent[placement][which] += Clock::now() - start;
        }
        ++rounds[placement];
        if (++placement == kPlacements) {
            placement = 0;
            first = first == 2 ? 0 : first + 1;
        }
    }
    std::vector<double> ns[3], bounds, ratio;
    for (u32 r = 0; r < kPlacements; ++r) {
        if (rounds[r] == 0) continue;
        const double calls = static_cast<double>(rounds[r]) * batch;
        for (u32 which = 0; which < 3; ++which) ns[which].push_back(static_cast<double>(spent[r][which].count()) / calls);
        bounds.push_back(std::min(ns[0].back(), ns[1].back()));
        ratio.push_back(ns[2].back() > 0 ? bounds.back() / ns[2].back() : 0);
    }
    if (ratio.empty()) return;
    state.counters["phased"] = Median(ns[0]);
    state.counters["mixed"] = Median(ns[1]);
    state.counters["bound"] = Median(bounds);
    state.counters["mover"] = Median(ns[2]);
    state.counters["of_bound"] = Median(ratio);
    state.SetBytesProcessed(state.iterations() * 3 * static_cast<int64_t>(batch) *
                            static_cast<int64_t>(rigs[0]->Bytes()));
}

std::string Shape(u32 channels, u32 frames) {
    return "ch:" + std::to_string(channels) + "/frames:" + std::to_string(frames);
}

void RegisterMemcpy(const std::string& name, size_t bytes) {
    benchmark::RegisterBenchmark(name.c_str(), [bytes](benchmark::State& state) {
        Bytes64 from(bytes, 0x5A), to(bytes);
        for (auto _ : state) {
            benchmark::DoNotOptimize(from.data());
            std::memcpy(to.data(), from.data(), bytes);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    });
}

void RegisterAll() {
    for (u32 channels : kChannels) {
        for (u32 frames : kFrames) {
            if (channels < 8) continue;
            const std::string name = "meterfloor/" + Shape(channels, frames);
            benchmark::RegisterBenchmark(name.c_str(), [channels, frames](benchmark::State& state) {
                // Magnitudes below 2^31 in frame order, as a packet of noise gives them.
                std::vector<u32> m(static_cast<size_t>(channels) * frames);
                std::mt19937 rng(3);
                for (u32& w : m) w = rng() >> 1;
                const MeterFloorFunction floor = SelectMeterFloor(channels);
                alignas(32) u32 out[8];
                for (auto _ : state) {
                    floor(m.data(), frames, out);
                    benchmark::DoNotOptimize(out);
                    benchmark::ClobberMemory();
                }
            });
        }
    }
    for (const Format& f : kFormats) {
        for (u32 channels : kChannels) {
            for (u32 frames : kFrames) {
                const std::string shape = Shape(channels, frames);
                const size_t bytes = static_cast<size_t>(channels) * f.subslot * frames;
                const size_t words = static_cast<size_t>(channels) * frames * (f.code == 1064 ? 8 : 4);
                RegisterMemcpy("memcpy/" + std::string(f.name) + "/" + shape, bytes);
                if (words != bytes) RegisterMemcpy("memcpy-words/" + std::string(f.name) + "/" + shape, words);
                // The rigs of each direction: the mover row runs on the first, the bound row takes
                // turns on all of them, the first included. All rigs are made here, in a fixed order,
                // so their addresses do not depend on the order the benchmarks run in.
                std::array<Rig*, kPlacements> rigs[2];
                for (u32 r = 0; r < kPlacements; ++r) {
                    for (int d = 0; d < (f.gated || r == 0 ? 2 : 0); ++d) {
                        gRigs.push_back(std::make_unique<Rig>(f, channels, frames, d == 0, false));
                        rigs[d][r] = gRigs.back().get();
                    }
                }
                if (f.gated) {
                    for (bool input : {true, false}) {
                        const std::string name = "bound/" + std::string(f.name) + "/" + shape +
                                                 (input ? "/capture" : "/playback");
                        const std::array<Rig*, kPlacements> set = rigs[input ? 0 : 1];
                        benchmark::RegisterBenchmark(name.c_str(), [set, frames, input](benchmark::State& state) {
                            RunBoundAndMover(state, set.data(), input, SelectBound(input, frames, false),
                                             SelectBound(input, frames, true));
                        });
                    }
                }
                for (int meters = 0; meters <= (f.meters && channels >= 8 ? 1 : 0); ++meters) {
                    for (bool input : {true, false}) {
                        const std::string name = std::string(input ? "capture" : "playback") +
                                                 (meters ? "+meters/" : "/") + f.name + "/" + shape;
                        benchmark::RegisterBenchmark(name.c_str(), [&f, channels, frames, input, meters,
                                                                   rigs](benchmark::State& state) {
                            std::unique_ptr<Rig> own;
                            if (meters) own = std::make_unique<Rig>(f, channels, frames, input, true);
                            Rig& rig = meters ? *own : *rigs[input ? 0 : 1][0];
                            for (auto _ : state) {
                                if (input) {
                                    rig.Capture();
                                } else {
                                    rig.Playback();
                                }
                                benchmark::ClobberMemory();
                            }
                            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rig.Bytes()));
                        });
                    }
                }
            }
        }
    }
}

// Prints as the console does and keeps the median CPU time of every
// benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if ((run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") ||
                (run.run_type == Run::RT_Iteration && run.repetitions <= 1)) {
                medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
                for (const auto& [counter, value] : run.counters) {
                    medians[run.run_name.function_name + "#" + counter] = value.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> medians;  // ns; a counter's median as "<name>#<counter>"
};

void PrintSummary(const SummaryReporter& reporter) {
    const auto find = [&](const std::string& name) {
        const auto it = reporter.medians.find(name);
        return it == reporter.medians.end() ? 0.0 : it->second;
    };
    std::printf("\nSample movers per packet: CPU time (median of the repetitions) and throughput as a fraction of\n");
    std::printf("memcpy's (memcpy time / mover time) for the packet's bytes and for the channel words (\"=\" when\n");
    std::printf("they are the same bytes). Marked rows, PCM 16/24/32 at 8 channels and more, are held to 0.50 of\n");
    std::printf("memcpy of the packet's bytes. bound: memcpy time / bound time, the best figure a mover could\n");
    std::printf("reach (the bound only reads the packet's bytes or channel words once and writes the channel\n");
    std::printf("words or packet bytes once, no shuffles); \"beyond bound\" marks a direction whose bound is itself\n");
    std::printf("below 0.50, \"BOUND BEATEN\" a mover faster than its bound (the bound is then wrong).\n\n");
    std::printf("of bound: bound time / mover time, the mover's throughput as a fraction of its shape's bound\n");
    std::printf("(PCM 16/24/32 at 2, 8 and 32 channels are held to 0.70 of it), from the bound row, which times\n");
    std::printf("the bound and the mover on the same buffers in alternating batches, over five placements of\n");
    std::printf("them (median of the repetitions' ratios); the capture and playback columns come from the mover\n");
    std::printf("rows, on the first placement.\n\n");
    std::printf("%-14s %4s %6s %6s %9s %9s %9s | %-7s %-7s | %-7s %-7s | %-7s %-7s | %-7s %-7s\n", "format", "ch",
                "frames", "bytes", "memcpy", "capture", "playback", "packet:", "", "bound:", "", "of bound:", "",
                "words:", "");
    std::printf("%-14s %4s %6s %6s %9s %9s %9s | %-7s %-7s | %-7s %-7s | %-7s %-7s | %-7s %-7s\n", "", "", "", "", "ns",
                "ns", "ns", "capture", "playbk", "capture", "playbk", "capture", "playbk", "capture", "playbk");
    int gated = 0, passed = 0, beyond = 0;
    // Fractions of the bound per channel count (2, 8, 32) and direction.
    struct Spread {
        int count = 0, reached = 0;
        double low = 0, high = 0;
        void Add(double f) {
            low = count == 0 ? f : std::min(low, f);
            high = count == 0 ? f : std::max(high, f);
            ++count;
            reached += f >= 0.7;
        }
    };
    std::map<u32, Spread[2]> spreads;
    for (const Format& f : kFormats) {
        for (u32 channels : kChannels) {
            for (u32 frames : kFrames) {
                const std::string tail = std::string(f.name) + "/" + Shape(channels, frames);
                const double ref = find("memcpy/" + tail);
                const double words = find("memcpy-words/" + tail);
                const double cap = find("capture/" + tail);
                const double play = find("playback/" + tail);
                // The bound's faster order and the mover's fraction of it, both timed by the bound
                // row on the mover row's rig and its other placements (0 when that row did not run).
                const double boundCap = find("bound/" + tail + "/capture#bound");
                const double boundPlay = find("bound/" + tail + "/playback#bound");
                const double ofCap = find("bound/" + tail + "/capture#of_bound");
                const double ofPlay = find("bound/" + tail + "/playback#of_bound");
                if (ref == 0 || cap == 0 || play == 0) continue;  // filtered out
                const double rc = ref / cap, rp = ref / play;
                char wc[16] = "=", wp[16] = "=", bc[16] = "", bp[16] = "";
                if (words != 0) {
                    std::snprintf(wc, sizeof(wc), "%.2f", words / cap);
                    std::snprintf(wp, sizeof(wp), "%.2f", words / play);
                }
                if (boundCap != 0) std::snprintf(bc, sizeof(bc), "%.2f", ref / boundCap);
                if (boundPlay != 0) std::snprintf(bp, sizeof(bp), "%.2f", ref / boundPlay);
                char fc[16] = "", fp[16] = "";
                const bool held = f.gated && (channels == 2 || channels == 8 || channels == 32);
                if (ofCap != 0) {
                    std::snprintf(fc, sizeof(fc), "%.2f", ofCap);
                    if (held) spreads[channels][0].Add(ofCap);
                }
                if (ofPlay != 0) {
                    std::snprintf(fp, sizeof(fp), "%.2f", ofPlay);
                    if (held) spreads[channels][1].Add(ofPlay);
                }
                std::string mark;
                if (f.gated && channels >= 8) {
                    gated += 2;
                    passed += (rc >= 0.5) + (rp >= 0.5);
                    mark = rc >= 0.5 && rp >= 0.5 ? "  ok" : (rc >= 0.5 || rp >= 0.5 ? "  part" : "  below");
                    const bool beyondCap = boundCap != 0 && ref / boundCap < 0.5;
                    const bool beyondPlay = boundPlay != 0 && ref / boundPlay < 0.5;
                    beyond += beyondCap + beyondPlay;
                    if (beyondCap && beyondPlay) {
                        mark += ", goal beyond the bound";
                    } else if (beyondCap || beyondPlay) {
                        mark += std::string(", goal beyond the bound (") + (beyondCap ? "capture)" : "playback)");
                    }
                }
                if (ofCap > 1 || ofPlay > 1) mark += "  BOUND BEATEN";
                if (held && ((ofCap != 0 && ofCap < 0.7) || (ofPlay != 0 && ofPlay < 0.7))) {
                    mark += "  below 0.70 of the bound";
                }
                std::printf("%-14s %4u %6u %6zu %9.1f %9.1f %9.1f | %-7.2f %-7.2f | %-7s %-7s | %-7s %-7s | %-7s %-7s%s\n",
                            f.name, channels, frames, static_cast<size_t>(channels) * f.subslot * frames, ref, cap,
                            play, rc, rp, bc, bp, fc, fp, wc, wp, mark.c_str());
            }
        }
    }
    std::printf("\nWith the meters on (every channel armed): CPU time, throughput against memcpy, what the meters\n");
    std::printf("add per sample, meters on / meters off (goal: at most 1.50), and the floor: meters off plus the\n");
    std::printf("meters' arithmetic alone (meterfloor rows), over meters off:\n");
    int meterShapes = 0, meterMet = 0, floorShapes = 0, floorAbove = 0;
    double meterLow = 0, meterHigh = 0;
    for (const Format& f : kFormats) {
        for (u32 channels : kChannels) {
            for (u32 frames : kFrames) {
                const std::string tail = std::string(f.name) + "/" + Shape(channels, frames);
                const double ref = find("memcpy/" + tail);
                const double cap = find("capture+meters/" + tail);
                const double play = find("playback+meters/" + tail);
                const double capOff = find("capture/" + tail);
                const double playOff = find("playback/" + tail);
                if (ref == 0 || cap == 0 || play == 0 || capOff == 0 || playOff == 0) continue;
                const double rc = cap / capOff, rp = play / playOff;
                const double floor = find("meterfloor/" + Shape(channels, frames));
                const double fc = (capOff + floor) / capOff, fp = (playOff + floor) / playOff;
                if (floor != 0) {
                    floorShapes += 2;
                    floorAbove += (fc > 1.5) + (fp > 1.5);
                }
                for (double r : {rc, rp}) {
                    meterLow = meterShapes == 0 ? r : std::min(meterLow, r);
                    meterHigh = meterShapes == 0 ? r : std::max(meterHigh, r);
                    ++meterShapes;
                    meterMet += r <= 1.5;
                }
                std::printf("%-14s %4u %6u %6u %9.1f %9.1f %9.1f | %-7.2f %-7.2f | add %.2f / %.2f ns per sample | "
                            "on/off %.2f / %.2f | floor %.2f / %.2f%s\n",
                            f.name, channels, frames, channels * f.subslot * frames, ref, cap, play, ref / cap,
                            ref / play, (cap - capOff) / (channels * static_cast<double>(frames)),
                            (play - playOff) / (channels * static_cast<double>(frames)), rc, rp, fc, fp,
                            rc <= 1.5 && rp <= 1.5 ? "" : "  above 1.50");
            }
        }
    }
    if (meterShapes != 0) {
        std::printf("Meters on / off: %d of %d movers at or below 1.50, %.2f to %.2f\n", meterMet, meterShapes,
                    meterLow, meterHigh);
        if (floorShapes != 0) {
            std::printf("The floor itself is above 1.50 for %d of %d movers (goal beyond the meters' arithmetic)\n",
                        floorAbove, floorShapes);
        }
    }
    if (gated != 0) {
        std::printf("\nPCM 16/24/32 at 8+ channels: %d of %d movers at or above 0.50 of memcpy of the packet's bytes;\n"
                    "for %d of the %d the bound itself is below 0.50 (goal beyond the bound)\n",
                    passed, gated, beyond, gated);
    }
    if (!spreads.empty()) {
        std::printf("\nPCM 16/24/32 against the bound (goal: at least 0.70 for every shape):\n");
        int all = 0, reached = 0;
        for (const auto& [channels, spread] : spreads) {
            for (int d = 0; d < 2; ++d) {
                if (spread[d].count == 0) continue;
                std::printf("  %2u channels %-8s %2d of %2d at or above 0.70, %.2f to %.2f\n", channels,
                            d == 0 ? "capture" : "playback", spread[d].reached, spread[d].count, spread[d].low,
                            spread[d].high);
                all += spread[d].count;
                reached += spread[d].reached;
            }
        }
        std::printf("  %d of %d movers at or above 0.70 of their bound\n", reached, all);
    }
}

}  // namespace

int main(int argc, char** argv) {
    simk::CreateKernel();
    RegisterAll();
    // Short runs, repeated: the summary takes the medians.
    std::vector<char*> args(argv, argv + argc);
    std::string minTime = "--benchmark_min_time=0.01";
    std::string repetitions = "--benchmark_repetitions=10";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool haveMin = false, haveRep = false, haveAgg = false, haveInterleave = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        haveMin |= a.rfind("--benchmark_min_time", 0) == 0;
        haveRep |= a.rfind("--benchmark_repetitions", 0) == 0;
        haveAgg |= a.rfind("--benchmark_report_aggregates_only", 0) == 0 ||
                   a.rfind("--benchmark_display_aggregates_only", 0) == 0;
        haveInterleave |= a.rfind("--benchmark_enable_random_interleaving", 0) == 0;
    }
    if (!haveMin) args.insert(args.begin() + 1, minTime.data());
    if (!haveRep) args.insert(args.begin() + 1, repetitions.data());
    if (!haveAgg) args.insert(args.begin() + 1, aggregates.data());
    if (!haveInterleave) args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(reporter);
    gRigs.clear();
    benchmark::Shutdown();
    simk::DestroyKernel();
    return 0;
}
