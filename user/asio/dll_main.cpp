// The library entry and the COM server exports: one library serves every
// ASIO identity of its "custom.ini", each under its own CLSID.
#include "asio_exports.h"

#include "asio_driver.h"
#include "asio_library.h"
#include "class_factory.h"
#include "registration.h"
#include "trace.h"

#include <new>

namespace {

// The library's event provider: {0290EDF6-F2BE-4169-8E48-BD2DFD9ED6D9}.
const GUID kTraceProvider = {0x0290EDF6, 0xF2BE, 0x4169, {0x8E, 0x48, 0xBD, 0x2D, 0xFD, 0x9E, 0xD6, 0xD9}};

}  // namespace

NEMBRAASIO_EXPORT BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    DisableThreadLibraryCalls(module);
    // Tracing is no condition of the library's work.
    WnTraceInitialize(nullptr, module, nullptr, &kTraceProvider);
    AsioLibraryState& library = AsioLibrary();
    // A configuration that cannot be read shows later, as one not loaded.
    if (!library.config.IsLoaded()) library.config.Load(module);
    AsioLibraryRecordHostProgram();
    library.module = module;
    return TRUE;
}

NEMBRAASIO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const CustomIniConfig& config = AsioLibrary().config;
    if (!config.IsLoaded() || config.FindByClsid(clsid, nullptr) == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) CClassFactory(clsid, AsioDriver::CreateInstance, "ASIODRV");
    if (factory == nullptr) return E_OUTOFMEMORY;
    factory->AddRef();
    *object = static_cast<IClassFactory*>(factory);
    return S_OK;
}

NEMBRAASIO_EXPORT HRESULT DllCanUnloadNow(void) {
    return CClassFactory::ServerLocks() > 0 || CUnknown::ObjectCount() > 0 ? S_FALSE : S_OK;
}

NEMBRAASIO_EXPORT HRESULT DllRegisterServer(void) { return RegisterAsioServer(AsioLibrary().config); }

NEMBRAASIO_EXPORT HRESULT DllUnregisterServer(void) { return UnregisterAsioServer(AsioLibrary().config); }
