// The main window's messages: device arrival and removal, the driver's
// notifications, the timers, the tray icon and the commands.
#include "main_frame.h"

#include "main_frame_internal.h"

#include <algorithm>
#include <memory>

#include "loading_frame.h"
#include "menu.h"
#include "settings_frame.h"

using namespace mainframe;

namespace {

// The device notifications the window follows.
constexpr std::uint32_t kEventStreamFormatChanged = 5;
constexpr std::uint32_t kEventAsioChanged = 7;
constexpr std::uint32_t kEventClockSourceChanged = 8;
constexpr std::uint32_t kEventClockSourceStatus = 9;
constexpr std::uint32_t kEventClockValidity = 100;

// The tray menu's items.
constexpr const WCHAR* kTrayShowItem = u"tray_show";
constexpr const WCHAR* kTrayExitItem = u"tray_exit";

// A hidden window the tray menu posts its choice to: the choice reaches the
// main window as its command (WM_COMMAND with the command id), as a choice
// from a system popup menu would.
class TrayMenuRelay : public CWindowWnd {
public:
    explicit TrayMenuRelay(HWND target) : target_(target) {}

protected:
    LPCTSTR GetWindowClassName() const override { return u"ZRQ_J4M_TRAYMENU"; }

    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
        if (uMsg != MenuClickMessage) return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
        const std::unique_ptr<MenuClickName> name = TakeMenuClickName(wParam);
        UINT command = 0;
        if (*name == kTrayShowItem)
            command = MainFrame::kShowCommand;
        else if (*name == kTrayExitItem)
            command = MainFrame::kExitCommand;
        if (command != 0 && ::IsWindow(target_)) ::PostMessageW(target_, WM_COMMAND, command, 0);
        return 0;
    }

    void OnFinalMessage(HWND) override { delete this; }

private:
    HWND target_;
};

}  // namespace

void MainFrame::ShowMainWindow() {
    if (::IsWindow(m_hWnd)) ::ShowWindow(m_hWnd, SW_SHOWNORMAL);
}

void MainFrame::OnDeviceArrival() {
    // The open's message boxes and the loading window.
    const ModalScope modal(this);
    if (!OpenDevice()) {
        if (!modal.WindowGone()) BuildUi(u"UI_None.xml");
        return;
    }
    ShowMainWindow();
    // The loading window closes itself after its ticks; the layout follows,
    // unless the device went away while it was open.
    faderdeck::LoadingFrame::ShowModalOver(static_cast<std::uint32_t>(language_), this);
    if (modal.WindowGone()) return;
    BuildUi(deviceOpen_ != 0 ? u"UI.xml" : u"UI_None.xml");
}

bool MainFrame::OpenDeviceStillPresent() {
    // The library's removal notification names no device: ask ours. A device
    // that went away fails every request of its handle.
    if (!device_.IsOpen() || api_.GetCurrentSampleRate == nullptr) return false;
    std::uint32_t rate = 0;
    return api_.GetCurrentSampleRate(device_.Handle(), &rate) == 0;
}

LRESULT MainFrame::OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& bHandled) {
    bHandled = TRUE;
    if (wParam == kExitCommand)
        OnExit();
    else if (wParam == kShowCommand)
        ShowMainWindow();
    return 0;
}

void MainFrame::OnExit() {
    if (FirmwareUpdateRunning()) return;  // a firmware run ends before the program does
    // A second exit request finds the work done and only closes again.
    if (exiting_ == 0) {
        if (trayAdded_) ::Shell_NotifyIconW(NIM_DELETE, &tray_);
        trayAdded_ = false;
        CloseDevice();
        // Only names that were loaded or edited: an exit that never saw them
        // keeps the file.
        SaveChannelNamesIfKnown();
        exiting_ = 1;
    }
    if (::IsWindow(m_hWnd)) ::PostMessageW(m_hWnd, WM_CLOSE, 1, 0);
}

LRESULT MainFrame::OnPnpNotification(UINT, WPARAM wParam, LPARAM, BOOL& bHandled) {
    bHandled = TRUE;
    if (wParam == 1) {
        // One device connection: an arrival while one is open is not ours.
        if (deviceOpen_ == 0) OnDeviceArrival();
    } else if (wParam == 2) {
        if (deviceOpen_ != 0) {
            // Another device's interface went away: ours stays.
            if (OpenDeviceStillPresent()) return 0;
            CloseDevice();
            deviceOpen_ = 0;
            BuildUi(u"UI_None.xml");
        } else if (retryOpen_) {
            OnDeviceArrival();
        }
    }
    return 0;
}

LRESULT MainFrame::OnDeviceNotification(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = TRUE;
    if (!device_.IsOpen()) return 0;
    // Every waiting record, each event once in the order it first came.
    std::vector<std::uint32_t> events;
    if (api_.ReadDeviceNotification != nullptr) {
        for (;;) {
            std::uint32_t event = 0;
            std::uint8_t payload[64];
            std::uint32_t bytes = 0;
            if (api_.ReadDeviceNotification(device_.Handle(), &event, payload, sizeof payload, &bytes) != 0) break;
            if (std::find(events.begin(), events.end(), event) == events.end()) events.push_back(event);
        }
    }
    // The settings window, while it is open, follows the changes.
    faderdeck::SettingsFrame* const settings = OpenSettingsDialog();
    for (std::uint32_t event : events) {
        // A handler below may have closed the device (a message box pumps).
        if (!device_.IsOpen()) break;
        if (event == kEventSampleRate || event == kEventStreamFormat) {
            // The stream formats decide the DSP mixer's channel counts; the
            // meter request follows them.
            const DspChannelCounts before = device_.Counts();
            if (device_.ReadChannelCounts()) {
                CopyChannelCounts();
                if (device_.Counts() != before) RebuildMeterRequest();
            }
        }
        switch (event) {
        case kEventSampleRate:
            UpdateDeviceInfo();
            if (settings != nullptr) {
                settings->RefreshSampleRates();
                // The instance's sizes and latencies belong to the rate: a
                // size picked from a list of the old rate would be sent at
                // that rate and land on another size.
                settings->RefreshAsioInfo();
            }
            // The input mutes are sent back as the device has them.
            for (std::uint16_t input : {std::uint16_t{1}, std::uint16_t{2}}) {
                std::uint8_t state = 0;
                if (device_.VendorIn(VendorControl::Mute, ChannelCode(1, input), &state))
                    device_.SetChannelMute(1, input, state);
            }
            break;
        case kEventStreamFormat:
        case kEventStreamFormatChanged:
            if (settings != nullptr) settings->RefreshStreamFormats();
            break;
        case kEventAsioChanged:
            UpdateDeviceInfo();
            if (settings != nullptr) settings->RefreshAsioInfo();
            break;
        case kEventClockSourceChanged:
        case kEventClockSourceStatus:
        case kEventClockValidity:
            if (settings != nullptr) settings->RefreshClockSources();
            break;
        default: break;
        }
    }
    return 0;
}

LRESULT MainFrame::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL& bHandled) {
    bHandled = TRUE;
    if (!device_.IsOpen()) return 0;
    if (wParam == kMeterTimer)
        RefreshMeters(device_, meterBindings_);
    else if (wParam == kStatusPollTimer)
        PollDeviceStatus();
    return 0;
}

void MainFrame::ShowTrayMenu() {
    POINT cursor{};
    ::GetCursorPos(&cursor);
    ::SetForegroundWindow(m_hWnd);
    if (trayMenuRelay_ == nullptr || !::IsWindow(trayMenuRelay_)) {
        auto* relay = new TrayMenuRelay(m_hWnd);
        trayMenuRelay_ = relay->Create(nullptr, u"", WS_POPUP, WS_EX_TOOLWINDOW, 0, 0, 0, 0);
        if (trayMenuRelay_ == nullptr) {
            delete relay;
            return;
        }
    }
    MenuOwnerWindow = trayMenuRelay_;
    auto* menu = new CMenuWnd(m_hWnd);
    // A menu that cannot be made is gone again.
    const WCHAR* layout = faderdeck::IsChinese(language_) ? u"traymenu_cn.xml" : u"traymenu_en.xml";
    if (!menu->Open(nullptr, STRINGorID(layout), nullptr, cursor)) return;
    // Its right edge at the cursor, below it, or above it where it would
    // run off the bottom of the screen (the icon lies in the taskbar's strip).
    RECT rect{};
    ::GetWindowRect(menu->GetHWND(), &rect);
    int top = rect.top;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (::GetMonitorInfoW(::MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor) &&
        cursor.y + (rect.bottom - rect.top) > monitor.rcMonitor.bottom)
        top = cursor.y - (rect.bottom - rect.top);
    ::SetWindowPos(menu->GetHWND(), nullptr, cursor.x - (rect.right - rect.left), top, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT MainFrame::OnTrayIcon(UINT, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
    bHandled = TRUE;
    if (wParam != kTrayIconId) return 1;
    if (lParam == WM_LBUTTONDBLCLK)
        ShowMainWindow();
    else if (lParam == WM_RBUTTONUP)
        ShowTrayMenu();
    return 0;
}
