#include "menu.h"

#include <algorithm>

HWND MenuOwnerWindow = nullptr;

ObserverImpl<ContextMenuParam>& MenuObserver() {
    static ObserverImpl<ContextMenuParam> observer;
    return observer;
}

namespace {

constexpr WPARAM kCloseAll = 1;
constexpr WPARAM kCloseBelow = 2;
constexpr int kItemHeight = 25;

bool Is(LPCTSTR name, LPCTSTR wanted) { return name != nullptr && CDuiString(name).CompareNoCase(wanted) == 0; }

CMenuElementUI* AsMenuElement(CControlUI* c) {
    return c != nullptr ? static_cast<CMenuElementUI*>(c->GetInterface(_T("MenuElement"))) : nullptr;
}

void CloseMenus(WPARAM code, HWND window) {
    ContextMenuParam param;
    param.wParam = code;
    param.hWnd = window;
    MenuObserver().RBroadcast(param);
}

CMenuWnd* MenuWindowOf(ReceiverImpl<ContextMenuParam>* receiver) { return dynamic_cast<CMenuWnd*>(receiver); }

bool IsMenuWindow(HWND window) {
    if (window == nullptr) return false;
    for (ReceiverImpl<ContextMenuParam>* r : MenuObserver().Receivers()) {
        CMenuWnd* menu = MenuWindowOf(r);
        if (menu != nullptr && menu->GetHWND() == window) return true;
    }
    return false;
}

COLORREF ToColorRef(DWORD argb) { return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF); }

SIZE MeasureText(CPaintManagerUI* pm, int font, LPCTSTR text, UINT style) {
    SIZE size{0, 0};
    HDC dc = ::CreateCompatibleDC(nullptr);
    if (dc == nullptr) return size;
    HFONT f = pm != nullptr ? pm->GetFont(font) : nullptr;
    HGDIOBJ old = f != nullptr ? ::SelectObject(dc, f) : nullptr;
    RECT rc{0, 0, 9999, 9999};
    ::DrawTextW(dc, text, -1, &rc, (style & ~static_cast<UINT>(DT_VCENTER | DT_CENTER | DT_RIGHT | DT_BOTTOM)) |
                                       DT_CALCRECT | DT_NOPREFIX);
    size = SIZE{rc.right - rc.left, rc.bottom - rc.top};
    if (old != nullptr) ::SelectObject(dc, old);
    ::DeleteDC(dc);
    return size;
}

// The list (menu) a control sits in.
CControlUI* MenuOf(CControlUI* c) {
    for (CControlUI* p = c != nullptr ? c->GetParent() : nullptr; p != nullptr; p = p->GetParent())
        if (p->GetInterface(_T("Menu")) != nullptr) return p;
    return nullptr;
}

}  // namespace

// --- CMenuUI ---------------------------------------------------------------------

CMenuUI::CMenuUI() { GetHeader()->SetVisible(false); }

LPCTSTR CMenuUI::GetClass() const { return _T("MenuUI"); }

LPVOID CMenuUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("Menu"))) return static_cast<CMenuUI*>(this);
    if (pstrName != nullptr && CDuiString(pstrName) == _T("List")) return static_cast<CListUI*>(this);
    if (pstrName != nullptr && CDuiString(pstrName) == _T("IList")) return static_cast<IListUI*>(this);
    if (pstrName != nullptr && CDuiString(pstrName) == _T("IListOwner")) return static_cast<IListOwnerUI*>(this);
    return CVerticalLayoutUI::GetInterface(pstrName);
}

namespace {
// An item's own sub-items show in its sub-menu, never in the list it is added to.
void HideSubItems(CMenuElementUI* item) {
    for (int i = 0; i < item->GetCount(); ++i)
        if (CMenuElementUI* sub = AsMenuElement(item->GetItemAt(i))) sub->SetInternVisible(false);
}
}  // namespace

bool CMenuUI::Add(CControlUI* pControl) {
    CMenuElementUI* item = AsMenuElement(pControl);
    if (item == nullptr) return false;
    HideSubItems(item);
    return CListUI::Add(pControl);
}

bool CMenuUI::AddAt(CControlUI* pControl, int iIndex) {
    CMenuElementUI* item = AsMenuElement(pControl);
    if (item == nullptr) return false;
    HideSubItems(item);
    return CListUI::AddAt(pControl, iIndex);
}

int CMenuUI::GetItemIndex(CControlUI* pControl) const {
    if (AsMenuElement(pControl) == nullptr) return -1;
    return CListUI::GetItemIndex(pControl);
}

bool CMenuUI::SetItemIndex(CControlUI* pControl, int iIndex) {
    if (AsMenuElement(pControl) == nullptr) return false;
    return CListUI::SetItemIndex(pControl, iIndex);
}

bool CMenuUI::Remove(CControlUI* pControl) {
    if (AsMenuElement(pControl) == nullptr) return false;
    return CListUI::Remove(pControl);
}

SIZE CMenuUI::EstimateSize(SIZE szAvailable) {
    SIZE size{0, 0};
    for (int i = 0; i < GetCount(); ++i) {
        CControlUI* item = GetItemAt(i);
        if (!item->IsVisible()) continue;
        const SIZE sz = item->EstimateSize(szAvailable);
        size.cy += sz.cy;
        size.cx = std::max(size.cx, sz.cx);
    }
    return size;
}

void CMenuUI::SetPos(RECT rc, bool bNeedInvalidate) {
    CListUI::SetPos(rc, bNeedInvalidate);
    // The list gives each item its own estimated width; a menu's items all
    // take the whole width, so that their backgrounds line up.
    const RECT body = GetList()->GetPos();
    for (int i = 0; i < GetCount(); ++i) {
        CControlUI* item = GetItemAt(i);
        if (!item->IsVisible() || item->IsFloat()) continue;
        RECT r = item->GetPos();
        if (r.left == body.left && r.right == body.right) continue;
        r.left = body.left;
        r.right = body.right;
        item->SetPos(r, bNeedInvalidate);
    }
}

// --- CMenuElementUI ----------------------------------------------------------------

CMenuElementUI::CMenuElementUI() : m_pWindow(nullptr) {}

CMenuElementUI::~CMenuElementUI() {
    // An open sub-menu shows this item's sub-items: it goes first.
    if (m_pWindow != nullptr && ::IsWindow(m_pWindow->GetHWND())) ::DestroyWindow(m_pWindow->GetHWND());
    if (m_pWindow != nullptr) m_pWindow->m_pOwner = nullptr;
}

LPCTSTR CMenuElementUI::GetClass() const { return _T("MenuElementUI"); }

LPVOID CMenuElementUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, _T("MenuElement"))) return static_cast<CMenuElementUI*>(this);
    return CListContainerElementUI::GetInterface(pstrName);
}

CMenuWnd* CMenuElementUI::GetSubMenuWindow() const { return m_pWindow; }

bool CMenuElementUI::HasSubItems() {
    for (int i = 0; i < GetCount(); ++i)
        if (AsMenuElement(GetItemAt(i)) != nullptr) return true;
    return false;
}

void CMenuElementUI::ShowSubItems() {
    for (int i = 0; i < GetCount(); ++i) {
        if (CMenuElementUI* sub = AsMenuElement(GetItemAt(i))) {
            sub->SetVisible(true);
            sub->SetInternVisible(true);
        }
    }
}

void CMenuElementUI::Choose() {
    CloseMenus(kCloseAll, nullptr);
    // Without a window to take it the name would never be freed.
    if (!::IsWindow(MenuOwnerWindow)) return;
    auto* name = new MenuClickName(GetName());
    if (!::PostMessageW(MenuOwnerWindow, MenuClickMessage, reinterpret_cast<WPARAM>(name), 0)) delete name;
}

void CMenuElementUI::OpenSubMenu() {
    if (m_pWindow != nullptr || m_pManager == nullptr) return;
    const HWND window = m_pManager->GetPaintWindow();
    CMenuWnd* menu = new CMenuWnd(window);
    m_pWindow = menu;
    // Other items' sub-menus of this menu close.
    CloseMenus(kCloseBelow, window);
    // A menu that could not be made is gone again (and forgot itself here).
    menu->Open(this, STRINGorID(_T("")), nullptr, POINT{0, 0});
}

bool CMenuElementUI::Activate() {
    if (!CListContainerElementUI::Activate() || !IsSelected()) return false;
    if (m_pWindow != nullptr) return true;
    if (HasSubItems()) {
        ShowSubItems();
        OpenSubMenu();
    } else {
        // Chosen from the keyboard: the same command as a press.
        Choose();
    }
    return true;
}

void CMenuElementUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_MOUSEENTER) {
        CListContainerElementUI::DoEvent(event);
        if (m_pWindow != nullptr) return;
        if (HasSubItems()) {
            ShowSubItems();
            Select();
            OpenSubMenu();
        } else {
            CloseMenus(kCloseBelow, m_pManager != nullptr ? m_pManager->GetPaintWindow() : nullptr);
            Select();
        }
        return;
    }
    if (event.Type == UIEVENT_BUTTONDOWN && IsEnabled()) {
        CListContainerElementUI::DoEvent(event);
        if (m_pWindow != nullptr) return;
        if (HasSubItems()) {
            ShowSubItems();
            OpenSubMenu();
        } else {
            // The command is taken on the press, not on the release.
            Choose();
        }
        return;
    }
    CListContainerElementUI::DoEvent(event);
}

void CMenuElementUI::SetPos(RECT rc, bool bNeedInvalidate) {
    // The sub-items are laid out by the sub-menu's list, not here.
    CControlUI::SetPos(rc, bNeedInvalidate);
    const RECT inner = InnerRect();
    for (int i = 0; i < GetCount(); ++i) {
        CControlUI* c = GetItemAt(i);
        if (!c->IsVisible() || AsMenuElement(c) != nullptr) continue;
        if (c->IsFloat()) {
            SetFloatPos(i);
            continue;
        }
        const int w = c->GetFixedWidth() > 0 ? c->GetFixedWidth() : inner.right - inner.left;
        const int h = c->GetFixedHeight() > 0 ? c->GetFixedHeight() : inner.bottom - inner.top;
        c->SetPos(RECT{inner.left, inner.top, inner.left + w, inner.top + h}, bNeedInvalidate);
    }
}

SIZE CMenuElementUI::EstimateSize(SIZE szAvailable) {
    SIZE size{0, 0};
    for (int i = 0; i < GetCount(); ++i) {
        CControlUI* c = GetItemAt(i);
        if (!c->IsVisible() || AsMenuElement(c) != nullptr) continue;
        const SIZE sz = c->EstimateSize(szAvailable);
        size.cy += sz.cy;
        size.cx = std::max(size.cx, sz.cx);
    }
    if (size.cy == 0) {
        TListInfoUI* info = m_pOwner != nullptr ? m_pOwner->GetListInfo() : nullptr;
        const RECT pad = info != nullptr ? info->rcTextPadding : RECT{0, 0, 0, 0};
        const SIZE text = MeasureText(m_pManager, info != nullptr ? info->nFont : -1, m_sText,
                                      info != nullptr ? info->uTextStyle | DT_SINGLELINE : DT_SINGLELINE);
        size.cx = text.cx + pad.left + pad.right + 20;
        size.cy = text.cy + pad.top + pad.bottom;
    }
    if (m_cxyFixed.cy != 0) size.cy = m_cxyFixed.cy;
    return size;
}

CControlUI* CMenuElementUI::FindControl(FINDCONTROLPROC Proc, LPVOID pData, UINT uFlags) {
    // A point never finds the sub-items here: where they are visible they
    // are laid out in the sub-menu's window.
    if ((uFlags & UIFIND_HITTEST) == 0) return CListContainerElementUI::FindControl(Proc, pData, uFlags);
    if ((uFlags & UIFIND_VISIBLE) != 0 && !IsVisible()) return nullptr;
    if ((uFlags & UIFIND_ENABLED) != 0 && !IsEnabled()) return nullptr;
    if (!::PtInRect(&m_rcItem, *static_cast<const POINT*>(pData))) return nullptr;
    if (m_bMouseChildEnabled) {
        for (int i = GetCount() - 1; i >= 0; --i) {
            CControlUI* c = GetItemAt(i);
            if (AsMenuElement(c) != nullptr) continue;
            if (CControlUI* found = c->FindControl(Proc, pData, uFlags)) return found;
        }
    }
    return m_bMouseEnabled ? Proc(this, pData) : nullptr;
}

void CMenuElementUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    RECT rc;
    if (!::IntersectRect(&rc, &rcPaint, &m_rcItem)) return;
    CControlUI::DoPaint(hDC, rcPaint);
    for (int i = 0; i < GetCount(); ++i) {
        CControlUI* c = GetItemAt(i);
        if (!c->IsVisible() || AsMenuElement(c) != nullptr) continue;
        RECT part;
        if (!::IntersectRect(&part, &rc, &c->GetPos()) && !c->IsFloat()) continue;
        c->DoPaint(hDC, rc);
    }
}

void CMenuElementUI::PaintBkColor(HDC hDC) { DrawItemBk(hDC, m_rcItem); }

void CMenuElementUI::PaintText(HDC hDC) { DrawItemText(hDC, m_rcItem); }

void CMenuElementUI::DrawItemText(HDC hDC, const RECT& rcItem) {
    if (hDC == nullptr || m_pOwner == nullptr || m_sText.IsEmpty()) return;
    TListInfoUI* info = m_pOwner->GetListInfo();
    DWORD color = info->dwTextColor;
    if (IsHot()) color = info->dwHotTextColor;
    if (IsSelected()) color = info->dwSelectedTextColor;
    if (!IsEnabled()) color = info->dwDisabledTextColor;
    RECT rc = rcItem;
    rc.left += info->rcTextPadding.left;
    rc.right -= info->rcTextPadding.right;
    rc.top += info->rcTextPadding.top;
    rc.bottom -= info->rcTextPadding.bottom;
    if (rc.right <= rc.left || rc.bottom <= rc.top) return;
    HFONT font = m_pManager != nullptr ? m_pManager->GetFont(info->nFont) : nullptr;
    HGDIOBJ old = font != nullptr ? ::SelectObject(hDC, font) : nullptr;
    ::SetBkMode(hDC, TRANSPARENT);
    ::SetTextColor(hDC, ToColorRef(color));
    ::DrawTextW(hDC, m_sText, -1, &rc, info->uTextStyle | DT_SINGLELINE | DT_NOPREFIX);
    if (old != nullptr) ::SelectObject(hDC, old);
}

// --- the layout callback ------------------------------------------------------------

CControlUI* CMenuBuilderCallback::CreateControl(LPCTSTR pstrClass) {
    if (Is(pstrClass, _T("Menu"))) return new CMenuUI;
    if (Is(pstrClass, _T("MenuElement"))) {
        auto* item = new CMenuElementUI;
        item->SetFixedHeight(kItemHeight);
        return item;
    }
    return nullptr;
}

// --- CMenuWnd ---------------------------------------------------------------------

CMenuWnd::CMenuWnd(HWND hParent)
    : m_hParent(hParent),
      m_BasedPoint{0, 0},
      m_xmlId(nullptr),
      m_pOwner(nullptr),
      m_pLayout(nullptr),
      m_bOpening(false),
      m_bFinished(false),
      m_bFinalWhileOpening(false) {}

CMenuWnd::~CMenuWnd() { Finish(); }

LPCTSTR CMenuWnd::GetWindowClassName() const { return _T("MenuWnd"); }

CPaintManagerUI& CMenuWnd::GetPaintManager() { return m_pm; }
CMenuElementUI* CMenuWnd::GetOwner() const { return m_pOwner; }
CMenuUI* CMenuWnd::GetMenu() const { return m_pLayout; }

bool CMenuWnd::Open(CMenuElementUI* pOwner, STRINGorID xml, LPCTSTR pSkinType, POINT point) {
    m_BasedPoint = point;
    m_pOwner = pOwner;
    if (IS_INTRESOURCE(xml.m_lpstr))
        m_xmlId = xml.m_lpstr;
    else
        m_sXml = xml.m_lpstr;
    m_sType = pSkinType != nullptr ? pSkinType : _T("");
    MenuObserver().AddReceiver(this);
    const HWND parent =
        pOwner != nullptr && pOwner->GetManager() != nullptr ? pOwner->GetManager()->GetPaintWindow() : m_hParent;
    m_bOpening = true;
    const HWND window = Create(parent, _T(""), WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, 0, 0, 0, 0);
    m_bOpening = false;
    if (window == nullptr || m_bFinalWhileOpening) {
        Finish();
        delete this;
        return false;
    }
    ::ShowWindow(window, SW_SHOW);
    // The window the menu belongs to keeps its active look.
    HWND top = window;
    while (HWND up = ::GetParent(top)) top = up;
    ::SendMessageW(top, WM_NCACTIVATE, TRUE, 0);
    // A root menu takes the mouse while it is open, so that a press anywhere
    // outside the menus, on another program's window too, closes them.
    if (pOwner == nullptr && ::IsWindow(window)) ::SetCapture(window);
    return true;
}

bool CMenuWnd::Receive(ContextMenuParam param) {
    switch (param.wParam) {
    case kCloseAll:
        Close(1);
        break;
    case kCloseBelow:
        for (HWND up = ::GetParent(m_hWnd); up != nullptr; up = ::GetParent(up)) {
            if (up == param.hWnd) {
                Close(1);
                break;
            }
        }
        break;
    default:
        break;
    }
    return true;
}

RECT CMenuWnd::WorkArea() const {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ::GetMonitorInfoW(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTONEAREST), &mi);
    return mi.rcWork;
}

LRESULT CMenuWnd::OnCreate() {
    const bool made = m_pOwner != nullptr ? CreateSubMenu() : CreateRootMenu();
    return made ? 0 : -1;
}

bool CMenuWnd::CreateRootMenu() {
    m_pm.Init(m_hWnd);
    CMenuBuilderCallback callback;
    CDialogBuilder builder;
    const LPCTSTR source = m_xmlId != nullptr ? m_xmlId : m_sXml.GetData();
    CControlUI* root =
        builder.Create(STRINGorID(source), m_sType.IsEmpty() ? nullptr : m_sType.GetData(), &callback, &m_pm);
    if (root == nullptr) return false;
    m_pLayout = static_cast<CMenuUI*>(root->GetInterface(_T("Menu")));
    if (m_pLayout == nullptr) {
        // Not a menu: nothing to show.
        delete root;
        return false;
    }
    m_pm.AttachDialog(root);
    const RECT work = WorkArea();
    const SIZE size = root->EstimateSize(SIZE{work.right - work.left, work.bottom - work.top});
    m_pm.SetInitSize(size.cx, size.cy);
    ::SetForegroundWindow(m_hWnd);
    // Where it was asked for, even when that is partly off the screen.
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, m_BasedPoint.x, m_BasedPoint.y, size.cx, size.cy, SWP_SHOWWINDOW);
    return true;
}

bool CMenuWnd::CreateSubMenu() {
    CPaintManagerUI* ownerPm = m_pOwner->GetManager();
    if (ownerPm == nullptr) return false;
    LONG style = ::GetWindowLongW(m_hWnd, GWL_STYLE);
    style &= ~static_cast<LONG>(WS_CAPTION);
    style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    ::SetWindowLongW(m_hWnd, GWL_STYLE, style);
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    m_pm.Init(m_hWnd);
    m_pLayout = new CMenuUI;
    m_pm.UseParentResource(ownerPm);
    m_pLayout->SetManager(&m_pm, nullptr, true);

    // The skin's menu look.
    m_pLayout->SetInset(RECT{1, 1, 1, 1});
    m_pLayout->SetBkColor(0xFF000000);
    m_pLayout->SetItemTextPadding(RECT{30, 0, 0, 0});
    m_pLayout->SetItemTextColor(0xFFB0B0B0);
    m_pLayout->SetItemBkColor(0xFF101010);
    m_pLayout->SetHotItemBkColor(0x00000000);
    m_pLayout->SetSelectedItemTextColor(0xFFFFFFFF);
    m_pLayout->SetSelectedItemBkColor(0xFF535353);
    m_pLayout->SetBorderColor(0xFF606060);
    m_pLayout->SetBorderSize(1);
    m_pLayout->SetItemLineColor(0xFF606060);
    // The items stay the owner item's.
    m_pLayout->SetAutoDestroy(false);

    for (int i = 0; i < m_pOwner->GetCount(); ++i)
        if (CMenuElementUI* item = AsMenuElement(m_pOwner->GetItemAt(i))) m_pLayout->Add(item);
    m_pm.AttachDialog(m_pLayout);

    const RECT work = WorkArea();
    const SIZE available{work.right - work.left, work.bottom - work.top};
    int width = 0, height = 0;
    for (int i = 0; i < m_pLayout->GetCount(); ++i) {
        const SIZE sz = m_pLayout->GetItemAt(i)->EstimateSize(available);
        width = std::max<int>(width, sz.cx);
        height += sz.cy;
    }
    width += 4;

    // Beside the owner's menu, level with the owner item.
    const HWND ownerWnd = ownerPm->GetPaintWindow();
    RECT parent{};
    ::GetWindowRect(ownerWnd, &parent);
    const RECT item = m_pOwner->GetPos();
    POINT itemTop{item.left, item.top};
    ::ClientToScreen(ownerWnd, &itemTop);
    RECT rc{parent.right, itemTop.y, parent.right + width + 2, itemTop.y + height};

    // Menus that cascade above or to the left keep going that way.
    for (ReceiverImpl<ContextMenuParam>* r : MenuObserver().Receivers()) {
        CMenuWnd* menu = MenuWindowOf(r);
        if (menu == nullptr || menu == this || menu->GetHWND() == nullptr) continue;
        RECT other{};
        ::GetWindowRect(menu->GetHWND(), &other);
        const bool below = other.top >= parent.bottom;
        const bool right = other.left >= parent.right;
        if (menu->GetHWND() != ownerWnd && !below && !right) continue;
        if (below) {
            rc.bottom = parent.top;
            rc.top = parent.top - height;
        }
        if (right) {
            rc.right = parent.left;
            rc.left = parent.left - width;
        }
        break;
    }

    // Onto the work area.
    if (rc.bottom > work.bottom) {
        rc.bottom = rc.top;
        rc.top = rc.bottom - height;
    }
    if (rc.right > work.right) {
        rc.right = parent.left;
        rc.left = parent.left - width;
        rc.top = parent.bottom;
        rc.bottom = parent.bottom + height;
    }
    if (rc.top < work.top) {
        rc.top = item.top;
        rc.bottom = item.top + height;
    }
    if (rc.left < work.left) {
        rc.left = parent.right;
        rc.right = parent.right + width;
    }
    ::MoveWindow(m_hWnd, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, FALSE);
    return true;
}

void CMenuWnd::ReattachOwner() {
    if (m_pOwner == nullptr || m_pOwner->GetManager() == nullptr) return;
    m_pOwner->SetManager(m_pOwner->GetManager(), m_pOwner->GetParent(), false);
    m_pOwner->SetPos(m_pOwner->GetPos());
    m_pOwner->SetFocus();
}

void CMenuWnd::Finish() {
    if (m_bFinished) return;
    m_bFinished = true;
    RemoveFromObservers();
    CMenuElementUI* owner = m_pOwner;
    if (owner == nullptr) return;
    // The sub-items go back under the owner item's manager and parent: this
    // window's manager goes with it. (A window destroyed without WM_CLOSE,
    // with its owner, comes here only.)
    owner->SetManager(owner->GetManager(), owner->GetParent(), false);
    CControlUI* ownerMenu = MenuOf(owner);
    for (int i = 0; i < owner->GetCount(); ++i) {
        CMenuElementUI* sub = AsMenuElement(owner->GetItemAt(i));
        if (sub == nullptr) continue;
        sub->SetVisible(false);
        sub->SetInternVisible(false);
        sub->SetOwner(ownerMenu);
    }
    if (owner->m_pWindow == this) owner->m_pWindow = nullptr;
    owner->m_uButtonState &= ~static_cast<UINT>(UISTATE_PUSHED);
    owner->Invalidate();
    m_pOwner = nullptr;
}

HWND CMenuWnd::MenuWindowAt(POINT screen) const {
    // The menu opened last is on top.
    const auto& receivers = MenuObserver().Receivers();
    for (auto it = receivers.rbegin(); it != receivers.rend(); ++it) {
        CMenuWnd* menu = MenuWindowOf(*it);
        if (menu == nullptr || menu->GetHWND() == nullptr || !::IsWindowVisible(menu->GetHWND())) continue;
        RECT rc{};
        ::GetWindowRect(menu->GetHWND(), &rc);
        if (::PtInRect(&rc, screen)) return menu->GetHWND();
    }
    return nullptr;
}

bool CMenuWnd::RouteCapturedMouse(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ::ClientToScreen(m_hWnd, &pt);
    const HWND under = MenuWindowAt(pt);
    const bool press = uMsg == WM_LBUTTONDOWN || uMsg == WM_RBUTTONDOWN || uMsg == WM_LBUTTONDBLCLK ||
                       uMsg == WM_RBUTTONDBLCLK;
    // The menu the pointer left hears of it, as it would without the capture
    // (this one's controls by the move that is outside them).
    if (m_hUnder != under) {
        const HWND left = m_hUnder;
        m_hUnder = under;
        if (left != nullptr && left != m_hWnd && ::IsWindow(left)) ::SendMessageW(left, WM_MOUSELEAVE, 0, 0);
        LRESULT ignored = 0;
        if (left == m_hWnd && under != nullptr) m_pm.MessageHandler(WM_MOUSEMOVE, wParam, lParam, ignored);
    }
    if (under == nullptr && press) {
        // Outside every menu: the press closes them and goes nowhere else.
        CloseMenus(kCloseAll, nullptr);
        return true;
    }
    if (under == nullptr || under == m_hWnd) return false;
    // Over a sub-menu: it takes the message as its own.
    POINT inner = pt;
    ::ScreenToClient(under, &inner);
    ::SendMessageW(under, uMsg, wParam, MAKELPARAM(inner.x, inner.y));
    return true;
}

LRESULT CMenuWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    const bool mouse = uMsg >= WM_MOUSEFIRST && uMsg <= WM_MOUSELAST && uMsg != WM_MOUSEWHEEL;
    if (!mouse || m_pOwner != nullptr || m_bFinished || ::GetCapture() != m_hWnd)
        return HandleOwnMessage(uMsg, wParam, lParam);
    const HWND self = m_hWnd;
    const LRESULT result = RouteCapturedMouse(uMsg, wParam, lParam) ? 0 : HandleOwnMessage(uMsg, wParam, lParam);
    // The mouse stays the menu's while it is open (its items capture it on a
    // press and let go of it on the release).
    if (::IsWindow(self) && !m_bFinished && ::GetCapture() != self) ::SetCapture(self);
    return result;
}

LRESULT CMenuWnd::HandleOwnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_CREATE:
        return OnCreate();
    case WM_KILLFOCUS:
        // The focus went to something that is not a menu: every menu closes.
        if (!IsMenuWindow(reinterpret_cast<HWND>(wParam))) CloseMenus(kCloseAll, nullptr);
        break;
    case WM_KEYDOWN:
        if (wParam == VK_ESCAPE) {
            Close();
            return 0;
        }
        break;
    case WM_CONTEXTMENU:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
        return 0;
    case WM_CLOSE:
        ReattachOwner();
        break;
    default:
        break;
    }
    LRESULT lRes = 0;
    if (m_pm.MessageHandler(uMsg, wParam, lParam, lRes)) return lRes;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

void CMenuWnd::OnFinalMessage(HWND) {
    Finish();
    if (m_bOpening) {
        // Open is still on the stack: it deletes the object.
        m_bFinalWhileOpening = true;
        return;
    }
    delete this;
}
