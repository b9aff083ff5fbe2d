// The level meter: a progress control whose fore image is cut to the value
// (not stretched), with a highlight outline the main window switches on for
// the meters of the crosspoint under the mouse.
#pragma once

#include <UIlib.h>

class CLevelMeterUI : public CProgressUI {
public:
    CLevelMeterUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;

    int GetForeImageWidth() const { return m_nForeImageWidth; }
    void SetForeImageWidth(int width) { m_nForeImageWidth = width; }
    int GetForeImageHeight() const { return m_nForeImageHeight; }
    void SetForeImageHeight(int height) { m_nForeImageHeight = height; }

    bool IsHighlight() const { return m_bHighlight; }
    // Repaints when the flag changes.
    void SetHighlight(bool highlight);

    void PaintStatusImage(HDC hDC) override;
    void PaintBorder(HDC hDC) override;

protected:
    int m_nForeImageWidth;
    int m_nForeImageHeight;
    bool m_bHighlight;
};
