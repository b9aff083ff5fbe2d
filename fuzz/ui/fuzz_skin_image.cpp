// Skin images: an image description (the first byte gives its length, each
// following byte one character) and the bytes of the PNG file it names, decoded
// with the description's colour key and drawn through the toolkit's image
// drawing into a 64 x 64 DIB section.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "gdi_render.h"

namespace {
HDC dc = nullptr;
}

// The DC is made once, before the inputs' leak checks.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dc = [] {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = 64;
        bi.bmiHeader.biHeight = -64;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HDC mem = CreateCompatibleDC(nullptr);
        SelectObject(mem, CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
        return mem;
    }();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t n = data[0] < size - 1 ? data[0] : size - 1;
    std::u16string description(data + 1, data + 1 + n);
    const std::uint8_t* png = data + 1 + n;
    const std::size_t pngSize = size - 1 - n;

    gdirender::Image image;
    bool decoded = false;
    gdirender::ImageLoader load = [&](const std::u16string& file, DWORD mask) -> const gdirender::Image* {
        if (file != u"a.png") return nullptr;
        if (!decoded) {
            if (!gdirender::DecodePng(png, pngSize, mask, &image)) return nullptr;
            decoded = true;
        }
        return &image;
    };
    const RECT item{4, 4, 60, 60};
    const RECT paint{0, 0, 64, 64};
    const bool drawn = gdirender::DrawImageString(dc, item, paint, description, u"", load);
    const bool drawnAgain = gdirender::DrawImageString(dc, item, paint, u"file='a.png'", description, load);
    if (decoded && (image.width <= 0 || image.height <= 0)) __builtin_trap();
    (void)drawn;
    (void)drawnAgain;
    gdirender::FreeImage(&image);
    return 0;
}
