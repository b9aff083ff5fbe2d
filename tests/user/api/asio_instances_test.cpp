// ASIO instances end to end: the instances of "custom.ini" as a program
// lists them, and the driver's state of an instance read and changed
// through the driver-wide and the per-device functions.
#include "api_program_fixture.h"

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

constexpr char kAsioGuid0[] = "{11111111-2222-3333-4444-555555555555}";
constexpr char kAsioGuid1[] = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

std::string AsioSection(const std::string& name, const std::string& guid, const std::string& display,
                        const std::string& more = "") {
    return "[" + name + "]\r\nAsioDriverGUID=" + guid + "\r\nAsioDisplayName=" + display + "\r\n" + more;
}

class AsioInstancesTest : public ApiProgramTest {};

// ASIO, ASIO1 and ASIO3: the list stops at the gap, so two instances; the
// second is hidden. The details are zeroed past the name, and one past the
// end is an invalid index.
TEST_F(AsioInstancesTest, ListsTheConfiguredInstancesUpToTheFirstGap) {
    const std::string quotedGuid1 = std::string(1, '"').append(kAsioGuid1).append(1, '"');
    WriteCustomIni(DefaultCustomIni() + AsioSection("ASIO", kAsioGuid0, "Quillon ASIO") +
                   AsioSection("ASIO1", quotedGuid1, "Quillon ASIO 2", "AsioHide=on\r\n") +
                   AsioSection("ASIO3", kAsioGuid0, "Never listed"));
    ProgramRun run = RunScenario(API_PROBE_ASIO, "instances");
    EXPECT_EQ(run.Lines(),
              (Lines{"count null 0xEE000041", "count 0x00000000 0x00000002", "details null 0xEE000041",
                     std::string("details 0 0x00000000 number 0 name \"Quillon ASIO\" clsid ") + kAsioGuid0 +
                         " flags 0 zeroed 1",
                     std::string("details 1 0x00000000 number 1 name \"Quillon ASIO 2\" clsid ") + kAsioGuid1 +
                         " flags 1 zeroed 1",
                     "details 2 0xEE000047"}));
}

// A configuration the reader refuses is the export's result.
TEST_F(AsioInstancesTest, ConfigurationFailureIsReturned) {
    RemoveCustomIni();
    ProgramRun run = RunScenario(API_PROBE_ASIO, "instances");
    EXPECT_EQ(run.Lines(), (Lines{"count null 0xEE000041", "count 0xEE001006 0xFFFFFFFF", "details null 0xEE000041",
                                  "details 0 0xEE001006"}));
}

TEST_F(AsioInstancesTest, DriverWideFunctionsNeedAnEnumeration) {
    PlugQ6();
    ProgramRun run = RunScenario(API_PROBE_ASIO, "not-enumerated");
    EXPECT_EQ(run.Lines(), (Lines{"info 0xEE000070", "info null 0xEE000041", "buffer size 0xEE000070",
                                  "clear 0xEE000070"}));
}

// The Q6, plugged first, serves instance 0 (preferred size 512 at 48 kHz,
// safe mode on); the Q2 serves none. A buffer size set with safe mode
// shows in the instance's info with the safe-mode option, one set without
// it clears the option; the driver's refusals
// (rate 0, unknown instances, an instance without device) come back as
// they are.
TEST_F(AsioInstancesTest, RelationInfoBufferSizeAndPreferredDevice) {
    PlugQ6();
    PlugQ2();
    ProgramRun run = RunScenario(API_PROBE_ASIO, "devices");
    EXPECT_EQ(run.Lines(),
              (Lines{"enumerate 0x00000000", "open 0 0x00000000", "open 1 0x00000000", "relation null 0xEE000041",
                     "allowed null 0xEE000041", "relation bad handle 0xEE000048", "relation 0 0x00000000 0x00000000",
                     "allowed 0 0x00000000 0x00000001", "relation 1 0x00000000 0xFFFFFFFF",
                     "allowed 1 0x00000000 0x00000001", "info 0 0x00000000 rate 48000 preferred 512 options 0x00010000 sizes 9",
                     "size 256 safe 0x00000000", "info 0 0x00000000 rate 48000 preferred 256 options 0x00010000 sizes 9",
                     "size 512 0x00000000", "info 0 0x00000000 rate 48000 preferred 512 options 0x00000000 sizes 9",
                     "size rate 0 0xEE000041", "info 1 0xEE000041 first word 0xCDCDCDCD", "prefer 0x00000000",
                     "prefer unknown 0xEE000041", "prefer bad handle 0xEE000048", "clear 0x00000000",
                     "clear unknown 0xEE000041"}));
}

}  // namespace
}  // namespace apitest
