// Pool allocation of the plug-in. Every allocation is zero-filled
// NonPagedPoolNx memory; the tag names its kind.
#pragma once

#include <wdm.h>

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

}  // namespace dspmixer
