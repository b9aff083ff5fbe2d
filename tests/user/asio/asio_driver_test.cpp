// The ASIO driver object end to end: a scripted host program with the
// driver object linked in (asio_probe.cpp) runs on a machine with nembra
// and a plugged Q6 whose driver serves ASIO instance 0, with a "custom.ini"
// naming the instances' CLSIDs.
#include <xstatus.h>

#include <algorithm>

#include "api_program_fixture.h"
#include "ioctl_recorder.h"

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

constexpr char kClsid0[] = "{11111111-2222-3333-4444-555555555555}";
constexpr char kFloatClsid0[] = "{11111111-2222-3333-4444-666666666666}";
constexpr char kClsid1[] = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
constexpr char kUnknownClsid[] = "{99999999-9999-9999-9999-999999999999}";

class AsioDriverTest : public ApiProgramTest {
protected:
    void SetUp() override {
        ApiProgramTest::SetUp();
        WriteCustomIni(DefaultCustomIni() + "[ASIO]\r\nAsioDriverGUID=" + kClsid0 +
                       "\r\nAsioDisplayName=Quillon ASIO driver with a long display name\r\n"
                       "AsioDriverGUIDFloat=" +
                       kFloatClsid0 + "\r\nAsioDisplayNameFloat=Quillon ASIO float\r\n" + panel_ + "[ASIO1]\r\nAsioDriverGUID=" +
                       kClsid1 + "\r\nAsioDisplayName=Quillon ASIO 2\r\n");
    }

    // Runs the host with these steps and returns its lines; a failing exit
    // code names the calling line.
    ProgramRun Host(const std::vector<std::string>& steps,
                    std::source_location where = std::source_location::current()) {
        std::vector<std::string> rest(steps.begin() + 1, steps.end());
        return RunScenario(ASIO_PROBE, steps.front(), rest, true, where);
    }

    static bool Has(const ProgramRun& run, const std::string& line) {
        const Lines lines = run.Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static std::string Find(const ProgramRun& run, const std::string& prefix) {
        for (const std::string& line : run.Lines())
            if (line.rfind(prefix, 0) == 0) return line;
        return "";
    }

    std::string panel_;
};

// Codes of the requests in order, without the interface version handshake.
std::vector<std::uint32_t> Codes(const std::vector<IoctlRecorder::Request>& requests) {
    std::vector<std::uint32_t> codes;
    for (const auto& r : requests) codes.push_back(r.code);
    return codes;
}

TEST_F(AsioDriverTest, InitBindsTheInstanceAndAsksInOrder) {
    usbsim::Port& q6 = PlugQ6();
    IoctlRecorder recorder(DeviceOf(q6));
    ProgramRun run = Host({"new", kClsid0, "version", "init", "version", "name", "init"});
    EXPECT_EQ(run.Lines(), (Lines{"new 0x00000000", "version 1547", "init 1 \"\"", "version 1547",
                                  "name \"Quillon ASIO driver with a long\"", "init 1 \"\"", "objects 0"}));
    std::vector<IoctlRecorder::Request> requests = recorder.Take();
    std::vector<std::uint32_t> codes = Codes(requests);
    // The device search asks the instance index, then init goes on in its order.
    ASSERT_GE(codes.size(), 7u);
    auto at = std::find(codes.begin(), codes.end(), IOCTL_NEMBRA_GET_DEVICE_PROPERTIES);
    ASSERT_NE(at, codes.end());
    std::vector<std::uint32_t> expected{IOCTL_NEMBRA_GET_DEVICE_PROPERTIES, IOCTL_NEMBRA_ASIO_OPEN,
                                        IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS, IOCTL_NEMBRA_ASIO_GET_STATE,
                                        IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at)) << run.out;
    // Before it: the instance index of the device, once (one search for two inits).
    EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_GET_INSTANCE_INDEX), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_OPEN), 1);
    for (const auto& r : requests) {
        if (r.code == IOCTL_NEMBRA_ASIO_OPEN) {
            EXPECT_EQ(r.input, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
        }
        if (r.code == IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS) {
            EXPECT_EQ(r.input.size(), 32u);
        }
    }
    // After the list, one descriptor per channel.
    EXPECT_GT(std::count(codes.begin(), codes.end(), IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR), 0);
}

}  // namespace
}  // namespace apitest
