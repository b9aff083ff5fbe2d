// Scenarios of the device interface classes on their own (the Wn library
// linked into the program): synchronous requests with their waits, time-outs
// and cancel loop, against nembra or the tests' stand-in for it. The first
// argument is the control code to send (hex); the second, where used, the
// time-out in ms.
#include "api_probe.h"

#include <nembra_ioctl.h>
#include <wn_device_interface.h>

#include <cstdlib>

using namespace apiprobe;

namespace {

struct OpenDevice {
    WnDeviceInterfaceEnumerator enumerator;
    WnDeviceInterface device;
    IoctlContext context;
    bool Open() {
        std::uint32_t e = enumerator.Enumerate(kInterfaceClass, true);
        std::uint32_t o = device.OpenByIndex(enumerator, 0, GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr);
        if (e != 0 || o != 0) Say("open failed %u %u", e, o);
        return e == 0 && o == 0;
    }
};

std::uint32_t ArgCode() { return Args().empty() ? 0 : static_cast<std::uint32_t>(std::strtoul(Args()[0].c_str(), nullptr, 16)); }
std::uint32_t ArgTimeout() {
    return Args().size() < 2 ? INFINITE : static_cast<std::uint32_t>(std::strtoul(Args()[1].c_str(), nullptr, 10));
}

}  // namespace

// The handshake twice in a row on one context: the second must not see the
// first one's signal.
API_PROBE_SCENARIO("handshake-twice") {
    OpenDevice d;
    if (!d.Open()) return 1;
    for (int i = 0; i < 2; ++i) {
        DriverInterfaceVersion v{};
        std::uint32_t bytes = 0xFFFFFFFF;
        std::uint32_t status =
            d.device.IoctlSync(IOCTL_NEMBRA_GET_INTERFACE_VERSION, nullptr, 0, &v, sizeof v, d.context, &bytes, INFINITE);
        Say("handshake %s %u.%u bytes %u", Hex(status), v.InterfaceMajor, v.InterfaceMinor, bytes);
    }
    return 0;
}

// One request of the given code with a 16-byte output and the given
// time-out; its result, byte count and the machine time it took.
API_PROBE_SCENARIO("request") {
    OpenDevice d;
    if (!d.Open()) return 1;
    unsigned char out[16] = {};
    std::uint32_t bytes = 0xFFFFFFFF;
    DWORD before = GetTickCount();
    std::uint32_t status = d.device.IoctlSync(ArgCode(), nullptr, 0, out, sizeof out, d.context, &bytes, ArgTimeout());
    Say("request %s bytes %u first 0x%02X after %u ms", Hex(status), bytes, out[0],
        static_cast<unsigned>(GetTickCount() - before));
    return 0;
}

// One request of the given code with a 4-byte input: the value of the
// second argument (hex), no output, no time-out.
API_PROBE_SCENARIO("request-value") {
    OpenDevice d;
    if (!d.Open()) return 1;
    const std::uint32_t value =
        Args().size() < 2 ? 0 : static_cast<std::uint32_t>(std::strtoul(Args()[1].c_str(), nullptr, 16));
    std::uint32_t status = d.device.IoctlSync(ArgCode(), &value, sizeof value, nullptr, 0, d.context, nullptr, INFINITE);
    Say("request %s", Hex(status));
    return 0;
}

// The same on a record the caller owns, without the context's lock.
API_PROBE_SCENARIO("request-nolock") {
    OpenDevice d;
    if (!d.Open()) return 1;
    WnManualResetEvent event;
    if (event.Create() != 0) return 1;
    WnOverlappedRecord record;
    record.overlapped.hEvent = event.Get();
    unsigned char out[16] = {};
    std::uint32_t status = d.device.IoctlOverlappedNoLock(ArgCode(), nullptr, 0, out, sizeof out, record, ArgTimeout());
    Say("request %s bytes %u", Hex(status), record.bytes);
    return 0;
}
