// Fuzzes the walk over a configuration descriptor block: every descriptor
// and field of it is outside input from the device.
#include <cstddef>
#include <cstdint>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EnsureKernel();
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR) || size > 4096) return 0;

    UsbConfiguration configuration;
    if (!NT_SUCCESS(configuration.SetDescriptor(data, static_cast<ULONG>(size), NonPagedPoolNx))) return 0;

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
