// The engine object: construction and destruction, the streaming objects and
// the channel directory, the bus frame and the feedback statistics.
#include "streaming_engine.h"

#include "asio_client.h"

#include <object_base.h>

namespace {
// Pool tag of the streams and directory entries the engine allocates.
constexpr ULONG kEngineTag = POOL_TAG('K', 'n', 'K', 'n');

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Byte offsets of the link fields that the intrusive lists thread through; offsetof on these types
// is only conditionally supported, hence the silenced warning.
constexpr i32 kEngineLinkOffset = static_cast<i32>(offsetof(AudioIsoStream, engineLink));
constexpr i32 kDirectoryLinkOffset = static_cast<i32>(offsetof(ChannelDirectoryEntry, directoryLink));
#pragma GCC diagnostic pop

// The memory is non-paged and zeroed by ExAllocatePool2 before construction; returns null when the
// allocation fails.
template <typename T>
T* NewStream() {
    void* memory = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(T), kEngineTag);
    if (memory == nullptr) return nullptr;
    return new (memory) T();
}
}  // namespace

// These defaults hold until configuration changes them: a buffer depth of 16, requests of at most
// 1 ms, a 3000 ms idle stop delay, streaming mode 1 and watchdog restarts enabled. A -1 in a
// feedback figure means no value has been seen yet.
StreamingEngine::StreamingEngine(StreamingDeviceLink* link)
    : device(link), state(kEngineInactive), watchdogRestartCount(0), dsdMode(0), dsdFactor(1), streamingMode(1),
      asioUsers(0), ksUsers(0), minPendingOut(0), monitor(this), sampleRate(0), samplesPerPacket(0),
      nominalSamplesPerPacket(0), lowerFeedbackBound(0), upperFeedbackBound(0), feedbackOutOfBounds(0),
      lastFeedback(-1), lowestFeedback(-1), highestFeedback(-1), lowestAccepted(-1), highestAccepted(-1),
      fractionAccumulator(0), streams{}, inStream(nullptr), outStream(nullptr), packetsPerSecond(0),
      packetsPerPeriod(0), periodCapacity(0), minSamplesPerPacket(0), maxSamplesPerPacket(0), period{},
      capturedWaiting(0), playbackGathered(0), directory{}, inputEntries(0), outputEntries(0), plugin{},
      outGeometry{}, inGeometry{}, feedbackGeometry{1, 4}, bufferDepth(16), timing{}, busTimeQuery{},
      silenceInsertions(0), maxRequestDuration(1), idleStopDelay(3000), watchdogRestartEnabled(1), asioClients{},
      lateFrames(0), pumpPeriods(0), idleStopAbandoned(0), watchdogAbandoned(0) {
    // The lists must know their link offsets before anything is appended to them.
    streams.Init(kEngineLinkOffset);
    directory.Init(kDirectoryLinkOffset);
    asioClients.Init(AsioClientDeviceStartedLinkOffset());
    virtualInput.SelectClientOperations(false);
    virtualOutput.SelectClientOperations(false);
}

StreamingEngine::~StreamingEngine() {
    // Both flags go up first so that any idle-stop or watchdog callback still to run returns
    // without doing work; then the timer, the work item and the monitor are stopped.
    InterlockedExchange(&idleStopAbandoned, 1);
    InterlockedExchange(&watchdogAbandoned, 1);
    idleStopTimer.Cancel();
    watchdogWork.WaitIdle();
    monitor.Stop();
    // A start-monitor DPC that was already queued when the timer was
    // cancelled must not run on a destroyed engine.
    KeFlushQueuedDpcs();
    DestroyStreamingObjects();
    // The work item and the timer are drained once more after the objects are gone; with both
    // flags still set, any callback that runs gives up.
    watchdogWork.WaitIdle();
    idleStopTimer.Cancel();
}

// ---- Streams -----------------------------------------------------------------

XSTATUS StreamingEngine::CreateIsoStream(u32 type, const IsoEndpointRecord& endpointRecord, const StreamLayout* layout,
                                         u64* streamId) {
    // Streams can be added only while the engine is inactive; an unknown type allocates nothing.
    if (state != kEngineInactive) return XSTATUS_REJECTED;
    AudioIsoStream* stream = nullptr;
    switch (type) {
        case kIsoStreamOut: stream = NewStream<IsoOutStream>(); break;
        case kIsoStreamIn: stream = NewStream<IsoInStream>(); break;
        case kIsoStreamFeedback: stream = NewStream<IsoFeedbackStream>(); break;
        default: return XSTATUS_INVALID_PARAMETER;
    }
    if (stream == nullptr) return XSTATUS_NO_MEMORY;
    stream->engine = this;
    stream->highSpeed = device->StreamingHighSpeed() ? 1 : 0;
    stream->class20 = device->StreamingClass20() ? 1 : 0;
    stream->endpoint = endpointRecord;
    stream->workDevice = device->StreamingWorkDevice();
    // Without a layout, the group and the frame size stay as constructed. A stream whose layout
    // has no selectable movers is destroyed before it is listed.
    if (layout != nullptr) {
        stream->group.layout = *layout;
        const XSTATUS status = stream->group.SelectMovers();
        if (status != 0) {
            stream->Destroy(kDestroyFree);
            return status;
        }
        stream->frameSize = layout->frameSize;
    }
    streams.Append(stream);
    // streamId may be null when the caller needs no id.
    if (streamId != nullptr) *streamId = stream->id;
    return 0;
}

AudioIsoStream* StreamingEngine::FindStream(u64 streamId) {
    // A linear search in list order; returns null for an unknown id.
    for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) {
        if (s->id == streamId) return s;
    }
    return nullptr;
}

AudioChannel* StreamingEngine::FindChannel(bool input, bool isVirtual, u32 index) {
    // The first channel with the index wins, searched either in the direction's virtual group or
    // across that direction's streams in list order; feedback streams are never searched.
    if (isVirtual) {
        ChannelGroup& group = input ? virtualInput : virtualOutput;
        for (AudioChannel* c = group.First(); c != nullptr; c = group.Next(c)) {
            if (c->identity.index == index) return c;
        }
        return nullptr;
    }
    const u32 wanted = input ? kIsoStreamIn : kIsoStreamOut;
    for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) {
        if (s->type != wanted) continue;
        for (AudioChannel* c = s->group.First(); c != nullptr; c = s->group.Next(c)) {
            if (c->identity.index == index) return c;
        }
    }
    return nullptr;
}

ChannelGroup* StreamingEngine::GetChannelGroup(u32 kind) {
    // Kind 0 is the first IN stream's group and kind 1 the first OUT stream's; 4 and 5 are the
    // virtual input and output groups. Any other kind, 2 and 3 included, gives null.
    switch (kind) {
        case 0:
        case 1: {
            const u32 wanted = kind == 0 ? kIsoStreamIn : kIsoStreamOut;
            for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) {
                if (s->type == wanted) return &s->group;
            }
            return nullptr;
        }
        case 4: return &virtualInput;
        case 5: return &virtualOutput;
        default: return nullptr;
    }
}

XSTATUS StreamingEngine::AddVirtualChannel(bool input, const ChannelIdentity& identity, const WCHAR* name) {
    // Virtual channels, like streams, can be added only while the engine is inactive.
    if (state != kEngineInactive) return XSTATUS_REJECTED;
    return (input ? virtualInput : virtualOutput).AddNewChannel(this, input, true, identity, name);
}

// ---- Channel directory ----------------------------------------------------------

XSTATUS StreamingEngine::AddChannelsToDirectory(bool input) {
    // The direction's stream channels come first, then its virtual channels. The first failure
    // clears the whole directory, entries of the other direction included, and returns that
    // status.
    const u32 wanted = input ? kIsoStreamIn : kIsoStreamOut;
    XSTATUS status = 0;
    for (AudioIsoStream* s = FirstStream(); s != nullptr && status == 0; s = NextStream(s)) {
        if (s->type == wanted) status = AddGroupToDirectory(s->group);
    }
    if (status == 0) status = AddGroupToDirectory(input ? virtualInput : virtualOutput);
    if (status != 0) ClearChannelDirectory();
    return status;
}

XSTATUS StreamingEngine::AddGroupToDirectory(ChannelGroup& group) {
    for (AudioChannel* c = group.First(); c != nullptr; c = group.Next(c)) {
        // Only exposed channels get an entry.
        if (c->identity.exposed == 0) continue;
        ChannelDirectoryIdentity identity{};
        identity.input = c->input;
        identity.isVirtual = c->isVirtual;
        // The directory keeps only the low 16 bits of the index.
        identity.index = static_cast<u16>(c->identity.index);
        const WCHAR* name = c->Name();
        // The identity starts zeroed, so a name shorter than 41 characters is followed by zeros;
        // longer names are cut at 41.
        for (u32 i = 0; i < 41 && name[i] != 0; ++i) identity.name[i] = name[i];
        identity.hidden = c->identity.hidden;
        const XSTATUS status = AddDirectoryEntry(identity);
        if (status != 0) return status;
    }
    return 0;
}

XSTATUS StreamingEngine::AddDirectoryEntry(const ChannelDirectoryIdentity& identity) {
    // Direction, virtual flag and index form an entry's key: a second channel with the same key
    // gets XSTATUS_IN_USE and nothing is added.
    for (ChannelDirectoryEntry* e = FirstEntry(); e != nullptr; e = NextEntry(e)) {
        if (e->identity.input == identity.input && e->identity.isVirtual == identity.isVirtual &&
            e->identity.index == identity.index) {
            return XSTATUS_IN_USE;
        }
    }
    void* memory = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ChannelDirectoryEntry), kEngineTag);
    if (memory == nullptr) return XSTATUS_NO_MEMORY;
    auto* entry = new (memory) ChannelDirectoryEntry(this, identity);
    directory.Append(entry);
    if (identity.input != 0) {
        inputEntries++;
    } else {
        outputEntries++;
    }
    return 0;
}

void StreamingEngine::ClearChannelDirectory() {
    // Each entry is popped, destroyed and freed, and both counts drop to zero.
    while (auto* entry = static_cast<ChannelDirectoryEntry*>(directory.PopFront())) {
        entry->~ChannelDirectoryEntry();
        ExFreePool(entry);
    }
    inputEntries = outputEntries = 0;
}

void StreamingEngine::ClearChannelDirectory(bool input) {
    // Removes only one direction's entries, taking each next pointer before its entry is freed;
    // that direction's count becomes zero.
    ChannelDirectoryEntry* e = FirstEntry();
    while (e != nullptr) {
        ChannelDirectoryEntry* next = NextEntry(e);
        if ((e->identity.input != 0) == input) {
            directory.Remove(e);
            e->~ChannelDirectoryEntry();
            ExFreePool(e);
        }
        e = next;
    }
    (input ? inputEntries : outputEntries) = 0;
}

void StreamingEngine::ReleaseChannelDirectory() {
    // ASIO clients are released only when the directory has entries. Entries are unbound under the
    // driver lock and freed after it is dropped.
    if (!directory.IsEmpty()) device->ReleaseAsioClients();
    KIRQL irql;
    TakeDriverLock(&irql);
    UnbindDirectoryEntries();
    DropDriverLock(irql);
    ClearChannelDirectory();
}

void StreamingEngine::UnbindDirectoryEntries() {
    for (ChannelDirectoryEntry* e = FirstEntry(); e != nullptr; e = NextEntry(e)) e->BindChannel(nullptr);
}

void StreamingEngine::BindDirectoryEntries() {
    for (ChannelDirectoryEntry* e = FirstEntry(); e != nullptr; e = NextEntry(e)) {
        // Each entry binds to the channel with its key, or to null when no channel has that key.
        e->BindChannel(FindChannel(e->identity.input != 0, e->identity.isVirtual != 0, e->identity.index));
    }
}

// ---- Destroying ---------------------------------------------------------------------

void StreamingEngine::DestroyChannels(ChannelGroup& group) {
    // Each channel leaves its group before it is destroyed.
    while (AudioChannel* c = group.First()) {
        group.Remove(c);
        c->Destroy();
    }
}

void StreamingEngine::DestroyStreamsAndChannelsInternal() {
    // Channels go before their streams, and the stream pointers are cleared under the driver lock
    // before the streams themselves are destroyed.
    for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) DestroyChannels(s->group);
    DestroyChannels(virtualInput);
    DestroyChannels(virtualOutput);
    {
        KIRQL irql;
        TakeDriverLock(&irql);
        inStream = outStream = nullptr;
        DropDriverLock(irql);
    }
    while (auto* stream = static_cast<AudioIsoStream*>(streams.PopFront())) stream->Destroy(kDestroyFree);
}

// The full teardown: bindings first, then the channel directory, then streams and channels;
// finally the idle stop and the watchdog are shut out and waited for.
void StreamingEngine::DestroyStreamingObjects() {
    {
        KIRQL irql;
        TakeDriverLock(&irql);
        ClearSoundDeviceBindings();
        UnbindDirectoryEntries();
        DropDriverLock(irql);
    }
    ReleaseChannelDirectory();
    DestroyStreamsAndChannelsInternal();
    CancelIdleStop();
    InterlockedExchange(&watchdogAbandoned, 1);
    watchdogWork.WaitIdle();
}

// Keeps the channel directory; only the bindings, streams and channels are removed.
void StreamingEngine::DestroyStreamsAndChannels() {
    {
        KIRQL irql;
        TakeDriverLock(&irql);
        ClearSoundDeviceBindings();
        UnbindDirectoryEntries();
        DropDriverLock(irql);
    }
    DestroyStreamsAndChannelsInternal();
}

// ---- Sound devices and kernel-streaming clients --------------------------------

void StreamingEngine::DetachKsStreamClients() {
    for (KsHostService* host = ksHosts.First(); host != nullptr; host = ksHosts.NextOf(host)) {
        host->DetachStreamClients();
    }
}

void StreamingEngine::ClearSoundDeviceBindings() {
    for (SoundDevice* sd = soundDevices.First(); sd != nullptr; sd = soundDevices.NextOf(sd)) sd->UnbindChannels();
}

void StreamingEngine::BindSoundDevices() {
    // A sound device whose channels do not bind stays without channels and
    // gets no filter.
    for (SoundDevice* sd = soundDevices.First(); sd != nullptr; sd = soundDevices.NextOf(sd)) sd->BindChannels();
}

// ---- Bus frame and feedback figures ---------------------------------------------------

u32 StreamingEngine::GetCurrentFrameNumber() {
    UsbDevice* usb = device->StreamingUsbDevice();
    // Returns 0 when the bus interface is not held, has no QueryBusTime or the query fails; 0 is
    // also a frame number the query itself can return.
    if (usb == nullptr || usb->busInterfaceHeld == 0 || usb->busInterface.QueryBusTime == nullptr) return 0;
    ULONG frame = 0;
    // The query's duration goes into the busTimeQuery timing record.
    const u64 start = TimingStart();
    const NTSTATUS status = usb->busInterface.QueryBusTime(usb->busInterface.BusContext, &frame);
    TimingEnd(busTimeQuery, start);
    if (!NT_SUCCESS(status)) return 0;
    return frame;
}

void StreamingEngine::ResetFeedbackFigures() {
    feedbackOutOfBounds = 0;
    // -1 marks a figure with no feedback value since the reset.
    lastFeedback = lowestFeedback = highestFeedback = -1;
    lowestAccepted = highestAccepted = -1;
}

// out: out-of-bounds count, last, lowest, highest raw value, lowest and
// highest accepted value in 16.16, current samples per packet in 16.16.
void StreamingEngine::FillFeedbackStatistics(i32 out[7], bool reset) {
    KIRQL irql;
    TakeDriverLock(&irql);
    out[0] = static_cast<i32>(feedbackOutOfBounds);
    out[1] = lastFeedback;
    out[2] = lowestFeedback;
    out[3] = highestFeedback;
    // Figures kept with 20 fraction bits are divided by 16 to give 16.16, and -1 passes through
    // unchanged; 6 << 20 samples per packet is reported as 6 << 16.
    out[4] = lowestAccepted < 0 ? -1 : lowestAccepted / 16;
    out[5] = highestAccepted < 0 ? -1 : highestAccepted / 16;
    out[6] = static_cast<i32>(samplesPerPacket >> 4);
    // The reset follows the copy within the same lock hold, so the caller gets exactly the figures
    // that were cleared.
    if (reset) {
        ResetFeedbackFigures();
        for (TimingRecord& t : timing) t = TimingRecord{};
        silenceInsertions = 0;
    }
    DropDriverLock(irql);
}
