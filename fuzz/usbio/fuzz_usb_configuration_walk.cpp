// Fuzzes the walk over a configuration descriptor block: every descriptor
// and field of it is outside input from the device. The descriptor iterator
// is driven on its own under both length rules and checked against what it
// promises, and the configuration's walk must be its standard-type walk.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <simkernel.h>
#include <usbdlib.h>

#include "usb_configuration.h"

namespace {

void EnsureKernel() {
    static bool created = [] {
        simk::CreateKernel();
        return true;
    }();
    (void)created;
}

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// Every descriptor the walk hands out follows the one before it by bLength,
// lies wholly in the block and meets the rule; the walk either ends exactly
// at the block end or breaks. Returns the descriptors in walk order.
std::vector<const UCHAR*> WalkAndCheck(const UCHAR* block, std::size_t size, usbdesc::LengthRule rule,
                                       bool* ended) {
    const UCHAR* end = block + size;
    std::vector<const UCHAR*> walked;
    usbdesc::DescriptorIterator walk(block, end, rule);
    for (; walk.Current() != nullptr; walk.Next()) {
        const UCHAR* d = walk.Current();
        Check(walked.empty() ? d == block : d == walked.back() + walked.back()[0]);
        Check(d >= block && end - d >= 2 && d[0] >= 2 && d[0] <= end - d);
        Check(rule == usbdesc::LengthRule::Header || d[0] >= usbdesc::MinimumDescriptorLength(d[1]));
        Check(usbdesc::DescriptorFits(d, end, rule));
        walked.push_back(d);
    }
    Check(walk.AtEnd() != walk.IsBroken());
    Check(!walk.AtEnd() || (!walked.empty() && walked.back() + walked.back()[0] == end));
    walk.Next();
    Check(walk.Current() == nullptr);
    *ended = walk.AtEnd();
    return walked;
}

// The header rule asks less, so its walk takes every descriptor the
// standard-type walk takes, and more only where that one broke.
void CheckIterator(const UCHAR* block, std::size_t size) {
    bool headerEnded = false;
    bool standardEnded = false;
    const std::vector<const UCHAR*> header = WalkAndCheck(block, size, usbdesc::LengthRule::Header, &headerEnded);
    const std::vector<const UCHAR*> standard =
        WalkAndCheck(block, size, usbdesc::LengthRule::StandardType, &standardEnded);
    Check(header.size() >= standard.size());
    for (std::size_t i = 0; i < standard.size(); ++i) Check(header[i] == standard[i]);
    if (standardEnded) Check(headerEnded && header.size() == standard.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EnsureKernel();
    if (size > 4096) return 0;
    CheckIterator(data, size);
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;

    UsbConfiguration configuration;
    if (!NT_SUCCESS(configuration.SetDescriptor(data, static_cast<ULONG>(size), NonPagedPoolNx))) return 0;

    // The configuration's own walk of its held block is the iterator's
    // standard-type walk, and it marks the block broken exactly when that
    // walk breaks.
    {
        bool ended = false;
        const std::vector<const UCHAR*> expected = WalkAndCheck(
            configuration.Block(), configuration.BlockSize(), usbdesc::LengthRule::StandardType, &ended);
        std::size_t n = 0;
        for (const UCHAR* d = configuration.NextDescriptor(nullptr); d != nullptr; d = configuration.NextDescriptor(d)) {
            Check(n < expected.size() && d == expected[n]);
            ++n;
        }
        Check(n == expected.size() && configuration.IsBroken() == !ended);
    }
    if (configuration.IsBroken()) {
        // A broken block stays broken: every later walk finds nothing.
        Check(configuration.FindDescriptor(nullptr, USB_INTERFACE_DESCRIPTOR_TYPE) == nullptr);
        Check(configuration.NextDescriptor(nullptr) == nullptr);
    }

    // Every descriptor, then every interface with its endpoints.
    unsigned steps = 0;
    for (const UCHAR* d = configuration.Block(); d != nullptr && steps < 4096; d = configuration.NextDescriptor(d)) {
        ++steps;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            const UCHAR* iface = configuration.FindInterface(d[2], d[3]);
            if (iface != nullptr) {
                for (const UCHAR* e = configuration.FindInterfaceDescriptor(iface, iface, USB_ENDPOINT_DESCRIPTOR_TYPE);
                     e != nullptr && steps < 8192;
                     e = configuration.FindInterfaceDescriptor(iface, e, USB_ENDPOINT_DESCRIPTOR_TYPE)) {
                    ++steps;
                }
            }
        }
    }
    (void)configuration.FindDescriptor(configuration.Block(), USB_ENDPOINT_DESCRIPTOR_TYPE);

    // The USBD parsing routines over the block as it is held.
    auto* held = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<UCHAR*>(configuration.Block()));
    if (held != nullptr) {
        for (LONG number = -1; number < 4; ++number) {
            (void)USBD_ParseConfigurationDescriptorEx(held, held, number, -1, -1, -1, -1);
        }
    }
    configuration.Clear();
    return 0;
}
