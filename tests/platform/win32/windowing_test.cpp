// Windowing of the Win32 stand-in in a process of its own (no machine: the
// process's own clock moves only when a test moves it or a loop waits for a
// timer): the order a thread's queue hands messages out, input routing with
// hit testing, capture, focus and activation, disabled windows, owners,
// painting and timers.
#include <windows.h>

#include "win32sim/windowing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One call to a recording procedure: the window, the message and both parameters exactly as the
// procedure received them.
struct Seen {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Every message the procedures recorded, in the order they saw it, whether it came from the queue
// or was sent directly. Tests clear it before a step so the checks see only what that step caused.
std::vector<Seen> g_seen;
std::map<HWND, LRESULT> g_hitTest;  // what WM_NCHITTEST answers per window (default HTCLIENT)
std::vector<UINT> g_kept;           // the messages recorded
// Never sent to a window: it is only a marker in g_kept and g_seen. Listing it in g_kept turns on
// the paint record that Procedure adds while handling WM_PAINT.
constexpr UINT kPainted = 0xFFFF;   // recorded by WM_PAINT: lParam = rcPaint's right and bottom

// Records a message before acting on it, and only if g_kept lists it. Sent messages (hit test,
// cursor question) and queued ones therefore land in g_seen in the order the procedure sees them.
// The hit test is answered from g_hitTest so a test can make any point a caption. Paint validates
// the window through BeginPaint/EndPaint.
LRESULT Procedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    // Recording comes before the switch, so a message that falls to DefWindowProcW is still
    // logged, and ahead of anything DefWindowProcW sends while handling it. The destruction-order
    // test depends on this.
    if (std::find(g_kept.begin(), g_kept.end(), m) != g_kept.end()) g_seen.push_back(Seen{h, m, w, l});
    switch (m) {
    case WM_NCHITTEST: {
        auto it = g_hitTest.find(h);
        // A window with no entry answers HTCLIENT, so by default every point gives client mouse
        // messages.
        return it != g_hitTest.end() ? it->second : HTCLIENT;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint fills rcPaint with the update rectangle gathered so far. In Win32 the
        // Begin/End pair also validates the window, which stops it from being handed WM_PAINT
        // again.
        BeginPaint(h, &ps);
        // The four edges are packed 16 bits each, left and top into wParam, right and bottom into
        // lParam. An update rectangle {10, 5, 60, 20} records wParam MAKEWPARAM(10, 5) and lParam
        // MAKELPARAM(60, 20).
        if (std::find(g_kept.begin(), g_kept.end(), kPainted) != g_kept.end())
            g_seen.push_back(Seen{h, kPainted, MAKEWPARAM(ps.rcPaint.left, ps.rcPaint.top),
                              MAKELPARAM(ps.rcPaint.right, ps.rcPaint.bottom)});
        EndPaint(h, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(h, m, w, l);
    }
}

// Resets the shared records before each test, registers the window class the first time, and
// destroys whatever the test made.
class WindowingTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        g_hitTest.clear();
        g_kept.clear();
        // The flag is static, so the class is registered once per process. A second
        // RegisterClassExW under the same name would return 0 and fail the assertion.
        static bool registered = false;
        if (!registered) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            // CS_DBLCLKS lets the class's windows take double-click messages, as in Win32.
            wc.style = CS_DBLCLKS;
            wc.lpfnWndProc = Procedure;
            wc.lpszClassName = u"WindowingTest";
            // A failed assertion here leaves registered false, so the next test tries again.
            ASSERT_NE(RegisterClassExW(&wc), 0);
            registered = true;
        }
    }
    // Capture is released first, so a test that ends holding it cannot steer the next test's mouse
    // to a dead window.
    void TearDown() override {
        ReleaseCapture();
        // Windows go in reverse creation order, so children and owned windows go before the
        // windows they belong to. IsWindow skips any window already destroyed along with its owner
        // or parent, or by the test itself.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            if (IsWindow(*it)) DestroyWindow(*it);
        MSG m;
        // Drains the queue so leftover posts, paints or input cannot reach the next test.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    // Fails the test, without stopping it, when creation fails, and still records the handle. For
    // WS_POPUP the parent argument becomes the owner; for WS_CHILD it is the real parent.
    HWND Make(DWORD style, int x, int y, int w, int h, HWND parent = nullptr) {
        HWND hwnd = CreateWindowExW(0, u"WindowingTest", u"", style, x, y, w, h, parent, nullptr, nullptr, nullptr);
        EXPECT_NE(hwnd, nullptr);
        made_.push_back(hwnd);
        return hwnd;
    }

    // Keeps g_seen's order. A null window means every window.
    static std::vector<UINT> Messages(HWND h) {
        std::vector<UINT> out;
        for (const Seen& s : g_seen)
            if (h == nullptr || s.window == h) out.push_back(s.message);
        return out;
    }
    // Searches from the end, so it returns the most recent match. The pointer is into g_seen and
    // must not be used after g_seen changes.
    static const Seen* Last(UINT message) {
        for (auto it = g_seen.rbegin(); it != g_seen.rend(); ++it)
            if (it->message == message) return &*it;
        return nullptr;
    }

    // Every window Make created, in creation order, for TearDown.
    std::vector<HWND> made_;
};

TEST_F(WindowingTest, TheQueueGivesPostedAndInputInArrivalOrderThenPaintThenTimers) {
    HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);  // shown: a paint is pending
    // Timer 7 has a 10 ms period and is due once the clock has moved 10.
    SetTimer(w, 7, 10, nullptr);
    PostMessageW(w, WM_USER + 1, 0, 0);
    // The press is queued between the two posts, at client point (5, 5).
    win32sim::Inject(w, WM_LBUTTONDOWN, 5, 5, MK_LBUTTON);
    PostMessageW(w, WM_USER + 2, 0, 0);
    win32sim::MoveClock(10);  // the timer is due too
    // Set only after the setup calls, so only what the loop takes is recorded, not what creation
    // sent.
    g_kept = {WM_USER + 1, WM_USER + 2, WM_LBUTTONDOWN, WM_TIMER, WM_NCHITTEST, WM_SETCURSOR, kPainted};
    std::vector<UINT> order;
    MSG m;
    // Exactly five messages are expected: the two posts, the press, the paint and the timer.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
        order.push_back(m.message);
        DispatchMessageW(&m);
    }
    // Posts and input share one arrival order. The paint follows them even though the window was
    // shown first, and the timer comes last although it was already due.
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_LBUTTONDOWN, WM_USER + 2, WM_PAINT, WM_TIMER}));
    // The hit test and the cursor question are asked when the press is taken.
    EXPECT_EQ(Messages(w), (std::vector<UINT>{WM_USER + 1, WM_NCHITTEST, WM_SETCURSOR, WM_LBUTTONDOWN, WM_USER + 2,
                                              kPainted, WM_TIMER}));
    // A quit comes once the posted messages are taken, and stays for the next loop.
    PostMessageW(w, WM_USER + 3, 0, 0);
    // The quit request is raised after WM_USER + 3 was posted, yet the posted message is handed
    // out first.
    PostQuitMessage(4);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 3));
    // GetMessageW returns FALSE for WM_QUIT, and wParam carries PostQuitMessage's code, here 4.
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, 4u);
}

// A timer's handler runs inside AdvanceClock itself: g_seen fills without any message loop.
TEST_F(WindowingTest, TimersFireOnTheClockAsItIsMoved) {
    HWND w = Make(WS_POPUP, 0, 0, 10, 10);
    g_kept = {WM_TIMER};
    // The clock is not reset between tests, so every check is measured from start.
    const std::uint64_t start = win32sim::ClockMs();
    std::vector<std::uint64_t> at;
    // With a window given, SetTimer returns the id it was passed.
    ASSERT_EQ(SetTimer(w, 3, 100, nullptr), 3u);
    // 99 ms is one short of the first due time, so nothing has fired.
    win32sim::AdvanceClock(99);
    EXPECT_TRUE(g_seen.empty());
    win32sim::AdvanceClock(151);  // to 250: at 100 and 200
    ASSERT_EQ(g_seen.size(), 2u);
    // WM_TIMER's wParam is the timer id.
    EXPECT_EQ(g_seen[0].wParam, 3u);
    EXPECT_EQ(win32sim::ClockMs() - start, 250u);
    EXPECT_EQ(GetTickCount64() - start, 250u) << "the tick count is the same clock";
    // A loop that waits moves the clock to the next timer, and no further.
    MSG m;
    // Nothing is queued. The loop moves the clock to the next due time, 250 + 50 = 300, and hands
    // out that tick.
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(win32sim::ClockMs() - start, 300u);
    // The first KillTimer removes the timer. The second finds none and returns FALSE.
    EXPECT_TRUE(KillTimer(w, 3));
    EXPECT_FALSE(KillTimer(w, 3));
    g_seen.clear();
    // After the kill, a whole second passes with no tick.
    win32sim::AdvanceClock(1000);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(WindowingTest, CaptionPressStartsAMoveLoopInsteadOfAClientClick) {
    HWND w = Make(WS_POPUP | WS_VISIBLE | WS_MAXIMIZEBOX, 100, 100, 200, 100);
    // Every point of the window now answers HTCAPTION, so the press is non-client.
    g_hitTest[w] = HTCAPTION;
    g_kept = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_NCLBUTTONDOWN, WM_NCLBUTTONDBLCLK, WM_MOUSEMOVE,
              WM_SETCURSOR};
    // Settles the showing (paint, activation) first, so what follows is only the press.
    win32sim::PumpUntilIdle();
    // Client (10, 10) in a window at (100, 100) is screen (110, 110), which WM_NCLBUTTONDOWN
    // carries.
    win32sim::Inject(w, WM_LBUTTONDOWN, 10, 10, MK_LBUTTON);
    win32sim::PumpUntilIdle();
    ASSERT_NE(Last(WM_NCLBUTTONDOWN), nullptr);
    EXPECT_EQ(Last(WM_NCLBUTTONDOWN)->wParam, static_cast<WPARAM>(HTCAPTION));
    EXPECT_EQ(Last(WM_NCLBUTTONDOWN)->lParam, MAKELPARAM(110, 110)) << "screen coordinates";
    EXPECT_EQ(win32sim::MoveLoops(w), 1);
    // The loop takes the mouse until the button is up: the window follows it.
    g_seen.clear();
    // The mouse moves (20, 5) from the press point while the button is down, so the window goes
    // from (100, 100) to (120, 105).
    win32sim::Inject(w, WM_MOUSEMOVE, 30, 15, MK_LBUTTON);
    win32sim::Inject(w, WM_LBUTTONUP, 30, 15, 0);
    win32sim::PumpUntilIdle();
    // The move loop consumes the move and the release itself, so the window procedure records none
    // of them.
    EXPECT_EQ(Messages(w), std::vector<UINT>{});
    RECT r{};
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, 120);
    EXPECT_EQ(r.top, 105);
    // A double click on the caption is the non-client double click (maximize).
    g_seen.clear();
    // Over HTCAPTION the double click arrives as WM_NCLBUTTONDBLCLK, and its default handling
    // maximises the window, which has WS_MAXIMIZEBOX.
    win32sim::Inject(w, WM_LBUTTONDBLCLK, 10, 10, MK_LBUTTON);
    win32sim::PumpUntilIdle();
    EXPECT_NE(Last(WM_NCLBUTTONDBLCLK), nullptr);
    EXPECT_EQ(Last(WM_LBUTTONDBLCLK), nullptr);
    EXPECT_TRUE(IsZoomed(w));
    // Over the client area the same press is a client press.
    g_hitTest[w] = HTCLIENT;
    g_seen.clear();
    win32sim::Inject(w, WM_LBUTTONDOWN, 10, 10, MK_LBUTTON);
    win32sim::PumpUntilIdle();
    // WM_NCHITTEST is not in g_kept here. The cursor question still comes before the press.
    EXPECT_EQ(Messages(w), (std::vector<UINT>{WM_SETCURSOR, WM_LBUTTONDOWN}));
}

TEST_F(WindowingTest, CaptureTakesTheMouseEverywhereAndHoldsBackTheCursorQuestion) {
    HWND a = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
    HWND b = Make(WS_POPUP | WS_VISIBLE, 200, 0, 100, 100);
    g_kept = {WM_MOUSEMOVE, WM_SETCURSOR, WM_NCHITTEST, WM_CAPTURECHANGED};
    win32sim::PumpUntilIdle();
    // Without capture, a move over b asks the hit test and the cursor question before the move
    // itself.
    win32sim::Inject(b, WM_MOUSEMOVE, 10, 10);
    win32sim::PumpUntilIdle();
    EXPECT_EQ(Messages(b), (std::vector<UINT>{WM_NCHITTEST, WM_SETCURSOR, WM_MOUSEMOVE}));
    g_seen.clear();
    // With a holding the capture, b's moves go to a without any hit test or cursor question.
    SetCapture(a);
    win32sim::Inject(b, WM_MOUSEMOVE, 10, 10);
    win32sim::PumpUntilIdle();
    EXPECT_TRUE(Messages(b).empty());
    ASSERT_EQ(Messages(a), (std::vector<UINT>{WM_MOUSEMOVE}));
    // b's point (10, 10) is screen (210, 10). a sits at the origin, so that is also a's client
    // point, outside its 100 x 100.
    EXPECT_EQ(g_seen[0].lParam, MAKELPARAM(210, 10)) << "a's client coordinates, outside it";
    g_seen.clear();
    ReleaseCapture();
    // ReleaseCapture sends WM_CAPTURECHANGED at once, so it is recorded without any pumping.
    EXPECT_EQ(Messages(a), (std::vector<UINT>{WM_CAPTURECHANGED}));
}

TEST_F(WindowingTest, ShownPopupTakesActivationAndFocusAndAClickGivesThemBack) {
    HWND main = Make(WS_POPUP | WS_VISIBLE, 0, 0, 300, 300);
    // A shown top-level window, made when nothing else is active, becomes both active and focused.
    EXPECT_EQ(GetActiveWindow(), main);
    EXPECT_EQ(GetFocus(), main);
    // Made hidden, so it does not take activation until it is shown.
    HWND popup = Make(WS_POPUP, 50, 50, 100, 100, main);
    EXPECT_EQ(GetParent(popup), main) << "a popup's parent is its owner";
    g_kept = {WM_KILLFOCUS, WM_SETFOCUS, WM_ACTIVATE};
    ShowWindow(popup, SW_SHOW);
    EXPECT_EQ(GetActiveWindow(), popup);
    EXPECT_EQ(GetFocus(), popup);
    const Seen* kill = Last(WM_KILLFOCUS);
    ASSERT_NE(kill, nullptr);
    EXPECT_EQ(kill->window, main);
    // WM_KILLFOCUS's wParam is the window that gains the focus.
    EXPECT_EQ(reinterpret_cast<HWND>(kill->wParam), popup) << "the window that gains the focus";
    // A press on the owner (outside the popup) activates it again.
    g_seen.clear();
    // (250, 250) is inside main but outside the popup, which covers 50 to 150.
    win32sim::Inject(main, WM_LBUTTONDOWN, 250, 250, MK_LBUTTON);
    win32sim::PumpUntilIdle();
    EXPECT_EQ(GetActiveWindow(), main);
    kill = Last(WM_KILLFOCUS);
    ASSERT_NE(kill, nullptr);
    EXPECT_EQ(kill->window, popup);
    EXPECT_EQ(reinterpret_cast<HWND>(kill->wParam), main);
    // Keys go to the focus window.
    g_kept = {WM_KEYDOWN, WM_KEYUP};
    g_seen.clear();
    SetFocus(popup);
    // The key goes down and up, and both messages reach the focus window.
    win32sim::InjectKey(VK_ESCAPE);
    win32sim::PumpUntilIdle();
    EXPECT_EQ(Messages(popup), (std::vector<UINT>{WM_KEYDOWN, WM_KEYUP}));
}

TEST_F(WindowingTest, ADisabledWindowGetsNoInputButPostsAndTimers) {
    HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
    g_kept = {WM_LBUTTONDOWN, WM_KEYDOWN, WM_USER, WM_TIMER, WM_ENABLE};
    // EnableWindow sends WM_ENABLE at once and takes the focus away.
    EnableWindow(w, FALSE);
    EXPECT_FALSE(IsWindowEnabled(w));
    EXPECT_EQ(GetFocus(), nullptr) << "a disabled window loses the focus";
    SetTimer(w, 1, 50, nullptr);
    win32sim::Inject(w, WM_LBUTTONDOWN, 5, 5, MK_LBUTTON);
    PostMessageW(w, WM_USER, 0, 0);
    // When AdvanceClock returns, the post and the timer tick have been delivered, but the press,
    // queued before them, has not.
    win32sim::AdvanceClock(50);
    EXPECT_EQ(Messages(w), (std::vector<UINT>{WM_ENABLE, WM_USER, WM_TIMER}));
    g_seen.clear();
    // Enabling sends WM_ENABLE again, and the next press reaches the window.
    EnableWindow(w, TRUE);
    win32sim::Inject(w, WM_LBUTTONDOWN, 5, 5, MK_LBUTTON);
    win32sim::PumpUntilIdle();
    EXPECT_EQ(Messages(w), (std::vector<UINT>{WM_ENABLE, WM_LBUTTONDOWN}));
}

TEST_F(WindowingTest, OwnersChildrenAncestorsAndDestructionOrder) {
    HWND main = Make(WS_POPUP | WS_VISIBLE, 0, 0, 300, 300);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, main);
    // The parent argument is a child window, yet the owner recorded is its top-level window.
    HWND dialog = Make(WS_POPUP, 0, 0, 100, 100, child);  // owned by main (the child's top-level window)
    HWND menu = Make(WS_POPUP, 0, 0, 100, 100, dialog);
    EXPECT_EQ(GetParent(child), main);
    EXPECT_EQ(GetParent(dialog), main);
    // GA_ROOT follows parents only. The child climbs to main, while the owned menu is its own
    // root.
    EXPECT_EQ(GetAncestor(child, GA_ROOT), main);
    EXPECT_EQ(GetAncestor(menu, GA_ROOT), menu);
    // GA_ROOTOWNER also follows owners: menu to dialog to main.
    EXPECT_EQ(GetAncestor(menu, GA_ROOTOWNER), main);
    // An owned popup has no parent for GA_PARENT, even though GetParent reports its owner.
    EXPECT_EQ(GetAncestor(menu, GA_PARENT), nullptr);
    POINT p{5, 5};
    // The child's client origin is (10, 10) in main at (0, 0), so (5, 5) becomes (15, 15).
    ClientToScreen(child, &p);
    EXPECT_EQ(p.x, 15);
    g_kept = {WM_DESTROY, WM_NCDESTROY};
    DestroyWindow(main);
    // Owned windows go first (the last owned first), then the window, then its children.
    std::vector<std::pair<HWND, UINT>> order;
    for (const Seen& s : g_seen) order.push_back({s.window, s.message});
    EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{{menu, WM_DESTROY},
                                                          {menu, WM_NCDESTROY},
                                                          {dialog, WM_DESTROY},
                                                          {dialog, WM_NCDESTROY},
                                                          {main, WM_DESTROY},
                                                          {child, WM_DESTROY},
                                                          {child, WM_NCDESTROY},
                                                          {main, WM_NCDESTROY}}));
    EXPECT_FALSE(IsWindow(menu));
    EXPECT_FALSE(IsWindow(child));
}

TEST_F(WindowingTest, OnlyShownWindowsPaintAndTheUpdateRectCollectsInvalidations) {
    HWND w = Make(WS_POPUP, 0, 0, 200, 100);
    g_kept = {kPainted};
    // Invalidating a hidden window queues no paint.
    InvalidateRect(w, nullptr, FALSE);
    win32sim::PumpUntilIdle();
    EXPECT_TRUE(Messages(w).empty()) << "a hidden window is not painted";
    // Showing the window is enough to make it paint once.
    ShowWindow(w, SW_SHOW);
    win32sim::PumpUntilIdle();
    ASSERT_EQ(Messages(w), (std::vector<UINT>{kPainted}));
    g_seen.clear();
    // The two rectangles join into one update rectangle: left min(10, 50) = 10, top min(10, 5) =
    // 5, right max(20, 60) = 60, bottom max(20, 15) = 20.
    RECT a{10, 10, 20, 20}, b{50, 5, 60, 15};
    InvalidateRect(w, &a, FALSE);
    InvalidateRect(w, &b, FALSE);
    const RECT u = win32sim::UpdateRect(w);
    EXPECT_EQ(u.left, 10);
    EXPECT_EQ(u.top, 5);
    EXPECT_EQ(u.right, 60);
    EXPECT_EQ(u.bottom, 20);
    // Both invalidations are painted in a single WM_PAINT covering their union.
    win32sim::PumpUntilIdle();
    ASSERT_EQ(Messages(w), (std::vector<UINT>{kPainted}));
    EXPECT_EQ(g_seen[0].lParam, MAKELPARAM(60, 20));
    EXPECT_EQ(g_seen[0].wParam, MAKEWPARAM(10, 5));
    // The hook paints a hidden window on demand.
    ShowWindow(w, SW_HIDE);
    g_seen.clear();
    win32sim::PumpPaint(w, true);
    EXPECT_EQ(Messages(w), (std::vector<UINT>{kPainted}));
}

TEST_F(WindowingTest, WheelGoesToTheWindowUnderTheMouseWithScreenCoordinates) {
    HWND w = Make(WS_POPUP | WS_VISIBLE, 40, 30, 100, 100);
    g_kept = {WM_MOUSEWHEEL, WM_SETCURSOR};
    // Client (5, 6) in a window at (40, 30) is screen (45, 36). The wheel's lParam carries screen
    // coordinates.
    win32sim::InjectWheel(w, 5, 6, -WHEEL_DELTA);
    win32sim::PumpUntilIdle();
    // WM_SETCURSOR is kept but never arrives: the wheel does not ask the cursor question.
    ASSERT_EQ(Messages(w), (std::vector<UINT>{WM_MOUSEWHEEL}));
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(g_seen[0].wParam), -WHEEL_DELTA);
    EXPECT_EQ(g_seen[0].lParam, MAKELPARAM(45, 36));
}

TEST_F(WindowingTest, LeaveTrackingTellsTheWindowTheMouseHasGone) {
    HWND a = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
    HWND b = Make(WS_POPUP | WS_VISIBLE, 200, 0, 100, 100);
    g_kept = {WM_MOUSELEAVE};
    // The mouse is put over a first, so a leave can be tracked from there.
    win32sim::Inject(a, WM_MOUSEMOVE, 10, 10);
    win32sim::PumpUntilIdle();
    TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, a, HOVER_DEFAULT};
    ASSERT_TRUE(TrackMouseEvent(&t));
    // A move that stays inside a does not end the tracking.
    win32sim::Inject(a, WM_MOUSEMOVE, 20, 10);
    win32sim::PumpUntilIdle();
    EXPECT_TRUE(Messages(a).empty());
    // While a window holds the capture the mouse has not left.
    SetCapture(a);
    win32sim::Inject(b, WM_MOUSEMOVE, 10, 10);
    win32sim::PumpUntilIdle();
    EXPECT_TRUE(Messages(a).empty());
    ReleaseCapture();
    // Once the capture is gone, a move over b ends a's tracking with WM_MOUSELEAVE.
    win32sim::Inject(b, WM_MOUSEMOVE, 11, 10);
    win32sim::PumpUntilIdle();
    EXPECT_EQ(Messages(a), (std::vector<UINT>{WM_MOUSELEAVE}));
}

TEST_F(WindowingTest, CursorsRegionsTopmostAndTheWorkArea) {
    HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
    SetCursor(LoadCursorW(nullptr, IDC_SIZENS));
    EXPECT_EQ(win32sim::CursorId(), 32645u);
    // The region is checked by handle: WindowRegion returns the same HRGN that SetWindowRgn was
    // given.
    HRGN region = CreateRoundRectRgn(0, 0, 101, 101, 5, 5);
    SetWindowRgn(w, region, TRUE);
    EXPECT_EQ(win32sim::WindowRegion(w), region);
    SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_TRUE(win32sim::IsTopmost(w));
    // The work area is 40 pixels shorter than the monitor, so a maximised window stops at 728, not
    // 768.
    win32sim::SetMonitor(RECT{0, 0, 1024, 768}, RECT{0, 0, 1024, 728});
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi));
    EXPECT_EQ(mi.rcWork.bottom, 728);
    ShowWindow(w, SW_MAXIMIZE);
    RECT r{};
    GetWindowRect(w, &r);
    EXPECT_EQ(r.bottom, 728);
    EXPECT_TRUE(IsZoomed(w));
    // Each system command goes through the default handler: restore, minimise, then close, which
    // destroys the window.
    SendMessageW(w, WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_FALSE(IsZoomed(w));
    SendMessageW(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsIconic(w));
    SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindow(w)) << "SC_CLOSE -> WM_CLOSE -> DestroyWindow";
    // Puts back a 1920 x 1080 monitor with a 1040 work area, so later tests do not inherit the
    // smaller one.
    win32sim::SetMonitor(RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040});
}

// Alt+F4 is a system key to the focus window (to the active window when
// nothing has the focus); DefWindowProc gives the top-level window it is in
// SC_CLOSE, which closes it, however deep the control with the focus lies.
TEST_F(WindowingTest, AltF4GivesTheTopLevelWindowItIsInTheCloseCommand) {
    const struct {
        const char* name;
        int focusDepth;  // 0: nothing focused; 2: a child's child
    } rows[] = {{"nothing focused", 0}, {"a grandchild focused", 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row makes its own three windows. The close in the row destroys them, so nothing
        // carries over to the next row.
        HWND top = Make(WS_POPUP | WS_VISIBLE, 0, 0, 300, 300);
        HWND child = Make(WS_CHILD | WS_VISIBLE, 10, 10, 200, 200, top);
        HWND grandchild = Make(WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, child);
        ASSERT_EQ(GetActiveWindow(), top);
        // SetFocus(nullptr) clears the focus, so the keys fall to the active window.
        SetFocus(row.focusDepth == 2 ? grandchild : nullptr);
        ASSERT_EQ(GetFocus(), row.focusDepth == 2 ? grandchild : nullptr);
        g_kept = {WM_SYSKEYDOWN, WM_SYSCOMMAND};
        g_seen.clear();
        win32sim::InjectChord({VK_MENU, VK_F4});
        win32sim::PumpUntilIdle();
        const Seen* key = Last(WM_SYSKEYDOWN);
        ASSERT_NE(key, nullptr);
        // The system key goes to the focus window, or to the active window when nothing has the
        // focus.
        EXPECT_EQ(key->window, row.focusDepth == 2 ? grandchild : top);
        const Seen* command = Last(WM_SYSCOMMAND);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->window, top);
        // The low four bits of a WM_SYSCOMMAND wParam are not part of the command, so they are
        // masked off.
        EXPECT_EQ(command->wParam & 0xFFF0, static_cast<WPARAM>(SC_CLOSE));
        EXPECT_FALSE(IsWindow(top)) << "SC_CLOSE -> WM_CLOSE -> DestroyWindow";
    }
}

// --- window states -------------------------------------------------------------

// What a window answers to WM_GETMINMAXINFO (nothing while maxPosition.x < 0).
POINT g_maxPosition{-1, -1};
// The maximised width and height answered along with g_maxPosition.
POINT g_maxSize{};

// Records four kinds of message unconditionally, not through g_kept, and returns 0 for them so
// DefWindowProcW does not also handle them. Everything else, WM_SYSCOMMAND included, goes to the
// default.
LRESULT StateProcedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
    case WM_GETMINMAXINFO: {
        // lParam is recorded as 0: it points at a MINMAXINFO that is valid only during the call.
        g_seen.push_back(Seen{h, m, w, 0});
        // A negative x leaves the defaults alone, so maximising fills the work area.
        if (g_maxPosition.x >= 0) {
            auto* info = reinterpret_cast<MINMAXINFO*>(l);
            info->ptMaxPosition = g_maxPosition;
            info->ptMaxSize = g_maxSize;
        }
        return 0;
    }
    case WM_SIZE:
    case WM_MOVE:
    case WM_SHOWWINDOW:
        g_seen.push_back(Seen{h, m, w, l});
        return 0;
    default:
        return DefWindowProcW(h, m, w, l);
    }
}

// The messages of a state change as text, in order.
std::string StateMessages() {
    std::string out;
    for (const Seen& s : g_seen) {
        if (!out.empty()) out += ", ";
        switch (s.message) {
        case WM_GETMINMAXINFO: out += "minmax"; break;
        // WM_SHOWWINDOW's wParam is nonzero when the window is being shown.
        case WM_SHOWWINDOW: out += s.wParam ? "show" : "hide"; break;
        // X and Y are read signed, so a position left of or above the origin prints as negative.
        case WM_MOVE: out += "move " + std::to_string(GET_X_LPARAM(s.lParam)) + "," + std::to_string(GET_Y_LPARAM(s.lParam)); break;
        case WM_SIZE:
            // A minimised size prints as "size min 0x0", a maximised one as "size max 1024x728",
            // any other simply as "size".
            out += s.wParam == SIZE_MINIMIZED ? "size min " : s.wParam == SIZE_MAXIMIZED ? "size max " : "size ";
            out += std::to_string(LOWORD(s.lParam)) + "x" + std::to_string(HIWORD(s.lParam));
            break;
        // Any other message prints as its number, so an unexpected message still shows up in a
        // failed comparison.
        default: out += std::to_string(s.message); break;
        }
    }
    return out;
}

// A step: a ShowWindow command, or a system command (0xF000 and up).
struct StateCase {
    const char* name;
    // SW_ commands are small numbers and SC_ commands start at 0xF000, so one list can hold both
    // kinds without confusion.
    std::vector<int> steps;
    bool answerMinMax;       // the window answers WM_GETMINMAXINFO with (10, 20) 500 x 400
    // The expected state after the last step: minimised, maximised, visible.
    bool iconic, zoomed, visible;
    RECT rect;               // GetWindowRect after the steps
    // g_seen is cleared before each step, so this holds only the last step's messages. Empty means
    // that step sent none of the four.
    const char* lastMessages;  // what the last step sent
};

// A window at (300, 200), 200 x 100, on a monitor of 1024 x 768 with a work
// area of 1024 x 728, taken through the steps from shown and normal.
TEST_F(WindowingTest, ShowWindowAndSystemCommandsMoveBetweenNormalMaximisedAndMinimised) {
    // A second class, registered once per process, whose windows answer WM_GETMINMAXINFO from the
    // globals.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = StateProcedure;
        wc.lpszClassName = u"WindowingStateTest";
        return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    win32sim::SetMonitor(RECT{0, 0, 1024, 768}, RECT{0, 0, 1024, 728});
    // normal is the creation rectangle: (300, 200), 200 x 100.
    const RECT normal{300, 200, 500, 300}, work{0, 0, 1024, 728};
    // A minimised window reports the rectangle it had before minimising: normal from normal, work
    // from maximised. Restoring a window that was minimised from maximised returns it to
    // maximised, and one more restore returns it to normal.
    const StateCase cases[] = {
        {"minimise", {SC_MINIMIZE}, false, true, false, true, normal, "size min 0x0"},
        {"SW_MINIMIZE", {SW_MINIMIZE}, false, true, false, true, normal, "size min 0x0"},
        {"SW_SHOW leaves a minimised window minimised", {SW_MINIMIZE, SW_SHOW}, false, true, false, true, normal, ""},
        {"SW_SHOWNA too", {SW_MINIMIZE, SW_SHOWNA}, false, true, false, true, normal, ""},
        {"SW_RESTORE from minimised", {SW_MINIMIZE, SW_RESTORE}, false, false, false, true, normal, "size 200x100"},
        {"SW_SHOWNORMAL from minimised", {SW_MINIMIZE, SW_SHOWNORMAL}, false, false, false, true, normal,
         "size 200x100"},
        {"SC_RESTORE from minimised", {SC_MINIMIZE, SC_RESTORE}, false, false, false, true, normal, "size 200x100"},
        {"hidden while minimised, SW_SHOW", {SW_MINIMIZE, SW_HIDE, SW_SHOW}, false, true, false, true, normal, "show"},
        {"maximise", {SC_MAXIMIZE}, false, false, true, true, work, "minmax, size max 1024x728, move 0,0"},
        {"maximise where WM_GETMINMAXINFO says", {SW_MAXIMIZE}, true, false, true, true, RECT{10, 20, 510, 420},
         "minmax, size max 500x400, move 10,20"},
        {"SW_SHOW leaves a maximised window maximised", {SW_MAXIMIZE, SW_SHOW}, false, false, true, true, work, ""},
        {"maximised again: nothing", {SW_MAXIMIZE, SC_MAXIMIZE}, false, false, true, true, work, ""},
        {"restore from maximised", {SW_MAXIMIZE, SC_RESTORE}, false, false, false, true, normal,
         "size 200x100, move 300,200"},
        {"SW_SHOWNORMAL from maximised", {SW_MAXIMIZE, SW_SHOWNORMAL}, false, false, false, true, normal,
         "size 200x100, move 300,200"},
        {"minimised from maximised", {SW_MAXIMIZE, SC_MINIMIZE}, false, true, false, true, work, "size min 0x0"},
        {"restore from minimised-after-maximised: maximised", {SW_MAXIMIZE, SW_MINIMIZE, SW_RESTORE}, false, false,
         true, true, work, "minmax, size max 1024x728"},
        {"SW_SHOWNORMAL there too", {SW_MAXIMIZE, SW_MINIMIZE, SW_SHOWNORMAL}, false, false, true, true, work,
         "minmax, size max 1024x728"},
        {"and restore again: normal", {SW_MAXIMIZE, SW_MINIMIZE, SC_RESTORE, SC_RESTORE}, false, false, false, true,
         normal, "size 200x100, move 300,200"},
        {"maximise from minimised-after-maximised", {SW_MAXIMIZE, SW_MINIMIZE, SW_MAXIMIZE}, false, false, true, true,
         work, "minmax, size max 1024x728"},
        {"maximise from minimised keeps the normal place", {SW_MINIMIZE, SW_MAXIMIZE, SW_RESTORE}, false, false, false,
         true, normal, "size 200x100, move 300,200"},
        {"maximised from minimised-after-maximised keeps the normal place", {SW_MAXIMIZE, SW_MINIMIZE, SW_MAXIMIZE,
         SC_RESTORE}, false, false, false, true, normal, "size 200x100, move 300,200"},
        {"restore a normal window: nothing", {SC_RESTORE, SW_RESTORE}, false, false, false, true, normal, ""},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // With the answer on, maximising goes to (10, 20) at 500 x 400, giving the rectangle {10,
        // 20, 510, 420}.
        g_maxPosition = c.answerMinMax ? POINT{10, 20} : POINT{-1, -1};
        g_maxSize = POINT{500, 400};
        // A fresh visible window for each case, so no case inherits another's state.
        HWND w = CreateWindowExW(0, u"WindowingStateTest", u"", WS_POPUP | WS_VISIBLE, 300, 200, 200, 100, nullptr,
                                 nullptr, nullptr, nullptr);
        ASSERT_NE(w, nullptr);
        for (int step : c.steps) {
            g_seen.clear();
            // Anything from 0xF000 up is a system command; anything lower is a ShowWindow command.
            if (step >= 0xF000)
                SendMessageW(w, WM_SYSCOMMAND, static_cast<WPARAM>(step), 0);
            else
                ShowWindow(w, step);
        }
        EXPECT_EQ(IsIconic(w) != FALSE, c.iconic);
        EXPECT_EQ(IsZoomed(w) != FALSE, c.zoomed);
        EXPECT_EQ(IsWindowVisible(w) != FALSE, c.visible);
        // The style bits must agree with IsIconic and IsZoomed.
        const LONG style = GetWindowLongW(w, GWL_STYLE);
        EXPECT_EQ((style & WS_MINIMIZE) != 0, c.iconic);
        EXPECT_EQ((style & WS_MAXIMIZE) != 0, c.zoomed);
        RECT r{};
        GetWindowRect(w, &r);
        // The rectangle is printed on failure, since EqualRect reports only true or false.
        EXPECT_TRUE(EqualRect(&r, &c.rect)) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
        EXPECT_EQ(StateMessages(), c.lastMessages);
        DestroyWindow(w);
    }
    // Resets the shared answer, the record and the monitor for the tests that follow.
    g_maxPosition = POINT{-1, -1};
    g_seen.clear();
    win32sim::SetMonitor(RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040});
}

// A minimised window is off the screen: the mouse there finds what is
// behind it, and it gives up the capture.
TEST_F(WindowingTest, AMinimisedWindowTakesNoInputAndGivesUpTheCapture) {
    // back covers 0 to 400. front covers 100 to 200, on top of it.
    HWND back = Make(WS_POPUP | WS_VISIBLE, 0, 0, 400, 400);
    HWND front = Make(WS_POPUP | WS_VISIBLE, 100, 100, 100, 100);
    g_kept = {WM_LBUTTONDOWN, WM_CAPTURECHANGED};
    win32sim::PumpUntilIdle();
    SetCapture(front);
    // Minimising front takes away its capture and sends it WM_CAPTURECHANGED.
    ShowWindow(front, SW_MINIMIZE);
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_EQ(Messages(front), std::vector<UINT>{WM_CAPTURECHANGED});
    g_seen.clear();
    // Screen (150, 150) is inside front's old rectangle, but the press finds back behind it.
    win32sim::InjectScreen(WM_LBUTTONDOWN, 150, 150, MK_LBUTTON, 0);
    win32sim::PumpUntilIdle();
    EXPECT_TRUE(Messages(front).empty());
    EXPECT_EQ(Messages(back), std::vector<UINT>{WM_LBUTTONDOWN});
}

// --- windows of two threads ---------------------------------------------------

constexpr UINT kAsk = WM_USER + 1;      // to the other thread's window: it asks back before it answers
constexpr UINT kAskBack = WM_USER + 2;  // to the asking thread's window, while that waits
constexpr UINT kLeave = WM_USER + 3;    // ends the other thread's loop

// ThreadProcedure runs on both threads, kAsk on the other thread and kAskBack on the asking one,
// so the log needs a lock.
std::mutex g_logLock;
std::vector<std::string> g_log;
// The asking thread's window, the target of kAskBack.
HWND g_asker = nullptr;

void Log(const std::string& line) {
    std::lock_guard<std::mutex> lk(g_logLock);
    g_log.push_back(line);
}

LRESULT ThreadProcedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
    case kAsk: {
        Log("handler begins");
        // The asker is still blocked in its own SendMessageW. This reply is answered because a
        // thread waiting in a send takes the messages sent to it.
        const LRESULT back = SendMessageW(g_asker, kAskBack, 0, 0);
        Log("handler heard " + std::to_string(back));
        *reinterpret_cast<int*>(l) = 99;  // the sender's memory: it is still waiting
        // 42 is what the sender's SendMessageW returns.
        return 42;
    }
    case kAskBack:
        Log("asker answers");
        // 7 is what the handler logs as "handler heard 7".
        return 7;
    case kLeave:
        // The window is destroyed, then the quit makes the other thread's GetMessageW return 0, so
        // the thread ends and can be joined.
        DestroyWindow(h);
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(h, m, w, l);
    }
}

// Registers the class once per process for both threads. The window belongs to the calling thread,
// so its messages are handled on that thread.
HWND MakeThreadWindow() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ThreadProcedure;
        wc.lpszClassName = u"WindowingThreadTest";
        return RegisterClassExW(&wc) != 0;
    }();
    // An EXPECT, not an ASSERT, because the function returns a handle. A failed registration shows
    // up as a null window.
    EXPECT_TRUE(registered);
    return CreateWindowExW(0, u"WindowingThreadTest", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

TEST(WindowingThreads, SendingToAnotherThreadWaitsForTheAnswerAndAnswersWhatComesBackMeanwhile) {
    g_log.clear();
    // The asker's window is made on the test thread, so kAskBack is handled here.
    g_asker = MakeThreadWindow();
    ASSERT_NE(g_asker, nullptr);
    std::promise<HWND> made;
    // The other thread makes its window and loops until kLeave posts the quit.
    std::thread other([&made] {
        made.set_value(MakeThreadWindow());
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    // Blocks until the window exists, so the send below has a target.
    const HWND target = made.get_future().get();
    ASSERT_NE(target, nullptr);
    int written = 0;
    // The other thread's handler sends back to this thread before it answers:
    // this thread answers that while it waits, and returns only after the
    // handler has run.
    const LRESULT answer = SendMessageW(target, kAsk, 0, reinterpret_cast<LPARAM>(&written));
    Log("send returns");
    EXPECT_EQ(answer, 42);
    // 99 proves the handler ran before SendMessageW returned.
    EXPECT_EQ(written, 99);
    EXPECT_EQ(g_log, std::vector<std::string>({"handler begins", "asker answers", "handler heard 7", "send returns"}));
    // A post, not a send: the other thread leaves from its own loop while this thread does not
    // wait on it.
    PostMessageW(target, kLeave, 0, 0);
    // Joined before the asker's window is destroyed, so no late send can reach it.
    other.join();
    DestroyWindow(g_asker);
}

TEST(WindowingThreads, ASendToAThreadThatHasEndedReturnsAtOnce) {
    std::promise<HWND> made;
    // The thread makes a window and ends without ever running a message loop.
    std::thread other([&made] { made.set_value(MakeThreadWindow()); });
    const HWND target = made.get_future().get();
    // Joined before the send, so the window's thread is certainly gone.
    other.join();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(SendMessageW(target, kAsk, 0, 0), 0) << "nobody is left to answer";
}

}  // namespace
