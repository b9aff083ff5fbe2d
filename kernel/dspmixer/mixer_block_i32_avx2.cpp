// Integer row-block kernel for processors with AVX2 but without the AVX-512
// IFMA kernel. See mixer_lanes.h for the block model.
//
// It runs settled plans (no entry ramps, no master ramp): the processor
// mixes a block whose plan has ramps row by row until they end. A block's 16
// rows are done 8 at a time (two registers of four 64-bit lanes), 4 samples
// per register block: 8 sums, the two gains, the broadcast input and the
// temporaries fit the 16 registers.
//
// A crosspoint adds (g x in) >> 24 to the sum and saturates it to 32 bits.
// With in' = in + 2^31 (unsigned, as PrepareInputsI32Avx2 stores it),
// g x in = g x in' - 2^31 g, and 2^31 g / 2^24 = 128 g is an integer, so
// (g x in) >> 24 = floor(g x in' / 2^24) - 128 g exactly: an unsigned
// 32 x 32-bit multiply (g <= 2^26), a logical shift and the entry's
// correction -128 g. The sums are formed as the AVX-512 kernel forms them:
// without clamping in a 64-sample window whose input amplitudes prove that
// no partial sum can leave the 32-bit range (the settled corrections then
// added once per sample), or that none can as long as the final sums stay
// within a limit (checked at the end of each block of samples; a block
// beyond it runs again checked), else checked (offset by 2^31, every partial
// sum or-ed into a check register), and saturating after every addition
// when a check failed.
//
// Built with AVX2 code generation and called only on processors that have
// it.
#include <immintrin.h>

#include <cstdint>

#include "mixer_lanes.h"

#define DSP_UNROLL _Pragma("GCC unroll 16")

namespace dspmixer::lanes {
namespace {

constexpr int kBlockSamples = 4;
constexpr std::uint32_t kPassRows = 8;  // rows per pass: two registers of four 64-bit lanes
constexpr std::uint32_t kGroupSamples = 8;  // samples per group of the prepared inputs
constexpr long long kOffset = 0x80000000LL;

enum class Sum { Proved, Bounded, Checked, Saturating };

// Forms whose sums are formed without clamping or checking.
constexpr bool Unchecked(Sum m) { return m == Sum::Proved || m == Sum::Bounded; }

// Per lane, the largest |final sum| for which a bounded window's sums stay in
// range (see the AVX-512 kernel).
struct SumLimits {
    alignas(32) std::int64_t lane[EntryI32::kLanes];
};

template <int S>
struct Block {
    __m256i acc[2][S];
    __m256i check;
};

// v clamped to the 32-bit range (v in a 64-bit lane).
__attribute__((always_inline)) inline __m256i Clamp32(__m256i v) {
    const __m256i lo = _mm256_set1_epi64x(-kOffset);
    const __m256i hi = _mm256_set1_epi64x(kOffset - 1);
    v = _mm256_blendv_epi8(v, hi, _mm256_cmpgt_epi64(v, hi));
    return _mm256_blendv_epi8(v, lo, _mm256_cmpgt_epi64(lo, v));
}

// Stores samples s0 .. s0 + S - 1 of the pass's rows: lane r of acc[h][j]
// (a 32-bit value in a 64-bit lane) is sample j of row first + 4 h + r.
template <int S>
__attribute__((always_inline)) inline void StoreBlock(const JobI32& job, std::uint32_t first, std::uint32_t s0,
                                                      Block<S>& b) {
    const std::uint32_t rows = job.rows - first < kPassRows ? job.rows - first : kPassRows;
    if constexpr (S == 4) {
        DSP_UNROLL
        for (int h = 0; h < 2; ++h) {
            if (4u * h >= rows) break;
            // Samples 0 and 1 of every row side by side, then 2 and 3; then
            // lo holds samples 0-3 of rows 0 (low half) and 2, hi of 1 and 3.
            const __m256i t01 = _mm256_blend_epi32(b.acc[h][0], _mm256_slli_epi64(b.acc[h][1], 32), 0xAA);
            const __m256i t23 = _mm256_blend_epi32(b.acc[h][2], _mm256_slli_epi64(b.acc[h][3], 32), 0xAA);
            const __m256i lo = _mm256_unpacklo_epi64(t01, t23);
            const __m256i hi = _mm256_unpackhi_epi64(t01, t23);
            const __m128i v[4] = {_mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi),
                                  _mm256_extracti128_si256(lo, 1), _mm256_extracti128_si256(hi, 1)};
            const std::uint32_t n = rows - 4u * h < 4u ? rows - 4u * h : 4u;
            for (std::uint32_t r = 0; r < n; ++r)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(job.outputs[first + 4 * h + r] + s0), v[r]);
        }
    } else {
        alignas(32) std::int64_t lane[2][4];
        for (int j = 0; j < S; ++j) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(lane[0]), b.acc[0][j]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lane[1]), b.acc[1][j]);
            for (std::uint32_t r = 0; r < rows; ++r)
                job.outputs[first + r][s0 + j] = static_cast<std::int32_t>(lane[r / 4][r % 4]);
        }
    }
}

// Samples s0 .. s0 + S - 1 of rows first .. first + 7; false when a checked
// partial sum left the 32-bit range.
template <Sum M, int S>
__attribute__((noinline)) bool RunSamples(const JobI32& job, std::uint32_t first, std::uint32_t s0,
                                          const SumLimits& limits) {
    Block<S> b;
    const __m256i start = M == Sum::Checked ? _mm256_set1_epi64x(kOffset) : _mm256_setzero_si256();
    DSP_UNROLL
    for (int h = 0; h < 2; ++h)
        DSP_UNROLL
        for (int j = 0; j < S; ++j) b.acc[h][j] = start;
    b.check = _mm256_setzero_si256();
    const std::uint64_t group = std::uint64_t{s0 / kGroupSamples} * job.groupStride + s0 % kGroupSamples;
    for (std::uint32_t n = 0; n < job.entryCount; ++n) {
        const EntryI32& e = job.entries[n];
        const std::uint64_t* x = job.sources[e.h.column] + group;
        // The entry holds g << 8 for the IFMA kernel.
        const __m256i* gain = reinterpret_cast<const __m256i*>(e.gain[job.parity] + first);
        const __m256i g[2] = {_mm256_srli_epi64(_mm256_load_si256(gain), 8),
                              _mm256_srli_epi64(_mm256_load_si256(gain + 1), 8)};
        __m256i c[2] = {};
        if constexpr (!Unchecked(M)) {
            c[0] = _mm256_load_si256(reinterpret_cast<const __m256i*>(e.corr + first));
            c[1] = _mm256_load_si256(reinterpret_cast<const __m256i*>(e.corr + first + 4));
        }
        DSP_UNROLL
        for (int j = 0; j < S; ++j) {
            const __m256i xb = _mm256_set1_epi64x(static_cast<long long>(x[j]));
            DSP_UNROLL
            for (int h = 0; h < 2; ++h) {
                const __m256i t = _mm256_srli_epi64(_mm256_mul_epu32(g[h], xb), 24);
                if constexpr (Unchecked(M)) {
                    b.acc[h][j] = _mm256_add_epi64(b.acc[h][j], t);
                } else if constexpr (M == Sum::Checked) {
                    b.acc[h][j] = _mm256_add_epi64(b.acc[h][j], _mm256_add_epi64(t, c[h]));
                    b.check = _mm256_or_si256(b.check, b.acc[h][j]);
                } else {
                    b.acc[h][j] = Clamp32(_mm256_add_epi64(b.acc[h][j], _mm256_add_epi64(t, c[h])));
                }
            }
        }
    }
    if constexpr (M == Sum::Checked) {
        const __m256i outside = _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFF00000000ULL));
        if (!_mm256_testz_si256(b.check, outside)) return false;
        DSP_UNROLL
        for (int h = 0; h < 2; ++h)
            DSP_UNROLL
            for (int j = 0; j < S; ++j) b.acc[h][j] = _mm256_sub_epi64(b.acc[h][j], _mm256_set1_epi64x(kOffset));
    } else if constexpr (Unchecked(M)) {
        // The settled columns' corrections, summed when the plan was built.
        DSP_UNROLL
        for (int h = 0; h < 2; ++h) {
            const __m256i settled = _mm256_load_si256(reinterpret_cast<const __m256i*>(job.master->corr + first + 4 * h));
            DSP_UNROLL
            for (int j = 0; j < S; ++j) b.acc[h][j] = _mm256_add_epi64(b.acc[h][j], settled);
        }
    }
    if constexpr (M == Sum::Bounded) {
        // -limit <= sum <= limit in every lane.
        __m256i over = _mm256_setzero_si256();
        DSP_UNROLL
        for (int h = 0; h < 2; ++h) {
            const __m256i limit = _mm256_load_si256(reinterpret_cast<const __m256i*>(limits.lane + first + 4 * h));
            const __m256i least = _mm256_sub_epi64(_mm256_setzero_si256(), limit);
            DSP_UNROLL
            for (int j = 0; j < S; ++j)
                over = _mm256_or_si256(over, _mm256_or_si256(_mm256_cmpgt_epi64(b.acc[h][j], limit),
                                                             _mm256_cmpgt_epi64(least, b.acc[h][j])));
        }
        if (!_mm256_testz_si256(over, over)) return false;
    }
    if (!job.master->h.unity) {
        // sum = sat32((m x sum) >> 24): a signed 64-bit product, shifted
        // arithmetically by way of the offset 2^63 (2^63 >> 24 = 2^39).
        const __m256i sign = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL));
        const __m256i back = _mm256_set1_epi64x(1LL << 39);
        const __m256i* gain = reinterpret_cast<const __m256i*>(job.master->gain[job.parity] + first);
        const __m256i m[2] = {_mm256_load_si256(gain), _mm256_load_si256(gain + 1)};
        DSP_UNROLL
        for (int h = 0; h < 2; ++h)
            DSP_UNROLL
            for (int j = 0; j < S; ++j) {
                const __m256i p = _mm256_xor_si256(_mm256_mul_epi32(m[h], b.acc[h][j]), sign);
                b.acc[h][j] = Clamp32(_mm256_sub_epi64(_mm256_srli_epi64(p, 24), back));
            }
    }
    StoreBlock<S>(job, first, s0, b);
    return true;
}

// Samples s0 .. s0 + S - 1; a bounded block whose final sums were too large
// to prove anything is checked instead.
template <Sum M, int S>
bool RunBlock(const JobI32& job, std::uint32_t first, std::uint32_t s0, const SumLimits& limits) {
    if constexpr (M == Sum::Bounded)
        return RunSamples<M, S>(job, first, s0, limits) || RunSamples<Sum::Checked, S>(job, first, s0, limits);
    else
        return RunSamples<M, S>(job, first, s0, limits);
}

template <Sum M>
bool RunSpan(const JobI32& job, std::uint32_t first, std::uint32_t s0, std::uint32_t end, const SumLimits& limits) {
    for (; s0 + kBlockSamples <= end; s0 += kBlockSamples)
        if (!RunBlock<M, kBlockSamples>(job, first, s0, limits)) return false;
    for (; s0 < end; ++s0)
        if (!RunBlock<M, 1>(job, first, s0, limits)) return false;
    return true;
}

// How the sums of window w are formed, as the AVX-512 kernel decides it:
// |(g x in) >> 24| <= g x |in| / 2^24 + 1 per column, B the sum of these,
// at most sum / 2^16 + entries (amplitudes rounded up to a multiple of 256
// so that the products fit 64 bits). Proved where B < 2^31 in every lane,
// bounded where B <= 3 x 2^30 (final sums up to 2^32 - 2 - B in `limits`),
// else checked.
Sum WindowForm(const JobI32& job, std::uint32_t w, SumLimits& limits) {
    const std::uint32_t* amplitude = job.amplitude + std::uint64_t{w} * job.columns;
    __m256i sum[4];
    DSP_UNROLL
    for (int h = 0; h < 4; ++h) sum[h] = _mm256_setzero_si256();
    for (std::uint32_t n = 0; n < job.entryCount; ++n) {
        const EntryI32& e = job.entries[n];
        const __m256i a = _mm256_set1_epi64x(static_cast<long long>((std::uint64_t{amplitude[e.h.column]} + 255) >> 8));
        DSP_UNROLL
        for (int h = 0; h < 4; ++h)
            sum[h] = _mm256_add_epi64(
                sum[h], _mm256_mul_epu32(_mm256_load_si256(reinterpret_cast<const __m256i*>(e.bound + 4 * h)), a));
    }
    // sum / 2^16 + entries < 2^31
    const __m256i proved = _mm256_set1_epi64x((0x7FFFFFFFLL - job.entryCount - 1) << 16);
    __m256i over = _mm256_setzero_si256();
    DSP_UNROLL
    for (int h = 0; h < 4; ++h) over = _mm256_or_si256(over, _mm256_cmpgt_epi64(sum[h], proved));
    if (_mm256_testz_si256(over, over)) return Sum::Proved;
    // B rounded up to an integer.
    const __m256i entries = _mm256_set1_epi64x(job.entryCount);
    const __m256i most = _mm256_set1_epi64x(3LL << 30);
    const __m256i top = _mm256_set1_epi64x((1LL << 32) - 2);
    over = _mm256_setzero_si256();
    DSP_UNROLL
    for (int h = 0; h < 4; ++h) {
        const __m256i b =
            _mm256_add_epi64(_mm256_srli_epi64(_mm256_add_epi64(sum[h], _mm256_set1_epi64x(0xFFFF)), 16), entries);
        over = _mm256_or_si256(over, _mm256_cmpgt_epi64(b, most));
        _mm256_store_si256(reinterpret_cast<__m256i*>(limits.lane + 4 * h), _mm256_sub_epi64(top, b));
    }
    return _mm256_testz_si256(over, over) ? Sum::Bounded : Sum::Checked;
}

bool RunPeriod(const JobI32& job, bool saturate) {
    SumLimits limits;
    for (std::uint32_t first = 0; first < job.rows; first += kPassRows) {
        if (saturate) {
            RunSpan<Sum::Saturating>(job, first, 0, job.frames, limits);
            continue;
        }
        for (std::uint32_t w = 0; w * kAmplitudeWindow < job.frames; ++w) {
            const std::uint32_t s0 = w * kAmplitudeWindow;
            const std::uint32_t end = job.frames - s0 < kAmplitudeWindow ? job.frames : s0 + kAmplitudeWindow;
            bool done = false;
            switch (WindowForm(job, w, limits)) {
            case Sum::Proved: done = RunSpan<Sum::Proved>(job, first, s0, end, limits); break;
            case Sum::Bounded: done = RunSpan<Sum::Bounded>(job, first, s0, end, limits); break;
            default: done = RunSpan<Sum::Checked>(job, first, s0, end, limits); break;
            }
            if (!done) return false;
        }
    }
    return true;
}

}  // namespace

JobResult MixBlockI32Avx2(const JobI32& job, bool saturate) {
    // Settled plans only: nothing ramps, so nothing moves on.
    return {RunPeriod(job, saturate), false};
}

void PrepareInputsI32Avx2(const std::int32_t* const* in, std::uint32_t count, std::uint64_t* out,
                          std::uint32_t* amplitude, std::uint32_t frames) {
    constexpr std::uint32_t kWindowGroups = kAmplitudeWindow / kGroupSamples;
    const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const std::uint64_t groupStride = std::uint64_t{count} * kGroupSamples;
    for (std::uint32_t w = 0; w * kAmplitudeWindow < frames; ++w, amplitude += count) {
        for (std::uint32_t c = 0; c < count; ++c) {
            if (in[c] == nullptr) continue;
            __m256i peak = _mm256_setzero_si256();
            for (std::uint32_t k = 0; k < kWindowGroups; ++k) {
                const std::uint32_t i = w * kAmplitudeWindow + k * kGroupSamples;
                if (i >= frames) break;
                const std::uint32_t n = frames - i < kGroupSamples ? frames - i : kGroupSamples;
                const __m256i v =
                    n == kGroupSamples
                        ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + i))
                        : _mm256_maskload_epi32(reinterpret_cast<const int*>(in[c] + i),
                                                _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), index));
                // |INT32_MIN| reads as 2^31 unsigned.
                peak = _mm256_max_epu32(peak, _mm256_abs_epi32(v));
                const __m256i u = _mm256_xor_si256(v, flip);
                std::uint64_t* dst = out + (i / kGroupSamples) * groupStride + std::uint64_t{c} * kGroupSamples;
                _mm256_store_si256(reinterpret_cast<__m256i*>(dst), _mm256_cvtepu32_epi64(_mm256_castsi256_si128(u)));
                _mm256_store_si256(reinterpret_cast<__m256i*>(dst + 4),
                                   _mm256_cvtepu32_epi64(_mm256_extracti128_si256(u, 1)));
            }
            __m128i m = _mm_max_epu32(_mm256_castsi256_si128(peak), _mm256_extracti128_si256(peak, 1));
            m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0x4E));
            m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0xB1));
            amplitude[c] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
        }
    }
}

}  // namespace dspmixer::lanes
