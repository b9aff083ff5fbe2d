// The API object's Plug and Play notification: the library's notification
// window (WnPnPNotificator) for the configured interface class, and the
// device-change handler that passes arrivals and removals to the program.
//
// Locks: register and unregister take the PnP registration lock (register
// also the API lock, for the configuration); the device-change handler takes
// only the target lock and signals under it. Unregister clears the target
// under that lock before it stops the thread, outside the API lock, so a
// handler running at that moment finishes first and none signals afterwards,
// and the stop never waits for a thread that waits for a lock it holds.
#include <windows.h>

#include <xstatus.h>

#include "driver_api.h"

std::uint32_t NembraDriverApi::RegisterPnpNotification(HANDLE arrivalEvent, HANDLE removalEvent, HWND window,
                                                       std::uint32_t message) {
    WnCriticalSectionLock registration(pnpRegistrationLock_);
    WnCriticalSectionLock lock(&lock_);
    if (std::uint32_t status = LoadConfiguration()) return status;
    if (pnpNotificator_.IsStarted()) return XSTATUS_ALREADY_DONE;
    // The window class belongs to the program's module.
    if (std::uint32_t error = pnpNotificator_.Start(&pnpForwarder_, nullptr)) return error;
    if (std::uint32_t error = pnpNotificator_.RegisterInterfaceClass(config_.InterfaceGuid())) {
        pnpNotificator_.Stop(INFINITE);  // the thread never takes the API lock
        return error;
    }
    WnCriticalSectionLock target(pnpTargetLock_);
    pnpTarget_ = PnpNotificationTarget{arrivalEvent, removalEvent, window, message};
    return 0;
}

void NembraDriverApi::UnregisterPnpNotification() {
    WnCriticalSectionLock registration(pnpRegistrationLock_);
    {
        WnCriticalSectionLock target(pnpTargetLock_);
        pnpTarget_ = PnpNotificationTarget{};
    }
    pnpNotificator_.Stop(INFINITE);
}

void NembraDriverApi::OnDeviceChange(std::uint32_t eventType, DEV_BROADCAST_HDR*) {
    // Signals only: existing handles stay as they are; the program enumerates
    // and opens again. Under the target lock, so that an unregister that has
    // cleared the target is never followed by a signal.
    WnCriticalSectionLock target(pnpTargetLock_);
    if (pnpUnloading_.load()) return;
    WPARAM wParam = 0;
    if (eventType == DBT_DEVICEARRIVAL) {
        if (pnpTarget_.arrivalEvent != nullptr) SetEvent(pnpTarget_.arrivalEvent);
        wParam = 1;
    } else if (eventType == DBT_DEVICEREMOVECOMPLETE) {
        if (pnpTarget_.removalEvent != nullptr) SetEvent(pnpTarget_.removalEvent);
        wParam = 2;
    } else {
        return;
    }
    if (pnpTarget_.window != nullptr) PostMessageW(pnpTarget_.window, pnpTarget_.message, wParam, 0);
}

void NembraDriverApi::SignalPnpStop(bool processExit) {
    // The loader lock is held, and at process exit the notification thread
    // may have been ended inside the target lock: no lock, no wait here. The
    // flag stops the handler; the unload's destruction of the notificator
    // waits until the thread has left the library, except at the exit,
    // which has ended the thread already.
    pnpUnloading_.store(true);
    if (processExit) pnpNotificator_.ThreadEndedByExit();
    pnpNotificator_.SignalQuit();
}
