// The group box: a container drawn as a rounded frame with its caption set
// into the top line.
#pragma once

#include <UIlib.h>

class CGroupBoxUI : public CContainerUI {
public:
    CGroupBoxUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    // font, textoffset, textcolor and showhtml; everything else is a plain
    // control's (insets and child padding have no effect on a group box).
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;

    DWORD GetTextColor() const { return m_dwTextColor; }
    int GetFont() const { return m_iFont; }
    int GetTextOffset() const { return m_iTextOffset; }
    bool IsShowHtml() const { return m_bShowHtml; }
    // The caption's size as measured at the last paint.
    SIZE GetTextSize() const { return {m_cxText, m_cyText}; }

    // The caption; the frame follows it in the same paint.
    void PaintText(HDC hDC) override;
    void PaintBorder(HDC hDC) override;

protected:
    DWORD m_dwTextColor;
    int m_iFont;
    int m_iTextOffset;
    bool m_bShowHtml;
    int m_cxText;
    int m_cyText;
};
