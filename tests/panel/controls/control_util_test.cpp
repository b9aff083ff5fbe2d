// The button states the knobs and grids keep through the same helpers: a
// release clicks only after a press inside and only inside, disabling forgets
// a capture, hovering repaints an enabled control only, and a control that
// does not take the mouse hands its mouse events to its parent.
#include "controls_test.h"
#include "mixer_grid.h"
#include "routing_controls.h"
#include "volume_ctrl.h"

#include <functional>
#include <memory>

namespace {

using controls_test::ControlFixture;

class Parent : public CContainerUI {
public:
    void DoEvent(TEventUI& event) override { types.push_back(event.Type); }
    std::vector<int> types;
};

class PressableControlTest : public ControlFixture {
protected:
    size_t Clicks() const { return recorder.Of("click").size(); }
};

const std::pair<const char*, std::function<CControlUI*()>> kPressable[] = {
    {"VolumeCtrl", [] { return new CVolumeCtrlUI; }},
    {"VolumeCtrlEX", [] { return new CVolumeCtrlEXUI; }},
    {"MixerMatrix", [] { return new CMixerMatrixUI; }},
    {"MixerBox", [] { return new CMixerBoxUI; }},
};

TEST_F(PressableControlTest, ClickOnlyForAPressReleasedInsideAndNoCaptureKeptWhileDisabled) {
    for (const auto& [name, make] : kPressable) {
        SCOPED_TRACE(name);
        std::unique_ptr<CControlUI> control(make());
        Place(control.get(), {0, 0, 60, 60});
        recorder.notes.clear();
        Release(control.get(), 10, 10);  // no press: nothing
        EXPECT_EQ(Clicks(), 0u);
        Press(control.get(), 10, 10);
        Release(control.get(), 10, 10);
        EXPECT_EQ(Clicks(), 1u);
        Press(control.get(), 10, 10);
        Move(control.get(), 90, 90);
        Release(control.get(), 90, 90);  // outside
        EXPECT_EQ(Clicks(), 1u);
        Press(control.get(), 10, 10);
        control->SetEnabled(false);
        control->SetEnabled(true);
        Release(control.get(), 10, 10);  // the capture went with the disabling
        EXPECT_EQ(Clicks(), 1u);
    }
}

TEST_F(PressableControlTest, HoverRepaintsOnlyAnEnabledControl) {
    for (const auto& [name, make] : kPressable) {
        SCOPED_TRACE(name);
        std::unique_ptr<CControlUI> control(make());
        Place(control.get(), {0, 0, 60, 60});
        for (bool enabled : {false, true}) {
            control->SetEnabled(enabled);
            for (int type : {UIEVENT_MOUSEENTER, UIEVENT_MOUSELEAVE}) {
                SCOPED_TRACE(testing::Message() << "enabled " << enabled << ", event " << type);
                pm.TakeInvalidatedRects();
                Send(control.get(), type, 10, 10);
                EXPECT_EQ(pm.TakeInvalidatedRects().size(), enabled ? 1u : 0u);
            }
        }
    }
}

TEST_F(PressableControlTest, WithoutTheMouseTheParentGetsTheMouseEvents) {
    auto all = std::vector<std::pair<const char*, std::function<CControlUI*()>>>(std::begin(kPressable),
                                                                                  std::end(kPressable));
    all.push_back({"ConnectLines", [] { return new CConnectLinesUI; }});
    for (const auto& [name, make] : all) {
        SCOPED_TRACE(name);
        Parent parent;
        std::unique_ptr<CControlUI> control(make());
        control->SetManager(&pm, &parent, false);
        control->SetPos({0, 0, 60, 60}, false);
        control->SetMouseEnabled(false);
        recorder.notes.clear();
        Press(control.get(), 10, 10);
        Send(control.get(), UIEVENT_SCROLLWHEEL, 10, 10, 1);
        Release(control.get(), 10, 10);
        Send(control.get(), UIEVENT_SETFOCUS);  // not a mouse event: the control's own
        EXPECT_EQ(parent.types, (std::vector<int>{UIEVENT_BUTTONDOWN, UIEVENT_SCROLLWHEEL, UIEVENT_BUTTONUP}));
        EXPECT_TRUE(recorder.notes.empty());
    }
}

}  // namespace
