// gdi32 of the stand-in: device contexts, pens, brushes, fonts, bitmaps and
// regions, drawn with cairo (library gdi32). Reached through windows.h.
//
// A device context draws into a 32-bit surface: a window's surface (from
// BeginPaint/GetDC), or the bitmap selected into a memory DC. Coordinates are
// logical = device pixels (MM_TEXT, no viewport), y pointing down.
//
// Pixels of a 32-bpp DIB section are premultiplied ARGB, the layout of
// cairo's ARGB32: bytes B, G, R, A in memory, every colour channel already
// multiplied by alpha. So 0x802F2F2F is the colour 0x5E5E5E at 50 % (blended
// as dest * (1 - 0x80/255) + 0x2F), not 0x2F2F2F at 50 %. Bitmaps the
// stand-in makes itself (decoded PNGs) are kept the same way.
//
// COLORREF is 0x00BBGGRR, as on Windows; the toolkit's ARGB colours are
// turned into it (and back) only at this boundary.
#pragma once

#ifndef TRUE
#include "windows.h"
#endif

#define RGB(r, g, b) \
    (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                           (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(rgb) (static_cast<BYTE>(rgb))
#define GetGValue(rgb) (static_cast<BYTE>(static_cast<WORD>(rgb) >> 8))
#define GetBValue(rgb) (static_cast<BYTE>((rgb) >> 16))
#define CLR_INVALID 0xFFFFFFFFu

#define HGDI_ERROR (reinterpret_cast<HGDIOBJ>(static_cast<LONG_PTR>(-1)))
#define GDI_ERROR 0xFFFFFFFFL

extern "C" {

// ---------------------------------------------------------------------------
// Objects

// Stock objects (never deleted; DeleteObject of one succeeds and does nothing).
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17

#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_DC 3
#define OBJ_REGION 8
#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define OBJ_MEMDC 10

HGDIOBJ GetStockObject(int object);
// Selects a pen, brush, font or bitmap (a bitmap into a memory DC only) and
// returns the one it replaces; NULL for a handle that is not a live object
// or a bitmap already selected into another DC; a region gives its complexity.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// FALSE for an unknown handle or an object still selected into a DC.
BOOL DeleteObject(HGDIOBJ object);
DWORD GetObjectType(HGDIOBJ object);
int GetObjectW(HGDIOBJ object, int bytes, LPVOID out);

// Pens. PS_INSIDEFRAME draws like PS_SOLID for lines; Rectangle/RoundRect
// with it keep the whole stroke inside the figure's box. A width of 0 is 1.
#define PS_SOLID 0
#define PS_DASH 1
#define PS_DOT 2
#define PS_NULL 5
#define PS_INSIDEFRAME 6

HPEN CreatePen(int style, int width, COLORREF colour);

// Brushes
HBRUSH CreateSolidBrush(COLORREF colour);

// ---------------------------------------------------------------------------
// Fonts: the face is found through fontconfig (a face the machine lacks gets
// fontconfig's nearest match). lfHeight < 0 is the character height in
// pixels, > 0 the cell height (ascent + descent), 0 a default of 16 pixels.

#define LF_FACESIZE 32
#define FW_DONTCARE 0
#define FW_NORMAL 400
#define FW_BOLD 700
#define DEFAULT_CHARSET 1
#define GB2312_CHARSET 134
#define OUT_DEFAULT_PRECIS 0
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define ANTIALIASED_QUALITY 4
#define CLEARTYPE_QUALITY 5
#define DEFAULT_PITCH 0

typedef struct tagLOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
} LOGFONTW, *PLOGFONTW, *LPLOGFONTW;
static_assert(sizeof(LOGFONTW) == 92, "LOGFONTW is 92 bytes");

typedef struct tagTEXTMETRICW {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    WCHAR tmFirstChar;
    WCHAR tmLastChar;
    WCHAR tmDefaultChar;
    WCHAR tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
} TEXTMETRICW, *LPTEXTMETRICW;

HFONT CreateFontIndirectW(const LOGFONTW* font);
BOOL GetTextMetricsW(HDC dc, LPTEXTMETRICW metrics);

// ---------------------------------------------------------------------------
// Device contexts

// A memory DC: draws into the bitmap selected into it (at first a 1 x 1
// monochrome stand-in that takes no drawing). dc may be NULL.
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// Pushes the DC's state (objects, colours, modes, clip, position); returns
// the new depth, 0 on failure. RestoreDC(-1) pops one level, RestoreDC(n)
// returns to depth n.
int SaveDC(HDC dc);
BOOL RestoreDC(HDC dc, int savedDC);

#define TRANSPARENT 1
#define OPAQUE 2

COLORREF SetTextColor(HDC dc, COLORREF colour);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF colour);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);

// ---------------------------------------------------------------------------
// Clipping and regions

#define ERROR 0
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3

#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
#define RGN_DIFF 4
#define RGN_COPY 5

// Intersects the clip with the rectangle; returns the clip's kind.
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom);
// The clip's bounding box; returns its kind.
int GetClipBox(HDC dc, LPRECT rect);

HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRectRgnIndirect(const RECT* rect);
// A rectangle with rounded corners: (width, height) is the corners' ellipse.
HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int width, int height);
int GetRgnBox(HRGN region, LPRECT rect);
// Intersects the DC's clip with the region (a NULL region removes the clip).
int SelectClipRgn(HDC dc, HRGN region);

// ---------------------------------------------------------------------------
// Drawing with the selected pen and brush

BOOL MoveToEx(HDC dc, int x, int y, POINT* previous);
// Draws from the current position to (x, y), leaving out the end pixel; the
// end becomes the current position. 1-pixel lines run through pixel centres.
BOOL LineTo(HDC dc, int x, int y);
// Fills the inside with the brush and outlines it with the pen; the right and
// bottom edges are excluded, as on Windows.
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
BOOL RoundRect(HDC dc, int left, int top, int right, int bottom, int width, int height);
// Fills [left, right) x [top, bottom) with the brush; no pen.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC dc, const RECT* rect, HBRUSH brush);
COLORREF GetPixel(HDC dc, int x, int y);
COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour);

// ---------------------------------------------------------------------------
// Text (the selected font, text colour, and background mode)

#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_NOCLIP 0x00000100
#define DT_CALCRECT 0x00000400
#define DT_NOPREFIX 0x00000800
#define DT_END_ELLIPSIS 0x00008000
#define DT_WORD_ELLIPSIS 0x00040000

// count -1: up to the terminating NUL. Returns the text's height (with
// DT_VCENTER/DT_BOTTOM, the offset from the top plus the height), 0 on
// failure. DT_CALCRECT only measures: right and bottom are set.
int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format);
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, LPSIZE size);

// ---------------------------------------------------------------------------
// Bitmaps

#define BI_RGB 0
#define DIB_RGB_COLORS 0
#define SRCCOPY 0x00CC0020u
#define AC_SRC_OVER 0x00
#define AC_SRC_ALPHA 0x01

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // negative: top-down rows
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *LPBITMAPINFOHEADER;
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO, *LPBITMAPINFO;

typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP, *LPBITMAP;

typedef struct tagDIBSECTION {
    BITMAP dsBm;
    BITMAPINFOHEADER dsBmih;
    DWORD dsBitfields[3];
    HANDLE dshSection;
    DWORD dsOffset;
} DIBSECTION;

typedef struct _BLENDFUNCTION {
    BYTE BlendOp;
    BYTE BlendFlags;
    BYTE SourceConstantAlpha;
    BYTE AlphaFormat;
} BLENDFUNCTION;

// 32 bits per pixel, BI_RGB, top-down or bottom-up, no file mapping
// (section NULL); *bits receives the zeroed pixels (premultiplied ARGB, see
// above). Anything else gives NULL.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop);
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh,
                DWORD rop);
// Source over destination with the constant alpha; AC_SRC_ALPHA uses the
// source's per-pixel (premultiplied) alpha too, without it the source is opaque.
BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend);
BOOL GdiFlush();

}  // extern "C"
