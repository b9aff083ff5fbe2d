// COM base of in-process ASIO drivers: CUnknown, the base class of a driver
// object: a non-delegating IUnknown with a reference count and an object
// name, aggregatable through an outer IUnknown, and a count of the library's
// live objects for its DllCanUnloadNow.
#pragma once

#include <windows.h>

#include <atomic>

#if __has_include(<objbase.h>)
#include <objbase.h>
#else
// Until the Win32 stand-in has COM: the part of it this header needs.
#define S_FALSE static_cast<HRESULT>(1)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002)
#define E_POINTER static_cast<HRESULT>(0x80004003)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000E)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT>(0x80040111)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};
#endif

// The IUnknown of an object that does not forward to an outer object.
struct INonDelegatingUnknown {
    virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown {
public:
    // name: the object's name (kept, not copied); outer: the controlling
    // IUnknown of an aggregate, or null for an object of its own.
    CUnknown(const char* name, IUnknown* outer);
    virtual ~CUnknown();
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    // IID_IUnknown gives the non-delegating IUnknown; anything else
    // E_NOINTERFACE. The pointer comes with a reference.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
    ULONG NonDelegatingAddRef() override;
    // Deletes the object when the count reaches 0.
    ULONG NonDelegatingRelease() override;

    // The IUnknown the object's interfaces forward to: the outer object's,
    // or the object's own non-delegating one.
    IUnknown* GetOwner() const { return owner_; }
    // The non-delegating IUnknown as an IUnknown (what an aggregating outer
    // object holds).
    IUnknown* NonDelegatingUnknown() { return &inner_; }
    const char* Name() const { return name_; }

    // Objects of this library that exist now.
    static LONG ObjectCount();

protected:
    // Stores *object = pointer with a reference added through it.
    HRESULT GetInterface(IUnknown* pointer, void** object);
    // Takes one reference away without deleting; the count left.
    ULONG DropReference();

private:
    // A real IUnknown that calls the non-delegating methods.
    class Inner : public IUnknown {
    public:
        explicit Inner(CUnknown* object) : object_(object) {}
        HRESULT QueryInterface(REFIID riid, void** out) override { return object_->NonDelegatingQueryInterface(riid, out); }
        ULONG AddRef() override { return object_->NonDelegatingAddRef(); }
        ULONG Release() override { return object_->NonDelegatingRelease(); }

    private:
        CUnknown* object_;
    };

    const char* name_;
    Inner inner_;
    IUnknown* owner_;
    std::atomic<ULONG> references_{0};
};
