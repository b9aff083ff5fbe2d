// Float <-> Q31 conversions: the exact values of the reference points, the
// clamp in the float domain for every float a client or device can send
// (NaN, infinities, huge values), and the in-place converters the plug-in
// binding runs over its buffer lists.
#include <plugin_channel_table.h>
#include <sample_convert.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "streaming_test_support.h"

namespace streamtest {
namespace {

constexpr i32 kMin = std::numeric_limits<i32>::min();
constexpr i32 kMax = std::numeric_limits<i32>::max();

// Independent model: the float's exact value in double, times 2^31,
// truncated, clamped; NaN gives 0.
i32 ReferenceQ31(float f) {
    if (std::isnan(f)) return 0;
    const double d = std::trunc(static_cast<double>(f) * 2147483648.0);
    if (d >= 2147483647.0) return kMax;
    if (d <= -2147483648.0) return kMin;
    return static_cast<i32>(d);
}

TEST(SampleConvertTest, FloatToQ31ReferencePoints) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        float in;
        i32 expected;
    } rows[] = {
        {"+1.0 is the largest value", 1.0f, kMax},
        {"-1.0 is the smallest", -1.0f, kMin},
        {"0.5", 0.5f, 0x40000000},
        {"-0.5", -0.5f, -0x40000000},
        {"zero", 0.0f, 0},
        {"negative zero", -0.0f, 0},
        {"just below +1.0 keeps its value", 0.99999994f, 0x7FFFFF80},
        {"just above -1.0 keeps its value", -0.99999994f, -0x7FFFFF80},
        {"the smallest denormal truncates to 0", std::numeric_limits<float>::denorm_min(), 0},
        {"above full scale clamps", 1.5f, kMax},
        {"below full scale clamps", -1.5f, kMin},
        {"huge clamps", 1e30f, kMax},
        {"huge negative clamps", -1e30f, kMin},
        {"+inf clamps", inf, kMax},
        {"-inf clamps", -inf, kMin},
        {"quiet NaN is silence", std::numeric_limits<float>::quiet_NaN(), 0},
        {"negative NaN is silence", -std::numeric_limits<float>::quiet_NaN(), 0},
        {"signalling NaN is silence", std::numeric_limits<float>::signaling_NaN(), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Q31FromFloat(row.in), row.expected);
        EXPECT_EQ(static_cast<i32>(ConvertFloatToQ31(BitsFromFloat(row.in))), row.expected);
    }
}

TEST(SampleConvertTest, FloatToQ31MatchesTheModelAcrossBitPatterns) {
    // Every 251st bit pattern of the 2^32 floats, and every pattern around
    // the clamp points.
    u64 mismatches = 0;
    auto check = [&](u32 bits) {
        const float f = FloatFromBits(bits);
        if (Q31FromFloat(f) != ReferenceQ31(f) && ++mismatches <= 5) {
            ADD_FAILURE() << "float bits " << Hex(bits) << ": " << Q31FromFloat(f) << " != " << ReferenceQ31(f);
        }
    };
    for (u64 bits = 0; bits <= 0xFFFFFFFFull; bits += 251) check(static_cast<u32>(bits));
    for (float edge : {1.0f, -1.0f, 0.5f, -0.5f}) {
        const u32 b = BitsFromFloat(edge);
        for (u32 d = 0; d < 4096; ++d) {
            check(b + d);
            check(b - d);
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(SampleConvertTest, Q31ToFloatReferencePoints) {
    struct Row {
        i32 in;
        float expected;
    } rows[] = {
        {kMin, -1.0f},
        {0x40000000, 0.5f},
        {-0x40000000, -0.5f},
        {0, 0.0f},
        {kMax, 1.0f},  // 2^31 - 1 rounds to 2^31 as a float
        {1, 4.656613e-10f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Hex(static_cast<u32>(row.in)));
        EXPECT_EQ(FloatFromQ31(row.in), row.expected);
        EXPECT_EQ(FloatFromBits(ConvertQ31ToFloat(static_cast<u32>(row.in))), row.expected);
    }
}

TEST(SampleConvertTest, SaturatingSumsClampAfterEveryAddition) {
    // The clamp applies to each partial sum, not to the total.
    i32 acc = SaturatingAddQ31(0, 0x7FFFFFFF);
    acc = SaturatingAddQ31(acc, 0x7FFFFFFF);
    acc = SaturatingAddQ31(acc, -0x40000000);
    EXPECT_EQ(acc, 0x3FFFFFFF);
    EXPECT_EQ(SaturatingAddQ31(0x60000000, 0x60000000), kMax);
    EXPECT_EQ(SaturatingAddQ31(kMin, -1), kMin);
    EXPECT_EQ(ClampedAddFloat(0.75f, 0.75f), 1.0f);
    EXPECT_EQ(ClampedAddFloat(-0.75f, -0.75f), -1.0f);
    EXPECT_EQ(ClampedAddFloat(ClampedAddFloat(1.0f, 1.0f), -0.5f), 0.5f);
}

TEST(SampleConvertTest, ListConvertersWorkInPlaceOnTheFirstSamplesOfEveryListedBuffer) {
    u32 a[6] = {BitsFromFloat(1.0f), BitsFromFloat(-1.0f), BitsFromFloat(0.5f), BitsFromFloat(2.0f),
                BitsFromFloat(std::nanf("")), 0xDEADBEEF};
    u32 b[6] = {BitsFromFloat(-0.25f), BitsFromFloat(-1e30f), 0, 0, 0, 0xDEADBEEF};
    PluginBufferList list{};
    list.Add(a);
    list.Add(b);
    ConvertFloatToInt32(&list, 5);
    EXPECT_EQ(static_cast<i32>(a[0]), 2147483647);
    EXPECT_EQ(static_cast<i32>(a[1]), kMin);
    EXPECT_EQ(static_cast<i32>(a[2]), 1073741824);
    EXPECT_EQ(static_cast<i32>(a[3]), kMax);
    EXPECT_EQ(a[4], 0u) << "NaN converts to silence";
    EXPECT_EQ(a[5], 0xDEADBEEFu) << "words beyond the sample count stay";
    EXPECT_EQ(static_cast<i32>(b[0]), -0x20000000);
    EXPECT_EQ(static_cast<i32>(b[1]), kMin);
    EXPECT_EQ(b[5], 0xDEADBEEFu);

    u32 c[3] = {static_cast<u32>(kMin), 0x40000000, 0xDEADBEEF};
    PluginBufferList one{};
    one.Add(c);
    ConvertInt32ToFloat(&one, 2);
    EXPECT_EQ(FloatFromBits(c[0]), -1.0f);
    EXPECT_EQ(FloatFromBits(c[1]), 0.5f);
    EXPECT_EQ(c[2], 0xDEADBEEFu);
}

TEST(SampleConvertTest, PluginListTakesAtMost64Buffers) {
    PluginBufferList list{};
    u32 word = 0;
    for (u32 i = 0; i < kPluginListCapacity; ++i) EXPECT_TRUE(list.Add(&word));
    EXPECT_FALSE(list.Add(&word));
    EXPECT_EQ(list.count, kPluginListCapacity);
}

}  // namespace
}  // namespace streamtest
