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
    ProgramRun run = RunScenario(API_PROBE_CORE, "enumerate-open-close");
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "count 2", "open 0 0x00000000 0x00010000",
                                  "close 0 0x00000000", "open 1 0x00000000 0x00020000", "close 1 0x00000000"}))
        << run.err;
}

// Handles: the first is generation 1 in slot 0; a closed handle and 0 are
// refused; the freed slot comes back a generation on; a second open of the
// same device gets a handle of its own, and each closes on its own.
TEST_F(ApiProgramTest, HandlesAreRefusedOnceClosedAndSlotsComeBackAGenerationOn) {
    PlugQ6();
    ProgramRun run = RunScenario(API_PROBE_CORE, "handles");
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "open 0x00000000 0x00010000", "close 0x00000000",
                                  "open 0x00000000 0x00020000", "close old 0xEE000048", "close zero 0xEE000048",
                                  "open same 0x00000000 0x00030001", "close 0x00000000", "close other 0x00000000"}));
}

// A new enumeration closes every open device and invalidates its handle.
TEST_F(ApiProgramTest, EnumeratingAgainClosesEveryDeviceAndInvalidatesItsHandle) {
    FakeNembra& fake = AddFake();
    ProgramRun run = RunScenario(API_PROBE_CORE, "enumerate-again");
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "open 0x00000000 0x00010000", "enumerate 0x00000000",
                                  "close old 0xEE000048", "open 0x00000000 0x00020000", "close 0x00000000"}));
    // The first device was closed by the enumeration, before the next open.
    EXPECT_EQ(fake.log, (Lines{"create", "ioctl 0x80882004", "close", "create", "ioctl 0x80882004", "close"}));
}

TEST_F(ApiProgramTest, ApiVersionAndItsCheck) {
    ProgramRun run = RunScenario(API_PROBE_CORE, "versions");
    EXPECT_EQ(run.Lines(), (Lines{"version 0x00050010", "check 5.15 1", "check 5.16 1", "check 5.17 0", "check 4.0 0",
                                  "check 6.0 0", "check 5.0 1", "check 5.4294967295 0"}));
}

TEST_F(ApiProgramTest, OpensBeforeAnyEnumerationAreRefusedWithTheHandleZeroed) {
    PlugQ6();
    ProgramRun run = RunScenario(API_PROBE_CORE, "not-enumerated");
    EXPECT_EQ(run.Lines(), (Lines{"count 0", "open 0xEE000070 0x00000000", "by id 0xEE000070 0x00000000",
                                  "null out 0xEE000041", "null id 0xEE000041"}));
}

// Enumeration results: the configuration's failures come back unchanged and
// leave the library not enumerated; a class without a present interface is
// an empty list; a position equal to the count is refused.
TEST_F(ApiProgramTest, EnumerationResults) {
    PlugQ6();
    struct Row {
        const char* name;
        std::string ini;  // empty: no custom.ini
        const char* position;
        Lines lines;
    } rows[] = {
        {"no custom.ini", "", "0", {"enumerate 0xEE001006", "count 0", "open 0xEE000070 0x00000000"}},
        {"no InterfaceGUID", "[DriverInterface]\nOther=1\n", "0",
         {"enumerate 0xEE000081", "count 0", "open 0xEE000070 0x00000000"}},
        {"GUID without braces", "[DriverInterface]\nInterfaceGUID=6A8A01C2-7038-4687-91DA-FD5C6E35312C\n", "0",
         {"enumerate 0xEE000051", "count 0", "open 0xEE000070 0x00000000"}},
        {"a class with no interface", "[DriverInterface]\nInterfaceGUID={00000000-1111-2222-3333-444444444444}\n", "0",
         {"enumerate 0x00000000", "count 0", "open 0xEE000047 0x00000000"}},
        {"position equal to the count", DefaultCustomIni(), "count",
         {"enumerate 0x00000000", "count 1", "open 0xEE000047 0x00000000"}},
        {"quoted GUID, other letter case", std::string("[driverinterface]\ninterfaceguid=\"") + kInterfaceGuid + "\"\n", "0",
         {"enumerate 0x00000000", "count 1", "open 0x00000000 0x00010000"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.ini.empty())
            RemoveCustomIni();
        else
            WriteCustomIni(row.ini);
        ProgramRun run = RunScenario(API_PROBE_CORE, "open-index", {row.position});
        EXPECT_EQ(run.Lines(), row.lines);
    }
}

// The version handshake decides the open: any answer but 6.11 is refused
// and leaves no file open; a failure the driver completes the handshake
// with reaches the caller unchanged (XSTATUS codes, a kernel status with
// the customer bit, and a removal's STATUS_DELETE_PENDING as Win32 5).
TEST_F(ApiProgramTest, HandshakeDecidesTheOpenAndItsFailuresPassUnchanged) {
    FakeNembra& fake = AddFake();
    struct Row {
        const char* name;
        ULONG major, minor;
        NTSTATUS status;
        const char* open;
        int openFiles;
    } rows[] = {
        {"6.11", 6, 11, STATUS_SUCCESS, "open 0x00000000 0x00010000", 1},
        {"6.10", 6, 10, STATUS_SUCCESS, "open 0xEE000060 0x00000000", 0},
        {"7.11", 7, 11, STATUS_SUCCESS, "open 0xEE000060 0x00000000", 0},
        {"device not started", 6, 11, static_cast<NTSTATUS>(0xEE000049), "open 0xEE000049 0x00000000", 0},
        {"kernel status passed on", 6, 11, static_cast<NTSTATUS>(0xE000000D), "open 0xE000000D 0x00000000", 0},
        {"remove lock failed", 6, 11, STATUS_DELETE_PENDING, "open 0x00000005 0x00000000", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fake.versionMajor = row.major;
        fake.versionMinor = row.minor;
        fake.handshakeStatus = row.status;
        std::uint32_t id = Start(API_PROBE_CORE, "open-index", {"0"});
        EXPECT_FALSE(server_->Wait(id, 500 * simk::kTicksPerMs)) << "the program sleeps after the open";
        EXPECT_EQ(fake.openFiles, row.openFiles);
        ProgramRun run = FinishScenario(id);
        EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "count 1", row.open}));
    }
}

// An interface that went away between the enumeration and the open.
TEST_F(ApiProgramTest, AnInterfaceGoneSinceTheEnumerationIsNotAvailable) {
    usbsim::Port& port = PlugQ6();
    std::uint32_t id = Start(API_PROBE_CORE, "open-after-wait");
    EXPECT_FALSE(server_->Wait(id, 500 * simk::kTicksPerMs));
    Unplug(port);
    ProgramRun run = FinishScenario(id);
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000 count 1", "open 0xEE000035 0x00000000"}));
}

// Channel id strings name the device by the instance id after the first
// "#", whatever stands before it, without regard to ASCII letter case.
TEST_F(ApiProgramTest, OpensByTheInstanceIdOfAChannelIdString) {
    PlugQ6();
    struct Row {
        std::string id;
        Lines lines;
    } rows[] = {
        {std::string("chan_i_0001#") + kQ6InstanceId, {"open 0x00000000 0x00010000", "close 0x00000000"}},
        {"chan_o_0003#usb\\vid_7a11&pid_0a26\\qa6-000123", {"open 0x00000000 0x00010000", "close 0x00000000"}},
        {std::string("anything at all#") + kQ6InstanceId, {"open 0x00000000 0x00010000", "close 0x00000000"}},
        {std::string("chan_i_0001") + kQ6InstanceId, {"open 0xEE000041 0x00000000"}},
        {std::string("chan_i_0001#") + kQ2InstanceId, {"open 0xEE000081 0x00000000"}},
        {std::string("chan_i_0001#") + kQ6InstanceId + "#", {"open 0xEE000081 0x00000000"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        ProgramRun run = RunScenario(API_PROBE_CORE, "by-channel-id", {row.id});
        Lines expected{"enumerate 0x00000000"};
        expected.insert(expected.end(), row.lines.begin(), row.lines.end());
        EXPECT_EQ(run.Lines(), expected);
    }
}

// FreeLibrary with a device open returns at once, closes the device and
// never trips the loader-lock detector; loaded again, the library starts
// from nothing.
TEST_F(ApiProgramTest, FreeLibraryClosesOpenDevicesAndReturnsAtOnce) {
    usbsim::Port& port = PlugQ6();
    std::uint32_t id = Start(API_PROBE_CORE, "unload");
    EXPECT_FALSE(server_->Wait(id, 500 * simk::kTicksPerMs));
    EXPECT_EQ(simk::OpenFileCount(port.Pdo()), 0u) << "the unload closed the device";
    ProgramRun run = FinishScenario(id);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "open 0x00000000", "freed 1 in 0 ms", "reload 1", "count 0"}));
}

// The per-device pattern of the exports: the handle is checked, then the
// open device; the driver's answer comes back unchanged, also its
// "not started" for a device unplugged behind an open handle.
TEST_F(ApiProgramTest, PerDeviceExportsCheckHandleAndOpenDeviceAndPassTheAnswerOn) {
    usbsim::Port& port = PlugQ6();
    std::uint32_t id = Start(API_PROBE_HELPERS, "per-device");
    EXPECT_FALSE(server_->Wait(id, 500 * simk::kTicksPerMs));
    Unplug(port);
    ProgramRun run = FinishScenario(id);
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "open 0x00000000", "request 0x00000000",
                                  "bad handle 0xEE000048", "after wait 0xEE000049", "closed 0xEE000033"}));
}

// The driver-wide pattern: not before an enumeration, a device of its own
// on position 0 for the call, and none in an empty list.
TEST_F(ApiProgramTest, DriverWideExportsOpenPositionZeroForTheCall) {
    usbsim::Port& port = PlugQ6();
    std::uint32_t id = Start(API_PROBE_HELPERS, "driver-wide");
    EXPECT_FALSE(server_->Wait(id, 500 * simk::kTicksPerMs));
    EXPECT_EQ(simk::OpenFileCount(port.Pdo()), 0u) << "the call's device is closed after it";
    Unplug(port);
    ProgramRun run = FinishScenario(id);
    EXPECT_EQ(run.Lines(), (Lines{"not enumerated 0xEE000070", "enumerate 0x00000000", "request 0x00000000",
                                  "enumerate 0x00000000", "empty 0xEE000047", "handles 0"}));
}

// A process that exits with a device open and the library loaded ends
// cleanly: no stand-in failure, its own exit code.
TEST_F(ApiProgramTest, AProcessExitsWithADeviceOpen) {
    usbsim::Port& port = PlugQ6();
    ProgramRun run = RunProbe(API_PROBE_CORE, "exit-with-device-open");
    EXPECT_EQ(run.exitCode, 7u) << run.out << run.err;
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "open 0x00000000"}));
    EXPECT_EQ(simk::OpenFileCount(port.Pdo()), 0u);
}

// The channel id string: the driver's id, then the device's instance id;
// a buffer without room for the terminator is too small and left alone.
TEST_F(ApiProgramTest, ChannelIdStringOfAnOpenDevice) {
    PlugQ6();
    ProgramRun run = RunScenario(API_PROBE_HELPERS, "channel-id");
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "open 0x00000000",
                                  std::string("id 0x00000000 chan_i_0001#") + kQ6InstanceId, "exact 0xEE000074 x",
                                  "one more 0x00000000 0", "closed 0xEE000034 0xEE000033"}));
}

}  // namespace
}  // namespace apitest
