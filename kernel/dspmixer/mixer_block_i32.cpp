// Integer row-block kernel (AVX-512 with IFMA). See mixer_lanes.h for the
// block model.
//
// A crosspoint adds (g x in) >> 24 to the sum and saturates it to 32 bits.
// With in' = in + 2^31 (unsigned), g x in = g x in' - 2^31 g, and 2^31 g /
// 2^24 = 128 g is an integer, so (g x in) >> 24 = floor(g x in' / 2^24) -
// 128 g exactly: the high half of a 52-bit multiply-add of g << 8 and
// in' << 20, plus the entry's correction -128 g.
//
// Saturation: clamping after each addition changes nothing as long as no
// partial sum leaves the 32-bit range, so the sums are formed in 64 bits
// without clamping where that is known:
//   - Proved: in a 64-sample window where the sum over the columns of
//     gain x amplitude of the input cannot reach 2^31, no partial sum can;
//     the settled columns' corrections are then added once per sample.
//   - Bounded: in a window where that sum B (per row) is below 2^32 but not
//     below 2^31, the sums are formed as proved ones and only the final sum
//     S is checked: a partial sum is at most the sum of the bounds before it
//     and at most |S| plus the sum of the bounds after it, so at most
//     (|S| + B) / 2, which stays in range when |S| + B <= 2^32 - 2. A block
//     that fails this runs again checked (only plans whose columns do not
//     ramp take this form, so that nothing has moved when it runs again).
//   - Checked: otherwise the sums are offset by 2^31 and every partial sum is
//     or-ed into a check register; when none left 0 .. 2^32 - 1 the result
//     is exact, else the caller runs the period again saturating.
//   - Saturating: a clamp after every addition, as the mixer defines it.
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

#include "dsp_meter_avx512.h"
#include "mixer_lanes.h"

// The register blocks are arrays indexed by these loops' counters: fully
// unrolled, every element lives in its own register.
#define DSP_UNROLL _Pragma("GCC unroll 16")

namespace dspmixer::lanes {
namespace {

constexpr int kBlockSamples = 8;
constexpr int kWindowBlocks = 8;  // 64-sample windows of the amplitude bound
static_assert(kBlockSamples * kWindowBlocks == kAmplitudeWindow);
constexpr long long kOffset = 0x80000000LL;

enum class Sum { Proved, Bounded, Checked, Saturating };

// Forms whose sums are formed without clamping or checking.
constexpr bool Unchecked(Sum m) { return m == Sum::Proved || m == Sum::Bounded; }

template <int H, int S>
struct Block {
    __m512i acc[H][S];
    __m512i check;
};

// The ramping column entries of a block together: the sum of their gains
// (g << 8) at the start of the period and of their steps. Where proved sums
// take the corrections once per sample, theirs is -(sum of gains) / 2.
struct RampSums {
    alignas(64) std::int64_t gain[EntryI32::kLanes];
    alignas(64) std::int64_t step[EntryI32::kLanes];
};

// Adds one column (gain g, correction c) at sample j.
template <Sum M, int H, int S>
__attribute__((always_inline)) inline void AddSample(Block<H, S>& b, int j, const __m512i (&g)[H],
                                                     const __m512i (&c)[H], __m512i x, bool correct) {
    if constexpr (M == Sum::Saturating) {
        const __m512i lo = _mm512_set1_epi64(-kOffset);
        const __m512i hi = _mm512_set1_epi64(kOffset - 1);
        DSP_UNROLL
        for (int h = 0; h < H; ++h) {
            const __m512i p = _mm512_madd52hi_epu64(c[h], g[h], x);
            b.acc[h][j] = _mm512_min_epi64(_mm512_max_epi64(_mm512_add_epi64(b.acc[h][j], p), lo), hi);
        }
    } else if constexpr (Unchecked(M)) {
        DSP_UNROLL
        for (int h = 0; h < H; ++h) {
            b.acc[h][j] = _mm512_madd52hi_epu64(b.acc[h][j], g[h], x);
            if (correct) b.acc[h][j] = _mm512_add_epi64(b.acc[h][j], c[h]);
        }
    } else {
        DSP_UNROLL
        for (int h = 0; h < H; ++h) b.acc[h][j] = _mm512_add_epi64(_mm512_madd52hi_epu64(b.acc[h][j], g[h], x), c[h]);
        int h = 0;
        DSP_UNROLL
        for (; h + 1 < H; h += 2) b.check = _mm512_ternarylogic_epi64(b.check, b.acc[h][j], b.acc[h + 1][j], 0xFE);
        if (h < H) b.check = _mm512_or_si512(b.check, b.acc[h][j]);
    }
}

// Applies the master gain m (plain Q8.24): sum = sat32((m x sum) >> 24).
template <int H, int S>
__attribute__((always_inline)) inline void MasterSample(Block<H, S>& b, int j, const __m512i (&m)[H]) {
    const __m512i lo = _mm512_set1_epi64(-kOffset);
    const __m512i hi = _mm512_set1_epi64(kOffset - 1);
    DSP_UNROLL
    for (int h = 0; h < H; ++h) {
        const __m512i p = _mm512_srai_epi64(_mm512_mul_epi32(m[h], b.acc[h][j]), 24);
        b.acc[h][j] = _mm512_min_epi64(_mm512_max_epi64(p, lo), hi);
    }
}

// One entry over samples s0 + 1 .. s0 + S of the period. Events: some ramp
// of the block may end in this span. Master entries carry no correction; a
// ramping column's is -(gain >> 1), formed as it goes, except in proved sums
// with no ramp ending, which take all ramping corrections once per sample
// (RampSums).
template <Sum M, int H, int S, bool Master, bool Events>
__attribute__((always_inline)) inline void RunEntry(EntryI32& e, const JobI32& job, std::uint32_t s0, Block<H, S>& b) {
    const std::uint64_t* x =
        Master ? nullptr : job.sources[e.h.column] + s0 / kBlockSamples * job.groupStride + s0 % kBlockSamples;
    auto apply = [&](int j, const __m512i(&g)[H], const __m512i(&c)[H], bool correct) {
        if constexpr (Master)
            MasterSample(b, j, g);
        else
            AddSample<M>(b, j, g, c, _mm512_set1_epi64(static_cast<long long>(x[j])), correct);
    };
    auto correction = [](__m512i gain) { return _mm512_sub_epi64(_mm512_setzero_si512(), _mm512_srai_epi64(gain, 1)); };
    __m512i g[H];
    __m512i c[H];
    if (!e.h.ramping) {
        DSP_UNROLL
        for (int h = 0; h < H; ++h) {
            g[h] = _mm512_load_si512(e.gain[0] + 8 * h);
            c[h] = Master || Unchecked(M) ? _mm512_setzero_si512() : _mm512_load_si512(e.corr + 8 * h);
        }
        DSP_UNROLL
        for (int j = 0; j < S; ++j) apply(j, g, c, false);
        return;
    }
    const std::uint32_t readSlot = s0 == 0 ? job.parity : job.parity ^ 1u;
    __m512i gs[H];
    DSP_UNROLL
    for (int h = 0; h < H; ++h) {
        g[h] = _mm512_load_si512(e.gain[readSlot] + 8 * h);
        gs[h] = _mm512_load_si512(e.step + 8 * h);
    }
    if (!Events || static_cast<std::int64_t>(s0) + S < e.h.firstEvent) {
        // No ramp ends here; lanes that do not ramp have step 0.
        if constexpr (Master || (Unchecked(M) && !Events)) {
            DSP_UNROLL
            for (int j = 0; j < S; ++j) {
                DSP_UNROLL
                for (int h = 0; h < H; ++h) g[h] = _mm512_add_epi64(g[h], gs[h]);
                apply(j, g, c, false);
            }
        } else {
            __m512i cs[H];
            DSP_UNROLL
            for (int h = 0; h < H; ++h) {
                c[h] = correction(g[h]);
                cs[h] = correction(gs[h]);
            }
            DSP_UNROLL
            for (int j = 0; j < S; ++j) {
                DSP_UNROLL
                for (int h = 0; h < H; ++h) {
                    g[h] = _mm512_add_epi64(g[h], gs[h]);
                    c[h] = _mm512_add_epi64(c[h], cs[h]);
                }
                apply(j, g, c, true);
            }
        }
    } else {
        // The ramp step of every lane: more than k samples left adds the
        // step, exactly k takes the target, fewer stays.
        DSP_UNROLL
        for (int j = 0; j < S; ++j) {
            const __m512i k = _mm512_set1_epi64(static_cast<long long>(s0) + j + 1);
            DSP_UNROLL
            for (int h = 0; h < H; ++h) {
                const __m512i left = _mm512_load_si512(e.left + 8 * h);
                g[h] = _mm512_mask_add_epi64(g[h], _mm512_cmpgt_epi64_mask(left, k), g[h], gs[h]);
                g[h] = _mm512_mask_mov_epi64(g[h], _mm512_cmpeq_epi64_mask(left, k), _mm512_load_si512(e.target + 8 * h));
                if constexpr (!Master) c[h] = correction(g[h]);
            }
            apply(j, g, c, true);
        }
    }
    const std::uint32_t writeSlot = job.parity ^ 1u;
    DSP_UNROLL
    for (int h = 0; h < H; ++h) _mm512_store_si512(e.gain[writeSlot] + 8 * h, g[h]);
}

// The sample of the span [s0, s0 + S) after which a meter block completes,
// or -1.
template <int S>
__attribute__((always_inline)) inline int TapCut(const MeterTap& t, std::uint32_t s0) {
    if (s0 + S < t.firstClose) return -1;
    const std::uint32_t d = (s0 + S - t.firstClose) % MeterTap::kBlockLength;
    return d < static_cast<std::uint32_t>(S) ? S - 1 - static_cast<int>(d) : -1;
}

// Feeds the rows' meters with samples s0 .. s0 + S - 1 (lane r of acc[h][j],
// a 32-bit value in a 64-bit lane, is sample j of row 8 h + r).
template <int H, int S>
__attribute__((always_inline)) inline void TapBlock(const JobI32& job, std::uint32_t s0, Block<H, S>& b) {
    MeterTap& t = *job.tap;
    const int cut = TapCut<S>(t, s0);
    __m512i sum[H];
    DSP_UNROLL
    for (int h = 0; h < H; ++h) sum[h] = _mm512_load_si512(t.open + 8 * h);
    DSP_UNROLL
    for (int j = 0; j < S; ++j) {
        DSP_UNROLL
        for (int h = 0; h < H; ++h) {
            const __m512i x = _mm512_srai_epi64(b.acc[h][j], 8);
            sum[h] = _mm512_add_epi64(sum[h], _mm512_mul_epi32(x, x));
        }
        if (j == cut) {
            std::int64_t* closed = t.closed + std::uint64_t{t.rounds} * MeterTap::kLanes;
            ++t.rounds;
            DSP_UNROLL
            for (int h = 0; h < H; ++h) {
                _mm512_store_si512(closed + 8 * h, sum[h]);
                sum[h] = _mm512_setzero_si512();
            }
        }
    }
    DSP_UNROLL
    for (int h = 0; h < H; ++h) _mm512_store_si512(t.open + 8 * h, sum[h]);
}

// Stores samples s0 .. s0 + S - 1: lane r of acc[h][j] (a 32-bit value in a
// 64-bit lane) is sample j of row 8 h + r.
template <int H, int S>
__attribute__((always_inline)) inline void StoreBlock(const JobI32& job, std::uint32_t s0, Block<H, S>& b) {
    if constexpr (S == 8) {
        // 8 x 8 transpose: samples 2 k and 2 k + 1 of every row side by side
        // (p[k], a 64-bit lane per row), then rows 2 i and 2 i + 1 of
        // samples 0-3 and 4-7 (a[]), then two whole rows per register (c[]).
        const __m512i pairs = _mm512_setr_epi32(0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30);
        const __m512i low = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
        const __m512i high = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
        DSP_UNROLL
        for (int h = 0; h < H; ++h) {
            __m512i p[4];
            DSP_UNROLL
            for (int k = 0; k < 4; ++k) p[k] = _mm512_permutex2var_epi32(b.acc[h][2 * k], pairs, b.acc[h][2 * k + 1]);
            const __m512i a0 = _mm512_unpacklo_epi64(p[0], p[1]);
            const __m512i a1 = _mm512_unpackhi_epi64(p[0], p[1]);
            const __m512i a2 = _mm512_unpacklo_epi64(p[2], p[3]);
            const __m512i a3 = _mm512_unpackhi_epi64(p[2], p[3]);
            // Row r is half (r >> 1) & 1 of c[(r & 1) * 2 + (r >> 2)].
            const __m512i c[4] = {_mm512_permutex2var_epi64(a0, low, a2), _mm512_permutex2var_epi64(a0, high, a2),
                                  _mm512_permutex2var_epi64(a1, low, a3), _mm512_permutex2var_epi64(a1, high, a3)};
            const std::uint32_t first = 8u * h;
            const std::uint32_t rows = job.rows - first < 8u ? job.rows - first : 8u;
            auto store = [&](std::uint32_t r, __m256i v) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(job.outputs[first + r] + s0), v);
            };
            if (rows == 8) {
                DSP_UNROLL
                for (std::uint32_t r = 0; r < 8; ++r) {
                    const __m512i v = c[(r & 1) * 2 + (r >> 2)];
                    store(r, (r >> 1) & 1 ? _mm512_extracti64x4_epi64(v, 1) : _mm512_castsi512_si256(v));
                }
            } else {
                for (std::uint32_t r = 0; r < rows; ++r) {
                    const __m512i v = c[(r & 1) * 2 + (r >> 2)];
                    store(r, (r >> 1) & 1 ? _mm512_extracti64x4_epi64(v, 1) : _mm512_castsi512_si256(v));
                }
            }
        }
        return;
    }
    DSP_UNROLL
    for (int h = 0; h < H; ++h) {
        const std::uint32_t first = 8u * h;
        const std::uint32_t rows = job.rows - first < 8u ? job.rows - first : 8u;
        DSP_UNROLL
        for (int quarter = 0; quarter * 4 < S; ++quarter) {
            // 4 x 8 transpose: r[i] holds samples 4 q .. 4 q + 3 of row i
            // (low half) and of row 4 + i (high half).
            const int base = 4 * quarter;
            const int count = S - base < 4 ? S - base : 4;
            __m256i n[4];
            DSP_UNROLL
            for (int j = 0; j < 4; ++j)
                n[j] = j < count ? _mm512_cvtepi64_epi32(b.acc[h][base + (j < count ? j : 0)]) : _mm256_setzero_si256();
            const __m256i t0 = _mm256_unpacklo_epi32(n[0], n[1]);
            const __m256i t1 = _mm256_unpackhi_epi32(n[0], n[1]);
            const __m256i t2 = _mm256_unpacklo_epi32(n[2], n[3]);
            const __m256i t3 = _mm256_unpackhi_epi32(n[2], n[3]);
            const __m256i r[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                                  _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
            const __mmask8 mask = static_cast<__mmask8>((1u << count) - 1u);
            for (std::uint32_t row = 0; row < rows; ++row) {
                std::int32_t* out = job.outputs[first + row] + s0 + base;
                const __m128i v =
                    row < 4 ? _mm256_castsi256_si128(r[row & 3]) : _mm256_extracti128_si256(r[row & 3], 1);
                if (count == 4)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
                else
                    _mm_mask_storeu_epi32(out, mask, v);
            }
        }
    }
}

// Per lane, the largest |final sum| for which a bounded window's sums stay in
// range: 2^32 - 2 - B.
struct SumLimits {
    alignas(64) std::int64_t lane[EntryI32::kLanes];
};

template <Sum M, int H, int S, bool Events>
__attribute__((noinline)) bool RunSamples(const JobI32& job, std::uint32_t s0, const RampSums& ramps,
                                          const SumLimits& limits) {
    Block<H, S> b;
    if constexpr (Unchecked(M)) {
        // The sums start from what the columns' products leave out: the
        // settled columns' corrections, summed when the plan was built, and
        // (where no ramp ends) those of the ramping columns at each sample,
        // -(their gains' sum at sample k) / 2. Unchecked sums are exact in 64
        // bits, so where they start changes nothing but the work at the end.
        DSP_UNROLL
        for (int h = 0; h < H; ++h) {
            const __m512i settled = _mm512_load_si512(job.master->corr + 8 * h);
            __m512i sum = _mm512_load_si512(ramps.gain + 8 * h);
            const __m512i step = _mm512_load_si512(ramps.step + 8 * h);
            if constexpr (!Events) sum = _mm512_add_epi64(sum, _mm512_mullo_epi64(step, _mm512_set1_epi64(s0)));
            DSP_UNROLL
            for (int j = 0; j < S; ++j) {
                b.acc[h][j] = settled;
                if constexpr (!Events) {
                    sum = _mm512_add_epi64(sum, step);
                    b.acc[h][j] = _mm512_sub_epi64(settled, _mm512_srai_epi64(sum, 1));
                }
            }
        }
    } else {
        const __m512i start = M == Sum::Checked ? _mm512_set1_epi64(kOffset) : _mm512_setzero_si512();
        DSP_UNROLL
        for (int h = 0; h < H; ++h)
            DSP_UNROLL
            for (int j = 0; j < S; ++j) b.acc[h][j] = start;
    }
    b.check = _mm512_setzero_si512();
    for (std::uint32_t n = 0; n < job.entryCount; ++n) RunEntry<M, H, S, false, Events>(job.entries[n], job, s0, b);
    if constexpr (M == Sum::Checked) {
        const __m512i outside = _mm512_set1_epi64(static_cast<long long>(0xFFFFFFFF00000000ULL));
        if (_mm512_test_epi64_mask(b.check, outside) != 0) return false;
        // Back from the offset form.
        DSP_UNROLL
        for (int h = 0; h < H; ++h)
            DSP_UNROLL
            for (int j = 0; j < S; ++j) b.acc[h][j] = _mm512_add_epi64(b.acc[h][j], _mm512_set1_epi64(-kOffset));
    }
    if constexpr (M == Sum::Bounded) {
        __mmask8 over = 0;
        DSP_UNROLL
        for (int h = 0; h < H; ++h) {
            __m512i most = _mm512_abs_epi64(b.acc[h][0]);
            DSP_UNROLL
            for (int j = 1; j < S; ++j) most = _mm512_max_epi64(most, _mm512_abs_epi64(b.acc[h][j]));
            over |= _mm512_cmpgt_epi64_mask(most, _mm512_load_si512(limits.lane + 8 * h));
        }
        if (over != 0) return false;
    }
    if (!job.master->h.unity) RunEntry<M, H, S, true, Events>(*job.master, job, s0, b);
    if (job.tap != nullptr) TapBlock<H, S>(job, s0, b);
    StoreBlock<H, S>(job, s0, b);
    return true;
}

template <Sum M, int H, int S>
bool RunSamples(const JobI32& job, std::uint32_t s0, std::int32_t firstEvent, const RampSums& ramps,
                const SumLimits& limits) {
    bool done = static_cast<std::int64_t>(s0) + S < firstEvent ? RunSamples<M, H, S, false>(job, s0, ramps, limits)
                                                               : RunSamples<M, H, S, true>(job, s0, ramps, limits);
    // A bounded block whose final sums were too large to prove anything is
    // checked instead.
    if constexpr (M == Sum::Bounded)
        if (!done) done = RunSamples<Sum::Checked, H, S>(job, s0, firstEvent, ramps, limits);
    return done;
}

template <Sum M, int H>
bool RunSpan(const JobI32& job, std::uint32_t s0, std::uint32_t end, std::int32_t firstEvent, const RampSums& ramps,
             const SumLimits& limits) {
    // Blocks of 8 samples, then the rest one by one.
    for (; s0 + kBlockSamples <= end; s0 += kBlockSamples)
        if (!RunSamples<M, H, kBlockSamples>(job, s0, firstEvent, ramps, limits)) return false;
    for (; s0 < end; ++s0)
        if (!RunSamples<M, H, 1>(job, s0, firstEvent, ramps, limits)) return false;
    return true;
}

// How the sums of a window are formed. Per column, |(g x in) >> 24| <= g x
// |in| / 2^24 + 1; B, the sum of these over the columns, is at most
// sum / 2^16 + entries with sum the sum of g x ceil(|in| / 256) (amplitudes
// rounded up to a multiple of 256 so that the products fit 64 bits). Proved
// where B < 2^31 in every lane; bounded where B <= 3 x 2^30 in every lane
// (the final sums may then reach 2^30 in magnitude), with the limits of the
// final sums in `limits`; else checked. Bounded only where `bounded` allows.
template <int H>
Sum WindowForm(const JobI32& job, const __m512i (&sum)[H], bool bounded, SumLimits& limits) {
    // sum / 2^16 + entries < 2^31
    const long long proved = (0x7FFFFFFFLL - job.entryCount - 1) << 16;
    __mmask8 over = 0;
    DSP_UNROLL
    for (int h = 0; h < H; ++h) over |= _mm512_cmpgt_epi64_mask(sum[h], _mm512_set1_epi64(proved));
    if (over == 0) return Sum::Proved;
    if (!bounded) return Sum::Checked;
    // B rounded up to an integer; the limit of |final sum| is 2^32 - 2 - B.
    const __m512i entries = _mm512_set1_epi64(job.entryCount);
    const __m512i most = _mm512_set1_epi64(3LL << 30);
    const __m512i top = _mm512_set1_epi64((1LL << 32) - 2);
    over = 0;
    DSP_UNROLL
    for (int h = 0; h < H; ++h) {
        const __m512i b = _mm512_add_epi64(_mm512_srli_epi64(_mm512_add_epi64(sum[h], _mm512_set1_epi64(0xFFFF)), 16),
                                           entries);
        over |= _mm512_cmpgt_epi64_mask(b, most);
        _mm512_store_si512(limits.lane + 8 * h, _mm512_sub_epi64(top, b));
    }
    return over == 0 ? Sum::Bounded : Sum::Checked;
}

// Windows whose forms are found in one pass over the entries.
constexpr std::uint32_t kWindowsPerPass = 4;

// The forms of windows w0 .. w0 + count - 1 (count <= K) of the `windows`
// in the period: each entry's bounds are read once for all.
template <int H, std::uint32_t K>
void WindowForms(const JobI32& job, std::uint32_t w0, std::uint32_t count, std::uint32_t windows, bool bounded,
                 Sum (&forms)[kWindowsPerPass], SumLimits (&limits)[kWindowsPerPass]) {
    static_assert(K <= kWindowsPerPass);
    // Windows past the period's last repeat it, so that the pass has no
    // branches; their results are not used.
    const std::uint32_t* amplitude[K];
    for (std::uint32_t k = 0; k < K; ++k)
        amplitude[k] = job.amplitude + std::uint64_t{w0 + k < windows ? w0 + k : windows - 1} * job.columns;
    __m512i sum[K][H];
    DSP_UNROLL
    for (std::uint32_t k = 0; k < K; ++k)
        DSP_UNROLL
        for (int h = 0; h < H; ++h) sum[k][h] = _mm512_setzero_si512();
    for (std::uint32_t n = 0; n < job.entryCount; ++n) {
        const EntryI32& e = job.entries[n];
        __m512i bound[H];
        DSP_UNROLL
        for (int h = 0; h < H; ++h) bound[h] = _mm512_load_si512(e.bound + 8 * h);
        DSP_UNROLL
        for (std::uint32_t k = 0; k < K; ++k) {
            const __m512i a = _mm512_set1_epi64((std::uint64_t{amplitude[k][e.h.column]} + 255) >> 8);
            DSP_UNROLL
            for (int h = 0; h < H; ++h) sum[k][h] = _mm512_add_epi64(sum[k][h], _mm512_mul_epu32(bound[h], a));
        }
    }
    DSP_UNROLL
    for (std::uint32_t k = 0; k < K; ++k)
        if (k < count) forms[k] = WindowForm<H>(job, sum[k], bounded, limits[k]);
}

template <int H, bool Saturate>
bool RunPeriod(const JobI32& job) {
    std::int32_t firstEvent = kNoEvent;
    RampSums ramps;
    for (std::uint32_t k = 0; k < EntryI32::kLanes; ++k) ramps.gain[k] = ramps.step[k] = 0;
    for (std::uint32_t n = 0; n <= job.entryCount; ++n) {
        const EntryI32& e = n < job.entryCount ? job.entries[n] : *job.master;
        if (!e.h.ramping) continue;
        if (e.h.firstEvent < firstEvent) firstEvent = e.h.firstEvent;
        if (n == job.entryCount) continue;
        for (std::uint32_t k = 0; k < EntryI32::kLanes; ++k) {
            ramps.gain[k] += e.gain[job.parity][k];
            ramps.step[k] += e.step[k];
        }
    }
    SumLimits limits[kWindowsPerPass];
    if (Saturate) return RunSpan<Sum::Saturating, H>(job, 0, job.frames, firstEvent, ramps, limits[0]);
    // A bounded block that fails runs again checked; the gains of ramping
    // columns have moved on by then, so such plans are not bounded.
    bool columnsRamp = false;
    for (std::uint32_t n = 0; n < job.entryCount; ++n) columnsRamp |= job.entries[n].h.ramping != 0;
    constexpr std::uint32_t kWindow = kBlockSamples * kWindowBlocks;
    const std::uint32_t windows = (job.frames + kWindow - 1) / kWindow;
    Sum forms[kWindowsPerPass];
    for (std::uint32_t w = 0; w < windows; ++w) {
        const std::uint32_t k = w % kWindowsPerPass;
        if (k == 0) {
            const std::uint32_t count = windows - w < kWindowsPerPass ? windows - w : kWindowsPerPass;
            if (count == 1)
                WindowForms<H, 1>(job, w, count, windows, !columnsRamp, forms, limits);
            else if (count == 2)
                WindowForms<H, 2>(job, w, count, windows, !columnsRamp, forms, limits);
            else
                WindowForms<H, kWindowsPerPass>(job, w, count, windows, !columnsRamp, forms, limits);
        }
        const std::uint32_t s0 = w * kWindow;
        const std::uint32_t end = job.frames - s0 < kWindow ? job.frames : s0 + kWindow;
        bool done = false;
        switch (forms[k]) {
        case Sum::Proved: done = RunSpan<Sum::Proved, H>(job, s0, end, firstEvent, ramps, limits[k]); break;
        case Sum::Bounded: done = RunSpan<Sum::Bounded, H>(job, s0, end, firstEvent, ramps, limits[k]); break;
        default: done = RunSpan<Sum::Checked, H>(job, s0, end, firstEvent, ramps, limits[k]); break;
        }
        if (!done) return false;
    }
    return true;
}

template <bool Saturate>
bool RunAnyWidth(const JobI32& job) {
    return job.rows > 8 ? RunPeriod<2, Saturate>(job) : RunPeriod<1, Saturate>(job);
}

bool Advance(EntryI32& e, std::uint32_t frames) {
    if (!e.h.ramping) return false;
    const __m512i n = _mm512_set1_epi64(frames);
    for (std::uint32_t h = 0; h < EntryI32::kLanes / 8; ++h) {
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

void PrepareInputsI32Avx512(const std::int32_t* const* in, std::uint32_t count, std::uint64_t* out,
                            std::uint32_t* amplitude, std::uint32_t frames) {
    static_assert(kBlockSamples == 8);
    constexpr std::uint32_t kWindow = kBlockSamples * kWindowBlocks;
    const __m512i flip = _mm512_set1_epi64(0x80000000LL);
    const std::uint64_t groupStride = std::uint64_t{count} * 8;
    for (std::uint32_t w = 0; w * kWindow < frames; ++w, amplitude += count) {
        for (std::uint32_t c = 0; c < count; ++c) {
            if (in[c] == nullptr) continue;
            __m256i peak = _mm256_setzero_si256();
            for (std::uint32_t g = 0; g < kWindowBlocks; ++g) {
                const std::uint32_t i = w * kWindow + g * kBlockSamples;
                if (i >= frames) break;
                const std::uint32_t n = frames - i < 8 ? frames - i : 8;
                const __mmask8 mask = static_cast<__mmask8>((1u << n) - 1u);
                const __m256i v = _mm256_maskz_loadu_epi32(mask, in[c] + i);
                // |INT32_MIN| reads as 2^31 unsigned.
                peak = _mm256_max_epu32(peak, _mm256_abs_epi32(v));
                std::uint64_t* dst = out + (i / kBlockSamples) * groupStride + std::uint64_t{c} * 8;
                _mm512_store_si512(dst, _mm512_slli_epi64(_mm512_xor_si512(_mm512_cvtepu32_epi64(v), flip), 20));
            }
            __m128i m = _mm_max_epu32(_mm256_castsi256_si128(peak), _mm256_extracti128_si256(peak, 1));
            m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0x4E));
            m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0xB1));
            amplitude[c] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
        }
    }
}

}  // namespace dspmixer::lanes
