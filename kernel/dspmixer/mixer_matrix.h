// Gain matrix of the DSP mixer: crosspoint and row records, Q8.24 gains,
// linear ramps and the channel geometry.
//
// Rows (outputs) are numbered DevOut, then AppOut, then VirtOut; columns
// (inputs) AppIn, then DevIn, then VirtIn. Each row record is followed, in the
// same matrix buffer, by nothing: all row records come first, then the
// crosspoints of row 0, of row 1 and so on.
#pragma once

#include <cstdint>

namespace dspmixer {

inline constexpr std::int32_t kUnityGain = 0x01000000;    // Q8.24 1.0
inline constexpr std::int32_t kMaxGain = 0x04000000;      // Q8.24 4.0 (+12.04 dB)
inline constexpr float kGainToFloat = 1.0f / 16777216.0f;  // 2^-24

// Channel groups, as the property protocol names them.
enum ChannelKind : std::uint8_t { kKindApp = 0, kKindDev = 1, kKindVirt = 2 };

// Route flags, in the order the configuration lists them.
enum RouteIndex : std::uint32_t {
    kRouteDevInDevOut = 0,
    kRouteDevInAppOut,
    kRouteDevInVirtOut,
    kRouteAppInDevOut,
    kRouteAppInAppOut,
    kRouteAppInVirtOut,
    kRouteVirtInDevOut,
    kRouteVirtInAppOut,
    kRouteVirtInVirtOut,
    kRouteCount
};

// Route flag of input group `in` (kind) to output group `out` (kind).
constexpr std::uint32_t RouteOf(ChannelKind in, ChannelKind out) {
    const std::uint32_t inOrder = in == kKindDev ? 0u : in == kKindApp ? 1u : 2u;
    const std::uint32_t outOrder = out == kKindDev ? 0u : out == kKindApp ? 1u : 2u;
    return inOrder * 3 + outOrder;
}

struct MixerGeometry {
    std::uint32_t devOutRows;
    std::uint32_t appOutRows;
    std::uint32_t virtOutRows;
    std::uint32_t appInColumns;
    std::uint32_t devInColumns;
    std::uint32_t virtInColumns;

    std::uint32_t Inputs() const { return appInColumns + devInColumns + virtInColumns; }
    std::uint32_t Outputs() const { return devOutRows + appOutRows + virtOutRows; }
    bool operator==(const MixerGeometry&) const = default;
};
static_assert(sizeof(MixerGeometry) == 24);

// Column of an input (kind, index within its group). Returns 0 or the
// XSTATUS of a bad kind or index.
std::uint32_t MapInput(const MixerGeometry& g, std::uint8_t kind, std::uint8_t index, std::uint32_t* column);
// Row of an output (kind, index within its group).
std::uint32_t MapOutput(const MixerGeometry& g, std::uint8_t kind, std::uint8_t index, std::uint32_t* row);
// Group and index within the group of a column or row.
ChannelKind ColumnGroup(const MixerGeometry& g, std::uint32_t column, std::uint32_t* indexInGroup);
ChannelKind RowGroup(const MixerGeometry& g, std::uint32_t row, std::uint32_t* indexInGroup);

// One ramped gain: a crosspoint, or the master gain of a row. Current,
// target and step are Q8.24 integers in the integer processor and floats
// (Q8.24 x 2^-24) in the float processor.
template <typename G>
struct GainRamp {
    std::int32_t setGain;      // the value last set, Q8.24
    std::int32_t dirty;        // 1 while not yet stored in the registry
    std::int32_t samplesLeft;  // of the running ramp
    G current;
    G target;
    G step;
    std::int32_t rampLength;   // samples
};
static_assert(sizeof(GainRamp<std::int32_t>) == 28);
static_assert(sizeof(GainRamp<float>) == 28);

template <typename G>
using MixerCrosspoint = GainRamp<G>;

template <typename G>
struct MixerOutputRow {
    MixerCrosspoint<G>* crosspoints;  // first crosspoint of the row
    GainRamp<G> master;
};
static_assert(sizeof(MixerOutputRow<std::int32_t>) == 40);
static_assert(sizeof(MixerOutputRow<float>) == 40);

inline std::int32_t ClampGain(std::int32_t value) {
    return value < 0 ? 0 : value > kMaxGain ? kMaxGain : value;
}

template <typename G>
G GainFromQ824(std::int32_t value);
template <>
inline std::int32_t GainFromQ824<std::int32_t>(std::int32_t value) { return value; }
template <>
inline float GainFromQ824<float>(std::int32_t value) { return static_cast<float>(value) * kGainToFloat; }

inline std::int32_t RampStep(std::int32_t target, std::int32_t current, std::int32_t length) {
    // Formed in 64 bits: the difference of two 32-bit gains need not fit.
    return static_cast<std::int32_t>((std::int64_t{target} - current) / length);
}
inline float RampStep(float target, float current, std::int32_t length) {
    return (target - current) / static_cast<float>(length);
}

// Starts a ramp of `gain` to `target` from wherever it is now.
template <typename G>
void StartRamp(GainRamp<G>* gain, G target) {
    gain->target = target;
    if (gain->rampLength <= 0) {
        gain->current = target;
        gain->samplesLeft = 0;
    } else {
        gain->samplesLeft = gain->rampLength;
        gain->step = RampStep(target, gain->current, gain->rampLength);
    }
}

// The gain-setting rule. `value` is already clamped (property sets) or taken
// as stored (registry loads); markDirty is false for loads.
template <typename G>
void SetGain(GainRamp<G>* gain, std::int32_t value, bool markDirty) {
    if (value == gain->setGain) return;
    gain->setGain = value;
    const G target = GainFromQ824<G>(value);
    if (target != gain->target) StartRamp(gain, target);
    if (markDirty) gain->dirty = 1;
}

// One ramp step, taken before a sample uses the gain.
template <typename G>
inline void RampTick(GainRamp<G>* gain) {
    if (gain->samplesLeft > 0) {
        if (--gain->samplesLeft == 0)
            gain->current = gain->target;
        else
            gain->current += gain->step;
    }
}

}  // namespace dspmixer
