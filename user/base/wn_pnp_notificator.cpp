// Plug and Play notification window (see wn_pnp_notificator.h).
#include "wn_pnp_notificator.h"

#include <new>

namespace {

// Each process and thread gets a class of its own.
const WCHAR kClassFormat[] = u"{BBCDB34C-0BB1-4B5A-BD91-86C0E4F86510}_PnPNotificatorWndClass_%u_%u";
const WCHAR kTitleFormat[] = u"{BBCDB34C-0BB1-4B5A-BD91-86C0E4F86510}_PnPNotificatorWndTitle_%u_%u";
constexpr std::uint32_t kNameChars = 120;

std::uint32_t LastErrorOr(std::uint32_t fallback) {
    const DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}

}  // namespace

WnPnPNotificator::WnPnPNotificator() {
    InitializeCriticalSection(&stateLock_);
    InitializeCriticalSection(&listLock_);
}

WnPnPNotificator::~WnPnPNotificator() {
    SignalQuit();
    if (thread_.IsSet() && ended_.IsSet() && !endedByExit_.load()) WaitForSingleObject(ended_.Get(), INFINITE);
    UnregisterAll();
    thread_.Close();
    ready_.Close();
    ended_.Close();
    DeleteCriticalSection(&listLock_);
    DeleteCriticalSection(&stateLock_);
}

bool WnPnPNotificator::IsStarted() {
    WnCriticalSectionLock lock(&stateLock_);
    return started_;
}

void WnPnPNotificator::SignalQuit() {
    // Flag first, window second; the thread stores its window before it
    // looks at the flag, so one of the two sees the other.
    quit_.store(true);
    if (HWND window = window_.load()) PostMessageW(window, WM_CLOSE, 0, 0);
}

void WnPnPNotificator::ClearRunState() {
    started_ = false;
    module_ = nullptr;
    callback_ = nullptr;
}

std::uint32_t WnPnPNotificator::Start(WnPnPNotificatorCallbackInterface* callback, HMODULE module) {
    if (callback == nullptr) return ERROR_INVALID_PARAMETER;
    if (module == nullptr) module = GetModuleHandleW(nullptr);
    WnCriticalSectionLock lock(&stateLock_);
    if (started_) return ERROR_ALREADY_INITIALIZED;
    // A thread of an earlier run still owns its events: they are left alone.
    if (thread_.IsSet()) return ERROR_ALREADY_EXISTS;
    module_ = module;
    callback_ = callback;
    windowResult_ = 0;
    quit_.store(false);
    std::uint32_t error = ready_.Create();
    if (error == 0) error = ended_.Create();
    if (error == 0) error = thread_.Create(this);
    if (error != 0) {
        ClearRunState();
        return error;
    }
    const DWORD wait = WaitForSingleObject(ready_.Get(), kReadyWaitMs);
    if (wait != WAIT_OBJECT_0) {
        // The thread may still make its window later: tell it to quit, so a
        // later Stop or Start does not wait for a loop nobody ends. A thread
        // that does not end in time stays held (Start gives 183, Stop waits).
        SignalQuit();
        thread_.Wait(kQuitWaitMs);
        ClearRunState();
        return ERROR_TIMEOUT;
    }
    if (windowResult_ != 0) {
        // The thread failed and is ending on its own.
        thread_.Wait(INFINITE);
        ClearRunState();
        return windowResult_;
    }
    started_ = true;
    return 0;
}

std::uint32_t WnPnPNotificator::Stop(std::uint32_t timeoutMs) {
    WnCriticalSectionLock lock(&stateLock_);
    std::uint32_t result = 0;
    // Also a thread held from a start that timed out is told to end.
    if (started_ || thread_.IsSet()) SignalQuit();
    if (thread_.IsSet()) {
        result = thread_.Wait(timeoutMs);
        if (result == 0) ClearRunState();
    } else {
        ClearRunState();
    }
    UnregisterAll();
    return result;
}

std::uint32_t WnPnPNotificator::RegisterInterfaceClass(const GUID& classGuid) {
    WnCriticalSectionLock lock(&stateLock_);
    const HWND window = window_.load();
    if (!started_ || window == nullptr) return ERROR_INVALID_DATA;
    auto* entry = new (std::nothrow) Registration{classGuid, nullptr, nullptr};
    if (entry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = classGuid;
    SetLastError(0);
    entry->handle = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (entry->handle == nullptr) {
        const std::uint32_t error = LastErrorOr(ERROR_INVALID_PARAMETER);
        delete entry;
        return error;
    }
    WnCriticalSectionLock listLock(&listLock_);
    if (last_ != nullptr) last_->next = entry;
    else first_ = entry;
    last_ = entry;
    return 0;
}

void WnPnPNotificator::UnregisterAll() {
    WnCriticalSectionLock listLock(&listLock_);
    while (first_ != nullptr) {
        Registration* entry = first_;
        first_ = entry->next;
        UnregisterDeviceNotification(entry->handle);  // a failure changes nothing here
        delete entry;
    }
    last_ = nullptr;
}

bool WnPnPNotificator::AcceptEvent(std::uint32_t, const DEV_BROADCAST_HDR*) { return true; }

LRESULT WnPnPNotificator::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Zero until the creator has stored the object: the messages of the
    // window's creation get the default handling.
    auto* self = reinterpret_cast<WnPnPNotificator*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return self->HandleWindowMessage(window, message, wParam, lParam);
}

LRESULT WnPnPNotificator::HandleWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_DEVICECHANGE: {
        if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE) return 0;
        auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(lParam);
        if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
        const auto eventType = static_cast<std::uint32_t>(wParam);
        if (callback_ != nullptr && AcceptEvent(eventType, header)) callback_->OnPnpEvent(eventType, header);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

std::uint32_t WnPnPNotificator::ThreadRoutine() {
    const auto process = static_cast<unsigned>(GetCurrentProcessId());
    const auto thread = static_cast<unsigned>(GetCurrentThreadId());
    WCHAR className[kNameChars];
    WCHAR title[kNameChars];
    WnFormatStringW(className, kNameChars, kClassFormat, process, thread);
    WnFormatStringW(title, kNameChars, kTitleFormat, process, thread);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &WnPnPNotificator::WindowProc;
    windowClass.hInstance = module_;
    windowClass.lpszClassName = className;
    std::uint32_t result = 0;
    HWND window = nullptr;
    SetLastError(0);
    if (RegisterClassExW(&windowClass) == 0) {
        result = LastErrorOr(ERROR_INVALID_PARAMETER);
    } else {
        SetLastError(0);
        window = CreateWindowExW(0, className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, nullptr, nullptr, module_, nullptr);
        if (window == nullptr) {
            result = LastErrorOr(ERROR_INVALID_WINDOW_HANDLE);
            UnregisterClassW(className, module_);
        } else {
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            window_.store(window);
        }
    }
    windowResult_ = result;
    SetEvent(ready_.Get());
    if (result != 0) {
        SetEvent(ended_.Get());
        return 0;
    }
    // Asked to quit before the window could be closed: close it now.
    if (quit_.load()) DestroyWindow(window);

    MSG msg{};
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    window_.store(nullptr);
    UnregisterClassW(className, module_);
    // The last step in this routine: an unloading library waits for it.
    SetEvent(ended_.Get());
    return 0;
}
