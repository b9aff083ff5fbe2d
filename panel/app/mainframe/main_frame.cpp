#include "main_frame.h"

#include "menu.h"
#include "mixer_grid.h"
#include "volume_ctrl.h"

#include <memory>

namespace {

constexpr const WCHAR* kErrorTitle = u"Mixer Control Panel";
constexpr const WCHAR* kTrayTipEnglish = u"Vastel R4 UDI Audio Control Panel";
constexpr const WCHAR* kTrayTipChinese = u"Vastel R4 UDI 音频控制面板";
// The device outputs and the hardware inputs the panel shows.
constexpr std::uint32_t kDeviceOutputs = 4;
constexpr std::uint32_t kHardwareInputs = 4;
// The device notifications that change the stream formats (and so the DSP
// mixer's channel counts).
constexpr std::uint32_t kEventSampleRate = 1;
constexpr std::uint32_t kEventStreamFormat = 2;

void ShowError(const WCHAR* text) { ::MessageBoxW(nullptr, text, kErrorTitle, MB_ICONERROR); }

// Whether the file can be opened for reading as the skin archive is.
bool FileExists(const CDuiString& path) {
    HANDLE file = ::CreateFileW(path.GetData(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(file);
    return true;
}

// The archive's folder and name, not cached.
void UseArchive(const CDuiString& folder, const WCHAR* archive) {
    CPaintManagerUI::SetResourcePath(folder.GetData());
    CPaintManagerUI::SetResourceZip(archive, false);
}

// A folder of loose skin files (with a trailing backslash); no archive.
void UseFolder(CDuiString folder) {
    if (folder.IsEmpty() || folder[folder.GetLength() - 1] != u'\\') folder += u"\\";
    CPaintManagerUI::SetResourceZip(u"", false);
    CPaintManagerUI::SetResourcePath(folder.GetData());
}

template <typename T>
void FreeAll(std::vector<T*>* list) {
    for (T* item : *list) delete item;
    list->clear();
}

template <typename T>
T* Find(CPaintManagerUI& pm, const WCHAR* name) {
    return dynamic_cast<T*>(pm.FindControl(name));
}

}  // namespace

MainFrame::MainFrame(NembraApiDll& api) : api_(api), device_(api) {}

MainFrame::~MainFrame() {
    ::PostQuitMessage(0);
    KillTimers();
    FreeBindings();
    if (device_.IsOpen()) device_.CloseDevice();
}

LPCTSTR MainFrame::GetWindowClassName() const { return u"ZRQ_J4M"; }

LRESULT MainFrame::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return WindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

LRESULT MainFrame::OnCreate(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    // No caption, sizing frame or maximise box; clipped children, a system
    // menu and a minimise box.
    ::SetWindowLongW(m_hWnd, GWL_STYLE, GetStyle() | 0x06CF0000);
    ::SetWindowLongW(m_hWnd, GWL_STYLE, GetStyle() & ~static_cast<LONG>(0x00050000));
    m_PaintManager.Init(m_hWnd);
    m_PaintManager.AddPreMessageFilter(this);
    // The notification thread posts to this window from its first signal on.
    device_.SetOwnerWindow(m_hWnd);
    const bool open = OpenDevice();
    ::Sleep(1000);
    if (open) LoadHardwareSettings();
    BuildUi(open ? u"UI.xml" : u"UI_None.xml");
    m_PaintManager.AddNotifier(this);
    InitWindow();
    bHandled = TRUE;
    return 0;
}

void MainFrame::LoadHardwareSettings() {
    // The hardware-settings file is applied here once the settings files
    // are part of the program; until then the UI size stays as it is.
}

void MainFrame::ForgetControls() {
    grid1_ = grid2_ = nullptr;
    stackButton_ = matrixButton_ = nullptr;
    phantom_ = inputMute1_ = inputMute2_ = outputMute12_ = outputMute34_ = outputBoost_ = hiZ_ = nullptr;
    for (COptionUI*& option : stereo_) option = nullptr;
    for (CVolumeCtrlEXUI*& knob : knobs_) knob = nullptr;
    labelOtg_ = labelMic1Name_ = labelMic1_ = labelMic2_ = labelInst1_ = nullptr;
    for (CEditUI*& edit : channelNames_) edit = nullptr;
}

void MainFrame::BuildUi(const WCHAR* layout) {
    const CDuiString folder = CPaintManagerUI::GetInstancePath();
    if (uiSize_ == 0) {
        if (FileExists(folder + u"res_s.zip"))
            UseArchive(folder, u"res_s.zip");
        else
            UseFolder(folder + u"res_s\\");
    } else if (uiSize_ == 1) {
        if (FileExists(folder + u"res_m.zip"))
            UseArchive(folder, u"res_m.zip");
        else if (FileExists(folder + u"res_s.zip"))
            UseArchive(folder, u"res_s.zip");
        else
            UseFolder(folder + u"res_m\\");
    }
    layout_ = layout;
    // The references into the tree that goes now.
    ForgetControls();
    CDialogBuilder builder;
    CControlUI* root = builder.Create(STRINGorID(layout), nullptr, nullptr, &m_PaintManager, nullptr);
    m_PaintManager.AttachDialog(root);
}

bool MainFrame::OpenDevice() {
    deviceOpen_ = 0;
    retryOpen_ = false;
    switch (device_.OpenDevice()) {
    case MixerCtrl::OpenResult::Opened: break;
    case MixerCtrl::OpenResult::EnumerateFailed: ShowError(u"Enumerate devices failed."); return false;
    case MixerCtrl::OpenResult::NoDevice: return false;
    case MixerCtrl::OpenResult::DspMixerNotActive:
        // The device is there but its mixer has no processor yet: the
        // no-device layout stays, and the next notification tries again.
        retryOpen_ = true;
        return false;
    case MixerCtrl::OpenResult::OpenFailed: ShowError(u"Open device failed."); return false;
    }
    CopyChannelCounts();
    deviceOpen_ = 1;
    firmwareMajor_ = device_.FirmwareMajor();
    firmwareMinor_ = device_.FirmwareMinor();
    return true;
}

void MainFrame::CopyChannelCounts() {
    const DspChannelCounts& c = device_.Counts();
    const std::uint32_t counts[8] = {c.devOut, c.devIn, kDeviceOutputs, kHardwareInputs,
                                     c.appIn,  c.appOut, c.virtOut,      c.virtIn};
    std::copy(std::begin(counts), std::end(counts), counts_);
}

void MainFrame::InitWindow() {
    language_ = (::GetUserDefaultLCID() & 0xFF) == 4 ? 1 : 0;
    device_.SetOwnerWindow(m_hWnd);
    if (api_.RegisterPnpNotification != nullptr)
        api_.RegisterPnpNotification(nullptr, nullptr, m_hWnd, PnpNotifyMessage, 0);
    tray_ = NOTIFYICONDATAW{};
    tray_.cbSize = sizeof(NOTIFYICONDATAW);
    tray_.hWnd = m_hWnd;
    tray_.uID = kTrayIconId;
    tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray_.uCallbackMessage = TrayIconMessage;
    tray_.hIcon = icon_;
    const std::u16string tip = language_ == 1 ? kTrayTipChinese : kTrayTipEnglish;
    std::copy(tip.begin(), tip.end(), tray_.szTip);
    trayAdded_ = ::Shell_NotifyIconW(NIM_ADD, &tray_) != FALSE;
}

void MainFrame::Notify(TNotifyUI& msg) {
    const CDuiString& type = msg.sType;
    if (type.CompareNoCase(u"windowinit") == 0) {
        OnWindowInit();
    } else if (type.CompareNoCase(u"click") == 0) {
        OnClick(msg);
    }
    // "mixerchanged", "highlight", "selectchanged", "textchanged", the drags
    // and "removenode" belong to the channel strip, the grids and the
    // routing view once they are bound; "timer", "itemselect" and "return"
    // are not used.
}

void MainFrame::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    const CDuiString name = msg.pSender->GetName();
    if (name.CompareNoCase(u"closebtn") == 0) {
        ::ShowWindow(m_hWnd, SW_HIDE);
    } else if (name.CompareNoCase(u"minbtn") == 0) {
        ::SendMessageW(m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    }
}

void MainFrame::OnWindowInit() {
    ++windowInits_;
    for (int i = 0; i < kChannelNameCount; ++i) {
        CDuiString name;
        name.Format(u"ChannelName%d", i);
        CEditUI* edit = Find<CEditUI>(m_PaintManager, name.GetData());
        if (edit != nullptr) {
            edit->SetMaxChar(20);
            if (HWND native = edit->GetNativeEditHWND()) ::SendMessageW(native, EM_LIMITTEXT, 20, 0);
        }
        channelNames_[i] = edit;
    }
    stackButton_ = Find<COptionUI>(m_PaintManager, u"stackbtn");
    matrixButton_ = Find<COptionUI>(m_PaintManager, u"matrixbtn");
    phantom_ = Find<COptionUI>(m_PaintManager, u"DI48V1");
    inputMute1_ = Find<COptionUI>(m_PaintManager, u"DIMute1");
    hiZ_ = Find<COptionUI>(m_PaintManager, u"DIHiZ1");
    inputMute2_ = Find<COptionUI>(m_PaintManager, u"DIMute2");
    outputMute12_ = Find<COptionUI>(m_PaintManager, u"DOMute12");
    outputMute34_ = Find<COptionUI>(m_PaintManager, u"DOMute34");
    outputBoost_ = Find<COptionUI>(m_PaintManager, u"DOAdd4dBu12");
    static constexpr const WCHAR* kStereo[6] = {u"stereo1_0", u"stereo1_1", u"stereo2_0",
                                                u"stereo2_1", u"stereo2_2", u"stereo2_3"};
    for (int i = 0; i < 6; ++i) stereo_[i] = Find<COptionUI>(m_PaintManager, kStereo[i]);
    static constexpr const WCHAR* kKnobs[4] = {u"volumeCtrlDO1", u"volumeCtrlDO2", u"volumeCtrlMI1",
                                               u"volumeCtrlMI2"};
    for (int i = 0; i < 4; ++i) knobs_[i] = Find<CVolumeCtrlEXUI>(m_PaintManager, kKnobs[i]);
    labelOtg_ = m_PaintManager.FindControl(u"labelOTG");
    labelMic1Name_ = m_PaintManager.FindControl(u"Mic1name");
    labelMic2_ = m_PaintManager.FindControl(u"Mic2");
    labelMic1_ = m_PaintManager.FindControl(u"Mic1");
    labelInst1_ = m_PaintManager.FindControl(u"Inst1");
    // The no-device layout has neither: nothing to bind.
    if (stackButton_ == nullptr || phantom_ == nullptr) return;
    // The channel names, the language texts and the routing view join here
    // with the settings files and the routing view.
    BindDeviceControls();
}

void MainFrame::BindDeviceControls() {
    // Nothing to bind without a device (a layout built while none is open).
    if (!device_.IsOpen()) return;
    grid1_ = Find<CMixerMatrixUI>(m_PaintManager, u"mixer1");
    grid2_ = Find<CMixerMatrixUI>(m_PaintManager, u"mixer2");
    // The channel strip's, the grids' and the meters' bindings and the two
    // timers are made here once the channel strip is part of the window.
    controlsBound_ = 1;
    statusShown_ = 1;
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

LRESULT MainFrame::OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
    const BOOL zoomed = ::IsZoomed(m_hWnd);
    ::CallWindowProcW(m_OldWndProc, m_hWnd, uMsg, wParam, lParam);
    const BOOL now = ::IsZoomed(m_hWnd);
    if (zoomed != now) {
        CControlUI* maxButton = m_PaintManager.FindControl(u"maxbtn");
        CControlUI* restoreButton = m_PaintManager.FindControl(u"restorebtn");
        if (maxButton != nullptr) maxButton->SetVisible(!now);
        if (restoreButton != nullptr) restoreButton->SetVisible(now != FALSE);
    }
    bHandled = TRUE;
    return 0;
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

LRESULT MainFrame::HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    switch (uMsg) {
    case WM_CLOSE:
        if (exiting_ != 0) return 0;  // the default procedure destroys the window
        ::ShowWindow(m_hWnd, SW_HIDE);
        bHandled = TRUE;
        return 0;
    case MenuClickMessage:
        // The menus' items act here once the commands are part of the window.
        TakeMenuClickName(wParam);
        bHandled = TRUE;
        return 0;
    case kLoadConfigMessage:
        // The pending file is applied once the settings files are part of the
        // window; until then it stays stored for the bind.
        bHandled = TRUE;
        return 0;
    default: return 0;
    }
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

LRESULT MainFrame::ResponseDefaultKeyEvent(WPARAM wParam) { return wParam == VK_ESCAPE ? TRUE : FALSE; }

void MainFrame::OnFinalMessage(HWND hWnd) {
    if (api_.UnregisterPnpNotification != nullptr) api_.UnregisterPnpNotification();
    if (trayAdded_) ::Shell_NotifyIconW(NIM_DELETE, &tray_);
    trayAdded_ = false;
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}
