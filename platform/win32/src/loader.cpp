// The loader of the stand-in: LoadLibraryW / GetProcAddress / FreeLibrary
// over dlopen, DllMain and the loader lock, module paths.
//
// Windows paths map to host paths. The machine has two drives: "C:\..." lies
// under the folder named by NEMBRA_WIN32_ROOT, and "Z:\a\b" is the host's
// "/a/b" (so a host path /a/b is seen as "Z:\a\b"), which for a program of the
// machine reaches only below the host folders the machine handed to it
// (NEMBRA_WIN32_HOST_FOLDERS) and below the program's own folder. Without a
// folder for C:, "C:\a\b" is "/a/b" too, within the same bounds. Any other
// letter is no drive. A rooted path without a letter ("\a") and a
// relative one are on the current drive, the one of the program's folder; a
// relative name starts in that folder. Path components are matched without regard to
// case, as Windows finds "Custom.INI". A library named "x.dll" that does not
// exist is looked for as "x.so".
//
// Order, as on Windows: LoadLibraryW runs the module's static constructors
// (dlopen) and then DllMain(PROCESS_ATTACH, NULL) under the loader lock;
// FreeLibrary of the last reference runs DllMain(PROCESS_DETACH, NULL), then
// the static destructors (dlclose). At process exit every other thread is
// ended first, then DllMain(PROCESS_DETACH, non-NULL) runs for each module,
// last loaded first, then the static destructors.
#include "win32_private.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace win32impl;

namespace {

typedef BOOL (*DllMainProc)(HINSTANCE, DWORD, LPVOID);

struct Module {
    void* handle;
    std::string hostPath;
    DllMainProc dllMain;
    int references;
    bool threadCalls;
};

CRITICAL_SECTION g_loaderLock;  // zero-initialised: a free section
std::vector<Module> g_modules;  // guarded by the loader lock, in load order

Module* FindModule(HMODULE h) {
    for (auto& m : g_modules)
        if (m.handle == h) return &m;
    return nullptr;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The entry of folder whose name equals component without regard to case.
std::string MatchComponent(const std::string& folder, const std::string& component) {
    std::string exact = folder + "/" + component;
    if (Exists(exact)) return exact;
    std::string found;
    if (DIR* d = opendir(folder.empty() ? "/" : folder.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcasecmp(e->d_name, component.c_str()) == 0) {
                found = folder + "/" + e->d_name;
                break;
            }
        }
        closedir(d);
    }
    return found.empty() ? exact : found;
}

std::string ProgramHostPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    std::string path = buf;
    // A program started under another image name keeps its folder.
    const char* image = std::getenv(win32sim::kImageNameVariable);
    if (image != nullptr && *image != 0 && std::strchr(image, '/') == nullptr) path = path.substr(0, path.rfind('/') + 1) + image;
    return path;
}

std::string ModuleHostPath(HMODULE h) {
    if (h == nullptr) return ProgramHostPath();
    EnterLoaderLock();
    Module* m = FindModule(h);
    std::string path = m ? m->hostPath : std::string();
    LeaveLoaderLock();
    return path;
}

std::string DriveCRoot() {
    const char* r = std::getenv(win32sim::kDriveRootVariable);
    std::string root = r ? r : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// Whether a host path is the folder or lies below it, by name (the walk has
// taken "." and ".." out already; a link below the folder is followed as the
// host follows it).
bool Below(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool OnHostDrive(const std::string& path, const std::string& programFolder) {
    const char* list = std::getenv(win32sim::kHostFoldersVariable);
    if (list == nullptr) return true;
    if (!programFolder.empty() && Below(path, programFolder)) return true;
    const std::string folders = list;
    std::size_t i = 0;
    while (i < folders.size()) {
        std::size_t end = folders.find('\n', i);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(i, end - i);
        i = end + 1;
        if (folder.empty() || folder[0] != '/') continue;  // only a whole host path names a folder
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (folder == "/" || Below(path, folder)) return true;
    }
    return false;
}

}  // namespace

namespace win32impl {

std::string HostPath(const std::u16string& windowsPath, DWORD* error) {
    DWORD unused = 0;
    if (error == nullptr) error = &unused;
    std::string text = Utf16ToUtf8(windowsPath);
    std::replace(text.begin(), text.end(), '\\', '/');
    // "\\?\X:\..." and "\\.\X:\..." name a drive's path; any other path that
    // starts with two separators names a share or a device, none of which
    // is a file of this machine's drives.
    if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
        if (text.size() >= 6 && (text[2] == '?' || text[2] == '.') && text[3] == '/' && text[5] == ':') {
            text = text.substr(4);
        } else {
            *error = ERROR_FILE_NOT_FOUND;
            return {};
        }
    }
    const std::string program = ProgramHostPath();
    const std::string programFolder = program.substr(0, program.rfind('/'));
    const std::string driveC = DriveCRoot();
    // The current drive is the one that holds the program's folder.
    const char current = !driveC.empty() && Below(programFolder, driveC) ? 'c' : 'z';
    char drive = current;
    std::size_t start = 0;
    bool fromRoot = !text.empty() && text[0] == '/';  // rooted without a drive: the current drive's root
    if (text.size() >= 2 && text[1] == ':') {
        drive = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        start = 2;
        fromRoot = true;  // "C:x" starts at the drive's root: no drive has another current folder
    }
    // The host folder of the drive's root: ".." never climbs above it, as on
    // Windows, so no path leaves the drive it names.
    std::string root;
    if (drive == 'c' && !driveC.empty()) {
        root = driveC;
    } else if (drive != 'z' && drive != 'c') {
        *error = ERROR_PATH_NOT_FOUND;  // no drive of this machine
        return {};
    }
    // A bare or relative name: the program's folder.
    std::string path = fromRoot ? root : programFolder;
    std::size_t i = start;
    while (i <= text.size()) {
        std::size_t slash = text.find('/', i);
        if (slash == std::string::npos) slash = text.size();
        std::string component = text.substr(i, slash - i);
        i = slash + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (path.size() > root.size()) path = path.substr(0, path.rfind('/'));
            continue;
        }
        path = IsDirectory(path.empty() ? "/" : path) ? MatchComponent(path, component) : path + "/" + component;
    }
    if (path.empty()) path.push_back('/');  // the host's root
    // Without a folder for drive C:, its paths are the host's and reach no
    // further than drive Z:'s.
    if (root.empty() && !OnHostDrive(path, programFolder)) {
        *error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    return path;
}

std::u16string WindowsPath(const std::string& hostPath) {
    const std::string root = DriveCRoot();
    std::string rest;
    std::string drive;
    if (!root.empty() && hostPath.size() > root.size() && hostPath.compare(0, root.size(), root) == 0 &&
        hostPath[root.size()] == '/') {
        drive = "C:";
        rest = hostPath.substr(root.size());
    } else {
        drive = "Z:";
        rest = hostPath;
    }
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return Utf8ToUtf16(drive + rest);
}

void EnterLoaderLock() { EnterCriticalSection(&g_loaderLock); }
void LeaveLoaderLock() { LeaveCriticalSection(&g_loaderLock); }

bool HoldsLoaderLock() {
    return __atomic_load_n(&g_loaderLock.OwningThread, __ATOMIC_ACQUIRE) == CurrentThreadToken();
}

void NotifyModulesOfThread(DWORD reason) {
    EnterLoaderLock();
    std::vector<Module> modules = g_modules;
    for (const Module& m : modules)
        if (m.threadCalls && m.dllMain) m.dllMain(static_cast<HINSTANCE>(m.handle), reason, nullptr);
    LeaveLoaderLock();
}

void DetachModulesAtExit() {
    EnterLoaderLock();
    std::vector<Module> modules = g_modules;
    for (auto it = modules.rbegin(); it != modules.rend(); ++it)
        if (it->dllMain)
            it->dllMain(static_cast<HINSTANCE>(it->handle), DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1));
    LeaveLoaderLock();
}

}  // namespace win32impl

namespace {

// A bare library name not found beside the program is looked for in the
// system folder: the stand-in's own folder, where its system libraries
// (DBGHELP.DLL as dbghelp.so) are.
std::string SystemModulePath(const std::u16string& name) {
    if (name.find(u'\\') != std::u16string::npos || name.find(u'/') != std::u16string::npos ||
        name.find(u':') != std::u16string::npos)
        return {};
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&SystemModulePath), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string folder = info.dli_fname;
    folder = folder.substr(0, folder.rfind('/'));
    std::string stem = Utf16ToUtf8(name);
    for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".dll") == 0) stem.resize(stem.size() - 4);
    return folder + "/" + stem + ".so";
}

}  // namespace

extern "C" {

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string name = FromWide(fileName);
    std::string path = HostPath(name);
    if (!Exists(path) && name.size() > 4 && Utf16ToUtf8(name.substr(name.size() - 4)).size() == 4 &&
        strcasecmp(Utf16ToUtf8(name.substr(name.size() - 4)).c_str(), ".dll") == 0) {
        std::string so = HostPath(name.substr(0, name.size() - 4) + u".so");
        if (Exists(so)) path = so;
    }
    if (!Exists(path)) path = SystemModulePath(name);
    if (!Exists(path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    EnterLoaderLock();
    for (auto& m : g_modules) {
        if (m.hostPath == path) {
            m.references++;
            LeaveLoaderLock();
            return static_cast<HMODULE>(m.handle);
        }
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // static constructors run here
    if (!handle) {
        LeaveLoaderLock();
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto dllMain = reinterpret_cast<DllMainProc>(dlsym(handle, "DllMain"));
    g_modules.push_back(Module{handle, path, dllMain, 1, true});
    if (dllMain && !dllMain(static_cast<HINSTANCE>(handle), DLL_PROCESS_ATTACH, nullptr)) {
        dllMain(static_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, nullptr);
        g_modules.pop_back();
        dlclose(handle);
        LeaveLoaderLock();
        SetLastError(1114);  // ERROR_DLL_INIT_FAILED
        return nullptr;
    }
    LeaveLoaderLock();
    // The exit sequence must run before this module's static destructors.
    ArmExitSequence();
    return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (!procName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* handle = module ? static_cast<void*>(module) : dlopen(nullptr, RTLD_NOW);
    void* symbol = dlsym(handle, procName);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    EnterLoaderLock();
    Module* m = FindModule(module);
    if (!m) {
        LeaveLoaderLock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--m->references > 0) {
        LeaveLoaderLock();
        return TRUE;
    }
    Module gone = *m;
    if (gone.dllMain) gone.dllMain(static_cast<HINSTANCE>(gone.handle), DLL_PROCESS_DETACH, nullptr);
    g_modules.erase(g_modules.begin() + (m - g_modules.data()));
    dlclose(gone.handle);  // static destructors run here
    LeaveLoaderLock();
    return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName) return static_cast<HMODULE>(dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD));
    std::string wanted = Utf16ToUtf8(FromWide(moduleName));
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    wanted = wanted.substr(wanted.rfind('/') == std::string::npos ? 0 : wanted.rfind('/') + 1);
    EnterLoaderLock();
    HMODULE found = nullptr;
    for (const Module& m : g_modules) {
        std::string name = m.hostPath.substr(m.hostPath.rfind('/') + 1);
        std::string stem = name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 ? name.substr(0, name.size() - 3) : name;
        if (strcasecmp(name.c_str(), wanted.c_str()) == 0 || strcasecmp((stem + ".dll").c_str(), wanted.c_str()) == 0 ||
            strcasecmp(stem.c_str(), wanted.c_str()) == 0) {
            found = static_cast<HMODULE>(m.handle);
            break;
        }
    }
    LeaveLoaderLock();
    if (!found) SetLastError(ERROR_MOD_NOT_FOUND);
    return found;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    void* program = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
    if (program) dlclose(program);
    std::string host = ModuleHostPath(module == program ? nullptr : module);
    if (host.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::u16string path = WindowsPath(host);
    if (path.size() + 1 > size) {
        // Cut and terminated, and a failure: a path that does not fit is of no use.
        std::memcpy(fileName, path.data(), (size - 1) * sizeof(WCHAR));
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(fileName, path.data(), path.size() * sizeof(WCHAR));
    fileName[path.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    EnterLoaderLock();
    Module* m = FindModule(module);
    if (m) m->threadCalls = false;
    LeaveLoaderLock();
    if (!m) SetLastError(ERROR_INVALID_HANDLE);
    return m ? TRUE : FALSE;
}

}  // extern "C"
