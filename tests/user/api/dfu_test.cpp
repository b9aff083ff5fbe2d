// The firmware update end to end: programs load an image and download it
// into the simulated unit (which leaves run mode, comes back in DFU mode,
// takes the blocks, verifies and manifests the image and comes back in run
// mode with its new version), read a target back, restore the factory
// image, and meet every way a run can fail, each ending in state 6 with its
// status and leaving nothing behind that would stop the next run.
#include "api_program_fixture.h"

#include "simdevices/dfu.h"

#include <nembra_ioctl.h>

#include <cstdio>
#include <fstream>
#include <functional>

namespace apitest {
namespace {

using Lines = std::vector<std::string>;
using simdev::Bytes;

constexpr std::uint16_t kNewVersion = 0x0203;
constexpr std::uint16_t kVendorId = 0x7A11;
constexpr std::uint16_t kRunProductId = 0x0A26;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A firmware image of `size` bytes with its DFU suffix (ids of the unit,
// version kNewVersion).
Bytes FirmwareImage(std::size_t size) {
    Bytes firmware(size - 16);
    for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return simdev::WithDfuSuffix(firmware, kNewVersion, kRunProductId, kVendorId);
}

std::uint32_t Fnv(const Bytes& bytes) {
    std::uint32_t h = 2166136261u;
    for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
}

std::string HexText(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

class DfuTest : public ApiProgramTest {
protected:
    void SetUp() override {
        ApiProgramTest::SetUp();
        // nembra serves the unit in DFU mode as well, as its installation says.
        sim::DriverService service;
        service.name = u"nembra";
        service.entry = devtest::TestNembraDriverEntry;
        service.hardwareIds = {u"USB\\VID_7A11&PID_0A26", u"USB\\VID_7A11&PID_0A12", u"USB\\VID_7A11&PID_0A2F"};
        machine_->InstallDriver(service);
    }

    // Plugs the Q6 of a profile with its DFU behaviour adjusted; both its
    // device keys name the interface class.
    usbsim::Port& PlugUnit(const std::string& profile = "quillon_q6_uac2_hs.json",
                           const std::function<void(simdev::DfuBehaviour&)>& adjust = {}) {
        q6_ = devtest::LoadShippedProfile(profile);
        if (adjust) adjust(*q6_.behaviour.dfu);
        simdev::Profile dfuMode = q6_;
        dfuMode.device[10] = static_cast<std::uint8_t>(q6_.behaviour.dfu->productId);
        dfuMode.device[11] = static_cast<std::uint8_t>(q6_.behaviour.dfu->productId >> 8);
        SetDeviceString(dfuMode, Wide(kQ6Instance), u"InterfaceGUID", Wide(kInterfaceGuid));
        usbsim::Port& port = PlugQ6();
        originalVersion_ = Dfu().Version();
        return port;
    }

    void WriteFile(const std::string& name, const Bytes& bytes) {
        std::ofstream f(Folder() + "/" + name, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    simdev::DfuFunction& Dfu() { return *model_->Dfu(); }

    // The DFU class requests the unit saw (setup and data), in order.
    std::vector<simdev::LogEntry> DfuRequests() {
        std::vector<simdev::LogEntry> requests;
        for (const simdev::LogEntry& e : model_->ControlLog())
            // The DFU interface is 4 in run mode and 0 in DFU mode; audio class
            // requests name an entity in the upper byte of wIndex.
            if ((e.setup.bmRequestType == 0x21 || e.setup.bmRequestType == 0xA1) &&
                (e.setup.wIndex == 0 || e.setup.wIndex == 4))
                requests.push_back(e);
        return requests;
    }
    std::size_t CountRequests(std::uint8_t bmRequestType, std::uint8_t bRequest) {
        std::size_t n = 0;
        for (const simdev::LogEntry& e : DfuRequests())
            if (e.setup.bmRequestType == bmRequestType && e.setup.bRequest == bRequest) ++n;
        return n;
    }

    std::uint16_t originalVersion_ = 0;
};

// ---------------------------------------------------------------------------
// Images and the checks before a run

TEST_F(DfuTest, ImageFunctionsAndTheChecksBeforeARun) {
    PlugUnit();
    WriteFile("empty.bin", {});
    WriteFile("image.bin", Bytes(300, 0xA5));
    ProgramRun run = RunProbe(API_PROBE_DFU, "images");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.Lines(), (Lines{"start before any enumeration 0xEE000052",
                                  "buffer null 0xEE000041",
                                  "buffer empty 0xEE000041",
                                  "file null 0xEE000041",
                                  "file empty name 0xEE000041",
                                  "file missing 0xEE000090",
                                  "file empty 0xEE000054",
                                  "size none 0xEE000034",
                                  "size null 0xEE000041",
                                  "buffer 0x00000000",
                                  "size 0x00000000 10",
                                  "file 0x00000000",
                                  "size 0x00000000 300",
                                  "uploaded size 0xEE000034",
                                  "image none 0xEE000081",
                                  "image null 0xEE000041",
                                  "image size null 0xEE000041",
                                  "unload 0x00000000",
                                  "size after unload 0xEE000034",
                                  "enumerate 0x00000000",
                                  "download without image 0xEE001007",
                                  "download target 256 0xEE000041",
                                  "upload target 256 0xEE000041",
                                  "upload index 1 0xEE000047",
                                  "status null 0xEE000041",
                                  "status 0x00000000 0 0x00000000 0/0",
                                  "end 0x00000000"}));
    EXPECT_TRUE(DfuRequests().empty()) << "no check reached the device";
    EXPECT_FALSE(Dfu().InDfuMode());
}

// ---------------------------------------------------------------------------
// Download, upload and revert on the standard and the vendor-request unit

class DfuRunTest : public DfuTest, public ::testing::WithParamInterface<const char*> {
protected:
    bool Vendor() const { return std::string(GetParam()).find("dfu10") != std::string::npos; }
};

// A 10000-byte image in blocks of the unit's wTransferSize (1024): nine
// full blocks, one of 784 bytes, then the zero-length block numbered 10;
// the states go 1 to 5 and the unit runs the new image afterwards.
TEST_P(DfuRunTest, DownloadEntersDfuModeTransfersAndReturnsWithTheNewVersion) {
    PlugUnit(GetParam());
    const Bytes image = FirmwareImage(10000);
    WriteFile("fw.bin", image);
    ProgramRun run = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0x20", "fw.bin"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "load 0x00000000", "start 0x00000000",
                                  "second start 0xEE000032", "image during run 0xEE000032", "states 1 2 3 4 5",
                                  "progress grows", "ended 5 0x00000000 10000/10000", "end 0x00000000",
                                  "after end 0 0x00000000 0/0"}));
    EXPECT_FALSE(Dfu().InDfuMode());
    EXPECT_EQ(Dfu().Version(), kNewVersion);
    EXPECT_EQ(Dfu().Image(0), image);

    std::vector<std::pair<std::uint16_t, std::size_t>> blocks;
    for (const simdev::LogEntry& e : DfuRequests())
        if (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 1) blocks.emplace_back(e.setup.wValue, e.data.size());
    std::vector<std::pair<std::uint16_t, std::size_t>> expected;
    for (std::uint16_t i = 0; i < 9; ++i) expected.emplace_back(i, 1024);
    expected.emplace_back(9, 784);
    expected.emplace_back(10, 0);
    EXPECT_EQ(blocks, expected);
    // The way into and out of DFU mode is the unit's own.
    if (Vendor()) {
        EXPECT_EQ(CountRequests(0x21, 0xF2), 1u);
        EXPECT_EQ(CountRequests(0x21, 0xF4), 1u);
        EXPECT_EQ(CountRequests(0x21, 0xF3), 1u);
        EXPECT_EQ(CountRequests(0x21, 0x00), 0u);
    } else {
        EXPECT_EQ(CountRequests(0x21, 0x00), 2u) << "DFU_DETACH into and out of DFU mode";
        EXPECT_EQ(CountRequests(0x21, 0xF2), 0u);
    }
}

// An upload reads target 0 back (the factory image, 2016 bytes: one full
// block and a short one); the image is the program's until the run ends.
TEST_P(DfuRunTest, UploadReadsTheTargetBack) {
    PlugUnit(GetParam());
    const Bytes factory = Dfu().Image(0);
    ASSERT_EQ(factory.size(), 2016u);
    ProgramRun run = RunProbe(API_PROBE_DFU, "run", {"upload", "0", "0x20"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    // No image is loaded: the run's total stays 0 while the bytes read count.
    EXPECT_EQ(run.Lines(),
              (Lines{"enumerate 0x00000000", "start 0x00000000", "second start 0xEE000032",
                     "image during run 0xEE000032", "states 1 2 3 4 5", "progress grows",
                     "ended 5 0x00000000 2016/0", "uploaded size 0x00000000 2016", "image too small 0xEE000074",
                     "image 0x00000000 2016 " + HexText(Fnv(factory)), "end 0x00000000",
                     "after end 0 0x00000000 0/0", "image after end 0xEE000081"}));
    EXPECT_FALSE(Dfu().InDfuMode());
    EXPECT_EQ(Dfu().Image(0), factory) << "an upload changes nothing";
    EXPECT_EQ(CountRequests(0xA1, 2), 2u);
}

// After a download, reverting brings the factory image and version back.
TEST_P(DfuRunTest, RevertRestoresTheFactoryImage) {
    PlugUnit(GetParam());
    WriteFile("fw.bin", FirmwareImage(3000));
    ProgramRun download = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0x20", "fw.bin"});
    ASSERT_EQ(download.exitCode, 0u) << download.out << download.err;
    ASSERT_EQ(Dfu().Version(), kNewVersion);
    model_->ClearLog();
    ProgramRun run = RunProbe(API_PROBE_DFU, "run", {"revert", "0", "0x20"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "start 0x00000000", "second start 0xEE000032",
                                  "image during run 0xEE000032", "states 1 2 3 4 5", "progress grows",
                                  "ended 5 0x00000000 0/0", "end 0x00000000", "after end 0 0x00000000 0/0"}));
    EXPECT_FALSE(Dfu().InDfuMode());
    EXPECT_EQ(Dfu().Image(0), Dfu().FactoryImage());
    EXPECT_EQ(Dfu().Version(), originalVersion_);
    EXPECT_EQ(CountRequests(0x21, 0xF1), 1u);
    EXPECT_EQ(CountRequests(0x21, 1), 0u) << "no block was sent";
}

INSTANTIATE_TEST_SUITE_P(Units, DfuRunTest,
                         ::testing::Values("quillon_q6_uac2_hs.json", "quillon_q6_dfu10_uac2_hs.json"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).find("dfu10") != std::string::npos ? "Vendor"
                                                                                               : "Standard";
                         });

// Flag 0x10: the run ends after the transfer with the unit left in DFU
// mode; the next run finds it there and skips the mode switch.
TEST_F(DfuTest, StayingInDfuModeAndStartingFromIt) {
    PlugUnit();
    WriteFile("fw.bin", FirmwareImage(2500));
    ProgramRun stay = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0x10", "fw.bin"});
    EXPECT_EQ(stay.exitCode, 0u) << stay.out << stay.err;
    ASSERT_GE(stay.Lines().size(), 8u) << stay.out;
    EXPECT_EQ(stay.Lines()[5], "states 1 2 3 5");
    EXPECT_EQ(stay.Lines()[7], "ended 5 0x00000000 2500/2500");
    EXPECT_TRUE(Dfu().InDfuMode());

    ProgramRun back = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0x20", "fw.bin"});
    EXPECT_EQ(back.exitCode, 0u) << back.out << back.err;
    ASSERT_GE(back.Lines().size(), 8u) << back.out;
    EXPECT_EQ(back.Lines()[5], "states 1 3 4 5");
    EXPECT_EQ(back.Lines()[7], "ended 5 0x00000000 2500/2500");
    EXPECT_FALSE(Dfu().InDfuMode());
    EXPECT_EQ(Dfu().Version(), kNewVersion);
}

// The DFU-mode functional descriptor rules the blocks and the end of the
// download: blocks of wTransferSize up to 4096 bytes; a unit that is not
// manifestation tolerant is done once it reports dfuMANIFEST.
struct DescriptorCase {
    const char* name;
    std::uint16_t transferSize;
    std::uint8_t attributes;
    std::size_t statusAfterLastBlock;  // DFU_GETSTATUS after the zero-length block
};

class DfuDescriptorTest : public DfuTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DfuDescriptorTest, BlocksAndManifestationFollowTheFunctionalDescriptor) {
    const DescriptorCase& c = GetParam();
    PlugUnit("quillon_q6_uac2_hs.json", [&](simdev::DfuBehaviour& b) {
        b.functionalDescriptor = Bytes{0x09, 0x21, c.attributes, 0xE8, 0x03, static_cast<std::uint8_t>(c.transferSize),
                                       static_cast<std::uint8_t>(c.transferSize >> 8), 0x10, 0x01};
    });
    WriteFile("fw.bin", FirmwareImage(10000));
    ProgramRun run = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0x20", "fw.bin"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    ASSERT_GE(run.Lines().size(), 8u) << run.out;
    EXPECT_EQ(run.Lines()[5], "states 1 2 3 4 5");
    EXPECT_EQ(run.Lines()[7], "ended 5 0x00000000 10000/10000");
    std::vector<std::pair<std::uint16_t, std::size_t>> blocks;
    std::size_t statusAfterLast = 0;
    for (const simdev::LogEntry& e : DfuRequests()) {
        if (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 1) {
            blocks.emplace_back(e.setup.wValue, e.data.size());
            statusAfterLast = 0;
        } else if (e.setup.bmRequestType == 0xA1 && e.setup.bRequest == 3) {
            ++statusAfterLast;
        }
    }
    EXPECT_EQ(blocks, (std::vector<std::pair<std::uint16_t, std::size_t>>{{0, 4096}, {1, 4096}, {2, 1808}, {3, 0}}));
    EXPECT_EQ(statusAfterLast, c.statusAfterLastBlock);
    EXPECT_EQ(Dfu().Version(), kNewVersion);
    EXPECT_FALSE(Dfu().InDfuMode());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DfuDescriptorTest,
                         ::testing::Values(DescriptorCase{"TransferSize4096", 4096, 0x0F, 2},
                                           DescriptorCase{"TransferSize8192CutTo4096", 8192, 0x0F, 2},
                                           DescriptorCase{"NotManifestationTolerant", 4096, 0x0B, 1}),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// An upload takes at most 1 MiB: an image of exactly that size fits (the
// block after it comes back empty); one byte more is refused with a
// DFU_ABORT to the unit. A unit with nothing to send uploads an image of
// size 0.
struct UploadCase {
    const char* name;
    std::size_t imageSize;
    const char* ended;
    std::size_t aborts;
};

class DfuUploadSizeTest : public DfuTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(DfuUploadSizeTest, AnUploadFitsInOneMebibyte) {
    const UploadCase& c = GetParam();
    Bytes factory(c.imageSize);
    for (std::size_t i = 0; i < factory.size(); ++i) factory[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
    PlugUnit("quillon_q6_uac2_hs.json", [&](simdev::DfuBehaviour& b) {
        b.functionalDescriptor = Bytes{0x09, 0x21, 0x0F, 0xE8, 0x03, 0x00, 0x10, 0x10, 0x01};
        b.capacity = 2u << 20;
        b.factoryImage = factory;
    });
    ProgramRun run = RunProbe(API_PROBE_DFU, "run", {"upload", "0", "0x10"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    ASSERT_GE(run.Lines().size(), 7u) << run.out;
    EXPECT_EQ(run.Lines()[6], c.ended);
    if (c.aborts == 0) {
        ASSERT_GE(run.Lines().size(), 10u) << run.out;
        EXPECT_EQ(run.Lines()[9], "image 0x00000000 " + std::to_string(c.imageSize) + " " + HexText(Fnv(factory)));
    }
    EXPECT_EQ(CountRequests(0x21, 6), c.aborts);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DfuUploadSizeTest,
    ::testing::Values(UploadCase{"ExactlyOneMebibyte", 1u << 20, "ended 5 0x00000000 1048576/0", 0},
                      UploadCase{"OneByteMore", (1u << 20) + 1, "ended 6 0xEE000043 1048576/0", 1},
                      UploadCase{"Empty", 0, "ended 5 0x00000000 0/0", 0}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Failures: each ends in state 6 with its status, and the end makes the
// library idle again

// A unit that stays busy: 100 more answers of dfuDNBUSY are waited through,
// the 101st ends the run.
TEST_F(DfuTest, BusyPollsRunOut) {
    PlugUnit("quillon_q6_uac2_hs.json", [](simdev::DfuBehaviour& b) {
        b.busyPolls = 1000;
        b.pollTimeoutMs = 0;
    });
    WriteFile("fw.bin", FirmwareImage(10000));
    ProgramRun run = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0", "fw.bin"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "load 0x00000000", "start 0x00000000",
                                  "second start 0xEE000032", "image during run 0xEE000032", "states 1 2 3 6",
                                  "progress grows", "ended 6 0xEE000003 0/10000", "end 0x00000000",
                                  "after end 0 0x00000000 0/0"}));
    EXPECT_EQ(CountRequests(0x21, 1), 1u) << "one block";
    EXPECT_EQ(CountRequests(0xA1, 3), 101u);
    EXPECT_TRUE(Dfu().InDfuMode());
}

// A slow but healthy unit: each block keeps it busy for 65 s (one dfuDNBUSY
// with that poll time), far slower than 1 KiB/s. Only each busy phase is
// bounded (by its 100 polls), never the download as a whole: the image goes
// through.
TEST_F(DfuTest, ASlowUnitIsBoundedByItsPhasesNotByTheImage) {
    PlugUnit("quillon_q6_uac2_hs.json", [](simdev::DfuBehaviour& b) {
        b.busyPolls = 1;
        b.pollTimeoutMs = 65000;
    });
    WriteFile("fw.bin", FirmwareImage(2000));
    const simk::Ticks before = simk::Now();
    ProgramRun run =
        Finish(Start(API_PROBE_DFU, "run", {"download", "0", "0x10", "fw.bin"}), 400 * simk::kTicksPerSecond);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    ASSERT_GE(run.Lines().size(), 8u) << run.out;
    EXPECT_EQ(run.Lines()[7], "ended 5 0x00000000 2000/2000");
    EXPECT_GE(simk::Now() - before, 130 * simk::kTicksPerSecond) << "two blocks of 65 s each";
    EXPECT_EQ(CountRequests(0x21, 6), 0u) << "no DFU_ABORT";
    EXPECT_EQ(Dfu().Image(0), FirmwareImage(2000));
}

// A unit whose DFU mode keeps its run-mode product id has one instance id
// in both modes. Started in DFU mode, the run finds it back in run mode:
// the new interface on its port, although its id was the DFU-mode one.
TEST_F(DfuTest, AUnitWithOneInstanceIdInBothModesIsFoundBackInRunMode) {
    PlugUnit("quillon_q6_uac2_hs.json", [](simdev::DfuBehaviour& b) { b.productId = kRunProductId; });
    char code[16];
    std::snprintf(code, sizeof code, "%X", static_cast<unsigned>(IOCTL_NEMBRA_SET_DFU_MODE));
    ProgramRun enter = RunProbe(API_PROBE_IOCTL, "request-value", {code, "1"});
    ASSERT_EQ(enter.Lines(), (Lines{"request 0x00000000"})) << enter.out << enter.err;
    machine_->Settle(2 * simk::kTicksPerSecond);
    ASSERT_TRUE(Dfu().InDfuMode());

    WriteFile("fw.bin", FirmwareImage(2500));
    const simk::Ticks before = simk::Now();
    ProgramRun run =
        Finish(Start(API_PROBE_DFU, "run", {"download", "0", "0x20", "fw.bin"}), 400 * simk::kTicksPerSecond);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    ASSERT_GE(run.Lines().size(), 8u) << run.out;
    EXPECT_EQ(run.Lines()[5], "states 1 3 4 5");
    EXPECT_EQ(run.Lines()[7], "ended 5 0x00000000 2500/2500");
    EXPECT_LT(simk::Now() - before, 30 * simk::kTicksPerSecond);
    EXPECT_FALSE(Dfu().InDfuMode());
    EXPECT_EQ(Dfu().Version(), kNewVersion);
}

// A strict unit answers no status before its poll time has passed: every
// wait of the run is long enough, and the update goes through.
TEST_F(DfuTest, AStrictUnitSeesEveryStatusRequestAfterItsPollTime) {
    PlugUnit("quillon_q6_uac2_hs.json", [](simdev::DfuBehaviour& b) {
        b.strict = true;
        b.busyPolls = 3;
        b.pollTimeoutMs = 45;
        b.manifestMs = 700;
    });
    WriteFile("fw.bin", FirmwareImage(4000));
    ProgramRun run = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0x10", "fw.bin"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    ASSERT_GE(run.Lines().size(), 8u);
    EXPECT_EQ(run.Lines()[7], "ended 5 0x00000000 4000/4000");
    EXPECT_EQ(Dfu().Image(0), FirmwareImage(4000));
}

// A strict unit does not leave DFU mode on DFU_DETACH in dfuIDLE: the
// leave request fails with the stall (the driver's XSTATUS for it) and the
// unit stays in DFU mode.
TEST_F(DfuTest, AStrictUnitRefusesToLeaveDfuMode) {
    PlugUnit("quillon_q6_uac2_hs.json", [](simdev::DfuBehaviour& b) { b.strict = true; });
    WriteFile("fw.bin", FirmwareImage(2000));
    ProgramRun run = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0x20", "fw.bin"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    ASSERT_GE(run.Lines().size(), 10u) << run.out;
    // The leave request, the last the unit saw, stalled.
    const std::vector<simdev::LogEntry> requests = DfuRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().setup.bmRequestType, 0x21);
    EXPECT_EQ(requests.back().setup.bRequest, 0x00);
    EXPECT_EQ(requests.back().setup.wIndex, 0);
    EXPECT_EQ(requests.back().result, simdev::Handshake::Stall);
    EXPECT_EQ(run.Lines()[7], "ended 6 0xEF000004 2000/2000");
    EXPECT_EQ(run.Lines()[9], "after end 0 0x00000000 0/0");
    EXPECT_TRUE(Dfu().InDfuMode());
}

// A bad CRC fails verification (errVERIFY); the unit stays in DFU mode and
// the next run goes straight to the transfer.
TEST_F(DfuTest, AnImageThatFailsVerificationAndTheRunAfterIt) {
    PlugUnit();
    Bytes bad = FirmwareImage(3000);
    bad[100] ^= 0xFF;
    WriteFile("bad.bin", bad);
    WriteFile("fw.bin", FirmwareImage(3000));
    ProgramRun run = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0x20", "bad.bin", "fw.bin"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "load 0x00000000", "start 0x00000000",
                                  "second start 0xEE000032", "image during run 0xEE000032", "states 1 2 3 6",
                                  "progress grows", "ended 6 0xEE001107 3000/3000", "end 0x00000000",
                                  "after end 0 0x00000000 0/0", "enumerate 0x00000000", "load 0x00000000",
                                  "start 0x00000000", "states 1 3 4 5", "progress grows",
                                  "ended 5 0x00000000 3000/3000", "end 0x00000000"}));
    EXPECT_FALSE(Dfu().InDfuMode());
    EXPECT_EQ(Dfu().Version(), kNewVersion);
}

// Another unit that appears while the run searches for its unit's DFU-mode
// interface is not taken for it: only an interface on the unit's own port
// is. The other unit sees no DFU request.
TEST_F(DfuTest, AnotherUnitAppearingDuringTheSearchIsNotTakenForTheUnit) {
    PlugUnit("quillon_q6_uac2_hs.json", [](simdev::DfuBehaviour& b) { b.reattachMs = 3000; });
    const std::shared_ptr<simdev::DeviceModel> unit = model_;
    WriteFile("fw.bin", FirmwareImage(3000));
    const std::uint32_t id = Start(API_PROBE_DFU, "run", {"download", "0", "0x20", "fw.bin"});
    // The unit has left the bus and the run is searching for it.
    ASSERT_FALSE(server_->Wait(id, 2 * simk::kTicksPerSecond));
    EXPECT_FALSE(unit->Dfu()->InDfuMode()) << "not back yet";
    simdev::Profile other = devtest::LoadShippedProfile("quillon_q6_uac2_hs.json");
    other.strings[other.device[16]] = u"QA6-000999";
    SetDeviceString(other, u"QA6-000999", u"InterfaceGUID", Wide(kInterfaceGuid));
    Plug(other);
    const std::shared_ptr<simdev::DeviceModel> otherUnit = model_;
    ProgramRun run = Finish(id);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    ASSERT_GE(run.Lines().size(), 8u) << run.out;
    EXPECT_EQ(run.Lines()[5], "states 1 2 3 4 5");
    EXPECT_EQ(run.Lines()[7], "ended 5 0x00000000 3000/3000");
    EXPECT_EQ(unit->Dfu()->Version(), kNewVersion);
    EXPECT_FALSE(unit->Dfu()->InDfuMode());
    EXPECT_EQ(otherUnit->Dfu()->Version(), originalVersion_);
    for (const simdev::LogEntry& e : otherUnit->ControlLog())
        EXPECT_FALSE(e.setup.bmRequestType == 0x21 && e.setup.wIndex == 4) << "a DFU request to the other unit";
}

// A unit that never comes back in DFU mode: the search gives up after
// 120 s of machine time.
TEST_F(DfuTest, AUnitThatNeverComesBack) {
    PlugUnit("quillon_q6_uac2_hs.json", [](simdev::DfuBehaviour& b) { b.reattachMs = -1; });
    WriteFile("fw.bin", FirmwareImage(2000));
    const simk::Ticks before = simk::Now();
    ProgramRun run = Finish(Start(API_PROBE_DFU, "run", {"download", "0", "0", "fw.bin"}), 400 * simk::kTicksPerSecond);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "load 0x00000000", "start 0x00000000", "states 1 2 6",
                                  "progress grows", "ended 6 0xEE000003 0/2000", "end 0x00000000",
                                  "after end 0 0x00000000 0/0"}));
    const simk::Ticks took = simk::Now() - before;
    EXPECT_GE(took, 121 * simk::kTicksPerSecond) << "1 s after the switch, then 120 s of searching";
    EXPECT_LT(took, 125 * simk::kTicksPerSecond);
}

// NEMBRA_EndDfuProc in mid-transfer stops the run at its next request
// (DFU_ABORT to the unit) and reports XSTATUS_ABORTED; the unit stays in
// DFU mode with its old image, and the next run completes from there.
TEST_F(DfuTest, EndingARunInMidTransfer) {
    PlugUnit("quillon_q6_uac2_hs.json", [](simdev::DfuBehaviour& b) {
        b.busyPolls = 4;
        b.pollTimeoutMs = 50;
    });
    WriteFile("fw.bin", FirmwareImage(10000));
    ProgramRun run = RunProbe(API_PROBE_DFU, "abort", {"fw.bin"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "load 0x00000000", "start 0x00000000", "ending in 3",
                                  "end 0xEE000005", "after end 0 0x00000000 0/0", "enumerate 0x00000000",
                                  "start 0x00000000", "states 1 3 4 5", "progress grows",
                                  "ended 5 0x00000000 10000/10000", "end 0x00000000"}));
    EXPECT_EQ(CountRequests(0x21, 6), 1u) << "one DFU_ABORT";
    EXPECT_EQ(Dfu().Version(), kNewVersion);
}

// A second program cannot start an update while the first one's runs: the
// named event of the interface class is there.
TEST_F(DfuTest, ASecondProgramIsRefusedWhileARunIsActive) {
    PlugUnit("quillon_q6_uac2_hs.json", [](simdev::DfuBehaviour& b) { b.pollTimeoutMs = 40; });
    WriteFile("fw.bin", FirmwareImage(10000));
    const std::uint32_t first = Start(API_PROBE_DFU, "first", {"fw.bin"});
    const std::uint32_t second = Start(API_PROBE_DFU, "second");
    ProgramRun secondRun = Finish(second);
    ProgramRun firstRun = Finish(first);
    EXPECT_EQ(secondRun.exitCode, 0u) << secondRun.out << secondRun.err;
    EXPECT_EQ(secondRun.Lines(), (Lines{"enumerate 0x00000000", "load 0x00000000", "start 0xEE000006",
                                        "state 0 0x00000000", "end 0x00000000"}));
    EXPECT_EQ(firstRun.exitCode, 0u) << firstRun.out << firstRun.err;
    EXPECT_EQ(firstRun.Lines(), (Lines{"enumerate 0x00000000", "load 0x00000000", "start 0x00000000",
                                       "states 1 2 3 4 5", "progress grows", "ended 5 0x00000000 10000/10000",
                                       "end 0x00000000"}));
    EXPECT_EQ(Dfu().Version(), kNewVersion);
}

// FreeLibrary during a run returns at once; the run holds the library until
// it has ended, and the update completes.
TEST_F(DfuTest, FreeLibraryDuringARun) {
    PlugUnit();
    WriteFile("fw.bin", FirmwareImage(10000));
    ProgramRun run = RunProbe(API_PROBE_DFU, "unload", {"fw.bin"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.Lines(), (Lines{"enumerate 0x00000000", "load 0x00000000", "start 0x00000000",
                                  "free 1 within 10 ms yes", "library held yes", "library gone yes"}));
    EXPECT_FALSE(Dfu().InDfuMode());
    EXPECT_EQ(Dfu().Version(), kNewVersion);
}

// A faulty unit firmware: each fault ends the download with the status the
// library gives it (or is overcome where the unit can be brought back to
// dfuIDLE), and once the fault is gone the unit, left where the failed run
// left it, takes the next run from there.
struct FaultCase {
    const char* name;
    simdev::DfuFaults faults;
    std::uint32_t pollTimeoutMs;
    const char* ended;     // the faulty run's end
    std::size_t aborts;    // DFU_ABORT requests of the faulty run
    std::size_t clears;    // DFU_CLRSTATUS requests of the next run
};

simdev::DfuFaults Faults(std::function<void(simdev::DfuFaults&)> set) {
    simdev::DfuFaults f;
    set(f);
    return f;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DfuFaultTest : public DfuTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DfuFaultTest, AFaultyUnitEndsTheRunWithItsStatusAndTakesTheNextOne) {
    const FaultCase& c = GetParam();
    PlugUnit("quillon_q6_uac2_hs.json", [&](simdev::DfuBehaviour& b) {
        b.faults = c.faults;
        b.pollTimeoutMs = c.pollTimeoutMs;
    });
    WriteFile("fw.bin", FirmwareImage(10000));
    const simk::Ticks before = simk::Now();
    ProgramRun faulty =
        Finish(Start(API_PROBE_DFU, "run", {"download", "0", "0x20", "fw.bin"}), 400 * simk::kTicksPerSecond);
    const simk::Ticks took = simk::Now() - before;
    EXPECT_EQ(faulty.exitCode, 0u) << faulty.out << faulty.err;
    ASSERT_GE(faulty.Lines().size(), 10u) << faulty.out;
    EXPECT_EQ(faulty.Lines()[7], c.ended);
    EXPECT_EQ(faulty.Lines()[8], "end 0x00000000");
    EXPECT_EQ(CountRequests(0x21, 6), c.aborts);
    // A run ends within the few seconds of the mode switch and its polls.
    EXPECT_LT(took, 140 * simk::kTicksPerSecond);

    // A unit that reset is back after its reattach time.
    machine_->Settle(2 * simk::kTicksPerSecond);
    Dfu().SetFaults({});
    Dfu().SetPollTimeoutMs(20);
    model_->ClearLog();
    ProgramRun next = RunProbe(API_PROBE_DFU, "run", {"download", "0", "0x20", "fw.bin"});
    EXPECT_EQ(next.exitCode, 0u) << next.out << next.err;
    ASSERT_GE(next.Lines().size(), 8u) << next.out;
    EXPECT_EQ(next.Lines()[7], "ended 5 0x00000000 10000/10000");
    EXPECT_EQ(CountRequests(0x21, 4), c.clears);
    EXPECT_FALSE(Dfu().InDfuMode());
    EXPECT_EQ(Dfu().Version(), kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DfuFaultTest,
    ::testing::Values(
        FaultCase{"DnloadSyncAfterTheFirstAnswer", Faults([](auto& f) { f.busyState = 3; }), 20,
                  "ended 6 0xEE000049 0/10000", 0, 0},
        FaultCase{"UnknownStateWhileBusy", Faults([](auto& f) { f.busyState = 0x42; }), 20,
                  "ended 6 0xEE000049 0/10000", 0, 0},
        FaultCase{"ManifestSyncRepeated", Faults([](auto& f) { f.manifestState = 6; }), 20,
                  "ended 6 0xEE000049 10000/10000", 0, 0},
        // dfuMANIFEST-SYNC again after dfuMANIFEST is no way to dfuIDLE.
        FaultCase{"ManifestSyncAfterManifest", Faults([](auto& f) { f.manifestedState = 6; }), 20,
                  "ended 6 0xEE000049 10000/10000", 0, 0},
        FaultCase{"ManifestWaitReset", Faults([](auto& f) { f.manifestState = 8; }), 20,
                  "ended 6 0xEE000049 10000/10000", 0, 0},
        FaultCase{"UnknownStateInManifestation", Faults([](auto& f) { f.manifestState = 0x42; }), 20,
                  "ended 6 0xEE000041 10000/10000", 0, 0},
        FaultCase{"ShortStatusAnswer", Faults([](auto& f) { f.statusBytes = 5; }), 20,
                  "ended 6 0xEE000043 0/10000", 0, 0},
        FaultCase{"ShortStateAnswer", Faults([](auto& f) { f.stateBytes = 0; }), 20,
                  "ended 6 0xEE000043 0/10000", 0, 0},
        FaultCase{"FoundInDnloadSync", Faults([](auto& f) { f.startState = 3; }), 20,
                  "ended 5 0x00000000 10000/10000", 1, 0},
        FaultCase{"FoundInDnloadIdle", Faults([](auto& f) { f.startState = 5; }), 20,
                  "ended 5 0x00000000 10000/10000", 1, 0},
        FaultCase{"FoundInManifestSync", Faults([](auto& f) { f.startState = 6; }), 20,
                  "ended 5 0x00000000 10000/10000", 1, 0},
        FaultCase{"FoundInUploadIdle", Faults([](auto& f) { f.startState = 9; }), 20,
                  "ended 5 0x00000000 10000/10000", 1, 0},
        FaultCase{"ResetInTheMiddleOfADownload", Faults([](auto& f) { f.resetAfterBlocks = 3; }), 20,
                  "ended 6 0xEE000049 2048/10000", 0, 1}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// Ending a run never waits long, and no other export waits for it: the
// poll time of a busy device is waited in slices that see the end (a
// device asking for hours), and the end leaves the API lock while the run
// finishes a request the device leaves unanswered (the driver ends it after
// its 30 s), so the status query 500 ms into the end is answered at once.
struct EndCase {
    const char* name;
    std::function<void(simdev::DeviceModel&)> fault;
    Lines lines;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class DfuEndTest : public DfuTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(DfuEndTest, EndingARunWaitsBoundedAndHoldsNoOtherExport) {
    const EndCase& c = GetParam();
    PlugUnit();
    c.fault(*model_);
    WriteFile("fw.bin", FirmwareImage(10000));
    ProgramRun run = RunProbe(API_PROBE_DFU, "end-during-run", {"fw.bin"});
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.Lines(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DfuEndTest,
    ::testing::Values(
        EndCase{"PollTimeOfHours", [](simdev::DeviceModel& m) { m.Dfu()->SetPollTimeoutMs(0xFFFFFF); },
                Lines{"enumerate 0x00000000", "load 0x00000000", "start 0x00000000",
                      "status while ending 0x00000000 in 0 ms", "end 0xEE000005 in 1 s",
                      "after end 0 0x00000000 0/0"}},
        EndCase{"UnansweredStatusRequest",
                [](simdev::DeviceModel& m) { m.IgnoreRequest(simdev::RequestMatch{0xA1, 3, {}, {}}); },
                Lines{"enumerate 0x00000000", "load 0x00000000", "start 0x00000000",
                      "status while ending 0x00000000 in 0 ms", "end 0xEE000005 in 29 s",
                      "after end 0 0x00000000 0/0"}}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
}  // namespace apitest
