// Multimedia timers of the stand-in (winmm): the timer resolution a program
// asks for, kept by the machine per program, and the millisecond clock.
#pragma once

#include "windows.h"

typedef UINT MMRESULT;

#define TIMERR_NOERROR 0
#define TIMERR_BASE 96
#define TIMERR_NOCANDO (TIMERR_BASE + 1)

extern "C" {

// period 1 to 1000000 ms; each begin needs its end with the same period.
// An end without its begin, or a period out of range, gives TIMERR_NOCANDO.
MMRESULT timeBeginPeriod(UINT periodMs);
MMRESULT timeEndPeriod(UINT periodMs);
// Milliseconds of the machine's clock since it started (wraps after 49.7 days).
DWORD timeGetTime();

}  // extern "C"
