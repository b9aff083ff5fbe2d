// The routing view's rules on numbers alone: stereo partners, node
// tooltips, where the floating copies go, and what a drop makes.
#include "routing_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace {

using mainframe::RoutingConnection;

// Stereo partners pair each even channel with the next odd one and back, checked here for channels
// 0 to 11.
TEST(RoutingRulesTest, PartnersRowsAndCapacity) {
    const int pairs[][2] = {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {6, 7}, {7, 6}, {10, 11}, {11, 10}};
    for (const auto& p : pairs) EXPECT_EQ(mainframe::StereoPartner(p[0]), p[1]) << p[0];
    // No unsigned underflow below five device inputs.
    EXPECT_EQ(mainframe::MixerRows(16), 12u);
    // 16 inputs give 12 rows and 5 give 1, four fewer rows than inputs; at 4 inputs and below the
    // count stays 0.
    EXPECT_EQ(mainframe::MixerRows(5), 1u);
    EXPECT_EQ(mainframe::MixerRows(4), 0u);
    EXPECT_EQ(mainframe::MixerRows(2), 0u);
    EXPECT_EQ(mainframe::MixerRows(0), 0u);
    EXPECT_EQ(mainframe::NodeBoxCapacity(8), 12u);
}

// Group 1 names columns 0 and 1 "Mic In" and the rest "OTG In", group 2 names them "Playback", all
// numbered from 1; a column at or past devIn, or a group other than 1 or 2, returns false.
TEST(RoutingRulesTest, NodeToolTipsNameTheSource) {
    struct Row {
        std::uint32_t column;
        int group;
        std::uint32_t devIn;
        const char16_t* tip;  // null: the tooltip stays
    } rows[] = {
        {0, 1, 16, u"Mic In 1"},    {1, 1, 16, u"Mic In 2"},      {2, 1, 16, u"OTG In 3"},
        {3, 1, 16, u"OTG In 4"},    {15, 1, 16, u"OTG In 16"},    {16, 1, 16, nullptr},
        {3, 1, 3, nullptr},         {0, 2, 16, u"Playback 1"},    {7, 2, 16, u"Playback 8"},
        {11, 2, 16, u"Playback 12"}, {0, 0, 16, nullptr},         {0, 3, 16, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.group) + "/" + std::to_string(row.column) + "/" + std::to_string(row.devIn));
        // The sentinel shows that a false return leaves the caller's tooltip as it was.
        std::u16string tip = u"unchanged";
        EXPECT_EQ(mainframe::NodeToolTipText(row.column, row.group, row.devIn, &tip), row.tip != nullptr);
        EXPECT_EQ(tip, row.tip != nullptr ? std::u16string(row.tip) : u"unchanged");
    }
}

TEST(RoutingRulesTest, GhostsAreCentredFaintAndSevenPixelsApart) {
    // Integer halves: an odd size leaves the extra pixel right and below.
    const RECT ghost = mainframe::GhostRect(POINT{100, 50}, 29, 21);
    EXPECT_EQ(ghost.left, 86);
    EXPECT_EQ(ghost.top, 40);
    EXPECT_EQ(ghost.right, 115);
    EXPECT_EQ(ghost.bottom, 61);
    // Above, the partner's copy ends 7 pixels over the ghost (40-7=33) and spans the given height
    // up to 12; below, it starts at 61+7=68.
    const RECT above = mainframe::PartnerGhostRect(ghost, 21, true);
    EXPECT_EQ(above.left, 86);
    EXPECT_EQ(above.right, 115);
    EXPECT_EQ(above.bottom, 33);
    EXPECT_EQ(above.top, 12);
    const RECT below = mainframe::PartnerGhostRect(ghost, 21, false);
    EXPECT_EQ(below.top, 68);
    EXPECT_EQ(below.bottom, 89);
    // Opaque and half-alpha colours both become alpha 0x10 and 0x0F becomes 0, with red, green and
    // blue kept.
    EXPECT_EQ(mainframe::GhostColour(0xFF2F5F86), 0x102F5F86u);
    EXPECT_EQ(mainframe::GhostColour(0x7F123456), 0x10123456u);
    EXPECT_EQ(mainframe::GhostColour(0x0F123456), 0x00123456u);
}

// The drop rules with a set of taken places (cell set or box full).
TEST(RoutingRulesTest, ADropMakesTheFreeHalvesOfAPairThatLandsInOrder) {
    // A pair lands only when the left channel meets an even row (or the right an odd one); the
    // partner goes one column and one row along, its third field set, and taken halves are
    // skipped.
    struct Row {
        const char* what;
        int column, row;
        bool stereo;
        std::set<std::pair<int, int>> taken;
        std::vector<RoutingConnection> made;
    } rows[] = {
        {"left onto the upper row", 0, 0, true, {}, {{0, 0, false}, {1, 1, true}}},
        {"left onto the lower row", 0, 1, true, {}, {}},
        {"right onto the lower row", 1, 1, true, {}, {{1, 1, false}, {0, 0, true}}},
        {"right onto the upper row", 1, 0, true, {}, {}},
        {"second pair", 2, 4, true, {}, {{2, 4, false}, {3, 5, true}}},
        {"mono", 0, 1, false, {}, {{0, 1, false}}},
        {"mono onto a set cell", 0, 1, false, {{0, 1}}, {}},
        {"pair with its own cell set", 0, 0, true, {{0, 0}}, {{1, 1, true}}},
        {"pair with the partner's cell set", 0, 0, true, {{1, 1}}, {{0, 0, false}}},
        {"pair with both set", 0, 0, true, {{0, 0}, {1, 1}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A place counts as free unless its column and row are in the row's taken set.
        const auto free = [&](int c, int r) { return row.taken.count({c, r}) == 0; };
        EXPECT_EQ(mainframe::PlanDrop(row.column, row.row, row.stereo, free), row.made);
    }
}

}  // namespace
