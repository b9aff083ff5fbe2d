/*
 * Implements the routing panel's controls. CEndPointUI and CNodeUI turn a press followed by the
 * mouse leaving into a drag and report "dragbegin", "draging" and "dragend" to the window. CNodeUI
 * also reports wheel level changes and removal requests. CNodeBoxUI narrows its nodes while it
 * holds 8 or more items and restores them below that. CConnectLinesUI outlines stored connection
 * rectangles. EndDragOnLostCapture lets both draggable controls end a drag when the window no
 * longer holds the mouse capture.
 */
#include "routing_controls.h"

#include "control_geometry.h"
#include "control_paint.h"
#include "control_util.h"

using faderdeck::Inside;
using faderdeck::Is;

namespace {

// Letters are compared case-insensitively for A to Z only. Two nulls are equal, and a single null
// matches nothing.
bool IsNoCase(LPCTSTR a, LPCTSTR b) {
    if (!a || !b) return a == b;
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    while (*a && lower(*a) == lower(*b)) ++a, ++b;
    // The final comparison also checks that both strings end together, so "Node" against "NodeUI"
    // is false.
    return lower(*a) == lower(*b);
}

// Calls `f` with every node among a box's items.
template <class F>
void ForEachNode(CContainerUI* box, F f) {
    for (int i = 0; i < box->GetCount(); ++i) {
        CControlUI* c = box->GetItemAt(i);
        // The static_cast relies on the class-name check; null items and items of any other class
        // are skipped.
        if (c && IsNoCase(c->GetClass(), _T("NodeUI"))) f(static_cast<CNodeUI*>(c));
    }
}

// A drag whose window lost the mouse capture (another window took it, the
// button may come up anywhere): the control is no longer pressed, and the
// window hears "dragend" while the control still reports dragging, which
// makes it a drag without a drop. True when the drag ended so.
bool EndDragOnLostCapture(CControlUI* control, UINT& state, bool& dragging, const TEventUI& event, WPARAM wParam,
                          LPARAM lParam) {
    // Outside a drag, and on a button-up, the event goes through normal handling.
    if (!dragging || event.Type == UIEVENT_BUTTONUP) return false;
    CPaintManagerUI* pm = control->GetManager();
    // Without a manager or window, or while the window still holds the capture, the drag carries
    // on.
    if (pm == nullptr || pm->GetPaintWindow() == nullptr || pm->IsCaptured()) return false;
    // Unlike the button-up path, EndCapture is not used here; the pushed and captured bits are
    // simply cleared.
    state &= ~static_cast<UINT>(UISTATE_PUSHED | UISTATE_CAPTURED);
    control->Invalidate();
    pm->SendNotify(control, _T("dragend"), wParam, lParam);
    dragging = false;
    return true;
}

}  // namespace

// ---- CEndPointUI -----------------------------------------------------------------

CEndPointUI::CEndPointUI() : m_bHighlight(false), m_uButtonState(0), m_iGroup(0), m_iChannel(0), m_bDragging(false) {}

LPCTSTR CEndPointUI::GetClass() const { return _T("EndPointUI"); }

LPVOID CEndPointUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("EndPoint")) || Is(pstrName, _T("Label")) || Is(pstrName, _T("Control"))) return this;
    return nullptr;
}

void CEndPointUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("group")))
        m_iGroup = faderdeck::ParseDecimal(pstrValue);
    else if (Is(pstrName, _T("channel")))
        m_iChannel = faderdeck::ParseDecimal(pstrValue);
    else
        CLabelUI::SetAttribute(pstrName, pstrValue);
}

void CEndPointUI::SetHighlight(bool highlight) {
    if (m_bHighlight == highlight) return;
    m_bHighlight = highlight;
    Invalidate();
}

void CEndPointUI::DoEvent(TEventUI& event) {
    // An end point identifies itself by its group (wParam) and channel (lParam) in every drag
    // notification.
    if (EndDragOnLostCapture(this, m_uButtonState, m_bDragging, event, static_cast<WPARAM>(m_iGroup), m_iChannel))
        return;
    const bool inside = Inside(m_rcItem, event.ptMouse);
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        if (inside && IsEnabled()) {
            // A press only arms a drag. The drag itself begins when the mouse leaves while the
            // control is still captured.
            m_bDragging = false;
            m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
        }
        return;
    case UIEVENT_MOUSEMOVE:
        faderdeck::TrackPushed(m_uButtonState, inside);
        Invalidate();
        // "draging" is sent on every move while dragging, with the name spelled as the window
        // expects.
        if (m_bDragging) faderdeck::Notify(this, _T("draging"), static_cast<WPARAM>(m_iGroup), m_iChannel);
        return;
    case UIEVENT_MOUSELEAVE:
        if (m_uButtonState & UISTATE_CAPTURED) {
            // Leaving while captured is what turns a press into a drag. Leaving without a press
            // does nothing.
            m_bDragging = true;
            faderdeck::Notify(this, _T("dragbegin"), static_cast<WPARAM>(m_iGroup), m_iChannel);
        }
        return;
    case UIEVENT_MOUSEENTER:
        // Enter is swallowed so the label base class never handles it.
        return;
    case UIEVENT_BUTTONUP:
        // A press released without the mouse ever leaving sends no drag notification at all.
        faderdeck::EndCapture(this, m_uButtonState, inside);
        if (m_bDragging) {
            m_bDragging = false;
            faderdeck::Notify(this, _T("dragend"), static_cast<WPARAM>(m_iGroup), m_iChannel);
        }
        return;
    default:
        break;
    }
    CLabelUI::DoEvent(event);
}

void CEndPointUI::PaintBorder(HDC hDC) {
    if (!m_bHighlight) {
        CLabelUI::PaintBorder(hDC);
        return;
    }
    // While highlighted, a border size of 0 draws nothing, not even the normal border.
    if (m_nBorderSize <= 0) return;
    DWORD colour = 0xFFFFFFFF;
    if (IsColorHSL()) colour = GetAdjustColor(colour);
    // The highlight outline uses the control's own border width and rounding, in white
    // (hue-adjusted with HSL).
    faderdeck::Outline(hDC, m_rcItem, m_nBorderSize, colour, m_cxyBorderRound);
}

// ---- CNodeBoxUI ------------------------------------------------------------------

CNodeBoxUI::CNodeBoxUI() : m_iChannel(0), m_iType(0), m_uButtonState(0) {}

LPCTSTR CNodeBoxUI::GetClass() const { return _T("NodeBoxUI"); }

LPVOID CNodeBoxUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("NodeBox")) || Is(pstrName, _T("HorizontalLayout")) || Is(pstrName, _T("Container")) ||
        Is(pstrName, _T("Control")))
        return this;
    if (Is(pstrName, _T("IContainer"))) return static_cast<IContainer*>(this);
    return nullptr;
}

void CNodeBoxUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, _T("channel")))
        m_iChannel = faderdeck::ParseDecimal(pstrValue);
    else if (Is(pstrName, _T("type")))
        m_iType = faderdeck::ParseDecimal(pstrValue);
    else
        CHorizontalLayoutUI::SetAttribute(pstrName, pstrValue);
}

void CNodeBoxUI::DoEvent(TEventUI& event) {
    const bool inside = Inside(m_rcItem, event.ptMouse);
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        // The box only tracks its pushed and captured state; it sends nothing and does not start
        // drags.
        if (inside && IsEnabled()) m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
        return;
    case UIEVENT_BUTTONUP:
        faderdeck::EndCapture(this, m_uButtonState, inside);
        return;
    case UIEVENT_MOUSEENTER:
    case UIEVENT_MOUSELEAVE:
        return;
    default:
        break;
    }
    CHorizontalLayoutUI::DoEvent(event);
}

void CNodeBoxUI::NarrowNodes() {
    // GetCount counts every item, nodes or not. With 8 or more items, nodes in columns below 9
    // that have a base width drop to three quarters of it: 80 becomes 60, 50 becomes 37.
    if (GetCount() <= 7) return;
    ForEachNode(this, [](CNodeUI* node) {
        // CLabelUI::SetFixedWidth is called directly so that CNodeUI's override does not overwrite
        // the base width kept for restoring.
        if (node->GetBaseWidth() != 0 && node->GetColumn() < 9)
            node->CLabelUI::SetFixedWidth(node->GetBaseWidth() * 3 / 4);
    });
}

void CNodeBoxUI::RestoreNodes() {
    // Below 8 items, every node with a positive base width gets its full width back.
    if (GetCount() >= 8) return;
    ForEachNode(this, [](CNodeUI* node) {
        if (node->GetBaseWidth() > 0) node->CLabelUI::SetFixedWidth(node->GetBaseWidth());
    });
}

bool CNodeBoxUI::Add(CControlUI* pControl) {
    // Narrowing starts from the base width each time, so repeated adds keep 80 at 60 instead of
    // shrinking it to 45.
    if (!CHorizontalLayoutUI::Add(pControl)) return false;
    NarrowNodes();
    return true;
}

bool CNodeBoxUI::AddAt(CControlUI* pControl, int iIndex) {
    if (!CHorizontalLayoutUI::AddAt(pControl, iIndex)) return false;
    NarrowNodes();
    return true;
}

bool CNodeBoxUI::Remove(CControlUI* pControl) {
    // Width restoring runs only when the base class actually removed the item.
    if (!CHorizontalLayoutUI::Remove(pControl)) return false;
    RestoreNodes();
    return true;
}

bool CNodeBoxUI::RemoveAt(int iIndex) {
    if (!CHorizontalLayoutUI::RemoveAt(iIndex)) return false;
    RestoreNodes();
    return true;
}

// ---- CNodeUI ---------------------------------------------------------------------

CNodeUI::CNodeUI()
    : m_nLevel(0), m_iColumn(0), m_iRow(0), m_iGroup(0), m_nBaseWidth(0), m_uButtonState(0), m_bDragging(false),
      m_ptLastMouse{0, 0} {}

LPCTSTR CNodeUI::GetClass() const { return _T("NodeUI"); }

LPVOID CNodeUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("Node")) || Is(pstrName, _T("Label")) || Is(pstrName, _T("Control"))) return this;
    return nullptr;
}

void CNodeUI::SetFixedWidth(int cx) {
    // The requested width is always recorded as the base, but a negative width is not applied.
    m_nBaseWidth = cx;
    if (cx >= 0) CLabelUI::SetFixedWidth(cx);
}

void CNodeUI::DoEvent(TEventUI& event) {
    // A node identifies itself by Cell() (wParam) and its group (lParam).
    if (EndDragOnLostCapture(this, m_uButtonState, m_bDragging, event, Cell(), m_iGroup)) return;
    const bool inside = Inside(m_rcItem, event.ptMouse);
    CPaintManagerUI* pm = m_pManager;
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        if (inside && IsEnabled()) {
            m_bDragging = false;
            m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
            if (event.Type == UIEVENT_DBLCLICK && pm) {
                // The window removes the node on "removenode"; from here on
                // only the paint manager is used, never the node's own state.
                pm->SendNotify(this, _T("removenode"), Cell(), m_iGroup);
                // This is the same "highlight" value the node sends when the mouse leaves.
                pm->SendNotify(this, _T("highlight"), 0xFFFF, 0);
            }
        }
        return;
    case UIEVENT_SCROLLWHEEL:
        // The wheel acts on the stored mouse point, and wParam 1 lowers the level.
        if (Inside(m_rcItem, m_ptLastMouse) && IsEnabled()) {
            int level = m_nLevel;
            if (event.wParam == 1) {
                if (level > 0) --level;
            } else if (level < 100) {
                ++level;
            }
            // At 0 or 100 nothing changes. Without a manager the level is not stored either.
            if (level != m_nLevel && pm) {
                m_nLevel = level;
                Invalidate();
                // Cell and group are read once, so both notifications carry the same values.
                const WPARAM cell = Cell();
                const int group = m_iGroup;
                pm->SendNotify(this, _T("mixerchanged"), cell, level);
                // Wheeling a node down to 0 reports the level and then asks the window to remove
                // it, for example level 1 followed by one step down.
                if (m_nLevel == 0) pm->SendNotify(this, _T("removenode"), cell, group);
            }
        }
        return;
    case UIEVENT_MOUSEMOVE:
        m_ptLastMouse = event.ptMouse;
        faderdeck::TrackPushed(m_uButtonState, inside);
        Invalidate();
        if (!pm) return;
        // While dragging, every move reports "draging". "highlight" is sent only while the point
        // is inside the node.
        if (m_bDragging) pm->SendNotify(this, _T("draging"), Cell(), m_iGroup);
        if (inside) pm->SendNotify(this, _T("highlight"), Cell(), m_iGroup);
        return;
    case UIEVENT_MOUSELEAVE:
        if (!pm) return;
        // As with end points, leaving while captured starts the drag.
        if (m_uButtonState & UISTATE_CAPTURED) {
            m_bDragging = true;
            pm->SendNotify(this, _T("dragbegin"), Cell(), m_iGroup);
        }
        // Every leave clears the highlight with 0xFFFF, whether or not a drag began.
        pm->SendNotify(this, _T("highlight"), 0xFFFF, 0);
        return;
    case UIEVENT_MOUSEENTER:
        return;
    case UIEVENT_BUTTONUP:
        faderdeck::EndCapture(this, m_uButtonState, inside);
        // Without a manager the drag flag stays set after the button comes up.
        if (m_bDragging && pm) {
            m_bDragging = false;
            // A node dropped outside its box is removed by the window.
            pm->SendNotify(this, _T("dragend"), Cell(), m_iGroup);
        }
        return;
    default:
        break;
    }
    CLabelUI::DoEvent(event);
}

// ---- CConnectLinesUI -------------------------------------------------------------

CConnectLinesUI::CConnectLinesUI() : m_iChd(0), m_iGrd(0), m_iCld(0), m_iWid(0), m_ptLastMouse{0, 0} {}

LPCTSTR CConnectLinesUI::GetClass() const { return _T("ConnectLinesUI"); }

LPVOID CConnectLinesUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("ConnectLines")) || Is(pstrName, _T("Control"))) return this;
    return nullptr;
}

void CConnectLinesUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    // "wid" is kept only here. "chd", "grd", "cld" and every other name also go on to
    // CControlUI::SetAttribute.
    if (Is(pstrName, _T("wid"))) {
        m_iWid = faderdeck::ParseDecimal(pstrValue);
        return;
    }
    if (Is(pstrName, _T("chd")))
        m_iChd = faderdeck::ParseDecimal(pstrValue);
    else if (Is(pstrName, _T("grd")))
        m_iGrd = faderdeck::ParseDecimal(pstrValue);
    else if (Is(pstrName, _T("cld")))
        m_iCld = faderdeck::ParseDecimal(pstrValue);
    CControlUI::SetAttribute(pstrName, pstrValue);
}

void CConnectLinesUI::DoEvent(TEventUI& event) {
    // An event the PassMouseOn helper takes goes no further.
    if (faderdeck::PassMouseOn(this, event)) return;
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
    case UIEVENT_KILLFOCUS:
        Invalidate();
        return;
    case UIEVENT_MOUSEMOVE:
        // Mouse moves store the point and repaint; no notification is sent.
        m_ptLastMouse = event.ptMouse;
        Invalidate();
        return;
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
    case UIEVENT_SCROLLWHEEL:
    case UIEVENT_MOUSELEAVE:
    case UIEVENT_MOUSEENTER:
    case UIEVENT_BUTTONUP:
        // Presses, the wheel, enter and leave are all swallowed, so the lines control never
        // captures or changes anything.
        return;
    case UIEVENT_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return;
    default:
        break;
    }
    CControlUI::DoEvent(event);
}

void CConnectLinesUI::PaintStatusImage(HDC hDC) {
    DWORD colour = 0xFFFFFFFF;
    if (IsColorHSL()) colour = GetAdjustColor(colour);
    // Sources are outlined first, then targets, each as a 1-pixel rectangle with no rounding.
    for (std::vector<Connection>* list : {&m_aSources, &m_aTargets}) {
        for (Connection& c : *list) {
            if (c.left < m_rcItem.left) {
                // Still relative to the control: place it.
                c.left += m_rcItem.left;
                c.right += m_rcItem.left;
                c.top += m_rcItem.top;
                c.bottom += m_rcItem.top;
                // Example: a control at 200,50 with a connection at 10,5,30,15 gives 210,55,230,65
                // and a centre of 220,60. The next paint finds left no longer below the control's
                // left edge and does not offset it again.
                c.centreX = (c.left + c.right) / 2;
                c.centreY = (c.top + c.bottom) / 2;
            }
            faderdeck::Outline(hDC, {c.left, c.top, c.right, c.bottom}, 1, colour, {0, 0});
        }
    }
}
