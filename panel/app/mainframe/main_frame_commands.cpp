// The main window's clicks, menus and commands: the caption and menu bar
// buttons, the popup menus' items, the close request and the pending
// configuration a second start leaves.
#include "main_frame.h"

#include "main_frame_internal.h"

#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>

#include "menu.h"
#include "settings_frame.h"

using namespace mainframe;

namespace {

// The vendor's web site ("menu_about").
constexpr const WCHAR* kVendorSiteAddress = u"http://www.vastel.com/";

// The mixer-configuration files' dialogs: the pairs end with an empty text
// (the literal's own zero).
constexpr WCHAR kConfigFilter[] = u"Text Files(*.cfj4)\0*.cfj4\0All Files(*.*)\0*.*\0";
constexpr const WCHAR* kConfigExtension = u"cfj4";
constexpr DWORD kFileNameChars = 260;

// The menu bar's buttons and their layouts, English and Chinese.
struct MenuButton {
    const WCHAR* name;
    const WCHAR* english;
    const WCHAR* chinese;
};
constexpr MenuButton kMenuButtons[] = {
    {u"FileMenu", u"filemenu_en.xml", u"filemenu_cn.xml"},
    {u"ViewMenu", u"viewmenu_en.xml", u"viewmenu_cn.xml"},
    {u"SettingMenu", u"settingmenu_en.xml", u"settingmenu_cn.xml"},
    {u"AboutMenu", u"aboutmenu_en.xml", u"aboutmenu_cn.xml"},
};

}  // namespace

void MainFrame::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    const CDuiString name = msg.pSender->GetName();
    if (OnViewSwitchClick(name)) return;
    if (name.CompareNoCase(u"closebtn") == 0) {
        ::ShowWindow(m_hWnd, SW_HIDE);
    } else if (name.CompareNoCase(u"minbtn") == 0) {
        ::SendMessageW(m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    } else if (name.CompareNoCase(u"maxbtn") == 0) {
        ::SendMessageW(m_hWnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    } else if (name.CompareNoCase(u"restorebtn") == 0) {
        ::SendMessageW(m_hWnd, WM_SYSCOMMAND, SC_RESTORE, 0);
    } else if (name.CompareNoCase(u"btnFirmware") == 0) {
        OpenFirmwareWindow();
    } else if (name.CompareNoCase(u"btnSerialno") == 0) {
        CopySerialNumber();
    } else {
        for (const MenuButton& button : kMenuButtons) {
            if (name.CompareNoCase(button.name) == 0) {
                OpenMenu(msg.pSender, button.english, button.chinese);
                return;
            }
        }
        // "settingbtn" and every other name: nothing.
    }
}

void MainFrame::OpenMenu(CControlUI* button, const WCHAR* englishLayout, const WCHAR* chineseLayout) {
    // The menu's commands come back to this window.
    MenuOwnerWindow = m_hWnd;
    const RECT& rc = button->GetPos();
    POINT at{rc.left, rc.bottom};
    ::ClientToScreen(m_hWnd, &at);
    auto* menu = new CMenuWnd(m_hWnd);
    // A menu that cannot be made is gone again by itself.
    menu->Open(nullptr, STRINGorID(faderdeck::IsChinese(language_) ? chineseLayout : englishLayout), u"xml", at);
}

LRESULT MainFrame::HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    switch (uMsg) {
    case WM_SIZE:
        // Shown maximised again (from the tray, after it was minimised from
        // maximised, which the system command saw as a restore): the caption
        // offers the restore. The layout still takes the size.
        if (wParam == SIZE_MAXIMIZED || wParam == SIZE_RESTORED) ShowCaptionButtons(wParam == SIZE_MAXIMIZED);
        return 0;
    case WM_CLOSE:
        if (exiting_ != 0) return 0;  // the default procedure destroys the window
        // The program stays in the tray.
        ::ShowWindow(m_hWnd, SW_HIDE);
        bHandled = TRUE;
        return 0;
    case MenuClickMessage: {
        const std::unique_ptr<MenuClickName> item = TakeMenuClickName(wParam);
        bHandled = TRUE;
        if (item != nullptr) OnMenuCommand(*item);
        return 0;
    }
    case kLoadConfigMessage:
        // A second start left a file: it is applied once the controls are
        // bound, else it stays stored and the next bind applies it.
        if (controlsBound_ != 0) ApplyPendingConfig();
        bHandled = TRUE;
        return 0;
    default: return 0;
    }
}

void MainFrame::OnMenuCommand(const CDuiString& item) {
    if (item == u"menu_load") {
        LoadMixerConfigFromDialog();
    } else if (item == u"menu_save") {
        SaveMixerConfigFromDialog();
    } else if (item == u"menu_cn" || item == u"menu_en") {
        language_ = item == u"menu_cn" ? 1 : 0;
        ApplyLanguage(language_);
        UpdateDeviceInfo();
    } else if (item == u"menu_setting") {
        OpenSettingsWindow();
    } else if (item == u"menu_checkupdate") {
        OpenSoftwareWindow();
    } else if (item == u"menu_about") {
        ::ShellExecuteW(nullptr, u"open", kVendorSiteAddress, nullptr, nullptr, SW_SHOW);
    } else if (item == u"menu_sz_s") {
        RestartApplication(0);
    } else if (item == u"menu_sz_m") {
        RestartApplication(1);
    }
}

void MainFrame::CopySerialNumber() {
    // Without a serial number read (the bar shows dashes) there is nothing
    // to copy: the clipboard keeps what the user had on it.
    if (serialText_.empty() || serialText_ == u"--") return;
    if (!::OpenClipboard(nullptr)) return;
    ::EmptyClipboard();
    const SIZE_T bytes = (serialText_.size() + 1) * sizeof(WCHAR);
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block != nullptr) {
        void* units = ::GlobalLock(block);
        if (units != nullptr) {
            std::memcpy(units, serialText_.c_str(), bytes);
            ::GlobalUnlock(block);
            // The clipboard owns the block from here on.
            if (::SetClipboardData(CF_UNICODETEXT, block) == nullptr) ::GlobalFree(block);
        } else {
            ::GlobalFree(block);
        }
    }
    ::CloseClipboard();
}

std::u16string MainFrame::GetConfigDialogFolder() {
    WCHAR documents[MAX_PATH] = {};
    if (!::SHGetSpecialFolderPathW(nullptr, documents, CSIDL_PERSONAL, FALSE)) return std::u16string();
    std::u16string folder = documents;
    folder += u"\\Vastel";
    // Made when missing; one that cannot be made still opens the dialog.
    ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    return folder;
}

void MainFrame::LoadMixerConfigFromDialog() {
    const ModalScope modal(this);
    const std::u16string folder = GetConfigDialogFolder();
    WCHAR file[kFileNameChars] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = kConfigFilter;
    ofn.lpstrFile = file;
    ofn.nMaxFile = kFileNameChars;
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    ofn.lpstrDefExt = kConfigExtension;
    if (!::GetOpenFileNameW(&ofn) || modal.WindowGone()) return;
    // The file's channel names are taken with it.
    faderdeck::MixerSettingsBlock block;
    if (!ReadMixerConfig(file, &block)) {
        ShowError(u"Load from file Failed.");
        return;
    }
    ApplyMixerConfig(block);
}

void MainFrame::SaveMixerConfigFromDialog() {
    const ModalScope modal(this);
    const std::u16string folder = GetConfigDialogFolder();
    WCHAR file[kFileNameChars] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = kConfigFilter;
    ofn.lpstrFile = file;
    ofn.nMaxFile = kFileNameChars;
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.lpstrTitle = u"Save To";
    // An existing file is replaced only after the user confirmed it.
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
    ofn.FlagsEx = OFN_EX_NOPLACESBAR;
    ofn.lpstrDefExt = kConfigExtension;
    if (!::GetSaveFileNameW(&ofn) || modal.WindowGone()) return;
    if (!SaveMixerConfig(file)) ShowError(u"Save Failed.");
}

void MainFrame::OpenSettingsWindow() {
    const ModalScope modal(this);
    // Remembered while its modal loop runs: the device notifications
    // refresh it. The window deletes itself when it closes.
    settingsDialog_ = new faderdeck::SettingsFrame(static_cast<std::uint32_t>(language_), this,
                                                   device_.HandleAddress(), 0, api_);
    faderdeck::SettingsFrame::RunModal(settingsDialog_, this);
    settingsDialog_ = nullptr;
}
