// Capture and playback movers: between the interleaved frames of one USB
// packet and the channels' buffers.
//
// A packet holds frames of frame-size bytes; a channel's sample lies at its
// byte offset in every frame. Each mover handles all channels of its group
// for the whole packet: channel by channel with a plain loop, or, on
// processors with AVX2, eight neighbouring channels at a time (a block whose
// samples sit side by side in the frame) by loading eight frames of the
// block, transposing the 8 x 8 words in registers and storing eight frames
// of each channel at once. Both ways compute every word with the same
// arithmetic, so the result does not depend on the path. Packet loads and
// stores touch exactly the bytes of the block's samples: never a neighbour's
// sample, never a byte past the packet; buffer stores touch exactly the
// packet's words, and no access goes past the buffers' capacity.
//
// The group's channel table says where the blocks are, so a packet costs no
// per-channel decision. A packet is short (6 frames at 48 kHz on a
// high-speed bus), so the fixed cost per call and per block counts as much
// as the samples: the walk is chosen per frame count (below 8 frames, and
// the rest beyond whole chunks of 8), so a block of a short packet is one
// straight run of 4-frame transposes inside the 128-bit lanes, with whole
// stores.
//
// These movers are bound by the processor's loads and stores more than by
// its arithmetic, so the vector paths keep their count down: 16-bit samples
// move as 32-bit units of two neighbouring channels (a frame of a block is
// four units, and a shift or a mask splits a unit into the two channels'
// words); two neighbouring blocks of 16- or 24-bit samples go into the
// packet together, in whole 32-byte frame rows; and where the processor has
// AVX-512, 16-bit capture stores sixteen frames of a channel at once, two
// neighbouring blocks of 24- and 32-bit capture and of 32-bit playback move
// sixteen frames at a time through a 16 x 16 transpose (a 64-byte load or
// store per channel and per frame), a lone block of 32-bit samples moves
// sixteen frames at a time in packets of 32 frames and more (a 64-byte load
// or store per channel), packets below 8 frames of 24- and 32-bit
// playback go out in 16-channel rows, and capture of such packets stores a
// channel's words with one masked store. 24-bit playback of 8, 32 or 64
// channels that fill the frame goes out in whole 64-byte lines of the
// packet (four 48-byte pieces of sixteen channels, or eight 24-byte frames
// of eight, make three lines). A stereo pair that fills the frame (2-, 3- or
// 4-byte slots) moves sixteen whole frames per step, a vector of frames
// taken apart or put together in registers, with one call for the packet.
//
// A channel's armed meter is fed the channel's words of the packet in frame
// order: one FeedBlock call per channel and packet, or, on the vector paths,
// after the whole packet has moved, from the channel buffers while they are
// in the cache: eight meters of one kind to a vector, a lane each, frame by
// frame with the same operations, so the meters end in the same state either
// way (see FeedGroupMeters).
#include <cstring>
#include <type_traits>

#include "channel_group.h"
#include "sample_convert.h"

// NEMBRA_NO_DISPATCH builds the per-channel loops only, NEMBRA_NO_AVX512
// the loops and the AVX2 paths; the tests run all three builds, so every way
// is checked on a machine that has AVX-512.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(NEMBRA_NO_DISPATCH)
#include <immintrin.h>
#define MOVERS_VECTOR_PATH 1
#else
#define MOVERS_VECTOR_PATH 0
#endif

namespace {

inline u32 LoadLe32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void StoreLe32(u8* p, u32 v) { std::memcpy(p, &v, 4); }
inline u16 LoadLe16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void StoreLe16(u8* p, u16 v) { std::memcpy(p, &v, 2); }

inline void FeedMeter(PeakMeter* meter, const u32* words, u32 count) {
    if (meter != nullptr) meter->FeedBlock(words, count);
}

// One straight path per short packet length: calls `path` with the length
// (1 to 7 frames) as a constant, for the kernels that take it as a template
// argument.
template <class Path>
__attribute__((always_inline)) inline void ForShortLength(u32 frames, Path&& path) {
    switch (frames) {
        case 1: path(std::integral_constant<u32, 1>{}); break;
        case 2: path(std::integral_constant<u32, 2>{}); break;
        case 3: path(std::integral_constant<u32, 3>{}); break;
        case 4: path(std::integral_constant<u32, 4>{}); break;
        case 5: path(std::integral_constant<u32, 5>{}); break;
        case 6: path(std::integral_constant<u32, 6>{}); break;
        default: path(std::integral_constant<u32, 7>{}); break;
    }
}

// ---------------------------------------------------------------------------
// Sample slot formats: how one slot becomes a word (capture) and a word a
// slot (playback). kBytes is the slot's size in the packet as the mover sees
// it (wider IEC 61937 subslots carry their data in the first 4 bytes); only
// the vector paths use it.

struct Int8Slot {
    [[maybe_unused]] static constexpr u32 kBytes = 1;
    static u32 Capture(const u8* s, u32) { return static_cast<u32>(s[0]) << 24; }
    static void Playback(u8* d, u32 w, u32 mask) { d[0] = static_cast<u8>((w & mask) >> 24); }
};

struct Int16Slot {
    [[maybe_unused]] static constexpr u32 kBytes = 2;
    static u32 Capture(const u8* s, u32) { return static_cast<u32>(LoadLe16(s)) << 16; }
    static void Playback(u8* d, u32 w, u32 mask) { StoreLe16(d, static_cast<u16>((w & mask) >> 16)); }
};

struct Int24Slot {
    [[maybe_unused]] static constexpr u32 kBytes = 3;
    static u32 Capture(const u8* s, u32) {
        return (static_cast<u32>(s[0]) << 8) | (static_cast<u32>(s[1]) << 16) | (static_cast<u32>(s[2]) << 24);
    }
    static void Playback(u8* d, u32 w, u32 mask) {
        w &= mask;
        d[0] = static_cast<u8>(w >> 8);
        d[1] = static_cast<u8>(w >> 16);
        d[2] = static_cast<u8>(w >> 24);
    }
};

struct Int32Slot {
    [[maybe_unused]] static constexpr u32 kBytes = 4;
    static u32 Capture(const u8* s, u32 mask) { return LoadLe32(s) & mask; }
    static void Playback(u8* d, u32 w, u32 mask) { StoreLe32(d, w & mask); }
};

struct Copy32Slot {
    [[maybe_unused]] static constexpr u32 kBytes = 4;
    static u32 Capture(const u8* s, u32) { return LoadLe32(s); }
    static void Playback(u8* d, u32 w, u32) { StoreLe32(d, w); }
};

// Float on the bus, Q31 in the buffers.
struct FloatQ31Slot {
    [[maybe_unused]] static constexpr u32 kBytes = 4;
    static u32 Capture(const u8* s, u32) { return static_cast<u32>(Q31FromFloat(FloatFromBits(LoadLe32(s)))); }
    static void Playback(u8* d, u32 w, u32) { StoreLe32(d, BitsFromFloat(FloatFromQ31(static_cast<i32>(w)))); }
};

template <class Slot>
void CaptureChannel(const u8* src, u32 stride, u32* dst, u32 frames, u32 mask) {
    for (u32 i = 0; i < frames; ++i) dst[i] = Slot::Capture(src + static_cast<SIZE_T>(i) * stride, mask);
}

template <class Slot>
void PlaybackChannel(const u32* src, u8* dst, u32 stride, u32 frames, u32 mask) {
    for (u32 i = 0; i < frames; ++i) Slot::Playback(dst + static_cast<SIZE_T>(i) * stride, src[i], mask);
}

// 64-bit DSD: two words per frame, unchanged.
void CaptureDsd64Channel(const u8* src, u32 stride, u32* dst, u32 frames) {
    for (u32 i = 0; i < frames; ++i) std::memcpy(dst + 2 * static_cast<SIZE_T>(i), src + static_cast<SIZE_T>(i) * stride, 8);
}

void PlaybackDsd64Channel(const u32* src, u8* dst, u32 stride, u32 frames) {
    for (u32 i = 0; i < frames; ++i) std::memcpy(dst + static_cast<SIZE_T>(i) * stride, src + 2 * static_cast<SIZE_T>(i), 8);
}

#if MOVERS_VECTOR_PATH
bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#if defined(NEMBRA_NO_AVX512)
bool HaveAvx512() { return false; }
#else
__attribute__((noinline)) bool DetectAvx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2");
}
inline bool HaveAvx512() {
    static const bool have = DetectAvx512();
    return have;
}
#endif

bool HaveAvx512Vbmi() {
    static const bool have = HaveAvx512() && __builtin_cpu_supports("avx512vbmi");
    return have;
}

#endif

}  // namespace

// ---------------------------------------------------------------------------
// AVX2 blocks

// The AVX2 sections: functions between these build for AVX2 (with GCC or
// clang) and run only where the processor has it.
#if defined(__clang__)
#define MOVERS_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define MOVERS_AVX2_END _Pragma("clang attribute pop")
#else
#define MOVERS_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define MOVERS_AVX2_END _Pragma("GCC pop_options")
#endif

// The AVX-512 sections likewise (with the byte and word operations). 64-byte
// stores move a channel's sixteen frames at once (capture) or one frame of
// sixteen channels (playback): on processors that have them the movers are
// bound by the number of loads, stores and shuffles, not by the arithmetic.
#if defined(__clang__)
#define MOVERS_AVX512_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512bw,avx512vl,avx2\"))), apply_to = function)")
#define MOVERS_AVX512_END _Pragma("clang attribute pop")
#else
#define MOVERS_AVX512_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512bw,avx512vl,avx2\")")
#define MOVERS_AVX512_END _Pragma("GCC pop_options")
#endif

#if MOVERS_VECTOR_PATH
MOVERS_AVX2_BEGIN
namespace {

constexpr u32 kBlock = 8;      // channels and frames of a 32-bit word block
constexpr u32 kDsdBlock = 4;   // channels and frames of a 64-bit DSD block

// Lanes 0 .. n-1 set.
inline __m256i LaneMask(u32 n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The first n (below 8) words of v at p, in whole 16-, 8- and 4-byte
// stores (a masked store costs far more on some processors).
inline void StoreFirstWords(u32* p, __m256i v, u32 n) {
    __m128i part = _mm256_castsi256_si128(v);
    if (n >= 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), part);
        part = _mm256_extracti128_si256(v, 1);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), part);
        part = _mm_srli_si128(part, 8);
        p += 2;
        n -= 2;
    }
    if (n != 0) *p = static_cast<u32>(_mm_cvtsi128_si32(part));
}

// Eight words from p when they all lie below `limit`, else only the first
// n, the rest zero.
inline __m256i LoadWords(const u32* p, const u32* limit, u32 n) {
    if (p + 8 <= limit) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), LaneMask(n));
}

// r[i][j] -> r[j][i] for 8 x 8 words.
inline void Transpose8(__m256i (&r)[8]) {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// r[i][j] -> r[j][i] for 4 x 4 64-bit words.
inline void Transpose4x64(__m256i (&r)[4]) {
    const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi64(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi64(r[2], r[3]);
    r[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
    r[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
    r[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
    r[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

// Eight samples of one frame (the block's slots) as eight words.
template <class Slot>
__m256i LoadSlots(const u8* p, __m256i mask);

template <>
inline __m256i LoadSlots<Int8Slot>(const u8* p, __m256i) {
    return _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))), 24);
}
template <>
inline __m256i LoadSlots<Int16Slot>(const u8* p, __m256i) {
    return _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 16);
}
template <>
inline __m256i LoadSlots<Int24Slot>(const u8* p, __m256i) {
    // Bytes 0-11 and 8-23 of the block: samples 0-3 and 4-7, each spread
    // into bits 8-31 of a word.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m128i spreadLo = _mm_setr_epi8(-128, 0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11);
    const __m128i spreadHi = _mm_setr_epi8(-128, 4, 5, 6, -128, 7, 8, 9, -128, 10, 11, 12, -128, 13, 14, 15);
    return _mm256_set_m128i(_mm_shuffle_epi8(hi, spreadHi), _mm_shuffle_epi8(lo, spreadLo));
}

// Eight 4-byte slots as loaded, as eight words.
template <class Slot>
__m256i ConvertSlotWords(__m256i raw, __m256i mask);

template <>
inline __m256i ConvertSlotWords<Int32Slot>(__m256i raw, __m256i mask) {
    return _mm256_and_si256(raw, mask);
}
template <>
inline __m256i ConvertSlotWords<FloatQ31Slot>(__m256i raw, __m256i) {
    // As Q31FromFloat: >= 1.0 gives 0x7FFFFFFF, NaN 0; <= -1.0 converts to
    // 0x80000000 by itself, and inside the range the conversion truncates.
    const __m256 v = _mm256_castsi256_ps(raw);
    const __m256i t = _mm256_cvttps_epi32(_mm256_mul_ps(v, _mm256_set1_ps(kQ31Scale)));
    const __m256 full = _mm256_cmp_ps(v, _mm256_set1_ps(1.0f), _CMP_GE_OQ);
    const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
    const __m256i r = _mm256_blendv_epi8(t, _mm256_set1_epi32(0x7FFFFFFF), _mm256_castps_si256(full));
    return _mm256_andnot_si256(_mm256_castps_si256(nan), r);
}

template <>
inline __m256i LoadSlots<Int32Slot>(const u8* p, __m256i mask) {
    return ConvertSlotWords<Int32Slot>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), mask);
}
template <>
inline __m256i LoadSlots<FloatQ31Slot>(const u8* p, __m256i mask) {
    return ConvertSlotWords<FloatQ31Slot>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), mask);
}

// Eight words of one frame stored as the block's eight slots.
template <class Slot>
void StoreSlots(u8* p, __m256i w, __m256i mask);

template <>
inline void StoreSlots<Int8Slot>(u8* p, __m256i w, __m256i mask) {
    const __m256i pick = _mm256_setr_epi8(3, 7, 11, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                          -128, -128, 3, 7, 11, 15, -128, -128, -128, -128, -128, -128, -128, -128,
                                          -128, -128, -128, -128);
    const __m256i s = _mm256_shuffle_epi8(_mm256_and_si256(w, mask), pick);
    const __m128i b = _mm_unpacklo_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), b);
}
template <>
inline void StoreSlots<Int16Slot>(u8* p, __m256i w, __m256i mask) {
    const __m256i pick = _mm256_setr_epi8(2, 3, 6, 7, 10, 11, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128,
                                          2, 3, 6, 7, 10, 11, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m256i s = _mm256_shuffle_epi8(_mm256_and_si256(w, mask), pick);
    const __m128i b = _mm_unpacklo_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b);
}
template <>
inline void StoreSlots<Int24Slot>(u8* p, __m256i w, __m256i mask) {
    // Bits 8-31 of each word, packed to 12 bytes per lane, then the two
    // lanes' 12 bytes joined into 24.
    const __m256i pick = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -128, -128, -128, -128, 1, 2, 3, 5,
                                          6, 7, 9, 10, 11, 13, 14, 15, -128, -128, -128, -128);
    const __m256i s = _mm256_shuffle_epi8(_mm256_and_si256(w, mask), pick);
    const __m256i j = _mm256_permutevar8x32_epi32(s, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(j));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(j, 1));
}
template <>
inline void StoreSlots<Int32Slot>(u8* p, __m256i w, __m256i mask) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_and_si256(w, mask));
}
template <>
inline void StoreSlots<Copy32Slot>(u8* p, __m256i w, __m256i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), w);
}
template <>
inline void StoreSlots<FloatQ31Slot>(u8* p, __m256i w, __m256i) {
    _mm256_storeu_ps(reinterpret_cast<float*>(p),
                     _mm256_mul_ps(_mm256_cvtepi32_ps(w), _mm256_set1_ps(kQ31InverseScale)));
}

void CaptureDsd64Block(const u8* src, u32 stride, u32* const* dst, u32 frames) {
    __m256i r[kDsdBlock];
    u32 i = 0;
    for (; i + kDsdBlock <= frames; i += kDsdBlock) {
        const u8* p = src + static_cast<SIZE_T>(i) * stride;
#pragma GCC unroll 4
        for (u32 f = 0; f < kDsdBlock; ++f) {
            r[f] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + static_cast<SIZE_T>(f) * stride));
        }
        Transpose4x64(r);
#pragma GCC unroll 4
        for (u32 k = 0; k < kDsdBlock; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[k] + 2 * i), r[k]);
    }
    if (i < frames) {
        const u32 n = frames - i;
        const u8* p = src + static_cast<SIZE_T>(i) * stride;
#pragma GCC unroll 4
        for (u32 f = 0; f < kDsdBlock; ++f) {
            r[f] = f < n ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + static_cast<SIZE_T>(f) * stride))
                         : _mm256_setzero_si256();
        }
        Transpose4x64(r);
#pragma GCC unroll 4
        for (u32 k = 0; k < kDsdBlock; ++k) StoreFirstWords(dst[k] + 2 * i, r[k], 2 * n);
    }
}

void PlaybackDsd64Block(const u32* const* src, u32 room, u8* dst, u32 stride, u32 frames) {
    __m256i r[kDsdBlock];
    u32 i = 0;
    for (; i + kDsdBlock <= frames; i += kDsdBlock) {
#pragma GCC unroll 4
        for (u32 k = 0; k < kDsdBlock; ++k) {
            r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[k] + 2 * i));
        }
        Transpose4x64(r);
        u8* p = dst + static_cast<SIZE_T>(i) * stride;
#pragma GCC unroll 4
        for (u32 f = 0; f < kDsdBlock; ++f) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + static_cast<SIZE_T>(f) * stride), r[f]);
        }
    }
    if (i < frames) {
        const u32 n = frames - i;
#pragma GCC unroll 4
        for (u32 k = 0; k < kDsdBlock; ++k) r[k] = LoadWords(src[k] + 2 * i, src[k] + room, 2 * n);
        Transpose4x64(r);
        u8* p = dst + static_cast<SIZE_T>(i) * stride;
        for (u32 f = 0; f < n; ++f) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + static_cast<SIZE_T>(f) * stride), r[f]);
        }
    }
}


// ---------------------------------------------------------------------------
// Blocks without meters: the frames in chunks of eight and a rest of fewer
// than eight, whose size the walk fixes at compile time (a packet of 6
// frames, the common high-speed case, takes one straight path).

// A 4 x 4 transpose in each 128-bit lane: rows a, b, c, d of four words give
// the columns.
inline void Transpose4InLanes(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    const __m256i t0 = _mm256_unpacklo_epi32(a, b);
    const __m256i t1 = _mm256_unpackhi_epi32(a, b);
    const __m256i t2 = _mm256_unpacklo_epi32(c, d);
    const __m256i t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t2);
    b = _mm256_unpackhi_epi64(t0, t2);
    c = _mm256_unpacklo_epi64(t1, t3);
    d = _mm256_unpackhi_epi64(t1, t3);
}

// The first N (1 to 4) words of x at p.
template <u32 N>
inline void StoreQuadWords(u32* p, __m128i x) {
    static_assert(N >= 1 && N <= 4);
    if constexpr (N == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
    } else if constexpr (N >= 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x);
        if constexpr (N == 3) p[2] = static_cast<u32>(_mm_extract_epi32(x, 2));
    } else {
        p[0] = static_cast<u32>(_mm_cvtsi128_si32(x));
    }
}

// N (1 to 4) frames of a block from p into the eight channels at word i.
template <class Slot, u32 N>
inline void CaptureQuad(const u8* p, u32 stride, const MoverChannel* e, u64 i, __m256i mask) {
    if constexpr (N == 1) {
        const __m256i r = LoadSlots<Slot>(p, mask);
        alignas(32) u32 w[kBlock];
        _mm256_store_si256(reinterpret_cast<__m256i*>(w), r);
#pragma GCC unroll 8
        for (u32 k = 0; k < kBlock; ++k) e[k].samplesA[i] = w[k];
    } else if constexpr (N == 2) {
        // Frames 0 and 1 interleaved: channels 0, 1 | 4, 5 and 2, 3 | 6, 7,
        // each channel's two words side by side.
        const __m256i r0 = LoadSlots<Slot>(p, mask);
        const __m256i r1 = LoadSlots<Slot>(p + stride, mask);
        const __m256i lo = _mm256_unpacklo_epi32(r0, r1);
        const __m256i hi = _mm256_unpackhi_epi32(r0, r1);
        const __m128i q[4] = {_mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi), _mm256_extracti128_si256(lo, 1),
                              _mm256_extracti128_si256(hi, 1)};
#pragma GCC unroll 4
        for (u32 k = 0; k < 4; ++k) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(e[2 * k].samplesA + i), q[k]);
            // The high half through the builtin store (the double form of
            // it assumes an 8-byte aligned double).
            _mm_storeh_pi(reinterpret_cast<__m64*>(e[2 * k + 1].samplesA + i), _mm_castsi128_ps(q[k]));
        }
    } else {
        __m256i a = LoadSlots<Slot>(p, mask);
        __m256i b = LoadSlots<Slot>(p + stride, mask);
        __m256i c = LoadSlots<Slot>(p + 2 * static_cast<SIZE_T>(stride), mask);
        __m256i d = N == 4 ? LoadSlots<Slot>(p + 3 * static_cast<SIZE_T>(stride), mask) : _mm256_setzero_si256();
        Transpose4InLanes(a, b, c, d);
        // a: channel 0 | channel 4, b: 1 | 5, c: 2 | 6, d: 3 | 7.
        const __m256i col[4] = {a, b, c, d};
#pragma GCC unroll 4
        for (u32 k = 0; k < 4; ++k) {
            StoreQuadWords<N>(e[k].samplesA + i, _mm256_castsi256_si128(col[k]));
            StoreQuadWords<N>(e[k + 4].samplesA + i, _mm256_extracti128_si256(col[k], 1));
        }
    }
}

// Two frames' eight words each as the block's slots at p0 and p1.
template <class Slot>
inline void StoreSlotPair(u8* p0, u8* p1, __m256i a, __m256i b, __m256i mask) {
    StoreSlots<Slot>(p0, a, mask);
    StoreSlots<Slot>(p1, b, mask);
}

// 16-bit slots: both frames packed in one go (the masked words shifted
// down fit 16 bits, so the unsigned saturation never acts).
template <>
inline void StoreSlotPair<Int16Slot>(u8* p0, u8* p1, __m256i a, __m256i b, __m256i mask) {
    const __m256i x = _mm256_srli_epi32(_mm256_and_si256(a, mask), 16);
    const __m256i y = _mm256_srli_epi32(_mm256_and_si256(b, mask), 16);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(x, y), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p0), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p1), _mm256_extracti128_si256(packed, 1));
}

// Whether LoadHalfRows exists for a slot format.
template <class Slot>
inline constexpr bool kHalfRows = Slot::kBytes >= 2;

inline __m256i LoadTwo128(const u8* a, const u8* b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// The block's slots of two frames a and b as words: lo = a's channels 0-3
// | b's channels 0-3, hi = the same of channels 4-7. Reads only the
// block's bytes.
template <class Slot>
inline void LoadHalfRows(const u8* a, const u8* b, __m256i mask, __m256i& lo, __m256i& hi) {
    static_assert(Slot::kBytes == 4);
    lo = ConvertSlotWords<Slot>(LoadTwo128(a, b), mask);
    hi = ConvertSlotWords<Slot>(LoadTwo128(a + 16, b + 16), mask);
}
template <>
inline void LoadHalfRows<Int16Slot>(const u8* a, const u8* b, __m256i, __m256i& lo, __m256i& hi) {
    // Each sample in the top half of a word, zeros below.
    const __m256i y = LoadTwo128(a, b);
    lo = _mm256_unpacklo_epi16(_mm256_setzero_si256(), y);
    hi = _mm256_unpackhi_epi16(_mm256_setzero_si256(), y);
}
template <>
inline void LoadHalfRows<Int24Slot>(const u8* a, const u8* b, __m256i, __m256i& lo, __m256i& hi) {
    // Bytes 0-15 hold samples 0-3, bytes 8-23 samples 4-7 (at 4-15).
    const __m256i spreadLo = _mm256_setr_epi8(-128, 0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128, 0, 1,
                                              2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11);
    const __m256i spreadHi = _mm256_setr_epi8(-128, 4, 5, 6, -128, 7, 8, 9, -128, 10, 11, 12, -128, 13, 14, 15, -128,
                                              4, 5, 6, -128, 7, 8, 9, -128, 10, 11, 12, -128, 13, 14, 15);
    lo = _mm256_shuffle_epi8(LoadTwo128(a, b), spreadLo);
    hi = _mm256_shuffle_epi8(LoadTwo128(a + 8, b + 8), spreadHi);
}

// Four words of a channel from p, or the first n (below 4) and zeros where
// the buffer ends sooner.
inline __m128i LoadQuadWords(const u32* p, u32 n) {
    if (n >= 4) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lanes = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(n)), _mm_setr_epi32(0, 1, 2, 3));
    return _mm_maskload_epi32(reinterpret_cast<const int*>(p), lanes);
}

// N (1 to 4) frames of a block from the eight channels at word i (room
// words left in their buffers from there) into the packet at p.
template <class Slot, u32 N>
inline void PlaybackQuad(const u32* const* src, u32 i, u32 room, u8* p, u32 stride, __m256i mask) {
    if constexpr (N == 1) {
        const __m256i r = _mm256_setr_epi32(static_cast<int>(src[0][i]), static_cast<int>(src[1][i]),
                                            static_cast<int>(src[2][i]), static_cast<int>(src[3][i]),
                                            static_cast<int>(src[4][i]), static_cast<int>(src[5][i]),
                                            static_cast<int>(src[6][i]), static_cast<int>(src[7][i]));
        StoreSlots<Slot>(p, r, mask);
    } else {
        // Rows of channel k | channel k + 4, transposed into frames.
        __m256i v[4];
        if (room - i >= 4) {
#pragma GCC unroll 4
            for (u32 k = 0; k < 4; ++k) {
                v[k] = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src[k] + i))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[k + 4] + i)), 1);
            }
        } else {
            for (u32 k = 0; k < 4; ++k) {
                v[k] = _mm256_set_m128i(LoadQuadWords(src[k + 4] + i, room - i), LoadQuadWords(src[k] + i, room - i));
            }
        }
        Transpose4InLanes(v[0], v[1], v[2], v[3]);
        StoreSlotPair<Slot>(p, p + stride, v[0], v[1], mask);
        if constexpr (N == 4) {
            StoreSlotPair<Slot>(p + 2 * static_cast<SIZE_T>(stride), p + 3 * static_cast<SIZE_T>(stride), v[2], v[3],
                                mask);
        } else if constexpr (N == 3) {
            StoreSlots<Slot>(p + 2 * static_cast<SIZE_T>(stride), v[2], mask);
        }
    }
}

// chunks x 8 + Tail frames of one block, into its channels' buffers A from
// word `at` on. Short: a packet below 8 frames (chunks is 0).
template <class Slot, u32 Tail, bool Short>
inline void CaptureBlockPlain(const u8* src, u32 stride, const MoverChannel* e, u64 at, u32 chunks, __m256i mask,
                              u32 firstChunk = 0) {
    u64 i = at + static_cast<u64>(firstChunk) * kBlock;
    src += static_cast<SIZE_T>(firstChunk) * kBlock * stride;
    if constexpr (!Short) {
        __m256i r[kBlock];
        for (u32 n = firstChunk; n < chunks; ++n, i += kBlock) {
            if constexpr (std::is_same_v<Slot, Int16Slot>) {
                // Two neighbouring 16-bit slots make one 32-bit unit, so a
                // frame's eight slots are four units: a 4 x 4 transpose of
                // units inside the lanes (frames 0-3 and 4-7) gives every
                // channel pair's eight frames, and a shift or a mask splits
                // each pair into its two channels' words.
                __m256i q[4];
#pragma GCC unroll 4
                for (u32 f = 0; f < 4; ++f) {
                    const u8* a = src + static_cast<SIZE_T>(f) * stride;
                    q[f] = LoadTwo128(a, a + 4 * static_cast<SIZE_T>(stride));
                }
                Transpose4InLanes(q[0], q[1], q[2], q[3]);
                const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
#pragma GCC unroll 4
                for (u32 j = 0; j < 4; ++j) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(e[2 * j].samplesA + i), _mm256_slli_epi32(q[j], 16));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(e[2 * j + 1].samplesA + i),
                                        _mm256_and_si256(q[j], high));
                }
                src += static_cast<SIZE_T>(kBlock) * stride;
                continue;
            }
            if constexpr (kHalfRows<Slot>) {
                // Frames f and f + 4 in the two lanes (four slots each) for
                // channels 0-3 and 4-7, then 4 x 4 transposes inside the
                // lanes: no shuffle across lanes.
#pragma GCC unroll 4
                for (u32 f = 0; f < 4; ++f) {
                    const u8* a = src + static_cast<SIZE_T>(f) * stride;
                    LoadHalfRows<Slot>(a, a + 4 * static_cast<SIZE_T>(stride), mask, r[f], r[f + 4]);
                }
                Transpose4InLanes(r[0], r[1], r[2], r[3]);
                Transpose4InLanes(r[4], r[5], r[6], r[7]);
            } else {
#pragma GCC unroll 8
                for (u32 f = 0; f < kBlock; ++f) r[f] = LoadSlots<Slot>(src + static_cast<SIZE_T>(f) * stride, mask);
                Transpose8(r);
            }
#pragma GCC unroll 8
            for (u32 k = 0; k < kBlock; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(e[k].samplesA + i), r[k]);
            src += static_cast<SIZE_T>(kBlock) * stride;
        }
    }
    if constexpr (Tail >= 4) {
        CaptureQuad<Slot, 4>(src, stride, e, i, mask);
        src += 4 * static_cast<SIZE_T>(stride);
        i += 4;
    }
    if constexpr (Tail % 4 != 0) CaptureQuad<Slot, Tail % 4>(src, stride, e, i, mask);
}

// Two neighbouring blocks (16 side-by-side slots) of 16- or 24-bit samples
// move together: a frame's 16 slots are 32 or 48 bytes, so each frame goes
// out in whole 32-byte stores (one, or one and a 16-byte one) instead of
// two or four smaller ones per block. The machine's stores, not its
// arithmetic, bound these movers.
template <class Slot>
inline constexpr bool kPairRows = std::is_same_v<Slot, Int16Slot> || std::is_same_v<Slot, Int24Slot>;

// One block's eight 16-bit channels at word i as 32-bit units of
// neighbouring channel pairs, transposed: q[f] = frame f's 16 bytes | frame
// f + 4's.
inline void PlaybackUnits16(const u32* const* src, u32 i, __m256i mask, __m256i (&q)[4]) {
    const __m256i high = _mm256_and_si256(mask, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u)));
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[2 * j] + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[2 * j + 1] + i));
        q[j] = _mm256_or_si256(_mm256_srli_epi32(_mm256_and_si256(a, mask), 16), _mm256_and_si256(b, high));
    }
    Transpose4InLanes(q[0], q[1], q[2], q[3]);
}

// One block's eight channels at word i, transposed: r[f] = frame f's
// eight words (channels 0-3 | 4-7).
inline void PlaybackRows(const u32* const* src, u32 i, __m256i (&r)[kBlock]) {
#pragma GCC unroll 4
    for (u32 k = 0; k < 4; ++k) {
        r[k] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src[k] + i))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[k + 4] + i)), 1);
        r[k + 4] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src[k] + i + 4))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[k + 4] + i + 4)), 1);
    }
    Transpose4InLanes(r[0], r[1], r[2], r[3]);
    Transpose4InLanes(r[4], r[5], r[6], r[7]);
}

// Whole chunks of eight frames of two neighbouring blocks a and b.
template <class Slot>
inline void PlaybackPairChunks(const u32* const* a, const u32* const* b, u8* dst, u32 stride, u32 chunks,
                               __m256i mask) {
    static_assert(kPairRows<Slot>);
    for (u32 n = 0, i = 0; n < chunks; ++n, i += kBlock) {
        if constexpr (std::is_same_v<Slot, Int16Slot>) {
            __m256i qa[4], qb[4];
            PlaybackUnits16(a, i, mask, qa);
            PlaybackUnits16(b, i, mask, qb);
#pragma GCC unroll 4
            for (u32 f = 0; f < 4; ++f) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + static_cast<SIZE_T>(f) * stride),
                                    _mm256_permute2x128_si256(qa[f], qb[f], 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + static_cast<SIZE_T>(f + 4) * stride),
                                    _mm256_permute2x128_si256(qa[f], qb[f], 0x31));
            }
        } else {
            // Bits 8-31 of each word packed to 12 bytes per lane, block a's
            // 24 bytes then block b's: 32 bytes and 16.
            const __m256i pick = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -128, -128, -128, -128, 1,
                                                  2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -128, -128, -128, -128);
            const __m256i joinA = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 6, 6);
            const __m256i joinB = _mm256_setr_epi32(2, 4, 5, 6, 6, 6, 0, 1);
            __m256i ra[kBlock], rb[kBlock];
            PlaybackRows(a, i, ra);
            PlaybackRows(b, i, rb);
#pragma GCC unroll 8
            for (u32 f = 0; f < kBlock; ++f) {
                const __m256i x =
                    _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_and_si256(ra[f], mask), pick), joinA);
                const __m256i y =
                    _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_and_si256(rb[f], mask), pick), joinB);
                u8* p = dst + static_cast<SIZE_T>(f) * stride;
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blend_epi32(x, y, 0xC0));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm256_castsi256_si128(y));
            }
        }
        dst += static_cast<SIZE_T>(kBlock) * stride;
    }
}

template <class Slot, u32 Tail, bool Short>
inline void PlaybackBlockPlain(const u32* const* src, u32 room, u8* dst, u32 stride, u32 chunks, __m256i mask,
                               u32 firstChunk = 0) {
    u32 i = firstChunk * kBlock;
    dst += static_cast<SIZE_T>(i) * stride;
    if constexpr (!Short) {
        __m256i r[kBlock];
        for (u32 n = firstChunk; n < chunks; ++n, i += kBlock) {
            if constexpr (std::is_same_v<Slot, Int16Slot>) {
                // Neighbouring channel pairs as 32-bit units, four per
                // frame: frames f and f + 4 come out whole.
                __m256i q[4];
                PlaybackUnits16(src, i, mask, q);
#pragma GCC unroll 4
                for (u32 f = 0; f < 4; ++f) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<SIZE_T>(f) * stride),
                                     _mm256_castsi256_si128(q[f]));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<SIZE_T>(f + 4) * stride),
                                     _mm256_extracti128_si256(q[f], 1));
                }
            } else {
                PlaybackRows(src, i, r);
#pragma GCC unroll 4
                for (u32 f = 0; f < kBlock; f += 2) {
                    StoreSlotPair<Slot>(dst + static_cast<SIZE_T>(f) * stride, dst + static_cast<SIZE_T>(f + 1) * stride,
                                        r[f], r[f + 1], mask);
                }
            }
            dst += static_cast<SIZE_T>(kBlock) * stride;
        }
    }
    if constexpr (Tail >= 4) {
        PlaybackQuad<Slot, 4>(src, i, room, dst, stride, mask);
        dst += 4 * static_cast<SIZE_T>(stride);
        i += 4;
    }
    if constexpr (Tail % 4 != 0) PlaybackQuad<Slot, Tail % 4>(src, i, room, dst, stride, mask);
}
}  // namespace
MOVERS_AVX2_END
#endif


// ---------------------------------------------------------------------------
// Group walks. Each mover fits the frames to the capacity, walks the channel
// table with the best path the processor has, and advances the position.

namespace {

// Per channel, for every channel of the table (kept out of the movers' entry
// points, which then stay small on the vector path).
template <class Slot>
__attribute__((noinline)) void CaptureChannels(ChannelGroup* g, const u8* packet, u32 frames, u64 at) {
    const u32 stride = g->layout.frameSize;
    const u32 mask = g->sampleMask;
    for (u32 i = 0; i < g->tableCount; ++i) {
        const MoverChannel& e = g->channelTable[i];
        u32* dst = e.samplesA + at;
        CaptureChannel<Slot>(packet + e.byteOffset, stride, dst, frames, mask);
        FeedMeter(e.meter, dst, frames);
    }
}

template <class Slot>
__attribute__((noinline)) void PlaybackChannels(ChannelGroup* g, u8* packet, u32 frames, u64 at) {
    const u32 stride = g->layout.frameSize;
    const u32 mask = g->sampleMask;
    for (u32 i = 0; i < g->tableCount; ++i) {
        const MoverChannel& e = g->channelTable[i];
        const u32* src = e.current + at;
        FeedMeter(e.meter, src, frames);
        PlaybackChannel<Slot>(src, packet + e.byteOffset, stride, frames, mask);
    }
}

void CaptureDsd64Channels(ChannelGroup* g, const u8* packet, u32 frames, u64 at) {
    for (u32 i = 0; i < g->tableCount; ++i) {
        const MoverChannel& e = g->channelTable[i];
        CaptureDsd64Channel(packet + e.byteOffset, g->layout.frameSize, e.samplesA + at, frames);
    }
}

void PlaybackDsd64Channels(ChannelGroup* g, u8* packet, u32 frames, u64 at) {
    for (u32 i = 0; i < g->tableCount; ++i) {
        const MoverChannel& e = g->channelTable[i];
        PlaybackDsd64Channel(e.current + at, packet + e.byteOffset, g->layout.frameSize, frames);
    }
}

}  // namespace


#if MOVERS_VECTOR_PATH
MOVERS_AVX512_BEGIN
namespace {

constexpr u32 kWideFrames = 16;  // frames of a channel in one 64-byte store

// Four 16-byte rows as the four 128-bit lanes of one register.
inline __m512i LoadFour128(const u8* p, SIZE_T step) {
    const __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m512i w = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + step)), 1);
    const __m512i x = _mm512_inserti32x4(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * step)), 2);
    return _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * step)), 3);
}

// A 4 x 4 transpose of words in each 128-bit lane.
inline void Transpose4InLanes512(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    // The zero-masking forms with every lane kept: the plain forms' header
    // implementation trips GCC's uninitialised-value warning.
    constexpr __mmask16 all = 0xFFFF;
    const __m512i t0 = _mm512_maskz_unpacklo_epi32(all, a, b);
    const __m512i t1 = _mm512_maskz_unpackhi_epi32(all, a, b);
    const __m512i t2 = _mm512_maskz_unpacklo_epi32(all, c, d);
    const __m512i t3 = _mm512_maskz_unpackhi_epi32(all, c, d);
    a = _mm512_maskz_unpacklo_epi64(0xFF, t0, t2);
    b = _mm512_maskz_unpackhi_epi64(0xFF, t0, t2);
    c = _mm512_maskz_unpacklo_epi64(0xFF, t1, t3);
    d = _mm512_maskz_unpackhi_epi64(0xFF, t1, t3);
}

// `chunks` x 16 frames of one block of eight 16-bit slots into its channels'
// buffers A from word `at` on. Neighbouring slots as 32-bit units (four per
// frame); lane L of row f holds frame f + 4L, so one 4 x 4 transpose inside
// the lanes gives each unit's sixteen frames, split into the two channels'
// words by a shift and a mask.
__attribute__((noinline)) void CaptureInt16Wide(const u8* src, u32 stride, const MoverChannel* e, u64 at,
                                                u32 chunks) {
    const SIZE_T step = 4 * static_cast<SIZE_T>(stride);
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    for (u32 n = 0; n < chunks; ++n, at += kWideFrames) {
        __m512i q[4];
#pragma GCC unroll 4
        for (u32 f = 0; f < 4; ++f) q[f] = LoadFour128(src + static_cast<SIZE_T>(f) * stride, step);
        Transpose4InLanes512(q[0], q[1], q[2], q[3]);
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) {
            _mm512_storeu_si512(e[2 * j].samplesA + at, _mm512_maskz_slli_epi32(0xFFFF, q[j], 16));
            _mm512_storeu_si512(e[2 * j + 1].samplesA + at, _mm512_and_si512(q[j], high));
        }
        src += static_cast<SIZE_T>(kWideFrames) * stride;
    }
}

// Four words of four channels as the lanes of one register.
inline __m512i LoadFourChannels(const u32* a, const u32* b, const u32* c, const u32* d) {
    // Broadcast loads merged into their lanes: no shuffle.
    const __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const __m512i w = _mm512_mask_broadcast_i32x4(v, 0x00F0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m512i x = _mm512_mask_broadcast_i32x4(w, 0x0F00, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    return _mm512_mask_broadcast_i32x4(x, 0xF000, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
}

// The sixteen channels of two neighbouring blocks a and b, four words
// each from word i: row j takes channel j's words into lane 0, j + 4's into
// lane 1, and the same of block b into lanes 2 and 3.
inline void LoadWideRows(const u32* const (&src)[16], u32 i, __m512i (&r)[4]) {
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j) r[j] = LoadFourChannels(src[j] + i, src[j + 4] + i, src[j + 8] + i, src[j + 12] + i);
}

// The next frame's row: one pointer stepped from row to row (the empty asm
// keeps the compiler from turning the rows into sixteen separate offsets,
// which would take registers the transpose needs).
template <class Byte>
inline Byte* NextRow(Byte* p, u32 stride) {
    p += stride;
    __asm__("" : "+r"(p));
    return p;
}

// Steps two to four of a 16 x 16 transpose of words. Step one gave t[2j]
// and t[2j + 1], the 32-bit interleaves (low and high) of rows 2j and
// 2j + 1 inside the 128-bit lanes; out[c] is column c of the sixteen rows.
inline void Transpose16After32(const __m512i (&t)[16], __m512i (&out)[16]) {
    // u[4q + m], lane L: column 4L + m of rows 4q .. 4q + 3. (The
    // zero-masking forms keep every lane, as in Transpose4InLanes512.)
    constexpr __mmask16 all = 0xFFFF;
    __m512i u[16];
#pragma GCC unroll 4
    for (u32 q = 0; q < 4; ++q) {
        u[4 * q] = _mm512_maskz_unpacklo_epi64(0xFF, t[4 * q], t[4 * q + 2]);
        u[4 * q + 1] = _mm512_maskz_unpackhi_epi64(0xFF, t[4 * q], t[4 * q + 2]);
        u[4 * q + 2] = _mm512_maskz_unpacklo_epi64(0xFF, t[4 * q + 1], t[4 * q + 3]);
        u[4 * q + 3] = _mm512_maskz_unpackhi_epi64(0xFF, t[4 * q + 1], t[4 * q + 3]);
    }
    // Column 4L + m takes lane L of u[m], u[4 + m], u[8 + m], u[12 + m]: a
    // 4 x 4 transpose of lanes.
#pragma GCC unroll 4
    for (u32 m = 0; m < 4; ++m) {
        const __m512i v0 = _mm512_maskz_shuffle_i32x4(all, u[m], u[4 + m], 0x44);
        const __m512i v1 = _mm512_maskz_shuffle_i32x4(all, u[m], u[4 + m], 0xEE);
        const __m512i v2 = _mm512_maskz_shuffle_i32x4(all, u[8 + m], u[12 + m], 0x44);
        const __m512i v3 = _mm512_maskz_shuffle_i32x4(all, u[8 + m], u[12 + m], 0xEE);
        out[m] = _mm512_maskz_shuffle_i32x4(all, v0, v2, 0x88);
        out[4 + m] = _mm512_maskz_shuffle_i32x4(all, v0, v2, 0xDD);
        out[8 + m] = _mm512_maskz_shuffle_i32x4(all, v1, v3, 0x88);
        out[12 + m] = _mm512_maskz_shuffle_i32x4(all, v1, v3, 0xDD);
    }
}

// LoadWideRows where only n (below 4) words are left in the buffers from
// word i on: the words past them read as zero.
inline void LoadWideRowsPart(const u32* const (&src)[16], u32 i, u32 n, __m512i (&r)[4]) {
    const __mmask8 words = static_cast<__mmask8>((1u << n) - 1);
    const auto part = [&](u32 k) { return _mm_maskz_loadu_epi32(words, src[k] + i); };
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j) {
        const __m512i v = _mm512_castsi128_si512(part(j));
        const __m512i w = _mm512_mask_broadcast_i32x4(v, 0x00F0, part(j + 4));
        const __m512i x = _mm512_mask_broadcast_i32x4(w, 0x0F00, part(j + 8));
        r[j] = _mm512_mask_broadcast_i32x4(x, 0xF000, part(j + 12));
    }
}

// The rows of frames i .. i + 3 of sixteen channels, room words left in
// their buffers from word 0: whole loads where four words are left.
inline void LoadWideRowsAt(const u32* const (&src)[16], u32 i, u32 room, __m512i (&r)[4]) {
    if (room - i >= 4) {
        LoadWideRows(src, i, r);
    } else {
        LoadWideRowsPart(src, i, room - i, r);
    }
}

// `chunks` x 8 frames of two neighbouring blocks of 32-bit slots (sixteen
// side-by-side slots) into the packet at dst, four frames at a time: the 4 x
// 4 transpose inside the lanes of the rows gives each frame's sixteen words
// in channel order, stored as one 64-byte row. Masked: the sample mask is
// not all ones.
template <bool Masked>
__attribute__((noinline)) void PlaybackWide32(const u32* const* a, const u32* const* b, u8* dst, u32 stride,
                                              u32 chunks, u32 sampleMask) {
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const u32* src[16];  // local copies: the packet stores cannot change them
    for (u32 k = 0; k < kBlock; ++k) {
        src[k] = a[k];
        src[k + kBlock] = b[k];
    }
    const u32 end = chunks * kBlock;
    u32 i = 0;
    // Sixteen frames at a time: one 64-byte load per channel, a 16 x 16
    // transpose, one row per frame.
    constexpr __mmask16 all = 0xFFFF;
    for (; i + kWideFrames <= end; i += kWideFrames) {
        __m512i r[16], t[16];
#pragma GCC unroll 8
        for (u32 j = 0; j < 8; ++j) {
            const __m512i x = _mm512_loadu_si512(src[2 * j] + i);
            const __m512i y = _mm512_loadu_si512(src[2 * j + 1] + i);
            t[2 * j] = _mm512_maskz_unpacklo_epi32(all, x, y);
            t[2 * j + 1] = _mm512_maskz_unpackhi_epi32(all, x, y);
        }
        Transpose16After32(t, r);
#pragma GCC unroll 16
        for (u32 f = 0; f < 16; ++f) {
            _mm512_storeu_si512(dst, Masked ? _mm512_and_si512(r[f], mask) : r[f]);
            dst = NextRow(dst, stride);
        }
    }
    for (; i < end; i += 4) {
        __m512i r[4];
        LoadWideRows(src, i, r);
        Transpose4InLanes512(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
        for (u32 f = 0; f < 4; ++f) {
            _mm512_storeu_si512(dst + static_cast<SIZE_T>(f) * stride, Masked ? _mm512_and_si512(r[f], mask) : r[f]);
        }
        dst += 4 * static_cast<SIZE_T>(stride);
    }
}

// `tiles` x 16 frames of one block of eight 4-byte integer slots into its
// channels' buffers A from word `at` on: register f holds frame f (low
// half) and frame f + 8 (high half), two transpose steps inside the lanes
// give each channel's frames in quarters, and one two-source permute per
// channel joins its quarters for one 64-byte store. Masked: the sample
// mask is not all ones.
template <bool Masked>
__attribute__((noinline)) void CaptureInt32Tiles(const u8* src, u32 stride, const MoverChannel* e, u64 at,
                                                 u32 tiles, u32 sampleMask) {
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    // Channel k: quarters 0 and 2 of a (frames 0-3, 8-11) and of b (4-7,
    // 12-15); channel k + 4: quarters 1 and 3.
    const __m512i joinLow = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i joinHigh = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    u32* dst[kBlock];  // local copies: the buffer stores cannot change them
    for (u32 k = 0; k < kBlock; ++k) dst[k] = e[k].samplesA + at;
    const SIZE_T half = static_cast<SIZE_T>(kBlock) * stride;
    for (u32 n = 0; n < tiles; ++n) {
        __m512i r[kBlock];
        const u8* p = src;
#pragma GCC unroll 8
        for (u32 f = 0; f < kBlock; ++f) {
            const __m512i v = _mm512_maskz_loadu_epi64(0x0F, p);
            r[f] = _mm512_mask_broadcast_i64x4(v, 0xF0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + half)));
            if constexpr (Masked) r[f] = _mm512_and_si512(r[f], mask);
            p = NextRow(p, stride);
        }
        Transpose4InLanes512(r[0], r[1], r[2], r[3]);
        Transpose4InLanes512(r[4], r[5], r[6], r[7]);
        const SIZE_T i = static_cast<SIZE_T>(n) * kWideFrames;
#pragma GCC unroll 4
        for (u32 k = 0; k < 4; ++k) {
            _mm512_storeu_si512(dst[k] + i, _mm512_permutex2var_epi64(r[k], joinLow, r[k + 4]));
            _mm512_storeu_si512(dst[k + 4] + i, _mm512_permutex2var_epi64(r[k], joinHigh, r[k + 4]));
        }
        src += static_cast<SIZE_T>(kWideFrames) * stride;
    }
}

// `tiles` x 16 frames of one block of eight 4-byte slots from its channels'
// words at src[k] into the packet at dst: one 64-byte load per channel, a
// two-source permute per register that pairs channel k's quarters with
// channel k + 4's, then two transpose steps inside the lanes give frame f
// (low half) and frame f + 8 (high half) in one register, stored as two
// 32-byte rows. Masked: the sample mask is not all ones.
template <bool Masked>
__attribute__((noinline)) void PlaybackInt32Tiles(const u32* const* src, u8* dst, u32 stride, u32 tiles,
                                                  u32 sampleMask) {
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    // Quarters 0 and 2 of channels k and k + 4 (frames 0-3 and 8-11), and
    // quarters 1 and 3 (frames 4-7 and 12-15).
    const __m512i pickEven = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i pickOdd = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    const u32* s[kBlock];  // local copies: the packet stores cannot change them
    for (u32 k = 0; k < kBlock; ++k) s[k] = src[k];
    const SIZE_T half = static_cast<SIZE_T>(kBlock) * stride;
    for (u32 n = 0; n < tiles; ++n) {
        const SIZE_T i = static_cast<SIZE_T>(n) * kWideFrames;
        __m512i a[4], b[4];
#pragma GCC unroll 4
        for (u32 k = 0; k < 4; ++k) {
            __m512i x = _mm512_loadu_si512(s[k] + i);
            __m512i y = _mm512_loadu_si512(s[k + 4] + i);
            if constexpr (Masked) {
                x = _mm512_and_si512(x, mask);
                y = _mm512_and_si512(y, mask);
            }
            a[k] = _mm512_permutex2var_epi64(x, pickEven, y);
            b[k] = _mm512_permutex2var_epi64(x, pickOdd, y);
        }
        Transpose4InLanes512(a[0], a[1], a[2], a[3]);
        Transpose4InLanes512(b[0], b[1], b[2], b[3]);
        u8* p = dst;
#pragma GCC unroll 8
        for (u32 f = 0; f < kBlock; ++f) {
            const __m512i row = f < 4 ? a[f] : b[f - 4];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_maskz_extracti64x4_epi64(0xF, row, 0));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + half), _mm512_maskz_extracti64x4_epi64(0xF, row, 1));
            p = NextRow(p, stride);
        }
        dst += static_cast<SIZE_T>(kWideFrames) * stride;
    }
}

// A packet of N (1 to 7) frames of one block into its eight channels'
// buffers A at word `at`: the frames' rows, an 8 x 8 transpose, and one
// masked store of N words per channel instead of two or three whole ones.
template <class Slot, u32 N>
__attribute__((noinline)) void CaptureShortMasked(const u8* src, u32 stride, const MoverChannel* e, u64 at,
                                                  u32 sampleMask) {
    static_assert(N >= 1 && N < kBlock);
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(sampleMask));
    __m256i r[kBlock];
#pragma GCC unroll 8
    for (u32 f = 0; f < kBlock; ++f) {
        r[f] = f < N ? LoadSlots<Slot>(src + static_cast<SIZE_T>(f) * stride, mask) : _mm256_setzero_si256();
    }
    Transpose8(r);
    constexpr __mmask8 words = static_cast<__mmask8>((1u << N) - 1);
#pragma GCC unroll 8
    for (u32 k = 0; k < kBlock; ++k) _mm256_mask_storeu_epi32(e[k].samplesA + at, words, r[k]);
}

// A packet of N (1 to 7) frames of two neighbouring blocks of 32-bit slots
// into the packet at dst, as PlaybackWide32 moves whole chunks: four frames,
// then the rest. room: words left in the buffers from the packet's first.
template <u32 N, bool Masked>
__attribute__((noinline)) void PlaybackWide32Short(const u32* const* a, const u32* const* b, u32 room, u8* dst,
                                                   u32 stride, u32 sampleMask) {
    static_assert(N >= 1 && N < kBlock);
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const u32* src[16];  // local copies: the packet stores cannot change them
    for (u32 k = 0; k < kBlock; ++k) {
        src[k] = a[k];
        src[k + kBlock] = b[k];
    }
    __m512i r[4];
    if constexpr (N >= 4) {
        LoadWideRows(src, 0, r);
        Transpose4InLanes512(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
        for (u32 f = 0; f < 4; ++f) {
            _mm512_storeu_si512(dst + static_cast<SIZE_T>(f) * stride, Masked ? _mm512_and_si512(r[f], mask) : r[f]);
        }
        dst += 4 * static_cast<SIZE_T>(stride);
    }
    constexpr u32 kRest = N % 4;
    if constexpr (kRest != 0) {
        LoadWideRowsAt(src, N - kRest, room, r);
        Transpose4InLanes512(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
        for (u32 f = 0; f < kRest; ++f) {
            _mm512_storeu_si512(dst + static_cast<SIZE_T>(f) * stride, Masked ? _mm512_and_si512(r[f], mask) : r[f]);
        }
    }
}

// The rest of eight frames after the tiles: t holds step one of the
// transpose for rows (frames) 0-7; channel 4L + m takes lane L of step
// two's u[m] (frames 0-3) and u[4 + m] (frames 4-7), one 32-byte store.
inline void StoreHalfTile(const __m512i (&t)[8], u32* const (&dst)[16], SIZE_T i) {
    __m512i u[8];
#pragma GCC unroll 2
    for (u32 q = 0; q < 2; ++q) {
        u[4 * q] = _mm512_maskz_unpacklo_epi64(0xFF, t[4 * q], t[4 * q + 2]);
        u[4 * q + 1] = _mm512_maskz_unpackhi_epi64(0xFF, t[4 * q], t[4 * q + 2]);
        u[4 * q + 2] = _mm512_maskz_unpacklo_epi64(0xFF, t[4 * q + 1], t[4 * q + 3]);
        u[4 * q + 3] = _mm512_maskz_unpackhi_epi64(0xFF, t[4 * q + 1], t[4 * q + 3]);
    }
#pragma GCC unroll 4
    for (u32 L = 0; L < 4; ++L) {
        const __m512i pick = _mm512_setr_epi64(2 * L, 2 * L + 1, 8 + 2 * L, 9 + 2 * L, 0, 0, 0, 0);
#pragma GCC unroll 4
        for (u32 m = 0; m < 4; ++m) {
            const __m512i w = _mm512_permutex2var_epi64(u[m], pick, u[4 + m]);
            // The low half (the zero-masking extract: see Transpose4InLanes512).
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[4 * L + m] + i),
                                _mm512_maskz_extracti64x4_epi64(0xF, w, 0));
        }
    }
}

// `chunks` x 8 frames of two neighbouring blocks of 4-byte integer slots
// (sixteen side-by-side slots, 64 bytes a frame) into the sixteen channels'
// buffers A from word `at` on, sixteen frames at a time: one 64-byte load
// per frame, a 16 x 16 transpose, one 64-byte store per channel; an odd
// chunk at the end in one half tile. Masked: the sample mask is not all
// ones.
// Sixteen 4-byte slots of a frame as words, masked or not.
template <bool Masked>
inline __m512i LoadRow32(const u8* p, __m512i mask) {
    const __m512i v = _mm512_loadu_si512(p);
    return Masked ? _mm512_and_si512(v, mask) : v;
}

template <bool Masked>
__attribute__((noinline)) void CaptureWide32(const u8* src, u32 stride, const MoverChannel* e, u64 at, u32 chunks,
                                             u32 sampleMask) {
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    constexpr __mmask16 all = 0xFFFF;
    u32* dst[16];  // local copies: the buffer stores cannot change them
    for (u32 k = 0; k < 16; ++k) dst[k] = e[k].samplesA + at;
    const u32 tiles = chunks / 2;
    for (u32 n = 0; n < tiles; ++n) {
        __m512i r[16], t[16];
        const u8* p = src;
#pragma GCC unroll 8
        for (u32 j = 0; j < 8; ++j) {
            const __m512i x = LoadRow32<Masked>(p, mask);
            p = NextRow(p, stride);
            const __m512i y = LoadRow32<Masked>(p, mask);
            p = NextRow(p, stride);
            t[2 * j] = _mm512_maskz_unpacklo_epi32(all, x, y);
            t[2 * j + 1] = _mm512_maskz_unpackhi_epi32(all, x, y);
        }
        Transpose16After32(t, r);
        const SIZE_T i = static_cast<SIZE_T>(n) * kWideFrames;
#pragma GCC unroll 16
        for (u32 k = 0; k < 16; ++k) _mm512_storeu_si512(dst[k] + i, r[k]);
        src += static_cast<SIZE_T>(kWideFrames) * stride;
    }
    if (chunks % 2 != 0) {
        __m512i t[8];
        const u8* p = src;
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) {
            const __m512i x = LoadRow32<Masked>(p, mask);
            p = NextRow(p, stride);
            const __m512i y = LoadRow32<Masked>(p, mask);
            p = NextRow(p, stride);
            t[2 * j] = _mm512_maskz_unpacklo_epi32(all, x, y);
            t[2 * j + 1] = _mm512_maskz_unpackhi_epi32(all, x, y);
        }
        StoreHalfTile(t, dst, static_cast<SIZE_T>(tiles) * kWideFrames);
    }
}

}  // namespace
MOVERS_AVX512_END
#endif

// The sections that also use the byte permutes across the whole register
// (24-bit slots: spreading, packing and a transpose step in one operation).
#if defined(__clang__)
#define MOVERS_VBMI_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512bw,avx512vl,avx512vbmi,avx2\"))), apply_to = function)")
#define MOVERS_VBMI_END _Pragma("clang attribute pop")
#else
#define MOVERS_VBMI_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512bw,avx512vl,avx512vbmi,avx2\")")
#define MOVERS_VBMI_END _Pragma("GCC pop_options")
#endif

#if MOVERS_VECTOR_PATH
MOVERS_VBMI_BEGIN
namespace {

// Byte indexes into the 128 bytes of two registers x (0-63) and y (64-127).
struct ByteIndex {
    alignas(64) u8 at[64];
};

// Playback: words x0, y0, x1, y1 in each lane of x (the 32-bit interleave
// of rows 0 and 1, or 2 and 3, whose words are four frames of a channel),
// and the same in y for the next two channels; 3-byte slots: one frame's
// sixteen channels packed to 48 bytes, bits 8-31 of each word. High: the
// frame of the high 64-bit halves.
constexpr ByteIndex PackRowIndex(u32 high) {
    ByteIndex r{};
    for (u32 p = 0; p < 48; ++p) {
        const u32 c = p / 3, lane = c / 4, w = c % 4;
        const u32 base = (w < 2 ? 0 : 64) + 16 * lane + 8 * high + 4 * (w % 2);
        r.at[p] = static_cast<u8>(base + p % 3 + 1);
    }
    return r;
}

constexpr ByteIndex kPackRow[2] = {PackRowIndex(0), PackRowIndex(1)};
constexpr __mmask64 kRowBytes24 = 0x0000FFFFFFFFFFFFull;

inline __m512i LoadIndex(const ByteIndex& x) { return _mm512_load_si512(x.at); }

// Rows f .. f + 3 of the 3-byte slots from the words of LoadWideRows: the
// first transpose step and the packing byte permutes; the first `rows` of
// them stored.
template <bool Masked>
inline void StoreWideRows24(__m512i (&r)[4], u8* dst, u32 stride, u32 rows, __m512i mask, __m512i packLo,
                            __m512i packHi) {
    constexpr __mmask16 all = 0xFFFF;
    if constexpr (Masked) {
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) r[j] = _mm512_and_si512(r[j], mask);
    }
    const __m512i t0 = _mm512_maskz_unpacklo_epi32(all, r[0], r[1]);
    const __m512i t1 = _mm512_maskz_unpackhi_epi32(all, r[0], r[1]);
    const __m512i t2 = _mm512_maskz_unpacklo_epi32(all, r[2], r[3]);
    const __m512i t3 = _mm512_maskz_unpackhi_epi32(all, r[2], r[3]);
    _mm512_mask_storeu_epi8(dst, kRowBytes24, _mm512_permutex2var_epi8(t0, packLo, t2));
    if (rows > 1) _mm512_mask_storeu_epi8(dst + stride, kRowBytes24, _mm512_permutex2var_epi8(t0, packHi, t2));
    if (rows > 2) {
        _mm512_mask_storeu_epi8(dst + 2 * static_cast<SIZE_T>(stride), kRowBytes24,
                                _mm512_permutex2var_epi8(t1, packLo, t3));
    }
    if (rows > 3) {
        _mm512_mask_storeu_epi8(dst + 3 * static_cast<SIZE_T>(stride), kRowBytes24,
                                _mm512_permutex2var_epi8(t1, packHi, t3));
    }
}

// The sixteen channels of two neighbouring blocks, eight words each from
// word i, as the rows of LoadWideRows for words i .. i + 3 (lo) and
// i + 4 .. i + 7 (hi): one 32-byte load per channel, and a lane shuffle
// per row sorts the channels' halves.
inline void LoadWideRows8(const u32* const (&src)[16], u32 i, __m512i (&lo)[4], __m512i (&hi)[4]) {
    const auto load = [&](u32 k) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[k] + i)); };
    constexpr __mmask16 all = 0xFFFF;
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j) {
        // x: channel j's words i .. i + 7 | channel j + 4's; y: j + 8 | j + 12.
        const __m512i x = _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(load(j)), load(j + 4), 1);
        const __m512i y = _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(load(j + 8)), load(j + 12), 1);
        lo[j] = _mm512_maskz_shuffle_i32x4(all, x, y, 0x88);
        hi[j] = _mm512_maskz_shuffle_i32x4(all, x, y, 0xDD);
    }
}

// `chunks` x 8 frames of two neighbouring blocks of 3-byte slots (sixteen
// side-by-side slots, 48 bytes a frame) into the packet at dst, eight frames
// at a time: one 32-byte load per channel, then per four frames the first
// transpose step interleaves the rows' words, and one byte permute per frame
// picks its sixteen samples' top three bytes in channel order. Masked: the
// sample mask clears more than the low byte.
template <bool Masked>
__attribute__((noinline)) void PlaybackWide24(const u32* const* a, const u32* const* b, u8* dst, u32 stride,
                                              u32 chunks, u32 sampleMask) {
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const __m512i packLo = LoadIndex(kPackRow[0]);
    const __m512i packHi = LoadIndex(kPackRow[1]);
    const u32* src[16];  // local copies: the packet stores cannot change them
    for (u32 k = 0; k < kBlock; ++k) {
        src[k] = a[k];
        src[k + kBlock] = b[k];
    }
    const SIZE_T half = 4 * static_cast<SIZE_T>(stride);
    for (u32 i = 0, end = chunks * kBlock; i < end; i += kBlock) {
        __m512i lo[4], hi[4];
        LoadWideRows8(src, i, lo, hi);
        StoreWideRows24<Masked>(lo, dst, stride, 4, mask, packLo, packHi);
        StoreWideRows24<Masked>(hi, dst + half, stride, 4, mask, packLo, packHi);
        dst += 2 * half;
    }
}

// Whole frames of 3-byte slots: when a group's pairs of blocks fill the
// frame from its first byte, the frames of the packet are one run of 48-byte
// pieces (pair k of frame f is piece f x pairs + k), and four pieces make
// three cache lines. Each piece is packed already turned to where it lands
// in its line (by 0, 48, 32 or 16 bytes), so a blend of two neighbouring
// pieces gives a whole line, stored in one 64-byte store: three stores per
// four pieces instead of four masked ones, none of them split across lines
// where the packet starts on one.
constexpr ByteIndex TurnedPackIndex(u32 high, u32 turn) {
    const ByteIndex plain = PackRowIndex(high);
    ByteIndex r{};
    for (u32 p = 0; p < 64; ++p) r.at[p] = plain.at[(p + 64 - 16 * turn) % 64];
    return r;
}

// [turn][high]: the piece's bytes turned by 48 x turn (modulo 64) bytes.
constexpr ByteIndex kTurnedPack[4][2] = {{TurnedPackIndex(0, 0), TurnedPackIndex(1, 0)},
                                         {TurnedPackIndex(0, 3), TurnedPackIndex(1, 3)},
                                         {TurnedPackIndex(0, 2), TurnedPackIndex(1, 2)},
                                         {TurnedPackIndex(0, 1), TurnedPackIndex(1, 1)}};

// `chunks` x 8 frames of kPairs pairs of blocks of 3-byte slots that fill
// the frame (kPairs x 48 bytes) into the packet at dst, one 32-byte load per
// channel and eight frames. e: the group's channel table (16 x kPairs
// channels); at: the word of the packet's first frame.
template <u32 kPairs, bool Masked>
__attribute__((noinline)) void PlaybackFrames24(const MoverChannel* e, u64 at, u8* dst, u32 chunks,
                                                u32 sampleMask) {
    static_assert(kPairs == 2 || kPairs == 4);
    constexpr u32 kPieces = 4 * kPairs;  // per four frames
    constexpr __mmask16 all = 0xFFFF;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const u32* src[kPairs][16];  // local copies: the packet stores cannot change them
    for (u32 k = 0; k < kPairs; ++k) {
        for (u32 c = 0; c < 16; ++c) src[k][c] = e[16 * k + c].current + at;
    }
    const auto firstStep = [&](__m512i (&r)[4], __m512i (&t)[4]) {
        if constexpr (Masked) {
#pragma GCC unroll 4
            for (u32 j = 0; j < 4; ++j) r[j] = _mm512_and_si512(r[j], mask);
        }
        t[0] = _mm512_maskz_unpacklo_epi32(all, r[0], r[1]);
        t[1] = _mm512_maskz_unpackhi_epi32(all, r[0], r[1]);
        t[2] = _mm512_maskz_unpacklo_epi32(all, r[2], r[3]);
        t[3] = _mm512_maskz_unpackhi_epi32(all, r[2], r[3]);
    };
    // Four frames' pieces from the first transpose steps t[k] of each pair
    // (frames 0 and 1 in t[k][0] and t[k][2], frames 2 and 3 in t[k][1] and
    // t[k][3]), as whole lines.
    const auto storeFrames = [&](__m512i (&t)[kPairs][4], u8* out) {
        __m512i q[4];
#pragma GCC unroll 16
        for (u32 m = 0; m < kPieces; ++m) {
            const u32 f = m / kPairs, k = m % kPairs, turn = m % 4;
            const u32 pair = f / 2;
            q[turn] = _mm512_permutex2var_epi8(t[k][pair], LoadIndex(kTurnedPack[turn][f % 2]), t[k][pair + 2]);
            if (turn == 3) {
                u8* line = out + 48 * static_cast<SIZE_T>(m - 3);
                _mm512_storeu_si512(line, _mm512_mask_blend_epi8(0xFFFF000000000000ull, q[0], q[1]));
                _mm512_storeu_si512(line + 64, _mm512_mask_blend_epi8(0xFFFFFFFF00000000ull, q[1], q[2]));
                _mm512_storeu_si512(line + 128, _mm512_mask_blend_epi8(0xFFFFFFFFFFFF0000ull, q[2], q[3]));
            }
        }
    };
    constexpr SIZE_T kStep = 48 * static_cast<SIZE_T>(kPieces);  // bytes of four frames
    for (u32 i = 0, end = chunks * kBlock; i < end; i += kBlock) {
        if constexpr (kPairs == 2) {
            // Eight words per channel load: both halves' steps stay in registers.
            __m512i tl[kPairs][4], th[kPairs][4];
#pragma GCC unroll 2
            for (u32 k = 0; k < kPairs; ++k) {
                __m512i lo[4], hi[4];
                LoadWideRows8(src[k], i, lo, hi);
                firstStep(lo, tl[k]);
                firstStep(hi, th[k]);
            }
            storeFrames(tl, dst);
            storeFrames(th, dst + kStep);
        } else {
            // A frame is four pieces, three lines, and each line takes two
            // neighbouring pairs: pair by pair, eight frames' pieces of the
            // pair before are kept for the lines they share.
            static_assert(kPairs == 4);
            __m512i prev[kBlock];
#pragma GCC unroll 4
            for (u32 k = 0; k < kPairs; ++k) {
                __m512i lo[4], hi[4], tl[4], th[4];
                LoadWideRows8(src[k], i, lo, hi);
                firstStep(lo, tl);
                firstStep(hi, th);
#pragma GCC unroll 8
                for (u32 f = 0; f < kBlock; ++f) {
                    const __m512i(&t)[4] = f < 4 ? tl : th;
                    const u32 pair = (f % 4) / 2;
                    const __m512i cur =
                        _mm512_permutex2var_epi8(t[pair], LoadIndex(kTurnedPack[k][f % 2]), t[pair + 2]);
                    if (k != 0) {
                        constexpr __mmask64 kLater[4] = {0, 0xFFFF000000000000ull, 0xFFFFFFFF00000000ull,
                                                         0xFFFFFFFFFFFF0000ull};
                        _mm512_storeu_si512(dst + 192 * static_cast<SIZE_T>(f) + 64 * static_cast<SIZE_T>(k - 1),
                                            _mm512_mask_blend_epi8(kLater[k], prev[f], cur));
                    }
                    prev[f] = cur;
                }
            }
        }
        dst += 2 * kStep;
    }
}

// One block of eight 3-byte slots that fills the frame (24 bytes): eight
// frames are three whole lines of the packet. Per line, a word permute per
// half block gathers the four frames the line touches (channels 0-3 and
// 4-7), and one byte permute packs the line.
struct WordIndex {
    alignas(64) u32 at[16];
};

// Frames f0 .. f0 + 3 of channels 0-3 (of x: channels 0 and 1, y: 2 and
// 3, eight words each): word 4 x frame + channel.
constexpr WordIndex BlockFramesIndex(u32 f0) {
    WordIndex r{};
    for (u32 w = 0; w < 16; ++w) {
        const u32 fi = w / 4, c = w % 4;
        r.at[w] = 16 * (c / 2) + 8 * (c % 2) + f0 + fi;
    }
    return r;
}

// Line L (bytes 64L .. 64L + 63 of eight frames) from the frames 2L ..
// 2L + 3 of channels 0-3 (first source) and 4-7 (second).
constexpr ByteIndex BlockLineIndex(u32 line) {
    ByteIndex r{};
    for (u32 p = 0; p < 64; ++p) {
        const u32 at = 64 * line + p, f = at / 24, c = (at % 24) / 3, b = at % 3;
        r.at[p] = static_cast<u8>((c >= 4 ? 64 : 0) + 4 * (4 * (f - 2 * line) + c % 4) + b + 1);
    }
    return r;
}

constexpr WordIndex kBlockFrames[3] = {BlockFramesIndex(0), BlockFramesIndex(2), BlockFramesIndex(4)};
constexpr ByteIndex kBlockLine[3] = {BlockLineIndex(0), BlockLineIndex(1), BlockLineIndex(2)};

template <bool Masked>
__attribute__((noinline)) void PlaybackBlockLines24(const u32* const* src, u8* dst, u32 chunks, u32 sampleMask) {
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const u32* s[kBlock];  // local copies: the packet stores cannot change them
    for (u32 k = 0; k < kBlock; ++k) s[k] = src[k];
    for (u32 n = 0; n < chunks; ++n) {
        const SIZE_T i = static_cast<SIZE_T>(n) * kBlock;
        // x[j]: channel 2j's eight words | channel 2j + 1's.
        __m512i x[4];
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) {
            x[j] = _mm512_maskz_inserti64x4(
                0xFF, _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[2 * j] + i))),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[2 * j + 1] + i)), 1);
            if constexpr (Masked) x[j] = _mm512_and_si512(x[j], mask);
        }
#pragma GCC unroll 3
        for (u32 line = 0; line < 3; ++line) {
            const __m512i words = _mm512_load_si512(kBlockFrames[line].at);
            const __m512i lo = _mm512_permutex2var_epi32(x[0], words, x[1]);
            const __m512i hi = _mm512_permutex2var_epi32(x[2], words, x[3]);
            _mm512_storeu_si512(dst + 64 * static_cast<SIZE_T>(line),
                                _mm512_permutex2var_epi8(lo, LoadIndex(kBlockLine[line]), hi));
        }
        dst += static_cast<SIZE_T>(kBlock) * 24;
    }
}

// A packet of N (1 to 7) frames of two neighbouring blocks of 3-byte slots,
// as PlaybackWide24 moves whole chunks. room: words left in the buffers
// from the packet's first.
template <u32 N, bool Masked>
__attribute__((noinline)) void PlaybackWide24Short(const u32* const* a, const u32* const* b, u32 room, u8* dst,
                                                   u32 stride, u32 sampleMask) {
    static_assert(N >= 1 && N < 8);
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const __m512i packLo = LoadIndex(kPackRow[0]);
    const __m512i packHi = LoadIndex(kPackRow[1]);
    const u32* src[16];  // local copies: the packet stores cannot change them
    for (u32 k = 0; k < 8; ++k) {
        src[k] = a[k];
        src[k + 8] = b[k];
    }
    __m512i r[4];
    if constexpr (N >= 4) {
        LoadWideRows(src, 0, r);
        StoreWideRows24<Masked>(r, dst, stride, 4, mask, packLo, packHi);
        dst += 4 * static_cast<SIZE_T>(stride);
    }
    constexpr u32 kRest = N % 4;
    if constexpr (kRest != 0) {
        LoadWideRowsAt(src, N - kRest, room, r);
        StoreWideRows24<Masked>(r, dst, stride, kRest, mask, packLo, packHi);
    }
}

// Capture: the first transpose step of two frames' 3-byte rows (sixteen
// channels, 48 bytes each, in x and y) with each sample spread into bits
// 8-31 of its word: lane L, word w takes channel 4L + w / 2 (+ 2 for the
// high interleave) of x (w even) or y (w odd). Bits 0-7 are cleared by the
// zero mask.
constexpr ByteIndex SpreadPairIndex(u32 high) {
    ByteIndex r{};
    for (u32 p = 0; p < 64; ++p) {
        const u32 lane = p / 16, w = (p % 16) / 4, b = p % 4;
        const u32 c = 4 * lane + 2 * high + w / 2;
        r.at[p] = b == 0 ? 0 : static_cast<u8>((w % 2 == 0 ? 0 : 64) + 3 * c + b - 1);
    }
    return r;
}

constexpr ByteIndex kSpreadPair[2] = {SpreadPairIndex(0), SpreadPairIndex(1)};
constexpr __mmask64 kTopThreeBytes = 0xEEEEEEEEEEEEEEEEull;

// `chunks` x 8 frames of two neighbouring blocks of 3-byte slots (sixteen
// side-by-side slots, 48 bytes a frame) into the sixteen channels' buffers
// A from word `at` on, sixteen frames at a time: each frame's 48 bytes in
// one load, a 16 x 16 transpose with the spreading folded into its first
// step, and one 64-byte store per channel; an odd chunk at the end in one
// half tile.
__attribute__((noinline)) void CaptureWide24(const u8* src, u32 stride, const MoverChannel* e, u64 at, u32 chunks) {
    const __m512i spreadLo = LoadIndex(kSpreadPair[0]);
    const __m512i spreadHi = LoadIndex(kSpreadPair[1]);
    u32* dst[16];  // local copies: the buffer stores cannot change them
    for (u32 k = 0; k < 16; ++k) dst[k] = e[k].samplesA + at;
    const u32 tiles = chunks / 2;
    for (u32 n = 0; n < tiles; ++n) {
        __m512i r[16], t[16];
        const u8* p = src;
#pragma GCC unroll 16
        for (u32 f = 0; f < 16; ++f) {
            r[f] = _mm512_maskz_loadu_epi8(kRowBytes24, p);
            p = NextRow(p, stride);
        }
#pragma GCC unroll 8
        for (u32 j = 0; j < 8; ++j) {
            t[2 * j] = _mm512_maskz_permutex2var_epi8(kTopThreeBytes, r[2 * j], spreadLo, r[2 * j + 1]);
            t[2 * j + 1] = _mm512_maskz_permutex2var_epi8(kTopThreeBytes, r[2 * j], spreadHi, r[2 * j + 1]);
        }
        Transpose16After32(t, r);
        const SIZE_T i = static_cast<SIZE_T>(n) * kWideFrames;
#pragma GCC unroll 16
        for (u32 k = 0; k < 16; ++k) _mm512_storeu_si512(dst[k] + i, r[k]);
        src += static_cast<SIZE_T>(kWideFrames) * stride;
    }
    if (chunks % 2 != 0) {
        __m512i t[8];
        const u8* p = src;
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) {
            const __m512i x = _mm512_maskz_loadu_epi8(kRowBytes24, p);
            p = NextRow(p, stride);
            const __m512i y = _mm512_maskz_loadu_epi8(kRowBytes24, p);
            p = NextRow(p, stride);
            t[2 * j] = _mm512_maskz_permutex2var_epi8(kTopThreeBytes, x, spreadLo, y);
            t[2 * j + 1] = _mm512_maskz_permutex2var_epi8(kTopThreeBytes, x, spreadHi, y);
        }
        StoreHalfTile(t, dst, static_cast<SIZE_T>(tiles) * kWideFrames);
    }
}

}  // namespace
MOVERS_VBMI_END
#endif

#if MOVERS_VECTOR_PATH
MOVERS_AVX2_BEGIN
namespace {

// The playback formats with a path for sixteen side-by-side channels where
// the processor has AVX-512, and whether it has what that format's path
// uses.
template <class Slot>
inline constexpr bool kWidePlayback =
    std::is_same_v<Slot, Int24Slot> || std::is_same_v<Slot, Int32Slot> || std::is_same_v<Slot, Copy32Slot>;

template <class Slot>
inline bool HaveWide() {
    return std::is_same_v<Slot, Int24Slot> ? HaveAvx512Vbmi() : HaveAvx512();
}

// Sixteen side-by-side slots (two neighbouring blocks) into the packet:
// chunks x 8 frames. The mask is applied only where it clears a bit the
// slot carries.
template <class Slot>
inline void PlaybackWide(const u32* const* a, const u32* const* b, u8* dst, u32 stride, u32 chunks, u32 mask) {
    if constexpr (std::is_same_v<Slot, Int24Slot>) {
        if ((mask | 0xFFu) == ~0u) {
            PlaybackWide24<false>(a, b, dst, stride, chunks, mask);
        } else {
            PlaybackWide24<true>(a, b, dst, stride, chunks, mask);
        }
    } else if (std::is_same_v<Slot, Copy32Slot> || mask == ~0u) {
        PlaybackWide32<false>(a, b, dst, stride, chunks, mask);
    } else {
        PlaybackWide32<true>(a, b, dst, stride, chunks, mask);
    }
}

// PlaybackWide for a packet of N (below 8) frames.
template <class Slot, u32 N>
inline void PlaybackWideShort(const u32* const* a, const u32* const* b, u32 room, u8* dst, u32 stride, u32 mask) {
    if constexpr (std::is_same_v<Slot, Int24Slot>) {
        if ((mask | 0xFFu) == ~0u) {
            PlaybackWide24Short<N, false>(a, b, room, dst, stride, mask);
        } else {
            PlaybackWide24Short<N, true>(a, b, room, dst, stride, mask);
        }
    } else if (std::is_same_v<Slot, Copy32Slot> || mask == ~0u) {
        PlaybackWide32Short<N, false>(a, b, room, dst, stride, mask);
    } else {
        PlaybackWide32Short<N, true>(a, b, room, dst, stride, mask);
    }
}

// The capture formats with a path for sixteen side-by-side channels where
// the processor has AVX-512 (HaveWide says whether it has what it uses).
// 4-byte slots measured no faster that way than in the blocks.
template <class Slot>
inline constexpr bool kWideCapture = std::is_same_v<Slot, Int24Slot> || std::is_same_v<Slot, Int32Slot>;

// Sixteen side-by-side slots (two neighbouring blocks) into their
// channels' buffers: chunks x 8 frames.
template <class Slot>
inline void CaptureWide(const u8* src, u32 stride, const MoverChannel* e, u64 at, u32 chunks, u32 mask) {
    if constexpr (std::is_same_v<Slot, Int24Slot>) {
        CaptureWide24(src, stride, e, at, chunks);
    } else if (mask == ~0u) {
        CaptureWide32<false>(src, stride, e, at, chunks, mask);
    } else {
        CaptureWide32<true>(src, stride, e, at, chunks, mask);
    }
}

// ---------------------------------------------------------------------------
// Meters after the move: a group's armed meters are fed from the channels'
// words of the packet while these are still in the cache, not inside the
// movers. Eight channels share a vector, one lane each, frame by frame, with
// the arithmetic of PeakMeter::FeedBlock; a chunk of eight frames of the
// eight channels comes in as eight rows and is transposed into eight frames.
// A level's step depends on the step before (a multiply and two selects), so
// up to four such vectors (32 channels) step side by side, and their chains
// overlap instead of waiting for each other.

constexpr u32 kMeterVectors = 4;                      // vectors in flight

// The pass's scratch in the group's table allocation (ChannelGroup::
// meterScratch), for `vectors` vectors of each kind: the words' magnitudes
// of a chunk in frame order (kBlock frames of each vector), the meters'
// states on their way into and out of the vectors, and per kind (Q31, float)
// the word and meter pointers of the lanes gathered so far.
struct MeterScratch {
    __m256i* magnitudes;
    u32* states;
    const u32** words[2];
    PeakMeter** meters[2];
};

inline u32 MeterScratchVectors(u32 channels) {
    const u32 vectors = (channels + kBlock - 1) / kBlock;
    return vectors == 0 ? 1 : (vectors < kMeterVectors ? vectors : kMeterVectors);
}

constexpr SIZE_T kMeterStatesBytes = 3 * kBlock * sizeof(u32) + 32;  // rounded to 32 bytes

inline MeterScratch MeterScratchOf(u8* p, u32 channels) {
    const u32 vectors = MeterScratchVectors(channels), lanes = kBlock * vectors;
    MeterScratch s;
    s.magnitudes = reinterpret_cast<__m256i*>(p);
    p += static_cast<SIZE_T>(kBlock) * vectors * sizeof(__m256i);
    s.states = reinterpret_cast<u32*>(p);
    p += kMeterStatesBytes;
    for (u32 k = 0; k < 2; ++k) {
        s.words[k] = reinterpret_cast<const u32**>(p);
        p += lanes * sizeof(u32*);
        s.meters[k] = reinterpret_cast<PeakMeter**>(p);
        p += lanes * sizeof(PeakMeter*);
    }
    return s;
}

// A Q31 level falls to level * coefficient / 2^31, truncated: the high word
// of level * 2 coefficient, a 32 x 32 -> 64-bit product made for the even and
// the odd lanes apart. twice / twiceOdd hold 2 coefficient in the low word
// of each 64-bit lane for the even / odd lanes (a coefficient of 2^31, a
// level that never falls, does not fit and is fed on its own).
inline __m256i Q31Fall(__m256i level, __m256i twice, __m256i twiceOdd) {
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(level, twice), 32);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(level, 32), twiceOdd);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

// The absolute values of eight Q31 words, the most negative counting as full
// scale.
inline __m256i Q31Magnitude(__m256i w) {
    return _mm256_min_epu32(_mm256_abs_epi32(w), _mm256_set1_epi32(0x7FFFFFFF));
}

// Eight Q31 or float meters' states, one lane each.
template <bool Float>
struct MeterVector {
    __m256i level, peak, twice, twiceOdd;  // float: twice is the coefficient

    // states: 3 x kBlock words of scratch, 32-byte aligned.
    void Load(PeakMeter* const* meters, u32* states) {
        u32* const l = states;
        u32* const p = states + kBlock;
        u32* const c = states + 2 * kBlock;
        for (u32 k = 0; k < kBlock; ++k) {
            if constexpr (Float) {
                const PeakMeterState s = static_cast<PeakMeterFloat*>(meters[k])->State();
                l[k] = s.level;
                p[k] = s.peak;
                c[k] = s.coefficient;
            } else {
                const auto* m = static_cast<PeakMeterQ31*>(meters[k]);
                l[k] = static_cast<u32>(m->Level());
                p[k] = static_cast<u32>(m->Peak());
                c[k] = static_cast<u32>(2 * m->Coefficient());
            }
        }
        level = _mm256_load_si256(reinterpret_cast<const __m256i*>(l));
        peak = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
        twice = _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
        twiceOdd = _mm256_srli_epi64(twice, 32);
    }
    void Save(PeakMeter* const* meters, u32 lanes, u32* states) const {
        u32* const l = states;
        u32* const p = states + kBlock;
        _mm256_store_si256(reinterpret_cast<__m256i*>(l), level);
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), peak);
        for (u32 k = 0; k < lanes; ++k) {
            if constexpr (Float) {
                static_cast<PeakMeterFloat*>(meters[k])->SetLevelAndPeak(l[k], p[k]);
            } else {
                static_cast<PeakMeterQ31*>(meters[k])->SetLevelAndPeak(l[k], p[k]);
            }
        }
    }
    // The words' magnitudes, and the peak raised to them.
    __m256i Magnitude(__m256i w) {
        if constexpr (Float) {
            const __m256 m = _mm256_castsi256_ps(_mm256_and_si256(w, _mm256_set1_epi32(0x7FFFFFFF)));
            // m > peak ? m : peak, NaN keeping the peak.
            peak = _mm256_castps_si256(_mm256_max_ps(m, _mm256_castsi256_ps(peak)));
            return _mm256_castps_si256(m);
        } else {
            const __m256i m = Q31Magnitude(w);
            peak = _mm256_max_epi32(peak, m);
            return m;
        }
    }
    void Step(__m256i m) {
        if constexpr (Float) {
            const __m256 l = _mm256_castsi256_ps(level);
            const __m256 mf = _mm256_castsi256_ps(m);
            level = _mm256_castps_si256(_mm256_blendv_ps(_mm256_mul_ps(l, _mm256_castsi256_ps(twice)), mf,
                                                         _mm256_cmp_ps(mf, l, _CMP_GT_OQ)));
        } else {
            level = _mm256_blendv_epi8(Q31Fall(level, twice, twiceOdd), m, _mm256_cmpgt_epi32(m, level));
        }
    }
};

// Eight Q31 meters whose chains are alone in flight: channels 0-3 and 4-7 in
// the 64-bit lanes of two registers, two shorter chains (a multiply, a shift
// and a select per sample) instead of one.
struct Q31MeterHalves {
    MeterVector<false> v;
    __m256i levelLo, levelHi, coefficientLo, coefficientHi;

    void Load(PeakMeter* const* meters, u32* states) {
        v.Load(meters, states);
        levelLo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v.level));
        levelHi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v.level, 1));
        // The coefficient, not its double, at most 2^31.
        const __m256i c = _mm256_srli_epi32(v.twice, 1);
        coefficientLo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(c));
        coefficientHi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(c, 1));
    }
    void Save(PeakMeter* const* meters, u32 lanes, u32* states) {
        const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        v.level = _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(levelLo, pick),
                                            _mm256_permutevar8x32_epi32(levelHi, pick), 0x30);
        v.Save(meters, lanes, states);
    }
    __m256i Magnitude(__m256i w) { return v.Magnitude(w); }
    void Step(__m256i m) {
        const __m256i mLo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(m));
        const __m256i mHi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(m, 1));
        const __m256i fallenLo = _mm256_srli_epi64(_mm256_mul_epu32(levelLo, coefficientLo), 31);
        const __m256i fallenHi = _mm256_srli_epi64(_mm256_mul_epu32(levelHi, coefficientHi), 31);
        levelLo = _mm256_blendv_epi8(fallenLo, mLo, _mm256_cmpgt_epi64(mLo, levelLo));
        levelHi = _mm256_blendv_epi8(fallenHi, mHi, _mm256_cmpgt_epi64(mHi, levelHi));
    }
};

// The chunks of eight frames; m[f][j] holds a chunk's magnitudes.
template <u32 Vectors, class Vector, class Magnitudes>
[[gnu::always_inline]] inline void FeedMeterChunks(Vector (&v)[Vectors], const u32* const* words, u32 frames, u32 room,
                                                   Magnitudes m) {
    for (u32 i = 0; i < frames; i += kBlock) {
        const u32 n = frames - i < kBlock ? frames - i : kBlock;
#pragma GCC unroll 4
        for (u32 j = 0; j < Vectors; ++j) {
            __m256i r[kBlock];
#pragma GCC unroll 8
            for (u32 k = 0; k < kBlock; ++k) {
                const u32* p = words[kBlock * j + k] + i;
                r[k] = LoadWords(p, p + (room - i), n);
            }
            Transpose8(r);
#pragma GCC unroll 8
            for (u32 f = 0; f < kBlock; ++f) {
                m[f][j] = f < n ? v[j].Magnitude(r[f]) : _mm256_setzero_si256();
            }
        }
#pragma GCC unroll 8
        for (u32 f = 0; f < kBlock; ++f) {
            if (f >= n) break;
#pragma GCC unroll 4
            for (u32 j = 0; j < Vectors; ++j) v[j].Step(m[f][j]);
        }
    }
}

// Vectors x 8 meters fed frames words each; lanes past `lanes` repeat the
// first channel and are not saved. Every words[k] + frames lies inside a
// buffer that ends at words[k] + room. A chunk's magnitudes (kBlock x
// Vectors of them) wait while the chains step through them: in registers up
// to two vectors, else in the scratch (they would not fit the registers).
template <bool Float, u32 Vectors>
void FeedMeterVectors(const u32* const* words, PeakMeter* const* meters, u32 lanes, u32 frames, u32 room,
                      const MeterScratch& scratch) {
    using Vector = std::conditional_t<!Float && Vectors == 1, Q31MeterHalves, MeterVector<Float>>;
    Vector v[Vectors];
#pragma GCC unroll 4
    for (u32 j = 0; j < Vectors; ++j) v[j].Load(meters + kBlock * j, scratch.states);
    if constexpr (Vectors <= 2) {
        __m256i held[kBlock][Vectors];
        FeedMeterChunks<Vectors>(v, words, frames, room, held);
    } else {
        FeedMeterChunks<Vectors>(v, words, frames, room, reinterpret_cast<__m256i(*)[Vectors]>(scratch.magnitudes));
    }
#pragma GCC unroll 4
    for (u32 j = 0; j < Vectors; ++j) {
        const u32 left = lanes - kBlock * j;
        v[j].Save(meters + kBlock * j, left < kBlock ? left : kBlock, scratch.states);
    }
}

// Up to kMeterVectors x kBlock meters of one kind (lanes of them, at least one).
template <bool Float>
__attribute__((noinline)) void FeedMeterLanes(const u32** words, PeakMeter** meters, u32 lanes, u32 frames,
                                              u32 room, const MeterScratch& scratch) {
    const u32 vectors = (lanes + kBlock - 1) / kBlock;
    for (u32 k = lanes; k < kBlock * vectors; ++k) {
        words[k] = words[0];
        meters[k] = meters[0];
    }
    switch (vectors) {
    case 1: FeedMeterVectors<Float, 1>(words, meters, lanes, frames, room, scratch); break;
    case 2: FeedMeterVectors<Float, 2>(words, meters, lanes, frames, room, scratch); break;
    case 3: FeedMeterVectors<Float, 3>(words, meters, lanes, frames, room, scratch); break;
    default: FeedMeterVectors<Float, 4>(words, meters, lanes, frames, room, scratch); break;
    }
}

// The meters of the group's channels, fed the frames words from `at` of
// buffer A (capture) or of the current buffer (playback). Two or fewer of a
// kind, and Q31 meters that never fall, are fed one by one. The pointers
// gathered per kind go to the group's scratch (a lane per channel of the
// table, at most kMeterVectors x kBlock before a batch is fed).
__attribute__((noinline)) void FeedGroupMeters(const ChannelGroup* g, u64 at, u32 frames, bool capture) {
    const u32 room = static_cast<u32>(g->bufferCapacity - at);
    const MeterScratch scratch = MeterScratchOf(g->meterScratch, g->tableCount);
    const u32** const words[2] = {scratch.words[0], scratch.words[1]};
    PeakMeter** const meters[2] = {scratch.meters[0], scratch.meters[1]};
    const u32 batch = kBlock * MeterScratchVectors(g->tableCount);
    u32 lanes[2] = {0, 0};  // Q31, float
    const MoverChannel* const table = g->channelTable;
    for (u32 c = 0; c < g->tableCount; ++c) {
        PeakMeter* meter = table[c].meter;
        if (meter == nullptr) continue;
        const u32* w = (capture ? table[c].samplesA : table[c].current) + at;
        const PeakMeterKind kind = meter->Kind();
        u32 s;
        if (kind == PeakMeterKind::Float) {
            s = 1;
        } else if (kind == PeakMeterKind::Q31 && static_cast<PeakMeterQ31*>(meter)->Coefficient() < (i64{1} << 31)) {
            s = 0;
        } else {
            meter->FeedBlock(w, frames);
            continue;
        }
        words[s][lanes[s]] = w;
        meters[s][lanes[s]] = meter;
        if (++lanes[s] == batch) {
            s == 0 ? FeedMeterLanes<false>(words[0], meters[0], batch, frames, room, scratch)
                   : FeedMeterLanes<true>(words[1], meters[1], batch, frames, room, scratch);
            lanes[s] = 0;
        }
    }
    for (u32 s = 0; s < 2; ++s) {
        if (lanes[s] > 2) {
            s == 0 ? FeedMeterLanes<false>(words[0], meters[0], lanes[0], frames, room, scratch)
                   : FeedMeterLanes<true>(words[1], meters[1], lanes[1], frames, room, scratch);
        } else {
            for (u32 k = 0; k < lanes[s]; ++k) meters[s][k]->FeedBlock(words[s][k], frames);
        }
    }
}

// Whether any of count table rows has an armed meter: scalar loads into
// four independent chains (the compiler would otherwise gather the pointers
// with permutes, which costs a short packet more than the loads do). Named
// chains: an array of them, bound to registers by the empty asm, went
// through the stack where the function was inlined into a large kernel, a
// store and a load per channel on one chain (some 45 cycles for 32
// channels).
inline bool AnyArmed(const MoverChannel* e, u32 count) {
    uintptr_t a = 0, b = 0, x = 0, y = 0;
    u32 c = 0;
    for (; c + 4 <= count; c += 4) {
        a |= reinterpret_cast<uintptr_t>(e[c].meter);
        b |= reinterpret_cast<uintptr_t>(e[c + 1].meter);
        x |= reinterpret_cast<uintptr_t>(e[c + 2].meter);
        y |= reinterpret_cast<uintptr_t>(e[c + 3].meter);
        __asm__("" : "+r"(a), "+r"(b), "+r"(x), "+r"(y));
    }
    for (; c < count; ++c) a |= reinterpret_cast<uintptr_t>(e[c].meter);
    return ((a | b) | (x | y)) != 0;
}

// One channel outside a block, kept out of the walks so they stay small.
template <class Slot>
__attribute__((noinline)) void CaptureOneChannel(const MoverChannel& e, const u8* packet, u32 stride, u32 frames,
                                                 u64 at, u32 mask) {
    CaptureChannel<Slot>(packet + e.byteOffset, stride, e.samplesA + at, frames, mask);
}

template <class Slot>
__attribute__((noinline)) void PlaybackOneChannel(const MoverChannel& e, u8* packet, u32 stride, u32 frames, u64 at,
                                                  u32 mask) {
    PlaybackChannel<Slot>(e.current + at, packet + e.byteOffset, stride, frames, mask);
}

// Blocks of eight side-by-side channels, the rest per channel; Tail is
// frames % 8, Short whether frames is below 8.
template <class Slot, u32 Tail, bool Short>
void CaptureWalkAvx2(ChannelGroup* g, const u8* packet, u32 frames, u64 at) {
    const u32 stride = g->layout.frameSize;
    const u32 mask = g->sampleMask;
    const __m256i vmask = _mm256_set1_epi32(static_cast<int>(mask));
    const bool blocks = g->layout.subslotSize == Slot::kBytes;
    const bool avx512 = Short && HaveAvx512();
    const MoverChannel* e = g->channelTable;
    const MoverChannel* const end = e + g->tableCount;
    while (e < end) {
        if (blocks && e->blockWidth == kBlock) {
            if constexpr (kWideCapture<Slot> && !Short) {
                const MoverChannel* b = e + kBlock;
                if (frames >= kWideFrames && HaveWide<Slot>() && b < end && b->blockWidth == kBlock &&
                    b->byteOffset == e->byteOffset + kBlock * Slot::kBytes) {
                    const u32 chunks = frames / kBlock;
                    CaptureWide<Slot>(packet + e->byteOffset, stride, e, at, chunks, mask);
                    if constexpr (Tail != 0) {
                        CaptureBlockPlain<Slot, Tail, Short>(packet + e->byteOffset, stride, e, at, chunks, vmask,
                                                             chunks);
                        CaptureBlockPlain<Slot, Tail, Short>(packet + b->byteOffset, stride, b, at, chunks, vmask,
                                                             chunks);
                    }
                    e += 2 * kBlock;
                    continue;
                }
            }
            u32 wide = 0;
            if constexpr (std::is_same_v<Slot, Int16Slot> && !Short) {
                if (HaveAvx512()) {
                    wide = frames / kWideFrames;
                    CaptureInt16Wide(packet + e->byteOffset, stride, e, at, wide);
                }
            }
            if constexpr (std::is_same_v<Slot, Int32Slot> && !Short) {
                // (One tile and a rest of 8 frames measured no faster
                // than three chunks.)
                if (frames >= 2 * kWideFrames && HaveAvx512()) {
                    wide = frames / kWideFrames;
                    if (mask == ~0u) {
                        CaptureInt32Tiles<false>(packet + e->byteOffset, stride, e, at, wide, mask);
                    } else {
                        CaptureInt32Tiles<true>(packet + e->byteOffset, stride, e, at, wide, mask);
                    }
                }
            }
            if constexpr (Short) {
                if (avx512) {
                    CaptureShortMasked<Slot, Tail>(packet + e->byteOffset, stride, e, at, mask);
                    e += kBlock;
                    continue;
                }
            }
            CaptureBlockPlain<Slot, Tail, Short>(packet + e->byteOffset, stride, e, at, frames / kBlock, vmask,
                                                 2 * wide);
            e += kBlock;
        } else {
            CaptureOneChannel<Slot>(*e++, packet, stride, frames, at, mask);
        }
    }
}

// 3-byte slots in pairs of blocks that fill the whole frame, without
// meters: PlaybackFrames24 over the packet's whole chunks, each block's rest
// of frames as in the blocks. False (nothing moved) for any other group.
template <u32 Tail>
bool PlaybackWholeFrames24(ChannelGroup* g, u8* packet, u32 frames, u64 at, u32 room, __m256i vmask) {
    const MoverChannel* const e = g->channelTable;
    const u32 count = g->tableCount;
    const u32 stride = g->layout.frameSize;
    // 32 or 64 channels (the shapes this path was measured faster on).
    if ((count != 32 && count != 64) || stride != 3 * count || !HaveAvx512Vbmi()) return false;
    for (u32 j = 0; j < count / kBlock; ++j) {
        if (e[kBlock * j].blockWidth != kBlock || e[kBlock * j].byteOffset != kBlock * Int24Slot::kBytes * j) {
            return false;
        }
    }
    const u32 mask = g->sampleMask;
    const u32 chunks = frames / kBlock;
    const bool masked = (mask | 0xFFu) != ~0u;
    if (count == 32) {
        masked ? PlaybackFrames24<2, true>(e, at, packet, chunks, mask)
               : PlaybackFrames24<2, false>(e, at, packet, chunks, mask);
    } else {
        masked ? PlaybackFrames24<4, true>(e, at, packet, chunks, mask)
               : PlaybackFrames24<4, false>(e, at, packet, chunks, mask);
    }
    if constexpr (Tail != 0) {
        for (u32 j = 0; j < count / kBlock; ++j) {
            const u32* src[kBlock];
            for (u32 k = 0; k < kBlock; ++k) src[k] = e[kBlock * j + k].current + at;
            PlaybackBlockPlain<Int24Slot, Tail, false>(src, room, packet + e[kBlock * j].byteOffset, stride, chunks,
                                                       vmask, chunks);
        }
    }
    return true;
}

template <class Slot, u32 Tail, bool Short>
void PlaybackWalkAvx2(ChannelGroup* g, u8* packet, u32 frames, u64 at) {
    const u32 stride = g->layout.frameSize;
    const u32 mask = g->sampleMask;
    const __m256i vmask = _mm256_set1_epi32(static_cast<int>(mask));
    const u32 room = static_cast<u32>(g->bufferCapacity - at);
    const bool blocks = g->layout.subslotSize == Slot::kBytes;
    const MoverChannel* e = g->channelTable;
    const MoverChannel* const end = e + g->tableCount;
    if constexpr (std::is_same_v<Slot, Int24Slot> && !Short) {
        if (blocks && PlaybackWholeFrames24<Tail>(g, packet, frames, at, room, vmask)) return;
        if (blocks && g->tableCount == kBlock && stride == kBlock * 3 && e->blockWidth == kBlock &&
            e->byteOffset == 0 && HaveAvx512Vbmi()) {
            // One block that fills the frame: whole lines.
            const u32* src[kBlock];
            for (u32 k = 0; k < kBlock; ++k) src[k] = e[k].current + at;
            const u32 chunks = frames / kBlock;
            if ((mask | 0xFFu) != ~0u) {
                PlaybackBlockLines24<true>(src, packet, chunks, mask);
            } else {
                PlaybackBlockLines24<false>(src, packet, chunks, mask);
            }
            if constexpr (Tail != 0) {
                PlaybackBlockPlain<Slot, Tail, Short>(src, room, packet, stride, chunks, vmask, chunks);
            }
            return;
        }
    }
    while (e < end) {
        if (blocks && e->blockWidth == kBlock) {
            const u32* src[kBlock];
#pragma GCC unroll 8
            for (u32 k = 0; k < kBlock; ++k) src[k] = e[k].current + at;
            if constexpr (kWidePlayback<Slot> && Short) {
                const MoverChannel* b = e + kBlock;
                if (HaveWide<Slot>() && b < end && b->blockWidth == kBlock &&
                    b->byteOffset == e->byteOffset + kBlock * Slot::kBytes) {
                    const u32* srcB[kBlock];
#pragma GCC unroll 8
                    for (u32 k = 0; k < kBlock; ++k) srcB[k] = b[k].current + at;
                    PlaybackWideShort<Slot, Tail>(src, srcB, room, packet + e->byteOffset, stride, mask);
                    e += 2 * kBlock;
                    continue;
                }
            }
            if constexpr ((kPairRows<Slot> || kWidePlayback<Slot>) && !Short) {
                const MoverChannel* b = e + kBlock;
                const bool wide = kWidePlayback<Slot> && HaveWide<Slot>();
                if ((kPairRows<Slot> || wide) && b < end && b->blockWidth == kBlock &&
                    b->byteOffset == e->byteOffset + kBlock * Slot::kBytes) {
                    const u32* srcB[kBlock];
#pragma GCC unroll 8
                    for (u32 k = 0; k < kBlock; ++k) srcB[k] = b[k].current + at;
                    u8* p = packet + e->byteOffset;
                    const u32 chunks = frames / kBlock;
                    if constexpr (kWidePlayback<Slot>) {
                        if (wide) {
                            PlaybackWide<Slot>(src, srcB, p, stride, chunks, mask);
                        } else if constexpr (kPairRows<Slot>) {
                            PlaybackPairChunks<Slot>(src, srcB, p, stride, chunks, vmask);
                        }
                    } else {
                        PlaybackPairChunks<Slot>(src, srcB, p, stride, chunks, vmask);
                    }
                    if constexpr (Tail != 0) {
                        PlaybackBlockPlain<Slot, Tail, Short>(src, room, p, stride, chunks, vmask, chunks);
                        PlaybackBlockPlain<Slot, Tail, Short>(srcB, room, p + kBlock * Slot::kBytes, stride, chunks,
                                                              vmask, chunks);
                    }
                    e += 2 * kBlock;
                    continue;
                }
            }
            u32 done = 0;  // chunks of eight frames already moved
            if constexpr ((std::is_same_v<Slot, Int32Slot> || std::is_same_v<Slot, Copy32Slot>) && !Short) {
                if (frames >= 2 * kWideFrames && HaveAvx512()) {
                    const u32 tiles = frames / kWideFrames;
                    if (std::is_same_v<Slot, Copy32Slot> || mask == ~0u) {
                        PlaybackInt32Tiles<false>(src, packet + e->byteOffset, stride, tiles, mask);
                    } else {
                        PlaybackInt32Tiles<true>(src, packet + e->byteOffset, stride, tiles, mask);
                    }
                    done = 2 * tiles;
                }
            }
            PlaybackBlockPlain<Slot, Tail, Short>(src, room, packet + e->byteOffset, stride, frames / kBlock,
                                                  vmask, done);
            e += kBlock;
        } else {
            PlaybackOneChannel<Slot>(*e++, packet, stride, frames, at, mask);
        }
    }
}

// The walk for the packet's frame count: below 8 frames one straight path
// per count, else one per count modulo 8.
#define MOVERS_WALK_CASES(Walk)                                       \
    case 0: break;                                                     \
    case 1: Walk<Slot, 1, true>(g, packet, frames, at); break;         \
    case 2: Walk<Slot, 2, true>(g, packet, frames, at); break;         \
    case 3: Walk<Slot, 3, true>(g, packet, frames, at); break;         \
    case 4: Walk<Slot, 4, true>(g, packet, frames, at); break;         \
    case 5: Walk<Slot, 5, true>(g, packet, frames, at); break;         \
    case 6: Walk<Slot, 6, true>(g, packet, frames, at); break;         \
    case 7: Walk<Slot, 7, true>(g, packet, frames, at); break;         \
    case 8: Walk<Slot, 0, false>(g, packet, frames, at); break;        \
    case 9: Walk<Slot, 1, false>(g, packet, frames, at); break;        \
    case 10: Walk<Slot, 2, false>(g, packet, frames, at); break;       \
    case 11: Walk<Slot, 3, false>(g, packet, frames, at); break;       \
    case 12: Walk<Slot, 4, false>(g, packet, frames, at); break;       \
    case 13: Walk<Slot, 5, false>(g, packet, frames, at); break;       \
    case 14: Walk<Slot, 6, false>(g, packet, frames, at); break;       \
    default: Walk<Slot, 7, false>(g, packet, frames, at); break;

template <class Slot>
void CaptureChannelsAvx2(ChannelGroup* g, const u8* packet, u32 frames, u64 at) {
    switch (frames < kBlock ? frames : kBlock + frames % kBlock) { MOVERS_WALK_CASES(CaptureWalkAvx2) }
    if (AnyArmed(g->channelTable, g->tableCount)) FeedGroupMeters(g, at, frames, true);
}

template <class Slot>
void PlaybackChannelsAvx2(ChannelGroup* g, u8* packet, u32 frames, u64 at) {
    switch (frames < kBlock ? frames : kBlock + frames % kBlock) { MOVERS_WALK_CASES(PlaybackWalkAvx2) }
    if (AnyArmed(g->channelTable, g->tableCount)) FeedGroupMeters(g, at, frames, false);
}

#undef MOVERS_WALK_CASES

void CaptureDsd64ChannelsAvx2(ChannelGroup* g, const u8* packet, u32 frames, u64 at) {
    const bool blocks = g->layout.subslotSize == 8;
    const MoverChannel* table = g->channelTable;
    u32 i = 0;
    while (i < g->tableCount) {
        const MoverChannel* e = table + i;
        if (blocks && e->blockWidth == kDsdBlock) {
            u32* dst[kDsdBlock];
            for (u32 k = 0; k < kDsdBlock; ++k) dst[k] = e[k].samplesA + at;
            CaptureDsd64Block(packet + e->byteOffset, g->layout.frameSize, dst, frames);
            i += kDsdBlock;
        } else {
            CaptureDsd64Channel(packet + e->byteOffset, g->layout.frameSize, e->samplesA + at, frames);
            ++i;
        }
    }
}

void PlaybackDsd64ChannelsAvx2(ChannelGroup* g, u8* packet, u32 frames, u64 at) {
    const u32 room = static_cast<u32>(g->bufferCapacity - at);
    const bool blocks = g->layout.subslotSize == 8;
    const MoverChannel* table = g->channelTable;
    u32 i = 0;
    while (i < g->tableCount) {
        const MoverChannel* e = table + i;
        if (blocks && e->blockWidth == kDsdBlock) {
            const u32* src[kDsdBlock];
            for (u32 k = 0; k < kDsdBlock; ++k) src[k] = e[k].current + at;
            PlaybackDsd64Block(src, room, packet + e->byteOffset, g->layout.frameSize, frames);
            i += kDsdBlock;
        } else {
            PlaybackDsd64Channel(e->current + at, packet + e->byteOffset, g->layout.frameSize, frames);
            ++i;
        }
    }
}

}  // namespace
MOVERS_AVX2_END
#endif

// ---------------------------------------------------------------------------
// Stereo: a group of two channels that fill the frame side by side, left
// channel first. Whole frames per vector: sixteen frames per step, one
// 64-byte load of the packet (two for 4-byte slots, a 64- and a 32-byte one
// for 3-byte slots), the frames taken apart in registers (a shift and an AND
// for 2-byte slots, one two-source permute per channel for 3- and 4-byte
// slots) and one 64-byte store per channel; playback the other way round.
// The packet's last step loads and stores only the words and bytes of its
// frames. Armed meters are fed each channel's words of the packet afterwards,
// while they are in the cache.

#if MOVERS_VECTOR_PATH
MOVERS_AVX512_BEGIN
namespace {

constexpr u32 kStereoStep = 16;  // frames per step

// The first n (at most 16) words, the first n (at most 64) bytes.
inline __mmask16 FirstWords16(u32 n) { return static_cast<__mmask16>((1u << n) - 1); }
inline __mmask64 FirstBytes64(u32 n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// Words 0, 2, .. 30 and 1, 3, .. 31 of two registers (the left and right
// samples of sixteen frames of 4-byte slots), and back.
struct WordIndex16 {
    alignas(64) u32 at[16];
};
constexpr WordIndex16 SplitIndex(u32 odd) {
    WordIndex16 r{};
    for (u32 f = 0; f < 16; ++f) r.at[f] = 2 * f + odd;
    return r;
}
constexpr WordIndex16 JoinIndex(u32 high) {
    WordIndex16 r{};
    for (u32 k = 0; k < 16; ++k) r.at[k] = 8 * high + k / 2 + (k % 2 != 0 ? 16 : 0);
    return r;
}
constexpr WordIndex16 kSplit[2] = {SplitIndex(0), SplitIndex(1)};
constexpr WordIndex16 kJoin[2] = {JoinIndex(0), JoinIndex(1)};

inline __m512i LoadWordIndex(const WordIndex16& x) { return _mm512_load_si512(x.at); }

// The halves of a register (the zero-masking extract: the plain cast's
// header implementation trips GCC's uninitialised-value warning).
inline __m256i LowHalf(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xF, v, 0); }
inline __m256i HighHalf(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xF, v, 1); }

[[gnu::always_inline]] inline void CaptureStereo16(const u8* p, u32* l, u32* r, u32 frames) {
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    u32 i = 0;
    for (; i + kStereoStep <= frames; i += kStereoStep) {
        const __m512i v = _mm512_loadu_si512(p + 4 * static_cast<SIZE_T>(i));
        _mm512_storeu_si512(l + i, _mm512_maskz_slli_epi32(0xFFFF, v, 16));
        _mm512_storeu_si512(r + i, _mm512_and_si512(v, high));
    }
    if (i + 8 == frames) {
        // Eight frames: whole 32-byte accesses (a masked store costs more).
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * static_cast<SIZE_T>(i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + i), _mm256_slli_epi32(v, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i), _mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
    } else if (i < frames) {
        const __mmask16 m = FirstWords16(frames - i);
        const __m512i v = _mm512_maskz_loadu_epi32(m, p + 4 * static_cast<SIZE_T>(i));
        _mm512_mask_storeu_epi32(l + i, m, _mm512_maskz_slli_epi32(0xFFFF, v, 16));
        _mm512_mask_storeu_epi32(r + i, m, _mm512_and_si512(v, high));
    }
}

[[gnu::always_inline]] inline void PlaybackStereo16(const u32* l, const u32* r, u8* p, u32 frames, u32 mask) {
    const __m512i low = _mm512_set1_epi32(static_cast<int>(mask));
    const __m512i high = _mm512_set1_epi32(static_cast<int>(mask & 0xFFFF0000u));
    const auto unit = [&](__m512i a, __m512i b) {
        return _mm512_or_si512(_mm512_maskz_srli_epi32(0xFFFF, _mm512_and_si512(a, low), 16), _mm512_and_si512(b, high));
    };
    u32 i = 0;
    for (; i + kStereoStep <= frames; i += kStereoStep) {
        _mm512_storeu_si512(p + 4 * static_cast<SIZE_T>(i),
                            unit(_mm512_loadu_si512(l + i), _mm512_loadu_si512(r + i)));
    }
    if (i + 8 == frames) {
        // Eight frames: whole 32-byte accesses (a masked store costs more).
        const __m512i a = _mm512_maskz_loadu_epi32(0x00FF, l + i);
        const __m512i b = _mm512_maskz_loadu_epi32(0x00FF, r + i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 4 * static_cast<SIZE_T>(i)), LowHalf(unit(a, b)));
    } else if (i < frames) {
        const __mmask16 m = FirstWords16(frames - i);
        _mm512_mask_storeu_epi32(p + 4 * static_cast<SIZE_T>(i), m,
                                 unit(_mm512_maskz_loadu_epi32(m, l + i), _mm512_maskz_loadu_epi32(m, r + i)));
    }
}

template <bool Masked>
[[gnu::always_inline]] inline void CaptureStereo32(const u8* p, u32* l, u32* r, u32 frames, u32 mask) {
    const __m512i even = LoadWordIndex(kSplit[0]), odd = LoadWordIndex(kSplit[1]);
    const __m512i vmask = _mm512_set1_epi32(static_cast<int>(mask));
    const auto split = [&](__m512i a, __m512i b, u32* dl, u32* dr, __mmask16 m) {
        __m512i x = _mm512_permutex2var_epi32(a, even, b);
        __m512i y = _mm512_permutex2var_epi32(a, odd, b);
        if constexpr (Masked) {
            x = _mm512_and_si512(x, vmask);
            y = _mm512_and_si512(y, vmask);
        }
        _mm512_mask_storeu_epi32(dl, m, x);
        _mm512_mask_storeu_epi32(dr, m, y);
    };
    u32 i = 0;
    for (; i + kStereoStep <= frames; i += kStereoStep) {
        const u8* q = p + 8 * static_cast<SIZE_T>(i);
        const __m512i a = _mm512_loadu_si512(q), b = _mm512_loadu_si512(q + 64);
        __m512i x = _mm512_permutex2var_epi32(a, even, b);
        __m512i y = _mm512_permutex2var_epi32(a, odd, b);
        if constexpr (Masked) {
            x = _mm512_and_si512(x, vmask);
            y = _mm512_and_si512(y, vmask);
        }
        _mm512_storeu_si512(l + i, x);
        _mm512_storeu_si512(r + i, y);
    }
    if (i < frames) {
        const u32 n = frames - i, words = 2 * n;
        const u8* q = p + 8 * static_cast<SIZE_T>(i);
        if (n <= 8) {
            // One register holds the frames: single-source permutes, and
            // whole stores for eight frames (a masked store costs more).
            const __m512i a = n == 8 ? _mm512_loadu_si512(q) : _mm512_maskz_loadu_epi32(FirstWords16(words), q);
            __m512i x = _mm512_maskz_permutexvar_epi32(0xFFFF, even, a);
            __m512i y = _mm512_maskz_permutexvar_epi32(0xFFFF, odd, a);
            if constexpr (Masked) {
                x = _mm512_and_si512(x, vmask);
                y = _mm512_and_si512(y, vmask);
            }
            if (n == 8) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + i), LowHalf(x));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i), LowHalf(y));
            } else {
                _mm256_mask_storeu_epi32(l + i, static_cast<__mmask8>(FirstWords16(n)), LowHalf(x));
                _mm256_mask_storeu_epi32(r + i, static_cast<__mmask8>(FirstWords16(n)), LowHalf(y));
            }
            return;
        }
        const __m512i a = _mm512_loadu_si512(q);
        const __m512i b = _mm512_maskz_loadu_epi32(FirstWords16(words - 16), q + 64);
        split(a, b, l + i, r + i, FirstWords16(n));
    }
}

template <bool Masked>
[[gnu::always_inline]] inline void PlaybackStereo32(const u32* l, const u32* r, u8* p, u32 frames, u32 mask) {
    const __m512i lo = LoadWordIndex(kJoin[0]), hi = LoadWordIndex(kJoin[1]);
    const __m512i vmask = _mm512_set1_epi32(static_cast<int>(mask));
    const auto join = [&](__m512i a, __m512i b, __m512i index) {
        const __m512i v = _mm512_permutex2var_epi32(a, index, b);
        if constexpr (Masked) return _mm512_and_si512(v, vmask);
        return v;
    };
    u32 i = 0;
    for (; i + kStereoStep <= frames; i += kStereoStep) {
        const __m512i a = _mm512_loadu_si512(l + i), b = _mm512_loadu_si512(r + i);
        u8* q = p + 8 * static_cast<SIZE_T>(i);
        _mm512_storeu_si512(q, join(a, b, lo));
        _mm512_storeu_si512(q + 64, join(a, b, hi));
    }
    if (i < frames) {
        const u32 n = frames - i, words = 2 * n;
        const __mmask16 m = FirstWords16(n);
        const __m512i a = _mm512_maskz_loadu_epi32(m, l + i), b = _mm512_maskz_loadu_epi32(m, r + i);
        u8* q = p + 8 * static_cast<SIZE_T>(i);
        if (words >= 16) {
            _mm512_storeu_si512(q, join(a, b, lo));  // a whole store where it can (a masked one costs more)
        } else {
            _mm512_mask_storeu_epi32(q, FirstWords16(words), join(a, b, lo));
        }
        if (words > 16) _mm512_mask_storeu_epi32(q + 64, FirstWords16(words - 16), join(a, b, hi));
    }
}

// One call for the whole pair: the channels' words, then their meters.
template <class Slot>
__attribute__((noinline)) void CaptureStereoAvx512(const MoverChannel* l, const MoverChannel* r, const u8* packet,
                                                   u32 frames, u64 at, u32 mask) {
    if constexpr (std::is_same_v<Slot, Int16Slot>) {
        CaptureStereo16(packet, l->samplesA + at, r->samplesA + at, frames);
    } else if (mask == ~0u) {
        CaptureStereo32<false>(packet, l->samplesA + at, r->samplesA + at, frames, mask);
    } else {
        CaptureStereo32<true>(packet, l->samplesA + at, r->samplesA + at, frames, mask);
    }
    FeedMeter(l->meter, l->samplesA + at, frames);
    FeedMeter(r->meter, r->samplesA + at, frames);
}

template <class Slot>
__attribute__((noinline)) void PlaybackStereoAvx512(const MoverChannel* l, const MoverChannel* r, u8* packet,
                                                    u32 frames, u64 at, u32 mask) {
    FeedMeter(l->meter, l->current + at, frames);
    FeedMeter(r->meter, r->current + at, frames);
    if constexpr (std::is_same_v<Slot, Int16Slot>) {
        PlaybackStereo16(l->current + at, r->current + at, packet, frames, mask);
    } else if (std::is_same_v<Slot, Copy32Slot> || mask == ~0u) {
        PlaybackStereo32<false>(l->current + at, r->current + at, packet, frames, mask);
    } else {
        PlaybackStereo32<true>(l->current + at, r->current + at, packet, frames, mask);
    }
}

// The armed meters of a stereo pair, kept out of the kernels: without them
// a kernel calls nothing and needs no stack frame.
__attribute__((noinline)) void FeedPairMeters(PeakMeter* l, const u32* lw, PeakMeter* r, const u32* rw, u32 frames) {
    FeedMeter(l, lw, frames);
    FeedMeter(r, rw, frames);
}

// The stereo kernels (see ChannelGroup::SelectKernels): the whole packet in
// one call, the position included. Swapped: the table's first channel is the
// right one.
template <class Slot, bool Swapped, bool Masked>
__attribute__((noinline)) void CaptureStereoKernel(ChannelGroup* g, const u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    const MoverChannel* l = g->channelTable + (Swapped ? 1 : 0);
    const MoverChannel* r = g->channelTable + (Swapped ? 0 : 1);
    u32* const dl = l->samplesA + at;
    u32* const dr = r->samplesA + at;
    if constexpr (std::is_same_v<Slot, Int16Slot>) {
        CaptureStereo16(packet, dl, dr, frames);
    } else {
        CaptureStereo32<Masked>(packet, dl, dr, frames, g->sampleMask);
    }
    if (l->meter != nullptr || r->meter != nullptr) FeedPairMeters(l->meter, dl, r->meter, dr, frames);
}

template <class Slot, bool Swapped, bool Masked>
__attribute__((noinline)) void PlaybackStereoKernel(ChannelGroup* g, u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    const MoverChannel* l = g->channelTable + (Swapped ? 1 : 0);
    const MoverChannel* r = g->channelTable + (Swapped ? 0 : 1);
    const u32* const sl = l->current + at;
    const u32* const sr = r->current + at;
    if constexpr (std::is_same_v<Slot, Int16Slot>) {
        PlaybackStereo16(sl, sr, packet, frames, g->sampleMask);
    } else {
        PlaybackStereo32<Masked>(sl, sr, packet, frames, g->sampleMask);
    }
    if (l->meter != nullptr || r->meter != nullptr) FeedPairMeters(l->meter, sl, r->meter, sr, frames);
}

}  // namespace
MOVERS_AVX512_END

MOVERS_VBMI_BEGIN
namespace {

// 3-byte slots: sixteen frames are 96 bytes, the first 64 in one register
// and the rest in the low half of a second. Capture: bytes 1-3 of word f of
// the channel from bytes 6f + 3 * channel .. + 2 (byte 0 of each word
// zeroed by the permute's mask); playback: packet byte j of the step from
// byte j % 3 + 1 of word j / 6 of the left (j % 6 below 3) or right channel.
constexpr ByteIndex SpreadStereoIndex(u32 channel) {
    ByteIndex r{};
    for (u32 b = 0; b < 64; ++b) {
        const u32 f = b / 4, k = b % 4;
        r.at[b] = static_cast<u8>(k == 0 ? 0 : 6 * f + 3 * channel + k - 1);
    }
    return r;
}
constexpr ByteIndex PackStereoIndex(u32 part) {
    ByteIndex r{};
    for (u32 b = 0; b < 64; ++b) {
        const u32 j = 64 * part + b;
        if (j >= 96) break;
        const u32 f = j / 6, o = j % 6;
        r.at[b] = static_cast<u8>((o < 3 ? 0 : 64) + 4 * f + o % 3 + 1);
    }
    return r;
}
constexpr ByteIndex kSpreadStereo[2] = {SpreadStereoIndex(0), SpreadStereoIndex(1)};
constexpr ByteIndex kPackStereo[2] = {PackStereoIndex(0), PackStereoIndex(1)};
constexpr __mmask64 kWordTopBytes = 0xEEEEEEEEEEEEEEEEull;

[[gnu::always_inline]] inline void CaptureStereo24(const u8* p, u32* l, u32* r, u32 frames) {
    const __m512i left = LoadIndex(kSpreadStereo[0]), right = LoadIndex(kSpreadStereo[1]);
    u32 i = 0;
    for (; i + kStereoStep <= frames; i += kStereoStep) {
        const u8* q = p + 6 * static_cast<SIZE_T>(i);
        const __m512i a = _mm512_loadu_si512(q);
        const __m512i b = _mm512_maskz_loadu_epi32(0xFF, q + 64);
        _mm512_storeu_si512(l + i, _mm512_maskz_permutex2var_epi8(kWordTopBytes, a, left, b));
        _mm512_storeu_si512(r + i, _mm512_maskz_permutex2var_epi8(kWordTopBytes, a, right, b));
    }
    if (i < frames) {
        const u32 n = frames - i, bytes = 6 * n;
        const u8* q = p + 6 * static_cast<SIZE_T>(i);
        const __m512i a = _mm512_maskz_loadu_epi8(FirstBytes64(bytes), q);
        const __m512i b = _mm512_maskz_loadu_epi8(FirstBytes64(bytes > 64 ? bytes - 64 : 0), q + 64);
        const __m512i x = _mm512_maskz_permutex2var_epi8(kWordTopBytes, a, left, b);
        const __m512i y = _mm512_maskz_permutex2var_epi8(kWordTopBytes, a, right, b);
        if (n == 8) {
            // Whole 32-byte stores (a masked store costs more).
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + i), LowHalf(x));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i), LowHalf(y));
        } else {
            _mm512_mask_storeu_epi32(l + i, FirstWords16(n), x);
            _mm512_mask_storeu_epi32(r + i, FirstWords16(n), y);
        }
    }
}

[[gnu::always_inline]] inline void PlaybackStereo24(const u32* l, const u32* r, u8* p, u32 frames, u32 mask) {
    const __m512i first = LoadIndex(kPackStereo[0]), second = LoadIndex(kPackStereo[1]);
    const __m512i vmask = _mm512_set1_epi32(static_cast<int>(mask));
    u32 i = 0;
    for (; i + kStereoStep <= frames; i += kStereoStep) {
        const __m512i a = _mm512_and_si512(_mm512_loadu_si512(l + i), vmask);
        const __m512i b = _mm512_and_si512(_mm512_loadu_si512(r + i), vmask);
        u8* q = p + 6 * static_cast<SIZE_T>(i);
        _mm512_storeu_si512(q, _mm512_permutex2var_epi8(a, first, b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 64),
                            _mm512_maskz_extracti64x4_epi64(0xF, _mm512_permutex2var_epi8(a, second, b), 0));
    }
    if (i < frames) {
        const u32 n = frames - i, bytes = 6 * n;
        const __mmask16 m = FirstWords16(n);
        const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi32(m, l + i), vmask);
        const __m512i b = _mm512_and_si512(_mm512_maskz_loadu_epi32(m, r + i), vmask);
        u8* q = p + 6 * static_cast<SIZE_T>(i);
        const __m512i v = _mm512_permutex2var_epi8(a, first, b);
        if (n == 8) {
            // 48 bytes in whole 32- and 16-byte stores (a masked store costs more).
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), LowHalf(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32), _mm512_maskz_extracti32x4_epi32(0xF, v, 2));
        } else {
            _mm512_mask_storeu_epi8(q, FirstBytes64(bytes), v);
        }
        if (bytes > 64) _mm512_mask_storeu_epi8(q + 64, FirstBytes64(bytes - 64), _mm512_permutex2var_epi8(a, second, b));
    }
}

__attribute__((noinline)) void CaptureStereo24Vbmi(const MoverChannel* l, const MoverChannel* r, const u8* packet,
                                                   u32 frames, u64 at) {
    CaptureStereo24(packet, l->samplesA + at, r->samplesA + at, frames);
    FeedMeter(l->meter, l->samplesA + at, frames);
    FeedMeter(r->meter, r->samplesA + at, frames);
}

__attribute__((noinline)) void PlaybackStereo24Vbmi(const MoverChannel* l, const MoverChannel* r, u8* packet,
                                                    u32 frames, u64 at, u32 mask) {
    FeedMeter(l->meter, l->current + at, frames);
    FeedMeter(r->meter, r->current + at, frames);
    PlaybackStereo24(l->current + at, r->current + at, packet, frames, mask);
}

template <bool Swapped>
__attribute__((noinline)) void CaptureStereo24Kernel(ChannelGroup* g, const u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    const MoverChannel* l = g->channelTable + (Swapped ? 1 : 0);
    const MoverChannel* r = g->channelTable + (Swapped ? 0 : 1);
    u32* const dl = l->samplesA + at;
    u32* const dr = r->samplesA + at;
    CaptureStereo24(packet, dl, dr, frames);
    if (l->meter != nullptr || r->meter != nullptr) FeedPairMeters(l->meter, dl, r->meter, dr, frames);
}

template <bool Swapped>
__attribute__((noinline)) void PlaybackStereo24Kernel(ChannelGroup* g, u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    const MoverChannel* l = g->channelTable + (Swapped ? 1 : 0);
    const MoverChannel* r = g->channelTable + (Swapped ? 0 : 1);
    const u32* const sl = l->current + at;
    const u32* const sr = r->current + at;
    PlaybackStereo24(sl, sr, packet, frames, g->sampleMask);
    if (l->meter != nullptr || r->meter != nullptr) FeedPairMeters(l->meter, sl, r->meter, sr, frames);
}

}  // namespace
MOVERS_VBMI_END
#endif

namespace {

// Whether the group is a stereo pair of the slot's size that fills the
// frame (the table's channels in either order), on a processor with the
// stereo paths.
template <class Slot>
bool StereoGroup(const ChannelGroup* g) {
#if MOVERS_VECTOR_PATH
    if constexpr (std::is_same_v<Slot, Int16Slot> || std::is_same_v<Slot, Int24Slot> ||
                  std::is_same_v<Slot, Int32Slot> || std::is_same_v<Slot, Copy32Slot>) {
        const MoverChannel* e = g->channelTable;
        if (g->tableCount != 2 || g->layout.subslotSize != Slot::kBytes || g->layout.frameSize != 2 * Slot::kBytes ||
            e[0].byteOffset + e[1].byteOffset != Slot::kBytes || (e[0].byteOffset != 0 && e[1].byteOffset != 0)) {
            return false;
        }
        return std::is_same_v<Slot, Int24Slot> ? HaveAvx512Vbmi() : HaveAvx512();
    }
#endif
    (void)g;
    return false;
}

template <class Slot>
void CaptureStereo(ChannelGroup* g, const u8* packet, u32 frames, u64 at) {
#if MOVERS_VECTOR_PATH
    const MoverChannel* e = g->channelTable;
    const u32 left = e[0].byteOffset == 0 ? 0 : 1;
    if constexpr (std::is_same_v<Slot, Int24Slot>) {
        CaptureStereo24Vbmi(e + left, e + (1 - left), packet, frames, at);
    } else {
        CaptureStereoAvx512<Slot>(e + left, e + (1 - left), packet, frames, at, g->sampleMask);
    }
#else
    (void)g, (void)packet, (void)frames, (void)at;
#endif
}

template <class Slot>
void PlaybackStereo(ChannelGroup* g, u8* packet, u32 frames, u64 at) {
#if MOVERS_VECTOR_PATH
    const MoverChannel* e = g->channelTable;
    const u32 left = e[0].byteOffset == 0 ? 0 : 1;
    if constexpr (std::is_same_v<Slot, Int24Slot>) {
        PlaybackStereo24Vbmi(e + left, e + (1 - left), packet, frames, at, g->sampleMask);
    } else {
        PlaybackStereoAvx512<Slot>(e + left, e + (1 - left), packet, frames, at, g->sampleMask);
    }
#else
    (void)g, (void)packet, (void)frames, (void)at;
#endif
}

}  // namespace

namespace {

// Any group but a stereo pair (kept out of the movers' entry points, which
// then stay small: a stereo packet costs little more than its samples).
template <class Slot>
__attribute__((noinline)) void CaptureWalk(ChannelGroup* g, const u8* packet, u32 frames, u64 at) {
#if MOVERS_VECTOR_PATH
    if (HaveAvx2()) {
        CaptureChannelsAvx2<Slot>(g, packet, frames, at);
        return;
    }
#endif
    CaptureChannels<Slot>(g, packet, frames, at);
}

template <class Slot>
__attribute__((noinline)) void PlaybackWalk(ChannelGroup* g, u8* packet, u32 frames, u64 at) {
#if MOVERS_VECTOR_PATH
    if (HaveAvx2()) {
        PlaybackChannelsAvx2<Slot>(g, packet, frames, at);
        return;
    }
#endif
    PlaybackChannels<Slot>(g, packet, frames, at);
}

// The position moves on before the samples: nothing reads it meanwhile,
// and the vector walk becomes the last call.
template <class Slot>
void CaptureGroup(ChannelGroup* g, const u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    if (StereoGroup<Slot>(g)) {
        CaptureStereo<Slot>(g, packet, frames, at);
    } else {
        CaptureWalk<Slot>(g, packet, frames, at);
    }
}

template <class Slot>
void PlaybackGroup(ChannelGroup* g, u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    if (StereoGroup<Slot>(g)) {
        PlaybackStereo<Slot>(g, packet, frames, at);
    } else {
        PlaybackWalk<Slot>(g, packet, frames, at);
    }
}

}  // namespace

void CaptureInt8(ChannelGroup* group, const u8* packet, u32 frames) { CaptureGroup<Int8Slot>(group, packet, frames); }
void CaptureInt16(ChannelGroup* group, const u8* packet, u32 frames) { CaptureGroup<Int16Slot>(group, packet, frames); }
void CaptureInt24(ChannelGroup* group, const u8* packet, u32 frames) { CaptureGroup<Int24Slot>(group, packet, frames); }
void CaptureInt32(ChannelGroup* group, const u8* packet, u32 frames) { CaptureGroup<Int32Slot>(group, packet, frames); }
void CaptureFloatToQ31(ChannelGroup* group, const u8* packet, u32 frames) {
    CaptureGroup<FloatQ31Slot>(group, packet, frames);
}

void CaptureDsd64(ChannelGroup* g, const u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimWrite(frames, at, 2);
    if (frames == 0) return;
#if MOVERS_VECTOR_PATH
    if (HaveAvx2()) {
        CaptureDsd64ChannelsAvx2(g, packet, frames, at);
    } else
#endif
    {
        CaptureDsd64Channels(g, packet, frames, at);
    }
}

void CaptureSilence(ChannelGroup* g, const u8*, u32 frames) {
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    for (u32 i = 0; i < g->tableCount; ++i) {
        const MoverChannel& e = g->channelTable[i];
        u32* dst = e.samplesA + at;
        std::memset(dst, 0, static_cast<SIZE_T>(frames) * sizeof(u32));
        FeedMeter(e.meter, dst, frames);
    }
}

void PlaybackInt8(ChannelGroup* group, u8* packet, u32 frames) { PlaybackGroup<Int8Slot>(group, packet, frames); }
void PlaybackInt16(ChannelGroup* group, u8* packet, u32 frames) { PlaybackGroup<Int16Slot>(group, packet, frames); }
void PlaybackInt24(ChannelGroup* group, u8* packet, u32 frames) { PlaybackGroup<Int24Slot>(group, packet, frames); }
void PlaybackInt32(ChannelGroup* group, u8* packet, u32 frames) { PlaybackGroup<Int32Slot>(group, packet, frames); }
void PlaybackCopy32(ChannelGroup* group, u8* packet, u32 frames) { PlaybackGroup<Copy32Slot>(group, packet, frames); }
void PlaybackQ31ToFloat(ChannelGroup* group, u8* packet, u32 frames) {
    PlaybackGroup<FloatQ31Slot>(group, packet, frames);
}

void PlaybackDsd64(ChannelGroup* g, u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimRead(frames, at, 2);
    if (frames == 0) return;
#if MOVERS_VECTOR_PATH
    if (HaveAvx2()) {
        PlaybackDsd64ChannelsAvx2(g, packet, frames, at);
    } else
#endif
    {
        PlaybackDsd64Channels(g, packet, frames, at);
    }
}

void PlaybackMeterOnly(ChannelGroup* g, u8*, u32 frames) {
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    for (u32 i = 0; i < g->tableCount; ++i) {
        const MoverChannel& e = g->channelTable[i];
        FeedMeter(e.meter, e.current + at, frames);
    }
}

// ---------------------------------------------------------------------------
// Eight channels that fill the frame in slot order (one block and nothing
// else): eight frames per step, the packet's bytes in whole 64-byte loads or
// stores and each channel's eight words in one 32-byte store or load, the
// frames taken apart or put together by two-source permutes across the
// whole register (an 8 x 8 transpose in two to three operations per pair of
// channels). The packet's last step, below eight frames, loads and stores
// only the bytes and words of its frames, so no access goes past the packet
// or the frames' words. Packets below eight frames (6 at 48 kHz on a
// high-speed bus) go to a function of their own per length, whose masks and
// number of loads and permutes are constants. Armed meters are fed
// afterwards from the channel buffers, as the movers' walks feed them.

#if MOVERS_VECTOR_PATH
MOVERS_AVX512_BEGIN
namespace {

struct DwordIndex {
    alignas(64) u32 at[16];
};
inline __m512i LoadDwords(const DwordIndex& x) { return _mm512_load_si512(x.at); }

// The first n (at most 16) words of a register, and of the register after
// it; the first n (at most 8) words of a channel.
inline __mmask16 WordsOf(u32 n, u32 first) {
    return n <= first ? 0 : n - first >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - first)) - 1);
}
inline __mmask8 FirstWords8(u32 n) { return static_cast<__mmask8>((1u << n) - 1); }


// Low half to p, high half to q: eight words each, or the first n.
inline void StoreHalves(u32* p, u32* q, __m512i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), LowHalf(v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), HighHalf(v));
}
inline void StoreHalves(u32* p, u32* q, __m512i v, __mmask8 n) {
    _mm256_mask_storeu_epi32(p, n, LowHalf(v));
    _mm256_mask_storeu_epi32(q, n, HighHalf(v));
}
// Eight words of channel a | eight of channel b; or the first n of each.
inline __m512i LoadPair(const u32* a, const u32* b) {
    return _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
}
inline __m512i LoadPair(const u32* a, const u32* b, __mmask8 n) {
    return _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(_mm256_maskz_loadu_epi32(n, a)),
                                    _mm256_maskz_loadu_epi32(n, b), 1);
}

// Sixteen frames of two channels from the results of two eight-frame steps
// (channel lo's eight words | channel hi's, in a and then in b): one
// 64-byte store per channel.
struct PairWords {
    u32* lo;
    u32* hi;
    __m512i v;
};
inline void StoreJoined(const PairWords& a, const PairWords& b) {
    _mm512_storeu_si512(a.lo, _mm512_maskz_shuffle_i64x2(0xFF, a.v, b.v, 0x44));
    _mm512_storeu_si512(a.hi, _mm512_maskz_shuffle_i64x2(0xFF, a.v, b.v, 0xEE));
}

// Feeds the group's armed meters the packet's words once the kernel has
// moved them (at the end of its scope), as the movers' walks do.
class MeterAfter {
public:
    MeterAfter(const ChannelGroup* g, u64 at, u32 frames, bool armed, bool capture)
        : g_(g), at_(at), frames_(frames), armed_(armed), capture_(capture) {}
    ~MeterAfter() {
        if (armed_) FeedGroupMeters(g_, at_, frames_, capture_);
    }
    MeterAfter(const MeterAfter&) = delete;
    MeterAfter& operator=(const MeterAfter&) = delete;

private:
    const ChannelGroup* g_;
    u64 at_;
    u32 frames_;
    bool armed_;
    bool capture_;
};

// 16-bit slots: a frame is four 32-bit units of neighbouring channels.
// Capture: word i of the result is unit `u0 + i / 8` of frame i % 8 (of two
// registers of four frames each).
constexpr DwordIndex UnitFramesIndex(u32 u0) {
    DwordIndex r{};
    for (u32 i = 0; i < 16; ++i) r.at[i] = (i % 8) * 4 + u0 + i / 8;
    return r;
}
// Playback: word j of the packet's frames 4h .. 4h + 3 is unit j % 4 of
// frame 4h + j / 4, from units 0 and 1 (first register: eight frames of
// each) or 2 and 3 (second).
constexpr DwordIndex FrameUnitsIndex(u32 h) {
    DwordIndex r{};
    for (u32 j = 0; j < 16; ++j) {
        const u32 u = j % 4, f = 4 * h + j / 4;
        r.at[j] = 16 * (u / 2) + 8 * (u % 2) + f;
    }
    return r;
}
constexpr DwordIndex kUnitFrames[2] = {UnitFramesIndex(0), UnitFramesIndex(2)};
constexpr DwordIndex kFrameUnits[2] = {FrameUnitsIndex(0), FrameUnitsIndex(1)};

// 4-byte slots. Capture: word i of the result is channel c0 + i / 8 of frame
// i % 8, from two registers of frames 0-3 (or 4-7), two frames each.
constexpr DwordIndex ChannelFramesIndex(u32 c0) {
    DwordIndex r{};
    for (u32 i = 0; i < 16; ++i) r.at[i] = (i % 4) * 8 + c0 + i / 8;
    return r;
}
// Playback: word o of the packet's frames 2r, 2r + 1 is channel o % 8 of
// frame 2r + o / 8, from two registers of channel pairs (channels 0-3, or
// 4-7), eight frames each.
constexpr DwordIndex FrameChannelsIndex(u32 r0) {
    DwordIndex r{};
    for (u32 o = 0; o < 16; ++o) {
        const u32 c = o % 8, f = 2 * r0 + o / 8;
        r.at[o] = 16 * ((c / 2) % 2) + 8 * (c % 2) + f;
    }
    return r;
}
constexpr DwordIndex kChannelFrames[4] = {ChannelFramesIndex(0), ChannelFramesIndex(2), ChannelFramesIndex(4),
                                          ChannelFramesIndex(6)};
constexpr DwordIndex kFrameChannels[4] = {FrameChannelsIndex(0), FrameChannelsIndex(1), FrameChannelsIndex(2),
                                          FrameChannelsIndex(3)};

// Packets below eight frames go to one function per length: the masks and
// the number of loads and permutes are constants, so nothing but the table's
// pointers comes before the first store, and the kernel's entry stays small.
// The armed meters are fed afterwards.
using ShortCapture = void (*)(const ChannelGroup* g, const u8* packet, u64 at);
using ShortPlayback = void (*)(const ChannelGroup* g, u8* packet, u64 at);

// 16-bit slots below eight frames: the packet's 4N units in one load, or two
// from five frames on (the last masked); each pair of units' channels from
// them by one permute (a single-source one up to four frames), each
// channel's words in one masked store.
template <u32 N>
__attribute__((noinline)) void CaptureEight16Short(const ChannelGroup* g, const u8* packet, u64 at) {
    static_assert(N >= 1 && N < 8);
    constexpr u32 kUnits = 4 * N;
    const MoverChannel* const e = g->channelTable;
    const __m512i a = kUnits >= 16 ? _mm512_loadu_si512(packet)
                                   : _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << kUnits) - 1), packet);
    const __m512i first = LoadDwords(kUnitFrames[0]), second = LoadDwords(kUnitFrames[1]);
    __m512i x, y;
    if constexpr (N <= 4) {
        x = _mm512_maskz_permutexvar_epi32(0xFFFF, first, a);
        y = _mm512_maskz_permutexvar_epi32(0xFFFF, second, a);
    } else {
        const __m512i b =
            _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << (kUnits - 16)) - 1), packet + 64);
        x = _mm512_permutex2var_epi32(a, first, b);   // units 0 | 1
        y = _mm512_permutex2var_epi32(a, second, b);  // units 2 | 3
    }
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    constexpr __mmask8 kStored = static_cast<__mmask8>((1u << N) - 1);
    const auto store = [&](u32 c, u32 d, __m512i v) {
        _mm256_mask_storeu_epi32(e[c].samplesA + at, kStored, LowHalf(v));
        _mm256_mask_storeu_epi32(e[d].samplesA + at, kStored, HighHalf(v));
    };
    store(0, 2, _mm512_maskz_slli_epi32(0xFFFF, x, 16));
    store(1, 3, _mm512_and_si512(x, high));
    store(4, 6, _mm512_maskz_slli_epi32(0xFFFF, y, 16));
    store(5, 7, _mm512_and_si512(y, high));
    if (AnyArmed(e, 8)) FeedGroupMeters(g, at, N, true);
}

constexpr ShortCapture kCaptureEight16Short[8] = {
    nullptr,
    CaptureEight16Short<1>,
    CaptureEight16Short<2>,
    CaptureEight16Short<3>,
    CaptureEight16Short<4>,
    CaptureEight16Short<5>,
    CaptureEight16Short<6>,
    CaptureEight16Short<7>,
};

__attribute__((noinline)) void CaptureEight16Long(ChannelGroup* g, const u8* packet, u32 frames, u64 at);

__attribute__((noinline)) void CaptureEight16(ChannelGroup* g, const u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    if (frames < 8) return kCaptureEight16Short[frames](g, packet, at);
    CaptureEight16Long(g, packet, frames, at);
}

// Eight frames and more.
__attribute__((noinline)) void CaptureEight16Long(ChannelGroup* g, const u8* packet, u32 frames, u64 at) {
    const MoverChannel* e = g->channelTable;
    MeterAfter meters(g, at, frames, AnyArmed(e, 8), true);
    u32* d[8];
#pragma GCC unroll 8
    for (u32 k = 0; k < 8; ++k) d[k] = e[k].samplesA + at;
    const __m512i first = LoadDwords(kUnitFrames[0]), second = LoadDwords(kUnitFrames[1]);
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    const auto split = [&](__m512i a, __m512i b, u32 i, auto store) {
        const __m512i x = _mm512_permutex2var_epi32(a, first, b);   // units 0 | 1
        const __m512i y = _mm512_permutex2var_epi32(a, second, b);  // units 2 | 3
        store(d[0] + i, d[2] + i, _mm512_maskz_slli_epi32(0xFFFF, x, 16));
        store(d[1] + i, d[3] + i, _mm512_and_si512(x, high));
        store(d[4] + i, d[6] + i, _mm512_maskz_slli_epi32(0xFFFF, y, 16));
        store(d[5] + i, d[7] + i, _mm512_and_si512(y, high));
    };
    u32 i = 0;
    // Sixteen frames at a time: each channel's words in one store.
    for (; i + 16 <= frames; i += 16) {
        PairWords first[4], second[4];
        u32 n = 0;
        const u8* p = packet + 16 * static_cast<SIZE_T>(i);
        split(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), i,
              [&](u32* x, u32* y, __m512i v) { first[n++] = PairWords{x, y, v}; });
        n = 0;
        split(_mm512_loadu_si512(p + 128), _mm512_loadu_si512(p + 192), i + 8,
              [&](u32* x, u32* y, __m512i v) { second[n++] = PairWords{x, y, v}; });
#pragma GCC unroll 4
        for (u32 k = 0; k < 4; ++k) StoreJoined(first[k], second[k]);
    }
    for (; i + 8 <= frames; i += 8) {
        const u8* p = packet + 16 * static_cast<SIZE_T>(i);
        split(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), i,
              [](u32* x, u32* y, __m512i v) { StoreHalves(x, y, v); });
    }
    if (i < frames) {
        const u32 n = frames - i;
        const u8* p = packet + 16 * static_cast<SIZE_T>(i);
        const __mmask8 words = FirstWords8(n);
        split(_mm512_maskz_loadu_epi32(WordsOf(4 * n, 0), p), _mm512_maskz_loadu_epi32(WordsOf(4 * n, 16), p + 64), i,
              [words](u32* x, u32* y, __m512i v) { StoreHalves(x, y, v, words); });
    }
}

__attribute__((noinline)) void PlaybackEight16(ChannelGroup* g, u8* packet, u32 frames) {
    const MoverChannel* e = g->channelTable;
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    MeterAfter meters(g, at, frames, AnyArmed(e, 8), false);
    const u32* s[8];
#pragma GCC unroll 8
    for (u32 k = 0; k < 8; ++k) s[k] = e[k].current + at;
    const __m512i first = LoadDwords(kFrameUnits[0]), second = LoadDwords(kFrameUnits[1]);
    const __m512i low = _mm512_set1_epi32(static_cast<int>(g->sampleMask));
    const __m512i high = _mm512_set1_epi32(static_cast<int>(g->sampleMask & 0xFFFF0000u));
    const auto unit = [&](__m512i a, __m512i b) {
        return _mm512_or_si512(_mm512_maskz_srli_epi32(0xFFFF, _mm512_and_si512(a, low), 16), _mm512_and_si512(b, high));
    };
    u32 i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m512i x = unit(LoadPair(s[0] + i, s[2] + i), LoadPair(s[1] + i, s[3] + i));  // units 0 | 1
        const __m512i y = unit(LoadPair(s[4] + i, s[6] + i), LoadPair(s[5] + i, s[7] + i));  // units 2 | 3
        u8* p = packet + 16 * static_cast<SIZE_T>(i);
        _mm512_storeu_si512(p, _mm512_permutex2var_epi32(x, first, y));
        _mm512_storeu_si512(p + 64, _mm512_permutex2var_epi32(x, second, y));
    }
    if (i < frames) {
        const u32 n = frames - i;
        const __mmask8 w = FirstWords8(n);
        const __m512i x = unit(LoadPair(s[0] + i, s[2] + i, w), LoadPair(s[1] + i, s[3] + i, w));
        const __m512i y = unit(LoadPair(s[4] + i, s[6] + i, w), LoadPair(s[5] + i, s[7] + i, w));
        u8* p = packet + 16 * static_cast<SIZE_T>(i);
        _mm512_mask_storeu_epi32(p, WordsOf(4 * n, 0), _mm512_permutex2var_epi32(x, first, y));
        if (n > 4) _mm512_mask_storeu_epi32(p + 64, WordsOf(4 * n, 16), _mm512_permutex2var_epi32(x, second, y));
    }
}

// 4-byte slots below eight frames: the packet's N frames in N / 2 loads
// (rounded up, the last one masked where N is odd); frames 0-3 of a pair of
// channels from the first two by one permute, frames 4-6 merged in from the
// rest by a second; each channel's words in one masked store.
template <u32 N, bool Masked>
[[gnu::always_inline]] inline void CaptureEight32Rows(const MoverChannel* e, const u8* packet, u64 at, u32 sampleMask) {
    static_assert(N >= 1 && N < 8);
    constexpr u32 kWords = 8 * N;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const auto take = [&](__m512i v) { return Masked ? _mm512_and_si512(v, mask) : v; };
    const auto load = [&](u32 j) {
        const u8* p = packet + 64 * j;
        if (16 * (j + 1) <= kWords) return take(_mm512_loadu_si512(p));
        return take(_mm512_maskz_loadu_epi32(static_cast<__mmask16>(0xFF), p));  // 8 words: an odd N's last frame
    };
    __m512i r[4];
    r[0] = load(0);
    r[1] = kWords > 16 ? load(1) : r[0];
    r[2] = kWords > 32 ? load(2) : r[0];
    r[3] = kWords > 48 ? load(3) : r[0];
    constexpr __mmask8 kStored = static_cast<__mmask8>((1u << N) - 1);
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j) {
        const __m512i index = LoadDwords(kChannelFrames[j]);
        __m512i v;
        if constexpr (N <= 2) {
            // (The unmasked form trips GCC's uninitialised-value warning.)
            v = _mm512_maskz_permutexvar_epi32(0xFFFF, index, r[0]);
        } else {
            v = _mm512_permutex2var_epi32(r[0], index, r[1]);
        }
        if constexpr (N == 5 || N == 6) {
            v = _mm512_mask_permutexvar_epi32(v, 0xF0F0, index, r[2]);
        } else if constexpr (N == 7) {
            v = _mm512_mask_blend_epi32(0xF0F0, v, _mm512_permutex2var_epi32(r[2], index, r[3]));
        }
        _mm256_mask_storeu_epi32(e[2 * j].samplesA + at, kStored, LowHalf(v));
        _mm256_mask_storeu_epi32(e[2 * j + 1].samplesA + at, kStored, HighHalf(v));
    }
}

// A packet of N frames, its meters included.
template <u32 N, bool Masked>
__attribute__((noinline)) void CaptureEight32Short(const ChannelGroup* g, const u8* packet, u64 at) {
    const MoverChannel* const e = g->channelTable;
    CaptureEight32Rows<N, Masked>(e, packet, at, g->sampleMask);
    if (AnyArmed(e, 8)) FeedGroupMeters(g, at, N, true);
}

// The last N frames of a longer packet (packet and at where they start).
using RestCapture = void (*)(const MoverChannel* e, const u8* packet, u64 at, u32 sampleMask);
template <u32 N, bool Masked>
__attribute__((noinline)) void CaptureEight32Rest(const MoverChannel* e, const u8* packet, u64 at, u32 sampleMask) {
    CaptureEight32Rows<N, Masked>(e, packet, at, sampleMask);
}

template <bool Masked>
constexpr ShortCapture kCaptureEight32Short[8] = {
    nullptr,
    CaptureEight32Short<1, Masked>,
    CaptureEight32Short<2, Masked>,
    CaptureEight32Short<3, Masked>,
    CaptureEight32Short<4, Masked>,
    CaptureEight32Short<5, Masked>,
    CaptureEight32Short<6, Masked>,
    CaptureEight32Short<7, Masked>,
};
template <bool Masked>
constexpr RestCapture kCaptureEight32Rest[8] = {
    nullptr,
    CaptureEight32Rest<1, Masked>,
    CaptureEight32Rest<2, Masked>,
    CaptureEight32Rest<3, Masked>,
    CaptureEight32Rest<4, Masked>,
    CaptureEight32Rest<5, Masked>,
    CaptureEight32Rest<6, Masked>,
    CaptureEight32Rest<7, Masked>,
};

// Eight frames and more. Of eight frames (rows r[0..3], two frames each),
// b[j] holds channels 2j (low half) and 2j + 1: frames 0-3 and 4-7 each by
// one permute, joined by a blend. Sixteen frames join two such results per
// channel (a shuffle of their halves): a short chain of dependent steps,
// which counts at these lengths as much as the number of operations.
[[gnu::always_inline]] inline void EightFramePairs(const __m512i (&r)[4], __m512i (&b)[4]) {
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j) {
        const __m512i index = LoadDwords(kChannelFrames[j]);
        const __m512i x = _mm512_permutex2var_epi32(r[0], index, r[1]);  // frames 0-3
        const __m512i y = _mm512_permutex2var_epi32(r[2], index, r[3]);  // frames 4-7
        b[j] = _mm512_mask_blend_epi32(0xF0F0, x, y);
    }
}

template <bool Masked>
__attribute__((noinline)) void CaptureEight32(ChannelGroup* g, const u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    if (frames < 8) return kCaptureEight32Short<Masked>[frames](g, packet, at);
    const MoverChannel* const e = g->channelTable;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(g->sampleMask));
    const auto take = [&](__m512i v) { return Masked ? _mm512_and_si512(v, mask) : v; };
    u32 i = 0;
    // Sixteen frames at a time: each channel's words in one store.
    for (; i + 16 <= frames; i += 16) {
        const u8* p = packet + 32 * static_cast<SIZE_T>(i);
        __m512i r[4], early[4], late[4];
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) r[j] = take(_mm512_loadu_si512(p + 64 * j));
        EightFramePairs(r, early);
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) r[j] = take(_mm512_loadu_si512(p + 256 + 64 * j));
        EightFramePairs(r, late);
#pragma GCC unroll 4
        for (u32 k = 0; k < 4; ++k) {
            _mm512_storeu_si512(e[2 * k].samplesA + at + i, _mm512_maskz_shuffle_i64x2(0xFF, early[k], late[k], 0x44));
            _mm512_storeu_si512(e[2 * k + 1].samplesA + at + i, _mm512_maskz_shuffle_i64x2(0xFF, early[k], late[k], 0xEE));
        }
    }
    if (i + 8 <= frames) {
        const u8* p = packet + 32 * static_cast<SIZE_T>(i);
        __m512i r[4], b[4];
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) r[j] = take(_mm512_loadu_si512(p + 64 * j));
        EightFramePairs(r, b);
#pragma GCC unroll 4
        for (u32 k = 0; k < 4; ++k) StoreHalves(e[2 * k].samplesA + at + i, e[2 * k + 1].samplesA + at + i, b[k]);
        i += 8;
    }
    if (i < frames) {
        kCaptureEight32Rest<Masked>[frames - i](e, packet + 32 * static_cast<SIZE_T>(i), at + i, g->sampleMask);
    }
    if (AnyArmed(e, 8)) FeedGroupMeters(g, at, frames, true);
}

// Playback below eight frames: each pair of channels' N words in two masked
// loads, each pair of frames from them by two permutes and a blend, in one
// store (masked where N is odd).
template <u32 N, bool Masked>
__attribute__((noinline)) void PlaybackEight32Short(const ChannelGroup* g, u8* packet, u64 at) {
    static_assert(N >= 1 && N < 8);
    const MoverChannel* const e = g->channelTable;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(g->sampleMask));
    constexpr __mmask8 kLoaded = static_cast<__mmask8>((1u << N) - 1);
    __m512i w[4];
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j) {
        w[j] = LoadPair(e[2 * j].current + at, e[2 * j + 1].current + at, kLoaded);
        if constexpr (Masked) w[j] = _mm512_and_si512(w[j], mask);
    }
#pragma GCC unroll 4
    for (u32 r = 0; 2 * r < N; ++r) {
        const __m512i index = LoadDwords(kFrameChannels[r]);
        const __m512i x = _mm512_permutex2var_epi32(w[0], index, w[1]);  // channels 0-3
        const __m512i y = _mm512_permutex2var_epi32(w[2], index, w[3]);  // channels 4-7
        const __m512i v = _mm512_mask_blend_epi32(0xF0F0, x, y);
        if (2 * r + 2 <= N) {
            _mm512_storeu_si512(packet + 64 * r, v);
        } else {
            _mm512_mask_storeu_epi32(packet + 64 * r, 0xFF, v);
        }
    }
    if (AnyArmed(e, 8)) FeedGroupMeters(g, at, N, false);
}

template <bool Masked>
constexpr ShortPlayback kPlaybackEight32Short[8] = {
    nullptr,
    PlaybackEight32Short<1, Masked>,
    PlaybackEight32Short<2, Masked>,
    PlaybackEight32Short<3, Masked>,
    PlaybackEight32Short<4, Masked>,
    PlaybackEight32Short<5, Masked>,
    PlaybackEight32Short<6, Masked>,
    PlaybackEight32Short<7, Masked>,
};

template <bool Masked>
__attribute__((noinline)) void PlaybackEight32Long(ChannelGroup* g, u8* packet, u32 frames, u64 at);

template <bool Masked>
__attribute__((noinline)) void PlaybackEight32(ChannelGroup* g, u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    if (frames < 8) return kPlaybackEight32Short<Masked>[frames](g, packet, at);
    PlaybackEight32Long<Masked>(g, packet, frames, at);
}

// Eight frames and more.
template <bool Masked>
__attribute__((noinline)) void PlaybackEight32Long(ChannelGroup* g, u8* packet, u32 frames, u64 at) {
    const MoverChannel* e = g->channelTable;
    MeterAfter meters(g, at, frames, AnyArmed(e, 8), false);
    const u32* s[8];
#pragma GCC unroll 8
    for (u32 k = 0; k < 8; ++k) s[k] = e[k].current + at;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(g->sampleMask));
    const auto take = [&](__m512i v) { return Masked ? _mm512_and_si512(v, mask) : v; };
    const auto join = [&](const __m512i (&w)[4], u32 r) {
        const __m512i index = LoadDwords(kFrameChannels[r]);
        const __m512i x = _mm512_permutex2var_epi32(w[0], index, w[1]);  // channels 0-3
        const __m512i y = _mm512_permutex2var_epi32(w[2], index, w[3]);  // channels 4-7
        return _mm512_mask_blend_epi32(0xF0F0, x, y);
    };
    u32 i = 0;
    for (; i + 8 <= frames; i += 8) {
        __m512i w[4];
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) w[j] = take(LoadPair(s[2 * j] + i, s[2 * j + 1] + i));
        u8* p = packet + 32 * static_cast<SIZE_T>(i);
#pragma GCC unroll 4
        for (u32 r = 0; r < 4; ++r) _mm512_storeu_si512(p + 64 * r, join(w, r));
    }
    if (i < frames) {
        const u32 n = frames - i;
        const __mmask8 words = FirstWords8(n);
        __m512i w[4];
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) w[j] = take(LoadPair(s[2 * j] + i, s[2 * j + 1] + i, words));
        u8* p = packet + 32 * static_cast<SIZE_T>(i);
        for (u32 r = 0; 2 * r < n; ++r) _mm512_mask_storeu_epi32(p + 64 * r, WordsOf(8 * n, 16 * r), join(w, r));
    }
}

}  // namespace
MOVERS_AVX512_END

MOVERS_VBMI_BEGIN
namespace {

// 3-byte slots. Capture: byte 4i + k (k 1-3) of the result is byte k - 1 of
// channel c0 + i / 8 in frame i % 8, from the 96 bytes of frames 0-3 (or
// 4-7); byte 0 of each word is zeroed by the mask.
constexpr ByteIndex ChannelFrames24Index(u32 c0) {
    ByteIndex r{};
    for (u32 b = 0; b < 64; ++b) {
        const u32 i = b / 4, k = b % 4, c = c0 + i / 8, f = i % 8;
        r.at[b] = static_cast<u8>(k == 0 ? 0 : (f % 4) * 24 + 3 * c + k - 1);
    }
    return r;
}
// Playback: byte o of line L (packet bytes 64L .. 64L + 63 of eight frames)
// is byte b % 3 + 1 of channel c's word of frame f, from two registers of
// channel pairs (channels 0-3, or 4-7), eight words each.
constexpr ByteIndex FrameChannels24Index(u32 line) {
    ByteIndex r{};
    for (u32 o = 0; o < 64; ++o) {
        const u32 b = 64 * line + o, f = b / 24, c = (b % 24) / 3;
        r.at[o] = static_cast<u8>(64 * ((c / 2) % 2) + 4 * (8 * (c % 2) + f) + b % 3 + 1);
    }
    return r;
}
// The bytes of line L that belong to channels 4-7.
constexpr __mmask64 HighChannelBytes(u32 line) {
    __mmask64 m = 0;
    for (u32 o = 0; o < 64; ++o) {
        if (((64 * line + o) % 24) / 3 >= 4) m |= 1ull << o;
    }
    return m;
}
constexpr ByteIndex kChannelFrames24[4] = {ChannelFrames24Index(0), ChannelFrames24Index(2), ChannelFrames24Index(4),
                                           ChannelFrames24Index(6)};
constexpr ByteIndex kFrameChannels24[3] = {FrameChannels24Index(0), FrameChannels24Index(1), FrameChannels24Index(2)};
constexpr __mmask64 kHighChannelBytes[3] = {HighChannelBytes(0), HighChannelBytes(1), HighChannelBytes(2)};
// Words of frames 0-3 (bytes 0-15 and 32-47 of a pair's result), their top
// three bytes; and of frames 4-7.
constexpr __mmask64 kEarlyTop = 0x0000EEEE0000EEEEull;
constexpr __mmask64 kLateTop = 0xEEEE0000EEEE0000ull;

inline __mmask64 BytesOf(u32 n, u32 first) {
    return n <= first ? 0 : n - first >= 64 ? ~0ull : (1ull << (n - first)) - 1;
}

// Below eight frames: the packet's 24N bytes in as few loads as hold them
// (the last one masked); frames 0-3 of a pair of channels by one permute
// (a single-source one up to two frames), frames 4-6 merged in by a second;
// each channel's words in one masked store.
template <u32 N>
__attribute__((noinline)) void CaptureEight24Short(const ChannelGroup* g, const u8* packet, u64 at) {
    static_assert(N >= 1 && N < 8);
    constexpr u32 kBytes = 24 * N;
    const MoverChannel* const e = g->channelTable;
    // Bytes from..from + size - 1 of the packet, those below kBytes.
    const auto part = [&](u32 from, u32 size) {
        const u32 n = kBytes < from + size ? kBytes - from : size;
        return n == 64 ? _mm512_loadu_si512(packet + from) : _mm512_maskz_loadu_epi8(BytesOf(n, 0), packet + from);
    };
    const __m512i a = part(0, 64);
    constexpr __mmask8 kStored = static_cast<__mmask8>((1u << N) - 1);
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j) {
        const __m512i index = LoadIndex(kChannelFrames24[j]);
        __m512i v;
        if constexpr (N <= 2) {
            v = _mm512_maskz_permutexvar_epi8(kEarlyTop, index, a);
        } else {
            v = _mm512_maskz_permutex2var_epi8(kEarlyTop, a, index, part(64, 32));
        }
        if constexpr (N == 5 || N == 6) {
            v = _mm512_mask_permutexvar_epi8(v, kLateTop, index, part(96, 64));
        } else if constexpr (N == 7) {
            v = _mm512_or_si512(v, _mm512_maskz_permutex2var_epi8(kLateTop, part(96, 64), index, part(160, 32)));
        }
        _mm256_mask_storeu_epi32(e[2 * j].samplesA + at, kStored, LowHalf(v));
        _mm256_mask_storeu_epi32(e[2 * j + 1].samplesA + at, kStored, HighHalf(v));
    }
    if (AnyArmed(e, 8)) FeedGroupMeters(g, at, N, true);
}

constexpr ShortCapture kCaptureEight24Short[8] = {
    nullptr,
    CaptureEight24Short<1>,
    CaptureEight24Short<2>,
    CaptureEight24Short<3>,
    CaptureEight24Short<4>,
    CaptureEight24Short<5>,
    CaptureEight24Short<6>,
    CaptureEight24Short<7>,
};

__attribute__((noinline)) void CaptureEight24Long(ChannelGroup* g, const u8* packet, u32 frames, u64 at);

__attribute__((noinline)) void CaptureEight24(ChannelGroup* g, const u8* packet, u32 frames) {
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    if (frames < 8) return kCaptureEight24Short[frames](g, packet, at);
    CaptureEight24Long(g, packet, frames, at);
}

// Eight frames and more.
__attribute__((noinline)) void CaptureEight24Long(ChannelGroup* g, const u8* packet, u32 frames, u64 at) {
    const MoverChannel* e = g->channelTable;
    MeterAfter meters(g, at, frames, AnyArmed(e, 8), true);
    u32* d[8];
#pragma GCC unroll 8
    for (u32 k = 0; k < 8; ++k) d[k] = e[k].samplesA + at;
    // a, b: frames 0-3 (bytes 0-63, 64-95); c, x: frames 4-7.
    const auto split = [&](__m512i a, __m512i b, __m512i c, __m512i x, u32 i, auto store) {
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) {
            const __m512i index = LoadIndex(kChannelFrames24[j]);
            const __m512i early = _mm512_maskz_permutex2var_epi8(kEarlyTop, a, index, b);
            const __m512i late = _mm512_maskz_permutex2var_epi8(kLateTop, c, index, x);
            store(d[2 * j] + i, d[2 * j + 1] + i, _mm512_or_si512(early, late));
        }
    };
    u32 i = 0;
    // Sixteen frames at a time: each channel's words in one store.
    for (; i + 16 <= frames; i += 16) {
        PairWords first[4], second[4];
        u32 n = 0;
        const u8* p = packet + 24 * static_cast<SIZE_T>(i);
        split(_mm512_loadu_si512(p), _mm512_maskz_loadu_epi32(0xFF, p + 64), _mm512_loadu_si512(p + 96),
              _mm512_maskz_loadu_epi32(0xFF, p + 160), i, [&](u32* x, u32* y, __m512i v) { first[n++] = PairWords{x, y, v}; });
        n = 0;
        split(_mm512_loadu_si512(p + 192), _mm512_maskz_loadu_epi32(0xFF, p + 256), _mm512_loadu_si512(p + 288),
              _mm512_maskz_loadu_epi32(0xFF, p + 352), i + 8, [&](u32* x, u32* y, __m512i v) { second[n++] = PairWords{x, y, v}; });
#pragma GCC unroll 4
        for (u32 k = 0; k < 4; ++k) StoreJoined(first[k], second[k]);
    }
    for (; i + 8 <= frames; i += 8) {
        const u8* p = packet + 24 * static_cast<SIZE_T>(i);
        split(_mm512_loadu_si512(p), _mm512_maskz_loadu_epi32(0xFF, p + 64), _mm512_loadu_si512(p + 96),
              _mm512_maskz_loadu_epi32(0xFF, p + 160), i, [](u32* x, u32* y, __m512i v) { StoreHalves(x, y, v); });
    }
    if (i < frames) {
        const u32 n = frames - i, bytes = 24 * n;
        const u8* p = packet + 24 * static_cast<SIZE_T>(i);
        const __mmask8 words = FirstWords8(n);
        const auto part = [&](u32 from, u32 size) {
            return _mm512_maskz_loadu_epi8(BytesOf(bytes < from + size ? bytes : from + size, from), p + from);
        };
        split(part(0, 64), part(64, 32), part(96, 64), part(160, 32), i,
              [words](u32* x, u32* y, __m512i v) { StoreHalves(x, y, v, words); });
    }
}

template <bool Masked>
__attribute__((noinline)) void PlaybackEight24(ChannelGroup* g, u8* packet, u32 frames) {
    const MoverChannel* e = g->channelTable;
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    MeterAfter meters(g, at, frames, AnyArmed(e, 8), false);
    const u32* s[8];
#pragma GCC unroll 8
    for (u32 k = 0; k < 8; ++k) s[k] = e[k].current + at;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(g->sampleMask));
    const auto take = [&](__m512i v) { return Masked ? _mm512_and_si512(v, mask) : v; };
    const auto line = [&](const __m512i (&w)[4], u32 l) {
        const __m512i index = LoadIndex(kFrameChannels24[l]);
        const __m512i x = _mm512_permutex2var_epi8(w[0], index, w[1]);  // channels 0-3
        const __m512i y = _mm512_permutex2var_epi8(w[2], index, w[3]);  // channels 4-7
        return _mm512_mask_blend_epi8(kHighChannelBytes[l], x, y);
    };
    u32 i = 0;
    for (; i + 8 <= frames; i += 8) {
        __m512i w[4];
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) w[j] = take(LoadPair(s[2 * j] + i, s[2 * j + 1] + i));
        u8* p = packet + 24 * static_cast<SIZE_T>(i);
#pragma GCC unroll 3
        for (u32 l = 0; l < 3; ++l) _mm512_storeu_si512(p + 64 * l, line(w, l));
    }
    if (i < frames) {
        const u32 n = frames - i, bytes = 24 * n;
        const __mmask8 words = FirstWords8(n);
        __m512i w[4];
#pragma GCC unroll 4
        for (u32 j = 0; j < 4; ++j) w[j] = take(LoadPair(s[2 * j] + i, s[2 * j + 1] + i, words));
        u8* p = packet + 24 * static_cast<SIZE_T>(i);
        for (u32 l = 0; 64 * l < bytes; ++l) _mm512_mask_storeu_epi8(p + 64 * l, BytesOf(bytes, 64 * l), line(w, l));
    }
}

}  // namespace
MOVERS_VBMI_END
#endif

// ---------------------------------------------------------------------------
// Blocks of eight channels in a wider frame (16, 24, 32 .. channels in slot
// order that fill it): the same permutes as for eight channels on the
// frames' rows of each block, each row loaded into (or stored from) its own
// part of a register (four 16-byte rows, or two rows in 32-byte halves);
// only the rows of the packet's frames are touched. 16- and 32-bit capture
// moves packets of every length so, a block at a time (the packet stays in
// the cache), sixteen frames of a channel to a 64-byte store where the
// packet has them. Frames made of whole 64-byte pieces (32 16-bit slots or
// 16 4-byte slots to a piece; 96-byte pieces of 32 3-byte slots for short
// playback) move a piece at a time instead: a short packet's rows of a
// piece in whole loads or stores, longer packets of 16- and 32-bit slots in
// 16 x 16 tiles and a half tile, the rest of frames in the blocks. Longer
// packets of 24-bit slots move their whole chunks on the mover's own paths,
// called straight from the kernel (capture: sixteen side-by-side channels
// at once, where the frame is whole pairs of blocks; playback: whole 64-byte
// lines, of 32 or 64 channels), the rest of frames in the blocks. Longer
// packets of 24-bit slots in other frames, and of 16- and 32-bit playback
// in other frames, go to the mover the kernel stands for.

#if MOVERS_VECTOR_PATH
MOVERS_AVX512_BEGIN
namespace {

// The eight rows' meters or'ed together, in two scalar chains beside the
// block's buffer pointers (the same cache lines).
inline uintptr_t Meters8(const MoverChannel* e) {
    uintptr_t a = 0, b = 0;
#pragma GCC unroll 4
    for (u32 k = 0; k < 8; k += 2) {
        a |= reinterpret_cast<uintptr_t>(e[k].meter);
        b |= reinterpret_cast<uintptr_t>(e[k + 1].meter);
        __asm__("" : "+r"(a), "+r"(b));
    }
    return a | b;
}

// Meters8 over a table of whole blocks.
inline uintptr_t MetersOf(const MoverChannel* table, u32 count) {
    uintptr_t armed = 0;
    for (u32 c = 0; c < count; c += 8) armed |= Meters8(table + c);
    return armed;
}

constexpr u32 kRowsBelow = 16;  // frames: longer packets may go to the mover (see above)

// Rows f0 .. f0 + 3 (those below n) of 16 bytes at p, stride apart, in the
// four lanes.
inline __m512i LoadRows16(const u8* p, SIZE_T stride, u32 f0, u32 n) {
    __m512i v = _mm512_setzero_si512();
    for (u32 f = f0; f < f0 + 4 && f < n; ++f) {
        v = _mm512_mask_broadcast_i32x4(v, static_cast<__mmask16>(0xF << (4 * (f - f0))),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + f * stride)));
    }
    return v;
}

// Rows 2j and 2j + 1 (those below n) of 32 bytes in the two halves.
inline __m512i LoadRows32(const u8* p, SIZE_T stride, u32 j, u32 n) {
    __m512i v = _mm512_setzero_si512();
    if (2 * j < n) v = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * j * stride)));
    if (2 * j + 1 < n) {
        v = _mm512_mask_broadcast_i64x4(v, 0xF0,
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + (2 * j + 1) * stride)));
    }
    return v;
}

// The 128-bit quarter q of a vector. The extract takes an immediate, which
// only folds from a loop counter once the loop is unrolled (not at -O1).
inline __m128i Quarter(__m512i v, u32 q) {
    switch (q) {
        case 0: return _mm512_maskz_extracti32x4_epi32(0xF, v, 0);
        case 1: return _mm512_maskz_extracti32x4_epi32(0xF, v, 1);
        case 2: return _mm512_maskz_extracti32x4_epi32(0xF, v, 2);
        default: return _mm512_maskz_extracti32x4_epi32(0xF, v, 3);
    }
}

// Packets below eight frames of a frame made of whole 64-byte pieces (32
// 16-bit slots, or 16 4-byte slots, to a piece): each of the packet's rows
// of a piece in one 64-byte load, instead of a 16-byte load per block and
// row. The rows as sixteen columns of words (a 2-byte slot pair, or a 4-byte
// slot), two steps inside the lanes, and one two-source permute per two
// columns give column k's frames in the low half and column k + 4's in the
// high half of a register (k = 0-3, 8-11), each stored with one masked
// store of N words.
template <u32 N, bool Masked>
inline void ShortColumns(const u8* p, SIZE_T stride, __m512i mask, __m512i (&w)[8]) {
    static_assert(N >= 1 && N < 8);
    constexpr __mmask16 all = 0xFFFF;
    __m512i r[8];
#pragma GCC unroll 8
    for (u32 f = 0; f < 8; ++f) {
        r[f] = f < N ? _mm512_loadu_si512(p + f * stride) : _mm512_setzero_si512();
        if constexpr (Masked) r[f] = _mm512_and_si512(r[f], mask);
    }
    __m512i t[8];
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j) {
        t[2 * j] = _mm512_maskz_unpacklo_epi32(all, r[2 * j], r[2 * j + 1]);
        t[2 * j + 1] = _mm512_maskz_unpackhi_epi32(all, r[2 * j], r[2 * j + 1]);
    }
    // u[4q + m], lane L: column 4L + m of rows 4q .. 4q + 3.
    __m512i u[8];
#pragma GCC unroll 2
    for (u32 q = 0; q < 2; ++q) {
        u[4 * q] = _mm512_maskz_unpacklo_epi64(0xFF, t[4 * q], t[4 * q + 2]);
        u[4 * q + 1] = _mm512_maskz_unpackhi_epi64(0xFF, t[4 * q], t[4 * q + 2]);
        u[4 * q + 2] = _mm512_maskz_unpacklo_epi64(0xFF, t[4 * q + 1], t[4 * q + 3]);
        u[4 * q + 3] = _mm512_maskz_unpackhi_epi64(0xFF, t[4 * q + 1], t[4 * q + 3]);
    }
    // w[m]: columns m | 4 + m; w[4 + m]: columns 8 + m | 12 + m.
    const __m512i low = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i high = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
#pragma GCC unroll 4
    for (u32 m = 0; m < 4; ++m) {
        w[m] = _mm512_permutex2var_epi64(u[m], low, u[4 + m]);
        w[4 + m] = _mm512_permutex2var_epi64(u[m], high, u[4 + m]);
    }
}

template <u32 N, bool Masked>
__attribute__((noinline)) void CaptureShortRows32(const MoverChannel* table, u32 count, const u8* packet,
                                                  SIZE_T stride, u64 at, u32 sampleMask) {
    constexpr __mmask8 words = static_cast<__mmask8>((1u << N) - 1);
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    for (u32 c = 0; c < count; c += 16, packet += 64) {
        __m512i w[8];
        ShortColumns<N, Masked>(packet, stride, mask, w);
        const MoverChannel* e = table + c;
#pragma GCC unroll 8
        for (u32 j = 0; j < 8; ++j) {
            const u32 k = j < 4 ? j : j + 4;  // the low half's column
            _mm256_mask_storeu_epi32(e[k].samplesA + at, words, LowHalf(w[j]));
            _mm256_mask_storeu_epi32(e[k + 4].samplesA + at, words, HighHalf(w[j]));
        }
    }
}

template <u32 N>
__attribute__((noinline)) void CaptureShortRows16(const MoverChannel* table, u32 count, const u8* packet,
                                                  SIZE_T stride, u64 at) {
    constexpr __mmask8 words = static_cast<__mmask8>((1u << N) - 1);
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    for (u32 c = 0; c < count; c += 32, packet += 64) {
        __m512i w[8];
        ShortColumns<N, false>(packet, stride, high, w);
        const MoverChannel* e = table + c;
#pragma GCC unroll 8
        for (u32 j = 0; j < 8; ++j) {
            // Column k is the slot pair 2k, 2k + 1.
            const u32 k = j < 4 ? j : j + 4;
            const __m512i even = _mm512_maskz_slli_epi32(0xFFFF, w[j], 16);
            const __m512i odd = _mm512_and_si512(w[j], high);
            _mm256_mask_storeu_epi32(e[2 * k].samplesA + at, words, LowHalf(even));
            _mm256_mask_storeu_epi32(e[2 * k + 1].samplesA + at, words, LowHalf(odd));
            _mm256_mask_storeu_epi32(e[2 * k + 8].samplesA + at, words, HighHalf(even));
            _mm256_mask_storeu_epi32(e[2 * k + 9].samplesA + at, words, HighHalf(odd));
        }
    }
}

// Sixteen words at p, or with Half eight (the rest zero).
template <bool Half>
inline __m512i LoadTileWords(const u32* p) {
    if constexpr (Half) {
        return _mm512_maskz_inserti64x4(0xFF, _mm512_setzero_si512(),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 0);
    } else {
        return _mm512_loadu_si512(p);
    }
}

// `tiles` x 16 frames of frames made of whole 64-byte pieces (32 16-bit
// slots, or 16 4-byte slots, to a piece) into the channels' buffers A at
// `at`: per piece and tile one 64-byte load per
// frame (the sample mask applied to 4-byte slots), the 16 x 16 transpose,
// and one 64-byte store per channel (a unit split into its two 16-bit
// channels' words by a shift and an AND); with Half, eight frames in a tile
// whose stores are 32 bytes.
template <u32 Bytes, bool Half, bool Masked>
__attribute__((noinline)) void CaptureTiles(const MoverChannel* table, u32 count, const u8* packet, SIZE_T stride,
                                            u64 at, u32 tiles, u32 sampleMask) {
    static_assert(Bytes == 2 || Bytes == 4);
    constexpr __mmask16 all = 0xFFFF;
    constexpr u32 kPiece = 64 / Bytes;  // channels
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    const __m512i joinLow = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i joinHigh = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    const auto store = [](u32* p, __m512i v) __attribute__((always_inline)) {
        if constexpr (Half) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), LowHalf(v));
        } else {
            _mm512_storeu_si512(p, v);
        }
    };
    const u32 steps = tiles + (Half ? 1 : 0);
    for (u32 c = 0; c < count; c += kPiece) {
        const MoverChannel* e = table + c;
        const u8* src = packet + Bytes * static_cast<SIZE_T>(c);
        for (u32 n = Half ? tiles : 0; n < steps; ++n) {
            const u64 i = at + static_cast<u64>(n) * kWideFrames;
            const u8* p = src + static_cast<SIZE_T>(n) * kWideFrames * stride;
            __m512i r[16];
#pragma GCC unroll 2
            for (u32 h = 0; h < 2; ++h) {
                // x[f]: the half h (columns 8h .. 8h + 7) of row f, and of
                // row f + 8 in the upper half.
                __m512i x[8];
                const u8* q = p + 32 * h;
#pragma GCC unroll 8
                for (u32 f = 0; f < 8; ++f) {
                    x[f] = Half ? LoadTileWords<true>(reinterpret_cast<const u32*>(q))
                                : LoadPair(reinterpret_cast<const u32*>(q),
                                           reinterpret_cast<const u32*>(q + kBlock * stride));
                    if constexpr (Masked) x[f] = _mm512_and_si512(x[f], mask);
                    q = NextRow(q, static_cast<u32>(stride));
                }
                // Lanes 0-3 of x[k]: column 8h + k of rows 0-3, 8h + 4 + k
                // of rows 0-3, 8h + k of rows 8-11, 8h + 4 + k of rows 8-11;
                // of x[4 + k] the same of rows 4-7 and 12-15.
                Transpose4InLanes512(x[0], x[1], x[2], x[3]);
                Transpose4InLanes512(x[4], x[5], x[6], x[7]);
#pragma GCC unroll 4
                for (u32 k = 0; k < 4; ++k) {
                    r[8 * h + k] = _mm512_permutex2var_epi64(x[k], joinLow, x[4 + k]);
                    r[8 * h + 4 + k] = _mm512_permutex2var_epi64(x[k], joinHigh, x[4 + k]);
                }
            }
#pragma GCC unroll 16
            for (u32 k = 0; k < 16; ++k) {
                if constexpr (Bytes == 2) {
                    store(e[2 * k].samplesA + i, _mm512_maskz_slli_epi32(all, r[k], 16));
                    store(e[2 * k + 1].samplesA + i, _mm512_and_si512(r[k], high));
                } else {
                    store(e[k].samplesA + i, r[k]);
                }
            }
        }
    }
}

template <u32 Bytes, bool Masked>
inline u32 CaptureAllTiles(const ChannelGroup* g, const u8* packet, u64 at, u32 frames) {
    const SIZE_T stride = g->layout.frameSize;
    const u32 tiles = frames / kWideFrames;
    u32 done = tiles * kWideFrames;
    if (tiles != 0) CaptureTiles<Bytes, false, Masked>(g->channelTable, g->tableCount, packet, stride, at, tiles, g->sampleMask);
    if (frames - done >= kBlock) {
        CaptureTiles<Bytes, true, Masked>(g->channelTable, g->tableCount, packet, stride, at, tiles, g->sampleMask);
        done += kBlock;
    }
    return done;
}

template <bool Masked>
__attribute__((noinline)) void CaptureRows32(ChannelGroup* g, const u8* packet, u32 frames) {
    const MoverChannel* const table = g->channelTable;
    const u32 count = g->tableCount;
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    if (frames < 8 && count % 16 == 0) {
        const uintptr_t armed = MetersOf(table, count);
        const SIZE_T rows = g->layout.frameSize;
        const u32 mask = g->sampleMask;
        ForShortLength(frames, [&](auto len) {
            CaptureShortRows32<decltype(len)::value, Masked>(table, count, packet, rows, at, mask);
        });
        if (armed != 0) FeedGroupMeters(g, at, frames, true);
        return;
    }
    uintptr_t armed = 0;  // any meter of the blocks: fed once the packet has moved
    u32 done = 0;         // frames moved in whole tiles
    // (Tiles from 32 frames: one tile and a half one measured slower than
    // the blocks for a 24-frame packet.)
    if (count % 16 == 0 && frames >= 2 * kWideFrames) {
        armed = MetersOf(table, count);
        done = CaptureAllTiles<4, Masked>(g, packet, at, frames);
        if (done == frames) {
            if (armed != 0) FeedGroupMeters(g, at, frames, true);
            return;
        }
    }
    const SIZE_T stride = g->layout.frameSize;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(g->sampleMask));
    for (u32 c = 0; c < count; c += 8) {
        const MoverChannel* e = table + c;
        armed |= Meters8(e);
        u32* d[8];
#pragma GCC unroll 8
        for (u32 k = 0; k < 8; ++k) d[k] = e[k].samplesA + at;
        const u8* p = packet + 32 * static_cast<SIZE_T>(c / 8);
        // Rows i .. i + n - 1 of the block, two to a register.
        const auto load = [&](u32 i, u32 n, __m512i (&r)[4]) {
            const u8* q = p + i * stride;
#pragma GCC unroll 4
            for (u32 j = 0; j < 4; ++j) {
                r[j] = LoadRows32(q, stride, j, n);
                if constexpr (Masked) r[j] = _mm512_and_si512(r[j], mask);
            }
        };
        const auto split = [&](const __m512i (&r)[4], u32 i, auto store) {
#pragma GCC unroll 4
            for (u32 j = 0; j < 4; ++j) {
                const __m512i index = LoadDwords(kChannelFrames[j]);
                const __m512i x = _mm512_permutex2var_epi32(r[0], index, r[1]);  // frames 0-3
                const __m512i y = _mm512_permutex2var_epi32(r[2], index, r[3]);  // frames 4-7
                store(d[2 * j] + i, d[2 * j + 1] + i, _mm512_mask_blend_epi32(0xF0F0, x, y));
            }
        };
        u32 i = done;
        // Sixteen frames at a time: each channel's words in one store.
        for (; i + 16 <= frames; i += 16) {
            PairWords first[4], second[4];
            u32 n = 0;
            __m512i r[4];
            load(i, 8, r);
            split(r, i, [&](u32* x, u32* y, __m512i v) { first[n++] = PairWords{x, y, v}; });
            n = 0;
            load(i + 8, 8, r);
            split(r, i + 8, [&](u32* x, u32* y, __m512i v) { second[n++] = PairWords{x, y, v}; });
#pragma GCC unroll 4
            for (u32 k = 0; k < 4; ++k) StoreJoined(first[k], second[k]);
        }
        if (i + 8 <= frames) {
            __m512i r[4];
            load(i, 8, r);
            split(r, i, [](u32* x, u32* y, __m512i v) { StoreHalves(x, y, v); });
            i += 8;
        }
        if (i < frames) {
            const u32 n = frames - i;
            const __mmask8 words = FirstWords8(n);
            __m512i r[4];
            load(i, n, r);
            split(r, i, [words](u32* x, u32* y, __m512i v) { StoreHalves(x, y, v, words); });
        }
    }
    if (armed != 0) FeedGroupMeters(g, at, frames, true);
}

__attribute__((noinline)) void CaptureRows16(ChannelGroup* g, const u8* packet, u32 frames) {
    const MoverChannel* const table = g->channelTable;
    const u32 count = g->tableCount;
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    if (frames < 8 && count % 32 == 0) {
        const uintptr_t armed = MetersOf(table, count);
        const SIZE_T rows = g->layout.frameSize;
        ForShortLength(frames, [&](auto len) {
            CaptureShortRows16<decltype(len)::value>(table, count, packet, rows, at);
        });
        if (armed != 0) FeedGroupMeters(g, at, frames, true);
        return;
    }
    uintptr_t armed = 0;  // any meter of the blocks: fed once the packet has moved
    u32 done = 0;         // frames moved in whole tiles
    if (count % 32 == 0 && frames >= kWideFrames) {
        armed = MetersOf(table, count);
        done = CaptureAllTiles<2, false>(g, packet, at, frames);
        if (done == frames) {
            if (armed != 0) FeedGroupMeters(g, at, frames, true);
            return;
        }
    }
    const SIZE_T stride = g->layout.frameSize;
    const __m512i first = LoadDwords(kUnitFrames[0]), second = LoadDwords(kUnitFrames[1]);
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    for (u32 c = 0; c < count; c += 8) {
        const MoverChannel* e = table + c;
        armed |= Meters8(e);
        u32* d[8];
#pragma GCC unroll 8
        for (u32 k = 0; k < 8; ++k) d[k] = e[k].samplesA + at;
        const u8* p = packet + 16 * static_cast<SIZE_T>(c / 8);
        // Rows i .. i + n - 1 of the block, four to a register, split into
        // the eight channels' words.
        const auto split = [&](u32 i, u32 n, auto store) {
            const u8* q = p + i * stride;
            const __m512i a = LoadRows16(q, stride, 0, n), b = LoadRows16(q, stride, 4, n);
            const __m512i x = _mm512_permutex2var_epi32(a, first, b);   // units 0 | 1
            const __m512i y = _mm512_permutex2var_epi32(a, second, b);  // units 2 | 3
            store(d[0] + i, d[2] + i, _mm512_maskz_slli_epi32(0xFFFF, x, 16));
            store(d[1] + i, d[3] + i, _mm512_and_si512(x, high));
            store(d[4] + i, d[6] + i, _mm512_maskz_slli_epi32(0xFFFF, y, 16));
            store(d[5] + i, d[7] + i, _mm512_and_si512(y, high));
        };
        u32 i = done;
        // Sixteen frames at a time: each channel's words in one store.
        for (; i + 16 <= frames; i += 16) {
            PairWords early[4], late[4];
            u32 n = 0;
            split(i, 8, [&](u32* x, u32* y, __m512i v) { early[n++] = PairWords{x, y, v}; });
            n = 0;
            split(i + 8, 8, [&](u32* x, u32* y, __m512i v) { late[n++] = PairWords{x, y, v}; });
#pragma GCC unroll 4
            for (u32 k = 0; k < 4; ++k) StoreJoined(early[k], late[k]);
        }
        if (i + 8 <= frames) {
            split(i, 8, [](u32* x, u32* y, __m512i v) { StoreHalves(x, y, v); });
            i += 8;
        }
        if (i < frames) {
            const __mmask8 words = FirstWords8(frames - i);
            split(i, frames - i, [words](u32* x, u32* y, __m512i v) { StoreHalves(x, y, v, words); });
        }
    }
    if (armed != 0) FeedGroupMeters(g, at, frames, true);
}

// `tiles` x 16 frames of frames made of whole 64-byte pieces (32 16-bit
// slots, or 16 4-byte slots, to a piece) from the channels' words at `at`
// into the packet: per piece and tile one 64-byte load per channel (a pair
// of 16-bit channels joined into the 32-bit unit of their slots), a 16 x 16
// transpose of the sixteen units or channels and one 64-byte store per
// frame; with Half, eight frames after them in one tile whose loads are 32
// bytes. Masked: 4-byte slots whose sample mask is not all ones.
template <u32 Bytes, bool Half, bool Masked>
__attribute__((noinline)) void PlaybackTiles(const MoverChannel* table, u32 count, u8* packet, SIZE_T stride, u64 at,
                                             u32 tiles, u32 sampleMask) {
    static_assert(Bytes == 2 || Bytes == 4);
    constexpr __mmask16 all = 0xFFFF;
    constexpr u32 kPiece = 64 / Bytes;  // channels
    const __m512i low = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const __m512i high = _mm512_set1_epi32(static_cast<int>(sampleMask & 0xFFFF0000u));
    // The sixteen words of column k (a unit, or a channel) from word i.
    const auto column = [&](const MoverChannel* e, u32 k, u64 i) __attribute__((always_inline)) {
        if constexpr (Bytes == 2) {
            const __m512i a = LoadTileWords<Half>(e[2 * k].current + i);
            const __m512i b = LoadTileWords<Half>(e[2 * k + 1].current + i);
            return _mm512_or_si512(_mm512_maskz_srli_epi32(all, _mm512_and_si512(a, low), 16),
                                   _mm512_and_si512(b, high));
        } else {
            const __m512i a = LoadTileWords<Half>(e[k].current + i);
            return Masked ? _mm512_and_si512(a, low) : a;
        }
    };
    const u32 steps = tiles + (Half ? 1 : 0);
    for (u32 c = 0; c < count; c += kPiece) {
        const MoverChannel* e = table + c;
        u8* dst = packet + Bytes * static_cast<SIZE_T>(c);
        for (u32 n = Half ? tiles : 0; n < steps; ++n) {
            const u64 i = at + static_cast<u64>(n) * kWideFrames;
            __m512i t[16], r[16];
#pragma GCC unroll 8
            for (u32 j = 0; j < 8; ++j) {
                const __m512i x = column(e, 2 * j, i), y = column(e, 2 * j + 1, i);
                t[2 * j] = _mm512_maskz_unpacklo_epi32(all, x, y);
                t[2 * j + 1] = _mm512_maskz_unpackhi_epi32(all, x, y);
            }
            Transpose16After32(t, r);
            u8* q = dst + static_cast<SIZE_T>(n) * kWideFrames * stride;
#pragma GCC unroll 16
            for (u32 f = 0; f < (Half ? 8u : 16u); ++f) {
                _mm512_storeu_si512(q, r[f]);
                q = NextRow(q, static_cast<u32>(stride));
            }
        }
    }
}

// Playback of N (1 to 7) frames of frames made of whole 64-byte pieces:
// columns k and k + 4 of a piece (units of two 16-bit channels, or 4-byte
// channels) loaded into the two halves of a register (N words each), one
// lane shuffle per two registers and two transpose steps inside the lanes
// give each frame's 64 bytes of the piece (u[f]: frame f), stored as one
// row.
template <u32 Bytes, u32 N, bool Masked>
inline void ShortRows(const MoverChannel* e, u64 at, __m512i low, __m512i high, __m512i (&u)[8]) {
    static_assert((Bytes == 2 || Bytes == 4) && N >= 1 && N < 8);
    constexpr __mmask16 all = 0xFFFF;
    constexpr __mmask8 words = static_cast<__mmask8>((1u << N) - 1);
    const auto columns = [&](u32 k) __attribute__((always_inline)) {
        if constexpr (Bytes == 2) {
            const __m512i a = LoadPair(e[2 * k].current + at, e[2 * k + 8].current + at, words);
            const __m512i b = LoadPair(e[2 * k + 1].current + at, e[2 * k + 9].current + at, words);
            return _mm512_or_si512(_mm512_maskz_srli_epi32(all, _mm512_and_si512(a, low), 16),
                                   _mm512_and_si512(b, high));
        } else {
            const __m512i a = LoadPair(e[k].current + at, e[k + 4].current + at, words);
            return Masked ? _mm512_and_si512(a, low) : a;
        }
    };
#pragma GCC unroll 4
    for (u32 m = 0; m < 4; ++m) {
        // Columns m | 4 + m and 8 + m | 12 + m, frames 0-7; then lane L of
        // u[m] holds column 4L + m of frames 0-3, of u[4 + m] of frames 4-7.
        const __m512i x = columns(m), y = columns(8 + m);
        u[m] = _mm512_maskz_shuffle_i32x4(all, x, y, 0x88);
        u[4 + m] = _mm512_maskz_shuffle_i32x4(all, x, y, 0xDD);
    }
    Transpose4InLanes512(u[0], u[1], u[2], u[3]);
    Transpose4InLanes512(u[4], u[5], u[6], u[7]);
}

template <u32 Bytes, u32 N, bool Masked>
__attribute__((noinline)) void PlaybackShortRows(const MoverChannel* table, u32 count, u8* packet, SIZE_T stride,
                                                 u64 at, u32 sampleMask) {
    constexpr u32 kPiece = 64 / Bytes;  // channels
    const __m512i low = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const __m512i high = _mm512_set1_epi32(static_cast<int>(sampleMask & 0xFFFF0000u));
    for (u32 c = 0; c < count; c += kPiece, packet += 64) {
        __m512i u[8];
        ShortRows<Bytes, N, Masked>(table + c, at, low, high, u);
#pragma GCC unroll 8
        for (u32 f = 0; f < N; ++f) _mm512_storeu_si512(packet + f * stride, u[f]);
    }
}

// PlaybackShortRows for a packet of 1 to 7 frames.
template <u32 Bytes, bool Masked>
inline void PlaybackShort(const ChannelGroup* g, u8* packet, u64 at, u32 frames) {
    const MoverChannel* const t = g->channelTable;
    const u32 n = g->tableCount;
    const SIZE_T rows = g->layout.frameSize;
    const u32 mask = g->sampleMask;
    ForShortLength(frames, [&](auto len) {
        PlaybackShortRows<Bytes, decltype(len)::value, Masked>(t, n, packet, rows, at, mask);
    });
}

// The tiles for the packet's whole sixteen frames, and a half tile for eight
// after them; the frames moved.
template <u32 Bytes, bool Masked>
inline u32 PlaybackAllTiles(const ChannelGroup* g, u8* packet, u64 at, u32 frames) {
    const SIZE_T stride = g->layout.frameSize;
    const u32 tiles = frames / kWideFrames;
    u32 done = tiles * kWideFrames;
    if (tiles != 0) PlaybackTiles<Bytes, false, Masked>(g->channelTable, g->tableCount, packet, stride, at, tiles, g->sampleMask);
    if (frames - done >= kBlock) {
        PlaybackTiles<Bytes, true, Masked>(g->channelTable, g->tableCount, packet, stride, at, tiles, g->sampleMask);
        done += kBlock;
    }
    return done;
}

__attribute__((noinline)) void PlaybackRows16(ChannelGroup* g, u8* packet, u32 frames) {
    const MoverChannel* const table = g->channelTable;
    const u32 count = g->tableCount;
    const bool pieces = count % 32 == 0;  // frames of whole 64-byte pieces
    if (frames >= kRowsBelow && !pieces) return g->playbackMover(g, packet, frames);
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    if (pieces && frames < kBlock) {
        const uintptr_t armed = MetersOf(table, count);
        PlaybackShort<2, false>(g, packet, at, frames);
        if (armed != 0) FeedGroupMeters(g, at, frames, false);
        return;
    }
    uintptr_t armed = 0;  // any meter of the blocks: fed once the packet has moved
    u32 done = 0;         // frames moved in whole tiles
    if (pieces && frames >= kWideFrames) {
        armed = MetersOf(table, count);
        done = PlaybackAllTiles<2, false>(g, packet, at, frames);
        if (done == frames) {
            if (armed != 0) FeedGroupMeters(g, at, frames, false);
            return;
        }
    }
    const SIZE_T stride = g->layout.frameSize;
    const __m512i first = LoadDwords(kFrameUnits[0]), second = LoadDwords(kFrameUnits[1]);
    const __m512i low = _mm512_set1_epi32(static_cast<int>(g->sampleMask));
    const __m512i high = _mm512_set1_epi32(static_cast<int>(g->sampleMask & 0xFFFF0000u));
    const auto unit = [&](__m512i a, __m512i b) {
        return _mm512_or_si512(_mm512_maskz_srli_epi32(0xFFFF, _mm512_and_si512(a, low), 16), _mm512_and_si512(b, high));
    };
    for (u32 c = 0; c < count; c += 8) {
        const MoverChannel* e = table + c;
        armed |= Meters8(e);
        u8* p = packet + 16 * static_cast<SIZE_T>(c / 8);
        for (u32 i = done; i < frames; i += 8) {
            const u32 n = frames - i < 8 ? frames - i : 8;
            const __mmask8 w = FirstWords8(n);
            const u32* s[8];
#pragma GCC unroll 8
            for (u32 k = 0; k < 8; ++k) s[k] = e[k].current + at + i;
            const __m512i x = unit(LoadPair(s[0], s[2], w), LoadPair(s[1], s[3], w));
            const __m512i y = unit(LoadPair(s[4], s[6], w), LoadPair(s[5], s[7], w));
            const __m512i rows[2] = {_mm512_permutex2var_epi32(x, first, y), _mm512_permutex2var_epi32(x, second, y)};
            u8* q = p + i * stride;
            for (u32 f = 0; f < n; ++f) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q + f * stride),
                                 Quarter(rows[f / 4], f % 4));
            }
        }
    }
    if (armed != 0) FeedGroupMeters(g, at, frames, false);
}

template <bool Masked>
__attribute__((noinline)) void PlaybackRows32(ChannelGroup* g, u8* packet, u32 frames) {
    const MoverChannel* const table = g->channelTable;
    const u32 count = g->tableCount;
    const bool pieces = count % 16 == 0;  // frames of whole 64-byte pieces
    if (frames >= kRowsBelow && !pieces) return g->playbackMover(g, packet, frames);
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    if (pieces && frames < kBlock) {
        const uintptr_t armed = MetersOf(table, count);
        PlaybackShort<4, Masked>(g, packet, at, frames);
        if (armed != 0) FeedGroupMeters(g, at, frames, false);
        return;
    }
    uintptr_t armed = 0;  // any meter of the blocks: fed once the packet has moved
    u32 done = 0;         // frames moved in whole tiles
    if (pieces && frames >= kWideFrames) {
        armed = MetersOf(table, count);
        done = PlaybackAllTiles<4, Masked>(g, packet, at, frames);
        if (done == frames) {
            if (armed != 0) FeedGroupMeters(g, at, frames, false);
            return;
        }
    }
    const SIZE_T stride = g->layout.frameSize;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(g->sampleMask));
    for (u32 c = 0; c < count; c += 8) {
        const MoverChannel* e = table + c;
        armed |= Meters8(e);
        u8* p = packet + 32 * static_cast<SIZE_T>(c / 8);
        for (u32 i = done; i < frames; i += 8) {
            const u32 n = frames - i < 8 ? frames - i : 8;
            const __mmask8 words = FirstWords8(n);
            __m512i w[4];
#pragma GCC unroll 4
            for (u32 j = 0; j < 4; ++j) {
                w[j] = LoadPair(e[2 * j].current + at + i, e[2 * j + 1].current + at + i, words);
                if constexpr (Masked) w[j] = _mm512_and_si512(w[j], mask);
            }
            u8* q = p + i * stride;
            for (u32 r = 0; 2 * r < n; ++r) {
                const __m512i index = LoadDwords(kFrameChannels[r]);
                const __m512i v = _mm512_mask_blend_epi32(0xF0F0, _mm512_permutex2var_epi32(w[0], index, w[1]),
                                                          _mm512_permutex2var_epi32(w[2], index, w[3]));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 2 * r * stride), LowHalf(v));
                if (2 * r + 1 < n) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + (2 * r + 1) * stride), HighHalf(v));
                }
            }
        }
    }
    if (armed != 0) FeedGroupMeters(g, at, frames, false);
}

}  // namespace
MOVERS_AVX512_END

MOVERS_VBMI_BEGIN
namespace {

// 3-byte rows in 32-byte halves (frame f of a step in bytes 32 (f % 2) .. of
// register f / 2). Capture: byte 4i + k (k 1-3) of a pair's result is byte
// k - 1 of channel c0 + i / 8 in frame i % 8, from the registers of frames
// 0-3 (or 4-7).
constexpr ByteIndex RowChannels24Index(u32 c0) {
    ByteIndex r{};
    for (u32 b = 0; b < 64; ++b) {
        const u32 i = b / 4, k = b % 4, c = c0 + i / 8, f = i % 8;
        r.at[b] = static_cast<u8>(k == 0 ? 0 : 32 * (f % 4) + 3 * c + k - 1);
    }
    return r;
}
// Playback: byte 32h + q (q below 24) of result r is byte q % 3 + 1 of
// channel q / 3's word of frame 2r + h, from two registers of channel pairs
// (channels 0-3, or 4-7).
constexpr ByteIndex RowFrames24Index(u32 r0) {
    ByteIndex r{};
    for (u32 o = 0; o < 64; ++o) {
        const u32 h = o / 32, q = o % 32, c = q < 24 ? q / 3 : 0, f = 2 * r0 + h;
        r.at[o] = static_cast<u8>(64 * ((c / 2) % 2) + 4 * (8 * (c % 2) + f) + q % 3 + 1);
    }
    return r;
}
constexpr __mmask64 RowHighChannels() {
    __mmask64 m = 0;
    for (u32 o = 0; o < 64; ++o) {
        if (o % 32 < 24 && (o % 32) / 3 >= 4) m |= 1ull << o;
    }
    return m;
}
constexpr ByteIndex kRowChannels24[4] = {RowChannels24Index(0), RowChannels24Index(2), RowChannels24Index(4),
                                         RowChannels24Index(6)};
constexpr ByteIndex kRowFrames24[4] = {RowFrames24Index(0), RowFrames24Index(1), RowFrames24Index(2),
                                       RowFrames24Index(3)};
constexpr __mmask64 kRowHighChannels = RowHighChannels();
constexpr __mmask32 kRow24 = 0x00FFFFFF;

// Rows 2j and 2j + 1 (those below n) of 24 bytes in the two halves.
inline __m512i LoadRows24(const u8* p, SIZE_T stride, u32 j, u32 n) {
    __m512i v = _mm512_setzero_si512();
    if (2 * j < n) v = _mm512_castsi256_si512(_mm256_maskz_loadu_epi8(kRow24, p + 2 * j * stride));
    if (2 * j + 1 < n) v = _mm512_mask_broadcast_i64x4(v, 0xF0, _mm256_maskz_loadu_epi8(kRow24, p + (2 * j + 1) * stride));
    return v;
}

// Frames `from` .. frames - 1 of every block into its channels' buffers A
// at `at`, eight at a time, as CaptureRows24 moves a short packet (kept
// apart from it: sharing the body cost the short packets some 5%); whether
// any of the blocks' meters is armed.
__attribute__((always_inline)) inline uintptr_t CaptureBlocks24(const MoverChannel* table, u32 count,
                                                                const u8* packet, SIZE_T stride, u64 at, u32 from,
                                                                u32 frames) {
    uintptr_t armed = 0;
    for (u32 c = 0; c < count; c += 8) {
        const MoverChannel* e = table + c;
        armed |= Meters8(e);
        const u8* p = packet + 24 * static_cast<SIZE_T>(c / 8);
        for (u32 i = from; i < frames; i += 8) {
            const u32 n = frames - i < 8 ? frames - i : 8;
            const u8* q = p + i * stride;
            __m512i r[4];
#pragma GCC unroll 4
            for (u32 j = 0; j < 4; ++j) r[j] = LoadRows24(q, stride, j, n);
            const __mmask8 words = FirstWords8(n);
#pragma GCC unroll 4
            for (u32 j = 0; j < 4; ++j) {
                const __m512i index = LoadIndex(kRowChannels24[j]);
                const __m512i early = _mm512_maskz_permutex2var_epi8(kEarlyTop, r[0], index, r[1]);
                const __m512i late = _mm512_maskz_permutex2var_epi8(kLateTop, r[2], index, r[3]);
                StoreHalves(e[2 * j].samplesA + at + i, e[2 * j + 1].samplesA + at + i, _mm512_or_si512(early, late),
                            words);
            }
        }
    }
    return armed;
}

// Packets of sixteen frames and more where the frame is whole pairs of
// blocks: the packet's whole chunks of each pair in the 16 x 16 tiles of
// the mover's own path, straight from here (its walk cost as much as a
// 24-frame packet's shuffles), the rest in the blocks. (Two 32-byte stores
// where a 64-byte one would split a line, whole 64-byte row loads, and the
// first pair's stores between the second pair's loads all measured slower.)
__attribute__((noinline)) void CaptureTilesRows24(ChannelGroup* g, const u8* packet, u32 frames) {
    const MoverChannel* const table = g->channelTable;
    const u32 count = g->tableCount;
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    const SIZE_T stride = g->layout.frameSize;
    u32 done = 0;  // frames moved in the tiles
    if (frames >= kWideFrames) {
        done = frames / kBlock * kBlock;
        for (u32 c = 0; c < count; c += 16) {
            CaptureWide24(packet + 3 * static_cast<SIZE_T>(c), static_cast<u32>(stride), table + c, at, frames / kBlock);
        }
    }
    if (CaptureBlocks24(table, count, packet, stride, at, done, frames) != 0) FeedGroupMeters(g, at, frames, true);
}

__attribute__((noinline)) void CaptureRows24(ChannelGroup* g, const u8* packet, u32 frames) {
    if (frames >= kRowsBelow) {
        return g->tableCount % 16 == 0 ? CaptureTilesRows24(g, packet, frames) : g->captureMover(g, packet, frames);
    }
    const MoverChannel* const table = g->channelTable;
    const u32 count = g->tableCount;
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    if (CaptureBlocks24(table, count, packet, g->layout.frameSize, at, 0, frames) != 0) {
        FeedGroupMeters(g, at, frames, true);
    }
}

// Packets below eight frames of frames made of whole 96-byte pieces (32
// 3-byte slots): each half piece's rows of sixteen words as ShortRows makes
// them for 4-byte slots, then per frame two whole 64-byte stores: bytes 0-63
// of the piece from the first half's row (its last 16 bytes are the second
// half's first, stored again right after), and bytes 32-95 from both.
constexpr ByteIndex PackPieceIndex(u32 from) {
    ByteIndex r{};
    for (u32 o = 0; o < 64; ++o) {
        const u32 b = from + o;  // byte of the piece
        if (b >= 96) break;
        const u32 half = b / 48, q = b % 48;
        r.at[o] = static_cast<u8>(64 * half + 4 * (q / 3) + q % 3 + 1);
    }
    return r;
}
constexpr ByteIndex kPackPiece[2] = {PackPieceIndex(0), PackPieceIndex(32)};

template <u32 N, bool Masked>
__attribute__((noinline)) void PlaybackShortRows24(const MoverChannel* table, u32 count, u8* packet, SIZE_T stride,
                                                   u64 at, u32 sampleMask) {
    const __m512i low = _mm512_set1_epi32(static_cast<int>(sampleMask));
    const __m512i first = LoadIndex(kPackPiece[0]), second = LoadIndex(kPackPiece[1]);
    for (u32 c = 0; c < count; c += 32, packet += 96) {
        __m512i a[8], b[8];
        ShortRows<4, N, Masked>(table + c, at, low, low, a);
        ShortRows<4, N, Masked>(table + c + 16, at, low, low, b);
#pragma GCC unroll 8
        for (u32 f = 0; f < N; ++f) {
            u8* q = packet + f * stride;
            _mm512_storeu_si512(q, _mm512_maskz_permutexvar_epi8(~0ull, first, a[f]));
            _mm512_storeu_si512(q + 32, _mm512_permutex2var_epi8(a[f], second, b[f]));
        }
    }
}

template <bool Masked>
__attribute__((noinline)) void PlaybackRows24(ChannelGroup* g, u8* packet, u32 frames) {
    const MoverChannel* const table = g->channelTable;
    const u32 count = g->tableCount;
    const bool lines = count == 32 || count == 64;  // the widths PlaybackFrames24 was measured faster on
    if (frames >= kRowsBelow && !lines) return g->playbackMover(g, packet, frames);
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    if (frames < kBlock && count % 32 == 0) {
        const uintptr_t armed = MetersOf(table, count);
        const SIZE_T rows = g->layout.frameSize;
        const u32 m = g->sampleMask;
        ForShortLength(frames, [&](auto len) {
            PlaybackShortRows24<decltype(len)::value, Masked>(table, count, packet, rows, at, m);
        });
        if (armed != 0) FeedGroupMeters(g, at, frames, false);
        return;
    }
    uintptr_t armed = 0;  // any meter of the blocks: fed once the packet has moved
    const SIZE_T stride = g->layout.frameSize;
    u32 done = 0;  // frames moved in whole lines
    if (frames >= kWideFrames && lines) {
        // The packet's whole chunks in whole 64-byte lines, as the mover's
        // walk moves them, straight from here; the rest in the blocks.
        done = frames / kBlock * kBlock;
        if (count == 32) {
            PlaybackFrames24<2, Masked>(table, at, packet, frames / kBlock, g->sampleMask);
        } else {
            PlaybackFrames24<4, Masked>(table, at, packet, frames / kBlock, g->sampleMask);
        }
    }
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(g->sampleMask));
    for (u32 c = 0; c < count; c += 8) {
        const MoverChannel* e = table + c;
        armed |= Meters8(e);
        u8* p = packet + 24 * static_cast<SIZE_T>(c / 8);
        for (u32 i = done; i < frames; i += 8) {
            const u32 n = frames - i < 8 ? frames - i : 8;
            const __mmask8 words = FirstWords8(n);
            __m512i w[4];
#pragma GCC unroll 4
            for (u32 j = 0; j < 4; ++j) {
                w[j] = LoadPair(e[2 * j].current + at + i, e[2 * j + 1].current + at + i, words);
                if constexpr (Masked) w[j] = _mm512_and_si512(w[j], mask);
            }
            u8* q = p + i * stride;
            for (u32 r = 0; 2 * r < n; ++r) {
                const __m512i index = LoadIndex(kRowFrames24[r]);
                const __m512i v = _mm512_mask_blend_epi8(kRowHighChannels, _mm512_permutex2var_epi8(w[0], index, w[1]),
                                                         _mm512_permutex2var_epi8(w[2], index, w[3]));
                _mm256_mask_storeu_epi8(q + 2 * r * stride, kRow24, LowHalf(v));
                if (2 * r + 1 < n) _mm256_mask_storeu_epi8(q + (2 * r + 1) * stride, kRow24, HighHalf(v));
            }
        }
    }
    if (armed != 0) FeedGroupMeters(g, at, frames, false);
}

}  // namespace
MOVERS_VBMI_END
#endif

// ---------------------------------------------------------------------------
// Kernels chosen with the channel table. A packet is short, so what a mover
// decides per call (the group's shape, the processor, the mask) costs as
// much as the samples; for the common shapes that decision is taken here,
// once per table, and the group's Capture and Playback call the kernel
// straight away. Each kernel stands for the mover in the slot when it was
// chosen and moves exactly what that mover would.

namespace {

#if MOVERS_VECTOR_PATH
template <class Slot>
CaptureMover StereoCaptureKernel(const ChannelGroup* g) {
    if (!StereoGroup<Slot>(g)) return nullptr;
    const bool swapped = g->channelTable[0].byteOffset != 0;
    if constexpr (std::is_same_v<Slot, Int24Slot>) {
        return swapped ? CaptureStereo24Kernel<true> : CaptureStereo24Kernel<false>;
    } else if constexpr (std::is_same_v<Slot, Int16Slot>) {
        return swapped ? CaptureStereoKernel<Slot, true, false> : CaptureStereoKernel<Slot, false, false>;
    } else {
        if (g->sampleMask == ~0u) {
            return swapped ? CaptureStereoKernel<Slot, true, false> : CaptureStereoKernel<Slot, false, false>;
        }
        return swapped ? CaptureStereoKernel<Slot, true, true> : CaptureStereoKernel<Slot, false, true>;
    }
}

template <class Slot>
PlaybackMover StereoPlaybackKernel(const ChannelGroup* g) {
    if (!StereoGroup<Slot>(g)) return nullptr;
    const bool swapped = g->channelTable[0].byteOffset != 0;
    if constexpr (std::is_same_v<Slot, Int24Slot>) {
        return swapped ? PlaybackStereo24Kernel<true> : PlaybackStereo24Kernel<false>;
    } else if constexpr (std::is_same_v<Slot, Int16Slot>) {
        return swapped ? PlaybackStereoKernel<Slot, true, false> : PlaybackStereoKernel<Slot, false, false>;
    } else {
        if (std::is_same_v<Slot, Copy32Slot> || g->sampleMask == ~0u) {
            return swapped ? PlaybackStereoKernel<Slot, true, false> : PlaybackStereoKernel<Slot, false, false>;
        }
        return swapped ? PlaybackStereoKernel<Slot, true, true> : PlaybackStereoKernel<Slot, false, true>;
    }
}

// Whether the group is eight channels of the slot's size that fill the frame
// in slot order, on a processor with the paths for them.
template <class Slot>
bool EightGroup(const ChannelGroup* g) {
    if (g->tableCount != 8 || g->layout.subslotSize != Slot::kBytes || g->layout.frameSize != 8 * Slot::kBytes) {
        return false;
    }
    for (u32 k = 0; k < 8; ++k) {
        if (g->channelTable[k].byteOffset != k * Slot::kBytes) return false;
    }
    return std::is_same_v<Slot, Int24Slot> ? HaveAvx512Vbmi() : HaveAvx512();
}

// Whether the group is blocks of eight channels of the slot's size, more
// than one, that fill the frame in slot order, on a processor with the paths
// for them.
template <class Slot>
bool RowsGroup(const ChannelGroup* g) {
    const u32 count = g->tableCount;
    if (count < 16 || count % 8 != 0 || g->layout.subslotSize != Slot::kBytes ||
        g->layout.frameSize != count * Slot::kBytes) {
        return false;
    }
    for (u32 k = 0; k < count; ++k) {
        if (g->channelTable[k].byteOffset != k * Slot::kBytes) return false;
    }
    return std::is_same_v<Slot, Int24Slot> ? HaveAvx512Vbmi() : HaveAvx512();
}

template <class Slot>
CaptureMover RowsCaptureKernel(const ChannelGroup* g) {
    if (!RowsGroup<Slot>(g)) return nullptr;
    if constexpr (std::is_same_v<Slot, Int16Slot>) {
        return CaptureRows16;
    } else if constexpr (std::is_same_v<Slot, Int24Slot>) {
        return CaptureRows24;
    } else {
        return g->sampleMask == ~0u ? CaptureRows32<false> : CaptureRows32<true>;
    }
}

template <class Slot>
PlaybackMover RowsPlaybackKernel(const ChannelGroup* g) {
    if (!RowsGroup<Slot>(g)) return nullptr;
    if constexpr (std::is_same_v<Slot, Int16Slot>) {
        return PlaybackRows16;
    } else if constexpr (std::is_same_v<Slot, Int24Slot>) {
        return (g->sampleMask | 0xFFu) == ~0u ? PlaybackRows24<false> : PlaybackRows24<true>;
    } else {
        return std::is_same_v<Slot, Copy32Slot> || g->sampleMask == ~0u ? PlaybackRows32<false> : PlaybackRows32<true>;
    }
}

template <class Slot>
CaptureMover CaptureKernelFor(const ChannelGroup* g) {
    if (CaptureMover stereo = StereoCaptureKernel<Slot>(g)) return stereo;
    if (CaptureMover rows = RowsCaptureKernel<Slot>(g)) return rows;
    if (!EightGroup<Slot>(g)) return nullptr;
    if constexpr (std::is_same_v<Slot, Int16Slot>) {
        return CaptureEight16;
    } else if constexpr (std::is_same_v<Slot, Int24Slot>) {
        return CaptureEight24;
    } else {
        return g->sampleMask == ~0u ? CaptureEight32<false> : CaptureEight32<true>;
    }
}

template <class Slot>
PlaybackMover PlaybackKernelFor(const ChannelGroup* g) {
    if (PlaybackMover stereo = StereoPlaybackKernel<Slot>(g)) return stereo;
    if (PlaybackMover rows = RowsPlaybackKernel<Slot>(g)) return rows;
    if (!EightGroup<Slot>(g)) return nullptr;
    if constexpr (std::is_same_v<Slot, Int16Slot>) {
        return PlaybackEight16;
    } else if constexpr (std::is_same_v<Slot, Int24Slot>) {
        return (g->sampleMask | 0xFFu) == ~0u ? PlaybackEight24<false> : PlaybackEight24<true>;
    } else {
        return std::is_same_v<Slot, Copy32Slot> || g->sampleMask == ~0u ? PlaybackEight32<false>
                                                                        : PlaybackEight32<true>;
    }
}
#endif

}  // namespace

SIZE_T MeterScratchBytes(u32 channels) {
#if MOVERS_VECTOR_PATH
    const SIZE_T vectors = MeterScratchVectors(channels);
    return vectors * kBlock * sizeof(__m256i) + kMeterStatesBytes + 2 * 2 * vectors * kBlock * sizeof(void*);
#else
    (void)channels;
    return 0;
#endif
}

void ChannelGroup::SelectKernels() {
    captureKernel = nullptr;
    captureKernelOf = nullptr;
    playbackKernel = nullptr;
    playbackKernelOf = nullptr;
    if (channelTable == nullptr || tableCount == 0) return;
#if MOVERS_VECTOR_PATH
    CaptureMover capture = nullptr;
    if (captureMover == CaptureInt16) {
        capture = CaptureKernelFor<Int16Slot>(this);
    } else if (captureMover == CaptureInt24) {
        capture = CaptureKernelFor<Int24Slot>(this);
    } else if (captureMover == CaptureInt32) {
        capture = CaptureKernelFor<Int32Slot>(this);
    }
    if (capture != nullptr) {
        captureKernel = capture;
        captureKernelOf = captureMover;
    }
    PlaybackMover playback = nullptr;
    if (playbackMover == PlaybackInt16) {
        playback = PlaybackKernelFor<Int16Slot>(this);
    } else if (playbackMover == PlaybackInt24) {
        playback = PlaybackKernelFor<Int24Slot>(this);
    } else if (playbackMover == PlaybackInt32) {
        playback = PlaybackKernelFor<Int32Slot>(this);
    } else if (playbackMover == PlaybackCopy32) {
        playback = PlaybackKernelFor<Copy32Slot>(this);
    }
    if (playback != nullptr) {
        playbackKernel = playback;
        playbackKernelOf = playbackMover;
    }
#endif
}
