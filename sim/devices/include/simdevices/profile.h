// A USB device as data: its descriptors exactly as the device sends them,
// consistent or not (deciding what makes sense is the driver's job), plus the
// behaviour descriptors cannot express. Profiles are JSON files (format in
// sim/devices/README.md); tests may also fill a Profile in code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "usbsim/function.h"

namespace simdev {

using Bytes = std::vector<std::uint8_t>;

// A range of a control in the device's units (for example 1/256 dB).
struct ControlRange {
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t resolution = 1;
};

// One subrange of a sample-rate RANGE table: every rate from minimum to
// maximum in steps of resolution (resolution 0: the minimum only).
struct RateRange {
    std::uint32_t minimum = 0;
    std::uint32_t maximum = 0;
    std::uint32_t resolution = 0;
    bool Offers(std::uint32_t hz) const {
        if (hz < minimum || hz > maximum) return false;
        return resolution == 0 ? hz == minimum : (hz - minimum) % resolution == 0;
    }
};

struct RestartBehaviour {
    std::uint8_t bmRequestType = 0x40;
    std::uint8_t bRequest = 0x10;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::int64_t reconnectMs = 100;            // < 0: stays away
    std::optional<std::uint16_t> productIdAfter;  // idProduct after re-enumeration
};

// A raw answer to GET_DESCRIPTOR(type, index) that replaces what the
// descriptors would give (a short device descriptor, a 2-byte string...).
struct RawDescriptor {
    std::uint8_t type = 0;
    std::uint8_t index = 0;
    Bytes bytes;
};

// The device's firmware-update side (USB DFU 1.1): how it answers in DFU
// mode and how it re-enumerates between its modes (sim/devices/README.md,
// "DFU mode"). The run-mode DFU interface and its functional descriptor come
// from the configuration descriptor.
// Firmware faults of the DFU-mode device (README, "DFU faults"): answers
// DFU 1.1 does not allow, and a reset in the middle of a download.
struct DfuFaults {
    std::optional<std::uint8_t> busyState;      // bState answered instead of dfuDNBUSY; the block never completes
    std::optional<std::uint8_t> manifestState;  // bState answered instead of dfuMANIFEST; the image never manifests
    std::optional<std::uint8_t> manifestedState;  // once per image: bState answered instead of dfuIDLE once manifested
    std::uint8_t statusBytes = 6;               // bytes of a DFU_GETSTATUS answer (0 to 6)
    std::uint8_t stateBytes = 1;                // bytes of a DFU_GETSTATE answer (0 or 1)
    std::optional<std::uint8_t> startState;     // DFU mode begins in this state instead of dfuIDLE
    std::optional<std::uint32_t> resetAfterBlocks;  // once: the device resets after this many blocks of a download
};

struct DfuBehaviour {
    std::uint16_t productId = 0;          // idProduct in DFU mode (another instance, the same serial number)
    std::uint8_t targets = 1;             // alternate settings of the DFU-mode interface (1..255)
    std::optional<Bytes> functionalDescriptor;  // DFU mode; default: the run-mode one
    bool vendorRequests = true;           // 0xF2 enter, 0xF3 leave, 0xF4 select target
    bool strict = false;                  // refuse what DFU 1.1 leaves open (README)
    std::int64_t reattachMs = 500;        // off the bus between the modes; < 0: never comes back
    std::uint32_t pollTimeoutMs = 20;     // bwPollTimeout answered with dfuDNBUSY
    std::uint32_t busyPolls = 1;          // dfuDNBUSY rounds per block
    std::uint32_t manifestMs = 200;       // bwPollTimeout answered with dfuMANIFEST
    std::string verify = "suffix";        // "suffix" (DFU suffix with ids and CRC) or "none"
    std::uint32_t capacity = 1u << 20;    // bytes one target holds
    std::optional<Bytes> factoryImage;    // target 0; default: a generated image with a suffix
    DfuFaults faults;
};

// Most sample frames a loopback may lag behind what the device plays.
inline constexpr std::uint32_t kMaxLoopbackLatencyFrames = 65536;
// Most outputs a device carries back in its IN stream.
inline constexpr std::uint32_t kMaxOutputLoopbacks = 32;

struct Behaviour {
    std::optional<std::uint32_t> sampleRate;  // initial rate of the streaming endpoints
    std::int64_t clockPpb = 0;                // device sample clock against the bus clock, in billionths (ppb)
    std::optional<std::string> feedbackFormat;  // "10.14" or "16.16"
    // IN data packets stay empty this long after an alternate setting with
    // endpoints is selected; < 0: the device never sends data.
    std::int64_t startupEmptyMs = 0;
    // What the explicit feedback endpoint sends: "correct", "outOfWindow",
    // "wrongLength", "empty" or "highBits" (DeviceModel::FeedbackVariant).
    std::string feedbackVariant = "correct";
    // The device plays its OUT stream back into its IN stream (DeviceModel::SetLoopback).
    bool loopback = false;
    std::uint32_t loopbackLatencyFrames = 0;
    // The last N channels of the IN stream carry the device's outputs 1..N
    // (DeviceModel::SetOutputLoopbacks); 0: none.
    std::uint32_t outputLoopbacks = 0;
    std::optional<RestartBehaviour> restart;
    std::map<std::uint8_t, std::vector<std::uint32_t>> clockRates;  // clock source id -> discrete rates
    std::map<std::uint8_t, std::vector<RateRange>> clockRanges;      // clock source id -> subranges
    std::map<std::uint8_t, ControlRange> volumeRanges;               // feature unit id -> range
    std::vector<RawDescriptor> rawDescriptors;
    std::optional<DfuBehaviour> dfu;
    Json::Value extra;  // the whole behaviour object, for behaviour added later
};

struct Profile {
    std::string name;
    usbsim::Speed speed = usbsim::Speed::Full;
    Bytes device;                       // the device descriptor (18 bytes from a sound device)
    std::vector<Bytes> configurations;  // configuration blocks by index, as GET_DESCRIPTOR answers them
    std::optional<Bytes> qualifier;
    std::vector<std::uint16_t> languages;  // empty: no string descriptors
    std::map<std::uint8_t, std::u16string> strings;
    Behaviour behaviour;

    // Rates a clock source answers: the listed ones, else (when the profile
    // gives neither rates nor ranges for it) a common set.
    std::vector<std::uint32_t> ClockRates(std::uint8_t clockId) const;
    // Continuous or stepped subranges a clock source answers after its rates.
    std::vector<RateRange> ClockRanges(std::uint8_t clockId) const;
    // The rate a clock source or a class 1.0 endpoint starts at: `sampleRate`
    // when it is offered, else the first rate offered (discrete rates first,
    // then the subranges' minimums); 0 when nothing is offered.
    std::uint32_t StartRate(const std::vector<std::uint32_t>& rates, const std::vector<RateRange>& ranges) const;
    // Range a feature unit's volume answers: the listed one, else -127 dB to
    // 0 dB in 1/256 dB steps of 1 dB.
    ControlRange VolumeRange(std::uint8_t unitId) const;
};

struct ProfileResult {
    std::optional<Profile> profile;
    std::string error;  // why the text is not a profile, naming the key
    explicit operator bool() const { return profile.has_value(); }
};

ProfileResult ParseProfile(const std::string& jsonText);
ProfileResult LoadProfileFile(const std::string& path);
// Directory of the profiles shipped with the project.
std::string ProfileDirectory();

// "12 01 00 02", "12010002", "0x12,0x01" -> bytes; nullopt on a bad digit or
// an odd count.
std::optional<Bytes> ParseHex(const std::string& text);
std::u16string Utf8ToUtf16(const std::string& text);

}  // namespace simdev
