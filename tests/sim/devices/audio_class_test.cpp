// The audio class answers of the simulated device as real devices give them:
// only the controls the descriptors declare, a SET CUR to a read-only control
// stalls, class 1.0 rates only as the format lists them, synchronisation
// endpoints carry no audio, RANGE tables as the profile gives them, and the
// isochronous streams run at the rate their clock answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "simdevices/audio_class.h"
#include "simdevices/descriptors.h"

namespace simdev {
namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Le16(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Bytes Le24(std::uint32_t v) { return Cat({Le16(v), {static_cast<std::uint8_t>(v >> 16)}}); }
Bytes Le32(std::uint32_t v) { return Cat({Le16(v), Le16(v >> 16)}); }

// A class 2.0 function at high speed. Clock 0x10 (rates writable), clock
// 0x11 (rates read-only), selector 0x12 over both; the capture stream
// (interface 1, IN 0x81) hangs off terminal 6, the playback stream
// (interface 2, OUT 0x01) off terminal 1, both clocked by the selector.
// Feature unit 2: master mute and volume writable, channel 1 volume
// writable, channel 2 volume read-only. Interface 1 declares its
// streaming-interface controls, interface 2 does not.
Profile Uac2Profile(std::uint8_t selectorControls = 0x03) {
    Profile p;
    p.speed = usbsim::Speed::High;
    p.device = DeviceDescriptor(0x0200, 0x7A11, 0x0F02, 0x0100, 0, 0, 0);
    p.configurations.push_back(
        ConfigBuilder()
            .Interface(0, 0, 0, 1, 1, 0x20)
            .Raw({9, 0x24, 0x01, 0x00, 0x02, 0x08, 0x40, 0x00, 0x00})             // header, class 2.0
            .Raw({8, 0x24, 0x0A, 0x10, 0x03, 0x07, 0x00, 0x00})                   // clock 0x10: SAM_FREQ r/w
            .Raw({8, 0x24, 0x0A, 0x11, 0x00, 0x05, 0x00, 0x00})                   // clock 0x11: SAM_FREQ read-only
            .Raw({9, 0x24, 0x0B, 0x12, 0x02, 0x10, 0x11, selectorControls, 0x00})  // selector 0x12
            .Raw({17, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x12, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                  0x00})                                                           // input terminal 1 (USB)
            .Raw({18, 0x24, 0x06, 0x02, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                  0x00, 0x00})                                                     // feature unit 2
            .Raw({12, 0x24, 0x03, 0x06, 0x01, 0x01, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00})  // output terminal 6 (USB)
            .Interface(1, 0, 0, 1, 2, 0x20)
            .Interface(1, 1, 1, 1, 2, 0x20)
            .Raw({16, 0x24, 0x01, 0x06, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00})
            .Raw({6, 0x24, 0x02, 0x01, 0x02, 0x10})
            .Endpoint(0x81, 0x05, 0x0100, 1)
            .Interface(2, 0, 0, 1, 2, 0x20)
            .Interface(2, 1, 1, 1, 2, 0x20)
            .Raw({16, 0x24, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00})
            .Raw({6, 0x24, 0x02, 0x01, 0x02, 0x10})
            .Endpoint(0x01, 0x05, 0x0100, 1)
            .Finish());
    p.behaviour.clockRates[0x10] = {44100, 48000, 96000};
    p.behaviour.clockRates[0x11] = {48000};
    return p;
}

// A class 1.0 function at full speed. Interface 1: OUT 0x01 (asynchronous,
// rates 44.1 and 48 kHz, SAMPLING_FREQ control declared) synchronised by
// IN 0x81. Interface 2: IN 0x82 with a continuous range of 8 to 48 kHz and
// no SAMPLING_FREQ control.
Profile Uac1Profile() {
    Profile p;
    p.speed = usbsim::Speed::Full;
    p.device = DeviceDescriptor(0x0110, 0x7A11, 0x0F01, 0x0100, 0, 0, 0, 1, 0, 0, 0);
    p.configurations.push_back(
        ConfigBuilder()
            .Interface(0, 0, 0, 1, 1, 0)
            .Raw({10, 0x24, 0x01, 0x00, 0x01, 0x1E, 0x00, 0x02, 0x01, 0x02})  // header, class 1.0
            .Interface(1, 0, 0, 1, 2, 0)
            .Interface(1, 1, 2, 1, 2, 0)
            .Raw({7, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00})
            .Raw(Cat({{14, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x02}, Le24(44100), Le24(48000)}))
            .Raw({9, 0x05, 0x01, 0x05, 0xC4, 0x00, 0x01, 0x00, 0x81})  // data, bSynchAddress 0x81
            .Raw({7, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00})              // bmAttributes D0: SAMPLING_FREQ
            .Raw({9, 0x05, 0x81, 0x01, 0x03, 0x00, 0x01, 0x02, 0x00})  // synchronisation, bRefresh 2
            .Interface(2, 0, 0, 1, 2, 0)
            .Interface(2, 1, 1, 1, 2, 0)
            .Raw({7, 0x24, 0x01, 0x05, 0x01, 0x01, 0x00})
            .Raw(Cat({{14, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x00}, Le24(8000), Le24(48000)}))
            .Raw({9, 0x05, 0x82, 0x05, 0xC4, 0x00, 0x01, 0x00, 0x00})
            .Raw({7, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00})  // no controls
            .Finish());
    return p;
}

class AudioClassTest : public ::testing::Test {
protected:
    void Plug(Profile profile) {
        device = std::make_unique<DeviceModel>(std::move(profile));
        responder = AudioClassResponder::Attach(*device);
        ASSERT_EQ(Control(0x00, 9, 1, 0, 0).handshake, Handshake::Ack);
        ASSERT_EQ(Control(0x01, 11, 1, 1, 0).handshake, Handshake::Ack);
        ASSERT_EQ(Control(0x01, 11, 1, 2, 0).handshake, Handshake::Ack);
    }
    TransferResult Control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                           std::uint16_t length, Bytes data = {}, Bytes* answer = nullptr) {
        data.resize(std::max<std::size_t>(data.size(), length));
        TransferResult r = device->Control(SetupPacket{type, request, value, index, length}, data.data());
        if (answer != nullptr) answer->assign(data.begin(), data.begin() + (r.handshake == Handshake::Ack ? r.length : 0));
        return r;
    }
    // Sample frames the device sends on an IN endpoint in one second.
    std::uint64_t FramesPerSecond(std::uint8_t endpoint, std::uint32_t bytesPerFrame) {
        const bool fast = device->BusSpeed() != usbsim::Speed::Full;
        const std::uint32_t intervals = fast ? 8000 : 1000;
        std::uint64_t bytes = 0;
        std::uint8_t buffer[1024];
        for (std::uint32_t i = 0; i < intervals; ++i, ++interval_) {
            usbsim::IsoSlot slot{interval_ / 8, static_cast<std::uint32_t>(interval_ % 8), interval_};
            bytes += device->Isochronous(endpoint, slot, buffer, sizeof buffer).length;
        }
        return bytes / bytesPerFrame;
    }

    std::unique_ptr<DeviceModel> device;
    std::shared_ptr<AudioClassResponder> responder;
    std::uint64_t interval_ = 0;
};

TEST_F(AudioClassTest, Class2ControlsAreAnsweredAsDeclared) {
    struct Row {
        const char* why;
        std::uint8_t type, request;
        std::uint16_t value, index, length;
        Bytes data;
        bool stall;
        Profile profile = Uac2Profile();
    };
    const Row rows[] = {
        {"writable clock takes an offered rate", 0x21, 1, 0x0100, 0x1000, 4, Le32(96000), false},
        {"writable clock refuses a rate it does not offer", 0x21, 1, 0x0100, 0x1000, 4, Le32(88200), true},
        {"read-only clock refuses even its own rate", 0x21, 1, 0x0100, 0x1100, 4, Le32(48000), true},
        {"read-only clock answers GET CUR", 0xA1, 1, 0x0100, 0x1100, 4, {}, false},
        {"writable selector takes pin 2", 0x21, 1, 0x0100, 0x1200, 1, {2}, false},
        {"read-only selector refuses pin 2", 0x21, 1, 0x0100, 0x1200, 1, {2}, true, Uac2Profile(0x01)},
        {"read-only selector answers GET CUR", 0xA1, 1, 0x0100, 0x1200, 1, {}, false, Uac2Profile(0x01)},
        {"selector without its control", 0xA1, 1, 0x0100, 0x1200, 1, {}, true, Uac2Profile(0x00)},
        {"writable master mute", 0x21, 1, 0x0100, 0x0200, 1, {1}, false},
        {"writable channel 1 volume", 0x21, 1, 0x0201, 0x0200, 2, Le16(0xFF00), false},
        {"read-only channel 2 volume refuses SET CUR", 0x21, 1, 0x0202, 0x0200, 2, Le16(0xFF00), true},
        {"read-only channel 2 volume answers GET CUR", 0xA1, 1, 0x0202, 0x0200, 2, {}, false},
        {"declared ACT_ALT_SETTING", 0xA1, 1, 0x0100, 0x0001, 1, {}, false},
        {"declared VAL_ALT_SETTINGS", 0xA1, 1, 0x0200, 0x0001, 2, {}, false},
        {"undeclared ACT_ALT_SETTING", 0xA1, 1, 0x0100, 0x0002, 1, {}, true},
        {"undeclared VAL_ALT_SETTINGS", 0xA1, 1, 0x0200, 0x0002, 2, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Plug(row.profile);
        TransferResult r = Control(row.type, row.request, row.value, row.index, row.length, row.data);
        EXPECT_EQ(r.handshake, row.stall ? Handshake::Stall : Handshake::Ack);
    }
    // A refused SET CUR changes nothing.
    Plug(Uac2Profile());
    Control(0x21, 1, 0x0202, 0x0200, 2, Le16(0xFF00));
    EXPECT_EQ(responder->Volume(0x02, 2), 0);
    Control(0x21, 1, 0x0100, 0x1000, 4, Le32(88200));
    EXPECT_EQ(responder->ClockRate(0x10), 44100u);
}

// A terminal whose bmControls declare the connector control answers GET
// CUR with the channels plugged (none at first), as SetConnector sets them;
// a terminal without it stalls and cannot be plugged.
TEST_F(AudioClassTest, Class2ConnectorControlAnswersWhatIsPlugged) {
    Profile profile = Uac2Profile();
    Bytes& block = profile.configurations[0];
    const Bytes terminal6 = {12, 0x24, 0x03, 0x06};
    auto at = std::search(block.begin(), block.end(), terminal6.begin(), terminal6.end());
    ASSERT_NE(at, block.end());
    at[9] = 0x04;  // bmControls: connector control read-only
    Plug(profile);
    Bytes answer;
    ASSERT_EQ(Control(0xA1, 1, 0x0200, 0x0600, 6, {}, &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, (Bytes{0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(responder->SetConnector(*device, 0x06, 0x3));
    ASSERT_EQ(Control(0xA1, 1, 0x0200, 0x0600, 6, {}, &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, (Bytes{2, 0x03, 0, 0, 0, 0})) << "two channels, front left and right";
    EXPECT_EQ(responder->Connector(0x06), 0x3u);
    EXPECT_EQ(Control(0x21, 1, 0x0200, 0x0600, 6, Bytes(6, 0)).handshake, Handshake::Stall) << "read-only";
    EXPECT_EQ(Control(0xA1, 1, 0x0200, 0x0100, 6).handshake, Handshake::Stall) << "terminal 1 declares none";
    EXPECT_FALSE(responder->SetConnector(*device, 0x01, 0x1));
    EXPECT_FALSE(responder->SetConnector(*device, 0x02, 0x1)) << "a feature unit is no terminal";
}

// The streams run at what the clock answers: the first rate when the profile
// names none, then whatever SET CUR sets, and the other clock once the
// selector switches to it.
TEST_F(AudioClassTest, Class2StreamsRunAtTheirClocksRate) {
    Plug(Uac2Profile());
    Bytes answer;
    ASSERT_EQ(Control(0xA1, 1, 0x0100, 0x1000, 4, {}, &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, Le32(44100)) << "no sampleRate: the clock's first rate";
    EXPECT_EQ(FramesPerSecond(0x81, 4), 44100u);

    ASSERT_EQ(Control(0x21, 1, 0x0100, 0x1000, 4, Le32(96000)).handshake, Handshake::Ack);
    EXPECT_EQ(FramesPerSecond(0x81, 4), 96000u);
    EXPECT_EQ(device->SampleRate(0x01), 96000u) << "playback is clocked by the same selector";
    EXPECT_EQ(responder->EndpointRate(0x81), 96000u);

    ASSERT_EQ(Control(0x21, 1, 0x0100, 0x1200, 1, {2}).handshake, Handshake::Ack);
    EXPECT_EQ(FramesPerSecond(0x81, 4), 48000u) << "clock 0x11 runs at its only rate";

    // sampleRate names the rate a clock starts at when the clock offers it.
    Profile named = Uac2Profile();
    named.behaviour.sampleRate = 48000;
    Plug(named);
    EXPECT_EQ(responder->ClockRate(0x10), 48000u);
    EXPECT_EQ(FramesPerSecond(0x81, 4), 48000u);
}

// A profile gives a clock continuous and stepped subranges; the RANGE answer
// lists them after the discrete rates, and SET CUR takes what they offer.
TEST_F(AudioClassTest, RangeTablesFromTheProfile) {
    Profile p = Uac2Profile();
    p.behaviour.clockRates[0x10] = {32000};
    p.behaviour.clockRanges[0x10] = {RateRange{44100, 176400, 44100}, RateRange{8000, 192000, 1}};
    Plug(p);
    Bytes answer;
    ASSERT_EQ(Control(0xA1, 2, 0x0100, 0x1000, 256, {}, &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, Cat({Le16(3), Le32(32000), Le32(32000), Le32(0), Le32(44100), Le32(176400), Le32(44100),
                           Le32(8000), Le32(192000), Le32(1)}));
    struct Row {
        std::uint32_t hz;
        bool taken;
    } rows[] = {{32000, true}, {132300, true}, {12345, true}, {192001, false}, {7999, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hz);
        TransferResult r = Control(0x21, 1, 0x0100, 0x1000, 4, Le32(row.hz));
        EXPECT_EQ(r.handshake, row.taken ? Handshake::Ack : Handshake::Stall);
    }
    EXPECT_EQ(responder->ClockRate(0x10), 12345u);
    // Only stepped subranges: the stepped table alone refuses off-step rates.
    p.behaviour.clockRates[0x10] = {};
    p.behaviour.clockRanges[0x10] = {RateRange{44100, 176400, 44100}};
    Plug(p);
    EXPECT_EQ(responder->ClockRate(0x10), 44100u) << "the first subrange's minimum";
    EXPECT_EQ(Control(0x21, 1, 0x0100, 0x1000, 4, Le32(96000)).handshake, Handshake::Stall);
    EXPECT_EQ(Control(0x21, 1, 0x0100, 0x1000, 4, Le32(88200)).handshake, Handshake::Ack);
}

TEST_F(AudioClassTest, Class1EndpointRatesAsTheDescriptorsDeclare) {
    Plug(Uac1Profile());
    struct Row {
        const char* why;
        std::uint8_t type, request;
        std::uint16_t index;
        Bytes data;
        bool stall;
    };
    const Row rows[] = {
        {"a listed rate", 0x22, 0x01, 0x01, Le24(48000), false},
        {"a rate the format does not list", 0x22, 0x01, 0x01, Le24(96000), true},
        {"GET_CUR where the control is declared", 0xA2, 0x81, 0x01, {}, false},
        {"SET_CUR without the control (bmAttributes D0 clear)", 0x22, 0x01, 0x82, Le24(16000), true},
        {"GET_CUR without the control", 0xA2, 0x81, 0x82, {}, true},
        {"the synchronisation endpoint is no data endpoint", 0x22, 0x01, 0x81, Le24(48000), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TransferResult r = Control(row.type, row.request, 0x0100, row.index, 3, row.data);
        EXPECT_EQ(r.handshake, row.stall ? Handshake::Stall : Handshake::Ack);
    }
    EXPECT_EQ(responder->EndpointRate(0x01), 48000u);
    EXPECT_EQ(device->SampleRate(0x01), 48000u);
    EXPECT_EQ(device->SampleRate(0x82), 8000u) << "the continuous range's lower end: no sampleRate given";
    EXPECT_EQ(FramesPerSecond(0x82, 4), 8000u);

    // The synchronisation endpoint sends 10.14 feedback for the OUT stream,
    // never audio frames.
    std::uint8_t packet[16] = {};
    TransferResult r = device->Isochronous(0x81, usbsim::IsoSlot{0, 0, 0}, packet, sizeof packet);
    ASSERT_EQ(r.length, 3u);
    EXPECT_EQ(static_cast<std::uint32_t>(packet[0] | packet[1] << 8 | packet[2] << 16), 48u << 14);
    EXPECT_EQ(device->Statistics(0x81).sampleFrames, 0u);

    // A test can still take the control away from every endpoint.
    Plug(Uac1Profile());
    responder->SetEndpointRateControl(false);
    EXPECT_EQ(Control(0x22, 0x01, 0x0100, 0x01, 3, Le24(48000)).handshake, Handshake::Stall);
}

}  // namespace
}  // namespace simdev
