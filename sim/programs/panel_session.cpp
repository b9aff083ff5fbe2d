// The panel session of simhost's main job: faderdeck as the program starts
// (WinMain's order: file type, one instance, the API library, the main
// window and its message loop) with a session thread beside it that drives
// the window the way a user would and takes a PNG after each step:
//
//   panel_session OUTDIR [--show SECONDS | --interactive]
//
// The session thread posts mouse input to the windows at the places of the
// named controls (press, moves and release as the mouse makes them), as the
// window manager delivers input to a window; the window's own thread handles
// it. Snapshots are taken while that thread waits for its next message (the
// machine runs one thread at a time). With --show the windows are real X
// windows of the display in DISPLAY and every step stays on the screen for
// SECONDS of wall time. With --interactive the main window is a real X
// window of the display in DISPLAY (none: the program ends with an error)
// and after the start step it is the user's until the program ends (the
// File menu's exit, or the tray menu's): closed, the window hides to the
// tray icon in the taskbar's strip at the display's bottom and the session goes on. The machine's clock then goes at wall
// speed, so its timers and meters move as they would.
//
// When the program starts itself again (View, then Size: the restart with
// "-force"), the new process is this program too: it finds its arguments in
// panel_session.args beside its image (one per line, written by simhost),
// appends its lines to panel_session.out and .err there (every process
// writes them appending), numbers its pictures on from the steps already
// done, and gives the step "restart" (the window as it came back) before
// the user's turn goes on.
//
// Steps: start, meters (the matrix view with the meters of the playback
// channels, which show the test tone simhost plays during this step, then
// back to the view before), volume (knob volumeCtrlDO1 dragged up), crosspoint (a cell
// of mixer2 clicked in the matrix view, or in the routing view the end
// point of playback 3 dropped on output 1's node box), language (ViewMenu, then menu_language and menu_cn),
// settings (SettingMenu, then menu_setting; the settings window is closed
// again), menu (FileMenu's popup, closed with Escape), then the program's
// exit command; interactive: start, then interactive (the picture of the
// window as the user left it: when it was hidden, or when the program began
// to exit or restart, whichever exit it was), and after a restart: restart,
// interactive; SIGTERM then exits the program as the tray menu's Exit does
// (without --interactive it ends the program at once). The meters step gives the values of the
// meters of playback channels 1 and 2 and outputs 1 and 2 (0..6000: the
// level in 0.01 dB + 6000). Each step prints
//
//   begin NAME
//   done NAME | png PATH | what was seen
//
// and a menu that does not open is said so ("no popup"), in which case the
// item's message is posted as the item would post it ("posted menu_cn").
// simhost reads these lines while the session runs (the program waits a
// little after each "begin", so the device's request log can be cut there).
#include <uisim/gdi_harness.h>
#include <win32sim/windowing.h>

#include <fcntl.h>
#include <process.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "level_meter.h"
#include "main_frame.h"
#include "menu.h"
#include "panel_dialog.h"
#include "mixer_grid.h"
#include "program.h"
#include "volume_ctrl.h"
#include "window_surface.h"

namespace {

std::string g_out;       // host folder of the PNGs
int g_showSeconds = 0;   // wall seconds per step on a display
bool g_interactive = false;  // the window is the user's after the start step
bool g_restarted = false;    // started again by the program itself
int g_picture = 0;
// SIGTERM (simhost ending the run) asks the user's turn to exit the program.
std::atomic<bool> g_endAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A file beside the program's image (the folder simhost uses as drive C:).
std::string Beside(const char* name) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string folder = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(".");
    folder = folder.substr(0, folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
    return (folder.empty() ? std::string(".") : folder) + "/" + name;
}

// Standard output or error from now on appended to `path` (or, with an
// empty path, appended to where it already goes): each line is one write,
// so the lines of every process of the session stay whole and in order.
void Append(int fd, const std::string& path) {
    if (!path.empty()) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (file < 0) return;
        ::dup2(file, fd);
        ::close(file);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_APPEND);
}

std::string Utf8(const CDuiString& text) { return text.ToUtf8(); }

// The parts one after the other, as text.
template <typename... T>
std::string Cat(const T&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

LPARAM Point(int x, int y) { return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)); }

CWindowWnd* WindowObject(HWND window) {
    return reinterpret_cast<CWindowWnd*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

MainFrame* Frame(HWND window) { return dynamic_cast<MainFrame*>(WindowObject(window)); }

// Gives the program's window thread the machine for `ms` machine milliseconds.
void Wait(DWORD ms) { ::Sleep(ms); }

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Begin(const char* step) {
    Say(Cat("begin ", step));
    Wait(100);
}

// A press and release at a client point, with the move that comes first.
void Click(HWND window, POINT p) {
    ::PostMessageW(window, WM_MOUSEMOVE, 0, Point(p.x, p.y));
    ::PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, Point(p.x, p.y));
    ::PostMessageW(window, WM_LBUTTONUP, 0, Point(p.x, p.y));
    Wait(300);
}

POINT Centre(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

CControlUI* Find(CPaintManagerUI& pm, const WCHAR* name) { return pm.FindControl(name); }

std::vector<HWND> TopLevel() { return win32sim::ZOrder(); }

// The first visible top-level window that was not there before.
HWND NewWindow(const std::vector<HWND>& before) {
    for (HWND w : TopLevel())
        if (::IsWindowVisible(w) && std::find(before.begin(), before.end(), w) == before.end()) return w;
    return nullptr;
}

// The picture numbered `number` (a step that may take it more than once).
std::string PictureAs(HWND window, int number, const char* name) {
    if (window == nullptr) return "none";
    char file[64];
    std::snprintf(file, sizeof file, "%02d_%s.png", number, name);
    const std::string path = Cat(g_out, "/", file);
    if (!uisim::Snapshot(window, path)) return "not written";
    if (g_showSeconds > 0) ::usleep(static_cast<useconds_t>(g_showSeconds) * 1000000u);
    return path;
}

std::string Picture(HWND window, const char* name) { return PictureAs(window, ++g_picture, name); }

void Done(const char* step, const std::string& png, const std::string& seen) {
    Say(Cat("done ", step, " | png ", png, " | ", seen));
}

// Opens the menu of a menu button and chooses `item` (below `parent` when
// it sits in a sub-menu); false when no popup opened.
bool ChooseFromMenu(HWND main, CPaintManagerUI& pm, const WCHAR* button, const WCHAR* parent, const WCHAR* item) {
    CControlUI* b = Find(pm, button);
    if (b == nullptr) return false;
    const std::vector<HWND> before = TopLevel();
    Click(main, Centre(b->GetPos()));
    HWND popup = NewWindow(before);
    if (popup == nullptr) return false;
    for (const WCHAR* name : {parent, item}) {
        if (name == nullptr) continue;
        // The item in the newest menu window that has it.
        HWND at = nullptr;
        CControlUI* c = nullptr;
        for (HWND w : TopLevel()) {
            auto* menu = dynamic_cast<CMenuWnd*>(WindowObject(w));
            if (menu == nullptr || !::IsWindowVisible(w)) continue;
            c = menu->GetPaintManager().FindControl(name);
            if (c != nullptr) {
                at = w;
                break;
            }
        }
        if (c == nullptr) return true;  // the popup lacks the item: nothing chosen
        Click(at, Centre(c->GetPos()));
    }
    return true;
}

void PostMenuItem(HWND main, const WCHAR* item) {
    ::PostMessageW(main, MenuClickMessage, reinterpret_cast<WPARAM>(new MenuClickName(item)), 0);
    Wait(300);
}

std::string Text(CPaintManagerUI& pm, const WCHAR* name) {
    CControlUI* c = Find(pm, name);
    return c != nullptr ? Cat("\"", Utf8(c->GetText()), "\"") : std::string("(none)");
}

// The meters of the first playback channels and outputs, "name value" each.
std::string Meters(CPaintManagerUI& pm) {
    std::string text;
    for (const WCHAR* name : {u"levelmeterSO1", u"levelmeterSO2", u"levelmeterDO1", u"levelmeterDO2"}) {
        auto* meter = dynamic_cast<CLevelMeterUI*>(Find(pm, name));
        if (meter == nullptr) continue;
        text += Cat(text.empty() ? "" : ", ", Utf8(CDuiString(name)).substr(10), " ", meter->GetValue());
    }
    return text.empty() ? std::string("no meters") : text;
}

// The picture of the user's turn taken on the window's own thread when the
// program begins to exit: the exit (the File menu's, the tray menu's, a
// restart's) closes the main window in the same turn of its thread that
// began it, so the session thread, which looks every 10 ms, may find the
// window already gone.
struct ExitPicture {
    int number = 0;
    WNDPROC procedure = nullptr;  // the window's own
    std::atomic<bool> taken{false};
    std::string png;  // written before `taken` is set
    int uiSize = 0;   // the frame's as the exit began
};
ExitPicture g_exitPicture;

LRESULT CALLBACK PictureAtExit(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE && !g_exitPicture.taken.load()) {
        MainFrame* frame = Frame(window);
        if (frame != nullptr && frame->Exiting()) {
            g_exitPicture.png = PictureAs(window, g_exitPicture.number, "interactive");
            g_exitPicture.uiSize = frame->UiSize();
            g_exitPicture.taken.store(true);
        }
    }
    return ::CallWindowProcW(g_exitPicture.procedure, window, message, wParam, lParam);
}

// The user's turn: until the program exits or starts itself again; a
// window closed to the tray stays the user's (the tray brings it back).
// Its picture is taken each time the window is hidden and when the program
// begins to exit or restart. SIGTERM asks the program to exit as the tray
// menu's Exit does. The machine gets 10 ms at a time and waits for the wall
// clock when it is ahead of it, so its clock goes no faster than the
// user's. `size` is the UI size the window was made with: the user may
// have chosen another before this turn began.
void UsersTurn(HWND main, int size) {
    Begin("interactive");
    const int number = ++g_picture;
    g_exitPicture.number = number;
    g_exitPicture.procedure =
        reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(main, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PictureAtExit)));
    const auto wallStart = std::chrono::steady_clock::now();
    const ULONGLONG machineStart = ::GetTickCount64();
    std::string png = "none", end = "gone";
    bool shown = true;  // as the start step left it (the user may have closed it since)
    bool askedToEnd = false;
    int hidden = 0;
    for (;;) {
        // Once the exit has begun the window (and the frame) may be gone.
        if (g_exitPicture.taken.load()) {
            png = g_exitPicture.png;
            end = g_exitPicture.uiSize != size ? Cat("restarted at UI size ", g_exitPicture.uiSize)
                                               : std::string("exited");
            break;
        }
        if (!::IsWindow(main)) break;
        const bool visible = ::IsWindowVisible(main) != FALSE;
        if (shown && !visible) {
            ++hidden;
            png = PictureAs(main, number, "interactive");
        }
        shown = visible;
        if (g_endAsked.load() && !askedToEnd) {
            askedToEnd = true;
            ::PostMessageW(main, WM_COMMAND, faderdeck::IDM_EXIT, 0);
        }
        Wait(10);
        const auto machine = std::chrono::milliseconds(::GetTickCount64() - machineStart);
        const auto wall = std::chrono::steady_clock::now() - wallStart;
        if (machine > wall)
            ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(machine - wall).count()));
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - wallStart).count();
    if (askedToEnd && end == "exited") end = "exited as SIGTERM asked";
    Done("interactive", png,
         Cat("the window was the user's for ", seconds, " s (", (::GetTickCount64() - machineStart) / 1000,
             " s of the machine's), hidden to the tray ", hidden, hidden == 1 ? " time" : " times", ", then ", end));
}

// Pictures of an earlier process of the session: one per step it finished.
int StepsDone() {
    std::ifstream log(Beside("panel_session.out"));
    int done = 0;
    for (std::string line; std::getline(log, line);) done += line.rfind("done ", 0) == 0 ? 1 : 0;
    return done;
}

void Session() {
    // The window, once start-up has made it and the device is bound (or
    // 10 s have passed without a device).
    // (A restarted program first waits for the one before it to end; until
    // then the window of that name is the one before's, not this one's.)
    HWND main = nullptr;
    for (int i = 0; i < (g_restarted ? 300 : 100) && (main == nullptr || Frame(main) == nullptr); ++i) {
        Wait(100);
        main = ::FindWindowW(faderdeck::kMainWindowClass, faderdeck::kMainWindowTitle);
    }
    if (main == nullptr || Frame(main) == nullptr) {
        Say("error no main window");
        return;
    }
    MainFrame* frame = Frame(main);
    for (int i = 0; i < 100 && !frame->ControlsBound(); ++i) Wait(100);
    // The size the window was made with, from the saved settings.
    const int size = frame->UiSize();
    CPaintManagerUI& pm = frame->PaintManager();

    const char* first = g_restarted ? "restart" : "start";
    if (g_restarted) g_picture = StepsDone();
    Begin(first);
    Wait(1500);
    Done(first, Picture(main, first),
         Cat("layout ", Utf8(CDuiString(frame->Layout().c_str())), ", device open ", frame->DeviceOpen() ? 1 : 0,
             ", controls bound ", frame->ControlsBound() ? 1 : 0, ", model ", Text(pm, u"labelModel"), ", rate ",
             Text(pm, u"labelSamplerate"), ", UI size ", frame->UiSize(), ", ChannelName0 ", Text(pm, u"ChannelName0")));

    if (g_interactive || g_restarted) {
        if (g_interactive) UsersTurn(main, size);
        Say("exit");
        if (::IsWindow(main)) ::PostMessageW(main, WM_COMMAND, faderdeck::IDM_EXIT, 0);
        return;
    }

    Begin("meters");
    {
        CControlUI* matrix = Find(pm, u"matrixbtn");
        CControlUI* middle1 = Find(pm, u"Middle1");
        const bool routing = middle1 != nullptr && !middle1->IsVisible();
        if (routing && matrix != nullptr) Click(main, Centre(matrix->GetPos()));
        // simhost starts the tone with this step: until it reaches the
        // meters (3 s at most), then a little longer for its peak.
        auto* first = dynamic_cast<CLevelMeterUI*>(Find(pm, u"levelmeterSO1"));
        for (int i = 0; i < 30 && first != nullptr && first->GetValue() <= 0; ++i) Wait(100);
        Wait(500);
        const std::string png = Picture(main, "meters");
        const std::string seen = Cat(middle1 != nullptr && middle1->IsVisible() ? "matrix view" : "no matrix view",
                                     ": meters ", Meters(pm));
        CControlUI* stack = Find(pm, u"stackbtn");
        if (routing && stack != nullptr) Click(main, Centre(stack->GetPos()));
        Done("meters", png, seen);
    }

    Begin("volume");
    auto* knob = dynamic_cast<CVolumeCtrlEXUI*>(Find(pm, u"volumeCtrlDO1"));
    if (knob == nullptr) {
        Done("volume", Picture(main, "volume"), "no knob volumeCtrlDO1 in this layout");
    } else {
        const int before = knob->GetValue();
        const POINT c = Centre(knob->GetPos());
        ::PostMessageW(main, WM_MOUSEMOVE, 0, Point(c.x, c.y));
        ::PostMessageW(main, WM_LBUTTONDOWN, MK_LBUTTON, Point(c.x, c.y));
        for (int dy = 4; dy <= 40; dy += 4) ::PostMessageW(main, WM_MOUSEMOVE, MK_LBUTTON, Point(c.x, c.y - dy));
        ::PostMessageW(main, WM_LBUTTONUP, 0, Point(c.x, c.y - 40));
        Wait(500);
        Done("volume", Picture(main, "volume"),
             Cat("knob volumeCtrlDO1 dragged up 40 px: level ", before, " -> ", knob->GetValue()));
    }

    Begin("crosspoint");
    // Playback 3 to output 1: column 2, row 0 of mixer2, or in the routing
    // view the end point BoxSO3 dropped on the node box NB1.
    auto* grid = dynamic_cast<CMixerMatrixUI*>(Find(pm, u"mixer2"));
    CControlUI* source = Find(pm, u"BoxSO3");
    auto* box = dynamic_cast<CContainerUI*>(Find(pm, u"NB1"));
    const unsigned column = 2, row = 0;
    const int cellBefore = grid != nullptr ? grid->GetCellValue(column, row) : -1;
    std::string done;
    if (grid != nullptr && grid->IsVisible() && grid->GetXCount() > column && grid->GetYCount() > row) {
        const RECT r = grid->GetPos();
        const POINT p{r.left + static_cast<LONG>((2 * column + 1) * (r.right - r.left) / (2 * grid->GetXCount())),
                      r.top + static_cast<LONG>((2 * row + 1) * (r.bottom - r.top) / (2 * grid->GetYCount()))};
        Click(main, p);
        done = "matrix view: the cell clicked";
    } else if (source != nullptr && source->IsVisible() && box != nullptr && box->IsVisible()) {
        // Press on the end point, leave it, move over the box and let go.
        const POINT from = Centre(source->GetPos()), to = Centre(box->GetPos());
        ::PostMessageW(main, WM_MOUSEMOVE, 0, Point(from.x, from.y));
        ::PostMessageW(main, WM_LBUTTONDOWN, MK_LBUTTON, Point(from.x, from.y));
        constexpr int kMoves = 8;
        for (int i = 1; i <= kMoves; ++i)
            ::PostMessageW(main, WM_MOUSEMOVE, MK_LBUTTON,
                           Point(from.x + (to.x - from.x) * i / kMoves, from.y + (to.y - from.y) * i / kMoves));
        ::PostMessageW(main, WM_LBUTTONUP, 0, Point(to.x, to.y));
        Wait(300);
        done = Cat("routing view: BoxSO3 dragged onto NB1 (now ", box->GetCount(), " node", box->GetCount() == 1 ? "" : "s",
                   ")");
    } else {
        done = "neither mixer2 nor the routing view's BoxSO3 and NB1 shown";
    }
    Wait(300);
    Done("crosspoint", Picture(main, "crosspoint"),
         grid == nullptr ? done
                         : Cat(done, ": mixer2 cell (2, 0) ", cellBefore, "% -> ", grid->GetCellValue(column, row), "%"));

    Begin("language");
    const std::string labelBefore = Text(pm, u"LabelDI");
    std::string how = "ViewMenu, menu_language, menu_cn chosen";
    if (!ChooseFromMenu(main, pm, u"ViewMenu", u"menu_language", u"menu_cn")) {
        how = "ViewMenu opened no popup; posted menu_cn as the item posts it";
        PostMenuItem(main, u"menu_cn");
    }
    Wait(300);
    Done("language", Picture(main, "language"),
         Cat(how, ": language ", frame->Language(), ", LabelDI ", labelBefore, " -> ", Text(pm, u"LabelDI")));

    Begin("settings");
    const std::vector<HWND> before = TopLevel();
    how = "SettingMenu, menu_setting chosen";
    if (!ChooseFromMenu(main, pm, u"SettingMenu", nullptr, u"menu_setting")) {
        how = "SettingMenu opened no popup; posted menu_setting as the item posts it";
        PostMenuItem(main, u"menu_setting");
    }
    Wait(500);
    HWND settings = nullptr;
    for (HWND w : TopLevel())
        if (w != main && ::IsWindowVisible(w) && std::find(before.begin(), before.end(), w) == before.end() &&
            dynamic_cast<CMenuWnd*>(WindowObject(w)) == nullptr)
            settings = w;
    if (settings == nullptr) {
        Done("settings", Picture(main, "settings"), Cat(how, ": no settings window opened"));
    } else {
        std::string title = "(no title)";
        if (auto* dialog = dynamic_cast<faderdeck::PanelDialog*>(WindowObject(settings)))
            title = Text(dialog->PaintManager(), u"labelTitle");
        const std::string png = Picture(settings, "settings");
        ::PostMessageW(settings, WM_CLOSE, 0, 0);
        Wait(300);
        Done("settings", png,
             Cat(how, ": settings window ", title, " opened, then closed (",
                 ::IsWindow(settings) && ::IsWindowVisible(settings) ? "still shown" : "gone", ")"));
    }

    Begin("menu");
    CControlUI* file = Find(pm, u"FileMenu");
    const std::vector<HWND> beforeMenu = TopLevel();
    if (file != nullptr) Click(main, Centre(file->GetPos()));
    HWND popup = NewWindow(beforeMenu);
    if (popup == nullptr) {
        Done("menu", Picture(main, "menu"), "FileMenu clicked: no popup opened");
    } else {
        const std::string png = Picture(popup, "menu");
        ::PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
        Wait(300);
        Done("menu", png,
             Cat("FileMenu clicked: its popup opened, then Escape (",
                 ::IsWindow(popup) && ::IsWindowVisible(popup) ? "still shown" : "closed", ")"));
    }

    Say("exit");
    ::PostMessageW(main, WM_COMMAND, faderdeck::IDM_EXIT, 0);
}

unsigned SessionThread(void*) {
    Session();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Started again by the program itself: the session's arguments and
    // output files are beside the image.
    g_restarted = !args.empty() && args[0].rfind('-', 0) == 0;
    if (g_restarted) {
        args.clear();
        std::ifstream file(Beside("panel_session.args"));
        for (std::string line; std::getline(file, line);) args.push_back(line);
        Append(1, Beside("panel_session.out"));
        Append(2, Beside("panel_session.err"));
    } else {
        Append(1, {});
        Append(2, {});
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: panel_session OUTDIR [--show SECONDS | --interactive]\n");
        return 2;
    }
    g_out = args[0];
    if (args.size() >= 3 && args[1] == "--show") g_showSeconds = std::max(0, std::atoi(args[2].c_str()));
    if (args.size() >= 2 && args[1] == "--interactive") {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || display[0] == 0 || !WindowSurfaceUseDisplay(display)) {
            std::fprintf(stderr, "panel_session: --interactive needs a display: %s\n",
                         display == nullptr || display[0] == 0 ? "DISPLAY is not set" : "DISPLAY cannot be opened");
            return 2;
        }
        g_interactive = true;
        // simhost ends an interrupted run with SIGTERM: the user's turn
        // exits the program, which keeps its settings and its last picture.
        struct sigaction action {};
        action.sa_handler = [](int) { g_endAsked.store(true); };
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
    }
    if (g_showSeconds > 0) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || !WindowSurfaceUseDisplay(display)) g_showSeconds = 0;
    }
    unsigned id = 0;
    HANDLE session = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, SessionThread, nullptr, 0, &id));
    const int code = faderdeck::ProgramMain(GetModuleHandleW(nullptr), g_restarted ? u"-force" : u"");
    if (session != nullptr) {
        ::WaitForSingleObject(session, INFINITE);
        ::CloseHandle(session);
    }
    Say(Cat("exit code ", code));
    return code;
}
