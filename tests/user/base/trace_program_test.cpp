// The ring writer, threads and the machine's clock in the trace prefix, in a
// program on a simulated machine (trace_probe).
#include "wn_program_fixture.h"

#include "event_trace.h"

#include <cstdlib>
#include <cstring>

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
        const wntest::ProbeRun run = RunProgram(TRACE_PROBE, {folder_, group}, {folder_});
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

// With its provider registered, the context writes every text it outputs
// as one event (id 1, version 1, level 4, the text and its terminator), and
// gives the registration back when it is destroyed at the program's end.
TEST_F(TraceProgramTest, EachOutputIsAnEventOfTheRegisteredProvider) {
    const GUID provider = {0xE79A31DB, 0xE20F, 0x427C, {0xBF, 0x54, 0xCB, 0xDA, 0x29, 0xFB, 0xA2, 0x7F}};
    sim::MachineEventTrace().Enable(provider);
    std::uint32_t exitCode = 1;
    std::string out = RunProbe("events", &exitCode);
    EXPECT_EQ(exitCode, 0u) << out;
    EXPECT_EQ(out, "");
    const std::vector<sim::TraceEvent> events = sim::MachineEventTrace().Events();
    ASSERT_EQ(events.size(), 2u);
    const char* texts[] = {"first line\n", "second"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const sim::TraceEvent& e = events[i];
        EXPECT_EQ(sim::GuidText(e.provider), "{E79A31DB-E20F-427C-BF54-CBDA29FBA27F}");
        EXPECT_EQ(e.id, 1);
        EXPECT_EQ(e.version, 1);
        EXPECT_EQ(e.channel, 0);
        EXPECT_EQ(e.level, 4);
        EXPECT_EQ(e.opcode, 0);
        EXPECT_EQ(e.task, 0);
        EXPECT_EQ(e.keyword, 0u);
        std::vector<std::uint8_t> text(texts[i], texts[i] + std::strlen(texts[i]) + 1);
        EXPECT_EQ(e.data, std::vector<std::vector<std::uint8_t>>{text});
    }
    const std::vector<sim::TraceProvider> providers = sim::MachineEventTrace().Providers();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_TRUE(providers[0].unregistered);
    EXPECT_FALSE(providers[0].leftOpen) << "the context gives it back when it is destroyed";
}

}  // namespace
