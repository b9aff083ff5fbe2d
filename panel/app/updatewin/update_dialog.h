// The window shell both update windows share: a panel dialog whose layout
// has the title and version captions, the check text ("labelCheckVersion"),
// two status lines ("labelStatus", "labelStatus1"), the bar ("DFUProgress"),
// the action button ("dfubtn", hidden until the check offers something) and
// the close button. A timer starts the window's check once; the check's
// worker hands its visible steps to the window through a step channel, and
// the window applies them to these controls on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "panel_dialog.h"
#include "update_steps.h"

namespace faderdeck {

// The captions an update window opens with.
struct UpdateCaptions {
    const WCHAR* title;
    const WCHAR* version;  // followed by the window's version text
    const WCHAR* checking;
    const WCHAR* action;  // the action button's text
    const WCHAR* close;   // the close button's tip
};

// ASCII text (a version, a date, a product id) as window text.
std::u16string WidenAscii(const std::string& text);

class UpdateDialog : public PanelDialog {
public:
    // The check starts this long after the window opened.
    static constexpr UINT kCheckDelayMs = 2000;

    // A click on the close button goes to OnCloseClick, one on the action
    // button to OnAction.
    void Notify(TNotifyUI& msg) override;

protected:
    UpdateDialog(std::uint32_t language, CWindowWnd* owner) : PanelDialog(language, owner) {}
    ~UpdateDialog() override = default;

    LPCTSTR GetWindowClassName() const override;
    // Timers and the channel's steps are handled here, the rest by the
    // panel dialog.
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;

    // For OnCreate: builds `layout`, opens the step channel, finds the
    // controls, hides the action button and writes the captions (`version`
    // after captions.version) in the language's font.
    void BuildShell(LPCTSTR layout, const UpdateCaptions& captions, const std::u16string& version);
    // StartCheck runs once, kCheckDelayMs after this, unless the window has
    // gone by then.
    void StartCheckTimer(UINT_PTR id);
    virtual void StartCheck() = 0;
    // The window's other timers.
    virtual void OnTimer(UINT_PTR) {}
    virtual void OnAction() = 0;
    virtual void OnCloseClick() { PostClose(); }
    // A kShowButton step, before the button is shown: what it brings.
    virtual void TakeOffer(UpdateStep&) {}

    const std::shared_ptr<UpdateStepChannel>& Steps() const { return steps_; }
    CControlUI* ActionButton() const { return actionButton_; }
    void SetStatus(const std::u16string& text) { SetText(labelStatus_, text); }
    void SetStatus1(const std::u16string& text) { SetText(labelStatus1_, text); }
    void SetBar(int value);

private:
    // One step per UpdateStepMessage.
    void ApplySteps();
    static void SetText(CControlUI* control, const std::u16string& text);

    CControlUI* labelCheckVersion_ = nullptr;
    CControlUI* labelStatus1_ = nullptr;
    CControlUI* labelStatus_ = nullptr;
    CProgressUI* progress_ = nullptr;
    CControlUI* actionButton_ = nullptr;
    UINT_PTR checkTimerId_ = 0;
    UINT_PTR checkTimer_ = 0;
    std::shared_ptr<UpdateStepChannel> steps_;
};

}  // namespace faderdeck
