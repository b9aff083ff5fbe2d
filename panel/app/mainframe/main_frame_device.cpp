// The main window around an open device: closing it, the status poll, the
// information bar, the recording routing reset, the restart, the destructor.
#include "main_frame.h"

#include "main_frame_internal.h"

using namespace mainframe;

MainFrame::~MainFrame() {
    ::PostQuitMessage(0);
    KillTimers();
    FreeBindings();
    if (device_.IsOpen()) device_.CloseDevice();
}

void MainFrame::KillTimers() {
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
        if (statusTimer_ != 0) ::KillTimer(m_hWnd, kStatusPollTimer);
        if (meterTimer_ != 0) ::KillTimer(m_hWnd, kMeterTimer);
    }
    statusTimer_ = meterTimer_ = 0;
}

void MainFrame::FreeBindings() {
    FreeAll(&grid1Bindings_);
    FreeAll(&grid2Bindings_);
    FreeAll(&meterBindings_);
    FreeAll(&volumeBindings_);
}

void MainFrame::CloseDevice() {
    KillTimers();
    // Requests the device has in flight settle before the bindings go.
    if (device_.IsOpen()) ::Sleep(2000);
    FreeBindings();
    controlsBound_ = 0;
    statusShown_ = 0;
    if (device_.IsOpen()) {
        device_.EnableMeters(false);
        device_.CloseDevice();
    }
    deviceOpen_ = 0;
}

void MainFrame::PollDeviceStatus() {}

void MainFrame::UpdateDeviceInfo() {}

void MainFrame::ResetRecordingRouting() {}

void MainFrame::RestartApplication(int uiSize) { uiSize_ = uiSize; }
