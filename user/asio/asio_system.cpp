#include "asio_system.h"

namespace asiosys {

bool PerformanceFrequency(LONGLONG* frequency) {
    *frequency = 1000;
    return true;
}

LONGLONG PerformanceCounter() { return static_cast<LONGLONG>(GetTickCount64()); }

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD ms) {
    ULONGLONG start = GetTickCount64();
    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            DWORD result = WaitForSingleObject(handles[i], 0);
            if (result == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
            if (result == WAIT_FAILED) return WAIT_FAILED;
        }
        if (ms != INFINITE && GetTickCount64() - start >= ms) return WAIT_TIMEOUT;
        Sleep(1);
    }
}

bool TimerBeginPeriod(UINT) { return true; }
void TimerEndPeriod(UINT) {}
DWORD TimeMs() { return GetTickCount(); }

bool SystemIsAoAc() { return false; }

DWORD RegisterSuspendResume(SuspendResumeCallback, void*, HANDLE* registration) {
    *registration = nullptr;
    return ERROR_NOT_SUPPORTED;
}

void UnregisterSuspendResume(HANDLE) {}

bool StartProgram(WCHAR*) { return false; }

void RaiseThreadToTimeCritical() {}

}  // namespace asiosys
