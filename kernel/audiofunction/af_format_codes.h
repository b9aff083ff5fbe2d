// The sample format codes that name a stream format's encoding. Integer PCM
// formats are named by their bit resolution (8, 16, 24, 32); the others by
// these codes.
#pragma once

#include <ntdef.h>

namespace afcode {
inline constexpr ULONG kUndefined = 0;
inline constexpr ULONG kFloat = 754;
inline constexpr ULONG kDsd32 = 1032;
inline constexpr ULONG kDsd64 = 1064;
inline constexpr ULONG kIec61937 = 61937;
inline constexpr ULONG kIec61937Custom = 1061937;
}  // namespace afcode
