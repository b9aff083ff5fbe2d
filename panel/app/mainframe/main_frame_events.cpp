// The main window's messages: device arrival and removal, the driver's
// notifications, the timers, the tray icon and the commands.
#include "main_frame.h"

#include "main_frame_internal.h"

#include <algorithm>

using namespace mainframe;

void MainFrame::ShowMainWindow() {
    if (::IsWindow(m_hWnd)) ::ShowWindow(m_hWnd, SW_SHOWNORMAL);
}

void MainFrame::OnDeviceArrival() {
    if (!OpenDevice()) {
        BuildUi(u"UI_None.xml");
        return;
    }
    ShowMainWindow();
    BuildUi(u"UI.xml");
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
    // A second exit request finds the work done and only closes again.
    if (exiting_ == 0) {
        if (trayAdded_) ::Shell_NotifyIconW(NIM_DELETE, &tray_);
        trayAdded_ = false;
        CloseDevice();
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
            CloseDevice();
            BuildUi(u"UI_None.xml");
        } else if (retryOpen_) {
            OnDeviceArrival();
        }
    }
    return 0;
}

LRESULT MainFrame::OnDeviceNotification(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = TRUE;
    if (!device_.IsOpen() || api_.ReadDeviceNotification == nullptr) return 0;
    std::vector<std::uint32_t> events;
    for (;;) {
        std::uint32_t event = 0;
        std::uint8_t payload[64];
        std::uint32_t bytes = 0;
        if (api_.ReadDeviceNotification(device_.Handle(), &event, payload, sizeof payload, &bytes) != 0) break;
        if (std::find(events.begin(), events.end(), event) == events.end()) events.push_back(event);
    }
    for (std::uint32_t event : events) {
        if (event == kEventSampleRate || event == kEventStreamFormat) {
            // The stream formats decide the DSP mixer's channel counts.
            if (device_.ReadChannelCounts()) CopyChannelCounts();
        }
        if (event == kEventSampleRate) {
            // The input mutes are sent back as the device has them.
            for (std::uint16_t input : {std::uint16_t{1}, std::uint16_t{2}}) {
                std::uint8_t state = 0;
                if (device_.VendorIn(VendorControl::Mute, static_cast<std::uint16_t>(0x100 | input), &state))
                    device_.SetChannelMute(1, input, state);
            }
        }
    }
    return 0;
}

LRESULT MainFrame::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL& bHandled) {
    bHandled = TRUE;
    if (wParam == kMeterTimer && device_.IsOpen()) RefreshMeters(device_, meterBindings_);
    return 0;
}

LRESULT MainFrame::OnTrayIcon(UINT, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
    bHandled = TRUE;
    if (wParam != kTrayIconId) return 1;
    if (lParam == WM_LBUTTONDBLCLK) ShowMainWindow();
    return 0;
}
