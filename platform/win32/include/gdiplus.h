// GDI+ of the stand-in: the flat subset the control panel's controls draw
// with, on the same cairo context as the device context it is made for
// (library gdi32).
//
// Angles are degrees clockwise from +x (y pointing down). Pens have flat
// caps. Colours are ARGB (Color::GetValue); a brush's alpha is applied as
// opacity.
#pragma once

#include "windows.h"

namespace Gdiplus {

typedef float REAL;

// Status codes returned by the calls below. The inline setters of Pen, SolidBrush and StringFormat
// always return Ok; their getters return InvalidParameter only for a null out-pointer.
enum Status {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    FontFamilyNotFound = 14,
    GdiplusNotInitialized = 18,
};

// The member defaults make a default-constructed input ask for version 1, the one version
// GdiplusStartup accepts, so callers normally only take its address.
struct GdiplusStartupInput {
    UINT GdiplusVersion = 1;
    void* DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};

struct GdiplusStartupOutput {
    void* NotificationHook = nullptr;
    void* NotificationUnhook = nullptr;
};

// Version 1 only; the token is given back to GdiplusShutdown. Startups nest.
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
void GdiplusShutdown(ULONG_PTR token);

typedef DWORD ARGB;

// One 32-bit ARGB value: alpha in bits 24-31, red in 16-23, green in 8-15, blue in 0-7. Example:
// Color(10, 20, 30) has alpha 255 and stores 0xFF0A141E.
class Color {
public:
    // Opaque black: alpha 255, all colour channels 0.
    Color() : argb_(0xFF000000u) {}
    Color(BYTE r, BYTE g, BYTE b) : argb_(MakeARGB(255, r, g, b)) {}
    Color(BYTE a, BYTE r, BYTE g, BYTE b) : argb_(MakeARGB(a, r, g, b)) {}
    // Explicit, so a bare integer never becomes a Color by implicit conversion; write
    // Color(0x80FF0000) to pass a packed value.
    explicit Color(ARGB argb) : argb_(argb) {}
    // Each getter shifts its channel into the low byte, and the BYTE cast drops the higher
    // channels.
    BYTE GetA() const { return static_cast<BYTE>(argb_ >> 24); }
    BYTE GetR() const { return static_cast<BYTE>(argb_ >> 16); }
    BYTE GetG() const { return static_cast<BYTE>(argb_ >> 8); }
    BYTE GetB() const { return static_cast<BYTE>(argb_); }
    BYTE GetAlpha() const { return GetA(); }
    BYTE GetRed() const { return GetR(); }
    BYTE GetGreen() const { return GetG(); }
    BYTE GetBlue() const { return GetB(); }
    ARGB GetValue() const { return argb_; }
    void SetValue(ARGB argb) { argb_ = argb; }
    // Each byte is widened to the unsigned ARGB before shifting. Otherwise a would be promoted to
    // int, and a << 24 with a = 255 would overflow a signed int.
    static ARGB MakeARGB(BYTE a, BYTE r, BYTE g, BYTE b) {
        return (static_cast<ARGB>(a) << 24) | (static_cast<ARGB>(r) << 16) | (static_cast<ARGB>(g) << 8) | b;
    }

private:
    ARGB argb_;
};

class PointF {
public:
    PointF() : X(0), Y(0) {}
    PointF(REAL x, REAL y) : X(x), Y(y) {}
    REAL X;
    REAL Y;
};

// Right and bottom are computed as X + Width and Y + Height with no normalising. A negative width
// gives a right edge left of X, for example X 10 and Width -4 give right 6.
class RectF {
public:
    RectF() : X(0), Y(0), Width(0), Height(0) {}
    RectF(REAL x, REAL y, REAL width, REAL height) : X(x), Y(y), Width(width), Height(height) {}
    REAL GetLeft() const { return X; }
    REAL GetTop() const { return Y; }
    REAL GetRight() const { return X + Width; }
    REAL GetBottom() const { return Y + Height; }
    REAL X;
    REAL Y;
    REAL Width;
    REAL Height;
};

// Integer rectangle with the same X, Y, Width, Height layout as RectF but without edge getters.
class Rect {
public:
    Rect() : X(0), Y(0), Width(0), Height(0) {}
    Rect(INT x, INT y, INT width, INT height) : X(x), Y(y), Width(width), Height(height) {}
    INT X;
    INT Y;
    INT Width;
    INT Height;
};

enum Unit { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2, UnitPoint = 3 };

enum SmoothingMode {
    SmoothingModeInvalid = -1,
    SmoothingModeDefault = 0,
    SmoothingModeHighSpeed = 1,
    SmoothingModeHighQuality = 2,
    SmoothingModeNone = 3,
    SmoothingModeAntiAlias = 4,
};

enum TextRenderingHint {
    TextRenderingHintSystemDefault = 0,
    TextRenderingHintSingleBitPerPixelGridFit = 1,
    TextRenderingHintSingleBitPerPixel = 2,
    TextRenderingHintAntiAliasGridFit = 3,
    TextRenderingHintAntiAlias = 4,
    TextRenderingHintClearTypeGridFit = 5,
};

enum InterpolationMode {
    InterpolationModeInvalid = -1,
    InterpolationModeDefault = 0,
    InterpolationModeLowQuality = 1,
    InterpolationModeHighQuality = 2,
    InterpolationModeBilinear = 3,
    InterpolationModeBicubic = 4,
    InterpolationModeNearestNeighbor = 5,
    InterpolationModeHighQualityBilinear = 6,
    InterpolationModeHighQualityBicubic = 7,
};

enum LineCap { LineCapFlat = 0, LineCapSquare = 1, LineCapRound = 2 };

enum StringAlignment { StringAlignmentNear = 0, StringAlignmentCenter = 1, StringAlignmentFar = 2 };

// Bit values, meant to be combined with | into the INT that StringFormat keeps. They are not in
// ascending order: NoWrap is 0x1000 and LineLimit 0x2000.
enum StringFormatFlags {
    StringFormatFlagsNoFitBlackBox = 0x00000004,
    StringFormatFlagsLineLimit = 0x00002000,
    StringFormatFlagsNoWrap = 0x00001000,
    StringFormatFlagsNoClip = 0x00004000,
};

enum FontStyle { FontStyleRegular = 0, FontStyleBold = 1, FontStyleItalic = 2, FontStyleUnderline = 4 };

// The protected constructor lets only derived brushes be created. The virtual destructor lets a
// SolidBrush be deleted through a Brush pointer.
class Brush {
public:
    virtual ~Brush() = default;
    Status GetLastStatus() const { return Ok; }

protected:
    Brush() = default;
};

class SolidBrush : public Brush {
public:
    explicit SolidBrush(const Color& colour) : colour_(colour) {}
    // A null out-pointer returns InvalidParameter and leaves nothing written; otherwise the stored
    // colour is copied out.
    Status GetColor(Color* colour) const {
        if (colour == nullptr) return InvalidParameter;
        *colour = colour_;
        return Ok;
    }
    Status SetColor(const Color& colour) {
        colour_ = colour;
        return Ok;
    }

private:
    Color colour_;
};

// Keeps its colour and width exactly as given; SetWidth does not check the value, so a zero or
// negative width is stored unchanged.
class Pen {
public:
    Pen(const Color& colour, REAL width = 1.0f) : colour_(colour), width_(width) {}
    Status SetStartCap(LineCap cap) {
        start_ = cap;
        return Ok;
    }
    Status SetEndCap(LineCap cap) {
        end_ = cap;
        return Ok;
    }
    Status SetColor(const Color& colour) {
        colour_ = colour;
        return Ok;
    }
    Status SetWidth(REAL width) {
        width_ = width;
        return Ok;
    }
    Status GetColor(Color* colour) const {
        if (colour == nullptr) return InvalidParameter;
        *colour = colour_;
        return Ok;
    }
    REAL GetWidth() const { return width_; }
    LineCap GetStartCap() const { return start_; }
    LineCap GetEndCap() const { return end_; }
    Status GetLastStatus() const { return Ok; }

private:
    Color colour_;
    REAL width_;
    LineCap start_ = LineCapFlat;
    LineCap end_ = LineCapFlat;
};

// The GDI font of a device context, as GDI+ draws it (the same face, pixel
// size and style).
class Font {
public:
    Font(HDC dc, HFONT font);
    Font(HDC dc, const LOGFONTW* logfont);
    // Copying is deleted because each Font owns its font_ copy; two Fonts holding the same handle
    // would both own it.
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    ~Font();
    Status GetLastStatus() const { return status_; }
    // True only while construction left status_ at Ok.
    BOOL IsAvailable() const { return status_ == Ok; }
    REAL GetSize() const;
    // The stand-in's own font object, used by Graphics.
    HFONT GetNativeHandle() const { return font_; }

private:
    HFONT font_ = nullptr;  // a copy the Font owns
    Status status_ = Ok;
};

class StringFormat {
public:
    explicit StringFormat(INT flags = 0) : flags_(flags) {}
    // Not explicit, so a returned const StringFormat* converts into an editable copy, as in
    // StringFormat f(StringFormat::GenericTypographic()). A null pointer gives the defaults: flags
    // 0, near alignments, not typographic.
    StringFormat(const StringFormat* format)
        : flags_(format ? format->flags_ : 0),
          align_(format ? format->align_ : StringAlignmentNear),
          lineAlign_(format ? format->lineAlign_ : StringAlignmentNear),
          typographic_(format ? format->typographic_ : false) {}
    StringFormat(const StringFormat&) = default;
    StringFormat& operator=(const StringFormat&) = default;
    // No padding around the text, no clipping to the layout rectangle.
    static const StringFormat* GenericTypographic();
    static const StringFormat* GenericDefault();
    Status SetAlignment(StringAlignment align) {
        align_ = align;
        return Ok;
    }
    Status SetLineAlignment(StringAlignment align) {
        lineAlign_ = align;
        return Ok;
    }
    // Replaces the whole flag set instead of adding to it. Keep earlier bits by passing
    // GetFormatFlags() | newFlag.
    Status SetFormatFlags(INT flags) {
        flags_ = flags;
        return Ok;
    }
    StringAlignment GetAlignment() const { return align_; }
    StringAlignment GetLineAlignment() const { return lineAlign_; }
    INT GetFormatFlags() const { return flags_; }
    // No public setter changes this value; it comes only from copying another format, for example
    // the one GenericTypographic returns.
    bool IsTypographic() const { return typographic_; }

private:
    INT flags_ = 0;
    StringAlignment align_ = StringAlignmentNear;
    StringAlignment lineAlign_ = StringAlignmentNear;
    bool typographic_ = false;
};

// Draws on the device context's surface, clipped as the DC is; the DC's
// state is left as it was.
class Graphics {
public:
    explicit Graphics(HDC dc);
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;
    ~Graphics();
    // Allocates with new, so the caller owns the returned Graphics and must delete it.
    static Graphics* FromHDC(HDC dc) { return new Graphics(dc); }

    // The three settings are stored per Graphics object and read back through the getters below;
    // they start at the Default or SystemDefault values.
    Status SetTextRenderingHint(TextRenderingHint hint);
    Status SetSmoothingMode(SmoothingMode mode);
    Status SetInterpolationMode(InterpolationMode mode);
    TextRenderingHint GetTextRenderingHint() const { return textHint_; }
    SmoothingMode GetSmoothingMode() const { return smoothing_; }
    InterpolationMode GetInterpolationMode() const { return interpolation_; }

    Status DrawLine(const Pen* pen, REAL x1, REAL y1, REAL x2, REAL y2);
    Status DrawLine(const Pen* pen, INT x1, INT y1, INT x2, INT y2);
    Status DrawArc(const Pen* pen, REAL x, REAL y, REAL width, REAL height, REAL startAngle, REAL sweepAngle);
    Status DrawArc(const Pen* pen, INT x, INT y, INT width, INT height, REAL startAngle, REAL sweepAngle);
    Status DrawRectangle(const Pen* pen, REAL x, REAL y, REAL width, REAL height);
    Status FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height);
    // The text's top at the layout rectangle's top, from its left or centred
    // in its width; length -1: up to the NUL. Leading blanks take their width.
    Status DrawString(const WCHAR* text, INT length, const Font* font, const RectF& layout, const StringFormat* format,
                      const Brush* brush);
    Status DrawString(const WCHAR* text, INT length, const Font* font, const PointF& origin, const Brush* brush);
    // The width and height of the line; an empty text measures 0 by 0.
    Status MeasureString(const WCHAR* text, INT length, const Font* font, const RectF& layout,
                         const StringFormat* format, RectF* bounds, INT* codepointsFitted = nullptr,
                         INT* linesFilled = nullptr) const;
    Status GetLastStatus() const { return status_; }

private:
    HDC dc_;
    void* impl_;  // the stand-in's drawing state
    // The status the constructor or the last failing call left; GetLastStatus returns it.
    Status status_ = Ok;
    TextRenderingHint textHint_ = TextRenderingHintSystemDefault;
    SmoothingMode smoothing_ = SmoothingModeDefault;
    InterpolationMode interpolation_ = InterpolationModeDefault;
};

}  // namespace Gdiplus
