// What the controls draw, on a memory device context with the skin's own
// images: the draw list exactly (geometry, fades, colours, texts), a few
// pixels with a tolerance, and PNGs in the build tree for people to look at.
#include "controls_test.h"
#include "group_box.h"
#include "level_meter.h"
#include "mixer_grid.h"
#include "volume_ctrl.h"

#include <uisim/gdi_harness.h>
#include <uisim/ui_harness.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using controls_test::ControlFixture;
using controls_test::Narrow;
using uisim::DrawOp;
using uisim::DrawRecord;

// The surface is big enough for every rect placed below: the group boxes reach y 340 and the
// second knob reaches x 270.
constexpr int kWidth = 320;
constexpr int kHeight = 360;
// Every pixel holds this before painting, so pixel checks tell drawn pixels from untouched ones by
// it.
constexpr DWORD kBackground = 0xFF202020;

// Widens each char to one char16_t code unit, which is enough for the ASCII folder path.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Formats a rect for failure messages; the casts match %ld whatever width LONG has.
std::string Str(const RECT& r) {
    char text[64];
    std::snprintf(text, sizeof text, "(%ld,%ld,%ld,%ld)", static_cast<long>(r.left), static_cast<long>(r.top),
                  static_cast<long>(r.right), static_cast<long>(r.bottom));
    return text;
}

class DrawFixture : public ControlFixture {
protected:
    // Runs once before the suite. The path and archive it sets are static settings, so a test that
    // changes them calls this again to put them back.
    static void SetUpTestSuite() {
        // The small skin's loose folder, as the build leaves it.
        std::string folder = std::string(SKIN_PROGRAM_DIR) + "/res_s/";
        CPaintManagerUI::SetResourcePath(reinterpret_cast<LPCTSTR>(Wide(folder).c_str()));
        CPaintManagerUI::SetResourceZip(_T(""), false);
    }

    void SetUp() override {
        ControlFixture::SetUp();
        // A memory DC compatible with the screen; once the DIB below is selected into it, painting
        // lands in bits_.
        dc_ = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = kWidth;
        // A negative height makes the bitmap top-down, so row y starts at bits_ + y × kWidth, as
        // Pixel expects.
        info.bmiHeader.biHeight = -kHeight;
        info.bmiHeader.biPlanes = 1;
        // At 32 bits per pixel, each pixel can be read as one DWORD.
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(bitmap_, nullptr);
        bits_ = static_cast<DWORD*>(bits);
        // The fill happens before any paint, so later reads can tell what the paint touched.
        std::fill(bits_, bits_ + kWidth * kHeight, kBackground);
        // The DC's own bitmap is kept in old_ so that TearDown can put it back.
        old_ = SelectObject(dc_, bitmap_);
    }

    void TearDown() override {
        // The bitmap is taken out of the DC before it is deleted, since GDI does not free an
        // object that is still selected into a DC. The fixture's own teardown runs last, mirroring
        // SetUp.
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
        ControlFixture::TearDown();
    }

    // Paints the control whole and returns what it drew.
    std::vector<DrawRecord> Paint(CControlUI* control) {
        // Clearing first makes the returned list hold this paint alone.
        uisim::ClearDrawListOfDC(dc_);
        // Passing the control's own position as the paint rect paints all of it.
        control->DoPaint(dc_, control->GetPos());
        return uisim::DrawListOfDC(dc_);
    }

    // Keeps the draw list's order, which the tests index into (arcs[0], lines[1] and so on).
    static std::vector<DrawRecord> Only(const std::vector<DrawRecord>& list, DrawOp op) {
        std::vector<DrawRecord> out;
        for (const DrawRecord& r : list)
            if (r.op == op) out.push_back(r);
        return out;
    }

    // There is no bounds check, so callers keep x below 320 and y below 360.
    DWORD Pixel(int x, int y) const { return bits_[y * kWidth + x]; }

    // Channels within a tolerance (opaque pixels: premultiplied is straight).
    static bool Near(DWORD a, DWORD b, int tolerance = 4) {
        // All four bytes are compared, alpha included.
        for (int shift = 0; shift < 32; shift += 8) {
            int ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
            if (std::abs(ca - cb) > tolerance) return false;
        }
        return true;
    }

    void Save(const char* name) {
        // PNG_DIR comes from the build and the folder is made first. A failed snapshot fails the
        // test without stopping it.
        std::filesystem::create_directories(PNG_DIR);
        EXPECT_TRUE(uisim::SnapshotDC(dc_, std::string(PNG_DIR) + "/" + name));
    }

    // The handles live from SetUp to TearDown; bits_ points into the DIB and is valid only while
    // bitmap_ exists.
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    DWORD* bits_ = nullptr;
};

TEST_F(DrawFixture, MatrixDrawsCellsByFadeWithBandsAndTheHoveredLevel) {
    CMixerMatrixUI matrix;
    // Cells here are 20 by 20 with the leftover pixels spread, as the last cell at (182, 309)
    // shows.
    Place(&matrix, {0, 0, 203, 330});
    matrix.SetAttribute(_T("image"), _T("file='cell.png'"));
    matrix.SetCellValue(0, 0, 100);
    matrix.SetCellValue(1, 0, 50);
    // A level of 1 is still drawn, at the fade floor of 30.
    matrix.SetCellValue(4, 0, 1);
    matrix.SetCellValue(9, 15, 100);
    matrix.SetCellValue(2, 3, 0x107);  // only the low 8 bits are drawn: 7
    matrix.SetCellValue(5, 5, 0x100);  // low 8 bits 0: skipped
    // 50 lies in column 2 (40 to 60), and 70 lies in row 3, whose spread top is 61.
    Move(&matrix, 50, 70);             // cell (2, 3)

    auto list = Paint(&matrix);
    auto images = Only(list, DrawOp::Image);
    // Six cells were set; the one whose low byte is 0 draws nothing. Level 7 draws at the fade
    // floor of 30, like level 1.
    ASSERT_EQ(images.size(), 5u);
    struct Cell {
        RECT rect;
        unsigned fade;
    };
    // Column by column, row by row; column 9 starts at 182 (9 * 20 + 2 spread).
    const Cell cells[] = {{{0, 0, 20, 20}, 255},
                          {{20, 0, 40, 20}, 127},
                          {{40, 61, 60, 81}, 30},
                          {{81, 0, 101, 20}, 30},
                          {{182, 309, 202, 329}, 255}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(SameRect(images[i].rect, cells[i].rect)) << Str(images[i].rect);
        EXPECT_EQ(images[i].fade, cells[i].fade);
        EXPECT_EQ(Narrow(images[i].file.c_str()), "cell.png");
    }
    // The bands: from the hovered cell to the right edge, and up to the top.
    auto blits = Only(list, DrawOp::Blit);
    ASSERT_EQ(blits.size(), 2u);
    // Both bands start at the hovered column's left, 40. The horizontal one reaches the right
    // edge, 203, and the vertical one runs from the top down to the hovered row. Their rows are at
    // 3 × 20 = 60 and 80.
    EXPECT_TRUE(SameRect(blits[0].rect, {40, 60, 203, 80})) << Str(blits[0].rect);
    EXPECT_TRUE(SameRect(blits[1].rect, {40, 0, 60, 60})) << Str(blits[1].rect);
    // The source is a single pixel, stretched over each band.
    EXPECT_TRUE(SameRect(blits[0].src, {0, 0, 1, 1}));
    // Only the hovered cell shows its level, centred, white by default.
    auto texts = Only(list, DrawOp::Text);
    ASSERT_EQ(texts.size(), 1u);
    // The low byte 7 is padded to three characters, like any level text.
    EXPECT_EQ(Narrow(texts[0].text.c_str()), "  7");
    EXPECT_EQ(texts[0].x, 40.0f);
    EXPECT_EQ(texts[0].y, 66.0f);  // cell top 61 + 20 / 4
    EXPECT_EQ(texts[0].w, 20.0f);
    EXPECT_EQ(texts[0].colour, 0xFEFFFFFFu);
    EXPECT_EQ(texts[0].format & 0xFF, 1u);  // centred

    // A half-faded cell is about halfway between the full cell and the background.
    DWORD full = Pixel(10, 10), half = Pixel(30, 10);
    DWORD expected = 0xFF000000;
    // Each colour byte blends 127 / 255 of the full cell with 128 / 255 of the background, and
    // alpha stays opaque.
    for (int shift = 0; shift < 24; shift += 8) {
        int f = (full >> shift) & 0xFF, b = (kBackground >> shift) & 0xFF;
        expected |= static_cast<DWORD>((f * 127 + b * 128) / 255) << shift;
    }
    EXPECT_TRUE(Near(half, expected)) << std::hex << half << " vs " << expected;
    // Unless the full cell differs clearly from the background, the halfway check would prove
    // nothing.
    EXPECT_FALSE(Near(full, kBackground, 16));
    Save("matrix_hover.png");

    // Once the mouse has left: no bands, no level text.
    Send(&matrix, UIEVENT_MOUSELEAVE, 500, 500);
    Place(&matrix, {10, 10, 213, 340});
    list = Paint(&matrix);
    // After the mouse leaves, the next paint shows neither bands nor the level text.
    EXPECT_TRUE(Only(list, DrawOp::Blit).empty());
    EXPECT_TRUE(Only(list, DrawOp::Text).empty());
}

TEST_F(DrawFixture, BoxDrawsItsHardwareColumnsWithTheirOwnImage) {
    CMixerBoxUI box;
    Place(&box, {0, 0, 240, 120});  // 12 x 12 of 20 x 10
    // The first two columns use the hardware image and the rest the virtual image, as the two
    // drawn files show.
    box.SetAttribute(_T("hardwarecount"), _T("2"));
    box.SetAttribute(_T("hardwareimage"), _T("file='cell.png'"));
    box.SetAttribute(_T("virtualimage"), _T("file='knob_in.png'"));
    box.SetCellValue(1, 0, 100);
    box.SetCellValue(2, 0, 13);
    // 45 lies in column 2 (40 to 60), and 5 lies in row 0.
    Move(&box, 45, 5);  // cell (2, 0)
    auto list = Paint(&box);
    auto images = Only(list, DrawOp::Image);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(Narrow(images[0].file.c_str()), "cell.png");
    EXPECT_EQ(Narrow(images[1].file.c_str()), "knob_in.png");
    // Level 13 gives fade 33, that is 13 × 255 / 100 truncated.
    EXPECT_EQ(images[1].fade, 33u);
    // Unlike the matrix, the box draws no bands for the hovered cell.
    EXPECT_TRUE(Only(list, DrawOp::Blit).empty());
    auto texts = Only(list, DrawOp::Text);
    ASSERT_EQ(texts.size(), 1u);
    // The box's level text is not padded, unlike the matrix's "  7".
    EXPECT_EQ(Narrow(texts[0].text.c_str()), "13");
    // The text sits 3 pixels right of the cell's left (40) and 2 below its top (0), and it is not
    // centred.
    EXPECT_EQ(texts[0].x, 43.0f);
    EXPECT_EQ(texts[0].y, 2.0f);
    EXPECT_EQ(texts[0].format & 0xFF, 0u);
}

TEST_F(DrawFixture, ExtendedKnobDrawsItsSweepPointerAndNumber) {
    CVolumeCtrlEXUI knob;
    Place(&knob, {0, 0, 60, 60});
    knob.SetAttribute(_T("image"), _T("knob_out.png"));
    knob.SetAttribute(_T("min"), _T("-127"));
    knob.SetAttribute(_T("max"), _T("-10"));
    // −30 in −127 to −10 gives a sweep of 97 × 320 / 117 = 265.
    knob.SetAttribute(_T("level"), _T("-30"));
    knob.SetAttribute(_T("showdb"), _T("1"));
    knob.SetAttribute(_T("pointersize"), _T("2"));
    knob.SetAttribute(_T("pointercolor"), _T("#FF2FA4E7"));
    auto list = Paint(&knob);
    ASSERT_EQ(Only(list, DrawOp::Image).size(), 1u);
    auto lines = Only(list, DrawOp::Line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].x1, 30.0f);
    EXPECT_EQ(lines[0].y1, 30.0f);
    EXPECT_EQ(lines[0].x2, 57.0f);  // 250 - 265 = -15 degrees, one pixel further right
    EXPECT_EQ(lines[0].y2, 36.0f);
    EXPECT_EQ(lines[0].penWidth, 2.0f);
    auto arcs = Only(list, DrawOp::Arc);
    // Two arcs share one circle: the value arc from 110° over the sweep, then the rest of the
    // 320°, from 110 + 265 = 375 over 320 − 265 = 55.
    ASSERT_EQ(arcs.size(), 2u);
    for (const auto& a : arcs) {
        // Both arcs sit in the square from (2, 2) with side 55.
        EXPECT_EQ(a.x, 2.0f);
        EXPECT_EQ(a.y, 2.0f);
        EXPECT_EQ(a.w, 55.0f);
        EXPECT_EQ(a.h, 55.0f);
    }
    EXPECT_EQ(arcs[0].start, 110.0f);
    EXPECT_EQ(arcs[0].sweep, 265.0f);
    // The value arc uses a 4-pixel pen in the pointer colour; the rest uses a 3-pixel pen in
    // black.
    EXPECT_EQ(arcs[0].penWidth, 4.0f);
    EXPECT_EQ(arcs[0].colour, 0xFF2FA4E7u);
    EXPECT_EQ(arcs[1].start, 375.0f);
    EXPECT_EQ(arcs[1].sweep, 55.0f);
    EXPECT_EQ(arcs[1].penWidth, 3.0f);
    EXPECT_EQ(arcs[1].colour, 0xFF000000u);
    auto texts = Only(list, DrawOp::Text);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Narrow(texts[0].text.c_str()), " -30dB");
    EXPECT_EQ(texts[0].x, 12.0f);
    EXPECT_EQ(texts[0].y, 30.0f);
    EXPECT_EQ(texts[0].colour, 0xFEFFFFFFu);

    // On the value arc, halfway along: the pointer colour; halfway along the rest: black.
    auto on = [](double gdipDegrees) {
        double a = gdipDegrees * 3.14159265358979 / 180.0;
        return POINT{static_cast<LONG>(29.5 + 27.5 * std::cos(a)), static_cast<LONG>(29.5 + 27.5 * std::sin(a))};
    };
    POINT value = on(110 + 265 / 2.0), rest = on(375 + 55 / 2.0);
    // The tolerance of 24 leaves room for antialiasing at the sampled pixel.
    EXPECT_TRUE(Near(Pixel(value.x, value.y), 0xFF2FA4E7, 24)) << std::hex << Pixel(value.x, value.y);
    EXPECT_TRUE(Near(Pixel(rest.x, rest.y), 0xFF000000, 24)) << std::hex << Pixel(rest.x, rest.y);
    Save("knob_ex.png");

    // Percent, and no text at all with showtext 0.
    knob.SetAttribute(_T("min"), _T("0"));
    knob.SetAttribute(_T("max"), _T("100"));
    knob.SetValue(50);
    knob.SetShowDB(false);
    texts = Only(Paint(&knob), DrawOp::Text);
    ASSERT_EQ(texts.size(), 1u);
    // 50 in 0 to 100, without dB, gives the four-character "  50".
    EXPECT_EQ(Narrow(texts[0].text.c_str()), "  50");
    knob.SetShowText(false);
    EXPECT_TRUE(Only(Paint(&knob), DrawOp::Text).empty());
}

TEST_F(DrawFixture, PlainKnobDrawsItsPointerAndNumber) {
    CVolumeCtrlUI knob;
    Place(&knob, {0, 0, 60, 60});
    knob.SetAttribute(_T("image"), _T("knob_out.png"));
    knob.SetAttribute(_T("level"), _T("50"));
    knob.SetAttribute(_T("pointersize"), _T("3"));
    auto list = Paint(&knob);
    auto lines = Only(list, DrawOp::Line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].x2, 30.0f);  // straight up at 50
    EXPECT_EQ(lines[0].y2, 3.0f);
    // With no pointercolor set, the pointer is opaque white.
    EXPECT_EQ(lines[0].colour, 0xFFFFFFFFu);
    EXPECT_EQ(lines[0].penWidth, 3.0f);
    auto texts = Only(list, DrawOp::Text);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Narrow(texts[0].text.c_str()), " 50");
    EXPECT_EQ(texts[0].x, 3.0f);
    EXPECT_EQ(texts[0].y, 23.0f);
}

TEST_F(DrawFixture, LevelMeterCutsItsImageToTheValue) {
    CLevelMeterUI meter;
    Place(&meter, {0, 0, 167, 7});
    meter.SetAttribute(_T("foreimage"), _T("meter_h.png"));
    meter.SetMaxValue(6000);
    meter.SetValue(3000);
    auto images = Only(Paint(&meter), DrawOp::Image);
    ASSERT_EQ(images.size(), 1u);
    // 167 × 3000 / 6000 = 83.5 truncates to 83 pixels, in both the control and the image.
    EXPECT_TRUE(SameRect(images[0].rect, {0, 0, 83, 7})) << Str(images[0].rect);
    EXPECT_TRUE(SameRect(images[0].src, {0, 0, 83, 7})) << Str(images[0].src);
    // Pixel 82 is the last lit one and 84 lies past the cut; 83, on the edge, is not checked.
    EXPECT_FALSE(Near(Pixel(82, 3), kBackground, 16)) << std::hex << Pixel(82, 3);
    EXPECT_TRUE(Near(Pixel(84, 3), kBackground)) << std::hex << Pixel(84, 3);

    // At the minimum nothing shows, and the image is kept for the next value.
    meter.SetValue(0);
    // The empty paint's list is not checked; what matters is the full paint after it.
    images = Only(Paint(&meter), DrawOp::Image);
    meter.SetValue(6000);
    images = Only(Paint(&meter), DrawOp::Image);
    ASSERT_EQ(images.size(), 1u);
    // A full meter fills the whole control.
    EXPECT_TRUE(SameRect(images[0].rect, {0, 0, 167, 7}));

    // Vertical: lit from the bottom.
    CLevelMeterUI vertical;
    Place(&vertical, {200, 0, 207, 167});
    // The horizontal image is used here, with its size given as 7 by 167 through the fore image
    // attributes.
    vertical.SetAttribute(_T("foreimage"), _T("meter_h.png"));
    vertical.SetAttribute(_T("hor"), _T("false"));
    vertical.SetAttribute(_T("foreimagewidth"), _T("7"));
    vertical.SetAttribute(_T("foreimageheight"), _T("167"));
    vertical.SetMaxValue(6000);
    vertical.SetValue(3000);
    images = Only(Paint(&vertical), DrawOp::Image);
    ASSERT_EQ(images.size(), 1u);
    // Half of 167 is 83.5, so the lit part runs from 83 to the bottom, and the source is cut the
    // same way.
    EXPECT_TRUE(SameRect(images[0].rect, {200, 83, 207, 167})) << Str(images[0].rect);
    EXPECT_TRUE(SameRect(images[0].src, {0, 83, 7, 167})) << Str(images[0].src);

    // The range and value corrections are kept.
    CLevelMeterUI odd;
    Place(&odd, {0, 20, 167, 27});
    odd.SetMinValue(0);
    odd.SetMaxValue(0);
    odd.SetValue(5);
    Paint(&odd);
    // After a paint, the maximum of 0 has become 1 and the value of 5 is held to it.
    EXPECT_EQ(odd.GetMaxValue(), 1);
    EXPECT_EQ(odd.GetValue(), 1);
    // No fore image: nothing drawn.
    EXPECT_TRUE(Only(Paint(&odd), DrawOp::Image).empty());

    // An image that cannot be loaded is dropped after the first try.
    CLevelMeterUI missing;
    Place(&missing, {0, 40, 167, 47});
    missing.SetAttribute(_T("foreimage"), _T("no_such_meter.png"));
    missing.SetMaxValue(6000);
    missing.SetValue(3000);
    Paint(&missing);
    EXPECT_EQ(Narrow(missing.GetForeImage()), "");

    // Highlighted: a light rounded outline on the control.
    meter.SetHighlight(true);
    auto outlines = Only(Paint(&meter), DrawOp::RoundRect);
    ASSERT_EQ(outlines.size(), 1u);
    EXPECT_TRUE(SameRect(outlines[0].rect, {0, 0, 167, 7}));
    // The outline is one pixel wide, rounded by 3 each way, unfilled, and lies on the control's
    // own rect.
    EXPECT_EQ(outlines[0].colour, 0xFFBBBBBBu);
    EXPECT_EQ(outlines[0].ellipse.cx, 3);
    EXPECT_EQ(outlines[0].ellipse.cy, 3);
    EXPECT_EQ(outlines[0].penWidth, 1.0f);
    EXPECT_EQ(outlines[0].fill, 0u);
    meter.SetHighlight(false);
    // Turning the highlight off removes the outline from the next paint.
    EXPECT_TRUE(Only(Paint(&meter), DrawOp::RoundRect).empty());
    Save("meters.png");
}

TEST_F(DrawFixture, AMissingCellImageOrKnobFaceIsLookedForOnceNotAtEveryPaint) {
    CMixerMatrixUI grid;
    Place(&grid, {0, 0, 200, 320});
    grid.SetAttribute(_T("image"), _T("no_such_cell.png"));
    for (unsigned c = 0; c < 10; ++c)
        for (unsigned r = 0; r < 16; ++r) grid.SetCellValue(c, r, 50);
    CVolumeCtrlEXUI knob;
    Place(&knob, {210, 0, 270, 60});
    knob.SetAttribute(_T("image"), _T("no_such_face.png"));
    // ResourceReads counts the harness's file reads, so differences from this point count the
    // looks for files.
    const std::size_t before = uisim::ResourceReads();
    for (int paint = 0; paint < 3; ++paint) {
        Paint(&grid);
        Paint(&knob);
    }
    // Three paints each of a grid full of cells and of a knob cost one read per missing file, not
    // one per cell or per paint.
    EXPECT_EQ(uisim::ResourceReads() - before, 2u) << "one look for each missing file";
    // Another skin folder may hold it: looked for once more there.
    CPaintManagerUI::SetResourcePath(_T("D:/nowhere"));
    // A new resource path makes the cell image be looked for again, and two paints add just one
    // read.
    Paint(&grid);
    Paint(&grid);
    EXPECT_EQ(uisim::ResourceReads() - before, 3u);
    // So may another archive.
    CPaintManagerUI::SetResourceZip(_T("other.zip"), false);
    // A new archive does the same: two paints add one read.
    Paint(&grid);
    Paint(&grid);
    EXPECT_EQ(uisim::ResourceReads() - before, 4u);
    // An image removed from the window is looked for again, missing or not.
    EXPECT_FALSE(pm.RemoveImage(_T("no_such_cell.png"))) << "nothing decoded to remove";
    // RemoveImage reports false, yet the miss is forgotten all the same, and two paints add one
    // read.
    Paint(&grid);
    Paint(&grid);
    EXPECT_EQ(uisim::ResourceReads() - before, 5u);
    // The path and archive are static settings, so they are put back for the tests that follow.
    SetUpTestSuite();
}

TEST_F(DrawFixture, GroupBoxFrameLeavesAGapForItsCaption) {
    CGroupBoxUI box;
    Place(&box, {0, 0, 200, 100});
    box.SetAttribute(_T("text"), _T("Inputs"));
    box.SetAttribute(_T("bordersize"), _T("1"));
    box.SetAttribute(_T("borderround"), _T("4,4"));
    box.SetAttribute(_T("bordercolor"), _T("#FF808890"));
    box.SetAttribute(_T("font"), _T("99"));  // no such font: the default
    auto list = Paint(&box);
    auto texts = Only(list, DrawOp::Text);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Narrow(texts[0].text.c_str()), "Inputs");
    EXPECT_EQ(texts[0].x, 17.0f);  // round 4 + offset 13
    // The caption's top sits on the box's top, 0, and its width runs to the right edge: 200 − 17 =
    // 183.
    EXPECT_EQ(texts[0].y, 0.0f);
    EXPECT_EQ(texts[0].w, 183.0f);
    // Only the colour bytes are compared, so the drawn text's alpha may differ from the default
    // colour's.
    EXPECT_EQ(texts[0].colour & 0x00FFFFFF, pm.GetDefaultFontColor() & 0x00FFFFFF);
    EXPECT_EQ(box.GetTextColor(), pm.GetDefaultFontColor());  // stored at the first paint
    SIZE text = box.GetTextSize();
    ASSERT_GT(text.cx, 0);
    ASSERT_GT(text.cy, 0);
    // The top line's height follows the caption's measured height: half of it plus 2.
    const int g = text.cy / 2 + 2;

    auto arcs = Only(list, DrawOp::Arc);
    ASSERT_EQ(arcs.size(), 4u);
    // The top arcs sit on that line and the bottom arcs at 100 − 8 = 92. Each is 8 across, twice
    // the round, except the bottom-right one, which is 7 by 7.
    const float expectArcs[4][6] = {{0, float(g), 8, 8, 180, 90},
                                    {192, float(g), 8, 8, 270, 90},
                                    {0, 92, 8, 8, 90, 90},
                                    {192, 92, 7, 7, 0, 90}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(arcs[i].x, expectArcs[i][0]);
        EXPECT_EQ(arcs[i].y, expectArcs[i][1]);
        EXPECT_EQ(arcs[i].w, expectArcs[i][2]);
        EXPECT_EQ(arcs[i].h, expectArcs[i][3]);
        EXPECT_EQ(arcs[i].start, expectArcs[i][4]);
        EXPECT_EQ(arcs[i].sweep, expectArcs[i][5]);
        EXPECT_EQ(arcs[i].colour, 0xFF808890u);
    }
    auto lines = Only(list, DrawOp::Line);
    ASSERT_EQ(lines.size(), 5u);
    // The side lines run from g + 4 down to 96. The top line is cut from 15 to the caption's end
    // plus 3, and the bottom line sits at 99.
    const float expectLines[5][4] = {{0, float(g + 4), 0, 96},
                                     {4, float(g), 15, float(g)},
                                     {float(4 + 13 + text.cx + 3), float(g), 196, float(g)},
                                     {199, float(g + 4), 199, 96},
                                     {4, 99, 196, 99}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].x1, expectLines[i][0]);
        EXPECT_EQ(lines[i].y1, expectLines[i][1]);
        EXPECT_EQ(lines[i].x2, expectLines[i][2]);
        EXPECT_EQ(lines[i].y2, expectLines[i][3]);
    }
    // The top line stops before the caption.
    EXPECT_TRUE(Near(Pixel(10, g), 0xFF808890, 8)) << std::hex << Pixel(10, g);
    EXPECT_TRUE(Near(Pixel(16, g), kBackground)) << std::hex << Pixel(16, g);
    Save("group_box.png");

    // The same caption in the default font, set as such.
    CGroupBoxUI plain;
    Place(&plain, {0, 120, 200, 220});
    plain.SetAttribute(_T("text"), _T("Inputs"));
    auto plainTexts = Only(Paint(&plain), DrawOp::Text);
    ASSERT_EQ(plainTexts.size(), 1u);
    // The box with font 99 and the box with no font attribute draw with the same font.
    EXPECT_EQ(plainTexts[0].font, texts[0].font);

    // An empty caption: a 5-pixel gap from offset - 2.
    CGroupBoxUI empty;
    Place(&empty, {0, 240, 200, 340});
    empty.SetAttribute(_T("bordersize"), _T("1"));
    empty.SetAttribute(_T("borderround"), _T("4,4"));
    lines = Only(Paint(&empty), DrawOp::Line);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].x2, 15.0f);
    // 4 + 13 − 2 = 15, plus the 5-pixel gap, gives 20.
    EXPECT_EQ(lines[2].x1, 20.0f);
    EXPECT_EQ(lines[2].x2, 196.0f);
}

}  // namespace
