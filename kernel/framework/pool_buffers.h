// Pool-backed strings and byte blocks.
#pragma once

#include "kbase.h"

// Zero-filled block of `size` bytes: paged pool when kind is 1, else
// non-paged pool; tag "lbtb". Null when the pool is exhausted.
void* AllocateZeroedBlock(SIZE_T size, u32 kind);

// Copies at most n - 1 characters of a terminated wide string and always
// terminates the destination; n is at least 1. Returns the characters copied.
u32 CopyWideString(WCHAR* destination, const WCHAR* source, u32 n);

// A byte block in non-paged pool.
struct ByteBuffer {
    u8* data;
    u32 size;

    // Frees the held block; n = 0 then succeeds with nothing held.
    bool Allocate(u32 n);
    void Free();
};

// A wide string (or multi-string) in pool, with its size in bytes including
// the terminator(s).
struct PoolWideString {
    static constexpr POOL_TYPE kNoPool = static_cast<POOL_TYPE>(-1);

    WCHAR* buffer;
    u32 sizeBytes;
    POOL_TYPE poolType;  // kNoPool while empty

    PoolWideString() : buffer(nullptr), sizeBytes(0), poolType(kNoPool) {}
    ~PoolWideString() { Free(); }
    PoolWideString(const PoolWideString&) = delete;
    PoolWideString& operator=(const PoolWideString&) = delete;

    bool IsEmpty() const { return buffer == nullptr || sizeBytes == 0; }
    void Free();
    // Copies a terminated string with its terminator (tag "KnSB").
    bool Assign(const WCHAR* string, POOL_TYPE pool);
    // Copies a counted string into non-paged pool and terminates it.
    bool AssignCounted(const UNICODE_STRING& string);
    // Appends one string to the multi-string held (tag "KnMS"); the held
    // value stays when the allocation fails.
    bool AppendMultiSz(const WCHAR* string, POOL_TYPE pool);
};
