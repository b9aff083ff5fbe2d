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

#include <stddef.h>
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
 *
 * Records are those of the driver's control interface (nembra_ioctl.h).
 * Outputs are written only on success unless said "cleared first". A
 * direction flag selects the input side when it is not 0. Lists: a max
 * count of 0 or a NULL pointer is refused; *count is cleared first.
 */

struct DeviceProperties;
struct ControlPanelOptions;
struct ClockSourceInfo;
struct StreamFormatEntry;
struct SoundDeviceProfile;
struct ChannelInfo;
struct ChannelProperties;
struct VolumeMuteInfo;
struct PeakMeterChannel;
struct PeakMeterValue;
struct StreamChannelId;

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceProperties(NEMBRA_HANDLE handle, struct DeviceProperties* properties);
/* The device instance id read at open; chars must hold it and its NUL. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceInstanceIdString(NEMBRA_HANDLE handle, WCHAR* buffer, uint32_t chars);
/* "{XXXXXXXX-...}" of the container id (all zero when none was read). */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceContainerIdString(NEMBRA_HANDLE handle, WCHAR* buffer, uint32_t chars);
/* 1 while the device is in firmware-update mode, else 0. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceUsbMode(NEMBRA_HANDLE handle, uint32_t* inDfuMode);
/* options is cleared once the handle is known. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetControlPanelOptions(NEMBRA_HANDLE handle, struct ControlPanelOptions* options);
/* A text value of the driver (index 0) or the device (1); the name is cut to
 * 127 characters; the buffer (chars characters) is cleared once the handle
 * is known. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetCustomString(NEMBRA_HANDLE handle, uint32_t index, const WCHAR* name, WCHAR* buffer,
                                               uint32_t chars);
/* Each non-NULL output is cleared first. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetClientInfo(NEMBRA_HANDLE handle, uint32_t* streamingActive, uint32_t* ksUsers,
                                             uint32_t* asioUsers);
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceStreamingMode(NEMBRA_HANDLE handle, uint32_t* mode);
/* mode 1 or 2; flags bit 0 keeps the mode across restarts. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetDeviceStreamingMode(NEMBRA_HANDLE handle, uint32_t mode, uint32_t flags);

/* Rates in Hz; XSTATUS_BUFFER_TOO_SMALL when maxCount cannot hold them all. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetSupportedSampleRates(NEMBRA_HANDLE handle, uint32_t maxCount, uint32_t* rates,
                                                       uint32_t* count);
/* *rate is cleared once the handle is known. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetCurrentSampleRate(NEMBRA_HANDLE handle, uint32_t* rate);
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetSampleRate(NEMBRA_HANDLE handle, uint32_t rate);
/* One record per clock source; XSTATUS_BUFFER_TOO_SMALL as for the rates. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetSupportedClockSources(NEMBRA_HANDLE handle, uint32_t maxCount,
                                                        struct ClockSourceInfo* sources, uint32_t* count);
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetClockSourceStatus(NEMBRA_HANDLE handle, uint32_t clockSourceId,
                                                    struct ClockSourceInfo* info);
/* XSTATUS_NOT_AVAILABLE when no clock source is current. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetCurrentClockSource(NEMBRA_HANDLE handle, struct ClockSourceInfo* info);
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetCurrentClockSource(NEMBRA_HANDLE handle, uint32_t clockSourceId);
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetSupportedStreamFormats(NEMBRA_HANDLE handle, uint32_t input, uint32_t maxCount,
                                                         struct StreamFormatEntry* formats, uint32_t* count);
/* XSTATUS_NOT_AVAILABLE when the direction has no current format. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetCurrentStreamFormat(NEMBRA_HANDLE handle, uint32_t input,
                                                      struct StreamFormatEntry* format);
/* formatId: interface number << 16 | alternate setting. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetCurrentStreamFormat(NEMBRA_HANDLE handle, uint32_t input, uint32_t formatId);
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetStreamFormatSelectionMode(NEMBRA_HANDLE handle, uint32_t* mode);
/* count records (0: an empty list). */
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetSoundDeviceProfile(NEMBRA_HANDLE handle, const struct SoundDeviceProfile* profiles,
                                                     uint32_t count);
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetVirtualSoundDeviceProfile(NEMBRA_HANDLE handle,
                                                            const struct SoundDeviceProfile* profiles, uint32_t count);
/* hiddenFlags: 32 bytes, bit i hides hardware channel i of the format. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetHwChannelHiddenFlags(NEMBRA_HANDLE handle, uint32_t formatId,
                                                       const uint8_t* hiddenFlags);

/* channel counts from 1; info is cleared first. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetChannelInfo(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel,
                                              struct ChannelInfo* info);
/* The first min(channel count, maxCount) channels (a short array is no error). */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetChannelProperties(NEMBRA_HANDLE handle, uint32_t input, uint32_t maxCount,
                                                    struct ChannelProperties* properties, uint32_t* count);
/* "chan_i_NNNN#" or "chan_o_NNNN#" and the device instance id; channelIndex
 * counts from 0; size must hold the text and its NUL. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetChannelIdString(NEMBRA_HANDLE handle, uint32_t input, uint32_t channelIndex,
                                                  char* buffer, uint32_t size);
/* The direction and index of a channel id string of this device;
 * XSTATUS_OBJECT_NOT_FOUND when it names another device or no channel. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetChannelIndexForChannelIdString(NEMBRA_HANDLE handle, const char* channelId,
                                                                 uint32_t* input, uint32_t* channelIndex);
/* Volumes in 1/256 dB; *volume and *mute are cleared first. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetVolume(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel, int16_t* volume);
/* Sends the low 16 bits of volume. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetVolume(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel, int32_t volume);
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetMute(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel, uint32_t* mute);
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetMute(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel, uint32_t mute);
/* info is cleared first. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetVolumeMuteInfo(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel,
                                                 struct VolumeMuteInfo* info);

/* Arms the listed meters; they fall by 6 dB over fallTimeMs (0: no hold). */
NEMBRAAPI NEMBRA_STATUS NEMBRA_EnablePeakMeters(NEMBRA_HANDLE handle, const struct PeakMeterChannel* channels,
                                                uint32_t count, uint32_t fallTimeMs);
NEMBRAAPI NEMBRA_STATUS NEMBRA_DisablePeakMeters(NEMBRA_HANDLE handle, const struct PeakMeterChannel* channels,
                                                 uint32_t count);
/* count values, one per listed meter. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetPeakMeters(NEMBRA_HANDLE handle, const struct PeakMeterChannel* channels,
                                             struct PeakMeterValue* values, uint32_t count);
/* listType: 0 input, 1 output, 4 virtual input, 5 virtual output. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetStreamChannelCount(NEMBRA_HANDLE handle, uint32_t listType, uint32_t* count);
/* At most maxCount ids; *count is 0 unless it succeeds. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetStreamChannelIds(NEMBRA_HANDLE handle, uint32_t listType, uint32_t maxCount,
                                                   struct StreamChannelId* ids, uint32_t* count);
/* The DSP plug-in's request record, size bytes in and out. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDspProperty(NEMBRA_HANDLE handle, void* request, uint32_t size);
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetDspProperty(NEMBRA_HANDLE handle, const void* request, uint32_t size);

/* ------------------------------------------------------------------------
 * USB requests
 *
 * Control transfers on the device's default pipe; the driver checks and
 * carries them out (timeouts in ms: 1 to 30000, 0 or more is 30000). The
 * data stage is buffer with length bytes (none for 0). *bytesTransferred,
 * when given, receives the transfer's byte count once the request was sent,
 * also when it failed.
 */

/* A class request to an entity of the audio control interface:
 * wValue = controlSelector << 8 | channel, wIndex = entityId << 8. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_AudioControlRequestGet(NEMBRA_HANDLE handle, uint8_t entityId, uint8_t request,
                                                      uint8_t controlSelector, uint8_t channel, void* buffer,
                                                      uint32_t length, uint32_t* bytesTransferred, uint32_t timeoutMs);
NEMBRAAPI NEMBRA_STATUS NEMBRA_AudioControlRequestSet(NEMBRA_HANDLE handle, uint8_t entityId, uint8_t request,
                                                      uint8_t controlSelector, uint8_t channel, void* buffer,
                                                      uint32_t length, uint32_t* bytesTransferred, uint32_t timeoutMs);
/* recipient 0 device, 1 interface, 2 endpoint, 3 other; type 0 vendor,
 * 1 class. Note the order: wIndex before wValue. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_ClassVendorRequestIn(NEMBRA_HANDLE handle, uint32_t recipient, uint8_t type,
                                                    uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                                                    void* buffer, uint32_t* bytesTransferred, uint32_t timeoutMs);
NEMBRAAPI NEMBRA_STATUS NEMBRA_ClassVendorRequestOut(NEMBRA_HANDLE handle, uint32_t recipient, uint8_t type,
                                                     uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                                                     void* buffer, uint32_t* bytesTransferred, uint32_t timeoutMs);
/* The whole configuration descriptor as the device delivered it;
 * XSTATUS_INVALID_DESCRIPTOR when size cannot hold it. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetUsbConfigDescriptor(NEMBRA_HANDLE handle, void* buffer, uint32_t size,
                                                      uint32_t* bytes);
/* A string descriptor's text, cut to chars - 1 and terminated; language 0
 * is the device's first; index 0 is refused (XSTATUS_INVALID_INDEX). */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetUsbStringDescriptorString(NEMBRA_HANDLE handle, uint8_t index, uint16_t languageId,
                                                            WCHAR* buffer, uint32_t chars);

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

/* NEMBRA_GetDriverInfo: the version of this interface and of the driver. */
typedef struct DriverInfo {
    uint32_t ApiVersionMajor;    /* 5 */
    uint32_t ApiVersionMinor;    /* 16 */
    uint32_t DriverVersionMajor; /* 6 */
    uint32_t DriverVersionMinor; /* 11 */
    uint32_t Reserved[2];        /* 0 */
} DriverInfo;

/* One isochronous stream of a device in DeviceStatisticsSummary. */
typedef struct DeviceStatisticsStreamSummary {
    uint32_t Present;            /* 1 when the device has a stream of this kind */
    uint32_t Stalls;
    uint32_t PacketLengthErrors; /* packets of a wrong length or too long */
    uint32_t FailedRequests;
    uint32_t FailedPackets;
    uint8_t Reserved[256];       /* 0 */
} DeviceStatisticsStreamSummary;

/* NEMBRA_QueryDeviceStatistics: the condensed statistics of one device.
 * Every field not described is 0. */
typedef struct DeviceStatisticsSummary {
    uint32_t Valid;              /* 1 */
    uint32_t VendorId;
    uint32_t ProductId;
    uint32_t ReleaseNumber;      /* bcdDevice */
    WCHAR SerialNumber[128];     /* terminated; empty without one */
    DeviceStatisticsStreamSummary InputStream;
    DeviceStatisticsStreamSummary OutputStream;
    DeviceStatisticsStreamSummary FeedbackStream;
    uint32_t AsioSilenceInsertions;     /* of the streaming engine */
    uint32_t SoundDeviceBufferFailures; /* of every sound device, summed */
    uint8_t Reserved[256];
} DeviceStatisticsSummary;

#ifdef __cplusplus
static_assert(sizeof(DriverInfo) == 24, "DriverInfo");
static_assert(sizeof(DeviceStatisticsStreamSummary) == 276, "DeviceStatisticsStreamSummary");
static_assert(offsetof(DeviceStatisticsSummary, SerialNumber) == 16, "DeviceStatisticsSummary");
static_assert(offsetof(DeviceStatisticsSummary, InputStream) == 272, "DeviceStatisticsSummary");
static_assert(offsetof(DeviceStatisticsSummary, OutputStream) == 548, "DeviceStatisticsSummary");
static_assert(offsetof(DeviceStatisticsSummary, FeedbackStream) == 824, "DeviceStatisticsSummary");
static_assert(offsetof(DeviceStatisticsSummary, AsioSilenceInsertions) == 1100, "DeviceStatisticsSummary");
static_assert(offsetof(DeviceStatisticsSummary, SoundDeviceBufferFailures) == 1104, "DeviceStatisticsSummary");
static_assert(sizeof(DeviceStatisticsSummary) == 1364, "DeviceStatisticsSummary");
#endif

/* The size NEMBRA_QueryDriverStatistics takes: the driver's record of every
 * device and ASIO client (DriverStatistics of nembra_statistics.h). */
#define NEMBRA_DRIVER_STATISTICS_SIZE 2720272u

/* Driver-wide (no handle): needs NEMBRA_EnumerateDevices and a present
 * device, which is opened for the call; info is written only on success. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDriverInfo(DriverInfo* info);
/* The summary of the device's statistics; size must be
 * sizeof(DeviceStatisticsSummary). The summary is zeroed once the handle
 * and size are accepted, and filled on success. With reset not 0 the driver
 * restarts the device's counters after reading them. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_QueryDeviceStatistics(NEMBRA_HANDLE handle, DeviceStatisticsSummary* summary,
                                                     uint32_t size, uint32_t reset);
/* The driver's statistics record, unchanged, into buffer; size must be
 * NEMBRA_DRIVER_STATISTICS_SIZE. Any open device of the driver may be used. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_QueryDriverStatistics(NEMBRA_HANDLE handle, void* buffer, uint32_t size);
/* Restarts the counters of every device and ASIO client of the driver. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_ResetDriverStatistics(NEMBRA_HANDLE handle);
/* Extended information request n (0 to 255; the driver answers 0 to 13):
 * the caller's input and output go to the driver as they are. *bytes (when
 * bytes is not NULL) receives the bytes answered, also when the request
 * fails. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetExtendedInfo(NEMBRA_HANDLE handle, uint32_t n, void* input, uint32_t inputSize,
                                               void* output, uint32_t outputSize, uint32_t* bytes);

/* ------------------------------------------------------------------------
 * ASIO instances: the ASIO driver identities of "custom.ini" (sections ASIO,
 * ASIO1, ASIO2, ...). NEMBRA_GetASIOInstanceDetails takes a position in that
 * list; the other functions take the instance number the driver knows.
 */

/* AsioInstanceDetails.Flags */
#define NEMBRA_ASIO_INSTANCE_HIDDEN 0x1u /* AsioHide */

/* NEMBRA_GetASIOInstanceDetails: one configured instance. */
typedef struct AsioInstanceDetails {
    WCHAR Clsid[64];             /* "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" */
    uint32_t InstanceNumber;
    WCHAR DisplayName[100];      /* terminated */
    uint32_t Flags;
} AsioInstanceDetails;

#ifdef __cplusplus
static_assert(offsetof(AsioInstanceDetails, InstanceNumber) == 128, "AsioInstanceDetails");
static_assert(offsetof(AsioInstanceDetails, DisplayName) == 132, "AsioInstanceDetails");
static_assert(offsetof(AsioInstanceDetails, Flags) == 332, "AsioInstanceDetails");
static_assert(sizeof(AsioInstanceDetails) == 336, "AsioInstanceDetails");
#endif

/* The driver's record of an instance (196 bytes; nembra_ioctl.h). */
struct AsioInstanceInfo;

/* The number of configured instances. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIOInstanceCount(uint32_t* count);
/* The configured instance at index (0 to count - 1). */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIOInstanceDetails(uint32_t index, AsioInstanceDetails* details);
/* Driver-wide (no handle; needs NEMBRA_EnumerateDevices and a present
 * device): the state and buffer sizes of an instance, from the device it
 * is bound to; info is written only on success. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIOInstanceInfo(uint32_t instance, struct AsioInstanceInfo* info);
/* Driver-wide: the instance's preferred buffer size at a sample rate;
 * flags bit 16 (0x10000) turns safe mode on. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetASIOBufferPreferredSize(uint32_t instance, uint32_t sampleRate, uint32_t bufferSize,
                                                          uint32_t flags);
/* Driver-wide: the instance has no preferred device any more. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_ClearPreferredASIODevice(uint32_t instance);
/* The handle's device becomes the instance's preferred device. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetPreferredASIODevice(NEMBRA_HANDLE handle, uint32_t instance);
/* The number of the instance the device serves, 0xFFFFFFFF when none. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIORelation(NEMBRA_HANDLE handle, uint32_t* instance);
/* *allowed = 1 when the device may serve the instance, else 0. */
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIOInstanceAllowed(NEMBRA_HANDLE handle, uint32_t instance, uint32_t* allowed);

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
