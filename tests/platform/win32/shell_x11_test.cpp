// The shell's windows on a real display, under an Xvfb of the test's own: a
// notification icon is a window in the taskbar's strip below the work area
// that comes and goes with the icon, and the mouse on it reaches the program as the
// shell sends it; the open and save dialogs list the folder, take a click, a
// typed name, OK and Cancel through XTest, and answer with the path. Skipped
// when Xvfb is not installed.
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>

#include "uisim/gdi_harness.h"
#include "win32sim/protocol.h"
#include "win32sim/shell.h"
#include "win32sim/windowing.h"
#include "window_surface.h"
#include "xvfb_test_support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kTrayMessage = WM_APP + 7;
std::vector<LPARAM> g_trayMouse;  // lParam of each callback message but moves

LRESULT OwnerProcedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kTrayMessage && w == 5 && l != WM_MOUSEMOVE) g_trayMouse.push_back(l);
    return DefWindowProcW(h, m, w, l);
}

NOTIFYICONDATAW IconData(HWND owner, UINT flags, const char16_t* tip) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = owner;
    d.uID = 5;
    d.uFlags = flags;
    d.uCallbackMessage = kTrayMessage;
    d.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    for (int i = 0; tip != nullptr && tip[i] != 0; ++i) d.szTip[i] = tip[i];
    return d;
}

struct XGeometry {
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
};

XGeometry GeometryOf(::Display* dpy, unsigned long window) {
    XGeometry g;
    XWindowAttributes a{};
    if (window == 0 || !XGetWindowAttributes(dpy, window, &a)) return g;
    g.viewable = a.map_state == IsViewable;
    g.x = a.x;
    g.y = a.y;
    g.width = a.width;
    g.height = a.height;
    return g;
}

bool IsChildOfRoot(::Display* dpy, unsigned long window) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count; ++i) found = found || children[i] == window;
    if (children != nullptr) XFree(children);
    return found;
}

// The X window a person sees at a screen point: the topmost mapped window
// of the root there.
unsigned long TopWindowAt(::Display* dpy, int x, int y) {
    ::Window child = 0;
    int rx = 0, ry = 0;
    XTranslateCoordinates(dpy, DefaultRootWindow(dpy), DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
    return child;
}

void Click(::Display* dpy, int x, int y, unsigned button = 1) {
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
}

class ShellX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.Start(&skip_)) return;
        ASSERT_TRUE(WindowSurfaceUseDisplay(server_.Display().c_str()));
        dpy_ = XOpenDisplay(server_.Display().c_str());
        ASSERT_NE(dpy_, nullptr);
    }
    void TearDown() override {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
        WindowSurfaceCloseDisplay();
    }

    xvfbtest::Xvfb server_;
    std::string skip_;
    ::Display* dpy_ = nullptr;
};

// On a display the one monitor is the display's screen (1024 x 768 here, a
// taskbar's 40 pixels off its work area), not the 1920 x 1080 of a machine
// without one: a maximised window fits the screen a person sees, caption
// buttons and all.
TEST_F(ShellX11Test, TheMonitorIsTheDisplaysScreenAndAMaximisedWindowFitsIt) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_EQ(work.right, 1024);
    EXPECT_EQ(work.bottom, 728);

    WNDCLASSW c{};
    c.lpfnWndProc = DefWindowProcW;
    c.lpszClassName = u"ShellX11Maximised";
    ASSERT_NE(RegisterClassW(&c), 0);
    HWND window = CreateWindowExW(0, u"ShellX11Maximised", u"maximised", WS_POPUP | WS_MAXIMIZEBOX, 100, 100, 300,
                                  200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_MAXIMIZE);
    win32sim::PumpUntilIdle();
    RECT r{};
    ASSERT_TRUE(GetWindowRect(window, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 1024);
    EXPECT_EQ(r.bottom, 728);
    const XGeometry g = GeometryOf(dpy_, uisim::X11WindowOf(window));
    EXPECT_TRUE(g.viewable);
    EXPECT_EQ(g.x + g.width, 1024);
    EXPECT_EQ(g.y + g.height, 728);
    DestroyWindow(window);
    win32sim::PumpUntilIdle();
}

// NIM_ADD puts the icon's window at the right end of the taskbar's strip
// below the work area, out of a maximised window's way; NIM_MODIFY of a
// longer tip widens it there, NIM_DELETE takes it away. A double click
// reaches the owner as the callback message with WM_LBUTTONDBLCLK in lParam
// (after the first click's down and up), a right click with WM_RBUTTONUP.
// A window shown later over the strip stays under the icon on the display
// as it is for the clicks: what a person sees there is what takes them.
TEST_F(ShellX11Test, TheTrayIconIsAWindowOnTheDisplayAndItsClicksReachTheProgram) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    WNDCLASSW c{};
    c.lpfnWndProc = OwnerProcedure;
    c.lpszClassName = u"ShellX11Owner";
    ASSERT_NE(RegisterClassW(&c), 0);
    HWND owner = CreateWindowExW(0, u"ShellX11Owner", u"owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                 nullptr);
    ASSERT_NE(owner, nullptr);
    win32sim::Tray().Clear();
    g_trayMouse.clear();
    const int screenWidth = DisplayWidth(dpy_, DefaultScreen(dpy_));
    const int screenHeight = DisplayHeight(dpy_, DefaultScreen(dpy_));
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    ASSERT_LT(work.bottom, screenHeight);

    NOTIFYICONDATAW add = IconData(owner, NIF_MESSAGE | NIF_ICON | NIF_TIP, u"Mixer");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &add));
    win32sim::PumpUntilIdle();
    win32sim::TrayIcon icon;
    ASSERT_TRUE(win32sim::Tray().Icon(&icon));
    ASSERT_NE(icon.display, nullptr);
    const unsigned long xwindow = uisim::X11WindowOf(icon.display);
    XGeometry shown = GeometryOf(dpy_, xwindow);
    ASSERT_TRUE(shown.viewable);
    EXPECT_EQ(shown.x + shown.width, screenWidth);
    EXPECT_GE(shown.y, work.bottom);
    EXPECT_LE(shown.y + shown.height, screenHeight);
    EXPECT_GT(shown.width, shown.height) << "the tip is beside the picture";

    NOTIFYICONDATAW modify = IconData(owner, NIF_TIP, u"Mixer Control Panel, device ready");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &modify));
    win32sim::PumpUntilIdle();
    const XGeometry modified = GeometryOf(dpy_, xwindow);
    EXPECT_TRUE(modified.viewable);
    EXPECT_GT(modified.width, shown.width);
    EXPECT_EQ(modified.x + modified.width, screenWidth);

    const int cx = modified.x + 10, cy = modified.y + modified.height / 2;
    // The owner shown over the whole screen after the icon.
    SetWindowPos(owner, nullptr, 0, 0, screenWidth, screenHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(owner, SW_SHOW);
    win32sim::PumpUntilIdle();
    XSync(dpy_, False);
    EXPECT_EQ(TopWindowAt(dpy_, cx, cy), xwindow);
    Click(dpy_, cx, cy);
    Click(dpy_, cx, cy);
    win32sim::PumpUntilIdle();
    EXPECT_EQ(g_trayMouse, (std::vector<LPARAM>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}));
    g_trayMouse.clear();
    Click(dpy_, cx, cy, 3);
    win32sim::PumpUntilIdle();
    EXPECT_EQ(g_trayMouse, (std::vector<LPARAM>{WM_RBUTTONDOWN, WM_RBUTTONUP}));

    NOTIFYICONDATAW remove = IconData(owner, 0, nullptr);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &remove));
    win32sim::PumpUntilIdle();
    XSync(dpy_, False);
    EXPECT_FALSE(IsWindow(icon.display));
    EXPECT_FALSE(IsChildOfRoot(dpy_, xwindow));
    DestroyWindow(owner);
}

// The file dialogs on the display: a folder "C:\Docs" with two presets, a
// text file and a subfolder.
class FileDialogX11Test : public ShellX11Test {
protected:
    void SetUp() override {
        ShellX11Test::SetUp();
        root_ = std::filesystem::temp_directory_path() / ("shell_x11_" + std::to_string(getpid()));
        std::filesystem::create_directories(root_ / "Docs" / "sub");
        for (const char* name : {"a.cfj4", "b.cfj4", "notes.txt"}) std::ofstream(root_ / "Docs" / name) << "x";
        setenv(win32sim::kDriveRootVariable, root_.c_str(), 1);
        win32sim::FileDialogScript().Clear();
    }
    void TearDown() override {
        unsetenv(win32sim::kDriveRootVariable);
        std::error_code e;
        std::filesystem::remove_all(root_, e);
        ShellX11Test::TearDown();
    }

    // The dialog as the program asks for it (the panel's filter and flags);
    // `user` plays the user on another thread once the dialog is shown, with
    // what it saw. Returns what the dialog returned; the path in *path.
    BOOL Run(bool save, const std::function<void(const win32sim::FileDialogView&)>& user, std::u16string* path,
             DWORD* extendedError) {
        WCHAR file[260] = {};
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.lpstrFilter = u"Text Files(*.cfj4)\0*.cfj4\0All Files(*.*)\0*.*\0";
        ofn.nFilterIndex = 1;
        ofn.lpstrFile = file;
        ofn.nMaxFile = 260;
        ofn.lpstrInitialDir = u"C:\\Docs";
        ofn.lpstrDefExt = u"cfj4";
        ofn.Flags = save ? (OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST) : (OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
        std::thread player([&] {
            win32sim::FileDialogView view;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!win32sim::FileDialogScript().Shown(&view) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (view.window != nullptr) user(view);
        });
        const BOOL result = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
        *extendedError = CommDlgExtendedError();
        player.join();
        *path = file;
        return result;
    }

    // A client point of the dialog on the screen.
    POINT At(HWND dialog, const RECT& r) {
        RECT w{};
        GetWindowRect(dialog, &w);
        return POINT{w.left + (r.left + r.right) / 2, w.top + (r.top + r.bottom) / 2};
    }
    void ClickOn(HWND dialog, const RECT& r) {
        const POINT p = At(dialog, r);
        Click(dpy_, p.x, p.y);
    }
    // The dialog's view once `done` holds (bounded).
    win32sim::FileDialogView WaitFor(const std::function<bool(const win32sim::FileDialogView&)>& done) {
        win32sim::FileDialogView view;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (win32sim::FileDialogScript().Shown(&view) && done(view)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return view;
    }
    void Type(const char* text) {
        for (const char* p = text; *p != 0; ++p) {
            const KeyCode code = XKeysymToKeycode(dpy_, static_cast<KeySym>(*p));
            XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
            XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        }
        XSync(dpy_, False);
    }

    std::filesystem::path root_;
};

// Load lists the folder's subfolder and the filter's files (the text file is
// not one); a click on a file and OK return its path. Cancel returns FALSE
// with no extended error.
TEST_F(FileDialogX11Test, LoadListsTheFolderAndReturnsTheFileClickedOrNothingOnCancel) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    std::vector<std::u16string> listed;
    std::u16string path;
    DWORD error = 1;
    BOOL chosen = Run(
        false,
        [&](const win32sim::FileDialogView& view) {
            listed = view.entries;
            ClickOn(view.window, view.rows.at(3));
            const auto selected = WaitFor([](const win32sim::FileDialogView& v) { return v.name == u"b.cfj4"; });
            ClickOn(view.window, selected.ok);
        },
        &path, &error);
    EXPECT_EQ(listed, (std::vector<std::u16string>{u"..", u"sub\\", u"a.cfj4", u"b.cfj4"}));
    EXPECT_TRUE(chosen);
    EXPECT_EQ(path, u"C:\\Docs\\b.cfj4");
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(win32sim::FileDialogScript().Calls().back().shown);

    chosen = Run(false, [&](const win32sim::FileDialogView& view) { ClickOn(view.window, view.cancel); }, &path, &error);
    EXPECT_FALSE(chosen);
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(win32sim::FileDialogScript().Shown(nullptr));
}

// A name that is no file does not close the load dialog (OFN_FILEMUSTEXIST):
// it says so and waits.
TEST_F(FileDialogX11Test, LoadOfANameThatIsNoFileSaysSoAndStaysOpen) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    std::u16string status, path;
    DWORD error = 1;
    const BOOL chosen = Run(
        false,
        [&](const win32sim::FileDialogView& view) {
            ClickOn(view.window, view.nameField);
            Type("zz");
            WaitFor([](const win32sim::FileDialogView& v) { return v.name == u"zz"; });
            ClickOn(view.window, view.ok);
            status = WaitFor([](const win32sim::FileDialogView& v) { return !v.status.empty(); }).status;
            ClickOn(view.window, view.cancel);
        },
        &path, &error);
    EXPECT_FALSE(chosen);
    EXPECT_EQ(status, u"zz.cfj4: file not found. Check the file name.");
}

// Save with a typed name gets the default extension; a name that exists asks
// first (OFN_OVERWRITEPROMPT) and the second OK replaces it.
TEST_F(FileDialogX11Test, SaveTakesATypedNameAndAsksBeforeReplacingAFile) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    std::u16string path;
    DWORD error = 1;
    BOOL chosen = Run(
        true,
        [&](const win32sim::FileDialogView& view) {
            ClickOn(view.window, view.nameField);
            Type("mix");
            WaitFor([](const win32sim::FileDialogView& v) { return v.name == u"mix"; });
            ClickOn(view.window, view.ok);
        },
        &path, &error);
    EXPECT_TRUE(chosen);
    EXPECT_EQ(path, u"C:\\Docs\\mix.cfj4");

    std::u16string asked;
    chosen = Run(
        true,
        [&](const win32sim::FileDialogView& view) {
            ClickOn(view.window, view.nameField);
            Type("a");
            WaitFor([](const win32sim::FileDialogView& v) { return v.name == u"a"; });
            ClickOn(view.window, view.ok);
            asked = WaitFor([](const win32sim::FileDialogView& v) { return !v.status.empty(); }).status;
            ClickOn(view.window, view.ok);
        },
        &path, &error);
    EXPECT_EQ(asked, u"a.cfj4 already exists. OK again replaces it.");
    EXPECT_TRUE(chosen);
    EXPECT_EQ(path, u"C:\\Docs\\a.cfj4");
}

}  // namespace
