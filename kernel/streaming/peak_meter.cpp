/*
 * Turns a meter's decay and the stream rate into a per-sample coefficient, maps sample formats to
 * meter kinds, and runs the Q31 and float meter arithmetic. A new decay counts only once
 * SetSampleRate turns it into the coefficient. FeedBlock works on local copies and stores level
 * and peak once at the end; Read returns both and clears only the peak.
 */
#include "peak_meter.h"

#include "sample_convert.h"

namespace {

constexpr u32 kMeterReferenceRate = 3'072'000;

float DefaultDecay() { return FloatFromBits(kDefaultPeakMeterDecayBits); }

}  // namespace

// The loop halves w while it exceeds the rate: for 48,000 it stops after six halvings at exactly
// 48,000, giving decay^64; for 44,100 it goes one further to 24,000, giving decay^128.
float PeakMeterRateFactor(float decay, u32 rate) {
    if (rate == 0) return 0.0f;
    float x = decay;
    u32 w = kMeterReferenceRate;
    while (w > rate) {
        w /= 2;
        x = x * x;
    }
    if (!(x >= 0.0f)) return 0.0f;  // negative or NaN
    if (x > 1.0f) return 1.0f;
    return x;
}

PeakMeterKind PeakMeterKindForFormat(u32 sampleFormatCode) {
    switch (sampleFormatCode) {
    case sampleformat::kPcm8:
    case sampleformat::kPcm16:
    case sampleformat::kPcm24:
    case sampleformat::kPcm32:
    case sampleformat::kFloatAsQ31:
        return PeakMeterKind::Q31;
    case sampleformat::kFloat:
        return PeakMeterKind::Float;
    default:
        return PeakMeterKind::None;
    }
}

// Formats of kind None get null, without allocating.
PeakMeter* CreatePeakMeter(u32 sampleFormatCode) {
    switch (PeakMeterKindForFormat(sampleFormatCode)) {
    case PeakMeterKind::Q31:
        return NewPoolObject<PeakMeterQ31>(pooltag::kGeneral);
    case PeakMeterKind::Float:
        return NewPoolObject<PeakMeterFloat>(pooltag::kGeneral);
    case PeakMeterKind::None:
        break;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Q31

PeakMeterQ31::PeakMeterQ31() : PeakMeter(PeakMeterKind::Q31), coefficient_(0), decay_(DefaultDecay()), level_(0), peak_(0) {}

void PeakMeterQ31::SetSampleRate(u32 rate) {
    // Clearing level and peak first keeps a level built under the old coefficient from falling at
    // the new one.
    Reset();
    // At most 1.0 * 2^31, so level * coefficient stays below 2^62 and the
    // fallen level never exceeds the level it fell from.
    coefficient_ = static_cast<i64>(static_cast<double>(PeakMeterRateFactor(decay_, rate)) * 2147483648.0);
}

void PeakMeterQ31::FeedBlock(const u32* words, u32 count) {
    i32 level = level_;
    i32 peak = peak_;
    const i64 coefficient = coefficient_;
    for (u32 i = 0; i < count; ++i) {
        const i32 s = static_cast<i32>(words[i]);
        // -2^31 has no positive counterpart: it is full scale.
        const i32 m = s >= 0 ? s : (s == static_cast<i32>(0x80000000u) ? 0x7FFFFFFF : -s);
        if (m > peak) peak = m;
        // Both factors are non-negative, so the shift truncates toward zero.
        level = m > level ? m : static_cast<i32>((static_cast<i64>(level) * coefficient) >> 31);
    }
    level_ = level;
    peak_ = peak;
}

void PeakMeterQ31::Read(float* level, float* peak, u8 resetPeak) {
    *level = static_cast<float>(level_) * kQ31InverseScale;
    *peak = static_cast<float>(peak_) * kQ31InverseScale;
    if (resetPeak != 0) peak_ = 0;
}

// ---------------------------------------------------------------------------
// Float

PeakMeterFloat::PeakMeterFloat() : PeakMeter(PeakMeterKind::Float), coefficient_(0.0f), decay_(DefaultDecay()), level_(0.0f), peak_(0.0f) {}

void PeakMeterFloat::SetSampleRate(u32 rate) {
    Reset();
    coefficient_ = PeakMeterRateFactor(decay_, rate);
}

void PeakMeterFloat::FeedBlock(const u32* words, u32 count) {
    float level = level_;
    float peak = peak_;
    const float coefficient = coefficient_;
    for (u32 i = 0; i < count; ++i) {
        // Clearing the sign bit gives the absolute value; a NaN word compares false both times, so
        // it raises nothing and the level just falls.
        const float m = FloatFromBits(words[i] & 0x7FFFFFFFu);
        if (m > peak) peak = m;
        level = m > level ? m : level * coefficient;
    }
    level_ = level;
    peak_ = peak;
}

PeakMeterState PeakMeterFloat::State() const {
    // Bit patterns, so a mover can carry the state in the same 32-bit words as the Q31 meter's.
    return {BitsFromFloat(level_), BitsFromFloat(peak_), BitsFromFloat(coefficient_)};
}

void PeakMeterFloat::SetLevelAndPeak(u32 level, u32 peak) {
    level_ = FloatFromBits(level);
    peak_ = FloatFromBits(peak);
}

void PeakMeterFloat::Read(float* level, float* peak, u8 resetPeak) {
    *level = level_;
    *peak = peak_;
    if (resetPeak != 0) peak_ = 0.0f;
}
