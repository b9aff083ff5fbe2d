// SetupAPI of the stand-in: a snapshot of the enabled device interfaces of a
// class, taken from the machine's device-interface database, their paths,
// their devices' instance ids and container ids.
#pragma once

#include "windows.h"

typedef PVOID HDEVINFO;

#define DIGCF_PRESENT 0x00000002
#define DIGCF_DEVICEINTERFACE 0x00000010
#define SPINT_ACTIVE 0x00000001

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA is 32 bytes");

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "SP_DEVICE_INTERFACE_DETAIL_DATA_W is 8 bytes");
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4, "the path follows cbSize");

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA is 32 bytes");

typedef ULONG DEVPROPTYPE;
typedef DEVPROPTYPE* PDEVPROPTYPE;
#define DEVPROP_TYPE_GUID 0x0000000D
#define DEVPROP_TYPE_STRING 0x00000012

typedef struct _DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
} DEVPROPKEY;
static_assert(sizeof(DEVPROPKEY) == 20, "DEVPROPKEY is 20 bytes");

// {8C7ED206-3F8A-4827-B3AB-AE9E1FAEFC6C}, 2
inline constexpr DEVPROPKEY DEVPKEY_Device_ContainerId = {
    {0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}}, 2};
// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 15
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 15};

extern "C" {

// Only DIGCF_DEVICEINTERFACE | DIGCF_PRESENT with a class and no enumerator:
// the enabled interfaces of the class, in the order they were registered,
// fixed at the call (the snapshot outlives its devices). INVALID_HANDLE_VALUE
// on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo);
// Element i is the device of interface i of the snapshot.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo);
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PWSTR buffer, DWORD bufferChars,
                                 PDWORD requiredChars);
// DEVPKEY_Device_ContainerId and DEVPKEY_Device_LocationInfo only
// (ERROR_NOT_FOUND for any other key, and for a location the bus gave none).
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize, DWORD flags);
// The registry key of an interface of the snapshot (the key its driver opens
// with IoOpenDeviceInterfaceRegistryKey), opened with `desired` access;
// INVALID_HANDLE_VALUE on failure (ERROR_FILE_NOT_FOUND when the driver made
// no key). Closed with RegCloseKey.
HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData, DWORD reserved,
                                      REGSAM desired);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

}  // extern "C"
