// Level meters, sixteen at a time (AVX-512): the same integer fixed-point
// steps as dsp_meter.cpp, one meter per 32-bit lane, so every level comes out
// bit for bit as the one-meter code gives it.
//
// Built with AVX-512 code generation and called only on processors that have
// it; nothing here is shared with other translation units but dsp_meter.h's
// plain data and declarations.
#include <immintrin.h>

#include "dsp_meter.h"
#include "dsp_meter_batch.h"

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

// Saturating 32-bit add and subtract.
inline V AddSat(V a, V b) {
    const V r = _mm512_add_epi32(a, b);
    // Overflow: a and b have the same sign and r the other.
    const __mmask16 over = _mm512_movepi32_mask(_mm512_andnot_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(a, r)));
    const V limit = _mm512_mask_blend_epi32(_mm512_movepi32_mask(a), Set(0x7FFFFFFF), Set(static_cast<int>(0x80000000u)));
    return _mm512_mask_blend_epi32(over, r, limit);
}
inline V SubSat(V a, V b) {
    const V r = _mm512_sub_epi32(a, b);
    // Overflow: a and b have different signs and r the sign of b.
    const __mmask16 over = _mm512_movepi32_mask(_mm512_and_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(a, r)));
    const V limit = _mm512_mask_blend_epi32(_mm512_movepi32_mask(a), Set(0x7FFFFFFF), Set(static_cast<int>(0x80000000u)));
    return _mm512_mask_blend_epi32(over, r, limit);
}

// Q15 multiply with a Q31 result, saturated: 2 a b for 16-bit a and b (held
// sign-extended); only -32768 x -32768 overflows.
inline V MultQ31(V a, V b) {
    const V p = _mm512_mullo_epi32(a, b);
    return _mm512_mask_blend_epi32(_mm512_cmpeq_epi32_mask(p, Set(0x40000000)), _mm512_add_epi32(p, p), Set(0x7FFFFFFF));
}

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

V FixedSqrt(V x) {
    const __mmask16 positive = _mm512_cmpgt_epi32_mask(x, _mm512_setzero_si512());
    const V xp = _mm512_mask_blend_epi32(positive, Set(1), x);
    const V n = NormalisationCount(xp);
    const V s = _mm512_srai_epi32(_mm512_sub_epi32(n, Set(16)), 1);
    const V xn = ShiftBy(xp, _mm512_add_epi32(s, s));
    V y = _mm512_slli_epi32(_mm512_srai_epi32(_mm512_add_epi32(xn, Set(0x8000)), 1), 16);
    const V index = _mm512_and_si512(_mm512_srai_epi32(xn, 10), Set(31));
    const V t = _mm512_permutex2var_epi32(_mm512_load_si512(kSqrtSlope), index, _mm512_load_si512(kSqrtSlope + 16));
    const V xq31 = _mm512_slli_epi32(xn, 16);
    for (int i = 0; i < 4; ++i) {
        const V hy = High16(y);
        const V r = SubSat(MultQ31(hy, hy), xq31);
        y = AddSat(y, MultQ31(High16(r), t));
    }
    const V result = High16(ShiftBy(y, _mm512_sub_epi32(_mm512_setzero_si512(), s)));
    return _mm512_maskz_mov_epi32(positive, result);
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

// Block values from block sums (sums are never negative): lo and hi hold the
// low and high 32 bits of the sums of 16 blocks.
V BlockValue(V sumLo, V sumHi) {
    // m = (sum / 64) >> 10 = sum >> 16 for a sum that is not negative; below
    // 2^37, so high = m >> 6 fits 31 bits.
    const V m64lo = _mm512_or_si512(_mm512_srli_epi32(sumLo, 16), _mm512_slli_epi32(sumHi, 16));  // low 32 bits of m
    const V high = _mm512_or_si512(_mm512_srli_epi32(sumLo, 22), _mm512_slli_epi32(sumHi, 10));
    const V zero = _mm512_setzero_si512();
    const __mmask16 highSet = _mm512_cmpneq_epi32_mask(high, zero);
    const V nHigh = NormalisationCount(_mm512_mask_blend_epi32(highSet, Set(1), high));
    const __mmask16 useHigh = highSet & _mm512_cmple_epi32_mask(nHigh, Set(6));
    // Otherwise m < 2^30 and its low 32 bits are m.
    const __mmask16 mPositive = _mm512_cmpgt_epi32_mask(m64lo, zero) | useHigh;
    const V nLow = NormalisationCount(_mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(m64lo, zero), Set(1), m64lo));
    const V e = _mm512_and_si512(_mm512_mask_blend_epi32(useHigh, nLow, nHigh), Set(~1));
    const V source = _mm512_mask_blend_epi32(useHigh, m64lo, high);
    const V r = FixedSqrt(High16(_mm512_sllv_epi32(source, e)));
    V v = _mm512_srav_epi32(_mm512_slli_epi32(r, 16), _mm512_srli_epi32(e, 1));
    v = _mm512_mask_blend_epi32(useHigh, _mm512_srai_epi32(v, 3), v);
    return _mm512_maskz_mov_epi32(mPositive, v);
}

}  // namespace

void SmoothBlocksAvx512(std::int32_t* lower, std::int32_t* upper, std::int32_t* smoothed, const std::int64_t* sums,
                        std::uint16_t lanes) {
    // Split the 64-bit sums into low and high halves.
    const V s0 = _mm512_loadu_si512(sums);
    const V s1 = _mm512_loadu_si512(sums + 8);
    const V evenIdx = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const V oddIdx = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    const V sumLo = _mm512_permutex2var_epi32(s0, evenIdx, s1);
    const V sumHi = _mm512_permutex2var_epi32(s0, oddIdx, s1);
    const V v = BlockValue(sumLo, sumHi);

    const V l = _mm512_loadu_si512(lower);
    const V u = _mm512_loadu_si512(upper);
    const V a = _mm512_loadu_si512(smoothed);
    const V d = SubSat(u, l);
    const V step = ScaleDown(d, 19);
    V l2 = AddSat(l, step);
    l2 = _mm512_mask_blend_epi32(_mm512_cmpge_epi32_mask(l2, v), l2, v);
    V u2 = SubSat(u, step);
    u2 = _mm512_mask_blend_epi32(_mm512_cmple_epi32_mask(u2, v), u2, v);
    const V e = SubSat(v, a);
    V a2 = AddSat(a, ScaleDown(e, 21));
    a2 = _mm512_max_epi32(_mm512_min_epi32(a2, u2), l2);
    _mm512_mask_storeu_epi32(lower, lanes, l2);
    _mm512_mask_storeu_epi32(upper, lanes, u2);
    _mm512_mask_storeu_epi32(smoothed, lanes, a2);
}

void LevelsAvx512(const std::int32_t* smoothed, std::int32_t* levels, std::uint16_t lanes) {
    const V d = _mm512_srai_epi32(FixedLog2(_mm512_loadu_si512(smoothed)), 1);
    V level = _mm512_add_epi32(_mm512_srai_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(d, Set(7936)), Set(38532)), 14),
                               Set(600));
    level = _mm512_max_epi32(level, Set(kMeterFloor));
    _mm512_mask_storeu_epi32(levels, lanes, level);
}

std::int64_t SumSquaresInt32Avx512(const std::int32_t* x, std::uint32_t n) {
    V acc0 = _mm512_setzero_si512();
    V acc1 = _mm512_setzero_si512();
    std::uint32_t i = 0;
    for (; i < n; i += 16) {
        const __mmask16 mask = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1u);
        const V s = _mm512_srai_epi32(_mm512_maskz_loadu_epi32(mask, x + i), 8);
        acc0 = _mm512_add_epi64(acc0, _mm512_mul_epi32(s, s));
        const V odd = _mm512_srli_epi64(s, 32);
        acc1 = _mm512_add_epi64(acc1, _mm512_mul_epi32(odd, odd));
    }
    return _mm512_reduce_add_epi64(_mm512_add_epi64(acc0, acc1));
}

std::int64_t SumSquaresFloatAvx512(const float* x, std::uint32_t n) {
    V acc0 = _mm512_setzero_si512();
    V acc1 = _mm512_setzero_si512();
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 minusOne = _mm512_set1_ps(-1.0f);
    for (std::uint32_t i = 0; i < n; i += 16) {
        const __mmask16 mask = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512 f = _mm512_maskz_loadu_ps(mask, x + i);
        // As MeterSampleFromFloat: NaN reads as 0, +-1.0 and beyond clamp,
        // the rest is scaled by 2^31 and truncated.
        V v = _mm512_cvttps_epi32(_mm512_mul_ps(f, _mm512_set1_ps(2147483648.0f)));
        v = _mm512_mask_blend_epi32(_mm512_cmp_ps_mask(f, one, _CMP_GE_OQ), v, Set(0x7FFFFFFF));
        v = _mm512_mask_blend_epi32(_mm512_cmp_ps_mask(f, minusOne, _CMP_LE_OQ), v, Set(static_cast<int>(0x80000000u)));
        v = _mm512_maskz_mov_epi32(_mm512_cmp_ps_mask(f, f, _CMP_ORD_Q), v);
        const V s = _mm512_srai_epi32(v, 8);
        acc0 = _mm512_add_epi64(acc0, _mm512_mul_epi32(s, s));
        const V odd = _mm512_srli_epi64(s, 32);
        acc1 = _mm512_add_epi64(acc1, _mm512_mul_epi32(odd, odd));
    }
    return _mm512_reduce_add_epi64(_mm512_add_epi64(acc0, acc1));
}

}  // namespace dspmixer::meters
