// nembra's device interfaces from programs as real processes: SetupAPI
// enumeration of two plugged devices, open and the version handshake through
// overlapped DeviceIoControl, an unplugged device's handle and path, and a
// program killed with a handle open.
#include "device_harness.h"
#include "process_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace devtest {
namespace {

const std::u16string kQ6Instance = u"QA6-000123";
// The Q2 has no serial number: plugged second, the hub's id names port 2.
const std::u16string kQ2Instance = u"6&1A2B3C4D&0&2";
const std::u16string kAudioGuid = u"{5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3}";

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(static_cast<char>(c));
    return out;
}

class NembraIoTest : public DeviceMachineTest {
protected:
    void SetUp() override {
        DeviceMachineTest::SetUp();
        char pattern[] = "/tmp/win32_nembra_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        q6_ = LoadShippedProfile("quillon_q6_uac2_hs.json");
        q2_ = LoadShippedProfile("quillon_q2_uac1_fs.json");
        SetDeviceString(q6_, kQ6Instance, u"InterfaceGUID", kAudioGuid);
        SetDeviceString(q2_, kQ2Instance, u"InterfaceGUID", kAudioGuid);
        server_ = std::make_unique<sim::ProcessServer>();
    }
    void TearDown() override {
        server_.reset();
        DeviceMachineTest::TearDown();
        std::system(("rm -rf " + folder_).c_str());
    }
    std::uint32_t Run(const std::string& scenario, const std::string& tag) {
        sim::LaunchOptions options;
        options.arguments = {scenario, Narrow(kAudioGuid)};
        options.stdoutPath = folder_ + "/" + tag + ".out";
        std::string error;
        std::uint32_t id = server_->Launch(WIN32_DEVIO_PROBE, options, &error);
        EXPECT_NE(id, 0u) << error;
        return id;
    }
    std::string Output(const std::string& tag) { return ReadFile(folder_ + "/" + tag + ".out"); }
    // The enabled audio interface of the port as user mode names it.
    std::string UserPath(usbsim::Port& port) {
        for (const auto& r : InterfacesOf(port))
            if (r.enabled && simpnp::GuidText(r.classGuid) == u"{5a0b1c2d-3e4f-4a5b-8c6d-7e8f90a1b2c3}")
                return "\\\\?\\" + Narrow(r.symbolicLink.substr(4));
        return {};
    }

    simdev::Profile q6_, q2_;
    std::unique_ptr<sim::ProcessServer> server_;
    std::string folder_;
};

// Two devices in the order they were plugged, their paths, instance ids and
// distinct container ids; each opened and answering the handshake twice in
// a row (the event is reset at each issue). Unplugged meanwhile, the second
// device's open handle gets the driver's answer unchanged and its path 2
// (the link is disabled); the snapshot taken before still listed it, a new one does
// not, and the device goes once the program has closed its handle.
TEST_F(NembraIoTest, TwoDevicesEnumeratedOpenedAndOneUnplugged) {
    usbsim::Port& p6 = Plug(q6_);
    usbsim::Port& p2 = Plug(q2_);
    const std::string path6 = UserPath(p6), path2 = UserPath(p2);
    ASSERT_FALSE(path6.empty());
    ASSERT_FALSE(path2.empty());
    PDEVICE_OBJECT pdo2 = p2.Pdo();

    std::uint32_t id = Run("nembra", "nembra");
    EXPECT_FALSE(server_->Wait(id, 1000 * simk::kTicksPerMs));  // in its Sleep, both handles open
    EXPECT_EQ(simk::OpenFileCount(pdo2), 1u);
    Unplug(p2);
    EXPECT_TRUE(server_->Wait(id, 60 * simk::kTicksPerSecond));
    const sim::ProcessResult r = server_->Result(id);
    const std::string out = Output("nembra");
    EXPECT_EQ(r.exitCode, 0u) << out;

    std::istringstream lines(out);
    std::vector<std::string> l;
    for (std::string line; std::getline(lines, line);) l.push_back(line);
    ASSERT_EQ(l.size(), 13u) << out;
    EXPECT_EQ(l[0], "cbsize 1784");
    const std::string head6 = "device 0: USB\\VID_7A11&PID_0A26\\QA6-000123 {";
    const std::string head2 = "device 1: USB\\VID_7A11&PID_0A12\\6&1A2B3C4D&0&2 {";
    ASSERT_EQ(l[1].substr(0, head6.size()), head6) << out;
    ASSERT_EQ(l[2].substr(0, head2.size()), head2) << out;
    const std::string container6 = l[1].substr(head6.size() - 1, 38), container2 = l[2].substr(head2.size() - 1, 38);
    EXPECT_NE(container6, container2);
    EXPECT_EQ(l[1].substr(head6.size() + 38), path6);
    EXPECT_EQ(l[2].substr(head2.size() + 38), path2);
    EXPECT_EQ(l[3], "end 259");
    EXPECT_EQ(l[4], "handshake 0: 6.11 24");
    EXPECT_EQ(l[5], "again 0: 6.11 24");
    EXPECT_EQ(l[6], "handshake 1: 6.11 24");
    EXPECT_EQ(l[7], "again 1: 6.11 24");
    EXPECT_EQ(l[8], "after 0: 6.11 24");
    // Surprise-removed, with the REMOVE held back by this handle: the
    // driver's own answer (device not started) reaches the program as it is.
    EXPECT_EQ(l[9], "after 1: error 0xee000049");
    EXPECT_EQ(l[10], "reopen 0: 0");
    EXPECT_EQ(l[11], "reopen 1: 2");
    EXPECT_EQ(l[12], "devices now 1");
    machine_->WaitForPnpIdle();
    EXPECT_EQ(machine_->Node(pdo2), nullptr) << "the removal completes once the handle is closed";
}

// A program killed with a handle open: the machine closes it, nembra sees
// cleanup and close, and no file of the device stays open.
TEST_F(NembraIoTest, AProgramKilledWithAHandleOpenHasItClosed) {
    usbsim::Port& p6 = Plug(q6_);
    std::uint32_t id = Run("nembra-sleep", "sleep");
    EXPECT_FALSE(server_->Wait(id, 1000 * simk::kTicksPerMs));
    EXPECT_EQ(Output("sleep"), "handshake 0: 6.11 24\n");
    EXPECT_EQ(simk::OpenFileCount(p6.Pdo()), 1u);
    server_->Kill(id);
    EXPECT_EQ(simk::OpenFileCount(p6.Pdo()), 0u);
    // Still served: a new program opens it again.
    std::uint32_t again = Run("nembra-sleep", "again");
    EXPECT_FALSE(server_->Wait(again, 1000 * simk::kTicksPerMs));
    EXPECT_EQ(Output("again"), "handshake 0: 6.11 24\n");
    server_->Kill(again);
    EXPECT_EQ(simk::OpenFileCount(p6.Pdo()), 0u);
}

}  // namespace
}  // namespace devtest
