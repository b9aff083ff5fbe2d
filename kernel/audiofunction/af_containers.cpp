// Pool blocks, wide strings and reference-counted strings of the model.
#include "af_containers.h"

#include <pool_buffers.h>

#include <new>

void* AfAllocateBlock(ULONGLONG bytes, ULONG poolKind) {
    // A size of zero or above 0x7FFFFFFF yields null without allocating, which keeps the SIZE_T
    // conversion exact.
    if (bytes == 0 || bytes > 0x7FFFFFFFull) return nullptr;
    return AllocateZeroedBlock(static_cast<SIZE_T>(bytes), poolKind);
}

void AfFreeBlock(void* block) {
    if (block != nullptr) ExFreePoolWithTag(block, kAfBlockTag);
}

// Scans at most max characters, so an unterminated text returns max. A null text returns 0.
ULONG AfWideLength(const WCHAR* text, ULONG max) {
    if (text == nullptr) return 0;
    ULONG n = 0;
    while (n < max && text[n] != 0) ++n;
    return n;
}

// Bounded by capacity_, so a block without a terminator is not read past its end.
ULONG WideString::Length() const { return items_ == nullptr ? 0 : AfWideLength(items_, capacity_); }

bool WideString::AssignString(const WCHAR* text) {
    ULONG length = AfWideLength(text);
    if (length >= 0x7FFFFFF0u) return false;
    if (capacity_ < length + 1) {
        // Rounds up to the next step strictly above length, which leaves room for the zero: length
        // 8 gives 16 and length 5 gives 8. The old block is freed only after the new one exists.
        ULONG newCapacity = length + growthStep_ - (length % growthStep_);
        WCHAR* block = static_cast<WCHAR*>(AfAllocateBlock(static_cast<ULONGLONG>(newCapacity) * sizeof(WCHAR), poolKind_));
        if (block == nullptr) return false;
        AfFreeBlock(items_);
        items_ = block;
        capacity_ = newCapacity;
    }
    ULONG copy = length < capacity_ - 1 ? length : capacity_ - 1;
    for (ULONG i = 0; i < copy; ++i) items_[i] = text[i];
    items_[copy] = 0;
    count_ = copy;
    return true;
}

RefWideString* RefWideString::Create(const WCHAR* text) {
    void* memory = AfAllocateBlock(sizeof(RefWideString), kAfPoolKindNonPaged);
    if (memory == nullptr) return nullptr;
    RefWideString* string = ::new (memory) RefWideString();
    // A null or empty text leaves the string with no block. A failed copy destroys and frees the
    // partly built object.
    if (text != nullptr && text[0] != 0 && !string->text_.AssignString(text)) {
        string->~RefWideString();
        AfFreeBlock(memory);
        return nullptr;
    }
    return string;
}

void RefWideString::Release() {
    // Create returns count 0, so the holder must AddRef. The release that reaches 0 destroys the
    // string and frees its block.
    if (InterlockedDecrement(&refCount_) == 0) {
        this->~RefWideString();
        AfFreeBlock(this);
    }
}
