// RMS level meters of the DSP mixer.
//
// A meter turns 64-sample blocks into an RMS value, smooths it with a lower
// and an upper envelope, and converts the smoothed value to a level in
// hundredths of a decibel relative to a full-scale sine, with a floor of
// -12000. Everything is integer fixed point so that it can run at
// DISPATCH_LEVEL inside the processing pump without touching FPU state other
// than the conversion of float samples.
#pragma once

#include <cstdint>

namespace dspmixer {

inline constexpr std::int16_t kMeterFloor = -12000;
inline constexpr std::uint32_t kMeterBlockLength = 64;

struct RmsLevelMeter {
    std::uint32_t blockLength;   // 64 samples
    std::uint32_t samplesLeft;   // left in the current block
    std::int64_t sum;            // sum of (x >> 8)^2 of the current block
    std::int16_t level;          // 0.01 dB, -12000 = silence floor
    std::int32_t lower;          // lower envelope
    std::int32_t upper;          // upper envelope
    std::int32_t smoothed;       // smoothed block value
};

void MeterInit(RmsLevelMeter* meter);

// Feeds count samples, then refreshes the level (also when no block completed).
void MeterUpdateInt32(RmsLevelMeter* meter, const std::int32_t* samples, std::uint32_t count);
// Float samples (full scale +-1.0) are clamped in the float domain (NaN reads
// as 0), scaled by 2^31 and truncated towards zero before metering.
void MeterUpdateFloat(RmsLevelMeter* meter, const float* samples, std::uint32_t count);

// The same for `count` meters at once, meter i fed from samples[i]: the
// results are those of one MeterUpdate call per meter; the block sums and
// fixed-point steps run on many meters together where the processor allows.
void MeterUpdateManyInt32(RmsLevelMeter* const* meters, const std::int32_t* const* samples, std::uint32_t count,
                          std::uint32_t frames);
void MeterUpdateManyFloat(RmsLevelMeter* const* meters, const float* const* samples, std::uint32_t count,
                          std::uint32_t frames);

// Meters whose samples were squared and summed elsewhere (the mixing kernels
// feed the rows' meters while the samples are in registers; MeterSumsMany
// sums channel buffers). Every meter had the same samples left and was fed
// `frames` samples: closed[k * stride + i] is meter i's sum of the k-th block
// that completed (its own sum so far included in the first), `rounds` of
// them in order, and open[i] the sum of the block left open. Each meter ends
// as MeterUpdate with those samples leaves it; without `levels` the level is
// not refreshed (a reader then takes MeterLevelFromValue(smoothed), which is
// what the refresh would have stored).
void MeterFinishMany(RmsLevelMeter* const* meters, std::uint32_t count, const std::int64_t* closed,
                     std::uint32_t stride, std::uint32_t rounds, const std::int64_t* open, std::uint32_t frames,
                     bool levels = true);

// The sums MeterFinishMany takes, of `frames` samples of each channel, for
// meters that all have the same samples left and block length (the caller
// checks); returns the number of completed blocks. closed needs room for
// frames / blockLength + 1 rounds.
std::uint32_t MeterSumsMany(const RmsLevelMeter* const* meters, const std::int32_t* const* samples,
                            std::uint32_t count, std::uint32_t frames, std::int64_t* closed, std::uint32_t stride,
                            std::int64_t* open);
std::uint32_t MeterSumsMany(const RmsLevelMeter* const* meters, const float* const* samples, std::uint32_t count,
                            std::uint32_t frames, std::int64_t* closed, std::uint32_t stride, std::int64_t* open);

// The same for adjacent meters run[0..count) (a processor's table), the
// level left to the reader. MeterSumsRun first checks that the meters can be
// fed together (MeterRunPhase); when they cannot, it returns false (its
// sums are of no use; the meters are never changed by it).
void MeterFinishRun(RmsLevelMeter* run, std::uint32_t count, const std::int64_t* closed, std::uint32_t stride,
                    std::uint32_t rounds, const std::int64_t* open, std::uint32_t frames);
bool MeterSumsRun(const RmsLevelMeter* run, const std::int32_t* const* samples, std::uint32_t count,
                  std::uint32_t frames, std::int64_t* closed, std::uint32_t stride, std::int64_t* open,
                  std::uint32_t* rounds);
bool MeterSumsRun(const RmsLevelMeter* run, const float* const* samples, std::uint32_t count, std::uint32_t frames,
                  std::int64_t* closed, std::uint32_t stride, std::int64_t* open, std::uint32_t* rounds);

// Whether the adjacent meters run[0..count) (count >= 1) can be fed
// together: when every one has the default block length and the same
// samples left in its block (1..64), that number, and each meter's sum so
// far in sums[i] (unless sums is null); else 0.
std::uint32_t MeterRunPhase(const RmsLevelMeter* run, std::uint32_t count, std::int64_t* sums);

// One smoothing step with block value v.
void MeterSmooth(RmsLevelMeter* meter, std::int32_t v);

// Block value from a block's sum of squares: about the block's RMS / sqrt(2)
// in 32-bit full-scale units (a full-scale sine gives about 2^30).
std::int32_t MeterBlockValue(std::int64_t sum);

// Level in 0.01 dB from a smoothed value.
std::int16_t MeterLevelFromValue(std::int32_t smoothed);

// Square root in Q15 of a positive Q15 value; 0 for x <= 0.
std::int16_t FixedSqrt(std::int16_t x);
// 512 * log2(a); -32768 for a <= 0.
std::int16_t FixedLog2(std::int32_t a);
// Float sample to the meter's 32-bit integer domain.
std::int32_t MeterSampleFromFloat(float x);

}  // namespace dspmixer
