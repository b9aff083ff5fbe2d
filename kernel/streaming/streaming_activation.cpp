// Activation at a sample rate, the engine's state machine with its users and
// streaming mode, idle stop and the watchdog restart.
#include "streaming_engine.h"

#include <errors.h>

#include "asio_instance.h"

// Returns 0 and changes nothing when the device has no effective stream format; otherwise only an
// inactive engine with a nonzero rate goes on. Every failure once the streams are being prepared
// releases all streams and leaves the state at kEngineInactive, so a later call can try again.
XSTATUS StreamingEngine::ActivateStreaming(u32 rate) {
    if (!device->HasEffectiveStreamFormat()) return 0;
    if (state != kEngineInactive || rate == 0) return XSTATUS_INTERNAL_ERROR;

    // The data streams and the DSD factor first: the ASIO buffer size of a
    // DSD device is looked up in DSD samples.
    AudioIsoStream* firstData = nullptr;
    // inStream and outStream become the first IN and the first OUT stream in list order; firstData
    // is the first data stream of either direction, and its interval sets the packet arithmetic
    // below.
    inStream = outStream = nullptr;
    for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) {
        if (s->type == kIsoStreamIn && inStream == nullptr) inStream = s;
        if (s->type == kIsoStreamOut && outStream == nullptr) outStream = s;
        if (firstData == nullptr && s->IsData()) firstData = s;
    }
    // The watchdog's restart limit counts per activation.
    watchdogRestartCount = 0;
    dsdMode = device->StreamingDsdMode() ? 1 : 0;
    dsdFactor = 1;
    const u32 codes[2] = {inStream != nullptr ? inStream->group.layout.sampleFormatCode : 0,
                          outStream != nullptr ? outStream->group.layout.sampleFormatCode : 0};
    // The IN stream's code is checked first and the loop stops at the first DSD code, so IN at
    // kDsd64 with OUT at kDsd32 gives a factor of 64; PCM on both sides leaves it at 1.
    for (u32 code : codes) {
        if (dsdFactor != 1) break;
        if (code == sampleformat::kDsd64) dsdFactor = 64;
        if (code == sampleformat::kDsd32) dsdFactor = 32;
    }

    // Buffer depth and safe mode: the bound ASIO instance's (a constant size
    // clamped at this rate without changing the instance), else
    // BufferDepthMillisecs in safe mode with the default extra buffer.
    AsioInstance* asio = device->StreamingAsioInstance();
    bool safe = true;
    u64 extra;
    if (asio != nullptr) {
        // The instance gets the DSD factor only in DSD mode with a DSD stream, else 0.
        bufferDepth = asio->GetBufferDepth(dsdMode != 0 && dsdFactor > 1 ? dsdFactor : 0, rate, kAsioDefaultDepthMs);
        safe = asio->safeMode != 0;
        // Outside safe mode one pending OUT request is enough. The extra safe buffers are the
        // instance's additionalSafeBuffers, or one less than the minimum when that is 0: a minimum
        // of 3 gives 2 extra.
        minPendingOut = safe ? asio->minOutBuffersPendingSafe : 1;
        extra = asio->additionalSafeBuffers != 0 ? asio->additionalSafeBuffers
                                                 : minPendingOut > 1 ? minPendingOut - 1 : 0;
    } else {
        // Without an instance, safe mode stays on, with a minimum of 2 pending OUT requests and 1
        // extra buffer.
        bufferDepth = device->StreamingBufferDepth();
        minPendingOut = 2;
        extra = minPendingOut - 1;
    }

    // Request geometry in 64 bits: depth and duration come from the
    // registry.
    const u64 f = maxRequestDuration > 1 ? maxRequestDuration : 1;
    const u64 h = bufferDepth > 1 ? bufferDepth : 1;
    u64 out[2];
    u64 in[2];
    // Geometry [0] is milliseconds per request and [1] the number of requests. When the depth fits
    // in one request, each request spans the whole depth: depth 16, duration 16 and 1 extra give
    // OUT 4 requests of 16 ms (2 outside safe mode), and IN gets four times as many.
    if (h <= f) {
        out[0] = h;
        out[1] = safe ? extra + 3 : 2;
        in[0] = h;
        in[1] = 4 * out[1];
    } else {
        // Otherwise each request lasts the maximum duration and there is one more request than
        // covers the depth; safe mode adds the extra buffers and about half that count again.
        // Depth 16, duration 1 and extra 1 give 16 + 1 + 1 + 9 = 27 OUT requests of 1 ms and 54 IN
        // requests.
        out[0] = f;
        out[1] = h / f + 1 + (safe ? extra + (h / f + 2) / 2 : 0);
        in[0] = f;
        in[1] = 2 * out[1];
    }
    // Feedback streams always run 4 requests of 1 ms.
    feedbackGeometry[0] = 1;
    feedbackGeometry[1] = 4;

    // Packet arithmetic from the first data stream's interval. A period
    // holds 1 ms of packets, so an interval above 8 units (a period without
    // a packet) is refused, and IN and OUT streams of different intervals
    // cannot share the periods.
    if (firstData == nullptr) return XSTATUS_INTERNAL_ERROR;
    // 8000 / interval packets pass each second, so interval 1 gives 8 packets a millisecond and
    // interval 8 gives one.
    const u32 interval = firstData->endpoint.interval;
    if (interval == 0 || interval > 8) return XSTATUS_INTERNAL_ERROR;
    if (inStream != nullptr && outStream != nullptr && inStream->endpoint.interval != outStream->endpoint.interval) {
        return XSTATUS_INTERNAL_ERROR;
    }
    // A request of a data stream is one URB: its packets must fit one.
    const u64 packetsPerRequest = out[0] * 8 / interval;
    // in[1] is the largest count (two or four times out[1]) and in[0] equals out[0], which the
    // packet check bounds, so these two tests keep every narrowing cast below within 32 bits.
    if (packetsPerRequest > kMaxIsoPacketsPerRequest || in[1] > 0xFFFFFFFFull) return XSTATUS_INVALID_CONFIGURATION;
    outGeometry[0] = static_cast<u32>(out[0]);
    outGeometry[1] = static_cast<u32>(out[1]);
    inGeometry[0] = static_cast<u32>(in[0]);
    inGeometry[1] = static_cast<u32>(in[1]);
    // The pump gives the ASIO clients silence while fewer OUT requests than
    // this are on the bus. Two requests stay for the way from a client's
    // signal to its answer, as the defaults leave them: a minimum nearer to
    // the stream's count would give a client silence whenever a period
    // waits for it.
    if (minPendingOut + 2 > outGeometry[1]) minPendingOut = outGeometry[1] > 2 ? outGeometry[1] - 2 : 1;
    // Samples per packet may range from 80 % to 120 % of nominal, with the upper bound rounded up.
    // At 48000 Hz and interval 1 this gives 8000 packets a second, 8 a period, 4 to 8 samples a
    // packet and a period capacity of 64 frames. At 44100 Hz and interval 8 it gives 1 packet a
    // period and 35 to 53 samples a packet.
    const u32 m = 8000 / interval;
    packetsPerSecond = m;
    minSamplesPerPacket = (rate * 80 / 100) / m;
    packetsPerPeriod = m / 1000;
    maxSamplesPerPacket = (m + (rate * 120 + 99) / 100 - 1) / m;
    periodCapacity = packetsPerPeriod * maxSamplesPerPacket;

    // Each stream takes the geometry of its type; a stream that is neither OUT nor IN takes the
    // feedback geometry.
    for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) {
        const u32* g = s->type == kIsoStreamOut ? outGeometry : s->type == kIsoStreamIn ? inGeometry : feedbackGeometry;
        s->msPerRequest = g[0];
        s->requestCount = g[1];
    }
    // Every failure path below releases every stream in the list, whether or not it was prepared.
    auto releaseAll = [this]() {
        for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) s->Release();
    };
    for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) {
        const NTSTATUS status = s->Prepare();
        if (!NT_SUCCESS(status)) {
            releaseAll();
            return static_cast<XSTATUS>(status);
        }
    }
    XSTATUS status = PrepareChannelBuffers(rate);
    if (status != 0) {
        releaseAll();
        return status;
    }
    if (plugin != nullptr) {
        // The plugin gets one code per side: OUT falls back to IN's code and IN falls back to
        // OUT's, so a device with only an IN stream of kPcm24 negotiates 24 for both.
        const u32 outCode = outStream != nullptr ? outStream->group.layout.sampleFormatCode
                                                 : inStream != nullptr ? inStream->group.layout.sampleFormatCode : 0;
        const u32 inCode = inStream != nullptr ? inStream->group.layout.sampleFormatCode : outCode;
        status = plugin->NegotiateFormat(rate, periodCapacity, outCode, inCode, playbackProcessing,
                                         recordingProcessing);
        if (status != 0) {
            releaseAll();
            return status;
        }
        plugin->SelectStreamClientOperations(outStream != nullptr ? &outStream->group : nullptr,
                                             inStream != nullptr ? &inStream->group : nullptr);
    }

    {
        KIRQL irql;
        TakeDriverLock(&irql);
        // The monitor lists, rate, packet figures and bindings all change within one hold of the
        // driver lock.
        for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) {
            (s->IsInput() ? monitor.inSide : monitor.outSide).Append(s);
        }
        sampleRate = rate;
        // Samples per packet are kept with 20 fraction bits: 48000 Hz over 8000 packets gives 6 <<
        // 20. The feedback bounds use the same scale.
        nominalSamplesPerPacket = static_cast<u32>((static_cast<u64>(rate) << 20) / m);
        samplesPerPacket = nominalSamplesPerPacket;
        lowerFeedbackBound = minSamplesPerPacket << 20;
        upperFeedbackBound = maxSamplesPerPacket << 20;
        // Sound devices and directory entries bind to the channels of the streams just prepared.
        BindSoundDevices();
        BindDirectoryEntries();
        DropDriverLock(irql);
    }
    SetState(kEngineActivated);
    // Streaming starts at once only when something requires it; otherwise the engine waits in
    // kEngineActivated until ApplyStreamingRequirement starts it.
    if (IsStreamingRequired()) StartRunning();
    return 0;
}

// Groups are sized in the order out, in, virtual output, virtual input. The first failing
// allocation returns its status while the earlier groups stay allocated, and ActivateStreaming
// then releases the streams.
XSTATUS StreamingEngine::PrepareChannelBuffers(u32 rate) {
    if (plugin != nullptr) plugin->BeginChannelRegistration();
    const bool twoBuffers = plugin != nullptr && plugin->TwoBuffers();
    ChannelGroup* groups[4] = {outStream != nullptr ? &outStream->group : nullptr,
                               inStream != nullptr ? &inStream->group : nullptr, &virtualOutput, &virtualInput};
    for (ChannelGroup* g : groups) {
        if (g == nullptr) continue;
        // kDsd64 carries two words per frame, so its buffers hold twice the period capacity.
        const u32 frames = g->layout.sampleFormatCode == sampleformat::kDsd64 ? 2 * periodCapacity : periodCapacity;
        const XSTATUS status = g->AllocateSampleBuffers(frames, twoBuffers);
        if (status != 0) return status;
        if (plugin != nullptr) plugin->RegisterChannels(g);
        g->SetMeterSampleRate(rate);
    }
    return 0;
}

// Handles are notified only when the engine crosses between running (kEngineRunning or
// kEngineIdleStopPending) and not running: Running to IdleStopPending sends nothing, while Running
// to Activated sends one notification.
void StreamingEngine::SetState(u32 newState) {
    const u32 old = state;
    state = newState;
    const bool wasRunning = old == kEngineRunning || old == kEngineIdleStopPending;
    const bool isRunning = newState == kEngineRunning || newState == kEngineIdleStopPending;
    if (wasRunning != isRunning) device->NotifyHandles(kNotifyCategoryStreaming, kNotifyStreamingStateChanged, false);
}

void StreamingEngine::StartRunning() {
    // Stream formats come first: if they cannot be activated, nothing else is touched and the
    // engine rests in kEngineStartFailed.
    const XSTATUS activated = device->ActivateStreamFormats();
    if (activated != 0) {
        WriteErrorLogText(device->StreamingWorkDevice(), WIDE("Failed to activate stream formats."), activated);
        SetState(kEngineStartFailed);
        return;
    }
    // Timing records, feedback figures, packet size, period and virtual positions restart from
    // zero so a new run carries none of the last run's figures; the shared values are reset under
    // the driver lock.
    for (TimingRecord& t : timing) t = TimingRecord{};
    {
        KIRQL irql;
        TakeDriverLock(&irql);
        ResetFeedbackFigures();
        samplesPerPacket = nominalSamplesPerPacket;
        fractionAccumulator = 0;
        period.Clear();
        capturedWaiting = playbackGathered = lateFrames = 0;
        virtualInput.writePosition = virtualInput.readPosition = 0;
        virtualOutput.writePosition = virtualOutput.readPosition = 0;
        DropDriverLock(irql);
    }
    if (plugin != nullptr) plugin->ResetProcessor();
    const XSTATUS started = monitor.Start();
    if (started == 0) {
        SetState(kEngineRunning);
    } else {
        // Nothing streams: the interfaces go back to alternate setting 0.
        device->DeactivateStreamFormats();
        // The processor is handled the same way StopRunningStreams handles it once the streams are
        // down.
        if (plugin != nullptr) plugin->StartProcessor();
        WriteErrorLogText(device->StreamingWorkDevice(), WIDE("Failed to start streaming."), started);
        SetState(kEngineStartFailed);
    }
}

// Stops the monitor before the formats return to alternate setting 0, then goes back to
// kEngineActivated, where the streams stay prepared and a later requirement can start them again.
void StreamingEngine::StopRunningStreams() {
    monitor.Stop();
    device->DeactivateStreamFormats();
    if (plugin != nullptr) plugin->StartProcessor();
    SetState(kEngineActivated);
}

// Maps the state and the current requirement to the next step; kEngineInactive, kEngineStartFailed
// and any other state ignore a change of requirement.
void StreamingEngine::ApplyStreamingRequirement() {
    const bool required = IsStreamingRequired();
    switch (state) {
        case kEngineActivated:
            if (required) StartRunning();
            break;
        case kEngineRunning:
            if (!required) {
                // With an idle delay, the stop waits for the timer. The abandon flag is cleared
                // before arming so the new callback is not dropped. A delay of 0 stops at once.
                if (idleStopDelay > 0) {
                    SetState(kEngineIdleStopPending);
                    InterlockedExchange(&idleStopAbandoned, 0);
                    idleStopTimer.Arm(idleStopDelay, device->StreamingWorkDevice(), &IdleStopCallback, this, nullptr);
                } else {
                    StopRunningStreams();
                }
            } else {
                RetryFailedStart();
            }
            break;
        case kEngineIdleStopPending:
            if (required) {
                SetState(kEngineRunning);
                CancelIdleStop();
                RetryFailedStart();
            }
            break;
        default: break;
    }
}

// Streams whose start failed never come up by themselves, and nothing but
// the idle stop would start them again: a user that needs streaming gets a
// new start instead of waiting for one that cannot come.
void StreamingEngine::RetryFailedStart() {
    // Only a monitor in kMonitorFailed triggers the retry. Stopping leaves the engine in
    // kEngineActivated, so the second ApplyStreamingRequirement starts afresh through StartRunning
    // and does not come back here within the same call.
    if (__atomic_load_n(&monitor.state, __ATOMIC_ACQUIRE) != kMonitorFailed) return;
    StopRunningStreams();
    ApplyStreamingRequirement();
}

void StreamingEngine::AddKsUser() {
    // The state follows the new count before handles hear of the change of users.
    ++ksUsers;
    ApplyStreamingRequirement();
    device->NotifyHandles(kNotifyCategoryUsers, kNotifyUsersChanged, true);
}

void StreamingEngine::RemoveKsUser() {
    // A removal at zero keeps the count at zero but still reapplies the requirement and notifies.
    if (ksUsers > 0) --ksUsers;
    ApplyStreamingRequirement();
    device->NotifyHandles(kNotifyCategoryUsers, kNotifyUsersChanged, true);
}

void StreamingEngine::AddAsioUser() {
    ++asioUsers;
    ApplyStreamingRequirement();
    device->NotifyHandles(kNotifyCategoryUsers, kNotifyUsersChanged, true);
}

void StreamingEngine::RemoveAsioUser() {
    if (asioUsers > 0) --asioUsers;
    ApplyStreamingRequirement();
    device->NotifyHandles(kNotifyCategoryUsers, kNotifyUsersChanged, true);
}

void StreamingEngine::SetStreamingMode(u32 mode) {
    // Setting the current mode again does not reapply the requirement.
    if (mode == streamingMode) return;
    streamingMode = mode;
    ApplyStreamingRequirement();
}

XSTATUS StreamingEngine::WaitUntilRunning() {
    LARGE_INTEGER timeout;
    // A negative time is relative and in 100 ns units: milliseconds times 10000.
    timeout.QuadPart = -static_cast<LONGLONG>(kWaitUntilRunningMs) * 10000;
    const NTSTATUS status = KeWaitForSingleObject(&monitor.startedEvent, Executive, KernelMode, FALSE, &timeout);
    // Any status other than STATUS_SUCCESS is read as a timeout.
    return status == STATUS_SUCCESS ? 0 : XSTATUS_TIMEOUT;
}

void StreamingEngine::CancelIdleStop() {
    // The flag is raised before the cancel so a callback already waiting in LockForCallback gives
    // up.
    InterlockedExchange(&idleStopAbandoned, 1);
    idleStopTimer.Cancel();
}

// Returns true, holding the driver mutex, only while the flag is clear. The flag is checked again
// once the lock is held, because it may have been set during the wait. Polling with short tries
// instead of one blocking acquire lets a waiting callback see the flag and leave, so a thread that
// sets the flag and then waits for the callback is not held up by a callback stuck behind the
// mutex.
bool StreamingEngine::LockForCallback(volatile LONG* abandoned) {
    for (;;) {
        if (device->TryLockDriver(10)) {
            if (*abandoned == 0) return true;
            device->UnlockDriver();
            return false;
        }
        if (*abandoned != 0) return false;
    }
}

void StreamingEngine::IdleStopCallback(PDEVICE_OBJECT, void* context, void*) {
    auto* engine = static_cast<StreamingEngine*>(context);
    if (!engine->LockForCallback(&engine->idleStopAbandoned)) return;
    engine->OnIdleStopExpired();
    engine->device->UnlockDriver();
}

void StreamingEngine::OnIdleStopExpired() {
    // The timer can fire after the state has moved on, and only kEngineIdleStopPending still wants
    // the stop. A requirement that came back ends the wait without stopping anything.
    if (state != kEngineIdleStopPending) return;
    if (IsStreamingRequired()) {
        SetState(kEngineRunning);
        return;
    }
    StopRunningStreams();
}

void StreamingEngine::QueueWatchdog() {
    // Clearing the flag before queueing lets this request run; StopStreaming and the destructor
    // set it to drop any request still pending.
    InterlockedExchange(&watchdogAbandoned, 0);
    watchdogWork.Queue(device->StreamingWorkDevice(), &WatchdogCallback, this, nullptr, DelayedWorkQueue);
}

void StreamingEngine::WatchdogCallback(PDEVICE_OBJECT, void* context, void*) {
    auto* engine = static_cast<StreamingEngine*>(context);
    if (!engine->LockForCallback(&engine->watchdogAbandoned)) return;
    engine->RestartAfterWatchdog();
    engine->device->UnlockDriver();
}

void StreamingEngine::RestartAfterWatchdog() {
    // Restarts only a running engine on a connected port, at most kWatchdogRestartLimit times per
    // activation. The stop followed by the reapply starts the streams anew when they are still
    // required.
    if (state != kEngineRunning && state != kEngineIdleStopPending) return;
    UsbDevice* usb = device->StreamingUsbDevice();
    if (usb == nullptr || !usb->IsPortConnected()) return;
    if (watchdogRestartCount >= static_cast<LONG>(kWatchdogRestartLimit)) return;
    InterlockedIncrement(&watchdogRestartCount);
    StopRunningStreams();
    ApplyStreamingRequirement();
    // The ASIO clients lost their place in the streams: each sets itself up
    // again.
    if (AsioInstance* asio = device->StreamingAsioInstance()) asio->SignalClientResets();
}

void StreamingEngine::ResetMeters() {
    ChannelGroup* groups[4] = {outStream != nullptr ? &outStream->group : nullptr,
                               inStream != nullptr ? &inStream->group : nullptr, &virtualInput, &virtualOutput};
    for (ChannelGroup* g : groups) {
        if (g == nullptr) continue;
        for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) {
            // Only meters that a channel owns are reset.
            if (c->ownedMeter != nullptr) c->ownedMeter->Reset();
        }
    }
}

void StreamingEngine::StopStreaming() {
    // Order matters here. The idle stop and the watchdog are shut out first so neither can restart
    // streams during the teardown, and the ASIO clients stop before the streams under them.
    CancelIdleStop();
    // A watchdog request still queued or waiting for the mutex is dropped.
    InterlockedExchange(&watchdogAbandoned, 1);
    watchdogWork.WaitIdle();
    StopAsioClients();
    if (state == kEngineRunning || state == kEngineIdleStopPending) StopRunningStreams();
    {
        KIRQL irql;
        TakeDriverLock(&irql);
        DetachKsStreamClients();
        ClearSoundDeviceBindings();
        UnbindDirectoryEntries();
        // The monitor lists are emptied without freeing anything: the streams stay in the engine's
        // list and are released below.
        while (monitor.inSide.PopFront() != nullptr) {}
        while (monitor.outSide.PopFront() != nullptr) {}
        DropDriverLock(irql);
    }
    ResetMeters();
    for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) s->Release();
    // The processor is destroyed once, on leaving any state other than kEngineInactive.
    if (state != kEngineInactive) {
        if (plugin != nullptr) plugin->DestroyProcessor();
        state = kEngineInactive;
    }
}
