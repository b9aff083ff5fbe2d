// The common shape of every context object of nembraks.
//
// Each object (device context, filter, filter-instance context, pin) starts
// with its table of virtual operations, whose slot 0 is the deleting
// destructor, and a u32 kind, so code holding a kernel-streaming object's
// context pointer can tell which of its own objects it has. Every object
// lives in zeroed NonPagedPoolNx and belongs to the object bag of the
// kernel-streaming object it serves; the bag's free callback (FreeKsObject)
// deletes it when that object goes away.
#pragma once

#include <ks.h>

#include "kbase.h"



enum KsObjectKind : u32 {
    kKsPinKind = 1,
    kKsFilterContextKind = 2,
    kKsFilterKind = 3,
    kKsDeviceContextKind = 4,
};

// Pool tags of this driver, in memory order.
inline constexpr ULONG kContextTag = POOL_TAG('T', 'S', 'V', 'A');  // context objects
inline constexpr ULONG kFilterTag = pooltag::kGeneral;              // "KnKn": filters
inline constexpr ULONG kLinkNameTag = pooltag::kString;             // "KnSB": symbolic link names
inline constexpr ULONG kRegistryNameTag = POOL_TAG('R', 'e', 'g', 'F');  // key names while copying templates
inline constexpr ULONG kRegistryDataTag = POOL_TAG('R', 'e', 'g', 'T');  // value data while copying templates

class KsObject {
public:
    KsObject(const KsObject&) = delete;
    KsObject& operator=(const KsObject&) = delete;
    virtual ~KsObject() = default;

    u32 Kind() const { return m_kind; }

    // Objects live in pool only (NewKsObject); delete frees the block.
    static void operator delete(void* p) { ExFreePool(p); }
    static void* operator new(size_t, void* where) noexcept { return where; }

protected:
    explicit KsObject(u32 kind) : m_kind(kind) {}

private:
    u32 m_kind;
};

// Constructs an object in zeroed NonPagedPoolNx; null when pool is exhausted.
template <class T, class... Args>
T* NewKsObject(ULONG tag, Args&&... args) {
    return NewPoolObject<T>(tag, static_cast<Args&&>(args)...);
}

// The free callback of every object-bag entry of this driver.
void FreeKsObject(PVOID object);

// The context of a kernel-streaming object when it holds one of our objects
// of that kind; null otherwise.
template <class T>
T* ContextAs(PVOID context, u32 kind) {
    auto* object = static_cast<KsObject*>(context);
    return object != nullptr && object->Kind() == kind ? static_cast<T*>(object) : nullptr;
}


