// The main window: construction, creation, the skin and the layout, device
// opening, initialisation, the notification dispatcher and "windowinit".
#include "main_frame.h"

#include "main_frame_internal.h"

#include "volume_ctrl.h"

using namespace mainframe;

namespace {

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

}  // namespace

MainFrame::MainFrame(NembraApiDll& api) : api_(api), device_(api) {}

LPCTSTR MainFrame::GetWindowClassName() const { return u"ZRQ_J4M"; }

HWND MainFrame::CreateMainWindow(LPCTSTR title, DWORD style, DWORD exStyle, int x, int y, int cx, int cy) {
    // Creation counts as a handler: a window destroyed inside it keeps its
    // object until creation has returned.
    ++handlersRunning_;
    const HWND window = Create(nullptr, title, style, exStyle, x, y, cx, cy);
    --handlersRunning_;
    if (finalMessage_) {
        DeleteWhenReleased();
        return nullptr;
    }
    return window;
}

LRESULT MainFrame::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // A window destroyed inside this handler (in a modal loop it runs) keeps
    // its object until the handler has returned.
    ++handlersRunning_;
    const LRESULT result = WindowImplBase::HandleMessage(uMsg, wParam, lParam);
    --handlersRunning_;
    DeleteWhenReleased();
    return result;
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
    // An exit taken in the open's message box: the window is gone.
    if (finalMessage_) return 0;
    ::Sleep(1000);
    if (open) LoadHardwareSettings();
    BuildUi(open ? u"UI.xml" : u"UI_None.xml");
    m_PaintManager.AddNotifier(this);
    InitWindow();
    bHandled = TRUE;
    return 0;
}

void MainFrame::ForgetControls() {
    grid1_ = grid2_ = nullptr;
    stackButton_ = matrixButton_ = nullptr;
    phantom_ = inputMute1_ = inputMute2_ = outputMute12_ = outputMute34_ = outputBoost_ = hiZ_ = nullptr;
    for (COptionUI*& option : stereo_) option = nullptr;
    for (CVolumeCtrlEXUI*& knob : knobs_) knob = nullptr;
    labelOtg_ = labelMic1Name_ = labelMic1_ = labelMic2_ = labelInst1_ = nullptr;
    for (CEditUI*& edit : channelNames_) edit = nullptr;
    ForgetRoutingDrag();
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
    // Not an empty window without a word: the file and why it failed.
    if (root == nullptr)
        ShowError((CDuiString(u"The skin cannot be loaded: ") + builder.GetLastErrorMessage()).GetData());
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
    const std::u16string tip = faderdeck::IsChinese(language_) ? kTrayTipChinese : kTrayTipEnglish;
    std::copy(tip.begin(), tip.end(), tray_.szTip);
    trayAdded_ = ::Shell_NotifyIconW(NIM_ADD, &tray_) != FALSE;
}

void MainFrame::Notify(TNotifyUI& msg) {
    const CDuiString& type = msg.sType;
    if (type.CompareNoCase(u"windowinit") == 0) {
        OnWindowInit();
    } else if (type.CompareNoCase(u"click") == 0) {
        OnClick(msg);
    } else if (type.CompareNoCase(u"mixerchanged") == 0) {
        if (controlsBound_ != 0) OnMixerChanged(msg);
    } else if (type.CompareNoCase(u"highlight") == 0) {
        // The grids name themselves; a routing node gives its group.
        int grid = static_cast<int>(msg.lParam);
        if (msg.pSender != nullptr) {
            const CDuiString sender = msg.pSender->GetName();
            if (sender.CompareNoCase(u"mixer1") == 0)
                grid = 1;
            else if (sender.CompareNoCase(u"mixer2") == 0)
                grid = 2;
        }
        HighlightMeters(static_cast<std::uint32_t>(msg.wParam >> 8), static_cast<std::uint32_t>(msg.wParam & 0xFF),
                        grid);
    } else if (type.CompareNoCase(u"selectchanged") == 0) {
        OnSwitchChanged(msg);
    } else if (type.CompareNoCase(u"textchanged") == 0) {
        OnChannelNameChanged(msg);
    } else if (type.CompareNoCase(u"dragbegin") == 0) {
        if (routingShown_ != 0) OnDragBegin(msg);
    } else if (type.CompareNoCase(u"draging") == 0) {
        if (routingShown_ != 0) OnDragMove(msg);
    } else if (type.CompareNoCase(u"dragend") == 0) {
        if (routingShown_ != 0) OnDragEnd(msg);
    } else if (type.CompareNoCase(u"removenode") == 0) {
        OnRemoveNode(msg);
    }
    // "timer", "itemselect" and "return" are not used.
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
    LoadChannelNames();
    // The channel names, the language texts and the routing view join here
    // with the settings files and the routing view.
    ApplyLanguage(language_);
    BindDeviceControls();
    ShowRoutingView();
}

LRESULT MainFrame::OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
    const BOOL zoomed = ::IsZoomed(m_hWnd);
    ::CallWindowProcW(m_OldWndProc, m_hWnd, uMsg, wParam, lParam);
    const BOOL now = ::IsZoomed(m_hWnd);
    if (zoomed != now) ShowCaptionButtons(now != FALSE);
    bHandled = TRUE;
    return 0;
}

void MainFrame::ShowCaptionButtons(bool maximised) {
    CControlUI* maxButton = m_PaintManager.FindControl(u"maxbtn");
    CControlUI* restoreButton = m_PaintManager.FindControl(u"restorebtn");
    if (maxButton != nullptr) maxButton->SetVisible(!maximised);
    if (restoreButton != nullptr) restoreButton->SetVisible(maximised);
}

LRESULT MainFrame::ResponseDefaultKeyEvent(WPARAM wParam) { return wParam == VK_ESCAPE ? TRUE : FALSE; }

void MainFrame::OnFinalMessage(HWND hWnd) {
    if (api_.UnregisterPnpNotification != nullptr) api_.UnregisterPnpNotification();
    if (trayAdded_) ::Shell_NotifyIconW(NIM_DELETE, &tray_);
    trayAdded_ = false;
    finalMessage_ = true;
    finalWindow_ = hWnd;
    // A modal loop of this window (a file dialog, a message box) keeps the
    // object, and with it the destructor's quit, until it returns: the quit
    // goes now, so that the loop ends as cancelled and hands the quit on to
    // the program's loop.
    if (modalLoops_ != 0) ::PostQuitMessage(0);
    DeleteWhenReleased();
}

void MainFrame::DeleteWhenReleased() {
    if (!finalMessage_ || handlersRunning_ != 0 || modalLoops_ != 0) return;
    WindowImplBase::OnFinalMessage(finalWindow_);
    delete this;
}
