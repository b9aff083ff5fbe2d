// The class factory of the library's COM classes: one per DllGetClassObject,
// making driver objects of the CLSID it was asked for.
#pragma once

#include <windows.h>

#include "combase.h"

#include <atomic>

class CClassFactory : public IClassFactory {
public:
    // The creation function of the class: a new object (not yet referenced)
    // as its non-delegating IUnknown, or null when out of memory; *result
    // tells whether it was made well.
    typedef CUnknown* (*CreateFunction)(const CLSID& clsid, IUnknown* outer, HRESULT* result);

    CClassFactory(const CLSID& clsid, CreateFunction create, const char* name);
    virtual ~CClassFactory() = default;
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    // Both return the new count; Release deletes the factory at 0. The first
    // reference is DllGetClassObject's.
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    // One server lock more or less (an unlock without a lock does nothing).
    HRESULT LockServer(BOOL lock) override;

    // Server locks held now (DllCanUnloadNow).
    static LONG ServerLocks();
    const CLSID& Clsid() const { return clsid_; }
    const char* Name() const { return name_; }

private:
    CLSID clsid_;
    CreateFunction create_;
    const char* name_;
    std::atomic<ULONG> references_{0};
};
