#include "iso_stream.h"

#include <errors.h>

#include "streaming_engine.h"

namespace {
constexpr NTSTATUS kStatusCancelled = static_cast<NTSTATUS>(0xC0000120);

// Whether the OUT packets of a group are zero bytes the movers need not
// build from its buffers: every channel plays buffer A, which holds the
// silence word 0 (no client mixes in), no channel feeds a meter, and the
// mover writes the word 0 as zero bytes into whole slots that tile the
// frame in table order. The packet then reads nothing of the channel
// buffers.
bool PlaysZeroFrames(const ChannelGroup& g) {
    if (!g.silentBufferA || g.layout.silenceWord != 0 || g.tableCount == 0) return false;
    const PlaybackMover m = g.playbackMover;
    const u32 slot = m == PlaybackInt16 ? 2 : m == PlaybackInt24 ? 3
                     : m == PlaybackInt32 || m == PlaybackCopy32 || m == PlaybackQ31ToFloat ? 4 : 0;
    if (slot == 0 || g.layout.subslotSize != slot || static_cast<u64>(g.tableCount) * slot != g.layout.frameSize) {
        return false;
    }
    for (u32 i = 0; i < g.tableCount; ++i) {
        const MoverChannel& e = g.channelTable[i];
        if (e.current != e.samplesA || e.meter != nullptr || e.byteOffset != i * slot) return false;
    }
    return true;
}
}  // namespace

UsbIsoRequest* AudioIsoRequestPool::CreateRequest() { return NewPoolObject<AudioIsoRequest>(pooltag::kIsoRequest); }

AudioIsoStream::AudioIsoStream(bool isInput, u32 streamType)
    : monitorLink{}, engineLink{}, id(NewObjectId()), type(streamType), engine(nullptr), packetsPerRequest(0),
      bytesPerSlot(0), pendingList{}, current(nullptr), frameSize(0), maxSamplesPerPacket(0), framesPerRequest(0),
      input(isInput ? 1 : 0), highSpeed(0), class20(0), attached(0), alignmentArmed(0), open(0), started(0),
      runState(kRunStateIdle), nextStartFrame(0), lastCompletedFrame(0), targetFrame(0), completionsSinceCheck(0),
      goodCompletions(0), goodThreshold(1), errorCount(0), errorLimit(0), stallTime(0), stallLimit(0), endpoint{},
      msPerRequest(0), requestCount(0), stats{}, fewestSamples(0), mostSamples(0), lastSamples(0), samplesValid(0) {
    pendingList.Init(kUsbRequestLinkOffset);
    pool.SetName(isInput ? "IsoIn" : "IsoOut");
}

AudioIsoStream::~AudioIsoStream() {
    BeginDestruction();
    pool.DeleteAll();
}

void AudioIsoStream::ReturnRequest(AudioIsoRequest* request) {
    request->packetIndex = 0;
    request->transferLength = 0;
    request->ReturnToPool();
}

NTSTATUS AudioIsoStream::Prepare() {
    if (pool.RequestCount() != 0 || requestCount == 0 || msPerRequest == 0) return XSTATUS_INTERNAL_ERROR;
    if (endpoint.interval == 0) return XSTATUS_INVALID_DEVICE_CONFIG;
    u32 span;
    bool pages;
    if (type == kIsoStreamFeedback) {
        span = endpoint.interval > 128 ? endpoint.interval : 128;
        msPerRequest = span / 8;
        packetsPerRequest = span / endpoint.interval;
        pages = false;
    } else {
        if (frameSize == 0 || endpoint.bytesPerInterval < frameSize) return XSTATUS_INVALID_DEVICE_CONFIG;
        span = msPerRequest * 8;
        if (span < endpoint.interval) return XSTATUS_NOT_SUPPORTED;
        packetsPerRequest = span / endpoint.interval;
        const u32 bySize = endpoint.bytesPerInterval / frameSize;
        maxSamplesPerPacket = bySize < engine->maxSamplesPerPacket ? bySize : engine->maxSamplesPerPacket;
        pages = true;
    }
    framesPerRequest = span / 8;
    if (packetsPerRequest == 0 || endpoint.bytesPerInterval == 0) {
        packetsPerRequest = 0;
        return STATUS_INVALID_PARAMETER;
    }
    const CCHAR stackSize = engine->device->StreamingUsbDevice()->LowerStackSize();
    for (u32 i = 0; i < requestCount; ++i) {
        auto* request = static_cast<AudioIsoRequest*>(pool.CreateRequest());
        if (request == nullptr) {
            pool.DeleteAll();
            packetsPerRequest = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        pool.AddNewRequest(request);
        const NTSTATUS status =
            request->Allocate(stackSize, IsoUrbBytes(packetsPerRequest), packetsPerRequest * endpoint.bytesPerInterval, pages);
        if (!NT_SUCCESS(status)) {
            pool.DeleteAll();
            packetsPerRequest = 0;
            return status;
        }
        request->packetCapacity = packetsPerRequest;
        request->packetSize = endpoint.bytesPerInterval;
    }
    bytesPerSlot = endpoint.bytesPerInterval;
    return STATUS_SUCCESS;
}

void AudioIsoStream::Release() {
    pool.DeleteAll();
    packetsPerRequest = 0;
    bytesPerSlot = 0;
}

NTSTATUS AudioIsoStream::Open() {
    if (IsData() && group.ChannelCount() == 0) return XSTATUS_INTERNAL_ERROR;
    if (started != 0 || pool.RequestCount() == 0) return STATUS_UNSUCCESSFUL;
    UsbConfiguration* configuration = engine->device->StreamingConfiguration();
    const USBD_PIPE_INFORMATION* found = nullptr;
    for (UsbInterfaceRecord* r = configuration->FirstRecord(); r != nullptr && found == nullptr;
         r = configuration->NextRecord(r)) {
        for (ULONG i = 0; i < r->info.NumberOfPipes; ++i) {
            if (r->info.Pipes[i].EndpointAddress == endpoint.endpointAddress) {
                found = &r->info.Pipes[i];
                break;
            }
        }
    }
    if (found == nullptr) return STATUS_UNSUCCESSFUL;
    device = engine->device->StreamingUsbDevice();
    pipeInfo = *found;
    BuildDebugName();
    const NTSTATUS status = Reset();
    if (!NT_SUCCESS(status)) return status;
    ResetStatistics(false);
    group.writePosition = group.readPosition = 0;
    runState = kRunStateIdle;
    completionsSinceCheck = goodCompletions = errorCount = stallTime = 0;
    stallLimit = 4 * msPerRequest;
    attached = alignmentArmed = 0;
    goodThreshold = 1;
    errorLimit = 2 * requestCount;
    open = 1;
    return STATUS_SUCCESS;
}

NTSTATUS AudioIsoStream::Start(u32 frame) {
    if (open == 0 || started != 0) return STATUS_UNSUCCESSFUL;
    const u32 s = frame + framesPerRequest + 15;
    nextStartFrame = s - (s % framesPerRequest);
    OnStart();
    {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        const bool hasDevice = device != nullptr;
        if (hasDevice) {
            consecutiveRecoveries = 0;
            accepting = 1;
        }
        KeReleaseSpinLock(&lock, irql);
        if (!hasDevice) return STATUS_UNSUCCESSFUL;
    }
    started = 1;
    runState = kRunStateRunning;
    for (u32 i = 0; i < requestCount; ++i) {
        auto* request = static_cast<AudioIsoRequest*>(pool.Get());
        if (request == nullptr) break;
        request->packetIndex = 0;
        SubmitInitialRequest(request);
    }
    return STATUS_SUCCESS;
}

void AudioIsoStream::SubmitExplicit(AudioIsoRequest* request) {
    request->startFrame = nextStartFrame;
    request->explicitStartFrame = 1;
    nextStartFrame += framesPerRequest;
    request->packetCount = packetsPerRequest;
    if (!SubmitIsoRequest(request)) ReturnRequest(request);
}

void AudioIsoStream::ResetDescriptors(AudioIsoRequest* request) {
    USBD_ISO_PACKET_DESCRIPTOR* d = Descriptors(request);
    for (u32 i = 0; i < packetsPerRequest; ++i) {
        d[i].Offset = i * bytesPerSlot;
        d[i].Length = 0;
        d[i].Status = kIsoPacketNotFilled;
    }
    request->transferLength = packetsPerRequest * bytesPerSlot;
    request->packetIndex = 0;
}

void AudioIsoStream::CountPacketSamples(u32 samples) {
    if (samples == 0) {
        stats.emptyPackets++;
        return;
    }
    stats.nonEmptyPackets++;
    const i32 n = static_cast<i32>(samples);
    if (samplesValid == 0) {
        fewestSamples = mostSamples = n;
        samplesValid = 1;
    } else if (n < fewestSamples) {
        fewestSamples = n;
    } else if (n > mostSamples) {
        mostSamples = n;
    }
    lastSamples = n;
}

void AudioIsoStream::HandToPump(AudioIsoRequest* request) {
    request->packetIndex = 0;
    request->transferLength = 0;
    pendingList.Append(request);
    if (InFlight() == 0) stats.underruns++;
    engine->ProcessStreamingCycle();
}

void AudioIsoStream::ProcessCompletions() {
    KIRQL irql;
    KeAcquireSpinLock(engine->device->DriverSpinLock(), &irql);
    for (;;) {
        auto* request = static_cast<AudioIsoRequest*>(TakeCompletedRequest());
        if (request == nullptr) break;
        completionsSinceCheck++;
        stats.requestsCompleted++;
        lastCompletedFrame = request->startFrame;
        if (attached == 0 && alignmentArmed != 0 && FrameDelta(lastCompletedFrame, targetFrame) >= 0) attached = 1;

        const auto& t = request->urb->UrbIsochronousTransfer;
        const NTSTATUS irpStatus = request->irp->IoStatus.Status;
        const XSTATUS status = MapStatusToXstatus(irpStatus, t.Hdr.Status);
        bool error = false;
        const USBD_ISO_PACKET_DESCRIPTOR* d = Descriptors(request);
        if (status != 0) {
            error = true;
            if (irpStatus != kStatusCancelled) {
                stats.failedRequests++;
                stats.lastFailedKernelStatus = static_cast<u32>(irpStatus);
                stats.lastFailedUsbdStatus = static_cast<u32>(t.Hdr.Status);
                if (t.ErrorCount != 0) {
                    for (u32 i = 0; i < request->packetCount && i < packetsPerRequest; ++i) {
                        if (d[i].Status != 0) {
                            stats.failedPackets++;
                            stats.lastFailedPacketStatus = static_cast<u32>(d[i].Status);
                        }
                    }
                }
            }
        } else {
            // A packet the bus did not fill (its status still the one it was
            // submitted with) failed as much as one it reports an error for.
            for (u32 i = 0; i < request->packetCount && i < packetsPerRequest; ++i) {
                if (d[i].Status != 0) {
                    stats.failedPackets++;
                    stats.lastFailedPacketStatus = static_cast<u32>(d[i].Status);
                    if (IsData() && d[i].Status != USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) error = true;
                }
            }
        }
        if (error) {
            goodCompletions = 0;
            if (errorCount >= errorLimit) {
                if (runState == kRunStateRunning) runState = kRunStateFailed;
            } else {
                errorCount++;
            }
        } else {
            errorCount = 0;
            if (goodCompletions < goodThreshold) goodCompletions++;
        }
        if (runState == kRunStateRunning) {
            OnRequestComplete(request);
        } else {
            ReturnRequest(request);
        }
    }
    KeReleaseSpinLock(engine->device->DriverSpinLock(), irql);
}

bool AudioIsoStream::IsReady() { return goodCompletions >= goodThreshold; }

bool AudioIsoStream::CheckProgress(u32 periodMs) {
    if (runState == kRunStateIdle || runState == 2) return true;
    if (runState == kRunStateFailed) return false;
    if (completionsSinceCheck != 0) {
        completionsSinceCheck = 0;
        stallTime = 0;
        return true;
    }
    if (stallTime >= stallLimit) {
        stats.stalls++;
        return false;
    }
    stallTime += periodMs;
    return true;
}

NTSTATUS AudioIsoStream::Stop() {
    NTSTATUS status = STATUS_SUCCESS;
    if (started != 0) {
        KIRQL irql;
        KeAcquireSpinLock(engine->device->DriverSpinLock(), &irql);
        StopAccepting();
        while (auto* request = static_cast<AudioIsoRequest*>(pendingList.PopFront())) ReturnRequest(request);
        if (current != nullptr) {
            ReturnRequest(current);
            current = nullptr;
        }
        KeReleaseSpinLock(engine->device->DriverSpinLock(), irql);
        status = Abort();
        ReleaseRequests();
        if (!NT_SUCCESS(status)) stats.failedAborts++;
        OnStop();
    }
    device = nullptr;
    RtlZeroMemory(&pipeInfo, sizeof(pipeInfo));
    attached = alignmentArmed = 0;
    runState = kRunStateIdle;
    started = open = 0;
    return status;
}

void AudioIsoStream::ResetStatistics(bool all) {
    if (all) {
        RtlZeroMemory(&stats, sizeof(stats));
    } else {
        stats.requestsCompleted = 0;
    }
    samplesValid = 0;
    fewestSamples = mostSamples = lastSamples = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    completionWorkItemsQueued = 0;
    completionDpcsQueued = 0;
    KeReleaseSpinLock(&lock, irql);
}

void AudioIsoStream::FillStatistics(StreamStatisticsList* list, ChannelStatisticsLists* channels, bool reset) {
    if (channels != nullptr) {
        for (AudioChannel* c = group.First(); c != nullptr; c = group.Next(c)) c->GetStatistics(channels);
    }
    if (list != nullptr && list->count < 3) {
        static const WCHAR* const kNames[] = {u"OUT", u"IN", u"IN FB"};
        const WCHAR* name = kNames[type >= 1 && type <= 3 ? type - 1 : 0];
        RtlZeroMemory(stats.name, sizeof(stats.name));
        for (u32 i = 0; name[i] != 0 && i < 7; ++i) stats.name[i] = name[i];
        stats.input = input;
        stats.feedback = type == kIsoStreamFeedback ? 1 : 0;
        stats.endpointAddress = endpoint.endpointAddress;
        stats.bytesPerInterval = endpoint.bytesPerInterval;
        stats.interval = endpoint.interval;
        stats.sampleFormatCode = IsData() ? group.layout.sampleFormatCode : 0;
        stats.runState = runState;
        stats.requestCount = requestCount;
        stats.msPerRequest = msPerRequest;
        stats.packetsPerRequest = packetsPerRequest;
        stats.frameSize = frameSize;
        stats.maxSamplesPerPacket = maxSamplesPerPacket;
        stats.fewestSamples = samplesValid != 0 ? fewestSamples : -1;
        stats.mostSamples = samplesValid != 0 ? mostSamples : -1;
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        stats.requestsInFlight = inFlight;
        stats.completionWorkItems = completionWorkItemsQueued;
        stats.completionDpcs = completionDpcsQueued;
        if (reset) {
            completionWorkItemsQueued = 0;
            completionDpcsQueued = 0;
        }
        KeReleaseSpinLock(&lock, irql);
        for (i32& r : stats.reserved) r = -1;
        list->entries[list->count++] = stats;
    }
    if (reset) ResetStatistics(true);
}

// ---- OUT ---------------------------------------------------------------------

void IsoOutStream::FillSilencePackets(AudioIsoRequest* request) {
    u8* data = static_cast<u8*>(request->dataAddress);
    USBD_ISO_PACKET_DESCRIPTOR* d = Descriptors(request);
    const u32 wordsPerFrame = group.layout.sampleFormatCode == sampleformat::kDsd64 ? 2 : 1;
    const u32 silence = group.layout.silenceWord;
    u32 offset = 0;
    for (u32 p = 0; p < packetsPerRequest; ++p) {
        u32 n = engine->NextPacketSamples();
        if (n > maxSamplesPerPacket) n = maxSamplesPerPacket;
        for (AudioChannel* c = group.First(); c != nullptr; c = group.Next(c)) {
            u8* at = data + offset + c->identity.byteOffset;
            for (u32 f = 0; f < n; ++f) {
                for (u32 w = 0; w < wordsPerFrame; ++w) {
                    // A subslot narrower than a word takes the low bytes of
                    // the pattern, which is the same in every byte.
                    const u32 bytes = group.layout.subslotSize < 4 ? group.layout.subslotSize : 4;
                    RtlCopyMemory(at + f * frameSize + w * 4, &silence, bytes);
                }
            }
        }
        d[p].Offset = offset;
        d[p].Length = n * frameSize;
        d[p].Status = kIsoPacketNotFilled;
        CountPacketSamples(n);
        offset += n * frameSize;
    }
    request->transferLength = offset;
    request->packetIndex = packetsPerRequest;
    if (silence != 0 && request->dirtyBytes < offset) request->dirtyBytes = offset;
}

void IsoOutStream::SubmitInitialRequest(AudioIsoRequest* request) {
    RtlZeroMemory(request->dataAddress, request->dataSize);
    request->dirtyBytes = 0;
    FillSilencePackets(request);
    SubmitExplicit(request);
}

void IsoOutStream::OnRequestComplete(AudioIsoRequest* request) {
    if (attached != 0) {
        HandToPump(request);
        return;
    }
    FillSilencePackets(request);
    SubmitExplicit(request);
}

void IsoOutStream::PutPackets(const PeriodRecord& periodRecord, u32 lateFrames) {
    nextStartFrame += lateFrames;
    group.writePosition = group.readPosition = 0;
    const bool zeroFrames = PlaysZeroFrames(group);
    for (u32 k = 0; k < periodRecord.packetCount && k < 8; ++k) {
        if (current == nullptr) {
            current = static_cast<AudioIsoRequest*>(pendingList.PopFront());
            if (current == nullptr) return;  // nothing to fill: the pump checked, the stop raced
            current->packetIndex = 0;
            current->transferLength = 0;
            current->zeroRunStart = 0;
        }
        AudioIsoRequest* request = current;
        u32 n = periodRecord.packetSamples[k];
        if (n > maxSamplesPerPacket) n = maxSamplesPerPacket;
        u8* at = static_cast<u8*>(request->dataAddress) + request->transferLength;
        const u32 bytes = n * frameSize;
        const u32 offset = request->transferLength;
        if (zeroFrames) {
            // What the mover would write, without reading the buffers, and
            // only where the buffer may hold something else.
            u64 from;
            const u32 zeros = group.ClaimRead(n, from) * frameSize;
            const u32 dirty = request->dirtyBytes < request->dataSize ? request->dirtyBytes : request->dataSize;
            if (offset < dirty) RtlZeroMemory(at, zeros);
            // Zeros from the run's start up to the dirty end: zeros from there on.
            if (offset + zeros >= dirty && request->zeroRunStart < dirty) request->dirtyBytes = request->zeroRunStart;
            if (zeros != bytes) request->zeroRunStart = offset + bytes;  // the frames that did not fit keep their bytes
        } else {
            group.Playback(at, n);
            if (request->dirtyBytes < offset + bytes) request->dirtyBytes = offset + bytes;
            request->zeroRunStart = offset + bytes;
        }
        CountPacketSamples(n);
        USBD_ISO_PACKET_DESCRIPTOR& d = Descriptors(request)[request->packetIndex];
        d.Offset = request->transferLength;
        d.Length = bytes;
        d.Status = kIsoPacketNotFilled;
        request->transferLength += bytes;
        request->packetIndex++;
        // A request never takes more packets than it has room for.
        if (request->packetIndex >= packetsPerRequest) FinishRequest(request);
    }
}

void IsoOutStream::FinishRequest(AudioIsoRequest* request) {
    current = nullptr;
    if (request->transferLength == 0) FillSilencePackets(request);
    const u32 startFrame = nextStartFrame;
    nextStartFrame += framesPerRequest;
    if (FrameDelta(startFrame, engine->GetCurrentFrameNumber()) < 0) {
        stats.lateRequests++;
        request->packetIndex = 0;
        request->transferLength = 0;
        pendingList.Append(request);
        return;
    }
    request->startFrame = startFrame;
    request->explicitStartFrame = 1;
    request->packetCount = packetsPerRequest;
    if (!SubmitIsoRequest(request)) ReturnRequest(request);
}

// ---- IN ----------------------------------------------------------------------

void IsoInStream::OnStart() {
    receiveState = 1;
    nonEmptyRun = emptyRun = 0;
    runLimit = (8000 / endpoint.interval * 4) / 1000;
}

void IsoInStream::OnStop() {
    receiveState = 0;
    nonEmptyRun = emptyRun = 0;
}

bool IsoInStream::IsReady() { return AudioIsoStream::IsReady() && receiveState == 2; }

u32 IsoInStream::AccountPacket(u32 length) {
    if (length % frameSize != 0) stats.wrongLengthPackets++;
    u32 samples = length / frameSize;
    if (samples == 0) {
        stats.emptyPackets++;
        nonEmptyRun = 0;
        if (emptyRun > 2) {
            if (receiveState == 2) receiveState = 1;
        } else {
            emptyRun++;
        }
        return 0;
    }
    CountPacketSamples(samples);
    if (samples > maxSamplesPerPacket) {
        stats.oversizedPackets++;
        samples = maxSamplesPerPacket;
    }
    emptyRun = 0;
    if (nonEmptyRun > runLimit) {
        if (receiveState == 1) receiveState = 2;
    } else {
        nonEmptyRun++;
    }
    return samples;
}

void IsoInStream::SubmitInitialRequest(AudioIsoRequest* request) {
    RtlZeroMemory(request->dataAddress, request->dataSize);
    ResetDescriptors(request);
    SubmitExplicit(request);
}

void IsoInStream::OnRequestComplete(AudioIsoRequest* request) {
    if (attached != 0) {
        HandToPump(request);
        if (pool.FreeCount() != 0) SubmitFreeRequests();
        return;
    }
    const USBD_ISO_PACKET_DESCRIPTOR* d = Descriptors(request);
    for (u32 i = 0; i < packetsPerRequest; ++i) {
        if (d[i].Status != kIsoPacketNotFilled) AccountPacket(d[i].Length);
    }
    ResetDescriptors(request);
    SubmitExplicit(request);
}

void IsoInStream::SubmitFreeRequests() {
    for (u32 i = 0; i < requestCount; ++i) {
        auto* request = static_cast<AudioIsoRequest*>(pool.Get());
        if (request == nullptr) return;
        const u32 startFrame = nextStartFrame;
        nextStartFrame += framesPerRequest;
        // A request given back late leaves the frames after it uncovered
        // until the next completion; frames that have passed by then are
        // skipped as the pump skips those of a late request, on both sides
        // (the bus would refuse them, and the OUT side would keep playing
        // them): the request stays free and tries the next frames.
        if (FrameDelta(startFrame, engine->GetCurrentFrameNumber()) < 0) {
            stats.lateRequests++;
            engine->lateFrames += framesPerRequest;
            ReturnRequest(request);
            continue;
        }
        ResetDescriptors(request);
        request->startFrame = startFrame;
        request->explicitStartFrame = 1;
        request->packetCount = packetsPerRequest;
        if (!SubmitIsoRequest(request)) {
            ReturnRequest(request);
            return;
        }
    }
}

void IsoInStream::TakePackets(u32 packets, PeriodRecord* periodRecord, u32* lateFrames) {
    group.writePosition = group.readPosition = 0;
    *lateFrames = 0;
    const u32 wordsPerFrame = group.layout.sampleFormatCode == sampleformat::kDsd64 ? 2 : 1;
    const bool streamingData = engine->state == kEngineRunning;
    for (u32 k = 0; k < packets; ++k) {
        if (current == nullptr) {
            current = static_cast<AudioIsoRequest*>(pendingList.PopFront());
            if (current == nullptr) return;
            current->packetIndex = 0;
            current->transferLength = 0;
        }
        AudioIsoRequest* request = current;
        USBD_ISO_PACKET_DESCRIPTOR& d = Descriptors(request)[request->packetIndex];
        if (d.Status == kIsoPacketNotFilled) {
            periodRecord->Add(0);
        } else {
            // A packet never yields more than its slot holds.
            const u32 length = d.Length <= bytesPerSlot ? d.Length : bytesPerSlot;
            const u32 samples = AccountPacket(length);
            const u8* data = static_cast<const u8*>(request->dataAddress) + request->transferLength;
            if (streamingData) {
                group.Capture(data, samples);
            } else {
                const u32 n = group.FramesThatFit(group.writePosition, samples, wordsPerFrame);
                for (AudioChannel* c = group.First(); c != nullptr; c = group.Next(c)) {
                    u32* a = c->SamplesA();
                    if (a == nullptr) continue;
                    for (u32 w = 0; w < n * wordsPerFrame; ++w) a[group.writePosition + w] = group.layout.silenceWord;
                }
                group.writePosition += n * wordsPerFrame;
            }
            periodRecord->Add(samples);
        }
        d.Length = 0;
        d.Status = kIsoPacketNotFilled;
        request->transferLength += bytesPerSlot;
        request->packetIndex++;
        if (request->packetIndex >= packetsPerRequest) {
            current = nullptr;
            const u32 startFrame = nextStartFrame;
            nextStartFrame += framesPerRequest;
            if (FrameDelta(startFrame, engine->GetCurrentFrameNumber()) < 0) {
                stats.lateRequests++;
                ReturnRequest(request);
                *lateFrames = framesPerRequest;
                continue;
            }
            ResetDescriptors(request);
            request->startFrame = startFrame;
            request->explicitStartFrame = 1;
            request->packetCount = packetsPerRequest;
            if (!SubmitIsoRequest(request)) ReturnRequest(request);
        }
    }
}

void IsoInStream::FillStatistics(StreamStatisticsList* list, ChannelStatisticsLists* channels, bool reset) {
    stats.receiveState = receiveState;
    AudioIsoStream::FillStatistics(list, channels, reset);
}

// ---- Feedback -----------------------------------------------------------------

void IsoFeedbackStream::SubmitInitialRequest(AudioIsoRequest* request) {
    RtlZeroMemory(request->dataAddress, request->dataSize);
    ResetDescriptors(request);
    request->explicitStartFrame = 0;
    request->packetCount = packetsPerRequest;
    if (!SubmitIsoRequest(request)) ReturnRequest(request);
}

void IsoFeedbackStream::OnRequestComplete(AudioIsoRequest* request) {
    USBD_ISO_PACKET_DESCRIPTOR* d = Descriptors(request);
    const u8* data = static_cast<const u8*>(request->dataAddress);
    for (u32 i = 0; i < packetsPerRequest; ++i) {
        if (d[i].Status == 0 && attached != 0) {
            const u32 length = d[i].Length <= bytesPerSlot ? d[i].Length : bytesPerSlot;
            DecodeFeedback(data + i * bytesPerSlot, length);
        }
        d[i].Length = 0;
        d[i].Status = kIsoPacketNotFilled;
    }
    request->explicitStartFrame = 0;
    request->packetCount = packetsPerRequest;
    request->transferLength = packetsPerRequest * bytesPerSlot;
    if (!SubmitIsoRequest(request)) ReturnRequest(request);
}

void IsoFeedbackStream::DecodeFeedback(const u8* data, u32 length) {
    if (length == 0) {
        stats.emptyPackets++;
        return;
    }
    // The value's format follows its length: 3 bytes are 10.14 samples per
    // 1-ms frame, 4 bytes 16.16 samples per (micro)frame. The device's class
    // says which length it must send.
    u64 perInterval;  // Q.20 samples per bus interval of the value's format
    u32 raw;
    if (class20 != 0) {
        if (length != 4) {
            stats.wrongLengthPackets++;
            return;
        }
        raw = static_cast<u32>(data[0]) | (static_cast<u32>(data[1]) << 8) | (static_cast<u32>(data[2]) << 16) |
              (static_cast<u32>(data[3]) << 24);
        perInterval = static_cast<u64>(raw) << 4;
    } else {
        if (length != 3) {
            stats.wrongLengthPackets++;
            return;
        }
        raw = static_cast<u32>(data[0]) | (static_cast<u32>(data[1]) << 8) | (static_cast<u32>(data[2]) << 16);
        perInterval = static_cast<u64>(raw) << 6;
    }
    stats.nonEmptyPackets++;
    // Scaled to one data packet: a 16.16 value counts per bus interval (a
    // microframe at high speed, a frame at full speed), a 10.14 value per
    // 1-ms frame; a data packet spans the OUT endpoint's interval in
    // 125-microsecond units. The window check happens on the 64-bit result,
    // so no garbage value wraps into the window.
    const AudioIsoStream* out = engine->outStream;
    const u64 dataInterval = out != nullptr && out->endpoint.interval != 0 ? out->endpoint.interval : 8;
    const u64 unitsPerValue = (length == 4 && highSpeed != 0) ? 1 : 8;
    const u64 q = perInterval * dataInterval / unitsPerValue;
    if (q < engine->lowerFeedbackBound || q > engine->upperFeedbackBound) {
        engine->feedbackOutOfBounds++;
    } else {
        engine->samplesPerPacket = static_cast<u32>(q);
    }
    const i32 v = static_cast<i32>(raw);
    engine->lastFeedback = v;
    if (v < engine->lowestFeedback || engine->lowestFeedback < 0) engine->lowestFeedback = v;
    if (v > engine->highestFeedback) engine->highestFeedback = v;
    const i32 accepted = static_cast<i32>(engine->samplesPerPacket);
    if (accepted < engine->lowestAccepted || engine->lowestAccepted < 0) engine->lowestAccepted = accepted;
    if (accepted > engine->highestAccepted) engine->highestAccepted = accepted;
}
