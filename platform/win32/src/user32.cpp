// user32 of the stand-in: window classes, windows and their procedures and
// data, each thread's message queue and the message loop, shown windows with
// input, focus, activation and capture, painting, timers, the one monitor,
// and device-change notification.
//
// Everything but the waits stays in the process. Each thread that owns
// windows has a queue here: sent messages from other threads, then posted
// messages and input in the order they came, then WM_PAINT for a shown
// window with something to paint, then WM_TIMER for a timer that fell due.
// With nothing ready GetMessageW waits in the machine for the thread's
// message event (PostMessageW sets it through WakeThread, the machine sets it
// for device changes and hands them over in the wait's reply), at most until
// the thread's next timer falls due on the machine's clock; with a real X
// display it waits in short slices and reads the display's input between
// them. A process that is not attached to a machine has a clock of its own
// that moves only when a message loop would wait for a timer (or a test
// moves it). SendMessageW to a window of another thread queues the message
// for that thread and waits for its answer, running what other threads send
// to the waiting thread meanwhile.
//
// Windows have no non-client frame: the client area is the window rectangle.
// A top-level window's rectangle is in screen coordinates, a child's in its
// parent's client coordinates. A WM_DEVICECHANGE lParam points to a copy the
// stand-in keeps until the thread's next GetMessageW.
#include "win32_private.h"
#include "win32sim/windowing.h"
#include "window_surface.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using win32sim::Op;

namespace win32impl {
namespace {

// One registered class. CreateWindowExW copies its procedure, style and cursor into each new
// Window, so windows already made keep their copies whatever happens to the class list later.
struct WindowClass {
    std::u16string name;  // as registered
    HINSTANCE instance;
    WNDPROC procedure;
    UINT style;
    HCURSOR cursor;
};

// The whole state of one window, kept in U().windows by handle and read or changed only under
// U().lock. A destroyed window stays in the map with alive false: Live turns it away, and
// PostMessageW can still tell a handle of this process from another program's.
struct Window {
    WNDPROC procedure = nullptr;
    std::u16string className;
    UINT classStyle = 0;
    HCURSOR classCursor = nullptr;
    // The creating thread. Its queue gets the window's posted and sent messages, its focus and
    // activation apply, and DestroyWindow refuses any other thread.
    DWORD thread = 0;
    HWND parent = nullptr;  // WS_CHILD windows
    HWND owner = nullptr;   // top-level windows
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    RECT rect{};  // screen (top level) or the parent's client coordinates (child)
    // The rectangle from before maximising. ShowWindow puts it back when a maximised window is
    // restored.
    RECT restore{};
    // Independent of iconic. A maximised window that is minimised keeps zoomed, so a later restore
    // goes back to the maximised rectangle.
    bool zoomed = false;
    bool iconic = false;
    RECT update{};  // bounding rectangle of the invalid region, client coordinates
    // Set when any invalidation asked for erasing. BeginPaint reports it as fErase and clears it
    // together with the update rectangle.
    bool erase = false;
    // Only stored and handed back, by SetWindowRgn and WindowRegion. Hit testing here uses rect
    // alone.
    HRGN region = nullptr;
    // Set by TrackMouseEvent with TME_LEAVE and cleared when the WM_MOUSELEAVE is posted, so each
    // request yields at most one leave.
    bool trackLeave = false;
    // Counts the caption move loops started by SC_MOVE in DefWindowProcW; tests read it through
    // MoveLoops.
    int moveLoops = 0;
    std::u16string text;
    // Creation sequence taken from nextOrder. Take paints the lowest pending window first, so a
    // parent paints before the children made after it.
    std::uint64_t order = 0;
    bool alive = true;
};

// The answer to a message sent from another thread, which waits for it.
struct SentReply {
    DWORD sender = 0;
    bool done = false;  // under U().lock
    // Set with done, under the lock, by Answer. QueueOwner sets only done, which leaves 0 here.
    LRESULT result = 0;
};

struct Queued {
    MSG msg;
    std::shared_ptr<std::vector<std::uint8_t>> data;  // what lParam points to
    bool input = false;  // raw input: msg.pt is the screen point, resolved when taken
    // The wheel delta of a raw WM_MOUSEWHEEL. ResolveInput puts it in the high word of wParam.
    int wheel = 0;
    bool autoDouble = false;  // a second press on the same spot may become a double click
    std::shared_ptr<SentReply> reply;  // sent from another thread
};

// One SetTimer record. due is in NowMs time; each time Take removes its WM_TIMER, due is set to
// that moment plus elapse.
struct Timer {
    HWND window;
    UINT_PTR id;
    UINT elapse;
    TIMERPROC procedure;
    // The window's thread, or the caller's for a timer without a window. Only that thread's Take
    // and NextTimer look at it.
    DWORD thread;
    std::uint64_t due;
    // Breaks ties between timers due at the same moment: the one set first fires first.
    std::uint64_t order;
};

// Per-thread message state. Every U().queues[thread] access creates one on first use, so a thread
// that never owned a window still gets a queue when it calls in.
struct Queue {
    std::deque<Queued> sent;
    std::deque<Queued> posted;
    bool quit = false;
    int quitCode = 0;
    // Time of the last message Take returned from the posted queue; GetMessageTime answers it.
    DWORD lastTime = 0;
    // Activation and focus are kept per thread, as each thread's queue has its own.
    HWND active = nullptr;
    HWND focus = nullptr;
    bool ended = false;  // the thread has ended: nothing sent to it is answered
};

// All of user32's state, behind one mutex. Helpers marked "lock held" expect the caller to hold
// it. Window procedures are called with it released, since they call back into these functions.
struct UserState {
    std::mutex lock;
    std::condition_variable posted;  // not attached: a post from another thread
    std::vector<WindowClass> classes;
    std::map<HWND, Window> windows;  // destroyed ones stay, not alive
    std::map<DWORD, Queue> queues;   // by thread
    std::vector<HWND> zorder;        // top-level windows, top first
    std::vector<Timer> timers;
    // Handles step by 4 from the value FirstWindowHandle gives; U() replaces this initial value.
    std::uintptr_t nextWindow = 0x10010;
    // Atoms handed out by RegisterClassExW, one more per class. They are not stored with the
    // class: lookups go by name.
    ATOM nextAtom = 0xC000;
    std::uint64_t nextOrder = 1;
    // Ids for timers without a window, one new id per SetTimer call.
    UINT_PTR nextTimerId = 0x7F00;
    // One capture for the process, not one per thread.
    HWND capture = nullptr;
    HCURSOR cursor = nullptr;
    POINT cursorPos{};
    HWND lastDown = nullptr;  // double-click detection
    POINT lastDownPos{};
    std::uint64_t lastDownTime = 0;
    bool haveLastDown = false;
    HWND moving = nullptr;  // a caption press's move loop
    POINT moveFrom{};
    std::uint64_t localClock = 0;  // ms, not attached
    // The default monitor and work area. MonitorAndWork takes their height difference as the
    // taskbar strip: 1080 - 1040 = 40 pixels.
    RECT monitor{0, 0, 1920, 1080};
    RECT work{0, 0, 1920, 1040};
    bool monitorSet = false;  // SetMonitor gave both: the display's size no longer counts
    // Down or up by virtual key. ResolveInput writes it and GetKeyState reads it.
    std::map<int, bool> keys;
    // Set by SetPumpFilter. PumpUntilIdle offers each message to it before dispatching.
    win32sim::PumpFilter pumpFilter = nullptr;
};

// Created on first use and never deleted, so the thread_local QueueOwner destructors that run at
// thread exit still find it.
UserState& U() {
    static auto* u = [] {
        auto* state = new UserState;
        state->nextWindow = FirstWindowHandle();
        return state;
    }();
    return *u;
}

// Keeps alive the data of the message last removed. A WM_DEVICECHANGE lParam stays valid until the
// thread's next GetMessageW resets it; PeekMessageW with PM_REMOVE replaces it too.
thread_local std::shared_ptr<std::vector<std::uint8_t>> t_current;

// The drawing stand-in's window surfaces, found in the process when it is
// there (a program that paints links it; one that never shows a window
// does not have to): without them painting gets no device context.
namespace surfaces {

// dlsym over RTLD_DEFAULT returns null when no loaded object exports the name. Every wrapper below
// checks for that.
template <class F>
F Find(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// Resolved once, on the first A() call, and read without a lock afterwards.
struct Api {
    decltype(&::WindowSurfaceBeginPaint) beginPaint = Find<decltype(beginPaint)>("WindowSurfaceBeginPaint");
    decltype(&::WindowSurfaceEndPaint) endPaint = Find<decltype(endPaint)>("WindowSurfaceEndPaint");
    decltype(&::WindowSurfaceGetDC) getDC = Find<decltype(getDC)>("WindowSurfaceGetDC");
    decltype(&::WindowSurfaceReleaseDC) releaseDC = Find<decltype(releaseDC)>("WindowSurfaceReleaseDC");
    decltype(&::WindowSurfaceResize) resize = Find<decltype(resize)>("WindowSurfaceResize");
    decltype(&::WindowSurfaceShow) show = Find<decltype(show)>("WindowSurfaceShow");
    decltype(&::WindowSurfaceMove) move = Find<decltype(move)>("WindowSurfaceMove");
    decltype(&::WindowSurfaceDestroy) destroy = Find<decltype(destroy)>("WindowSurfaceDestroy");
    decltype(&::WindowSurfaceStack) stack = Find<decltype(stack)>("WindowSurfaceStack");
    decltype(&::WindowSurfaceHasDisplay) hasDisplay = Find<decltype(hasDisplay)>("WindowSurfaceHasDisplay");
    decltype(&::WindowSurfacePollInput) pollInput = Find<decltype(pollInput)>("WindowSurfacePollInput");
    decltype(&::WindowSurfaceCapture) capture = Find<decltype(capture)>("WindowSurfaceCapture");
    decltype(&::WindowSurfaceDisplaySize) displaySize = Find<decltype(displaySize)>("WindowSurfaceDisplaySize");
};

const Api& A() {
    static const Api api;
    return api;
}

// Each wrapper falls back to no device context, FALSE or doing nothing when its function is
// absent, so windows, messages and painting still run without the surfaces.
HDC BeginPaint(HWND w, int cx, int cy, const RECT& dirty) { return A().beginPaint ? A().beginPaint(w, cx, cy, dirty) : nullptr; }
BOOL EndPaint(HWND w, HDC dc) { return A().endPaint ? A().endPaint(w, dc) : FALSE; }
HDC GetDC(HWND w, int cx, int cy) { return A().getDC ? A().getDC(w, cx, cy) : nullptr; }
BOOL ReleaseDC(HWND w, HDC dc) { return A().releaseDC ? A().releaseDC(w, dc) : FALSE; }
void Resize(HWND w, int cx, int cy) {
    if (A().resize) A().resize(w, cx, cy);
}
void Show(HWND w, BOOL visible, const RECT& screen, LPCWSTR title) {
    if (A().show) A().show(w, visible, screen, title);
}
void Move(HWND w, const RECT& screen) {
    if (A().move) A().move(w, screen);
}
void Destroy(HWND w) {
    if (A().destroy) A().destroy(w);
}
// Passes the caller's vector in place; an empty one goes with a count of 0.
void Stack(const std::vector<HWND>& topFirst) {
    if (A().stack) A().stack(topFirst.data(), static_cast<int>(topFirst.size()));
}
bool HasDisplay() { return A().hasDisplay != nullptr && A().hasDisplay(); }
// The display's screen, when a display is in use and says its size.
bool DisplaySize(int* width, int* height) {
    return HasDisplay() && A().displaySize != nullptr && A().displaySize(width, height) && *width > 0 && *height > 0;
}
// Calls sink for each input record the display has; without the surfaces it reports 0 and calls
// nothing.
int PollInput(WindowSurfaceInputSink sink, void* context) { return A().pollInput ? A().pollInput(sink, context) : 0; }
void Capture(HWND w) {
    if (A().capture) A().capture(w);
}

}  // namespace surfaces

// A second press pairs with the first only within this many ms of NowMs; e.g. presses at 1000 and
// 1400 ms pair, at 1000 and 1600 ms do not.
constexpr UINT kDoubleClickMs = 500;
// The longest single wait while a real display is in use, so its input is read at least this
// often.
constexpr std::int64_t kDisplaySliceMs = 10;  // the longest wait for messages with a real display
// Pixels either way between paired presses; e.g. (100,50) and (102,48) pair, (103,50) does not.
constexpr int kDoubleClickSlop = 2;
constexpr unsigned kCursorBase = 0x7C000;  // cursor handles: base + resource id

// The single HMONITOR every monitor query hands out. GetMonitorInfoW accepts only this one.
HMONITOR TheMonitor() { return reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(0x10001)); }


// When GetCurrentThreadId gives 0, the kernel thread id with the 0x40000000 bit set is used
// instead. Wake and WaitForAnswer test that bit to keep such threads off the machine's calls.
DWORD Self() {
    DWORD id = GetCurrentThreadId();
    if (id != 0) return id;
    return 0x40000000u | static_cast<DWORD>(syscall(SYS_gettid));
}

// The machine's tick count when attached. Otherwise localClock, which moves only through
// WaitForMessages, AdvanceClock and MoveClock.
std::uint64_t NowMs() { return Attached() ? GetTickCount64() : U().localClock; }

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Equal length is required, then units compare with only A to Z folded; any other character must
// match exactly.
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The window if it is alive (lock held).
Window* Live(HWND h) {
    if (h == nullptr) return nullptr;
    auto it = U().windows.find(h);
    return it != U().windows.end() && it->second.alive ? &it->second : nullptr;
}

// A null window matches every window, and low = high = 0 means no range; e.g. (WM_TIMER, WM_TIMER)
// passes only timers.
bool Matches(const MSG& m, HWND window, UINT low, UINT high) {
    if (window != nullptr && m.hwnd != window) return false;
    if ((low != 0 || high != 0) && (m.message < low || m.message > high)) return false;
    return true;
}

// Inverted rectangles count as empty as well as zero-sized ones.
bool EmptyRect(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
LONG Width(const RECT& r) { return r.right - r.left; }
LONG Height(const RECT& r) { return r.bottom - r.top; }

// The one monitor and its work area. On a display they are the display's
// screen, less a taskbar's strip at its bottom as the default monitor has,
// so that a maximised window fits the screen a person sees; without one, or
// once the machine has set them, they are as set. Called without U().lock:
// the display answers under a lock of its own.
void MonitorAndWork(RECT* monitor, RECT* work) {
    // The display is asked first, outside U().lock.
    int width = 0, height = 0;
    const bool display = surfaces::DisplaySize(&width, &height);
    std::lock_guard<std::mutex> lk(U().lock);
    if (display && !U().monitorSet) {
        // Keeps the default's strip on a display of any size; e.g. a 2560 x 1440 display gives the
        // work area (0,0,2560,1400).
        const LONG strip = Height(U().monitor) - Height(U().work);
        *monitor = RECT{0, 0, width, height};
        *work = RECT{0, 0, width, height > strip ? height - strip : height};
        return;
    }
    *monitor = U().monitor;
    *work = U().work;
}

RECT ClientOf(const Window& w) { return RECT{0, 0, Width(w.rect), Height(w.rect)}; }

// The screen position of a window's client origin (lock held).
POINT Origin(HWND h) {
    // Adds up the rectangles along the parent chain and stops at the top-level window, whose
    // rectangle is already on screen. E.g. a child at (10,20) in a top-level window at (100,200)
    // has its origin at (110,220). A dead parent ends the walk early.
    POINT p{0, 0};
    for (Window* w = Live(h); w != nullptr; w = Live(w->parent)) {
        p.x += w->rect.left;
        p.y += w->rect.top;
        if (!(w->style & WS_CHILD)) break;
    }
    return p;
}

// Climbs parents while the window is a child with a live parent. Returns the last window reached,
// null only when h itself is dead. Owners are not followed.
HWND RootOf(HWND h) {
    Window* w = Live(h);
    while (w != nullptr && (w->style & WS_CHILD) && Live(w->parent) != nullptr) {
        h = w->parent;
        w = Live(h);
    }
    return w ? h : nullptr;
}

// Every level up to the top-level window must be visible and not minimised. A chain cut off by a
// dead parent counts as not shown.
bool ShownDeep(HWND h) {
    for (Window* w = Live(h); w != nullptr; w = Live(w->parent)) {
        if (!(w->style & WS_VISIBLE) || w->iconic) return false;
        if (!(w->style & WS_CHILD)) return true;
    }
    return false;
}

// Like ShownDeep: a disabled ancestor disables the window, and a broken chain counts as disabled.
bool EnabledDeep(HWND h) {
    for (Window* w = Live(h); w != nullptr; w = Live(w->parent)) {
        if (w->style & WS_DISABLED) return false;
        if (!(w->style & WS_CHILD)) return true;
    }
    return false;
}

// True when top is h itself or one of its parents. Owned windows are not in their owner's subtree.
bool InSubtree(HWND h, HWND top) {
    for (Window* w = Live(h); w != nullptr; h = w->parent, w = Live(h)) {
        if (h == top) return true;
        if (!(w->style & WS_CHILD)) return false;
    }
    return false;
}

// Moves h to the top of zorder, but a window without WS_EX_TOPMOST goes just below the leading
// topmost ones. E.g. with [T1, T2, A, B], T1 and T2 topmost, raising B gives [T1, T2, B, A]. A
// dead h is only removed.
void RaiseLocked(HWND h) {
    auto& z = U().zorder;
    z.erase(std::remove(z.begin(), z.end(), h), z.end());
    Window* w = Live(h);
    if (w == nullptr) return;
    auto at = z.begin();
    if (!(w->exStyle & WS_EX_TOPMOST))
        while (at != z.end() && Live(*at) != nullptr && (Live(*at)->exStyle & WS_EX_TOPMOST)) ++at;
    z.insert(at, h);
}

// Clips the added rectangle to the client area, then grows the update rectangle to the bounding
// box of both. E.g. (0,0,10,10) plus (50,50,60,60) gives (0,0,60,60). A null r means the whole
// client area. A fully clipped rectangle changes nothing, not even erase.
void InvalidateLocked(Window& w, const RECT* r, bool erase) {
    RECT client = ClientOf(w);
    RECT add = r ? *r : client;
    add.left = std::max(add.left, client.left);
    add.top = std::max(add.top, client.top);
    add.right = std::min(add.right, client.right);
    add.bottom = std::min(add.bottom, client.bottom);
    if (EmptyRect(add)) return;
    if (EmptyRect(w.update)) {
        w.update = add;
    } else {
        w.update.left = std::min(w.update.left, add.left);
        w.update.top = std::min(w.update.top, add.top);
        w.update.right = std::max(w.update.right, add.right);
        w.update.bottom = std::max(w.update.bottom, add.bottom);
    }
    w.erase = w.erase || erase;
}

// The deepest shown child of `h` at a point in h's client coordinates.
HWND ChildAt(HWND h, POINT p) {
    // Each pass descends one level and turns the point into the found child's client coordinates,
    // until no shown child contains it.
    for (;;) {
        HWND found = nullptr;
        POINT inner{};
        // The child made last is on top.
        for (auto it = U().windows.rbegin(); it != U().windows.rend(); ++it) {
            const Window& c = it->second;
            if (!c.alive || c.parent != h || !(c.style & WS_CHILD) || !(c.style & WS_VISIBLE)) continue;
            if (p.x >= c.rect.left && p.x < c.rect.right && p.y >= c.rect.top && p.y < c.rect.bottom) {
                found = it->first;
                inner = POINT{p.x - c.rect.left, p.y - c.rect.top};
                break;
            }
        }
        if (found == nullptr) return h;
        h = found;
        p = inner;
    }
}

// The window under a screen point (lock held).
HWND WindowAt(POINT screen) {
    // Walks zorder top first and skips hidden and minimised windows. The first rectangle holding
    // the point is then searched for children. Rectangles are half-open: the right and bottom
    // edges are outside.
    for (HWND h : U().zorder) {
        Window* w = Live(h);
        if (w == nullptr || !(w->style & WS_VISIBLE) || w->iconic) continue;
        if (screen.x < w->rect.left || screen.x >= w->rect.right || screen.y < w->rect.top ||
            screen.y >= w->rect.bottom)
            continue;
        return ChildAt(h, POINT{screen.x - w->rect.left, screen.y - w->rect.top});
    }
    return nullptr;
}

// Read under the lock so that the procedure can then be called with the lock released.
WNDPROC ProcedureOf(HWND h) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(h);
    return w ? w->procedure : nullptr;
}

// Calls the procedure on the current thread, bypassing the queues, even for another thread's
// window. A dead window yields 0.
LRESULT Send(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC p = ProcedureOf(h);
    return p ? p(h, message, wParam, lParam) : 0;
}

// Machine threads get their message event set. Threads with the marker bit, and processes not
// attached, are woken through the condition variable; that wakes every waiter, and each rechecks
// its own state.
void Wake(DWORD target) {
    if (Attached() && (target & 0x40000000u) == 0) {
        Reply r;
        Call(Op::WakeThread, {target}, &r);
    } else {
        U().posted.notify_all();
    }
}

// The device changes of a MessageWait reply, into the calling thread's queue.
void Enqueue(DWORD self, const Reply& r) {
    win32sim::Reader in(r.payload.data(), r.payload.size());
    std::lock_guard<std::mutex> lk(U().lock);
    Queue& q = U().queues[self];
    // r[0] records follow, each a header of bytes and a text. A malformed record ends the parse
    // and drops the rest.
    for (std::uint64_t i = 0; i < r.header.r[0]; ++i) {
        std::vector<std::uint8_t> header;
        std::u16string link;
        win32sim::DeviceMessage m{};
        if (!in.Bytes(&header) || !in.Text(&link)) return;
        if (header.size() != sizeof m && header.size() != sizeof(win32sim::PostedMessage)) return;
        if (header.size() == sizeof(win32sim::PostedMessage)) {
            // Posted by another program to one of this thread's windows.
            win32sim::PostedMessage pm{};
            std::memcpy(&pm, header.data(), sizeof pm);
            auto h = reinterpret_cast<HWND>(pm.window);
            if (Live(h) != nullptr)
                q.posted.push_back(Queued{MSG{h, static_cast<UINT>(pm.message), pm.wParam,
                                              static_cast<LPARAM>(pm.lParam), static_cast<DWORD>(NowMs()),
                                              U().cursorPos, 0},
                                          nullptr});
            continue;
        }
        std::memcpy(&m, header.data(), sizeof m);
        if (m.window == 0) {
            // Broadcast: every top-level window of this thread.
            for (auto& [h, w] : U().windows)
                if (w.alive && w.thread == self && !(w.style & WS_CHILD))
                    q.posted.push_back(Queued{MSG{h, WM_DEVICECHANGE, m.wParam, 0, 0, {}, 0}, nullptr});
            continue;
        }
        auto h = reinterpret_cast<HWND>(m.window);
        if (Live(h) == nullptr) continue;
        // The header up to dbcc_name, then the link and its terminator in UTF-16; e.g. a
        // 40-character link adds 82 bytes. The buffer is at least the struct's size so its fixed
        // fields always fit, while dbcc_size reports the exact size.
        const std::size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (link.size() + 1) * 2;
        auto data = std::make_shared<std::vector<std::uint8_t>>(std::max(bytes, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)));
        auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(data->data());
        b->dbcc_size = static_cast<DWORD>(bytes);
        b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        b->dbcc_reserved = 0;
        std::memcpy(&b->dbcc_classguid, m.classGuid, sizeof b->dbcc_classguid);
        std::memcpy(b->dbcc_name, link.c_str(), (link.size() + 1) * 2);
        // The buffer travels with the message. It moves to t_current when the message is taken,
        // which keeps lParam valid while the message is handled.
        q.posted.push_back(
            Queued{MSG{h, WM_DEVICECHANGE, m.wParam, reinterpret_cast<LPARAM>(data->data()), 0, {}, 0}, data});
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// --- activation and focus ------------------------------------------------------

void Activate(HWND root, bool click);
void SurfaceStack();

// Checks the window under the lock, activates its top-level window if that is not active, then
// swaps the focus. WM_KILLFOCUS goes to the old window, then WM_SETFOCUS to the new one. Another
// thread's window fails with ERROR_INVALID_WINDOW_HANDLE. A window disabled directly or through an
// ancestor gets null and no error.
HWND FocusSet(HWND h) {
    DWORD self = Self();
    HWND old = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Queue& q = U().queues[self];
        old = q.focus;
        if (h != nullptr) {
            Window* w = Live(h);
            if (w == nullptr || w->thread != self) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            if (!EnabledDeep(h)) return nullptr;
        }
    }
    if (h != nullptr) {
        HWND root = nullptr;
        HWND active = nullptr;
        {
            std::lock_guard<std::mutex> lk(U().lock);
            root = RootOf(h);
            active = U().queues[self].active;
        }
        // Activate may set the focus itself (to the root), so old is read again afterwards.
        if (root != active) Activate(root, false);
        std::lock_guard<std::mutex> lk(U().lock);
        old = U().queues[self].focus;
    }
    // Setting the present focus again sends nothing.
    if (old == h) return old;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        U().queues[self].focus = h;
    }
    if (old != nullptr && IsWindow(old)) Send(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(h), 0);
    if (h != nullptr && IsWindow(h)) {
        // The WM_KILLFOCUS handler may have moved the focus; WM_SETFOCUS goes only if h still
        // holds it.
        bool still = false;
        {
            std::lock_guard<std::mutex> lk(U().lock);
            still = U().queues[self].focus == h;
        }
        if (still) Send(h, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    }
    return old;
}

// Raises root even when it is already active and restacks the display. On a change, WM_NCACTIVATE
// and WM_ACTIVATE go to the old window first and to the new one after. If the focus is then not
// inside the new root, the root takes it when enabled. Activating null clears the focus.
void Activate(HWND root, bool click) {
    DWORD self = Self();
    HWND old = nullptr;
    bool focusInside = false;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Queue& q = U().queues[self];
        old = q.active;
        if (root != nullptr) RaiseLocked(root);
        if (old != root) {
            q.active = root;
            focusInside = root != nullptr && q.focus != nullptr && InSubtree(q.focus, root);
        }
    }
    if (root != nullptr) SurfaceStack();
    if (old == root) return;
    if (old != nullptr && IsWindow(old)) {
        Send(old, WM_NCACTIVATE, FALSE, 0);
        Send(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(root));
    }
    if (root != nullptr && IsWindow(root)) {
        Send(root, WM_NCACTIVATE, TRUE, 0);
        Send(root, WM_ACTIVATE, click ? WA_CLICKACTIVE : WA_ACTIVE, reinterpret_cast<LPARAM>(old));
        // The WM_ACTIVATE handler may have set the focus, so this is checked again before the root
        // is focused.
        if (!focusInside) {
            std::lock_guard<std::mutex> lk(U().lock);
            focusInside = U().queues[self].focus != nullptr && InSubtree(U().queues[self].focus, root);
        }
        if (!focusInside && IsWindow(root) && IsWindowEnabled(root)) FocusSet(root);
    } else {
        FocusSet(nullptr);
    }
}

// After `gone` was hidden, disabled or destroyed: the next window to activate.
HWND NextActive(HWND gone) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(gone);
    DWORD self = Self();
    // The owner comes first if it is of this thread, shown, enabled and not minimised.
    if (w != nullptr) {
        Window* o = Live(w->owner);
        if (o != nullptr && o->thread == self && (o->style & WS_VISIBLE) && !(o->style & WS_DISABLED) && !o->iconic)
            return w->owner;
    }
    // Otherwise, the highest window in zorder of this thread that qualifies the same way.
    for (HWND h : U().zorder) {
        Window* c = Live(h);
        if (h == gone || c == nullptr || c->thread != self) continue;
        if ((c->style & WS_VISIBLE) && !(c->style & WS_DISABLED) && !c->iconic) return h;
    }
    return nullptr;
}

// An active top-level window hands activation on to NextActive. A child, or a window that is not
// active, only clears a focus held inside it.
void LoseActivation(HWND h) {
    DWORD self = Self();
    bool wasActive = false;
    bool focusInside = false;
    bool topLevel = false;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Queue& q = U().queues[self];
        wasActive = q.active != nullptr && q.active == RootOf(h);
        focusInside = q.focus != nullptr && InSubtree(q.focus, h);
        topLevel = RootOf(h) == h;
    }
    if (wasActive && topLevel) {
        Activate(NextActive(h), false);
    } else if (focusInside) {
        FocusSet(nullptr);
    }
}

// Ends the capture only when h or one of its children holds it. WM_CAPTURECHANGED goes with a null
// lParam, after the lock is released.
void ReleaseCaptureOf(HWND h) {
    HWND old = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        if (U().capture == nullptr || !InSubtree(U().capture, h)) return;
        old = U().capture;
        U().capture = nullptr;
    }
    surfaces::Capture(nullptr);
    Send(old, WM_CAPTURECHANGED, 0, 0);
}

// --- surfaces --------------------------------------------------------------------

void SurfaceShow(HWND h, bool shown) {
    RECT r{};
    std::u16string title;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(h);
        // Only top-level windows go to the display.
        if (w == nullptr || (w->style & WS_CHILD)) return;
        r = w->rect;
        title = w->text;
    }
    surfaces::Show(h, shown ? TRUE : FALSE, r, title.c_str());
}

void SurfaceMove(HWND h) {
    RECT r{};
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(h);
        // Hidden windows are skipped; ShowWindow passes their rectangle when it shows them.
        if (w == nullptr || (w->style & WS_CHILD) || !(w->style & WS_VISIBLE)) return;
        r = w->rect;
    }
    surfaces::Move(h, r);
}

// The shown top-level windows stacked on the display as they are here, so
// that the one a person sees at a point is the one its input goes to (a
// window newly on the display is put on top of it there, whatever its place
// here, and activation raises only here).
void SurfaceStack() {
    std::vector<HWND> shown;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        for (HWND h : U().zorder) {
            Window* w = Live(h);
            if (w != nullptr && (w->style & WS_VISIBLE) && !w->iconic) shown.push_back(h);
        }
    }
    surfaces::Stack(shown);
}

// --- input -----------------------------------------------------------------------

bool IsMouse(UINT m) { return (m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) || m == WM_MOUSELEAVE; }

// Input into the queue of `thread` (0: the calling thread's); another
// thread is woken for it.
void QueueInput(const MSG& m, int wheel, bool autoDouble, DWORD thread = 0) {
    const DWORD self = Self();
    if (thread == 0) thread = self;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        // Stamped with NowMs when queued. Which window gets it is settled only when the owning
        // thread takes it.
        Queued q{m, nullptr, true, wheel, autoDouble};
        q.msg.time = static_cast<DWORD>(NowMs());
        U().queues[thread].posted.push_back(q);
    }
    // The calling thread is not woken; it sees the input at its next Take.
    if (thread != self) Wake(thread);
}

void PostLeave(HWND tracked) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(tracked);
    // Clearing trackLeave before posting means a second call for the same window posts nothing.
    if (w == nullptr || !w->trackLeave) return;
    w->trackLeave = false;
    // Goes straight to the tracked window's thread's posted queue, without waking that thread.
    U().queues[w->thread].posted.push_back(Queued{MSG{tracked, WM_MOUSELEAVE, 0, 0, 0, {}, 0}, nullptr});
}

// Leave tracking: every tracked window but `now` (and its ancestors) is left.
void LeaveOthers(HWND now) {
    std::vector<HWND> left;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        for (auto& [h, w] : U().windows)
            if (w.alive && w.trackLeave && h != now) left.push_back(h);
    }
    // Gathered under the lock and posted after it, since PostLeave takes the lock itself.
    for (HWND h : left) PostLeave(h);
}

// Turns a raw input record into the message to return; false when it is dropped.
bool ResolveInput(Queued& q, MSG* out) {
    MSG m = q.msg;
    const UINT raw = m.message;
    // Keys go to the focus of the thread taking the record, wherever the pointer is.
    if (raw == WM_KEYDOWN || raw == WM_KEYUP || raw == WM_CHAR) {
        HWND focus = nullptr;
        UINT message = raw;
        LPARAM lParam = raw == WM_KEYUP ? static_cast<LPARAM>(0xC0000001u) : 1;
        {
            std::lock_guard<std::mutex> lk(U().lock);
            const Queue& q = U().queues[Self()];
            focus = q.focus;
            if (raw != WM_CHAR) {
                // A key while Alt is held (Alt itself too, up to its release)
                // is a system key: WM_SYSKEYDOWN/UP with the context bit, to
                // the focus or, with none, to the active window.
                const bool alt = U().keys[VK_MENU] || m.wParam == VK_MENU;
                // Recorded after alt is read, so Alt's own release is still a system key: Alt down
                // then Alt up gives WM_SYSKEYDOWN then WM_SYSKEYUP.
                U().keys[static_cast<int>(m.wParam)] = raw == WM_KEYDOWN;
                // With Control down as well, the key stays an ordinary WM_KEYDOWN or WM_KEYUP.
                if (alt && !U().keys[VK_CONTROL]) {
                    message = raw == WM_KEYDOWN ? WM_SYSKEYDOWN : WM_SYSKEYUP;
                    lParam |= static_cast<LPARAM>(1) << 29;
                    if (focus == nullptr) focus = q.active;
                }
            }
            // A key with no focus to receive it, or a disabled one, is dropped.
            if (focus == nullptr || !EnabledDeep(focus)) return false;
        }
        *out = MSG{focus, message, m.wParam, lParam, m.time, {}, 0};
        return true;
    }
    if (raw == WM_MOUSELEAVE) {
        // The pointer has left the display's windows: every tracked window is left.
        LeaveOthers(nullptr);
        return false;
    }
    POINT screen = m.pt;
    HWND target = nullptr;
    bool captured = false;
    HWND moving = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        U().cursorPos = screen;
        // Buttons and modifiers are read from each mouse record's wParam, so GetKeyState reflects
        // the last record taken.
        U().keys[VK_LBUTTON] = (m.wParam & MK_LBUTTON) != 0 || raw == WM_LBUTTONDOWN || raw == WM_LBUTTONDBLCLK;
        U().keys[VK_RBUTTON] = (m.wParam & MK_RBUTTON) != 0 || raw == WM_RBUTTONDOWN;
        U().keys[VK_SHIFT] = (m.wParam & MK_SHIFT) != 0;
        U().keys[VK_CONTROL] = (m.wParam & MK_CONTROL) != 0;
        moving = Live(U().moving) ? U().moving : nullptr;
        if (moving != nullptr) {
            // The move loop of a caption press takes the mouse until the button is up.
            Window* w = Live(moving);
            // Moves the window by the pointer's travel since the last record. E.g. from moveFrom
            // (100,100), a record at (110,95) shifts it 10 right and 5 up.
            const int dx = screen.x - U().moveFrom.x, dy = screen.y - U().moveFrom.y;
            U().moveFrom = screen;
            RECT r = w->rect;
            // Releasing the button ends the loop, after its own travel is applied.
            if (raw == WM_LBUTTONUP) U().moving = nullptr;
            if (dx == 0 && dy == 0) return false;
            r.left += dx;
            r.right += dx;
            r.top += dy;
            r.bottom += dy;
            w->rect = r;
        }
    }
    // The notices go out after the lock is dropped; the record itself never reaches the program.
    if (moving != nullptr) {
        RECT r{};
        GetWindowRect(moving, &r);
        SurfaceMove(moving);
        Send(moving, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(U().lock);
        // A live capture takes the mouse wherever the pointer is; a capture held by a dead window
        // is ignored.
        if (Live(U().capture) != nullptr) {
            target = U().capture;
            captured = true;
        } else {
            target = WindowAt(screen);
        }
    }
    // Leave tracking is updated only when no window holds the capture.
    if (!captured) LeaveOthers(target);
    if (target == nullptr) return false;
    POINT client{};
    bool enabled = false;
    UINT classStyle = 0;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        POINT o = Origin(target);
        client = POINT{screen.x - o.x, screen.y - o.y};
        enabled = EnabledDeep(target);
        classStyle = Live(target) ? Live(target)->classStyle : 0;
    }
    if (!enabled) return false;  // a disabled window (an owner during a modal loop) gets no input
    const LPARAM screenLp = MAKELPARAM(screen.x, screen.y);
    UINT message = raw;
    LRESULT hit = HTCLIENT;
    // Captured input skips hit testing and counts as client area, so it never turns into a
    // non-client message.
    if (!captured) {
        hit = Send(target, WM_NCHITTEST, 0, screenLp);
        if (!IsWindow(target)) return false;
        if (hit == HTNOWHERE || hit == HTTRANSPARENT || hit == HTERROR) return false;
    }
    // A press first activates the target's top-level window, as a click.
    if (raw == WM_LBUTTONDOWN || raw == WM_LBUTTONDBLCLK || raw == WM_RBUTTONDOWN) {
        HWND root = nullptr;
        bool activeAlready = false;
        {
            std::lock_guard<std::mutex> lk(U().lock);
            root = RootOf(target);
            activeAlready = U().queues[Self()].active == root;
        }
        if (!activeAlready) Activate(root, true);
        // Activation handlers may have destroyed the target.
        if (!IsWindow(target)) return false;
    }
    if (raw == WM_LBUTTONDOWN || raw == WM_LBUTTONDBLCLK) {
        std::lock_guard<std::mutex> lk(U().lock);
        const std::uint64_t now = NowMs();
        bool dbl = raw == WM_LBUTTONDBLCLK;
        // Only a record marked autoDouble pairs with an earlier press. The pair needs the same
        // window, within kDoubleClickMs and within kDoubleClickSlop pixels each way.
        if (!dbl && q.autoDouble && U().haveLastDown && U().lastDown == target && now - U().lastDownTime <= kDoubleClickMs &&
            std::abs(U().lastDownPos.x - screen.x) <= kDoubleClickSlop &&
            std::abs(U().lastDownPos.y - screen.y) <= kDoubleClickSlop)
            dbl = true;
        // A class without CS_DBLCLKS never gets a double click, even an injected WM_LBUTTONDBLCLK;
        // the press is recorded as a plain one instead.
        if (dbl && !(classStyle & CS_DBLCLKS)) dbl = false;
        // A pair clears the record, so a third quick press starts a new pair rather than a second
        // double click.
        if (dbl) {
            U().haveLastDown = false;
            message = WM_LBUTTONDBLCLK;
        } else {
            U().haveLastDown = true;
            U().lastDown = target;
            U().lastDownPos = screen;
            U().lastDownTime = now;
            message = WM_LBUTTONDOWN;
        }
    }
    if (!captured && raw != WM_MOUSEWHEEL) {
        // lParam carries the hit code in its low word and the message in its high word. Not sent
        // for the wheel or for captured input.
        Send(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target), MAKELPARAM(hit, message));
        if (!IsWindow(target)) return false;
    }
    if (raw == WM_MOUSEWHEEL) {
        *out = MSG{target, WM_MOUSEWHEEL, MAKEWPARAM(m.wParam & 0xFFFF, q.wheel), screenLp, m.time, screen, 0};
        return true;
    }
    // A non-client hit becomes a WM_NC message with the hit code in wParam and screen coordinates
    // in lParam. Buttons other than the left are dropped there.
    if (hit != HTCLIENT) {
        UINT nc = 0;
        switch (message) {
        case WM_MOUSEMOVE: nc = WM_NCMOUSEMOVE; break;
        case WM_LBUTTONDOWN: nc = WM_NCLBUTTONDOWN; break;
        case WM_LBUTTONUP: nc = WM_NCLBUTTONUP; break;
        case WM_LBUTTONDBLCLK: nc = (classStyle & CS_DBLCLKS) ? WM_NCLBUTTONDBLCLK : WM_NCLBUTTONDOWN; break;
        default: return false;
        }
        *out = MSG{target, nc, static_cast<WPARAM>(hit), screenLp, m.time, screen, 0};
        return true;
    }
    *out = MSG{target, message, m.wParam, MAKELPARAM(client.x, client.y), m.time, screen, 0};
    return true;
}

// --- the queue ----------------------------------------------------------------

enum class Took { Nothing, Message, Quit };

// Gives a sent message's sender its answer and wakes it.
void Answer(const std::shared_ptr<SentReply>& reply, LRESULT result) {
    // A null reply means there is no waiting sender.
    if (reply == nullptr) return;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        reply->result = result;
        reply->done = true;
    }
    // The sender is woken after the lock is released.
    Wake(reply->sender);
}

// Sent messages from other threads run here, as Windows runs them inside
// the receiving thread's GetMessage (and inside its own SendMessageW while
// that waits for an answer).
void RunSent(DWORD self) {
    for (;;) {
        Queued s;
        {
            std::lock_guard<std::mutex> lk(U().lock);
            Queue& q = U().queues[self];
            // Messages are taken one at a time under the lock, because a handler may send more or
            // queue new ones.
            if (q.sent.empty()) return;
            s = q.sent.front();
            q.sent.pop_front();
        }
        Answer(s.reply, Send(s.msg.hwnd, s.msg.message, s.msg.wParam, s.msg.lParam));
    }
}

// A thread that owns windows: when it ends, what was sent to it and not yet
// handled is answered with 0, and later sends to its windows return 0. (The
// thread has let go of the machine by then: the senders are not woken through
// it, and find their answer after their next slice of waiting.)
struct QueueOwner {
    DWORD thread = 0;
    // Runs at thread exit, as a thread_local destructor. A reply marked done without a result
    // still holds 0.
    ~QueueOwner() {
        std::lock_guard<std::mutex> lk(U().lock);
        Queue& q = U().queues[thread];
        q.ended = true;
        for (const Queued& o : q.sent)
            if (o.reply != nullptr) o.reply->done = true;  // result 0
        q.sent.clear();
        // Wakes every waiter that is not attached; an attached sender finds the answer at the end
        // of its slice.
        U().posted.notify_all();
    }
};
// CreateWindowExW records the creating thread's id here.
thread_local QueueOwner t_queueOwner;

constexpr std::uint64_t kAnswerSliceMs = 100;  // machine time between looks for an orphaned answer

// A thread's wait in SendMessageW until its message is answered; messages
// sent to it meanwhile wake it too.
void WaitForAnswer(DWORD self, const std::shared_ptr<SentReply>& reply) {
    if (Attached() && (self & 0x40000000u) == 0) {
        // The answer sets the thread's message event in the machine.
        Reply r;
        // Returns after one slice at most. SendMessageW's loop then checks done again and runs
        // newly sent messages.
        Call(Op::MessageWait, {1, kAnswerSliceMs}, &r);
        // Device changes that arrive during the wait go into the queue like those of GetMessageW.
        Enqueue(self, r);
        return;
    }
    std::unique_lock<std::mutex> lk(U().lock);
    // Wakes for the answer or for a message sent to this thread, which SendMessageW then runs.
    U().posted.wait(lk, [&] { return reply->done || !U().queues[self].sent.empty(); });
}

// Input of the real-window backend, queued like injected input, for the
// thread of the window it came to (whichever thread looked at the display):
// that thread has the keyboard focus and the window's state, as on Windows,
// where a window's input goes to the thread that made it.
void TakeDisplayInput(const WindowSurfaceInput* in, void*) {
    DWORD owner = 0;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        // A window unknown here leaves owner at 0, which QueueInput reads as the calling thread.
        if (Window* w = Live(in->window)) owner = w->thread;
    }
    switch (in->message) {
    case WM_CLOSE:
        // A close request is posted to the window directly, not queued as input.
        PostMessageW(in->window, WM_CLOSE, 0, 0);
        return;
    case WM_KEYDOWN:
        QueueInput(MSG{nullptr, WM_KEYDOWN, in->wParam, 0, 0, {}, 0}, 0, false, owner);
        return;
    case WM_KEYUP:
        QueueInput(MSG{nullptr, WM_KEYUP, in->wParam, 0, 0, {}, 0}, 0, false, owner);
        return;
    case WM_CHAR:
        // What the key typed, in order after its WM_KEYDOWN.
        QueueInput(MSG{nullptr, WM_CHAR, in->wParam, 0, 0, {}, 0}, 0, false, owner);
        return;
    case WM_MOUSEWHEEL:
        // The low word keeps the keys; the signed high word becomes the wheel delta.
        QueueInput(MSG{nullptr, WM_MOUSEWHEEL, in->wParam & 0xFFFF, 0, 0, POINT{in->x, in->y}, 0},
                   static_cast<short>(HIWORD(in->wParam)), false, owner);
        return;
    default: {
        if (!IsMouse(in->message)) return;
        // Coordinates arrive relative to the window's client area and become screen coordinates.
        // The target is chosen again by hit testing when the record is taken.
        POINT screen{in->x, in->y};
        {
            std::lock_guard<std::mutex> lk(U().lock);
            POINT o = Origin(in->window);
            screen.x += o.x;
            screen.y += o.y;
        }
        QueueInput(MSG{nullptr, in->message, in->wParam, 0, 0, screen, 0}, 0, true, owner);
        return;
    }
    }
}

// One look at the calling thread's queue. Display input is read and sent messages run first, then
// the first posted entry is taken, then paint, then timers. With remove false a message stays
// queued, but raw input is always taken out.
Took Take(MSG* msg, HWND window, UINT low, UINT high, bool remove, bool* dropped) {
    const DWORD self = Self();
    *dropped = false;
    if (surfaces::HasDisplay()) surfaces::PollInput(TakeDisplayInput, nullptr);
    RunSent(self);
    Queued input;
    bool haveInput = false;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Queue& q = U().queues[self];
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
            if (it->input) {
                // With a window or range filter, raw input is passed over and stays queued, since
                // its target is unknown until it is resolved.
                if (window != nullptr || (low != 0 || high != 0)) continue;
                input = *it;
                q.posted.erase(it);
                haveInput = true;
                break;
            }
            if (!Matches(it->msg, window, low, high)) continue;
            *msg = it->msg;
            if (remove) {
                // Moving the data into t_current keeps lParam's buffer alive after the entry is
                // erased.
                t_current = std::move(it->data);
                q.posted.erase(it);
            }
            q.lastTime = msg->time;
            return Took::Message;
        }
        // WM_QUIT comes only when no matching posted message or input is left, and never to a call
        // filtered by window.
        if (!haveInput && q.quit && window == nullptr) {
            if (remove) q.quit = false;
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, 0, {}, 0};
            return Took::Quit;
        }
    }
    if (haveInput) {
        if (ResolveInput(input, msg)) return Took::Message;
        *dropped = true;
        return Took::Nothing;
    }
    std::lock_guard<std::mutex> lk(U().lock);
    // WM_PAINT is made here, not queued, and only for a range that includes it.
    if (low == 0 && high == 0 ? true : (WM_PAINT >= low && WM_PAINT <= high)) {
        // Creation order: parents before their children.
        HWND best = nullptr;
        std::uint64_t bestOrder = 0;
        for (auto& [h, w] : U().windows) {
            if (!w.alive || w.thread != self || EmptyRect(w.update)) continue;
            if (window != nullptr && h != window) continue;
            if (!ShownDeep(h)) continue;
            if (best == nullptr || w.order < bestOrder) {
                best = h;
                bestOrder = w.order;
            }
        }
        if (best != nullptr) {
            *msg = MSG{best, WM_PAINT, 0, 0, static_cast<DWORD>(NowMs()), U().cursorPos, 0};
            return Took::Message;
        }
    }
    if (low == 0 && high == 0 ? true : (WM_TIMER >= low && WM_TIMER <= high)) {
        const std::uint64_t now = NowMs();
        Timer* due = nullptr;
        for (Timer& t : U().timers) {
            if (t.thread != self || t.due > now) continue;
            if (window != nullptr && t.window != window) continue;
            // The earliest due timer comes first; ties go by order.
            if (due == nullptr || t.due < due->due || (t.due == due->due && t.order < due->order)) due = &t;
        }
        if (due != nullptr) {
            *msg = MSG{due->window, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->procedure),
                       static_cast<DWORD>(now), U().cursorPos, 0};
            // Rescheduled from now, not from the old due time. With elapse 100, a timer due at
            // 1000 that is taken at 1250 next falls due at 1350.
            if (remove) due->due = now + due->elapse;
            return Took::Message;
        }
    }
    return Took::Nothing;
}

// The calling thread's next timer, in ms from now; -1 for none.
std::int64_t NextTimer() {
    std::lock_guard<std::mutex> lk(U().lock);
    const DWORD self = Self();
    const std::uint64_t now = NowMs();
    std::int64_t best = -1;
    for (const Timer& t : U().timers) {
        // One already due that the caller's filter left is no reason to wake.
        if (t.thread != self || t.due <= now) continue;
        const auto in = static_cast<std::int64_t>(t.due - now);
        // Already-due timers are skipped, so -1 can come back while one is due and filtered out.
        if (best < 0 || in < best) best = in;
    }
    return best;
}

// Nothing is ready: waits for a message, at most `limitMs` (-1: no limit).
void WaitForMessages(std::int64_t limitMs) {
    const DWORD self = Self();
    if (Attached()) {
        // A real display's input comes from outside the machine, which
        // cannot wake the wait for it: the wait is cut into short slices of
        // machine time and the display read between them.
        if (surfaces::HasDisplay() && (limitMs < 0 || limitMs > kDisplaySliceMs)) limitMs = kDisplaySliceMs;
        Reply r;
        // Without a limit, the machine waits for the message event alone.
        if (limitMs < 0)
            Call(Op::MessageWait, {}, &r);
        else
            Call(Op::MessageWait, {1, static_cast<std::uint64_t>(std::min<std::int64_t>(limitMs, 0x7FFFFFFF))}, &r);
        Enqueue(self, r);
        return;
    }
    if (limitMs >= 0) {
        // The process's own clock: nothing else can happen first.
        std::lock_guard<std::mutex> lk(U().lock);
        // Jumping the clock makes the next timer due, so the next Take finds it at once.
        U().localClock += static_cast<std::uint64_t>(limitMs);
        return;
    }
    std::unique_lock<std::mutex> lk(U().lock);
    auto ready = [&] {
        Queue& q = U().queues[self];
        return !q.posted.empty() || !q.sent.empty() || q.quit;
    };
    if (surfaces::HasDisplay()) {
        // A real display: its input is read between short waits.
        U().posted.wait_for(lk, std::chrono::milliseconds(10), ready);
        return;
    }
    // Thirty seconds with nothing from another thread and no timer is taken as a hang, and the
    // process ends.
    if (!U().posted.wait_for(lk, std::chrono::seconds(30), ready)) {
        lk.unlock();
        FailFast("GetMessageW waits for ever: no message, no timer and no post from another thread", 0xC0000194u);
    }
}

}  // namespace

std::uint64_t LocalClockMs() {
    std::lock_guard<std::mutex> lk(U().lock);
    return U().localClock;
}

}  // namespace win32impl

using namespace win32impl;

// --- harness hooks ------------------------------------------------------------------

namespace win32sim {

// The window's client coordinates become screen coordinates now. The record then takes the
// display's route, but with autoDouble false: only an explicit WM_LBUTTONDBLCLK double-clicks.
void Inject(HWND window, UINT message, int clientX, int clientY, WPARAM keys) {
    if (!IsMouse(message)) return;
    POINT screen{};
    {
        std::lock_guard<std::mutex> lk(U().lock);
        POINT o = Origin(window);
        screen = POINT{o.x + clientX, o.y + clientY};
    }
    QueueInput(MSG{nullptr, message, keys, 0, 0, screen, 0}, 0, false);
}

// Resolved like a display's wheel record: it goes to whatever window is under the point when
// taken.
void InjectWheel(HWND window, int clientX, int clientY, int delta, WPARAM keys) {
    POINT screen{};
    {
        std::lock_guard<std::mutex> lk(U().lock);
        POINT o = Origin(window);
        screen = POINT{o.x + clientX, o.y + clientY};
    }
    QueueInput(MSG{nullptr, WM_MOUSEWHEEL, keys, 0, 0, screen, 0}, delta, false);
}

// Screen coordinates with autoDouble on. The wheel delta matters only for WM_MOUSEWHEEL.
void InjectScreen(UINT message, int screenX, int screenY, WPARAM keys, int wheelDelta) {
    if (!IsMouse(message)) return;
    QueueInput(MSG{nullptr, message, keys, 0, 0, POINT{screenX, screenY}, 0}, wheelDelta, true);
}

// Both records are queued at once; the focus when they are taken decides where they go.
void InjectKey(UINT virtualKey) {
    QueueInput(MSG{nullptr, WM_KEYDOWN, virtualKey, 0, 0, {}, 0}, 0, false);
    QueueInput(MSG{nullptr, WM_KEYUP, virtualKey, 0, 0, {}, 0}, 0, false);
}

// Downs in order, ups in reverse: {Ctrl, Shift, S} queues Ctrl, Shift, S down, then S, Shift, Ctrl
// up.
void InjectChord(const std::vector<UINT>& virtualKeys) {
    for (UINT key : virtualKeys) QueueInput(MSG{nullptr, WM_KEYDOWN, key, 0, 0, {}, 0}, 0, false);
    for (auto it = virtualKeys.rbegin(); it != virtualKeys.rend(); ++it)
        QueueInput(MSG{nullptr, WM_KEYUP, *it, 0, 0, {}, 0}, 0, false);
}

// Dispatches everything ready on the calling thread without waiting and returns how many messages
// were handled. Timers that are not yet due stay where they are.
int PumpUntilIdle() {
    int count = 0;
    MSG msg{};
    for (;;) {
        bool dropped = false;
        Took t = Take(&msg, nullptr, 0, 0, true, &dropped);
        // Take cleared the quit flag; setting it again leaves WM_QUIT for the program's own
        // GetMessageW.
        if (t == Took::Quit) {
            // Left for the program's own loop.
            std::lock_guard<std::mutex> lk(U().lock);
            Queue& q = U().queues[Self()];
            q.quit = true;
            q.quitCode = static_cast<int>(msg.wParam);
            return count;
        }
        if (t == Took::Nothing) {
            // A dropped input record does not mean the queue is idle: look again.
            if (dropped) continue;
            return count;
        }
        PumpFilter filter = nullptr;
        {
            std::lock_guard<std::mutex> lk(U().lock);
            filter = U().pumpFilter;
        }
        // A filter that returns true consumes the message.
        if (filter == nullptr || !filter(&msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Stops a queue that its own handlers keep refilling, such as a WM_PAINT that is never
        // validated.
        if (++count > 1000000) FailFast("PumpUntilIdle: the queue never runs dry", 0xC0000194u);
    }
}

// Moves time forward by ms, stepping to each timer due on the way and pumping after every step.
// From 0, with a 30 ms timer and ms 100, the steps are 30, 30, 30 and 10, and the timer fires at
// 30, 60 and 90.
void AdvanceClock(DWORD ms) {
    const std::uint64_t target = NowMs() + ms;
    for (;;) {
        PumpUntilIdle();
        const std::uint64_t now = NowMs();
        if (now >= target) return;
        std::int64_t next = NextTimer();
        std::int64_t step = static_cast<std::int64_t>(target - now);
        if (next >= 0 && next < step) step = next;
        if (step == 0) step = 1;
        if (Attached()) {
            Reply r;
            Call(Op::MessageWait, {1, static_cast<std::uint64_t>(step)}, &r);
            Enqueue(Self(), r);
        } else {
            std::lock_guard<std::mutex> lk(U().lock);
            U().localClock += static_cast<std::uint64_t>(step);
        }
    }
}

// Moves time without pumping; timers that fall due wait for the next loop. When attached, the
// machine's wait may return early, so it repeats until the tick count reaches the target.
void MoveClock(DWORD ms) {
    if (!Attached()) {
        std::lock_guard<std::mutex> lk(U().lock);
        U().localClock += ms;
        return;
    }
    const std::uint64_t target = NowMs() + ms;
    for (std::uint64_t now = NowMs(); now < target; now = NowMs()) {
        Reply r;
        Call(Op::MessageWait, {1, target - now}, &r);
        Enqueue(Self(), r);
    }
}

std::uint64_t ClockMs() { return NowMs(); }

// Sends WM_PAINT directly, outside the queue. force makes the whole window invalid with erase and
// paints even a hidden window.
void PumpPaint(HWND window, bool force) {
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return;
        if (force) {
            InvalidateLocked(*w, nullptr, true);
        } else if (EmptyRect(w->update) || !ShownDeep(window)) {
            return;
        }
    }
    Send(window, WM_PAINT, 0, 0);
}

void SetPumpFilter(PumpFilter filter) {
    std::lock_guard<std::mutex> lk(U().lock);
    U().pumpFilter = filter;
}

// After this, MonitorAndWork ignores the display's size.
void SetMonitor(const RECT& monitor, const RECT& workArea) {
    std::lock_guard<std::mutex> lk(U().lock);
    U().monitor = monitor;
    U().work = workArea;
    U().monitorSet = true;
}

// The resource id of the cursor last set, or 0 when it did not come from LoadCursorW.
unsigned CursorId() {
    std::lock_guard<std::mutex> lk(U().lock);
    auto v = reinterpret_cast<std::uintptr_t>(U().cursor);
    return v > kCursorBase ? static_cast<unsigned>(v - kCursorBase) : 0;
}

HRGN WindowRegion(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    return w ? w->region : nullptr;
}

bool IsTopmost(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    return w != nullptr && (w->exStyle & WS_EX_TOPMOST) != 0;
}

RECT UpdateRect(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    return w ? w->update : RECT{};
}

int MoveLoops(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    return w ? w->moveLoops : 0;
}

// Top first, with dead windows left out.
std::vector<HWND> ZOrder() {
    std::lock_guard<std::mutex> lk(U().lock);
    std::vector<HWND> out;
    for (HWND h : U().zorder)
        if (Live(h) != nullptr) out.push_back(h);
    return out;
}

}  // namespace win32sim

extern "C" {

ATOM RegisterClassExW(const WNDCLASSEXW* c) {
    // Duplicates are judged by name, ignoring ASCII case, together with the instance: the same
    // name under another instance is a separate class.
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
    U().classes.push_back(WindowClass{name, c->hInstance, c->lpfnWndProc, c->style, c->hCursor});
    return U().nextAtom++;
}

ATOM RegisterClassW(const WNDCLASSW* c) {
    if (c == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Only the procedure, style, cursor, name and instance are kept; RegisterClassExW ignores the
    // other fields.
    WNDCLASSEXW x{sizeof(WNDCLASSEXW), c->style, c->lpfnWndProc, c->cbClsExtra, c->cbWndExtra, c->hInstance,
                  c->hIcon, c->hCursor, c->hbrBackground, c->lpszMenuName, c->lpszClassName, nullptr};
    return RegisterClassExW(&x);
}

// Refused while any live window has that class name, whichever instance it was made from.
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
    // CW_USEDEFAULT in x sets both x and y to 0; in width it sets both sizes to 0.
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) width = height = 0;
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
        if ((style & WS_CHILD) && parent == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        procedure = found->procedure;
        // Handles are never reused, since nextWindow only grows.
        h = reinterpret_cast<HWND>(U().nextWindow);
        U().nextWindow += 4;
        Window w;
        w.procedure = procedure;
        w.className = found->name;
        w.classStyle = found->style;
        w.classCursor = found->cursor;
        w.thread = Self();
        t_queueOwner.thread = w.thread;
        if (style & WS_CHILD)
            w.parent = parent;
        else
            w.owner = parent ? RootOf(parent) : nullptr;  // the owner is always a top-level window
        // Created hidden whatever the style. WS_VISIBLE is applied by ShowWindow at the end, after
        // WM_CREATE, WM_SIZE and WM_MOVE.
        w.style = style & ~static_cast<DWORD>(WS_VISIBLE);
        w.exStyle = exStyle;
        // The menu argument serves as a child's id; a top-level window keeps 0.
        w.id = (style & WS_CHILD) ? reinterpret_cast<LONG_PTR>(menu) : 0;
        w.rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
        w.text = FromWide(windowName);
        w.order = U().nextOrder++;
        U().windows[h] = w;
        if (!(style & WS_CHILD)) {
            U().zorder.push_back(h);
            // Appended, then raised, so a new window goes to the top of its topmost or normal
            // band.
            RaiseLocked(h);
        }
    }
    if (!(style & WS_CHILD)) NoteTopLevelWindow(h, Self(), name, FromWide(windowName), true);
    CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                     className, exStyle};
    // The messages of creation go to the class's procedure before the
    // caller has the handle (and so before it can set any window data).
    if (procedure(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0) {
        // A refused WM_NCCREATE still gets WM_NCDESTROY. The window dies without WM_DESTROY and
        // without entering DestroyWindow.
        procedure(h, WM_NCDESTROY, 0, 0);
        {
            std::lock_guard<std::mutex> lk(U().lock);
            U().windows[h].alive = false;
        }
        if (!(style & WS_CHILD)) NoteTopLevelWindow(h, Self(), u"", u"", false);
        return nullptr;
    }
    if (Send(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        // A WM_CREATE answer of -1 takes the full destruction path, with WM_DESTROY and
        // WM_NCDESTROY.
        DestroyWindow(h);
        return nullptr;
    }
    // The WM_CREATE handler may have destroyed the window itself.
    if (!IsWindow(h)) return nullptr;
    RECT r{};
    GetWindowRect(h, &r);
    Send(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(Width(r), Height(r)));
    Send(h, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
    if ((style & WS_VISIBLE) && IsWindow(h)) ShowWindow(h, SW_SHOW);
    return IsWindow(h) ? h : nullptr;
}

// The order is: owned windows, hiding, capture and activation, WM_DESTROY, the children, then
// WM_NCDESTROY. Only after all that is the window marked dead and its posted messages, timers and
// stacking removed. Another thread's window is refused.
BOOL DestroyWindow(HWND window) {
    WNDPROC procedure = nullptr;
    bool topLevel = false;
    std::vector<HWND> owned, children;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        if (w->thread != Self()) return Fail(ERROR_ACCESS_DENIED);
        for (auto& [h, c] : U().windows) {
            if (!c.alive) continue;
            // The lists are taken once, so windows made during destruction are not in them.
            if (c.owner == window && !(c.style & WS_CHILD)) owned.push_back(h);
            if (c.parent == window && (c.style & WS_CHILD)) children.push_back(h);
        }
    }
    // Owned windows go first, then the window leaves the screen.
    for (HWND h : owned)
        if (IsWindow(h)) DestroyWindow(h);
    // Destroying an owned window may have destroyed this one.
    if (!IsWindow(window)) return TRUE;
    if (IsWindowVisible(window)) ShowWindow(window, SW_HIDE);
    ReleaseCaptureOf(window);
    LoseActivation(window);
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return TRUE;
        procedure = w->procedure;
        Queue& q = U().queues[w->thread];
        if (q.focus != nullptr && InSubtree(q.focus, window)) q.focus = nullptr;
        if (q.active == window) q.active = nullptr;
    }
    procedure(window, WM_DESTROY, 0, 0);
    for (HWND h : children)
        if (IsWindow(h)) DestroyWindow(h);
    // Read again, since WM_DESTROY may have replaced the procedure.
    procedure = ProcedureOf(window);
    if (procedure != nullptr) procedure(window, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return TRUE;
        w->alive = false;
        topLevel = !(w->style & WS_CHILD);
        auto& posted = U().queues[w->thread].posted;
        // Raw input records stay: they have no window until they are resolved.
        for (auto it = posted.begin(); it != posted.end();)
            it = (!it->input && it->msg.hwnd == window) ? posted.erase(it) : std::next(it);
        auto& t = U().timers;
        t.erase(std::remove_if(t.begin(), t.end(), [&](const Timer& x) { return x.window == window; }), t.end());
        auto& z = U().zorder;
        z.erase(std::remove(z.begin(), z.end(), window), z.end());
        if (U().moving == window) U().moving = nullptr;
        if (U().lastDown == window) U().haveLastDown = false;
    }
    if (topLevel) NoteTopLevelWindow(window, Self(), u"", u"", false);
    surfaces::Destroy(window);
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
    // Cleared so that a previous value of 0 can be told apart from failure.
    SetLastError(ERROR_SUCCESS);
    LONG_PTR previous = 0;
    switch (index) {
    case GWLP_USERDATA:
        previous = w->userData;
        w->userData = value;
        break;
    case GWLP_WNDPROC:
        previous = reinterpret_cast<LONG_PTR>(w->procedure);
        // A value of 0 leaves the procedure unchanged but still reports the old one.
        if (value != 0) w->procedure = reinterpret_cast<WNDPROC>(value);
        break;
    case GWL_STYLE:
        // WS_VISIBLE and WS_DISABLED follow ShowWindow and EnableWindow only.
        previous = w->style;
        w->style = (static_cast<DWORD>(value) & ~static_cast<DWORD>(WS_VISIBLE | WS_DISABLED)) |
                   (w->style & (WS_VISIBLE | WS_DISABLED));
        break;
    case GWL_EXSTYLE:
        previous = w->exStyle;
        w->exStyle = static_cast<DWORD>(value);
        break;
    case GWLP_ID:
        previous = w->id;
        w->id = value;
        break;
    case GWLP_HWNDPARENT:
        previous = reinterpret_cast<LONG_PTR>(w->owner);
        // The owner becomes the root of value. A child's owner is left alone, though the old owner
        // is still returned.
        if (!(w->style & WS_CHILD)) w->owner = RootOf(reinterpret_cast<HWND>(value));
        break;
    default:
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
    switch (index) {
    case GWLP_USERDATA: return w->userData;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->procedure);
    case GWL_STYLE: return w->style;
    case GWL_EXSTYLE: return w->exStyle;
    case GWLP_ID: return w->id;
    // A child answers its parent, a top-level window its owner.
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
}

LONG GetWindowLongW(HWND window, int index) { return static_cast<LONG>(GetWindowLongPtrW(window, index)); }

LONG SetWindowLongW(HWND window, int index, LONG value) {
    if (index == GWL_STYLE || index == GWL_EXSTYLE)
        return static_cast<LONG>(SetWindowLongPtrW(window, index, static_cast<LONG_PTR>(static_cast<DWORD>(value))));
    return static_cast<LONG>(SetWindowLongPtrW(window, index, value));
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    std::u16string className;
    DWORD thread = 0;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        w->text = FromWide(text);
        // Only top-level windows' titles are passed on to NoteTopLevelWindow.
        if (w->style & WS_CHILD) return TRUE;
        className = w->className;
        thread = w->thread;
    }
    NoteTopLevelWindow(window, thread, className, FromWide(text), true);
    return TRUE;
}

int GetWindowTextW(HWND window, LPWSTR text, int size) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr || text == nullptr || size <= 0) return 0;
    // Copies at most size - 1 units and terminates: text "Hello" with size 4 gives "Hel" and
    // returns 3.
    const int n = static_cast<int>(std::min<std::size_t>(w->text.size(), static_cast<std::size_t>(size - 1)));
    std::memcpy(text, w->text.data(), static_cast<std::size_t>(n) * sizeof(WCHAR));
    text[n] = 0;
    return n;
}

LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return procedure ? procedure(window, message, wParam, lParam) : 0;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // Validates the window, so a procedure that leaves painting to this gets no repeated
        // WM_PAINT.
        BeginPaint(window, &ps);
        EndPaint(window, &ps);
        return 0;
    }
    case WM_ERASEBKGND:
        return 1;
    case WM_NCHITTEST: {
        RECT r{};
        GetWindowRect(window, &r);
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // With no frame, inside the window rectangle is client area. Nothing here returns
        // HTCAPTION, so the caption cases below need a procedure that answers it.
        return PtInRect(&r, p) ? HTCLIENT : HTNOWHERE;
    }
    case WM_SETCURSOR: {
        HCURSOR cursor = nullptr;
        {
            std::lock_guard<std::mutex> lk(U().lock);
            Window* w = Live(window);
            if (w != nullptr) cursor = w->classCursor;
        }
        // Sets the class cursor only over client area, and returns FALSE so parents may still
        // choose.
        if (LOWORD(lParam) == HTCLIENT && cursor != nullptr) SetCursor(cursor);
        return FALSE;
    }
    case WM_NCLBUTTONDOWN:
        // Starts the move loop through WM_SYSCOMMAND, where a procedure can intercept SC_MOVE.
        if (wParam == HTCAPTION) SendMessageW(window, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lParam);
        return 0;
    case WM_NCLBUTTONDBLCLK:
        if (wParam == HTCAPTION && (GetWindowLongW(window, GWL_STYLE) & WS_MAXIMIZEBOX))
            SendMessageW(window, WM_SYSCOMMAND, IsZoomed(window) ? SC_RESTORE : SC_MAXIMIZE, lParam);
        return 0;
    case WM_SYSKEYDOWN:
        // Alt+F4 closes the window the keyboard is in, through its system command.
        if (wParam == VK_F4 && (lParam & (static_cast<LPARAM>(1) << 29)) != 0) {
            HWND root = GetAncestor(window, GA_ROOT);
            SendMessageW(root != nullptr ? root : window, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of wParam are masked off, so SC_MOVE | HTCAPTION above still reads as
        // SC_MOVE.
        switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessageW(window, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(window, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(window, SW_MAXIMIZE); break;
        case SC_RESTORE: ShowWindow(window, SW_RESTORE); break;
        case SC_MOVE: {
            std::lock_guard<std::mutex> lk(U().lock);
            Window* w = Live(window);
            // A maximised window does not move. Otherwise ResolveInput drags it from the cursor's
            // present position until the button is released.
            if (w != nullptr && !w->zoomed) {
                ++w->moveLoops;
                U().moving = window;
                U().moveFrom = U().cursorPos;
            }
            break;
        }
        default: break;
        }
        return 0;
    case WM_MOUSEACTIVATE:
        return 1;  // MA_ACTIVATE
    default:
        return 0;
    }
}

// A window of another thread: the message waits in that thread's queue until
// it takes it, and the sender waits for the answer, handling what other
// threads send to it meanwhile (two threads may send to each other).
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const DWORD self = Self();
    DWORD target = 0;
    auto reply = std::make_shared<SentReply>();
    reply->sender = self;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        target = w->thread;
        if (target != self) {
            // A thread that has ended answers nothing: 0 at once.
            if (U().queues[target].ended) return 0;
            Queued q{MSG{window, message, wParam, lParam, 0, {}, 0}, nullptr};
            q.reply = reply;
            U().queues[target].sent.push_back(q);
        }
    }
    // The same thread's window is called directly, as Windows does.
    if (target == self) return Send(window, message, wParam, lParam);
    Wake(target);
    for (;;) {
        // Runs what is sent to this thread first, so two threads sending to each other do not both
        // wait for ever.
        RunSent(self);
        {
            std::lock_guard<std::mutex> lk(U().lock);
            if (reply->done) return reply->result;
        }
        WaitForAnswer(self, reply);
    }
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD target = 0;
    bool other = false;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        if (window == nullptr) {
            target = Self();
        } else {
            Window* w = Live(window);
            if (w == nullptr && U().windows.count(window) == 0) other = true;  // another program's
            else if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
            else target = w->thread;
        }
        if (!other)
            U().queues[target].posted.push_back(
                Queued{MSG{window, message, wParam, lParam, static_cast<DWORD>(NowMs()), U().cursorPos, 0}, nullptr});
    }
    if (other) return PostToOtherProcess(window, message, wParam, lParam);
    // A post to the calling thread needs no wake unless attached, when the machine's message event
    // is set as well.
    if (target != Self() || Attached()) Wake(target);
    return TRUE;
}

// Sets a flag, not a queue entry. Repeated calls keep the last code, and Take returns WM_QUIT only
// after the matching posted messages.
void PostQuitMessage(int exitCode) {
    std::lock_guard<std::mutex> lk(U().lock);
    Queue& q = U().queues[Self()];
    q.quit = true;
    q.quitCode = exitCode;
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    t_current.reset();  // the last message's lParam data has been handled
    for (;;) {
        // Each pass checks the window again, so a wait filtered on a window that gets destroyed
        // ends with -1.
        if (window != nullptr && !IsWindow(window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        bool dropped = false;
        Took t = Take(msg, window, filterMin, filterMax, true, &dropped);
        if (t == Took::Message) return TRUE;
        if (t == Took::Quit) return FALSE;
        if (dropped) continue;
        // Waits at most until the next timer; NextTimer's -1 means no limit.
        WaitForMessages(NextTimer());
    }
}

// Never waits. Dropped input records are passed over by looking again.
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (msg == nullptr) return FALSE;
    for (;;) {
        bool dropped = false;
        Took t = Take(msg, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, &dropped);
        if (t != Took::Nothing) return TRUE;
        if (!dropped) return FALSE;
    }
}

DWORD GetMessageTime() {
    std::lock_guard<std::mutex> lk(U().lock);
    return U().queues[Self()].lastTime;
}

// Produces nothing: WM_CHAR arrives as its own input record.
BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
    if (msg == nullptr) return 0;
    // A timer procedure runs only while its timer still exists, so a WM_TIMER taken before
    // KillTimer calls nothing.
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        auto procedure = reinterpret_cast<TIMERPROC>(msg->lParam);
        bool live = false;
        {
            std::lock_guard<std::mutex> lk(U().lock);
            for (const Timer& t : U().timers)
                if (t.window == msg->hwnd && t.id == msg->wParam && t.procedure == procedure) live = true;
        }
        // The procedure's time argument is the current NowMs, not the message's time.
        if (live) procedure(msg->hwnd, WM_TIMER, msg->wParam, static_cast<DWORD>(NowMs()));
        return 0;
    }
    if (msg->hwnd == nullptr) return 0;
    WNDPROC procedure = ProcedureOf(msg->hwnd);
    if (procedure == nullptr) return 0;
    return procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// --- showing, enabling, activation ---------------------------------------------------

// The maximised rectangle of a top-level window: the work area unless the
// window answers WM_GETMINMAXINFO otherwise (a position relative to the
// monitor's corner).
static RECT MaximisedRect(HWND window) {
    RECT monitor{}, work{};
    MonitorAndWork(&monitor, &work);
    MINMAXINFO info{};
    info.ptMaxSize = POINT{Width(work), Height(work)};
    // Relative to the monitor's corner: with the default monitor and work area this is (0,0), with
    // a size of 1920 x 1040.
    info.ptMaxPosition = POINT{work.left - monitor.left, work.top - monitor.top};
    info.ptMaxTrackSize = POINT{Width(monitor), Height(monitor)};
    Send(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    const LONG left = monitor.left + info.ptMaxPosition.x, top = monitor.top + info.ptMaxPosition.y;
    return RECT{left, top, left + info.ptMaxSize.x, top + info.ptMaxSize.y};
}

// The states of a top-level window: normal, maximised (the rectangle of
// WM_GETMINMAXINFO, the normal one kept to restore) and minimised (off the
// display, its rectangle kept; it restores to the state it was minimised
// from). SW_SHOW and SW_SHOWNA show a window in the state it is in, a
// minimised one stays minimised.
BOOL ShowWindow(HWND window, int command) {
    bool maximise = false, restore = false, minimise = false;
    // Other commands, SW_SHOW, SW_SHOWNA and SW_HIDE among them, change only visibility.
    switch (command) {
    case SW_MAXIMIZE: maximise = true; break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWNOACTIVATE: restore = true; break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE: minimise = true; break;
    default: break;
    }
    bool needMaximised = false;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        // Maximised anew, or back from minimised to maximised.
        needMaximised = !(w->style & WS_CHILD) && ((maximise && (!w->zoomed || w->iconic)) ||
                                                    (restore && w->iconic && w->zoomed));
    }
    RECT maximised{};
    // Computed without the lock, because MaximisedRect sends WM_GETMINMAXINFO.
    if (needMaximised) maximised = MaximisedRect(window);
    bool wasVisible = false, wasIconic = false, iconic = false, topLevel = false;
    bool sizeChanged = false, moved = false;
    WPARAM sizeKind = SIZE_RESTORED;
    RECT r{};
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        wasVisible = (w->style & WS_VISIBLE) != 0;
        wasIconic = w->iconic;
        topLevel = !(w->style & WS_CHILD);
        const RECT before = w->rect;
        if (maximise && (!w->zoomed || w->iconic)) {
            // The normal rectangle is saved only when coming from the normal state. Maximising a
            // window that was minimised from maximised keeps the earlier one.
            if (!w->zoomed) w->restore = w->rect;
            w->zoomed = true;
            w->iconic = false;
            if (topLevel) w->rect = maximised;
            sizeChanged = true;
            sizeKind = SIZE_MAXIMIZED;
        } else if (minimise && !w->iconic) {
            w->iconic = true;
            sizeChanged = true;
            sizeKind = SIZE_MINIMIZED;
        } else if (restore && w->iconic) {
            w->iconic = false;
            if (w->zoomed && topLevel) w->rect = maximised;
            sizeChanged = true;
            sizeKind = w->zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED;
        } else if (restore && w->zoomed) {
            w->zoomed = false;
            w->rect = w->restore;
            sizeChanged = true;
        }
        // WS_MINIMIZE and WS_MAXIMIZE mirror iconic and zoomed after every command.
        w->style &= ~static_cast<DWORD>(WS_MINIMIZE | WS_MAXIMIZE);
        if (w->iconic) w->style |= WS_MINIMIZE;
        else if (w->zoomed) w->style |= WS_MAXIMIZE;
        moved = w->rect.left != before.left || w->rect.top != before.top;
        iconic = w->iconic;
        if (command != SW_HIDE) {
            w->style |= WS_VISIBLE;
            // A window newly shown, or newly resized, becomes wholly invalid with erase.
            if (!wasVisible || sizeChanged) InvalidateLocked(*w, nullptr, true);
        } else {
            w->style &= ~static_cast<DWORD>(WS_VISIBLE);
        }
        r = w->rect;
    }
    if (command == SW_HIDE) {
        // Hiding a hidden window sends nothing and returns FALSE.
        if (!wasVisible) return FALSE;
        Send(window, WM_SHOWWINDOW, FALSE, 0);
        ReleaseCaptureOf(window);
        LoseActivation(window);
        SurfaceShow(window, false);
        return TRUE;
    }
    if (!wasVisible) Send(window, WM_SHOWWINDOW, TRUE, 0);
    if (sizeChanged) {
        if (sizeKind != SIZE_MINIMIZED) surfaces::Resize(window, Width(r), Height(r));
        // A minimised window's WM_SIZE carries 0 as its size.
        Send(window, WM_SIZE, sizeKind, sizeKind == SIZE_MINIMIZED ? 0 : MAKELPARAM(Width(r), Height(r)));
    }
    if (moved) Send(window, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
    // On the display only while not minimised, where it is now.
    if (iconic) {
        ReleaseCaptureOf(window);
        if (wasVisible && !wasIconic) SurfaceShow(window, false);
    } else if (!wasVisible || wasIconic) {
        SurfaceShow(window, true);
    } else if (sizeChanged) {
        SurfaceMove(window);
    }
    // SW_MINIMIZE does not activate. Any minimised window hands activation on through
    // LoseActivation instead.
    const bool activate = command != SW_SHOWNA && command != SW_SHOWNOACTIVATE && command != SW_SHOWMINNOACTIVE &&
                          command != SW_MINIMIZE;
    if (topLevel && IsWindow(window)) {
        if (IsIconic(window)) {
            LoseActivation(window);
        } else if (activate) {
            Activate(window, false);
        } else {
            {
                std::lock_guard<std::mutex> lk(U().lock);
                // A non-activating show still raises the window in zorder.
                RaiseLocked(window);
            }
            SurfaceStack();
        }
    }
    // Returns whether the window was visible before.
    return wasVisible ? TRUE : FALSE;
}

// Paints at once with a direct WM_PAINT, outside the queue, and only when something is invalid and
// the window is shown.
BOOL UpdateWindow(HWND window) {
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        if (EmptyRect(w->update) || !ShownDeep(window)) return TRUE;
    }
    Send(window, WM_PAINT, 0, 0);
    return TRUE;
}

// Unlike ShownDeep, a minimised window counts as visible.
BOOL IsWindowVisible(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    for (Window* w = Live(window); w != nullptr; w = Live(w->parent)) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!(w->style & WS_CHILD)) return TRUE;
    }
    return FALSE;
}

BOOL EnableWindow(HWND window, BOOL enable) {
    bool wasDisabled = false;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (enable)
            w->style &= ~static_cast<DWORD>(WS_DISABLED);
        else
            w->style |= WS_DISABLED;
    }
    // Without a change no WM_ENABLE is sent. The return says whether the window was disabled
    // before.
    if (wasDisabled == !enable) return wasDisabled ? TRUE : FALSE;
    // Disabling drops capture and any focus inside the window; activation is left as it is.
    if (!enable) {
        ReleaseCaptureOf(window);
        bool focusInside = false;
        {
            std::lock_guard<std::mutex> lk(U().lock);
            Queue& q = U().queues[Self()];
            focusInside = q.focus != nullptr && InSubtree(q.focus, window);
        }
        if (focusInside) FocusSet(nullptr);
    }
    Send(window, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

// Only the window's own flag counts, not its ancestors'.
BOOL IsWindowEnabled(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    return w != nullptr && !(w->style & WS_DISABLED);
}

BOOL IsZoomed(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    return w != nullptr && w->zoomed && !w->iconic;
}

BOOL IsIconic(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    return w != nullptr && w->iconic;
}

// Follows parents only, so an owned window is never a child of its owner.
BOOL IsChild(HWND parent, HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    while (w != nullptr && (w->style & WS_CHILD)) {
        if (w->parent == parent) return TRUE;
        w = Live(w->parent);
    }
    return FALSE;
}

HWND GetParent(HWND window) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr) return nullptr;
    return (w->style & WS_CHILD) ? w->parent : w->owner;
}

HWND GetAncestor(HWND window, UINT flags) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr) return nullptr;
    switch (flags) {
    case GA_PARENT: return (w->style & WS_CHILD) ? w->parent : nullptr;
    case GA_ROOT: return RootOf(window);
    // Alternates root and owner until it reaches a top-level window with no live owner.
    case GA_ROOTOWNER: {
        HWND h = RootOf(window);
        for (Window* r = Live(h); r != nullptr && Live(r->owner) != nullptr; r = Live(h)) h = RootOf(r->owner);
        return h;
    }
    default: return nullptr;
    }
}

// Only GW_OWNER is answered, and only for top-level windows.
HWND GetWindow(HWND window, UINT command) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr || command != GW_OWNER || (w->style & WS_CHILD)) return nullptr;
    return w->owner;
}

HWND SetFocus(HWND window) { return FocusSet(window); }

HWND GetFocus() {
    std::lock_guard<std::mutex> lk(U().lock);
    return U().queues[Self()].focus;
}

HWND SetActiveWindow(HWND window) {
    // The old active window is read before activating, so it is returned even when the activation
    // changes it.
    HWND old = GetActiveWindow();
    HWND root = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        root = RootOf(window);
    }
    if (root == nullptr) return nullptr;
    Activate(root, false);
    return old;
}

HWND GetActiveWindow() {
    std::lock_guard<std::mutex> lk(U().lock);
    return U().queues[Self()].active;
}

// There is no foreground apart from activation here: it activates the window's top-level window.
BOOL SetForegroundWindow(HWND window) {
    if (!IsWindow(window)) return FALSE;
    SetActiveWindow(window);
    return TRUE;
}

HWND GetForegroundWindow() { return GetActiveWindow(); }

HWND SetCapture(HWND window) {
    HWND old = nullptr;
    HWND root = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        if (Live(window) == nullptr) return nullptr;
        old = U().capture;
        U().capture = window;
        // A new capture ends any caption move loop.
        U().moving = nullptr;
        root = RootOf(window);
    }
    // On a real display the window takes the pointer, outside the program's
    // windows too.
    surfaces::Capture(root);
    if (old != nullptr && old != window && IsWindow(old))
        Send(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(window));
    return old;
}

// Always TRUE, with or without a capture.
BOOL ReleaseCapture() {
    HWND old = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        old = U().capture;
        U().capture = nullptr;
    }
    surfaces::Capture(nullptr);
    if (old != nullptr && IsWindow(old)) Send(old, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture() {
    std::lock_guard<std::mutex> lk(U().lock);
    return Live(U().capture) ? U().capture : nullptr;
}

// Only the down bit is reported; there is no toggle state.
SHORT GetKeyState(int virtualKey) {
    std::lock_guard<std::mutex> lk(U().lock);
    auto it = U().keys.find(virtualKey);
    return (it != U().keys.end() && it->second) ? static_cast<SHORT>(0x8000) : static_cast<SHORT>(0);
}

// --- geometry ----------------------------------------------------------------------

BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    bool moved = false, sized = false, topLevel = false, restacked = false;
    RECT r{};
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        topLevel = !(w->style & WS_CHILD);
        r = w->rect;
        // Moving keeps the size.
        if (!(flags & SWP_NOMOVE) && (x != r.left || y != r.top)) {
            r.right += x - r.left;
            r.bottom += y - r.top;
            r.left = x;
            r.top = y;
            moved = true;
        }
        // Negative sizes clamp to 0, and asking for the present size marks nothing.
        if (!(flags & SWP_NOSIZE) && (std::max(cx, 0) != Width(r) || std::max(cy, 0) != Height(r))) {
            r.right = r.left + std::max(cx, 0);
            r.bottom = r.top + std::max(cy, 0);
            sized = true;
        }
        w->rect = r;
        if (topLevel && !(flags & SWP_NOZORDER)) {
            if (insertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
            if (insertAfter == HWND_NOTOPMOST) w->exStyle &= ~static_cast<DWORD>(WS_EX_TOPMOST);
            // HWND_TOPMOST, HWND_NOTOPMOST and HWND_TOP raise the window. HWND_BOTTOM or a window
            // handle leave the order as it is.
            if (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST || insertAfter == HWND_TOP) {
                RaiseLocked(window);
                restacked = true;
            }
        }
        if (sized && !(flags & SWP_NOREDRAW)) InvalidateLocked(*w, nullptr, true);
    }
    if (flags & SWP_FRAMECHANGED) {
        NCCALCSIZE_PARAMS p{};
        p.rgrc[0] = r;
        // WM_NCCALCSIZE goes out for the window to see; its answer and the rectangles it returns
        // are not read.
        Send(window, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&p));
    }
    if (sized) {
        surfaces::Resize(window, Width(r), Height(r));
        Send(window, WM_SIZE, IsZoomed(window) ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(Width(r), Height(r)));
    }
    if (moved) Send(window, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
    if ((moved || sized) && topLevel) SurfaceMove(window);
    if (restacked) SurfaceStack();
    // The show and hide flags take effect after the geometry, through ShowWindow.
    if (flags & SWP_SHOWWINDOW) ShowWindow(window, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    if (flags & SWP_HIDEWINDOW) ShowWindow(window, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// Screen coordinates through Origin, for children too.
BOOL GetWindowRect(HWND window, LPRECT rect) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr || rect == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    POINT o = Origin(window);
    *rect = RECT{o.x, o.y, o.x + Width(w->rect), o.y + Height(w->rect)};
    return TRUE;
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr || rect == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    *rect = ClientOf(*w);
    return TRUE;
}

BOOL ClientToScreen(HWND window, LPPOINT point) {
    std::lock_guard<std::mutex> lk(U().lock);
    if (Live(window) == nullptr || point == nullptr) return FALSE;
    POINT o = Origin(window);
    point->x += o.x;
    point->y += o.y;
    return TRUE;
}

BOOL ScreenToClient(HWND window, LPPOINT point) {
    std::lock_guard<std::mutex> lk(U().lock);
    if (Live(window) == nullptr || point == nullptr) return FALSE;
    POINT o = Origin(window);
    point->x -= o.x;
    point->y -= o.y;
    return TRUE;
}

BOOL GetCursorPos(LPPOINT point) {
    if (point == nullptr) return FALSE;
    std::lock_guard<std::mutex> lk(U().lock);
    *point = U().cursorPos;
    return TRUE;
}

int SetWindowRgn(HWND window, HRGN region, BOOL redraw) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr) return 0;
    w->region = region;
    if (redraw) InvalidateLocked(*w, nullptr, true);
    return 1;
}

// Only the screen size is answered; every other index gives 0.
int GetSystemMetrics(int index) {
    RECT monitor{}, work{};
    MonitorAndWork(&monitor, &work);
    if (index == SM_CXSCREEN) return Width(monitor);
    if (index == SM_CYSCREEN) return Height(monitor);
    return 0;
}

HMONITOR MonitorFromWindow(HWND window, DWORD flags) {
    RECT r{};
    // A dead window, or one off the monitor, still gets the monitor unless MONITOR_DEFAULTTONULL
    // is given.
    if (!GetWindowRect(window, &r)) return flags == MONITOR_DEFAULTTONULL ? nullptr : TheMonitor();
    RECT m{}, work{};
    MonitorAndWork(&m, &work);
    RECT both{};
    if (!IntersectRect(&both, &r, &m) && flags == MONITOR_DEFAULTTONULL) return nullptr;
    return TheMonitor();
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
    RECT m{}, work{};
    MonitorAndWork(&m, &work);
    if (!PtInRect(&m, point) && flags == MONITOR_DEFAULTTONULL) return nullptr;
    return TheMonitor();
}

BOOL GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
    // cbSize may be larger than MONITORINFO; only its fields are filled.
    if (monitor != TheMonitor() || info == nullptr || info->cbSize < sizeof(MONITORINFO))
        return Fail(ERROR_INVALID_PARAMETER);
    MonitorAndWork(&info->rcMonitor, &info->rcWork);
    info->dwFlags = MONITORINFOF_PRIMARY;
    return TRUE;
}

BOOL SystemParametersInfoW(UINT action, UINT, PVOID data, UINT) {
    // Only SPI_GETWORKAREA is answered, with the same work area as GetMonitorInfoW.
    if (action != SPI_GETWORKAREA || data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    RECT monitor{};
    MonitorAndWork(&monitor, static_cast<RECT*>(data));
    return TRUE;
}

// --- cursors and mouse tracking -------------------------------------------------------

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) {
    if (!IS_INTRESOURCE(name)) return nullptr;
    // Integer resource ids only. The handle is kCursorBase plus the id, which CursorId reverses:
    // id 5 gives kCursorBase + 5.
    return reinterpret_cast<HCURSOR>(static_cast<std::uintptr_t>(kCursorBase + reinterpret_cast<std::uintptr_t>(name)));
}

HICON LoadIconW(HINSTANCE, LPCWSTR name) {
    if (!IS_INTRESOURCE(name)) return nullptr;
    // Built the same way as LoadCursorW's handles, from a base of its own.
    return reinterpret_cast<HICON>(static_cast<std::uintptr_t>(0x7D000 + reinterpret_cast<std::uintptr_t>(name)));
}

HCURSOR SetCursor(HCURSOR cursor) {
    std::lock_guard<std::mutex> lk(U().lock);
    HCURSOR old = U().cursor;
    U().cursor = cursor;
    return old;
}

BOOL TrackMouseEvent(LPTRACKMOUSEEVENT track) {
    if (track == nullptr || track->cbSize != sizeof(TRACKMOUSEEVENT)) return Fail(ERROR_INVALID_PARAMETER);
    HWND left = nullptr;
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(track->hwndTrack);
        if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        // Requests without TME_LEAVE succeed and do nothing.
        if (!(track->dwFlags & TME_LEAVE)) return TRUE;
        if (track->dwFlags & TME_CANCEL) {
            w->trackLeave = false;
            return TRUE;
        }
        w->trackLeave = true;
        // The mouse is elsewhere already: the leave comes at once.
        if (Live(U().capture) == nullptr && WindowAt(U().cursorPos) != track->hwndTrack) left = track->hwndTrack;
    }
    if (left != nullptr) PostLeave(left);
    return TRUE;
}

// --- timers ----------------------------------------------------------------------------

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure) {
    std::lock_guard<std::mutex> lk(U().lock);
    DWORD thread = Self();
    if (window != nullptr) {
        Window* w = Live(window);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // The timer belongs to the window's thread, even when it is set from another thread.
        thread = w->thread;
    } else {
        // A timer without a window always gets a new id and ignores the one given, so it never
        // replaces an earlier timer.
        id = U().nextTimerId++;
    }
    // At least 10 ms: SetTimer(w, 1, 0, f) fires every 10 ms.
    elapse = std::min<UINT>(std::max<UINT>(elapse, 10), 0x7FFFFFFF);
    auto& timers = U().timers;
    // The same window and id replace the old timer and restart its count.
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [&](const Timer& t) { return window != nullptr && t.window == window && t.id == id; }),
                 timers.end());
    timers.push_back(Timer{window, id, elapse, procedure, thread, NowMs() + elapse, U().nextOrder++});
    return window != nullptr && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    std::lock_guard<std::mutex> lk(U().lock);
    auto& timers = U().timers;
    const DWORD self = Self();
    auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) {
        // Timers without a window are found only from the thread that set them.
        return t.window == window && t.id == id && (window != nullptr || t.thread == self);
    });
    if (it == timers.end()) return FALSE;
    timers.erase(it);
    return TRUE;
}

// --- painting ------------------------------------------------------------------------

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase) {
    std::lock_guard<std::mutex> lk(U().lock);
    // A null window makes every window of the calling thread wholly invalid and ignores rect.
    if (window == nullptr) {
        for (auto& [h, w] : U().windows)
            if (w.alive && w.thread == Self()) InvalidateLocked(w, nullptr, erase != 0);
        return TRUE;
    }
    Window* w = Live(window);
    if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    InvalidateLocked(*w, rect, erase != 0);
    return TRUE;
}

BOOL ValidateRect(HWND window, const RECT* rect) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // The update region is kept as its bounding rectangle: only a rectangle
    // that covers it all makes the window valid.
    if (rect == nullptr || (rect->left <= w->update.left && rect->top <= w->update.top &&
                            rect->right >= w->update.right && rect->bottom >= w->update.bottom))
        w->update = RECT{};
    return TRUE;
}

BOOL GetUpdateRect(HWND window, LPRECT rect, BOOL) {
    std::lock_guard<std::mutex> lk(U().lock);
    Window* w = Live(window);
    // The erase argument is ignored; the stored erase flag stays until BeginPaint.
    if (w == nullptr) return FALSE;
    if (rect != nullptr) *rect = w->update;
    return !EmptyRect(w->update);
}

HDC BeginPaint(HWND window, LPPAINTSTRUCT paint) {
    if (paint == nullptr) return nullptr;
    std::memset(paint, 0, sizeof *paint);
    RECT client{};
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // The update rectangle and erase flag are taken and cleared before a device context is
        // asked for, so the window is valid even when none comes back.
        paint->rcPaint = w->update;
        paint->fErase = w->erase ? TRUE : FALSE;
        w->update = RECT{};
        w->erase = false;
        client = ClientOf(*w);
    }
    paint->hdc = surfaces::BeginPaint(window, Width(client), Height(client), paint->rcPaint);
    return paint->hdc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
    // Nothing reaches the surfaces when BeginPaint got no device context.
    if (paint != nullptr && paint->hdc != nullptr) surfaces::EndPaint(window, paint->hdc);
    return TRUE;
}

HDC GetDC(HWND window) {
    RECT client{};
    {
        std::lock_guard<std::mutex> lk(U().lock);
        Window* w = Live(window);
        if (w == nullptr) return nullptr;
        client = ClientOf(*w);
    }
    // Sized to the client area as it is now.
    return surfaces::GetDC(window, Width(client), Height(client));
}

int ReleaseDC(HWND window, HDC dc) {
    if (dc == nullptr) return 0;
    return surfaces::ReleaseDC(window, dc) ? 1 : 0;
}

// --- rectangles --------------------------------------------------------------------------

BOOL SetRect(LPRECT rect, int left, int top, int right, int bottom) {
    if (rect == nullptr) return FALSE;
    *rect = RECT{left, top, right, bottom};
    return TRUE;
}

BOOL SetRectEmpty(LPRECT rect) { return SetRect(rect, 0, 0, 0, 0); }

BOOL CopyRect(LPRECT to, const RECT* from) {
    if (to == nullptr || from == nullptr) return FALSE;
    *to = *from;
    return TRUE;
}

BOOL IsRectEmpty(const RECT* rect) { return rect == nullptr || EmptyRect(*rect); }

BOOL PtInRect(const RECT* rect, POINT p) {
    // Half-open: a point on the right or bottom edge is outside.
    return rect != nullptr && p.x >= rect->left && p.x < rect->right && p.y >= rect->top && p.y < rect->bottom;
}

BOOL IntersectRect(LPRECT out, const RECT* a, const RECT* b) {
    if (out == nullptr || a == nullptr || b == nullptr) return FALSE;
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    // An empty result is zeroed and FALSE. Touching rectangles such as (0,0,10,10) and
    // (10,0,20,10) do not intersect.
    if (EmptyRect(r)) {
        *out = RECT{};
        return FALSE;
    }
    *out = r;
    return TRUE;
}

BOOL UnionRect(LPRECT out, const RECT* a, const RECT* b) {
    if (out == nullptr || a == nullptr || b == nullptr) return FALSE;
    // An empty operand is ignored rather than stretching the union toward its coordinates.
    if (EmptyRect(*a)) {
        *out = EmptyRect(*b) ? RECT{} : *b;
        return !EmptyRect(*out);
    }
    if (EmptyRect(*b)) {
        *out = *a;
        return TRUE;
    }
    *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
    return TRUE;
}

BOOL OffsetRect(LPRECT rect, int dx, int dy) {
    if (rect == nullptr) return FALSE;
    rect->left += dx;
    rect->right += dx;
    rect->top += dy;
    rect->bottom += dy;
    return TRUE;
}

BOOL InflateRect(LPRECT rect, int dx, int dy) {
    if (rect == nullptr) return FALSE;
    // Negative amounts shrink the rectangle.
    rect->left -= dx;
    rect->right += dx;
    rect->top -= dy;
    rect->bottom += dy;
    return TRUE;
}

BOOL EqualRect(const RECT* a, const RECT* b) {
    return a != nullptr && b != nullptr && a->left == b->left && a->top == b->top && a->right == b->right &&
           a->bottom == b->bottom;
}

// --- device change ------------------------------------------------------------------------

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    // Only window recipients with device-interface filters are accepted.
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
    // The class GUID goes to the machine with the window and its thread. The machine then hands
    // device changes to that thread in its message waits, and Enqueue turns them into
    // WM_DEVICECHANGE.
    Call(Op::RegisterDeviceNotification, {reinterpret_cast<std::uintptr_t>(window), thread}, wr.Data(), &r);
    // A zero handle counts as failure even with no error; it then reports ERROR_INVALID_PARAMETER.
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

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    // Answered by AnswerMessageBox; no window is made here.
    return AnswerMessageBox(owner, text, caption, type);
}

}  // extern "C"
