#include "volume_ctrl.h"

#include <gdiplus.h>

#include "control_geometry.h"
#include "control_util.h"

using faderdeck::Inside;
using faderdeck::Is;

namespace {

Gdiplus::Color Rgb(BYTE alpha, DWORD argb) {
    return Gdiplus::Color(alpha, (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
}

void SetUpGraphics(Gdiplus::Graphics& graphics) {
    graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintSystemDefault);
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeHighQuality);
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
}

void DrawLevelText(Gdiplus::Graphics& graphics, HDC hDC, CPaintManagerUI* pm, int font, DWORD colour,
                   const std::u16string& text, Gdiplus::REAL x, Gdiplus::REAL y, Gdiplus::REAL w, Gdiplus::REAL h) {
    if (!pm || text.empty()) return;
    Gdiplus::Font gdipFont(hDC, pm->GetFont(font));
    Gdiplus::SolidBrush brush(Rgb(0xFE, colour));
    Gdiplus::StringFormat format(Gdiplus::StringFormat::GenericTypographic());
    graphics.DrawString(reinterpret_cast<const WCHAR*>(text.c_str()), -1, &gdipFont, Gdiplus::RectF(x, y, w, h),
                        &format, &brush);
}

// Grids and knobs share this: a change repaints, and a disabled control
// forgets its hot, pushed and captured state.
void SetEnabledClearingState(CControlUI* control, bool enable, UINT& state) {
    control->CControlUI::SetEnabled(enable);
    if (!control->IsEnabled()) state = 0;
}

}  // namespace

// ---- CVolumeCtrlUI ----------------------------------------------------------

CVolumeCtrlUI::CVolumeCtrlUI()
    : m_uButtonState(0), m_nLevel(100), m_ptLastMouse{0, 0}, m_dwTextColor(0), m_dwPointerColor(0),
      m_nPointerSize(0), m_iFont(0) {}

LPCTSTR CVolumeCtrlUI::GetClass() const { return _T("VolumeCtrlUI"); }

LPVOID CVolumeCtrlUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("VolumeCtrl")) || Is(pstrName, _T("Control"))) return this;
    return nullptr;
}

void CVolumeCtrlUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("image"))) {
        m_sImage = pstrValue;
    } else if (Is(pstrName, _T("level"))) {
        int level = faderdeck::ParseDecimal(pstrValue);
        m_nLevel = level < 0 || level > 100 ? 100 : level;
        Invalidate();
    } else if (Is(pstrName, _T("textcolor"))) {
        m_dwTextColor = faderdeck::ParseHexColour(pstrValue);
    } else if (Is(pstrName, _T("pointercolor"))) {
        m_dwPointerColor = faderdeck::ParseHexColour(pstrValue);
    } else if (Is(pstrName, _T("font"))) {
        m_iFont = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("pointersize"))) {
        m_nPointerSize = faderdeck::ParseDecimal(pstrValue);
    } else {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

void CVolumeCtrlUI::SetEnabled(bool bEnable) { SetEnabledClearingState(this, bEnable, m_uButtonState); }

bool CVolumeCtrlUI::Activate() {
    if (!CControlUI::Activate()) return false;
    faderdeck::Notify(this, _T("click"));
    return true;
}

void CVolumeCtrlUI::SetValue(int level) {
    m_nLevel = level;
    Invalidate();
}

void CVolumeCtrlUI::ChangeLevel(int level) {
    m_nLevel = level;
    Invalidate();
    faderdeck::Notify(this, _T("valuechanged"), 0, static_cast<LPARAM>(level));
}

void CVolumeCtrlUI::SetValueFromPoint(POINT pt) {
    int w = (m_rcItem.right - m_rcItem.left) / 2;
    ChangeLevel(faderdeck::PlainKnobLevel({m_rcItem.left + w, m_rcItem.top + w}, {pt.x, pt.y}));
}

void CVolumeCtrlUI::DoEvent(TEventUI& event) {
    if (!IsMouseEnabled() && faderdeck::IsMouseEvent(event.Type)) {
        if (m_pParent)
            m_pParent->DoEvent(event);
        else
            CControlUI::DoEvent(event);
        return;
    }
    const bool inside = Inside(m_rcItem, event.ptMouse);
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
    case UIEVENT_KILLFOCUS:
        Invalidate();
        break;
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        if (inside && IsEnabled()) {
            ::SetCursor(::LoadCursorW(nullptr, IDC_SIZENS));
            SetValueFromPoint(event.ptMouse);
            m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
        }
        return;
    case UIEVENT_MOUSEMOVE:
        m_ptLastMouse = event.ptMouse;
        if (m_uButtonState & UISTATE_CAPTURED) {
            if (inside)
                m_uButtonState |= UISTATE_PUSHED;
            else
                m_uButtonState &= ~UISTATE_PUSHED;
            // Wherever the mouse is: the angle still says where the knob points.
            SetValueFromPoint(event.ptMouse);
        }
        Invalidate();
        return;
    case UIEVENT_MOUSELEAVE:
        if (IsEnabled()) {
            m_uButtonState &= ~UISTATE_HOT;
            Invalidate();
        }
        return;
    case UIEVENT_MOUSEENTER:
        if (IsEnabled()) {
            m_uButtonState |= UISTATE_HOT;
            Invalidate();
        }
        return;
    case UIEVENT_BUTTONUP:
        if (m_uButtonState & UISTATE_CAPTURED) {
            if (inside) Activate();
            m_uButtonState &= ~(UISTATE_PUSHED | UISTATE_CAPTURED);
            Invalidate();
        }
        return;
    case UIEVENT_SCROLLWHEEL:
        if (Inside(m_rcItem, m_ptLastMouse) && IsEnabled()) {
            if (event.wParam == 1) {
                if (m_nLevel > 0) ChangeLevel(m_nLevel - 1);
            } else if (m_nLevel < 100) {
                ChangeLevel(m_nLevel + 1);
            }
        }
        return;
    case UIEVENT_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return;
    default:
        break;
    }
    CControlUI::DoEvent(event);
}

void CVolumeCtrlUI::PaintStatusImage(HDC hDC) {
    if (!m_sImage.IsEmpty()) DrawImage(hDC, m_sImage.GetData());
    if (m_dwTextColor == 0) m_dwTextColor = 0xFFFFFFFF;
    if (m_dwPointerColor == 0) m_dwPointerColor = 0xFFFFFFFF;
    const int w = (m_rcItem.right - m_rcItem.left) / 2;
    const faderdeck::IntPoint centre{m_rcItem.left + w, m_rcItem.top + w};
    Gdiplus::Graphics graphics(hDC);
    SetUpGraphics(graphics);
    faderdeck::IntPoint end = faderdeck::PlainKnobPointerEnd(centre, w, faderdeck::PlainKnobAngle(m_nLevel));
    Gdiplus::Pen pen(Rgb(0xFF, m_dwPointerColor), static_cast<Gdiplus::REAL>(m_nPointerSize));
    graphics.DrawLine(&pen, centre.x, centre.y, end.x, end.y);
    DrawLevelText(graphics, hDC, m_pManager, m_iFont, m_dwTextColor, faderdeck::PaddedLevelText(m_nLevel),
                  static_cast<Gdiplus::REAL>(m_rcItem.left + 3), static_cast<Gdiplus::REAL>(m_rcItem.top + 23),
                  static_cast<Gdiplus::REAL>(m_rcItem.right - m_rcItem.left),
                  static_cast<Gdiplus::REAL>(m_rcItem.bottom - m_rcItem.top));
}

// ---- CVolumeCtrlEXUI --------------------------------------------------------

CVolumeCtrlEXUI::CVolumeCtrlEXUI()
    : m_uButtonState(0), m_nLevel(100), m_nShowText(1), m_nShowDB(0), m_nMin(0), m_nMax(100), m_uMoveCount(0),
      m_ptLastDrag{0, 0}, m_ptLastMouse{0, 0}, m_dwTextColor(0), m_dwPointerColor(0), m_nPointerSize(0),
      m_iFont(0) {}

LPCTSTR CVolumeCtrlEXUI::GetClass() const { return _T("VolumeCtrlEXUI"); }

LPVOID CVolumeCtrlEXUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("VolumeCtrlEX")) || Is(pstrName, _T("Control"))) return this;
    return nullptr;
}

void CVolumeCtrlEXUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("image"))) {
        m_sImage = pstrValue;
    } else if (Is(pstrName, _T("min"))) {
        m_nMin = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("max"))) {
        m_nMax = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("showtext"))) {
        m_nShowText = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("showdb"))) {
        m_nShowDB = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("font"))) {
        m_iFont = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("pointersize"))) {
        m_nPointerSize = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("level"))) {
        int level = faderdeck::ParseDecimal(pstrValue);
        if (level > m_nMax) level = m_nMax;
        if (level < m_nMin) level = m_nMin;
        m_nLevel = level;
        Invalidate();
    } else if (Is(pstrName, _T("textcolor"))) {
        m_dwTextColor = faderdeck::ParseHexColour(pstrValue);
    } else if (Is(pstrName, _T("pointercolor"))) {
        m_dwPointerColor = faderdeck::ParseHexColour(pstrValue);
    } else {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

void CVolumeCtrlEXUI::SetEnabled(bool bEnable) { SetEnabledClearingState(this, bEnable, m_uButtonState); }

bool CVolumeCtrlEXUI::Activate() {
    if (!CControlUI::Activate()) return false;
    faderdeck::Notify(this, _T("click"));
    return true;
}

void CVolumeCtrlEXUI::SetValue(int level) {
    m_nLevel = level;
    Invalidate();
}

void CVolumeCtrlEXUI::SetShowDB(bool show) {
    m_nShowDB = show ? 1 : 0;
    Invalidate();
}

void CVolumeCtrlEXUI::SetShowText(bool show) {
    m_nShowText = show ? 1 : 0;
    Invalidate();
}

void CVolumeCtrlEXUI::ChangeLevel(int level) {
    m_nLevel = level;
    Invalidate();
    faderdeck::Notify(this, _T("valuechanged"), 0, static_cast<LPARAM>(level));
}

void CVolumeCtrlEXUI::DragStep(POINT pt) {
    int step = faderdeck::KnobDragDirection(pt.x - m_ptLastDrag.x, m_ptLastDrag.y - pt.y);
    if (step > 0 && m_nLevel < m_nMax)
        ChangeLevel(m_nLevel + 1);
    else if (step < 0 && m_nLevel > m_nMin)
        ChangeLevel(m_nLevel - 1);
}

void CVolumeCtrlEXUI::DoEvent(TEventUI& event) {
    if (!IsMouseEnabled() && faderdeck::IsMouseEvent(event.Type)) {
        if (m_pParent)
            m_pParent->DoEvent(event);
        else
            CControlUI::DoEvent(event);
        return;
    }
    const bool inside = Inside(m_rcItem, event.ptMouse);
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
    case UIEVENT_KILLFOCUS:
        Invalidate();
        break;
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        if (inside && IsEnabled()) {
            ::SetCursor(::LoadCursorW(nullptr, IDC_SIZENS));
            m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
            m_ptLastDrag = event.ptMouse;
        }
        return;
    case UIEVENT_MOUSEMOVE:
        m_ptLastMouse = event.ptMouse;
        if (m_uButtonState & UISTATE_CAPTURED) {
            if (inside)
                m_uButtonState |= UISTATE_PUSHED;
            else
                m_uButtonState &= ~UISTATE_PUSHED;
            // A range without a step interval (empty, or wider than 200)
            // takes no drag steps.
            if (UINT interval = faderdeck::KnobStepInterval(m_nMin, m_nMax)) {
                if (++m_uMoveCount % interval == 0) {
                    DragStep(event.ptMouse);
                    m_uMoveCount = 0;
                }
            }
            m_ptLastDrag = event.ptMouse;
        }
        Invalidate();
        return;
    case UIEVENT_MOUSELEAVE:
        if (IsEnabled()) {
            m_uButtonState &= ~UISTATE_HOT;
            Invalidate();
        }
        return;
    case UIEVENT_MOUSEENTER:
        if (IsEnabled()) {
            m_uButtonState |= UISTATE_HOT;
            Invalidate();
        }
        return;
    case UIEVENT_BUTTONUP:
        if (m_uButtonState & UISTATE_CAPTURED) {
            if (inside) Activate();
            m_uButtonState &= ~(UISTATE_PUSHED | UISTATE_CAPTURED);
            Invalidate();
        }
        return;
    case UIEVENT_RBUTTONDOWN:
        if (inside && IsEnabled()) faderdeck::Notify(this, _T("modechanged"), 0, 0);
        return;
    case UIEVENT_SCROLLWHEEL:
        if (Inside(m_rcItem, m_ptLastMouse) && IsEnabled()) {
            if (event.wParam == 1) {
                if (m_nLevel > m_nMin) ChangeLevel(m_nLevel - 1);
            } else if (m_nLevel < m_nMax) {
                ChangeLevel(m_nLevel + 1);
            }
        }
        return;
    case UIEVENT_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return;
    default:
        break;
    }
    CControlUI::DoEvent(event);
}

void CVolumeCtrlEXUI::PaintStatusImage(HDC hDC) {
    if (!m_sImage.IsEmpty()) DrawImage(hDC, m_sImage.GetData());
    if (m_dwTextColor == 0) m_dwTextColor = 0xFFFFFFFF;
    if (m_dwPointerColor == 0) m_dwPointerColor = 0xFFFFFFFF;
    const int width = m_rcItem.right - m_rcItem.left, height = m_rcItem.bottom - m_rcItem.top;
    const int w = width / 2;
    const faderdeck::IntPoint centre{m_rcItem.left + w, m_rcItem.top + w};
    const int ps = m_nPointerSize;
    const int sweep = faderdeck::KnobSweep(m_nLevel, m_nMin, m_nMax);

    Gdiplus::Graphics graphics(hDC);
    SetUpGraphics(graphics);
    faderdeck::IntPoint end = faderdeck::ExKnobPointerEnd(centre, w, 250 - sweep);
    Gdiplus::Pen pointer(Rgb(0xFF, m_dwPointerColor), static_cast<Gdiplus::REAL>(ps));
    graphics.DrawLine(&pointer, centre.x, centre.y, end.x, end.y);
    Gdiplus::Pen value(Rgb(0xFF, m_dwPointerColor), static_cast<Gdiplus::REAL>(ps + 2));
    graphics.DrawArc(&value, m_rcItem.left + ps, m_rcItem.top + ps, width - 2 * ps - 1, height - 2 * ps - 1, 110.0f,
                     static_cast<Gdiplus::REAL>(sweep));
    Gdiplus::Pen rest(Gdiplus::Color(0xFF, 0, 0, 0), static_cast<Gdiplus::REAL>(ps + 1));
    graphics.DrawArc(&rest, m_rcItem.left + ps, m_rcItem.top + ps, width - 2 * ps - 1, height - 2 * ps - 1,
                     static_cast<Gdiplus::REAL>(110 + sweep), static_cast<Gdiplus::REAL>(320 - sweep));
    if (m_nShowText != 0)
        DrawLevelText(graphics, hDC, m_pManager, m_iFont, m_dwTextColor, faderdeck::ExKnobText(m_nLevel, m_nShowDB != 0),
                      static_cast<Gdiplus::REAL>(m_rcItem.left + width / 5), static_cast<Gdiplus::REAL>(centre.y),
                      static_cast<Gdiplus::REAL>(width), static_cast<Gdiplus::REAL>(height));
}
