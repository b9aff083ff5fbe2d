// The driver's notification record, read as outside input.
#include "device_notification.h"

#include <cstring>

#include <nembra_ioctl.h>
#include <xstatus.h>

namespace nembra {

std::uint32_t TakeDeviceNotification(const std::uint8_t* answer, std::uint32_t answered, std::uint32_t capacity,
                                     std::uint32_t* event, void* payload, std::uint32_t payloadCapacity,
                                     std::uint32_t* payloadBytes) {
    // The answer is cut to capacity first, so no later read goes past the caller's buffer.
    if (answered > capacity) answered = capacity;
    if (answered < NEMBRA_NOTIFICATION_HEADER_SIZE) return XSTATUS_UNEXPECTED_DEVICE_RESPONSE;
    std::uint32_t recordEvent = 0;
    std::uint32_t size = 0;
    // The fields are copied out of the raw bytes at their offsets, with no cast of the buffer to
    // the record type.
    std::memcpy(&recordEvent, answer + offsetof(DeviceNotification, Event), sizeof recordEvent);
    std::memcpy(&size, answer + offsetof(DeviceNotification, PayloadSize), sizeof size);
    // Payload bytes that arrived after the header. With answered 20, a PayloadSize of 100 is cut
    // to 8, then to payloadCapacity.
    const std::uint32_t arrived = answered - static_cast<std::uint32_t>(NEMBRA_NOTIFICATION_HEADER_SIZE);
    if (size > arrived) size = arrived;
    // Without a payload buffer only the event is returned, and *payloadBytes is left as the caller
    // set it.
    if (payload == nullptr) size = 0;
    if (size > payloadCapacity) size = payloadCapacity;
    *event = recordEvent;
    if (size != 0) {
        std::memcpy(payload, answer + NEMBRA_NOTIFICATION_HEADER_SIZE, size);
        if (payloadBytes != nullptr) *payloadBytes = size;
    }
    return 0;
}

}  // namespace nembra
