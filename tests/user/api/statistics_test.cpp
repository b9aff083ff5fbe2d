// Statistics and driver information end to end: a program on the simulated
// machine reads the driver's version, the summary of a streaming device's
// statistics (with scripted faults on its IN stream), the driver's record
// while the devices stream and after a reset, and extended information.
#include "api_program_fixture.h"

#include <simdevices/device_model.h>

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

constexpr std::uint8_t kQ6InEndpoint = 0x82;

class StatisticsTest : public ApiProgramTest {
protected:
    // The Q6 streams all the time (not only while a client plays), so its
    // counters move while the program runs.
    void PlugStreamingQ6() {
        SetDeviceDword(q6_, u"QA6-000123", u"Settings", u"DeviceStreamingMode", 2);
        PlugQ6();
        machine_->Settle(500 * simk::kTicksPerMs);
    }
};

TEST_F(StatisticsTest, DriverInfoGivesBothVersionsOnceEnumerated) {
    PlugQ6();
    ProgramRun run = RunScenario(API_PROBE_STATS, "driver-info");
    EXPECT_EQ(run.Lines(), (Lines{"null 0xEE000041", "before enumeration 0xEE000070 untouched 1",
                                  "enumerate 0x00000000", "info 0x00000000 {5, 16, 6, 11, 0, 0}"}));
}

TEST_F(StatisticsTest, DriverInfoWithoutAnyDeviceIsAnInvalidIndex) {
    ProgramRun run = RunScenario(API_PROBE_STATS, "driver-info");
    EXPECT_EQ(run.Lines(), (Lines{"null 0xEE000041", "before enumeration 0xEE000070 untouched 1",
                                  "enumerate 0x00000000", "info 0xEE000047 untouched 1"}));
}

// Two failed and two wrong-length packets on the IN stream show in the
// input block only; the Q6 has implicit feedback, so the feedback block
// stays empty. The read with the reset flag reports them, the next read
// starts from 0; the device's identity stays.
TEST_F(StatisticsTest, SummaryOfAStreamingDeviceAndItsReset) {
    PlugStreamingQ6();
    model_->ScriptInPackets(kQ6InEndpoint, {simdev::InPacket::Failed(USBD_STATUS_XACT_ERROR),
                                            simdev::InPacket::Clock(), simdev::InPacket::Failed(USBD_STATUS_CRC),
                                            simdev::InPacket::WithBytes(13), simdev::InPacket::Clock(),
                                            simdev::InPacket::WithBytes(7)});
    machine_->Settle(200 * simk::kTicksPerMs);
    ProgramRun run = RunScenario(API_PROBE_STATS, "summary");
    const std::string device = "device 1 0x00007A11 0x00000A26 0x00000100 QA6-000123";
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "open 0x00000000",
                                  // pointer, then handle, then size; a refused size leaves the bytes alone
                                  "null 0xEE000041", "bad handle 0xEE000048", "size 1363 0xEE000043 untouched 1",
                                  "size 1365 0xEE000043 untouched 1",
                                  // with the reset flag: what was counted
                                  "summary reset 7 0x00000000", device, "in 1 0 2 0 2 reserved-zero 1",
                                  "out 1 0 0 0 0 reserved-zero 1", "feedback 0 0 0 0 0 reserved-zero 1",
                                  "engine 0 clients 0 reserved-zero 1",
                                  // then from 0 again
                                  "summary reset 0 0x00000000", device, "in 1 0 0 0 0 reserved-zero 1",
                                  "out 1 0 0 0 0 reserved-zero 1", "feedback 0 0 0 0 0 reserved-zero 1",
                                  "engine 0 clients 0 reserved-zero 1"}));
}

TEST_F(StatisticsTest, DriverRecordMovesWhileStreamingAndRestartsAfterReset) {
    PlugStreamingQ6();
    ProgramRun run = RunScenario(API_PROBE_STATS, "driver-statistics");
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "open 0x00000000", "null 0xEE000041",
                                  "size 2720271 0xEE000043 untouched 1", "bad handle 0xEE000048",
                                  "reset bad handle 0xEE000048", "first 0x00000000", "devices 1", "second 0x00000000",
                                  "streaming 1 moved 1", "reset 0x00000000", "third 0x00000000", "restarted 1",
                                  "identity kept 0x00007A11"}));
}

// Request 0 is the sound device counts; numbers past 255 never reach the
// driver (256 would be the code after the family, 257 the ASIO open and
// 0xFFFFFF25 the DFU target selection): the byte count stays untouched.
TEST_F(StatisticsTest, ExtendedInfoSendsOnlyTheFamilysCodes) {
    PlugQ6();
    ProgramRun run = RunScenario(API_PROBE_STATS, "extended");
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "open 0x00000000", "n 0 0x00000000 bytes 8 counts 1 1",
                                  "n 0 without bytes 0x00000000", "n 0x00000100 0xEE000041 bytes 0xFFFFFFFF",
                                  "n 0x00000101 0xEE000041 bytes 0xFFFFFFFF",
                                  "n 0xFFFFFF25 0xEE000041 bytes 0xFFFFFFFF",
                                  "n 0xFFFFFFFF 0xEE000041 bytes 0xFFFFFFFF", "n 14 0xEE000030 bytes 0",
                                  "bad handle 0xEE000048 bytes 0xFFFFFFFF"}));
}

}  // namespace
}  // namespace apitest
