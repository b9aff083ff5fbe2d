// WnPnPNotificator in a program on a simulated machine (wn_pnp_probe): the
// window's thread, start and stop rules, and which device-change broadcasts
// reach the callback. Device changes of real devices through the API
// library: tests/user/api/notifications_test.cpp.
#include "wn_program_fixture.h"

namespace {

class WnPnPNotificatorTest : public wntest::WnProgramFixture {
protected:
    std::string Run(const std::string& scenario, std::uint32_t* exitCode) {
        const wntest::ProbeRun run = RunProgram(WN_PNP_PROBE, {scenario});
        EXPECT_TRUE(run.failure.empty()) << run.failure;
        *exitCode = run.exitCode;
        return run.out;
    }
};

// Only arrivals and removals of a device interface reach the callback, on
// the notificator's thread; node changes, query-remove, other device types
// and a broadcast without a header are answered and dropped. Start and
// registration rules, and a restart on a new thread.
TEST_F(WnPnPNotificatorTest, StartStopAndTheBroadcastsThatReachTheCallback) {
    std::uint32_t exitCode = 1;
    EXPECT_EQ(Run("lifecycle", &exitCode),
              "start null 87\n"
              "register before start 13\n"
              "start 0\n"
              "start again 1247\n"
              "register 0\n"
              "events [8000 class] [8004 class]\n"
              "on its own thread yes\n"
              "stop 0 window gone\n"
              "register after stop 13\n"
              "stop again 0\n"
              "restart 0\n"
              "events [8000 class] [8004 class]\n"
              "another thread yes\n"
              "stop 0\n");
    EXPECT_EQ(exitCode, 0u);
}

TEST_F(WnPnPNotificatorTest, TheFilterDecidesWhatIsPassedOn) {
    std::uint32_t exitCode = 1;
    EXPECT_EQ(Run("filter", &exitCode), "start 0\nevents [8000 class] (no removal)\nstop 0\n");
    EXPECT_EQ(exitCode, 0u);
}

TEST_F(WnPnPNotificatorTest, DestructionEndsARunningThread) {
    std::uint32_t exitCode = 1;
    EXPECT_EQ(Run("destroy", &exitCode), "start 0\nwindow after destruction gone\n");
    EXPECT_EQ(exitCode, 0u);
}

// However long the thread takes to end, nothing it uses goes before.
TEST_F(WnPnPNotificatorTest, DestructionWaitsForABusyThread) {
    std::uint32_t exitCode = 1;
    EXPECT_EQ(Run("destroy-busy", &exitCode), "start 0\ncallback returns\ndestroyed after 3000 ms\n");
    EXPECT_EQ(exitCode, 0u);
}

}  // namespace
