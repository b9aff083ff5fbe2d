// Growable arrays, wide strings and reference holders of the audio function
// model.
//
// Everything here is passive code without locks: the owners serialise access
// (the model is used under the driver-wide mutex). Only reference counts are
// changed with interlocked operations, so that a reference taken by one caller
// keeps an object alive while another resets the model.
//
// Blocks are zero-filled pool allocations with tag "lbtb". A failed allocation
// makes the operation return false and leaves the container unchanged.
#pragma once

#include <ntdef.h>
#include <wdm.h>

#include <initializer_list>
#include <type_traits>

inline constexpr ULONG kAfBlockTag = POOL_TAG('l', 'b', 't', 'b');
inline constexpr ULONG kAfObjectTag = POOL_TAG('K', 'n', 'K', 'n');

// Growth steps and pool kinds used by every array of the model.
inline constexpr ULONG kAfArrayGrowthStep = 16;
inline constexpr ULONG kAfStringGrowthStep = 8;
inline constexpr ULONG kAfPoolKindNonPaged = 2;

// A zero-filled block of the pool the kind names (1 = paged, other = non-paged
// no-execute), tag "lbtb"; null on failure or on a size that does not fit.
void* AfAllocateBlock(ULONGLONG bytes, ULONG poolKind);
void AfFreeBlock(void* block);

// The growable array of plain elements.
template <typename T>
class DynamicArray {
    static_assert(std::is_trivially_copyable_v<T>, "DynamicArray holds plain elements");

public:
    explicit DynamicArray(ULONG growthStep = kAfArrayGrowthStep, ULONG poolKind = kAfPoolKindNonPaged)
        : growthStep_(growthStep == 0 ? 1 : growthStep), poolKind_(poolKind) {}
    ~DynamicArray() { Free(); }
    DynamicArray(const DynamicArray&) = delete;
    DynamicArray& operator=(const DynamicArray&) = delete;

    ULONG Count() const { return count_; }
    ULONG Capacity() const { return capacity_; }
    ULONG GrowthStep() const { return growthStep_; }
    bool Empty() const { return count_ == 0; }
    T* Items() { return items_; }
    const T* Items() const { return items_; }
    T& operator[](ULONG i) { return items_[i]; }
    const T& operator[](ULONG i) const { return items_[i]; }

    bool InsertAt(ULONG index, const T& element) { return InsertRange(index, &element, 1); }
    bool Append(const T& element) { return InsertAt(count_, element); }

    bool AppendUnique(const T& value) {
        if (Contains(value)) return true;
        return Append(value);
    }

    bool Contains(const T& value) const {
        for (ULONG i = 0; i < count_; ++i) {
            if (items_[i] == value) return true;
        }
        return false;
    }

    // Inserts n elements before index; n = 0 succeeds without change.
    bool InsertRange(ULONG index, const T* source, ULONG n) {
        if (index > count_) return false;
        if (n == 0) return true;
        ULONGLONG needed = static_cast<ULONGLONG>(count_) + n;
        if (needed > 0xFFFFFFFFull) return false;
        if (needed <= capacity_) {
            for (ULONG i = count_; i > index; --i) items_[i - 1 + n] = items_[i - 1];
            for (ULONG i = 0; i < n; ++i) items_[index + i] = source[i];
            count_ += n;
            return true;
        }
        ULONGLONG newCapacity = ((needed + growthStep_ - 1) / growthStep_) * growthStep_;
        if (newCapacity > 0xFFFFFFFFull) return false;
        T* block = static_cast<T*>(AfAllocateBlock(newCapacity * sizeof(T), poolKind_));
        if (block == nullptr) return false;
        for (ULONG i = 0; i < index; ++i) block[i] = items_[i];
        for (ULONG i = 0; i < n; ++i) block[index + i] = source[i];
        for (ULONG i = index; i < count_; ++i) block[i + n] = items_[i];
        AfFreeBlock(items_);
        items_ = block;
        capacity_ = static_cast<ULONG>(newCapacity);
        count_ += n;
        return true;
    }

    // Removes one element; false when index >= count.
    bool RemoveAt(ULONG index) {
        if (index >= count_) return false;
        for (ULONG i = index + 1; i < count_; ++i) items_[i - 1] = items_[i];
        --count_;
        return true;
    }

    // Count 0; the block stays for reuse.
    void Clear() { count_ = 0; }

    // Frees the block; count and capacity 0.
    void Free() {
        AfFreeBlock(items_);
        items_ = nullptr;
        count_ = 0;
        capacity_ = 0;
    }

protected:
    T* items_ = nullptr;
    ULONG count_ = 0;
    ULONG capacity_ = 0;
    ULONG growthStep_;
    ULONG poolKind_;
};

// A zero-terminated wide-character string (growth step 8). A null block is the
// empty string.
class WideString : public DynamicArray<WCHAR> {
public:
    WideString() : DynamicArray<WCHAR>(kAfStringGrowthStep, kAfPoolKindNonPaged) {}

    // Replaces the content; false on a failed allocation (old content kept).
    bool AssignString(const WCHAR* text);
    // Empties the text and keeps the block.
    void MakeEmpty() {
        if (items_ != nullptr) items_[0] = 0;
        count_ = 0;
    }
    const WCHAR* Text() const { return (items_ == nullptr) ? u"" : items_; }
    ULONG Length() const;
    bool IsEmpty() const { return Length() == 0; }
};

// Number of characters before the terminating zero, at most max.
ULONG AfWideLength(const WCHAR* text, ULONG max = 0xFFFFFFFFu);

// A reference-counted wide string (channel names).
class RefWideString {
public:
    // A new string with count 0 holding a copy of text; null on failure.
    static RefWideString* Create(const WCHAR* text);

    void AddRef() { InterlockedIncrement(&refCount_); }
    void Release();
    LONG RefCount() const { return refCount_; }
    const WCHAR* Text() const { return text_.Text(); }

private:
    RefWideString() = default;
    ~RefWideString() = default;

    WideString text_;
    LONG volatile refCount_ = 0;
};

// An array holding one reference to each non-null element. T provides AddRef
// and Release.
template <typename T>
class RefObjectArray {
public:
    RefObjectArray() : items_(kAfArrayGrowthStep, kAfPoolKindNonPaged) {}
    ~RefObjectArray() { Free(); }
    RefObjectArray(const RefObjectArray&) = delete;
    RefObjectArray& operator=(const RefObjectArray&) = delete;

    ULONG Count() const { return items_.Count(); }
    T* operator[](ULONG i) const { return items_[i]; }
    T* At(ULONG i) const { return (i < items_.Count()) ? items_[i] : nullptr; }

    bool InsertAt(ULONG index, T* object) {
        if (!items_.InsertAt(index, object)) return false;
        if (object != nullptr) object->AddRef();
        return true;
    }
    bool Append(T* object) { return InsertAt(items_.Count(), object); }

    bool InsertRange(ULONG index, T* const* source, ULONG n) {
        if (!items_.InsertRange(index, source, n)) return false;
        for (ULONG i = 0; i < n; ++i) {
            if (source[i] != nullptr) source[i]->AddRef();
        }
        return true;
    }

    bool RemoveAt(ULONG index) {
        if (index >= items_.Count()) return false;
        T* object = items_[index];
        items_.RemoveAt(index);
        if (object != nullptr) object->Release();
        return true;
    }

    // Releases every element; the block is kept.
    void Clear() {
        // Elements are taken off one by one, so that a destructor that walks
        // the array never sees a released element.
        while (items_.Count() > 0) {
            ULONG last = items_.Count() - 1;
            T* object = items_[last];
            items_.RemoveAt(last);
            if (object != nullptr) object->Release();
        }
    }

    // Releases every element and frees the block.
    void Free() {
        Clear();
        items_.Free();
    }

    bool Contains(const T* object) const {
        for (ULONG i = 0; i < items_.Count(); ++i) {
            if (items_[i] == object) return true;
        }
        return false;
    }

private:
    DynamicArray<T*> items_;
};

// Holds one reference to an object (or null).
template <typename T>
class RefHolder {
public:
    RefHolder() = default;
    ~RefHolder() { Assign(nullptr); }
    RefHolder(const RefHolder&) = delete;
    RefHolder& operator=(const RefHolder&) = delete;

    // The new reference is taken before the old one is released, so that
    // assigning an object only the holder keeps alive never destroys it.
    void Assign(T* object) {
        if (object == object_) return;
        if (object != nullptr) object->AddRef();
        T* old = object_;
        object_ = object;
        if (old != nullptr) old->Release();
    }
    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};
