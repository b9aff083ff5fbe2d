// RMS level meters: block sums, square root, logarithm and smoothing, all in
// integer fixed point.
#include "dsp_meter.h"

#include "dsp_meter_batch.h"
#include "mixer_cpu.h"

#include <type_traits>

namespace dspmixer {
namespace {

// Computes RMS level meters in integer fixed point. FeedSample adds squared, scaled samples into a
// block sum; MeterBlockValue turns a closed block into a value with FixedSqrt; MeterSmooth moves
// the lower and upper envelopes and the smoothed value; MeterLevelFromValue maps the smoothed
// value through FixedLog2 to hundredths of a decibel. The batch entry points split this chain into
// a sums pass (MeterSumsMany, MeterSumsRun) and a finish pass (MeterFinishMany, MeterFinishRun),
// which must be given the same frames, closed, stride and open. Each batch path calls the AVX-512
// routines when ActiveVectorLevel reports that level, and the scalar loops here otherwise.
constexpr std::int32_t kMax32 = 0x7FFFFFFF;
constexpr std::int32_t kMin32 = -kMax32 - 1;

std::int32_t Sat32(std::int64_t v) {
    if (v > kMax32) return kMax32;
    if (v < kMin32) return kMin32;
    return static_cast<std::int32_t>(v);
}

std::int16_t Sat16(std::int32_t v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<std::int16_t>(v);
}

// The sum or difference is formed in 64 bits, so it cannot wrap before Sat32 clamps it.
std::int32_t AddSat(std::int32_t a, std::int32_t b) { return Sat32(std::int64_t{a} + b); }
std::int32_t SubSat(std::int32_t a, std::int32_t b) { return Sat32(std::int64_t{a} - b); }

// Q15 fractional multiply with a Q31 result: 2 * a * b, saturated.
std::int32_t MultQ31(std::int16_t a, std::int16_t b) { return Sat32(std::int64_t{a} * b * 2); }

// Top half of a Q31 value, read as Q15.
std::int16_t High16(std::int32_t v) { return static_cast<std::int16_t>(v >> 16); }

// Left shifts that bring the highest set bit of a positive value to bit 30.
int NormalisationCount(std::uint32_t positive) { return __builtin_clz(positive) - 1; }

// Slopes -1/(2 sqrt(x)) in Q15 for x = i/32, i = 8..31.
constexpr std::int16_t kSqrtSlope[32] = {
    0,      0,      0,      0,      0,      0,      0,      0,
    -32768, -30893, -29308, -27944, -26754, -25705, -24770, -23930,
    -23170, -22478, -21845, -21262, -20724, -20224, -19759, -19325,
    -18918, -18536, -18176, -17836, -17515, -17210, -16921, -16646};

}  // namespace

// Scales x by 4^s into xn (0x2000..0x7FFF for any positive x), refines y with four Newton-style
// steps y += (y² - xn) * slope, then undoes the scaling by 2^s. Example: x = 1 gives n = 30, s =
// 7, xn = 16384; y settles near 23170 << 16, and y >> 7 leaves about 181, which is sqrt(1/32768)
// in Q15.
std::int16_t FixedSqrt(std::int16_t x) {
    if (x <= 0) return 0;
    const int n = NormalisationCount(static_cast<std::uint32_t>(x));
    const int s = (n - 16) >> 1;
    const std::int32_t xn = s >= 0 ? (std::int32_t{x} << (2 * s)) : (std::int32_t{x} >> (-2 * s));
    std::int32_t y = ((xn + 0x8000) >> 1) * 65536;  // Q15 start value held in Q31
    // Bits 10..14 of xn pick the slope for the interval xn falls in; since xn >= 0x2000 the index
    // is 8..31, so the zero entries are never read.
    const std::int16_t t = kSqrtSlope[(xn >> 10) & 31];
    const std::int32_t xq31 = xn * 65536;
    for (int i = 0; i < 4; ++i) {
        const std::int32_t r = SubSat(MultQ31(High16(y), High16(y)), xq31);
        y = AddSat(y, MultQ31(High16(r), t));
    }
    return High16(s >= 0 ? (y >> s) : (y << -s));
}

// k is the index of the highest set bit and gives the integer part k * 512. The bits below it
// become f in [-1, 1), and a polynomial in f yields the fraction that is added to it.
std::int16_t FixedLog2(std::int32_t a) {
    if (a <= 0) return -32768;
    const int n = NormalisationCount(static_cast<std::uint32_t>(a));
    const int k = 30 - n;
    // Fraction without the leading one, at the top of the word, mapped from
    // [0, 1) to [-1, 1) in Q15.
    const std::uint32_t rest = static_cast<std::uint32_t>(a) - (1u << k);
    const std::int32_t frac = static_cast<std::int32_t>(rest << (n + 1));
    const std::int32_t f = static_cast<std::int16_t>((frac - 0x40000000) >> 15);
    // t2, t3 and t4 follow the recurrence t(n+1) = 2·f·t(n) - t(n-1), starting from t0 = 1 and t1
    // = f, each clamped to 16 bits.
    const std::int32_t t2 = Sat16((((f >> 1) * f * 2) >> 14) - 32767);
    const std::int32_t t3 = Sat16((((t2 >> 1) * f * 2) >> 14) - f);
    const std::int32_t t4 = Sat16((((t3 >> 1) * f * 2) >> 14) - t2);
    const std::int64_t p64 = std::int64_t{f} * 22488 + 808426260 + ((std::int64_t{t2} * -61734) >> 5) +
                             ((std::int64_t{t3} * 56490) >> 8) + ((std::int64_t{t4} * -7270) >> 8);
    const std::int32_t p = static_cast<std::int32_t>(p64);
    const std::int32_t hi = static_cast<std::int16_t>(p >> 16);
    const std::int64_t mant = (std::int64_t{p >> 1} + ((std::int64_t{hi} * 29012) >> 1) + 0x100000) >> 21;
    return static_cast<std::int16_t>(k * 512 + static_cast<std::int32_t>(mant));
}

// Normalises the mean square to the top of a 32-bit word with an even shift e, takes FixedSqrt and
// shifts back by e/2. Example: a constant sample of 2^30 gives a sum of 64 · 2^44, m = 2^34, high
// = 2^28, n = 2, e = 2; the root of 0.5 is about 23170, so the result is about 23170 << 15, near
// 2^29.5.
std::int32_t MeterBlockValue(std::int64_t sum) {
    const std::int64_t m = (sum / 64) >> 10;
    if (m <= 0) return 0;  // silence: no normalisation count of 0
    // Large sums take the root of m / 64, so that m << e stays within 32 bits.
    const std::int64_t high = m >> 6;
    if (high != 0) {
        const int n = NormalisationCount(static_cast<std::uint32_t>(high));
        if (n <= 6) {
            const int e = n & ~1;
            const std::int16_t r = FixedSqrt(High16(static_cast<std::int32_t>(high << e)));
            return (std::int32_t{r} << 16) >> (e / 2);
        }
    }
    // m is below 2^30 here.
    const int e = NormalisationCount(static_cast<std::uint32_t>(m)) & ~1;
    const std::int16_t r = FixedSqrt(High16(static_cast<std::int32_t>(m << e)));
    // This path takes the root of m, not of m / 64, and sqrt(64) = 8, so >> 3 puts both paths on
    // the same scale.
    return ((std::int32_t{r} << 16) >> (e / 2)) >> 3;
}

// The lower envelope rises and the upper one falls by about 1/16 of their gap per block, but
// neither may pass v. The smoothed value moves about 1/64 of the way to v and is then clamped
// between them. Example: starting from zeros with v = 1000000, the first block gives upper 1000000
// and smoothed 15594; the second gives lower 62377, which lifts smoothed from about 30945 to
// 62377.
void MeterSmooth(RmsLevelMeter* meter, std::int32_t v) {
    const std::int32_t d = SubSat(meter->upper, meter->lower);
    const std::int32_t step = static_cast<std::int32_t>(((std::int64_t{d} * 0x7FC0) >> 15) >> 4);
    std::int32_t lower = AddSat(meter->lower, step);
    if (lower >= v) lower = v;
    std::int32_t upper = SubSat(meter->upper, step);
    if (upper <= v) upper = v;
    const std::int32_t e = SubSat(v, meter->smoothed);
    std::int32_t a = AddSat(meter->smoothed, static_cast<std::int32_t>(((std::int64_t{e} * 0x7FC0) >> 15) >> 6));
    if (a > upper) a = upper;
    if (a < lower) a = lower;
    meter->lower = lower;
    meter->upper = upper;
    meter->smoothed = a;
}

// FixedLog2 / 2 is 256·log2, and 38532 / 16384 ≈ 2.352 hundredths per unit. If FixedLog2(2^30) =
// 15360, then d = 7680 and the level is ((-256 · 38532) >> 14) + 600 = -603 + 600 = -3. Results
// below the floor read as kMeterFloor.
std::int16_t MeterLevelFromValue(std::int32_t smoothed) {
    const std::int32_t d = FixedLog2(smoothed) >> 1;
    const std::int32_t level = (((d - 7936) * 38532) >> 14) + 600;
    return static_cast<std::int16_t>(level < kMeterFloor ? kMeterFloor : level);
}

// Starts with a full block to fill, the level at the floor and zero envelopes.
void MeterInit(RmsLevelMeter* meter) {
    meter->blockLength = kMeterBlockLength;
    meter->samplesLeft = kMeterBlockLength;
    meter->sum = 0;
    meter->level = kMeterFloor;
    meter->lower = 0;
    meter->upper = 0;
    meter->smoothed = 0;
}

namespace {

// Dropping the low 8 bits keeps each square at or below 2^46, so a 64-sample sum fits easily in 64
// bits. Each completed block is smoothed, then the sum and count restart.
inline void FeedSample(RmsLevelMeter* meter, std::int32_t x) {
    const std::int64_t s = x >> 8;
    meter->sum += s * s;
    if (--meter->samplesLeft == 0) {
        MeterSmooth(meter, MeterBlockValue(meter->sum));
        meter->samplesLeft = meter->blockLength;
        meter->sum = 0;
    }
}

}  // namespace

void MeterUpdateInt32(RmsLevelMeter* meter, const std::int32_t* samples, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) FeedSample(meter, samples[i]);
    meter->level = MeterLevelFromValue(meter->smoothed);
}

// Values of ±1.0 and beyond are clamped before scaling, because 1.0f · 2^31 would not fit in
// int32. The largest float below 1.0 scales to 2^31 - 128.
std::int32_t MeterSampleFromFloat(float x) {
    if (!(x == x)) return 0;  // NaN
    if (x >= 1.0f) return kMax32;
    if (x <= -1.0f) return kMin32;
    return static_cast<std::int32_t>(x * 2147483648.0f);
}

void MeterUpdateFloat(RmsLevelMeter* meter, const float* samples, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) FeedSample(meter, MeterSampleFromFloat(samples[i]));
    meter->level = MeterLevelFromValue(meter->smoothed);
}

namespace {

// Without AVX-512 each meter is updated in turn with the single-meter routine, which also
// refreshes its level.
template <typename S>
void UpdateMany(RmsLevelMeter* const* meters, const S* const* samples, std::uint32_t count, std::uint32_t frames) {
    if (ActiveVectorLevel() != VectorLevel::Avx512) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if constexpr (std::is_floating_point_v<S>)
                MeterUpdateFloat(meters[i], samples[i], frames);
            else
                MeterUpdateInt32(meters[i], samples[i], frames);
        }
        return;
    }
    meters::UpdateMetersAvx512(meters, samples, count, frames);
}

}  // namespace

void MeterUpdateManyInt32(RmsLevelMeter* const* meters, const std::int32_t* const* samples, std::uint32_t count,
                          std::uint32_t frames) {
    UpdateMany(meters, samples, count, frames);
}

void MeterFinishMany(RmsLevelMeter* const* meters, std::uint32_t count, const std::int64_t* closed,
                     std::uint32_t stride, std::uint32_t rounds, const std::int64_t* open, std::uint32_t frames,
                     bool levels) {
    if (ActiveVectorLevel() == VectorLevel::Avx512) {
        meters::FinishMetersAvx512(meters, count, closed, stride, rounds, open, frames, levels);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        RmsLevelMeter* m = meters[i];
        for (std::uint32_t k = 0; k < rounds; ++k) MeterSmooth(m, MeterBlockValue(closed[std::uint64_t{k} * stride + i]));
        m->sum = open[i];
        // With no completed block, the frames only shorten the open block. Otherwise the samples
        // left after the last closing point fill the new block. Example: 10 left, 150 frames,
        // length 64: blocks close after 10, 74 and 138 samples, 12 remain, and 64 - 140 % 64 = 52.
        m->samplesLeft = rounds == 0 ? m->samplesLeft - frames
                                     : m->blockLength - (frames - m->samplesLeft) % m->blockLength;
        if (levels) m->level = MeterLevelFromValue(m->smoothed);
    }
}

namespace {

template <typename S>
std::uint32_t SumsMany(const RmsLevelMeter* const* meters, const S* const* samples, std::uint32_t count,
                       std::uint32_t frames, std::int64_t* closed, std::uint32_t stride, std::int64_t* open) {
    if (count == 0) return 0;
    // Only meter 0's phase and block length are read; every meter is assumed to share them.
    const std::uint32_t left = meters[0]->samplesLeft;
    const std::uint32_t length = meters[0]->blockLength;
    // The vector path is taken only for blocks of at least 16 samples; shorter blocks use the
    // scalar loop.
    if (ActiveVectorLevel() == VectorLevel::Avx512 && length >= 16)
        return meters::SumsAvx512(meters, samples, count, frames, left, length, closed, stride, open);
    std::uint32_t rounds = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int64_t sum = meters[i]->sum;
        std::uint32_t need = left;
        std::uint32_t k = 0;
        for (std::uint32_t n = 0; n < frames; ++n) {
            std::int32_t x;
            if constexpr (std::is_floating_point_v<S>)
                x = MeterSampleFromFloat(samples[i][n]);
            else
                x = samples[i][n];
            const std::int64_t y = x >> 8;
            sum += y * y;
            if (--need == 0) {
                // Block k of meter i is stored at k · stride + i; the first one includes the
                // meter's existing sum.
                closed[std::uint64_t{k++} * stride + i] = sum;
                sum = 0;
                need = length;
            }
        }
        open[i] = sum;
        // The count is the same for every meter because they share a phase, so the last meter's
        // count is returned.
        rounds = k;
    }
    return rounds;
}

}  // namespace

std::uint32_t MeterSumsMany(const RmsLevelMeter* const* meters, const std::int32_t* const* samples,
                            std::uint32_t count, std::uint32_t frames, std::int64_t* closed, std::uint32_t stride,
                            std::int64_t* open) {
    return SumsMany(meters, samples, count, frames, closed, stride, open);
}

std::uint32_t MeterSumsMany(const RmsLevelMeter* const* meters, const float* const* samples, std::uint32_t count,
                            std::uint32_t frames, std::int64_t* closed, std::uint32_t stride, std::int64_t* open) {
    return SumsMany(meters, samples, count, frames, closed, stride, open);
}

namespace {

// The meters of a run in chunks of kChunk, as pointers.
constexpr std::uint32_t kChunk = 64;

// Returns false when count is 0, and on the scalar path when the phase check fails, before any
// sums are written. Meters are handed to SumsMany in pointer arrays of up to kChunk, offsetting
// samples, closed and open by the chunk start. *rounds is set per chunk; all chunks give the same
// count.
template <typename S>
bool SumsRun(const RmsLevelMeter* run, const S* const* samples, std::uint32_t count, std::uint32_t frames,
             std::int64_t* closed, std::uint32_t stride, std::int64_t* open, std::uint32_t* rounds) {
    if (count == 0) return false;
    if (ActiveVectorLevel() == VectorLevel::Avx512)
        return meters::SumsRunAvx512(run, samples, count, frames, closed, stride, open, rounds);
    if (MeterRunPhase(run, count, nullptr) == 0) return false;
    for (std::uint32_t first = 0; first < count; first += kChunk) {
        const std::uint32_t n = count - first < kChunk ? count - first : kChunk;
        const RmsLevelMeter* meters[kChunk];
        for (std::uint32_t i = 0; i < n; ++i) meters[i] = run + first + i;
        *rounds = SumsMany(meters, samples + first, n, frames, closed + first, stride, open + first);
    }
    return true;
}

}  // namespace

// Finishes the meters in chunks of kChunk through MeterFinishMany without refreshing levels, so
// readers must derive the level from smoothed.
void MeterFinishRun(RmsLevelMeter* run, std::uint32_t count, const std::int64_t* closed, std::uint32_t stride,
                    std::uint32_t rounds, const std::int64_t* open, std::uint32_t frames) {
    if (ActiveVectorLevel() == VectorLevel::Avx512) {
        meters::FinishRunAvx512(run, count, closed, stride, rounds, open, frames);
        return;
    }
    for (std::uint32_t first = 0; first < count; first += kChunk) {
        const std::uint32_t n = count - first < kChunk ? count - first : kChunk;
        RmsLevelMeter* meters[kChunk];
        for (std::uint32_t i = 0; i < n; ++i) meters[i] = run + first + i;
        MeterFinishMany(meters, n, closed + first, stride, rounds, open + first, frames, false);
    }
}

bool MeterSumsRun(const RmsLevelMeter* run, const std::int32_t* const* samples, std::uint32_t count,
                  std::uint32_t frames, std::int64_t* closed, std::uint32_t stride, std::int64_t* open,
                  std::uint32_t* rounds) {
    return SumsRun(run, samples, count, frames, closed, stride, open, rounds);
}

bool MeterSumsRun(const RmsLevelMeter* run, const float* const* samples, std::uint32_t count, std::uint32_t frames,
                  std::int64_t* closed, std::uint32_t stride, std::int64_t* open, std::uint32_t* rounds) {
    return SumsRun(run, samples, count, frames, closed, stride, open, rounds);
}

// A left of 0 or above 64 is rejected before the loop. A mismatch returns 0 after sums has been
// written for the meters before it.
std::uint32_t MeterRunPhase(const RmsLevelMeter* run, std::uint32_t count, std::int64_t* sums) {
    if (ActiveVectorLevel() == VectorLevel::Avx512) return meters::RunPhaseAvx512(run, count, sums);
    const std::uint32_t left = run[0].samplesLeft;
    if (left == 0 || left > kMeterBlockLength) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (run[i].blockLength != kMeterBlockLength || run[i].samplesLeft != left) return 0;
        if (sums != nullptr) sums[i] = run[i].sum;
    }
    return left;
}

void MeterUpdateManyFloat(RmsLevelMeter* const* meters, const float* const* samples, std::uint32_t count,
                          std::uint32_t frames) {
    UpdateMany(meters, samples, count, frames);
}

}  // namespace dspmixer
