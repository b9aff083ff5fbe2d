// The device's vendor control requests: every hardware setting of the mixer
// interface is one control transfer on EP0 with one data byte (four for the
// serial number). The control number goes to the device as wIndex, the
// channel code ((direction << 8) | channel number) as wValue; OUT requests
// use bRequest 3, IN requests bRequest 0.
//
// And the byte encodings, all truncating:
//   volume byte of an output: level v 0..127 (127 loudest) is sent as
//     255 - v, a level above 127 as 255; read back v = 255 - byte;
//   gain byte of an input: step s 0..24 sent as 255 - s; read back
//     min(255 - byte, 24);
//   crosspoint byte: percent p (limited to 100) is sent as
//     255 - p x 127 / 100 in floating point, truncated; read back
//     min((255 - byte) x 100 / 127, 100).
#pragma once

#include <algorithm>
#include <cstdint>

enum class VendorControl : std::uint16_t {
    Volume = 0,
    Mute = 1,
    PhantomPower = 2,
    SerialNumber = 3,
    OutputBoost = 4,
    Crosspoint = 30,
    OtgState = 103,
    HiZ = 107,
};

inline constexpr std::uint8_t kVendorRequestOut = 3;
inline constexpr std::uint8_t kVendorRequestIn = 0;
inline constexpr std::uint32_t kVendorRequestTimeoutMs = 500;
// The device's hardware mixer has 12 columns per row.
inline constexpr unsigned kHardwareMixerColumns = 12;

inline constexpr std::uint16_t ChannelCode(std::uint16_t direction, std::uint16_t channel) {
    return static_cast<std::uint16_t>((direction << 8) | channel);
}
inline constexpr std::uint16_t CrosspointAddress(unsigned row, unsigned deviceColumn) {
    return static_cast<std::uint16_t>(row * kHardwareMixerColumns + deviceColumn);
}

inline constexpr std::uint8_t VolumeByte(unsigned level) {
    return level > 127 ? 255 : static_cast<std::uint8_t>(255 - level);
}
inline constexpr unsigned VolumeLevelOfByte(std::uint8_t byte) { return 255u - byte; }
inline constexpr unsigned GainStepOfByte(std::uint8_t byte) { return std::min(255u - byte, 24u); }
// The gain a step shows in dB: 0 for step 0, 3s + 6 for 1..24, 78 above.
inline constexpr int GainDb(unsigned step) { return step == 0 ? 0 : step <= 24 ? static_cast<int>(3 * step + 6) : 78; }

inline std::uint8_t CrosspointByte(unsigned percent) {
    const unsigned p = std::min(percent, 100u);
    return static_cast<std::uint8_t>(255.0 - p * 127.0 / 100.0);
}
inline constexpr unsigned CrosspointPercentOfByte(std::uint8_t byte) {
    return std::min((255u - byte) * 100u / 127u, 100u);
}

// Full scale of a percent knob: level 127 with the +4 dBu boost, else 117.
inline constexpr unsigned PercentFullScale(bool fullScale) { return fullScale ? 127u : 117u; }
// Percent knob -> output level.
inline unsigned PercentToLevel(int percent, bool fullScale) {
    return static_cast<unsigned>(percent * static_cast<double>(PercentFullScale(fullScale)) / 100.0 + 0.5);
}
// Output level -> percent knob, as the status poll shows it.
inline int LevelToPercent(unsigned level, bool fullScale) {
    const unsigned scale = PercentFullScale(fullScale);
    return static_cast<int>(std::min(level, scale) * 100.0 / scale + 0.5);
}
// The knob's dB <-> percent toggle at a full scale (117 or 127); no traffic.
inline int DbToPercent(int db, unsigned scale) { return static_cast<int>((db + 127) * 100.0 / scale + 0.5); }
inline int PercentToDb(int percent, unsigned scale) {
    return static_cast<int>(percent * static_cast<double>(scale) / 100.0 + 0.5) - 127;
}
