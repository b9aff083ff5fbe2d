// A simulated USB device driven by its profile.
//
// The model answers the standard requests from its descriptors, keeps its
// configuration and alternate settings, and moves data on its endpoints:
// - isochronous IN: packets sized by the device's own sample clock (which may
//   drift from the bus clock by a number of ppm, changeable while it runs),
//   filled with a running sample-frame counter unless a test supplies the
//   samples; empty for a start-up time after SET_INTERFACE; scripted packets
//   (empty runs, wrong lengths, oversized, errors, missed) before the clock;
// - isochronous OUT: a sink that counts packets, bytes and sample frames and
//   keeps the device's FIFO level against its own clock;
// - explicit feedback IN: the device's rate in 10.14 (3 bytes) or 16.16
//   (4 bytes) samples per (micro)frame;
// - bulk and interrupt: data a test queues (IN) or reads back (OUT);
// - loopback (on request): the IN stream carries what the device plays of
//   its OUT stream, channel for channel, at its own clock;
// - output loopbacks (a mixer interface's): the last channels of the IN
//   stream carry what its outputs play, after their volume and mute, and
//   the other IN channels are silence.
// Every request and transfer goes into a log; faults are injected per request
// or endpoint. Class and vendor requests go to handlers registered with
// AddRequestHandler (the audio function's class requests join there).
// With behaviour.dfu the device is also a DFU 1.1 peer (simdevices/dfu.h):
// its DFU requests come first, and a bus reset may switch its descriptors
// between run mode and DFU mode.
//
// Thread model: the host controller calls the usbsim::Function methods from
// its frame DPC; tests call the rest from their thread. One recursive mutex
// guards the model; handlers run under it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "simdevices/descriptors.h"
#include "simdevices/profile.h"
#include "usbsim/function.h"
#include "usbsim/request_log.h"

namespace simdev {

class DfuFunction;

using usbsim::Handshake;
using usbsim::SetupPacket;
using usbsim::TransferResult;

struct LogEntry {
    enum class Kind { Control, BulkOrInterrupt, Isochronous };
    Kind kind = Kind::Control;
    SetupPacket setup;            // control
    std::uint8_t endpoint = 0;    // bulk, interrupt, isochronous
    Bytes data;                   // IN: bytes answered; OUT: bytes received
    Handshake result = Handshake::Ack;
    USBD_STATUS error = USBD_STATUS_SUCCESS;
    std::uint64_t frame = 0;      // isochronous
    unsigned microframe = 0;      // isochronous, high speed
    std::uint32_t sampleFrames = 0;  // isochronous data: sample frames in the packet
};

// Which control requests a fault or handler applies to; unset fields match all.
struct RequestMatch {
    std::optional<std::uint8_t> bmRequestType;
    std::optional<std::uint8_t> bRequest;
    std::optional<std::uint16_t> wValue;
    std::optional<std::uint16_t> wIndex;
    bool Matches(const SetupPacket& s) const;
};

// What one isochronous endpoint saw. Data endpoints count sample frames;
// a feedback endpoint counts its packets and the values it sent.
struct IsoStatistics {
    // Where the endpoint last was selected: its interface and alternate
    // setting, and the stream format the alternate setting declares
    // (0 where its class-specific descriptors do not say).
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t channels = 0;
    std::uint8_t subslotBytes = 0;
    std::uint8_t bitResolution = 0;
    std::uint32_t sampleRate = 0;     // data endpoints: the rate of the last packet

    std::uint64_t packets = 0;        // packets moved (answered with data or empty)
    std::uint64_t emptyPackets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t sampleFrames = 0;
    std::uint64_t wrongLengthPackets = 0;  // bytes not a whole number of sample frames
    std::uint64_t errorPackets = 0;   // answered with an error or a stall (the host's packet status)
    std::uint64_t notAccessed = 0;    // not answered at all (USBD_STATUS_ISO_NOT_ACCESSED_BY_HW)
    // Packet intervals of this endpoint skipped between two packets the host
    // scheduled (a request it dropped or submitted late).
    std::uint64_t gapIntervals = 0;
    std::uint32_t lastPacketLength = 0;
    std::uint32_t minFramesPerPacket = 0xFFFFFFFF;
    std::uint32_t maxFramesPerPacket = 0;
    std::map<std::uint32_t, std::uint64_t> sizeHistogram;  // packet bytes -> packets
    // Feedback endpoint: values sent -> packets, keyed by FeedbackKey(packet
    // length, raw value read little-endian from up to 4 bytes); at most
    // kMaxFeedbackValues distinct keys, the rest are counted in
    // otherFeedbackValues.
    static constexpr std::size_t kMaxFeedbackValues = 64;
    static constexpr std::uint64_t FeedbackKey(std::uint32_t bytes, std::uint32_t raw) {
        return std::uint64_t{bytes} << 32 | raw;
    }
    std::map<std::uint64_t, std::uint64_t> feedbackValues;
    std::uint64_t otherFeedbackValues = 0;
    // OUT data: the device's FIFO, filled by the host's packets and drained
    // by the device's own sample clock from the first packet with samples
    // on: level = sample frames received - sample frames played, after each
    // packet. Negative: the device ran dry. Restarted by SET_INTERFACE.
    bool fifoRunning = false;
    std::int64_t fifoLevel = 0;
    std::int64_t fifoMin = 0;
    std::int64_t fifoMax = 0;
};

// One packet the host sends or takes on an isochronous IN data endpoint
// instead of what the device clock gives (DeviceModel::ScriptInPackets).
struct InPacket {
    enum class Kind {
        Clock,        // as the device clock gives (uses up one entry)
        Empty,        // a zero-length packet
        Bytes,        // exactly n bytes of samples (a length that need not be whole frames)
        Frames,       // n sample frames whatever the clock says (oversized or short)
        Error,        // a bus error with `status` (the packet's status on the host)
        NotAccessed,  // no answer: USBD_STATUS_ISO_NOT_ACCESSED_BY_HW
    };
    Kind kind = Kind::Clock;
    std::uint32_t n = 0;
    USBD_STATUS status = USBD_STATUS_XACT_ERROR;

    static InPacket Clock() { return {Kind::Clock, 0, USBD_STATUS_SUCCESS}; }
    static InPacket Empty() { return {Kind::Empty, 0, USBD_STATUS_SUCCESS}; }
    static InPacket WithBytes(std::uint32_t bytes) { return {Kind::Bytes, bytes, USBD_STATUS_SUCCESS}; }
    static InPacket WithFrames(std::uint32_t frames) { return {Kind::Frames, frames, USBD_STATUS_SUCCESS}; }
    static InPacket Failed(USBD_STATUS status) { return {Kind::Error, 0, status}; }
    static InPacket Missed() { return {Kind::NotAccessed, 0, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW}; }
};

// What the explicit feedback endpoint sends (unless overridden per packet).
enum class FeedbackVariant {
    Correct,      // the device's rate with its drift, in its format
    OutOfWindow,  // half the correct value (outside any sane window)
    WrongLength,  // the correct value in the other format's length (4 bytes for 10.14, 3 for 16.16)
    Empty,        // zero-length packets
    HighBits,     // the correct value with the bits above the format set (0xFF000000 for 16.16, 0xF00000 for 10.14)
};
// "correct", "outOfWindow"... as in the profile; nullopt for another text.
std::optional<FeedbackVariant> FeedbackVariantFromText(const std::string& text);

class DeviceModel : public usbsim::Function {
public:
    explicit DeviceModel(Profile profile);

    // --- usbsim::Function ---
    usbsim::Speed BusSpeed() const override;
    void BusReset() override;
    TransferResult Control(const SetupPacket& setup, std::uint8_t* data) override;
    TransferResult BulkOrInterrupt(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length) override;
    TransferResult Isochronous(std::uint8_t endpointAddress, const usbsim::IsoSlot& slot, std::uint8_t* data,
                               std::uint32_t length) override;

    // --- state ---
    const Profile& GetProfile() const { return profile_; }
    // The bus time now in microseconds (0 while not on a bus).
    std::uint64_t BusTimeUs() const;
    // The firmware-update side (behaviour.dfu), or null. Its state is the
    // model's: read it while no request runs (from the test thread between
    // transfers). In DFU mode the model answers from the DFU-mode descriptors.
    DfuFunction* Dfu() const { return dfu_.get(); }
    std::uint8_t Configuration() const;
    // Alternate setting of an interface of the active configuration, or -1.
    int AlternateSetting(std::uint8_t interfaceNumber) const;
    bool EndpointHalted(std::uint8_t endpointAddress) const;
    // Endpoints of the active configuration's current alternate settings.
    std::optional<EndpointInfo> ActiveEndpoint(std::uint8_t endpointAddress) const;

    // --- log ---
    std::vector<LogEntry> Log() const;
    std::vector<LogEntry> ControlLog() const;
    void ClearLog();
    // With a limit, the log keeps only the latest `keep` control reads
    // (every other entry stays); 0: every one (the default).
    void SetReadLogLimit(std::size_t keep);
    std::size_t ReadLogLimit() const;
    std::uint64_t ReadsNotKept() const;
    void SetIsochronousLogging(bool on);

    // --- data ---
    // Queues one message for a bulk or interrupt IN endpoint (one transfer
    // each) and wakes the port.
    void QueueIn(std::uint8_t endpointAddress, Bytes message);
    std::size_t QueuedIn(std::uint8_t endpointAddress) const;
    // Data received on a bulk or interrupt OUT endpoint, one entry per transfer.
    std::vector<Bytes> TakeOut(std::uint8_t endpointAddress);
    void SetSampleRate(std::uint8_t endpointAddress, std::uint32_t hz);
    std::uint32_t SampleRate(std::uint8_t endpointAddress) const;
    // The device's sample clock runs at bus time x (1 + ppb x 1e-9). A change
    // applies from the bus interval in progress on: the clock does not jump,
    // it runs at the new rate from there, so a test that knows when it
    // changed the drift can still predict every packet.
    void SetClockPpb(std::int64_t ppb);
    std::int64_t ClockPpb() const;
    // Sample frames the device clock has produced at `rate` before bus
    // interval `intervalIndex` (IsoSlot::intervalIndex units: microframes at
    // high speed, frames at full speed), counted from bus interval 0. An IN
    // packet covering intervals [a, b) holds DeviceSamples(b) - DeviceSamples(a)
    // sample frames.
    std::uint64_t DeviceSamples(std::uint32_t rate, std::uint64_t intervalIndex) const;
    // IN data packets are empty for this long after an alternate setting
    // with endpoints is selected (from the bus interval of SET_INTERFACE);
    // < 0: the device never sends data. Starts as behaviour.startupEmptyMs.
    void SetStartupEmpty(std::int64_t ms);
    // Packets of an IN data endpoint taken from this script, one entry per
    // packet in bus order, before the clock decides (appended to what is
    // left). Runs of empty packets, wrong lengths, oversized packets, errors
    // and missed packets. A packet longer than the host's buffer or the
    // endpoint's wMaxPacketSize is babble: USBD_STATUS_BABBLE_DETECTED.
    void ScriptInPackets(std::uint8_t endpointAddress, std::vector<InPacket> packets);
    // Packets received on an isochronous OUT data endpoint, in bus order,
    // while isochronous logging is on (SetIsochronousLogging).
    std::vector<LogEntry> OutPackets(std::uint8_t endpointAddress) const;
    // Samples of an IN endpoint: fn(first sample frame, frames, bytes per frame, out).
    using SampleSource = std::function<void(std::uint64_t, std::uint32_t, std::uint32_t, std::uint8_t*)>;
    void SetSampleSource(std::uint8_t endpointAddress, SampleSource source);
    IsoStatistics Statistics(std::uint8_t endpointAddress) const;
    // Loopback: each isochronous IN data endpoint carries what the device
    // plays of its OUT partner (the n-th OUT data endpoint of the current
    // alternate settings for the n-th IN one, both in interface order).
    // The device starts playing 1 ms of samples (rounded up; one packet of
    // an OUT interval longer than that) after the first packet with samples
    // after SET_INTERFACE, then plays the frames one after the other at its
    // clock; a packet that finds the FIFO run dry starts it over the same
    // way (silence in between). The IN frame at device sample t carries the
    // frame played at t - latencyFrames. OUT channel c goes to IN channel c
    // (channels beyond either count: silence), each sample left-aligned in
    // 32 bits, then cut to the IN subslot and bit resolution. Where nothing
    // was played (before the stream, after it stopped) the IN frame is
    // silence. Takes the place of the frame counter and of a SampleSource
    // while on; scripted IN packets still come first. The device keeps what
    // it played for kMaxLoopbackLatencyFrames + 1 s at most. Starts as
    // behaviour.loopback and behaviour.loopbackLatencyFrames.
    void SetLoopback(bool on, std::uint32_t latencyFrames = 0);
    bool Loopback() const;
    // Output loopbacks, as a mixer interface has them: the last `count` IN
    // channels of each isochronous IN data endpoint carry what the device
    // plays of the first `count` channels of its OUT partner (the device's
    // outputs 1 to count, timed as the loopback above, latency included),
    // each sample scaled by OutputGain(output) and saturated; the IN
    // stream's other channels are silence. Loopback and a SampleSource take
    // its place; SetRunningCounter(true) brings back the frame counter in
    // every channel. Starts as behaviour.outputLoopbacks (0: off).
    void SetOutputLoopbacks(std::uint32_t count);
    std::uint32_t OutputLoopbacks() const;
    // The level of an output (1-based) as a factor of full scale (0: silent).
    // Without one every output plays at full level. The function is called
    // with the model's lock held.
    using OutputGain = std::function<double(unsigned output)>;
    void SetOutputGain(OutputGain gain);
    // The running frame counter in every IN channel although the device has
    // output loopbacks (a test that counts frames); off by default.
    void SetRunningCounter(bool on);
    // The feedback value the device sends (in its format) and its byte count.
    std::uint32_t FeedbackValue(std::uint8_t feedbackEndpoint) const;
    std::uint32_t FeedbackBytes() const;
    void SetFeedbackOverride(std::uint8_t feedbackEndpoint, std::optional<Bytes> packet);
    // Starts as behaviour.feedbackVariant.
    void SetFeedbackVariant(FeedbackVariant variant);
    // The feedback packet the device sends now (variant applied, no override).
    Bytes FeedbackPacket(std::uint8_t feedbackEndpoint) const;

    // --- faults ---
    void StallRequest(RequestMatch match, int count = -1);   // -1: every time
    void IgnoreRequest(RequestMatch match, int count = -1);  // never answered (NAK)
    void StallEndpoint(std::uint8_t endpointAddress);        // halted until CLEAR_FEATURE(ENDPOINT_HALT)
    // Appends `count` failing transfers (with `status`) to the endpoint's
    // script; PassTransfers appends transfers that behave normally. A NAKed
    // attempt does not use up a passing entry.
    void FailTransfers(std::uint8_t endpointAddress, std::uint32_t count,
                       USBD_STATUS status = USBD_STATUS_XACT_ERROR);
    void PassTransfers(std::uint8_t endpointAddress, std::uint32_t count);
    // Answers to GET_DESCRIPTOR(type, index) in order; the last one repeats.
    void ScriptDescriptor(std::uint8_t type, std::uint8_t index, std::vector<Bytes> answers);
    // Leaves the bus now (the port sees it at the end of the frame); comes
    // back as a new device after reconnectAfterMs unless negative.
    void Disconnect(std::int64_t reconnectAfterMs = -1);
    void ClearFaults();

    // --- class and vendor requests (extension point) ---
    // A handler answers a request it knows (nullopt: not mine). Handlers are
    // asked in registration order; a request nobody answers is stalled.
    using RequestHandler = std::function<std::optional<TransferResult>(DeviceModel&, const SetupPacket&, std::uint8_t*)>;
    void AddRequestHandler(RequestHandler handler);
    // A scripted answer for matching class or vendor requests: IN requests
    // get `answer` (shorter than wLength is a short answer), OUT requests are
    // accepted (their data is in the log).
    void AnswerRequest(RequestMatch match, Bytes answer);
    // Copies up to wLength bytes of an answer into an IN data stage.
    static TransferResult Reply(const Bytes& bytes, const SetupPacket& setup, std::uint8_t* data);

protected:
    virtual std::optional<TransferResult> HandleClassOrVendor(const SetupPacket& setup, std::uint8_t* data);

private:
    struct Fault {
        RequestMatch match;
        int remaining;
        bool stall;  // else ignore
    };
    struct EndpointState {
        bool halted = false;
        std::deque<Bytes> in;
        std::vector<Bytes> out;
        std::deque<std::optional<USBD_STATUS>> script;  // failing (status) or passing (nullopt) transfers
        std::uint32_t sampleRate = 0;
        IsoStatistics stats;
        SampleSource source;
        std::optional<Bytes> feedbackOverride;
        std::deque<InPacket> inScript;
        std::optional<std::uint64_t> lastInterval;  // interval of the last packet (gap count)
        std::uint64_t fifoStart = 0;                // interval the FIFO started draining at
        std::uint64_t fifoReceived = 0;
        // OUT data with loopback on: the frames played from device sample
        // playedFrom on, `playedChannels` left-aligned words each; the next
        // frame received plays at playNext, or at once when the FIFO has
        // run dry by then.
        bool playAnchored = false;
        std::uint64_t playNext = 0;
        std::uint64_t playedFrom = 0;
        std::uint32_t playedChannels = 0;
        std::deque<std::uint32_t> played;
    };
    // Channels, subslot bytes and bit resolution an alternate setting's
    // class-specific descriptors declare (0 where they do not say).
    struct StreamFormat {
        std::uint8_t channels = 0;
        std::uint8_t subslot = 0;
        std::uint8_t bits = 0;
    };
    // A piece of the device clock: from bus interval `from` on it runs at
    // 1 + ppb x 1e-9; `base` is its device time at `from` (intervals x 1e9).
    struct ClockSegment {
        std::uint64_t from = 0;
        unsigned __int128 base = 0;
        std::int64_t ppb = 0;
    };

    TransferResult Standard(const SetupPacket& s, std::uint8_t* data);
    TransferResult GetDescriptor(const SetupPacket& s, std::uint8_t* data);
    static TransferResult Answer(const Bytes& bytes, const SetupPacket& s, std::uint8_t* data) {
        return Reply(bytes, s, data);
    }
    const ConfigurationModel* Active() const;
    const AltSetting* ActiveAlt(std::uint8_t interfaceNumber) const;
    const AltSetting* AltOfEndpoint(std::uint8_t endpointAddress) const;
    void ResetEndpoints(const AltSetting* alt);
    std::uint32_t DefaultRate(const AltSetting& alt) const;
    std::uint32_t BytesPerSampleFrame(const AltSetting& alt) const;
    bool Uac2(const AltSetting& alt) const;
    std::uint64_t SamplesBefore(std::uint64_t packetIndex, std::uint32_t rate, std::uint32_t packetsPerSecond) const;
    unsigned __int128 DeviceTime(std::uint64_t intervalIndex) const;
    std::uint32_t IntervalsPerSecond() const;
    void Record(LogEntry entry);
    TransferResult IsoInData(EndpointState& st, const AltSetting& alt, const EndpointInfo& e,
                             const usbsim::IsoSlot& slot, std::uint8_t* data, std::uint32_t length,
                             std::uint32_t* frames);
    void CountGap(EndpointState& st, const EndpointInfo& e, std::uint64_t intervalIndex);
    StreamFormat FormatOf(const AltSetting& alt) const;
    std::optional<std::uint8_t> LoopbackPartner(std::uint8_t inAddress) const;
    void KeepPlayed(EndpointState& st, const AltSetting& alt, const EndpointInfo& e, std::uint64_t intervalIndex,
                    const std::uint8_t* data, std::uint32_t frames);
    // `outputs` > 0: the output loopbacks (the last `outputs` IN channels),
    // else channel for channel.
    void FillFromLoopback(EndpointState& out, const AltSetting& inAlt, std::uint64_t first, std::uint32_t frames,
                          std::uint8_t* data, std::uint32_t outputs = 0);

    mutable std::recursive_mutex mutex_;
    Profile profile_;
    std::vector<ConfigurationModel> models_;
    int activeConfiguration_ = -1;  // index into models_
    std::map<std::uint8_t, std::uint8_t> alternates_;
    std::map<std::uint8_t, EndpointState> endpoints_;
    std::vector<LogEntry> log_;
    usbsim::RollingCount readRolls_;
    bool logIso_ = false;
    std::vector<Fault> faults_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::deque<Bytes>> scripted_;
    std::vector<RequestHandler> handlers_;
    std::optional<std::uint16_t> pendingProductId_;
    std::vector<ClockSegment> clock_;
    std::int64_t startupEmptyMs_ = 0;
    std::map<std::uint8_t, std::uint64_t> altSelectedAt_;  // interface -> bus interval of SET_INTERFACE
    FeedbackVariant feedbackVariant_ = FeedbackVariant::Correct;
    bool loopback_ = false;
    std::uint32_t loopbackLatency_ = 0;  // sample frames
    std::uint32_t outputLoopbacks_ = 0;
    OutputGain outputGain_;
    bool runningCounter_ = false;
    std::shared_ptr<DfuFunction> dfu_;
};

}  // namespace simdev
