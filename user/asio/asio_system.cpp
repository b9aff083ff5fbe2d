/*
 * Thin wrappers that give the driver's code the Win32 services it uses: the performance counter
 * and multimedia clock, waits on several handles, power queries and notifications, starting a
 * program and thread priority. They reduce each result to a bool, a value or an error code and
 * keep no state between calls.
 */
#include "asio_system.h"

#include <powrprof.h>
#include <timeapi.h>

namespace asiosys {

bool PerformanceFrequency(LONGLONG* frequency) {
    LARGE_INTEGER value{};
    if (!QueryPerformanceFrequency(&value)) return false;
    *frequency = value.QuadPart;
    return true;
}

LONGLONG PerformanceCounter() {
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD ms) {
    // FALSE for bWaitAll: the wait ends as soon as any one handle is signalled.
    return WaitForMultipleObjects(count, handles, FALSE, ms);
}

bool TimerBeginPeriod(UINT ms) { return timeBeginPeriod(ms) == TIMERR_NOERROR; }
void TimerEndPeriod(UINT ms) { timeEndPeriod(ms); }
DWORD TimeMs() { return timeGetTime(); }

bool SystemIsAoAc() {
    SYSTEM_POWER_CAPABILITIES capabilities{};
    // A nonzero status means the capabilities were not read, which counts as not modern standby.
    if (CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &capabilities, sizeof capabilities) != 0)
        return false;
    return capabilities.AoAc != 0;
}

DWORD RegisterSuspendResume(SuspendResumeCallback callback, void* context, HANDLE* registration) {
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS parameters{callback, context};
    HPOWERNOTIFY handle = nullptr;
    DWORD error = PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &parameters, &handle);
    *registration = error == 0 ? handle : nullptr;
    return error;
}

void UnregisterSuspendResume(HANDLE registration) { PowerUnregisterSuspendResumeNotification(registration); }

bool StartProgram(WCHAR* commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                        &startup, &process))
        return false;
    // The handles are not needed to keep the program running, so closing them at once leaves
    // nothing open.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

void RaiseThreadToTimeCritical() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); }

}  // namespace asiosys
