// The user-mode path to nembraks's filters: a program on the machine (the
// probe of ks_user_probe.cpp, a real process through the Win32 stand-in and
// ksuser) lists the render interfaces, opens filters by their interface
// paths (the reference string picks the filter), asks properties into its
// own buffers, creates a pin with KsCreatePin, streams overlapped frames
// from VirtualAlloc memory, gets its event handle signalled by a volume
// change made through the API library, and closes the filter before the
// pin; a program that ends with a running pin leaves nothing open.
//
// The machine: nembra serving the Q6 with nembraks.sys loaded by path for
// its kernel-streaming child, and the API library on the programs' drive C:.
#include "api_program_fixture.h"

#include <simkernel.h>
#include <simregistry.h>

#include <ks.h>
#include <ksmedia.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

class KsUserPathTest : public apitest::ApiProgramTest {
protected:
    void SetUp() override {
        ApiProgramTest::SetUp();
        sim::DriverService ks;
        ks.name = u"nembraks";
        ks.imagePath = NEMBRAKS_IMAGE;
        ks.hardwareIds = {u"NEMBRA_ENUM\\VID_7A11&PID_0A26&KS"};
        machine_->InstallDriver(ks);
        usbsim::Port& port = PlugQ6();
        // The filters come from nembra's connect work item.
        machine_->Settle(simk::kTicksPerSecond / 10);
        for (sim::DeviceNode* n : machine_->Nodes()) {
            if (n->parent == NodeOf(port) && n->functionService == u"nembraks") child_ = n->pdo;
        }
        ASSERT_NE(child_, nullptr) << "nembraks on the kernel-streaming child";
    }

    // The enabled interfaces of a class on the child, as user mode names them.
    std::set<std::string> Paths(const GUID& category) const {
        std::set<std::string> out;
        for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
            if (r.pdo != child_ || !r.enabled || !IsEqualGUID(r.classGuid, category)) continue;
            std::u16string link = r.symbolicLink;
            if (link.rfind(u"\\??\\", 0) == 0) link = u"\\\\?\\" + link.substr(4);
            out.insert(simreg::ToUtf8(link));
        }
        return out;
    }

    std::vector<std::string> Scenario(const std::string& name) {
        return RunScenario(KS_USER_PROBE, name).Lines();
    }

    PDEVICE_OBJECT child_ = nullptr;
};

TEST_F(KsUserPathTest, SetupApiListsRenderInterfacesWhosePathsEndInTheReferenceString) {
    const std::set<std::string> expected = Paths(KSCATEGORY_RENDER);
    ASSERT_FALSE(expected.empty());
    std::set<std::string> listed;
    for (const std::string& line : Scenario("list")) listed.insert(line.substr(std::string("render ").size()));
    EXPECT_EQ(listed, expected);
    for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
        if (r.pdo != child_ || !IsEqualGUID(r.classGuid, KSCATEGORY_RENDER)) continue;
        SCOPED_TRACE(simreg::ToUtf8(r.symbolicLink));
        ASSERT_FALSE(r.referenceString.empty());
        const std::u16string tail = u"\\" + r.referenceString;
        EXPECT_TRUE(r.symbolicLink.size() > tail.size() &&
                    r.symbolicLink.compare(r.symbolicLink.size() - tail.size(), tail.size(), tail) == 0);
    }
}

// The render filter's streaming pin takes data in (KSPIN_DATAFLOW_IN 1), the
// capture filter's gives it out (2): each path reached its own filter.
TEST_F(KsUserPathTest, AnInterfacePathOpensTheFilterOfItsReferenceString) {
    EXPECT_EQ(Scenario("open"), (std::vector<std::string>{
                                    "open pcm_out flow error=0 bytes=4 value=1",
                                    "open pcm_in_ flow error=0 bytes=4 value=2",
                                    "open wrong reference failed error=2",
                                }));
}

TEST_F(KsUserPathTest, ProgramStreamsThroughAPinAndHearsTheVolumeNodesEvent) {
    const std::vector<std::string> lines = Scenario("render");
    ASSERT_GE(lines.size(), 3u);
    // The format's fields depend on the profile; its size does not.
    EXPECT_EQ(lines[2].substr(0, lines[2].find(" channels")), "intersection error=0 bytes=104 size=104");
    std::vector<std::string> rest = lines;
    rest.erase(rest.begin() + 2);
    EXPECT_EQ(rest, (std::vector<std::string>{
                        // Answers in the program's own (stack) buffers; the
                        // size query tells the size with ERROR_MORE_DATA.
                        "ctypes error=0 bytes=4 count=2",
                        "intersection size error=234 bytes=104",
                        "pin error=0",
                        "second pin error=1 handle=0",
                        "state 1 error=0",
                        "state 2 error=0",
                        // Still queued in PAUSE: nothing completes before RUN.
                        "queued pending=1",
                        "state 3 error=0",
                        // Completed while the machine's clock ran; DataUsed
                        // came back into the program's headers.
                        "write wait=0 ok=1 full=1",
                        "write wait=0 ok=1 full=1",
                        "write wait=0 ok=1 full=1",
                        "position error=0 frames=3 rest=0",
                        "outside ok=0 error=998",
                        "enable node=2 ok=1",
                        // No event until the volume changes; then one.
                        "volume set=0x00000000 before=258 after=0",
                        "disable ok=1",
                        "close filter ok=1",
                        "pin state error=0 state=3",
                        "stop error=0",
                        "close pin ok=1",
                    }));
    EXPECT_EQ(simk::OpenFileCount(child_), 0u);
}

// Capture frames go down with DataUsed 0: "full" shows the pin's count
// arrived in the program's memory when each request ended.
TEST_F(KsUserPathTest, CaptureFramesCompleteWithDataUsedInTheProgramsHeaders) {
    EXPECT_EQ(Scenario("capture"), (std::vector<std::string>{
                                       "pin error=0",
                                       "pause error=0",
                                       "run error=0",
                                       "read wait=0 ok=1 full=1",
                                       "read wait=0 ok=1 full=1",
                                       "stop error=0",
                                   }));
}

TEST_F(KsUserPathTest, ProcessExitClosesARunningPinAndItsFilter) {
    EXPECT_EQ(Scenario("abandon"), (std::vector<std::string>{"pin error=0", "run error=0"}));
    EXPECT_EQ(simk::OpenFileCount(child_), 0u);
    // The pin's one instance is free again.
    EXPECT_EQ(Scenario("abandon"), (std::vector<std::string>{"pin error=0", "run error=0"}));
    EXPECT_EQ(simk::OpenFileCount(child_), 0u);
}

}  // namespace
