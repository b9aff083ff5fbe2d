// The mixer grids: one cell per column and row, each a level from 0 to 100
// shown as the opacity of a cell image. A click switches a cell between 0
// and 100, the wheel moves it by 1; every change is reported as
// "mixerchanged" (wParam (column << 8) | row, lParam the new level).
//
// CMixerMatrixUI is the main window's grid: single-precision hit testing
// with the grid lines left out, hover bands and "highlight" notifications.
// CMixerBoxUI hit-tests in integers and draws its first columns with a
// second image.
#pragma once

#include <UIlib.h>

class CMixerGridBase : public CControlUI {
public:
    static constexpr unsigned kMaxCells = 400;

    void SetEnabled(bool bEnable = true) override;
    bool Activate() override;

    unsigned GetXCount() const { return m_uXCount; }
    unsigned GetYCount() const { return m_uYCount; }
    // Counts above 20 (or negative) are refused and the old one kept.
    bool SetXCount(int count);
    bool SetYCount(int count);

    // The level of a cell; 0 for a column or row outside the grid.
    int GetCellValue(unsigned column, unsigned row) const;
    // Stores a level (no notification, no repaint); outside the grid: nothing.
    void SetCellValue(unsigned column, unsigned row, int level);
    // The cells, index column + row * column count, for the code that reads
    // and writes them as a whole (the settings files).
    int* GetCells() { return m_aCells; }
    const int* GetCells() const { return m_aCells; }

    DWORD GetTextColor() const { return m_dwTextColor; }
    int GetFont() const { return m_iFont; }
    unsigned GetCellWidth() const { return m_uCellWidth; }
    unsigned GetCellHeight() const { return m_uCellHeight; }

protected:
    CMixerGridBase(unsigned columns, unsigned rows);
    ~CMixerGridBase() override;

    // The attributes both grids take; false for a name that is not one.
    bool SetGridAttribute(LPCTSTR pstrName, LPCTSTR pstrValue);
    // The cell under a point, or false for none.
    virtual bool HitTest(POINT pt, unsigned* column, unsigned* row) const = 0;
    void Toggle(POINT pt);
    void Wheel(bool down);
    void SendChanged(unsigned column, unsigned row, int level);
    // The events both grids treat alike; false when the event is not one.
    bool DoCommonEvent(TEventUI& event);
    // Draws the cells with `image(column)` and the level of the hovered cell.
    void PaintCells(HDC hDC, bool matrix);
    virtual CDuiString CellImage(unsigned column) const = 0;

    UINT m_uButtonState;
    unsigned m_uXCount;
    unsigned m_uYCount;
    unsigned m_uCellWidth;
    unsigned m_uCellHeight;
    int m_aCells[kMaxCells];
    POINT m_ptLastMouse;
    DWORD m_dwTextColor;
    int m_iFont;
};

class CMixerMatrixUI : public CMixerGridBase {
public:
    CMixerMatrixUI();
    ~CMixerMatrixUI() override;

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(HDC hDC) override;

    LPCTSTR GetImage() const { return m_sImage.GetData(); }

protected:
    bool HitTest(POINT pt, unsigned* column, unsigned* row) const override;
    CDuiString CellImage(unsigned column) const override { return m_sImage; }
    void PaintBand(HDC hDC, const RECT& rc);

    CDuiString m_sImage;
    HBITMAP m_hBand;  // the 1 x 1 translucent grey of the hover bands, made at the first paint
};

class CMixerBoxUI : public CMixerGridBase {
public:
    CMixerBoxUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(HDC hDC) override;

    unsigned GetHardwareCount() const { return m_uHardwareCount; }

protected:
    bool HitTest(POINT pt, unsigned* column, unsigned* row) const override;
    CDuiString CellImage(unsigned column) const override {
        return column < m_uHardwareCount ? m_sHardwareImage : m_sVirtualImage;
    }

    unsigned m_uHardwareCount;
    CDuiString m_sHardwareImage;
    CDuiString m_sVirtualImage;
};
