// Power information and suspend/resume notifications of the stand-in. The
// machine answers CallNtPowerInformation (a test decides whether the system
// is a modern-standby, AoAc, system) and sends the suspend and resume events
// a test triggers to every registration, on a thread of the program that
// stands for the system thread Windows calls back on.
#pragma once

#include "windows.h"

typedef enum _POWER_INFORMATION_LEVEL {
    SystemPowerPolicyAc = 0,
    SystemPowerPolicyDc = 1,
    VerifySystemPolicyAc = 2,
    VerifySystemPolicyDc = 3,
    SystemPowerCapabilities = 4,
} POWER_INFORMATION_LEVEL;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

typedef struct {
    BOOLEAN AcOnLine;
    ULONG Granularity;
    ULONG Capacity;
} BATTERY_REPORTING_SCALE;

typedef struct {
    BOOLEAN PowerButtonPresent;
    BOOLEAN SleepButtonPresent;
    BOOLEAN LidPresent;
    BOOLEAN SystemS1;
    BOOLEAN SystemS2;
    BOOLEAN SystemS3;
    BOOLEAN SystemS4;
    BOOLEAN SystemS5;
    BOOLEAN HiberFilePresent;
    BOOLEAN FullWake;
    BOOLEAN VideoDimPresent;
    BOOLEAN ApmPresent;
    BOOLEAN UpsPresent;
    BOOLEAN ThermalControl;
    BOOLEAN ProcessorThrottle;
    BYTE ProcessorMinThrottle;
    BYTE ProcessorMaxThrottle;
    BOOLEAN FastSystemS4;
    BOOLEAN Hiberboot;
    BOOLEAN WakeAlarmPresent;
    BOOLEAN AoAc;  // modern standby (always on, always connected)
    BOOLEAN DiskSpinDown;
    BYTE HiberFileType;
    BOOLEAN AoAcConnectivitySupported;
    BYTE spare3[6];
    BOOLEAN SystemBatteriesPresent;
    BOOLEAN BatteriesAreShortTerm;
    BATTERY_REPORTING_SCALE BatteryScale[3];
    SYSTEM_POWER_STATE AcOnLineWake;
    SYSTEM_POWER_STATE SoftLidWake;
    SYSTEM_POWER_STATE RtcWake;
    SYSTEM_POWER_STATE MinDeviceWakeState;
    SYSTEM_POWER_STATE DefaultLowLatencyWake;
} SYSTEM_POWER_CAPABILITIES, *PSYSTEM_POWER_CAPABILITIES;

#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS 0x00000000
#endif
#ifndef STATUS_BUFFER_TOO_SMALL
#define STATUS_BUFFER_TOO_SMALL static_cast<LONG>(0xC0000023)
#endif
#ifndef STATUS_INVALID_PARAMETER
#define STATUS_INVALID_PARAMETER static_cast<LONG>(0xC000000D)
#endif

// Events of the suspend/resume notification (the Type of the callback).
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMRESUMEAUTOMATIC 0x0012

#define DEVICE_NOTIFY_CALLBACK 0x00000002

typedef ULONG (*PDEVICE_NOTIFY_CALLBACK_ROUTINE)(PVOID context, ULONG type, PVOID setting);

typedef struct _DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
    PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
    PVOID Context;
} DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS, *PDEVICE_NOTIFY_SUBSCRIBE_PARAMETERS;

typedef PVOID HPOWERNOTIFY;
typedef HPOWERNOTIFY* PHPOWERNOTIFY;

extern "C" {

// SystemPowerCapabilities only (no input; output at least the record):
// STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER for any
// other level. Returns an NTSTATUS.
LONG CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID input, ULONG inputBytes, PVOID output,
                            ULONG outputBytes);

// flags DEVICE_NOTIFY_CALLBACK with recipient a DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS
// (copied): the callback gets PBT_APMSUSPEND, PBT_APMRESUMESUSPEND and
// PBT_APMRESUMEAUTOMATIC with the context and a null setting. A Win32 error.
DWORD PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient, PHPOWERNOTIFY registration);
// Once it returns, the callback of that registration is not running and is
// not called again (unless called from the callback itself).
DWORD PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY registration);

}  // extern "C"
