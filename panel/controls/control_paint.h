// Drawing helpers the control panel's controls share: the GDI+ set-up and
// colours, the level numbers and the plain outlines.
#pragma once

#include <UIlib.h>
#include <gdiplus.h>

#include <string>

#include "control_util.h"

namespace faderdeck {

// An ARGB colour as a GDI+ colour with the given alpha.
inline Gdiplus::Color ToGdipColor(BYTE alpha, DWORD argb) {
    return Gdiplus::Color(alpha, (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
}

// The quality the controls draw their texts, lines and arcs with.
inline void SetUpGraphics(Gdiplus::Graphics& graphics) {
    graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintSystemDefault);
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeHighQuality);
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
}

// A level's number in one of the paint manager's fonts, nearly opaque, laid
// out from the left of the rectangle or centred in it. Nothing without a
// paint manager or for an empty text.
inline void DrawLevelText(Gdiplus::Graphics& graphics, HDC hDC, CPaintManagerUI* pm, int font, DWORD colour,
                          const std::u16string& text, const Gdiplus::RectF& layout, bool centred = false) {
    if (!pm || text.empty()) return;
    Gdiplus::Font gdipFont(hDC, pm->GetFont(font));
    Gdiplus::SolidBrush brush(ToGdipColor(0xFE, colour));
    Gdiplus::StringFormat format(Gdiplus::StringFormat::GenericTypographic());
    if (centred) format.SetAlignment(Gdiplus::StringAlignmentCenter);
    graphics.DrawString(reinterpret_cast<const WCHAR*>(text.c_str()), -1, &gdipFont, layout, &format, &brush);
}

// An outline with a pen drawn inside the rectangle and no fill; rounded when
// `round` has a size.
inline void Outline(HDC hDC, const RECT& rc, int width, DWORD argb, SIZE round) {
    HPEN pen = CreatePen(PS_SOLID | PS_INSIDEFRAME, width, ToColorRef(argb));
    HGDIOBJ oldPen = SelectObject(hDC, pen);
    HGDIOBJ oldBrush = SelectObject(hDC, GetStockObject(NULL_BRUSH));
    if (round.cx > 0 || round.cy > 0)
        RoundRect(hDC, rc.left, rc.top, rc.right, rc.bottom, round.cx, round.cy);
    else
        Rectangle(hDC, rc.left, rc.top, rc.right, rc.bottom);
    SelectObject(hDC, oldBrush);
    SelectObject(hDC, oldPen);
    DeleteObject(pen);
}

}  // namespace faderdeck
