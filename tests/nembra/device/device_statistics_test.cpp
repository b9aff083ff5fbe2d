// The statistics of a USB audio device and of the driver, read the way a
// user program reads them: through the device I/O control interface from a
// process of the simulated machine, from a Quillon Q6 (class 2.0, high
// speed) kept streaming without clients. The record's layout, the stream
// counters after scripted bus faults, the reset, the timing switch per
// handle and the gates of the three control codes.
#include "device_harness.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <device_control.h>
#include <driver_object.h>
#include <nembra_statistics.h>

namespace devtest {
namespace {

// ---------------------------------------------------------------------------
// Layout

template <class T>
T At(const void* record, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const u8*>(record) + offset, sizeof value);
    return value;
}

// A record filled field by field reads back at the offsets user mode reads
// it at, including the 64-bit coder words at 4-aligned offsets and the
// device records inside the driver's record.
TEST(StatisticsLayout, FieldsReadBackAtTheirOffsets) {
    auto driver = std::make_unique<DriverStatistics>();
    std::memset(driver.get(), 0, sizeof(DriverStatistics));
    DeviceStatistics& d = driver->devices[1];
    d.objectId = 0x1122334455667788ull;
    d.idProduct = 0x0A26;
    d.serialNumber[0] = u'Q';
    d.engineTiming[kEngineTimingFillPeriod] = {3, 9, 7};
    d.busTimeQuery = {1, 2, 4};
    d.lastRawFeedback = -5;
    d.streams.count = 2;
    d.streams.entries[1].lateRequests = 17;
    d.channels.virtualOutput.count = 24;
    d.channels.virtualOutput.records[23].name[0] = u'V';
    d.renderSoundDevices.entries[2].releaseBufferTime = {5, 6, 8};
    d.renderSoundDevices.entries[2].channels[63].lastMuteRead = 1;
    d.outFeatureUnit.entries[0].channels[1].volumeResolution = 128;
    d.midiOutputPorts.entries[3].coderWords[1] = (static_cast<std::uint64_t>(41) << 32) | 40u;
    d.midiOutputPipes.entries[3].lastUsbStatus = 0xC0000004u;
    driver->deviceCount = 2;
    driver->clientCount = 24;
    driver->clients[23].controlBlockLostBuffers = 99;

    const u8* base = reinterpret_cast<const u8*>(&d);
    EXPECT_EQ(At<std::uint64_t>(base, 0), 0x1122334455667788ull);
    EXPECT_EQ(At<u32>(base, 12), 0x0A26u);
    EXPECT_EQ(At<char16_t>(base, 20), u'Q');
    EXPECT_EQ(At<i32>(base, 320 + 3 * 12 + 8), 7);
    EXPECT_EQ(At<i32>(base, 392 + 8), 4);
    EXPECT_EQ(At<i32>(base, 416), -5);
    EXPECT_EQ(At<u32>(base, 448), 2u);
    EXPECT_EQ(At<u32>(base, 452 + 188 + 120), 17u);
    EXPECT_EQ(At<u32>(base, 16836), 24u);
    EXPECT_EQ(At<char16_t>(base, 16840 + 23 * 104 + 24), u'V');
    EXPECT_EQ(At<i32>(base, 62992 + 2 * 2728 + 152 + 8), 8);
    EXPECT_EQ(At<i32>(base, 62992 + 2 * 2728 + 168 + 63 * 40 + 36), 1);
    EXPECT_EQ(At<i32>(base, 108192 + 8 + 24 + 20), 128);
    // Coder counters 2 and 3 (ring size, messages completed) share word 1.
    EXPECT_EQ(At<std::uint64_t>(base, 111360 + 3 * 404 + 284 + 8), (static_cast<std::uint64_t>(41) << 32) | 40u);
    EXPECT_EQ(MidiCoderCounter(d.midiOutputPorts.entries[3], kMidiCoderMessageRingSize), 40u);
    EXPECT_EQ(MidiCoderCounter(d.midiOutputPorts.entries[3], kMidiCoderMessagesCompleted), 41u);
    EXPECT_EQ(At<u32>(base, 113112 + 3 * 32 + 28), 0xC0000004u);

    const u8* all = reinterpret_cast<const u8*>(driver.get());
    EXPECT_EQ(At<u32>(all, 8), 2u);
    EXPECT_EQ(At<u32>(all, 12 + 113240 + 12), 0x0A26u);
    EXPECT_EQ(At<u32>(all, 2717772), 24u);
    EXPECT_EQ(At<u32>(all, 2717776 + 23 * 104 + 100), 99u);
}

// ---------------------------------------------------------------------------
// The device

const std::u16string kQ6Instance = u"QA6-000123";
const std::u16string kAudioGuid = u"{5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3}";
constexpr u8 kInEndpoint = 0x82;
constexpr u8 kOutEndpoint = 0x01;

struct Answer {
    u32 status;
    ULONG_PTR information;
    std::vector<u8> bytes;
};

class DeviceStatisticsTest : public DeviceMachineTest {
protected:
    void SetUp() override {
        DeviceMachineTest::SetUp();
        profile_ = LoadShippedProfile("quillon_q6_uac2_hs.json");
        SetDeviceString(profile_, kQ6Instance, u"InterfaceGUID", kAudioGuid);
        SetDeviceDword(profile_, kQ6Instance, u"Settings", u"DeviceStreamingMode", 2);
    }
    void TearDown() override {
        if (process_ != nullptr) {
            for (HANDLE h : handles_) simk::CloseUserHandle(process_, h);
            simk::DestroyProcess(process_);
            process_ = nullptr;
        }
        handles_.clear();
        DeviceMachineTest::TearDown();
    }
    // Plugs the Q6, lets its streams run and opens one handle.
    void PlugAndStream() {
        port_ = &Plug(profile_);
        device_ = DeviceOf(*port_);
        ASSERT_NE(device_, nullptr);
        for (const auto& r : InterfacesOf(*port_)) {
            if (r.enabled && simpnp::GuidText(r.classGuid) == u"{5a0b1c2d-3e4f-4a5b-8c6d-7e8f90a1b2c3}") {
                link_ = r.symbolicLink;
            }
        }
        ASSERT_FALSE(link_.empty());
        process_ = simk::CreateProcess("faderdeck.exe");
        h_ = Open();
        machine_->Settle(500 * simk::kTicksPerMs);
        ASSERT_EQ(device_->m_streaming.monitor.state, kMonitorRunning);
    }
    HANDLE Open() {
        HANDLE h = nullptr;
        EXPECT_EQ(simk::OpenDeviceInterface(process_, link_, &h), STATUS_SUCCESS);
        handles_.push_back(h);
        return h;
    }
    void Close(HANDLE h) {
        simk::CloseUserHandle(process_, h);
        std::erase(handles_, h);
    }
    Answer Send(HANDLE h, u32 code, const void* input, u32 inLength, u32 outLength) {
        void* in = inLength != 0 ? simk::UserAllocate(process_, inLength) : nullptr;
        void* out = outLength != 0 ? simk::UserAllocate(process_, outLength) : nullptr;
        if (inLength != 0) std::memcpy(in, input, inLength);
        if (outLength != 0) std::memset(out, 0x5A, outLength);
        Answer a{};
        a.status = static_cast<u32>(
            simk::UserDeviceIoControl(process_, h, code, in, inLength, out, outLength, &a.information));
        if (outLength != 0) a.bytes.assign(static_cast<u8*>(out), static_cast<u8*>(out) + outLength);
        if (in != nullptr) simk::UserFree(process_, in);
        if (out != nullptr) simk::UserFree(process_, out);
        return a;
    }
    std::unique_ptr<DeviceStatistics> Read(bool reset) {
        const u32 flag = reset ? 1 : 0;
        Answer a = Send(h_, IOCTL_NEMBRA_GET_DEVICE_STATISTICS, &flag, 4, sizeof(DeviceStatistics));
        EXPECT_EQ(a.status, 0u) << std::hex << a.status;
        EXPECT_EQ(a.information, sizeof(DeviceStatistics));
        auto record = std::make_unique<DeviceStatistics>();
        std::memcpy(record.get(), a.bytes.data(), sizeof(DeviceStatistics));
        return record;
    }
    u32 EnableTiming(HANDLE h, u32 enable) {
        return Send(h, IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, &enable, 4, 0).status;
    }
    static const StreamStatisticsEntry* Stream(const DeviceStatistics& d, u32 endpoint) {
        for (u32 i = 0; i < d.streams.count && i < 3; ++i) {
            if (d.streams.entries[i].endpointAddress == endpoint) return &d.streams.entries[i];
        }
        return nullptr;
    }
    static void ExpectNoValue(const StatisticsTiming& t) {
        EXPECT_EQ(t.minimum, -1);
        EXPECT_EQ(t.maximum, -1);
        EXPECT_EQ(t.last, -1);
    }
    static void ExpectValue(const StatisticsTiming& t) {
        EXPECT_GE(t.minimum, 0);
        EXPECT_LE(t.minimum, t.last);
        EXPECT_LE(t.last, t.maximum);
    }

    simdev::Profile profile_;
    usbsim::Port* port_ = nullptr;
    ZivIduroDevice* device_ = nullptr;
    std::u16string link_;
    PEPROCESS process_ = nullptr;
    HANDLE h_ = nullptr;
    std::vector<HANDLE> handles_;
};

// What the device says about itself, its engine, its streams, channels,
// sound devices and feature units, read at the record's offsets.
TEST_F(DeviceStatisticsTest, TheRecordDescribesTheStreamingDevice) {
    PlugAndStream();
    auto d = Read(false);
    const u8* raw = reinterpret_cast<const u8*>(d.get());
    EXPECT_EQ(At<std::uint64_t>(raw, 0), device_->m_objectId);
    EXPECT_EQ(At<u32>(raw, 8), 0x7A11u);
    EXPECT_EQ(At<u32>(raw, 12), 0x0A26u);
    EXPECT_EQ(At<u32>(raw, 16), 0x0100u);
    EXPECT_EQ(At<char16_t>(raw, 20), u'Q') << "the serial number string";
    EXPECT_EQ(At<u32>(raw, 276), 1u) << "high speed";
    EXPECT_EQ(At<u32>(raw, 280), 48000u);
    EXPECT_EQ(At<u32>(raw, 292), static_cast<u32>(kEngineRunning));
    EXPECT_EQ(At<u32>(raw, 296), static_cast<u32>(kMonitorRunning));
    // Implicit feedback: no feedback value was ever seen.
    EXPECT_EQ(At<i32>(raw, 416), -1);
    EXPECT_EQ(At<i32>(raw, 420), -1);
    EXPECT_EQ(At<u32>(raw, 428), (6u << 20) >> 4) << "48 kHz at 8 packets per ms: 6 samples per packet";

    ASSERT_EQ(At<u32>(raw, 448), 2u) << "an IN and an OUT stream";
    const StreamStatisticsEntry* in = Stream(*d, kInEndpoint);
    const StreamStatisticsEntry* out = Stream(*d, kOutEndpoint);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::u16string(in->name), u"IN");
    EXPECT_EQ(std::u16string(out->name), u"OUT");
    EXPECT_EQ(in->input, 1u);
    EXPECT_EQ(in->runState, static_cast<u32>(kRunStateRunning));
    EXPECT_GT(in->nonEmptyPackets, 1000u);
    EXPECT_GT(out->nonEmptyPackets, 1000u);
    for (i32 r : in->reserved) EXPECT_EQ(r, -1);

    const u32 inChannels = device_->m_streaming.inStream->group.ChannelCount();
    EXPECT_EQ(At<u32>(raw, 1016), inChannels);
    EXPECT_EQ(At<u32>(raw, 1020), 1u) << "the first stream input channel's input flag";
    EXPECT_EQ(At<u32>(raw, 7676), device_->m_streaming.outStream->group.ChannelCount());

    // Both feature units have volume and mute on the master word (0x0F).
    for (u32 offset : {106640u, 108188u}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(At<u32>(raw, offset), 1u);
        EXPECT_NE(At<u32>(raw, offset + 4), 0u) << "bUnitID";
        EXPECT_GE(At<u32>(raw, offset + 8), 1u) << "channel records";
        EXPECT_EQ(At<u32>(raw, offset + 12), 0u) << "channel 0 is the master";
        EXPECT_EQ(At<u32>(raw, offset + 16), 1u) << "volume present";
        EXPECT_EQ(At<u32>(raw, offset + 20), 1u) << "mute present";
    }
    // Unit 2 sits on the playback path, unit 5 on the recording path; each
    // has its own volume range.
    const FeatureUnitStatisticsEntry& outUnit = d->outFeatureUnit.entries[0];
    const FeatureUnitStatisticsEntry& inUnit = d->inFeatureUnit.entries[0];
    EXPECT_EQ(outUnit.unitId, 2u);
    EXPECT_EQ(outUnit.channels[0].volumeMinimum, -25600);
    EXPECT_EQ(outUnit.channels[0].volumeMaximum, 0);
    EXPECT_EQ(outUnit.channels[0].volumeResolution, 128);
    EXPECT_EQ(inUnit.unitId, 5u);
    EXPECT_EQ(inUnit.channels[0].volumeMaximum, 3072);
    EXPECT_EQ(d->midiInputPorts.count + d->midiOutputPorts.count, 0u);
}

// The master word of a class 2.0 feature unit decides what the entry says
// is there: volume takes both bits 3..2, mute both bits 1..0, so 0x0F has
// both and 0x04 neither (the volume range is then left at 0).
TEST_F(DeviceStatisticsTest, FeatureUnitPresenceFollowsBothControlBits) {
    struct Row {
        u8 masterControls;
        u32 volume, mute;
        i32 minimum;
    } rows[] = {{0x0F, 1, 1, -25600}, {0x04, 0, 0, 0}, {0x0B, 0, 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.masterControls));
        TearDown();
        SetUp();
        // The recording path's feature unit 5: bLength 0x12, CS_INTERFACE,
        // FEATURE_UNIT, id 5, source 4, then bmaControls(0).
        simdev::Bytes& configuration = profile_.configurations[0];
        const simdev::Bytes unit = {0x12, 0x24, 0x06, 0x05, 0x04, 0x0F};
        auto at = std::search(configuration.begin(), configuration.end(), unit.begin(), unit.end());
        ASSERT_NE(at, configuration.end());
        at[5] = row.masterControls;
        PlugAndStream();
        auto d = Read(false);
        ASSERT_EQ(d->inFeatureUnit.count, 1u);
        const FeatureUnitStatisticsEntry& e = d->inFeatureUnit.entries[0];
        EXPECT_EQ(e.unitId, 5u);
        EXPECT_EQ(e.channels[0].channel, 0u);
        EXPECT_EQ(e.channels[0].volumePresent, row.volume);
        EXPECT_EQ(e.channels[0].mutePresent, row.mute);
        EXPECT_EQ(e.channels[0].volumeMinimum, row.minimum);
    }
}

// Scripted faults on the IN endpoint (failed and wrong-length packets, one
// completion 40 frames late) show in the stream entries: the failed
// packets with their status, the wrong lengths, the late requests of both
// sides, and, between two reads, the packets the device's endpoint saw.
TEST_F(DeviceStatisticsTest, StreamCountersFollowScriptedLateAndFailedPackets) {
    PlugAndStream();
    Read(true);
    const simdev::IsoStatistics inBefore = model_->Statistics(kInEndpoint);
    model_->ScriptInPackets(kInEndpoint, {simdev::InPacket::Failed(USBD_STATUS_XACT_ERROR),
                                          simdev::InPacket::Clock(), simdev::InPacket::Failed(USBD_STATUS_CRC),
                                          simdev::InPacket::WithBytes(13), simdev::InPacket::Clock(),
                                          simdev::InPacket::WithBytes(7)});
    machine_->Settle(200 * simk::kTicksPerMs);
    port_->ScriptCompletions(kInEndpoint, {usbsim::CompletionPlan::After(40)});
    machine_->Settle(800 * simk::kTicksPerMs);

    auto d = Read(false);
    const simdev::IsoStatistics inAfter = model_->Statistics(kInEndpoint);
    const StreamStatisticsEntry* in = Stream(*d, kInEndpoint);
    const StreamStatisticsEntry* out = Stream(*d, kOutEndpoint);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(in->failedPackets, 2u);
    EXPECT_EQ(in->lastFailedPacketStatus, static_cast<u32>(USBD_STATUS_CRC));
    EXPECT_EQ(in->wrongLengthPackets, 2u);
    EXPECT_EQ(in->failedRequests, 0u) << "a failed packet does not fail its request";
    EXPECT_GT(in->lateRequests, 0u);
    EXPECT_GT(out->lateRequests, 0u);
    // The gap the device saw is exactly the late IN requests' packets.
    EXPECT_EQ(inAfter.gapIntervals - inBefore.gapIntervals, in->lateRequests * 8u);
    // Every packet the device answered since the reset was counted (a
    // failed packet carries no data: it counts as empty too), but for those
    // still in flight at the read.
    const u64 seen = in->nonEmptyPackets + in->emptyPackets;
    const u64 sent = inAfter.packets + inAfter.errorPackets - inBefore.packets - inBefore.errorPackets;
    EXPECT_LE(seen, sent);
    EXPECT_GE(seen + static_cast<u64>(in->requestsInFlight) * in->packetsPerRequest, sent);
    EXPECT_EQ(d->engineState, static_cast<u32>(kEngineRunning));
}

// Reading with the reset flag twice in a row: the first read reports what
// was counted, the second shows the counters restarted from 0 and the
// timing values without a value, as after a fresh start.
TEST_F(DeviceStatisticsTest, ResetRestartsCountersAndTimingAfterReporting) {
    PlugAndStream();
    ASSERT_EQ(EnableTiming(h_, 1), 0u);
    model_->ScriptInPackets(kInEndpoint, {simdev::InPacket::Failed(USBD_STATUS_XACT_ERROR)});
    machine_->Settle(100 * simk::kTicksPerMs);

    auto first = Read(true);
    const StreamStatisticsEntry* in = Stream(*first, kInEndpoint);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->failedPackets, 1u);
    EXPECT_GT(in->nonEmptyPackets, 0u);
    ExpectValue(first->engineTiming[kEngineTimingTakePeriod]);
    ExpectValue(first->engineTiming[kEngineTimingFillPeriod]);
    ExpectValue(first->busTimeQuery);

    auto second = Read(true);
    in = Stream(*second, kInEndpoint);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->failedPackets, 0u);
    EXPECT_EQ(in->nonEmptyPackets, 0u);
    EXPECT_EQ(in->requestsCompleted, 0u);
    EXPECT_EQ(in->fewestSamples, -1);
    EXPECT_EQ(in->mostSamples, -1);
    for (const StatisticsTiming& t : second->engineTiming) ExpectNoValue(t);
    ExpectNoValue(second->busTimeQuery);
    EXPECT_EQ(second->feedbackOutOfBounds, 0u);
    EXPECT_EQ(second->lowestRawFeedback, -1);
    // What describes the device stays.
    EXPECT_EQ(second->streams.count, 2u);
    EXPECT_EQ(in->requestCount, Stream(*first, kInEndpoint)->requestCount);
    EXPECT_EQ(second->idVendor, 0x7A11u);

    // Streaming on, the counters move again.
    machine_->Settle(50 * simk::kTicksPerMs);
    auto third = Read(false);
    EXPECT_GT(Stream(*third, kInEndpoint)->nonEmptyPackets, 0u);
    ExpectValue(third->engineTiming[kEngineTimingTakePeriod]);
}

// Durations are measured only while a handle asked for them; each handle
// counts once however often it asks, and closing it takes its part back.
TEST_F(DeviceStatisticsTest, TimingStatisticsCountEachHandleOnce) {
    PlugAndStream();
    const LONG& users = TheDriver()->m_timingUsers;
    auto off = Read(true);
    machine_->Settle(50 * simk::kTicksPerMs);
    off = Read(false);
    for (const StatisticsTiming& t : off->engineTiming) ExpectNoValue(t);
    ExpectNoValue(off->busTimeQuery);

    HANDLE second = Open();
    struct Row {
        const char* what;
        HANDLE* h;
        u32 enable;
        LONG usersAfter;
    } rows[] = {
        {"first handle on", &h_, 1, 1},
        {"first handle on again", &h_, 7, 1},
        {"second handle on", &second, 1, 2},
        {"first handle off", &h_, 0, 1},
        {"first handle off again", &h_, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(EnableTiming(*row.h, row.enable), 0u);
        EXPECT_EQ(users, row.usersAfter);
    }
    machine_->Settle(50 * simk::kTicksPerMs);
    auto on = Read(false);
    ExpectValue(on->engineTiming[kEngineTimingTakePeriod]);
    ExpectValue(on->busTimeQuery);
    Close(second);
    EXPECT_EQ(users, 0);
}

// The gates of the three codes: exact input lengths, the device record's
// exact output length, and the driver record's output buffer (locked user
// pages, at least 2,720,272 bytes) with every started device in it.
TEST_F(DeviceStatisticsTest, ControlCodesCheckTheirSizes) {
    PlugAndStream();
    const u32 flag = 0;
    const u32 driverBytes = sizeof(DriverStatistics);
    struct Row {
        const char* what;
        u32 code;
        u32 in, out;
        u32 status;
        u32 answered;
    } rows[] = {
        {"device: no input", IOCTL_NEMBRA_GET_DEVICE_STATISTICS, 0, sizeof(DeviceStatistics),
         XSTATUS_INVALID_INBUF_SIZE, 0},
        {"device: short record", IOCTL_NEMBRA_GET_DEVICE_STATISTICS, 4, sizeof(DeviceStatistics) - 1,
         XSTATUS_INVALID_OUTBUF_SIZE, 0},
        {"device: long record", IOCTL_NEMBRA_GET_DEVICE_STATISTICS, 4, sizeof(DeviceStatistics) + 4,
         XSTATUS_INVALID_OUTBUF_SIZE, 0},
        {"device", IOCTL_NEMBRA_GET_DEVICE_STATISTICS, 4, sizeof(DeviceStatistics), 0, sizeof(DeviceStatistics)},
        {"timing: 3 bytes", IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, 3, 0, XSTATUS_INVALID_INBUF_SIZE, 0},
        {"timing", IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, 4, 0, 0, 0},
        {"driver: 8 bytes of input", IOCTL_NEMBRA_DRIVER_STATISTICS, 8, driverBytes, XSTATUS_INVALID_INBUF_SIZE, 0},
        {"driver: no output", IOCTL_NEMBRA_DRIVER_STATISTICS, 4, 0, XSTATUS_INVALID_PARAMETER, 0},
        {"driver: short output", IOCTL_NEMBRA_DRIVER_STATISTICS, 4, driverBytes - 4, XSTATUS_INVALID_OUTBUF_SIZE, 0},
        {"driver", IOCTL_NEMBRA_DRIVER_STATISTICS, 4, driverBytes, 0, driverBytes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        u32 input[2] = {flag, 0};
        Answer a = Send(h_, row.code, input, row.in, row.out);
        EXPECT_EQ(a.status, row.status) << std::hex << a.status;
        EXPECT_EQ(a.information, row.answered);
        if (row.status != 0 && row.out != 0) {
            EXPECT_EQ(a.bytes, std::vector<u8>(row.out, 0x5A)) << "a refusal writes nothing";
        }
        if (row.status == 0 && row.code == IOCTL_NEMBRA_DRIVER_STATISTICS) {
            const u8* all = a.bytes.data();
            EXPECT_EQ(At<std::uint64_t>(all, 0), 0u);
            EXPECT_EQ(At<u32>(all, 8), 1u) << "one started device";
            EXPECT_EQ(At<std::uint64_t>(all, 12), device_->m_objectId);
            EXPECT_EQ(At<u32>(all, 12 + 12), 0x0A26u);
            EXPECT_EQ(At<u32>(all, 12 + 113240), 0u) << "the second device slot stays zero";
            EXPECT_EQ(At<u32>(all, 2717772), 0u) << "no ASIO client";
        }
    }
}

// The driver record's reset flag restarts every device's counters.
TEST_F(DeviceStatisticsTest, DriverStatisticsResetEveryDevice) {
    PlugAndStream();
    model_->ScriptInPackets(kInEndpoint, {simdev::InPacket::Failed(USBD_STATUS_XACT_ERROR)});
    machine_->Settle(20 * simk::kTicksPerMs);
    const u32 reset = 1;
    Answer a = Send(h_, IOCTL_NEMBRA_DRIVER_STATISTICS, &reset, 4, sizeof(DriverStatistics));
    ASSERT_EQ(a.status, 0u) << std::hex << a.status;
    auto first = std::make_unique<DeviceStatistics>();
    std::memcpy(first.get(), a.bytes.data() + 12, sizeof(DeviceStatistics));
    ASSERT_NE(Stream(*first, kInEndpoint), nullptr);
    EXPECT_EQ(Stream(*first, kInEndpoint)->failedPackets, 1u);
    auto after = Read(false);
    EXPECT_EQ(Stream(*after, kInEndpoint)->failedPackets, 0u);
}

}  // namespace
}  // namespace devtest
