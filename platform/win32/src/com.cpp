// COM of the stand-in (ole32): apartments as per-thread counts, in-process
// servers found through HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, and
// the libraries COM keeps loaded until they say they can go.
#include "win32_private.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

using namespace win32impl;

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
}

namespace {

thread_local int t_inits = 0;      // CoInitialize(Ex) calls not yet undone
thread_local DWORD t_model = 0;    // COINIT_* of the first of them

// A library COM loaded for a class: one LoadLibraryW reference each.
struct ServerLibrary {
    std::u16string path;  // as the class key names it, lower case
    // The reference that FreeLibrary releases once the library reports that it can unload.
    HMODULE module;
};

// g_lock guards g_apartments and g_libraries; the per-thread counts need no lock.
std::mutex g_lock;
int g_apartments = 0;  // threads with COM initialised
std::vector<ServerLibrary> g_libraries;

// Folds ASCII letters only; every other unit is kept unchanged.
std::u16string LowerText(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// The default value of the class's InprocServer32 key, or empty.
std::u16string InprocServerPath(REFCLSID clsid) {
    // 38 units for the braced form plus its terminator; the terminator is left out of the key
    // name.
    WCHAR text[39];
    StringFromGUID2(clsid, text, 39);
    std::u16string sub = u"CLSID\\" + std::u16string(text, 38) + u"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    // The last slot is never passed to the query, so the text always ends in a zero; a value too
    // long for the rest fails the query and yields an empty path.
    std::vector<WCHAR> value(MAX_PATH * 4 + 1, 0);
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>((value.size() - 1) * sizeof(WCHAR));
    LSTATUS st = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &bytes);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    // The byte count usually includes the terminator, so trailing zeros are stripped.
    std::u16string path(value.data(), bytes / sizeof(WCHAR));
    while (!path.empty() && path.back() == 0) path.pop_back();
    return path;
}

// The library of the path, loaded once for COM; null with the HRESULT.
HMODULE ServerModule(const std::u16string& path, HRESULT* hr) {
    // Lower case makes "C:\X.DLL" and "c:\x.dll" one entry with one library reference.
    const std::u16string lower = LowerText(path);
    {
        std::lock_guard<std::mutex> lk(g_lock);
        for (const auto& l : g_libraries)
            if (l.path == lower) return l.module;
    }
    // Loaded without the lock held; the second search then keeps whichever load was recorded first
    // and releases the extra reference.
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) {
        const DWORD error = GetLastError();
        *hr = error != 0 ? HRESULT_FROM_WIN32(error) : CO_E_DLLNOTFOUND;
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    for (const auto& l : g_libraries) {
        if (l.path == lower) {  // another thread loaded it meanwhile
            FreeLibrary(module);
            return l.module;
        }
    }
    g_libraries.push_back({lower, module});
    return module;
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    // Only the apartment-threaded bit is kept. The first call on a thread sets its model and
    // counts one apartment; a later call with the same model only deepens the count (S_FALSE),
    // while a call with the other model fails uncounted and needs no CoUninitialize.
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (t_inits > 0) {
        if (model != t_model) return RPC_E_CHANGED_MODE;
        ++t_inits;
        return S_FALSE;
    }
    t_model = model;
    t_inits = 1;
    std::lock_guard<std::mutex> lk(g_lock);
    ++g_apartments;
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    // Unmatched calls are ignored; the thread's last matching call gives up its apartment, and
    // when the last apartment in the process goes, every loaded library is offered the chance to
    // unload.
    if (t_inits == 0) return;
    if (--t_inits > 0) return;
    bool last;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        last = --g_apartments == 0;
    }
    if (last) CoFreeUnusedLibraries();
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID, REFIID riid, LPVOID* object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (t_inits == 0) return CO_E_NOTINITIALIZED;
    // Only in-process servers registered under the class key are found; the library stays loaded
    // and recorded after the call.
    if ((clsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    const std::u16string path = InprocServerPath(clsid);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    HRESULT hr = S_OK;
    HMODULE module = ServerModule(path, &hr);
    if (module == nullptr) return hr;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (get == nullptr) return CO_E_ERRORINDLL;
    hr = get(clsid, riid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    void* made = nullptr;
    HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory, &made);
    if (FAILED(hr)) return hr;
    auto* factory = static_cast<IClassFactory*>(made);
    if (factory == nullptr) return E_UNEXPECTED;
    // The factory is released whatever CreateInstance returned.
    hr = factory->CreateInstance(outer, riid, object);
    factory->Release();
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

void CoFreeUnusedLibraries() {
    // Works on a copy of the list, so DllCanUnloadNow runs without g_lock held; only an S_OK
    // answer unloads.
    std::vector<ServerLibrary> all;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        all = g_libraries;
    }
    for (const auto& l : all) {
        auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(l.module, "DllCanUnloadNow"));
        // A library without the export is kept, as COM keeps it.
        if (canUnload == nullptr || canUnload() != S_OK) continue;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            for (auto it = g_libraries.begin(); it != g_libraries.end(); ++it) {
                if (it->module == l.module) {
                    g_libraries.erase(it);
                    break;
                }
            }
        }
        // Releases the one reference ServerModule kept for this path.
        FreeLibrary(l.module);
    }
}

// A zero-byte request still gets a live block, so a null result can only mean no memory.
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void CoTaskMemFree(LPVOID block) { std::free(block); }

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (text == nullptr) return E_INVALIDARG;
    *text = nullptr;
    // 39 units: the braced form and its terminator; the caller frees the string with
    // CoTaskMemFree.
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(WCHAR)));
    if (out == nullptr) return E_OUTOFMEMORY;
    StringFromGUID2(clsid, out, 39);
    *text = out;
    return S_OK;
}

// An IID has the same layout as a CLSID, so the text is formed the same way.
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromCLSID(iid, text); }

}  // extern "C"
