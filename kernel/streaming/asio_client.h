// The driver side of one ASIO driver object in user mode.
//
// A StreamingClient belongs to a device handle and runs on one ASIO instance
// and the device the instance was bound to when the client was opened. The
// client activates channels of a device's channel directory (each becomes a
// ClientChannel), registers one user buffer of two halves per channel and a
// 40-byte timing block with three events, and starts. While it runs, the
// processing pump writes captured samples into the input halves and reads
// the output halves, and sets the buffer-ready event each time one buffer of
// input is complete; the user side answers every signal with BUFFER_DONE,
// which gives the driver one more buffer in both directions and runs the
// pump at once.
//
// Exchange counters (client samples; DSD: DSD samples):
//   playbackAvailable  samples of the output halves the pump may still read
//   captureSpace       samples of the input halves the pump may still write
// Both start at one buffer and never exceed the ring (two buffers), so
// neither side can lap the other, whatever the user side sends.
//
// Everything but BufferDone runs at PASSIVE_LEVEL under the driver-wide
// mutex. Starting, stopping, the started lists, the entries' client-channel
// lists, the exchange counters and the statistics are changed under the
// driver-wide spin lock, under which the pump reads them.
#pragma once

#include <intrusive_list.h>
#include <user_objects.h>

#include "asio_instance.h"
#include "client_channel.h"
#include "streaming_base.h"

// The 40-byte block shared with the user side while registered.
struct AsioTimingStats {
    volatile LONG bufferCounter;  // driver: completed input buffers since start
    i32 lostBuffers;              // user side
    u32 timingEnable;             // driver: 1 while someone reads timing statistics
    i32 callbackUs;               // user side
    i32 waitUs[3];                // user side (current, minimum, maximum); driver resets to -1
    i32 requestUs[3];             // user side (current, minimum, maximum); driver resets to -1
};
static_assert(sizeof(AsioTimingStats) == 40);

// A minimum, maximum and current value with a valid flag.
struct ClientFigure {
    i32 minimum;
    i32 maximum;
    i32 current;
    u8 valid;

    void Fold(i32 value) {
        if (valid == 0) {
            minimum = maximum = value;
            valid = 1;
        } else {
            if (value < minimum) minimum = value;
            if (value > maximum) maximum = value;
        }
        current = value;
    }
    void Clear() {
        minimum = maximum = current = 0;
        valid = 0;
    }
    void Write(i32 out[3]) const {
        out[0] = valid != 0 ? minimum : -1;
        out[1] = valid != 0 ? maximum : -1;
        out[2] = valid != 0 ? current : -1;
    }
};

// What a client needs of a USB audio device whose channels it uses.
class AsioClientDevice {
public:
    virtual StreamingEngine* ClientEngine() = 0;
    // The device's current clock rate: frames per second on the bus, not
    // the DSD bit rate user mode sees in DSD mode.
    virtual u32 ClientClockRate() = 0;
    // The audio function is in DSD mode.
    virtual bool ClientDsdMode() = 0;
    // 64 or 32 when the current IN (else OUT) format is DSD in 64- or 32-bit
    // containers, else 1.
    virtual u32 ClientDsdFactor() = 0;
    // The device's count of open ASIO clients.
    virtual void ClientOpened() = 0;
    virtual void ClientClosed() = 0;
    // Switches the device's audio function between PCM and DSD (the
    // device's DSD switch; other processes are told of the change).
    virtual XSTATUS ClientSetDsdMode(bool dsd) = 0;

protected:
    ~AsioClientDevice() = default;
};

// Posts {16, 48, 4, instance index} to every handle of every device: a
// client activated or released a channel.
using AsioChannelBroadcast = void (*)(u32 instanceIndex);

class StreamingClient {
public:
    // A zeroed client (non-paged, tag "KnKn") on `owner` and `bound`; raises
    // the device's count of open clients. Null without memory.
    static StreamingClient* Create(AsioInstance* owner, AsioClientDevice* bound, bool floatSamples,
                                   PKSPIN_LOCK driverSpinLock, AsioChannelBroadcast broadcast);
    // Handle cleanup: back to PCM, the timing block and every channel
    // released, off the instance's list, the device's count lowered, freed.
    void Close();

    // ---- Control requests (PASSIVE_LEVEL, driver mutex) ---------------------
    // `target` is the device named by the request; the caller has found it
    // and checked that an ASIO instance is bound to it.
    XSTATUS ActivateChannel(AsioClientDevice* target, u64 entryId);
    XSTATUS RegisterChannelBuffer(u64 entryId, u32 halfBytes, u32 bits, u64 address, KPROCESSOR_MODE mode);
    // The channel's buffer is unlocked after the client stopped.
    XSTATUS UnregisterChannelBuffer(u64 entryId);
    // The client stops, the channel leaves its entry and is freed.
    XSTATUS ReleaseChannel(u64 entryId);
    void ReleaseAllChannels();
    XSTATUS RegisterStatistics(u64 block, u64 bufferReady, u64 resetRequest, u64 latenciesChanged,
                               KPROCESSOR_MODE mode);
    void UnregisterStatistics();
    XSTATUS Start(u32 size);
    // Stops under the driver-wide spin lock.
    void StopLocked();
    // Driver-wide spin lock held.
    void Stop();
    void SetSuspended(bool suspend, bool resume);
    // Writes the timing-enable word of the block, when one is mapped.
    // Driver-wide spin lock held.
    void WriteTimingEnable(bool enabled);
    void SignalReset() {
        if (resetRequestEvent != nullptr) KeSetEvent(resetRequestEvent, 0, FALSE);
    }

    // ---- The per-buffer signal (device mutex) ----------------------------------
    // Folds the calling thread's priority into the client's figures, gives
    // the pump one more buffer in each direction (or pays back a silence
    // buffer) and runs the pump of the client's device engine, or without a
    // device the pumps of its channels' engines.
    void BufferDone();

    // ---- The pump (driver-wide spin lock held) ---------------------------------
    // Frames the pump may move for this client now: capture space (never
    // past the end of the current input half) and playback data.
    u32 CaptureFrames(u32 dsdFactor) const;
    u32 PlaybackFrames(u32 dsdFactor) const;
    // `frames` were written into the input halves; signals a completed half.
    void CaptureDone(u32 frames, u32 dsdFactor);
    void PlaybackDone(u32 frames, u32 dsdFactor);
    // One buffer of silence: both counters advance by one buffer, the output
    // rings are zeroed, the next BUFFER_DONE consumes it.
    void InsertSilence();

    void FillStatistics(ClientStatisticsRecord* record) const;
    void ResetStatistics();
    // The client's record into the next free client slot of the driver's
    // record (none when all 24 are taken), then, with `reset`, the figures
    // restart (also when no slot was free).
    void GetStatistics(DriverStatistics* answer, bool reset);

    ClientChannel* FirstChannel() const { return static_cast<ClientChannel*>(channels.first); }
    ClientChannel* NextChannel(ClientChannel* c) const { return static_cast<ClientChannel*>(channels.Next(c)); }
    ClientChannel* FindChannel(u64 entryId) const;

    IntrusiveListLink instanceLink;
    IntrusiveListLink startedLink;
    IntrusiveListLink deviceStartedLink;
    IntrusiveList channels;  // ClientChannel::clientLink
    AsioInstance* instance;
    AsioClientDevice* device;  // null once detached from a vanishing device
    u8 floatSamples;
    u8 started;
    u8 suspended;
    u8 dsdMode;
    u32 bufferSize;
    UserBufferLock controlBlock;
    PKEVENT bufferReadyEvent;
    PKEVENT resetRequestEvent;
    PKEVENT latenciesChangedEvent;
    i32 playbackAvailable;
    i32 captureSpace;
    i32 pendingSilence;
    i32 capturePosition;
    ClientStatisticsRecord statistics;
    ClientFigure priority;
    i32 maxPendingSilence;
    i64 counterFrequency;
    i64 signalTime;
    u8 signalTimeValid;
    ClientFigure signalToDone;
    ClientFigure callback;
    ClientFigure wait;
    ClientFigure request;
    u32 bufferDoneCount;
    // Not part of the client's figures: how the client reaches the rest of
    // the driver.
    PKSPIN_LOCK spinLock;
    AsioChannelBroadcast broadcastChannels;
    // The engine whose started list holds the client while it runs.
    StreamingEngine* startedEngine;

    AsioTimingStats* Block() const { return static_cast<AsioTimingStats*>(controlBlock.systemAddress); }

private:
    StreamingClient() = default;
    void DetachChannel(ClientChannel* cc);
    void DestroyChannel(ClientChannel* cc);
    void ReleaseEvents();
    // Runs the pump of every engine the client has a channel on; driver-wide
    // spin lock held.
    void PumpChannelEngines();
    i32 RingLimit() const { return static_cast<i32>(bufferSize) * 2; }
};

// Link offsets of the client's lists.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline constexpr i32 AsioClientInstanceLinkOffset() { return static_cast<i32>(offsetof(StreamingClient, instanceLink)); }
inline constexpr i32 AsioClientStartedLinkOffset() { return static_cast<i32>(offsetof(StreamingClient, startedLink)); }
inline constexpr i32 AsioClientDeviceStartedLinkOffset() {
    return static_cast<i32>(offsetof(StreamingClient, deviceStartedLink));
}
#pragma GCC diagnostic pop
