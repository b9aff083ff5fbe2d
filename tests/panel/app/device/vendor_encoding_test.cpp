// The panel's byte encodings of the device's vendor controls, the knob
// conversions, and the meter request block with the lookup of its entries.
#include <gtest/gtest.h>

#include <cstring>

#include "mixer_ctrl.h"
#include "vendor_control.h"

namespace {

// Pins each vendor encoding to a table of worked values. Levels and gain steps count down from
// byte 255, crosspoint percents span bytes 255 to 128, and the knob helpers convert between
// levels, percents and decibels at full scale 117 or 127. The meter tests build the request block
// from channel counts and walk its 8-byte entries group by group. They then write a level into
// each entry and look entries up by direction, kind and index.
TEST(VendorEncodingTest, OutputLevelsAndBytes) {
    struct Row {
        unsigned level;
        std::uint8_t byte;
    } rows[] = {{127, 128}, {0, 255}, {97, 158}, {107, 148}, {112, 143}, {117, 138},
                {59, 196},  {27, 228}, {128, 255}, {200, 255}, {255, 255}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        EXPECT_EQ(VolumeByte(row.level), row.byte);
        // A byte is 255 minus the level up to level 127. Any higher level also goes out as 255,
        // the byte of level 0, so only levels 0 to 127 can be read back.
        if (row.level <= 127) {
            EXPECT_EQ(VolumeLevelOfByte(row.byte), row.level);
        }
    }
}

TEST(VendorEncodingTest, GainBytesStepsAndTheirDecibels) {
    EXPECT_EQ(VolumeByte(4), 251);  // a gain step goes out as the volume byte does
    EXPECT_EQ(VolumeByte(24), 231);
    struct Row {
        std::uint8_t byte;
        unsigned step;
        int db;
    } rows[] = {{255, 0, 0}, {254, 1, 9}, {251, 4, 18}, {247, 8, 30}, {231, 24, 78}, {230, 24, 78},
                {200, 24, 78}, {0, 24, 78}};
    // The step is 255 minus the byte, held at 24 from byte 231 down. The dB column fits 0 at step
    // 0 and 6 + 3 per step after that, so step 8 is 30 dB and step 24 is 78 dB.
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.byte));
        EXPECT_EQ(GainStepOfByte(row.byte), row.step);
        EXPECT_EQ(GainDb(GainStepOfByte(row.byte)), row.db);
    }
    EXPECT_EQ(GainDb(25), 78);
    EXPECT_EQ(GainDb(200), 78);
}

TEST(VendorEncodingTest, CrosspointPercentsSurviveTheRoundTrip) {
    for (unsigned p = 0; p <= 100; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(CrosspointPercentOfByte(CrosspointByte(p)), p);
    }
    struct Row {
        unsigned percent;
        std::uint8_t byte;
    } rows[] = {{100, 128}, {0, 255}, {50, 191}, {1, 253}, {99, 129}, {150, 128}, {1000, 128}};
    // 1 % already lands at 253, two below 0 %. Percents over 100 are held at byte 128, and bytes
    // below 128 read as 100 %.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.percent);
        EXPECT_EQ(CrosspointByte(row.percent), row.byte);
    }
    EXPECT_EQ(CrosspointPercentOfByte(0), 100u);
    EXPECT_EQ(CrosspointPercentOfByte(127), 100u);
    EXPECT_EQ(CrosspointPercentOfByte(191), 50u);
    EXPECT_EQ(CrosspointPercentOfByte(255), 0u);
}

TEST(VendorEncodingTest, KnobConversions) {
    // Full scale is level 117 without the boost and 127 with it. The percent is scaled onto that
    // range and rounded half up.
    EXPECT_EQ(PercentToLevel(100, false), 117u);
    EXPECT_EQ(PercentToLevel(50, false), 59u);  // 58.5 + 0.5
    EXPECT_EQ(PercentToLevel(100, true), 127u);
    EXPECT_EQ(PercentToLevel(0, true), 0u);
    // The poll's way back: byte 128 (level 127) is 100 % without the boost.
    EXPECT_EQ(LevelToPercent(VolumeLevelOfByte(128), false), 100);
    EXPECT_EQ(LevelToPercent(VolumeLevelOfByte(128), true), 100);
    // 59 of 117 and 64 of 127 are both 50.4 %, which gives 50. Level 127 without the boost would
    // be 108.5 % and is held at 100.
    EXPECT_EQ(LevelToPercent(59, false), 50);
    EXPECT_EQ(LevelToPercent(64, true), 50);
    // The dB <-> percent toggle at full scale 117: -30 <-> 83 (83.4; 97.61).
    EXPECT_EQ(DbToPercent(-30, 117), 83);
    EXPECT_EQ(PercentToDb(83, 117), -30);
    EXPECT_EQ(DbToPercent(-10, 117), 100);
    EXPECT_EQ(PercentToDb(100, 127), 0);
}

std::vector<std::uint64_t> Block(const DspChannelCounts& counts) {
    std::vector<std::uint64_t> block;
    BuildMeterRequestBlock(counts, &block);
    return block;
}

TEST(MeterRequestTest, TheBlockHoldsOneEntryPerChannelInGroupOrder) {
    struct Row {
        DspChannelCounts counts;
        std::size_t bytes;
    } rows[] = {{{8, 16, 8, 4, 0, 0}, 296}, {{8, 16, 8, 16, 0, 0}, 392}, {{1, 2, 3, 4, 5, 6}, 176}, {{}, 8}};
    // The block is an 8-byte header plus 8 bytes per entry. 8+16+8+4 channels make 36 entries and
    // 296 bytes, and no channels leave only the header.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        const std::vector<std::uint64_t> block = Block(row.counts);
        ASSERT_EQ(block.size() * 8, row.bytes);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
        std::uint32_t header[2];
        std::memcpy(header, bytes, 8);
        EXPECT_EQ(header[0], 77u);
        EXPECT_EQ(header[1], 301u);
        const DspChannelCounts& c = row.counts;
        struct Group {
            std::uint32_t isOutput;
            std::uint8_t kind;
            std::uint32_t count;
        } groups[] = {{0, 0, c.appIn}, {0, 1, c.devIn}, {0, 2, c.virtIn},
                      {1, 1, c.devOut}, {1, 0, c.appOut}, {1, 2, c.virtOut}};
        // Inputs come as app, device, virtual, and outputs as device, app, virtual. Each entry
        // holds the direction in bytes 0 to 3, the kind (0 app, 1 device, 2 virtual) in byte 4,
        // the index in byte 5 and a zero level in bytes 6 and 7.
        std::size_t at = 8;
        for (const Group& g : groups) {
            for (std::uint32_t i = 0; i < g.count; ++i, at += 8) {
                std::uint32_t isOutput;
                std::int16_t level;
                std::memcpy(&isOutput, bytes + at, 4);
                std::memcpy(&level, bytes + at + 6, 2);
                EXPECT_EQ(isOutput, g.isOutput);
                EXPECT_EQ(bytes[at + 4], g.kind);
                EXPECT_EQ(bytes[at + 5], i);
                EXPECT_EQ(level, 0);
            }
        }
        EXPECT_EQ(at, row.bytes);
    }
}

TEST(MeterRequestTest, AnEntryIsFoundByItsGroupAndIndexAndNothingBeyondIt) {
    const DspChannelCounts counts{3, 5, 2, 4, 1, 2};  // DevOut, DevIn, AppIn, AppOut, VirtIn, VirtOut
    std::vector<std::uint64_t> block = Block(counts);
    // Every entry n holds level n + 1.
    auto* bytes = reinterpret_cast<std::uint8_t*>(block.data());
    // After the header there are 17 entries (3+5+2+4+1+2), and entry n gets level n + 1.
    for (std::size_t n = 0; n + 1 < block.size(); ++n) {
        const std::int16_t level = static_cast<std::int16_t>(n + 1);
        std::memcpy(bytes + 8 + 8 * n + 6, &level, 2);
    }
    // In block order DevIn spans entries 2 to 6, so DevIn index 4 is entry 6 with level 7. An
    // index equal to its group's count, or kind 3 or 7, misses and gives -12000.
    struct Row {
        bool input;
        std::uint8_t kind;
        std::uint8_t index;
        std::int16_t level;
    } rows[] = {
        {true, 0, 0, 1},   {true, 0, 1, 2},   {true, 0, 2, -12000},   // AppIn 2
        {true, 1, 0, 3},   {true, 1, 4, 7},   {true, 1, 5, -12000},   // DevIn 5
        {true, 2, 0, 8},   {true, 2, 1, -12000},                      // VirtIn 1
        {false, 1, 0, 9},  {false, 1, 2, 11}, {false, 1, 3, -12000},  // DevOut 3
        {false, 0, 0, 12}, {false, 0, 3, 15}, {false, 0, 4, -12000},  // AppOut 4
        {false, 2, 1, 17}, {false, 2, 2, -12000},                     // VirtOut 2
        {true, 3, 0, -12000}, {false, 7, 0, -12000},                  // no such kind
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.input << " " << int(row.kind) << " " << int(row.index));
        EXPECT_EQ(MeterEntryLevel(block, counts, row.input, row.kind, row.index), row.level);
    }
    // Counts that outgrew the block (read again, not rebuilt) find nothing past its end.
    DspChannelCounts more = counts;
    more.virtOut = 40;
    // Under the larger counts, VirtOut index 30 would be entry 45 of a 17-entry block. The lookup
    // must therefore stop at the block's end rather than trust the counts.
    EXPECT_EQ(MeterEntryLevel(block, more, false, 2, 30), -12000);
    EXPECT_EQ(MeterEntryLevel({}, counts, true, 0, 0), -12000);
}

}  // namespace
