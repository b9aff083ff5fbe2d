// The loading window: a small modal splash with a progress bar that the
// main window shows while it builds its layout for a device that has just
// arrived. It closes itself at its second one-second tick, or at once with
// its close button. Escape closes only this window.
#pragma once

#include <cstdint>

#include "panel_dialog.h"

namespace faderdeck {

class LoadingFrame : public PanelDialog {
public:
    // The window's timer and its period.
    static constexpr UINT_PTR kTimerId = 3;
    static constexpr UINT kTimerPeriodMs = 1000;
    // The bar grows by this much per tick; past kCloseAbove the window closes.
    static constexpr std::uint32_t kStep = 80;
    static constexpr std::uint32_t kCloseAbove = 150;

    // `owner` is the main window; the object deletes itself when its window
    // is gone.
    LoadingFrame(std::uint32_t language, CWindowWnd* owner);

    // Creates the window owned by `owner`, centres it and runs it modal; the
    // frame is gone when this returns.
    static void ShowModalOver(std::uint32_t language, CWindowWnd* owner);
    // The same with a frame made by the caller (new; it deletes itself).
    static void RunModal(LoadingFrame* frame, CWindowWnd* owner);

    std::uint32_t Progress() const { return progress_; }

    void Notify(TNotifyUI& msg) override;

protected:
    LPCTSTR GetWindowClassName() const override;
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;
    virtual LRESULT OnTimer(UINT_PTR id);
    ~LoadingFrame() override = default;

private:
    LRESULT OnCreate() override;

    CProgressUI* load_ = nullptr;
    std::uint32_t progress_ = 0;
    UINT_PTR timer_ = 0;
};

}  // namespace faderdeck
