// Multimedia timers of the stand-in (winmm): the resolution requests go to
// the machine, which keeps them per program; timeGetTime reads its clock.
#include "win32_private.h"

using namespace win32impl;
using win32sim::Op;

namespace {

MMRESULT Period(UINT periodMs, bool begin) {
    if (periodMs < 1 || periodMs > 1000000) return TIMERR_NOCANDO;
    Reply r;
    Call(Op::TimerPeriod, {periodMs, begin ? 1u : 0u}, &r);
    return static_cast<MMRESULT>(r.header.r[0]);
}

}  // namespace

extern "C" {

MMRESULT timeBeginPeriod(UINT periodMs) { return Period(periodMs, true); }
MMRESULT timeEndPeriod(UINT periodMs) { return Period(periodMs, false); }

DWORD timeGetTime() {
    Reply r;
    Call(Op::QueryTime, {}, &r);
    return static_cast<DWORD>(r.header.r[0] / 10000);
}

}  // extern "C"
