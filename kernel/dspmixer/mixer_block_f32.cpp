// Float row-block kernel (AVX-512). See mixer_lanes.h for the block model.
//
// Every output sample is the same chain of operations as the per-sample
// definition: +0, then fma(gain, input, sum) for each active column in column
// order with that sample's gain (a zero gain leaves the sum alone: such lanes
// are masked off), then the master (gain x sum, or +0 when the gain is 0).
// Ramps are advanced by the same float additions, sample after sample, lane
// by lane.
//
// Built with AVX-512 code generation and called only on processors that have
// it; nothing here is shared with other translation units but the plain data
// of mixer_lanes.h.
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

constexpr int kBlockSamples = 8;  // samples of one register block

// Lanes of a ramping gain (current cur, per-sample step) that are non-zero at
// each of the next m samples (1 <= m). A gain moving away from zero (or
// standing) never reaches it. One moving towards zero stays clear of it while
// |cur| exceeds twice the distance it can travel: the m additions move it by
// at most m |step| plus a relative rounding error of 2^-24 per addition.
inline __mmask16 StaysNonZero(__m512 cur, __m512 step, float m, __mmask16* standsAtZero) {
    const __m512 zero = _mm512_setzero_ps();
    const __mmask16 curZero = _mm512_cmp_ps_mask(cur, zero, _CMP_EQ_OQ);
    const __mmask16 stepZero = _mm512_cmp_ps_mask(step, zero, _CMP_EQ_OQ);
    const __mmask16 curNeg = _mm512_cmp_ps_mask(cur, zero, _CMP_LT_OQ);
    const __mmask16 stepNeg = _mm512_cmp_ps_mask(step, zero, _CMP_LT_OQ);
    const __mmask16 away = static_cast<__mmask16>(~(curNeg ^ stepNeg) | curZero | stepZero);
    const __m512 absMask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
    const __m512 reach = _mm512_mul_ps(_mm512_and_ps(step, absMask), _mm512_set1_ps(2.0f * m));
    const __m512 margin = _mm512_mul_ps(_mm512_and_ps(cur, absMask), _mm512_set1_ps(1.0f - m * 0x1p-22f));
    const __mmask16 clear = _mm512_cmp_ps_mask(margin, reach, _CMP_GT_OQ);
    *standsAtZero = static_cast<__mmask16>(curZero & stepZero);
    return static_cast<__mmask16>((away & static_cast<__mmask16>(~*standsAtZero)) | clear);
}

// Adds one column into the register block.
struct AddColumn {
    const float* x;
    template <int H, int S>
    __attribute__((always_inline)) void Apply(__m512 (&acc)[H][S], int j, int h, __m512 gain, __mmask16 k) const {
        acc[h][j] = _mm512_mask3_fmadd_ps(gain, _mm512_set1_ps(x[j]), acc[h][j], k);
    }
    template <int H, int S>
    __attribute__((always_inline)) void ApplyAll(__m512 (&acc)[H][S], int j, int h, __m512 gain) const {
        acc[h][j] = _mm512_fmadd_ps(gain, _mm512_set1_ps(x[j]), acc[h][j]);
    }
};

// Applies the master gain.
struct ApplyMaster {
    template <int H, int S>
    __attribute__((always_inline)) void Apply(__m512 (&acc)[H][S], int j, int h, __m512 gain, __mmask16 k) const {
        acc[h][j] = _mm512_maskz_mul_ps(k, gain, acc[h][j]);
    }
    template <int H, int S>
    __attribute__((always_inline)) void ApplyAll(__m512 (&acc)[H][S], int j, int h, __m512 gain) const {
        acc[h][j] = _mm512_mul_ps(gain, acc[h][j]);
    }
};

// Before the first register block of a period: which lanes of a ramping
// entry take part without a per-sample test until its first ramp ends, and
// whether any lane needs the test. The answer holds for the samples it was
// worked out for, up to four periods ahead.
void PrepareRamp(EntryF32& e, const JobF32& job) {
    if (e.h.activeFor >= job.frames) {
        e.h.activeFor -= job.frames;
        return;
    }
    const std::uint32_t untilEvent = static_cast<std::uint32_t>(e.h.firstEvent) - 1u;
    const std::uint32_t ahead = 4 * job.frames;
    const std::uint32_t m = untilEvent < ahead ? untilEvent : ahead;
    std::uint32_t active = 0;
    std::uint32_t zero = 0;
    if (m > 0) {
        for (std::uint32_t h = 0; h * 16 < job.rows; ++h) {
            __mmask16 standing = 0;
            const __m512 cur = _mm512_load_ps(e.gain[job.parity] + 16 * h);
            const __m512 step = _mm512_load_ps(e.step + 16 * h);
            active |= std::uint32_t{StaysNonZero(cur, step, static_cast<float>(m), &standing)} << (16 * h);
            zero |= std::uint32_t{standing} << (16 * h);
        }
    }
    const std::uint32_t lanes = job.rows == 32 ? 0xFFFFFFFFu : (1u << job.rows) - 1u;
    e.h.active = active;
    e.h.tested = ((active | zero) & lanes) != lanes ? 1 : 0;
    e.h.activeFor = m > job.frames ? m - job.frames : 0;
}

// A settled entry (no lane ramps) over the register block.
template <int H, int S, typename Op>
__attribute__((always_inline)) inline void SettledEntry(const EntryF32& e, __m512 (&acc)[H][S], const Op& op) {
    __m512 g[H];
    DSP_UNROLL
    for (int h = 0; h < H; ++h) g[h] = _mm512_load_ps(e.gain[0] + 16 * h);
    if (e.h.dense) {
        // No lane is zero (lanes past the block's rows are never stored).
        DSP_UNROLL
        for (int j = 0; j < S; ++j)
            DSP_UNROLL
            for (int h = 0; h < H; ++h) op.template ApplyAll<H, S>(acc, j, h, g[h]);
        return;
    }
    __mmask16 k[H];
    DSP_UNROLL
    for (int h = 0; h < H; ++h) k[h] = static_cast<__mmask16>(e.h.active >> (16 * h));
    DSP_UNROLL
    for (int j = 0; j < S; ++j)
        DSP_UNROLL
        for (int h = 0; h < H; ++h) op.template Apply<H, S>(acc, j, h, g[h], k[h]);
}

// One entry over samples s0 + 1 .. s0 + S of the period (1-based, as the ramp
// counts them). Events: some ramp may end in this span (else the cheaper
// form is known to hold for every entry). No calls here: every vector
// register is lost across one.
template <int H, int S, bool Events, typename Op>
__attribute__((always_inline)) inline void RunEntry(EntryF32& e, const JobF32& job, std::uint32_t s0,
                                                    __m512 (&acc)[H][S], const Op& op) {
    if (!e.h.ramping) {
        SettledEntry<H, S>(e, acc, op);
        return;
    }
    const std::uint32_t readSlot = s0 == 0 ? job.parity : job.parity ^ 1u;
    __m512 cur[H];
    __m512 st[H];
    DSP_UNROLL
    for (int h = 0; h < H; ++h) {
        cur[h] = _mm512_load_ps(e.gain[readSlot] + 16 * h);
        st[h] = _mm512_load_ps(e.step + 16 * h);
    }
    if (Events && static_cast<std::int64_t>(s0) + S >= e.h.firstEvent) {
        // The ramp step of every lane, sample by sample: a lane with more
        // than k samples left adds its step, the lane with exactly k takes
        // its target, the others stay.
        DSP_UNROLL
        for (int j = 0; j < S; ++j) {
            const __m512i k = _mm512_set1_epi32(static_cast<int>(s0) + j + 1);
            DSP_UNROLL
            for (int h = 0; h < H; ++h) {
                const __m512i left = _mm512_load_si512(e.left + 16 * h);
                cur[h] = _mm512_mask_add_ps(cur[h], _mm512_cmpgt_epi32_mask(left, k), cur[h], st[h]);
                cur[h] = _mm512_mask_mov_ps(cur[h], _mm512_cmpeq_epi32_mask(left, k), _mm512_load_ps(e.target + 16 * h));
                op.template Apply<H, S>(acc, j, h, cur[h],
                                        _mm512_cmp_ps_mask(cur[h], _mm512_setzero_ps(), _CMP_NEQ_OQ));
            }
        }
    } else if (e.h.tested) {
        // No lane ends its ramp here: lanes that do not ramp have step 0,
        // which leaves their gain as it is. One lane group at a time keeps
        // the ramp in a single register.
        DSP_UNROLL
        for (int h = 0; h < H; ++h)
            DSP_UNROLL
            for (int j = 0; j < S; ++j) {
                cur[h] = _mm512_add_ps(cur[h], st[h]);
                op.template Apply<H, S>(acc, j, h, cur[h],
                                        _mm512_cmp_ps_mask(cur[h], _mm512_setzero_ps(), _CMP_NEQ_OQ));
            }
    } else {
        DSP_UNROLL
        for (int h = 0; h < H; ++h) {
            const __mmask16 k = static_cast<__mmask16>(e.h.active >> (16 * h));
            DSP_UNROLL
            for (int j = 0; j < S; ++j) {
                cur[h] = _mm512_add_ps(cur[h], st[h]);
                op.template Apply<H, S>(acc, j, h, cur[h], k);
            }
        }
    }
    const std::uint32_t writeSlot = job.parity ^ 1u;
    DSP_UNROLL
    for (int h = 0; h < H; ++h) _mm512_store_ps(e.gain[writeSlot] + 16 * h, cur[h]);
}

// Stores samples s0 .. s0 + S - 1 of the block's rows: lane r of acc[h][j]
// is sample j of row 16 h + r.
template <int H, int S>
__attribute__((always_inline)) inline void StoreBlock(const JobF32& job, std::uint32_t s0, __m512 (&acc)[H][S]) {
    const __mmask8 lowMask = static_cast<__mmask8>((1u << (S < 4 ? S : 4)) - 1u);
    const __mmask8 highMask = static_cast<__mmask8>(S > 4 ? (1u << (S - 4)) - 1u : 0u);
    DSP_UNROLL
    for (int h = 0; h < H; ++h) {
        __m512 a[8];
        DSP_UNROLL
        for (int j = 0; j < 8; ++j) a[j] = j < S ? acc[h][j] : _mm512_setzero_ps();
        // 4 x 4 transposes inside each 128-bit lane: b[i] lane L holds
        // samples 0-3 of row 4 L + i, c[i] samples 4-7.
        __m512 b[4];
        __m512 c[4];
        for (int half = 0; half < 2; ++half) {
            const __m512* q = a + 4 * half;
            const __m512 t0 = _mm512_unpacklo_ps(q[0], q[1]);
            const __m512 t1 = _mm512_unpackhi_ps(q[0], q[1]);
            const __m512 t2 = _mm512_unpacklo_ps(q[2], q[3]);
            const __m512 t3 = _mm512_unpackhi_ps(q[2], q[3]);
            __m512* out = half == 0 ? b : c;
            out[0] = _mm512_shuffle_ps(t0, t2, 0x44);
            out[1] = _mm512_shuffle_ps(t0, t2, 0xEE);
            out[2] = _mm512_shuffle_ps(t1, t3, 0x44);
            out[3] = _mm512_shuffle_ps(t1, t3, 0xEE);
            if (S <= 4) break;
        }
        const std::uint32_t first = 16u * h;
        const std::uint32_t rows = job.rows - first < 16u ? job.rows - first : 16u;
        for (std::uint32_t r = 0; r < rows; ++r) {
            float* out = job.outputs[first + r] + s0;
            const int i = static_cast<int>(r & 3);
            __m128 lo;
            __m128 hi = _mm_setzero_ps();
            switch (r >> 2) {
            case 0:
                lo = _mm512_extractf32x4_ps(b[i], 0);
                if (S > 4) hi = _mm512_extractf32x4_ps(c[i], 0);
                break;
            case 1:
                lo = _mm512_extractf32x4_ps(b[i], 1);
                if (S > 4) hi = _mm512_extractf32x4_ps(c[i], 1);
                break;
            case 2:
                lo = _mm512_extractf32x4_ps(b[i], 2);
                if (S > 4) hi = _mm512_extractf32x4_ps(c[i], 2);
                break;
            default:
                lo = _mm512_extractf32x4_ps(b[i], 3);
                if (S > 4) hi = _mm512_extractf32x4_ps(c[i], 3);
                break;
            }
            if (S >= 4)
                _mm_storeu_ps(out, lo);
            else
                _mm_mask_storeu_ps(out, lowMask, lo);
            if (S == 8)
                _mm_storeu_ps(out + 4, hi);
            else if (S > 4)
                _mm_mask_storeu_ps(out + 4, highMask, hi);
        }
    }
}

// The sample of the span [s0, s0 + S) after which a meter block completes,
// or -1.
template <int S>
__attribute__((always_inline)) inline int TapCut(const MeterTap& t, std::uint32_t s0) {
    if (s0 + S < t.firstClose) return -1;
    const std::uint32_t d = (s0 + S - t.firstClose) % MeterTap::kBlockLength;
    return d < static_cast<std::uint32_t>(S) ? S - 1 - static_cast<int>(d) : -1;
}

// Feeds the rows' meters with samples s0 .. s0 + S - 1 (lane r of acc[h][j]
// is sample j of row 16 h + r): squares of the even and of the odd lanes of
// each lane group summed in 64 bits, apart (64-bit products of 32-bit
// lanes); the open sums and the completed blocks are in row order.
template <int H, int S>
__attribute__((always_inline)) inline void TapBlock(const JobF32& job, std::uint32_t s0, __m512 (&acc)[H][S]) {
    MeterTap& t = *job.tap;
    const int cut = TapCut<S>(t, s0);
    // Rows 0-7 and 8-15 of a group to its even and odd rows, and back.
    const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    const __m512i first = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i second = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    __m512i sum[H][2];
    DSP_UNROLL
    for (int h = 0; h < H; ++h) {
        const __m512i low = _mm512_load_si512(t.open + 16 * h);
        const __m512i high = _mm512_load_si512(t.open + 16 * h + 8);
        sum[h][0] = _mm512_permutex2var_epi64(low, even, high);
        sum[h][1] = _mm512_permutex2var_epi64(low, odd, high);
    }
    DSP_UNROLL
    for (int j = 0; j < S; ++j) {
        DSP_UNROLL
        for (int h = 0; h < H; ++h) {
            const __m512i x = meters::MeterScaled(acc[h][j]);
            const __m512i high = _mm512_srli_epi64(x, 32);
            sum[h][0] = _mm512_add_epi64(sum[h][0], _mm512_mul_epi32(x, x));
            sum[h][1] = _mm512_add_epi64(sum[h][1], _mm512_mul_epi32(high, high));
        }
        if (j == cut) {
            std::int64_t* closed = t.closed + std::uint64_t{t.rounds} * MeterTap::kLanes;
            ++t.rounds;
            DSP_UNROLL
            for (int h = 0; h < H; ++h) {
                _mm512_store_si512(closed + 16 * h, _mm512_permutex2var_epi64(sum[h][0], first, sum[h][1]));
                _mm512_store_si512(closed + 16 * h + 8, _mm512_permutex2var_epi64(sum[h][0], second, sum[h][1]));
                sum[h][0] = sum[h][1] = _mm512_setzero_si512();
            }
        }
    }
    DSP_UNROLL
    for (int h = 0; h < H; ++h) {
        _mm512_store_si512(t.open + 16 * h, _mm512_permutex2var_epi64(sum[h][0], first, sum[h][1]));
        _mm512_store_si512(t.open + 16 * h + 8, _mm512_permutex2var_epi64(sum[h][0], second, sum[h][1]));
    }
}

// Ramping columns that take the fast form (no ramp ends in the span, no lane
// needs a per-sample test), two side by side: a ramp is a chain of dependent
// additions, and two chains interleaved keep the adder and the multiply-adds
// busy together. Three would not leave registers for the 16 sums of a
// 32-row block (measured: the spills cost more than the third chain gains).
template <int H, int S, bool Events>
__attribute__((always_inline)) inline bool FastRamp(const EntryF32& e, std::uint32_t s0) {
    return e.h.ramping && !e.h.tested && !(Events && static_cast<std::int64_t>(s0) + S >= e.h.firstEvent);
}

template <int H, int S, int K>
__attribute__((always_inline)) inline void RunFastRamps(EntryF32* const (&e)[K], const JobF32& job, std::uint32_t s0,
                                                        __m512 (&acc)[H][S]) {
    const std::uint32_t readSlot = s0 == 0 ? job.parity : job.parity ^ 1u;
    __m512 cur[K][H];
    const float* x[K];
    DSP_UNROLL
    for (int k = 0; k < K; ++k) {
        x[k] = job.sources[e[k]->h.column] + s0;
        DSP_UNROLL
        for (int h = 0; h < H; ++h) cur[k][h] = _mm512_load_ps(e[k]->gain[readSlot] + 16 * h);
    }
    DSP_UNROLL
    for (int j = 0; j < S; ++j)
        DSP_UNROLL
        for (int k = 0; k < K; ++k) {
            const __m512 xb = _mm512_set1_ps(x[k][j]);
            DSP_UNROLL
            for (int h = 0; h < H; ++h) {
                cur[k][h] = _mm512_add_ps(cur[k][h], _mm512_load_ps(e[k]->step + 16 * h));
                acc[h][j] = _mm512_mask3_fmadd_ps(cur[k][h], xb, acc[h][j],
                                                  static_cast<__mmask16>(e[k]->h.active >> (16 * h)));
            }
        }
    const std::uint32_t writeSlot = job.parity ^ 1u;
    DSP_UNROLL
    for (int k = 0; k < K; ++k)
        DSP_UNROLL
        for (int h = 0; h < H; ++h) _mm512_store_ps(e[k]->gain[writeSlot] + 16 * h, cur[k][h]);
}

// Ramps: some column entry ramps (else the loop holds settled columns only,
// the steady state, which then compiles to the tightest loop).
template <int H, int S, bool Events, bool Ramps>
__attribute__((noinline)) void RunSamples(const JobF32& job, std::uint32_t s0) {
    __m512 acc[H][S];
    DSP_UNROLL
    for (int h = 0; h < H; ++h)
        DSP_UNROLL
        for (int j = 0; j < S; ++j) acc[h][j] = _mm512_setzero_ps();
    if constexpr (Ramps) {
        for (std::uint32_t n = 0; n < job.entryCount;) {
            EntryF32* e = &job.entries[n];
            if (FastRamp<H, S, Events>(*e, s0) && n + 1 < job.entryCount && FastRamp<H, S, Events>(e[1], s0)) {
                EntryF32* const two[2] = {e, e + 1};
                RunFastRamps<H, S, 2>(two, job, s0, acc);
                n += 2;
                continue;
            }
            RunEntry<H, S, Events>(*e, job, s0, acc, AddColumn{job.sources[e->h.column] + s0});
            ++n;
        }
    } else {
        // Settled columns only: no ramp to test.
        const EntryF32* const end = job.entries + job.entryCount;
        for (const EntryF32* e = job.entries; e != end; ++e)
            SettledEntry<H, S>(*e, acc, AddColumn{job.sources[e->h.column] + s0});
    }
    if (!job.master->h.unity) RunEntry<H, S, Events>(*job.master, job, s0, acc, ApplyMaster{});
    if (job.tap != nullptr) TapBlock<H, S>(job, s0, acc);
    StoreBlock<H, S>(job, s0, acc);
}

template <int H, int S>
void RunSamples(const JobF32& job, std::uint32_t s0, std::int32_t firstEvent, bool ramps) {
    const bool events = static_cast<std::int64_t>(s0) + S >= firstEvent;
    if (!ramps)
        events ? RunSamples<H, S, true, false>(job, s0) : RunSamples<H, S, false, false>(job, s0);
    else
        events ? RunSamples<H, S, true, true>(job, s0) : RunSamples<H, S, false, true>(job, s0);
}

template <int H>
void RunPeriod(const JobF32& job) {
    // Ramping entries: the lanes of their fast form, and the first sample
    // at which any ramp of the block ends.
    std::int32_t firstEvent = kNoEvent;
    bool ramps = false;
    for (std::uint32_t n = 0; n <= job.entryCount; ++n) {
        EntryF32& e = n < job.entryCount ? job.entries[n] : *job.master;
        if (!e.h.ramping) continue;
        ramps |= n < job.entryCount;
        PrepareRamp(e, job);
        if (e.h.firstEvent < firstEvent) firstEvent = e.h.firstEvent;
    }
    // Blocks of 8 samples, then the rest one by one.
    std::uint32_t s0 = 0;
    for (; s0 + kBlockSamples <= job.frames; s0 += kBlockSamples)
        RunSamples<H, kBlockSamples>(job, s0, firstEvent, ramps);
    for (; s0 < job.frames; ++s0) RunSamples<H, 1>(job, s0, firstEvent, ramps);
}

// After the period: ramp lengths move on by the period's samples.
bool Advance(EntryF32& e, std::uint32_t frames) {
    if (!e.h.ramping) return false;
    const __m512i n = _mm512_set1_epi32(static_cast<int>(frames));
    for (std::uint32_t h = 0; h < EntryF32::kLanes / 16; ++h) {
        const __m512i left = _mm512_load_si512(e.left + 16 * h);
        _mm512_store_si512(e.left + 16 * h, _mm512_max_epi32(_mm512_sub_epi32(left, n), _mm512_setzero_si512()));
    }
    const bool event = e.h.firstEvent <= static_cast<std::int32_t>(frames);
    if (e.h.firstEvent != kNoEvent) e.h.firstEvent = event ? 0 : e.h.firstEvent - static_cast<std::int32_t>(frames);
    return event;
}

}  // namespace

JobResult MixBlockF32Avx512(const JobF32& job) {
    if (job.rows > 16)
        RunPeriod<2>(job);
    else
        RunPeriod<1>(job);
    bool event = false;
    for (std::uint32_t n = 0; n < job.entryCount; ++n) event |= Advance(job.entries[n], job.frames);
    event |= Advance(*job.master, job.frames);
    return {true, event};
}

}  // namespace dspmixer::lanes
