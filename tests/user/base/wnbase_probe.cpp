// A program run on the simulated machine by the Wn base tests: each
// argument names a group of checks; it prints "FAIL: ..." for a broken
// expectation and exits with the number of failures.
#include "wnbase.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Count of failed checks across every group named on the command line. main returns it as the exit
// code, so one failure anywhere makes the run's exit code nonzero.
int g_failures = 0;

// Prints one FAIL line with the observed value and counts it. A passing check prints nothing, so a
// clean run leaves standard output empty; got stays 0 when the caller has no number to show.
void Check(bool ok, const char* what, long long got = 0) {
    if (!ok) {
        std::printf("FAIL: %s (got %lld)\n", what, got);
        ++g_failures;
    }
}

// A thread body with a known lifetime: it sleeps ms_ of machine time and returns 5, so the waits
// in Threads can be timed against it.
class Worker {
public:
    explicit Worker(DWORD ms) : ms_(ms) {}
    std::uint32_t Run() {
        Sleep(ms_);
        return 5;
    }

private:
    DWORD ms_;
};

// The timing check depends on the machine clock moving only with the program's waits. The 100 ms
// timed-out wait plus the wait until the worker's 300 ms sleep ends gives exactly 300.
void Threads() {
    Worker worker(300);
    WnThreadCallbackForwarderT<Worker> forward(&worker, &Worker::Run);
    WnThread thread;
    // Before any Start there is no handle, so Wait answers 0 at once instead of timing out.
    Check(thread.Wait(100) == 0, "Wait with no thread gives 0");
    Check(thread.Start(&forward) == 0, "Start");
    Check(thread.Id() != 0, "the thread id is kept");
    // The refused second Start must leave the running thread alone; the waits that follow still
    // see it live.
    Check(thread.Start(&forward) == ERROR_ALREADY_EXISTS, "Start twice gives 183");
    ULONGLONG before = GetTickCount64();
    std::uint32_t r = thread.Wait(100);
    // A timed-out wait keeps the handle, so the same thread can still be waited on.
    Check(r == WAIT_TIMEOUT && thread.IsSet(), "Wait(100) on a live thread gives 258 and keeps the handle", r);
    r = thread.Wait(INFINITE);
    // Only a completed wait closes the handle and clears the id. That reset is what lets the next
    // Start succeed.
    Check(r == 0 && !thread.IsSet() && thread.Id() == 0, "Wait(INFINITE) ends with the thread closed", r);
    Check(GetTickCount64() - before == 300, "the waits followed the thread's 300 ms",
          static_cast<long long>(GetTickCount64() - before));
    Check(thread.Start(&forward) == 0, "Start again after the wait released it");
    thread.Close();
    thread.Close();  // twice: nothing more

    WnManualResetEvent manual;
    Check(manual.Create() == 0 && manual.IsSet(), "manual-reset event");
    // Two zero-timeout waits tell the modes apart. The manual-reset event answers 0 both times;
    // the auto-reset one is consumed by the first.
    SetEvent(manual.Get());
    Check(WaitForSingleObject(manual.Get(), 0) == 0 && WaitForSingleObject(manual.Get(), 0) == 0,
          "a manual-reset event stays set");
    WnAutoResetEvent automatic;
    Check(automatic.Create() == 0, "auto-reset event");
    SetEvent(automatic.Get());
    Check(WaitForSingleObject(automatic.Get(), 0) == 0 && WaitForSingleObject(automatic.Get(), 0) == WAIT_TIMEOUT,
          "an auto-reset event is consumed");
    // The raw handle is kept so the check after it can show that a second Create closes the handle
    // the owner held.
    HANDLE held = automatic.Get();
    Check(automatic.Create() == 0 && automatic.Get() != nullptr, "Create again");
    Check(WaitForSingleObject(held, 0) == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE,
          "Create closed the handle it held");
}

// Builds a scratch tree under HKEY_CURRENT_USER\Software\WnTest and deletes it again at the end,
// so a rerun starts from nothing.
void Registry() {
    WnRegistryKey root;
    Check(root.Create(HKEY_CURRENT_USER, u"Software\\WnTest", KEY_ALL_ACCESS) == 0, "create the root");
    Check(root.DeleteTree(u"Missing") == 0, "DeleteTree of a missing key gives 0");
    {
        WnRegistryKey leaf;
        Check(leaf.Create(HKEY_CURRENT_USER, u"Software\\WnTest\\A\\B\\C", KEY_ALL_ACCESS) == 0, "three levels");
        WnRegistryKey side;
        Check(side.Create(HKEY_CURRENT_USER, u"Software\\WnTest\\A\\B2", KEY_ALL_ACCESS) == 0, "a sibling");
    }
    Check(root.DeleteTree(u"A") == 0, "DeleteTree of three levels");
    WnRegistryKey gone;
    Check(gone.Open(HKEY_CURRENT_USER, u"Software\\WnTest\\A", KEY_READ) == ERROR_FILE_NOT_FOUND, "the tree is gone");

    DWORD number = 7;
    RegSetValueExW(root.Get(), u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
    WCHAR buffer[8];
    buffer[0] = u'x';
    // buffer[0] is preset to 'x' so the check proves ReadValue empties the buffer on failure
    // rather than leaving it as it was.
    Check(root.ReadValue(u"Number", buffer, 8) == ERROR_BAD_FORMAT && buffer[0] == 0, "a DWORD gives 11, empty");
    // Eight bytes of data with no terminator. A 4-character buffer holds "abc" plus the terminator
    // and reports overflow; a 5-character buffer fits "abcd" plus the terminator.
    const char16_t exact[] = {u'a', u'b', u'c', u'd'};  // 4 characters, no terminator
    RegSetValueExW(root.Get(), u"Exact", 0, REG_SZ, reinterpret_cast<const BYTE*>(exact), sizeof exact);
    WCHAR four[4];
    Check(root.ReadValue(u"Exact", four, 4) == ERROR_BUFFER_OVERFLOW && std::u16string(four) == u"abc",
          "n characters without terminator give 111, last replaced");
    WCHAR five[5];
    Check(root.ReadValue(u"Exact", five, 5) == 0 && std::u16string(five) == u"abcd", "terminated after the data");
    Check(root.ReadStringValue(u"Exact", five, 0) == ERROR_INVALID_PARAMETER, "n = 0 gives 87");
    buffer[0] = u'x';
    Check(root.ReadValue(u"Missing", buffer, 8) == ERROR_FILE_NOT_FOUND && buffer[0] == 0, "missing: 2, empty");
    Check(root.SetStringValue(u"S", u"text", REG_DWORD) == ERROR_BAD_FORMAT, "SetStringValue refuses REG_DWORD");
    Check(root.SetStringValue(u"S", u"text", REG_EXPAND_SZ) == 0, "SetStringValue");
    WCHAR text[16];
    Check(root.ReadStringValue(u"S", text, 16) == 0 && std::u16string(text) == u"text", "read it back");
    Check(root.Close() == 0 && root.Close() == 0, "Close, and Close of nothing");
    WnRegistryKey parent;
    parent.Open(HKEY_CURRENT_USER, u"Software", KEY_ALL_ACCESS);
    Check(parent.DeleteTree(u"WnTest") == 0, "DeleteTree of the root");
}

// Timer resolution is 16 ms: 1 rounds up to 16, 16 stays, 17 becomes 32 and 0 stays 0. Near the
// top of the range the result saturates at 0xFFFFFFFF instead of wrapping.
void Timer() {
    struct Row {
        std::uint32_t in, out;
    } rows[] = {{1, 16}, {16, 16}, {17, 32}, {0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFF5u, 0xFFFFFFFFu}};
    for (const Row& row : rows)
        Check(WnRoundToTimerResolution(row.in) == row.out, "rounding to the timer", WnRoundToTimerResolution(row.in));
    // With the clock moving only through waits, WnSleep(0) must leave it unchanged and WnSleep(1)
    // must advance it by one 16 ms step.
    ULONGLONG before = GetTickCount64();
    WnSleep(0);
    Check(GetTickCount64() == before, "WnSleep(0) is a yield, not rounded");
    WnSleep(1);
    Check(GetTickCount64() - before == 16, "WnSleep(1) sleeps 16 ms", static_cast<long long>(GetTickCount64() - before));
}

// Init(nullptr) describes the running program's own file. The checks need a name with no
// extension, a drive of a letter and a colon, and a dir that starts and ends with a backslash.
void ModulePath() {
    WnModulePath m;
    Check(m.Init(nullptr) == 0, "Init of the program");
    Check(std::u16string(m.name) == u"wnbase_probe" && std::u16string(m.ext).empty(), "name and ext of the program");
    Check(m.drive[1] == u':' && m.dir[0] == u'\\' && m.dir[WnStrLenW(m.dir) - 1] == u'\\', "drive and dir");
}

}  // namespace

// Groups run in argument order. An unknown name returns 100 at once, before any later group runs.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string what = argv[i];
        if (what == "threads") Threads();
        else if (what == "registry") Registry();
        else if (what == "timer") Timer();
        else if (what == "module") ModulePath();
        else return 100;
    }
    // The FAIL lines are flushed before returning, so they are in the output file the fixture
    // reads after the program ends.
    std::fflush(stdout);
    return g_failures;
}
