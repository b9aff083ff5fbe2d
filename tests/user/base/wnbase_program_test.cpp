// The Wn base library in a program on a simulated machine (wnbase_probe):
// threads, events, registry, timer rounding and module path, with the clock
// following the program's waits.
#include "wn_program_fixture.h"

namespace {

class WnProgramTest : public wntest::WnProgramFixture {
protected:
    std::string RunProbe(const std::string& group, std::uint32_t* exitCode) {
        const wntest::ProbeRun run = RunProgram(WNBASE_PROBE, {group});
        *exitCode = run.exitCode;
        return run.out;
    }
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
