// The system services the driver object takes from Win32 beyond the Wn
// base: the performance counter, waits on several objects, the multimedia
// timer, power capabilities and suspend/resume notifications, starting a
// program and the calling thread's priority. One place, so the driver's
// code reads as what it asks for.
#pragma once

#include <windows.h>

#include <cstdint>

namespace asiosys {

// false when the system has no performance counter.
bool PerformanceFrequency(LONGLONG* frequency);
LONGLONG PerformanceCounter();
// WAIT_OBJECT_0 + the lowest signalled index (an auto-reset event is
// consumed only when returned), WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD ms);
// The multimedia timer: true when the period was raised.
bool TimerBeginPeriod(UINT ms);
void TimerEndPeriod(UINT ms);
// Milliseconds of the multimedia clock.
DWORD TimeMs();

// Whether the system power capabilities report a modern-standby system;
// false when they cannot be read.
bool SystemIsAoAc();
// The system calls callback(context, event, setting) on suspend (4) and
// resume (7, 0x12). 0 or a Win32 error; *registration null on failure.
typedef ULONG (*SuspendResumeCallback)(PVOID context, ULONG type, PVOID setting);
DWORD RegisterSuspendResume(SuspendResumeCallback callback, void* context, HANDLE* registration);
void UnregisterSuspendResume(HANDLE registration);

// CreateProcessW with the command line (modified in place as Windows may),
// normal priority, the caller's environment and folder; the handles are
// closed at once. true when the program started.
bool StartProgram(WCHAR* commandLine);

// The calling thread at THREAD_PRIORITY_TIME_CRITICAL.
void RaiseThreadToTimeCritical();

}  // namespace asiosys
