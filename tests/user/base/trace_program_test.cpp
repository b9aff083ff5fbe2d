// The ring writer, threads and the machine's clock in the trace prefix, in a
// program on a simulated machine (trace_probe).
#include "wn_program_fixture.h"

#include <cstdlib>

namespace {

class TraceProgramTest : public wntest::WnProgramFixture {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/wntrace_program_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        WnProgramFixture::TearDown();
        std::string command = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string RunProbe(const std::string& group, std::uint32_t* exitCode) {
        const wntest::ProbeRun run = RunProgram(TRACE_PROBE, {folder_, group});
        *exitCode = run.exitCode;
        return run.out;
    }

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
