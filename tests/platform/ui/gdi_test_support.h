// Shared by the drawing tests: a painted window surface, an in-memory image
// cache, and pixel comparisons with a tolerance.
#pragma once

#include <windows.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gdi_render.h"
#include "uisim/gdi_harness.h"
#include "window_surface.h"

namespace gditest {

// A fake window handle: the surfaces only use it as a key.
inline HWND Window(std::uintptr_t n) { return reinterpret_cast<HWND>(0x70000 + n * 16); }

// One BeginPaint .. EndPaint of the whole client area.
struct Paint {
    Paint(HWND w, int width, int height) : window(w) {
        dc = WindowSurfaceBeginPaint(w, width, height, RECT{0, 0, width, height});
    }
    ~Paint() { End(); }
    void End() {
        if (dc != nullptr) WindowSurfaceEndPaint(window, dc);
        dc = nullptr;
    }
    HWND window;
    HDC dc;
};

inline DWORD Pixel(HWND w, int x, int y) {
    DWORD argb = 0;
    EXPECT_TRUE(uisim::SurfacePixel(w, x, y, &argb)) << x << "," << y;
    return argb;
}

// Each channel within `tolerance`.
inline ::testing::AssertionResult Near(DWORD actual, DWORD expected, int tolerance = 4) {
    for (int shift = 0; shift < 32; shift += 8) {
        const int a = static_cast<int>((actual >> shift) & 0xFF);
        const int e = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(a - e) > tolerance) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "0x%08X, expected 0x%08X", actual, expected);
            return ::testing::AssertionFailure() << buf;
        }
    }
    return ::testing::AssertionSuccess();
}

// A PNG of w x h pixels made by `draw` on a cairo image, as bytes.
template <class Draw>
std::vector<unsigned char> MakePng(int w, int h, Draw draw) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    draw(cr);
    cairo_destroy(cr);
    std::vector<unsigned char> bytes;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* out = static_cast<std::vector<unsigned char>*>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(s);
    return bytes;
}

// The toolkit's image cache, in memory: files by name.
struct Images {
    ~Images() {
        for (auto& [k, img] : decoded) gdirender::FreeImage(&img);
    }
    std::map<std::u16string, std::vector<unsigned char>> files;
    std::map<std::pair<std::u16string, DWORD>, gdirender::Image> decoded;
    int loads = 0;
    gdirender::ImageLoader Loader() {
        return [this](const std::u16string& file, DWORD mask) -> const gdirender::Image* {
            ++loads;
            auto key = std::make_pair(file, mask);
            auto it = decoded.find(key);
            if (it != decoded.end()) return &it->second;
            auto f = files.find(file);
            if (f == files.end()) return nullptr;
            gdirender::Image img;
            if (!gdirender::DecodePng(f->second.data(), f->second.size(), mask, &img)) return nullptr;
            return &(decoded[key] = img);
        };
    }
};

inline std::string OutputPath(const std::string& name) { return std::string(GDI_TEST_OUTPUT_DIR) + "/" + name; }

}  // namespace gditest
