// ASIO streaming clients: channel activation and release, buffer and timing
// block registration, start and stop, the per-buffer signal and the client
// side of the pump's exchange.
#include "asio_client.h"

#include "audio_channel.h"
#include "channel_directory.h"
#include "streaming_engine.h"

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The client's channel list links ClientChannel objects through their clientLink field, found at
// this offset.
constexpr i32 kClientLinkOffset = static_cast<i32>(offsetof(ClientChannel, clientLink));
#pragma GCC diagnostic pop

// The bit widths that RegisterChannelBuffer accepts: 32 for a PCM client, 1 for a DSD client. Ring
// pointers step in 4-byte words.
constexpr u32 kPcmBits = 32;
constexpr u32 kDsdBits = 1;
constexpr u32 kBytesPerWord = 4;
// The buffer-ready event wakes the user side's time-critical thread at once.
constexpr KPRIORITY kBufferReadyIncrement = 8;

// Drops the reference that ReferenceUserEvent took and nulls the slot, so a second call on the
// same slot does nothing.
void ReleaseEvent(PKEVENT* event) {
    if (*event != nullptr) ObDereferenceObject(*event);
    *event = nullptr;
}

}  // namespace

StreamingClient* StreamingClient::Create(AsioInstance* owner, AsioClientDevice* bound, bool floatSamples,
                                         PKSPIN_LOCK driverSpinLock, AsioChannelBroadcast broadcast) {
    // On allocation failure nothing else is done and the device is not told of a client.
    void* memory = AllocateZeroedPool(NonPagedPoolNx, sizeof(StreamingClient), pooltag::kGeneral);
    if (memory == nullptr) return nullptr;
    auto* client = new (memory) StreamingClient();
    client->channels.Init(kClientLinkOffset);
    client->instance = owner;
    client->device = bound;
    client->floatSamples = floatSamples ? 1 : 0;
    // -1 means no prepared thread priority; Stop sets it back to -1.
    client->statistics.preparedThreadPriority = -1;
    LARGE_INTEGER frequency;
    client->signalTime = KeQueryPerformanceCounter(&frequency).QuadPart;
    client->counterFrequency = frequency.QuadPart;
    client->spinLock = driverSpinLock;
    client->broadcastChannels = broadcast;
    // Paired with ClientClosed in Close.
    if (bound != nullptr) bound->ClientOpened();
    return client;
}

// Teardown order: leave DSD, drop the timing block and events (which stops the client), release
// every channel, then leave the instance's client list under the spin lock. Only after that are
// the device told, the storage destroyed and the memory freed. The pointer is dead after this
// call.
void StreamingClient::Close() {
    FW_PASSIVE_CODE();
    // A DSD client leaves the device in PCM, as a PCM request from it would.
    if (dsdMode != 0) {
        if (device != nullptr) (void)device->ClientSetDsdMode(false);
        dsdMode = 0;
    }
    UnregisterStatistics();
    ReleaseAllChannels();
    {
        KIRQL irql;
        KeAcquireSpinLock(spinLock, &irql);
        Stop();
        // The Contains check lets a client that never joined the list close the same way.
        if (instance->clients.Contains(this)) instance->clients.Remove(this);
        KeReleaseSpinLock(spinLock, irql);
    }
    if (device != nullptr) device->ClientClosed();
    device = nullptr;
    // UnregisterStatistics has already nulled the event slots, so ReleaseEvents meets only null
    // slots here.
    ReleaseEvents();
    controlBlock.Unlock();
    this->~StreamingClient();
    ExFreePoolWithTag(this, pooltag::kGeneral);
}

ClientChannel* StreamingClient::FindChannel(u64 entryId) const {
    for (ClientChannel* cc = FirstChannel(); cc != nullptr; cc = NextChannel(cc)) {
        if (cc->directoryEntry != nullptr && cc->directoryEntry->id == entryId) return cc;
    }
    return nullptr;
}

// ---- Channels ---------------------------------------------------------------------

XSTATUS StreamingClient::ActivateChannel(AsioClientDevice* target, u64 entryId) {
    FW_PASSIVE_CODE();
    // The entry is looked up in the engine of `target`, which need not be the bound device.
    StreamingEngine* engine = target->ClientEngine();
    ChannelDirectoryEntry* entry = engine->FirstEntry();
    while (entry != nullptr && entry->id != entryId) entry = engine->NextEntry(entry);
    if (entry == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    // Activating an id that this client already holds gives XSTATUS_ALREADY_DONE, and nothing is
    // allocated.
    if (FindChannel(entryId) != nullptr) return XSTATUS_ALREADY_DONE;

    void* memory = AllocateZeroedPool(NonPagedPoolNx, sizeof(ClientChannel), pooltag::kGeneral);
    if (memory == nullptr) return XSTATUS_NO_MEMORY;
    auto* cc = new (memory) ClientChannel(engine, entry->input != 0);
    cc->client = this;
    cc->directoryEntry = entry;
    cc->SelectConverters(floatSamples != 0);
    // Undoes the allocation on each failure path below.
    auto free = [cc]() {
        cc->~ClientChannel();
        ExFreePoolWithTag(cc, pooltag::kGeneral);
    };

    AudioChannel* channel = entry->channel;
    if (channel == nullptr) {
        free();
        return XSTATUS_REJECTED;
    }
    // A channel claimed by kernel streaming is refused. So is any channel of an engine with
    // kernel-streaming users when this instance does not share with them.
    if (channel->claimedByKs != 0 || (instance->ksSharing == 0 && engine->ksUsers > 0)) {
        free();
        return XSTATUS_IN_USE;
    }

    // The ASIO user is counted before the wait, and each change of the count is broadcast. Every
    // failure path below removes the user and broadcasts again.
    engine->AddAsioUser();
    if (broadcastChannels != nullptr) broadcastChannels(instance->index);
    if (engine->WaitUntilRunning() != XSTATUS_SUCCESS) {
        engine->RemoveAsioUser();
        if (broadcastChannels != nullptr) broadcastChannels(instance->index);
        free();
        return XSTATUS_TIMEOUT;
    }
    // Waiting let the engine change; the entry is looked up again so a
    // rebuilt directory is never followed through a stale pointer.
    ChannelDirectoryEntry* again = engine->FirstEntry();
    while (again != nullptr && again != entry) again = engine->NextEntry(again);
    if (again == nullptr || entry->channel == nullptr) {
        engine->RemoveAsioUser();
        if (broadcastChannels != nullptr) broadcastChannels(instance->index);
        free();
        return XSTATUS_OBJECT_NOT_FOUND;
    }
    // Counted only after the entry is found again; DetachChannel takes it back.
    entry->channel->asioChannelCount++;
    {
        // A started client's channels are walked by the pump at
        // DISPATCH_LEVEL under the driver-wide spin lock.
        KIRQL irql;
        KeAcquireSpinLock(spinLock, &irql);
        channels.Append(cc);
        KeReleaseSpinLock(spinLock, irql);
    }
    // Per-direction counts that DetachChannel lowers, never below 0.
    if (cc->input != 0) {
        statistics.inputChannels++;
    } else {
        statistics.outputChannels++;
    }
    return XSTATUS_SUCCESS;
}

// halfBytes is one half; the locked ring holds both halves. For PCM with a buffer size of 256,
// halfBytes must be 1024. For DSD with a factor of 64, a frame is 8 bytes, so halfBytes 2048
// passes only when GetBufferSizeForRate gives 256.
XSTATUS StreamingClient::RegisterChannelBuffer(u64 entryId, u32 halfBytes, u32 bits, u64 address,
                                               KPROCESSOR_MODE mode) {
    FW_PASSIVE_CODE();
    if (halfBytes == 0) return XSTATUS_INVALID_PARAMETER;
    if (device == nullptr) return XSTATUS_DEVICE_REMOVED;
    const u32 dsdFactor = device->ClientDsdFactor();
    // A DSD layout applies only when the device is in DSD mode with a factor above 1; otherwise a
    // frame is one 4-byte word.
    const bool dsdStream = device->ClientDsdMode() && dsdFactor > 1;
    const u32 frameBytes = dsdStream ? dsdFactor / 8 : kBytesPerWord;
    if (halfBytes % frameBytes != 0) return XSTATUS_INVALID_BUFFER_SIZE;
    if (halfBytes / frameBytes != instance->GetBufferSizeForRate(dsdStream ? dsdFactor : 0, device->ClientClockRate())) {
        return XSTATUS_NOT_POSSIBLE;
    }
    ClientChannel* cc = FindChannel(entryId);
    if (cc == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    // The width is checked against the client's own DSD mode, not the device's.
    if (bits != (dsdMode != 0 ? kDsdBits : kPcmBits)) return XSTATUS_INVALID_SAMPLE_SIZE;
    // One buffer per channel; a second registration fails until UnregisterChannelBuffer.
    if (cc->bufferLock.mdl != nullptr) return XSTATUS_ALREADY_DONE;
    if (address == 0) return XSTATUS_INVALID_PARAMETER;
    if (halfBytes % kBytesPerWord != 0) return XSTATUS_INVALID_BUFFER_SIZE;
    // The movers read and write whole words.
    if (address % kBytesPerWord != 0) return XSTATUS_INVALID_PARAMETER;
    // Both halves; a length that does not fit in 32 bits is no buffer.
    if (halfBytes > 0x7FFFFFFFu) return XSTATUS_INVALID_BUFFER_SIZE;
    const NTSTATUS status =
        cc->bufferLock.Lock(reinterpret_cast<void*>(static_cast<ULONG_PTR>(address)), halfBytes * 2, mode);
    if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
    KIRQL irql;
    KeAcquireSpinLock(spinLock, &irql);
    // Set under the spin lock because the pump reads these pointers. For halfBytes 1024, ringEnd
    // lies 512 words past ringStart.
    cc->ringStart = static_cast<u32*>(cc->bufferLock.systemAddress);
    cc->ringEnd = cc->ringStart + halfBytes * 2 / kBytesPerWord;
    cc->current = cc->ringStart;
    KeReleaseSpinLock(spinLock, irql);
    return XSTATUS_SUCCESS;
}

XSTATUS StreamingClient::UnregisterChannelBuffer(u64 entryId) {
    FW_PASSIVE_CODE();
    ClientChannel* cc = FindChannel(entryId);
    if (cc == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    KIRQL irql;
    KeAcquireSpinLock(spinLock, &irql);
    // The whole client stops, since Start needs a ring on every channel.
    Stop();
    cc->ringStart = cc->ringEnd = cc->current = nullptr;
    KeReleaseSpinLock(spinLock, irql);
    cc->bufferLock.Unlock();
    return XSTATUS_SUCCESS;
}

XSTATUS StreamingClient::ReleaseChannel(u64 entryId) {
    FW_PASSIVE_CODE();
    ClientChannel* cc = FindChannel(entryId);
    if (cc == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    // The client stops before a channel leaves it, because a started client's channels are walked
    // by the pump.
    StopLocked();
    DetachChannel(cc);
    DestroyChannel(cc);
    return XSTATUS_SUCCESS;
}

void StreamingClient::ReleaseAllChannels() {
    FW_PASSIVE_CODE();
    // A started client walks its channels in the pump: it stops first.
    StopLocked();
    // DestroyChannel unlinks the head, so the loop takes the new head until the list is empty.
    while (auto* cc = static_cast<ClientChannel*>(channels.first)) {
        DetachChannel(cc);
        DestroyChannel(cc);
    }
}

// Under the spin lock the channel leaves its entry's started set and loses its entry, so Stop,
// FindChannel and the pumps skip it. The counts that ActivateChannel raised are then undone. An
// already detached channel returns at once, but it stays in the client's list until
// DestroyChannel.
void StreamingClient::DetachChannel(ClientChannel* cc) {
    ChannelDirectoryEntry* entry = cc->directoryEntry;
    {
        KIRQL irql;
        KeAcquireSpinLock(spinLock, &irql);
        if (entry != nullptr) entry->RemoveStarted(cc);
        cc->directoryEntry = nullptr;
        KeReleaseSpinLock(spinLock, irql);
    }
    if (entry == nullptr) return;
    if (entry->channel != nullptr && entry->channel->asioChannelCount > 0) entry->channel->asioChannelCount--;
    cc->engine->RemoveAsioUser();
    if (broadcastChannels != nullptr) broadcastChannels(instance->index);
    if (cc->input != 0) {
        if (statistics.inputChannels > 0) statistics.inputChannels--;
    } else {
        if (statistics.outputChannels > 0) statistics.outputChannels--;
    }
}

// The channel is unlinked and its ring cleared under the lock before the pages behind the ring are
// unlocked and the object freed.
void StreamingClient::DestroyChannel(ClientChannel* cc) {
    {
        KIRQL irql;
        KeAcquireSpinLock(spinLock, &irql);
        channels.Remove(cc);
        cc->ringStart = cc->ringEnd = cc->current = nullptr;
        KeReleaseSpinLock(spinLock, irql);
    }
    cc->bufferLock.Unlock();
    cc->~ClientChannel();
    ExFreePoolWithTag(cc, pooltag::kGeneral);
}

// ---- Timing block and events ----------------------------------------------------

void StreamingClient::ReleaseEvents() {
    ReleaseEvent(&bufferReadyEvent);
    ReleaseEvent(&resetRequestEvent);
    ReleaseEvent(&latenciesChangedEvent);
}

// Any earlier registration is dropped first. The block is locked for sizeof(AsioTimingStats). On
// any failed event reference, every event referenced so far and the block are released, and
// STATUS_INVALID_HANDLE is returned.
XSTATUS StreamingClient::RegisterStatistics(u64 block, u64 bufferReady, u64 resetRequest, u64 latenciesChanged,
                                            KPROCESSOR_MODE mode) {
    FW_PASSIVE_CODE();
    if (controlBlock.mdl != nullptr || bufferReadyEvent != nullptr) UnregisterStatistics();
    if (block % kBytesPerWord != 0) return XSTATUS_INVALID_PARAMETER;
    UserBufferLock lock{};
    NTSTATUS status = lock.Lock(reinterpret_cast<void*>(static_cast<ULONG_PTR>(block)), sizeof(AsioTimingStats), mode);
    if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
    PKEVENT events[3] = {nullptr, nullptr, nullptr};
    const u64 handles[3] = {bufferReady, resetRequest, latenciesChanged};
    for (u32 i = 0; i < 3; ++i) {
        status = ReferenceUserEvent(&events[i], reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handles[i])), mode);
        if (!NT_SUCCESS(status)) {
            for (PKEVENT& e : events) ReleaseEvent(&e);
            lock.Unlock();
            return static_cast<XSTATUS>(STATUS_INVALID_HANDLE);
        }
        // The reset and latency events start cleared. The buffer-ready event is left as it is,
        // because Start clears it.
        if (i != 0) KeClearEvent(events[i]);
    }
    KIRQL irql;
    KeAcquireSpinLock(spinLock, &irql);
    // Published as one set under the spin lock, where the pump reads them.
    controlBlock = lock;
    bufferReadyEvent = events[0];
    resetRequestEvent = events[1];
    latenciesChangedEvent = events[2];
    KeReleaseSpinLock(spinLock, irql);
    return XSTATUS_SUCCESS;
}

// The block and events are taken out under the spin lock after stopping. They are unlocked and
// dereferenced only once the lock is released.
void StreamingClient::UnregisterStatistics() {
    FW_PASSIVE_CODE();
    UserBufferLock lock{};
    PKEVENT events[3];
    {
        KIRQL irql;
        KeAcquireSpinLock(spinLock, &irql);
        Stop();
        lock = controlBlock;
        controlBlock = UserBufferLock{};
        events[0] = bufferReadyEvent;
        events[1] = resetRequestEvent;
        events[2] = latenciesChangedEvent;
        bufferReadyEvent = resetRequestEvent = latenciesChangedEvent = nullptr;
        KeReleaseSpinLock(spinLock, irql);
    }
    lock.Unlock();
    for (PKEVENT& e : events) ReleaseEvent(&e);
}

void StreamingClient::WriteTimingEnable(bool enabled) {
    // Does nothing while no block is registered.
    if (AsioTimingStats* b = Block()) b->timingEnable = enabled ? 1u : 0u;
}

// ---- Start and stop ---------------------------------------------------------------

XSTATUS StreamingClient::Start(u32 size) {
    FW_PASSIVE_CODE();
    // Start needs a registered block, a buffer-ready event, at least one channel and a nonzero
    // size.
    if (Block() == nullptr || bufferReadyEvent == nullptr || channels.IsEmpty() || size == 0) {
        return XSTATUS_NOT_POSSIBLE;
    }
    if (device == nullptr) return XSTATUS_DEVICE_REMOVED;
    if (suspended != 0) return XSTATUS_NOT_POSSIBLE;
    // The expected size is the instance's buffer size times the DSD factor. For PCM that is
    // GetBufferSizeForRate(0, rate) alone. For DSD at factor 64 with a buffer size of 256, it is
    // 16384.
    const u32 dsdFactor = dsdMode != 0 ? device->ClientDsdFactor() : 0;
    const u64 expected = static_cast<u64>(instance->GetBufferSizeForRate(dsdFactor, device->ClientClockRate())) *
                         (dsdFactor != 0 ? dsdFactor : 1);
    if (size != expected) return XSTATUS_NOT_POSSIBLE;
    // The rings hold two buffers and the counters count up to them in i32.
    if (size > 0x3FFFFFFFu) return XSTATUS_NOT_POSSIBLE;
    StreamingEngine* engine = device->ClientEngine();

    KIRQL irql;
    KeAcquireSpinLock(spinLock, &irql);
    // A second Start is refused under the lock, leaving the running state untouched.
    if (started != 0) {
        KeReleaseSpinLock(spinLock, irql);
        return XSTATUS_ALREADY_DONE;
    }
    bufferSize = size;
    priority.Clear();
    signalToDone.Clear();
    callback.Clear();
    wait.Clear();
    request.Clear();
    signalTimeValid = 0;
    maxPendingSilence = 0;
    bufferDoneCount = 0;
    for (ClientChannel* cc = FirstChannel(); cc != nullptr; cc = NextChannel(cc)) {
        ChannelDirectoryEntry* entry = cc->directoryEntry;
        // Every channel needs a ring and an entry. On the first channel lacking either, the
        // channels already added leave their started sets again, so a failed Start starts nothing.
        // For a ring of 512 words, an input channel starts at word 256.
        if (cc->ringStart == nullptr || entry == nullptr) {
            for (ClientChannel* done = FirstChannel(); done != cc; done = NextChannel(done)) {
                done->directoryEntry->RemoveStarted(done);
            }
            KeReleaseSpinLock(spinLock, irql);
            return XSTATUS_NOT_POSSIBLE;
        }
        // Output half 0 is read first, input half 1 is filled first.
        cc->current = cc->input != 0 ? cc->ringStart + (cc->ringEnd - cc->ringStart) / 2 : cc->ringStart;
        entry->AddStarted(cc);
    }
    pendingSilence = 0;
    capturePosition = 0;
    // Both counters start with one buffer's worth.
    playbackAvailable = captureSpace = static_cast<i32>(size);
    // A zero counter and a cleared event keep the user side from acting on a signal left from an
    // earlier run.
    Block()->bufferCounter = 0;
    KeClearEvent(bufferReadyEvent);
    // Stop reverses each of these links and the count.
    instance->startedClients.Append(this);
    instance->startedClientCount++;
    engine->asioClients.Append(this);
    startedEngine = engine;
    started = 1;
    KeReleaseSpinLock(spinLock, irql);
    return XSTATUS_SUCCESS;
}

// For callers without the spin lock. Every call of Stop in this file is made with the spin lock
// held.
void StreamingClient::StopLocked() {
    KIRQL irql;
    KeAcquireSpinLock(spinLock, &irql);
    Stop();
    KeReleaseSpinLock(spinLock, irql);
}

void StreamingClient::Stop() {
    // Stopping a stopped client changes nothing.
    if (started == 0) return;
    for (ClientChannel* cc = FirstChannel(); cc != nullptr; cc = NextChannel(cc)) {
        if (cc->directoryEntry != nullptr) cc->directoryEntry->RemoveStarted(cc);
    }
    // The Contains checks keep startedClientCount matched to the list.
    if (instance->startedClients.Contains(this)) {
        instance->startedClients.Remove(this);
        instance->startedClientCount--;
    }
    if (startedEngine != nullptr && startedEngine->asioClients.Contains(this)) {
        startedEngine->asioClients.Remove(this);
    }
    startedEngine = nullptr;
    started = 0;
    statistics.preparedThreadPriority = -1;
}

// Suspending stops the client and zeroes bufferSize, and Start refuses while the flag is set.
// Clearing it signals a reset only when `resume` is set.
void StreamingClient::SetSuspended(bool suspend, bool resume) {
    suspended = suspend ? 1 : 0;
    if (suspend) {
        StopLocked();
        bufferSize = 0;
    } else if (resume) {
        SignalReset();
    }
}

// ---- The per-buffer signal ----------------------------------------------------------

void StreamingClient::BufferDone() {
    // The priority of the thread that answers the signals, read before the
    // spin lock raises the IRQL.
    PKTHREAD thread = KeGetCurrentThread();
    const KPRIORITY threadPriority = thread != nullptr ? KeQueryPriorityThread(thread) : 0;
    KIRQL irql;
    KeAcquireSpinLock(spinLock, &irql);
    // A stopped client has nothing to give back: the counters and figures
    // stay as the stop left them. One that lost its device (and so cannot
    // start) still runs the pumps of the engines its channels are on.
    if (started == 0) {
        // A stopped client that still has its device pumps nothing here.
        if (device == nullptr) PumpChannelEngines();
        KeReleaseSpinLock(spinLock, irql);
        return;
    }
    if (thread != nullptr) priority.Fold(static_cast<i32>(threadPriority));
    bufferDoneCount++;
    if (signalTimeValid != 0) {
        signalTimeValid = 0;
        if (counterFrequency != 0) {
            const i64 now = KeQueryPerformanceCounter(nullptr).QuadPart;
            // Ticks become microseconds. At 10,000,000 ticks per second, a gap of 25,000 ticks
            // folds 2500. Values above the i32 maximum are clamped to it.
            const i64 us = (now - signalTime) * 1000000 / counterFrequency;
            signalToDone.Fold(static_cast<i32>(us > 0x7FFFFFFF ? 0x7FFFFFFF : us));
        }
    }
    // Each inserted silence buffer swallows one signal, because InsertSilence has already advanced
    // both counters for it.
    if (pendingSilence > 0) {
        pendingSilence--;
    } else {
        // Extra signals never give the pump more than the ring holds.
        const i32 size = static_cast<i32>(bufferSize);
        // Both counters grow by one buffer, clamped at RingLimit().
        playbackAvailable = playbackAvailable + size > RingLimit() ? RingLimit() : playbackAvailable + size;
        captureSpace = captureSpace + size > RingLimit() ? RingLimit() : captureSpace + size;
    }
    // The engine cycle runs with the spin lock still held, after the counters have moved.
    if (startedEngine != nullptr) startedEngine->ProcessStreamingCycle();
    if (AsioTimingStats* b = Block()) {
        // The user side writes -1 where it has nothing new; -1 is no figure.
        auto fold = [](ClientFigure& figure, i32 value) {
            if (value >= 0) figure.Fold(value);
        };
        // The wait and request slots are folded in the order 1, 2, 0; callbackUs is folded but not
        // reset.
        fold(callback, b->callbackUs);
        fold(wait, b->waitUs[1]);
        fold(wait, b->waitUs[2]);
        fold(wait, b->waitUs[0]);
        fold(request, b->requestUs[1]);
        fold(request, b->requestUs[2]);
        fold(request, b->requestUs[0]);
        // Marks the slots as having no figure until the user side writes them again.
        for (i32& v : b->waitUs) v = -1;
        for (i32& v : b->requestUs) v = -1;
    }
    KeReleaseSpinLock(spinLock, irql);
}

// Pumps each engine that carries at least one of the client's attached channels.
void StreamingClient::PumpChannelEngines() {
    for (ClientChannel* cc = FirstChannel(); cc != nullptr; cc = NextChannel(cc)) {
        if (cc->directoryEntry == nullptr) continue;
        // Each engine once, however many of the client's channels it has.
        bool seen = false;
        for (ClientChannel* e = FirstChannel(); e != cc && !seen; e = NextChannel(e)) {
            seen = e->directoryEntry != nullptr && e->engine == cc->engine;
        }
        if (!seen) cc->engine->ProcessStreamingCycle();
    }
}

// ---- The pump's side ----------------------------------------------------------------

u32 StreamingClient::CaptureFrames(u32 dsdFactor) const {
    // Never past the end of the current input half: every half is signalled
    // on its own, whatever the period and buffer sizes.
    const i32 toHalfEnd = static_cast<i32>(bufferSize) - capturePosition;
    // CaptureFrames returns the smaller of the free space and the room left in this half. With
    // bufferSize 256, capturePosition 200 and captureSpace 512, it gives 56 at factor 1 and 7 at
    // factor 8.
    const i32 space = captureSpace < toHalfEnd ? captureSpace : toHalfEnd;
    return space > 0 ? static_cast<u32>(space) / dsdFactor : 0;
}

u32 StreamingClient::PlaybackFrames(u32 dsdFactor) const {
    // A remainder below one DSD frame stays for a later call.
    return playbackAvailable > 0 ? static_cast<u32>(playbackAvailable) / dsdFactor : 0;
}

// From position 200 of a 256 buffer, 56 frames bring the position to 256. It wraps to 0, the
// block's counter rises and the buffer-ready event is set. A call finishes at most one half, as
// CaptureFrames keeps frames within it.
void StreamingClient::CaptureDone(u32 frames, u32 dsdFactor) {
    const i32 m = static_cast<i32>(frames * dsdFactor);
    captureSpace -= m;
    capturePosition += m;
    if (capturePosition < static_cast<i32>(bufferSize)) return;
    capturePosition -= static_cast<i32>(bufferSize);
    // Interlocked because the user side reads the same block.
    if (AsioTimingStats* b = Block()) InterlockedIncrement(&b->bufferCounter);
    LARGE_INTEGER frequency;
    signalTime = KeQueryPerformanceCounter(&frequency).QuadPart;
    counterFrequency = frequency.QuadPart;
    signalTimeValid = 1;
    if (bufferReadyEvent != nullptr) KeSetEvent(bufferReadyEvent, kBufferReadyIncrement, FALSE);
}

void StreamingClient::PlaybackDone(u32 frames, u32 dsdFactor) {
    // PlaybackFrames bounds frames, so the count stays at or above 0.
    playbackAvailable -= static_cast<i32>(frames * dsdFactor);
}

// Advances both counters as BufferDone would and zeroes the whole ring of every output channel.
// The count of pending silence, and its peak, rise by one.
void StreamingClient::InsertSilence() {
    pendingSilence++;
    const i32 size = static_cast<i32>(bufferSize);
    playbackAvailable = playbackAvailable + size > RingLimit() ? RingLimit() : playbackAvailable + size;
    captureSpace = captureSpace + size > RingLimit() ? RingLimit() : captureSpace + size;
    for (ClientChannel* cc = FirstChannel(); cc != nullptr; cc = NextChannel(cc)) {
        if (cc->directoryEntry == nullptr || cc->directoryEntry->input != 0 || cc->ringStart == nullptr) continue;
        RtlZeroMemory(cc->ringStart, static_cast<SIZE_T>(cc->ringEnd - cc->ringStart) * sizeof(u32));
    }
    if (pendingSilence > maxPendingSilence) maxPendingSilence = pendingSilence;
}

// ---- Statistics -----------------------------------------------------------------------

void StreamingClient::FillStatistics(ClientStatisticsRecord* record) const {
    *record = statistics;
    // The copied statistics are overlaid with the live state and figures.
    record->started = started;
    record->dsdMode = dsdMode;
    priority.Write(record->bufferDoneThreadPriority);
    record->bufferSize = bufferSize;
    const AsioTimingStats* b = Block();
    // A client with no block reports 0 for both block fields.
    record->controlBlockBufferCounter = b != nullptr ? static_cast<u32>(b->bufferCounter) : 0;
    record->controlBlockLostBuffers = b != nullptr ? static_cast<u32>(b->lostBuffers) : 0;
    record->bufferDoneCount = bufferDoneCount;
    callback.Write(record->callbackTime);
    wait.Write(record->waitTime);
    request.Write(record->bufferDoneTime);
    signalToDone.Write(record->signalToDoneTime);
    record->pendingSilenceBuffers = static_cast<u32>(pendingSilence);
    record->maxPendingSilenceBuffers = static_cast<u32>(maxPendingSilence);
}

// Clears the figures only. The channel counts, pendingSilence and bufferSize stay.
void StreamingClient::ResetStatistics() {
    priority.Clear();
    callback.Clear();
    wait.Clear();
    request.Clear();
    signalToDone.Clear();
    signalTimeValid = 0;
    maxPendingSilence = 0;
    bufferDoneCount = 0;
}

void StreamingClient::GetStatistics(DriverStatistics* answer, bool reset) {
    // Beyond NEMBRA_DRIVER_STATISTICS_CLIENTS records this client goes unrecorded, but a requested
    // reset still applies.
    if (answer->clientCount < NEMBRA_DRIVER_STATISTICS_CLIENTS) FillStatistics(&answer->clients[answer->clientCount++]);
    if (reset) ResetStatistics();
}

// ---- The engine's started clients -------------------------------------------------------

void StreamingEngine::StopAsioClients() {
    // Every client that streams through this engine: those of any instance
    // on this engine's device or with a channel here, wherever they started.
    device->StopAsioClients();
    // Stop unlinks each client from its started engine. Start made that engine this one, so the
    // loop takes the head of asioClients until the list is empty.
    KIRQL irql;
    KeAcquireSpinLock(device->DriverSpinLock(), &irql);
    while (auto* client = static_cast<StreamingClient*>(asioClients.first)) client->Stop();
    KeReleaseSpinLock(device->DriverSpinLock(), irql);
}
