/*
 * Allocates and frees the pool memory behind zeroed blocks, byte buffers and wide strings and
 * multi-strings. ByteBuffer::Allocate, Assign and AssignCounted free the held block before taking
 * a new one, so a failed allocation leaves them empty. AppendMultiSz builds the new block first,
 * so a failed allocation keeps the held value.
 */
#include "pool_buffers.h"

void* AllocateZeroedBlock(SIZE_T size, u32 kind) {
    return AllocateZeroedPool(kind == 1 ? PagedPool : NonPagedPoolNx, size, pooltag::kBlock);
}

u32 CopyWideString(WCHAR* destination, const WCHAR* source, u32 n) {
    NT_ASSERT(n >= 1);
    u32 i = 0;
    // The loop stops one short of n, so i is at most n - 1 and the terminator always lands inside
    // the destination; e.g. n = 4 and source "abcdef" copies "abc" and returns 3.
    while (i + 1 < n && source[i] != 0) {
        destination[i] = source[i];
        ++i;
    }
    destination[i] = 0;
    return i;
}

bool ByteBuffer::Allocate(u32 n) {
    Free();
    // With n = 0, data stays null and size stays 0, as Free left them.
    if (n == 0) return true;
    void* p = AllocateZeroedPool(NonPagedPoolNx, n, pooltag::kBlock);
    if (p == nullptr) return false;
    data = static_cast<u8*>(p);
    size = n;
    return true;
}

void ByteBuffer::Free() {
    if (data != nullptr) ExFreePoolWithTag(data, pooltag::kBlock);
    data = nullptr;
    size = 0;
}

void PoolWideString::Free() {
    // ExFreePool takes no tag because the buffer may carry either the kString or the kMultiString
    // tag.
    if (buffer != nullptr) ExFreePool(buffer);
    buffer = nullptr;
    sizeBytes = 0;
    poolType = kNoPool;
}

bool PoolWideString::Assign(const WCHAR* string, POOL_TYPE pool) {
    Free();
    // chars counts the terminator, so sizeBytes includes it; e.g. "ab" gives 3 characters, 6
    // bytes.
    const SIZE_T chars = wcslen_w(string) + 1;
    auto* p = static_cast<WCHAR*>(ExAllocatePoolWithTag(pool, chars * sizeof(WCHAR), pooltag::kString));
    if (p == nullptr) return false;
    RtlCopyMemory(p, string, chars * sizeof(WCHAR));
    buffer = p;
    sizeBytes = static_cast<u32>(chars * sizeof(WCHAR));
    poolType = pool;
    return true;
}

bool PoolWideString::AssignCounted(const UNICODE_STRING& string) {
    Free();
    const SIZE_T chars = string.Length / sizeof(WCHAR);
    // A UNICODE_STRING need not be terminated, so the zeroed block one character longer supplies
    // the NUL; Length is in bytes and an odd last byte is dropped.
    auto* p = static_cast<WCHAR*>(AllocateZeroedPool(NonPagedPoolNx, (chars + 1) * sizeof(WCHAR), pooltag::kString));
    if (p == nullptr) return false;
    if (chars != 0) RtlCopyMemory(p, string.Buffer, chars * sizeof(WCHAR));
    buffer = p;
    sizeBytes = static_cast<u32>((chars + 1) * sizeof(WCHAR));
    poolType = NonPagedPoolNx;
    return true;
}

bool PoolWideString::AppendMultiSz(const WCHAR* string, POOL_TYPE pool) {
    // An empty holder counts as one character, the lone final NUL, so keep is 0; e.g. held "a\0\0"
    // is 3 characters, and adding "bc" (3 with its NUL) gives 6: "a\0bc\0\0".
    const SIZE_T heldChars = IsEmpty() ? 1 : sizeBytes / sizeof(WCHAR);
    const SIZE_T addChars = wcslen_w(string) + 1;
    const SIZE_T newChars = heldChars + addChars;
    auto* p = static_cast<WCHAR*>(ExAllocatePoolWithTag(pool, newChars * sizeof(WCHAR), pooltag::kMultiString));
    if (p == nullptr) return false;
    // The held characters without their final NUL, then the new string with
    // its NUL, then a new final NUL.
    const SIZE_T keep = heldChars - 1;
    if (keep != 0) RtlCopyMemory(p, buffer, keep * sizeof(WCHAR));
    RtlCopyMemory(p + keep, string, addChars * sizeof(WCHAR));
    p[newChars - 1] = 0;
    // The old buffer is freed only after the copy, which reads from it.
    Free();
    buffer = p;
    sizeBytes = static_cast<u32>(newChars * sizeof(WCHAR));
    poolType = pool;
    return true;
}
