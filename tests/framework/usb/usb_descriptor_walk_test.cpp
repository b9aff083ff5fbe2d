// The bounded descriptor iterator on its own. Every block is copied into an
// allocation of exactly its size, so a check that reads one byte past the
// end shows under the sanitizers. Guards: a descriptor taken although its
// header or bLength leaves the block, a bLength below 2 that would stop the
// walk from moving, a short standard descriptor whose fields a reader would
// take from past its end, the exact end of a block taken for a broken
// walk (or the other way round), and a walk that moves on after it ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "usb_descriptor_walk.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using usbdesc::DescriptorFits;
using usbdesc::DescriptorIterator;
using usbdesc::LengthRule;

// The bytes in an allocation of exactly their size (at least 1 byte, so an
// empty block still has an address).
struct ExactBlock {
    explicit ExactBlock(const Bytes& bytes) : size(bytes.size()), data(new UCHAR[bytes.empty() ? 1 : bytes.size()]) {
        if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    const UCHAR* begin() const { return data.get(); }
    const UCHAR* end() const { return data.get() + size; }
    std::size_t size;
    std::unique_ptr<UCHAR[]> data;
};

// A descriptor of `length` bytes and `type`, its body filled with 0xEE.
Bytes Descriptor(std::uint8_t length, std::uint8_t type) {
    Bytes d(length < 2 ? 2 : length, 0xEE);
    d[0] = length;
    d[1] = type;
    return d;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

enum class Ends { AtEnd, Broken };

struct WalkResult {
    std::vector<std::size_t> offsets;  // of every descriptor the walk handed out
    Ends ends;
};

WalkResult Walk(const ExactBlock& block, LengthRule rule) {
    WalkResult result{{}, Ends::Broken};
    DescriptorIterator walk(block.begin(), block.end(), rule);
    for (; walk.Current() != nullptr; walk.Next()) {
        result.offsets.push_back(static_cast<std::size_t>(walk.Current() - block.begin()));
    }
    EXPECT_NE(walk.AtEnd(), walk.IsBroken());
    result.ends = walk.AtEnd() ? Ends::AtEnd : Ends::Broken;
    // An ended or broken walk stays where it is.
    walk.Next();
    EXPECT_EQ(walk.Current(), nullptr);
    EXPECT_EQ(walk.AtEnd(), result.ends == Ends::AtEnd);
    return result;
}

TEST(DescriptorIterator, TakesOnlyDescriptorsThatLieWhollyInTheBlock) {
    struct Row {
        const char* name;
        Bytes bytes;
        // Both rules agree on these blocks: nothing in them is a short
        // standard descriptor.
        std::vector<std::size_t> offsets;
        Ends ends;
    };
    const Row rows[] = {
        {"a chain ending exactly at the block end", Join({Descriptor(9, 0x04), Descriptor(3, 0x24), Descriptor(7, 0x05)}),
         {0, 9, 12}, Ends::AtEnd},
        {"one descriptor filling the block", Descriptor(2, 0x24), {0}, Ends::AtEnd},
        {"bLength 0 first", {0, 0x24, 0, 0}, {}, Ends::Broken},
        {"bLength 1 first", {1, 0x24, 0, 0}, {}, Ends::Broken},
        {"bLength 0 after a descriptor", Join({Descriptor(3, 0x24), {0, 0x24, 0}}), {0}, Ends::Broken},
        {"bLength 1 after a descriptor", Join({Descriptor(3, 0x24), {1, 0x24, 0}}), {0}, Ends::Broken},
        {"a descriptor one byte past the end", Join({Descriptor(3, 0x24), {4, 0x24, 0}}), {0}, Ends::Broken},
        {"a descriptor far past the end", Join({Descriptor(3, 0x24), {0xFF, 0x24, 0}}), {0}, Ends::Broken},
        {"one stray byte after the last descriptor", Join({Descriptor(3, 0x24), {2}}), {0}, Ends::Broken},
        {"a block of one byte", {2}, {}, Ends::Broken},
        {"an empty block", {}, {}, Ends::Broken},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ExactBlock block(row.bytes);
        for (LengthRule rule : {LengthRule::Header, LengthRule::StandardType}) {
            SCOPED_TRACE(rule == LengthRule::Header ? "header rule" : "standard-type rule");
            const WalkResult result = Walk(block, rule);
            EXPECT_EQ(result.offsets, row.offsets);
            EXPECT_EQ(result.ends, row.ends);
        }
    }
}

TEST(DescriptorIterator, ShortStandardDescriptorsBreakOnlyTheStandardTypeWalk) {
    // The smallest bLength whose fields a reader may take, by type; string
    // and interface power descriptors, class-specific and unknown types need
    // only their header.
    struct Row {
        const char* name;
        std::uint8_t type;
        std::uint8_t minimum;
    };
    const Row rows[] = {
        {"device", 0x01, 18},
        {"configuration", 0x02, 9},
        {"string", 0x03, 2},
        {"interface", 0x04, 9},
        {"endpoint", 0x05, 7},
        {"device qualifier", 0x06, 10},
        {"other speed configuration", 0x07, 9},
        {"interface power", 0x08, 2},
        {"OTG", 0x09, 3},
        {"interface association", 0x0B, 8},
        {"BOS", 0x0F, 5},
        {"device capability", 0x10, 3},
        {"SuperSpeed endpoint companion", 0x30, 6},
        {"SuperSpeedPlus isochronous endpoint companion", 0x31, 8},
        {"class-specific interface", 0x24, 2},
        {"class-specific endpoint", 0x25, 2},
        {"unknown type", 0x7E, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(usbdesc::MinimumDescriptorLength(row.type), row.minimum);
        // The descriptor of exactly its minimum fits under both rules; one
        // byte shorter (never below the header) fits only under the header
        // rule, alone and after another descriptor.
        const ExactBlock whole(Descriptor(row.minimum, row.type));
        EXPECT_TRUE(DescriptorFits(whole.begin(), whole.end(), LengthRule::StandardType));
        EXPECT_TRUE(DescriptorFits(whole.begin(), whole.end(), LengthRule::Header));
        if (row.minimum <= 2) continue;
        const ExactBlock shortAlone(Descriptor(static_cast<std::uint8_t>(row.minimum - 1), row.type));
        EXPECT_FALSE(DescriptorFits(shortAlone.begin(), shortAlone.end(), LengthRule::StandardType));
        EXPECT_TRUE(DescriptorFits(shortAlone.begin(), shortAlone.end(), LengthRule::Header));

        const ExactBlock chain(Join({Descriptor(3, 0x24), Descriptor(static_cast<std::uint8_t>(row.minimum - 1), row.type),
                                     Descriptor(3, 0x24)}));
        const WalkResult standard = Walk(chain, LengthRule::StandardType);
        EXPECT_EQ(standard.offsets, (std::vector<std::size_t>{0}));
        EXPECT_EQ(standard.ends, Ends::Broken);
        const WalkResult header = Walk(chain, LengthRule::Header);
        EXPECT_EQ(header.offsets, (std::vector<std::size_t>{0, 3, 3u + row.minimum - 1}));
        EXPECT_EQ(header.ends, Ends::AtEnd);
    }
}

TEST(DescriptorIterator, StartsOnlyOnADescriptorThatFits) {
    const ExactBlock block(Join({Descriptor(9, 0x04), Descriptor(7, 0x05)}));
    struct Row {
        const char* name;
        const UCHAR* first;
        const UCHAR* end;
        bool fits;
    };
    const Row rows[] = {
        {"the first descriptor", block.begin(), block.end(), true},
        {"the last descriptor", block.begin() + 9, block.end(), true},
        {"the block end itself", block.end(), block.end(), false},
        {"the last byte", block.end() - 1, block.end(), false},
        {"inside a descriptor, where its bytes read as a descriptor past the end", block.begin() + 12, block.end(),
         false},
        {"a limit that cuts the first descriptor", block.begin(), block.begin() + 8, false},
        {"no descriptor", nullptr, block.end(), false},
        {"no limit", block.begin(), nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (LengthRule rule : {LengthRule::Header, LengthRule::StandardType}) {
            EXPECT_EQ(DescriptorFits(row.first, row.end, rule), row.fits);
            DescriptorIterator walk(row.first, row.end, rule);
            EXPECT_EQ(walk.Current(), row.fits ? row.first : nullptr);
            EXPECT_EQ(walk.IsBroken(), !row.fits);
            EXPECT_FALSE(walk.AtEnd());
        }
    }
    // A limit inside the block is the end of the walk: the first descriptor
    // ends exactly there.
    DescriptorIterator cut(block.begin(), block.begin() + 9, LengthRule::StandardType);
    cut.Next();
    EXPECT_TRUE(cut.AtEnd());
}

}  // namespace
