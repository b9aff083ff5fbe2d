// Lists, their items and the combo box.
#include "toolkit_private.h"

#include <algorithm>

namespace DuiLib {

using namespace detail;

namespace {

IListItemUI* ItemOf(CControlUI* c) {
    return c ? static_cast<IListItemUI*>(c->GetInterface(_T("ListItem"))) : nullptr;
}

IListOwnerUI* OwnerOf(CControlUI* c) {
    return c ? static_cast<IListOwnerUI*>(c->GetInterface(_T("IListOwner"))) : nullptr;
}

// The selection step both kinds of list item share: a disabled item cannot
// change; selecting tells the owner, which deselects the others.
bool SelectListItem(CControlUI* item, bool& selected, IListOwnerUI* owner, int index, bool bSelect) {
    // A disabled item refuses to change and returns false. A request for the state the item
    // already has returns true without repainting or telling the owner.
    if (!item->IsEnabled()) return false;
    if (bSelect == selected) return true;
    selected = bSelect;
    // Only selecting calls the owner; deselecting does not. Both owners store the new index before
    // they call Select(true) on the item. So when that call comes back here and reaches the
    // owner's SelectItem, the owner sees its own current index and returns at once instead of
    // recursing.
    if (bSelect && owner != nullptr) owner->SelectItem(index);
    item->Invalidate();
    return true;
}

// A list item's height defaults to 20 when it has none of its own.
SIZE ItemSize(SIZE fixed) {
    // Only a zero height is replaced; the width stays as given. For example, {0,0} becomes {0,20},
    // while {100,32} comes back unchanged.
    if (fixed.cy == 0) fixed.cy = 20;
    return fixed;
}

// The mouse as both kinds of list item see it: a press selects, enter and
// leave track the hot state, and a release or move does nothing. True when
// the event was one of these.
bool ItemMouseEvent(CControlUI* control, IListItemUI* item, UINT& state, const TEventUI& event) {
    // Both callers pass the same object as `control` and `item`. `state` is the caller's own
    // button-state field and is updated in place.
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        if (control->IsEnabled()) {
            item->Select();
            control->Invalidate();
        }
        // This returns true even when the item is disabled, so the press is consumed and never
        // forwarded to the owner.
        return true;
    case UIEVENT_BUTTONUP:
    case UIEVENT_MOUSEMOVE:
        return true;
    case UIEVENT_MOUSEENTER:
        if (control->IsEnabled()) {
            state |= UISTATE_HOT;
            control->Invalidate();
        }
        return true;
    case UIEVENT_MOUSELEAVE:
        // Leaving clears the hot flag whether or not the item is still enabled. An item that was
        // hovered and then disabled therefore stops drawing as hot.
        if ((state & UISTATE_HOT) != 0) {
            state &= ~static_cast<UINT>(UISTATE_HOT);
            control->Invalidate();
        }
        return true;
    default:
        // Any other event returns false, and the caller then forwards it to the owner.
        return false;
    }
}

// Rewrites each list item's stored index to its position, from `from` to the end; a negative start
// is clamped to 0. Controls that are not list items are skipped but still take up a position. For
// example, after removing position 2 of five, the items now at 2 and 3 get indexes 2 and 3.
void Renumber(IContainer* list, int from) {
    for (int i = std::max(from, 0); i < list->GetCount(); ++i)
        if (IListItemUI* item = ItemOf(list->GetItemAt(i))) item->SetIndex(i);
}

void DrawListText(HDC hDC, CPaintManagerUI* pm, TListInfoUI* info, const RECT& rcItem, LPCTSTR text,
                  bool enabled, bool selected, bool hot) {
    if (info == nullptr || text == nullptr || *text == 0) return;
    // Each later test overwrites the colour, so the precedence is disabled over selected over hot
    // over normal. A hot, selected, enabled item draws in dwSelectedTextColor.
    DWORD color = info->dwTextColor;
    if (hot) color = info->dwHotTextColor;
    if (selected) color = info->dwSelectedTextColor;
    if (!enabled) color = info->dwDisabledTextColor;
    RECT rc = rcItem;
    rc.left += info->rcTextPadding.left;
    rc.right -= info->rcTextPadding.right;
    rc.top += info->rcTextPadding.top;
    rc.bottom -= info->rcTextPadding.bottom;
    DrawText(hDC, pm, rc, text, color, info->nFont, info->uTextStyle);
}

// Uses the same precedence as the text colour. A resulting colour of 0 means no fill (see the test
// below). The separator line is drawn in either case when dwLineColor is set.
void DrawListBk(HDC hDC, TListInfoUI* info, const RECT& rcPaint, const RECT& rcItem, bool enabled, bool selected,
                bool hot) {
    if (info == nullptr) return;
    DWORD color = info->dwBkColor;
    if (hot) color = info->dwHotBkColor;
    if (selected) color = info->dwSelectedBkColor;
    if (!enabled) color = info->dwDisabledBkColor;
    RECT rc;
    if (color != 0 && Intersect(&rc, rcPaint, rcItem)) DrawColor(hDC, rc, color);
    if (info->dwLineColor != 0) {
        // The separator is the item's bottom pixel row, clipped to the paint area like the fill.
        RECT line{rcItem.left, rcItem.bottom - 1, rcItem.right, rcItem.bottom};
        if (Intersect(&rc, rcPaint, line)) DrawColor(hDC, rc, info->dwLineColor);
    }
}

}  // namespace

// --- CListHeaderUI / CListBodyUI ------------------------------------------------

CListHeaderUI::CListHeaderUI() = default;
LPCTSTR CListHeaderUI::GetClass() const { return _T("ListHeaderUI"); }
LPVOID CListHeaderUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("ListHeader"))) return this;
    return CHorizontalLayoutUI::GetInterface(pstrName);
}
// The header ignores the offered size: its width is 0 and its height is only its fixed height. A
// header with no fixed height therefore takes no room in CListUI::SetPos.
SIZE CListHeaderUI::EstimateSize(SIZE) { return SIZE{0, m_cxyFixed.cy}; }

CListBodyUI::CListBodyUI(CListUI* pOwner) : m_pOwner(pOwner) {}

void CListBodyUI::DoEvent(TEventUI& event) {
    // The body hands every event to its list, so events that land on the item area are handled by
    // the list. Without an owner, the body behaves as a plain vertical layout.
    if (m_pOwner != nullptr)
        m_pOwner->DoEvent(event);
    else
        CVerticalLayoutUI::DoEvent(event);
}

// --- CListUI ---------------------------------------------------------------------

CListUI::CListUI() : m_iCurSel(-1), m_pList(new CListBodyUI(this)), m_pHeader(new CListHeaderUI) {
    // The base-class Add is called explicitly because CListUI::Add sends controls into the body.
    // Header and body are the list's only direct children; every item operation below works on the
    // body, so the first item is at index 0.
    CVerticalLayoutUI::Add(m_pHeader);
    CVerticalLayoutUI::Add(m_pList);
}

LPCTSTR CListUI::GetClass() const { return _T("ListUI"); }

LPVOID CListUI::GetInterface(LPCTSTR pstrName) {
    // Each name returns `this` cast to the matching base, so callers get the correctly adjusted
    // pointer for that interface.
    if (Equal(pstrName, _T("List"))) return static_cast<CListUI*>(this);
    if (Equal(pstrName, _T("IList"))) return static_cast<IListUI*>(this);
    if (Equal(pstrName, _T("IListOwner"))) return static_cast<IListOwnerUI*>(this);
    return CVerticalLayoutUI::GetInterface(pstrName);
}

UINT CListUI::GetControlFlags() const { return UIFLAG_TABSTOP; }
CListHeaderUI* CListUI::GetHeader() const { return m_pHeader; }
CContainerUI* CListUI::GetList() const { return m_pList; }
TListInfoUI* CListUI::GetListInfo() { return &m_ListInfo; }
int CListUI::GetCurSel() const { return m_iCurSel; }

// Worked case: the current index is 2 and index 5 is requested. Item 2 gets Select(false), which
// does not call back. The index becomes -1, then 5 is validated and stored before item 5's
// Select(true). That call reaches this method again and returns at the first test.
bool CListUI::SelectItem(int iIndex, bool bTakeFocus) {
    // Asking for the current index is a no-op that returns true. This same test stops re-entry
    // from the item's Select(true).
    if (iIndex == m_iCurSel) return true;
    const int old = m_iCurSel;
    if (m_iCurSel >= 0) {
        if (IListItemUI* item = ItemOf(GetItemAt(m_iCurSel))) item->Select(false);
        m_iCurSel = -1;
    }
    // A negative index leaves nothing selected and returns false. The previous selection has
    // already been dropped, and no notification is sent.
    if (iIndex < 0) return false;
    CControlUI* c = GetItemAt(iIndex);
    IListItemUI* item = ItemOf(c);
    // A missing, non-list, hidden or disabled target also returns false. The old selection stays
    // dropped.
    if (c == nullptr || item == nullptr || !c->IsVisible() || !c->IsEnabled()) return false;
    m_iCurSel = iIndex;
    if (!item->Select(true)) {
        m_iCurSel = -1;
        return false;
    }
    if (bTakeFocus) c->SetFocus();
    // "itemselect" carries the new index in wParam and the previous index (-1 when there was none)
    // in lParam.
    if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("itemselect"), static_cast<WPARAM>(m_iCurSel), old);
    return true;
}

// Item indexes are positions in the body, not among the list's own two children.
CControlUI* CListUI::GetItemAt(int iIndex) const { return m_pList->GetItemAt(iIndex); }
int CListUI::GetItemIndex(CControlUI* pControl) const { return m_pList->GetItemIndex(pControl); }

bool CListUI::SetItemIndex(CControlUI* pControl, int iIndex) {
    const int old = m_pList->GetItemIndex(pControl);
    if (!m_pList->SetItemIndex(pControl, iIndex)) return false;
    // Every item between the old and new positions shifts, so renumbering starts at the lower of
    // the two. Moving an item from 7 to 2 renumbers from 2 onward.
    Renumber(m_pList, std::min(old, iIndex));
    return true;
}

int CListUI::GetCount() const { return m_pList->GetCount(); }

// The owner and the index are set before the body adds the control. GetCount() at that moment is
// the position the control takes at the end.
bool CListUI::Add(CControlUI* pControl) {
    if (pControl == nullptr) return false;
    if (IListItemUI* item = ItemOf(pControl)) {
        item->SetOwner(this);
        item->SetIndex(GetCount());
    }
    return m_pList->Add(pControl);
}

// Insertion shifts every item at or after iIndex down by one, so renumbering starts at iIndex;
// this also gives the new item its index. The selection follows its item: with selection 3,
// inserting at 1 or at 3 makes it 4.
bool CListUI::AddAt(CControlUI* pControl, int iIndex) {
    if (!m_pList->AddAt(pControl, iIndex)) return false;
    if (IListItemUI* item = ItemOf(pControl)) item->SetOwner(this);
    Renumber(m_pList, iIndex);
    if (m_iCurSel >= iIndex) ++m_iCurSel;
    return true;
}

bool CListUI::Remove(CControlUI* pControl) {
    const int at = GetItemIndex(pControl);
    if (at < 0) return false;
    return RemoveAt(at);
}

// Removing the selected item clears the selection without a notification. Removing an earlier item
// moves the selection up: with selection 4, removing 1 makes it 3.
bool CListUI::RemoveAt(int iIndex) {
    if (!m_pList->RemoveAt(iIndex)) return false;
    Renumber(m_pList, iIndex);
    if (iIndex == m_iCurSel)
        m_iCurSel = -1;
    else if (iIndex < m_iCurSel)
        --m_iCurSel;
    return true;
}

void CListUI::RemoveAll() {
    // The index is cleared before the items go, so it never points at a removed item.
    m_iCurSel = -1;
    m_pList->RemoveAll();
}

// This is forwarded to the body because the items are the body's children.
void CListUI::SetAutoDestroy(bool bAuto) { m_pList->SetAutoDestroy(bAuto); }

// Font, text style and padding can change how items lay out, so these setters call NeedUpdate. The
// colour setters below only repaint through Invalidate.
void CListUI::SetItemFont(int index) {
    m_ListInfo.nFont = index;
    NeedUpdate();
}
void CListUI::SetItemTextStyle(UINT uStyle) {
    m_ListInfo.uTextStyle = uStyle;
    NeedUpdate();
}
void CListUI::SetItemTextPadding(RECT rc) {
    m_ListInfo.rcTextPadding = rc;
    NeedUpdate();
}
void CListUI::SetItemTextColor(DWORD dwTextColor) {
    m_ListInfo.dwTextColor = dwTextColor;
    Invalidate();
}
void CListUI::SetItemBkColor(DWORD dwBkColor) {
    m_ListInfo.dwBkColor = dwBkColor;
    Invalidate();
}
void CListUI::SetHotItemTextColor(DWORD dwTextColor) {
    m_ListInfo.dwHotTextColor = dwTextColor;
    Invalidate();
}
void CListUI::SetHotItemBkColor(DWORD dwBkColor) {
    m_ListInfo.dwHotBkColor = dwBkColor;
    Invalidate();
}
void CListUI::SetSelectedItemTextColor(DWORD dwTextColor) {
    m_ListInfo.dwSelectedTextColor = dwTextColor;
    Invalidate();
}
void CListUI::SetSelectedItemBkColor(DWORD dwBkColor) {
    m_ListInfo.dwSelectedBkColor = dwBkColor;
    Invalidate();
}
void CListUI::SetDisabledItemTextColor(DWORD dwTextColor) {
    m_ListInfo.dwDisabledTextColor = dwTextColor;
    Invalidate();
}
void CListUI::SetItemLineColor(DWORD dwLineColor) {
    m_ListInfo.dwLineColor = dwLineColor;
    Invalidate();
}
// The flag is stored without a repaint.
void CListUI::SetItemShowHtml(bool bShowHtml) { m_ListInfo.bShowHtml = bShowHtml; }

void CListUI::SetPos(RECT rc, bool bNeedInvalidate) {
    // CControlUI::SetPos is used instead of the vertical layout's, and the header and body are
    // placed by hand. The header takes its estimated height from the inner top, clipped to the
    // inner bottom, and the body takes the rest. For example, with an inner top of 10, an inner
    // bottom of 200 and a 24-pixel header, the header spans 10..34 and the body 34..200. A hidden
    // header gives the body all of the inner rect.
    CControlUI::SetPos(rc, bNeedInvalidate);
    const RECT inner = InnerRect();
    int header = 0;
    if (m_pHeader->IsVisible()) {
        header = static_cast<int>(m_pHeader->EstimateSize(SIZE{inner.right - inner.left, inner.bottom - inner.top}).cy);
        m_pHeader->SetPos(RECT{inner.left, inner.top, inner.right, std::min<LONG>(inner.top + header, inner.bottom)});
    }
    m_pList->SetPos(RECT{inner.left, std::min<LONG>(inner.top + header, inner.bottom), inner.right, inner.bottom});
}

void CListUI::DoEvent(TEventUI& event) {
    // When the mouse is disabled, events strictly between the two mouse markers go to the parent,
    // which makes the list transparent to the mouse. All other events take the normal path.
    if (!IsMouseEnabled() && event.Type > UIEVENT__MOUSEBEGIN && event.Type < UIEVENT__MOUSEEND) {
        if (m_pParent != nullptr)
            m_pParent->DoEvent(event);
        else
            CVerticalLayoutUI::DoEvent(event);
        return;
    }
    CVerticalLayoutUI::DoEvent(event);
}

void CListUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    // Any "header" value other than "hidden" shows the header. "itemfont" and "itemalign" write
    // the shared info directly, without NeedUpdate.
    if (Equal(pstrName, _T("header")))
        m_pHeader->SetVisible(!Equal(pstrValue, _T("hidden")));
    else if (Equal(pstrName, _T("itemfont")))
        m_ListInfo.nFont = static_cast<int>(ParseLong(pstrValue));
    else if (Equal(pstrName, _T("itemalign"))) {
        // The horizontal alignment bits are cleared first. "left", or any unrecognised value,
        // leaves DT_LEFT, which is the zero value of those bits.
        m_ListInfo.uTextStyle &= ~static_cast<UINT>(DT_LEFT | DT_CENTER | DT_RIGHT);
        if (Equal(pstrValue, _T("center"))) m_ListInfo.uTextStyle |= DT_CENTER;
        if (Equal(pstrValue, _T("right"))) m_ListInfo.uTextStyle |= DT_RIGHT;
    } else if (Equal(pstrName, _T("itemtextpadding")))
        SetItemTextPadding(ParseRect(pstrValue));
    else if (Equal(pstrName, _T("itemtextcolor")))
        SetItemTextColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("itembkcolor")))
        SetItemBkColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("itemhottextcolor")))
        SetHotItemTextColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("itemhotbkcolor")))
        SetHotItemBkColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("itemselectedtextcolor")))
        SetSelectedItemTextColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("itemselectedbkcolor")))
        SetSelectedItemBkColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("itemdisabledtextcolor")))
        SetDisabledItemTextColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("itemlinecolor")))
        SetItemLineColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("itemshowhtml")))
        SetItemShowHtml(ParseBool(pstrValue));
    else
        CVerticalLayoutUI::SetAttribute(pstrName, pstrValue);
}

// --- CListContainerElementUI --------------------------------------------------------

CListContainerElementUI::CListContainerElementUI()
    : m_iIndex(-1), m_bSelected(false), m_uButtonState(0), m_pOwner(nullptr) {}

LPCTSTR CListContainerElementUI::GetClass() const { return _T("ListContainerElementUI"); }

LPVOID CListContainerElementUI::GetInterface(LPCTSTR pstrName) {
    // Answering "ListItem" is what lets ItemOf, and so the owners, treat this control as an item.
    if (Equal(pstrName, _T("ListItem"))) return static_cast<IListItemUI*>(this);
    if (Equal(pstrName, _T("ListContainerElement"))) return static_cast<CListContainerElementUI*>(this);
    return CHorizontalLayoutUI::GetInterface(pstrName);
}

// The flag asks the manager to deliver Enter to DoEvent, where an enabled element activates on it.
UINT CListContainerElementUI::GetControlFlags() const { return UIFLAG_WANTRETURN; }
int CListContainerElementUI::GetIndex() const { return m_iIndex; }
void CListContainerElementUI::SetIndex(int iIndex) { m_iIndex = iIndex; }
IListOwnerUI* CListContainerElementUI::GetOwner() { return m_pOwner; }
// Only the owner's IListOwner interface is kept. A control that does not answer to that name
// leaves the owner null; the element then paints no background and handles events through its own
// base classes.
void CListContainerElementUI::SetOwner(CControlUI* pOwner) { m_pOwner = OwnerOf(pOwner); }

void CListContainerElementUI::SetVisible(bool bVisible) {
    // The visibility that actually results is tested, not the argument. Hiding a selected element
    // deselects it and calls SelectItem(-1). For a CListUI owner, that call drops the current
    // index; the owner's Select(false) on this element then finds it already deselected and does
    // nothing.
    CContainerUI::SetVisible(bVisible);
    if (!IsVisible() && m_bSelected) {
        m_bSelected = false;
        if (m_pOwner != nullptr) m_pOwner->SelectItem(-1);
    }
}

void CListContainerElementUI::SetEnabled(bool bEnable) {
    CControlUI::SetEnabled(bEnable);
    // Disabling clears all button-state flags, so a disabled element never draws hot.
    if (!IsEnabled()) m_uButtonState = 0;
}

bool CListContainerElementUI::IsSelected() const { return m_bSelected; }

bool CListContainerElementUI::Select(bool bSelect) {
    return SelectListItem(this, m_bSelected, m_pOwner, m_iIndex, bSelect);
}

bool CListContainerElementUI::IsHot() const { return (m_uButtonState & UISTATE_HOT) != 0; }

bool CListContainerElementUI::Activate() {
    // The notification goes out only when the base-class activation succeeds. The sender of
    // "itemactivate" is the element, not the list.
    if (!CContainerUI::Activate()) return false;
    if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("itemactivate"));
    return true;
}

// Events are handled in this order. First, mouse events go to the owner when the mouse is
// disabled. Then Enter activates an enabled element. Then the shared mouse handling runs.
// Everything left, such as other keys, goes to the owner, so the list sees it.
void CListContainerElementUI::DoEvent(TEventUI& event) {
    if (!IsMouseEnabled() && event.Type > UIEVENT__MOUSEBEGIN && event.Type < UIEVENT__MOUSEEND) {
        if (m_pOwner != nullptr)
            m_pOwner->DoEvent(event);
        else
            CContainerUI::DoEvent(event);
        return;
    }
    if (event.Type == UIEVENT_KEYDOWN && event.chKey == VK_RETURN && IsEnabled()) {
        Activate();
        return;
    }
    if (ItemMouseEvent(this, this, m_uButtonState, event)) return;
    if (m_pOwner != nullptr)
        m_pOwner->DoEvent(event);
    else
        CControlUI::DoEvent(event);
}

// The offered size is ignored; only the fixed size, with its default height, counts.
SIZE CListContainerElementUI::EstimateSize(SIZE) { return ItemSize(m_cxyFixed); }

void CListContainerElementUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    CHorizontalLayoutUI::SetAttribute(pstrName, pstrValue);
}

void CListContainerElementUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    RECT rc;
    // Nothing is drawn when the element is outside the paint area. The clipped area is stored in
    // m_rcPaint, which DrawItemBk uses to clip the fill.
    if (!Intersect(&rc, rcPaint, m_rcItem)) return;
    m_rcPaint = rc;
    BeginControlPaint(hDC, this);
    DrawItemBk(hDC, m_rcItem);
    DrawItemText(hDC, m_rcItem);
    EndControlPaint(hDC);
    // Children are painted after the background so they appear over it.
    CContainerUI::DoPaint(hDC, rcPaint);
}

// The container element draws no text of its own; its content comes from its children.
void CListContainerElementUI::DrawItemText(HDC, const RECT&) {}

void CListContainerElementUI::DrawItemBk(HDC hDC, const RECT& rcItem) {
    if (m_pOwner == nullptr) return;
    DrawListBk(hDC, m_pOwner->GetListInfo(), m_rcPaint, rcItem, IsEnabled(), m_bSelected, IsHot());
}

// --- CListLabelElementUI ----------------------------------------------------------

CListLabelElementUI::CListLabelElementUI() : m_iIndex(-1), m_bSelected(false), m_uButtonState(0), m_pOwner(nullptr) {}

LPCTSTR CListLabelElementUI::GetClass() const { return _T("ListLabelElementUI"); }

LPVOID CListLabelElementUI::GetInterface(LPCTSTR pstrName) {
    // As with the container element, "ListItem" makes ItemOf accept this label.
    if (Equal(pstrName, _T("ListItem"))) return static_cast<IListItemUI*>(this);
    if (Equal(pstrName, _T("ListLabelElement"))) return static_cast<CListLabelElementUI*>(this);
    return CLabelUI::GetInterface(pstrName);
}

UINT CListLabelElementUI::GetControlFlags() const { return UIFLAG_WANTRETURN; }
int CListLabelElementUI::GetIndex() const { return m_iIndex; }
void CListLabelElementUI::SetIndex(int iIndex) { m_iIndex = iIndex; }
IListOwnerUI* CListLabelElementUI::GetOwner() { return m_pOwner; }
void CListLabelElementUI::SetOwner(CControlUI* pOwner) { m_pOwner = OwnerOf(pOwner); }
bool CListLabelElementUI::IsSelected() const { return m_bSelected; }

bool CListLabelElementUI::Select(bool bSelect) {
    return SelectListItem(this, m_bSelected, m_pOwner, m_iIndex, bSelect);
}

bool CListLabelElementUI::IsHot() const { return (m_uButtonState & UISTATE_HOT) != 0; }

bool CListLabelElementUI::Activate() {
    if (!CControlUI::Activate()) return false;
    if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("itemactivate"));
    return true;
}

void CListLabelElementUI::DoEvent(TEventUI& event) {
    // Unlike the container element, there is no mouse-disabled or Enter handling here. Whatever
    // the shared mouse step does not consume goes to the owner.
    if (ItemMouseEvent(this, this, m_uButtonState, event)) return;
    if (m_pOwner != nullptr)
        m_pOwner->DoEvent(event);
    else
        CLabelUI::DoEvent(event);
}

SIZE CListLabelElementUI::EstimateSize(SIZE) { return ItemSize(m_cxyFixed); }

// Only the list background and the list-style text are drawn. The label's own painting and any
// children are skipped.
void CListLabelElementUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    RECT rc;
    if (!Intersect(&rc, rcPaint, m_rcItem)) return;
    m_rcPaint = rc;
    BeginControlPaint(hDC, this);
    DrawItemBk(hDC, m_rcItem);
    DrawItemText(hDC, m_rcItem);
    EndControlPaint(hDC);
}

void CListLabelElementUI::DrawItemText(HDC hDC, const RECT& rcItem) {
    if (m_pOwner == nullptr) return;
    // The text is the label's own, but its font, padding and colours come from the owner's shared
    // list info.
    DrawListText(hDC, m_pManager, m_pOwner->GetListInfo(), rcItem, m_sText, IsEnabled(), m_bSelected, IsHot());
}

void CListLabelElementUI::DrawItemBk(HDC hDC, const RECT& rcItem) {
    if (m_pOwner == nullptr) return;
    DrawListBk(hDC, m_pOwner->GetListInfo(), m_rcPaint, rcItem, IsEnabled(), m_bSelected, IsHot());
}

// --- the combo box's drop-down list ----------------------------------------------------

namespace {

// An item the user can land on: a visible, enabled list item.
bool Selectable(CComboUI* combo, int index) {
    // A control counts only if it exists, answers "ListItem", is visible and is enabled.
    CControlUI* c = combo->GetItemAt(index);
    return c != nullptr && ItemOf(c) != nullptr && c->IsVisible() && c->IsEnabled();
}

// The next item the user can land on from `from` in direction `dir` (+1
// down, -1 up), or -1 when there is none.
int StepSelectable(CComboUI* combo, int from, int dir) {
    // The search starts one step past `from` and never returns `from` itself. With a count of 5
    // and item 2 disabled, starting from 1 going down gives 3. Starting from -1 going down gives
    // the first selectable item, and starting from the count going up gives the last. Starting
    // from -1 going up finds nothing.
    for (int i = from + dir; i >= 0 && i < combo->GetCount(); i += dir)
        if (Selectable(combo, i)) return i;
    return -1;
}

// The list shows at most this many rows before it scrolls, as Windows' own
// drop-down lists do.
constexpr int kMaxVisibleRows = 30;
// These two colours are used only when the combo's own border colour or the list background colour
// is zero.
constexpr DWORD kDropBorderColor = 0xFF7A7A7A;
constexpr DWORD kDropBackColor = 0xFFFFFFFF;

}  // namespace

// The popup window of an open list. It holds the mouse capture and the
// keyboard focus while it is open; the items stay the combo's and are drawn
// from it with the combo's list colours and fonts.
class CComboWnd : public CWindowWnd {
public:
    // The popup keeps a raw pointer to its combo, which the combo clears through Detach or Close.
    explicit CComboWnd(CComboUI* owner) : m_pOwner(owner) {}

    // Places and shows the window; false (and nothing shown) when the combo
    // has no window or no item to show.
    bool Open();
    // The combo is going: the window no longer speaks to it.
    void Detach() { m_pOwner = nullptr; }
    // Closes the list; a pick of `pick` (-1: none) goes to the combo after
    // the window is gone. The object is deleted on return.
    void Close(int pick);

protected:
    // The name under which CWindowWnd registers this popup's window class.
    LPCTSTR GetWindowClassName() const override { return _T("ComboWnd"); }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;

private:
    // The client area minus a one-pixel frame on each side.
    RECT Inner() const;
    // The index of the item under a client point, or -1 when there is none.
    int ItemAt(POINT pt) const;
    // Highlights `index` (when the user can land on it) and scrolls it into view.
    void MoveCursor(int index);
    // Scrolls just far enough to bring a row fully into view.
    void ScrollTo(int index);
    // Draws the frame, background and rows with the combo's list info.
    void Paint();

    // Null once detached or closing. Every handler that needs the combo tests it first.
    CComboUI* m_pOwner;
    // Item heights of 20, 0 (hidden) and 24 give {0,20,20,44}. The zero-height entry marks a row
    // that is never hit or drawn.
    std::vector<int> m_rowTop;  // each item's top within the list, then the list's height
    // The highlighted row; -1 when none.
    int m_iCursor = -1;
    int m_iScroll = 0;  // list pixels above the window's inner top
    // Set at the start of Close. Destroying the window and releasing capture send focus and
    // capture messages back to this window, and this flag stops them from closing it a second
    // time.
    bool m_bClosing = false;
};

bool CComboWnd::Open() {
    CComboUI* combo = m_pOwner;
    // The popup needs a live host window, both as its owner and to convert the box's client
    // coordinates to screen coordinates.
    CPaintManagerUI* pm = combo->GetManager();
    HWND ownerWnd = pm != nullptr ? pm->GetPaintWindow() : nullptr;
    if (ownerWnd == nullptr || !::IsWindow(ownerWnd)) return false;
    const RECT box = combo->GetPos();
    const int width = std::max<int>(box.right - box.left, 1);
    // Each visible item is measured at the box's width; hidden or missing items get height 0.
    // shownHeight is the list height through the 30th row that has a nonzero height. With 40 rows
    // of 20 pixels, the total is 800 and shownHeight is 600.
    m_rowTop.assign(1, 0);
    int shownHeight = 0, rows = 0;
    for (int i = 0; i < combo->GetCount(); ++i) {
        CControlUI* c = combo->GetItemAt(i);
        const int h = c != nullptr && c->IsVisible() ? std::max<int>(c->EstimateSize(SIZE{width, 0}).cy, 0) : 0;
        m_rowTop.push_back(m_rowTop.back() + h);
        if (h > 0 && rows < kMaxVisibleRows) {
            ++rows;
            shownHeight = m_rowTop.back();
        }
    }
    // With no visible item there is nothing to show, and no window is created.
    if (shownHeight == 0) return false;

    POINT topLeft{box.left, box.top}, bottomRight{box.right, box.bottom};
    ::ClientToScreen(ownerWnd, &topLeft);
    ::ClientToScreen(ownerWnd, &bottomRight);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ::GetMonitorInfoW(::MonitorFromWindow(ownerWnd, MONITOR_DEFAULTTONEAREST), &mi);
    const RECT work = mi.rcWork;
    // Below the box; above it when it fits only there; else on the roomier
    // side, as high as that side allows.
    int height = shownHeight + 2;
    const int below = static_cast<int>(work.bottom - bottomRight.y);
    const int above = static_cast<int>(topLeft.y - work.top);
    int y = bottomRight.y;
    if (height > below) {
        if (height <= above) {
            y = topLeft.y - height;
        } else if (above > below) {
            height = std::max(above, 3);
            y = topLeft.y - height;
        } else {
            height = std::max(below, 3);
        }
    }
    // The list is shifted left if it would pass the work area's right edge, but never past its
    // left edge.
    int x = std::min<int>(topLeft.x, work.right - width);
    x = std::max<int>(x, work.left);

    // The highlight starts on the current selection only when the user could land on it.
    m_iCursor = Selectable(combo, combo->GetCurSel()) ? combo->GetCurSel() : -1;
    m_iScroll = 0;
    // The popup is owned by the host window and is a topmost tool window.
    if (Create(ownerWnd, _T(""), WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, x, y, width, height) == nullptr)
        return false;
    // Scrolling to the cursor happens after Create because ScrollTo reads the window's client
    // rect.
    ScrollTo(m_iCursor);
    ::ShowWindow(m_hWnd, SW_SHOW);
    ::SetCapture(m_hWnd);
    return true;
}

void CComboWnd::Close(int pick) {
    if (m_bClosing) return;
    // This guard and the pointer clearing come before destruction, so the messages sent during
    // DestroyWindow neither close the list again nor reach the combo. After destruction only the
    // locals `combo` and `pick` are used, because `this` has been deleted.
    m_bClosing = true;
    CComboUI* combo = m_pOwner;
    if (combo != nullptr) combo->m_pWindow = nullptr;
    m_pOwner = nullptr;
    const HWND self = m_hWnd;
    // The capture is released only when this window holds it.
    if (self != nullptr && ::GetCapture() == self) ::ReleaseCapture();
    if (self != nullptr && ::IsWindow(self))
        ::DestroyWindow(self);  // deletes this
    else
        delete this;
    // The combo is repainted in its closed state, and a pick is applied only after the window has
    // gone. SelectItem with focus sends "itemselect".
    if (combo == nullptr) return;
    combo->Invalidate();
    if (pick >= 0) combo->SelectItem(pick, true);
}

void CComboWnd::OnFinalMessage(HWND) {
    // This is reached without a combo pointer when Close started the destruction. Otherwise the
    // window was destroyed some other way, and the combo's pointer to it is cleared here before
    // the object is deleted.
    if (m_pOwner != nullptr) m_pOwner->m_pWindow = nullptr;
    delete this;
}

RECT CComboWnd::Inner() const {
    RECT rc{};
    ::GetClientRect(m_hWnd, &rc);
    // max keeps the inner rect from being inverted. A 100x602 client gives {1,1,99,601}, and a
    // 2-pixel-wide client gives an empty rect.
    return RECT{rc.left + 1, rc.top + 1, std::max(rc.left + 1, rc.right - 1), std::max(rc.top + 1, rc.bottom - 1)};
}

int CComboWnd::ItemAt(POINT pt) const {
    const RECT inner = Inner();
    if (!::PtInRect(&inner, pt)) return -1;
    // The point is moved into list coordinates by adding the scroll offset. Example: scroll 40,
    // inner top 1, point y 11 gives 50, which is in row 2 of {0,20,40,60}. Zero-height rows have
    // an empty interval and never match.
    const int y = pt.y - inner.top + m_iScroll;
    for (std::size_t i = 0; i + 1 < m_rowTop.size(); ++i)
        if (y >= m_rowTop[i] && y < m_rowTop[i + 1]) return static_cast<int>(i);
    return -1;
}

void CComboWnd::ScrollTo(int index) {
    // Indexes outside the measured rows are ignored, including -1.
    if (index < 0 || index + 1 >= static_cast<int>(m_rowTop.size())) return;
    const RECT inner = Inner();
    const int view = inner.bottom - inner.top;
    const int old = m_iScroll;
    if (m_rowTop[index] < m_iScroll) m_iScroll = m_rowTop[index];
    // Example: a view of 600 with 20-pixel rows and index 35, whose row spans 700..720. The scroll
    // becomes 120 so that the row's bottom meets the view's bottom. The result is then clamped to
    // 0..(list height - view).
    if (m_rowTop[index + 1] > m_iScroll + view) m_iScroll = m_rowTop[index + 1] - view;
    m_iScroll = std::clamp(m_iScroll, 0, std::max(0, m_rowTop.back() - view));
    if (m_iScroll != old) ::InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CComboWnd::MoveCursor(int index) {
    // -1 and rows the user cannot land on are ignored. Moving the mouse over a gap, the frame or a
    // disabled row keeps the previous highlight.
    if (m_pOwner == nullptr || index < 0 || !Selectable(m_pOwner, index)) return;
    if (index != m_iCursor) {
        m_iCursor = index;
        ::InvalidateRect(m_hWnd, nullptr, FALSE);
    }
    ScrollTo(index);
}

void CComboWnd::Paint() {
    PAINTSTRUCT ps{};
    HDC dc = ::BeginPaint(m_hWnd, &ps);
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    CComboUI* combo = m_pOwner;
    if (combo != nullptr) {
        TListInfoUI* info = combo->GetListInfo();
        const RECT inner = Inner();
        // The inside of the frame is filled with the list background colour, or the fallback when
        // that colour is zero.
        DrawColor(dc, inner, info->dwBkColor != 0 ? info->dwBkColor : kDropBackColor);
        // The items' text lines up with the box's when the list gives no padding of its own.
        RECT pad = info->rcTextPadding;
        if (pad.left == 0 && pad.top == 0 && pad.right == 0 && pad.bottom == 0) pad = combo->GetTextPadding();
        // The loop is bounded both by the rows measured at opening and by the combo's current item
        // count.
        for (int i = 0; i + 1 < static_cast<int>(m_rowTop.size()) && i < combo->GetCount(); ++i) {
            if (m_rowTop[i + 1] == m_rowTop[i]) continue;
            const RECT row{inner.left, inner.top + m_rowTop[i] - m_iScroll, inner.right,
                           inner.top + m_rowTop[i + 1] - m_iScroll};
            RECT shown;
            // Rows scrolled fully out of the inner rect are skipped. Passing `inner` as the paint
            // rect below clips partly visible rows to the inside of the frame.
            if (!Intersect(&shown, row, inner)) continue;
            CControlUI* item = combo->GetItemAt(i);
            const bool enabled = item->IsEnabled(), highlighted = i == m_iCursor;
            // The highlighted row is drawn as selected, never as hot.
            DrawListBk(dc, info, inner, row, enabled, highlighted, false);
            const CDuiString text = item->GetText();
            if (text.IsEmpty()) continue;
            DWORD color = highlighted ? info->dwSelectedTextColor : info->dwTextColor;
            // A disabled colour overrides the highlight, the same precedence as DrawListText.
            if (!enabled) color = info->dwDisabledTextColor;
            const RECT padded{row.left + pad.left, row.top + pad.top, row.right - pad.right, row.bottom - pad.bottom};
            RECT rc;
            if (Intersect(&rc, padded, inner))
                DrawText(dc, combo->GetManager(), rc, text, color, info->nFont, info->uTextStyle);
        }
        // The frame is one pixel wide around the whole client area, drawn last over the row edges.
        // It uses the combo's border colour, or the fallback when that is zero.
        DWORD border = combo->GetBorderColor();
        if (border == 0) border = kDropBorderColor;
        DrawFrame(dc, client, 1, border, SIZE{0, 0});
    }
    ::EndPaint(m_hWnd, &ps);
}

// The point is read from lParam and means something only for mouse messages. Under capture it can
// lie outside the client area, so coordinates can be negative.
LRESULT CComboWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    switch (uMsg) {
    case WM_ERASEBKGND:
        // Paint fills the whole client area itself, so the default erase is suppressed.
        return 1;
    case WM_PAINT:
        Paint();
        return 0;
    case WM_MOUSEMOVE:
        // The highlight follows the mouse over the items.
        MoveCursor(ItemAt(pt));
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
        // A press outside closes the list and goes no further.
        if (!::PtInRect(&client, pt)) {
            Close(-1);
            return 0;
        }
        // A press inside only moves the highlight; the pick happens on release.
        MoveCursor(ItemAt(pt));
        return 0;
    case WM_LBUTTONUP: {
        // The release over an item picks it (also at the end of a drag from
        // the box); the release of the click that opened the list is outside.
        const int at = ItemAt(pt);
        // A release over a gap, the frame or a disabled row keeps the list open.
        if (m_pOwner != nullptr && at >= 0 && Selectable(m_pOwner, at)) Close(at);
        return 0;
    }
    case WM_MOUSEWHEEL:
        if (m_pOwner != nullptr) {
            // A negative delta (wheel down) steps to the next row. With no highlight, wheel down
            // goes to the first selectable row and wheel up finds nothing.
            const int dir = GET_WHEEL_DELTA_WPARAM(wParam) < 0 ? 1 : -1;
            MoveCursor(StepSelectable(m_pOwner, m_iCursor, dir));
        }
        return 0;
    case WM_KEYDOWN:
        if (m_pOwner == nullptr) return 0;
        switch (wParam) {
        case VK_UP: MoveCursor(StepSelectable(m_pOwner, m_iCursor, -1)); break;
        case VK_DOWN: MoveCursor(StepSelectable(m_pOwner, m_iCursor, 1)); break;
        case VK_HOME: MoveCursor(StepSelectable(m_pOwner, -1, 1)); break;
        case VK_END: MoveCursor(StepSelectable(m_pOwner, m_pOwner->GetCount(), -1)); break;
        // Enter with no highlight (-1) closes the list without a pick.
        case VK_RETURN: Close(m_iCursor); break;
        case VK_ESCAPE: Close(-1); break;
        default: break;
        }
        return 0;
    case WM_KILLFOCUS:
        // The focus went elsewhere (another window was activated): the list
        // closes unchanged once that change is done.
        if (reinterpret_cast<HWND>(wParam) != m_hWnd && !m_bClosing) ::PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_CAPTURECHANGED:
        // Losing the capture to another window closes the list the same way. Capture changes made
        // during this window's own Close are skipped through m_bClosing.
        if (reinterpret_cast<HWND>(lParam) != m_hWnd && !m_bClosing) ::PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_CLOSE:
        // Close destroys the window itself, so WM_CLOSE is handled here instead of going to the
        // default processing.
        Close(-1);
        return 0;
    default:
        return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
    }
}

// --- CComboUI ----------------------------------------------------------------------

CComboUI::CComboUI() : m_iCurSel(-1), m_rcTextPadding{0, 0, 0, 0}, m_uButtonState(0), m_pWindow(nullptr) {}

CComboUI::~CComboUI() {
    // The combo's own pointer is cleared and the window is detached before closing. Close then
    // neither writes back into nor selects on the combo that is being destroyed.
    if (CComboWnd* w = m_pWindow) {
        m_pWindow = nullptr;
        w->Detach();
        w->Close(-1);
    }
}

HWND CComboUI::GetDropWindow() const { return m_pWindow != nullptr ? m_pWindow->GetHWND() : nullptr; }

void CComboUI::CloseDropDown() {
    // Does nothing when the list is closed. Close clears m_pWindow itself.
    if (CComboWnd* w = m_pWindow) w->Close(-1);
}

LPCTSTR CComboUI::GetClass() const { return _T("ComboUI"); }

LPVOID CComboUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("Combo"))) return static_cast<CComboUI*>(this);
    // Answering "IListOwner" lets added items find the combo through OwnerOf.
    if (Equal(pstrName, _T("IListOwner"))) return static_cast<IListOwnerUI*>(this);
    return CContainerUI::GetInterface(pstrName);
}

UINT CComboUI::GetControlFlags() const { return UIFLAG_TABSTOP; }
void CComboUI::DoInit() {}

CDuiString CComboUI::GetText() const {
    // Returns the text of the selected item, or an empty string when no control comes back for the
    // current index.
    CControlUI* c = GetItemAt(m_iCurSel);
    return c ? c->GetText() : CDuiString();
}

void CComboUI::SetEnabled(bool bEnable) {
    CContainerUI::SetEnabled(bEnable);
    // Disabling clears the hot and pushed flags and closes an open list.
    if (!IsEnabled()) {
        m_uButtonState = 0;
        CloseDropDown();
    }
}

TListInfoUI* CComboUI::GetListInfo() { return &m_ListInfo; }
int CComboUI::GetCurSel() const { return m_iCurSel; }

// Unlike CListUI::SelectItem, the target is checked before the old selection is touched, so a
// refused target leaves the current selection as it is. The new index is stored before
// item->Select(true), so the item's call back into this method returns at the first test.
bool CComboUI::SelectItem(int iIndex, bool bTakeFocus) {
    if (iIndex == m_iCurSel) return true;
    CControlUI* c = GetItemAt(iIndex);
    IListItemUI* item = ItemOf(c);
    if (c == nullptr || item == nullptr || !c->IsVisible() || !c->IsEnabled()) return false;
    const int old = m_iCurSel;
    if (IListItemUI* was = ItemOf(GetItemAt(old))) was->Select(false);
    m_iCurSel = iIndex;
    item->Select(true);
    if (bTakeFocus) SetFocus();
    // The box shows the selected item's text, so it is repainted.
    Invalidate();
    if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("itemselect"), static_cast<WPARAM>(m_iCurSel), old);
    return true;
}

// The same as a user pick: the selection changes, the combo takes focus and "itemselect" is sent.
bool CComboUI::SimulateUserPick(int iIndex) { return SelectItem(iIndex, true); }

bool CComboUI::SetItemIndex(CControlUI* pControl, int iIndex) {
    // An open popup measured its rows by item position. For that reason each method that moves,
    // adds or removes items closes the popup first.
    CloseDropDown();
    const int old = GetItemIndex(pControl);
    if (!CContainerUI::SetItemIndex(pControl, iIndex)) return false;
    // Renumbering starts at the lower of the two positions, for the same reason as
    // CListUI::SetItemIndex.
    Renumber(this, std::min(old, iIndex));
    return true;
}

bool CComboUI::Add(CControlUI* pControl) {
    CloseDropDown();
    // The owner and the next free index are set before the control is appended.
    if (IListItemUI* item = ItemOf(pControl)) {
        item->SetOwner(this);
        item->SetIndex(GetCount());
    }
    return CContainerUI::Add(pControl);
}

bool CComboUI::AddAt(CControlUI* pControl, int iIndex) {
    CloseDropDown();
    if (!CContainerUI::AddAt(pControl, iIndex)) return false;
    if (IListItemUI* item = ItemOf(pControl)) item->SetOwner(this);
    Renumber(this, iIndex);
    // The selection moves with its item when the insertion is at or before it.
    if (m_iCurSel >= iIndex) ++m_iCurSel;
    return true;
}

bool CComboUI::Remove(CControlUI* pControl) {
    // Removal by control goes through RemoveAt, which closes the list and adjusts the selection.
    const int at = GetItemIndex(pControl);
    if (at < 0) return false;
    return RemoveAt(at);
}

bool CComboUI::RemoveAt(int iIndex) {
    CloseDropDown();
    if (!CContainerUI::RemoveAt(iIndex)) return false;
    Renumber(this, iIndex);
    // Removing the selected item clears the selection without a notification. An earlier removal
    // moves it up by one.
    if (iIndex == m_iCurSel)
        m_iCurSel = -1;
    else if (iIndex < m_iCurSel)
        --m_iCurSel;
    return true;
}

void CComboUI::RemoveAll() {
    CloseDropDown();
    m_iCurSel = -1;
    CContainerUI::RemoveAll();
}

// Opens the list (a click on the box does this).
bool CComboUI::Activate() {
    // The base-class activation must succeed. An already open list returns true without reopening.
    if (!CControlUI::Activate()) return false;
    if (m_pWindow != nullptr) return true;
    m_pWindow = new CComboWnd(this);
    // When Open fails, no window exists, so the object is deleted directly and OnFinalMessage
    // never runs.
    if (!m_pWindow->Open()) {
        delete m_pWindow;
        m_pWindow = nullptr;
        return false;
    }
    // Repaints the box now that the list is open.
    Invalidate();
    return true;
}

void CComboUI::SetPos(RECT rc, bool bNeedInvalidate) {
    // The items live in the drop-down, not in the combo's own rectangle.
    CControlUI::SetPos(rc, bNeedInvalidate);
}

void CComboUI::DoEvent(TEventUI& event) {
    // When the mouse is disabled, mouse events go to the parent, as in CListUI.
    if (!IsMouseEnabled() && event.Type > UIEVENT__MOUSEBEGIN && event.Type < UIEVENT__MOUSEEND) {
        if (m_pParent != nullptr)
            m_pParent->DoEvent(event);
        else
            CContainerUI::DoEvent(event);
        return;
    }
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
    case UIEVENT_KILLFOCUS:
        CControlUI::DoEvent(event);
        return;
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        // The open list takes the mouse from here on (the release comes to it).
        if (IsEnabled() && ::PtInRect(&m_rcItem, event.ptMouse)) Activate();
        return;
    case UIEVENT_BUTTONUP:
        // A release clears the pushed and captured flags only if the box had captured the mouse.
        if ((m_uButtonState & UISTATE_CAPTURED) != 0) {
            m_uButtonState &= ~static_cast<UINT>(UISTATE_PUSHED | UISTATE_CAPTURED);
            Invalidate();
        }
        return;
    case UIEVENT_SCROLLWHEEL:
        // Over the closed box the wheel selects the next item (towards the
        // user) or the previous one, at once.
        if (IsEnabled() && m_pWindow == nullptr) {
            // A wParam of 1 steps down, and any other value steps up. At either end, or going up
            // from no selection, nothing is found and the selection stays. Going down from no
            // selection picks the first selectable item.
            const int next = StepSelectable(this, m_iCurSel, event.wParam == 1 ? 1 : -1);
            if (next >= 0) SelectItem(next);
        }
        return;
    case UIEVENT_MOUSEMOVE:
    // Mouse moves and context-menu requests over the box are consumed.
    case UIEVENT_CONTEXTMENU:
        return;
    case UIEVENT_MOUSEENTER:
        // The box turns hot only when the pointer is inside it and the combo is enabled.
        if (::PtInRect(&m_rcItem, event.ptMouse) && IsEnabled()) {
            m_uButtonState |= UISTATE_HOT;
            Invalidate();
        }
        return;
    case UIEVENT_MOUSELEAVE:
        if ((m_uButtonState & UISTATE_HOT) != 0) {
            m_uButtonState &= ~static_cast<UINT>(UISTATE_HOT);
            Invalidate();
        }
        return;
    default:
        break;
    }
    CControlUI::DoEvent(event);
}

void CComboUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    // "textpadding" pads the box's own text, while "itemtextpadding" pads the items. The item
    // attributes write the shared info directly, without a repaint, unlike the CListUI setters.
    if (Equal(pstrName, _T("textpadding")))
        SetTextPadding(ParseRect(pstrValue));
    else if (Equal(pstrName, _T("normalimage")))
        SetNormalImage(pstrValue);
    else if (Equal(pstrName, _T("hotimage")))
        SetHotImage(pstrValue);
    else if (Equal(pstrName, _T("itemfont")))
        m_ListInfo.nFont = static_cast<int>(ParseLong(pstrValue));
    else if (Equal(pstrName, _T("itemtextpadding")))
        m_ListInfo.rcTextPadding = ParseRect(pstrValue);
    else if (Equal(pstrName, _T("itemtextcolor")))
        m_ListInfo.dwTextColor = ParseColor(pstrValue);
    else if (Equal(pstrName, _T("itembkcolor")))
        m_ListInfo.dwBkColor = ParseColor(pstrValue);
    else if (Equal(pstrName, _T("itemhottextcolor")))
        m_ListInfo.dwHotTextColor = ParseColor(pstrValue);
    else if (Equal(pstrName, _T("itemhotbkcolor")))
        m_ListInfo.dwHotBkColor = ParseColor(pstrValue);
    else if (Equal(pstrName, _T("itemselectedtextcolor")))
        m_ListInfo.dwSelectedTextColor = ParseColor(pstrValue);
    else if (Equal(pstrName, _T("itemselectedbkcolor")))
        m_ListInfo.dwSelectedBkColor = ParseColor(pstrValue);
    else if (Equal(pstrName, _T("itemdisabledtextcolor")))
        m_ListInfo.dwDisabledTextColor = ParseColor(pstrValue);
    else if (Equal(pstrName, _T("itemlinecolor")))
        m_ListInfo.dwLineColor = ParseColor(pstrValue);
    else if (Equal(pstrName, _T("itemshowhtml")))
        m_ListInfo.bShowHtml = ParseBool(pstrValue);
    else
        CContainerUI::SetAttribute(pstrName, pstrValue);
}

// Paints as a plain control, not a container, so the items are never drawn inside the box.
void CComboUI::DoPaint(HDC hDC, const RECT& rcPaint) { CControlUI::DoPaint(hDC, rcPaint); }

void CComboUI::PaintStatusImage(HDC hDC) {
    CDuiString* chosen = nullptr;
    // The hot image is used when the box is hot and the image is set; otherwise the normal image.
    // An image that fails to draw has its string emptied, so later paints skip it.
    if ((m_uButtonState & UISTATE_HOT) != 0 && !m_sHotImage.IsEmpty())
        chosen = &m_sHotImage;
    else if (!m_sNormalImage.IsEmpty())
        chosen = &m_sNormalImage;
    if (chosen != nullptr && !DrawImage(hDC, *chosen)) chosen->Empty();
}

// The box shows the selected item's text in the list's item font and style, padded by the box's
// own padding. Only the enabled and disabled text colours apply here.
void CComboUI::PaintText(HDC hDC) {
    RECT rc = m_rcItem;
    rc.left += m_rcTextPadding.left;
    rc.right -= m_rcTextPadding.right;
    rc.top += m_rcTextPadding.top;
    rc.bottom -= m_rcTextPadding.bottom;
    CDuiString text = GetText();
    if (text.IsEmpty()) return;
    DWORD color = IsEnabled() ? m_ListInfo.dwTextColor : m_ListInfo.dwDisabledTextColor;
    DrawText(hDC, m_pManager, rc, text, color, m_ListInfo.nFont, m_ListInfo.uTextStyle);
}

LPCTSTR CComboUI::GetNormalImage() const { return m_sNormalImage; }
void CComboUI::SetNormalImage(LPCTSTR pStrImage) {
    m_sNormalImage = pStrImage;
    Invalidate();
}
LPCTSTR CComboUI::GetHotImage() const { return m_sHotImage; }
void CComboUI::SetHotImage(LPCTSTR pStrImage) {
    m_sHotImage = pStrImage;
    Invalidate();
}
RECT CComboUI::GetTextPadding() const { return m_rcTextPadding; }
// The drop-down also uses this padding for its rows when the list's item padding is all zero.
void CComboUI::SetTextPadding(RECT rc) {
    m_rcTextPadding = rc;
    Invalidate();
}

}  // namespace DuiLib
