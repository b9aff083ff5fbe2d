// Power of the stand-in: the system's power capabilities as the machine
// states them, and suspend/resume notifications. The first registration
// starts the program's power thread, which stands for the system thread
// Windows calls back on: it waits in the machine for the next event and
// calls every registration's callback with it, under one section that
// unregistering also takes, so a registration that is gone is never called.
#include "win32_private.h"

#include "powerbase.h"
#include "process.h"

#include <algorithm>
#include <vector>

using namespace win32impl;
using win32sim::Op;

namespace {

struct Registration {
    PDEVICE_NOTIFY_CALLBACK_ROUTINE callback;
    PVOID context;
};

CRITICAL_SECTION g_section;  // zero-initialised: a free section
std::vector<Registration*> g_registrations;
bool g_threadStarted = false;

bool Registered(Registration* r) {
    return std::find(g_registrations.begin(), g_registrations.end(), r) != g_registrations.end();
}

unsigned PowerThread(void*) {
    for (;;) {
        Reply r;
        Call(Op::PowerWait, {}, &r);
        if (r.header.error != 0) {
            Sleep(1000);
            continue;
        }
        const auto type = static_cast<ULONG>(r.header.r[0]);
        EnterCriticalSection(&g_section);
        const std::vector<Registration*> all = g_registrations;
        for (Registration* reg : all)
            // A callback may unregister itself or another registration.
            if (Registered(reg)) reg->callback(reg->context, type, nullptr);
        LeaveCriticalSection(&g_section);
    }
}

}  // namespace

extern "C" {

LONG CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID, ULONG, PVOID output, ULONG outputBytes) {
    if (level != SystemPowerCapabilities) return STATUS_INVALID_PARAMETER;
    if (output == nullptr || outputBytes < sizeof(SYSTEM_POWER_CAPABILITIES)) return STATUS_BUFFER_TOO_SMALL;
    Reply r;
    Call(Op::PowerCapabilities, {}, &r);
    const bool aoac = (r.header.r[0] & 1) != 0;
    SYSTEM_POWER_CAPABILITIES caps{};
    caps.PowerButtonPresent = TRUE;
    caps.SystemS3 = aoac ? FALSE : TRUE;  // modern standby replaces S3
    caps.SystemS4 = TRUE;
    caps.SystemS5 = TRUE;
    caps.AoAc = aoac ? TRUE : FALSE;
    caps.AcOnLineWake = PowerSystemSleeping3;
    caps.MinDeviceWakeState = PowerSystemSleeping3;
    caps.DefaultLowLatencyWake = PowerSystemWorking;
    *static_cast<SYSTEM_POWER_CAPABILITIES*>(output) = caps;
    return STATUS_SUCCESS;
}

DWORD PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient, PHPOWERNOTIFY registration) {
    if (registration == nullptr) return ERROR_INVALID_PARAMETER;
    *registration = nullptr;
    const auto* params = static_cast<const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient);
    if (flags != DEVICE_NOTIFY_CALLBACK || params == nullptr || params->Callback == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (!Attached()) return ERROR_NOT_READY;
    auto* reg = new Registration{params->Callback, params->Context};
    Reply r;
    Call(Op::PowerRegister, {}, &r);
    if (r.header.error != 0) {
        delete reg;
        return r.header.error;
    }
    EnterCriticalSection(&g_section);
    if (!g_threadStarted) {
        const std::uintptr_t thread = _beginthreadex(nullptr, 0, PowerThread, nullptr, 0, nullptr);
        if (thread == 0) {
            const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
            LeaveCriticalSection(&g_section);
            Call(Op::PowerUnregister, {}, &r);
            delete reg;
            return error;
        }
        CloseHandle(reinterpret_cast<HANDLE>(thread));
        g_threadStarted = true;
    }
    g_registrations.push_back(reg);
    LeaveCriticalSection(&g_section);
    *registration = reg;
    return ERROR_SUCCESS;
}

DWORD PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY registration) {
    auto* reg = static_cast<Registration*>(registration);
    EnterCriticalSection(&g_section);
    const bool found = reg != nullptr && Registered(reg);
    if (found) g_registrations.erase(std::find(g_registrations.begin(), g_registrations.end(), reg));
    LeaveCriticalSection(&g_section);
    if (!found) return ERROR_INVALID_HANDLE;
    Reply r;
    Call(Op::PowerUnregister, {}, &r);
    delete reg;
    return ERROR_SUCCESS;
}

}  // extern "C"
