// Test hooks of the window toolkit stand-in: a recorder of notifications
// (as a window's notifier, and as a tap on single controls' own listeners)
// and the window hooks of the Win32 stand-in under the names tests use.
#pragma once

#include "UIlib.h"
#include "win32sim/windowing.h"

#include <cstddef>
#include <string>
#include <vector>

namespace uisim {

using win32sim::AdvanceClock;
using win32sim::Inject;
using win32sim::InjectKey;
using win32sim::InjectWheel;
using win32sim::PumpPaint;
using win32sim::PumpUntilIdle;

struct Notification {
    std::string type;  // UTF-8
    DuiLib::CControlUI* sender = nullptr;
    std::string senderName;  // UTF-8, as it was when sent
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    POINT ptMouse{};
    bool fromTap = false;  // heard on a control's own listeners, not as a notifier
};

// Records what a paint manager's notifiers hear, and what tapped controls'
// OnNotify listeners hear, in the order heard.
class NotificationRecorder : public DuiLib::INotifyUI {
public:
    explicit NotificationRecorder(DuiLib::CPaintManagerUI* pm = nullptr) : pm_(pm) {
        if (pm_ != nullptr) pm_->AddNotifier(this);
    }
    ~NotificationRecorder() override {
        if (pm_ != nullptr) pm_->RemoveNotifier(this);
        for (DuiLib::CControlUI* c : tapped_) c->OnNotify -= DuiLib::MakeDelegate(this, &NotificationRecorder::OnTap);
    }
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    void Notify(DuiLib::TNotifyUI& msg) override { Record(msg, false); }

    // Listens on the control's own OnNotify too (untap before it is deleted).
    void Tap(DuiLib::CControlUI* control) {
        control->OnNotify += DuiLib::MakeDelegate(this, &NotificationRecorder::OnTap);
        tapped_.push_back(control);
    }
    void Untap(DuiLib::CControlUI* control) {
        control->OnNotify -= DuiLib::MakeDelegate(this, &NotificationRecorder::OnTap);
        for (auto it = tapped_.begin(); it != tapped_.end(); ++it)
            if (*it == control) {
                tapped_.erase(it);
                break;
            }
    }

    const std::vector<Notification>& All() const { return list_; }
    // The types heard as a notifier, in order ("click", "selectchanged", ...).
    std::vector<std::string> Types() const {
        std::vector<std::string> out;
        for (const Notification& n : list_)
            if (!n.fromTap) out.push_back(n.type);
        return out;
    }
    std::vector<Notification> OfType(const std::string& type) const {
        std::vector<Notification> out;
        for (const Notification& n : list_)
            if (n.type == type && !n.fromTap) out.push_back(n);
        return out;
    }
    void Clear() { list_.clear(); }

private:
    bool OnTap(void* param) {
        Record(*static_cast<DuiLib::TNotifyUI*>(param), true);
        return true;
    }
    void Record(const DuiLib::TNotifyUI& msg, bool tap) {
        Notification n;
        n.type = msg.sType.ToUtf8();
        n.sender = msg.pSender;
        n.senderName = msg.pSender != nullptr ? msg.pSender->GetName().ToUtf8() : std::string();
        n.wParam = msg.wParam;
        n.lParam = msg.lParam;
        n.ptMouse = msg.ptMouse;
        n.fromTap = tap;
        list_.push_back(n);
    }

    DuiLib::CPaintManagerUI* pm_;
    std::vector<DuiLib::CControlUI*> tapped_;
    std::vector<Notification> list_;
};

// Every rectangle the manager invalidated since the last call (the first
// call starts the record and gives nothing).
inline std::vector<RECT> InvalidatedRects(DuiLib::CPaintManagerUI* pm) { return pm->TakeInvalidatedRects(); }

// How many times the toolkit reached for a resource file (a layout or an
// image, in the folder or the archive) since the process started.
std::size_t ResourceReads();

}  // namespace uisim
