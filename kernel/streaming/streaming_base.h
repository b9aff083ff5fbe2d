// Common ground of nembra's streaming code: sample format codes, pool tags
// and the objects the channel layer only points at.
#pragma once

#include <af_format_codes.h>
#include <kbase.h>
#include <nembra_statistics.h>
#include <xstatus.h>

// Sample format codes of streams and channels. 8, 16, 24 and 32 are integer
// PCM of that many bits; the others name their encoding.
namespace sampleformat {
inline constexpr u32 kPcm8 = 8;
inline constexpr u32 kPcm16 = 16;
inline constexpr u32 kPcm24 = 24;
inline constexpr u32 kPcm32 = 32;
// IEEE float on the bus and float in the channel buffers.
inline constexpr u32 kFloat = afcode::kFloat;
// IEEE float on the bus, Q31 in the channel buffers (a float stream on an
// integer processing path).
inline constexpr u32 kFloatAsQ31 = 755;
inline constexpr u32 kDsd32 = afcode::kDsd32;  // DSD in 32-bit containers
inline constexpr u32 kDsd64 = afcode::kDsd64;  // DSD in 64-bit containers, two words per frame
inline constexpr u32 kIec61937 = afcode::kIec61937;              // 16 bits in 2-byte subslots
inline constexpr u32 kIec61937Custom = afcode::kIec61937Custom;  // 2-, 4-, 8- or 10-byte subslots
}  // namespace sampleformat

// The word DSD channels carry when nothing plays: the DSD idle pattern.
inline constexpr u32 kDsdSilenceWord = 0x96969696u;

namespace pooltag {
inline constexpr ULONG kSampleBuffer = POOL_TAG('S', 'M', 'P', 'B');  // channel sample buffers
}  // namespace pooltag


class StreamingEngine;
class StreamingClient;
class SoundDevice;
class AudioChannel;
class KsStreamClient;
struct ChannelGroup;
struct ClientChannel;
struct ChannelDirectoryEntry;

// Minimum, maximum and last of a duration in microseconds. The first value
// sets all three and makes the record valid; a later value below the
// minimum becomes the minimum, one above the maximum the maximum; every
// value becomes the last.
struct TimingRecord {
    i32 minimum;
    i32 maximum;
    i32 last;
    u8 valid;

    void Record(i32 value) {
        if (valid == 0) {
            minimum = maximum = value;
            valid = 1;
        } else if (value < minimum) {
            minimum = value;
        } else if (value > maximum) {
            maximum = value;
        }
        last = value;
    }
    // The record's triple, or -1 three times without a value.
    StatisticsTiming Report() const {
        return valid != 0 ? StatisticsTiming{minimum, maximum, last} : StatisticsTiming{-1, -1, -1};
    }
};

// Durations are measured only while some handle of the driver asked for
// timing statistics: `users` is the driver's count of such handles (null
// where nothing counts them).
inline bool TimingStatisticsOn(const volatile LONG* users) { return users != nullptr && *users > 0; }

// Microseconds between two performance counter readings, without overflow
// for any span; 0x7FFFFFFF for spans beyond 35 minutes.
inline i32 CounterMicroseconds(u64 before, u64 after, u64 frequency) {
    if (frequency == 0 || after < before) return 0;
    const u64 ticks = after - before;
    const u64 us = ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
    return us > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<i32>(us);
}
