// The arithmetic of the control panel's own controls: grid hit tests and
// cell geometry, knob angles and drag steps, level meter rectangles and the
// group box frame. Every control draws and hit-tests through these, so the
// numbers live in one place.
#pragma once

#include <cstdint>
#include <string>

namespace faderdeck {

struct IntRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const IntRect&) const = default;
};

struct IntPoint {
    int x = 0;
    int y = 0;
    bool operator==(const IntPoint&) const = default;
};

// ---- text -----------------------------------------------------------------

// A colour attribute: hexadecimal ARGB after an optional leading '#'.
std::uint32_t ParseHexColour(const char16_t* text);
// A decimal attribute: the toolkit's checked layout number (leading blanks
// and a sign allowed; 0 when none; held to what a window can hold).
int ParseDecimal(const char16_t* text);
std::u16string Widen(const char* ascii);

// ---- mixer grids ----------------------------------------------------------

// Where a point falls in a grid: a cell, or no cell (on a grid line, or
// outside every cell).
struct GridHit {
    bool cell = false;
    unsigned column = 0;
    unsigned row = 0;
};

// The matrix's hit test: single-precision cell sizes, and a point within 2
// pixels of its cell's borders lies on a grid line. A grid without columns
// or rows has no cells.
GridHit MatrixHitTest(const IntRect& rc, unsigned columns, unsigned rows, IntPoint pt);

// The box's hit test: integer cell sizes, no grid lines; the pixels left over
// at the right and bottom lie outside every cell.
GridHit BoxHitTest(const IntRect& rc, unsigned columns, unsigned rows, IntPoint pt);

// The cell layout a grid paints with: integer cell size, and the leftover
// pixels spread over the columns and rows.
struct GridPaintGeometry {
    unsigned cellWidth = 0;
    unsigned cellHeight = 0;
    float spreadX = 0;
    float spreadY = 0;
    bool drawable = false;  // false: no columns, no rows or an empty cell size

    IntRect Cell(const IntRect& rc, unsigned column, unsigned row) const;
};
GridPaintGeometry GridGeometry(const IntRect& rc, unsigned columns, unsigned rows);

// A cell image's opacity for a level: max(30, v * 255 / 100).
unsigned CellFade(unsigned level);

// The level written over the hovered matrix cell or a plain knob:
// "  v" below 10, " v" below 100, "v" otherwise.
std::u16string PaddedLevelText(int level);

// ---- knobs ----------------------------------------------------------------

// The plain knob's level for a point: the angle around the centre mapped
// from 235 degrees (0) clockwise over 290 degrees to -55 (100).
int PlainKnobLevel(IntPoint centre, IntPoint pt);

// The plain knob's pointer angle (integer degrees): 235 - level * 290 / 100.
int PlainKnobAngle(int level);
IntPoint PlainKnobPointerEnd(IntPoint centre, int radius, int angleDegrees);

// What one drag step of the extended knob does: +1 for a move upwards
// (60 to 120 degrees), -1 for one down and to the left (240 to 270), else 0.
int KnobDragDirection(int dx, int dyUp);

// Captured moves per drag step: 200 / (max - min); 0 when the range is empty
// or wider than 200 (such a knob takes no drag steps).
unsigned KnobStepInterval(int minimum, int maximum);

// The extended knob's sweep in degrees: (level - min) * 320 / (max - min);
// 0 for an empty range.
int KnobSweep(int level, int minimum, int maximum);
IntPoint ExKnobPointerEnd(IntPoint centre, int radius, int angleDegrees);

// The extended knob's number: in dB "  %ddB" / " %ddB" / "%ddB", in percent
// "    %d" / "  %d" / " %d", by magnitude below 10, 100 and 200; nothing at 200
// or more.
std::u16string ExKnobText(int level, bool decibels);

// ---- level meter ----------------------------------------------------------

struct MeterRects {
    IntRect dest;    // relative to the control
    IntRect source;  // within the fore image
};
// After the value and range corrections (minimum < maximum, value inside).
MeterRects LevelMeterRects(bool horizontal, int width, int height, int minimum, int maximum, int value,
                           int foreWidth, int foreHeight);

// ---- group box ------------------------------------------------------------

struct GroupBoxFrame {
    struct Arc {
        int x, y, width, height, start, sweep;
    };
    struct Line {
        int x1, y1, x2, y2;
    };
    Arc arcs[4];
    Line lines[5];
};
// The frame of a group box: four corner arcs and five lines, the top line
// broken where the caption (width tw, height th) sits.
GroupBoxFrame GroupBoxGeometry(const IntRect& rc, int borderSize, int roundX, int roundY, int textOffset,
                               int textWidth, int textHeight);

}  // namespace faderdeck
