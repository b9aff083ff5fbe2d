// The window base class on shown windows of a process of its own: the order
// in which a message is offered (table, custom handler, paint manager,
// previous procedure), the caption's hit test and what a press in it does,
// the maximised size, round corners, the system close and the default keys.
#include "window_impl_base.h"

#include "control_factory.h"
#include "uisim/ui_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

CDuiString U16(const char* utf8) { return CDuiString::FromUtf8(utf8); }

constexpr UINT kProbe = WM_USER + 0x55;  // in no handler's table

// The messages whose way through the window the tests follow.
bool Followed(UINT m) {
    return m == kProbe || m == TrayIconMessage || m == PnpNotifyMessage || m == DeviceNotifyMessage ||
           m == WM_TIMER || m == WM_COMMAND;
}

class TestWindow;
TestWindow* g_window = nullptr;  // the window whose previous procedure runs

// Hears what the paint manager is given (its message filters run first).
class PaintManagerTap : public IMessageFilterUI {
public:
    std::vector<std::string>* trail = nullptr;
    std::vector<UINT> seen;
    bool claim = false;
    LRESULT MessageHandler(UINT m, WPARAM, LPARAM, bool& handled) override {
        seen.push_back(m);
        if (!Followed(m)) return 0;
        trail->push_back("paint manager");
        if (claim) handled = true;
        return 3;
    }
};

// A window on the base class, its tree built from layout text. Each stage of
// the dispatch writes its name to the trail when it sees a followed message
// and answers with its own result when it is the one told to claim it.
class TestWindow : public WindowImplBase {
public:
    explicit TestWindow(std::string layout) : layout_(std::move(layout)) {
        m_OldWndProc = &TestWindow::PreviousProc;
        tap.trail = &trail;
    }

    std::vector<std::string> trail;
    std::string claimant;  // "table", "custom" or "paint manager"; else none
    PaintManagerTap tap;
    int clientPresses = 0;
    int keyDowns = 0;
    std::vector<WPARAM> closes;  // WM_CLOSE seen, by wParam
    bool finalMessage = false;

    CPaintManagerUI& pm() { return m_PaintManager; }
    HWND Open(int x, int y, DWORD style = WS_POPUP) {
        g_window = this;
        return Create(nullptr, u"base", style, 0, x, y, 300, 200);
    }
    template <class T = CControlUI>
    T* Find(const char* name) {
        return static_cast<T*>(m_PaintManager.FindControl(U16(name)));
    }
    void Notify(TNotifyUI& msg) override { notes.push_back(msg.sType.ToUtf8() + ":" + msg.pSender->GetName().ToUtf8()); }
    std::vector<std::string> notes;
    using WindowImplBase::GetStyle;

protected:
    LPCTSTR GetWindowClassName() const override { return u"WindowImplBaseTest"; }

    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&) override {
        m_PaintManager.Init(m_hWnd);
        m_PaintManager.AddPreMessageFilter(this);
        m_PaintManager.AddMessageFilter(&tap);
        CDialogBuilder builder;
        CControlUI* root = builder.Create(STRINGorID(U16(layout_.c_str()).GetData()), u"xml", this, &m_PaintManager);
        EXPECT_NE(root, nullptr) << builder.GetLastErrorMessage().ToUtf8();
        m_PaintManager.AttachDialog(root);
        m_PaintManager.AddNotifier(this);
        InitWindow();
        return 0;
    }
    LRESULT Table(const char* name, BOOL& bHandled) {
        trail.push_back(name);
        if (claimant == "table") return 1;
        bHandled = FALSE;
        return 0;
    }
    LRESULT OnTrayIcon(UINT, WPARAM, LPARAM, BOOL& bHandled) override { return Table("tray icon", bHandled); }
    LRESULT OnPnpNotification(UINT, WPARAM, LPARAM, BOOL& bHandled) override { return Table("pnp", bHandled); }
    LRESULT OnDeviceNotification(UINT, WPARAM, LPARAM, BOOL& bHandled) override { return Table("device", bHandled); }
    LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL& bHandled) override { return Table("timer", bHandled); }
    LRESULT HandleCustomMessage(UINT m, WPARAM w, LPARAM, BOOL& bHandled) override {
        if (m == WM_CLOSE) closes.push_back(w);
        if (!Followed(m)) return 0;
        trail.push_back("custom");
        if (claimant != "custom") return 0;
        bHandled = TRUE;
        return 2;
    }
    LRESULT OnLButtonDown(UINT m, WPARAM w, LPARAM l, BOOL& bHandled) override {
        ++clientPresses;
        return WindowImplBase::OnLButtonDown(m, w, l, bHandled);
    }
    LRESULT OnKeyDown(UINT m, WPARAM w, LPARAM l, BOOL& bHandled) override {
        ++keyDowns;
        return WindowImplBase::OnKeyDown(m, w, l, bHandled);
    }
    void OnFinalMessage(HWND hWnd) override {
        WindowImplBase::OnFinalMessage(hWnd);
        finalMessage = true;
    }

    static LRESULT CALLBACK PreviousProc(HWND h, UINT m, WPARAM w, LPARAM l) {
        if (!Followed(m)) return ::DefWindowProcW(h, m, w, l);
        g_window->trail.push_back("previous");
        return 4;
    }

private:
    std::string layout_;
};

// Like the main window: Escape answers TRUE and closes nothing.
class KeepOpenWindow : public TestWindow {
public:
    using TestWindow::TestWindow;
    LRESULT ResponseDefaultKeyEvent(WPARAM wParam) override { return wParam == VK_ESCAPE ? TRUE : FALSE; }
};

// The caption is the top 40 pixels less 5 on each side. Left to right in it:
// a title label, a button, an option, a menu button, a gap where nothing
// takes the mouse, and a layout; under it the body, a label.
const char* kLayout = R"(<Window size="300,200" caption="5,0,5,40">
  <Container name="root" mouse="false">
    <Label name="title" float="true" pos="0,0,60,60" text="Mixer"/>
    <Button name="btn" float="true" pos="60,0,100,40"/>
    <Option name="opt" float="true" pos="100,0,140,40"/>
    <MenuButton name="menu" float="true" pos="140,0,180,40"/>
    <HorizontalLayout name="bar" float="true" pos="220,0,300,40"/>
    <Label name="body" float="true" pos="0,60,300,200"/>
  </Container>
</Window>)";

const char* kRoundLayout = R"(<Window size="300,200" roundcorner="6,6"><Container name="root"/></Window>)";

class WindowImplBaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { faderdeck::RegisterProgramControls(); }
    void TearDown() override {
        for (auto& w : windows_)
            if (::IsWindow(w->GetHWND())) ::DestroyWindow(w->GetHWND());
        uisim::PumpUntilIdle();
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        windows_.clear();
        win32sim::SetMonitor(RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040});
    }

    template <class W = TestWindow>
    W* Show(const char* layout, int x = 100, int y = 50, DWORD style = WS_POPUP) {
        auto w = std::make_unique<W>(layout);
        W* raw = w.get();
        windows_.push_back(std::move(w));
        EXPECT_NE(raw->Open(x, y, style), nullptr);
        ::ShowWindow(raw->GetHWND(), SW_SHOW);
        uisim::PumpUntilIdle();
        return raw;
    }

    std::vector<std::unique_ptr<TestWindow>> windows_;
};

TEST_F(WindowImplBaseTest, AMessageGoesTableCustomPaintManagerPreviousUntilOneClaimsIt) {
    TestWindow* w = Show(kLayout);
    struct Row {
        UINT message;
        const char* claimant;
        std::vector<std::string> trail;
        LRESULT result;
    };
    const std::vector<Row> rows = {
        {kProbe, "", {"custom", "paint manager", "previous"}, 4},
        {kProbe, "custom", {"custom"}, 2},
        {kProbe, "paint manager", {"custom", "paint manager"}, 3},
        {kProbe, "table", {"custom", "paint manager", "previous"}, 4},  // not in the table
        {TrayIconMessage, "", {"tray icon", "custom", "paint manager", "previous"}, 4},
        {TrayIconMessage, "table", {"tray icon"}, 1},
        {TrayIconMessage, "custom", {"tray icon", "custom"}, 2},
        {TrayIconMessage, "paint manager", {"tray icon", "custom", "paint manager"}, 3},
        {PnpNotifyMessage, "table", {"pnp"}, 1},
        {DeviceNotifyMessage, "table", {"device"}, 1},
        {WM_TIMER, "table", {"timer"}, 1},
        {DeviceNotifyMessage, "", {"device", "custom", "paint manager", "previous"}, 4},
        // The base hands commands to the previous procedure and takes its answer.
        {WM_COMMAND, "custom", {"previous"}, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.message) + " claimed by '" + row.claimant + "'");
        w->trail.clear();
        w->claimant = row.claimant;
        w->tap.claim = w->claimant == "paint manager";
        EXPECT_EQ(::SendMessageW(w->GetHWND(), row.message, 0, 0), row.result);
        EXPECT_EQ(w->trail, row.trail);
    }
}

TEST_F(WindowImplBaseTest, SizeAndMaximisedSizeReachThePaintManagerAfterTheBase) {
    // A task bar along the top: the maximised window keeps it clear.
    win32sim::SetMonitor(RECT{0, 0, 1920, 1080}, RECT{0, 40, 1920, 1080});
    TestWindow* w = Show(kLayout);
    MINMAXINFO info{};
    info.ptMinTrackSize = POINT{11, 12};
    info.ptMaxTrackSize = POINT{13, 14};
    EXPECT_EQ(::SendMessageW(w->GetHWND(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info)), 0);
    EXPECT_EQ(info.ptMaxPosition.x, 0);
    EXPECT_EQ(info.ptMaxPosition.y, 40);
    EXPECT_EQ(info.ptMaxSize.x, 1920);
    EXPECT_EQ(info.ptMaxSize.y, 1040);
    EXPECT_EQ(info.ptMinTrackSize.x, 11) << "the tracking sizes are left alone";
    EXPECT_EQ(info.ptMaxTrackSize.y, 14);
    EXPECT_EQ(std::count(w->tap.seen.begin(), w->tap.seen.end(), WM_GETMINMAXINFO), 1);

    w->tap.seen.clear();
    ::ShowWindow(w->GetHWND(), SW_MAXIMIZE);
    RECT r{};
    ::GetWindowRect(w->GetHWND(), &r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 40);
    EXPECT_EQ(r.right, 1920);
    EXPECT_EQ(r.bottom, 1080);
    EXPECT_EQ(std::count(w->tap.seen.begin(), w->tap.seen.end(), WM_GETMINMAXINFO), 1);
    EXPECT_EQ(std::count(w->tap.seen.begin(), w->tap.seen.end(), WM_SIZE), 1);
    // The paint manager lays the tree out at the new size.
    uisim::PumpUntilIdle();
    const RECT root = w->pm().GetRoot()->GetPos();
    EXPECT_EQ(root.right, 1920);
    EXPECT_EQ(root.bottom, 1040);
}

TEST_F(WindowImplBaseTest, TheCaptionDragsExceptOverButtonsAndOptions) {
    // Left of the screen's edge, so that screen points are negative too.
    TestWindow* w = Show(kLayout, -250, 30);
    struct Row {
        int x, y;
        LRESULT hit;
        const char* what;
    };
    const std::vector<Row> rows = {
        {30, 20, HTCAPTION, "a label"},
        {80, 20, HTCLIENT, "a button"},
        {120, 20, HTCLIENT, "an option"},
        {160, 20, HTCAPTION, "a menu button: it must stay out of the caption"},
        {200, 20, HTCLIENT, "no control"},
        {260, 20, HTCAPTION, "a layout"},
        {30, 50, HTCLIENT, "the title label below the caption"},
        {150, 100, HTCLIENT, "the body"},
        {5, 0, HTCAPTION, "the caption's top left corner"},
        {4, 20, HTCLIENT, "left of the caption"},
        {294, 39, HTCAPTION, "the caption's bottom right corner"},
        {295, 20, HTCLIENT, "right of the caption"},
        {30, 40, HTCLIENT, "below the caption"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " at " + std::to_string(row.x) + "," + std::to_string(row.y));
        POINT p{row.x, row.y};
        ::ClientToScreen(w->GetHWND(), &p);
        EXPECT_EQ(::SendMessageW(w->GetHWND(), WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)), row.hit);
    }
}

TEST_F(WindowImplBaseTest, APressInTheCaptionMovesTheWindowAndClicksNothing) {
    TestWindow* w = Show(kLayout, 100, 50, WS_POPUP | WS_MAXIMIZEBOX);
    const HWND h = w->GetHWND();
    auto press = [&](UINT down, int x, int y) {
        uisim::Inject(h, WM_MOUSEMOVE, x, y);
        uisim::Inject(h, down, x, y, MK_LBUTTON);
        uisim::Inject(h, WM_LBUTTONUP, x, y);
        uisim::PumpUntilIdle();
    };
    press(WM_LBUTTONDOWN, 30, 20);
    EXPECT_EQ(win32sim::MoveLoops(h), 1);
    EXPECT_EQ(w->clientPresses, 0);
    // The button in the caption still gets its click.
    press(WM_LBUTTONDOWN, 80, 20);
    EXPECT_EQ(win32sim::MoveLoops(h), 1);
    EXPECT_EQ(w->clientPresses, 1);
    EXPECT_EQ(w->notes, std::vector<std::string>({"windowinit:root", "click:btn"}));
    // A double click on the caption does not maximise the window.
    press(WM_LBUTTONDOWN, 30, 20);
    press(WM_LBUTTONDBLCLK, 30, 20);
    EXPECT_FALSE(::IsZoomed(h));
    EXPECT_EQ(w->clientPresses, 1);
}

TEST_F(WindowImplBaseTest, RoundCornersGiveARegionOnlyWhenAskedAndNotWhileMinimised) {
    TestWindow* square = Show(kLayout);
    ::SetWindowPos(square->GetHWND(), nullptr, 0, 0, 320, 220, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_EQ(win32sim::WindowRegion(square->GetHWND()), nullptr);

    TestWindow* round = Show(kRoundLayout);
    const HWND h = round->GetHWND();
    round->tap.seen.clear();
    ::SetWindowPos(h, nullptr, 0, 0, 320, 220, SWP_NOMOVE | SWP_NOZORDER);
    const HRGN region = win32sim::WindowRegion(h);
    ASSERT_NE(region, nullptr);
    RECT box{};
    ::GetRgnBox(region, &box);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.right, 321);
    EXPECT_EQ(box.bottom, 221);
    ::ShowWindow(h, SW_MINIMIZE);
    EXPECT_TRUE(::IsIconic(h));
    EXPECT_EQ(win32sim::WindowRegion(h), region) << "a minimised window keeps its region";
    EXPECT_EQ(std::count(round->tap.seen.begin(), round->tap.seen.end(), WM_SIZE), 2);
}

TEST_F(WindowImplBaseTest, TheSystemCloseDoesNothingOtherSystemCommandsGoOn) {
    TestWindow* w = Show(kLayout, 100, 50, WS_POPUP | WS_CAPTION | WS_SYSMENU);
    const HWND h = w->GetHWND();
    EXPECT_EQ(w->GetStyle() & WS_CAPTION, 0);
    EXPECT_NE(w->GetStyle() & WS_SYSMENU, 0);
    // The low four bits are the system's own (Alt+F4 and the menu differ there).
    for (WPARAM command : {WPARAM{SC_CLOSE}, WPARAM{SC_CLOSE | 2}}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(::SendMessageW(h, WM_SYSCOMMAND, command, 0), 0);
        uisim::PumpUntilIdle();
        EXPECT_TRUE(::IsWindow(h));
        EXPECT_TRUE(w->closes.empty());
    }
    ::SendMessageW(h, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(::IsIconic(h));
}

TEST_F(WindowImplBaseTest, NonClientActivationAnswersForTheDefaultOnlyWhenDeactivating) {
    TestWindow* w = Show(kLayout);
    const HWND h = w->GetHWND();
    EXPECT_EQ(::SendMessageW(h, WM_NCACTIVATE, FALSE, 0), TRUE);
    EXPECT_EQ(::SendMessageW(h, WM_NCACTIVATE, TRUE, 0), FALSE);
    // Minimised, the message goes on: the paint manager sees it.
    ::ShowWindow(h, SW_MINIMIZE);
    w->tap.seen.clear();
    ::SendMessageW(h, WM_NCACTIVATE, TRUE, 0);
    EXPECT_EQ(std::count(w->tap.seen.begin(), w->tap.seen.end(), WM_NCACTIVATE), 1);
}

TEST_F(WindowImplBaseTest, EscapeClosesTheBaseWindowReturnDoesNot) {
    TestWindow* w = Show(kLayout);
    const HWND h = w->GetHWND();
    ::SetFocus(h);
    w->pm().SetFocus(w->Find("btn"));
    uisim::InjectKey(VK_RETURN);
    uisim::PumpUntilIdle();
    EXPECT_TRUE(::IsWindow(h));
    EXPECT_TRUE(w->closes.empty());
    EXPECT_EQ(w->keyDowns, 1) << "the filter consumes no key";
    uisim::InjectKey(VK_ESCAPE);
    uisim::PumpUntilIdle();
    EXPECT_EQ(w->closes, std::vector<WPARAM>({1}));
    EXPECT_FALSE(::IsWindow(h));
    // The final message undid the create handler's registrations and let go
    // of the controls.
    EXPECT_TRUE(w->finalMessage);
    EXPECT_FALSE(w->pm().RemovePreMessageFilter(w));
    EXPECT_FALSE(w->pm().RemoveNotifier(w));
    EXPECT_EQ(w->pm().GetFocus(), nullptr);
}

TEST_F(WindowImplBaseTest, AWindowThatKeepsEscapeStaysOpen) {
    TestWindow* w = Show<KeepOpenWindow>(kLayout);
    const HWND h = w->GetHWND();
    ::SetFocus(h);
    uisim::InjectKey(VK_ESCAPE);
    uisim::PumpUntilIdle();
    EXPECT_TRUE(::IsWindow(h));
    EXPECT_TRUE(w->closes.empty());
    EXPECT_EQ(w->keyDowns, 1);
}

}  // namespace
