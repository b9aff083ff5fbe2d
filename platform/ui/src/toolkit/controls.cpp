// The toolkit's leaf controls: label, text, button, option, progress, edit.
#include "toolkit_private.h"

#include <algorithm>

namespace DuiLib {

using namespace detail;

// --- CLabelUI --------------------------------------------------------------------

CLabelUI::CLabelUI()
    : m_dwTextColor(0),
      m_dwDisabledTextColor(0),
      m_iFont(-1),
      m_uTextStyle(DT_VCENTER | DT_SINGLELINE),
      m_rcTextPadding{0, 0, 0, 0},
      m_bShowHtml(false) {}

LPCTSTR CLabelUI::GetClass() const { return _T("LabelUI"); }

LPVOID CLabelUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("Label"))) return static_cast<CLabelUI*>(this);
    return CControlUI::GetInterface(pstrName);
}

void CLabelUI::SetTextStyle(UINT uStyle) {
    m_uTextStyle = uStyle;
    Invalidate();
}
UINT CLabelUI::GetTextStyle() const { return m_uTextStyle; }
void CLabelUI::SetTextColor(DWORD dwTextColor) {
    m_dwTextColor = dwTextColor;
    Invalidate();
}
DWORD CLabelUI::GetTextColor() const { return m_dwTextColor; }
void CLabelUI::SetDisabledTextColor(DWORD dwTextColor) {
    m_dwDisabledTextColor = dwTextColor;
    Invalidate();
}
DWORD CLabelUI::GetDisabledTextColor() const { return m_dwDisabledTextColor; }
void CLabelUI::SetFont(int index) {
    m_iFont = index;
    Invalidate();
}
int CLabelUI::GetFont() const { return m_iFont; }
RECT CLabelUI::GetTextPadding() const { return m_rcTextPadding; }
void CLabelUI::SetTextPadding(RECT rc) {
    m_rcTextPadding = rc;
    Invalidate();
}
bool CLabelUI::IsShowHtml() { return m_bShowHtml; }
void CLabelUI::SetShowHtml(bool bShowHtml) { m_bShowHtml = bShowHtml; }

SIZE CLabelUI::EstimateSize(SIZE szAvailable) { return CControlUI::EstimateSize(szAvailable); }

void CLabelUI::DoEvent(TEventUI& event) { CControlUI::DoEvent(event); }

// The alignment keys first clear their group of bits. Because DT_LEFT and DT_TOP are zero in
// Win32, "left", "top" or any unknown value gives left or top alignment. "vcenter" is accepted as
// another name for "center".
void CLabelUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Equal(pstrName, _T("align"))) {
        m_uTextStyle &= ~static_cast<UINT>(DT_LEFT | DT_CENTER | DT_RIGHT);
        if (Equal(pstrValue, _T("center")))
            m_uTextStyle |= DT_CENTER;
        else if (Equal(pstrValue, _T("right")))
            m_uTextStyle |= DT_RIGHT;
    } else if (Equal(pstrName, _T("valign"))) {
        m_uTextStyle &= ~static_cast<UINT>(DT_TOP | DT_VCENTER | DT_BOTTOM);
        if (Equal(pstrValue, _T("center")) || Equal(pstrValue, _T("vcenter")))
            m_uTextStyle |= DT_VCENTER;
        else if (Equal(pstrValue, _T("bottom")))
            m_uTextStyle |= DT_BOTTOM;
    } else if (Equal(pstrName, _T("endellipsis"))) {
        if (ParseBool(pstrValue))
            m_uTextStyle |= DT_END_ELLIPSIS;
        else
            m_uTextStyle &= ~static_cast<UINT>(DT_END_ELLIPSIS);
    } else if (Equal(pstrName, _T("font"))) {
        // The font is an index the manager resolves, and the default is -1.
        SetFont(static_cast<int>(ParseLong(pstrValue)));
    } else if (Equal(pstrName, _T("textcolor"))) {
        SetTextColor(ParseColor(pstrValue));
    } else if (Equal(pstrName, _T("disabledtextcolor"))) {
        SetDisabledTextColor(ParseColor(pstrValue));
    } else if (Equal(pstrName, _T("textpadding"))) {
        SetTextPadding(ParseRect(pstrValue));
    } else if (Equal(pstrName, _T("showhtml"))) {
        SetShowHtml(ParseBool(pstrValue));
    } else {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

// The colour is the enabled or disabled text colour. If that colour is 0, the manager's matching
// default is used. The text is drawn inside the item rect shrunk by the text padding.
void CLabelUI::PaintText(HDC hDC) {
    if (m_sText.IsEmpty()) return;
    DWORD color = IsEnabled() ? m_dwTextColor : m_dwDisabledTextColor;
    if (color == 0 && m_pManager != nullptr)
        color = IsEnabled() ? m_pManager->GetDefaultFontColor() : m_pManager->GetDefaultDisabledColor();
    RECT rc = m_rcItem;
    rc.left += m_rcTextPadding.left;
    rc.right -= m_rcTextPadding.right;
    rc.top += m_rcTextPadding.top;
    rc.bottom -= m_rcTextPadding.bottom;
    DrawText(hDC, m_pManager, rc, m_sText, color, m_iFont, m_uTextStyle);
}

LPCTSTR CTextUI::GetClass() const { return _T("TextUI"); }
LPVOID CTextUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("Text"))) return static_cast<CTextUI*>(this);
    return CLabelUI::GetInterface(pstrName);
}

// --- CButtonUI -------------------------------------------------------------------

CButtonUI::CButtonUI() : m_uButtonState(0), m_dwHotTextColor(0), m_dwPushedTextColor(0), m_dwFocusedTextColor(0) {
    // Buttons replace the label default with centred single-line text.
    m_uTextStyle = DT_SINGLELINE | DT_VCENTER | DT_CENTER;
}

LPCTSTR CButtonUI::GetClass() const { return _T("ButtonUI"); }

LPVOID CButtonUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("Button"))) return static_cast<CButtonUI*>(this);
    return CLabelUI::GetInterface(pstrName);
}

// A button is always a tab stop but asks for cursor handling only while enabled.
UINT CButtonUI::GetControlFlags() const { return UIFLAG_TABSTOP | (IsEnabled() ? UIFLAG_SETCURSOR : 0); }

// A hidden or disabled button returns false without sending "click".
bool CButtonUI::Activate() {
    if (!CControlUI::Activate()) return false;
    if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("click"));
    return true;
}

// Disabling clears hot, pushed and captured, so a disabled button never paints as pressed.
void CButtonUI::SetEnabled(bool bEnable) {
    CControlUI::SetEnabled(bEnable);
    if (!IsEnabled()) m_uButtonState = 0;
}

// With the mouse turned off, events strictly between the mouse range markers go to the parent, so
// a container can handle clicks on the button.
void CButtonUI::DoEvent(TEventUI& event) {
    if (!IsMouseEnabled() && event.Type > UIEVENT__MOUSEBEGIN && event.Type < UIEVENT__MOUSEEND) {
        if (m_pParent != nullptr)
            m_pParent->DoEvent(event);
        else
            CLabelUI::DoEvent(event);
        return;
    }
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
    case UIEVENT_KILLFOCUS:
        CLabelUI::DoEvent(event);
        return;
    case UIEVENT_KEYDOWN:
        // Space and Return activate the button; other keys go on to the label handler and from
        // there to the parent.
        if (event.chKey == VK_SPACE || event.chKey == VK_RETURN) {
            Activate();
            return;
        }
        break;
    // A double click counts as a press. Capturing lets later moves and the release be tracked even
    // outside the button.
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        if (::PtInRect(&m_rcItem, event.ptMouse) && IsEnabled()) {
            m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
            Invalidate();
        }
        return;
    case UIEVENT_MOUSEMOVE:
        // While captured, the pushed look follows the pointer: dragging out releases it and
        // dragging back presses it again.
        if ((m_uButtonState & UISTATE_CAPTURED) != 0) {
            if (::PtInRect(&m_rcItem, event.ptMouse))
                m_uButtonState |= UISTATE_PUSHED;
            else
                m_uButtonState &= ~static_cast<UINT>(UISTATE_PUSHED);
            Invalidate();
        }
        return;
    case UIEVENT_BUTTONUP:
        // A release only acts if this button took the press; pressing elsewhere and releasing here
        // does nothing.
        if ((m_uButtonState & UISTATE_CAPTURED) != 0) {
            // Activation may remove or delete this control's window; the
            // state goes first.
            const bool inside = ::PtInRect(&m_rcItem, event.ptMouse) != 0;
            m_uButtonState &= ~static_cast<UINT>(UISTATE_PUSHED | UISTATE_CAPTURED);
            Invalidate();
            // A click counts only when the release is inside the button.
            if (inside) Activate();
        }
        return;
    case UIEVENT_CONTEXTMENU:
        return;
    case UIEVENT_MOUSEENTER:
        if (IsEnabled()) {
            m_uButtonState |= UISTATE_HOT;
            Invalidate();
        }
        return;
    case UIEVENT_MOUSELEAVE:
        if (IsEnabled()) {
            m_uButtonState &= ~static_cast<UINT>(UISTATE_HOT);
            Invalidate();
        }
        return;
    case UIEVENT_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return;
    default:
        break;
    }
    // Every case that falls out of the switch, including keys other than Space and Return, reaches
    // the label handler.
    CLabelUI::DoEvent(event);
}

LPCTSTR CButtonUI::GetNormalImage() { return m_sNormalImage; }
void CButtonUI::SetNormalImage(LPCTSTR pStrImage) {
    m_sNormalImage = pStrImage;
    Invalidate();
}
LPCTSTR CButtonUI::GetHotImage() { return m_sHotImage; }
void CButtonUI::SetHotImage(LPCTSTR pStrImage) {
    m_sHotImage = pStrImage;
    Invalidate();
}
LPCTSTR CButtonUI::GetPushedImage() { return m_sPushedImage; }
void CButtonUI::SetPushedImage(LPCTSTR pStrImage) {
    m_sPushedImage = pStrImage;
    Invalidate();
}
LPCTSTR CButtonUI::GetFocusedImage() { return m_sFocusedImage; }
void CButtonUI::SetFocusedImage(LPCTSTR pStrImage) {
    m_sFocusedImage = pStrImage;
    Invalidate();
}
LPCTSTR CButtonUI::GetDisabledImage() { return m_sDisabledImage; }
void CButtonUI::SetDisabledImage(LPCTSTR pStrImage) {
    m_sDisabledImage = pStrImage;
    Invalidate();
}
// The hot and pushed text colour setters do not repaint; the new colour shows at the next paint.
void CButtonUI::SetHotTextColor(DWORD dwColor) { m_dwHotTextColor = dwColor; }
DWORD CButtonUI::GetHotTextColor() const { return m_dwHotTextColor; }
void CButtonUI::SetPushedTextColor(DWORD dwColor) { m_dwPushedTextColor = dwColor; }
DWORD CButtonUI::GetPushedTextColor() const { return m_dwPushedTextColor; }

void CButtonUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Equal(pstrName, _T("normalimage")))
        SetNormalImage(pstrValue);
    else if (Equal(pstrName, _T("hotimage")))
        SetHotImage(pstrValue);
    else if (Equal(pstrName, _T("pushedimage")))
        SetPushedImage(pstrValue);
    else if (Equal(pstrName, _T("focusedimage")))
        SetFocusedImage(pstrValue);
    else if (Equal(pstrName, _T("disabledimage")))
        SetDisabledImage(pstrValue);
    else if (Equal(pstrName, _T("hottextcolor")))
        SetHotTextColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("pushedtextcolor")))
        SetPushedTextColor(ParseColor(pstrValue));
    else if (Equal(pstrName, _T("focusedtextcolor")))
        m_dwFocusedTextColor = ParseColor(pstrValue);
    else
        CLabelUI::SetAttribute(pstrName, pstrValue);
}

// Priority is pushed, then hot, then focused, and a colour of 0 counts as unset. The colour is
// placed in m_dwTextColor only for the label painter and restored afterwards.
void CButtonUI::PaintText(HDC hDC) {
    if (m_sText.IsEmpty()) return;
    DWORD saved = m_dwTextColor;
    if ((m_uButtonState & UISTATE_PUSHED) != 0 && m_dwPushedTextColor != 0)
        m_dwTextColor = m_dwPushedTextColor;
    else if ((m_uButtonState & UISTATE_HOT) != 0 && m_dwHotTextColor != 0)
        m_dwTextColor = m_dwHotTextColor;
    else if (IsFocused() && m_dwFocusedTextColor != 0)
        m_dwTextColor = m_dwFocusedTextColor;
    CLabelUI::PaintText(hDC);
    m_dwTextColor = saved;
}

// State image priority is disabled, then pushed, then hot, then focused. A state image that draws
// ends the step. One that fails is cleared and the normal image is drawn instead.
void CButtonUI::PaintStatusImage(HDC hDC) {
    CDuiString* chosen = nullptr;
    if (!IsEnabled() && !m_sDisabledImage.IsEmpty())
        chosen = &m_sDisabledImage;
    else if ((m_uButtonState & UISTATE_PUSHED) != 0 && !m_sPushedImage.IsEmpty())
        chosen = &m_sPushedImage;
    else if ((m_uButtonState & UISTATE_HOT) != 0 && !m_sHotImage.IsEmpty())
        chosen = &m_sHotImage;
    else if (IsFocused() && !m_sFocusedImage.IsEmpty())
        chosen = &m_sFocusedImage;
    if (chosen != nullptr) {
        if (DrawImage(hDC, *chosen)) return;
        chosen->Empty();
    }
    if (!m_sNormalImage.IsEmpty() && !DrawImage(hDC, m_sNormalImage)) m_sNormalImage.Empty();
}

// --- COptionUI -------------------------------------------------------------------

COptionUI::COptionUI() : m_bSelected(false), m_dwSelectedTextColor(0) {}

// Leaves its option group so the manager holds no pointer to a destroyed option.
COptionUI::~COptionUI() {
    if (!m_sGroupName.IsEmpty() && m_pManager != nullptr) m_pManager->RemoveOptionGroup(m_sGroupName, this);
}

LPCTSTR COptionUI::GetClass() const { return _T("OptionUI"); }

LPVOID COptionUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("Option"))) return static_cast<COptionUI*>(this);
    return CButtonUI::GetInterface(pstrName);
}

// When the manager changes, the option leaves the old manager's group; it then joins the group on
// whatever manager it now has.
void COptionUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    if (m_pManager != nullptr && m_pManager != pManager && !m_sGroupName.IsEmpty())
        m_pManager->RemoveOptionGroup(m_sGroupName, this);
    CButtonUI::SetManager(pManager, pParent, bInit);
    if (m_pManager != nullptr && !m_sGroupName.IsEmpty()) m_pManager->AddOptionGroup(m_sGroupName, this);
}

LPCTSTR COptionUI::GetGroup() const { return m_sGroupName; }

// An empty name means ungrouped. Changing the name leaves the old group before joining the new
// one.
void COptionUI::SetGroup(LPCTSTR pStrGroupName) {
    CDuiString name(pStrGroupName);
    if (m_sGroupName == name) return;
    if (!m_sGroupName.IsEmpty() && m_pManager != nullptr) m_pManager->RemoveOptionGroup(m_sGroupName, this);
    m_sGroupName = name;
    if (!m_sGroupName.IsEmpty() && m_pManager != nullptr) m_pManager->AddOptionGroup(m_sGroupName, this);
}

bool COptionUI::IsSelected() const { return m_bSelected; }

// An unchanged state returns at once, which also ends the peer calls below. Without a manager, the
// state and look change but no peers are cleared and nothing is notified.
void COptionUI::Selected(bool bSelected) {
    if (m_bSelected == bSelected) return;
    m_bSelected = bSelected;
    if (m_bSelected)
        m_uButtonState |= UISTATE_SELECTED;
    else
        m_uButtonState &= ~static_cast<UINT>(UISTATE_SELECTED);
    Invalidate();
    if (m_pManager == nullptr) return;
    if (!m_sGroupName.IsEmpty()) {
        if (!m_bSelected) return;  // a grouped option going off says nothing
        CDuiPtrArray* group = m_pManager->GetOptionGroup(m_sGroupName);
        if (group != nullptr) {
            // Loops over a copy, so the loop does not depend on the manager's array staying the
            // same.
            CDuiPtrArray peers(*group);
            for (int i = 0; i < peers.GetSize(); ++i) {
                auto* peer = static_cast<COptionUI*>(peers[i]);
                // With A selected in group g, B.Selected(true) turns A off silently, because A is
                // grouped and going off. Only B sends "selectchanged".
                if (peer != this && peer != nullptr) peer->Selected(false);
            }
        }
        m_pManager->SendNotify(this, _T("selectchanged"));
    } else {
        // An ungrouped option notifies on both turning on and turning off.
        m_pManager->SendNotify(this, _T("selectchanged"));
    }
}

// "click" is sent first. A grouped option is only ever turned on, so clicking the selected one
// changes nothing; an ungrouped option toggles.
bool COptionUI::Activate() {
    if (!CButtonUI::Activate()) return false;
    if (!m_sGroupName.IsEmpty())
        Selected(true);
    else
        Selected(!m_bSelected);
    return true;
}

void COptionUI::SetEnabled(bool bEnable) {
    CControlUI::SetEnabled(bEnable);
    // Skips CButtonUI::SetEnabled so the selected bit survives while the hot and pushed bits are
    // cleared.
    if (!IsEnabled()) m_uButtonState = m_bSelected ? UISTATE_SELECTED : 0;
}

LPCTSTR COptionUI::GetSelectedImage() { return m_sSelectedImage; }
void COptionUI::SetSelectedImage(LPCTSTR pStrImage) {
    m_sSelectedImage = pStrImage;
    Invalidate();
}
void COptionUI::SetSelectedTextColor(DWORD dwTextColor) { m_dwSelectedTextColor = dwTextColor; }
DWORD COptionUI::GetSelectedTextColor() { return m_dwSelectedTextColor; }

void COptionUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Equal(pstrName, _T("group")))
        SetGroup(pstrValue);
    else if (Equal(pstrName, _T("selected")))
        Selected(ParseBool(pstrValue));
    else if (Equal(pstrName, _T("selectedimage")))
        SetSelectedImage(pstrValue);
    else if (Equal(pstrName, _T("selectedtextcolor")))
        SetSelectedTextColor(ParseColor(pstrValue));
    else
        CButtonUI::SetAttribute(pstrName, pstrValue);
}

// The selected image comes before every button state image. If it fails, it is cleared and the
// button's choice is used.
void COptionUI::PaintStatusImage(HDC hDC) {
    if (m_bSelected && !m_sSelectedImage.IsEmpty()) {
        if (DrawImage(hDC, m_sSelectedImage)) return;
        m_sSelectedImage.Empty();
    }
    CButtonUI::PaintStatusImage(hDC);
}

// A selected colour goes straight to the label painter and bypasses the button's hot, pushed and
// focused colours.
void COptionUI::PaintText(HDC hDC) {
    if (m_bSelected && m_dwSelectedTextColor != 0) {
        DWORD saved = m_dwTextColor;
        m_dwTextColor = m_dwSelectedTextColor;
        CLabelUI::PaintText(hDC);
        m_dwTextColor = saved;
        return;
    }
    CButtonUI::PaintText(hDC);
}

// --- CProgressUI -----------------------------------------------------------------

CProgressUI::CProgressUI() : m_bHorizontal(true), m_nMax(100), m_nMin(0), m_nValue(0) {
    // Unlike the button, there is no DT_VCENTER.
    m_uTextStyle = DT_SINGLELINE | DT_CENTER;
}

LPCTSTR CProgressUI::GetClass() const { return _T("ProgressUI"); }

LPVOID CProgressUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("Progress"))) return static_cast<CProgressUI*>(this);
    return CLabelUI::GetInterface(pstrName);
}

bool CProgressUI::IsHorizontal() { return m_bHorizontal; }
void CProgressUI::SetHorizontal(bool bHorizontal) {
    if (m_bHorizontal == bHorizontal) return;
    m_bHorizontal = bHorizontal;
    Invalidate();
}
int CProgressUI::GetMinValue() const { return m_nMin; }
// Range setters do not check min against max; the paint step corrects the range.
void CProgressUI::SetMinValue(int nMin) {
    m_nMin = nMin;
    Invalidate();
}
int CProgressUI::GetMaxValue() const { return m_nMax; }
void CProgressUI::SetMaxValue(int nMax) {
    m_nMax = nMax;
    Invalidate();
}
int CProgressUI::GetValue() const { return m_nValue; }
void CProgressUI::SetValue(int nValue) {
    if (m_nValue == nValue) return;
    m_nValue = nValue;
    Invalidate();
}
LPCTSTR CProgressUI::GetForeImage() const { return m_sForeImage; }
void CProgressUI::SetForeImage(LPCTSTR pStrImage) {
    if (m_sForeImage == pStrImage) return;
    m_sForeImage = pStrImage;
    Invalidate();
}

void CProgressUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Equal(pstrName, _T("foreimage")))
        SetForeImage(pstrValue);
    else if (Equal(pstrName, _T("hor")))
        SetHorizontal(ParseBool(pstrValue));
    else if (Equal(pstrName, _T("min")))
        SetMinValue(static_cast<int>(ParseLong(pstrValue)));
    else if (Equal(pstrName, _T("max")))
        SetMaxValue(static_cast<int>(ParseLong(pstrValue)));
    else if (Equal(pstrName, _T("value")))
        SetValue(static_cast<int>(ParseLong(pstrValue)));
    else
        CLabelUI::SetAttribute(pstrName, pstrValue);
}

// The range and value are corrected and stored back even when there is no fore image; max at or
// below min becomes min+1, so the divisor is never zero.
void CProgressUI::PaintStatusImage(HDC hDC) {
    if (m_nMax <= m_nMin) m_nMax = m_nMin + 1;
    if (m_nValue > m_nMax) m_nValue = m_nMax;
    if (m_nValue < m_nMin) m_nValue = m_nMin;
    if (m_sForeImage.IsEmpty()) return;
    const int w = m_rcItem.right - m_rcItem.left, h = m_rcItem.bottom - m_rcItem.top;
    RECT rc{0, 0, 0, 0};
    if (m_bHorizontal) {
        // With min 0, max 100, value 25 and width 200, right is 25*200/100 = 50. The product is
        // computed in long long so a large range times the width cannot overflow.
        rc.right = static_cast<LONG>(static_cast<long long>(m_nValue - m_nMin) * w / (m_nMax - m_nMin));
        rc.bottom = h;
    } else {
        // Vertical bars fill from the bottom: with height 80 and value 25 of 100, top is 80-20 =
        // 60.
        rc.top = h - static_cast<LONG>(static_cast<long long>(m_nValue - m_nMin) * h / (m_nMax - m_nMin));
        rc.right = w;
        rc.bottom = h;
    }
    // The destination is relative to the control's own origin, which is why left stays 0.
    m_sForeImageModify.Format(_T("dest='%d,%d,%d,%d'"), rc.left, rc.top, rc.right, rc.bottom);
    if (!DrawImage(hDC, m_sForeImage, m_sForeImageModify)) m_sForeImage.Empty();
}

// --- CEditUI ---------------------------------------------------------------------

namespace {

// These are the UTF-16 high and low surrogate ranges.
bool HighSurrogate(TCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool LowSurrogate(TCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

CEditUI::CEditUI() : m_uMaxChar(255), m_bReadOnly(false), m_uButtonState(0), m_bEditing(false), m_iCaret(0) {
    m_uTextStyle = DT_SINGLELINE | DT_VCENTER | DT_LEFT;
}

LPCTSTR CEditUI::GetClass() const { return _T("EditUI"); }

LPVOID CEditUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("Edit"))) return static_cast<CEditUI*>(this);
    return CLabelUI::GetInterface(pstrName);
}

UINT CEditUI::GetControlFlags() const { return IsEnabled() ? UIFLAG_SETCURSOR | UIFLAG_TABSTOP : 0; }

// Editing stops without CommitEdit, so disabling sends no notification.
void CEditUI::SetEnabled(bool bEnable) {
    CControlUI::SetEnabled(bEnable);
    if (!IsEnabled()) {
        m_uButtonState = 0;
        m_bEditing = false;
    }
}

// Also updates the committed text, so a later commit or focus loss does not report the program's
// own change. No notification is sent, and max char is not applied.
void CEditUI::SetText(LPCTSTR pstrText) {
    m_sText = pstrText;
    // The program's text is the committed one, also in the middle of an edit.
    m_sCommitted = m_sText;
    m_iCaret = m_sText.GetLength();
    Invalidate();
}

// InsertTyped and SimulateTyping read the limit, counted in UTF-16 units.
void CEditUI::SetMaxChar(UINT uMax) {
    m_uMaxChar = uMax;
    // No native edit window is ever open here, so there is nothing to limit.
}

UINT CEditUI::GetMaxChar() { return m_uMaxChar; }
void CEditUI::SetReadOnly(bool bReadOnly) {
    m_bReadOnly = bReadOnly;
    if (m_bReadOnly) m_bEditing = false;
    Invalidate();
}
bool CEditUI::IsReadOnly() const { return m_bReadOnly; }
HWND CEditUI::GetNativeEditHWND() const { return nullptr; }

bool CEditUI::IsEditing() const { return m_bEditing; }
int CEditUI::GetCaret() const { return m_iCaret; }

// Replaces the whole text without needing an edit in progress. For "abc\r", the text becomes
// "abc": "textchanged" is sent only if it differs, then "return" is sent.
void CEditUI::SimulateTyping(LPCTSTR pstrText) {
    if (m_bReadOnly || !IsEnabled()) return;
    CDuiString text(pstrText);
    bool enter = false;
    if (!text.IsEmpty() && text[text.GetLength() - 1] == u'\r') {
        enter = true;
        text = text.Left(text.GetLength() - 1);
    }
    // The limit counts units, so with a limit of 3 only the first three units are kept.
    if (static_cast<UINT>(text.GetLength()) > m_uMaxChar) text = text.Left(static_cast<int>(m_uMaxChar));
    if (!(m_sText == text)) {
        m_sText = text;
        m_sCommitted = text;
        m_iCaret = text.GetLength();
        Invalidate();
        if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("textchanged"));
    }
    if (enter && m_pManager != nullptr) m_pManager->SendNotify(this, _T("return"));
}

// Notifies only when the text differs from the last commit. The committed text is updated before
// the notification, so a handler's SetText takes over as the new committed text.
void CEditUI::CommitEdit(bool enter) {
    if (!(m_sText == m_sCommitted)) {
        m_sCommitted = m_sText;
        // The handler may set another text, which becomes the committed one.
        if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("textchanged"));
    }
    if (enter && m_pManager != nullptr) m_pManager->SendNotify(this, _T("return"));
}

// Control characters are ignored here because Back, Return and Escape arrive as KEYDOWN and go to
// EditKey. A caret past the end is pulled back first.
void CEditUI::InsertTyped(TCHAR ch) {
    if (ch < 0x20 || ch == 0x7F) return;  // control characters come as keys
    const int length = m_sText.GetLength();
    if (m_iCaret > length) m_iCaret = length;
    // A character beyond the first plane comes as two units: the first only
    // when both fit, the second only right after its first.
    if (LowSurrogate(ch) && (m_iCaret == 0 || !HighSurrogate(m_sText[m_iCaret - 1]) ||
                             (m_iCaret < length && LowSurrogate(m_sText[m_iCaret]))))
        return;
    const UINT needed = HighSurrogate(ch) ? 2 : 1;
    // A high surrogate needs room for its pair: with max 5 and length 4, 'x' fits but a high
    // surrogate is dropped, and its low half is then rejected because no high unit sits before the
    // caret. A low unit skips this check because its space was counted with its high unit.
    if (!LowSurrogate(ch) && static_cast<UINT>(length) + needed > m_uMaxChar) return;
    const TCHAR unit[2] = {ch, 0};
    m_sText = m_sText.Left(m_iCaret) + unit + m_sText.Mid(m_iCaret);
    ++m_iCaret;
    Invalidate();
}

// True for the keys the edit takes.
bool CEditUI::EditKey(UINT key) {
    const int length = m_sText.GetLength();
    if (m_iCaret > length) m_iCaret = length;
    // Whole characters: a pair of units is stepped over and removed at once.
    auto before = [&](int at) {
        // With "a" plus a pair (length 3) and the caret at 3, this gives 2: Backspace removes both
        // units and the caret moves to 1.
        return at >= 2 && LowSurrogate(m_sText[at - 1]) && HighSurrogate(m_sText[at - 2]) ? 2 : 1;
    };
    auto after = [&](int at) {
        return at + 1 < length && HighSurrogate(m_sText[at]) && LowSurrogate(m_sText[at + 1]) ? 2 : 1;
    };
    switch (key) {
    case VK_BACK:
        if (m_iCaret > 0) {
            const int n = before(m_iCaret);
            m_sText = m_sText.Left(m_iCaret - n) + m_sText.Mid(m_iCaret);
            m_iCaret -= n;
        }
        break;
    case VK_DELETE:
        if (m_iCaret < length) m_sText = m_sText.Left(m_iCaret) + m_sText.Mid(m_iCaret + after(m_iCaret));
        break;
    case VK_LEFT:
        if (m_iCaret > 0) m_iCaret -= before(m_iCaret);
        break;
    case VK_RIGHT:
        if (m_iCaret < length) m_iCaret += after(m_iCaret);
        break;
    case VK_HOME: m_iCaret = 0; break;
    case VK_END: m_iCaret = length; break;
    // Return commits and sends "return", but editing continues.
    case VK_RETURN:
        CommitEdit(true);
        break;
    // Escape goes back to the last committed text, with the caret at its end.
    case VK_ESCAPE:
        m_sText = m_sCommitted;
        m_iCaret = m_sText.GetLength();
        break;
    default: return false;
    }
    // Caret moves also repaint, because the caret is drawn in PaintText.
    Invalidate();
    return true;
}

void CEditUI::DoEvent(TEventUI& event) {
    if (!IsMouseEnabled() && event.Type > UIEVENT__MOUSEBEGIN && event.Type < UIEVENT__MOUSEEND) {
        if (m_pParent != nullptr)
            m_pParent->DoEvent(event);
        else
            CLabelUI::DoEvent(event);
        return;
    }
    switch (event.Type) {
    case UIEVENT_SETCURSOR:
        if (IsEnabled()) {
            ::SetCursor(::LoadCursorW(nullptr, IDC_IBEAM));
            return;
        }
        break;
    // Starting an edit records the committed text and puts the caret at the end. Then, after the
    // switch, the base handler sets the focus flag.
    case UIEVENT_SETFOCUS:
        if (IsEnabled() && !m_bReadOnly && !m_bEditing) {
            m_bEditing = true;
            m_sCommitted = m_sText;
            m_iCaret = m_sText.GetLength();
        }
        break;
    case UIEVENT_KILLFOCUS:
        // Losing focus commits without sending "return".
        if (m_bEditing) {
            m_bEditing = false;
            CommitEdit(false);
        }
        break;
    case UIEVENT_CHAR:
        // Characters are always consumed; while not editing they are dropped.
        if (m_bEditing) InsertTyped(event.chKey);
        return;
    case UIEVENT_KEYDOWN:
        // Keys EditKey does not take go on to the label handler and then the parent.
        if (m_bEditing && EditKey(event.chKey)) return;
        break;
    case UIEVENT_BUTTONDOWN:
    // Mouse buttons and moves are consumed with no effect, so clicking does not move the caret.
    case UIEVENT_DBLCLICK:
    case UIEVENT_BUTTONUP:
    case UIEVENT_MOUSEMOVE:
    case UIEVENT_CONTEXTMENU:
        return;
    case UIEVENT_MOUSEENTER:
        if (IsEnabled()) {
            m_uButtonState |= UISTATE_HOT;
            Invalidate();
        }
        return;
    case UIEVENT_MOUSELEAVE:
        if (IsEnabled()) {
            m_uButtonState &= ~static_cast<UINT>(UISTATE_HOT);
            Invalidate();
        }
        return;
    default:
        break;
    }
    CLabelUI::DoEvent(event);
}

void CEditUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Equal(pstrName, _T("maxchar")))
        SetMaxChar(static_cast<UINT>(ParseLong(pstrValue)));
    else if (Equal(pstrName, _T("readonly")))
        SetReadOnly(ParseBool(pstrValue));
    else
        CLabelUI::SetAttribute(pstrName, pstrValue);
}

void CEditUI::PaintStatusImage(HDC) {}

// When not editing, or with no DC, this is the plain label path, disabled colour included. While
// editing, only the enabled text colour or the manager's default is used.
void CEditUI::PaintText(HDC hDC) {
    if (!m_bEditing || hDC == nullptr) {
        CLabelUI::PaintText(hDC);
        return;
    }
    // While editing: the text from its start, moved left as far as it takes
    // to keep the caret inside, and the caret, a line of the text's colour.
    DWORD color = m_dwTextColor;
    if (color == 0 && m_pManager != nullptr) color = m_pManager->GetDefaultFontColor();
    RECT rc = m_rcItem;
    rc.left += m_rcTextPadding.left;
    rc.right -= m_rcTextPadding.right;
    rc.top += m_rcTextPadding.top;
    rc.bottom -= m_rcTextPadding.bottom;
    if (RectEmpty(rc)) return;
    // Clamped so a stale caret cannot measure past the text.
    const int caret = std::min(m_iCaret, m_sText.GetLength());
    HFONT font = m_pManager != nullptr ? m_pManager->GetFont(m_iFont) : nullptr;
    // SaveDC and RestoreDC undo the font selection and the clip added below.
    const int saved = ::SaveDC(hDC);
    if (font != nullptr) ::SelectObject(hDC, font);
    SIZE upTo{0, 0};
    ::GetTextExtentPoint32W(hDC, m_sText.GetData(), caret, &upTo);
    TEXTMETRICW tm{};
    ::GetTextMetricsW(hDC, &tm);
    const int width = rc.right - rc.left;
    // With a width of 100 and the text up to the caret measuring 130, shift is 130-99 = 31. The
    // text starts 31 to the left and the caret lands at left+99, in the last column.
    const int shift = std::max(0, static_cast<int>(upTo.cx) - (width - 1));
    ::IntersectClipRect(hDC, rc.left, rc.top, rc.right, rc.bottom);
    RECT text = rc;
    text.left -= shift;
    DrawText(hDC, m_pManager, text, m_sText, color, m_iFont, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    const int x = text.left + static_cast<int>(upTo.cx);
    // The caret is as tall as the font, capped to the padded rect, and centred vertically in it.
    const int height = std::min(static_cast<int>(tm.tmHeight), static_cast<int>(rc.bottom - rc.top));
    const int top = rc.top + (rc.bottom - rc.top - height) / 2;
    DrawColor(hDC, RECT{x, top, x + 1, top + height}, color != 0 ? color : 0xFF000000);
    ::RestoreDC(hDC, saved);
}

}  // namespace DuiLib
