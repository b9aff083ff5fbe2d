// Notifications end to end: programs on the simulated machine register for
// device arrival and removal of nembra's interface class (the library's
// hidden window on a thread of its own) while the test unplugs and replugs
// the device, and read the driver's notification records of their handles.
#include "api_program_fixture.h"
#include "ioctl_recorder.h"

#include <cstring>
#include <string>

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

// The Q6 reports a change of its clock 16 on the interrupt pipe: a record
// of the clock category with the 4-byte unit id, caused by no process.
void ClockInterrupt(simdev::DeviceModel& model) {
    devtest::ForwardInterrupts() = true;
    model.QueueIn(0x83, devtest::Bytes{0x00, 0x01, 0x00, 0x01, 0x00, 16});
}

TEST_F(ApiProgramTest, PnpRegistrationIsOnePerProcessUntilUnregistered) {
    PlugQ6();
    ProgramRun run = RunScenario(API_PROBE_NOTIFY, "pnp-register-twice");
    EXPECT_EQ(run.Lines(),
              (Lines{"register 0x00000000", "again 0xEE000008", "after unregister 0x00000000", "done"}));
}

// The configuration is loaded first: without "custom.ini" nothing starts.
TEST_F(ApiProgramTest, PnpRegistrationNeedsTheConfiguration) {
    RemoveCustomIni();
    ProgramRun run = RunScenario(API_PROBE_NOTIFY, "pnp-register-twice");
    EXPECT_EQ(run.Lines(),
              (Lines{"register 0xEE001006", "again 0xEE001006", "after unregister 0xEE001006", "done"}));
}

// Two programs, each with its own registration and window: unplugging and
// replugging the device posts (message, 2, 0) and then (message, 1, 0) to
// each and sets both events; nothing else is posted (the node changes the
// notification window also receives are not passed on).
TEST_F(ApiProgramTest, ArrivalAndRemovalReachEveryRegisteredProgram) {
    usbsim::Port& port = PlugQ6();
    const std::uint32_t first = Start(API_PROBE_NOTIFY, "pnp-window", {"2"});
    const std::uint32_t second = Start(API_PROBE_NOTIFY, "pnp-window", {"2"});
    ASSERT_TRUE(RunUntilOutput(first, "register")) << OutputSoFar(first);
    ASSERT_TRUE(RunUntilOutput(second, "register")) << OutputSoFar(second);
    Unplug(port);
    PlugQ6();
    for (std::uint32_t id : {first, second}) {
        ProgramRun run = FinishScenario(id);
        EXPECT_TRUE(run.failure.empty()) << run.failure;
        EXPECT_EQ(run.Lines(), (Lines{"register 0x00000000", "pnp 2 0", "pnp 1 0", "arrival set removal set",
                                      "unregistered"}));
    }
}

// Unregister while device changes are on their way: two devices go at once,
// and the program unregisters as soon as the first removal has set its
// event, while the second is still travelling from the machine's PnP side
// to the notification window. The first removal's message is in the queue
// before the sentinel the program posts after unregister returned; nothing
// comes after it, not the second removal and not a later replug, and no
// event is set; a new registration then works.
TEST_F(ApiProgramTest, UnregisterRacingDeviceChangesPostsNothingAfterItReturns) {
    usbsim::Port& q6 = PlugQ6();
    usbsim::Port& q2 = PlugQ2();
    const std::uint32_t id = Start(API_PROBE_NOTIFY, "pnp-unregister-race");
    ASSERT_TRUE(RunUntilOutput(id, "register")) << OutputSoFar(id);
    Unplug(q6);
    Unplug(q2);
    ASSERT_TRUE(RunUntilOutput(id, "unregistered")) << OutputSoFar(id);
    PlugQ6();
    ProgramRun run = FinishScenario(id);
    EXPECT_TRUE(run.failure.empty()) << run.failure;
    const Lines lines = run.Lines();
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[0], "register 0x00000000");
    EXPECT_EQ(lines[1], "removal wait 0");
    EXPECT_EQ(lines[2], "before return [pnp 2 0]") << "the second removal came while unregistering";
    EXPECT_EQ(lines[3], "unregistered");
    EXPECT_EQ(lines[4], "after return 0 arrival clear removal clear");
    EXPECT_EQ(lines[5], "register again 0x00000000");
}

// FreeLibrary while the notification thread runs returns at once (the
// detach only signals; the loader-lock detector stays silent); an unplug
// afterwards reaches nothing of the program; loaded again, the library
// registers anew.
TEST_F(ApiProgramTest, UnloadWhileRegisteredEndsTheThreadAndPostsNothingAfter) {
    usbsim::Port& port = PlugQ6();
    const std::uint32_t id = Start(API_PROBE_NOTIFY, "pnp-unload");
    ASSERT_TRUE(RunUntilOutput(id, "unload")) << OutputSoFar(id);
    Unplug(port);
    ProgramRun run = FinishScenario(id);
    EXPECT_TRUE(run.failure.empty()) << run.failure;
    EXPECT_EQ(run.Lines(), (Lines{"register 0x00000000", "unload 1 after 0 ms", "after unload 0 arrival clear removal clear",
                                  "reload 1", "register 0x00000000"}));
}

// A program that exits while registered ends normally and at once: the
// library waits for nothing of the thread the exit has already ended.
TEST_F(ApiProgramTest, ExitWhileRegisteredEndsNormally) {
    PlugQ6();
    const std::uint32_t id = Start(API_PROBE_NOTIFY, "pnp-exit");
    ASSERT_TRUE(RunUntilOutput(id, "register")) << OutputSoFar(id);
    const simk::Ticks registered = simk::Now();
    ProgramRun run = Finish(id);
    EXPECT_LT(simk::Now() - registered, 100 * simk::kTicksPerMs) << "the exit waited";
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 7u) << run.out << run.err;
    EXPECT_TRUE(run.failure.empty()) << run.failure;
    EXPECT_EQ(run.Lines(), (Lines{"register 0x00000000"}));
}

// However large the caller's payload buffer, the library asks the driver
// with room for the largest record it sends and no more; a smaller buffer
// gives a smaller request.
TEST_F(ApiProgramTest, ReadingOffersTheDriverAtMostTheLargestRecord) {
    usbsim::Port& port = PlugQ6();
    IoctlRecorder recorder(DeviceOf(port));
    DeviceNotification record{};
    record.Category = NEMBRA_NOTIFY_CATEGORY_CLOCK;
    record.Event = 5;
    record.PayloadSize = 4;
    std::memcpy(record.Payload, "\x01\x02\x03\x04", 4);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    recorder.Answer(IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, 0,
                    std::vector<std::uint8_t>(bytes, bytes + NEMBRA_NOTIFICATION_HEADER_SIZE + 4));
    const struct {
        const char* size;
        std::uint32_t offered;
    } rows[] = {{"0xFFFFFFF0", 76}, {"0x7FFFFFFF", 76}, {"65", 76}, {"64", 76}, {"8", 20}};
    std::vector<std::string> args;
    for (const auto& row : rows) args.push_back(row.size);
    ProgramRun run = RunScenario(API_PROBE_NOTIFY, "device-read-sizes", args);
    const auto reads = recorder.Take(IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION);
    const Lines lines = run.Lines();
    ASSERT_EQ(lines.size(), std::size(rows)) << run.out;
    ASSERT_EQ(reads.size(), std::size(rows)) << run.out;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].size);
        EXPECT_EQ(lines[i], std::string("size ") + rows[i].size + " 0x00000000 event 5 bytes 4");
        EXPECT_EQ(reads[i].outputLength, rows[i].offered);
    }
}

// Reading: the argument checks come first and *payload bytes is 0 on every
// failure; an empty queue gives XSTATUS_NO_MORE_ITEMS; a 4-byte record read
// without a payload buffer is too big and stays queued, and read with 64
// bytes it comes with its event and 4 bytes, and the event is reset.
TEST_F(ApiProgramTest, DeviceNotificationsAreReadOneAtATime) {
    PlugQ6();
    const std::uint32_t id = Start(API_PROBE_NOTIFY, "device-read");
    ASSERT_TRUE(RunUntilOutput(id, "registered")) << OutputSoFar(id);
    ClockInterrupt(*model_);
    ProgramRun run = FinishScenario(id);
    EXPECT_EQ(run.Lines(), (Lines{"empty 0xEE000022 bytes 0", "no event pointer 0xEE000041 bytes 0",
                                  "payload of size 0 0xEE000041", "bad handle 0xEE000048",
                                  "register bad handle 0xEE000048", "registered 0x00000000", "wait 0",
                                  "no payload buffer 0xEE000074 bytes 0", "read 0x00000000 event 8 bytes 4",
                                  "event after the last clear", "next 0xEE000022"}));
}

// Without flag bit 0 the handle does not hear the program's own volume
// change, but does hear the streaming state change its streaming mode set
// off; with flag bit 0, of 33 volume changes the newest 32 stay; mask 0
// empties the queue.
TEST_F(ApiProgramTest, OwnChangesAreSkippedUnlessAskedForAndTheQueueKeepsTheNewest) {
    PlugQ6();
    ProgramRun run = RunScenario(API_PROBE_NOTIFY, "device-own");
    EXPECT_EQ(run.Lines(), (Lines{"register 0x00000000", "own volume 0x00000000", "queue 0 [] end 0xEE000022",
                                  "streaming mode 0x00000000", "wait 0", "queue 1 [5/0] end 0xEE000022",
                                  "streaming mode 0x00000000", "register own 0x00000000", "33 volumes",
                                  "kept 32 [] end 0xEE000022 first -2 last -33", "mask 0 0x00000000",
                                  "after mask 0 0 [] end 0xEE000022"}));
}

// Two programs: a handle registered without flag bit 0 hears another
// program's volume change.
TEST_F(ApiProgramTest, AnotherProgramsChangeIsHeard) {
    PlugQ6();
    const std::uint32_t listener = Start(API_PROBE_NOTIFY, "device-listen");
    ASSERT_TRUE(RunUntilOutput(listener, "registered")) << OutputSoFar(listener);
    ProgramRun setter = RunProbe(API_PROBE_NOTIFY, "device-set-volume");
    EXPECT_EQ(setter.Lines(), (Lines{"volume 0x00000000"}));
    ProgramRun run = FinishScenario(listener);
    EXPECT_EQ(run.Lines(), (Lines{"registered 0x00000000", "wait 0", "queue 1 [3/36] end 0xEE000022"}));
}

}  // namespace
}  // namespace apitest
