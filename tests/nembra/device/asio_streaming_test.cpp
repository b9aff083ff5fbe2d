// ASIO streaming against a started Q6: a test ASIO client runs as a user
// program of the simulated machine (its own process, memory, events and
// device handle; its streaming thread waits for the buffer-ready event,
// processes the halves the shared counter names and answers BUFFER_DONE), as
// the ASIO library will. The normal sequence streams bit-exact in both
// directions with every half signalled once in order; misbehaving clients
// get their errors or the silence path; closing the handle leaves nothing
// behind.
#include "asio_client_fixture.h"

#include <map>
#include <memory>

#include <nembra_statistics.h>

namespace devtest {
namespace {

// The normal sequence at 64 frames: the first signal comes once 64 frames
// are in input half 1 (counter 1) while output half 0 was read; every half
// is signalled once and in order; the output arrives bit-exact in the OUT
// packets and the IN signal unbroken in the input halves; the timing figures
// are folded; STOP, UNREGISTER and RELEASE undo it step by step.
TEST_F(AsioStreamingTest, NormalSequenceStreamsBothDirectionsBitExact) {
    Client& c = PlugAndConfigure(64);
    ASSERT_FALSE(HasFailure());
    StreamingEngine& engine = device_->m_streaming;
    EXPECT_EQ(engine.asioUsers, 2);
    Settle(300);  // the engine runs with its ASIO users
    FillOutputHalf(c, 0);
    model_->SetIsochronousLogging(true);
    const u32 insertionsBefore = engine.silenceInsertions;

    // The stream groups count the client while it is started.
    EXPECT_EQ(engine.inStream->group.clientCount, 0u);
    EXPECT_EQ(engine.outStream->group.clientCount, 0u);
    ASSERT_EQ(Start(c, 64), 0u);
    EXPECT_EQ(Start(c, 64), XSTATUS_ALREADY_DONE);
    EXPECT_EQ(engine.inStream->group.clientCount, 1u);
    EXPECT_EQ(engine.outStream->group.clientCount, 1u);
    StreamingClient* client = DriverClient();
    ASSERT_NE(client, nullptr);
    // Nothing comes before 64 frames were captured.
    EXPECT_EQ(c.block->bufferCounter, 0);
    StartThread(c);
    Settle(2000);
    StopThread();

    EXPECT_GT(signals_, 1400u) << "48 kHz / 64 frames for 2 s is 1500 halves";
    EXPECT_EQ(counterJumps_, 0u) << "every half signalled once, in order";
    EXPECT_EQ(inBreaks_, 0u) << "the IN signal arrives unbroken in the input halves";
    EXPECT_TRUE(haveIn_);
    EXPECT_EQ(engine.silenceInsertions, insertionsBefore);
    EXPECT_EQ(client->bufferDoneCount, signals_);
    EXPECT_LE(client->playbackAvailable, 128);
    EXPECT_LE(client->captureSpace, 128);
    const auto [matched, total] = OutputRun();
    EXPECT_GT(total, 90000u);
    EXPECT_EQ(matched, total) << "the output halves arrive bit-exact and in order";

    ClientStatisticsRecord record;
    client->FillStatistics(&record);
    EXPECT_EQ(record.inputChannels, 1u);
    EXPECT_EQ(record.outputChannels, 1u);
    EXPECT_EQ(record.started, 1u);
    EXPECT_EQ(record.bufferSize, 64u);
    EXPECT_EQ(record.callbackTime[0], 100);
    EXPECT_EQ(record.callbackTime[1], 106);
    EXPECT_EQ(record.waitTime[0], 20);
    EXPECT_EQ(record.bufferDoneTime[2], 5);
    EXPECT_GE(record.signalToDoneTime[0], 0);
    EXPECT_EQ(c.block->waitUs[0], -1) << "the driver takes the user's figures once";

    // Step 6.
    ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_STOP, nullptr, 0), 0u);
    EXPECT_EQ(client->started, 0);
    EXPECT_TRUE(engine.asioClients.IsEmpty());
    EXPECT_EQ(engine.inStream->group.clientCount, 0u);
    EXPECT_EQ(engine.outStream->group.clientCount, 0u);
    const u32 done = client->bufferDoneCount;
    EXPECT_EQ(BufferDone(c.h), 0u);
    EXPECT_EQ(client->bufferDoneCount, done) << "BUFFER_DONE on a stopped client does nothing";
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_UNREGISTER_CHANNEL_BUFFER, c.out), 0u);
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_UNREGISTER_CHANNEL_BUFFER, c.out), 0u);
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL, c.out), 0u);
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL, c.out), XSTATUS_OBJECT_NOT_FOUND);
    EXPECT_EQ(engine.asioUsers, 1);
    EXPECT_EQ(Start(c, 64), 0u) << "a stopped client starts again with what it still has";
    EXPECT_EQ(simk::CloseUserHandle(process_, c.h), STATUS_SUCCESS);
    EXPECT_EQ(engine.asioUsers, 0);
    EXPECT_TRUE(engine.asioClients.IsEmpty());
    EXPECT_EQ(device_->m_openAsioClients, 0u);
}

// Buffers smaller than a processing period (48 frames at 48 kHz): the pump
// completes one half per step, so each period signals several halves, each
// once and in order, with nothing lost in either direction.
TEST_F(AsioStreamingTest, SmallBuffersSignalEveryHalfOnce) {
    for (u32 size : {8u, 16u, 32u}) {
        SCOPED_TRACE(size);
        Restart();
        Client& c = PlugAndConfigure(size);
        ASSERT_FALSE(HasFailure());
        Settle(300);
        FillOutputHalf(c, 0);
        model_->SetIsochronousLogging(true);
        const u32 insertions = device_->m_streaming.silenceInsertions;
        ASSERT_EQ(Start(c, size), 0u);
        StartThread(c);
        Settle(500);
        StopThread();
        EXPECT_GE(signals_, 500u * 48 / size - 10);
        EXPECT_EQ(counterJumps_, 0u);
        EXPECT_EQ(inBreaks_, 0u);
        EXPECT_EQ(device_->m_streaming.silenceInsertions, insertions);
        const auto [matched, total] = OutputRun();
        EXPECT_GT(total, 20000u);
        EXPECT_EQ(matched, total);
    }
}

// A client ahead of the device (one BUFFER_DONE more than the halves it
// was given) leaves the pump room for both input halves, and a period (48
// frames) holds more than one half: still every half is signalled on its
// own, as soon as it is full. The client here answers every half as soon as
// it is signalled, from the counter, and checks that each input half
// continues the last.
TEST_F(AsioStreamingTest, AClientAheadOfTheDeviceGetsOneSignalPerHalf) {
    constexpr u32 kSize = 32;
    Client& c = PlugAndConfigure(kSize);
    if (HasFatalFailure()) return;
    Settle(300);
    ASSERT_EQ(Start(c, kSize), 0u);
    ASSERT_EQ(BufferDone(c.h), 0u);
    StreamingClient* client = DriverClient();
    ASSERT_NE(client, nullptr);
    const u32 step = 1u << (32 - in_.bits);
    u32 handled = 0, breaks = 0, last = 0;
    bool have = false;
    for (int quarter = 0; quarter < 2000; ++quarter) {
        machine_->Settle(simk::kTicksPerMs / 4);
        const u32 counter = static_cast<u32>(c.block->bufferCounter);
        ASSERT_LE(counter - handled, 2u) << "no more than the two halves the client made room for";
        ASSERT_LT(client->capturePosition, static_cast<i32>(kSize)) << "a filled half is signalled at once";
        for (; handled < counter; ++handled) {
            const u32 half = (handled + 1) % 2;
            for (u32 i = 0; i < kSize; ++i) {
                const u32 v = c.inRing[half * kSize + i];
                if (have && v != last + step) breaks++;
                last = v;
                have = true;
            }
            ASSERT_EQ(BufferDone(c.h), 0u);
        }
    }
    EXPECT_GE(handled, 500u * 48 / kSize - 10);
    EXPECT_EQ(breaks, 0u);
}

// Ten simulated minutes at 256 frames: still every half once and in order,
// unbroken input, and the last second of output bit-exact.
TEST_F(AsioStreamingTest, TenMinutesAtOneBufferSize) {
    Client& c = PlugAndConfigure(256);
    ASSERT_FALSE(HasFailure());
    Settle(300);
    FillOutputHalf(c, 0);
    ASSERT_EQ(Start(c, 256), 0u);
    StartThread(c);
    for (int s = 0; s < 599; ++s) Settle(1000);
    model_->SetIsochronousLogging(true);
    Settle(1000);
    StopThread();
    EXPECT_GE(signals_, 600u * 48000 / 256 - 20);
    EXPECT_EQ(counterJumps_, 0u);
    EXPECT_EQ(inBreaks_, 0u);
    EXPECT_EQ(DriverClient()->maxPendingSilence, 0);
    // The logged second holds the signal from some sample on: compare it
    // with what the client wrote for those samples.
    u64 matched = 0, total = 0;
    bool aligned = false;
    u64 n = 0;
    for (const simdev::LogEntry& e : model_->OutPackets(outAddress_)) {
        for (std::size_t off = 0; off + out_.frameBytes <= e.data.size(); off += out_.frameBytes) {
            const u32 word = out_.Word(e.data.data() + off, 0);
            if (!aligned) {
                n = out_.Index(word);
                aligned = true;
            }
            if (word == out_.Signal(n)) matched++;
            total++;
            n++;
        }
    }
    EXPECT_GT(total, 47000u);
    EXPECT_EQ(matched, total);
}

// A device's start binds its instance before it activates streaming: the
// streams follow the instance (safe mode off, 512 frames: depth 8 ms, 9 OUT
// requests) from the start on.
TEST_F(AsioStreamingTest, TheInstanceShapesTheStreamsFromTheDevicesStart) {
    simreg::SetValue(kInstance0, u"AsioSafeMode", simreg::Dword(0));
    PlugQ6(0);
    if (HasFatalFailure()) return;
    const StreamingEngine& engine = device_->m_streaming;
    EXPECT_EQ(engine.state, static_cast<u32>(kEngineActivated));
    EXPECT_EQ(engine.outGeometry[1], 9u);
    EXPECT_EQ(engine.inGeometry[1], 18u);
    EXPECT_EQ(engine.minPendingOut, 1u);
}

// A device that always streams is activated once at its start, already with
// its instance's geometry: each streaming interface gets one SET_INTERFACE
// to its streaming setting and none back to 0.
TEST_F(AsioStreamingTest, AnAlwaysStreamingDeviceStartsItsStreamsOnceWithTheInstancesGeometry) {
    simreg::SetValue(kInstance0, u"AsioSafeMode", simreg::Dword(0));
    SetDeviceDword(Q6WithAudioInterface(), kQ6Instance, u"Settings", u"DeviceStreamingMode", 2);
    PlugQ6(0);
    if (HasFatalFailure()) return;
    const StreamingEngine& engine = device_->m_streaming;
    EXPECT_EQ(engine.state, static_cast<u32>(kEngineRunning));
    EXPECT_EQ(engine.outGeometry[1], 9u);
    EXPECT_EQ(engine.inGeometry[1], 18u);
    EXPECT_EQ(engine.minPendingOut, 1u);
    // SET_INTERFACE requests: interface -> alternate settings, in order.
    std::map<u16, std::vector<u16>> selections;
    for (const simdev::LogEntry& e : model_->ControlLog()) {
        if (e.setup.bmRequestType == 0x01 && e.setup.bRequest == 0x0B) {
            selections[e.setup.wIndex].push_back(e.setup.wValue);
        }
    }
    // The Q6 plays through interface 1 and records through interface 2.
    for (u8 streaming : {1, 2}) {
        SCOPED_TRACE(streaming);
        EXPECT_NE(model_->AlternateSetting(streaming), 0);
        EXPECT_EQ(selections[streaming], std::vector<u16>{static_cast<u16>(model_->AlternateSetting(streaming))});
    }
}

// A constant size outside the mapping's range at a rate is clamped for that
// rate's streams only: back at 48 kHz the streams take the size the
// instance was configured with (256: depth 4 ms), not the clamp of 96 kHz
// (512: 8 ms), and the stored size stays.
TEST_F(AsioStreamingTest, EachActivationClampsTheConfiguredConstantSizeAtItsOwnRate) {
    simreg::SetValue(kInstance0, u"AsioBufferSizeMode", simreg::Dword(kAsioSizeConstant));
    simreg::SetValue(kInstance0, u"AsioBufferSizeLowerLimit_48k", simreg::Dword(256));
    simreg::SetValue(kInstance0, u"PrefAsioBufferSizeConstantMode", simreg::Dword(256));
    PlugQ6(0);
    if (HasFatalFailure()) return;
    const StreamingEngine& engine = device_->m_streaming;
    AsioInstance* instance = device_->m_asio.current;
    ASSERT_EQ(instance->bufferSizeMode, static_cast<u32>(kAsioSizeConstant));
    ASSERT_EQ(instance->mapping.FirstSize(), 256u);
    EXPECT_EQ(engine.bufferDepth, 4u);
    const HANDLE h = OpenHandle(process_);
    ASSERT_EQ(SendRecord(h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
    struct Row {
        u32 rate;
        u32 depth;
    } rows[] = {
        {96000, 4},  // 256 is 128 at 48 kHz, below the range: 512 (256 at 48 kHz)
        {48000, 4},  // 256 again, not the 512 of 96 kHz
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        ASSERT_EQ(SendRecord(h, IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, row.rate), 0u);
        EXPECT_EQ(engine.sampleRate, row.rate);
        EXPECT_EQ(engine.bufferDepth, row.depth);
        EXPECT_EQ(instance->constantSize, 256u);
    }
    const auto stored = simreg::GetValue(simreg::ServiceKeyPath(u"nembra") + u"\\" + simreg::kPersistentStateKeyName +
                                             u"\\Settings\\AsioInstance0",
                                         u"PrefAsioBufferSizeConstantMode");
    EXPECT_FALSE(stored.has_value()) << "nothing saved";
}

// The instance's safe-mode settings shape the streams once the instance's
// size is set (which activates streaming again): one additional OUT request
// and a minimum of 40 pending; the minimum leaves two of the stream's 4
// OUT requests for the client's answer, so a client that answers every
// half in time streams without any silence and bit-exact.
TEST_F(AsioStreamingTest, SafeModeSettingsShapeTheStreamsAndAClientInTimeGetsNoSilence) {
    simreg::SetValue(kInstance0, u"AdditionalBuffersInSafeMode", simreg::Dword(1));
    simreg::SetValue(kInstance0, u"MinOutBuffersPendingInSafeMode", simreg::Dword(40));
    PlugQ6(0);
    HANDLE panel = OpenHandle(process_);
    ASSERT_EQ(SendRecord(panel, IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE,
                         AsioBufferPreferredSizeRequest{0, 48000, 64, NEMBRA_ASIO_OPTION_SAFE_MODE}),
              0u);
    Client& c = c_;
    Configure(c, 64);
    ASSERT_FALSE(HasFailure());
    StreamingEngine& engine = device_->m_streaming;
    // 64 frames have depth 1 ms: one request span, 1 + 3 OUT requests.
    EXPECT_EQ(engine.outGeometry[1], 4u);
    EXPECT_EQ(engine.inGeometry[1], 16u);
    EXPECT_EQ(engine.minPendingOut, 2u);
    Settle(300);
    FillOutputHalf(c, 0);
    model_->SetIsochronousLogging(true);
    const u32 insertions = engine.silenceInsertions;
    ASSERT_EQ(Start(c, 64), 0u);
    StartThread(c);
    Settle(500);
    StopThread();
    EXPECT_GE(signals_, 500u * 48 / 64 - 10);
    EXPECT_EQ(counterJumps_, 0u);
    EXPECT_EQ(engine.silenceInsertions, insertions);
    const auto [matched, total] = OutputRun();
    EXPECT_GT(total, 20000u);
    EXPECT_EQ(matched, total);
}

// With timing statistics asked for, the device's record gives the pump's
// ASIO capture distribution and playback gathering their durations, as it
// does for the other parts of the period.
TEST_F(AsioStreamingTest, TimingStatisticsMeasureTheAsioSteps) {
    Client& c = PlugAndConfigure(64);
    if (HasFatalFailure()) return;
    const u32 on = 1;
    ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, &on, 4), 0u);
    EXPECT_EQ(c.block->timingEnable, 1u);
    FillOutputHalf(c, 0);
    ASSERT_EQ(Start(c, 64), 0u);
    StartThread(c);
    Settle(200);
    StopThread();
    EXPECT_GT(signals_, 100u);
    auto record = std::make_unique<DeviceStatistics>();
    const u32 reset = 0;
    ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_GET_DEVICE_STATISTICS, &reset, 4, record.get(), sizeof(DeviceStatistics)), 0u);
    for (u32 part : {u32{kEngineTimingAsioCapture}, u32{kEngineTimingAsioPlayback}, u32{kEngineTimingTakePeriod}}) {
        SCOPED_TRACE(part);
        const StatisticsTiming& t = record->engineTiming[part];
        EXPECT_GE(t.minimum, 0);
        EXPECT_LE(t.minimum, t.last);
        EXPECT_LE(t.last, t.maximum);
    }
}

// BUFFER_DONE folds the priority of the thread that sends it into the
// client's figures: the first sets all three, later ones move the minimum
// or the maximum, the last is the current one.
TEST_F(AsioStreamingTest, BufferDoneRecordsTheSendingThreadsPriority) {
    Client& c = PlugAndConfigure(64);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Start(c, 64), 0u);
    StreamingClient* client = DriverClient();
    ASSERT_NE(client, nullptr);
    ClientStatisticsRecord record;
    client->FillStatistics(&record);
    EXPECT_EQ(record.bufferDoneThreadPriority[0], -1) << "no figure before the first BUFFER_DONE";
    for (u32 p : {20u, 24u, 22u}) {
        ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_THREAD_PRIORITY, p), 0u);
        ASSERT_EQ(BufferDone(c.h), 0u);
    }
    client->FillStatistics(&record);
    EXPECT_EQ(record.bufferDoneThreadPriority[0], 20);
    EXPECT_EQ(record.bufferDoneThreadPriority[1], 24);
    EXPECT_EQ(record.bufferDoneThreadPriority[2], 22);
}

// A client whose device left keeps its handle on another device and takes a
// channel there; its BUFFER_DONE runs the pump of that channel's engine. A
// second client on that device held a period back and stopped: with the
// clock standing still only a pump run moves the waiting period on.
TEST_F(AsioStreamingTest, AClientWithoutItsDeviceRunsThePumpOfItsChannelsEngine) {
    simreg::SetValue(simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings", u"AsioInstanceCount",
                     simreg::Dword(2));
    // A Q2 takes instance 0, the Q6 (the device the handles are on) 1.
    usbsim::Port& q2 = Plug(LoadShippedProfile("quillon_q2_uac1_fs.json"));
    ZivIduroDevice* a = DeviceOf(q2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->m_asio.current, nullptr);
    ASSERT_EQ(a->m_asio.current->index, 0u);
    PlugQ6(0);
    if (HasFatalFailure()) return;
    ZivIduroDevice* b = device_;
    ASSERT_EQ(b->m_asio.current->index, 1u);

    // The first client runs on instance 0, the Q2; its handle is on the Q6.
    HANDLE h1 = OpenHandle(process_);
    ASSERT_EQ(SendRecord(h1, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
    StreamingClient* first = DriverClient();
    ASSERT_NE(first, nullptr);
    Unplug(q2);
    Settle(100);
    ASSERT_EQ(first->device, nullptr);

    // The second client on instance 1, the Q6: its channels, buffers and
    // block; it starts and never answers.
    Client c2;
    c2.h = OpenHandle(process_);
    ASSERT_EQ(SendRecord(c2.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{1, 0}), 0u);
    ASSERT_EQ(Send(c2.h, IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, nullptr, 0, &c2.list, sizeof c2.list), 0u);
    ASSERT_GT(c2.list.InputCount, 0u);
    ASSERT_GT(c2.list.OutputCount, 0u);
    ASSERT_EQ(SendRecord(h1, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, c2.list.Inputs[0]), 0u)
        << "a client without its device takes a channel of another";
    c2.size = b->m_asio.current->GetBufferSizeForRate(0, b->m_audioFunction.CurrentRate());
    for (const AsioChannelRef& ref : {c2.list.Inputs[0], c2.list.Outputs[0]}) {
        ASSERT_EQ(SendRecord(c2.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, ref), 0u);
        void* ring = simk::UserAllocate(process_, c2.size * 8);
        ASSERT_EQ(Register(c2, ref.ChannelId, c2.size * 4, 32, reinterpret_cast<u64>(ring)), 0u);
    }
    c2.block = static_cast<AsioTimingStats*>(simk::UserAllocate(process_, sizeof(AsioTimingStats)));
    c2.ready = simk::CreateUserEvent(process_, SynchronizationEvent, false);
    c2.reset = simk::CreateUserEvent(process_, NotificationEvent, false);
    ASSERT_EQ(RegisterStatistics(c2, c2.ready, c2.reset, c2.reset), 0u);
    ASSERT_EQ(Start(c2, c2.size), 0u);
    StreamingEngine& engine = b->m_streaming;
    Settle(100);
    auto waiting = [&engine]() { return engine.capturedWaiting != 0 || engine.period.packetCount != 0; };
    for (int step = 0; step < 100 && !waiting(); ++step) machine_->Settle(simk::kTicksPerMs / 4);
    ASSERT_TRUE(waiting()) << "a period waits for the second client";
    ASSERT_EQ(Send(c2.h, IOCTL_NEMBRA_ASIO_STOP, nullptr, 0), 0u);
    ASSERT_TRUE(waiting()) << "stopping runs no pump";
    const u32 periods = engine.pumpPeriods;

    EXPECT_EQ(BufferDone(h1), 0u);
    EXPECT_FALSE(waiting());
    EXPECT_GT(engine.pumpPeriods, periods);
    EXPECT_EQ(first->bufferDoneCount, 0u) << "a stopped client's figures stay";
    EXPECT_EQ(simk::CloseUserHandle(process_, c2.h), STATUS_SUCCESS);
    EXPECT_EQ(simk::CloseUserHandle(process_, h1), STATUS_SUCCESS);
    EXPECT_EQ(engine.asioUsers, 0);
}

// A client that stops answering: the pump advances it with silence (at most
// two buffers per run), zeroes its output rings, and counts what it owes; a
// late BUFFER_DONE only pays one back. Extra BUFFER_DONEs never give the
// pump more than the ring.
TEST_F(AsioStreamingTest, StarvationAndExtraSignals) {
    Client& c = PlugAndConfigure(64);
    ASSERT_FALSE(HasFailure());
    Settle(300);
    for (u32 i = 0; i < 128; ++i) c.outRing[i] = 0x12345600u;
    StreamingEngine& engine = device_->m_streaming;
    const u32 before = engine.silenceInsertions;
    ASSERT_EQ(Start(c, 64), 0u);
    StreamingClient* client = DriverClient();
    Settle(100);
    EXPECT_GT(engine.silenceInsertions, before);
    EXPECT_GT(client->pendingSilence, 2);
    EXPECT_EQ(client->maxPendingSilence, client->pendingSilence);
    for (u32 i = 0; i < 128; ++i) ASSERT_EQ(c.outRing[i], 0u) << "output ring zeroed at " << i;
    EXPECT_LE(client->playbackAvailable, 128);
    EXPECT_LE(client->captureSpace, 128);
    EXPECT_GE(client->playbackAvailable, 0);
    EXPECT_GE(client->captureSpace, 0);

    const i32 pending = client->pendingSilence;
    const u32 inserted = engine.silenceInsertions;
    EXPECT_EQ(BufferDone(c.h), 0u);
    EXPECT_LE(engine.silenceInsertions - inserted, 2u) << "at most two silence buffers per pump run";
    EXPECT_LE(client->pendingSilence, pending - 1 + static_cast<i32>(engine.silenceInsertions - inserted));

    // Extra signals: stop, start afresh and send a burst before any half.
    ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_STOP, nullptr, 0), 0u);
    ASSERT_EQ(Start(c, 64), 0u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(BufferDone(c.h), 0u);
    EXPECT_LE(client->playbackAvailable, 128);
    EXPECT_LE(client->captureSpace, 128);
    EXPECT_LE(client->capturePosition, 64);
}

// The IN stream stalls for a while: no period is captured, so none waits for
// the client, and the OUT stream running short is no reason to give the
// client silence: no insertion, nothing owed.
TEST_F(AsioStreamingTest, NoSilenceForTheClientWhileNoPeriodWaitsForIt) {
    Client& c = PlugAndConfigure(64);
    if (HasFatalFailure()) return;
    Settle(300);
    FillOutputHalf(c, 0);
    ASSERT_EQ(Start(c, 64), 0u);
    StartThread(c);
    Settle(100);
    StreamingClient* client = DriverClient();
    ASSERT_NE(client, nullptr);
    StreamingEngine& engine = device_->m_streaming;
    const u32 insertions = engine.silenceInsertions;
    const u32 signals = signals_;
    port_->HaltCompletions(inAddress_);
    Settle(40);
    EXPECT_EQ(signals_, signals) << "no capture, no signal";
    EXPECT_EQ(engine.silenceInsertions, insertions);
    EXPECT_EQ(client->pendingSilence, 0);
    EXPECT_EQ(client->maxPendingSilence, 0);
    port_->ResumeCompletions(inAddress_);
    StopThread();
}

// The IN stream stalls: the watchdog restarts streaming, and the client,
// which lost its place in the streams, is asked to reset.
TEST_F(AsioStreamingTest, AWatchdogRestartAsksTheClientToReset) {
    Client& c = PlugAndConfigure(64);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Start(c, 64), 0u);
    Settle(300);
    StreamingEngine& engine = device_->m_streaming;
    PKEVENT reset = simk::UserEventObject(process_, c.reset);
    ASSERT_EQ(KeReadStateEvent(reset), 0) << "no reset while the streams run";
    ASSERT_EQ(engine.watchdogRestartCount, 0);
    // The IN requests on the bus never complete; the restart's abort takes
    // them back.
    port_->ScriptCompletions(inAddress_, std::vector<usbsim::CompletionPlan>(engine.inGeometry[1],
                                                                             usbsim::CompletionPlan::Never()));
    Settle(300);
    EXPECT_EQ(engine.watchdogRestartCount, 1);
    Settle(200);  // the restart's own requests
    ASSERT_TRUE(engine.watchdogWork.IsIdle());
    EXPECT_NE(KeReadStateEvent(reset), 0);
}

// Buffer registration refuses in its fixed order; the timing block and its
// events, start and open refuse what they cannot use.
TEST_F(AsioStreamingTest, MisbehavingRequestsAreRefused) {
    PlugQ6(64);
    Client& c = c_;
    c.size = 64;
    HANDLE bare = OpenHandle(process_);
    EXPECT_EQ(SendRecord(bare, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, AsioChannelRef{}), XSTATUS_REJECTED);
    EXPECT_EQ(Send(bare, IOCTL_NEMBRA_ASIO_BUFFER_DONE, nullptr, 0), XSTATUS_REJECTED);
    EXPECT_EQ(SendRecord(bare, IOCTL_NEMBRA_ASIO_SET_THREAD_PRIORITY, u32{20}), XSTATUS_REJECTED)
        << "priorities only for a handle with a client";
    EXPECT_EQ(SendRecord(bare, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{7, 0}), XSTATUS_OBJECT_NOT_FOUND);

    c.h = OpenHandle(process_);
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), XSTATUS_ALREADY_DONE);
    ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, nullptr, 0, &c.list, sizeof c.list), 0u);
    c.out = c.list.Outputs[0];
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, AsioChannelRef{c.out.DeviceId + 1, c.out.ChannelId}),
              XSTATUS_OBJECT_NOT_FOUND);
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, AsioChannelRef{c.out.DeviceId, 12345}),
              XSTATUS_OBJECT_NOT_FOUND);
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, c.out), 0u);
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, c.out), XSTATUS_ALREADY_DONE);

    u8* ring = static_cast<u8*>(simk::UserAllocate(process_, 1024));
    u8* freed = static_cast<u8*>(simk::UserAllocate(process_, 1024));
    simk::UserFree(process_, freed);
    u8* readOnly = static_cast<u8*>(simk::UserAllocate(process_, 1024, simk::UserAccess::ReadOnly));
    const u64 a = reinterpret_cast<u64>(ring);
    const u64 id = c.out.ChannelId;
    struct Row {
        const char* what;
        u64 channel;
        u32 half;
        u32 bits;
        u64 address;
        u32 expected;
    } rows[] = {
        {"half size 0 comes first", 999, 0, 7, 0, XSTATUS_INVALID_PARAMETER},
        {"half not whole frames", 999, 258, 7, 0, XSTATUS_INVALID_BUFFER_SIZE},
        {"half not the instance's size", 999, 128, 7, 0, XSTATUS_NOT_POSSIBLE},
        {"unknown channel", 999, 256, 7, 0, XSTATUS_OBJECT_NOT_FOUND},
        {"wrong bits", id, 256, 24, 0, XSTATUS_INVALID_SAMPLE_SIZE},
        {"DSD bits on a PCM client", id, 256, 1, a, XSTATUS_INVALID_SAMPLE_SIZE},
        {"no address", id, 256, 32, 0, XSTATUS_INVALID_PARAMETER},
        {"unaligned address", id, 256, 32, a + 2, XSTATUS_INVALID_PARAMETER},
        {"freed memory", id, 256, 32, reinterpret_cast<u64>(freed), Customer(STATUS_INVALID_USER_BUFFER)},
        {"read-only memory", id, 256, 32, reinterpret_cast<u64>(readOnly), Customer(STATUS_INVALID_USER_BUFFER)},
        {"a kernel address", id, 256, 32, reinterpret_cast<u64>(&c), Customer(STATUS_INVALID_USER_BUFFER)},
        {"registered", id, 256, 32, a, 0},
        {"registered twice", id, 256, 32, a, XSTATUS_ALREADY_DONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Register(c, row.channel, row.half, row.bits, row.address), row.expected);
    }

    // The timing block and its events: a bad handle releases everything.
    c.block = static_cast<AsioTimingStats*>(simk::UserAllocate(process_, sizeof(AsioTimingStats)));
    HANDLE ready = simk::CreateUserEvent(process_, SynchronizationEvent, false);
    HANDLE reset = simk::CreateUserEvent(process_, NotificationEvent, false);
    const std::size_t pool = simk::OutstandingPool().size();
    EXPECT_EQ(RegisterStatistics(c, ready, reset, reinterpret_cast<HANDLE>(0x4444)), Customer(STATUS_INVALID_HANDLE));
    EXPECT_EQ(RegisterStatistics(c, nullptr, reset, reset), Customer(STATUS_INVALID_HANDLE));
    EXPECT_EQ(simk::OutstandingPool().size(), pool) << "nothing kept from a failed registration";
    EXPECT_EQ(Start(c, 64), XSTATUS_NOT_POSSIBLE) << "no block, no start";
    ASSERT_EQ(RegisterStatistics(c, ready, reset, reset), 0u);
    EXPECT_EQ(Start(c, 0), XSTATUS_NOT_POSSIBLE);
    EXPECT_EQ(Start(c, 128), XSTATUS_NOT_POSSIBLE);
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_SUSPENDED, AsioSuspendRequest{1, 0}), 0u);
    EXPECT_EQ(Start(c, 64), XSTATUS_NOT_POSSIBLE) << "suspended";
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_SUSPENDED, AsioSuspendRequest{0, 1}), 0u);
    EXPECT_NE(KeReadStateEvent(simk::UserEventObject(process_, reset)), 0) << "resume asks for a reset";
    // A later channel without its buffer refuses the start, and the channel
    // before it is not left started: no entry holds the client, no channel
    // group counts it.
    ASSERT_GE(c.list.OutputCount, 2u);
    const AsioChannelRef second = c.list.Outputs[1];
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, second), 0u);
    EXPECT_EQ(Start(c, 64), XSTATUS_NOT_POSSIBLE) << "a channel without its buffer";
    StreamingEngine& engine = device_->m_streaming;
    for (ChannelDirectoryEntry* e = engine.FirstEntry(); e != nullptr; e = engine.NextEntry(e)) {
        EXPECT_TRUE(e->startedClients.IsEmpty());
    }
    EXPECT_EQ(engine.outStream->group.clientCount, 0u);
    EXPECT_EQ(device_->m_asio.current->startedClientCount, 0u);
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL, second), 0u);
    EXPECT_EQ(Start(c, 64), 0u);

    // Thread priorities: range-checked, never above the instance's 26.
    for (u32 bad : {0u, 32u}) EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_THREAD_PRIORITY, bad), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_THREAD_PRIORITY, u32{31}), 0u);
    u32 priority = 0;
    EXPECT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_GET_THREAD_PRIORITY, nullptr, 0, &priority, 4), 0u);
    EXPECT_EQ(priority, 26u);
    for (i32 bad : {-16, 3, 100}) {
        EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_THREAD_BASE_PRIORITY, bad), XSTATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_THREAD_BASE_PRIORITY, i32{-1}), 0u);
    simk::UserFree(process_, ring);
}

// A second client on an instance that does not share is refused; closing a
// started client's handle releases every lock, event and user of the engine.
TEST_F(AsioStreamingTest, SecondClientRefusedAndCloseReleasesEverything) {
    PlugQ6(64, false);
    StreamingEngine& engine = device_->m_streaming;
    Settle(100);
    const std::size_t pool = simk::OutstandingPool().size();
    const std::size_t events = simk::OpenHandleCount(simk::ObjectKind::Event);
    Client& c = c_;
    Configure(c, 64);
    ASSERT_FALSE(HasFailure());
    other_ = simk::CreateProcess("second.exe");
    HANDLE second = OpenHandle(other_);
    EXPECT_EQ(SendRecord(second, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 1}, other_), XSTATUS_NOT_ALLOWED);
    EXPECT_EQ(simk::CloseUserHandle(other_, second), STATUS_SUCCESS);

    FillOutputHalf(c, 0);
    ASSERT_EQ(Start(c, 64), 0u);
    Settle(50);
    EXPECT_FALSE(engine.asioClients.IsEmpty());
    EXPECT_EQ(simk::CloseUserHandle(process_, c.h), STATUS_SUCCESS);
    EXPECT_TRUE(engine.asioClients.IsEmpty());
    EXPECT_EQ(engine.asioUsers, 0);
    EXPECT_EQ(device_->m_openAsioClients, 0u);
    EXPECT_TRUE(device_->m_asio.current->clients.IsEmpty());
    EXPECT_EQ(device_->m_asio.current->startedClientCount, 0u);
    for (ChannelDirectoryEntry* e = engine.FirstEntry(); e != nullptr; e = engine.NextEntry(e)) {
        EXPECT_TRUE(e->startedClients.IsEmpty());
        if (e->channel != nullptr) {
            EXPECT_EQ(e->channel->asioChannelCount, 0u);
        }
    }
    // The process's events stay its own; the driver holds no MDL and no
    // client any more (the user memory and events are the process's).
    EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Event), events + 3);
    Settle(50);
    EXPECT_LE(simk::OutstandingPool().size(), pool);
}

// Releasing a channel of a started client stops the whole client; a
// device that leaves while a client streams takes its channels with it, and
// the handle that stays open can still signal and close.
TEST_F(AsioStreamingTest, ReleaseWhileStartedAndSurpriseRemoval) {
    Client& c = PlugAndConfigure(64);
    ASSERT_FALSE(HasFailure());
    Settle(100);
    ASSERT_EQ(Start(c, 64), 0u);
    StreamingClient* client = DriverClient();
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL, c.in), 0u);
    EXPECT_EQ(client->started, 0);
    EXPECT_TRUE(device_->m_streaming.asioClients.IsEmpty());
    EXPECT_EQ(client->statistics.inputChannels, 0u);
    ASSERT_EQ(Start(c, 64), 0u);
    Settle(20);

    Unplug(*port_);
    Settle(100);
    EXPECT_EQ(client->started, 0);
    EXPECT_EQ(client->device, nullptr);
    EXPECT_EQ(client->FirstChannel(), nullptr);
    EXPECT_EQ(BufferDone(c.h), 0u);
    EXPECT_EQ(simk::CloseUserHandle(process_, c.h), STATUS_SUCCESS);
    Settle(100);
}

// A 32-bit client fills only the low four bytes of every address and
// handle slot and leaves garbage in the high four; the driver takes the low
// half from a 32-bit process, so its buffers and block lie where the
// program's memory is, and it streams as any other. The same record from a
// 64-bit process names no memory of it and is refused.
TEST_F(AsioStreamingTest, A32BitClientStreamsThroughTheLowHalfOfItsSlots) {
    client32_ = true;
    Client& c = PlugAndConfigure(64);
    ASSERT_FALSE(HasFailure());
    ASSERT_LT(reinterpret_cast<std::uintptr_t>(c.inRing), 0x100000000u);

    // A 64-bit client of the same instance sending a record laid out the
    // same way.
    other_ = simk::CreateProcess("asiohost64.exe");
    HANDLE h = OpenHandle(other_);
    ASSERT_EQ(SendRecord(h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}, other_), 0u);
    ASSERT_EQ(SendRecord(h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, c.in, other_), 0u);
    void* ring = simk::UserAllocate(other_, 64 * 8);
    const u64 garbled = (reinterpret_cast<u64>(ring) & 0xFFFFFFFFu) | 0xCCCCCCCC00000000u;
    EXPECT_NE(SendRecord(h, IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER,
                         AsioChannelBufferRegistration{c.in.ChannelId, 64 * 4, 32, garbled}, other_),
              0u);
    EXPECT_EQ(simk::CloseUserHandle(other_, h), STATUS_SUCCESS);

    Settle(300);
    FillOutputHalf(c, 0);
    model_->SetIsochronousLogging(true);
    const u32 insertions = device_->m_streaming.silenceInsertions;
    ASSERT_EQ(Start(c, 64), 0u);
    StartThread(c);
    Settle(500);
    StopThread();
    EXPECT_GE(signals_, 500u * 48 / 64 - 10);
    EXPECT_EQ(counterJumps_, 0u);
    EXPECT_EQ(inBreaks_, 0u);
    EXPECT_TRUE(haveIn_);
    EXPECT_EQ(device_->m_streaming.silenceInsertions, insertions);
    EXPECT_NE(c.block->bufferCounter, 0) << "the counter lands in the block the 32-bit address names";
    const auto [matched, total] = OutputRun();
    EXPECT_GT(total, 20000u);
    EXPECT_EQ(matched, total);
}

// DSD in 32-bit containers on a Q6 whose 32-bit settings have DSD twins:
// the client switches to DSD, registers halves of its buffer size at the
// clock rate (one word per frame, bits 1) and starts with the size in DSD
// samples; the engine streams at the clock rate, the client's words reach
// the OUT packets unchanged and the IN words its input halves, every half
// once. While it streams DSD no second client opens; back in PCM one does.
TEST_F(AsioStreamingTest, DsdClientStreamsAtTheClockRateAndKeepsASecondClientOut) {
    dsdTwins_ = true;
    dsdClient_ = true;
    PlugQ6(64);
    Client& c = c_;
    Configure(c, 128);
    ASSERT_FALSE(HasFailure());
    AudioFunctionController& af = device_->m_audioFunction;
    ASSERT_TRUE(af.DsdMode());
    EXPECT_EQ(af.CurrentRate(), 88200u);
    EXPECT_EQ(af.GetCurrentSampleRate(), 88200u * 32);
    StreamingEngine& engine = device_->m_streaming;
    EXPECT_EQ(engine.sampleRate, 88200u) << "the bus runs at the clock rate";
    EXPECT_EQ(engine.dsdFactor, 32u);
    EXPECT_EQ(in_.subslot, 4u);

    Settle(300);
    FillOutputHalf(c, 0);
    model_->SetIsochronousLogging(true);
    const u32 insertions = engine.silenceInsertions;
    EXPECT_EQ(Start(c, 128), XSTATUS_NOT_POSSIBLE) << "a DSD client counts its size in DSD samples";
    ASSERT_EQ(Start(c, 128 * 32), 0u);
    StartThread(c);
    Settle(500);
    StopThread();
    EXPECT_GE(signals_, 500u * 88200 / 1000 / 128 - 5);
    EXPECT_EQ(counterJumps_, 0u);
    EXPECT_EQ(inBreaks_, 0u);
    EXPECT_TRUE(haveIn_);
    EXPECT_EQ(engine.silenceInsertions, insertions);
    const auto [matched, total] = OutputRun();
    EXPECT_GT(total, 40000u) << "about 11 frames per microframe";
    EXPECT_EQ(matched, total);

    Client second;
    second.h = OpenHandle(process_);
    EXPECT_EQ(SendRecord(second.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), XSTATUS_NOT_POSSIBLE);
    ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_STOP, nullptr, 0), 0u);
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_IO_FORMAT, u32{NEMBRA_ASIO_IO_FORMAT_PCM}), 0u);
    EXPECT_FALSE(af.DsdMode());
    EXPECT_EQ(SendRecord(second.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
    EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_IO_FORMAT, u32{NEMBRA_ASIO_IO_FORMAT_DSD}), XSTATUS_NOT_POSSIBLE)
        << "DSD streams for one client only";
    EXPECT_EQ(simk::CloseUserHandle(process_, second.h), STATUS_SUCCESS);
}

// Closing a DSD client, by its handle or by the end of its process, puts
// the device back in PCM: the next client of the instance sees PCM channels
// and PCM buffer sizes.
TEST_F(AsioStreamingTest, ClosingADsdClientSwitchesTheDeviceBackToPcm) {
    dsdTwins_ = true;
    PlugQ6(64);
    ASSERT_FALSE(HasFailure());
    AudioFunctionController& af = device_->m_audioFunction;
    for (bool processEnds : {false, true}) {
        SCOPED_TRACE(processEnds ? "process ends" : "handle closed");
        dsdClient_ = true;
        Client dsd;
        Configure(dsd, 128);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(af.DsdMode());
        if (processEnds) {
            simk::DestroyProcess(process_);
            process_ = simk::CreateProcess("asiohost.exe");
        } else {
            EXPECT_EQ(simk::CloseUserHandle(process_, dsd.h), STATUS_SUCCESS);
        }
        EXPECT_FALSE(af.DsdMode());
        EXPECT_EQ(device_->m_streaming.dsdMode, 0u);
        EXPECT_EQ(device_->m_streaming.dsdFactor, 1u);
    }
    dsdClient_ = false;
    ReadLayouts();
    Client& pcm = c_;
    Configure(pcm, 64);  // buffer checks for PCM: bits 32, halves of the PCM size
    ASSERT_FALSE(HasFailure());
    AsioChannelDescriptor d{};
    ASSERT_EQ(Send(pcm.h, IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR, &pcm.out, sizeof pcm.out, &d, sizeof d), 0u);
    EXPECT_NE(d.SampleType, NEMBRA_ASIO_SAMPLE_DSD);
    EXPECT_EQ(simk::CloseUserHandle(process_, pcm.h), STATUS_SUCCESS);
}

// A channel activated on a started client joins the client's channel list
// under the driver-wide spin lock, which the pump holds while it walks that
// list at DISPATCH_LEVEL: seen at every acquisition and release of the
// lock, the list changes only while the lock is held.
TEST_F(AsioStreamingTest, AChannelActivatedOnAStartedClientJoinsItsListUnderTheSpinLock) {
    Client& c = PlugAndConfigure(64);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(c.list.InputCount, 1u);
    FillOutputHalf(c, 0);
    ASSERT_EQ(Start(c, 64), 0u);
    struct Watch {
        StreamingClient* client;
        std::vector<std::pair<bool, u32>> seen;  // acquired (else about to release), channels then
    } watch{DriverClient(), {}};
    ASSERT_NE(watch.client, nullptr);
    ASSERT_NE(watch.client->started, 0u);
    watch.seen.reserve(4096);
    PKSPIN_LOCK lock = device_->DriverSpinLock();
    simk::WatchSpinLock(
        lock,
        [](void* context, bool acquired) {
            auto* w = static_cast<Watch*>(context);
            u32 n = 0;
            for (ClientChannel* cc = w->client->FirstChannel(); cc != nullptr; cc = w->client->NextChannel(cc)) ++n;
            if (w->seen.size() < w->seen.capacity()) w->seen.emplace_back(acquired, n);
        },
        &watch);
    const u32 status = SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, c.list.Inputs[1]);
    KIRQL irql;  // one more look once the request is done
    KeAcquireSpinLock(lock, &irql);
    KeReleaseSpinLock(lock, irql);
    simk::WatchSpinLock(nullptr, nullptr, nullptr);
    ASSERT_EQ(status, 0u);
    ASSERT_GE(watch.seen.size(), 2u);
    EXPECT_EQ(watch.seen.front().second, 2u);
    EXPECT_EQ(watch.seen.back().second, 3u);
    for (std::size_t i = 1; i < watch.seen.size(); ++i) {
        if (watch.seen[i].first) {
            EXPECT_EQ(watch.seen[i].second, watch.seen[i - 1].second) << "changed without the lock before event " << i;
        }
    }
    EXPECT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_STOP, nullptr, 0), 0u);
}

// Stopping an engine's streaming stops every client that streams through
// it: here a client of the Q2's instance, started there, with a channel on
// the Q6, when the Q6's instance restarts the Q6's streaming.
TEST_F(AsioStreamingTest, StoppingAnEngineStopsTheClientsWithAChannelOnIt) {
    simreg::SetValue(simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings", u"AsioInstanceCount",
                     simreg::Dword(2));
    usbsim::Port& q2 = Plug(LoadShippedProfile("quillon_q2_uac1_fs.json"));
    ZivIduroDevice* a = DeviceOf(q2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->m_asio.current, nullptr);
    ASSERT_EQ(a->m_asio.current->index, 0u);
    PlugQ6(0);
    if (HasFatalFailure()) return;
    ZivIduroDevice* b = device_;
    AsioInstance* q6Instance = b->m_asio.current;
    ASSERT_EQ(q6Instance->index, 1u);

    // The client runs on instance 0 (the Q2) with one channel of each device.
    Client c;
    c.h = OpenHandle(process_);
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
    ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, nullptr, 0, &c.list, sizeof c.list), 0u);
    ASSERT_GT(c.list.OutputCount, 0u);
    ASSERT_EQ(c.list.Outputs[0].DeviceId, a->m_objectId);
    ChannelDirectoryEntry* q6Entry = b->m_streaming.FirstEntry();
    ASSERT_NE(q6Entry, nullptr);
    const AsioChannelRef q6Channel{b->m_objectId, q6Entry->id};
    c.size = a->m_asio.current->GetBufferSizeForRate(0, a->m_audioFunction.CurrentRate());
    for (const AsioChannelRef& ref : {c.list.Outputs[0], q6Channel}) {
        ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, ref), 0u);
        void* ring = simk::UserAllocate(process_, c.size * 8);
        ASSERT_EQ(Register(c, ref.ChannelId, c.size * 4, 32, reinterpret_cast<u64>(ring)), 0u);
    }
    c.block = static_cast<AsioTimingStats*>(simk::UserAllocate(process_, sizeof(AsioTimingStats)));
    c.ready = simk::CreateUserEvent(process_, SynchronizationEvent, false);
    c.reset = simk::CreateUserEvent(process_, NotificationEvent, false);
    ASSERT_EQ(RegisterStatistics(c, c.ready, c.reset, c.reset), 0u);
    ASSERT_EQ(Start(c, c.size), 0u);
    StreamingClient* client = DriverClient();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->startedEngine, &a->m_streaming);

    // The Q6's instance changes its safe mode: the Q6's streaming stops and
    // starts again.
    const u32 rate = b->m_audioFunction.CurrentRate();
    const AsioBufferPreferredSizeRequest toggle{1, rate, q6Instance->GetBufferSizeForRate(0, rate),
                                                q6Instance->safeMode != 0 ? 0u : NEMBRA_ASIO_OPTION_SAFE_MODE};
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, toggle), 0u);
    EXPECT_EQ(client->started, 0u);
    EXPECT_EQ(client->startedEngine, nullptr);
    EXPECT_FALSE(a->m_streaming.asioClients.Contains(client));
    EXPECT_EQ(simk::CloseUserHandle(process_, c.h), STATUS_SUCCESS);
}

}  // namespace
}  // namespace devtest
