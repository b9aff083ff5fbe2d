#include "combase.h"

namespace {

std::atomic<LONG> g_objects{0};

}  // namespace

CUnknown::CUnknown(const char* name, IUnknown* outer)
    : name_(name), inner_(this), owner_(outer != nullptr ? outer : &inner_) {
    g_objects.fetch_add(1, std::memory_order_relaxed);
}

CUnknown::~CUnknown() { g_objects.fetch_sub(1, std::memory_order_release); }

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) return GetInterface(&inner_, object);
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CUnknown::NonDelegatingRelease() {
    ULONG left = DropReference();
    if (left == 0) delete this;
    return left;
}

ULONG CUnknown::DropReference() { return references_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

LONG CUnknown::ObjectCount() { return g_objects.load(std::memory_order_acquire); }

HRESULT CUnknown::GetInterface(IUnknown* pointer, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = pointer;
    pointer->AddRef();
    return S_OK;
}
