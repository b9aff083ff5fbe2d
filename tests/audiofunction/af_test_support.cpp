/*
 * Provides the shared test helpers. FakeRequests logs every call and answers class GETs from a
 * table keyed by request, wValue and wIndex; a GET with no entry stalls, and a SET CUR rewrites
 * the stored CUR answer so later reads see what was written. Little-endian field helpers and
 * audio-class descriptor builders prefix each descriptor with its length. BuildConfiguration
 * stitches those descriptors into a full configuration and patches the header lengths once the
 * sizes are known. KernelFixture creates the simulated kernel and fails the test if pool
 * allocations remain at tear-down. ModelFixture adds a pool-allocated controller and a Build step
 * that keeps the descriptor bytes alive in block.
 */
#include "af_test_support.h"

#include <cstdio>
#include <cstring>

namespace aftest {

std::string LoggedRequest::Describe() const {
    char text[96];
    // names is indexed by kind, so its order must follow the order of the LoggedRequest kinds.
    // Example: a 4-byte SET to entity 0x10 is described as "SET 01 0100 1000 4" followed by its
    // data bytes in hex.
    const char* names[] = {"GET", "SET", "EPGET", "EPSET", "ALT", "STR", "LANG"};
    std::snprintf(text, sizeof(text), "%s %02X %04X %04X %u", names[kind], bRequest, wValue, wIndex,
                  static_cast<unsigned>(length));
    std::string s = text;
    for (UCHAR b : data) {
        std::snprintf(text, sizeof(text), " %02X", b);
        s += text;
    }
    return s;
}

FakeRequests::FakeRequests() { setInterfaceRequestTimeout = 500; }

// Replaces any earlier answer for the same key.
void FakeRequests::Answer(UCHAR bRequest, USHORT wValue, USHORT wIndex, Bytes answer) {
    answers_[Key{bRequest, wValue, wIndex}] = std::move(answer);
}
// Removing the answer is what makes a later GET stall, since ClassInterfaceGet stalls on a missing
// key.
void FakeRequests::Stall(UCHAR bRequest, USHORT wValue, USHORT wIndex) { answers_.erase(Key{bRequest, wValue, wIndex}); }
// Only SETs on this key stall. A stored GET answer for it stays in place.
void FakeRequests::StallSet(UCHAR bRequest, USHORT wValue, USHORT wIndex) {
    setStalls_.insert(Key{bRequest, wValue, wIndex});
}
void FakeRequests::StallEndpointSet(UCHAR endpoint) { endpointStalls_.insert(endpoint); }
void FakeRequests::StallAltSetting(UCHAR i, UCHAR a) { altStalls_.insert({i, a}); }

std::vector<std::string> FakeRequests::LogText() const {
    std::vector<std::string> out;
    for (const LoggedRequest& r : log_) out.push_back(r.Describe());
    return out;
}

// Leaves out string and language requests so tests can compare only the class traffic.
std::vector<std::string> FakeRequests::ClassLogText() const {
    std::vector<std::string> out;
    for (const LoggedRequest& r : log_) {
        if (r.kind == LoggedRequest::String || r.kind == LoggedRequest::Languages) continue;
        out.push_back(r.Describe());
    }
    return out;
}

NTSTATUS FakeRequests::GetLanguageIds(USHORT* buffer, ULONG capacity, ULONG* count) {
    // The call is logged before the stall check, so failed requests also appear in the log.
    log_.push_back({LoggedRequest::Languages, 0, 0, 0, capacity, {}});
    *count = 0;
    if (languagesStall_) return STATUS_UNSUCCESSFUL;
    ULONG n = 0;
    for (; n < capacity && n < languages_.size(); ++n) buffer[n] = languages_[n];
    *count = n;
    return STATUS_SUCCESS;
}

// The same rules as a device apply: index 0 and a capacity with no room beyond the terminator are
// refused. A missing index fails, and a long string is cut to capacity - 1 characters.
NTSTATUS FakeRequests::GetStringDescriptor(UCHAR index, USHORT languageId, PWCHAR buffer, ULONG capacity) {
    log_.push_back({LoggedRequest::String, index, languageId, 0, capacity, {}});
    if (index == 0 || capacity <= 1) return STATUS_INVALID_PARAMETER;
    buffer[0] = 0;
    auto it = strings_.find(index);
    if (it == strings_.end()) return STATUS_UNSUCCESSFUL;
    ULONG n = 0;
    for (; n + 1 < capacity && n < it->second.size(); ++n) buffer[n] = it->second[n];
    buffer[n] = 0;
    return STATUS_SUCCESS;
}

XSTATUS FakeRequests::ClassInterfaceGet(UCHAR bRequest, UCHAR controlSelector, UCHAR channel, UCHAR entityId,
                                        UCHAR interfaceNumber, PVOID buffer, ULONG length, ULONG* bytesTransferred,
                                        ULONG timeoutMs) {
    USHORT wValue = static_cast<USHORT>(controlSelector << 8 | channel);
    USHORT wIndex = static_cast<USHORT>(entityId << 8 | interfaceNumber);
    log_.push_back({LoggedRequest::Get, bRequest, wValue, wIndex, length, {}});
    *bytesTransferred = 0;
    // Every class GET must carry a nonzero timeout.
    EXPECT_GT(timeoutMs, 0u);
    auto it = answers_.find(Key{bRequest, wValue, wIndex});
    if (it == answers_.end()) return kStall;
    // With reportOverlong set, the reported byte count is the full answer size even when only
    // length bytes were copied. This lets tests feed an overlong transfer count.
    ULONG n = std::min<ULONG>(length, static_cast<ULONG>(it->second.size()));
    if (n > 0) std::memcpy(buffer, it->second.data(), n);
    *bytesTransferred = reportOverlong ? static_cast<ULONG>(it->second.size()) : n;
    return XSTATUS_SUCCESS;
}

XSTATUS FakeRequests::ClassInterfaceSet(UCHAR bRequest, UCHAR controlSelector, UCHAR channel, UCHAR entityId,
                                        UCHAR interfaceNumber, PVOID buffer, ULONG length, ULONG* bytesTransferred,
                                        ULONG timeoutMs) {
    USHORT wValue = static_cast<USHORT>(controlSelector << 8 | channel);
    USHORT wIndex = static_cast<USHORT>(entityId << 8 | interfaceNumber);
    const UCHAR* p = static_cast<const UCHAR*>(buffer);
    log_.push_back({LoggedRequest::Set, bRequest, wValue, wIndex, length, Bytes(p, p + length)});
    *bytesTransferred = 0;
    // A stalled SET changes no stored answer.
    if (setStalls_.count(Key{bRequest, wValue, wIndex})) return kStall;
    // A device answers the next GET CUR with what was set.
    if (bRequest == 0x01) {
        Key get{0x01, wValue, wIndex};
        Key get10{0x81, wValue, wIndex};
        if (answers_.count(get10)) answers_[get10] = Bytes(p, p + length);
        answers_[get] = Bytes(p, p + length);
    }
    *bytesTransferred = length;
    return XSTATUS_SUCCESS;
}

XSTATUS FakeRequests::ClassEndpointGet(UCHAR bRequest, UCHAR controlSelector, UCHAR endpointAddress, PVOID buffer,
                                       ULONG length, ULONG* bytesTransferred, ULONG timeoutMs) {
    log_.push_back({LoggedRequest::EndpointGet, bRequest, static_cast<USHORT>(controlSelector << 8),
                    endpointAddress, length, {}});
    *bytesTransferred = 0;
    // Endpoint GETs always stall here, whatever the request.
    return kStall;
}

XSTATUS FakeRequests::ClassEndpointSet(UCHAR bRequest, UCHAR controlSelector, UCHAR endpointAddress, PVOID buffer,
                                       ULONG length, ULONG* bytesTransferred, ULONG timeoutMs) {
    const UCHAR* p = static_cast<const UCHAR*>(buffer);
    log_.push_back({LoggedRequest::EndpointSet, bRequest, static_cast<USHORT>(controlSelector << 8),
                    endpointAddress, length, Bytes(p, p + length)});
    *bytesTransferred = 0;
    if (endpointStalls_.count(endpointAddress)) return kStall;
    ULONG rate = 0;
    // Up to four little-endian data bytes make the rate. Example: {0x80, 0xBB, 0x00} gives 0xBB80
    // = 48000, stored per endpoint address.
    for (ULONG i = 0; i < length && i < 4; ++i) rate |= static_cast<ULONG>(p[i]) << (8 * i);
    endpointRates[endpointAddress] = rate;
    *bytesTransferred = length;
    return XSTATUS_SUCCESS;
}

NTSTATUS FakeRequests::SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting) {
    // Logged with the alternate in wValue and the interface in wIndex, matching the SET_INTERFACE
    // layout.
    log_.push_back({LoggedRequest::AltSetting, 0, alternateSetting, interfaceNumber, 0, {}});
    if (altStalls_.count({interfaceNumber, alternateSetting})) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------

Bytes Le16(ULONG v) { return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8)}; }
Bytes Le24(ULONG v) { return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16)}; }
Bytes Le32(ULONG v) {
    return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16), static_cast<UCHAR>(v >> 24)};
}

// Concatenates the byte lists in order. An empty list gives an empty result.
Bytes Cat(std::initializer_list<Bytes> items) {
    Bytes out;
    for (const Bytes& p : items) out.insert(out.end(), p.begin(), p.end());
    return out;
}

namespace {
// Prepends bLength to a descriptor body.
Bytes D(Bytes body) {
    // The length counts itself. Example: an 8-byte interface body becomes a 9-byte descriptor
    // starting with 9.
    body.insert(body.begin(), static_cast<UCHAR>(body.size() + 1));
    return body;
}
}  // namespace

Bytes Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subclass, UCHAR protocol,
                UCHAR iInterface) {
    return D({0x04, number, alternate, endpoints, cls, subclass, protocol, iInterface});
}
Bytes Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval) {
    // A 7-byte endpoint descriptor. Endpoint10 adds the refresh and synch-address bytes, making 9.
    return D(Cat({{0x05, address, attributes}, Le16(maxPacket), {interval}}));
}
Bytes Endpoint10(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval, UCHAR refresh, UCHAR synch) {
    return D(Cat({{0x05, address, attributes}, Le16(maxPacket), {interval, refresh, synch}}));
}
Bytes Companion(UCHAR maxBurst, UCHAR attributes, USHORT bytesPerInterval) {
    return D(Cat({{0x30, maxBurst, attributes}, Le16(bytesPerInterval)}));
}

// After D, the total length sits at bytes 6 and 7 (class 2) or bytes 5 and 6 (class 1).
// BuildConfiguration patches exactly these bytes.
Bytes Ac2Header(USHORT totalLength, UCHAR controls) {
    return D(Cat({{0x24, 0x01}, Le16(0x0200), {0x08}, Le16(totalLength), {controls}}));
}
Bytes ClockSource(UCHAR id, UCHAR attributes, UCHAR controls, UCHAR iName) {
    return D({0x24, 0x0A, id, attributes, controls, 0, iName});
}
Bytes ClockSelector(UCHAR id, std::vector<UCHAR> pins, UCHAR controls, UCHAR iName) {
    Bytes body{0x24, 0x0B, id, static_cast<UCHAR>(pins.size())};
    body.insert(body.end(), pins.begin(), pins.end());
    body.push_back(controls);
    body.push_back(iName);
    return D(body);
}
Bytes InputTerminal2(UCHAR id, USHORT type, UCHAR clock, UCHAR channels, UCHAR iChannelNames, USHORT controls,
                     UCHAR iTerminal) {
    // The 32-bit channel config is 3 for two channels and 0 otherwise.
    return D(Cat({{0x24, 0x02, id}, Le16(type), {0, clock, channels}, Le32(channels == 2 ? 3 : 0), {iChannelNames},
                  Le16(controls), {iTerminal}}));
}
Bytes OutputTerminal2(UCHAR id, USHORT type, UCHAR source, UCHAR clock, USHORT controls, UCHAR iTerminal) {
    return D(Cat({{0x24, 0x03, id}, Le16(type), {0, source, clock}, Le16(controls), {iTerminal}}));
}
// One 32-bit control word per entry in words, including the master channel.
Bytes FeatureUnit2(UCHAR id, UCHAR source, std::vector<ULONG> words, UCHAR iFeature) {
    Bytes body{0x24, 0x06, id, source};
    for (ULONG w : words) {
        Bytes le = Le32(w);
        body.insert(body.end(), le.begin(), le.end());
    }
    body.push_back(iFeature);
    return D(body);
}
Bytes AsGeneral2(UCHAR link, UCHAR controls, UCHAR formatType, ULONG formats, UCHAR channels, UCHAR iChannelNames) {
    return D(Cat({{0x24, 0x01, link, controls, formatType}, Le32(formats), {channels}, Le32(0), {iChannelNames}}));
}
Bytes FormatType2(UCHAR type, UCHAR subslot, UCHAR bits) { return D({0x24, 0x02, type, subslot, bits}); }
Bytes CsEndpoint2() { return D({0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}); }

Bytes Ac1Header(USHORT totalLength, std::vector<UCHAR> interfaces) {
    Bytes body = Cat({{0x24, 0x01}, Le16(0x0100), Le16(totalLength), {static_cast<UCHAR>(interfaces.size())}});
    body.insert(body.end(), interfaces.begin(), interfaces.end());
    return D(body);
}
Bytes InputTerminal1(UCHAR id, USHORT type, UCHAR channels, UCHAR iChannelNames, UCHAR iTerminal) {
    return D(Cat({{0x24, 0x02, id}, Le16(type), {0, channels}, Le16(channels == 2 ? 3 : 0), {iChannelNames, iTerminal}}));
}
Bytes OutputTerminal1(UCHAR id, USHORT type, UCHAR source, UCHAR iTerminal) {
    return D(Cat({{0x24, 0x03, id}, Le16(type), {0, source, iTerminal}}));
}
Bytes FeatureUnit1(UCHAR id, UCHAR source, UCHAR controlSize, std::vector<ULONG> words, UCHAR iFeature) {
    Bytes body{0x24, 0x06, id, source, controlSize};
    for (ULONG w : words) {
        // Each word takes controlSize bytes, low byte first. Bytes past the fourth are zero.
        for (UCHAR b = 0; b < controlSize; ++b) body.push_back(b < 4 ? static_cast<UCHAR>(w >> (8 * b)) : 0);
    }
    body.push_back(iFeature);
    return D(body);
}
Bytes ExtensionUnit(UCHAR id, std::vector<UCHAR> sources) {
    Bytes body{0x24, 0x08, id, 0x01, 0x00, static_cast<UCHAR>(sources.size())};
    body.insert(body.end(), sources.begin(), sources.end());
    body.insert(body.end(), {2, 0, 0, 0, 0, 0});
    return D(body);
}
Bytes AsGeneral1(UCHAR link, USHORT formatTag) { return D(Cat({{0x24, 0x01, link, 1}, Le16(formatTag)})); }
Bytes FormatType1(UCHAR channels, UCHAR subframe, UCHAR bits, std::vector<ULONG> rates) {
    // Discrete rates follow their count as 24-bit little-endian values.
    Bytes body{0x24, 0x02, 0x01, channels, subframe, bits, static_cast<UCHAR>(rates.size())};
    for (ULONG r : rates) {
        Bytes le = Le24(r);
        body.insert(body.end(), le.begin(), le.end());
    }
    return D(body);
}
Bytes FormatType1Continuous(UCHAR channels, UCHAR subframe, UCHAR bits, ULONG lower, ULONG upper) {
    // A count of 0 marks a continuous range, and the lower and upper 24-bit limits follow it.
    return D(Cat({{0x24, 0x02, 0x01, channels, subframe, bits, 0}, Le24(lower), Le24(upper)}));
}
Bytes CsEndpoint1(UCHAR attributes) { return D({0x25, 0x01, attributes, 0, 0, 0}); }

Bytes BuildConfiguration(const FunctionLayout& layout) {
    Bytes units;
    for (const Bytes& u : layout.units) units.insert(units.end(), u.begin(), u.end());
    std::vector<UCHAR> streamingNumbers;
    // Class 1 headers list the streaming interfaces, numbered 1 to n in stream order.
    for (size_t i = 0; i < layout.streams.size(); ++i) streamingNumbers.push_back(static_cast<UCHAR>(i + 1));
    Bytes header = layout.uac2 ? Ac2Header(0, layout.headerControls) : Ac1Header(0, streamingNumbers);
    // Total length covers the header and the units but not the interface descriptor. Example: a
    // 9-byte class 2 header plus an 8-byte clock source gives 17.
    USHORT total = static_cast<USHORT>(header.size() + units.size());
    if (layout.uac2) {
        header[6] = static_cast<UCHAR>(total);
        header[7] = static_cast<UCHAR>(total >> 8);
    } else {
        header[5] = static_cast<UCHAR>(total);
        header[6] = static_cast<UCHAR>(total >> 8);
    }
    Bytes body = Interface(0, 0, layout.interruptEndpoint ? 1 : 0, layout.audioClass, 1, layout.uac2 ? 0x20 : 0,
                           layout.acName);
    body.insert(body.end(), header.begin(), header.end());
    body.insert(body.end(), units.begin(), units.end());
    // When companions are enabled, every endpoint, including the interrupt endpoint, is followed
    // by a companion descriptor.
    auto addEndpoint = [&](const Bytes& ep) {
        body.insert(body.end(), ep.begin(), ep.end());
        if (layout.companions) {
            Bytes c = Companion(0, 0);
            body.insert(body.end(), c.begin(), c.end());
        }
    };
    if (layout.interruptEndpoint) addEndpoint(layout.uac2 ? Endpoint(0x87, 0x03, 6, 4) : Endpoint10(0x87, 0x03, 2, 4));
    UCHAR interfaces = 1;
    for (size_t s = 0; s < layout.streams.size(); ++s) {
        UCHAR number = static_cast<UCHAR>(s + 1);
        ++interfaces;
        // Each streaming interface starts with an alternate 0 that has no endpoints. Its formats
        // get alternates numbered from 1.
        Bytes alt0 = Interface(number, 0, 0, layout.audioClass, 2, layout.uac2 ? 0x20 : 0);
        body.insert(body.end(), alt0.begin(), alt0.end());
        for (size_t a = 0; a < layout.streams[s].size(); ++a) {
            const std::vector<Bytes>& items = layout.streams[s][a];
            UCHAR endpoints = 0;
            for (const Bytes& p : items) {
                // A descriptor counts as an endpoint when its type byte (offset 1) is 0x05. The
                // same test decides below which items get companions.
                if (p.size() >= 2 && p[1] == 0x05) ++endpoints;
            }
            Bytes alt = Interface(number, static_cast<UCHAR>(a + 1), endpoints, layout.audioClass, 2,
                                  layout.uac2 ? 0x20 : 0);
            body.insert(body.end(), alt.begin(), alt.end());
            for (const Bytes& p : items) {
                if (p.size() >= 2 && p[1] == 0x05) {
                    addEndpoint(p);
                } else {
                    body.insert(body.end(), p.begin(), p.end());
                }
            }
        }
    }
    for (const Bytes& t : layout.trailing) body.insert(body.end(), t.begin(), t.end());
    // The 9-byte configuration header: wTotalLength includes itself, interfaces counts the control
    // interface plus one per stream, and the configuration value is 1.
    Bytes config = Cat({{0x09, 0x02}, Le16(static_cast<ULONG>(body.size() + 9)), {interfaces, 1, 0, 0x80, 50}});
    config.insert(config.end(), body.begin(), body.end());
    return config;
}

std::vector<Bytes> Alt2::Descriptors() const {
    std::vector<Bytes> items{AsGeneral2(link, controls, formatType, formats, channels),
                             FormatType2(formatType, subslot, bits), Endpoint(endpoint, attributes, maxPacket, interval),
                             CsEndpoint2()};
    // The optional feedback endpoint comes last, after the class-specific endpoint descriptor.
    if (feedback) items.push_back(Endpoint(0x80 | (endpoint + 0x10), 0x11, feedbackPacket, 4));
    return items;
}

std::vector<Bytes> Alt1::Descriptors() const {
    return {AsGeneral1(link, tag), FormatType1(channels, subframe, bits, rates),
            Endpoint10(endpoint, attributes, maxPacket, 1), CsEndpoint1(0x01)};
}

std::vector<Bytes> DefaultUnits2(UCHAR channels) {
    // channels + 1 words cover the master and each channel, all set to the same controls.
    std::vector<ULONG> words(channels + 1u, 0x0F);
    return {ClockSource(0x10, 0x03, 0x07),
            InputTerminal2(0x01, 0x0101, 0x10, channels),
            FeatureUnit2(0x0A, 0x01, words),
            OutputTerminal2(0x03, 0x0301, 0x0A, 0x10),
            InputTerminal2(0x04, 0x0603, 0x10, channels),
            FeatureUnit2(0x0B, 0x04, words),
            OutputTerminal2(0x06, 0x0101, 0x0B, 0x10)};
}

std::vector<Bytes> DefaultUnits1(UCHAR channels) {
    std::vector<ULONG> words(channels + 1u, 0x03);
    return {InputTerminal1(0x01, 0x0101, channels),
            FeatureUnit1(0x0A, 0x01, 1, words),
            OutputTerminal1(0x03, 0x0301, 0x0A),
            InputTerminal1(0x04, 0x0603, channels),
            FeatureUnit1(0x0B, 0x04, 1, words),
            OutputTerminal1(0x06, 0x0101, 0x0B)};
}

Bytes RangeAnswer(std::vector<std::array<ULONG, 3>> triples, int countOverride) {
    // A non-negative countOverride replaces the count, so tests can send a count that disagrees
    // with the triples that follow.
    Bytes out = Le16(countOverride >= 0 ? static_cast<ULONG>(countOverride) : static_cast<ULONG>(triples.size()));
    for (const auto& t : triples) {
        for (ULONG v : t) {
            Bytes le = Le32(v);
            out.insert(out.end(), le.begin(), le.end());
        }
    }
    return out;
}

void AnswerDefaults2(FakeRequests& device, std::vector<ULONG> rates, ULONG current, UCHAR channels) {
    std::vector<std::array<ULONG, 3>> triples;
    // Each rate becomes a single-value range (r, r, 0).
    for (ULONG r : rates) triples.push_back({r, r, 0});
    device.Range(0x10, 1, 0, RangeAnswer(triples));
    device.Cur(0x10, 1, 0, Le32(current));
    device.Cur(0x10, 2, 0, {1});
    for (UCHAR unit : {0x0A, 0x0B}) {
        for (UCHAR ch = 0; ch <= channels; ++ch) {
            // Volume range: one triple with min 0x8100, max 0 and res 256, for the master and each
            // channel of both feature units.
            device.Range(unit, 2, ch, Cat({Le16(1), Le16(0x8100), Le16(0), Le16(256)}));
            device.Cur(unit, 2, ch, Le16(0));
            device.Cur(unit, 1, ch, {0});
        }
    }
}

void AnswerDefaults1(FakeRequests& device, UCHAR channels) {
    for (UCHAR unit : {0x0A, 0x0B}) {
        for (UCHAR ch = 0; ch <= channels; ++ch) {
            USHORT wValue = static_cast<USHORT>(0x0200 | ch);
            USHORT wIndex = static_cast<USHORT>(unit << 8);
            // For selector 2 (volume) on each channel, the class 1 requests 0x82, 0x83, 0x84 and
            // 0x81 get the min, max, step and current values. Selector 1 gets a mute value of 0.
            device.Answer(0x82, wValue, wIndex, Le16(0x8100));
            device.Answer(0x83, wValue, wIndex, Le16(0));
            device.Answer(0x84, wValue, wIndex, Le16(256));
            device.Answer(0x81, wValue, wIndex, Le16(0));
            device.Answer(0x81, static_cast<USHORT>(0x0100 | ch), wIndex, {0});
        }
    }
}

Bytes DeviceDescriptor(USHORT bcdUSB) {
    // An 18-byte device descriptor, with bcdUSB as the only variable field.
    return Cat({{18, 0x01}, Le16(bcdUSB), {0, 0, 0, 64}, Le16(0x1234), Le16(0x5678), Le16(0x0100), {1, 2, 3, 1}});
}

std::vector<ULONG> ToVector(const DynamicArray<ULONG>& list) {
    std::vector<ULONG> out;
    for (ULONG i = 0; i < list.Count(); ++i) out.push_back(list[i]);
    return out;
}

void KernelFixture::SetUp() { simk::CreateKernel(); }

// The check runs before DestroyKernel, while the pool can still be inspected.
void KernelFixture::TearDown() {
    // The model frees everything it allocated.
    std::vector<simk::PoolAllocation> left = simk::OutstandingPool();
    EXPECT_TRUE(left.empty()) << left.size() << " pool allocations left";
    simk::DestroyKernel();
}

void ModelFixture::SetUp() {
    KernelFixture::SetUp();
    afc = NewPoolObject<AudioFunctionController>(kAfObjectTag);
    ASSERT_NE(afc, nullptr);
}

void ModelFixture::TearDown() {
    if (afc != nullptr) afc->Destroy(kDestroyFree);
    afc = nullptr;
    KernelFixture::TearDown();
}

// The bytes are copied into block, which outlives Create for the fixture's lifetime. The
// controller gets the fake device as its request interface.
XSTATUS ModelFixture::Build(const Bytes& configuration, bool highSpeed, bool superSpeed) {
    block.reset(new UCHAR[configuration.size()]);
    std::memcpy(block.get(), configuration.data(), configuration.size());
    return afc->Create(deviceDescriptor.data(), block.get(), static_cast<ULONG>(configuration.size()), &device,
                       highSpeed, superSpeed, settings);
}

}  // namespace aftest
