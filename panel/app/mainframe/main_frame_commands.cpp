// The main window's clicks, menus and commands.
#include "main_frame.h"

#include "main_frame_internal.h"

#include "menu.h"

using namespace mainframe;

void MainFrame::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    const CDuiString name = msg.pSender->GetName();
    if (OnViewSwitchClick(name)) return;
    if (name.CompareNoCase(u"closebtn") == 0) {
        ::ShowWindow(m_hWnd, SW_HIDE);
    } else if (name.CompareNoCase(u"minbtn") == 0) {
        ::SendMessageW(m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    }
}

LRESULT MainFrame::HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    switch (uMsg) {
    case WM_CLOSE:
        if (exiting_ != 0) return 0;  // the default procedure destroys the window
        ::ShowWindow(m_hWnd, SW_HIDE);
        bHandled = TRUE;
        return 0;
    case MenuClickMessage:
        // The menus' items act here once the commands are part of the window.
        TakeMenuClickName(wParam);
        bHandled = TRUE;
        return 0;
    case kLoadConfigMessage:
        // The pending file is applied once the settings files are part of the
        // window; until then it stays stored for the bind.
        bHandled = TRUE;
        return 0;
    default: return 0;
    }
}
