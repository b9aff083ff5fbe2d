// One mono channel the driver streams: a hardware channel of the IN or OUT
// stream or a virtual channel that exists only inside the driver.
//
// A channel owns its identity, its name, its sample buffers, its peak meter
// and its links to the clients that read or write it. Buffer A is what the
// capture mover (capture) or the playback mixer (playback) fills; buffer B is
// the plug-in's output and exists only for stream channels while a plug-in
// instance is bound; the current buffer is the one the capture distributor
// and the playback mover read: buffer B with a plug-in, else buffer A.
//
// Every buffer holds one 32-bit word per frame of one processing period
// (two for 64-bit DSD): a Q31 value, float bits on a float path, or the raw
// container word for DSD and IEC 61937.
//
// Channels are built and destroyed at PASSIVE_LEVEL while the engine does not
// stream; the pump reads them under the driver-wide spin lock, under which
// the active meter and the client links also change. The movers read the
// current buffer and the active meter from their group's channel table, not
// from the channel: both change only through the channel's own functions,
// which keep the channel's row of that table up to date.
#pragma once

#include <af_containers.h>
#include <intrusive_list.h>
#include <nembra_statistics.h>
#include <pool_buffers.h>

#include "peak_meter.h"
#include "plugin_channel_table.h"
#include "streaming_base.h"

// Passed in by the creators of channels (stream creation, virtual channel
// configuration).
struct ChannelIdentity {
    u32 index;             // 0-based within its stream or virtual list
    u32 byteOffset;        // of this channel's sample inside one frame of the stream
    u32 bitResolution;
    u32 sampleFormatCode;
    u8 exposed;            // offered to clients in the channel directory
    u8 hidden;             // hidden from client channel lists
};

// One block of 32-bit sample words. The start is 16-byte aligned and the
// capacity a multiple of four words, so the plug-in can work in vectors.
struct SampleBuffer {
    // The pool type of a buffer that holds no memory.
    static constexpr POOL_TYPE kNoPool = static_cast<POOL_TYPE>(7);

    u32* start;
    void* allocation;
    u32 allocationBytes;
    POOL_TYPE poolType;
    u32 capacity;  // words

    void Clear() {
        start = nullptr;
        allocation = nullptr;
        allocationBytes = 0;
        poolType = kNoPool;
        capacity = 0;
    }
    bool IsEmpty() const { return start == nullptr; }
    // Room for `frames` words: (frames + 6) words of zeroed non-paged pool
    // (tag "SMPB"), start aligned up to 16 bytes, capacity frames + 3 with
    // its two low bits cleared. Frees what it held first; false (and empty)
    // when the pool is exhausted.
    bool Allocate(u32 frames);
    void Free();
};

struct MoverChannel;

// A sound device that offers this channel, and the channel's index there.
struct SoundDeviceBinding {
    SoundDevice* soundDevice;
    u32 channelIndex;
};

class AudioChannel {
public:
    // The caller allocates the object (zeroed non-paged pool, tag "KnKn").
    // Empty values and a fresh object id: exposed, not hidden, no name, no
    // buffers, no meter.
    AudioChannel(StreamingEngine* engine, bool input, bool isVirtual);
    AudioChannel(const AudioChannel&) = delete;
    AudioChannel& operator=(const AudioChannel&) = delete;

    // Copies the identity and names the channel: a copy of the given name,
    // or "IN n" / "OUT n" (n = index + 1) without one or with an empty one.
    // XSTATUS_NO_MEMORY when the name cannot be allocated.
    XSTATUS SetIdentity(const ChannelIdentity& identity, const WCHAR* name);
    // Appends the channel's record to its list (by input and virtual flag);
    // a full list takes nothing.
    void GetStatistics(ChannelStatisticsLists* lists) const;
    // Enters the channel's buffers in the plug-in's lists. A channel that a
    // full list leaves out keeps buffer A as its current buffer, so its
    // samples pass the plug-in by instead of being lost.
    void RegisterProcessingBuffers(PluginChannelTable* table);
    // Releases everything the channel owns and frees the object.
    void Destroy();

    // The buffer the capture distributor and the playback mover read.
    u32* CurrentSamples() const { return current->start; }
    const SampleBuffer* CurrentBuffer() const { return current; }
    // The meter the movers and mixers feed: ownedMeter while metering is
    // enabled, else null.
    PeakMeter* ActiveMeter() const { return activeMeter; }
    // Arms (ownedMeter) or disarms (null) the meter, for the movers too.
    // Under the driver-wide spin lock while the engine may stream.
    void SetActiveMeter(PeakMeter* meter);
    // A client source came (+1) or went (-1); the group's sum follows.
    void AddClientSources(i32 delta);
    u32* SamplesA() const { return bufferA.start; }
    bool IsInput() const { return input != 0; }
    bool IsVirtual() const { return isVirtual != 0; }
    const WCHAR* Name() const { return name.IsEmpty() ? u"" : name.buffer; }

    u64 id;
    u8 input;
    StreamingEngine* engine;
    IntrusiveListLink groupLink;  // in its ChannelGroup's channel list
    ChannelIdentity identity;
    PoolWideString name;           // tag "KnSB"
    u32 asioChannelCount;          // client channels activated on this channel
    u32 ksUserCount;               // kept by the sound devices
    SampleBuffer bufferA;
    SampleBuffer bufferB;
    DynamicArray<SoundDeviceBinding> soundDeviceBindings;  // growth 16, non-paged
    ChannelDirectoryEntry* directoryEntry;  // holds the started client channels
    // The group whose list holds the channel (null while in none), and the
    // clients taking part in its mix or distribution: 1 while its directory
    // entry has started client channels, plus one for each binding of a
    // sound device with running kernel-streaming clients. The group keeps
    // the sum of its channels' counts. Driver-wide spin lock.
    ChannelGroup* group;
    u32 clientSources;
    u8 isVirtual;
    u8 claimedByKs;                // a kernel-streaming stream uses the channel
    PeakMeter* ownedMeter;         // created on the first enable, deleted with the channel
    IntrusiveListLink selectionLink;  // temporary lists of channels picked by a request

private:
    ~AudioChannel();
    // Makes `buffer` (&bufferA or &bufferB) the current buffer.
    void UseBuffer(SampleBuffer* buffer);
    // Clears A and B and makes A current (both empty).
    void ReleaseBuffers();

    SampleBuffer* current;         // &bufferA or &bufferB
    PeakMeter* activeMeter;
    // This channel's row of its group's channel table, which holds copies of
    // the current buffer's start and the active meter; null without a table.
    MoverChannel* moverRow;

    friend struct ChannelGroup;
};
