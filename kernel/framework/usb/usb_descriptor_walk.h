// Bounded walk over a configuration descriptor block.
//
// Every walk of a block the device sent goes through DescriptorWalk: a
// descriptor is taken only when its two header bytes, its whole bLength and
// the minimum length of its standard type all fit inside the block. A
// descriptor that fails these checks marks the block broken, and the walk
// ends with nothing; readers may then read every field of a standard
// descriptor the walk hands out without checking its length again.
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

// Little-endian 16-bit field of a descriptor.
inline USHORT ReadLe16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }

// A descriptor at `offset` of a block of `size` bytes is whole: two header
// bytes remain, bLength >= 2, bLength fits, and bLength meets the minimum
// of its type.
bool DescriptorFits(const UCHAR* block, ULONG size, ULONG offset);

}  // namespace usbdesc
