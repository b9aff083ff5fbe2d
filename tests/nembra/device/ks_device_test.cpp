// Kernel streaming through the real device: the recording kernel-streaming
// driver binds to the device's kernel-streaming child with the query
// interface, connects, and gets one filter per sound device the device
// built; render and capture streams carry their signals through the pump;
// skips end; stop and start and surprise removal leave no filter, client or
// pool block behind.
#include <cstring>
#include <functional>

#include "child_ks.h"
#include "device_harness.h"
#include "ks_signal.h"
#include "recording_ks_driver.h"

namespace devtest {
namespace {

using kstest::RecordingKsDriver;

class KsDeviceTest : public DeviceMachineTest {
protected:
    // The device streams at all times, so a stream opens without waiting.
    ZivIduroDevice* Start(const std::vector<std::pair<std::u16string, ULONG>>& values = {}) {
        profile_ = LoadShippedProfile("quillon_q6_uac2_hs.json");
        SetDeviceDword(profile_, kQ6Instance, u"Settings", u"DeviceStreamingMode", 2);
        for (const auto& [name, value] : values) SetDeviceDword(profile_, kQ6Instance, u"", name, value);
        if (editProfile_) editProfile_(profile_);
        port_ = &Plug(profile_);
        ZivIduroDevice* device = DeviceOf(*port_);
        machine_->Settle(500 * simk::kTicksPerMs);
        return device;
    }

    static std::vector<SoundDevice*> SoundDevices(ZivIduroDevice* device) {
        std::vector<SoundDevice*> list;
        SoundDeviceList& l = device->m_streaming.soundDevices;
        for (SoundDevice* sd = l.First(); sd != nullptr; sd = l.NextOf(sd)) list.push_back(sd);
        return list;
    }
    static SoundDevice* FirstOf(ZivIduroDevice* device, bool input) {
        for (SoundDevice* sd : SoundDevices(device)) {
            if (sd->IsInput() == input && sd->channelCount >= 2) return sd;
        }
        return nullptr;
    }
    // Filters of sound devices (the device's MIDI ports have their own).
    static std::size_t AudioFilters(const RecordingKsDriver& ks, bool liveOnly = false) {
        std::size_t n = 0;
        for (const auto& f : ks.Filters()) {
            n += f->blob.Kind != KS_FILTER_KIND_MIDI && !(liveOnly && f->destroyed) ? 1 : 0;
        }
        return n;
    }
    static std::size_t LiveFilters(const RecordingKsDriver& ks) {
        std::size_t n = 0;
        for (const auto& f : ks.Filters()) n += f->destroyed ? 0 : 1;
        return n;
    }

    simdev::Profile profile_;
    std::function<void(simdev::Profile&)> editProfile_;  // before the device is plugged
    usbsim::Port* port_ = nullptr;
};

TEST_F(KsDeviceTest, BindsThroughTheChildAndGetsAFilterPerSoundDevice) {
    ZivIduroDevice* device = Start();
    ASSERT_NE(device, nullptr);
    RecordingKsDriver ks;
    ASSERT_EQ(BindToChild(device, ks), STATUS_SUCCESS);
    ASSERT_NE(ks.Host(), nullptr);
    EXPECT_EQ(ks.Host()->GetVersion(), 1547u);
    EXPECT_EQ(ks.DiagnosticLevels(), (std::vector<ULONG>{7}));

    // Every sound device the device built (the defaults of both directions
    // here) has its filter, described from its bound channels.
    const std::vector<SoundDevice*> sounds = SoundDevices(device);
    ASSERT_GE(sounds.size(), 2u);
    ASSERT_NE(FirstOf(device, true), nullptr);
    ASSERT_NE(FirstOf(device, false), nullptr);
    for (SoundDevice* sd : sounds) {
        SCOPED_TRACE(sd->id);
        ASSERT_GT(sd->channelCount, 0u);
        const RecordingKsDriver::Filter* f = ks.FilterOf(sd->id);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(sd->filterHandle, f->handle);
        EXPECT_EQ(f->blob.ChannelCount, sd->config.channelCount);
        EXPECT_EQ(f->blob.Direction, sd->IsInput() ? KS_FILTER_DIRECTION_CAPTURE : KS_FILTER_DIRECTION_RENDER);
        EXPECT_GE(f->blob.FormatCount, 1u);
    }
    EXPECT_EQ(AudioFilters(ks), sounds.size()) << "one filter each, built once";

    // A second connect while the filters exist builds nothing again.
    ASSERT_EQ(ks.Host()->Connect(), STATUS_SUCCESS);
    machine_->Settle(50 * simk::kTicksPerMs);
    EXPECT_EQ(AudioFilters(ks), sounds.size());

    ks.Unbind();
    for (SoundDevice* sd : sounds) EXPECT_EQ(sd->filterHandle, nullptr);
    EXPECT_TRUE(ks.Violations().empty());
    Unplug(*port_);
}

// The device's own interrupt messages reach the bound driver's Notify
// calls: a volume change once its 50 ms timer ran, one call for a burst; a
// jack change of the terminal at once.
TEST_F(KsDeviceTest, DeviceReportedVolumeAndJackChangesReachTheDriver) {
    // Every class 2.0 input terminal that is no USB streaming terminal gets
    // a read-only connector control (bmControls D3..2 = 01).
    editProfile_ = [](simdev::Profile& profile) {
        Bytes& config = profile.configurations.at(0);
        for (std::size_t at = 0; at + 2 < config.size() && config[at] != 0; at += config[at]) {
            const bool inputTerminal = config[at] == 17 && config[at + 1] == 0x24 && config[at + 2] == 0x02;
            if (inputTerminal && (config[at + 4] | (config[at + 5] << 8)) != 0x0101) config[at + 14] |= 0x04;
            // Every channel of every feature unit gets a mute control
            // (bmaControls D1..0 = 11) beside its volume.
            if (config[at + 1] == 0x24 && config[at + 2] == 0x06) {
                for (std::size_t c = at + 5; c + 4 <= at + config[at] - 1; c += 4) config[c] |= 0x03;
            }
        }
    };
    ZivIduroDevice* device = Start();
    ASSERT_NE(device, nullptr);
    RecordingKsDriver ks;
    ASSERT_EQ(BindToChild(device, ks), STATUS_SUCCESS);
    SoundDevice* capture = FirstOf(device, true);
    ASSERT_NE(capture, nullptr);
    const RecordingKsDriver::Filter* filter = ks.FilterOf(capture->id);
    ASSERT_NE(filter, nullptr);
    ChannelUnitsInfo* info = nullptr;
    ASSERT_EQ(device->m_audioFunction.GetUnitInfoForStreamChannel(true, 0, &info), 0u);
    ASSERT_NE(info->featureUnit, nullptr);
    ASSERT_NE(info->volumeSupported, 0);
    const u8 ac = device->m_audioFunction.InterfaceNumber();
    const u8 unit = info->featureUnit->UnitId();
    const u8 channel = info->featureUnitChannel;
    ForwardInterrupts() = true;
    bool muteSeen = false;

    // Three volume reports within 10 ms.
    for (int i = 0; i < 3; ++i) model_->QueueIn(0x83, Bytes{0x00, 0x01, channel, 0x02, ac, unit});
    machine_->Settle(10 * simk::kTicksPerMs);
    EXPECT_EQ(filter->volumeChanges, 0u) << "the timer has not run yet";
    machine_->Settle(100 * simk::kTicksPerMs);
    EXPECT_EQ(filter->volumeChanges, 1u) << "one call for the burst";
    EXPECT_EQ(filter->jackChanges, 0u);

    // A mute report reaches the filter of a channel with a mute control
    // through a work item, not the volume timer.
    for (const bool input : {true, false}) {
        ChannelUnitsInfo* m = nullptr;
        if (device->m_audioFunction.GetUnitInfoForStreamChannel(input, 0, &m) != 0u || m == nullptr ||
            m->featureUnit == nullptr || m->muteSupported == 0) {
            continue;
        }
        SoundDevice* sd = FirstOf(device, input);
        ASSERT_NE(sd, nullptr);
        const RecordingKsDriver::Filter* f = ks.FilterOf(sd->id);
        ASSERT_NE(f, nullptr);
        const unsigned volumeBefore = f->volumeChanges;
        model_->QueueIn(0x83, Bytes{0x00, 0x01, m->featureUnitChannel, 0x01, ac, m->featureUnit->UnitId()});
        machine_->Settle(20 * simk::kTicksPerMs);
        EXPECT_EQ(f->muteChanges, 1u);
        EXPECT_EQ(f->volumeChanges, volumeBefore) << "a mute change is no volume change";
        muteSeen = true;
    }
    EXPECT_TRUE(muteSeen) << "the profile has a channel with a mute control";

    // The connector of the input's terminal.
    ASSERT_NE(filter->blob.Flags & KS_FILTER_FLAG_JACK_DETECTION, 0u);
    ASSERT_NE(info->terminal, nullptr);
    model_->QueueIn(0x83, Bytes{0x00, 0x01, 0x00, 0x02, ac, info->terminal->UnitId()});
    machine_->Settle(20 * simk::kTicksPerMs);
    EXPECT_EQ(filter->jackChanges, 1u);
    ks.Unbind();
    Unplug(*port_);
}

TEST_F(KsDeviceTest, RenderAndCaptureStreamsCarryTheirSignals) {
    ZivIduroDevice* device = Start();
    ASSERT_NE(device, nullptr);
    StreamingEngine& engine = device->m_streaming;
    ASSERT_EQ(engine.monitor.state, kMonitorRunning);
    const StreamLayout outLayout = engine.outStream->group.layout;
    const StreamLayout inLayout = engine.inStream->group.layout;
    const u8 inAddress = engine.inStream->endpoint.endpointAddress;
    const u8 outAddress = engine.outStream->endpoint.endpointAddress;
    RecordingKsDriver ks;
    ASSERT_EQ(BindToChild(device, ks), STATUS_SUCCESS);
    SoundDevice* speakers = FirstOf(device, false);
    SoundDevice* microphone = FirstOf(device, true);
    ASSERT_NE(speakers, nullptr);
    ASSERT_NE(microphone, nullptr);
    const RecordingKsDriver::Filter* out = ks.FilterOf(speakers->id);
    const RecordingKsDriver::Filter* in = ks.FilterOf(microphone->id);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);

    // IN: frame f, channel c carries f * 2 + c + 1 in the top 16 bits.
    SetCountingInSource(*model_, inAddress, inLayout.subslotSize);

    KsPin* renderPin = ks.AddPin(out->handle);
    const std::vector<i32> signal = QueueRamp(ks, renderPin, 600);
    KsPin* capturePin = ks.AddPin(in->handle);
    for (int i = 0; i < 8; ++i) ks.QueueCaptureFrame(capturePin, std::size_t{96} * in->blob.ChannelCount * 4);

    KsHostInterface* host = ks.Host();
    const u32 rate = device->m_audioFunction.GetCurrentSampleRate();
    KsStreamClient* render = nullptr;
    KsStreamClient* capture = nullptr;
    ASSERT_EQ(host->OpenAudioStream(&render, speakers->id, renderPin, rate, KS_FORMAT_TYPE_PCM16,
                                    KS_PIN_FORMAT_PCM24_PACKED),
              STATUS_SUCCESS);
    ASSERT_EQ(host->OpenAudioStream(&capture, microphone->id, capturePin, rate, KS_FORMAT_TYPE_PCM16,
                                    KS_PIN_FORMAT_PCM32),
              STATUS_SUCCESS);
    EXPECT_EQ(engine.ksUsers, 2);
    const KsChannelMap renderMap = RecordingKsDriver::BuildChannelMap(speakers->channelCount, 2);
    const KsChannelMap captureMap =
        RecordingKsDriver::BuildChannelMap(microphone->channelCount, microphone->channelCount);
    model_->ClearLog();
    model_->SetIsochronousLogging(true);
    ASSERT_EQ(host->StartAudioStream(render, &renderMap), STATUS_SUCCESS);
    ASSERT_EQ(host->StartAudioStream(capture, &captureMap), STATUS_SUCCESS);
    machine_->Settle(100 * simk::kTicksPerMs);
    model_->SetIsochronousLogging(false);

    EXPECT_EQ(ks.QueuedFrames(renderPin), 0u);
    EXPECT_EQ(ks.CompletedBytes(renderPin).size(), 600u * 6);
    ExpectSignal(PlayedSamples(*model_, outLayout, outAddress), signal, outLayout);

    // Captured frames hold consecutive IN frames, 16 bits at the top.
    const u32 channels = microphone->channelCount;
    const std::vector<UCHAR> captured = ks.CompletedBytes(capturePin);
    ASSERT_EQ(captured.size(), std::size_t{8} * 96 * channels * 4) << "every capture frame was filled";
    ASSERT_NO_FATAL_FAILURE(ExpectCountingCapture(captured, channels));

    host->CloseAudioStream(render);
    host->CloseAudioStream(capture);
    EXPECT_EQ(engine.ksUsers, 0);
    ks.Unbind();
    EXPECT_TRUE(ks.Violations().empty()) << ks.Violations().front();
    Unplug(*port_);
}

// A render client that skips (from its start, or after a borrow found no
// stream buffer) plays again once the skip interval has run out: the pump
// ends the skip. Without that the client stays silent for good.
TEST_F(KsDeviceTest, SkippingRenderClientPlaysAgainAfterTheInterval) {
    struct Row {
        const char* name;
        ULONG startSkipMs;  // EnableKsSkipInterval
        bool framesLate;    // the first borrow finds nothing
    };
    for (const Row& row : {Row{"skip at start", 20, false}, Row{"no buffer at first", 0, true}}) {
        SCOPED_TRACE(row.name);
        ZivIduroDevice* device =
            Start({{u"EnableKsSkipInterval", row.startSkipMs}, {u"NoKsBufferSkipInterval", 10}});
        ASSERT_NE(device, nullptr);
        StreamingEngine& engine = device->m_streaming;
        const StreamLayout outLayout = engine.outStream->group.layout;
        const u8 outAddress = engine.outStream->endpoint.endpointAddress;
        RecordingKsDriver ks;
        ASSERT_EQ(BindToChild(device, ks), STATUS_SUCCESS);
        SoundDevice* speakers = FirstOf(device, false);
        ASSERT_NE(speakers, nullptr);
        KsPin* pin = ks.AddPin(ks.FilterOf(speakers->id)->handle);
        std::vector<i32> signal;
        if (!row.framesLate) signal = QueueRamp(ks, pin, 300);

        KsStreamClient* render = nullptr;
        ASSERT_EQ(ks.Host()->OpenAudioStream(&render, speakers->id, pin, device->m_audioFunction.GetCurrentSampleRate(),
                                             KS_FORMAT_TYPE_PCM16, KS_PIN_FORMAT_PCM24_PACKED),
                  STATUS_SUCCESS);
        const KsChannelMap map = RecordingKsDriver::BuildChannelMap(speakers->channelCount, 2);
        model_->ClearLog();
        model_->SetIsochronousLogging(true);
        ASSERT_EQ(ks.Host()->StartAudioStream(render, &map), STATUS_SUCCESS);
        machine_->Settle(5 * simk::kTicksPerMs);
        EXPECT_EQ(render->skipping, 1) << "the client skips first";
        EXPECT_GT(render->skippedReads, 0u);
        if (row.framesLate) signal = QueueRamp(ks, pin, 300);
        machine_->Settle(150 * simk::kTicksPerMs);
        model_->SetIsochronousLogging(false);

        EXPECT_EQ(ks.QueuedFrames(pin), 0u) << "every frame was played";
        ExpectSignal(PlayedSamples(*model_, outLayout, outAddress), signal, outLayout);

        ks.Host()->CloseAudioStream(render);
        ks.Unbind();
        EXPECT_TRUE(ks.Violations().empty());
        Unplug(*port_);
        machine_->Settle(100 * simk::kTicksPerMs);
    }
}

// Stop and start: the filters of the stopped device are destroyed while the
// driver is still bound, its open client is closed when the child goes, and
// a new child serves a new binding with new filters. Surprise removal of the
// device leaves nothing either; the machine checks the pool at teardown.
TEST_F(KsDeviceTest, StopStartAndSurpriseRemovalLeaveNothingBehind) {
    ZivIduroDevice* device = Start();
    ASSERT_NE(device, nullptr);
    auto ks = std::make_unique<RecordingKsDriver>();
    ASSERT_EQ(BindToChild(device, *ks), STATUS_SUCCESS);
    SoundDevice* speakers = FirstOf(device, false);
    ASSERT_NE(speakers, nullptr);
    KsPin* pin = ks->AddPin(ks->FilterOf(speakers->id)->handle);
    QueueRamp(*ks, pin, 600);
    KsStreamClient* render = nullptr;
    ASSERT_EQ(ks->Host()->OpenAudioStream(&render, speakers->id, pin, device->m_audioFunction.GetCurrentSampleRate(),
                                          KS_FORMAT_TYPE_PCM16, KS_PIN_FORMAT_PCM24_PACKED),
              STATUS_SUCCESS);
    const KsChannelMap map = RecordingKsDriver::BuildChannelMap(speakers->channelCount, 2);
    ASSERT_EQ(ks->Host()->StartAudioStream(render, &map), STATUS_SUCCESS);
    machine_->Settle(5 * simk::kTicksPerMs);
    ASSERT_TRUE(ks->IsLent(pin)) << "the client holds a buffer";
    const std::size_t filters = ks->Filters().size();
    ASSERT_GT(filters, 0u);

    ASSERT_EQ(machine_->Rebalance(port_->Pdo()), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerSecond);
    EXPECT_EQ(LiveFilters(*ks), 0u) << "stop destroys every filter";
    EXPECT_FALSE(ks->IsLent(pin)) << "the held buffer came back";
    EXPECT_EQ(device->m_streaming.ksUsers, 0) << "the open client was closed with its child";
    EXPECT_TRUE(ks->Violations().empty()) << ks->Violations().front();
    // The old host interface went with its child; the driver never calls it
    // again.
    ks.reset();

    // One new child, one new binding, one filter per sound device.
    ASSERT_EQ(DeviceOf(*port_), device);
    std::size_t hosts = 0;
    for (KsHostService* h = device->m_streaming.ksHosts.First(); h != nullptr; h = device->m_streaming.ksHosts.NextOf(h)) {
        ++hosts;
    }
    EXPECT_EQ(hosts, 1u);
    RecordingKsDriver again;
    ASSERT_EQ(BindToChild(device, again), STATUS_SUCCESS);
    EXPECT_EQ(AudioFilters(again), SoundDevices(device).size());
    EXPECT_EQ(AudioFilters(again, true), SoundDevices(device).size());

    // Surprise removal with the driver still bound and a stream open.
    SoundDevice* mic = FirstOf(device, true);
    ASSERT_NE(mic, nullptr);
    KsPin* capturePin = again.AddPin(again.FilterOf(mic->id)->handle);
    for (int i = 0; i < 4; ++i) again.QueueCaptureFrame(capturePin, std::size_t{96} * mic->channelCount * 4);
    KsStreamClient* capture = nullptr;
    ASSERT_EQ(again.Host()->OpenAudioStream(&capture, mic->id, capturePin, device->m_audioFunction.GetCurrentSampleRate(),
                                            KS_FORMAT_TYPE_PCM16, KS_PIN_FORMAT_PCM32),
              STATUS_SUCCESS);
    const KsChannelMap captureMap = RecordingKsDriver::BuildChannelMap(mic->channelCount, mic->channelCount);
    ASSERT_EQ(again.Host()->StartAudioStream(capture, &captureMap), STATUS_SUCCESS);
    machine_->Settle(5 * simk::kTicksPerMs);
    Unplug(*port_);
    machine_->Settle(simk::kTicksPerSecond);
    EXPECT_EQ(LiveFilters(again), 0u);
    EXPECT_FALSE(again.IsLent(capturePin));
    EXPECT_TRUE(again.Violations().empty()) << again.Violations().front();
}

}  // namespace
}  // namespace devtest
