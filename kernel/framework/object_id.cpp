/*
 * Builds nonzero 64-bit ids from the tick count's low 32 bits, in the high half, and a shared
 * interlocked counter, in the low half.
 */
#include "kbase.h"

namespace {

volatile LONG g_objectIdCounter = 0;

}  // namespace

u64 NewObjectId() {
    for (;;) {
        LARGE_INTEGER ticks;
        KeQueryTickCount(&ticks);
        const u32 counter = static_cast<u32>(InterlockedIncrement(&g_objectIdCounter));
        const u64 id = (static_cast<u64>(static_cast<u32>(ticks.QuadPart)) << 32) | counter;
        if (id != 0) return id;
    }
}
