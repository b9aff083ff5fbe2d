// Test support for the audio function model: a scripted request interface
// that answers class requests from tables and logs every request, and
// builders for configuration descriptor blocks of class 1.0 and 2.0
// functions.
#pragma once

#include <audio_control_request.h>
#include <audio_function_controller.h>
#include <simkernel.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace aftest {

using Bytes = std::vector<UCHAR>;

inline constexpr XSTATUS kStall = XSTATUS_USBD_STATUS_STALL_PID;

// One request seen by the device.
struct LoggedRequest {
    enum Kind { Get, Set, EndpointGet, EndpointSet, AltSetting, String, Languages } kind;
    UCHAR bRequest = 0;
    USHORT wValue = 0;
    USHORT wIndex = 0;
    ULONG length = 0;
    Bytes data;  // SET data

    std::string Describe() const;
};

// Answers class requests from tables, like a device would: a GET returns at
// most wLength bytes of its answer; a SET CUR is remembered and answered by
// the next GET CUR of the same control; anything without an answer stalls.
class FakeRequests : public AudioControlRequestInterface {
public:
    FakeRequests();

    // Class interface request answers.
    void Answer(UCHAR bRequest, USHORT wValue, USHORT wIndex, Bytes answer);
    void Stall(UCHAR bRequest, USHORT wValue, USHORT wIndex);  // GET stalls
    void StallSet(UCHAR bRequest, USHORT wValue, USHORT wIndex);
    void StallEndpointSet(UCHAR endpoint);
    void StallAltSetting(UCHAR interfaceNumber, UCHAR alternateSetting);
    void SetString(UCHAR index, const std::u16string& text) { strings_[index] = text; }
    void SetLanguages(std::vector<USHORT> ids, bool stall = false) {
        languages_ = std::move(ids);
        languagesStall_ = stall;
    }

    // Helpers for common controls (wIndex = entity << 8 | interface).
    void Cur(UCHAR entity, UCHAR selector, UCHAR channel, Bytes answer, UCHAR iface = 0) {
        Answer(0x01, static_cast<USHORT>(selector << 8 | channel), static_cast<USHORT>(entity << 8 | iface),
               std::move(answer));
    }
    void Range(UCHAR entity, UCHAR selector, UCHAR channel, Bytes answer, UCHAR iface = 0) {
        Answer(0x02, static_cast<USHORT>(selector << 8 | channel), static_cast<USHORT>(entity << 8 | iface),
               std::move(answer));
    }

    std::vector<LoggedRequest>& Log() { return log_; }
    void ClearLog() { log_.clear(); }
    std::vector<std::string> LogText() const;
    // Requests other than string and language reads.
    std::vector<std::string> ClassLogText() const;

    NTSTATUS GetLanguageIds(USHORT* buffer, ULONG capacity, ULONG* count) override;
    NTSTATUS GetStringDescriptor(UCHAR index, USHORT languageId, PWCHAR buffer, ULONG capacity) override;
    XSTATUS ClassInterfaceGet(UCHAR bRequest, UCHAR controlSelector, UCHAR channel, UCHAR entityId,
                              UCHAR interfaceNumber, PVOID buffer, ULONG length, ULONG* bytesTransferred,
                              ULONG timeoutMs) override;
    XSTATUS ClassInterfaceSet(UCHAR bRequest, UCHAR controlSelector, UCHAR channel, UCHAR entityId,
                              UCHAR interfaceNumber, PVOID buffer, ULONG length, ULONG* bytesTransferred,
                              ULONG timeoutMs) override;
    XSTATUS ClassEndpointGet(UCHAR bRequest, UCHAR controlSelector, UCHAR endpointAddress, PVOID buffer,
                             ULONG length, ULONG* bytesTransferred, ULONG timeoutMs) override;
    XSTATUS ClassEndpointSet(UCHAR bRequest, UCHAR controlSelector, UCHAR endpointAddress, PVOID buffer,
                             ULONG length, ULONG* bytesTransferred, ULONG timeoutMs) override;
    NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting) override;

    // Reports the full length of every answer, even beyond wLength (a broken
    // stack below); only wLength bytes are copied.
    bool reportOverlong = false;
    // The rate last set per endpoint address.
    std::map<UCHAR, ULONG> endpointRates;

private:
    using Key = std::tuple<UCHAR, USHORT, USHORT>;
    std::map<Key, Bytes> answers_;
    std::set<Key> setStalls_;
    std::set<UCHAR> endpointStalls_;
    std::set<std::pair<UCHAR, UCHAR>> altStalls_;
    std::map<UCHAR, std::u16string> strings_;
    std::vector<USHORT> languages_{0x0409};
    bool languagesStall_ = false;
    std::vector<LoggedRequest> log_;
};

// ---- Descriptor builders ------------------------------------------------------

Bytes Le16(ULONG v);
Bytes Le24(ULONG v);
Bytes Le32(ULONG v);
Bytes Cat(std::initializer_list<Bytes> items);

Bytes Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subclass, UCHAR protocol,
                UCHAR iInterface = 0);
Bytes Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval);
Bytes Endpoint10(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval, UCHAR refresh = 0,
                 UCHAR synch = 0);
Bytes Companion(UCHAR maxBurst, UCHAR attributes, USHORT bytesPerInterval = 0);

// Class 2.0
Bytes Ac2Header(USHORT totalLength, UCHAR controls);
Bytes ClockSource(UCHAR id, UCHAR attributes, UCHAR controls, UCHAR iName = 0);
Bytes ClockSelector(UCHAR id, std::vector<UCHAR> pins, UCHAR controls, UCHAR iName = 0);
Bytes InputTerminal2(UCHAR id, USHORT type, UCHAR clock, UCHAR channels, UCHAR iChannelNames = 0,
                     USHORT controls = 0, UCHAR iTerminal = 0);
Bytes OutputTerminal2(UCHAR id, USHORT type, UCHAR source, UCHAR clock, USHORT controls = 0, UCHAR iTerminal = 0);
Bytes FeatureUnit2(UCHAR id, UCHAR source, std::vector<ULONG> words, UCHAR iFeature = 0);
Bytes AsGeneral2(UCHAR link, UCHAR controls, UCHAR formatType, ULONG formats, UCHAR channels,
                 UCHAR iChannelNames = 0);
Bytes FormatType2(UCHAR type, UCHAR subslot, UCHAR bits);
Bytes CsEndpoint2();

// Class 1.0
Bytes Ac1Header(USHORT totalLength, std::vector<UCHAR> interfaces);
Bytes InputTerminal1(UCHAR id, USHORT type, UCHAR channels, UCHAR iChannelNames = 0, UCHAR iTerminal = 0);
Bytes OutputTerminal1(UCHAR id, USHORT type, UCHAR source, UCHAR iTerminal = 0);
Bytes FeatureUnit1(UCHAR id, UCHAR source, UCHAR controlSize, std::vector<ULONG> words, UCHAR iFeature = 0);
Bytes ExtensionUnit(UCHAR id, std::vector<UCHAR> sources);
Bytes AsGeneral1(UCHAR link, USHORT formatTag);
Bytes FormatType1(UCHAR channels, UCHAR subframe, UCHAR bits, std::vector<ULONG> rates);
Bytes FormatType1Continuous(UCHAR channels, UCHAR subframe, UCHAR bits, ULONG lower, ULONG upper);
Bytes CsEndpoint1(UCHAR attributes);

// An audio function: audio control interface 0 with the given units (the
// header's wTotalLength is computed), then streaming interfaces, each a list
// of alternate settings (alternate setting 0 without endpoints is added in
// front), each alternate setting a list of descriptors after its interface
// descriptor.
struct FunctionLayout {
    bool uac2 = true;
    UCHAR audioClass = 1;
    UCHAR headerControls = 0;
    std::vector<Bytes> units;
    bool interruptEndpoint = true;
    bool companions = false;  // a SuperSpeed companion after every endpoint
    std::vector<std::vector<std::vector<Bytes>>> streams;
    std::vector<Bytes> trailing;  // raw descriptors appended at the end
    UCHAR acName = 0;
};
Bytes BuildConfiguration(const FunctionLayout& layout);

// An alternate setting of a class 2.0 streaming interface.
struct Alt2 {
    UCHAR link = 0;
    UCHAR channels = 2;
    UCHAR subslot = 3;
    UCHAR bits = 24;
    ULONG formats = 0x01;
    UCHAR formatType = 1;
    UCHAR controls = 0;
    UCHAR endpoint = 0x01;
    UCHAR attributes = 0x05;  // isochronous, asynchronous
    USHORT maxPacket = 1024;
    UCHAR interval = 1;
    bool feedback = false;
    USHORT feedbackPacket = 4;
    std::vector<Bytes> Descriptors() const;
};

// An alternate setting of a class 1.0 streaming interface.
struct Alt1 {
    UCHAR link = 0;
    UCHAR channels = 2;
    UCHAR subframe = 2;
    UCHAR bits = 16;
    USHORT tag = 1;
    std::vector<ULONG> rates{44100, 48000};
    UCHAR endpoint = 0x01;
    UCHAR attributes = 0x09;  // isochronous, adaptive
    USHORT maxPacket = 200;
    std::vector<Bytes> Descriptors() const;
};

// The common class 2.0 topology: clock 0x10; playback USB IT 0x01 -> FU 0x0A
// -> speaker OT 0x03; recording line-in IT 0x04 -> FU 0x0B -> USB OT 0x06.
std::vector<Bytes> DefaultUnits2(UCHAR channels = 2);
// The common class 1.0 topology with the same IDs, without clock.
std::vector<Bytes> DefaultUnits1(UCHAR channels = 2);

// Device answers for DefaultUnits2: clock 0x10 with the given discrete rates
// and current rate, feature unit ranges {1, -32512, 0, 256} on every channel.
void AnswerDefaults2(FakeRequests& device, std::vector<ULONG> rates = {44100, 48000, 88200, 96000, 176400, 192000},
                     ULONG current = 48000, UCHAR channels = 2);
void AnswerDefaults1(FakeRequests& device, UCHAR channels = 2);

// A RANGE answer: count then {min, max, res} triples.
Bytes RangeAnswer(std::vector<std::array<ULONG, 3>> triples, int countOverride = -1);

// A 18-byte device descriptor with bcdUSB.
Bytes DeviceDescriptor(USHORT bcdUSB = 0x0200);

// A simulated kernel per test, with a check that the model leaves no pool
// behind.
class KernelFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A controller and a device. Create copies the block into an exact-size
// allocation, so any read past its end is caught by AddressSanitizer.
class ModelFixture : public KernelFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    XSTATUS Build(const Bytes& configuration, bool highSpeed = true, bool superSpeed = false);

    AudioFunctionController* afc = nullptr;  // in pool, as the device embeds it
    FakeRequests device;
    AudioFunctionSettings settings;
    std::unique_ptr<UCHAR[]> block;
    Bytes deviceDescriptor = DeviceDescriptor();
};

// Rates of a DynamicArray as a vector.
std::vector<ULONG> ToVector(const DynamicArray<ULONG>& list);

}  // namespace aftest
