/*
 * Loads the API library at run time, fills the process-wide table of function pointers from it,
 * and finds the library's path for the program's start-up binding. Load checks that the file
 * exists, loads it, resolves the version pair, asks the library for API 5.15, then resolves the
 * base set and each gated export whose minimum minor the version word reaches. A lookup that fails
 * with a last error frees the library and empties the table. BindNembraApi takes the path from the
 * class registration or, without a class id, from the program's own folder.
 */
#include "nembra_api_dll.h"

NembraApiDll g_nembraApi;

NembraApiDll::~NembraApiDll() { Unload(); }

std::uint32_t NembraApiDll::LoadIfNotLoaded(const WCHAR* path) {
    // Returns 1 without looking at path, even when a different file is the one loaded.
    if (library_.IsLoaded()) return 1;
    return Load(path);
}

template <typename F>
bool NembraApiDll::Resolve(const char* name, F* slot, std::uint32_t* error) {
    // Cleared first so a null address with a last error of 0 can be told from a real failure; such
    // an export is stored as null and loading goes on.
    SetLastError(0);
    FARPROC proc = library_.GetProc(name);
    if (proc == nullptr) {
        const DWORD last = GetLastError();
        if (last != 0) {
            Unload();
            *error = last;
            return false;
        }
    }
    *slot = reinterpret_cast<F>(proc);
    return true;
}

std::uint32_t NembraApiDll::Load(const WCHAR* path) {
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // Other attribute errors fall through to LoadLibraryW, which then reports its own error.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    }
    if (const std::uint32_t error = library_.Load(path)) return error;

    std::uint32_t error = 0;
#define NEMBRA_API_RESOLVE(name) \
    if (!Resolve("NEMBRA_" #name, &name, &error)) return error;
    NEMBRA_API_VERSION_EXPORTS(NEMBRA_API_RESOLVE)
    version_ = GetApiVersion != nullptr ? GetApiVersion() : 0;
    // On this return the library stays loaded with the version pair resolved.
    if (CheckApiVersion == nullptr || CheckApiVersion(5, 15) == 0) return kNembraApiVersionMismatch;
    if (HasMinorVersion(0)) {
        NEMBRA_API_BASE_EXPORTS(NEMBRA_API_RESOLVE)
    }
#define NEMBRA_API_RESOLVE_GATED(minor, name) \
    if (HasMinorVersion(minor)) {             \
        NEMBRA_API_RESOLVE(name)              \
    }
    NEMBRA_API_GATED_EXPORTS(NEMBRA_API_RESOLVE_GATED)
#undef NEMBRA_API_RESOLVE_GATED
#undef NEMBRA_API_RESOLVE
    return 0;
}

void NembraApiDll::Unload() {
    library_.Free();
#define NEMBRA_API_CLEAR(name) name = nullptr;
#define NEMBRA_API_CLEAR_GATED(minor, name) name = nullptr;
    NEMBRA_API_VERSION_EXPORTS(NEMBRA_API_CLEAR)
    NEMBRA_API_BASE_EXPORTS(NEMBRA_API_CLEAR)
    NEMBRA_API_GATED_EXPORTS(NEMBRA_API_CLEAR_GATED)
#undef NEMBRA_API_CLEAR_GATED
#undef NEMBRA_API_CLEAR
    version_ = 0;
}

bool NembraApiDll::HasMinorVersion(std::uint32_t n) const {
    const std::uint32_t major = version_ >> 16;
    const std::uint32_t minor = version_ & 0xFFFFu;
    // Example: 0x0005000A is 5.10, so minors 0 to 10 pass and the group gated at 12 is skipped;
    // 0x00060000 passes every gate.
    return major > 5 || (major == 5 && minor >= n);
}

unsigned NembraApiDll::ResolvedCount() const {
    unsigned count = 0;
#define NEMBRA_API_COUNT(name) count += name != nullptr ? 1u : 0u;
#define NEMBRA_API_COUNT_GATED(minor, name) NEMBRA_API_COUNT(name)
    NEMBRA_API_VERSION_EXPORTS(NEMBRA_API_COUNT)
    NEMBRA_API_BASE_EXPORTS(NEMBRA_API_COUNT)
    NEMBRA_API_GATED_EXPORTS(NEMBRA_API_COUNT_GATED)
#undef NEMBRA_API_COUNT_GATED
#undef NEMBRA_API_COUNT
    return count;
}

namespace {

constexpr DWORD kPathChars = 260;

// The library path of the registration, or a status.
std::uint32_t RegisteredPath(const WCHAR* classId, WCHAR (&path)[kPathChars]) {
    HKEY clsid = nullptr;
    HKEY cls = nullptr;
    HKEY server = nullptr;
    std::uint32_t status = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &clsid);
    if (status == 0) status = RegOpenKeyExW(clsid, classId, 0, KEY_READ, &cls);
    if (status == 0) status = RegOpenKeyExW(cls, u"InprocServer32", 0, KEY_READ, &server);
    if (status == 0) {
        DWORD type = 0;
        DWORD bytes = sizeof(path);
        status = RegQueryValueExW(server, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(path), &bytes);
        if (status == 0 && type != REG_SZ && type != REG_EXPAND_SZ) status = ERROR_BAD_FORMAT;
        if (status == 0) {
            const DWORD chars = bytes / sizeof(WCHAR);
            if (chars == 0) {
                path[0] = 0;
            } else if (path[chars - 1] != 0) {
                if (chars >= kPathChars) {
                    status = ERROR_BUFFER_OVERFLOW;
                } else {
                    path[chars] = 0;
                }
            }
        }
    }
    if (server != nullptr) RegCloseKey(server);
    if (cls != nullptr) RegCloseKey(cls);
    if (clsid != nullptr) RegCloseKey(clsid);
    return status;
}

}  // namespace

std::uint32_t BindNembraApi(NembraApiDll& api, const WCHAR* classId) {
    WCHAR path[kPathChars] = {};
    if (classId != nullptr && classId[0] != 0) {
        if (const std::uint32_t status = RegisteredPath(classId, path)) return status;
        return api.LoadIfNotLoaded(path);
    }
    // The program's folder.
    SetLastError(0);
    WCHAR program[kPathChars] = {};
    const DWORD length = GetModuleFileNameW(nullptr, program, kPathChars);
    // A zero length with no last error goes on with an empty folder, which gives the bare file
    // name.
    if (length == 0 && GetLastError() != 0) return GetLastError();
    DWORD cut = 0;
    for (DWORD i = 0; i < length && program[i] != 0; ++i) {
        // cut ends just after the last separator or drive colon: for C:\Apps\panel.exe it is 8,
        // which gives C:\Apps\nembraapi.dll.
        if (program[i] == u'\\' || program[i] == u'/' || program[i] == u':') cut = i + 1;
    }
    static constexpr WCHAR kName[] = u"nembraapi.dll";
    DWORD n = 0;
    for (; n < cut && n < kPathChars - 1; ++n) path[n] = program[n];
    // Both copies stop at 259 characters, so a long folder cuts the file name short.
    for (DWORD i = 0; kName[i] != 0 && n < kPathChars - 1; ++i) path[n++] = kName[i];
    path[n] = 0;
    return api.LoadIfNotLoaded(path);
}
