// A program that uses nembraasio as ASIO hosts and installers do: it loads
// the library for its COM exports (self-registration, the class object), or
// finds the driver under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO and creates it
// through COM. One scenario per run (the first argument); one result a line.
#include <windows.h>

#include "iasiodrv.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "probe_output.h"

namespace {

using probe::Say;

// Widens each byte to one UTF-16 unit with no decoding, so only ASCII text converts faithfully; a
// byte such as 0xE9 becomes U+00E9.
std::u16string Wide(const std::string& s) {
    std::u16string out;
    for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

// Expects a zero-terminated string; every unit at or above 0x80 prints as '?', so the output stays
// plain ASCII.
std::string Narrow(const WCHAR* s) {
    std::string out;
    for (; *s != 0; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
    return out;
}

// Reinterprets the signed HRESULT so that printf's %08X shows failure codes with their high bit
// set.
unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The conversion's HRESULT is discarded; g starts zeroed.
GUID Guid(const std::string& text) {
    GUID g{};
    CLSIDFromString(Wide(text).c_str(), &g);
    return g;
}

typedef HRESULT (*Plain)();

// "register|unregister <library>" ...: each step loads the library, calls
// its export and frees it again.
int Registration(const std::vector<std::string>& steps) {
    // Arguments are read in verb/library pairs; a trailing unpaired argument is skipped, so three
    // arguments run only one step.
    for (std::size_t i = 0; i + 1 < steps.size(); i += 2) {
        HMODULE library = LoadLibraryW(Wide(steps[i + 1]).c_str());
        if (library == nullptr) {
            Say("load failed %lu", static_cast<unsigned long>(GetLastError()));
            // Stops at the first library that will not load; earlier steps have already printed
            // their results.
            return 1;
        }
        // Any verb other than "register" calls DllUnregisterServer.
        const char* name = steps[i] == "register" ? "DllRegisterServer" : "DllUnregisterServer";
        auto call = reinterpret_cast<Plain>(GetProcAddress(library, name));
        // 0xFFFFFFFF marks a library that lacks the export, since the call is then not made.
        Say("%s 0x%08X", steps[i].c_str(), call != nullptr ? Hex(call()) : 0xFFFFFFFFu);
        FreeLibrary(library);
    }
    return 0;
}

// DllGetClassObject and the factory: "classobject <library> <clsid> <float clsid> <unknown clsid>
// <float clsid of an instance without float name>".
int ClassObject(const std::vector<std::string>& a) {
    // Needs the library and four CLSIDs; extra arguments are ignored.
    if (a.size() < 5) return 2;
    HMODULE library = LoadLibraryW(Wide(a[0]).c_str());
    if (library == nullptr) return 1;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(library, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<Plain>(GetProcAddress(library, "DllCanUnloadNow"));
    const GUID clsid = Guid(a[1]), floatClsid = Guid(a[2]), unknown = Guid(a[3]), floatWithoutName = Guid(a[4]);
    void* out = nullptr;
    // Asks for the class object with the CLSID itself as the interface id.
    Say("riid clsid 0x%08X", Hex(get(clsid, clsid, &out)));
    Say("unknown 0x%08X", Hex(get(unknown, IID_IClassFactory, &out)));
    Say("float without name 0x%08X", Hex(get(floatWithoutName, IID_IClassFactory, &out)));
    Say("iunknown 0x%08X", Hex(get(clsid, IID_IUnknown, &out)));
    // out is reused by every request, so a pointer left by an earlier call is released here as
    // well.
    if (out != nullptr) static_cast<IUnknown*>(out)->Release();
    HRESULT hr = get(clsid, IID_IClassFactory, &out);
    Say("factory 0x%08X", Hex(hr));
    if (FAILED(hr)) return 3;
    auto* factory = static_cast<IClassFactory*>(out);
    // Preset to a non-null value so the printout shows whether a refused CreateInstance cleared
    // the out pointer.
    void* object = reinterpret_cast<void*>(1);
    // Any outer object: the refusal comes before it is used.
    hr = factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), clsid, &object);
    Say("outer with clsid 0x%08X %s", Hex(hr), object == nullptr ? "null" : "set");
    // Passes no out pointer at all, to report how a missing destination is answered.
    Say("null out 0x%08X", Hex(factory->CreateInstance(nullptr, clsid, nullptr)));
    Say("can unload 0x%08X", Hex(canUnload()));
    // The result is printed but not checked before object is used as the driver.
    Say("create iasio 0x%08X", Hex(factory->CreateInstance(nullptr, clsid, &object)));
    auto* driver = static_cast<IASIO*>(object);
    Say("can unload with an object 0x%08X", Hex(canUnload()));
    void* again = nullptr;
    hr = driver->QueryInterface(clsid, &again);
    Say("qi own clsid 0x%08X same %d", Hex(hr), again == object ? 1 : 0);
    // QueryInterface added a reference on success; this gives it back.
    if (again != nullptr) driver->Release();
    Say("qi float clsid 0x%08X", Hex(driver->QueryInterface(floatClsid, &again)));
    void* identification = nullptr;
    Say("qi channel identification 0x%08X",
        Hex(driver->QueryInterface(IID_IAsioChannelIdentification, &identification)));
    if (identification != nullptr) static_cast<IUnknown*>(identification)->Release();
    // Prints the count the driver returns from its last expected release.
    Say("release %u", static_cast<unsigned>(driver->Release()));
    Say("can unload 0x%08X", Hex(canUnload()));
    // The lock should keep the library loaded, so the next DllCanUnloadNow result is compared
    // against the unlocked one.
    factory->LockServer(TRUE);
    Say("locked 0x%08X", Hex(canUnload()));
    factory->LockServer(FALSE);
    factory->LockServer(FALSE);  // one unlock too many changes nothing
    factory->LockServer(TRUE);
    // Shows whether the surplus unlock above left the lock count below zero: one lock must still
    // block unloading.
    Say("locked again 0x%08X", Hex(canUnload()));
    factory->LockServer(FALSE);
    Say("unlocked 0x%08X", Hex(canUnload()));
    // Prints the factory's count after its final release.
    Say("factory release %u", static_cast<unsigned>(factory->Release()));

    // The float identity's factory makes objects that answer to the float CLSID.
    hr = get(floatClsid, IID_IClassFactory, &out);
    Say("float factory 0x%08X", Hex(hr));
    if (FAILED(hr)) return 3;
    factory = static_cast<IClassFactory*>(out);
    // object still holds the released driver from before, so only a non-null value set by this
    // call is meaningful below.
    Say("create float 0x%08X", Hex(factory->CreateInstance(nullptr, floatClsid, &object)));
    if (object != nullptr) {
        driver = static_cast<IASIO*>(object);
        Say("float qi float clsid 0x%08X", Hex(driver->QueryInterface(floatClsid, &again)));
        if (again != nullptr) driver->Release();
        driver->Release();
    }
    factory->Release();
    FreeLibrary(library);
    return 0;
}

// A host: every driver under SOFTWARE\ASIO, created through COM with its
// CLSID as the interface id.
int Host() {
    // The COM initialisation result is not checked; CoUninitialize below pairs with it.
    CoInitialize(nullptr);
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) {
        Say("no drivers");
        return 1;
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[128];
        // In-out count in characters; a longer key name makes the enumeration call fail, which
        // ends the loop.
        DWORD chars = 128;
        if (RegEnumKeyExW(asio, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY entry = nullptr;
        WCHAR text[64] = {};
        // One character is held back so the zeroed buffer always stays terminated, even when the
        // stored string has no terminator.
        DWORD bytes = sizeof text - sizeof(WCHAR);
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &entry) != ERROR_SUCCESS ||
            RegQueryValueExW(entry, u"CLSID", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &bytes) != ERROR_SUCCESS) {
            Say("driver %s: no CLSID", Narrow(name).c_str());
            continue;
        }
        RegCloseKey(entry);
        CLSID clsid{};
        CLSIDFromString(text, &clsid);
        void* object = nullptr;
        // The CLSID doubles as the interface id, as ASIO hosts pass it.
        const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
        Say("driver %s %s create 0x%08X", Narrow(name).c_str(), Narrow(text).c_str(), Hex(hr));
        if (FAILED(hr)) continue;
        auto* driver = static_cast<IASIO*>(object);
        // Initialised without a window handle; the result is only printed.
        const ASIOBool ready = driver->init(nullptr);
        // The driver-name and error-message buffers use the ASIO convention of 32 and 124 bytes.
        char driverName[32] = {};
        driver->getDriverName(driverName);
        char message[124] = {};
        driver->getErrorMessage(message);
        Say("init %d name \"%s\" version %d message \"%s\"", static_cast<int>(ready), driverName,
            static_cast<int>(driver->getDriverVersion()), message);
        void* identification = nullptr;
        Say("channel identification 0x%08X",
            Hex(driver->QueryInterface(IID_IAsioChannelIdentification, &identification)));
        if (identification != nullptr) {
            char id[128] = {};
            auto* channels = static_cast<IAsioChannelIdentification*>(identification);
            // id is zeroed beforehand, so it prints empty when nothing is written.
            Say("input 0 0x%08X %s", Hex(channels->GetChannelIdentification(1, 0, id, sizeof id)), id);
            channels->Release();
        }
        // Prints the count the driver returns from the release that matches CoCreateInstance.
        Say("release %u", static_cast<unsigned>(driver->Release()));
    }
    RegCloseKey(asio);
    CoUninitialize();
    Say("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // 100 means no scenario was given or it was not recognised.
    if (argc < 2) return 100;
    const std::string scenario = argv[1];
    // Everything after the scenario name goes to the scenario function.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (scenario == "registration") return Registration(args);
    if (scenario == "classobject") return ClassObject(args);
    if (scenario == "host") return Host();
    return 100;
}
