// Mixer processor: configuration, defaults, ramps, arithmetic, routes,
// pass-through copies and the timing of the history rings.
#include <cmath>
#include <random>

#include "processor_harness.h"

namespace {

using namespace dspmixer;
using namespace dsptest;
using contract_fakes::FakeDspPluginHost;

// Full-scale int32 samples. The negative bound is written as -2147483647 - 1 because 2147483648
// does not fit in int32.
constexpr std::int32_t kFs = 2147483647;
constexpr std::int32_t kNegFs = -2147483647 - 1;

// PoolLeakCheck fails any test that leaves pool allocations behind.
class ProcessorTest : public PoolLeakCheck {
protected:
    FakeDspPluginHost host;
};

// Registry values can lower a channel count but never raise it. A value counts only if it is
// exactly 4 bytes, or longer than 4 yet under 8, and then only its first 4 bytes are read.
// 0xFFFFFFFF read unsigned is above 8, so it changes nothing.
TEST_F(ProcessorTest, ConfigurationOnlyLowersCounts) {
    struct Row {
        const char* name;
        std::vector<UCHAR> value;  // empty: not present
        MixerGeometry expected;
    } rows[] = {
        {"none", {}, {8, 8, 0, 8, 8, 0}},
        {"MixerOut_DeviceOutChannelCount", {4, 0, 0, 0}, {4, 8, 0, 8, 8, 0}},
        {"MixerOut_DeviceOutChannelCount", {12, 0, 0, 0}, {8, 8, 0, 8, 8, 0}},    // not raised
        {"MixerOut_DeviceOutChannelCount", {8, 0, 0, 0}, {8, 8, 0, 8, 8, 0}},     // equal: unchanged
        {"MixerIn_PlaybackChannelCount", {2, 0, 0, 0}, {8, 8, 0, 2, 8, 0}},
        {"MixerIn_DeviceInChannelCount", {3, 0, 0, 0}, {8, 8, 0, 8, 3, 0}},
        {"MixerOut_RecordChannelCount", {1, 0, 0, 0}, {8, 1, 0, 8, 8, 0}},
        {"MixerOut_RecordChannelCount", {1, 0, 0}, {8, 8, 0, 8, 8, 0}},           // 3 bytes: ignored
        {"MixerOut_RecordChannelCount", {1, 0, 0, 0, 0, 0, 0, 0}, {8, 8, 0, 8, 8, 0}},  // 8 bytes: ignored
        {"MixerOut_RecordChannelCount", {1, 0, 0, 0, 9}, {8, 1, 0, 8, 8, 0}},     // 5 bytes read as 4
        {"MixerOut_RecordChannelCount", {0xFF, 0xFF, 0xFF, 0xFF}, {8, 8, 0, 8, 8, 0}},  // unsigned: not lower
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " size " + std::to_string(row.value.size()));
        FakeDspPluginHost h;
        // An empty value means the name is not written to the host at all.
        if (!row.value.empty()) h.Put(U16(row.name), row.value);
        Harness<std::int32_t> m(h, {8, 8, 0, 0});
        ASSERT_EQ(m.initStatus, 0u);
        EXPECT_EQ(m.p->Geometry(), row.expected);
    }
}

// Playback is set to 0 and DevIn and VirtIn are 0, so no input column remains. Init fails and
// clears the sample rate, and every later property call then answers NOT_POSSIBLE.
TEST_F(ProcessorTest, NoInputOrNoOutputIsAnInvalidConfiguration) {
    FakeDspPluginHost h;
    h.PutDword(u"MixerIn_PlaybackChannelCount", 0);
    Harness<std::int32_t> noInputs(h, {2, 0, 0, 2});
    EXPECT_EQ(noInputs.initStatus, XSTATUS_INVALID_CONFIGURATION);
    EXPECT_EQ(noInputs.p->SampleRate(), 0u);  // cleared: property calls now fail
    EXPECT_EQ(noInputs.p->GetProperty(&noInputs.context, Block(100, 12).data(), 12), XSTATUS_NOT_POSSIBLE);

    FakeDspPluginHost h2;
    // With all four counts 0 there are neither inputs nor outputs.
    Harness<float> none(h2, {0, 0, 0, 0});
    EXPECT_EQ(none.initStatus, XSTATUS_INVALID_CONFIGURATION);
}

// Any nonzero flag enables its route, 7 included. Only the route set to 0 is off.
TEST_F(ProcessorTest, RouteFlagsAndWeightFormatAreRead) {
    host.PutDword(u"Process_AppIn_VirtOut", 0);
    host.PutDword(u"Process_VirtIn_DevOut", 7);
    host.PutDword(u"WeightRegistryFormat", 1);
    Harness<std::int32_t> m(host, {2, 2, 1, 1});
    ASSERT_EQ(m.initStatus, 0u);
    for (std::uint32_t r = 0; r < kRouteCount; ++r) EXPECT_EQ(m.p->Route(r), r != kRouteAppInVirtOut) << r;
    EXPECT_EQ(m.p->WeightFormat(), 1);
}

// Ramp length is rate × milliseconds / 1000, 50 ms by default: 48000 gives 2400 and 44100 gives
// 2205. Milliseconds are clamped to 10000. 4e9 Hz × 10000 ms / 1000 is 4e10, which is computed in
// 64 bits and capped at INT32_MAX.
TEST_F(ProcessorTest, RampLengthFollowsRateAndIsClamped) {
    struct Row {
        ULONG rate;
        std::int64_t ms;  // -1: not set
        std::int32_t samples;
    } rows[] = {
        {44100, -1, 2205}, {48000, -1, 2400}, {96000, -1, 4800}, {192000, -1, 9600},
        {48000, 0, 0},     {48000, 10, 480},  {48000, 10000, 480000},
        {48000, 20000, 480000},         // clamped to 10 s
        {4000000000u, 10000, 0x7FFFFFFF},  // 64-bit product, capped
        {48000, 0xFFFFFFFF, 480000},    // a "negative" value reads as large and is clamped
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz " + std::to_string(row.ms) + " ms");
        FakeDspPluginHost h;
        if (row.ms >= 0) h.PutDword(u"Mixer_SoftRampLengthMillisec", static_cast<ULONG>(row.ms));
        Harness<std::int32_t> m(h, {2, 2, 0, 0, row.rate, 64});
        ASSERT_EQ(m.initStatus, 0u);
        EXPECT_EQ(m.p->RampSamples(), row.samples);
        EXPECT_EQ(m.p->Row(0)->master.rampLength, row.samples);
    }
}

// Counts {4,2,3,2} give output rows DevOut 0-3, AppOut 4-5 and VirtOut 6-7. Input columns are
// AppIn 0-3, DevIn 4-5 and VirtIn 6-8. Row r<4 takes column r, row 4+n takes 4+n and row 6+n takes
// 6+n, so VirtIn 2 reaches no output. Masters and identities fade in from 0 over 2400 samples.
TEST_F(ProcessorTest, DefaultsFadeInMastersAndTheIdentityPerGroupPair) {
    // Default counts: AppIn n -> DevOut n, DevIn n -> AppOut n, VirtIn n -> VirtOut n.
    Harness<std::int32_t> m(host, {4, 2, 3, 2});
    ASSERT_EQ(m.initStatus, 0u);
    const MixerGeometry& g = m.p->Geometry();
    for (std::uint32_t r = 0; r < g.Outputs(); ++r) {
        const GainRamp<std::int32_t>& master = m.p->Row(r)->master;
        EXPECT_EQ(master.setGain, kUnityGain);
        EXPECT_EQ(master.current, 0);
        EXPECT_EQ(master.target, kUnityGain);
        EXPECT_EQ(master.samplesLeft, 2400);
        EXPECT_EQ(master.dirty, 0);
        for (std::uint32_t c = 0; c < g.Inputs(); ++c) {
            const bool identity = (r < 4 && c == r) || (r >= 4 && r < 6 && c == 4 + (r - 4)) ||
                                  (r >= 6 && c == 6 + (r - 6));
            const MixerCrosspoint<std::int32_t>* xp = m.p->Crosspoint(r, c);
            SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
            EXPECT_EQ(xp->setGain, identity ? kUnityGain : 0);
            EXPECT_EQ(xp->target, identity ? kUnityGain : 0);
            EXPECT_EQ(xp->current, 0);
            EXPECT_EQ(xp->samplesLeft, identity ? 2400 : 0);
            EXPECT_EQ(xp->dirty, 0);
        }
    }
}

TEST_F(ProcessorTest, LoweredCountNeverRoutesAnotherGroupToTheOutputs) {
    // With AppIn lowered to 2 the whole-matrix diagonal would connect DevIn 0
    // (column 2) to DevOut 2; the identity is per group pair instead.
    host.PutDword(u"MixerIn_PlaybackChannelCount", 2);
    // Here the columns are AppIn 0-1 and DevIn 2-5, and the rows are DevOut 0-3 and AppOut 4-7.
    // DevOut 2 and 3 get no AppIn, and AppOut n gets DevIn n in column 2+n.
    Harness<std::int32_t> m(host, {4, 4, 0, 0});
    ASSERT_EQ(m.initStatus, 0u);
    EXPECT_EQ(m.p->Crosspoint(2, 2)->setGain, 0);
    EXPECT_EQ(m.p->Crosspoint(3, 3)->setGain, 0);
    EXPECT_EQ(m.p->Crosspoint(0, 0)->setGain, kUnityGain);
    EXPECT_EQ(m.p->Crosspoint(1, 1)->setGain, kUnityGain);
    for (std::uint32_t n = 0; n < 4; ++n) EXPECT_EQ(m.p->Crosspoint(4 + n, 2 + n)->setGain, kUnityGain) << n;
}

// Output of AppOut 0 when DevIn 1 carries 2^24 is the gain in use.
template <typename S>
std::vector<double> GainTrace(Harness<S>& m, std::uint32_t samples) {
    std::vector<double> trace;
    // An int sample of 2^24 times a Q24 gain gives the gain itself. A float probe of 1/128 is
    // scaled back by 128. Samples are taken in 64-frame periods, so 2432 covers 38 periods.
    const S probe = std::is_floating_point_v<S> ? S(1.0f / 128) : S(1 << 24);
    for (std::uint32_t done = 0; done < samples; done += 64) {
        m.devIn[1].assign(m.devIn[1].size(), probe);
        m.Capture(64);
        for (std::uint32_t i = 0; i < 64; ++i)
            trace.push_back(std::is_floating_point_v<S> ? double(m.appOut[0][i]) * 128.0 : double(m.appOut[0][i]));
    }
    return trace;
}

TEST_F(ProcessorTest, IntegerRampReachesUnityExactlyAtItsLength) {
    Harness<std::int32_t> m(host, {2, 2, 0, 0});
    ASSERT_EQ(m.SetCrosspoint(kKindDev, 0, kKindApp, 0, 0), 0u);  // DevIn 0 off
    GainTrace(m, 2432);                                            // master settled
    ASSERT_EQ(m.SetCrosspoint(kKindDev, 1, kKindApp, 0, kUnityGain), 0u);
    // Row 2 is AppOut 0 and column 3 is DevIn 1. 16777216 / 2400 is 6990.5, so the step is 6990
    // and sample k reads 6990k. Sample 2399 is 16769010, and sample 2400 lands exactly on 16777216
    // rather than 16777216 minus the rounding residue.
    EXPECT_EQ(m.p->Crosspoint(2, 3)->step, 6990);  // 0x01000000 / 2400, truncated
    const auto up = GainTrace(m, 2432);
    for (std::uint32_t k = 1; k < 2400; ++k) ASSERT_EQ(up[k - 1], 6990.0 * k) << k;
    EXPECT_EQ(up[2398], 16769010.0);
    for (std::uint32_t k = 2400; k <= 2432; ++k) ASSERT_EQ(up[k - 1], 16777216.0) << k;

    ASSERT_EQ(m.SetCrosspoint(kKindDev, 1, kKindApp, 0, 0), 0u);
    EXPECT_EQ(m.p->Crosspoint(2, 3)->step, -6990);
    const auto down = GainTrace(m, 2432);
    for (std::uint32_t k = 1; k < 2400; ++k) ASSERT_EQ(down[k - 1], 16777216.0 - 6990.0 * k) << k;
    for (std::uint32_t k = 2400; k <= 2432; ++k) ASSERT_EQ(down[k - 1], 0.0) << k;
    EXPECT_EQ(m.p->Crosspoint(2, 3)->current, 0);
}

// After 1024 samples the gain is 6990 × 1024 = 7157760. Retargeting to 8388608 restarts a full
// 2400-sample ramp with step (8388608 − 7157760) / 2400 = 512.
TEST_F(ProcessorTest, RetargetDuringARampRestartsAFullRampFromTheCurrentValue) {
    Harness<std::int32_t> m(host, {2, 2, 0, 0});
    m.SetCrosspoint(kKindDev, 0, kKindApp, 0, 0);
    GainTrace(m, 2432);
    m.SetCrosspoint(kKindDev, 1, kKindApp, 0, kUnityGain);
    GainTrace(m, 1024);
    const MixerCrosspoint<std::int32_t>* xp = m.p->Crosspoint(2, 3);
    ASSERT_EQ(xp->current, 6990 * 1024);
    m.SetCrosspoint(kKindDev, 1, kKindApp, 0, 0x00800000);
    EXPECT_EQ(xp->samplesLeft, 2400);
    EXPECT_EQ(xp->step, (0x00800000 - 6990 * 1024) / 2400);
    const auto trace = GainTrace(m, 2432);
    EXPECT_EQ(trace[0], 6990.0 * 1024 + xp->step);
    EXPECT_EQ(trace[2399], double(0x00800000));
}

TEST_F(ProcessorTest, FloatRampEndsExactlyOnItsTarget) {
    Harness<float> m(host, {2, 2, 0, 0});
    m.SetCrosspoint(kKindDev, 0, kKindApp, 0, 0);
    GainTrace(m, 2432);
    // The last ramp sample must be the target itself, not the sum of 2400 float steps.
    m.SetCrosspoint(kKindDev, 1, kKindApp, 0, 0x00555555);  // a target that repeated steps miss
    const auto trace = GainTrace(m, 2432);
    const float target = static_cast<float>(0x00555555) / 16777216.0f;
    EXPECT_NE(trace[2398], double(target));
    for (std::uint32_t k = 2400; k <= 2432; ++k) ASSERT_EQ(trace[k - 1], double(target) * 1.0) << k;
    EXPECT_EQ(m.p->Crosspoint(2, 3)->current, target);
}

TEST_F(ProcessorTest, ZeroRampLengthMakesEveryChangeImmediate) {
    host.PutDword(u"Mixer_SoftRampLengthMillisec", 0);
    Harness<std::int32_t> m(host, {2, 2, 0, 0});
    // With a zero ramp length even the masters start at unity instead of fading in.
    EXPECT_EQ(m.p->Row(0)->master.current, kUnityGain);  // no fade-in either
    m.SetCrosspoint(kKindDev, 0, kKindApp, 0, 0);
    m.SetCrosspoint(kKindDev, 1, kKindApp, 0, 0x00300000);
    const auto trace = GainTrace(m, 64);
    for (double v : trace) ASSERT_EQ(v, double(0x00300000));
}

// Arithmetic of both processors with immediate gains. The row is DevOut 0 of
// a playback period: App, Dev (from the preceding capture) and Virt columns.
struct ArithmeticRow {
    const char* what;
    double app, dev, virt;                     // input samples, full scale 1.0
    std::int32_t appGain, devGain, virtGain, master;
    std::int32_t intOut;
    float floatOut;
};

template <typename S>
S Sample(double v) {
    if constexpr (std::is_floating_point_v<S>)
        return static_cast<S>(v);
    else
        return v >= 1.0 ? kFs : static_cast<S>(std::llround(v * 2147483648.0));
}

template <typename S>
S RunArithmetic(FakeDspPluginHost& host, const ArithmeticRow& row) {
    // Ramps are off so every gain applies from the first sample. Capture runs first so the Dev
    // column holds this period's DevIn, and the last of 16 frames is returned.
    host.PutDword(u"Mixer_SoftRampLengthMillisec", 0);
    Harness<S> m(host, {1, 1, 1, 1});
    m.Set(CrosspointBlock({{kKindApp, 0, kKindDev, 0, row.appGain},
                           {kKindDev, 0, kKindDev, 0, row.devGain},
                           {kKindVirt, 0, kKindDev, 0, row.virtGain}}));
    m.SetMaster(kKindDev, 0, row.master);
    m.devIn.Fill(Sample<S>(row.dev));
    m.appIn.Fill(Sample<S>(row.app));
    m.virtIn.Fill(Sample<S>(row.virt));
    m.Capture(16);
    m.Playback(16);
    return m.devOut[0][15];
}

TEST_F(ProcessorTest, ArithmeticOfBothProcessors) {
    const std::int32_t u = kUnityGain;
    // In "column order", kFs + kFs saturates to kFs before −2^31 is added, giving −1. Summed at
    // once the result would differ, so saturation happens column by column.
    const ArithmeticRow rows[] = {
        {"two full-scale inputs saturate", 1.0, 1.0, 0, u, u, 0, u, kFs, 2.0f},
        {"4.0 x full scale saturates, no wrap", 1.0, 0, 0, kMaxGain, 0, 0, u, kFs, 4.0f},
        {"4.0 x negative full scale", -1.0, 0, 0, kMaxGain, 0, 0, u, kNegFs, -4.0f},
        {"half of -1 floors to -1", -1.0 / 2147483648.0, 0, 0, 0x00800000, 0, 0, u, -1, -1.0f / 4294967296.0f},
        {"half of +1 is 0", 1.0 / 2147483648.0, 0, 0, 0x00800000, 0, 0, u, 0, 1.0f / 4294967296.0f},
        {"master 0 silences", 0.5, 0.5, 0.5, u, u, u, 0, 0, 0.0f},
        {"master halves the sum", 0.25, 0.25, 0, u, u, 0, 0x00800000, 0x20000000, 0.25f},
        {"column order App, Dev, Virt kept", 1.0, 1.0, -1.0, u, u, u, u, -1, 1.0f},
        {"master 4.0 saturates after the sum", 0.5, 0, 0, u, 0, 0, kMaxGain, kFs, 2.0f},
    };
    for (const ArithmeticRow& row : rows) {
        SCOPED_TRACE(row.what);
        FakeDspPluginHost h1;
        FakeDspPluginHost h2;
        EXPECT_EQ(RunArithmetic<std::int32_t>(h1, row), row.intOut);
        EXPECT_EQ(RunArithmetic<float>(h2, row), row.floatOut);
    }
}

TEST_F(ProcessorTest, DisabledRouteContributesNothingAndFreezesItsRamps) {
    // With AppIn -> DevOut off, crosspoint (0,0) keeps its fade-in state unchanged. Over 60 × 64 =
    // 3840 samples the DevIn crosspoint (0,2) finishes its 2400-sample ramp.
    host.PutDword(u"Process_AppIn_DevOut", 0);
    Harness<std::int32_t> m(host, {2, 2, 0, 0});
    m.appIn.Fill(1 << 28);
    m.devIn.Fill(1 << 20);
    m.SetCrosspoint(kKindDev, 0, kKindDev, 0, kUnityGain);
    const MixerCrosspoint<std::int32_t> before = *m.p->Crosspoint(0, 0);  // AppIn 0 -> DevOut 0, ramping
    ASSERT_EQ(before.samplesLeft, 2400);
    m.Run(64, 60);
    const MixerCrosspoint<std::int32_t>* after = m.p->Crosspoint(0, 0);
    EXPECT_EQ(after->samplesLeft, before.samplesLeft);
    EXPECT_EQ(after->current, before.current);
    EXPECT_EQ(m.p->Crosspoint(0, 2)->samplesLeft, 0);  // the enabled Dev route ran its ramp
    for (std::int32_t v : m.devOut[0]) {
        if (v != 0) { ASSERT_EQ(v, 1 << 20); }  // only DevIn reaches DevOut
    }
    EXPECT_EQ(m.devOut[0][63], 1 << 20);
}

TEST_F(ProcessorTest, ChannelsBeyondTheMixedRowsArePassedThroughBitExact) {
    host.PutDword(u"MixerOut_DeviceOutChannelCount", 8);
    host.PutDword(u"MixerOut_RecordChannelCount", 6);
    // DevOut has 10 channels but only 8 rows are mixed, so AppIn 8-9 are copied to DevOut 8-9.
    // DevIn has 8 channels but Record is 6, so DevIn 6-7 are copied to AppOut 6-7.
    Harness<std::int32_t> m(host, {10, 8, 0, 0});
    std::mt19937 rng(7);
    for (int period = 0; period < 3; ++period) {
        for (auto& ch : m.appIn.data) for (auto& v : ch) v = static_cast<std::int32_t>(rng());
        for (auto& ch : m.devIn.data) for (auto& v : ch) v = static_cast<std::int32_t>(rng());
        m.Run(64, 1);
        for (std::uint32_t c : {8u, 9u})
            EXPECT_TRUE(std::equal(m.appIn[c].begin(), m.appIn[c].begin() + 64, m.devOut[c].begin())) << c;
        for (std::uint32_t c : {6u, 7u})
            EXPECT_TRUE(std::equal(m.devIn[c].begin(), m.devIn[c].begin() + 64, m.appOut[c].begin())) << c;
    }
}

template <typename S>
void CheckUnityIsBitExact(FakeDspPluginHost& host) {
    Harness<S> m(host, {4, 4, 0, 0});
    // 40 × 64 = 2560 samples, past the 2400-sample fade-in.
    m.Run(64, 40);  // past the 2400-sample fade-in
    std::mt19937 rng(11);
    for (int period = 0; period < 20; ++period) {
        for (auto* group : {&m.appIn, &m.devIn})
            for (auto& ch : group->data)
                for (auto& v : ch) {
                    // Random 24-bit samples shifted left by 8. Every such value is exact in float,
                    // so any change at unity gain shows up as a mismatch.
                    const std::int32_t s24 = static_cast<std::int32_t>(rng() & 0xFFFFFF) - 0x800000;
                    if constexpr (std::is_floating_point_v<S>)
                        v = static_cast<float>(s24 * 256) * (1.0f / 2147483648.0f);  // exact
                    else
                        v = s24 * 256;
                }
        m.Capture(64);
        for (std::uint32_t c = 0; c < 4; ++c)
            ASSERT_TRUE(std::equal(m.devIn[c].begin(), m.devIn[c].begin() + 64, m.appOut[c].begin())) << c;
        m.Playback(64);
        for (std::uint32_t c = 0; c < 4; ++c)
            ASSERT_TRUE(std::equal(m.appIn[c].begin(), m.appIn[c].begin() + 64, m.devOut[c].begin())) << c;
    }
}

TEST_F(ProcessorTest, UnityAfterTheFadeInIsBitExactForBothProcessors) {
    CheckUnityIsBitExact<std::int32_t>(host);
    FakeDspPluginHost h2;
    CheckUnityIsBitExact<float>(h2);
}

// Loopback timing with a counting pattern and immediate gains.
class LoopbackTest : public PoolLeakCheck {
protected:
    FakeDspPluginHost host;
    std::int32_t next = 1;
    // Writes a counter that keeps rising across calls into channel 0 and records each value sent.
    // Later samples can then be matched one to one.
    void Count(Channels<std::int32_t>& ch, std::uint32_t frames, std::vector<std::int32_t>* sent) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            ch[0][i] = next;
            sent->push_back(next++);
        }
    }
};

TEST_F(LoopbackTest, DeviceInputsReachDeviceOutputsOnePeriodLate) {
    host.PutDword(u"Mixer_SoftRampLengthMillisec", 0);
    Harness<std::int32_t> m(host, {1, 1, 0, 0});
    m.SetCrosspoint(kKindApp, 0, kKindDev, 0, 0);
    m.SetCrosspoint(kKindDev, 0, kKindDev, 0, kUnityGain);
    m.p->Reset();
    // Frame counts vary between periods. DevIn reaches DevOut within the same capture and playback
    // pair whenever both have the same frame count.
    for (std::uint32_t frames : {44u, 45u, 44u, 64u}) {
        std::vector<std::int32_t> sent;
        Count(m.devIn, frames, &sent);
        m.Capture(frames);
        m.Playback(frames);
        for (std::uint32_t i = 0; i < frames; ++i) ASSERT_EQ(m.devOut[0][i], sent[i]) << frames << " " << i;
    }
    // A playback period of another length finds no matching capture: silence.
    std::vector<std::int32_t> sent;
    Count(m.devIn, 44, &sent);
    m.Capture(44);
    m.Playback(45);
    for (std::uint32_t i = 0; i < 45; ++i) ASSERT_EQ(m.devOut[0][i], 0) << i;
}

TEST_F(LoopbackTest, PlaybackAndVirtualInputsReachTheCaptureSideExactlyPLate) {
    // DelaySamples is fixed at Init from maxFrames: 64 gives 71, 232 gives 256 and 58 gives 64.
    // Whatever the period sizes, the capture output must be the played samples shifted by exactly
    // that many, with zeros first.
    struct Row {
        ULONG maxFrames;
        std::uint32_t delay;
        std::vector<std::uint32_t> periods;
    } rows[] = {
        {64, 71, {64, 64, 64, 64}},
        {64, 71, {44, 45, 44, 45, 44, 45, 44, 45}},
        {232, 256, {232, 232, 232}},
        {58, 64, {48, 58, 48, 58, 48}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.maxFrames);
        for (bool virt : {false, true}) {
            SCOPED_TRACE(virt ? "VirtIn -> VirtOut" : "AppIn -> AppOut");
            FakeDspPluginHost h;
            h.PutDword(u"Mixer_SoftRampLengthMillisec", 0);
            Harness<std::int32_t> m(h, {1, 1, 1, 1, 48000, row.maxFrames});
            ASSERT_EQ(m.p->DelaySamples(), row.delay);
            m.SetCrosspoint(kKindDev, 0, kKindApp, 0, 0);
            m.SetCrosspoint(kKindApp, 0, kKindApp, 0, virt ? 0 : kUnityGain);
            m.SetCrosspoint(kKindVirt, 0, kKindVirt, 0, virt ? kUnityGain : 0);
            m.SetCrosspoint(kKindDev, 0, kKindVirt, 0, 0);
            m.p->Reset();
            std::vector<std::int32_t> sent;
            std::vector<std::int32_t> received;
            next = 1;
            for (int round = 0; round < 4; ++round) {
                for (std::uint32_t frames : row.periods) {
                    m.Capture(frames);
                    // Each capture output is taken before that period's playback, so it can only
                    // hold samples played in earlier periods.
                    auto& out = virt ? m.virtOut[0] : m.appOut[0];
                    received.insert(received.end(), out.begin(), out.begin() + frames);
                    Count(virt ? m.virtIn : m.appIn, frames, &sent);
                    m.Playback(frames);
                }
            }
            for (std::uint32_t i = 0; i < row.delay; ++i) ASSERT_EQ(received[i], 0) << i;
            for (std::size_t i = row.delay; i < received.size(); ++i) ASSERT_EQ(received[i], sent[i - row.delay]) << i;
        }
    }
}

TEST_F(LoopbackTest, IrregularCallSequencesStayInsideTheRings) {
    // Runs under the sanitizers: nothing may reach outside a ring or a buffer
    // of maxFrames samples, and samples past maxFrames are never written.
    Harness<std::int32_t> m(host, {2, 2, 2, 2, 48000, 64}, 4096);
    for (auto* g : {&m.appIn, &m.devIn, &m.virtIn}) g->Fill(12345);
    const std::vector<std::pair<char, std::uint32_t>> calls = {
        {'p', 64}, {'p', 64}, {'p', 64}, {'c', 64}, {'c', 64}, {'c', 64}, {'p', 4000}, {'c', 4000},
        {'p', 0},  {'c', 0},  {'p', 1},  {'c', 63}, {'p', 64}, {'p', 17}, {'c', 64}, {'r', 0},
        {'c', 64}, {'p', 64}, {'p', 64}, {'c', 1},  {'c', 64}, {'p', 3000}};
    for (auto* g : {&m.appOut, &m.devOut, &m.virtOut}) g->Fill(-7);
    for (const auto& [kind, frames] : calls) {
        if (kind == 'p') m.Playback(frames);
        if (kind == 'c') m.Capture(frames);
        if (kind == 'r') m.p->Reset();
        // Ring positions are checked after every call, including zero-length calls and the Reset
        // in mid-sequence.
        EXPECT_LE(m.p->AppInRing().write, m.p->RingLength());
        EXPECT_LE(m.p->AppInRing().read, m.p->AppInRing().write);
        EXPECT_LE(m.p->VirtInRing().write, m.p->RingLength());
        EXPECT_LE(m.p->DevInRing().write, m.p->RingLength());
    }
    for (auto* g : {&m.appOut, &m.devOut, &m.virtOut})
        for (auto& ch : g->data)
            for (std::size_t i = 64; i < ch.size(); ++i) ASSERT_EQ(ch[i], -7) << i;
}

TEST_F(ProcessorTest, EveryGeometryInitialisesAndProcesses) {
    const Counts rows[] = {
        {1, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 2}, {0, 0, 1, 0}, {8, 2, 4, 1},
        {2, 8, 1, 4}, {64, 64, 64, 64}, {3, 5, 0, 7, 96000, 1}, {6, 6, 2, 2, 192000, 232},
    };
    for (const Counts& c : rows) {
        SCOPED_TRACE(std::to_string(c.devOut) + "/" + std::to_string(c.devIn) + "/" + std::to_string(c.virtIn) + "/" +
                     std::to_string(c.virtOut));
        FakeDspPluginHost h1;
        Harness<std::int32_t> i(h1, c);
        // Inputs are AppIn (defaulting to the DevOut count), DevIn and VirtIn. Outputs are DevOut,
        // AppOut (defaulting to the DevIn count) and VirtOut. For example, {0,0,1,0} has one input
        // but no output and must fail.
        const bool valid = c.devOut + c.devIn + c.virtIn != 0 && c.devOut + c.devIn + c.virtOut != 0;
        EXPECT_EQ(i.initStatus, valid ? 0u : XSTATUS_INVALID_CONFIGURATION);
        if (!valid) continue;
        i.p->Reset();
        i.appIn.Fill(1000);
        i.devIn.Fill(2000);
        i.virtIn.Fill(3000);
        // Only the int processor gets input data. The float one runs on zeroed buffers, to show it
        // initialises and processes each valid geometry.
        i.Run(c.maxFrames, 3);
        FakeDspPluginHost h2;
        Harness<float> f(h2, c);
        ASSERT_EQ(f.initStatus, 0u);
        f.Run(c.maxFrames, 3);
    }
}

template <typename S>
void RunWithoutAllocating() {
    // Ramps running, meters on, every row block in use: a pending pool
    // failure that no process call takes shows that none allocated, and the
    // host's log that none called it.
    FakeDspPluginHost host;
    Harness<S> m(host, {40, 36, 4, 3, 48000, 232});
    ASSERT_EQ(m.initStatus, 0u);
    // Setting count after Init turns meters on for the processing below.
    m.clients.count = 1;
    m.p->Reset();
    for (auto* g : {&m.appIn, &m.devIn, &m.virtIn})
        for (auto& ch : g->data)
            for (std::size_t i = 0; i < ch.size(); ++i) ch[i] = static_cast<S>((i * 7919 % 1000) * 1000) / S(1000000);
    // Two warm-up periods run before the host log is cleared, so only calls made during the
    // checked periods count.
    m.Run(232, 2);
    host.ClearLog();
    for (int period = 0; period < 40; ++period) {
        // Property sets come between periods, as nembra makes them.
        m.SetCrosspoint(kKindApp, static_cast<std::uint8_t>(period % 40), kKindDev, static_cast<std::uint8_t>(period % 33),
                        0x00200000 + period);
        // Index period % 36 stays within the 36 AppOut channels.
        m.SetMaster(kKindApp, static_cast<std::uint8_t>(period % 36), 0x00800000);
        // The injected pool failure stays pending unless something allocates. The probe allocation
        // after the process calls must therefore be the one that fails.
        simk::InjectFault(simk::Fault::PoolAllocation, 0, 1);
        // Every third period is 17 frames, so short periods are covered as well as full ones.
        m.Capture(period % 3 == 0 ? 17 : 232);
        m.Playback(period % 3 == 0 ? 17 : 232);
        void* probe = ExAllocatePoolWithTag(NonPagedPoolNx, 16, POOL_TAG('t', 'e', 's', 't'));
        simk::ClearFaults();
        EXPECT_EQ(probe, nullptr) << "a process call allocated in period " << period;
        if (probe != nullptr) ExFreePoolWithTag(probe, POOL_TAG('t', 'e', 's', 't'));
    }
    EXPECT_TRUE(host.Reads().empty());
    EXPECT_TRUE(host.Writes().empty());
}

TEST_F(ProcessorTest, ProcessCallsNeitherAllocateNorCallTheHost) {
    RunWithoutAllocating<std::int32_t>();
    RunWithoutAllocating<float>();
}

TEST_F(ProcessorTest, RingChannelsStartOn64ByteBoundaries) {
    for (const ULONG maxFrames : {1u, 17u, 64u, 233u, 4096u}) {
        SCOPED_TRACE(maxFrames);
        FakeDspPluginHost h1;
        FakeDspPluginHost h2;
        Harness<std::int32_t> i(h1, {3, 5, 2, 1, 48000, maxFrames});
        Harness<float> f(h2, {3, 5, 2, 1, 48000, maxFrames});
        ASSERT_EQ(i.initStatus, 0u);
        ASSERT_EQ(f.initStatus, 0u);
        auto check = [](const auto& ring, std::uint32_t channels) {
            ASSERT_EQ(ring.channelCount, channels);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ring.channels) % 64, 0u);
            for (std::uint32_t c = 0; c < channels; ++c)
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ring.channels[c]) % 64, 0u) << c;
        };
        check(i.p->DevInRing(), 5);
        check(i.p->AppInRing(), 3);
        check(i.p->VirtInRing(), 2);
        check(f.p->DevInRing(), 5);
        check(f.p->AppInRing(), 3);
        check(f.p->VirtInRing(), 2);
        // The stride is padding only: the ring still holds its length.
        EXPECT_GE(i.p->AppInRing().stride, i.p->RingLength());
        // The stride pads each ring channel to a 64-byte boundary, adding fewer than 16 samples.
        EXPECT_LT(i.p->AppInRing().stride, std::uint64_t{i.p->RingLength()} + 16);
    }
}

TEST_F(ProcessorTest, WithoutRoomForItsWorkingTablesAProcessorMixesRowByRow) {
    // The row blocks' tables come after the rings (two allocations each) and
    // the matrix; when the first of them fails, Init still succeeds and the
    // outputs are those of a processor that has them.
    auto run = [&](bool fail) {
        FakeDspPluginHost h;
        // The injected failure hits the first row-block table allocation. Init must still succeed
        // and fall back to mixing row by row.
        if (fail) simk::InjectPoolFault(kTagDriver, 5, 1);
        Harness<float> m(h, {2, 2, 0, 0, 48000, 64});
        simk::ClearFaults();
        EXPECT_EQ(m.initStatus, 0u);
        m.SetCrosspoint(kKindDev, 1, kKindApp, 0, 0x00300000);
        std::vector<float> out;
        for (int period = 0; period < 5; ++period) {
            for (std::uint32_t c = 0; c < 2; ++c)
                for (std::uint32_t i = 0; i < 64; ++i) {
                    m.devIn[c][i] = 0.001f * static_cast<float>(i + 7 * c + period);
                    m.appIn[c][i] = -0.002f * static_cast<float>(i + c);
                }
            m.Run(64, 1);
            for (std::uint32_t c = 0; c < 2; ++c) {
                out.insert(out.end(), m.appOut[c].begin(), m.appOut[c].begin() + 64);
                out.insert(out.end(), m.devOut[c].begin(), m.devOut[c].begin() + 64);
            }
        }
        return out;
    };
    const std::vector<float> with = run(false);
    const std::vector<float> without = run(true);
    ASSERT_EQ(with.size(), without.size());
    // The outputs are compared byte for byte, so the row-by-row path must give bit-identical
    // floats.
    EXPECT_EQ(std::memcmp(with.data(), without.data(), with.size() * sizeof(float)), 0);
}

}  // namespace
