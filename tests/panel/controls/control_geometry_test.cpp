// The controls' arithmetic against worked examples: grid hit tests and cell
// layout, knob angles, drag steps, sweeps and texts, level meter rectangles
// and the group box frame.
#include "control_geometry.h"

#include <gtest/gtest.h>

namespace {

using namespace faderdeck;

// Cuts each char16_t code unit to a char, which is enough for the ASCII texts these tests compare.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(GridGeometryTest, MatrixHitTestOfA203By330GridOf10By16) {
    // 203 / 10 and 330 / 16 give 20-pixel cells both ways, with 3 and 10 pixels left over.
    const IntRect rc{0, 0, 203, 330};
    struct Row {
        int x, y;
        bool cell;
        unsigned column, row;
    };
    // Every miss inside the grid lies within a few pixels of a cell edge: x 1, 19, 22, 183 and 202
    // sit near the edges at 0, 20 and 182, and (100, 100) sits near the corner of column 4, row 4.
    // So only the inner part of a cell is hit, and points left of or above the grid miss as well.
    const Row rows[] = {
        {10, 10, true, 0, 0},   {1, 10, false, 0, 0},   {19, 10, false, 0, 0},  {22, 10, false, 0, 0},
        {23, 10, true, 1, 0},   {10, 19, false, 0, 0},  {10, 22, false, 0, 0},  {10, 23, true, 0, 1},
        {100, 100, false, 0, 0}, {183, 10, false, 0, 0}, {185, 10, true, 9, 0},  {200, 10, true, 9, 0},
        {202, 10, false, 0, 0}, {192, 320, true, 9, 15}, {-5, 10, false, 0, 0}, {10, -5, false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "(" << r.x << "," << r.y << ")");
        GridHit hit = MatrixHitTest(rc, 10, 16, {r.x, r.y});
        EXPECT_EQ(hit.cell, r.cell);
        // Column and row are compared only for hits, so the values a miss returns are not pinned.
        if (r.cell) {
            EXPECT_EQ(hit.column, r.column);
            EXPECT_EQ(hit.row, r.row);
        }
    }
    // The grid's position counts, not the window's.
    GridHit moved = MatrixHitTest({100, 50, 303, 380}, 10, 16, {110, 60});
    // 110 − 100 and 60 − 50 bring the point back to (10, 10) inside the grid, the first row of the
    // table.
    EXPECT_TRUE(moved.cell);
    EXPECT_EQ(moved.column, 0u);
    // No columns or rows: no cells, no division.
    EXPECT_FALSE(MatrixHitTest(rc, 0, 16, {10, 10}).cell);
    EXPECT_FALSE(MatrixHitTest(rc, 10, 0, {10, 10}).cell);
}

TEST(GridGeometryTest, BoxHitTestLeavesTheLeftoverPixelsOutsideEveryCell) {
    // 30 / 12 and 24 / 12 give 2-pixel cells and leave 6 pixels on the right.
    const IntRect rc{0, 0, 30, 24};
    // 23 / 2 = 11 and 5 / 2 = 2.
    GridHit hit = BoxHitTest(rc, 12, 12, {23, 5});
    EXPECT_TRUE(hit.cell);
    EXPECT_EQ(hit.column, 11u);
    EXPECT_EQ(hit.row, 2u);
    // Twelve 2-pixel columns end at x 24, so x 24 to 29 are given to no cell.
    for (int x = 24; x < 30; ++x) EXPECT_FALSE(BoxHitTest(rc, 12, 12, {x, 5}).cell) << x;
    // Cells of 0 pixels: nothing is a cell.
    EXPECT_FALSE(BoxHitTest({0, 0, 10, 24}, 12, 12, {5, 5}).cell);
    EXPECT_FALSE(BoxHitTest(rc, 0, 12, {5, 5}).cell);
}

TEST(GridGeometryTest, CellsSpreadTheLeftoverPixels) {
    const IntRect rc{0, 0, 203, 330};
    // The cell size is the truncated quotient, 20 by 20, and the 3 and 10 leftover pixels are
    // spread over the columns and rows.
    GridPaintGeometry g = GridGeometry(rc, 10, 16);
    ASSERT_TRUE(g.drawable);
    EXPECT_EQ(g.cellWidth, 20u);
    EXPECT_EQ(g.cellHeight, 20u);
    // These edges fit left = c × 20 plus the truncated c × 0.3. Column 3 gives 60 + 0.9 → 60,
    // column 4 gives 80 + 1.2 → 81 and column 9 gives 180 + 2.7 → 182. Rows use 10 / 16 = 0.625,
    // so row 15 is 300 + 9.375 → 309.
    const int xs[] = {0, 20, 40, 60, 81, 101, 121, 142, 162, 182};
    const int ys[] = {0, 20, 41, 61, 82, 103, 123, 144, 165, 185, 206, 226, 247, 268, 288, 309};
    for (unsigned c = 0; c < 10; ++c) EXPECT_EQ(g.Cell(rc, c, 0).left, xs[c]) << c;
    for (unsigned r = 0; r < 16; ++r) EXPECT_EQ(g.Cell(rc, 0, r).top, ys[r]) << r;
    // Each cell keeps the plain size of 20 from its spread left and top, so the last one ends at
    // 202 and 329, one short of the grid's 203 and 330.
    EXPECT_EQ(g.Cell(rc, 9, 15), (IntRect{182, 309, 202, 329}));
    // The box of 30 pixels and 12 columns: 2-pixel cells, nothing to spread.
    GridPaintGeometry box = GridGeometry({0, 0, 30, 24}, 12, 12);
    EXPECT_EQ(box.cellWidth, 2u);
    EXPECT_EQ(box.spreadX, 0.0f);
    // 10 / 12 gives 0-pixel cells, and 0 columns leaves nothing to divide by, so neither layout is
    // drawable.
    EXPECT_FALSE(GridGeometry({0, 0, 10, 24}, 12, 12).drawable);
    EXPECT_FALSE(GridGeometry(rc, 0, 16).drawable);
}

TEST(GridGeometryTest, FadeAndLevelText) {
    // The fades fit level × 255 / 100, truncated, with a floor of 30. 13 gives 33.15 → 33, 99
    // gives 252.45 → 252, and 11 gives 28, which is raised to 30.
    const unsigned fades[][2] = {{1, 30}, {11, 30}, {12, 30}, {13, 33}, {50, 127}, {99, 252}, {100, 255}};
    for (const auto& f : fades) EXPECT_EQ(CellFade(f[0]), f[1]) << f[0];
    // Levels are right-aligned in three characters.
    EXPECT_EQ(Narrow(PaddedLevelText(5)), "  5");
    EXPECT_EQ(Narrow(PaddedLevelText(37)), " 37");
    EXPECT_EQ(Narrow(PaddedLevelText(100)), "100");
}

TEST(KnobGeometryTest, PlainKnobLevelFromAPoint) {
    const IntPoint centre{30, 30};  // a 60 x 60 knob at the origin
    struct Row {
        int x, y, level;
    };
    // The levels fit (235 − a) × 100 / 290, where a is the point's angle counterclockwise from the
    // right with y up. The left (180°) gives 55 × 100 / 290 = 18 and (0, 60) at 225° gives 3.
    // Straight down and just left of it give 0, and just right of it gives 100. The centre gives
    // 0, and the distance never counts, as (90, 31) and (−40, 30) show.
    const Row rows[] = {{30, 0, 50}, {60, 30, 81}, {30, 60, 0},  {0, 30, 18},  {0, 60, 3},   {60, 60, 96},
                        {60, 0, 65}, {0, 0, 34},   {31, 60, 100}, {29, 60, 0}, {30, 30, 0}, {90, 31, 81},
                        {-40, 30, 18}};
    for (const Row& r : rows) EXPECT_EQ(PlainKnobLevel(centre, {r.x, r.y}), r.level) << r.x << "," << r.y;
}

TEST(KnobGeometryTest, DragDirection) {
    struct Row {
        int dx, dy, step;
    };
    // A drag that goes down more than sideways steps +1 on either side, while exactly 45 degrees,
    // flat and empty drags give 0.
    const Row rows[] = {{0, 1, 1},   {1, 2, 1},   {-1, 2, 1},  {4, 7, 1},  {1, 1, 0},  {-1, 1, 0},
                        {0, -1, -1}, {-1, -2, -1}, {-4, -7, -1}, {-1, -1, 0}, {1, -2, 0}, {1, -5, 0},
                        {4, -7, 0},  {1, 0, 0},   {-1, 0, 0},  {0, 0, 0}};
    for (const Row& r : rows) EXPECT_EQ(KnobDragDirection(r.dx, r.dy), r.step) << r.dx << "," << r.dy;
}

TEST(KnobGeometryTest, StepIntervalAndSweep) {
    // The intervals fit 200 / (max − min), truncated: 200 / 117 → 1, 200 / 24 → 8 and 200 / 201 →
    // 0. An empty or inverted range gives 0.
    const int intervals[][3] = {{0, 100, 2}, {-127, -10, 1}, {-127, 0, 1}, {0, 24, 8},
                                {0, 200, 1}, {0, 201, 0},    {5, 5, 0},    {10, 0, 0}};
    for (const auto& r : intervals) EXPECT_EQ(KnobStepInterval(r[0], r[1]), static_cast<unsigned>(r[2])) << r[0] << ".." << r[1];

    struct Row {
        int level, min, max, sweep, angle;
    };
    // The sweeps fit (level − min) × 320 / (max − min), truncated: 97 × 320 / 117 = 265.3 → 265
    // and 4 × 320 / 24 = 53.3 → 53. An empty range gives 0, and the pointer angle is 250 minus the
    // sweep.
    const Row rows[] = {{-30, -127, -10, 265, -15}, {-127, -127, -10, 0, 250}, {-10, -127, -10, 320, -70},
                        {50, 0, 100, 160, 90},      {4, 0, 24, 53, 197},       {3, 3, 3, 0, 250}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.level);
        int b = KnobSweep(r.level, r.min, r.max);
        EXPECT_EQ(b, r.sweep);
        EXPECT_EQ(250 - b, r.angle);
    }
}

TEST(KnobGeometryTest, PointerEnds) {
    // A 60-pixel knob: w = 30, centre (30, 30), pointer length 27.
    EXPECT_EQ(PlainKnobAngle(50), 90);
    EXPECT_EQ(PlainKnobAngle(0), 235);
    EXPECT_EQ(PlainKnobAngle(100), -55);
    EXPECT_EQ(PlainKnobAngle(33), 140);  // 33 * 290 / 100 = 95 in integers
    // The end lies 27 from the centre along the angle, with y pointing up, so 90° lands at y 30 −
    // 27 = 3.
    EXPECT_EQ(PlainKnobPointerEnd({30, 30}, 30, 90), (IntPoint{30, 3}));
    EXPECT_EQ(PlainKnobPointerEnd({30, 30}, 30, 0), (IntPoint{57, 30}));
    // The extended knob's end is one pixel further right.
    EXPECT_EQ(ExKnobPointerEnd({30, 30}, 30, 90), (IntPoint{31, 3}));
    // At −15° the end lies 27 × cos 15° = 26.08 to the right and 27 × sin 15° = 6.99 down.
    // Truncated, that is (56, 36), and the extra pixel makes x 57.
    EXPECT_EQ(ExKnobPointerEnd({30, 30}, 30, -15), (IntPoint{57, 36}));
}

TEST(KnobGeometryTest, ExtendedKnobText) {
    struct Row {
        int level;
        bool db;
        const char* text;
    };
    // The exact padding of each text is pinned, and its width varies with the level, as 0 dB and 4
    // percent show. Levels of 200 and −200 give no text.
    const Row rows[] = {{-30, true, " -30dB"}, {-5, true, "  -5dB"}, {-127, true, "-127dB"}, {-10, true, " -10dB"},
                        {0, true, "  0dB"},    {50, false, "  50"},  {4, false, "    4"},   {100, false, " 100"},
                        {199, false, " 199"},  {200, false, ""},     {-200, true, ""}};
    for (const Row& r : rows) EXPECT_EQ(Narrow(ExKnobText(r.level, r.db)), r.text) << r.level;
}

TEST(LevelMeterGeometryTest, RectanglesFollowTheValue) {
    struct Row {
        bool hor;
        int w, h, min, max, value, fw, fh;
        IntRect dest, source;
    };
    // Widths fit w × value / max, truncated: 167 × 3000 / 6000 = 83.5 → 83, and a value of 1 gives
    // 0. Vertical meters fill from the bottom, with the top at 83 at half. The source is cut from
    // the fore image's size fw × fh, so a 100-pixel meter at half draws 50 pixels from 83 pixels
    // of the image.
    const Row rows[] = {
        {true, 167, 7, 0, 6000, 3000, 167, 7, {0, 0, 83, 7}, {0, 0, 83, 7}},
        {true, 167, 7, 0, 6000, 6000, 167, 7, {0, 0, 167, 7}, {0, 0, 167, 7}},
        {true, 167, 7, 0, 6000, 0, 167, 7, {0, 0, 0, 7}, {0, 0, 0, 7}},
        {true, 167, 7, 0, 6000, 1, 167, 7, {0, 0, 0, 7}, {0, 0, 0, 7}},
        {false, 7, 167, 0, 6000, 3000, 7, 167, {0, 83, 7, 167}, {0, 83, 7, 167}},
        {false, 7, 167, 0, 6000, 6000, 7, 167, {0, 0, 7, 167}, {0, 0, 7, 167}},
        {false, 7, 167, 0, 6000, 0, 7, 167, {0, 167, 7, 167}, {0, 167, 7, 167}},
        {true, 100, 7, 0, 6000, 3000, 167, 7, {0, 0, 50, 7}, {0, 0, 83, 7}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.hor ? "hor " : "ver ") << r.value);
        MeterRects m = LevelMeterRects(r.hor, r.w, r.h, r.min, r.max, r.value, r.fw, r.fh);
        EXPECT_EQ(m.dest, r.dest);
        EXPECT_EQ(m.source, r.source);
    }
}

TEST(GroupBoxGeometryTest, FrameAroundTheCaption) {
    // After the rect come the border size 1, the round 4 by 4, the caption offset 13 and the
    // caption size 40 by 14.
    GroupBoxFrame f = GroupBoxGeometry({0, 0, 200, 100}, 1, 4, 4, 13, 40, 14);
    // G = 0 + 14 / 2 + 2 = 9: the top line runs through the caption's middle.
    EXPECT_EQ(f.arcs[0].y, 9);
    EXPECT_EQ(f.lines[1].x1, 4);
    // The left part of the top line runs from the round, 4, to round + offset − 2 = 15.
    EXPECT_EQ(f.lines[1].x2, 15);
    // The right part starts at 4 + 13 + 40 + 3 = 60 and stops one round short of the right edge,
    // at 196.
    EXPECT_EQ(f.lines[2].x1, 60);
    EXPECT_EQ(f.lines[2].x2, 196);
    EXPECT_EQ(f.lines[1].y1, 9);
    // The left line at x 0 runs from G + 4 = 13 to 100 − 4 = 96. The right and bottom lines sit on
    // the last pixel inside the 200 by 100 rect, at 199 and 99.
    EXPECT_EQ(f.lines[0].x1, 0);
    EXPECT_EQ(f.lines[3].x1, 199);
    EXPECT_EQ(f.lines[4].y1, 99);
    EXPECT_EQ(f.lines[0].y1, 13);
    EXPECT_EQ(f.lines[0].y2, 96);
    // Each corner arc is twice the round, 8, across, except the bottom-right one, which is 7 by 7.
    // The far arcs sit at 200 − 8 = 192 and 100 − 8 = 92, and each sweeps a quarter turn from 180,
    // 270, 90 or 0.
    const int arcs[4][6] = {{0, 9, 8, 8, 180, 90}, {192, 9, 8, 8, 270, 90}, {0, 92, 8, 8, 90, 90}, {192, 92, 7, 7, 0, 90}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.arcs[i].x, arcs[i][0]);
        EXPECT_EQ(f.arcs[i].y, arcs[i][1]);
        EXPECT_EQ(f.arcs[i].width, arcs[i][2]);
        EXPECT_EQ(f.arcs[i].height, arcs[i][3]);
        EXPECT_EQ(f.arcs[i].start, arcs[i][4]);
        EXPECT_EQ(f.arcs[i].sweep, arcs[i][5]);
    }
    // An empty caption leaves a 5-pixel gap from offset - 2.
    GroupBoxFrame empty = GroupBoxGeometry({0, 0, 200, 100}, 1, 4, 4, 13, 0, 0);
    EXPECT_EQ(empty.lines[1].x2, 15);
    // 4 + 13 − 2 = 15, and 15 + 5 = 20.
    EXPECT_EQ(empty.lines[2].x1, 20);
    EXPECT_EQ(empty.lines[2].x2, 196);
}

TEST(AttributeTextTest, ColoursAndNumbers) {
    // A leading '#' is optional and hex digits of either case are read; empty and null text give
    // 0.
    EXPECT_EQ(ParseHexColour(u"#FF102030"), 0xFF102030u);
    EXPECT_EQ(ParseHexColour(u"FF102030"), 0xFF102030u);
    EXPECT_EQ(ParseHexColour(u"#ff102030"), 0xFF102030u);
    EXPECT_EQ(ParseHexColour(u""), 0u);
    EXPECT_EQ(ParseHexColour(nullptr), 0u);
    EXPECT_EQ(ParseDecimal(u"21"), 21);
    EXPECT_EQ(ParseDecimal(u"-127"), -127);
    // Leading spaces are skipped and reading stops at the first non-digit. Empty text gives 0, and
    // results clamp to the 16-bit signed range.
    EXPECT_EQ(ParseDecimal(u" 5x"), 5);
    EXPECT_EQ(ParseDecimal(u""), 0);
    EXPECT_EQ(ParseDecimal(u"99999999999"), 32767) << "what a window can hold";
    EXPECT_EQ(ParseDecimal(u"-99999999999"), -32768);
}

}  // namespace
