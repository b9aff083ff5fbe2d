// The toolkit in a real window under an Xvfb of the test's own: an XTest
// click on a button comes through the X11 backend and the window's queue as
// the button's "click". Skipped when Xvfb is not installed.
#include "UIlib.h"
#include "uisim/gdi_harness.h"
#include "uisim/ui_harness.h"
#include "window_surface.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

class Xvfb {
public:
    bool Start(std::string* error) {
        std::string exe;
        for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
            if (access((std::string(dir) + "/Xvfb").c_str(), X_OK) == 0) exe = std::string(dir) + "/Xvfb";
        if (exe.empty()) {
            *error = "Xvfb is not installed";
            return false;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            *error = "pipe failed";
            return false;
        }
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {exe.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                              "tcp", "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = 0;
            *error = "Xvfb did not start";
            return false;
        }
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            *error = "Xvfb gave no display";
            return false;
        }
        display_ = ":" + number;
        return true;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    const std::string& Display() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

class ButtonWindow : public CWindowWnd {
public:
    CPaintManagerUI pm;

protected:
    LPCTSTR GetWindowClassName() const override { return u"ToolkitX11Test"; }
    LRESULT HandleMessage(UINT m, WPARAM w, LPARAM l) override {
        if (m == WM_CREATE) {
            pm.Init(m_hWnd);
            CDialogBuilder builder;
            pm.AttachDialog(builder.Create(STRINGorID(u"<Window><Container bkcolor=\"#FF303030\">"
                                                      u"<Button name=\"ok\" float=\"true\" pos=\"20,20,120,60\" "
                                                      u"bkcolor=\"#FF20A020\"/></Container></Window>"),
                                           u"xml", nullptr, &pm));
            return 0;
        }
        LRESULT r = 0;
        if (pm.MessageHandler(m, w, l, r)) return r;
        return CWindowWnd::HandleMessage(m, w, l);
    }
};

TEST(ToolkitX11, AClickOnARealWindowReachesTheButton) {
    Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    ASSERT_TRUE(WindowSurfaceUseDisplay(server.Display().c_str()));
    ButtonWindow w;
    ASSERT_NE(w.Create(nullptr, u"x11", WS_POPUP, 0, 100, 50, 200, 100), nullptr);
    uisim::NotificationRecorder rec(&w.pm);
    ::ShowWindow(w.GetHWND(), SW_SHOW);
    uisim::PumpUntilIdle();
    ASSERT_NE(uisim::X11WindowOf(w.GetHWND()), 0u);

    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), 100 + 50, 50 + 30, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    uisim::PumpUntilIdle();
    EXPECT_EQ(rec.OfType("click").size(), 1u);
    XCloseDisplay(dpy);
    ::DestroyWindow(w.GetHWND());
    WindowSurfaceCloseDisplay();
}

}  // namespace
