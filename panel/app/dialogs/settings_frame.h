// The settings window: a modal dialog over the main window that shows and
// changes the device's sample rate, the preferred buffer size and safe mode
// of an ASIO instance, the use of the device's first clock source and the
// input and output stream formats, and shows the latencies and the ASIO
// state. Every change goes straight to the API library through the
// program's binding table (g_nembraApi unless told otherwise); there is no OK or Apply step.
//
// While the dialog is open the main window calls its refresh operations
// when the device reports a change, so the lists follow changes made
// elsewhere. Selections written by a refresh are never taken as user input.
// Escape closes only this dialog.
#pragma once

#include <nembra_ioctl.h>
#include <nembraapi.h>

#include <cstdint>

#include "nembra_api_dll.h"
#include "panel_dialog.h"

namespace faderdeck {

class SettingsFrame : public PanelDialog {
public:
    static constexpr std::uint32_t kMaxRates = 6;
    static constexpr std::uint32_t kMaxFormats = 32;
    static constexpr std::uint32_t kMaxClockSources = 32;
    static constexpr std::uint32_t kMaxBufferSizes = 32;

    // `owner` is the main window; `deviceHandle` points at its handle of the
    // open device (read at every call, so a closed device makes the calls
    // fail). The object deletes itself when its window is gone.
    SettingsFrame(std::uint32_t language, CWindowWnd* owner, const NEMBRA_HANDLE* deviceHandle,
                  std::uint32_t asioInstance = 0, NembraApiDll& api = g_nembraApi);

    // Creates the window owned by `owner`, centres it on it and runs it modal;
    // the frame is gone when this returns.
    static void ShowModalOver(std::uint32_t language, CWindowWnd* owner, const NEMBRA_HANDLE* deviceHandle);
    // The same with a frame made by the caller with new; the caller may keep
    // the pointer for its refresh calls until this returns.
    static void RunModal(SettingsFrame* frame, CWindowWnd* owner);

    // The refresh operations (device notification 1; 2 and 5; 1 and 7; 8, 9
    // and 100).
    void RefreshSampleRates();
    void RefreshAsioInfo();
    void RefreshStreamFormats();
    void RefreshClockSources();

    // "m.hh" of a latency of `samples` at `rate` Hz, as the labels show it.
    static CDuiString LatencyText(std::uint32_t samples, std::uint32_t rate);

    void Notify(TNotifyUI& msg) override;

protected:
    LPCTSTR GetWindowClassName() const override;
    ~SettingsFrame() override = default;

private:
    LRESULT OnCreate() override;
    void WriteChineseCaptions();
    void RefreshFormatList(CComboUI* combo, std::uint32_t input, StreamFormatEntry* records);
    void SendBufferSize();
    void OnRateChosen();
    void OnFormatChosen(CComboUI* combo, std::uint32_t input, const StreamFormatEntry* records);
    void OnInternalClockChanged();
    void SetLabel(LPCTSTR name, LPCTSTR text);
    NEMBRA_HANDLE Device() const { return deviceHandle_ != nullptr ? *deviceHandle_ : 0; }

    NembraApiDll& api_;

    AsioInstanceInfo asioInfo_{};
    bool haveAsioInfo_ = false;
    std::uint32_t asioInstance_;
    CComboUI* comboRate_ = nullptr;
    CComboUI* comboBufferSize_ = nullptr;
    COptionUI* optionSafeMode_ = nullptr;
    CComboUI* comboInput_ = nullptr;
    CComboUI* comboOutput_ = nullptr;
    std::uint32_t rates_[kMaxRates] = {};
    std::uint32_t rateCount_ = 0;
    StreamFormatEntry inputFormats_[kMaxFormats] = {};
    StreamFormatEntry outputFormats_[kMaxFormats] = {};
    COptionUI* optionInternalClock_ = nullptr;
    ClockSourceInfo clockSources_[kMaxClockSources] = {};
    std::uint32_t clockSourceCount_ = 0;
    // 0 while the dialog itself changes a selection: list and option
    // notifications are acted on only while it is 1.
    std::uint8_t selectionGuard_ = 0;
    const NEMBRA_HANDLE* deviceHandle_;
};

}  // namespace faderdeck
