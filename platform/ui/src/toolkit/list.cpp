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
    if (!item->IsEnabled()) return false;
    if (bSelect == selected) return true;
    selected = bSelect;
    if (bSelect && owner != nullptr) owner->SelectItem(index);
    item->Invalidate();
    return true;
}

// A list item's height defaults to 20 when it has none of its own.
SIZE ItemSize(SIZE fixed) {
    if (fixed.cy == 0) fixed.cy = 20;
    return fixed;
}

// The mouse as both kinds of list item see it: a press selects, enter and
// leave track the hot state, and a release or move does nothing. True when
// the event was one of these.
bool ItemMouseEvent(CControlUI* control, IListItemUI* item, UINT& state, const TEventUI& event) {
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        if (control->IsEnabled()) {
            item->Select();
            control->Invalidate();
        }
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
        if ((state & UISTATE_HOT) != 0) {
            state &= ~static_cast<UINT>(UISTATE_HOT);
            control->Invalidate();
        }
        return true;
    default:
        return false;
    }
}

void Renumber(IContainer* list, int from) {
    for (int i = std::max(from, 0); i < list->GetCount(); ++i)
        if (IListItemUI* item = ItemOf(list->GetItemAt(i))) item->SetIndex(i);
}

void DrawListText(HDC hDC, CPaintManagerUI* pm, TListInfoUI* info, const RECT& rcItem, LPCTSTR text,
                  bool enabled, bool selected, bool hot) {
    if (info == nullptr || text == nullptr || *text == 0) return;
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
SIZE CListHeaderUI::EstimateSize(SIZE) { return SIZE{0, m_cxyFixed.cy}; }

CListBodyUI::CListBodyUI(CListUI* pOwner) : m_pOwner(pOwner) {}

void CListBodyUI::DoEvent(TEventUI& event) {
    if (m_pOwner != nullptr)
        m_pOwner->DoEvent(event);
    else
        CVerticalLayoutUI::DoEvent(event);
}

// --- CListUI ---------------------------------------------------------------------

CListUI::CListUI() : m_iCurSel(-1), m_pList(new CListBodyUI(this)), m_pHeader(new CListHeaderUI) {
    CVerticalLayoutUI::Add(m_pHeader);
    CVerticalLayoutUI::Add(m_pList);
}

LPCTSTR CListUI::GetClass() const { return _T("ListUI"); }

LPVOID CListUI::GetInterface(LPCTSTR pstrName) {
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

bool CListUI::SelectItem(int iIndex, bool bTakeFocus) {
    if (iIndex == m_iCurSel) return true;
    const int old = m_iCurSel;
    if (m_iCurSel >= 0) {
        if (IListItemUI* item = ItemOf(GetItemAt(m_iCurSel))) item->Select(false);
        m_iCurSel = -1;
    }
    if (iIndex < 0) return false;
    CControlUI* c = GetItemAt(iIndex);
    IListItemUI* item = ItemOf(c);
    if (c == nullptr || item == nullptr || !c->IsVisible() || !c->IsEnabled()) return false;
    m_iCurSel = iIndex;
    if (!item->Select(true)) {
        m_iCurSel = -1;
        return false;
    }
    if (bTakeFocus) c->SetFocus();
    if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("itemselect"), static_cast<WPARAM>(m_iCurSel), old);
    return true;
}

CControlUI* CListUI::GetItemAt(int iIndex) const { return m_pList->GetItemAt(iIndex); }
int CListUI::GetItemIndex(CControlUI* pControl) const { return m_pList->GetItemIndex(pControl); }

bool CListUI::SetItemIndex(CControlUI* pControl, int iIndex) {
    const int old = m_pList->GetItemIndex(pControl);
    if (!m_pList->SetItemIndex(pControl, iIndex)) return false;
    Renumber(m_pList, std::min(old, iIndex));
    return true;
}

int CListUI::GetCount() const { return m_pList->GetCount(); }

bool CListUI::Add(CControlUI* pControl) {
    if (pControl == nullptr) return false;
    if (IListItemUI* item = ItemOf(pControl)) {
        item->SetOwner(this);
        item->SetIndex(GetCount());
    }
    return m_pList->Add(pControl);
}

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
    m_iCurSel = -1;
    m_pList->RemoveAll();
}

void CListUI::SetAutoDestroy(bool bAuto) { m_pList->SetAutoDestroy(bAuto); }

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
void CListUI::SetItemShowHtml(bool bShowHtml) { m_ListInfo.bShowHtml = bShowHtml; }

void CListUI::SetPos(RECT rc, bool bNeedInvalidate) {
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
    if (Equal(pstrName, _T("header")))
        m_pHeader->SetVisible(!Equal(pstrValue, _T("hidden")));
    else if (Equal(pstrName, _T("itemfont")))
        m_ListInfo.nFont = static_cast<int>(ParseLong(pstrValue));
    else if (Equal(pstrName, _T("itemalign"))) {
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
    if (Equal(pstrName, _T("ListItem"))) return static_cast<IListItemUI*>(this);
    if (Equal(pstrName, _T("ListContainerElement"))) return static_cast<CListContainerElementUI*>(this);
    return CHorizontalLayoutUI::GetInterface(pstrName);
}

UINT CListContainerElementUI::GetControlFlags() const { return UIFLAG_WANTRETURN; }
int CListContainerElementUI::GetIndex() const { return m_iIndex; }
void CListContainerElementUI::SetIndex(int iIndex) { m_iIndex = iIndex; }
IListOwnerUI* CListContainerElementUI::GetOwner() { return m_pOwner; }
void CListContainerElementUI::SetOwner(CControlUI* pOwner) { m_pOwner = OwnerOf(pOwner); }

void CListContainerElementUI::SetVisible(bool bVisible) {
    CContainerUI::SetVisible(bVisible);
    if (!IsVisible() && m_bSelected) {
        m_bSelected = false;
        if (m_pOwner != nullptr) m_pOwner->SelectItem(-1);
    }
}

void CListContainerElementUI::SetEnabled(bool bEnable) {
    CControlUI::SetEnabled(bEnable);
    if (!IsEnabled()) m_uButtonState = 0;
}

bool CListContainerElementUI::IsSelected() const { return m_bSelected; }

bool CListContainerElementUI::Select(bool bSelect) {
    return SelectListItem(this, m_bSelected, m_pOwner, m_iIndex, bSelect);
}

bool CListContainerElementUI::IsHot() const { return (m_uButtonState & UISTATE_HOT) != 0; }

bool CListContainerElementUI::Activate() {
    if (!CContainerUI::Activate()) return false;
    if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("itemactivate"));
    return true;
}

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

SIZE CListContainerElementUI::EstimateSize(SIZE) { return ItemSize(m_cxyFixed); }

void CListContainerElementUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    CHorizontalLayoutUI::SetAttribute(pstrName, pstrValue);
}

void CListContainerElementUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    RECT rc;
    if (!Intersect(&rc, rcPaint, m_rcItem)) return;
    m_rcPaint = rc;
    BeginControlPaint(hDC, this);
    DrawItemBk(hDC, m_rcItem);
    DrawItemText(hDC, m_rcItem);
    EndControlPaint(hDC);
    CContainerUI::DoPaint(hDC, rcPaint);
}

void CListContainerElementUI::DrawItemText(HDC, const RECT&) {}

void CListContainerElementUI::DrawItemBk(HDC hDC, const RECT& rcItem) {
    if (m_pOwner == nullptr) return;
    DrawListBk(hDC, m_pOwner->GetListInfo(), m_rcPaint, rcItem, IsEnabled(), m_bSelected, IsHot());
}

// --- CListLabelElementUI ----------------------------------------------------------

CListLabelElementUI::CListLabelElementUI() : m_iIndex(-1), m_bSelected(false), m_uButtonState(0), m_pOwner(nullptr) {}

LPCTSTR CListLabelElementUI::GetClass() const { return _T("ListLabelElementUI"); }

LPVOID CListLabelElementUI::GetInterface(LPCTSTR pstrName) {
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
    if (ItemMouseEvent(this, this, m_uButtonState, event)) return;
    if (m_pOwner != nullptr)
        m_pOwner->DoEvent(event);
    else
        CLabelUI::DoEvent(event);
}

SIZE CListLabelElementUI::EstimateSize(SIZE) { return ItemSize(m_cxyFixed); }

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
    DrawListText(hDC, m_pManager, m_pOwner->GetListInfo(), rcItem, m_sText, IsEnabled(), m_bSelected, IsHot());
}

void CListLabelElementUI::DrawItemBk(HDC hDC, const RECT& rcItem) {
    if (m_pOwner == nullptr) return;
    DrawListBk(hDC, m_pOwner->GetListInfo(), m_rcPaint, rcItem, IsEnabled(), m_bSelected, IsHot());
}

// --- CComboUI ----------------------------------------------------------------------

CComboUI::CComboUI() : m_iCurSel(-1), m_rcTextPadding{0, 0, 0, 0}, m_uButtonState(0) {}

LPCTSTR CComboUI::GetClass() const { return _T("ComboUI"); }

LPVOID CComboUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("Combo"))) return static_cast<CComboUI*>(this);
    if (Equal(pstrName, _T("IListOwner"))) return static_cast<IListOwnerUI*>(this);
    return CContainerUI::GetInterface(pstrName);
}

UINT CComboUI::GetControlFlags() const { return UIFLAG_TABSTOP; }
void CComboUI::DoInit() {}

CDuiString CComboUI::GetText() const {
    CControlUI* c = GetItemAt(m_iCurSel);
    return c ? c->GetText() : CDuiString();
}

void CComboUI::SetEnabled(bool bEnable) {
    CContainerUI::SetEnabled(bEnable);
    if (!IsEnabled()) m_uButtonState = 0;
}

TListInfoUI* CComboUI::GetListInfo() { return &m_ListInfo; }
int CComboUI::GetCurSel() const { return m_iCurSel; }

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
    Invalidate();
    if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("itemselect"), static_cast<WPARAM>(m_iCurSel), old);
    return true;
}

bool CComboUI::SimulateUserPick(int iIndex) { return SelectItem(iIndex, true); }

bool CComboUI::SetItemIndex(CControlUI* pControl, int iIndex) {
    const int old = GetItemIndex(pControl);
    if (!CContainerUI::SetItemIndex(pControl, iIndex)) return false;
    Renumber(this, std::min(old, iIndex));
    return true;
}

bool CComboUI::Add(CControlUI* pControl) {
    if (IListItemUI* item = ItemOf(pControl)) {
        item->SetOwner(this);
        item->SetIndex(GetCount());
    }
    return CContainerUI::Add(pControl);
}

bool CComboUI::AddAt(CControlUI* pControl, int iIndex) {
    if (!CContainerUI::AddAt(pControl, iIndex)) return false;
    if (IListItemUI* item = ItemOf(pControl)) item->SetOwner(this);
    Renumber(this, iIndex);
    if (m_iCurSel >= iIndex) ++m_iCurSel;
    return true;
}

bool CComboUI::Remove(CControlUI* pControl) {
    const int at = GetItemIndex(pControl);
    if (at < 0) return false;
    return RemoveAt(at);
}

bool CComboUI::RemoveAt(int iIndex) {
    if (!CContainerUI::RemoveAt(iIndex)) return false;
    Renumber(this, iIndex);
    if (iIndex == m_iCurSel)
        m_iCurSel = -1;
    else if (iIndex < m_iCurSel)
        --m_iCurSel;
    return true;
}

void CComboUI::RemoveAll() {
    m_iCurSel = -1;
    CContainerUI::RemoveAll();
}

bool CComboUI::Activate() { return CControlUI::Activate(); }

void CComboUI::SetPos(RECT rc, bool bNeedInvalidate) {
    // The items live in the drop-down, not in the combo's own rectangle.
    CControlUI::SetPos(rc, bNeedInvalidate);
}

void CComboUI::DoEvent(TEventUI& event) {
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
        if (IsEnabled() && ::PtInRect(&m_rcItem, event.ptMouse)) {
            Activate();
            m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
            Invalidate();
        }
        return;
    case UIEVENT_BUTTONUP:
        if ((m_uButtonState & UISTATE_CAPTURED) != 0) {
            m_uButtonState &= ~static_cast<UINT>(UISTATE_PUSHED | UISTATE_CAPTURED);
            Invalidate();
        }
        return;
    case UIEVENT_MOUSEMOVE:
    case UIEVENT_SCROLLWHEEL:
    case UIEVENT_CONTEXTMENU:
        return;
    case UIEVENT_MOUSEENTER:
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

void CComboUI::DoPaint(HDC hDC, const RECT& rcPaint) { CControlUI::DoPaint(hDC, rcPaint); }

void CComboUI::PaintStatusImage(HDC hDC) {
    CDuiString* chosen = nullptr;
    if ((m_uButtonState & UISTATE_HOT) != 0 && !m_sHotImage.IsEmpty())
        chosen = &m_sHotImage;
    else if (!m_sNormalImage.IsEmpty())
        chosen = &m_sNormalImage;
    if (chosen != nullptr && !DrawImage(hDC, *chosen)) chosen->Empty();
}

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
void CComboUI::SetTextPadding(RECT rc) {
    m_rcTextPadding = rc;
    Invalidate();
}

}  // namespace DuiLib
