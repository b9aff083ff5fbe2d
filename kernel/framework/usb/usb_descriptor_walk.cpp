#include "usb_descriptor_walk.h"

namespace usbdesc {

USHORT MinimumDescriptorLength(UCHAR descriptorType) {
    switch (descriptorType) {
    case kDevice: return 18;
    case kConfiguration: return kConfigurationLength;
    case kOtherSpeedConfiguration: return kConfigurationLength;
    case kInterface: return kInterfaceLength;
    case kEndpoint: return kEndpointLength;
    case kDeviceQualifier: return 10;
    case kInterfaceAssociation: return kInterfaceAssociationLength;
    case kOtg: return 3;
    case kBos: return 5;
    case kDeviceCapability: return 3;
    case kSuperSpeedEndpointCompanion: return 6;
    case kSuperSpeedPlusIsochEndpointCompanion: return 8;
    default: return 2;  // class-specific and unknown types: header only
    }
}

bool DescriptorFits(const UCHAR* block, ULONG size, ULONG offset) {
    if (block == nullptr || offset > size || size - offset < 2) return false;
    const ULONG length = block[offset];
    if (length < 2 || length > size - offset) return false;
    return length >= MinimumDescriptorLength(block[offset + 1]);
}

}  // namespace usbdesc
