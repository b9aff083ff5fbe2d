// Synchronous requests of the device interface classes (a program with the
// Wn library linked in): one event reused request after request, waits
// without limit in 1000 ms slices, a finite time-out that cancels and waits
// for the end of the request, and the byte count kept on failure.
#include "api_program_fixture.h"

#include <nembra_ioctl.h>

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

std::string Code(ULONG code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
}

// nembra answers the handshake twice on one context: the second request
// waits for its own completion, not the first one's signal.
TEST_F(ApiProgramTest, TwoRequestsInARowOnOneContext) {
    PlugQ6();
    ProgramRun run = RunScenario(API_PROBE_IOCTL, "handshake-twice");
    EXPECT_EQ(run.Lines(), (Lines{"handshake 0x00000000 6.11 bytes 24", "handshake 0x00000000 6.11 bytes 24"}));
}

// Requests the driver ends at once: its result and byte count.
TEST_F(ApiProgramTest, ImmediateAnswersAndTheirByteCounts) {
    FakeNembra& fake = AddFake();
    struct Row {
        const char* name;
        FakeNembra::Answer answer;
        const char* line;
    } rows[] = {
        {"success", {STATUS_SUCCESS, 16}, "request 0x00000000 bytes 16 first 0x5A after 0 ms"},
        {"failure", {static_cast<NTSTATUS>(0xEE000074), 0}, "request 0xEE000074 bytes 0 first 0x00 after 0 ms"},
        // A request that fails at once leaves the caller's count as it was
        // (0); a warning status fails too, but its data and their count
        // (ERROR_MORE_DATA tells how much arrived) are there all the same.
        {"buffer overflow: the data", {STATUS_BUFFER_OVERFLOW, 16}, "request 0x000000EA bytes 16 first 0x5A after 0 ms"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fake.answers[IOCTL_NEMBRA_NOP] = row.answer;
        ProgramRun run = RunScenario(API_PROBE_IOCTL, "request", {Code(IOCTL_NEMBRA_NOP)});
        EXPECT_EQ(run.Lines(), (Lines{row.line}));
    }
}

// Without a limit the request is waited for across many 1000 ms slices;
// the byte count of a request that ends with a failure is kept.
TEST_F(ApiProgramTest, AnInfiniteWaitOutlastsItsSlicesAndKeepsTheByteCountOfAFailure) {
    FakeNembra& fake = AddFake();
    fake.answers[IOCTL_NEMBRA_NOP] = {STATUS_SUCCESS, 0, true, true};
    struct Row {
        const char* name;
        NTSTATUS status;
        ULONG information;
        const char* line;
    } rows[] = {
        {"success", STATUS_SUCCESS, 16, "request 0x00000000 bytes 16 first 0x5A after 5500 ms"},
        {"failure with a count", static_cast<NTSTATUS>(0xEE000074), 8,
         "request 0xEE000074 bytes 8 first 0x00 after 5500 ms"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::uint32_t id = Start(API_PROBE_IOCTL, "request", {Code(IOCTL_NEMBRA_NOP)});
        EXPECT_FALSE(server_->Wait(id, 5500 * simk::kTicksPerMs));
        ASSERT_EQ(fake.HeldCount(), 1u);
        EXPECT_FALSE(fake.FirstHeldCancelRequested()) << "an infinite wait never cancels";
        fake.CompleteHeld(row.status, row.information);
        ProgramRun run = FinishScenario(id);
        EXPECT_EQ(run.Lines(), (Lines{row.line}));
    }
}

// A finite time-out cancels the request; the result is XSTATUS_TIMEOUT once
// the request has ended, through the context or on the caller's own record.
TEST_F(ApiProgramTest, AFiniteTimeOutCancelsTheRequest) {
    FakeNembra& fake = AddFake();
    fake.answers[IOCTL_NEMBRA_NOP] = {STATUS_SUCCESS, 0, true, true};
    ProgramRun run = RunScenario(API_PROBE_IOCTL, "request", {Code(IOCTL_NEMBRA_NOP), "500"});
    EXPECT_EQ(run.Lines(), (Lines{"request 0xEE000003 bytes 0 first 0x00 after 500 ms"}));
    EXPECT_EQ(fake.cancelled, 1);

    run = RunScenario(API_PROBE_IOCTL, "request-nolock", {Code(IOCTL_NEMBRA_NOP), "250"});
    EXPECT_EQ(run.Lines(), (Lines{"request 0xEE000003 bytes 0"}));
    EXPECT_EQ(fake.cancelled, 2);
}

// A driver that ignores the cancel: the cancel loop keeps waiting for the
// request's end. Completed there with success, the request succeeds after
// all; with a failure, the result is XSTATUS_TIMEOUT.
TEST_F(ApiProgramTest, ARequestThatEndsDuringTheCancelLoop) {
    FakeNembra& fake = AddFake();
    fake.answers[IOCTL_NEMBRA_NOP] = {STATUS_SUCCESS, 0, true, false};
    struct Row {
        const char* name;
        NTSTATUS status;
        const char* line;
    } rows[] = {
        {"success", STATUS_SUCCESS, "request 0x00000000 bytes 16 first 0x5A after 3500 ms"},
        {"failure", static_cast<NTSTATUS>(0xEE000049), "request 0xEE000003 bytes 16 first 0x00 after 3500 ms"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::uint32_t id = Start(API_PROBE_IOCTL, "request", {Code(IOCTL_NEMBRA_NOP), "500"});
        EXPECT_FALSE(server_->Wait(id, 3500 * simk::kTicksPerMs)) << "the loop goes on while the request runs";
        ASSERT_EQ(fake.HeldCount(), 1u);
        EXPECT_TRUE(fake.FirstHeldCancelRequested()) << "the time-out asked for the cancel";
        fake.CompleteHeld(row.status, 16);
        ProgramRun run = FinishScenario(id);
        EXPECT_EQ(run.Lines(), (Lines{row.line}));
    }
    EXPECT_EQ(fake.cancelled, 0);
}

}  // namespace
}  // namespace apitest
