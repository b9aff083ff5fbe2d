// The shell's windows on a real display, under an Xvfb of the test's own: a
// notification icon is a window in the taskbar's strip below the work area
// that comes and goes with the icon, and the mouse on it reaches the program as the
// shell sends it; the open and save dialogs list the folder, take a click, a
// typed name, OK and Cancel through XTest, and answer with the path; a
// message box shows its text and buttons and answers what was picked; the
// program's quit ends the dialog or box. What a box and the Open dialog draw
// is read back from the display and written as PNGs (PNG_DIR) for people to
// look at. Skipped when Xvfb is not installed.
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
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cairo.h>

#include "x11_errors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kTrayMessage = WM_APP + 7;
constexpr UINT kQuitNow = WM_APP + 9;  // to the program's window: PostQuitMessage(wParam)
std::vector<LPARAM> g_trayMouse;  // lParam of each callback message but moves

LRESULT ProgramProcedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kQuitNow) {
        PostQuitMessage(static_cast<int>(w));
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

// Polls `done` for up to 10 s of wall time (the other party is the X server).
bool WaitUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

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

// The display's picture of a screen rectangle: what a person sees there,
// every window as it lies, read back from the server.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row

    // The colour at a point of the rectangle (0xFF000000 outside it).
    std::uint32_t At(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0xFF000000u;
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
    // How many points of `r` differ from `colour`.
    int CountOtherThan(const RECT& r, std::uint32_t colour) const {
        int count = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) count += At(x, y) != colour;
        return count;
    }
};

Picture Capture(::Display* dpy, const RECT& r) {
    Picture p;
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), r.left, r.top, static_cast<unsigned>(r.right - r.left),
                              static_cast<unsigned>(r.bottom - r.top), AllPlanes, ZPixmap);
    if (image == nullptr) return p;
    p.width = r.right - r.left;
    p.height = r.bottom - r.top;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            p.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
    return p;
}

// The picture as PNG_DIR/`name`, for people to look at.
bool WritePng(const Picture& p, const std::string& name) {
    if (p.width <= 0 || p.height <= 0) return false;
    std::filesystem::create_directories(PNG_DIR);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = p.At(x, y);
    cairo_surface_mark_dirty(surface);
    const std::string path = std::string(PNG_DIR) + "/" + name;
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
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
        if (program_ != nullptr) DestroyWindow(program_);
        win32sim::PumpUntilIdle();
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
        WindowSurfaceCloseDisplay();
    }

    // The program's window, shown: the owner of the boxes, and the way in
    // for a quit (kQuitNow) from the thread that plays the user.
    HWND Program() {
        if (program_ != nullptr) return program_;
        WNDCLASSW c{};
        c.lpfnWndProc = ProgramProcedure;
        c.lpszClassName = u"ShellX11Program";
        RegisterClassW(&c);  // once per test program
        program_ = CreateWindowExW(0, u"ShellX11Program", u"program", WS_POPUP, 300, 200, 400, 300, nullptr, nullptr,
                                   nullptr, nullptr);
        ShowWindow(program_, SW_SHOW);
        win32sim::PumpUntilIdle();
        return program_;
    }

    // Runs `modal` (a dialog or box that holds this thread in its loop)
    // while `user` plays the user on another thread once `shown` holds. A
    // window never seen, or still open 10 s after the user acted, fails the
    // test and is ended: by the program's quit, then by `end` (a click that
    // answers it), so the test goes on. A call that returns after neither
    // holds this thread for good: the failure is said and the test program
    // ends, rather than wait for ever.
    void WhileTheUserPlays(const std::function<bool()>& shown, const std::function<void()>& user,
                           const std::function<void()>& end, const std::function<void()>& modal) {
        const HWND program = Program();
        std::atomic<bool> returned{false}, forced{false};
        std::thread player([&] {
            const bool seen = WaitUntil([&] { return shown() || returned.load(); });
            if (seen && !returned.load()) user();
            if (WaitUntil([&] { return returned.load(); })) return;
            ADD_FAILURE() << (seen ? "the window is still open 10 s after the user's answer"
                                   : "the window was not shown within 10 s");
            forced = true;
            PostMessageW(program, kQuitNow, 0, 0);
            if (WaitUntil([&] { return returned.load(); })) return;
            end();
            if (WaitUntil([&] { return returned.load(); })) return;
            ADD_FAILURE() << "the dialog or box did not return after the program's quit and a click on it: "
                             "the test program ends";
            std::fflush(stdout);
            std::_Exit(1);  // the display server ends with the program (see xvfb_test_support.h)
        });
        modal();
        returned = true;
        player.join();
        MSG quit;
        if (forced) PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }

    // A key pressed and let go; XK_ISO_Left_Tab is Shift+Tab.
    void Press(KeySym key) {
        const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
        const bool shifted = key == XK_ISO_Left_Tab;
        const KeyCode code = XKeysymToKeycode(dpy_, shifted ? XK_Tab : key);
        if (shifted) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
        XSync(dpy_, False);
    }

    xvfbtest::Xvfb server_;
    HWND program_ = nullptr;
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
        for (const char* name : {"a.cfj4", "b.cfj4", "notes.txt", "PRESET.CFJ4"})
            std::ofstream(root_ / "Docs" / name) << "x";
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
    // what it saw (bounded: a dialog left open fails the test and is ended).
    // Returns what the dialog returned; the path in *path.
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
        BOOL result = FALSE;
        win32sim::FileDialogView view;
        WhileTheUserPlays([&] { return win32sim::FileDialogScript().Shown(&view); }, [&] { user(view); },
                          [&] { ClickOn(view.window, view.cancel); },
                          [&] {
                              result = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
                              *extendedError = CommDlgExtendedError();
                          });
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
            // On the display: OK's frame stands out of the dialog's
            // background beside it, the row clicked out of the row above.
            RECT frame{};
            GetWindowRect(view.window, &frame);
            const RECT ok = selected.ok, row = selected.rows.at(3), above = selected.rows.at(2);
            Picture shot;
            EXPECT_TRUE(WaitUntil([&] {
                shot = Capture(dpy_, frame);
                const int middle = (ok.top + ok.bottom) / 2;
                return shot.At(ok.left, middle) != shot.At((ok.right + selected.cancel.left) / 2, middle) &&
                       shot.At(row.right - 2, (row.top + row.bottom) / 2) !=
                           shot.At(above.right - 2, (above.top + above.bottom) / 2);
            })) << "OK's frame or the row picked is not seen on the display";
            EXPECT_TRUE(WritePng(shot, "file_dialog.png"));
            ClickOn(view.window, selected.ok);
        },
        &path, &error);
    // "*.cfj4" takes "PRESET.CFJ4": names match without regard to case.
    EXPECT_EQ(listed, (std::vector<std::u16string>{u"..", u"sub\\", u"a.cfj4", u"b.cfj4", u"PRESET.CFJ4"}));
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

// Message boxes on the display, owned by the program's window.
class MessageBoxX11Test : public ShellX11Test {
protected:
    void SetUp() override {
        ShellX11Test::SetUp();
        win32sim::MessageBoxScript().Clear();
    }

    // A point of the box's client area on the screen.
    static POINT OnScreen(const win32sim::MessageBoxView& view, const RECT& r) {
        return POINT{view.frame.left + (r.left + r.right) / 2, view.frame.top + (r.top + r.bottom) / 2};
    }
    static constexpr int kCloseButton = -1;  // the caption's close button, for ClickButton
    void ClickButton(const win32sim::MessageBoxView& view, int id) {
        if (id == kCloseButton) {
            const POINT p = OnScreen(view, view.close);
            Click(dpy_, p.x, p.y);
        }
        for (const auto& b : view.buttons)
            if (b.id == id) {
                const POINT p = OnScreen(view, b.rect);
                Click(dpy_, p.x, p.y);
            }
    }
    // The mouse pressed on one button and let go over another.
    void PressAndReleaseOver(const win32sim::MessageBoxView& view, int pressed, int released) {
        for (const auto& b : view.buttons)
            if (b.id == pressed) {
                const POINT p = OnScreen(view, b.rect);
                XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), p.x, p.y, CurrentTime);
                XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
            }
        for (const auto& b : view.buttons)
            if (b.id == released) {
                const POINT p = OnScreen(view, b.rect);
                XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), p.x, p.y, CurrentTime);
                XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
            }
        XSync(dpy_, False);
    }
    // The box's view once `done` holds (bounded).
    win32sim::MessageBoxView WaitFor(const std::function<bool(const win32sim::MessageBoxView&)>& done) {
        win32sim::MessageBoxView view;
        EXPECT_TRUE(WaitUntil([&] { return win32sim::MessageBoxScript().Shown(&view) && done(view); }))
            << "the box did not come to what was awaited";
        return view;
    }

    // The box on the display, once drawn (bounded): its caption bar with the
    // close button's X where the box has one (and nothing there where it has
    // none), each line of its text, each button's frame and label stand out
    // of the background, and the focused button alone has a second frame
    // inside the first and a dotted focus frame inside that. The picture
    // goes to PNG_DIR/`png` when one is named.
    void ExpectDrawn(const win32sim::MessageBoxView& view, const char* png = nullptr) {
        Picture shot;
        std::string missing;
        const bool drawn = WaitUntil([&] {
            shot = Capture(dpy_, view.frame);
            missing = WhatIsMissing(view, shot);
            return missing.empty();
        });
        EXPECT_TRUE(drawn) << "not seen on the display: " << missing;
        if (png != nullptr) {
            EXPECT_TRUE(WritePng(shot, png)) << png;
        }
    }

    static std::string WhatIsMissing(const win32sim::MessageBoxView& view, const Picture& shot) {
        if (shot.pixels.empty()) return "the box";
        const RECT& text = view.text;
        const std::uint32_t background = shot.At(text.left / 2, text.top + 1);  // the margin left of the text
        const std::uint32_t captionBar = shot.At(shot.width - 3, 3);
        if (captionBar == background) return "the caption bar";
        const RECT& close = view.close;
        if (close.right > close.left) {
            if (shot.At((close.left + close.right) / 2, (close.top + close.bottom) / 2) == captionBar)
                return "the close button's X";
        } else if (shot.CountOtherThan(RECT{shot.width - 33, 1, shot.width - 1, 24}, captionBar) != 0) {
            return "a caption's right end without a close button";
        }
        const int lines = static_cast<int>(view.lines.size());
        for (int i = 0; i < lines; ++i) {
            const RECT band{text.left, text.top + (text.bottom - text.top) * i / lines, text.right,
                            text.top + (text.bottom - text.top) * (i + 1) / lines};
            if (shot.CountOtherThan(band, background) == 0) return "line " + std::to_string(i) + " of the text";
        }
        for (const auto& b : view.buttons) {
            const std::string name = "button " + std::to_string(b.id) + "'s ";
            const RECT& r = b.rect;
            const int middle = (r.top + r.bottom) / 2;
            const std::uint32_t face = shot.At(r.left + 2, r.top + 2);
            if (shot.At(r.left, middle) == background || shot.At(r.left, middle) == face) return name + "frame";
            if (shot.CountOtherThan(RECT{r.left + 3, r.top + 3, r.right - 3, r.bottom - 3}, face) == 0)
                return name + "label";
            const std::uint32_t inside = shot.At(r.left + 1, middle);
            const bool focused = b.id == view.focusId;
            if (focused && (inside == face || inside == background || inside == shot.At(r.left, middle)))
                return name + "second frame (it has the focus)";
            if (!focused && inside != face) return name + "face inside its frame (it has not the focus)";
            // The focus frame: dots along the top, every other point.
            const RECT dots{r.left + 3, r.top + 3, r.right - 4, r.top + 4};
            bool dotted = true;
            for (int x = dots.left; x + 1 < dots.right && dotted; ++x)
                dotted = (shot.At(x, dots.top) == face) == (shot.At(x + 1, dots.top) != face);
            if (focused && !dotted) return name + "dotted focus frame";
            if (!focused && shot.CountOtherThan(dots, face) != 0) return name + "face where a focus frame would be";
        }
        return {};
    }

    // MessageBoxW over the program's window; `user` plays the user on
    // another thread with the box it saw, `*ownerEnabled` says whether the
    // owner took input while the box was open.
    int Run(const char16_t* text, UINT type, const std::function<void(const win32sim::MessageBoxView&)>& user,
            win32sim::MessageBoxView* seen, bool* ownerEnabled = nullptr) {
        const HWND owner = Program();
        int answer = 0;
        WhileTheUserPlays([&] { return win32sim::MessageBoxScript().Shown(seen); },
                          [&] {
                              if (ownerEnabled != nullptr) *ownerEnabled = IsWindowEnabled(owner) != FALSE;
                              user(*seen);
                          },
                          [&] { ClickButton(*seen, seen->buttons.empty() ? IDOK : seen->buttons[0].id); },
                          [&] { answer = MessageBoxW(owner, text, u"Vastel", type); });
        return answer;
    }
};

// Each type shows its buttons with the focus on the default one of
// MB_DEFBUTTONn; a click answers the button. Tab, Shift+Tab and the arrow
// keys move the focus round the buttons, Enter and Space press the focused
// one. Escape and the caption's close button answer Cancel where there is
// one (OK for a lone OK); Yes/No and Abort/Retry/Ignore have no close button
// and Escape does nothing there. The owner takes no input while the box is
// open and takes it again after.
TEST_F(MessageBoxX11Test, TheBoxShowsTheButtonsOfItsTypeAndAnswersWhatWasPicked) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    const struct {
        UINT type;
        std::vector<KeySym> keys;  // pressed first
        int click;                 // then this button clicked (0: none)
        std::vector<int> buttons;
        int defaultId;
        int answer;
        bool closeButton;
    } rows[] = {
        {MB_OK | MB_ICONWARNING, {XK_Escape}, 0, {IDOK}, IDOK, IDOK, true},
        {MB_OKCANCEL | MB_ICONWARNING | MB_SYSTEMMODAL, {XK_Escape}, 0, {IDOK, IDCANCEL}, IDOK, IDCANCEL, true},
        {MB_OKCANCEL, {XK_Return}, 0, {IDOK, IDCANCEL}, IDOK, IDOK, true},
        {MB_OKCANCEL | MB_DEFBUTTON2, {}, IDOK, {IDOK, IDCANCEL}, IDCANCEL, IDOK, true},
        {MB_OKCANCEL | MB_DEFBUTTON2, {XK_ISO_Left_Tab, XK_space}, 0, {IDOK, IDCANCEL}, IDCANCEL, IDOK, true},
        {MB_OKCANCEL, {}, kCloseButton, {IDOK, IDCANCEL}, IDOK, IDCANCEL, true},
        {MB_OK, {}, kCloseButton, {IDOK}, IDOK, IDOK, true},
        {MB_YESNO | MB_DEFBUTTON2, {XK_Return}, 0, {IDYES, IDNO}, IDNO, IDNO, false},
        {MB_YESNO, {XK_Escape}, IDYES, {IDYES, IDNO}, IDYES, IDYES, false},
        {MB_YESNO | MB_DEFBUTTON2, {XK_Left, XK_space}, 0, {IDYES, IDNO}, IDNO, IDYES, false},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, {XK_Return}, 0, {IDYES, IDNO, IDCANCEL}, IDCANCEL, IDCANCEL, true},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, {XK_Tab, XK_Return}, 0, {IDYES, IDNO, IDCANCEL}, IDCANCEL, IDYES, true},
        {MB_YESNOCANCEL, {XK_ISO_Left_Tab, XK_Return}, 0, {IDYES, IDNO, IDCANCEL}, IDYES, IDCANCEL, true},
        {MB_YESNOCANCEL, {XK_Right, XK_Right, XK_Left, XK_space}, 0, {IDYES, IDNO, IDCANCEL}, IDYES, IDNO, true},
        {MB_YESNOCANCEL, {}, IDNO, {IDYES, IDNO, IDCANCEL}, IDYES, IDNO, true},
        {MB_RETRYCANCEL, {}, IDRETRY, {IDRETRY, IDCANCEL}, IDRETRY, IDRETRY, true},
        {MB_RETRYCANCEL | MB_DEFBUTTON2, {}, kCloseButton, {IDRETRY, IDCANCEL}, IDCANCEL, IDCANCEL, true},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, {XK_Escape}, IDIGNORE, {IDABORT, IDRETRY, IDIGNORE}, IDRETRY, IDIGNORE,
         false},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, {XK_Down, XK_Return}, 0, {IDABORT, IDRETRY, IDIGNORE}, IDRETRY, IDIGNORE,
         false},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, {XK_Up, XK_space}, 0, {IDABORT, IDRETRY, IDIGNORE}, IDRETRY, IDABORT,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << row.type);
        win32sim::MessageBoxView view;
        bool ownerEnabled = true;
        const int answer = Run(
            u"Excessive Head Phone volume may damage your hearing.", row.type,
            [&](const win32sim::MessageBoxView& v) {
                ExpectDrawn(v, row.type == (MB_YESNOCANCEL | MB_DEFBUTTON3) ? "message_box.png" : nullptr);
                for (KeySym key : row.keys) Press(key);
                if (row.click != 0) ClickButton(v, row.click);
            },
            &view, &ownerEnabled);
        EXPECT_EQ(answer, row.answer);
        std::vector<int> buttons;
        for (const auto& b : view.buttons) buttons.push_back(b.id);
        EXPECT_EQ(buttons, row.buttons);
        EXPECT_EQ(view.defaultId, row.defaultId);
        EXPECT_EQ(view.focusId, row.defaultId) << "the focus starts on the default button";
        EXPECT_EQ(view.close.right > view.close.left, row.closeButton);
        EXPECT_EQ(view.caption, u"Vastel");
        EXPECT_FALSE(ownerEnabled) << "the owner took input while the box was open";
        EXPECT_TRUE(IsWindowEnabled(Program()));
        EXPECT_FALSE(win32sim::MessageBoxScript().Shown(nullptr));
        ASSERT_FALSE(win32sim::MessageBoxScript().Calls().empty());
        EXPECT_TRUE(win32sim::MessageBoxScript().Calls().back().shown);
        EXPECT_EQ(win32sim::MessageBoxScript().Calls().back().answer, row.answer);
    }
    // A scripted answer still comes first: nothing is shown.
    win32sim::MessageBoxScript().Queue(IDCANCEL);
    EXPECT_EQ(MessageBoxW(Program(), u"scripted", u"Vastel", MB_OKCANCEL), IDCANCEL);
    EXPECT_FALSE(win32sim::MessageBoxScript().Calls().back().shown);
}

// The warning before the +4 dBu level (OK/Cancel, OK the default): Tab
// takes the focus, its default frame and its dotted focus frame to Cancel,
// and Enter then answers Cancel, not OK.
TEST_F(MessageBoxX11Test, TabTakesTheFocusFrameToCancelAndEnterAnswersCancel) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    win32sim::MessageBoxView view;
    const int answer = Run(
        u"The +4 dBu level may damage your equipment. Continue?", MB_OKCANCEL | MB_ICONWARNING,
        [&](const win32sim::MessageBoxView& v) {
            ExpectDrawn(v);
            Press(XK_Tab);
            const win32sim::MessageBoxView moved =
                WaitFor([](const win32sim::MessageBoxView& w) { return w.focusId == IDCANCEL; });
            ExpectDrawn(moved, "message_box_focus.png");
            Press(XK_Return);
        },
        &view);
    EXPECT_EQ(view.defaultId, IDOK);
    EXPECT_EQ(answer, IDCANCEL);
}

// A click is the press and the release on one button: pressed on Yes and let
// go over No answers neither, and the box is still there for Escape.
TEST_F(MessageBoxX11Test, APressLetGoOverAnotherButtonAnswersNothing) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    win32sim::MessageBoxView view;
    const int answer = Run(
        u"Save the changes?", MB_YESNOCANCEL,
        [&](const win32sim::MessageBoxView& v) {
            ExpectDrawn(v);
            PressAndReleaseOver(v, IDYES, IDNO);
            Press(XK_Escape);
        },
        &view);
    EXPECT_EQ(answer, IDCANCEL);
}

// A box that cannot be made answers 0, MessageBoxW's failure, not OK: here
// its owner is a window the program has closed. Nothing is shown.
TEST_F(MessageBoxX11Test, ABoxThatCannotBeMadeAnswersZero) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    WNDCLASSW c{};
    c.lpfnWndProc = DefWindowProcW;
    c.lpszClassName = u"ShellX11Closed";
    RegisterClassW(&c);
    HWND closed = CreateWindowExW(0, u"ShellX11Closed", u"closed", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr,
                                  nullptr);
    ASSERT_NE(closed, nullptr);
    DestroyWindow(closed);
    win32sim::MessageBoxView view;
    bool shown = false;
    int answer = -1;
    DWORD error = 0;
    WhileTheUserPlays([&] { return win32sim::MessageBoxScript().Shown(&view); },
                      [&] {
                          shown = true;
                          Press(XK_Return);
                      },
                      [&] { ClickButton(view, IDOK); },
                      [&] {
                          SetLastError(0);
                          answer = MessageBoxW(closed, u"Switch the output to +4 dBu?", u"Vastel", MB_OKCANCEL);
                          error = GetLastError();
                      });
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(shown);
    ASSERT_FALSE(win32sim::MessageBoxScript().Calls().empty());
    EXPECT_EQ(win32sim::MessageBoxScript().Calls().back().answer, 0);
    EXPECT_FALSE(win32sim::MessageBoxScript().Calls().back().shown);
}

// Paragraphs of "i" and a word longer than a line: a few narrow letters
// (none to four), then the wide `letter`. Each paragraph's first line
// ends at another point of the wide letter's width, so that in one of
// them the long word's part on that line, the "i" taken out, and the next
// letter are wider than the line.
std::u16string Paragraphs(const std::vector<std::u16string>& letters) {
    std::u16string text;
    for (const std::u16string& letter : letters)
        for (int narrow = 0; narrow < 5; ++narrow) {
            if (!text.empty()) text += u"\n";
            text += u"i " + std::u16string(static_cast<std::size_t>(narrow), u'l');
            for (int i = 0; i < 40; ++i) text += letter;
        }
    return text;
}

// The text is wrapped to fit the box: at spaces where it has them, between
// characters where it has none (a word longer than a line too), at its own
// line breaks; nothing is lost, no line is wider than the wrap width (420
// pixels on this screen) and every line lies inside the box.
TEST_F(MessageBoxX11Test, ALongTextIsWrappedToFitTheBox) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    const std::u16string sentence = u"Excessive Head Phone volume may damage your hearing.";
    const std::u16string chinese = u"耳机音量过大，可能损伤你的听力.";
    const std::u16string longWord = u"Kopfhörerlautstärkeüberschreitungswarnungsbestätigungsdialogfenster";
    const struct {
        std::u16string text;
        const char16_t* joiner;  // what the breaks took out (nullptr: spaces or nothing)
        bool manyLines;
    } rows[] = {
        {sentence + u" " + sentence + u" " + sentence + u" " + sentence, u" ", true},
        {chinese + chinese + chinese + chinese + chinese + chinese + chinese + chinese, u"", true},
        {u"first line\nsecond line", u"\n", false},
        {u"a " + longWord + longWord + u" b " + longWord + u" i " + longWord + longWord, nullptr, true},
        {Paragraphs({u"W", u"耳"}), nullptr, true},
        {chinese + u" " + chinese + chinese + chinese + u" " + chinese + chinese, nullptr, true},
    };
    const auto withoutSpaces = [](std::u16string t) {
        t.erase(std::remove_if(t.begin(), t.end(), [](char16_t c) { return c == u' ' || c == u'\n'; }), t.end());
        return t;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(&row - rows);
        win32sim::MessageBoxView view;
        Run(row.text.c_str(), MB_OK,
            [&](const win32sim::MessageBoxView& v) {
                ExpectDrawn(v, &row == rows ? "message_box_wrapped.png" : nullptr);
                Press(XK_Return);
            },
            &view);
        ASSERT_FALSE(view.lines.empty());
        std::u16string joined = view.lines[0];
        for (std::size_t i = 1; i < view.lines.size(); ++i) joined += (row.joiner ? row.joiner : u"") + view.lines[i];
        if (row.joiner != nullptr) EXPECT_EQ(joined, row.text);
        else EXPECT_EQ(withoutSpaces(joined), withoutSpaces(row.text));
        EXPECT_LE(view.text.right - view.text.left, 420) << "a line wider than the wrap width";
        if (row.manyLines) EXPECT_GT(view.lines.size(), 2u);
        else EXPECT_EQ(view.lines, (std::vector<std::u16string>{u"first line", u"second line"}));
        const int width = view.frame.right - view.frame.left, height = view.frame.bottom - view.frame.top;
        EXPECT_GT(view.text.left, 0);
        EXPECT_LT(view.text.right, width);
        EXPECT_LT(view.text.bottom, height);
        EXPECT_LE(width, 1024);
        for (const auto& b : view.buttons) EXPECT_GE(b.rect.top, view.text.bottom);
    }
}

// The program's quit ends a box or a Save dialog as turned down (the box's
// Cancel, or No where it has none; the dialog returns FALSE with no
// extended error) and is posted again: the program's own loop sees it.
TEST_F(FileDialogX11Test, TheProgramsQuitEndsABoxOrADialogAsCancelledAndReachesTheProgramsLoop) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    const HWND program = Program();
    const auto quitNow = [&] { PostMessageW(program, kQuitNow, 3, 0); };
    const struct {
        const char* name;
        UINT type;  // a message box of this type; 0: a Save dialog
        int answer;
    } rows[] = {
        {"box OK/Cancel", MB_OKCANCEL, IDCANCEL},
        {"box Yes/No", MB_YESNO, IDNO},
        {"Save dialog", 0, FALSE},
    };
    win32sim::MessageBoxScript().Clear();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int answer = -1;
        DWORD error = 1;
        if (row.type != 0) {
            win32sim::MessageBoxView view;
            WhileTheUserPlays([&] { return win32sim::MessageBoxScript().Shown(&view); }, quitNow,
                              [&] {
                                  POINT p{view.frame.left + (view.buttons[0].rect.left + view.buttons[0].rect.right) / 2,
                                          view.frame.top + (view.buttons[0].rect.top + view.buttons[0].rect.bottom) / 2};
                                  Click(dpy_, p.x, p.y);
                              },
                              [&] { answer = MessageBoxW(program, u"Replace?", u"Vastel", row.type); });
            EXPECT_FALSE(win32sim::MessageBoxScript().Shown(nullptr));
        } else {
            std::u16string path;
            answer = Run(true, [&](const win32sim::FileDialogView&) { quitNow(); }, &path, &error);
            EXPECT_EQ(error, 0u);
            EXPECT_FALSE(win32sim::FileDialogScript().Shown(nullptr));
        }
        EXPECT_EQ(answer, row.answer);
        EXPECT_TRUE(IsWindowEnabled(program));
        MSG msg{};
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit did not reach the program";
        EXPECT_EQ(msg.wParam, 3u);
    }
}

}  // namespace
