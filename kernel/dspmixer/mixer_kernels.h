// Per-row arithmetic of the mixer: one column added into an output buffer,
// and the row's master gain. Processors without AVX-512 mix every row this
// way (the others use the row blocks of mixer_lanes.h).
//
// Bit-exactness: every output sample is the same chain of operations as the
// straightforward per-sample loop (ramp step, then the crosspoint arithmetic,
// column after column). The loops below only split a ramp into its ramping
// and settled stretches, skip a settled zero gain, and run a settled gain as a
// constant-gain loop that the compiler vectorises across samples. The order
// of the sum across columns is never changed (saturating and float sums
// depend on it).
#pragma once

#include "mixer_matrix.h"

#include <cstdint>

namespace dspmixer {

// Int32: out = sat32(out + ((gain * in) >> 24)), 64-bit product and sum.
void MixConstantInt32(std::int32_t gain, const std::int32_t* in, std::int32_t* out, std::uint32_t frames);
// Float: out = fma(gain, in, out).
void MixConstantFloat(float gain, const float* in, float* out, std::uint32_t frames);
// Int32 master: out = sat32((gain * out) >> 24).
void ScaleConstantInt32(std::int32_t gain, std::int32_t* out, std::uint32_t frames);
void ScaleConstantFloat(float gain, float* out, std::uint32_t frames);

// Adds one column through its crosspoint, advancing the crosspoint's ramp by
// frames samples.
void MixColumn(MixerCrosspoint<std::int32_t>* xp, const std::int32_t* in, std::int32_t* out, std::uint32_t frames);
void MixColumn(MixerCrosspoint<float>* xp, const float* in, float* out, std::uint32_t frames);

// Applies a row's master gain, advancing its ramp by frames samples.
void ApplyMaster(GainRamp<std::int32_t>* master, std::int32_t* out, std::uint32_t frames);
void ApplyMaster(GainRamp<float>* master, float* out, std::uint32_t frames);

}  // namespace dspmixer
