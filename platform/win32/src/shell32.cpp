// shell32 of the stand-in and the desktop calls around it: the user's
// folders and environment strings, folders made on the drive, program start
// through the shell, the shell's change notices, the icons of the
// notification area and message boxes. What the shell would show is kept in
// the process for the test's hooks (win32sim/shell.h).
//
// A message box not answered by the test's script is, while a display is in
// use, a window of the shell's own: the caption, the text wrapped to fit, the
// buttons of its type, run modal over its owner (the owner is disabled while
// it is open). The keyboard is the dialog's: the focus starts on the default
// button (MB_DEFBUTTONn), Tab, Shift+Tab and the arrow keys move it from
// button to button, and the focused button has the default frame and a
// dotted focus frame; Enter and Space press it. A click (the press and the
// release on the same button) answers its button; Escape and the caption's
// close button, which only a box with Cancel or a lone OK has, answer Cancel
// (OK for a lone OK). A WM_QUIT ends it as turned down and is posted again
// for the program's own loop. A box that cannot be made answers 0, as
// MessageBoxW's failure.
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
    std::vector<win32sim::MessageBoxView> shownBoxes;  // on the display, the last opened at the end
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
    static const bool registered = shellwin::RegisterShellClass(kTrayClass, CS_DBLCLKS, TrayProc);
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

// --- message boxes on a display ----------------------------------------------------

constexpr const char16_t* kBoxClass = u"NembraShellMessageBox";
constexpr int kBoxCaptionHeight = 24;
constexpr int kBoxMargin = 14;
constexpr int kBoxMaxTextWidth = 420;
constexpr int kBoxMinWidth = 220;
constexpr int kButtonWidth = 82;
constexpr int kButtonHeight = 26;
constexpr int kButtonGap = 8;
constexpr int kCloseWidth = 32;
constexpr int kCloseHit = -1;  // the caption's close button, for the mouse

struct BoxButton {
    int id;
    const char16_t* label;
};

// The buttons of a box's type, left to right (an unknown type: OK).
std::vector<BoxButton> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, u"Abort"}, {IDRETRY, u"Retry"}, {IDIGNORE, u"Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, u"Yes"}, {IDNO, u"No"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO: return {{IDYES, u"Yes"}, {IDNO, u"No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, u"Retry"}, {IDCANCEL, u"Cancel"}};
    default: return {{IDOK, u"OK"}};
    }
}

bool HasButton(const std::vector<BoxButton>& buttons, int id) {
    return std::any_of(buttons.begin(), buttons.end(), [id](const BoxButton& b) { return b.id == id; });
}

// What Escape and the window's close answer: Cancel where the box has one,
// OK for a box of a lone OK; 0 where they do nothing (Yes/No, Abort/Retry/
// Ignore), as on Windows.
int EscapeAnswer(const std::vector<BoxButton>& buttons) {
    if (HasButton(buttons, IDCANCEL)) return IDCANCEL;
    if (buttons.size() == 1 && buttons[0].id == IDOK) return IDOK;
    return 0;
}

// The answer of a box the program's quit ended: the one that turns it down
// and so starts nothing (Escape's answer, else No, else Abort).
int TurnedDownAnswer(const std::vector<BoxButton>& buttons) {
    if (const int escape = EscapeAnswer(buttons)) return escape;
    return HasButton(buttons, IDNO) ? IDNO : IDABORT;
}

std::u16string TrimmedRight(std::u16string text) {
    while (!text.empty() && text.back() == u' ') text.pop_back();
    return text;
}

// The text in lines no wider than `width`: its own line breaks kept, each
// paragraph broken at the last space that fits, a word wider than a line
// (or text without spaces) broken between characters.
template <class Measure>
std::vector<std::u16string> Wrapped(const std::u16string& text, int width, const Measure& measure) {
    std::vector<std::u16string> lines;
    std::size_t from = 0;
    for (;;) {
        std::size_t end = text.find(u'\n', from);
        std::u16string paragraph = text.substr(from, end == std::u16string::npos ? std::u16string::npos : end - from);
        if (!paragraph.empty() && paragraph.back() == u'\r') paragraph.pop_back();
        std::u16string line;
        for (char16_t c : paragraph) {
            if (line.empty() || measure(line + c) <= width) {
                line.push_back(c);
                continue;
            }
            if (c == u' ') {  // a break at a space: the space goes
                lines.push_back(TrimmedRight(line));
                line.clear();
                continue;
            }
            const std::size_t space = line.find_last_of(u' ');
            std::u16string rest;
            if (space != std::u16string::npos && space > 0) {
                rest = line.substr(space + 1);
                line.erase(space);
            }
            lines.push_back(TrimmedRight(line));
            if (!rest.empty() && measure(rest + c) > width) {
                lines.push_back(rest);
                rest.clear();
            }
            line = rest + c;
        }
        lines.push_back(TrimmedRight(line));
        if (end == std::u16string::npos) break;
        from = end + 1;
    }
    return lines;
}

class MessageBoxWindow : shellwin::ModalWindow<MessageBoxWindow> {
public:
    MessageBoxWindow(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type)
        : owner_(owner), text_(text), caption_(caption), type_(type), buttons_(ButtonsOf(type)) {
        const std::size_t index = (type & MB_DEFMASK) >> 8;
        default_ = buttons_[index < buttons_.size() ? index : 0].id;
        focus_ = default_;
    }

    // Shows the box and runs it until it is answered: the button picked
    // (0: the box could not be made, an owner that is no window among the
    // reasons; the last error says why).
    int Run() {
        if (!Create(kBoxClass, 0, (type_ & MB_SYSTEMMODAL) ? WS_EX_TOPMOST : 0, caption_.c_str(),
                    RECT{0, 0, kBoxMinWidth, 120}, owner_))
            return 0;
        Layout();
        // A quit that ended the box turns it down.
        if (RunModal(owner_)) return TurnedDownAnswer(buttons_);
        return answer_ != 0 ? answer_ : TurnedDownAnswer(buttons_);
    }

private:
    friend class shellwin::ModalWindow<MessageBoxWindow>;

    bool Answered() const { return answer_ != 0; }

    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) {
        const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        switch (message) {
        case WM_LBUTTONDOWN:
            // A button pressed takes the focus, as a button does.
            pressed_ = HitAt(at);
            if (pressed_ != 0) SetCapture(window_);
            if (pressed_ > 0) MoveFocusTo(pressed_);
            return 0;
        case WM_LBUTTONUP: {
            // A click answers when the press began and ends on the same
            // button; released over another one it answers nothing.
            const int released = HitAt(at);
            const int pressed = pressed_;
            pressed_ = 0;
            ReleaseCapture();
            if (pressed == 0 || released != pressed) return 0;
            Finish(pressed == kCloseHit ? EscapeAnswer(buttons_) : pressed);
            return 0;
        }
        case WM_KEYDOWN:
            switch (wParam) {
            case VK_RETURN: Finish(focus_); break;
            case VK_ESCAPE: Finish(EscapeAnswer(buttons_)); break;
            case VK_SPACE: spaceOn_ = focus_; break;  // pressed when the key comes up
            case VK_TAB: MoveFocus((GetKeyState(VK_SHIFT) & 0x8000) ? -1 : 1); break;
            case VK_LEFT:
            case VK_UP: MoveFocus(-1); break;
            case VK_RIGHT:
            case VK_DOWN: MoveFocus(1); break;
            default: break;
            }
            return 0;
        case WM_KEYUP:
            if (wParam == VK_SPACE && spaceOn_ != 0 && spaceOn_ == focus_) Finish(focus_);
            if (wParam == VK_SPACE) spaceOn_ = 0;
            return 0;
        case WM_CLOSE:
            Finish(EscapeAnswer(buttons_));
            return 0;
        default:
            return DefWindowProcW(window_, message, wParam, lParam);
        }
    }

    void Finish(int answer) {
        if (answer == 0) return;
        answer_ = answer;
        PostMessageW(window_, WM_NULL, 0, 0);  // the loop looks again
    }

    static bool Inside(const RECT& r, POINT p) {
        return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
    }

    // The button at a client point: its id, kCloseHit for the caption's
    // close button, 0 for none.
    int HitAt(POINT p) const {
        for (const win32sim::MessageBoxView::Button& b : view_.buttons)
            if (Inside(b.rect, p)) return b.id;
        return Inside(view_.close, p) ? kCloseHit : 0;
    }

    // The focus `step` buttons on (negative: back), round from the last
    // button to the first and the first to the last.
    void MoveFocus(int step) {
        const int count = static_cast<int>(buttons_.size());
        int at = 0;
        while (at < count && buttons_[static_cast<std::size_t>(at)].id != focus_) ++at;
        MoveFocusTo(buttons_[static_cast<std::size_t>(((at + step) % count + count) % count)].id);
    }

    void MoveFocusTo(int id) {
        if (id == focus_) return;
        focus_ = id;
        spaceOn_ = 0;
        view_.focusId = id;
        Publish();
        InvalidateRect(window_, nullptr, FALSE);
    }

    // The text wrapped, the window sized to it and its buttons, over the
    // middle of its owner (of the screen without one), all of it on the screen.
    void Layout() {
        HDC dc = GetDC(window_);
        const auto measure = [dc](const std::u16string& t) { return static_cast<int>(shellwin::Extent(dc, t).cx); };
        const SIZE screen = shellwin::DisplaySize();
        const int maxText = std::max(80, std::min(kBoxMaxTextWidth, static_cast<int>(screen.cx) - 4 * kBoxMargin));
        view_.lines = Wrapped(text_, maxText, measure);
        lineHeight_ = std::max(14, static_cast<int>(shellwin::Extent(dc, u"Ag").cy) + 2);
        int textWidth = 0;
        for (const std::u16string& line : view_.lines) textWidth = std::max(textWidth, measure(line));
        const int captionWidth = measure(caption_) + 2 * kBoxMargin;
        if (dc != nullptr) ReleaseDC(window_, dc);
        const int count = static_cast<int>(buttons_.size());
        const int buttonsWidth = count * kButtonWidth + (count - 1) * kButtonGap;
        width_ = std::max({kBoxMinWidth, textWidth + 2 * kBoxMargin, buttonsWidth + 2 * kBoxMargin, captionWidth});
        const int textTop = kBoxCaptionHeight + kBoxMargin;
        const int textHeight = static_cast<int>(view_.lines.size()) * lineHeight_;
        const int buttonsTop = textTop + textHeight + kBoxMargin;
        height_ = buttonsTop + kButtonHeight + kBoxMargin;
        view_.text = RECT{kBoxMargin, textTop, kBoxMargin + textWidth, textTop + textHeight};
        int x = (width_ - buttonsWidth) / 2;
        for (const BoxButton& b : buttons_) {
            view_.buttons.push_back({b.id, b.label, RECT{x, buttonsTop, x + kButtonWidth, buttonsTop + kButtonHeight}});
            x += kButtonWidth + kButtonGap;
        }
        RECT over{0, 0, screen.cx, screen.cy};
        if (owner_ != nullptr && IsWindowVisible(owner_)) GetWindowRect(owner_, &over);
        const int left = std::clamp(static_cast<int>((over.left + over.right - width_) / 2), 0,
                                    std::max(0, static_cast<int>(screen.cx) - width_));
        const int top = std::clamp(static_cast<int>((over.top + over.bottom - height_) / 2), 0,
                                   std::max(0, static_cast<int>(screen.cy) - height_));
        SetWindowPos(window_, nullptr, left, top, width_, height_, SWP_NOZORDER | SWP_NOACTIVATE);
        view_.window = window_;
        view_.frame = RECT{left, top, left + width_, top + height_};
        view_.caption = caption_;
        view_.defaultId = default_;
        view_.focusId = focus_;
        // The close button where Escape answers (a box with Cancel or a lone OK).
        view_.close = EscapeAnswer(buttons_) != 0 ? RECT{width_ - 1 - kCloseWidth, 1, width_ - 1, kBoxCaptionHeight}
                                                  : RECT{};
    }

    // What the test's hook sees (again after a change).
    void Publish() {
        std::lock_guard<std::mutex> lk(S().lock);
        for (win32sim::MessageBoxView& v : S().shownBoxes)
            if (v.window == window_) {
                v = view_;
                return;
            }
        S().shownBoxes.push_back(view_);
    }

    void Withdraw() {
        std::lock_guard<std::mutex> lk(S().lock);
        auto& shown = S().shownBoxes;
        shown.erase(std::remove_if(shown.begin(), shown.end(),
                                   [this](const win32sim::MessageBoxView& v) { return v.window == window_; }),
                    shown.end());
    }

    void Paint(HDC dc) {
        const COLORREF text = RGB(235, 235, 235), line = RGB(90, 90, 96);
        shellwin::Fill(dc, RECT{0, 0, width_, height_}, RGB(45, 45, 48));
        shellwin::Frame(dc, RECT{0, 0, width_, height_}, line);
        shellwin::Fill(dc, RECT{1, 1, width_ - 1, kBoxCaptionHeight}, RGB(28, 28, 30));
        shellwin::Text(dc, kBoxMargin, 5, caption_, text);
        if (view_.close.right > view_.close.left) {
            // The close button: an X of two diagonals in the middle of its place.
            const int cx = (view_.close.left + view_.close.right) / 2, cy = (view_.close.top + view_.close.bottom) / 2;
            for (int i = -4; i <= 4; ++i) {
                shellwin::Fill(dc, RECT{cx + i, cy + i, cx + i + 1, cy + i + 1}, text);
                shellwin::Fill(dc, RECT{cx + i, cy - i, cx + i + 1, cy - i + 1}, text);
            }
        }
        for (std::size_t i = 0; i < view_.lines.size(); ++i)
            shellwin::Text(dc, view_.text.left, view_.text.top + static_cast<int>(i) * lineHeight_, view_.lines[i], text);
        for (const win32sim::MessageBoxView::Button& b : view_.buttons) {
            shellwin::Fill(dc, b.rect, RGB(70, 70, 76));
            shellwin::Frame(dc, b.rect, RGB(130, 130, 138));
            if (b.id == focus_) {
                // The focused button is the one Enter presses: the default
                // frame (a second, brighter one) and the focus frame, a
                // dotted rectangle inside it.
                shellwin::Frame(dc, RECT{b.rect.left + 1, b.rect.top + 1, b.rect.right - 1, b.rect.bottom - 1},
                                RGB(0, 120, 215));
                const RECT f{b.rect.left + 3, b.rect.top + 3, b.rect.right - 3, b.rect.bottom - 3};
                for (int x = f.left; x < f.right; x += 2) {
                    shellwin::Fill(dc, RECT{x, f.top, x + 1, f.top + 1}, text);
                    shellwin::Fill(dc, RECT{x, f.bottom - 1, x + 1, f.bottom}, text);
                }
                for (int y = f.top; y < f.bottom; y += 2) {
                    shellwin::Fill(dc, RECT{f.left, y, f.left + 1, y + 1}, text);
                    shellwin::Fill(dc, RECT{f.right - 1, y, f.right, y + 1}, text);
                }
            }
            const SIZE size = shellwin::Extent(dc, b.label);
            shellwin::Text(dc, (b.rect.left + b.rect.right - size.cx) / 2, (b.rect.top + b.rect.bottom - size.cy) / 2,
                           b.label, text);
        }
    }

    HWND owner_;
    std::u16string text_;
    std::u16string caption_;
    UINT type_;
    std::vector<BoxButton> buttons_;
    int default_ = IDOK;
    int focus_ = IDOK;
    int spaceOn_ = 0;  // the button Space went down on (0: none)
    win32sim::MessageBoxView view_;
    int width_ = kBoxMinWidth;
    int height_ = 120;
    int lineHeight_ = 16;
    int pressed_ = 0;
    int answer_ = 0;
};

}  // namespace

namespace win32impl {

int AnswerMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    const std::string line = "MessageBoxW [" + Utf16ToUtf8(FromWide(caption)) + "] " + Utf16ToUtf8(FromWide(text)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    int answer = IDOK;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        if (!S().answers.empty()) {
            answer = S().answers.front();
            S().answers.pop_front();
            scripted = true;
        }
    }
    bool shown = false;
    if (!scripted && shellwin::DisplayAttached()) {
        // On a display the user answers; a box that cannot be drawn there
        // or made (its owner no window any more) answers 0, as a failure.
        answer = 0;
        if (!shellwin::DisplayInUse()) {
            SetLastError(ERROR_NOT_SUPPORTED);
        } else {
            // Without a caption the box says "Error", as on Windows.
            MessageBoxWindow box(owner, FromWide(text), caption != nullptr ? FromWide(caption) : u"Error", type);
            answer = box.Run();
            shown = answer != 0;
        }
    }
    std::lock_guard<std::mutex> lk(S().lock);
    S().boxes.push_back(win32sim::MessageBoxCall{owner, FromWide(text), FromWide(caption), type, answer, shown});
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

bool MessageBoxScriptControl::Shown(MessageBoxView* view) const {
    std::lock_guard<std::mutex> lk(S().lock);
    if (S().shownBoxes.empty()) return false;
    if (view != nullptr) *view = S().shownBoxes.back();
    return true;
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
