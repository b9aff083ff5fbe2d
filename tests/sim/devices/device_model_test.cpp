// The device model on its own (no host controller): standard requests from
// the descriptors, configuration state, endpoint data with the device's own
// drifting sample clock, explicit feedback, faults, the extension point for
// class and vendor requests, and the log.
#include <gtest/gtest.h>

#include "simdevices/device_model.h"

namespace simdev {
namespace {

// The outcome of one control request and the data stage that came back; data stays empty unless
// the request was an acknowledged IN request.
struct Answer {
    TransferResult result;
    Bytes data;
};

// Each test gets a fresh device built from the high-speed profile, and the fixture records what
// that device reports to its port through the port link.
class DeviceModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ProfileResult is true only when loading succeeded. On failure its error text is printed
        // and ASSERT_TRUE leaves SetUp, so a test body never runs with a null device.
        ProfileResult hs = LoadProfileFile(ProfileDirectory() + "/quillon_q6_uac2_hs.json");
        ASSERT_TRUE(hs) << hs.error;
        device = std::make_unique<DeviceModel>(*hs.profile);
        // The first callback counts wake requests and the second records the millisecond argument
        // of each detach. Both capture this, so they must not outlive the fixture.
        device->SetPortLink(usbsim::PortLink{[this] { ++wakes; },
                                             [this](std::int64_t ms) { detaches.push_back(ms); }});
    }

    // Sends one setup packet. For an IN request the buffer is wLength bytes of 0xEE, so any byte
    // the device did not write stays recognisable. For an OUT request the caller's bytes become
    // the data stage.
    Answer Request(std::uint8_t bm, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                   std::uint16_t length, Bytes out = {}) {
        Bytes buffer(length, 0xEE);
        if (!out.empty()) buffer = out;
        SetupPacket s{bm, request, value, index, length};
        TransferResult r = device->Control(s, buffer.data());
        // Only an acknowledged device-to-host request (bit 7 of bmRequestType set) keeps data, cut
        // to the reported length. A stall, a NAK or any OUT request leaves data empty. Example:
        // GET_DESCRIPTOR(device) with wLength 255 keeps only the descriptor's own bytes.
        buffer.resize(r.handshake == Handshake::Ack && (bm & 0x80) ? r.length : 0);
        return {r, buffer};
    }

    Answer GetDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length, std::uint16_t lang = 0) {
        // GET_DESCRIPTOR (request 6) carries the descriptor type in the high byte of wValue, the
        // index in the low byte, and the language in wIndex. Type 3, index 2 gives wValue 0x0302.
        return Request(0x80, 6, static_cast<std::uint16_t>(type << 8 | index), lang, length);
    }

    // SET_CONFIGURATION 1 has to come first, because SET_INTERFACE on an unconfigured device
    // stalls. Interface 1 then gets outAlt and interface 2 gets inAlt.
    void Configure(std::uint8_t outAlt, std::uint8_t inAlt) {
        ASSERT_EQ(Request(0x00, 9, 1, 0, 0).result.handshake, Handshake::Ack);
        ASSERT_EQ(Request(0x01, 11, outAlt, 1, 0).result.handshake, Handshake::Ack);
        ASSERT_EQ(Request(0x01, 11, inAlt, 2, 0).result.handshake, Handshake::Ack);
    }

    // Rebuilt in every SetUp, so configuration and fault state never carry over between tests.
    std::unique_ptr<DeviceModel> device;
    int wakes = 0;
    std::vector<std::int64_t> detaches;
};

// For a given wLength the device answers with at most that many bytes of the profile's descriptor
// and never pads. An index the profile lacks, or the other-speed configuration, stalls.
TEST_F(DeviceModelTest, GetDescriptorAnswersFromTheProfileTruncatedToWLength) {
    const Profile& p = device->GetProfile();
    struct Row {
        const char* what;
        std::uint8_t type, index;
        std::uint16_t length, lang;
        std::optional<Bytes> expected;  // nullopt: stall
    } rows[] = {
        {"device, first 8 bytes", 1, 0, 8, 0, Bytes(p.device.begin(), p.device.begin() + 8)},
        {"device, more than it has", 1, 0, 255, 0, p.device},
        {"configuration header", 2, 0, 9, 0, Bytes(p.configurations[0].begin(), p.configurations[0].begin() + 9)},
        {"configuration whole", 2, 0, 4096, 0, p.configurations[0]},
        {"configuration index 1 does not exist", 2, 1, 9, 0, std::nullopt},
        {"language list", 3, 0, 255, 0, Bytes{4, 3, 0x09, 0x04}},
        {"string, 2-byte read", 3, 1, 2, 0x0409, Bytes{28, 3}},
        {"string 9 does not exist", 3, 9, 255, 0x0409, std::nullopt},
        {"qualifier", 6, 0, 10, 0, *p.qualifier},
        {"other-speed configuration", 7, 0, 9, 0, std::nullopt},
    };
    // SCOPED_TRACE labels any failure with the row's text, since every row runs the same
    // assertions.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Answer a = GetDescriptor(r.type, r.index, r.length, r.lang);
        if (!r.expected) {
            EXPECT_EQ(a.result.handshake, Handshake::Stall);
        } else {
            EXPECT_EQ(a.result.handshake, Handshake::Ack);
            EXPECT_EQ(a.data, *r.expected);
        }
    }
    Answer product = GetDescriptor(3, 2, 255, 0x0409);
    // A string descriptor is a 2-byte header followed by UTF-16LE characters, so ten characters
    // make 2 + 20 = 22 bytes.
    ASSERT_EQ(product.data.size(), 2u + 2u * 10u);  // "Quillon Q6"
    EXPECT_EQ(product.data[2], 'Q');
    // For an ASCII letter, the high byte of its UTF-16LE character is zero.
    EXPECT_EQ(product.data[3], 0);
}

TEST_F(DeviceModelTest, ConfigurationAndAlternateSettingsAreKept) {
    EXPECT_EQ(device->Configuration(), 0);
    // SET_CONFIGURATION with a value the profile has no configuration for stalls and leaves the
    // device unconfigured.
    EXPECT_EQ(Request(0x00, 9, 7, 0, 0).result.handshake, Handshake::Stall) << "no configuration 7";
    EXPECT_EQ(Request(0x01, 11, 1, 1, 0).result.handshake, Handshake::Stall) << "SET_INTERFACE unconfigured";
    Configure(2, 3);
    // GET_CONFIGURATION returns the one-byte configuration value. The following GET_INTERFACE on
    // interface 1 returns its alternate setting, which is 2 here.
    EXPECT_EQ(Request(0x80, 8, 0, 0, 1).data, Bytes{1});
    EXPECT_EQ(Request(0x81, 10, 0, 1, 1).data, Bytes{2});
    EXPECT_EQ(device->AlternateSetting(2), 3);
    EXPECT_EQ(Request(0x01, 11, 4, 1, 0).result.handshake, Handshake::Stall) << "no alternate setting 4";
    EXPECT_EQ(device->AlternateSetting(1), 2) << "a refused SET_INTERFACE changes nothing";
    EXPECT_EQ(Request(0x81, 10, 0, 9, 1).result.handshake, Handshake::Stall) << "no interface 9";
    // Endpoints exist only in the current alternate settings.
    EXPECT_TRUE(device->ActiveEndpoint(0x01).has_value());
    EXPECT_TRUE(device->ActiveEndpoint(0x81).has_value());
    // Alternate setting 0 of interface 1 has no endpoint 0x01, so selecting it drops that endpoint
    // from the active set.
    ASSERT_EQ(Request(0x01, 11, 0, 1, 0).result.handshake, Handshake::Ack);
    EXPECT_FALSE(device->ActiveEndpoint(0x01).has_value());
    // A bus reset unconfigures.
    device->BusReset();
    EXPECT_EQ(device->Configuration(), 0);
    // AlternateSetting reports -1 while the device is unconfigured.
    EXPECT_EQ(device->AlternateSetting(2), -1);
}

// Halt can be set by the test or by SET_FEATURE and is read back through GET_STATUS. While it is
// set, data transfers stall even when data is queued.
TEST_F(DeviceModelTest, EndpointHaltIsSetReportedAndCleared) {
    Configure(1, 1);
    device->StallEndpoint(0x84);
    // GET_STATUS to an endpoint returns two bytes, and bit 0 of the first is the halt flag.
    EXPECT_EQ(Request(0x82, 0, 0, 0x84, 2).data, (Bytes{1, 0}));
    device->QueueIn(0x84, {0x09, 0x90, 0x40, 0x7F});
    std::uint8_t buf[64];
    // The queued message is not lost while halted; it arrives whole once the halt is cleared.
    EXPECT_EQ(device->BulkOrInterrupt(0x84, buf, sizeof buf).handshake, Handshake::Stall);
    EXPECT_EQ(Request(0x02, 1, 0, 0x84, 0).result.handshake, Handshake::Ack);  // CLEAR_FEATURE(ENDPOINT_HALT)
    EXPECT_FALSE(device->EndpointHalted(0x84));
    TransferResult r = device->BulkOrInterrupt(0x84, buf, sizeof buf);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(Request(0x02, 3, 0, 0x84, 0).result.handshake, Handshake::Ack);  // SET_FEATURE halts again
    EXPECT_TRUE(device->EndpointHalted(0x84));
    EXPECT_EQ(Request(0x02, 1, 0, 0x05, 0).result.handshake, Handshake::Stall) << "not an endpoint of the device";
}

// IN data comes only from QueueIn, and OUT data is collected per transfer for TakeOut.
TEST_F(DeviceModelTest, BulkAndInterruptMoveScriptedData) {
    Configure(0, 0);
    std::uint8_t buf[8] = {};
    EXPECT_EQ(device->BulkOrInterrupt(0x83, buf, 6).handshake, Handshake::Nak) << "nothing queued";
    int before = wakes;
    device->QueueIn(0x83, {0x00, 0x01, 0x02, 0x12, 0x00, 0x05});  // a 6-byte class 2.0 interrupt message
    EXPECT_EQ(wakes, before + 1) << "queued data wakes the port";
    TransferResult r = device->BulkOrInterrupt(0x83, buf, 6);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    EXPECT_EQ(r.length, 6u);
    EXPECT_EQ(buf[3], 0x12);
    // A message longer than the transfer is an overrun, not a silent cut.
    device->QueueIn(0x83, Bytes(12, 1));
    EXPECT_EQ(device->BulkOrInterrupt(0x83, buf, 6).error, USBD_STATUS_DATA_OVERRUN);
    // OUT data is kept per transfer.
    std::uint8_t midi[4] = {0x09, 0x90, 0x3C, 0x64};
    EXPECT_EQ(device->BulkOrInterrupt(0x03, midi, 4).length, 4u);
    // TakeOut hands back one entry per OUT transfer since the last take.
    std::vector<Bytes> out = device->TakeOut(0x03);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Bytes(midi, midi + 4));
    // Injected errors come first, then the data flows again.
    device->FailTransfers(0x84, 2);
    device->QueueIn(0x84, {1, 2});
    // Each injected failure uses up one transfer even though data is waiting. The third transfer
    // delivers the two queued bytes.
    EXPECT_EQ(device->BulkOrInterrupt(0x84, buf, 8).error, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(device->BulkOrInterrupt(0x84, buf, 8).error, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(device->BulkOrInterrupt(0x84, buf, 8).length, 2u);
}

TEST_F(DeviceModelTest, ScriptedFailurePatternOnAnInterruptEndpoint) {
    // 4 failures, 1 good transfer, 4 failures: a NAK while the good entry is
    // next does not use it up.
    Configure(0, 0);
    // The script is consumed in order: four transaction errors, one pass entry, then four failures
    // with the chosen status.
    device->FailTransfers(0x83, 4);
    device->PassTransfers(0x83, 1);
    device->FailTransfers(0x83, 4, USBD_STATUS_DEV_NOT_RESPONDING);
    std::uint8_t buf[8];
    std::vector<USBD_STATUS> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(device->BulkOrInterrupt(0x83, buf, 6).error);
    EXPECT_EQ(device->BulkOrInterrupt(0x83, buf, 6).handshake, Handshake::Nak);
    device->QueueIn(0x83, Bytes(6, 0));
    EXPECT_EQ(device->BulkOrInterrupt(0x83, buf, 6).handshake, Handshake::Ack);
    for (int i = 0; i < 4; ++i) seen.push_back(device->BulkOrInterrupt(0x83, buf, 6).error);
    EXPECT_EQ(seen, (std::vector<USBD_STATUS>{USBD_STATUS_XACT_ERROR, USBD_STATUS_XACT_ERROR, USBD_STATUS_XACT_ERROR,
                                              USBD_STATUS_XACT_ERROR, USBD_STATUS_DEV_NOT_RESPONDING,
                                              USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_DEV_NOT_RESPONDING,
                                              USBD_STATUS_DEV_NOT_RESPONDING}));
    EXPECT_EQ(device->BulkOrInterrupt(0x83, buf, 6).handshake, Handshake::Nak) << "script used up";
}

// Runs an isochronous IN endpoint for `seconds` of bus time and returns the
// sample frames it produced.
std::uint64_t RunIn(DeviceModel& d, std::uint8_t ep, std::uint32_t seconds, bool highSpeed) {
    // A high-speed bus has 8000 microframes a second; a full-speed bus has 1000 frames.
    const std::uint32_t perSecond = highSpeed ? 8000 : 1000;
    std::uint8_t buf[1024];
    std::uint64_t frames = 0;
    for (std::uint64_t i = 0; i < std::uint64_t{perSecond} * seconds; ++i) {
        // The slot holds the frame, the microframe within it, and the running interval count. At
        // high speed, interval 13 is frame 1, microframe 5. At full speed each interval is its own
        // frame with microframe 0.
        usbsim::IsoSlot slot{i / (highSpeed ? 8 : 1), static_cast<unsigned>(highSpeed ? i % 8 : 0), i};
        TransferResult r = d.Isochronous(ep, slot, buf, sizeof buf);
        EXPECT_EQ(r.handshake, Handshake::Ack);
        // Sums the bytes of every packet; callers divide by the frame size to get sample frames.
        frames += r.length;
    }
    return frames;
}

// Expected counts are floor(rate x seconds x (1 + ppb / 1e9)), for example 48000 x 10 x 1.0001 =
// 480048. Statistics are read before and after each row because the endpoint's counters keep
// accumulating across rows.
TEST_F(DeviceModelTest, CapturePacketsFollowTheDeviceClockIncludingDrift) {
    Configure(0, 1);  // 16-bit stereo: 4 bytes per sample frame
    struct Row {
        std::int64_t ppb;
        std::uint32_t rate;
        std::uint32_t seconds;
        std::uint64_t expectedFrames;
    } rows[] = {
        {0, 48000, 2, 96000},
        {100'000, 48000, 10, 480048},     // +100 ppm: 4.8 extra frames per second
        {-250'000, 44100, 10, 440889},    // -250 ppm: floor(441000 x 0.99975)
        {0, 192000, 1, 192000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        device->SetClockPpb(r.ppb);
        device->SetSampleRate(0x82, r.rate);
        const IsoStatistics before = device->Statistics(0x82);
        std::uint64_t bytes = RunIn(*device, 0x82, r.seconds, true);
        EXPECT_EQ(bytes / 4, r.expectedFrames);
        const IsoStatistics after = device->Statistics(0x82);
        EXPECT_EQ(after.sampleFrames - before.sampleFrames, r.expectedFrames);
    }
    // At 48 kHz and no drift every microframe carries exactly 6 frames.
    device->SetClockPpb(0);
    device->SetSampleRate(0x82, 48000);
    std::uint8_t buf[64];
    for (unsigned i = 0; i < 16; ++i) {
        // 48000 / 8000 = 6 frames per microframe, and 6 x 4 = 24 bytes, well inside the 64-byte
        // buffer.
        EXPECT_EQ(device->Isochronous(0x82, usbsim::IsoSlot{i / 8, i % 8, 100 + i}, buf, sizeof buf).length, 24u);
    }
    // Samples carry a running frame counter, so a test can check continuity.
    std::uint8_t a[64], b[64];
    TransferResult ra = device->Isochronous(0x82, usbsim::IsoSlot{0, 0, 800}, a, sizeof a);
    device->Isochronous(0x82, usbsim::IsoSlot{0, 1, 801}, b, sizeof b);
    ASSERT_EQ(ra.length, 24u);
    // Packet a holds six 4-byte frames, so its last frame starts at byte 20. The first byte of b
    // is that counter's low byte plus one, and the cast keeps the wrap from 255 to 0.
    EXPECT_EQ(b[0], static_cast<std::uint8_t>(a[20] + 1));
}

TEST_F(DeviceModelTest, PacketsNeverExceedTheBufferTheHostOffers) {
    Configure(0, 1);
    device->SetSampleRate(0x82, 192000);
    std::uint8_t buf[16];
    // At 192 kHz a microframe carries 24 frames, or 96 bytes. The host offers only 10 bytes, so
    // the device sends the whole frames that fit.
    TransferResult r = device->Isochronous(0x82, usbsim::IsoSlot{0, 0, 0}, buf, 10);
    EXPECT_EQ(r.length, 8u) << "two whole 4-byte frames fit in 10 bytes";
}

TEST_F(DeviceModelTest, FeedbackValueMatchesFormatAndDrift) {
    // Interface 1, alternate setting 1, is the OUT stream whose explicit feedback endpoint is
    // 0x81.
    Configure(1, 0);
    std::uint8_t buf[8] = {};
    TransferResult r = device->Isochronous(0x81, usbsim::IsoSlot{0, 0, 0}, buf, sizeof buf);
    ASSERT_EQ(r.length, 4u);
    // The feedback is little-endian 16.16 samples per microframe: 6 x 65536 = 393216 = 0x00060000.
    EXPECT_EQ(buf[0] | buf[1] << 8 | buf[2] << 16 | buf[3] << 24, 0x00060000) << "6.0 samples per microframe";
    device->SetClockPpb(1'000'000);  // +1000 ppm
    EXPECT_EQ(device->FeedbackValue(0x81), 393609u);  // floor(6 x 1.001 x 65536)
    device->SetClockPpb(0);
    // The rate is set on the OUT endpoint, yet the value read from 0x81 follows it, so feedback
    // tracks the stream it serves.
    device->SetSampleRate(0x01, 44100);
    EXPECT_EQ(device->FeedbackValue(0x81), 361267u);  // floor(5.5125 x 65536)
    // A test can send any packet, for example a value outside the window.
    device->SetFeedbackOverride(0x81, Bytes{0x00, 0x80, 0x03, 0x00});
    // The override bytes are sent as they are instead of the computed value; byte 1 being 0x80
    // shows the override was used.
    device->Isochronous(0x81, usbsim::IsoSlot{0, 0, 8}, buf, sizeof buf);
    EXPECT_EQ(buf[1], 0x80);
}

// A full-speed profile uses the 3-byte 10.14 feedback per 1 ms frame, so 48 frames gives 48 << 14
// = 786432.
TEST(DeviceModelFullSpeedTest, Uac1FeedbackIsTenFourteenAndPlaybackIsCounted) {
    ProfileResult fs = LoadProfileFile(ProfileDirectory() + "/quillon_q2_uac1_fs.json");
    ASSERT_TRUE(fs) << fs.error;
    DeviceModel d(*fs.profile);
    EXPECT_EQ(d.FeedbackBytes(), 3u);
    EXPECT_EQ(d.FeedbackValue(0x81), 48u << 14) << "48 samples per frame in 10.14";
    SetupPacket config{0x00, 9, 1, 0, 0};
    SetupPacket alt{0x01, 11, 1, 1, 0};
    // The data pointer may be null for requests without a data stage.
    ASSERT_EQ(d.Control(config, nullptr).handshake, Handshake::Ack);
    ASSERT_EQ(d.Control(alt, nullptr).handshake, Handshake::Ack);
    EXPECT_EQ(d.SampleRate(0x01), 44100u) << "first discrete rate of the format descriptor";
    std::uint8_t buf[200] = {};
    d.Isochronous(0x01, usbsim::IsoSlot{0, 0, 0}, buf, 176);
    d.Isochronous(0x01, usbsim::IsoSlot{1, 0, 1}, buf, 0);
    // 176 bytes are 44 whole frames, and the zero-length packet counts as empty. 97 bytes give 24
    // whole frames plus one stray byte, which marks the packet as wrong length.
    d.Isochronous(0x01, usbsim::IsoSlot{2, 0, 2}, buf, 97);  // not whole 4-byte frames
    IsoStatistics s = d.Statistics(0x01);
    EXPECT_EQ(s.packets, 3u);
    EXPECT_EQ(s.emptyPackets, 1u);
    EXPECT_EQ(s.sampleFrames, 44u + 24u);
    EXPECT_EQ(s.wrongLengthPackets, 1u);
    // Full-speed capture at 44.1 kHz alternates 44 and 45 frames.
    ASSERT_EQ(d.Control(SetupPacket{0x01, 11, 1, 2, 0}, nullptr).handshake, Handshake::Ack);
    // 44100 / 1000 = 44.1 frames per packet. With a minimum of 44 and a maximum of 45 summing to
    // 44100 over 1000 packets, 100 of them carry 45.
    EXPECT_EQ(RunIn(d, 0x82, 1, false) / 4, 44100u);
    EXPECT_EQ(d.Statistics(0x82).minFramesPerPacket, 44u);
    EXPECT_EQ(d.Statistics(0x82).maxFramesPerPacket, 45u);
}

TEST_F(DeviceModelTest, InjectedRequestFaults) {
    // Stall the next two GET_DESCRIPTOR(string) requests, then answer again.
    device->StallRequest(RequestMatch{std::nullopt, 6, std::uint16_t{0x0302}, std::nullopt}, 2);
    EXPECT_EQ(GetDescriptor(3, 2, 255, 0x409).result.handshake, Handshake::Stall);
    EXPECT_EQ(GetDescriptor(3, 2, 255, 0x409).result.handshake, Handshake::Stall);
    EXPECT_EQ(GetDescriptor(3, 2, 255, 0x409).result.handshake, Handshake::Ack);
    EXPECT_EQ(GetDescriptor(3, 1, 255, 0x409).result.handshake, Handshake::Ack) << "other strings unaffected";
    // A request that never answers.
    device->IgnoreRequest(RequestMatch{std::nullopt, 11, std::nullopt, std::nullopt});
    ASSERT_EQ(Request(0x00, 9, 1, 0, 0).result.handshake, Handshake::Ack);
    EXPECT_EQ(Request(0x01, 11, 1, 1, 0).result.handshake, Handshake::Nak);
    // Scripted answers in order, the last one repeating: a second
    // configuration read whose wTotalLength differs from the first.
    device->ScriptDescriptor(2, 0, {Bytes{9, 2, 0x20, 0, 1, 1, 0, 0x80, 50}, Bytes{9, 2, 0x40, 0, 1, 1, 0, 0x80, 50}});
    EXPECT_EQ(GetDescriptor(2, 0, 9, 0).data[2], 0x20);
    EXPECT_EQ(GetDescriptor(2, 0, 9, 0).data[2], 0x40);
    EXPECT_EQ(GetDescriptor(2, 0, 9, 0).data[2], 0x40);
    // ClearFaults removes both the descriptor script and the ignore rule, so the profile's
    // descriptor and SET_INTERFACE answer again.
    device->ClearFaults();
    EXPECT_EQ(GetDescriptor(2, 0, 9, 0).data[2], device->GetProfile().configurations[0][2]);
    EXPECT_EQ(Request(0x01, 11, 1, 1, 0).result.handshake, Handshake::Ack);
}

TEST_F(DeviceModelTest, RestartRequestLeavesTheBusAndComesBackAsTheNewProduct) {
    ProfileResult hs = LoadProfileFile(ProfileDirectory() + "/quillon_q6_uac2_hs.json");
    // The profile is copied so the changed product ID stays local to this device. restart is
    // dereferenced, so the test relies on this profile defining it.
    Profile p = *hs.profile;
    p.behaviour.restart->productIdAfter = 0x0DF0;
    DeviceModel d(p);
    std::vector<std::int64_t> away;
    // Only the detach callback is set; it records how long the device stays off the bus.
    d.SetPortLink(usbsim::PortLink{nullptr, [&](std::int64_t ms) { away.push_back(ms); }});
    EXPECT_EQ(d.Control(SetupPacket{0x40, 0x10, 1, 0, 0}, nullptr).handshake, Handshake::Stall)
        << "other wValue: not the restart request";
    EXPECT_TRUE(away.empty());
    // bmRequestType 0x40 is a vendor request to the device with no data stage. bRequest 0x10 with
    // wValue 0 makes the device detach for 200 ms.
    EXPECT_EQ(d.Control(SetupPacket{0x40, 0x10, 0, 0, 0}, nullptr).handshake, Handshake::Ack);
    EXPECT_EQ(away, std::vector<std::int64_t>{200});
    d.BusReset();  // re-enumeration
    // idProduct sits little-endian at bytes 10 and 11 of the device descriptor. After the bus
    // reset the device reports the restart's new product ID.
    EXPECT_EQ(d.GetProfile().device[10] | d.GetProfile().device[11] << 8, 0x0DF0);
}

TEST_F(DeviceModelTest, ClassAndVendorRequestsGoToHandlers) {
    // Nobody answers: stall.
    EXPECT_EQ(Request(0xA1, 0x01, 0x0100, 0x1000, 4).result.handshake, Handshake::Stall);
    // A scripted short IN answer and an OUT request for each recipient.
    for (std::uint8_t recipient : {0, 1, 2, 3}) {
        SCOPED_TRACE(int(recipient));
        // 0xC0 is a vendor device-to-host request; the low two bits pick device, interface,
        // endpoint or other as recipient.
        std::uint8_t in = static_cast<std::uint8_t>(0xC0 | recipient);
        device->AnswerRequest(RequestMatch{in, 0x42, std::nullopt, std::nullopt}, Bytes{recipient, 0xAA});
        // wLength is 64 but the answer has two bytes, so the data stage ends short rather than
        // padded.
        Answer a = Request(in, 0x42, 0, 0, 64);
        EXPECT_EQ(a.result.handshake, Handshake::Ack);
        EXPECT_EQ(a.data, (Bytes{recipient, 0xAA})) << "short answer";
    }
    // An empty answer acknowledges a class host-to-device request to an interface and takes its
    // data stage.
    device->AnswerRequest(RequestMatch{std::uint8_t{0x21}, 0x01, std::nullopt, std::nullopt}, {});
    Answer set = Request(0x21, 0x01, 0x0100, 0x0A00, 4, Bytes{0x80, 0xBB, 0x00, 0x00});
    EXPECT_EQ(set.result.handshake, Handshake::Ack);
    // Handlers are asked in order; the first that answers wins.
    int calls = 0;
    // Returning nullopt passes the request on to the next handler, and returning a result ends the
    // search.
    device->AddRequestHandler([&](DeviceModel&, const SetupPacket& s, std::uint8_t* data) -> std::optional<TransferResult> {
        ++calls;
        if (s.bRequest != 0x02) return std::nullopt;
        return DeviceModel::Reply(Bytes{0x00, 0x80, 0xFF, 0xFF}, s, data);
    });
    EXPECT_EQ(Request(0xA1, 0x02, 0x0201, 0x0200, 4).data, (Bytes{0x00, 0x80, 0xFF, 0xFF}));
    // One call, because only one request was sent after the handler was added.
    EXPECT_EQ(calls, 1);
    // The log holds setup packets and data stages.
    std::vector<LogEntry> log = device->ControlLog();
    ASSERT_GE(log.size(), 3u);
    // The OUT request with its data stage is the second-to-last entry, and the handler's answer is
    // the last.
    const LogEntry& out = log[log.size() - 2];
    EXPECT_EQ(out.setup.bmRequestType, 0x21);
    EXPECT_EQ(out.data, (Bytes{0x80, 0xBB, 0x00, 0x00}));
    EXPECT_EQ(log.back().data, (Bytes{0x00, 0x80, 0xFF, 0xFF}));
    device->ClearLog();
    EXPECT_TRUE(device->Log().empty());
}

TEST(DeviceModelEdgeTest, DamagedDescriptorsAreServedAsTheyAreWithoutReadingPastThem) {
    // A configuration ending in a 2-byte interface descriptor, and no strings.
    Profile p;
    p.speed = usbsim::Speed::Full;
    p.device = DeviceDescriptor(0x0110, 0x7A11, 0x0001, 0x0100, 1, 2, 3);
    p.configurations.push_back(ConfigBuilder().Interface(0, 0, 1, 0xFF, 0, 0).Endpoint(0x81, 2, 64, 0).Raw({2, 4}).Finish());
    DeviceModel d(p);
    Bytes buf(255);
    TransferResult r = d.Control(SetupPacket{0x80, 6, 0x0200, 0, 255}, buf.data());
    // The whole configuration, damaged tail included, comes back byte for byte without the device
    // stopping early.
    EXPECT_EQ(r.length, p.configurations[0].size());
    EXPECT_EQ(d.Control(SetupPacket{0x80, 6, 0x0300, 0, 255}, buf.data()).handshake, Handshake::Stall)
        << "no languages: no string descriptors";
    // SET_CONFIGURATION still succeeds, and the endpoint declared before the damaged descriptor
    // becomes active.
    EXPECT_EQ(d.Control(SetupPacket{0x00, 9, 1, 0, 0}, nullptr).handshake, Handshake::Ack);
    EXPECT_TRUE(d.ActiveEndpoint(0x81).has_value());
}

}  // namespace
}  // namespace simdev
