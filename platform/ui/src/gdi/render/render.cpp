// The toolkit's drawing on gdi32: image description strings, PNG decoding,
// the nine-grid bitmap draw, colour fills and the draw-list markers.
#include "gdi_render.h"

#include "../gdi_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gdirender {

using namespace gdi;

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// "l,t,r,b": missing or malformed numbers read as 0.
RECT Numbers(std::u16string_view v) {
    // Each number runs up to the next comma. A sign is accepted, digits are clamped at 1000000,
    // and anything else before the comma is skipped. For example, "5, -3,x,9" gives {5, -3, 0, 9}.
    long n[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    // After the last field, stepping past the end stops the loop, so the remaining fields stay 0:
    // "1,2" gives {1, 2, 0, 0}.
    for (int k = 0; k < 4 && i <= v.size(); ++k) {
        while (i < v.size() && IsBlank(v[i])) ++i;
        bool neg = false;
        if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) neg = v[i++] == u'-';
        long x = 0;
        while (i < v.size() && v[i] >= u'0' && v[i] <= u'9') {
            x = std::min(x * 10 + (v[i] - u'0'), 1000000L);
            ++i;
        }
        n[k] = neg ? -x : x;
        while (i < v.size() && v[i] != u',') ++i;
        ++i;
    }
    return RECT{static_cast<LONG>(n[0]), static_cast<LONG>(n[1]), static_cast<LONG>(n[2]), static_cast<LONG>(n[3])};
}

// Returns the first number of the list: "128" gives 128 and "12,7" gives 12.
long Decimal(std::u16string_view v) {
    RECT r = Numbers(v);
    return r.left;
}

// Accepts an optional # or 0x prefix, and reading stops at the first non-hex character. Each digit
// shifts in 4 bits, so only the last eight digits remain in the DWORD; "#FF00FF00" gives
// 0xFF00FF00.
DWORD Hex(std::u16string_view v) {
    std::size_t i = 0;
    while (i < v.size() && IsBlank(v[i])) ++i;
    if (i < v.size() && v[i] == u'#') ++i;
    else if (i + 1 < v.size() && v[i] == u'0' && (v[i + 1] == u'x' || v[i + 1] == u'X')) i += 2;
    DWORD x = 0;
    for (; i < v.size(); ++i) {
        char16_t c = v[i];
        int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        if (d < 0) break;
        x = (x << 4) | static_cast<DWORD>(d);
    }
    return x;
}

// Only the exact lowercase word "true" counts; "True" or "1" read as false.
bool True(std::u16string_view v) { return v == u"true"; }

// Holds the read position of the cairo PNG stream callback over a buffer in memory.
struct Reader {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos;
};

// A read that would run past the end fails rather than copying short. pos never exceeds size, so
// the subtraction cannot wrap.
cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    if (r->size - r->pos < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
    return CAIRO_STATUS_SUCCESS;
}

// Disjoint inputs give an inverted rectangle, which Empty treats as empty.
RECT Intersect(const RECT& a, const RECT& b) {
    return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
}

bool Empty(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// Source part (sx, sy, sw, sh) of the bitmap onto the destination part,
// stretched or repeated, with the opacity.
void DrawPart(cairo_t* cr, Bitmap* b, cairo_surface_t* pixels, double sx, double sy, double sw, double sh, double dx,
              double dy, double dw, double dh, bool xtile, bool ytile, double opacity) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    if (!b->bottomUp && !xtile && !ytile && sw == dw && sh == dh) {
        // Unscaled: a plain copy at an offset, which pixman does fastest.
        cairo_save(cr);
        cairo_rectangle(cr, dx, dy, dw, dh);
        cairo_clip(cr);
        cairo_set_source_surface(cr, pixels, dx - sx, dy - sy);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        if (opacity >= 1.0) cairo_paint(cr);
        else cairo_paint_with_alpha(cr, opacity);
        cairo_restore(cr);
        return;
    }
    // The part's rows in memory: a bottom-up bitmap keeps them the other way round.
    const double my = b->bottomUp ? b->height - sy - sh : sy;
    // For example, a height of 100 with sy 10 and sh 20 gives my 70, where that part's rows sit in
    // memory.
    cairo_surface_t* sub = cairo_surface_create_for_rectangle(pixels, sx, my, sw, sh);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(sub);
    // The pattern matrix maps destination points into the part, and its steps apply in reverse
    // order of the calls. A point is shifted by -dx, -dy, then scaled by sw/dw and sh/dh (1 when
    // tiling), then for bottom-up flipped as y -> sh - y. A dest 40 wide for a source 20 wide
    // gives an x scale of 0.5.
    cairo_matrix_t m;
    cairo_matrix_init_identity(&m);
    if (b->bottomUp) {
        cairo_matrix_translate(&m, 0, sh);
        cairo_matrix_scale(&m, 1, -1);
    }
    cairo_matrix_scale(&m, xtile ? 1.0 : sw / dw, ytile ? 1.0 : sh / dh);
    cairo_matrix_translate(&m, -dx, -dy);
    cairo_pattern_set_matrix(p, &m);
    // Nearest sampling keeps pixels sharp when no axis is scaled. PAD repeats edge pixels for
    // stretched parts, and REPEAT tiles the middle.
    const bool exact = (xtile || sw == dw) && (ytile || sh == dh);
    cairo_pattern_set_filter(p, exact ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(p, (xtile || ytile) ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_PAD);
    cairo_save(cr);
    cairo_rectangle(cr, dx, dy, dw, dh);
    cairo_clip(cr);
    cairo_set_source(cr, p);
    if (opacity >= 1.0) cairo_paint(cr);
    else cairo_paint_with_alpha(cr, opacity);
    cairo_restore(cr);
    cairo_pattern_destroy(p);
    cairo_surface_destroy(sub);
}

// One direction of a nine-part image: the lead corner, the middle and the
// trail corner of the span start..end, as start positions and sizes.
struct Bands {
    double at[3];
    double size[3];
};

// For example, start 10, end 50, lead 4 and trail 6 give positions {10, 14, 44} and sizes {4, 30,
// 6}.
Bands Split(long start, long end, long lead, long trail) {
    return Bands{{static_cast<double>(start), static_cast<double>(start + lead), static_cast<double>(end - trail)},
                 {static_cast<double>(lead), static_cast<double>(end - start - lead - trail),
                  static_cast<double>(trail)}};
}

// Clips to the overlap of dest and paint, then draws each of the nine source parts onto the
// matching destination part, with both split by the same corner sizes. It draws nothing and skips
// Begin for a zero fade, an empty dest, a source outside the bitmap, or an empty clip. It also
// returns, without End, when Begin gives no context.
void Nine(Dc* dc, Bitmap* b, const RECT& dest, const RECT& paint, RECT source, RECT corner, bool alpha, BYTE fade,
          bool hole, bool xtiled, bool ytiled) {
    if (fade == 0 || Empty(dest)) return;
    source = Intersect(source, RECT{0, 0, b->width, b->height});
    if (Empty(source)) return;
    const RECT clip = Intersect(dest, paint);
    if (Empty(clip)) return;
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return;
    cairo_rectangle(cr, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
    cairo_clip(cr);
    // Pixels may have been written directly through the bits pointer, so cairo is told the memory
    // changed before it samples it.
    cairo_surface_mark_dirty(b->surface);
    // Both branches yield one reference, released by the destroy after the loop: either an added
    // reference on the bitmap's surface, or the new RGB24 view that ignores alpha.
    cairo_surface_t* pixels = alpha ? cairo_surface_reference(b->surface) : OpaqueView(b);
    const double opacity = fade / 255.0;
    const long sw = source.right - source.left, sh = source.bottom - source.top;
    const long dw = dest.right - dest.left, dh = dest.bottom - dest.top;
    // Corners no larger than the source and the destination allow.
    auto fit = [](long& a, long& c, long limit) {
        a = std::max(0L, a);
        c = std::max(0L, c);
        if (a + c > limit) a = c = 0;
    };
    long cl = corner.left, cr_ = corner.right, ct = corner.top, cb = corner.bottom;
    fit(cl, cr_, std::min(sw, dw));
    fit(ct, cb, std::min(sh, dh));
    const Bands sx = Split(source.left, source.right, cl, cr_);
    const Bands sy = Split(source.top, source.bottom, ct, cb);
    const Bands dx = Split(dest.left, dest.right, cl, cr_);
    const Bands dy = Split(dest.top, dest.bottom, ct, cb);
    // Zero-sized corner bands are skipped inside DrawPart, so without corners only the middle part
    // draws.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            if (hole && row == 1 && col == 1) continue;
            DrawPart(cr, b, pixels, sx.at[col], sy.at[row], sx.size[col], sy.size[row], dx.at[col], dy.at[row],
                     dx.size[col], dy.size[row], xtiled && col == 1, ytiled && row == 1, opacity);
        }
    cairo_surface_destroy(pixels);
    End(dc);
}

}  // namespace

// Walks blank-separated tokens. A token followed by '=' is a key; its value is either quoted
// (either quote, up to the same quote) or runs up to the next blank. Unknown keys are ignored, and
// "res" acts like "file". For example, "a.png fade='128' hole=true" sets file a.png, fade 128 and
// hole.
bool ParseImageString(std::u16string_view text, ImageAttributes* a) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i >= text.size()) break;
        std::size_t start = i;
        while (i < text.size() && !IsBlank(text[i]) && text[i] != u'=') ++i;
        std::u16string_view key = text.substr(start, i - start);
        std::size_t j = i;
        while (j < text.size() && IsBlank(text[j])) ++j;
        if (j >= text.size() || text[j] != u'=') {
            // A bare word: the file name.
            if (!key.empty()) a->file.assign(key);
            continue;
        }
        i = j + 1;
        while (i < text.size() && IsBlank(text[i])) ++i;
        std::u16string_view value;
        if (i < text.size() && (text[i] == u'\'' || text[i] == u'"')) {
            const char16_t quote = text[i++];
            std::size_t end = text.find(quote, i);
            // Returns at an unterminated quote, keeping the fields that earlier pairs set.
            if (end == std::u16string_view::npos) return false;
            value = text.substr(i, end - i);
            i = end + 1;
        } else {
            start = i;
            while (i < text.size() && !IsBlank(text[i])) ++i;
            value = text.substr(start, i - start);
        }
        if (key == u"file" || key == u"res") {
            a->file.assign(value);
        } else if (key == u"source") {
            a->source = Numbers(value);
            a->hasSource = true;
        } else if (key == u"dest") {
            a->dest = Numbers(value);
            a->hasDest = true;
        } else if (key == u"corner") {
            a->corner = Numbers(value);
        } else if (key == u"fade") {
            // Clamps fade to 0..255: "fade='300'" stores 255, and "-5" stores 0.
            a->fade = static_cast<BYTE>(std::clamp(Decimal(value), 0L, 255L));
        } else if (key == u"mask") {
            a->mask = Hex(value);
        } else if (key == u"hole") {
            a->hole = True(value);
        } else if (key == u"xtiled") {
            a->xtiled = True(value);
        } else if (key == u"ytiled") {
            a->ytiled = True(value);
        }
    }
    return true;
}

// Checks the PNG signature, then the width and height in the header chunk (bytes 16..23,
// big-endian), refusing 0 or sides over 8192 before cairo decodes anything. Cairo's premultiplied
// pixels are copied into a new top-down bitmap. Any output format other than ARGB32 or RGB24, or a
// failed bitmap, releases everything made so far.
bool DecodePng(const void* data, std::size_t size, DWORD mask, Image* image) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data == nullptr || image == nullptr || size < 24 || std::memcmp(data, kSignature, 8) != 0) return false;
    // The header's size, before anything is allocated for it.
    const auto* d = static_cast<const unsigned char*>(data);
    const unsigned long w = (static_cast<unsigned long>(d[16]) << 24) | (d[17] << 16) | (d[18] << 8) | d[19];
    const unsigned long h = (static_cast<unsigned long>(d[20]) << 24) | (d[21] << 16) | (d[22] << 8) | d[23];
    if (w == 0 || h == 0 || w > 8192 || h > 8192) return false;
    Reader r{d, size, 0};
    cairo_surface_t* png = cairo_image_surface_create_from_png_stream(ReadPng, &r);
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        return false;
    }
    const int width = cairo_image_surface_get_width(png);
    const int height = cairo_image_surface_get_height(png);
    const cairo_format_t format = cairo_image_surface_get_format(png);
    Bitmap* b = NewBitmap(width, height, false);
    if (b == nullptr || (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)) {
        if (b != nullptr) DeleteObject(reinterpret_cast<HGDIOBJ>(static_cast<Object*>(b)));
        cairo_surface_destroy(png);
        return false;
    }
    cairo_surface_flush(png);
    const unsigned char* src = cairo_image_surface_get_data(png);
    const int stride = cairo_image_surface_get_stride(png);
    bool alpha = false;
    for (int y = 0; y < height; ++y) {
        auto* out = reinterpret_cast<std::uint32_t*>(b->bits + static_cast<std::size_t>(y) * b->stride);
        const auto* in = reinterpret_cast<const std::uint32_t*>(src + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            std::uint32_t px = in[x];
            // RGB24 leaves the top byte unspecified, so it is forced to opaque.
            if (format == CAIRO_FORMAT_RGB24) px |= 0xFF000000u;
            // Only fully opaque pixels whose red, green and blue match are replaced, and the
            // mask's own alpha byte is ignored. A matched pixel becomes 0, which also sets alpha.
            if (mask != 0 && (px >> 24) == 0xFF && (px & 0xFFFFFF) == (mask & 0xFFFFFF)) px = 0;
            if ((px >> 24) != 0xFF) alpha = true;
            out[x] = px;
        }
    }
    // The bits were written directly, so cairo must reread them before any later draw.
    cairo_surface_mark_dirty(b->surface);
    cairo_surface_destroy(png);
    image->bitmap = reinterpret_cast<HBITMAP>(static_cast<Object*>(b));
    image->width = width;
    image->height = height;
    image->alpha = alpha;
    return true;
}

// Deletes the bitmap through DeleteObject and resets every field, so a second call deletes
// nothing.
void FreeImage(Image* image) {
    if (image == nullptr) return;
    if (image->bitmap != nullptr) DeleteObject(image->bitmap);
    *image = Image{};
}

// The modifier is parsed after the description, so its keys win. An empty file name draws nothing
// and succeeds. A missing loader, or an image the loader cannot give, fails. An unknown DC
// succeeds without drawing. One Image record carries the parsed values and the full text.
bool DrawImageString(HDC hdc, const RECT& item, const RECT& paint, std::u16string_view image,
                     std::u16string_view modify, const ImageLoader& load) {
    ImageAttributes a;
    ParseImageString(image, &a);
    ParseImageString(modify, &a);
    if (a.file.empty()) return true;
    const Image* img = load ? load(a.file, a.mask) : nullptr;
    if (img == nullptr || img->bitmap == nullptr) return false;
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return true;
    RECT dest = item;
    // dest is offset from the item's top-left corner: item {10, 20, 110, 70} with dest '2,3,50,40'
    // gives {12, 23, 60, 60}.
    if (a.hasDest) {
        dest = RECT{item.left + a.dest.left, item.top + a.dest.top, item.left + a.dest.right,
                    item.top + a.dest.bottom};
    }
    // A source outside the image is cut to the bitmap later, in Nine.
    RECT source = a.hasSource ? a.source : RECT{0, 0, img->width, img->height};
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Image;
    rec.rect = dest;
    rec.src = source;
    rec.corner = a.corner;
    rec.fade = a.fade;
    rec.alpha = img->alpha;
    rec.file = a.file;
    rec.text.assign(image);
    if (!modify.empty()) {
        rec.text += u" ";
        rec.text.append(modify);
    }
    Record(dc, rec);
    // quiet is raised only for the nested DrawBitmap call, whose drawing the Image record above
    // already describes, and is restored after it.
    ++dc->quiet;
    DrawBitmap(hdc, img->bitmap, dest, paint, source, a.corner, img->alpha, a.fade, a.hole, a.xtiled, a.ytiled);
    --dc->quiet;
    return true;
}

// An unknown DC, a handle that is not a bitmap, or the placeholder draws and records nothing.
// Otherwise the Bitmap record is made before Nine draws.
void DrawBitmap(HDC hdc, HBITMAP bitmap, const RECT& dest, const RECT& paint, const RECT& source, const RECT& corner,
                bool alpha, BYTE fade, bool hole, bool xtiled, bool ytiled) {
    Dc* dc = LookupDc(hdc);
    auto* b = As<Bitmap>(bitmap, Kind::Bitmap);
    if (dc == nullptr || b == nullptr || b->placeholder) return;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Bitmap;
    rec.rect = dest;
    rec.src = source;
    rec.corner = corner;
    rec.fade = fade;
    rec.alpha = alpha;
    Record(dc, rec);
    Nine(dc, b, dest, paint, source, corner, alpha, fade, hole, xtiled, ytiled);
}

// The Fill record is made even for an empty rectangle or a zero alpha; those cases then draw
// nothing.
void FillColor(HDC hdc, const RECT& rect, DWORD argb) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Fill;
    rec.rect = rect;
    rec.colour = argb;
    Record(dc, rec);
    if (Empty(rect) || (argb >> 24) == 0) return;
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return;
    cairo_rectangle(cr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    SetSourceArgb(cr, argb);
    cairo_fill(cr);
    End(dc);
}

// Pushes the control onto the DC's stack. The marker goes straight to the recorder, when there is
// one, rather than through Record.
void BeginControl(HDC hdc, const void* control) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return;
    dc->controls.push_back(control);
    if (dc->recorder) {
        uisim::DrawRecord rec;
        rec.op = uisim::DrawOp::BeginControl;
        rec.ctl = control;
        dc->recorder->Add(rec);
    }
}

// Pops the stack without recording anything, and does nothing when the stack is empty.
void EndControl(HDC hdc) {
    Dc* dc = LookupDc(hdc);
    if (dc != nullptr && !dc->controls.empty()) dc->controls.pop_back();
}

// Stock fonts keep their index, and handles that are unknown or not fonts are ignored.
void SetFontIndex(HFONT font, int index) {
    Font* f = As<Font>(font, Kind::Font);
    if (f != nullptr && !f->stock) f->index = index;
}

}  // namespace gdirender
