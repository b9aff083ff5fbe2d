// Vector level of the mixer's loops.
#include "mixer_cpu.h"

namespace dspmixer {
namespace {

// Returns the highest level whose listed features the processor reports; without x86-64 or with
// NEMBRA_NO_DISPATCH defined it always returns Base.
VectorLevel Detect() {
#if defined(__x86_64__) && !defined(NEMBRA_NO_DISPATCH)
    // Avx512 also requires AVX2 and FMA, so an Avx512 machine can run the Avx2 builds too.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512cd") &&
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return VectorLevel::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return VectorLevel::Avx2;
#endif
    return VectorLevel::Base;
}

// Written only by LimitVectorLevel, which callers serialise with processing.
VectorLevel g_limit = VectorLevel::Avx512;

}  // namespace

VectorLevel MachineVectorLevel() {
    // Detected on the first call only; later calls return the stored level.
    static const VectorLevel level = Detect();
    return level;
}

VectorLevel ActiveVectorLevel() {
    const VectorLevel machine = MachineVectorLevel();
    // The lower of limit and machine by enum value; g_limit starts at Avx512, so nothing is
    // lowered until LimitVectorLevel runs.
    return static_cast<int>(g_limit) < static_cast<int>(machine) ? g_limit : machine;
}

void LimitVectorLevel(VectorLevel limit) { g_limit = limit; }

bool MachineHasIfma() {
#if defined(__x86_64__) && !defined(NEMBRA_NO_DISPATCH)
    // Follows the machine level, not the active one, so LimitVectorLevel does not change it.
    static const bool ifma = MachineVectorLevel() == VectorLevel::Avx512 && __builtin_cpu_supports("avx512ifma");
    return ifma;
#else
    return false;
#endif
}

}  // namespace dspmixer
