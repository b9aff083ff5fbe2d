// MainFrame: the control panel's main window. It owns the device connection
// for its whole life, opens the first device of the API library when it is
// created and when a device arrives, and builds its control tree from
// "UI.xml" while a device is open or "UI_None.xml" while none is, out of the
// skin archive its UI size chooses. After the first layout of a tree
// ("windowinit") it looks its controls up by name and, with a device open,
// binds them. It lives in the tray: a close request hides it, and only an
// explicit exit ends the program (the object deletes itself when its window
// is gone, and its destructor ends the message loop).
#pragma once

#include "window_impl_base.h"

#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control_bindings.h"
#include "mixer_ctrl.h"
#include "panel_language.h"
#include "nembra_api_dll.h"
#include "channel_names.h"
#include "settings_apply.h"
#include "settings_files.h"

class CMixerMatrixUI;
class CVolumeCtrlEXUI;
namespace faderdeck {
class SettingsFrame;
}

class MainFrame : public WindowImplBase {
public:
    static constexpr int kChannelNameCount = 20;
    static constexpr UINT kTrayIconId = 104;
    static constexpr UINT_PTR kMeterTimer = 1;
    static constexpr UINT_PTR kStatusPollTimer = 2;
    // Commands other windows and instances send (WM_COMMAND ids).
    static constexpr UINT kShowCommand = 32770;
    static constexpr UINT kExitCommand = 32780;
    // A second start left a mixer-configuration file to load.
    static constexpr UINT kLoadConfigMessage = WM_USER + 30;

    explicit MainFrame(NembraApiDll& api = g_nembraApi);
    ~MainFrame() override;

    // Creates the window (no parent). A modal loop during creation (a
    // message box of the device's open) can take an exit that destroys the
    // window at once: the object is then deleted and the result is null.
    HWND CreateMainWindow(LPCTSTR title, DWORD style, DWORD exStyle, int x, int y, int cx, int cy);

    // The program icon, for the window class and the tray icon.
    void SetIcon(HICON icon) { icon_ = icon; }

    // Chooses the skin by the UI size, builds the layout (a file of the
    // skin) and attaches it; a layout that cannot be built leaves the
    // window without controls.
    void BuildUi(const WCHAR* layout);
    // Opens the first device; true when it is open and ready.
    bool OpenDevice();

    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void InitWindow() override;
    void Notify(TNotifyUI& msg) override;
    LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
    LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
    LRESULT OnCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
    LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
    LRESULT OnPnpNotification(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
    LRESULT OnDeviceNotification(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
    LRESULT OnTimer(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
    LRESULT OnTrayIcon(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
    // Escape does nothing here; Return and every other key are not ours.
    LRESULT ResponseDefaultKeyEvent(WPARAM wParam) override;

    // --- what the window holds now ---
    bool DeviceOpen() const { return deviceOpen_ != 0; }
    // The DSP mixer had no processor yet at the last try; the next
    // notification tries again.
    bool DeviceRetryPending() const { return retryOpen_; }
    bool ControlsBound() const { return controlsBound_ != 0; }
    bool Exiting() const { return exiting_ != 0; }
    int UiSize() const { return uiSize_; }
    void SetUiSize(int size) { uiSize_ = size; }
    int Language() const { return language_; }
    const std::u16string& Layout() const { return layout_; }
    // "windowinit" notifications handled since the window was created.
    int WindowInits() const { return windowInits_; }
    const MixerCtrl& Device() const { return device_; }
    // The device's channel counts as the window uses them: DevOut, DevIn,
    // device outputs, hardware inputs, AppIn, AppOut, VirtOut, VirtIn.
    const std::uint32_t* ChannelCounts() const { return counts_; }
    CPaintManagerUI& PaintManager() { return m_PaintManager; }

protected:
    LPCTSTR GetWindowClassName() const override;
    void OnFinalMessage(HWND hWnd) override;

private:
    // Each group below lives in its own source file (named in its heading);
    // the fields a group alone uses stand with it at the end.

    // "restorebtn" shown while the window is maximised, "maxbtn" otherwise
    // (main_frame.cpp).
    void ShowCaptionButtons(bool maximised);

    // --- the object's end (main_frame.cpp) ---
    // A modal loop run on this window (a dialog, a message box, a file
    // dialog). The window can go inside it (an exit while the loop runs);
    // the object stays until the loop and every handler of this window on
    // the stack have returned. The scope's end may delete the object, so it
    // is the first local of its function; after the loop the function goes
    // on only while the window is still there.
    class ModalScope {
    public:
        explicit ModalScope(MainFrame* frame) : frame_(frame) { ++frame_->modalLoops_; }
        ~ModalScope() {
            --frame_->modalLoops_;
            frame_->DeleteWhenReleased();
        }
        ModalScope(const ModalScope&) = delete;
        ModalScope& operator=(const ModalScope&) = delete;
        bool WindowGone() const { return frame_->finalMessage_; }

    private:
        MainFrame* frame_;
    };
    // After the window's final message: releases the tree and deletes the
    // object once no handler and no modal loop of it runs.
    void DeleteWhenReleased();
    int handlersRunning_ = 0;
    int modalLoops_ = 0;
    bool finalMessage_ = false;
    HWND finalWindow_ = nullptr;

    // --- creation, layout, dispatcher (main_frame.cpp) ---
    // "windowinit": the controls by name, then (device layout) the names,
    // the language texts, the bindings and the view.
    void OnWindowInit();
    // Empties every reference into the control tree.
    void ForgetControls();
    void CopyChannelCounts();

    // --- the open device (main_frame_device.cpp) ---
    // Undoes the bindings and the timers, then closes the device.
    void CloseDevice();
    void KillTimers();
    void FreeBindings();
    // Once a second: the switches, knobs and labels from the device.
    void PollDeviceStatus();
    // The information bar: model, firmware, serial number, rate, buffer.
    void UpdateDeviceInfo();
    // Every recording stream carries the device input of its own number.
    void ResetRecordingRouting();
    // Stores the UI size, saves, exits and starts the program again.
    void RestartApplication(int uiSize);
    // The text of the named control, when the layout has it.
    void SetControlText(const WCHAR* name, const CDuiString& text);

    // The sample rate: the device's as it last reported it, or the one the
    // hardware settings last applied, whichever came later. The hardware
    // settings save this rate, so a rate chosen in the settings window or by
    // another program is the one the next start applies.
    std::uint32_t sampleRate_ = 44100;
    // What the device reported last, for the information bar and the
    // settings window: ASIO instance 0 (its record, the latencies in
    // samples, whole milliseconds and hundredths, the buffer size and the
    // safe-mode mark) and the driver's information record.
    AsioInstanceInfo asioInfo_{};
    std::uint32_t inputLatency_ = 0;
    std::uint32_t inputLatencyMs_ = 0;
    std::uint32_t inputLatencyHundredths_ = 0;
    std::uint32_t outputLatency_ = 0;
    std::uint32_t outputLatencyMs_ = 0;
    std::uint32_t outputLatencyHundredths_ = 0;
    std::uint32_t bufferSize_ = 128;
    bool safeMode_ = false;
    DriverInfo driverInfo_{};
    // The test probes look at the window's device state from outside.
    friend struct MainFrameDeviceProbe;

    // --- messages: arrival, removal, notifications, timers, tray, commands
    //     (main_frame_events.cpp) ---
    // Opens the device after an arrival (or a retry) and builds the layout
    // that follows.
    void OnDeviceArrival();
    void ShowMainWindow();
    void OnExit();
    // After a removal: whether the open device still answers (the removal
    // was another device's interface).
    bool OpenDeviceStillPresent();
    // The tray icon's menu at the cursor, in the window's language.
    void ShowTrayMenu();

    // Takes the tray menu's choice and hands it to this window as its command.
    HWND trayMenuRelay_ = nullptr;

    // --- channel strip and mixer grids (main_frame_controls.cpp) ---
    // Binds the channel strip, the grids and the meters to the device and
    // starts the timers.
    void BindDeviceControls();
    // The knobs' "valuechanged" and "modechanged" (a delegate on each knob).
    bool OnKnobChanged(void* param);
    void OnSwitchChanged(TNotifyUI& msg);
    void OnChannelNameChanged(TNotifyUI& msg);
    void OnMixerChanged(TNotifyUI& msg);
    void ApplyCrosspoint(std::uint32_t column, std::uint32_t row, std::uint32_t level, int grid);
    void HighlightMeters(std::uint32_t column, std::uint32_t row, int grid);
    // The meter request again, for channel counts that changed while the
    // controls are bound (the bindings find their entries by the counts).
    void RebuildMeterRequest();
    // "DOAdd4dBu12" switched: the warning, then outputs 1 and 2 moved by
    // 10 levels with the knob, and the boost.
    void OnOutputBoostSwitched(bool on);
    // The volume binding of outputs 1 and 2 (null before the bind).
    VolumeBinding* OutputBinding12() const;
    // The end point of a grid's column shows whether any of its cells is on.
    void UpdateSourceHighlight(int grid, std::uint32_t column);
    // Grid rows: the device inputs beyond the four hardware inputs.
    std::uint32_t MixerRows() const { return counts_[1] > 4 ? counts_[1] - 4 : 0; }
    // The +4 dBu warning is open (its own cancel must not ask again).
    std::uint8_t boostWarning_ = 0;

    // --- clicks, menus and commands (main_frame_commands.cpp) ---
    void OnClick(TNotifyUI& msg);
    // A menu bar button's popup menu, in the current language, under the button.
    void OpenMenu(CControlUI* button, const WCHAR* englishLayout, const WCHAR* chineseLayout);
    // A menu item's command by the item's name; other names do nothing.
    void OnMenuCommand(const CDuiString& item);
    // "btnSerialno": the serial number text onto the clipboard.
    void CopySerialNumber();
    // "menu_load" and "menu_save": the file dialogs, then the files.
    void LoadMixerConfigFromDialog();
    void SaveMixerConfigFromDialog();
    // "menu_setting": the settings window, modal.
    void OpenSettingsWindow();
    // The file dialogs' first folder: the user's documents + "\Vastel",
    // made when missing; empty when the shell has no documents folder.
    static std::u16string GetConfigDialogFolder();
    // The settings window while its modal loop runs (the device
    // notifications refresh it), null otherwise.
    faderdeck::SettingsFrame* OpenSettingsDialog() const { return settingsDialog_; }
    faderdeck::SettingsFrame* settingsDialog_ = nullptr;
    // The probe program of the commands looks at the members above.
    friend struct MainFrameCommandsAccess;

    // --- settings files (main_frame_settings.cpp) ---
    // The hardware-settings file (it also sets the UI size), or the defaults.
    void LoadHardwareSettings();
    void SaveHardwareSettings();
    // Applies the mixer configuration a second start left in "LoadConfig".
    void ApplyPendingConfig();
    // "menu_save": the current state as a mixer-configuration file; false
    // when the file cannot be written whole.
    bool SaveMixerConfig(const std::u16string& path);
    // "menu_load" and the pending file: a mixer configuration read from a
    // file (the channel names already taken from it).
    void ApplyMixerConfig(const faderdeck::MixerSettingsBlock& block);
    // Reads a mixer-configuration file (exactly 5432 bytes); on success the
    // channel names are the file's. false leaves the names as they were.
    bool ReadMixerConfig(const std::u16string& path, faderdeck::MixerSettingsBlock* block);
    // The channel names: read from "cn.chn" at the device layout's
    // "windowinit"; an edit stores the text ("</>" for an empty one) and
    // marks the names edited. "cn.chn" is written only once the names were
    // read from it, edited or taken from a mixer configuration, so an exit
    // that never saw them keeps the file as it is.
    void LoadChannelNames();
    const std::u16string& ChannelName(int index) const;
    void SetChannelName(int index, const std::u16string& text);
    void MarkChannelNamesEdited();
    void SaveChannelNamesIfKnown();
    // The grids as their bindings cover them, for the apply plans; false
    // while either grid is missing.
    bool BoundGridShapes(faderdeck::BoundGrids* grids) const;
    // The controls' values as the settings files hold them.
    faderdeck::PanelValues GatherPanelValues() const;
    // Sends a plan's device requests in order; crosspoints go through the
    // grids' bindings when `throughBindings`, else straight to the device.
    void SendSettingsSteps(const std::vector<faderdeck::DeviceStep>& steps, bool throughBindings);
    // The switches a file set, written with the status-shown flag cleared
    // so their handlers send nothing back.
    void ShowSettingsSwitches(const faderdeck::PanelValues& values);
    // The probe program of the settings files drives the members above.
    friend struct MainFrameSettingsAccess;

    // --- language texts and the routing view (main_frame_routing.cpp) ---
    void ApplyLanguage(int language);
    // "stackbtn" and "matrixbtn": the view switch; false for other names.
    bool OnViewSwitchClick(const CDuiString& name);
    void ShowRoutingView();
    void RebuildRoutingNodes();
    void SetNodeToolTip(CControlUI* node, std::uint32_t column, int group);
    void OnDragBegin(TNotifyUI& msg);
    void OnDragMove(TNotifyUI& msg);
    void OnDragEnd(TNotifyUI& msg);
    void OnRemoveNode(TNotifyUI& msg);
    // The drag state refers to the control tree: a new tree (and a drag the
    // controls end without a drop) leaves none of it.
    void ForgetRoutingDrag();
    void RemoveDragGhosts();
    // A new node for a connection made from `source`, added to `box`; the
    // crosspoint goes to the device at 100 percent.
    void AddConnectionNode(CLabelUI* source, CContainerUI* box, int column, int row, int group,
                           const CDuiString& label);
    // The node box of a mixer row ("NB%d" from 1), or null.
    CContainerUI* FindNodeBox(int row);
    // The grid of a source group (1 the hardware inputs, 2 playback), or null.
    CMixerMatrixUI* RoutingGrid(int group) const;
    // Floating copies of what is dragged, on the root of the tree (not owned).
    CControlUI* endPointGhost1_ = nullptr;
    CControlUI* endPointGhost2_ = nullptr;
    CControlUI* nodeGhost_ = nullptr;
    std::uint8_t stereoLinked_ = 0;

    // --- the update windows (main_frame_update.cpp) ---
    // "btnFirmware": the firmware-update window, modal.
    void OpenFirmwareWindow();
    // "menu_checkupdate": the software-update window, modal.
    void OpenSoftwareWindow();
    // A firmware update run of this program has not ended: the program
    // must not exit (the exit command is refused until it has).
    bool FirmwareUpdateRunning() const;

    // Controls of the current tree (not owned; empty when the layout lacks them).
    CMixerMatrixUI* grid1_ = nullptr;
    CMixerMatrixUI* grid2_ = nullptr;
    COptionUI* stackButton_ = nullptr;
    COptionUI* matrixButton_ = nullptr;
    COptionUI* phantom_ = nullptr;      // "DI48V1"
    COptionUI* inputMute1_ = nullptr;   // "DIMute1"
    COptionUI* inputMute2_ = nullptr;   // "DIMute2"
    COptionUI* outputMute12_ = nullptr; // "DOMute12"
    COptionUI* outputMute34_ = nullptr; // "DOMute34"
    COptionUI* outputBoost_ = nullptr;  // "DOAdd4dBu12"
    COptionUI* hiZ_ = nullptr;          // "DIHiZ1"
    COptionUI* stereo_[6] = {};         // "stereo1_0" ... "stereo2_3"
    CVolumeCtrlEXUI* knobs_[4] = {};    // "volumeCtrlDO1", "volumeCtrlDO2", "volumeCtrlMI1", "volumeCtrlMI2"
    CControlUI* labelOtg_ = nullptr;
    CControlUI* labelMic1Name_ = nullptr;
    CControlUI* labelMic1_ = nullptr;
    CControlUI* labelMic2_ = nullptr;
    CControlUI* labelInst1_ = nullptr;
    CEditUI* channelNames_[kChannelNameCount] = {};

    // DevOut, DevIn, device outputs, hardware inputs, AppIn, AppOut, VirtOut, VirtIn.
    std::uint32_t counts_[8] = {};
    std::vector<CrosspointBinding*> grid1Bindings_;
    std::vector<CrosspointBinding*> grid2Bindings_;
    std::vector<MeterBinding*> meterBindings_;
    std::vector<VolumeBinding*> volumeBindings_;
    UINT_PTR meterTimer_ = 0;
    UINT_PTR statusTimer_ = 0;
    HICON icon_ = nullptr;
    NOTIFYICONDATAW tray_{};
    bool trayAdded_ = false;

    std::uint8_t controlsBound_ = 0;
    std::uint8_t statusShown_ = 0;
    std::uint8_t userChange_ = 0;
    std::uint8_t routingShown_ = 0;
    std::uint8_t exiting_ = 0;
    int language_ = 0;

    NembraApiDll& api_;
    MixerCtrl device_;
    int firmwareMajor_ = 0;
    int firmwareMinor_ = 0;
    std::uint8_t deviceOpen_ = 0;
    bool retryOpen_ = false;
    int uiSize_ = 0;
    int volumeDisplayMode_ = 0;
    std::u16string serialText_;

    std::u16string layout_;
    int windowInits_ = 0;

    // settings files (main_frame_settings.cpp)
    faderdeck::ChannelNames names_;
};
