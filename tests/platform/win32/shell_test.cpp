// The shell's notification-area icons and message boxes of the Win32
// stand-in in a process of its own: what a program shows is recorded, a
// test answers message boxes by script and clicks the tray icon.
#include <windows.h>
#include <shellapi.h>

#include "win32sim/shell.h"
#include "win32sim/windowing.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr UINT kTrayMessage = WM_USER + 1;
std::vector<MSG> g_seen;

LRESULT Procedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kTrayMessage) g_seen.push_back(MSG{h, m, w, l, 0, {}, 0});
    return DefWindowProcW(h, m, w, l);
}

NOTIFYICONDATAW Icon(HWND window, UINT flags, const char16_t* tip) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = 3;
    d.uFlags = flags;
    d.uCallbackMessage = kTrayMessage;
    for (int i = 0; tip != nullptr && tip[i] != 0; ++i) d.szTip[i] = tip[i];
    return d;
}

// NIM_ADD shows the icon once, NIM_MODIFY changes only the fields its flags
// name, NIM_DELETE removes it; each call is recorded with its result. A
// double click posts the callback message with the icon id and the mouse
// message; with no icon there is nothing to click.
TEST(ShellTest, TrayIconsAreRecordedAndTheirCallbackReachesTheWindow) {
    WNDCLASSW c{};
    c.lpfnWndProc = Procedure;
    c.lpszClassName = u"TrayOwner";
    ASSERT_NE(RegisterClassW(&c), 0);
    HWND w = CreateWindowExW(0, u"TrayOwner", u"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    win32sim::Tray().Clear();

    NOTIFYICONDATAW add = Icon(w, NIF_MESSAGE | NIF_ICON | NIF_TIP, u"Vastel R4 UDI Audio Control Panel");
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &add));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &add));
    NOTIFYICONDATAW tipOnly = Icon(w, NIF_TIP, u"Chinese tip");
    tipOnly.uCallbackMessage = 0;  // not named by the flags: kept
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &tipOnly));
    win32sim::TrayIcon shown;
    ASSERT_TRUE(win32sim::Tray().Icon(&shown));
    EXPECT_EQ(shown.window, w);
    EXPECT_EQ(shown.id, 3u);
    EXPECT_EQ(shown.callbackMessage, kTrayMessage);
    EXPECT_EQ(shown.tip, u"Chinese tip");

    g_seen.clear();
    EXPECT_TRUE(win32sim::Tray().DoubleClick());
    win32sim::PumpUntilIdle();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].wParam, 3u);
    EXPECT_EQ(g_seen[0].lParam, WM_LBUTTONDBLCLK);

    NOTIFYICONDATAW gone = Icon(w, 0, nullptr);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &tipOnly));
    EXPECT_FALSE(win32sim::Tray().Icon(nullptr));
    EXPECT_FALSE(win32sim::Tray().DoubleClick());

    const std::vector<win32sim::TrayCall> calls = win32sim::Tray().Calls();
    const struct {
        DWORD message;
        bool ok;
    } expected[] = {{NIM_ADD, true}, {NIM_ADD, false}, {NIM_MODIFY, true}, {NIM_DELETE, true}, {NIM_MODIFY, false}};
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].message, expected[i].message);
        EXPECT_EQ(calls[i].succeeded, expected[i].ok);
    }
    EXPECT_EQ(calls[0].given.tip, u"Vastel R4 UDI Audio Control Panel");
    DestroyWindow(w);
}

// Queued answers are used in order, then boxes are answered IDOK again;
// every box is recorded with its owner, text, caption and type.
TEST(ShellTest, MessageBoxesAreAnsweredByTheScriptAndRecorded) {
    win32sim::MessageBoxScript().Clear();
    win32sim::MessageBoxScript().Queue(IDCANCEL);
    win32sim::MessageBoxScript().Queue(IDYES);
    HWND owner = reinterpret_cast<HWND>(0x1234);
    EXPECT_EQ(MessageBoxW(owner, u"first", u"Title", MB_OKCANCEL | MB_ICONWARNING), IDCANCEL);
    EXPECT_EQ(win32sim::MessageBoxScript().Pending(), 1);
    EXPECT_EQ(MessageBoxW(nullptr, u"second", u"Title", MB_YESNO), IDYES);
    EXPECT_EQ(MessageBoxW(nullptr, u"third", nullptr, MB_OK), IDOK);
    const auto calls = win32sim::MessageBoxScript().Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].owner, owner);
    EXPECT_EQ(calls[0].text, u"first");
    EXPECT_EQ(calls[0].caption, u"Title");
    EXPECT_EQ(calls[0].type, static_cast<UINT>(MB_OKCANCEL | MB_ICONWARNING));
    EXPECT_EQ(calls[1].answer, IDYES);
    EXPECT_EQ(calls[2].text, u"third");
    EXPECT_EQ(calls[2].caption, u"");
    EXPECT_EQ(calls[2].answer, IDOK);
}

// What ShellExecuteW did, run in a child process: whether it returned, its
// result and what it said on the standard error. A call that went on to
// start a program (a machine call, which this test's process cannot make)
// ends the child, not the test.
struct Executed {
    bool returned = false;
    std::uintptr_t result = 0;
    std::string said;
};

Executed ShellExecuteInAChild(const char16_t* verb, const char16_t* file) {
    int said[2], result[2];
    Executed e;
    if (pipe(said) != 0 || pipe(result) != 0) return e;
    const pid_t child = fork();
    if (child == 0) {
        dup2(said[1], 2);
        close(said[0]);
        close(result[0]);
        const auto r = reinterpret_cast<std::uintptr_t>(ShellExecuteW(nullptr, verb, file, nullptr, nullptr, SW_SHOW));
        fflush(stderr);
        if (write(result[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
        _exit(0);
    }
    close(said[1]);
    close(result[1]);
    char buffer[256];
    for (ssize_t n; (n = read(said[0], buffer, sizeof buffer)) > 0;) e.said.append(buffer, static_cast<std::size_t>(n));
    e.returned = read(result[0], &e.result, sizeof e.result) == static_cast<ssize_t>(sizeof e.result);
    close(said[0]);
    close(result[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return e;
}

// ShellExecuteW of a web address opens nothing (the machine has no browser):
// it succeeds and says what it would have opened on the standard error, where
// the program's output is read. Another verb is not an opening.
TEST(ShellTest, AWebAddressIsSaidOnTheStandardErrorInsteadOfOpened) {
    const struct {
        const char16_t* verb;
        const char16_t* file;
        bool opened;
        const char* said;
    } cases[] = {
        {u"open", u"https://www.vastel-audio.example/", true, "would open https://www.vastel-audio.example/\n"},
        {nullptr, u"HTTP://example.org/a?b=1", true, "would open HTTP://example.org/a?b=1\n"},
        {u"edit", u"https://example.org/", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        const Executed e = ShellExecuteInAChild(c.verb, c.file);
        if (!e.returned) {
            ADD_FAILURE() << "ShellExecuteW did not return (it went on to start a program): " << e.said;
            continue;
        }
        EXPECT_EQ(e.said, c.said);
        EXPECT_EQ(e.result > 32, c.opened);
    }
}

}  // namespace
