// CWindowWnd: the window base class, its procedure and its modal loop.
#include "toolkit_private.h"

#include <map>
#include <mutex>

namespace DuiLib {

namespace {

// Wraps a Win32 window in a CWindowWnd object and routes its messages to HandleMessage. A window
// made by Create finds its object through CreateWindowExW's create parameter, which __WndProc
// stores in GWLP_USERDATA at WM_NCCREATE. A window taken over by Subclass is found in a global map
// guarded by g_subclassLock and reaches the object through __ControlProc. Unhandled messages go on
// to m_OldWndProc. At WM_NCDESTROY both paths detach the object, clear m_hWnd and call
// OnFinalMessage last. ShowModal runs its own message loop and keeps the owner disabled while the
// window lives.
std::mutex g_subclassLock;
std::map<HWND, CWindowWnd*>& Subclassed() {
    // Allocated on first use and never deleted, so the map is never destroyed while lookups can
    // still reach it.
    static auto* m = new std::map<HWND, CWindowWnd*>;
    return *m;
}

}  // namespace

// m_OldWndProc starts as DefWindowProcW, so HandleMessage's fallback works for windows made by
// Create.
CWindowWnd::CWindowWnd() : m_hWnd(nullptr), m_OldWndProc(::DefWindowProcW), m_bSubclassed(false), m_nModalResult(0) {}

CWindowWnd::~CWindowWnd() = default;

HWND CWindowWnd::GetHWND() const { return m_hWnd; }
CWindowWnd::operator HWND() const { return m_hWnd; }

LPCTSTR CWindowWnd::GetSuperClassName() const { return nullptr; }
UINT CWindowWnd::GetClassStyle() const { return 0; }

bool CWindowWnd::RegisterWindowClass() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = GetClassStyle();
    wc.lpfnWndProc = CWindowWnd::__WndProc;
    wc.hInstance = CPaintManagerUI::GetInstance();
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = GetWindowClassName();
    // The main window and the dialogs may share one class name.
    return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND CWindowWnd::Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, const RECT rc,
                        HMENU hMenu) {
    // Turns edges into a size: {10,20,110,70} gives a 100x50 window at (10,20).
    return Create(hwndParent, pstrName, dwStyle, dwExStyle, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top,
                  hMenu);
}

HWND CWindowWnd::Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, int x, int y, int cx,
                        int cy, HMENU hMenu) {
    if (!RegisterWindowClass()) return nullptr;
    // Passing this as the create parameter lets __WndProc bind the object, and set m_hWnd, before
    // CreateWindowExW returns. On failure m_hWnd becomes null.
    m_hWnd = ::CreateWindowExW(dwExStyle, GetWindowClassName(), pstrName, dwStyle, x, y, cx, cy, hwndParent, hMenu,
                               CPaintManagerUI::GetInstance(), this);
    return m_hWnd;
}

HWND CWindowWnd::Subclass(HWND hWnd) {
    if (!::IsWindow(hWnd)) return nullptr;
    {
        std::lock_guard<std::mutex> lk(g_subclassLock);
        // The map entry is added before the procedure is swapped, so the first message through
        // __ControlProc already finds this object.
        Subclassed()[hWnd] = this;
    }
    m_OldWndProc =
        reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(__ControlProc)));
    m_bSubclassed = true;
    m_hWnd = hWnd;
    return m_hWnd;
}

void CWindowWnd::Unsubclass() {
    if (!m_bSubclassed) return;
    // The old procedure is put back only on a live window, but the map entry is removed either
    // way.
    if (::IsWindow(m_hWnd)) ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_OldWndProc));
    {
        std::lock_guard<std::mutex> lk(g_subclassLock);
        Subclassed().erase(m_hWnd);
    }
    // After unsubclassing, HandleMessage's fallback becomes DefWindowProcW again.
    m_OldWndProc = ::DefWindowProcW;
    m_bSubclassed = false;
}

void CWindowWnd::ShowWindow(bool bShow, bool bTakeFocus) {
    if (!::IsWindow(m_hWnd)) return;
    ::ShowWindow(m_hWnd, bShow ? (bTakeFocus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE) : SW_HIDE);
}

UINT CWindowWnd::ShowModal() {
    if (!::IsWindow(m_hWnd)) return 0;
    // Kept in a local because m_hWnd is cleared at WM_NCDESTROY, and the loop still needs the
    // handle.
    const HWND self = m_hWnd;
    const HWND owner = ::GetWindow(self, GW_OWNER);
    UINT result = 0;
    ::ShowWindow(self, SW_SHOWNORMAL);
    if (owner != nullptr) ::EnableWindow(owner, FALSE);
    MSG msg{};
    bool quit = false;
    while (::IsWindow(self)) {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        // 0 means WM_QUIT was taken from the queue. A negative value is an error and ends the loop
        // without posting the quit again.
        if (got == 0) {
            quit = true;
            break;
        }
        if (got < 0) break;
        // Only a posted WM_CLOSE passes through this loop, such as the one from Close(nRet), whose
        // wParam becomes the result.
        const bool closing = msg.message == WM_CLOSE && msg.hwnd == self;
        if (closing) {
            // The owner takes over before this window goes.
            result = static_cast<UINT>(msg.wParam);
            if (owner != nullptr) ::EnableWindow(owner, TRUE);
        }
        // The paint manager gets the first look, and true means it has used the message.
        if (!CPaintManagerUI::TranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        // A window that refused to close is still modal.
        if (closing && owner != nullptr && ::IsWindow(self)) ::EnableWindow(owner, FALSE);
    }
    // The owner is enabled again even when the window went away without a queued WM_CLOSE.
    if (owner != nullptr && ::IsWindow(owner)) {
        ::EnableWindow(owner, TRUE);
        ::SetFocus(owner);
    }
    // The program's own loop must see the quit too.
    if (quit) ::PostQuitMessage(static_cast<int>(msg.wParam));
    // 0 unless a WM_CLOSE for this window came through the loop.
    return result;
}

void CWindowWnd::Close(UINT nRet) {
    if (!::IsWindow(m_hWnd)) return;
    ::PostMessageW(m_hWnd, WM_CLOSE, nRet, 0);
}

// Centres on a visible, non-minimised owner, otherwise on the work area, then keeps the window
// inside the work area. With a work area of 0..1920, an owner centred at 1700 and a width of 600,
// x is 1400; 1400+600 passes 1920, so x becomes 1320.
void CWindowWnd::CenterWindow() {
    if (!::IsWindow(m_hWnd)) return;
    RECT dlg{};
    ::GetWindowRect(m_hWnd, &dlg);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ::GetMonitorInfoW(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTONEAREST), &mi);
    const RECT area = mi.rcWork;
    RECT center = area;
    HWND owner = ::GetWindow(m_hWnd, GW_OWNER);
    if (owner != nullptr && ::IsWindowVisible(owner) && !::IsIconic(owner)) ::GetWindowRect(owner, &center);
    const int w = dlg.right - dlg.left, h = dlg.bottom - dlg.top;
    int x = (center.left + center.right) / 2 - w / 2;
    int y = (center.top + center.bottom) / 2 - h / 2;
    // The right and bottom edges are clamped before the left and top, so a window larger than the
    // work area ends up against its left or top edge.
    if (x + w > area.right) x = area.right - w;
    if (x < area.left) x = area.left;
    if (y + h > area.bottom) y = area.bottom - h;
    if (y < area.top) y = area.top;
    ::SetWindowPos(m_hWnd, nullptr, x, y, -1, -1, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CWindowWnd::SetIcon(UINT) {}

LRESULT CWindowWnd::SendMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageW(m_hWnd, uMsg, wParam, lParam);
}

LRESULT CWindowWnd::PostMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageW(m_hWnd, uMsg, wParam, lParam);
}

void CWindowWnd::ResizeClient(int cx, int cy) {
    RECT rc{};
    if (!::GetClientRect(m_hWnd, &rc)) return;
    // -1 keeps that dimension. GetClientRect gives left and top as 0, so right and bottom are the
    // width and height.
    if (cx != -1) rc.right = cx;
    if (cy != -1) rc.bottom = cy;
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, rc.right - rc.left, rc.bottom - rc.top,
                   SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
}

// Falls back to DefWindowProcW for created windows and to the replaced procedure for subclassed
// ones.
LRESULT CWindowWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return ::CallWindowProcW(m_OldWndProc, m_hWnd, uMsg, wParam, lParam);
}

void CWindowWnd::OnFinalMessage(HWND) {}

LRESULT CWindowWnd::__WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    CWindowWnd* self = nullptr;
    if (uMsg == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        self = static_cast<CWindowWnd*>(cs->lpCreateParams);
        if (self != nullptr) {
            self->m_hWnd = hWnd;
            ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
    } else {
        // Messages sent before WM_NCCREATE find GWLP_USERDATA still zero and go to DefWindowProcW.
        self = reinterpret_cast<CWindowWnd*>(::GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        if (uMsg == WM_NCDESTROY && self != nullptr) {
            // The handler still sees WM_NCDESTROY. The object is then detached so no later message
            // reaches it, and nothing uses self after OnFinalMessage.
            LRESULT r = self->HandleMessage(uMsg, wParam, lParam);
            ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
            if (self->m_bSubclassed) self->Unsubclass();
            self->m_hWnd = nullptr;
            self->OnFinalMessage(hWnd);
            return r;
        }
    }
    if (self != nullptr) return self->HandleMessage(uMsg, wParam, lParam);
    return ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

LRESULT CWindowWnd::__ControlProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    CWindowWnd* self = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_subclassLock);
        auto it = Subclassed().find(hWnd);
        if (it != Subclassed().end()) self = it->second;
    }
    // A window with no map entry gets default handling.
    if (self == nullptr) return ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
    if (uMsg == WM_NCDESTROY) {
        LRESULT r = self->HandleMessage(uMsg, wParam, lParam);
        // The original procedure is put back while the window is still valid during WM_NCDESTROY.
        self->Unsubclass();
        self->m_hWnd = nullptr;
        self->OnFinalMessage(hWnd);
        return r;
    }
    return self->HandleMessage(uMsg, wParam, lParam);
}

}  // namespace DuiLib
