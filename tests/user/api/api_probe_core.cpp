// Scenarios of the API foundation: versions, enumeration, opening and
// closing devices, handles, registration and unloading.
#include "api_probe.h"

#include <cstring>

using namespace apiprobe;

namespace {

std::uint32_t Enumerate() { return NEMBRA_CALL(NEMBRA_EnumerateDevices)(); }
std::uint32_t Count() { return NEMBRA_CALL(NEMBRA_GetDeviceCount)(); }
std::uint32_t OpenIndex(std::uint32_t index, NEMBRA_HANDLE* handle) {
    return NEMBRA_CALL(NEMBRA_OpenDeviceByIndex)(index, handle);
}
std::uint32_t Close(NEMBRA_HANDLE handle) { return NEMBRA_CALL(NEMBRA_CloseDevice)(handle); }

}  // namespace

// Enumerates, opens every device and closes it again.
API_PROBE_SCENARIO("enumerate-open-close") {
    Say("enumerate %s", Hex(Enumerate()));
    std::uint32_t count = Count();
    Say("count %u", count);
    for (std::uint32_t i = 0; i < count; ++i) {
        NEMBRA_HANDLE handle = 0xFFFFFFFF;
        std::uint32_t status = OpenIndex(i, &handle);
        Say("open %u %s %s", i, Hex(status), Hex(handle));
        Say("close %u %s", i, Hex(Close(handle)));
    }
    return 0;
}
