// The start monitor (synchronised start, progress check, watchdog request)
// and the processing pump.
#include "streaming_engine.h"

#include "asio_client.h"
#include "sound_device.h"

namespace {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr i32 kMonitorLinkOffset = static_cast<i32>(offsetof(AudioIsoStream, monitorLink));
#pragma GCC diagnostic pop

constexpr u32 kStartPeriodMs = 10;
constexpr u32 kRunPeriodMs = 100;
constexpr i32 kInSideBudgetMs = 1800;
constexpr i32 kOutSideBudgetMs = 1000;
}  // namespace

StreamStartMonitor::StreamStartMonitor(StreamingEngine* owner)
    : engine(owner), inSide{}, outSide{}, state(kMonitorStopped), budget(0), period(kStartPeriodMs), armed(0),
      watchdogFired(0) {
    KeInitializeSpinLock(&lock);
    inSide.Init(kMonitorLinkOffset);
    outSide.Init(kMonitorLinkOffset);
    KeInitializeEvent(&startedEvent, NotificationEvent, FALSE);
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, &TimerDpc, this);
}

void StreamStartMonitor::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<StreamStartMonitor*>(context)->OnTimer();
}

void StreamStartMonitor::ArmTimerLocked() {
    armed = 1;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(period) * 10000;
    KeSetTimer(&timer, due, &dpc);
}

XSTATUS StreamStartMonitor::Start() {
    if (state != kMonitorStopped) return XSTATUS_INTERNAL_ERROR;
    state = kMonitorWaitingIn;
    budget = kInSideBudgetMs;
    KeClearEvent(&startedEvent);
    watchdogFired = 0;
    for (AudioIsoStream* s = First(inSide); s != nullptr; s = Next(inSide, s)) {
        const NTSTATUS status = s->Open();
        if (!NT_SUCCESS(status)) {
            Stop();
            return static_cast<XSTATUS>(status);
        }
    }
    for (AudioIsoStream* s = First(outSide); s != nullptr; s = Next(outSide, s)) {
        const NTSTATUS status = s->Open();
        if (!NT_SUCCESS(status)) {
            Stop();
            return static_cast<XSTATUS>(status);
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    KIRQL driverIrql;
    KeAcquireSpinLock(engine->device->DriverSpinLock(), &driverIrql);
    const u32 frame = engine->GetCurrentFrameNumber();
    const XSTATUS status = StartAll(inSide, frame);
    if (status != 0 || (inSide.IsEmpty() && outSide.IsEmpty())) {
        KeReleaseSpinLock(engine->device->DriverSpinLock(), driverIrql);
        KeReleaseSpinLock(&lock, irql);
        if (status != 0) Stop();
        return status;
    }
    period = kStartPeriodMs;
    ArmTimerLocked();
    KeReleaseSpinLock(engine->device->DriverSpinLock(), driverIrql);
    KeReleaseSpinLock(&lock, irql);
    return 0;
}

void StreamStartMonitor::Stop() {
    {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        armed = 0;
        KeCancelTimer(&timer);
        state = kMonitorStopped;
        budget = 0;
        KeClearEvent(&startedEvent);
        watchdogFired = 0;
        KIRQL driverIrql;
        KeAcquireSpinLock(engine->device->DriverSpinLock(), &driverIrql);
        for (IntrusiveList* list : {&inSide, &outSide}) {
            for (AudioIsoStream* s = First(*list); s != nullptr; s = Next(*list, s)) {
                s->attached = 0;
                s->alignmentArmed = 0;
            }
        }
        KeReleaseSpinLock(engine->device->DriverSpinLock(), driverIrql);
        KeReleaseSpinLock(&lock, irql);
    }
    for (AudioIsoStream* s = First(outSide); s != nullptr; s = Next(outSide, s)) s->Stop();
    for (AudioIsoStream* s = First(inSide); s != nullptr; s = Next(inSide, s)) s->Stop();
}

void StreamStartMonitor::OnTimer() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    if (armed == 0) {
        // A stop came in between: nothing acts, nothing re-arms.
        KeReleaseSpinLock(&lock, irql);
        return;
    }
    armed = 0;
    KIRQL driverIrql;
    KeAcquireSpinLock(engine->device->DriverSpinLock(), &driverIrql);
    auto budgetRule = [this]() {
        if (budget > 0) {
            budget -= static_cast<i32>(period);
        } else {
            state = kMonitorFailed;
            budget = 0;
        }
    };
    switch (state) {
        case kMonitorWaitingIn:
            if (AllReady(inSide)) {
                const u32 frame = engine->GetCurrentFrameNumber();
                if (StartAll(outSide, frame) == 0) {
                    state = kMonitorWaitingOut;
                    budget = kOutSideBudgetMs;
                } else {
                    state = kMonitorFailed;
                    budget = 0;
                }
            } else {
                budgetRule();
            }
            break;
        case kMonitorWaitingOut:
            if (AllReady(outSide)) {
                // The later of the two sides; a side without a data stream
                // has no frame to offer.
                u32 a = 0, b = 0;
                const bool haveA = MaxLastCompletedFrame(inSide, &a);
                const bool haveB = MaxLastCompletedFrame(outSide, &b);
                const u32 m = !haveB || (haveA && FrameDelta(a, b) > 0) ? a : b;
                ArmAlignment(inSide, m);
                ArmAlignment(outSide, m);
                state = kMonitorRunning;
                budget = 0;
                KeSetEvent(&startedEvent, 0, FALSE);
                period = kRunPeriodMs;
                __atomic_store_n(&engine->watchdogRestartCount, 0, __ATOMIC_RELEASE);
            } else {
                budgetRule();
            }
            break;
        case kMonitorRunning:
            if (watchdogFired == 0) {
                const bool a = CheckProgressAll(outSide, period);
                const bool b = CheckProgressAll(inSide, period);
                if (!a || !b) {
                    if (engine->watchdogRestartEnabled != 0) engine->QueueWatchdog();
                    watchdogFired = 1;
                }
            }
            break;
        default: break;
    }
    KeReleaseSpinLock(engine->device->DriverSpinLock(), driverIrql);
    ArmTimerLocked();
    KeReleaseSpinLock(&lock, irql);
}

XSTATUS StreamStartMonitor::StartAll(IntrusiveList& list, u32 frame) {
    for (AudioIsoStream* s = First(list); s != nullptr; s = Next(list, s)) {
        const NTSTATUS status = s->Start(frame);
        if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
    }
    return 0;
}

bool StreamStartMonitor::AllReady(IntrusiveList& list) {
    for (AudioIsoStream* s = First(list); s != nullptr; s = Next(list, s)) {
        if (!s->IsReady()) return false;
    }
    return true;
}

void StreamStartMonitor::ArmAlignment(IntrusiveList& list, u32 frame) {
    for (AudioIsoStream* s = First(list); s != nullptr; s = Next(list, s)) {
        s->alignmentArmed = 1;
        if (s->IsData()) {
            s->targetFrame = frame + 4 * s->framesPerRequest;
        } else {
            s->attached = 1;
        }
    }
}

bool StreamStartMonitor::MaxLastCompletedFrame(IntrusiveList& list, u32* frame) {
    bool any = false;
    for (AudioIsoStream* s = First(list); s != nullptr; s = Next(list, s)) {
        if (!s->IsData()) continue;
        if (!any || FrameDelta(s->lastCompletedFrame, *frame) > 0) *frame = s->lastCompletedFrame;
        any = true;
    }
    return any;
}

bool StreamStartMonitor::CheckProgressAll(IntrusiveList& list, u32 periodMs) {
    bool all = true;
    for (AudioIsoStream* s = First(list); s != nullptr; s = Next(list, s)) {
        if (!s->CheckProgress(periodMs)) all = false;
    }
    return all;
}

void StreamStartMonitor::ReleaseAll(IntrusiveList& list) {
    for (AudioIsoStream* s = First(list); s != nullptr; s = Next(list, s)) s->Release();
}

// ---- The pump -----------------------------------------------------------------

void StreamingEngine::ProcessStreamingCycle() {
    // Only a streaming engine with an attached data stream has periods to
    // move; anything else (a stopped engine, a stream between stop and
    // destruction, a per-buffer signal after the processor is gone) returns
    // without touching the plug-in.
    if (state != kEngineRunning && state != kEngineIdleStopPending) return;
    if (!((inStream != nullptr && inStream->attached != 0) || (outStream != nullptr && outStream->attached != 0))) {
        return;
    }
    u32 insertions = 0;
    for (;;) {
        bool progress;
        do {
            const bool c = CaptureStep();
            const bool ac = AsioCaptureStep();
            const bool ap = AsioPlaybackStep();
            const bool p = PlaybackStep();
            progress = c || ac || ap || p;
        } while (progress);
        if (insertions >= 2 || outStream == nullptr) return;
        {
            KIRQL irql;
            KeAcquireSpinLock(&outStream->lock, &irql);
            const bool stop = outStream->accepting == 0 || outStream->submittedCount >= minPendingOut;
            KeReleaseSpinLock(&outStream->lock, irql);
            if (stop) return;
        }
        if (capturedWaiting == 0 && period.packetCount == 0) return;
        // The OUT stream runs short while a period waits for the ASIO side:
        // one buffer of silence for every ASIO client.
        for (void* c = asioClients.first; c != nullptr; c = asioClients.Next(c)) {
            static_cast<StreamingClient*>(c)->InsertSilence();
        }
        silenceInsertions++;
        insertions++;
    }
}

bool StreamingEngine::CaptureStep() {
    if (period.packetCount != 0 || capturedWaiting != 0) return false;
    if (inStream != nullptr) {
        if (!inStream->HasRequest()) return false;
        virtualInput.readPosition = 0;
        u32 late = 0;
        const u64 start = TimingStart();
        static_cast<IsoInStream*>(inStream)->TakePackets(packetsPerPeriod, &period, &late);
        TimingEnd(timing[kTimingTakePeriod], start);
        lateFrames += late;
    } else {
        virtualInput.readPosition = 0;
        for (u32 i = 0; i < packetsPerPeriod; ++i) period.Add(NextPacketSamples());
    }
    if (plugin != nullptr) {
        const u64 start = TimingStart();
        plugin->ProcessCapture(period.totalSamples, inStream != nullptr ? inStream->group.layout.sampleFormatCode : 0);
        TimingEnd(timing[kTimingPluginCapture], start);
    }
    capturedWaiting = period.totalSamples;
    return true;
}

// A kernel-streaming client that skips (a start with a skip interval, or a
// borrow that found no stream buffer) takes part again once its interval has
// run out; an interval of 0 ends the skip at the first check. Checked once
// per captured period, so the counter is read at most once per call.
void StreamingEngine::EndKsSkips() {
    u64 now = 0;
    bool haveNow = false;
    for (SoundDevice* sd = soundDevices.First(); sd != nullptr; sd = soundDevices.NextOf(sd)) {
        for (KsStreamClient* c = sd->FirstRunning(); c != nullptr; c = sd->NextRunning(c)) {
            if (c->skipping == 0) continue;
            if (c->skipInterval != 0) {
                if (!haveNow) {
                    now = static_cast<u64>(KeQueryPerformanceCounter(nullptr).QuadPart);
                    haveNow = true;
                }
                // A counter without a frequency never ends a timed skip by
                // itself; the elapsed time is computed without overflow for
                // any interval up to 1000 ms.
                if (c->performanceFrequency == 0 || now < c->skipStart) continue;
                const u64 elapsedMs = (now - c->skipStart) / c->performanceFrequency * 1000 +
                                      (now - c->skipStart) % c->performanceFrequency * 1000 / c->performanceFrequency;
                if (elapsedMs < c->skipInterval) continue;
            }
            c->skipping = 0;
        }
    }
}

namespace {
// A stream group's capture distribution. Without clients the integer and
// float distributors hand the words to nobody (stream channels are metered
// by their movers), so only the read position moves.
void DistributeStreamGroup(ChannelGroup& g, u32 frames) {
    if ((g.captureDistributor == DistributeCaptureInt || g.captureDistributor == DistributeCaptureFloat) &&
        !g.HasClients()) {
        g.readPosition += g.FramesThatFit(g.readPosition, frames, 1);
        return;
    }
    g.Distribute(frames);
}

// A stream group's playback mix. Without clients the integer and float
// mixers write the silence word into buffer A; once buffer A holds it over
// the whole capacity it keeps it until the mixer runs again, so only the
// write position moves.
void MixStreamGroup(ChannelGroup& g, u32 frames) {
    if ((g.playbackMixer != MixPlaybackInt && g.playbackMixer != MixPlaybackFloat) || g.HasClients()) {
        g.silentBufferA = false;
        g.Mix(frames);
        return;
    }
    if (!g.silentBufferA) {
        const u32 silence = g.layout.silenceWord;
        for (u32 i = 0; i < g.tableCount; ++i) {
            u32* a = g.channelTable[i].samplesA;
            for (u32 w = 0; w < g.bufferCapacity; ++w) a[w] = silence;
        }
        g.silentBufferA = true;
    }
    g.writePosition += g.FramesThatFit(g.writePosition, frames, 1);
}

// The smallest of `frames` over the started ASIO clients; no client sets
// no limit.
template <class Limit>
u32 ClientLimit(IntrusiveList& clients, u32 frames, Limit limit) {
    for (void* c = clients.first; c != nullptr; c = clients.Next(c)) {
        const u32 n = limit(static_cast<StreamingClient*>(c));
        if (n < frames) frames = n;
    }
    return frames;
}
}  // namespace

bool StreamingEngine::AsioCaptureStep() {
    if (capturedWaiting == 0) return false;
    const u32 factor = PumpDsdFactor();
    // Each client takes at most the rest of its current input half, so a
    // step completes at most one half and every half is signalled on its
    // own, however small the buffers are against the period.
    const u32 space = ClientLimit(asioClients, 0xFFFFFFFFu, [factor](StreamingClient* c) { return c->CaptureFrames(factor); });
    if (space == 0) return false;
    const u64 start = TimingStart();
    EndKsSkips();
    const u32 n = space < capturedWaiting ? space : capturedWaiting;
    if (inStream != nullptr) DistributeStreamGroup(inStream->group, n);
    virtualInput.Distribute(n);
    for (void* c = asioClients.first; c != nullptr; c = asioClients.Next(c)) {
        static_cast<StreamingClient*>(c)->CaptureDone(n, factor);
    }
    capturedWaiting -= n;
    TimingEnd(timing[kTimingAsioCapture], start);
    return true;
}

bool StreamingEngine::AsioPlaybackStep() {
    const u32 factor = PumpDsdFactor();
    const u32 available =
        ClientLimit(asioClients, 0xFFFFFFFFu, [factor](StreamingClient* c) { return c->PlaybackFrames(factor); });
    if (available == 0) return false;
    if (period.packetCount == 0) return false;
    const u32 need = period.totalSamples - playbackGathered;
    if (need == 0) return false;
    const u32 m = need < available ? need : available;
    const u64 start = TimingStart();
    if (outStream != nullptr) MixStreamGroup(outStream->group, m);
    virtualOutput.Mix(m);
    for (void* c = asioClients.first; c != nullptr; c = asioClients.Next(c)) {
        static_cast<StreamingClient*>(c)->PlaybackDone(m, factor);
    }
    playbackGathered += m;
    TimingEnd(timing[kTimingAsioPlayback], start);
    return true;
}

bool StreamingEngine::PlaybackStep() {
    if (period.packetCount == 0 || playbackGathered < period.totalSamples) return false;
    if (outStream != nullptr && !outStream->HasRequest()) return false;
    if (plugin != nullptr) {
        const u64 start = TimingStart();
        plugin->ProcessPlayback(period.totalSamples, outStream != nullptr ? outStream->group.layout.sampleFormatCode : 0);
        TimingEnd(timing[kTimingPluginPlayback], start);
    }
    if (outStream != nullptr) {
        const u64 start = TimingStart();
        static_cast<IsoOutStream*>(outStream)->PutPackets(period, lateFrames);
        TimingEnd(timing[kTimingFillPeriod], start);
    }
    lateFrames = 0;
    virtualOutput.writePosition = 0;
    playbackGathered = 0;
    period.Clear();
    pumpPeriods++;
    return true;
}
