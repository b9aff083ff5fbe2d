// The images as they ship: nembra.sys on a shipped device profile and
// nembraks.sys, installed for the hardware ids of nembra's kernel-streaming
// child, loaded by path. nembraks binds to nembra's host interface and
// publishes one filter per sound device and MIDI port; stopping, disabling
// and unplugging leave nothing behind (the machine's leak check when it
// powers off).
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ks_image_support.h"

namespace {

using e2e::ShippedDevice;
using kstest::kKsService;
using kstest::KsImageTest;
using kstest::SignalWord;

// On each shipped profile: the child is served by nembraks, each endpoint
// has its audio interface and its render or capture one, enabled and
// opening its filter; the unplug unloads both drivers without a leak.
TEST_F(KsImageTest, LoadsOnTheChildAndPublishesEveryEndpoint) {
    for (const ShippedDevice& device : e2e::ShippedDevices()) {
        SCOPED_TRACE(device.file);
        usbsim::Port& port = Start(device);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        sim::DeviceNode* child = KsChild(port);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->state, sim::NodeState::Started);
        const auto endpoints = Endpoints(child->pdo);
        int audio = 0;
        for (const auto& [reference, e] : endpoints) {
            SCOPED_TRACE(simreg::ToUtf8(reference));
            const bool render = reference.find(u"_out_") != std::u16string::npos;
            EXPECT_TRUE(reference.rfind(u"pcm_", 0) == 0 || reference.rfind(u"midi_", 0) == 0);
            audio += reference.rfind(u"pcm_", 0) == 0 ? 1 : 0;
            EXPECT_EQ(e.classes, KsImageTest::Classes(render ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE));
            EXPECT_TRUE(e.enabled);
            simks::Object filter;
            EXPECT_EQ(simks::OpenFilter(child->pdo, reference, &filter), STATUS_SUCCESS);
            simks::Close(&filter);
        }
        EXPECT_GE(audio, 2) << "a playback and a recording sound device at least";
        Unplug(port);
        EXPECT_TRUE(Unloaded(kKsService));
        EXPECT_TRUE(Unloaded(e2e::kNembraService));
        EXPECT_TRUE(PoolOf("nembraks.sys").empty());
    }
}

// The kernel-streaming device stopped and started again (nembra running
// on): the restart binds again and nembra's filters come back once each;
// disabling it takes every endpoint away.
TEST_F(KsImageTest, ChildRestartPublishesEachEndpointOnceAndDisableTakesThemAway) {
    usbsim::Port& port = Start(e2e::ShippedDevices()[0]);
    sim::DeviceNode* child = KsChild(port);
    ASSERT_NE(child, nullptr);
    PDEVICE_OBJECT pdo = child->pdo;
    const auto before = Endpoints(pdo);
    ASSERT_FALSE(before.empty());

    ASSERT_EQ(machine_->Rebalance(pdo), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerSecond / 10);
    ASSERT_EQ(machine_->Node(pdo)->state, sim::NodeState::Started);
    const auto after = Endpoints(pdo);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [reference, e] : after) {
        SCOPED_TRACE(simreg::ToUtf8(reference));
        EXPECT_TRUE(e.enabled);
        simks::Object filter;
        EXPECT_EQ(simks::OpenFilter(pdo, reference, &filter), STATUS_SUCCESS);
        simks::Close(&filter);
    }

    ASSERT_EQ(machine_->Disable(pdo), STATUS_SUCCESS);
    for (const auto& [reference, e] : Endpoints(pdo)) EXPECT_FALSE(e.enabled) << simreg::ToUtf8(reference);
    Unplug(port);
}

// A render pin on the Q6's first playback sound device, run with the format
// the filter proposes: the frames written through the class reach the
// device's OUT packets bit for bit on the sound device's first two
// channels, in order and without a gap, and the position counts them.
TEST_F(KsImageTest, RenderFramesReachTheDevicesOutPacketsBitExact) {
    constexpr std::uint8_t kOutEndpoint = 0x01;
    const ShippedDevice& device = e2e::ShippedDevices()[0];
    ASSERT_NE(std::string(device.file).find("q6"), std::string::npos);
    usbsim::Port& port = Start(device);
    sim::DeviceNode* child = KsChild(port);
    ASSERT_NE(child, nullptr);
    std::u16string reference;
    for (const auto& [r, e] : Endpoints(child->pdo)) {
        if (r.rfind(u"pcm_out_", 0) == 0 && (reference.empty() || r < reference)) reference = r;
    }
    ASSERT_FALSE(reference.empty());
    SCOPED_TRACE(simreg::ToUtf8(reference));
    simks::Object filter;
    ASSERT_EQ(simks::OpenFilter(child->pdo, reference, &filter), STATUS_SUCCESS);

    KSP_PIN proposed{{KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_GET}, 0, 0};
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    ULONG_PTR got = 0;
    ASSERT_EQ(simks::Property(filter, &proposed, sizeof proposed, &format, sizeof format, &got), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE wave = format.WaveFormatExt;
    ASSERT_EQ(wave.Format.nChannels, 2);
    ASSERT_EQ(wave.Format.wBitsPerSample, 32) << "the signal is written as 32-bit containers";
    simks::Object pin;
    ASSERT_EQ(simks::CreatePin(filter, 0, &format.DataFormat, &pin), STATUS_SUCCESS);
    ASSERT_EQ(simks::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);

    // 200 ms of signal in 10 ms frames, queued before RUN.
    const std::uint32_t framesPerBuffer = wave.Format.nSamplesPerSec / 100;
    constexpr std::uint32_t kBuffers = 20;
    std::vector<std::vector<std::uint8_t>> buffers(kBuffers);
    std::vector<std::unique_ptr<simks::StreamRequest>> requests;
    for (std::uint32_t b = 0; b < kBuffers; ++b) {
        std::vector<std::uint8_t>& data = buffers[b];
        data.resize(framesPerBuffer * 8);
        for (std::uint32_t f = 0; f < framesPerBuffer; ++f) {
            for (std::uint32_t c = 0; c < 2; ++c) {
                const std::uint32_t word = SignalWord(b * framesPerBuffer + f, c);
                std::memcpy(data.data() + f * 8 + c * 4, &word, 4);
            }
        }
        KSSTREAM_HEADER h{};
        h.Size = sizeof h;
        h.FrameExtent = h.DataUsed = static_cast<ULONG>(data.size());
        h.Data = data.data();
        std::unique_ptr<simks::StreamRequest> request;
        ASSERT_EQ(simks::StreamRequest::Submit(pin, true, {h}, &request), STATUS_PENDING);
        requests.push_back(std::move(request));
    }
    model_->ClearLog();
    model_->SetIsochronousLogging(true);
    ASSERT_EQ(simks::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerMs * 300);
    model_->SetIsochronousLogging(false);
    for (auto& request : requests) {
        ASSERT_TRUE(request->Done());
        EXPECT_EQ(request->Status(), STATUS_SUCCESS);
    }
    KSPROPERTY position{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION at{};
    ASSERT_EQ(simks::Property(pin, &position, sizeof position, &at, sizeof at, &got), STATUS_SUCCESS);
    EXPECT_EQ(at.PlayOffset, std::uint64_t(kBuffers) * framesPerBuffer * 8);
    EXPECT_EQ(at.WriteOffset, at.PlayOffset);

    // The OUT stream: the sound device's first two channels carry the
    // signal in the top bits of each subslot.
    const simdev::IsoStatistics out = model_->Statistics(kOutEndpoint);
    ASSERT_GE(out.channels, 2);
    const std::uint32_t subslot = out.subslotBytes;
    const std::uint32_t frameBytes = out.channels * subslot;
    const std::uint32_t kept = out.bitResolution >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - out.bitResolution)) - 1u);
    auto read = [subslot](const std::uint8_t* at) {
        std::uint32_t word = 0;
        for (std::uint32_t b = 0; b < subslot; ++b) word |= std::uint32_t(at[b]) << (32 - 8 * (subslot - b));
        return word;
    };
    std::uint32_t next = 0;
    for (const simdev::LogEntry& e : model_->Log()) {
        if (e.kind != simdev::LogEntry::Kind::Isochronous || e.endpoint != kOutEndpoint) continue;
        ASSERT_EQ(e.data.size() % frameBytes, 0u);
        for (std::size_t off = 0; off < e.data.size(); off += frameBytes) {
            const std::uint32_t left = read(e.data.data() + off);
            const std::uint32_t right = read(e.data.data() + off + subslot);
            if (next == 0 && left == 0 && right == 0) continue;  // before the stream starts
            if (next == kBuffers * framesPerBuffer) {
                ASSERT_EQ(left, 0u) << "silence after the signal";
                continue;
            }
            ASSERT_EQ(left, SignalWord(next, 0) & kept) << "frame " << next;
            ASSERT_EQ(right, SignalWord(next, 1) & kept) << "frame " << next;
            ++next;
        }
    }
    EXPECT_EQ(next, kBuffers * framesPerBuffer) << "every frame played";

    simks::Close(&pin);
    simks::Close(&filter);
    Unplug(port);
}

}  // namespace
