// The window toolkit stand-in's logic on shown windows of a process of its
// own: "windowinit" timing, the notification contract, hit testing, the
// event models of buttons, options, combos and edits, mouse routing,
// removal inside a control's own event, layout rules, the invalid region,
// pre-message filters and the modal loop.
#include "UIlib.h"
#include "uisim/gdi_harness.h"
#include "uisim/ui_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using uisim::NotificationRecorder;

// Turns UTF-8 text into the toolkit's own string, so names and layouts can be written as plain
// literals; Find and the layout text of each TestWindow go through it.
CDuiString U16(const char* utf8) { return CDuiString::FromUtf8(utf8); }

// A window with a paint manager, its tree built from layout text.
class TestWindow : public CWindowWnd, public INotifyUI {
public:
    // Only the text is kept here; it is parsed at WM_CREATE, so a bad layout shows up as a failed
    // expectation during Open, not here.
    explicit TestWindow(std::string layout) : layout_(std::move(layout)) {}

    // Bound to the window at WM_CREATE; the tests reach controls, the focus, the invalid region
    // and the filters through it.
    CPaintManagerUI pm;
    // Called from Notify, which the window gets because it adds itself as a notifier at WM_CREATE;
    // left empty, notifications go nowhere here.
    std::function<void(TNotifyUI&)> onNotify;
    // Tried before the paint manager: returning true ends the message with the value written to
    // the LRESULT, returning false lets the manager and then the default handler see it. The modal
    // tests use it to catch WM_TIMER and WM_CLOSE.
    std::function<bool(UINT, WPARAM, LPARAM, LRESULT*)> onMessage;

    // The defaults match the size="300,200" of the layouts; a popup is created hidden, so nothing
    // is painted until it is shown.
    HWND Open(HWND owner = nullptr, DWORD style = WS_POPUP, int x = 0, int y = 0, int cx = 300, int cy = 200) {
        return Create(owner, u"test", style, 0, x, y, cx, cy);
    }
    // The cast is unchecked, so T must be the control's real type; an unknown name gives null, and
    // names match with their case.
    template <class T = CControlUI>
    T* Find(const char* name) {
        return static_cast<T*>(pm.FindControl(U16(name)));
    }
    void Notify(TNotifyUI& msg) override {
        if (onNotify) onNotify(msg);
    }

protected:
    LPCTSTR GetWindowClassName() const override { return u"ToolkitTest"; }
    // Under Win32's rules a class without this style gets a second quick press as WM_LBUTTONDOWN,
    // not as WM_LBUTTONDBLCLK.
    UINT GetClassStyle() const override { return CS_DBLCLKS; }
    // The order is onMessage, then the paint manager, then CWindowWnd's default handling; the
    // first that handles a message ends it.
    LRESULT HandleMessage(UINT m, WPARAM w, LPARAM l) override {
        if (m == WM_CREATE) {
            // The manager is bound before the tree is built, because the builder creates the
            // controls with &pm as their manager.
            pm.Init(m_hWnd);
            CDialogBuilder builder;
            // The UTF-16 copy of the layout is a temporary that lives to the end of this
            // statement, which covers the whole Create call.
            CControlUI* root = builder.Create(STRINGorID(U16(layout_.c_str()).GetData()), u"xml", nullptr, &pm);
            // A layout that does not parse is reported with the builder's own message, so the
            // failing test names the problem.
            EXPECT_NE(root, nullptr) << builder.GetLastErrorMessage().ToUtf8();
            pm.AttachDialog(root);
            // Without this, Notify is never called and onNotify hears nothing.
            pm.AddNotifier(this);
            return 0;
        }
        LRESULT r = 0;
        if (onMessage && onMessage(m, w, l, &r)) return r;
        if (pm.MessageHandler(m, w, l, r)) return r;
        return CWindowWnd::HandleMessage(m, w, l);
    }

private:
    std::string layout_;
};

class ToolkitTest : public ::testing::Test {
protected:
    // Every window still alive is destroyed first and the messages that follow are pumped while
    // the TestWindow objects still exist to handle them; only then are the objects freed.
    void TearDown() override {
        for (auto& w : windows_)
            if (::IsWindow(w->GetHWND())) ::DestroyWindow(w->GetHWND());
        uisim::PumpUntilIdle();
        MSG m;
        // Whatever is still queued is dropped, so no message of this test reaches the windows of
        // the next one.
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        windows_.clear();
    }

    // A shown window of the layout, painted once.
    TestWindow* Show(const std::string& layout, HWND owner = nullptr, int x = 0, int y = 0) {
        // The vector holds unique_ptrs, so the pointer handed back stays valid when the vector
        // grows; the window lives until TearDown.
        windows_.push_back(std::make_unique<TestWindow>(layout));
        TestWindow* w = windows_.back().get();
        w->Open(owner, WS_POPUP, x, y);
        ::ShowWindow(w->GetHWND(), SW_SHOW);
        // The first paint happens in this pump, which is when "windowinit" is sent, so the
        // controls are bound when Show returns.
        uisim::PumpUntilIdle();
        return w;
    }
    // A window of the layout owned by `owner`, created but not shown.
    TestWindow* Owned(const std::string& layout, HWND owner) {
        windows_.push_back(std::make_unique<TestWindow>(layout));
        TestWindow* w = windows_.back().get();
        // Not shown: ShowModal shows it later, and the owner given here is the window the modal
        // loop disables.
        w->Open(owner, WS_POPUP, 50, 50);
        return w;
    }
    void Click(TestWindow* w, int x, int y) {
        // The move comes first so the control under the point is the hovered one before the press;
        // the press carries MK_LBUTTON and the release no button, as real input does. Injected
        // messages are handled only in the pump.
        uisim::Inject(w->GetHWND(), WM_MOUSEMOVE, x, y);
        uisim::Inject(w->GetHWND(), WM_LBUTTONDOWN, x, y, MK_LBUTTON);
        uisim::Inject(w->GetHWND(), WM_LBUTTONUP, x, y);
        uisim::PumpUntilIdle();
    }

    std::vector<std::unique_ptr<TestWindow>> windows_;
};

// Click points used below: (20, 20) is on ok, (20, 60) on a, (110, 60) on b, (200, 60) on c, (140,
// 105) on the edit; a and b share a group, c has none.
const char* kButtons = R"(<Window size="300,200">
  <Container name="root" bkcolor="#FF202020">
    <Button name="ok" float="true" pos="10,10,90,40" text="OK"/>
    <Option name="a" float="true" pos="10,50,90,80" group="view"/>
    <Option name="b" float="true" pos="100,50,180,80" group="view"/>
    <Option name="c" float="true" pos="190,50,270,80"/>
    <Combo name="combo" float="true" pos="10,90,90,120"/>
    <Edit name="edit" float="true" pos="100,90,180,120" maxchar="20"/>
    <Label name="label" float="true" pos="190,90,270,120" text="L"/>
  </Container>
</Window>)";

TEST_F(ToolkitTest, WindowInitComesOnceAtTheFirstPaintOfAShownWindow) {
    // Created by hand, not with Show, so the window can be pumped while still hidden.
    windows_.push_back(std::make_unique<TestWindow>(kButtons));
    TestWindow* w = windows_.back().get();
    std::vector<CControlUI*> inits;
    w->onNotify = [&](TNotifyUI& n) {
        if (n.sType == u"windowinit") inits.push_back(n.pSender);
    };
    w->Open();
    uisim::PumpUntilIdle();
    EXPECT_TRUE(inits.empty()) << "a hidden window is not painted, so not bound";
    ::ShowWindow(w->GetHWND(), SW_SHOW);
    uisim::PumpUntilIdle();
    // Sent once, and its sender is the root of the attached tree.
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0], w->pm.GetRoot());
    ::InvalidateRect(w->GetHWND(), nullptr, FALSE);
    uisim::PumpUntilIdle();
    EXPECT_EQ(inits.size(), 1u);
    // A new tree is bound at the next paint, even of a hidden window painted on demand.
    ::ShowWindow(w->GetHWND(), SW_HIDE);
    CDialogBuilder b;
    CControlUI* root = b.Create(STRINGorID(u"<Window><Container name=\"other\"/></Window>"), u"xml", nullptr, &w->pm);
    ASSERT_NE(root, nullptr);
    w->pm.AttachDialog(root);
    // Hidden, the window gets no paint from the pump, so the new tree is not bound yet.
    uisim::PumpUntilIdle();
    EXPECT_EQ(inits.size(), 1u);
    // Painting on demand binds the new tree and sends its own "windowinit"; the old tree's
    // controls are no longer found by name.
    uisim::PumpPaint(w->GetHWND(), true);
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[1], root);
    EXPECT_EQ(w->Find("ok"), nullptr);
}

TEST_F(ToolkitTest, NotifySendsToTheSendersListenersFirstThenTheNotifiersNestingAllowed) {
    TestWindow* w = Show(kButtons);
    NotificationRecorder rec(&w->pm);
    CButtonUI* ok = w->Find<CButtonUI>("ok");
    std::vector<std::string> order;
    struct Listener {
        std::vector<std::string>* order;
        bool Heard(void* p) {
            order->push_back("delegate:" + static_cast<TNotifyUI*>(p)->sType.ToUtf8());
            return false;  // the answer is ignored
        }
    } listener{&order};
    // The sender's delegates run before the window's notifiers, and the nested notification sent
    // from inside the notifier is delivered in full before the outer one returns, which gives the
    // interleaved order checked below.
    ok->OnNotify += MakeDelegate(&listener, &Listener::Heard);
    w->onNotify = [&](TNotifyUI& n) {
        order.push_back("notifier:" + n.sType.ToUtf8());
        if (n.sType == u"click") w->pm.SendNotify(n.pSender, u"nested");
    };
    Click(w, 20, 20);
    EXPECT_EQ(order, (std::vector<std::string>{"delegate:click", "notifier:click", "delegate:nested",
                                               "notifier:nested"}));
    auto clicks = rec.OfType("click");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].ptMouse.x, 20) << "the point of the last mouse message";
    EXPECT_EQ(clicks[0].ptMouse.y, 20);
    // Removed before `listener` ends, since ok keeps its delegates until the window goes at
    // TearDown.
    ok->OnNotify -= MakeDelegate(&listener, &Listener::Heard);
}

TEST_F(ToolkitTest, FindControlTakesTheTopmostVisibleMouseEnabledControl) {
    TestWindow* w = Show(R"(<Window size="300,200"><Container name="root">
        <Label name="under" float="true" pos="0,0,100,100"/>
        <Label name="over" float="true" pos="50,50,150,150"/>
        <Container name="box" float="true" pos="200,0,300,100" mousechild="false">
          <Label name="inbox" float="true" pos="0,0,50,50"/>
        </Container>
        <Label name="hidden" float="true" pos="0,150,50,200" visible="false"/>
        <Label name="deaf" float="true" pos="60,150,110,200" mouse="false"/>
      </Container></Window>)");
    // Worked through: (10, 10) lies only in under; (60, 60) lies in both labels and the later
    // sibling wins; (210, 10) hits the box, whose children take no mouse; (10, 160) is on a hidden
    // label and (70, 160) on one with mouse="false", so both fall to root, as does (160, 160)
    // where nothing lies.
    struct Row {
        int x, y;
        const char* expected;
    } rows[] = {
        {10, 10, "under"},  {60, 60, "over"},  {210, 10, "box"},  {10, 160, "root"},
        {70, 160, "root"},  {160, 160, "root"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expected);
        CControlUI* c = w->pm.FindControl(POINT{r.x, r.y});
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->GetName().ToUtf8(), r.expected);
    }
    // With children enabled the box's child is found first.
    w->Find<CContainerUI>("box")->SetMouseChildEnabled(true);
    EXPECT_EQ(w->pm.FindControl(POINT{210, 10})->GetName().ToUtf8(), "inbox");
    // Lookup by name finds a control whatever its mouse settings.
    EXPECT_EQ(w->pm.FindControl(U16("inbox"))->GetName().ToUtf8(), "inbox");
    EXPECT_EQ(w->pm.FindControl(U16("Inbox")), nullptr) << "names match with their case";
}

TEST_F(ToolkitTest, ButtonClicksOnlyWhenReleasedInsideAndOnSpaceOrReturn) {
    TestWindow* w = Show(kButtons);
    NotificationRecorder rec(&w->pm);
    CButtonUI* ok = w->Find<CButtonUI>("ok");
    HWND h = w->GetHWND();
    Click(w, 20, 20);
    EXPECT_EQ(rec.Types(), std::vector<std::string>{"click"});
    EXPECT_EQ(win32sim::CursorId(), 32649u) << "the hand over a button";
    rec.Clear();
    // A press alone pushes and captures the button.
    uisim::Inject(h, WM_LBUTTONDOWN, 20, 20, MK_LBUTTON);
    uisim::PumpUntilIdle();
    EXPECT_NE(ok->GetButtonState() & UISTATE_PUSHED, 0u);
    // Dragging out with the capture held takes the pushed state away; the release out there clicks
    // nothing and clears both pushed and captured.
    uisim::Inject(h, WM_MOUSEMOVE, 200, 150, MK_LBUTTON);
    uisim::PumpUntilIdle();
    EXPECT_EQ(ok->GetButtonState() & UISTATE_PUSHED, 0u) << "pushed follows the point while captured";
    uisim::Inject(h, WM_LBUTTONUP, 200, 150);
    uisim::PumpUntilIdle();
    EXPECT_TRUE(rec.Types().empty());
    EXPECT_EQ(ok->GetButtonState() & (UISTATE_PUSHED | UISTATE_CAPTURED), 0u);
    // A double click is DOWN, UP, DBLCLK, UP: two clicks.
    for (UINT m : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP})
        uisim::Inject(h, m, 20, 20, m == WM_LBUTTONUP ? 0 : MK_LBUTTON);
    // Both releases of the double click are inside the button, so each gives a click.
    uisim::PumpUntilIdle();
    EXPECT_EQ(rec.Types(), (std::vector<std::string>{"click", "click"}));
    rec.Clear();
    EXPECT_EQ(w->pm.GetFocus(), ok) << "a press focuses a control that takes the focus";
    // Keys go to the focused control: Space and Return each click it, Escape does not, hence two
    // clicks for three keys.
    uisim::InjectKey(VK_SPACE);
    uisim::InjectKey(VK_RETURN);
    uisim::InjectKey(VK_ESCAPE);
    uisim::PumpUntilIdle();
    EXPECT_EQ(rec.Types(), (std::vector<std::string>{"click", "click"}));
    // A disabled button is neither pushed nor clicked.
    rec.Clear();
    ok->SetEnabled(false);
    Click(w, 20, 20);
    EXPECT_TRUE(rec.Types().empty());
}

TEST_F(ToolkitTest, OptionsClickThenSelectAndGroupsUnselectTheirPeersSilently) {
    TestWindow* w = Show(kButtons);
    NotificationRecorder rec(&w->pm);
    auto* a = w->Find<COptionUI>("a");
    auto* b = w->Find<COptionUI>("b");
    auto* c = w->Find<COptionUI>("c");
    // A click on a gives "click" and then "selectchanged".
    Click(w, 20, 60);
    EXPECT_EQ(rec.Types(), (std::vector<std::string>{"click", "selectchanged"}));
    EXPECT_TRUE(a->IsSelected());
    rec.Clear();
    // Selecting b unselects a, its peer in the group, with no notification for a.
    Click(w, 110, 60);
    ASSERT_EQ(rec.Types(), (std::vector<std::string>{"click", "selectchanged"}));
    EXPECT_EQ(rec.All()[1].sender, b) << "nothing for the peer it unselected";
    EXPECT_FALSE(a->IsSelected());
    rec.Clear();
    Click(w, 110, 60);
    EXPECT_EQ(rec.Types(), std::vector<std::string>{"click"}) << "a grouped option stays selected";
    EXPECT_TRUE(b->IsSelected());
    rec.Clear();
    // Selecting b again is no change, and neither of these two calls is recorded.
    b->Selected(true);
    b->Selected(false);
    EXPECT_TRUE(rec.Types().empty()) << "the same state, and a grouped unselect, say nothing";
    // From code the notification is sent before Selected returns.
    a->Selected(true);
    EXPECT_EQ(rec.Types(), std::vector<std::string>{"selectchanged"}) << "from code too, at once";
    rec.Clear();
    // c has no group, so the second click unselects it and both changes are announced.
    Click(w, 200, 60);
    Click(w, 200, 60);
    EXPECT_EQ(rec.Types(), (std::vector<std::string>{"click", "selectchanged", "click", "selectchanged"}));
    EXPECT_FALSE(c->IsSelected()) << "an ungrouped option toggles";
}

TEST_F(ToolkitTest, ComboSelectsFromCodeWithANotificationAndEditTextChangesOnlyByTyping) {
    TestWindow* w = Show(kButtons);
    NotificationRecorder rec(&w->pm);
    auto* combo = w->Find<CComboUI>("combo");
    for (const char16_t* t : {u"44100", u"48000", u"96000"}) {
        // Items are made with new and handed to the combo through Add.
        auto* item = new CListLabelElementUI;
        item->SetText(t);
        combo->Add(item);
    }
    EXPECT_EQ(combo->GetCount(), 3);
    EXPECT_EQ(combo->GetCurSel(), -1);
    // wParam carries the new index and lParam the one selected before: -1 here since nothing was,
    // 1 in the later cases that start from item 1.
    EXPECT_TRUE(combo->SelectItem(1));
    ASSERT_EQ(rec.Types(), std::vector<std::string>{"itemselect"});
    EXPECT_EQ(rec.All()[0].wParam, 1u);
    EXPECT_EQ(rec.All()[0].lParam, -1);
    EXPECT_EQ(combo->GetText(), u"48000");
    rec.Clear();
    combo->SelectItem(1);
    combo->RemoveAll();
    EXPECT_TRUE(rec.Types().empty()) << "the same index and RemoveAll say nothing";
    // RemoveAll leaves no selection.
    EXPECT_EQ(combo->GetCurSel(), -1);
    auto* item = new CListLabelElementUI;
    item->SetText(u"x");
    combo->Add(item);
    // A pick made as the user makes it notifies, as a selection from code does.
    combo->SimulateUserPick(0);
    EXPECT_EQ(rec.Types(), std::vector<std::string>{"itemselect"});
    rec.Clear();

    auto* edit = w->Find<CEditUI>("edit");
    // The limit comes from maxchar in the layout, and the edit works with no native edit window.
    EXPECT_EQ(edit->GetMaxChar(), 20u);
    EXPECT_EQ(edit->GetNativeEditHWND(), nullptr);
    edit->SetText(u"by code");
    EXPECT_TRUE(rec.Types().empty());
    // Only the first 20 of the 26 letters are kept, and the whole typing gives a single
    // "textchanged", where SetText gave none.
    edit->SimulateTyping(u"abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(rec.Types(), std::vector<std::string>{"textchanged"});
    EXPECT_EQ(edit->GetText(), u"abcdefghijklmnopqrst");
}

// A combo box at (10, 90)-(90, 120) of its window with a button beside it,
// the list's colours given so a pixel shows which row is highlighted.
const char* kCombo = R"(<Window size="300,200">
  <Container name="root" bkcolor="#FF202020">
    <Combo name="combo" float="true" pos="10,90,90,120" itembkcolor="#FF102030" itemselectedbkcolor="#FF2F5F86"
           itemtextcolor="#FFC0C0C0" itemselectedtextcolor="#FFFFFFFF"/>
    <Button name="ok" float="true" pos="200,90,280,120" text="OK"/>
  </Container>
</Window>)";
// The same values as itembkcolor and itemselectedbkcolor in kCombo, so a pixel's value tells a
// plain row from the highlighted one.
constexpr DWORD kRowColour = 0xFF102030;
constexpr DWORD kHighlightColour = 0xFF2F5F86;

// `count` items "item 0", "item 1", ... of 20 pixels each.
void AddItems(CComboUI* combo, int count) {
    for (int i = 0; i < count; ++i) {
        auto* item = new CListLabelElementUI;
        // Names are "item 0", "item 1", ... in the order added, which the drawn-text checks rely
        // on.
        item->SetText(U16(("item " + std::to_string(i)).c_str()));
        combo->Add(item);
    }
}

// Screen coordinates of the whole window; all zero when the call fails.
RECT WindowRectOf(HWND window) {
    RECT r{};
    ::GetWindowRect(window, &r);
    return r;
}

// The texts drawn on a window since its draw list was last cleared.
std::vector<std::string> TextsDrawn(HWND window) {
    std::vector<std::string> out;
    // Records keep the drawing order, so the first and last texts are the top and bottom rows
    // drawn.
    for (const uisim::DrawRecord& r : uisim::DrawList(window))
        if (r.op == uisim::DrawOp::Text) out.push_back(CDuiString(r.text.c_str()).ToUtf8());
    return out;
}

// A click opens the list in a popup right below the box, as wide as it, 30
// rows high at most and scrolled so the selection shows, highlighted; it
// goes above the box where the screen has no room below.
TEST_F(ToolkitTest, AClickOnAComboOpensItsListBelowOrAboveTheBoxScrolledToTheSelection) {
    struct Case {
        const char* name;
        int windowY;  // the window's top on the screen (work area 0..1040)
        int items;
        int selected;
        RECT expected;  // the popup on the screen
        const char* firstShown;
        const char* lastShown;
    };
    // Traced for the first case: the window at (100, 100) puts the box at screen (110, 190)-(190,
    // 220), so the list starts at y 220; 5 rows of 20 plus one pixel above and below give 102,
    // ending at 322. 40 items are cut to 30 rows, 602 high, ending at 822, with rows 6 to 35 shown
    // so the selection is last. At window y 900 the box spans 990 to 1020 and 102 more would pass
    // 1040, so the list ends at the box's top, 990, and starts at 888.
    const Case cases[] = {
        {"below, all rows", 100, 5, 1, {110, 220, 190, 322}, "item 0", "item 4"},
        {"below, 30 rows scrolled to the selection", 100, 40, 35, {110, 220, 190, 822}, "item 6", "item 35"},
        {"above: no room below", 900, 5, 4, {110, 888, 190, 990}, "item 0", "item 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow* w = Show(kCombo, nullptr, 100, c.windowY);
        auto* combo = w->Find<CComboUI>("combo");
        AddItems(combo, c.items);
        // Selected before the recorder exists, so the selection's own "itemselect" is not counted
        // as part of opening.
        combo->SelectItem(c.selected);
        NotificationRecorder rec(&w->pm);
        // The middle of the box.
        Click(w, 50, 105);
        const HWND list = combo->GetDropWindow();
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(::IsWindowVisible(list));
        EXPECT_EQ(::GetWindow(list, GW_OWNER), w->GetHWND());
        EXPECT_EQ(::GetFocus(), list) << "the open list takes the keys";
        const RECT r = WindowRectOf(list);
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom);
        const std::vector<std::string> texts = TextsDrawn(list);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), c.firstShown);
        EXPECT_EQ(texts.back(), c.lastShown);
        // The selection's row is highlighted, the others are not.
        const int selectedRowY = c.lastShown == std::string("item 35") ? 1 + 29 * 20 + 10 : 1 + c.selected * 20 + 10;
        DWORD pixel = 0;
        ASSERT_TRUE(uisim::SurfacePixel(list, 75, selectedRowY, &pixel));
        EXPECT_EQ(pixel, kHighlightColour);
        // Another row that must keep the plain colour: row 0 at y 11 when row 1 is selected, row 1
        // at y 31 otherwise.
        ASSERT_TRUE(uisim::SurfacePixel(list, 75, c.selected == 1 ? 11 : 31, &pixel));
        EXPECT_EQ(pixel, kRowColour);
        EXPECT_TRUE(rec.Types().empty()) << "opening says nothing";
        ::DestroyWindow(w->GetHWND());
        uisim::PumpUntilIdle();
        EXPECT_FALSE(::IsWindow(list)) << "the list goes with its window";
    }
}

// In the open list the wheel and Up, Down, Home and End move the highlight
// over the items that can be chosen; a click on an item or Enter picks, with
// one "itemselect"; Escape or a click outside closes it unchanged, and that
// click goes no further.
TEST_F(ToolkitTest, TheOpenListMovesWithKeysAndWheelAndPicksOnClickOrEnterOnly) {
    enum Kind { Key, Wheel, ClickRow, ClickOutside, Hover };
    struct Step {
        Kind kind;
        // A virtual key for Key, a delta for Wheel, a row index for ClickRow and Hover.
        int value;  // virtual key, wheel delta, row
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int selected;  // afterwards
        bool notified;
    };
    // Five items, "item 3" disabled; "item 1" selected when the list opens.
    const Case cases[] = {
        {"Down Enter", {{Key, VK_DOWN}, {Key, VK_RETURN}}, 2, true},
        {"Down skips a disabled item", {{Key, VK_DOWN}, {Key, VK_DOWN}, {Key, VK_RETURN}}, 4, true},
        {"Down stops at the end", {{Key, VK_END}, {Key, VK_DOWN}, {Key, VK_RETURN}}, 4, true},
        {"Up stops at the top", {{Key, VK_UP}, {Key, VK_UP}, {Key, VK_RETURN}}, 0, true},
        {"Home", {{Key, VK_END}, {Key, VK_HOME}, {Key, VK_RETURN}}, 0, true},
        {"wheel towards the user", {{Wheel, -WHEEL_DELTA}, {Key, VK_RETURN}}, 2, true},
        {"wheel away", {{Wheel, WHEEL_DELTA}, {Key, VK_RETURN}}, 0, true},
        {"Enter on the selection", {{Key, VK_RETURN}}, 1, false},
        {"Escape", {{Key, VK_DOWN}, {Key, VK_DOWN}, {Key, VK_ESCAPE}}, 1, false},
        {"click outside", {{Key, VK_DOWN}, {ClickOutside, 0}}, 1, false},
        {"click on a row", {{ClickRow, 4}}, 4, true},
        {"click on a disabled row", {{ClickRow, 3}, {Key, VK_RETURN}}, 1, false},
        {"hover then Enter", {{Hover, 0}, {Key, VK_RETURN}}, 0, true},
    };
    // Traced: Down moves 1 to 2; a second Down skips the disabled 3 and lands on 4; at the ends
    // Down and Up stay put; -WHEEL_DELTA moves one item down, +WHEEL_DELTA one up; a click on the
    // disabled row 3 changes nothing, so the Enter after it picks 1 again, which is no change and
    // says nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow* w = Show(kCombo, nullptr, 100, 100);
        auto* combo = w->Find<CComboUI>("combo");
        AddItems(combo, 5);
        // Disabled before the list opens, so the list treats the item as one that cannot be
        // chosen.
        combo->GetItemAt(3)->SetEnabled(false);
        combo->SelectItem(1);
        NotificationRecorder rec(&w->pm);
        Click(w, 50, 105);
        const HWND list = combo->GetDropWindow();
        ASSERT_NE(list, nullptr);
        for (const Step& s : c.steps) {
            if (s.kind == Key) uisim::InjectKey(static_cast<UINT>(s.value));
            // (40, 30) lies inside the list, in row 1.
            if (s.kind == Wheel) uisim::InjectWheel(list, 40, 30, s.value);
            // Hovering a row's middle, y 11 for row 0, moves the highlight there.
            if (s.kind == Hover) uisim::Inject(list, WM_MOUSEMOVE, 40, 1 + s.value * 20 + 10);
            if (s.kind == ClickRow) {
                // Row 4's middle, for example, is 1 + 4 * 20 + 10 = 91.
                const int y = 1 + s.value * 20 + 10;
                uisim::Inject(list, WM_MOUSEMOVE, 40, y);
                uisim::Inject(list, WM_LBUTTONDOWN, 40, y, MK_LBUTTON);
                uisim::Inject(list, WM_LBUTTONUP, 40, y);
            }
            // (240, 105) is inside ok, 200..280 by 90..120.
            if (s.kind == ClickOutside) Click(w, 240, 105);  // on the button
            uisim::PumpUntilIdle();
        }
        EXPECT_EQ(combo->GetCurSel(), c.selected);
        if (c.notified) {
            ASSERT_EQ(rec.Types(), std::vector<std::string>{"itemselect"});
            EXPECT_EQ(rec.All()[0].sender, combo);
            EXPECT_EQ(rec.All()[0].wParam, static_cast<WPARAM>(c.selected));
            // 1 is the index selected when the list opened.
            EXPECT_EQ(rec.All()[0].lParam, 1);
        } else {
            // The streamed type is evaluated only when the expectation fails, that is when the
            // list has an entry.
            EXPECT_TRUE(rec.Types().empty()) << rec.Types().front();
        }
        EXPECT_EQ(combo->GetDropWindow(), nullptr);
        EXPECT_FALSE(::IsWindow(list));
        EXPECT_EQ(::GetFocus(), w->GetHWND()) << "the box's window has the keys again";
        ::DestroyWindow(w->GetHWND());
        uisim::PumpUntilIdle();
    }
}

// The list closes unchanged when the focus goes to another window and when
// its items change under it; a press on the box, a drag into the list and
// the release on an item pick it, as on Windows; after the list is gone the
// box's window routes the mouse to what is under it again.
TEST_F(ToolkitTest, TheListClosesWhenTheFocusOrItsItemsChangeAndPicksAtTheEndOfADrag) {
    TestWindow* w = Show(kCombo, nullptr, 100, 100);
    // A second window at x 600 only to take the focus away.
    TestWindow* other = Show(kCombo, nullptr, 600, 100);
    auto* combo = w->Find<CComboUI>("combo");
    AddItems(combo, 5);
    combo->SelectItem(1);
    NotificationRecorder rec(&w->pm);

    Click(w, 50, 105);
    ASSERT_NE(combo->GetDropWindow(), nullptr);
    ::SetFocus(other->GetHWND());
    uisim::PumpUntilIdle();
    EXPECT_EQ(combo->GetDropWindow(), nullptr) << "another window took the focus";

    Click(w, 50, 105);
    ASSERT_NE(combo->GetDropWindow(), nullptr);
    // Changing the items under the open list closes it.
    combo->RemoveAll();
    EXPECT_EQ(combo->GetDropWindow(), nullptr) << "the items it showed are gone";
    // Refilled and reselected; going from no selection to 1 sends "itemselect", which the Clear
    // drops.
    AddItems(combo, 5);
    combo->SelectItem(1);
    rec.Clear();

    // Press on the box, drag to "item 2" (list row y 41..61, the list's top at
    // the box's bottom, y 120 of the window), release there.
    uisim::Inject(w->GetHWND(), WM_MOUSEMOVE, 50, 105);
    // The press alone opens the list, before any release.
    uisim::Inject(w->GetHWND(), WM_LBUTTONDOWN, 50, 105, MK_LBUTTON);
    uisim::PumpUntilIdle();
    ASSERT_NE(combo->GetDropWindow(), nullptr);
    // Still sent to the box's window: y 170 is 50 below the box's bottom, so list y 50, inside row
    // 2 (41..61); the release there picks it.
    uisim::Inject(w->GetHWND(), WM_MOUSEMOVE, 50, 120 + 50, MK_LBUTTON);
    uisim::Inject(w->GetHWND(), WM_LBUTTONUP, 50, 120 + 50);
    uisim::PumpUntilIdle();
    EXPECT_EQ(combo->GetDropWindow(), nullptr);
    EXPECT_EQ(combo->GetCurSel(), 2);
    EXPECT_EQ(rec.Types(), std::vector<std::string>{"itemselect"});

    // The moves go to the control under the mouse, not to the box that was
    // pressed when the list took the mouse.
    std::vector<int> buttonEvents;
    // The list has closed, so moves over ok must reach ok.
    auto* ok = w->Find("ok");
    struct Tap {
        std::vector<int>* events;
        bool On(void* e) {
            events->push_back(static_cast<TEventUI*>(e)->Type);
            return true;
        }
    } tap{&buttonEvents};
    ok->OnEvent += MakeDelegate(&tap, &Tap::On);
    uisim::Inject(w->GetHWND(), WM_MOUSEMOVE, 240, 100);
    uisim::Inject(w->GetHWND(), WM_MOUSEMOVE, 241, 101);
    uisim::PumpUntilIdle();
    // Both moves reach ok as UIEVENT_MOUSEMOVE.
    EXPECT_EQ(std::count(buttonEvents.begin(), buttonEvents.end(), UIEVENT_MOUSEMOVE), 2);
    // Removed before `tap` ends.
    ok->OnEvent -= MakeDelegate(&tap, &Tap::On);

    // Escape closes the list only: the keys of the open list do not pass the
    // box's window's pre-message filters (a dialog closes on Escape there).
    struct EscapeFilter : IMessageFilterUI {
        int seen = 0;
        LRESULT MessageHandler(UINT m, WPARAM wp, LPARAM, bool&) override {
            if (m == WM_KEYDOWN && wp == VK_ESCAPE) ++seen;
            return 0;
        }
    } filter;
    w->pm.AddPreMessageFilter(&filter);
    Click(w, 50, 105);
    ASSERT_NE(combo->GetDropWindow(), nullptr);
    // The first Escape closes the list and the filter sees nothing of it.
    uisim::InjectKey(VK_ESCAPE);
    uisim::PumpUntilIdle();
    EXPECT_EQ(combo->GetDropWindow(), nullptr);
    EXPECT_EQ(filter.seen, 0);
    uisim::InjectKey(VK_ESCAPE);
    uisim::PumpUntilIdle();
    EXPECT_EQ(filter.seen, 1) << "with the list closed the window has the key";
    w->pm.RemovePreMessageFilter(&filter);

    // The box goes while its list is open (the window's tree is replaced).
    Click(w, 50, 105);
    const HWND list = combo->GetDropWindow();
    ASSERT_NE(list, nullptr);
    CDialogBuilder b;
    // Attaching a new tree removes the combo while its list is open, and the list window must be
    // destroyed with it.
    w->pm.AttachDialog(b.Create(STRINGorID(u"<Window><Container/></Window>"), u"xml", nullptr, &w->pm));
    uisim::PumpUntilIdle();
    EXPECT_FALSE(::IsWindow(list));
}

// The wheel over a closed box selects the next item (towards the user) or
// the previous one at once, each with "itemselect", as Windows' combo boxes
// do; at either end, over a disabled box, and past disabled items it
// behaves as the list does.
TEST_F(ToolkitTest, TheWheelOverAClosedComboChangesItsSelectionAtOnce) {
    TestWindow* w = Show(kCombo, nullptr, 100, 100);
    auto* combo = w->Find<CComboUI>("combo");
    AddItems(combo, 4);
    combo->GetItemAt(2)->SetEnabled(false);
    combo->SelectItem(0);
    NotificationRecorder rec(&w->pm);
    // Traced with items 0..3, item 2 disabled, from 0: the first step down gives 1, the second
    // skips 2 and gives 3, the third stays at 3 and says nothing, the step up skips 2 back to 1;
    // three notifications in all.
    const int deltas[] = {-WHEEL_DELTA, -WHEEL_DELTA, -WHEEL_DELTA, WHEEL_DELTA};
    std::vector<int> selections;
    for (int d : deltas) {
        uisim::InjectWheel(w->GetHWND(), 50, 105, d);
        uisim::PumpUntilIdle();
        selections.push_back(combo->GetCurSel());
    }
    EXPECT_EQ(selections, (std::vector<int>{1, 3, 3, 1}));
    ASSERT_EQ(rec.Types(), (std::vector<std::string>{"itemselect", "itemselect", "itemselect"}));
    // The second notification is the move from 1 to 3.
    EXPECT_EQ(rec.All()[1].wParam, 3u);
    EXPECT_EQ(rec.All()[1].lParam, 1);
    EXPECT_EQ(combo->GetDropWindow(), nullptr) << "the wheel does not open the list";
    rec.Clear();
    // A disabled box ignores the wheel: the selection stays at 1 and nothing is sent.
    combo->SetEnabled(false);
    uisim::InjectWheel(w->GetHWND(), 50, 105, -WHEEL_DELTA);
    uisim::PumpUntilIdle();
    EXPECT_EQ(combo->GetCurSel(), 1);
    EXPECT_TRUE(rec.Types().empty());
}

// The keyboard edits a focused edit at its caret; Enter commits, Escape
// brings the committed text back, losing the focus commits.
TEST_F(ToolkitTest, TheFocusedEditTakesTypedTextAndEditingKeysAtItsCaret) {
    // A key is a virtual key (WM_KEYDOWN) or, in `text`, typed characters (WM_CHAR).
    struct Key {
        // Used when text is null.
        UINT vk;
        const char16_t* text;
    };
    struct Case {
        const char* name;
        std::vector<Key> keys;
        const char16_t* text;
        // The expected caret in UTF-16 units: "Mic输入" ends at 5, and a character of two units
        // counts 2.
        int caret;
        // Expected notification types; "textchanged" comes with a commit (Enter or losing the
        // focus) when the text differs from the one committed before.
        std::vector<std::string> notes;
        const char16_t* start = u"Mic";
        UINT maxChar = 20;
    };
    const Key enter{VK_RETURN, nullptr}, escape{VK_ESCAPE, nullptr}, left{VK_LEFT, nullptr},
        right{VK_RIGHT, nullptr}, home{VK_HOME, nullptr}, end{VK_END, nullptr}, back{VK_BACK, nullptr},
        del{VK_DELETE, nullptr};
    // Traced: in "Left twice, Backspace, Right, typed" the caret goes 3, 2, 1, Backspace removes
    // "M" leaving "ic" at 0, Right goes to 1 and "X" gives "iXc" at 2. In "the maximum length
    // holds" the limit is 4, so of "abc" only "a" fits. In the two-unit cases Left, Delete and
    // Backspace each move over or remove both units at once.
    const std::vector<Case> cases = {
        {"typed at the end, committed", {{0, u" 1"}, enter}, u"Mic 1", 5, {"textchanged", "return"}},
        {"Home, Delete, typed", {home, del, {0, u"m"}, enter}, u"mic", 1, {"textchanged", "return"}},
        {"Left twice, Backspace, Right, typed", {left, left, back, right, {0, u"X"}, enter}, u"iXc", 2,
         {"textchanged", "return"}},
        {"End after Home", {home, end, {0, u"!"}}, u"Mic!", 4, {}},
        {"Escape brings the committed text back", {back, back, {0, u"x"}, escape}, u"Mic", 3, {}},
        {"Enter without a change only returns", {{0, u"x"}, back, enter}, u"Mic", 3, {"return"}},
        {"Chinese text", {{0, u"输入"}, enter}, u"Mic输入", 5, {"textchanged", "return"}},
        {"a character of two units moves and goes as one", {{0, u"\U0001F3B5"}, left, {0, u"a"}, end, back, enter},
         u"Mica", 4, {"textchanged", "return"}},
        {"Delete takes a character of two units whole", {{0, u"\U0001F3B5"}, left, del, {0, u"a"}, enter}, u"Mica",
         4, {"textchanged", "return"}},
        {"the maximum length holds", {{0, u"abc"}, enter}, u"Mica", 4, {"textchanged", "return"}, u"Mic", 4},
        {"control characters are not text", {{0, u"\b\r\x1b"}}, u"Mic", 3, {}},
    };
    TestWindow* w = Show(kButtons);
    auto* edit = w->Find<CEditUI>("edit");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the click, so the edit starts from this text with its caret at the end, 3.
        edit->SetMaxChar(c.maxChar);
        edit->SetText(c.start);
        Click(w, 140, 105);
        ASSERT_TRUE(edit->IsEditing());
        EXPECT_EQ(edit->GetCaret(), 3);
        // Made after the click, so only what the keys cause is recorded.
        NotificationRecorder rec(&w->pm);
        for (const Key& k : c.keys) {
            if (k.text != nullptr) {
                // Each UTF-16 unit goes as its own WM_CHAR, so a character of two units arrives as
                // two messages that the edit must join.
                for (const char16_t* t = k.text; *t != 0; ++t) ::PostMessageW(w->GetHWND(), WM_CHAR, *t, 1);
            } else {
                // InjectKey goes to the focused window.
                uisim::InjectKey(k.vk);
            }
            uisim::PumpUntilIdle();
        }
        EXPECT_EQ(edit->GetText(), c.text);
        EXPECT_EQ(edit->GetCaret(), c.caret);
        EXPECT_EQ(rec.Types(), c.notes);
        // Away to the button: the edit stops editing.
        Click(w, 50, 25);
        EXPECT_FALSE(edit->IsEditing());
    }

    // Losing the focus commits what was typed.
    edit->SetText(u"Mic");
    Click(w, 140, 105);
    NotificationRecorder rec(&w->pm);
    ::PostMessageW(w->GetHWND(), WM_CHAR, u'2', 1);
    uisim::PumpUntilIdle();
    // Typing alone does not notify.
    EXPECT_TRUE(rec.OfType("textchanged").empty());
    Click(w, 50, 25);
    // Losing the focus commits "Mic2" and notifies once.
    EXPECT_EQ(rec.OfType("textchanged").size(), 1u);
    EXPECT_EQ(edit->GetText(), u"Mic2");

    // A read-only edit takes nothing.
    edit->SetReadOnly(true);
    // Read-only, a click does not start editing and typed characters are not taken.
    Click(w, 140, 105);
    EXPECT_FALSE(edit->IsEditing());
    ::PostMessageW(w->GetHWND(), WM_CHAR, u'x', 1);
    uisim::PumpUntilIdle();
    EXPECT_EQ(edit->GetText(), u"Mic2");
    edit->SetReadOnly(false);
}

// The caret of an edit being edited is a line at the insertion point,
// inside the edit also when the text is wider than it.
TEST_F(ToolkitTest, AnEditBeingEditedDrawsItsCaretAtTheInsertionPoint) {
    TestWindow* w = Show(kButtons);
    auto* edit = w->Find<CEditUI>("edit");
    edit->SetText(u"Mic");
    Click(w, 140, 105);
    // The caret's line: the one-pixel-wide fill the edit drew last.
    auto caret = [&]() -> RECT {
        // Cleared first so only this paint's records are searched.
        uisim::ClearDrawList(w->GetHWND());
        edit->Invalidate();
        uisim::PumpPaint(w->GetHWND(), true);
        RECT found{-1, -1, -1, -1};
        for (const uisim::DrawRecord& r : uisim::DrawList(w->GetHWND(), edit))
            if (r.op == uisim::DrawOp::Fill && r.rect.right - r.rect.left == 1) found = r.rect;
        return found;
    };
    const RECT atEnd = caret();
    // The edit spans x 100..180 and y 90..120, so the caret at the end of "Mic" lies inside it,
    // past its left edge and more than 5 pixels tall.
    ASSERT_GT(atEnd.left, 100);
    EXPECT_LT(atEnd.right, 180);
    EXPECT_GE(atEnd.top, 90);
    EXPECT_LE(atEnd.bottom, 120);
    EXPECT_GT(atEnd.bottom - atEnd.top, 5);
    uisim::InjectKey(VK_HOME);
    uisim::PumpUntilIdle();
    // Home puts the caret at the edit's left edge, x 100.
    EXPECT_EQ(caret().left, 100);
    uisim::InjectKey(VK_RIGHT);
    uisim::PumpUntilIdle();
    const RECT afterOne = caret();
    EXPECT_GT(afterOne.left, 100);
    // One character in, the caret lies between the left edge and the end of "Mic".
    EXPECT_LT(afterOne.left, atEnd.left);
    // A long text: the caret at its end stays inside the edit.
    uisim::InjectKey(VK_END);
    // "Mic" plus 16 gives 19 characters, within the layout's limit of 20.
    for (int i = 0; i < 16; ++i) ::PostMessageW(w->GetHWND(), WM_CHAR, u'W', 1);
    uisim::PumpUntilIdle();
    const RECT wide = caret();
    EXPECT_GE(wide.left, 100);
    // 181 so the line may end at the edit's right edge, 180.
    EXPECT_LT(wide.right, 181);
    // Not editing: no caret.
    Click(w, 50, 25);
    // After the click on ok the edit draws no caret.
    EXPECT_EQ(caret().left, -1);
}

// Records the events that reach it, in order.
class EventProbe : public CControlUI {
public:
    std::vector<int>* log = nullptr;
    std::vector<WPARAM>* wheel = nullptr;
    void DoEvent(TEventUI& e) override {
        // Every event type is logged before the base class sees it.
        if (log != nullptr) log->push_back(e.Type);
        // The wheel's direction, kept for the routing test.
        if (e.Type == UIEVENT_SCROLLWHEEL && wheel != nullptr) wheel->push_back(e.wParam);
        CControlUI::DoEvent(e);
    }
};

TEST_F(ToolkitTest, MouseRoutingLeavesEntersThenMovesAndTheClickControlKeepsTheMouse) {
    TestWindow* w = Show(R"(<Window size="300,200"><Container name="root"/></Window>)");
    auto* root = static_cast<CContainerUI*>(w->pm.GetRoot());
    std::vector<int> la, lb;
    std::vector<WPARAM> wheel;
    auto* a = new EventProbe;
    // Floating, so the rectangles given are used as they are.
    a->SetFloat(true);
    a->SetPos(RECT{10, 10, 60, 60});
    a->log = &la;
    a->wheel = &wheel;
    auto* b = new EventProbe;
    b->SetFloat(true);
    b->SetPos(RECT{100, 10, 150, 60});
    b->log = &lb;
    root->Add(a);
    root->Add(b);
    // Positions are set again once both probes are children of root.
    a->SetPos(RECT{10, 10, 60, 60});
    b->SetPos(RECT{100, 10, 150, 60});
    HWND h = w->GetHWND();
    // Entering a gives set-cursor, enter, then move.
    uisim::Inject(h, WM_MOUSEMOVE, 20, 20);
    uisim::PumpUntilIdle();
    EXPECT_EQ(la, (std::vector<int>{UIEVENT_SETCURSOR, UIEVENT_MOUSEENTER, UIEVENT_MOUSEMOVE}));
    la.clear();
    // Pressed on a, then dragged over b with the button down.
    uisim::Inject(h, WM_LBUTTONDOWN, 20, 20, MK_LBUTTON);
    uisim::Inject(h, WM_MOUSEMOVE, 110, 20, MK_LBUTTON);
    uisim::PumpUntilIdle();
    // The leave goes to the old hover although it holds the capture; the move to the click control.
    EXPECT_EQ(la, (std::vector<int>{UIEVENT_SETCURSOR, UIEVENT_BUTTONDOWN, UIEVENT_MOUSELEAVE, UIEVENT_MOUSEMOVE}));
    // b is under the mouse but gets only the enter; the moves stay with a, which was pressed.
    EXPECT_EQ(lb, (std::vector<int>{UIEVENT_MOUSEENTER}));
    la.clear();
    lb.clear();
    // The release lands over b at (110, 20); the first event a then gets is the release, so the
    // pressed control receives it.
    uisim::Inject(h, WM_LBUTTONUP, 110, 20);
    uisim::Inject(h, WM_MOUSEMOVE, 20, 20);
    uisim::InjectWheel(h, 20, 20, -WHEEL_DELTA);
    uisim::InjectWheel(h, 20, 20, WHEEL_DELTA);
    uisim::PumpUntilIdle();
    // -WHEEL_DELTA gives wParam 1 and +WHEEL_DELTA gives 0.
    EXPECT_EQ(wheel, (std::vector<WPARAM>{1, 0})) << "1 for down, 0 for up";
    EXPECT_EQ(la.front(), UIEVENT_BUTTONUP);
    la.clear();
    // The window's own leave, with no control under the point.
    uisim::Inject(h, WM_MOUSELEAVE, 0, 0);
    uisim::PumpUntilIdle();
    EXPECT_EQ(la, std::vector<int>{UIEVENT_MOUSELEAVE}) << "the window's leave reaches the hovered control";
}

// Counts destructor runs; global so it can be read after the object is gone.
int g_removerDeleted = 0;

// Removes itself inside its own event and goes on as the routing nodes do.
class SelfRemover : public CControlUI {
public:
    ~SelfRemover() override { ++g_removerDeleted; }
    void DoEvent(TEventUI& e) override {
        if (e.Type == UIEVENT_DBLCLICK || e.Type == UIEVENT_BUTTONDOWN) {
            // The test's notifier removes the control from root on this notification.
            m_pManager->SendNotify(this, u"removenode");
            // Sent, and the member written, after the removal; this works only because the removed
            // control is deleted after the message, not inside Remove.
            m_pManager->SendNotify(this, u"highlight", 0xFFFF, 0);
            m_sText = u"still here";  // the object lives until the message ends
            // Returns without the base handling for these two events.
            return;
        }
        CControlUI::DoEvent(e);
    }
};

TEST_F(ToolkitTest, AControlRemovedInItsOwnEventIsDetachedAtOnceAndDeletedAfterTheMessage) {
    TestWindow* w = Show(R"(<Window size="300,200"><Container name="root"/></Window>)");
    auto* root = static_cast<CContainerUI*>(w->pm.GetRoot());
    auto* node = new SelfRemover;
    node->SetName(u"node");
    node->SetFloat(true);
    root->Add(node);
    node->SetPos(RECT{10, 10, 60, 60});
    NotificationRecorder rec(&w->pm);
    int deletedBefore = g_removerDeleted;
    bool foundAfterRemove = true;
    w->onNotify = [&](TNotifyUI& n) {
        if (n.sType == u"removenode") {
            // Detached at once: the hit test at the node's place no longer finds it, and it is not
            // deleted yet.
            root->Remove(n.pSender);
            foundAfterRemove = w->pm.FindControl(POINT{20, 20}) == n.pSender;
            EXPECT_EQ(g_removerDeleted, deletedBefore) << "not deleted inside its own event";
        }
    };
    HWND h = w->GetHWND();
    g_removerDeleted = 0;
    // Both counters start at 0 here, so the check inside the notifier compares against 0.
    deletedBefore = 0;
    uisim::Inject(h, WM_MOUSEMOVE, 20, 20);
    // The first press removes the node; the double click that follows finds nothing there, so one
    // "removenode" and one "highlight" are sent in all.
    for (UINT m : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP})
        uisim::Inject(h, m, 20, 20, m == WM_LBUTTONUP ? 0 : MK_LBUTTON);
    // The move and the wheel after the removal must not reach the deleted node.
    uisim::Inject(h, WM_MOUSEMOVE, 25, 25);
    uisim::InjectWheel(h, 25, 25, -WHEEL_DELTA);
    uisim::PumpUntilIdle();
    EXPECT_FALSE(foundAfterRemove);
    // Deleted exactly once, after its message ended.
    EXPECT_EQ(g_removerDeleted, 1);
    EXPECT_EQ(rec.Types(), (std::vector<std::string>{"removenode", "highlight"}));
    EXPECT_EQ(root->GetCount(), 0);
    EXPECT_EQ(::GetCapture(), nullptr) << "the capture it held is given back";
}

TEST_F(ToolkitTest, AListWithMoreItemsThanItsHeaderAndBodyHitsAndPaintsThemAll) {
    TestWindow* w = Show(R"(<Window size="300,200">
  <List name="list" header="hidden">
    <ListContainerElement name="i0" height="20"/>
    <ListContainerElement name="i1" height="20"/>
    <ListContainerElement name="i2" height="20"/>
  </List>
</Window>)");
    auto* list = w->Find<CListUI>("list");
    ASSERT_EQ(list->GetCount(), 3);
    // The list's body and header share the window's manager.
    EXPECT_EQ(list->GetList()->GetManager(), &w->pm);
    EXPECT_EQ(list->GetHeader()->GetManager(), &w->pm);
    // Items live in the body, not directly in the list.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list->GetItemAt(i)->GetParent(), list->GetList());
    // Rows of 20 from y 0 with the header hidden: y 50 is in the third row, 40..60.
    EXPECT_EQ(w->pm.FindControl(POINT{10, 50}), list->GetItemAt(2));
    Click(w, 10, 50);
    EXPECT_EQ(list->GetCurSel(), 2);
}

TEST_F(ToolkitTest, LayoutsStackFixedAndSharedSizesAndFloatsKeepTheirPlace) {
    TestWindow* w = Show(R"(<Window size="300,200">
      <VerticalLayout name="v" inset="10,10,10,10" childpadding="5">
        <Control name="fixed" height="50"/>
        <Control name="auto1"/>
        <Control name="gone" height="40" visible="false"/>
        <Control name="auto2" padding="3,3,3,3"/>
        <HorizontalLayout name="h" height="20" childpadding="2">
          <Control name="h1" width="100"/>
          <Control name="h2"/>
          <Control name="h3"/>
        </HorizontalLayout>
        <Control name="float" float="true" pos="5,6,25,36"/>
      </VerticalLayout></Window>)");
    auto rect = [&](const char* name) { return w->Find(name)->GetPos(); };
    struct Row {
        const char* name;
        RECT r;
    } rows[] = {
        // inner 10..290 x 10..190; fixed 50 + 20 + paddings 6 + 3 gaps of 5 = 91; 89 shared: 44 and 45
        {"v", {0, 0, 300, 200}},       {"fixed", {10, 10, 290, 60}},  {"auto1", {10, 65, 290, 109}},
        {"auto2", {13, 117, 287, 162}}, {"h", {10, 170, 290, 190}},    {"h1", {10, 170, 110, 190}},
        {"h2", {112, 170, 200, 190}},   {"h3", {202, 170, 290, 190}},  {"float", {5, 6, 25, 36}},
    };
    // Beyond the worked line above: auto2's padding of 3 puts it at 117..162 in a 51-high slot;
    // the hidden control takes neither space nor a gap; in h, 280 wide less 100 fixed and two gaps
    // of 2 leaves 176, so 88 each for h2 and h3.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const RECT got = rect(r.name);
        EXPECT_EQ(got.left, r.r.left);
        EXPECT_EQ(got.top, r.r.top);
        EXPECT_EQ(got.right, r.r.right);
        EXPECT_EQ(got.bottom, r.r.bottom);
    }
    // A float placed from code (client coordinates) stays there through a relayout.
    w->Find("float")->SetPos(RECT{100, 100, 130, 120});
    w->Find("fixed")->SetFixedHeight(60);  // asks its parent for a new layout
    uisim::PumpUntilIdle();
    EXPECT_EQ(rect("float").left, 100);
    EXPECT_EQ(rect("float").bottom, 120);
    // fixed is now 60 high, so auto1 starts at 10 + 60 + 5 = 75, and the float keeps the place set
    // from code.
    EXPECT_EQ(rect("auto1").top, 75);
}

TEST_F(ToolkitTest, ThePaintManagerRepaintsOnlyWhatChanged) {
    TestWindow* w = Show(kButtons);
    // Called to take what was recorded so far, so the calls after it see only new rectangles.
    uisim::InvalidatedRects(&w->pm);
    EXPECT_TRUE(w->pm.InvalidRegion().empty());
    w->Find("label")->SetText(u"changed");
    w->Find("ok")->SetText(u"changed");
    // One rectangle per control, label's then ok's, in the order they were changed.
    const std::vector<RECT> region = w->pm.InvalidRegion();
    ASSERT_EQ(region.size(), 2u);
    EXPECT_EQ(region[0].left, 190);
    EXPECT_EQ(region[0].top, 90);
    EXPECT_EQ(region[0].right, 270);
    EXPECT_EQ(region[0].bottom, 120);
    EXPECT_EQ(region[1].left, 10);
    EXPECT_EQ(region[1].bottom, 40);
    // Overlapping rectangles join.
    RECT over{80, 30, 200, 100};
    // (80, 30)-(200, 100) overlaps both label and ok, so the three join into one.
    w->pm.Invalidate(over);
    EXPECT_EQ(w->pm.InvalidRegion().size(), 1u);
    uisim::PumpUntilIdle();
    // The pump paints and empties the region; three rectangles were recorded in all, ok's, label's
    // and this one.
    EXPECT_TRUE(w->pm.InvalidRegion().empty());
    EXPECT_EQ(uisim::InvalidatedRects(&w->pm).size(), 3u);

    // A control moved or resized repaints where it was and where it is; a
    // hidden one repaints nothing, whatever changes on it.
    CControlUI* ok = w->Find("ok");
    CControlUI* label = w->Find("label");
    // Hidden and pumped before the cases, so its own repaint is not counted in them.
    label->SetVisible(false);
    uisim::PumpUntilIdle();
    struct Change {
        const char* what;
        std::function<void()> make;
        std::vector<RECT> rects;
    } changes[] = {
        {"moved", [&] { ok->SetPos(RECT{20, 10, 100, 40}); }, {{10, 10, 90, 40}, {20, 10, 100, 40}}},
        {"resized", [&] { ok->SetPos(RECT{20, 10, 120, 50}); }, {{20, 10, 100, 40}, {20, 10, 120, 50}}},
        {"hidden, moved", [&] { label->SetPos(RECT{0, 0, 50, 50}); }, {}},
        {"hidden, new text", [&] { label->SetText(u"again"); }, {}},
        {"hidden, new colour", [&] { label->SetBkColor(0xFF00FF00); }, {}},
    };
    // Cases run in order on the same controls: "resized" starts where "moved" left ok.
    for (Change& c : changes) {
        SCOPED_TRACE(c.what);
        uisim::InvalidatedRects(&w->pm);
        c.make();
        const std::vector<RECT> got = uisim::InvalidatedRects(&w->pm);
        ASSERT_EQ(got.size(), c.rects.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].left, c.rects[i].left);
            EXPECT_EQ(got[i].top, c.rects[i].top);
            EXPECT_EQ(got[i].right, c.rects[i].right);
            EXPECT_EQ(got[i].bottom, c.rects[i].bottom);
        }
    }
}

// Counts what it hears before the dialog's own handling.
class KeyFilter : public IMessageFilterUI {
public:
    std::vector<UINT> heard;
    bool consume = false;
    LRESULT MessageHandler(UINT m, WPARAM, LPARAM, bool& handled) override {
        if (m == WM_KEYDOWN) heard.push_back(m);
        // With consume set, `handled` stops the key before the window's own handler.
        if (consume) handled = true;
        return 1;  // without `handled` this consumes nothing
    }
};

TEST_F(ToolkitTest, PreMessageFiltersSeeTheirWindowAndItsChildWindowsOnly) {
    TestWindow* main = Show(kButtons);
    KeyFilter filter;
    main->pm.AddPreMessageFilter(&filter);
    // Shown as a popup owned by main, at (50, 50).
    TestWindow* dialog = Show(kButtons, main->GetHWND(), 50, 50);
    std::vector<UINT> dispatched;
    dialog->onMessage = [&](UINT m, WPARAM, LPARAM, LRESULT*) {
        if (m == WM_KEYDOWN) dispatched.push_back(m);
        return false;
    };
    // A copy of the same lambda, sharing `dispatched` by reference, so key-downs of either window
    // land in one list.
    main->onMessage = dialog->onMessage;
    ::SetFocus(dialog->GetHWND());
    // Goes to the dialog, which has the focus.
    uisim::InjectKey(VK_ESCAPE);
    auto loop = [&] { uisim::PumpUntilIdle(); };  // the message loop's steps
    loop();
    EXPECT_TRUE(filter.heard.empty()) << "an owned popup's keys are not the owner's";
    EXPECT_EQ(dispatched.size(), 1u);
    ::SetFocus(main->GetHWND());
    uisim::InjectKey(VK_ESCAPE);
    loop();
    // With the owner focused the filter hears the key and, not setting handled, lets it reach the
    // window.
    EXPECT_EQ(filter.heard.size(), 1u);
    EXPECT_EQ(dispatched.size(), 2u) << "1 without `handled` does not consume";
    filter.consume = true;
    uisim::InjectKey(VK_ESCAPE);
    loop();
    // Now consumed: the window's handler does not see the third Escape.
    EXPECT_EQ(dispatched.size(), 2u);
    main->pm.RemovePreMessageFilter(&filter);
}

TEST_F(ToolkitTest, TheModalLoopDisablesTheOwnerKeepsTimersAndPostsTheQuitAgain) {
    TestWindow* main = Show(kButtons);
    HWND owner = main->GetHWND();
    // Hidden until ShowModal shows it.
    TestWindow* dialog = Owned(kButtons, owner);
    int ticks = 0;
    bool ownerEnabledDuring = true;
    NotificationRecorder ownerClicks(&main->pm);
    // Only timer 42 is taken: the first tick checks the owner and tries clicks on it, the third
    // posts a quit, which ends the modal loop.
    dialog->onMessage = [&](UINT m, WPARAM w, LPARAM, LRESULT*) {
        if (m != WM_TIMER || w != 42) return false;
        ++ticks;
        if (ticks == 1) {
            ownerEnabledDuring = ::IsWindowEnabled(owner) != 0;
            uisim::Inject(owner, WM_LBUTTONDOWN, 20, 20, MK_LBUTTON);  // dropped: the owner is disabled
            uisim::Inject(owner, WM_LBUTTONUP, 20, 20);
        }
        if (ticks == 3) ::PostQuitMessage(9);
        return true;
    };
    ::SetTimer(dialog->GetHWND(), 42, 100, nullptr);
    const std::uint64_t start = win32sim::ClockMs();
    dialog->ShowModal();
    EXPECT_EQ(ticks, 3);
    // Three ticks of 100 ms give exactly 300 on win32sim's clock.
    EXPECT_EQ(win32sim::ClockMs() - start, 300u);
    EXPECT_FALSE(ownerEnabledDuring);
    EXPECT_TRUE(ownerClicks.Types().empty());
    // After the loop the owner is enabled and active again.
    EXPECT_TRUE(::IsWindowEnabled(owner));
    EXPECT_EQ(::GetActiveWindow(), owner);
    MSG msg;
    // GetMessageW returns FALSE for WM_QUIT, and its wParam holds the 9 given to PostQuitMessage.
    EXPECT_EQ(::GetMessageW(&msg, nullptr, 0, 0), FALSE) << "the quit is there for the program's own loop";
    EXPECT_EQ(msg.wParam, 9u);
    // Close(code) ends the loop with the code once the window is gone.
    ::KillTimer(dialog->GetHWND(), 42);
    // The first tick of timer 43 closes with 7; every other message goes on to the manager.
    dialog->onMessage = [&](UINT m, WPARAM, LPARAM, LRESULT*) {
        if (m == WM_TIMER) dialog->Close(7);
        return m == WM_TIMER;
    };
    ::SetTimer(dialog->GetHWND(), 43, 50, nullptr);
    // The code given to Close is what ShowModal returns.
    EXPECT_EQ(dialog->ShowModal(), 7u);
    EXPECT_FALSE(::IsWindow(dialog->GetHWND()));
    EXPECT_TRUE(::IsWindowEnabled(owner));
}

// A dialog that refuses a close request stays modal: its owner stays
// disabled until the dialog has really gone.
TEST_F(ToolkitTest, TheOwnerStaysDisabledWhileTheDialogRefusesToClose) {
    TestWindow* main = Show(kButtons);
    HWND owner = main->GetHWND();
    TestWindow* dialog = Owned(kButtons, owner);
    int ticks = 0;
    int closes = 0;
    bool ownerEnabledAfterRefusal = true;
    NotificationRecorder ownerClicks(&main->pm);
    dialog->onMessage = [&](UINT m, WPARAM w, LPARAM, LRESULT*) {
        // The first WM_CLOSE is handled here and goes no further, so the window stays; the second
        // is passed on and the window is destroyed.
        if (m == WM_CLOSE) return ++closes == 1;  // the first request is refused
        if (m != WM_TIMER || w != 42) return false;
        ++ticks;
        // The close on tick 1 is refused; on tick 2 the owner must still be disabled; tick 3
        // closes for real.
        if (ticks == 1) dialog->Close(3);
        if (ticks == 2) {
            ownerEnabledAfterRefusal = ::IsWindowEnabled(owner) != 0;
            uisim::Inject(owner, WM_LBUTTONDOWN, 20, 20, MK_LBUTTON);  // dropped: the owner is disabled
            uisim::Inject(owner, WM_LBUTTONUP, 20, 20);
        }
        if (ticks == 3) dialog->Close(5);
        return true;
    };
    ::SetTimer(dialog->GetHWND(), 42, 100, nullptr);
    // 5, not 3: the refused close does not set the result.
    EXPECT_EQ(dialog->ShowModal(), 5u);
    EXPECT_EQ(closes, 2);
    EXPECT_FALSE(ownerEnabledAfterRefusal);
    EXPECT_TRUE(ownerClicks.Types().empty());
    EXPECT_FALSE(::IsWindow(dialog->GetHWND()));
    EXPECT_TRUE(::IsWindowEnabled(owner));
}

}  // namespace
