// Level meters sixteen at a time (AVX-512): the batch forms behind
// MeterUpdateMany*, MeterFinishMany and MeterSumsMany (dsp_meter.h). Every
// meter ends exactly as one MeterUpdate call per meter leaves it.
#pragma once

#include <cstdint>

#include "dsp_meter.h"

namespace dspmixer::meters {

void UpdateMetersAvx512(RmsLevelMeter* const* meters, const std::int32_t* const* samples, std::uint32_t count,
                        std::uint32_t frames);
void UpdateMetersAvx512(RmsLevelMeter* const* meters, const float* const* samples, std::uint32_t count,
                        std::uint32_t frames);

// MeterFinishMany and MeterSumsMany (dsp_meter.h), many meters side by side;
// the sums for blocks of at least 16 samples.
void FinishMetersAvx512(RmsLevelMeter* const* meters, std::uint32_t count, const std::int64_t* closed,
                        std::uint32_t stride, std::uint32_t rounds, const std::int64_t* open, std::uint32_t frames,
                        bool levels);
void FinishRunAvx512(RmsLevelMeter* run, std::uint32_t count, const std::int64_t* closed, std::uint32_t stride,
                     std::uint32_t rounds, const std::int64_t* open, std::uint32_t frames);
// MeterSumsRun (dsp_meter.h).
bool SumsRunAvx512(const RmsLevelMeter* run, const std::int32_t* const* samples, std::uint32_t count,
                   std::uint32_t frames, std::int64_t* closed, std::uint32_t stride, std::int64_t* open,
                   std::uint32_t* rounds);
bool SumsRunAvx512(const RmsLevelMeter* run, const float* const* samples, std::uint32_t count, std::uint32_t frames,
                   std::int64_t* closed, std::uint32_t stride, std::int64_t* open, std::uint32_t* rounds);
std::uint32_t RunPhaseAvx512(const RmsLevelMeter* run, std::uint32_t count, std::int64_t* sums);
std::uint32_t SumsAvx512(const RmsLevelMeter* const* meters, const std::int32_t* const* samples, std::uint32_t count,
                         std::uint32_t frames, std::uint32_t left, std::uint32_t length, std::int64_t* closed,
                         std::uint32_t stride, std::int64_t* open);
std::uint32_t SumsAvx512(const RmsLevelMeter* const* meters, const float* const* samples, std::uint32_t count,
                         std::uint32_t frames, std::uint32_t left, std::uint32_t length, std::int64_t* closed,
                         std::uint32_t stride, std::int64_t* open);

}  // namespace dspmixer::meters
