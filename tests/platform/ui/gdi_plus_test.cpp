// GDI+ on a window surface: lines and arcs as the knobs and the group box
// draw them (angles clockwise from +x, flat caps, pixel centres), strings and
// their measures, and what the draw list keeps of each.
#include "gdi_test_support.h"

#include <gdiplus.h>

#include <cmath>
#include <cstring>

using namespace gditest;
using namespace Gdiplus;
using uisim::DrawOp;
using uisim::DrawRecord;

namespace {

// Runs GDI+ calls on a simulated window surface as knob arcs, group box corners and text use them,
// then reads the pixels back and checks what the draw list keeps of each call. The fixture starts
// GDI+, creates a 12-pixel font registered with the renderer as index 8, and undoes both after
// destroying the surface of window 4. Each test paints its background first, so the draw list
// starts with that fill. Graphics objects live inside the Paint scope and are gone before any
// pixel is read.
class GdiPlus : public ::testing::Test {
protected:
    void SetUp() override {
        GdiplusStartupInput input;
        // ASSERT here stops the test before any drawing if startup is refused.
        ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
        LOGFONTW lf{};
        lf.lfHeight = -12;
        // Copies the face name with its terminator: 12 UTF-16 units, 24 bytes, well within the
        // 32-unit field.
        std::memcpy(lf.lfFaceName, u"DejaVu Sans", sizeof(u"DejaVu Sans"));
        font = CreateFontIndirectW(&lf);
        // Text records report this index as their font.
        gdirender::SetFontIndex(font, 8);
    }
    void TearDown() override {
        DeleteObject(font);
        WindowSurfaceDestroy(window);
        GdiplusShutdown(token);
    }
    void White(HDC dc, int w, int h) {
        HBRUSH b = CreateSolidBrush(RGB(255, 255, 255));
        RECT r{0, 0, w, h};
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    // The pixel under GDI+ angle `deg` on the ellipse of the rectangle.
    DWORD OnArc(float x, float y, float w, float h, double deg) {
        // Angles run clockwise from +x because y grows downwards; the 0.5 and the floor pick the
        // pixel that holds the point. For example, x = y = 3 and w = h = 53 at 90 degrees give
        // (30, 56.5), read at pixel (30, 56), the bottom of the ellipse.
        const double a = deg * M_PI / 180.0;
        const double px = x + w / 2.0 + 0.5 + std::cos(a) * w / 2.0;
        const double py = y + h / 2.0 + 0.5 + std::sin(a) * h / 2.0;
        return Pixel(window, static_cast<int>(std::floor(px)), static_cast<int>(std::floor(py)));
    }
    ULONG_PTR token = 0;
    HFONT font = nullptr;
    HWND window = Window(4);
};

TEST_F(GdiPlus, ExtendedKnobArcsSweepClockwiseFromTheirStart) {
    // An extended knob of 60 x 60 with pointer size 3 at -30 in -127..-10:
    // B = 97 * 320 / 117 = 265 (integer), the value arc from 110 sweeping 265
    // in red, the rest from 375 sweeping 55 in black.
    const int ps = 3;
    // x = y = 3 and w = h = 60 - 6 - 1 = 53, matching the recorded x and w.
    const float x = ps, y = ps, w = 60 - 2 * ps - 1, h = 60 - 2 * ps - 1;
    {
        Paint p(window, 60, 60);
        White(p.dc, 60, 60);
        Graphics g(p.dc);
        ASSERT_EQ(g.GetLastStatus(), Ok);
        g.SetTextRenderingHint(TextRenderingHintSystemDefault);
        g.SetSmoothingMode(SmoothingModeHighQuality);
        g.SetInterpolationMode(InterpolationModeHighQualityBicubic);
        // The pens are 5 and 4 wide (ps + 2 and ps + 1); the red width shows up in the record as
        // penWidth 5.
        Pen value(Color(0xFF, 0xFF, 0, 0), static_cast<REAL>(ps + 2));
        Pen rest(Color(0xFF000000), static_cast<REAL>(ps + 1));
        EXPECT_EQ(g.DrawArc(&value, x, y, w, h, 110.0f, 265.0f), Ok);
        EXPECT_EQ(g.DrawArc(&rest, x, y, w, h, 375.0f, 55.0f), Ok);
    }
    // Red spans 110..375 and black 375..430, which is 15..70 after wrapping. So 242.5 and 120 are
    // red, 365 is 10 degrees before the handover, 402.5 is mid black, and 90 falls in the 70..110
    // gap.
    EXPECT_TRUE(Near(OnArc(x, y, w, h, 110 + 265 / 2.0), 0xFFFF0000));
    EXPECT_TRUE(Near(OnArc(x, y, w, h, 120), 0xFFFF0000));
    EXPECT_TRUE(Near(OnArc(x, y, w, h, 365), 0xFFFF0000));
    EXPECT_TRUE(Near(OnArc(x, y, w, h, 110 + 265 + 55 / 2.0), 0xFF000000));
    EXPECT_TRUE(Near(OnArc(x, y, w, h, 90), 0xFFFFFFFF, 0));  // the gap at the bottom
    EXPECT_TRUE(Near(Pixel(window, 30, 30), 0xFFFFFFFF, 0));
    std::vector<DrawRecord> list = uisim::DrawList(window);
    // The list holds the fill and two arcs; start and sweep are kept as given, with 375 not
    // reduced to 15.
    ASSERT_EQ(list.size(), 3u);
    const DrawRecord& arc = list[1];
    EXPECT_EQ(arc.op, DrawOp::Arc);
    EXPECT_EQ(arc.x, 3);
    EXPECT_EQ(arc.w, 53);
    EXPECT_EQ(arc.start, 110);
    EXPECT_EQ(arc.sweep, 265);
    EXPECT_EQ(arc.penWidth, 5);
    EXPECT_EQ(arc.colour, 0xFFFF0000u);
    EXPECT_EQ(list[2].start, 375);
    EXPECT_EQ(list[2].sweep, 55);
    EXPECT_TRUE(uisim::Snapshot(window, OutputPath("gdiplus_knob_arcs.png")));
}

TEST_F(GdiPlus, QuarterArcsOfAGroupBoxFrameMeetItsLines) {
    // Group box corners (rx = ry = 4) of a 1-pixel frame from (0, 9) to (200, 100).
    const int L = 0, G = 9, R = 200, B = 100, rx = 4, ry = 4;
    {
        Paint p(window, 200, 100);
        White(p.dc, 200, 100);
        Graphics g(p.dc);
        g.SetSmoothingMode(SmoothingModeHighQuality);
        Pen pen(Color(0xFF, 0, 0, 0xFF), 1.0f);
        // Each arc is one quadrant of an 8 x 8 ellipse at a frame corner. The last ellipse is 7 x
        // 7, so it reaches x 192 + 7 = 199 and y 92 + 7 = 99.
        g.DrawArc(&pen, L, G, 2 * rx, 2 * ry, 180.0f, 90.0f);
        g.DrawArc(&pen, R - 2 * rx, G, 2 * rx, 2 * ry, 270.0f, 90.0f);
        g.DrawArc(&pen, L, B - 2 * ry, 2 * rx, 2 * ry, 90.0f, 90.0f);
        g.DrawArc(&pen, R - 2 * rx, B - 2 * ry, 2 * rx - 1, 2 * ry - 1, 0.0f, 90.0f);
        g.DrawArc(&pen, 10, 10, 0, 8, 0.0f, 90.0f);  // no width: nothing, and no harm
    }
    std::vector<DrawRecord> list = uisim::DrawList(window);
    // The list holds the fill and all five arcs, the zero-width one included; only the four
    // corners are compared.
    ASSERT_EQ(list.size(), 6u);
    // The right and bottom corners sit at 200 - 8 = 192 and 100 - 8 = 92.
    const float want[4][6] = {{0, 9, 8, 8, 180, 90}, {192, 9, 8, 8, 270, 90}, {0, 92, 8, 8, 90, 90},
                              {192, 92, 7, 7, 0, 90}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const DrawRecord& r = list[static_cast<std::size_t>(i) + 1];
        EXPECT_EQ(r.x, want[i][0]);
        EXPECT_EQ(r.y, want[i][1]);
        EXPECT_EQ(r.w, want[i][2]);
        EXPECT_EQ(r.h, want[i][3]);
        EXPECT_EQ(r.start, want[i][4]);
        EXPECT_EQ(r.sweep, want[i][5]);
    }
    // The top-left quadrant starts on the left (x = 0) and ends on the top (y = 9).
    EXPECT_LT(Pixel(window, 0, 12) & 0xFF00, 0x8000u) << "near the left end of the top-left arc";
    EXPECT_LT(Pixel(window, 3, 9) & 0xFF00, 0x8000u) << "near the top end of the top-left arc";
    EXPECT_TRUE(Near(Pixel(window, 5, 12), 0xFFFFFFFF)) << "inside the corner";
    EXPECT_TRUE(Near(Pixel(window, 100, 50), 0xFFFFFFFF, 0));
}

TEST_F(GdiPlus, LinesRunThroughPixelCentresWithFlatCaps) {
    {
        Paint p(window, 40, 20);
        White(p.dc, 40, 20);
        Graphics g(p.dc);
        g.SetSmoothingMode(SmoothingModeHighQuality);
        Pen pen(Color(0xFF, 0xFF, 0, 0), 1.0f);
        // The 1-pixel line along y 10 covers only row 10; with flat caps it stops at x 25, so x 27
        // stays white.
        g.DrawLine(&pen, 5.0f, 10.0f, 25.0f, 10.0f);
        Pen thick(Color(0xFF, 0, 0, 0xFF), 3.0f);
        // Width 3 centred on x 30 covers 29..31, and the flat cap at y 2 leaves y 1 white.
        g.DrawLine(&thick, 30, 2, 30, 18);
    }
    EXPECT_TRUE(Near(Pixel(window, 15, 10), 0xFFFF0000));
    EXPECT_TRUE(Near(Pixel(window, 15, 9), 0xFFFFFFFF));
    EXPECT_TRUE(Near(Pixel(window, 15, 11), 0xFFFFFFFF));
    EXPECT_TRUE(Near(Pixel(window, 27, 10), 0xFFFFFFFF));  // flat: no cap past the end
    for (int x : {29, 30, 31}) EXPECT_TRUE(Near(Pixel(window, x, 10), 0xFF0000FF)) << x;
    EXPECT_TRUE(Near(Pixel(window, 32, 10), 0xFFFFFFFF));
    EXPECT_TRUE(Near(Pixel(window, 30, 1), 0xFFFFFFFF));
    std::vector<DrawRecord> list = uisim::DrawList(window);
    // The list holds the fill and two lines, with x2 and pen width recorded as given.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].op, DrawOp::Line);
    EXPECT_EQ(list[1].x2, 25);
    EXPECT_EQ(list[2].penWidth, 3);
    EXPECT_EQ(list[2].colour, 0xFF0000FFu);
}

TEST_F(GdiPlus, StringsStartAtTheLayoutTopAndCentreInItsWidth) {
    float plainW = 0, paddedW = 0, emptyW = -1, emptyH = -1, lineH = 0;
    {
        Paint p(window, 100, 40);
        HBRUSH black = CreateSolidBrush(0);
        RECT all{0, 0, 100, 40};
        FillRect(p.dc, &all, black);
        DeleteObject(black);
        Graphics g(p.dc);
        Font f(p.dc, font);
        ASSERT_EQ(f.GetLastStatus(), Ok);
        // lfHeight -12 gives a GDI+ Font of size 12.
        EXPECT_EQ(f.GetSize(), 12.0f);
        // GenericTypographic adds no padding, so the empty string measures 0 x 0 and leading
        // blanks add to the width.
        StringFormat fmt(StringFormat::GenericTypographic());
        RectF out;
        ASSERT_EQ(g.MeasureString(u"7", -1, &f, RectF(0, 0, 100, 40), &fmt, &out), Ok);
        plainW = out.Width;
        lineH = out.Height;
        g.MeasureString(u"  7", -1, &f, RectF(0, 0, 100, 40), &fmt, &out);
        paddedW = out.Width;
        g.MeasureString(u"", -1, &f, RectF(0, 0, 100, 40), &fmt, &out);
        emptyW = out.Width;
        emptyH = out.Height;
        fmt.SetAlignment(StringAlignmentCenter);
        // Alpha 0xFE comes back unchanged in the recorded colour.
        SolidBrush brush(Color(0xFE, 0xFF, 0xFF, 0xFF));
        EXPECT_EQ(g.DrawString(u"88", -1, &f, RectF(0, 20, 100, 20), &fmt, &brush), Ok);
        // A null font is refused with InvalidParameter and adds no record.
        EXPECT_EQ(g.DrawString(u"x", -1, nullptr, RectF(0, 0, 10, 10), &fmt, &brush), InvalidParameter);
    }
    EXPECT_GT(plainW, 4);
    EXPECT_GT(paddedW, plainW + 4);  // leading blanks count
    EXPECT_EQ(emptyW, 0);
    EXPECT_EQ(emptyH, 0);
    EXPECT_GT(lineH, 11);
    // The digits: nothing above the layout top, lit around the middle of the width.
    int lit = 0, minX = 100, maxX = 0;
    // On black, a blue byte above 0x80 marks a lit digit pixel. Each must lie at or below the
    // layout top y 20, and the horizontal span of all of them must centre near x 50.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 100; ++x)
            if ((Pixel(window, x, y) & 0xFF) > 0x80) {
                EXPECT_GE(y, 20);
                ++lit;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
    EXPECT_GT(lit, 10);
    EXPECT_NEAR((minX + maxX) / 2.0, 50, 3);
    std::vector<DrawRecord> list = uisim::DrawList(window);
    ASSERT_EQ(list.size(), 2u);  // the fill and the string; the refused one records nothing
    const DrawRecord& t = list[1];
    EXPECT_EQ(t.op, DrawOp::Text);
    EXPECT_EQ(t.text, u"88");
    EXPECT_EQ(t.font, 8);
    EXPECT_EQ(t.colour, 0xFEFFFFFFu);
    EXPECT_EQ(t.y, 20);
    EXPECT_EQ(t.w, 100);
    // The recorded format is compared with 0x100 ORed with the centre alignment set on fmt.
    EXPECT_EQ(t.format, 0x100u | StringAlignmentCenter);
}

// Runs with the fixture's GDI+ already started. A second startup asking for version 2, or with no
// token, is refused. A Graphics on an unknown HDC carries InvalidParameter, and its draws return
// the same.
TEST_F(GdiPlus, StartupTakesVersionOneOnly) {
    GdiplusStartupInput input;
    input.GdiplusVersion = 2;
    ULONG_PTR t = 0;
    EXPECT_EQ(GdiplusStartup(&t, &input, nullptr), InvalidParameter);
    EXPECT_EQ(GdiplusStartup(nullptr, &input, nullptr), InvalidParameter);
    Graphics bad(reinterpret_cast<HDC>(0x1234));
    EXPECT_EQ(bad.GetLastStatus(), InvalidParameter);
    Pen pen(Color(0xFF, 0, 0, 0));
    EXPECT_EQ(bad.DrawLine(&pen, 0, 0, 1, 1), InvalidParameter);
}

}  // namespace
