/*
 * Writes and removes the registry entries of each ASIO identity in a configuration: the class key
 * under CLSID with its InprocServer32 path and threading model, and the SOFTWARE\ASIO entry unless
 * the instance is hidden. Walk first checks that the identities are distinct. It then runs
 * RegisterAsioEntry or UnregisterAsioEntry over the list from IdentitiesOf, which holds one entry
 * per instance plus one per float identity. Failure codes are kept as the first error and shown
 * once, in a message box titled with the identity's name.
 */
#include "registration.h"

#include "asio_library.h"
#include "wnbase.h"

#include <vector>

namespace {

constexpr std::uint32_t kPathChars = 360;
constexpr std::uint32_t kGuidChars = 100;  // the CLSID text keeps at most 99 characters
// Read, create subkeys and set values; the delete paths add DELETE to this.
constexpr REGSAM kAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
const WCHAR kClsidKey[] = u"CLSID";
const WCHAR kAsioKey[] = u"SOFTWARE\\ASIO";
const WCHAR kInprocServer[] = u"InprocServer32";
const WCHAR kRegisterCaption[] = u"Register ASIO Driver";
const WCHAR kUnregisterCaption[] = u"Unregister ASIO Driver";

// The CLSID in registry form: 0 or the failed HRESULT of StringFromCLSID.
std::uint32_t ClsidText(const CLSID& clsid, WCHAR (&text)[kGuidChars]) {
    LPOLESTR made = nullptr;
    const HRESULT hr = StringFromCLSID(clsid, &made);
    if (FAILED(hr)) return static_cast<std::uint32_t>(hr);
    // StringFromCLSID gives the braced form; the copy is bounded by the buffer, and the
    // COM-allocated string is freed after it.
    WnStrCpyW(text, kGuidChars, made);
    CoTaskMemFree(made);
    return 0;
}

// The first failure stays the result: a later step that works does not
// hide an earlier one.
void Keep(std::uint32_t* result, std::uint32_t code) {
    if (*result == 0) *result = code;
}

bool SameText(const WCHAR* a, const WCHAR* b) {
    // Exact, case-sensitive comparison; the caller lowers both sides first.
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

struct Identity {
    const GUID* clsid;
    const WCHAR* name;
    bool hide;
};

// Holds pointers into config's instances, so the list is valid only while config is unchanged.
std::vector<Identity> IdentitiesOf(const CustomIniConfig& config) {
    std::vector<Identity> out;
    for (const AsioInstanceConfig& instance : config.Instances()) {
        out.push_back({&instance.clsid, instance.displayName, instance.hide});
        // A float identity counts only when both its CLSID and its name are set; it shares the
        // instance's hide flag.
        if (instance.HasFloatIdentity()) out.push_back({&instance.floatClsid, instance.floatDisplayName, instance.hide});
    }
    return out;
}

bool IsKeyName(const WCHAR* name) {
    if (name == nullptr || name[0] == 0) return false;
    // A backslash would make the name a path of nested keys rather than one entry.
    for (const WCHAR* c = name; *c != 0; ++c)
        if (*c == u'\\') return false;
    return true;
}

void ShowFailure(const WCHAR* caption, bool registering, std::uint32_t code) {
    WCHAR text[512];
    // Access denied gets its own text about administrator rights; any other code is printed as a
    // signed decimal.
    if (code == ERROR_ACCESS_DENIED) {
        WnFormatStringW(text, 512,
                        registering ? u"Registration failed! Access denied. Make sure you have Administrator privileges."
                                    : u"Unregister failed! Access denied. Make sure you have Administrator privileges.");
    } else {
        WnFormatStringW(text, 512, registering ? u"Registration failed! Error=%d" : u"Unregister failed! Error=%d",
                        static_cast<int>(code));
    }
    MessageBoxW(nullptr, text, caption, MB_OK);
}

HRESULT Walk(const CustomIniConfig& config, bool registering) {
    const WCHAR* caption = registering ? kRegisterCaption : kUnregisterCaption;
    // A configuration whose identities would overwrite each other's keys (or
    // the API library's class) changes nothing.
    if (!config.IsLoaded() || !AsioIdentitiesAreDistinct(config)) {
        CustomIniConfig::ShowInvalidSettings(caption);
        return E_FAIL;
    }
    // Registration stops at the first identity that fails. Unregistration
    // walks every identity whatever fails, so that one it could not remove
    // does not keep the later ones registered; it reports the first failure.
    HRESULT result = S_OK;
    for (const Identity& identity : IdentitiesOf(config)) {
        const std::uint32_t code = registering
                                       ? RegisterAsioEntry(*identity.clsid, identity.name, identity.hide, u"Apartment")
                                       : UnregisterAsioEntry(*identity.clsid, identity.name);
        if (code == 0) continue;
        // Only the first failure is shown, so unregistering several failing identities opens one
        // message box.
        if (result == S_OK) ShowFailure(identity.name, registering, code);
        result = E_FAIL;
        if (registering) break;
    }
    return result;
}

}  // namespace

std::uint32_t RegisterAsioEntry(const CLSID& clsid, const WCHAR* displayName, bool hide, const WCHAR* threadingModel) {
    WCHAR path[kPathChars];
    // A null module (the driver linked into the program) gives the executable's path.
    if (GetModuleFileNameW(AsioLibrary().module, path, kPathChars) == 0) {
        const DWORD error = GetLastError();
        // A failure with no last error still returns nonzero, so it is not taken for success.
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    // Lowered so that the comparison with the registered path below ignores case.
    CharLowerW(path);
    WCHAR guid[kGuidChars];
    if (std::uint32_t error = ClsidText(clsid, guid)) return error;

    // The class is written when it is missing or names another library
    // (then the old class goes first, with everything below it).
    WCHAR key[kPathChars];
    WnFormatStringW(key, kPathChars, u"%s\\%s\\%s", kClsidKey, guid, kInprocServer);
    bool writeClass = false;
    {
        WnRegistryKey server;
        // A class key that cannot be opened is taken as missing and is written anew.
        if (server.Open(HKEY_CLASSES_ROOT, key, KEY_READ) != 0) {
            writeClass = true;
        } else {
            WCHAR registered[kPathChars];
            // If the default value cannot be read, the existing class is left as it is and
            // writeClass stays false.
            if (server.ReadStringValue(nullptr, registered, kPathChars) == 0) {
                CharLowerW(registered);
                if (!SameText(registered, path)) {
                    // The handle on InprocServer32 is closed before its parent tree is deleted.
                    server.Close();
                    WnRegistryKey classes;
                    if (classes.Open(HKEY_CLASSES_ROOT, kClsidKey, kAccess) == 0) classes.DeleteTree(guid);
                    writeClass = true;
                }
            }
        }
    }

    std::uint32_t result = 0;
    if (writeClass) {
        WnFormatStringW(key, kPathChars, u"%s\\%s", kClsidKey, guid);
        WnRegistryKey classKey;
        std::uint32_t code = classKey.Create(HKEY_CLASSES_ROOT, key, kAccess);
        if (code == 0) {
            classKey.SetStringValue(nullptr, displayName, REG_SZ);  // the class's name is no condition
            WnRegistryKey server;
            code = server.Create(classKey.Get(), kInprocServer, kAccess);
            if (code == 0) code = server.SetStringValue(nullptr, path, REG_SZ);
            // Each step runs only if the one before it worked, so code holds the first failure.
            if (code == 0) code = server.SetStringValue(u"ThreadingModel", threadingModel, REG_SZ);
        }
        Keep(&result, code);
    }

    if (!hide) {
        {
            WnRegistryKey asio;
            // The old entry is dropped first, so values from an earlier registration under this
            // name do not remain.
            if (asio.Open(HKEY_LOCAL_MACHINE, kAsioKey, kAccess | DELETE) == 0) asio.DeleteKey(displayName);
        }
        WnFormatStringW(key, kPathChars, u"%s\\%s", kAsioKey, displayName);
        WnRegistryKey entry;
        std::uint32_t code = entry.Create(HKEY_LOCAL_MACHINE, key, kAccess);
        if (code == 0) code = entry.SetStringValue(u"CLSID", guid, REG_SZ);
        if (code == 0) code = entry.SetStringValue(u"Description", displayName, REG_SZ);
        // Keep leaves a class-key failure as the result even when this entry was written.
        Keep(&result, code);
    }
    return result;
}

std::uint32_t UnregisterAsioEntry(const CLSID& clsid, const WCHAR* displayName) {
    WCHAR guid[kGuidChars];
    if (std::uint32_t error = ClsidText(clsid, guid)) return error;
    // Removal is best effort: a key that is missing, or that cannot be
    // removed, is no failure.
    {
        WnRegistryKey classes;
        // The whole tree under the CLSID goes, InprocServer32 included.
        if (classes.Open(HKEY_CLASSES_ROOT, kClsidKey, kAccess | DELETE) == 0) classes.DeleteTree(guid);
    }
    {
        WnRegistryKey asio;
        // Removed whatever the hide flag, since this call does not take it.
        if (asio.Open(HKEY_LOCAL_MACHINE, kAsioKey, kAccess | DELETE) == 0) asio.DeleteTree(displayName);
    }
    return 0;
}

bool AsioIdentitiesAreDistinct(const CustomIniConfig& config) {
    const std::vector<Identity> all = IdentitiesOf(config);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Example: an identity using the InterfaceGUID, or one named "A\B", fails here before any
        // pair is compared.
        if (IsEqualGUID(*all[i].clsid, config.InterfaceGuid()) || !IsKeyName(all[i].name)) return false;
        // Each pair is checked once, with j after i; names are compared without case, as registry
        // key names are.
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (IsEqualGUID(*all[i].clsid, *all[j].clsid) || WnStringEqualNoCase(all[i].name, all[j].name)) return false;
    }
    return true;
}

HRESULT RegisterAsioServer(const CustomIniConfig& config) { return Walk(config, true); }

HRESULT UnregisterAsioServer(const CustomIniConfig& config) { return Walk(config, false); }
