// The update windows end to end: a program on the simulated machine with
// nembra.sys, nembradsp_mixer.sys and the R4 UDI plugged talks to a scripted
// update service on 127.0.0.1 (named in the registry as the installation
// would). The firmware window finds a newer image, downloads and verifies
// it and flashes it into the unit, whose bcdDevice then carries the new
// version; wrong sizes and digests stop with their texts and bars; a window
// closed during a run leaves the run to go on to its end. The software window and the start-up check offer
// the new release and start the (recorded) updater, elevated, before the
// program ends; a declined release is not offered again at start-up.
#include <gtest/gtest.h>

#include <simregistry.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../../update/scripted_peer.h"
#include "../panel_machine_fixture.h"
#include "simdevices/dfu.h"

namespace {

using Lines = std::vector<std::string>;

constexpr char16_t kUserSoftware[] = u"\\Registry\\User\\Current\\SOFTWARE\\Vastel\\R4UDI";
constexpr std::uint16_t kNewVersion = 0x0106;

// A firmware image the R4 UDI takes: its ids and version 1.06 in the suffix.
std::string R4Image() {
    simdev::Bytes firmware(64000);
    for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const simdev::Bytes image = simdev::WithDfuSuffix(firmware, kNewVersion, 0x0A40, 0x7A11);
    return std::string(image.begin(), image.end());
}

std::string FirmwareAnswer(int major, int minor, const std::string& md5, std::size_t size,
                           const std::string& version = "106") {
    return "{\"Code\":1,\"Firmware\":{\"Major\":" + std::to_string(major) + ",\"Minor\":" + std::to_string(minor) +
           ",\"FileUrl\":\"/fw/r4.bin\",\"FileMD5\":\"" + md5 + "\",\"Version\":\"" + version +
           "\",\"PID\":\"000E\",\"HID\":\"k24p2\",\"FileSize\":" + std::to_string(size) + "}}";
}

std::string SoftwareAnswer(int code, int date) {
    return "{\"Code\":" + std::to_string(code) + ",\"Software\":{\"ReleaseDate\":" + std::to_string(date) + "}}";
}

std::string RequestFw(const std::string& host) {
    return "POST http://" + host + "/api/checkfirmware HTTP/1.1\r\n"
           "Cache-Control: no-cache\r\nConnection: close\r\nContent-Length: 18\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nHost: " + host + "\r\n"
           "User-Agent: Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/76.0.3809.132 Safari/537.36\r\n\r\npid=000E&hid=k24p2";
}

std::string RequestSw(const std::string& host) {
    return "POST http://" + host + "/api/CheckSoftWare HTTP/1.1\r\n"
           "Cache-Control: no-cache\r\nConnection: close\r\nContent-Length: 23\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nHost: " + host + "\r\n"
           "User-Agent: Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/76.0.3809.132 Safari/537.36\r\n\r\npid=000E&rdate=20260629";
}

std::string RequestImage(const std::string& host) {
    return "GET http://" + host + "/fw/r4.bin HTTP/1.1\r\nConnection: close\r\nHost: " + host +
           "\r\nUser-Agent: Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/76.0.3809.132 Safari/537.36\r\n\r\n";
}

// The bar values in the order shown.
std::vector<int> Bars(const Lines& lines) {
    std::vector<int> bars;
    for (const std::string& line : lines) {
        const std::size_t at = line.find("' bar ");
        if (at == std::string::npos) continue;
        const int bar = std::atoi(line.c_str() + at + 6);
        if (bars.empty() || bars.back() != bar) bars.push_back(bar);
    }
    return bars;
}

bool Has(const Lines& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

std::string Last(const Lines& lines, const std::string& prefix) {
    std::string last;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) last = line;
    return last;
}

class UpdateWindowsTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        ServeDfuMode();
        UseProbe(UPDATE_WINDOWS_PROBE);
        ASSERT_EQ(symlink(SKIN_PROGRAM_DIR "/res_s", (folder_ + "/res_s").c_str()), 0);
        std::filesystem::create_directories(PngDir());
    }

    static std::string PngDir() { return std::string(UPDATE_PNG_DIR) + "/png"; }

    void UseService(const std::string& base) {
        simreg::SetValue(kUserSoftware, u"UpdateServiceBaseUrl",
                         simreg::Sz(std::u16string(base.begin(), base.end())));
    }
    void InstallUpdater() {
        ASSERT_EQ(symlink(UPDATER_STUB, (folder_ + "/update.exe").c_str()), 0);
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(peer_.port()); }

    Lines Probe(const std::vector<std::string>& args) { return PanelProbeTest::Probe(args, 300).lines; }

    std::string StoredImage(const std::string& name) {
        return ReadFile(folder_ + "/Users/User/AppData/Local/Vastel/" + name);
    }

    peer::ScriptedPeer peer_{60000};
};

// ---------------------------------------------------------------------------
// Firmware

TEST_F(UpdateWindowsTest, NewerFirmwareIsFoundDownloadedVerifiedAndFlashed) {
    Plug();
    const std::string image = R4Image();
    peer_.route("/api/checkfirmware", peer::Script().send(peer::Answer(FirmwareAnswer(1, 6, peer::Md5Hex(image), image.size()))));
    peer_.route("/fw/r4.bin", peer::Script().send(peer::Answer(image)));
    peer_.start();
    UseService(peer_.baseUrl());
    // The stored file is overwritten before the start: the verified bytes are flashed all the same.
    const Lines lines = Probe({"firmware", "0", "run", "tamper", PngDir() + "/firmware_"});

    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "device version 1.05");
    EXPECT_TRUE(Has(lines, "check 'Checking new version...' status '' status1 '' bar 0 button hidden"));
    EXPECT_TRUE(Has(lines, "check 'New version\xEF\xBC\x9A 106' status 'Begin to download the firmware image file'"));
    EXPECT_TRUE(Has(lines, "status 'Download finished\xEF\xBC\x8C" "Do not power off and unplug the device during the "
                           "firmware' status1 'upgrading' bar 100 button shown"));
    // The run: ready, the bands of the transfer, the end; the bar follows.
    EXPECT_TRUE(Has(lines, "status 'Ready for upgrade...' status1 '' bar 5 button disabled"));
    EXPECT_TRUE(Has(lines, "status 'Upgrading firmware...'"));
    EXPECT_TRUE(Has(lines, "status 'Firmware upgrade finished successfully.exit this program,disconnect the device,' "
                           "status1 'turn power off and on, and reconnect it.' bar 100 button disabled"));
    const std::vector<int> bars = Bars(lines);
    ASSERT_GE(bars.size(), 6u);
    EXPECT_EQ(std::vector<int>(bars.begin(), bars.begin() + 5), (std::vector<int>{0, 10, 30, 50, 100}));
    EXPECT_TRUE(std::is_sorted(bars.begin() + 5, bars.end())) << "the run's bar only grows";
    EXPECT_TRUE(Has(lines, "running 1 in progress 1"));
    EXPECT_TRUE(Has(lines, "escape refused 1"));
    EXPECT_TRUE(Has(lines, "running 0 in progress 0"));
    EXPECT_EQ(Last(lines, "device version"), "device version 1.06");
    EXPECT_TRUE(Has(lines, "escape closes 1"));
    for (const char* png : {"png opened 1", "png checked 1", "png running 1", "png ended 1"}) EXPECT_TRUE(Has(lines, png));

    // The unit runs the new firmware: its device descriptor says so.
    EXPECT_EQ(model_->Dfu()->Version(), kNewVersion);
    // One exchange each, byte for byte; the stored file holds the image.
    EXPECT_EQ(peer_.requests(), (Lines{RequestFw(Host()), RequestImage(Host())}));
    EXPECT_TRUE(Has(lines, "tampered 1"));
    EXPECT_EQ(StoredImage("P000E_V106.bin"), "junk");
}

TEST_F(UpdateWindowsTest, WrongSizesAndDigestsStopWithTheirTextsAndBars) {
    Plug();
    const std::string image = R4Image();
    const std::string md5 = peer::Md5Hex(image);
    std::string upper = md5;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string offer;
        peer::Script answer;
        std::string status;
        std::vector<int> bars;
        bool stored;
        std::size_t requests = 2;  // the check, and the image unless the offer rules it out
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    std::vector<Case> cases;
    cases.push_back({"Content-Length below FileSize", FirmwareAnswer(1, 6, md5, image.size()),
                     peer::Script().send(peer::Answer(image.substr(0, 100))), "File size check failed",
                     {0, 10, 30, 50, 80}, false});
    cases.push_back({"no Content-Length, body shorter", FirmwareAnswer(1, 6, md5, image.size()),
                     peer::Script().send("HTTP/1.1 200 OK\r\n\r\n" + image.substr(1)).shutdownWrite(),
                     "File size check failed", {0, 10, 30, 50, 80}, false});
    cases.push_back({"FileMD5 in upper case", FirmwareAnswer(1, 6, upper, image.size()),
                     peer::Script().send(peer::Answer(image)), "MD5 check failed", {0, 10, 30, 50, 90}, true});
    cases.push_back({"wrong digest", FirmwareAnswer(1, 6, peer::Md5Hex("other"), image.size()),
                     peer::Script().send(peer::Answer(image)), "MD5 check failed", {0, 10, 30, 50, 90}, true});
    {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", image.size() - 1);
        const std::string chunks = std::string(size) + "\r\n" + image.substr(1) + "\r\n0\r\n\r\n";
        cases.push_back({"chunked, body shorter", FirmwareAnswer(1, 6, md5, image.size()),
                         peer::Script().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks),
                         "File size check failed", {0, 10, 30, 50, 80}, false});
        // A Content-Length of FileSize beside the chunks counts for nothing.
        cases.push_back({"chunked, body shorter than its Content-Length", FirmwareAnswer(1, 6, md5, image.size()),
                         peer::Script().send(head + std::to_string(image.size()) +
                                             "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks),
                         "File size check failed", {0, 10, 30, 50, 80}, false});
    }
    // The peer closes before the declared length: the exchange failed, and
    // nothing after the start of the download changes.
    cases.push_back({"body shorter than its Content-Length",
                     FirmwareAnswer(1, 6, md5, image.size()),
                     peer::Script().send(head + std::to_string(image.size()) + "\r\n\r\n" + image.substr(0, 50)),
                     "Begin to download the firmware image file", {0, 10, 30}, false});
    // An announced length above FileSize fails the size check; the body is
    // not read.
    cases.push_back({"Content-Length above FileSize", FirmwareAnswer(1, 6, md5, image.size() - 1),
                     peer::Script().send(peer::Answer(image)), "File size check failed", {0, 10, 30, 50, 80}, false});
    cases.push_back({"Content-Length FileSize + 2^32", FirmwareAnswer(1, 6, md5, image.size()),
                     peer::Script().send(head + std::to_string(image.size() + (std::uint64_t{1} << 32)) + "\r\n\r\n" +
                                         image),
                     "File size check failed", {0, 10, 30, 50, 80}, false});
    // The file cannot be made (a folder has its name): it has no digest to
    // match the offer's.
    cases.push_back({"the image file cannot be created", FirmwareAnswer(1, 6, md5, image.size()),
                     peer::Script().send(peer::Answer(image)), "MD5 check failed", {0, 10, 30, 50, 90}, false});
    // An offer no image can match ends at its check without a download.
    cases.push_back({"FileSize 0", FirmwareAnswer(1, 6, md5, 0), peer::Script().send(peer::Answer(image)),
                     "File size check failed", {0, 10, 30, 50, 80}, false, 1});
    cases.push_back({"FileMD5 not hexadecimal", FirmwareAnswer(1, 6, "zz" + md5.substr(2), image.size()),
                     peer::Script().send(peer::Answer(image)), "MD5 check failed", {0, 10, 30, 50, 90}, false, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stored = folder_ + "/Users/User/AppData/Local/Vastel/P000E_V106.bin";
        std::filesystem::remove_all(stored);
        if (std::string(c.what) == "the image file cannot be created") std::filesystem::create_directories(stored);
        peer::ScriptedPeer service(30000);
        service.route("/api/checkfirmware", peer::Script().send(peer::Answer(c.offer)));
        service.route("/fw/r4.bin", c.answer);
        service.start();
        UseService(service.baseUrl());
        const Lines lines = Probe({"firmware", "0"});
        EXPECT_EQ(Bars(lines), c.bars);
        const std::string last = Last(lines, "check");
        EXPECT_NE(last.find("status '" + c.status + "'"), std::string::npos) << last;
        EXPECT_NE(last.find("button hidden"), std::string::npos) << last;
        EXPECT_EQ(service.requests().size(), c.requests);
        EXPECT_EQ(std::filesystem::is_regular_file(stored), c.stored);
    }
}

TEST_F(UpdateWindowsTest, OffersThatAreNotNewOrCannotBeUsedFetchNothing) {
    Plug();
    const std::string image = R4Image();
    struct Case {
        const char* what;
        std::string base;  // empty: the peer's
        std::string answer;
        std::string check;
        std::vector<int> bars;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"the same version", "", FirmwareAnswer(1, 5, peer::Md5Hex(image), image.size()), "Do not find any new version", {0}, 1},
        {"no firmware", "", "{\"Code\":0}", "Do not find any new version", {0}, 1},
        {"an answer that is not JSON", "", "<html>busy</html>", "Do not find any new version", {0}, 1},
        // An older version is offered too, but its file name would leave the folder.
        {"a Version with a path", "", FirmwareAnswer(1, 4, peer::Md5Hex(image), image.size(), "..\\\\x"),
         "New version\xEF\xBC\x9A 104", {0, 10, 30}, 1},
        {"https is never sent as plain text", "https", FirmwareAnswer(1, 6, peer::Md5Hex(image), image.size()),
         "Do not find any new version", {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer::ScriptedPeer service(30000);
        service.route("/api/checkfirmware", peer::Script().send(peer::Answer(c.answer)));
        service.route("/fw/r4.bin", peer::Script().send(peer::Answer(image)));
        service.start();
        UseService(c.base.empty() ? service.baseUrl() : "https://127.0.0.1:" + std::to_string(service.port()));
        const Lines lines = Probe({"firmware", "0"});
        EXPECT_EQ(Bars(lines), c.bars);
        EXPECT_NE(Last(lines, "check").find("check '" + c.check + "'"), std::string::npos) << Last(lines, "check");
        EXPECT_EQ(service.requests().size(), c.requests);
        EXPECT_EQ(service.connections(), static_cast<int>(c.requests));
    }
}

TEST_F(UpdateWindowsTest, ChineseTextsOfTheFirmwareWindow) {
    Plug();
    const std::string image = R4Image();
    peer_.route("/api/checkfirmware", peer::Script().send(peer::Answer(FirmwareAnswer(1, 6, peer::Md5Hex(image), image.size()))));
    peer_.route("/fw/r4.bin", peer::Script().send(peer::Answer(image)));
    peer_.start();
    UseService(peer_.baseUrl());
    const Lines lines = Probe({"firmware", "1", PngDir() + "/firmware_cn_"});
    EXPECT_TRUE(Has(lines, "check '正在检测新版本...' status '' status1 '' bar 0 button hidden"));
    EXPECT_EQ(Last(lines, "check"), "check '新版本\xEF\xBC\x9A 106' status '下载完毕,固件升级过程中请勿断电和拔掉设备' "
                                    "status1 '' bar 100 button shown");
    EXPECT_TRUE(Has(lines, "png checked 1"));
}

// The window closes during a run, by its close button or WM_CLOSE: only the
// polling ends. The run goes on in the library to its end with the image
// loaded there, and counts as in progress (the main window does not exit)
// until that end.
class ClosingDuringARunTest : public UpdateWindowsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClosingDuringARunTest, EndsOnlyThePolling) {
    Plug();
    const std::string image = R4Image();
    peer_.route("/api/checkfirmware",
                peer::Script().send(peer::Answer(FirmwareAnswer(1, 6, peer::Md5Hex(image), image.size()))));
    peer_.route("/fw/r4.bin", peer::Script().send(peer::Answer(image)));
    peer_.start();
    UseService(peer_.baseUrl());
    const Lines lines = Probe({"firmware", "0", "run", GetParam()});
    EXPECT_TRUE(Has(lines, "running 1 in progress 1"));
    EXPECT_TRUE(Has(lines, "closed during run 1 in progress 1"));
    const std::string total = std::to_string(image.size());
    EXPECT_TRUE(Has(lines, "left run in progress 0 state 5 0x00000000 " + total + "/" + total));
    EXPECT_TRUE(Has(lines, "image loaded 0x00000000 " + total));
    EXPECT_EQ(Last(lines, "device version"), "device version 1.06");
    EXPECT_EQ(model_->Dfu()->Version(), kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingDuringARunTest, ::testing::Values("close-button", "close-message"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "close-button" ? "CloseButton" : "WmClose";
                         });

// A run left by a closed window and a second window's start (the library's
// DFU calls are printed in order with the window's lines).
class LeftRunTest : public UpdateWindowsTest {
protected:
    Lines ProbeLeftRun(const char* mode) {
        Plug();
        image_ = R4Image();
        peer_.route("/api/checkfirmware",
                    peer::Script().send(peer::Answer(FirmwareAnswer(1, 6, peer::Md5Hex(image_), image_.size()))));
        peer_.route("/fw/r4.bin", peer::Script().send(peer::Answer(image_)));
        peer_.start();
        UseService(peer_.baseUrl());
        return Probe({"firmware-left-run", mode});
    }

    std::string LeftRunSucceeded() const {
        const std::string total = std::to_string(image_.size());
        return "left run in progress 0 state 5 0x00000000 " + total + "/" + total;
    }

    std::string image_;
};

// B's start while the left run goes is refused with the load-failed text
// and calls nothing in the library (ending it would abort that run): the
// button stays enabled, the left run reaches its last block and the unit
// the new version.
TEST_F(LeftRunTest, AStartWhileItGoesIsRefusedAndLeavesIt) {
    const Lines lines = ProbeLeftRun("going");
    EXPECT_TRUE(Has(lines, "a closed 1"));
    const auto press = std::find(lines.begin(), lines.end(), "press b");
    ASSERT_GE(lines.end() - press, 6);
    EXPECT_EQ(press[1], "check 'New version\xEF\xBC\x9A 106' status 'Load firmware image file error' status1 '' "
                        "bar 100 button shown");
    EXPECT_EQ(press[2].rfind("left run in progress 1 state ", 0), 0u) << press[2];
    EXPECT_EQ(press[3], LeftRunSucceeded());
    EXPECT_EQ(press[4], "device version 1.06");
    EXPECT_EQ(press[5], "b button enabled 1");
    EXPECT_EQ(model_->Dfu()->Version(), kNewVersion);
}

// The left run ended by itself: a window opened after it (the main window
// offers the version it read before) starts at its first press, once the
// left run's end is ended in the library, and its run goes to its success.
TEST_F(LeftRunTest, AfterItsEndTheFirstStartRuns) {
    const Lines lines = ProbeLeftRun("ended");
    EXPECT_TRUE(Has(lines, "a closed 1"));
    EXPECT_TRUE(Has(lines, LeftRunSucceeded()));
    const auto press = std::find(lines.begin(), lines.end(), "press b");
    ASSERT_GE(lines.end() - press, 6);
    EXPECT_EQ(Lines(press + 1, press + 6),
              (Lines{"call EndDfuProc 0x00000000", "call UnloadFirmwareImage 0x00000000",
                     "call LoadFirmwareImageFromBuffer 0x00000000", "call StartDfuDownload 0x00000000",
                     "check 'New version\xEF\xBC\x9A 106' status 'Ready for upgrade...' status1 '' bar 5 "
                     "button disabled"}));
    const Lines after(press, lines.end());
    EXPECT_TRUE(Has(after, "b running 1"));
    EXPECT_TRUE(Has(after, "status 'Firmware upgrade finished successfully.exit this program,disconnect the device,' "
                           "status1 'turn power off and on, and reconnect it.' bar 100 button disabled"));
    EXPECT_TRUE(Has(after, "b running 0 in progress 0"));
    EXPECT_EQ(Last(lines, "device version"), "device version 1.06");
}

TEST_F(UpdateWindowsTest, ClosingBeforeTheCheckTimerSendsNothing) {
    peer_.route("/api/checkfirmware", peer::Script().send(peer::Answer("{\"Code\":0}")));
    peer_.start();
    UseService(peer_.baseUrl());
    const Lines lines = Probe({"firmware-close"});
    EXPECT_EQ(lines.back(), "closed 1");
    EXPECT_EQ(peer_.connections(), 0);
}

TEST_F(UpdateWindowsTest, ModalOverItsOwnerAndEscapeClosesOnlyTheWindow) {
    const Lines lines = Probe({"firmware-modal"});
    EXPECT_EQ(lines, (Lines{"modal dialog 1 owner enabled 0", "modal ended owner 1 enabled 1 quit 0"}));
}

TEST_F(UpdateWindowsTest, EveryEndingOfARunIsReportedAndEndsIt) {
    const std::string image = "image bytes";
    peer_.route("/api/checkfirmware", peer::Script().send(peer::Answer(FirmwareAnswer(1, 6, peer::Md5Hex(image), image.size()))));
    peer_.route("/fw/r4.bin", peer::Script().send(peer::Answer(image)));
    peer_.start();
    UseService(peer_.baseUrl());
    const std::string failed = "status 'Firmware upgrade failed! To try again,exit this program,disconnect the device,' "
                               "status1 'turn power off and on, and reconnect it.'";
    struct Case {
        const char* mode;
        std::string last;
        int polls;
        Lines calls;
    };
    const Case cases[] = {
        {"refused", "status 'Load firmware image file error' status1 '' bar 100 button disabled", 0,
         {"LoadFirmwareImageFromBuffer 11", "EndDfuProc", "UnloadFirmwareImage"}},
        // The run failed before the first tick: reported at once, no polling after.
        {"ended-before-tick", failed + " bar 100 button disabled", 1,
         {"LoadFirmwareImageFromBuffer 11", "StartDfuDownload 0,0,0", "EndDfuProc", "UnloadFirmwareImage",
          "EndDfuProc", "UnloadFirmwareImage"}},
        // The library went idle after the start: the run is over.
        {"idle", failed + " bar 5 button disabled", 2,
         {"LoadFirmwareImageFromBuffer 11", "StartDfuDownload 0,0,0", "EndDfuProc", "UnloadFirmwareImage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Lines lines = Probe({"fake-run", c.mode});
        EXPECT_EQ(Last(lines, "check"), "check 'New version\xEF\xBC\x9A 106' " + c.last);
        EXPECT_TRUE(Has(lines, "running 0 in progress 0 timer polls " + std::to_string(c.polls)));
        Lines calls;
        for (const std::string& line : lines)
            if (line.rfind("call ", 0) == 0) calls.push_back(line.substr(5));
        EXPECT_EQ(calls, c.calls);
    }
}

// ---------------------------------------------------------------------------
// Software

TEST_F(UpdateWindowsTest, SoftwareWindowOffersAndStartsTheUpdaterBeforeTheProgramEnds) {
    InstallUpdater();
    peer_.route("/api/CheckSoftWare", peer::Script().send(peer::Answer(SoftwareAnswer(1, 20260701))));
    peer_.start();
    UseService(peer_.baseUrl());
    const Lines lines = Probe({"software", "0", "ok", PngDir() + "/software_"});
    EXPECT_TRUE(Has(lines, "check 'Checking new version...' status '' status1 '' bar 20 button hidden"));
    EXPECT_EQ(Bars(lines), (std::vector<int>{20, 60, 80, 100}));
    EXPECT_TRUE(Has(lines, "check 'New version\xEF\xBC\x9A 20260701' status 'new update' status1 '' bar 100 button shown"));
    EXPECT_TRUE(Has(lines, "window 0"));
    EXPECT_TRUE(Has(lines, "owner command 32780"));
    EXPECT_TRUE(Has(lines, "box '点击确认关闭现有程序以便更新.' caption 'Vastel' type 0x41 owner 0 answer 1"));
    const std::vector<sim::CreatedProcess> created = server_->CreatedProcesses();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].commandLine, u"\"C:\\update.exe\" 000E 20260629");
    EXPECT_TRUE(created[0].elevated);
    EXPECT_NE(created[0].processId, 0u);
    EXPECT_EQ(peer_.requests(), (Lines{RequestSw(Host())}));
}

TEST_F(UpdateWindowsTest, SoftwareWindowGoesOnWhenTheUpdaterCannotStart) {
    peer_.route("/api/CheckSoftWare", peer::Script().send(peer::Answer(SoftwareAnswer(1, 20260701))));
    peer_.start();
    UseService(peer_.baseUrl());
    const Lines lines = Probe({"software", "0", "ok"});
    EXPECT_TRUE(Has(lines, "window 1"));
    EXPECT_FALSE(Has(lines, "owner command"));
    EXPECT_TRUE(Has(lines, "box '更新程序无法启动. The updater could not be started: C:\\update.exe' caption 'Vastel' type 0x10 owner 1"));
    ASSERT_EQ(server_->CreatedProcesses().size(), 1u);
    EXPECT_EQ(server_->CreatedProcesses()[0].processId, 0u);
}

TEST_F(UpdateWindowsTest, SoftwareWindowWithoutAnOffer) {
    struct Case {
        const char* what;
        peer::Script answer;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"Code 0", peer::Script().send(peer::Answer(SoftwareAnswer(0, 20260701))),
         "check 'Do not find any new version' status '' status1 '' bar 100 button hidden"},
        {"Code 1 without Software", peer::Script().send(peer::Answer("{\"Code\":1}")),
         "check 'New version\xEF\xBC\x9A 0' status 'new update' status1 '' bar 100 button shown"},
        // A failed exchange leaves the bar where the request began.
        {"no answer", peer::Script().closeBeforeReading(),
         "check 'Do not find any new version' status '' status1 '' bar 80 button hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer::ScriptedPeer service(30000);
        service.route("/api/CheckSoftWare", c.answer);
        service.start();
        UseService(service.baseUrl());
        const Lines lines = Probe({"software", "0"});
        EXPECT_EQ(Last(lines, "check"), c.last);
    }
}

TEST_F(UpdateWindowsTest, ChineseTextsOfTheSoftwareWindow) {
    peer_.route("/api/CheckSoftWare", peer::Script().send(peer::Answer(SoftwareAnswer(1, 20260701))));
    peer_.start();
    UseService(peer_.baseUrl());
    const Lines lines = Probe({"software", "1", PngDir() + "/software_cn_"});
    EXPECT_EQ(Last(lines, "check"), "check '新版本\xEF\xBC\x9A 20260701' status '发现新版本' status1 '' bar 100 button shown");
}

TEST_F(UpdateWindowsTest, StartupCheckAsksOnceForEachRelease) {
    InstallUpdater();
    peer_.route("*", peer::Script().send(peer::Answer(SoftwareAnswer(1, 20260701))));
    peer_.start();
    UseService(peer_.baseUrl());
    const std::string question =
        "box '软件有更新，点击确认关闭现有程序以便更新.点击取消忽略本次更新' caption 'Vastel' type 0x41 owner 0";
    // Cancel: the release is declined and stored; the next start asks nothing.
    Lines lines = Probe({"startup", "cancel"});
    EXPECT_EQ(lines, (Lines{"startup 0 machine ms 0", "skip 20260701 REG_SZ", question + " answer 2"}));
    lines = Probe({"startup", "ok"});
    EXPECT_EQ(lines, (Lines{"startup 0 machine ms 0", "skip 20260701 REG_SZ"}));
    EXPECT_TRUE(server_->CreatedProcesses().empty());
    // Another release is offered: OK starts the updater, and the program ends.
    simreg::SetValue(std::u16string(kUserSoftware) + u"\\SkipUpdate", u"", simreg::Sz(u"20260630"));
    lines = Probe({"startup", "ok"});
    EXPECT_EQ(lines, (Lines{"startup 1 machine ms 0", "skip 20260630 REG_SZ", question + " answer 1"}));
    const std::vector<sim::CreatedProcess> created = server_->CreatedProcesses();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].commandLine, u"\"C:\\update.exe\" 000E 20260629");
    EXPECT_TRUE(created[0].elevated);
    EXPECT_EQ(peer_.requests(), (Lines{RequestSw(Host()), RequestSw(Host()), RequestSw(Host())}));
}

TEST_F(UpdateWindowsTest, StartupCheckGoesOnWhenTheUpdaterCannotStart) {
    peer_.route("*", peer::Script().send(peer::Answer(SoftwareAnswer(1, 20260701))));
    peer_.start();
    UseService(peer_.baseUrl());
    const Lines lines = Probe({"startup", "ok"});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "startup 0 machine ms 0");
    EXPECT_EQ(lines[3], "box '更新程序无法启动. The updater could not be started: C:\\update.exe' caption 'Vastel' "
                        "type 0x10 owner 0 answer 1");
}

// The whole check, not each wait, lasts three seconds at most: a service
// that keeps the connection busy with a byte a second is given up as well.
TEST_F(UpdateWindowsTest, StartupCheckGivesUpOnASlowServiceAfterThreeSeconds) {
    const std::string answer = peer::Answer(SoftwareAnswer(1, 20260701));
    const std::size_t tail = 6;
    const struct {
        const char* what;
        peer::Script script;
    } rows[] = {
        {"silent for six seconds", peer::Script().sleep(6000).send(answer)},
        {"the last bytes a second apart",
         peer::Script().send(answer.substr(0, answer.size() - tail)).drip(answer.substr(answer.size() - tail), 1000)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        peer::ScriptedPeer service(30000);
        service.route("*", row.script);
        service.start();
        UseService(service.baseUrl());
        const auto start = std::chrono::steady_clock::now();
        const Lines lines = Probe({"startup", "ok"});
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(lines, (Lines{"startup 0 machine ms 0", "skip <none>"}));
        EXPECT_GE(seconds, 2.9);
        EXPECT_LT(seconds, 5.5);
        EXPECT_EQ(service.requests().size(), 1u);
    }
}

}  // namespace
