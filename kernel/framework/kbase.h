// Common ground of the kernel object framework: integer widths, pool tags,
// pool allocation of class objects, IRQL checks and trace statements.
//
// Every kernel allocation of the framework is zero-filled and tagged;
// non-paged memory is always the no-execute kind.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <new>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// Pool tags, four characters in memory order.
namespace pooltag {
inline constexpr ULONG kGeneral = POOL_TAG('K', 'n', 'K', 'n');           // objects, key enumeration
inline constexpr ULONG kRegistryData = POOL_TAG('K', 'n', 'R', 'g');      // registry value data
inline constexpr ULONG kString = POOL_TAG('K', 'n', 'S', 'B');            // wide-string buffers
inline constexpr ULONG kMultiString = POOL_TAG('K', 'n', 'M', 'S');       // built multi-strings
inline constexpr ULONG kQueryId = POOL_TAG('K', 'n', 'I', 'D');           // QUERY_ID / DEVICE_TEXT answers
inline constexpr ULONG kBusRelations = POOL_TAG('K', 'n', 'D', 'R');      // bus relations answers
inline constexpr ULONG kTargetRelation = POOL_TAG('C', 'P', 'd', 'o');    // target-device relation answers
inline constexpr ULONG kStringDescriptor = POOL_TAG('K', 'n', 'S', 'D');  // string-descriptor transfers
inline constexpr ULONG kUsbConfiguration = POOL_TAG('U', 's', 'b', 'C');
inline constexpr ULONG kUrbBuffer = POOL_TAG('U', 'r', 'b', 'B');
inline constexpr ULONG kRequestData = POOL_TAG('M', 'M', 'B', 'f');
inline constexpr ULONG kBulkRequest = POOL_TAG('B', 'l', 'k', 'B');
inline constexpr ULONG kIsoRequest = POOL_TAG('I', 's', 'o', 'B');
inline constexpr ULONG kBlock = POOL_TAG('l', 'b', 't', 'b');             // ByteBuffer, AllocateZeroedBlock
inline constexpr ULONG kDeviceExtension = POOL_TAG('K', 'n', 'D', 'O');   // extension tag value
inline constexpr ULONG kRemoveLock = POOL_TAG('K', 'n', 'R', 'L');
}  // namespace pooltag

// Zero-filled pool memory. Returns null when the pool is exhausted.
inline void* AllocateZeroedPool(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    void* p = ExAllocatePoolWithTag(type, bytes, tag);
    if (p != nullptr) RtlZeroMemory(p, bytes);
    return p;
}

// Constructs a class object in zero-filled non-paged pool. The object frees
// itself through KernelObjectBase::Destroy(kDestroyFree).
template <class T, class... Args>
T* NewPoolObject(ULONG tag, Args&&... args) {
    void* p = AllocateZeroedPool(NonPagedPoolNx, sizeof(T), tag);
    if (p == nullptr) return nullptr;
    return new (p) T(static_cast<Args&&>(args)...);
}

// IRQL checks: callbacks state the IRQL they run at and check it on entry.
#define FW_ASSERT_IRQL_LE(level) NT_ASSERT(KeGetCurrentIrql() <= (level))
#define FW_PAGED_CODE() FW_ASSERT_IRQL_LE(APC_LEVEL)
#define FW_PASSIVE_CODE() NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL)

// Trace statements. Each names its function (Class::Method) and takes a
// printf-style format; the release build compiles them to nothing. The trace
// mask comes from the registry value TraceMask at driver entry.
extern u32 g_FrameworkTraceMask __attribute__((visibility("hidden")));

#define FW_TRACE_ERROR 0x1u
#define FW_TRACE_INFO 0x2u
#define FW_TRACE_PNP 0x4u
#define FW_TRACE_POWER 0x8u

#ifdef NDEBUG
#define KTRACE(mask, function, ...) ((void)0)
#else
#define KTRACE(mask, function, format, ...)                                                               \
    do {                                                                                                  \
        if (g_FrameworkTraceMask & (mask))                                                                \
            DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "%s: " format "\n", function, ##__VA_ARGS__); \
    } while (0)
#endif

// Relative due time in 100 ns units for a number of milliseconds.
inline LARGE_INTEGER RelativeMs(i64 ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10'000;
    return t;
}

// Object ids: system tick count in the upper half, a running counter of the
// driver image in the lower half, never 0. One generator serves every object
// of the image.
u64 NewObjectId();
