// Drawing costs of the control panel's windows, as a share of the 50 ms
// meter period (goal: a meter tick under 2 % of it on one core, offscreen).
//
// window/...: a real window of the Win32 stand-in whose paint manager holds a
// 16 x 16 mixer matrix and 24 level meters (the program's own controls):
// - window/full_repaint: the whole client area invalidated and painted;
// - window/meter_tick: 24 meters set to new values, which invalidates their
//   rectangles only, and the paint that follows (the run checks that the
//   invalid region was exactly the 24 meters).
// layer/...: the same work on the drawing layer alone, as the paint steps
// call it (fills, the cells' images at their fades, captions, the meters'
// fore images cut to their values).
#include <windows.h>

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gdiplus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <UIlib.h>
#include <win32sim/windowing.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gdi_render.h"
#include "level_meter.h"
#include "mixer_grid.h"
#include "uisim/gdi_harness.h"
#include "window_surface.h"

namespace {

// The grid is 16 by 16 cells of 20 px. With the 40 px caption margin, PaintGrid covers a 360 by
// 360 area.
constexpr int kCells = 16;
constexpr int kCell = 20;
constexpr int kMargin = 40;  // captions left of and above the grid
constexpr int kMeters = 24;
// Each meter is a 167 by 7 px strip. MeterTick stacks the meters every 12 px, which leaves a 5 px
// gap between them.
constexpr int kMeterW = 167;
constexpr int kMeterH = 7;

// Renders a fully opaque w by h ARGB32 image of one colour with cairo and returns it encoded as
// PNG bytes. The write callback appends each chunk to the vector that is passed as its closure
// pointer.
std::vector<unsigned char> Png(int w, int h, double r, double g, double b) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, r, g, b, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::vector<unsigned char> bytes;
    // The lambda captures nothing, so it converts to cairo's plain function-pointer write
    // callback. The target vector travels through the void* closure instead.
    cairo_surface_write_to_png_stream(
        s,
        [](void* c, const unsigned char* d, unsigned int n) {
            static_cast<std::vector<unsigned char>*>(c)->insert(static_cast<std::vector<unsigned char>*>(c)->end(), d,
                                                                d + n);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(s);
    return bytes;
}

// Holds what the paint steps share: the two decoded skin images, a 12 px font, GDI+ startup state
// and a name-to-image loader. The default member initializers of cell and meter run before this
// constructor body, so the PNG bytes exist when they are decoded.
struct Skin {
    Skin() {
        gdirender::DecodePng(cell.data(), cell.size(), 0, &cellImage);
        gdirender::DecodePng(meter.data(), meter.size(), 0, &meterImage);
        LOGFONTW lf{};
        lf.lfHeight = -12;
        // sizeof of the char16_t literal counts its terminator: 12 units, 24 bytes. The face name
        // therefore arrives null-terminated.
        std::memcpy(lf.lfFaceName, u"DejaVu Sans", sizeof(u"DejaVu Sans"));
        font = CreateFontIndirectW(&lf);
        Gdiplus::GdiplusStartupInput in;
        Gdiplus::GdiplusStartup(&token, &in, nullptr);
        // The toolkit's cache, as a map lookup per draw.
        load = [this](const std::u16string& file, DWORD) -> const gdirender::Image* {
            auto it = byName.find(file);
            return it == byName.end() ? nullptr : it->second;
        };
        // The keys match the file='...' part of the image strings passed to DrawImageString. Any
        // other name makes the loader return nullptr.
        byName[u"cell.png"] = &cellImage;
        byName[u"meter.png"] = &meterImage;
    }
    std::vector<unsigned char> cell = Png(kCell, kCell, 0.9, 0.5, 0.1);
    std::vector<unsigned char> meter = Png(kMeterW, kMeterH, 0.1, 0.9, 0.2);
    gdirender::Image cellImage;
    gdirender::Image meterImage;
    std::map<std::u16string, const gdirender::Image*> byName;
    gdirender::ImageLoader load;
    HFONT font = nullptr;
    ULONG_PTR token = 0;
};

// Built on first call as a function-local static. main calls it first and exits early if an image
// or the font failed.
Skin& S() {
    static Skin skin;
    return skin;
}

// Paints the whole 360 by 360 area in one begin/end pair: background, 1 to 16 captions, every
// non-zero cell's image at its fade, and one GDI+ string. The image drawing sits between
// BeginControl and EndControl.
void PaintGrid(HWND window, int levels[kCells][kCells]) {
    const int size = kMargin + kCells * kCell;
    const RECT all{0, 0, size, size};
    HDC dc = WindowSurfaceBeginPaint(window, size, size, all);
    gdirender::FillColor(dc, all, 0xFF202020);
    SelectObject(dc, S().font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xCC, 0xCC, 0xCC));
    for (int i = 0; i < kCells; ++i) {
        // For i below 9 the caption is the single digit i+1. Otherwise it is '1' followed by i-9,
        // so i=9 gives "10" and i=15 gives "16".
        const std::u16string n = i < 9 ? std::u16string(1, static_cast<char16_t>(u'1' + i))
                                       : std::u16string{u'1', static_cast<char16_t>(u'0' + i - 9)};
        // Column captions sit in the margin above their column, bottom-aligned. Row captions sit
        // left of their row, right-aligned.
        RECT col{kMargin + i * kCell, 0, kMargin + (i + 1) * kCell, kMargin};
        RECT row{0, kMargin + i * kCell, kMargin, kMargin + (i + 1) * kCell};
        DrawTextW(dc, n.c_str(), -1, &col, DT_SINGLELINE | DT_CENTER | DT_BOTTOM | DT_NOPREFIX);
        DrawTextW(dc, n.c_str(), -1, &row, DT_SINGLELINE | DT_RIGHT | DT_VCENTER | DT_NOPREFIX);
    }
    const RECT grid{kMargin, kMargin, size, size};
    gdirender::BeginControl(dc, &S());
    for (int c = 0; c < kCells; ++c)
        for (int r = 0; r < kCells; ++r) {
            const int v = levels[c][r];
            // Cells at level 0 draw nothing. With the benchmark's levels, cell (0,0) is one of
            // them.
            if (v == 0) continue;
            const RECT cellRect{grid.left + c * kCell, grid.top + r * kCell, grid.left + (c + 1) * kCell,
                                grid.top + (r + 1) * kCell};
            // Maps level 0..100 to a fade of 0..255 with a floor of 30. For example, v=5 gives 12,
            // which is raised to 30; v=50 gives 127; v=100 gives 255.
            const unsigned fade = std::max(30, v * 255 / 100);
            char buf[32];
            std::snprintf(buf, sizeof buf, " fade='%u'", fade);
            std::u16string modify(buf, buf + std::strlen(buf));
            // The grid rectangle is passed along with the cell's own rectangle on every draw.
            gdirender::DrawImageString(dc, cellRect, grid, u"file='cell.png'", modify, S().load);
        }
    {
        // The block ends the Graphics object and its font and brush before EndControl runs. It
        // draws " 50" centred in a cell-sized box at column 3, row 5, lowered by a quarter cell (5
        // px).
        Gdiplus::Graphics g(dc);
        g.SetTextRenderingHint(Gdiplus::TextRenderingHintSystemDefault);
        g.SetSmoothingMode(Gdiplus::SmoothingModeHighQuality);
        Gdiplus::Font f(dc, S().font);
        Gdiplus::SolidBrush brush(Gdiplus::Color(0xFE, 0xFF, 0xFF, 0xFF));
        Gdiplus::StringFormat fmt(Gdiplus::StringFormat::GenericTypographic());
        fmt.SetAlignment(Gdiplus::StringAlignmentCenter);
        g.DrawString(u" 50", -1, &f, Gdiplus::RectF(grid.left + 3 * kCell, grid.top + 5 * kCell + kCell / 4.0f,
                                                       kCell, kCell),
                     &fmt, &brush);
    }
    gdirender::EndControl(dc);
    // Selects the stock font back so the Skin's font is not left selected in the surface's DC.
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    WindowSurfaceEndPaint(window, dc);
}

// Repaints each of the 24 meters with its own begin/end pair, limited to that meter's rectangle,
// on a 187 by 288 surface. Meter m spans x 10..177 and y 12m..12m+7.
void MeterTick(HWND window, const int values[kMeters]) {
    const int width = kMeterW + 20;
    const int height = kMeters * (kMeterH + 5);
    for (int m = 0; m < kMeters; ++m) {
        const RECT meter{10, m * (kMeterH + 5), 10 + kMeterW, m * (kMeterH + 5) + kMeterH};
        HDC dc = WindowSurfaceBeginPaint(window, width, height, meter);
        gdirender::FillColor(dc, meter, 0xFF101010);
        // Both expressions scale a value of 0..6000 to 0..167 px and agree, since each multiplies
        // before dividing. For example, 3000 gives 501000/6000 = 83, and 6000 gives the full 167.
        const int lit = kMeterW * values[m] / 6000;
        const int src = values[m] * kMeterW / 6000;
        char buf[96];
        // The destination and source both take the left lit pixels of the strip at full height, so
        // the fore image is cut to the value, not stretched.
        std::snprintf(buf, sizeof buf, "dest='0,0,%d,%d' source='0,0,%d,%d'", lit, kMeterH, src, kMeterH);
        std::u16string modify(buf, buf + std::strlen(buf));
        gdirender::DrawImageString(dc, meter, meter, u"file='meter.png'", modify, S().load);
        WindowSurfaceEndPaint(window, dc);
    }
}

// Builds a distinct handle per number, 16 apart. These handles key the offscreen surfaces and the
// draw lists of the layer benchmarks and the final pixel check.
HWND Window(int n) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x50000 + n * 16)); }

// The wall time per iteration as a percentage of the 50 ms meter period.
void PeriodShare(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    // The time runs from before the loop to after it, so it includes the per-iteration draw-list
    // clearing. For example, 100 us per iteration gives 100000 / 50e6 * 100 = 0.2 %.
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // The floor of 1 avoids a division by zero if no iteration ran.
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["pct_of_50ms"] = ns / iterations / 50e6 * 100.0;
}

void BM_FullRepaint(benchmark::State& state) {
    // The levels fall in 0..100. The Toolkit gives the real grid's cells the same pattern.
    int levels[kCells][kCells];
    for (int c = 0; c < kCells; ++c)
        for (int r = 0; r < kCells; ++r) levels[c][r] = (c * 7 + r * 13) % 101;
    const HWND window = Window(1);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        PaintGrid(window, levels);
        // The draw list is cleared every iteration, so records do not build up from one iteration
        // to the next.
        uisim::ClearDrawList(window);
    }
    PeriodShare(state, start);
}
BENCHMARK(BM_FullRepaint)->Name("layer/full_repaint")->Unit(benchmark::kMicrosecond);

void BM_MeterTick(benchmark::State& state) {
    int values[kMeters];
    const HWND window = Window(2);
    int tick = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Each value lands in 0..6000. The tick moves every meter to a new value each iteration;
        // at tick 0, meter 1 gets 251.
        for (int m = 0; m < kMeters; ++m) values[m] = (tick * 37 + m * 251) % 6001;
        ++tick;
        MeterTick(window, values);
        uisim::ClearDrawList(window);
    }
    PeriodShare(state, start);
}
BENCHMARK(BM_MeterTick)->Name("layer/meter_tick")->Unit(benchmark::kMicrosecond);

// --- the toolkit window ------------------------------------------------------

constexpr int kGridSize = 16 * 21;

// Widens byte by byte, which keeps ASCII text such as the digit and comma strings built here.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Builds its control tree on WM_CREATE. Every other message goes to the paint manager first and
// falls back to default handling if the manager does not take it.
class MixerWindow : public CWindowWnd {
public:
    CPaintManagerUI pm;
    CMixerMatrixUI* grid = nullptr;
    std::vector<CLevelMeterUI*> meters;

    // Meter i sits right of the grid at x 356..523, starting at y 10 and stepping 12 px; meter 0
    // is {356,10,523,17}. The same rectangles place the meters and are what CheckTick expects to
    // be invalid.
    RECT MeterRect(int i) const { return RECT{kGridSize + 20, 10 + i * 12, kGridSize + 20 + kMeterW, 10 + i * 12 + kMeterH}; }

protected:
    LPCTSTR GetWindowClassName() const override { return u"BenchUiWindow"; }
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_CREATE) {
            pm.Init(m_hWnd);
            auto* root = new CContainerUI;
            root->SetAttribute(u"bkcolor", u"#FF202020");
            grid = new CMixerMatrixUI;
            root->Add(grid);
            for (int i = 0; i < kMeters; ++i) {
                meters.push_back(new CLevelMeterUI);
                root->Add(meters.back());
            }
            pm.AttachDialog(root);
            grid->SetAttribute(u"float", u"true");
            // Gives the float grid the position "10,10,346,346", a 336 px square: 16 cells of 21
            // px.
            grid->SetAttribute(u"pos", U16("10,10," + std::to_string(10 + kGridSize) + "," + std::to_string(10 + kGridSize)).c_str());
            grid->SetAttribute(u"xcount", u"16");
            grid->SetAttribute(u"ycount", u"16");
            grid->SetAttribute(u"image", u"file='cell.png'");
            grid->SetAttribute(u"textcolor", u"#FFFFFFFF");
            for (int i = 0; i < kMeters; ++i) {
                const RECT r = MeterRect(i);
                meters[static_cast<std::size_t>(i)]->SetAttribute(u"float", u"true");
                meters[static_cast<std::size_t>(i)]->SetAttribute(
                    u"pos", U16(std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
                                "," + std::to_string(r.bottom))
                                .c_str());
                meters[static_cast<std::size_t>(i)]->SetAttribute(u"foreimage", u"meter.png");
                // A maximum of 6000 matches the 0..6000 range that SetMeters produces.
                meters[static_cast<std::size_t>(i)]->SetMaxValue(6000);
            }
            // WM_CREATE is answered here and never reaches the paint manager.
            return 0;
        }
        LRESULT result = 0;
        if (pm.MessageHandler(msg, wParam, lParam, result)) return result;
        return CWindowWnd::HandleMessage(msg, wParam, lParam);
    }
};

// Writes the skin PNGs to a per-process temp folder and points the toolkit's resource path at it.
// It then creates the window, pumps its creation and a first paint, and only then sets the grid's
// cell values.
struct Toolkit {
    Toolkit() {
        // The process id in the folder name keeps concurrent runs from sharing files.
        folder = std::filesystem::temp_directory_path() / ("bench_ui_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "cell.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(S().cell.data()), static_cast<std::streamsize>(S().cell.size()));
        std::ofstream(folder / "meter.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(S().meter.data()), static_cast<std::streamsize>(S().meter.size()));
        CPaintManagerUI::SetResourcePath(U16(folder.string() + "/").c_str());
        window = std::make_unique<MixerWindow>();
        // The width of 336+40+167 = 543 covers the grid and the meter column, which ends at 523.
        // The height of 356 covers the grid, which ends at 346; the last meter ends at 293.
        hwnd = window->Create(nullptr, u"bench", WS_POPUP | WS_VISIBLE, 0, 0, 0, kGridSize + 40 + kMeterW,
                              kGridSize + 20);
        win32sim::PumpUntilIdle();
        win32sim::PumpPaint(hwnd, true);
        win32sim::PumpUntilIdle();
        for (unsigned c = 0; c < 16; ++c)
            for (unsigned r = 0; r < 16; ++r) window->grid->SetCellValue(c, r, static_cast<int>((c * 7 + r * 13) % 101));
    }
    // Runs at static destruction after main returns. The error_code overload keeps a failed
    // removal from throwing.
    ~Toolkit() {
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
        win32sim::PumpUntilIdle();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::filesystem::path folder;
    std::unique_ptr<MixerWindow> window;
    HWND hwnd = nullptr;
};

Toolkit& K() {
    static Toolkit toolkit;
    return toolkit;
}

// Uses the same value formula as BM_MeterTick. With tick 12345, meter 0 gets 456765 % 6001 = 689.
void SetMeters(int tick) {
    for (int m = 0; m < kMeters; ++m) K().window->meters[static_cast<std::size_t>(m)]->SetValue((tick * 37 + m * 251) % 6001);
}

void BM_WindowFullRepaint(benchmark::State& state) {
    const HWND hwnd = K().hwnd;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Invalidates the whole client area without erasing, so the next paint redraws grid and
        // meters alike.
        InvalidateRect(hwnd, nullptr, FALSE);
        win32sim::PumpPaint(hwnd, false);
        uisim::ClearDrawList(hwnd);
    }
    PeriodShare(state, start);
}
BENCHMARK(BM_WindowFullRepaint)->Name("window/full_repaint")->Unit(benchmark::kMicrosecond);

void BM_WindowMeterTick(benchmark::State& state) {
    const HWND hwnd = K().hwnd;
    int tick = 1;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SetMeters(tick++);
        win32sim::PumpPaint(hwnd, false);
        uisim::ClearDrawList(hwnd);
    }
    PeriodShare(state, start);
}
BENCHMARK(BM_WindowMeterTick)->Name("window/meter_tick")->Unit(benchmark::kMicrosecond);

// A tick invalidates exactly the 24 meters, and its paint draws their fore
// images and nothing of the grid.
bool CheckTick() {
    // Drains earlier invalidations, such as the cell values set while the toolkit was built. The
    // region read next then reflects only what SetMeters invalidated.
    K().window->pm.TakeInvalidatedRects();
    SetMeters(12345);
    std::vector<RECT> region = K().window->pm.InvalidRegion();
    // Exactly 24 rectangles are required, so a merged, missing or extra rectangle fails the check.
    if (region.size() != static_cast<std::size_t>(kMeters)) {
        std::fprintf(stderr, "bench_ui: a tick left %zu invalid rectangles, not %d\n", region.size(), kMeters);
        return false;
    }
    for (int i = 0; i < kMeters; ++i) {
        const RECT want = K().window->MeterRect(i);
        bool found = false;
        // Every expected rectangle is searched against the whole region, so the region's order
        // does not matter.
        for (const RECT& r : region)
            found = found || (r.left == want.left && r.top == want.top && r.right == want.right && r.bottom == want.bottom);
        if (!found) {
            std::fprintf(stderr, "bench_ui: meter %d's rectangle is not in the invalid region\n", i);
            return false;
        }
    }
    // Clearing before the paint leaves the list with only this paint's draws.
    uisim::ClearDrawList(K().hwnd);
    win32sim::PumpPaint(K().hwnd, false);
    int images = 0;
    for (const uisim::DrawRecord& r : uisim::DrawList(K().hwnd)) {
        if (r.op == uisim::DrawOp::Image && r.file == u"cell.png") {
            std::fprintf(stderr, "bench_ui: a tick repainted grid cells\n");
            return false;
        }
        // The comparison adds 1 per meter image and 0 for anything else.
        images += r.op == uisim::DrawOp::Image && r.file == u"meter.png";
    }
    if (images != kMeters) {
        std::fprintf(stderr, "bench_ui: a tick drew %d meter images, not %d\n", images, kMeters);
        return false;
    }
    return true;
}

}  // namespace

// Checks run first: the skin, then the toolkit window and one tick's invalidation. Only then are
// the benchmarks timed. Afterwards a full-value layer draw is pixel-checked and a snapshot of the
// window is written.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (S().cellImage.bitmap == nullptr || S().meterImage.bitmap == nullptr || S().font == nullptr) {
        std::fprintf(stderr, "bench_ui: the skin images or the font could not be made\n");
        return 1;
    }
    if (K().hwnd == nullptr || !CheckTick()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Check that what was timed drew: a meter at 6000 is lit at its right end.
    int full[kMeters];
    for (int& v : full) v = 6000;
    // At 6000 every meter is lit across its whole 167 px. Pixel (176, 3) is the last lit column
    // inside meter 0 on the third surface.
    MeterTick(Window(3), full);
    DWORD px = 0;
    // The byte masked by 0xFF00 must reach 0xC0. The dark 0xFF101010 fill does not, so an undrawn
    // meter fails.
    if (!uisim::SurfacePixel(Window(3), 10 + kMeterW - 1, 3, &px) || (px & 0xFF00) < 0xC000) {
        std::fprintf(stderr, "bench_ui: the meter was not drawn (0x%08X)\n", px);
        return 1;
    }
    // A failed snapshot is reported and turns into exit code 1 below.
    const bool shown = uisim::Snapshot(K().hwnd, "bench_ui_window.png");
    if (!shown) std::fprintf(stderr, "bench_ui: no snapshot of the window\n");
    // Frees the three offscreen surfaces used by the layer benchmarks and the pixel check. The
    // toolkit window is torn down by Toolkit's destructor.
    WindowSurfaceDestroy(Window(1));
    WindowSurfaceDestroy(Window(2));
    WindowSurfaceDestroy(Window(3));
    return shown ? 0 : 1;
}
