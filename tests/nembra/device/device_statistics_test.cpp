// The statistics of a USB audio device and of the driver, read the way a
// user program reads them: through the device I/O control interface from a
// process of the simulated machine, from a Quillon Q6 (class 2.0, high
// speed) kept streaming without clients. The record's layout, the stream
// counters after scripted bus faults, the reset, the timing switch per
// handle (and in the ASIO clients' control blocks), the ASIO client entries
// of the driver's record and the gates of the three control codes; then the
// MIDI port and pipe lists after MIDI traffic both ways on a Quillon Q2.
#include "device_harness.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <asio_client.h>
#include <device_control.h>
#include <driver_object.h>
#include <nembra_statistics.h>

#include "child_ks.h"
#include "recording_ks_driver.h"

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

constexpr u8 kInEndpoint = 0x82;
constexpr u8 kOutEndpoint = 0x01;

class DeviceStatisticsTest : public DeviceMachineTest {
protected:
    void SetUp() override {
        DeviceMachineTest::SetUp();
        profile_ = Q6WithAudioInterface();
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
        ASSERT_NO_FATAL_FAILURE(PlugWithInterface(profile_, port_, device_, link_));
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
        return SendIoControl(process_, h, code, input, inLength, outLength);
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
    std::unique_ptr<DriverStatistics> ReadDriver(bool reset) {
        const u32 flag = reset ? 1 : 0;
        Answer a = Send(h_, IOCTL_NEMBRA_DRIVER_STATISTICS, &flag, 4, sizeof(DriverStatistics));
        EXPECT_EQ(a.status, 0u) << std::hex << a.status;
        auto record = std::make_unique<DriverStatistics>();
        std::memcpy(record.get(), a.bytes.data(), sizeof(DriverStatistics));
        return record;
    }
    template <class T>
    u32 SendRecord(HANDLE h, u32 code, const T& record) {
        return Send(h, code, &record, sizeof record, 0).status;
    }
    // An ASIO client on `h` up to PREPARE: one input and one output channel,
    // each with two halves of `size` frames, and its timing block (returned)
    // with the three events.
    AsioTimingStats* ConfigureAsio(HANDLE h, u32 size) {
        EXPECT_EQ(SendRecord(h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
        Answer list = Send(h, IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, nullptr, 0, sizeof(AsioChannelList));
        EXPECT_EQ(list.status, 0u);
        AsioChannelList channels;
        std::memcpy(&channels, list.bytes.data(), sizeof channels);
        if (channels.InputCount == 0 || channels.OutputCount == 0) {
            ADD_FAILURE() << "no ASIO channels";
            return nullptr;
        }
        for (const AsioChannelRef& ref : {channels.Inputs[0], channels.Outputs[0]}) {
            EXPECT_EQ(SendRecord(h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, ref), 0u);
            auto* ring = simk::UserAllocate(process_, size * 8);
            EXPECT_EQ(SendRecord(h, IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER,
                                 AsioChannelBufferRegistration{ref.ChannelId, size * 4, 32, reinterpret_cast<u64>(ring)}),
                      0u);
        }
        auto* block = static_cast<AsioTimingStats*>(simk::UserAllocate(process_, sizeof(AsioTimingStats)));
        std::memset(block, 0, sizeof(AsioTimingStats));
        HANDLE ready = simk::CreateUserEvent(process_, SynchronizationEvent, false);
        HANDLE reset = simk::CreateUserEvent(process_, NotificationEvent, false);
        HANDLE latencies = simk::CreateUserEvent(process_, NotificationEvent, false);
        EXPECT_EQ(SendRecord(h, IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS,
                             AsioStatisticsRegistration{reinterpret_cast<u64>(block), reinterpret_cast<u64>(ready),
                                                        reinterpret_cast<u64>(reset), reinterpret_cast<u64>(latencies)}),
                  0u);
        EXPECT_EQ(Send(h, IOCTL_NEMBRA_ASIO_PREPARE, nullptr, 0, 0).status, 0u);
        return block;
    }
    // A second handle with an ASIO client up to PREPARE at the instance's
    // size of the current rate, as the record names it.
    void OpenAsioClient(HANDLE& asio, u32& size, AsioTimingStats*& block) {
        asio = Open();
        size = Read(false)->asioBufferSize;
        ASSERT_GT(size, 0u);
        block = ConfigureAsio(asio, size);
        ASSERT_NE(block, nullptr);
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
    // One MIDI port each way, each on its own pipe.
    EXPECT_EQ(d->midiInputPorts.count, 1u);
    EXPECT_EQ(d->midiOutputPorts.count, 1u);
    EXPECT_EQ(d->midiInputPipes.count, 1u);
    EXPECT_EQ(d->midiOutputPipes.count, 1u);
    EXPECT_EQ(d->midiInputPorts.entries[0].input, 1u);
    EXPECT_EQ(d->midiInputPorts.entries[0].endpointAddress,
              static_cast<i32>(d->midiInputPipes.entries[0].endpointAddress));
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
        Restart();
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

// The timing switch of the driver reaches the control block of every ASIO
// client that has one mapped: on while any handle asks for timing, off when
// the last one stops asking or closes.
TEST_F(DeviceStatisticsTest, TimingSwitchReachesTheAsioControlBlocks) {
    PlugAndStream();
    HANDLE asio = nullptr;
    u32 size = 0;
    AsioTimingStats* block = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenAsioClient(asio, size, block));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(block->timingEnable, 0u);
    HANDLE second = Open();
    struct Row {
        const char* what;
        HANDLE* h;
        u32 enable;
        u32 word;
    } rows[] = {
        {"first handle on", &h_, 1, 1},
        {"second handle on", &second, 1, 1},
        {"first handle off, the second still asks", &h_, 0, 1},
        {"second handle off", &second, 0, 0},
        {"the client's own handle on", &asio, 1, 1},
        {"the client's own handle off", &asio, 0, 0},
        {"first handle on again", &h_, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(EnableTiming(*row.h, row.enable), 0u);
        EXPECT_EQ(block->timingEnable, row.word);
    }
    // Closing the handle that asks takes the switch back.
    Close(h_);
    h_ = nullptr;
    EXPECT_EQ(block->timingEnable, 0u);
}

// A started ASIO client has its entry in the driver's record: channels,
// start, buffer size, the block's counters and the figures of its one
// BUFFER_DONE; the reset clears the figures after reporting and keeps what
// describes the client.
TEST_F(DeviceStatisticsTest, DriverRecordCarriesTheStartedAsioClient) {
    PlugAndStream();
    HANDLE asio = nullptr;
    u32 size = 0;
    AsioTimingStats* block = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenAsioClient(asio, size, block));
    ASSERT_FALSE(HasFailure());
    auto idle = ReadDriver(false);
    ASSERT_EQ(idle->clientCount, 1u);
    EXPECT_EQ(idle->clients[0].started, 0u);
    EXPECT_EQ(idle->clients[0].bufferDoneCount, 0u);
    for (i32 v : idle->clients[0].callbackTime) EXPECT_EQ(v, -1);

    ASSERT_EQ(SendRecord(asio, IOCTL_NEMBRA_ASIO_START, size), 0u);
    machine_->Settle(20 * simk::kTicksPerMs);  // the first halves are signalled
    block->lostBuffers = 3;
    block->callbackUs = 120;
    block->waitUs[0] = 20, block->waitUs[1] = 10, block->waitUs[2] = 30;
    block->requestUs[0] = 5, block->requestUs[1] = 4, block->requestUs[2] = 6;
    ASSERT_EQ(Send(asio, IOCTL_NEMBRA_ASIO_BUFFER_DONE, nullptr, 0, 0).status, 0u);

    auto first = ReadDriver(true);
    const u32 counterAfter = static_cast<u32>(block->bufferCounter);
    ASSERT_EQ(first->clientCount, 1u);
    const ClientStatisticsRecord& c = first->clients[0];
    EXPECT_EQ(c.inputChannels, 1u);
    EXPECT_EQ(c.outputChannels, 1u);
    EXPECT_EQ(c.started, 1u);
    EXPECT_EQ(c.dsdMode, 0u);
    EXPECT_EQ(c.bufferSize, size);
    EXPECT_GE(c.controlBlockBufferCounter, 1u);
    EXPECT_LE(c.controlBlockBufferCounter, counterAfter);
    EXPECT_EQ(c.controlBlockLostBuffers, 3u);
    EXPECT_EQ(c.bufferDoneCount, 1u);
    EXPECT_EQ(c.callbackTime[0], 120);
    EXPECT_EQ(c.callbackTime[1], 120);
    EXPECT_EQ(c.callbackTime[2], 120);
    EXPECT_EQ(c.waitTime[0], 10);
    EXPECT_EQ(c.waitTime[1], 30);
    EXPECT_EQ(c.waitTime[2], 20);
    EXPECT_EQ(c.bufferDoneTime[0], 4);
    EXPECT_EQ(c.bufferDoneTime[1], 6);
    EXPECT_EQ(c.bufferDoneTime[2], 5);
    EXPECT_GE(c.signalToDoneTime[0], 0);
    EXPECT_EQ(At<u32>(first.get(), 2717776 + 104), 0u) << "the second client slot stays zero";

    auto second = ReadDriver(false);
    const ClientStatisticsRecord& r = second->clients[0];
    EXPECT_EQ(r.bufferDoneCount, 0u);
    for (i32 v : r.callbackTime) EXPECT_EQ(v, -1);
    for (i32 v : r.waitTime) EXPECT_EQ(v, -1);
    for (i32 v : r.bufferDoneTime) EXPECT_EQ(v, -1);
    for (i32 v : r.signalToDoneTime) EXPECT_EQ(v, -1);
    EXPECT_EQ(r.started, 1u);
    EXPECT_EQ(r.inputChannels, 1u);
    EXPECT_EQ(r.bufferSize, size);
    EXPECT_EQ(r.controlBlockLostBuffers, 3u) << "the block's counters are the user side's";
}

// ---------------------------------------------------------------------------
// MIDI

using kstest::RecordingKsDriver;
using MidiPacket = std::array<u8, 4>;

constexpr u8 kMidiOutEndpoint = 0x04;
constexpr u8 kMidiInEndpoint = 0x85;

// The Q2 MIDI profile (two cables each way over bulk OUT 0x04 and bulk IN
// 0x85) with the recording kernel-streaming driver on its child; the record
// is read through the control interface.
class MidiStatisticsTest : public DeviceMachineTest {
protected:
    struct Stream {
        KsPin* pin = nullptr;
        KsMidiStream* stream = nullptr;
    };

    void TearDown() override {
        if (process_ != nullptr) {
            if (h_ != nullptr) simk::CloseUserHandle(process_, h_);
            simk::DestroyProcess(process_);
            process_ = nullptr;
        }
        DeviceMachineTest::TearDown();
    }
    void Start() {
        simdev::Profile profile = LoadShippedProfile("quillon_q2_midi_uac1_fs.json");
        SetDeviceString(profile, kQ2Instance, u"InterfaceGUID", kAudioGuid);
        usbsim::Port& port = Plug(profile);
        device_ = DeviceOf(port);
        ASSERT_NE(device_, nullptr);
        machine_->Settle(100 * simk::kTicksPerMs);
        ASSERT_TRUE(device_->m_midiPorts.IsStarted());
        ASSERT_EQ(BindToChild(device_, ks_), STATUS_SUCCESS);
        const std::u16string link = AudioInterfaceLink(port);
        ASSERT_FALSE(link.empty());
        process_ = simk::CreateProcess("faderdeck.exe");
        ASSERT_EQ(simk::OpenDeviceInterface(process_, link, &h_), STATUS_SUCCESS);
    }
    Stream Open(bool in, u32 cable) {
        Stream s;
        const std::string reference = std::string("midi_") + (in ? "in" : "out") + "_0" + std::to_string(cable) +
                                      "_0" + std::to_string(cable);
        const RecordingKsDriver::Filter* filter = nullptr;
        for (const auto& f : ks_.Filters()) {
            if (!f->destroyed && f->blob.Kind == KS_FILTER_KIND_MIDI &&
                std::u16string(f->blob.ReferenceString) == std::u16string(reference.begin(), reference.end())) {
                filter = f.get();
            }
        }
        EXPECT_NE(filter, nullptr);
        if (filter == nullptr) return s;
        s.pin = ks_.AddPin(filter->handle);
        EXPECT_EQ(ks_.Host()->OpenMidiStream(&s.stream, filter->ownerId, s.pin), STATUS_SUCCESS);
        EXPECT_EQ(ks_.Host()->StartMidiStream(s.stream), STATUS_SUCCESS);
        return s;
    }
    void Play(const Stream& s, std::vector<u8> bytes) {
        ks_.QueueRenderFrame(s.pin, std::move(bytes));
        ks_.Host()->KickMidiOutput(s.stream);
        machine_->Settle(5 * simk::kTicksPerMs);
    }
    void SendIn(const std::vector<MidiPacket>& packets) {
        Bytes bytes;
        for (const MidiPacket& p : packets) bytes.insert(bytes.end(), p.begin(), p.end());
        model_->QueueIn(kMidiInEndpoint, bytes);
    }
    std::unique_ptr<DeviceStatistics> Read(bool reset) {
        const u32 flag = reset ? 1 : 0;
        void* buffer = simk::UserAllocate(process_, sizeof(DeviceStatistics));
        std::memcpy(buffer, &flag, sizeof flag);
        ULONG_PTR bytes = 0;
        EXPECT_EQ(simk::UserDeviceIoControl(process_, h_, IOCTL_NEMBRA_GET_DEVICE_STATISTICS, buffer, 4, buffer,
                                            sizeof(DeviceStatistics), &bytes),
                  STATUS_SUCCESS);
        EXPECT_EQ(bytes, sizeof(DeviceStatistics));
        auto record = std::make_unique<DeviceStatistics>();
        std::memcpy(record.get(), buffer, sizeof(DeviceStatistics));
        simk::UserFree(process_, buffer);
        return record;
    }

    ZivIduroDevice* device_ = nullptr;
    RecordingKsDriver ks_;
    PEPROCESS process_ = nullptr;
    HANDLE h_ = nullptr;
};

// MIDI both ways, with bad packets on the IN pipe: the pipe entries carry
// their error counters, the port entries their names, cables, streams and
// the coder counters of their first stream in the 15 words (two per word,
// the first in the low half); a reset read reports, then restarts them.
TEST_F(MidiStatisticsTest, PortAndPipeEntriesFollowTheTrafficAndRestartAfterReset) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Stream in = Open(true, 1);
    Stream out = Open(false, 0);
    ASSERT_NE(in.stream, nullptr);
    ASSERT_NE(out.stream, nullptr);
    for (int i = 0; i < 8; ++i) ks_.QueueCaptureFrame(in.pin, 16);
    SendIn({{0x19, 0x90, 0x3C, 0x64},
            {0x1F, 0xF8, 0, 0},
            {0x00, 0x00, 0x00, 0x00},  // reserved CIN
            {0x59, 0x90, 0x3C, 0x64},  // cable 5 has no port
            {0x14, 0xF0, 0x01, 0x02},
            {0x17, 0x03, 0x04, 0xF7}});
    model_->QueueIn(kMidiInEndpoint, {0x19, 0x90});  // short transfer
    machine_->Settle(10 * simk::kTicksPerMs);
    Play(out, {0x90, 0x3C, 0x64, 0x3E, 0x64});
    Play(out, {0xC5, 0x07});
    ASSERT_EQ(ks_.CompletedFrames(in.pin).size(), 3u);

    auto d = Read(true);
    ASSERT_EQ(d->midiInputPipes.count, 1u);
    ASSERT_EQ(d->midiOutputPipes.count, 1u);
    const MidiPipeStatisticsEntry& inPipe = d->midiInputPipes.entries[0];
    EXPECT_EQ(inPipe.input, 1u);
    EXPECT_EQ(inPipe.endpointAddress, kMidiInEndpoint);
    EXPECT_EQ(inPipe.shortTransfers, 1u);
    EXPECT_EQ(inPipe.invalidPackets, 1u);
    EXPECT_EQ(inPipe.packetsWithoutPort, 1u);
    EXPECT_EQ(inPipe.failedTransfers, 0u);
    const MidiPipeStatisticsEntry& outPipe = d->midiOutputPipes.entries[0];
    EXPECT_EQ(outPipe.input, 0u);
    EXPECT_EQ(outPipe.endpointAddress, kMidiOutEndpoint);
    EXPECT_EQ(outPipe.shortTransfers + outPipe.invalidPackets + outPipe.failedTransfers, 0u);

    ASSERT_EQ(d->midiInputPorts.count, 2u);
    ASSERT_EQ(d->midiOutputPorts.count, 2u);
    struct Row {
        const char* what;
        const MidiPortStatisticsEntry* entry;
        const char16_t* name;
        u32 input, cable, streams, buffersPassed;
        // State, input buffer size, message ring size, messages completed,
        // bytes taken, then per kind.
        std::vector<std::pair<u32, u32>> counters;
    } rows[] = {
        {"IN 0, no stream", &d->midiInputPorts.entries[0], u"Quillon Q2 Mini MIDI IN 0", 1, 0, 0, 0,
         {{kMidiCoderState, 0}, {kMidiCoderInputBufferSize, 0}, {kMidiCoderMessagesCompleted, 0}}},
        {"IN 1", &d->midiInputPorts.entries[1], u"Quillon Q2 Mini MIDI IN 1", 1, 1, 1, 3,
         {{kMidiCoderState, 0},
          {kMidiCoderInputBufferSize, 2048},
          {kMidiCoderMessageRingSize, 64},
          {kMidiCoderMessagesCompleted, 2},
          {kMidiCoderBytesTaken, 10},
          {6, 4},    // SysEx data bytes
          {8, 1},    // note on
          {14, 1},   // SysEx start
          {19, 1},   // SysEx end
          {20, 1}}},  // timing clock
        {"OUT 0", &d->midiOutputPorts.entries[0], u"Quillon Q2 Mini MIDI OUT 0", 0, 0, 1, 2,
         {{kMidiCoderInputBufferSize, 2048},
          {kMidiCoderMessagesCompleted, 3},
          {kMidiCoderBytesTaken, 7},
          {8, 2},     // note on, the second by running status
          {11, 1}}},  // program change
        {"OUT 1, no stream", &d->midiOutputPorts.entries[1], u"Quillon Q2 Mini MIDI OUT 1", 0, 1, 0, 0,
         {{kMidiCoderMessagesCompleted, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const MidiPortStatisticsEntry& e = *row.entry;
        EXPECT_EQ(e.input, row.input);
        EXPECT_EQ(std::u16string(e.name), std::u16string(row.name));
        EXPECT_EQ(e.endpointAddress, row.input != 0 ? kMidiInEndpoint : kMidiOutEndpoint);
        EXPECT_EQ(e.cable, row.cable);
        EXPECT_EQ(e.sharing, 1u);
        EXPECT_EQ(e.streamCount, row.streams);
        EXPECT_EQ(e.buffersPassed, row.buffersPassed);
        EXPECT_EQ(e.bufferWaits, 0u);
        for (const auto& [index, value] : row.counters) {
            SCOPED_TRACE(index);
            EXPECT_EQ(MidiCoderCounter(e, index), value);
        }
    }
    // The words as user mode reads them: counter 2k in the low half of word
    // k, counter 2k + 1 in the high half.
    const u8* raw = reinterpret_cast<const u8*>(d.get());
    EXPECT_EQ(At<std::uint64_t>(raw, 109740 + 404 + 284), 2048ull << 32) << "state 0, input buffer 2048";
    EXPECT_EQ(At<std::uint64_t>(raw, 109740 + 404 + 284 + 8), (2ull << 32) | 64u) << "ring 64, 2 messages";

    // After the reset everything counts from 0; what describes the ports
    // and pipes stays.
    auto after = Read(false);
    EXPECT_EQ(after->midiInputPipes.entries[0].shortTransfers, 0u);
    EXPECT_EQ(after->midiInputPipes.entries[0].invalidPackets, 0u);
    EXPECT_EQ(after->midiInputPipes.entries[0].packetsWithoutPort, 0u);
    EXPECT_EQ(after->midiInputPipes.entries[0].endpointAddress, kMidiInEndpoint);
    const MidiPortStatisticsEntry& in1 = after->midiInputPorts.entries[1];
    EXPECT_EQ(in1.buffersPassed, 0u);
    EXPECT_EQ(in1.streamCount, 1u);
    EXPECT_EQ(MidiCoderCounter(in1, kMidiCoderMessagesCompleted), 0u);
    EXPECT_EQ(MidiCoderCounter(in1, kMidiCoderBytesTaken), 0u);
    EXPECT_EQ(MidiCoderCounter(in1, kMidiCoderInputBufferSize), 2048u) << "noted again at every read";
    EXPECT_EQ(MidiCoderCounter(after->midiOutputPorts.entries[0], 8), 0u);

    SendIn({{0x19, 0x80, 0x3C, 0x00}});
    machine_->Settle(10 * simk::kTicksPerMs);
    auto moved = Read(false);
    EXPECT_EQ(MidiCoderCounter(moved->midiInputPorts.entries[1], kMidiCoderMessagesCompleted), 1u);
    EXPECT_EQ(MidiCoderCounter(moved->midiInputPorts.entries[1], 7), 1u) << "note off";
    EXPECT_EQ(moved->midiInputPorts.entries[1].buffersPassed, 1u);

    // A closed stream's last figures stay with its port until the next reset.
    ks_.Host()->CloseMidiStream(in.stream);
    auto closed = Read(true);
    EXPECT_EQ(closed->midiInputPorts.entries[1].streamCount, 0u);
    EXPECT_EQ(MidiCoderCounter(closed->midiInputPorts.entries[1], kMidiCoderMessagesCompleted), 1u);
    EXPECT_EQ(MidiCoderCounter(Read(false)->midiInputPorts.entries[1], kMidiCoderMessagesCompleted), 0u);
    ks_.Host()->CloseMidiStream(out.stream);
}

}  // namespace
}  // namespace devtest
