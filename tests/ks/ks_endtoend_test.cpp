// nembraks end to end on the shipped images: nembra.sys on the Q6 profile,
// nembraks.sys on its kernel-streaming child, and the Windows audio stack's
// requests as a kernel-mode caller sends them through the class. What the
// device sends reaches capture frames bit for bit, what a render pin plays
// comes back through the device's loopback, and the controls, jacks, power
// transitions and rate changes reach the open filters as the audio stack
// expects them. The machine's clock is driven by the tests.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "simdevices/audio_class.h"

#include "ks_client.h"
#include "ks_image_support.h"
#include "nembra_ioctl.h"

namespace {

using e2e::ShippedDevice;
using kstest::KsImageTest;
using kstest::SignalWord;

constexpr std::uint8_t kOutEndpoint = 0x01;
constexpr std::uint8_t kInEndpoint = 0x82;
constexpr std::uint8_t kMidiOutEndpoint = 0x03;  // bulk, USB MIDI event packets
constexpr std::uint8_t kMidiInEndpoint = 0x84;

// An open filter or pin closed when it goes out of scope (a test that
// stops early must not leave it open when the device goes away).
struct Owned : simks::Object {
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (file != nullptr) simks::Close(this);
    }
};

// The bits a stream of this resolution keeps of a left-aligned 32-bit word.
std::uint32_t Kept(std::uint32_t bits) { return bits == 0 || bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1u); }

class KsEndToEndTest : public KsImageTest {
protected:
    const ShippedDevice& Q6() {
        const ShippedDevice& device = e2e::ShippedDevices()[0];
        EXPECT_NE(std::string(device.file).find("q6"), std::string::npos);
        return device;
    }
    // Starts the Q6 with the device values of settings_ in its device key
    // (its profile changed first by `patch`, when given); child_ is its
    // kernel-streaming child.
    usbsim::Port& StartQ6(const std::function<void(simdev::Profile&)>& patch = {}) {
        Boot();
        InstallNembra(Q6());
        InstallKs(Q6(), u"NEMBRA_ENUM");
        const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" +
                                   std::u16string(Q6().hardwareId) + u"\\" + Q6().instanceId + u"\\Device Parameters";
        for (const auto& [name, value] : settings_) simreg::SetValue(key, name, simreg::Dword(value));
        for (const std::u16string& subkey : subkeys_) simreg::CreateKey(key + u"\\" + subkey);
        simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/" + Q6().file);
        EXPECT_TRUE(loaded) << loaded.error;
        simdev::Profile profile = loaded ? *loaded.profile : simdev::Profile{};
        if (patch) patch(profile);
        model_ = std::make_shared<simdev::DeviceModel>(profile);
        responder_ = simdev::AudioClassResponder::Attach(*model_);
        usbsim::Port* plugged = &usb_->Plug(model_);
        machine_->Settle(simk::kTicksPerSecond / 10);
        usbsim::Port& port = *plugged;
        sim::DeviceNode* child = KsChild(port);
        EXPECT_NE(child, nullptr);
        child_ = child != nullptr ? child->pdo : nullptr;
        return port;
    }

    // An open filter and its streaming pin, created with the format the
    // filter proposes.
    struct AudioPin {
        Owned filter;
        Owned pin;
        WAVEFORMATEXTENSIBLE wave{};
        std::uint32_t FrameBytes() const { return wave.Format.nBlockAlign; }
        std::uint32_t FramesPer10Ms() const { return wave.Format.nSamplesPerSec / 100; }
    };
    void OpenAudio(const std::u16string& prefix, AudioPin* p) {
        const std::u16string reference = FirstEndpoint(child_, prefix);
        ASSERT_FALSE(reference.empty());
        ASSERT_EQ(simks::OpenFilter(child_, reference, &p->filter), STATUS_SUCCESS);
        KSP_PIN proposed{{KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_GET}, 0, 0};
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
        ULONG_PTR got = 0;
        ASSERT_EQ(simks::Property(p->filter, &proposed, sizeof proposed, &format, sizeof format, &got), STATUS_SUCCESS);
        p->wave = format.WaveFormatExt;
        ASSERT_EQ(p->wave.Format.nChannels, 2);
        ASSERT_EQ(p->wave.Format.wBitsPerSample, 32) << "the signal is written as 32-bit containers";
        ASSERT_EQ(simks::CreatePin(p->filter, 0, &format.DataFormat, &p->pin), STATUS_SUCCESS);
    }
    static void CloseAudio(AudioPin* p) {
        simks::Close(&p->pin);
        simks::Close(&p->filter);
    }

    // Buffers of 10 ms queued on a pin, one request each: render buffers
    // carry the test signal from frame `firstFrame` on, capture buffers are
    // empty room.
    struct Queued {
        std::vector<std::vector<std::uint8_t>> data;
        std::vector<std::unique_ptr<simks::StreamRequest>> requests;
    };
    void QueueBuffers(const AudioPin& p, bool render, std::uint32_t count, Queued* q, std::uint32_t firstFrame = 0) {
        const std::uint32_t frames = p.FramesPer10Ms();
        for (std::uint32_t b = 0; b < count; ++b) {
            q->data.emplace_back(frames * p.FrameBytes(), 0);
            std::vector<std::uint8_t>& data = q->data.back();
            for (std::uint32_t f = 0; render && f < frames; ++f) {
                for (std::uint32_t c = 0; c < 2; ++c) {
                    const std::uint32_t word = SignalWord(firstFrame + b * frames + f, c);
                    std::memcpy(data.data() + f * p.FrameBytes() + c * 4, &word, 4);
                }
            }
            KSSTREAM_HEADER h{};
            h.Size = sizeof h;
            h.FrameExtent = static_cast<ULONG>(data.size());
            h.DataUsed = render ? h.FrameExtent : 0;
            h.Data = data.data();
            std::unique_ptr<simks::StreamRequest> request;
            ASSERT_EQ(simks::StreamRequest::Submit(p.pin, render, {h}, &request), STATUS_PENDING);
            q->requests.push_back(std::move(request));
        }
    }
    // The 2-channel words of every completed capture buffer in order, as
    // far as the pin filled them.
    static std::vector<std::array<std::uint32_t, 2>> Captured(const Queued& q) {
        std::vector<std::array<std::uint32_t, 2>> frames;
        for (std::size_t b = 0; b < q.requests.size() && q.requests[b]->Done(); ++b) {
            const ULONG used = q.requests[b]->Headers()[0].DataUsed;
            for (ULONG off = 0; off + 8 <= used; off += 8) {
                std::array<std::uint32_t, 2> frame{};
                std::memcpy(frame.data(), q.data[b].data() + off, 8);
                frames.push_back(frame);
            }
        }
        return frames;
    }
    KSAUDIO_POSITION Position(const simks::Object& pin) {
        KSPROPERTY position{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
        KSAUDIO_POSITION at{};
        ULONG_PTR got = 0;
        EXPECT_EQ(simks::Property(pin, &position, sizeof position, &at, sizeof at, &got), STATUS_SUCCESS);
        return at;
    }

    // The node of the given type on an open filter (KSPROPERTY_TOPOLOGY_NODES), or -1.
    static LONG NodeOfType(const simks::Object& filter, const GUID& type) {
        KSPROPERTY nodes{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
        std::vector<UCHAR> answer(sizeof(KSMULTIPLE_ITEM) + 16 * sizeof(GUID));
        ULONG_PTR got = 0;
        if (simks::Property(filter, &nodes, sizeof nodes, answer.data(), static_cast<ULONG>(answer.size()), &got) !=
            STATUS_SUCCESS) {
            return -1;
        }
        KSMULTIPLE_ITEM list{};
        std::memcpy(&list, answer.data(), sizeof list);
        for (ULONG n = 0; n < list.Count && n < 16; ++n) {
            GUID g{};
            std::memcpy(&g, answer.data() + sizeof list + n * sizeof(GUID), sizeof g);
            if (IsEqualGUID(g, type)) return static_cast<LONG>(n);
        }
        return -1;
    }

    // A control-change registration on one node of an open filter: a
    // notification event the class signals.
    struct Registration {
        KEVENT event{};
        KSEVENTDATA data{};
    };
    void RegisterControlChange(const simks::Object& filter, LONG node, Registration* r) {
        KeInitializeEvent(&r->event, NotificationEvent, FALSE);
        r->data = {};
        r->data.NotificationType = KSEVENTF_EVENT_OBJECT;
        r->data.EventObject.Event = &r->event;
        KSE_NODE change{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                         KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                        static_cast<ULONG>(node),
                        0};
        ASSERT_EQ(simks::EnableEvent(filter, &change, sizeof change, &r->data), STATUS_SUCCESS);
    }
    static bool Signalled(Registration& r) { return KeReadStateEvent(&r.event) != 0; }

    // nembra's control interface as a user program opens it (the audio
    // interface class the installation names), in a process of its own.
    void OpenNembra(usbsim::Port& port) {
        std::u16string link;
        for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
            if (r.pdo == port.Pdo() && r.enabled && simpnp::GuidText(r.classGuid) == e2e::kAudioInterfaceGuid) {
                link = r.symbolicLink;
            }
        }
        ASSERT_FALSE(link.empty());
        process_ = simk::CreateProcess("faderdeck.exe");
        ASSERT_EQ(simk::OpenDeviceInterface(process_, link, &nembra_), STATUS_SUCCESS);
    }
    void CloseNembra() {
        if (process_ == nullptr) return;
        simk::CloseUserHandle(process_, nembra_);
        simk::DestroyProcess(process_);
        process_ = nullptr;
    }
    // A buffered request of the program with its input in the process's memory.
    NTSTATUS Nembra(ULONG code, const void* input, ULONG length) {
        void* in = simk::UserAllocate(process_, length);
        std::memcpy(in, input, length);
        ULONG_PTR got = 0;
        const NTSTATUS status = simk::UserDeviceIoControl(process_, nembra_, code, in, length, nullptr, 0, &got);
        simk::UserFree(process_, in);
        return status;
    }
    // What NEMBRA_SetVolume / NEMBRA_SetMute send: the volume of output
    // channel 1 (the first of the sound device) in 1/256 dB; the output
    // master's mute (the Q6 mutes its playback as a whole).
    NTSTATUS SetVolumeFromOutside(std::int16_t value) {
        const ChannelControlValue request{0, 1, value, 0};
        return Nembra(IOCTL_NEMBRA_SET_VOLUME, &request, sizeof request);
    }
    NTSTATUS SetMuteFromOutside(bool mute) {
        const ChannelControlValue request{0, 0, static_cast<std::int16_t>(mute ? 1 : 0), 0};
        return Nembra(IOCTL_NEMBRA_SET_MUTE, &request, sizeof request);
    }

    void TearDown() override {
        CloseNembra();
        KsImageTest::TearDown();
    }

    PDEVICE_OBJECT child_ = nullptr;
    std::map<std::u16string, ULONG> settings_;  // device values written before the plug
    std::vector<std::u16string> subkeys_;       // keys made under the device key before the plug
    std::shared_ptr<simdev::AudioClassResponder> responder_;
    PEPROCESS process_ = nullptr;
    HANDLE nembra_ = nullptr;
};

// The device's IN stream (the test signal on its first two channels, a
// marker on the others) reaches the frames of a capture pin bit for bit:
// consecutive device frames, no gap, no sample dropped or repeated, every
// buffer filled whole.
TEST_F(KsEndToEndTest, CapturePinReceivesTheDevicesInSignalBitExact) {
    usbsim::Port& port = StartQ6();
    ASSERT_NE(child_, nullptr);
    simdev::DeviceModel* model = model_.get();
    model_->SetSampleSource(kInEndpoint, [model](std::uint64_t first, std::uint32_t frames, std::uint32_t bytesPerFrame,
                                                 std::uint8_t* out) {
        const simdev::IsoStatistics in = model->Statistics(kInEndpoint);
        const std::uint32_t subslot = in.subslotBytes;
        for (std::uint32_t f = 0; f < frames; ++f) {
            for (std::uint32_t c = 0; c * subslot < bytesPerFrame; ++c) {
                const std::uint32_t word =
                    c < 2 ? SignalWord(static_cast<std::uint32_t>(first + f), c) : 0x7F000000u | c << 16;
                for (std::uint32_t b = 0; b < subslot; ++b) {
                    out[f * bytesPerFrame + c * subslot + b] = static_cast<std::uint8_t>(word >> (32 - 8 * (subslot - b)));
                }
            }
        }
    });
    Queued q;  // before the pin: the pin closes first, ending what is still queued
    AudioPin capture;
    ASSERT_NO_FATAL_FAILURE(OpenAudio(u"pcm_in_", &capture));
    ASSERT_EQ(simks::SetState(capture.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    constexpr std::uint32_t kBuffers = 20;
    ASSERT_NO_FATAL_FAILURE(QueueBuffers(capture, false, kBuffers, &q));
    ASSERT_EQ(simks::SetState(capture.pin, KSSTATE_RUN), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 300);

    for (const auto& request : q.requests) {
        ASSERT_TRUE(request->Done());
        EXPECT_EQ(request->Status(), STATUS_SUCCESS);
        EXPECT_EQ(request->Headers()[0].DataUsed, request->Headers()[0].FrameExtent) << "every buffer filled whole";
    }
    const std::uint32_t kept = Kept(model_->Statistics(kInEndpoint).bitResolution);
    const auto frames = Captured(q);
    ASSERT_EQ(frames.size(), std::size_t{kBuffers} * capture.FramesPer10Ms());
    // The first frame names the device frame the stream started at.
    const std::uint32_t start = (frames[0][0] >> 16) - 1;
    for (std::size_t j = 0; j < frames.size(); ++j) {
        const std::uint32_t device = start + static_cast<std::uint32_t>(j);
        ASSERT_EQ(frames[j][0], SignalWord(device, 0) & kept) << "frame " << j;
        ASSERT_EQ(frames[j][1], SignalWord(device, 1) & kept) << "frame " << j;
    }
    const KSAUDIO_POSITION at = Position(capture.pin);
    EXPECT_EQ(at.PlayOffset, std::uint64_t{kBuffers} * capture.FramesPer10Ms() * capture.FrameBytes());

    CloseAudio(&capture);
    Unplug(port);
}

// With the device's loopback on, what a render pin plays comes back in a
// capture pin's frames: the whole signal in order, silence before and
// after it.
TEST_F(KsEndToEndTest, LoopbackBringsWhatARenderPinPlaysBackInCaptureFrames) {
    usbsim::Port& port = StartQ6();
    ASSERT_NE(child_, nullptr);
    model_->SetLoopback(true);
    Queued played, recorded;
    AudioPin render, capture;
    ASSERT_NO_FATAL_FAILURE(OpenAudio(u"pcm_out_", &render));
    ASSERT_NO_FATAL_FAILURE(OpenAudio(u"pcm_in_", &capture));
    ASSERT_EQ(render.wave.Format.nSamplesPerSec, capture.wave.Format.nSamplesPerSec);
    ASSERT_EQ(simks::SetState(capture.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(simks::SetState(render.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    constexpr std::uint32_t kPlayed = 20;
    ASSERT_NO_FATAL_FAILURE(QueueBuffers(render, true, kPlayed, &played));
    ASSERT_NO_FATAL_FAILURE(QueueBuffers(capture, false, 50, &recorded));
    ASSERT_EQ(simks::SetState(capture.pin, KSSTATE_RUN), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 50);
    ASSERT_EQ(simks::SetState(render.pin, KSSTATE_RUN), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 500);

    for (const auto& request : played.requests) ASSERT_TRUE(request->Done());
    const std::uint32_t kept = Kept(model_->Statistics(kOutEndpoint).bitResolution) &
                               Kept(model_->Statistics(kInEndpoint).bitResolution);
    const auto frames = Captured(recorded);
    ASSERT_EQ(frames.size(), std::size_t{50} * capture.FramesPer10Ms());
    const std::uint32_t signalFrames = kPlayed * render.FramesPer10Ms();
    std::size_t j = 0;
    while (j < frames.size() && frames[j][0] == 0 && frames[j][1] == 0) ++j;
    ASSERT_GT(j, 0u) << "silence before the render pin runs";
    ASSERT_LE(j + signalFrames, frames.size()) << "the whole signal came back";
    for (std::uint32_t n = 0; n < signalFrames; ++n, ++j) {
        ASSERT_EQ(frames[j][0], SignalWord(n, 0) & kept) << "signal frame " << n;
        ASSERT_EQ(frames[j][1], SignalWord(n, 1) & kept) << "signal frame " << n;
    }
    for (; j < frames.size(); ++j) ASSERT_EQ(frames[j][0] | frames[j][1], 0u) << "silence after the signal";

    CloseAudio(&render);
    CloseAudio(&capture);
    Unplug(port);
}

// A volume change from outside the kernel-streaming path (the request
// NEMBRA_SetVolume sends) raises KSEVENT_CONTROL_CHANGE on the volume-node
// registration of every open instance of the filter, once, 50 ms of machine
// time after the last change of a burst; a set through the volume node
// itself raises none; a mute change through the control path raises the
// mute node's.
TEST_F(KsEndToEndTest, VolumeAndMuteChangedFromOutsideRaiseControlChangeOnEveryInstance) {
    usbsim::Port& port = StartQ6();
    ASSERT_NE(child_, nullptr);
    const std::u16string reference = FirstEndpoint(child_, u"pcm_out_");
    ASSERT_FALSE(reference.empty());
    Owned first, second;
    ASSERT_EQ(simks::OpenFilter(child_, reference, &first), STATUS_SUCCESS);
    ASSERT_EQ(simks::OpenFilter(child_, reference, &second), STATUS_SUCCESS);
    const LONG volume = NodeOfType(first, KSNODETYPE_VOLUME);
    const LONG mute = NodeOfType(first, KSNODETYPE_MUTE);
    ASSERT_GE(volume, 0) << "the Q6's playback has a volume control";
    Registration firstVolume, secondVolume, firstMute;
    ASSERT_NO_FATAL_FAILURE(RegisterControlChange(first, volume, &firstVolume));
    ASSERT_NO_FATAL_FAILURE(RegisterControlChange(second, volume, &secondVolume));
    if (mute >= 0) {
        ASSERT_NO_FATAL_FAILURE(RegisterControlChange(first, mute, &firstMute));
    }
    ASSERT_NO_FATAL_FAILURE(OpenNembra(port));

    // A burst: three changes 20 ms apart.
    for (std::int16_t value : {-10 * 256, -12 * 256, -14 * 256}) {
        ASSERT_EQ(SetVolumeFromOutside(value), STATUS_SUCCESS);
        machine_->Settle(simk::kTicksPerMs * 20);
        EXPECT_FALSE(Signalled(firstVolume)) << "not before the burst is over";
    }
    machine_->Settle(simk::kTicksPerMs * 25);  // 45 ms after the last change
    EXPECT_FALSE(Signalled(firstVolume));
    EXPECT_FALSE(Signalled(secondVolume));
    machine_->Settle(simk::kTicksPerMs * 15);  // 60 ms after it
    EXPECT_TRUE(Signalled(firstVolume));
    EXPECT_TRUE(Signalled(secondVolume)) << "every open instance";

    // The new level reads back through the node, in 1/65536 dB.
    KSNODEPROPERTY_AUDIO_CHANNEL channel{{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                           KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY},
                                          static_cast<ULONG>(volume),
                                          0},
                                         0,
                                         0};
    LONG level = 0;
    ULONG_PTR got = 0;
    ASSERT_EQ(simks::Property(first, &channel, sizeof channel, &level, sizeof level, &got), STATUS_SUCCESS);
    EXPECT_EQ(level, -14 * 65536);

    // A set through the node is the audio stack's own: no event comes back.
    KeClearEvent(&firstVolume.event);
    KeClearEvent(&secondVolume.event);
    channel.NodeProperty.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    level = -20 * 65536;
    ASSERT_EQ(simks::Property(first, &channel, sizeof channel, &level, sizeof level, &got), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 200);
    EXPECT_FALSE(Signalled(firstVolume));
    EXPECT_FALSE(Signalled(secondVolume));

    if (mute >= 0) {
        ASSERT_EQ(SetMuteFromOutside(true), STATUS_SUCCESS);
        machine_->Settle(simk::kTicksPerMs * 20);
        EXPECT_TRUE(Signalled(firstMute));
        ULONG muted = 0;
        channel.NodeProperty.NodeId = static_cast<ULONG>(mute);
        channel.NodeProperty.Property.Id = KSPROPERTY_AUDIO_MUTE;
        channel.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
        ASSERT_EQ(simks::Property(first, &channel, sizeof channel, &muted, sizeof muted, &got), STATUS_SUCCESS);
        EXPECT_EQ(muted, 1u);
    }

    CloseNembra();
    simks::Close(&first);
    simks::Close(&second);
    Unplug(port);
}

// The position of a render pin counts the bytes nembra has released: it
// only grows while the pin runs, the write offset adds what is still
// queued, and STOP puts it back to 0.
TEST_F(KsEndToEndTest, RenderPositionCountsReleasedBytesAndStopResetsIt) {
    usbsim::Port& port = StartQ6();
    ASSERT_NE(child_, nullptr);
    Queued q;
    AudioPin render;
    ASSERT_NO_FATAL_FAILURE(OpenAudio(u"pcm_out_", &render));
    ASSERT_EQ(simks::SetState(render.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    constexpr std::uint32_t kBuffers = 10;
    ASSERT_NO_FATAL_FAILURE(QueueBuffers(render, true, kBuffers, &q));
    const std::uint64_t total = std::uint64_t{kBuffers} * render.FramesPer10Ms() * render.FrameBytes();
    KSAUDIO_POSITION at = Position(render.pin);
    EXPECT_EQ(at.PlayOffset, 0u);
    EXPECT_EQ(at.WriteOffset, total) << "everything queued";
    ASSERT_EQ(simks::SetState(render.pin, KSSTATE_RUN), STATUS_SUCCESS);
    std::uint64_t last = 0;
    bool between = false;
    for (int ms = 0; ms < 150; ms += 2) {
        machine_->Settle(simk::kTicksPerMs * 2);
        at = Position(render.pin);
        ASSERT_GE(at.PlayOffset, last) << "at " << ms << " ms";
        ASSERT_LE(at.PlayOffset, total);
        EXPECT_EQ(at.WriteOffset, total);
        between = between || (at.PlayOffset > 0 && at.PlayOffset < total);
        last = at.PlayOffset;
    }
    EXPECT_TRUE(between) << "the position moved while the frames played";
    EXPECT_EQ(last, total);
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(simks::SetState(render.pin, s), STATUS_SUCCESS);
    at = Position(render.pin);
    EXPECT_EQ(at.PlayOffset, 0u);
    EXPECT_EQ(at.WriteOffset, 0u);

    CloseAudio(&render);
    Unplug(port);
}

// The machine sleeps with a render pin running: the power walk stops the
// pin's stream under the audio stack, which still sees RUN, and nothing
// plays while the device sleeps. nembra rebuilds its sound devices when the
// device powers up again, so its filters come back as new ones (the old
// instance's factory is gone and its pin is left out of the D0 walk); a pin
// on the new filter plays.
TEST_F(KsEndToEndTest, SleepStopsTheRunningPinUnseenAndWakeBringsNewFilters) {
    usbsim::Port& port = StartQ6();
    ASSERT_NE(child_, nullptr);
    Queued q, fresh;
    AudioPin render;
    ASSERT_NO_FATAL_FAILURE(OpenAudio(u"pcm_out_", &render));
    ASSERT_EQ(simks::SetState(render.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(QueueBuffers(render, true, 40, &q));
    ASSERT_EQ(simks::SetState(render.pin, KSSTATE_RUN), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 100);
    const KSAUDIO_POSITION before = Position(render.pin);
    ASSERT_GT(before.PlayOffset, 0u);
    ASSERT_LT(before.PlayOffset, before.WriteOffset);

    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 100);
    KSSTATE state = KSSTATE_STOP;
    ASSERT_EQ(simks::GetState(render.pin, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_RUN) << "the audio stack sees no change";
    const KSAUDIO_POSITION asleep = Position(render.pin);
    machine_->Settle(simk::kTicksPerMs * 100);
    EXPECT_EQ(Position(render.pin).PlayOffset, asleep.PlayOffset) << "nothing plays while the device sleeps";

    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 200);
    ASSERT_EQ(simks::GetState(render.pin, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_RUN);
    AudioPin again;
    ASSERT_NO_FATAL_FAILURE(OpenAudio(u"pcm_out_", &again));
    ASSERT_EQ(simks::SetState(again.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(QueueBuffers(again, true, 10, &fresh));
    ASSERT_EQ(simks::SetState(again.pin, KSSTATE_RUN), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 200);
    for (const auto& request : fresh.requests) ASSERT_TRUE(request->Done());
    EXPECT_EQ(Position(again.pin).PlayOffset, Position(again.pin).WriteOffset);

    CloseAudio(&again);
    CloseAudio(&render);
    Unplug(port);
}

// A MIDI pin of the port's filter (render: pin 0; capture: pin 1, after
// its bridge pin) with the format its intersection gives.
void OpenMidi(PDEVICE_OBJECT child, const std::u16string& reference, bool render, simks::Object* filter,
              simks::Object* pin) {
    ASSERT_EQ(simks::OpenFilter(child, reference, filter), STATUS_SUCCESS);
    const ULONG streaming = render ? 0 : 1;
    KSDATARANGE_MUSIC caller{};
    caller.DataRange = {sizeof caller, 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
                        KSDATAFORMAT_SPECIFIER_NONE};
    caller.Technology = KSMUSIC_TECHNOLOGY_PORT;
    std::vector<UCHAR> format;
    ULONG_PTR size = 0;
    ASSERT_EQ(kstest::Intersect(*filter, streaming, &caller, sizeof caller, 64, &format, &size), STATUS_SUCCESS);
    ASSERT_EQ(size, 64u);
    ASSERT_EQ(simks::CreatePin(*filter, streaming, reinterpret_cast<const KSDATAFORMAT*>(format.data()), pin),
              STATUS_SUCCESS);
}

// The cable of a MIDI filter's reference string ("midi_out_00_01": 1).
std::uint8_t CableOf(const std::u16string& reference) {
    return static_cast<std::uint8_t>((reference[reference.size() - 2] - u'0') * 10 + (reference.back() - u'0'));
}

// MIDI both ways through the Q6's ports: the bytes of a render frame's
// KSMUSICFORMAT packet leave on the MIDI OUT endpoint as USB MIDI event
// packets of the port's cable; an event the device sends arrives in a
// capture frame as one packet with its byte count and the milliseconds
// since the pin started running.
TEST_F(KsEndToEndTest, MidiBothWaysThroughTheDevicesPorts) {
    usbsim::Port& port = StartQ6();
    ASSERT_NE(child_, nullptr);
    const std::u16string out = FirstEndpoint(child_, u"midi_out_");
    const std::u16string in = FirstEndpoint(child_, u"midi_in_");
    ASSERT_FALSE(out.empty());
    ASSERT_FALSE(in.empty());

    // The frames and their requests outlive the pins (closed first on the way out).
    std::vector<std::vector<UCHAR>> frames = {{0x90, 0x3C, 0x64}, {0xB0, 0x07, 0x50}};
    std::vector<UCHAR> room(64, 0xEE);
    std::vector<std::unique_ptr<simks::StreamRequest>> sent;
    std::unique_ptr<simks::StreamRequest> received;
    Owned renderFilter, render, captureFilter, capture;
    ASSERT_NO_FATAL_FAILURE(OpenMidi(child_, out, true, &renderFilter, &render));
    ASSERT_NO_FATAL_FAILURE(OpenMidi(child_, in, false, &captureFilter, &capture));
    for (const simks::Object* pin : {&render, &capture}) ASSERT_EQ(simks::SetState(*pin, KSSTATE_RUN), STATUS_SUCCESS);
    model_->TakeOut(kMidiOutEndpoint);

    // Render: note on, then a three-byte controller change, one frame each.
    const std::uint8_t outCable = CableOf(out);
    for (std::vector<UCHAR>& bytes : frames) {
        const KSMUSICFORMAT packet{0, static_cast<ULONG>(bytes.size())};
        std::vector<UCHAR> frame(32, 0);
        std::memcpy(frame.data(), &packet, sizeof packet);
        std::memcpy(frame.data() + sizeof packet, bytes.data(), bytes.size());
        bytes = frame;  // kept alive until the request ends
        KSSTREAM_HEADER h{};
        h.Size = sizeof h;
        h.FrameExtent = static_cast<ULONG>(bytes.size());
        h.DataUsed = static_cast<ULONG>(sizeof packet + 3);
        h.Data = bytes.data();
        std::unique_ptr<simks::StreamRequest> request;
        ASSERT_EQ(simks::StreamRequest::Submit(render, true, {h}, &request), STATUS_PENDING);
        sent.push_back(std::move(request));
    }
    machine_->Settle(simk::kTicksPerMs * 20);
    for (const auto& request : sent) {
        ASSERT_TRUE(request->Done());
        EXPECT_EQ(request->Status(), STATUS_SUCCESS);
    }
    std::vector<std::uint8_t> onTheWire;
    for (const simdev::Bytes& transfer : model_->TakeOut(kMidiOutEndpoint)) {
        onTheWire.insert(onTheWire.end(), transfer.begin(), transfer.end());
    }
    const std::vector<std::uint8_t> expected = {std::uint8_t(outCable << 4 | 0x9), 0x90, 0x3C, 0x64,
                                                std::uint8_t(outCable << 4 | 0xB), 0xB0, 0x07, 0x50};
    EXPECT_EQ(onTheWire, expected);

    // Capture: a frame waits; 30 ms after RUN the device sends a note off.
    KSSTREAM_HEADER h{};
    h.Size = sizeof h;
    h.FrameExtent = static_cast<ULONG>(room.size());
    h.Data = room.data();
    ASSERT_EQ(simks::StreamRequest::Submit(capture, false, {h}, &received), STATUS_PENDING);
    machine_->Settle(simk::kTicksPerMs * 10);
    EXPECT_FALSE(received->Done()) << "nothing came yet";
    const std::uint8_t inCable = CableOf(in);
    model_->QueueIn(kMidiInEndpoint, {std::uint8_t(inCable << 4 | 0x8), 0x80, 0x3C, 0x00});
    machine_->Settle(simk::kTicksPerMs * 10);
    ASSERT_TRUE(received->Done());
    EXPECT_EQ(received->Status(), STATUS_SUCCESS);
    EXPECT_EQ(received->Headers()[0].DataUsed, 12u) << "the packet header and 3 bytes, rounded to 4";
    KSMUSICFORMAT packet{};
    std::memcpy(&packet, room.data(), sizeof packet);
    EXPECT_EQ(packet.ByteCount, 3u);
    EXPECT_GE(packet.TimeDeltaMs, 30u);
    EXPECT_LE(packet.TimeDeltaMs, 32u);
    EXPECT_EQ(std::vector<UCHAR>(room.begin() + 8, room.begin() + 11), (std::vector<UCHAR>{0x80, 0x3C, 0x00}));

    for (simks::Object* o : {&render, &renderFilter, &capture, &captureFilter}) simks::Close(o);
    Unplug(port);
}

// The jacks of a render filter whose output terminal has a connector
// control: JACK_DESCRIPTION reads IsConnected from the device; a jack
// plugged on the device raises KSEVENT_PINCAPS_JACKINFOCHANGE on the filter,
// after which the description shows it connected.
TEST_F(KsEndToEndTest, JackPluggedOnTheDeviceRaisesJackInfoChangeAndShowsConnected) {
    constexpr std::uint8_t kSpeakerTerminal = 3;
    usbsim::Port& port = StartQ6([](simdev::Profile& profile) {
        // The speaker's output terminal (12 bytes, id 3) declares a
        // read-only connector control in its bmControls (offset 9).
        simdev::Bytes& block = profile.configurations[0];
        const simdev::Bytes terminal = {0x0C, 0x24, 0x03, kSpeakerTerminal};
        auto at = std::search(block.begin(), block.end(), terminal.begin(), terminal.end());
        ASSERT_NE(at, block.end());
        at[9] |= 0x04;
    });
    ASSERT_NE(child_, nullptr);
    ASSERT_NE(responder_, nullptr);
    const std::u16string reference = FirstEndpoint(child_, u"pcm_out_");
    ASSERT_FALSE(reference.empty());
    Owned filter;
    ASSERT_EQ(simks::OpenFilter(child_, reference, &filter), STATUS_SUCCESS);

    auto connected = [&filter]() {
        KSP_PIN request{{KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET}, 1, 0};
        ULONG_PTR size = 0;
        EXPECT_EQ(simks::Property(filter, &request, sizeof request, nullptr, 0, &size), STATUS_BUFFER_OVERFLOW);
        std::vector<UCHAR> answer(size);
        EXPECT_EQ(simks::Property(filter, &request, sizeof request, answer.data(), static_cast<ULONG>(size), &size),
                  STATUS_SUCCESS);
        std::vector<bool> out;
        KSMULTIPLE_ITEM list{};
        std::memcpy(&list, answer.data(), sizeof list);
        for (ULONG j = 0; j < list.Count && sizeof list + (j + 1) * sizeof(KSJACK_DESCRIPTION) <= answer.size(); ++j) {
            KSJACK_DESCRIPTION jack{};
            std::memcpy(&jack, answer.data() + sizeof list + j * sizeof jack, sizeof jack);
            out.push_back(jack.IsConnected != 0);
        }
        return out;
    };
    const std::vector<bool> before = connected();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(std::count(before.begin(), before.end(), true), 0) << "nothing plugged yet";

    KEVENT changed;
    KeInitializeEvent(&changed, NotificationEvent, FALSE);
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_OBJECT;
    data.EventObject.Event = &changed;
    KSEVENT jackEvent{KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, KSEVENT_TYPE_ENABLE};
    ASSERT_EQ(simks::EnableEvent(filter, &jackEvent, sizeof jackEvent, &data), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 50);
    EXPECT_EQ(KeReadStateEvent(&changed), 0);

    ASSERT_TRUE(responder_->SetConnector(*model_, kSpeakerTerminal, 0x3));  // both channels' plug
    machine_->Settle(simk::kTicksPerMs * 50);
    EXPECT_NE(KeReadStateEvent(&changed), 0);
    const std::vector<bool> after = connected();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(std::count(after.begin(), after.end(), false), 0) << "every jack of the two channels is plugged";

    ASSERT_EQ(simks::DisableEvent(filter, &data), STATUS_SUCCESS);
    simks::Close(&filter);
    Unplug(port);
}

// A sample-rate change through nembra's control interface: with
// KsSampleRateControl 2 the rate is part of every sound device's reference
// string, and the filters are recreated under the new rate's names (the old
// names' interfaces disabled, their new opens refused) while an instance
// opened before keeps answering until it is closed; back at the first rate
// the first names come back, each opening one filter again. With 1 the
// filters stay as they are.
TEST_F(KsEndToEndTest, SampleRateChangeRecreatesTheFiltersAsKsSampleRateControlSays) {
    struct Row {
        ULONG control;
        bool recreated;
    } rows[] = {{2, true}, {1, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.control);
        settings_ = {{u"KsSampleRateControl", row.control}};
        usbsim::Port& port = StartQ6();
        ASSERT_NE(child_, nullptr);
        auto enabledPcm = [this]() {
            std::set<std::u16string> out;
            for (const auto& [reference, e] : Endpoints(child_)) {
                if (reference.rfind(u"pcm_", 0) == 0 && e.enabled) out.insert(reference);
            }
            return out;
        };
        const std::set<std::u16string> before = enabledPcm();
        ASSERT_FALSE(before.empty());
        for (const std::u16string& r : before) {
            const bool suffixed = r.size() > 6 && r.compare(r.size() - 6, 6, u"_48000") == 0;
            EXPECT_EQ(suffixed, row.recreated) << simreg::ToUtf8(r);
        }
        const std::u16string reference = *before.begin();
        Owned old;
        ASSERT_EQ(simks::OpenFilter(child_, reference, &old), STATUS_SUCCESS);
        auto pinTypes = [](const simks::Object& filter) {
            KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
            ULONG count = 0;
            ULONG_PTR got = 0;
            const NTSTATUS status = simks::Property(filter, &ctypes, sizeof ctypes, &count, sizeof count, &got);
            return status == STATUS_SUCCESS ? count : 0;
        };
        ASSERT_EQ(pinTypes(old), 2u);

        ASSERT_NO_FATAL_FAILURE(OpenNembra(port));
        const ULONG rate96 = 96000, rate48 = 48000;
        ASSERT_EQ(Nembra(IOCTL_NEMBRA_SET_SAMPLE_RATE, &rate96, sizeof rate96), STATUS_SUCCESS);
        machine_->Settle(simk::kTicksPerMs * 500);
        const std::set<std::u16string> after = enabledPcm();
        EXPECT_EQ(after.size(), before.size());
        for (const std::u16string& r : before) {
            std::u16string renamed = r;
            if (row.recreated) renamed.replace(r.size() - 6, 6, u"_96000");
            EXPECT_EQ(after.count(renamed), 1u) << simreg::ToUtf8(renamed);
        }
        EXPECT_EQ(pinTypes(old), 2u) << "the instance opened before still answers";
        Owned again;
        EXPECT_EQ(simks::OpenFilter(child_, reference, &again) == STATUS_SUCCESS, !row.recreated);
        simks::Close(&again);

        ASSERT_EQ(Nembra(IOCTL_NEMBRA_SET_SAMPLE_RATE, &rate48, sizeof rate48), STATUS_SUCCESS);
        machine_->Settle(simk::kTicksPerMs * 500);
        EXPECT_EQ(enabledPcm(), before);
        for (const std::u16string& r : before) {
            Owned filter;
            EXPECT_EQ(simks::OpenFilter(child_, r, &filter), STATUS_SUCCESS) << simreg::ToUtf8(r);
            EXPECT_EQ(pinTypes(filter), 2u);
            simks::Close(&filter);
        }
        EXPECT_EQ(pinTypes(old), 2u);
        simks::Close(&old);
        CloseNembra();
        Unplug(port);
    }
}

// A change of the channel configuration through nembra's control interface
// (a sound device profile, a virtual sound device profile, hidden hardware
// channels) rebuilds nembra's streaming: the filters go and come back, and
// the Windows endpoints are there again after each request.
TEST_F(KsEndToEndTest, ChannelConfigurationChangesBringTheEndpointsBack) {
    subkeys_ = {u"Config\\SoundDeviceProfiles\\Studio", u"Config\\StreamFormatOut_02", u"Config\\StreamIn"};
    usbsim::Port& port = StartQ6();
    ASSERT_NE(child_, nullptr);
    auto enabledPcm = [this]() {
        std::set<std::u16string> out;
        for (const auto& [reference, e] : Endpoints(child_)) {
            if (reference.rfind(u"pcm_", 0) == 0 && e.enabled) out.insert(reference);
        }
        return out;
    };
    const std::set<std::u16string> before = enabledPcm();
    ASSERT_FALSE(before.empty());
    ASSERT_NO_FATAL_FAILURE(OpenNembra(port));

    SoundDeviceProfile profile{};
    profile.Selector = (1u << 16) | 2u;  // playback, alternate setting 2 (not the one streamed)
    std::memcpy(profile.ProfileName, u"Studio", 6 * sizeof(char16_t));
    SoundDeviceProfile virtualProfile = profile;
    virtualProfile.Selector = 1;  // the virtual inputs
    HwChannelHiddenFlags hidden{};
    hidden.StreamFormatId = (1u << 16) | 3u;  // nothing hidden
    const struct Row {
        const char* what;
        ULONG code;
        const void* record;
        ULONG length;
    } rows[] = {
        {"sound device profile", IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE, &profile, sizeof profile},
        {"virtual sound device profile", IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE, &virtualProfile,
         sizeof virtualProfile},
        {"hidden channel flags", IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS, &hidden, sizeof hidden},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(Nembra(row.code, row.record, row.length), STATUS_SUCCESS);
        machine_->Settle(simk::kTicksPerMs * 500);
        EXPECT_EQ(enabledPcm(), before);
        for (const std::u16string& r : before) {
            Owned filter;
            EXPECT_EQ(simks::OpenFilter(child_, r, &filter), STATUS_SUCCESS) << simreg::ToUtf8(r);
        }
    }
    CloseNembra();
    Unplug(port);
}

// A stop for rebalance of the USB device reaches its kernel-streaming child
// first (query, then stop, children before parents); nembra reports the
// child again when it starts, and the child (a new device object of the
// same instance) starts after it: it never stays started on a stopped
// device, and its endpoints come back once each.
TEST_F(KsEndToEndTest, RebalanceOfTheDeviceStopsItsKsChildFirstAndRestartsItAfter) {
    usbsim::Port& port = StartQ6();
    ASSERT_NE(child_, nullptr);
    const std::u16string ksInstance = machine_->Node(child_)->instancePath;
    const std::u16string usbInstance = NodeOf(port)->instancePath;
    const auto before = Endpoints(child_);
    machine_->ClearTranscript();
    ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerSecond / 10);
    std::vector<std::string> order;
    for (const sim::IrpRecord& r : machine_->Transcript()) {
        if (r.major != IRP_MJ_PNP || (r.device != ksInstance && r.device != usbInstance)) continue;
        const char* what = r.minor == IRP_MN_QUERY_STOP_DEVICE ? "query-stop"
                           : r.minor == IRP_MN_STOP_DEVICE     ? "stop"
                           : r.minor == IRP_MN_START_DEVICE    ? "start"
                                                               : nullptr;
        if (what != nullptr) order.push_back(std::string(r.device == ksInstance ? "ks " : "usb ") + what);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ks query-stop", "usb query-stop", "ks stop", "usb stop", "usb start",
                                               "ks start"}));
    sim::DeviceNode* child = KsChild(port);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->state, sim::NodeState::Started);
    const auto after = Endpoints(child->pdo);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [reference, e] : after) {
        SCOPED_TRACE(simreg::ToUtf8(reference));
        EXPECT_TRUE(e.enabled);
        Owned filter;
        EXPECT_EQ(simks::OpenFilter(child->pdo, reference, &filter), STATUS_SUCCESS);
    }
    Unplug(port);
}

}  // namespace
