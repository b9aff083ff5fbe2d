// Test hooks: draw lists, PNG snapshots and pixels of window surfaces and DCs.
#include "uisim/gdi_harness.h"

#include "gdi_internal.h"
#include "surface/surface_internal.h"

namespace uisim {

using namespace gdi;

// Maps each DrawOp to the short name used when listing records, with "?" for any value outside the
// listed cases.
const char* DrawOpName(DrawOp op) {
    switch (op) {
        case DrawOp::BeginControl: return "begin";
        case DrawOp::Image: return "image";
        case DrawOp::Bitmap: return "bitmap";
        case DrawOp::Fill: return "fill";
        case DrawOp::Text: return "text";
        case DrawOp::Line: return "line";
        case DrawOp::Arc: return "arc";
        case DrawOp::Rect: return "rect";
        case DrawOp::RoundRect: return "roundrect";
        case DrawOp::Blit: return "blit";
    }
    return "?";
}

// Copies the recorder's list while holding its lock, so the caller gets a snapshot that later
// drawing cannot change. With filter set, it keeps only records tagged with `control` and drops
// that control's BeginControl markers. Without it, every record is kept. A null recorder yields an
// empty list.
static std::vector<DrawRecord> Copy(const std::shared_ptr<Recorder>& rec, const void* control, bool filter) {
    std::vector<DrawRecord> out;
    if (!rec) return out;
    std::lock_guard<std::mutex> g(rec->lock);
    for (const DrawRecord& r : rec->records)
        if (!filter || (r.ctl == control && r.op != DrawOp::BeginControl)) out.push_back(r);
    return out;
}

// Returns every record of the window's surface, markers included; an unknown window gives an empty
// list.
std::vector<DrawRecord> DrawList(HWND window) {
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    return s ? Copy(s->recorder, nullptr, false) : std::vector<DrawRecord>{};
}

// Returns only the records tagged with this control, without the BeginControl markers.
std::vector<DrawRecord> DrawList(HWND window, const void* control) {
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    return s ? Copy(s->recorder, control, true) : std::vector<DrawRecord>{};
}

// Reads the DC's own recorder, found by its handle; an unknown handle gives an empty list.
std::vector<DrawRecord> DrawListOfDC(HDC hdc) {
    Dc* dc = LookupDc(hdc);
    return dc != nullptr ? Copy(dc->recorder, nullptr, false) : std::vector<DrawRecord>{};
}

static void Clear(const std::shared_ptr<Recorder>& rec) {
    if (!rec) return;
    std::lock_guard<std::mutex> g(rec->lock);
    rec->records.clear();
}

// An unknown window, or a surface without a recorder, is left untouched.
void ClearDrawList(HWND window) {
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    if (s) Clear(s->recorder);
}

void ClearDrawListOfDC(HDC hdc) {
    Dc* dc = LookupDc(hdc);
    if (dc != nullptr) Clear(dc->recorder);
}

// Fails for an unknown window, a missing image or a zero size. Flushing first makes drawing done
// through cairo reach the pixels before they are written to the file.
bool Snapshot(HWND window, const std::string& path) {
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    if (!s || s->image == nullptr || s->width <= 0 || s->height <= 0) return false;
    cairo_surface_flush(s->image);
    return cairo_surface_write_to_png(s->image, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// A memory DC with no bitmap, or with only the 1x1 placeholder selected, is refused, so a written
// PNG always shows a real selected bitmap.
bool SnapshotDC(HDC hdc, const std::string& path) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr || dc->cr == nullptr) return false;
    if (dc->memory && (dc->bitmap == nullptr || dc->bitmap->placeholder)) return false;
    cairo_surface_t* target = cairo_get_target(dc->cr);
    cairo_surface_flush(target);
    if (dc->memory && dc->bitmap->bottomUp) {
        // Rows the other way round in memory: write the picture upright.
        cairo_surface_t* up = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dc->width, dc->height);
        cairo_t* cr = cairo_create(up);
        // Translating by the height and then flipping y sends row y to height - y; with a height
        // of 10, stored row 0 lands at the bottom edge.
        cairo_translate(cr, 0, dc->height);
        cairo_scale(cr, 1, -1);
        cairo_set_source_surface(cr, target, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        const bool ok = cairo_surface_write_to_png(up, path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(up);
        return ok;
    }
    return cairo_surface_write_to_png(target, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// Reads one pixel as straight (not premultiplied) ARGB; out-of-range coordinates or a null output
// fail without reading.
bool SurfacePixel(HWND window, int x, int y, DWORD* argb) {
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    if (!s || s->image == nullptr || x < 0 || y < 0 || x >= s->width || y >= s->height || argb == nullptr)
        return false;
    cairo_surface_flush(s->image);
    const unsigned char* data = cairo_image_surface_get_data(s->image);
    const int stride = cairo_image_surface_get_stride(s->image);
    std::uint32_t px;
    // The offset is computed in size_t so that row times stride cannot overflow int on large
    // surfaces.
    __builtin_memcpy(&px, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
    const unsigned a = px >> 24;
    // Undoes premultiplication with rounding: a = 128 and a stored channel of 64 give (64*255 +
    // 64) / 128 = 128. When a = 0, every channel reads as 0.
    auto un = [a](unsigned c) -> DWORD { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
    *argb = (static_cast<DWORD>(a) << 24) | (un((px >> 16) & 0xFF) << 16) | (un((px >> 8) & 0xFF) << 8) |
            un(px & 0xFF);
    return true;
}

// Either output pointer may be null. Only the size is reported, and no pixels are touched.
bool SurfaceSize(HWND window, int* width, int* height) {
    std::shared_ptr<WindowSurface> s = FindSurface(window);
    if (!s || s->image == nullptr) return false;
    if (width != nullptr) *width = s->width;
    if (height != nullptr) *height = s->height;
    return true;
}

}  // namespace uisim
