/*
 * Checks and walks a block of USB descriptors. MinimumDescriptorLength gives the smallest bLength
 * for each standard type. DescriptorFits tests one descriptor against the end of the block and a
 * LengthRule. DescriptorIterator keeps a current pointer and a state, steps by bLength, and tests
 * each step again with DescriptorFits.
 */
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

bool DescriptorFits(const UCHAR* p, const UCHAR* end, LengthRule rule) {
    // Two bytes must be present before p[0] and p[1] can be read. The p >= end test comes first,
    // so end - p is never negative.
    if (p == nullptr || end == nullptr || p >= end || end - p < 2) return false;
    const UCHAR length = p[0];
    if (length < 2 || length > end - p) return false;
    // Example: an endpoint descriptor with bLength 5 fits under Header but fails under
    // StandardType, whose minimum for that type is 7.
    return rule == LengthRule::Header || length >= MinimumDescriptorLength(p[1]);
}

DescriptorIterator::DescriptorIterator(const UCHAR* first, const UCHAR* end, LengthRule rule)
    : current_(nullptr), end_(end), rule_(rule), state_(State::Broken) {
    if (DescriptorFits(first, end, rule)) {
        current_ = first;
        state_ = State::Descriptor;
    }
}

void DescriptorIterator::Next() {
    if (state_ != State::Descriptor) return;
    // The current descriptor fits, so the step stays inside the block or
    // lands exactly on its end.
    const UCHAR* next = current_ + current_[0];
    // Cleared before the test, so Current returns null once the walk has ended or broken.
    current_ = nullptr;
    if (next == end_) {
        state_ = State::End;
    } else if (DescriptorFits(next, end_, rule_)) {
        current_ = next;
    } else {
        state_ = State::Broken;
    }
}

}  // namespace usbdesc
