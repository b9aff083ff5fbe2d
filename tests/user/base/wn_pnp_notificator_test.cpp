// WnPnPNotificator in a program on a simulated machine (wn_pnp_probe): the
// window's thread, start and stop rules, and which device-change broadcasts
// reach the callback. Device changes of real devices through the API
// library: tests/user/api/notifications_test.cpp.
#include "machine.h"
#include "process_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

class WnPnPNotificatorTest : public ::testing::Test {
protected:
    std::string Run(const std::string& scenario, std::uint32_t* exitCode) {
        char pattern[] = "/tmp/wn_pnp_test_XXXXXX";
        int fd = mkstemp(pattern);
        close(fd);
        sim::LaunchOptions options;
        options.arguments = {scenario};
        options.stdoutPath = pattern;
        std::string error;
        std::uint32_t id = server_->Launch(WN_PNP_PROBE, options, &error);
        EXPECT_NE(id, 0u) << error;
        EXPECT_TRUE(server_->Wait(id, 600 * simk::kTicksPerSecond));
        const sim::ProcessResult result = server_->Result(id);
        EXPECT_TRUE(result.failure.empty()) << result.failure;
        *exitCode = result.exitCode;
        std::ifstream f(pattern);
        std::stringstream s;
        s << f.rdbuf();
        std::remove(pattern);
        return s.str();
    }
    sim::Machine machine_;
    std::unique_ptr<sim::ProcessServer> server_ = std::make_unique<sim::ProcessServer>();
    void TearDown() override { server_.reset(); }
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

}  // namespace
