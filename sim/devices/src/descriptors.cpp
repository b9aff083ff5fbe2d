// Bounded descriptor walks, the configuration model and the builder.
#include "simdevices/descriptors.h"

namespace simdev {

// Steps through the block by each descriptor's bLength from `start`. It stops when fewer than two
// bytes remain, when a bLength is below 2 (a 0 would never advance), or when a descriptor would
// run past the end. The walk is complete only when it lands exactly on the block's end. For
// example, 9 + 9 + 7 bytes in a 25-byte block visits offsets 0, 9 and 18 and ends complete at 25.
// If the last bLength says 8 but only 7 bytes remain, it stops at 18 and is not complete.
WalkResult WalkDescriptors(const Bytes& block, std::size_t start) {
    WalkResult r;
    std::size_t pos = start;
    const std::size_t n = block.size();
    while (pos + 2 <= n && block[pos] >= 2 && pos + block[pos] <= n) {
        r.descriptors.push_back({pos, block[pos], block[pos + 1]});
        pos += block[pos];
    }
    r.complete = pos == n;
    r.stoppedAt = pos;
    return r;
}

// Null when either the interface number or that alternate is absent, so callers can test one
// pointer for both cases.
const AltSetting* ConfigurationModel::Find(std::uint8_t number, std::uint8_t alternate) const {
    auto i = interfaces.find(number);
    if (i == interfaces.end()) return nullptr;
    auto a = i->second.find(alternate);
    return a == i->second.end() ? nullptr : &a->second;
}

ConfigurationModel ReadConfiguration(const Bytes& block) {
    ConfigurationModel m;
    // bConfigurationValue and bmAttributes come from the header only when it is whole; a shorter
    // block leaves both at their defaults and the walk still runs.
    if (block.size() >= 9) {
        m.value = block[5];
        m.attributes = block[7];
    }
    WalkResult w = WalkDescriptors(block);
    // A damaged block is still read up to where the walk stopped, so the descriptors before the
    // damage stay usable.
    m.damaged = !w.complete;
    AltSetting* current = nullptr;
    for (const DescriptorRef& d : w.descriptors) {
        const std::uint8_t* p = &block[d.offset];
        if (d.type == 4) {
            current = nullptr;
            if (d.length < 9) continue;  // damaged interface descriptor: its endpoints go nowhere
            // A repeated (number, alternate) pair replaces the earlier copy, so endpoints and
            // class-specific descriptors gathered under it before are dropped.
            AltSetting& a = m.interfaces[p[2]][p[3]];
            a = AltSetting{};
            a.number = p[2];
            a.alternate = p[3];
            a.cls = p[5];
            a.subClass = p[6];
            a.protocol = p[7];
            a.iInterface = p[8];
            current = &a;
        } else if (d.type == 5 && current != nullptr && d.length >= 7) {
            EndpointInfo e;
            e.address = p[2];
            e.attributes = p[3];
            // wMaxPacketSize is little-endian: bytes 0x00 0x02 give 512.
            e.maxPacketSize = static_cast<std::uint16_t>(p[4] | p[5] << 8);
            e.interval = p[6];
            if (d.length >= 9) {
                e.refresh = p[7];
                e.synchAddress = p[8];
            }
            current->endpoints.push_back(e);
        } else if (d.type == 0x25 && current != nullptr && !current->endpoints.empty() &&
                   current->endpoints.back().classSpecific.empty()) {
            // The class-specific endpoint descriptor follows its endpoint.
            current->endpoints.back().classSpecific.assign(p, p + d.length);
        } else if (d.type == 0x24 && current != nullptr) {
            current->classSpecific.emplace_back(p, p + d.length);
        }
    }
    // Feedback is marked after the whole block is read, because bSynchAddress can name an endpoint
    // listed after the data endpoint. An endpoint counts as feedback when its usage type is 1, or
    // when another endpoint of the same alternate setting names its address as bSynchAddress (0
    // names nothing).
    for (auto& [number, alternates] : m.interfaces) {
        for (auto& [alternate, alt] : alternates) {
            for (EndpointInfo& e : alt.endpoints) {
                e.feedback = e.UsageType() == 1;
                for (const EndpointInfo& other : alt.endpoints) {
                    if (&other != &e && other.synchAddress != 0 && other.synchAddress == e.address) e.feedback = true;
                }
            }
        }
    }
    return m;
}

// Only the first FORMAT_TYPE descriptor (subtype 0x02) of at least 8 bytes is read; the return
// after it ignores any later ones. A bSamFreqType of 0 gives one continuous range from bytes 8 and
// 11 with resolution 1, and needs 14 bytes. Otherwise it takes up to bSamFreqType discrete 3-byte
// rates, stopping at the descriptor's end. For example, a count of 2 in a 14-byte descriptor
// yields the rates at offsets 8 and 11.
void Uac1FormatRates(const AltSetting& alt, std::vector<std::uint32_t>* rates, std::vector<RateRange>* ranges) {
    // A 3-byte little-endian rate: 0x80 0xBB 0x00 is 48000.
    auto rate = [](const Bytes& d, std::size_t at) {
        return static_cast<std::uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16);
    };
    for (const Bytes& d : alt.classSpecific) {
        if (d.size() < 8 || d[2] != 0x02) continue;  // FORMAT_TYPE up to bSamFreqType
        const std::size_t count = d[7];
        if (count == 0) {
            if (d.size() >= 14) ranges->push_back(RateRange{rate(d, 8), rate(d, 11), 1});
        } else {
            for (std::size_t i = 0; i < count && 8 + 3 * i + 3 <= d.size(); ++i) rates->push_back(rate(d, 8 + 3 * i));
        }
        return;
    }
}

ConfigBuilder::ConfigBuilder(std::uint8_t configurationValue, std::uint8_t attributes, std::uint8_t maxPower) {
    // wTotalLength and bNumInterfaces stay 0 here; Finish fills them from what was added.
    bytes_ = {9, 2, 0, 0, 0, configurationValue, 0, attributes, maxPower};
}

ConfigBuilder& ConfigBuilder::Raw(const Bytes& descriptor) {
    bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
    return *this;
}

ConfigBuilder& ConfigBuilder::Iad(std::uint8_t first, std::uint8_t count, std::uint8_t cls, std::uint8_t subClass,
                                  std::uint8_t protocol, std::uint8_t iFunction) {
    return Raw({8, 0x0B, first, count, cls, subClass, protocol, iFunction});
}

ConfigBuilder& ConfigBuilder::Interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints,
                                        std::uint8_t cls, std::uint8_t subClass, std::uint8_t protocol,
                                        std::uint8_t iInterface) {
    return Raw({9, 4, number, alternate, endpoints, cls, subClass, protocol, iInterface});
}

ConfigBuilder& ConfigBuilder::Endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacketSize,
                                       std::uint8_t interval) {
    return Raw({7, 5, address, attributes, static_cast<std::uint8_t>(maxPacketSize & 0xFF),
                static_cast<std::uint8_t>(maxPacketSize >> 8), interval});
}

// Works on a copy, so it can be called more than once while building. Without an explicit count,
// bNumInterfaces counts the interface descriptors with alternate 0: interfaces 0/0, 1/0 and 1/1
// give 2. wTotalLength is the block size split into its low and high byte.
Bytes ConfigBuilder::Finish(std::optional<std::uint8_t> numInterfaces) const {
    Bytes out = bytes_;
    out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    if (numInterfaces) {
        out[4] = *numInterfaces;
    } else {
        unsigned count = 0;
        for (const DescriptorRef& d : WalkDescriptors(out).descriptors) {
            if (d.type == 4 && d.length >= 9 && out[d.offset + 3] == 0) ++count;
        }
        out[4] = static_cast<std::uint8_t>(count);
    }
    return out;
}

// bMaxPacketSize0 is fixed at 64; multi-byte fields are little-endian.
Bytes DeviceDescriptor(std::uint16_t bcdUSB, std::uint16_t vendor, std::uint16_t product, std::uint16_t bcdDevice,
                       std::uint8_t iManufacturer, std::uint8_t iProduct, std::uint8_t iSerial,
                       std::uint8_t numConfigurations, std::uint8_t cls, std::uint8_t subClass,
                       std::uint8_t protocol) {
    return {18,
            1,
            static_cast<std::uint8_t>(bcdUSB & 0xFF),
            static_cast<std::uint8_t>(bcdUSB >> 8),
            cls,
            subClass,
            protocol,
            64,
            static_cast<std::uint8_t>(vendor & 0xFF),
            static_cast<std::uint8_t>(vendor >> 8),
            static_cast<std::uint8_t>(product & 0xFF),
            static_cast<std::uint8_t>(product >> 8),
            static_cast<std::uint8_t>(bcdDevice & 0xFF),
            static_cast<std::uint8_t>(bcdDevice >> 8),
            iManufacturer,
            iProduct,
            iSerial,
            numConfigurations};
}

}  // namespace simdev
