// The channels of one isochronous stream, or of one of the engine's two
// virtual channel lists, with the stream's sample layout and the four
// operations that move their samples:
//   - the capture mover takes the samples of one IN packet apart into the
//     channels' buffer A;
//   - the playback mover builds one OUT packet from the channels' current
//     buffers;
//   - the playback mixer fills the channels' buffer A from the clients
//     (ASIO client channels, kernel-streaming stream clients);
//   - the capture distributor hands the channels' current buffers to the
//     clients.
// The format decision is taken once, when the stream is created
// (SelectMovers); each call of an operation handles every channel of the
// group for a whole packet or period.
//
// Positions count 32-bit words of the channel buffers (a 64-bit DSD frame
// takes two). The buffers hold one processing period; the stream and pump
// code sets the positions back to 0 at the start of every period. An
// operation never goes past the buffers' capacity: frames that would not fit
// are left out and do not advance the position.
//
// With the buffers, AllocateSampleBuffers also makes a table of the group's
// channels in list order, which the movers index instead of following the
// list from channel to channel: per channel its buffer A, its current
// buffer, its armed meter and its slot's byte offset, and where the
// following channels' slots lie side by side in the frame, the width of that
// block, so a mover takes no per-channel decision while it moves a packet.
// A channel keeps its row's current buffer and meter up to date whenever it
// changes them (plug-in registration, arming and disarming the meter), so a
// mover reads them without a visit to the channel. The table reflects the channels' byte offsets and
// the layout's subslot size at the allocation (SelectMovers refreshes the
// blocks). Adding or removing a channel drops the table and the capacity, so
// no operation runs on a changed group before the next allocation.
//
// The operations run at DISPATCH_LEVEL inside the processing pump with the
// driver-wide spin lock held; they take no lock and allocate nothing.
#pragma once

#include <intrusive_list.h>

#include "audio_channel.h"
#include "streaming_base.h"

// Copied from stream creation.
struct StreamLayout {
    u32 interfaceNumber;        // the stream format's alternate setting
    u32 secondInterfaceNumber;  // the channel format's; kept for the stream's users
    u32 frameSize;              // bytes: channels times subslot size
    u32 sampleFormatCode;
    u32 subslotSize;            // bytes per sample slot
    u32 bitResolution;
    u32 silenceWord;            // kDsdSilenceWord in DSD mode, else 0
};
static_assert(sizeof(StreamLayout) == 28);

// One channel of a group as the movers see it.
// 32 bytes: two rows per cache line.
struct MoverChannel {
    u32* samplesA;    // buffer A's start
    u32* current;     // the current buffer's start
    PeakMeter* meter; // the armed meter, or null
    u32 byteOffset;   // of the channel's slot in a frame
    u32 blockWidth;   // a block of this many side-by-side slots starts here (8, or 4 of 64-bit DSD), or 0
};
static_assert(sizeof(MoverChannel) == 32);

using CaptureMover = void (*)(ChannelGroup* group, const u8* packet, u32 frames);
using PlaybackMover = void (*)(ChannelGroup* group, u8* packet, u32 frames);
using GroupStep = void (*)(ChannelGroup* group, u32 frames);

struct ChannelGroup {
    // An empty group with the default operations: capture silence, meter-only
    // playback, the integer mixer and distributor, mask all ones.
    ChannelGroup();
    ~ChannelGroup();
    ChannelGroup(const ChannelGroup&) = delete;
    ChannelGroup& operator=(const ChannelGroup&) = delete;

    // Picks the operations and the sample mask for the stored layout.
    // XSTATUS_INVALID_DEVICE_CONFIG for an unknown sample format code.
    XSTATUS SelectMovers();
    // The mixer and distributor pair for the samples the clients exchange
    // with the channel buffers: float or Q31. Used for the virtual groups,
    // whose movers are never called, and for stream groups whose processing
    // path runs in float.
    void SelectClientOperations(bool floatSamples);
    // Gives every channel a buffer A of the period capacity (frames words)
    // and, for stream channels with twoBuffers, a buffer B that becomes the
    // current buffer. A failed allocation releases that channel's buffers and
    // returns XSTATUS_NO_MEMORY at once (channels done before keep theirs);
    // the group then moves nothing until an allocation succeeds. Also
    // builds the channel table (XSTATUS_NO_MEMORY when it cannot).
    XSTATUS AllocateSampleBuffers(u32 frames, bool twoBuffers);
    // SetSampleRate on every channel's meter (which also resets it).
    void SetMeterSampleRate(u32 rate);

    // A new channel of the engine (zeroed non-paged pool, tag "KnKn") with
    // the identity and name, appended to the group. XSTATUS_NO_MEMORY
    // without pool; a failed SetIdentity destroys the channel and is
    // returned. PASSIVE_LEVEL, while the engine does not stream.
    XSTATUS AddNewChannel(StreamingEngine* engine, bool input, bool isVirtual, const ChannelIdentity& identity,
                          const WCHAR* name);

    // Links a channel at the end of the list / unlinks it (false when it is
    // not in this group). Both stop the operations until the next
    // AllocateSampleBuffers.
    void Append(AudioChannel* channel);
    bool Remove(AudioChannel* channel);
    AudioChannel* First() const { return static_cast<AudioChannel*>(channels.first); }
    AudioChannel* Next(AudioChannel* channel) const { return static_cast<AudioChannel*>(channels.Next(channel)); }
    u32 ChannelCount() const;

    // How many of `frames` frames fit between a position and the capacity.
    u32 FramesThatFit(u64 position, u32 frames, u32 wordsPerFrame) const {
        if (position >= bufferCapacity) return 0;
        const u64 room = (bufferCapacity - position) / wordsPerFrame;
        return frames < room ? frames : static_cast<u32>(room);
    }

    // Takes the frames that fit from the write position (capture movers,
    // playback mixers) or the read position (playback movers, capture
    // distributors) and moves the position past them; `at` is where they
    // start. The position moves before the samples do: nothing reads it
    // meanwhile. 0 when none fit.
    u32 ClaimWrite(u32 frames, u64& at, u32 wordsPerFrame = 1) {
        return Claim(writePosition, frames, at, wordsPerFrame);
    }
    u32 ClaimRead(u32 frames, u64& at, u32 wordsPerFrame = 1) {
        return Claim(readPosition, frames, at, wordsPerFrame);
    }

    // The kernel chosen with the table, while the mover it stands for is
    // still in the slot; else the mover.
    void Capture(const u8* packet, u32 frames) {
        (captureKernelOf == captureMover ? captureKernel : captureMover)(this, packet, frames);
    }
    void Playback(u8* packet, u32 frames) {
        (playbackKernelOf == playbackMover ? playbackKernel : playbackMover)(this, packet, frames);
    }
    void Mix(u32 frames) { playbackMixer(this, frames); }
    void Distribute(u32 frames) { captureDistributor(this, frames); }

    IntrusiveList channels;  // AudioChannel::groupLink, in index order
    u64 writePosition;       // next word of buffer A to write
    u64 readPosition;        // next word of the current buffer to read
    CaptureMover captureMover;
    PlaybackMover playbackMover;
    GroupStep playbackMixer;
    GroupStep captureDistributor;
    u32 sampleMask;          // all ones, or the top bitResolution bits
    StreamLayout layout;
    u32 bufferCapacity;      // words in every channel buffer; 0 until allocated
    MoverChannel* channelTable;  // the channels in list order, with the buffers
    u32 tableCount;
    // Scratch of the meters' pass after a move (the armed meters' pointers
    // and their words' magnitudes), part of the table's allocation and sized
    // to it (MeterScratchBytes), so the pass keeps little on the stack at
    // DISPATCH_LEVEL. Null with the table, and in builds without that pass.
    u8* meterScratch;
    // Buffer A of every channel holds the silence word over the whole
    // capacity since the pump last filled it for a playback group without
    // clients (nothing else writes a playback channel's buffer A); cleared
    // with the table and whenever the group's mixer runs.
    bool silentBufferA;
    // The sum of the channels' clientSources: whether any client takes part
    // in the group's mix or distribution, without walking the channels.
    u32 clientCount;
    bool HasClients() const { return clientCount != 0; }
    // Kernels for the table's shape (a stereo pair, a block of eight that
    // fills the frame) on this processor, each standing for the mover named
    // beside it (null: none). Chosen by SelectKernels whenever the table or
    // the movers change, so a packet costs no decision about the shape.
    CaptureMover captureKernel;
    CaptureMover captureKernelOf;
    PlaybackMover playbackKernel;
    PlaybackMover playbackKernelOf;
    void SelectKernels();

private:
    u32 Claim(u64& position, u32 frames, u64& at, u32 wordsPerFrame) {
        at = position;
        frames = FramesThatFit(at, frames, wordsPerFrame);
        position = at + static_cast<u64>(frames) * wordsPerFrame;
        return frames;
    }
    void SetDefaultOperations();
    XSTATUS SelectOperations();
    void DropChannelTable();
    // Marks the blocks of side-by-side slots in the channel table.
    void PlanMoverBlocks();
};

// Bytes of scratch the movers' meter pass needs for a table of `channels`
// rows, 64-byte aligned (0 in builds without the vector paths).
SIZE_T MeterScratchBytes(u32 channels);

// Capture movers: for each channel, each frame i of the packet is read at
// packet + byte offset + i * frame size and stored in buffer A at write
// position + i; an armed meter is fed the stored words.
void CaptureInt8(ChannelGroup* group, const u8* packet, u32 frames);     // byte << 24
void CaptureInt16(ChannelGroup* group, const u8* packet, u32 frames);    // LE16 << 16
void CaptureInt24(ChannelGroup* group, const u8* packet, u32 frames);    // 3 bytes into bits 8-31
void CaptureInt32(ChannelGroup* group, const u8* packet, u32 frames);    // LE32 AND mask
void CaptureFloatToQ31(ChannelGroup* group, const u8* packet, u32 frames);
void CaptureDsd64(ChannelGroup* group, const u8* packet, u32 frames);    // two words per frame, no meter
void CaptureSilence(ChannelGroup* group, const u8* packet, u32 frames);  // zeros, the meter fed zeros

// Playback movers: for each channel, the word at read position + i of the
// current buffer is fed to an armed meter and written to packet + byte
// offset + i * frame size.
void PlaybackInt8(ChannelGroup* group, u8* packet, u32 frames);
void PlaybackInt16(ChannelGroup* group, u8* packet, u32 frames);
void PlaybackInt24(ChannelGroup* group, u8* packet, u32 frames);
void PlaybackInt32(ChannelGroup* group, u8* packet, u32 frames);
void PlaybackCopy32(ChannelGroup* group, u8* packet, u32 frames);
void PlaybackQ31ToFloat(ChannelGroup* group, u8* packet, u32 frames);
void PlaybackDsd64(ChannelGroup* group, u8* packet, u32 frames);
void PlaybackMeterOnly(ChannelGroup* group, u8* packet, u32 frames);  // the packet keeps its bytes

// Playback mixers: buffer A of every channel gets, per frame, the group's
// silence word plus every started ASIO client channel of the channel and
// every running kernel-streaming client of its sound devices, each addition
// clamped (Q31 range, or -1.0 .. +1.0 for floats). Virtual channels feed
// their armed meter. DSD: the first client channel only, or the DSD idle
// pattern.
void MixPlaybackInt(ChannelGroup* group, u32 frames);
void MixPlaybackFloat(ChannelGroup* group, u32 frames);
void MixPlaybackDsd32(ChannelGroup* group, u32 frames);
void MixPlaybackDsd64(ChannelGroup* group, u32 frames);

// Capture distributors: every started ASIO client channel and every running
// kernel-streaming client of a channel's sound devices receives the
// channel's current words. Virtual channels feed their armed meter. DSD: the
// first client channel only.
void DistributeCaptureInt(ChannelGroup* group, u32 frames);
void DistributeCaptureFloat(ChannelGroup* group, u32 frames);
void DistributeCaptureDsd32(ChannelGroup* group, u32 frames);
void DistributeCaptureDsd64(ChannelGroup* group, u32 frames);
