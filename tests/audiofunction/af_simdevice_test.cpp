// The audio function model against the simulated device model of the
// shipped profiles, with the device's audio class answers and quirks. The
// requests go to the device as control transfers (setup packet and data), so
// both sides agree on the wire layout of every class request.
#include "af_test_support.h"

#include <simdevices/audio_class.h>
#include <simdevices/device_model.h>

#include <cstring>

using namespace aftest;

namespace {

// The request interface as a device sees it: every operation becomes one
// control transfer on the device model.
class DeviceModelRequests : public AudioControlRequestInterface {
public:
    // Only a reference to the device model is held, so the model must outlive this object. The
    // timeout set here is the same one FakeRequests uses.
    explicit DeviceModelRequests(simdev::DeviceModel& device) : device_(device) { setInterfaceRequestTimeout = 500; }

    // Reads string descriptor 0 with the standard GET_DESCRIPTOR request (device-to-host, request
    // 6, descriptor type 3 in the high byte of wValue). The answer starts with its length and type
    // bytes, and little-endian 16-bit language IDs follow.
    NTSTATUS GetLanguageIds(USHORT* buffer, ULONG capacity, ULONG* count) override {
        *count = 0;
        UCHAR data[256] = {};
        simdev::TransferResult r = Transfer(0x80, 6, 0x0300, 0, sizeof(data), data);
        if (r.handshake != simdev::Handshake::Ack) return STATUS_UNSUCCESSFUL;
        // An answer of four bytes or more holds at least one complete ID. A shorter answer leaves
        // count at 0 and still succeeds. Example: a 6-byte answer gives (6 - 2) / 2 = 2 IDs,
        // clipped to capacity.
        if (r.length > 3) {
            ULONG n = std::min<ULONG>(capacity, (r.length - 2) / 2);
            for (ULONG i = 0; i < n; ++i) buffer[i] = static_cast<USHORT>(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
            *count = n;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetStringDescriptor(UCHAR index, USHORT languageId, PWCHAR buffer, ULONG capacity) override {
        // Index 0 is the language list, not a string. A capacity of 1 leaves no room beyond the
        // terminating zero.
        if (index == 0 || capacity <= 1) return STATUS_INVALID_PARAMETER;
        buffer[0] = 0;
        UCHAR data[256] = {};
        simdev::TransferResult r = Transfer(0x80, 6, static_cast<USHORT>(0x0300 | index), languageId, sizeof(data), data);
        if (r.handshake != simdev::Handshake::Ack) return STATUS_UNSUCCESSFUL;
        ULONG n = 0;
        if (r.length > 3) {
            // One slot is kept for the terminator. Example: capacity 4 with a 12-byte answer gives
            // min(3, 5) = 3 characters, and then buffer[3] = 0.
            n = std::min<ULONG>(capacity - 1, (r.length - 2) / 2);
            for (ULONG i = 0; i < n; ++i) buffer[i] = static_cast<WCHAR>(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
        }
        buffer[n] = 0;
        return STATUS_SUCCESS;
    }
    // Class GET to an interface uses bmRequestType 0xA1. wValue packs the control selector high
    // and the channel low, and wIndex packs the entity high and the interface low. The timeout
    // argument is ignored here.
    XSTATUS ClassInterfaceGet(UCHAR bRequest, UCHAR cs, UCHAR ch, UCHAR entity, UCHAR iface, PVOID buffer,
                              ULONG length, ULONG* transferred, ULONG) override {
        return Class(0xA1, bRequest, static_cast<USHORT>(cs << 8 | ch), static_cast<USHORT>(entity << 8 | iface),
                     buffer, length, transferred);
    }
    XSTATUS ClassInterfaceSet(UCHAR bRequest, UCHAR cs, UCHAR ch, UCHAR entity, UCHAR iface, PVOID buffer,
                              ULONG length, ULONG* transferred, ULONG) override {
        return Class(0x21, bRequest, static_cast<USHORT>(cs << 8 | ch), static_cast<USHORT>(entity << 8 | iface),
                     buffer, length, transferred);
    }
    // Requests to an endpoint use recipient codes 0xA2 and 0x22. wValue carries only the control
    // selector in its high byte, and wIndex is the endpoint address.
    XSTATUS ClassEndpointGet(UCHAR bRequest, UCHAR cs, UCHAR endpoint, PVOID buffer, ULONG length,
                             ULONG* transferred, ULONG) override {
        return Class(0xA2, bRequest, static_cast<USHORT>(cs << 8), endpoint, buffer, length, transferred);
    }
    XSTATUS ClassEndpointSet(UCHAR bRequest, UCHAR cs, UCHAR endpoint, PVOID buffer, ULONG length,
                             ULONG* transferred, ULONG) override {
        return Class(0x22, bRequest, static_cast<USHORT>(cs << 8), endpoint, buffer, length, transferred);
    }
    // Standard SET_INTERFACE (request 11, interface recipient): alternate in wValue, interface in
    // wIndex. Any handshake other than Ack counts as failure.
    NTSTATUS SelectAlternateSetting(UCHAR iface, UCHAR alternate) override {
        simdev::TransferResult r = Transfer(0x01, 11, alternate, iface, 0, nullptr);
        return r.handshake == simdev::Handshake::Ack ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

private:
    // The data pointer must cover length bytes in either direction, because the device model reads
    // or writes through it.
    simdev::TransferResult Transfer(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length,
                                    UCHAR* data) {
        simdev::SetupPacket setup;
        setup.bmRequestType = type;
        setup.bRequest = request;
        setup.wValue = value;
        setup.wIndex = index;
        setup.wLength = length;
        return device_.Control(setup, data);
    }
    // Data passes through a local vector of exactly length bytes. For host-to-device requests (bit
    // 7 clear) the caller's bytes are copied in first.
    XSTATUS Class(UCHAR type, UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG length,
                  ULONG* transferred) {
        *transferred = 0;
        std::vector<UCHAR> data(length);
        if ((type & 0x80) == 0 && length > 0) std::memcpy(data.data(), buffer, length);
        simdev::TransferResult r =
            Transfer(type, request, value, index, static_cast<USHORT>(length), length > 0 ? data.data() : nullptr);
        // A stall maps to the stall status and any other non-Ack handshake to a timeout. The model
        // can then tell a refused request apart from an unanswered one.
        if (r.handshake == simdev::Handshake::Stall) return XSTATUS_USBD_STATUS_STALL_PID;
        if (r.handshake != simdev::Handshake::Ack) return XSTATUS_USBD_STATUS_TIMEOUT;
        // At most length bytes are copied back to the caller, while transferred still carries the
        // length the device reported.
        if ((type & 0x80) != 0 && r.length > 0) std::memcpy(buffer, data.data(), std::min<ULONG>(r.length, length));
        *transferred = r.length;
        return XSTATUS_SUCCESS;
    }
    simdev::DeviceModel& device_;
};

// Loads a profile from the profile directory. A load failure is reported together with the
// loader's error text.
simdev::Profile LoadProfile(const char* name) {
    simdev::ProfileResult result = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/" + name);
    EXPECT_TRUE(result) << result.error;
    return *result.profile;
}

class SimDeviceTest : public KernelFixture {
protected:
    // The controller comes from the kernel pool, so KernelFixture's leak check at tear-down also
    // covers it.
    void Start(const char* profileName) {
        profile = LoadProfile(profileName);
        NewDevice();
        afc = NewPoolObject<AudioFunctionController>(kAfObjectTag);
        ASSERT_NE(afc, nullptr);
    }
    // A fresh device of the profile, configured as the device start leaves
    // it before the model is built.
    void NewDevice() {
        // Each call builds a fresh device with its own responder and request adapter. Quirks and
        // stalls set on an earlier device therefore do not carry over.
        device = std::make_unique<simdev::DeviceModel>(profile);
        responder = simdev::AudioClassResponder::Attach(*device);
        requests = std::make_unique<DeviceModelRequests>(*device);
        // Standard request 9 with wValue 1 selects configuration 1. The device must be in this
        // state before the controller sends it class requests.
        simdev::SetupPacket set;
        set.bRequest = 9;
        set.wValue = 1;
        ASSERT_EQ(device->Control(set, nullptr).handshake, simdev::Handshake::Ack);
    }
    // The configuration bytes are copied into block, which the fixture keeps alive for as long as
    // the controller may use it. Super speed is always passed as false.
    XSTATUS Build() {
        const simdev::Bytes& config = profile.configurations[0];
        block.reset(new UCHAR[config.size()]);
        std::memcpy(block.get(), config.data(), config.size());
        return afc->Create(profile.device.data(), block.get(), static_cast<ULONG>(config.size()), requests.get(),
                           profile.speed == usbsim::Speed::High, false, settings);
    }
    // The controller is destroyed before the base tear-down counts outstanding pool allocations.
    void TearDown() override {
        if (afc != nullptr) afc->Destroy(kDestroyFree);
        KernelFixture::TearDown();
    }

    simdev::Profile profile;
    std::unique_ptr<simdev::DeviceModel> device;
    std::shared_ptr<simdev::AudioClassResponder> responder;
    std::unique_ptr<DeviceModelRequests> requests;
    AudioFunctionController* afc = nullptr;
    AudioFunctionSettings settings;
    std::unique_ptr<UCHAR[]> block;
};

// An empty log yields a default-constructed entry rather than failing.
simdev::LogEntry LastControl(simdev::DeviceModel& device) {
    std::vector<simdev::LogEntry> log = device.ControlLog();
    return log.empty() ? simdev::LogEntry{} : log.back();
}

TEST_F(SimDeviceTest, Class2HighSpeedFunction) {
    Start("quillon_q6_uac2_hs.json");
    ASSERT_EQ(Build(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->BcdAdc(), 0x0200);
    EXPECT_EQ(afc->CurrentClockSource()->UnitId(), 0x10);
    EXPECT_EQ(ToVector(afc->RateList()), (std::vector<ULONG>{44100, 48000, 88200, 96000, 176400, 192000}));
    EXPECT_EQ(afc->CurrentRate(), 48000u);
    EXPECT_EQ(std::u16string(afc->Name()), u"Quillon Q6 Audio");

    // Rate: SET CUR SAM_FREQ lands in the device's log with its data.
    ASSERT_EQ(afc->SetSampleRate(96000), XSTATUS_SUCCESS);
    // The responder's own state for clock 0x10 confirms the device accepted the rate.
    EXPECT_EQ(responder->ClockRate(0x10), 96000u);
    simdev::LogEntry set = LastControl(*device);
    // 0x21 is a class SET to an interface. wValue 0x0100 is control selector 1 on channel 0, and
    // wIndex 0x1000 is entity 0x10 on interface 0. 96000 is 0x017700, sent as four little-endian
    // bytes.
    EXPECT_EQ(set.setup.bmRequestType, 0x21);
    EXPECT_EQ(set.setup.wValue, 0x0100);
    EXPECT_EQ(set.setup.wIndex, 0x1000);
    EXPECT_EQ(set.data, (simdev::Bytes{0x00, 0x77, 0x01, 0x00}));

    // Volume snapped to the device's 0.5 dB grid, and mute.
    ASSERT_EQ(afc->SetChannelVolume(false, 0, -1000), XSTATUS_SUCCESS);
    // -1000 in 1/256 dB lies between -896 and -1024 on the 128-step (0.5 dB) grid, and the device
    // holds -1024. A read-back returns the same value.
    EXPECT_EQ(responder->Volume(0x02, 1), -1024);
    SHORT volume = 0;
    ASSERT_EQ(afc->GetChannelVolume(false, 0, &volume), XSTATUS_SUCCESS);
    EXPECT_EQ(volume, -1024);
    ASSERT_EQ(afc->SetChannelMute(true, -1, 1), XSTATUS_SUCCESS);
    EXPECT_TRUE(responder->Mute(0x05, 0));

    // Activation selects the alternate settings on the device.
    ASSERT_EQ(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    // Activation leaves interfaces 1 and 2 on the alternates of the chosen playback and capture
    // formats.
    EXPECT_EQ(device->AlternateSetting(1), afc->CurrentFormat(false)->AlternateSetting());
    EXPECT_EQ(device->AlternateSetting(2), afc->CurrentFormat(true)->AlternateSetting());

    // The external clock through the selector.
    ASSERT_EQ(afc->SetCurrentClockSource(0x11, true), XSTATUS_SUCCESS);
    // Selecting clock 0x11 sets selector 0x12 to pin 2. The rate list then shrinks to the single
    // rate of that clock.
    EXPECT_EQ(responder->SelectorPin(0x12), 2);
    EXPECT_EQ(afc->CurrentClockSource()->UnitId(), 0x11);
    EXPECT_EQ(ToVector(afc->RateList()).size(), 1u);
}

TEST_F(SimDeviceTest, Class2Quirks) {
    Start("quillon_q6_uac2_hs.json");
    // A clock that loses its signal reports 0 (or stalls): no current rate,
    // and activation sends nothing.
    ASSERT_EQ(Build(), XSTATUS_SUCCESS);
    // Both ways a device signals an invalid clock must lead to the same result: CLOCK_VALID reads
    // 0, the current rate becomes 0 and activation is refused.
    for (auto answer : {simdev::AudioClassResponder::InvalidClockAnswer::Zero,
                        simdev::AudioClassResponder::InvalidClockAnswer::Stall}) {
        responder->SetClockValid(0x10, false, answer);
        UCHAR valid = 1;
        ASSERT_EQ(afc->CurrentClockSource()->IsClockValid(&valid), XSTATUS_SUCCESS);
        EXPECT_EQ(valid, 0);
        ASSERT_EQ(afc->UpdateCurrentSampleRate(), XSTATUS_SUCCESS);
        EXPECT_EQ(afc->CurrentRate(), 0u);
        EXPECT_EQ(afc->ActivateStreamFormats(), XSTATUS_NOT_POSSIBLE);
    }
    // The clock is made valid again so that the interrupt check below starts from a valid clock.
    responder->SetClockValid(0x10, true);
    // Losing the clock also queues the interrupt message of the clock's
    // CLOCK_VALID control on the interrupt endpoint.
    ASSERT_TRUE(responder->InterruptEndpoint().has_value());
    responder->LoseClock(*device, 0x10);
    EXPECT_FALSE(responder->ClockValid(0x10));
    // After the loss, exactly one message waits on the interrupt IN endpoint.
    EXPECT_EQ(device->QueuedIn(*responder->InterruptEndpoint()), 1u);
    EXPECT_EQ(responder->InterruptMessage(0x10, 2, 0), (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, 0x10}));

    struct Row {
        const char* name;
        std::function<void()> quirk;
        XSTATUS status;
    };
    // Each row gets a new device, one quirk and a full build. A failed build must leave the
    // controller not created, and only the last row is expected to succeed.
    const Row rows[] = {
        {"selector pin 0", [&] { responder->SetSelectorAnswer(0x12, {0}); }, XSTATUS_INVALID_DEVICE_CONFIG},
        {"selector pin 3", [&] { responder->SetSelectorAnswer(0x12, {3}); }, XSTATUS_INVALID_DEVICE_CONFIG},
        {"range MAX below MIN",
         [&] { responder->SetRangeAnswer(0x10, RangeAnswer({{96000, 48000, 1}})); }, XSTATUS_FAILED},
        {"range of 13 bytes", [&] { responder->SetRangeAnswer(0x10, Bytes(13, 1)); }, XSTATUS_INVALID_BUFFER_SIZE},
        {"current rate outside the list",
         [&] { responder->SetReportedRate(0x10, 47999); }, XSTATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NewDevice();
        row.quirk();
        EXPECT_EQ(Build(), row.status);
        EXPECT_EQ(afc->Created(), row.status == XSTATUS_SUCCESS);
    }
    // The last row's reported rate of 47999 is not in the list. The build still succeeds, but no
    // current rate is taken.
    EXPECT_EQ(afc->CurrentRate(), 0u);

    // A stalled volume range leaves that unit out.
    NewDevice();
    // Stalls the RANGE request (2) for selector 2, channel 1 of entity 0x02. Only that unit is
    // dropped, while the capture path keeps its feature unit.
    simdev::RequestMatch match;
    match.bRequest = 0x02;
    match.wValue = 0x0201;
    match.wIndex = 0x0200;
    device->StallRequest(match);
    ASSERT_EQ(Build(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->OutMap().Master().featureUnit, nullptr);
    EXPECT_NE(afc->InMap().Master().featureUnit, nullptr);
}

// The device's answers, request by request, in the layouts of the class.
TEST_F(SimDeviceTest, Class2AnswerLayouts) {
    Start("quillon_q6_uac2_hs.json");
    struct Row {
        const char* name;
        std::uint8_t type, request;
        std::uint16_t value, index, length;
        Bytes out;            // SET data
        bool stall;
        Bytes answer;         // GET answer
    };
    // The expected SAM_FREQ RANGE answer is a 2-byte count of 6 followed by one (min, max, res)
    // triple of 32-bit values per rate, each with min equal to max and res 0.
    Bytes range = Le16(6);
    for (ULONG r : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) range = Cat({range, Le32(r), Le32(r), Le32(0)});
    const Row rows[] = {
        {"SAM_FREQ CUR", 0xA1, 1, 0x0100, 0x1000, 4, {}, false, Le32(48000)},
        {"SAM_FREQ RANGE", 0xA1, 2, 0x0100, 0x1000, 256, {}, false, range},
        {"SAM_FREQ RANGE count only", 0xA1, 2, 0x0100, 0x1000, 2, {}, false, Le16(6)},
        {"CLOCK_VALID", 0xA1, 1, 0x0200, 0x1000, 1, {}, false, {1}},
        {"read-only clock refuses a rate", 0x21, 1, 0x0100, 0x1100, 4, Le32(48000), true, {}},
        {"rate outside the list", 0x21, 1, 0x0100, 0x1000, 4, Le32(47999), true, {}},
        {"selector CUR", 0xA1, 1, 0x0100, 0x1200, 1, {}, false, {1}},
        {"selector pin 3 of 2", 0x21, 1, 0x0100, 0x1200, 1, {3}, true, {}},
        {"volume RANGE", 0xA1, 2, 0x0201, 0x0200, 8, {}, false, Cat({Le16(1), Le16(0x9C00), Le16(0), Le16(128)})},
        {"mute on a channel without it", 0xA1, 1, 0x0101, 0x0200, 1, {}, true, {}},
        {"TE_LATENCY", 0xA1, 1, 0x0700, 0x0100, 4, {}, false, Le32(0)},
        {"VAL_ALT_SETTINGS", 0xA1, 1, 0x0200, 0x0001, 5, {}, false, {1, 0x0F}},
        {"ACT_ALT_SETTING", 0xA1, 1, 0x0100, 0x0002, 1, {}, false, {0}},
        {"unknown entity", 0xA1, 1, 0x0100, 0x4400, 4, {}, true, {}},
    };
    // Requests go straight to the device model, bypassing the controller. Host-to-device rows copy
    // their data into the front of a buffer of wLength bytes.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        simdev::SetupPacket setup;
        setup.bmRequestType = row.type;
        setup.bRequest = row.request;
        setup.wValue = row.value;
        setup.wIndex = row.index;
        setup.wLength = row.length;
        Bytes data(row.length);
        std::copy(row.out.begin(), row.out.end(), data.begin());
        simdev::TransferResult r = device->Control(setup, data.data());
        EXPECT_EQ(r.handshake == simdev::Handshake::Stall, row.stall);
        // For answered device-to-host rows, the buffer is trimmed to the reported length before
        // comparing. A count-only request of 2 bytes thus sees just the count.
        if (!row.stall && (row.type & 0x80) != 0) {
            data.resize(r.length);
            EXPECT_EQ(data, row.answer);
        }
        // Every transfer is logged with its setup packet.
        EXPECT_EQ(LastControl(*device).setup.wIndex, row.index);
    }
}

TEST_F(SimDeviceTest, Class1FullSpeedFunction) {
    Start("quillon_q2_uac1_fs.json");
    ASSERT_EQ(Build(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->BcdAdc(), 0x0100);
    EXPECT_EQ(afc->CurrentRate(), 44100u);
    ASSERT_EQ(afc->SetSampleRate(48000), XSTATUS_SUCCESS);
    ASSERT_EQ(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    // A class 1 device takes its rate per endpoint, so both the OUT (0x01) and IN (0x82) endpoints
    // get a SET.
    EXPECT_EQ(responder->EndpointRate(0x01), 48000u);
    EXPECT_EQ(responder->EndpointRate(0x82), 48000u);
    simdev::LogEntry last = LastControl(*device);
    // 0x22 is a class SET to an endpoint. The IN endpoint is set last, and 48000 is 0x00BB80 in
    // three little-endian bytes.
    EXPECT_EQ(last.setup.bmRequestType, 0x22);
    EXPECT_EQ(last.setup.wIndex, 0x82);
    EXPECT_EQ(last.data, (simdev::Bytes{0x80, 0xBB, 0x00}));

    // The playback master volume, snapped to 1 dB.
    ASSERT_EQ(afc->SetChannelVolume(false, -1, -1000), XSTATUS_SUCCESS);
    // On a 256-step (1 dB) grid, -1000 lands on -1024, which is -4 dB.
    EXPECT_EQ(responder->Volume(0x02, 0), -1024);

    // A device without the endpoint rate control: a two-rate format cannot
    // be activated.
    NewDevice();
    // Without the endpoint rate control, the build still succeeds. The stall only surfaces when
    // activation sets the endpoint rate.
    responder->SetEndpointRateControl(false);
    ASSERT_EQ(Build(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->ActivateStreamFormats(), XSTATUS_USBD_STATUS_STALL_PID);

    // A stall on GET_RES: started, no volume on that path.
    NewDevice();
    // Only bRequest is filled in, and the build must still start. Setting the volume on the
    // playback master path then reports not supported.
    simdev::RequestMatch res;
    res.bRequest = 0x84;
    device->StallRequest(res);
    ASSERT_EQ(Build(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->SetChannelVolume(false, -1, 0), XSTATUS_NOT_SUPPORTED);
}

}  // namespace
