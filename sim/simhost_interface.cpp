/*
 * Finds the device's first enabled interface, opens it from the given process and checks the
 * driver's interface version before handing the handle out. ProcessControl sends each request
 * through one caller-supplied buffer of that process, which carries the input in and then holds
 * the answer, so the handshake and later queries share it.
 */
#include "simhost_interface.h"

#include <cstring>

#include <nembra_ioctl.h>

#include "simhost_report.h"
#include "simregistry.h"

namespace sim {

NTSTATUS ProcessControl(PEPROCESS process, HANDLE handle, std::uint8_t* buffer, ULONG code, const void* input,
                        ULONG inputLength, ULONG outputLength, ULONG_PTR* bytes) {
    // The input is copied in first because the same buffer is given as both input and output, so
    // the answer overwrites it.
    if (inputLength != 0) std::memcpy(buffer, input, inputLength);
    return simk::UserDeviceIoControl(process, handle, code, inputLength ? buffer : nullptr, inputLength,
                                     outputLength ? buffer : nullptr, outputLength, bytes);
}

OpenedInterface OpenDeviceInterfaceChecked(PEPROCESS process, PDEVICE_OBJECT pdo, std::uint8_t* buffer) {
    OpenedInterface out;
    std::u16string link;
    // The first matching record wins; a disabled interface of the same PDO is passed over.
    for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
        if (r.pdo == pdo && r.enabled) {
            link = r.symbolicLink;
            break;
        }
    }
    if (link.empty()) {
        out.failure = "no enabled device interface (the driver enables it only when the device key names an "
                      "InterfaceGUID)";
        return out;
    }
    out.link = simreg::ToUtf8(link);
    HANDLE handle = nullptr;
    NTSTATUS status = simk::OpenDeviceInterface(process, link, &handle);
    if (!NT_SUCCESS(status)) {
        out.failure = "opening " + out.link + " failed: " + Hex32(static_cast<ULONG>(status));
        return out;
    }
    // Set before the handshake, so a caller can tell a refused open from a failed version check.
    out.created = true;
    ULONG_PTR bytes = 0;
    status = ProcessControl(process, handle, buffer, IOCTL_NEMBRA_GET_INTERFACE_VERSION, nullptr, 0,
                            sizeof(DriverInterfaceVersion), &bytes);
    DriverInterfaceVersion version{};
    if (NT_SUCCESS(status) && bytes == sizeof(version)) std::memcpy(&version, buffer, sizeof(version));
    // The major must match exactly; any minor at or above the required one passes, so a newer
    // minor is accepted. A short answer also fails.
    if (!NT_SUCCESS(status) || bytes != sizeof(version) || version.InterfaceMajor != NEMBRA_INTERFACE_VERSION_MAJOR ||
        version.InterfaceMinor < NEMBRA_INTERFACE_VERSION_MINOR) {
        out.failure = NT_SUCCESS(status) ? "interface version " + std::to_string(version.InterfaceMajor) + "." +
                                               std::to_string(version.InterfaceMinor) + " does not match " +
                                               std::to_string(NEMBRA_INTERFACE_VERSION_MAJOR) + "." +
                                               std::to_string(NEMBRA_INTERFACE_VERSION_MINOR)
                                         : "version handshake failed: " + Hex32(static_cast<ULONG>(status));
        // The handle is closed here, so on any failure out.handle stays null.
        simk::CloseUserHandle(process, handle);
        return out;
    }
    out.handle = handle;
    out.version = std::to_string(version.InterfaceMajor) + "." + std::to_string(version.InterfaceMinor);
    return out;
}

}  // namespace sim
