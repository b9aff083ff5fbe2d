/*
 * Simulates a device's vendor-specific control requests as a map of one-byte cells keyed by wIndex
 * and wValue, plus a fixed serial number and an OTG byte. Attach registers Handle as a request
 * handler on a DeviceModel and routes the model's output-gain queries to OutputGain. Handle checks
 * for a held time-out, then injected faults, then answers from the cells, logging every handled
 * request under one mutex. Tests can read or set cells directly, inject faults and read the
 * request log.
 */
#include "simdevices/vendor_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace simdev {

namespace {

// wIndex goes in the high 16 bits and wValue in the low, e.g. wIndex 3, wValue 2 gives 196610.
constexpr std::uint32_t Key(std::uint16_t wIndex, std::uint16_t wValue) {
    return std::uint32_t{wIndex} << 16 | wValue;
}

// Codes below 256 start at the volume setting and the rest at the gain setting.
constexpr std::uint16_t kChannelCodes[] = {1, 2, 3, 4, 257, 258};

bool SameSetup(const SetupPacket& a, const SetupPacket& b) {
    return a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
           a.wIndex == b.wIndex && a.wLength == b.wLength;
}

// A byte from a JSON number 0..255, else the default.
std::uint8_t ByteOr(const Json::Value& object, const char* key, std::uint8_t fallback) {
    // A missing key, a non-integral value, or a value below 0 or above 255 all give the fallback.
    if (!object.isMember(key)) return fallback;
    const Json::Value& v = object[key];
    if (!v.isIntegral() || v.asInt64() < 0 || v.asInt64() > 255) return fallback;
    return static_cast<std::uint8_t>(v.asInt64());
}

}  // namespace

bool VendorMixer::HasVendorMixer(const Profile& profile) {
    return profile.behaviour.extra.isObject() && profile.behaviour.extra.isMember("vendorMixer") &&
           profile.behaviour.extra["vendorMixer"].isObject();
}

VendorMixer::Settings VendorMixer::SettingsFromProfile(const Profile& profile) {
    Settings s;
    if (!HasVendorMixer(profile)) return s;
    const Json::Value& o = profile.behaviour.extra["vendorMixer"];
    s.volume = ByteOr(o, "volume", s.volume);
    s.gain = ByteOr(o, "gain", s.gain);
    s.crosspoint = ByteOr(o, "crosspoint", s.crosspoint);
    s.switches = ByteOr(o, "switches", s.switches);
    s.otg = ByteOr(o, "otg", s.otg);
    // The serial is replaced only when the hex string parses to exactly four bytes; otherwise the
    // default stays.
    if (o.isMember("serialNumber") && o["serialNumber"].isString()) {
        std::optional<Bytes> serial = ParseHex(o["serialNumber"].asString());
        if (serial && serial->size() == 4) std::copy(serial->begin(), serial->end(), s.serialNumber.begin());
    }
    return s;
}

std::shared_ptr<VendorMixer> VendorMixer::Attach(DeviceModel& model, const Settings& settings) {
    auto mixer = std::make_shared<VendorMixer>(settings);
    // The request handler keeps the mixer alive for as long as the model keeps this handler.
    model.AddRequestHandler([mixer](DeviceModel& m, const SetupPacket& s, std::uint8_t* data) {
        return mixer->Handle(m, s, data);
    });
    // The gain callback holds only a weak reference and reports a gain of 1.0 once the mixer has
    // been destroyed.
    const std::weak_ptr<VendorMixer> weak = mixer;
    model.SetOutputGain([weak](unsigned output) {
        const std::shared_ptr<VendorMixer> m = weak.lock();
        return m != nullptr ? m->OutputGain(output) : 1.0;
    });
    return mixer;
}

std::shared_ptr<VendorMixer> VendorMixer::AttachFromProfile(DeviceModel& model) {
    // Returns null when the profile has no vendorMixer object, so no handler is registered.
    if (!HasVendorMixer(model.GetProfile())) return nullptr;
    return Attach(model, SettingsFromProfile(model.GetProfile()));
}

// Every cell is created here, and Answer's OUT path writes only cells that already exist, so this
// layout also fixes which keys a host can write.
VendorMixer::VendorMixer(const Settings& settings) : serial_(settings.serialNumber), otg_(settings.otg) {
    for (std::uint16_t code : kChannelCodes) {
        cells_[Key(kVolume, code)] = code < 256 ? settings.volume : settings.gain;
        cells_[Key(kMute, code)] = settings.switches;
    }
    cells_[Key(kPhantom, 1)] = settings.switches;
    cells_[Key(kOutputBoost, 1)] = settings.switches;
    cells_[Key(kHiZ, 1)] = settings.switches;
    for (std::uint16_t cell = 0; cell < kMixerRows * kMixerColumns; ++cell) {
        cells_[Key(kCrosspoint, cell)] = settings.crosspoint;
    }
}

bool VendorMixer::IsCell(std::uint16_t wIndex, std::uint16_t wValue) {
    switch (wIndex) {
    case kVolume:
    case kMute:
        return std::find(std::begin(kChannelCodes), std::end(kChannelCodes), wValue) != std::end(kChannelCodes);
    case kPhantom:
    case kOutputBoost:
    case kHiZ:
        return wValue == 1;
    case kCrosspoint:
        return wValue < kMixerRows * kMixerColumns;
    default:
        return false;
    }
}

std::optional<std::uint8_t> VendorMixer::Cell(std::uint16_t wIndex, std::uint16_t wValue) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = cells_.find(Key(wIndex, wValue));
    if (it == cells_.end()) return std::nullopt;
    return it->second;
}

bool VendorMixer::SetCell(std::uint16_t wIndex, std::uint16_t wValue, std::uint8_t value) {
    // IsCell repeats the constructor's layout, so keys outside it are refused before the lock is
    // taken.
    if (!IsCell(wIndex, wValue)) return false;
    std::lock_guard<std::mutex> g(mutex_);
    cells_[Key(wIndex, wValue)] = value;
    return true;
}

std::uint8_t VendorMixer::Crosspoint(unsigned row, unsigned column) const {
    // Row and column map to one flat cell index; a missing cell reads as 0.
    return Cell(kCrosspoint, static_cast<std::uint16_t>(row * kMixerColumns + column)).value_or(0);
}

double VendorMixer::OutputGain(unsigned output) const {
    // Only outputs 1 to 4 have a gain; mute forces 0.0.
    if (output < 1 || output > 4) return 0.0;
    const auto code = static_cast<std::uint16_t>(output);
    if (Cell(kMute, code).value_or(0) != 0) return 0.0;
    // Volume inverts into a level: volume 108 gives level 147 and a gain of 10^((147-127)/20) =
    // 10.0, volume 128 gives 1.0, and volume 255 gives silence.
    const int level = 255 - Cell(kVolume, code).value_or(255);
    if (level <= 0) return 0.0;
    return std::pow(10.0, (level - 127) / 20.0);
}

void VendorMixer::SetSerialNumber(const std::array<std::uint8_t, 4>& serial) {
    std::lock_guard<std::mutex> g(mutex_);
    serial_ = serial;
}

void VendorMixer::SetOtg(std::uint8_t state) {
    std::lock_guard<std::mutex> g(mutex_);
    otg_ = state;
}

void VendorMixer::InjectFault(bool in, std::uint16_t wIndex, std::uint16_t wValue, Fault fault, int count) {
    std::lock_guard<std::mutex> g(mutex_);
    faults_.push_back({in, wIndex, wValue, fault, count});
}

void VendorMixer::ClearFaults() {
    std::lock_guard<std::mutex> g(mutex_);
    faults_.clear();
    // Dropping the held request lets its next try be answered normally.
    holding_.reset();
}

std::vector<VendorMixer::Request> VendorMixer::Requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return log_;
}

std::uint64_t VendorMixer::RequestsLogged() const {
    std::lock_guard<std::mutex> g(mutex_);
    return logged_;
}

void VendorMixer::SetReadLogLimit(std::size_t keep) {
    std::lock_guard<std::mutex> g(mutex_);
    readRolls_.SetKeep(keep);
}

std::size_t VendorMixer::ReadLogLimit() const {
    std::lock_guard<std::mutex> g(mutex_);
    return readRolls_.Keep();
}

void VendorMixer::ClearLog() {
    std::lock_guard<std::mutex> g(mutex_);
    log_.clear();
    readRolls_.Clear();
}

// Called with the mutex held. The first matching entry with a nonzero count wins; a positive count
// is used up one try at a time, while a negative count never changes and so matches every time.
std::optional<VendorMixer::Fault> VendorMixer::TakeFault(const SetupPacket& setup) {
    for (FaultEntry& f : faults_) {
        if (f.remaining == 0 || f.in != setup.In() || f.wIndex != setup.wIndex || f.wValue != setup.wValue) continue;
        if (f.remaining > 0) --f.remaining;
        return f.fault;
    }
    return std::nullopt;
}

// Called with the mutex held. An OUT request must carry exactly one byte with the expected
// bRequest; IN answers the 4-byte serial, the OTG byte, or any existing one-byte cell, and
// anything else stalls.
TransferResult VendorMixer::Answer(const SetupPacket& s, std::uint8_t* data, Bytes* logged) {
    if (!s.In()) {
        if (s.bRequest != kOutRequest || s.wLength != 1 || data == nullptr) return TransferResult::Stall();
        auto it = cells_.find(Key(s.wIndex, s.wValue));
        if (it == cells_.end()) return TransferResult::Stall();
        it->second = data[0];
        return TransferResult::Ack(1);
    }
    if (s.bRequest != kInRequest) return TransferResult::Stall();
    Bytes answer;
    if (s.wIndex == kSerialNumber && s.wValue == 0 && s.wLength == 4) {
        answer.assign(serial_.begin(), serial_.end());
    } else if (s.wIndex == kOtg && s.wValue == 1 && s.wLength == 1) {
        answer = {otg_};
    } else if (s.wLength == 1) {
        auto it = cells_.find(Key(s.wIndex, s.wValue));
        if (it == cells_.end()) return TransferResult::Stall();
        answer = {it->second};
    } else {
        return TransferResult::Stall();
    }
    *logged = answer;
    return DeviceModel::Reply(answer, s, data);
}

std::optional<TransferResult> VendorMixer::Handle(DeviceModel& model, const SetupPacket& s, std::uint8_t* data) {
    // Only vendor-type requests aimed at the device are claimed; any other request falls through
    // to other handlers.
    if (s.Type() != 2 || s.Recipient() != 0) return std::nullopt;
    std::unique_lock<std::mutex> g(mutex_);
    // A try of the request held for a time-out stays unanswered.
    if (holding_ && SameSetup(*holding_, s)) return TransferResult::Nak();
    // Any different request ends the hold, so the held request is answered on its next try.
    holding_.reset();

    Request entry;
    entry.setup = s;
    // OUT data is copied before Answer can change any cell; IN entries get the answered bytes
    // instead.
    if (!s.In() && data != nullptr) entry.data.assign(data, data + s.wLength);
    TransferResult r;
    bool gone = false;
    if (std::optional<Fault> fault = TakeFault(s)) {
        switch (*fault) {
        case Fault::Stall:
            entry.outcome = Outcome::Stall;
            r = TransferResult::Stall();
            break;
        case Fault::TimeOut:
            entry.outcome = Outcome::TimeOut;
            holding_ = s;
            r = TransferResult::Nak();
            break;
        case Fault::Gone:
            entry.outcome = Outcome::Gone;
            gone = true;
            r = TransferResult::Fail(USBD_STATUS_DEVICE_GONE);
            break;
        }
    } else {
        Bytes answered;
        r = Answer(s, data, &answered);
        if (s.In()) entry.data = std::move(answered);
        entry.outcome = r.handshake == Handshake::Ack ? Outcome::Ack : Outcome::Stall;
    }
    // The position comes from a counter that only grows, so entries keep their place after older
    // reads are dropped or the log is cleared.
    entry.position = logged_++;
    // The predicate marks IN entries for readRolls_, whose keep count SetReadLogLimit sets.
    readRolls_.Append(log_, std::move(entry), [](const Request& e) { return e.In(); });
    g.unlock();
    // Disconnect runs after the unlock, so the mixer's mutex is not held during the model call.
    if (gone) model.Disconnect(-1);
    return r;
}

}  // namespace simdev
