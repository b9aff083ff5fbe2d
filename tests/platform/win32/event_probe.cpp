// A program of the event tracing tests: registers two providers (the GUIDs
// of the test), asks which the machine's session enables, writes events and
// the calls' errors, unregisters the first and leaves the second registered
// when it ends. Prints "FAIL: ..." for a broken expectation and exits with
// the number of failures.
#include <evntprov.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int g_failures = 0;

void Check(bool ok, const char* what, unsigned long long got = 0) {
    if (!ok) {
        std::printf("FAIL: %s (got %llu)\n", what, got);
        ++g_failures;
    }
}

const GUID kFirst = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const GUID kSecond = {0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

}  // namespace

int main() {
    // none starts at 1 so the first check proves that a failing registration writes 0 into the
    // handle and does not just leave it as it was.
    REGHANDLE first = 0, second = 0, none = 1;
    Check(EventRegister(nullptr, nullptr, nullptr, &none) == ERROR_INVALID_PARAMETER && none == 0,
          "no GUID: 87 and no handle");
    Check(EventRegister(&kFirst, nullptr, nullptr, nullptr) == ERROR_INVALID_PARAMETER, "no handle pointer: 87");
    // Both registrations must succeed with distinct nonzero handles; every later check relies on
    // first being live and second being a different provider.
    Check(EventRegister(&kFirst, nullptr, nullptr, &first) == 0 && first != 0, "register the first");
    Check(EventRegister(&kSecond, nullptr, nullptr, &second) == 0 && second != 0 && second != first,
          "register the second");

    // The session enables the first provider up to level 4.
    EVENT_DESCRIPTOR info{7, 2, 16, TRACE_LEVEL_INFORMATION, 1, 3, 0x10};
    EVENT_DESCRIPTOR verbose = info;
    verbose.Level = TRACE_LEVEL_VERBOSE;
    // Level 4 equals the session's limit, so it is enabled, while the same descriptor at level 5
    // is above it and is not.
    Check(EventEnabled(first, &info) == TRUE, "the first at level 4 is enabled");
    Check(EventEnabled(first, &verbose) == FALSE, "the first at level 5 is not");
    Check(EventEnabled(second, &info) == FALSE, "the second is not");
    // 0x7777 is used as a handle that no EventRegister call here returned.
    Check(EventEnabled(0x7777, &info) == FALSE, "a handle that is not registered is not");

    const char text[] = "hello";
    const unsigned char bytes[] = {1, 2, 3};
    EVENT_DATA_DESCRIPTOR items[2];
    // sizeof text counts the terminating zero, so this item is 6 bytes: "hello" plus 0.
    EventDataDescCreate(&items[0], text, sizeof text);
    EventDataDescCreate(&items[1], bytes, sizeof bytes);
    Check(EventWrite(first, &info, 2, items) == 0, "write the recorded event");
    // Success here does not mean the event is stored; the test expects only the writes at 52 and
    // 65 to be recorded.
    Check(EventWrite(first, &verbose, 2, items) == 0, "an event above the session's level: 0, dropped");
    Check(EventWrite(second, &info, 1, items) == 0, "an event of a provider no session enables: 0, dropped");
    Check(EventWrite(0x7777, &info, 1, items) == ERROR_INVALID_HANDLE, "a handle that is not registered: 6");
    Check(EventWrite(first, nullptr, 1, items) == ERROR_INVALID_PARAMETER, "no descriptor: 87");
    Check(EventWrite(first, &info, 1, nullptr) == ERROR_INVALID_PARAMETER, "items without an array: 87");
    // 129 copies of the first item make a count the call rejects outright, before any data is
    // read.
    std::vector<EVENT_DATA_DESCRIPTOR> many(129, items[0]);
    Check(EventWrite(first, &info, 129, many.data()) == ERROR_INVALID_PARAMETER, "129 items: 87");
    // static keeps the 40000-byte buffer off the stack; two items of it total 80000 bytes, above
    // the 65536 bytes of 64 KiB.
    static char big[40000];
    EVENT_DATA_DESCRIPTOR large[2];
    EventDataDescCreate(&large[0], big, sizeof big);
    EventDataDescCreate(&large[1], big, sizeof big);
    Check(EventWrite(first, &info, 2, large) == ERROR_ARITHMETIC_OVERFLOW, "more than 64 KiB: 534");
    Check(EventWrite(first, &info, 0, nullptr) == 0, "an event without data");

    // After this the handle is dead, so unregistering or writing through it again must fail with
    // 6, while second stays registered until the program ends.
    Check(EventUnregister(first) == 0, "unregister the first");
    Check(EventUnregister(first) == ERROR_INVALID_HANDLE, "unregister it again: 6");
    Check(EventWrite(first, &info, 1, items) == ERROR_INVALID_HANDLE, "write after unregistering: 6");
    // The exit code is the failure count, so the test's expected exit code of 0 means every check
    // passed.
    return g_failures;
}
