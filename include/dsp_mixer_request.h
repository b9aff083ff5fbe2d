// DspMixerRequest: the variable-length block of the DSP property protocol.
//
// A client builds the block, the API library and nembra carry it unchanged
// (IOCTL_NEMBRA_GET_DSP_PROPERTY / IOCTL_NEMBRA_SET_DSP_PROPERTY), and the
// mixer plug-in answers it; a get returns its answer in the same block. All
// fields are little-endian; offsets are from the start of the block.
//
//   offset 0  u32 magic, DSP_MIXER_MAGIC
//   offset 4  u32 property id
//   offset 8  payload: records of the property
//
// Record counts come from the block's length: (length - 8) / 8 crosspoint
// records, (length - 8) / 6 output-gain records, length / 8 - 1 meter
// records; bytes after the last whole record are ignored.
//
// The block comes from user mode: readers check its length before they read
// a field and read the records at their offsets (the output-gain gain is
// unaligned), never through a pointer cast of arbitrary data.
//
// This header depends on nothing but the standard library, so user-mode
// programs and kernel code can both include it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t DSP_MIXER_MAGIC = 77u;

// Property ids.
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_VERSION = 42u;           // get; length >= 16
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_DEV_OUT_COUNT = 100u;    // get; length 12
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_DEV_IN_COUNT = 101u;     // get; length 12
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_APP_IN_COUNT = 102u;     // get; length 12
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_APP_OUT_COUNT = 103u;    // get; length 12
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_VIRT_IN_COUNT = 104u;    // get; length 12
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_VIRT_OUT_COUNT = 105u;   // get; length 12
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_CROSSPOINT_GAINS = 200u; // get and set
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_OUTPUT_GAINS = 201u;     // get and set
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_METER_ENABLE = 300u;     // get and set; length >= 12
inline constexpr std::uint32_t DSP_MIXER_PROPERTY_METER_LEVELS = 301u;     // get

// Answer of DSP_MIXER_PROPERTY_VERSION at offset 8 (and 0 at offset 12).
inline constexpr std::uint32_t DSP_MIXER_PROTOCOL_VERSION = 2u;

// Gains are Q8.24 fixed point: 0x01000000 is unity, 0x04000000 the largest.
inline constexpr std::int32_t DSP_MIXER_GAIN_UNITY = 0x01000000;
inline constexpr std::int32_t DSP_MIXER_GAIN_MAX = 0x04000000;
// Levels are hundredths of a decibel; this is the silence floor.
inline constexpr std::int16_t DSP_MIXER_LEVEL_FLOOR = -12000;

// Channel group of an input (column group AppIn, DevIn, VirtIn) or an output
// (row group AppOut, DevOut, VirtOut). Carried as an unsigned byte; a block
// may hold any byte value, so readers check it.
enum DspMixerChannelKind : std::uint8_t {
    DSP_MIXER_KIND_APP = 0,
    DSP_MIXER_KIND_DEV = 1,
    DSP_MIXER_KIND_VIRT = 2,
};

// Header of every block.
struct DspMixerRequest {
    std::uint32_t Magic;
    std::uint32_t PropertyId;
    // payload follows
};
static_assert(offsetof(DspMixerRequest, Magic) == 0);
static_assert(offsetof(DspMixerRequest, PropertyId) == 4);
static_assert(sizeof(DspMixerRequest) == 8);

inline constexpr std::size_t DSP_MIXER_PAYLOAD_OFFSET = sizeof(DspMixerRequest);

// Properties 100 to 105: the count at offset 8 of a 12-byte block.
struct DspMixerCountAnswer {
    DspMixerRequest Header;
    std::uint32_t Count;
};
static_assert(offsetof(DspMixerCountAnswer, Count) == 8);
static_assert(sizeof(DspMixerCountAnswer) == 12);

// Property 42: the protocol version at 8 and 0 at 12.
struct DspMixerVersionAnswer {
    DspMixerRequest Header;
    std::uint32_t Version;
    std::uint32_t Reserved;
};
static_assert(offsetof(DspMixerVersionAnswer, Version) == 8);
static_assert(offsetof(DspMixerVersionAnswer, Reserved) == 12);
static_assert(sizeof(DspMixerVersionAnswer) == 16);

// Property 300: this handle's meter subscription at 8 (set: non-zero
// subscribes; get: 1 or 0).
struct DspMixerMeterEnable {
    DspMixerRequest Header;
    std::uint32_t Enable;
};
static_assert(offsetof(DspMixerMeterEnable, Enable) == 8);
static_assert(sizeof(DspMixerMeterEnable) == 12);

// Property 200: record n at 8 + 8n.
struct DspMixerCrosspointEntry {
    std::uint8_t InputKind;   // DspMixerChannelKind
    std::uint8_t InputIndex;  // within the group
    std::uint8_t OutputKind;
    std::uint8_t OutputIndex;
    std::int32_t Gain;  // Q8.24; set: requested, get: answered
};
static_assert(offsetof(DspMixerCrosspointEntry, InputKind) == 0);
static_assert(offsetof(DspMixerCrosspointEntry, InputIndex) == 1);
static_assert(offsetof(DspMixerCrosspointEntry, OutputKind) == 2);
static_assert(offsetof(DspMixerCrosspointEntry, OutputIndex) == 3);
static_assert(offsetof(DspMixerCrosspointEntry, Gain) == 4);
static_assert(sizeof(DspMixerCrosspointEntry) == 8);

// Property 201: packed, record n at 8 + 6n, so Gain sits at the unaligned
// offset 10 + 6n of the block. Read and write Gain by value only: a reference
// or pointer bound to it is misaligned.
#pragma pack(push, 1)
struct DspMixerOutputGainEntry {
    std::uint8_t OutputKind;  // DspMixerChannelKind
    std::uint8_t OutputIndex;
    std::int32_t Gain;  // the row's master gain, Q8.24
};
#pragma pack(pop)
static_assert(offsetof(DspMixerOutputGainEntry, OutputKind) == 0);
static_assert(offsetof(DspMixerOutputGainEntry, OutputIndex) == 1);
static_assert(offsetof(DspMixerOutputGainEntry, Gain) == 2);
static_assert(sizeof(DspMixerOutputGainEntry) == 6);
static_assert(alignof(DspMixerOutputGainEntry) == 1);

// Property 301: record n at 8 + 8n.
inline constexpr std::uint32_t DSP_MIXER_METER_INPUT = 0u;  // any other value: output meter

struct DspMixerMeterEntry {
    std::uint32_t Direction;  // DSP_MIXER_METER_INPUT, else output
    std::uint8_t Kind;        // DspMixerChannelKind
    std::uint8_t Index;
    std::int16_t Level;  // 0.01 dB, written by the get
};
static_assert(offsetof(DspMixerMeterEntry, Direction) == 0);
static_assert(offsetof(DspMixerMeterEntry, Kind) == 4);
static_assert(offsetof(DspMixerMeterEntry, Index) == 5);
static_assert(offsetof(DspMixerMeterEntry, Level) == 6);
static_assert(sizeof(DspMixerMeterEntry) == 8);

// Number of whole records a block of `length` bytes carries.
constexpr std::size_t DspMixerCrosspointCount(std::size_t length) {
    return length < DSP_MIXER_PAYLOAD_OFFSET ? 0 : (length - DSP_MIXER_PAYLOAD_OFFSET) / sizeof(DspMixerCrosspointEntry);
}
constexpr std::size_t DspMixerOutputGainCount(std::size_t length) {
    return length < DSP_MIXER_PAYLOAD_OFFSET ? 0 : (length - DSP_MIXER_PAYLOAD_OFFSET) / sizeof(DspMixerOutputGainEntry);
}
constexpr std::size_t DspMixerMeterCount(std::size_t length) {
    return length < DSP_MIXER_PAYLOAD_OFFSET ? 0 : length / sizeof(DspMixerMeterEntry) - 1;
}
// Offset of record n in the block.
constexpr std::size_t DspMixerRecordOffset(std::size_t n, std::size_t recordSize) {
    return DSP_MIXER_PAYLOAD_OFFSET + n * recordSize;
}
