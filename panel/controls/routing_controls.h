// The routing view's controls. A source is an end point, a destination a
// node box, and each connection a node inside the destination's box. The
// controls only follow the mouse and report drags ("dragbegin", "draging",
// "dragend"), hovering ("highlight"), level changes ("mixerchanged") and
// removals ("removenode"); the main window decides what they mean. A drag
// whose window lost the mouse capture ends with "dragend" while the sender
// still reports IsDragging(): a drag without a drop.
#pragma once

#include <UIlib.h>

#include <vector>

class CEndPointUI : public CLabelUI {
public:
    CEndPointUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoEvent(TEventUI& event) override;
    void PaintBorder(HDC hDC) override;

    int GetGroup() const { return m_iGroup; }
    void SetGroup(int group) { m_iGroup = group; }
    int GetChannel() const { return m_iChannel; }
    void SetChannel(int channel) { m_iChannel = channel; }
    bool IsHighlight() const { return m_bHighlight; }
    // Repaints when the flag changes.
    void SetHighlight(bool highlight);
    bool IsDragging() const { return m_bDragging; }

protected:
    bool m_bHighlight;
    UINT m_uButtonState;
    int m_iGroup;
    int m_iChannel;
    bool m_bDragging;
};

class CNodeUI;

// Holds the nodes of one destination. With more than 7 nodes, the nodes of
// the first nine sources are shown at three quarters of their width.
class CNodeBoxUI : public CHorizontalLayoutUI {
public:
    CNodeBoxUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoEvent(TEventUI& event) override;

    bool Add(CControlUI* pControl) override;
    bool AddAt(CControlUI* pControl, int iIndex) override;
    bool Remove(CControlUI* pControl) override;
    bool RemoveAt(int iIndex) override;

    int GetChannel() const { return m_iChannel; }
    void SetChannel(int channel) { m_iChannel = channel; }
    int GetType() const { return m_iType; }
    void SetType(int type) { m_iType = type; }

protected:
    void NarrowNodes();
    void RestoreNodes();

    int m_iChannel;
    int m_iType;
    UINT m_uButtonState;
};

class CNodeUI : public CLabelUI {
public:
    CNodeUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void DoEvent(TEventUI& event) override;
    // The base width; applied as the fixed width when it is not negative.
    void SetFixedWidth(int cx) override;

    int GetBaseWidth() const { return m_nBaseWidth; }
    int GetLevel() const { return m_nLevel; }
    void SetLevel(int level) { m_nLevel = level; }
    int GetColumn() const { return m_iColumn; }
    void SetColumn(int column) { m_iColumn = column; }
    int GetRow() const { return m_iRow; }
    void SetRow(int row) { m_iRow = row; }
    int GetGroup() const { return m_iGroup; }
    void SetGroup(int group) { m_iGroup = group; }
    bool IsDragging() const { return m_bDragging; }

protected:
    WPARAM Cell() const { return static_cast<WPARAM>((m_iColumn << 8) | m_iRow); }

    int m_nLevel;
    int m_iColumn;
    int m_iRow;
    int m_iGroup;
    int m_nBaseWidth;
    UINT m_uButtonState;
    bool m_bDragging;
    POINT m_ptLastMouse;
};

// A passive surface of the routing view: outlines connection rectangles.
class CConnectLinesUI : public CControlUI {
public:
    struct Connection {
        int centreX, centreY, left, top, right, bottom;
    };

    CConnectLinesUI();

    LPCTSTR GetClass() const override;
    LPVOID GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(HDC hDC) override;

    int GetChd() const { return m_iChd; }
    int GetGrd() const { return m_iGrd; }
    int GetCld() const { return m_iCld; }
    int GetWid() const { return m_iWid; }

protected:
    std::vector<Connection> m_aSources;
    std::vector<Connection> m_aTargets;
    int m_iChd;
    int m_iGrd;
    int m_iCld;
    int m_iWid;
    POINT m_ptLastMouse;
};
