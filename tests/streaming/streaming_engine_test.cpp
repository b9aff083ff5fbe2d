// The streaming engine against the simulated USB stack and the device model
// of a shipped profile: packet arithmetic, stream preparation, the receive
// detector, feedback decoding, the start monitor, the pump and long runs.
#include <gtest/gtest.h>

#include <simkernel.h>

#include <map>
#include <memory>

#include "asio_instance.h"
#include "fake_dsp_plugin.h"
#include "lower_device.h"
#include "simdevices/device_model.h"
#include "simdevices/profile.h"
#include "streaming_engine.h"
#include "usbio_support.h"

namespace {

using usbio_test::UsbIoFixture;

// The quillon_q6_uac2_hs profile: OUT 0x01 (interface 1) with feedback 0x81,
// IN 0x82 (interface 2); alternate setting 1 carries 2 channels of 16 bits,
// 100 bytes per microframe, bInterval 1.
constexpr u8 kOutInterface = 1;
constexpr u8 kInInterface = 2;

class EngineFixture : public UsbIoFixture, public StreamingDeviceLink {
protected:
    void SetUp() override {
        UsbIoFixture::SetUp();
        KeInitializeSpinLock(&driverLock_);
        KeInitializeMutex(&driverMutex_, 0);
    }
    void TearDown() override {
        if (engine_ != nullptr) {
            engine_->StopStreaming();
            engine_.reset();
        }
        EXPECT_EQ(PoolCount("IsoB"), 0u);
        EXPECT_EQ(PoolCount("SMPB"), 0u);
        if (device != nullptr && device->busInterfaceHeld != 0 && device->busInterface.InterfaceDereference != nullptr) {
            device->busInterface.InterfaceDereference(device->busInterface.BusContext);
        }
        UsbIoFixture::TearDown();
    }

    // Plugs the device model of a shipped profile and selects its
    // configuration; the engine then gets streams built from `Layout`.
    void PlugProfile(const std::string& file, std::int64_t clockPpb = 0, ULONG startFrame = 0) {
        if (startFrame != 0) {
            usbsim::ControllerOptions options;
            options.startFrame = startFrame;
            hc = std::make_unique<usbsim::HostController>(options);
        }
        auto loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/" + file);
        ASSERT_TRUE(loaded.profile.has_value());
        loaded.profile->behaviour.clockPpb = clockPpb;
        model_ = std::make_shared<simdev::DeviceModel>(*loaded.profile);
        ConnectFunction(model_);
        ASSERT_EQ(configuration->Parse(device, 0), STATUS_SUCCESS);
        ASSERT_EQ(configuration->SelectConfiguration(device), STATUS_SUCCESS);
        ASSERT_EQ(QueryLowerInterface(*device, USB_BUS_INTERFACE_USBDI_GUID,
                                      reinterpret_cast<PINTERFACE>(&device->busInterface), 3,
                                      sizeof(USB_BUS_INTERFACE_USBDI_V3)),
                  STATUS_SUCCESS);
        device->busInterfaceHeld = 1;
        engine_ = std::make_unique<StreamingEngine>(this);
        engine_->idleStopDelay = 3000;
    }

    static StreamLayout Layout16(u32 channels) {
        StreamLayout l{};
        l.interfaceNumber = 1;
        l.secondInterfaceNumber = 1;
        l.frameSize = channels * 2;
        l.sampleFormatCode = 16;
        l.subslotSize = 2;
        l.bitResolution = 16;
        return l;
    }

    AudioIsoStream* AddStream(u32 type, u8 address, u32 interval, u32 bytesPerInterval, u32 channels) {
        IsoEndpointRecord r{address, 0, static_cast<u8>(type == kIsoStreamFeedback ? 0 : 1), 0, interval,
                            bytesPerInterval};
        StreamLayout layout = Layout16(channels);
        u64 id = 0;
        EXPECT_EQ(engine_->CreateIsoStream(type, r, type == kIsoStreamFeedback ? nullptr : &layout, &id), 0u);
        AudioIsoStream* s = engine_->FindStream(id);
        for (u32 c = 0; c < channels; ++c) {
            ChannelIdentity identity{c, c * 2, 16, 16, 1, 0};
            EXPECT_EQ(s->group.AddNewChannel(engine_.get(), type != kIsoStreamOut, false, identity, nullptr), 0u);
        }
        return s;
    }

    // IN 0x82 and OUT 0x01 of the HS profile: 2 channels, interval 1.
    void AddHsDuplexStreams() {
        in_ = AddStream(kIsoStreamIn, 0x82, 1, 100, 2);
        out_ = AddStream(kIsoStreamOut, 0x01, 1, 100, 2);
    }
    // The HS Q6 (device clock and frame counter as PlugProfile takes them)
    // with its duplex streams, streaming at all times at 48 kHz, 500 ms on
    // with the monitor running.
    void RunHsDuplex(std::int64_t clockPpb = 0, ULONG startFrame = 0) {
        PlugProfile("quillon_q6_uac2_hs.json", clockPpb, startFrame);
        AddHsDuplexStreams();
        engine_->SetStreamingMode(2);
        ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
        simk::AdvanceMs(500);
        ASSERT_EQ(engine_->monitor.state, kMonitorRunning);
    }

    // ---- StreamingDeviceLink ----
    PDEVICE_OBJECT StreamingWorkDevice() override { return fdo; }
    UsbDevice* StreamingUsbDevice() override { return device; }
    UsbConfiguration* StreamingConfiguration() override { return configuration; }
    bool StreamingHighSpeed() override { return highSpeed_; }
    bool StreamingClass20() override { return class20_; }
    bool HasEffectiveStreamFormat() override { return true; }
    bool StreamingDsdMode() override { return false; }
    u32 StreamingBufferDepth() override { return bufferDepth_; }
    AsioInstance* StreamingAsioInstance() override { return asio_; }
    XSTATUS ActivateStreamFormats() override {
        ++activations_;
        if (failActivation_) return XSTATUS_NOT_SUPPORTED;
        for (u8 i : {kOutInterface, kInInterface}) {
            if (configuration->PrepareSelectInterface(i, 1) != STATUS_SUCCESS) return XSTATUS_INTERNAL_ERROR;
            if (configuration->SubmitSelectInterface(device, 500, nullptr) != STATUS_SUCCESS) return XSTATUS_INTERNAL_ERROR;
        }
        return 0;
    }
    void DeactivateStreamFormats() override {
        ++deactivations_;
        if (!port->Connected()) return;
        for (u8 i : {kOutInterface, kInInterface}) {
            if (configuration->PrepareSelectInterface(i, 0) == STATUS_SUCCESS) {
                configuration->SubmitSelectInterface(device, 500, nullptr);
            }
        }
    }
    void NotifyHandles(u32 category, u32 event, bool) override { notifications_.push_back({category, event}); }
    void LockDriver() override { KeWaitForSingleObject(&driverMutex_, Executive, KernelMode, FALSE, nullptr); }
    void UnlockDriver() override { KeReleaseMutex(&driverMutex_, FALSE); }
    bool TryLockDriver(u32 timeoutMs) override {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
        return KeWaitForSingleObject(&driverMutex_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
    PKSPIN_LOCK DriverSpinLock() override { return &driverLock_; }

    std::shared_ptr<simdev::DeviceModel> model_;
    std::unique_ptr<StreamingEngine> engine_;
    AudioIsoStream* in_ = nullptr;
    AudioIsoStream* out_ = nullptr;
    KSPIN_LOCK driverLock_{};
    KMUTEX driverMutex_{};
    bool highSpeed_ = true;
    bool class20_ = true;
    bool failActivation_ = false;
    u32 bufferDepth_ = 10;
    AsioInstance* asio_ = nullptr;
    int activations_ = 0;
    int deactivations_ = 0;
    std::vector<std::pair<u32, u32>> notifications_;
};

// ---- Activation arithmetic ---------------------------------------------------

TEST_F(EngineFixture, ActivationArithmeticFollowsRateAndInterval) {
    struct Row {
        u32 rate, interval, min, max, perPeriod, capacity, nominal;
    };
    const Row rows[] = {
        {48000, 1, 4, 8, 8, 64, 6u << 20},       {48000, 8, 38, 58, 1, 58, 48u << 20},
        {44100, 1, 4, 7, 8, 56, 5780275},        {96000, 1, 9, 15, 8, 120, 12u << 20},
        {44100, 8, 35, 53, 1, 53, 46242201},
    };
    PlugProfile("quillon_q6_uac2_hs.json");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz, interval " << row.interval);
        engine_->DestroyStreamingObjects();
        in_ = AddStream(kIsoStreamIn, 0x82, row.interval, 400, 2);
        out_ = AddStream(kIsoStreamOut, 0x01, row.interval, 400, 2);
        ASSERT_EQ(engine_->ActivateStreaming(row.rate), 0u);
        EXPECT_EQ(engine_->state, kEngineActivated);
        EXPECT_EQ(engine_->minSamplesPerPacket, row.min);
        EXPECT_EQ(engine_->maxSamplesPerPacket, row.max);
        EXPECT_EQ(engine_->packetsPerPeriod, row.perPeriod);
        EXPECT_EQ(engine_->periodCapacity, row.capacity);
        EXPECT_EQ(engine_->nominalSamplesPerPacket, row.nominal);
        EXPECT_EQ(engine_->lowerFeedbackBound, row.min << 20);
        EXPECT_EQ(engine_->upperFeedbackBound, row.max << 20);
        // Default geometry: depth 10, maximum duration 1, safe mode.
        EXPECT_EQ(engine_->outGeometry[0], 1u);
        EXPECT_EQ(engine_->outGeometry[1], 18u);
        EXPECT_EQ(engine_->inGeometry[1], 36u);
        engine_->StopStreaming();
        EXPECT_EQ(engine_->state, kEngineInactive);
    }
}

TEST_F(EngineFixture, ActivationRefusesIntervalsAPeriodCannotHold) {
    struct Row {
        u32 inInterval, outInterval;
        XSTATUS expected;
    };
    const Row rows[] = {{16, 16, XSTATUS_INTERNAL_ERROR}, {1, 2, XSTATUS_INTERNAL_ERROR}, {2, 2, 0}, {8, 8, 0}};
    PlugProfile("quillon_q6_uac2_hs.json");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.inInterval << "/" << row.outInterval);
        engine_->DestroyStreamingObjects();
        AddStream(kIsoStreamIn, 0x82, row.inInterval, 400, 2);
        AddStream(kIsoStreamOut, 0x01, row.outInterval, 400, 2);
        EXPECT_EQ(engine_->ActivateStreaming(48000), row.expected);
        EXPECT_EQ(engine_->state, row.expected == 0 ? kEngineActivated : kEngineInactive);
        engine_->StopStreaming();
        EXPECT_EQ(PoolCount("IsoB"), 0u);
    }
    // Activation twice and at rate 0.
    EXPECT_EQ(engine_->ActivateStreaming(0), XSTATUS_INTERNAL_ERROR);
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    EXPECT_EQ(engine_->ActivateStreaming(48000), XSTATUS_INTERNAL_ERROR);
}

TEST_F(EngineFixture, RequestGeometryFollowsDepthAndMaximumDuration) {
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    engine_->maxRequestDuration = 8;
    bufferDepth_ = 4;
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    EXPECT_EQ(engine_->outGeometry[0], 4u);
    EXPECT_EQ(engine_->outGeometry[1], 4u);
    EXPECT_EQ(engine_->inGeometry[0], 4u);
    EXPECT_EQ(engine_->inGeometry[1], 16u);
    EXPECT_EQ(out_->packetsPerRequest, 32u);
    EXPECT_EQ(out_->framesPerRequest, 4u);
}

// With an ASIO instance bound, its buffer size gives the depth (the
// mapping's depth of the size at 48 kHz, 4 ms without an entry, size x 1000
// / rate in the predefined mode) and its safe-mode settings the extra OUT
// requests and the minimum the pump keeps pending, which always leaves two
// of the OUT stream's requests for a client's answer.
TEST_F(EngineFixture, RequestGeometryFollowsTheAsioInstance) {
    struct Row {
        const char* what;
        u32 mode, size, rate;
        u8 safe;
        u32 additional, minPending;
        u32 outMs, outRequests, inRequests, minPendingOut;
    };
    const Row rows[] = {
        {"defaults: 512 has depth 8", kAsioSizeMultiply, 512, 48000, 1, 0, 2, 1, 8 + 1 + 1 + 5, 30, 2},
        {"safe mode off", kAsioSizeMultiply, 512, 48000, 0, 0, 2, 1, 9, 18, 1},
        {"safe mode off ignores the extras", kAsioSizeMultiply, 512, 48000, 0, 7, 9, 1, 9, 18, 1},
        {"three additional buffers", kAsioSizeMultiply, 512, 48000, 1, 3, 2, 1, 9 + 3 + 5, 34, 2},
        {"five pending, no additional", kAsioSizeMultiply, 512, 48000, 1, 0, 5, 1, 9 + 4 + 5, 36, 5},
        {"five pending, one additional", kAsioSizeMultiply, 512, 48000, 1, 1, 5, 1, 9 + 1 + 5, 30, 5},
        {"more pending than OUT requests", kAsioSizeMultiply, 512, 48000, 1, 1, 40, 1, 15, 30, 13},
        {"as many pending as OUT requests", kAsioSizeMultiply, 64, 48000, 1, 1, 4, 1, 4, 16, 2},
        {"multiply 512 at 96 kHz: still 512's depth", kAsioSizeMultiply, 512, 96000, 1, 0, 2, 1, 15, 30, 2},
        {"constant 256 at 96 kHz looks up 128", kAsioSizeConstant, 256, 96000, 1, 0, 2, 1, 2 + 1 + 1 + 2, 12, 2},
        {"constant 200 at 96 kHz: no entry for 100", kAsioSizeConstant, 200, 96000, 1, 0, 2, 1, 4 + 1 + 1 + 3, 18, 2},
        {"constant 64 at 192 kHz: 16, one request span", kAsioSizeConstant, 64, 192000, 1, 0, 2, 1, 1 + 3, 16, 2},
        {"predefined 4096 at 48 kHz: 85 ms", kAsioSizePredefined, 0, 48000, 1, 0, 2, 1, 85 + 1 + 1 + 43, 260, 2},
    };
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    asio_ = AsioInstance::Create(nullptr, 0);
    ASSERT_NE(asio_, nullptr);
    ASSERT_EQ(asio_->mapping.SetDefault(), 0u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        asio_->bufferSizeMode = row.mode;
        asio_->multiplySize = row.size;
        asio_->constantSize = row.size;
        asio_->safeMode = row.safe;
        asio_->additionalSafeBuffers = row.additional;
        asio_->minOutBuffersPendingSafe = row.minPending;
        ASSERT_EQ(engine_->ActivateStreaming(row.rate), 0u);
        EXPECT_EQ(engine_->outGeometry[0], row.outMs);
        EXPECT_EQ(engine_->outGeometry[1], row.outRequests);
        EXPECT_EQ(engine_->inGeometry[0], row.outMs);
        EXPECT_EQ(engine_->inGeometry[1], row.inRequests);
        EXPECT_EQ(engine_->minPendingOut, row.minPendingOut);
        engine_->StopStreaming();
    }
    asio_->Destroy();
    asio_ = nullptr;
}

// Depth and maximum duration come from the registry: the geometry is worked
// out in 64 bits, and a request its URB cannot carry (more than 1024
// packets) or a request count beyond 32 bits is refused with nothing
// allocated.
TEST_F(EngineFixture, RequestGeometryAtItsLimitsFitsOneUrbOrIsRefused) {
    struct Row {
        u32 maxDuration, depth, interval;
        XSTATUS expected;
        u32 packets, outRequests;
    };
    const Row rows[] = {
        {128, 128, 1, 0, 1024, 4},                            // 128 ms of 8 packets each
        {129, 129, 1, XSTATUS_INVALID_CONFIGURATION, 0, 0},   // 1032 packets
        {1024, 1024, 8, 0, 1024, 4},                          // one packet per ms
        {1025, 1025, 8, XSTATUS_INVALID_CONFIGURATION, 0, 0},
        {1u << 28, 1u << 28, 1, XSTATUS_INVALID_CONFIGURATION, 0, 0},  // 2^31 packets
        {0xFFFFFFFF, 0xFFFFFFFF, 8, XSTATUS_INVALID_CONFIGURATION, 0, 0},
        {1, 0xFFFFFFFF, 1, XSTATUS_INVALID_CONFIGURATION, 0, 0},       // 6442450945 IN requests
        {0, 0, 1, 0, 8, 4},                                   // both taken as 1
    };
    PlugProfile("quillon_q6_uac2_hs.json");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "duration " << row.maxDuration << ", depth " << row.depth << ", interval "
                                        << row.interval);
        engine_->DestroyStreamingObjects();
        in_ = AddStream(kIsoStreamIn, 0x82, row.interval, 100, 2);
        out_ = AddStream(kIsoStreamOut, 0x01, row.interval, 100, 2);
        engine_->maxRequestDuration = row.maxDuration;
        bufferDepth_ = row.depth;
        EXPECT_EQ(engine_->ActivateStreaming(48000), row.expected);
        if (row.expected == 0) {
            EXPECT_EQ(out_->packetsPerRequest, row.packets);
            EXPECT_EQ(out_->requestCount, row.outRequests);
            EXPECT_EQ(in_->requestCount, 4 * row.outRequests);
        } else {
            EXPECT_EQ(engine_->state, kEngineInactive);
            EXPECT_EQ(PoolCount("IsoB"), 0u);
        }
        engine_->StopStreaming();
        EXPECT_EQ(PoolCount("IsoB"), 0u);
    }
}

// ---- Preparation geometry --------------------------------------------------------

TEST_F(EngineFixture, PrepareGeometryPerStreamKind) {
    struct Row {
        u32 type, interval, bytes, ms;
        NTSTATUS status;
        u32 packets, frames;
    };
    const Row rows[] = {
        {kIsoStreamOut, 1, 100, 1, STATUS_SUCCESS, 8, 1},
        {kIsoStreamOut, 8, 200, 1, STATUS_SUCCESS, 1, 1},
        {kIsoStreamFeedback, 1, 4, 1, STATUS_SUCCESS, 128, 16},
        {kIsoStreamFeedback, 4, 4, 1, STATUS_SUCCESS, 32, 16},
        {kIsoStreamOut, 1, 3, 1, static_cast<NTSTATUS>(XSTATUS_INVALID_DEVICE_CONFIG), 0, 0},
        {kIsoStreamOut, 16, 200, 1, static_cast<NTSTATUS>(XSTATUS_NOT_SUPPORTED), 0, 0},
        {kIsoStreamOut, 0, 200, 1, static_cast<NTSTATUS>(XSTATUS_INVALID_DEVICE_CONFIG), 0, 0},
    };
    PlugProfile("quillon_q6_uac2_hs.json");
    engine_->maxSamplesPerPacket = 8;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << row.type << " interval " << row.interval);
        AudioIsoStream* s = AddStream(row.type, row.type == kIsoStreamFeedback ? 0x81 : 0x01, row.interval, row.bytes, 2);
        s->msPerRequest = row.ms;
        s->requestCount = 2;
        EXPECT_EQ(s->Prepare(), row.status);
        if (row.status == STATUS_SUCCESS) {
            EXPECT_EQ(s->packetsPerRequest, row.packets);
            EXPECT_EQ(s->framesPerRequest, row.frames);
            EXPECT_EQ(s->pool.RequestCount(), 2);
            auto* r = static_cast<UsbIsoRequest*>(s->pool.Get());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->urbSize, IsoUrbBytes(row.packets));
            EXPECT_EQ(r->dataSize, row.packets * row.bytes);
            r->ReturnToPool();
            // A second preparation of a prepared stream is refused.
            EXPECT_EQ(s->Prepare(), static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR));
        }
        s->Release();
        engine_->DestroyStreamingObjects();
    }
}

// ---- Receive detector and packet accounting ---------------------------------------

TEST_F(EngineFixture, ReceiveDetectorNeedsARunAndFallsBackAfterFourEmptyPackets) {
    struct Row {
        u32 interval;
        u32 nonEmptyToReceive;  // run limit + 2
    };
    const Row rows[] = {{1, 34}, {8, 6}};
    PlugProfile("quillon_q6_uac2_hs.json");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.interval);
        engine_->DestroyStreamingObjects();
        auto* s = static_cast<IsoInStream*>(AddStream(kIsoStreamIn, 0x82, row.interval, 400, 2));
        s->maxSamplesPerPacket = 8;
        s->frameSize = 4;
        s->receiveState = 1;
        s->nonEmptyRun = s->emptyRun = 0;
        s->runLimit = (8000 / row.interval * 4) / 1000;
        for (u32 i = 0; i + 1 < row.nonEmptyToReceive; ++i) s->AccountPacket(24);
        EXPECT_EQ(s->receiveState, 1u);
        s->AccountPacket(24);
        EXPECT_EQ(s->receiveState, 2u);
        // Three empty packets keep receiving, the fourth drops to waiting.
        for (int i = 0; i < 3; ++i) s->AccountPacket(0);
        EXPECT_EQ(s->receiveState, 2u);
        s->AccountPacket(0);
        EXPECT_EQ(s->receiveState, 1u);
        EXPECT_EQ(s->stats.emptyPackets, 4u);
    }
}

TEST_F(EngineFixture, CapturePacketLengthsAreCountedAndClamped) {
    PlugProfile("quillon_q6_uac2_hs.json");
    auto* s = static_cast<IsoInStream*>(AddStream(kIsoStreamIn, 0x82, 1, 400, 3));
    s->frameSize = 6;
    s->maxSamplesPerPacket = 8;
    s->runLimit = 32;
    s->receiveState = 1;
    struct Row {
        u32 length, samples, wrong, oversized;
    };
    const Row rows[] = {{97, 16, 1, 1}, {36, 6, 1, 1}, {60, 8, 1, 2}, {0, 0, 1, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        EXPECT_EQ(s->AccountPacket(row.length), std::min(row.samples, 8u));
        EXPECT_EQ(s->stats.wrongLengthPackets, row.wrong);
        EXPECT_EQ(s->stats.oversizedPackets, row.oversized);
    }
    EXPECT_EQ(s->fewestSamples, 6);
    EXPECT_EQ(s->mostSamples, 16);
}

// ---- Explicit feedback ----------------------------------------------------------------

TEST_F(EngineFixture, FeedbackIsDecodedByItsLengthAndWindowChecked) {
    struct Row {
        bool class20, highSpeed;
        u32 outInterval;
        std::vector<u8> packet;
        u32 expectedQ20;  // 0: rejected or ignored
        u32 outOfBounds, wrongLength;
    };
    const u32 nominal48Hs = 6u << 20;
    const std::vector<Row> rows = {
        {true, true, 1, {0x00, 0x00, 0x06, 0x00}, 6u << 20, 0, 0},
        {true, true, 1, {0x00, 0x80, 0x06, 0x00}, (6u << 20) + (1u << 19), 0, 0},
        {true, true, 1, {0x00, 0x80, 0x03, 0x00}, 0, 1, 0},            // 3.5 samples
        {true, true, 1, {0x00, 0x00, 0x06, 0x10}, 0, 1, 0},            // high bits: no wrap into the window
        {true, true, 1, {0x00, 0x00, 0x06}, 0, 0, 1},                  // 3 bytes from class 2.0
        {true, true, 2, {0x00, 0x00, 0x06, 0x00}, 12u << 20, 0, 0},    // per microframe, 2 per packet
        {false, false, 8, {0x00, 0x00, 0x0C}, 48u << 20, 0, 0},        // 10.14 per frame
        {true, false, 8, {0x00, 0x00, 0x30, 0x00}, 48u << 20, 0, 0},   // 16.16 per frame at full speed
        {false, false, 8, {0x00, 0x00, 0x0C, 0x00}, 0, 0, 1},          // 4 bytes from class 1.0
    };
    PlugProfile("quillon_q6_uac2_hs.json");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row with " << row.packet.size() << " bytes, interval " << row.outInterval);
        engine_->DestroyStreamingObjects();
        highSpeed_ = row.highSpeed;
        class20_ = row.class20;
        engine_->outStream = AddStream(kIsoStreamOut, 0x01, row.outInterval, 400, 2);
        auto* fb = static_cast<IsoFeedbackStream*>(AddStream(kIsoStreamFeedback, 0x81, 4, 4, 0));
        const u32 perPacket = row.outInterval == 8 ? 48 : 6 * row.outInterval;
        engine_->nominalSamplesPerPacket = engine_->samplesPerPacket = perPacket << 20;
        engine_->lowerFeedbackBound = (perPacket * 8 / 10) << 20;
        engine_->upperFeedbackBound = ((perPacket * 12 + 9) / 10) << 20;
        engine_->feedbackOutOfBounds = 0;
        engine_->ResetFeedbackFigures();
        fb->DecodeFeedback(row.packet.data(), static_cast<u32>(row.packet.size()));
        EXPECT_EQ(engine_->samplesPerPacket, row.expectedQ20 != 0 ? row.expectedQ20 : perPacket << 20);
        EXPECT_EQ(engine_->feedbackOutOfBounds, row.outOfBounds);
        EXPECT_EQ(fb->stats.wrongLengthPackets, row.wrongLength);
        engine_->outStream = nullptr;
    }
    (void)nominal48Hs;
}

TEST_F(EngineFixture, FeedbackStatisticsKeepExtremesAndReset) {
    PlugProfile("quillon_q6_uac2_hs.json");
    engine_->outStream = AddStream(kIsoStreamOut, 0x01, 1, 400, 2);
    auto* fb = static_cast<IsoFeedbackStream*>(AddStream(kIsoStreamFeedback, 0x81, 4, 4, 0));
    engine_->samplesPerPacket = 6u << 20;
    engine_->lowerFeedbackBound = 4u << 20;
    engine_->upperFeedbackBound = 8u << 20;
    const u8 a[] = {0x00, 0x00, 0x06, 0x00}, b[] = {0x00, 0x80, 0x06, 0x00}, bad[] = {0x00, 0x80, 0x03, 0x00};
    fb->DecodeFeedback(a, 4);
    fb->DecodeFeedback(b, 4);
    fb->DecodeFeedback(bad, 4);
    i32 figures[7];
    engine_->FillFeedbackStatistics(figures, true);
    EXPECT_EQ(figures[0], 1);
    EXPECT_EQ(figures[1], 0x00038000);
    EXPECT_EQ(figures[2], 0x00038000);
    EXPECT_EQ(figures[3], 0x00068000);
    EXPECT_EQ(figures[4], 0x00060000);
    EXPECT_EQ(figures[5], 0x00068000);
    EXPECT_EQ(figures[6], 0x00068000);
    engine_->FillFeedbackStatistics(figures, false);
    EXPECT_EQ(figures[0], 0);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(figures[i], -1) << i;
    engine_->outStream = nullptr;
}

// ---- Q.20 packet sizes --------------------------------------------------------------------

TEST_F(EngineFixture, MadeUpPacketsFollowTheQ20Value) {
    struct Row {
        u32 rate, packetsPerSecond, smallest, largest;
    };
    const Row rows[] = {{44100, 8000, 5, 6}, {44100, 1000, 44, 45}, {48000, 8000, 6, 6}};
    PlugProfile("quillon_q6_uac2_hs.json");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        engine_->samplesPerPacket = static_cast<u32>((static_cast<u64>(row.rate) << 20) / row.packetsPerSecond);
        engine_->fractionAccumulator = 0;
        u64 total = 0;
        u32 lo = ~0u, hi = 0;
        for (u32 i = 0; i < row.packetsPerSecond; ++i) {
            const u32 n = engine_->NextPacketSamples();
            total += n;
            lo = std::min(lo, n);
            hi = std::max(hi, n);
        }
        EXPECT_LE(row.rate - total, 1u);
        EXPECT_EQ(lo, row.smallest);
        EXPECT_EQ(hi, row.largest);
    }
}

// ---- Frame numbers -----------------------------------------------------------------------

TEST(FrameDelta, ComparesAcrossTheWrap) {
    EXPECT_GT(FrameDelta(5u, 0xFFFFFFF0u), 0);
    EXPECT_LT(FrameDelta(0xFFFFFFF0u, 5u), 0);
    EXPECT_EQ(FrameDelta(1007u, 1007u), 0);
}

// ---- Engine state machine -------------------------------------------------------------------

TEST_F(EngineFixture, UsersStartAndIdleStopTheStreams) {
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    EXPECT_EQ(engine_->state, kEngineActivated);
    LockDriver();
    engine_->AddKsUser();
    UnlockDriver();
    EXPECT_EQ(engine_->state, kEngineRunning);
    EXPECT_EQ(engine_->WaitUntilRunning(), 0u);
    notifications_.clear();
    LockDriver();
    engine_->RemoveKsUser();
    UnlockDriver();
    EXPECT_EQ(engine_->state, kEngineIdleStopPending);
    simk::AdvanceMs(1000);
    LockDriver();
    engine_->AddKsUser();
    UnlockDriver();
    EXPECT_EQ(engine_->state, kEngineRunning);
    // Only the user notifications: 2 <-> 3 sends no state notification.
    for (auto& n : notifications_) EXPECT_EQ(n.first, kNotifyCategoryUsers);
    notifications_.clear();
    LockDriver();
    engine_->RemoveKsUser();
    UnlockDriver();
    simk::AdvanceMs(3100);
    EXPECT_EQ(engine_->state, kEngineActivated);
    int stateNotifications = 0;
    for (auto& n : notifications_) stateNotifications += n.first == kNotifyCategoryStreaming ? 1 : 0;
    EXPECT_EQ(stateNotifications, 1);
    EXPECT_EQ(engine_->monitor.state, kMonitorStopped);
    EXPECT_EQ(in_->pool.Outstanding(), 0);
    EXPECT_EQ(out_->pool.Outstanding(), 0);
}

TEST_F(EngineFixture, StopUnderTheMutexEndsAnIdleStopWaitingForIt) {
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    LockDriver();
    engine_->AddKsUser();
    engine_->RemoveKsUser();
    ASSERT_EQ(engine_->state, kEngineIdleStopPending);
    // The idle stop expires while this thread holds the driver mutex: its
    // callback waits for the mutex, and the stop below waits for the
    // callback.
    simk::AdvanceMs(3200);
    EXPECT_EQ(engine_->state, kEngineIdleStopPending);
    engine_->StopStreaming();
    UnlockDriver();
    EXPECT_EQ(engine_->state, kEngineInactive);
    simk::AdvanceMs(100);
    EXPECT_EQ(engine_->state, kEngineInactive);
}

TEST_F(EngineFixture, AlwaysOnModeAndFailedStartIgnoreUsers) {
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    engine_->SetStreamingMode(2);
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    EXPECT_EQ(engine_->state, kEngineRunning);
    engine_->StopStreaming();
    EXPECT_EQ(engine_->state, kEngineInactive);
    failActivation_ = true;
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    EXPECT_EQ(engine_->state, kEngineStartFailed);
    engine_->AddKsUser();
    engine_->RemoveKsUser();
    EXPECT_EQ(engine_->state, kEngineStartFailed);
    EXPECT_EQ(activations_, 2);
}

// Streams whose start ran out of its budget (the device sent no data)
// while a user still needs them stay down on their own, even once the
// device sends data; the next kernel-streaming user, whether the engine
// runs or waits for its idle stop, starts them again and the monitor
// reaches its running phase.
TEST_F(EngineFixture, AUserAfterAStartThatRanOutOfBudgetStartsTheStreamsAgain) {
    for (bool idleStopPending : {false, true}) {
        SCOPED_TRACE(idleStopPending ? "idle stop pending" : "running");
        TearDown();
        SetUp();
        PlugProfile("quillon_q6_uac2_hs.json");
        model_->SetStartupEmpty(-1);
        AddHsDuplexStreams();
        ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
        LockDriver();
        engine_->AddKsUser();
        UnlockDriver();
        simk::AdvanceMs(2500);
        ASSERT_EQ(engine_->monitor.state, kMonitorFailed);
        ASSERT_EQ(engine_->state, kEngineRunning);
        if (idleStopPending) {
            LockDriver();
            engine_->RemoveKsUser();
            UnlockDriver();
            ASSERT_EQ(engine_->state, kEngineIdleStopPending);
        }
        model_->SetStartupEmpty(0);
        simk::AdvanceMs(100);
        ASSERT_EQ(engine_->monitor.state, kMonitorFailed);
        LockDriver();
        engine_->AddKsUser();
        UnlockDriver();
        EXPECT_EQ(engine_->state, kEngineRunning);
        simk::AdvanceMs(500);
        EXPECT_EQ(engine_->monitor.state, kMonitorRunning);
        EXPECT_EQ(engine_->WaitUntilRunning(), 0u);
        EXPECT_GT(engine_->pumpPeriods, 0u);
    }
}

// ---- Start monitor ------------------------------------------------------------------------------

TEST_F(EngineFixture, StreamsAttachOnTheCommonFrame) {
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    engine_->SetStreamingMode(2);
    const u32 startFrame = engine_->GetCurrentFrameNumber();
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    // The first request starts on a request boundary at least 15 frames on.
    EXPECT_GE(FrameDelta(in_->nextStartFrame, startFrame), 15 + 36);
    simk::AdvanceMs(300);
    ASSERT_EQ(engine_->monitor.state, kMonitorRunning);
    EXPECT_EQ(in_->targetFrame, out_->targetFrame);
    EXPECT_TRUE(in_->attached != 0 && out_->attached != 0);
    EXPECT_GT(engine_->pumpPeriods, 0u);
}

// A device with a data stream on one side only: the other side (empty, or
// only the feedback stream) has no frame to offer, so the common frame is
// that of the data stream wherever the frame counter stands, across its
// wrap included, and the pump runs from a few requests after the start on.
TEST_F(EngineFixture, OneSidedDevicesAttachWhereverTheFrameCounterStands) {
    struct Row {
        const char* name;
        bool in;
        ULONG startFrame;
    } rows[] = {
        {"OUT with feedback", false, 0x10000000u}, {"OUT with feedback", false, 0x90000000u},
        {"OUT with feedback", false, 0xFFFFFF00u}, {"IN only", true, 0x10000000u},
        {"IN only", true, 0x90000000u},            {"IN only", true, 0xFFFFFF00u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.name << " from frame 0x" << std::hex << row.startFrame);
        TearDown();
        SetUp();
        PlugProfile("quillon_q6_uac2_hs.json", 0, row.startFrame);
        AudioIsoStream* data = nullptr;
        if (row.in) {
            data = in_ = AddStream(kIsoStreamIn, 0x82, 1, 100, 2);
        } else {
            data = out_ = AddStream(kIsoStreamOut, 0x01, 1, 100, 2);
            AddStream(kIsoStreamFeedback, 0x81, 8, 4, 0);
        }
        engine_->SetStreamingMode(2);
        ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
        simk::AdvanceMs(500);
        ASSERT_EQ(engine_->monitor.state, kMonitorRunning);
        EXPECT_NE(data->attached, 0);
        EXPECT_LT(FrameDelta(data->targetFrame, row.startFrame), 100) << "a few requests after the start";
        EXPECT_GT(engine_->pumpPeriods, 400u);
    }
}

// The common frame lies four requests after the later of the two sides'
// last completed requests. Each row holds one side's completions back
// before the other's, so that side's last request is the earlier one; the
// monitor's check waits (its DPC held) until both stand still.
TEST_F(EngineFixture, TheCommonFrameFollowsTheSideThatCompletedLater) {
    struct Row {
        const char* name;
        u8 first, second;  // halted in this order
    } rows[] = {{"IN behind", 0x82, 0x01}, {"OUT behind", 0x01, 0x82}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        PlugProfile("quillon_q6_uac2_hs.json");
        AddHsDuplexStreams();
        engine_->SetStreamingMode(2);
        ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
        for (int ms = 0; ms < 500 && engine_->monitor.state != kMonitorWaitingOut; ++ms) simk::AdvanceMs(1);
        ASSERT_EQ(engine_->monitor.state, kMonitorWaitingOut);
        simk::HoldDpc(&engine_->monitor.dpc, true);
        for (int ms = 0; ms < 100 && !out_->IsReady(); ++ms) simk::AdvanceMs(1);
        ASSERT_TRUE(out_->IsReady());
        port->HaltCompletions(row.first);
        simk::AdvanceMs(5);
        port->HaltCompletions(row.second);
        simk::AdvanceMs(1);
        ASSERT_EQ(engine_->monitor.state, kMonitorWaitingOut);
        const AudioIsoStream* behind = row.first == 0x82 ? in_ : out_;
        const AudioIsoStream* ahead = row.first == 0x82 ? out_ : in_;
        ASSERT_GE(FrameDelta(ahead->lastCompletedFrame, behind->lastCompletedFrame), 4);
        simk::HoldDpc(&engine_->monitor.dpc, false);
        simk::RunUntilIdle();
        ASSERT_EQ(engine_->monitor.state, kMonitorRunning);
        EXPECT_EQ(in_->targetFrame, ahead->lastCompletedFrame + 4 * in_->framesPerRequest);
        EXPECT_EQ(out_->targetFrame, in_->targetFrame);
        port->ResumeCompletions(0x82);
        port->ResumeCompletions(0x01);
    }
}

TEST_F(EngineFixture, TimerRunAfterStopDoesNotRearm) {
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    engine_->SetStreamingMode(2);
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    simk::AdvanceMs(5);
    engine_->monitor.Stop();
    // The DPC that was already queued when the timer was cancelled.
    engine_->monitor.OnTimer();
    EXPECT_EQ(engine_->monitor.armed, 0);
    EXPECT_EQ(engine_->monitor.state, kMonitorStopped);
    simk::AdvanceMs(100);
    EXPECT_EQ(engine_->monitor.state, kMonitorStopped);
}

TEST_F(EngineFixture, PumpDoesNothingOnAStoppedEngine) {
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    KIRQL irql;
    KeAcquireSpinLock(&driverLock_, &irql);
    engine_->ProcessStreamingCycle();
    KeReleaseSpinLock(&driverLock_, irql);
    EXPECT_EQ(engine_->pumpPeriods, 0u);
    EXPECT_EQ(engine_->period.packetCount, 0u);
}

// ---- Long runs -------------------------------------------------------------------------------------

TEST_F(EngineFixture, AlwaysOnHighSpeedDuplexRunsForMinutes) {
    ASSERT_NO_FATAL_FAILURE(RunHsDuplex());
    const u32 periodsBefore = engine_->pumpPeriods;
    const auto inBefore = model_->Statistics(0x82);
    const auto outBefore = model_->Statistics(0x01);
    constexpr int kSeconds = 120;
    simk::AdvanceMs(kSeconds * 1000);
    const u32 periods = engine_->pumpPeriods - periodsBefore;
    EXPECT_NEAR(periods, kSeconds * 1000u, 5u);
    const auto inAfter = model_->Statistics(0x82);
    const auto outAfter = model_->Statistics(0x01);
    // OUT sizes repeat the IN sizes: the device receives what it sent.
    const u64 inFrames = inAfter.sampleFrames - inBefore.sampleFrames;
    const u64 outFrames = outAfter.sampleFrames - outBefore.sampleFrames;
    EXPECT_NEAR(static_cast<double>(inFrames), kSeconds * 48000.0, 200.0);
    EXPECT_NEAR(static_cast<double>(outFrames), static_cast<double>(inFrames), 64.0 * 40);
    EXPECT_EQ(outAfter.wrongLengthPackets, 0u);
    EXPECT_EQ(in_->stats.lateRequests, 0u);
    EXPECT_EQ(out_->stats.lateRequests, 0u);
    EXPECT_EQ(in_->runState, kRunStateRunning);
    engine_->StopStreaming();
    EXPECT_EQ(in_->pool.Outstanding(), 0);
    EXPECT_EQ(out_->pool.Outstanding(), 0);
}

TEST_F(EngineFixture, StreamingContinuesAcrossTheFrameCounterWrap) {
    // The 32-bit frame counter wraps 1.5 s after the start.
    ASSERT_NO_FATAL_FAILURE(RunHsDuplex(150000, 0xFFFFFFFFu - 1500u));
    const u32 periods = engine_->pumpPeriods;
    const auto inBefore = model_->Statistics(0x82);
    const auto outBefore = model_->Statistics(0x01);
    simk::AdvanceMs(3000);
    EXPECT_LT(engine_->GetCurrentFrameNumber(), 3000u);  // wrapped
    EXPECT_NEAR(engine_->pumpPeriods - periods, 3000u, 2u);
    EXPECT_EQ(in_->stats.lateRequests, 0u);
    EXPECT_EQ(out_->stats.lateRequests, 0u);
    EXPECT_EQ(in_->stats.failedRequests, 0u);
    EXPECT_EQ(out_->stats.failedRequests, 0u);
    EXPECT_EQ(engine_->monitor.state, kMonitorRunning);
    const u64 inFrames = model_->Statistics(0x82).sampleFrames - inBefore.sampleFrames;
    const u64 outFrames = model_->Statistics(0x01).sampleFrames - outBefore.sampleFrames;
    EXPECT_NEAR(static_cast<double>(outFrames), static_cast<double>(inFrames), 64.0 * 40);
}

TEST_F(EngineFixture, StreamStatisticsEntriesCarryTheCountersAndResetThem) {
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    engine_->SetStreamingMode(2);
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    simk::AdvanceMs(500);
    StreamStatisticsList list{};
    KIRQL irql;
    KeAcquireSpinLock(&driverLock_, &irql);
    in_->FillStatistics(&list, nullptr, true);
    out_->FillStatistics(&list, nullptr, false);
    KeReleaseSpinLock(&driverLock_, irql);
    ASSERT_EQ(list.count, 2u);
    const StreamStatisticsEntry& in = list.entries[0];
    const StreamStatisticsEntry& out = list.entries[1];
    EXPECT_EQ(std::u16string(in.name), u"IN");
    EXPECT_EQ(std::u16string(out.name), u"OUT");
    EXPECT_EQ(in.input, 1u);
    EXPECT_EQ(in.endpointAddress, 0x82u);
    EXPECT_EQ(in.requestCount, 36u);
    EXPECT_EQ(out.requestCount, 18u);
    EXPECT_EQ(in.packetsPerRequest, 8u);
    EXPECT_EQ(in.receiveState, 2u);
    EXPECT_EQ(in.fewestSamples, 6);
    EXPECT_EQ(in.mostSamples, 6);
    EXPECT_GT(in.nonEmptyPackets, 3000u);
    EXPECT_EQ(in.sampleFormatCode, 16u);
    for (i32 r : in.reserved) EXPECT_EQ(r, -1);
    // The IN entry was filled with the reset flag: its counters start again.
    EXPECT_EQ(in_->stats.nonEmptyPackets, 0u);
    EXPECT_NE(out_->stats.nonEmptyPackets, 0u);
}

TEST_F(EngineFixture, SurpriseRemovalMidStreamReturnsEveryRequest) {
    ASSERT_NO_FATAL_FAILURE(RunHsDuplex());
    hc->Disconnect(*port);
    simk::AdvanceMs(1000);
    LockDriver();
    engine_->StopStreaming();
    UnlockDriver();
    EXPECT_EQ(engine_->state, kEngineInactive);
    EXPECT_EQ(in_->pool.Outstanding(), 0);
    EXPECT_EQ(out_->pool.Outstanding(), 0);
    EXPECT_LE(engine_->watchdogRestartCount, 0);
}

// ---- Explicit feedback drives an OUT-only stream ------------------------------------------

TEST_F(EngineFixture, OutOnlySizesFollowTheDevicesFeedback) {
    // The device clock runs 400 ppm fast: only the feedback can tell.
    PlugProfile("quillon_q6_uac2_hs.json", 400000);
    out_ = AddStream(kIsoStreamOut, 0x01, 1, 100, 2);
    auto* fb = AddStream(kIsoStreamFeedback, 0x81, 8, 4, 0);
    engine_->SetStreamingMode(2);
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    simk::AdvanceMs(500);
    ASSERT_EQ(engine_->monitor.state, kMonitorRunning);
    EXPECT_NE(fb->attached, 0);
    const auto before = model_->Statistics(0x01);
    constexpr int kSeconds = 30;
    simk::AdvanceMs(kSeconds * 1000);
    const auto after = model_->Statistics(0x01);
    const double frames = static_cast<double>(after.sampleFrames - before.sampleFrames);
    EXPECT_NEAR(frames, kSeconds * 48000.0 * 1.0004, 60.0);
    EXPECT_GT(frames, kSeconds * 48000.0 + 400);
    EXPECT_EQ(engine_->feedbackOutOfBounds, 0u);
    EXPECT_GT(engine_->highestFeedback, 0x00060000);
}

// ---- Error accounting ----------------------------------------------------------------------------

TEST_F(EngineFixture, StreamFailsOnTheFirstErrorPastTwiceItsRequests) {
    struct Row {
        u32 failures;
        u32 runState;
    };
    // 18 OUT requests: the limit is 36 consecutive errors.
    const Row rows[] = {{36, kRunStateRunning}, {37, kRunStateFailed}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failures);
        TearDown();
        SetUp();
        PlugProfile("quillon_q6_uac2_hs.json");
        out_ = AddStream(kIsoStreamOut, 0x01, 1, 100, 2);
        // The failed stream stays failed: no watchdog restart here.
        engine_->watchdogRestartEnabled = 0;
        engine_->SetStreamingMode(2);
        ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
        port->InjectUrbFailure(URB_FUNCTION_ISOCH_TRANSFER, USBD_STATUS_XACT_ERROR, row.failures);
        simk::AdvanceMs(200);
        EXPECT_EQ(out_->runState, row.runState) << out_->errorCount << " errors, good " << out_->goodCompletions;
        EXPECT_EQ(out_->stats.failedRequests, row.failures);
        EXPECT_EQ(out_->stats.lastFailedUsbdStatus, static_cast<u32>(USBD_STATUS_XACT_ERROR));
    }
}

// The stop cancels the requests on the bus: they come back cancelled, which
// is no failure of the stream.
TEST_F(EngineFixture, RequestsCancelledByTheStopAreNoFailures) {
    ASSERT_NO_FATAL_FAILURE(RunHsDuplex());
    ASSERT_GT(port->PendingTransfers(0x82) + port->PendingTransfers(0x01), 0u);
    engine_->StopStreaming();
    for (const AudioIsoStream* s : {in_, out_}) {
        SCOPED_TRACE(s->endpoint.endpointAddress);
        EXPECT_EQ(s->stats.failedRequests, 0u);
        EXPECT_EQ(s->stats.lastFailedKernelStatus, 0u);
        EXPECT_EQ(s->stats.lastFailedUsbdStatus, 0u);
        EXPECT_EQ(s->stats.failedPackets, 0u);
    }
}

// One OUT completion of an OUT-only device comes late: the requests
// behind it come back with it, and the pump refills them for the frames
// after the last one on the bus. Held back 18 frames, the first of them
// starts in the very frame the bus is in: still on time, the bus plays it.
// Each frame more makes one more request late: it goes back to be filled
// again, and the device sees a gap of exactly its frames.
TEST_F(EngineFixture, AnOutRequestIsLateOnlyOnceItsFrameHasPassed) {
    struct Row {
        u32 delayFrames;
        u32 late;
    } rows[] = {{17, 0}, {18, 0}, {19, 1}, {20, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.delayFrames);
        TearDown();
        SetUp();
        PlugProfile("quillon_q6_uac2_hs.json");
        out_ = AddStream(kIsoStreamOut, 0x01, 1, 100, 2);
        AddStream(kIsoStreamFeedback, 0x81, 8, 4, 0);
        engine_->SetStreamingMode(2);
        ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
        simk::AdvanceMs(500);
        ASSERT_EQ(engine_->monitor.state, kMonitorRunning);
        const simdev::IsoStatistics before = model_->Statistics(0x01);
        port->ScriptCompletions(0x01, {usbsim::CompletionPlan::After(row.delayFrames)});
        simk::AdvanceMs(200);
        EXPECT_EQ(out_->stats.lateRequests, row.late);
        EXPECT_EQ(model_->Statistics(0x01).gapIntervals - before.gapIntervals, row.late * 8u);
        EXPECT_EQ(out_->stats.failedRequests, 0u);
    }
}

// ---- Progress check and watchdog ------------------------------------------------------------------

TEST_F(EngineFixture, HaltedCompletionsStallAndTheWatchdogRestartsOnce) {
    ASSERT_NO_FATAL_FAILURE(RunHsDuplex());
    ASSERT_EQ(activations_, 1);
    // The next IN transfers are held by the stack: no completion reaches
    // the stream until the restart aborts them.
    port->ScriptCompletions(0x82, std::vector<usbsim::CompletionPlan>(36, usbsim::CompletionPlan::Never()));
    simk::AdvanceMs(150);
    EXPECT_EQ(deactivations_, 0);
    simk::AdvanceMs(600);
    EXPECT_GE(in_->stats.stalls, 1u);
    EXPECT_EQ(deactivations_, 1);
    EXPECT_EQ(activations_, 2);
    simk::AdvanceMs(500);
    EXPECT_EQ(engine_->monitor.state, kMonitorRunning);
    // A start that reached the running phase clears the restart count.
    EXPECT_EQ(engine_->watchdogRestartCount, 0);
    EXPECT_EQ(engine_->state, kEngineRunning);
}

TEST_F(EngineFixture, NoWatchdogRestartOnceTheDeviceIsGone) {
    ASSERT_NO_FATAL_FAILURE(RunHsDuplex());
    hc->Disconnect(*port);
    simk::AdvanceMs(1000);
    EXPECT_EQ(deactivations_, 0);
    EXPECT_EQ(activations_, 1);
    EXPECT_EQ(engine_->watchdogRestartCount, 0);
}

// A device whose streams stay halted never gets a start through to the
// running phase, so every restart asked for counts: three restarts, then
// none however often the monitor asks.
TEST_F(EngineFixture, ADeviceThatStaysHaltedIsRestartedThreeTimesThenNever) {
    ASSERT_NO_FATAL_FAILURE(RunHsDuplex());
    port->HaltCompletions(0x82);
    port->HaltCompletions(0x01);
    for (int request = 1; request <= 5; ++request) {
        SCOPED_TRACE(request);
        engine_->QueueWatchdog();
        simk::AdvanceMs(50);
        EXPECT_EQ(deactivations_, std::min(request, 3));
        EXPECT_EQ(activations_, 1 + std::min(request, 3));
        EXPECT_EQ(engine_->monitor.state, kMonitorWaitingIn);
    }
    EXPECT_EQ(engine_->watchdogRestartCount, 3);
    EXPECT_EQ(engine_->state, kEngineRunning);
}

// The watchdog's work item runs while this thread holds the driver mutex
// and waits for it; meanwhile streaming is no longer required and the
// streams stop. A stop under the mutex then drops the restart and returns
// only once the work item has given up.
TEST_F(EngineFixture, StopUnderTheMutexWaitsForAWatchdogWaitingForIt) {
    ASSERT_NO_FATAL_FAILURE(RunHsDuplex());
    LockDriver();
    port->HaltCompletions(0x82);
    simk::AdvanceMs(300);
    ASSERT_FALSE(engine_->watchdogWork.IsIdle()) << "the restart waits for the mutex";
    engine_->idleStopDelay = 0;
    engine_->SetStreamingMode(0);
    ASSERT_EQ(engine_->state, kEngineActivated);
    ASSERT_FALSE(engine_->watchdogWork.IsIdle());
    engine_->StopStreaming();
    EXPECT_TRUE(engine_->watchdogWork.IsIdle());
    UnlockDriver();
    EXPECT_EQ(engine_->state, kEngineInactive);
    simk::AdvanceMs(100);
    EXPECT_EQ(engine_->state, kEngineInactive);
    EXPECT_EQ(deactivations_, 1) << "no restart";
    EXPECT_EQ(activations_, 1);
}

// ---- The plug-in through the pump ----------------------------------------------------------------

TEST_F(EngineFixture, PluginCallsFollowTheEngineAndStopAtDestroyProcessor) {
    using Op = contract_fakes::FakeDspPlugin::Op;
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    contract_fakes::FakeDspPlugin plugin(nullptr);
    // A binding with the fake as its bound instance, as the device's start
    // leaves it.
    DspPluginBinding binding;
    binding.activePlugin = &plugin;
    binding.boundInstance = &plugin;
    binding.bound = true;
    engine_->plugin = &binding;
    engine_->SetStreamingMode(2);
    ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
    simk::AdvanceMs(1000);
    ASSERT_EQ(engine_->monitor.state, kMonitorRunning);
    engine_->StopStreaming();
    const std::vector<Op> ops = plugin.Ops();
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(ops[0], Op::CreateProcessor);
    EXPECT_EQ(ops[1], Op::Reset);
    EXPECT_EQ(ops[ops.size() - 2], Op::Start);
    EXPECT_EQ(ops.back(), Op::DestroyProcessor);
    // Capture and playback processing alternate, one of each per period.
    std::size_t captures = 0, playbacks = 0;
    for (std::size_t i = 2; i + 2 < ops.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ops[i], (i % 2 == 0) ? Op::ProcessCaptureInt32 : Op::ProcessPlaybackInt32);
        (ops[i] == Op::ProcessCaptureInt32 ? captures : playbacks)++;
    }
    EXPECT_EQ(captures, playbacks);
    EXPECT_GT(captures, 500u);
    EXPECT_TRUE(plugin.Violations().empty());
    // A pump run after the processor is gone calls nothing.
    plugin.ClearCalls();
    KIRQL irql;
    KeAcquireSpinLock(&driverLock_, &irql);
    engine_->ProcessStreamingCycle();
    KeReleaseSpinLock(&driverLock_, irql);
    EXPECT_TRUE(plugin.Ops().empty());
    engine_->plugin = nullptr;
}

}  // namespace

namespace {

// The device's processing settings reach the plug-in's negotiation: 2 is a
// float path, anything else integer, each path on its own. With a bound
// plug-in a float path has the stream group of that path mix and distribute
// floats (the plug-in's AppIn and AppOut hold floats), and the period runs
// the process call of the path's type.
TEST_F(EngineFixture, ProcessingSettingsReachTheNegotiationAndPickTheStreamOperations) {
    using Op = contract_fakes::FakeDspPlugin::Op;
    struct Row {
        u32 playback, recording;
        bool playbackFloat, captureFloat;
    } rows[] = {
        {1, 1, false, false},
        {2, 2, true, true},
        {2, 1, true, false},
        {1, 2, false, true},
        {1, 0, false, false},  // 0 is a recording setting the reader keeps: integer
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "playback " << row.playback << ", recording " << row.recording);
        TearDown();
        SetUp();
        PlugProfile("quillon_q6_uac2_hs.json");
        AddHsDuplexStreams();
        contract_fakes::FakeDspPlugin plugin(nullptr);
        DspPluginBinding binding;
        binding.activePlugin = &plugin;
        binding.boundInstance = &plugin;
        binding.bound = true;
        engine_->plugin = &binding;
        engine_->playbackProcessing = row.playback;
        engine_->recordingProcessing = row.recording;
        engine_->SetStreamingMode(2);
        ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);

        const std::vector<contract_fakes::FakeDspPlugin::Call> calls = plugin.Calls();
        ASSERT_FALSE(calls.empty());
        ASSERT_EQ(calls[0].op, Op::CreateProcessor);
        ASSERT_EQ(calls[0].args.size(), 10u);
        EXPECT_EQ(calls[0].args[6], 16u);  // both streams carry 16-bit integers
        EXPECT_EQ(calls[0].args[7], 16u);
        EXPECT_EQ(calls[0].args[8], static_cast<ULONG>(row.playbackFloat ? DSP_PLUGIN_TYPE_FLOAT : DSP_PLUGIN_TYPE_INT32));
        EXPECT_EQ(calls[0].args[9], static_cast<ULONG>(row.captureFloat ? DSP_PLUGIN_TYPE_FLOAT : DSP_PLUGIN_TYPE_INT32));
        EXPECT_EQ(binding.playbackFloat, row.playbackFloat);
        EXPECT_EQ(binding.captureFloat, row.captureFloat);
        // Integer streams: a float path converts on the plug-in's side only.
        EXPECT_EQ(binding.channels.playbackConverter != nullptr, row.playbackFloat);
        EXPECT_EQ(binding.channels.captureConverter != nullptr, row.captureFloat);
        EXPECT_EQ(out_->group.playbackMixer, row.playbackFloat ? &MixPlaybackFloat : &MixPlaybackInt);
        EXPECT_EQ(out_->group.captureDistributor,
                  row.playbackFloat ? &DistributeCaptureFloat : &DistributeCaptureInt);
        EXPECT_EQ(in_->group.playbackMixer, row.captureFloat ? &MixPlaybackFloat : &MixPlaybackInt);
        EXPECT_EQ(in_->group.captureDistributor, row.captureFloat ? &DistributeCaptureFloat : &DistributeCaptureInt);

        simk::AdvanceMs(300);
        ASSERT_EQ(engine_->monitor.state, kMonitorRunning);
        const Op capture = row.captureFloat ? Op::ProcessCaptureFloat : Op::ProcessCaptureInt32;
        const Op playback = row.playbackFloat ? Op::ProcessPlaybackFloat : Op::ProcessPlaybackInt32;
        EXPECT_GT(plugin.CountOf(capture), 100u);
        EXPECT_EQ(plugin.CountOf(playback), plugin.CountOf(capture));
        // The contract wants one type for both paths (the DSP mixer refuses
        // two): the fake takes them but judges every process call by the
        // playback type, so only the rows of one type can be judged.
        if (row.playbackFloat == row.captureFloat) {
            EXPECT_TRUE(plugin.Violations().empty());
        }
        engine_->StopStreaming();
        engine_->plugin = nullptr;
    }
}

// A plug-in that refuses the negotiated formats (the DSP mixer refuses a
// float path beside an integer one) fails the activation: the streams are
// released again, nothing runs, and the plug-in gets no other call.
TEST_F(EngineFixture, ARefusedNegotiationFailsTheActivationAndReleasesTheStreams) {
    using Op = contract_fakes::FakeDspPlugin::Op;
    PlugProfile("quillon_q6_uac2_hs.json");
    AddHsDuplexStreams();
    contract_fakes::FakeDspPlugin plugin(nullptr);
    plugin.SetCreateProcessorResult(XSTATUS_FORMAT_NOT_SUPPORTED);
    DspPluginBinding binding;
    binding.activePlugin = &plugin;
    binding.boundInstance = &plugin;
    binding.bound = true;
    engine_->plugin = &binding;
    engine_->playbackProcessing = 2;
    engine_->recordingProcessing = 1;
    engine_->SetStreamingMode(2);
    EXPECT_EQ(engine_->ActivateStreaming(48000), XSTATUS_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(engine_->state, kEngineInactive);
    EXPECT_EQ(activations_, 0);
    EXPECT_EQ(PoolCount("IsoB"), 0u) << "the streams' requests are released";
    simk::AdvanceMs(100);
    EXPECT_EQ(model_->Statistics(0x01).packets, 0u);
    EXPECT_EQ(plugin.Ops(), std::vector<Op>{Op::CreateProcessor});
    engine_->StopStreaming();
    EXPECT_EQ(plugin.Ops(), std::vector<Op>{Op::CreateProcessor});
    engine_->plugin = nullptr;
}

}  // namespace

namespace {

// ---- Lateness ------------------------------------------------------------------------------------

// One IN completion comes 40 frames late: the pump waits for it (periods
// go in order), then finds the frames of the requests it would resubmit in
// the past. Each such IN request is dropped and its period tells the OUT
// side to skip the request's frames; OUT requests whose frames passed while
// the pump waited go back to be refilled by the next period, skipping
// theirs. On the bus each endpoint shows a gap of exactly the frames skipped
// and nothing else; the streams run on, and every request comes back.
TEST_F(EngineFixture, LateRequestsAreDroppedOrRefilledAndTheBusSeesExactlyTheirGaps) {
    ASSERT_NO_FATAL_FAILURE(RunHsDuplex(120000));
    const simdev::IsoStatistics inBefore = model_->Statistics(0x82);
    const simdev::IsoStatistics outBefore = model_->Statistics(0x01);
    const u32 periodsBefore = engine_->pumpPeriods;

    port->ScriptCompletions(0x82, {usbsim::CompletionPlan::After(40)});
    simk::AdvanceMs(1000);

    const u32 inLate = in_->stats.lateRequests;
    const u32 outLate = out_->stats.lateRequests;
    EXPECT_GT(inLate, 0u);
    EXPECT_GT(outLate, 0u);
    const simdev::IsoStatistics inAfter = model_->Statistics(0x82);
    const simdev::IsoStatistics outAfter = model_->Statistics(0x01);
    // 8 microframes per 1-ms request.
    EXPECT_EQ(inAfter.gapIntervals - inBefore.gapIntervals, inLate * 8u);
    EXPECT_EQ(outAfter.gapIntervals - outBefore.gapIntervals, (inLate + outLate) * 8u);
    EXPECT_EQ(in_->stats.failedRequests, 0u);
    EXPECT_EQ(out_->stats.failedRequests, 0u);
    EXPECT_EQ(engine_->monitor.state, kMonitorRunning);
    // Every 1-ms period but those whose IN frames were skipped.
    EXPECT_NEAR(engine_->pumpPeriods - periodsBefore + inLate, 1000u, 1u);

    // Continuous otherwise: from here on no gap on either side, and the
    // OUT sizes of every frame repeat the IN sizes 18 frames (the OUT
    // queue) earlier, as before the fault.
    model_->ClearLog();
    model_->SetIsochronousLogging(true);
    simk::AdvanceMs(500);
    model_->SetIsochronousLogging(false);
    EXPECT_EQ(model_->Statistics(0x82).gapIntervals, inAfter.gapIntervals);
    EXPECT_EQ(model_->Statistics(0x01).gapIntervals, outAfter.gapIntervals);
    std::map<std::uint64_t, std::vector<std::size_t>> inSizes, outSizes;
    for (const simdev::LogEntry& e : model_->Log()) {
        if (e.kind != simdev::LogEntry::Kind::Isochronous) continue;
        if (e.endpoint == 0x82) inSizes[e.frame].push_back(e.data.size());
        if (e.endpoint == 0x01) outSizes[e.frame].push_back(e.data.size());
    }
    std::size_t compared = 0;
    for (const auto& [frame, sizes] : inSizes) {
        auto o = outSizes.find(frame + 18);
        if (o == outSizes.end()) continue;
        ASSERT_EQ(o->second, sizes) << "IN frame " << frame;
        ++compared;
    }
    EXPECT_GT(compared, 400u);
    engine_->StopStreaming();
    EXPECT_EQ(in_->pool.Outstanding(), 0);
    EXPECT_EQ(out_->pool.Outstanding(), 0);
}

}  // namespace

namespace {

// ---- Start-up silence and failing requests, end to end ------------------------------------------

// The device sends empty IN packets for a while after its alternate setting
// is selected. The start monitor waits on the IN side (the OUT side is not
// started, the device hears nothing), attaches both streams on one frame
// once data flows and the pump runs from then on; a device that never sends
// data leaves the monitor failed after its 1.8-s budget with the engine's
// state unchanged. Either way the stop takes every request back.
TEST_F(EngineFixture, StartUpSilenceHoldsTheStartUntilDataOrTheBudgetEnds) {
    struct Row {
        std::int64_t emptyMs;  // -1: never any data
        u32 monitorAt250, monitorAtEnd;
    } rows[] = {
        {300, kMonitorWaitingIn, kMonitorRunning},
        {-1, kMonitorWaitingIn, kMonitorFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.emptyMs);
        TearDown();
        SetUp();
        PlugProfile("quillon_q6_uac2_hs.json", 80000);
        model_->SetStartupEmpty(row.emptyMs);
        AddHsDuplexStreams();
        engine_->SetStreamingMode(2);
        ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
        ASSERT_EQ(engine_->state, kEngineRunning);
        simk::AdvanceMs(250);
        EXPECT_EQ(engine_->monitor.state, row.monitorAt250);
        EXPECT_EQ(in_->attached, 0);
        EXPECT_EQ(model_->Statistics(0x01).packets, 0u) << "the OUT side waits for the IN side";
        EXPECT_GT(model_->Statistics(0x82).emptyPackets, 1500u);
        EXPECT_EQ(engine_->pumpPeriods, 0u);
        simk::AdvanceMs(2000);
        EXPECT_EQ(engine_->monitor.state, row.monitorAtEnd);
        EXPECT_EQ(engine_->state, kEngineRunning) << "the engine's state does not follow the monitor";
        if (row.monitorAtEnd == kMonitorRunning) {
            EXPECT_EQ(in_->targetFrame, out_->targetFrame);
            EXPECT_TRUE(in_->attached != 0 && out_->attached != 0);
            // Data from 300 ms on; the run limit, the OUT side's start and
            // the attachment take a few tens of milliseconds more.
            EXPECT_GT(engine_->pumpPeriods, 1850u);
            EXPECT_LT(engine_->pumpPeriods, 1950u);
        } else {
            EXPECT_EQ(engine_->pumpPeriods, 0u);
            EXPECT_EQ(model_->Statistics(0x01).packets, 0u);
            EXPECT_EQ(engine_->WaitUntilRunning(), XSTATUS_TIMEOUT);
        }
        engine_->StopStreaming();
        EXPECT_EQ(in_->pool.Outstanding(), 0);
        EXPECT_EQ(out_->pool.Outstanding(), 0);
    }
}

// IN requests failing on the bus while both streams run: a request whose
// packets all failed comes back failed and is an error; up to twice the
// stream's requests in a row the stream keeps running (each failed request
// still closes its period, so the OUT side goes on), one more sets the
// failed state and the stream gives no more periods (with the watchdog off
// nothing restarts it); a good request in between starts the count again.
// Packets the controller never reached make no error; a packet whose status
// the bus left as it was submitted makes its request one. The stop takes
// every request back in every case.
TEST_F(EngineFixture, FailingInRequestsReachTheFailedStateAndEveryRequestComesBack) {
    const simdev::InPacket crc = simdev::InPacket::Failed(USBD_STATUS_CRC);
    const simdev::InPacket missed = simdev::InPacket::Missed();
    const simdev::InPacket clock = simdev::InPacket::Clock();
    const simdev::InPacket unfilled = simdev::InPacket::Failed(kIsoPacketNotFilled);
    std::vector<simdev::InPacket> failedThenGood(8, crc);
    failedThenGood.insert(failedThenGood.end(), 8, clock);
    struct Row {
        const char* name;
        std::vector<simdev::InPacket> request;  // the packets of each request (or of two)
        u32 requests;                           // in a row
        u32 failedRequests;
        u32 failedPackets;
        u32 runState;
    } rows[] = {
        {"failed", std::vector<simdev::InPacket>(8, crc), 72, 72, 72 * 8, kRunStateRunning},  // 36 IN requests
        {"failed", std::vector<simdev::InPacket>(8, crc), 73, 73, 73 * 8, kRunStateFailed},
        {"failed and good in turn", failedThenGood, 80, 80, 80 * 8, kRunStateRunning},
        {"missed", {missed, missed, missed, clock, missed, missed, missed, missed}, 200, 0, 200 * 7, kRunStateRunning},
        {"one packet not filled", {clock, clock, unfilled, clock, clock, clock, clock, clock}, 73, 0, 73,
         kRunStateFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.requests << " requests " << row.name);
        TearDown();
        SetUp();
        PlugProfile("quillon_q6_uac2_hs.json");
        AddHsDuplexStreams();
        engine_->watchdogRestartEnabled = 0;
        engine_->SetStreamingMode(2);
        ASSERT_EQ(engine_->ActivateStreaming(48000), 0u);
        simk::AdvanceMs(500);
        ASSERT_EQ(engine_->monitor.state, kMonitorRunning);
        const u32 periods = engine_->pumpPeriods;
        // The clock stands on a frame boundary: the script starts with the
        // first packet of a request.
        std::vector<simdev::InPacket> script;
        for (u32 r = 0; r < row.requests; ++r) script.insert(script.end(), row.request.begin(), row.request.end());
        model_->ScriptInPackets(0x82, script);
        simk::AdvanceMs(500);
        EXPECT_EQ(in_->runState, row.runState) << in_->errorCount << " errors";
        EXPECT_EQ(in_->stats.failedRequests, row.failedRequests);
        EXPECT_EQ(in_->stats.failedPackets, row.failedPackets);
        EXPECT_EQ(out_->runState, kRunStateRunning);
        if (row.runState == kRunStateRunning) {
            EXPECT_NEAR(engine_->pumpPeriods - periods, 500u, 2u) << "the periods go on";
        } else {
            EXPECT_LE(engine_->pumpPeriods - periods, row.requests) << "no period after the failure";
        }
        engine_->StopStreaming();
        EXPECT_EQ(engine_->state, kEngineInactive);
        EXPECT_EQ(in_->pool.Outstanding(), 0);
        EXPECT_EQ(out_->pool.Outstanding(), 0);
    }
}

}  // namespace
