// Sample conversions between float samples and Q31 words.
//
// Float to integer always clamps in the float domain first: +1.0 and above
// give 0x7FFFFFFF, -1.0 and below give 0x80000000, NaN gives 0. Inside that
// range the float times 2^31 (exact in single precision) is truncated toward
// zero. No float outside the integer's range is ever converted, so the
// result is defined for every bit pattern a client or a device can send.
//
// Integer to float is the signed word converted to float, times 2^-31.
#pragma once

#include <cstring>

#include "streaming_base.h"

inline constexpr float kQ31Scale = 2147483648.0f;         // 2^31
inline constexpr float kQ31InverseScale = 1.0f / 2147483648.0f;  // 2^-31

inline i32 Q31FromFloat(float f) {
    if (f >= 1.0f) return 0x7FFFFFFF;
    if (f <= -1.0f) return static_cast<i32>(0x80000000u);
    if (f != f) return 0;  // NaN
    return static_cast<i32>(f * kQ31Scale);
}

inline float FloatFromQ31(i32 v) { return static_cast<float>(v) * kQ31InverseScale; }

inline float FloatFromBits(u32 bits) {
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

inline u32 BitsFromFloat(float f) {
    u32 bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// Signed 32-bit sum clamped to the Q31 range.
inline i32 SaturatingAddQ31(i32 a, i32 b) {
    const i64 sum = static_cast<i64>(a) + b;
    if (sum > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (sum < -0x80000000ll) return static_cast<i32>(0x80000000u);
    return static_cast<i32>(sum);
}

// Float sum clamped to -1.0 .. +1.0.
inline float ClampedAddFloat(float a, float b) {
    const float sum = a + b;
    if (sum > 1.0f) return 1.0f;
    if (sum < -1.0f) return -1.0f;
    return sum;
}

// The converters of an ASIO client channel: one 32-bit word in, one out.
// Integer clients use the identity in both directions on integer channels;
// float clients convert.
using SampleConverter = u32 (*)(u32 word);

u32 ConvertUnchanged(u32 word);
// Float bits in, Q31 word out.
u32 ConvertFloatToQ31(u32 floatBits);
// Q31 word in, float bits out.
u32 ConvertQ31ToFloat(u32 q31);
