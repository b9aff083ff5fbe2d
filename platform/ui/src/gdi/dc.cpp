// gdi32 device contexts: state, clipping, lines and figures, pixels and blits.
//
// Geometry follows GDI: a figure's right and bottom edges are excluded, a
// 1-pixel line leaves out its end pixel, wider lines have round ends, and
// lines run through pixel centres (cairo puts integer coordinates on pixel
// corners, so odd-width lines are moved by half a pixel). GDI drawing is not
// antialiased.
#include "gdi_internal.h"

#include <algorithm>
#include <cmath>

namespace gdi {

// Each memory DC gets one of these from CreateCompatibleDC and selects it first; DestroyDc hands
// it to FreePlaceholder only after the DC itself is deleted.
Bitmap* MakePlaceholder();
void FreePlaceholder(Bitmap* b);

namespace {

// The overlap of two rectangles. When they do not overlap, it returns the all-zero rectangle
// rather than an inverted one, so Empty and later intersections stay consistent.
RECT Intersect(const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.left >= r.right || r.top >= r.bottom) r = RECT{0, 0, 0, 0};
    return r;
}

// Right and bottom are excluded, so a zero-width or zero-height rectangle counts as empty, as does
// an inverted one.
bool Empty(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// Hold and Drop keep Object::selected equal to the number of DC states, live or saved, that point
// at the object. Null pointers, such as a DC's unset font, are skipped.
void Hold(Object* o) {
    if (o != nullptr) ++o->selected;
}
void Drop(Object* o) {
    if (o != nullptr) --o->selected;
}

// Used wherever a whole DcState is copied in, so that each saved copy holds its pen, brush and
// font as the live state does.
void HoldState(const DcState& s) {
    Hold(s.pen);
    Hold(s.brush);
    Hold(s.font);
}
void DropState(const DcState& s) {
    Drop(s.pen);
    Drop(s.brush);
    Drop(s.font);
}

struct Clip {
    RECT box;
};

// Builds a rectangle path with elliptical corners of radii rx by ry. A zero or negative radius or
// size gives a plain rectangle instead.
void RoundedPath(cairo_t* cr, double l, double t, double w, double h, double rx, double ry) {
    if (rx <= 0 || ry <= 0 || w <= 0 || h <= 0) {
        cairo_rectangle(cr, l, t, w, h);
        return;
    }
    // Radii are clamped to half the side, so an oversized ellipse turns a square into a full
    // ellipse rather than overlapping arcs.
    rx = std::min(rx, w / 2);
    ry = std::min(ry, h / 2);
    cairo_new_sub_path(cr);
    // Each corner is a quarter of a unit circle drawn in a scaled space, which makes it
    // elliptical. The save and restore keep the scale off the rest of the path.
    auto corner = [&](double cx, double cy, double a0) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, a0, a0 + M_PI / 2);
        cairo_restore(cr);
    };
    // The corners run clockwise from the top-right, each arc starting where the previous one ends.
    // This way the straight sides join them without extra segments.
    corner(l + w - rx, t + ry, -M_PI / 2);
    corner(l + w - rx, t + h - ry, 0);
    corner(l + rx, t + h - ry, M_PI / 2);
    corner(l + rx, t + ry, M_PI);
    cairo_close_path(cr);
}

}  // namespace

// The clip every drawing call starts from: the target's bounds, the paint
// rectangle of a window DC, and the DC's own clip.
static RECT Effective(Dc* dc) {
    // Starts from the target's full size, so a clip set beyond the surface never lets drawing
    // reach outside it.
    RECT r{0, 0, dc->width, dc->height};
    r = Intersect(r, dc->state.clip);
    return r;
}

Dc::~Dc() {
    if (cr != nullptr) cairo_destroy(cr);
}

// The passed clip is cut to the surface size at once. The DC starts with the stock black pen and
// white brush, both held, and it is registered so that handle lookups find it.
Dc* MakeSurfaceDc(cairo_surface_t* surface, int width, int height, const RECT& clip, std::shared_ptr<Recorder> rec) {
    auto* dc = new Dc;
    dc->cr = cairo_create(surface);
    dc->width = width;
    dc->height = height;
    dc->state.clip = Intersect(RECT{0, 0, width, height}, clip);
    dc->state.pen = StockPen(BLACK_PEN);
    dc->state.brush = StockBrush(WHITE_BRUSH);
    dc->state.font = nullptr;  // the default font, made on first need
    HoldState(dc->state);
    dc->recorder = std::move(rec);
    Register(dc);
    return dc;
}

// Safe to call with null. It undoes every hold taken by the live state, each saved state and the
// selected bitmap before freeing the DC.
void DestroyDc(Dc* dc) {
    if (dc == nullptr) return;
    Unregister(dc);  // first, so no other call finds it half gone
    DropState(dc->state);
    for (const DcState& s : dc->saved) DropState(s);
    if (dc->bitmap != nullptr) {
        dc->bitmap->selectedInto = nullptr;
        Drop(dc->bitmap);
    }
    // The placeholder pointer is read before the delete, because the DC that owns it is gone
    // afterwards.
    Bitmap* placeholder = dc->placeholder;
    delete dc;
    FreePlaceholder(placeholder);
}

// Each non-null return must be paired with End, which restores the cairo state saved here. Callers
// record their draw before calling this, so a DC whose clip is empty, or which still has its
// placeholder selected, logs the call but paints nothing.
cairo_t* Begin(Dc* dc) {
    if (dc == nullptr || dc->cr == nullptr) return nullptr;
    if (dc->bitmap != nullptr && dc->bitmap->placeholder) return nullptr;
    RECT clip = Effective(dc);
    if (Empty(clip)) return nullptr;
    cairo_t* cr = dc->cr;
    cairo_save(cr);
    // Drawing calls change the matrix, clip and path. Resetting them here keeps one call's
    // leftovers out of the next.
    cairo_identity_matrix(cr);
    cairo_reset_clip(cr);
    cairo_new_path(cr);
    // For a bottom-up bitmap, y is flipped so callers keep drawing in top-down device coordinates.
    // The clip rectangle below is then applied in those same coordinates.
    if (dc->bitmap != nullptr && dc->bitmap->bottomUp) {
        cairo_translate(cr, 0, dc->height);
        cairo_scale(cr, 1, -1);
    }
    cairo_rectangle(cr, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
    cairo_clip(cr);
    // A round clip region narrows the rectangle clip further. Its ellipse sizes are diameters, so
    // they are halved into radii.
    if (dc->state.hasClipRegion) {
        const Region& rg = dc->state.clipRegion;
        RoundedPath(cr, rg.box.left, rg.box.top, rg.box.right - rg.box.left, rg.box.bottom - rg.box.top,
                    rg.ellipseW / 2.0, rg.ellipseH / 2.0);
        cairo_clip(cr);
    }
    return cr;
}

void End(Dc* dc) {
    cairo_restore(dc->cr);
}

// quiet is above zero while a higher-level call records its own entry, so the primitives it uses
// are not logged a second time. Each record is tagged with the innermost control on the DC's
// control stack.
void Record(Dc* dc, uisim::DrawRecord r) {
    if (dc == nullptr || dc->quiet > 0 || !dc->recorder) return;
    r.ctl = dc->Control();
    dc->recorder->Add(std::move(r));
}

static bool SourceOf(Dc* dc, cairo_surface_t** surface, bool* flip, int* height, Bitmap** bitmap) {
    *bitmap = nullptr;
    *flip = false;
    if (dc == nullptr || dc->cr == nullptr) return false;
    // A memory DC reads its bitmap's own surface, and the placeholder yields nothing to read.
    // mark_dirty tells cairo that the pixel memory may have changed outside it, so later reads see
    // the current bits.
    if (dc->memory) {
        if (dc->bitmap == nullptr || dc->bitmap->placeholder) return false;
        *bitmap = dc->bitmap;
        *surface = dc->bitmap->surface;
        *flip = dc->bitmap->bottomUp;
        *height = dc->bitmap->height;
        cairo_surface_mark_dirty(*surface);
        return true;
    }
    *surface = cairo_get_target(dc->cr);
    *height = dc->height;
    // A window target is flushed so that pending cairo drawing reaches its pixels before they are
    // sampled.
    cairo_surface_flush(*surface);
    return true;
}

cairo_pattern_t* SourcePattern(Dc* dc, bool opaque) {
    cairo_surface_t* s = nullptr;
    bool flip = false;
    int h = 0;
    Bitmap* b = nullptr;
    if (!SourceOf(dc, &s, &flip, &h, &b)) return nullptr;
    cairo_pattern_t* p;
    // The opaque view reads the same pixels as RGB24, so the alpha channel is ignored. The pattern
    // keeps its own reference, which is why the view is released right away.
    if (opaque && b != nullptr) {
        cairo_surface_t* view = OpaqueView(b);
        p = cairo_pattern_create_for_surface(view);
        cairo_surface_destroy(view);
    } else {
        p = cairo_pattern_create_for_surface(s);
    }
    // The matrix maps y to h - y. A bottom-up bitmap's row 0 in memory is therefore read as its
    // bottom row.
    if (flip) {
        cairo_matrix_t m;
        cairo_matrix_init(&m, 1, 0, 0, -1, 0, h);
        cairo_pattern_set_matrix(p, &m);
    }
    return p;
}

static void ApplyPen(cairo_t* cr, const Pen* pen) {
    SetSource(cr, pen->colour);
    cairo_set_line_width(cr, pen->width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    // Dashes and dots are only applied to 1-pixel pens; wider pens draw solid. The dash setting
    // needs no reset, because End restores the cairo state.
    if (pen->style == PS_DASH && pen->width == 1) {
        const double d[] = {18, 6};
        cairo_set_dash(cr, d, 2, 0);
    } else if (pen->style == PS_DOT && pen->width == 1) {
        const double d[] = {3, 3};
        cairo_set_dash(cr, d, 2, 0);
    }
}

// A figure of the selected brush and pen in [l, r) x [t, b); ellipse 0: square.
static BOOL Figure(HDC hdc, int l, int t, int r, int b, int ew, int eh, uisim::DrawOp op) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return FALSE;
    // Swapped corners are put in order, so Rectangle(10, 10, 0, 0) draws the same figure as
    // Rectangle(0, 0, 10, 10).
    if (r < l) std::swap(l, r);
    if (b < t) std::swap(t, b);
    const Pen* pen = dc->state.pen;
    const Brush* brush = dc->state.brush;
    const bool outline = pen != nullptr && pen->style != PS_NULL;
    const bool filled = brush != nullptr && !brush->hollow;
    uisim::DrawRecord rec;
    rec.op = op;
    rec.rect = RECT{l, t, r, b};
    rec.ellipse = SIZE{ew, eh};
    rec.colour = outline ? Argb(pen->colour) : 0;
    rec.penWidth = outline ? static_cast<float>(pen->width) : 0.0f;
    rec.fill = filled ? Argb(brush->colour) : 0;
    Record(dc, rec);
    cairo_t* cr = Begin(dc);
    // A DC that draws nowhere still reports success, as does every drawing call here.
    if (cr == nullptr) return TRUE;
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    const int pw = outline ? pen->width : 0;
    // A normal pen's line is centred half a pixel in, so a 1-pixel outline of (0,0,10,10) lights
    // pixels 0 to 9. PS_INSIDEFRAME moves the centre in by half the pen width, which keeps the
    // whole line inside.
    const double inset = outline ? (pen->style == PS_INSIDEFRAME ? pw / 2.0 : 0.5) : 0.0;
    // Without an outline the fill is one pixel smaller, as GDI draws it.
    const double fr = outline ? r : r - 1;
    const double fb = outline ? b : b - 1;
    if (filled) {
        RoundedPath(cr, l, t, fr - l, fb - t, ew / 2.0, eh / 2.0);
        SetSource(cr, brush->colour);
        cairo_fill(cr);
    }
    // The outline is stroked after the fill, so it covers the fill's edge. Corner radii shrink by
    // the inset so that the rounded stroke follows the filled shape.
    if (outline && r - l > 0 && b - t > 0) {
        RoundedPath(cr, l + inset, t + inset, (r - l) - 2 * inset, (b - t) - 2 * inset, ew / 2.0 - inset,
                    eh / 2.0 - inset);
        ApplyPen(cr, pen);
        cairo_stroke(cr);
    }
    End(dc);
    return TRUE;
}

}  // namespace gdi

using namespace gdi;

extern "C" {

// The new DC has the 1x1 placeholder selected, so Begin refuses to draw until a real bitmap is
// selected. It gets its own recorder, unlike surface DCs, which share one passed in.
HDC CreateCompatibleDC(HDC) {
    auto* dc = new Dc;
    dc->memory = true;
    dc->placeholder = MakePlaceholder();
    if (dc->placeholder == nullptr) {
        delete dc;
        return nullptr;
    }
    dc->bitmap = dc->placeholder;
    dc->bitmap->selectedInto = dc;
    Hold(dc->bitmap);
    dc->width = dc->height = 1;
    dc->cr = cairo_create(dc->bitmap->surface);
    dc->state.clip = RECT{0, 0, 1, 1};
    dc->state.pen = StockPen(BLACK_PEN);
    dc->state.brush = StockBrush(WHITE_BRUSH);
    dc->state.font = nullptr;  // the default font, made on first need
    HoldState(dc->state);
    dc->recorder = std::make_shared<Recorder>();
    Register(dc);
    // Handles are Object pointers, so LookupDc can check them against the registry.
    return reinterpret_cast<HDC>(static_cast<Object*>(dc));
}

BOOL DeleteDC(HDC hdc) {
    Dc* dc = LookupDc(hdc);
    // Only memory DCs are deleted here. For any other DC this returns FALSE and leaves it alive.
    if (dc == nullptr || !dc->memory) return FALSE;
    DestroyDc(dc);
    return TRUE;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
    Dc* dc = LookupDc(hdc);
    Object* o = Lookup(object);
    if (dc == nullptr || o == nullptr) return nullptr;
    Object* old = nullptr;
    switch (o->kind) {
        case Kind::Pen:
            old = dc->state.pen;
            dc->state.pen = static_cast<Pen*>(o);
            break;
        case Kind::Brush:
            old = dc->state.brush;
            dc->state.brush = static_cast<Brush*>(o);
            break;
        case Kind::Font:
            // With no font selected, the default font is reported as the old one, so that a caller
            // selecting it back restores the same look.
            old = dc->state.font != nullptr ? dc->state.font : DefaultFont();
            dc->state.font = static_cast<Font*>(o);
            break;
        case Kind::Bitmap: {
            auto* b = static_cast<Bitmap*>(o);
            if (!dc->memory) return nullptr;
            // A bitmap already selected into another DC is refused, and so is any placeholder
            // other than this DC's own.
            if (b->selectedInto != nullptr && b->selectedInto != dc) return nullptr;
            if (b->placeholder && b != dc->placeholder) return nullptr;
            old = dc->bitmap;
            // Selecting the current bitmap again changes nothing and takes no further hold.
            if (old == b) return old;
            dc->bitmap->selectedInto = nullptr;
            dc->bitmap = b;
            b->selectedInto = dc;
            // The cairo context is rebuilt on the new surface. Clip and clip region reset to the
            // whole bitmap, because the old ones referred to the previous target.
            if (dc->cr != nullptr) cairo_destroy(dc->cr);
            dc->cr = cairo_create(b->surface);
            dc->width = b->width;
            dc->height = b->height;
            dc->state.clip = RECT{0, 0, b->width, b->height};
            dc->state.hasClipRegion = false;
            break;
        }
        case Kind::Region: {
            auto* rg = static_cast<Region*>(o);
            // A region is copied into the clip rather than held. The return value is its region
            // type, not an old object, and neither Hold nor Drop is reached.
            SelectClipRgn(hdc, reinterpret_cast<HRGN>(object));
            return reinterpret_cast<HGDIOBJ>(static_cast<LONG_PTR>(rg->ellipseW > 0 ? COMPLEXREGION : SIMPLEREGION));
        }
        case Kind::Dc:
            return nullptr;
    }
    // The new object is held before the old one is dropped. Reselecting the same pen or brush
    // therefore never lets its count reach zero in between.
    Hold(o);
    Drop(old);
    return old;
}

int SaveDC(HDC hdc) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return 0;
    // The copy in saved takes its own holds, and SaveDC returns the new depth. After the first
    // save it returns 1, which RestoreDC(1) maps back to index 0.
    dc->saved.push_back(dc->state);
    HoldState(dc->state);
    return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int saved) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return FALSE;
    const int depth = static_cast<int>(dc->saved.size());
    // A positive number n takes back the n-th save, and a negative one counts back from the
    // newest. With three saves, -1 gives index 2 and 1 gives index 0.
    int target = saved < 0 ? depth + saved : saved - 1;  // index of the state to take back
    if (target < 0 || target >= depth) return FALSE;
    DropState(dc->state);
    // The taken-back entry moves into the live state along with its holds, so only the entries
    // above it are dropped. The stack is then cut to end below it.
    dc->state = dc->saved[static_cast<std::size_t>(target)];
    for (int i = target + 1; i < depth; ++i) DropState(dc->saved[static_cast<std::size_t>(i)]);
    dc->saved.resize(static_cast<std::size_t>(target));
    return TRUE;
}

COLORREF SetTextColor(HDC hdc, COLORREF colour) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    COLORREF old = dc->state.text;
    // Only the RGB bytes are kept; the top byte is cleared.
    dc->state.text = colour & 0x00FFFFFF;
    return old;
}

COLORREF GetTextColor(HDC hdc) {
    Dc* dc = LookupDc(hdc);
    return dc == nullptr ? CLR_INVALID : dc->state.text;
}

COLORREF SetBkColor(HDC hdc, COLORREF colour) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    COLORREF old = dc->state.bk;
    dc->state.bk = colour & 0x00FFFFFF;
    return old;
}

COLORREF GetBkColor(HDC hdc) {
    Dc* dc = LookupDc(hdc);
    return dc == nullptr ? CLR_INVALID : dc->state.bk;
}

int SetBkMode(HDC hdc, int mode) {
    Dc* dc = LookupDc(hdc);
    // Any mode other than TRANSPARENT or OPAQUE fails with 0 and leaves the DC's mode unchanged.
    if (dc == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
    int old = dc->state.bkMode;
    dc->state.bkMode = mode;
    return old;
}

int GetBkMode(HDC hdc) {
    Dc* dc = LookupDc(hdc);
    return dc == nullptr ? 0 : dc->state.bkMode;
}

int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return ERROR;
    dc->state.clip = Intersect(dc->state.clip, RECT{left, top, right, bottom});
    RECT eff = Effective(dc);
    // The result reflects only the rectangle clip, even when a round clip region is also selected.
    return Empty(eff) ? NULLREGION : SIMPLEREGION;
}

int GetClipBox(HDC hdc, LPRECT rect) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr || rect == nullptr) return ERROR;
    RECT eff = Effective(dc);
    // A selected region's box is intersected in, and the region only counts as complex when it has
    // rounded corners.
    if (dc->state.hasClipRegion) eff = Intersect(eff, dc->state.clipRegion.box);
    *rect = eff;
    if (Empty(eff)) return NULLREGION;
    return dc->state.hasClipRegion && dc->state.clipRegion.ellipseW > 0 ? COMPLEXREGION : SIMPLEREGION;
}

int SelectClipRgn(HDC hdc, HRGN region) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return ERROR;
    if (region == nullptr) {
        dc->state.hasClipRegion = false;
        // Clearing the region restores a memory DC's clip to the whole bitmap, but leaves a window
        // DC's rectangle clip unchanged.
        dc->state.clip = dc->memory ? RECT{0, 0, dc->width, dc->height} : dc->state.clip;
        return SIMPLEREGION;
    }
    auto* rg = As<Region>(region, Kind::Region);
    if (rg == nullptr) return ERROR;
    // The region's fields are copied into the DC state, so later changes to the region object do
    // not affect this DC.
    dc->state.clipRegion.box = rg->box;
    dc->state.clipRegion.ellipseW = rg->ellipseW;
    dc->state.clipRegion.ellipseH = rg->ellipseH;
    dc->state.hasClipRegion = true;
    RECT box;
    return GetClipBox(hdc, &box);
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return FALSE;
    if (previous != nullptr) *previous = dc->state.pos;
    dc->state.pos = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return FALSE;
    const POINT from = dc->state.pos;
    dc->state.pos = POINT{x, y};
    const Pen* pen = dc->state.pen;
    if (pen == nullptr || pen->style == PS_NULL) return TRUE;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Line;
    rec.x1 = static_cast<float>(from.x);
    rec.y1 = static_cast<float>(from.y);
    rec.x2 = static_cast<float>(x);
    rec.y2 = static_cast<float>(y);
    rec.colour = Argb(pen->colour);
    rec.penWidth = static_cast<float>(pen->width);
    Record(dc, rec);
    // A zero-length line is recorded but not drawn, which also keeps the direction vector below
    // from dividing by zero.
    if (from.x == x && from.y == y) return TRUE;
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return TRUE;
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // Odd-width lines are centred on pixel centres; even widths already cover whole pixels from
    // corner coordinates.
    const double o = (pen->width % 2 == 1) ? 0.5 : 0.0;
    ApplyPen(cr, pen);
    if (pen->width == 1) {
        // Through the pixel centres, from the start pixel's near edge to the
        // end pixel's near edge: the end pixel stays out.
        const double dx = x - from.x;
        const double dy = y - from.y;
        const double len = std::sqrt(dx * dx + dy * dy);
        const double ux = dx / len * 0.5;
        const double uy = dy / len * 0.5;
        cairo_move_to(cr, from.x + o - ux, from.y + o - uy);
        cairo_line_to(cr, x + o - ux, y + o - uy);
    } else {
        // A wider pen is geometric: round ends around both points.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_move_to(cr, from.x + o, from.y + o);
        cairo_line_to(cr, x + o, y + o);
    }
    cairo_stroke(cr);
    End(dc);
    return TRUE;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
    return Figure(hdc, left, top, right, bottom, 0, 0, uisim::DrawOp::Rect);
}

BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int width, int height) {
    // Negative corner sizes are treated as 0, which gives square corners.
    return Figure(hdc, left, top, right, bottom, std::max(width, 0), std::max(height, 0), uisim::DrawOp::RoundRect);
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH hbrush) {
    Dc* dc = LookupDc(hdc);
    auto* brush = As<Brush>(hbrush, Kind::Brush);
    if (dc == nullptr || rect == nullptr || brush == nullptr) return 0;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Fill;
    rec.rect = *rect;
    rec.colour = brush->hollow ? 0 : Argb(brush->colour);
    Record(dc, rec);
    // A hollow brush or empty rectangle is still recorded, with colour 0 for hollow, but nothing
    // is painted.
    if (brush->hollow || Empty(*rect)) return 1;
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return 1;
    cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    SetSource(cr, brush->colour);
    // SOURCE replaces the pixels, alpha included, instead of blending over them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_fill(cr);
    End(dc);
    return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH hbrush) {
    Dc* dc = LookupDc(hdc);
    auto* brush = As<Brush>(hbrush, Kind::Brush);
    if (dc == nullptr || rect == nullptr || brush == nullptr) return 0;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Rect;
    rec.rect = *rect;
    rec.colour = Argb(brush->colour);
    rec.penWidth = 1;
    Record(dc, rec);
    if (brush->hollow || Empty(*rect)) return 1;
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return 1;
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // A 1-pixel stroke on the half-pixel inset path lights exactly the outermost ring of pixels
    // inside the rectangle.
    cairo_rectangle(cr, rect->left + 0.5, rect->top + 0.5, rect->right - rect->left - 1.0,
                    rect->bottom - rect->top - 1.0);
    SetSource(cr, brush->colour);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    End(dc);
    return 1;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr || dc->cr == nullptr || x < 0 || y < 0 || x >= dc->width || y >= dc->height)
        return CLR_INVALID;
    cairo_surface_t* s = cairo_get_target(dc->cr);
    if (cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE) return CLR_INVALID;
    cairo_surface_flush(s);
    // Rows of a bottom-up bitmap are stored from the bottom, so y is mirrored to find the memory
    // row.
    int row = (dc->bitmap != nullptr && dc->bitmap->bottomUp) ? dc->height - 1 - y : y;
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    std::uint32_t px;
    __builtin_memcpy(&px, data + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(x) * 4, 4);
    const unsigned a = px >> 24;
    // The stored pixels are premultiplied, so each channel is divided by alpha with rounding and
    // clamped to 255. With a = 128 and c = 64, (64*255 + 64)/128 gives 128; a fully transparent
    // pixel reads as black.
    auto un = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
    return RGB(un((px >> 16) & 0xFF), un((px >> 8) & 0xFF), un(px & 0xFF));
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return CLR_INVALID;
    cairo_rectangle(cr, x, y, 1, 1);
    SetSource(cr, colour);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_fill(cr);
    End(dc);
    // The return value is the requested colour without its top byte, not the pixel read back from
    // the surface.
    return colour & 0x00FFFFFF;
}

static BOOL Blit(HDC dest, int x, int y, int w, int h, HDC source, int sx, int sy, int sw, int sh, bool over,
                 bool opaque, BYTE alpha, cairo_filter_t filter) {
    Dc* dd = LookupDc(dest);
    Dc* sd = LookupDc(source);
    // Zero or negative sizes on either side fail before anything is recorded.
    if (dd == nullptr || sd == nullptr || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return FALSE;
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Blit;
    rec.rect = RECT{x, y, x + w, y + h};
    rec.src = RECT{sx, sy, sx + sw, sy + sh};
    rec.fade = alpha;
    rec.alpha = over && !opaque;
    Record(dd, rec);
    // The source pattern is made before Begin, so it is released on every path below, including
    // when the destination draws nowhere.
    cairo_pattern_t* p = SourcePattern(sd, opaque);
    if (p == nullptr) return FALSE;
    cairo_t* cr = Begin(dd);
    if (cr == nullptr) {
        cairo_pattern_destroy(p);
        return TRUE;
    }
    cairo_matrix_t base;
    cairo_pattern_get_matrix(p, &base);
    cairo_matrix_t m;
    cairo_matrix_init_identity(&m);
    // Cairo's matrix functions prepend, so a destination point u maps to sx + (u - x) * sw / w.
    // With x = 10, w = 20, sx = 0 and sw = 40, u = 20 reads source x 20. The pattern's own flip
    // matrix is applied after this.
    cairo_matrix_translate(&m, sx, sy);
    cairo_matrix_scale(&m, static_cast<double>(sw) / w, static_cast<double>(sh) / h);
    cairo_matrix_translate(&m, -x, -y);
    cairo_matrix_t full;
    cairo_matrix_multiply(&full, &m, &base);
    cairo_pattern_set_matrix(p, &full);
    cairo_pattern_set_filter(p, filter);
    // PAD repeats edge pixels, so filtering at the source's border samples the edge colour instead
    // of transparent black.
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    // The clip confines painting to the destination rectangle, because paint would otherwise cover
    // the whole clip area.
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_set_source(cr, p);
    // Without blending, SOURCE copies the pixels outright. With blending, the constant alpha
    // scales the source before it is composited over the destination.
    if (over) {
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_paint_with_alpha(cr, alpha / 255.0);
    } else {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
    }
    End(dd);
    cairo_pattern_destroy(p);
    return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop) {
    // Only a plain copy is supported, and any other raster operation fails.
    if (rop != SRCCOPY) return FALSE;
    return Blit(dest, x, y, width, height, source, sx, sy, width, height, false, false, 255, CAIRO_FILTER_NEAREST);
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh,
                DWORD rop) {
    if (rop != SRCCOPY) return FALSE;
    return Blit(dest, x, y, width, height, source, sx, sy, sw, sh, false, false, 255, CAIRO_FILTER_NEAREST);
}

BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend) {
    if (blend.BlendOp != AC_SRC_OVER) return FALSE;
    // Without AC_SRC_ALPHA the source's alpha bytes are ignored, and its pixels are treated as
    // opaque.
    return Blit(dest, x, y, width, height, source, sx, sy, sw, sh, true, (blend.AlphaFormat & AC_SRC_ALPHA) == 0,
                blend.SourceConstantAlpha, CAIRO_FILTER_GOOD);
}

// Drawing calls here finish before they return, so there is nothing left to flush.
BOOL GdiFlush() { return TRUE; }

}  // extern "C"
