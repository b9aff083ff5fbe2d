// GDI+ of the stand-in on the device context's cairo context.
//
// GDI+ puts integer coordinates on pixel centres (cairo on pixel corners), so
// every figure is moved by half a pixel; lines and arcs are antialiased unless
// the smoothing mode says otherwise, and pens are stroked in device units with
// flat caps.
#include <gdiplus.h>

#include "gdi_internal.h"

#include <cmath>

namespace Gdiplus {

using namespace gdi;

namespace {

// Guards g_started and g_nextToken. Startups are counted, each one is handed the next token
// starting from 1, and Shutdown only lowers the count.
std::mutex g_lock;
int g_started = 0;
ULONG_PTR g_nextToken = 1;

// A Gdiplus::Font wraps a registered gdi font handle. Null comes back for a null font or a handle
// that no longer names a live font.
gdi::Font* FontOf(const Font* font) { return font == nullptr ? nullptr : As<gdi::Font>(font->GetNativeHandle(), Kind::Font); }

// Only solid brushes have a colour here. Any other brush type makes the drawing call fail with
// InvalidParameter.
bool BrushColour(const Brush* brush, Color* colour) {
    auto* solid = dynamic_cast<const SolidBrush*>(brush);
    return solid != nullptr && solid->GetColor(colour) == Ok;
}

void Antialias(cairo_t* cr, SmoothingMode mode) {
    // The default and speed-oriented modes draw without antialiasing, as GDI does. Every other
    // valid mode uses cairo's default antialiasing.
    cairo_set_antialias(cr, (mode == SmoothingModeNone || mode == SmoothingModeHighSpeed ||
                             mode == SmoothingModeDefault)
                                ? CAIRO_ANTIALIAS_NONE
                                : CAIRO_ANTIALIAS_DEFAULT);
}

void Stroke(cairo_t* cr, const Pen* pen) {
    Color c;
    pen->GetColor(&c);
    SetSourceArgb(cr, c.GetValue());
    // A width of 0 or less is stroked as 1 device pixel. The cap comes from the start cap alone
    // and is also used for the line's end.
    cairo_set_line_width(cr, pen->GetWidth() > 0 ? pen->GetWidth() : 1.0);
    cairo_set_line_cap(cr, pen->GetStartCap() == LineCapRound ? CAIRO_LINE_CAP_ROUND
                           : pen->GetStartCap() == LineCapSquare ? CAIRO_LINE_CAP_SQUARE
                                                                 : CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr);
}

// What every pen figure shares: the draw record takes the pen's colour and
// width; the figure's path is stroked with the pen, antialiased as the
// smoothing mode says, when `draw` holds and the DC has a surface.
template <typename Path>
Status StrokeFigure(Dc* dc, SmoothingMode smoothing, const Pen* pen, uisim::DrawRecord rec, bool draw, Path path) {
    Color c;
    pen->GetColor(&c);
    rec.colour = c.GetValue();
    rec.penWidth = pen->GetWidth();
    Record(dc, rec);
    // The figure is recorded even when it is not drawn, for example a zero-size arc.
    if (!draw) return Ok;
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return Ok;
    Antialias(cr, smoothing);
    path(cr);
    Stroke(cr, pen);
    End(dc);
    return Ok;
}

// Where text w wide starts in the layout box: at its left edge unless the box
// has a width and the alignment centres or right-aligns it.
double AlignedX(const RectF& layout, StringAlignment align, double w) {
    // With X = 10, Width = 100 and a 40-wide text, centring gives 40 and far alignment gives 70. A
    // zero-width box keeps the text starting at X.
    if (layout.Width > 0 && align == StringAlignmentCenter) return layout.X + (layout.Width - w) / 2;
    if (layout.Width > 0 && align == StringAlignmentFar) return layout.X + layout.Width - w;
    return layout.X;
}

std::u16string Text(const WCHAR* text, INT length) {
    if (text == nullptr) return std::u16string();
    // A negative length means the text runs up to its terminating NUL.
    if (length < 0) return std::u16string(text);
    return std::u16string(text, static_cast<std::size_t>(length));
}

}  // namespace

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput*) {
    if (token == nullptr || input == nullptr) return InvalidParameter;
    // Only the input structure's version 1 is accepted.
    if (input->GdiplusVersion != 1) return InvalidParameter;
    std::lock_guard<std::mutex> g(g_lock);
    ++g_started;
    *token = g_nextToken++;
    return Ok;
}

void GdiplusShutdown(ULONG_PTR) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_started > 0) --g_started;
}

Font::Font(HDC, HFONT font) {
    auto* f = As<gdi::Font>(font, Kind::Font);
    if (f == nullptr) {
        status_ = InvalidParameter;
        return;
    }
    // The font is copied from the handle's LOGFONT, so deleting this Font deletes only the copy
    // and leaves the caller's HFONT alive. The paint manager index is carried over so that records
    // name the same font.
    gdi::Font* copy = MakeFont(f->logfont);
    if (copy == nullptr) {
        status_ = FontFamilyNotFound;
        return;
    }
    copy->index = f->index;
    font_ = reinterpret_cast<HFONT>(static_cast<Object*>(copy));
}

Font::Font(HDC, const LOGFONTW* logfont) {
    gdi::Font* copy = logfont == nullptr ? nullptr : MakeFont(*logfont);
    if (copy == nullptr) {
        status_ = InvalidParameter;
        return;
    }
    font_ = reinterpret_cast<HFONT>(static_cast<Object*>(copy));
}

Font::~Font() {
    if (font_ != nullptr) DeleteObject(font_);
}

REAL Font::GetSize() const {
    gdi::Font* f = As<gdi::Font>(font_, Kind::Font);
    // The em size in pixels, or 0 for a font that failed to construct.
    return f == nullptr ? 0.0f : static_cast<REAL>(f->em);
}

const StringFormat* StringFormat::GenericTypographic() {
    // Built once, on the first call, then shared by every caller.
    static const StringFormat format = [] {
        StringFormat f(StringFormatFlagsNoFitBlackBox | StringFormatFlagsLineLimit | StringFormatFlagsNoClip);
        f.typographic_ = true;
        return f;
    }();
    return &format;
}

const StringFormat* StringFormat::GenericDefault() {
    static const StringFormat format;
    return &format;
}

Graphics::Graphics(HDC dc) : dc_(dc), impl_(nullptr) {
    // Drawing calls look up dc_ again on each call, so a DC deleted in the meantime makes them
    // fail rather than draw.
    impl_ = LookupDc(dc);
    if (impl_ == nullptr) status_ = InvalidParameter;
}

Graphics::~Graphics() = default;

Status Graphics::SetTextRenderingHint(TextRenderingHint hint) {
    textHint_ = hint;
    return Ok;
}

Status Graphics::SetSmoothingMode(SmoothingMode mode) {
    if (mode == SmoothingModeInvalid) return InvalidParameter;
    smoothing_ = mode;
    return Ok;
}

Status Graphics::SetInterpolationMode(InterpolationMode mode) {
    if (mode == InterpolationModeInvalid) return InvalidParameter;
    interpolation_ = mode;
    return Ok;
}

Status Graphics::DrawLine(const Pen* pen, REAL x1, REAL y1, REAL x2, REAL y2) {
    Dc* dc = LookupDc(dc_);
    if (dc == nullptr || pen == nullptr) return InvalidParameter;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Line;
    rec.x1 = x1;
    rec.y1 = y1;
    rec.x2 = x2;
    rec.y2 = y2;
    // The half-pixel shift puts GDI+ integer coordinates on pixel centres in cairo's space.
    return StrokeFigure(dc, smoothing_, pen, rec, true, [&](cairo_t* cr) {
        cairo_move_to(cr, x1 + 0.5, y1 + 0.5);
        cairo_line_to(cr, x2 + 0.5, y2 + 0.5);
    });
}

Status Graphics::DrawLine(const Pen* pen, INT x1, INT y1, INT x2, INT y2) {
    return DrawLine(pen, static_cast<REAL>(x1), static_cast<REAL>(y1), static_cast<REAL>(x2), static_cast<REAL>(y2));
}

Status Graphics::DrawArc(const Pen* pen, REAL x, REAL y, REAL width, REAL height, REAL startAngle, REAL sweepAngle) {
    Dc* dc = LookupDc(dc_);
    if (dc == nullptr || pen == nullptr) return InvalidParameter;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Arc;
    rec.x = x;
    rec.y = y;
    rec.w = width;
    rec.h = height;
    rec.start = startAngle;
    rec.sweep = sweepAngle;
    // An empty box, zero sweep or non-finite angle records the arc but skips drawing it.
    const bool drawn =
        width > 0 && height > 0 && sweepAngle != 0 && std::isfinite(startAngle) && std::isfinite(sweepAngle);
    return StrokeFigure(dc, smoothing_, pen, rec, drawn, [&](cairo_t* cr) {
        // Degrees become radians. With y pointing down, cairo's growing angles turn clockwise, as
        // GDI+ sweeps do, and a negative sweep is drawn the other way.
        const double a0 = startAngle * M_PI / 180.0;
        const double a1 = (startAngle + sweepAngle) * M_PI / 180.0;
        cairo_save(cr);
        // The unit circle is scaled into the ellipse. The restore comes before Stroke, so the pen
        // width stays in device pixels rather than being scaled.
        cairo_translate(cr, x + width / 2.0 + 0.5, y + height / 2.0 + 0.5);
        cairo_scale(cr, width / 2.0, height / 2.0);
        if (sweepAngle > 0) cairo_arc(cr, 0, 0, 1, a0, a1);
        else cairo_arc_negative(cr, 0, 0, 1, a0, a1);
        cairo_restore(cr);
    });
}

Status Graphics::DrawArc(const Pen* pen, INT x, INT y, INT width, INT height, REAL startAngle, REAL sweepAngle) {
    return DrawArc(pen, static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(width),
                   static_cast<REAL>(height), startAngle, sweepAngle);
}

Status Graphics::DrawRectangle(const Pen* pen, REAL x, REAL y, REAL width, REAL height) {
    Dc* dc = LookupDc(dc_);
    if (dc == nullptr || pen == nullptr) return InvalidParameter;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Rect;
    rec.x = x;
    rec.y = y;
    rec.w = width;
    rec.h = height;
    return StrokeFigure(dc, smoothing_, pen, rec, true,
                        [&](cairo_t* cr) { cairo_rectangle(cr, x + 0.5, y + 0.5, width, height); });
}

Status Graphics::FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height) {
    Dc* dc = LookupDc(dc_);
    Color c;
    if (dc == nullptr || !BrushColour(brush, &c)) return InvalidParameter;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Fill;
    rec.x = x;
    rec.y = y;
    rec.w = width;
    rec.h = height;
    rec.colour = c.GetValue();
    Record(dc, rec);
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return Ok;
    // Fills are not shifted by half a pixel, so a rectangle at integer coordinates covers whole
    // pixels.
    cairo_rectangle(cr, x, y, width, height);
    SetSourceArgb(cr, c.GetValue());
    cairo_fill(cr);
    End(dc);
    return Ok;
}

Status Graphics::DrawString(const WCHAR* text, INT length, const Font* font, const RectF& layout,
                            const StringFormat* format, const Brush* brush) {
    Dc* dc = LookupDc(dc_);
    gdi::Font* f = FontOf(font);
    Color c;
    // A null text with length 0 is accepted as empty, while a null text with any other length
    // fails.
    if (dc == nullptr || f == nullptr || (text == nullptr && length != 0) || !BrushColour(brush, &c))
        return InvalidParameter;
    const std::u16string str = Text(text, length);
    const std::string utf8 = Utf8(str.c_str(), static_cast<int>(str.size()));
    const StringAlignment align = format != nullptr ? format->GetAlignment() : StringAlignmentNear;
    const StringAlignment lineAlign = format != nullptr ? format->GetLineAlignment() : StringAlignmentNear;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Text;
    rec.x = layout.X;
    rec.y = layout.Y;
    rec.w = layout.Width;
    rec.h = layout.Height;
    rec.text = str;
    rec.colour = c.GetValue();
    rec.font = f->index;
    // The alignment value fills the low bits, and 0x100 marks a typographic format.
    rec.format = static_cast<UINT>(align) | (format != nullptr && format->IsTypographic() ? 0x100u : 0u);
    Record(dc, rec);
    // Empty text is recorded but not drawn.
    if (utf8.empty()) return Ok;
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return Ok;
    const double w = TextWidth(f, utf8);
    const double h = f->lineHeight;
    const double x = AlignedX(layout, align, w);
    double y = layout.Y;
    // Vertical placement uses a single line height, so text is always laid out as one line.
    if (layout.Height > 0 && lineAlign == StringAlignmentCenter) y = layout.Y + (layout.Height - h) / 2;
    else if (layout.Height > 0 && lineAlign == StringAlignmentFar) y = layout.Y + layout.Height - h;
    // The text is clipped to the box only when a format is given without NoClip and the box has a
    // size. The origin overload passes no format, so its text is never clipped.
    if (format != nullptr && (format->GetFormatFlags() & StringFormatFlagsNoClip) == 0 && layout.Width > 0 &&
        layout.Height > 0) {
        cairo_rectangle(cr, layout.X, layout.Y, layout.Width, layout.Height);
        cairo_clip(cr);
    }
    SetSourceArgb(cr, c.GetValue());
    ShowText(cr, f, x, y, utf8);
    End(dc);
    return Ok;
}

Status Graphics::DrawString(const WCHAR* text, INT length, const Font* font, const PointF& origin,
                            const Brush* brush) {
    return DrawString(text, length, font, RectF(origin.X, origin.Y, 0, 0), nullptr, brush);
}

Status Graphics::MeasureString(const WCHAR* text, INT length, const Font* font, const RectF& layout,
                               const StringFormat* format, RectF* bounds, INT* codepointsFitted,
                               INT* linesFilled) const {
    gdi::Font* f = FontOf(font);
    if (f == nullptr || bounds == nullptr || (text == nullptr && length != 0)) return InvalidParameter;
    const std::u16string str = Text(text, length);
    // Every UTF-16 unit is reported as fitted, whatever the layout size.
    if (codepointsFitted != nullptr) *codepointsFitted = static_cast<INT>(str.size());
    if (str.empty()) {
        *bounds = RectF(layout.X, layout.Y, 0, 0);
        if (linesFilled != nullptr) *linesFilled = 0;
        return Ok;
    }
    const double w = TextWidth(f, Utf8(str.c_str(), static_cast<int>(str.size())));
    const StringAlignment align = format != nullptr ? format->GetAlignment() : StringAlignmentNear;
    const double x = AlignedX(layout, align, w);
    *bounds = RectF(static_cast<REAL>(x), layout.Y, static_cast<REAL>(w), static_cast<REAL>(f->lineHeight));
    if (linesFilled != nullptr) *linesFilled = 1;
    return Ok;
}

}  // namespace Gdiplus
