// The ring writer, threads and the machine's clock in the trace prefix, in a
// program on a simulated machine (trace_probe).
#include "machine.h"
#include "process_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

class TraceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/wntrace_program_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        server_.reset();
        std::string command = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string RunProbe(const std::string& group, std::uint32_t* exitCode) {
        std::string out = folder_ + "/stdout.txt";
        sim::LaunchOptions options;
        options.arguments = {folder_, group};
        options.stdoutPath = out;
        std::string error;
        std::uint32_t id = server_->Launch(TRACE_PROBE, options, &error);
        EXPECT_NE(id, 0u) << error;
        EXPECT_TRUE(server_->Wait(id, 600 * simk::kTicksPerSecond));
        *exitCode = server_->Result(id).exitCode;
        std::ifstream f(out);
        std::stringstream s;
        s << f.rdbuf();
        std::remove(out.c_str());
        return s.str();
    }

    sim::Machine machine_;
    std::unique_ptr<sim::ProcessServer> server_ = std::make_unique<sim::ProcessServer>();
    std::string folder_;
};

TEST_F(TraceProgramTest, RingWriterThreadsAndPrefix) {
    for (const char* group : {"overrun", "wrap", "stop", "threads", "prefix"}) {
        SCOPED_TRACE(group);
        std::uint32_t exitCode = 1;
        std::string out = RunProbe(group, &exitCode);
        EXPECT_EQ(exitCode, 0u) << out;
        EXPECT_EQ(out, "");
    }
}

}  // namespace
