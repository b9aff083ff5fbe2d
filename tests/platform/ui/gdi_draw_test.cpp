// GDI on window surfaces: what the draw list records for each call, and the
// pixels the calls leave (lines at pixel centres without their end pixel,
// figures without their right and bottom edges, clipping, DC state).
#include "gdi_test_support.h"

#include <gdiplus.h>

#include <cstring>

using namespace gditest;
using uisim::DrawOp;
using uisim::DrawRecord;

namespace {

// Pixels read back as ARGB with the alpha in the top byte, so RGB(255, 0, 0) from a COLORREF is
// checked as 0xFFFF0000.
constexpr DWORD kWhite = 0xFFFFFFFF;
constexpr DWORD kBlack = 0xFF000000;

// Makes a brush for one FillRect and deletes it at once; FillRect does not select the brush into
// the DC, so the delete goes through.
void Fill(HDC dc, const RECT& r, COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
}

// Each test draws on the handle Window(1) gives; TearDown destroys its surface so the next test
// starts without old pixels or draw records.
class GdiDraw : public ::testing::Test {
protected:
    void TearDown() override { WindowSurfaceDestroy(window); }
    HWND window = Window(1);
};

TEST_F(GdiDraw, LineToLeavesOutTheEndPixelAndRunsThroughPixelCentres) {
    {
        // The braces end p before the pixels and the draw list are read.
        Paint p(window, 40, 40);
        Fill(p.dc, RECT{0, 0, 40, 40}, RGB(255, 255, 255));
        HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
        HGDIOBJ old = SelectObject(p.dc, pen);
        MoveToEx(p.dc, 10, 5, nullptr);
        // The line from (10,5) to (20,5) lights x 10 to 19 only; (20,5) is lit by the next line,
        // which starts there.
        LineTo(p.dc, 20, 5);   // across
        // LineTo starts from where the last one ended, and stops at y 14, so (20,15) stays white.
        LineTo(p.dc, 20, 15);  // then down, from where it ended
        SelectObject(p.dc, old);
        EXPECT_TRUE(DeleteObject(pen));
    }
    struct Probe {
        int x, y;
        DWORD argb;
    } probes[] = {
        {10, 5, 0xFFFF0000}, {19, 5, 0xFFFF0000}, {9, 5, kWhite},   {15, 4, kWhite}, {15, 6, kWhite},
        {20, 5, 0xFFFF0000},  // the second line's first pixel
        {20, 14, 0xFFFF0000}, {20, 15, kWhite}, {21, 10, kWhite}, {19, 10, kWhite},
    };
    for (const Probe& pr : probes) {
        SCOPED_TRACE(::testing::Message() << pr.x << "," << pr.y);
        EXPECT_TRUE(Near(Pixel(window, pr.x, pr.y), pr.argb, 0));
    }
    std::vector<DrawRecord> list = uisim::DrawList(window);
    // One record for the white fill, then one for each line.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].op, DrawOp::Line);
    // The record keeps the end point as given (20), although the pixels stop at 19.
    EXPECT_EQ(list[1].x1, 10);
    EXPECT_EQ(list[1].y1, 5);
    EXPECT_EQ(list[1].x2, 20);
    EXPECT_EQ(list[1].y2, 5);
    EXPECT_EQ(list[1].colour, 0xFFFF0000u);
    EXPECT_EQ(list[1].penWidth, 1);
    EXPECT_EQ(list[2].x1, 20);
    EXPECT_EQ(list[2].y2, 15);
}

TEST_F(GdiDraw, AWiderPenDrawsRoundEndsAroundBothPoints) {
    {
        Paint p(window, 30, 20);
        Fill(p.dc, RECT{0, 0, 30, 20}, RGB(255, 255, 255));
        HPEN pen = CreatePen(PS_SOLID, 3, RGB(0, 0, 0));
        // The old pen is not kept; the stock black pen is selected again before the delete,
        // because a selected pen cannot be deleted.
        SelectObject(p.dc, pen);
        MoveToEx(p.dc, 10, 10, nullptr);
        LineTo(p.dc, 20, 10);
        SelectObject(p.dc, GetStockObject(BLACK_PEN));
        DeleteObject(pen);
    }
    struct Probe {
        int x, y;
        DWORD argb;
    } probes[] = {{9, 10, kBlack},  {21, 10, kBlack}, {15, 9, kBlack}, {15, 11, kBlack},
                  {15, 12, kWhite}, {8, 10, kWhite},  {22, 10, kWhite}, {9, 8, kWhite}};
    for (const Probe& pr : probes) {
        SCOPED_TRACE(::testing::Message() << pr.x << "," << pr.y);
        EXPECT_TRUE(Near(Pixel(window, pr.x, pr.y), pr.argb, 0));
    }
}

TEST_F(GdiDraw, FiguresExcludeTheirRightAndBottomEdges) {
    {
        Paint p(window, 60, 40);
        Fill(p.dc, RECT{0, 0, 60, 40}, RGB(255, 255, 255));
        HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 255));
        SelectObject(p.dc, pen);
        // The null brush leaves the rectangle hollow, so (7,7) keeps the white background.
        SelectObject(p.dc, GetStockObject(NULL_BRUSH));
        Rectangle(p.dc, 2, 2, 12, 12);
        HPEN grey = CreatePen(PS_SOLID, 1, RGB(0xBB, 0xBB, 0xBB));
        SelectObject(p.dc, grey);
        HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
        SelectObject(p.dc, green);
        // Box 20..50 by 2..30: the outline lies on columns 20 and 49 and rows 2 and 29, and green
        // fills what is inside it.
        RoundRect(p.dc, 20, 2, 50, 30, 3, 3);
        SelectObject(p.dc, GetStockObject(BLACK_PEN));
        SelectObject(p.dc, GetStockObject(WHITE_BRUSH));
        // Stock objects are selected back first, so each of the three deletes succeeds.
        EXPECT_TRUE(DeleteObject(pen));
        EXPECT_TRUE(DeleteObject(grey));
        EXPECT_TRUE(DeleteObject(green));
    }
    struct Probe {
        int x, y;
        DWORD argb;
    } probes[] = {
        {2, 7, 0xFF0000FF},  {11, 7, 0xFF0000FF}, {12, 7, kWhite},     {7, 2, 0xFF0000FF},
        {7, 11, 0xFF0000FF}, {7, 12, kWhite},     {7, 7, kWhite},      // hollow inside
        {35, 2, 0xFFBBBBBB}, {35, 29, 0xFFBBBBBB}, {35, 30, kWhite},   {20, 15, 0xFFBBBBBB},
        {49, 15, 0xFFBBBBBB}, {50, 15, kWhite},    {35, 15, 0xFF00FF00},
    };
    for (const Probe& pr : probes) {
        SCOPED_TRACE(::testing::Message() << pr.x << "," << pr.y);
        EXPECT_TRUE(Near(Pixel(window, pr.x, pr.y), pr.argb, 0));
    }
    std::vector<DrawRecord> list = uisim::DrawList(window);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].op, DrawOp::Rect);
    // A fill of 0 marks the null brush; the colour field holds the pen's ARGB and fill the
    // brush's.
    EXPECT_EQ(list[1].fill, 0u);  // the null brush
    EXPECT_EQ(list[2].op, DrawOp::RoundRect);
    EXPECT_EQ(list[2].rect.left, 20);
    EXPECT_EQ(list[2].rect.bottom, 30);
    EXPECT_EQ(list[2].ellipse.cx, 3);
    EXPECT_EQ(list[2].ellipse.cy, 3);
    EXPECT_EQ(list[2].colour, 0xFFBBBBBBu);
    EXPECT_EQ(list[2].fill, 0xFF00FF00u);
}

TEST_F(GdiDraw, InsideFramePenKeepsAWideOutlineInsideTheBox) {
    {
        Paint p(window, 30, 30);
        Fill(p.dc, RECT{0, 0, 30, 30}, RGB(255, 255, 255));
        // With PS_INSIDEFRAME the 3-pixel outline of box 5..25 covers columns 5 to 7 and 22 to 24;
        // columns 4, 8 and 25 stay white.
        HPEN pen = CreatePen(PS_INSIDEFRAME, 3, RGB(0, 0, 0));
        SelectObject(p.dc, pen);
        SelectObject(p.dc, GetStockObject(NULL_BRUSH));
        Rectangle(p.dc, 5, 5, 25, 25);
        SelectObject(p.dc, GetStockObject(BLACK_PEN));
        DeleteObject(pen);
    }
    for (int x : {5, 6, 7}) EXPECT_TRUE(Near(Pixel(window, x, 15), kBlack, 0)) << x;
    EXPECT_TRUE(Near(Pixel(window, 4, 15), kWhite, 0));
    EXPECT_TRUE(Near(Pixel(window, 8, 15), kWhite, 0));
    for (int x : {22, 23, 24}) EXPECT_TRUE(Near(Pixel(window, x, 15), kBlack, 0)) << x;
    EXPECT_TRUE(Near(Pixel(window, 25, 15), kWhite, 0));
}

TEST_F(GdiDraw, ClipRectanglesNarrowAndSaveRestoreWidensAgain) {
    {
        Paint p(window, 40, 20);
        Fill(p.dc, RECT{0, 0, 40, 20}, RGB(255, 255, 255));
        const int saved = SaveDC(p.dc);
        // The first save gives level 1, which RestoreDC(-1) goes back to.
        EXPECT_EQ(saved, 1);
        EXPECT_EQ(IntersectClipRect(p.dc, 10, 0, 20, 20), SIMPLEREGION);
        RECT box;
        EXPECT_EQ(GetClipBox(p.dc, &box), SIMPLEREGION);
        EXPECT_EQ(box.left, 10);
        EXPECT_EQ(box.right, 20);
        // Only the clip's columns 10 to 19 of rows 0 to 9 turn red.
        Fill(p.dc, RECT{0, 0, 40, 10}, RGB(255, 0, 0));
        EXPECT_EQ(IntersectClipRect(p.dc, 30, 0, 35, 20), NULLREGION);  // disjoint: nothing left
        // The clip is now empty, so this blue fill leaves no pixel; no probe finds blue.
        Fill(p.dc, RECT{0, 0, 40, 20}, RGB(0, 0, 255));
        EXPECT_TRUE(RestoreDC(p.dc, -1));
        EXPECT_FALSE(RestoreDC(p.dc, -1));  // nothing saved any more
        // After the restore the clip is the whole surface again, so this green reaches column 2
        // and column 32 alike.
        Fill(p.dc, RECT{0, 10, 40, 20}, RGB(0, 255, 0));
    }
    EXPECT_TRUE(Near(Pixel(window, 9, 5), kWhite, 0));
    EXPECT_TRUE(Near(Pixel(window, 10, 5), 0xFFFF0000, 0));
    EXPECT_TRUE(Near(Pixel(window, 19, 5), 0xFFFF0000, 0));
    EXPECT_TRUE(Near(Pixel(window, 20, 5), kWhite, 0));
    EXPECT_TRUE(Near(Pixel(window, 32, 15), 0xFF00FF00, 0));
    EXPECT_TRUE(Near(Pixel(window, 2, 15), 0xFF00FF00, 0));
}

TEST_F(GdiDraw, APaintDrawsOnlyInsideItsDirtyRectangleAndKeepsTheRest) {
    {
        Paint p(window, 20, 20);
        Fill(p.dc, RECT{0, 0, 20, 20}, RGB(255, 255, 255));
    }
    // Only the dirty rectangle (5,5)-(10,10) takes drawing during this paint.
    HDC dc = WindowSurfaceBeginPaint(window, 20, 20, RECT{5, 5, 10, 10});
    ASSERT_NE(dc, nullptr);
    Fill(dc, RECT{0, 0, 20, 20}, RGB(0, 0, 0));
    EXPECT_FALSE(WindowSurfaceEndPaint(Window(2), dc));  // not that window's DC
    EXPECT_TRUE(WindowSurfaceEndPaint(window, dc));
    EXPECT_FALSE(WindowSurfaceEndPaint(window, dc));  // ended already
    // After its end the DC handle is refused by other GDI calls too.
    EXPECT_EQ(SetTextColor(dc, 0), CLR_INVALID);     // a stale handle is refused
    EXPECT_TRUE(Near(Pixel(window, 5, 5), kBlack, 0));
    EXPECT_TRUE(Near(Pixel(window, 9, 9), kBlack, 0));
    EXPECT_TRUE(Near(Pixel(window, 10, 10), kWhite, 0));
    EXPECT_TRUE(Near(Pixel(window, 4, 5), kWhite, 0));
}

TEST_F(GdiDraw, ResizingKeepsTheTopLeftAndDestroyForgetsTheSurface) {
    {
        Paint p(window, 10, 10);
        Fill(p.dc, RECT{0, 0, 10, 10}, RGB(255, 0, 0));
    }
    // The surface becomes 20 x 5: the old top-left 10 x 5 stays red and the new columns are all
    // zero, transparent black.
    WindowSurfaceResize(window, 20, 5);
    int w = 0, h = 0;
    ASSERT_TRUE(uisim::SurfaceSize(window, &w, &h));
    EXPECT_EQ(w, 20);
    EXPECT_EQ(h, 5);
    EXPECT_TRUE(Near(Pixel(window, 9, 4), 0xFFFF0000, 0));
    EXPECT_TRUE(Near(Pixel(window, 10, 4), 0x00000000, 0));
    WindowSurfaceDestroy(window);
    // After destroy the window has neither size nor draw records.
    EXPECT_FALSE(uisim::SurfaceSize(window, &w, &h));
    EXPECT_TRUE(uisim::DrawList(window).empty());
    EXPECT_EQ(WindowSurfaceBeginPaint(nullptr, 10, 10, RECT{0, 0, 10, 10}), nullptr);
    // A null window or a negative width gives no DC.
    EXPECT_EQ(WindowSurfaceBeginPaint(window, -1, 10, RECT{0, 0, 10, 10}), nullptr);
}

TEST_F(GdiDraw, ObjectsSelectedIntoADcCannotBeDeletedAndStockObjectsStay) {
    Paint p(window, 10, 10);
    HPEN pen = CreatePen(PS_SOLID, 2, RGB(1, 2, 3));
    HGDIOBJ old = SelectObject(p.dc, pen);
    // A fresh DC starts with the stock black pen.
    EXPECT_EQ(old, GetStockObject(BLACK_PEN));
    EXPECT_FALSE(DeleteObject(pen));
    EXPECT_EQ(SelectObject(p.dc, old), pen);
    EXPECT_TRUE(DeleteObject(pen));
    EXPECT_FALSE(DeleteObject(pen));  // gone
    EXPECT_EQ(SelectObject(p.dc, pen), nullptr);
    // Deleting a stock object reports success, yet the object still exists afterwards.
    EXPECT_TRUE(DeleteObject(GetStockObject(NULL_BRUSH)));
    EXPECT_EQ(GetObjectType(GetStockObject(NULL_BRUSH)), static_cast<DWORD>(OBJ_BRUSH));
    // Style 42 is no pen style, so no pen is made.
    EXPECT_EQ(CreatePen(42, 1, 0), nullptr);
    EXPECT_EQ(GetStockObject(99), nullptr);
}

TEST_F(GdiDraw, DrawListFollowsTheControlMarkers) {
    int parent = 0, child = 0;
    {
        Paint p(window, 50, 50);
        // The addresses of parent and child serve only as the identities the records are filtered
        // by.
        gdirender::BeginControl(p.dc, &parent);
        gdirender::FillColor(p.dc, RECT{0, 0, 50, 50}, 0xFF202020);
        gdirender::BeginControl(p.dc, &child);
        gdirender::FillColor(p.dc, RECT{10, 10, 20, 20}, 0x80FF0000);
        gdirender::EndControl(p.dc);
        SelectObject(p.dc, GetStockObject(WHITE_PEN));
        MoveToEx(p.dc, 0, 49, nullptr);
        LineTo(p.dc, 50, 49);
        gdirender::EndControl(p.dc);
    }
    std::vector<DrawRecord> all = uisim::DrawList(window);
    // Begin(parent), fill, Begin(child), fill, line: the EndControl calls add no record of their
    // own.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].op, DrawOp::BeginControl);
    EXPECT_EQ(all[0].ctl, &parent);
    EXPECT_EQ(all[2].op, DrawOp::BeginControl);
    EXPECT_EQ(all[2].ctl, &child);
    std::vector<DrawRecord> mine = uisim::DrawList(window, &parent);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].op, DrawOp::Fill);
    EXPECT_EQ(mine[0].colour, 0xFF202020u);
    EXPECT_EQ(mine[1].op, DrawOp::Line);  // after the child's paint, the parent's again
    std::vector<DrawRecord> childs = uisim::DrawList(window, &child);
    ASSERT_EQ(childs.size(), 1u);
    EXPECT_EQ(childs[0].colour, 0x80FF0000u);
    // A translucent fill blends: half red over dark grey.
    EXPECT_TRUE(Near(Pixel(window, 15, 15), 0xFF901010));
    uisim::ClearDrawList(window);
    EXPECT_TRUE(uisim::DrawList(window).empty());
}

TEST_F(GdiDraw, ALongRunningWindowKeepsABoundedDrawList) {
    Paint p(window, 4, 4);
    HBRUSH b = CreateSolidBrush(0);
    // The loop runs kDrawListLimit + 1 fills, one more than the limit.
    for (std::size_t i = 0; i <= uisim::kDrawListLimit; ++i) {
        RECT r{0, 0, static_cast<LONG>(i % 4), 1};
        FillRect(p.dc, &r, b);
    }
    DeleteObject(b);
    std::vector<DrawRecord> list = uisim::DrawList(window);
    // Passing the limit leaves half the limit plus the newest record.
    EXPECT_EQ(list.size(), uisim::kDrawListLimit / 2 + 1);
    EXPECT_EQ(list.back().rect.right, static_cast<LONG>(uisim::kDrawListLimit % 4));  // the newest stays
}

TEST_F(GdiDraw, TextIsMeasuredAndDrawnInTheTextColourWithinItsRectangle) {
    LOGFONTW lf{};
    // A negative height asks for a character height of 14 pixels, so the cell height checked below
    // lies between 14 and 20.
    lf.lfHeight = -14;
    lf.lfWeight = FW_BOLD;
    // The size includes the terminating null, so the face name ends properly.
    std::memcpy(lf.lfFaceName, u"DejaVu Sans", sizeof(u"DejaVu Sans"));
    HFONT font = CreateFontIndirectW(&lf);
    ASSERT_NE(font, nullptr);
    // Text records drawn in this font carry index 3.
    gdirender::SetFontIndex(font, 3);
    {
        Paint p(window, 120, 40);
        Fill(p.dc, RECT{0, 0, 120, 40}, RGB(0, 0, 0));
        SelectObject(p.dc, font);
        SIZE one{}, padded{};
        ASSERT_TRUE(GetTextExtentPoint32W(p.dc, u"8", 1, &one));
        ASSERT_TRUE(GetTextExtentPoint32W(p.dc, u"  8", 3, &padded));
        EXPECT_GT(padded.cx, one.cx);  // leading blanks take room
        TEXTMETRICW tm{};
        ASSERT_TRUE(GetTextMetricsW(p.dc, &tm));
        EXPECT_EQ(one.cy, tm.tmHeight);
        EXPECT_GE(tm.tmHeight, 14);
        EXPECT_LE(tm.tmHeight, 20);
        RECT calc{0, 0, 0, 0};
        EXPECT_EQ(DrawTextW(p.dc, u"Mixer", -1, &calc, DT_SINGLELINE | DT_CALCRECT), tm.tmHeight);
        EXPECT_GT(calc.right, 20);
        // The one record is the black fill; GetTextExtentPoint32W and DT_CALCRECT only measure.
        EXPECT_EQ(uisim::DrawListOfDC(p.dc).size(), 1u);  // measuring records nothing

        SetTextColor(p.dc, RGB(255, 255, 0));
        SetBkMode(p.dc, TRANSPARENT);
        RECT r{0, 0, 60, 40};
        DrawTextW(p.dc, u"MMMMMMMMMMMMMMMMMMMM", -1, &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        // The font is selected out before the block ends, so the delete below succeeds.
        SelectObject(p.dc, GetStockObject(SYSTEM_FONT));
    }
    EXPECT_TRUE(DeleteObject(font));
    // Text lit somewhere inside the rectangle, nothing right of it (clipped).
    int lit = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x) {
            DWORD px = Pixel(window, x, y);
            if ((px & 0xFFFFFF) != 0) {
                // Twenty Ms run past 60 pixels, so any ink right of x 60 would mean the rectangle
                // did not clip.
                EXPECT_LT(x, 60) << y;
                ++lit;
                // The low byte is blue, which yellow (255,255,0) does not have.
                EXPECT_EQ(px & 0xFF, 0u) << "yellow has no blue";
            }
        }
    EXPECT_GT(lit, 50);
    std::vector<DrawRecord> list = uisim::DrawList(window);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].op, DrawOp::Text);
    EXPECT_EQ(list[1].text, u"MMMMMMMMMMMMMMMMMMMM");
    EXPECT_EQ(list[1].font, 3);
    EXPECT_EQ(list[1].colour, 0xFFFFFF00u);
    EXPECT_EQ(list[1].format, static_cast<UINT>(DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX));
    EXPECT_TRUE(uisim::Snapshot(window, OutputPath("gdi_text.png")));
}

TEST_F(GdiDraw, WordBreakWrapsAtBlanksAndEllipsisShortens) {
    Paint p(window, 10, 10);
    TEXTMETRICW tm{};
    ASSERT_TRUE(GetTextMetricsW(p.dc, &tm));
    SIZE word{};
    GetTextExtentPoint32W(p.dc, u"Output", 6, &word);
    // One "Output" plus 2 pixels fits a single word per line, so the three words take three lines.
    RECT r{0, 0, word.cx + 2, 0};
    EXPECT_EQ(DrawTextW(p.dc, u"Output Output Output", -1, &r, DT_WORDBREAK | DT_CALCRECT), 3 * tm.tmHeight);
    EXPECT_LE(r.right, word.cx + 2);
    RECT two{0, 0, 100, 0};
    // Without DT_SINGLELINE the CR LF starts a second line.
    EXPECT_EQ(DrawTextW(p.dc, u"a\r\nb", -1, &two, DT_CALCRECT), 2 * tm.tmHeight);
    RECT prefixed{0, 0, 0, 0}, plain{0, 0, 0, 0};
    DrawTextW(p.dc, u"&File", -1, &prefixed, DT_SINGLELINE | DT_CALCRECT);
    DrawTextW(p.dc, u"File", -1, &plain, DT_SINGLELINE | DT_CALCRECT);
    // Without DT_NOPREFIX the & marks an underlined letter and takes no width.
    EXPECT_EQ(prefixed.right, plain.right);  // the prefix mark takes no room
}

TEST_F(GdiDraw, ChineseTextShowsInAFontWithoutItsGlyphs) {
    // The default face (DejaVu Sans) has no ideographs: without a fallback
    // every one would be the same empty box.
    {
        Paint p(window, 100, 30);
        Fill(p.dc, RECT{0, 0, 100, 30}, RGB(0, 0, 0));
        SetTextColor(p.dc, RGB(255, 255, 255));
        SetBkMode(p.dc, TRANSPARENT);
        TextOutW(p.dc, 0, 0, u"硬", 1);
        TextOutW(p.dc, 50, 0, u"件", 1);
    }
    int lit = 0, differ = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 50; ++x) {
            // The blue byte above 0x80 counts as white ink; column x of the first glyph is matched
            // with column x + 50 of the second.
            const bool a = (Pixel(window, x, y) & 0xFF) > 0x80;
            const bool b = (Pixel(window, x + 50, y) & 0xFF) > 0x80;
            lit += a;
            differ += a != b;
        }
    EXPECT_GT(lit, 20);
    // The two ideographs differ in more than 20 pixels, so they are not one shared box.
    EXPECT_GT(differ, 20);
    EXPECT_TRUE(uisim::Snapshot(window, OutputPath("gdi_chinese.png")));
}

}  // namespace
