// Scenarios of the ASIO instance exports: the instances of "custom.ini",
// and the driver's state of an instance through the driver-wide and the
// per-device functions.
#include "api_probe.h"

#include <nembra_ioctl.h>

#include <cstring>

using namespace apiprobe;

namespace {

NEMBRA_HANDLE Open(std::uint32_t index) {
    NEMBRA_HANDLE handle = 0;
    Say("open %u %s", index, Hex(NEMBRA_CALL(NEMBRA_OpenDeviceByIndex)(index, &handle)));
    return handle;
}

void SayInfo(std::uint32_t instance) {
    AsioInstanceInfo info;
    std::memset(&info, 0xCD, sizeof info);
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetASIOInstanceInfo)(instance, &info);
    if (status != 0) {
        Say("info %u %s first word %s", instance, Hex(status), Hex(info.NominalRate));
        return;
    }
    Say("info %u %s rate %u preferred %u options %s sizes %u", instance, Hex(status), info.ClockRate,
        info.PreferredBufferSize, Hex(info.Options), info.BufferSizeCount);
}

}  // namespace

// The configured instances by position, one past the end, and a NULL record.
API_PROBE_SCENARIO("instances") {
    std::uint32_t count = 0xFFFFFFFF;
    Say("count null %s", Hex(NEMBRA_CALL(NEMBRA_GetASIOInstanceCount)(nullptr)));
    const std::uint32_t status = NEMBRA_CALL(NEMBRA_GetASIOInstanceCount)(&count);
    Say("count %s %s", Hex(status), Hex(count));
    if (status != 0) count = 0;  // details of position 0 then show the same failure
    auto details = NEMBRA_CALL(NEMBRA_GetASIOInstanceDetails);
    Say("details null %s", Hex(details(0, nullptr)));
    for (std::uint32_t i = 0; i <= count && i < 8; ++i) {
        AsioInstanceDetails d;
        std::memset(&d, 0xCD, sizeof d);
        std::uint32_t status = details(i, &d);
        if (status != 0) {
            Say("details %u %s", i, Hex(status));
            continue;
        }
        bool tailZero = true;
        for (std::size_t c = Narrow(d.DisplayName, 100).size(); c < 100; ++c) tailZero = tailZero && d.DisplayName[c] == 0;
        Say("details %u %s number %u name \"%s\" clsid %s flags %u zeroed %d", i, Hex(status), d.InstanceNumber,
            Narrow(d.DisplayName, 100).c_str(), Narrow(d.Clsid, 64).c_str(), d.Flags, tailZero ? 1 : 0);
    }
    return 0;
}

// The driver-wide functions need an enumeration first.
API_PROBE_SCENARIO("not-enumerated") {
    AsioInstanceInfo info;
    Say("info %s", Hex(NEMBRA_CALL(NEMBRA_GetASIOInstanceInfo)(0, &info)));
    Say("info null %s", Hex(NEMBRA_CALL(NEMBRA_GetASIOInstanceInfo)(0, nullptr)));
    Say("buffer size %s", Hex(NEMBRA_CALL(NEMBRA_SetASIOBufferPreferredSize)(0, 48000, 256, 0)));
    Say("clear %s", Hex(NEMBRA_CALL(NEMBRA_ClearPreferredASIODevice)(0)));
    return 0;
}

// Two devices (the first bound to instance 0, the second to none): their
// relations and allowed instances; the instance's info before and after
// two buffer-size changes (each one the record {instance, rate, size,
// flags}); the preferred device set and cleared; the driver's refusals.
API_PROBE_SCENARIO("devices") {
    Say("enumerate %s", Hex(NEMBRA_CALL(NEMBRA_EnumerateDevices)()));
    NEMBRA_HANDLE handles[2] = {Open(0), Open(1)};
    auto relation = NEMBRA_CALL(NEMBRA_GetASIORelation);
    auto allowed = NEMBRA_CALL(NEMBRA_GetASIOInstanceAllowed);
    Say("relation null %s", Hex(relation(handles[0], nullptr)));
    Say("allowed null %s", Hex(allowed(handles[0], 0, nullptr)));
    std::uint32_t unused = 0;
    Say("relation bad handle %s", Hex(relation(0x00090000, &unused)));
    for (std::uint32_t i = 0; i < 2; ++i) {
        std::uint32_t instance = 0xABABABAB;
        std::uint32_t status = relation(handles[i], &instance);
        Say("relation %u %s %s", i, Hex(status), Hex(instance));
        std::uint32_t yes = 0xABABABAB;
        status = allowed(handles[i], 0, &yes);
        Say("allowed %u %s %s", i, Hex(status), Hex(yes));
    }

    SayInfo(0);
    AsioInstanceInfo info{};
    NEMBRA_CALL(NEMBRA_GetASIOInstanceInfo)(0, &info);
    auto setSize = NEMBRA_CALL(NEMBRA_SetASIOBufferPreferredSize);
    Say("size 256 safe %s", Hex(setSize(0, info.ClockRate, 256, NEMBRA_ASIO_OPTION_SAFE_MODE)));
    SayInfo(0);
    Say("size 512 %s", Hex(setSize(0, info.ClockRate, 512, 0)));
    SayInfo(0);
    Say("size rate 0 %s", Hex(setSize(0, 0, 256, 0)));
    SayInfo(1);

    auto setPreferred = NEMBRA_CALL(NEMBRA_SetPreferredASIODevice);
    auto clearPreferred = NEMBRA_CALL(NEMBRA_ClearPreferredASIODevice);
    Say("prefer %s", Hex(setPreferred(handles[0], 0)));
    Say("prefer unknown %s", Hex(setPreferred(handles[0], 9)));
    Say("prefer bad handle %s", Hex(setPreferred(0x00090000, 0)));
    Say("clear %s", Hex(clearPreferred(0)));
    Say("clear unknown %s", Hex(clearPreferred(9)));
    return 0;
}
