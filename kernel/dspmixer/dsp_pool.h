// Pool allocation of the plug-in. Every allocation is zero-filled
// NonPagedPoolNx memory; the tag names its kind.
#pragma once

#include <wdm.h>

#include <cstdint>

namespace dspmixer {

// Framework objects of the driver and the mixer's sample buffers.
inline constexpr ULONG kTagDriver = POOL_TAG('D', 'S', 'P', 'P');
// Plug-in objects: instance, mixer processor, meter arrays.
inline constexpr ULONG kTagPlugin = POOL_TAG('d', 's', 'p', 'p');

// Null when the pool is exhausted.
inline void* AllocateZeroed(SIZE_T size, ULONG tag) {
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, size, tag);
    if (p != nullptr) RtlZeroMemory(p, size);
    return p;
}

inline void FreeTagged(void* p, ULONG tag) {
    if (p != nullptr) ExFreePoolWithTag(p, tag);
}

// Cache-line (and AVX-512 vector) size: every sample buffer and working
// table the processor owns starts on such a boundary.
inline constexpr SIZE_T kBufferAlignment = 64;

// Zeroed block whose address is a multiple of kBufferAlignment, in one pool
// allocation: the pool gives a smaller alignment, so the block is
// over-allocated and the pool address kept just below the aligned one. Null
// when the pool is exhausted or the size cannot be represented.
inline void* AllocateAligned(SIZE_T size, ULONG tag) {
    constexpr SIZE_T kExtra = kBufferAlignment + sizeof(void*);
    if (size > ~SIZE_T{0} - kExtra) return nullptr;
    void* block = AllocateZeroed(size + kExtra, tag);
    if (block == nullptr) return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
    const std::uintptr_t aligned = (first + kBufferAlignment - 1) & ~std::uintptr_t{kBufferAlignment - 1};
    reinterpret_cast<void**>(aligned)[-1] = block;
    return reinterpret_cast<void*>(aligned);
}

inline void FreeAligned(void* p, ULONG tag) {
    if (p != nullptr) FreeTagged(static_cast<void**>(p)[-1], tag);
}

// Samples per channel rounded up so that consecutive channels of one buffer
// all start on an aligned boundary.
inline std::uint64_t AlignedStride(std::uint64_t samples, std::uint64_t sampleBytes) {
    const std::uint64_t perLine = kBufferAlignment / sampleBytes;
    return (samples + perLine - 1) / perLine * perLine;
}

}  // namespace dspmixer
