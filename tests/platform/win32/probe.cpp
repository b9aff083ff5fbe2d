// A program run as a real process on the simulated machine by the Win32
// stand-in's tests: each argument names a scenario. It prints what it saw to
// stdout ("FAIL: ..." for a broken expectation) and exits with the number
// of failures.
#include <process.h>
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Counts failed Checks. Most scenarios return it, so the process exit code is the number of
// failures.
int g_failures = 0;

// got is printed only for diagnosis. Callers pass a status or a measured value so that a FAIL line
// shows what actually came back.
void Check(bool ok, const char* what, long long got = 0) {
    if (!ok) {
        std::printf("FAIL: %s (got %lld)\n", what, got);
        ++g_failures;
    }
}

// Each byte becomes one code unit unchanged. ASCII arguments therefore map one to one, but
// multi-byte UTF-8 sequences are not decoded.
std::u16string Wide(const char* s) {
    std::u16string out;
    while (*s) out.push_back(static_cast<char16_t>(*s++));
    return out;
}

// Machine time only moves as the machine schedules it, so the difference is checked for exact
// equality with 1000, not a range.
int Sleeper() {
    ULONGLONG before = GetTickCount64();
    Sleep(1000);
    ULONGLONG after = GetTickCount64();
    std::printf("slept %llu\n", static_cast<unsigned long long>(after - before));
    Check(after - before == 1000, "Sleep(1000) moves the tick count by 1000", static_cast<long long>(after - before));
    return 0;
}

// Shared between the main thread and Contender, which record 1 and 2 here in the order they got
// into g_section.
CRITICAL_SECTION g_section;
int g_order[4];
int g_orderCount = 0;

// Sleeps long enough that the main thread's 100 ms wait times out first. Its exit code 7 is not
// checked.
unsigned SlowThread(void*) {
    Sleep(500);
    return 7;
}

// Blocks in EnterCriticalSection until the main thread has released both of its entries.
unsigned Contender(void*) {
    EnterCriticalSection(&g_section);  // the main thread holds it: waits in the machine
    g_order[g_orderCount++] = 2;
    LeaveCriticalSection(&g_section);
    return 0;
}

int Threads() {
    unsigned id = 0;
    // The thread id comes back through the last argument, which lets the probe compare it with the
    // main thread's id.
    auto h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, SlowThread, nullptr, 0, &id));
    Check(h != nullptr, "_beginthreadex returns a handle");
    Check(id != 0 && id != GetCurrentThreadId(), "the new thread has its own machine id", id);
    ULONGLONG start = GetTickCount64();
    // Timeline from start: this wait times out at 100 ms, the infinite wait below returns at 500
    // ms when SlowThread's sleep ends, and the Sleep(200) further down brings the clock to 700.
    DWORD r = WaitForSingleObject(h, 100);
    Check(r == WAIT_TIMEOUT, "a wait on a live thread times out", r);
    Check(GetTickCount64() - start == 100, "the timed-out wait took 100 ms of machine time",
          static_cast<long long>(GetTickCount64() - start));
    r = WaitForSingleObject(h, INFINITE);
    Check(r == WAIT_OBJECT_0, "the thread handle is signalled when the thread ends", r);
    Check(GetTickCount64() - start == 500, "the thread ended after its 500 ms sleep",
          static_cast<long long>(GetTickCount64() - start));
    Check(CloseHandle(h) == TRUE, "CloseHandle of a thread handle");
    // After CloseHandle the handle value is stale, so even a zero-timeout wait fails with
    // WAIT_FAILED and ERROR_INVALID_HANDLE.
    Check(WaitForSingleObject(h, 0) == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE,
          "a closed handle fails with 6");

    // Recursive, and a contended Enter waits in the machine: the clock moves
    // during the main thread's Sleep while the other thread waits.
    InitializeCriticalSection(&g_section);
    // Entered twice by the same thread, so two Leaves are needed before the Contender can get in.
    EnterCriticalSection(&g_section);
    EnterCriticalSection(&g_section);
    h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Contender, nullptr, 0, nullptr));
    // While the main thread sleeps, the Contender runs and blocks. If it got in now, it would
    // write g_order[0] before the main thread does.
    Sleep(200);
    g_order[g_orderCount++] = 1;
    LeaveCriticalSection(&g_section);
    // After one of two Leaves the section is still held, so the Contender has not yet added its
    // entry and the count stays 1.
    Check(g_orderCount == 1, "one Leave of two keeps the section", g_orderCount);
    LeaveCriticalSection(&g_section);
    // Waiting for the Contender to end guarantees its entry is recorded before the order is
    // checked.
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    Check(g_orderCount == 2 && g_order[0] == 1 && g_order[1] == 2, "the contender entered after the owner left");
    DeleteCriticalSection(&g_section);

    // Auto-reset and initially signalled: the first zero-timeout wait takes the signal and leaves
    // the event unsignalled.
    HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    Check(WaitForSingleObject(e, 0) == WAIT_OBJECT_0, "an auto-reset event starts signalled");
    Check(WaitForSingleObject(e, 0) == WAIT_TIMEOUT, "the wait that took it consumed it");
    CloseHandle(e);
    SYSTEMTIME st;
    // 700 ms is the 500 ms of the thread waits plus the 200 ms Sleep, so the millisecond field
    // must be exactly 700.
    GetLocalTime(&st);
    // The machine boots at 2024-12-30 02:40 UTC (a Monday); 700 ms have passed.
    Check(st.wYear == 2024 && st.wMonth == 12 && st.wDay == 30 && st.wDayOfWeek == 1 && st.wHour == 2 && st.wMinute == 40 &&
              st.wSecond == 0 && st.wMilliseconds == 700,
          "local time from the machine clock", st.wDay * 1000 + st.wMilliseconds);
    DWORD adj = 0, inc = 0;
    BOOL disabled = FALSE;
    // The increment is in 100-nanosecond units, so 156250 stands for a 15.625 ms clock tick.
    Check(GetSystemTimeAdjustment(&adj, &inc, &disabled) && inc == 156250, "time increment 156250", inc);
    return g_failures;
}

int EventCreate(const char* name) {
    // A manual-reset event created unsignalled. With a name, a second process's CreateEventW opens
    // the same object.
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, Wide(name).c_str());
    // Printed straight after the call, so GetLastError still reflects it, which shows whether the
    // name was new. The flush lets the line reach stdout before the long wait.
    std::printf("create %lu\n", static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
    Check(e != nullptr, "named event created");
    // Waits up to 10 seconds for another process to set the event. The printed result tells a
    // signal from a timeout.
    DWORD r = WaitForSingleObject(e, 10000);
    std::printf("wait %lu\n", static_cast<unsigned long>(r));
    CloseHandle(e);
    return g_failures;
}

int EventOpen(const char* name) {
    // The same call with an existing name opens that event, so the printed error tells whether it
    // already existed.
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, Wide(name).c_str());
    std::printf("open %lu\n", static_cast<unsigned long>(GetLastError()));
    Check(e != nullptr, "named event opened");
    // Setting the shared event releases a process blocked in EventCreate's wait.
    Check(SetEvent(e) == TRUE, "SetEvent of the shared event");
    CloseHandle(e);
    return g_failures;
}

// The events are never closed, so the process ends through SIGKILL with four event handles open,
// one of them named. abort keeps the function from returning should raise come back.
[[noreturn]] void Die() {
    for (int i = 0; i < 3; ++i) CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CreateEventW(nullptr, TRUE, FALSE, u"ProbeDiesWithThis");
    Sleep(5000);
    std::raise(SIGKILL);
    std::abort();
}

int Registry() {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // HKEY_CURRENT_USER\Software\ProbeTest\Child must not exist yet, so the disposition must say
    // the key was created.
    LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\ProbeTest\\Child", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, &disposition);
    Check(r == 0 && disposition == REG_CREATED_NEW_KEY, "create a new key", r);
    const char16_t text[] = u"Hello";
    // sizeof text covers "Hello" and its terminator: 6 units, or 12 bytes. The 12 checked below is
    // that size.
    r = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    Check(r == 0, "set the default value", r);
    DWORD number = 0x12345678;
    r = RegSetValueExW(key, u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
    Check(r == 0, "set a DWORD", r);
    BYTE buffer[64];
    DWORD type = 0, size = 4;
    // An empty name and a null name both address the default value. A 4-byte buffer is too small,
    // so ERROR_MORE_DATA comes back with the needed 12 in size.
    r = RegQueryValueExW(key, u"", nullptr, &type, buffer, &size);
    Check(r == ERROR_MORE_DATA && size == 12 && type == REG_SZ, "a small buffer gives 234 and the size", r);
    size = sizeof buffer;
    r = RegQueryValueExW(key, nullptr, nullptr, &type, buffer, &size);
    Check(r == 0 && size == 12 && std::memcmp(buffer, text, 12) == 0, "read the default value back", r);
    size = sizeof buffer;
    // "NUMBER" finds the value stored as "Number".
    r = RegQueryValueExW(key, u"NUMBER", nullptr, &type, buffer, &size);
    Check(r == 0 && type == REG_DWORD && size == 4 && std::memcmp(buffer, &number, 4) == 0,
          "value names compare without case", r);
    r = RegQueryValueExW(key, u"Missing", nullptr, &type, buffer, &size);
    Check(r == ERROR_FILE_NOT_FOUND, "a missing value gives 2", r);
    RegCloseKey(key);

    HKEY parent = nullptr;
    // The lower-case path opens the key created as "Software\\ProbeTest".
    r = RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\probetest", 0, KEY_READ, &parent);
    Check(r == 0, "key names compare without case", r);
    WCHAR name[256];
    DWORD chars = 256;
    r = RegEnumKeyExW(parent, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
    // On return chars is the name length without its terminator, so "Child" gives 5.
    Check(r == 0 && chars == 5 && std::u16string(name) == u"Child", "enumerate keeps the stored case", r);
    chars = 256;
    r = RegEnumKeyExW(parent, 1, name, &chars, nullptr, nullptr, nullptr, nullptr);
    Check(r == ERROR_NO_MORE_ITEMS, "enumeration ends with 259", r);
    // The parent was opened with KEY_READ only, so writing a value through it is denied.
    r = RegSetValueExW(parent, u"X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
    Check(r == ERROR_ACCESS_DENIED, "a key opened for reading refuses writes", r);
    RegCloseKey(parent);

    // ProbeTest still has its Child subkey, so deleting it is refused with ERROR_ACCESS_DENIED.
    r = RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\ProbeTest");
    Check(r == ERROR_ACCESS_DENIED, "a key with subkeys is not deleted", r);
    r = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\ProbeTest\\Nothing", 0, KEY_READ, &parent);
    // The failed open must also set the out handle to null, which is why parent is checked.
    Check(r == ERROR_FILE_NOT_FOUND && parent == nullptr, "opening a missing key gives 2", r);

    // HKEY_LOCAL_MACHINE and the classes root: this program is not elevated.
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ProbeTest", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // The probe runs without elevation, so creating under HKEY_LOCAL_MACHINE is denied.
    Check(r == ERROR_ACCESS_DENIED, "HKLM refuses a non-elevated writer", r);
    r = RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{Probe}", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &key, nullptr);
    // CLSID\{Probe} does not exist in the user's classes yet, so HKCR would have to create it on
    // the machine side, and that is denied.
    Check(r == ERROR_ACCESS_DENIED, "HKCR writes of a key only HKLM could hold are refused", r);
    // A key that exists in the user's classes takes the write.
    r = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{Probe}", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // This creates the key in the user's own classes, which HKCR merges in.
    Check(r == 0, "create in the user's classes", r);
    RegCloseKey(key);
    r = RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{Probe}", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &key, &disposition);
    // The same HKCR create now finds the user's key, so the disposition reports an existing key.
    Check(r == 0 && disposition == REG_OPENED_EXISTING_KEY, "HKCR opens the user's key", r);
    r = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    Check(r == 0, "HKCR write goes to the user's key", r);
    RegCloseKey(key);
    // The machine's classes are read through HKCR when the user has none.
    r = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"MachineOnly", 0, KEY_READ, &key);
    Check(r == 0, "HKCR reads the machine's classes", r);
    size = sizeof buffer;
    r = RegQueryValueExW(key, u"Who", nullptr, &type, buffer, &size);
    Check(r == 0 && type == REG_DWORD, "value of the machine's class key", r);
    RegCloseKey(key);
    // The key handle was already closed, so a second close gives ERROR_INVALID_HANDLE.
    Check(RegCloseKey(key) == ERROR_INVALID_HANDLE, "closing a key twice gives 6");
    return g_failures;
}

// Non-ASCII units become '?'. An empty result prints as "-" so every space-separated field of an
// output line stays present.
std::string Narrow(const WCHAR* text, DWORD chars) {
    std::string out;
    for (DWORD i = 0; i < chars; ++i) out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    return out.empty() ? "-" : out;
}

// Writes a leading space and then the bytes in hex, or " -" when there are none, so the line keeps
// a fixed number of fields.
void SayHex(const BYTE* data, DWORD bytes) {
    if (bytes == 0) std::printf(" -");
    else std::printf(" ");
    for (DWORD i = 0; i < bytes; ++i) std::printf("%02x", data[i]);
}

// Enumerates the values of HKCU\Software\EnumProbe with ample room, one line
// each ("value <index> <status> <name> <type> <size> <hex>", "-" for an empty
// name or no data) up to the end ("end <index> <status>"); then value 1 with
// short buffers and a key that cannot enumerate.
int EnumValues() {
    HKEY key = nullptr;
    LSTATUS r = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\EnumProbe", 0, KEY_READ, &key);
    Check(r == 0, "open the key", r);
    // Every round resets the name room to 256 characters and the data room to 256 bytes, with type
    // 0xFFFF as a sentinel. The first failing status ends the loop and is printed.
    for (DWORD i = 0; i < 64; ++i) {
        WCHAR name[256];
        DWORD chars = 256, type = 0xFFFF, bytes = 256;
        BYTE data[256];
        r = RegEnumValueW(key, i, name, &chars, nullptr, &type, data, &bytes);
        if (r != ERROR_SUCCESS) {
            std::printf("end %u %ld\n", static_cast<unsigned>(i), static_cast<long>(r));
            break;
        }
        std::printf("value %u %ld %s %u %u", static_cast<unsigned>(i), static_cast<long>(r),
                    Narrow(name, chars).c_str(), static_cast<unsigned>(type), static_cast<unsigned>(bytes));
        SayHex(data, bytes);
        std::printf("\n");
    }
    // "<case> <status> <name chars> <type> <size> <name> <first data byte>"
    auto say = [](const char* what, LSTATUS status, DWORD chars, DWORD type, DWORD bytes, const WCHAR* name,
                  const BYTE* data) {
        // A name still starting with 0x5A5A means the call wrote nothing there. A first data byte
        // of ee means the data buffer was left as reset filled it.
        std::printf("%s %ld %u %u %u %s %02x\n", what, static_cast<long>(status), static_cast<unsigned>(chars),
                    static_cast<unsigned>(type), static_cast<unsigned>(bytes),
                    name[0] == 0x5A5A ? "untouched" : Narrow(name, static_cast<DWORD>(std::u16string(name).size())).c_str(),
                    data[0]);
    };
    WCHAR name[256];
    BYTE data[256];
    DWORD chars = 0, type = 0, bytes = 0;
    auto reset = [&](DWORD nameRoom, DWORD dataRoom) {
        std::fill(std::begin(name), std::end(name), static_cast<WCHAR>(0x5A5A));
        // Terminating the filled name keeps std::u16string(name) inside the buffer even when a
        // call writes a name without its terminator.
        name[255] = 0;
        std::fill(std::begin(data), std::end(data), static_cast<BYTE>(0xEE));
        chars = nameRoom;
        bytes = dataRoom;
        type = 0xFFFF;
    };
    // Value 1 with only 2 bytes of data room, while its name has ample room.
    reset(256, 2);
    r = RegEnumValueW(key, 1, name, &chars, nullptr, &type, data, &bytes);
    say("short-data", r, chars, type, bytes, name, data);
    // The name room counts characters including the terminator. This call and the next probe the
    // boundary one unit apart, with ample data room so only the name can be short.
    reset(4, 256);
    r = RegEnumValueW(key, 1, name, &chars, nullptr, &type, data, &bytes);
    say("short-name", r, chars, type, bytes, name, data);
    reset(5, 256);
    r = RegEnumValueW(key, 1, name, &chars, nullptr, &type, data, &bytes);
    say("name-just-fits", r, chars, type, bytes, name, data);
    reset(256, 256);
    // A null data pointer with a size pointer asks only for the size and type.
    r = RegEnumValueW(key, 1, name, &chars, nullptr, &type, nullptr, &bytes);
    say("size-only", r, chars, type, bytes, name, data);
    reset(256, 256);
    // A data buffer without a size pointer, with no other change from a normal call.
    r = RegEnumValueW(key, 1, name, &chars, nullptr, &type, data, nullptr);
    say("data-without-size", r, chars, type, bytes, name, data);
    reset(256, 256);
    // An index far past the last value.
    r = RegEnumValueW(key, 1000, name, &chars, nullptr, &type, data, &bytes);
    say("far-index", r, chars, type, bytes, name, data);
    RegCloseKey(key);
    reset(256, 256);
    // key was closed just before, so this enumerates through a stale handle.
    r = RegEnumValueW(key, 0, name, &chars, nullptr, &type, data, &bytes);
    say("closed-key", r, chars, type, bytes, name, data);
    // KEY_ENUMERATE_SUB_KEYS lacks value-query access. If the open itself fails, its status is the
    // one reported.
    r = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\EnumProbe", 0, KEY_ENUMERATE_SUB_KEYS, &key);
    reset(256, 256);
    r = r != 0 ? r : RegEnumValueW(key, 0, name, &chars, nullptr, &type, data, &bytes);
    say("no-query-access", r, chars, type, bytes, name, data);
    RegCloseKey(key);
    return g_failures;
}

typedef int (*ModuleProbe)();

int Loader(const char* module) {
    // The module name is passed as given, so which file it resolves to depends on the machine's
    // search rules.
    HMODULE h = LoadLibraryW(Wide(module).c_str());
    Check(h != nullptr, "LoadLibraryW", GetLastError());
    if (!h) return g_failures;
    std::printf("loaded\n");
    auto probe = reinterpret_cast<ModuleProbe>(GetProcAddress(h, "ModuleProbe"));
    Check(probe != nullptr && probe() == 42, "GetProcAddress by exact name");
    // The same name in a different case is not found, and the error is ERROR_PROC_NOT_FOUND.
    Check(GetProcAddress(h, "moduleprobe") == nullptr && GetLastError() == ERROR_PROC_NOT_FOUND,
          "GetProcAddress is exact");
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(h, path, MAX_PATH);
    // A Windows path starts with a drive letter, a colon and a separator, so at least four
    // characters are expected.
    Check(n > 3 && path[1] == u':' && path[2] == u'\\', "GetModuleFileNameW gives a Windows path", n);
    WCHAR small[4];
    // Four characters cannot hold the whole path, and the call returns 0 instead of a partial
    // length.
    Check(GetModuleFileNameW(h, small, 4) == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER,
          "a cut path is a failure (122)");
    WCHAR drive[3], dir[256], fname[256], ext[256];
    Check(_wsplitpath_s(path, drive, 3, dir, 256, fname, 256, ext, 256) == 0, "_wsplitpath_s");
    // The module is a host shared object, so its extension is ".so" and its directory starts with
    // a separator after the drive.
    Check(std::u16string(ext) == u".so" && dir[0] == u'\\', "split of the module path");
    // Lookup by the base name alone or with ".dll" added is accepted, since either resolves to the
    // same handle.
    Check(GetModuleHandleW(fname) == h || GetModuleHandleW((std::u16string(fname) + u".dll").c_str()) == h,
          "GetModuleHandleW finds the loaded module");
    // The module prints from its own code during load and unload. Flushing here keeps the probe's
    // lines in order with those.
    std::fflush(stdout);
    Check(FreeLibrary(h) == TRUE, "FreeLibrary");
    std::printf("freed\n");
    std::fflush(stdout);
    // This second load is never freed, so the module stays loaded until the process exits.
    h = LoadLibraryW(Wide(module).c_str());
    Check(h != nullptr, "LoadLibraryW again");
    std::printf("loaded again\n");
    std::fflush(stdout);
    return g_failures;  // the process exit detaches it
}

typedef HANDLE (*StartHeldThreadProc)();

// A thread of the module holds it: FreeLibrary of the program's reference
// leaves it loaded, and it goes when the thread lets go and ends.
int HeldModule(const char* module) {
    // StartHeldThread takes a second reference of its own and gives it up only in
    // FreeLibraryAndExitThread as its thread ends.
    HMODULE h = LoadLibraryW(Wide(module).c_str());
    Check(h != nullptr, "LoadLibraryW", GetLastError());
    if (!h) return g_failures;
    auto start = reinterpret_cast<StartHeldThreadProc>(GetProcAddress(h, "StartHeldThread"));
    HANDLE thread = start != nullptr ? start() : nullptr;
    Check(thread != nullptr, "StartHeldThread");
    if (!thread) return g_failures;
    // This drops only the program's reference, so the module stays loaded between "freed" and
    // "thread ended".
    Check(FreeLibrary(h) == TRUE, "FreeLibrary");
    std::printf("freed\n");
    std::fflush(stdout);
    Check(WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0, "the thread ends");
    CloseHandle(thread);
    std::printf("thread ended\n");
    std::fflush(stdout);
    return g_failures;
}

// Each argument is a folder's Windows path, ending in a separator: what
// _wfsopen reads of "secret.txt" in it, CreateFileW's error on that file and
// what LoadLibraryW makes of "mod.so" in it, one line each.
int Paths(int count, char** folders) {
    // Each folder gives one line. 0 means success for create and load, and "none" means the file
    // could not be opened for reading.
    for (int i = 0; i < count; ++i) {
        const std::u16string folder = Wide(folders[i]);
        const std::u16string file = folder + u"secret.txt";
        std::string read = "none";
        if (std::FILE* f = _wfsopen(file.c_str(), u"rb", _SH_DENYNO)) {
            char text[32] = {};
            // At most 31 bytes are read, and only the bytes actually read go into the string.
            read.assign(text, std::fread(text, 1, sizeof text - 1, f));
            std::fclose(f);
        }
        // GENERIC_READ with share mode 0 and OPEN_EXISTING. Only the error matters, so a handle
        // that opens is closed at once.
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD created = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // A load that succeeds is freed at once, so every folder starts without the module loaded.
        HMODULE module = LoadLibraryW((folder + u"mod.so").c_str());
        const DWORD loaded = module == nullptr ? GetLastError() : 0;
        if (module != nullptr) FreeLibrary(module);
        std::printf("%s read %s create %lu load %lu\n", folders[i], read.c_str(), static_cast<unsigned long>(created),
                    static_cast<unsigned long>(loaded));
    }
    return 0;
}

}  // namespace

// A window's timers and posted messages on machine time: the loop waits in
// the machine between them.
LRESULT TimerProcedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    // Counts WM_TIMER messages across calls. On the third one the timer is killed and a WM_USER is
    // posted, which turns into a quit with code 5.
    static int ticks = 0;
    if (m == WM_TIMER) {
        std::printf("timer %llu at %llu\n", static_cast<unsigned long long>(w),
                    static_cast<unsigned long long>(GetTickCount64()));
        if (++ticks == 3) {
            // w is the timer id from SetTimer, 9 here.
            KillTimer(h, w);
            PostMessageW(h, WM_USER, 0, 0);
        }
        return 0;
    }
    if (m == WM_USER) {
        PostQuitMessage(5);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

int Timers() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TimerProcedure;
    wc.lpszClassName = u"ProbeTimers";
    Check(RegisterClassExW(&wc) != 0, "RegisterClassExW");
    HWND w = CreateWindowExW(0, u"ProbeTimers", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    Check(w != nullptr, "CreateWindowExW");
    const ULONGLONG start = GetTickCount64();
    // Timer 9 has a 250 ms period, so the three ticks are expected at 250, 500 and 750 ms of
    // machine time after start.
    SetTimer(w, 9, 250, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    Check(msg.wParam == 5, "the quit code", static_cast<long long>(msg.wParam));
    std::printf("quit after %llu\n", static_cast<unsigned long long>(GetTickCount64() - start));
    DestroyWindow(w);
    return 0;
}

// For each key under HKEY_CURRENT_USER: what creating it and setting a
// value on it (opened for that) answer.
int RegistryWrites(int count, char** keys) {
    // Each key is created with full access and closed, then reopened with KEY_SET_VALUE only to
    // write the DWORD "Probe". If the reopen fails, its status is printed as set.
    for (int i = 0; i < count; ++i) {
        const std::u16string name = Wide(keys[i]);
        HKEY key = nullptr;
        DWORD disposition = 0;
        const LSTATUS created = RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                KEY_ALL_ACCESS, nullptr, &key, &disposition);
        if (created == 0) RegCloseKey(key);
        LSTATUS set = RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_SET_VALUE, &key);
        if (set == 0) {
            const DWORD one = 1;
            set = RegSetValueExW(key, u"Probe", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
            RegCloseKey(key);
        }
        std::printf("%s create %ld set %ld\n", keys[i], static_cast<long>(created), static_cast<long>(set));
    }
    return 0;
}

int main(int argc, char** argv) {
    // No scenario, like an unknown one or a missing argument, exits with 100, which is kept apart
    // from failure counts.
    if (argc < 2) return 100;
    std::string what = argv[1];
    int rc = 100;
    // Scenarios that need an extra argument are chosen only when one is given. Otherwise rc stays
    // 100.
    if (what == "sleep") rc = Sleeper();
    else if (what == "held" && argc > 2) rc = HeldModule(argv[2]);
    else if (what == "threads") rc = Threads();
    else if (what == "event-create" && argc > 2) rc = EventCreate(argv[2]);
    else if (what == "event-open" && argc > 2) rc = EventOpen(argv[2]);
    else if (what == "die") Die();
    else if (what == "registry") rc = Registry();
    else if (what == "enum-values") rc = EnumValues();
    else if (what == "registry-writes") rc = RegistryWrites(argc - 2, argv + 2);
    else if (what == "loader" && argc > 2) rc = Loader(argv[2]);
    else if (what == "paths") rc = Paths(argc - 2, argv + 2);
    else if (what == "timers") rc = Timers();
    else if (what == "exit") ExitProcess(argc > 2 ? static_cast<UINT>(std::atoi(argv[2])) : 0);
    // Flushes everything printed so it is in the stdout file before the process returns. The "die"
    // and "exit" branches never get here.
    std::fflush(stdout);
    return rc;
}
