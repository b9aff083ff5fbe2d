// The crash-dump filter: an unhandled exception leaves a full-memory dump
// named after the program and the local time, written by DBGHELP.DLL.
#include "program.h"

#include <dbghelp.h>
#include <shlobj.h>

#include <cstdio>

namespace faderdeck {
namespace {

// Paths are capped at 259 characters so that, with the terminating zero, they fit the MAX_PATH
// buffers used below.
constexpr std::size_t kPathLimit = MAX_PATH - 1;

// Truncates rather than rejects: a 300-character text keeps its first 259 characters.
std::u16string Limited(std::u16string s) {
    if (s.size() > kPathLimit) s.resize(kPathLimit);
    return s;
}

// The module handle of a library, freed when it goes.
class Library {
public:
    // LoadLibraryW may fail and leave module_ null. The destructor frees only a non-null handle,
    // and copying is deleted so the module is freed once.
    explicit Library(const WCHAR* name) : module_(LoadLibraryW(name)) {}
    ~Library() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE Get() const { return module_; }

private:
    HMODULE module_;
};

// There are three cases. With no special folder and a configured folder, that text is used as is;
// environment variables are expanded later. With no special folder and no configured folder, the
// program file's folder is used, and the result is false if its path has no slash. Otherwise the
// special folder is used, created if missing, and the configured folder is appended after a
// backslash. For example, "C:\Data" plus "Dumps" gives "C:\Data\Dumps".
bool DumpFolder(const CrashDumpConfig& config, std::u16string* folder) {
    if (config.specialFolder == -1) {
        if (!config.folder.empty()) {
            *folder = config.folder;
            return true;
        }
        WCHAR path[MAX_PATH] = {};
        // Passing one character less than the buffer keeps a terminating zero in path.
        const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH - 1);
        std::u16string program(path, n);
        const std::size_t slash = program.find_last_of(u"\\/");
        if (slash == std::u16string::npos) return false;
        *folder = program.substr(0, slash);
        return true;
    }
    WCHAR special[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, config.specialFolder | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                                special)))
        return false;
    std::u16string path = special;
    if (path.empty() || path.back() != u'\\') path.push_back(u'\\');
    *folder = path + config.folder;
    return true;
}

}  // namespace

// Only the first call takes effect. Later calls change neither the settings nor the filter.
void InstallCrashDumpFilter(const std::u16string& prefix, const std::u16string& folder, int specialFolder) {
    CrashDumpConfig& config = CrashDumps();
    if (config.installed) return;
    config.prefix = Limited(prefix);
    config.folder = Limited(folder);
    config.specialFolder = specialFolder;
    SetUnhandledExceptionFilter(WriteCrashDump);
    config.installed = true;
}

// Every path returns EXCEPTION_CONTINUE_SEARCH, whether or not a dump was written, so the
// exception's normal handling always goes on afterwards.
LONG WriteCrashDump(PEXCEPTION_POINTERS exception) {
    // DBGHELP.DLL is loaded only when a crash happens. It is freed when this function returns.
    Library dbghelp(u"DBGHELP.DLL");
    if (dbghelp.Get() == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    auto writeDump = reinterpret_cast<MINIDUMPWRITEDUMP>(GetProcAddress(dbghelp.Get(), "MiniDumpWriteDump"));
    if (writeDump == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    __timeb64 now{};
    tm local{};
    // If the local time cannot be read, the dump is abandoned, because the time is needed for the
    // file name.
    if (_ftime64_s(&now) != 0 || _localtime64_s(&local, &now.time) != 0) return EXCEPTION_CONTINUE_SEARCH;
    const CrashDumpConfig& config = CrashDumps();
    std::u16string folder;
    if (!DumpFolder(config, &folder)) return EXCEPTION_CONTINUE_SEARCH;
    // A special folder with the configured folder appended can exceed the limit, so it is cut
    // again here.
    folder = Limited(folder);
    WCHAR expanded[MAX_PATH] = {};
    const DWORD n = ExpandEnvironmentStringsW(folder.c_str(), expanded, MAX_PATH);
    // ExpandEnvironmentStringsW returns the size it needs, including the zero. A result of 0 is a
    // failure, a result above MAX_PATH means the buffer was too small, and an empty result leaves
    // no folder to use. For example, "%TEMP%" becomes the user's temporary folder.
    if (n == 0 || n > MAX_PATH || expanded[0] == 0) return EXCEPTION_CONTINUE_SEARCH;
    const std::u16string path = expanded;
    // Every level of the folder, from the drive down; existing ones are kept.
    std::u16string level;
    std::size_t start = 0;
    // The loop condition uses <= so that the last part, which has no backslash after it, is still
    // visited. For "C:\Dumps\App" the levels are "C:", "C:\Dumps" and "C:\Dumps\App". Parts of
    // zero or one character get no CreateDirectoryW call, and the results of CreateDirectoryW are
    // not checked.
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string part = path.substr(start, end - start);
        if (!level.empty()) level.push_back(u'\\');
        level += part;
        if (part.size() > 1) CreateDirectoryW(level.c_str(), nullptr);
        start = end + 1;
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. The fields are
    // zero-padded to give "_YYYYMMDDhhmmss.dmp".
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "_%d%02d%02d%02d%02d%02d.dmp", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::u16string file = path + u"\\" + config.prefix;
    // The stamp is plain ASCII, so widening each char to one UTF-16 unit is exact.
    for (const char* c = stamp; *c != 0; ++c) file.push_back(static_cast<WCHAR>(*c));
    file = Limited(file);
    // CREATE_ALWAYS replaces a dump of the same name, for example a second crash within the same
    // second.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return EXCEPTION_CONTINUE_SEARCH;
    // FALSE tells MiniDumpWriteDump that the exception pointers are in this process's own memory.
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), exception, FALSE};
    // The result is not checked; the handle is closed either way.
    writeDump(GetCurrentProcess(), GetCurrentProcessId(), handle, MiniDumpWithFullMemory, &info, nullptr, nullptr);
    CloseHandle(handle);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace faderdeck
