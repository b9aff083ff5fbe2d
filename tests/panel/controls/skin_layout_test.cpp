// The skin's layouts built with the program's controls in a real window of
// the Win32 stand-in: every named control comes out as its class, the first
// paint sends "windowinit", a click on a grid cell travels the whole route
// (hit test, capture, paint manager, grid) to a "mixerchanged", and every
// window of both sizes is saved as a PNG for people to look at.
#include "control_factory.h"
#include "controls_test.h"
#include "level_meter.h"
#include "mixer_grid.h"
#include "routing_controls.h"

#include <uisim/gdi_harness.h>
#include <win32sim/windowing.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

using controls_test::Narrow;
using controls_test::Recorder;

// Each char becomes one char16_t, so this converts only ASCII text correctly.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A bare window whose paint manager shows one layout of the skin.
class LayoutWindow : public CWindowWnd {
public:
    // The layout name is kept as a u16string so that the pointer given to the builder during
    // WM_CREATE stays valid.
    LayoutWindow(const char* layout, Recorder* recorder) : layout_(Wide(layout)), recorder_(recorder) {}

    CPaintManagerUI pm;
    bool built = false;
    std::string problem;  // what the builder had to say about the layout

protected:
    LPCTSTR GetWindowClassName() const override { return _T("SkinLayoutTest"); }
    // CS_DBLCLKS makes the window receive double-click messages.
    UINT GetClassStyle() const override { return CS_DBLCLKS; }

    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
        // The layout is built while the window is created. The paint manager is initialised with
        // the window first, so the builder can attach controls to it.
        if (uMsg == WM_CREATE) {
            pm.Init(m_hWnd);
            CDialogBuilder builder;
            CControlUI* root = builder.Create(STRINGorID(layout_.c_str()), nullptr, nullptr, &pm);
            built = root != nullptr;
            // The builder's last error message is kept, so a test can show what went wrong with a
            // layout.
            problem = builder.GetLastErrorMessage().ToUtf8();
            pm.AttachDialog(root);
            // The recorder is added during creation, before any paint, so the "windowinit" sent by
            // the first paint is captured.
            pm.AddNotifier(recorder_);
            return 0;
        }
        LRESULT result = 0;
        // Messages the paint manager handles return its result; all others fall back to the
        // default handling.
        if (pm.MessageHandler(uMsg, wParam, lParam, result)) return result;
        return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
    }

private:
    std::u16string layout_;
    Recorder* recorder_;
};

class SkinLayoutTest : public ::testing::Test {
protected:
    // Registration runs once, before any layout is built, so the builder can make the program's
    // own control classes.
    static void SetUpTestSuite() { faderdeck::RegisterProgramControls(); }

    void TearDown() override {
        // The window is destroyed only if it is still alive. The loop test destroys its own
        // windows and resets the pointer itself.
        if (window_ && IsWindow(window_->GetHWND())) DestroyWindow(window_->GetHWND());
        // Pumping before reset lets the destroy messages reach the window object while it still
        // exists.
        win32sim::PumpUntilIdle();
        window_.reset();
    }

    // Shows `layout` from the archive of `size` ("res_s" or "res_m") and paints it.
    LayoutWindow* Show(const char* size, const char* layout) {
        // The path and archive must be set before Create, because the layout is built inside
        // WM_CREATE.
        std::string folder = std::string(SKIN_PROGRAM_DIR) + "/";
        CPaintManagerUI::SetResourcePath(reinterpret_cast<LPCTSTR>(Wide(folder).c_str()));
        CPaintManagerUI::SetResourceZip(reinterpret_cast<LPCTSTR>(Wide(std::string(size) + ".zip").c_str()), false);
        window_ = std::make_unique<LayoutWindow>(layout, &recorder_);
        // The requested 200 by 100 is not the final size: the loop test expects a surface wider
        // than 200, which comes from the layout.
        HWND hwnd = window_->Create(nullptr, _T("skin"), WS_POPUP | WS_VISIBLE, 0, 0, 0, 200, 100);
        EXPECT_NE(hwnd, nullptr);
        win32sim::PumpUntilIdle();
        // The first paint is what sends "windowinit". The pumps before and after it let posted
        // messages settle.
        win32sim::PumpPaint(hwnd, true);
        win32sim::PumpUntilIdle();
        return window_.get();
    }

    void Save(const std::string& name) {
        // The output folder is created on demand, before each PNG is saved.
        std::filesystem::create_directories(PNG_DIR);
        EXPECT_TRUE(uisim::Snapshot(window_->GetHWND(), std::string(PNG_DIR) + "/" + name)) << name;
    }

    Recorder recorder_;
    std::unique_ptr<LayoutWindow> window_;
};

TEST_F(SkinLayoutTest, DeviceLayoutBuildsTheProgramControlsAndSendsWindowInitOnce) {
    LayoutWindow* w = Show("res_s", "UI.xml");
    ASSERT_TRUE(w->built);
    // Exactly one "windowinit" is sent after Show's paint.
    EXPECT_EQ(recorder_.Of("windowinit").size(), 1u);
    struct Row {
        const char16_t* name;
        const char* cls;
    };
    const Row rows[] = {{u"mixer1", "MixerMatrixUI"},  {u"mixer2", "MixerMatrixUI"},  {u"volumeCtrlDO1", "VolumeCtrlEXUI"},
                        {u"levelmeterDI1", "LevelMeterUI"}, {u"levelmeterMI8", "LevelMeterUI"}, {u"FileMenu", "MenuButtonUI"},
                        {u"BoxDI1", "EndPointUI"},      {u"NB12", "NodeBoxUI"},         {u"stackbtn", "OptionUI"},
                        {u"ChannelName19", "EditUI"}};
    for (const Row& r : rows) {
        CControlUI* c = w->pm.FindControl(r.name);
        ASSERT_NE(c, nullptr) << Narrow(r.name);
        EXPECT_EQ(Narrow(c->GetClass()), r.cls) << Narrow(r.name);
    }
    auto* knob = w->pm.FindControl(_T("volumeCtrlDO2"));
    ASSERT_NE(knob, nullptr);
    auto* meter = static_cast<CLevelMeterUI*>(w->pm.FindControl(_T("levelmeterSO1")));
    // This meter's fore image is 8 by 80 and it is vertical, as the layout sets it.
    EXPECT_EQ(meter->GetForeImageWidth(), 8);
    EXPECT_EQ(meter->GetForeImageHeight(), 80);
    EXPECT_FALSE(meter->IsHorizontal());
    Save("ui_res_s.png");
    // A second paint sends no second "windowinit".
    win32sim::PumpPaint(w->GetHWND(), true);
    win32sim::PumpUntilIdle();
    EXPECT_EQ(recorder_.Of("windowinit").size(), 1u);

    // The routing view with two connections, as the main window shows it.
    w->pm.FindControl(_T("Middle1"))->SetVisible(false);
    w->pm.FindControl(_T("Middle2"))->SetVisible(true);
    auto* box = static_cast<CNodeBoxUI*>(w->pm.FindControl(_T("NB1")));
    auto* source = static_cast<CEndPointUI*>(w->pm.FindControl(_T("BoxDI1")));
    ASSERT_NE(box, nullptr);
    ASSERT_NE(source, nullptr);
    // Two nodes are made that borrow the source end point's look and size, in columns 0 and 1 at
    // full level.
    for (int column : {0, 1}) {
        auto* node = new CNodeUI;
        node->SetBkColor(source->GetBkColor());
        node->SetBorderColor(source->GetBorderColor());
        node->SetBorderSize(source->GetBorderSize());
        node->SetTextColor(source->GetTextColor());
        node->SetFont(source->GetFont());
        node->SetTextStyle(source->GetTextStyle());
        node->SetFixedWidth(source->GetFixedWidth());
        node->SetFixedHeight(source->GetFixedHeight());
        node->SetText(column == 0 ? _T("1") : _T("2"));
        node->SetColumn(column);
        node->SetLevel(100);
        EXPECT_TRUE(box->Add(node));
    }
    source->SetHighlight(true);
    win32sim::PumpPaint(w->GetHWND(), true);
    win32sim::PumpUntilIdle();
    Save("ui_res_s_routing.png");
}

TEST_F(SkinLayoutTest, AClickOnAGridCellReachesTheGridThroughTheWindow) {
    LayoutWindow* w = Show("res_s", "UI.xml");
    auto* grid = static_cast<CMixerMatrixUI*>(w->pm.FindControl(_T("mixer2")));
    ASSERT_NE(grid, nullptr);
    // The grid is expected to have 8 columns and 12 rows. Its pixel size comes from the layout.
    EXPECT_EQ(grid->GetXCount(), 8u);
    EXPECT_EQ(grid->GetYCount(), 12u);
    RECT rc = grid->GetPos();
    ASSERT_GT(rc.right - rc.left, 0);
    const int cw = (rc.right - rc.left) / 8, ch = (rc.bottom - rc.top) / 12;
    // This is the centre of cell (3, 6), using integer cell sizes. For example, a 160-pixel-wide
    // grid gives cw 20 and x = left + 70. Column 3 and row 6 pack to 0x306.
    const int x = rc.left + cw * 3 + cw / 2, y = rc.top + ch * 6 + ch / 2;  // cell (3, 6)
    recorder_.notes.clear();
    // The move comes first so the paint manager and the grid know the point; this is what produces
    // the highlight and gives the wheel its cell.
    win32sim::Inject(w->GetHWND(), WM_MOUSEMOVE, x, y);
    win32sim::Inject(w->GetHWND(), WM_LBUTTONDOWN, x, y, MK_LBUTTON);
    win32sim::Inject(w->GetHWND(), WM_LBUTTONUP, x, y);
    win32sim::PumpUntilIdle();
    auto changed = recorder_.Of("mixerchanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].sender, grid);
    EXPECT_EQ(changed[0].wParam, 0x306u);
    EXPECT_EQ(changed[0].lParam, 100);
    // The cell was 0, so the click raised it to 100.
    EXPECT_EQ(grid->GetCellValue(3, 6), 100);
    auto highlights = recorder_.Of("highlight");
    ASSERT_FALSE(highlights.empty());
    EXPECT_EQ(highlights[0].wParam, 0x306u);
    // The wheel steps it back down.
    win32sim::InjectWheel(w->GetHWND(), x, y, -WHEEL_DELTA);
    win32sim::PumpUntilIdle();
    EXPECT_EQ(grid->GetCellValue(3, 6), 99);
    // The grid is repainted so the saved picture shows the changed cell.
    win32sim::PumpPaint(w->GetHWND(), false);
    Save("ui_res_s_cell.png");
}

TEST_F(SkinLayoutTest, EveryWindowOfBothSizesIsDrawn) {
    // Two sizes times six layouts makes twelve windows, each built, checked and saved.
    for (const char* size : {"res_s", "res_m"}) {
        for (const char* layout : {"UI.xml", "UI_None.xml", "Settings.xml", "Loading.xml", "Firmware.xml", "Software.xml"}) {
            SCOPED_TRACE(std::string(size) + "/" + layout);
            LayoutWindow* w = Show(size, layout);
            EXPECT_TRUE(w->built);
            // An empty builder message means the layout built without complaint.
            EXPECT_EQ(w->problem, "") << "every number of the skin's own layouts fits a window";
            int width = 0, height = 0;
            EXPECT_TRUE(uisim::SurfaceSize(w->GetHWND(), &width, &height));
            EXPECT_GT(width, 200);
            std::string png = std::string(layout);
            // The last four characters (".xml") are dropped, so "UI.xml" in "res_s" becomes
            // "UI_res_s.png".
            png = png.substr(0, png.size() - 4) + "_" + size + ".png";
            Save(png);
            // Each window is destroyed and released inside the loop, so the next Show starts fresh
            // and TearDown finds none.
            DestroyWindow(w->GetHWND());
            win32sim::PumpUntilIdle();
            window_.reset();
        }
    }
}

}  // namespace
