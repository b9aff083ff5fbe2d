// Programs of the machine with windows: a message sent to another thread's
// window waits for that thread's answer, and with the window on an X display
// (an Xvfb of the test's own; skipped without one) X input reaches the
// program's queue while it waits in GetMessageW with nothing else to wake it.
#include "probe_program_fixture.h"
#include "xvfb_test_support.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11_errors.h"

#include <cstdlib>
#include <string>

namespace {

class WindowingProgramTest : public ProbeProgramFixture {
protected:
    WindowingProgramTest() : ProbeProgramFixture(WIN32_WINDOW_PROBE, "win32_windows") {}
};

TEST_F(WindowingProgramTest, SendingToAnotherThreadWaitsForTheAnswerAndAnswersWhatComesBackMeanwhile) {
    sim::ProcessResult r = Finish(Run({"send"}, "send"));
    EXPECT_EQ(r.exitCode, 0u) << Output("send");
    EXPECT_EQ(Output("send"), "handler begins\nmain answers\nhandler heard 7\nsend returns 42\ndone\n");
}

TEST_F(WindowingProgramTest, ASendToAThreadThatEndsWithoutTakingItReturnsZero) {
    sim::ProcessResult r = Finish(Run({"orphan"}, "orphan"));
    EXPECT_EQ(r.exitCode, 0u) << Output("orphan");
    EXPECT_EQ(Output("orphan"), "send returns 0\nagain returns 0\ndone\n");
}

TEST_F(WindowingProgramTest, XInputWakesAProgramWaitingInGetMessage) {
    xvfbtest::Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    ::Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);

    setenv("NEMBRA_UI_DISPLAY", server.Display().c_str(), 1);
    const std::uint32_t id = Run({"display"}, "window");
    unsetenv("NEMBRA_UI_DISPLAY");
    for (int i = 0; i < 5000 && Output("window").find("ready") == std::string::npos; ++i)
        server_->Wait(id, simk::kTicksPerMs);
    ASSERT_EQ(Output("window"), "ready display 1\n");
    // The program has nothing to do: no timer, no post. It waits.
    EXPECT_FALSE(server_->Wait(id, 200 * simk::kTicksPerMs));

    // A press at the window's client point (50, 30); the window is at (100, 50).
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), 150, 80, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    const bool ended = server_->Wait(id, 10 * simk::kTicksPerSecond);
    if (!ended) server_->Kill(id);
    EXPECT_TRUE(ended) << "the press never woke the program";
    EXPECT_EQ(Output("window"), "ready display 1\npress 50,30\ndone\n");
    XCloseDisplay(dpy);
}

}  // namespace
