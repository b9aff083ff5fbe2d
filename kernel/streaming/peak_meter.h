// Peak meters of the channels: the absolute sample value of a channel with a
// peak hold and an exponential fall.
//
// A meter holds a level and a peak. Every sample raises the peak to its
// absolute value; it raises the level likewise, and a sample that does not
// exceed the level lets the level fall by the coefficient instead. The
// coefficient is the decay per sample at 3,072,000 samples per second
// squared once for every halving of that rate down to the stream's rate, so
// the fall per second hardly depends on the rate. The peak holds until a read
// resets it; a read never clears the level.
//
// The movers feed a whole packet (or period) of one channel with one
// FeedBlock call, which does exactly what Feed does for each word in order.
//
// Meters are fed and read under the driver-wide spin lock; they take no lock
// of their own and allocate nothing.
#pragma once

#include <object_base.h>

#include "streaming_base.h"

// The decay every new meter starts with: 0.9999975 per sample at 3,072,000 Hz.
inline constexpr u32 kDefaultPeakMeterDecayBits = 0x3F7FFFD6u;

// Which arithmetic a meter runs.
enum class PeakMeterKind { None, Q31, Float };

class PeakMeter : public KernelObjectBase {
public:
    PeakMeterKind Kind() const { return kind_; }

    // Stored; takes effect at the next SetSampleRate. Any bit pattern is
    // accepted: a decay outside 0 .. 1 (or NaN) gives a coefficient clamped to
    // that range, so a level never grows by itself.
    virtual void SetDecay(float decay) = 0;
    // Resets the meter and derives the coefficient for the rate; rate 0 makes
    // the level drop to 0 on the first sample that does not exceed it.
    virtual void SetSampleRate(u32 rate) = 0;
    virtual void Reset() = 0;
    // One sample word: a Q31 value or float bits, by the meter's kind.
    virtual void Feed(u32 word) = 0;
    virtual void Read(float* level, float* peak, u8 resetPeak) = 0;
    // Feed for each of the count words, in order.
    virtual void FeedBlock(const u32* words, u32 count) = 0;

protected:
    explicit PeakMeter(PeakMeterKind kind) : kind_(kind) {}

private:
    PeakMeterKind kind_;
};

// The state a mover takes over to feed several meters at once, lane by
// lane, with the arithmetic of FeedBlock: level and peak as 32-bit words
// (Q31 values or float bits) and the coefficient (Q31, at most 2^31, or
// float bits).
struct PeakMeterState {
    u32 level;
    u32 peak;
    u32 coefficient;
};

// For integer and 755 channels.
class PeakMeterQ31 final : public PeakMeter {
public:
    PeakMeterQ31();

    void SetDecay(float decay) override { decay_ = decay; }
    void SetSampleRate(u32 rate) override;
    void Reset() override {
        level_ = 0;
        peak_ = 0;
    }
    void Feed(u32 word) override { FeedBlock(&word, 1); }
    void Read(float* level, float* peak, u8 resetPeak) override;
    void FeedBlock(const u32* words, u32 count) override;

    i64 Coefficient() const { return coefficient_; }
    i32 Level() const { return level_; }
    i32 Peak() const { return peak_; }
    PeakMeterState State() const {
        return {static_cast<u32>(level_), static_cast<u32>(peak_), static_cast<u32>(coefficient_)};
    }
    void SetLevelAndPeak(u32 level, u32 peak) {
        level_ = static_cast<i32>(level);
        peak_ = static_cast<i32>(peak);
    }

private:
    i64 coefficient_;  // Q31, 0 .. 2^31
    float decay_;
    i32 level_;
    i32 peak_;
};

// For float (754) channels.
class PeakMeterFloat final : public PeakMeter {
public:
    PeakMeterFloat();

    void SetDecay(float decay) override { decay_ = decay; }
    void SetSampleRate(u32 rate) override;
    void Reset() override {
        level_ = 0.0f;
        peak_ = 0.0f;
    }
    void Feed(u32 word) override { FeedBlock(&word, 1); }
    void Read(float* level, float* peak, u8 resetPeak) override;
    void FeedBlock(const u32* words, u32 count) override;

    float Coefficient() const { return coefficient_; }
    float Level() const { return level_; }
    float Peak() const { return peak_; }
    PeakMeterState State() const;
    void SetLevelAndPeak(u32 level, u32 peak);

private:
    float coefficient_;  // 0 .. 1
    float decay_;
    float level_;
    float peak_;
};

// The coefficient's base for a rate: the decay squared once per halving of
// 3,072,000 (integer division) while the result is above the rate, in single
// precision, clamped to 0 .. 1 (NaN gives 0). Rate 0 gives 0.
float PeakMeterRateFactor(float decay, u32 rate);

// Whether channels of this sample format code carry a meter, and of which
// kind: a Q31 meter for 8, 16, 24, 32 and 755, a float meter for 754, none
// for DSD, IEC 61937 and unknown codes.
PeakMeterKind PeakMeterKindForFormat(u32 sampleFormatCode);

// A new meter of the format's kind in non-paged pool (tag "KnKn") with the
// default decay and no rate yet, or null for a format without meter or when
// the pool is exhausted. The owner frees it with Destroy(kDestroyFree).
PeakMeter* CreatePeakMeter(u32 sampleFormatCode);
