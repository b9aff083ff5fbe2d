// Level meters, sixteen at a time (AVX-512): the same integer fixed-point
// steps as dsp_meter.cpp, one meter per 32-bit lane, so every level comes out
// bit for bit as the one-meter code gives it.
//
// Built with AVX-512 code generation and called only on processors that have
// it; nothing here is shared with other translation units but dsp_meter.h's
// plain data and declarations.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "dsp_meter.h"
#include "dsp_meter_avx512.h"
#include "dsp_meter_batch.h"

// Arrays indexed by these loops' counters are fully unrolled, every element
// in its own register.
#define DSP_UNROLL _Pragma("GCC unroll 16")

// GCC 12 reports the self-initialised placeholder vectors inside its own
// AVX-512 intrinsics as uninitialised where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace dspmixer::meters {
namespace {

using V = __m512i;

inline V Set(int v) { return _mm512_set1_epi32(v); }

inline V High16(V v) { return _mm512_srai_epi32(v, 16); }
inline V Low16Signed(V v) { return _mm512_srai_epi32(_mm512_slli_epi32(v, 16), 16); }
inline V Sat16(V v) { return _mm512_max_epi32(_mm512_min_epi32(v, Set(32767)), Set(-32768)); }

// Left shifts that bring the highest set bit of a positive value to bit 30.
inline V NormalisationCount(V positive) { return _mm512_sub_epi32(_mm512_lzcnt_epi32(positive), Set(1)); }

// x << s for s >= 0, x >> -s (arithmetic) otherwise.
inline V ShiftBy(V x, V s) {
    const __mmask16 left = _mm512_cmpge_epi32_mask(s, _mm512_setzero_si512());
    return _mm512_mask_blend_epi32(left, _mm512_srav_epi32(x, _mm512_sub_epi32(_mm512_setzero_si512(), s)),
                                   _mm512_sllv_epi32(x, s));
}

// Slopes -1/(2 sqrt(x)) in Q15 for x = i/32, i = 8..31 (as dsp_meter.cpp).
alignas(64) const std::int32_t kSqrtSlope[32] = {
    0,      0,      0,      0,      0,      0,      0,      0,
    -32768, -30893, -29308, -27944, -26754, -25705, -24770, -23930,
    -23170, -22478, -21845, -21262, -20724, -20224, -19759, -19325,
    -18918, -18536, -18176, -17836, -17515, -17210, -16921, -16646};

// N square roots side by side: each is a chain of four dependent correction
// steps, so the steps of the N chains are interleaved and overlap.
//
// The steps are those of dsp_meter.cpp without the saturation that cannot
// occur. Over every positive input (an exhaustive run of the one-meter steps
// shows it; a test checks this code against the one-meter code for every
// input a block value can give it) y stays in [2^30 - 2^25, 2^31 - 1] and
// high16(y) above 15000, so high16(y)^2 x 2 never saturates, r = that - xq31
// lies well inside 32 bits, and high16(r) x t x 2 is far from -2^31; only
// the final addition reaches past 2^31 - 1 (and never 2^32), so it saturates
// as an unsigned minimum. r >> 16 is taken as (high16(y)^2 - xq31 / 2) >> 15,
// the same value.
template <int N>
__attribute__((always_inline)) inline void FixedSqrtN(V (&x)[N]) {
    __mmask16 positive[N];
    V s[N], y[N], t2[N], half[N];
    DSP_UNROLL
    for (int i = 0; i < N; ++i) {
        positive[i] = _mm512_cmpgt_epi32_mask(x[i], _mm512_setzero_si512());
        const V xp = _mm512_mask_blend_epi32(positive[i], Set(1), x[i]);
        const V n = NormalisationCount(xp);
        s[i] = _mm512_srai_epi32(_mm512_sub_epi32(n, Set(16)), 1);
        const V xn = ShiftBy(xp, _mm512_add_epi32(s[i], s[i]));
        y[i] = _mm512_slli_epi32(_mm512_srai_epi32(_mm512_add_epi32(xn, Set(0x8000)), 1), 16);
        const V index = _mm512_and_si512(_mm512_srai_epi32(xn, 10), Set(31));
        const V t = _mm512_permutex2var_epi32(_mm512_load_si512(kSqrtSlope), index, _mm512_load_si512(kSqrtSlope + 16));
        t2[i] = _mm512_add_epi32(t, t);
        half[i] = _mm512_slli_epi32(xn, 15);  // xq31 / 2
    }
    for (int k = 0; k < 4; ++k)
        DSP_UNROLL
        for (int i = 0; i < N; ++i) {
            const V hy = High16(y[i]);
            const V hr = _mm512_srai_epi32(_mm512_sub_epi32(_mm512_mullo_epi32(hy, hy), half[i]), 15);
            y[i] = _mm512_min_epu32(_mm512_add_epi32(y[i], _mm512_mullo_epi32(hr, t2[i])), Set(0x7FFFFFFF));
        }
    DSP_UNROLL
    for (int i = 0; i < N; ++i) {
        const V result = High16(ShiftBy(y[i], _mm512_sub_epi32(_mm512_setzero_si512(), s[i])));
        x[i] = _mm512_maskz_mov_epi32(positive[i], result);
    }
}

V FixedLog2(V a) {
    const __mmask16 positive = _mm512_cmpgt_epi32_mask(a, _mm512_setzero_si512());
    const V ap = _mm512_mask_blend_epi32(positive, Set(1), a);
    const V n = NormalisationCount(ap);
    const V k = _mm512_sub_epi32(Set(30), n);
    const V rest = _mm512_sub_epi32(ap, _mm512_sllv_epi32(Set(1), k));
    const V frac = _mm512_sllv_epi32(rest, _mm512_add_epi32(n, Set(1)));
    const V f = Low16Signed(_mm512_srai_epi32(_mm512_sub_epi32(frac, Set(0x40000000)), 15));
    auto term = [&](V prev, V sub) {
        const V p = _mm512_mullo_epi32(_mm512_mullo_epi32(_mm512_srai_epi32(prev, 1), f), Set(2));
        return Sat16(_mm512_sub_epi32(_mm512_srai_epi32(p, 14), sub));
    };
    const V t2 = term(f, Set(32767));
    const V t3 = term(t2, f);
    const V t4 = term(t3, t2);
    V p = _mm512_add_epi32(_mm512_mullo_epi32(f, Set(22488)), Set(808426260));
    p = _mm512_add_epi32(p, _mm512_srai_epi32(_mm512_mullo_epi32(t2, Set(-61734)), 5));
    p = _mm512_add_epi32(p, _mm512_srai_epi32(_mm512_mullo_epi32(t3, Set(56490)), 8));
    p = _mm512_add_epi32(p, _mm512_srai_epi32(_mm512_mullo_epi32(t4, Set(-7270)), 8));
    const V hi = Low16Signed(_mm512_srai_epi32(p, 16));
    const V mant = _mm512_srai_epi32(
        _mm512_add_epi32(_mm512_add_epi32(_mm512_srai_epi32(p, 1), _mm512_srai_epi32(_mm512_mullo_epi32(hi, Set(29012)), 1)),
                         Set(0x100000)),
        21);
    const V result = Low16Signed(_mm512_add_epi32(_mm512_slli_epi32(k, 9), mant));
    return _mm512_mask_blend_epi32(positive, Set(-32768), result);
}

// (v x 0x7FC0) >> shift with a 64-bit product, per 32-bit lane.
V ScaleDown(V v, int shift) {
    const V k = _mm512_set1_epi64(0x7FC0);
    const V even = _mm512_srai_epi64(_mm512_mul_epi32(v, k), shift);
    const V odd = _mm512_srai_epi64(_mm512_mul_epi32(_mm512_srli_epi64(v, 32), k), shift);
    return _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
}

// Block values from block sums (sums are never negative), N vectors of 16
// side by side: s0[i] and s1[i] hold sums 0-7 and 8-15 of vector i (64-bit,
// one per lane).
template <int N>
__attribute__((always_inline)) inline void BlockValuesN(const V (&s0)[N], const V (&s1)[N], V (&value)[N]) {
    const V evenIdx = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const V oddIdx = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    const V zero = _mm512_setzero_si512();
    __mmask16 useHigh[N], mPositive[N];
    V e[N];
    DSP_UNROLL
    for (int i = 0; i < N; ++i) {
        // The low and high 32 bits of the sums.
        const V sumLo = _mm512_permutex2var_epi32(s0[i], evenIdx, s1[i]);
        const V sumHi = _mm512_permutex2var_epi32(s0[i], oddIdx, s1[i]);
        // m = (sum / 64) >> 10 = sum >> 16 for a sum that is not negative;
        // below 2^37, so high = m >> 6 fits 31 bits.
        const V m64lo = _mm512_or_si512(_mm512_srli_epi32(sumLo, 16), _mm512_slli_epi32(sumHi, 16));  // low 32 bits of m
        const V high = _mm512_or_si512(_mm512_srli_epi32(sumLo, 22), _mm512_slli_epi32(sumHi, 10));
        const __mmask16 highSet = _mm512_cmpneq_epi32_mask(high, zero);
        const V nHigh = NormalisationCount(_mm512_mask_blend_epi32(highSet, Set(1), high));
        useHigh[i] = highSet & _mm512_cmple_epi32_mask(nHigh, Set(6));
        // Otherwise m < 2^30 and its low 32 bits are m.
        mPositive[i] = _mm512_cmpgt_epi32_mask(m64lo, zero) | useHigh[i];
        const V nLow = NormalisationCount(_mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(m64lo, zero), Set(1), m64lo));
        e[i] = _mm512_and_si512(_mm512_mask_blend_epi32(useHigh[i], nLow, nHigh), Set(~1));
        const V source = _mm512_mask_blend_epi32(useHigh[i], m64lo, high);
        value[i] = High16(_mm512_sllv_epi32(source, e[i]));
    }
    FixedSqrtN<N>(value);
    DSP_UNROLL
    for (int i = 0; i < N; ++i) {
        V v = _mm512_srav_epi32(_mm512_slli_epi32(value[i], 16), _mm512_srli_epi32(e[i], 1));
        v = _mm512_mask_blend_epi32(useHigh[i], _mm512_srai_epi32(v, 3), v);
        value[i] = _mm512_maskz_mov_epi32(mPositive[i], v);
    }
}

inline V BlockValues(V s0, V s1) {
    const V a[1] = {s0};
    const V b[1] = {s1};
    V value[1];
    BlockValuesN<1>(a, b, value);
    return value[0];
}

// The smoothing step with block values v in the lanes set in `lanes`.
//
// Without the saturation of dsp_meter.cpp, which cannot occur: block values
// are never negative, and from MeterInit's zeros every step keeps
// 0 <= lower <= v <= upper < 2^31 and lower <= smoothed <= upper, so
// upper - lower, lower + step (at most upper), upper - step (at least
// lower), v - smoothed and smoothed plus a fraction of it all stay inside
// 32 bits.
struct Smoothing {
    V lower, upper, smoothed;

    void Step(V v, __mmask16 lanes) {
        const V step = ScaleDown(_mm512_sub_epi32(upper, lower), 19);
        const V l2 = _mm512_min_epi32(_mm512_add_epi32(lower, step), v);
        const V u2 = _mm512_max_epi32(_mm512_sub_epi32(upper, step), v);
        V a2 = _mm512_add_epi32(smoothed, ScaleDown(_mm512_sub_epi32(v, smoothed), 21));
        a2 = _mm512_max_epi32(_mm512_min_epi32(a2, u2), l2);
        lower = _mm512_mask_mov_epi32(lower, lanes, l2);
        upper = _mm512_mask_mov_epi32(upper, lanes, u2);
        smoothed = _mm512_mask_mov_epi32(smoothed, lanes, a2);
    }
};

void Levels(const std::int32_t* smoothed, std::int32_t* levels, std::uint16_t lanes) {
    const V d = _mm512_srai_epi32(FixedLog2(_mm512_loadu_si512(smoothed)), 1);
    V level = _mm512_add_epi32(_mm512_srai_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(d, Set(7936)), Set(38532)), 14),
                               Set(600));
    level = _mm512_max_epi32(level, Set(kMeterFloor));
    _mm512_mask_storeu_epi32(levels, lanes, level);
}

// Samples as the meter reads them (dsp_meter_avx512.h).
inline V Scaled(const std::int32_t* x, __mmask16 mask) { return MeterScaled(_mm512_maskz_loadu_epi32(mask, x)); }
inline V Scaled(const float* x, __mmask16 mask) { return MeterScaled(_mm512_maskz_loadu_ps(mask, x)); }

// Sum of the squares of n samples (64-bit, exact).
template <typename S>
__attribute__((always_inline)) inline std::int64_t SumSquares(const S* x, std::uint32_t n) {
    V acc0 = _mm512_setzero_si512();
    V acc1 = _mm512_setzero_si512();
    std::uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const V s = Scaled(x + i, 0xFFFF);
        acc0 = _mm512_add_epi64(acc0, _mm512_mul_epi32(s, s));
        const V odd = _mm512_srli_epi64(s, 32);
        acc1 = _mm512_add_epi64(acc1, _mm512_mul_epi32(odd, odd));
    }
    if (i < n) {
        const V s = Scaled(x + i, static_cast<__mmask16>((1u << (n - i)) - 1u));
        acc0 = _mm512_add_epi64(acc0, _mm512_mul_epi32(s, s));
        const V odd = _mm512_srli_epi64(s, 32);
        acc1 = _mm512_add_epi64(acc1, _mm512_mul_epi32(odd, odd));
    }
    return _mm512_reduce_add_epi64(_mm512_add_epi64(acc0, acc1));
}

// Up to 16 meters fed the same number of samples: block sums per meter, then
// the fixed-point steps of every round of completed blocks (the first
// completed block of each meter, then the second...) for all of them at once,
// and the levels of the meters whose smoothed value moved. Each meter sees
// exactly the steps of MeterUpdate.
template <typename S>
void UpdateSixteen(RmsLevelMeter* const* meters, const S* const* samples, std::uint32_t count, std::uint32_t frames) {
    alignas(64) std::int32_t state[3][16];
    alignas(64) std::int32_t levels[16];
    // Up to four rounds of completed blocks are summed first, then their
    // block values formed side by side (they depend on the sums alone), then
    // smoothed in order.
    constexpr int kRounds = 4;
    alignas(64) std::int64_t sums[kRounds][16];
    __mmask16 completed[kRounds];
    std::uint32_t position[16];
    for (std::uint32_t i = 0; i < 16; ++i) {
        const bool used = i < count;
        state[0][i] = used ? meters[i]->lower : 0;
        state[1][i] = used ? meters[i]->upper : 0;
        state[2][i] = used ? meters[i]->smoothed : 0;
        position[i] = 0;
    }
    Smoothing smoothing{_mm512_load_si512(state[0]), _mm512_load_si512(state[1]), _mm512_load_si512(state[2])};
    __mmask16 moved = 0;
    for (bool more = true; more;) {
        int rounds = 0;
        for (; rounds < kRounds; ++rounds) {
            _mm512_store_si512(sums[rounds], _mm512_setzero_si512());
            _mm512_store_si512(sums[rounds] + 8, _mm512_setzero_si512());
            __mmask16 done = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                RmsLevelMeter* m = meters[i];
                if (frames - position[i] < m->samplesLeft) continue;
                sums[rounds][i] = m->sum + SumSquares(samples[i] + position[i], m->samplesLeft);
                position[i] += m->samplesLeft;
                m->samplesLeft = m->blockLength;
                m->sum = 0;
                done = static_cast<__mmask16>(done | (1u << i));
            }
            completed[rounds] = done;
            if (done == 0) {
                more = false;
                break;
            }
        }
        V values[kRounds];
        for (int r = 0; r < rounds; ++r)
            values[r] = BlockValues(_mm512_load_si512(sums[r]), _mm512_load_si512(sums[r] + 8));
        for (int r = 0; r < rounds; ++r) {
            smoothing.Step(values[r], completed[r]);
            moved = static_cast<__mmask16>(moved | completed[r]);
        }
    }
    _mm512_store_si512(state[0], smoothing.lower);
    _mm512_store_si512(state[1], smoothing.upper);
    _mm512_store_si512(state[2], smoothing.smoothed);
    // The level follows the smoothed value alone: meters with no completed
    // block keep theirs.
    if (moved != 0) Levels(state[2], levels, moved);
    for (std::uint32_t i = 0; i < count; ++i) {
        RmsLevelMeter* m = meters[i];
        const std::uint32_t rest = frames - position[i];
        if (rest != 0) m->sum += SumSquares(samples[i] + position[i], rest);
        m->samplesLeft -= rest;
        m->lower = state[0][i];
        m->upper = state[1][i];
        m->smoothed = state[2][i];
        if (moved & (1u << i)) m->level = static_cast<std::int16_t>(levels[i]);
    }
}

// The envelopes and smoothed values of the first n of 16 adjacent meters
// (the other lanes 0), read from the records two at a time: lower, upper
// and smoothed are words 5, 6 and 7 of a record's 8.
__attribute__((always_inline)) inline void LoadStates(const RmsLevelMeter* base, std::uint32_t n, V* lower, V* upper,
                                                     V* smoothed) {
    static_assert(sizeof(RmsLevelMeter) == 32 && offsetof(RmsLevelMeter, lower) == 20 &&
                  offsetof(RmsLevelMeter, upper) == 24 && offsetof(RmsLevelMeter, smoothed) == 28);
    const int* words = reinterpret_cast<const int*>(base);
    auto pair = [&](std::uint32_t i) {
        const __mmask16 mask = static_cast<__mmask16>((i < n ? 0x00FFu : 0u) | (i + 1 < n ? 0xFF00u : 0u));
        return _mm512_maskz_loadu_epi32(mask, words + 8 * i);
    };
    // q[k]: lower of meters 4k .. 4k + 3 in words 0-3, upper in 4-7,
    // smoothed in 8-11.
    const V pick = _mm512_setr_epi32(5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31, 0, 0, 0, 0);
    V q[4];
    DSP_UNROLL
    for (std::uint32_t k = 0; k < 4; ++k) q[k] = _mm512_permutex2var_epi32(pair(4 * k), pick, pair(4 * k + 2));
    const V envelopes = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const V values = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 0, 0, 0, 0, 0, 0, 0, 0);
    const V e01 = _mm512_permutex2var_epi32(q[0], envelopes, q[1]);
    const V e23 = _mm512_permutex2var_epi32(q[2], envelopes, q[3]);
    *lower = _mm512_shuffle_i64x2(e01, e23, 0x44);
    *upper = _mm512_shuffle_i64x2(e01, e23, 0xEE);
    *smoothed = _mm512_shuffle_i64x2(_mm512_permutex2var_epi32(q[0], values, q[1]),
                                     _mm512_permutex2var_epi32(q[2], values, q[3]), 0x44);
}

// Whether meters[0..n) (n <= 16) are adjacent records, eight pointers at a
// time.
inline bool Adjacent(RmsLevelMeter* const* meters, std::uint32_t n) {
    const V base = _mm512_set1_epi64(static_cast<long long>(reinterpret_cast<std::uintptr_t>(meters[0])));
    const V step = _mm512_setr_epi64(0, 32, 64, 96, 128, 160, 192, 224);
    bool same = true;
    for (std::uint32_t i = 0; i < n; i += 8) {
        const __mmask8 used = static_cast<__mmask8>(n - i >= 8 ? 0xFFu : (1u << (n - i)) - 1u);
        const V want = _mm512_add_epi64(base, _mm512_add_epi64(step, _mm512_set1_epi64(32ll * i)));
        const V have = _mm512_maskz_loadu_epi64(used, meters + i);
        same = same && _mm512_mask_cmpneq_epi64_mask(used, have, want) == 0;
    }
    return same;
}

// Writes samples left, sums and (with states) the envelopes and smoothed
// values of the first n of 16 adjacent meters, two records per store; the
// block length and the level are left as they are.
__attribute__((always_inline)) inline void StoreStates(RmsLevelMeter* base, std::uint32_t n, const std::int64_t* open, std::uint32_t left,
                        bool states, V lower, V upper, V smoothed) {
    int* words = reinterpret_cast<int*>(base);
    const __mmask8 lo = static_cast<__mmask8>(n >= 8 ? 0xFFu : (1u << n) - 1u);
    const __mmask8 hi = static_cast<__mmask8>(n >= 16 ? 0xFFu : n > 8 ? (1u << (n - 8)) - 1u : 0u);
    // The sums of meters 0-7 and 8-15 (two words each), and their lower and
    // upper envelopes side by side.
    const V sums[2] = {_mm512_maskz_loadu_epi64(lo, open), _mm512_maskz_loadu_epi64(hi, open + 8)};
    const V pairs = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const V envelopes[2] = {_mm512_permutex2var_epi32(lower, pairs, upper),
                            _mm512_permutex2var_epi32(lower, _mm512_add_epi32(pairs, Set(8)), upper)};
    // Record words: 1 samples left, 2-3 sum, 5 lower, 6 upper, 7 smoothed.
    const V place = _mm512_setr_epi32(0, 0, 0, 1, 0, 16, 17, 0, 0, 0, 2, 3, 0, 18, 19, 0);
    const V placeSmoothed = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    const V leftV = Set(static_cast<int>(left));
    const __mmask16 written = states ? 0xEEEE : 0x0E0E;
    DSP_UNROLL
    for (std::uint32_t k = 0; k < 8; ++k) {
        if (2 * k >= n) break;
        V x = _mm512_permutex2var_epi32(sums[k / 4], _mm512_add_epi32(place, Set(static_cast<int>(4 * (k % 4)))),
                                        envelopes[k / 4]);
        x = _mm512_mask_permutexvar_epi32(x, 0x8080, _mm512_add_epi32(placeSmoothed, Set(static_cast<int>(2 * k))),
                                          smoothed);
        x = _mm512_mask_mov_epi32(x, 0x0202, leftV);
        const __mmask16 mask = static_cast<__mmask16>(2 * k + 1 < n ? written : written & 0x00FF);
        _mm512_mask_storeu_epi32(words + 16 * k, mask, x);
    }
}

// Up to kGroups x 16 meters whose block sums were formed elsewhere: the
// steps of every completed block in order and the open block's sum. The
// groups' fixed-point chains are independent and long (square roots of four
// dependent correction steps), so each phase runs over all groups before the
// next one starts, and their chains overlap.
constexpr std::uint32_t kGroups = 4;

// Run: the meters are known to be adjacent.
template <bool Run>
void FinishGroups(RmsLevelMeter* const* meters, std::uint32_t count, const std::int64_t* closed,
                  std::uint32_t stride, std::uint32_t rounds, const std::int64_t* open, std::uint32_t frames,
                  bool levels) {
    const std::uint32_t groups = (count + 15) / 16;
    auto lanesOf = [&](std::uint32_t g) {
        const std::uint32_t n = count - 16 * g;
        return n >= 16 ? 16u : n;
    };
    // The meters of a processor's run lie next to each other: their states
    // are read and written straight in the records.
    bool adjacent[kGroups];
    for (std::uint32_t g = 0; g < groups; ++g) adjacent[g] = Run || Adjacent(meters + 16 * g, lanesOf(g));
    V lower[kGroups], upper[kGroups], smoothed[kGroups];
    if (rounds != 0) {
        for (std::uint32_t g = 0; g < groups; ++g) {
            const std::uint32_t n = lanesOf(g);
            if (adjacent[g]) {
                if (n == 16)  // the masks known
                    LoadStates(meters[16 * g], 16, &lower[g], &upper[g], &smoothed[g]);
                else
                    LoadStates(meters[16 * g], n, &lower[g], &upper[g], &smoothed[g]);
            } else {
                alignas(64) std::int32_t state[3][16] = {};
                for (std::uint32_t l = 0; l < n; ++l) {
                    const RmsLevelMeter* m = meters[16 * g + l];
                    state[0][l] = m->lower;
                    state[1][l] = m->upper;
                    state[2][l] = m->smoothed;
                }
                lower[g] = _mm512_load_si512(state[0]);
                upper[g] = _mm512_load_si512(state[1]);
                smoothed[g] = _mm512_load_si512(state[2]);
            }
        }
        // The block values depend on the sums alone: those of several
        // rounds and groups are formed side by side (up to four square
        // roots interleaved), then the rounds are smoothed in order.
        auto batch = [&](auto chains, std::uint32_t k0, std::uint32_t used) {
            constexpr int N = decltype(chains)::value;
            V s0[N], s1[N], values[N];
            DSP_UNROLL
            for (int c = 0; c < N; ++c) {
                s0[c] = s1[c] = _mm512_setzero_si512();
                if (static_cast<std::uint32_t>(c) >= used) continue;
                // Chain c: round k0 + c / groups of group c % groups.
                std::uint32_t g = static_cast<std::uint32_t>(c);
                std::uint32_t k = k0;
                while (g >= groups) {
                    g -= groups;
                    ++k;
                }
                const std::int64_t* round = closed + std::uint64_t{k} * stride + 16 * g;
                const std::uint32_t n = lanesOf(g);
                const __mmask8 lo = static_cast<__mmask8>(n >= 8 ? 0xFFu : (1u << n) - 1u);
                const __mmask8 hi = static_cast<__mmask8>(n >= 16 ? 0xFFu : n > 8 ? (1u << (n - 8)) - 1u : 0u);
                s0[c] = _mm512_maskz_loadu_epi64(lo, round);
                s1[c] = _mm512_maskz_loadu_epi64(hi, round + 8);
            }
            BlockValuesN<N>(s0, s1, values);
            for (std::uint32_t c = 0; c < used; ++c) {
                const std::uint32_t g = c % groups;
                Smoothing step{lower[g], upper[g], smoothed[g]};
                step.Step(values[c], 0xFFFF);
                lower[g] = step.lower;
                upper[g] = step.upper;
                smoothed[g] = step.smoothed;
            }
        };
        const std::uint32_t perBatch = groups >= 4 ? 1 : 4 / groups;
        for (std::uint32_t k0 = 0; k0 < rounds; k0 += perBatch) {
            const std::uint32_t used = (rounds - k0 < perBatch ? rounds - k0 : perBatch) * groups;
            if (used > 2)
                batch(std::integral_constant<int, 4>{}, k0, used);
            else if (used == 2)
                batch(std::integral_constant<int, 2>{}, k0, used);
            else
                batch(std::integral_constant<int, 1>{}, k0, used);
        }
    }
    // Every meter is at the same point of its blocks.
    const std::uint32_t first = meters[0]->samplesLeft;
    const std::uint32_t length = meters[0]->blockLength;
    const std::uint32_t left = rounds == 0 ? first - frames : length - (frames - first) % length;
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint32_t n = lanesOf(g);
        if (adjacent[g] && !levels) {
            const V none = _mm512_setzero_si512();
            const V l = rounds != 0 ? lower[g] : none;
            const V u = rounds != 0 ? upper[g] : none;
            const V m = rounds != 0 ? smoothed[g] : none;
            if (n == 16)  // the masks known
                StoreStates(meters[16 * g], 16, open + 16 * g, left, rounds != 0, l, u, m);
            else
                StoreStates(meters[16 * g], n, open + 16 * g, left, rounds != 0, l, u, m);
            continue;
        }
        alignas(64) std::int32_t state[3][16];
        alignas(64) std::int32_t level[16];
        if (rounds != 0) {
            _mm512_store_si512(state[0], lower[g]);
            _mm512_store_si512(state[1], upper[g]);
            _mm512_store_si512(state[2], smoothed[g]);
        } else if (levels) {
            // No block completed: the level is refreshed from the smoothed
            // value as it stands (a call without levels may have left it).
            for (std::uint32_t l = 0; l < 16; ++l) state[2][l] = l < n ? meters[16 * g + l]->smoothed : 0;
        }
        if (levels) Levels(state[2], level, 0xFFFF);
        for (std::uint32_t l = 0; l < n; ++l) {
            RmsLevelMeter* m = meters[16 * g + l];
            m->sum = open[16 * g + l];
            m->samplesLeft = left;
            if (levels) m->level = static_cast<std::int16_t>(level[l]);
            if (rounds == 0) continue;
            m->lower = state[0][l];
            m->upper = state[1][l];
            m->smoothed = state[2][l];
        }
    }
}

// Lane c: the sum of the lanes of a[c], for eight vectors at once.
inline V SumEight(const V (&a)[8]) {
    V t[4];
    for (int p = 0; p < 4; ++p)
        t[p] = _mm512_add_epi64(_mm512_unpacklo_epi64(a[2 * p], a[2 * p + 1]),
                                _mm512_unpackhi_epi64(a[2 * p], a[2 * p + 1]));
    const V u0 = _mm512_add_epi64(_mm512_shuffle_i64x2(t[0], t[1], 0x88), _mm512_shuffle_i64x2(t[0], t[1], 0xDD));
    const V u1 = _mm512_add_epi64(_mm512_shuffle_i64x2(t[2], t[3], 0x88), _mm512_shuffle_i64x2(t[2], t[3], 0xDD));
    return _mm512_add_epi64(_mm512_shuffle_i64x2(u0, u1, 0x88), _mm512_shuffle_i64x2(u0, u1, 0xDD));
}

// Samples i .. i + 15 (those in `load`) of eight channels as the meter
// reads them; a null channel reads as zeros. Float samples take the short
// form when none of the 128 is out of its range (the usual case).
__attribute__((always_inline)) inline void ScaledEight(const std::int32_t* const (&x)[8], std::uint32_t i,
                                                       __mmask16 load, V (&v)[8]) {
    DSP_UNROLL
    for (int c = 0; c < 8; ++c) v[c] = x[c] != nullptr ? Scaled(x[c] + i, load) : _mm512_setzero_si512();
}

__attribute__((always_inline)) inline void ScaledEight(const float* const (&x)[8], std::uint32_t i, __mmask16 load,
                                                       V (&v)[8]) {
    __m512 f[8];
    __mmask16 out = 0;
    DSP_UNROLL
    for (int c = 0; c < 8; ++c) {
        f[c] = x[c] != nullptr ? _mm512_maskz_loadu_ps(load, x[c] + i) : _mm512_setzero_ps();
        out = static_cast<__mmask16>(out | MeterOutOfRange(f[c]));
    }
    if (out == 0) {
        DSP_UNROLL
        for (int c = 0; c < 8; ++c) v[c] = MeterScaledInRange(f[c]);
    } else {
        DSP_UNROLL
        for (int c = 0; c < 8; ++c) v[c] = MeterScaled(f[c]);
    }
}

// Block sums of `count` channels for meters that all have `left` samples
// left in their blocks of `length` (at least 16) samples (see
// MeterSumsMany): eight channels side by side, 16 samples of each at a time,
// their squares summed per lane (even and odd samples apart, as the 64-bit
// products take them). A block ends inside at most one run of 16: there the
// lanes before its end go to the block, whose lane sums of the eight
// channels are reduced together, and the others start the next.
template <typename S>
std::uint32_t Sums(const std::int64_t* sums, const S* const* samples, std::uint32_t count,
                   std::uint32_t frames, std::uint32_t left, std::uint32_t length, std::int64_t* closed,
                   std::uint32_t stride, std::int64_t* open) {
    const std::uint32_t rounds = frames >= left ? 1 + (frames - left) / length : 0;
    for (std::uint32_t first = 0; first < count; first += 8) {
        const std::uint32_t n = count - first < 8 ? count - first : 8;
        const __mmask8 lanes = static_cast<__mmask8>((1u << n) - 1u);
        alignas(64) std::int64_t carried[8] = {};
        for (std::uint32_t c = 0; c < n; ++c) carried[c] = sums[first + c];
        const S* x[8];
        for (std::uint32_t c = 0; c < 8; ++c) x[c] = c < n ? samples[first + c] : nullptr;
        V acc[8];
        DSP_UNROLL
        for (int c = 0; c < 8; ++c) acc[c] = _mm512_setzero_si512();
        std::uint32_t k = 0;         // blocks completed
        std::uint32_t end = left;    // the sample at which block k ends
        for (std::uint32_t i = 0; i < frames; i += 16) {
            const std::uint32_t m = frames - i;
            const __mmask16 load = m >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << m) - 1u);
            V even[8], odd[8], scaled[8];
            ScaledEight(x, i, load, scaled);
            DSP_UNROLL
            for (int c = 0; c < 8; ++c) {
                if (x[c] == nullptr) {
                    even[c] = odd[c] = _mm512_setzero_si512();
                    continue;
                }
                const V v = scaled[c];
                const V high = _mm512_srli_epi64(v, 32);
                even[c] = _mm512_mul_epi32(v, v);
                odd[c] = _mm512_mul_epi32(high, high);
            }
            if (k < rounds && end <= i + 16) {
                // Samples i .. end - 1 complete block k: even lanes l with
                // 2 l < end - i, odd lanes with 2 l + 1 < end - i.
                const std::uint32_t b = end - i;
                const __mmask8 me = static_cast<__mmask8>((1u << ((b + 1) / 2)) - 1u);
                const __mmask8 mo = static_cast<__mmask8>((1u << (b / 2)) - 1u);
                DSP_UNROLL
                for (int c = 0; c < 8; ++c) {
                    acc[c] = _mm512_mask_add_epi64(acc[c], me, acc[c], even[c]);
                    acc[c] = _mm512_mask_add_epi64(acc[c], mo, acc[c], odd[c]);
                }
                V total = SumEight(acc);
                if (k == 0) total = _mm512_add_epi64(total, _mm512_load_si512(carried));
                _mm512_mask_storeu_epi64(closed + std::uint64_t{k} * stride + first, lanes, total);
                DSP_UNROLL
                for (int c = 0; c < 8; ++c)
                    acc[c] = _mm512_add_epi64(_mm512_maskz_mov_epi64(static_cast<__mmask8>(~me), even[c]),
                                              _mm512_maskz_mov_epi64(static_cast<__mmask8>(~mo), odd[c]));
                ++k;
                end += length;
            } else {
                DSP_UNROLL
                for (int c = 0; c < 8; ++c) acc[c] = _mm512_add_epi64(acc[c], _mm512_add_epi64(even[c], odd[c]));
            }
        }
        V total = SumEight(acc);
        if (rounds == 0) total = _mm512_add_epi64(total, _mm512_load_si512(carried));
        _mm512_mask_storeu_epi64(open + first, lanes, total);
    }
    return rounds;
}

}  // namespace

void FinishMetersAvx512(RmsLevelMeter* const* meters, std::uint32_t count, const std::int64_t* closed,
                        std::uint32_t stride, std::uint32_t rounds, const std::int64_t* open, std::uint32_t frames,
                        bool levels) {
    constexpr std::uint32_t kPass = kGroups * 16;
    for (std::uint32_t first = 0; first < count; first += kPass)
        FinishGroups<false>(meters + first, count - first < kPass ? count - first : kPass, closed + first, stride, rounds,
                     open + first, frames, levels);
}

namespace {

// The meters' sums so far, in runs of up to kSumsRun.
constexpr std::uint32_t kSumsRun = 64;

template <typename S>
std::uint32_t SumsOf(const RmsLevelMeter* const* meters, const S* const* samples, std::uint32_t count,
                     std::uint32_t frames, std::uint32_t left, std::uint32_t length, std::int64_t* closed,
                     std::uint32_t stride, std::int64_t* open) {
    std::uint32_t rounds = 0;
    for (std::uint32_t first = 0; first < count; first += kSumsRun) {
        const std::uint32_t n = count - first < kSumsRun ? count - first : kSumsRun;
        alignas(64) std::int64_t sums[kSumsRun];
        for (std::uint32_t i = 0; i < n; ++i) sums[i] = meters[first + i]->sum;
        rounds = Sums(sums, samples + first, n, frames, left, length, closed + first, stride, open + first);
    }
    return rounds;
}

template <typename S>
bool SumsOfRun(const RmsLevelMeter* run, const S* const* samples, std::uint32_t count, std::uint32_t frames,
               std::int64_t* closed, std::uint32_t stride, std::int64_t* open, std::uint32_t* rounds) {
    for (std::uint32_t first = 0; first < count; first += kSumsRun) {
        const std::uint32_t n = count - first < kSumsRun ? count - first : kSumsRun;
        alignas(64) std::int64_t sums[kSumsRun];
        const std::uint32_t left = RunPhaseAvx512(run + first, n, sums);
        if (left == 0 || left != run[0].samplesLeft) return false;
        *rounds = Sums(sums, samples + first, n, frames, left, kMeterBlockLength, closed + first, stride, open + first);
    }
    return true;
}

}  // namespace

std::uint32_t SumsAvx512(const RmsLevelMeter* const* meters, const std::int32_t* const* samples, std::uint32_t count,
                         std::uint32_t frames, std::uint32_t left, std::uint32_t length, std::int64_t* closed,
                         std::uint32_t stride, std::int64_t* open) {
    return SumsOf(meters, samples, count, frames, left, length, closed, stride, open);
}

std::uint32_t SumsAvx512(const RmsLevelMeter* const* meters, const float* const* samples, std::uint32_t count,
                         std::uint32_t frames, std::uint32_t left, std::uint32_t length, std::int64_t* closed,
                         std::uint32_t stride, std::int64_t* open) {
    return SumsOf(meters, samples, count, frames, left, length, closed, stride, open);
}

bool SumsRunAvx512(const RmsLevelMeter* run, const std::int32_t* const* samples, std::uint32_t count,
                   std::uint32_t frames, std::int64_t* closed, std::uint32_t stride, std::int64_t* open,
                   std::uint32_t* rounds) {
    return SumsOfRun(run, samples, count, frames, closed, stride, open, rounds);
}

bool SumsRunAvx512(const RmsLevelMeter* run, const float* const* samples, std::uint32_t count, std::uint32_t frames,
                   std::int64_t* closed, std::uint32_t stride, std::int64_t* open, std::uint32_t* rounds) {
    return SumsOfRun(run, samples, count, frames, closed, stride, open, rounds);
}

void FinishRunAvx512(RmsLevelMeter* run, std::uint32_t count, const std::int64_t* closed, std::uint32_t stride,
                     std::uint32_t rounds, const std::int64_t* open, std::uint32_t frames) {
    constexpr std::uint32_t kPass = kGroups * 16;
    RmsLevelMeter* meters[kPass];
    const V step = _mm512_setr_epi64(0, 32, 64, 96, 128, 160, 192, 224);
    for (std::uint32_t first = 0; first < count; first += kPass) {
        const std::uint32_t n = count - first < kPass ? count - first : kPass;
        const V base = _mm512_set1_epi64(static_cast<long long>(reinterpret_cast<std::uintptr_t>(run + first)));
        for (std::uint32_t i = 0; i < n; i += 8)
            _mm512_storeu_si512(meters + i, _mm512_add_epi64(base, _mm512_add_epi64(step, _mm512_set1_epi64(32ll * i))));
        FinishGroups<true>(meters, n, closed + first, stride, rounds, open + first, frames, false);
    }
}

std::uint32_t RunPhaseAvx512(const RmsLevelMeter* run, std::uint32_t count, std::int64_t* sums) {
    static_assert(sizeof(RmsLevelMeter) == 32 && offsetof(RmsLevelMeter, blockLength) == 0 &&
                  offsetof(RmsLevelMeter, samplesLeft) == 4 && offsetof(RmsLevelMeter, sum) == 8);
    const std::uint32_t left = run[0].samplesLeft;
    if (left == 0 || left > kMeterBlockLength) return 0;
    // Two records per vector: block length and samples left in words 0-1
    // and 8-9, the sums in 64-bit elements 1 and 5.
    const int* words = reinterpret_cast<const int*>(run);
    const V want = _mm512_setr_epi32(kMeterBlockLength, static_cast<int>(left), 0, 0, 0, 0, 0, 0,
                                     kMeterBlockLength, static_cast<int>(left), 0, 0, 0, 0, 0, 0);
    const V pick = _mm512_setr_epi64(1, 5, 9, 13, 1, 5, 9, 13);
    // Records i .. i + 7; those past count (masked off) read as zeros and
    // are not compared.
    auto eight = [&](std::uint32_t i, std::uint32_t n) {
        V r[4];
        __mmask16 differ = 0;
        DSP_UNROLL
        for (std::uint32_t k = 0; k < 4; ++k) {
            const __mmask16 mask =
                static_cast<__mmask16>((2 * k < n ? 0x00FFu : 0u) | (2 * k + 1 < n ? 0xFF00u : 0u));
            r[k] = _mm512_maskz_loadu_epi32(mask, words + 8 * (i + 2 * k));
            differ = static_cast<__mmask16>(differ | _mm512_mask_cmpneq_epi32_mask(mask & 0x0303, r[k], want));
        }
        if (differ != 0) return false;
        if (sums != nullptr) {
            const V low = _mm512_permutex2var_epi64(r[0], pick, r[1]);
            const V high = _mm512_permutex2var_epi64(r[2], pick, r[3]);
            _mm512_mask_storeu_epi64(sums + i, static_cast<__mmask8>((1u << n) - 1u),
                                     _mm512_shuffle_i64x2(low, high, 0x44));
        }
        return true;
    };
    std::uint32_t i = 0;
    for (; i + 8 <= count; i += 8)
        if (!eight(i, 8)) return 0;
    if (i < count && !eight(i, count - i)) return 0;
    return left;
}

void UpdateMetersAvx512(RmsLevelMeter* const* meters, const std::int32_t* const* samples, std::uint32_t count,
                        std::uint32_t frames) {
    for (std::uint32_t first = 0; first < count; first += 16)
        UpdateSixteen(meters + first, samples + first, count - first < 16 ? count - first : 16, frames);
}

void UpdateMetersAvx512(RmsLevelMeter* const* meters, const float* const* samples, std::uint32_t count,
                        std::uint32_t frames) {
    for (std::uint32_t first = 0; first < count; first += 16)
        UpdateSixteen(meters + first, samples + first, count - first < 16 ? count - first : 16, frames);
}

}  // namespace dspmixer::meters
