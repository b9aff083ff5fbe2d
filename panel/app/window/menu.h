// The popup menus of the menu bar: a menu is a top-most popup window
// (CMenuWnd) showing a list (CMenuUI) of items (CMenuElementUI). An item
// whose children include further items opens them as a sub-menu window
// beside itself. Pressing an item without sub-items closes every open menu
// and posts MenuClickMessage with the item's name to MenuOwnerWindow.
#pragma once

#include <UIlib.h>

#include "menu_observer.h"

#include <memory>

// The window the menus' commands go to; the main window sets it to itself
// before it opens a menu.
extern HWND MenuOwnerWindow;

// Posted to MenuOwnerWindow when an item is chosen. wParam is a
// MenuClickName made with new that holds the item's name: the receiver owns
// it and deletes it (TakeMenuClickName). lParam is 0.
constexpr UINT MenuClickMessage = WM_USER + 20;
using MenuClickName = CDuiString;

inline std::unique_ptr<MenuClickName> TakeMenuClickName(WPARAM wParam) {
    return std::unique_ptr<MenuClickName>(reinterpret_cast<MenuClickName*>(wParam));
}

// The one observer every open menu window is registered with, in the order
// the menus opened.
ObserverImpl<ContextMenuParam>& MenuObserver();

class CMenuWnd;

// The list of a menu: it holds only menu items.
class CMenuUI : public CListUI {
public:
    CMenuUI();
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;

    // Only "MenuElement" controls are taken; their own sub-items are made
    // internally invisible first (they show in the sub-menu, not here).
    bool Add(CControlUI* pControl) override;
    bool AddAt(CControlUI* pControl, int iIndex) override;
    int GetItemIndex(CControlUI* pControl) const override;
    bool SetItemIndex(CControlUI* pControl, int iIndex) override;
    bool Remove(CControlUI* pControl) override;

    // The widest visible item and the sum of the visible items' heights.
    SIZE EstimateSize(SIZE szAvailable) override;
    // The items span the list's width.
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
};

// A menu item. Its "MenuElement" children are its sub-items: while its
// sub-menu is open they belong to the sub-menu's list (and its window), and
// they come back when the sub-menu goes.
class CMenuElementUI : public CListContainerElementUI {
public:
    CMenuElementUI();
    ~CMenuElementUI() override;
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;

    bool Activate() override;
    void DoEvent(TEventUI& event) override;
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    SIZE EstimateSize(SIZE szAvailable) override;
    CControlUI* FindControl(FINDCONTROLPROC Proc, LPVOID pData, UINT uFlags) override;

    // Background and text in the list's look, then the children that are
    // not menu items.
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void PaintBkColor(HDC hDC) override;
    void PaintText(HDC hDC) override;
    void DrawItemText(HDC hDC, const RECT& rcItem) override;

    // Opens the sub-menu of the sub-items, unless it is open already.
    void OpenSubMenu();
    // The open sub-menu's window, NULL while closed.
    CMenuWnd* GetSubMenuWindow() const;
    bool HasSubItems();

private:
    friend class CMenuWnd;
    void ShowSubItems();
    void Choose();

    CMenuWnd* m_pWindow;
};

// The builder callback of menu layouts: "Menu" and "MenuElement", in any case.
class CMenuBuilderCallback : public IDialogBuilderCallback {
public:
    CControlUI* CreateControl(LPCTSTR pstrClass) override;
};

// A menu window. It deletes itself after its window is destroyed.
class CMenuWnd : public CWindowWnd, public ReceiverImpl<ContextMenuParam> {
public:
    // `hParent`: the window a root menu belongs to.
    explicit CMenuWnd(HWND hParent = nullptr);
    ~CMenuWnd() override;

    // Registers the menu and creates and shows its window: a root menu
    // (pOwner NULL) from the layout `xml` (of type pSkinType, "xml" for
    // layout text) with its top-left at `point` (screen coordinates), a
    // sub-menu from its owner item's sub-items beside the owner. False when
    // no window could be made; the object is gone then.
    bool Open(CMenuElementUI* pOwner, STRINGorID xml, LPCTSTR pSkinType, POINT point);

    // Close code 1 closes it; code 2 when the given window is in its parent chain.
    bool Receive(ContextMenuParam param) override;

    CPaintManagerUI& GetPaintManager();
    CMenuElementUI* GetOwner() const;
    // The menu's list: the layout's root of a root menu, the list of the
    // sub-items of a sub-menu.
    CMenuUI* GetMenu() const;

protected:
    LPCTSTR GetWindowClassName() const override;
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;

private:
    friend class CMenuElementUI;
    LRESULT OnCreate();
    bool CreateRootMenu();
    bool CreateSubMenu();
    RECT WorkArea() const;
    void ReattachOwner();
    // Out of the observers, the sub-items back to the owner item.
    void Finish();
    // The open menu window at a screen point, NULL outside every menu.
    HWND MenuWindowAt(POINT screen) const;
    // A root menu holding the mouse: a press outside every menu closes them
    // all, what is over a sub-menu goes to it. False for what is its own.
    bool RouteCapturedMouse(UINT uMsg, WPARAM wParam, LPARAM lParam);
    LRESULT HandleOwnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);

    HWND m_hParent;
    POINT m_BasedPoint;
    CDuiString m_sXml;   // the layout's name or text
    LPCTSTR m_xmlId;     // or its resource id
    CDuiString m_sType;
    CPaintManagerUI m_pm;
    CMenuElementUI* m_pOwner;
    CMenuUI* m_pLayout;
    bool m_bOpening;
    bool m_bFinished;
    bool m_bFinalWhileOpening;
    HWND m_hUnder = nullptr;  // root menu holding the mouse: the menu window last under the pointer
};
