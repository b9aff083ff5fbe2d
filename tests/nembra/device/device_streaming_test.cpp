// A started device streams: the streams and channels of the shipped
// profiles, the engine kept running without clients (streaming mode 2) for
// simulated minutes with the device clock drifting, OUT packet sizes that
// repeat the IN sizes of the same period, surprise removal mid-stream, power
// down and up, stop with every request back in its pool, and the bound DSP
// plug-in driven by the streams.
#include <algorithm>
#include <map>

#include <asio_instance.h>

#include "device_harness.h"
#include "fake_dsp_plugin.h"

namespace devtest {
namespace {

class DeviceStreamingTest : public DeviceMachineTest {
protected:
    // Plugs the profile with DeviceStreamingMode 2 and the device clock
    // drifting by `ppm`.
    ZivIduroDevice* StartAlwaysOn(const char* file, const std::u16string& instance, double ppm,
                                  bool ignoreInPath = false) {
        simdev::Profile profile = LoadShippedProfile(file);
        profile.behaviour.clockPpb = static_cast<std::int64_t>(ppm * 1000.0);
        SetDeviceDword(profile, instance, u"Settings", u"DeviceStreamingMode", 2);
        if (ignoreInPath) SetDeviceDword(profile, instance, u"", u"IgnoreInPath", 1);
        port_ = &Plug(profile);
        ZivIduroDevice* device = DeviceOf(*port_);
        EXPECT_NE(device, nullptr);
        return device;
    }
    void Settle(u32 ms) { machine_->Settle(ms * simk::kTicksPerMs); }
    void RunTenMinutes(const struct LongRun& run);

    usbsim::Port* port_ = nullptr;
};

// Per-frame sample counts of one isochronous endpoint from the model's log.
std::map<std::uint64_t, std::vector<u32>> PacketSizes(const std::vector<simdev::LogEntry>& log, u8 endpoint,
                                                      u32 frameBytes) {
    std::map<std::uint64_t, std::vector<u32>> sizes;
    for (const simdev::LogEntry& e : log) {
        if (e.kind != simdev::LogEntry::Kind::Isochronous || e.endpoint != endpoint) continue;
        sizes[e.frame].push_back(static_cast<u32>(e.data.size()) / frameBytes);
    }
    return sizes;
}

TEST_F(DeviceStreamingTest, ShippedProfilesBuildTheirStreamsAndChannels) {
    struct Row {
        const char* file;
        const std::u16string* instance;
        bool feedbackStream;
        u32 packetsPerPeriod;
    } rows[] = {
        {"quillon_q6_uac2_hs.json", &kQ6Instance, false, 8},
        {"quillon_q2_uac1_fs.json", &kQ2Instance, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Restart();
        ZivIduroDevice* device = StartAlwaysOn(row.file, *row.instance, 0);
        ASSERT_NE(device, nullptr);
        StreamingEngine& engine = device->m_streaming;
        ASSERT_NE(engine.inStream, nullptr);
        ASSERT_NE(engine.outStream, nullptr);
        bool feedback = false;
        for (AudioIsoStream* s = engine.FirstStream(); s != nullptr; s = engine.NextStream(s)) {
            feedback = feedback || s->type == kIsoStreamFeedback;
        }
        // With an IN stream the OUT sizes follow it: no explicit feedback.
        EXPECT_EQ(feedback, row.feedbackStream);
        EXPECT_EQ(engine.packetsPerPeriod, row.packetsPerPeriod);
        EXPECT_EQ(engine.inputEntries, engine.inStream->group.ChannelCount() + engine.virtualInput.ChannelCount());
        EXPECT_EQ(engine.state, kEngineRunning);
        Settle(300);
        EXPECT_EQ(engine.monitor.state, kMonitorRunning);
        EXPECT_NE(engine.inStream->attached, 0);
        EXPECT_NE(engine.outStream->attached, 0);
    }
}

// Data endpoints the streams cannot serve together are refused with their
// own message: two full-speed intervals that differ (bInterval 30 and 31,
// each beyond what 32 bits of 125-microsecond units hold) are different
// intervals; the same interval of that size is one no stream can use.
TEST_F(DeviceStreamingTest, DataEndpointsOfUnusableIntervalsAreRefusedWithTheirReason) {
    struct Row {
        u8 in, out;
        const char16_t* text;
        const char16_t* notText;
    } rows[] = {
        {30, 31, u"IN/OUT endpoints with different interval.", u"Invalid EP interval."},
        {30, 30, u"Invalid EP interval.", u"IN/OUT endpoints with different interval."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << int(row.in) << "/" << int(row.out));
        Restart();
        simdev::Profile profile = LoadShippedProfile("quillon_q2_uac1_fs.json");
        Bytes& block = profile.configurations[0];
        u32 changed = 0;
        for (std::size_t i = 0; i + 6 < block.size() && block[i] >= 2; i += block[i]) {
            const bool isochronousData = block[i + 1] == 5 && (block[i + 3] & 0x3) == 1 && (block[i + 3] & 0x30) == 0;
            if (!isochronousData) continue;
            block[i + 6] = (block[i + 2] & 0x80) != 0 ? row.in : row.out;
            ++changed;
        }
        ASSERT_GE(changed, 2u);
        port_ = &Plug(profile);
        const std::vector<std::u16string> log = TakeLogTexts();
        EXPECT_NE(std::find(log.begin(), log.end(), row.text), log.end());
        EXPECT_EQ(std::find(log.begin(), log.end(), row.notText), log.end());
        ZivIduroDevice* device = DeviceOf(*port_);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->m_streaming.inStream, nullptr);
    }
}

// The hidden flags of the hardware channels cannot be read (no memory for
// the key names): the stream's creation fails with that status instead of
// going on as if nothing were hidden.
TEST_F(DeviceStreamingTest, AnUnreadableChannelConfigurationFailsTheStream) {
    ZivIduroDevice* device = StartAlwaysOn("quillon_q6_uac2_hs.json", kQ6Instance, 0);
    ASSERT_NE(device, nullptr);
    device->Lock();
    device->m_streaming.StopStreaming();
    device->TeardownStreaming();
    TakeLog();
    simk::InjectPoolFault(pooltag::kString, 0, 1);
    EXPECT_EQ(device->CreateAudioStreams(), XSTATUS_NO_MEMORY);
    simk::ClearFaults();
    const std::vector<std::u16string> log = TakeLogTexts();
    EXPECT_NE(std::find(log.begin(), log.end(), u"CreateStreamAndChannels(IN) failed."), log.end());
    device->Unlock();
}

// The channel directory a started device offers to ASIO and API clients
// comes from the ASIO channel profile of each direction's current format:
// chosen, named and ordered by the profile, every channel of the direction
// without one, and a broken profile takes only its own direction's channels
// away. Whatever the directory holds is bound to its channel once the
// device streams.
TEST_F(DeviceStreamingTest, AsioChannelProfilesShapeTheChannelDirectory) {
    struct Entry {
        bool input;
        bool isVirtual;
        u32 index;
        std::u16string name;  // empty: the channel's own name
        bool hidden;
        bool operator==(const Entry&) const = default;
    };
    using Loc = std::map<std::u16string, simreg::Value>;
    struct Row {
        const char* what;
        std::vector<Loc> inProfile;   // Loc_00, Loc_01, ...; an empty Loc is a gap
        std::vector<Loc> outProfile;
        std::vector<Entry> expected;
    };
    using Value = std::pair<const std::u16string, simreg::Value>;
    const auto index = [](u32 i) { return Value{u"ChannelIndex", simreg::Dword(i)}; };
    const auto named = [](const std::u16string& n) { return Value{u"ChannelName", simreg::Sz(n)}; };
    const Value isVirtual{u"Virtual", simreg::Dword(1)};
    const std::vector<Entry> allIn = {{true, false, 0, u"", false}, {true, false, 1, u"", true},
                                      {true, true, 0, u"Loopback L", false}, {true, true, 1, u"Loopback R", false}};
    const std::vector<Entry> allOut = {{false, false, 0, u"", false}, {false, false, 1, u"", false}};
    auto join = [](std::vector<Entry> a, const std::vector<Entry>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Row rows[] = {
        {"no profile: every hardware channel, then the virtual ones", {}, {}, join(allIn, allOut)},
        {"a profile picks, names and orders; gaps, unknown and aliased channels end or are skipped",
         {{index(1), isVirtual, named(u"Mix R")},
          {index(1)},                            // its own name, still hidden
          {index(65536)},                        // no alias of channel 0
          {index(7)},                            // no such channel
          {index(0), named(std::u16string(42, u'x'))},  // too long: its own name
          {},
          {index(0), isVirtual}},                // after the gap: never read
         {{index(1), named(u"Monitor R")}, {index(0), named(u"Monitor L")}},
         {{true, true, 1, u"Mix R", false},
          {true, false, 1, u"", true},
          {true, false, 0, u"", false},
          {false, false, 1, u"Monitor R", false},
          {false, false, 0, u"Monitor L", false}}},
        {"a channel listed twice leaves its direction without channels",
         {{index(0)}, {index(1)}, {index(0)}}, {{index(1)}}, {{false, false, 1, u"", false}}},
        {"a channel without ChannelIndex leaves the other direction's channels offered",
         {{index(0)}}, {{named(u"nameless")}}, {{true, false, 0, u"", false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Restart();
        simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
        const std::u16string config = DeviceKeyPath(profile, kQ6Instance) + u"\\Config";
        // The same profiles for every format the device may choose.
        for (const char* alt : {"01", "02", "03"}) {
            const std::u16string in = config + u"\\StreamFormatIn_" + simreg::ToU16(alt);
            const std::u16string out = config + u"\\StreamFormatOut_" + simreg::ToU16(alt);
            simreg::SetValue(in, u"DefaultVirtualChannelProfile", simreg::Sz(u"Loopback"));
            simreg::SetValue(in + u"\\HwChannels\\chan_01", u"Hidden", simreg::Dword(1));
            if (!row.inProfile.empty()) simreg::SetValue(in, u"DefaultAsioProfile", simreg::Sz(u"Capture"));
            if (!row.outProfile.empty()) simreg::SetValue(out, u"DefaultAsioProfile", simreg::Sz(u"Playback"));
        }
        const std::u16string vchans = config + u"\\VirtualChannelProfiles\\Loopback\\Vchan_0";
        simreg::SetValue(vchans + u"0", u"ChannelName", simreg::Sz(u"Loopback L"));
        simreg::SetValue(vchans + u"1", u"ChannelName", simreg::Sz(u"Loopback R"));
        for (const auto& [name, locs] :
             {std::pair{u"Capture", &row.inProfile}, std::pair{u"Playback", &row.outProfile}}) {
            for (std::size_t i = 0; i < locs->size(); ++i) {
                char text[32];
                std::snprintf(text, sizeof(text), "\\Loc_%02u", static_cast<unsigned>(i));
                const std::u16string key = config + u"\\AsioProfiles\\" + name + simreg::ToU16(text);
                for (const auto& [value, data] : (*locs)[i]) simreg::SetValue(key, value, data);
            }
        }

        ZivIduroDevice* device = StartAlwaysOn("quillon_q6_uac2_hs.json", kQ6Instance, 0);
        ASSERT_NE(device, nullptr);
        StreamingEngine& engine = device->m_streaming;
        ASSERT_EQ(engine.state, kEngineRunning) << "a profile never stops the device from streaming";
        std::vector<Entry> seen;
        u32 inputs = 0;
        for (ChannelDirectoryEntry* e = engine.FirstEntry(); e != nullptr; e = engine.NextEntry(e)) {
            SCOPED_TRACE(seen.size());
            const ChannelDirectoryIdentity& id = e->identity;
            AudioChannel* channel = engine.FindChannel(id.input != 0, id.isVirtual != 0, id.index);
            ASSERT_NE(channel, nullptr);
            EXPECT_EQ(e->channel, channel) << "bound at activation";
            EXPECT_EQ(channel->directoryEntry, e);
            // A hardware channel under its own name is listed with an empty
            // name here.
            std::u16string name(id.name);
            if (id.isVirtual == 0 && name == channel->Name()) name.clear();
            seen.push_back({id.input != 0, id.isVirtual != 0, id.index, name, id.hidden != 0});
            inputs += id.input;
        }
        EXPECT_EQ(seen, row.expected);
        EXPECT_EQ(engine.inputEntries, inputs);
        EXPECT_EQ(engine.outputEntries, seen.size() - inputs);
        for (const std::u16string& text : TakeLogTexts()) {
            EXPECT_EQ(text.find(u"failed"), std::u16string::npos) << simreg::ToUtf8(text);
        }
    }
}

// Ten simulated minutes of one kind of device with its clock drifting:
// the pump closes one period per millisecond all along, nothing is late or
// fails, the device's OUT FIFO stays within a few samples of where it
// started (it never runs dry and never fills up, which a drift left
// uncorrected would do by thousands of samples), the OUT packets carry the
// device clock's samples, and at the end a logged stretch shows the OUT
// sizes of every period repeating the IN sizes of one period a fixed
// distance earlier (implicit feedback) or following the feedback the device
// sends (explicit).
struct LongRun {
    const char* file;
    const std::u16string* instance;
    double ppm;
    bool outOnly;        // IgnoreInPath: the OUT stream alone, with explicit feedback where it is asynchronous
    u32 packetsPerPeriod;
};

void DeviceStreamingTest::RunTenMinutes(const LongRun& run) {
    ZivIduroDevice* device = StartAlwaysOn(run.file, *run.instance, run.ppm, run.outOnly);
    ASSERT_NE(device, nullptr);
    StreamingEngine& engine = device->m_streaming;
    Settle(500);
    ASSERT_EQ(engine.monitor.state, kMonitorRunning);
    ASSERT_NE(engine.outStream, nullptr);
    EXPECT_EQ(engine.packetsPerPeriod, run.packetsPerPeriod);
    AudioIsoStream* feedback = nullptr;
    for (AudioIsoStream* s = engine.FirstStream(); s != nullptr; s = engine.NextStream(s)) {
        if (s->type == kIsoStreamFeedback) feedback = s;
    }
    // The streams attach on the common frame; a feedback stream at once.
    if (run.outOnly) {
        ASSERT_EQ(engine.inStream, nullptr);
        ASSERT_NE(feedback, nullptr) << "an asynchronous OUT stream alone has explicit feedback";
        EXPECT_NE(feedback->attached, 0);
    } else {
        ASSERT_NE(engine.inStream, nullptr);
        EXPECT_EQ(feedback, nullptr) << "with an IN stream the OUT sizes follow it";
        EXPECT_EQ(engine.inStream->targetFrame, engine.outStream->targetFrame);
        EXPECT_NE(engine.inStream->attached, 0);
    }
    EXPECT_NE(engine.outStream->attached, 0);
    const u8 outAddress = engine.outStream->endpoint.endpointAddress;
    const u8 inAddress = run.outOnly ? 0 : engine.inStream->endpoint.endpointAddress;

    const simdev::IsoStatistics outStart = model_->Statistics(outAddress);
    const simdev::IsoStatistics inStart = run.outOnly ? simdev::IsoStatistics{} : model_->Statistics(inAddress);
    ASSERT_TRUE(outStart.fifoRunning);
    const std::int64_t startLevel = outStart.fifoLevel;
    // A period's samples: more than the FIFO may wander.
    const std::int64_t periodSamples = engine.sampleRate / 1000;
    for (int minute = 1; minute <= 10; ++minute) {
        SCOPED_TRACE(::testing::Message() << "minute " << minute);
        const u32 periodsBefore = engine.pumpPeriods;
        Settle(60 * 1000);
        EXPECT_NEAR(engine.pumpPeriods - periodsBefore, 60 * 1000u, 1u);
        const simdev::IsoStatistics out = model_->Statistics(outAddress);
        EXPECT_GE(out.fifoMin, startLevel - periodSamples / 4);
        EXPECT_LE(out.fifoMax, startLevel + periodSamples / 4);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(engine.monitor.state, kMonitorRunning);
    EXPECT_EQ(engine.outStream->stats.lateRequests, 0u);
    EXPECT_EQ(engine.outStream->stats.failedRequests, 0u);
    const simdev::IsoStatistics outEnd = model_->Statistics(outAddress);
    EXPECT_EQ(outEnd.wrongLengthPackets, 0u);
    EXPECT_EQ(outEnd.gapIntervals, outStart.gapIntervals) << "no gap on the bus";
    // The OUT packets carried the device clock's samples: what it played
    // plus what the FIFO still holds.
    const double deviceSamples = engine.sampleRate * 600.0 * (1.0 + run.ppm * 1e-6);
    const double outFrames = static_cast<double>(outEnd.sampleFrames - outStart.sampleFrames);
    EXPECT_NEAR(outFrames, deviceSamples, periodSamples);
    if (run.outOnly) {
        EXPECT_EQ(engine.feedbackOutOfBounds, 0u);
    } else {
        EXPECT_EQ(engine.inStream->stats.lateRequests, 0u);
        EXPECT_EQ(engine.inStream->stats.failedRequests, 0u);
        const double inFrames = static_cast<double>(model_->Statistics(inAddress).sampleFrames - inStart.sampleFrames);
        EXPECT_NEAR(inFrames, deviceSamples, periodSamples);
    }

    // A logged stretch at the end: the sizes per bus frame.
    model_->ClearLog();
    model_->SetIsochronousLogging(true);
    Settle(2000);
    model_->SetIsochronousLogging(false);
    const u32 frameBytes = static_cast<u32>(outEnd.channels) * outEnd.subslotBytes;
    ASSERT_NE(frameBytes, 0u);
    const auto out = PacketSizes(model_->Log(), outAddress, frameBytes);
    ASSERT_GT(out.size(), 1500u);
    if (run.outOnly) {
        // Explicit feedback: every period's packets hold the drifting
        // clock's rate per packet, rounded down or up by the carried
        // fraction, and together what the clock made over the stretch.
        const double perPacket = engine.sampleRate * (1.0 + run.ppm * 1e-6) / engine.packetsPerSecond;
        u64 frames = 0;
        for (const auto& [frame, sizes] : out) {
            for (u32 n : sizes) {
                EXPECT_TRUE(n == static_cast<u32>(perPacket) || n == static_cast<u32>(perPacket) + 1) << n;
                frames += n;
            }
        }
        EXPECT_NEAR(static_cast<double>(frames), engine.sampleRate * 2.0 * (1.0 + run.ppm * 1e-6), periodSamples);
        return;
    }
    const auto in = PacketSizes(model_->Log(), inAddress, frameBytes);
    ASSERT_GT(in.size(), 1500u);
    // The drifting clock makes some IN packets one sample longer or
    // shorter, so the match below cannot hold by chance.
    std::size_t uneven = 0;
    for (const auto& [frame, sizes] : in) uneven += sizes != in.begin()->second ? 1 : 0;
    ASSERT_GT(uneven, 5u);
    // The OUT sizes of every frame equal those of the IN frame a fixed
    // number of frames earlier (the IN period is played once the pump has
    // it, into the OUT request at the end of the queue).
    std::int64_t delay = -1;
    for (std::int64_t d = 1; d < 100 && delay < 0; ++d) {
        bool match = true;
        int compared = 0;
        for (const auto& [frame, sizes] : in) {
            auto o = out.find(frame + static_cast<std::uint64_t>(d));
            if (o == out.end()) continue;
            ++compared;
            if (o->second != sizes) {
                match = false;
                break;
            }
        }
        if (match && compared > 1000) delay = d;
    }
    // The device's ASIO instance shapes the streams (safe mode, the default
    // buffer size): 15 OUT requests of 1 ms.
    EXPECT_EQ(engine.outGeometry[0], 1u);
    EXPECT_EQ(engine.outGeometry[1], 15u);
    EXPECT_EQ(delay, 15) << "the OUT queue: 15 requests of 1 ms";
}

TEST_F(DeviceStreamingTest, TenMinutesHighSpeedClass20DuplexWithImplicitFeedback) {
    RunTenMinutes({"quillon_q6_uac2_hs.json", &kQ6Instance, 150.0, false, 8});
}

TEST_F(DeviceStreamingTest, TenMinutesHighSpeedOutOnlyWithExplicitFeedback) {
    RunTenMinutes({"quillon_q6_uac2_hs.json", &kQ6Instance, -310.0, true, 8});
}

TEST_F(DeviceStreamingTest, TenMinutesFullSpeedClass10Duplex) {
    RunTenMinutes({"quillon_q2_uac1_fs.json", &kQ2Instance, -230.0, false, 1});
}

TEST_F(DeviceStreamingTest, SurpriseRemovalMidStreamLeavesNothingBehind) {
    ZivIduroDevice* device = StartAlwaysOn("quillon_q6_uac2_hs.json", kQ6Instance, 0);
    ASSERT_NE(device, nullptr);
    Settle(500);
    ASSERT_EQ(device->m_streaming.monitor.state, kMonitorRunning);
    AudioIsoStream* in = device->m_streaming.inStream;
    ASSERT_NE(in, nullptr);
    Unplug(*port_);
    Settle(500);
    // The machine's verifier checks at shutdown that every pool block and
    // request came back.
}

TEST_F(DeviceStreamingTest, PowerDownStopsAndPowerUpStreamsAgain) {
    ZivIduroDevice* device = StartAlwaysOn("quillon_q6_uac2_hs.json", kQ6Instance, 0);
    ASSERT_NE(device, nullptr);
    Settle(500);
    ASSERT_EQ(device->m_streaming.monitor.state, kMonitorRunning);
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(device->m_streaming.state, kEngineInactive);
    EXPECT_EQ(device->m_streaming.monitor.state, kMonitorStopped);
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    Settle(500);
    EXPECT_EQ(device->m_streaming.state, kEngineRunning);
    EXPECT_EQ(device->m_streaming.monitor.state, kMonitorRunning);
    const u32 periods = device->m_streaming.pumpPeriods;
    Settle(100);
    EXPECT_NEAR(device->m_streaming.pumpPeriods - periods, 100u, 2u);
}

// A start that fails (an alternate setting the stack refuses, a data pipe
// that cannot be reset) leaves the engine in its start-failed state with one
// event-log entry saying what failed, and both streaming interfaces back at
// alternate setting 0 with nothing on the bus.
TEST_F(DeviceStreamingTest, AFailedStartIsLoggedAndSelectsNothing) {
    struct Row {
        const char* what;
        USHORT urbFunction;
        const char16_t* text;
    } rows[] = {
        {"alternate setting refused", URB_FUNCTION_SELECT_INTERFACE, u"Failed to activate stream formats."},
        {"data pipe reset refused", URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, u"Failed to start streaming."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Restart();
        usbsim::Port& port = Plug(LoadShippedProfile("quillon_q6_uac2_hs.json"));
        ZivIduroDevice* device = DeviceOf(port);
        ASSERT_NE(device, nullptr);
        StreamingEngine& engine = device->m_streaming;
        ASSERT_EQ(engine.state, kEngineActivated);
        TakeLog();
        port.InjectUrbFailure(row.urbFunction, USBD_STATUS_STALL_PID);
        device->Lock();
        engine.SetStreamingMode(2);
        device->Unlock();
        Settle(100);
        EXPECT_EQ(engine.state, kEngineStartFailed);
        const std::vector<simk::ErrorLogRecord> log = TakeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, row.text);
        EXPECT_EQ(log[0].errorCode, kLogError);
        for (AsTerminalStream* stream :
             {device->m_audioFunction.OutTerminalStream(), device->m_audioFunction.InTerminalStream()}) {
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(stream->CurrentAltSetting(), 0);
            EXPECT_EQ(model_->AlternateSetting(stream->InterfaceNumber()), 0);
        }
        EXPECT_EQ(port.PendingTransfers(0x01), 0u);
        EXPECT_EQ(port.PendingTransfers(0x82), 0u);
    }
}

// Without an ASIO instance a device streams with the driver's
// BufferDepthMillisecs: where requests may last up to 64 ms, each OUT request
// spans the depth on the bus. A depth beyond the deepest the driver keeps
// leaves the default of 10 ms and is written to the event log once.
TEST_F(DeviceStreamingTest, TheDriversBufferDepthSpansTheRequestsOfADeviceWithoutAsioInstance) {
    const std::u16string settings = simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings";
    struct Row {
        u32 depth;
        u64 requestFrames;
        size_t logged;
    } rows[] = {{2, 2, 0}, {40, 40, 0}, {kMaxBufferDepthMs + 1, 10, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.depth);
        Restart();
        simreg::SetValue(settings, u"AsioInstanceCount", simreg::Dword(0));
        simreg::SetValue(settings, u"BufferDepthMillisecs", simreg::Dword(row.depth));
        simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
        SetDeviceDword(profile, kQ6Instance, u"", u"StreamingBufferMaxDuration", 64);
        SetDeviceDword(profile, kQ6Instance, u"Settings", u"DeviceStreamingMode", 2);
        port_ = &Plug(profile);
        ZivIduroDevice* device = DeviceOf(*port_);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->m_asio.current, nullptr);
        Settle(500);
        ASSERT_EQ(device->m_streaming.monitor.state, kMonitorRunning);
        std::vector<std::uint64_t> ends;  // last frame of each OUT request
        for (const usbsim::UrbRecord& r : port_->UrbLog()) {
            if (r.isochronous && r.endpoint == 0x01) ends.push_back(r.isoLastFrame);
        }
        ASSERT_GE(ends.size(), 6u);
        for (size_t i = 1; i < ends.size(); ++i) ASSERT_EQ(ends[i] - ends[i - 1], row.requestFrames) << "request " << i;
        size_t logged = 0;
        for (const std::u16string& text : TakeLogTexts()) {
            logged += text.find(u"BufferDepthMillisecs") != std::u16string::npos ? 1 : 0;
        }
        EXPECT_EQ(logged, row.logged);
    }
}

TEST_F(DeviceStreamingTest, TheBoundPluginIsDrivenInTheContractsOrderWhileTheDeviceStreams) {
    using Op = contract_fakes::FakeDspPlugin::Op;
    contract_fakes::FakeDspPluginFactory factory;
    ZivIduroDevice* device = StartAlwaysOn("quillon_q6_uac2_hs.json", kQ6Instance, 0);
    ASSERT_NE(device, nullptr);
    Settle(100);
    // Bind the fake while nothing streams, as a start that found the
    // plug-in driver would have; the wake activates the streams with it.
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    ASSERT_EQ(device->m_streaming.state, kEngineInactive);
    device->m_pluginBinding.host.SetPhysicalDevice(port_->Pdo());
    ASSERT_EQ(device->m_pluginBinding.BindInstance(&factory, device->VendorId(), device->ProductId()), 0u);
    contract_fakes::FakeDspPlugin* plugin = factory.Held();
    ASSERT_NE(plugin, nullptr);
    plugin->ClearCalls();

    const u32 periodsBefore = device->m_streaming.pumpPeriods;
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    Settle(1000);
    ASSERT_EQ(device->m_streaming.monitor.state, kMonitorRunning);
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    const u32 periods = device->m_streaming.pumpPeriods - periodsBefore;
    EXPECT_GT(periods, 900u);

    std::vector<Op> ops = plugin->Ops();
    ASSERT_GE(ops.size(), 6u);
    EXPECT_EQ(ops[0], Op::CreateProcessor);
    EXPECT_EQ(ops[1], Op::Reset);
    // The stop: the processor restarts once the streams have stopped, then
    // goes.
    EXPECT_EQ(std::vector<Op>(ops.end() - 2, ops.end()), (std::vector<Op>{Op::Start, Op::DestroyProcessor}));
    // In between, capture then playback for every pumped period; only a
    // period the stop cut short may have its capture without its playback.
    std::size_t captures = 0, playbacks = 0;
    for (std::size_t i = 2; i + 2 < ops.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ops[i], (i % 2 == 0) ? Op::ProcessCaptureInt32 : Op::ProcessPlaybackInt32);
        (ops[i] == Op::ProcessCaptureInt32 ? captures : playbacks)++;
    }
    EXPECT_EQ(playbacks, periods);
    EXPECT_LE(captures - playbacks, 1u);

    // Streaming again, then the removal: the instance is shut down and
    // destroyed with the device, after its processor.
    plugin->ClearCalls();
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    Settle(100);
    Unplug(*port_);
    Settle(100);
    ops = plugin->Ops();
    ASSERT_GE(ops.size(), 6u);
    EXPECT_EQ(ops[0], Op::CreateProcessor);
    EXPECT_EQ(std::vector<Op>(ops.end() - 4, ops.end()),
              (std::vector<Op>{Op::Start, Op::DestroyProcessor, Op::Shutdown, Op::Destroy}));
    EXPECT_TRUE(plugin->Violations().empty());
}

}  // namespace
}  // namespace devtest
