/*
 * Answers USB Audio Class 1.0 and 2.0 control requests for a simulated device, using state read
 * from its first configuration's descriptors and from the profile's behaviour section. The
 * constructor reads the audio control interface's class-specific descriptors into maps of clocks,
 * selectors, multipliers, feature units and terminals. It then reads the streaming interfaces into
 * stream records and a list of isochronous data endpoints. Handle sorts each class request by
 * recipient and class version into Uac2Interface, Uac1Interface or Uac1Endpoint, and feature units
 * of both versions share FeatureUnitRequest. When a request sets a class 2.0 clock rate or
 * selector pin, SyncEndpointRates pushes the resulting rates to the model, while a class 1.0
 * endpoint rate goes to the model directly.
 */
#include "simdevices/audio_class.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <set>

#include "simdevices/descriptors.h"

namespace simdev {

namespace {

// The bDescriptorType of class-specific interface descriptors. Descriptors of any other type in
// classSpecific are skipped.
constexpr std::uint8_t kCsInterface = 0x24;

// Reads a little-endian 16-bit value. The caller must ensure that at + 1 is inside d. For example,
// bytes 00 02 give 0x0200.
std::uint16_t Le16(const Bytes& d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

// Appends the low 16 bits of v, low byte first. Higher bits are dropped, so callers passing counts
// or signed values get them truncated to 16 bits.
void Put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Appends v as four little-endian bytes. For example, 48000 (0x0000BB80) becomes 80 BB 00 00.
void Put32(Bytes& out, std::uint32_t v) {
    Put16(out, v);
    Put16(out, v >> 16);
}

// Assembles up to `bytes` little-endian bytes of a SET request's data. The count is capped by
// wLength, so a wLength of 3 with bytes 4 reads three bytes and a wLength of 0 or null data gives
// 0.
std::uint32_t ReadData(const SetupPacket& s, const std::uint8_t* data, std::uint32_t bytes) {
    std::uint32_t v = 0;
    std::uint32_t n = std::min<std::uint32_t>(bytes, s.wLength);
    for (std::uint32_t i = 0; i < n && data != nullptr; ++i) v |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    return v;
}

// Gives a static null value for a missing key or a non-object, so lookups can be chained without
// checks. The returned reference stays valid for the whole program.
const Json::Value& Member(const Json::Value& object, const char* key) {
    static const Json::Value kNull;
    if (!object.isObject() || !object.isMember(key)) return kNull;
    return object[key];
}

// A JSON object keyed by decimal unit ids: {"16": value, ...}.
template <class F>
void ForEachId(const Json::Value& object, F f) {
    // A non-object, including the null from Member, is simply ignored.
    if (!object.isObject()) return;
    for (const std::string& key : object.getMemberNames()) {
        char* end = nullptr;
        // Base 0 accepts "16", "0x10" and "020" alike. A key with trailing characters, an empty
        // key or a value above 255 is skipped. A negative key wraps to a huge value and is skipped
        // too.
        unsigned long id = std::strtoul(key.c_str(), &end, 0);
        if (end == key.c_str() || *end != 0 || id > 255) continue;
        f(static_cast<std::uint8_t>(id), object[key]);
    }
}

}  // namespace

std::shared_ptr<AudioClassResponder> AudioClassResponder::Attach(DeviceModel& model) {
    // Captured by the handler lambda below, the shared pointer keeps the responder alive as long
    // as the handler is registered.
    auto responder = std::make_shared<AudioClassResponder>(model.GetProfile());
    // Runs before registration, so the model's streams already carry their clock's rate when the
    // first request arrives.
    responder->SyncEndpointRates(model);
    model.AddRequestHandler([responder](DeviceModel& m, const SetupPacket& s, std::uint8_t* data) {
        return responder->Handle(m, s, data);
    });
    return responder;
}

AudioClassResponder::AudioClassResponder(const Profile& profile) {
    // With no configuration every map stays empty and bcdADC_ stays 0, so Handle answers nothing.
    if (profile.configurations.empty()) return;
    config_ = ReadConfiguration(profile.configurations[0]);
    const Json::Value& extra = Member(profile.behaviour.extra, "audioClass");

    // The audio control interface: class 1 (or vendor class), subclass 1.
    std::uint8_t audioClass = 1;
    // Only the first interface whose alternate setting 0 matches class and subclass is taken (see
    // the break below). The streaming interfaces must then have that same class.
    for (const auto& [number, alternates] : config_.interfaces) {
        auto alt0 = alternates.find(0);
        if (alt0 == alternates.end()) continue;
        const AltSetting& ac = alt0->second;
        if ((ac.cls != 1 && ac.cls != 0xFF) || ac.subClass != 1) continue;
        controlInterface_ = number;
        audioClass = ac.cls;
        for (const EndpointInfo& ep : ac.endpoints) {
            // The last interrupt IN endpoint of alternate setting 0 wins. Without one, no change
            // is ever reported.
            if (ep.Type() == 3 && ep.In()) interruptEndpoint_ = ep.address;
        }
        // Descriptors are read in order and bcdADC_ is set by the header, so units and terminals
        // listed before the header are parsed as if they were class 1.0.
        for (const Bytes& d : ac.classSpecific) {
            if (d.size() < 4 || d[1] != kCsInterface) continue;
            std::uint8_t subtype = d[2];
            std::uint8_t id = d[3];
            if (subtype == 0x01 && d.size() >= 5) {
                // The header carries bcdADC at bytes 3 and 4, so the id read above is unused here.
                bcdADC_ = Le16(d, 3);
            } else if (subtype == 0x02 || subtype == 0x03) {
                // Every terminal gets a latency entry, which is what later makes Uac2Interface
                // treat the id as a terminal.
                terminalLatency_[id] = 0;
                // Class 2.0: the clock entity of the terminal (input terminal
                // bCSourceID at 7, output terminal at 8).
                const std::size_t at = subtype == 0x02 ? 7 : 8;
                if (bcdADC_ == 0x0200 && d.size() > at) terminalClock_[id] = d[at];
                // bmControls (input terminal at 14, output terminal at 9):
                // D3..2 the connector control.
                const std::size_t controls = subtype == 0x02 ? 14 : 9;
                if (bcdADC_ == 0x0200 && d.size() > controls && (d[controls] & 0x0C) != 0) connectors_[id] = 0;
            } else if (subtype == 0x0A && d.size() >= 8) {
                Clock& clock = clocks_[id];
                clock.controls = d[5];
                clock.rates = profile.ClockRates(id);
                clock.ranges = profile.ClockRanges(id);
                // StartRate picks from the clock's discrete rates and ranges as the profile sets
                // up.
                clock.current = profile.StartRate(clock.rates, clock.ranges);
            } else if (subtype == 0x0B && d.size() >= 5) {
                Selector& selector = selectors_[id];
                std::size_t pins = d[4];
                // bNrInPins at 4 is followed by the source ids. For example, two pins are read
                // from bytes 5 and 6, and the bmControls byte then sits at 7.
                for (std::size_t i = 0; i < pins && 5 + i < d.size(); ++i) selector.pins.push_back(d[5 + i]);
                // Only D1..0 are kept, so controls is 0 (none), 1 (read) or 3 (read and write).
                if (5 + pins < d.size()) selector.controls = d[5 + pins] & 0x3;
            } else if (subtype == 0x0C && d.size() >= 5) {
                // A multiplier is followed toward its single source by ClockSourceOf.
                multipliers_[id] = d[4];
            } else if (subtype == 0x06 && d.size() >= 6) {
                FeatureUnit& unit = featureUnits_[id];
                std::size_t last = d.size() - 1;  // iFeature
                if (bcdADC_ == 0x0200) {
                    // Class 2.0 bmaControls are 4 bytes each from offset 5 up to iFeature. For
                    // example, a 14-byte descriptor gives words at 5 and 9: master and channel 1.
                    for (std::size_t at = 5; at + 4 <= last; at += 4) {
                        unit.controls.push_back(static_cast<std::uint32_t>(Le16(d, at)) |
                                                (static_cast<std::uint32_t>(Le16(d, at + 2)) << 16));
                    }
                } else if (d.size() >= 7 && d[5] != 0) {
                    // Class 1.0 gives bControlSize at 5 and controls from 6. For example, a
                    // 10-byte descriptor with size 1 yields three words, at 6, 7 and 8.
                    std::size_t size = d[5];
                    for (std::size_t at = 6; at + size <= last; at += size) {
                        std::uint32_t word = 0;
                        // Only the first four bytes of a wider control field fit into the word.
                        for (std::size_t b = 0; b < size && b < 4; ++b) word |= static_cast<std::uint32_t>(d[at + b]) << (8 * b);
                        unit.controls.push_back(word);
                    }
                }
                unit.range = profile.VolumeRange(id);
            }
        }
        break;
    }

    for (const auto& [number, alternates] : config_.interfaces) {
        auto alt0 = alternates.find(0);
        // Only interfaces that have an alternate setting 0 of the control interface's class and
        // subclass 2 become streams.
        if (alt0 == alternates.end() || alt0->second.cls != audioClass || alt0->second.subClass != 2) continue;
        Stream& stream = streams_[number];
        stream.interfaceNumber = number;
        for (const auto& [alternate, setting] : alternates) {
            // Alternate settings 32 and above cannot be represented in the mask and are left out
            // of the default valid set.
            if (alternate < 32) stream.alternates |= 1u << alternate;
            // Reset for each alternate setting, so an endpoint only takes a terminal link from the
            // same setting's AS_GENERAL descriptor.
            std::optional<std::uint8_t> terminalLink;
            for (const Bytes& d : setting.classSpecific) {
                // AS_GENERAL: bTerminalLink, then (class 2.0) bmControls.
                if (d.size() >= 4 && d[2] == 0x01) terminalLink = d[3];
                // bmControls of every alternate setting are ORed, so a control declared in any
                // setting counts for the whole interface.
                if (bcdADC_ == 0x0200 && d.size() >= 5 && d[2] == 0x01) stream.controls |= d[4];
            }
            for (const EndpointInfo& ep : setting.endpoints) {
                // Type 1 is isochronous. Feedback endpoints are excluded, so only data endpoints
                // get rates.
                if (ep.Type() != 1 || ep.feedback) continue;
                if (std::find(isoEndpoints_.begin(), isoEndpoints_.end(), ep.address) == isoEndpoints_.end()) {
                    isoEndpoints_.push_back(ep.address);
                }
                // The first alternate setting that links an endpoint to a terminal decides its
                // clock. Later links are ignored.
                if (terminalLink && !endpointTerminal_.count(ep.address)) endpointTerminal_[ep.address] = *terminalLink;
            }
        }
    }

    // Behaviour beyond rates and ranges.
    ForEachId(Member(extra, "clockValid"), [&](std::uint8_t id, const Json::Value& v) {
        // Entries for ids that are not parsed clocks, or that are not booleans, are ignored.
        if (clocks_.count(id) && v.isBool()) clocks_[id].valid = v.asBool();
    });
    ForEachId(Member(extra, "selectorPins"), [&](std::uint8_t id, const Json::Value& v) {
        // The pin is not checked against the selector's inputs. A value of 0, or one above
        // bNrInPins, makes ClockSourceOf find no source. Values above 255 are truncated by the
        // cast.
        if (selectors_.count(id) && v.isUInt()) selectors_[id].current = static_cast<std::uint8_t>(v.asUInt());
    });
    ForEachId(Member(extra, "terminalLatency"), [&](std::uint8_t id, const Json::Value& v) {
        // Unlike the other entries, an unknown id is added as well and then answers as a terminal
        // in Uac2Interface.
        if (v.isUInt()) terminalLatency_[id] = v.asUInt();
    });
    ForEachId(Member(extra, "validAltSettings"), [&](std::uint8_t id, const Json::Value& v) {
        // The mask replaces the default of all alternate settings present in the VAL_ALT_SETTINGS
        // answer.
        if (streams_.count(id) && v.isUInt()) streams_[id].validMask = v.asUInt();
    });
    // Class 1.0 endpoints start as their format says.
    if (bcdADC_ != 0x0200) {
        for (std::uint8_t ep : isoEndpoints_) {
            std::vector<std::uint32_t> rates;
            std::vector<RateRange> ranges;
            for (const auto& [number, alternates] : config_.interfaces) {
                for (const auto& [alternate, setting] : alternates) {
                    for (const EndpointInfo& e : setting.endpoints) {
                        // The search goes on through later settings until one setting's format
                        // yields any rate or range.
                        if (e.address == ep && rates.empty() && ranges.empty()) Uac1FormatRates(setting, &rates, &ranges);
                    }
                }
            }
            endpointRates_[ep] = profile.StartRate(rates, ranges);
        }
    }
}

bool AudioClassResponder::Clock::Offers(std::uint32_t hz) const {
    // A rate is offered if it is one of the discrete rates or lies in any range as
    // RateRange::Offers judges it.
    if (std::find(rates.begin(), rates.end(), hz) != rates.end()) return true;
    for (const RateRange& r : ranges) {
        if (r.Offers(hz)) return true;
    }
    return false;
}

std::optional<std::uint8_t> AudioClassResponder::ClockSourceOf(std::uint8_t entity) const {
    std::set<std::uint8_t> visited;  // a selector or multiplier loop leads nowhere
    // insert fails once an entity repeats, which ends the loop. For example, selector 40 at pin 1
    // leading to multiplier 41 whose source is 40 gives no source.
    while (visited.insert(entity).second) {
        if (clocks_.count(entity)) return entity;
        if (auto s = selectors_.find(entity); s != selectors_.end()) {
            const Selector& sel = s->second;
            // Pins are 1-based. For example, pins {10, 11} at current 2 continue at entity 11.
            if (sel.current == 0 || sel.current > sel.pins.size()) return std::nullopt;
            entity = sel.pins[sel.current - 1u];
        } else if (auto m = multipliers_.find(entity); m != multipliers_.end()) {
            entity = m->second;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void AudioClassResponder::SyncEndpointRates(DeviceModel& model) {
    for (std::uint8_t ep : isoEndpoints_) {
        std::uint32_t hz = 0;
        // Class 2.0 follows endpoint, then terminal link, then the terminal's clock entity, then
        // the clock source.
        if (bcdADC_ == 0x0200) {
            std::optional<std::uint8_t> source;
            auto link = endpointTerminal_.find(ep);
            if (link != endpointTerminal_.end()) {
                auto clock = terminalClock_.find(link->second);
                if (clock != terminalClock_.end()) source = ClockSourceOf(clock->second);
            } else if (clocks_.size() == 1) {
                source = clocks_.begin()->first;  // no terminal link: the function's only clock
            }
            // The source is always a key of clocks_, so the lookup adds no entry.
            if (source) hz = clocks_[*source].current;
            // A rate of 0 (no source, or a source without a start rate) leaves the stored rate and
            // the model's stream untouched.
            if (hz != 0) endpointRates_[ep] = hz;
        } else {
            // operator[] yields 0 for an endpoint without a start rate, and 0 is not pushed to the
            // model.
            hz = endpointRates_[ep];
        }
        if (hz != 0) model.SetSampleRate(ep, hz);
    }
}

const AltSetting* AudioClassResponder::EndpointAlt(const DeviceModel& model, std::uint8_t endpoint) const {
    const AltSetting* first = nullptr;
    for (const auto& [number, alternates] : config_.interfaces) {
        const int current = model.AlternateSetting(number);
        for (const auto& [alternate, setting] : alternates) {
            for (const EndpointInfo& e : setting.endpoints) {
                if (e.address != endpoint) continue;
                // A match in the interface's current alternate setting wins at once. Otherwise the
                // first match in interface and alternate order is kept.
                if (current == alternate) return &setting;
                if (first == nullptr) first = &setting;
            }
        }
    }
    return first;
}

// The state getters below answer 0 or false for unknown ids or channels, without adding entries.
std::uint32_t AudioClassResponder::ClockRate(std::uint8_t clockId) const {
    auto it = clocks_.find(clockId);
    return it == clocks_.end() ? 0 : it->second.current;
}
bool AudioClassResponder::ClockValid(std::uint8_t clockId) const {
    auto it = clocks_.find(clockId);
    return it != clocks_.end() && it->second.valid;
}
std::uint8_t AudioClassResponder::SelectorPin(std::uint8_t selectorId) const {
    auto it = selectors_.find(selectorId);
    return it == selectors_.end() ? 0 : it->second.current;
}
std::int16_t AudioClassResponder::Volume(std::uint8_t unitId, std::uint8_t channel) const {
    auto it = featureUnits_.find(unitId);
    if (it == featureUnits_.end()) return 0;
    auto v = it->second.volume.find(channel);
    return v == it->second.volume.end() ? 0 : v->second;
}
bool AudioClassResponder::Mute(std::uint8_t unitId, std::uint8_t channel) const {
    auto it = featureUnits_.find(unitId);
    if (it == featureUnits_.end()) return false;
    auto v = it->second.mute.find(channel);
    return v != it->second.mute.end() && v->second != 0;
}
std::uint32_t AudioClassResponder::EndpointRate(std::uint8_t endpoint) const {
    auto it = endpointRates_.find(endpoint);
    return it == endpointRates_.end() ? 0 : it->second;
}

void AudioClassResponder::SetClockValid(std::uint8_t clockId, bool valid, InvalidClockAnswer answer) {
    // operator[] creates a Clock for an unknown id. That Clock has no controls, so every request
    // to that entity then stalls.
    clocks_[clockId].valid = valid;
    clocks_[clockId].invalidAnswer = answer;
}
void AudioClassResponder::LoseClock(DeviceModel& model, std::uint8_t clockId, InvalidClockAnswer answer) {
    SetClockValid(clockId, false, answer);
    // The message reports a change of control selector 0x02, the CLOCK_VALID control of a clock
    // source, on channel 0. Without an interrupt endpoint only the state changes.
    if (interruptEndpoint_) model.QueueIn(*interruptEndpoint_, InterruptMessage(clockId, 0x02, 0));
}

void AudioClassResponder::SetSelectorAnswer(std::uint8_t selectorId, Bytes answer) {
    // An unknown id gets a selector with no pins. GET CUR still answers the override, because
    // Uac2Interface checks the override first.
    selectors_[selectorId].answerOverride = std::move(answer);
}
void AudioClassResponder::SetRangeAnswer(std::uint8_t clockId, Bytes answer) {
    clocks_[clockId].rangeOverride = std::move(answer);
}
void AudioClassResponder::SetVolumeRangeAnswer(std::uint8_t unitId, std::uint8_t channel, Bytes answer) {
    featureUnits_[unitId].rangeOverride[channel] = std::move(answer);
}
void AudioClassResponder::SetReportedRate(std::uint8_t clockId, std::optional<std::uint32_t> hz) {
    // The reported value only affects what GET CUR answers. The current rate and the streams keep
    // the value that was set.
    clocks_[clockId].reported = hz;
}

bool AudioClassResponder::SetConnector(DeviceModel& model, std::uint8_t terminalId, std::uint32_t channelConfig) {
    auto it = connectors_.find(terminalId);
    if (it == connectors_.end()) return false;
    // A config of 0 means unplugged, and GET CUR then answers a channel count of 0.
    it->second = channelConfig;
    if (interruptEndpoint_) model.QueueIn(*interruptEndpoint_, InterruptMessage(terminalId, 0x02, 0));
    return true;
}

std::uint32_t AudioClassResponder::Connector(std::uint8_t terminalId) const {
    auto it = connectors_.find(terminalId);
    return it == connectors_.end() ? 0 : it->second;
}

Bytes AudioClassResponder::InterruptMessage(std::uint8_t entity, std::uint8_t controlSelector,
                                            std::uint8_t channel) const {
    Bytes message{0x00, 0x01};
    // The message is bInfo 0, bAttribute 0x01 (CUR), wValue and wIndex. For example, entity 10,
    // selector 2, channel 0 and interface 0 give 00 01 00 02 00 0A.
    Put16(message, static_cast<std::uint32_t>(controlSelector << 8 | channel));
    // If no control interface was found, controlInterface_ is 0xFF and goes into the low byte of
    // wIndex.
    Put16(message, static_cast<std::uint32_t>(entity << 8 | controlInterface_));
    return message;
}

std::optional<TransferResult> AudioClassResponder::Handle(DeviceModel& model, const SetupPacket& s,
                                                          std::uint8_t* data) {
    // Returning nullopt leaves the request to other handlers or the model, while Stall answers it
    // here.
    if (s.Type() != 1) return std::nullopt;  // class requests only
    std::uint8_t recipient = s.bmRequestType & 0x1F;
    // Endpoint requests are answered only for exactly 0x0100. Any other version, including 0,
    // passes them on.
    if (recipient == 2) return bcdADC_ == 0x0100 ? Uac1Endpoint(model, s, data) : std::nullopt;
    if (recipient != 1) return std::nullopt;
    if (bcdADC_ == 0x0200) return Uac2Interface(model, s, data);
    if (bcdADC_ == 0x0100) return Uac1Interface(s, data);
    return std::nullopt;
}

std::optional<TransferResult> AudioClassResponder::FeatureUnitRequest(FeatureUnit& unit, const SetupPacket& s,
                                                                      std::uint8_t* data) {
    bool uac2 = bcdADC_ == 0x0200;
    std::uint8_t selector = static_cast<std::uint8_t>(s.wValue >> 8);
    std::uint8_t channel = static_cast<std::uint8_t>(s.wValue & 0xFF);
    // Channel 0 is the master control, and a channel beyond the parsed bmaControls stalls.
    if (channel >= unit.controls.size()) return TransferResult::Stall();
    std::uint32_t word = unit.controls[channel];
    // Class 2.0 gives two bits per control (01 read-only, 11 read and write);
    // class 1.0 one bit, and every control it has can be set.
    bool hasMute = uac2 ? (word & 0x3) != 0 : (word & 0x1) != 0;
    bool hasVolume = uac2 ? (word & 0xC) != 0 : (word & 0x2) != 0;
    // For example, a class 2.0 word 0x0F makes mute and volume writable. A word of 0x05 makes both
    // read-only, so their SET stalls.
    bool setMute = uac2 ? (word & 0x3) == 0x3 : hasMute;
    bool setVolume = uac2 ? (word & 0xC) == 0xC : hasVolume;
    // CUR is 0x01 in class 2.0 and GET_CUR 0x81 in class 1.0. A SET uses 0x01 in both.
    std::uint8_t cur = uac2 ? 0x01 : 0x81;
    if (selector == 1 && hasMute) {
        if (!s.In() && s.bRequest == 0x01 && setMute) {
            // Only the first data byte counts. A SET with wLength 0 stores 0.
            unit.mute[channel] = static_cast<std::uint8_t>(ReadData(s, data, 1));
            return TransferResult::Ack(s.wLength);
        }
        // operator[] adds a 0 entry for a channel never set, so unset channels read as unmuted.
        if (s.In() && s.bRequest == cur) return DeviceModel::Reply(Bytes{unit.mute[channel]}, s, data);
        return TransferResult::Stall();
    }
    if (selector == 2 && hasVolume) {
        if (!s.In() && s.bRequest == 0x01 && setVolume) {
            // The two bytes are taken as signed, so 00 FF stores -256.
            unit.volume[channel] = static_cast<std::int16_t>(ReadData(s, data, 2));
            return TransferResult::Ack(s.wLength);
        }
        if (!s.In()) return TransferResult::Stall();
        Bytes answer;
        auto override = unit.rangeOverride.find(channel);
        if (s.bRequest == cur) {
            Put16(answer, static_cast<std::uint16_t>(unit.volume[channel]));
        } else if (uac2 && s.bRequest == 0x02) {
            if (override != unit.rangeOverride.end()) return DeviceModel::Reply(override->second, s, data);
            // One subrange followed by MIN, MAX and RES, 2 bytes each, makes 8 bytes in all.
            Put16(answer, 1);
            Put16(answer, static_cast<std::uint16_t>(unit.range.minimum));
            Put16(answer, static_cast<std::uint16_t>(unit.range.maximum));
            Put16(answer, static_cast<std::uint16_t>(unit.range.resolution));
        } else if (!uac2 && s.bRequest >= 0x82 && s.bRequest <= 0x84) {
            // 0x82 GET_MIN, 0x83 GET_MAX and 0x84 GET_RES select index 0, 1 or 2.
            std::size_t index = s.bRequest - 0x82u;
            if (override != unit.rangeOverride.end()) {
                // Three 2-byte answers in a row; a shorter override gives
                // short answers or a stall.
                const Bytes& raw = override->second;
                // For example, a 5-byte override gives MIN from bytes 0–1, MAX from bytes 2–3 and
                // a 1-byte RES. A 4-byte override stalls GET_RES.
                if (raw.size() <= index * 2) return TransferResult::Stall();
                Bytes slice(raw.begin() + static_cast<std::ptrdiff_t>(index * 2),
                           raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size(), index * 2 + 2)));
                return DeviceModel::Reply(slice, s, data);
            }
            std::int32_t values[3] = {unit.range.minimum, unit.range.maximum, unit.range.resolution};
            Put16(answer, static_cast<std::uint16_t>(values[index]));
        } else {
            return TransferResult::Stall();
        }
        return DeviceModel::Reply(answer, s, data);
    }
    return TransferResult::Stall();
}

std::optional<TransferResult> AudioClassResponder::Uac2Interface(DeviceModel& model, const SetupPacket& s,
                                                                 std::uint8_t* data) {
    // Interface requests carry the entity in the high byte of wIndex and the interface in the low
    // byte.
    std::uint8_t interfaceNumber = static_cast<std::uint8_t>(s.wIndex & 0xFF);
    std::uint8_t entity = static_cast<std::uint8_t>(s.wIndex >> 8);
    std::uint8_t selector = static_cast<std::uint8_t>(s.wValue >> 8);
    bool get = s.In();

    auto stream = streams_.find(interfaceNumber);
    // Only GET CUR is allowed here. A streaming interface request with a nonzero entity falls
    // through and, not being the control interface, is passed on.
    if (stream != streams_.end() && entity == 0) {
        if (!get || s.bRequest != 0x01) return TransferResult::Stall();
        // AS_GENERAL bmControls: D1..0 active, D3..2 valid alternate settings.
        const std::uint8_t declared = stream->second.controls;
        if (selector == 2 && (declared & 0x0C) != 0) {
            std::uint32_t mask = stream->second.validMask.value_or(stream->second.alternates);
            Bytes answer;
            // The answer is bControlSize followed by the mask. For example, alternate settings 0,
            // 1 and 2 give {1, 0x07}, and a mask above 0xFF switches to a 4-byte field.
            if (mask <= 0xFF) {
                answer = {1, static_cast<std::uint8_t>(mask)};
            } else {
                answer = {4};
                Put32(answer, mask);
            }
            return DeviceModel::Reply(answer, s, data);
        }
        if (selector == 1 && (declared & 0x03) != 0) {
            int alternate = model.AlternateSetting(interfaceNumber);
            // A negative alternate from the model is answered as 0.
            return DeviceModel::Reply(Bytes{static_cast<std::uint8_t>(alternate < 0 ? 0 : alternate)}, s, data);
        }
        return TransferResult::Stall();
    }
    if (interfaceNumber != controlInterface_) return std::nullopt;

    if (auto it = clocks_.find(entity); it != clocks_.end()) {
        Clock& clock = it->second;
        // In SAM_FREQ, D1..0 of the clock's bmControls are 01 for read-only and 11 for read and
        // write.
        if (selector == 1 && s.bRequest == 0x01) {
            if ((clock.controls & 0x1) == 0) return TransferResult::Stall();
            if (get) {
                if (!clock.valid && clock.invalidAnswer == InvalidClockAnswer::Stall) return TransferResult::Stall();
                // An invalid clock set to answer Zero reports 0. A valid clock reports the quirk
                // rate if one is set, else its current rate.
                std::uint32_t hz = clock.valid ? clock.reported.value_or(clock.current) : 0;
                Bytes answer;
                Put32(answer, hz);
                return DeviceModel::Reply(answer, s, data);
            }
            std::uint32_t hz = ReadData(s, data, 4);
            // The SET is accepted only for a writable control, exactly four data bytes and a rate
            // the clock offers.
            if ((clock.controls & 0x3) != 0x3 || s.wLength != 4 || !clock.Offers(hz)) return TransferResult::Stall();
            clock.current = hz;
            // Resyncing here keeps every stream fed by this clock, including those reached through
            // selectors or multipliers, at the new rate.
            SyncEndpointRates(model);
            return TransferResult::Ack(s.wLength);
        }
        if (selector == 1 && s.bRequest == 0x02 && get) {
            if ((clock.controls & 0x1) == 0) return TransferResult::Stall();
            if (clock.rangeOverride) return DeviceModel::Reply(*clock.rangeOverride, s, data);
            // Discrete rates as subranges of one rate, then the profile's
            // continuous or stepped subranges.
            Bytes answer;
            // A count above 65535 is truncated by Put16. For example, rates {44100, 48000} with no
            // ranges give 26 bytes: 02 00, then two 12-byte triples with resolution 0.
            Put16(answer, static_cast<std::uint32_t>(clock.rates.size() + clock.ranges.size()));
            for (std::uint32_t r : clock.rates) {
                Put32(answer, r);
                Put32(answer, r);
                Put32(answer, 0);
            }
            for (const RateRange& r : clock.ranges) {
                Put32(answer, r.minimum);
                Put32(answer, r.maximum);
                Put32(answer, r.resolution);
            }
            return DeviceModel::Reply(answer, s, data);
        }
        // CLOCK_VALID is answered only when bit 2 of the clock's bmControls declares it readable.
        if (selector == 2 && s.bRequest == 0x01 && get && (clock.controls & 0x4) != 0) {
            return DeviceModel::Reply(Bytes{static_cast<std::uint8_t>(clock.valid ? 1 : 0)}, s, data);
        }
        return TransferResult::Stall();
    }
    if (auto it = selectors_.find(entity); it != selectors_.end()) {
        Selector& sel = it->second;
        if (selector != 1 || s.bRequest != 0x01) return TransferResult::Stall();
        if (get) {
            // The override is answered before the control check, so even a selector without a
            // declared control returns it.
            if (sel.answerOverride) return DeviceModel::Reply(*sel.answerOverride, s, data);
            if (sel.controls == 0) return TransferResult::Stall();
            return DeviceModel::Reply(Bytes{sel.current}, s, data);
        }
        std::uint32_t pin = ReadData(s, data, 1);
        // The pin must be from 1 to bNrInPins. For example, with two pins, a pin of 3 stalls.
        if (sel.controls != 0x3 || s.wLength != 1 || pin == 0 || pin > sel.pins.size()) return TransferResult::Stall();
        sel.current = static_cast<std::uint8_t>(pin);
        // Changing the pin can switch the clock source of downstream terminals, so their endpoints
        // are resynced.
        SyncEndpointRates(model);
        return TransferResult::Ack(s.wLength);
    }
    if (auto it = featureUnits_.find(entity); it != featureUnits_.end()) {
        return FeatureUnitRequest(it->second, s, data);
    }
    if (auto it = terminalLatency_.find(entity); it != terminalLatency_.end()) {
        auto connector = connectors_.find(entity);
        // Selector 2 is CONNECTOR on terminals. It is answered only when the terminal's bmControls
        // declared it.
        if (selector == 2 && s.bRequest == 0x01 && get && connector != connectors_.end()) {
            const std::uint32_t plugged = connector->second;
            // For example, plugged 0x3 gives {2, 03 00 00 00, 0}.
            Bytes answer{static_cast<std::uint8_t>(std::popcount(plugged))};
            Put32(answer, plugged);
            answer.push_back(0);  // iChannelNames
            return DeviceModel::Reply(answer, s, data);
        }
        // Selector 7 is TE_LATENCY, answered as 4 little-endian bytes.
        if (selector == 7 && s.bRequest == 0x01 && get) {
            Bytes answer;
            Put32(answer, it->second);
            return DeviceModel::Reply(answer, s, data);
        }
        return TransferResult::Stall();
    }
    return TransferResult::Stall();
}

std::optional<TransferResult> AudioClassResponder::Uac1Interface(const SetupPacket& s, std::uint8_t* data) {
    std::uint8_t interfaceNumber = static_cast<std::uint8_t>(s.wIndex & 0xFF);
    std::uint8_t entity = static_cast<std::uint8_t>(s.wIndex >> 8);
    // Class 1.0 interface requests reach only feature units. Any other entity on the control
    // interface stalls.
    if (interfaceNumber != controlInterface_) return std::nullopt;
    if (auto it = featureUnits_.find(entity); it != featureUnits_.end()) {
        return FeatureUnitRequest(it->second, s, data);
    }
    return TransferResult::Stall();
}

std::optional<TransferResult> AudioClassResponder::Uac1Endpoint(DeviceModel& model, const SetupPacket& s,
                                                                std::uint8_t* data) {
    // The low byte of wIndex is the endpoint address including its direction bit, matched as
    // stored in isoEndpoints_.
    std::uint8_t endpoint = static_cast<std::uint8_t>(s.wIndex & 0xFF);
    if (std::find(isoEndpoints_.begin(), isoEndpoints_.end(), endpoint) == isoEndpoints_.end()) return std::nullopt;
    const AltSetting* alt = EndpointAlt(model, endpoint);
    // The class-specific endpoint descriptor's bmAttributes D0 declares the
    // sampling frequency control.
    bool control = false;
    if (alt != nullptr) {
        for (const EndpointInfo& e : alt->endpoints) {
            const Bytes& cs = e.classSpecific;
            // A class-specific EP_GENERAL descriptor (subtype 0x01) carries bmAttributes at byte
            // 3.
            if (e.address == endpoint && cs.size() >= 4 && cs[2] == 0x01) control = (cs[3] & 0x01) != 0;
        }
    }
    // wValue 0x0100 is the SAMPLING_FREQ control on channel 0. Anything else, or an absent
    // control, stalls.
    if (!endpointRateControl_.value_or(control) || s.wValue != 0x0100) return TransferResult::Stall();
    if (!s.In() && s.bRequest == 0x01) {
        if (s.wLength != 3) return TransferResult::Stall();
        // The rate is 3 little-endian bytes. For example, 48000 arrives as 80 BB 00.
        std::uint32_t hz = ReadData(s, data, 3);
        std::vector<std::uint32_t> rates;
        std::vector<RateRange> ranges;
        if (alt != nullptr) Uac1FormatRates(*alt, &rates, &ranges);
        bool offered = std::find(rates.begin(), rates.end(), hz) != rates.end();
        for (const RateRange& r : ranges) offered = offered || r.Offers(hz);
        // Without an alternate setting there are no rates, so every SET stalls.
        if (!offered) return TransferResult::Stall();
        endpointRates_[endpoint] = hz;
        model.SetSampleRate(endpoint, hz);
        return TransferResult::Ack(s.wLength);
    }
    if (s.In() && s.bRequest == 0x81) {
        // operator[] yields 0 for an endpoint that has no start rate.
        std::uint32_t hz = endpointRates_[endpoint];
        Bytes answer{static_cast<std::uint8_t>(hz), static_cast<std::uint8_t>(hz >> 8),
                     static_cast<std::uint8_t>(hz >> 16)};
        return DeviceModel::Reply(answer, s, data);
    }
    return TransferResult::Stall();
}

}  // namespace simdev
