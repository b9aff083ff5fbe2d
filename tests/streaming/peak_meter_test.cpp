// Peak meters: the coefficient per rate, the fall and the peak hold, the
// full-scale negative sample, block feeding equal to sample feeding, and
// decays from user mode that make no sense (the level must never grow by
// itself and nothing may overflow).
#include <peak_meter.h>
#include <sample_convert.h>

#include <cmath>
#include <limits>
#include <random>

#include "streaming_test_support.h"

namespace streamtest {
namespace {

// The decay is rebuilt from its bit pattern so that the exact float comparisons below use the same
// value the meters start from.
const float kDefaultDecay = FloatFromBits(kDefaultPeakMeterDecayBits);

// decay^(2^k) by repeated squaring in single precision.
float Power(float decay, int k) {
    // Each pass squares the running value, so k passes give decay^(2^k); for example, k = 3 gives
    // decay^2, then ^4, then ^8. Rounding to float after every step matches single-precision meter
    // arithmetic, which is why the tests can compare with EXPECT_EQ instead of a tolerance.
    float x = decay;
    for (int i = 0; i < k; ++i) x = x * x;
    return x;
}

class PeakMeterTest : public KernelTest {};

// Each row pairs a rate with the number of squarings expected. 3,072,000 needs none, and every
// halving of that rate adds one: 48,000 is 3,072,000/64, so it gets 6. A rate just below a halving
// step already counts the next one: 47,999 gets 7, and so do 44,100 and 24,000. The table runs
// down to rate 1, which it expects at 21.
TEST_F(PeakMeterTest, CoefficientSquaresTheDecayOncePerHalvingOfTheReferenceRate) {
    struct Row {
        u32 rate;
        int k;
    } rows[] = {
        {3'072'000, 0}, {3'071'999, 1}, {192'000, 4}, {191'999, 5}, {96'000, 5}, {95'999, 6}, {48'000, 6},
        {47'999, 7},    {44'100, 7},    {24'000, 7},  {23'999, 8},  {8'000, 9},  {1, 21},
    };
    PeakMeterQ31 q31;
    PeakMeterFloat fl;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        q31.SetSampleRate(row.rate);
        fl.SetSampleRate(row.rate);
        const float x = Power(kDefaultDecay, row.k);
        EXPECT_EQ(fl.Coefficient(), x);
        // The Q31 coefficient is the float coefficient widened to double, scaled by 2^31 and
        // truncated toward zero. It is therefore exactly tied to the float meter's value.
        EXPECT_EQ(q31.Coefficient(), static_cast<i64>(static_cast<double>(x) * 2147483648.0));
        // The repeated squaring stays close to the true power.
        EXPECT_NEAR(static_cast<double>(x), std::pow(static_cast<double>(kDefaultDecay), std::ldexp(1.0, row.k)), 1e-4);
    }
    // 44.1 kHz falls with decay^128, 48 kHz with decay^64, 96 kHz with decay^32.
    q31.SetSampleRate(44100);
    EXPECT_EQ(q31.Coefficient(), static_cast<i64>(static_cast<double>(Power(kDefaultDecay, 7)) * 2147483648.0));
}

// The test feeds one sample of 0x40000000, which is 0.5, and then 1000 zeros. Each zero sample
// must leave the level at (level * c) >> 31, while the peak stays at the first sample.
TEST_F(PeakMeterTest, Q31LevelFallsByTheCoefficientAndThePeakHoldsUntilAResettingRead) {
    PeakMeterQ31 m;
    m.SetSampleRate(48000);
    const i64 c = m.Coefficient();
    m.Feed(0x40000000);
    i64 expected = 0x40000000;
    for (int i = 0; i < 1000; ++i) {
        m.Feed(0);
        // The product is taken in i64 because both c and the level can approach 2^31, and their
        // product would overflow 32 bits.
        expected = (expected * c) >> 31;
        ASSERT_EQ(m.Level(), expected) << "sample " << i;
    }
    float level = 0, peak = 0;
    // Read converts the level and peak to float by dividing by 2^31, so 0x40000000 reads as 0.5f.
    // A third argument of 0 leaves the peak alone; 1 reports the peak and then clears it.
    m.Read(&level, &peak, 0);
    EXPECT_EQ(peak, 0.5f);
    EXPECT_EQ(level, static_cast<float>(expected) / 2147483648.0f);
    m.Read(&level, &peak, 1);
    EXPECT_EQ(peak, 0.5f) << "the read that resets still reports the peak";
    m.Read(&level, &peak, 0);
    EXPECT_EQ(peak, 0.0f);
    EXPECT_EQ(level, static_cast<float>(expected) / 2147483648.0f) << "a read never clears the level";
}

// As a signed Q31 value, 0x80000000 is -2^31, and its magnitude does not fit in 31 bits. The meter
// is expected to clamp it to 0x7FFFFFFF for both the level and the peak.
TEST_F(PeakMeterTest, Q31CountsTheMostNegativeSampleAsFullScale) {
    PeakMeterQ31 m;
    m.SetSampleRate(48000);
    m.Feed(0x80000000u);
    EXPECT_EQ(m.Level(), 0x7FFFFFFF);
    EXPECT_EQ(m.Peak(), 0x7FFFFFFF);
    // The magnitude of -0.5 is 0x40000000, which is below the held full-scale level. The level
    // therefore falls by the coefficient instead of being replaced, and the peak keeps its
    // full-scale value.
    m.Feed(static_cast<u32>(-0x40000000));
    EXPECT_EQ(m.Peak(), 0x7FFFFFFF);
    EXPECT_LT(m.Level(), 0x7FFFFFFF) << "-0.5 does not exceed the level, which falls";
}

// At rate 0, the level is cleared by the first sample that does not exceed it. A sample replaces
// the level only when it is strictly greater, so an equal magnitude, including -0.25 on the float
// meter, counts as not exceeding.
TEST_F(PeakMeterTest, RateZeroDropsTheLevelOnTheFirstSampleThatDoesNotExceedIt) {
    PeakMeterQ31 q;
    PeakMeterFloat f;
    q.SetSampleRate(0);
    f.SetSampleRate(0);
    q.Feed(0x20000000);
    f.Feed(BitsFromFloat(0.25f));
    EXPECT_EQ(q.Level(), 0x20000000);
    EXPECT_EQ(f.Level(), 0.25f);
    q.Feed(0x20000000);  // equal: does not exceed
    f.Feed(BitsFromFloat(-0.25f));
    EXPECT_EQ(q.Level(), 0);
    EXPECT_EQ(f.Level(), 0.0f);
    EXPECT_EQ(q.Peak(), 0x20000000);
}

TEST_F(PeakMeterTest, SetSampleRateResetsAndSetDecayWaitsForIt) {
    PeakMeterQ31 m;
    m.SetSampleRate(48000);
    const i64 before = m.Coefficient();
    m.Feed(0x10000000);
    // SetDecay only stores the value. The coefficient and the stored level stay unchanged until
    // the next SetSampleRate.
    m.SetDecay(0.5f);
    EXPECT_EQ(m.Coefficient(), before) << "the decay takes effect at the next SetSampleRate";
    EXPECT_EQ(m.Level(), 0x10000000);
    // At the reference rate no squaring happens, so a decay of 0.5 gives 0.5 * 2^31 = 0x40000000.
    // The same call also clears both the level and the peak.
    m.SetSampleRate(3'072'000);
    EXPECT_EQ(m.Coefficient(), 0x40000000);
    EXPECT_EQ(m.Level(), 0);
    EXPECT_EQ(m.Peak(), 0);
}

// At 96 kHz the coefficient is decay^32, which is five squarings. The float meter takes the
// magnitude of each sample, so -0.75 sets the level to 0.75. The following 0.5 is smaller, so the
// level becomes 0.75f * c, computed in float.
TEST_F(PeakMeterTest, FloatMeterUsesAbsoluteValuesAndMultipliesInSinglePrecision) {
    PeakMeterFloat m;
    m.SetSampleRate(96000);
    const float c = m.Coefficient();
    EXPECT_EQ(c, Power(kDefaultDecay, 5));
    m.Feed(BitsFromFloat(-0.75f));
    EXPECT_EQ(m.Level(), 0.75f);
    EXPECT_EQ(m.Peak(), 0.75f);
    m.Feed(BitsFromFloat(0.5f));
    EXPECT_EQ(m.Level(), 0.75f * c);
    float level = 0, peak = 0;
    m.Read(&level, &peak, 1);
    EXPECT_EQ(level, 0.75f * c);
    EXPECT_EQ(peak, 0.75f);
    EXPECT_EQ(m.Peak(), 0.0f);
}

// The expected Q31 coefficients in the table work as follows. NaN and zero give 0. A negative
// decay with no squaring gives 0, but one squaring turns -0.5 into 0.25, which is 0x20000000.
// Values of one or more clamp to 0x80000000, which is 1.0 in Q31, so (level * 2^31) >> 31 holds
// the level unchanged.
TEST_F(PeakMeterTest, DecaysOutsideZeroToOneNeverLetTheLevelGrow) {
    // The decay comes from user mode as any 32 bits.
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        float decay;
        u32 rate;
        i64 q31Coefficient;
    } rows[] = {
        {"NaN", std::nanf(""), 48000, 0},
        {"negative, no squaring at the reference rate", -0.5f, 3'072'000, 0},
        {"negative, squared", -0.5f, 1'536'000, 0x20000000},
        {"above one", 1.5f, 48000, 0x80000000ll},
        {"huge", 1e30f, 3'072'000, 0x80000000ll},
        {"infinite", inf, 48000, 0x80000000ll},
        {"one holds the level", 1.0f, 48000, 0x80000000ll},
        {"zero", 0.0f, 48000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PeakMeterQ31 q;
        PeakMeterFloat f;
        q.SetDecay(row.decay);
        f.SetDecay(row.decay);
        // Each decay is set before the rate, because only SetSampleRate derives the coefficient
        // from it.
        q.SetSampleRate(row.rate);
        f.SetSampleRate(row.rate);
        EXPECT_EQ(q.Coefficient(), row.q31Coefficient);
        EXPECT_GE(f.Coefficient(), 0.0f);
        EXPECT_LE(f.Coefficient(), 1.0f);
        // A full-scale sample followed by 100 zeros must keep the Q31 level within 0 to 0x7FFFFFFF
        // and the float level at or below 1 and not NaN, whatever coefficient was derived.
        q.Feed(0x7FFFFFFF);
        f.Feed(BitsFromFloat(1.0f));
        for (int i = 0; i < 100; ++i) {
            q.Feed(0);
            f.Feed(0);
        }
        EXPECT_GE(q.Level(), 0);
        EXPECT_LE(q.Level(), 0x7FFFFFFF);
        EXPECT_LE(f.Level(), 1.0f);
        EXPECT_FALSE(std::isnan(f.Level()));
    }
}

// The fixed seed 7 makes the 2000 words the same on every run. About one word in four is forced to
// zero so that both rising and falling paths are exercised.
TEST_F(PeakMeterTest, BlockFeedingEqualsFeedingEachSampleInOrder) {
    std::mt19937 rng(7);
    std::vector<u32> words(2000);
    for (u32& w : words) {
        w = rng();
        if (rng() % 4 == 0) w = 0;  // let the level fall now and then
    }
    // The three rates cover a zero coefficient, 7 squarings and 4 squarings.
    for (u32 rate : {0u, 44100u, 192000u}) {
        SCOPED_TRACE(rate);
        PeakMeterQ31 a, b;
        PeakMeterFloat fa, fb;
        for (PeakMeter* m : {static_cast<PeakMeter*>(&a), static_cast<PeakMeter*>(&b), static_cast<PeakMeter*>(&fa),
                             static_cast<PeakMeter*>(&fb)}) {
            m->SetSampleRate(rate);
        }
        for (u32 w : words) {
            a.Feed(w);
            // Clearing bits 30 and 23 caps the float exponent field at 126. Every masked word is
            // then a finite float with magnitude below 1, and its sign bit is kept.
            fa.Feed(w & 0xBF7FFFFFu);  // finite floats
        }
        std::vector<u32> floats(words.size());
        for (size_t i = 0; i < words.size(); ++i) floats[i] = words[i] & 0xBF7FFFFFu;
        // The split at 700 words checks that the level and peak carry over correctly between two
        // FeedBlock calls.
        b.FeedBlock(words.data(), 700);
        b.FeedBlock(words.data() + 700, static_cast<u32>(words.size() - 700));
        fb.FeedBlock(floats.data(), static_cast<u32>(floats.size()));
        EXPECT_EQ(a.Level(), b.Level());
        EXPECT_EQ(a.Peak(), b.Peak());
        EXPECT_EQ(fa.Level(), fb.Level());
        EXPECT_EQ(fa.Peak(), fb.Peak());
    }
}

// Codes that map to PeakMeterKind::None must also make CreatePeakMeter return null. Every other
// code must produce a meter that is a single pool allocation under the tag checked below.
TEST_F(PeakMeterTest, FormatsDecideTheMeterKind) {
    struct Row {
        u32 code;
        PeakMeterKind kind;
    } rows[] = {
        {8, PeakMeterKind::Q31},      {16, PeakMeterKind::Q31},       {24, PeakMeterKind::Q31},
        {32, PeakMeterKind::Q31},     {755, PeakMeterKind::Q31},      {754, PeakMeterKind::Float},
        {1032, PeakMeterKind::None},  {1064, PeakMeterKind::None},    {61937, PeakMeterKind::None},
        {1061937, PeakMeterKind::None}, {0, PeakMeterKind::None},     {12345, PeakMeterKind::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(PeakMeterKindForFormat(row.code), row.kind);
        PeakMeter* m = CreatePeakMeter(row.code);
        EXPECT_EQ(m != nullptr, row.kind != PeakMeterKind::None);
        if (m != nullptr) {
            // The count is checked as exactly 1 in every row, so each meter must be freed through
            // Destroy before the next row runs.
            EXPECT_EQ(PoolCount("KnKn"), 1u);
            m->Destroy(kDestroyFree);
        }
    }
}

}  // namespace
}  // namespace streamtest
