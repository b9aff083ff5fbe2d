// Which vector unit the mixer's loops use, picked once from the processor's
// features. Every level gives the same bits (exact integer arithmetic and
// correctly rounded fused multiply-adds); only the speed differs.
#pragma once

namespace dspmixer {

enum class VectorLevel : int {
    Base = 0,    // plain x86-64
    Avx2 = 1,    // AVX2 and FMA (row-block kernels for settled plans)
    Avx512 = 2,  // AVX-512 F, DQ, BW, VL, CD (row-block kernels, batch meters)
};

// The best level this processor supports.
VectorLevel MachineVectorLevel();
// The level in use: the machine's, unless lowered by LimitVectorLevel.
VectorLevel ActiveVectorLevel();
// Lowers (or restores, with Avx512) the level in use, so that tests can run
// every level this machine has and the benchmark can compare them. Call it
// while no process call runs.
void LimitVectorLevel(VectorLevel limit);
// The AVX-512 integer row-block kernel also needs the 52-bit integer
// multiply-add (AVX-512 IFMA); without it the integer processor runs the
// AVX2 kernel.
bool MachineHasIfma();

}  // namespace dspmixer
