// Test hooks of the drawing stand-in: the draw list, PNG snapshots and pixels
// of window surfaces and device contexts.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace uisim {

enum class DrawOp {
    BeginControl,  // marker: the control whose paint starts (ctl)
    Image,         // an image description: file, dst, src, fade, corner
    Bitmap,        // a bitmap draw: dst, src, fade, corner, alpha
    Fill,          // rect, colour
    Text,          // text, rect (GDI) or x/y/w/h (GDI+), colour, font, format
    Line,          // x1/y1 -> x2/y2, colour, penWidth
    Arc,           // x/y/w/h, start, sweep, colour, penWidth
    Rect,          // rect, colour (pen), penWidth, fill (brush colour, 0 none)
    RoundRect,     // rect, ellipse (cx, cy), colour, penWidth, fill
    Blit,          // BitBlt/StretchBlt/AlphaBlend: dst, src, fade
};

const char* DrawOpName(DrawOp op);

struct DrawRecord {
    const void* ctl = nullptr;  // the control being painted (BeginControl), or null
    DrawOp op = DrawOp::Fill;
    RECT rect{};   // integer geometry: dst of images and blits, GDI figures and text
    RECT src{};    // source part of images and blits
    RECT corner{}; // image corners
    SIZE ellipse{};  // RoundRect corners
    float x = 0, y = 0, w = 0, h = 0;     // GDI+ arcs and text layout
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // lines
    float start = 0, sweep = 0;            // arcs, degrees clockwise
    float penWidth = 0;
    DWORD colour = 0;  // ARGB: pen, brush or text colour
    DWORD fill = 0;    // ARGB brush of Rect/RoundRect, 0 without one
    unsigned fade = 255;
    bool alpha = false;
    std::u16string text;  // Text: the string; Image: the description as drawn
    std::u16string file;  // Image: the file name
    int font = -1;        // the paint manager's font index (-1 unknown)
    UINT format = 0;      // DT_* of DrawTextW, or the StringAlignment of GDI+ (+0x100 typographic)
};

// A surface keeps at most this many records: past it, the older half goes.
constexpr std::size_t kDrawListLimit = 65536;

// Everything drawn on the window's surface since the last clear, in order.
std::vector<DrawRecord> DrawList(HWND window);
// Only what `control` itself drew (records after its BeginControl up to the
// next marker of another control), for every paint since the last clear.
std::vector<DrawRecord> DrawList(HWND window, const void* control);
// The records of a memory DC (or any DC) since it was made or last cleared.
std::vector<DrawRecord> DrawListOfDC(HDC dc);
void ClearDrawList(HWND window);
void ClearDrawListOfDC(HDC dc);

// Writes the window's surface as a PNG file (host path). False when the
// window has no surface or the file cannot be written.
bool Snapshot(HWND window, const std::string& path);
// The bitmap selected into a memory DC, as PNG.
bool SnapshotDC(HDC dc, const std::string& path);

// A pixel of the window's surface as straight (not premultiplied) ARGB;
// false outside it or without a surface.
bool SurfacePixel(HWND window, int x, int y, DWORD* argb);
// The surface's size; false without one.
bool SurfaceSize(HWND window, int* width, int* height);

// The X window behind a shown window under the X11 backend (0 without one).
unsigned long X11WindowOf(HWND window);

}  // namespace uisim
