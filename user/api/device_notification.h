// The record of IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION as the library hands it
// to its caller. The answer comes from the driver, so it is read as outside
// input: a payload size is never believed beyond the bytes that arrived or
// the room the caller gave.
#pragma once

#include <cstdint>

namespace nembra {

// From answer[0, answered) (answered is cut to capacity, the buffer's size):
// *event = the record's event; the payload, when its size is not 0, into
// payload[0, payloadCapacity) with its size in *payloadBytes (when given).
// XSTATUS_UNEXPECTED_DEVICE_RESPONSE for an answer shorter than the 12-byte
// header (nothing is written); else 0. The category is not returned.
std::uint32_t TakeDeviceNotification(const std::uint8_t* answer, std::uint32_t answered, std::uint32_t capacity,
                                     std::uint32_t* event, void* payload, std::uint32_t payloadCapacity,
                                     std::uint32_t* payloadBytes);

}  // namespace nembra
