// The window toolkit stand-in: controls laid out from XML layouts in skin
// archives, a paint manager per window that routes mouse, keyboard and timer
// messages to the controls and their notifications to the window, and the
// window base class with its modal loop. Written with the toolkit's names
// for what the control panel uses; drawing goes through GDI.
//
// Text is UTF-16 (TCHAR is WCHAR); _T("x") is a u"x" literal.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#ifndef _T
#define _T(s) u##s
#endif
#ifndef UILIB_API
#define UILIB_API __attribute__((visibility("default")))
#endif

namespace DuiLib {

class CControlUI;
class CPaintManagerUI;

// --- core types ------------------------------------------------------------

class UILIB_API CDuiString {
public:
    CDuiString();
    CDuiString(TCHAR ch);
    CDuiString(LPCTSTR text, int length = -1);
    CDuiString(const CDuiString& other);
    CDuiString& operator=(const CDuiString& other);
    CDuiString& operator=(LPCTSTR text);
    CDuiString& operator=(TCHAR ch);
    ~CDuiString();

    int GetLength() const;
    bool IsEmpty() const;
    void Empty();
    LPCTSTR GetData() const;
    operator LPCTSTR() const;
    TCHAR GetAt(int index) const;
    TCHAR operator[](int index) const;
    void SetAt(int index, TCHAR ch);
    void Append(LPCTSTR text);
    void Assign(LPCTSTR text, int length = -1);

    CDuiString operator+(const CDuiString& other) const;
    CDuiString operator+(LPCTSTR text) const;
    const CDuiString& operator+=(const CDuiString& other);
    const CDuiString& operator+=(LPCTSTR text);
    const CDuiString& operator+=(TCHAR ch);

    bool operator==(LPCTSTR text) const;
    bool operator!=(LPCTSTR text) const;
    // Two strings: one candidate either way round (C++20 also tries the
    // reversed order, which the text forms alone make ambiguous).
    bool operator==(const CDuiString& other) const { return Compare(other.GetData()) == 0; }
    bool operator!=(const CDuiString& other) const { return !(*this == other); }
    bool operator<(const CDuiString& other) const;
    int Compare(LPCTSTR text) const;
    int CompareNoCase(LPCTSTR text) const;

    void MakeUpper();
    void MakeLower();
    CDuiString Left(int length) const;
    CDuiString Mid(int pos, int length = -1) const;
    CDuiString Right(int length) const;
    int Find(TCHAR ch, int pos = 0) const;
    int Find(LPCTSTR text, int pos = 0) const;
    int ReverseFind(TCHAR ch) const;
    int Replace(LPCTSTR from, LPCTSTR to);

    // Microsoft printf rules: %s takes a wide string.
    int Format(LPCTSTR format, ...);
    int SmallFormat(LPCTSTR format, ...);

    // UTF-8 <-> UTF-16 (for the stand-in's own use and tests).
    static CDuiString FromUtf8(const std::string& text);
    std::string ToUtf8() const;

private:
    std::u16string m_s;
};

struct UILIB_API CDuiRect : public RECT {
    CDuiRect();
    CDuiRect(const RECT& src);
    CDuiRect(LONG l, LONG t, LONG r, LONG b);
    int GetWidth() const;
    int GetHeight() const;
    void Empty();
    bool IsNull() const;
    void Join(const RECT& rc);
    void ResetOffset();
    void Normalize();
    void Offset(int cx, int cy);
    void Inflate(int cx, int cy);
    void Deflate(int cx, int cy);
    void Union(CDuiRect& rc);
};

class UILIB_API STRINGorID {
public:
    STRINGorID(LPCTSTR text) : m_lpstr(text) {}
    STRINGorID(UINT id) : m_lpstr(MAKEINTRESOURCEW(id)) {}
    LPCTSTR m_lpstr;
};

class UILIB_API CDuiPtrArray {
public:
    explicit CDuiPtrArray(int preallocSize = 0);
    CDuiPtrArray(const CDuiPtrArray& src);
    CDuiPtrArray& operator=(const CDuiPtrArray& src);
    ~CDuiPtrArray();
    void Empty();
    bool IsEmpty() const;
    int Find(LPVOID item) const;
    bool Add(LPVOID item);
    bool SetAt(int index, LPVOID item);
    bool InsertAt(int index, LPVOID item);
    bool Remove(int index);
    int GetSize() const;
    LPVOID* GetData();
    LPVOID GetAt(int index) const;
    LPVOID operator[](int index) const;

private:
    std::vector<LPVOID> m_items;
};

// Event types. The mouse events are one contiguous range, MOUSEMOVE to
// SCROLLWHEEL (UIEVENT__MOUSEBEGIN < e < UIEVENT__MOUSEEND).
enum EVENTTYPE_UI {
    UIEVENT__FIRST = 1,
    UIEVENT__KEYBEGIN,
    UIEVENT_KEYDOWN,
    UIEVENT_KEYUP,
    UIEVENT_CHAR,
    UIEVENT_SYSKEY,
    UIEVENT__KEYEND,
    UIEVENT__MOUSEBEGIN,
    UIEVENT_MOUSEMOVE,
    UIEVENT_MOUSELEAVE,
    UIEVENT_MOUSEENTER,
    UIEVENT_MOUSEHOVER,
    UIEVENT_BUTTONDOWN,
    UIEVENT_BUTTONUP,
    UIEVENT_RBUTTONDOWN,
    UIEVENT_DBLCLICK,
    UIEVENT_CONTEXTMENU,
    UIEVENT_SCROLLWHEEL,
    UIEVENT__MOUSEEND,
    UIEVENT_KILLFOCUS,
    UIEVENT_SETFOCUS,
    UIEVENT_WINDOWSIZE,
    UIEVENT_SETCURSOR,
    UIEVENT_TIMER,
    UIEVENT_NOTIFY,
    UIEVENT_COMMAND,
    UIEVENT__LAST,
};

// Control state bits.
#define UISTATE_FOCUSED 0x00000001
#define UISTATE_SELECTED 0x00000002
#define UISTATE_DISABLED 0x00000004
#define UISTATE_HOT 0x00000008
#define UISTATE_PUSHED 0x00000010
#define UISTATE_READONLY 0x00000020
#define UISTATE_CAPTURED 0x00000040

// FindControl flags.
#define UIFIND_ALL 0x00000000
#define UIFIND_VISIBLE 0x00000001
#define UIFIND_ENABLED 0x00000002
#define UIFIND_HITTEST 0x00000004
#define UIFIND_TOP_FIRST 0x00000008
#define UIFIND_ME_FIRST 0x80000000

// Control flags (GetControlFlags).
#define UIFLAG_TABSTOP 0x00000001
#define UIFLAG_SETCURSOR 0x00000002
#define UIFLAG_WANTRETURN 0x00000004

struct TNotifyUI {
    CDuiString sType;
    CDuiString sVirtualWnd;
    CControlUI* pSender = nullptr;
    DWORD dwTimestamp = 0;
    POINT ptMouse{};
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

struct TEventUI {
    int Type = 0;
    CControlUI* pSender = nullptr;
    DWORD dwTimestamp = 0;
    POINT ptMouse{};
    TCHAR chKey = 0;
    WORD wKeyState = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

struct TFontInfo {
    HFONT hFont = nullptr;
    CDuiString sFontName;
    int iSize = 0;
    bool bBold = false;
    bool bUnderline = false;
    bool bItalic = false;
};

struct TImageInfo {
    HBITMAP hBitmap = nullptr;
    int nX = 0;
    int nY = 0;
    bool bAlpha = false;
    CDuiString sResType;
    DWORD dwMask = 0;
};

struct TListInfoUI {
    int nColumns = 0;
    RECT rcColumn[32]{};
    int nFont = -1;
    UINT uTextStyle = DT_VCENTER | DT_SINGLELINE;
    RECT rcTextPadding{};
    DWORD dwTextColor = 0xFF000000;
    DWORD dwBkColor = 0;
    CDuiString sBkImage;
    bool bAlternateBk = false;
    DWORD dwSelectedTextColor = 0xFF000000;
    DWORD dwSelectedBkColor = 0xFFC1E3FF;
    CDuiString sSelectedImage;
    DWORD dwHotTextColor = 0xFF000000;
    DWORD dwHotBkColor = 0xFFE9F5FF;
    CDuiString sHotImage;
    DWORD dwDisabledTextColor = 0xFFCCCCCC;
    DWORD dwDisabledBkColor = 0xFFFFFFFF;
    CDuiString sDisabledImage;
    DWORD dwLineColor = 0;
    bool bShowHtml = false;
    bool bMultiExpandable = false;
};

// --- delegates and event sources -------------------------------------------------

class UILIB_API CDelegateBase {
public:
    CDelegateBase(void* object, const void* fn, std::size_t fnBytes);
    CDelegateBase(const CDelegateBase& other);
    virtual ~CDelegateBase();
    bool Equals(const CDelegateBase& other) const;
    bool operator()(void* param);
    virtual CDelegateBase* Copy() const = 0;

protected:
    void* GetObject() const { return m_pObject; }
    const unsigned char* GetFn() const { return m_fn; }
    virtual bool Invoke(void* param) = 0;

private:
    void* m_pObject;
    unsigned char m_fn[16];
    std::size_t m_fnBytes;
};

class CDelegateStatic : public CDelegateBase {
    typedef bool (*Fn)(void*);

public:
    explicit CDelegateStatic(Fn fn) : CDelegateBase(nullptr, &fn, sizeof fn), m_fn(fn) {}
    CDelegateBase* Copy() const override { return new CDelegateStatic(*this); }

protected:
    bool Invoke(void* param) override { return m_fn(param); }

private:
    Fn m_fn;
};

template <class O, class T>
class CDelegate : public CDelegateBase {
    typedef bool (T::*Fn)(void*);

public:
    CDelegate(O* object, Fn fn) : CDelegateBase(object, &fn, sizeof fn), m_object(object), m_fn(fn) {}
    CDelegateBase* Copy() const override { return new CDelegate(*this); }

protected:
    bool Invoke(void* param) override { return (m_object->*m_fn)(param); }

private:
    O* m_object;
    Fn m_fn;
};

template <class O, class T>
CDelegate<O, T> MakeDelegate(O* object, bool (T::*fn)(void*)) {
    return CDelegate<O, T>(object, fn);
}

inline CDelegateStatic MakeDelegate(bool (*fn)(void*)) { return CDelegateStatic(fn); }

class UILIB_API CEventSource {
    typedef bool (*FnType)(void*);

public:
    CEventSource();
    CEventSource(const CEventSource&) = delete;
    CEventSource& operator=(const CEventSource&) = delete;
    ~CEventSource();
    operator bool();
    void operator+=(const CDelegateBase& d);
    void operator+=(FnType fn);
    void operator-=(const CDelegateBase& d);
    void operator-=(FnType fn);
    // Calls every delegate in the order they were added; false when one returned false.
    bool operator()(void* param);

protected:
    CDuiPtrArray m_aDelegates;
};

// --- interfaces ------------------------------------------------------------

class INotifyUI {
public:
    virtual ~INotifyUI() = default;
    virtual void Notify(TNotifyUI& msg) = 0;
};

class IMessageFilterUI {
public:
    virtual ~IMessageFilterUI() = default;
    virtual LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) = 0;
};

class IDialogBuilderCallback {
public:
    virtual ~IDialogBuilderCallback() = default;
    virtual CControlUI* CreateControl(LPCTSTR pstrClass) = 0;
};

class IContainer {
public:
    virtual ~IContainer() = default;
    virtual CControlUI* GetItemAt(int iIndex) const = 0;
    virtual int GetItemIndex(CControlUI* pControl) const = 0;
    virtual bool SetItemIndex(CControlUI* pControl, int iIndex) = 0;
    virtual int GetCount() const = 0;
    virtual bool Add(CControlUI* pControl) = 0;
    virtual bool AddAt(CControlUI* pControl, int iIndex) = 0;
    virtual bool Remove(CControlUI* pControl) = 0;
    virtual bool RemoveAt(int iIndex) = 0;
    virtual void RemoveAll() = 0;
};

class IListOwnerUI {
public:
    virtual ~IListOwnerUI() = default;
    virtual TListInfoUI* GetListInfo() = 0;
    virtual int GetCurSel() const = 0;
    virtual bool SelectItem(int iIndex, bool bTakeFocus = false) = 0;
    virtual void DoEvent(TEventUI& event) = 0;
};

class CListHeaderUI;
class CContainerUI;

class IListUI : public IListOwnerUI {
public:
    virtual CListHeaderUI* GetHeader() const = 0;
    virtual CContainerUI* GetList() const = 0;
};

// What list and combo items answer to GetInterface("ListItem").
class IListItemUI {
public:
    virtual ~IListItemUI() = default;
    virtual int GetIndex() const = 0;
    virtual void SetIndex(int iIndex) = 0;
    virtual IListOwnerUI* GetOwner() = 0;
    virtual void SetOwner(CControlUI* pOwner) = 0;
    virtual bool IsSelected() const = 0;
    virtual bool Select(bool bSelect = true) = 0;
    virtual void DrawItemText(HDC hDC, const RECT& rcItem) = 0;
};

// --- layout numbers ---------------------------------------------------------

// What a window can hold: every number a layout gives (positions, sizes,
// insets, paddings, counts, values) lies in the range of a window's
// coordinates in its mouse and size messages.
constexpr int kLayoutNumberMin = -32768;
constexpr int kLayoutNumberMax = 32767;

// A decimal number of a layout attribute: leading blanks, an optional sign,
// digits (trailing text ends it; no digits give 0), checked for overflow.
// A number beyond the range above is taken at its nearest limit, and the
// dialog builder applying the attribute reports it.
UILIB_API int ParseLayoutNumber(LPCTSTR text, LPCTSTR* end = nullptr);

// --- controls ---------------------------------------------------------------

typedef CControlUI* (*FINDCONTROLPROC)(CControlUI*, LPVOID);

class UILIB_API CControlUI {
public:
    CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;
    virtual ~CControlUI();

    // Identity and tree.
    virtual CDuiString GetName() const;
    virtual void SetName(LPCTSTR pstrName);
    virtual LPCTSTR GetClass() const;
    virtual LPVOID GetInterface(LPCTSTR pstrName);
    virtual UINT GetControlFlags() const;
    virtual bool Activate();
    virtual CPaintManagerUI* GetManager() const;
    virtual void SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit = true);
    virtual CControlUI* GetParent() const;

    // Text.
    virtual CDuiString GetText() const;
    virtual void SetText(LPCTSTR pstrText);

    // Look.
    DWORD GetBkColor() const;
    void SetBkColor(DWORD dwBackColor);
    LPCTSTR GetBkImage();
    void SetBkImage(LPCTSTR pStrImage);
    DWORD GetBorderColor() const;
    void SetBorderColor(DWORD dwBorderColor);
    int GetBorderSize() const;
    void SetBorderSize(int nSize);
    SIZE GetBorderRound() const;
    void SetBorderRound(SIZE cxyRound);
    bool IsColorHSL() const;
    void SetColorHSL(bool bColorHSL);
    // Draws an image description ("name.png" or "file='..' source='..' dest='..'
    // fade='..' corner='..'"; the modify string's keys win) into the control's
    // rect, clipped to the paint rect. False only when the file cannot be
    // loaded or decoded.
    bool DrawImage(HDC hDC, LPCTSTR pStrImage, LPCTSTR pStrModify = nullptr);

    // Geometry (client coordinates).
    virtual const RECT& GetPos() const;
    virtual void SetPos(RECT rc, bool bNeedInvalidate = true);
    virtual int GetWidth() const;
    virtual int GetHeight() const;
    virtual int GetX() const;
    virtual int GetY() const;
    virtual RECT GetPadding() const;
    virtual void SetPadding(RECT rcPadding);
    virtual SIZE GetFixedXY() const;
    virtual void SetFixedXY(SIZE szXY);
    virtual int GetFixedWidth() const;
    virtual void SetFixedWidth(int cx);
    virtual int GetFixedHeight() const;
    virtual void SetFixedHeight(int cy);
    virtual int GetMinWidth() const;
    virtual void SetMinWidth(int cx);
    virtual int GetMinHeight() const;
    virtual void SetMinHeight(int cy);
    virtual SIZE EstimateSize(SIZE szAvailable);

    // Tooltip.
    virtual CDuiString GetToolTip() const;
    virtual void SetToolTip(LPCTSTR pstrText);

    // State.
    virtual bool IsVisible() const;
    virtual void SetVisible(bool bVisible = true);
    virtual void SetInternVisible(bool bVisible = true);
    virtual bool IsEnabled() const;
    virtual void SetEnabled(bool bEnable = true);
    virtual bool IsMouseEnabled() const;
    virtual void SetMouseEnabled(bool bEnable = true);
    virtual bool IsFocused() const;
    virtual void SetFocus();
    virtual bool IsFloat() const;
    virtual void SetFloat(bool bFloat = true);

    // Tag data.
    UINT_PTR GetTag() const;
    void SetTag(UINT_PTR pTag);

    virtual CControlUI* FindControl(FINDCONTROLPROC Proc, LPVOID pData, UINT uFlags);

    void Invalidate();
    bool IsUpdateNeeded() const;
    void NeedUpdate();
    void NeedParentUpdate();
    DWORD GetAdjustColor(DWORD dwColor);

    virtual void Init();
    virtual void DoInit();
    virtual void Event(TEventUI& event);
    virtual void DoEvent(TEventUI& event);

    virtual void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue);
    CControlUI* ApplyAttributeList(LPCTSTR pstrList);

    virtual void DoPaint(HDC hDC, const RECT& rcPaint);
    virtual void PaintBkColor(HDC hDC);
    virtual void PaintBkImage(HDC hDC);
    virtual void PaintStatusImage(HDC hDC);
    virtual void PaintText(HDC hDC);
    virtual void PaintBorder(HDC hDC);

    CEventSource OnInit;
    CEventSource OnDestroy;
    CEventSource OnEvent;
    CEventSource OnNotify;

protected:
    CPaintManagerUI* m_pManager;
    CControlUI* m_pParent;
    CDuiString m_sName;
    bool m_bUpdateNeeded;
    bool m_bVisible;
    bool m_bInternVisible;
    bool m_bEnabled;
    bool m_bMouseEnabled;
    bool m_bFocused;
    bool m_bFloat;
    bool m_bSetPos;  // inside SetPos: no relayout requests
    RECT m_rcItem;
    RECT m_rcPadding;
    SIZE m_cXY;
    SIZE m_cxyFixed;
    SIZE m_cxyMin;
    SIZE m_cxyMax;
    RECT m_rcPaint;

    CDuiString m_sText;
    CDuiString m_sToolTip;
    UINT_PTR m_pTag;
    DWORD m_dwBackColor;
    DWORD m_dwBorderColor;
    bool m_bColorHSL;
    int m_nBorderSize;
    SIZE m_cxyBorderRound;
    CDuiString m_sBkImage;
};

class UILIB_API CLabelUI : public CControlUI {
public:
    CLabelUI();
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;

    void SetTextStyle(UINT uStyle);
    UINT GetTextStyle() const;
    void SetTextColor(DWORD dwTextColor);
    DWORD GetTextColor() const;
    void SetDisabledTextColor(DWORD dwTextColor);
    DWORD GetDisabledTextColor() const;
    void SetFont(int index);
    int GetFont() const;
    RECT GetTextPadding() const;
    void SetTextPadding(RECT rc);
    bool IsShowHtml();
    void SetShowHtml(bool bShowHtml = true);

    SIZE EstimateSize(SIZE szAvailable) override;
    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintText(HDC hDC) override;

protected:
    DWORD m_dwTextColor;
    DWORD m_dwDisabledTextColor;
    int m_iFont;
    UINT m_uTextStyle;
    RECT m_rcTextPadding;
    bool m_bShowHtml;
};

class UILIB_API CTextUI : public CLabelUI {
public:
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
};

class UILIB_API CButtonUI : public CLabelUI {
public:
    CButtonUI();
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;

    bool Activate() override;
    void SetEnabled(bool bEnable = true) override;
    void DoEvent(TEventUI& event) override;

    LPCTSTR GetNormalImage();
    void SetNormalImage(LPCTSTR pStrImage);
    LPCTSTR GetHotImage();
    void SetHotImage(LPCTSTR pStrImage);
    LPCTSTR GetPushedImage();
    void SetPushedImage(LPCTSTR pStrImage);
    LPCTSTR GetFocusedImage();
    void SetFocusedImage(LPCTSTR pStrImage);
    LPCTSTR GetDisabledImage();
    void SetDisabledImage(LPCTSTR pStrImage);
    void SetHotTextColor(DWORD dwColor);
    DWORD GetHotTextColor() const;
    void SetPushedTextColor(DWORD dwColor);
    DWORD GetPushedTextColor() const;
    UINT GetButtonState() const { return m_uButtonState; }

    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintText(HDC hDC) override;
    void PaintStatusImage(HDC hDC) override;

protected:
    UINT m_uButtonState;
    DWORD m_dwHotTextColor;
    DWORD m_dwPushedTextColor;
    DWORD m_dwFocusedTextColor;
    CDuiString m_sNormalImage;
    CDuiString m_sHotImage;
    CDuiString m_sPushedImage;
    CDuiString m_sFocusedImage;
    CDuiString m_sDisabledImage;
};

class UILIB_API COptionUI : public CButtonUI {
public:
    COptionUI();
    ~COptionUI() override;
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;

    void SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit = true) override;
    bool Activate() override;
    void SetEnabled(bool bEnable = true) override;

    LPCTSTR GetSelectedImage();
    void SetSelectedImage(LPCTSTR pStrImage);
    void SetSelectedTextColor(DWORD dwTextColor);
    DWORD GetSelectedTextColor();
    LPCTSTR GetGroup() const;
    void SetGroup(LPCTSTR pStrGroupName = nullptr);
    bool IsSelected() const;
    virtual void Selected(bool bSelected);

    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintStatusImage(HDC hDC) override;
    void PaintText(HDC hDC) override;

protected:
    bool m_bSelected;
    CDuiString m_sGroupName;
    DWORD m_dwSelectedTextColor;
    CDuiString m_sSelectedImage;
};

class UILIB_API CProgressUI : public CLabelUI {
public:
    CProgressUI();
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;

    bool IsHorizontal();
    void SetHorizontal(bool bHorizontal = true);
    int GetMinValue() const;
    void SetMinValue(int nMin);
    int GetMaxValue() const;
    void SetMaxValue(int nMax);
    int GetValue() const;
    void SetValue(int nValue);
    LPCTSTR GetForeImage() const;
    void SetForeImage(LPCTSTR pStrImage);

    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintStatusImage(HDC hDC) override;

protected:
    bool m_bHorizontal;
    int m_nMax;
    int m_nMin;
    int m_nValue;
    CDuiString m_sForeImage;
    CDuiString m_sForeImageModify;
};

class UILIB_API CEditUI : public CLabelUI {
public:
    CEditUI();
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;

    void SetEnabled(bool bEnable = true) override;
    void SetText(LPCTSTR pstrText) override;
    void SetMaxChar(UINT uMax);
    UINT GetMaxChar();
    void SetReadOnly(bool bReadOnly);
    bool IsReadOnly() const;
    // The native edit window while one is open; the stand-in never opens one.
    HWND GetNativeEditHWND() const;

    // What typing does: the text cut to the maximum length, then "textchanged";
    // a trailing '\r' is Enter and sends "return" instead of being kept.
    void SimulateTyping(LPCTSTR pstrText);

    // While the edit has the focus the keyboard edits its text at a caret
    // (an index into the text, in UTF-16 units): characters are inserted up
    // to the maximum length, Backspace, Delete, Left, Right, Home and End
    // work at the caret, Enter commits ("textchanged" when the text differs
    // from the committed one, then "return"), Escape brings the committed
    // text back, and losing the focus commits.
    bool IsEditing() const;
    int GetCaret() const;

    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintStatusImage(HDC hDC) override;
    void PaintText(HDC hDC) override;

protected:
    void CommitEdit(bool enter);
    void InsertTyped(TCHAR ch);
    bool EditKey(UINT key);

    UINT m_uMaxChar;
    bool m_bReadOnly;
    UINT m_uButtonState;
    bool m_bEditing;
    int m_iCaret;
    CDuiString m_sCommitted;
};

class UILIB_API CContainerUI : public CControlUI, public IContainer {
public:
    CContainerUI();
    ~CContainerUI() override;
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;

    CControlUI* GetItemAt(int iIndex) const override;
    int GetItemIndex(CControlUI* pControl) const override;
    bool SetItemIndex(CControlUI* pControl, int iIndex) override;
    int GetCount() const override;
    // Does not take the control out of a container it is already in.
    bool Add(CControlUI* pControl) override;
    bool AddAt(CControlUI* pControl, int iIndex) override;
    // Takes the control out of the tree at once; with auto-destroy it is
    // deleted when the current window message has been handled.
    bool Remove(CControlUI* pControl) override;
    bool RemoveAt(int iIndex) override;
    void RemoveAll() override;

    void DoEvent(TEventUI& event) override;
    void SetVisible(bool bVisible = true) override;
    void SetInternVisible(bool bVisible = true) override;
    void SetMouseEnabled(bool bEnable = true) override;

    virtual RECT GetInset() const;
    virtual void SetInset(RECT rcInset);
    virtual int GetChildPadding() const;
    virtual void SetChildPadding(int iPadding);
    virtual bool IsAutoDestroy() const;
    virtual void SetAutoDestroy(bool bAuto);
    virtual bool IsDelayedDestroy() const;
    virtual void SetDelayedDestroy(bool bDelayed);
    virtual bool IsMouseChildEnabled() const;
    virtual void SetMouseChildEnabled(bool bEnable = true);

    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit = true) override;
    CControlUI* FindControl(FINDCONTROLPROC Proc, LPVOID pData, UINT uFlags) override;

    CControlUI* FindSubControl(LPCTSTR pstrSubControlName);

protected:
    // Places a float child: its fixed XY from the container's top-left.
    virtual void SetFloatPos(int iIndex);
    RECT InnerRect() const;
    // The flow layouts: visible children one after another in the inner rect,
    // top to bottom (vertical) or left to right. Children with a size along
    // the flow keep it; the rest share what is left evenly, the last of them
    // taking the remainder. Across the flow a child without a size fills the
    // inner rect less its padding.
    void LayOutLine(bool vertical);

    CDuiPtrArray m_items;
    RECT m_rcInset;
    int m_iChildPadding;
    bool m_bAutoDestroy;
    bool m_bDelayedDestroy;
    bool m_bMouseChildEnabled;
};

class UILIB_API CVerticalLayoutUI : public CContainerUI {
public:
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
};

class UILIB_API CHorizontalLayoutUI : public CContainerUI {
public:
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
};

class UILIB_API CListHeaderUI : public CHorizontalLayoutUI {
public:
    CListHeaderUI();
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    SIZE EstimateSize(SIZE szAvailable) override;
};

class CListUI;

// A list's items: vertical, in the list's rect below the header.
class UILIB_API CListBodyUI : public CVerticalLayoutUI {
public:
    explicit CListBodyUI(CListUI* pOwner);
    void DoEvent(TEventUI& event) override;

protected:
    CListUI* m_pOwner;
};

class UILIB_API CListUI : public CVerticalLayoutUI, public IListUI {
public:
    CListUI();
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;

    CListHeaderUI* GetHeader() const override;
    CContainerUI* GetList() const override;
    TListInfoUI* GetListInfo() override;
    int GetCurSel() const override;
    bool SelectItem(int iIndex, bool bTakeFocus = false) override;

    // The items (the header is not one of them).
    CControlUI* GetItemAt(int iIndex) const override;
    int GetItemIndex(CControlUI* pControl) const override;
    bool SetItemIndex(CControlUI* pControl, int iIndex) override;
    int GetCount() const override;
    bool Add(CControlUI* pControl) override;
    bool AddAt(CControlUI* pControl, int iIndex) override;
    bool Remove(CControlUI* pControl) override;
    bool RemoveAt(int iIndex) override;
    void RemoveAll() override;
    void SetAutoDestroy(bool bAuto) override;

    void SetItemFont(int index);
    void SetItemTextStyle(UINT uStyle);
    void SetItemTextPadding(RECT rc);
    void SetItemTextColor(DWORD dwTextColor);
    void SetItemBkColor(DWORD dwBkColor);
    void SetHotItemTextColor(DWORD dwTextColor);
    void SetHotItemBkColor(DWORD dwBkColor);
    void SetSelectedItemTextColor(DWORD dwTextColor);
    void SetSelectedItemBkColor(DWORD dwBkColor);
    void SetDisabledItemTextColor(DWORD dwTextColor);
    void SetItemLineColor(DWORD dwLineColor);
    void SetItemShowHtml(bool bShowHtml = true);

    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;

protected:
    int m_iCurSel;
    CListBodyUI* m_pList;
    CListHeaderUI* m_pHeader;
    TListInfoUI m_ListInfo;
};

class UILIB_API CListContainerElementUI : public CHorizontalLayoutUI, public IListItemUI {
public:
    CListContainerElementUI();
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;

    int GetIndex() const override;
    void SetIndex(int iIndex) override;
    IListOwnerUI* GetOwner() override;
    void SetOwner(CControlUI* pOwner) override;
    void SetVisible(bool bVisible = true) override;
    void SetEnabled(bool bEnable = true) override;
    bool IsSelected() const override;
    bool Select(bool bSelect = true) override;
    bool IsHot() const;
    bool Activate() override;

    void DoEvent(TEventUI& event) override;
    SIZE EstimateSize(SIZE szAvailable) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void DrawItemText(HDC hDC, const RECT& rcItem) override;
    virtual void DrawItemBk(HDC hDC, const RECT& rcItem);

protected:
    int m_iIndex;
    bool m_bSelected;
    UINT m_uButtonState;
    IListOwnerUI* m_pOwner;
};

class UILIB_API CListLabelElementUI : public CLabelUI, public IListItemUI {
public:
    CListLabelElementUI();
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;

    int GetIndex() const override;
    void SetIndex(int iIndex) override;
    IListOwnerUI* GetOwner() override;
    void SetOwner(CControlUI* pOwner) override;
    bool IsSelected() const override;
    bool Select(bool bSelect = true) override;
    bool IsHot() const;
    bool Activate() override;

    void DoEvent(TEventUI& event) override;
    SIZE EstimateSize(SIZE szAvailable) override;
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void DrawItemText(HDC hDC, const RECT& rcItem) override;
    virtual void DrawItemBk(HDC hDC, const RECT& rcItem);

protected:
    int m_iIndex;
    bool m_bSelected;
    UINT m_uButtonState;
    IListOwnerUI* m_pOwner;
};

class CComboWnd;

// A drop-down list box. A click on the box opens its list in a popup window
// below it (above it when the screen has no room below), as wide as the box
// and scrolled to the selection. In the open list the mouse, the wheel and
// Up, Down, Home and End move the highlight; a click on an item or Enter
// picks the highlighted one ("itemselect" when it differs from the
// selection); Escape, a click outside or the focus going elsewhere close it
// unchanged. The wheel over the closed box selects the next or previous
// item at once.
class UILIB_API CComboUI : public CContainerUI, public IListOwnerUI {
    friend class CComboWnd;

public:
    CComboUI();
    ~CComboUI() override;
    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;

    void DoInit() override;
    CDuiString GetText() const override;
    void SetEnabled(bool bEnable = true) override;

    TListInfoUI* GetListInfo() override;
    int GetCurSel() const override;
    // Another index than the current one: stored, and "itemselect" sent at
    // once (also when called from code).
    bool SelectItem(int iIndex, bool bTakeFocus = false) override;
    // What the drop-down does when the user picks item i.
    bool SimulateUserPick(int iIndex);
    // The open list's popup window; NULL while the list is closed.
    HWND GetDropWindow() const;

    bool SetItemIndex(CControlUI* pControl, int iIndex) override;
    bool Add(CControlUI* pControl) override;
    bool AddAt(CControlUI* pControl, int iIndex) override;
    bool Remove(CControlUI* pControl) override;
    bool RemoveAt(int iIndex) override;
    // Every item out; the selection becomes -1 without a notification.
    void RemoveAll() override;

    bool Activate() override;
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void PaintText(HDC hDC) override;
    void PaintStatusImage(HDC hDC) override;

    LPCTSTR GetNormalImage() const;
    void SetNormalImage(LPCTSTR pStrImage);
    LPCTSTR GetHotImage() const;
    void SetHotImage(LPCTSTR pStrImage);
    RECT GetTextPadding() const;
    void SetTextPadding(RECT rc);

protected:
    // Closes the open list without a pick (its items or state changed).
    void CloseDropDown();

    int m_iCurSel;
    RECT m_rcTextPadding;
    UINT m_uButtonState;
    CDuiString m_sNormalImage;
    CDuiString m_sHotImage;
    TListInfoUI m_ListInfo;
    CComboWnd* m_pWindow;
};

// --- paint manager ------------------------------------------------------------

class UILIB_API CPaintManagerUI {
public:
    CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;
    ~CPaintManagerUI();

    void Init(HWND hWnd);
    void NeedUpdate();
    void Invalidate(RECT& rcItem);

    HDC GetPaintDC() const;
    HWND GetPaintWindow() const;
    HWND GetTooltipWindow() const;

    POINT GetMousePos() const;
    SIZE GetClientSize() const;
    SIZE GetInitSize();
    // Sizes the window (no move).
    void SetInitSize(int cx, int cy);
    RECT& GetSizeBox();
    void SetSizeBox(RECT& rcSizeBox);
    RECT& GetCaptionRect();
    void SetCaptionRect(RECT& rcCaption);
    SIZE GetRoundCorner() const;
    void SetRoundCorner(int cx, int cy);
    SIZE GetMinInfo() const;
    void SetMinInfo(int cx, int cy);
    SIZE GetMaxInfo() const;
    void SetMaxInfo(int cx, int cy);
    void SetTransparent(int nOpacity);
    void SetBackgroundTransparent(bool bTrans);

    static HINSTANCE GetInstance();
    static CDuiString GetInstancePath();  // the program's folder, with a trailing separator
    static CDuiString GetCurrentPath();
    static HINSTANCE GetResourceDll();
    static const CDuiString& GetResourcePath();
    static const CDuiString& GetResourceZip();
    static bool IsCachedResourceZip();
    static HANDLE GetResourceZipHandle();
    static void SetInstance(HINSTANCE hInst);
    static void SetCurrentPath(LPCTSTR pStrPath);
    static void SetResourceDll(HINSTANCE hInst);
    static void SetResourcePath(LPCTSTR pStrPath);
    // A zip of the resource folder; `cached` keeps it open. The same name
    // again without caching changes nothing; a new setting closes the zip an
    // earlier cached one held open.
    static void SetResourceZip(LPCTSTR pstrZip, bool bCachedResourceZip = false);
    static CDuiString GetExePath();
    // The bytes of a resource file from the zip (exact name, then ignoring
    // case) or the resource folder; false when it is missing.
    static bool LoadResourceFile(LPCTSTR pstrName, std::vector<std::uint8_t>* data);

    bool UseParentResource(CPaintManagerUI* pm);
    CPaintManagerUI* GetParentResource() const;

    DWORD GetDefaultDisabledColor() const;
    void SetDefaultDisabledColor(DWORD dwColor);
    DWORD GetDefaultFontColor() const;
    void SetDefaultFontColor(DWORD dwColor);
    DWORD GetDefaultLinkFontColor() const;
    DWORD GetDefaultSelectedBkColor() const;
    void SetDefaultSelectedBkColor(DWORD dwColor);

    TFontInfo* GetDefaultFontInfo();
    void SetDefaultFont(LPCTSTR pStrFontName, int nSize, bool bBold, bool bUnderline, bool bItalic);
    DWORD GetCustomFontCount() const;
    HFONT AddFont(int id, LPCTSTR pStrFontName, int nSize, bool bBold, bool bUnderline, bool bItalic);
    // Index -1 or one never added: the default font.
    HFONT GetFont(int index);
    TFontInfo* GetFontInfo(int index);
    TFontInfo* GetFontInfo(HFONT hFont);
    void RemoveAllFonts();

    // The image of a resource file, decoded once and kept; NULL when it
    // cannot be loaded or decoded, or when its decoded pixels would take the
    // window's images past their budget (kDecodedImageBudget bytes). A file
    // that failed is not tried again until the resource folder or archive
    // changes (or AddImage is called for it).
    static constexpr std::size_t kDecodedImageBudget = std::size_t{64} << 20;
    const TImageInfo* GetImage(LPCTSTR bitmap);
    const TImageInfo* GetImageEx(LPCTSTR bitmap, LPCTSTR type = nullptr, DWORD mask = 0);
    const TImageInfo* AddImage(LPCTSTR bitmap, LPCTSTR type = nullptr, DWORD mask = 0);
    bool RemoveImage(LPCTSTR bitmap);
    // The drawing stand-in's decoded image of a file with a mask colour (ARGB,
    // 0 none), from this manager's cache or its parent resource's; NULL when
    // it cannot be loaded or decoded.
    const void* GetDecodedImage(LPCTSTR bitmap, DWORD mask);
    void RemoveAllImages();
    // Why the last image that failed to load did (the file and the reason),
    // empty while none has.
    CDuiString GetLastImageError() const;

    void AddDefaultAttributeList(LPCTSTR pStrControlName, LPCTSTR pStrControlAttrList);
    LPCTSTR GetDefaultAttributeList(LPCTSTR pStrControlName) const;
    bool RemoveDefaultAttributeList(LPCTSTR pStrControlName);
    void RemoveAllDefaultAttributeList();

    // Replaces the tree (the old one is deleted); "windowinit" follows the
    // first layout, at the next WM_PAINT.
    bool AttachDialog(CControlUI* pControl);
    bool InitControls(CControlUI* pControl, CControlUI* pParent = nullptr);
    // Forgets every hover, click, focus and timer reference into the subtree.
    void ReapObjects(CControlUI* pControl);

    bool AddOptionGroup(LPCTSTR pStrGroupName, CControlUI* pControl);
    CDuiPtrArray* GetOptionGroup(LPCTSTR pStrGroupName);
    void RemoveOptionGroup(LPCTSTR pStrGroupName, CControlUI* pControl);
    void RemoveAllOptionGroups();

    CControlUI* GetFocus() const;
    void SetFocus(CControlUI* pControl);
    void SetFocusNeeded(CControlUI* pControl);

    bool SetTimer(CControlUI* pControl, UINT nTimerID, UINT uElapse);
    bool KillTimer(CControlUI* pControl, UINT nTimerID);
    void KillTimer(CControlUI* pControl);
    void RemoveAllTimers();

    void SetCapture();
    void ReleaseCapture();
    bool IsCaptured();

    bool AddNotifier(INotifyUI* pControl);
    bool RemoveNotifier(INotifyUI* pControl);
    // Sender's delegates first, then every notifier in registration order;
    // synchronous and re-entrant.
    void SendNotify(TNotifyUI& Msg, bool bAsync = false);
    void SendNotify(CControlUI* pControl, LPCTSTR pstrMessage, WPARAM wParam = 0, LPARAM lParam = 0,
                    bool bAsync = false);

    bool AddPreMessageFilter(IMessageFilterUI* pFilter);
    bool RemovePreMessageFilter(IMessageFilterUI* pFilter);
    bool AddMessageFilter(IMessageFilterUI* pFilter);
    bool RemoveMessageFilter(IMessageFilterUI* pFilter);

    // Deleted at the end of the message being handled.
    bool AddDelayedCleanup(CControlUI* pControl);

    CControlUI* GetRoot() const;
    CControlUI* FindControl(POINT pt) const;
    CControlUI* FindControl(LPCTSTR pstrName) const;
    CControlUI* FindSubControlByPoint(CControlUI* pParent, POINT pt) const;
    CControlUI* FindSubControlByName(CControlUI* pParent, LPCTSTR pstrName) const;

    static void MessageLoop();
    // The pre-message filters of the window's paint manager (found through
    // WS_CHILD parents only); true when one consumed the message.
    static bool TranslateMessage(const LPMSG pMsg);
    static void Term();

    bool MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes);
    bool PreMessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes);

    // Every rectangle invalidated since the last call (oldest first), then
    // forgotten: what a tick made dirty. The record starts with the first
    // call (which returns nothing); until then nothing is kept.
    std::vector<RECT> TakeInvalidatedRects();
    // The rectangles still to paint (the invalid region).
    std::vector<RECT> InvalidRegion() const;

private:
    void ReapAll(CControlUI* pControl);
    void PaintRegion(HDC hDC, const RECT& rcPaint);
    void RunDelayedCleanup();
    static CControlUI* FindControlFromPoint(CControlUI* pThis, LPVOID pData);
    static CControlUI* FindControlFromName(CControlUI* pThis, LPVOID pData);
    static CControlUI* FindControlFromCount(CControlUI* pThis, LPVOID pData);
    static CControlUI* FindControlsFromUpdate(CControlUI* pThis, LPVOID pData);
    static CControlUI* MarkInit(CControlUI* pThis, LPVOID pData);

public:
    struct Impl;

private:
    Impl* m_impl;
};

// --- dialog builder ------------------------------------------------------------

typedef CControlUI* (*CreateControlFn)();

class UILIB_API CDialogBuilder {
public:
    CDialogBuilder();
    ~CDialogBuilder();
    CDialogBuilder(const CDialogBuilder&) = delete;
    CDialogBuilder& operator=(const CDialogBuilder&) = delete;

    // Builds the layout of an XML file from the resources (or, with type
    // "xml" and text starting with '<', from the text itself); NULL for a
    // missing or unreadable file.
    CControlUI* Create(STRINGorID xml, LPCTSTR type = nullptr, IDialogBuilderCallback* pCallback = nullptr,
                       CPaintManagerUI* pManager = nullptr, CControlUI* pParent = nullptr);
    CControlUI* Create(IDialogBuilderCallback* pCallback = nullptr, CPaintManagerUI* pManager = nullptr,
                       CControlUI* pParent = nullptr);
    // Why the last layout gave no tree (the file, the line and the reason);
    // when it gave one, the first value it had to correct (a number beyond a
    // window's range, a negative size), or empty when there was none.
    // Elements nested deeper than kMaxLayoutDepth or more than
    // kMaxLayoutElements of them refuse the layout.
    static constexpr int kMaxLayoutDepth = 64;
    static constexpr int kMaxLayoutElements = 10000;
    CDuiString GetLastErrorMessage() const;

    // A program's own tag (exact case), made by `factory`.
    static void RegisterControl(LPCTSTR tag, CreateControlFn factory);

    struct Impl;

private:
    Impl* m_impl;
};

// --- window base ------------------------------------------------------------

#define UI_WNDSTYLE_CONTAINER (0)
#define UI_WNDSTYLE_FRAME (WS_VISIBLE | WS_OVERLAPPEDWINDOW)
#define UI_WNDSTYLE_CHILD (WS_VISIBLE | WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN)
#define UI_WNDSTYLE_DIALOG (WS_VISIBLE | WS_POPUPWINDOW | WS_CAPTION | WS_DLGFRAME | WS_CLIPSIBLINGS | WS_CLIPCHILDREN)
#define UI_WNDSTYLE_EX_FRAME (WS_EX_WINDOWEDGE)
#define UI_WNDSTYLE_EX_DIALOG (WS_EX_TOOLWINDOW)
#define UI_CLASSSTYLE_CONTAINER (0)
#define UI_CLASSSTYLE_FRAME (CS_VREDRAW | CS_HREDRAW)
#define UI_CLASSSTYLE_CHILD (CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS)
#define UI_CLASSSTYLE_DIALOG (CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS)

class UILIB_API CWindowWnd {
public:
    CWindowWnd();
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    HWND GetHWND() const;
    operator HWND() const;

    bool RegisterWindowClass();
    HWND Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, const RECT rc,
                HMENU hMenu = nullptr);
    HWND Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, int x = CW_USEDEFAULT,
                int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT, int cy = CW_USEDEFAULT, HMENU hMenu = nullptr);
    HWND Subclass(HWND hWnd);
    void Unsubclass();
    void ShowWindow(bool bShow = true, bool bTakeFocus = true);
    // Disables the owner, runs a nested message loop until the window is
    // gone (a WM_QUIT ends it and is posted again), enables and activates
    // the owner; returns the code given to Close.
    UINT ShowModal();
    void Close(UINT nRet = IDOK);
    // Centres on the owner, or on the work area without one.
    void CenterWindow();
    void SetIcon(UINT nRes);

    LRESULT SendMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT PostMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
    void ResizeClient(int cx = -1, int cy = -1);

protected:
    virtual LPCTSTR GetWindowClassName() const = 0;
    virtual LPCTSTR GetSuperClassName() const;
    virtual UINT GetClassStyle() const;

    virtual LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    virtual void OnFinalMessage(HWND hWnd);

    static LRESULT CALLBACK __WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK __ControlProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

protected:
    HWND m_hWnd;
    WNDPROC m_OldWndProc;
    bool m_bSubclassed;
    UINT m_nModalResult;
};

}  // namespace DuiLib

using namespace DuiLib;
