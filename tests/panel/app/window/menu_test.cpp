// The popup menus on shown windows of a process of its own, with a window
// they belong to and a monitor of a known work area: the command a press
// posts and when it arrives, sub-menus opening and closing on hover, closing
// on focus loss, on a press outside them and on Escape, where sub-menus go,
// the items coming back from a closed sub-menu, and what a menu draws.
#include "menu.h"

#include "uisim/gdi_harness.h"
#include "uisim/ui_harness.h"
#include "win32sim/windowing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Converts UTF-8 test text (paths, layout markup, skin file names) to the framework's 16-bit
// string type.
CDuiString U16(const std::string& utf8) { return CDuiString::FromUtf8(utf8); }

// Formats a rectangle as "(left,top)-(right,bottom)" so that one assertion compares all four edges
// and prints them on failure; {220,125,322,175} becomes "(220,125)-(322,175)".
std::string Str(const RECT& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

// Returns the window's screen rectangle. It starts zeroed, and the result of GetWindowRect is not
// checked.
RECT WindowRect(HWND h) {
    RECT r{};
    ::GetWindowRect(h, &r);
    return r;
}

// Walks every receiver registered with the menu observer and keeps only those that are CMenuWnd,
// in registry order. An empty result means no menu window is registered. Comparisons against a
// one-element vector depend on that order only trivially.
std::vector<HWND> OpenMenuWindows() {
    std::vector<HWND> out;
    for (ReceiverImpl<ContextMenuParam>* r : MenuObserver().Receivers())
        if (auto* m = dynamic_cast<CMenuWnd*>(r)) out.push_back(m->GetHWND());
    return out;
}

// The window the menus belong to: it takes the commands and notes how many
// menu windows still existed when each one arrived.
class OwnerWindow : public CWindowWnd {
public:
    // Names taken from each menu-click message, in arrival order.
    std::vector<std::string> commands;
    // Runs parallel to commands. It holds the observer's receiver count plus the watched windows
    // still alive when that command arrived. A live, registered menu counts twice, so only 0,
    // meaning every menu was gone first, is a meaningful value.
    std::vector<int> menusAtCommand;
    std::vector<HWND> watched;  // menu windows seen by the test
    // The wParam of every WM_NCACTIVATE received; the last entry tells whether the caption was
    // last drawn active.
    std::vector<WPARAM> ncActivate;

protected:
    LPCTSTR GetWindowClassName() const override { return u"MenuTestOwner"; }
    // Click messages are consumed here and never reach the base class. Every other message is
    // passed on, after WM_NCACTIVATE is noted.
    LRESULT HandleMessage(UINT m, WPARAM w, LPARAM l) override {
        if (m == MenuClickMessage) {
            // The wParam carries a heap name whose ownership passes to the unique_ptr, so it is
            // freed when this branch returns. It is dereferenced unchecked, so each click message
            // must carry a name.
            std::unique_ptr<MenuClickName> name = TakeMenuClickName(w);
            commands.push_back(name->ToUtf8());
            // The count is taken while the command is handled, so it shows whether menu windows
            // were destroyed before or after the command was posted.
            int alive = static_cast<int>(MenuObserver().Receivers().size());
            for (HWND h : watched)
                if (::IsWindow(h)) ++alive;
            menusAtCommand.push_back(alive);
            return 0;
        }
        if (m == WM_NCACTIVATE) ncActivate.push_back(w);
        return CWindowWnd::HandleMessage(m, w, l);
    }
};

// A menu the test builds: one with sub-menus and a leaf beside them.
const char* kViewMenu = R"(<Window>
  <Menu inset="1,1,1,1" bkcolor="#FF000000" itemtextpadding="30,0,0,0" itemtextcolor="#FFB0B0B0"
        itemselectedtextcolor="#FFFFFFFF" itemselectedbkcolor="#FF535353">
    <MenuElement name="menu_language" text="Language">
      <MenuElement name="menu_cn" text="Chinese"/>
      <MenuElement name="menu_en" text="English"/>
    </MenuElement>
    <MenuElement name="menu_size" text="Size">
      <MenuElement name="menu_sz_s" text="Small"/>
      <MenuElement name="menu_sz_m" text="Medium"/>
    </MenuElement>
    <MenuElement name="menu_about" text="About"/>
  </Menu>
</Window>)";

// Each test gets a 1024x768 monitor and a full-screen owner window registered as the menus' owner.
// TearDown destroys both and drains the queue, so no menu or posted payload leaks into the next
// test.
class MenuTest : public ::testing::Test {
protected:
    // Runs once per suite. Skin file names given to Open, such as filemenu_en.xml, are looked up
    // through this resource setting.
    static void SetUpTestSuite() {
        // The small skin's loose folder, as the build leaves it.
        CPaintManagerUI::SetResourcePath(U16(std::string(SKIN_PROGRAM_DIR) + "/res_s/"));
        // Given an empty archive name here, skin file names resolve through the folder set above.
        CPaintManagerUI::SetResourceZip(u"", false);
    }

    void SetUp() override {
        // Monitor and work area are the same rectangle, so the placement tests' edge cases are
        // measured against 1024 wide and 768 high.
        win32sim::SetMonitor(RECT{0, 0, 1024, 768}, RECT{0, 0, 1024, 768});
        owner_ = std::make_unique<OwnerWindow>();
        // An ASSERT in SetUp ends the test before any menu is opened if the owner cannot be
        // created.
        ASSERT_NE(owner_->Create(nullptr, u"owner", WS_POPUP, 0, 0, 0, 1024, 768), nullptr);
        ::ShowWindow(owner_->GetHWND(), SW_SHOW);
        // Pumped so the owner's show and activation messages are handled before MenuOwnerWindow
        // points at it.
        uisim::PumpUntilIdle();
        // The global every menu posts its commands to; a test may set it to null to leave commands
        // without a target.
        MenuOwnerWindow = owner_->GetHWND();
    }

    // The order matters. The owner is destroyed first, taking its menus. A pump runs their
    // destruction. The queue is drained. Only then is the observer checked, and the global and
    // default monitor restored for later suites.
    void TearDown() override {
        // The window goes with every menu it owns.
        if (::IsWindow(owner_->GetHWND())) ::DestroyWindow(owner_->GetHWND());
        uisim::PumpUntilIdle();
        MSG m;
        // Any click message still queued holds a heap name that no handler took, so it is deleted
        // here rather than leaked.
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == MenuClickMessage) delete reinterpret_cast<MenuClickName*>(m.wParam);
        }
        // Every menu window must have unregistered from the observer by now.
        EXPECT_TRUE(MenuObserver().Receivers().empty());
        MenuOwnerWindow = nullptr;
        // Restores a 1920x1080 monitor with a 1040-high work area.
        win32sim::SetMonitor(RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040});
    }

    // A root menu as the main window opens one: layout text or a skin file.
    CMenuWnd* Open(const std::string& layout, POINT at) {
        // Every opened menu is owned by the fixture's window, so destroying that window closes it.
        auto* menu = new CMenuWnd(owner_->GetHWND());
        const CDuiString source = U16(layout);
        // The markup or file name goes in as text of type xml, and `at` is the root's top-left. A
        // failed open returns null before anything is watched or pumped.
        if (!menu->Open(nullptr, STRINGorID(source.GetData()), u"xml", at)) return nullptr;
        // Recorded so the owner counts this window in menusAtCommand.
        owner_->watched.push_back(menu->GetHWND());
        // Pumped so the menu is shown and laid out before the test reads positions or items.
        uisim::PumpUntilIdle();
        return menu;
    }

    // The cast is unchecked; the tests rely on the list holding only menu elements.
    static CMenuElementUI* Item(CMenuUI* menu, int i) { return static_cast<CMenuElementUI*>(menu->GetItemAt(i)); }
    static CMenuElementUI* Item(CMenuWnd* menu, int i) { return Item(menu->GetMenu(), i); }

    // Midpoint in the item's window client coordinates, with integer division; (0,25)-(120,50)
    // gives (60,37).
    static POINT Centre(CControlUI* c) {
        const RECT& r = c->GetPos();
        return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }
    // While an item sits in an open sub-menu, its manager is the sub-menu's, so input for it goes
    // to that window, not the root.
    static HWND WindowOf(CControlUI* c) { return c->GetManager()->GetPaintWindow(); }

    // A single move at the item's centre. The pump lets any sub-menu open or close before the test
    // looks.
    void Hover(CControlUI* item) {
        const POINT p = Centre(item);
        uisim::Inject(WindowOf(item), WM_MOUSEMOVE, p.x, p.y);
        uisim::PumpUntilIdle();
    }
    // The sub-menu the hover opened, noted for the owner window.
    CMenuWnd* HoverOpen(CMenuElementUI* item) {
        // The sub-menu is read back after the pump; it is null when the hover opened none, such as
        // for a leaf.
        Hover(item);
        CMenuWnd* sub = item->GetSubMenuWindow();
        if (sub != nullptr) owner_->watched.push_back(sub->GetHWND());
        return sub;
    }
    // The move comes first so the item is hot and selected before the down/up pair at the same
    // point. The pump delivers any posted command.
    void Press(CControlUI* item) {
        const POINT p = Centre(item);
        const HWND w = WindowOf(item);
        uisim::Inject(w, WM_MOUSEMOVE, p.x, p.y);
        uisim::Inject(w, WM_LBUTTONDOWN, p.x, p.y, MK_LBUTTON);
        uisim::Inject(w, WM_LBUTTONUP, p.x, p.y);
        uisim::PumpUntilIdle();
    }

    std::unique_ptr<OwnerWindow> owner_;
};

// 0 in menusAtCommand means the command was handled only after every menu window had been
// destroyed and unregistered.
TEST_F(MenuTest, ALeafPressPostsOneCommandAfterEveryMenuWindowIsGone) {
    {
        SCOPED_TRACE("a root menu's item (the skin's File menu)");
        CMenuWnd* menu = Open("filemenu_en.xml", POINT{20, 30});
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->GetMenu()->GetCount(), 2);
        EXPECT_EQ(Item(menu, 0)->GetName(), u"menu_load");
        Press(Item(menu, 0));
        EXPECT_EQ(owner_->commands, std::vector<std::string>{"menu_load"});
        EXPECT_EQ(owner_->menusAtCommand, std::vector<int>{0});
        EXPECT_TRUE(OpenMenuWindows().empty());
    }
    // Cleared so the second block's expectations see only its own command and count.
    owner_->commands.clear();
    owner_->menusAtCommand.clear();
    {
        SCOPED_TRACE("a sub-menu's item (the skin's View menu)");
        CMenuWnd* menu = Open("viewmenu_en.xml", POINT{60, 30});
        ASSERT_NE(menu, nullptr);
        // The skin's View menu's first item opens a sub-menu whose second item is menu_en.
        CMenuWnd* sub = HoverOpen(Item(menu, 0));
        ASSERT_NE(sub, nullptr);
        ASSERT_EQ(sub->GetMenu()->GetCount(), 2);
        Press(Item(sub, 1));
        EXPECT_EQ(owner_->commands, std::vector<std::string>{"menu_en"});
        EXPECT_EQ(owner_->menusAtCommand, std::vector<int>{0});
        EXPECT_TRUE(OpenMenuWindows().empty());
    }
}

// With the global cleared after SetUp, the owner still exists but is not the target. The press
// must close the menu and leave no click message queued.
TEST_F(MenuTest, WithoutAWindowToTakeItAPressOnlyCloses) {
    MenuOwnerWindow = nullptr;
    CMenuWnd* menu = Open("filemenu_en.xml", POINT{20, 30});
    ASSERT_NE(menu, nullptr);
    Press(Item(menu, 1));
    EXPECT_TRUE(OpenMenuWindows().empty());
    EXPECT_TRUE(owner_->commands.empty());
    MSG m;
    EXPECT_FALSE(::PeekMessageW(&m, nullptr, MenuClickMessage, MenuClickMessage, PM_NOREMOVE))
        << "a command nobody takes would never be freed";
}

TEST_F(MenuTest, HoverOpensOneSubMenuASiblingClosesItAndAgainOpensNoSecond) {
    // kViewMenu has Language and Size, each with two sub-items, and the leaf About.
    CMenuWnd* menu = Open(kViewMenu, POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    CMenuElementUI* language = Item(menu, 0);
    CMenuElementUI* size = Item(menu, 1);
    CMenuElementUI* about = Item(menu, 2);

    CMenuWnd* sub = HoverOpen(language);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(OpenMenuWindows().size(), 2u);
    EXPECT_TRUE(::IsWindowVisible(sub->GetHWND()));
    EXPECT_TRUE(win32sim::IsTopmost(sub->GetHWND()));
    EXPECT_EQ(sub->GetOwner(), language);
    EXPECT_TRUE(language->IsSelected());
    // Left edge equal to the root's right edge: the sub-menu touches its menu with no gap or
    // overlap.
    EXPECT_EQ(WindowRect(sub->GetHWND()).left, WindowRect(menu->GetHWND()).right) << "beside its menu";
    ASSERT_EQ(sub->GetMenu()->GetCount(), 2);
    // While the sub-menu is open, its items are owned by its paint manager and shown.
    EXPECT_EQ(Item(sub, 0)->GetManager(), &sub->GetPaintManager());
    EXPECT_TRUE(Item(sub, 0)->IsVisible());

    // Into the sub-menu and back onto the item: still the one window, and
    // the root's mouse never reaches the sub-items it lays out elsewhere.
    Hover(Item(sub, 1));
    // Back on the owning item, the same sub-menu stays (no second window), and the selection made
    // inside the sub-menu survives.
    Hover(language);
    EXPECT_EQ(language->GetSubMenuWindow(), sub);
    EXPECT_EQ(OpenMenuWindows().size(), 2u);
    EXPECT_TRUE(Item(sub, 1)->IsSelected());
    EXPECT_FALSE(Item(sub, 0)->IsSelected());

    // A sibling leaf closes it; the sub-items are the item's again, hidden.
    const HWND subWindow = sub->GetHWND();
    // Hovering a leaf sibling destroys the sub-menu window outright.
    Hover(about);
    EXPECT_FALSE(::IsWindow(subWindow));
    EXPECT_EQ(OpenMenuWindows().size(), 1u);
    EXPECT_EQ(language->GetSubMenuWindow(), nullptr);
    // The items return to the root's manager under their item and are hidden, so the root neither
    // draws nor hit-tests them.
    for (int i = 0; i < 2; ++i) {
        CControlUI* item = language->GetItemAt(i);
        EXPECT_EQ(item->GetManager(), &menu->GetPaintManager());
        EXPECT_EQ(item->GetParent(), language);
        EXPECT_FALSE(item->IsVisible());
    }
    EXPECT_TRUE(about->IsSelected());

    // A sibling with sub-items closes the other's sub-menu and opens its own.
    ASSERT_NE(HoverOpen(size), nullptr);
    // Hovering Size then Language goes through two swaps. Each one closes the other's sub-menu, so
    // two windows remain: the root and Language's new sub-menu.
    CMenuWnd* again = HoverOpen(language);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(OpenMenuWindows().size(), 2u);
    EXPECT_EQ(size->GetSubMenuWindow(), nullptr);
    EXPECT_EQ(again->GetMenu()->GetCount(), 2);
    // Hovering alone never posts a command.
    EXPECT_TRUE(owner_->commands.empty());
}

TEST_F(MenuTest, AClickOnTheOwnerWindowClosesEveryMenuAndPostsNothing) {
    CMenuWnd* menu = Open(kViewMenu, POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(HoverOpen(Item(menu, 0)), nullptr);
    ASSERT_EQ(OpenMenuWindows().size(), 2u);
    // The press at (700,600) lands on the owner, far from the menus at (100,100). It closes both,
    // with nothing chosen.
    uisim::Inject(owner_->GetHWND(), WM_LBUTTONDOWN, 700, 600, MK_LBUTTON);
    uisim::Inject(owner_->GetHWND(), WM_LBUTTONUP, 700, 600);
    uisim::PumpUntilIdle();
    EXPECT_TRUE(OpenMenuWindows().empty());
    for (HWND h : owner_->watched) EXPECT_FALSE(::IsWindow(h));
    EXPECT_TRUE(owner_->commands.empty());
}

// The menu holds the mouse while it is open: a press where no window of the
// program is (the desktop, another program) closes every menu too.
TEST_F(MenuTest, APressOutsideEveryWindowOfTheProgramClosesEveryMenuAndPostsNothing) {
    CMenuWnd* menu = Open(kViewMenu, POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(HoverOpen(Item(menu, 0)), nullptr);
    ASSERT_EQ(OpenMenuWindows().size(), 2u);
    // Beside the owner window, which covers the monitor.
    win32sim::InjectScreen(WM_LBUTTONDOWN, 1100, 50, MK_LBUTTON);
    // Screen x 1100 is past the 1024-wide monitor and so outside the owner, which fills it.
    win32sim::InjectScreen(WM_LBUTTONUP, 1100, 50);
    uisim::PumpUntilIdle();
    EXPECT_TRUE(OpenMenuWindows().empty());
    for (HWND h : owner_->watched) EXPECT_FALSE(::IsWindow(h));
    EXPECT_TRUE(owner_->commands.empty());
    // Once every menu has closed, the mouse capture they held is released.
    EXPECT_EQ(::GetCapture(), nullptr);
}

// The root menu holds the mouse, yet its items hear the pointer go over to
// a sub-menu as they would without: the item it left loses its hot look.
TEST_F(MenuTest, MovingIntoASubMenuTakesTheHotLookOffTheItemItCameFrom) {
    CMenuWnd* menu = Open(kViewMenu, POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    CMenuElementUI* language = Item(menu, 0);
    CMenuWnd* sub = HoverOpen(language);
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(language->IsHot());
    CMenuElementUI* chinese = Item(sub, 0);
    // The move goes to the sub-menu's window. The root must still drop Language's hot state, as if
    // it had seen the pointer leave.
    Hover(chinese);
    EXPECT_FALSE(language->IsHot());
    EXPECT_TRUE(chinese->IsHot());
    EXPECT_EQ(language->GetSubMenuWindow(), sub) << "the sub-menu stays open";
    // Off the menus (over the owner window): the sub-menu's item too.
    win32sim::InjectScreen(WM_MOUSEMOVE, 900, 700);
    uisim::PumpUntilIdle();
    // Screen point (900,700) is over the owner only. The sub-menu item loses its hot look, but the
    // sub-menu itself stays open.
    EXPECT_FALSE(chinese->IsHot());
    EXPECT_EQ(language->GetSubMenuWindow(), sub);
}

TEST_F(MenuTest, EscapeClosesOnlyTheMenuThatHasIt) {
    CMenuWnd* menu = Open(kViewMenu, POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    CMenuElementUI* language = Item(menu, 0);
    CMenuWnd* sub = HoverOpen(language);
    ASSERT_NE(sub, nullptr);
    const HWND subWindow = sub->GetHWND();
    // The most recently shown menu takes the keyboard focus, so Escape goes to the sub-menu first.
    ASSERT_EQ(::GetFocus(), subWindow) << "a shown menu takes the focus";

    uisim::InjectKey(VK_ESCAPE);
    uisim::PumpUntilIdle();
    EXPECT_FALSE(::IsWindow(subWindow));
    ASSERT_TRUE(::IsWindow(menu->GetHWND()));
    EXPECT_EQ(OpenMenuWindows(), std::vector<HWND>{menu->GetHWND()});
    EXPECT_EQ(::GetFocus(), menu->GetHWND());
    // Focus returns both to the root window and, inside it, to the item whose sub-menu closed.
    EXPECT_EQ(menu->GetPaintManager().GetFocus(), language) << "the item it came from has the focus";
    EXPECT_EQ(language->GetSubMenuWindow(), nullptr);

    const HWND rootWindow = menu->GetHWND();
    // A second Escape reaches the root, now focused, and closes the last menu without choosing
    // anything.
    uisim::InjectKey(VK_ESCAPE);
    uisim::PumpUntilIdle();
    EXPECT_FALSE(::IsWindow(rootWindow));
    EXPECT_TRUE(OpenMenuWindows().empty());
    EXPECT_TRUE(owner_->commands.empty());
}

// A root menu of height P.bottom - P.top at P whose second item (the owner)
// starts at T, and whose sub-items make a W x H sub-menu (the items' own
// children fix their sizes).
std::string PlacementMenu(const RECT& p, int t, int w, int h) {
    // Traced for the first row, p=(100,100,220,200), t=125, w=100, h=50: first=25, owner=75,
    // subWidth=96, subHeight=25.
    const int first = t - p.top;
    // The owner item takes the rest of the height, so the root is exactly p.bottom-p.top high,
    // which the test asserts.
    const int owner = (p.bottom - p.top) - first;
    const int subWidth = w - 4;
    // Two sub-items split h between them; an odd h truncates, so 51 gives 25 each.
    const int subHeight = h / 2;
    // The filler's width is the parent's width, so the root takes p's width through the first
    // item's child (120 in every row).
    const std::string filler = "<Control width=\"" + std::to_string(p.right - p.left) + "\" height=\"" +
                               std::to_string(first) + "\"/>";
    const std::string subFiller =
        "<Control width=\"" + std::to_string(subWidth) + "\" height=\"" + std::to_string(subHeight) + "\"/>";
    return "<Window><Menu inset=\"0,0,0,0\">"
           "<MenuElement name=\"first\" height=\"" + std::to_string(first) + "\">" + filler + "</MenuElement>"
           "<MenuElement name=\"owner\" text=\"O\" height=\"" + std::to_string(owner) + "\">"
           "<MenuElement name=\"a\" height=\"" + std::to_string(subHeight) + "\">" + subFiller + "</MenuElement>"
           "<MenuElement name=\"b\" height=\"" + std::to_string(subHeight) + "\">" + subFiller + "</MenuElement>"
           "</MenuElement></Menu></Window>";
}

TEST_F(MenuTest, ASubMenuGoesBesideItsMenuOrLeftAndBelowOrUpToStayOnTheWorkArea) {
    struct Row {
        RECT parent;
        int top;
        int w, h;
        RECT expected;
    };
    // Row 2 places the root at 900-1020, right beside the 1024 edge, so the sub-menu ends at 900
    // (the root's left) and starts at 200 (the root's bottom). Row 3 has the owner at 735, where a
    // 50-high sub-menu would reach 785, past 768, so it spans 685-735 instead.
    const Row rows[] = {
        {{100, 100, 220, 200}, 125, 100, 50, {220, 125, 322, 175}},  // no correction
        {{900, 100, 1020, 200}, 125, 100, 50, {800, 200, 900, 250}},  // right edge: left of it and below
        {{100, 700, 220, 760}, 735, 100, 50, {220, 685, 322, 735}},   // bottom edge: up by its height
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("parent " + Str(row.parent) + " item top " + std::to_string(row.top));
        // The root opens at the parent rectangle's top-left. The next assertion confirms the
        // generated sizes produce exactly that rectangle before the sub-menu is judged.
        CMenuWnd* menu = Open(PlacementMenu(row.parent, row.top, row.w, row.h), POINT{row.parent.left, row.parent.top});
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(Str(WindowRect(menu->GetHWND())), Str(row.parent));
        CMenuElementUI* owner = Item(menu, 1);
        ASSERT_EQ(owner->GetName(), u"owner");
        CMenuWnd* sub = HoverOpen(owner);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(Str(WindowRect(sub->GetHWND())), Str(row.expected));
        ::DestroyWindow(menu->GetHWND());
        uisim::PumpUntilIdle();
        ASSERT_TRUE(OpenMenuWindows().empty());
    }
}

TEST_F(MenuTest, ASubMenuOfASubMenuThatWentLeftGoesLeftToo) {
    // The root at the right edge: its sub-menu went left of it and below.
    const std::string fixed = "<Control width=\"96\" height=\"25\"/>";
    // First holds a 120x25 child, and owner is 75 high, so the root at (900,100) is 120x100.
    // Sub-item a has children c and d; b is a leaf. All use 96x25 fillers.
    const std::string layout =
        "<Window><Menu inset=\"0,0,0,0\">"
        "<MenuElement name=\"first\"><Control width=\"120\" height=\"25\"/></MenuElement>"
        "<MenuElement name=\"owner\" text=\"O\" height=\"75\">"
        "<MenuElement name=\"a\">" + fixed +
        "<MenuElement name=\"c\">" + fixed + "</MenuElement><MenuElement name=\"d\">" + fixed + "</MenuElement>"
        "</MenuElement>"
        "<MenuElement name=\"b\">" + fixed + "</MenuElement>"
        "</MenuElement></Menu></Window>";
    CMenuWnd* menu = Open(layout, POINT{900, 100});
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(Str(WindowRect(menu->GetHWND())), "(900,100)-(1020,200)");
    CMenuWnd* sub = HoverOpen(Item(menu, 1));
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(Str(WindowRect(sub->GetHWND())), "(800,200)-(900,250)");
    // The next one looks through the open menus, finds the root right of
    // its parent and keeps going left, level with its item (the list's inset 1).
    CMenuWnd* subSub = HoverOpen(Item(sub, 0));
    ASSERT_NE(subSub, nullptr);
    // The right edge is 800, the sub-menu's left edge. The top is 201, one below item a's top of
    // 200.
    EXPECT_EQ(Str(WindowRect(subSub->GetHWND())), "(700,201)-(800,251)");
    EXPECT_EQ(OpenMenuWindows().size(), 3u);
    // A leaf of the root closes both below it.
    Hover(Item(menu, 0));
    // Hovering the root's leaf closes the sub-menu and the sub-sub-menu together.
    EXPECT_EQ(OpenMenuWindows(), std::vector<HWND>{menu->GetHWND()});
}

TEST_F(MenuTest, ARootMenuKeepsItsTopLeftWhereItWasAskedForEvenOffTheScreen) {
    // Opened at (1000,740). Its two 25-pixel items would reach 790, below the 768 monitor, and its
    // right edge goes past 1024; no correction is made.
    CMenuWnd* menu = Open("filemenu_en.xml", POINT{1000, 740});
    ASSERT_NE(menu, nullptr);
    const RECT r = WindowRect(menu->GetHWND());
    EXPECT_EQ(r.left, 1000);
    EXPECT_EQ(r.top, 740);
    EXPECT_GT(r.right, 1024);
    EXPECT_EQ(r.bottom - r.top, 2 * 25) << "two items of 25 pixels";
    EXPECT_TRUE(win32sim::IsTopmost(menu->GetHWND()));
    EXPECT_EQ(::GetFocus(), menu->GetHWND());
    ASSERT_FALSE(owner_->ncActivate.empty());
    // A shown menu takes focus, yet the last WM_NCACTIVATE the owner received still says active.
    EXPECT_EQ(owner_->ncActivate.back(), static_cast<WPARAM>(TRUE)) << "the window it belongs to keeps its active look";
}

TEST_F(MenuTest, TheWindowTheMenusBelongToTakesThemWithIt) {
    CMenuWnd* menu = Open(kViewMenu, POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(HoverOpen(Item(menu, 0)), nullptr);
    // The sub-menu goes before the menu whose items it shows.
    ::DestroyWindow(owner_->GetHWND());
    uisim::PumpUntilIdle();
    // Every recorded menu window, root and sub-menu alike, is destroyed with the owner.
    for (HWND h : owner_->watched) EXPECT_FALSE(::IsWindow(h));
    EXPECT_TRUE(OpenMenuWindows().empty());
}

// A control that counts how many of it exist.
int g_straysAlive = 0;
// Counts constructions; g_straysAlive counts constructions minus destructions.
int g_straysMade = 0;
class StrayLabel : public CLabelUI {
public:
    StrayLabel() {
        ++g_straysAlive;
        ++g_straysMade;
    }
    ~StrayLabel() override { --g_straysAlive; }
};

TEST_F(MenuTest, AMenuHoldsOnlyMenuItemsAndRefusesAndDeletesOthers) {
    // The factory is registered only around this Open and replaced with nullptr right after. The
    // counters persist across tests, so they are reset here.
    CDialogBuilder::RegisterControl(u"StrayLabel", []() -> CControlUI* { return new StrayLabel; });
    g_straysAlive = g_straysMade = 0;
    CMenuWnd* menu = Open(R"(<Window><Menu><StrayLabel name="stray"/><menuelement name="only" text="Only"/></Menu></Window>)",
                          POINT{100, 100});
    CDialogBuilder::RegisterControl(u"StrayLabel", nullptr);
    ASSERT_NE(menu, nullptr);
    // The builder made one label, and none is alive. The list refused it and deleted it during the
    // load.
    EXPECT_EQ(g_straysMade, 1);
    EXPECT_EQ(g_straysAlive, 0) << "refused and deleted";
    CMenuUI* list = menu->GetMenu();
    ASSERT_EQ(list->GetCount(), 1);
    EXPECT_EQ(Item(list, 0)->GetName(), u"only") << "tags in any case";
    EXPECT_EQ(menu->GetPaintManager().FindControl(u"stray"), nullptr);

    // What the list and its items answer.
    EXPECT_EQ(CDuiString(list->GetClass()), u"MenuUI");
    // Interface names match in any letter case.
    EXPECT_EQ(list->GetInterface(u"mEnU"), list);
    EXPECT_NE(list->GetInterface(u"IListOwner"), nullptr);
    EXPECT_EQ(CDuiString(Item(list, 0)->GetClass()), u"MenuElementUI");
    EXPECT_EQ(Item(list, 0)->GetInterface(u"menuELEMENT"), Item(list, 0));
    // The layout gives this element no height, so 25 is the item's own default.
    EXPECT_EQ(Item(list, 0)->GetFixedHeight(), 25);
    // The stack label is refused by every insert, so the list never owns it, and it is destroyed
    // normally at scope end.
    CLabelUI label;
    EXPECT_FALSE(list->Add(&label));
    EXPECT_FALSE(list->AddAt(&label, 0));
    EXPECT_EQ(list->GetItemIndex(&label), -1);
    EXPECT_FALSE(list->Remove(&label));
    EXPECT_EQ(list->GetCount(), 1);
}

TEST_F(MenuTest, ALayoutThatIsNoMenuOpensNothing) {
    // A missing file and a layout with no Menu element both make Open fail. The helper returns
    // null and registers no window.
    EXPECT_EQ(Open("no_such_menu.xml", POINT{100, 100}), nullptr);
    EXPECT_EQ(Open("<Window><Container/></Window>", POINT{100, 100}), nullptr);
    EXPECT_TRUE(OpenMenuWindows().empty());
}

TEST_F(MenuTest, RightButtonMessagesAreSwallowed) {
    CMenuWnd* menu = Open("filemenu_en.xml", POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    CMenuElementUI* item = Item(menu, 0);
    std::vector<int> events;
    // Records every event type reaching the item and reports it handled. It is detached before the
    // local goes out of scope.
    struct Tap {
        std::vector<int>* events;
        bool OnEvent(void* p) {
            events->push_back(static_cast<TEventUI*>(p)->Type);
            return true;
        }
    } tap{&events};
    item->OnEvent += MakeDelegate(&tap, &Tap::OnEvent);
    const POINT p = Centre(item);
    uisim::Inject(menu->GetHWND(), WM_RBUTTONDOWN, p.x, p.y, MK_RBUTTON);
    uisim::Inject(menu->GetHWND(), WM_RBUTTONUP, p.x, p.y);
    ::PostMessageW(menu->GetHWND(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(menu->GetHWND()), 0);
    uisim::PumpUntilIdle();
    item->OnEvent -= MakeDelegate(&tap, &Tap::OnEvent);
    // An empty list passes. The check is only that no right-press or context-menu event got
    // through, and the menu stays open.
    for (int type : events) {
        EXPECT_NE(type, UIEVENT_RBUTTONDOWN);
        EXPECT_NE(type, UIEVENT_CONTEXTMENU);
    }
    EXPECT_TRUE(::IsWindow(menu->GetHWND()));
    EXPECT_TRUE(owner_->commands.empty());
}

TEST_F(MenuTest, EnterOnASelectedLeafChoosesItLikeAPress) {
    CMenuWnd* menu = Open("filemenu_en.xml", POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    CMenuElementUI* save = Item(menu, 1);
    Hover(save);
    ASSERT_TRUE(save->IsSelected());
    // Focus is set explicitly, because the key is delivered to the focused control.
    menu->GetPaintManager().SetFocus(save);
    uisim::InjectKey(VK_RETURN);
    uisim::PumpUntilIdle();
    EXPECT_EQ(owner_->commands, std::vector<std::string>{"menu_save"});
    EXPECT_EQ(owner_->menusAtCommand, std::vector<int>{0});
}

TEST_F(MenuTest, ASubMenuDestroyedWithoutClosingGivesItsItemsBack) {
    CMenuWnd* menu = Open(kViewMenu, POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    CMenuElementUI* language = Item(menu, 0);
    CMenuWnd* sub = HoverOpen(language);
    ASSERT_NE(sub, nullptr);
    Hover(Item(sub, 1));
    ASSERT_TRUE(Item(sub, 1)->IsSelected());
    // Gone without WM_CLOSE (as when its owner goes): its manager goes with it.
    ::DestroyWindow(sub->GetHWND());
    uisim::PumpUntilIdle();
    EXPECT_EQ(language->GetSubMenuWindow(), nullptr);
    // The loop covers both of Language's items. Each must be back under the root's manager,
    // parented, hidden and no longer selected, even though the earlier hover selected one of them.
    for (int i = 0; i < language->GetCount(); ++i) {
        CMenuElementUI* item = static_cast<CMenuElementUI*>(language->GetItemAt(i));
        EXPECT_EQ(item->GetManager(), &menu->GetPaintManager());
        EXPECT_EQ(item->GetParent(), language);
        EXPECT_FALSE(item->IsVisible());
        EXPECT_FALSE(item->IsSelected());
    }
    // The items work again in a new sub-menu and in the root's paint.
    Hover(Item(menu, 2));
    // Hovering About first resets the state. A fresh sub-menu must then adopt the same returned
    // items.
    CMenuWnd* again = HoverOpen(language);
    ASSERT_NE(again, nullptr);
    // Painting both windows after the items changed managers twice must work, and so must choosing
    // from the new sub-menu.
    uisim::PumpPaint(menu->GetHWND(), true);
    uisim::PumpPaint(again->GetHWND(), true);
    Press(Item(again, 0));
    EXPECT_EQ(owner_->commands, std::vector<std::string>{"menu_cn"});
}

// --- drawn ------------------------------------------------------------------------

std::vector<uisim::DrawRecord> Texts(HWND window, CControlUI* item) {
    // Keeps only the text draws recorded for one control, in drawing order.
    std::vector<uisim::DrawRecord> out;
    for (const uisim::DrawRecord& r : uisim::DrawList(window, item))
        if (r.op == uisim::DrawOp::Text) out.push_back(r);
    return out;
}

TEST_F(MenuTest, TheRootMenuDrawsItsItemsInTheSkinsColours) {
    CMenuWnd* menu = Open("filemenu_en.xml", POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    const HWND window = menu->GetHWND();
    CMenuElementUI* load = Item(menu, 0);
    CMenuElementUI* save = Item(menu, 1);
    uisim::ClearDrawList(window);
    uisim::PumpPaint(window, true);
    // The PNG folder is created first, because the snapshot writes a file into it.
    std::filesystem::create_directories(PNG_DIR);
    EXPECT_TRUE(uisim::Snapshot(window, std::string(PNG_DIR) + "/menu_file_en.png"));

    struct Row {
        CMenuElementUI* item;
        const char16_t* text;
        DWORD colour;
    };
    const Row normal[] = {{load, u"Load...", 0xFFB0B0B0}, {save, u"Save...", 0xFFB0B0B0}};
    for (const Row& row : normal) {
        SCOPED_TRACE(CDuiString(row.text).ToUtf8());
        const auto texts = Texts(window, row.item);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].text, row.text);
        EXPECT_EQ(texts[0].colour, row.colour);
        EXPECT_EQ(texts[0].font, 3) << "the layout's item font";
        EXPECT_EQ(texts[0].rect.left, row.item->GetPos().left + 30) << "the item text padding";
        EXPECT_EQ(row.item->GetPos().right, menu->GetMenu()->GetList()->GetPos().right) << "items span the menu";
    }

    // The hovered item is selected: white text on the selected background.
    Hover(save);
    uisim::ClearDrawList(window);
    uisim::PumpPaint(window, true);
    EXPECT_TRUE(uisim::Snapshot(window, std::string(PNG_DIR) + "/menu_file_en_save.png"));
    const Row hovered[] = {{load, u"Load...", 0xFFB0B0B0}, {save, u"Save...", 0xFFFFFFFF}};
    for (const Row& row : hovered) {
        SCOPED_TRACE(CDuiString(row.text).ToUtf8());
        const auto texts = Texts(window, row.item);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].colour, row.colour);
    }
    // Looks for a fill of the selected background colour among the draws recorded for the hovered
    // item.
    bool selectedBackground = false;
    for (const uisim::DrawRecord& r : uisim::DrawList(window, save))
        if (r.op == uisim::DrawOp::Fill && r.colour == 0xFF535353) selectedBackground = true;
    EXPECT_TRUE(selectedBackground);
}

TEST_F(MenuTest, ASubMenuDrawsOnlyItsOwnItemsAndTheRootNoneOfThem) {
    CMenuWnd* menu = Open("viewmenu_en.xml", POINT{100, 100});
    ASSERT_NE(menu, nullptr);
    CMenuElementUI* language = Item(menu, 0);
    CMenuWnd* sub = HoverOpen(language);
    ASSERT_NE(sub, nullptr);
    uisim::ClearDrawList(menu->GetHWND());
    uisim::ClearDrawList(sub->GetHWND());
    uisim::PumpPaint(menu->GetHWND(), true);
    uisim::PumpPaint(sub->GetHWND(), true);
    std::filesystem::create_directories(PNG_DIR);
    EXPECT_TRUE(uisim::Snapshot(sub->GetHWND(), std::string(PNG_DIR) + "/menu_view_en_language.png"));
    std::vector<std::u16string> rootTexts, subTexts;
    for (const uisim::DrawRecord& r : uisim::DrawList(menu->GetHWND()))
        if (r.op == uisim::DrawOp::Text) rootTexts.push_back(r.text);
    for (const uisim::DrawRecord& r : uisim::DrawList(sub->GetHWND()))
        if (r.op == uisim::DrawOp::Text) subTexts.push_back(r.text);
    // The root draws only its own items' texts. Language's sub-items, moved to the sub-menu, draw
    // nowhere else.
    EXPECT_EQ(rootTexts, (std::vector<std::u16string>{u"Language", u"Size"}));
    EXPECT_EQ(subTexts, (std::vector<std::u16string>{u"中文", u"English"}));
    // The sub-menu's look is its own, fixed: its selected item's colours.
    Hover(Item(sub, 1));
    uisim::ClearDrawList(sub->GetHWND());
    uisim::PumpPaint(sub->GetHWND(), true);
    const auto texts = Texts(sub->GetHWND(), Item(sub, 1));
    ASSERT_EQ(texts.size(), 1u);
    // Hovering a sub-item redraws it in the selected text colour inside the sub-menu's own window.
    EXPECT_EQ(texts[0].colour, 0xFFFFFFFFu);
}

}  // namespace
