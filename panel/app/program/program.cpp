// The program's start-up: command line, file type, single instance and
// hand-over, exit-all, and the order WinMain runs them in.
#include "program.h"

#include <shlobj.h>

#include "pending_config.h"

namespace faderdeck {
namespace {

// This is compared with the whole command line, so "-force" must stand alone to count.
const std::u16string kForce = u"-force";
// The 500 ms pause is used both between exit requests and between retries of the single-instance
// mutex.
constexpr DWORD kExitAllPause = 500;
// A window may see 20 repeats, so 21 exit requests in all, before ExitAllInstances gives up.
constexpr int kExitAllRepeats = 20;
constexpr DWORD kProcessEndBound = 10000;
constexpr DWORD kHandOverPause = 1000;

// Creates the key, or opens it if it exists. A null value only makes sure the key exists.
// Otherwise the default value is written with its terminating zero, so "Open" is written as (4 +
// 1) × 2 = 10 bytes.
bool SetDefaultValue(HKEY root, const std::u16string& subKey, const std::u16string* value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    if (value != nullptr)
        ok = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                            static_cast<DWORD>((value->size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// The byte limit leaves the last buffer character zero. A longer value makes the query fail and
// the result false. Trailing zeros that were stored with the string are stripped.
bool ReadDefaultValue(HKEY root, const std::u16string& subKey, std::u16string* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR buffer[MAX_PATH + 16] = {};
    DWORD type = 0;
    DWORD bytes = sizeof buffer - sizeof(WCHAR);
    const LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return false;
    value->assign(buffer, bytes / sizeof(WCHAR));
    while (!value->empty() && value->back() == 0) value->pop_back();
    return true;
}


// Waits (at most the bound) until the process of an instance asked to exit
// has ended, not only its window.
void WaitForProcessEnd(DWORD processId) {
    // Process id 0 is what the first pass of ExitAllInstances passes, before any window was seen.
    if (processId == 0) return;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) return;
    WaitForSingleObject(process, kProcessEndBound);
    CloseHandle(process);
}

}  // namespace

std::u16string ProgramPath() {
    WCHAR path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH - 1);
    return std::u16string(path, n);
}

// The function-local static is created on first use. It is the one object that
// InstallCrashDumpFilter fills and WriteCrashDump reads.
CrashDumpConfig& CrashDumps() {
    static CrashDumpConfig config;
    return config;
}

// Every dot is tried in turn. compare clamps its count at the end of the string, so a text that
// ends in ".cfj" is not a hit.
int FindConfigExtension(const std::u16string& text) {
    for (std::size_t at = text.find(u'.'); at != std::u16string::npos; at = text.find(u'.', at + 1))
        if (text.compare(at + 1, 4, u"cfj4") == 0) return static_cast<int>(at);
    return -1;
}

// A hit at index 0 (the text starts with the dot) does not count as naming a file.
bool NamesConfigFile(const std::u16string& commandLine) {
    return !commandLine.empty() && FindConfigExtension(commandLine) > 0;
}

// The parent key is made first. The whole command line, quotes included, is then stored;
// PendingConfigPath removes the quotes when the value is read.
void StorePendingConfigFile(const std::u16string& text) {
    SetDefaultValue(HKEY_CURRENT_USER, u"SOFTWARE\\Vastel\\cfj4file", nullptr);
    SetDefaultValue(HKEY_CURRENT_USER, u"SOFTWARE\\Vastel\\cfj4file\\LoadConfig", &text);
}

// Goes through RegistryPendingConfig so the store and the clear use the same key.
void ClearPendingConfigFile() { RegistryPendingConfig().Clear(); }

std::u16string OpenCommand(const std::u16string& programPath) {
    // Quoted, so that a program folder with a blank still starts the program.
    return u"\"" + programPath + u"\" \"%1\"";
}

// Comparing only the open command means a moved program file rewrites every key, while an
// unchanged one writes nothing. All keys are under HKEY_CURRENT_USER.
bool RegisterFileType(const std::u16string& programPath) {
    const std::u16string command = OpenCommand(programPath);
    std::u16string stored;
    if (ReadDefaultValue(HKEY_CURRENT_USER, u"SOFTWARE\\Classes\\cfj4file\\Shell\\Open\\Command", &stored) &&
        stored == command)
        return false;
    const std::u16string type = u"cfj4file", description = u"R4 UDI config file", icon = programPath + u",0",
                         open = u"Open";
    SetDefaultValue(HKEY_CURRENT_USER, u"SOFTWARE\\Classes\\.cfj4", &type);
    SetDefaultValue(HKEY_CURRENT_USER, u"SOFTWARE\\Classes\\cfj4file", &description);
    SetDefaultValue(HKEY_CURRENT_USER, u"SOFTWARE\\Classes\\cfj4file\\DefaultIcon", &icon);
    SetDefaultValue(HKEY_CURRENT_USER, u"SOFTWARE\\Classes\\cfj4file\\Shell", &open);
    SetDefaultValue(HKEY_CURRENT_USER, u"SOFTWARE\\Classes\\cfj4file\\Shell\\Open\\Command", &command);
    SetDefaultValue(HKEY_CURRENT_USER, u"SOFTWARE\\Vastel\\cfj4file", nullptr);
    // Tells the shell that file associations changed, so it picks up the new icon and command.
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return true;
}

// Trace for one instance with window W. Pass 1 sees W; it waits for no process (id 0), sets
// repeats to 0 and posts exit. If the next pass finds no window, it waits for W's process and
// returns 0. If W stays, repeats climbs to 21 on pass 22 and 100 is returned. A different window
// waits for W's process and restarts the count.
int ExitAllInstances() {
    HWND previous = nullptr;
    DWORD previousProcess = 0;
    int repeats = 0;
    for (;;) {
        HWND window = FindWindowW(kMainWindowClass, kMainWindowTitle);
        if (window != previous) WaitForProcessEnd(previousProcess);
        if (window == nullptr) return 0;
        repeats = window == previous ? repeats + 1 : 0;
        if (repeats > kExitAllRepeats) return kExitAllStillRunning;
        previous = window;
        GetWindowThreadProcessId(window, &previousProcess);
        PostMessageW(window, WM_COMMAND, IDM_EXIT, 0);
        Sleep(kExitAllPause);
    }
}

// The window is always shown. Only a command line that names a configuration file is stored, and
// the load message follows one second after the store.
void HandOver(const std::u16string& commandLine) {
    HWND window = FindWindowW(kMainWindowClass, kMainWindowTitle);
    if (window == nullptr) return;
    PostMessageW(window, WM_COMMAND, IDM_SHOW, 0);
    if (!NamesConfigFile(commandLine)) return;
    // The file is stored whatever it holds; the running instance applies it
    // once its controls are bound.
    StorePendingConfigFile(commandLine);
    Sleep(kHandOverPause);
    PostMessageW(window, LoadConfigMessage, 0, 0);
}

// The mutex is created without being owned; the existence of the named object marks a running
// instance. GetLastError is read straight after CreateMutexW, since any call in between could
// change it. On success the handle is never closed.
bool TakeSingleInstance(const std::u16string& commandLine) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
    if (commandLine == kForce) {
        // A null handle is retried too. The loop ends only once no other handle to the name is
        // left.
        while (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
            if (mutex != nullptr) CloseHandle(mutex);
            Sleep(kExitAllPause);
            mutex = CreateMutexW(nullptr, FALSE, kMutexName);
        }
        return true;  // held until the process ends
    }
    // A failed CreateMutexW is treated like another instance running: the command line is handed
    // over and false is returned.
    if (mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) return true;
    HandOver(commandLine);
    if (mutex != nullptr) CloseHandle(mutex);
    return false;
}

// ERROR_FILE_NOT_FOUND (2) and kVersionMismatch each get their own text. Any other status gets a
// general one.
int ReportApiBindingFailure(DWORD status) {
    const WCHAR* text = status == ERROR_FILE_NOT_FOUND ? u"API DLL not found"
                        : status == kVersionMismatch   ? u"API DLL version not compatible"
                                                       : u"Load API DLL failed.";
    MessageBoxW(nullptr, text, kStartupErrorTitle, MB_ICONERROR);
    return static_cast<int>(status);
}

}  // namespace faderdeck
