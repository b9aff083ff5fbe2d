// The knobs: CVolumeCtrlUI follows the angle of the mouse around its centre
// over 290 degrees (0 to 100); CVolumeCtrlEXUI runs over any range drawn on
// 320 degrees with a value arc and its number, turned by dragging up or down.
// Both report every change as "valuechanged" (wParam 0, lParam the level);
// the extended knob reports a right click as "modechanged".
#pragma once

#include <UIlib.h>

class CVolumeCtrlUI : public CControlUI {
public:
    CVolumeCtrlUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void SetEnabled(bool bEnable = true) override;
    bool Activate() override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(HDC hDC) override;

    int GetValue() const { return m_nLevel; }
    // Stores the level (no notification) and repaints.
    void SetValue(int level);
    // The level for a point, stored and reported.
    void SetValueFromPoint(POINT pt);

protected:
    void ChangeLevel(int level);

    UINT m_uButtonState;
    int m_nLevel;
    CDuiString m_sImage;
    POINT m_ptLastMouse;
    DWORD m_dwTextColor;
    DWORD m_dwPointerColor;
    int m_nPointerSize;
    int m_iFont;
};

class CVolumeCtrlEXUI : public CControlUI {
public:
    CVolumeCtrlEXUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void SetEnabled(bool bEnable = true) override;
    bool Activate() override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(HDC hDC) override;

    // What the volume bindings read and write: stored as given (the bindings
    // keep them in range), the level with a repaint.
    int GetValue() const { return m_nLevel; }
    void SetValue(int level);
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
    void ChangeLevel(int level);

    UINT m_uButtonState;
    int m_nLevel;
    int m_nShowText;
    int m_nShowDB;
    int m_nMin;
    int m_nMax;
    UINT m_uMoveCount;
    CDuiString m_sImage;
    POINT m_ptLastDrag;
    POINT m_ptLastMouse;
    DWORD m_dwTextColor;
    DWORD m_dwPointerColor;
    int m_nPointerSize;
    int m_iFont;
};
