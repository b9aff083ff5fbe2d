// The toolkit's drawing on top of gdi32: image description strings, decoded
// images, the stretched (nine-grid) bitmap draw, colour fills and the markers
// that tie draw-list records to the control that drew them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace gdirender {

// The parts of an image description: "name.png", or key='value' pairs
// file, source, dest, corner ('l,t,r,b'), fade (0..255), mask (hex ARGB
// colour made transparent), hole, xtiled, ytiled ('true'/'false'). A later
// key overrides an earlier one.
struct ImageAttributes {
    std::u16string file;
    bool hasSource = false;
    RECT source{};  // within the image; without it, the whole image
    bool hasDest = false;
    RECT dest{};    // relative to the item's rectangle; without it, all of it
    RECT corner{};  // borders kept unscaled when stretching
    BYTE fade = 255;
    DWORD mask = 0;  // 0: none
    bool hole = false;
    bool xtiled = false;
    bool ytiled = false;
};

// Applies `text` to `attributes` (so a modifier parsed after the description
// overrides it). A bare word without '=' is the file name. Returns false on a
// malformed text (an unterminated quote), applying what came before it.
bool ParseImageString(std::u16string_view text, ImageAttributes* attributes);

// A decoded image: a 32-bpp top-down DIB section of premultiplied ARGB.
struct Image {
    HBITMAP bitmap = nullptr;
    int width = 0;
    int height = 0;
    bool alpha = false;  // some pixel is not opaque
};

// Decodes PNG bytes; pixels of the `mask` colour (ARGB, 0 none) become fully
// transparent. False (and nothing made) for bytes that are not a PNG image.
bool DecodePng(const void* data, std::size_t size, DWORD mask, Image* image);
// Deletes the image's bitmap.
void FreeImage(Image* image);

// The toolkit's image cache: the decoded image of a file (with the mask), or
// nullptr when the file cannot be found or decoded. The image stays owned by
// the cache.
using ImageLoader = std::function<const Image*(const std::u16string& file, DWORD mask)>;

// Draws an image description (with the modifier applied after it) into the
// item's rectangle, clipped to `paint`: source stretched to dest with opacity
// fade/255. Returns false only when the file cannot be loaded or decoded; an
// empty or clipped-out dest, an empty description or a zero fade draw nothing
// and return true.
bool DrawImageString(HDC dc, const RECT& item, const RECT& paint, std::u16string_view image,
                     std::u16string_view modify, const ImageLoader& load);

// Draws `source` of the bitmap stretched to `dest`, clipped to `paint`, with
// the corner borders kept at their size (nine-grid) and opacity fade/255;
// `alpha` blends with the bitmap's own alpha, otherwise it is opaque. hole
// leaves the middle out; xtiled/ytiled repeat the middle instead of stretching.
void DrawBitmap(HDC dc, HBITMAP bitmap, const RECT& dest, const RECT& paint, const RECT& source,
                const RECT& corner, bool alpha, BYTE fade, bool hole = false, bool xtiled = false,
                bool ytiled = false);

// Fills the rectangle with an ARGB colour (its alpha blends).
void FillColor(HDC dc, const RECT& rect, DWORD argb);

// ARGB <-> COLORREF at the toolkit's boundary (the alpha is dropped, or 0xFF).
inline COLORREF ToColorRef(DWORD argb) {
    return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
}
inline DWORD ToArgb(COLORREF colour) {
    return 0xFF000000u | (static_cast<DWORD>(GetRValue(colour)) << 16) |
           (static_cast<DWORD>(GetGValue(colour)) << 8) | GetBValue(colour);
}

// ---------------------------------------------------------------------------
// Draw-list markers

// What the DC draws from now on belongs to `control` (the toolkit pushes one
// per control paint, nested for children); EndControl returns to the one
// before.
void BeginControl(HDC dc, const void* control);
void EndControl(HDC dc);
// The paint manager's index of a font, recorded with the text drawn in it.
void SetFontIndex(HFONT font, int index);

}  // namespace gdirender
