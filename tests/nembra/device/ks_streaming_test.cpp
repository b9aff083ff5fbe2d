// Kernel-streaming streams through a started device, end to end: the
// recording kernel-streaming driver binds to a host interface of the device,
// gets the filter of a sound device over the device's stream channels, and
// plays a known signal that arrives bit-exact (after the format conversion
// from packed 24-bit to the device's 16-bit slots) in the OUT packets the
// device receives; a capture stream receives the device's IN samples in
// order. Glue in this test stands for the device's own wiring of the host
// interface: it forwards to the device's engine and audio function.
#include <ks_host_service.h>

#include <cstring>

#include "device_harness.h"
#include "ks_signal.h"
#include "recording_ks_driver.h"

namespace devtest {
namespace {

using kstest::RecordingKsDriver;

class DeviceGlue final : public SoundDeviceHost, public KsHostDevice {
public:
    explicit DeviceGlue(ZivIduroDevice* device) : device_(device) {}

    // SoundDeviceHost
    const KsFilterDeviceValues& FilterDeviceValues() override { return values_; }
    AudioFunctionController* SoundDeviceAudioFunction() override { return &device_->m_audioFunction; }
    PDEVICE_OBJECT SoundDevicePdo() override { return device_->Pdo(); }
    AudioChannel* FindSoundDeviceChannel(bool input, bool isVirtual, u32 index) override {
        return device_->m_streaming.FindChannel(input, isVirtual, index);
    }
    PKSPIN_LOCK SoundDeviceSpinLock() override { return device_->DriverSpinLock(); }
    bool KsStreamingRefused() override { return device_->m_audioFunction.DsdMode(); }
    bool HasCompressedFormat(bool) override { return false; }
    XSTATUS SwitchCompressedFormat(bool, bool) override { return XSTATUS_NOT_SUPPORTED; }

    // KsHostDevice
    void LockDriver() override { device_->Lock(); }
    void UnlockDriver() override { device_->Unlock(); }
    PKSPIN_LOCK DriverSpinLock() override { return device_->DriverSpinLock(); }
    SoundDeviceList& KsSoundDevices() override { return device_->m_streaming.soundDevices; }
    bool KsDsdMode() override { return device_->m_audioFunction.DsdMode(); }
    u32 KsSampleRate() override { return device_->m_audioFunction.GetCurrentSampleRate(); }
    XSTATUS CheckSampleRateChange(u32 rate) override {
        return rate == KsSampleRate() ? XSTATUS_SUCCESS : XSTATUS_NOT_POSSIBLE;
    }
    XSTATUS SetSampleRateFromKs(u32 rate) override { return CheckSampleRateChange(rate); }
    void AddKsUser() override { device_->m_streaming.AddKsUser(); }
    void RemoveKsUser() override { device_->m_streaming.RemoveKsUser(); }
    XSTATUS WaitUntilRunning() override {
        return device_->m_streaming.IsStreamingData() ? XSTATUS_SUCCESS : XSTATUS_TIMEOUT;
    }
    XSTATUS GetCorrectedChannelVolume(bool, LONG, LONG*) override { return XSTATUS_NOT_SUPPORTED; }
    XSTATUS SetCorrectedChannelVolume(bool, LONG, LONG) override { return XSTATUS_NOT_SUPPORTED; }
    XSTATUS GetChannelMute(bool, LONG, bool*) override { return XSTATUS_NOT_SUPPORTED; }
    XSTATUS SetChannelMute(bool, LONG, UCHAR) override { return XSTATUS_NOT_SUPPORTED; }
    void QueueKsFilterCreation() override { ++queued; }
    void PropagateDiagnosticLevel() override {}
    u32 KsStartSkipInterval() override { return 0; }
    u32 KsNoBufferSkipInterval() override { return 30; }

    int queued = 0;

private:
    ZivIduroDevice* device_;
    KsFilterDeviceValues values_{};
};

class KsStreamingTest : public DeviceMachineTest {
protected:
    ZivIduroDevice* Start() {
        simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
        SetDeviceDword(profile, kQ6Instance, u"Settings", u"DeviceStreamingMode", 2);
        port_ = &Plug(profile);
        ZivIduroDevice* device = DeviceOf(*port_);
        EXPECT_NE(device, nullptr);
        machine_->Settle(500 * simk::kTicksPerMs);
        return device;
    }
    // A sound device over stream channels 0 and 1 of a direction, bound and
    // listed in the engine.
    SoundDevice* AddSoundDevice(ZivIduroDevice* device, DeviceGlue& glue, bool input) {
        SoundDeviceConfig config;
        config.Reset(input, 1);
        const u8 in = input ? 1 : 0;
        config.slots[0] = {in, 0, 0};
        config.slots[1] = {in, 0, 1};
        config.channelCount = 2;
        sounds_.push_back(std::make_unique<SoundDevice>(&glue, config));
        SoundDevice* sd = sounds_.back().get();
        device->Lock();
        KIRQL irql;
        KeAcquireSpinLock(device->DriverSpinLock(), &irql);
        EXPECT_EQ(sd->BindChannels(), XSTATUS_SUCCESS);
        device->m_streaming.soundDevices.Append(sd);
        KeReleaseSpinLock(device->DriverSpinLock(), irql);
        device->Unlock();
        return sd;
    }
    void RemoveSoundDevices(ZivIduroDevice* device) {
        device->Lock();
        KIRQL irql;
        KeAcquireSpinLock(device->DriverSpinLock(), &irql);
        for (auto& sd : sounds_) {
            device->m_streaming.soundDevices.Remove(sd.get());
            sd->UnbindChannels();
        }
        KeReleaseSpinLock(device->DriverSpinLock(), irql);
        device->Unlock();
    }

    usbsim::Port* port_ = nullptr;
    std::vector<std::unique_ptr<SoundDevice>> sounds_;
};

TEST_F(KsStreamingTest, RenderAndCaptureStreamsCarryTheirSignals) {
    ZivIduroDevice* device = Start();
    ASSERT_NE(device, nullptr);
    StreamingEngine& engine = device->m_streaming;
    ASSERT_EQ(engine.monitor.state, kMonitorRunning);
    const u8 inAddress = engine.inStream->endpoint.endpointAddress;
    const u8 outAddress = engine.outStream->endpoint.endpointAddress;
    const StreamLayout outLayout = engine.outStream->group.layout;
    const StreamLayout inLayout = engine.inStream->group.layout;
    ASSERT_GE(outLayout.subslotSize, 2u);
    ASSERT_GE(inLayout.subslotSize, 2u);

    DeviceGlue glue(device);
    SoundDevice* speakers = AddSoundDevice(device, glue, false);
    SoundDevice* microphone = AddSoundDevice(device, glue, true);
    KsHostService host(&glue);
    RecordingKsDriver ks;
    ASSERT_EQ(ks.Bind([&host](PIRP irp) {
        IoSetNextIrpStackLocation(irp);
        return host.AnswerQueryInterface(irp);
    }), STATUS_SUCCESS);
    EXPECT_EQ(glue.queued, 1);
    host.CreateKsFilters();
    const RecordingKsDriver::Filter* out = ks.FilterOf(speakers->id);
    const RecordingKsDriver::Filter* in = ks.FilterOf(microphone->id);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(out->blob.Direction, KS_FILTER_DIRECTION_RENDER);
    EXPECT_EQ(in->blob.Direction, KS_FILTER_DIRECTION_CAPTURE);
    EXPECT_EQ(out->blob.ChannelCount, 2u);
    EXPECT_GE(out->blob.FormatCount, 1u);

    // The IN samples: frame f, channel c carries f * 2 + c + 1 in the top
    // 16 bits of its slot.
    SetCountingInSource(*model_, inAddress, inLayout.subslotSize);

    // Render: 600 frames of packed 24-bit stereo in frames of 100.
    constexpr u32 kFrames = 600;
    KsPin* renderPin = ks.AddPin(out->handle);
    const std::vector<i32> signal = QueueRamp(ks, renderPin, kFrames);
    // Capture: PCM 32 into frames of 96 sample frames.
    KsPin* capturePin = ks.AddPin(in->handle);
    for (int i = 0; i < 8; ++i) ks.QueueCaptureFrame(capturePin, 96 * 8);

    KsStreamClient* render = nullptr;
    KsStreamClient* capture = nullptr;
    const u32 rate = device->m_audioFunction.GetCurrentSampleRate();
    ASSERT_EQ(host.OpenAudioStream(&render, speakers->id, renderPin, rate, KS_FORMAT_TYPE_PCM16,
                                   KS_PIN_FORMAT_PCM24_PACKED),
              STATUS_SUCCESS);
    ASSERT_EQ(host.OpenAudioStream(&capture, microphone->id, capturePin, rate, KS_FORMAT_TYPE_PCM16,
                                   KS_PIN_FORMAT_PCM32),
              STATUS_SUCCESS);
    const KsChannelMap stereo = RecordingKsDriver::BuildChannelMap(2, 2);
    model_->ClearLog();
    model_->SetIsochronousLogging(true);
    ASSERT_EQ(host.StartAudioStream(render, &stereo), STATUS_SUCCESS);
    ASSERT_EQ(host.StartAudioStream(capture, &stereo), STATUS_SUCCESS);
    // Each stream group counts the running sound device once per channel it
    // binds.
    EXPECT_EQ(engine.outStream->group.clientCount, 2u);
    EXPECT_EQ(engine.inStream->group.clientCount, 2u);
    machine_->Settle(100 * simk::kTicksPerMs);
    model_->SetIsochronousLogging(false);

    // Every rendered frame was consumed whole.
    EXPECT_EQ(ks.QueuedFrames(renderPin), 0u);
    EXPECT_EQ(ks.CompletedBytes(renderPin).size(), kFrames * 6u);
    // The OUT packets of channels 0 and 1: silence, the signal in order as
    // the device's slots hold it (the Q31 value's top bytes, cut to the
    // resolution), silence.
    ASSERT_GE(outLayout.frameSize / outLayout.subslotSize, 2u);
    ASSERT_NO_FATAL_FAILURE(ExpectSignal(PlayedSamples(*model_, outLayout, outAddress), signal, outLayout, true));

    // The captured frames hold consecutive IN frames, 16 bits at the top of
    // each 32-bit sample.
    const std::vector<UCHAR> captured = ks.CompletedBytes(capturePin);
    ASSERT_EQ(captured.size(), 8u * 96 * 8) << "every capture frame was filled";
    ASSERT_NO_FATAL_FAILURE(ExpectCountingCapture(captured, 2));

    host.CloseAudioStream(render);
    host.CloseAudioStream(capture);
    EXPECT_EQ(engine.outStream->group.clientCount, 0u);
    EXPECT_EQ(engine.inStream->group.clientCount, 0u);
    ks.Unbind();
    EXPECT_EQ(speakers->filterHandle, nullptr);
    EXPECT_TRUE(ks.Violations().empty()) << ks.Violations().front();
    RemoveSoundDevices(device);
    Unplug(*port_);
}

}  // namespace
}  // namespace devtest
