// What the control tests share: a paint manager whose notifications are
// recorded, and events given to a control as the paint manager gives them.
#pragma once

#include <UIlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace controls_test {

struct Note {
    std::string type;
    CControlUI* sender = nullptr;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

inline std::string Narrow(LPCTSTR text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
    return out;
}

class Recorder : public INotifyUI {
public:
    void Notify(TNotifyUI& msg) override {
        notes.push_back({Narrow(msg.sType.GetData()), msg.pSender, msg.wParam, msg.lParam});
    }
    // The notifications of one type, in order.
    std::vector<Note> Of(const std::string& type) const {
        std::vector<Note> out;
        for (const Note& n : notes)
            if (n.type == type) out.push_back(n);
        return out;
    }
    std::vector<Note> notes;
};

class ControlFixture : public ::testing::Test {
protected:
    void SetUp() override { pm.AddNotifier(&recorder); }
    void TearDown() override { pm.RemoveNotifier(&recorder); }

    // The control in this fixture's paint manager at `rc` (no parent).
    template <class T>
    T* Place(T* control, RECT rc) {
        control->SetManager(&pm, nullptr, false);
        control->SetPos(rc, false);
        return control;
    }

public:
    static void Send(CControlUI* control, int type, int x = 0, int y = 0, WPARAM wParam = 0) {
        TEventUI event;
        event.Type = type;
        event.pSender = control;
        event.ptMouse = {x, y};
        event.wParam = wParam;
        control->DoEvent(event);
    }
    static void Press(CControlUI* c, int x, int y) { Send(c, UIEVENT_BUTTONDOWN, x, y); }
    static void Release(CControlUI* c, int x, int y) { Send(c, UIEVENT_BUTTONUP, x, y); }
    static void Move(CControlUI* c, int x, int y) { Send(c, UIEVENT_MOUSEMOVE, x, y); }
    static void WheelDown(CControlUI* c) { Send(c, UIEVENT_SCROLLWHEEL, 0, 0, 1); }
    static void WheelUp(CControlUI* c) { Send(c, UIEVENT_SCROLLWHEEL, 0, 0, 0); }

protected:

    CPaintManagerUI pm;
    Recorder recorder;
};

}  // namespace controls_test
