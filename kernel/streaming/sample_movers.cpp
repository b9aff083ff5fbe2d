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
// arithmetic, so the result does not depend on the path. Loads and stores
// touch exactly the bytes of the block's samples: never a neighbour's sample,
// never a byte past the packet or past the buffers' capacity.
//
// A channel's armed meter is fed the channel's words of the packet in frame
// order after they are moved, one call per channel and packet.
#include <cstring>

#include "channel_group.h"
#include "sample_convert.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(NEMBRA_NO_DISPATCH)
#include <immintrin.h>
#define MOVERS_VECTOR_PATH 1
#else
#define MOVERS_VECTOR_PATH 0
#endif

namespace {

// Frames from `frames` whose words fit between the position and the
// capacity.
inline u32 FramesThatFit(u64 position, u32 frames, u32 capacity, u32 wordsPerFrame) {
    if (position >= capacity) return 0;
    const u64 room = (capacity - position) / wordsPerFrame;
    return frames < room ? frames : static_cast<u32>(room);
}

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

inline void FeedMeter(AudioChannel* c, const u32* words, u32 count) {
    if (PeakMeter* meter = c->activeMeter) meter->FeedBlock(words, count);
}

// ---------------------------------------------------------------------------
// Sample slot formats: how one slot becomes a word (capture) and a word a
// slot (playback). kBytes is the slot's size in the packet as the mover sees
// it (wider IEC 61937 subslots carry their data in the first 4 bytes).

struct Int8Slot {
    static constexpr u32 kBytes = 1;
    static u32 Capture(const u8* s, u32) { return static_cast<u32>(s[0]) << 24; }
    static void Playback(u8* d, u32 w, u32 mask) { d[0] = static_cast<u8>((w & mask) >> 24); }
};

struct Int16Slot {
    static constexpr u32 kBytes = 2;
    static u32 Capture(const u8* s, u32) { return static_cast<u32>(LoadLe16(s)) << 16; }
    static void Playback(u8* d, u32 w, u32 mask) { StoreLe16(d, static_cast<u16>((w & mask) >> 16)); }
};

struct Int24Slot {
    static constexpr u32 kBytes = 3;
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
    static constexpr u32 kBytes = 4;
    static u32 Capture(const u8* s, u32 mask) { return LoadLe32(s) & mask; }
    static void Playback(u8* d, u32 w, u32 mask) { StoreLe32(d, w & mask); }
};

struct Copy32Slot {
    static constexpr u32 kBytes = 4;
    static u32 Capture(const u8* s, u32) { return LoadLe32(s); }
    static void Playback(u8* d, u32 w, u32) { StoreLe32(d, w); }
};

// Float on the bus, Q31 in the buffers.
struct FloatQ31Slot {
    static constexpr u32 kBytes = 4;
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

// Up to `width` channels from c on whose samples sit side by side, each
// `bytes` after the previous one. Returns width when the block is complete,
// else 0.
u32 CollectBlock(const ChannelGroup* g, AudioChannel* c, u32 width, u32 bytes, AudioChannel** block) {
    const u32 first = c->identity.byteOffset;
    for (u32 k = 0; k < width; ++k) {
        if (c == nullptr || c->identity.byteOffset != first + k * bytes) return 0;
        block[k] = c;
        c = g->Next(c);
    }
    // The block's last sample must end inside the frame.
    return static_cast<u64>(first) + static_cast<u64>(width) * bytes <= g->layout.frameSize ? width : 0;
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// AVX2 blocks

#if MOVERS_VECTOR_PATH
#pragma GCC push_options
#pragma GCC target("avx2")
namespace {

constexpr u32 kBlock = 8;      // channels and frames of a 32-bit word block
constexpr u32 kDsdBlock = 4;   // channels and frames of a 64-bit DSD block

// Lanes 0 .. n-1 set.
inline __m256i LaneMask(u32 n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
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
template <>
inline __m256i LoadSlots<Int32Slot>(const u8* p, __m256i mask) {
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), mask);
}
template <>
inline __m256i LoadSlots<FloatQ31Slot>(const u8* p, __m256i) {
    // As Q31FromFloat: >= 1.0 gives 0x7FFFFFFF, NaN 0; <= -1.0 converts to
    // 0x80000000 by itself, and inside the range the conversion truncates.
    const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
    const __m256i t = _mm256_cvttps_epi32(_mm256_mul_ps(v, _mm256_set1_ps(kQ31Scale)));
    const __m256 full = _mm256_cmp_ps(v, _mm256_set1_ps(1.0f), _CMP_GE_OQ);
    const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
    const __m256i r = _mm256_blendv_epi8(t, _mm256_set1_epi32(0x7FFFFFFF), _mm256_castps_si256(full));
    return _mm256_andnot_si256(_mm256_castps_si256(nan), r);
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

template <class Slot>
void CaptureBlock(const u8* src, u32 stride, u32* const* dst, u32 frames, u32 sampleMask) {
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(sampleMask));
    __m256i r[kBlock];
    u32 i = 0;
    for (; i + kBlock <= frames; i += kBlock) {
        const u8* p = src + static_cast<SIZE_T>(i) * stride;
#pragma GCC unroll 8
        for (u32 f = 0; f < kBlock; ++f) r[f] = LoadSlots<Slot>(p + static_cast<SIZE_T>(f) * stride, mask);
        Transpose8(r);
#pragma GCC unroll 8
        for (u32 k = 0; k < kBlock; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[k] + i), r[k]);
    }
    if (i < frames) {
        const u32 n = frames - i;
        const u8* p = src + static_cast<SIZE_T>(i) * stride;
#pragma GCC unroll 8
        for (u32 f = 0; f < kBlock; ++f) {
            r[f] = f < n ? LoadSlots<Slot>(p + static_cast<SIZE_T>(f) * stride, mask) : _mm256_setzero_si256();
        }
        Transpose8(r);
        const __m256i lanes = LaneMask(n);
#pragma GCC unroll 8
        for (u32 k = 0; k < kBlock; ++k) _mm256_maskstore_epi32(reinterpret_cast<int*>(dst[k] + i), lanes, r[k]);
    }
}

template <class Slot>
void PlaybackBlock(const u32* const* src, u8* dst, u32 stride, u32 frames, u32 sampleMask) {
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(sampleMask));
    __m256i r[kBlock];
    u32 i = 0;
    for (; i + kBlock <= frames; i += kBlock) {
#pragma GCC unroll 8
        for (u32 k = 0; k < kBlock; ++k) r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[k] + i));
        Transpose8(r);
        u8* p = dst + static_cast<SIZE_T>(i) * stride;
#pragma GCC unroll 8
        for (u32 f = 0; f < kBlock; ++f) StoreSlots<Slot>(p + static_cast<SIZE_T>(f) * stride, r[f], mask);
    }
    if (i < frames) {
        const u32 n = frames - i;
        const __m256i lanes = LaneMask(n);
#pragma GCC unroll 8
        for (u32 k = 0; k < kBlock; ++k) r[k] = _mm256_maskload_epi32(reinterpret_cast<const int*>(src[k] + i), lanes);
        Transpose8(r);
        u8* p = dst + static_cast<SIZE_T>(i) * stride;
        for (u32 f = 0; f < n; ++f) StoreSlots<Slot>(p + static_cast<SIZE_T>(f) * stride, r[f], mask);
    }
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
        const __m256i lanes = LaneMask(2 * n);
#pragma GCC unroll 4
        for (u32 k = 0; k < kDsdBlock; ++k) _mm256_maskstore_epi32(reinterpret_cast<int*>(dst[k] + 2 * i), lanes, r[k]);
    }
}

void PlaybackDsd64Block(const u32* const* src, u8* dst, u32 stride, u32 frames) {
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
        const __m256i lanes = LaneMask(2 * n);
#pragma GCC unroll 4
        for (u32 k = 0; k < kDsdBlock; ++k) {
            r[k] = _mm256_maskload_epi32(reinterpret_cast<const int*>(src[k] + 2 * i), lanes);
        }
        Transpose4x64(r);
        u8* p = dst + static_cast<SIZE_T>(i) * stride;
        for (u32 f = 0; f < n; ++f) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + static_cast<SIZE_T>(f) * stride), r[f]);
        }
    }
}

}  // namespace
#pragma GCC pop_options
#endif

// ---------------------------------------------------------------------------
// Group walks

namespace {

template <class Slot>
void CaptureGroup(ChannelGroup* g, const u8* packet, u32 frames) {
    frames = FramesThatFit(g->writePosition, frames, g->bufferCapacity, 1);
    if (frames == 0) return;
    const u32 stride = g->layout.frameSize;
    const u32 mask = g->sampleMask;
    const u64 at = g->writePosition;
    AudioChannel* c = g->First();
    while (c != nullptr) {
#if MOVERS_VECTOR_PATH
        AudioChannel* block[kBlock];
        if (HaveAvx2() && CollectBlock(g, c, kBlock, Slot::kBytes, block) == kBlock) {
            u32* dst[kBlock];
            for (u32 k = 0; k < kBlock; ++k) dst[k] = block[k]->bufferA.start + at;
            CaptureBlock<Slot>(packet + c->identity.byteOffset, stride, dst, frames, mask);
            for (u32 k = 0; k < kBlock; ++k) FeedMeter(block[k], dst[k], frames);
            c = g->Next(block[kBlock - 1]);
            continue;
        }
#endif
        u32* dst = c->bufferA.start + at;
        CaptureChannel<Slot>(packet + c->identity.byteOffset, stride, dst, frames, mask);
        FeedMeter(c, dst, frames);
        c = g->Next(c);
    }
    g->writePosition = at + frames;
}

template <class Slot>
void PlaybackGroup(ChannelGroup* g, u8* packet, u32 frames) {
    frames = FramesThatFit(g->readPosition, frames, g->bufferCapacity, 1);
    if (frames == 0) return;
    const u32 stride = g->layout.frameSize;
    const u32 mask = g->sampleMask;
    const u64 at = g->readPosition;
    AudioChannel* c = g->First();
    while (c != nullptr) {
#if MOVERS_VECTOR_PATH
        AudioChannel* block[kBlock];
        if (HaveAvx2() && CollectBlock(g, c, kBlock, Slot::kBytes, block) == kBlock) {
            const u32* src[kBlock];
            for (u32 k = 0; k < kBlock; ++k) {
                src[k] = block[k]->CurrentSamples() + at;
                FeedMeter(block[k], src[k], frames);
            }
            PlaybackBlock<Slot>(src, packet + c->identity.byteOffset, stride, frames, mask);
            c = g->Next(block[kBlock - 1]);
            continue;
        }
#endif
        const u32* src = c->CurrentSamples() + at;
        FeedMeter(c, src, frames);
        PlaybackChannel<Slot>(src, packet + c->identity.byteOffset, stride, frames, mask);
        c = g->Next(c);
    }
    g->readPosition = at + frames;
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
    frames = FramesThatFit(g->writePosition, frames, g->bufferCapacity, 2);
    if (frames == 0) return;
    const u32 stride = g->layout.frameSize;
    const u64 at = g->writePosition;
    AudioChannel* c = g->First();
    while (c != nullptr) {
#if MOVERS_VECTOR_PATH
        AudioChannel* block[kDsdBlock];
        if (HaveAvx2() && CollectBlock(g, c, kDsdBlock, 8, block) == kDsdBlock) {
            u32* dst[kDsdBlock];
            for (u32 k = 0; k < kDsdBlock; ++k) dst[k] = block[k]->bufferA.start + at;
            CaptureDsd64Block(packet + c->identity.byteOffset, stride, dst, frames);
            c = g->Next(block[kDsdBlock - 1]);
            continue;
        }
#endif
        CaptureDsd64Channel(packet + c->identity.byteOffset, stride, c->bufferA.start + at, frames);
        c = g->Next(c);
    }
    g->writePosition = at + 2 * static_cast<u64>(frames);
}

void CaptureSilence(ChannelGroup* g, const u8*, u32 frames) {
    frames = FramesThatFit(g->writePosition, frames, g->bufferCapacity, 1);
    if (frames == 0) return;
    const u64 at = g->writePosition;
    for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) {
        u32* dst = c->bufferA.start + at;
        std::memset(dst, 0, static_cast<SIZE_T>(frames) * sizeof(u32));
        FeedMeter(c, dst, frames);
    }
    g->writePosition = at + frames;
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
    frames = FramesThatFit(g->readPosition, frames, g->bufferCapacity, 2);
    if (frames == 0) return;
    const u32 stride = g->layout.frameSize;
    const u64 at = g->readPosition;
    AudioChannel* c = g->First();
    while (c != nullptr) {
#if MOVERS_VECTOR_PATH
        AudioChannel* block[kDsdBlock];
        if (HaveAvx2() && CollectBlock(g, c, kDsdBlock, 8, block) == kDsdBlock) {
            const u32* src[kDsdBlock];
            for (u32 k = 0; k < kDsdBlock; ++k) src[k] = block[k]->CurrentSamples() + at;
            PlaybackDsd64Block(src, packet + c->identity.byteOffset, stride, frames);
            c = g->Next(block[kDsdBlock - 1]);
            continue;
        }
#endif
        PlaybackDsd64Channel(c->CurrentSamples() + at, packet + c->identity.byteOffset, stride, frames);
        c = g->Next(c);
    }
    g->readPosition = at + 2 * static_cast<u64>(frames);
}

void PlaybackMeterOnly(ChannelGroup* g, u8*, u32 frames) {
    frames = FramesThatFit(g->readPosition, frames, g->bufferCapacity, 1);
    if (frames == 0) return;
    const u64 at = g->readPosition;
    for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) FeedMeter(c, c->CurrentSamples() + at, frames);
    g->readPosition = at + frames;
}
