// Plug and Play notification window: Windows sends device-change broadcasts
// only to windows, so the notificator runs a thread of its own that owns a
// hidden top-level window, registers it for the device interface classes it
// is asked to watch, and hands each arrival and removal of an interface of
// those classes to a callback interface, on that thread.
//
// Start, Stop and RegisterInterfaceClass run on the caller's thread under the
// state lock; the registrations have a lock of their own. Stop must not be
// called from the callback (it waits for the thread that runs it).
// SignalQuit only tells the thread to end and never waits: it is the one
// operation for a path that may not wait, such as a library's detach. At a
// process's exit Windows has ended the thread before any detach runs:
// ThreadEndedByExit says so, and the destructor then waits for nothing.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "wnbase.h"

class WnPnPNotificatorCallbackInterface {
public:
    // eventType: DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE; header: the
    // broadcast (a DEV_BROADCAST_DEVICEINTERFACE_W), valid during the call.
    virtual void OnPnpEvent(std::uint32_t eventType, DEV_BROADCAST_HDR* header) = 0;

protected:
    ~WnPnPNotificatorCallbackInterface() = default;
};

// Hands the events to a member function of T.
template <typename T>
class WnPnPNotificatorCallbackForwarderT : public WnPnPNotificatorCallbackInterface {
public:
    typedef void (T::*Handler)(std::uint32_t eventType, DEV_BROADCAST_HDR* header);
    WnPnPNotificatorCallbackForwarderT(T* owner, Handler handler) : owner_(owner), handler_(handler) {}
    void OnPnpEvent(std::uint32_t eventType, DEV_BROADCAST_HDR* header) override {
        (owner_->*handler_)(eventType, header);
    }

private:
    T* owner_;
    Handler handler_;
};

class WnPnPNotificator : public WnThreadCallbackInterface {
public:
    // How long a thread that was told to quit is waited for where the wait
    // must have a bound (a start that timed out).
    static constexpr std::uint32_t kQuitWaitMs = 1000;
    static constexpr std::uint32_t kReadyWaitMs = 10000;

    WnPnPNotificator();
    // Tells the thread to quit and waits, without bound, until it has left
    // its routine (it waits for the thread's own last step, not its handle,
    // so that a library's unload, which holds the loader lock, may run it):
    // nothing the thread uses is freed before. Then drops the registrations
    // and closes the handles. After ThreadEndedByExit it does not wait.
    virtual ~WnPnPNotificator();
    WnPnPNotificator(const WnPnPNotificator&) = delete;
    WnPnPNotificator& operator=(const WnPnPNotificator&) = delete;

    // The thread: window class and window, then the message loop.
    std::uint32_t ThreadRoutine() override;
    // Tells the thread to end (WM_CLOSE to its window) and waits for it:
    // INFINITE in 1000 ms slices, else one wait of timeoutMs. 0 once it has
    // ended (the notificator may be started again), else the wait's result
    // with the notificator still started. The registrations go in any case.
    virtual std::uint32_t Stop(std::uint32_t timeoutMs);
    // Whether an arrival or removal goes to the callback (every one here).
    virtual bool AcceptEvent(std::uint32_t eventType, const DEV_BROADCAST_HDR* header);
    virtual LRESULT HandleWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // Starts the thread and waits until its window exists. 87 for a null
    // callback; 1247 when started; 183 while the thread of an earlier run is
    // still held; 1460 when the window is not ready within 10 s (the thread
    // is then told to quit and waited for with a bound); the Win32 error of
    // the window class or window. module null: the program.
    std::uint32_t Start(WnPnPNotificatorCallbackInterface* callback, HMODULE module);
    // Registers the window for a device interface class: 13 unless started
    // with a window, 8 without memory, or RegisterDeviceNotificationW's error.
    std::uint32_t RegisterInterfaceClass(const GUID& classGuid);
    // Drops every registration, in order.
    void UnregisterAll();
    // Tells the thread to end and returns at once; takes no lock.
    void SignalQuit();
    // The process is exiting and its other threads are gone: the thread
    // never takes its last step. Takes no lock.
    void ThreadEndedByExit() { endedByExit_.store(true); }

    bool IsStarted();
    HWND Window() const { return window_.load(); }

    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    struct Registration {
        GUID classGuid;
        HDEVNOTIFY handle;
        Registration* next;
    };
    void ClearRunState();

    CRITICAL_SECTION stateLock_;
    bool started_ = false;
    HMODULE module_ = nullptr;
    // Written by the thread, read by SignalQuit without a lock.
    std::atomic<HWND> window_{nullptr};
    WnPnPNotificatorCallbackInterface* callback_ = nullptr;
    WnThread thread_;
    WnManualResetEvent ready_;
    std::uint32_t windowResult_ = 0;  // set by the thread before ready_
    CRITICAL_SECTION listLock_;
    Registration* first_ = nullptr;
    Registration* last_ = nullptr;
    // The thread's end: asked for (seen by a thread whose window did not
    // exist yet when it was asked), and its routine's last step.
    std::atomic<bool> quit_{false};
    WnManualResetEvent ended_;
    std::atomic<bool> endedByExit_{false};
};
