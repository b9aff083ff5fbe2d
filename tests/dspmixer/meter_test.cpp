// Level meters: the fixed-point square root and logarithm against the real
// functions, and the meter's answer to signals whose level is known.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dsp_meter.h"
#include "dsp_test_support.h"
#include "mixer_cpu.h"

namespace {

using namespace dspmixer;

std::vector<std::int32_t> Sine(double amplitude, double frequency, double rate, std::size_t count) {
    std::vector<std::int32_t> s(count);
    for (std::size_t k = 0; k < count; ++k)
        s[k] = static_cast<std::int32_t>(std::lround(amplitude * 2147483647.0 * std::sin(2 * M_PI * frequency * k / rate)));
    return s;
}

// Feeds `samples` in calls of `chunk` and returns the level after the last.
std::int16_t Feed(RmsLevelMeter* m, const std::vector<std::int32_t>& samples, std::size_t chunk) {
    for (std::size_t i = 0; i < samples.size(); i += chunk)
        MeterUpdateInt32(m, samples.data() + i, static_cast<std::uint32_t>(std::min(chunk, samples.size() - i)));
    return m->level;
}

TEST(FixedSqrtTest, WithinOneOfTheRoundedSquareRootForEveryPositiveInput) {
    for (std::int32_t x = 1; x <= 32767; ++x) {
        const double exact = std::sqrt(x / 32768.0) * 32768.0;
        const std::int16_t got = FixedSqrt(static_cast<std::int16_t>(x));
        ASSERT_LE(std::abs(got - std::lround(exact)), 1) << "x = " << x;
    }
}

TEST(FixedSqrtTest, KnownValuesAndNonPositiveInputs) {
    EXPECT_EQ(FixedSqrt(8192), 16384);
    EXPECT_EQ(FixedSqrt(32767), 32767);
    EXPECT_EQ(FixedSqrt(1), 181);
    EXPECT_EQ(FixedSqrt(0), 0);
    EXPECT_EQ(FixedSqrt(-1), 0);
    EXPECT_EQ(FixedSqrt(-32768), 0);
}

TEST(FixedLog2Test, WithinOneOf512TimesLog2OverADenseSample) {
    auto check = [](std::int32_t a) {
        const double exact = 512.0 * std::log2(static_cast<double>(a));
        const std::int16_t got = FixedLog2(a);
        ASSERT_LE(std::abs(got - std::lround(exact)), 1) << "a = " << a;
    };
    for (std::int32_t a = 1; a < (1 << 20); ++a) check(a);                        // every small value
    for (std::int64_t a = 1 << 20; a <= 0x7FFFFFFF; a += 509) check(static_cast<std::int32_t>(a));  // dense stride
    for (int k = 1; k < 31; ++k) {  // both sides of every power of two
        check((1 << k) - 1);
        check(1 << k);
        check((1 << k) + 1);
    }
    check(0x7FFFFFFF);
}

TEST(FixedLog2Test, KnownValuesAndNonPositiveInputs) {
    EXPECT_EQ(FixedLog2(2), 512);
    EXPECT_EQ(FixedLog2(3), 811);
    EXPECT_EQ(FixedLog2(1 << 30), 15360);
    EXPECT_EQ(FixedLog2(1), 0);
    EXPECT_EQ(FixedLog2(0), -32768);
    EXPECT_EQ(FixedLog2(-5), -32768);
}

TEST(MeterTest, SilenceStaysAtTheFloor) {
    RmsLevelMeter m;
    MeterInit(&m);
    EXPECT_EQ(m.level, -12000);
    // Samples below 256 contribute nothing ((x >> 8) is 0).
    std::vector<std::int32_t> quiet(48000, 255);
    EXPECT_EQ(Feed(&m, quiet, 64), -12000);
    EXPECT_EQ(m.smoothed, 0);
    EXPECT_EQ(MeterBlockValue(0), 0);
}

TEST(MeterTest, SineLevelsSettleAtTheirDecibelValues) {
    struct Row {
        double amplitude;
        std::int16_t low, high;
    } rows[] = {
        {1.0, -5, -3},         // full scale: -0.05 dB (the 48-sample cycle against 64-sample blocks wobbles by 2)
        {0.1, -2004, -2004},   // 20 dB lower
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.amplitude);
        for (std::size_t chunk : {1u, 48u, 64u, 232u, 4096u}) {
            SCOPED_TRACE(chunk);
            RmsLevelMeter m;
            MeterInit(&m);
            const auto sine = Sine(row.amplitude, 1000, 48000, 48000);
            const std::int16_t level = Feed(&m, sine, chunk);
            EXPECT_GE(level, row.low);
            EXPECT_LE(level, row.high);
        }
    }
}

TEST(MeterTest, AttackFromSilenceFollowsTheSmoothing) {
    // Level of a full-scale 1 kHz sine at 48 kHz after the first whole
    // 64-sample blocks that cover 5, 10, 20, 50 and 100 ms.
    struct Row {
        std::size_t blocks;
        std::int16_t level;
    } rows[] = {{4, -1512}, {8, -877}, {15, -449}, {38, -71}, {75, -28}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.blocks);
        RmsLevelMeter m;
        MeterInit(&m);
        EXPECT_EQ(Feed(&m, Sine(1.0, 1000, 48000, row.blocks * 64), 48), row.level);
    }
}

TEST(MeterTest, ReleaseReachesTheFloorInAboutThreeHundredMilliseconds) {
    RmsLevelMeter m;
    MeterInit(&m);
    Feed(&m, Sine(1.0, 1000, 48000, 48000), 64);
    ASSERT_GE(m.level, -5);
    std::vector<std::int32_t> block(64, 0);
    int blocks = 0;
    while (m.level > -12000 && blocks < 1000) {
        MeterUpdateInt32(&m, block.data(), 64);
        ++blocks;
    }
    EXPECT_GT(blocks, 180);
    EXPECT_LE(blocks, 240);  // about 216 blocks: 288 ms at 48 kHz
}

TEST(MeterTest, FullScaleSquareAndDcReadAboveZero) {
    for (bool dc : {false, true}) {
        SCOPED_TRACE(dc ? "dc" : "square");
        std::vector<std::int32_t> s(48000);
        for (std::size_t k = 0; k < s.size(); ++k)
            s[k] = dc || (k / 24) % 2 == 0 ? 2147483647 : -2147483647 - 1;
        RmsLevelMeter m;
        MeterInit(&m);
        const std::int16_t level = Feed(&m, s, 64);
        EXPECT_GE(level, 298);
        EXPECT_LE(level, 299);
    }
}

TEST(MeterTest, ShortCallCompletesNoBlockButRefreshesTheLevel) {
    RmsLevelMeter m;
    MeterInit(&m);
    MeterSmooth(&m, 1 << 30);  // smoothed value changes, level not yet
    ASSERT_EQ(m.level, -12000);
    ASSERT_GT(m.smoothed, 0);
    std::vector<std::int32_t> few(10, 0);
    MeterUpdateInt32(&m, few.data(), 10);
    EXPECT_EQ(m.samplesLeft, 54u);
    EXPECT_EQ(m.level, MeterLevelFromValue(m.smoothed));
    EXPECT_GT(m.level, -12000);
}

TEST(MeterTest, FloatSamplesReadLikeTheirIntegerEquivalents) {
    // A float sine, the same sine doubled (clamped at +-1.0) and NaNs (read
    // as 0) against integer meters fed the converted samples.
    std::vector<float> sine(48000);
    for (std::size_t k = 0; k < sine.size(); ++k) sine[k] = static_cast<float>(std::sin(2 * M_PI * 1000 * k / 48000.0));
    std::vector<float> doubled(sine);
    for (float& x : doubled) x *= 2.0f;
    std::vector<float> nan(4800, std::nanf(""));

    for (const std::vector<float>* input : {&sine, &doubled, &nan}) {
        RmsLevelMeter f;
        RmsLevelMeter i;
        MeterInit(&f);
        MeterInit(&i);
        std::vector<std::int32_t> converted(input->size());
        for (std::size_t k = 0; k < input->size(); ++k) {
            const float x = (*input)[k];
            converted[k] = x != x ? 0 : x >= 1.0f ? 2147483647 : x <= -1.0f ? (-2147483647 - 1)
                                                                              : static_cast<std::int32_t>(x * 2147483648.0);
        }
        for (std::size_t k = 0; k < input->size(); k += 48) {
            MeterUpdateFloat(&f, input->data() + k, 48);
            MeterUpdateInt32(&i, converted.data() + k, 48);
            ASSERT_EQ(f.level, i.level) << "sample " << k;
        }
    }
    EXPECT_EQ(MeterSampleFromFloat(1.5f), 2147483647);
    EXPECT_EQ(MeterSampleFromFloat(-1.5f), -2147483647 - 1);
    EXPECT_EQ(MeterSampleFromFloat(std::nanf("")), 0);
    EXPECT_EQ(MeterSampleFromFloat(-0.5f), -1073741824);
}

// Many meters at once (as the processor feeds them) against one meter at a
// time: every field of every meter alike after every call, at every vector
// level, over meters in different phases, call lengths from 0 to several
// blocks, and block sums from silence to full scale (also clamped, infinite
// and NaN floats). The batch is MeterUpdateMany, or MeterSumsMany then
// MeterFinishMany (meters in the same phase, as the processor's runs are;
// the meters adjacent as in the processor's tables, in two adjacent runs
// with a record between them, or scattered, and with and without the level
// refresh), or MeterSumsRun then MeterFinishRun on the adjacent meters.
// Records next to the batch's meters are left alone.
enum class Batch { Update, SumsAdjacent, SumsRuns, SumsScattered, Run };

template <typename S>
void CompareBatch(std::uint32_t seed, Batch batch = Batch::Update) {
    SCOPED_TRACE(seed);
    SCOPED_TRACE(static_cast<int>(batch));
    std::mt19937 rng(seed);
    // Update: two runs of 16 and a partial one; sums: more than one pass of
    // the finishing steps (64 meters) and an odd number in the last.
    const std::uint32_t kMeters = batch == Batch::Update ? 37 : 69;
    // Runs: meters 0-22 and 23-68 with one record between them.
    const std::uint32_t kGap = 23;
    auto record = [&](std::uint32_t i) { return batch == Batch::SumsRuns && i >= kGap ? i + 1 : i; };
    std::vector<RmsLevelMeter> one(kMeters);
    std::vector<RmsLevelMeter> many(kMeters + 2);  // with the records around the batch's meters
    for (RmsLevelMeter& m : one) MeterInit(&m);
    for (RmsLevelMeter& m : many) MeterInit(&m);
    std::vector<std::vector<S>> signal(kMeters, std::vector<S>(300));
    // Half the calls have edge samples everywhere, the other half rarely (so
    // runs with and without them alternate inside a call).
    auto sample = [&](std::uint32_t shift, bool rare) -> S {
        if constexpr (std::is_floating_point_v<S>) {
            switch (rng() % (rare ? 6144 : 24)) {
            case 0: return std::nanf("");
            case 1: return std::numeric_limits<float>::signaling_NaN();
            case 2: return INFINITY;
            case 3: return -INFINITY;
            case 4: return -1.0f;
            case 5: return 1.0f;
            case 6: return 1.5f;
            case 7: return -1.5f;
            case 8: return 0x1.fffffep-1f;   // just below full scale
            case 9: return -0x1.fffffep-1f;
            case 10: return -0.0f;
            case 11: return 1e-45f;          // smallest subnormal
            default: return std::ldexp(std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng), -static_cast<int>(shift));
            }
        } else {
            if (rng() % 16 == 0) return INT32_MIN;
            return static_cast<S>(rng()) >> shift;
        }
    };
    for (int call = 0; call < 120; ++call) {
        const std::uint32_t lengths[] = {0, 1, 7, 48, 63, 64, 65, 128, 232, 300};
        const std::uint32_t frames = lengths[rng() % 10];
        for (std::uint32_t i = 0; i < kMeters; ++i) {
            const std::uint32_t shift = rng() % 33;  // loud to silent, per meter and call
            for (S& x : signal[i]) x = shift == 32 ? S(0) : sample(shift, call % 2 != 0);
        }
        // Before the batch calls: meters out of phase, fed one by one.
        if (call < 3 && batch == Batch::Update) {
            for (std::uint32_t i = 0; i < kMeters; ++i) {
                const std::uint32_t n = rng() % 64;
                if constexpr (std::is_floating_point_v<S>) {
                    MeterUpdateFloat(&one[i], signal[i].data(), n);
                    MeterUpdateFloat(&many[record(i)], signal[i].data(), n);
                } else {
                    MeterUpdateInt32(&one[i], signal[i].data(), n);
                    MeterUpdateInt32(&many[record(i)], signal[i].data(), n);
                }
            }
            continue;
        }
        std::vector<RmsLevelMeter*> meters;
        std::vector<const S*> samples;
        for (std::uint32_t i = 0; i < kMeters; ++i) {
            if constexpr (std::is_floating_point_v<S>)
                MeterUpdateFloat(&one[i], signal[i].data(), frames);
            else
                MeterUpdateInt32(&one[i], signal[i].data(), frames);
            meters.push_back(&many[record(i)]);
            samples.push_back(signal[i].data());
        }
        const bool levels = batch != Batch::Run && rng() % 2 != 0;
        if (batch == Batch::Run) {
            std::vector<std::int64_t> sums(kMeters);
            ASSERT_EQ(MeterRunPhase(many.data(), kMeters, sums.data()), many[0].samplesLeft);
            for (std::uint32_t i = 0; i < kMeters; ++i) ASSERT_EQ(sums[i], many[i].sum) << i;
            std::vector<std::int64_t> closed((300 / kMeterBlockLength + 1) * kMeters);
            std::vector<std::int64_t> open(kMeters);
            std::uint32_t rounds = 0;
            ASSERT_TRUE(MeterSumsRun(many.data(), samples.data(), kMeters, frames, closed.data(), kMeters,
                                     open.data(), &rounds));
            MeterFinishRun(many.data(), kMeters, closed.data(), kMeters, rounds, open.data(), frames);
        } else if (batch == Batch::Update) {
            if constexpr (std::is_floating_point_v<S>)
                MeterUpdateManyFloat(meters.data(), samples.data(), kMeters, frames);
            else
                MeterUpdateManyInt32(meters.data(), samples.data(), kMeters, frames);
        } else {
            if (batch == Batch::SumsScattered) {
                // The same pairs of meter and samples in another order.
                for (std::uint32_t i = kMeters - 1; i > 0; --i) {
                    const std::uint32_t j = rng() % (i + 1);
                    std::swap(meters[i], meters[j]);
                    std::swap(samples[i], samples[j]);
                }
            }
            std::vector<std::int64_t> closed((300 / kMeterBlockLength + 1) * kMeters);
            std::vector<std::int64_t> open(kMeters);
            const std::uint32_t rounds =
                MeterSumsMany(meters.data(), samples.data(), kMeters, frames, closed.data(), kMeters, open.data());
            MeterFinishMany(meters.data(), kMeters, closed.data(), kMeters, rounds, open.data(), frames, levels);
        }
        for (std::uint32_t i = 0; i < kMeters; ++i) {
            SCOPED_TRACE(i);
            const RmsLevelMeter& m = many[record(i)];
            ASSERT_EQ(m.blockLength, one[i].blockLength);
            ASSERT_EQ(m.samplesLeft, one[i].samplesLeft);
            ASSERT_EQ(m.sum, one[i].sum);
            ASSERT_EQ(m.lower, one[i].lower);
            ASSERT_EQ(m.upper, one[i].upper);
            ASSERT_EQ(m.smoothed, one[i].smoothed);
            if (batch == Batch::Update || levels)
                ASSERT_EQ(m.level, one[i].level);
            else  // left to the reader
                ASSERT_EQ(MeterLevelFromValue(m.smoothed), one[i].level);
        }
        // The records that belong to no meter of the batch are as MeterInit left them.
        for (std::uint32_t r = kMeters; r < many.size(); ++r) {
            const std::uint32_t at = batch == Batch::SumsRuns && r == kMeters ? kGap : r;
            SCOPED_TRACE(at);
            ASSERT_EQ(many[at].samplesLeft, kMeterBlockLength);
            ASSERT_EQ(many[at].sum, 0);
            ASSERT_EQ(many[at].level, kMeterFloor);
            ASSERT_EQ(many[at].upper, 0);
            ASSERT_EQ(many[at].smoothed, 0);
        }
    }
}

// Every value the block value's square root can be asked for (a sum's
// leading bits normalised: 2^13 .. 2^15 - 1), reached once through the
// small-sum form and once through the large-sum form: the finishing steps of
// many meters at once give every block value (which a fresh meter's upper
// envelope takes unchanged) as the one-meter code does.
TEST(MeterTest, BatchBlockValuesMatchForEverySquareRootInput) {
    constexpr std::uint32_t kMeters = 64;
    for (int shift : {30, 38}) {
        SCOPED_TRACE(shift);
        for (std::int64_t first = 1 << 13; first < (1 << 15); first += kMeters) {
            std::vector<RmsLevelMeter> many(kMeters);
            std::vector<RmsLevelMeter*> meters;
            std::vector<std::int64_t> closed(kMeters);
            std::vector<std::int64_t> open(kMeters, 0);
            for (std::uint32_t i = 0; i < kMeters; ++i) {
                MeterInit(&many[i]);
                meters.push_back(&many[i]);
                closed[i] = (first + i) << shift;
            }
            MeterFinishMany(meters.data(), kMeters, closed.data(), kMeters, 1, open.data(), kMeterBlockLength);
            for (std::uint32_t i = 0; i < kMeters; ++i) {
                RmsLevelMeter one;
                MeterInit(&one);
                MeterSmooth(&one, MeterBlockValue(closed[i]));
                ASSERT_EQ(many[i].upper, one.upper) << (first + i);
                ASSERT_EQ(many[i].smoothed, one.smoothed) << (first + i);
                ASSERT_EQ(many[i].level, MeterLevelFromValue(one.smoothed)) << (first + i);
            }
        }
    }
}

// A run of adjacent meters is fed together only when every meter has the
// default block length and the same samples left (1..64); one meter out of
// step anywhere in the run (first, inside a vector, in the tail) says no.
TEST(MeterTest, RunPhaseFindsEveryMeterOutOfStep) {
    struct Case {
        std::uint32_t count;
        std::uint32_t left;        // of every meter
        std::int32_t odd;          // meter that differs, -1: none
        bool length;               // it differs in block length (else in samples left)
        std::uint32_t expect;
    };
    const Case cases[] = {
        {1, 64, -1, false, 64}, {1, 1, -1, false, 1},  {7, 17, -1, false, 17}, {8, 5, -1, false, 5},
        {9, 33, -1, false, 33}, {37, 48, -1, false, 48}, {64, 2, -1, false, 2}, {1, 0, -1, false, 0},
        {32, 0, -1, false, 0},  {9, 65, -1, false, 0},  {37, 48, 0, false, 0},  {37, 48, 5, false, 0},
        {37, 48, 8, true, 0},   {37, 48, 36, false, 0}, {37, 48, 33, true, 0},  {8, 20, 7, false, 0},
        {64, 20, 63, true, 0},
    };
    for (VectorLevel level : {VectorLevel::Base, VectorLevel::Avx512}) {
        if (static_cast<int>(level) > static_cast<int>(MachineVectorLevel())) continue;
        LimitVectorLevel(level);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "level " << static_cast<int>(level) << " count " << c.count
                                              << " left " << c.left << " odd " << c.odd);
            // One record more than the run, out of step, which must not count.
            std::vector<RmsLevelMeter> run(c.count + 1);
            for (std::uint32_t i = 0; i <= c.count; ++i) {
                MeterInit(&run[i]);
                run[i].samplesLeft = c.left;
                run[i].sum = 1000 + 7 * std::int64_t{i} + (std::int64_t{i} << 40);
            }
            run[c.count].samplesLeft = c.left + 1;
            if (c.odd >= 0) {
                if (c.length)
                    run[c.odd].blockLength = 32;
                else
                    run[c.odd].samplesLeft = c.left == 1 ? 2 : c.left - 1;
            }
            std::vector<std::int64_t> sums(c.count + 1, -1);
            EXPECT_EQ(MeterRunPhase(run.data(), c.count, nullptr), c.expect);
            ASSERT_EQ(MeterRunPhase(run.data(), c.count, sums.data()), c.expect);
            if (c.expect != 0) {
                for (std::uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(sums[i], run[i].sum) << i;
            }
            EXPECT_EQ(sums[c.count], -1);  // nothing past the run
            // The channel sums of a run check the same.
            const std::vector<float> silence(48, 0.0f);
            const std::vector<const float*> channels(c.count, silence.data());
            std::vector<std::int64_t> closed(2 * c.count), open(c.count);
            std::uint32_t rounds = 99;
            EXPECT_EQ(MeterSumsRun(run.data(), channels.data(), c.count, 48, closed.data(), c.count, open.data(),
                                   &rounds),
                      c.expect != 0);
            if (c.expect != 0) {
                EXPECT_EQ(rounds, c.expect <= 48 ? 1u : 0u);
                EXPECT_EQ(open[0], rounds == 0 ? run[0].sum : 0);  // silence adds nothing
            }
        }
    }
    LimitVectorLevel(VectorLevel::Avx512);
}

TEST(MeterTest, ManyMetersAtOnceMatchOneMeterAtATime) {
    for (VectorLevel level : {VectorLevel::Base, VectorLevel::Avx2, VectorLevel::Avx512}) {
        if (static_cast<int>(level) > static_cast<int>(MachineVectorLevel())) continue;
        SCOPED_TRACE(static_cast<int>(level));
        LimitVectorLevel(level);
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            for (Batch batch :
                 {Batch::Update, Batch::SumsAdjacent, Batch::SumsRuns, Batch::SumsScattered, Batch::Run}) {
                CompareBatch<std::int32_t>(seed, batch);
                CompareBatch<float>(seed, batch);
            }
        }
    }
    LimitVectorLevel(VectorLevel::Avx512);
}

}  // namespace
