// Float row-block kernel for processors with AVX2 and FMA but no AVX-512.
// See mixer_lanes.h for the block model.
//
// It runs settled plans (no entry ramps): the processor mixes a block whose
// plan has ramps row by row until they end. A block's 32 rows are done 16 at
// a time (two 8-lane registers), 4 samples per register block, which keeps
// the 8 sums, the gains and the broadcast input within the 16 registers.
// Every output sample is the chain of the per-sample definition: +0, then
// fma(gain, input, sum) for each active column in column order (a lane
// whose gain is zero keeps its sum, blended back), then the master (gain x
// sum, or +0 when the gain is 0).
//
// Built with AVX2 and FMA code generation and called only on processors
// that have them.
#include <immintrin.h>

#include <cstdint>

#include "mixer_lanes.h"

#define DSP_UNROLL _Pragma("GCC unroll 16")

namespace dspmixer::lanes {
namespace {

constexpr int kBlockSamples = 4;
constexpr std::uint32_t kHalfLanes = 16;  // rows per pass

// Lanes 8 h .. 8 h + 7 of a pass, as all-ones words where the bit is set.
inline __m256 LaneMask(std::uint32_t bits) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i set = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits & 0xFFu)), bit);
    return _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, bit));
}

// Stores samples s0 .. s0 + S - 1 of the pass's rows: lane r of acc[h][j] is
// sample j of row first + 8 h + r.
template <int S>
__attribute__((always_inline)) inline void StoreBlock(const JobF32& job, std::uint32_t first, std::uint32_t s0,
                                                      __m256 (&acc)[2][S]) {
    const std::uint32_t rows = job.rows - first < kHalfLanes ? job.rows - first : kHalfLanes;
    if constexpr (S == 4) {
        DSP_UNROLL
        for (int h = 0; h < 2; ++h) {
            if (8u * h >= rows) break;
            const __m256 t0 = _mm256_unpacklo_ps(acc[h][0], acc[h][1]);
            const __m256 t1 = _mm256_unpackhi_ps(acc[h][0], acc[h][1]);
            const __m256 t2 = _mm256_unpacklo_ps(acc[h][2], acc[h][3]);
            const __m256 t3 = _mm256_unpackhi_ps(acc[h][2], acc[h][3]);
            // u[i] holds samples 0-3 of row i (low half) and of row 4 + i.
            const __m256 u[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                                 _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
            const std::uint32_t n = rows - 8u * h < 8u ? rows - 8u * h : 8u;
            for (std::uint32_t r = 0; r < n; ++r) {
                float* out = job.outputs[first + 8 * h + r] + s0;
                _mm_storeu_ps(out, r < 4 ? _mm256_castps256_ps128(u[r]) : _mm256_extractf128_ps(u[r & 3], 1));
            }
        }
    } else {
        alignas(32) float lane[2][8];
        for (int j = 0; j < S; ++j) {
            _mm256_store_ps(lane[0], acc[0][j]);
            _mm256_store_ps(lane[1], acc[1][j]);
            for (std::uint32_t r = 0; r < rows; ++r) job.outputs[first + r][s0 + j] = lane[r / 8][r % 8];
        }
    }
}

// Samples s0 .. s0 + S - 1 of rows first .. first + 15.
template <int S>
__attribute__((noinline)) void RunSamples(const JobF32& job, std::uint32_t first, std::uint32_t s0) {
    __m256 acc[2][S];
    DSP_UNROLL
    for (int h = 0; h < 2; ++h)
        DSP_UNROLL
        for (int j = 0; j < S; ++j) acc[h][j] = _mm256_setzero_ps();
    const std::uint32_t rows = job.rows - first < kHalfLanes ? job.rows - first : kHalfLanes;
    const std::uint32_t passLanes = rows == kHalfLanes ? 0xFFFFu : (1u << rows) - 1u;
    for (std::uint32_t n = 0; n < job.entryCount; ++n) {
        const EntryF32& e = job.entries[n];
        const std::uint32_t active = (e.h.active >> first) & passLanes;
        if (active == 0) continue;  // no lane of this pass takes part
        const float* x = job.sources[e.h.column] + s0;
        const __m256 g[2] = {_mm256_load_ps(e.gain[job.parity] + first), _mm256_load_ps(e.gain[job.parity] + first + 8)};
        if (active == passLanes) {
            // Lanes past the rows are never stored.
            DSP_UNROLL
            for (int j = 0; j < S; ++j) {
                const __m256 xb = _mm256_broadcast_ss(x + j);
                acc[0][j] = _mm256_fmadd_ps(g[0], xb, acc[0][j]);
                acc[1][j] = _mm256_fmadd_ps(g[1], xb, acc[1][j]);
            }
        } else {
            const __m256 k[2] = {LaneMask(active), LaneMask(active >> 8)};
            DSP_UNROLL
            for (int j = 0; j < S; ++j) {
                const __m256 xb = _mm256_broadcast_ss(x + j);
                acc[0][j] = _mm256_blendv_ps(acc[0][j], _mm256_fmadd_ps(g[0], xb, acc[0][j]), k[0]);
                acc[1][j] = _mm256_blendv_ps(acc[1][j], _mm256_fmadd_ps(g[1], xb, acc[1][j]), k[1]);
            }
        }
    }
    if (!job.master->h.unity) {
        const EntryF32& m = *job.master;
        const __m256 g[2] = {_mm256_load_ps(m.gain[job.parity] + first), _mm256_load_ps(m.gain[job.parity] + first + 8)};
        // A zero master gives +0 whatever the sum (also an infinite one).
        const __m256 k[2] = {_mm256_cmp_ps(g[0], _mm256_setzero_ps(), _CMP_NEQ_OQ),
                             _mm256_cmp_ps(g[1], _mm256_setzero_ps(), _CMP_NEQ_OQ)};
        DSP_UNROLL
        for (int j = 0; j < S; ++j)
            DSP_UNROLL
            for (int h = 0; h < 2; ++h) acc[h][j] = _mm256_and_ps(_mm256_mul_ps(g[h], acc[h][j]), k[h]);
    }
    StoreBlock<S>(job, first, s0, acc);
}

}  // namespace

JobResult MixBlockF32Avx2(const JobF32& job) {
    for (std::uint32_t first = 0; first < job.rows; first += kHalfLanes) {
        std::uint32_t s0 = 0;
        for (; s0 + kBlockSamples <= job.frames; s0 += kBlockSamples) RunSamples<kBlockSamples>(job, first, s0);
        for (; s0 < job.frames; ++s0) RunSamples<1>(job, first, s0);
    }
    return {true, false};
}

}  // namespace dspmixer::lanes
