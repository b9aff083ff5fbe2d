// The main window's clicks, menus and commands in a program on the
// simulated machine: binds the API library as start-up does, creates
// MainFrame as the program does, clicks its buttons and menu items with the
// mouse and prints what follows as lines. The device requests and DSP
// property sets the window sends are printed as they go ("out I/V=B",
// "set ID"), so a step's traffic stands between its lines.
//
//   menus          each menu bar button opens its menu under itself, in
//                  English; "menu_cn" from the View menu switches to Chinese
//                  (the next menus and the captions), "menu_en" back
//   load PATH...   "menu_load" once per path ("cancel": the dialog cancelled)
//   save PATH...   "menu_save" once per path ("cancel" likewise)
//   serial         "btnSerialno", with the clipboard free and then busy
//   buttons        "closebtn", "minbtn", "maxbtn", "restorebtn", "settingbtn"
//   settings       "menu_setting": the settings window, modal, closed by Escape
//   about          "menu_about"
//   update         "btnFirmware" and "menu_checkupdate": the update windows,
//                  modal, closed by Escape
//   size N         "menu_sz_s" (0) or "menu_sz_m" (1)
//   pending PATH   the message of a second start that left PATH in
//                  "LoadConfig" (stored by the probe just before)
#include <uisim/gdi_harness.h>
#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main_frame_probe.h"
#include "menu.h"
#include "pending_config.h"
#include "settings_frame.h"

struct MainFrameCommandsAccess {
    static faderdeck::SettingsFrame* SettingsDialog(const MainFrame& frame) { return frame.OpenSettingsDialog(); }
    static std::u16string& Serial(MainFrame& frame) { return frame.serialText_; }
};

namespace {

using probe::Boxes;
using probe::Centre;
using probe::Press;
using probe::Utf8;

decltype(NembraApiDll::ClassVendorRequestOut) g_realOut = nullptr;
decltype(NembraApiDll::SetDspProperty) g_realSet = nullptr;

NEMBRA_STATUS WrapOut(NEMBRA_HANDLE handle, std::uint32_t recipient, std::uint8_t type, std::uint8_t request,
                      std::uint16_t index, std::uint16_t value, std::uint16_t length, void* buffer,
                      std::uint32_t* transferred, std::uint32_t timeout) {
    std::printf("out %u/%u=%u\n", index, value, length > 0 ? *static_cast<std::uint8_t*>(buffer) : 0u);
    return g_realOut(handle, recipient, type, request, index, value, length, buffer, transferred, timeout);
}

NEMBRA_STATUS WrapSet(NEMBRA_HANDLE handle, const void* request, std::uint32_t size) {
    std::uint32_t id = 0;
    if (size >= 8) std::memcpy(&id, static_cast<const std::uint8_t*>(request) + 4, 4);
    std::printf("set %u\n", id);
    return g_realSet(handle, request, size);
}

void Pump() { win32sim::PumpUntilIdle(); }

MainFrame* Create() {
    MainFrame* frame = probe::NewMainFrame();
    if (frame == nullptr) return nullptr;
    probe::ShowMainFrame(frame);
    std::printf("ready layout %s bound %d\n", Utf8(frame->Layout()).c_str(), frame->ControlsBound() ? 1 : 0);
    // From here on the window's own requests are printed.
    g_realOut = g_nembraApi.ClassVendorRequestOut;
    g_nembraApi.ClassVendorRequestOut = WrapOut;
    g_realSet = g_nembraApi.SetDspProperty;
    g_nembraApi.SetDspProperty = WrapSet;
    return frame;
}

// A click on a control of the main window, by name.
bool Click(MainFrame* frame, const WCHAR* name) {
    CControlUI* c = frame->PaintManager().FindControl(name);
    if (c == nullptr) {
        std::printf("no %s\n", Utf8(name).c_str());
        return false;
    }
    Press(frame->GetHWND(), Centre(c));
    return true;
}

std::vector<CMenuWnd*> OpenMenus() {
    std::vector<CMenuWnd*> out;
    for (ReceiverImpl<ContextMenuParam>* r : MenuObserver().Receivers())
        if (auto* m = dynamic_cast<CMenuWnd*>(r)) out.push_back(m);
    return out;
}

CMenuElementUI* Item(CMenuWnd* menu, int i) { return static_cast<CMenuElementUI*>(menu->GetMenu()->GetItemAt(i)); }

// The menu a button opened: where it is against the button and its items.
CMenuWnd* ShowMenu(MainFrame* frame, const WCHAR* button) {
    if (!Click(frame, button)) return nullptr;
    const std::vector<CMenuWnd*> menus = OpenMenus();
    if (menus.size() != 1) {
        std::printf("menu %s open %zu\n", Utf8(button).c_str(), menus.size());
        return nullptr;
    }
    CControlUI* b = frame->PaintManager().FindControl(button);
    POINT corner{b->GetPos().left, b->GetPos().bottom};
    ::ClientToScreen(frame->GetHWND(), &corner);
    RECT at{};
    ::GetWindowRect(menus[0]->GetHWND(), &at);
    std::string items;
    for (int i = 0; i < menus[0]->GetMenu()->GetCount(); ++i)
        items += " " + Item(menus[0], i)->GetName().ToUtf8() + "=" + Item(menus[0], i)->GetText().ToUtf8();
    std::printf("menu %s at-button %d owner %d items%s\n", Utf8(button).c_str(),
                at.left == corner.x && at.top == corner.y ? 1 : 0, MenuOwnerWindow == frame->GetHWND() ? 1 : 0,
                items.c_str());
    return menus[0];
}

void CloseMenus() {
    MenuObserver().RBroadcast(ContextMenuParam{1, nullptr});
    Pump();
}

void Captions(MainFrame* frame, const char* step) {
    std::string line;
    for (const WCHAR* name :
         {u"FileMenu", u"LabelDI", u"LabelRoutingDI", u"LabelRoutingAP", u"btnFirmware", u"btnSerialno"}) {
        CControlUI* c = frame->PaintManager().FindControl(name);
        line += " " + Utf8(name) + "=" + (c != nullptr ? c->GetText().ToUtf8() : std::string("-"));
    }
    std::printf("%s language %d%s\n", step, frame->Language(), line.c_str());
}

// A language chosen from the View menu's sub-menu, with the mouse.
void ChooseLanguage(MainFrame* frame, int index) {
    CMenuWnd* view = ShowMenu(frame, u"ViewMenu");
    if (view == nullptr) return;
    CMenuElementUI* language = Item(view, 0);
    win32sim::Inject(view->GetHWND(), WM_MOUSEMOVE, Centre(language).x, Centre(language).y);
    Pump();
    CMenuWnd* sub = language->GetSubMenuWindow();
    if (sub == nullptr) {
        std::printf("no language sub-menu\n");
        return;
    }
    CMenuElementUI* item = Item(sub, index);
    std::printf("choose %s\n", item->GetName().ToUtf8().c_str());
    Press(sub->GetHWND(), Centre(item));
    std::printf("menus left %zu\n", OpenMenus().size());
}

int Menus() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    for (const WCHAR* button : {u"FileMenu", u"ViewMenu", u"SettingMenu", u"AboutMenu"}) {
        ShowMenu(frame, button);
        CloseMenus();
    }
    Captions(frame, "english");
    ChooseLanguage(frame, 0);
    Captions(frame, "chinese");
    for (const WCHAR* button : {u"FileMenu", u"SettingMenu"}) {
        ShowMenu(frame, button);
        CloseMenus();
    }
    ChooseLanguage(frame, 1);
    Captions(frame, "back");
    ShowMenu(frame, u"AboutMenu");
    CloseMenus();
    Boxes();
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

// A menu item's command as a press on it would post it.
void Command(MainFrame* frame, const char16_t* item) {
    ::PostMessageW(frame->GetHWND(), MenuClickMessage, reinterpret_cast<WPARAM>(new MenuClickName(item)), 0);
    Pump();
}

void Dialogs() {
    for (const auto& call : win32sim::FileDialogScript().Calls()) {
        std::string filter;
        for (char16_t c : call.filter) filter.push_back(c == 0 ? '|' : static_cast<char>(c));
        std::printf("dialog %s owner %d flags 0x%x ex %u max %u ext %s title '%s' dir %s filter %s chosen %d\n",
                    call.save ? "save" : "open", call.owner != nullptr ? 1 : 0, static_cast<unsigned>(call.flags),
                    static_cast<unsigned>(call.flagsEx), static_cast<unsigned>(call.maxFile),
                    Utf8(call.defaultExtension).c_str(), Utf8(call.title).c_str(), Utf8(call.initialDir).c_str(),
                    filter.c_str(), call.chosen ? 1 : 0);
    }
    win32sim::FileDialogScript().Clear();
}

int Files(bool save, int argc, char** argv) {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    for (int i = 0; i < argc; ++i) {
        const std::string path = argv[i];
        if (path == "cancel")
            win32sim::FileDialogScript().Cancel();
        else
            win32sim::FileDialogScript().Choose(CDuiString::FromUtf8(path).GetData());
        std::printf("step %s\n", path.c_str());
        // The first goes through the File menu with the mouse, the rest as
        // the menu posts them.
        if (i == 0) {
            CMenuWnd* menu = ShowMenu(frame, u"FileMenu");
            if (menu != nullptr) Press(menu->GetHWND(), Centre(Item(menu, save ? 1 : 0)));
        } else {
            Command(frame, save ? u"menu_save" : u"menu_load");
        }
        Dialogs();
        Boxes();
    }
    std::printf("end\n");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

void ClipboardText(const char* step) {
    std::u16string text;
    if (win32sim::Clipboard().Text(&text))
        std::printf("%s clipboard '%s'\n", step, Utf8(text).c_str());
    else
        std::printf("%s clipboard none\n", step);
}

int Serial() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    std::printf("serial '%s'\n", Utf8(MainFrameCommandsAccess::Serial(*frame)).c_str());
    // What another program left there.
    if (::OpenClipboard(nullptr)) {
        ::EmptyClipboard();
        HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, 8);
        std::memcpy(::GlobalLock(block), u"old", 8);
        ::GlobalUnlock(block);
        ::SetClipboardData(CF_UNICODETEXT, block);
        ::CloseClipboard();
    }
    win32sim::Clipboard().SetBusy(true);
    Click(frame, u"btnSerialno");
    ClipboardText("busy");
    win32sim::Clipboard().SetBusy(false);
    Click(frame, u"btnSerialno");
    ClipboardText("free");
    std::printf("open again %d\n", ::OpenClipboard(nullptr) ? 1 : 0);
    ::CloseClipboard();
    // A serial number text of a known length, whatever the device said.
    MainFrameCommandsAccess::Serial(*frame) = u"0A0B0C0D";
    Click(frame, u"btnSerialno");
    ClipboardText("given");
    MainFrameCommandsAccess::Serial(*frame) = u"FFFFFFFF";
    win32sim::Clipboard().SetBusy(true);
    Click(frame, u"btnSerialno");
    win32sim::Clipboard().SetBusy(false);
    ClipboardText("given busy");
    MainFrameCommandsAccess::Serial(*frame) = u"--";
    Click(frame, u"btnSerialno");
    ClipboardText("unread");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

void WindowState(MainFrame* frame, const char* step) {
    const HWND w = frame->GetHWND();
    std::printf("%s window %d visible %d iconic %d zoomed %d\n", step, ::IsWindow(w) ? 1 : 0,
                ::IsWindowVisible(w) ? 1 : 0, ::IsIconic(w) ? 1 : 0, ::IsZoomed(w) ? 1 : 0);
}

int Buttons() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const HWND w = frame->GetHWND();
    Click(frame, u"closebtn");
    WindowState(frame, "closebtn");
    std::printf("tray %zu\n", win32sim::Tray().Icons().size());
    ::ShowWindow(w, SW_SHOWNORMAL);
    Pump();
    Click(frame, u"maxbtn");
    WindowState(frame, "maxbtn");
    Click(frame, u"restorebtn");
    WindowState(frame, "restorebtn");
    Click(frame, u"minbtn");
    WindowState(frame, "minbtn");
    ::ShowWindow(w, SW_SHOWNORMAL);
    Pump();
    // A click on a button without a command of its own, and a command no
    // menu item has: nothing happens.
    CControlUI* setting = frame->PaintManager().FindControl(u"settingbtn");
    if (setting != nullptr) Click(frame, u"settingbtn");
    Command(frame, u"menu_nothing");
    WindowState(frame, "nothing");
    // A close request (Alt+F4, the task bar) hides it too; after the exit
    // command the window goes.
    ::PostMessageW(w, WM_CLOSE, 0, 0);
    Pump();
    WindowState(frame, "wmclose");
    ::PostMessageW(w, WM_COMMAND, MainFrame::kExitCommand, 0);
    win32sim::AdvanceClock(5000);
    std::printf("exit window %d tray %zu\n", ::IsWindow(w) ? 1 : 0, win32sim::Tray().Icons().size());
    Boxes();
    return 0;
}

MainFrame* g_frame = nullptr;

void CALLBACK LookAtSettings(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    faderdeck::SettingsFrame* dialog = MainFrameCommandsAccess::SettingsDialog(*g_frame);
    std::printf("modal dialog %d window %d owner enabled %d\n", dialog != nullptr ? 1 : 0,
                dialog != nullptr && ::IsWindow(dialog->GetHWND()) ? 1 : 0,
                ::IsWindowEnabled(g_frame->GetHWND()) ? 1 : 0);
    if (dialog != nullptr) {
        ::SetFocus(dialog->GetHWND());
        win32sim::InjectKey(VK_ESCAPE);
    }
}

int Settings() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    g_frame = frame;
    ::SetTimer(nullptr, 0, 500, LookAtSettings);
    CMenuWnd* menu = ShowMenu(frame, u"SettingMenu");
    if (menu != nullptr) Press(menu->GetHWND(), Centre(Item(menu, 0)));
    std::printf("after dialog %d window %d owner enabled %d\n",
                MainFrameCommandsAccess::SettingsDialog(*frame) != nullptr ? 1 : 0, ::IsWindow(frame->GetHWND()) ? 1 : 0,
                ::IsWindowEnabled(frame->GetHWND()) ? 1 : 0);
    Boxes();
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

// The modal window over the main window, seen from inside its loop, then
// closed with Escape.
void CALLBACK LookAtModal(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    const HWND main = g_frame->GetHWND();
    const HWND active = ::GetActiveWindow();
    std::printf("modal other %d owner %d main enabled %d\n", active != nullptr && active != main ? 1 : 0,
                active != nullptr && ::GetWindow(active, GW_OWNER) == main ? 1 : 0, ::IsWindowEnabled(main) ? 1 : 0);
    if (active != nullptr && active != main) {
        ::SetFocus(active);
        win32sim::InjectKey(VK_ESCAPE);
    }
}

int Update() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    g_frame = frame;
    ::SetTimer(nullptr, 0, 500, LookAtModal);
    Click(frame, u"btnFirmware");
    std::printf("firmware back main enabled %d\n", ::IsWindowEnabled(frame->GetHWND()) ? 1 : 0);
    ::SetTimer(nullptr, 0, 500, LookAtModal);
    CMenuWnd* menu = ShowMenu(frame, u"AboutMenu");
    if (menu != nullptr) Press(menu->GetHWND(), Centre(Item(menu, 0)));
    std::printf("software back main enabled %d\n", ::IsWindowEnabled(frame->GetHWND()) ? 1 : 0);
    Boxes();
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

bool QuitPosted() {
    MSG msg;
    return ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
}

int About() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    CMenuWnd* menu = ShowMenu(frame, u"AboutMenu");
    if (menu != nullptr) Press(menu->GetHWND(), Centre(Item(menu, 1)));
    WindowState(frame, "about");
    Boxes();
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Size(int size) {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const HWND w = frame->GetHWND();
    std::printf("size before %d\n", frame->UiSize());
    Command(frame, size == 0 ? u"menu_sz_s" : u"menu_sz_m");
    // The restart posts the exit; the window goes and the loop ends.
    win32sim::AdvanceClock(5000);
    std::printf("size window %d quit %d\n", ::IsWindow(w) ? 1 : 0, QuitPosted() ? 1 : 0);
    Boxes();
    if (::IsWindow(w)) {
        std::printf("size after %d\n", frame->UiSize());
        ::DestroyWindow(w);
    }
    return 0;
}

void StorePending(const std::u16string& text) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Vastel\\cfj4file\\LoadConfig", 0, nullptr,
                          REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * 2));
    ::RegCloseKey(key);
}

void Pending(const char* step) {
    std::u16string text;
    faderdeck::RegistryPendingConfig().Read(&text);
    std::printf("%s pending '%s'\n", step, Utf8(text).c_str());
}

int PendingMessage(const std::string& path) {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    StorePending(CDuiString::FromUtf8("\"" + path + "\"").GetData());
    Pending("stored");
    const LRESULT result = ::SendMessageW(frame->GetHWND(), MainFrame::kLoadConfigMessage, 0, 0);
    Pump();
    std::printf("handled result %ld\n", static_cast<long>(result));
    Pending("after");
    Boxes();
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (!probe::BindApi()) return 1;
    int code = 2;
    if (scenario == "menus") code = Menus();
    if (scenario == "load") code = Files(false, argc - 2, argv + 2);
    if (scenario == "save") code = Files(true, argc - 2, argv + 2);
    if (scenario == "serial") code = Serial();
    if (scenario == "buttons") code = Buttons();
    if (scenario == "settings") code = Settings();
    if (scenario == "about") code = About();
    if (scenario == "update") code = Update();
    if (scenario == "size") code = Size(argc > 2 ? std::atoi(argv[2]) : 0);
    if (scenario == "pending") code = PendingMessage(argc > 2 ? argv[2] : "");
    // The program started again by a restart.
    if (scenario == "-force") code = 0;
    g_nembraApi.ClassVendorRequestOut = g_realOut != nullptr ? g_realOut : g_nembraApi.ClassVendorRequestOut;
    g_nembraApi.SetDspProperty = g_realSet != nullptr ? g_realSet : g_nembraApi.SetDspProperty;
    g_nembraApi.Unload();
    return code;
}
