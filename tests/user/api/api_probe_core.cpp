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

// Handles: the first, a slot reused one generation on, a closed handle and
// 0 refused, two handles to one device.
API_PROBE_SCENARIO("handles") {
    Say("enumerate %s", Hex(Enumerate()));
    NEMBRA_HANDLE first = 0, second = 0, third = 0;
    {
        std::uint32_t status = OpenIndex(0, &first);  // before first is read
        Say("open %s %s", Hex(status), Hex(first));
    }
    Say("close %s", Hex(Close(first)));
    {
        std::uint32_t status = OpenIndex(0, &second);  // before second is read
        Say("open %s %s", Hex(status), Hex(second));
    }
    Say("close old %s", Hex(Close(first)));
    Say("close zero %s", Hex(Close(0)));
    {
        std::uint32_t status = OpenIndex(0, &third);  // before third is read
        Say("open same %s %s", Hex(status), Hex(third));
    }
    Say("close %s", Hex(Close(second)));
    Say("close other %s", Hex(Close(third)));
    return 0;
}

// A new enumeration invalidates every handle; the slot's next handle is a
// generation on.
API_PROBE_SCENARIO("enumerate-again") {
    NEMBRA_HANDLE handle = 0, next = 0;
    Say("enumerate %s", Hex(Enumerate()));
    {
        std::uint32_t status = OpenIndex(0, &handle);  // before handle is read
        Say("open %s %s", Hex(status), Hex(handle));
    }
    Say("enumerate %s", Hex(Enumerate()));
    Say("close old %s", Hex(Close(handle)));
    {
        std::uint32_t status = OpenIndex(0, &next);  // before next is read
        Say("open %s %s", Hex(status), Hex(next));
    }
    Say("close %s", Hex(Close(next)));
    return 0;
}

API_PROBE_SCENARIO("versions") {
    Say("version %s", Hex(NEMBRA_CALL(NEMBRA_GetApiVersion)()));
    const std::uint32_t pairs[][2] = {{5, 15}, {5, 16}, {5, 17}, {4, 0}, {6, 0}, {5, 0}, {5, 0xFFFFFFFF}};
    for (const auto& p : pairs) Say("check %u.%u %u", p[0], p[1], NEMBRA_CALL(NEMBRA_CheckApiVersion)(p[0], p[1]));
    return 0;
}

// Opens before any enumeration, and the argument checks that come first.
API_PROBE_SCENARIO("not-enumerated") {
    NEMBRA_HANDLE handle = 0xFFFFFFFF;
    Say("count %u", Count());
    {
        std::uint32_t status = OpenIndex(0, &handle);  // before handle is read
        Say("open %s %s", Hex(status), Hex(handle));
    }
    handle = 0xFFFFFFFF;
    {
        std::uint32_t status = NEMBRA_CALL(NEMBRA_OpenDeviceByChannelIdString)("chan_i_0001#x", &handle);  // before handle is read
        Say("by id %s %s", Hex(status), Hex(handle));
    }
    Say("null out %s", Hex(OpenIndex(0, nullptr)));
    Say("null id %s", Hex(NEMBRA_CALL(NEMBRA_OpenDeviceByChannelIdString)(nullptr, &handle)));
    return 0;
}

// Enumerates and opens the position given as the argument ("count": the
// number of devices); the handle is left for the library's unload.
API_PROBE_SCENARIO("open-index") {
    Say("enumerate %s", Hex(Enumerate()));
    std::uint32_t count = Count();
    Say("count %u", count);
    std::uint32_t index = Args().empty() || Args()[0] == "count" ? count : std::stoul(Args()[0]);
    NEMBRA_HANDLE handle = 0xFFFFFFFF;
    {
        std::uint32_t status = OpenIndex(index, &handle);  // before handle is read
        Say("open %s %s", Hex(status), Hex(handle));
    }
    Sleep(1000);  // the test looks at the driver's files meanwhile
    return 0;
}

// Opens by a channel id string given as the argument.
API_PROBE_SCENARIO("by-channel-id") {
    Say("enumerate %s", Hex(Enumerate()));
    NEMBRA_HANDLE handle = 0xFFFFFFFF;
    const char* id = Args().empty() ? "" : Args()[0].c_str();
    std::uint32_t status = NEMBRA_CALL(NEMBRA_OpenDeviceByChannelIdString)(id, &handle);
    Say("open %s %s", Hex(status), Hex(handle));
    if (status == 0) Say("close %s", Hex(Close(handle)));
    return 0;
}

// Enumerates, waits two seconds (the test unplugs the device meanwhile),
// then opens position 0 of the list it had.
API_PROBE_SCENARIO("open-after-wait") {
    std::uint32_t status = Enumerate();
    Say("enumerate %s count %u", Hex(status), Count());
    Sleep(2000);
    NEMBRA_HANDLE handle = 0xFFFFFFFF;
    {
        std::uint32_t status = OpenIndex(0, &handle);  // before handle is read
        Say("open %s %s", Hex(status), Hex(handle));
    }
    return 0;
}

// Frees the library with a device open; the machine time it took.
API_PROBE_SCENARIO("unload") {
    NEMBRA_HANDLE handle = 0;
    Say("enumerate %s", Hex(Enumerate()));
    Say("open %s", Hex(OpenIndex(0, &handle)));
    DWORD before = GetTickCount();
    BOOL freed = Unload();
    Say("freed %d in %u ms", freed, static_cast<unsigned>(GetTickCount() - before));
    Sleep(1000);  // the test looks at the driver's files meanwhile
    // Loaded again, it starts from nothing.
    Say("reload %d", Reload() ? 1 : 0);
    Say("count %u", Count());
    return 0;
}

// DllRegisterServer or DllUnregisterServer (argument "register" or "unregister").
API_PROBE_SCENARIO("registration") {
    for (const std::string& step : Args()) {
        HRESULT result = step == "register" ? NEMBRA_CALL(DllRegisterServer)() : NEMBRA_CALL(DllUnregisterServer)();
        Say("%s %s", step.c_str(), Hex(result));
    }
    return 0;
}

// Ends the process with a device open and the library loaded: the exit
// sequence detaches the library and its static objects close the device.
API_PROBE_SCENARIO("exit-with-device-open") {
    NEMBRA_HANDLE handle = 0;
    Say("enumerate %s", Hex(Enumerate()));
    Say("open %s", Hex(OpenIndex(0, &handle)));
    ExitProcess(7);
}
