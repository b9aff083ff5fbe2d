#include "channel_group.h"

namespace {

// -1 shifted left by (32 - bits) modulo 32: 16 bits give 0xFFFF0000, 24 bits
// 0xFFFFFF00, 32 bits (or 0) all ones.
u32 MaskFromBits(u32 bits) { return 0xFFFFFFFFu << ((32u - bits) & 31u); }

}  // namespace

ChannelGroup::ChannelGroup()
    : channels{},
      writePosition(0),
      readPosition(0),
      captureMover(nullptr),
      playbackMover(nullptr),
      playbackMixer(nullptr),
      captureDistributor(nullptr),
      sampleMask(0xFFFFFFFFu),
      layout{},
      bufferCapacity(0),
      channelTable(nullptr),
      tableCount(0),
      meterScratch(nullptr),
      silentBufferA(false),
      clientCount(0),
      captureKernel(nullptr),
      captureKernelOf(nullptr),
      playbackKernel(nullptr),
      playbackKernelOf(nullptr) {
    channels.Init(INTRUSIVE_LINK_OFFSET(AudioChannel, groupLink));
    SetDefaultOperations();
}

ChannelGroup::~ChannelGroup() { DropChannelTable(); }

void ChannelGroup::DropChannelTable() {
    bufferCapacity = 0;
    silentBufferA = false;
    if (channelTable != nullptr) {
        // The table's channels are still the list's: Append and Remove drop
        // the table before they change the list.
        for (AudioChannel* c = First(); c != nullptr; c = Next(c)) c->moverRow = nullptr;
        ExFreePoolWithTag(channelTable, pooltag::kGeneral);
    }
    channelTable = nullptr;
    tableCount = 0;
    meterScratch = nullptr;
    SelectKernels();
}

XSTATUS ChannelGroup::AddNewChannel(StreamingEngine* engine, bool input, bool isVirtual,
                                    const ChannelIdentity& identity, const WCHAR* name) {
    FW_PASSIVE_CODE();
    AudioChannel* channel = NewPoolObject<AudioChannel>(pooltag::kGeneral, engine, input, isVirtual);
    if (channel == nullptr) return XSTATUS_NO_MEMORY;
    const XSTATUS status = channel->SetIdentity(identity, name);
    if (status != XSTATUS_SUCCESS) {
        channel->Destroy();
        return status;
    }
    Append(channel);
    return XSTATUS_SUCCESS;
}

void ChannelGroup::Append(AudioChannel* channel) {
    DropChannelTable();
    channels.Append(channel);
    channel->group = this;
    clientCount += channel->clientSources;
}

bool ChannelGroup::Remove(AudioChannel* channel) {
    DropChannelTable();
    if (!channels.Remove(channel)) return false;
    channel->group = nullptr;
    clientCount -= channel->clientSources;
    return true;
}

void AudioChannel::AddClientSources(i32 delta) {
    clientSources += static_cast<u32>(delta);
    if (group != nullptr) group->clientCount += static_cast<u32>(delta);
}

void ChannelGroup::SetDefaultOperations() {
    captureMover = CaptureSilence;
    playbackMover = PlaybackMeterOnly;
    playbackMixer = MixPlaybackInt;
    captureDistributor = DistributeCaptureInt;
    sampleMask = 0xFFFFFFFFu;
}

u32 ChannelGroup::ChannelCount() const {
    u32 n = 0;
    for (AudioChannel* c = First(); c != nullptr; c = Next(c)) ++n;
    return n;
}

void ChannelGroup::PlanMoverBlocks() {
    // Greedy from the first channel: a block where the next `width` slots
    // follow each other at subslot steps and end inside the frame. Only
    // slots of up to 4 bytes (and 64-bit DSD) are moved in blocks.
    const u32 bytes = layout.subslotSize;
    const u32 width = layout.sampleFormatCode == sampleformat::kDsd64 ? 4u : 8u;
    const bool blocks = bytes != 0 && (bytes <= 4 || (bytes == 8 && width == 4));
    u32 i = 0;
    while (i < tableCount) {
        bool block = blocks && i + width <= tableCount;
        const u32 first = channelTable[i].byteOffset;
        for (u32 k = 1; block && k < width; ++k) block = channelTable[i + k].byteOffset == first + k * bytes;
        block = block && static_cast<u64>(first) + static_cast<u64>(width) * bytes <= layout.frameSize;
        if (block) {
            channelTable[i].blockWidth = width;
            for (u32 k = 1; k < width; ++k) channelTable[i + k].blockWidth = 0;
            i += width;
        } else {
            channelTable[i++].blockWidth = 0;
        }
    }
}

XSTATUS ChannelGroup::SelectMovers() {
    const XSTATUS status = SelectOperations();
    SelectKernels();
    return status;
}

XSTATUS ChannelGroup::SelectOperations() {
    PlanMoverBlocks();
    SetDefaultOperations();
    const u32 subslot = layout.subslotSize;
    const u32 bitsMask = MaskFromBits(layout.bitResolution);
    switch (layout.sampleFormatCode) {
    case sampleformat::kPcm8:
    case sampleformat::kPcm16:
    case sampleformat::kPcm24:
    case sampleformat::kPcm32:
        sampleMask = bitsMask;
        switch (subslot) {
        case 1:
            captureMover = CaptureInt8;
            playbackMover = PlaybackInt8;
            break;
        case 2:
            captureMover = CaptureInt16;
            playbackMover = PlaybackInt16;
            break;
        case 3:
            captureMover = CaptureInt24;
            playbackMover = PlaybackInt24;
            break;
        case 4:
            captureMover = CaptureInt32;
            playbackMover = PlaybackInt32;
            break;
        default:
            // No mover for this subslot: capture delivers silence, playback
            // leaves the packet as it is; the meters are still fed.
            break;
        }
        return XSTATUS_SUCCESS;
    case sampleformat::kFloat:
        captureMover = CaptureInt32;
        playbackMover = PlaybackCopy32;
        SelectClientOperations(true);
        return XSTATUS_SUCCESS;
    case sampleformat::kFloatAsQ31:
        captureMover = CaptureFloatToQ31;
        playbackMover = PlaybackQ31ToFloat;
        return XSTATUS_SUCCESS;
    case sampleformat::kDsd32:
        captureMover = CaptureInt32;
        playbackMover = PlaybackCopy32;
        playbackMixer = MixPlaybackDsd32;
        captureDistributor = DistributeCaptureDsd32;
        return XSTATUS_SUCCESS;
    case sampleformat::kDsd64:
        captureMover = CaptureDsd64;
        playbackMover = PlaybackDsd64;
        playbackMixer = MixPlaybackDsd64;
        captureDistributor = DistributeCaptureDsd64;
        return XSTATUS_SUCCESS;
    case sampleformat::kIec61937:
        sampleMask = bitsMask;
        captureMover = CaptureInt16;
        playbackMover = PlaybackInt16;
        return XSTATUS_SUCCESS;
    case sampleformat::kIec61937Custom:
        sampleMask = bitsMask;
        if (subslot == 2) {
            captureMover = CaptureInt16;
            playbackMover = PlaybackInt16;
        } else if (subslot == 4 || subslot == 8 || subslot == 10) {
            // The wide subslots carry their data in the first 4 bytes.
            captureMover = CaptureInt32;
            playbackMover = PlaybackInt32;
        }
        return XSTATUS_SUCCESS;
    default:
        return XSTATUS_INVALID_DEVICE_CONFIG;
    }
}

void ChannelGroup::SelectClientOperations(bool floatSamples) {
    playbackMixer = floatSamples ? MixPlaybackFloat : MixPlaybackInt;
    captureDistributor = floatSamples ? DistributeCaptureFloat : DistributeCaptureInt;
}

XSTATUS ChannelGroup::AllocateSampleBuffers(u32 frames, bool twoBuffers) {
    // Until every channel has buffers of the new size, the operations must
    // not touch any of them.
    DropChannelTable();
    const u32 count = ChannelCount();
    MoverChannel* table = nullptr;
    u8* scratch = nullptr;
    if (count != 0) {
        // The meters' scratch follows the rows, on a 64-byte boundary.
        const SIZE_T rows = static_cast<SIZE_T>(count) * sizeof(MoverChannel);
        const SIZE_T scratchBytes = MeterScratchBytes(count);
        table = static_cast<MoverChannel*>(AllocateZeroedPool(
            NonPagedPoolNx, rows + (scratchBytes != 0 ? scratchBytes + 63 : 0), pooltag::kGeneral));
        if (table == nullptr) return XSTATUS_NO_MEMORY;
        if (scratchBytes != 0) {
            const uintptr_t end = reinterpret_cast<uintptr_t>(table) + rows;
            scratch = reinterpret_cast<u8*>((end + 63) & ~static_cast<uintptr_t>(63));
        }
    }
    u32 capacity = 0;
    u32 n = 0;
    for (AudioChannel* c = First(); c != nullptr; c = Next(c)) {
        c->UseBuffer(&c->bufferA);
        if (!c->bufferA.Allocate(frames)) {
            c->ReleaseBuffers();
            ExFreePoolWithTag(table, pooltag::kGeneral);
            return XSTATUS_NO_MEMORY;
        }
        if (c->isVirtual == 0 && twoBuffers) {
            if (!c->bufferB.Allocate(frames)) {
                c->ReleaseBuffers();
                ExFreePoolWithTag(table, pooltag::kGeneral);
                return XSTATUS_NO_MEMORY;
            }
            c->UseBuffer(&c->bufferB);
        } else {
            c->bufferB.Free();
        }
        table[n++] = MoverChannel{c->bufferA.start, c->CurrentSamples(), c->activeMeter, c->identity.byteOffset, 0};
        capacity = c->bufferA.capacity;
    }
    channelTable = table;
    tableCount = count;
    meterScratch = scratch;
    n = 0;
    for (AudioChannel* c = First(); c != nullptr; c = Next(c)) c->moverRow = &table[n++];
    PlanMoverBlocks();
    bufferCapacity = capacity;
    SelectKernels();
    return XSTATUS_SUCCESS;
}

void ChannelGroup::SetMeterSampleRate(u32 rate) {
    for (AudioChannel* c = First(); c != nullptr; c = Next(c)) {
        if (c->ownedMeter != nullptr) c->ownedMeter->SetSampleRate(rate);
    }
}
