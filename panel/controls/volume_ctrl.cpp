/*
 * Two rotary level knobs built on one base class. CVolumeCtrlBase keeps the level, the look
 * attributes and the events both knobs treat alike. Each knob handles press and move itself, then
 * hands other events to DoCommonEvent and, failing that, to CControlUI::DoEvent. CVolumeCtrlUI
 * takes its level straight from the mouse angle around its centre on press and while captured.
 * CVolumeCtrlEXUI counts captured moves and steps one unit up or down within m_nMin..m_nMax each
 * time the count reaches an interval. User changes go through ChangeLevel and are reported, while
 * SetValue and the "level" attribute store the level silently.
 */
#include "volume_ctrl.h"

#include <gdiplus.h>

#include "control_geometry.h"
#include "control_paint.h"
#include "control_util.h"

using faderdeck::Inside;
using faderdeck::Is;

// ---- shared by both knobs ---------------------------------------------------

CVolumeCtrlBase::CVolumeCtrlBase()
    : m_uButtonState(0), m_nLevel(100), m_ptLastMouse{0, 0}, m_dwTextColor(0), m_dwPointerColor(0),
      m_nPointerSize(0), m_iFont(0) {}

void CVolumeCtrlBase::SetEnabled(bool bEnable) { faderdeck::SetEnabledClearingState(this, bEnable, m_uButtonState); }

bool CVolumeCtrlBase::Activate() { return faderdeck::ActivateWithClick(this); }

// No range check and no notification: a level outside the knob's range is stored and painted as
// given.
void CVolumeCtrlBase::SetValue(int level) {
    m_nLevel = level;
    Invalidate();
}

// The single path that reports a change. The wheel and DragStep check their limits before calling
// it; SetValueFromPoint passes on whatever PlainKnobLevel returns.
void CVolumeCtrlBase::ChangeLevel(int level) {
    m_nLevel = level;
    Invalidate();
    faderdeck::Notify(this, _T("valuechanged"), 0, static_cast<LPARAM>(level));
}

// Only the first matching name is applied. Returning true keeps the subclass from passing the name
// on to CControlUI::SetAttribute.
bool CVolumeCtrlBase::SetKnobAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("image")))
        m_sImage = pstrValue;
    else if (Is(pstrName, _T("textcolor")))
        m_dwTextColor = faderdeck::ParseHexColour(pstrValue);
    else if (Is(pstrName, _T("pointercolor")))
        m_dwPointerColor = faderdeck::ParseHexColour(pstrValue);
    else if (Is(pstrName, _T("font")))
        m_iFont = faderdeck::ParseDecimal(pstrValue);
    else if (Is(pstrName, _T("pointersize")))
        m_nPointerSize = faderdeck::ParseDecimal(pstrValue);
    else
        return false;
    return true;
}

// Returns true when the event is consumed here, so the caller does not also pass it to
// CControlUI::DoEvent.
bool CVolumeCtrlBase::DoCommonEvent(TEventUI& event, int minimum, int maximum) {
    switch (event.Type) {
    // Focus changes repaint the knob and still reach the base class.
    case UIEVENT_SETFOCUS:
    case UIEVENT_KILLFOCUS:
        Invalidate();
        CControlUI::DoEvent(event);
        return true;
    case UIEVENT_MOUSELEAVE:
        faderdeck::SetHot(this, m_uButtonState, false);
        return true;
    case UIEVENT_MOUSEENTER:
        faderdeck::SetHot(this, m_uButtonState, true);
        return true;
    case UIEVENT_BUTTONUP:
        faderdeck::EndCapture(this, m_uButtonState, Inside(m_rcItem, event.ptMouse));
        return true;
    // The wheel tests m_ptLastMouse, the position of the last MOUSEMOVE, not the event's own
    // point. With the initial {0, 0} it acts only after a move has been seen inside.
    case UIEVENT_SCROLLWHEEL:
        if (Inside(m_rcItem, m_ptLastMouse) && IsEnabled()) {
            // wParam 1 lowers the level by one and any other value raises it. At a limit (for
            // example level 100 with maximum 100) nothing changes and nothing is reported.
            if (event.wParam == 1) {
                if (m_nLevel > minimum) ChangeLevel(m_nLevel - 1);
            } else if (m_nLevel < maximum) {
                ChangeLevel(m_nLevel + 1);
            }
        }
        return true;
    case UIEVENT_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return true;
    default:
        return false;
    }
}

// The image is drawn before the pointer and text so they appear on top. A colour of 0 is replaced
// by opaque white and stored, so 0 cannot be kept as a colour.
void CVolumeCtrlBase::PaintFace(HDC hDC) {
    if (!m_sImage.IsEmpty()) DrawImage(hDC, m_sImage.GetData());
    if (m_dwTextColor == 0) m_dwTextColor = 0xFFFFFFFF;
    if (m_dwPointerColor == 0) m_dwPointerColor = 0xFFFFFFFF;
}

// ---- CVolumeCtrlUI ----------------------------------------------------------

LPCTSTR CVolumeCtrlUI::GetClass() const { return _T("VolumeCtrlUI"); }

LPVOID CVolumeCtrlUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("VolumeCtrl")) || Is(pstrName, _T("Control"))) return this;
    return nullptr;
}

void CVolumeCtrlUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("level"))) {
        int level = faderdeck::ParseDecimal(pstrValue);
        // Out-of-range values are not clamped but reset to 100: -5 and 150 both give 100.
        m_nLevel = level < 0 || level > 100 ? 100 : level;
        Invalidate();
    } else if (!SetKnobAttribute(pstrName, pstrValue)) {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

// The centre is half the width in from the left and top edges. For a rect 0,0,60,80 it is (30,30),
// so the knob sits at the top of a taller rect.
void CVolumeCtrlUI::SetValueFromPoint(POINT pt) {
    int w = (m_rcItem.right - m_rcItem.left) / 2;
    ChangeLevel(faderdeck::PlainKnobLevel({m_rcItem.left + w, m_rcItem.top + w}, {pt.x, pt.y}));
}

void CVolumeCtrlUI::DoEvent(TEventUI& event) {
    if (faderdeck::PassMouseOn(this, event)) return;
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        // A press jumps the level to the pointed angle at once, then captures so later moves keep
        // turning it.
        if (Inside(m_rcItem, event.ptMouse) && IsEnabled()) {
            ::SetCursor(::LoadCursorW(nullptr, IDC_SIZENS));
            SetValueFromPoint(event.ptMouse);
            m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
        }
        return;
    case UIEVENT_MOUSEMOVE:
        // Recorded on every move, captured or not; the wheel test relies on this.
        m_ptLastMouse = event.ptMouse;
        if (m_uButtonState & UISTATE_CAPTURED) {
            faderdeck::TrackPushed(m_uButtonState, Inside(m_rcItem, event.ptMouse));
            // Wherever the mouse is: the angle still says where the knob points.
            SetValueFromPoint(event.ptMouse);
        }
        Invalidate();
        return;
    default:
        break;
    }
    // The plain knob's wheel range is fixed at 0..100.
    if (!DoCommonEvent(event, 0, 100)) CControlUI::DoEvent(event);
}

void CVolumeCtrlUI::PaintStatusImage(HDC hDC) {
    PaintFace(hDC);
    const int w = (m_rcItem.right - m_rcItem.left) / 2;
    const faderdeck::IntPoint centre{m_rcItem.left + w, m_rcItem.top + w};
    Gdiplus::Graphics graphics(hDC);
    faderdeck::SetUpGraphics(graphics);
    // The pointer runs from the centre to a point at radius w, at the angle for the current level.
    faderdeck::IntPoint end = faderdeck::PlainKnobPointerEnd(centre, w, faderdeck::PlainKnobAngle(m_nLevel));
    Gdiplus::Pen pen(faderdeck::ToGdipColor(0xFF, m_dwPointerColor), static_cast<Gdiplus::REAL>(m_nPointerSize));
    graphics.DrawLine(&pen, centre.x, centre.y, end.x, end.y);
    faderdeck::DrawLevelText(graphics, hDC, m_pManager, m_iFont, m_dwTextColor, faderdeck::PaddedLevelText(m_nLevel),
                             Gdiplus::RectF(static_cast<Gdiplus::REAL>(m_rcItem.left + 3),
                                            static_cast<Gdiplus::REAL>(m_rcItem.top + 23),
                                            static_cast<Gdiplus::REAL>(m_rcItem.right - m_rcItem.left),
                                            static_cast<Gdiplus::REAL>(m_rcItem.bottom - m_rcItem.top)));
}

// ---- CVolumeCtrlEXUI --------------------------------------------------------

CVolumeCtrlEXUI::CVolumeCtrlEXUI()
    : m_nShowText(1), m_nShowDB(0), m_nMin(0), m_nMax(100), m_uMoveCount(0), m_ptLastDrag{0, 0} {}

LPCTSTR CVolumeCtrlEXUI::GetClass() const { return _T("VolumeCtrlEXUI"); }

LPVOID CVolumeCtrlEXUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("VolumeCtrlEX")) || Is(pstrName, _T("Control"))) return this;
    return nullptr;
}

// min and max are stored without checking min <= max and without re-clamping the level. Attribute
// order matters: level="150" placed before max="200" is clamped against the default max of 100 and
// becomes 100.
void CVolumeCtrlEXUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("min"))) {
        m_nMin = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("max"))) {
        m_nMax = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("showtext"))) {
        m_nShowText = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("showdb"))) {
        m_nShowDB = faderdeck::ParseDecimal(pstrValue);
    } else if (Is(pstrName, _T("level"))) {
        int level = faderdeck::ParseDecimal(pstrValue);
        // Max is applied before min, so when min > max the level ends at min.
        if (level > m_nMax) level = m_nMax;
        if (level < m_nMin) level = m_nMin;
        m_nLevel = level;
        Invalidate();
    } else if (!SetKnobAttribute(pstrName, pstrValue)) {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

void CVolumeCtrlEXUI::SetShowDB(bool show) {
    m_nShowDB = show ? 1 : 0;
    Invalidate();
}

void CVolumeCtrlEXUI::SetShowText(bool show) {
    m_nShowText = show ? 1 : 0;
    Invalidate();
}

// The y difference is reversed because screen y grows downward. Only the sign of the direction is
// used: one unit per call, however far the mouse moved.
void CVolumeCtrlEXUI::DragStep(POINT pt) {
    int step = faderdeck::KnobDragDirection(pt.x - m_ptLastDrag.x, m_ptLastDrag.y - pt.y);
    if (step > 0 && m_nLevel < m_nMax)
        ChangeLevel(m_nLevel + 1);
    else if (step < 0 && m_nLevel > m_nMin)
        ChangeLevel(m_nLevel - 1);
}

void CVolumeCtrlEXUI::DoEvent(TEventUI& event) {
    if (faderdeck::PassMouseOn(this, event)) return;
    // Computed once from this event and shared by every case below.
    const bool inside = Inside(m_rcItem, event.ptMouse);
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        if (inside && IsEnabled()) {
            ::SetCursor(::LoadCursorW(nullptr, IDC_SIZENS));
            m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
            // The press point is the first reference for the drag direction.
            m_ptLastDrag = event.ptMouse;
        }
        return;
    case UIEVENT_MOUSEMOVE:
        m_ptLastMouse = event.ptMouse;
        if (m_uButtonState & UISTATE_CAPTURED) {
            faderdeck::TrackPushed(m_uButtonState, inside);
            // A range without a step interval (empty, or wider than 200)
            // takes no drag steps.
            if (UINT interval = faderdeck::KnobStepInterval(m_nMin, m_nMax)) {
                // With interval 3, moves 1 and 2 take no step and move 3 steps and resets the
                // count. The count is not reset on a new press, so a partial count carries into
                // the next drag.
                if (++m_uMoveCount % interval == 0) {
                    DragStep(event.ptMouse);
                    m_uMoveCount = 0;
                }
            }
            // Updated on every captured move, so each step compares against the previous move, not
            // against the press point.
            m_ptLastDrag = event.ptMouse;
        }
        Invalidate();
        return;
    case UIEVENT_RBUTTONDOWN:
        // A right click only reports "modechanged"; the knob changes no state of its own.
        if (inside && IsEnabled()) faderdeck::Notify(this, _T("modechanged"), 0, 0);
        return;
    default:
        break;
    }
    if (!DoCommonEvent(event, m_nMin, m_nMax)) CControlUI::DoEvent(event);
}

// The value arc and the rest arc share a start of 110 degrees (GDI+ measures clockwise from the x
// axis) and together cover 320 degrees. For sweep 160 the value arc runs 110..270 and the rest arc
// 270..430.
void CVolumeCtrlEXUI::PaintStatusImage(HDC hDC) {
    PaintFace(hDC);
    const int width = m_rcItem.right - m_rcItem.left, height = m_rcItem.bottom - m_rcItem.top;
    const int w = width / 2;
    const faderdeck::IntPoint centre{m_rcItem.left + w, m_rcItem.top + w};
    const int ps = m_nPointerSize;
    const int sweep = faderdeck::KnobSweep(m_nLevel, m_nMin, m_nMax);

    Gdiplus::Graphics graphics(hDC);
    faderdeck::SetUpGraphics(graphics);
    // The pointer angle falls as the sweep grows, so the pointer follows the value arc's end.
    faderdeck::IntPoint end = faderdeck::ExKnobPointerEnd(centre, w, 250 - sweep);
    Gdiplus::Pen pointer(faderdeck::ToGdipColor(0xFF, m_dwPointerColor), static_cast<Gdiplus::REAL>(ps));
    graphics.DrawLine(&pointer, centre.x, centre.y, end.x, end.y);
    Gdiplus::Pen value(faderdeck::ToGdipColor(0xFF, m_dwPointerColor), static_cast<Gdiplus::REAL>(ps + 2));
    // The arc rectangle is inset by the pointer size on each side, and the value pen is two pixels
    // wider than the pointer.
    graphics.DrawArc(&value, m_rcItem.left + ps, m_rcItem.top + ps, width - 2 * ps - 1, height - 2 * ps - 1, 110.0f,
                     static_cast<Gdiplus::REAL>(sweep));
    Gdiplus::Pen rest(Gdiplus::Color(0xFF, 0, 0, 0), static_cast<Gdiplus::REAL>(ps + 1));
    graphics.DrawArc(&rest, m_rcItem.left + ps, m_rcItem.top + ps, width - 2 * ps - 1, height - 2 * ps - 1,
                     static_cast<Gdiplus::REAL>(110 + sweep), static_cast<Gdiplus::REAL>(320 - sweep));
    // The text starts a fifth of the width in from the left, at the centre's height, and is drawn
    // only while showtext is nonzero.
    if (m_nShowText != 0)
        faderdeck::DrawLevelText(graphics, hDC, m_pManager, m_iFont, m_dwTextColor,
                                 faderdeck::ExKnobText(m_nLevel, m_nShowDB != 0),
                                 Gdiplus::RectF(static_cast<Gdiplus::REAL>(m_rcItem.left + width / 5),
                                                static_cast<Gdiplus::REAL>(centre.y), static_cast<Gdiplus::REAL>(width),
                                                static_cast<Gdiplus::REAL>(height)));
}
