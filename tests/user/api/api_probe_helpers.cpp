// The two patterns of the exports (WithOpenDevice, WithDriverDevice) run in
// the program itself, with the library's core linked in, on the handshake
// request: what an export built on them returns for a bad handle, a closed
// device, a device that was unplugged meanwhile, and before and after an
// enumeration. The interface class is nembra's as installed.
#include "api_probe.h"

#include <driver_api.h>
#include <nembra_ioctl.h>

#include <cstring>

using namespace apiprobe;

namespace {

std::uint32_t Handshake(NembraDevice& device) {
    DriverInterfaceVersion version{};
    return device.Ioctl(IOCTL_NEMBRA_GET_INTERFACE_VERSION, nullptr, 0, &version, sizeof version);
}

std::uint32_t PerDevice(std::uint32_t handle) { return WithOpenDevice(handle, Handshake); }
std::uint32_t DriverWide() { return WithDriverDevice(Handshake); }

std::uint32_t Enumerate() {
    WnCriticalSectionLock lock(NembraApi().Lock());
    return NembraApi().Enumerator().Enumerate(kInterfaceClass, true);
}

std::uint32_t Open(std::uint32_t* handle) {
    WnCriticalSectionLock lock(NembraApi().Lock());
    return NembraApi().OpenAtPosition(0, handle);
}

}  // namespace

// Per device: a handle that was never given, a device closed behind its
// handle, and (with the argument "unplug") a device the test unplugs while
// the program sleeps.
API_PROBE_SCENARIO("per-device") {
    Say("enumerate %s", Hex(Enumerate()));
    std::uint32_t handle = 0;
    Say("open %s", Hex(Open(&handle)));
    Say("request %s", Hex(PerDevice(handle)));
    Say("bad handle %s", Hex(PerDevice(handle + 1)));
    Sleep(1000);
    Say("after wait %s", Hex(PerDevice(handle)));
    NembraApi().Handles().Lookup(handle)->Close();
    Say("closed %s", Hex(PerDevice(handle)));
    return 0;
}

// Driver-wide: before an enumeration, with the device, and with an empty
// list (the test unplugs the device while the program sleeps); the handle
// table stays empty.
API_PROBE_SCENARIO("driver-wide") {
    Say("not enumerated %s", Hex(DriverWide()));
    Say("enumerate %s", Hex(Enumerate()));
    Say("request %s", Hex(DriverWide()));
    Sleep(1000);
    Say("enumerate %s", Hex(Enumerate()));
    Say("empty %s", Hex(DriverWide()));
    Say("handles %zu", NembraApi().Handles().DeviceCount());
    return 0;
}

// A channel's id string through an open device: whole, in a buffer one
// character too short (no room for the terminator) and just long enough;
// then, closed, the device has no instance id and no handshake.
API_PROBE_SCENARIO("channel-id") {
    Say("enumerate %s", Hex(Enumerate()));
    std::uint32_t handle = 0;
    Say("open %s", Hex(Open(&handle)));
    NembraDevice& device = *NembraApi().Handles().Lookup(handle);
    char id[600] = {};
    Say("id %s %s", Hex(device.GetChannelIdString(1, 1, id, sizeof id)), id);
    const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(id));
    char exact[600];
    std::memset(exact, 'x', sizeof exact);
    std::uint32_t status = device.GetChannelIdString(1, 1, exact, length);
    Say("exact %s %c", Hex(status), exact[0]);
    status = device.GetChannelIdString(1, 1, exact, length + 1);
    Say("one more %s %d", Hex(status), std::strcmp(exact, id));
    device.Close();
    Say("closed %s %s", Hex(device.GetChannelIdString(1, 1, id, sizeof id)), Hex(device.CheckInterfaceVersion()));
    return 0;
}
