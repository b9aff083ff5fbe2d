// Notifications: device arrival and removal of the configured interface
// class (a hidden window on a thread of its own, which sets the caller's
// events and posts its message), and the driver's per-handle notification
// records.
#include <windows.h>

#include <cstring>

#include <nembra_ioctl.h>
#include <xstatus.h>

#include "device_notification.h"
#include "driver_api.h"
#include "nembraapi.h"

// ---------------------------------------------------------------------------
// Plug and Play notification (the API object's side: driver_api_pnp.cpp)

NEMBRAAPI NEMBRA_STATUS NEMBRA_RegisterPnpNotification(HANDLE arrivalEvent, HANDLE removalEvent, HWND window,
                                                       uint32_t message, uint32_t) {
    return NembraApi().RegisterPnpNotification(arrivalEvent, removalEvent, window, message);
}

NEMBRAAPI void NEMBRA_UnregisterPnpNotification(void) { NembraApi().UnregisterPnpNotification(); }

// ---------------------------------------------------------------------------
// Device notifications

NEMBRAAPI NEMBRA_STATUS NEMBRA_RegisterDeviceNotification(NEMBRA_HANDLE handle, uint32_t categoryMask, HANDLE event,
                                                          uint32_t flags) {
    DeviceNotificationRegistration registration{};
    registration.CategoryMask = categoryMask;
    registration.Event = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(event));
    registration.Flags = flags;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return device.Ioctl(IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, &registration, sizeof registration, nullptr, 0);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_ReadDeviceNotification(NEMBRA_HANDLE handle, uint32_t* event, void* payload,
                                                      uint32_t payloadSize, uint32_t* payloadBytes) {
    if (payloadBytes != nullptr) *payloadBytes = 0;
    if (event == nullptr) return XSTATUS_INVALID_PARAMETER;
    if (payload == nullptr) payloadSize = 0;
    else if (payloadSize == 0) return XSTATUS_INVALID_PARAMETER;
    // The driver never sends more than the largest record; a larger payload
    // buffer only tells it that any record fits.
    const std::uint32_t room = payloadSize < NEMBRA_NOTIFICATION_MAX_PAYLOAD ? payloadSize : NEMBRA_NOTIFICATION_MAX_PAYLOAD;
    const auto bufferBytes = static_cast<std::uint32_t>(NEMBRA_NOTIFICATION_HEADER_SIZE + room);
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        if (!device.IsOpen()) return XSTATUS_NOT_OPENED;
        DeviceNotification record{};
        auto* buffer = reinterpret_cast<std::uint8_t*>(&record);
        std::uint32_t answered = 0;
        std::uint32_t status =
            device.Ioctl(IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, buffer, bufferBytes, &answered);
        if (status == 0)
            status = nembra::TakeDeviceNotification(buffer, answered, bufferBytes, event, payload, payloadSize,
                                                    payloadBytes);
        return status;
    });
}
