// The API foundation end to end: programs on the simulated machine load
// nembraapi, enumerate nembra's devices, open and close them by handle.
#include "api_program_fixture.h"

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

// Two devices in the order they were plugged; each opens with the
// handshake and gets the first handle of its slot, and closing it frees the
// slot for the next one, one generation on.
TEST_F(ApiProgramTest, EnumeratesOpensAndClosesPluggedDevices) {
    PlugQ6();
    PlugQ2();
    ProgramRun run = RunProbe(API_PROBE_CORE, "enumerate-open-close");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "count 2", "open 0 0x00000000 0x00010000",
                                  "close 0 0x00000000", "open 1 0x00000000 0x00020000", "close 1 0x00000000"}))
        << run.err;
}

}  // namespace
}  // namespace apitest
