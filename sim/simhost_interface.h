// How simhost's readers reach the driver, as a user program does: they find
// the device's enabled interface, open it from their own process of the
// machine and pass the version handshake; requests carry their input and
// answer in memory of that process.
#pragma once

#include <cstdint>
#include <string>

#include "simkernel.h"

namespace sim {

struct OpenedInterface {
    HANDLE handle = nullptr;  // null when nothing was opened
    std::string link;         // the interface's symbolic link, once found
    bool created = false;     // the driver accepted the open (the handshake may have failed after it)
    std::string version;      // "major.minor" the driver answered
    std::string failure;      // why there is no handle
};

// The device's first enabled interface opened by `process`, its version
// checked; `buffer` is the process's memory for the handshake. A handle
// whose handshake fails is closed again.
OpenedInterface OpenDeviceInterfaceChecked(PEPROCESS process, PDEVICE_OBJECT pdo, std::uint8_t* buffer);

// A device I/O control request of `process`: the input is copied into
// `buffer`, which then takes the answer.
NTSTATUS ProcessControl(PEPROCESS process, HANDLE handle, std::uint8_t* buffer, ULONG code, const void* input,
                        ULONG inputLength, ULONG outputLength, ULONG_PTR* bytes);

}  // namespace sim
