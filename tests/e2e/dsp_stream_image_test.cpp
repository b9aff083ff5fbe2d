// nembra.sys streaming through the DSP mixer of nembradsp_mixer.sys on the
// shipped devices, always on (DeviceStreamingMode 2), with a spy filter
// above the mixer's filter that records every call nembra makes on the
// plug-in instance: the calls come in the contract's order at the IRQLs it
// gives, and with the mixer routing DevIn to DevOut at unity through its
// own property block, the samples of the device's IN packets come back in
// its OUT packets bit for bit, at a constant distance on the bus.
#include <dsp_mixer_request.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "image_machine.h"
#include "plugin_spy.h"

namespace e2e {
namespace {

constexpr std::uint8_t kInEndpoint = 0x82;
constexpr std::uint8_t kOutEndpoint = 0x01;

// The IN signal: channel 0 counts sample frames (16 bits, so a frame's
// number is read back from any OUT packet), every other channel carries a
// scramble of frame and channel. Values sit in the top bits of the subslot;
// bits below the bit resolution stay 0, as a converter would leave them.
std::uint32_t SignalWord(std::uint64_t frame, std::uint32_t channel) {
    if (channel == 0) return static_cast<std::uint32_t>(frame & 0xFFFF) << 16;
    std::uint64_t x = frame * 0x9E3779B97F4A7C15ull + channel * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::uint32_t>(x >> 32);
}

struct Format {
    std::uint32_t channels;
    std::uint32_t subslot;
    std::uint32_t bits;
    std::uint32_t FrameBytes() const { return channels * subslot; }
    // The word as the subslot carries it: top `bits` bits, little-endian.
    void Write(std::uint32_t word, std::uint8_t* out) const {
        const std::uint32_t kept = word & (bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1u));
        for (std::uint32_t b = 0; b < subslot; ++b) out[b] = static_cast<std::uint8_t>(kept >> (32 - 8 * (subslot - b)));
    }
    std::uint32_t Read(const std::uint8_t* in) const {
        std::uint32_t word = 0;
        for (std::uint32_t b = 0; b < subslot; ++b) word |= static_cast<std::uint32_t>(in[b]) << (32 - 8 * (subslot - b));
        return word;
    }
};

struct Packet {
    std::uint64_t busInterval;  // frame * 8 + microframe (high speed), frame (full speed)
    std::vector<std::uint8_t> data;
};

std::vector<Packet> DataPackets(const std::vector<simdev::LogEntry>& log, std::uint8_t endpoint, bool highSpeed) {
    std::vector<Packet> out;
    for (const simdev::LogEntry& e : log) {
        if (e.kind != simdev::LogEntry::Kind::Isochronous || e.endpoint != endpoint) continue;
        out.push_back({highSpeed ? e.frame * 8 + e.microframe : e.frame, e.data});
    }
    return out;
}

class DspStreamImageTest : public ImageMachineTest {
protected:
    void TearDown() override {
        ImageMachineTest::TearDown();
        ResetPluginSpy();
    }

    // nembra, the mixer's filter and the spy above it; EnablePlugin 1 and
    // streaming always on.
    // ProcessingFormatPlaybackPath and ProcessingFormatRecordingPath are
    // written when not 0.
    usbsim::Port& PlugStreaming(const ShippedDevice& device, ULONG playbackProcessing = 0,
                                ULONG recordingProcessing = 0) {
        Boot();
        ResetPluginSpy();
        InstallNembra(device);
        InstallDspFilter(device);
        sim::DriverService spy;
        spy.name = kSpyService;
        spy.entry = PluginSpyFilterEntry;
        spy.upperFilterFor = {device.hardwareId};
        machine_->InstallDriver(spy);
        const std::u16string key =
            simreg::kEnum + u"\\" + device.hardwareId + u"\\" + device.instanceId + u"\\Device Parameters";
        simreg::SetValue(key + u"\\Config", u"EnablePlugin", simreg::Dword(1));
        simreg::SetValue(key + u"\\Settings", u"DeviceStreamingMode", simreg::Dword(2));
        if (playbackProcessing != 0) {
            simreg::SetValue(key, u"ProcessingFormatPlaybackPath", simreg::Dword(playbackProcessing));
        }
        if (recordingProcessing != 0) {
            simreg::SetValue(key, u"ProcessingFormatRecordingPath", simreg::Dword(recordingProcessing));
        }
        return Plug(device);
    }
    void Settle(std::uint32_t ms) { machine_->Settle(static_cast<simk::Ticks>(ms) * simk::kTicksPerMs); }

    // Sets crosspoints through the mixer's own property block, from a
    // handle context of the plug-in's size, as the device's property
    // request would carry it.
    static XSTATUS SetCrosspoints(const std::vector<DspMixerCrosspointEntry>& entries) {
        DspPluginInterface* plugin = SpiedInstance();
        if (plugin == nullptr) return XSTATUS_INTERNAL_ERROR;
        std::vector<std::uint8_t> context(plugin->GetHandleContextSize() + 1, 0);
        XSTATUS status = plugin->OpenHandle(context.data());
        if (status != 0) return status;
        std::vector<std::uint8_t> block(DSP_MIXER_PAYLOAD_OFFSET + entries.size() * sizeof(DspMixerCrosspointEntry));
        const DspMixerRequest header{DSP_MIXER_MAGIC, DSP_MIXER_PROPERTY_CROSSPOINT_GAINS};
        std::memcpy(block.data(), &header, sizeof(header));
        std::memcpy(block.data() + DSP_MIXER_PAYLOAD_OFFSET, entries.data(),
                    entries.size() * sizeof(DspMixerCrosspointEntry));
        status = plugin->SetProperty(context.data(), block.data(), static_cast<ULONG>(block.size()));
        plugin->CloseHandle(context.data());
        return status;
    }
};

// The calls as one letter each (Init I, CreateProcessor C, Reset R, Start S,
// DestroyProcessor D, Shutdown H, DestroyInstance X, anything else ?), with
// every run of capture-playback pairs as one P and a capture whose playback
// never came as c. Checks on the way that
// process calls come at DISPATCH_LEVEL and everything else at PASSIVE_LEVEL,
// that captures and playbacks alternate from a capture with the same frame
// counts, and counts the pairs.
std::string Transcript(const std::vector<PluginCall>& calls, std::size_t* pairs) {
    std::string out;
    *pairs = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const PluginCall& c = calls[i];
        if (c.op == PluginOp::CaptureInt32 || c.op == PluginOp::CaptureFloat) {
            EXPECT_EQ(c.irql, DISPATCH_LEVEL);
            const PluginOp playback =
                c.op == PluginOp::CaptureInt32 ? PluginOp::PlaybackInt32 : PluginOp::PlaybackFloat;
            const bool pair = i + 1 < calls.size() && calls[i + 1].op == playback;
            if (!pair) {
                // Only a stop may cut a period short after its capture.
                EXPECT_TRUE(i + 1 < calls.size() && calls[i + 1].op == PluginOp::Start)
                    << "a capture without its playback";
                out += 'c';
                continue;
            }
            EXPECT_EQ(calls[i + 1].irql, DISPATCH_LEVEL);
            EXPECT_EQ(calls[i + 1].args[0], c.args[0]) << "playback frames differ from the capture's";
            ++*pairs;
            ++i;
            if (out.empty() || out.back() != 'P') out += 'P';
            continue;
        }
        EXPECT_EQ(c.irql, PASSIVE_LEVEL) << PluginOpName(c.op);
        switch (c.op) {
        case PluginOp::Init: out += 'I'; break;
        case PluginOp::CreateProcessor: out += 'C'; break;
        case PluginOp::Reset: out += 'R'; break;
        case PluginOp::Start: out += 'S'; break;
        case PluginOp::DestroyProcessor: out += 'D'; break;
        case PluginOp::Shutdown: out += 'H'; break;
        case PluginOp::DestroyInstance: out += 'X'; break;
        default: out += std::string("?") + PluginOpName(c.op); break;
        }
    }
    return out;
}

TEST_F(DspStreamImageTest, DevInComesBackOnDevOutBitExactThroughTheMixerAtUnity) {
    struct Row {
        std::size_t device;
        ULONG processing;  // both paths: 1 integer, 2 float (the float mixer)
    } rows[] = {{0, 1}, {1, 1}, {0, 2}};
    for (const Row& row : rows) {
        const ShippedDevice& device = ShippedDevices()[row.device];
        SCOPED_TRACE(::testing::Message() << device.file << ", processing " << row.processing);
        usbsim::Port& port = PlugStreaming(device, row.processing, row.processing);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        ASSERT_EQ(PluginQueriesAnswered(), 1);
        ASSERT_NE(SpiedInstance(), nullptr);
        {
            // The processor of the paths' type.
            const std::vector<PluginCall> calls = PluginCalls();
            ASSERT_GE(calls.size(), 2u);
            ASSERT_EQ(calls[1].op, PluginOp::CreateProcessor);
            EXPECT_EQ(calls[1].args[8], row.processing);
            EXPECT_EQ(calls[1].args[9], row.processing);
        }
        const bool highSpeed = std::string(device.file).find("_hs") != std::string::npos;
        // A drifting device clock makes the packets uneven, so a fixed
        // distance between IN and OUT cannot come by chance.
        model_->SetClockPpb(170'000);

        Settle(300);
        EXPECT_EQ(PluginCalls().back().op, row.processing == 2 ? PluginOp::PlaybackFloat : PluginOp::PlaybackInt32);
        const simdev::IsoStatistics inStats = model_->Statistics(kInEndpoint);
        // A float path carries 24 significant bits (the float's mantissa):
        // the signal keeps to them there.
        const std::uint32_t bits = row.processing == 2 && inStats.bitResolution > 24 ? 24 : inStats.bitResolution;
        const Format format{inStats.channels, inStats.subslotBytes, bits};
        ASSERT_GT(format.channels, 1u);
        ASSERT_EQ(model_->Statistics(kOutEndpoint).channels, format.channels);
        model_->SetSampleSource(kInEndpoint, [format](std::uint64_t first, std::uint32_t frames, std::uint32_t bytes,
                                                      std::uint8_t* out) {
            for (std::uint32_t f = 0; f < frames; ++f) {
                for (std::uint32_t c = 0; c < format.channels; ++c) {
                    format.Write(SignalWord(first + f, c), out + f * bytes + c * format.subslot);
                }
            }
        });

        // The mixer's default routes AppIn to DevOut (no client: silence):
        // the device's samples do not come back.
        model_->ClearLog();
        model_->SetIsochronousLogging(true);
        Settle(100);
        model_->SetIsochronousLogging(false);
        std::size_t outBytes = 0;
        for (const Packet& p : DataPackets(model_->Log(), kOutEndpoint, highSpeed)) {
            for (std::uint8_t b : p.data) ASSERT_EQ(b, 0u);
            outBytes += p.data.size();
        }
        ASSERT_GT(outBytes, 0u);

        // DevIn n -> DevOut n at unity, AppIn n -> DevOut n off.
        std::vector<DspMixerCrosspointEntry> routing;
        for (std::uint32_t c = 0; c < format.channels; ++c) {
            routing.push_back({DSP_MIXER_KIND_DEV, static_cast<std::uint8_t>(c), DSP_MIXER_KIND_DEV,
                               static_cast<std::uint8_t>(c), DSP_MIXER_GAIN_UNITY});
            routing.push_back({DSP_MIXER_KIND_APP, static_cast<std::uint8_t>(c), DSP_MIXER_KIND_DEV,
                               static_cast<std::uint8_t>(c), 0});
        }
        ASSERT_EQ(SetCrosspoints(routing), 0u);
        Settle(500);  // the gains' ramps end

        model_->ClearLog();
        model_->SetIsochronousLogging(true);
        Settle(1000);
        model_->SetIsochronousLogging(false);
        const std::vector<simdev::LogEntry> log = model_->Log();
        const std::vector<Packet> in = DataPackets(log, kInEndpoint, highSpeed);
        const std::vector<Packet> out = DataPackets(log, kOutEndpoint, highSpeed);
        ASSERT_GT(in.size(), 500u);
        ASSERT_GT(out.size(), 500u);

        // Each IN sample frame by its number (channel 0's low 16 bits; the
        // stretch is shorter than 65536 frames): its bytes and the bus
        // interval of its packet.
        struct InFrame {
            std::uint64_t busInterval;
            std::vector<std::uint8_t> bytes;
        };
        std::map<std::uint32_t, InFrame> inFrames;
        std::uint32_t firstFrame = 0;
        std::set<std::size_t> packetSizes;
        for (const Packet& p : in) {
            ASSERT_EQ(p.data.size() % format.FrameBytes(), 0u);
            packetSizes.insert(p.data.size() / format.FrameBytes());
            for (std::size_t off = 0; off < p.data.size(); off += format.FrameBytes()) {
                const std::uint32_t number = format.Read(p.data.data() + off) >> 16;
                if (inFrames.empty()) firstFrame = number;
                inFrames[number] = {p.busInterval, std::vector<std::uint8_t>(p.data.begin() + off,
                                                                             p.data.begin() + off + format.FrameBytes())};
            }
        }
        ASSERT_GT(packetSizes.size(), 1u) << "the drift gives packets of different sizes";

        // Every OUT sample frame from the first IN frame of the stretch on:
        // byte for byte the IN frame of its number, numbers consecutive (no
        // gap, nothing twice), and a constant distance on the bus between
        // the IN and the OUT packet that carry it.
        std::int64_t distance = -1;
        std::uint32_t expected = 0;
        bool started = false;
        std::size_t compared = 0;
        for (const Packet& p : out) {
            ASSERT_EQ(p.data.size() % format.FrameBytes(), 0u);
            for (std::size_t off = 0; off < p.data.size(); off += format.FrameBytes()) {
                const std::uint8_t* frame = p.data.data() + off;
                const std::uint32_t number = format.Read(frame) >> 16;
                if (!started) {
                    if (number != firstFrame) continue;
                    started = true;
                    expected = number;
                }
                ASSERT_EQ(number, expected) << "after " << compared << " frames";
                expected = (expected + 1) & 0xFFFF;
                auto match = inFrames.find(number);
                if (match == inFrames.end()) continue;  // beyond the logged IN stretch
                ASSERT_EQ(std::vector<std::uint8_t>(frame, frame + format.FrameBytes()), match->second.bytes)
                    << "frame " << number;
                const std::int64_t d =
                    static_cast<std::int64_t>(p.busInterval) - static_cast<std::int64_t>(match->second.busInterval);
                if (distance < 0) distance = d;
                ASSERT_EQ(d, distance) << "frame " << number;
                ++compared;
            }
        }
        ASSERT_GT(compared, 10000u);
        // The pump plays each captured period into the OUT request it
        // resubmits, which goes on the bus behind the queue of OUT requests
        // (1 ms x 15 with the default ASIO instance's buffering): 15 ms later.
        EXPECT_EQ(distance, highSpeed ? 15 * 8 : 15);
        Unplug(port);
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The host's calls on the real image across a device's life: bound once
// (one query, one Init), CreateProcessor at activation, Reset right before
// the streams start, capture and playback in pairs while they run, Start
// once they have stopped, DestroyProcessor at deactivation; a stop and start
// of the device does it again on the same instance, the removal ends with
// Shutdown and the instance's destruction.
TEST_F(DspStreamImageTest, TheHostDrivesTheMixerImageInTheContractsOrder) {
    struct Row {
        std::size_t device;
        ULONG rate;
        ULONG maxFrames;  // the period capacity
    } rows[] = {
        {0, 48000, 64},  // 8 packets of at most 8 frames
        {1, 44100, 53},  // 1 packet of at most 53 frames
    };
    for (const Row& row : rows) {
        const ShippedDevice& device = ShippedDevices()[row.device];
        SCOPED_TRACE(device.file);
        usbsim::Port& port = PlugStreaming(device);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        Settle(1000);
        const simdev::IsoStatistics in = model_->Statistics(kInEndpoint);
        const simdev::IsoStatistics out = model_->Statistics(kOutEndpoint);

        std::vector<PluginCall> calls = PluginCalls();
        std::size_t pairs = 0;
        EXPECT_EQ(Transcript(calls, &pairs), "ICRP");
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0].args[0], device.vendorId);
        EXPECT_EQ(calls[0].args[1], device.productId);
        const PluginCall& create = calls[1];
        ASSERT_EQ(create.op, PluginOp::CreateProcessor);
        EXPECT_EQ(create.result, 0u);
        EXPECT_EQ(create.args[0], out.channels) << "device out";
        EXPECT_EQ(create.args[1], in.channels) << "device in";
        EXPECT_EQ(create.args[4], row.rate);
        EXPECT_EQ(create.args[5], row.maxFrames);
        EXPECT_EQ(create.args[6], out.bitResolution) << "playback bits";
        EXPECT_EQ(create.args[7], in.bitResolution) << "capture bits";
        EXPECT_EQ(create.args[8], static_cast<ULONG>(DSP_PLUGIN_TYPE_INT32));
        EXPECT_EQ(create.args[9], static_cast<ULONG>(DSP_PLUGIN_TYPE_INT32));
        // One pair per 1-ms period from the start (the start monitor waits
        // for the IN stream first).
        EXPECT_GT(pairs, 800u);
        EXPECT_LE(pairs, 1000u);

        // A stop and start of the device: the processor goes and comes
        // back; the instance stays.
        ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        Settle(200);
        // Power down and up: the same.
        ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
        ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
        Settle(200);
        // Surprise removal mid-stream: the OUT requests come back failed, so
        // the period the pump captured last has no OUT request to be played
        // into; the stop follows (no process call after it).
        Unplug(port);
        calls = PluginCalls();
        EXPECT_EQ(Transcript(calls, &pairs), "ICRPSDCRPSDCRPcSDHX");
        EXPECT_EQ(PluginQueriesAnswered(), 1) << "bound once per device";
        EXPECT_EQ(SpiedInstance(), nullptr);
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// One path in float and the other in integers: the DSP mixer's
// CreateProcessor refuses two processing types, so the activation fails at
// the negotiation, the device start logs it and goes on without streams;
// the plug-in gets nothing after the refusal but its removal.
TEST_F(DspStreamImageTest, MixedProcessingPathsAreRefusedByTheMixerAndNothingStreams) {
    const ShippedDevice& device = ShippedDevices().front();
    for (const auto& [playback, recording] : {std::pair<ULONG, ULONG>{2, 1}, {1, 2}}) {
        SCOPED_TRACE(::testing::Message() << "playback " << playback << ", recording " << recording);
        usbsim::Port& port = PlugStreaming(device, playback, recording);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        Settle(300);
        std::vector<PluginCall> calls = PluginCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].op, PluginOp::CreateProcessor);
        EXPECT_EQ(calls[1].args[8], playback);
        EXPECT_EQ(calls[1].args[9], recording);
        EXPECT_EQ(calls[1].result, XSTATUS_FORMAT_NOT_SUPPORTED);
        EXPECT_EQ(TakeLogTexts(),
                  (std::vector<std::u16string>{u"ActivateStreaming failed.", u"Failed to initialize streaming."}));
        EXPECT_EQ(model_->Statistics(kOutEndpoint).packets, 0u);
        EXPECT_EQ(model_->Statistics(kInEndpoint).packets, 0u);
        Unplug(port);
        std::size_t pairs = 0;
        EXPECT_EQ(Transcript(PluginCalls(), &pairs), "ICHX");
    }
}

}  // namespace
}  // namespace e2e
