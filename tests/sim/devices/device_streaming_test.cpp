// The device model as a streaming partner: a sample clock whose drift
// changes while it runs, start-up silence, scripted IN packets, the OUT
// FIFO against the device clock, gaps, the explicit feedback variants, and
// the loopback of the OUT stream into the IN stream.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "simdevices/device_model.h"

namespace simdev {
namespace {

class DeviceStreamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProfileResult hs = LoadProfileFile(ProfileDirectory() + "/quillon_q6_uac2_hs.json");
        ASSERT_TRUE(hs) << hs.error;
        device = std::make_unique<DeviceModel>(*hs.profile);
        device->SetPortLink(usbsim::PortLink{{}, {}, [this] { return busNow; }});
        ASSERT_EQ(device->Control(SetupPacket{0x00, 9, 1, 0, 0}, nullptr).handshake, Handshake::Ack);
    }
    void SelectAlt(std::uint8_t interfaceNumber, std::uint8_t alt) {
        ASSERT_EQ(device->Control(SetupPacket{0x01, 11, alt, interfaceNumber, 0}, nullptr).handshake, Handshake::Ack);
    }
    // One packet of interval i (a microframe at high speed).
    TransferResult At(std::uint8_t ep, std::uint64_t i, std::uint8_t* buf, std::uint32_t length) {
        return device->Isochronous(ep, usbsim::IsoSlot{i / 8, static_cast<unsigned>(i % 8), i}, buf, length);
    }

    std::unique_ptr<DeviceModel> device;
    std::uint64_t busNow = 0;
    std::uint8_t buf[2048] = {};
};

// A drift change applies from the bus interval it was made in: the clock
// does not jump, and every packet is what DeviceSamples predicts.
TEST_F(DeviceStreamingTest, DriftChangedWhileRunningKeepsThePredictedPacketSizes) {
    SelectAlt(2, 1);  // IN, 16-bit stereo
    std::uint64_t frames = 0;
    auto run = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) {
            TransferResult r = At(0x82, i, buf, sizeof buf);
            const std::uint64_t predicted = device->DeviceSamples(48000, i + 1) - device->DeviceSamples(48000, i);
            ASSERT_EQ(r.length, predicted * 4) << "interval " << i;
            ASSERT_GE(r.length / 4, 5u);
            ASSERT_LE(r.length / 4, 7u) << "no jump at interval " << i;
            frames += r.length / 4;
        }
    };
    run(0, 8000);
    EXPECT_EQ(frames, 48000u);
    busNow = 8000;
    device->SetClockPpb(100'000);  // +100 ppm from here on
    EXPECT_EQ(device->ClockPpb(), 100'000);
    run(8000, 88000);
    EXPECT_EQ(frames, 48000u + 480048u) << "10 s at +100 ppm after 1 s at 0";
    busNow = 88000;
    device->SetClockPpb(-100'000);
    run(88000, 168000);
    EXPECT_EQ(frames, 48000u + 480048u + 479952u);
}

// IN data is empty for the start-up time after SET_INTERFACE, then follows
// the clock; a device set to -1 never sends data.
TEST_F(DeviceStreamingTest, StartupEmptyPacketsAfterTheAlternateSettingIsSelected) {
    struct Row {
        std::int64_t ms;
        std::uint64_t firstData;  // first interval with data, relative to the selection
    } rows[] = {{0, 0}, {5, 40}, {-1, ~std::uint64_t{0}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ms);
        device->SetStartupEmpty(r.ms);
        busNow = 1000;
        SelectAlt(2, 0);
        SelectAlt(2, 1);
        std::uint64_t first = ~std::uint64_t{0};
        for (std::uint64_t i = 0; i < 400 && first == ~std::uint64_t{0}; ++i) {
            TransferResult r2 = At(0x82, 1000 + i, buf, sizeof buf);
            ASSERT_EQ(r2.handshake, Handshake::Ack);
            if (r2.length > 0) first = i;
        }
        EXPECT_EQ(first, r.firstData);
    }
}

// Scripted IN packets come first, one per packet, then the clock resumes.
TEST_F(DeviceStreamingTest, ScriptedInPacketsReplaceTheClockOnePerPacket) {
    SelectAlt(2, 1);
    device->ScriptInPackets(0x82, {InPacket::Empty(), InPacket::Empty(), InPacket::Empty(), InPacket::WithBytes(97),
                                   InPacket::WithFrames(10), InPacket::Failed(USBD_STATUS_CRC), InPacket::Missed(),
                                   InPacket::WithBytes(1500), InPacket::Clock()});
    struct Row {
        Handshake handshake;
        std::uint32_t length;
        USBD_STATUS error;
    } rows[] = {
        {Handshake::Ack, 0, USBD_STATUS_SUCCESS},
        {Handshake::Ack, 0, USBD_STATUS_SUCCESS},
        {Handshake::Ack, 0, USBD_STATUS_SUCCESS},
        {Handshake::Ack, 97, USBD_STATUS_SUCCESS},   // 24 frames and one byte
        {Handshake::Ack, 40, USBD_STATUS_SUCCESS},   // 10 frames where the clock gives 6
        {Handshake::Error, 0, USBD_STATUS_CRC},
        {Handshake::Nak, 0, USBD_STATUS_SUCCESS},   // not accessed
        {Handshake::Error, 0, USBD_STATUS_BABBLE_DETECTED},  // more than the host's 1024 bytes
        {Handshake::Ack, 24, USBD_STATUS_SUCCESS},
        {Handshake::Ack, 24, USBD_STATUS_SUCCESS},   // script used up: the clock
    };
    std::uint64_t i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(i);
        TransferResult got = At(0x82, i++, buf, 1024);
        EXPECT_EQ(got.handshake, r.handshake);
        EXPECT_EQ(got.length, r.length);
        EXPECT_EQ(got.error, r.error);
    }
    IsoStatistics s = device->Statistics(0x82);
    EXPECT_EQ(s.packets, 7u);
    EXPECT_EQ(s.emptyPackets, 3u);
    EXPECT_EQ(s.wrongLengthPackets, 1u);
    EXPECT_EQ(s.errorPackets, 2u);
    EXPECT_EQ(s.notAccessed, 1u);
    EXPECT_EQ(s.maxFramesPerPacket, 24u);
    EXPECT_EQ(s.sizeHistogram, (std::map<std::uint32_t, std::uint64_t>{{0, 3}, {24, 2}, {40, 1}, {97, 1}}));
}

// The OUT FIFO fills with the host's packets and drains by the device clock
// from the first packet with samples; sizes from the clock keep it level,
// a short packet and a skipped interval show as a deficit and a gap.
TEST_F(DeviceStreamingTest, OutFifoLevelFollowsTheDeviceClockAndGapsAreCounted) {
    SelectAlt(1, 1);  // OUT, 16-bit stereo
    device->SetSampleRate(0x01, 44100);
    device->SetClockPpb(250'000);
    device->SetIsochronousLogging(true);
    auto clockBytes = [&](std::uint64_t i) {
        return static_cast<std::uint32_t>(device->DeviceSamples(44100, i + 1) - device->DeviceSamples(44100, i)) * 4;
    };
    At(0x01, 0, buf, 0);  // silence before the stream attaches does not start the FIFO
    EXPECT_FALSE(device->Statistics(0x01).fifoRunning);
    for (std::uint64_t i = 1; i < 80000; ++i) At(0x01, i, buf, clockBytes(i));
    IsoStatistics s = device->Statistics(0x01);
    EXPECT_TRUE(s.fifoRunning);
    EXPECT_EQ(s.fifoMin, 0);
    EXPECT_EQ(s.fifoMax, 0);
    EXPECT_EQ(s.gapIntervals, 0u);
    EXPECT_EQ(s.sizeHistogram.size(), 3u) << "the empty packet, 5 and 6 frames";
    EXPECT_EQ(s.sizeHistogram[0], 1u);

    At(0x01, 80000, buf, clockBytes(80000) - 4);  // one frame short
    At(0x01, 80002, buf, clockBytes(80002));      // 80001 skipped
    s = device->Statistics(0x01);
    EXPECT_EQ(s.fifoMin, -1 - static_cast<std::int64_t>(clockBytes(80001) / 4));
    EXPECT_EQ(s.fifoLevel, s.fifoMin);
    EXPECT_EQ(s.gapIntervals, 1u);

    std::vector<LogEntry> log = device->OutPackets(0x01);
    ASSERT_EQ(log.size(), 80002u);
    EXPECT_EQ(log.back().frame, 10000u);
    EXPECT_EQ(log.back().microframe, 2u);
    EXPECT_EQ(log.back().sampleFrames, clockBytes(80002) / 4);
    EXPECT_EQ(log.back().data.size(), clockBytes(80002));

    SelectAlt(1, 0);
    SelectAlt(1, 1);
    EXPECT_FALSE(device->Statistics(0x01).fifoRunning) << "a new selection starts over";
}

// Explicit feedback variants at high speed (16.16 per microframe, 6.0 at 48 kHz).
TEST_F(DeviceStreamingTest, FeedbackVariants) {
    SelectAlt(1, 1);
    struct Row {
        FeedbackVariant variant;
        Bytes packet;
    } rows[] = {
        {FeedbackVariant::Correct, {0x00, 0x00, 0x06, 0x00}},
        {FeedbackVariant::OutOfWindow, {0x00, 0x00, 0x03, 0x00}},
        {FeedbackVariant::WrongLength, {0x00, 0x00, 0x06}},
        {FeedbackVariant::Empty, {}},
        {FeedbackVariant::HighBits, {0x00, 0x00, 0x06, 0xFF}},
    };
    std::uint64_t i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.variant));
        device->SetFeedbackVariant(r.variant);
        TransferResult got = At(0x81, i, buf, 4);
        i += 8;
        ASSERT_EQ(got.handshake, Handshake::Ack);
        EXPECT_EQ(Bytes(buf, buf + got.length), r.packet);
    }
    IsoStatistics s = device->Statistics(0x81);
    EXPECT_EQ(s.packets, 5u);
    EXPECT_EQ(s.emptyPackets, 1u);
    EXPECT_EQ(s.feedbackValues, (std::map<std::uint64_t, std::uint64_t>{{IsoStatistics::FeedbackKey(4, 0x00060000), 1},
                                                                        {IsoStatistics::FeedbackKey(4, 0x00030000), 1},
                                                                        {IsoStatistics::FeedbackKey(3, 0x00060000), 1},
                                                                        {IsoStatistics::FeedbackKey(4, 0xFF060000), 1}}));
    EXPECT_EQ(s.interfaceNumber, 1u);
    EXPECT_EQ(s.alternateSetting, 1u);
    EXPECT_EQ(s.channels, 2u);
    EXPECT_EQ(s.subslotBytes, 2u);
    EXPECT_EQ(s.bitResolution, 16u);
    // Drift shows in the correct value.
    device->SetFeedbackVariant(FeedbackVariant::Correct);
    device->SetClockPpb(1'000'000);
    EXPECT_EQ(device->FeedbackPacket(0x81), (Bytes{0x89, 0x01, 0x06, 0x00})) << "floor(6 x 1.001 x 65536)";
    EXPECT_EQ(FeedbackVariantFromText("outOfWindow"), FeedbackVariant::OutOfWindow);
    EXPECT_EQ(FeedbackVariantFromText("bogus"), std::nullopt);
}

// A halted endpoint stalls every packet until CLEAR_FEATURE(ENDPOINT_HALT).
TEST_F(DeviceStreamingTest, HaltedEndpointStallsEveryPacket) {
    SelectAlt(2, 1);
    device->StallEndpoint(0x82);
    for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(At(0x82, i, buf, 1024).handshake, Handshake::Stall);
    EXPECT_EQ(device->Statistics(0x82).errorPackets, 16u);
    ASSERT_EQ(device->Control(SetupPacket{0x02, 1, 0, 0x82, 0}, nullptr).handshake, Handshake::Ack);
    EXPECT_EQ(At(0x82, 16, buf, 1024).length, 24u);
}

// Loopback: each IN frame carries the OUT frame the device played at that
// device sample (minus the latency), channel for channel, cut to the IN
// format. The device plays from 1 ms (48 frames) after the first packet
// on; the host keeps the FIFO 10 frames ahead, so a frame played
// late or early by one, a channel swapped or a format cut wrongly shows.
// Before the stream and while the host sends nothing it is silence; the
// first packet after the FIFO ran dry starts it over 1 ms later.
TEST_F(DeviceStreamingTest, LoopbackCarriesWhatTheDevicePlaysIntoTheInStream) {
    EXPECT_FALSE(device->Loopback()) << "off unless the profile or a test says";
    struct Row {
        std::uint8_t outAlt, inAlt;
        std::uint32_t latency;
    } rows[] = {
        {1, 1, 0},   // 16 bits both ways
        {2, 1, 0},   // 24 bits played, 16 come back
        {1, 3, 48},  // 16 bits played into 32-bit slots, 1 ms late
        {3, 2, 7},
    };
    constexpr std::uint32_t kRate = 48000;
    constexpr std::uint32_t kLead = 10;
    constexpr std::uint64_t kPrefill = 48;  // 1 ms at 48 kHz
    auto word = [](std::uint64_t k, std::uint32_t c) {
        std::uint64_t x = (k + 1) * 0x9E3779B97F4A7C15ull + c * 0xC2B2AE3D27D4EB4Full;
        return static_cast<std::uint32_t>((x ^ (x >> 31)) >> 32);
    };
    auto topBytes = [](std::uint32_t bytes) { return bytes >= 4 ? 0xFFFFFFFFu : ~((1u << (32 - 8 * bytes)) - 1u); };
    std::uint64_t base = 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "OUT alt " << int(row.outAlt) << ", IN alt " << int(row.inAlt)
                                        << ", latency " << row.latency);
        device->SetLoopback(true, row.latency);
        EXPECT_TRUE(device->Loopback());
        SelectAlt(1, 0);
        SelectAlt(2, 0);
        SelectAlt(1, row.outAlt);
        SelectAlt(2, row.inAlt);
        const IsoStatistics outF = device->Statistics(0x01);
        const IsoStatistics inF = device->Statistics(0x82);
        ASSERT_GT(outF.channels, 0);
        ASSERT_GT(inF.channels, 0);
        const std::uint32_t outFrame = outF.channels * outF.subslotBytes;
        const std::uint32_t inFrame = inF.channels * inF.subslotBytes;
        const std::uint32_t inMask =
            topBytes(inF.subslotBytes) & (inF.bitResolution >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - inF.bitResolution)) - 1u));
        std::map<std::uint64_t, std::uint64_t> playedAt;  // device sample -> OUT frame
        std::uint64_t sent = 0, playNext = 0;
        std::uint64_t heard = 0;  // IN samples that carried a played frame
        std::vector<std::uint8_t> out;
        for (std::uint64_t i = base; i < base + 1200; ++i) {
            // 100 ms of signal, 12.5 ms of nothing, 12.5 ms more, then nothing.
            const std::uint64_t now = device->DeviceSamples(kRate, i);
            std::uint64_t frames = device->DeviceSamples(kRate, i + 1) - now;
            if (i == base) frames += kLead;
            if ((i >= base + 800 && i < base + 900) || i >= base + 1000) frames = 0;
            if (frames > 0) {
                if (sent == 0 || playNext < now) playNext = now + kPrefill;  // the first packet, or the FIFO ran dry
                for (std::uint64_t f = 0; f < frames; ++f) playedAt[playNext + f] = sent + f;
                playNext += frames;
            }
            out.assign(frames * outFrame, 0);
            for (std::uint64_t f = 0; f < frames; ++f) {
                for (std::uint32_t c = 0; c < outF.channels; ++c) {
                    const std::uint32_t w = word(sent + f, c);
                    for (std::uint32_t b = 0; b < outF.subslotBytes; ++b) {
                        out[f * outFrame + c * outF.subslotBytes + b] =
                            static_cast<std::uint8_t>(w >> (32 - 8 * (outF.subslotBytes - b)));
                    }
                }
            }
            ASSERT_EQ(At(0x01, i, out.data(), static_cast<std::uint32_t>(out.size())).handshake, Handshake::Ack);
            sent += frames;
            TransferResult r = At(0x82, i, buf, sizeof buf);
            ASSERT_EQ(r.handshake, Handshake::Ack);
            ASSERT_EQ(r.length % inFrame, 0u);
            for (std::uint32_t j = 0; j < r.length / inFrame; ++j) {
                const std::uint64_t t = now + j;
                auto played = t >= row.latency ? playedAt.find(t - row.latency) : playedAt.end();
                for (std::uint32_t c = 0; c < inF.channels; ++c) {
                    std::uint32_t got = 0;
                    for (std::uint32_t b = 0; b < inF.subslotBytes; ++b) {
                        got |= std::uint32_t{buf[j * inFrame + c * inF.subslotBytes + b]} << (32 - 8 * (inF.subslotBytes - b));
                    }
                    const bool carried = played != playedAt.end() && c < outF.channels;
                    const std::uint32_t want = carried ? word(played->second, c) & topBytes(outF.subslotBytes) & inMask : 0;
                    ASSERT_EQ(got, want) << "interval " << i << ", sample " << t << ", channel " << c;
                    heard += carried ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(heard, sent * std::min(inF.channels, outF.channels)) << "every frame played came back";
        base += 2000;
    }

    // Off again: the frame counter.
    device->SetLoopback(false);
    SelectAlt(2, 0);
    SelectAlt(2, 1);
    TransferResult r = At(0x82, base, buf, sizeof buf);
    ASSERT_GT(r.length, 0u);
    EXPECT_EQ(buf[0], static_cast<std::uint8_t>(device->DeviceSamples(kRate, base)));
}

}  // namespace
}  // namespace simdev
