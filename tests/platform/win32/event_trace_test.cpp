// Event providers of programs: the machine records the events its session
// enables, with their descriptor, data, process and thread, and knows which
// registrations a program ended without giving back (event_probe).
#include "event_trace.h"
#include "machine.h"
#include "process_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const GUID kFirst = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

TEST(EventTraceTest, TheSessionsProvidersEventsAreRecordedWithDescriptorDataAndWriter) {
    sim::Machine machine;
    sim::ProcessServer server;
    // Enabling before the launch means the session already covers kFirst up to level 4 when the
    // probe first queries and writes.
    sim::MachineEventTrace().Enable(kFirst, 4);
    // mkstemp replaces the XXXXXX with a unique name; the descriptor is closed at once because
    // only the path is passed on as the probe's stdout.
    char pattern[] = "/tmp/win32_events_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    sim::LaunchOptions options;
    options.stdoutPath = pattern;
    std::string error;
    const std::uint32_t id = server.Launch(WIN32_EVENT_PROBE, options, &error);
    ASSERT_NE(id, 0u) << error;
    // The wait is measured in simulated ticks, here 60 seconds' worth.
    ASSERT_TRUE(server.Wait(id, 60 * simk::kTicksPerSecond));
    std::ifstream f(pattern);
    std::stringstream out;
    out << f.rdbuf();
    std::remove(pattern);
    // On a nonzero exit the probe's FAIL lines are printed with the failure.
    EXPECT_EQ(server.Result(id).exitCode, 0u) << out.str();

    const std::vector<sim::TraceEvent> events = sim::MachineEventTrace().Events();
    // Only two events are expected: the level 4 write with two items and the write without data,
    // because dropped and rejected writes leave no record.
    ASSERT_EQ(events.size(), 2u);
    const sim::TraceEvent& e = events[0];
    EXPECT_EQ(sim::GuidText(e.provider), "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(e.processId, id);
    EXPECT_NE(e.threadId, 0u);
    EXPECT_EQ(e.id, 7);
    EXPECT_EQ(e.version, 2);
    EXPECT_EQ(e.channel, 16);
    EXPECT_EQ(e.level, 4);
    EXPECT_EQ(e.opcode, 1);
    EXPECT_EQ(e.task, 3);
    EXPECT_EQ(e.keyword, 0x10u);
    // The first item holds 6 bytes because the probe passed sizeof text, which counts the
    // terminating zero.
    EXPECT_EQ(e.data, (std::vector<std::vector<std::uint8_t>>{{'h', 'e', 'l', 'l', 'o', 0}, {1, 2, 3}}));
    EXPECT_TRUE(events[1].data.empty());

    const std::vector<sim::TraceProvider> providers = sim::MachineEventTrace().Providers();
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(sim::GuidText(providers[0].provider), "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(providers[0].processId, id);
    EXPECT_TRUE(providers[0].unregistered);
    EXPECT_FALSE(providers[0].leftOpen);
    EXPECT_EQ(sim::GuidText(providers[1].provider), "{66666666-7777-8888-9999-AAAAAAAAAAAA}");
    // The second provider is expected to show both flags: it counts as unregistered, and leftOpen
    // records that this happened only because the program ended while still holding it.
    EXPECT_TRUE(providers[1].unregistered);
    EXPECT_TRUE(providers[1].leftOpen) << "the program ended with it registered";
}

}  // namespace
