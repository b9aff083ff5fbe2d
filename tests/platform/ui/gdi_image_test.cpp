// The toolkit's image drawing on gdi32: description strings, PNG decoding,
// source/dest/fade/corner, DIB sections (premultiplied), blits.
#include "gdi_test_support.h"

#include <cstring>

using namespace gditest;
using uisim::DrawOp;
using uisim::DrawRecord;

namespace {

// Tests the toolkit's image path on the simulated gdi32. It covers parsing of image description
// strings, PNG decoding into premultiplied top-down DIB sections, and drawing with the source,
// dest, fade and corner keys. It also covers the raw DIB, memory DC, BitBlt, StretchBlt and
// AlphaBlend calls. Test PNGs are made with cairo and served by name from an in-memory Images
// cache, which decodes each file and mask pair once. Drawing tests paint inside a Paint scope so
// that EndPaint runs before pixels are read back, then check the recorded draw list.
constexpr DWORD kWhite = 0xFFFFFFFF;

// Each call creates and deletes its own brush, and each fill adds one record to the draw list.
void Fill(HDC dc, const RECT& r, COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
}

// 4 x 4: left half opaque red, right half blue at alpha 0x80.
std::vector<unsigned char> HalfAndHalf() {
    return MakePng(4, 4, [](cairo_t* cr) {
        // SOURCE writes each colour as given, alpha included, so the right half stores alpha 0x80
        // as set.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 1, 0, 0, 1);
        cairo_rectangle(cr, 0, 0, 2, 4);
        cairo_fill(cr);
        cairo_set_source_rgba(cr, 0, 0, 1, 128 / 255.0);
        cairo_rectangle(cr, 2, 0, 2, 4);
        cairo_fill(cr);
    });
}

// 3 x 3: green corners, blue edges, red centre.
std::vector<unsigned char> NineGrid() {
    return MakePng(3, 3, [](cairo_t* cr) {
        cairo_set_source_rgb(cr, 0, 0, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 1, 0);
        // The four corner squares go into one path and are filled together; the other border
        // pixels keep the blue from the paint.
        for (int x : {0, 2})
            for (int y : {0, 2}) cairo_rectangle(cr, x, y, 1, 1);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_rectangle(cr, 1, 1, 1, 1);
        cairo_fill(cr);
    });
}

class GdiImage : public ::testing::Test {
protected:
    void SetUp() override {
        // Each fixture instance gets its own cache, so a file is decoded on its first request for
        // a given mask within one test.
        images.files[u"half.png"] = HalfAndHalf();
        images.files[u"nine.png"] = NineGrid();
        const std::vector<unsigned char> whole = HalfAndHalf();
        // A valid PNG cut to 40 bytes: the loader finds the name, but decoding fails.
        images.files[u"broken.png"] = std::vector<unsigned char>(whole.begin(), whole.begin() + 40);
    }
    // Releases the surface that the test's Paint scopes created for window 3.
    void TearDown() override { WindowSurfaceDestroy(window); }
    // Passes the item rectangle for both rectangle arguments and loads files through this
    // fixture's cache; `modify` holds keys applied after those in `image`.
    bool Draw(HDC dc, const RECT& item, const std::u16string& image, const std::u16string& modify = u"") {
        return gdirender::DrawImageString(dc, item, item, image, modify, images.Loader());
    }
    // Handle 3 keeps this fixture's surface apart from the GDI+ tests, which use window 4.
    HWND window = Window(3);
    Images images;
};

TEST(GdiImageString, KeysParseAndLaterOnesOverride) {
    struct Row {
        const char* name;
        std::u16string text;
        bool ok;
        std::u16string file;
        RECT source;
        RECT dest;
        RECT corner;
        int fade;
        DWORD mask;
    } rows[] = {
        {"bare name", u"cell.png", true, u"cell.png", {}, {}, {}, 255, 0},
        {"all keys", u"file='k.png' source='1,2,3,4' dest='5,6,7,8' corner='1,1,2,2' fade='30'", true, u"k.png",
         {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 1, 2, 2}, 30, 0},
        {"later key wins", u"file='a.png' fade='40' fade='50' file=\"b.png\"", true, u"b.png", {}, {}, {}, 50, 0},
        {"blanks inside quotes", u"file='my cell.png'", true, u"my cell.png", {}, {}, {}, 255, 0},
        {"fade clamped", u"file='a.png' fade='300'", true, u"a.png", {}, {}, {}, 255, 0},
        {"negative fade", u"file='a.png' fade='-3'", true, u"a.png", {}, {}, {}, 0, 0},
        {"mask", u"file='a.png' mask='#FFFF00FF'", true, u"a.png", {}, {}, {}, 255, 0xFFFF00FF},
        {"short rectangle", u"file='a.png' dest='1,2'", true, u"a.png", {}, {1, 2, 0, 0}, {}, 255, 0},
        {"unterminated quote", u"file='a.png' fade='3", false, u"a.png", {}, {}, {}, 255, 0},
        {"empty", u"", true, u"", {}, {}, {}, 255, 0},
    };
    // A name without keys is taken as the file, a repeated key keeps its last value, and fade is
    // clamped to 0..255. A rectangle with two numbers leaves the rest at 0. An unterminated quote
    // returns false but keeps what was read before it, so file is still a.png and fade stays 255.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        gdirender::ImageAttributes a;
        EXPECT_EQ(gdirender::ParseImageString(r.text, &a), r.ok);
        EXPECT_EQ(a.file, r.file);
        EXPECT_EQ(a.source.left, r.source.left);
        EXPECT_EQ(a.source.bottom, r.source.bottom);
        EXPECT_EQ(a.dest.left, r.dest.left);
        EXPECT_EQ(a.dest.top, r.dest.top);
        EXPECT_EQ(a.dest.right, r.dest.right);
        EXPECT_EQ(a.corner.right, r.corner.right);
        EXPECT_EQ(a.fade, r.fade);
        EXPECT_EQ(a.mask, r.mask);
    }
    // Parsing into the same attributes again only overwrites the keys that appear: file stays
    // cell.png, fade goes from 255 to 127, hole and xtiled are set, and ytiled keeps its default
    // false.
    gdirender::ImageAttributes a;
    gdirender::ParseImageString(u"file='cell.png' fade='255'", &a);
    gdirender::ParseImageString(u"fade='127' hole='true' xtiled='true'", &a);
    EXPECT_EQ(a.file, u"cell.png");
    EXPECT_EQ(a.fade, 127);
    EXPECT_TRUE(a.hole);
    EXPECT_TRUE(a.xtiled);
    EXPECT_FALSE(a.ytiled);
}

TEST(GdiPng, DecodesToPremultipliedPixelsAndRefusesWhatIsNotAnImage) {
    std::vector<unsigned char> png = HalfAndHalf();
    gdirender::Image img;
    // Mask 0 asks for no colour key; a 4 x 4 image with a translucent half comes back flagged as
    // having alpha.
    ASSERT_TRUE(gdirender::DecodePng(png.data(), png.size(), 0, &img));
    EXPECT_EQ(img.width, 4);
    EXPECT_EQ(img.height, 4);
    EXPECT_TRUE(img.alpha);
    DIBSECTION ds{};
    ASSERT_EQ(GetObjectW(img.bitmap, sizeof ds, &ds), static_cast<int>(sizeof ds));
    const auto* px = static_cast<const std::uint32_t*>(ds.dsBm.bmBits);
    // Pixels are ARGB words; premultiplying the blue byte gives 0xFF * 0x80 / 0xFF = 0x80, so the
    // right half reads 0x80000080.
    EXPECT_EQ(px[0], 0xFFFF0000u);
    EXPECT_EQ(px[3], 0x80000080u);  // blue at 0x80, premultiplied
    EXPECT_LT(ds.dsBmih.biHeight, 0);  // top-down
    gdirender::FreeImage(&img);
    // FreeImage resets the handle to null as well as releasing it.
    EXPECT_EQ(img.bitmap, nullptr);

    // A colour key: magenta becomes transparent.
    std::vector<unsigned char> keyed = MakePng(2, 1, [](cairo_t* cr) {
        cairo_set_source_rgb(cr, 1, 0, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 1, 0);
        cairo_rectangle(cr, 1, 0, 1, 1);
        cairo_fill(cr);
    });
    // With key 0xFFFF00FF the opaque magenta pixel becomes fully transparent 0 and the green one
    // is kept; the image is then flagged as having alpha even though the PNG is opaque.
    ASSERT_TRUE(gdirender::DecodePng(keyed.data(), keyed.size(), 0xFFFF00FF, &img));
    GetObjectW(img.bitmap, sizeof ds, &ds);
    px = static_cast<const std::uint32_t*>(ds.dsBm.bmBits);
    EXPECT_EQ(px[0], 0u);
    EXPECT_EQ(px[1], 0xFF00FF00u);
    EXPECT_TRUE(img.alpha);
    gdirender::FreeImage(&img);

    std::vector<unsigned char> huge = png;
    // The PNG width is a big-endian word in bytes 16..19, after the 8-byte signature and the
    // 4-byte length and type. The original width 4 sits in byte 19, so writing 0x00, 0x01 into
    // bytes 16 and 17 gives 0x00010004.
    huge[16] = 0x00;
    huge[17] = 0x01;  // width 65540: refused before anything is allocated
    std::vector<unsigned char> truncated(png.begin(), png.begin() + static_cast<long>(png.size()) - 20);
    // In order: no bytes, a non-PNG signature, a stream missing its last 20 bytes, an oversized
    // header, and the 8-byte signature alone.
    const std::vector<unsigned char> bad[] = {{}, {'G', 'I', 'F', '8'}, truncated, huge,
                                              std::vector<unsigned char>(png.begin(), png.begin() + 8)};
    for (const auto& bytes : bad) {
        gdirender::Image none;
        EXPECT_FALSE(gdirender::DecodePng(bytes.data(), bytes.size(), 0, &none)) << bytes.size();
        // A refused decode leaves the output bitmap null.
        EXPECT_EQ(none.bitmap, nullptr);
    }
    // Null data with a non-zero length is refused.
    EXPECT_FALSE(gdirender::DecodePng(nullptr, 100, 0, &img));
}

TEST_F(GdiImage, SourceIsStretchedToDestWithTheFadeAsOpacity) {
    {
        Paint p(window, 120, 40);
        Fill(p.dc, RECT{0, 0, 120, 40}, RGB(255, 255, 255));
        // A 4 x 4 image over 40 x 40 gives each image pixel 10 x 10 screen pixels, so x 10 falls
        // in the red half and x 30 in the blue half.
        EXPECT_TRUE(Draw(p.dc, RECT{0, 0, 40, 40}, u"file='half.png'"));
        // The source keeps only columns 0..2, the opaque red half, stretched over all 40 pixels;
        // the fade from `modify` replaces the default 255.
        EXPECT_TRUE(Draw(p.dc, RECT{40, 0, 80, 40}, u"file='half.png' source='0,0,2,4'", u"fade='127'"));
        // dest is relative to the item: 80 + 10 = 90 to 80 + 20 = 100 across and 10 to 20 down, so
        // the whole image shrinks into that 10 x 10 square.
        EXPECT_TRUE(Draw(p.dc, RECT{80, 0, 120, 40}, u"file='half.png' dest='10,10,20,20'"));
    }
    // Whole image, opaque part and the translucent blue over white.
    EXPECT_TRUE(Near(Pixel(window, 10, 20), 0xFFFF0000));
    // Blue at alpha 0x80 over white: red and green become 255 * (1 - 128/255) = 127, giving
    // 0xFF7F7FFF.
    EXPECT_TRUE(Near(Pixel(window, 30, 20), 0xFF7F7FFF));
    // Only the red half, at half opacity over white.
    EXPECT_TRUE(Near(Pixel(window, 50, 20), 0xFFFF8080));
    EXPECT_TRUE(Near(Pixel(window, 78, 20), 0xFFFF8080));
    // Relative dest: only (90,10)-(100,20) is drawn.
    EXPECT_TRUE(Near(Pixel(window, 92, 15), 0xFFFF0000));
    // Zero tolerance on both sides of the dest square shows that nothing is drawn past it.
    EXPECT_TRUE(Near(Pixel(window, 89, 15), kWhite, 0));
    EXPECT_TRUE(Near(Pixel(window, 101, 15), kWhite, 0));

    std::vector<DrawRecord> list = uisim::DrawList(window);
    ASSERT_EQ(list.size(), 4u);  // the fill and three images, no inner bitmap draws
    // Index 2 is the second image, after the fill and the first image.
    const DrawRecord& faded = list[2];
    EXPECT_EQ(faded.op, DrawOp::Image);
    EXPECT_EQ(faded.file, u"half.png");
    EXPECT_EQ(faded.fade, 127u);
    EXPECT_EQ(faded.src.right, 2);
    EXPECT_EQ(faded.rect.left, 40);
    EXPECT_EQ(faded.rect.right, 80);
    // The recorded text is the image string, a blank, then the modify string.
    EXPECT_EQ(faded.text, u"file='half.png' source='0,0,2,4' fade='127'");
    EXPECT_EQ(list[3].rect.left, 90);
    EXPECT_EQ(list[3].rect.bottom, 20);
    // Writes the window's pixels as a PNG into the test output directory.
    EXPECT_TRUE(uisim::Snapshot(window, OutputPath("gdi_images.png")));
}

TEST_F(GdiImage, AnUnscaledImageIsCopiedPixelForPixel) {
    {
        Paint p(window, 12, 4);
        Fill(p.dc, RECT{0, 0, 12, 4}, RGB(255, 255, 255));
        EXPECT_TRUE(Draw(p.dc, RECT{0, 0, 4, 4}, u"file='half.png'"));
        // Source columns 2..4 (the blue half) go to dest 1..3 relative to x 4, which is 5..7 on
        // screen. Both are 2 x 4, so pixels go over one for one.
        EXPECT_TRUE(Draw(p.dc, RECT{4, 0, 8, 4}, u"file='half.png' source='2,0,4,4' dest='1,0,3,4'", u"fade='127'"));
    }
    EXPECT_TRUE(Near(Pixel(window, 1, 2), 0xFFFF0000, 0));
    EXPECT_TRUE(Near(Pixel(window, 2, 2), 0xFF7F7FFF, 1));
    EXPECT_TRUE(Near(Pixel(window, 3, 2), 0xFF7F7FFF, 1));
    EXPECT_TRUE(Near(Pixel(window, 4, 2), 0xFFFFFFFF, 0));  // left of the dest
    // Alpha 128/255 times fade 127/255 is about 64/255, so red and green become 255 - 64 = 191 =
    // 0xBF.
    EXPECT_TRUE(Near(Pixel(window, 5, 2), 0xFFBFBFFF));     // the blue half at half the fade
    EXPECT_TRUE(Near(Pixel(window, 6, 2), 0xFFBFBFFF));
    EXPECT_TRUE(Near(Pixel(window, 7, 2), 0xFFFFFFFF, 0));
}

// Draw returns false only when the loader yields null, which happens for a name missing from the
// cache or for bytes that fail to decode. Rows that draw nothing visible still return true.
TEST_F(GdiImage, FalseOnlyWhenTheFileCannotBeLoadedOrDecoded) {
    Paint p(window, 40, 10);
    struct Row {
        const char* name;
        std::u16string image;
        std::u16string modify;
        bool result;
    } rows[] = {
        {"empty dest (a meter at its minimum)", u"file='half.png'", u"dest='0,0,0,7' source='0,0,0,7'", true},
        {"dest outside the paint rectangle", u"file='half.png' dest='100,0,120,10'", u"", true},
        {"fade 0", u"file='half.png' fade='0'", u"", true},
        {"no file at all", u"", u"fade='10'", true},
        {"missing file", u"file='none.png'", u"", false},
        {"missing file, empty dest", u"file='none.png'", u"dest='0,0,0,7'", false},
        {"truncated PNG", u"file='broken.png'", u"", false},
    };
    // All rows draw into the same open paint DC, so their records build up in row order.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Draw(p.dc, RECT{0, 0, 40, 10}, r.image, r.modify), r.result);
    }
    // Reads the records of the DC while it is still in paint, before the Paint destructor ends it.
    std::vector<DrawRecord> list = uisim::DrawListOfDC(p.dc);
    ASSERT_GE(list.size(), 1u);
    // No fill precedes the rows here, so list[0] is the first row; its dest 0,0,0,7 is relative to
    // an item at the origin.
    EXPECT_EQ(list[0].rect.right, 0);  // recorded as asked, nothing visible
    EXPECT_EQ(list[0].rect.bottom, 7);
}

TEST_F(GdiImage, CornersKeepTheirSizeWhenStretched) {
    {
        Paint p(window, 30, 30);
        // corner '1,1,1,1' keeps one image pixel on each side at its own size, while the middle
        // row and column of the 3 x 3 image stretch over the remaining 28 pixels.
        EXPECT_TRUE(Draw(p.dc, RECT{0, 0, 30, 30}, u"file='nine.png' corner='1,1,1,1'"));
    }
    struct Probe {
        int x, y;
        DWORD argb;
    } probes[] = {{0, 0, 0xFF00FF00}, {29, 29, 0xFF00FF00}, {0, 29, 0xFF00FF00}, {1, 1, 0xFFFF0000},
                  {15, 15, 0xFFFF0000}, {0, 15, 0xFF0000FF}, {15, 29, 0xFF0000FF}, {28, 28, 0xFFFF0000}};
    // (0,0), (29,29) and (0,29) are green corners, (0,15) and (15,29) are 1-pixel blue edges, and
    // (1,1) through (28,28) fall in the stretched red centre.
    for (const Probe& pr : probes) {
        SCOPED_TRACE(::testing::Message() << pr.x << "," << pr.y);
        EXPECT_TRUE(Near(Pixel(window, pr.x, pr.y), pr.argb));
    }
}

TEST_F(GdiImage, DibPixelsArePremultiplied) {
    // The matrix's band pixel 0x802F2F2F: 0x2F already weighted by alpha 0x80,
    // so over white it gives 0x2F + 0xFF * (1 - 0x80/0xFF) = 0xAE (read
    // straight it would be 0x97), over black 0x2F.
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = 1;
    // A negative height makes this 1 x 1, 32-bit DIB top-down.
    bi.bmiHeader.biHeight = -1;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP band = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(band, nullptr);
    ASSERT_NE(bits, nullptr);
    *static_cast<std::uint32_t*>(bits) = 0x802F2F2F;
    {
        Paint p(window, 40, 20);
        Fill(p.dc, RECT{0, 0, 40, 10}, RGB(255, 255, 255));
        Fill(p.dc, RECT{0, 10, 40, 20}, RGB(0, 0, 0));
        // Stretches the single source pixel over the full 40 x 20 rectangle, which is half white
        // and half black, with the alpha flag on and fade 255.
        gdirender::DrawBitmap(p.dc, band, RECT{0, 0, 40, 20}, RECT{0, 0, 40, 20}, RECT{0, 0, 1, 1}, RECT{}, true, 255);
    }
    EXPECT_TRUE(Near(Pixel(window, 20, 5), 0xFFAEAEAE));
    EXPECT_TRUE(Near(Pixel(window, 0, 0), 0xFFAEAEAE));    // the stretch reaches the edges
    // Over black, only the premultiplied colour remains: 0x2F + 0 = 0x2F.
    EXPECT_TRUE(Near(Pixel(window, 39, 19), 0xFF2F2F2F));
    std::vector<DrawRecord> list = uisim::DrawList(window);
    // The list holds the two fills and one Bitmap record.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].op, DrawOp::Bitmap);
    EXPECT_TRUE(list[2].alpha);
    EXPECT_EQ(list[2].rect.right, 40);
    EXPECT_TRUE(DeleteObject(band));

    // Other depths and file mappings are refused.
    bi.bmiHeader.biBitCount = 24;
    // A 24-bit request returns null and also resets `bits` to null.
    EXPECT_EQ(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biWidth = 0;
    // A width of 0 is refused as well.
    EXPECT_EQ(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
}

TEST_F(GdiImage, MemoryDcsDrawIntoTheirBitmapTopDownOrBottomUp) {
    for (bool bottomUp : {false, true}) {
        SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = 4;
        // A positive height stores rows bottom-up, so the top row of the picture is the last row
        // in memory, index 3 of 4.
        bi.bmiHeader.biHeight = bottomUp ? 4 : -4;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(bmp, nullptr);
        HDC mem = CreateCompatibleDC(nullptr);
        ASSERT_NE(mem, nullptr);
        Fill(mem, RECT{0, 0, 4, 4}, RGB(255, 0, 0));  // the placeholder bitmap takes nothing
        HGDIOBJ old = SelectObject(mem, bmp);
        ASSERT_NE(old, nullptr);
        HDC other = CreateCompatibleDC(nullptr);
        EXPECT_EQ(SelectObject(other, bmp), nullptr);  // one DC at a time
        EXPECT_TRUE(DeleteDC(other));
        Fill(mem, RECT{0, 0, 4, 1}, RGB(255, 0, 0));  // the top row
        const auto* px = static_cast<const std::uint32_t*>(bits);
        // Pixel (2, row) sits at row * 4 + 2 in the buffer, which is 4 pixels wide.
        const int topRow = bottomUp ? 3 : 0;
        EXPECT_EQ(px[topRow * 4 + 2], 0xFFFF0000u);
        // The opposite row is still 0, so the fill made before the bitmap was selected did not
        // reach it.
        EXPECT_EQ(px[(3 - topRow) * 4 + 2], 0u);
        EXPECT_EQ(GetPixel(mem, 2, 0), RGB(255, 0, 0));
        EXPECT_EQ(GetPixel(mem, 2, 3), RGB(0, 0, 0));
        // x 4 is past the 4-pixel width, so GetPixel reports CLR_INVALID.
        EXPECT_EQ(GetPixel(mem, 4, 0), CLR_INVALID);
        {
            Paint p(window, 8, 8);
            Fill(p.dc, RECT{0, 0, 8, 8}, RGB(255, 255, 255));
            // The same-size copy fills (0,0)..(4,4); the stretch maps 4 rows onto 8, so each
            // source row covers two destination rows.
            EXPECT_TRUE(BitBlt(p.dc, 0, 0, 4, 4, mem, 0, 0, SRCCOPY));
            EXPECT_TRUE(StretchBlt(p.dc, 4, 0, 4, 8, mem, 0, 0, 4, 4, SRCCOPY));
        }
        EXPECT_TRUE(Near(Pixel(window, 1, 0), 0xFFFF0000, 0));
        EXPECT_TRUE(Near(Pixel(window, 1, 1), 0x00000000, 0));  // a copy takes the transparent pixels as they are
        EXPECT_TRUE(Near(Pixel(window, 5, 1), 0xFFFF0000, 0));  // the top row twice as high
        // y 2 comes from source row 1, which is still 0.
        EXPECT_TRUE(Near(Pixel(window, 5, 2), 0x00000000, 0));
        EXPECT_FALSE(DeleteObject(bmp));  // still selected
        // Selecting the original bitmap back releases bmp, so the later DeleteObject succeeds.
        SelectObject(mem, old);
        EXPECT_TRUE(DeleteDC(mem));
        EXPECT_TRUE(DeleteObject(bmp));
    }
}

TEST_F(GdiImage, AlphaBlendUsesTheConstantAndThePixelsAlpha) {
    HDC mem = CreateCompatibleDC(nullptr);
    // The pixel bits of this 2 x 1 bitmap are reached through the DIBSECTION that GetObjectW
    // fills.
    HBITMAP bmp = CreateCompatibleBitmap(nullptr, 2, 1);
    SelectObject(mem, bmp);
    Fill(mem, RECT{0, 0, 2, 1}, RGB(0, 0, 255));
    std::uint32_t* px = nullptr;
    DIBSECTION ds{};
    GetObjectW(bmp, sizeof ds, &ds);
    px = static_cast<std::uint32_t*>(ds.dsBm.bmBits);
    px[1] = 0x00000000;  // the right pixel fully transparent
    {
        Paint p(window, 40, 20);
        Fill(p.dc, RECT{0, 0, 40, 20}, RGB(255, 255, 255));
        BLENDFUNCTION half{AC_SRC_OVER, 0, 128, AC_SRC_ALPHA};
        // The 2-pixel source is stretched to 40, so x 2 samples the blue pixel and x 38 the zeroed
        // one. Constant 128 with per-pixel alpha gives 255 * (1 - 128/255) = 127 in red and green
        // over white.
        EXPECT_TRUE(AlphaBlend(p.dc, 0, 0, 40, 10, mem, 0, 0, 2, 1, half));
        BLENDFUNCTION opaque{AC_SRC_OVER, 0, 255, 0};
        // With constant 255 and no AC_SRC_ALPHA, the source replaces the destination, so the
        // zeroed pixel lands as opaque black.
        EXPECT_TRUE(AlphaBlend(p.dc, 0, 10, 40, 10, mem, 0, 0, 2, 1, opaque));
    }
    EXPECT_TRUE(Near(Pixel(window, 2, 5), 0xFF7F7FFF));   // half blue over white
    EXPECT_TRUE(Near(Pixel(window, 38, 5), kWhite));      // transparent pixel: nothing
    EXPECT_TRUE(Near(Pixel(window, 38, 15), 0xFF000000));  // without AC_SRC_ALPHA the pixel counts as opaque
    std::vector<DrawRecord> list = uisim::DrawList(window);
    ASSERT_EQ(list.size(), 3u);
    // After the fill, list[1] is the half-opacity blit; it records the constant alpha as fade and
    // the source rectangle.
    EXPECT_EQ(list[1].op, DrawOp::Blit);
    EXPECT_EQ(list[1].fade, 128u);
    EXPECT_EQ(list[1].src.right, 2);
    SelectObject(mem, GetStockObject(BLACK_BRUSH));
    DeleteDC(mem);
    DeleteObject(bmp);
}

}  // namespace
