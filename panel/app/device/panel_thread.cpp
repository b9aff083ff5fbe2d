/*
 * Runs a derived class's work on its own thread. Start creates the stop event, then the thread
 * with this object as its callback. The thread's routine runs the start hook, Run and the end
 * hook. Stop signals the event and waits, and Start refuses while a thread is held.
 */
#include "panel_thread.h"

Thread::~Thread() {
    thread_.Close();
    stopEvent_.Close();
}

std::uint32_t Thread::ThreadRoutine() {
    // A nonzero start code skips both Run and OnThreadEnd.
    if (const std::uint32_t code = OnThreadStart()) return code;
    const std::uint32_t result = Run();
    OnThreadEnd();
    return result;
}

std::uint32_t Thread::Start(int priority, std::uint32_t stackSize, std::uint32_t flags) {
    // A running thread still waits on the stop event: leave it alone.
    if (thread_.IsSet()) return ERROR_ALREADY_EXISTS;
    if (const std::uint32_t error = stopEvent_.Create()) return error;
    if (const std::uint32_t error = thread_.Create(this, stackSize, flags)) {
        thread_.Close();
        return error;
    }
    (void)SetThreadPriority(thread_.Get(), priority);
    return 0;
}

std::uint32_t Thread::Stop(std::uint32_t timeout) {
    if (!thread_.IsSet()) return 0;
    if (!SetEvent(stopEvent_.Get())) return GetLastError();
    return thread_.Wait(timeout);
}
