// The simulated USB device: standard requests, endpoints, faults and log.
#include "simdevices/device_model.h"

#include "simdevices/dfu.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace simdev {

namespace {

// Device time is counted in bus intervals scaled by this, so parts per billion of drift stay whole
// numbers.
constexpr std::uint64_t kBillion = 1'000'000'000;

TransferResult AckN(std::uint32_t n) { return TransferResult::Ack(n); }

// 2^(bInterval-1) with bInterval clamped to 1..16: a damaged descriptor
// cannot stop the device's clock.
std::uint32_t IntervalUnits(std::uint8_t bInterval) {
    // For example, bInterval 4 gives 8 intervals, and 0 is treated as 1.
    unsigned b = bInterval < 1 ? 1 : (bInterval > 16 ? 16 : bInterval);
    return 1u << (b - 1);
}

constexpr std::int64_t kMaxPpb = 100'000'000;  // +-100000 ppm, as a profile allows

}  // namespace

// Unknown text gives nullopt; the constructor then falls back to Correct.
std::optional<FeedbackVariant> FeedbackVariantFromText(const std::string& text) {
    if (text == "correct") return FeedbackVariant::Correct;
    if (text == "outOfWindow") return FeedbackVariant::OutOfWindow;
    if (text == "wrongLength") return FeedbackVariant::WrongLength;
    if (text == "empty") return FeedbackVariant::Empty;
    if (text == "highBits") return FeedbackVariant::HighBits;
    return std::nullopt;
}

// A field left unset matches any value, so an empty match catches every request.
bool RequestMatch::Matches(const SetupPacket& s) const {
    return (!bmRequestType || *bmRequestType == s.bmRequestType) && (!bRequest || *bRequest == s.bRequest) &&
           (!wValue || *wValue == s.wValue) && (!wIndex || *wIndex == s.wIndex);
}

// Each configuration block is parsed once into models_, indexed like profile_.configurations. The
// profile's drift is clamped so the clock factor kBillion + ppb stays at least 900,000,000. The
// clock starts with one segment at interval 0 and device time 0. A DFU side exists only when the
// profile describes one.
DeviceModel::DeviceModel(Profile profile) : profile_(std::move(profile)) {
    for (const Bytes& c : profile_.configurations) models_.push_back(ReadConfiguration(c));
    profile_.behaviour.clockPpb = std::clamp<std::int64_t>(profile_.behaviour.clockPpb, -kMaxPpb, kMaxPpb);
    clock_.push_back(ClockSegment{0, 0, profile_.behaviour.clockPpb});
    startupEmptyMs_ = profile_.behaviour.startupEmptyMs;
    feedbackVariant_ = FeedbackVariantFromText(profile_.behaviour.feedbackVariant).value_or(FeedbackVariant::Correct);
    loopback_ = profile_.behaviour.loopback;
    loopbackLatency_ = std::min(profile_.behaviour.loopbackLatencyFrames, kMaxLoopbackLatencyFrames);
    outputLoopbacks_ = std::min(profile_.behaviour.outputLoopbacks, kMaxOutputLoopbacks);
    if (profile_.behaviour.dfu) dfu_ = std::make_shared<DfuFunction>(profile_, *profile_.behaviour.dfu);
}

std::uint64_t DeviceModel::BusTimeUs() const {
    // Any speed but Full counts 125 µs microframes; Full counts 1 ms frames.
    return BusIntervalNow() * (profile_.speed != usbsim::Speed::Full ? 125 : 1000);
}

usbsim::Speed DeviceModel::BusSpeed() const { return profile_.speed; }

// Deconfigures the device, forgets the alternate settings and clears halts. Per-endpoint
// statistics, scripts and rates survive the reset.
void DeviceModel::BusReset() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    activeConfiguration_ = -1;
    alternates_.clear();
    for (auto& [address, state] : endpoints_) state.halted = false;
    // A restart request's new idProduct takes effect here, at re-enumeration. It is written only
    // when the device descriptor reaches bytes 10 and 11.
    if (pendingProductId_ && profile_.device.size() >= 12) {
        profile_.device[10] = static_cast<std::uint8_t>(*pendingProductId_ & 0xFF);
        profile_.device[11] = static_cast<std::uint8_t>(*pendingProductId_ >> 8);
        pendingProductId_.reset();
    }
    // Into or out of DFU mode: the device answers as its other self.
    if (dfu_) {
        // The DFU side decides whether this reset switches modes. When it returns new descriptors,
        // models_ is rebuilt to match them; activeConfiguration_ is already -1, so no old index
        // points into the new list.
        if (auto d = dfu_->OnBusReset(BusTimeUs())) {
            profile_.device = std::move(d->device);
            profile_.configurations = std::move(d->configurations);
            models_.clear();
            for (const Bytes& c : profile_.configurations) models_.push_back(ReadConfiguration(c));
        }
    }
}

// ---------------------------------------------------------------------------
// State

const ConfigurationModel* DeviceModel::Active() const {
    // Callers hold the mutex; the index is valid because every change to models_ also resets
    // activeConfiguration_.
    return activeConfiguration_ < 0 ? nullptr : &models_[static_cast<std::size_t>(activeConfiguration_)];
}

std::uint8_t DeviceModel::Configuration() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const ConfigurationModel* m = Active();
    return m == nullptr ? 0 : m->value;
}

// -1 when the device is unconfigured or has no such interface; 0 for an interface whose alternate
// was never set.
int DeviceModel::AlternateSetting(std::uint8_t interfaceNumber) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const ConfigurationModel* m = Active();
    if (m == nullptr || m->interfaces.find(interfaceNumber) == m->interfaces.end()) return -1;
    auto it = alternates_.find(interfaceNumber);
    return it == alternates_.end() ? 0 : it->second;
}

// Takes no lock itself, so callers hold the mutex. An interface never set runs its alternate 0.
const AltSetting* DeviceModel::ActiveAlt(std::uint8_t interfaceNumber) const {
    const ConfigurationModel* m = Active();
    if (m == nullptr) return nullptr;
    auto it = alternates_.find(interfaceNumber);
    return m->Find(interfaceNumber, it == alternates_.end() ? 0 : it->second);
}

// Searches only the current alternate of each interface, in interface-number order, and returns
// the first one that holds the address.
const AltSetting* DeviceModel::AltOfEndpoint(std::uint8_t endpointAddress) const {
    const ConfigurationModel* m = Active();
    if (m == nullptr) return nullptr;
    for (const auto& [number, alts] : m->interfaces) {
        const AltSetting* a = ActiveAlt(number);
        if (a == nullptr) continue;
        for (const EndpointInfo& e : a->endpoints) {
            if (e.address == endpointAddress) return a;
        }
    }
    return nullptr;
}

std::optional<EndpointInfo> DeviceModel::ActiveEndpoint(std::uint8_t endpointAddress) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const AltSetting* a = AltOfEndpoint(endpointAddress);
    if (a == nullptr) return std::nullopt;
    for (const EndpointInfo& e : a->endpoints) {
        if (e.address == endpointAddress) return e;
    }
    return std::nullopt;
}

bool DeviceModel::EndpointHalted(std::uint8_t endpointAddress) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    auto it = endpoints_.find(endpointAddress);
    return it != endpoints_.end() && it->second.halted;
}

// A newly selected alternate setting: its endpoints are not halted, and the
// streams start over (gap count, the OUT FIFO).
void DeviceModel::ResetEndpoints(const AltSetting* alt) {
    if (alt == nullptr) return;
    altSelectedAt_[alt->number] = BusIntervalNow();
    const StreamFormat f = FormatOf(*alt);
    for (const EndpointInfo& e : alt->endpoints) {
        EndpointState& st = endpoints_[e.address];
        st.stats.interfaceNumber = alt->number;
        st.stats.alternateSetting = alt->alternate;
        st.stats.channels = f.channels;
        st.stats.subslotBytes = f.subslot;
        st.stats.bitResolution = f.bits;
        st.halted = false;
        st.lastInterval.reset();
        st.fifoReceived = 0;
        st.stats.fifoRunning = false;
        st.stats.fifoLevel = st.stats.fifoMin = st.stats.fifoMax = 0;
        st.played.clear();
        st.playAnchored = false;
    }
}

DeviceModel::StreamFormat DeviceModel::FormatOf(const AltSetting& alt) const {
    StreamFormat f;
    for (const Bytes& d : alt.classSpecific) {
        if (d.size() < 3) continue;
        if (Uac2(alt)) {
            if (d[2] == 0x01 && d.size() >= 11) f.channels = d[10];  // AS_GENERAL bNrChannels
            if (d[2] == 0x02 && d.size() >= 6) {                     // FORMAT_TYPE bSubslotSize, bBitResolution
                f.subslot = d[4];
                f.bits = d[5];
            }
        } else if (d[2] == 0x02 && d.size() >= 7) {
            f.channels = d[4];  // FORMAT_TYPE I bNrChannels, bSubframeSize, bBitResolution
            f.subslot = d[5];
            f.bits = d[6];
        }
    }
    return f;
}

// A protocol of 0x20 marks audio class 2.0; anything else is treated as class 1.0.
bool DeviceModel::Uac2(const AltSetting& alt) const { return alt.protocol == 0x20; }

// The size is channels times the subslot size, so two channels of 3 bytes make 6. Unlike FormatOf,
// a class 1.0 format needs only 6 bytes here.
std::uint32_t DeviceModel::BytesPerSampleFrame(const AltSetting& alt) const {
    std::uint32_t channels = 0, subslot = 0;
    for (const Bytes& d : alt.classSpecific) {
        if (d.size() < 3) continue;
        if (Uac2(alt)) {
            if (d[2] == 0x01 && d.size() >= 11) channels = d[10];  // AS_GENERAL bNrChannels
            if (d[2] == 0x02 && d.size() >= 6) subslot = d[4];     // FORMAT_TYPE bSubslotSize
        } else if (d[2] == 0x02 && d.size() >= 6) {
            channels = d[4];  // FORMAT_TYPE I bNrChannels
            subslot = d[5];   // bSubframeSize
        }
    }
    if (channels == 0 || subslot == 0) return 4;  // no format: stereo 16-bit
    return channels * subslot;
}

// The rate before anyone set one: a class 1.0 endpoint starts as its format
// says (Profile::StartRate); a class 2.0 stream runs at its clock's rate,
// which the audio class responder sets when it is attached, so without one
// the model runs at `sampleRate`, else 48 kHz.
std::uint32_t DeviceModel::DefaultRate(const AltSetting& alt) const {
    // A class 1.0 format with no usable rates makes StartRate return 0, so it falls through to the
    // profile rate as well.
    if (!Uac2(alt)) {
        std::vector<std::uint32_t> rates;
        std::vector<RateRange> ranges;
        Uac1FormatRates(alt, &rates, &ranges);
        if (std::uint32_t r = profile_.StartRate(rates, ranges); r != 0) return r;
    }
    return profile_.behaviour.sampleRate.value_or(48000);
}

// A rate set for the endpoint wins. Otherwise the default of the alternate that holds it is used,
// and an endpoint not in any current alternate gets the profile rate or 48000.
std::uint32_t DeviceModel::SampleRate(std::uint8_t endpointAddress) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    auto it = endpoints_.find(endpointAddress);
    if (it != endpoints_.end() && it->second.sampleRate != 0) return it->second.sampleRate;
    const AltSetting* a = AltOfEndpoint(endpointAddress);
    return a == nullptr ? (profile_.behaviour.sampleRate ? *profile_.behaviour.sampleRate : 48000) : DefaultRate(*a);
}

void DeviceModel::SetSampleRate(std::uint8_t endpointAddress, std::uint32_t hz) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // Setting 0 returns the endpoint to its default rate, because every reader treats 0 as unset.
    endpoints_[endpointAddress].sampleRate = hz;
}

// The clock is kept piecewise so changing the drift never rewrites the past. A new segment starts
// now, with the device time reached so far as its base. A second change within the same interval
// only replaces that segment's drift. Taking the maximum with the last segment's start keeps the
// segments in order if bus time reads earlier.
void DeviceModel::SetClockPpb(std::int64_t ppb) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    ppb = std::clamp<std::int64_t>(ppb, -kMaxPpb, kMaxPpb);
    std::uint64_t now = std::max(BusIntervalNow(), clock_.back().from);
    if (now == clock_.back().from) {
        clock_.back().ppb = ppb;
    } else {
        clock_.push_back(ClockSegment{now, DeviceTime(now), ppb});
    }
    profile_.behaviour.clockPpb = ppb;
}

std::int64_t DeviceModel::ClockPpb() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return profile_.behaviour.clockPpb;
}

// Device time at the start of a bus interval, in intervals x 1e9: the sum of
// the clock's pieces up to there.
unsigned __int128 DeviceModel::DeviceTime(std::uint64_t intervalIndex) const {
    // upper_bound finds the first segment that starts after the index; the one before it applies.
    // For example, with segments {0, 0, 0 ppb} and {1000, 1000e9, +1000 ppb}, interval 1500 gives
    // 1000e9 + 500 × (1e9 + 1000).
    auto it = std::upper_bound(clock_.begin(), clock_.end(), intervalIndex,
                               [](std::uint64_t i, const ClockSegment& c) { return i < c.from; });
    const ClockSegment& c = it == clock_.begin() ? clock_.front() : *(it - 1);
    const std::uint64_t since = intervalIndex >= c.from ? intervalIndex - c.from : 0;
    return c.base + static_cast<unsigned __int128>(since) * static_cast<std::uint64_t>(static_cast<std::int64_t>(kBillion) + c.ppb);
}

std::uint32_t DeviceModel::IntervalsPerSecond() const { return profile_.speed != usbsim::Speed::Full ? 8000 : 1000; }

std::uint64_t DeviceModel::DeviceSamples(std::uint32_t rate, std::uint64_t intervalIndex) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return SamplesBefore(intervalIndex, rate, IntervalsPerSecond());
}

void DeviceModel::SetStartupEmpty(std::int64_t ms) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    startupEmptyMs_ = ms;
}

// Entries are appended behind any still pending; IsoInData takes one per IN data packet before
// falling back to the clock.
void DeviceModel::ScriptInPackets(std::uint8_t endpointAddress, std::vector<InPacket> packets) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    EndpointState& st = endpoints_[endpointAddress];
    st.inScript.insert(st.inScript.end(), packets.begin(), packets.end());
}

// Built only from isochronous log entries, so it is empty unless SetIsochronousLogging is on. Bit
// 7 clear picks OUT addresses.
std::vector<LogEntry> DeviceModel::OutPackets(std::uint8_t endpointAddress) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    std::vector<LogEntry> out;
    for (const LogEntry& e : log_) {
        if (e.kind == LogEntry::Kind::Isochronous && e.endpoint == endpointAddress && (e.endpoint & 0x80) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

void DeviceModel::SetFeedbackVariant(FeedbackVariant variant) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    feedbackVariant_ = variant;
}

// The correct value is bent as the variant asks, then sent little-endian. At full speed and 48 kHz
// in 10.14, the correct value is 48 × 16384 = 0x0C0000 in 3 bytes. OutOfWindow halves it to 24
// samples per frame, and WrongLength sends it in 4 bytes. Empty sends nothing. HighBits sets bits
// above what the format uses (the top byte of 16.16, bits 20 to 23 of 10.14).
Bytes DeviceModel::FeedbackPacket(std::uint8_t feedbackEndpoint) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    std::uint32_t v = FeedbackValue(feedbackEndpoint);
    std::uint32_t n = FeedbackBytes();
    switch (feedbackVariant_) {
    case FeedbackVariant::Correct: break;
    case FeedbackVariant::OutOfWindow: v /= 2; break;
    case FeedbackVariant::WrongLength: n = n == 3 ? 4 : 3; break;
    case FeedbackVariant::Empty: n = 0; break;
    case FeedbackVariant::HighBits: v |= n == 4 ? 0xFF000000u : 0x00F00000u; break;
    }
    Bytes packet;
    for (std::uint32_t i = 0; i < n; ++i) packet.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return packet;
}

void DeviceModel::SetSampleSource(std::uint8_t endpointAddress, SampleSource source) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    endpoints_[endpointAddress].source = std::move(source);
}

// Turning loopback off drops every endpoint's played history, even while output loopbacks are on;
// KeepPlayed refills it from the next OUT packets.
void DeviceModel::SetLoopback(bool on, std::uint32_t latencyFrames) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    loopback_ = on;
    loopbackLatency_ = std::min(latencyFrames, kMaxLoopbackLatencyFrames);
    if (!on) {
        for (auto& [address, st] : endpoints_) st.played.clear();
    }
}

bool DeviceModel::Loopback() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return loopback_;
}

void DeviceModel::SetOutputLoopbacks(std::uint32_t count) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // The played history is dropped only when neither loopback nor output loopbacks still need it.
    outputLoopbacks_ = std::min(count, kMaxOutputLoopbacks);
    if (outputLoopbacks_ == 0 && !loopback_) {
        for (auto& [address, st] : endpoints_) st.played.clear();
    }
}

std::uint32_t DeviceModel::OutputLoopbacks() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return outputLoopbacks_;
}

void DeviceModel::SetOutputGain(OutputGain gain) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    outputGain_ = std::move(gain);
}

void DeviceModel::SetRunningCounter(bool on) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    runningCounter_ = on;
}

IsoStatistics DeviceModel::Statistics(std::uint8_t endpointAddress) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    auto it = endpoints_.find(endpointAddress);
    return it == endpoints_.end() ? IsoStatistics{} : it->second.stats;
}

// Sample frames the device clock has produced before the start of a packet
// interval: floor(index x rate x (1 + drift) / intervals per second), exact in
// integers so a long run never drifts by rounding.
std::uint64_t DeviceModel::SamplesBefore(std::uint64_t intervalIndex, std::uint32_t rate,
                                         std::uint32_t intervalsPerSecond) const {
    const unsigned __int128 num = DeviceTime(intervalIndex) * rate;
    const unsigned __int128 den = static_cast<unsigned __int128>(intervalsPerSecond) * kBillion;
    return static_cast<std::uint64_t>(num / den);
}

// A feedbackFormat of "10.14" means 3 bytes, and any other given value means 4. Without one,
// speeds other than Full use 4. At full speed the answer is 4 when any configuration has an audio
// streaming interface (class 1, subclass 2) of protocol 0x20, else 3.
std::uint32_t DeviceModel::FeedbackBytes() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (profile_.behaviour.feedbackFormat) return *profile_.behaviour.feedbackFormat == "10.14" ? 3 : 4;
    if (profile_.speed != usbsim::Speed::Full) return 4;
    // Full speed: a class 2.0 function reports 16.16, a class 1.0 one 10.14.
    for (const ConfigurationModel& m : models_) {
        for (const auto& [n, alts] : m.interfaces) {
            for (const auto& [a, alt] : alts) {
                if (alt.cls == 1 && alt.subClass == 2 && alt.protocol == 0x20) return 4;
            }
        }
    }
    return 3;
}

std::uint32_t DeviceModel::FeedbackValue(std::uint8_t feedbackEndpoint) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // The rate of the OUT data endpoint the feedback belongs to.
    std::uint32_t rate = profile_.behaviour.sampleRate ? *profile_.behaviour.sampleRate : 48000;
    if (const AltSetting* a = AltOfEndpoint(feedbackEndpoint)) {
        for (const EndpointInfo& e : a->endpoints) {
            if (!e.In() && e.Type() == 1 && !e.feedback) {
                rate = SampleRate(e.address);
                break;
            }
        }
    }
    const bool fast = profile_.speed != usbsim::Speed::Full;
    const std::uint32_t perSecond = fast ? 8000 : 1000;
    const unsigned __int128 r = static_cast<unsigned __int128>(rate) *
                                static_cast<std::uint64_t>(static_cast<std::int64_t>(kBillion) +
                                                           profile_.behaviour.clockPpb);
    if (FeedbackBytes() == 3) return static_cast<std::uint32_t>(r * 16384 / (static_cast<unsigned __int128>(1000) * kBillion));
    return static_cast<std::uint32_t>(r * 65536 / (static_cast<unsigned __int128>(perSecond) * kBillion));
}

void DeviceModel::SetFeedbackOverride(std::uint8_t feedbackEndpoint, std::optional<Bytes> packet) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // nullopt removes the override, and the computed packet is sent again.
    endpoints_[feedbackEndpoint].feedbackOverride = std::move(packet);
}

// ---------------------------------------------------------------------------
// Log

void DeviceModel::Record(LogEntry entry) {
    // The predicate marks control IN entries as the ones the read limit may drop; every other
    // entry is kept.
    readRolls_.Append(log_, std::move(entry),
                      [](const LogEntry& e) { return e.kind == LogEntry::Kind::Control && e.setup.In(); });
}

void DeviceModel::SetReadLogLimit(std::size_t keep) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    readRolls_.SetKeep(keep);
}

std::size_t DeviceModel::ReadLogLimit() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return readRolls_.Keep();
}

std::uint64_t DeviceModel::ReadsNotKept() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return readRolls_.Dropped();
}

std::vector<LogEntry> DeviceModel::Log() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return log_;
}

std::vector<LogEntry> DeviceModel::ControlLog() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    std::vector<LogEntry> out;
    for (const LogEntry& e : log_) {
        if (e.kind == LogEntry::Kind::Control) out.push_back(e);
    }
    return out;
}

void DeviceModel::ClearLog() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // Clearing also resets the count of reads that were not kept.
    log_.clear();
    readRolls_.Clear();
}

void DeviceModel::SetIsochronousLogging(bool on) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    logIso_ = on;
}

// ---------------------------------------------------------------------------
// Faults and scripts

void DeviceModel::StallRequest(RequestMatch match, int count) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // The flag set means stall; IgnoreRequest's false makes Control answer NAK.
    faults_.push_back({match, count, true});
}

void DeviceModel::IgnoreRequest(RequestMatch match, int count) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    faults_.push_back({match, count, false});
}

void DeviceModel::StallEndpoint(std::uint8_t endpointAddress) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    endpoints_[endpointAddress].halted = true;
}

void DeviceModel::FailTransfers(std::uint8_t endpointAddress, std::uint32_t count, USBD_STATUS status) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    EndpointState& s = endpoints_[endpointAddress];
    for (std::uint32_t i = 0; i < count; ++i) s.script.push_back(status);
}

void DeviceModel::PassTransfers(std::uint8_t endpointAddress, std::uint32_t count) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    EndpointState& s = endpoints_[endpointAddress];
    for (std::uint32_t i = 0; i < count; ++i) s.script.push_back(std::nullopt);
}

void DeviceModel::ScriptDescriptor(std::uint8_t type, std::uint8_t index, std::vector<Bytes> answers) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // Answers are given in order, and the last one repeats for every later request. An empty list
    // replaces the queue with nothing, so the descriptor falls back to the raw descriptors and the
    // profile.
    scripted_[{type, index}] = std::deque<Bytes>(answers.begin(), answers.end());
}

void DeviceModel::Disconnect(std::int64_t reconnectAfterMs) { DetachFromPort(reconnectAfterMs); }

// Feedback overrides, sample sources, queued bulk messages and set rates are not touched here.
void DeviceModel::ClearFaults() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    faults_.clear();
    scripted_.clear();
    for (auto& [address, state] : endpoints_) {
        state.halted = false;
        state.script.clear();
        state.inScript.clear();
    }
}

void DeviceModel::AddRequestHandler(RequestHandler handler) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    handlers_.push_back(std::move(handler));
}

// OUT requests that match are acknowledged for their full wLength; IN requests get the answer cut
// to wLength by Reply.
void DeviceModel::AnswerRequest(RequestMatch match, Bytes answer) {
    AddRequestHandler([match, answer](DeviceModel&, const SetupPacket& s,
                                      std::uint8_t* data) -> std::optional<TransferResult> {
        if (!match.Matches(s)) return std::nullopt;
        if (!s.In()) return TransferResult::Ack(s.wLength);
        return Reply(answer, s, data);
    });
}

std::optional<TransferResult> DeviceModel::HandleClassOrVendor(const SetupPacket& setup, std::uint8_t* data) {
    // Handlers are asked in the order they were added; the first one that returns a result decides
    // the request.
    for (const RequestHandler& h : handlers_) {
        if (auto r = h(*this, setup, data)) return r;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Control requests

TransferResult DeviceModel::Reply(const Bytes& bytes, const SetupPacket& s, std::uint8_t* data) {
    std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(bytes.size()), s.wLength);
    if (n > 0 && data != nullptr) std::memcpy(data, bytes.data(), n);
    return AckN(data == nullptr ? 0 : n);
}

// A request is decided in this order: injected faults, standard requests, the profile's restart
// request, the DFU side, added handlers, and finally STALL. The log takes OUT data from the host's
// buffer before handling, and IN data only for what an acknowledged answer filled.
TransferResult DeviceModel::Control(const SetupPacket& s, std::uint8_t* data) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    LogEntry entry;
    entry.kind = LogEntry::Kind::Control;
    entry.setup = s;
    if (!s.In() && data != nullptr) entry.data.assign(data, data + s.wLength);

    TransferResult r = TransferResult::Stall();
    bool decided = false;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->match.Matches(s) || it->remaining == 0) continue;
        r = it->stall ? TransferResult::Stall() : TransferResult::Nak();
        if (it->remaining > 0) --it->remaining;
        decided = true;
        break;
    }
    if (!decided) {
        if (s.Type() == 0) {
            r = Standard(s, data);
        } else if (profile_.behaviour.restart && s.bmRequestType == profile_.behaviour.restart->bmRequestType &&
                   s.bRequest == profile_.behaviour.restart->bRequest &&
                   s.wValue == profile_.behaviour.restart->wValue && s.wIndex == profile_.behaviour.restart->wIndex) {
            // Acknowledge, then leave the bus and come back (maybe as another product).
            pendingProductId_ = profile_.behaviour.restart->productIdAfter;
            // Called while the mutex is held; the recursive mutex lets any call back into the
            // model take it again.
            DetachFromPort(profile_.behaviour.restart->reconnectMs);
            r = AckN(0);
        } else if (auto d = dfu_ ? dfu_->Handle(*this, s, data) : std::nullopt) {
            r = *d;
        } else if (auto h = HandleClassOrVendor(s, data)) {
            r = *h;
        } else {
            r = TransferResult::Stall();
        }
    }
    entry.result = r.handshake;
    entry.error = r.error;
    if (s.In() && r.handshake == Handshake::Ack && data != nullptr) {
        entry.data.assign(data, data + std::min<std::uint32_t>(r.length, s.wLength));
    }
    Record(std::move(entry));
    return r;
}

// Scripted answers come first, then the profile's raw descriptors for that type and index, then
// the descriptors built from the profile.
TransferResult DeviceModel::GetDescriptor(const SetupPacket& s, std::uint8_t* data) {
    const std::uint8_t type = static_cast<std::uint8_t>(s.wValue >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(s.wValue & 0xFF);
    auto sc = scripted_.find({type, index});
    if (sc != scripted_.end() && !sc->second.empty()) {
        Bytes answer = sc->second.front();
        if (sc->second.size() > 1) sc->second.pop_front();
        return Answer(answer, s, data);
    }
    for (const RawDescriptor& raw : profile_.behaviour.rawDescriptors) {
        if (raw.type == type && raw.index == index) return Answer(raw.bytes, s, data);
    }
    switch (type) {
    case 1:
        return Answer(profile_.device, s, data);
    case 2:
        // The index is a position in the configuration list, not bConfigurationValue.
        if (index >= profile_.configurations.size()) return TransferResult::Stall();
        return Answer(profile_.configurations[index], s, data);
    case 3: {
        // With no languages the device has no string descriptors at all, so even index 0 stalls.
        if (profile_.languages.empty()) return TransferResult::Stall();
        Bytes b;
        if (index == 0) {
            // Both the language list and the strings are cut at 126 entries, so bLength is at most
            // 2 + 252 = 254 and fits its byte.
            b.push_back(static_cast<std::uint8_t>(2 + 2 * std::min<std::size_t>(profile_.languages.size(), 126)));
            b.push_back(3);
            for (std::size_t i = 0; i < profile_.languages.size() && i < 126; ++i) {
                b.push_back(static_cast<std::uint8_t>(profile_.languages[i] & 0xFF));
                b.push_back(static_cast<std::uint8_t>(profile_.languages[i] >> 8));
            }
            return Answer(b, s, data);
        }
        auto it = profile_.strings.find(index);
        if (it == profile_.strings.end()) return TransferResult::Stall();
        const std::size_t chars = std::min<std::size_t>(it->second.size(), 126);  // bLength fits a byte
        b.push_back(static_cast<std::uint8_t>(2 + 2 * chars));
        b.push_back(3);
        for (std::size_t i = 0; i < chars; ++i) {
            b.push_back(static_cast<std::uint8_t>(it->second[i] & 0xFF));
            b.push_back(static_cast<std::uint8_t>(it->second[i] >> 8));
        }
        return Answer(b, s, data);
    }
    case 6:
        if (!profile_.qualifier) return TransferResult::Stall();
        return Answer(*profile_.qualifier, s, data);
    default:
        return TransferResult::Stall();
    }
}

TransferResult DeviceModel::Standard(const SetupPacket& s, std::uint8_t* data) {
    const unsigned recipient = s.Recipient();
    switch (s.bRequest) {
    case USB_REQUEST_GET_STATUS: {
        if (!s.In()) return TransferResult::Stall();
        std::uint16_t status = 0;
        // The self-powered bit is 0x40 of the active configuration's bmAttributes, or of the first
        // configuration while unconfigured.
        if (recipient == 0) {
            const ConfigurationModel* m = Active();
            std::uint8_t attributes = m ? m->attributes : (models_.empty() ? 0 : models_[0].attributes);
            status = (attributes & 0x40) ? 1 : 0;
        } else if (recipient == 1) {
            if (ActiveAlt(static_cast<std::uint8_t>(s.wIndex)) == nullptr) return TransferResult::Stall();
        } else if (recipient == 2) {
            std::uint8_t ep = static_cast<std::uint8_t>(s.wIndex);
            // Endpoint 0 is always accepted; any other endpoint must be in a current alternate
            // setting.
            if ((ep & 0x7F) != 0 && AltOfEndpoint(ep) == nullptr) return TransferResult::Stall();
            status = EndpointHalted(ep) ? 1 : 0;
        } else {
            return TransferResult::Stall();
        }
        return Answer({static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(status >> 8)}, s, data);
    }
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE: {
        const bool set = s.bRequest == USB_REQUEST_SET_FEATURE;
        if (recipient == 2 && s.wValue == USB_FEATURE_ENDPOINT_STALL) {
            std::uint8_t ep = static_cast<std::uint8_t>(s.wIndex);
            // Halting endpoint 0 is acknowledged and does nothing.
            if ((ep & 0x7F) == 0) return AckN(0);
            if (AltOfEndpoint(ep) == nullptr) return TransferResult::Stall();
            endpoints_[ep].halted = set;
            return AckN(0);
        }
        if (recipient == 0 && (s.wValue == USB_FEATURE_REMOTE_WAKEUP || s.wValue == USB_FEATURE_TEST_MODE)) {
            return AckN(0);
        }
        return TransferResult::Stall();
    }
    case USB_REQUEST_SET_ADDRESS:
        // Acknowledged with no state change; nothing here tracks the address.
        return AckN(0);
    case USB_REQUEST_GET_DESCRIPTOR:
        if (!s.In()) return TransferResult::Stall();
        return GetDescriptor(s, data);
    case USB_REQUEST_GET_CONFIGURATION: {
        const ConfigurationModel* m = Active();
        return Answer({m ? m->value : std::uint8_t{0}}, s, data);
    }
    case USB_REQUEST_SET_CONFIGURATION: {
        const std::uint8_t value = static_cast<std::uint8_t>(s.wValue & 0xFF);
        // Value 0 deconfigures the device.
        if (value == 0) {
            activeConfiguration_ = -1;
            alternates_.clear();
            return AckN(0);
        }
        // The configuration is matched by bConfigurationValue, and the first model with that value
        // wins. Every interface returns to alternate 0, and its endpoints are reset for a fresh
        // start.
        for (std::size_t i = 0; i < models_.size(); ++i) {
            if (models_[i].value != value) continue;
            activeConfiguration_ = static_cast<int>(i);
            alternates_.clear();
            for (const auto& [n, alts] : models_[i].interfaces) ResetEndpoints(ActiveAlt(n));
            return AckN(0);
        }
        return TransferResult::Stall();
    }
    case USB_REQUEST_GET_INTERFACE: {
        if (ActiveAlt(static_cast<std::uint8_t>(s.wIndex)) == nullptr) return TransferResult::Stall();
        return Answer({static_cast<std::uint8_t>(AlternateSetting(static_cast<std::uint8_t>(s.wIndex)))}, s, data);
    }
    case USB_REQUEST_SET_INTERFACE: {
        const ConfigurationModel* m = Active();
        const std::uint8_t number = static_cast<std::uint8_t>(s.wIndex & 0xFF);
        const std::uint8_t alternate = static_cast<std::uint8_t>(s.wValue & 0xFF);
        // Stalls while unconfigured or for an alternate the active configuration does not have.
        if (m == nullptr || m->Find(number, alternate) == nullptr) return TransferResult::Stall();
        alternates_[number] = alternate;
        ResetEndpoints(m->Find(number, alternate));
        return AckN(0);
    }
    default:
        return TransferResult::Stall();
    }
}

// ---------------------------------------------------------------------------
// Bulk and interrupt

void DeviceModel::QueueIn(std::uint8_t endpointAddress, Bytes message) {
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        endpoints_[endpointAddress].in.push_back(std::move(message));
    }
    // WakePort runs after the lock is released.
    WakePort();
}

std::size_t DeviceModel::QueuedIn(std::uint8_t endpointAddress) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    auto it = endpoints_.find(endpointAddress);
    return it == endpoints_.end() ? 0 : it->second.in.size();
}

std::vector<Bytes> DeviceModel::TakeOut(std::uint8_t endpointAddress) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    std::vector<Bytes> out;
    out.swap(endpoints_[endpointAddress].out);
    return out;
}

// Stalls when the endpoint is not in a current alternate, is neither bulk (2) nor interrupt (3),
// or is halted. Script entries with a status fail the transfer; empty entries let it pass. An IN
// message longer than the host buffer is still used up: the part that fits is copied and logged,
// and the transfer fails with an overrun. An OUT transfer stores the host buffer whole.
TransferResult DeviceModel::BulkOrInterrupt(std::uint8_t endpointAddress, std::uint8_t* data,
                                            std::uint32_t length) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    LogEntry entry;
    entry.kind = LogEntry::Kind::BulkOrInterrupt;
    entry.endpoint = endpointAddress;
    TransferResult r;
    EndpointState& st = endpoints_[endpointAddress];
    std::optional<EndpointInfo> e = ActiveEndpoint(endpointAddress);
    if (!e || (e->Type() != 2 && e->Type() != 3) || st.halted) {
        r = TransferResult::Stall();
    } else if (!st.script.empty() && st.script.front().has_value()) {
        r = TransferResult::Fail(*st.script.front());
        st.script.pop_front();
    } else if (e->In()) {
        // An empty queue NAKs before the script is touched, so a pending pass entry waits for a
        // transfer that does happen.
        if (st.in.empty()) return TransferResult::Nak();  // NAKs are not logged
        Bytes m = std::move(st.in.front());
        st.in.pop_front();
        std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(m.size()), length);
        if (n > 0 && data != nullptr) std::memcpy(data, m.data(), n);
        entry.data.assign(m.begin(), m.begin() + n);
        r = m.size() > length ? TransferResult{Handshake::Error, 0, USBD_STATUS_DATA_OVERRUN} : AckN(n);
    } else {
        Bytes m;
        if (data != nullptr) m.assign(data, data + length);
        entry.data = m;
        st.out.push_back(std::move(m));
        r = AckN(length);
    }
    if (r.handshake != Handshake::Error && !st.script.empty() && !st.script.front().has_value()) {
        st.script.pop_front();  // a passing entry is used up by a transfer that happened
    }
    entry.result = r.handshake;
    entry.error = r.error;
    Record(std::move(entry));
    return r;
}

// ---------------------------------------------------------------------------
// Isochronous

// Packet intervals skipped since the endpoint's last packet.
void DeviceModel::CountGap(EndpointState& st, const EndpointInfo& e, std::uint64_t intervalIndex) {
    // For example, with bInterval 1, a last packet at interval 10 and this one at 13, intervals 11
    // and 12 count as 2 gaps. With 8-interval packets, 0 then 24 counts (24 / 8) - 1 = 2. A
    // repeated or earlier interval counts nothing and does not move lastInterval back.
    const std::uint32_t units = IntervalUnits(e.interval);
    if (st.lastInterval && intervalIndex > *st.lastInterval + units) {
        st.stats.gapIntervals += (intervalIndex - *st.lastInterval) / units - 1;
    }
    if (!st.lastInterval || intervalIndex > *st.lastInterval) st.lastInterval = intervalIndex;
}

// The OUT data endpoint whose playing an IN data endpoint carries back:
// the n-th OUT for the n-th IN, counted over the current alternate settings
// in interface order.
std::optional<std::uint8_t> DeviceModel::LoopbackPartner(std::uint8_t inAddress) const {
    // Feedback endpoints are skipped. For example, with OUT 0x01, IN 0x81 and IN 0x82 in the
    // current settings, 0x81 carries back 0x01 and 0x82 has no partner.
    const ConfigurationModel* m = Active();
    if (m == nullptr) return std::nullopt;
    std::vector<std::uint8_t> outs, ins;
    for (const auto& [number, alts] : m->interfaces) {
        const AltSetting* a = ActiveAlt(number);
        if (a == nullptr) continue;
        for (const EndpointInfo& e : a->endpoints) {
            if (e.Type() != 1 || e.feedback) continue;
            (e.In() ? ins : outs).push_back(e.address);
        }
    }
    for (std::size_t i = 0; i < ins.size(); ++i) {
        if (ins[i] == inAddress) return i < outs.size() ? std::optional<std::uint8_t>(outs[i]) : std::nullopt;
    }
    return std::nullopt;
}

// Keeps the frames of an OUT packet as the device will play them, each
// sample left-aligned in a 32-bit word. The device starts playing a bus
// frame's worth of samples (1 ms, or one packet of a longer interval)
// after the first packet arrives, so that every IN packet of the bus frames
// after it finds them, then plays the frames one after the other; a packet
// that finds the FIFO run dry starts it over the same way, with silence
// for what it did not have.
void DeviceModel::KeepPlayed(EndpointState& st, const AltSetting& alt, const EndpointInfo& e,
                             std::uint64_t intervalIndex, const std::uint8_t* data, std::uint32_t frames) {
    const StreamFormat f = FormatOf(alt);
    // Nothing is kept for a format it cannot read, for subslots over 4 bytes, or when the format's
    // frame size differs from the one used to count the packet's frames.
    if (f.channels == 0 || f.subslot == 0 || f.subslot > 4) return;
    if (std::uint32_t{f.channels} * f.subslot != BytesPerSampleFrame(alt)) return;  // not the packet's frames
    const std::uint32_t rate = st.sampleRate != 0 ? st.sampleRate : DefaultRate(alt);
    const std::uint32_t perSecond = IntervalsPerSecond();
    const std::uint64_t now = SamplesBefore(intervalIndex, rate, perSecond);
    const std::uint64_t span = std::max<std::uint64_t>(IntervalUnits(e.interval), perSecond / 1000);
    // The prefill is the samples of `span` intervals, rounded up. At full speed, 48 kHz and
    // bInterval 1, span is 1 and the prefill is 48. At high speed with bInterval 1, span is max(1,
    // 8) = 8, and 48000 × 8 / 8000 is again 48.
    const std::uint64_t prefill = (std::uint64_t{rate} * span + perSecond - 1) / perSecond;
    // If the device clock has already passed where play would continue, the FIFO ran dry, and play
    // is anchored again one prefill ahead of now.
    if (!st.playAnchored || st.playNext < now) st.playNext = now + prefill;
    st.playAnchored = true;
    const std::uint64_t at = st.playNext;
    st.playNext += frames;
    // The history holds the longest loopback latency plus one second of frames (192000 when the
    // rate is 0), times the channel count. At 48 kHz stereo that is (65536 + 48000) × 2 = 227072
    // words.
    const std::size_t keep =
        (std::size_t{kMaxLoopbackLatencyFrames} + (rate != 0 ? rate : 192000)) * f.channels;
    const std::uint64_t end = st.played.empty() || st.playedChannels == 0
                                  ? at
                                  : st.playedFrom + st.played.size() / st.playedChannels;
    // The history starts over when it is empty, when the channel count changed, when this packet
    // overlaps what is kept, or when the gap is wider than the history.
    if (st.played.empty() || st.playedChannels != f.channels || at < end || (at - end) * f.channels > keep) {
        st.played.clear();
        st.playedFrom = at;
        st.playedChannels = f.channels;
    } else {
        st.played.insert(st.played.end(), static_cast<std::size_t>(at - end) * f.channels, 0u);  // ran dry: silence
    }
    for (std::uint32_t i = 0; i < frames * f.channels; ++i) {
        std::uint32_t word = 0;
        // Little-endian subslot bytes are left-aligned: 0x34 0x12 in a 2-byte subslot become
        // 0x12340000.
        for (std::uint32_t b = 0; b < f.subslot; ++b) word |= std::uint32_t{data[i * f.subslot + b]} << (32 - 8 * (f.subslot - b));
        st.played.push_back(word);
    }
    // A device whose IN side never reads keeps a bounded past.
    if (st.played.size() > keep) {
        // Only whole frames are trimmed, so the history stays aligned to frame starts.
        const std::size_t drop = (st.played.size() - keep) / f.channels * f.channels;
        st.played.erase(st.played.begin(), st.played.begin() + static_cast<std::ptrdiff_t>(drop));
        st.playedFrom += drop / f.channels;
    }
}

// IN sample frames [first, first + frames) of the device clock from what
// the OUT partner played latency frames earlier; silence where it played
// nothing. What no later IN packet can ask for any more is let go.
void DeviceModel::FillFromLoopback(EndpointState& out, const AltSetting& inAlt, std::uint64_t first,
                                   std::uint32_t frames, std::uint8_t* data, std::uint32_t outputs) {
    const StreamFormat f = FormatOf(inAlt);
    const std::uint32_t channels = out.playedChannels;
    const std::uint64_t kept = channels == 0 ? 0 : out.played.size() / channels;
    // The mask keeps only the IN format's resolution: 24 bits give 0xFFFFFF00. A resolution of 0,
    // or 32 and above, keeps all bits.
    const std::uint32_t mask = f.bits == 0 || f.bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - f.bits)) - 1u);
    // Per IN channel: the OUT channel it carries (-1: silence) and its level.
    std::array<int, 256> from{};
    std::array<double, 256> level{};
    // Plain loopback: IN channel c carries OUT channel c at full level, and is silent when the OUT
    // stream has fewer channels.
    for (std::uint32_t c = 0; c < f.channels; ++c) {
        from[c] = c < channels ? static_cast<int>(c) : -1;
        level[c] = 1.0;
    }
    if (outputs > 0) {
        // Output taps: the last `outputs` IN channels carry OUT channels 0, 1 and so on, at
        // outputGain_(output + 1), never below 0. For example, 8 IN channels with 2 outputs make
        // channels 6 and 7 carry outputs 1 and 2, and 0 to 5 silent.
        const std::uint32_t firstTap = f.channels > outputs ? f.channels - outputs : 0;
        for (std::uint32_t c = 0; c < f.channels; ++c) {
            // For channels before firstTap the subtraction wraps, and the c >= firstTap test below
            // rejects them.
            const std::uint32_t output = c - firstTap;  // 0-based
            from[c] = c >= firstTap && output < channels ? static_cast<int>(output) : -1;
            level[c] = from[c] >= 0 && outputGain_ ? std::max(0.0, outputGain_(output + 1)) : 1.0;
        }
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint64_t t = first + i;
        // IN frame t hears what the OUT side played at t - latency, and only while that frame is
        // still in the history.
        const bool heard = t >= loopbackLatency_ && t - loopbackLatency_ >= out.playedFrom &&
                           t - loopbackLatency_ < out.playedFrom + kept;
        const std::size_t base = heard ? static_cast<std::size_t>(t - loopbackLatency_ - out.playedFrom) * channels : 0;
        for (std::uint32_t c = 0; c < f.channels; ++c) {
            std::uint32_t word = heard && from[c] >= 0 ? out.played[base + static_cast<std::size_t>(from[c])] : 0;
            if (word != 0 && level[c] != 1.0) {
                // Scaled as a signed left-aligned sample, saturated at full scale.
                const double scaled = std::round(static_cast<double>(static_cast<std::int32_t>(word)) * level[c]);
                word = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0)));
            }
            word &= mask;
            std::uint8_t* slot = data + (std::size_t{i} * f.channels + c) * f.subslot;
            for (std::uint32_t b = 0; b < f.subslot; ++b) slot[b] = static_cast<std::uint8_t>(word >> (32 - 8 * (f.subslot - b)));
        }
    }
    // IN frames only move forward, so everything played before the last frame just read, less the
    // latency, is never asked for again and is dropped.
    const std::uint64_t needed = first + frames > loopbackLatency_ ? first + frames - loopbackLatency_ : 0;
    if (channels != 0 && needed > out.playedFrom) {
        const std::uint64_t drop = std::min<std::uint64_t>(needed - out.playedFrom, kept);
        out.played.erase(out.played.begin(), out.played.begin() + static_cast<std::ptrdiff_t>(drop * channels));
        out.playedFrom += drop;
    }
}

// One IN data packet: the script's entry if there is one, else what the
// device clock produced in the packet's interval (nothing during start-up).
TransferResult DeviceModel::IsoInData(EndpointState& st, const AltSetting& alt, const EndpointInfo& e,
                                      const usbsim::IsoSlot& slot, std::uint8_t* data, std::uint32_t length,
                                      std::uint32_t* frames) {
    const std::uint32_t units = IntervalUnits(e.interval);
    const std::uint32_t perSecond = IntervalsPerSecond();
    const std::uint32_t bpf = BytesPerSampleFrame(alt);
    const std::uint32_t rate = st.sampleRate != 0 ? st.sampleRate : DefaultRate(alt);
    // Packet m covers [m x units, (m+1) x units) of the bus's intervals.
    const std::uint64_t m = slot.intervalIndex / units;
    const std::uint64_t first = SamplesBefore(m * units, rate, perSecond);
    const std::uint64_t next = SamplesBefore((m + 1) * units, rate, perSecond);

    InPacket p = InPacket::Clock();
    if (!st.inScript.empty()) {
        p = st.inScript.front();
        st.inScript.pop_front();
    }
    std::uint32_t bytes = 0;
    switch (p.kind) {
    case InPacket::Kind::Clock: {
        // A negative start-up time keeps the stream quiet for good. A positive one keeps it quiet
        // for that many milliseconds after the alternate was selected: 100 ms at high speed is 800
        // intervals.
        bool quiet = startupEmptyMs_ < 0;
        if (!quiet && startupEmptyMs_ > 0) {
            auto at = altSelectedAt_.find(alt.number);
            const std::uint64_t span = static_cast<std::uint64_t>(startupEmptyMs_) * (perSecond / 1000);
            quiet = at != altSelectedAt_.end() && slot.intervalIndex < at->second + span;
        }
        // A host buffer too small for the clock's samples gets what fits.
        bytes = quiet ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(next - first, length / bpf)) * bpf;
        break;
    }
    case InPacket::Kind::Empty: break;
    case InPacket::Kind::Bytes: bytes = p.n; break;
    case InPacket::Kind::Frames: bytes = p.n * bpf; break;
    case InPacket::Kind::Error: return TransferResult::Fail(p.status);
    case InPacket::Kind::NotAccessed: return TransferResult::Nak();
    }
    // Scripted sizes are not cut to the host buffer; a packet larger than the buffer is answered
    // as babble.
    if (bytes > length) return TransferResult::Fail(USBD_STATUS_BABBLE_DETECTED);
    *frames = bytes / bpf;
    const StreamFormat inFormat = FormatOf(alt);
    // The output loopbacks when neither a loopback nor a test's samples take their place.
    const bool taps = !loopback_ && !st.source && !runningCounter_ && outputLoopbacks_ > 0;
    std::optional<std::uint8_t> partner = loopback_ || taps ? LoopbackPartner(e.address) : std::nullopt;
    // Loopback and taps need whole frames whose size matches the IN format, with subslots of 1 to
    // 4 bytes.
    const bool whole = bytes % bpf == 0 && inFormat.subslot >= 1 && inFormat.subslot <= 4 &&
                       bpf == std::uint32_t{inFormat.channels} * inFormat.subslot;
    const bool loop = loopback_ && partner && whole;
    if (bytes > 0 && data != nullptr) {
        if (loop) {
            FillFromLoopback(endpoints_[*partner], alt, first, *frames, data);
        } else if (taps && whole) {
            if (partner) {
                FillFromLoopback(endpoints_[*partner], alt, first, *frames, data, outputLoopbacks_);
            } else {
                std::memset(data, 0, bytes);  // nothing to carry back: every input silent
            }
        } else if (st.source && bytes % bpf == 0) {
            st.source(first, *frames, bpf, data);
        } else {
            // A running sample-frame counter in every subslot.
            for (std::uint32_t i = 0; i < bytes; ++i) {
                // Each 4-byte lane of a frame carries the frame's index little-endian. With 6-byte
                // frames, bytes 0 to 3 hold index bits 0 to 31 and bytes 4 and 5 hold bits 0 to 15
                // again.
                data[i] = static_cast<std::uint8_t>((first + i / bpf) >> (8 * ((i % bpf) % 4)));
            }
        }
    }
    return AckN(bytes);
}

// Endpoints that are not isochronous, or not in a current alternate, NAK without touching
// statistics. Otherwise the packet is decided in this order: halt, script failure, OUT
// synchronisation data, feedback, IN data, OUT data. The statistics and the optional log then
// record the host's view of it.
TransferResult DeviceModel::Isochronous(std::uint8_t endpointAddress, const usbsim::IsoSlot& slot,
                                        std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const AltSetting* alt = AltOfEndpoint(endpointAddress);
    std::optional<EndpointInfo> e = ActiveEndpoint(endpointAddress);
    if (alt == nullptr || !e || e->Type() != 1) return TransferResult::Nak();
    EndpointState& st = endpoints_[endpointAddress];
    CountGap(st, *e, slot.intervalIndex);
    TransferResult r;
    std::uint32_t frames = 0;
    bool audio = false;  // a data packet (counted in sample frames)
    if (st.halted) {
        r = TransferResult::Stall();
    } else if (!st.script.empty() && st.script.front().has_value()) {
        r = TransferResult::Fail(*st.script.front());
        st.script.pop_front();
    } else if (e->feedback && !e->In()) {
        r = AckN(length);  // the host's synchronisation data for an adaptive IN stream
    } else if (e->feedback) {
        // Explicit feedback, or a class 1.0 synchronisation endpoint.
        Bytes packet = st.feedbackOverride ? *st.feedbackOverride : FeedbackPacket(endpointAddress);
        if (packet.size() > length) {
            r = TransferResult::Fail(USBD_STATUS_BABBLE_DETECTED);
        } else {
            if (!packet.empty() && data != nullptr) std::memcpy(data, packet.data(), packet.size());
            r = AckN(static_cast<std::uint32_t>(packet.size()));
            if (!packet.empty()) {
                std::uint32_t raw = 0;
                // Up to 4 bytes, read little-endian, form the value. Distinct (length, value)
                // pairs are counted up to kMaxFeedbackValues, and any further new pair is counted
                // together in otherFeedbackValues.
                for (std::size_t i = 0; i < packet.size() && i < 4; ++i) raw |= std::uint32_t{packet[i]} << (8 * i);
                auto& values = st.stats.feedbackValues;
                const std::uint64_t key = IsoStatistics::FeedbackKey(static_cast<std::uint32_t>(packet.size()), raw);
                if (values.count(key) != 0 || values.size() < IsoStatistics::kMaxFeedbackValues) {
                    ++values[key];
                } else {
                    ++st.stats.otherFeedbackValues;
                }
            }
        }
    } else if (e->In()) {
        audio = true;
        st.stats.sampleRate = st.sampleRate != 0 ? st.sampleRate : DefaultRate(*alt);
        r = IsoInData(st, *alt, *e, slot, data, length, &frames);
    } else {
        audio = true;
        const std::uint32_t bpf = BytesPerSampleFrame(*alt);
        frames = length / bpf;
        r = AckN(length);
        // The device's FIFO: filled by the host, drained by the device clock.
        IsoStatistics& s = st.stats;
        // The FIFO starts with the first non-empty packet; its level is frames received minus
        // frames the clock has played since then, up to the end of this packet's interval. At full
        // speed and 48 kHz, a first 48-frame packet at interval i plays 48 frames by interval i +
        // 1, so the level is 0.
        bool started = false;
        if (!s.fifoRunning && frames > 0) {
            started = true;
            s.fifoRunning = true;
            st.fifoStart = slot.intervalIndex;
            st.fifoReceived = 0;
        }
        s.sampleRate = st.sampleRate != 0 ? st.sampleRate : DefaultRate(*alt);
        if (s.fifoRunning) {
            const std::uint32_t rate = s.sampleRate;
            const std::uint32_t perSecond = IntervalsPerSecond();
            const std::uint64_t end = slot.intervalIndex + IntervalUnits(e->interval);
            st.fifoReceived += frames;
            const std::uint64_t played =
                end > st.fifoStart ? SamplesBefore(end, rate, perSecond) - SamplesBefore(st.fifoStart, rate, perSecond)
                                   : 0;
            const std::int64_t level = static_cast<std::int64_t>(st.fifoReceived) - static_cast<std::int64_t>(played);
            s.fifoLevel = level;
            s.fifoMin = started ? level : std::min(s.fifoMin, level);
            s.fifoMax = started ? level : std::max(s.fifoMax, level);
        }
        if ((loopback_ || outputLoopbacks_ > 0) && frames > 0 && data != nullptr)
            KeepPlayed(st, *alt, *e, slot.intervalIndex, data, frames);
    }
    // The host's view of the packet.
    IsoStatistics& s = st.stats;
    if (r.handshake == Handshake::Ack) {
        // For OUT packets the whole host length counts; for IN packets, what was answered.
        const std::uint32_t bytes = e->In() ? r.length : length;
        ++s.packets;
        if (bytes == 0) ++s.emptyPackets;
        s.bytes += bytes;
        s.lastPacketLength = bytes;
        // Every distinct packet length gets its own count.
        ++s.sizeHistogram[bytes];
        if (audio) {
            const std::uint32_t bpf = BytesPerSampleFrame(*alt);
            if (bytes % bpf != 0) ++s.wrongLengthPackets;
            s.sampleFrames += frames;
            if (bytes > 0) {
                s.minFramesPerPacket = std::min(s.minFramesPerPacket, frames);
                s.maxFramesPerPacket = std::max(s.maxFramesPerPacket, frames);
            }
        }
    } else if (r.handshake == Handshake::Nak) {
        ++s.notAccessed;
    } else {
        ++s.errorPackets;
    }
    // Isochronous packets are logged only while SetIsochronousLogging is on; IN data is logged
    // only for acknowledged packets.
    if (logIso_) {
        LogEntry entry;
        entry.kind = LogEntry::Kind::Isochronous;
        entry.endpoint = endpointAddress;
        entry.frame = slot.frame;
        entry.microframe = slot.microframe;
        entry.sampleFrames = frames;
        entry.result = r.handshake;
        entry.error = r.error;
        if (data != nullptr) {
            const std::uint32_t n = e->In() ? (r.handshake == Handshake::Ack ? r.length : 0) : length;
            entry.data.assign(data, data + n);
        }
        Record(std::move(entry));
    }
    return r;
}

}  // namespace simdev
