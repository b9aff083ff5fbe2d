// A program of the Win32 stand-in's tests for COM, thread priorities, time,
// power notifications and CreateProcessW: each first argument names a
// scenario. It prints what it saw to stdout ("FAIL: ..." for a broken
// expectation) and exits with the number of failures.
#include <process.h>
#include <windows.h>
#include <powerbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The interface of the test's class (external, as an interface another
// module implements must be: the compiler sees no implementation here).
struct IProbe : IUnknown {
    // Called through the pointer that CoCreateInstance returns for kProbeInterface; Com expects
    // the served object to answer 42.
    STDMETHOD_(int, Answer)() = 0;
};

namespace {

// Counts every failed Check in the run; each scenario returns it and main passes it on as the exit
// code, so 0 means every expectation held.
int g_failures = 0;

// Records a failure only when ok is false; got is printed both as signed decimal and as its
// unsigned 64-bit pattern, so -1 shows as "-1 / 0xffffffffffffffff".
void Check(bool ok, const char* what, long long got = 0) {
    if (!ok) {
        std::printf("FAIL: %s (got %lld / 0x%llx)\n", what, got, static_cast<unsigned long long>(got));
        ++g_failures;
    }
}

// Flushes after each line so the marker reaches stdout before anything the next call makes the COM
// library print, which keeps the interleaving the test compares line by line.
void Say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// Widens each byte to one UTF-16 code unit, so only ASCII input keeps its characters.
std::u16string Wide(const char* s) {
    std::u16string out;
    while (*s) out.push_back(static_cast<char16_t>(*s++));
    return out;
}

// {6A1C2B3D-4E5F-4A6B-9C7D-8E9FA0B1C2D3}: served by com_module.
constexpr CLSID kServedClass = {0x6A1C2B3D, 0x4E5F, 0x4A6B, {0x9C, 0x7D, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3}};
// {0B1C2D3E-4F5A-4B6C-8D7E-9FA0B1C2D3E4}
constexpr IID kProbeInterface = {0x0B1C2D3E, 0x4F5A, 0x4B6C, {0x8D, 0x7E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}};
// {7B2D3C4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E}: registered with the module, not served by it.
constexpr CLSID kUnservedClass = {0x7B2D3C4E, 0x5F6A, 0x4B7C, {0x8D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
// {8C3E4D5F-6A7B-4C8D-9E0F-1A2B3C4D5E6F}: registered with a library that does not exist.
constexpr CLSID kMissingLibrary = {0x8C3E4D5F, 0x6A7B, 0x4C8D, {0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};
// {9D4F5E6A-7B8C-4D9E-8F0A-1B2C3D4E5F6A}: not registered.
constexpr CLSID kUnknownClass = {0x9D4F5E6A, 0x7B8C, 0x4D9E, {0x8F, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x6A}};

int Com() {
    // Seeded with a non-null value so the next check can see that a failed CoCreateInstance clears
    // the out pointer.
    void* object = reinterpret_cast<void*>(1);
    Check(CoCreateInstance(kServedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object) == CO_E_NOTINITIALIZED,
          "CoCreateInstance before CoInitialize");
    Check(object == nullptr, "no object without COM");
    Check(CoInitialize(nullptr) == S_OK, "CoInitialize");
    // A second initialisation in the same model succeeds with S_FALSE and counts as another
    // reference; asking for the multithreaded model is refused with RPC_E_CHANGED_MODE and adds
    // none.
    Check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_FALSE, "CoInitializeEx again");
    Check(CoInitializeEx(nullptr, COINIT_MULTITHREADED) == RPC_E_CHANGED_MODE, "the other model");
    // Balances the S_FALSE initialisation only, so the reference from CoInitialize keeps COM
    // initialised for the calls below.
    CoUninitialize();

    // Three refusals follow: an unregistered class, a LOCAL_SERVER-only request for a class
    // registered only as InprocServer32, and a class whose library path does not exist, each with
    // its own HRESULT.
    HRESULT hr = CoCreateInstance(kUnknownClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
    Check(hr == REGDB_E_CLASSNOTREG, "a class without a key", hr);
    hr = CoCreateInstance(kServedClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object);
    Check(hr == REGDB_E_CLASSNOTREG, "no in-process context", hr);
    hr = CoCreateInstance(kMissingLibrary, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
    Check(hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "a library that does not exist", hr);
    // A null out pointer is rejected with E_POINTER before any class lookup.
    Check(CoCreateInstance(kServedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr) == E_POINTER,
          "null out");

    Say("create");
    // CLSCTX_ALL includes the in-process context, so the registered library is loaded here and its
    // object is asked for kProbeInterface.
    hr = CoCreateInstance(kServedClass, nullptr, CLSCTX_ALL, kProbeInterface, &object);
    Check(hr == S_OK && object != nullptr, "create the served class", hr);
    // The pointer was returned for kProbeInterface, so treating it as IProbe relies on that
    // interface request.
    auto* probe = static_cast<IProbe*>(object);
    Check(probe != nullptr && probe->Answer() == 42, "the object answers");
    // The library is already loaded; this class is registered to it, but the library's own lookup
    // refuses it, and that CLASS_E_CLASSNOTAVAILABLE comes back unchanged.
    hr = CoCreateInstance(kUnservedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
    Check(hr == CLASS_E_CLASSNOTAVAILABLE, "the library's own answer", hr);
    Check(object == nullptr, "no object for a refused class");
    // CoCreateInstance makes an object and queries it for IClassFactory; the object lacks that
    // interface, so E_NOINTERFACE comes back with a null pointer and the made object is released.
    hr = CoCreateInstance(kServedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &object);
    Check(hr == E_NOINTERFACE && object == nullptr, "the factory's own answer", hr);

    Say("free while the object lives");
    // The probe object still holds a reference here, so the library must stay loaded; the test
    // expects no "unloaded" line between these markers.
    CoFreeUnusedLibraries();
    Say("release");
    // Dropping the last reference lets the library report that it can unload, so the next
    // CoFreeUnusedLibraries unloads it.
    if (probe != nullptr) probe->Release();
    Say("free");
    CoFreeUnusedLibraries();

    // Loaded again for the next object; the last CoUninitialize lets it go.
    Say("create again");
    // The library was unloaded above, so this create loads it anew.
    hr = CoCreateInstance(kServedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
    Check(hr == S_OK, "create again", hr);
    if (object != nullptr) static_cast<IUnknown*>(object)->Release();
    Say("uninitialize");
    // The last outstanding initialisation ends here, which unloads the library without another
    // CoFreeUnusedLibraries.
    CoUninitialize();

    // StringFromCLSID allocates with the COM task allocator, hence CoTaskMemFree below; it is
    // expected to succeed even after the last CoUninitialize.
    LPOLESTR text = nullptr;
    Check(StringFromCLSID(kServedClass, &text) == S_OK && text != nullptr, "StringFromCLSID");
    // Braces and uppercase hex digits, the same text under which the test registers the class.
    Check(text != nullptr && std::u16string(text) == u"{6A1C2B3D-4E5F-4A6B-9C7D-8E9FA0B1C2D3}", "the CLSID's text");
    CoTaskMemFree(text);
    Say("done");
    return g_failures;
}

// Keeps the other thread alive for 100 ms so its level can be set and read back before it exits.
unsigned Idle(void*) {
    Sleep(100);
    return 0;
}

int Priority(const char* device) {
    // The main thread starts at THREAD_PRIORITY_NORMAL.
    Check(GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_NORMAL, "a new thread is normal");
    // 3 is none of the defined levels (-2 to 2, plus -15 and 15), so it is refused with
    // ERROR_INVALID_PARAMETER.
    Check(!SetThreadPriority(GetCurrentThread(), 3), "level 3 is not offered");
    Check(GetLastError() == ERROR_INVALID_PARAMETER, "level 3's error", GetLastError());
    // This value is not a thread handle, so the refusal is ERROR_INVALID_HANDLE.
    Check(!SetThreadPriority(reinterpret_cast<HANDLE>(0x1234), 0), "not a thread");
    Check(GetLastError() == ERROR_INVALID_HANDLE, "not a thread's error", GetLastError());
    unsigned id = 0;
    // _beginthreadex returns the thread handle as an integer; it is waited on and closed below.
    auto other = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Idle, nullptr, 0, &id));
    Check(SetThreadPriority(other, THREAD_PRIORITY_IDLE) != FALSE, "set another thread's level");
    Check(GetThreadPriority(other) == THREAD_PRIORITY_IDLE, "read another thread's level", GetThreadPriority(other));
    // Changing another thread's level must leave the caller's untouched.
    Check(GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_NORMAL, "the caller's level stays");
    WaitForSingleObject(other, INFINITE);
    CloseHandle(other);

    // The device path comes from the command line and is opened for reading and writing without
    // sharing; OPEN_EXISTING requires that it already exists.
    HANDLE file = CreateFileW(Wide(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Check(file != INVALID_HANDLE_VALUE, "open the device");
    // The driver of the test records the kernel priority of each request's thread.
    const int levels[] = {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_LOWEST,
                          THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_IDLE};
    // Each level is set and read back, then one request goes to the device at that level, so
    // requests arrive in the order of the array.
    for (int level : levels) {
        Check(SetThreadPriority(GetCurrentThread(), level) != FALSE, "SetThreadPriority", level);
        Check(GetThreadPriority(GetCurrentThread()) == level, "GetThreadPriority", GetThreadPriority(GetCurrentThread()));
        // A zeroed 8-byte input with no output buffer; neither the result nor the byte count is
        // checked.
        std::uint8_t in[8] = {};
        DWORD got = 0;
        DeviceIoControl(file, 0x80002004u /* kAnswer */, in, sizeof in, nullptr, 0, &got, nullptr);
    }
    CloseHandle(file);
    Say("done");
    return g_failures;
}

int Time() {
    LARGE_INTEGER frequency{}, before{}, after{};
    // The frequency must be positive because the counter difference below is compared with a
    // quarter of it, the counts in 250 ms.
    Check(QueryPerformanceFrequency(&frequency) != FALSE && frequency.QuadPart > 0, "frequency");
    QueryPerformanceCounter(&before);
    const DWORD t0 = timeGetTime();
    Sleep(250);
    QueryPerformanceCounter(&after);
    const DWORD t1 = timeGetTime();
    // Exact equality holds only if the clock advances just by the sleep: at 10,000,000 counts per
    // second the difference must be exactly 2,500,000.
    Check(after.QuadPart - before.QuadPart == frequency.QuadPart / 4, "the counter moves with the clock",
          after.QuadPart - before.QuadPart);
    // DWORD subtraction stays correct even if timeGetTime wraps between the two readings.
    Check(t1 - t0 == 250, "timeGetTime moves with the clock", t1 - t0);
    Check(timeBeginPeriod(0) == TIMERR_NOCANDO, "period 0");
    Check(timeEndPeriod(1) == TIMERR_NOCANDO, "an end without its begin");
    // Begins are counted per period: two of 1 and one of 5; the end of 5 succeeds, a second end of
    // 5 is refused, and one end of 1 leaves one request of 1 outstanding, which the test reads as
    // {1: 1}.
    Check(timeBeginPeriod(1) == TIMERR_NOERROR, "begin 1");
    Check(timeBeginPeriod(1) == TIMERR_NOERROR, "begin 1 again");
    Check(timeBeginPeriod(5) == TIMERR_NOERROR, "begin 5");
    Check(timeEndPeriod(5) == TIMERR_NOERROR, "end 5");
    Check(timeEndPeriod(5) == TIMERR_NOCANDO, "end 5 again");
    Check(timeEndPeriod(1) == TIMERR_NOERROR, "end 1 once");
    // One request of period 1 stays for the test to see.
    Say("done");
    return g_failures;
}

// Reads the counter `reads` times in a row, then after sleeps of 1, 7 and
// 250 ms prints each reading with the machine's tick count beside it.
int Counter(long reads) {
    // last stays zero when reads is 1 or less, which the check after the loop allows by testing
    // reads < 2 first.
    LARGE_INTEGER first{}, last{};
    QueryPerformanceCounter(&first);
    // Starts at 1 because the first reading is taken before the loop; 1000 reads give 999 more
    // readings, each paired with a frequency query.
    for (long i = 1; i < reads; ++i) {
        QueryPerformanceCounter(&last);
        LARGE_INTEGER frequency{};
        QueryPerformanceFrequency(&frequency);
        // 10,000,000 counts per second is one count per 100 ns.
        Check(frequency.QuadPart == 10'000'000, "the frequency is the kernel's", frequency.QuadPart);
    }
    // Every reading must equal the first: the clock does not move while the program only reads it.
    Check(reads < 2 || last.QuadPart == first.QuadPart, "the clock stays while the program runs",
          last.QuadPart - first.QuadPart);
    std::printf("%lld %llu\n", static_cast<long long>(first.QuadPart),
                static_cast<unsigned long long>(GetTickCount64()));
    // One line after each sleep, so four lines in all; consecutive counts differ by exactly the
    // sleep, e.g. 7 ms is 70,000 counts at 10,000,000 per second.
    for (DWORD ms : {1u, 7u, 250u}) {
        Sleep(ms);
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        std::printf("%lld %llu\n", static_cast<long long>(now.QuadPart),
                    static_cast<unsigned long long>(GetTickCount64()));
    }
    std::fflush(stdout);
    return g_failures;
}

// Reads timeGetTime, GetTickCount and GetTickCount64 `reads` times in a
// row, then after sleeps of 1, 7 and 250 ms prints the three beside the
// performance counter.
int Ticks(long reads) {
    // timeGetTime and GetTickCount are compared with GetTickCount64 truncated to 32 bits, since
    // they wrap at 2^32 ms.
    const ULONGLONG first = GetTickCount64();
    for (long i = 1; i < reads; ++i) {
        Check(timeGetTime() == static_cast<DWORD>(first), "timeGetTime stays while the program runs");
        Check(GetTickCount() == static_cast<DWORD>(first), "GetTickCount stays while the program runs");
        Check(GetTickCount64() == first, "GetTickCount64 stays while the program runs");
    }
    // Sleep(0) gives a line at the starting time, so four lines come out, matching the four
    // Counter prints.
    for (DWORD ms : {0u, 1u, 7u, 250u}) {
        Sleep(ms);
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        std::printf("%lld %lu %lu %llu\n", static_cast<long long>(now.QuadPart),
                    static_cast<unsigned long>(timeGetTime()), static_cast<unsigned long>(GetTickCount()),
                    static_cast<unsigned long long>(GetTickCount64()));
    }
    std::fflush(stdout);
    return g_failures;
}

// Manual-reset event set by Second on the automatic resume; Power blocks on it before
// unregistering.
HANDLE g_resumed = nullptr;
// The first registration's handle, shared so Second can unregister it from inside a callback;
// cleared once unregistered.
HPOWERNOTIFY g_first = nullptr;

// Prints the event type and its context string, adding "setting" only when the setting argument is
// not null.
ULONG First(PVOID context, ULONG type, PVOID setting) {
    std::printf("first %lu %s%s\n", static_cast<unsigned long>(type), static_cast<const char*>(context),
                setting == nullptr ? "" : " setting");
    std::fflush(stdout);
    return 0;
}

ULONG Second(PVOID context, ULONG type, PVOID) {
    std::printf("second %lu %s\n", static_cast<unsigned long>(type), static_cast<const char*>(context));
    std::fflush(stdout);
    if (type == PBT_APMSUSPEND) Sleep(200);  // the machine waits for the callbacks
    // Once the first registration is gone, the automatic resume that follows reaches only this
    // callback, so only "second 18 b" is printed for it.
    if (type == PBT_APMRESUMESUSPEND) {
        Check(PowerUnregisterSuspendResumeNotification(g_first) == ERROR_SUCCESS, "unregister from a callback");
        g_first = nullptr;
    }
    // Releases Power's wait, after which Power unregisters this registration.
    if (type == PBT_APMRESUMEAUTOMATIC) SetEvent(g_resumed);
    return 0;
}

int Power() {
    // AoAc is printed so the test can see the capability it configured: 1 after
    // SetPowerCapabilities(true), 0 by default.
    SYSTEM_POWER_CAPABILITIES caps{};
    Check(CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &caps, sizeof caps) == STATUS_SUCCESS,
          "power capabilities");
    std::printf("aoac %d\n", caps.AoAc);
    // A buffer one byte short of the record is refused with STATUS_BUFFER_TOO_SMALL.
    Check(CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &caps, sizeof caps - 1) ==
              STATUS_BUFFER_TOO_SMALL,
          "a record too small");
    // Only SystemPowerCapabilities is expected to work; another information level is refused with
    // STATUS_INVALID_PARAMETER.
    Check(CallNtPowerInformation(SystemPowerPolicyAc, nullptr, 0, &caps, sizeof caps) == STATUS_INVALID_PARAMETER,
          "another level");
    HPOWERNOTIFY second = nullptr;
    // DEVICE_NOTIFY_CALLBACK with null parameters is refused, and no registration is made.
    Check(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, nullptr, &second) == ERROR_INVALID_PARAMETER,
          "no parameters");
    g_resumed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The context strings are static, so the pointers held by the registrations outlive any single
    // callback.
    static char a[] = "a", b[] = "b";
    // Each record pairs a callback with its context; First is registered before Second, and each
    // event reaches them in that order.
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS first{First, a};
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS other{Second, b};
    Check(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &first, &g_first) == ERROR_SUCCESS,
          "register the first");
    Check(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &other, &second) == ERROR_SUCCESS,
          "register the second");
    // After this marker both registrations exist and the thread blocks until Second sees the
    // automatic resume.
    Say("registered");
    WaitForSingleObject(g_resumed, INFINITE);
    Check(PowerUnregisterSuspendResumeNotification(second) == ERROR_SUCCESS, "unregister the second");
    // A second unregister of the same handle is refused with ERROR_INVALID_HANDLE.
    Check(PowerUnregisterSuspendResumeNotification(second) == ERROR_INVALID_HANDLE, "unregister twice");
    Say("done");
    Sleep(1000);  // the test's events meanwhile reach no callback
    return g_failures;
}

int Create(const char* folder) {
    // The path is quoted in the command line so spaces in it do not split it into arguments.
    WCHAR self[MAX_PATH];
    Check(GetModuleFileNameW(nullptr, self, MAX_PATH) != 0, "own path");
    std::u16string line;
    line.push_back(u'"');
    line.append(self);
    // The child runs the exit scenario: argv[2] is "two words", argv[3] is "7", and it exits with
    // 7.
    line.append(u"\" exit \"two words\" 7");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::u16string where = Wide(folder);
    // With no application name the program is taken from the first token of the command line;
    // CreateProcessW may write into that buffer, so it gets line.data() of a mutable string, with
    // handles not inherited.
    Check(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, where.c_str(),
                         &startup, &info) != FALSE,
          "start a program", GetLastError());
    Check(info.dwProcessId != 0 && info.hProcess != nullptr && info.hThread != nullptr, "its identity");
    // Waits up to 60 s for the child to end; its thread handle must then already be signalled,
    // checked with a zero time-out.
    Check(WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0, "its process handle is set when it ends");
    Check(WaitForSingleObject(info.hThread, 0) == WAIT_OBJECT_0, "so is its thread handle");
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    // A mutable copy again because the command line must be writable; its first token names an
    // executable that does not exist.
    std::u16string missing = u"C:\\nowhere\\missing.exe /x";
    Check(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                         &startup, &info) == FALSE,
          "a program that does not exist");
    Check(GetLastError() == ERROR_FILE_NOT_FOUND, "its error", GetLastError());
    Say("done");
    return g_failures;
}

// The event SetLater signals; assigned before the thread starts.
HANDLE g_later = nullptr;

// Signals after 50 ms so WaitAny's infinite wait ends on it.
unsigned SetLater(void*) {
    Sleep(50);
    SetEvent(g_later);
    return 0;
}

int WaitAny() {
    // One manual-reset and two auto-reset events; an auto-reset event is consumed only by the wait
    // that reports it.
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE all[] = {manual, first, second};
    // Set in reverse order, yet the wait reports index 1 (first), the lowest signalled index.
    SetEvent(second);
    SetEvent(first);
    Check(WaitForMultipleObjects(3, all, FALSE, 0) == WAIT_OBJECT_0 + 1, "the lowest index signalled");
    Check(WaitForMultipleObjects(3, all, FALSE, 0) == WAIT_OBJECT_0 + 2, "the other one was not consumed");
    ULONGLONG before = GetTickCount64();
    // Nothing is signalled now, so the wait times out after exactly 100 ms of machine time.
    Check(WaitForMultipleObjects(3, all, FALSE, 100) == WAIT_TIMEOUT, "both consumed: a time-out");
    Check(GetTickCount64() - before == 100, "after its time", static_cast<long long>(GetTickCount64() - before));
    g_later = second;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, SetLater, nullptr, 0, nullptr));
    before = GetTickCount64();
    Check(WaitForMultipleObjects(3, all, FALSE, INFINITE) == WAIT_OBJECT_0 + 2, "signalled while waiting");
    Check(GetTickCount64() - before == 50, "when it was signalled", static_cast<long long>(GetTickCount64() - before));
    // first is unsignalled, so this wait ends when the thread's handle is signalled on its exit,
    // index 1.
    const HANDLE ends[] = {first, thread};
    Check(WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0 + 1, "a thread's end");
    SetEvent(manual);
    // A manual-reset event stays signalled after the wait that reports it, and index 0 wins over
    // the others.
    Check(WaitForMultipleObjects(3, all, FALSE, 0) == WAIT_OBJECT_0, "a manual event");
    Check(WaitForMultipleObjects(3, all, FALSE, 0) == WAIT_OBJECT_0, "stays signalled");
    // Waiting for all handles and a count of zero are both refused with WAIT_FAILED and
    // ERROR_INVALID_PARAMETER.
    Check(WaitForMultipleObjects(3, all, TRUE, 0) == WAIT_FAILED && GetLastError() == ERROR_INVALID_PARAMETER,
          "waiting for all is not offered");
    Check(WaitForMultipleObjects(0, all, FALSE, 0) == WAIT_FAILED && GetLastError() == ERROR_INVALID_PARAMETER,
          "no handles");
    const HANDLE bad[] = {first, reinterpret_cast<HANDLE>(0x4321)};
    // A value that is no handle anywhere in the array makes the whole wait fail with
    // ERROR_INVALID_HANDLE.
    Check(WaitForMultipleObjects(2, bad, FALSE, 0) == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE,
          "a handle that is none");
    CloseHandle(thread);
    Say("done");
    return g_failures;
}

}  // namespace

// Dispatches on argv[1]; scenarios needing a second argument run only when it is given, and an
// unknown or incomplete request exits with 100.
int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string what = argv[1];
    if (what == "com") return Com();
    if (what == "priority" && argc > 2) return Priority(argv[2]);
    if (what == "time") return Time();
    // atol gives 0 for non-numeric text, which Counter treats like a single reading.
    if (what == "counter" && argc > 2) return Counter(std::atol(argv[2]));
    if (what == "ticks" && argc > 2) return Ticks(std::atol(argv[2]));
    if (what == "waitany") return WaitAny();
    if (what == "image") {
        WCHAR self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::u16string path(self, n);
        std::string name;
        // The returned length excludes the terminating null, so path holds just the path; without
        // a backslash rfind gives npos, npos + 1 wraps to 0 and the whole path is printed.
        for (char16_t c : path.substr(path.rfind(u'\\') + 1)) name.push_back(static_cast<char>(c));
        std::printf("%s\n", name.c_str());
        return 0;
    }
    if (what == "power") return Power();
    if (what == "create" && argc > 2) return Create(argv[2]);
    // Prints each argument in brackets so the parent's quoting can be checked, then exits with
    // argv[3] as a number, or 0 without one.
    if (what == "exit") {
        std::printf("args:");
        for (int i = 2; i < argc; ++i) std::printf(" [%s]", argv[i]);
        std::printf("\n");
        std::fflush(stdout);
        return argc > 3 ? std::atoi(argv[3]) : 0;
    }
    return 100;
}
