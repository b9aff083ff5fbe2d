/*
 * Implements IClassFactory for the driver's classes: each factory holds a CLSID and a creation
 * function, and CreateInstance calls that function and hands back the requested interface. Release
 * deletes the factory when its count reaches zero, and a process-wide count tracks LockServer
 * calls for ServerLocks to read.
 */
#include "class_factory.h"

namespace {

// Shared by every factory, so a lock taken through one counts for the whole library.
std::atomic<LONG> g_serverLocks{0};

}  // namespace

CClassFactory::CClassFactory(const CLSID& clsid, CreateFunction create, const char* name)
    : clsid_(clsid), create_(create), name_(name) {}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG CClassFactory::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CClassFactory::Release() {
    // acq_rel so the thread that reaches zero sees all earlier writes before it deletes.
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // An aggregating object may only ask for the inner object's own IUnknown.
    if (outer != nullptr && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    HRESULT made = S_OK;
    CUnknown* created = create_(clsid_, outer, &made);
    if (created == nullptr) return E_OUTOFMEMORY;
    if (FAILED(made)) {
        delete created;
        return made;
    }
    // The query's reference is the caller's; the object goes when a failed
    // query leaves it none.
    created->NonDelegatingAddRef();
    const HRESULT hr = created->NonDelegatingQueryInterface(riid, object);
    created->NonDelegatingRelease();
    return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    if (lock) {
        g_serverLocks.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }
    LONG held = g_serverLocks.load(std::memory_order_relaxed);
    // Decrements only while above zero; a concurrent change makes compare_exchange_weak reload
    // held and retry, so the count never goes negative.
    while (held > 0 && !g_serverLocks.compare_exchange_weak(held, held - 1, std::memory_order_relaxed)) {
    }
    return S_OK;
}

LONG CClassFactory::ServerLocks() { return g_serverLocks.load(std::memory_order_acquire); }
