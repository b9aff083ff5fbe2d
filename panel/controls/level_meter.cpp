/*
 * Adds fore-image size attributes and a highlight flag to the progress control and changes how it
 * paints. PaintStatusImage first repairs the range and value, then asks LevelMeterRects for a
 * destination and a source rectangle. It passes them to DrawImage as a "dest/source" modifier, so
 * the image is cut at the level instead of being scaled. PaintBorder draws the progress control's
 * normal border, or a light rounded outline while the highlight is on.
 */
#include "level_meter.h"

#include "control_geometry.h"
#include "control_paint.h"
#include "control_util.h"

using faderdeck::Is;

// 167 x 7 is taken as the fore image's pixel size when the source rectangle is cut, unless the
// foreimagewidth and foreimageheight attributes change it.
CLevelMeterUI::CLevelMeterUI() : m_nForeImageWidth(167), m_nForeImageHeight(7), m_bHighlight(false) {}

LPCTSTR CLevelMeterUI::GetClass() const { return _T("LevelMeterUI"); }

LPVOID CLevelMeterUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("LevelMeter")) || Is(pstrName, _T("Progress")) || Is(pstrName, _T("Label")) ||
        Is(pstrName, _T("Control")))
        return this;
    return nullptr;
}

void CLevelMeterUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("foreimagewidth")))
        m_nForeImageWidth = faderdeck::ParseDecimal(pstrValue);
    else if (Is(pstrName, _T("foreimageheight")))
        m_nForeImageHeight = faderdeck::ParseDecimal(pstrValue);
    else
        CProgressUI::SetAttribute(pstrName, pstrValue);
}

void CLevelMeterUI::SetHighlight(bool highlight) {
    if (m_bHighlight == highlight) return;
    m_bHighlight = highlight;
    Invalidate();
}

void CLevelMeterUI::PaintStatusImage(HDC hDC) {
    // The corrections stay: a later read sees the range and value drawn.
    if (m_nMin >= m_nMax) m_nMax = m_nMin + 1;
    // The value is clamped into the repaired range. With min 0 and max 100, 130 becomes 100 and -5
    // becomes 0. An empty range such as 0..0 has already become 0..1.
    if (m_nValue > m_nMax) m_nValue = m_nMax;
    if (m_nValue < m_nMin) m_nValue = m_nMin;
    // With no fore image only the corrections above take effect. This also covers an image emptied
    // by an earlier failed draw.
    if (m_sForeImage.IsEmpty()) return;

    faderdeck::MeterRects r =
        faderdeck::LevelMeterRects(m_bHorizontal, m_rcItem.right - m_rcItem.left, m_rcItem.bottom - m_rcItem.top,
                                   m_nMin, m_nMax, m_nValue, m_nForeImageWidth, m_nForeImageHeight);
    CDuiString modify;
    // Both rectangles are written into one modifier string, so DrawImage takes the slice the
    // source names and places it at dest, without stretching a full image.
    modify.Format(_T("dest='%d,%d,%d,%d' source='%d,%d,%d,%d'"), r.dest.left, r.dest.top, r.dest.right,
                  r.dest.bottom, r.source.left, r.source.top, r.source.right, r.source.bottom);
    // An image that cannot be drawn at all is not tried again. A value at the
    // minimum draws an empty rectangle, which is not a failure.
    if (!DrawImage(hDC, m_sForeImage.GetData(), modify.GetData())) m_sForeImage.Empty();
}

void CLevelMeterUI::PaintBorder(HDC hDC) {
    if (!m_bHighlight) {
        CProgressUI::PaintBorder(hDC);
        return;
    }
    // The highlight outline has a fixed colour, a width of 1 pixel and corner rounding of 3 x 3,
    // and it replaces the normal border entirely.
    DWORD colour = 0xFFBBBBBB;
    if (IsColorHSL()) colour = GetAdjustColor(colour);
    faderdeck::Outline(hDC, m_rcItem, 1, colour, {3, 3});
}
