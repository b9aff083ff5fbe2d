// The isochronous streams of one device: an IsoOutStream sends playback
// packets, an IsoInStream receives capture packets, an IsoFeedbackStream
// reads the explicit feedback endpoint whose values size the OUT packets.
//
// Every stream is a transfer pipe with its own pool of isochronous requests.
// Data-stream requests carry explicit start frames that follow one another
// without gaps; completed requests are taken back strictly in submission
// order and go either back to the bus (before the stream is attached to the
// pump: silence out, counted and discarded in) or onto the pending list the
// processing pump takes its periods from.
//
// Completions, the pump and the start monitor's timer run at DISPATCH_LEVEL
// under the driver-wide spin lock; Open, Stop, Prepare and Release at
// PASSIVE_LEVEL under the driver-wide mutex.
#pragma once

#include <nembra_statistics.h>
#include <usb_pipe.h>

#include "channel_group.h"
#include "streaming_base.h"

enum IsoStreamType : u32 {
    kIsoStreamOut = 1,
    kIsoStreamIn = 2,
    kIsoStreamFeedback = 3,
};

enum IsoRunState : u32 {
    kRunStateRunning = 0,
    kRunStateIdle = 1,
    kRunStateFailed = 3,
};

// A packet descriptor the bus has not filled.
inline constexpr USBD_STATUS kIsoPacketNotFilled = static_cast<USBD_STATUS>(0xFFFFFFFFu);
// The isochronous URB of n packets: header and one descriptor per packet.
inline constexpr u32 IsoUrbBytes(u32 packets) { return 152 + 12 * packets; }
// The most packets the USB stack takes in one isochronous URB.
inline constexpr u32 kMaxIsoPacketsPerRequest = 1024;

// From stream creation.
struct IsoEndpointRecord {
    u8 endpointAddress;
    u8 usageType;        // bmAttributes bits 5..4
    u8 syncType;         // bmAttributes bits 3..2
    u8 reserved;
    u32 interval;        // 125-microsecond units
    u32 bytesPerInterval;
};

// The samples of one processing period: its total and the size of every
// packet (at most 8 packets per millisecond).
struct PeriodRecord {
    u32 totalSamples;
    u32 packetCount;
    u32 packetSamples[8];

    void Clear() {
        totalSamples = 0;
        packetCount = 0;
    }
    void Add(u32 samples) {
        if (packetCount < 8) packetSamples[packetCount++] = samples;
        totalSamples += samples;
    }
};

// The request of a stream: the pump's working position inside it.
class AudioIsoRequest : public UsbIsoRequest {
public:
    u32 packetIndex;  // next packet the pump takes or fills
    // OUT: bytes from the start of the data buffer that may hold something
    // other than zero (at most its size); every byte from here on is zero,
    // as the bus only reads an OUT buffer. A packet of zeros that lies
    // beyond it is not written again.
    u32 dirtyBytes = 0xFFFFFFFFu;
    // OUT: where the zeros end before the next packet start, while the pump
    // fills the request's packets (the start of the run of zero packets
    // just before it).
    u32 zeroRunStart = 0;
};

class AudioIsoRequestPool : public IsoRequestPool {
public:
    UsbIsoRequest* CreateRequest() override;
};

class AudioIsoStream : public UsbTransferPipe {
public:
    AudioIsoStream(bool input, u32 type);
    ~AudioIsoStream() override;

    void ProcessCompletions() override;

    // Allocates the requests for the stored geometry. PASSIVE_LEVEL.
    virtual NTSTATUS Prepare();
    virtual void Release();
    // Finds the endpoint's pipe in the selected configuration and resets it.
    virtual NTSTATUS Open();
    // Submits every request from the first request frame after `frame`.
    virtual NTSTATUS Start(u32 frame);
    // Takes every request back; returns the abort status.
    virtual NTSTATUS Stop();
    virtual bool IsReady();
    virtual bool CheckProgress(u32 periodMs);
    virtual void FillStatistics(StreamStatisticsList* list, ChannelStatisticsLists* channels, bool reset);
    virtual void ResetStatistics(bool all);

    u64 Id() const { return id; }
    bool IsInput() const { return input != 0; }
    bool IsData() const { return type != kIsoStreamFeedback; }
    bool HasRequest() const { return current != nullptr || !pendingList.IsEmpty(); }

    IntrusiveListLink monitorLink;
    IntrusiveListLink engineLink;
    u64 id;
    u32 type;
    StreamingEngine* engine;
    AudioIsoRequestPool pool;
    u32 packetsPerRequest;
    u32 bytesPerSlot;
    IntrusiveList pendingList;  // AudioIsoRequest::link
    AudioIsoRequest* current;
    ChannelGroup group;
    u32 frameSize;
    u32 maxSamplesPerPacket;
    u32 framesPerRequest;
    u8 input;
    u8 highSpeed;
    u8 class20;
    u8 attached;
    u8 alignmentArmed;
    u8 open;
    u8 started;
    u32 runState;
    u32 nextStartFrame;
    u32 lastCompletedFrame;
    u32 targetFrame;
    u32 completionsSinceCheck;
    u32 goodCompletions;
    u32 goodThreshold;
    u32 errorCount;
    u32 errorLimit;
    u32 stallTime;
    u32 stallLimit;
    IsoEndpointRecord endpoint;
    u32 msPerRequest;
    u32 requestCount;
    StreamStatisticsEntry stats;
    i32 fewestSamples;
    i32 mostSamples;
    i32 lastSamples;
    u8 samplesValid;

protected:
    virtual void OnStart() {}
    virtual void OnStop() {}
    virtual void SubmitInitialRequest(AudioIsoRequest* request) = 0;
    virtual void OnRequestComplete(AudioIsoRequest* request) = 0;

    // Start frame := next start frame, which advances by a request span;
    // then the URB goes to the bus. A refused request returns to its pool.
    void SubmitExplicit(AudioIsoRequest* request);
    // Empty descriptors over the request's packet slots, for the bus to fill.
    void ResetDescriptors(AudioIsoRequest* request);
    void CountPacketSamples(u32 samples);
    // Appends to the pending list and runs the pump.
    void HandToPump(AudioIsoRequest* request);
    // Back to the pool, with the request's working position cleared.
    static void ReturnRequest(AudioIsoRequest* request);
    static USBD_ISO_PACKET_DESCRIPTOR* Descriptors(AudioIsoRequest* request) {
        return request->urb->UrbIsochronousTransfer.IsoPacket;
    }
};

class IsoOutStream : public AudioIsoStream {
public:
    IsoOutStream() : AudioIsoStream(false, kIsoStreamOut) {}

    // Puts one processing period into the current request; the OUT side
    // first skips the frames the IN side lost.
    void PutPackets(const PeriodRecord& period, u32 lateFrames);
    // Silence packets sized by the engine's packet arithmetic.
    void FillSilencePackets(AudioIsoRequest* request);

protected:
    void SubmitInitialRequest(AudioIsoRequest* request) override;
    void OnRequestComplete(AudioIsoRequest* request) override;

private:
    void FinishRequest(AudioIsoRequest* request);
};

class IsoInStream : public AudioIsoStream {
public:
    IsoInStream() : AudioIsoStream(true, kIsoStreamIn) {}

    bool IsReady() override;
    void FillStatistics(StreamStatisticsList* list, ChannelStatisticsLists* channels, bool reset) override;

    // Takes `packets` packets from the pending requests into the channel
    // buffers; `lateFrames` gets the frames of a request found late.
    void TakePackets(u32 packets, PeriodRecord* period, u32* lateFrames);
    // Counts one capture packet and runs the receive detector; the samples
    // it holds (clamped to the maximum).
    u32 AccountPacket(u32 length);
    void SubmitFreeRequests();

    u32 receiveState;  // 0 off, 1 waiting for data, 2 receiving
    u32 nonEmptyRun;
    u32 emptyRun;
    u32 runLimit;

protected:
    void OnStart() override;
    void OnStop() override;
    void SubmitInitialRequest(AudioIsoRequest* request) override;
    void OnRequestComplete(AudioIsoRequest* request) override;
};

class IsoFeedbackStream : public AudioIsoStream {
public:
    IsoFeedbackStream() : AudioIsoStream(true, kIsoStreamFeedback) {}

    // One feedback packet into the engine's samples per packet.
    void DecodeFeedback(const u8* data, u32 length);

protected:
    void SubmitInitialRequest(AudioIsoRequest* request) override;
    void OnRequestComplete(AudioIsoRequest* request) override;
};

// Signed distance from b to a on the 32-bit frame counter, so that
// comparisons keep working across its wrap.
inline i32 FrameDelta(u32 a, u32 b) { return static_cast<i32>(a - b); }
