// What the device exports read out of the driver's list answers and what
// they make of a channel id string. The driver's answers are outside input:
// a count is never taken above what the record holds, and a position is
// used only when it names a listed entry.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include <nembra_ioctl.h>
#include <xstatus.h>

namespace nembraapi {

// Entries of a SampleRateList, ClockSourceList or StreamFormatList.
inline constexpr std::uint32_t kListCapacity = 32;

// The driver's count, cut to the record's capacity.
inline std::uint32_t ListCount(std::uint32_t driverCount) {
    return driverCount < kListCapacity ? driverCount : kListCapacity;
}

// The current entry of a list: XSTATUS_NOT_AVAILABLE when the driver's
// position is negative or does not name one of the listed entries.
inline std::uint32_t ListCurrent(std::uint32_t driverCount, std::uint32_t driverPosition, std::uint32_t* position) {
    const auto signedPosition = static_cast<std::int32_t>(driverPosition);
    if (signedPosition < 0 || driverPosition >= ListCount(driverCount)) return XSTATUS_NOT_AVAILABLE;
    *position = driverPosition;
    return 0;
}

// Copies the listed entries into the caller's array of maxCount entries:
// XSTATUS_BUFFER_TOO_SMALL (nothing copied) when they do not all fit.
template <typename Entry>
std::uint32_t CopyList(std::uint32_t driverCount, const Entry* entries, std::uint32_t maxCount, Entry* out,
                       std::uint32_t* count) {
    const std::uint32_t n = ListCount(driverCount);
    if (n > maxCount) return XSTATUS_BUFFER_TOO_SMALL;
    if (n != 0) std::memcpy(out, entries, std::size_t{n} * sizeof(Entry));
    *count = n;
    return 0;
}

// Channel id strings: "chan_i_" (input, direction 1) or "chan_o_" (output,
// direction 0), four digits, "#" and the device instance id as 8-bit text.
// Checks an id against the device's narrowed instance id:
// XSTATUS_INVALID_PARAMETER without "#" or with another prefix,
// XSTATUS_OBJECT_NOT_FOUND when it names another device.
inline std::uint32_t ParseChannelId(const char* channelId, const char* instanceId, std::uint32_t* direction) {
    const char* hash = std::strchr(channelId, '#');
    if (hash == nullptr) return XSTATUS_INVALID_PARAMETER;
    if (std::strcmp(hash + 1, instanceId) != 0) return XSTATUS_OBJECT_NOT_FOUND;
    if (std::strncmp(channelId, "chan_i_", 7) == 0) {
        *direction = 1;
    } else if (std::strncmp(channelId, "chan_o_", 7) == 0) {
        *direction = 0;
    } else {
        return XSTATUS_INVALID_PARAMETER;
    }
    return 0;
}

// A wide text as 8-bit text, each character as its low byte, cut to fit
// size bytes with the terminator (size > 0).
inline void NarrowLowBytes(const char16_t* text, char* out, std::size_t size) {
    std::size_t i = 0;
    for (; i + 1 < size && text[i] != 0; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
    out[i] = 0;
}

// The decay factor the peak meters are armed with: they fall by 6 dB over
// fallTimeMs x 3072 updates; 0 (no hold) for a fall time of 0.
inline float PeakMeterDecayFactor(std::uint32_t fallTimeMs) {
    const std::uint64_t updates = std::uint64_t{fallTimeMs} * 3072000u / 1000u;
    if (updates == 0) return 0.0f;
    const float x = -6.0f / static_cast<float>(updates);
    return std::pow(10.0f, x / 20.0f);
}

}  // namespace nembraapi
