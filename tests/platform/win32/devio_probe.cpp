// A program run as a real process on the simulated machine by the device I/O
// tests: argv[1] names a scenario, argv[2] the device path (or the interface
// class GUID for nembra's scenarios). It prints what it
// saw to stdout ("FAIL: ..." for a broken expectation) and exits with the
// number of failures.
#include <ks.h>
#include <process.h>
#include <setupapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The test driver's codes (device_io_test.cpp).
constexpr DWORD kAnswer = 0x80002004;  // buffered; in: status, fill byte
// Each code below must be the value the test driver dispatches on, since the driver matches the
// whole code; a request under any other code is recorded there and answered with a failure.
constexpr DWORD kHold = 0x80002008;    // buffered; held until the test or a cancel ends it
constexpr DWORD kDirect = 0x8000200E;  // out direct; in: status, fill byte
constexpr DWORD kNever = 0x80002010;   // never reaches the driver
constexpr DWORD kNeither = 0x80002017; // neither; in: status, fill byte; fills the first half of the output
constexpr DWORD kHoldDirect = 0x8000201A;  // out direct; held until the test ends it

// The number of broken expectations so far; every scenario returns it, and main passes it on as
// the exit code, which the tests require to be 0.
int g_failures = 0;

// Prints a FAIL line with the observed value and counts it, but never stops the scenario, so the
// later output is still written and compared.
void Check(bool ok, const char* what, long long got = 0) {
    if (!ok) {
        std::printf("FAIL: %s (got %lld)\n", what, got);
        ++g_failures;
    }
}

// Widens each byte to one UTF-16 unit as it is, so the paths and GUID texts from the command line
// pass through unchanged.
std::u16string Wide(const char* s) {
    std::u16string out;
    while (*s) out.push_back(static_cast<char16_t>(*s++));
    return out;
}

// A failed open is counted but still returns INVALID_HANDLE_VALUE, and the caller goes on with it.
HANDLE Open(const char* path, bool overlapped) {
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    Check(h != INVALID_HANDLE_VALUE, "CreateFileW opens the device", GetLastError());
    return h;
}

// Sent with a length of 5: the driver reads the status from bytes 0 to 3 and the fill byte from
// byte 4, so the padding after fill never reaches it.
struct Answer {
    std::uint32_t status;
    std::uint8_t fill;
};

// Checks, in order: the issue resets an event that starts signalled (997, then a zero-timeout wait
// giving 258), the still-pending result (996), and that the completion wrote the OVERLAPPED and
// the buffer before it set the event.
int Pending(const char* path) {
    HANDLE h = Open(path, true);
    HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // signalled: the issue must reset it
    OVERLAPPED ov{};
    ov.hEvent = ev;
    unsigned char out[32] = {};
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, kHold, nullptr, 0, out, 24, &n, &ov);
    Check(!ok, "a held request does not succeed at once");
    std::printf("issued %u ", static_cast<unsigned>(GetLastError()));
    std::printf("reset %u ", static_cast<unsigned>(WaitForSingleObject(ev, 0)));
    // Starts at 77 so the printed count shows whether GetOverlappedResult wrote it while the
    // request was still pending; the test expects 0.
    DWORD got = 77;
    ok = GetOverlappedResult(h, &ov, &got, FALSE);
    std::printf("incomplete %u %u\n", static_cast<unsigned>(ok ? 0 : GetLastError()), static_cast<unsigned>(got));
    // Flushes the first line into the stdout file before the program blocks on the event.
    std::fflush(stdout);
    Check(WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0, "the event is set at the end");
    // Read straight from memory, before any further call: all there already.
    const auto status = static_cast<unsigned>(ov.Internal);
    const auto bytes = static_cast<unsigned>(ov.InternalHigh);
    const unsigned first = out[0], second = out[23];
    got = 0;
    ok = GetOverlappedResult(h, &ov, &got, FALSE);
    Check(ok == TRUE, "GetOverlappedResult after the end", GetLastError());
    std::printf("ended %x %u %u %02x%02x\n", status, bytes, static_cast<unsigned>(got), first, second);
    CloseHandle(ev);
    CloseHandle(h);
    return g_failures;
}

// Frees the output buffer of a held direct request, whose pages the I/O
// manager holds locked for the driver: the block is never handed out again,
// so the driver's late write lands in it and not in the next allocation.
int FreeLocked(const char* path) {
    // The manual-reset event starts clear, so it is set only when the held direct request ends.
    HANDLE h = Open(path, true);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    auto* out = static_cast<unsigned char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT, PAGE_READWRITE));
    DWORD n = 0;
    Check(!DeviceIoControl(h, kHoldDirect, nullptr, 0, out, 8192, &n, &ov) && GetLastError() == ERROR_IO_PENDING,
          "held", GetLastError());
    Check(VirtualFree(out, 0, MEM_RELEASE) != FALSE, "VirtualFree of a locked block succeeds");
    auto* next = static_cast<unsigned char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT, PAGE_READWRITE));
    // Flushed at once because the test polls the stdout file until this line appears and only then
    // asks the machine for its count of locked frees.
    std::printf("freed; next block distinct %d\n", next != out ? 1 : 0);
    std::fflush(stdout);
    Check(WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0, "the request ends");
    // VirtualAlloc hands out zeroed memory, so any nonzero byte in the new block would be the
    // driver's 0x5A fill; the test expects 0.
    int written = 0;
    for (int i = 0; i < 8192; ++i) written += next[i] != 0;
    std::printf("ended %x; next block written %d\n", static_cast<unsigned>(ov.Internal), written);
    VirtualFree(next, 0, MEM_RELEASE);
    CloseHandle(ev);
    CloseHandle(h);
    return g_failures;
}

// A handle without FILE_FLAG_OVERLAPPED: the call returns when the driver
// ends the held request.
int SyncHold(const char* path) {
    HANDLE h = Open(path, false);
    unsigned char out[32] = {};
    DWORD n = 0;
    // Machine time: the test waits 250 ms before ending the request, so the elapsed count printed
    // after "after " must be at least 250; the test parses it from character 19.
    const ULONGLONG start = GetTickCount64();
    BOOL ok = DeviceIoControl(h, kHold, nullptr, 0, out, 24, &n, nullptr);
    std::printf("sync %d %u %02x after %llu\n", ok, static_cast<unsigned>(n), out[0],
                static_cast<unsigned long long>(GetTickCount64() - start));
    CloseHandle(h);
    return g_failures;
}

// The overlapped handle shared with OtherThreadCancels, which takes no argument.
HANDLE g_file = nullptr;

// Runs on a thread that issued no request on the handle, so its CancelIo must succeed yet leave
// the held request pending.
unsigned OtherThreadCancels(void*) {
    Check(CancelIo(g_file) == TRUE, "CancelIo of another thread succeeds", GetLastError());
    return 0;
}

int Cancel(const char* path) {
    g_file = Open(path, true);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    unsigned char out[8];
    DWORD n = 0;
    Check(!DeviceIoControl(g_file, kHold, nullptr, 0, out, sizeof out, &n, &ov) && GetLastError() == ERROR_IO_PENDING,
          "held request pends", GetLastError());
    auto t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, OtherThreadCancels, nullptr, 0, nullptr));
    // The other thread has finished its CancelIo before the request's state is read.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    Sleep(10);  // the machine runs on; a cancelled request would end meanwhile
    DWORD got = 0;
    BOOL ok = GetOverlappedResult(g_file, &ov, &got, FALSE);
    std::printf("other thread: still %u\n", static_cast<unsigned>(ok ? 0 : GetLastError()));
    Check(CancelIo(g_file) == TRUE, "CancelIo", GetLastError());
    // Preset to 99; after the cancel the waiting GetOverlappedResult must report 995 with the
    // count set to 0, and the driver's cancel routine must have run once.
    got = 99;
    ok = GetOverlappedResult(g_file, &ov, &got, TRUE);
    std::printf("cancelled %u %u\n", static_cast<unsigned>(ok ? 0 : GetLastError()), static_cast<unsigned>(got));
    CloseHandle(ev);
    CloseHandle(g_file);
    return g_failures;
}

// A synchronous handle, so each request's status reaches the program through the return value and
// GetLastError of DeviceIoControl.
int Errors(const char* path) {
    HANDLE h = Open(path, false);
    const std::uint32_t statuses[] = {0x00000000, 0xEE000049, 0xE000000D, 0xC0000120, 0xC0000034, 0xC0000056,
                                      0xC000000D, 0x80000005, 0xC0000005, 0xC000009A, 0xC0000010, 0xC0000272,
                                      0xC0000184, 0xC0FF0001};
    for (std::uint32_t status : statuses) {
        // The driver ends the request with this status and fills the whole output with 0xAA.
        Answer in{status, 0xAA};
        unsigned char out[8];
        // Presetting the output to 0x5A and n to 12345 shows whether the result copied data back
        // and wrote the count: for 80000005 the test expects "234 n=written aa", for the errors
        // "n=untouched 5a".
        std::memset(out, 0x5A, sizeof out);
        DWORD n = 12345;
        BOOL ok = DeviceIoControl(h, kAnswer, &in, 5, out, sizeof out, &n, nullptr);
        // Values below 0x10000 are printed in decimal as Win32 codes; larger ones are printed in
        // hex as the status itself.
        if (ok)
            std::printf("%08x -> ok %u %02x\n", status, static_cast<unsigned>(n), out[7]);
        else if (GetLastError() < 0x10000)
            std::printf("%08x -> %u n=%s %02x\n", status, static_cast<unsigned>(GetLastError()),
                        n == 12345 ? "untouched" : "written", out[7]);
        else  // a driver's own code
            std::printf("%08x -> 0x%08x n=%s %02x\n", status, static_cast<unsigned>(GetLastError()),
                        n == 12345 ? "untouched" : "written", out[7]);
    }
    CloseHandle(h);
    return g_failures;
}

// Both refused calls use kNever, and the test checks the driver saw only the later kAnswer, so the
// 998 must come before any request is built.
int NullBuffers(const char* path) {
    HANDLE h = Open(path, false);
    Answer in{0, 0x11};
    unsigned char out[8];
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, kNever, nullptr, 8, out, sizeof out, &n, nullptr);
    std::printf("in %u\n", static_cast<unsigned>(ok ? 0 : GetLastError()));
    ok = DeviceIoControl(h, kNever, &in, 5, nullptr, 8, &n, nullptr);
    std::printf("out %u\n", static_cast<unsigned>(ok ? 0 : GetLastError()));
    ok = DeviceIoControl(h, kAnswer, &in, 5, out, 4, &n, nullptr);
    Check(ok == TRUE && n == 4, "the next request goes through", GetLastError());
    // The last error after the successful third call; the test expects 0, not the 998 left by the
    // refused calls.
    std::printf("after %u\n", static_cast<unsigned>(GetLastError()));
    CloseHandle(h);
    return g_failures;
}

// Memory from VirtualAlloc is the case the test expects the driver's MDL to describe at the
// program's own address, with no copy.
int Shared(const char* path) {
    HANDLE h = Open(path, false);
    auto* buffer = static_cast<unsigned char*>(VirtualAlloc(nullptr, 5000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    Check(buffer != nullptr, "VirtualAlloc", GetLastError());
    if (buffer == nullptr) return g_failures;
    // The test parses this hex address and compares it with the MDL address of the first direct
    // request, then checks with mincore that the page is unmapped once the program ends.
    std::printf("arena %llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(buffer)));
    Answer in{0, 0xB7};
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, kDirect, &in, 5, buffer, 5000, &n, nullptr);
    bool all = ok && n == 5000;
    for (int i = 0; i < 5000; ++i) all = all && buffer[i] == 0xB7;
    std::printf("shared %s\n", all ? "ok" : "wrong");
    unsigned char stack[64];
    std::memset(stack, 0x11, sizeof stack);
    // The stack buffer is bounced; the test expects "stack 87 c3c3": the failing status still
    // brings the driver's 0xC3 fill back over the 0x11 preset.
    Answer fail{0xC000000D, 0xC3};
    ok = DeviceIoControl(h, kDirect, &fail, 5, stack, sizeof stack, &n, nullptr);
    std::printf("stack %u %02x%02x\n", static_cast<unsigned>(ok ? 0 : GetLastError()), stack[0], stack[63]);
    Check(VirtualFree(buffer, 0, MEM_RELEASE) == TRUE, "VirtualFree", GetLastError());
    // Releasing the same block twice must fail with 487 the second time.
    Check(VirtualFree(buffer, 0, MEM_RELEASE) == FALSE && GetLastError() == ERROR_INVALID_ADDRESS,
          "a second VirtualFree fails with 487", GetLastError());
    CloseHandle(h);
    return g_failures;
}

int Hold(const char* path) {
    HANDLE h = Open(path, true);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    unsigned char out[8];
    DWORD n = 0;
    // The request stays pending while the program sleeps; the test then kills the process and
    // expects the request cancelled, cleanup before close, and no file left open.
    Check(!DeviceIoControl(h, kHold, nullptr, 0, out, sizeof out, &n, &ov) && GetLastError() == ERROR_IO_PENDING,
          "held request pends", GetLastError());
    // Flushes any output before the program blocks in its endless sleep.
    std::fflush(stdout);
    Sleep(INFINITE);  // until the test kills the program
    return g_failures;
}


// nembra's interface version request and its answer.
constexpr DWORD kGetInterfaceVersion = 0x80882004;
// Six DWORDs, filled by the driver; only major and minor are printed.
struct InterfaceVersion {
    DWORD major, minor, driverMajor, driverMinor, reserved[2];
};
static_assert(sizeof(InterfaceVersion) == 24, "the version record is 24 bytes");

// Characters of 0x80 and above are printed as '?', so the output stays ASCII.
std::string Narrow(const WCHAR* text) {
    std::string out;
    for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}

// As the API library sends its requests: overlapped, waiting for the end.
DWORD Request(HANDLE h, HANDLE ev, DWORD code, void* out, DWORD outBytes, DWORD* n) {
    // A new OVERLAPPED on each call, sharing the caller's event; a request that does not pend
    // returns its error at once, a pending one is waited for through GetOverlappedResult.
    OVERLAPPED ov{};
    ov.hEvent = ev;
    *n = 0;
    if (DeviceIoControl(h, code, nullptr, 0, out, outBytes, n, &ov)) return 0;
    if (GetLastError() != ERROR_IO_PENDING) return GetLastError();
    return GetOverlappedResult(h, &ov, n, TRUE) ? 0 : GetLastError();
}

// One line per request: major.minor and the byte count on success, a Win32 code in decimal, or a
// larger code in hex as the driver gave it.
void Handshake(HANDLE h, HANDLE ev, const char* label, int index) {
    InterfaceVersion v{};
    DWORD n = 0;
    DWORD error = Request(h, ev, kGetInterfaceVersion, &v, sizeof v, &n);
    if (error == 0)
        std::printf("%s %d: %u.%u %u\n", label, index, static_cast<unsigned>(v.major), static_cast<unsigned>(v.minor),
                    static_cast<unsigned>(n));
    else if (error < 0x10000)
        std::printf("%s %d: error %u\n", label, index, static_cast<unsigned>(error));
    else  // the driver's own code
        std::printf("%s %d: error 0x%08x\n", label, index, static_cast<unsigned>(error));
}

// Builds a device interface snapshot of the class and returns each interface's path, checking on
// the way the refusals of each SetupAPI call for bad sizes and states; report adds its lines to
// the output.
std::vector<std::u16string> Snapshot(const GUID& cls, bool report) {
    std::vector<std::u16string> paths;
    // A snapshot without DIGCF_DEVICEINTERFACE must be refused with ERROR_INVALID_FLAGS.
    Check(SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT) == INVALID_HANDLE_VALUE &&
              GetLastError() == ERROR_INVALID_FLAGS,
          "only device interface snapshots are offered", GetLastError());
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    Check(set != INVALID_HANDLE_VALUE, "SetupDiGetClassDevsW", GetLastError());
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA d{};
    // A wrong cbSize; with report the resulting error is printed as "cbsize", and the right size
    // is restored before the loop.
    d.cbSize = 5;
    if (report) {
        BOOL ok = SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &d);
        std::printf("cbsize %u\n", static_cast<unsigned>(ok ? 0 : GetLastError()));
    }
    d.cbSize = sizeof d;
    DWORD i = 0;
    for (; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &d); ++i) {
        DWORD required = 0;
        BOOL ok = SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &required, nullptr);
        Check(!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER, "the size query gives 122", GetLastError());
        // Rounds up to whole DWORDs so the detail record is aligned; for example required 127
        // gives 32 DWORDs.
        std::vector<DWORD> storage((required + 3) / 4);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        detail->cbSize = 6;
        ok = SetupDiGetDeviceInterfaceDetailW(set, &d, detail, required, nullptr, nullptr);
        Check(!ok && GetLastError() == ERROR_INVALID_USER_BUFFER, "detail cbSize 6 gives 1784", GetLastError());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        ok = SetupDiGetDeviceInterfaceDetailW(set, &d, detail, required - 1, nullptr, nullptr);
        Check(!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER, "one byte short gives 122", GetLastError());
        ok = SetupDiGetDeviceInterfaceDetailW(set, &d, detail, required, nullptr, nullptr);
        Check(ok == TRUE, "the detail", GetLastError());
        const std::u16string path = detail->DevicePath;
        // The detail holds a 4-byte cbSize followed by the UTF-16 path with its NUL: a
        // 60-character path needs 4 + 2 x 61 = 126 bytes.
        Check(required == 4 + 2 * (path.size() + 1), "required = 4 + 2 x (length + 1)", required);
        paths.push_back(path);

        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        Check(SetupDiEnumDeviceInfo(set, i, &dev) == TRUE, "SetupDiEnumDeviceInfo", GetLastError());
        WCHAR id[512];
        DWORD need = 0;
        // A 3-character buffer is too short for any instance id; the call must fail with 122 and
        // give the needed count in need.
        ok = SetupDiGetDeviceInstanceIdW(set, &dev, id, 3, &need);
        Check(!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER, "a short instance id buffer gives 122", GetLastError());
        Check(SetupDiGetDeviceInstanceIdW(set, &dev, id, need, nullptr) == TRUE, "instance id in `need` characters",
              GetLastError());
        Check(need == std::u16string(id).size() + 1, "the needed size counts the NUL", need);
        DEVPROPTYPE type = 0;
        GUID container{};
        DWORD size = 0;
        Check(SetupDiGetDevicePropertyW(set, &dev, &DEVPKEY_Device_ContainerId, &type,
                                        reinterpret_cast<PBYTE>(&container), sizeof container, &size, 0) == TRUE,
              "container id", GetLastError());
        Check(type == DEVPROP_TYPE_GUID && size == 16, "a GUID of 16 bytes", type);
        // The location the hub gave: its port, kept across a re-enumeration there.
        WCHAR location[64] = {};
        ok = SetupDiGetDevicePropertyW(set, &dev, &DEVPKEY_Device_LocationInfo, &type, reinterpret_cast<PBYTE>(location),
                                       4, &size, 0);
        Check(!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER, "a short location buffer gives 122", GetLastError());
        Check(SetupDiGetDevicePropertyW(set, &dev, &DEVPKEY_Device_LocationInfo, &type, reinterpret_cast<PBYTE>(location),
                                        sizeof location, &size, 0) == TRUE,
              "location", GetLastError());
        const std::u16string where = location;
        Check(type == DEVPROP_TYPE_STRING && size == 2 * (where.size() + 1), "a string with its NUL", size);
        // The location is 20 characters: "Port_#000" at 0 to 8, one port character at 9, and
        // ".Hub_#0001" from 10.
        Check(where.size() == 20 && where.rfind(u"Port_#000", 0) == 0 && where.substr(10) == u".Hub_#0001",
              "the hub's port", static_cast<unsigned>(where.size()));
        WCHAR text[39];
        StringFromGUID2(container, text, 39);
        if (report)
            std::printf("device %u: %s %s %s\n", static_cast<unsigned>(i), Narrow(id).c_str(), Narrow(text).c_str(),
                        Narrow(path.c_str()).c_str());
    }
    // The error that ended the enumeration loop.
    if (report) std::printf("end %u\n", static_cast<unsigned>(GetLastError()));
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    // i is the count of interfaces enumerated, so the device at that index must be past the end.
    Check(!SetupDiEnumDeviceInfo(set, i, &dev) && GetLastError() == ERROR_NO_MORE_ITEMS, "device past the end: 259");
    Check(SetupDiDestroyDeviceInfoList(set) == TRUE, "SetupDiDestroyDeviceInfoList");
    // A second destroy of the same set must fail with ERROR_INVALID_HANDLE.
    Check(!SetupDiDestroyDeviceInfoList(set) && GetLastError() == ERROR_INVALID_HANDLE, "destroyed twice: 6");
    return paths;
}

// Enumerates nembra's interfaces, opens each and passes the handshake; then
// waits while the test unplugs the second device, and tries again.
int Nembra(const char* guidText) {
    GUID cls{};
    Check(CLSIDFromString(Wide(guidText).c_str(), &cls) == S_OK, "the class GUID");
    std::vector<std::u16string> paths = Snapshot(cls, true);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> handles;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        HANDLE h = CreateFileW(paths[i].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        Check(h != INVALID_HANDLE_VALUE, "CreateFileW of an enumerated path", GetLastError());
        handles.push_back(h);
        // Two handshakes per handle show that a second request on the same open file is also
        // answered.
        Handshake(h, ev, "handshake", static_cast<int>(i));
        Handshake(h, ev, "again", static_cast<int>(i));
    }
    std::fflush(stdout);
    // During this sleep the test unplugs the second device; the next lines show what the handles
    // already open and fresh opens of the same paths get.
    Sleep(2000);  // the test unplugs the second device
    for (std::size_t i = 0; i < handles.size(); ++i) Handshake(handles[i], ev, "after", static_cast<int>(i));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        HANDLE h = CreateFileW(paths[i].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        std::printf("reopen %u: %u\n", static_cast<unsigned>(i),
                    static_cast<unsigned>(h == INVALID_HANDLE_VALUE ? GetLastError() : 0));
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    std::printf("devices now %u\n", static_cast<unsigned>(Snapshot(cls, false).size()));
    for (HANDLE h : handles) CloseHandle(h);
    CloseHandle(ev);
    return g_failures;
}

// Opens the first interface of the class, passes the handshake and sleeps
// until the test kills it.
int NembraSleep(const char* guidText) {
    GUID cls{};
    Check(CLSIDFromString(Wide(guidText).c_str(), &cls) == S_OK, "the class GUID");
    std::vector<std::u16string> paths = Snapshot(cls, false);
    // With no interface present the scenario counts one failure and returns it without opening
    // anything.
    if (paths.empty()) return ++g_failures;
    HANDLE h = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Handshake(h, ev, "handshake", 0);
    std::fflush(stdout);
    Sleep(INFINITE);
    return g_failures;
}

// --- windows, messages and device change ---

std::string g_log;

// Logs the creation and closing messages into g_log, which Windows prints after CreateWindowExW
// and after the loop ends.
LRESULT ProbeProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
        // User data is still 0 during WM_NCCREATE; the test expects "nccreate ".
        g_log += GetWindowLongPtrW(h, GWLP_USERDATA) == 0 ? "nccreate " : "nccreate(data) ";
        break;
    case WM_CREATE:
        g_log += "create";
        break;
    // Falls through to DefWindowProcW, which destroys the window, so WM_DESTROY follows.
    case WM_CLOSE:
        g_log += "close ";
        break;
    case WM_DESTROY:
        g_log += "destroy ";
        // The quit code 5 comes back as the wParam of the WM_QUIT that ends the loop in Windows;
        // returning here keeps WM_DESTROY from DefWindowProcW.
        PostQuitMessage(5);
        return 0;
    }
    return DefWindowProcW(h, message, wParam, lParam);
}

HWND g_window = nullptr;

// Sleeps 100 ms of machine time, then posts to the window owned by the main thread; the loop
// measures how long its GetMessageW waited.
unsigned PostLater(void*) {
    Sleep(100);
    Check(PostMessageW(g_window, WM_USER + 1, 7, 8) == TRUE, "PostMessageW from another thread", GetLastError());
    return 0;
}

int Windows() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ProbeProc;
    wc.lpszClassName = u"ProbeWindow";
    Check(RegisterClassExW(&wc) != 0, "RegisterClassExW", GetLastError());
    // A second registration of the same name must fail; its error, 1410 in the test, is kept for
    // the "class" line.
    Check(RegisterClassExW(&wc) == 0, "a duplicate class is refused");
    const unsigned duplicate = static_cast<unsigned>(GetLastError());
    // 48 is not the size of WNDCLASSEXW, so this registration must fail; the test expects 87.
    wc.cbSize = 48;
    wc.lpszClassName = u"Other";
    Check(RegisterClassExW(&wc) == 0, "a wrong cbSize is refused");
    std::printf("class %u %u\n", duplicate, static_cast<unsigned>(GetLastError()));
    // The class name differs from the registered one only in letter case, and the test expects the
    // window to be created.
    g_window = CreateWindowExW(0, u"probewindow", u"Probe", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    Check(g_window != nullptr, "CreateWindowExW", GetLastError());
    std::printf("%s\n", g_log.c_str());
    g_log.clear();
    // Returns the previous value, 0, then reads back 1234.
    const LONG_PTR previous = SetWindowLongPtrW(g_window, GWLP_USERDATA, 1234);
    std::printf("userdata %lld %lld\n", static_cast<long long>(previous),
                static_cast<long long>(GetWindowLongPtrW(g_window, GWLP_USERDATA)));
    auto t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, PostLater, nullptr, 0, nullptr));
    const ULONGLONG start = GetTickCount64();
    MSG msg{};
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        if (msg.message == WM_USER + 1) {
            std::printf("user %u %u after %llu\n", static_cast<unsigned>(msg.wParam), static_cast<unsigned>(msg.lParam),
                        static_cast<unsigned long long>(GetTickCount64() - start));
            // Ends the loop: WM_CLOSE goes through ProbeProc and DefWindowProcW to WM_DESTROY,
            // whose PostQuitMessage makes GetMessageW return 0.
            PostMessageW(g_window, WM_CLOSE, 0, 0);
        }
        DispatchMessageW(&msg);
    }
    std::printf("%squit %d %u\n", g_log.c_str(), got, static_cast<unsigned>(msg.wParam));
    Check(IsWindow(g_window) == FALSE, "the window is gone");
    // The window is destroyed, so the post must fail; the test expects 1400.
    BOOL posted = PostMessageW(g_window, WM_USER, 0, 0);
    std::printf("post %u\n", static_cast<unsigned>(posted ? 0 : GetLastError()));
    Check(UnregisterClassW(u"ProbeWindow", nullptr) == TRUE, "UnregisterClassW", GetLastError());
    // The poster thread is joined last; its post happened before the WM_USER + 1 line was printed.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    return g_failures;
}

// Counts interface broadcasts; the second one destroys the window, which ends DeviceNotify's loop.
int g_interfaceMessages = 0;
// The class GUID parsed by DeviceNotify, checked by NotifyProc against every interface broadcast.
GUID g_class{};

LRESULT NotifyProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        if (wParam == DBT_DEVNODES_CHANGED) {
            std::printf("devnodes %lld\n", static_cast<long long>(lParam));
        } else {
            const auto* b = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
            Check(b->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE && IsEqualGUID(b->dbcc_classguid, g_class),
                  "an interface of the registered class");
            // 12 bytes of header fields, 16 of GUID, then the name with its NUL in UTF-16: a
            // 50-character path gives 12 + 16 + 102 = 130.
            Check(b->dbcc_size == 12 + 16 + 2 * (std::u16string(b->dbcc_name).size() + 1), "dbcc_size", b->dbcc_size);
            // The test expects 8004 for the removal and 8000 for the arrival, each after a
            // DBT_DEVNODES_CHANGED.
            std::printf("%x %s\n", static_cast<unsigned>(wParam), Narrow(b->dbcc_name).c_str());
            if (++g_interfaceMessages == 2) DestroyWindow(h);
        }
        // Every WM_DEVICECHANGE is answered with TRUE here, never passed to DefWindowProcW.
        return TRUE;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(h, message, wParam, lParam);
}

int DeviceNotify(const char* guidText) {
    Check(CLSIDFromString(Wide(guidText).c_str(), &g_class) == S_OK, "the class GUID");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = NotifyProc;
    wc.lpszClassName = u"ProbeNotify";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, u"ProbeNotify", u"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = g_class;
    HDEVNOTIFY n = RegisterDeviceNotificationW(w, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    Check(n != nullptr, "RegisterDeviceNotificationW", GetLastError());
    // The test reads this line while the program waits in GetMessageW, so it is flushed before the
    // loop.
    std::printf("registered\n");
    std::fflush(stdout);
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // The window is already gone; the first unregister must succeed and the second fail, the test
    // expecting "1 0 6".
    const BOOL first = UnregisterDeviceNotification(n);
    const BOOL second = UnregisterDeviceNotification(n);
    std::printf("unregistered %d %d %u\n", first, second, static_cast<unsigned>(GetLastError()));
    return g_failures;
}

}  // namespace

// Prints the bytes in hex with a space after every fourth, so 8 bytes become "c4c4c4c4 5a5a5a5a".
void SayBytes(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) std::printf("%s%02x", i != 0 && i % 4 == 0 ? " " : "", p[i]);
    std::printf("\n");
}

// METHOD_NEITHER on stack buffers: each status, the count, the bytes.
// Buffers on the heap larger than the room left in the machine's 64 MiB
// arena (the program holds 60 MiB of it): each reaches the driver, which
// answers as with any other (the last row: its own refusal of the size). Per
// row the result, the count and the output's first and last byte.
int Large(const char* path) {
    HANDLE h = Open(path, false);
    // Holds 60 MiB so the 8 MiB buffers below do not fit in what is left of the shared arena.
    void* held = VirtualAlloc(nullptr, 60u << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    Check(held != nullptr, "VirtualAlloc of 60 MiB", GetLastError());
    constexpr DWORD kBig = 8u << 20;
    std::vector<unsigned char> big(kBig);
    const struct {
        const char* what;
        DWORD code;
        bool bigInput;
        std::uint32_t status;
    } rows[] = {
        {"buffered out", kAnswer, false, 0},
        {"direct out", kDirect, false, 0},
        {"neither out", kNeither, false, 0},
        {"buffered in", kAnswer, true, 0xC0000206u},  // STATUS_INVALID_BUFFER_SIZE
    };
    for (const auto& row : rows) {
        // Every row starts from a 0x5A buffer, so the last byte shows what the driver wrote: the
        // neither row fills only the first half, giving 4194304 bytes and last 5a.
        std::memset(big.data(), 0x5A, kBig);
        const Answer in{row.status, 0xB7};
        unsigned char small[8];
        std::memset(small, 0x5A, sizeof small);
        DWORD n = 12345;
        BOOL ok;
        if (row.bigInput) {
            // For the input row the status and fill are the first 5 bytes of the 8 MiB input; the
            // driver ends it with the refusal status given there, and the test expects 1784.
            std::memcpy(big.data(), &in, 5);
            ok = DeviceIoControl(h, row.code, big.data(), kBig, small, sizeof small, &n, nullptr);
        } else {
            ok = DeviceIoControl(h, row.code, const_cast<Answer*>(&in), 5, big.data(), kBig, &n, nullptr);
        }
        if (ok)
            std::printf("%s -> ok %u first %02x last %02x\n", row.what, static_cast<unsigned>(n), big[0],
                        big[kBig - 1]);
        else
            std::printf("%s -> %u\n", row.what, static_cast<unsigned>(GetLastError()));
    }
    if (held != nullptr) VirtualFree(held, 0, MEM_RELEASE);
    CloseHandle(h);
    return g_failures;
}

int Neither(const char* path) {
    HANDLE h = Open(path, false);
    // Ok, a warning, then an error: the test expects the warning to give 234 with the count 4
    // written, and the error to leave n untouched, all three keeping 5a in the second half.
    for (std::uint32_t status : {0x00000000u, 0x80000005u, 0xC000000Du}) {
        Answer in{status, 0xC4};
        unsigned char out[8];
        std::memset(out, 0x5A, sizeof out);
        DWORD n = 12345;
        const BOOL ok = DeviceIoControl(h, kNeither, &in, 5, out, sizeof out, &n, nullptr);
        const unsigned error = ok ? 0 : static_cast<unsigned>(GetLastError());
        if (ok) std::printf("%08x -> ok %u ", status, static_cast<unsigned>(n));
        else if (n == 12345) std::printf("%08x -> %u untouched ", status, error);
        else std::printf("%08x -> %u %u ", status, error, static_cast<unsigned>(n));
        SayBytes(out, sizeof out);
    }
    CloseHandle(h);
    return g_failures;
}

// CreateFileW on the path: its error (0 when it opened).
int OpenOnly(const char* path) {
    // Share mode 0 and the output line carry the result; the function returns 0 whatever
    // CreateFileW did, so a refused open does not fail the program.
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    std::printf("open %u\n", h == INVALID_HANDLE_VALUE ? static_cast<unsigned>(GetLastError()) : 0u);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return 0;
}

// KsCreatePin on the device's handle, the root's handle closed first, then
// a request on the pin and its close.
int Relative(const char* path) {
    HANDLE root = Open(path, true);
    struct {
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
    } c{};
    c.connect.PinId = 1;
    c.format.FormatSize = sizeof c.format;
    HANDLE pin = nullptr;
    // The create is sent relative to the root's file object; the test checks that it names the
    // root as related and carries pin id 1 in its name.
    std::printf("pin %u\n", static_cast<unsigned>(KsCreatePin(root, &c.connect, GENERIC_READ | GENERIC_WRITE, &pin)));
    // Closed before the pin is used: the test expects the root's cleanup now but its close only
    // after the pin's close.
    CloseHandle(root);
    std::printf("root closed\n");
    Answer in{0, 0x11};
    unsigned char out[8];
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(pin, kNeither, &in, 5, out, sizeof out, &n, nullptr);
    std::printf("pin answers %u\n", ok ? 0u : static_cast<unsigned>(GetLastError()));
    CloseHandle(pin);
    return g_failures;
}

// The registry key of the class's first interface: its values by
// enumeration ("value <name> <type> <size> <first data byte>", "end <status>"),
// then the error of each refused open ("<case> <error>").
int InterfaceKey(const char* guidText) {
    GUID cls{};
    Check(CLSIDFromString(Wide(guidText).c_str(), &cls) == S_OK, "the class GUID");
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    Check(set != INVALID_HANDLE_VALUE, "a snapshot of the class");
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    Check(SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &data) == TRUE, "the first interface");
    const HKEY failed = static_cast<HKEY>(INVALID_HANDLE_VALUE);
    HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ);
    Check(key != failed, "the interface key opens for reading", static_cast<long long>(GetLastError()));
    // Reads values by index until RegEnumValueW fails; its status is printed as "end", 259 in the
    // test.
    for (DWORD i = 0; key != failed; ++i) {
        WCHAR name[64];
        BYTE bytes[64];
        DWORD chars = 64, type = 0, size = sizeof bytes;
        const LSTATUS r = RegEnumValueW(key, i, name, &chars, nullptr, &type, bytes, &size);
        if (r != ERROR_SUCCESS) {
            std::printf("end %ld\n", static_cast<long>(r));
            break;
        }
        std::string text;
        // chars is a count of characters without the NUL, so this copies the name exactly;
        // FriendlyName "Probe" prints as type 1, size 12 (6 UTF-16 units) and first byte 50.
        for (DWORD c = 0; c < chars; ++c) text.push_back(static_cast<char>(name[c]));
        std::printf("value %s %u %u %02x\n", text.c_str(), static_cast<unsigned>(type), static_cast<unsigned>(size),
                    size != 0 ? bytes[0] : 0u);
    }
    if (key != failed) RegCloseKey(key);
    auto say = [&](const char* what, HDEVINFO s, SP_DEVICE_INTERFACE_DATA* d, REGSAM desired) {
        // Cleared first so a successful open prints 0 and a refused one prints the error of this
        // call alone.
        SetLastError(0);
        HKEY k = SetupDiOpenDeviceInterfaceRegKey(s, d, 0, desired);
        std::printf("%s %u\n", what, k == failed ? static_cast<unsigned>(GetLastError()) : 0u);
        if (k != failed) RegCloseKey(k);
    };
    // Write access to the interface key must be refused; the test expects 5.
    say("write-access", set, &data, KEY_ALL_ACCESS);
    SP_DEVICE_INTERFACE_DATA wrongSize = data;
    wrongSize.cbSize = 8;
    say("wrong-size", set, &wrongSize, KEY_READ);
    SP_DEVICE_INTERFACE_DATA notOfTheSet = data;
    // Reserved is changed so the record no longer matches one of this set; the test expects 87.
    notOfTheSet.Reserved = 99;
    say("not-of-the-set", set, &notOfTheSet, KEY_READ);
    say("no-data", set, nullptr, KEY_READ);
    SetupDiDestroyDeviceInfoList(set);
    // The set is destroyed just above; opening through it must fail with 6.
    say("destroyed-set", set, &data, KEY_READ);
    return g_failures;
}

int main(int argc, char** argv) {
    // 100 marks a missing argument, and rc keeps it for an unknown scenario, so neither reads as a
    // passing run.
    if (argc < 3) return 100;
    std::string what = argv[1];
    const char* path = argv[2];
    int rc = 100;
    if (what == "pending") rc = Pending(path);
    else if (what == "cancel") rc = Cancel(path);
    else if (what == "sync-hold") rc = SyncHold(path);
    else if (what == "errors") rc = Errors(path);
    else if (what == "null") rc = NullBuffers(path);
    else if (what == "shared") rc = Shared(path);
    else if (what == "hold") rc = Hold(path);
    else if (what == "free-locked") rc = FreeLocked(path);
    else if (what == "nembra") rc = Nembra(path);
    else if (what == "nembra-sleep") rc = NembraSleep(path);
    else if (what == "windows") rc = Windows();
    else if (what == "devnotify") rc = DeviceNotify(path);
    else if (what == "neither") rc = Neither(path);
    else if (what == "large") rc = Large(path);
    else if (what == "open") rc = OpenOnly(path);
    else if (what == "relative") rc = Relative(path);
    else if (what == "interface-key") rc = InterfaceKey(path);
    std::fflush(stdout);
    return rc;
}
