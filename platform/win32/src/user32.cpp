// user32 of the stand-in: window classes, windows that are never shown,
// their procedures and data, posted messages and the message loop, and
// device-change notification.
//
// Everything but the waits stays in the process: each thread that owns
// windows has a queue of posted messages here. GetMessageW takes the first
// message of the calling thread's queue; with none it waits in the machine
// for the thread's message event, which PostMessageW sets (WakeThread) and
// the machine sets when it has device changes for the thread's windows. The
// machine hands those over in the wait's reply; they join the queue in
// order. A WM_DEVICECHANGE lParam points to a copy the stand-in keeps until
// the thread's next GetMessageW.
#include "win32_private.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using win32sim::Op;

namespace win32impl {
namespace {

struct WindowClass {
    std::u16string name;  // as registered
    HINSTANCE instance;
    WNDPROC procedure;
};

struct Window {
    WNDPROC procedure;
    std::u16string className;
    DWORD thread;
    HWND parent;
    LONG_PTR userData = 0;
    bool alive = true;
};

struct Queued {
    MSG msg;
    std::shared_ptr<std::vector<std::uint8_t>> data;  // what lParam points to
};

struct Queue {
    std::deque<Queued> posted;
    bool quit = false;
    int quitCode = 0;
};

struct UserState {
    std::mutex lock;
    std::vector<WindowClass> classes;
    std::map<HWND, Window> windows;  // destroyed ones stay, not alive
    std::map<DWORD, Queue> queues;   // by machine thread id
    std::uintptr_t nextWindow = 0x10010;
    ATOM nextAtom = 0xC000;
};

UserState& U() {
    static auto* u = new UserState;
    return *u;
}

thread_local std::shared_ptr<std::vector<std::uint8_t>> t_current;

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The window if it is alive (lock held).
Window* Live(HWND h) {
    auto it = U().windows.find(h);
    return it != U().windows.end() && it->second.alive ? &it->second : nullptr;
}

bool Matches(const MSG& m, HWND window, UINT low, UINT high) {
    if (window != nullptr && m.hwnd != window) return false;
    if ((low != 0 || high != 0) && (m.message < low || m.message > high)) return false;
    return true;
}

// The device changes of a MessageWait reply, into the calling thread's queue.
void Enqueue(DWORD self, const Reply& r) {
    win32sim::Reader in(r.payload.data(), r.payload.size());
    std::lock_guard<std::mutex> lk(U().lock);
    Queue& q = U().queues[self];
    for (std::uint64_t i = 0; i < r.header.r[0]; ++i) {
        std::vector<std::uint8_t> header;
        std::u16string link;
        win32sim::DeviceMessage m{};
        if (!in.Bytes(&header) || header.size() != sizeof m || !in.Text(&link)) return;
        std::memcpy(&m, header.data(), sizeof m);
        if (m.window == 0) {
            // Broadcast: every top-level window of this thread.
            for (auto& [h, w] : U().windows)
                if (w.alive && w.thread == self && w.parent == nullptr)
                    q.posted.push_back(Queued{MSG{h, WM_DEVICECHANGE, m.wParam, 0, 0, {}, 0}, nullptr});
            continue;
        }
        auto h = reinterpret_cast<HWND>(m.window);
        if (Live(h) == nullptr) continue;
        const std::size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (link.size() + 1) * 2;
        auto data = std::make_shared<std::vector<std::uint8_t>>(std::max(bytes, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)));
        auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(data->data());
        b->dbcc_size = static_cast<DWORD>(bytes);
        b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        b->dbcc_reserved = 0;
        std::memcpy(&b->dbcc_classguid, m.classGuid, sizeof b->dbcc_classguid);
        std::memcpy(b->dbcc_name, link.c_str(), (link.size() + 1) * 2);
        q.posted.push_back(
            Queued{MSG{h, WM_DEVICECHANGE, m.wParam, reinterpret_cast<LPARAM>(data->data()), 0, {}, 0}, data});
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace
}  // namespace win32impl

using namespace win32impl;

extern "C" {

ATOM RegisterClassExW(const WNDCLASSEXW* c) {
    if (c == nullptr || c->cbSize != sizeof(WNDCLASSEXW) || c->lpszClassName == nullptr || c->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string name = FromWide(c->lpszClassName);
    std::lock_guard<std::mutex> lk(U().lock);
    for (const WindowClass& k : U().classes)
        if (SameName(k.name, name) && k.instance == c->hInstance) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    U().classes.push_back(WindowClass{name, c->hInstance, c->lpfnWndProc});
    return U().nextAtom++;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    const std::u16string name = FromWide(className);
    std::lock_guard<std::mutex> lk(U().lock);
    auto& list = U().classes;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!SameName(it->name, name) || it->instance != instance) continue;
        for (auto& [h, w] : U().windows)
            if (w.alive && SameName(w.className, name)) return Fail(ERROR_CLASS_HAS_WINDOWS);
        list.erase(it);
        return TRUE;
    }
    return Fail(ERROR_CLASS_DOES_NOT_EXIST);
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    const std::u16string name = FromWide(className);
    HWND h = nullptr;
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        const WindowClass* found = nullptr;
        for (const WindowClass& k : U().classes)
            if (SameName(k.name, name) && (found == nullptr || k.instance == instance)) found = &k;
        if (found == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (parent != nullptr && Live(parent) == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        procedure = found->procedure;
        h = reinterpret_cast<HWND>(U().nextWindow);
        U().nextWindow += 4;
        U().windows[h] = Window{procedure, found->name, GetCurrentThreadId(), parent};
    }
    CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                     className, exStyle};
    // The messages of creation go to the class's procedure before the
    // caller has the handle (and so before it can set any window data).
    if (procedure(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0) {
        procedure(h, WM_NCDESTROY, 0, 0);
        std::lock_guard<std::mutex> lk(U().lock);
        U().windows[h].alive = false;
        return nullptr;
    }
    if (procedure(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(h);
        return nullptr;
    }
    return h;
}

BOOL DestroyWindow(HWND window) {
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        if (w->thread != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED);
        procedure = w->procedure;
    }
    procedure(window, WM_DESTROY, 0, 0);
    procedure(window, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr) return TRUE;
    w->alive = false;
    auto& posted = U().queues[w->thread].posted;
    for (auto it = posted.begin(); it != posted.end();) it = it->msg.hwnd == window ? posted.erase(it) : std::next(it);
    return TRUE;
}

BOOL IsWindow(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    return Live(window) != nullptr;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    LONG_PTR previous = 0;
    if (index == GWLP_USERDATA) {
        previous = w->userData;
        w->userData = value;
    } else if (index == GWLP_WNDPROC && value != 0) {
        previous = reinterpret_cast<LONG_PTR>(w->procedure);
        w->procedure = reinterpret_cast<WNDPROC>(value);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index == GWLP_USERDATA) return w->userData;
    if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(w->procedure);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    default:
        return 0;
    }
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD target = 0;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        if (window == nullptr) {
            target = GetCurrentThreadId();
        } else {
            Window* w = Live(window);
            if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
            target = w->thread;
        }
        U().queues[target].posted.push_back(Queued{MSG{window, message, wParam, lParam, 0, {}, 0}, nullptr});
    }
    Reply r;
    Call(Op::WakeThread, {target}, &r);
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    std::lock_guard<std::mutex> lk(U().lock);
    Queue& q = U().queues[GetCurrentThreadId()];
    q.quit = true;
    q.quitCode = exitCode;
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const DWORD self = GetCurrentThreadId();
    t_current.reset();  // the last message's lParam data has been handled
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(U().lock);
            if (window != nullptr && Live(window) == nullptr) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return -1;
            }
            Queue& q = U().queues[self];
            for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
                if (!Matches(it->msg, window, filterMin, filterMax)) continue;
                *msg = it->msg;
                t_current = std::move(it->data);
                q.posted.erase(it);
                return TRUE;
            }
            if (q.quit) {
                q.quit = false;
                *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, 0, {}, 0};
                return FALSE;
            }
        }
        Reply r;
        Call(Op::MessageWait, {}, &r);
        Enqueue(self, r);
    }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
    if (msg == nullptr || msg->hwnd == nullptr) return 0;
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(msg->hwnd);
        if (w == nullptr) return 0;
        procedure = w->procedure;
    }
    return procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    if (flags != DEVICE_NOTIFY_WINDOW_HANDLE || filter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* f = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    if (f->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE || f->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    auto window = static_cast<HWND>(recipient);
    DWORD thread = 0;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        thread = w->thread;
    }
    win32sim::Writer wr;
    wr.Bytes(&f->dbcc_classguid, sizeof f->dbcc_classguid);
    Reply r;
    Call(Op::RegisterDeviceNotification, {reinterpret_cast<std::uintptr_t>(window), thread}, wr.Data(), &r);
    if (r.header.error != 0 || r.header.r[0] == 0) {
        SetLastError(r.header.error ? r.header.error : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<HDEVNOTIFY>(r.header.r[0]);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
    Reply r;
    Call(Op::UnregisterDeviceNotification, {reinterpret_cast<std::uintptr_t>(handle)}, &r);
    if (r.header.error != 0) return Fail(r.header.error);
    return TRUE;
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
    std::string line = "MessageBoxW [" + Utf16ToUtf8(FromWide(caption)) + "] " + Utf16ToUtf8(FromWide(text)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return IDOK;
}

}  // extern "C"
