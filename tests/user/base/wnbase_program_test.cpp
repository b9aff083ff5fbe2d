// The Wn base library in a program on a simulated machine (wnbase_probe):
// threads, events, registry, timer rounding and module path, with the clock
// following the program's waits.
#include "machine.h"
#include "process_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

class WnProgramTest : public ::testing::Test {
protected:
    std::string RunProbe(const std::string& group, std::uint32_t* exitCode) {
        char pattern[] = "/tmp/wnbase_test_XXXXXX";
        int fd = mkstemp(pattern);
        close(fd);
        sim::LaunchOptions options;
        options.arguments = {group};
        options.stdoutPath = pattern;
        std::string error;
        std::uint32_t id = server_->Launch(WNBASE_PROBE, options, &error);
        EXPECT_NE(id, 0u) << error;
        EXPECT_TRUE(server_->Wait(id, 600 * simk::kTicksPerSecond));
        *exitCode = server_->Result(id).exitCode;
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

TEST_F(WnProgramTest, ThreadsEventsRegistryTimerAndModulePath) {
    for (const char* group : {"threads", "registry", "timer", "module"}) {
        SCOPED_TRACE(group);
        std::uint32_t exitCode = 1;
        std::string out = RunProbe(group, &exitCode);
        EXPECT_EQ(exitCode, 0u) << out;
        EXPECT_EQ(out, "");
    }
}

}  // namespace
