/*
 * Implements sample buffers and the channel object: aligned zeroed sample blocks, building and
 * tearing down a channel, naming it, adding its statistics record and entering its buffers in the
 * plug-in's channel table. In this file the current buffer and the active meter are set only in
 * the constructor, UseBuffer and SetActiveMeter. The two setters also copy the new value into the
 * mover row when one is attached, so the movers' table never points at a buffer or meter the
 * channel has dropped. RegisterProcessingBuffers decides whether a channel keeps buffer A as
 * current when the plug-in's lists are full.
 */
#include "audio_channel.h"

#include "channel_group.h"

namespace {

constexpr ULONG kBindingGrowthStep = 16;
constexpr u32 kDefaultNameChars = 20;

template <u32 N>
void AppendRecord(ChannelStatisticsList<N>* list, const AudioChannel& channel) {
    // A full list drops the record silently, so count never exceeds N.
    if (list->count >= N) return;
    ChannelStatisticsRecord& r = list->records[list->count++];
    r.input = channel.input != 0 ? 1 : 0;
    r.exposed = channel.identity.exposed;
    r.index = channel.identity.index;
    r.byteOffset = channel.identity.byteOffset;
    r.bitResolution = channel.identity.bitResolution;
    r.hidden = channel.identity.hidden;
    CopyWideString(r.name, channel.Name(), sizeof(r.name) / sizeof(r.name[0]));
}

}  // namespace

// ---------------------------------------------------------------------------
// SampleBuffer

bool SampleBuffer::Allocate(u32 frames) {
    Free();
    // Six spare words: up to three are lost to aligning the start, the rest let capacity be
    // rounded to four words. Example: frames 10 gives 16 words (64 bytes); the start may skip 3
    // words, leaving 13, and capacity is 13 & ~3 = 12.
    const u64 bytes = (static_cast<u64>(frames) + 6) * sizeof(u32);
    // The 64-bit sum cannot wrap; sizes that do not fit the u32 allocationBytes are refused, and
    // the earlier Free has already left the buffer empty.
    if (bytes > 0xFFFFFFFFull) return false;
    void* p = AllocateZeroedPool(NonPagedPoolNx, static_cast<SIZE_T>(bytes), pooltag::kSampleBuffer);
    if (p == nullptr) return false;
    allocation = p;
    allocationBytes = static_cast<u32>(bytes);
    poolType = NonPagedPoolNx;
    // Rounds the address up to the next 16-byte boundary, so start may differ from allocation.
    start = reinterpret_cast<u32*>((reinterpret_cast<ULONG_PTR>(p) + 15) & ~static_cast<ULONG_PTR>(15));
    // At most 3 words are lost to the alignment, so frames + 3 words remain.
    capacity = (frames + 3) & ~3u;
    return true;
}

void SampleBuffer::Free() {
    if (allocation != nullptr) ExFreePoolWithTag(allocation, pooltag::kSampleBuffer);
    // Clearing after the free keeps a second Free or a later Allocate from freeing the same block
    // again.
    Clear();
}

// ---------------------------------------------------------------------------
// AudioChannel

AudioChannel::AudioChannel(StreamingEngine* owner, bool isInput, bool virtualChannel)
    : id(NewObjectId()),
      input(isInput ? 1 : 0),
      engine(owner),
      groupLink{},
      identity{},
      asioChannelCount(0),
      ksUserCount(0),
      bufferA{},
      bufferB{},
      soundDeviceBindings(kBindingGrowthStep, kAfPoolKindNonPaged),
      directoryEntry(nullptr),
      group(nullptr),
      clientSources(0),
      isVirtual(virtualChannel ? 1 : 0),
      claimedByKs(0),
      ownedMeter(nullptr),
      selectionLink{},
      current(&bufferA),
      activeMeter(nullptr),
      moverRow(nullptr) {
    // Every other field starts empty or zero; only exposed defaults to 1.
    identity.exposed = 1;
    bufferA.Clear();
    bufferB.Clear();
}

AudioChannel::~AudioChannel() {
    activeMeter = nullptr;
    // Only ownedMeter is owned; activeMeter is just a second pointer to it, so it is dropped first
    // and never freed.
    if (ownedMeter != nullptr) ownedMeter->Destroy(kDestroyFree);
    ownedMeter = nullptr;
    soundDeviceBindings.Free();
    ReleaseBuffers();
    name.Free();
}

void AudioChannel::Destroy() {
    // The destructor is private, so the object is torn down only here. It must have come from
    // pool, since it is handed to ExFreePool.
    this->~AudioChannel();
    ExFreePool(this);
}

void AudioChannel::ReleaseBuffers() {
    bufferB.Free();
    bufferA.Free();
    // Switching back to A after both frees gives the mover row the now-null start instead of a
    // freed address.
    UseBuffer(&bufferA);
}

void AudioChannel::UseBuffer(SampleBuffer* buffer) {
    current = buffer;
    if (moverRow != nullptr) moverRow->current = buffer->start;
}

void AudioChannel::SetActiveMeter(PeakMeter* meter) {
    activeMeter = meter;
    if (moverRow != nullptr) moverRow->meter = meter;
}

XSTATUS AudioChannel::SetIdentity(const ChannelIdentity& newIdentity, const WCHAR* newName) {
    identity = newIdentity;
    if (newName != nullptr && newName[0] != 0) {
        return name.Assign(newName, NonPagedPoolNx) ? XSTATUS_SUCCESS : XSTATUS_NO_MEMORY;
    }
    WCHAR text[kDefaultNameChars];
    // Example: input channel with index 0 is named "IN 1", output index 2 "OUT 3".
    RtlStringCchPrintfW(text, kDefaultNameChars, input != 0 ? u"IN %u" : u"OUT %u", identity.index + 1);
    return name.Assign(text, NonPagedPoolNx) ? XSTATUS_SUCCESS : XSTATUS_NO_MEMORY;
}

void AudioChannel::GetStatistics(ChannelStatisticsLists* lists) const {
    if (isVirtual != 0) {
        if (input != 0) {
            AppendRecord(&lists->virtualInput, *this);
        } else {
            AppendRecord(&lists->virtualOutput, *this);
        }
    } else if (input != 0) {
        AppendRecord(&lists->streamInput, *this);
    } else {
        AppendRecord(&lists->streamOutput, *this);
    }
}

void AudioChannel::RegisterProcessingBuffers(PluginChannelTable* table) {
    if (isVirtual != 0) {
        // A virtual playback channel feeds the plug-in from buffer A. A virtual capture channel
        // hands its current buffer to the plug-in's output list. Each counter rises only when its
        // Add succeeded.
        if (input == 0) {
            if (table->virtIn.Add(bufferA.start)) ++table->virtualPlaybackChannels;
        } else {
            if (table->virtOut.Add(current->start)) ++table->virtualCaptureChannels;
        }
        return;
    }
    PluginBufferList* first = input != 0 ? &table->devIn : &table->appIn;
    PluginBufferList* second = input != 0 ? &table->appOut : &table->devOut;
    // A stream channel counts as processed only when both its plug-in input and output entries
    // were accepted.
    if (!first->Add(bufferA.start) || !second->Add(current->start)) {
        // Nothing processes this channel: its samples go from buffer A
        // straight to the clients (capture) or the packets (playback).
        UseBuffer(&bufferA);
        return;
    }
    if (input != 0) {
        ++table->streamInputChannels;
    } else {
        ++table->streamOutputChannels;
    }
}
