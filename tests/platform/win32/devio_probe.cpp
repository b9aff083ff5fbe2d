// A program run as a real process on the simulated machine by the device I/O
// tests: argv[1] names a scenario, argv[2] the device path. It prints what it
// saw to stdout ("FAIL: ..." for a broken expectation) and exits with the
// number of failures.
#include <process.h>
#include <setupapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The test driver's codes (device_io_test.cpp).
constexpr DWORD kAnswer = 0x80002004;  // buffered; in: status, fill byte
constexpr DWORD kHold = 0x80002008;    // buffered; held until the test or a cancel ends it
constexpr DWORD kDirect = 0x8000200E;  // out direct; in: status, fill byte
constexpr DWORD kNever = 0x80002010;   // never reaches the driver

int g_failures = 0;

void Check(bool ok, const char* what, long long got = 0) {
    if (!ok) {
        std::printf("FAIL: %s (got %lld)\n", what, got);
        ++g_failures;
    }
}

std::u16string Wide(const char* s) {
    std::u16string out;
    while (*s) out.push_back(static_cast<char16_t>(*s++));
    return out;
}

HANDLE Open(const char* path, bool overlapped) {
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    Check(h != INVALID_HANDLE_VALUE, "CreateFileW opens the device", GetLastError());
    return h;
}

struct Answer {
    std::uint32_t status;
    std::uint8_t fill;
};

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
    DWORD got = 77;
    ok = GetOverlappedResult(h, &ov, &got, FALSE);
    std::printf("incomplete %u %u\n", static_cast<unsigned>(ok ? 0 : GetLastError()), static_cast<unsigned>(got));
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

HANDLE g_file = nullptr;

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
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    Sleep(10);  // the machine runs on; a cancelled request would end meanwhile
    DWORD got = 0;
    BOOL ok = GetOverlappedResult(g_file, &ov, &got, FALSE);
    std::printf("other thread: still %u\n", static_cast<unsigned>(ok ? 0 : GetLastError()));
    Check(CancelIo(g_file) == TRUE, "CancelIo", GetLastError());
    got = 99;
    ok = GetOverlappedResult(g_file, &ov, &got, TRUE);
    std::printf("cancelled %u %u\n", static_cast<unsigned>(ok ? 0 : GetLastError()), static_cast<unsigned>(got));
    CloseHandle(ev);
    CloseHandle(g_file);
    return g_failures;
}

int Errors(const char* path) {
    HANDLE h = Open(path, false);
    const std::uint32_t statuses[] = {0x00000000, 0xEE000049, 0xE000000D, 0xC0000120, 0xC0000034, 0xC0000056,
                                      0xC000000D, 0x80000005, 0xC0000005, 0xC000009A, 0xC0000010, 0xC0FF0001};
    for (std::uint32_t status : statuses) {
        Answer in{status, 0xAA};
        unsigned char out[8];
        std::memset(out, 0x5A, sizeof out);
        DWORD n = 12345;
        BOOL ok = DeviceIoControl(h, kAnswer, &in, 5, out, sizeof out, &n, nullptr);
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
    std::printf("after %u\n", static_cast<unsigned>(GetLastError()));
    CloseHandle(h);
    return g_failures;
}

int Shared(const char* path) {
    HANDLE h = Open(path, false);
    auto* buffer = static_cast<unsigned char*>(VirtualAlloc(nullptr, 5000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    Check(buffer != nullptr, "VirtualAlloc", GetLastError());
    if (buffer == nullptr) return g_failures;
    std::printf("arena %llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(buffer)));
    Answer in{0, 0xB7};
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, kDirect, &in, 5, buffer, 5000, &n, nullptr);
    bool all = ok && n == 5000;
    for (int i = 0; i < 5000; ++i) all = all && buffer[i] == 0xB7;
    std::printf("shared %s\n", all ? "ok" : "wrong");
    unsigned char stack[64];
    std::memset(stack, 0x11, sizeof stack);
    Answer fail{0xC000000D, 0xC3};
    ok = DeviceIoControl(h, kDirect, &fail, 5, stack, sizeof stack, &n, nullptr);
    std::printf("stack %u %02x%02x\n", static_cast<unsigned>(ok ? 0 : GetLastError()), stack[0], stack[63]);
    Check(VirtualFree(buffer, 0, MEM_RELEASE) == TRUE, "VirtualFree", GetLastError());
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
    Check(!DeviceIoControl(h, kHold, nullptr, 0, out, sizeof out, &n, &ov) && GetLastError() == ERROR_IO_PENDING,
          "held request pends", GetLastError());
    std::fflush(stdout);
    Sleep(INFINITE);  // until the test kills the program
    return g_failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    std::string what = argv[1];
    const char* path = argv[2];
    int rc = 100;
    if (what == "pending") rc = Pending(path);
    else if (what == "cancel") rc = Cancel(path);
    else if (what == "errors") rc = Errors(path);
    else if (what == "null") rc = NullBuffers(path);
    else if (what == "shared") rc = Shared(path);
    else if (what == "hold") rc = Hold(path);
    std::fflush(stdout);
    return rc;
}
