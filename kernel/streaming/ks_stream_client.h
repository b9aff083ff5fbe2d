// An open kernel-streaming audio stream, as far as the channels' mixers and
// distributors use it: the exchange of single samples with the pin's stream
// buffers.
//
// While it runs, the client sits in its sound device's running list. The
// mixers (render) and distributors (capture) call it once per device channel
// and frame, in frame order: the client borrows one stream buffer at a time
// from the kernel-streaming driver (KsCallbackInterface::GetBuffer), reads or
// writes each channel's sample at the stream channel its channel map names,
// counts the device channels of the current frame down and moves to the next
// frame when they are done, and hands a consumed buffer back
// (KsCallbackInterface::ReleaseBuffer) with its whole size used. When no
// buffer comes, the client skips: capture drops samples and render plays
// silence until the pump ends the skip.
//
// The sample path runs at DISPATCH_LEVEL in the processing pump, which
// serialises it; it takes no lock and allocates nothing.
#pragma once

#include <intrusive_list.h>
#include <ks_host_interface.h>

#include "streaming_base.h"

// Accessors of one pin format: a sample stored at or read from an address of
// the stream buffer. Stream buffers carry no alignment.
using KsQ31Writer = void (*)(u8* address, i32 sample);
using KsFloatWriter = void (*)(u8* address, float sample);
using KsQ31Reader = i32 (*)(const u8* address);
using KsFloatReader = float (*)(const u8* address);

// The skip interval after a failed borrow, in milliseconds, unless the
// device configures another.
inline constexpr u32 kDefaultNoKsBufferSkipInterval = 30;

class KsStreamClient {
public:
    // A new object id, the arguments, the do-nothing accessors and a channel
    // map without entries.
    KsStreamClient(StreamingEngine* owner, bool isInput, KsCallbackInterface* ksCallback, KsPin* ksPin);
    KsStreamClient(const KsStreamClient&) = delete;
    KsStreamClient& operator=(const KsStreamClient&) = delete;

    // Prepares the sample exchange for a pin format and a channel map: picks
    // the accessors and the sample size of the format, copies the map and
    // starts at the first device channel of a frame with no skip.
    //   pin formats 1, 2: 4-byte samples; 3: packed 3-byte; 4: 2-byte;
    //   5, 6 (compressed): 2-byte, Q31 accessors only, 2 stream channels only.
    // STATUS_UNSUCCESSFUL for any other format; XSTATUS_INVALID_PARAMETER for
    // a map the exchange cannot follow safely: no device or stream channel,
    // more device or stream channels than the map holds, or an entry naming a
    // stream channel the format does not have. Nothing changes on a failure.
    NTSTATUS PrepareSampleExchange(u32 pinFormatCode, const KsChannelMap& map);

    // Capture: stores the sample of device channel c with the accessor.
    void WriteSample(u32 c, i32 sample, KsQ31Writer writer);
    void WriteSample(u32 c, float sample, KsFloatWriter writer);
    // Render: the sample of device channel c through the accessor; 0 while
    // skipping, without a buffer, or for a channel the map leaves out.
    i32 ReadSample(u32 c, KsQ31Reader reader);
    float ReadSample(u32 c, KsFloatReader reader);

    bool HoldsBuffer() const { return buffer != nullptr; }
    // Lets the sound device go: its reservation is undone.
    void ReleaseSoundDevice();

    u64 id;
    u8 input;
    StreamingEngine* engine;
    IntrusiveListLink soundDeviceLink;  // in the sound device's running list
    IntrusiveListLink hostLink;         // in the host interface's stream list
    SoundDevice* soundDevice;
    KsCallbackInterface* callback;
    KsPin* pin;
    KsQ31Writer q31Write;
    KsFloatWriter floatWrite;
    KsQ31Reader q31Read;
    KsFloatReader floatRead;
    u32 filterFormatType;
    u32 pinFormatCode;
    KsChannelMap channelMap;
    u32 sampleSize;        // bytes per sample in the stream buffer
    u32 frameSize;         // stream channels times sample size
    u32 channelCountdown;  // accessor calls left in the current frame
    KsStreamBuffer* buffer;  // the borrowed buffer, null when none is held
    u8* position;            // current frame
    u8* end;                 // buffer data + size
    u8 skipping;
    u64 performanceFrequency;
    u64 skipStart;
    u32 skipInterval;          // ms; 0 ends the skip at the next check
    u32 noBufferSkipInterval;  // ms; the skip after a failed borrow
    u32 skippedReads;
    // Durations of the client's GetBuffer and ReleaseBuffer calls, measured
    // while timing statistics are on (`timingUsers`, the driver's count of
    // handles that asked for them; null: never).
    const volatile LONG* timingUsers = nullptr;
    TimingRecord getBufferTime{};
    TimingRecord releaseBufferTime{};

private:
    KsStreamBuffer* BorrowBuffer();
    void ReturnBuffer(KsStreamBuffer* b);
    // True when a buffer is held, borrowing one when none is; a failed
    // borrow starts a skip.
    bool HaveBuffer();
    // Where device channel c's sample lies in the current frame, or null when
    // the map leaves the channel out.
    u8* SampleAddress(u32 c) const;
    // One device channel of the frame is done: the frame advances after the
    // last, and a buffer without room for another whole frame goes back.
    void CountChannel();
};
