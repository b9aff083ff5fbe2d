/* nembraapi: the API library of nembra's USB audio devices.
 *
 * Plain C functions, loaded at run time (LoadLibraryW / GetProcAddress).
 * Every function returns a 32-bit status (0 = success, an XSTATUS code, or a
 * Win32 error code passed on unchanged) unless its comment says otherwise.
 * Arguments are checked in a fixed order: the caller's pointers and counts
 * (XSTATUS_INVALID_PARAMETER), the device handle (XSTATUS_INVALID_HANDLE),
 * then whether the device is open (XSTATUS_NOT_OPENED). All functions but the
 * version and status-name functions are serialised by one process-wide lock
 * and wait for the driver without a time limit.
 *
 * Text is UTF-16 (WCHAR) or 8-bit (char). Device handles are 32-bit numbers
 * that the library gives out; 0 is never a handle.
 */
#ifndef NEMBRAAPI_H
#define NEMBRAAPI_H

#include <windows.h>

#include <stdint.h>

#ifdef __cplusplus
#define NEMBRAAPI_EXTERN_C extern "C"
#else
#define NEMBRAAPI_EXTERN_C
#endif

/* The library is built with hidden symbols; these are its only exports. */
#define NEMBRAAPI NEMBRAAPI_EXTERN_C __attribute__((visibility("default")))

typedef uint32_t NEMBRA_STATUS;
typedef uint32_t NEMBRA_HANDLE;

/* The version of this interface: major 5 in the upper 16 bits, minor 16. */
#define NEMBRA_API_VERSION_MAJOR 5u
#define NEMBRA_API_VERSION_MINOR 16u

/* ------------------------------------------------------------------------
 * Version, enumeration and device handles
 */

/* 0x00050010; takes no lock. */
NEMBRAAPI uint32_t NEMBRA_GetApiVersion(void);
/* 1 when major is 5 and minor is at most 16, else 0; takes no lock. */
NEMBRAAPI uint32_t NEMBRA_CheckApiVersion(uint32_t major, uint32_t minor);
/* Lists the present devices again; every open handle becomes invalid first,
 * also when the enumeration then fails. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_EnumerateDevices(void);
/* The number of enumerated devices (0 before or after a failed enumeration). */
NEMBRAAPI uint32_t NEMBRA_GetDeviceCount(void);
/* Opens the device at an enumerated position; *handle is 0 unless it succeeds. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_OpenDeviceByIndex(uint32_t index, NEMBRA_HANDLE* handle);
/* Opens the device named by the part after "#" of a channel id string. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_OpenDeviceByChannelIdString(const char* channelId, NEMBRA_HANDLE* handle);
NEMBRAAPI NEMBRA_STATUS NEMBRA_CloseDevice(NEMBRA_HANDLE handle);

/* ------------------------------------------------------------------------
 * Device functions
 */

/* ------------------------------------------------------------------------
 * USB requests
 */

/* ------------------------------------------------------------------------
 * Notifications
 */

/* Device arrival and removal of the configured interface class, watched by a
 * hidden window on a thread of the library: an arrival sets arrivalEvent and
 * posts (message, 1, 0) to window, a removal sets removalEvent and posts
 * (message, 2, 0); each of the three may be NULL. One registration per
 * process: XSTATUS_ALREADY_DONE until it is unregistered. The last argument
 * is not used. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_RegisterPnpNotification(HANDLE arrivalEvent, HANDLE removalEvent, HWND window,
                                                       uint32_t message, uint32_t reserved);
/* Ends the registration and the thread; nothing is signalled or posted
 * after it returns. Harmless without a registration. */
NEMBRAAPI void NEMBRA_UnregisterPnpNotification(void);
/* Queues the driver's notifications of the categories in categoryMask for
 * this handle and sets event while any wait (mask 0 ends it and empties the
 * queue). Without flags bit 0 the notifications this process caused are not
 * queued. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_RegisterDeviceNotification(NEMBRA_HANDLE handle, uint32_t categoryMask, HANDLE event,
                                                          uint32_t flags);
/* Takes the oldest notification: its event, and its payload into
 * payload[payloadSize] with the byte count in *payloadBytes (0 first).
 * XSTATUS_NO_MORE_ITEMS when none waits; XSTATUS_BUFFER_TOO_SMALL leaves it
 * queued (payload NULL counts as size 0). */
NEMBRAAPI NEMBRA_STATUS NEMBRA_ReadDeviceNotification(NEMBRA_HANDLE handle, uint32_t* event, void* payload,
                                                      uint32_t payloadSize, uint32_t* payloadBytes);

/* ------------------------------------------------------------------------
 * Statistics and driver information
 */

/* ------------------------------------------------------------------------
 * ASIO instances
 */

/* ------------------------------------------------------------------------
 * Firmware update
 */

/* ------------------------------------------------------------------------
 * Status names: the name of an XSTATUS code ("unknown" for any other value),
 * static text; these take no lock and never fail.
 */

NEMBRAAPI const char* NEMBRA_StatusCodeStringA(uint32_t status);
NEMBRAAPI const WCHAR* NEMBRA_StatusCodeStringW(uint32_t status);

/* ------------------------------------------------------------------------
 * Library entry and self-registration
 */

NEMBRAAPI BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
/* Writes HKEY_CLASSES_ROOT\CLSID\{InterfaceGUID of custom.ini} with the
 * library's path in its InprocServer32 key; S_OK or E_FAIL (after a message
 * box). A key that names another library is left alone. */
NEMBRAAPI HRESULT DllRegisterServer(void);
/* Deletes that key when it names this library; a missing key is success. */
NEMBRAAPI HRESULT DllUnregisterServer(void);

#endif /* NEMBRAAPI_H */
