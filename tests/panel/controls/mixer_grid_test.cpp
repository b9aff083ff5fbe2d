// The mixer grids' events and notifications: presses toggle a cell, grid
// lines and leftover pixels belong to no cell, the wheel steps within 0 to
// 100, the matrix reports the cell under the mouse; attributes and cells.
#include "mixer_grid.h"

#include "controls_test.h"

namespace {

using controls_test::ControlFixture;

class MixerGridTest : public ControlFixture {};

// The grid is 203 by 330 pixels with the default 10 columns and 16 rows. The test's points assume
// 20-pixel cells: 203 / 10 and 330 / 16 both round down to 20, leaving 3 and 10 pixels over.
TEST_F(MixerGridTest, PressesToggleTheCellUnderThePoint) {
    CMixerMatrixUI matrix;
    Place(&matrix, {0, 0, 203, 330});
    struct Row {
        int x, y;
        WPARAM cell;
    };
    // Each expected wParam packs the column into the high byte and the row into the low byte. For
    // example, 0x90F is column 9, row 15, and (192, 320) must still land there, even though 320 /
    // 20 is 16.
    const Row rows[] = {{10, 10, 0x000}, {23, 10, 0x100}, {10, 23, 0x001}, {185, 10, 0x900}, {200, 10, 0x900},
                        {192, 320, 0x90F}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "(" << r.x << "," << r.y << ")");
        recorder.notes.clear();
        // The value is read before the press so the expected lParam can be worked out.
        // GetCellValue takes the column first and the row second, which is why the packed value is
        // split this way.
        int before = matrix.GetCellValue(static_cast<unsigned>(r.cell >> 8), static_cast<unsigned>(r.cell & 0xFF));
        Press(&matrix, r.x, r.y);
        Release(&matrix, r.x, r.y);
        auto changed = recorder.Of("mixerchanged");
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].wParam, r.cell);
        // A press toggles the cell: 0 becomes 100, and any other value, not only 100, becomes 0.
        EXPECT_EQ(changed[0].lParam, before == 0 ? 100 : 0);
        EXPECT_EQ(changed[0].sender, &matrix);
        // The release inside is a click, after the change.
        ASSERT_EQ(recorder.notes.size(), 2u);
        // The change is sent on the press and the click on the release, so a press and release
        // inside the grid yield exactly these two notes.
        EXPECT_EQ(recorder.notes[1].type, "click");
    }
    // 37 -> 0 -> 100.
    matrix.SetCellValue(2, 3, 37);
    recorder.notes.clear();
    // This point is 50 and 72 in pixels: column 2, row 3. There is no release between the two
    // presses, yet each press toggles again.
    Press(&matrix, 2 * 20 + 10, 3 * 20 + 12);
    // The cell was 37, which is not 0, so the toggle takes it to 0 rather than 100.
    EXPECT_EQ(matrix.GetCellValue(2, 3), 0);
    Press(&matrix, 2 * 20 + 10, 3 * 20 + 12);
    EXPECT_EQ(matrix.GetCellValue(2, 3), 100);
    auto changed = recorder.Of("mixerchanged");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].lParam, 0);
    EXPECT_EQ(changed[1].lParam, 100);
}

TEST_F(MixerGridTest, APressOnAGridLineChangesNothingButStillCaptures) {
    CMixerMatrixUI matrix;
    Place(&matrix, {0, 0, 203, 330});
    // By the test's expectations, each point lies on a line between cells or in the leftover strip
    // past the last column. (19, 10) and (22, 10) sit on either side of the first column line.
    for (POINT pt : {POINT{1, 10}, POINT{19, 10}, POINT{22, 10}, POINT{10, 22}, POINT{100, 100}, POINT{202, 10}}) {
        SCOPED_TRACE(testing::Message() << "(" << pt.x << "," << pt.y << ")");
        recorder.notes.clear();
        Press(&matrix, pt.x, pt.y);
        EXPECT_TRUE(recorder.Of("mixerchanged").empty());
        // Captured: a move outside is still seen as the pressed control's,
        // and the release inside is a click.
        Release(&matrix, pt.x, pt.y);
        // Even though no cell was hit, the press took capture, so the release is still reported as
        // a click.
        EXPECT_EQ(recorder.Of("click").size(), 1u);
    }
    // None of the six presses wrote a cell; all 160 cells are still 0.
    for (unsigned c = 0; c < 10; ++c)
        for (unsigned r = 0; r < 16; ++r) EXPECT_EQ(matrix.GetCellValue(c, r), 0);
    // A release without a press first is nothing.
    recorder.notes.clear();
    // The grid only clicks when it is pressed first, so a lone release sends nothing at all.
    Release(&matrix, 10, 10);
    EXPECT_TRUE(recorder.notes.empty());
}

TEST_F(MixerGridTest, WheelStepsTheCellUnderTheLastMousePoint) {
    CMixerMatrixUI matrix;
    Place(&matrix, {0, 0, 203, 330});
    matrix.SetCellValue(0, 0, 100);
    // The wheel acts on the point of the last mouse move, not on the point carried by the wheel
    // event, which the fixture sends as (0, 0).
    Move(&matrix, 10, 10);
    recorder.notes.clear();
    // WheelUp sends wParam 0 and WheelDown sends 1. Each step is 1 and is clamped to 0..100, so
    // 100 up changes nothing.
    WheelUp(&matrix);  // at 100: nothing
    EXPECT_TRUE(recorder.Of("mixerchanged").empty());
    WheelDown(&matrix);
    EXPECT_EQ(matrix.GetCellValue(0, 0), 99);
    ASSERT_EQ(recorder.Of("mixerchanged").size(), 1u);
    EXPECT_EQ(recorder.Of("mixerchanged")[0].lParam, 99);

    Move(&matrix, 30, 10);  // cell (1, 0) at 0
    recorder.notes.clear();
    // Cell (1, 0) is at 0, so a step down is clamped away and sends no change.
    WheelDown(&matrix);
    EXPECT_TRUE(recorder.Of("mixerchanged").empty());
    WheelUp(&matrix);
    EXPECT_EQ(matrix.GetCellValue(1, 0), 1);
    // On a grid line the wheel does nothing.
    Move(&matrix, 21, 10);
    recorder.notes.clear();
    WheelUp(&matrix);
    EXPECT_TRUE(recorder.Of("mixerchanged").empty());
    // Nor once the mouse has left (the point is forgotten).
    Move(&matrix, 30, 10);
    // MOUSELEAVE clears the remembered point, so the wheel after it changes nothing, although the
    // last move was over cell (1, 0).
    Send(&matrix, UIEVENT_MOUSELEAVE, 500, 500);
    recorder.notes.clear();
    WheelUp(&matrix);
    EXPECT_TRUE(recorder.Of("mixerchanged").empty());
    EXPECT_EQ(matrix.GetCellValue(1, 0), 1);
}

TEST_F(MixerGridTest, MatrixReportsTheCellUnderTheMouseAndItsLeaving) {
    CMixerMatrixUI matrix;
    Place(&matrix, {100, 50, 303, 380});
    // The grid is placed at (100, 50), so mouse points are window coordinates. (110, 60) is (10,
    // 10) inside the grid, cell (0, 0); (295, 375) is (195, 325), cell (9, 15).
    Move(&matrix, 110, 60);   // (0, 0)
    Move(&matrix, 121, 60);   // a line: nothing
    Move(&matrix, 295, 375);  // (9, 15)
    Move(&matrix, 400, 60);   // outside: nothing
    Send(&matrix, UIEVENT_MOUSELEAVE, 400, 60);
    auto highlights = recorder.Of("highlight");
    // Three highlights arrive: two cells and one leave. Moving onto a line or outside the grid
    // sends none.
    ASSERT_EQ(highlights.size(), 3u);
    EXPECT_EQ(highlights[0].wParam, 0x000u);
    EXPECT_EQ(highlights[1].wParam, 0x90Fu);
    // 0xFFFF is the highlight for "no cell", sent when the mouse leaves.
    EXPECT_EQ(highlights[2].wParam, 0xFFFFu);
    for (const auto& h : highlights) EXPECT_EQ(h.lParam, 0);
}

TEST_F(MixerGridTest, DisabledOrMouseDeafGrids) {
    CMixerMatrixUI matrix;
    Place(&matrix, {0, 0, 203, 330});
    // A disabled grid ignores the press, the move and the wheel alike.
    matrix.SetEnabled(false);
    Press(&matrix, 10, 10);
    Move(&matrix, 10, 10);
    WheelUp(&matrix);
    EXPECT_TRUE(recorder.Of("mixerchanged").empty());
    EXPECT_EQ(matrix.GetCellValue(0, 0), 0);

    // Not mouse-enabled: mouse events go to the parent.
    class Parent : public CContainerUI {
    public:
        // This parent only records the types of the events that reach it, so the test can check
        // that they were forwarded.
        void DoEvent(TEventUI& event) override { types.push_back(event.Type); }
        std::vector<int> types;
    } parent;
    CMixerMatrixUI deaf;
    // Passing the parent here is what lets a control that is not mouse-enabled hand its mouse
    // events up.
    deaf.SetManager(&pm, &parent, false);
    deaf.SetPos({0, 0, 203, 330}, false);
    deaf.SetMouseEnabled(false);
    Press(&deaf, 10, 10);
    Send(&deaf, UIEVENT_SCROLLWHEEL, 10, 10, 1);
    // Both events reach the parent in the order they were sent, and the grid's own cell stays 0.
    EXPECT_EQ(parent.types, (std::vector<int>{UIEVENT_BUTTONDOWN, UIEVENT_SCROLLWHEEL}));
    EXPECT_EQ(deaf.GetCellValue(0, 0), 0);
}

TEST_F(MixerGridTest, BoxHitsInIntegersAndLeavesTheEdgeOutOfEveryCell) {
    CMixerBoxUI box;
    Place(&box, {0, 0, 30, 24});
    // The box has 12 by 12 cells. In 30 by 24 pixels that gives 2-pixel columns with 6 pixels over
    // (x 24 to 29) and 2-pixel rows with none over. (23, 5) is column 11, row 2, which packs to
    // 0xB02.
    EXPECT_EQ(box.GetXCount(), 12u);
    EXPECT_EQ(box.GetYCount(), 12u);
    EXPECT_EQ(box.GetHardwareCount(), 6u);
    Press(&box, 23, 5);  // column 11, row 2
    auto changed = recorder.Of("mixerchanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].wParam, 0xB02u);
    EXPECT_EQ(box.GetCellValue(11, 2), 100);
    // x 24 to 29 is the leftover strip, so a press, a move and the wheel there all leave every
    // cell alone.
    for (int x = 24; x < 30; ++x) {
        SCOPED_TRACE(x);
        recorder.notes.clear();
        Press(&box, x, 5);
        Move(&box, x, 5);
        WheelUp(&box);
        EXPECT_TRUE(recorder.Of("mixerchanged").empty());
    }
    // No highlights, and the point stays after the mouse left.
    Move(&box, 1, 1);
    Send(&box, UIEVENT_MOUSELEAVE, 90, 90);
    WheelUp(&box);
    EXPECT_TRUE(recorder.Of("highlight").empty());
    // (1, 1) is cell (0, 0). Its step from 0 to 1 shows that the box keeps its point after
    // MOUSELEAVE, unlike the matrix.
    EXPECT_EQ(box.GetCellValue(0, 0), 1);
}

TEST_F(MixerGridTest, Attributes) {
    CMixerMatrixUI matrix;
    EXPECT_STREQ(controls_test::Narrow(matrix.GetClass()).c_str(), "MixerMatrixUI");
    EXPECT_EQ(matrix.GetInterface(_T("MixerMatrix")), &matrix);
    EXPECT_EQ(matrix.GetInterface(_T("Control")), &matrix);
    EXPECT_EQ(matrix.GetInterface(_T("MixerBox")), nullptr);
    EXPECT_EQ(matrix.GetXCount(), 10u);
    EXPECT_EQ(matrix.GetYCount(), 16u);
    struct Row {
        const char16_t* value;
        unsigned count;
    };
    // The rows run in order on one grid. "21" and "-1" are refused and keep the previous 4, while
    // "20" and "0" are taken, so a refused value shows up as 4.
    const Row rows[] = {{u"4", 4}, {u"21", 4}, {u"-1", 4}, {u"20", 20}, {u"0", 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(controls_test::Narrow(r.value));
        matrix.SetAttribute(_T("xcount"), r.value);
        matrix.SetAttribute(_T("ycount"), r.value);
        EXPECT_EQ(matrix.GetXCount(), r.count);
        EXPECT_EQ(matrix.GetYCount(), r.count);
    }
    // The text color parses as hexadecimal ARGB, with or without a leading '#'.
    matrix.SetAttribute(_T("textcolor"), _T("#FF102030"));
    EXPECT_EQ(matrix.GetTextColor(), 0xFF102030u);
    matrix.SetAttribute(_T("textcolor"), _T("FF405060"));
    EXPECT_EQ(matrix.GetTextColor(), 0xFF405060u);
    matrix.SetAttribute(_T("font"), _T("4"));
    EXPECT_EQ(matrix.GetFont(), 4);
    matrix.SetAttribute(_T("image"), _T("file='cell.png'"));
    EXPECT_EQ(controls_test::Narrow(matrix.GetImage()), "file='cell.png'");
    matrix.SetAttribute(_T("name"), _T("mixer1"));  // the control's own
    EXPECT_EQ(controls_test::Narrow(matrix.GetName().GetData()), "mixer1");

    // Cells: index column + row * columns; invalid reads 0, writes nothing.
    matrix.SetAttribute(_T("xcount"), _T("4"));
    matrix.SetAttribute(_T("ycount"), _T("12"));
    matrix.SetCellValue(3, 11, 55);
    // With 4 columns, cell (3, 11) is at index 3 + 11 * 4 = 47.
    EXPECT_EQ(matrix.GetCells()[3 + 11 * 4], 55);
    // Column 4 equals xcount and row 12 equals ycount, so both writes are out of range.
    matrix.SetCellValue(4, 0, 66);
    matrix.SetCellValue(0, 12, 66);
    EXPECT_EQ(matrix.GetCellValue(4, 0), 0);
    EXPECT_EQ(matrix.GetCellValue(0, 12), 0);
    // The full scan checks that the refused writes landed nowhere. For example, (4, 0) flattened
    // without a check would be index 4, which belongs to cell (0, 1).
    for (unsigned i = 0; i < CMixerGridBase::kMaxCells; ++i) {
        EXPECT_EQ(matrix.GetCells()[i], i == 3 + 11 * 4 ? 55 : 0) << i;
    }

    CMixerBoxUI box;
    box.SetAttribute(_T("hardwarecount"), _T("4"));
    EXPECT_EQ(box.GetHardwareCount(), 4u);
    EXPECT_STREQ(controls_test::Narrow(box.GetClass()).c_str(), "MixerBoxUI");
    EXPECT_EQ(box.GetInterface(_T("MixerBox")), &box);
    // Each grid type answers only to its own interface name, so the two are not mistaken for each
    // other.
    EXPECT_EQ(box.GetInterface(_T("MixerMatrix")), nullptr);
}

TEST_F(MixerGridTest, AGridWithoutCellsNeverDivides) {
    CMixerMatrixUI matrix;
    Place(&matrix, {0, 0, 203, 330});
    // With 0 columns, the hit test must not divide by the count, and none of the three events may
    // change anything.
    matrix.SetAttribute(_T("xcount"), _T("0"));
    Press(&matrix, 10, 10);
    Move(&matrix, 10, 10);
    WheelUp(&matrix);
    EXPECT_TRUE(recorder.Of("mixerchanged").empty());
    CMixerBoxUI box;
    // 10 pixels / 12 columns rounds down to 0 pixels per column, which again must not be divided
    // by.
    Place(&box, {0, 0, 10, 10});  // 12 columns of 0 pixels
    Press(&box, 5, 5);
    EXPECT_TRUE(recorder.Of("mixerchanged").empty());
}

}  // namespace
