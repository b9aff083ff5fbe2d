// The knobs' events and notifications: the plain knob follows the angle of
// the mouse (also outside it while pressed), the extended knob steps by drags
// up or down every few moves, both step by the wheel within their range;
// attributes and their clamping.
#include "volume_ctrl.h"

#include "controls_test.h"

namespace {

using controls_test::ControlFixture;

class KnobTest : public ControlFixture {
protected:
    // Collects the lParam of every recorded "valuechanged" notification in order. That lParam
    // carries the new level (see the press test), so a test can compare the whole sequence of
    // levels at once.
    std::vector<LPARAM> Levels() const {
        std::vector<LPARAM> out;
        for (const auto& n : recorder.Of("valuechanged")) out.push_back(n.lParam);
        return out;
    }
};

// A fresh plain knob reads 100. A press followed by a release sets the level for the point's
// direction from the centre (30, 30) of the 60x60 rectangle.
TEST_F(KnobTest, PlainKnobTakesTheLevelFromTheAngleOfThePress) {
    CVolumeCtrlUI knob;
    Place(&knob, {0, 0, 60, 60});
    EXPECT_EQ(knob.GetValue(), 100);
    struct Row {
        int x, y, level;
    };
    // Edge midpoints and corners with the levels the control gives them: straight up (30, 0) gives
    // 50, right (59, 30) gives 81, down (30, 59) gives 0 and left (0, 30) gives 18.
    const Row rows[] = {{30, 0, 50}, {59, 30, 81}, {30, 59, 0}, {0, 30, 18}, {0, 59, 3}, {59, 59, 96}, {59, 0, 65}, {0, 0, 34}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "(" << r.x << "," << r.y << ")");
        // Clearing before each press makes index 0 below this press's first notification rather
        // than one left from an earlier row.
        recorder.notes.clear();
        Press(&knob, r.x, r.y);
        Release(&knob, r.x, r.y);
        EXPECT_EQ(knob.GetValue(), r.level);
        // This is an ASSERT so the [0] reads below never index an empty vector.
        ASSERT_FALSE(recorder.Of("valuechanged").empty());
        EXPECT_EQ(recorder.Of("valuechanged")[0].lParam, r.level);
        // The plain knob sends wParam 0 with each level change.
        EXPECT_EQ(recorder.Of("valuechanged")[0].wParam, 0u);
    }
}

TEST_F(KnobTest, PlainKnobFollowsADragOutsideItsRectangle) {
    CVolumeCtrlUI knob;
    Place(&knob, {0, 0, 60, 60});
    Press(&knob, 30, 0);          // 50
    Move(&knob, 200, 30);         // far right: angle 0 -> 81
    Move(&knob, -200, 30);        // far left: 180 -> 18
    Release(&knob, -200, 30);
    Move(&knob, 30, 0);           // released: moves change nothing
    // There are three notifications: one for the press and one for each captured move. The move
    // after the release adds none, even though it points back to 50.
    EXPECT_EQ(Levels(), (std::vector<LPARAM>{50, 81, 18}));
    EXPECT_EQ(knob.GetValue(), 18);
    // No click is reported because the release lands outside the rectangle.
    EXPECT_TRUE(recorder.Of("click").empty());  // released outside
}

TEST_F(KnobTest, PlainKnobWheelAndLevelAttribute) {
    CVolumeCtrlUI knob;
    Place(&knob, {0, 0, 60, 60});
    // The wheel is judged by the last mouse position, so the mouse is first moved to the centre.
    Move(&knob, 30, 30);
    WheelUp(&knob);  // at 100: nothing
    WheelDown(&knob);
    WheelDown(&knob);
    // Each notch steps by one, 100 to 99 to 98, and sends one notification per change.
    EXPECT_EQ(Levels(), (std::vector<LPARAM>{99, 98}));
    knob.SetValue(0);
    recorder.notes.clear();
    // At the bottom of 0..100 a further notch down changes nothing, just as the notch up did at
    // 100.
    WheelDown(&knob);
    EXPECT_TRUE(Levels().empty());
    // The wheel is judged where the mouse last was.
    Move(&knob, 90, 90);
    // (90, 90) lies outside the 60x60 rectangle, so this notch is ignored although 0 could still
    // rise.
    WheelUp(&knob);
    EXPECT_TRUE(Levels().empty());

    // Applied in order, each row sees the level left by the row before. "150" clamps to 100, and
    // "-5" leaves that 100 unchanged rather than dropping to 0.
    const std::pair<const char16_t*, int> attrs[] = {{u"40", 40}, {u"150", 100}, {u"-5", 100}, {u"0", 0}, {u"100", 100}};
    for (const auto& [value, level] : attrs) {
        knob.SetAttribute(_T("level"), value);
        EXPECT_EQ(knob.GetValue(), level) << controls_test::Narrow(value);
    }
    EXPECT_EQ(controls_test::Narrow(knob.GetClass()), "VolumeCtrlUI");
    EXPECT_EQ(knob.GetInterface(_T("VolumeCtrl")), &knob);
    // The plain knob answers to its own interface name only, not to the extended knob's.
    EXPECT_EQ(knob.GetInterface(_T("VolumeCtrlEX")), nullptr);
}

// Moves straight up by one pixel per captured move from (30, 30).
void DragUp(CControlUI* knob, int moves, int& y) {
    // y is decremented before each send and is shared by reference, so consecutive calls keep
    // climbing from where the last one stopped.
    for (int i = 0; i < moves; ++i) ControlFixture::Send(knob, UIEVENT_MOUSEMOVE, 30, --y);
}

TEST_F(KnobTest, ExtendedKnobStepsEveryIntervalOfMoves) {
    struct Row {
        const char16_t* min;
        const char16_t* max;
        int level;
        int interval;
    };
    // Each row gives a range, a starting level and the number of one-pixel moves per step for that
    // range. For example, 0..100 takes 2, 0..24 takes 8, and the widths of 117 and 200 take 1.
    const Row rows[] = {{u"0", u"100", 50, 2}, {u"-127", u"-10", -30, 1}, {u"0", u"24", 4, 8}, {u"0", u"200", 100, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.interval);
        CVolumeCtrlEXUI knob;
        Place(&knob, {0, 0, 60, 60});
        knob.SetAttribute(_T("min"), r.min);
        knob.SetAttribute(_T("max"), r.max);
        knob.SetValue(r.level);
        recorder.notes.clear();
        int y = 30;
        Press(&knob, 30, y);
        EXPECT_EQ(knob.GetValue(), r.level);  // a press changes nothing
        // Interval minus one moves is one short of a step, so no notification has been sent yet.
        DragUp(&knob, r.interval - 1, y);
        EXPECT_TRUE(Levels().empty());
        DragUp(&knob, 1, y);
        // The interval-th move completes the first step: exactly one notification, at level + 1.
        EXPECT_EQ(Levels(), (std::vector<LPARAM>{r.level + 1}));
        DragUp(&knob, 2 * r.interval, y);
        // Two more full intervals give two more steps, three in all since the press.
        EXPECT_EQ(knob.GetValue(), r.level + 3);
        Release(&knob, 30, y);
    }
    // A range wider than 200, or empty, takes no steps.
    for (const char16_t* max : {u"201", u"0"}) {
        CVolumeCtrlEXUI knob;
        Place(&knob, {0, 0, 60, 60});
        // min keeps its default 0, so max "201" gives a width of 201 and max "0" gives the empty
        // range 0..0.
        knob.SetAttribute(_T("max"), max);
        knob.SetValue(0);
        recorder.notes.clear();
        int y = 30;
        Press(&knob, 30, y);
        DragUp(&knob, 10, y);
        EXPECT_TRUE(Levels().empty()) << controls_test::Narrow(max);
    }
}

TEST_F(KnobTest, ExtendedKnobDirectionIsDecidedByTheLastMoveOnly) {
    CVolumeCtrlEXUI knob;
    Place(&knob, {0, 0, 60, 60});
    knob.SetValue(50);  // 0..100: a step every second move
    struct Row {
        int dx, dy;  // dy positive downwards, as the mouse moves
        int change;
    };
    // Each row sends two moves, exactly one interval of this range, so a row changes the level by
    // at most one. A dy below zero means up. Pure vertical moves step by one, and the rows listed
    // with a change of 0 (equal diagonals, sideways moves, no move, and the down-right rows) leave
    // the level alone.
    const Row rows[] = {{0, -1, 1}, {1, -2, 1}, {-1, -2, 1}, {1, -1, 0}, {-1, -1, 0}, {0, 1, -1},
                        {-1, 2, -1}, {-1, 1, 0},  {1, 2, 0},   {1, 5, 0},   {1, 0, 0},   {0, 0, 0}};
    Press(&knob, 30, 30);
    int x = 30, y = 30;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "(" << r.dx << "," << r.dy << ")");
        int before = knob.GetValue();
        // The first move of the pair goes the wrong way; only the second counts.
        Move(&knob, x -= r.dx, y -= r.dy);
        Move(&knob, x += r.dx, y += r.dy);
        EXPECT_EQ(knob.GetValue(), before + r.change);
    }
}

TEST_F(KnobTest, ExtendedKnobStopsAtItsRangeAndReportsRightClicks) {
    CVolumeCtrlEXUI knob;
    Place(&knob, {0, 0, 60, 60});
    // With min -127 and max -10 the width is 117, one step per move (see the interval rows).
    knob.SetAttribute(_T("min"), _T("-127"));
    knob.SetAttribute(_T("max"), _T("-10"));
    knob.SetAttribute(_T("level"), _T("-11"));
    int y = 30;
    Press(&knob, 30, y);
    DragUp(&knob, 3, y);
    // Three moves up from -11 reach -10 on the first and then stop at the maximum.
    EXPECT_EQ(knob.GetValue(), -10);
    // The moves that hit the maximum send nothing, so only one notification appears.
    EXPECT_EQ(Levels(), (std::vector<LPARAM>{-10}));
    Release(&knob, 30, y);
    Move(&knob, 30, 30);
    WheelUp(&knob);
    // A notch up at the maximum sends nothing; the count stays at one.
    EXPECT_EQ(Levels().size(), 1u);
    // SetValue itself notifies nothing: the list below holds only the drag's -10 and the wheel's
    // -127.
    knob.SetValue(-126);
    WheelDown(&knob);
    WheelDown(&knob);
    // The first notch reaches -127; the second is stopped at the minimum and sends nothing.
    EXPECT_EQ(knob.GetValue(), -127);
    EXPECT_EQ(Levels(), (std::vector<LPARAM>{-10, -127}));

    recorder.notes.clear();
    // A right press inside sends one "modechanged" with both params 0. The press at (90, 30) lies
    // outside the 60-wide rectangle and is ignored.
    Send(&knob, UIEVENT_RBUTTONDOWN, 30, 30);
    Send(&knob, UIEVENT_RBUTTONDOWN, 90, 30);  // outside
    auto mode = recorder.Of("modechanged");
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_EQ(mode[0].wParam, 0u);
    EXPECT_EQ(mode[0].lParam, 0);
    EXPECT_EQ(knob.GetValue(), -127);
    // Right presses leave the level alone and send no level notification.
    EXPECT_TRUE(Levels().empty());
    knob.SetEnabled(false);
    // A disabled knob ignores the right press, so the count stays at one.
    Send(&knob, UIEVENT_RBUTTONDOWN, 30, 30);
    EXPECT_EQ(recorder.Of("modechanged").size(), 1u);
}

TEST_F(KnobTest, EveryLevelChangeRepaintsTheKnobWheelIncluded) {
    CVolumeCtrlUI plain;
    CVolumeCtrlEXUI ex;
    Place(&plain, {0, 0, 60, 60});
    Place(&ex, {100, 0, 160, 60});
    // Both kinds run through the same steps. Each starts at 100, the top of its default range.
    for (CControlUI* knob : {static_cast<CControlUI*>(&plain), static_cast<CControlUI*>(&ex)}) {
        SCOPED_TRACE(controls_test::Narrow(knob->GetClass()));
        RECT rc = knob->GetPos();
        Move(knob, rc.left + 30, 30);
        // This discards whatever the Move invalidated, so only the wheel's repaint is counted.
        pm.TakeInvalidatedRects();
        WheelDown(knob);
        auto rects = pm.TakeInvalidatedRects();
        // One level change invalidates exactly one rectangle, spanning the knob's own left and
        // right edges. The ex knob at x 100..160 shows this is the control's rectangle and not the
        // window's.
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].left, rc.left);
        EXPECT_EQ(rects[0].right, rc.right);
        // No change, no repaint.
        WheelUp(knob);
        // The first notch up goes back to 100 and repaints; that rectangle is discarded here.
        pm.TakeInvalidatedRects();
        WheelUp(knob);
        // At 100 the notch changes nothing, and no rectangle is invalidated.
        EXPECT_TRUE(pm.TakeInvalidatedRects().empty());
    }
}

TEST_F(KnobTest, ExtendedKnobAttributes) {
    CVolumeCtrlEXUI knob;
    EXPECT_EQ(knob.GetValue(), 100);
    // The defaults are range 0..100 with level 100.
    EXPECT_EQ(knob.GetMinValue(), 0);
    EXPECT_EQ(knob.GetMaxValue(), 100);
    EXPECT_TRUE(knob.IsShowText());
    EXPECT_FALSE(knob.IsShowDB());
    knob.SetAttribute(_T("min"), _T("-127"));
    knob.SetAttribute(_T("max"), _T("-10"));
    EXPECT_EQ(knob.GetValue(), 100);  // not clamped again by min or max
    knob.SetAttribute(_T("level"), _T("0"));
    // Level 0 now lies above max -10 and clamps to it; -500 below clamps to min -127.
    EXPECT_EQ(knob.GetValue(), -10);
    knob.SetAttribute(_T("level"), _T("-500"));
    EXPECT_EQ(knob.GetValue(), -127);
    knob.SetAttribute(_T("showdb"), _T("1"));
    knob.SetAttribute(_T("showtext"), _T("0"));
    EXPECT_TRUE(knob.IsShowDB());
    EXPECT_FALSE(knob.IsShowText());
    EXPECT_EQ(controls_test::Narrow(knob.GetClass()), "VolumeCtrlEXUI");
    EXPECT_EQ(knob.GetInterface(_T("VolumeCtrlEX")), &knob);
    // The extended knob also answers to "Control" with itself, but not to the plain knob's name.
    EXPECT_EQ(knob.GetInterface(_T("Control")), &knob);
    EXPECT_EQ(knob.GetInterface(_T("VolumeCtrl")), nullptr);
}

}  // namespace
