// Bounded walk over a block of USB descriptors, and the little-endian
// readers of descriptor fields.
//
// Every walk of descriptors a device sent goes through DescriptorIterator:
// a descriptor is taken only when its two header bytes and its whole
// bLength lie inside the block, bLength is at least 2, and, under the
// standard-type rule, bLength meets the minimum length of its standard type.
// The walk steps by bLength; it ends when it steps exactly onto the end of
// the block and breaks at the first descriptor that fails the checks.
//
// Walkers built on it differ only in the rule they ask for and in what they
// do when the walk breaks: the configuration layer (usb_configuration.h)
// walks with the standard-type rule and marks its block broken; a parser
// that checks the length of every field it reads, class-specific ones
// included, may walk with the header rule.
#pragma once

#include <ntdef.h>

namespace usbdesc {

// Standard descriptor types (USB 2.0 table 9-5, USB 3.x additions).
inline constexpr UCHAR kDevice = 0x01;
inline constexpr UCHAR kConfiguration = 0x02;
inline constexpr UCHAR kString = 0x03;
inline constexpr UCHAR kInterface = 0x04;
inline constexpr UCHAR kEndpoint = 0x05;
inline constexpr UCHAR kDeviceQualifier = 0x06;
inline constexpr UCHAR kOtherSpeedConfiguration = 0x07;
inline constexpr UCHAR kInterfacePower = 0x08;
inline constexpr UCHAR kOtg = 0x09;
inline constexpr UCHAR kInterfaceAssociation = 0x0B;
inline constexpr UCHAR kBos = 0x0F;
inline constexpr UCHAR kDeviceCapability = 0x10;
inline constexpr UCHAR kSuperSpeedEndpointCompanion = 0x30;
inline constexpr UCHAR kSuperSpeedPlusIsochEndpointCompanion = 0x31;

// Fixed sizes of the standard descriptors that carry fields a reader uses.
inline constexpr USHORT kConfigurationLength = 9;
inline constexpr USHORT kInterfaceLength = 9;
inline constexpr USHORT kEndpointLength = 7;
inline constexpr USHORT kInterfaceAssociationLength = 8;

// Smallest bLength a descriptor of this type may have before a reader can
// take its fields; 2 (the header alone) for class-specific and unknown
// types, whose own parsers check their lengths.
USHORT MinimumDescriptorLength(UCHAR descriptorType);

// Little-endian fields of a descriptor or of a device's answer.
inline USHORT ReadLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
inline ULONG ReadLe24(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16);
}
inline ULONG ReadLe32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}

// bInterval of an isochronous endpoint at high speed or faster as the
// driver uses it: one packet every 2^(bInterval - 1) microframes, bInterval
// 1 to 16. A device that states 0 (forbidden, but sent by real devices) is
// served as one that states 1, and anything above 16 as 16.
inline UCHAR HighSpeedIsoInterval(UCHAR bInterval) {
    if (bInterval < 1) return 1;
    return bInterval > 16 ? 16 : bInterval;
}

// What a walk asks of a descriptor beyond a whole header and bLength.
enum class LengthRule : UCHAR {
    // Nothing more: the reader checks the length of every field it reads.
    Header,
    // bLength also meets MinimumDescriptorLength of its type, so a reader
    // may take every field of a standard descriptor the walk hands out.
    StandardType,
};

// A descriptor starts at `p` in a block that ends at `end`: both non-null,
// p before end, two header bytes before end, bLength >= 2, p + bLength <=
// end, and the rule met.
bool DescriptorFits(const UCHAR* p, const UCHAR* end, LengthRule rule);

// A bounded walk from descriptor to descriptor. It holds no block of its
// own and never reads before its current descriptor.
class DescriptorIterator {
public:
    // The walk starts at `first`, which must be a descriptor that fits
    // before `end`; otherwise it is broken from the start.
    DescriptorIterator(const UCHAR* first, const UCHAR* end, LengthRule rule);

    // The current descriptor; null once the walk has ended or broken.
    const UCHAR* Current() const { return current_; }
    // The walk stepped exactly onto the end of the block.
    bool AtEnd() const { return state_ == State::End; }
    // The walk met a descriptor that does not fit.
    bool IsBroken() const { return state_ == State::Broken; }

    // Steps over the current descriptor (by its bLength): onto the next one
    // when it fits, to the end when the current one ends exactly at the end
    // of the block, else the walk breaks. Nothing once ended or broken.
    void Next();

private:
    enum class State : UCHAR { Descriptor, End, Broken };

    const UCHAR* current_;
    const UCHAR* end_;
    LengthRule rule_;
    State state_;
};

}  // namespace usbdesc
