// Thread: the control panel's worker-thread base. A derived class gives Run;
// Start creates the stop event and the thread, Stop signals the event and
// waits for the thread.
#pragma once

#include <wnbase.h>

#include <cstdint>

class Thread : public WnThreadCallbackInterface {
public:
    Thread() = default;
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // OnThreadStart (a nonzero result is the thread's exit code), then Run
    // and OnThreadEnd; Run's result is the exit code.
    std::uint32_t ThreadRoutine() override;
    // 183 (ERROR_ALREADY_EXISTS) while a thread is held, before anything is
    // touched; otherwise a new stop event (manual reset, not signalled) and
    // the thread; 0 or the Win32 error. A failed priority is ignored.
    virtual std::uint32_t Start(int priority, std::uint32_t stackSize, std::uint32_t flags);
    // 0 without a thread. Signals the stop event and waits (INFINITE as
    // repeated 1000 ms waits); a wait result other than 0 comes back with
    // the thread still held.
    virtual std::uint32_t Stop(std::uint32_t timeout);
    virtual std::uint32_t OnThreadStart() { return 0; }
    virtual std::uint32_t Run() = 0;
    virtual void OnThreadEnd() {}

    bool Running() const { return thread_.IsSet(); }

protected:
    WnManualResetEvent stopEvent_;
    WnThread thread_;
};
