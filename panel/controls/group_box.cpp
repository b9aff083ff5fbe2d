/*
 * Parses the group box's own attributes and paints it in two steps that share state. PaintText
 * draws the caption with GDI+, inset from the left edge, and stores the size it measured in
 * m_cxText and m_cyText. PaintBorder passes those sizes, the border width, the corner rounding and
 * the text offset to GroupBoxGeometry. It draws the arcs it gets back with GDI+ and the straight
 * lines with a GDI pen. The gap in the top line therefore follows whatever caption PaintText
 * measured most recently.
 */
#include "group_box.h"

#include <gdiplus.h>

#include "control_geometry.h"
#include "control_paint.h"
#include "control_util.h"

using faderdeck::Is;

CGroupBoxUI::CGroupBoxUI()
    : m_dwTextColor(0), m_iFont(-1), m_iTextOffset(13), m_bShowHtml(false), m_cxText(0), m_cyText(0) {}

LPCTSTR CGroupBoxUI::GetClass() const { return _T("GroupBoxUI"); }

LPVOID CGroupBoxUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("GroupBox")) || Is(pstrName, _T("Container")) || Is(pstrName, _T("Control"))) return this;
    if (Is(pstrName, _T("IContainer"))) return static_cast<IContainer*>(this);
    return nullptr;
}

void CGroupBoxUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("font"))) {
        m_iFont = faderdeck::ParseDecimal(pstrValue);
        Invalidate();
    } else if (Is(pstrName, _T("textoffset"))) {
        m_iTextOffset = faderdeck::ParseDecimal(pstrValue);
        Invalidate();
    } else if (Is(pstrName, _T("textcolor"))) {
        m_dwTextColor = faderdeck::ParseHexColour(pstrValue);
        Invalidate();
    } else if (Is(pstrName, _T("showhtml"))) {
        // Only the exact value "true" turns HTML on; any other value turns it off. A repaint
        // happens only when the flag actually changes.
        bool show = Is(pstrValue, _T("true"));
        if (show != m_bShowHtml) {
            m_bShowHtml = show;
            Invalidate();
        }
    } else {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

void CGroupBoxUI::PaintText(HDC hDC) {
    if (!m_pManager) return;
    // A colour of 0 is replaced by the manager's default at the first paint, and the replacement
    // is kept, so GetTextColor returns the default from then on.
    if (m_dwTextColor == 0) m_dwTextColor = m_pManager->GetDefaultFontColor();
    HFONT hFont = m_pManager->GetFont(m_iFont);
    // The previously selected font is saved here and put back only after the GDI+ block below has
    // closed.
    HGDIOBJ oldFont = SelectObject(hDC, hFont);
    {
        // The braces end the Graphics, Font, brush and format objects before the DC's old font is
        // restored.
        Gdiplus::Graphics graphics(hDC);
        faderdeck::SetUpGraphics(graphics);
        Gdiplus::Font font(hDC, hFont);
        Gdiplus::SolidBrush brush(faderdeck::ToGdipColor(0xFE, m_dwTextColor));
        Gdiplus::StringFormat format(Gdiplus::StringFormat::GenericTypographic());
        // The caption starts past the rounded corner plus the offset. For example, a corner width
        // of 6 and an offset of 13 give 19, so the layout begins 19 pixels right of the left edge
        // and is 19 pixels narrower.
        const int inset = m_cxyBorderRound.cx + m_iTextOffset;
        Gdiplus::RectF layout(static_cast<Gdiplus::REAL>(m_rcItem.left + inset), static_cast<Gdiplus::REAL>(m_rcItem.top),
                              static_cast<Gdiplus::REAL>(m_rcItem.right - m_rcItem.left - inset),
                              static_cast<Gdiplus::REAL>(m_rcItem.bottom - m_rcItem.top));
        CDuiString text = GetText();
        Gdiplus::RectF bounds;
        // The caption is measured inside the same layout it is drawn in. The size is truncated to
        // whole pixels (52.7 wide is stored as 52) and is what PaintBorder reads for the gap.
        graphics.MeasureString(text.GetData(), -1, &font, layout, &format, &bounds);
        m_cxText = static_cast<int>(bounds.Width);
        m_cyText = static_cast<int>(bounds.Height);
        graphics.DrawString(text.GetData(), -1, &font, layout, &format, &brush);
    }
    SelectObject(hDC, oldFont);
}

void CGroupBoxUI::PaintBorder(HDC hDC) {
    DWORD colour = m_dwBorderColor;
    // With HSL colouring on, the border colour goes through the manager's hue adjustment, just as
    // the other controls' colours do.
    if (IsColorHSL()) colour = GetAdjustColor(colour);
    const int bw = m_nBorderSize;
    // The whole frame is computed from plain integers: the item rectangle, pen width, both
    // rounding sizes, the text offset and the caption size measured by PaintText.
    faderdeck::GroupBoxFrame frame = faderdeck::GroupBoxGeometry(
        {m_rcItem.left, m_rcItem.top, m_rcItem.right, m_rcItem.bottom}, bw, m_cxyBorderRound.cx, m_cxyBorderRound.cy,
        m_iTextOffset, m_cxText, m_cyText);
    {
        Gdiplus::Graphics graphics(hDC);
        graphics.SetSmoothingMode(Gdiplus::SmoothingModeHighQuality);
        // The arcs are drawn anti-aliased with a GDI+ pen as wide as the border. The straight
        // segments below use GDI instead.
        Gdiplus::Pen pen(faderdeck::ToGdipColor(0xFF, colour), static_cast<Gdiplus::REAL>(bw));
        for (const auto& a : frame.arcs)
            graphics.DrawArc(&pen, a.x, a.y, a.width, a.height, static_cast<Gdiplus::REAL>(a.start),
                             static_cast<Gdiplus::REAL>(a.sweep));
    }
    // PS_INSIDEFRAME keeps a wide pen inside the figure it draws. A new pen is created on each
    // paint and deleted at the end of it.
    HPEN pen = CreatePen(PS_SOLID | PS_INSIDEFRAME, bw, faderdeck::ToColorRef(colour));
    HGDIOBJ oldPen = SelectObject(hDC, pen);
    for (const auto& l : frame.lines) {
        MoveToEx(hDC, l.x1, l.y1, nullptr);
        LineTo(hDC, l.x2, l.y2);
    }
    // The pen is selected out before DeleteObject, because a pen still selected into a DC cannot
    // be deleted.
    SelectObject(hDC, oldPen);
    DeleteObject(pen);
}
