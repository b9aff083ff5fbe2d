// The device's DFU 1.1 side, driven with control transfers as a host sends
// them: both ways into DFU mode and the re-enumeration with the DFU-mode ids,
// the state machine with its poll times in bus time, block numbers and
// lengths, stalls on requests a state does not take, image verification at
// manifestation (tolerant and not), upload, the factory image, and the
// return to run mode with the new version. The lenient model takes what DFU
// 1.1 leaves open; the strict one refuses it.
#include <gtest/gtest.h>

#include "machine.h"
#include "simdevices/descriptors.h"
#include "simdevices/device_model.h"
#include "simdevices/dfu.h"
#include "simdevices/usb_plug.h"
#include "simkernel.h"

namespace simdev {
namespace {

// Drives a simulated USB device's firmware-update function through its control-transfer entry
// point and reads the results the way a host would. The DfuTest fixture builds a DeviceModel from
// a profile, optionally tweaked, and wires a PortLink that records detach durations and reports
// bus time. It also wraps class requests, status polls and the full download and upload loops. Bus
// time moves only when a test calls AdvanceMs, so every poll-timeout check is deterministic. Tests
// assert handshakes, states, statuses, stored images, firmware version and descriptor fields,
// while the suffix, profile-parsing and machine tests run without the fixture.
constexpr std::uint8_t kRunInterface = 4;  // the Q6's DFU runtime interface
// Run-mode product id: the default profile's device descriptor reports it, and a verifiable
// image's suffix may name it, or the DFU-mode id, or 0xFFFF.
constexpr std::uint16_t kRunProduct = 0x0A26;
// Product id the device descriptor shows once in DFU mode; the vendor id stays the same in both
// modes.
constexpr std::uint16_t kDfuProduct = 0x0A2F;
constexpr std::uint16_t kVendor = 0x7A11;
// Block size used by the host loops below; a DNLOAD one byte larger than this is stalled with
// errSTALLEDPKT.
constexpr std::uint16_t kTransferSize = 1024;

// Decoded DFU_GETSTATUS reply. The defaults (Stall, 0xFF) remain unless the request is
// acknowledged with six bytes, so a stalled poll never looks like a real state such as 10 and ends
// the Download loops.
struct Status {
    Handshake handshake = Handshake::Stall;
    std::uint8_t status = 0xFF;
    // bwPollTimeout is three little-endian bytes, so it holds at most 16777215 ms.
    std::uint32_t pollMs = 0;
    std::uint8_t state = 0xFF;
};

// Deterministic payload: byte i is seed + 13*i truncated to 8 bits, e.g. seed 5 gives 5, 18, 31,
// ... Different seeds give different images, and a single changed byte makes the image differ.
Bytes Firmware(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

// Each test holds one DeviceModel at a time, and Make replaces it, so no state from an earlier
// table row reaches the next one.
class DfuTest : public ::testing::Test {
public:
    // Builds a fresh device from a copy of the loaded profile after the optional tweak, so a row's
    // changes never touch later rows; by default it uses the high-speed profile the whole file
    // relies on.
    void Make(const std::function<void(Profile&)>& tweak = {}, const char* file = "quillon_q6_uac2_hs.json") {
        ProfileResult r = LoadProfileFile(ProfileDirectory() + "/" + file);
        ASSERT_TRUE(r) << r.error;
        Profile p = *r.profile;
        if (tweak) tweak(p);
        device = std::make_unique<DeviceModel>(p);
        // The first PortLink callback does nothing, the second appends each detach's millisecond
        // argument to detaches, and the third hands the device the current interval as its bus
        // time.
        device->SetPortLink(usbsim::PortLink{[] {}, [this](std::int64_t ms) { detaches.push_back(ms); },
                                             [this] { return interval; }});
    }
    // Every test starts from the default profile; tests needing other behaviour call Make again,
    // which drops the earlier device.
    void SetUp() override { Make(); }

    DfuFunction& Dfu() { return *device->Dfu(); }
    // e.g. AdvanceMs(20) adds 160 microframes, exactly the 20 ms poll time a busy block reports.
    void AdvanceMs(std::uint64_t ms) { interval += ms * 8; }  // high speed: 8 microframes a millisecond
    // What the hub does when the device comes back: a reset before and after
    // it reads the descriptors.
    void Reconnect() {
        device->BusReset();
        device->BusReset();
    }
    // Class requests go to interface 0 in DFU mode, the only interface there, and to runtime
    // interface 4 in run mode. Choosing by the current mode lets the same helpers work across
    // re-enumeration.
    std::uint8_t Interface() const { return device->Dfu()->InDfuMode() ? 0 : kRunInterface; }

    // bmRequestType 0x21 is a host-to-device class request to an interface. wLength is the payload
    // size, and an empty payload passes a null data pointer, which is how zero-length DNLOAD
    // blocks are sent.
    TransferResult Out(std::uint8_t request, std::uint16_t value, Bytes data = {}) {
        SetupPacket s{0x21, request, value, Interface(), static_cast<std::uint16_t>(data.size())};
        return device->Control(s, data.empty() ? nullptr : data.data());
    }
    // Device-to-host class request (0xA1). The buffer is prefilled with 0xEE, then trimmed to the
    // acknowledged length or emptied on any other handshake, so callers see only bytes the device
    // returned.
    std::pair<TransferResult, Bytes> In(std::uint8_t request, std::uint16_t value, std::uint16_t length) {
        Bytes b(length, 0xEE);
        SetupPacket s{0xA1, request, value, Interface(), length};
        TransferResult r = device->Control(s, b.data());
        b.resize(r.handshake == Handshake::Ack ? r.length : 0);
        return {r, b};
    }
    Status GetStatus() {
        // Reply layout per DFU 1.1: bStatus, three bytes of bwPollTimeout, bState, iString.
        auto [r, b] = In(kDfuGetStatus, 0, 6);
        Status s;
        s.handshake = r.handshake;
        if (r.handshake == Handshake::Ack && b.size() == 6) {
            s.status = b[0];
            s.pollMs = b[1] | b[2] << 8 | b[3] << 16;
            s.state = b[4];
        }
        return s;
    }
    int GetState() {
        auto [r, b] = In(kDfuGetState, 0, 1);
        // -1 marks a stall or a short reply, so it cannot be confused with any state byte from 0
        // to 255.
        return r.handshake == Handshake::Ack && b.size() == 1 ? b[0] : -1;
    }
    // Standard GET_DESCRIPTOR for the device descriptor (type 1, index 0, 18 bytes). In that
    // layout idVendor is at offset 8, idProduct at 10, bcdDevice at 12 and iSerialNumber at 16,
    // which the Field16 reads below rely on.
    Bytes DeviceDescriptor() {
        SetupPacket s{0x80, 6, 0x0100, 0, 18};
        Bytes b(18);
        TransferResult r = device->Control(s, b.data());
        b.resize(r.length);
        return b;
    }
    // Little-endian 16-bit read with no bounds check, so d must hold at least at + 2 bytes.
    std::uint16_t Field16(const Bytes& d, std::size_t at) { return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8); }

    // DETACH and then the hub's two resets, with no bus time passing between them, must leave the
    // device in DFU mode, or the calling test stops.
    void EnterDfuMode() {
        ASSERT_EQ(Out(kDfuDetach, 5000).handshake, Handshake::Ack);
        Reconnect();
        ASSERT_TRUE(Dfu().InDfuMode());
    }

    // The host's download: blocks with sequential numbers, each polled
    // until dfuDNLOAD-IDLE after waiting bwPollTimeout, then the zero-length
    // block and the manifestation polls. Returns the states answered.
    std::vector<int> Download(const Bytes& image, std::size_t block = kTransferSize, bool tolerant = true) {
        std::vector<int> seen;
        std::uint16_t blk = 0;
        // Trace for a 10000-byte image in 1024-byte blocks: blocks 0 to 8 are full and block 9
        // carries 784 bytes. Because blk keeps counting after the loop, the zero-length block goes
        // out as number 10.
        for (std::size_t at = 0; at < image.size(); at += block, ++blk) {
            // The last chunk is cut at the image end with std::min, so no block runs past the
            // remaining bytes.
            Bytes chunk(image.begin() + static_cast<std::ptrdiff_t>(at),
                        image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + block)));
            // A stalled DNLOAD ends the download with only the states seen so far; tests then read
            // the error with GetStatus.
            if (Out(kDfuDnload, blk, chunk).handshake != Handshake::Ack) return seen;
            for (;;) {
                Status s = GetStatus();
                seen.push_back(s.state);
                // State 4 is dfuDNBUSY. The loop waits the reported bwPollTimeout in bus time
                // before polling again, as a host must, because polling earlier is what the strict
                // model refuses.
                if (s.state == 4) {
                    AdvanceMs(s.pollMs);
                    continue;
                }
                // Anything other than dfuDNLOAD-IDLE (5) stops the download, including the 0xFF of
                // a stalled poll.
                if (s.state != 5) return seen;
                break;
            }
        }
        // A zero-length DNLOAD with the next block number ends the image and starts manifestation.
        if (Out(kDfuDnload, blk).handshake != Handshake::Ack) return seen;
        for (;;) {
            Status s = GetStatus();
            seen.push_back(s.state);
            // 7 is dfuMANIFEST. For a manifestation-tolerant device the loop waits and polls
            // again, normally seeing dfuIDLE (2) or dfuERROR (10); otherwise it stops after one
            // wait and leaves the next poll to the test.
            if (s.state == 7) {
                AdvanceMs(s.pollMs);
                if (!tolerant) return seen;
                continue;
            }
            return seen;
        }
    }
    // Reads blocks 0, 1, 2, ... until a stall or a block shorter than requested, a zero-length one
    // included; the concatenation is the uploaded image.
    Bytes Upload(std::uint16_t block = kTransferSize) {
        Bytes all;
        for (std::uint16_t blk = 0;; ++blk) {
            auto [r, b] = In(kDfuUpload, blk, block);
            if (r.handshake != Handshake::Ack) return all;
            all.insert(all.end(), b.begin(), b.end());
            if (b.size() < block) return all;
        }
    }

    std::unique_ptr<DeviceModel> device;
    // Bus time in microframes, read by the device through the PortLink; only AdvanceMs moves it.
    std::uint64_t interval = 1000;
    // Millisecond argument of each detach the device reported, in order; with the default profile
    // every self-initiated drop from the bus records 500.
    std::vector<std::int64_t> detaches;
};

// Both entry requests must behave alike: an immediate drop from the bus, the old descriptor until
// reconnection, then DFU-mode ids with the serial string index kept.
TEST_F(DfuTest, DetachAndVendorRequestReenumerateInDfuModeWithTheSameSerialNumber) {
    struct Row {
        const char* what;
        std::uint8_t request;
        std::uint16_t value;
    } rows[] = {{"DFU_DETACH", kDfuDetach, 5000}, {"vendor 0xF2", kDfuVendorEnter, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a fresh run-mode device, so the second entry method is never tried
        // from DFU mode.
        Make();
        detaches.clear();
        const Bytes run = DeviceDescriptor();
        EXPECT_EQ(GetState(), 0);  // appIDLE
        ASSERT_EQ(Out(row.request, row.value).handshake, Handshake::Ack);
        ASSERT_EQ(detaches, std::vector<std::int64_t>{500});  // gone from the bus, back after reattachMs
        EXPECT_EQ(DeviceDescriptor(), run);                  // still itself until it is back
        Reconnect();

        const Bytes dfu = DeviceDescriptor();
        ASSERT_EQ(dfu.size(), 18u);
        EXPECT_EQ(Field16(dfu, 8), kVendor);
        EXPECT_EQ(Field16(dfu, 10), kDfuProduct);
        // Offset 12 is bcdDevice, so the firmware version is reported unchanged in DFU mode.
        EXPECT_EQ(Field16(dfu, 12), Field16(run, 12));
        EXPECT_EQ(dfu[16], run[16]);  // iSerialNumber: the same serial, hence the same container
        // bNumConfigurations is 1 in DFU mode.
        EXPECT_EQ(dfu[17], 1);
        // GetProfile now reflects the DFU-mode configuration, so the parsed model holds only
        // interface 0 with class 0xFE, subclass 1 and protocol 2.
        ConfigurationModel config = ReadConfiguration(device->GetProfile().configurations.at(0));
        ASSERT_EQ(config.interfaces.size(), 1u);
        ASSERT_EQ(config.interfaces.count(0), 1u);
        EXPECT_EQ(config.interfaces.at(0).size(), 2u);  // one alternate setting per target
        for (const auto& [alt, setting] : config.interfaces.at(0)) {
            EXPECT_EQ(setting.cls, 0xFE);
            EXPECT_EQ(setting.subClass, 0x01);
            EXPECT_EQ(setting.protocol, 0x02);
        }
        const Bytes& block = device->GetProfile().configurations[0];
        // std::search only checks that these nine bytes appear contiguously somewhere in the
        // configuration block, not where they sit.
        const Bytes functional = {0x09, 0x21, 0x0F, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01};
        EXPECT_TRUE(std::search(block.begin(), block.end(), functional.begin(), functional.end()) != block.end());
        EXPECT_EQ(GetState(), 2);  // dfuIDLE
        // A second reset (the hub's after enumeration) keeps DFU mode.
        device->BusReset();
        EXPECT_TRUE(Dfu().InDfuMode());
    }
}

TEST_F(DfuTest, RunModeStallsWhatItDoesNotTakeAndVendorEntryNeedsVendorRequests) {
    // In appIDLE, a DNLOAD and the vendor leave request are both stalled, and the state stays
    // appIDLE.
    EXPECT_EQ(Out(kDfuDnload, 0, Bytes(16, 1)).handshake, Handshake::Stall);
    EXPECT_EQ(Out(kDfuVendorLeave, 0).handshake, Handshake::Stall);
    EXPECT_EQ(GetState(), 0);
    // A request for another interface is not the DFU function's.
    SetupPacket other{0x21, kDfuDetach, 5000, 3, 0};
    // Interface 3 is not the runtime interface, so even a well-formed DETACH is stalled and
    // nothing drops from the bus.
    EXPECT_EQ(device->Control(other, nullptr).handshake, Handshake::Stall);
    EXPECT_TRUE(detaches.empty());

    // With vendorRequests off, the vendor entry request stalls like any unknown request.
    Make([](Profile& p) { p.behaviour.dfu->vendorRequests = false; });
    EXPECT_EQ(Out(kDfuVendorEnter, 0).handshake, Handshake::Stall);
    EXPECT_TRUE(detaches.empty());
}

// Without bitWillDetach the device waits in appDETACH for a bus reset, as
// long as the host's time-out allows but never longer than wDetachTimeOut.
TEST_F(DfuTest, WithoutWillDetachABusResetWithinTheClampedTimeOutEntersDfuMode) {
    // wValue is the host's detach time-out. The window is the smaller of it and the descriptor's
    // 1000 ms, and the reset must come strictly inside it: 999 enters DFU mode, 1000 does not.
    struct Row {
        const char* what;
        std::uint16_t wValue;
        std::uint64_t resetAfterMs;
        bool dfu;
    } rows[] = {
        {"5000 clamped to wDetachTimeOut 1000, reset at 999 ms", 5000, 999, true},
        {"5000 clamped to 1000, reset at 1000 ms", 5000, 1000, false},
        {"host's 300 ms, reset at 299 ms", 300, 299, true},
        {"host's 300 ms, reset at 400 ms", 300, 400, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Differs from the default functional descriptor only in its third byte; per the comment
        // above the test, it lacks bitWillDetach.
        Make([](Profile& p) { p.behaviour.dfu->functionalDescriptor = Bytes{9, 0x21, 0x07, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01}; });
        ASSERT_EQ(Out(kDfuDetach, row.wValue).handshake, Handshake::Ack);
        EXPECT_TRUE(detaches.empty());  // it does not leave the bus by itself
        EXPECT_EQ(GetState(), 1);      // appDETACH
        AdvanceMs(row.resetAfterMs);
        Reconnect();
        EXPECT_EQ(Dfu().InDfuMode(), row.dfu);
        // A reset after the window sends the device back to appIDLE (0) instead of DFU mode.
        EXPECT_EQ(GetState(), row.dfu ? 2 : 0);
    }
}

TEST_F(DfuTest, DownloadRunsTheStatesWithTheirPollTimesAndComesBackWithTheNewVersion) {
    EnterDfuMode();
    // 9984 bytes of firmware plus the 16-byte suffix make exactly 10000 bytes, so the last of ten
    // blocks is short; the suffix carries version 0x0207 and the run-mode ids.
    const Bytes image = WithDfuSuffix(Firmware(10000 - 16, 5), 0x0207, kRunProduct, kVendor);
    const std::vector<int> seen = Download(image);
    // Ten blocks: dfuDNBUSY (20 ms) then dfuDNLOAD-IDLE; then dfuMANIFEST
    // (200 ms) and, manifestation tolerant, dfuIDLE.
    std::vector<int> expected;
    for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {4, 5});
    expected.insert(expected.end(), {7, 2});
    EXPECT_EQ(seen, expected);
    // Image(0) holds the whole download, suffix included, and Version takes the suffix's version
    // once it is verified.
    EXPECT_EQ(Dfu().Image(0), image);
    EXPECT_EQ(Dfu().Version(), 0x0207);

    // Upload gives back what was downloaded, ending on a short block.
    EXPECT_EQ(Upload(), image);
    EXPECT_EQ(GetState(), 2);

    // DFU_DETACH in dfuIDLE leaves DFU mode; the run-mode device reports the new version.
    detaches.clear();
    ASSERT_EQ(Out(kDfuDetach, 5000).handshake, Handshake::Ack);
    // Leaving DFU mode also goes through a 500 ms detach; the reset then brings back the run-mode
    // ids.
    EXPECT_EQ(detaches, std::vector<std::int64_t>{500});
    Reconnect();
    EXPECT_FALSE(Dfu().InDfuMode());
    const Bytes run = DeviceDescriptor();
    EXPECT_EQ(Field16(run, 10), kRunProduct);
    // bcdDevice now shows the downloaded version, while the configuration matches the profile
    // file's run-mode one again.
    EXPECT_EQ(Field16(run, 12), 0x0207);
    EXPECT_EQ(device->GetProfile().configurations[0], LoadProfileFile(ProfileDirectory() + "/quillon_q6_uac2_hs.json").profile->configurations[0]);
}

TEST_F(DfuTest, ARequestBeforeThePollTimeHasPassedIsAnsweredWithTheTimeLeftOrStalledWhenStrict) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "lenient");
        // Each pass builds its own device, since both passes end with the device in dfuERROR.
        Make([strict](Profile& p) { p.behaviour.dfu->strict = strict; });
        EnterDfuMode();
        ASSERT_EQ(Out(kDfuDnload, 0, Firmware(64, 1)).handshake, Handshake::Ack);
        Status busy = GetStatus();
        ASSERT_EQ(busy.state, 4);
        // 20 ms is the default poll time for a download block.
        EXPECT_EQ(busy.pollMs, 20u);
        // 15 of the 20 ms have passed. The lenient model reports state 4 with the 5 ms left; the
        // strict one stalls the early poll and moves to dfuERROR with errSTALLEDPKT.
        AdvanceMs(15);
        Status early = GetStatus();
        if (strict) {
            EXPECT_EQ(early.handshake, Handshake::Stall);
            Status after = GetStatus();
            EXPECT_EQ(after.state, 10);
            EXPECT_EQ(after.status, static_cast<int>(DfuStatus::ErrStalledPkt));
            continue;
        }
        EXPECT_EQ(early.state, 4);
        EXPECT_EQ(early.pollMs, 5u);
        // Any other request while busy stalls, lenient or not.
        EXPECT_EQ(GetState(), -1);
        EXPECT_EQ(GetStatus().state, 10);
    }
    // Exactly at the poll time the block is done.
    Make();
    EnterDfuMode();
    ASSERT_EQ(Out(kDfuDnload, 0, Firmware(64, 1)).handshake, Handshake::Ack);
    ASSERT_EQ(GetStatus().state, 4);
    // After exactly 20 ms the block is complete, so GetState (not GetStatus) sees dfuDNLOAD-SYNC;
    // the following GetStatus moves it to dfuDNLOAD-IDLE.
    AdvanceMs(20);
    EXPECT_EQ(GetState(), 3);  // dfuDNLOAD-SYNC again
    EXPECT_EQ(GetStatus().state, 5);
}

TEST_F(DfuTest, BusyRoundsAndManifestationTimeFollowTheProfile) {
    // busyPolls 3 with a zero poll time gives three dfuDNBUSY replies before dfuDNLOAD-IDLE
    // without advancing bus time; the 116-byte image fits in one block.
    Make([](Profile& p) {
        p.behaviour.dfu->busyPolls = 3;
        p.behaviour.dfu->pollTimeoutMs = 0;
        p.behaviour.dfu->manifestMs = 750;
    });
    EnterDfuMode();
    const Bytes image = WithDfuSuffix(Firmware(100, 2), 0x0300, kRunProduct, kVendor);
    EXPECT_EQ(Download(image), (std::vector<int>{4, 4, 4, 5, 7, 2}));
    // The manifestation took its 750 ms of bus time.
    Make([](Profile& p) { p.behaviour.dfu->manifestMs = 750; });
    EnterDfuMode();
    ASSERT_EQ(Out(kDfuDnload, 0, image).handshake, Handshake::Ack);
    ASSERT_EQ(GetStatus().state, 4);
    AdvanceMs(20);
    ASSERT_EQ(GetStatus().state, 5);
    ASSERT_EQ(Out(kDfuDnload, 1).handshake, Handshake::Ack);
    Status m = GetStatus();
    ASSERT_EQ(m.state, 7);
    EXPECT_EQ(m.pollMs, 750u);
    // Polls count the manifestation down: after 749 of 750 ms, 1 ms remains and the version is
    // unchanged. The new version applies only when the state reaches dfuIDLE.
    AdvanceMs(749);
    EXPECT_EQ(GetStatus().pollMs, 1u);
    EXPECT_EQ(Dfu().Version(), 0x0100);  // not yet manifested
    AdvanceMs(1);
    EXPECT_EQ(GetStatus().state, 2);
    EXPECT_EQ(Dfu().Version(), 0x0300);
}

// Drives a fresh DFU-mode device into a state, then sends one request.
TEST_F(DfuTest, RequestsAStateDoesNotTakeStallAndLeaveTheDeviceInDfuError) {
    // Preconditions built by the switch below. DnloadSync comes right after an acknowledged block,
    // DnloadIdle after the 20 ms poll, and ManifestSync right after the zero-length block.
    // UploadIdle follows one full 64-byte upload block, and Error a zero-length DNLOAD in dfuIDLE.
    enum class From { Idle, DnloadSync, DnloadIdle, ManifestSync, UploadIdle, Error };
    struct Row {
        const char* what;
        From from;
        bool strict;
        std::function<TransferResult(DfuTest&)> request;
        bool stall;
        int stateAfter;
        DfuStatus statusAfter;
    };
    // Builds a row request that sends n bytes of 0x5A; n = 0 gives a zero-length request.
    auto out = [](std::uint8_t r, std::uint16_t v, std::size_t n = 0) {
        return [r, v, n](DfuTest& t) { return t.Out(r, v, Bytes(n, 0x5A)); };
    };
    // Each row gives the request, whether it stalls, and the state and status GetStatus reports
    // next. ABORT is acknowledged and returns to dfuIDLE from the sync, idle and upload states
    // unless strict. In dfuERROR only CLRSTATUS clears, and the first status is kept.
    const Row rows[] = {
        {"idle: zero-length DNLOAD", From::Idle, false, out(kDfuDnload, 0), true, 10, DfuStatus::ErrNotDone},
        {"idle: CLRSTATUS", From::Idle, false, out(kDfuClrStatus, 0), true, 10, DfuStatus::ErrStalledPkt},
        {"idle: unknown request", From::Idle, false, out(0x10, 0), true, 10, DfuStatus::ErrStalledPkt},
        {"idle: DNLOAD above wTransferSize", From::Idle, false, out(kDfuDnload, 0, kTransferSize + 1), true, 10,
         DfuStatus::ErrStalledPkt},
        {"idle: ABORT", From::Idle, false, out(kDfuAbort, 0), false, 2, DfuStatus::Ok},
        {"idle strict: DETACH", From::Idle, true, out(kDfuDetach, 5000), true, 10, DfuStatus::ErrStalledPkt},
        {"idle strict: revert 0xF1", From::Idle, true, out(kDfuVendorRevert, 0), true, 10, DfuStatus::ErrStalledPkt},
        {"idle: select target 2 of 2", From::Idle, false, out(kDfuVendorTarget, 2), true, 10, DfuStatus::ErrStalledPkt},
        {"dnload-sync: DNLOAD", From::DnloadSync, false, out(kDfuDnload, 1, 8), true, 10, DfuStatus::ErrStalledPkt},
        {"dnload-sync: ABORT", From::DnloadSync, false, out(kDfuAbort, 0), false, 2, DfuStatus::Ok},
        {"dnload-sync strict: ABORT", From::DnloadSync, true, out(kDfuAbort, 0), true, 10, DfuStatus::ErrStalledPkt},
        {"dnload-idle: block 2 after block 0", From::DnloadIdle, false, out(kDfuDnload, 2, 8), true, 10,
         DfuStatus::ErrStalledPkt},
        {"dnload-idle: block 0 again", From::DnloadIdle, false, out(kDfuDnload, 0, 8), true, 10, DfuStatus::ErrStalledPkt},
        {"dnload-idle: zero-length with the wrong number", From::DnloadIdle, false, out(kDfuDnload, 7), true, 10,
         DfuStatus::ErrStalledPkt},
        {"dnload-idle: UPLOAD", From::DnloadIdle, false, [](DfuTest& t) { return t.In(kDfuUpload, 0, 64).first; },
         true, 10, DfuStatus::ErrStalledPkt},
        {"dnload-idle: ABORT", From::DnloadIdle, false, out(kDfuAbort, 0), false, 2, DfuStatus::Ok},
        {"manifest-sync: ABORT", From::ManifestSync, false, out(kDfuAbort, 0), false, 2, DfuStatus::Ok},
        {"manifest-sync strict: ABORT", From::ManifestSync, true, out(kDfuAbort, 0), true, 10, DfuStatus::ErrStalledPkt},
        {"manifest-sync: DNLOAD", From::ManifestSync, false, out(kDfuDnload, 2, 8), true, 10, DfuStatus::ErrStalledPkt},
        {"upload-idle: DNLOAD", From::UploadIdle, false, out(kDfuDnload, 0, 8), true, 10, DfuStatus::ErrStalledPkt},
        {"upload-idle: block out of order", From::UploadIdle, false,
         [](DfuTest& t) { return t.In(kDfuUpload, 5, 64).first; }, true, 10, DfuStatus::ErrStalledPkt},
        {"upload-idle: ABORT", From::UploadIdle, false, out(kDfuAbort, 0), false, 2, DfuStatus::Ok},
        {"error: ABORT keeps the first status", From::Error, false, out(kDfuAbort, 0), true, 10, DfuStatus::ErrNotDone},
        {"error: DNLOAD", From::Error, false, out(kDfuDnload, 0, 8), true, 10, DfuStatus::ErrNotDone},
        {"error: CLRSTATUS", From::Error, false, out(kDfuClrStatus, 0), false, 2, DfuStatus::Ok},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Strictness is set per row and the device rebuilt, so each request meets a fresh device
        // in exactly its precondition state.
        Make([&row](Profile& p) { p.behaviour.dfu->strict = row.strict; });
        EnterDfuMode();
        switch (row.from) {
        case From::Idle: break;
        case From::DnloadSync: ASSERT_EQ(Out(kDfuDnload, 0, Bytes(8, 1)).handshake, Handshake::Ack); break;
        case From::DnloadIdle:
            ASSERT_EQ(Out(kDfuDnload, 0, Bytes(8, 1)).handshake, Handshake::Ack);
            ASSERT_EQ(GetStatus().state, 4);
            AdvanceMs(20);
            ASSERT_EQ(GetStatus().state, 5);
            break;
        case From::ManifestSync:
            ASSERT_EQ(Out(kDfuDnload, 0, Bytes(8, 1)).handshake, Handshake::Ack);
            ASSERT_EQ(GetStatus().state, 4);
            AdvanceMs(20);
            ASSERT_EQ(GetStatus().state, 5);
            ASSERT_EQ(Out(kDfuDnload, 1).handshake, Handshake::Ack);
            break;
        // A full 64-byte block means more data remains, so the device stays in dfuUPLOAD-IDLE.
        case From::UploadIdle: ASSERT_EQ(In(kDfuUpload, 0, 64).second.size(), 64u); break;
        // Reaching Error itself stalls, with errNOTDONE, which the Error rows expect to persist.
        case From::Error: ASSERT_EQ(Out(kDfuDnload, 0).handshake, Handshake::Stall); break;
        }
        TransferResult r = row.request(*this);
        EXPECT_EQ(r.handshake, row.stall ? Handshake::Stall : Handshake::Ack);
        Status s = GetStatus();
        EXPECT_EQ(s.state, row.stateAfter);
        EXPECT_EQ(s.status, static_cast<int>(row.statusAfter));
        EXPECT_EQ(Dfu().Image(0), Dfu().FactoryImage());  // nothing half-written is kept
        EXPECT_TRUE(Dfu().InDfuMode());
    }
}

TEST_F(DfuTest, AnImageThatFailsVerificationEndsInDfuErrorAndKeepsTheFirmware) {
    const Bytes good = WithDfuSuffix(Firmware(3000, 9), 0x0400, kRunProduct, kVendor);
    Bytes badCrc = good;
    // A flipped bit inside the firmware body leaves the suffix intact but breaks its CRC.
    badCrc[100] ^= 0x01;
    Bytes badSignature = good;
    // size - 8 is the first of the three signature bytes, per the layout checked in DfuSuffixTest:
    // in that 25-byte image they sit at offsets 17 to 19.
    badSignature[good.size() - 8] = 'X';
    struct Row {
        const char* what;
        Bytes image;
        DfuStatus status;
    } rows[] = {
        {"a flipped bit: errVERIFY", badCrc, DfuStatus::ErrVerify},
        {"another product: errFILE", WithDfuSuffix(Firmware(3000, 9), 0x0400, 0x0B00, kVendor), DfuStatus::ErrFile},
        {"another vendor: errFILE", WithDfuSuffix(Firmware(3000, 9), 0x0400, kRunProduct, 0x1234), DfuStatus::ErrFile},
        {"no suffix: errFILE", Firmware(3000, 9), DfuStatus::ErrFile},
        {"a damaged signature: errFILE", badSignature, DfuStatus::ErrFile},
        {"shorter than a suffix: errFILE", Bytes(10, 1), DfuStatus::ErrFile},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Make();
        EnterDfuMode();
        // Each bad image still downloads block by block; the error appears only at the
        // manifestation poll, where Download records state 10.
        const std::vector<int> seen = Download(row.image);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 10);
        Status s = GetStatus();
        EXPECT_EQ(s.state, 10);
        EXPECT_EQ(s.status, static_cast<int>(row.status));
        EXPECT_EQ(Out(kDfuClrStatus, 0).handshake, Handshake::Ack);
        EXPECT_EQ(GetState(), 2);
        // After CLRSTATUS the stored firmware and version are still the factory ones.
        EXPECT_EQ(Upload(), Dfu().FactoryImage());
        EXPECT_EQ(Dfu().Version(), 0x0100);
    }
    // The DFU-mode product id and the "any" id 0xFFFF are this device's too.
    for (std::uint16_t product : {kDfuProduct, std::uint16_t{0xFFFF}}) {
        Make();
        EnterDfuMode();
        // Ending in dfuIDLE shows the suffix passed verification with this product id.
        EXPECT_EQ(Download(WithDfuSuffix(Firmware(500, 4), 0x0401, product, kVendor)).back(), 2);
    }
    // Without verification any image is taken and the version stays.
    Make([](Profile& p) { p.behaviour.dfu->verify = "none"; });
    EnterDfuMode();
    EXPECT_EQ(Download(Firmware(3000, 9)).back(), 2);
    EXPECT_EQ(Dfu().Image(0), Firmware(3000, 9));
    // With no suffix to read, the version stays the factory 0x0100 even though the image was
    // stored.
    EXPECT_EQ(Dfu().Version(), 0x0100);
}

TEST_F(DfuTest, ADownloadAboveTheCapacityStallsWithErrAddress) {
    // Capacity 2048 with a 3000-byte image: blocks 0 and 1 (1024 each) fill it exactly and block 2
    // stalls, so Download stops without another status poll.
    Make([](Profile& p) { p.behaviour.dfu->capacity = 2048; });
    EnterDfuMode();
    const std::vector<int> seen = Download(Firmware(3000, 1));
    EXPECT_EQ(seen, (std::vector<int>{4, 5, 4, 5}));  // the third block does not fit
    Status s = GetStatus();
    EXPECT_EQ(s.state, 10);
    EXPECT_EQ(s.status, static_cast<int>(DfuStatus::ErrAddress));
}

// Without bitManifestationTolerant the device ends in
// dfuMANIFEST-WAIT-RESET. The lenient one leaves DFU mode on the leave
// request; the strict one answers nothing until a bus reset.
TEST_F(DfuTest, WithoutManifestationToleranceTheDeviceWaitsForAResetOrTheLeaveRequest) {
    // 1984 bytes plus the 16-byte suffix: two blocks of 1024 and 992, then manifestation.
    const Bytes image = WithDfuSuffix(Firmware(2000, 3), 0x0501, kRunProduct, kVendor);
    struct Row {
        const char* what;
        bool strict;
        std::uint8_t leave;
    } rows[] = {{"lenient, DFU_DETACH", false, kDfuDetach},
                {"lenient, vendor 0xF3", false, kDfuVendorLeave},
                {"strict", true, kDfuDetach}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Make([&row](Profile& p) {
            p.behaviour.dfu->strict = row.strict;
            // Differs from the default functional descriptor only in its third byte; per the
            // comment above the test, it lacks bitManifestationTolerant.
            p.behaviour.dfu->functionalDescriptor = Bytes{9, 0x21, 0x0B, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01};
        });
        EnterDfuMode();
        // tolerant false makes Download stop after the first dfuMANIFEST poll and its wait.
        std::vector<int> seen = Download(image, kTransferSize, false);
        EXPECT_EQ(seen, (std::vector<int>{4, 5, 4, 5, 7}));
        detaches.clear();
        if (!row.strict) {
            // Lenient: the next poll shows state 8, dfuMANIFEST-WAIT-RESET. ABORT is refused
            // there, and either leave request drops the device from the bus.
            EXPECT_EQ(GetStatus().state, 8);
            EXPECT_EQ(Out(kDfuAbort, 0).handshake, Handshake::Stall);
            ASSERT_EQ(Out(row.leave, row.leave == kDfuDetach ? 5000 : 0).handshake, Handshake::Ack);
            EXPECT_EQ(detaches, std::vector<std::int64_t>{500});
        } else {
            // Strict: requests are NAKed, not stalled, so no error state is entered and the device
            // keeps waiting for the reset.
            EXPECT_EQ(GetStatus().handshake, Handshake::Nak);
            EXPECT_EQ(Out(kDfuDetach, 5000).handshake, Handshake::Nak);
            EXPECT_TRUE(detaches.empty());
            EXPECT_EQ(Dfu().State(), DfuState::ManifestWaitReset);
        }
        // Either way the bus reset ends DFU mode, and the run-mode descriptor reports the
        // downloaded version.
        Reconnect();
        EXPECT_FALSE(Dfu().InDfuMode());
        EXPECT_EQ(Field16(DeviceDescriptor(), 12), 0x0501);
    }
}

TEST_F(DfuTest, RevertRestoresTheFactoryImageAndStaysInDfuModeUntilToldToLeave) {
    EnterDfuMode();
    // The factory image is what uploads before any download.
    const Bytes factory = Dfu().FactoryImage();
    ASSERT_EQ(Upload(), factory);
    ASSERT_EQ(Download(WithDfuSuffix(Firmware(1500, 7), 0x0600, kRunProduct, kVendor)).back(), 2);
    ASSERT_EQ(Dfu().Version(), 0x0600);
    // Revert is acknowledged without a detach, and the device stays in dfuIDLE.
    EXPECT_EQ(Out(kDfuVendorRevert, 0).handshake, Handshake::Ack);
    EXPECT_TRUE(detaches.size() == 1);  // only the entry
    EXPECT_EQ(GetState(), 2);
    EXPECT_EQ(Upload(), factory);
    EXPECT_EQ(Dfu().Version(), 0x0100);
    // Revert is taken only in dfuIDLE.
    ASSERT_EQ(Out(kDfuDnload, 0, Bytes(8, 1)).handshake, Handshake::Ack);
    EXPECT_EQ(Out(kDfuVendorRevert, 0).handshake, Handshake::Stall);
    EXPECT_EQ(GetStatus().state, 10);
}

TEST_F(DfuTest, TargetsComeFromTheAlternateSettingOrTheVendorRequest) {
    EnterDfuMode();
    const Bytes other = Firmware(1200, 11);  // not the main firmware: not verified
    // Standard: the alternate setting names the target.
    SetupPacket config{0x00, 9, 1, 0, 0};
    ASSERT_EQ(device->Control(config, nullptr).handshake, Handshake::Ack);
    SetupPacket alt1{0x01, 11, 1, 0, 0};
    ASSERT_EQ(device->Control(alt1, nullptr).handshake, Handshake::Ack);
    // The unsuffixed image still ends in dfuIDLE because verification is not applied on target 1,
    // and Image(0) is left untouched.
    EXPECT_EQ(Download(other).back(), 2);
    EXPECT_EQ(Dfu().Image(1), other);
    EXPECT_EQ(Dfu().Image(0), Dfu().FactoryImage());
    EXPECT_EQ(Upload(), other);
    // Vendor: 0xF4 selects it whatever the alternate setting.
    SetupPacket alt0{0x01, 11, 0, 0, 0};
    ASSERT_EQ(device->Control(alt0, nullptr).handshake, Handshake::Ack);
    EXPECT_EQ(Upload(), Dfu().FactoryImage());
    // wValue 1 selects target 1 while alternate setting 0 is active, and the upload follows the
    // vendor selection.
    ASSERT_EQ(Out(kDfuVendorTarget, 1).handshake, Handshake::Ack);
    EXPECT_EQ(Upload(), other);
    // 0xF3 leaves from dfuIDLE.
    detaches.clear();
    ASSERT_EQ(Out(kDfuVendorLeave, 0).handshake, Handshake::Ack);
    EXPECT_EQ(detaches, std::vector<std::int64_t>{500});
}

TEST_F(DfuTest, UploadOfAnExactMultipleOfTheBlockEndsOnAZeroLengthBlock) {
    EnterDfuMode();
    // 2032 + 16 = 2048 bytes, exactly two 1024-byte blocks.
    const Bytes image = WithDfuSuffix(Firmware(2048 - 16, 6), 0x0700, kRunProduct, kVendor);
    ASSERT_EQ(Download(image).back(), 2);
    auto [r0, b0] = In(kDfuUpload, 0, 1024);
    auto [r1, b1] = In(kDfuUpload, 1, 1024);
    EXPECT_EQ(b0.size() + b1.size(), 2048u);
    // Two full blocks leave the device in dfuUPLOAD-IDLE; only the third, zero-length block ends
    // the upload and returns it to dfuIDLE.
    EXPECT_EQ(GetState(), 9);  // dfuUPLOAD-IDLE
    auto [r2, b2] = In(kDfuUpload, 2, 1024);
    EXPECT_EQ(r2.handshake, Handshake::Ack);
    EXPECT_TRUE(b2.empty());
    EXPECT_EQ(GetState(), 2);
}

// The DFU 1.0 profile: DFU_DETACH does not take it off the bus; the vendor
// requests carry the whole cycle.
TEST_F(DfuTest, TheDfu10ProfileSwitchesModesAndTargetsWithTheVendorRequests) {
    // Runtime requests in this profile still go to interface 4, through the same Interface()
    // choice.
    Make({}, "quillon_q6_dfu10_uac2_hs.json");
    ASSERT_EQ(Out(kDfuDetach, 5000).handshake, Handshake::Ack);
    EXPECT_TRUE(detaches.empty());
    AdvanceMs(1000);  // wDetachTimeOut passes without a reset
    EXPECT_EQ(GetState(), 0);
    ASSERT_EQ(Out(kDfuVendorEnter, 0).handshake, Handshake::Ack);
    EXPECT_EQ(detaches, std::vector<std::int64_t>{500});
    Reconnect();
    ASSERT_TRUE(Dfu().InDfuMode());
    // Target 0 is selected explicitly with the vendor request, and the suffixed image is verified
    // there.
    ASSERT_EQ(Out(kDfuVendorTarget, 0).handshake, Handshake::Ack);
    const Bytes image = WithDfuSuffix(Firmware(5000, 8), 0x0110, kRunProduct, kVendor);
    EXPECT_EQ(Download(image).back(), 2);
    EXPECT_EQ(Upload(), image);
    // The vendor leave request ends DFU mode; after the resets the descriptor shows version
    // 0x0110.
    ASSERT_EQ(Out(kDfuVendorLeave, 0).handshake, Handshake::Ack);
    Reconnect();
    EXPECT_FALSE(Dfu().InDfuMode());
    EXPECT_EQ(Field16(DeviceDescriptor(), 12), 0x0110);
}

TEST(DfuSuffixTest, TheSuffixCarriesIdsVersionAndTheCrcOfEverythingBeforeIt) {
    const Bytes image = WithDfuSuffix(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x0102, 0x0A26, 0x7A11);
    // Nine payload bytes plus a 16-byte suffix.
    ASSERT_EQ(image.size(), 25u);
    // The first six suffix bytes are the version, product and vendor arguments, each
    // little-endian, and the twelfth is the suffix length 16.
    EXPECT_EQ(Bytes(image.begin() + 9, image.begin() + 21),
              (Bytes{0x02, 0x01, 0x26, 0x0A, 0x11, 0x7A, 0x00, 0x01, 'U', 'F', 'D', 16}));
    // CRC-32 without the final inversion: the standard check value of
    // "123456789" (0xCBF43926) inverted, for the first 9 bytes alone.
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(DfuSuffixCrc(check, sizeof check), ~0xCBF43926u);
    // The stored CRC covers the 21 bytes before it, payload and suffix alike, and is written
    // little-endian.
    const std::uint32_t crc = DfuSuffixCrc(image.data(), 21);
    EXPECT_EQ(Bytes(image.begin() + 21, image.end()),
              (Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                     static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)}));
}

TEST(DfuProfileTest, TheDfuBlockIsReadAndItsErrorsNameTheKey) {
    // Minimal profile text; each row's DFU block is spliced in after it.
    const std::string head = R"({"speed": "high", "device": "12 01 00 02 00 00 00 40 11 7A 26 0A 00 01 01 02 03 01",
                                "configurations": [], "behaviour": {"dfu": )";
    // Errors carry the full key path. A negative reattachMs is read as -1 rather than refused, and
    // productId may be a hex string. pollTimeoutMs 16777216 is 2^24, one past what three
    // bwPollTimeout bytes can carry.
    struct Row {
        const char* dfu;
        const char* error;  // empty: read
    } rows[] = {
        {R"({"productId": "0x0A2F", "targets": 3, "strict": true, "verify": "none", "reattachMs": -5})", ""},
        {R"({"targets": 1})", "behaviour.dfu.productId: missing"},
        {R"({"productId": 70000})", "behaviour.dfu.productId: 70000 is out of range"},
        {R"({"productId": 1, "targets": 0})", "behaviour.dfu.targets: must not be 0"},
        {R"({"productId": 1, "verify": "crc"})", "behaviour.dfu.verify: expected \"suffix\" or \"none\""},
        {R"({"productId": 1, "strict": 1})", "behaviour.dfu.strict: expected true or false"},
        {R"({"productId": 1, "functionalDescriptor": "0"})", "behaviour.dfu.functionalDescriptor: not a whole number of hex bytes"},
        {R"({"productId": 1, "pollTimeoutMs": 16777216})", "behaviour.dfu.pollTimeoutMs: 16777216 is out of range"},
        {R"([1])", "behaviour.dfu: expected an object"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dfu);
        // The two closing braces end behaviour and the root object.
        ProfileResult r = ParseProfile(head + row.dfu + "}}");
        if (*row.error == '\0') {
            ASSERT_TRUE(r) << r.error;
            const DfuBehaviour& d = *r.profile->behaviour.dfu;
            EXPECT_EQ(d.productId, 0x0A2F);
            EXPECT_EQ(d.targets, 3);
            EXPECT_TRUE(d.strict);
            EXPECT_EQ(d.verify, "none");
            EXPECT_EQ(d.reattachMs, -1);
        } else {
            EXPECT_FALSE(r);
            EXPECT_EQ(r.error, row.error);
        }
    }
}

TEST(DfuProfileTest, TheFaultsAreReadAndTheirErrorsNameTheKey) {
    const std::string head = R"({"speed": "high", "device": "12 01 00 02 00 00 00 40 11 7A 26 0A 00 01 01 02 03 01",
                                "configurations": [], "behaviour": {"dfu": {"productId": 1, "faults": )";
    // The accepted row mixes a decimal and a hex-string byte value. statusBytes 5 and stateBytes 0
    // are read while 7 and 2 are refused, and resetAfterBlocks must not be 0.
    struct Row {
        const char* faults;
        const char* error;  // empty: read
    } rows[] = {
        {R"({"busyState": 3, "manifestState": "0x42", "statusBytes": 5, "stateBytes": 0, "startState": 9,
             "resetAfterBlocks": 2})", ""},
        {R"({"busyState": 256})", "behaviour.dfu.faults.busyState: 256 is out of range"},
        {R"({"statusBytes": 7})", "behaviour.dfu.faults.statusBytes: 7 is out of range"},
        {R"({"stateBytes": 2})", "behaviour.dfu.faults.stateBytes: 2 is out of range"},
        {R"({"resetAfterBlocks": 0})", "behaviour.dfu.faults.resetAfterBlocks: must not be 0"},
        {R"(true)", "behaviour.dfu.faults: expected an object"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.faults);
        // The three closing braces end the dfu object, behaviour and the root object.
        ProfileResult r = ParseProfile(head + row.faults + "}}}");
        if (*row.error == '\0') {
            ASSERT_TRUE(r) << r.error;
            const DfuFaults& f = r.profile->behaviour.dfu->faults;
            EXPECT_EQ(f.busyState, std::optional<std::uint8_t>(3));
            EXPECT_EQ(f.manifestState, std::optional<std::uint8_t>(0x42));
            EXPECT_EQ(f.statusBytes, 5);
            EXPECT_EQ(f.stateBytes, 0);
            EXPECT_EQ(f.startState, std::optional<std::uint8_t>(9));
            EXPECT_EQ(f.resetAfterBlocks, std::optional<std::uint32_t>(2));
        } else {
            EXPECT_FALSE(r);
            EXPECT_EQ(r.error, row.error);
        }
    }
}

// On the machine's bus: the run-mode node goes (surprise removal) and the
// DFU-mode node arrives with its own device id and the same instance id (the
// serial number); leaving DFU mode brings the run-mode ids back.
TEST(DfuMachineTest, ReenumerationChangesTheDeviceIdAndKeepsTheInstanceId) {
    // Time here is the machine's own clock: Settle advances it, and Plug connects the device to a
    // controller port whose node carries the ids.
    sim::Machine machine;
    simdev::UsbBus usb(machine);
    Profile p = *LoadProfileFile(ProfileDirectory() + "/quillon_q6_uac2_hs.json").profile;
    auto device = std::make_shared<DeviceModel>(p);
    usbsim::Port& port = usb.Plug(device);
    sim::DeviceNode* run = machine.Node(port.Pdo());
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->deviceId, u"USB\\VID_7A11&PID_0A26");
    // The instance id is the serial string, the same one expected after re-enumeration.
    EXPECT_EQ(run->instanceId, u"QA6-000123");

    SetupPacket detach{0x21, kDfuDetach, 5000, kRunInterface, 0};
    ASSERT_EQ(device->Control(detach, nullptr).handshake, Handshake::Ack);
    // After 100 ms the device is off the bus. After another 500 ms, past the 500 ms reattach time,
    // it is back on the same port number with the DFU-mode ids.
    machine.Settle(100 * simk::kTicksPerMs);
    EXPECT_FALSE(port.Connected());
    EXPECT_EQ(usb.Controller().ConnectedPort(port.Number()), nullptr);  // away for reattachMs
    machine.Settle(500 * simk::kTicksPerMs);
    usbsim::Port* dfuPort = usb.Controller().ConnectedPort(port.Number());
    ASSERT_NE(dfuPort, nullptr);
    sim::DeviceNode* dfu = machine.Node(dfuPort->Pdo());
    ASSERT_NE(dfu, nullptr);
    EXPECT_EQ(dfu->deviceId, u"USB\\VID_7A11&PID_0A2F");
    EXPECT_EQ(dfu->instanceId, u"QA6-000123");
    EXPECT_EQ(dfu->hardwareIds.at(0), u"USB\\VID_7A11&PID_0A2F&REV_0100");
    ASSERT_FALSE(dfu->compatibleIds.empty());
    EXPECT_EQ(dfu->compatibleIds[0], u"USB\\Class_FE&SubClass_01&Prot_02");

    // In DFU mode the DFU interface is 0, so the leave DETACH is addressed there.
    SetupPacket leave{0x21, kDfuDetach, 5000, 0, 0};
    ASSERT_EQ(device->Control(leave, nullptr).handshake, Handshake::Ack);
    // 700 ms covers the drop and the reattach. The port found then is a different object from the
    // DFU-mode one and carries run-mode ids with the same instance id.
    machine.Settle(700 * simk::kTicksPerMs);
    usbsim::Port* back = usb.Controller().ConnectedPort(port.Number());
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back, dfuPort);
    EXPECT_EQ(machine.Node(back->Pdo())->deviceId, u"USB\\VID_7A11&PID_0A26");
    EXPECT_EQ(machine.Node(back->Pdo())->instanceId, u"QA6-000123");
}

}  // namespace
}  // namespace simdev
