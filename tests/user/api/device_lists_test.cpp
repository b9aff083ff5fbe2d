// What the device exports read from the driver's list answers: counts cut
// to the record, current positions that must name a listed entry, channel
// id strings and the meters' decay factor.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "device_lists.h"

namespace {

using namespace nembraapi;

TEST(DeviceListsTest, DriverCountsAreCutToTheRecordAndMustFitTheCallersArray) {
    SampleRateList list{};
    for (std::uint32_t i = 0; i < 32; ++i) list.Rates[i] = 1000 + i;
    struct Row {
        std::uint32_t driverCount, maxCount, status, count;
    } rows[] = {
        {2, 2, 0, 2},
        {2, 1, XSTATUS_BUFFER_TOO_SMALL, 0xAAAA},
        {0, 1, 0, 0},
        {32, 32, 0, 32},
        {33, 32, 0, 32},           // never read past the record
        {0xFFFFFFFF, 64, 0, 32},
        {0xFFFFFFFF, 31, XSTATUS_BUFFER_TOO_SMALL, 0xAAAA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.driverCount);
        std::uint32_t out[64];
        std::memset(out, 0xEE, sizeof out);
        std::uint32_t count = 0xAAAA;
        EXPECT_EQ(CopyList(row.driverCount, list.Rates, row.maxCount, out, &count), row.status);
        EXPECT_EQ(count, row.count);
        const std::uint32_t copied = row.status == 0 ? row.count : 0;
        for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], i < copied ? 1000 + i : 0xEEEEEEEEu) << i;
    }
}

TEST(DeviceListsTest, ACurrentPositionMustNameAListedEntry) {
    struct Row {
        std::uint32_t count, current, status;
    } rows[] = {
        {3, 0, 0}, {3, 2, 0}, {3, 3, XSTATUS_NOT_AVAILABLE}, {3, 0xFFFFFFFF, XSTATUS_NOT_AVAILABLE},
        {3, 0x80000000, XSTATUS_NOT_AVAILABLE}, {40, 31, 0}, {40, 32, XSTATUS_NOT_AVAILABLE},
        {0, 0, XSTATUS_NOT_AVAILABLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.count << " " << row.current);
        std::uint32_t position = 0xAAAA;
        EXPECT_EQ(ListCurrent(row.count, row.current, &position), row.status);
        EXPECT_EQ(position, row.status == 0 ? row.current : 0xAAAA);
    }
}

TEST(DeviceListsTest, ChannelIdStringsNameADirectionOfThisDevice) {
    const char* instance = "USB\\VID_7A11&PID_0A26\\QA6-000123";
    struct Row {
        const char* id;
        std::uint32_t status, direction;
    } rows[] = {
        {"chan_o_0003#USB\\VID_7A11&PID_0A26\\QA6-000123", 0, 0},
        {"chan_i_0001#USB\\VID_7A11&PID_0A26\\QA6-000123", 0, 1},
        {"chan_o_0003#usb\\vid_7a11&pid_0a26\\qa6-000123", XSTATUS_OBJECT_NOT_FOUND, 9},  // case counts
        {"chan_x_0003#USB\\VID_7A11&PID_0A26\\QA6-000123", XSTATUS_INVALID_PARAMETER, 9},
        {"chan_o_0003", XSTATUS_INVALID_PARAMETER, 9},
        {"#USB\\VID_7A11&PID_0A26\\QA6-000123", XSTATUS_INVALID_PARAMETER, 9},
        {"chan_o_#USB\\VID_7A11&PID_0A26\\QA6-000123", 0, 0},  // the driver's list decides the rest
        // Another device is reported before a bad prefix.
        {"chan_x_0003#USB\\VID_7A11&PID_0A12\\1", XSTATUS_OBJECT_NOT_FOUND, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        std::uint32_t direction = 9;
        EXPECT_EQ(ParseChannelId(row.id, instance, &direction), row.status);
        EXPECT_EQ(direction, row.direction);
    }
}

TEST(DeviceListsTest, InstanceIdsAreNarrowedByLowByteAndCut) {
    char out[8];
    NarrowLowBytes(u"AB\u0143C", out, sizeof out);  // U+0143 keeps its low byte 0x43
    EXPECT_STREQ(out, "ABCC");
    NarrowLowBytes(u"0123456789", out, sizeof out);
    EXPECT_STREQ(out, "0123456");
}

TEST(DeviceListsTest, DecayFactorFallsBySixDecibelsOverTheFallTime) {
    struct Row {
        std::uint32_t ms, bits;
    } rows[] = {{0, 0x00000000u}, {1000, 0x3F7FFFFCu}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ms);
        const float factor = PeakMeterDecayFactor(row.ms);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &factor, 4);
        EXPECT_EQ(bits, row.bits);
    }
    // Over n = ms x 3072 updates the level falls by 6 dB (a factor of about 0.5).
    const double fallen = std::pow(static_cast<double>(PeakMeterDecayFactor(10)), 10.0 * 3072);
    EXPECT_NEAR(20 * std::log10(fallen), -6.0, 0.01);
    // The largest fall time still gives a factor below 1 (n is computed in 64 bits).
    EXPECT_LE(PeakMeterDecayFactor(std::numeric_limits<std::uint32_t>::max()), 1.0f);
    EXPECT_GT(PeakMeterDecayFactor(std::numeric_limits<std::uint32_t>::max()), 0.99f);
}

}  // namespace
