// Reading and building descriptor blocks. The walk is bounded: it stops at a
// descriptor whose bLength is below 2 or that passes the end, and every field
// read checks the descriptor's own length first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "simdevices/profile.h"

namespace simdev {

struct DescriptorRef {
    std::size_t offset = 0;
    std::uint8_t length = 0;
    std::uint8_t type = 0;
};

struct WalkResult {
    std::vector<DescriptorRef> descriptors;
    bool complete = false;  // ended exactly at the end of the block
    std::size_t stoppedAt = 0;
};
WalkResult WalkDescriptors(const Bytes& block, std::size_t start = 0);

struct EndpointInfo {
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
    std::uint16_t maxPacketSize = 0;  // wMaxPacketSize as sent
    std::uint8_t interval = 0;
    std::uint8_t refresh = 0;         // bRefresh of a 9-byte (audio) endpoint descriptor
    std::uint8_t synchAddress = 0;    // bSynchAddress of a 9-byte (audio) endpoint descriptor
    Bytes classSpecific;              // the class-specific endpoint descriptor (type 0x25) after it
    // Carries synchronisation, not audio data: usage type 1 (explicit
    // feedback), or a class 1.0 synchronisation endpoint that another
    // endpoint of the same alternate setting names in its bSynchAddress.
    bool feedback = false;
    std::uint8_t Type() const { return attributes & 3; }
    std::uint8_t SyncType() const { return (attributes >> 2) & 3; }
    std::uint8_t UsageType() const { return (attributes >> 4) & 3; }
    bool In() const { return (address & 0x80) != 0; }
};

struct AltSetting {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::uint8_t cls = 0, subClass = 0, protocol = 0;
    std::uint8_t iInterface = 0;
    std::vector<EndpointInfo> endpoints;
    std::vector<Bytes> classSpecific;  // descriptors of type 0x24 after the interface descriptor
};

struct ConfigurationModel {
    std::uint8_t value = 0;
    std::uint8_t attributes = 0;
    std::map<std::uint8_t, std::map<std::uint8_t, AltSetting>> interfaces;  // number -> alternate -> setting
    bool damaged = false;  // the walk did not end at the block end

    const AltSetting* Find(std::uint8_t number, std::uint8_t alternate) const;
};
// Lenient: what can be read is kept, a damaged block marks `damaged`.
ConfigurationModel ReadConfiguration(const Bytes& block);

// The sampling frequencies of a class 1.0 alternate setting's format type
// descriptor: its discrete list, or its continuous range as one subrange of
// resolution 1. Nothing when there is no readable one.
void Uac1FormatRates(const AltSetting& alt, std::vector<std::uint32_t>* rates, std::vector<RateRange>* ranges);

// Builds descriptor blocks in code; Finish fixes wTotalLength and, unless
// told otherwise, bNumInterfaces (the count of alternate-setting-0
// interfaces).
class ConfigBuilder {
public:
    explicit ConfigBuilder(std::uint8_t configurationValue = 1, std::uint8_t attributes = 0x80,
                           std::uint8_t maxPower = 50);
    ConfigBuilder& Raw(const Bytes& descriptor);
    ConfigBuilder& Iad(std::uint8_t first, std::uint8_t count, std::uint8_t cls, std::uint8_t subClass,
                       std::uint8_t protocol, std::uint8_t iFunction = 0);
    ConfigBuilder& Interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints, std::uint8_t cls,
                             std::uint8_t subClass, std::uint8_t protocol, std::uint8_t iInterface = 0);
    ConfigBuilder& Endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacketSize,
                            std::uint8_t interval);
    Bytes Finish(std::optional<std::uint8_t> numInterfaces = std::nullopt) const;

private:
    Bytes bytes_;
};

Bytes DeviceDescriptor(std::uint16_t bcdUSB, std::uint16_t vendor, std::uint16_t product, std::uint16_t bcdDevice,
                       std::uint8_t iManufacturer, std::uint8_t iProduct, std::uint8_t iSerial,
                       std::uint8_t numConfigurations = 1, std::uint8_t cls = 0xEF, std::uint8_t subClass = 2,
                       std::uint8_t protocol = 1);

}  // namespace simdev
