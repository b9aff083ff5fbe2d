// The knobs: CVolumeCtrlUI follows the angle of the mouse around its centre
// over 290 degrees (0 to 100); CVolumeCtrlEXUI runs over any range drawn on
// 320 degrees with a value arc and its number, turned by dragging up or down.
// Both report every change as "valuechanged" (wParam 0, lParam the level);
// the extended knob reports a right click as "modechanged".
#pragma once

#include <UIlib.h>

// What both knobs share: the level and its notifications, the attributes of
// their look, and the events they treat alike.
class CVolumeCtrlBase : public CControlUI {
public:
    void SetEnabled(bool bEnable = true) override;
    bool Activate() override;

    int GetValue() const { return m_nLevel; }
    // Stores the level as given (no notification) and repaints.
    void SetValue(int level);

protected:
    CVolumeCtrlBase();

    // image, textcolor, pointercolor, font and pointersize; false for a name
    // that is not one of them.
    bool SetKnobAttribute(LPCTSTR pstrName, LPCTSTR pstrValue);
    // Stores and repaints the level and reports it.
    void ChangeLevel(int level);
    // Focus, hover, release, the wheel (one step within minimum..maximum)
    // and the cursor; false when the event is none of these.
    bool DoCommonEvent(TEventUI& event, int minimum, int maximum);
    // The knob's image; the colours not set become white.
    void PaintFace(HDC hDC);

    UINT m_uButtonState;
    int m_nLevel;
    CDuiString m_sImage;
    POINT m_ptLastMouse;
    DWORD m_dwTextColor;
    DWORD m_dwPointerColor;
    int m_nPointerSize;
    int m_iFont;
};

class CVolumeCtrlUI : public CVolumeCtrlBase {
public:
    CVolumeCtrlUI() = default;

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(HDC hDC) override;

    // The level for a point, stored and reported.
    void SetValueFromPoint(POINT pt);
};

class CVolumeCtrlEXUI : public CVolumeCtrlBase {
public:
    CVolumeCtrlEXUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(HDC hDC) override;

    // What the volume bindings read and write: stored as given (the bindings
    // keep them in range), the level (GetValue, SetValue) with a repaint.
    int GetMinValue() const { return m_nMin; }
    void SetMinValue(int minimum) { m_nMin = minimum; }
    int GetMaxValue() const { return m_nMax; }
    void SetMaxValue(int maximum) { m_nMax = maximum; }
    bool IsShowDB() const { return m_nShowDB != 0; }
    void SetShowDB(bool show);
    bool IsShowText() const { return m_nShowText != 0; }
    void SetShowText(bool show);

protected:
    void DragStep(POINT pt);

    int m_nShowText;
    int m_nShowDB;
    int m_nMin;
    int m_nMax;
    UINT m_uMoveCount;
    POINT m_ptLastDrag;
};
