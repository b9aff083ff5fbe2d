// Integer row-block kernel (AVX-512 with IFMA). See mixer_lanes.h for the
// block model.
//
// A crosspoint adds (g x in) >> 24 to the sum and saturates it to 32 bits.
// With in' = in + 2^31 (unsigned), g x in = g x in' - 2^31 g, and 2^31 g /
// 2^24 = 128 g is an integer, so (g x in) >> 24 = floor(g x in' / 2^24) -
// 128 g exactly: the high half of a 52-bit multiply-add of g << 8 and
// in' << 20, plus the entry's correction -128 g.
//
// Saturation: the sums of a register block are first formed in 64 bits
// without clamping, offset by 2^31, and every partial sum is or-ed into a
// check register. When no partial sum of any lane left 0 .. 2^32 - 1 (offset
// range), clamping after each addition would have changed nothing and the
// result is exact; otherwise the caller runs the period again with a clamp
// after every addition.
//
// Built with AVX-512 and IFMA code generation and called only on processors
// that have them.
#include <immintrin.h>

#include <cstdint>

// GCC 12 reports the self-initialised placeholder vectors inside its own
// AVX-512 intrinsics as uninitialised where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "mixer_lanes.h"

namespace dspmixer::lanes {
namespace {

constexpr int kBlockSamples = 4;
constexpr long long kOffset = 0x80000000LL;

template <int H, int S, bool Saturate>
struct Block {
    __m512i acc[H][S];
    __m512i check[2];
};

// Adds one column. Without saturation every partial sum goes into the check.
template <int H, int S, bool Saturate>
__attribute__((always_inline)) inline void AddSample(Block<H, S, Saturate>& b, int j, const __m512i (&g)[H],
                                                     const __m512i (&c)[H], __m512i x) {
    if constexpr (Saturate) {
        const __m512i lo = _mm512_set1_epi64(-kOffset);
        const __m512i hi = _mm512_set1_epi64(kOffset - 1);
        for (int h = 0; h < H; ++h) {
            const __m512i p = _mm512_madd52hi_epu64(c[h], g[h], x);
            b.acc[h][j] = _mm512_min_epi64(_mm512_max_epi64(_mm512_add_epi64(b.acc[h][j], p), lo), hi);
        }
    } else {
        for (int h = 0; h < H; ++h) b.acc[h][j] = _mm512_add_epi64(_mm512_madd52hi_epu64(b.acc[h][j], g[h], x), c[h]);
        __m512i& check = b.check[j & 1];
        int h = 0;
        for (; h + 1 < H; h += 2) check = _mm512_ternarylogic_epi64(check, b.acc[h][j], b.acc[h + 1][j], 0xFE);
        if (h < H) check = _mm512_or_si512(check, b.acc[h][j]);
    }
}

// Applies the master gain m (plain Q8.24): sum = sat32((m x sum) >> 24).
template <int H, int S, bool Saturate>
__attribute__((always_inline)) inline void MasterSample(Block<H, S, Saturate>& b, int j, const __m512i (&m)[H]) {
    const __m512i lo = _mm512_set1_epi64(-kOffset);
    const __m512i hi = _mm512_set1_epi64(kOffset - 1);
    for (int h = 0; h < H; ++h) {
        const __m512i p = _mm512_srai_epi64(_mm512_mul_epi32(m[h], b.acc[h][j]), 24);
        b.acc[h][j] = _mm512_min_epi64(_mm512_max_epi64(p, lo), hi);
    }
}

// One entry over samples s0 + 1 .. s0 + S of the period. Master entries
// carry no correction.
template <int H, int S, bool Saturate, bool Master>
__attribute__((always_inline)) inline void RunEntry(EntryI32& e, const JobI32& job, std::uint32_t s0,
                                                    Block<H, S, Saturate>& b) {
    const std::uint64_t* x = Master ? nullptr : job.sources[e.h.column] + s0;
    auto apply = [&](int j, const __m512i(&g)[H], const __m512i(&c)[H]) {
        if constexpr (Master)
            MasterSample(b, j, g);
        else
            AddSample(b, j, g, c, _mm512_set1_epi64(static_cast<long long>(x[j])));
    };
    __m512i g[H];
    __m512i c[H];
    if (!e.h.ramping) {
        for (int h = 0; h < H; ++h) {
            g[h] = _mm512_load_si512(e.gain[0] + 8 * h);
            c[h] = Master ? _mm512_setzero_si512() : _mm512_load_si512(e.corr[0] + 8 * h);
        }
        for (int j = 0; j < S; ++j) apply(j, g, c);
        return;
    }
    const std::uint32_t readSlot = s0 == 0 ? job.parity : job.parity ^ 1u;
    __m512i gs[H];
    __m512i cs[H];
    for (int h = 0; h < H; ++h) {
        g[h] = _mm512_load_si512(e.gain[readSlot] + 8 * h);
        gs[h] = _mm512_load_si512(e.step + 8 * h);
        c[h] = Master ? _mm512_setzero_si512() : _mm512_load_si512(e.corr[readSlot] + 8 * h);
        cs[h] = Master ? _mm512_setzero_si512() : _mm512_load_si512(e.corrStep + 8 * h);
    }
    if (static_cast<std::int64_t>(s0) + S < e.h.firstEvent) {
        // Lanes that do not ramp have step 0.
        for (int j = 0; j < S; ++j) {
            for (int h = 0; h < H; ++h) {
                g[h] = _mm512_add_epi64(g[h], gs[h]);
                if constexpr (!Master) c[h] = _mm512_add_epi64(c[h], cs[h]);
            }
            apply(j, g, c);
        }
    } else {
        __m512i left[H];
        for (int h = 0; h < H; ++h) left[h] = _mm512_load_si512(e.left + 8 * h);
        for (int j = 0; j < S; ++j) {
            const __m512i k = _mm512_set1_epi64(static_cast<long long>(s0) + j + 1);
            for (int h = 0; h < H; ++h) {
                const __mmask8 adds = _mm512_cmpgt_epi64_mask(left[h], k);
                const __mmask8 ends = _mm512_cmpeq_epi64_mask(left[h], k);
                g[h] = _mm512_mask_add_epi64(g[h], adds, g[h], gs[h]);
                g[h] = _mm512_mask_mov_epi64(g[h], ends, _mm512_load_si512(e.target + 8 * h));
                if constexpr (!Master) {
                    c[h] = _mm512_mask_add_epi64(c[h], adds, c[h], cs[h]);
                    c[h] = _mm512_mask_mov_epi64(c[h], ends, _mm512_load_si512(e.corrTarget + 8 * h));
                }
            }
            apply(j, g, c);
        }
    }
    const std::uint32_t writeSlot = job.parity ^ 1u;
    for (int h = 0; h < H; ++h) {
        _mm512_store_si512(e.gain[writeSlot] + 8 * h, g[h]);
        if constexpr (!Master) _mm512_store_si512(e.corr[writeSlot] + 8 * h, c[h]);
    }
}

// Stores samples s0 .. s0 + S - 1: lane r of acc[h][j] (a 32-bit value in a
// 64-bit lane) is sample j of row 8 h + r.
template <int H, int S, bool Saturate>
__attribute__((always_inline)) inline void StoreBlock(const JobI32& job, std::uint32_t s0, Block<H, S, Saturate>& b) {
    const __mmask8 mask = static_cast<__mmask8>((1u << S) - 1u);
    for (int h = 0; h < H; ++h) {
        __m256i n[4];
        for (int j = 0; j < 4; ++j) n[j] = j < S ? _mm512_cvtepi64_epi32(b.acc[h][j]) : _mm256_setzero_si256();
        const __m256i t0 = _mm256_unpacklo_epi32(n[0], n[1]);
        const __m256i t1 = _mm256_unpackhi_epi32(n[0], n[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(n[2], n[3]);
        const __m256i t3 = _mm256_unpackhi_epi32(n[2], n[3]);
        const __m256i r[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                              _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
        const std::uint32_t first = 8u * h;
        const std::uint32_t rows = job.rows - first < 8u ? job.rows - first : 8u;
        for (std::uint32_t row = 0; row < rows; ++row) {
            std::int32_t* out = job.outputs[first + row] + s0;
            const __m128i v = row < 4 ? _mm256_castsi256_si128(r[row]) : _mm256_extracti128_si256(r[row - 4], 1);
            if (S == 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            else
                _mm_mask_storeu_epi32(out, mask, v);
        }
    }
}

template <int H, int S, bool Saturate>
__attribute__((noinline)) bool RunSamples(const JobI32& job, std::uint32_t s0) {
    Block<H, S, Saturate> b;
    const __m512i start = Saturate ? _mm512_setzero_si512() : _mm512_set1_epi64(kOffset);
    for (int h = 0; h < H; ++h)
        for (int j = 0; j < S; ++j) b.acc[h][j] = start;
    b.check[0] = _mm512_setzero_si512();
    b.check[1] = _mm512_setzero_si512();
    for (std::uint32_t n = 0; n < job.entryCount; ++n) RunEntry<H, S, Saturate, false>(job.entries[n], job, s0, b);
    if constexpr (!Saturate) {
        const __m512i outside = _mm512_set1_epi64(static_cast<long long>(0xFFFFFFFF00000000ULL));
        if (_mm512_test_epi64_mask(_mm512_or_si512(b.check[0], b.check[1]), outside) != 0) return false;
        // Back from the offset form: the low 32 bits are the sum.
        for (int h = 0; h < H; ++h)
            for (int j = 0; j < S; ++j) b.acc[h][j] = _mm512_sub_epi64(b.acc[h][j], _mm512_set1_epi64(kOffset));
    }
    if (!job.master->h.unity) RunEntry<H, S, Saturate, true>(*job.master, job, s0, b);
    StoreBlock<H, S, Saturate>(job, s0, b);
    return true;
}

template <int H, bool Saturate>
bool RunPeriod(const JobI32& job) {
    std::uint32_t s0 = 0;
    for (; s0 + kBlockSamples <= job.frames; s0 += kBlockSamples)
        if (!RunSamples<H, kBlockSamples, Saturate>(job, s0)) return false;
    switch (job.frames - s0) {
    case 1: return RunSamples<H, 1, Saturate>(job, s0);
    case 2: return RunSamples<H, 2, Saturate>(job, s0);
    case 3: return RunSamples<H, 3, Saturate>(job, s0);
    default: return true;
    }
}

template <bool Saturate>
bool RunAnyWidth(const JobI32& job) {
    switch ((job.rows + 7) / 8) {
    case 1: return RunPeriod<1, Saturate>(job);
    case 2: return RunPeriod<2, Saturate>(job);
    case 3: return RunPeriod<3, Saturate>(job);
    default: return RunPeriod<4, Saturate>(job);
    }
}

bool Advance(EntryI32& e, std::uint32_t frames) {
    if (!e.h.ramping) return false;
    const __m512i n = _mm512_set1_epi64(frames);
    for (std::uint32_t h = 0; h < kLanes / 8; ++h) {
        const __m512i left = _mm512_load_si512(e.left + 8 * h);
        _mm512_store_si512(e.left + 8 * h, _mm512_max_epi64(_mm512_sub_epi64(left, n), _mm512_setzero_si512()));
    }
    const bool event = e.h.firstEvent <= static_cast<std::int32_t>(frames);
    if (e.h.firstEvent != kNoEvent) e.h.firstEvent = event ? 0 : e.h.firstEvent - static_cast<std::int32_t>(frames);
    return event;
}

}  // namespace

JobResult MixBlockI32Avx512(const JobI32& job, bool saturate) {
    const bool done = saturate ? RunAnyWidth<true>(job) : RunAnyWidth<false>(job);
    if (!done) return {false, false};
    bool event = false;
    for (std::uint32_t n = 0; n < job.entryCount; ++n) event |= Advance(job.entries[n], job.frames);
    event |= Advance(*job.master, job.frames);
    return {true, event};
}

void PrepareInputI32Avx512(const std::int32_t* in, std::uint64_t* out, std::uint32_t frames) {
    const __m512i flip = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    std::uint32_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(in + i), flip);
        _mm512_store_si512(out + i, _mm512_slli_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(v)), 20));
        _mm512_store_si512(out + i + 8,
                           _mm512_slli_epi64(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(v, 1)), 20));
    }
    for (; i < frames; ++i) out[i] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(in[i]) ^ 0x80000000u)) << 20;
}

}  // namespace dspmixer::lanes
