// shell32 of the stand-in and the desktop calls around it: the user's
// folders and environment strings, folders made on the drive, program start
// through the shell, the shell's change notices, the icons of the
// notification area and message boxes. What the shell would show is kept in
// the process for the test's hooks (win32sim/shell.h).
//
// While a display is in use each notification icon is also a small window of
// the shell's in the taskbar's strip, the part of the screen that the work
// area leaves out (the icons side by side from the strip's right end), with
// the icon's picture and its tip: out of the way of a maximised window, whose
// caption buttons keep their clicks. The mouse on it
// reaches the icon's window as the shell sends it: the callback message with
// the icon's id in wParam and the mouse message in lParam (the form of
// NOTIFYICON_VERSION 0, the one a program gets until it asks for another).
// ShellExecuteW of a web address opens nothing (the machine has no browser)
// and says so on the standard error, where the program's output is read.
#include "win32_private.h"
#include "win32sim/shell.h"
#include "shell_windows.h"

#include <shellapi.h>
#include <shlobj.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

using namespace win32impl;

namespace {

struct ShellState {
    std::mutex lock;
    std::vector<win32sim::ShellNotice> notices;
    std::vector<win32sim::TrayCall> trayCalls;
    std::vector<win32sim::TrayIcon> icons;
    std::vector<win32sim::MessageBoxCall> boxes;
    std::deque<int> answers;
    std::vector<HWND> goneWindows;  // of icons deleted, destroyed after the lock
};

ShellState& S() {
    static auto* s = new ShellState;
    return *s;
}

bool HasDriveC() {
    const char* root = std::getenv(win32sim::kDriveRootVariable);
    return root != nullptr && *root != 0;
}

const std::u16string kProfile = u"C:\\Users\\User";

// The variables of the machine's user profile (names compared without
// case); the host's environment holds no Windows paths and is not used.
bool Variable(const std::u16string& name, std::u16string* value) {
    std::u16string upper;
    for (char16_t c : name) upper.push_back((c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c);
    if (HasDriveC()) {
        const struct {
            const char16_t* name;
            std::u16string value;
        } profile[] = {
            {u"USERPROFILE", kProfile},
            {u"LOCALAPPDATA", kProfile + u"\\AppData\\Local"},
            {u"APPDATA", kProfile + u"\\AppData\\Roaming"},
            {u"TEMP", kProfile + u"\\AppData\\Local\\Temp"},
            {u"TMP", kProfile + u"\\AppData\\Local\\Temp"},
            {u"SYSTEMDRIVE", u"C:"},
        };
        for (const auto& v : profile)
            if (upper == v.name) {
                *value = v.value;
                return true;
            }
    }
    return false;
}

// Makes the folder and every missing parent (a profile folder asked for
// with CSIDL_FLAG_CREATE).
void MakeFolders(const std::u16string& path) {
    for (std::size_t i = 3; i <= path.size(); ++i)
        if (i == path.size() || path[i] == u'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

// "http://..." or "https://...", the scheme in any case.
bool IsWebAddress(const std::u16string& file) {
    for (const std::u16string scheme : {u"http://", u"https://"}) {
        if (file.size() <= scheme.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size() && same; ++i) same = shellwin::AsciiLower(file[i]) == scheme[i];
        if (same) return true;
    }
    return false;
}

// --- the notification area on a display -------------------------------------------

constexpr const char16_t* kTrayClass = u"NembraShellNotifyIcon";
constexpr int kTrayHeight = 24;
constexpr int kTrayIconSize = 16;
constexpr int kTrayPad = 4;
constexpr int kTrayMaxTipWidth = 320;
constexpr WPARAM kTrayGone = 0x54524159;  // WM_CLOSE's wParam from the shell: the icon was deleted

LRESULT CALLBACK TrayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

bool RegisterTrayClass() {
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = TrayProc;
        wc.lpszClassName = kTrayClass;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        return RegisterClassW(&wc) != 0;
    }();
    return registered;
}

// The icon whose window this is (false: none any more).
bool IconOfWindow(HWND window, win32sim::TrayIcon* out) {
    std::lock_guard<std::mutex> lk(S().lock);
    for (const win32sim::TrayIcon& icon : S().icons)
        if (icon.display == window) {
            *out = icon;
            return true;
        }
    return false;
}

bool IsTrayMouseMessage(UINT message) {
    switch (message) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
        return true;
    default:
        return false;
    }
}

// The icon's picture: the stand-in's icons carry no image, so each is a
// small mixer glyph in a colour of its own handle.
void PaintIcon(HDC dc, const win32sim::TrayIcon& icon, int x, int y) {
    const auto h = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(icon.icon));
    const COLORREF body = RGB(40 + (h * 37) % 80, 110 + (h * 53) % 90, 170 + (h * 29) % 70);
    shellwin::Fill(dc, RECT{x, y, x + kTrayIconSize, y + kTrayIconSize}, body);
    for (int i = 0; i < 3; ++i) {
        const int cx = x + 4 + i * 4;
        shellwin::Fill(dc, RECT{cx, y + 3, cx + 1, y + kTrayIconSize - 3}, RGB(230, 230, 230));
        const int knob = y + 4 + ((i * 5 + 3) % 7);
        shellwin::Fill(dc, RECT{cx - 1, knob, cx + 2, knob + 2}, RGB(255, 255, 255));
    }
}

LRESULT CALLBACK TrayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsTrayMouseMessage(message)) {
        win32sim::TrayIcon icon;
        if (IconOfWindow(window, &icon) && icon.callbackMessage != 0 && IsWindow(icon.window))
            PostMessageW(icon.window, icon.callbackMessage, icon.id, static_cast<LPARAM>(message));
        return 0;
    }
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        win32sim::TrayIcon icon;
        if (dc != nullptr && IconOfWindow(window, &icon)) {
            RECT client{};
            GetClientRect(window, &client);
            shellwin::Fill(dc, client, RGB(32, 32, 36));
            shellwin::Frame(dc, client, RGB(90, 90, 96));
            PaintIcon(dc, icon, kTrayPad, (kTrayHeight - kTrayIconSize) / 2);
            const SIZE text = shellwin::Extent(dc, icon.tip);
            shellwin::Text(dc, 2 * kTrayPad + kTrayIconSize, (kTrayHeight - text.cy) / 2, icon.tip, RGB(235, 235, 235));
        }
        EndPaint(window, &ps);
        return 0;
    }
    case WM_CLOSE:
        // The window manager's close does not take an icon away; the shell does.
        if (wParam == kTrayGone) DestroyWindow(window);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The width of an icon's window: its picture and its tip.
int TrayWidth(HWND window, const std::u16string& tip) {
    HDC dc = GetDC(window);
    const SIZE text = shellwin::Extent(dc, tip);
    if (dc != nullptr) ReleaseDC(window, dc);
    return 3 * kTrayPad + kTrayIconSize + std::min(static_cast<int>(text.cx), kTrayMaxTipWidth) +
           (tip.empty() ? 0 : kTrayPad);
}

// The strip the icons lie in: the part of the monitor below the work area (or
// above it, for a taskbar at the top); a screen without one gets a strip of
// the icons' height at its bottom.
RECT TrayStrip() {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) {
        const SIZE screen = shellwin::DisplaySize();
        info.rcMonitor = info.rcWork = RECT{0, 0, screen.cx, screen.cy};
    }
    const RECT& m = info.rcMonitor;
    const RECT& w = info.rcWork;
    if (w.bottom < m.bottom) return RECT{m.left, w.bottom, m.right, m.bottom};
    if (w.top > m.top) return RECT{m.left, m.top, m.right, w.top};
    return RECT{m.left, m.bottom - kTrayHeight, m.right, m.bottom};
}

// After a change of the icons: windows for icons that have none, the
// deleted icons' windows gone, and every icon at its place from the right
// end of the taskbar's strip, drawn anew.
void ShowIconsOnDisplay() {
    std::vector<HWND> gone;
    std::vector<std::pair<HWND, UINT>> missing;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        gone.swap(S().goneWindows);
        for (const win32sim::TrayIcon& icon : S().icons)
            if (icon.display == nullptr) missing.emplace_back(icon.window, icon.id);
    }
    for (HWND w : gone)
        if (!DestroyWindow(w)) PostMessageW(w, WM_CLOSE, kTrayGone, 0);  // another thread's window
    if (!shellwin::DisplayInUse()) return;
    if (!missing.empty() && RegisterTrayClass()) {
        for (const auto& [owner, id] : missing) {
            HWND w = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kTrayClass, u"", WS_POPUP, 0, 0, kTrayHeight,
                                     kTrayHeight, nullptr, nullptr, nullptr, nullptr);
            if (w == nullptr) continue;
            std::lock_guard<std::mutex> lk(S().lock);
            bool placed = false;
            for (win32sim::TrayIcon& icon : S().icons)
                if (icon.window == owner && icon.id == id && icon.display == nullptr) {
                    icon.display = w;
                    placed = true;
                }
            if (!placed) S().goneWindows.push_back(w);
        }
    }
    std::vector<std::pair<HWND, std::u16string>> shown;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        for (const win32sim::TrayIcon& icon : S().icons)
            if (icon.display != nullptr) shown.emplace_back(icon.display, icon.tip);
    }
    const RECT strip = TrayStrip();
    const int top = strip.top + std::max(0, static_cast<int>(strip.bottom - strip.top) - kTrayHeight) / 2;
    int right = strip.right;
    for (const auto& [w, tip] : shown) {
        const int width = TrayWidth(w, tip);
        right -= width;
        SetWindowTextW(w, tip.c_str());
        SetWindowPos(w, HWND_TOPMOST, right, top, width, kTrayHeight, SWP_NOACTIVATE | SWP_SHOWWINDOW);
        InvalidateRect(w, nullptr, TRUE);
        UpdateWindow(w);
    }
}

}  // namespace

namespace win32impl {

int AnswerMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    const std::string line = "MessageBoxW [" + Utf16ToUtf8(FromWide(caption)) + "] " + Utf16ToUtf8(FromWide(text)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::lock_guard<std::mutex> lk(S().lock);
    int answer = IDOK;
    if (!S().answers.empty()) {
        answer = S().answers.front();
        S().answers.pop_front();
    }
    S().boxes.push_back(win32sim::MessageBoxCall{owner, FromWide(text), FromWide(caption), type, answer});
    return answer;
}

}  // namespace win32impl

// --- harness hooks ----------------------------------------------------------------

namespace win32sim {

void MessageBoxScriptControl::Queue(int answer) {
    std::lock_guard<std::mutex> lk(S().lock);
    S().answers.push_back(answer);
}

int MessageBoxScriptControl::Pending() const {
    std::lock_guard<std::mutex> lk(S().lock);
    return static_cast<int>(S().answers.size());
}

std::vector<MessageBoxCall> MessageBoxScriptControl::Calls() const {
    std::lock_guard<std::mutex> lk(S().lock);
    return S().boxes;
}

void MessageBoxScriptControl::Clear() {
    std::lock_guard<std::mutex> lk(S().lock);
    S().boxes.clear();
    S().answers.clear();
}

MessageBoxScriptControl MessageBoxScript() { return MessageBoxScriptControl(); }

std::vector<TrayCall> TrayControl::Calls() const {
    std::lock_guard<std::mutex> lk(S().lock);
    return S().trayCalls;
}

std::vector<TrayIcon> TrayControl::Icons() const {
    std::lock_guard<std::mutex> lk(S().lock);
    return S().icons;
}

bool TrayControl::Icon(TrayIcon* out) const {
    std::lock_guard<std::mutex> lk(S().lock);
    if (S().icons.empty()) return false;
    if (out != nullptr) *out = S().icons.front();
    return true;
}

BOOL TrayControl::Send(UINT mouseMessage) const {
    TrayIcon icon;
    if (!Icon(&icon) || icon.callbackMessage == 0) return FALSE;
    return PostMessageW(icon.window, icon.callbackMessage, icon.id, static_cast<LPARAM>(mouseMessage));
}

void TrayControl::Clear() {
    {
        std::lock_guard<std::mutex> lk(S().lock);
        for (const TrayIcon& icon : S().icons)
            if (icon.display != nullptr) S().goneWindows.push_back(icon.display);
        S().trayCalls.clear();
        S().icons.clear();
    }
    ShowIconsOnDisplay();
}

TrayControl Tray() { return TrayControl(); }

std::vector<ShellNotice> ShellNotices() {
    std::lock_guard<std::mutex> lk(S().lock);
    return S().notices;
}

}  // namespace win32sim

extern "C" {

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string in = FromWide(source);
    std::u16string out;
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t end = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
        std::u16string value;
        if (end != std::u16string::npos && end > i + 1 && Variable(in.substr(i + 1, end - i - 1), &value)) {
            out += value;
            i = end + 1;
        } else {
            out.push_back(in[i++]);
        }
    }
    const auto needed = static_cast<DWORD>(out.size() + 1);
    if (destination != nullptr && size >= needed) {
        std::copy(out.begin(), out.end(), destination);
        destination[out.size()] = 0;
    }
    return needed;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    if (pathName == nullptr || *pathName == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    const std::string host = HostPath(FromWide(pathName));
    if (host.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct stat st {};
    if (stat(host.c_str(), &st) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (mkdir(host.c_str(), 0755) != 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
    if (path == nullptr) return E_INVALIDARG;
    path[0] = 0;
    const bool create = (folder & CSIDL_FLAG_CREATE) != 0;
    std::u16string found;
    switch (folder & 0xFF) {
    case CSIDL_LOCAL_APPDATA:
        found = kProfile + u"\\AppData\\Local";
        break;
    case CSIDL_APPDATA:
        found = kProfile + u"\\AppData\\Roaming";
        break;
    case CSIDL_PERSONAL:
        found = kProfile + u"\\Documents";
        break;
    default:
        return E_INVALIDARG;
    }
    if (!HasDriveC()) return E_FAIL;
    if (create) MakeFolders(found);
    std::copy(found.begin(), found.end(), path);
    path[found.size()] = 0;
    return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL create) {
    return SUCCEEDED(SHGetFolderPathW(owner, folder | (create ? CSIDL_FLAG_CREATE : 0), nullptr, SHGFP_TYPE_CURRENT, path))
               ? TRUE
               : FALSE;
}

int SHCreateDirectoryExW(HWND, LPCWSTR pathName, const SECURITY_ATTRIBUTES*) {
    if (pathName == nullptr || *pathName == 0) return ERROR_BAD_PATHNAME;
    const std::u16string path = FromWide(pathName);
    const std::string host = HostPath(path);
    if (host.empty()) return ERROR_BAD_PATHNAME;
    struct stat st {};
    if (stat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    for (std::size_t i = 3; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != u'\\') continue;
        if (!CreateDirectoryW(path.substr(0, i).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return static_cast<int>(GetLastError());
    }
    return ERROR_SUCCESS;
}

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID, LPCVOID) {
    std::lock_guard<std::mutex> lk(S().lock);
    S().notices.push_back(win32sim::ShellNotice{eventId, flags});
}

HINSTANCE ShellExecuteW(HWND, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT) {
    const std::u16string verb = operation != nullptr ? FromWide(operation) : u"open";
    if (file == nullptr || *file == 0 || (verb != u"open" && verb != u"runas")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(ERROR_INVALID_PARAMETER & 0x1F));
    }
    const std::u16string target = FromWide(file);
    if (verb == u"open" && IsWebAddress(target)) {
        // No browser on the machine: what would be opened is said where the
        // program's output is read.
        const std::string said = "would open " + Utf16ToUtf8(target) + "\n";
        std::fwrite(said.data(), 1, said.size(), stderr);
        std::fflush(stderr);
        return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(42));
    }
    std::u16string line(1, u'"');
    line.append(target);
    line.push_back(u'"');
    if (parameters != nullptr && *parameters != 0) {
        line.push_back(u' ');
        line.append(FromWide(parameters));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!win32impl::StartProgram(nullptr, line.data(), 0, directory, &startup, &info, verb == u"runas"))
        return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(ERROR_FILE_NOT_FOUND));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(42));
}

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32sim::TrayIcon given;
    given.window = data->hWnd;
    given.id = data->uID;
    given.callbackMessage = data->uCallbackMessage;
    given.icon = data->hIcon;
    for (std::size_t i = 0; i < 128 && data->szTip[i] != 0; ++i) given.tip.push_back(data->szTip[i]);
    bool ok = false;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        auto& icons = S().icons;
        auto it = std::find_if(icons.begin(), icons.end(), [&](const win32sim::TrayIcon& i) {
            return i.window == given.window && i.id == given.id;
        });
        auto apply = [&](win32sim::TrayIcon& icon) {
            if (data->uFlags & NIF_MESSAGE) icon.callbackMessage = given.callbackMessage;
            if (data->uFlags & NIF_ICON) icon.icon = given.icon;
            if (data->uFlags & NIF_TIP) icon.tip = given.tip;
        };
        switch (message) {
        case NIM_ADD:
            if (it == icons.end()) {
                win32sim::TrayIcon icon;
                icon.window = given.window;
                icon.id = given.id;
                apply(icon);
                icons.push_back(icon);
                ok = true;
            }
            break;
        case NIM_MODIFY:
            if (it != icons.end()) {
                apply(*it);
                ok = true;
            }
            break;
        case NIM_DELETE:
            if (it != icons.end()) {
                if (it->display != nullptr) S().goneWindows.push_back(it->display);
                icons.erase(it);
                ok = true;
            }
            break;
        default:
            break;
        }
        S().trayCalls.push_back(win32sim::TrayCall{message, data->uFlags, given, ok});
    }
    if (!ok) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ShowIconsOnDisplay();
    return TRUE;
}

}  // extern "C"
