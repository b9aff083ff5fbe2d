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

/* ------------------------------------------------------------------------
 * Statistics and driver information
 */

/* ------------------------------------------------------------------------
 * ASIO instances
 */

/* ------------------------------------------------------------------------
 * Firmware update: one image loaded by the program, and one update run at a
 * time (per process, and per interface class across processes) for an
 * enumerated device, carried out by a thread of the library with USB DFU.
 * A run is started, polled with NEMBRA_GetDfuStatus and always ended with
 * NEMBRA_EndDfuProc, also after it failed.
 */

/* Run states (NEMBRA_GetDfuStatus): 0 idle, 1 started, 2 entering DFU mode,
 * 3 transfer, 4 returning to run mode, 5 succeeded, 6 failed. Run flags:
 * 0x10 stay in DFU mode after the transfer; 0x20 after switching back, wait
 * until the device is back in run mode. */

/* Replaces the loaded image with a copy of size bytes. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_LoadFirmwareImageFromBuffer(const void* data, uint32_t size, uint32_t reserved);
/* Replaces the loaded image with the whole file (at most 16 MiB). */
NEMBRAAPI NEMBRA_STATUS NEMBRA_LoadFirmwareImageFromFile(const WCHAR* path, uint32_t reserved);
/* Frees the loaded image; always 0. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_UnloadFirmwareImage(void);
/* which bit 0 set: the image the last upload read; clear: the loaded image. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetFirmwareImageSize(uint32_t* size, uint32_t which);
/* Copies the uploaded image (from a successful upload until
 * NEMBRA_EndDfuProc) and writes its size. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetFirmwareImage(void* buffer, uint32_t size, uint32_t* imageSize, uint32_t reserved);
/* Start a run on the device at an enumerated position: download the loaded
 * image into a DFU target (0 to 255), read a target's image back, or restore
 * the factory image. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_StartDfuDownload(uint32_t deviceIndex, uint32_t dfuTarget, uint32_t flags);
NEMBRAAPI NEMBRA_STATUS NEMBRA_StartDfuUpload(uint32_t deviceIndex, uint32_t dfuTarget, uint32_t flags);
NEMBRAAPI NEMBRA_STATUS NEMBRA_StartDfuRevertToFactoryImage(uint32_t deviceIndex, uint32_t flags);
/* The run's state, bytes done and total, and the status of a failed run;
 * any output but state may be NULL. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDfuStatus(uint32_t* state, uint32_t* bytesDone, uint32_t* bytesTotal,
                                            uint32_t* status);
/* Ends the run (stopping it at its next request if it still runs, which
 * gives XSTATUS_ABORTED) and makes the library idle again. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_EndDfuProc(void);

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
