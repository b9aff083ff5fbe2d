// Multimedia timers of the stand-in (winmm): the resolution requests go to
// the machine, which keeps them per program; timeGetTime reads its clock
// page.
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
    // Read from the machine's clock page, as the performance counter is.
    std::int64_t ticks = 0;
    if (Attached() && ReadMachineClock(&ticks)) return static_cast<DWORD>(static_cast<std::uint64_t>(ticks) / 10000);
    Reply r;
    Call(Op::QueryTime, {}, &r);
    return static_cast<DWORD>(r.header.r[0] / 10000);
}

}  // extern "C"
