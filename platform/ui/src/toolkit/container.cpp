// Containers and the two flow layouts.
#include "toolkit_private.h"

#include <algorithm>

namespace DuiLib {

using namespace detail;

namespace {
// The container's own children. GetItemAt is virtual: a list answers with
// the items of its body, not with its header and body.
CControlUI* Child(const CDuiPtrArray& items, int i) { return static_cast<CControlUI*>(items.GetAt(i)); }
}  // namespace

// Keeps an ordered list of child controls in m_items and gives them a layout, painting and lookup.
// Adding a child lets the manager initialise it and hides it internally if the container is
// hidden. Removing a child repaints its old area, has the manager reap it and, under auto-destroy,
// deletes it now or hands it to the manager's delayed cleanup. The base SetPos stacks every child
// at the inset corner, while the vertical and horizontal layouts call LayOutLine to share one axis
// among the children. Floating children sit at fixed offsets from the container's outer rect in
// every layout.
CContainerUI::CContainerUI()
    : m_rcInset{0, 0, 0, 0},
      m_iChildPadding(0),
      m_bAutoDestroy(true),
      m_bDelayedDestroy(true),
      m_bMouseChildEnabled(true) {}

// Turning off delayed destroy first makes RemoveAll delete auto-destroyed children now rather than
// passing them to the manager's cleanup.
CContainerUI::~CContainerUI() {
    m_bDelayedDestroy = false;
    RemoveAll();
}

LPCTSTR CContainerUI::GetClass() const { return _T("ContainerUI"); }

LPVOID CContainerUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("IContainer"))) return static_cast<IContainer*>(this);
    if (Equal(pstrName, _T("Container"))) return static_cast<CContainerUI*>(this);
    return CControlUI::GetInterface(pstrName);
}

CControlUI* CContainerUI::GetItemAt(int iIndex) const { return static_cast<CControlUI*>(m_items.GetAt(iIndex)); }

int CContainerUI::GetItemIndex(CControlUI* pControl) const { return m_items.Find(pControl); }

// iIndex must be an existing slot, because the control is removed before being reinserted: with
// three items, moving the first to index 2 makes it last.
bool CContainerUI::SetItemIndex(CControlUI* pControl, int iIndex) {
    int at = m_items.Find(pControl);
    if (at < 0 || iIndex < 0 || iIndex >= m_items.GetSize()) return false;
    m_items.Remove(at);
    m_items.InsertAt(iIndex, pControl);
    NeedUpdate();
    return true;
}

int CContainerUI::GetCount() const { return m_items.GetSize(); }

// The manager initialises the child before it joins the list. A child added to a hidden container
// is marked internally hidden so it stays hidden until the container is shown.
bool CContainerUI::Add(CControlUI* pControl) {
    if (pControl == nullptr) return false;
    if (m_pManager != nullptr) m_pManager->InitControls(pControl, this);
    if (IsVisible())
        NeedUpdate();
    else
        pControl->SetInternVisible(false);
    return m_items.Add(pControl);
}

bool CContainerUI::AddAt(CControlUI* pControl, int iIndex) {
    if (pControl == nullptr) return false;
    // iIndex may equal the count, which appends.
    if (iIndex < 0 || iIndex > m_items.GetSize()) return false;
    if (m_pManager != nullptr) m_pManager->InitControls(pControl, this);
    if (IsVisible())
        NeedUpdate();
    else
        pControl->SetInternVisible(false);
    return m_items.InsertAt(iIndex, pControl);
}

bool CContainerUI::Remove(CControlUI* pControl) {
    int at = m_items.Find(pControl);
    if (at < 0) return false;
    return RemoveAt(at);
}

// The child leaves the list first, and its old position is read for invalidation before any
// deletion. With auto-destroy off, the child is only detached and the caller keeps ownership;
// without a manager, deletion is immediate even when delayed destroy is set.
bool CContainerUI::RemoveAt(int iIndex) {
    CControlUI* c = Child(m_items, iIndex);
    if (c == nullptr) return false;
    m_items.Remove(iIndex);
    // Where it was is painted again; the manager forgets it at once.
    if (IsVisible() && m_pManager != nullptr) {
        RECT rc = c->GetPos();
        if (!RectEmpty(rc)) m_pManager->Invalidate(rc);
    }
    if (m_pManager != nullptr) m_pManager->ReapObjects(c);
    NeedUpdate();
    if (m_bAutoDestroy) {
        if (m_bDelayedDestroy && m_pManager != nullptr)
            m_pManager->AddDelayedCleanup(c);
        else
            delete c;
    }
    return true;
}

// The list is copied and emptied before any child is reaped or deleted, so the container is
// already empty while that happens; unlike RemoveAt, no old areas are invalidated.
void CContainerUI::RemoveAll() {
    CDuiPtrArray items(m_items);
    m_items.Empty();
    for (int i = 0; i < items.GetSize(); ++i) {
        auto* c = static_cast<CControlUI*>(items[i]);
        if (m_pManager != nullptr) m_pManager->ReapObjects(c);
        if (m_bAutoDestroy) {
            if (m_bDelayedDestroy && m_pManager != nullptr)
                m_pManager->AddDelayedCleanup(c);
            else
                delete c;
        }
    }
    NeedUpdate();
}

// Focus changes only update m_bFocused and are not passed to the base class.
void CContainerUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_SETFOCUS) {
        m_bFocused = true;
        return;
    }
    if (event.Type == UIEVENT_KILLFOCUS) {
        m_bFocused = false;
        return;
    }
    CControlUI::DoEvent(event);
}

// Children receive the container's resulting IsVisible() rather than bVisible, so an internally
// hidden container keeps them hidden.
void CContainerUI::SetVisible(bool bVisible) {
    if (m_bVisible == bVisible) return;
    CControlUI::SetVisible(bVisible);
    for (int i = 0; i < m_items.GetSize(); ++i) Child(m_items, i)->SetInternVisible(IsVisible());
}

void CContainerUI::SetInternVisible(bool bVisible) {
    CControlUI::SetInternVisible(bVisible);
    for (int i = 0; i < m_items.GetSize(); ++i) Child(m_items, i)->SetInternVisible(IsVisible());
}

void CContainerUI::SetMouseEnabled(bool bEnable) { CControlUI::SetMouseEnabled(bEnable); }

RECT CContainerUI::GetInset() const { return m_rcInset; }
void CContainerUI::SetInset(RECT rcInset) {
    m_rcInset = rcInset;
    NeedUpdate();
}
int CContainerUI::GetChildPadding() const { return m_iChildPadding; }
void CContainerUI::SetChildPadding(int iPadding) {
    m_iChildPadding = iPadding;
    NeedUpdate();
}
bool CContainerUI::IsAutoDestroy() const { return m_bAutoDestroy; }
void CContainerUI::SetAutoDestroy(bool bAuto) { m_bAutoDestroy = bAuto; }
bool CContainerUI::IsDelayedDestroy() const { return m_bDelayedDestroy; }
void CContainerUI::SetDelayedDestroy(bool bDelayed) { m_bDelayedDestroy = bDelayed; }
bool CContainerUI::IsMouseChildEnabled() const { return m_bMouseChildEnabled; }
void CContainerUI::SetMouseChildEnabled(bool bEnable) { m_bMouseChildEnabled = bEnable; }

// Insets larger than the rect give an empty rect at the inset corner instead of a negative size: a
// 10-wide rect with insets 8 and 8 yields width 0.
RECT CContainerUI::InnerRect() const {
    RECT rc = m_rcItem;
    rc.left += m_rcInset.left;
    rc.top += m_rcInset.top;
    rc.right -= m_rcInset.right;
    rc.bottom -= m_rcInset.bottom;
    if (rc.right < rc.left) rc.right = rc.left;
    if (rc.bottom < rc.top) rc.bottom = rc.top;
    return rc;
}

// Floating children are placed against the outer rect, not the inset one, at their fixed offset
// and fixed size.
void CContainerUI::SetFloatPos(int iIndex) {
    CControlUI* c = Child(m_items, iIndex);
    if (c == nullptr || !c->IsVisible() || !c->IsFloat()) return;
    const SIZE xy = c->GetFixedXY();
    RECT rc{m_rcItem.left + xy.cx, m_rcItem.top + xy.cy, m_rcItem.left + xy.cx + c->GetFixedWidth(),
            m_rcItem.top + xy.cy + c->GetFixedHeight()};
    c->SetPos(rc);
}

// The first pass sums the space fixed-size children, their paddings and the gaps take; the second
// pass places children, giving zero-sized ones equal shares of what is left. Example, vertical,
// inner height 101, child padding 5, children sized 20, 0, 0: fixed = 20 + 2 * 5 = 30, rest 71,
// share 35, remainder 1, so children span 0-20, 25-60 and 65-101.
void CContainerUI::LayOutLine(bool vertical) {
    const RECT inner = InnerRect();
    const SIZE available{inner.right - inner.left, inner.bottom - inner.top};
    // The same steps serve both directions: "along" is the direction the
    // children follow one another, "across" the other one.
    auto along = [vertical](SIZE& sz) -> LONG& { return vertical ? sz.cy : sz.cx; };
    auto across = [vertical](SIZE& sz) -> LONG& { return vertical ? sz.cx : sz.cy; };
    auto minAlong = [vertical](CControlUI* c) { return vertical ? c->GetMinHeight() : c->GetMinWidth(); };
    auto minAcross = [vertical](CControlUI* c) { return vertical ? c->GetMinWidth() : c->GetMinHeight(); };
    const LONG spaceAlong = vertical ? available.cy : available.cx;
    const LONG spaceAcross = vertical ? available.cx : available.cy;
    int adjustables = 0, fixed = 0, placed = 0;
    for (int i = 0; i < m_items.GetSize(); ++i) {
        CControlUI* c = Child(m_items, i);
        if (!c->IsVisible() || c->IsFloat()) continue;
        SIZE sz = c->EstimateSize(available);
        if (along(sz) == 0)
            ++adjustables;
        else
            fixed += std::max<int>(along(sz), minAlong(c));
        const RECT pad = c->GetPadding();
        fixed += vertical ? pad.top + pad.bottom : pad.left + pad.right;
        ++placed;
    }
    if (placed > 1) fixed += (placed - 1) * m_iChildPadding;
    // When fixed children already overflow, rest is 0 and adjustable children get only their
    // minimum.
    const int rest = std::max(0, static_cast<int>(spaceAlong) - fixed);
    const int share = adjustables > 0 ? rest / adjustables : 0;
    const int remainder = adjustables > 0 ? rest - share * adjustables : 0;
    int pos = vertical ? inner.top : inner.left;
    int seenAdjustables = 0;
    for (int i = 0; i < m_items.GetSize(); ++i) {
        CControlUI* c = Child(m_items, i);
        if (!c->IsVisible()) continue;
        if (c->IsFloat()) {
            SetFloatPos(i);
            continue;
        }
        const RECT pad = c->GetPadding();
        const LONG padLeadAlong = vertical ? pad.top : pad.left;
        const LONG padTrailAlong = vertical ? pad.bottom : pad.right;
        const LONG padLeadAcross = vertical ? pad.left : pad.top;
        const LONG padTrailAcross = vertical ? pad.right : pad.bottom;
        SIZE sz = c->EstimateSize(available);
        if (along(sz) == 0) {
            along(sz) = share;
            // The division remainder goes to the last adjustable child so the line fills the space
            // exactly.
            if (++seenAdjustables == adjustables) along(sz) += remainder;
        }
        // A minimum larger than the share grows the child beyond it, which pushes later children
        // along.
        along(sz) = std::max<LONG>(along(sz), minAlong(c));
        // A zero size across fills the inner rect across, less the child's padding on that axis.
        if (across(sz) == 0) across(sz) = spaceAcross - padLeadAcross - padTrailAcross;
        across(sz) = std::max<LONG>(across(sz), minAcross(c));
        const LONG startAlong = pos + padLeadAlong;
        const LONG startAcross = (vertical ? inner.left : inner.top) + padLeadAcross;
        const LONG left = vertical ? startAcross : startAlong;
        const LONG top = vertical ? startAlong : startAcross;
        RECT r{left, top, left + sz.cx, top + sz.cy};
        c->SetPos(r);
        pos += padLeadAlong + along(sz) + padTrailAlong + m_iChildPadding;
    }
}

// Every visible non-floating child is put at the inner top-left with its fixed width and height,
// or the full inner size where none is set, so children overlap.
void CContainerUI::SetPos(RECT rc, bool bNeedInvalidate) {
    CControlUI::SetPos(rc, bNeedInvalidate);
    const RECT inner = InnerRect();
    for (int i = 0; i < m_items.GetSize(); ++i) {
        CControlUI* c = Child(m_items, i);
        if (!c->IsVisible()) continue;
        if (c->IsFloat()) {
            SetFloatPos(i);
            continue;
        }
        const int w = c->GetFixedWidth() > 0 ? c->GetFixedWidth() : inner.right - inner.left;
        const int h = c->GetFixedHeight() > 0 ? c->GetFixedHeight() : inner.bottom - inner.top;
        c->SetPos(RECT{inner.left, inner.top, inner.left + w, inner.top + h});
    }
}

// Floating children paint within the container's outer visible area; other children paint within
// the inner area and are skipped where they do not meet it. List order is paint order, so later
// children end up on top.
void CContainerUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    RECT rcTemp;
    if (!Intersect(&rcTemp, rcPaint, m_rcItem)) return;
    CControlUI::DoPaint(hDC, rcPaint);
    const RECT inner = InnerRect();
    RECT rcInner, rcOuter;
    const bool innerVisible = Intersect(&rcInner, rcPaint, inner);
    Intersect(&rcOuter, rcPaint, m_rcItem);
    for (int i = 0; i < m_items.GetSize(); ++i) {
        CControlUI* c = Child(m_items, i);
        if (!c->IsVisible()) continue;
        if (c->IsFloat()) {
            c->DoPaint(hDC, rcOuter);
        } else if (innerVisible) {
            if (!Intersect(&rcTemp, rcInner, c->GetPos())) continue;
            c->DoPaint(hDC, rcInner);
        }
    }
}

void CContainerUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Equal(pstrName, _T("inset")))
        SetInset(ParseRect(pstrValue));
    else if (Equal(pstrName, _T("childpadding")))
        SetChildPadding(static_cast<int>(ParseLong(pstrValue)));
    else if (Equal(pstrName, _T("mousechild")))
        SetMouseChildEnabled(ParseBool(pstrValue));
    else
        CControlUI::SetAttribute(pstrName, pstrValue);
}

void CContainerUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    // A child already attached here keeps its subtree as it is: the layout
    // builder attaches every element as it builds it, and walking each
    // subtree again for every parent above it would make a build quadratic
    // in its depth. Initialising always walks the whole tree.
    for (int i = 0; i < m_items.GetSize(); ++i) {
        CControlUI* c = Child(m_items, i);
        if (!bInit && c->GetManager() == pManager && c->GetParent() == this) continue;
        c->SetManager(pManager, this, bInit);
    }
    // Children are attached before the container itself.
    CControlUI::SetManager(pManager, pParent, bInit);
}

// With UIFIND_HITTEST, pData must point to a POINT. A container whose mouse-child flag is off
// answers for its whole area without asking its children.
CControlUI* CContainerUI::FindControl(FINDCONTROLPROC Proc, LPVOID pData, UINT uFlags) {
    if ((uFlags & UIFIND_VISIBLE) != 0 && !IsVisible()) return nullptr;
    if ((uFlags & UIFIND_ENABLED) != 0 && !IsEnabled()) return nullptr;
    if ((uFlags & UIFIND_HITTEST) != 0) {
        if (!::PtInRect(&m_rcItem, *static_cast<const POINT*>(pData))) return nullptr;
        if (!m_bMouseChildEnabled) return m_bMouseEnabled ? Proc(this, pData) : nullptr;
    }
    if ((uFlags & UIFIND_ME_FIRST) != 0) {
        if ((uFlags & UIFIND_HITTEST) == 0 || m_bMouseEnabled) {
            if (CControlUI* r = Proc(this, pData)) return r;
        }
    }
    const int n = m_items.GetSize();
    if ((uFlags & UIFIND_TOP_FIRST) != 0) {
        for (int i = n - 1; i >= 0; --i)
            if (CControlUI* r = Child(m_items, i)->FindControl(Proc, pData, uFlags)) return r;
    } else {
        for (int i = 0; i < n; ++i)
            if (CControlUI* r = Child(m_items, i)->FindControl(Proc, pData, uFlags)) return r;
    }
    // With UIFIND_ME_FIRST the container was already tested above; without it, it is tested after
    // its children, so the deepest matching child wins. UIFIND_TOP_FIRST walks children from the
    // last one, the one painted on top.
    if ((uFlags & UIFIND_ME_FIRST) != 0) return nullptr;
    if ((uFlags & UIFIND_HITTEST) != 0 && !m_bMouseEnabled) return nullptr;
    return Proc(this, pData);
}

namespace {
CControlUI* FindByName(CControlUI* pThis, LPVOID pData) {
    return Equal(pThis->GetName(), static_cast<LPCTSTR>(pData)) ? pThis : nullptr;
}
}  // namespace

// UIFIND_ME_FIRST lets the container match its own name before any child is searched.
CControlUI* CContainerUI::FindSubControl(LPCTSTR pstrSubControlName) {
    return FindControl(FindByName, const_cast<TCHAR*>(pstrSubControlName), UIFIND_ALL | UIFIND_ME_FIRST);
}

// --- layouts ----------------------------------------------------------------------

LPCTSTR CVerticalLayoutUI::GetClass() const { return _T("VerticalLayoutUI"); }

LPVOID CVerticalLayoutUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("VerticalLayout"))) return static_cast<CVerticalLayoutUI*>(this);
    return CContainerUI::GetInterface(pstrName);
}

// CControlUI::SetPos is called directly, skipping the container's stacking layout, and LayOutLine
// then places children top to bottom.
void CVerticalLayoutUI::SetPos(RECT rc, bool bNeedInvalidate) {
    CControlUI::SetPos(rc, bNeedInvalidate);
    LayOutLine(true);
}

LPCTSTR CHorizontalLayoutUI::GetClass() const { return _T("HorizontalLayoutUI"); }

LPVOID CHorizontalLayoutUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("HorizontalLayout"))) return static_cast<CHorizontalLayoutUI*>(this);
    return CContainerUI::GetInterface(pstrName);
}

// As in the vertical layout, but children follow one another left to right.
void CHorizontalLayoutUI::SetPos(RECT rc, bool bNeedInvalidate) {
    CControlUI::SetPos(rc, bNeedInvalidate);
    LayOutLine(false);
}

}  // namespace DuiLib
