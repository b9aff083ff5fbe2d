// An in-process COM server of the tests: one class whose objects count
// themselves, DllCanUnloadNow honouring them and the server locks, and every
// step printed so the test sees when COM loads and frees the library.
#include <windows.h>

#include <cstdio>

// The interface of the test's class (external, as an interface another
// module implements must be: the compiler sees no implementation here).
struct IProbe : IUnknown {
    STDMETHOD_(int, Answer)() = 0;
};

namespace {

// {6A1C2B3D-4E5F-4A6B-9C7D-8E9FA0B1C2D3}
constexpr CLSID kServedClass = {0x6A1C2B3D, 0x4E5F, 0x4A6B, {0x9C, 0x7D, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3}};
// {0B1C2D3E-4F5A-4B6C-8D7E-9FA0B1C2D3E4}: the interface of the object.
constexpr IID kProbeInterface = {0x0B1C2D3E, 0x4F5A, 0x4B6C, {0x8D, 0x7E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}};

// Live Object count: the constructor adds one and the destructor takes one away, and
// DllCanUnloadNow reads it together with g_locks.
LONG g_objects = 0;
// Net count of LockServer calls, where LockServer(TRUE) adds one and LockServer(FALSE) takes one.
LONG g_locks = 0;

// Each line is flushed at once, so it reaches stdout before the library can be unloaded or the
// process can end.
void Say(const char* text) {
    std::printf("module: %s\n", text);
    std::fflush(stdout);
}

// The reference count starts at zero, so whoever creates an Object must AddRef it, as
// CreateInstance does.
class Object final : public IProbe {
public:
    Object() { ++g_objects; }
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // Both interfaces are answered with the same pointer, since IProbe derives from IUnknown.
        if (riid != IID_IUnknown && riid != kProbeInterface) return E_NOINTERFACE;
        *out = static_cast<IProbe*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP_(int) Answer() override { return 42; }

private:
    // The destructor is private, so only Release can end an object, when its count reaches zero.
    ~Object() {
        --g_objects;
        Say("object gone");
    }
    ULONG refs_ = 0;
};

class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            Say("factory gone");
            delete this;
        }
        return left;
    }
    // The count goes 1 after AddRef, then 2 if QueryInterface succeeds, then back to 1 after
    // Release, leaving the caller the only owner. If the interface is refused, Release drops the
    // count to 0 and deletes the new object.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // Aggregation is refused, and no object is made.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* object = new Object;
        object->AddRef();
        const HRESULT hr = object->QueryInterface(riid, out);
        object->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        g_locks += lock ? 1 : -1;
        return S_OK;
    }

private:
    ~Factory() = default;
    ULONG refs_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (clsid != kServedClass) return CLASS_E_CLASSNOTAVAILABLE;
    // A new factory is made on each call, with the same AddRef, QueryInterface, Release sequence
    // as CreateInstance, so a refused interface frees it.
    auto* factory = new Factory;
    factory->AddRef();
    const HRESULT hr = factory->QueryInterface(riid, out);
    factory->Release();
    return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    // Unloading is allowed only while no objects are alive and no server locks are held.
    return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Thread attach and detach notices are turned off, so only the process events below reach
        // this function.
        DisableThreadLibraryCalls(module);
        Say("loaded");
    }
    if (reason == DLL_PROCESS_DETACH) Say("unloaded");
    return TRUE;
}
