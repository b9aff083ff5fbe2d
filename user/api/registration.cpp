// The library's entry point and its self-registration: the control panel
// finds the library through HKEY_CLASSES_ROOT\CLSID\{InterfaceGUID} (the
// interface class of "custom.ini"), whose InprocServer32 default value is the
// library's full path. It is not a COM class (no threading model, no class
// factory).
//
// The newest registration wins: registering writes the library's path
// whatever the key named before, so a package installed again in another
// folder is found there. Unregistering deletes the key with all its subkeys.
#include <windows.h>

#include <trace.h>
#include <xstatus.h>

#include "custom_ini.h"
#include "driver_api.h"
#include "nembraapi.h"
#include "wnbase.h"

namespace {

HINSTANCE g_instance = nullptr;

const WCHAR kRegisterCaption[] = u"Register API DLL";
const WCHAR kUnregisterCaption[] = u"Unregister API DLL";
const WCHAR kDefaultValue[] = u"Nembra API DLL";
const WCHAR kInprocServer[] = u"InprocServer32";
const DWORD kAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

void ShowFailure(const WCHAR* caption, bool registering, std::uint32_t code) {
    WCHAR text[512];
    if (code == ERROR_ACCESS_DENIED) {
        WnFormatStringW(text, 512,
                        registering ? u"DLL registration failed. Access denied. Make sure you have Administrator "
                                      u"privileges."
                                    : u"DLL unregistration failed. Access denied. Make sure you have Administrator "
                                      u"privileges.");
    } else {
        WnFormatStringW(text, 512,
                        registering ? u"DLL registration failed, error=0x%X." : u"DLL unregistration failed, error=0x%X.",
                        code);
    }
    MessageBoxW(nullptr, text, caption, MB_OK);
}

std::uint32_t WriteClassKey(const WCHAR* guid, const WCHAR* path) {
    WnRegistryKey clsid;
    if (std::uint32_t error = clsid.Open(HKEY_CLASSES_ROOT, u"CLSID", kAccess)) return error;
    WnRegistryKey key;
    if (std::uint32_t error = key.Create(clsid.Get(), guid, kAccess)) return error;
    key.SetStringValue(nullptr, kDefaultValue, REG_SZ);  // its result does not matter
    WnRegistryKey server;
    if (std::uint32_t error = server.Create(key.Get(), kInprocServer, kAccess)) return error;
    return server.SetStringValue(nullptr, path, REG_SZ);
}

// A key that does not exist counts as deleted.
std::uint32_t DeleteClassKey(const WCHAR* guid) {
    WnRegistryKey clsid;
    if (std::uint32_t error = clsid.Open(HKEY_CLASSES_ROOT, u"CLSID", kAccess)) return error;
    return clsid.DeleteTree(guid);
}

// Loads a fresh configuration and formats its interface class GUID: 0, or a
// failure already shown (when the file is bad) or to be shown.
std::uint32_t PrepareRegistration(const WCHAR* caption, WnModulePath& module, WCHAR (&guid)[128],
                                  bool* configurationShown) {
    CustomIniConfig config;
    if (config.Load(g_instance) != 0) {
        CustomIniConfig::ShowInvalidSettings(caption);
        *configurationShown = true;
        return XSTATUS_INVALID_CONFIGURATION;
    }
    if (std::uint32_t error = module.Init(g_instance)) return error;
    if (StringFromGUID2(config.InterfaceGuid(), guid, 128) == 0) return XSTATUS_INVALID_CONFIGURATION;
    return 0;
}

HRESULT Register(bool registering) {
    const WCHAR* caption = registering ? kRegisterCaption : kUnregisterCaption;
    WnModulePath module;
    WCHAR guid[128];
    bool configurationShown = false;
    std::uint32_t code = PrepareRegistration(caption, module, guid, &configurationShown);
    if (configurationShown) return E_FAIL;
    if (code == 0) code = registering ? WriteClassKey(guid, module.path) : DeleteClassKey(guid);
    if (code == 0) return S_OK;
    ShowFailure(caption, registering, code);
    return E_FAIL;
}

}  // namespace

// The library's trace levels and its event provider.
const WnTraceLevelName kTraceLevels[WnTraceLogContext::kLevels] = {
    {"ERROR", "Error"},
    {"WARNING", "Warning"},
    {"INFO", "Info"},
    {"INFO", "Extended Info"},
    {"APIFN", "API functions entry/exit"},
    {},
    {},
    {},
    {"DFU", "DFU process"},
};
// {E79A31DB-E20F-427C-BF54-CBDA29FBA27F}
const GUID kTraceProvider = {0xE79A31DB, 0xE20F, 0x427C, {0xBF, 0x54, 0xCB, 0xDA, 0x29, 0xFB, 0xA2, 0x7F}};

NEMBRAAPI BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Tracing is no condition of the library's work: a failed
        // registration leaves it without events.
        WnTraceInitialize(kTraceLevels, instance, nullptr, &kTraceProvider);
        DisableThreadLibraryCalls(instance);
        g_instance = instance;
        NembraApi().SetInstance(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        // The loader lock is held: only signal the library's threads. A
        // reserved pointer: the process is exiting, its other threads ended.
        NembraApi().SignalStopOnUnload(reserved != nullptr);
    }
    return TRUE;
}

NEMBRAAPI HRESULT DllRegisterServer(void) { return Register(true); }

NEMBRAAPI HRESULT DllUnregisterServer(void) { return Register(false); }
