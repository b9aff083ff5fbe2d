// The level meter's view of a sample, sixteen lanes at a time: x >> 8 of the
// 32-bit value, float samples first as MeterSampleFromFloat takes them.
// Shared by the AVX-512 translation units (the batch meters and the mixing
// kernels that feed meters); include it only where AVX-512 code generation
// is on.
#pragma once

#include <immintrin.h>

namespace dspmixer::meters {

// NaN becomes +0 (the fix-up table answers +0 for quiet and signalling NaNs
// and the input itself otherwise); values from 1.0 up become the largest
// float below 1.0, whose scaled value shifted right by 8 is that of
// 2^31 - 1; values from -1.0 down overflow the conversion to -2^31, which is
// their clamped value.
__attribute__((always_inline)) inline __m512i MeterScaled(__m512 f) {
    const __m512 clean = _mm512_fixupimm_ps(f, f, _mm512_set1_epi32(0x11111188), 0);
    const __m512 clamped = _mm512_min_ps(clean, _mm512_set1_ps(0x1.fffffep-1f));
    return _mm512_srai_epi32(_mm512_cvttps_epi32(_mm512_mul_ps(clamped, _mm512_set1_ps(2147483648.0f))), 8);
}

__attribute__((always_inline)) inline __m512i MeterScaled(__m512i x) { return _mm512_srai_epi32(x, 8); }

// The lanes that MeterScaledInRange cannot take: 1.0 and above, and NaN.
__attribute__((always_inline)) inline __mmask16 MeterOutOfRange(__m512 f) {
    return _mm512_cmp_ps_mask(f, _mm512_set1_ps(1.0f), _CMP_NLT_UQ);
}

// MeterScaled of samples that are below 1.0 and not NaN, which need neither
// the NaN fix-up nor the clamp (from -1.0 down the conversion gives -2^31
// as it is): two vector operations fewer. Where samples are almost always in
// range, one check of a whole register block picks this form or MeterScaled
// for all of it.
__attribute__((always_inline)) inline __m512i MeterScaledInRange(__m512 f) {
    return _mm512_srai_epi32(_mm512_cvttps_epi32(_mm512_mul_ps(f, _mm512_set1_ps(2147483648.0f))), 8);
}

}  // namespace dspmixer::meters
