// The shipped profiles are real descriptor sets: every length field and count
// in them agrees with the bytes (wTotalLength, bNumInterfaces, bNumEndpoints,
// the class-specific headers' total lengths, interface associations), and
// they hold what the audio function needs. A slip in a hand-written byte would
// otherwise surface much later as an odd driver failure.
#include <gtest/gtest.h>

#include <set>

#include "simdevices/descriptors.h"
#include "simdevices/profile.h"

namespace simdev {
namespace {

Profile Load(const char* file) {
    ProfileResult r = LoadProfileFile(ProfileDirectory() + "/" + file);
    EXPECT_TRUE(r) << r.error;
    return r ? *r.profile : Profile{};
}

std::uint16_t Le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// Minimum sizes by descriptor type (standard ones from USB 2.0 chapter 9).
std::size_t MinimumLength(std::uint8_t type) {
    switch (type) {
    case 2: return 9;
    case 4: return 9;
    case 5: return 7;
    case 0x0B: return 8;
    case 0x21: return 7;  // DFU functional (or HID)
    default: return 3;    // class-specific: length, type, subtype
    }
}

struct ChainFacts {
    unsigned alt0Interfaces = 0;
    std::set<std::uint8_t> interfaceNumbers;
    std::vector<Bytes> iads;
    std::map<std::pair<int, int>, Bytes> interfaces;  // (number, alt) -> descriptor
};

// Walks a block and checks the generic rules; returns what later checks need.
ChainFacts CheckChain(const Bytes& c) {
    ChainFacts f;
    WalkResult w = WalkDescriptors(c);
    EXPECT_TRUE(w.complete) << "walk stopped at " << w.stoppedAt << " of " << c.size();
    EXPECT_EQ(Le16(c, 2), c.size());
    const Bytes* currentInterface = nullptr;
    unsigned endpointsSeen = 0;
    auto closeInterface = [&] {
        if (currentInterface != nullptr) {
            EXPECT_EQ(endpointsSeen, (*currentInterface)[4])
                << "interface " << int((*currentInterface)[2]) << " alt " << int((*currentInterface)[3]);
        }
        endpointsSeen = 0;
    };
    std::vector<Bytes> keep;
    keep.reserve(w.descriptors.size());
    for (const DescriptorRef& d : w.descriptors) {
        Bytes bytes(c.begin() + d.offset, c.begin() + d.offset + d.length);
        EXPECT_GE(d.length, MinimumLength(d.type)) << "type " << int(d.type) << " at " << d.offset;
        keep.push_back(bytes);
        if (d.type == 4) {
            closeInterface();
            currentInterface = &keep.back();
            f.interfaceNumbers.insert(bytes[2]);
            EXPECT_TRUE(f.interfaces.emplace(std::make_pair(bytes[2], bytes[3]), bytes).second)
                << "duplicate interface " << int(bytes[2]) << "/" << int(bytes[3]);
            if (bytes[3] == 0) ++f.alt0Interfaces;
        } else if (d.type == 5) {
            ++endpointsSeen;
            EXPECT_NE(bytes[2] & 0x0F, 0) << "endpoint 0 in a configuration";
            if ((bytes[3] & 3) == 1 || (bytes[3] & 3) == 3) {
                // Periodic endpoints need an interval of 1..16 (bulk may use 0).
                EXPECT_GE(bytes[6], 1) << "bInterval 0 on endpoint " << int(bytes[2]);
                if ((bytes[3] & 3) == 1) {
                    EXPECT_LE(bytes[6], 16);
                }
            }
        } else if (d.type == 0x0B) {
            f.iads.push_back(bytes);
        }
    }
    closeInterface();
    EXPECT_EQ(c[4], f.alt0Interfaces) << "bNumInterfaces";
    for (const Bytes& iad : f.iads) {
        EXPECT_GE(iad[3], 1) << "IAD with no interfaces";
        for (int i = iad[2]; i < iad[2] + iad[3]; ++i) EXPECT_TRUE(f.interfaceNumbers.count(i)) << "IAD names " << i;
    }
    return f;
}

// Sum of the class-specific descriptors (type 0x24) that follow the
// descriptor at `offset` until the next interface descriptor, plus, when
// asked, the endpoint descriptors among them.
std::size_t ClassSpecificTotal(const Bytes& c, std::uint8_t number, std::uint8_t alternate, bool withEndpoints) {
    WalkResult w = WalkDescriptors(c);
    bool inside = false;
    std::size_t total = 0;
    for (const DescriptorRef& d : w.descriptors) {
        if (d.type == 4) {
            if (inside) break;
            inside = c[d.offset + 2] == number && c[d.offset + 3] == alternate;
            continue;
        }
        if (!inside) continue;
        if (d.type == 0x24 || (withEndpoints && (d.type == 5 || d.type == 0x25))) total += d.length;
    }
    return total;
}

TEST(ProfileChainTest, HighSpeedUac2InterfaceIsConsistent) {
    Profile p = Load("quillon_q6_uac2_hs.json");
    ASSERT_EQ(p.configurations.size(), 1u);
    const Bytes& c = p.configurations[0];
    ChainFacts f = CheckChain(c);
    EXPECT_EQ(Le16(p.device, 2), 0x0200);
    ASSERT_TRUE(p.qualifier.has_value());
    EXPECT_EQ(p.device[4], 0xEF) << "IAD devices use the miscellaneous class";

    // IAD over audio control and both streaming interfaces, protocol 2.0.
    ASSERT_EQ(f.iads.size(), 1u);
    EXPECT_EQ(f.iads[0][2], 0);
    EXPECT_EQ(f.iads[0][3], 3);
    EXPECT_EQ(f.iads[0][6], 0x20);
    const Bytes& ac = f.interfaces.at({0, 0});
    EXPECT_EQ(ac[5], 1);
    EXPECT_EQ(ac[6], 1);
    EXPECT_EQ(ac[7], 0x20);
    EXPECT_NE(p.strings.count(ac[8]), 0u) << "the AC interface names itself";

    // The class-specific AC header's wTotalLength covers the header and the
    // entity descriptors that follow it.
    ConfigurationModel m = ReadConfiguration(c);
    const AltSetting* acAlt = m.Find(0, 0);
    ASSERT_NE(acAlt, nullptr);
    ASSERT_FALSE(acAlt->classSpecific.empty());
    const Bytes& header = acAlt->classSpecific[0];
    EXPECT_EQ(header[2], 0x01);
    EXPECT_EQ(Le16(header, 3), 0x0200);
    EXPECT_EQ(Le16(header, 6), ClassSpecificTotal(c, 0, 0, false));
    std::multiset<int> subtypes;
    for (const Bytes& d : acAlt->classSpecific) subtypes.insert(d[2]);
    EXPECT_GE(subtypes.count(0x0A), 1u) << "clock source";
    EXPECT_GE(subtypes.count(0x0B), 1u) << "clock selector";
    EXPECT_GE(subtypes.count(0x02), 2u) << "input terminals";
    EXPECT_GE(subtypes.count(0x03), 2u) << "output terminals";
    EXPECT_GE(subtypes.count(0x06), 1u) << "feature unit";
    ASSERT_EQ(acAlt->endpoints.size(), 1u);
    EXPECT_EQ(acAlt->endpoints[0].Type(), 3) << "interrupt endpoint";

    // Streaming: zero-bandwidth alt 0 and alts at 16, 24 and 32 bits.
    for (int number : {1, 2}) {
        SCOPED_TRACE(number);
        const AltSetting* alt0 = m.Find(static_cast<std::uint8_t>(number), 0);
        ASSERT_NE(alt0, nullptr);
        EXPECT_TRUE(alt0->endpoints.empty());
        std::vector<int> bits;
        for (int a = 1; a <= 3; ++a) {
            const AltSetting* alt = m.Find(static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(a));
            ASSERT_NE(alt, nullptr);
            for (const Bytes& d : alt->classSpecific) {
                if (d[2] == 0x02) {
                    bits.push_back(d[5]);
                    EXPECT_GE(d[4] * 8, d[5]) << "subslot holds the resolution";
                }
            }
            const EndpointInfo& data = alt->endpoints.at(0);
            EXPECT_EQ(data.Type(), 1);
            EXPECT_EQ(data.SyncType(), 1) << "asynchronous";
            EXPECT_EQ(data.interval, 1);
            if (number == 1) {
                EXPECT_FALSE(data.In());
                ASSERT_EQ(alt->endpoints.size(), 2u);
                EXPECT_EQ(alt->endpoints[1].attributes, 0x11) << "explicit feedback";
                EXPECT_TRUE(alt->endpoints[1].In());
            } else {
                EXPECT_TRUE(data.In());
            }
        }
        EXPECT_EQ(bits, (std::vector<int>{16, 24, 32}));
    }

    // MIDI streaming with bulk endpoints; its header counts jacks and endpoints.
    const AltSetting* midi = m.Find(3, 0);
    ASSERT_NE(midi, nullptr);
    EXPECT_EQ(midi->subClass, 3);
    ASSERT_EQ(midi->endpoints.size(), 2u);
    for (const EndpointInfo& e : midi->endpoints) EXPECT_EQ(e.Type(), 2);
    EXPECT_EQ(Le16(midi->classSpecific[0], 5), ClassSpecificTotal(c, 3, 0, true));

    // DFU runtime interface with a 9-byte functional descriptor.
    const Bytes& dfu = f.interfaces.at({4, 0});
    EXPECT_EQ(dfu[5], 0xFE);
    EXPECT_EQ(dfu[6], 0x01);
    WalkResult w = WalkDescriptors(c);
    bool functional = false;
    for (const DescriptorRef& d : w.descriptors) {
        if (d.type == 0x21 && d.offset > 0) {
            functional = true;
            EXPECT_EQ(d.length, 9);
            EXPECT_EQ(Le16(c, d.offset + 7), 0x0110);
        }
    }
    EXPECT_TRUE(functional);
}

TEST(ProfileChainTest, FullSpeedUac1DeviceIsConsistent) {
    Profile p = Load("quillon_q2_uac1_fs.json");
    ASSERT_EQ(p.configurations.size(), 1u);
    const Bytes& c = p.configurations[0];
    ChainFacts f = CheckChain(c);
    EXPECT_EQ(Le16(p.device, 2), 0x0110);
    EXPECT_FALSE(p.qualifier.has_value());
    EXPECT_TRUE(f.iads.empty()) << "class 1.0 devices have no IAD";
    ConfigurationModel m = ReadConfiguration(c);
    const AltSetting* ac = m.Find(0, 0);
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(ac->protocol, 0);
    const Bytes& header = ac->classSpecific.at(0);
    EXPECT_EQ(Le16(header, 3), 0x0100);
    EXPECT_EQ(Le16(header, 5), ClassSpecificTotal(c, 0, 0, false));
    // bInCollection and baInterfaceNr name the streaming interfaces.
    ASSERT_EQ(header[7], 2);
    EXPECT_NE(m.Find(header[8], 0), nullptr);
    EXPECT_NE(m.Find(header[9], 0), nullptr);
    bool featureUnit = false;
    for (const Bytes& d : ac->classSpecific) featureUnit = featureUnit || d[2] == 0x06;
    EXPECT_TRUE(featureUnit);
    // Discrete rates 44.1 and 48 kHz in each streaming format descriptor.
    for (std::uint8_t number : {1, 2}) {
        const AltSetting* alt = m.Find(number, 1);
        ASSERT_NE(alt, nullptr);
        bool format = false;
        for (const Bytes& d : alt->classSpecific) {
            if (d[2] != 0x02) continue;
            format = true;
            ASSERT_EQ(d[7], 2);
            ASSERT_EQ(d[0], 8 + 3 * d[7]);
            EXPECT_EQ(d[8] | d[9] << 8 | d[10] << 16, 44100);
            EXPECT_EQ(d[11] | d[12] << 8 | d[13] << 16, 48000);
        }
        EXPECT_TRUE(format);
        // The largest packet (48 kHz + 1 frame, 2 x 16 bits) fits the endpoint.
        EXPECT_GE(alt->endpoints.at(0).maxPacketSize, 49u * 4u);
    }
}

}  // namespace
}  // namespace simdev
