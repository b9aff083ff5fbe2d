// gdi32 objects: the table of live handles, stock objects, pens, brushes,
// bitmaps (DIB sections) and regions.
#include "gdi_internal.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace gdi {
namespace {

// Holds the addresses of all registered objects. A handle is the object's own address, and only
// addresses in this set count as live.
struct Table {
    std::mutex lock;
    std::unordered_set<const void*> live;
};

// Allocated once and never destroyed, so Lookup and Unregister keep working even during static
// destruction.
Table& T() {
    static auto* t = new Table;
    return *t;
}

}  // namespace

void Register(Object* o) {
    std::lock_guard<std::mutex> g(T().lock);
    T().live.insert(o);
}

// Null, unknown or already unregistered handles give nullptr; only a registered address is cast
// back to an Object.
Object* Lookup(const void* handle) {
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(T().lock);
    if (T().live.count(handle) == 0) return nullptr;
    return static_cast<Object*>(const_cast<void*>(handle));
}

Dc* LookupDc(HDC dc) { return As<Dc>(dc, Kind::Dc); }

void Unregister(Object* o) {
    std::lock_guard<std::mutex> g(T().lock);
    T().live.erase(o);
}

// Builds the three stock pens once, in a thread-safe way, and registers them so Lookup accepts
// them; the stock flag makes DeleteObject leave them alive. Pens are indexed from WHITE_PEN, so
// NULL_PEN maps to pens[2], the PS_NULL pen. Values outside WHITE_PEN..NULL_PEN give nullptr.
Pen* StockPen(int which) {
    static Pen* pens[3] = {};
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 3; ++i) {
            pens[i] = new Pen;
            pens[i]->stock = true;
            Register(pens[i]);
        }
        pens[0]->colour = RGB(255, 255, 255);
        pens[1]->colour = 0;
        pens[2]->style = PS_NULL;
    });
    if (which < WHITE_PEN || which > NULL_PEN) return nullptr;
    return pens[which - WHITE_PEN];
}

// The six stock brushes are indexed directly by the constant, so WHITE_BRUSH is slot 0 and
// NULL_BRUSH is slot 5. Slot 4 and NULL_BRUSH both have colour 0, and only NULL_BRUSH is hollow.
Brush* StockBrush(int which) {
    static Brush* brushes[6] = {};
    static std::once_flag once;
    std::call_once(once, [] {
        const COLORREF c[6] = {RGB(255, 255, 255), RGB(192, 192, 192), RGB(128, 128, 128), RGB(64, 64, 64), 0, 0};
        for (int i = 0; i < 6; ++i) {
            brushes[i] = new Brush;
            brushes[i]->stock = true;
            brushes[i]->colour = c[i];
            Register(brushes[i]);
        }
        brushes[NULL_BRUSH]->hollow = true;
    });
    if (which < WHITE_BRUSH || which > NULL_BRUSH) return nullptr;
    return brushes[which];
}

// The cairo surface wraps `bits` without owning them, so the surface is destroyed before the
// buffer is freed.
Bitmap::~Bitmap() {
    if (surface != nullptr) cairo_surface_destroy(surface);
    std::free(bits);
}

static Bitmap* MakeBitmap(int width, int height, bool bottomUp);

// When the list has reached kMaxRecords, the oldest kMaxRecords / 2 records are erased before the
// push. With a limit of 1000, a full list drops to 500 and then holds 501.
void Recorder::Add(uisim::DrawRecord r) {
    std::lock_guard<std::mutex> g(lock);
    if (records.size() >= kMaxRecords) {
        // A program that runs for hours is not a test that reads its list:
        // keep the newer half.
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(kMaxRecords / 2));
    }
    records.push_back(std::move(r));
}

// The sign of height follows the DIB convention that MakeBitmap reads: positive for bottom-up,
// negative for top-down. For example, NewBitmap(4, 3, false) passes -3. Only the magnitude becomes
// the size.
Bitmap* NewBitmap(int width, int height, bool bottomUp) { return MakeBitmap(width, bottomUp ? height : -height, bottomUp); }

// Rejects a width of zero or less, a zero height, and any side over 16384. Rows start zeroed
// (transparent black), the stride comes from cairo for ARGB32, and the cairo surface draws
// straight into that buffer. Only a fully built bitmap is registered; the failure paths delete an
// object that was never registered.
static Bitmap* MakeBitmap(int width, int height, bool bottomUp) {
    if (width <= 0 || height == 0 || width > 16384 || std::abs(height) > 16384) return nullptr;
    auto* b = new Bitmap;
    b->width = width;
    b->height = std::abs(height);
    b->bottomUp = bottomUp;
    b->stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    b->bits = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(b->stride) * b->height, 1));
    if (b->bits == nullptr) {
        delete b;
        return nullptr;
    }
    b->surface = cairo_image_surface_create_for_data(b->bits, CAIRO_FORMAT_ARGB32, b->width, b->height, b->stride);
    if (cairo_surface_status(b->surface) != CAIRO_STATUS_SUCCESS) {
        delete b;
        return nullptr;
    }
    Register(b);
    return b;
}

// Creates a second, RGB24 surface over the same bits, so the alpha byte is ignored when drawing
// opaquely. The flush makes pending cairo drawing land in the bits first. The caller owns the
// returned surface.
cairo_surface_t* OpaqueView(Bitmap* b) {
    cairo_surface_flush(b->surface);
    return cairo_image_surface_create_for_data(b->bits, CAIRO_FORMAT_RGB24, b->width, b->height, b->stride);
}

// Makes a registered 1x1 bitmap marked stock, so DeleteObject leaves it alive; FreePlaceholder is
// what unregisters and deletes it.
Bitmap* MakePlaceholder() {
    auto* b = MakeBitmap(1, 1, false);
    if (b != nullptr) {
        b->placeholder = true;
        b->stock = true;
    }
    return b;
}

void FreePlaceholder(Bitmap* b) {
    if (b == nullptr) return;
    Unregister(b);
    delete b;
}

}  // namespace gdi

using namespace gdi;

extern "C" {

// Brush constants are checked before pen constants. Both fonts come from DefaultFont, and any
// other value gives nullptr.
HGDIOBJ GetStockObject(int object) {
    if (object >= WHITE_BRUSH && object <= NULL_BRUSH) return StockBrush(object);
    if (object >= WHITE_PEN && object <= NULL_PEN) return StockPen(object);
    if (object == SYSTEM_FONT || object == DEFAULT_GUI_FONT) return DefaultFont();
    return nullptr;
}

// Only the five listed styles are accepted. Widths below 1 become 1. The colour's top byte is
// cleared so that only red, green and blue remain.
HPEN CreatePen(int style, int width, COLORREF colour) {
    if (style != PS_SOLID && style != PS_DASH && style != PS_DOT && style != PS_NULL && style != PS_INSIDEFRAME) {
        return nullptr;
    }
    auto* p = new Pen;
    p->style = style;
    p->width = width < 1 ? 1 : width;
    p->colour = colour & 0x00FFFFFF;
    Register(p);
    return reinterpret_cast<HPEN>(static_cast<Object*>(p));
}

HBRUSH CreateSolidBrush(COLORREF colour) {
    auto* b = new Brush;
    b->colour = colour & 0x00FFFFFF;
    Register(b);
    return reinterpret_cast<HBRUSH>(static_cast<Object*>(b));
}

// DCs cannot be deleted here. A stock object reports success but stays alive, so shared stock
// handles remain valid.
BOOL DeleteObject(HGDIOBJ object) {
    Object* o = Lookup(object);
    if (o == nullptr || o->kind == Kind::Dc) return FALSE;
    if (o->stock) return TRUE;
    if (o->selected > 0) return FALSE;  // still in a DC: Windows refuses too
    Unregister(o);
    delete o;
    return TRUE;
}

// Unknown handles give 0. A DC is reported as a memory DC or a plain DC according to its memory
// flag.
DWORD GetObjectType(HGDIOBJ object) {
    Object* o = Lookup(object);
    if (o == nullptr) return 0;
    switch (o->kind) {
        case Kind::Pen: return OBJ_PEN;
        case Kind::Brush: return OBJ_BRUSH;
        case Kind::Font: return OBJ_FONT;
        case Kind::Bitmap: return OBJ_BITMAP;
        case Kind::Region: return OBJ_REGION;
        case Kind::Dc: return static_cast<Dc*>(o)->memory ? OBJ_MEMDC : OBJ_DC;
    }
    return 0;
}

// Fonts copy their LOGFONTW. Bitmaps describe a 32-bpp single-plane image whose bmBits point at
// the live pixels. A null `out` only reports the size needed, a buffer too small gives 0, and
// other kinds give 0.
int GetObjectW(HGDIOBJ object, int bytes, LPVOID out) {
    Object* o = Lookup(object);
    if (o == nullptr) return 0;
    if (o->kind == Kind::Font) {
        if (out == nullptr) return sizeof(LOGFONTW);
        if (bytes < static_cast<int>(sizeof(LOGFONTW))) return 0;
        std::memcpy(out, &static_cast<Font*>(o)->logfont, sizeof(LOGFONTW));
        return sizeof(LOGFONTW);
    }
    if (o->kind == Kind::Bitmap) {
        auto* b = static_cast<Bitmap*>(o);
        BITMAP bm{};
        bm.bmWidth = b->width;
        bm.bmHeight = b->height;
        bm.bmWidthBytes = b->stride;
        bm.bmPlanes = 1;
        bm.bmBitsPixel = 32;
        bm.bmBits = b->bits;
        if (out == nullptr) return sizeof(BITMAP);
        // A buffer big enough for a DIBSECTION gets one. biHeight is positive for a bottom-up
        // bitmap and negative for a top-down one, matching how CreateDIBSection reads it.
        if (bytes >= static_cast<int>(sizeof(DIBSECTION))) {
            DIBSECTION ds{};
            ds.dsBm = bm;
            ds.dsBmih.biSize = sizeof(BITMAPINFOHEADER);
            ds.dsBmih.biWidth = b->width;
            ds.dsBmih.biHeight = b->bottomUp ? b->height : -b->height;
            ds.dsBmih.biPlanes = 1;
            ds.dsBmih.biBitCount = 32;
            ds.dsBmih.biSizeImage = static_cast<DWORD>(b->stride * b->height);
            std::memcpy(out, &ds, sizeof ds);
            return sizeof ds;
        }
        if (bytes < static_cast<int>(sizeof(BITMAP))) return 0;
        std::memcpy(out, &bm, sizeof bm);
        return sizeof bm;
    }
    return 0;
}

// Accepts only uncompressed, 32-bpp, single-plane RGB with no file section. *bits is cleared
// first, so it stays null on every failure. A positive biHeight of 8 makes a bottom-up bitmap with
// its last row stored first, while -8 gives top-down.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
    if (bits != nullptr) *bits = nullptr;
    if (info == nullptr || usage != DIB_RGB_COLORS || section != nullptr ||
        info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) || info->bmiHeader.biBitCount != 32 ||
        info->bmiHeader.biCompression != BI_RGB || info->bmiHeader.biPlanes != 1) {
        return nullptr;
    }
    Bitmap* b = MakeBitmap(info->bmiHeader.biWidth, info->bmiHeader.biHeight, info->bmiHeader.biHeight > 0);
    if (b == nullptr) return nullptr;
    if (bits != nullptr) *bits = b->bits;
    return reinterpret_cast<HBITMAP>(static_cast<Object*>(b));
}

// Always makes a top-down bitmap; the DC argument is never read.
HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
    Bitmap* b = MakeBitmap(width, -height, false);
    if (b == nullptr) return nullptr;
    return reinterpret_cast<HBITMAP>(static_cast<Object*>(b));
}

HRGN CreateRectRgn(int left, int top, int right, int bottom) { return CreateRoundRectRgn(left, top, right, bottom, 0, 0); }

HRGN CreateRectRgnIndirect(const RECT* rect) {
    if (rect == nullptr) return nullptr;
    return CreateRectRgn(rect->left, rect->top, rect->right, rect->bottom);
}

// The box is normalised so that left <= right and top <= bottom; (10, 5, 2, 1) becomes {2, 1, 10,
// 5}. Negative ellipse sizes read as 0, and if either size is 0 both are cleared, which makes a
// plain rectangle.
HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int width, int height) {
    auto* r = new Region;
    r->box = RECT{left < right ? left : right, top < bottom ? top : bottom, left < right ? right : left,
                  top < bottom ? bottom : top};
    r->ellipseW = width > 0 ? width : 0;
    r->ellipseH = height > 0 ? height : 0;
    if (r->ellipseW == 0 || r->ellipseH == 0) r->ellipseW = r->ellipseH = 0;
    Register(r);
    return reinterpret_cast<HRGN>(static_cast<Object*>(r));
}

// An empty box gives NULLREGION, a rounded one COMPLEXREGION, and anything else SIMPLEREGION. The
// box is copied out even when it is empty.
int GetRgnBox(HRGN region, LPRECT rect) {
    auto* r = As<Region>(region, Kind::Region);
    if (r == nullptr || rect == nullptr) return ERROR;
    *rect = r->box;
    if (r->box.left >= r->box.right || r->box.top >= r->box.bottom) return NULLREGION;
    return r->ellipseW > 0 ? COMPLEXREGION : SIMPLEREGION;
}

}  // extern "C"
