// Level meters sixteen at a time: the AVX-512 steps behind MeterUpdateMany*
// (dsp_meter.h). Lane i of every array belongs to one meter; only the lanes
// set in `lanes` are written.
#pragma once

#include <cstdint>

namespace dspmixer::meters {

// One completed block per lane: block value from its sum, then the smoothing
// step of the lane's lower, upper and smoothed states.
void SmoothBlocksAvx512(std::int32_t* lower, std::int32_t* upper, std::int32_t* smoothed, const std::int64_t* sums,
                        std::uint16_t lanes);
// Levels in 0.01 dB from smoothed values.
void LevelsAvx512(const std::int32_t* smoothed, std::int32_t* levels, std::uint16_t lanes);
// Sum of (x >> 8)^2 over n samples (float samples converted as
// MeterSampleFromFloat does).
std::int64_t SumSquaresInt32Avx512(const std::int32_t* x, std::uint32_t n);
std::int64_t SumSquaresFloatAvx512(const float* x, std::uint32_t n);

}  // namespace dspmixer::meters
