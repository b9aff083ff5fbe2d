/*
 * Holds the cell levels of both mixer grids in one fixed array of 400 ints and keeps them within
 * the column and row counts. Toggle and Wheel are the only paths here that change a cell through
 * input; each one writes the level, repaints and sends "mixerchanged". DoCommonEvent sends clicks,
 * the wheel, focus and cursor events to them. The subclasses handle mouse moves and store
 * m_ptLastMouse, which Wheel and the painting read back. PaintCells uses GridGeometry to draw
 * every non-zero cell with the image chosen by the subclass and prints the hovered cell's level.
 * The matrix first paints hover bands under the cells.
 */
#include "mixer_grid.h"

#include <gdiplus.h>

#include <cstring>

#include "control_geometry.h"
#include "control_paint.h"
#include "control_util.h"

using faderdeck::Inside;
using faderdeck::Is;

namespace {

// Copies a Win32 RECT into the plain rectangle type the geometry helpers take.
faderdeck::IntRect ToIntRect(const RECT& rc) { return {rc.left, rc.top, rc.right, rc.bottom}; }

}  // namespace

// ---- shared by both grids ---------------------------------------------------------

CMixerGridBase::CMixerGridBase(unsigned columns, unsigned rows)
    : m_uButtonState(0), m_uXCount(columns), m_uYCount(rows), m_uCellWidth(0), m_uCellHeight(0),
      m_ptLastMouse{0, 0}, m_dwTextColor(0), m_iFont(0) {
    // All 400 cells are zeroed, whatever the counts, so cells that later come into range after a
    // count is raised read as 0.
    std::memset(m_aCells, 0, sizeof m_aCells);
}

CMixerGridBase::~CMixerGridBase() = default;

void CMixerGridBase::SetEnabled(bool bEnable) { faderdeck::SetEnabledClearingState(this, bEnable, m_uButtonState); }

bool CMixerGridBase::Activate() { return faderdeck::ActivateWithClick(this); }

bool CMixerGridBase::SetXCount(int count) {
    // Counts are limited to 0..20, and 20 x 20 equals kMaxCells, so column + row * count always
    // stays inside the array. A count of 0 is accepted; every lookup is then out of range.
    if (count < 0 || count > 20) return false;
    // Stored levels do not move when a count changes. Going from 10 to 12 columns, the value saved
    // for column 0, row 1 (index 10) is read as column 10, row 0.
    m_uXCount = static_cast<unsigned>(count);
    return true;
}

bool CMixerGridBase::SetYCount(int count) {
    if (count < 0 || count > 20) return false;
    m_uYCount = static_cast<unsigned>(count);
    return true;
}

int CMixerGridBase::GetCellValue(unsigned column, unsigned row) const {
    // Out-of-range reads return 0, which Toggle treats as an empty cell.
    if (column >= m_uXCount || row >= m_uYCount) return 0;
    return m_aCells[column + row * m_uXCount];
}

void CMixerGridBase::SetCellValue(unsigned column, unsigned row, int level) {
    if (column >= m_uXCount || row >= m_uYCount) return;
    m_aCells[column + row * m_uXCount] = level;
}

bool CMixerGridBase::SetGridAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    // A count outside 0..20 from markup is silently dropped, and the name still counts as handled.
    if (Is(pstrName, _T("xcount")))
        SetXCount(faderdeck::ParseDecimal(pstrValue));
    else if (Is(pstrName, _T("ycount")))
        SetYCount(faderdeck::ParseDecimal(pstrValue));
    else if (Is(pstrName, _T("textcolor")))
        m_dwTextColor = faderdeck::ParseHexColour(pstrValue);
    else if (Is(pstrName, _T("font")))
        m_iFont = faderdeck::ParseDecimal(pstrValue);
    else
        return false;
    return true;
}

void CMixerGridBase::SendChanged(unsigned column, unsigned row, int level) {
    // The column goes in the bits above the low 8 and the row in the low 8. Column 3, row 5 gives
    // wParam 0x305.
    faderdeck::Notify(this, _T("mixerchanged"), static_cast<WPARAM>(((column & 0xFFFFFF) << 8) | row),
                      static_cast<LPARAM>(level));
}

void CMixerGridBase::Toggle(POINT pt) {
    unsigned column, row;
    // A press on a grid line (or, in the box, on the pixels left over at the
    // edges) belongs to no cell: nothing changes and nothing is reported.
    if (!HitTest(pt, &column, &row)) return;
    // Any non-zero level, 37 for instance, clicks to 0; only 0 clicks to 100.
    int level = GetCellValue(column, row) == 0 ? 100 : 0;
    SetCellValue(column, row, level);
    Invalidate();
    SendChanged(column, row, level);
}

void CMixerGridBase::Wheel(bool down) {
    unsigned column, row;
    // The cell is taken from the last mouse-move point, not from the wheel event's own point.
    if (!HitTest(m_ptLastMouse, &column, &row)) return;
    int old = GetCellValue(column, row);
    int level;
    if (down) {
        // Down steps by 1 and stops at 0, up steps by 1 and stops at 100, and a negative level is
        // raised straight to 0. At a bound nothing changes and nothing is reported.
        if (old <= 0) return;
        level = old - 1;
    } else {
        if (old >= 100) return;
        level = old < 0 ? 0 : old + 1;
    }
    SetCellValue(column, row, level);
    Invalidate();
    SendChanged(column, row, level);
}

bool CMixerGridBase::DoCommonEvent(TEventUI& event) {
    // Whether the press is inside is taken from the event's own point.
    const bool inside = Inside(m_rcItem, event.ptMouse);
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
    case UIEVENT_KILLFOCUS:
        Invalidate();
        // Focus changes repaint and still go to the base control.
        CControlUI::DoEvent(event);
        return true;
    case UIEVENT_MOUSEENTER:
        faderdeck::SetHot(this, m_uButtonState, true);
        return true;
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        // A double-click counts as a press, so it toggles the cell again and captures again.
        if (inside && IsEnabled()) {
            Toggle(event.ptMouse);
            m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
        }
        return true;
    case UIEVENT_BUTTONUP:
        // The capture is ended whether the button comes up inside the control or not.
        faderdeck::EndCapture(this, m_uButtonState, inside);
        return true;
    case UIEVENT_SCROLLWHEEL:
        // wParam 1 is treated as "down" and lowers the level. The test uses the stored mouse
        // point, matching Wheel.
        if (Inside(m_rcItem, m_ptLastMouse) && IsEnabled()) Wheel(event.wParam == 1);
        return true;
    case UIEVENT_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return true;
    default:
        // Unhandled events return false so the subclass passes them to CControlUI.
        return false;
    }
}

void CMixerGridBase::PaintCells(HDC hDC, bool matrix) {
    const faderdeck::IntRect rc = ToIntRect(m_rcItem);
    faderdeck::GridPaintGeometry g = faderdeck::GridGeometry(rc, m_uXCount, m_uYCount);
    // The cell size is stored before the drawable check, so GetCellWidth and GetCellHeight reflect
    // the last paint even when nothing is drawn.
    m_uCellWidth = g.cellWidth;
    m_uCellHeight = g.cellHeight;
    if (!g.drawable) return;
    for (unsigned c = 0; c < m_uXCount; ++c) {
        for (unsigned r = 0; r < m_uYCount; ++r) {
            // Only the low 8 bits of the stored level are used. A level of 0 draws nothing at all,
            // neither image nor text.
            unsigned v = static_cast<unsigned>(m_aCells[c + r * m_uXCount]) & 0xFF;
            if (v == 0) continue;
            faderdeck::IntRect cell = g.Cell(rc, c, r);
            // The cell image markup gets a fade attribute computed by CellFade from the level,
            // which makes the level visible as opacity.
            CDuiString image = CellImage(c);
            CDuiString fade;
            fade.Format(_T(" fade='%u'"), faderdeck::CellFade(v));
            image += fade;
            CDuiString dest;
            // Image destinations are relative to the control. A cell at x 130 in a control whose
            // left edge is at 100 gets a dest left of 30.
            dest.Format(_T("dest='%d,%d,%d,%d'"), cell.left - rc.left, cell.top - rc.top, cell.right - rc.left,
                        cell.bottom - rc.top);
            DrawImage(hDC, image.GetData(), dest.GetData());
            // Text is drawn only for the cell containing the last mouse point, and only when a
            // manager exists to provide the font.
            if (!Inside({cell.left, cell.top, cell.right, cell.bottom}, m_ptLastMouse) || !m_pManager) continue;

            // A text colour of 0 becomes opaque white at the first such paint and stays that way.
            if (m_dwTextColor == 0) m_dwTextColor = 0xFFFFFFFF;
            Gdiplus::Graphics graphics(hDC);
            faderdeck::SetUpGraphics(graphics);
            std::u16string text;
            Gdiplus::RectF layout;
            if (matrix) {
                // The matrix prints the padded level a quarter of a cell lower (10 pixels in a
                // 40-pixel cell). The box prints plain digits 3 pixels right and 2 pixels down.
                text = faderdeck::PaddedLevelText(static_cast<int>(v));
                layout = Gdiplus::RectF(static_cast<Gdiplus::REAL>(cell.left),
                                        static_cast<Gdiplus::REAL>(cell.top + static_cast<int>(g.cellHeight / 4)),
                                        static_cast<Gdiplus::REAL>(g.cellWidth), static_cast<Gdiplus::REAL>(g.cellHeight));
            } else {
                text = faderdeck::Widen(std::to_string(v).c_str());
                layout = Gdiplus::RectF(static_cast<Gdiplus::REAL>(cell.left + 3), static_cast<Gdiplus::REAL>(cell.top + 2),
                                        static_cast<Gdiplus::REAL>(g.cellWidth), static_cast<Gdiplus::REAL>(g.cellHeight));
            }
            faderdeck::DrawLevelText(graphics, hDC, m_pManager, m_iFont, m_dwTextColor, text, layout, matrix);
        }
    }
}

// ---- CMixerMatrixUI --------------------------------------------------------------

CMixerMatrixUI::CMixerMatrixUI() : CMixerGridBase(10, 16), m_hBand(nullptr) {}

// The band bitmap made by PaintBand belongs to this control and is released here.
CMixerMatrixUI::~CMixerMatrixUI() {
    if (m_hBand) DeleteObject(m_hBand);
}

LPCTSTR CMixerMatrixUI::GetClass() const { return _T("MixerMatrixUI"); }

LPVOID CMixerMatrixUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("MixerMatrix")) || Is(pstrName, _T("Control"))) return this;
    return nullptr;
}

void CMixerMatrixUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    // The image is only stored; it is used from the next paint on.
    if (Is(pstrName, _T("image")))
        m_sImage = pstrValue;
    else if (!SetGridAttribute(pstrName, pstrValue))
        CControlUI::SetAttribute(pstrName, pstrValue);
}

bool CMixerMatrixUI::HitTest(POINT pt, unsigned* column, unsigned* row) const {
    // The hit test runs on the matrix's own geometry for the current counts and copies the result
    // out.
    faderdeck::GridHit hit = faderdeck::MatrixHitTest(ToIntRect(m_rcItem), m_uXCount, m_uYCount, {pt.x, pt.y});
    *column = hit.column;
    *row = hit.row;
    return hit.cell;
}

void CMixerMatrixUI::DoEvent(TEventUI& event) {
    // An event the PassMouseOn helper takes goes no further.
    if (faderdeck::PassMouseOn(this, event)) return;
    if (event.Type == UIEVENT_MOUSEMOVE) {
        m_ptLastMouse = event.ptMouse;
        const bool inside = Inside(m_rcItem, event.ptMouse);
        faderdeck::TrackPushed(m_uButtonState, inside);
        unsigned column, row;
        // "highlight" is sent on every move over a cell, packed like "mixerchanged" with lParam 0.
        // Moves over grid lines send nothing.
        if (inside && HitTest(event.ptMouse, &column, &row))
            faderdeck::Notify(this, _T("highlight"), static_cast<WPARAM>((column << 8) | row), 0);
        Invalidate();
        return;
    }
    if (event.Type == UIEVENT_MOUSELEAVE) {
        // Leaving resets the hover point and sends 0xFFFF, which unpacks to column 255, row 255,
        // beyond any grid of at most 20 by 20.
        m_ptLastMouse = {0, 0};
        faderdeck::SetHot(this, m_uButtonState, false);
        faderdeck::Notify(this, _T("highlight"), 0xFFFF, 0);
        return;
    }
    if (!DoCommonEvent(event)) CControlUI::DoEvent(event);
}

void CMixerMatrixUI::PaintBand(HDC hDC, const RECT& rc) {
    // An empty rectangle returns before anything is created or drawn.
    if (rc.right <= rc.left || rc.bottom <= rc.top) return;
    if (!m_hBand) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = 1;
        info.bmiHeader.biHeight = -1;  // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        m_hBand = CreateDIBSection(hDC, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!m_hBand || !bits) return;
        *static_cast<DWORD*>(bits) = 0x802F2F2F;
    }
    HDC memory = CreateCompatibleDC(hDC);
    HGDIOBJ old = SelectObject(memory, m_hBand);
    // AC_SRC_ALPHA makes the blend use the bitmap pixel's own alpha, with a constant alpha of 255
    // on top.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // The single pixel is stretched over the whole band rectangle.
    AlphaBlend(hDC, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, memory, 0, 0, 1, 1, blend);
    SelectObject(memory, old);
    DeleteDC(memory);
}

void CMixerMatrixUI::PaintStatusImage(HDC hDC) {
    faderdeck::GridPaintGeometry g = faderdeck::GridGeometry(ToIntRect(m_rcItem), m_uXCount, m_uYCount);
    if (g.drawable) {
        // The hovered cell; a point left of or above the grid gives a huge
        // index, so no band.
        const unsigned cw = g.cellWidth, ch = g.cellHeight;
        // Example: mouse x 250, left edge 100, cell width 30 gives column 150 / 30 = 5.
        const unsigned hc = static_cast<unsigned>(m_ptLastMouse.x - m_rcItem.left) / cw;
        const unsigned hr = static_cast<unsigned>(m_ptLastMouse.y - m_rcItem.top) / ch;
        const int L = m_rcItem.left, T = m_rcItem.top;
        int saved = SaveDC(hDC);
        // The bands are clipped to the area being repainted, and RestoreDC removes that clip
        // again.
        IntersectClipRect(hDC, m_rcPaint.left, m_rcPaint.top, m_rcPaint.right, m_rcPaint.bottom);
        // The row band runs from the hovered cell to the right edge. 9 is the last column of the
        // default 10 columns.
        if (hc <= 9)
            PaintBand(hDC, {static_cast<LONG>(L + cw * hc), static_cast<LONG>(T + ch * hr), m_rcItem.right,
                            static_cast<LONG>(T + ch * (hr + 1))});
        // The column band runs from the top down to just above the hovered row. Row 0 gets none,
        // and 15 is the last of the default 16 rows.
        if (hr >= 1 && hr <= 15)
            PaintBand(hDC, {static_cast<LONG>(L + cw * hc), T, static_cast<LONG>(L + cw * (hc + 1)),
                            static_cast<LONG>(T + ch * hr)});
        RestoreDC(hDC, saved);
    }
    // The cells are drawn after the bands, so they lie on top.
    PaintCells(hDC, true);
}

// ---- CMixerBoxUI -----------------------------------------------------------------

CMixerBoxUI::CMixerBoxUI() : CMixerGridBase(12, 12), m_uHardwareCount(6) {}

LPCTSTR CMixerBoxUI::GetClass() const { return _T("MixerBoxUI"); }

LPVOID CMixerBoxUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("MixerBox")) || Is(pstrName, _T("Control"))) return this;
    return nullptr;
}

void CMixerBoxUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("hardwarecount")))
        m_uHardwareCount = static_cast<unsigned>(faderdeck::ParseDecimal(pstrValue));
    else if (Is(pstrName, _T("hardwareimage")))
        m_sHardwareImage = pstrValue;
    else if (Is(pstrName, _T("virtualimage")))
        m_sVirtualImage = pstrValue;
    else if (!SetGridAttribute(pstrName, pstrValue))
        CControlUI::SetAttribute(pstrName, pstrValue);
}

bool CMixerBoxUI::HitTest(POINT pt, unsigned* column, unsigned* row) const {
    // The box hit-tests in integers through BoxHitTest, so leftover pixels at the edges hit no
    // cell.
    faderdeck::GridHit hit = faderdeck::BoxHitTest(ToIntRect(m_rcItem), m_uXCount, m_uYCount, {pt.x, pt.y});
    *column = hit.column;
    *row = hit.row;
    return hit.cell;
}

void CMixerBoxUI::DoEvent(TEventUI& event) {
    if (faderdeck::PassMouseOn(this, event)) return;
    if (event.Type == UIEVENT_MOUSEMOVE) {
        m_ptLastMouse = event.ptMouse;
        // The box sends no "highlight". Its leave handler keeps the last mouse point instead of
        // resetting it.
        faderdeck::TrackPushed(m_uButtonState, Inside(m_rcItem, event.ptMouse));
        Invalidate();
        return;
    }
    if (event.Type == UIEVENT_MOUSELEAVE) {
        faderdeck::SetHot(this, m_uButtonState, false);
        return;
    }
    if (!DoCommonEvent(event)) CControlUI::DoEvent(event);
}

// The box has no hover bands; only the cells and the hovered level are drawn.
void CMixerBoxUI::PaintStatusImage(HDC hDC) { PaintCells(hDC, false); }
