// The loading window on the toolkit's windows of a process of its own, on
// the windowing clock: the bar's steps, the close at the second tick, the
// close button, Escape closing only the window, and a picture of it.
#include "loading_frame.h"

#include "uisim/gdi_harness.h"
#include "uisim/ui_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using faderdeck::LoadingFrame;

// Runs the loading window modally over an owner on the simulated clock, where timers fire at exact
// times. Run opens a probe frame that records every timer tick and the moment of its final
// message. It can arm the owner's timer 1 to act on the frame once while the modal loop blocks.
// Tests compare those times, taken relative to the start, with the ticks at 1000 and 2000 ms.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The main window the loading window is modal over; its own timer lets a
// test act while the modal loop runs.
class OwnerWindow : public CWindowWnd {
public:
    // Run sets this to act once during the modal loop. HandleMessage takes over WM_TIMER only
    // while it is set.
    std::function<void(UINT_PTR)> onTimer;

protected:
    LPCTSTR GetWindowClassName() const override { return u"LoadingFrameTestOwner"; }
    LRESULT HandleMessage(UINT m, WPARAM w, LPARAM l) override {
        if (m == WM_TIMER && onTimer) {
            onTimer(w);
            return 0;
        }
        return CWindowWnd::HandleMessage(m, w, l);
    }
};

// One tick of the frame's timer: the simulated clock time, the frame's progress, and the bar's
// value, which is -1 when no Load control is found.
struct Tick {
    std::uint64_t ms;
    std::uint32_t progress;
    int bar;
};

// The loading window with its ticks recorded.
class ProbeFrame : public LoadingFrame {
public:
    ProbeFrame(CWindowWnd* owner, std::vector<Tick>* ticks, std::uint64_t* finalMs)
        : LoadingFrame(0, owner), ticks_(ticks), finalMs_(finalMs) {}
    int Bar() {
        auto* bar = static_cast<CProgressUI*>(PaintManager().FindControl(u"Load"));
        return bar != nullptr ? bar->GetValue() : -1;
    }

protected:
    // Records after the base handler, so each entry shows the progress and bar that this tick
    // produced.
    LRESULT OnTimer(UINT_PTR id) override {
        const LRESULT r = LoadingFrame::OnTimer(id);
        ticks_->push_back({win32sim::ClockMs(), Progress(), Bar()});
        return r;
    }
    void OnFinalMessage(HWND hWnd) override {
        *finalMs_ = win32sim::ClockMs();
        LoadingFrame::OnFinalMessage(hWnd);
    }

private:
    std::vector<Tick>* ticks_;
    std::uint64_t* finalMs_;
};

class LoadingFrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string folder = std::string(SKIN_PROGRAM_DIR) + "/res_s/";
        CPaintManagerUI::SetResourcePath(Wide(folder).c_str());
        CPaintManagerUI::SetResourceZip(u"", false);
    }
    void SetUp() override {
        ASSERT_NE(owner_.Create(nullptr, u"owner", WS_POPUP | WS_VISIBLE, 0, 100, 100, 600, 400), nullptr);
        uisim::PumpUntilIdle();
    }
    // Kills timer 1 in case the frame closed before a test's timer fired. It then drains every
    // queued message, WM_QUIT included, so nothing carries over into the next test.
    void TearDown() override {
        ::KillTimer(owner_.GetHWND(), 1);
        if (::IsWindow(owner_.GetHWND())) ::DestroyWindow(owner_.GetHWND());
        uisim::PumpUntilIdle();
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    // Runs the window modal; `at` runs once `ms` into the run, with the frame.
    void Run(UINT ms = 0, std::function<void(ProbeFrame*)> at = nullptr) {
        frame_ = new ProbeFrame(&owner_, &ticks_, &finalMs_);
        if (at) {
            ::SetTimer(owner_.GetHWND(), 1, ms, nullptr);
            // The callback kills timer 1 before acting, so `at` runs exactly once even if the
            // modal loop runs on.
            owner_.onTimer = [this, at](UINT_PTR) {
                ::KillTimer(owner_.GetHWND(), 1);
                at(frame_);
            };
        }
        // The start is read just before the blocking modal run, so every recorded time is an exact
        // offset on the simulated clock.
        start_ = win32sim::ClockMs();
        LoadingFrame::RunModal(frame_, &owner_);
    }

    // Peeks without removing, so it can see a WM_QUIT the frame may have posted when it closed.
    static bool QuitPending() {
        MSG m;
        return ::PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != FALSE;
    }

    OwnerWindow owner_;
    ProbeFrame* frame_ = nullptr;
    std::vector<Tick> ticks_;
    std::uint64_t start_ = 0;
    std::uint64_t finalMs_ = 0;
};

TEST_F(LoadingFrameTest, ShowsZeroThenEightyAndClosesAtTheSecondTick) {
    int barAtStart = -1;
    bool picture = false;
    // At 500 ms the bar is still 0. The picture timer set here fires at 1500 ms, between the first
    // tick at 1000 ms and the close at 2000 ms.
    Run(500, [&](ProbeFrame* f) {
        barAtStart = f->Bar();
        EXPECT_FALSE(::IsWindowEnabled(owner_.GetHWND())) << "modal over its owner";
        // A look at the window after its first tick.
        ::SetTimer(owner_.GetHWND(), 1, 1000, nullptr);
        owner_.onTimer = [this, f, &picture](UINT_PTR) {
            ::KillTimer(owner_.GetHWND(), 1);
            win32sim::PumpPaint(f->GetHWND(), true);
            std::filesystem::create_directories(PNG_DIR);
            picture = uisim::Snapshot(f->GetHWND(), std::string(PNG_DIR) + "/loading.png");
        };
    });
    EXPECT_EQ(barAtStart, 0);
    // Ticks come a second apart and both show 80. The second tick also closes the window, so its
    // final message comes at 2000 ms too.
    ASSERT_EQ(ticks_.size(), 2u);
    EXPECT_EQ(ticks_[0].ms - start_, 1000u);
    EXPECT_EQ(ticks_[0].bar, 80);
    EXPECT_EQ(ticks_[1].ms - start_, 2000u);
    EXPECT_EQ(ticks_[1].bar, 80) << "the bar never shows more than 80";
    EXPECT_EQ(finalMs_ - start_, 2000u);
    EXPECT_TRUE(picture);
    // Closing the modal window re-enables its owner without ending the program.
    EXPECT_TRUE(::IsWindowEnabled(owner_.GetHWND()));
    EXPECT_FALSE(QuitPending());
}

TEST_F(LoadingFrameTest, CloseButtonClosesAtOnce) {
    LRESULT overLabel = 0;
    LRESULT overButton = 0;
    Run(300, [&](ProbeFrame* f) {
        CControlUI* close = f->PaintManager().FindControl(u"closebtn");
        ASSERT_NE(close, nullptr);
        const RECT rc = close->GetPos();
        const int x = (rc.left + rc.right) / 2;
        const int y = (rc.top + rc.bottom) / 2;
        // The caption drags the window except over its button.
        auto hit = [&](int cx, int cy) {
            POINT pt{cx, cy};
            ::ClientToScreen(f->GetHWND(), &pt);
            return ::SendMessageW(f->GetHWND(), WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y));
        };
        // x 20 lies on the caption to the left of the button. The button's centre must answer
        // HTCLIENT so that the click reaches the button instead of starting a drag.
        overLabel = hit(20, y);
        overButton = hit(x, y);
        uisim::Inject(f->GetHWND(), WM_LBUTTONDOWN, x, y, MK_LBUTTON);
        uisim::Inject(f->GetHWND(), WM_LBUTTONUP, x, y);
    });
    EXPECT_EQ(overLabel, HTCAPTION);
    EXPECT_EQ(overButton, HTCLIENT);
    // The close comes with the click at 300 ms, before the first tick at 1000 ms, so no tick was
    // recorded.
    EXPECT_EQ(finalMs_ - start_, 300u);
    EXPECT_TRUE(ticks_.empty());
    EXPECT_TRUE(::IsWindow(owner_.GetHWND()));
    EXPECT_FALSE(QuitPending());
}

TEST_F(LoadingFrameTest, EscapeClosesOnlyTheWindow) {
    Run(1200, [&](ProbeFrame* f) {
        ::SetFocus(f->GetHWND());
        uisim::InjectKey(VK_ESCAPE);
    });
    // Escape at 1200 ms comes after the first tick at 1000 ms, so exactly one tick was recorded.
    EXPECT_EQ(finalMs_ - start_, 1200u);
    EXPECT_EQ(ticks_.size(), 1u);
    EXPECT_TRUE(::IsWindow(owner_.GetHWND()));
    EXPECT_FALSE(QuitPending()) << "the program goes on";
}

}  // namespace
