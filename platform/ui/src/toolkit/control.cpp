// CControlUI: the base of every control (identity, geometry, look, state,
// the default event handling and the paint steps), and the attribute helpers.
#include "toolkit_private.h"

#include <algorithm>
#include <cstring>

namespace DuiLib {
namespace detail {

// Two null pointers count as equal and one null against a string as unequal. Otherwise it compares
// unit by unit and is case-sensitive, so "Pos" does not match "pos".
bool Equal(LPCTSTR a, LPCTSTR b) {
    if (a == nullptr || b == nullptr) return a == b;
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

// The null rule matches Equal; any other pair is compared through CDuiString::CompareNoCase.
bool EqualNoCase(LPCTSTR a, LPCTSTR b) {
    if (a == nullptr || b == nullptr) return a == b;
    return CDuiString(a).CompareNoCase(b) == 0;
}

// Every attribute number goes through ParseLayoutNumber, so its clamping and problem report apply
// to all of them.
long ParseLong(LPCTSTR text, LPCTSTR* end) { return ParseLayoutNumber(text, end); }

// A negative result is reported and turned into -1. The fixed and min size setters ignore negative
// values, so "-5" leaves the current size unchanged, as the message says.
int ParseExtent(LPCTSTR text) {
    const long v = ParseLong(text);
    if (v >= 0) return static_cast<int>(v);
    ReportLayoutProblem(CDuiString(_T("\"")) + text + _T("\" is a negative size; the size is left as it was"));
    return -1;
}

// Reads up to four numbers separated by commas or blanks; missing ones stay 0, so "10,20" gives
// {10,20,0,0}. The bound of four also ends the loop when a non-digit stops the parse from moving
// forward.
RECT ParseRect(LPCTSTR text) {
    LONG v[4] = {0, 0, 0, 0};
    LPCTSTR p = text;
    for (int i = 0; i < 4 && p != nullptr && *p != 0; ++i) {
        LPCTSTR end = nullptr;
        v[i] = static_cast<LONG>(ParseLong(p, &end));
        p = end;
        while (p != nullptr && (*p == u',' || *p == u' ')) ++p;
    }
    return RECT{v[0], v[1], v[2], v[3]};
}

// Uses the first two numbers of the rect: "4,6" gives cx 4 and cy 6.
SIZE ParseSize(LPCTSTR text) {
    RECT r = ParseRect(text);
    return SIZE{r.left, r.top};
}

// Reads hexadecimal digits after optional blanks and a '#', and stops at the first other
// character. "12zz" gives 0x12. Each digit shifts in 4 bits, so with more than eight digits only
// the last eight stay. Null or empty text gives 0, which the paint steps treat as no colour.
DWORD ParseColor(LPCTSTR text) {
    if (text == nullptr) return 0;
    while (*text == u' ') ++text;
    if (*text == u'#') ++text;
    DWORD v = 0;
    for (; *text != 0; ++text) {
        int d;
        if (*text >= u'0' && *text <= u'9')
            d = *text - u'0';
        else if (*text >= u'a' && *text <= u'f')
            d = *text - u'a' + 10;
        else if (*text >= u'A' && *text <= u'F')
            d = *text - u'A' + 10;
        else
            break;
        v = (v << 4) | static_cast<DWORD>(d);
    }
    return v;
}

// Only the exact, case-sensitive text "true" is true. "TRUE", "1" and null all give false.
bool ParseBool(LPCTSTR text) { return Equal(text, _T("true")); }

// Covers zero-width and zero-height rects as well as inverted ones.
bool RectEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// When there is no overlap, out is set to all zeros and false is returned. DoPaint relies on that
// false to skip painting.
bool Intersect(RECT* out, const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (RectEmpty(r)) {
        *out = RECT{0, 0, 0, 0};
        return false;
    }
    *out = r;
    return true;
}

}  // namespace detail

using namespace detail;

// Skips blanks and tabs, takes one optional sign, then reads decimal digits. Null text gives 0,
// and end is set to null.
int ParseLayoutNumber(LPCTSTR text, LPCTSTR* end) {
    if (text == nullptr) {
        if (end) *end = text;
        return 0;
    }
    while (*text == u' ' || *text == u'\t') ++text;
    // Kept so the problem message quotes the sign and digits exactly as written.
    const LPCTSTR start = text;
    bool negative = false;
    if (*text == u'-' || *text == u'+') negative = *text++ == u'-';
    // Digits past the range only make it further beyond: they are read, not added.
    long long v = 0;
    // Once the magnitude passes that of kLayoutNumberMin, accumulation stops. That way a digit
    // string of any length cannot overflow the long long.
    bool beyond = false;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        if (beyond) continue;
        v = v * 10 + (*text - u'0');
        if (v > -static_cast<long long>(kLayoutNumberMin)) beyond = true;
    }
    // end is left after the last digit even when the value is clamped, so callers such as
    // ParseRect continue after the whole number.
    if (end) *end = text;
    if (negative) v = -v;
    // A positive value that passed the loop can still exceed kLayoutNumberMax; this check catches
    // it.
    if (!beyond && v >= kLayoutNumberMin && v <= kLayoutNumberMax) return static_cast<int>(v);
    // The clamp follows the sign: an overlong "-999…" gives kLayoutNumberMin, and an overlong
    // positive number gives kLayoutNumberMax.
    const int taken = negative ? kLayoutNumberMin : kLayoutNumberMax;
    CDuiString what;
    what.Format(_T("\"%s\" lies beyond what a window holds (%d to %d); %d is taken"),
                CDuiString(start, static_cast<int>(text - start)).GetData(), kLayoutNumberMin, kLayoutNumberMax, taken);
    ReportLayoutProblem(what);
    return taken;
}

CControlUI::CControlUI()
    : m_pManager(nullptr),
      m_pParent(nullptr),
      m_bUpdateNeeded(true),
      m_bVisible(true),
      m_bInternVisible(true),
      m_bEnabled(true),
      m_bMouseEnabled(true),
      m_bFocused(false),
      m_bFloat(false),
      m_bSetPos(false),
      m_rcItem{0, 0, 0, 0},
      m_rcPadding{0, 0, 0, 0},
      m_cXY{0, 0},
      m_cxyFixed{0, 0},
      m_cxyMin{0, 0},
      m_cxyMax{9999, 9999},
      m_rcPaint{0, 0, 0, 0},
      m_pTag(0),
      m_dwBackColor(0),
      m_dwBorderColor(0),
      m_bColorHSL(false),
      m_nBorderSize(0),
      m_cxyBorderRound{0, 0} {}

// OnDestroy listeners are called first, then the manager is asked to reap anything it still holds
// for this control.
CControlUI::~CControlUI() {
    OnDestroy(this);
    if (m_pManager != nullptr) m_pManager->ReapObjects(this);
}

CDuiString CControlUI::GetName() const { return m_sName; }
void CControlUI::SetName(LPCTSTR pstrName) { m_sName = pstrName; }
LPCTSTR CControlUI::GetClass() const { return _T("ControlUI"); }

// Matching is exact and case-sensitive; subclasses check their own name first and then chain down
// to here.
LPVOID CControlUI::GetInterface(LPCTSTR pstrName) {
    if (Equal(pstrName, _T("Control"))) return this;
    return nullptr;
}

UINT CControlUI::GetControlFlags() const { return 0; }

// The base action is only the visible-and-enabled test; subclasses call it first and act only when
// it is true.
bool CControlUI::Activate() { return IsVisible() && IsEnabled(); }

CPaintManagerUI* CControlUI::GetManager() const { return m_pManager; }

// Init runs only when bInit is set and a parent is given, so a control attached without a parent
// is not initialised here.
void CControlUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    m_pManager = pManager;
    m_pParent = pParent;
    if (bInit && m_pParent != nullptr) Init();
}

CControlUI* CControlUI::GetParent() const { return m_pParent; }

CDuiString CControlUI::GetText() const { return m_sText; }

// Unchanged text returns early and causes no repaint.
void CControlUI::SetText(LPCTSTR pstrText) {
    if (m_sText == pstrText) return;
    m_sText = pstrText;
    Invalidate();
}

DWORD CControlUI::GetBkColor() const { return m_dwBackColor; }
void CControlUI::SetBkColor(DWORD dwBackColor) {
    if (m_dwBackColor == dwBackColor) return;
    m_dwBackColor = dwBackColor;
    Invalidate();
}
LPCTSTR CControlUI::GetBkImage() { return m_sBkImage; }
void CControlUI::SetBkImage(LPCTSTR pStrImage) {
    if (m_sBkImage == pStrImage) return;
    m_sBkImage = pStrImage;
    Invalidate();
}
DWORD CControlUI::GetBorderColor() const { return m_dwBorderColor; }
void CControlUI::SetBorderColor(DWORD dwBorderColor) {
    if (m_dwBorderColor == dwBorderColor) return;
    m_dwBorderColor = dwBorderColor;
    Invalidate();
}
int CControlUI::GetBorderSize() const { return m_nBorderSize; }
void CControlUI::SetBorderSize(int nSize) {
    if (m_nBorderSize == nSize) return;
    m_nBorderSize = nSize;
    Invalidate();
}
SIZE CControlUI::GetBorderRound() const { return m_cxyBorderRound; }
// Unlike the other setters, this one always invalidates, even when the value is the same.
void CControlUI::SetBorderRound(SIZE cxyRound) {
    m_cxyBorderRound = cxyRound;
    Invalidate();
}
bool CControlUI::IsColorHSL() const { return m_bColorHSL; }
void CControlUI::SetColorHSL(bool bColorHSL) {
    if (m_bColorHSL == bColorHSL) return;
    m_bColorHSL = bColorHSL;
    Invalidate();
}

// The destination is the whole item rect and the clip is m_rcPaint, which DoPaint sets, so this is
// meant to run during a paint.
bool CControlUI::DrawImage(HDC hDC, LPCTSTR pStrImage, LPCTSTR pStrModify) {
    return DrawImageString(hDC, m_pManager, m_rcItem, m_rcPaint, pStrImage, pStrModify);
}

const RECT& CControlUI::GetPos() const { return m_rcItem; }

// An inverted rect is collapsed to zero width or height. A float control records its offset and
// size from the parent: with the parent at (100,50) and rc {130,70,230,100}, m_cXY becomes {30,20}
// and m_cxyFixed becomes {100,30}.
void CControlUI::SetPos(RECT rc, bool bNeedInvalidate) {
    if (rc.right < rc.left) rc.right = rc.left;
    if (rc.bottom < rc.top) rc.bottom = rc.top;
    RECT old = m_rcItem;
    m_rcItem = rc;
    if (m_bFloat && m_pParent != nullptr) {
        // A float control keeps where it was put, relative to its parent.
        const RECT& p = m_pParent->GetPos();
        m_cXY = SIZE{rc.left - p.left, rc.top - p.top};
        m_cxyFixed = SIZE{rc.right - rc.left, rc.bottom - rc.top};
    }
    // Positioning completes the layout pending for this control.
    m_bUpdateNeeded = false;
    if (bNeedInvalidate && m_pManager != nullptr && IsVisible()) {
        // The old area is repainted only when it was non-empty and the rect changed, so a moved
        // control does not leave a trail.
        if (!RectEmpty(old) && (old.left != rc.left || old.top != rc.top || old.right != rc.right ||
                                old.bottom != rc.bottom))
            m_pManager->Invalidate(old);
        m_pManager->Invalidate(m_rcItem);
    }
}

int CControlUI::GetWidth() const { return m_rcItem.right - m_rcItem.left; }
int CControlUI::GetHeight() const { return m_rcItem.bottom - m_rcItem.top; }
int CControlUI::GetX() const { return m_rcItem.left; }
int CControlUI::GetY() const { return m_rcItem.top; }
RECT CControlUI::GetPadding() const { return m_rcPadding; }
void CControlUI::SetPadding(RECT rcPadding) {
    m_rcPadding = rcPadding;
    NeedParentUpdate();
}
SIZE CControlUI::GetFixedXY() const { return m_cXY; }
// Only float controls are placed by XY, so a non-float control just stores the value.
void CControlUI::SetFixedXY(SIZE szXY) {
    m_cXY = szXY;
    if (!m_bFloat) return;
    NeedParentUpdate();
}
int CControlUI::GetFixedWidth() const { return m_cxyFixed.cx; }
// Negative widths are ignored, which is what ParseExtent's -1 and the inverted "pos" case depend
// on.
void CControlUI::SetFixedWidth(int cx) {
    if (cx < 0) return;
    m_cxyFixed.cx = cx;
    NeedParentUpdate();
}
int CControlUI::GetFixedHeight() const { return m_cxyFixed.cy; }
void CControlUI::SetFixedHeight(int cy) {
    if (cy < 0) return;
    m_cxyFixed.cy = cy;
    NeedParentUpdate();
}
int CControlUI::GetMinWidth() const { return m_cxyMin.cx; }
void CControlUI::SetMinWidth(int cx) {
    if (cx < 0) return;
    m_cxyMin.cx = cx;
    NeedParentUpdate();
}
int CControlUI::GetMinHeight() const { return m_cxyMin.cy; }
void CControlUI::SetMinHeight(int cy) {
    if (cy < 0) return;
    m_cxyMin.cy = cy;
    NeedParentUpdate();
}
// The base ignores the available size and reports its fixed size.
SIZE CControlUI::EstimateSize(SIZE) { return m_cxyFixed; }

CDuiString CControlUI::GetToolTip() const { return m_sToolTip; }
void CControlUI::SetToolTip(LPCTSTR pstrText) { m_sToolTip = pstrText; }

// Both flags must be set: the own one from SetVisible and the inner one set through
// SetInternVisible.
bool CControlUI::IsVisible() const { return m_bVisible && m_bInternVisible; }

// Invalidate is called before the flag changes because Invalidate does nothing for a hidden
// control. The parent relayout happens only when the effective visibility changed; showing a
// control whose inner flag is off changes nothing on screen.
void CControlUI::SetVisible(bool bVisible) {
    if (m_bVisible == bVisible) return;
    const bool was = IsVisible();
    if (!bVisible && was) Invalidate();  // where it was
    m_bVisible = bVisible;
    if (m_bFocused) m_bFocused = false;
    if (!bVisible && m_pManager != nullptr && m_pManager->GetFocus() == this) m_pManager->SetFocus(nullptr);
    if (IsVisible() != was) NeedParentUpdate();
}

// Changes no layout and invalidates nothing; it only drops the manager's focus when the control
// becomes hidden.
void CControlUI::SetInternVisible(bool bVisible) {
    m_bInternVisible = bVisible;
    if (!bVisible && m_pManager != nullptr && m_pManager->GetFocus() == this) m_pManager->SetFocus(nullptr);
}

bool CControlUI::IsEnabled() const { return m_bEnabled; }
void CControlUI::SetEnabled(bool bEnable) {
    if (m_bEnabled == bEnable) return;
    m_bEnabled = bEnable;
    Invalidate();
}
bool CControlUI::IsMouseEnabled() const { return m_bMouseEnabled; }
void CControlUI::SetMouseEnabled(bool bEnable) { m_bMouseEnabled = bEnable; }
bool CControlUI::IsFocused() const { return m_bFocused; }
void CControlUI::SetFocus() {
    if (m_pManager != nullptr) m_pManager->SetFocus(this);
}
bool CControlUI::IsFloat() const { return m_bFloat; }
void CControlUI::SetFloat(bool bFloat) {
    if (m_bFloat == bFloat) return;
    m_bFloat = bFloat;
    NeedParentUpdate();
}

UINT_PTR CControlUI::GetTag() const { return m_pTag; }
void CControlUI::SetTag(UINT_PTR pTag) { m_pTag = pTag; }

// Any flag filter that fails yields null before Proc is called. With UIFIND_HITTEST, pData must
// point to a POINT. Proc has the final word on the result.
CControlUI* CControlUI::FindControl(FINDCONTROLPROC Proc, LPVOID pData, UINT uFlags) {
    if ((uFlags & UIFIND_VISIBLE) != 0 && !IsVisible()) return nullptr;
    if ((uFlags & UIFIND_ENABLED) != 0 && !IsEnabled()) return nullptr;
    if ((uFlags & UIFIND_HITTEST) != 0 &&
        (!m_bMouseEnabled || !::PtInRect(&m_rcItem, *static_cast<const POINT*>(pData))))
        return nullptr;
    return Proc(this, pData);
}

// Does nothing when the control is hidden or not attached to a manager.
void CControlUI::Invalidate() {
    if (!IsVisible() || m_pManager == nullptr) return;
    RECT rc = m_rcItem;
    m_pManager->Invalidate(rc);
}

bool CControlUI::IsUpdateNeeded() const { return m_bUpdateNeeded; }

// A hidden control does not mark itself for layout.
void CControlUI::NeedUpdate() {
    if (!IsVisible()) return;
    m_bUpdateNeeded = true;
    Invalidate();
    if (m_pManager != nullptr) m_pManager->NeedUpdate();
}

// The parent's layout decides this control's place, so the parent is marked and repainted. A root
// control marks itself instead.
void CControlUI::NeedParentUpdate() {
    if (m_pParent != nullptr) {
        m_pParent->NeedUpdate();
        m_pParent->Invalidate();
    } else {
        NeedUpdate();
    }
    if (m_pManager != nullptr) m_pManager->NeedUpdate();
}

DWORD CControlUI::GetAdjustColor(DWORD dwColor) { return dwColor; }

// The subclass hook runs before the OnInit listeners, so listeners see an initialised control.
void CControlUI::Init() {
    DoInit();
    OnInit(this);
}

void CControlUI::DoInit() {}

// An OnEvent listener returning false keeps the event from DoEvent.
void CControlUI::Event(TEventUI& event) {
    if (OnEvent(&event)) DoEvent(event);
}

// Any event not handled here goes to the parent's DoEvent (not Event), so the parent's OnEvent
// listeners are skipped.
void CControlUI::DoEvent(TEventUI& event) {
    switch (event.Type) {
    case UIEVENT_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
        return;
    case UIEVENT_SETFOCUS:
        m_bFocused = true;
        Invalidate();
        return;
    case UIEVENT_KILLFOCUS:
        m_bFocused = false;
        Invalidate();
        return;
    case UIEVENT_TIMER:
        // A timer becomes a "timer" notification that carries the event's wParam and lParam.
        if (m_pManager != nullptr) m_pManager->SendNotify(this, _T("timer"), event.wParam, event.lParam);
        return;
    case UIEVENT_CONTEXTMENU:
        return;
    default:
        if (m_pParent != nullptr) m_pParent->DoEvent(event);
        return;
    }
}

// Names are case-sensitive and unknown names are ignored. With "pos" = "10,20,110,50", XY becomes
// {10,20} and the size becomes 100 by 30. A negative left or top takes right or bottom as the
// offset.
void CControlUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Equal(pstrName, _T("pos"))) {
        RECT rc = ParseRect(pstrValue);
        SetFixedXY(SIZE{rc.left >= 0 ? rc.left : rc.right, rc.top >= 0 ? rc.top : rc.bottom});
        // For "50,0,10,20" the width would be -40. The problem is reported, and SetFixedWidth then
        // ignores the negative value.
        if (rc.right < rc.left || rc.bottom < rc.top)
            ReportLayoutProblem(CDuiString(_T("\"")) + pstrValue +
                                _T("\" ends before it starts; the size is left as it was"));
        SetFixedWidth(rc.right - rc.left);
        SetFixedHeight(rc.bottom - rc.top);
    } else if (Equal(pstrName, _T("padding"))) {
        SetPadding(ParseRect(pstrValue));
    } else if (Equal(pstrName, _T("bkcolor"))) {
        SetBkColor(ParseColor(pstrValue));
    } else if (Equal(pstrName, _T("bordercolor"))) {
        SetBorderColor(ParseColor(pstrValue));
    } else if (Equal(pstrName, _T("bordersize"))) {
        // Goes through ParseLong, not ParseExtent, so a negative value is stored; PaintBorder
        // draws only when the size is above zero.
        SetBorderSize(static_cast<int>(ParseLong(pstrValue)));
    } else if (Equal(pstrName, _T("borderround"))) {
        SetBorderRound(ParseSize(pstrValue));
    } else if (Equal(pstrName, _T("bkimage"))) {
        SetBkImage(pstrValue);
    } else if (Equal(pstrName, _T("width"))) {
        SetFixedWidth(ParseExtent(pstrValue));
    } else if (Equal(pstrName, _T("height"))) {
        SetFixedHeight(ParseExtent(pstrValue));
    } else if (Equal(pstrName, _T("minwidth"))) {
        SetMinWidth(ParseExtent(pstrValue));
    } else if (Equal(pstrName, _T("minheight"))) {
        SetMinHeight(ParseExtent(pstrValue));
    } else if (Equal(pstrName, _T("name"))) {
        SetName(pstrValue);
    } else if (Equal(pstrName, _T("text"))) {
        SetText(pstrValue);
    } else if (Equal(pstrName, _T("tooltip"))) {
        SetToolTip(pstrValue);
    } else if (Equal(pstrName, _T("enabled"))) {
        SetEnabled(ParseBool(pstrValue));
    } else if (Equal(pstrName, _T("mouse"))) {
        SetMouseEnabled(ParseBool(pstrValue));
    } else if (Equal(pstrName, _T("visible"))) {
        SetVisible(ParseBool(pstrValue));
    } else if (Equal(pstrName, _T("float"))) {
        SetFloat(ParseBool(pstrValue));
    } else if (Equal(pstrName, _T("colorhsl"))) {
        SetColorHSL(ParseBool(pstrValue));
    }
}

// Attributes are applied in order, and the first malformed pair ends parsing silently, with the
// earlier pairs already set. For example: text="Hi" bkcolor="#FF0000FF". A value cannot contain a
// double quote.
CControlUI* CControlUI::ApplyAttributeList(LPCTSTR pstrList) {
    // name="value" pairs separated by blanks.
    CDuiString name, value;
    LPCTSTR p = pstrList;
    while (p != nullptr && *p != 0) {
        while (*p == u' ') ++p;
        name.Empty();
        value.Empty();
        while (*p != 0 && *p != u'=' && *p != u' ') name += *p++;
        while (*p == u' ') ++p;
        // With trailing blanks, the loop ends here on the terminator, which is not '='.
        if (*p++ != u'=') return this;
        while (*p == u' ') ++p;
        if (*p++ != u'"') return this;
        while (*p != 0 && *p != u'"') value += *p++;
        if (*p++ != u'"') return this;
        SetAttribute(name, value);
    }
    return this;
}

// Layers are drawn in order from back to front: colour, background image, state image, text, then
// the border on top. m_rcPaint becomes the part of the item inside the dirty area.
void CControlUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    if (!Intersect(&m_rcPaint, rcPaint, m_rcItem)) return;
    BeginControlPaint(hDC, this);
    PaintBkColor(hDC);
    PaintBkImage(hDC);
    PaintStatusImage(hDC);
    PaintText(hDC);
    PaintBorder(hDC);
    EndControlPaint(hDC);
}

// A colour of 0 means no background.
void CControlUI::PaintBkColor(HDC hDC) {
    if (m_dwBackColor != 0) DrawColor(hDC, m_rcPaint, GetAdjustColor(m_dwBackColor));
}

void CControlUI::PaintBkImage(HDC hDC) {
    if (m_sBkImage.IsEmpty()) return;
    // An image that fails to draw is cleared so it is not tried again on every paint.
    if (!DrawImage(hDC, m_sBkImage)) m_sBkImage.Empty();
}

void CControlUI::PaintStatusImage(HDC) {}
void CControlUI::PaintText(HDC) {}

// The border is drawn on the whole item rect rather than m_rcPaint.
void CControlUI::PaintBorder(HDC hDC) {
    if (m_dwBorderColor != 0 && m_nBorderSize > 0)
        DrawFrame(hDC, m_rcItem, m_nBorderSize, GetAdjustColor(m_dwBorderColor), m_cxyBorderRound);
}

}  // namespace DuiLib
