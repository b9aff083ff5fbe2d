// gdi32's objects and device contexts, shared by its sources.
#pragma once

#include <windows.h>

#include <cairo.h>

#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "uisim/gdi_harness.h"

namespace gdi {

enum class Kind { Pen, Brush, Font, Bitmap, Region, Dc };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    bool stock = false;
    int selected = 0;  // how many DCs (and saved states) hold it
};

struct Pen : Object {
    Pen() : Object(Kind::Pen) {}
    int style = PS_SOLID;
    int width = 1;
    COLORREF colour = 0;
};

struct Brush : Object {
    Brush() : Object(Kind::Brush) {}
    bool hollow = false;
    COLORREF colour = 0;
};

struct Font : Object {
    Font() : Object(Kind::Font) {}
    ~Font() override;
    LOGFONTW logfont{};
    cairo_scaled_font_t* scaled = nullptr;
    cairo_scaled_font_t* fallback = nullptr;  // a CJK face of the same size, made on first need
    double ascent = 0;
    double descent = 0;
    double lineHeight = 0;  // cairo's height: ascent + descent + line gap
    double em = 0;          // pixel size of the em
    int index = -1;         // the paint manager's index (gdirender::SetFontIndex)
};

struct Bitmap : Object {
    Bitmap() : Object(Kind::Bitmap) {}
    ~Bitmap() override;
    cairo_surface_t* surface = nullptr;  // ARGB32 over `bits`
    unsigned char* bits = nullptr;       // owned
    int width = 0;
    int height = 0;
    int stride = 0;
    bool bottomUp = false;
    bool placeholder = false;  // the 1 x 1 bitmap of a new memory DC: takes no drawing
    struct Dc* selectedInto = nullptr;
};

struct Region : Object {
    Region() : Object(Kind::Region) {}
    RECT box{};
    int ellipseW = 0;  // 0: a plain rectangle
    int ellipseH = 0;
};

struct Recorder {
    static constexpr std::size_t kMaxRecords = uisim::kDrawListLimit;
    std::mutex lock;
    std::vector<uisim::DrawRecord> records;
    void Add(uisim::DrawRecord r);
};

struct DcState {
    Pen* pen = nullptr;
    Brush* brush = nullptr;
    Font* font = nullptr;
    COLORREF text = 0;
    COLORREF bk = 0xFFFFFF;
    int bkMode = OPAQUE;
    POINT pos{};
    RECT clip{};           // intersection of the clip rectangles (device coordinates)
    Region clipRegion{};   // a selected round clip region (ellipseW 0: none)
    bool hasClipRegion = false;
};

struct Dc : Object {
    Dc() : Object(Kind::Dc) {}
    ~Dc() override;
    bool memory = false;
    HWND window = nullptr;      // a window surface's DC
    bool wholeWindow = false;   // GetDC rather than BeginPaint
    RECT paint{};               // a window DC's paint rectangle
    cairo_t* cr = nullptr;      // null while nothing drawable is selected
    int width = 0;              // the target's size
    int height = 0;
    Bitmap* bitmap = nullptr;   // memory DC: the selected bitmap
    Bitmap* placeholder = nullptr;
    DcState state;
    std::vector<DcState> saved;
    std::shared_ptr<Recorder> recorder;
    std::vector<const void*> controls;  // BeginControl stack
    int quiet = 0;  // > 0 while a higher-level draw records for itself
    const void* Control() const { return controls.empty() ? nullptr : controls.back(); }
};

// Live objects: handles are checked against these.
void Register(Object* o);
void Unregister(Object* o);
Object* Lookup(const void* handle);
Dc* LookupDc(HDC dc);
template <class T>
T* As(const void* handle, Kind k) {
    Object* o = Lookup(handle);
    return (o != nullptr && o->kind == k) ? static_cast<T*>(o) : nullptr;
}

// A zeroed 32-bpp bitmap (registered), or null for a bad size.
Bitmap* NewBitmap(int width, int height, bool bottomUp);

Pen* StockPen(int which);
Brush* StockBrush(int which);
Font* DefaultFont();
Font* MakeFont(const LOGFONTW& logfont);  // registered, or null

// A DC on a target surface (window surfaces); takes a reference to it.
Dc* MakeSurfaceDc(cairo_surface_t* surface, int width, int height, const RECT& clip, std::shared_ptr<Recorder> rec);
void DestroyDc(Dc* dc);

// Resets the cairo context for a drawing call: identity (or the bottom-up
// flip), the DC's clip. Returns null when the DC draws nowhere.
cairo_t* Begin(Dc* dc);
void End(Dc* dc);

// Recording helper: adds a record with the DC's current control, unless a
// higher-level draw is recording for itself.
void Record(Dc* dc, uisim::DrawRecord r);

inline DWORD Argb(COLORREF c) {
    return 0xFF000000u | (static_cast<DWORD>(GetRValue(c)) << 16) | (static_cast<DWORD>(GetGValue(c)) << 8) |
           GetBValue(c);
}
inline void SetSource(cairo_t* cr, COLORREF c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0, alpha);
}
inline void SetSourceArgb(cairo_t* cr, DWORD argb) {
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                          ((argb >> 24) & 0xFF) / 255.0);
}

// UTF-16 to UTF-8 (lone surrogates become U+FFFD); count -1: up to the NUL.
std::string Utf8(const WCHAR* text, int count);

// Text in a font: the advance width of a UTF-8 string, and drawing it with
// its cell's top at (x, y).
double TextWidth(Font* font, const std::string& utf8);
void ShowText(cairo_t* cr, Font* font, double x, double top, const std::string& utf8);

// A pattern reading the DC's target (for blits), its y flipped for
// bottom-up bitmaps; `opaque` ignores the alpha channel. Null when the DC
// has nothing to read.
cairo_pattern_t* SourcePattern(Dc* dc, bool opaque);
cairo_surface_t* OpaqueView(Bitmap* b);  // RGB24 over the same pixels (caller destroys)

}  // namespace gdi
