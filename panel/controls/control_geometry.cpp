#include "control_geometry.h"

#include <UIlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace faderdeck {

namespace {

constexpr float kPi = 3.1415926f;

}  // namespace

std::u16string Widen(const char* ascii) {
    std::u16string out;
    for (const char* p = ascii; *p; ++p) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return out;
}

std::uint32_t ParseHexColour(const char16_t* text) {
    if (!text) return 0;
    if (*text == u'#') ++text;
    std::uint32_t v = 0;
    for (; *text; ++text) {
        char16_t c = *text;
        unsigned digit;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        else break;
        v = (v << 4) | digit;
    }
    return v;
}

int ParseDecimal(const char16_t* text) { return DuiLib::ParseLayoutNumber(text); }

// ---- mixer grids ----------------------------------------------------------

GridHit MatrixHitTest(const IntRect& rc, unsigned columns, unsigned rows, IntPoint pt) {
    GridHit hit;
    if (columns == 0 || rows == 0 || rc.right <= rc.left || rc.bottom <= rc.top) return hit;
    float w = static_cast<float>(rc.right - rc.left) / static_cast<float>(columns);
    float h = static_cast<float>(rc.bottom - rc.top) / static_cast<float>(rows);
    float dx = static_cast<float>(pt.x - rc.left);
    float dy = static_cast<float>(pt.y - rc.top);
    if (dx < 0 || dy < 0) return hit;
    unsigned column = static_cast<unsigned>(dx / w);
    unsigned row = static_cast<unsigned>(dy / h);
    float cx = dx - static_cast<float>(column) * w;
    float cy = dy - static_cast<float>(row) * h;
    if (std::fabs(cx) < 2 || std::fabs(cx - w) < 2) return hit;
    if (std::fabs(cy) < 2 || std::fabs(cy - h) < 2) return hit;
    if (column >= columns || row >= rows) return hit;
    hit.cell = true;
    hit.column = column;
    hit.row = row;
    return hit;
}

GridHit BoxHitTest(const IntRect& rc, unsigned columns, unsigned rows, IntPoint pt) {
    GridHit hit;
    if (columns == 0 || rows == 0 || rc.right <= rc.left || rc.bottom <= rc.top) return hit;
    unsigned cw = static_cast<unsigned>(rc.right - rc.left) / columns;
    unsigned ch = static_cast<unsigned>(rc.bottom - rc.top) / rows;
    if (cw == 0 || ch == 0) return hit;
    int dx = pt.x - rc.left, dy = pt.y - rc.top;
    if (dx < 0 || dy < 0) return hit;
    unsigned column = static_cast<unsigned>(dx / static_cast<int>(cw));
    unsigned row = static_cast<unsigned>(dy / static_cast<int>(ch));
    if (column >= columns || row >= rows) return hit;
    hit.cell = true;
    hit.column = column;
    hit.row = row;
    return hit;
}

GridPaintGeometry GridGeometry(const IntRect& rc, unsigned columns, unsigned rows) {
    GridPaintGeometry g;
    if (columns == 0 || rows == 0 || rc.right <= rc.left || rc.bottom <= rc.top) return g;
    unsigned width = static_cast<unsigned>(rc.right - rc.left), height = static_cast<unsigned>(rc.bottom - rc.top);
    g.cellWidth = width / columns;
    g.cellHeight = height / rows;
    if (g.cellWidth == 0 || g.cellHeight == 0) return g;
    // The remainder is taken modulo the cell size, then shared by the count.
    g.spreadX = static_cast<float>(width % g.cellWidth) / static_cast<float>(columns);
    g.spreadY = static_cast<float>(height % g.cellHeight) / static_cast<float>(rows);
    g.drawable = true;
    return g;
}

IntRect GridPaintGeometry::Cell(const IntRect& rc, unsigned column, unsigned row) const {
    int x = rc.left + static_cast<int>(column * cellWidth) + static_cast<int>(static_cast<float>(column) * spreadX);
    int y = rc.top + static_cast<int>(row * cellHeight) + static_cast<int>(static_cast<float>(row) * spreadY);
    return {x, y, x + static_cast<int>(cellWidth), y + static_cast<int>(cellHeight)};
}

unsigned CellFade(unsigned level) { return std::max(30u, level * 255 / 100); }

std::u16string PaddedLevelText(int level) {
    char text[32];
    std::snprintf(text, sizeof text, level < 10 ? "  %d" : level < 100 ? " %d" : "%d", level);
    return Widen(text);
}

// ---- knobs ----------------------------------------------------------------

int PlainKnobLevel(IntPoint centre, IntPoint pt) {
    int dx = pt.x - centre.x;
    int dy = centre.y - pt.y;
    float angle;
    if (dx == 0) {
        angle = dy > 0 ? 90.0f : 270.0f;
    } else {
        float rad = std::atan(static_cast<float>(dy) / static_cast<float>(dx));
        if (dx < 0) rad += kPi;
        angle = rad * (180.0f / kPi);
    }
    float level = (235.0f - angle) * 100.0f / 290.0f;
    if (level <= 0) return 0;
    if (level >= 100) return 100;
    return static_cast<int>(level);
}

int PlainKnobAngle(int level) { return 235 - level * 290 / 100; }

IntPoint PlainKnobPointerEnd(IntPoint centre, int radius, int angleDegrees) {
    double a = angleDegrees * 3.14159265358979323846 / 180.0;
    return {static_cast<int>(centre.x + std::cos(a) * (radius - 3)), static_cast<int>(centre.y - std::sin(a) * (radius - 3))};
}

int KnobDragDirection(int dx, int dyUp) {
    if (dx == 0 && dyUp == 0) return 0;
    double angle = std::atan2(static_cast<double>(dyUp), static_cast<double>(dx)) * 180.0 / 3.14159265358979323846;
    if (angle < 0) angle += 360.0;
    if (angle >= 60.0 && angle <= 120.0) return 1;
    if (angle >= 240.0 && angle <= 270.0) return -1;
    return 0;
}

unsigned KnobStepInterval(int minimum, int maximum) {
    long long range = static_cast<long long>(maximum) - minimum;
    if (range <= 0) return 0;
    return static_cast<unsigned>(200 / range);
}

int KnobSweep(int level, int minimum, int maximum) {
    long long range = static_cast<long long>(maximum) - minimum;
    if (range <= 0) return 0;
    return static_cast<int>((static_cast<long long>(level) - minimum) * 320 / range);
}

IntPoint ExKnobPointerEnd(IntPoint centre, int radius, int angleDegrees) {
    double a = angleDegrees * 3.14159265358979323846 / 180.0;
    return {static_cast<int>(centre.x + std::cos(a) * (radius - 3) + 1),
            static_cast<int>(centre.y - std::sin(a) * (radius - 3))};
}

std::u16string ExKnobText(int level, bool decibels) {
    long long magnitude = std::llabs(static_cast<long long>(level));
    if (magnitude >= 200) return {};
    const char* format;
    if (decibels)
        format = magnitude < 10 ? "  %ddB" : magnitude < 100 ? " %ddB" : "%ddB";
    else
        format = magnitude < 10 ? "    %d" : magnitude < 100 ? "  %d" : " %d";
    char text[32];
    std::snprintf(text, sizeof text, format, level);
    return Widen(text);
}

// ---- level meter ----------------------------------------------------------

MeterRects LevelMeterRects(bool horizontal, int width, int height, int minimum, int maximum, int value,
                           int foreWidth, int foreHeight) {
    MeterRects r;
    long long range = static_cast<long long>(maximum) - minimum;
    if (range <= 0) range = 1;
    long long v = static_cast<long long>(value) - minimum;
    if (horizontal) {
        r.dest = {0, 0, static_cast<int>(width * v / range), height};
        r.source = {0, 0, static_cast<int>(v * foreWidth / range), foreHeight};
    } else {
        long long above = static_cast<long long>(maximum) - value;
        r.dest = {0, static_cast<int>(height * above / range), width, height};
        r.source = {0, static_cast<int>(above * foreHeight / range), foreWidth, foreHeight};
    }
    return r;
}

// ---- group box ------------------------------------------------------------

GroupBoxFrame GroupBoxGeometry(const IntRect& rc, int bw, int rx, int ry, int offset, int tw, int th) {
    const int L = rc.left, T = rc.top, R = rc.right, B = rc.bottom;
    const int G = T + th / 2 + 2;
    GroupBoxFrame f{};
    f.arcs[0] = {L, G, 2 * rx, 2 * ry, 180, 90};
    f.arcs[1] = {R - 2 * rx, G, 2 * rx, 2 * ry, 270, 90};
    f.arcs[2] = {L, B - 2 * ry, 2 * rx, 2 * ry, 90, 90};
    f.arcs[3] = {R - 2 * rx, B - 2 * ry, 2 * rx - 1, 2 * ry - 1, 0, 90};
    f.lines[0] = {L + bw / 2, G + ry, L + bw / 2, B - ry};
    f.lines[1] = {L + rx, G + bw / 2, L + rx + offset - 2, G + bw / 2};
    f.lines[2] = {L + rx + offset + tw + 3, G + bw / 2, R - rx, G + bw / 2};
    f.lines[3] = {R - (bw + 1) / 2, G + ry, R - (bw + 1) / 2, B - ry};
    f.lines[4] = {L + rx, B - (bw + 1) / 2, R - rx, B - (bw + 1) / 2};
    return f;
}

}  // namespace faderdeck
