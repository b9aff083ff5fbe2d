// NembraApiDll: the control panel's binding of the API library nembraapi.
//
// The panel does not link the library; it loads it at run time, from the
// path its self-registration wrote under HKEY_CLASSES_ROOT\CLSID\{class
// id}\InprocServer32, and calls it through one process-wide table of
// function pointers (g_nembraApi). A pointer is empty until resolved: every
// caller tests it before the call and skips the call when it is empty.
//
// Load resolves GetApiVersion and CheckApiVersion, asks the library whether
// it serves API 5.15, then the base set of exports in their order and the
// groups a newer minor version brings, each only when the library's version
// has it. A missing export that should be there fails the binding and frees
// the library again; a version the library refuses leaves it loaded (the
// program ends).
#pragma once

#include <windows.h>

#include <nembra_ioctl.h>
#include <nembraapi.h>

#include <cstdint>

#include "wn_library.h"

// The CLSID under which the API library registers its path.
inline constexpr WCHAR kNembraApiClassId[] = u"{6A8A01C2-7038-4687-91DA-FD5C6E35312C}";
// What Load returns when the library refuses API 5.15 (XSTATUS_VERSION_MISMATCH).
inline constexpr std::uint32_t kNembraApiVersionMismatch = 0xEE000060u;

// X(name) for each export, in the order Load resolves them. The version
// pair, then the base set; the gated groups follow with their minimum minor
// version.
#define NEMBRA_API_VERSION_EXPORTS(X) X(GetApiVersion) X(CheckApiVersion)
#define NEMBRA_API_BASE_EXPORTS(X)                                                                                   \
    X(RegisterPnpNotification) X(UnregisterPnpNotification) X(EnumerateDevices) X(GetDeviceCount)                   \
    X(OpenDeviceByIndex) X(OpenDeviceByChannelIdString) X(CloseDevice) X(GetDeviceProperties)                       \
    X(GetDeviceInstanceIdString) X(GetDeviceContainerIdString) X(GetChannelIndexForChannelIdString)                 \
    X(GetChannelIdString) X(RegisterDeviceNotification) X(ReadDeviceNotification) X(GetSupportedSampleRates)        \
    X(GetCurrentSampleRate) X(SetSampleRate) X(GetSupportedClockSources) X(GetClockSourceStatus)                    \
    X(GetCurrentClockSource) X(SetCurrentClockSource) X(GetSupportedStreamFormats) X(GetCurrentStreamFormat)        \
    X(SetCurrentStreamFormat) X(GetStreamFormatSelectionMode) X(GetChannelProperties) X(GetChannelInfo)             \
    X(GetVolumeMuteInfo) X(GetVolume) X(SetVolume) X(GetMute) X(SetMute) X(GetUsbConfigDescriptor)                  \
    X(GetUsbStringDescriptorString) X(AudioControlRequestSet) X(AudioControlRequestGet) X(ClassVendorRequestOut)    \
    X(ClassVendorRequestIn) X(GetDriverInfo) X(GetASIOInstanceInfo) X(SetASIOBufferPreferredSize)                   \
    X(GetDeviceUsbMode) X(GetClientInfo) X(GetDeviceStreamingMode) X(SetDeviceStreamingMode)                        \
    X(LoadFirmwareImageFromBuffer) X(LoadFirmwareImageFromFile) X(GetFirmwareImageSize) X(UnloadFirmwareImage)      \
    X(GetFirmwareImage) X(StartDfuDownload) X(StartDfuUpload) X(StartDfuRevertToFactoryImage) X(GetDfuStatus)       \
    X(EndDfuProc) X(GetDspProperty) X(SetDspProperty) X(QueryDriverStatistics) X(ResetDriverStatistics)             \
    X(StatusCodeStringW) X(StatusCodeStringA)
// G(minimum minor, name)
#define NEMBRA_API_GATED_EXPORTS(G)                                                                                  \
    G(1, SetPreferredASIODevice) G(1, ClearPreferredASIODevice) G(2, QueryDeviceStatistics)                         \
    G(4, GetControlPanelOptions) G(5, GetExtendedInfo) G(6, SetSoundDeviceProfile) G(7, SetHwChannelHiddenFlags)    \
    G(8, GetCustomString) G(9, GetASIOInstanceCount) G(9, GetASIOInstanceDetails) G(9, GetASIORelation)             \
    G(9, GetASIOInstanceAllowed) G(10, GetStreamChannelCount) G(10, GetStreamChannelIds) G(10, EnablePeakMeters)   \
    G(10, DisablePeakMeters) G(10, GetPeakMeters) G(12, SetVirtualSoundDeviceProfile)

class NembraApiDll {
public:
    NembraApiDll() = default;
    virtual ~NembraApiDll();
    NembraApiDll(const NembraApiDll&) = delete;
    NembraApiDll& operator=(const NembraApiDll&) = delete;

    // 1 when a library is loaded already (nothing is done), else Load.
    std::uint32_t LoadIfNotLoaded(const WCHAR* path);
    // 0; 2 when the file or its folder is missing; LoadLibraryW's error; the
    // error of a missing export (the library is freed again);
    // kNembraApiVersionMismatch when the library refuses API 5.15 (it stays
    // loaded).
    std::uint32_t Load(const WCHAR* path);
    // Frees the library and empties every pointer and the version word.
    void Unload();
    // The version word's major is above 5, or is 5 with a minor of at least n.
    bool HasMinorVersion(std::uint32_t n) const;

    std::uint32_t Version() const { return version_; }
    bool IsLoaded() const { return library_.IsLoaded(); }
    HMODULE Module() const { return library_.Get(); }
    // How many of the 81 pointers are resolved.
    unsigned ResolvedCount() const;
    static constexpr unsigned kExportCount = 81;

#define NEMBRA_API_POINTER(name) decltype(&::NEMBRA_##name) name = nullptr;
#define NEMBRA_API_GATED_POINTER(minor, name) NEMBRA_API_POINTER(name)
    NEMBRA_API_VERSION_EXPORTS(NEMBRA_API_POINTER)
    NEMBRA_API_BASE_EXPORTS(NEMBRA_API_POINTER)
    NEMBRA_API_GATED_EXPORTS(NEMBRA_API_GATED_POINTER)
#undef NEMBRA_API_GATED_POINTER
#undef NEMBRA_API_POINTER

private:
    // Resolves one export into *slot; false (after Unload) with *error when
    // GetProcAddress found nothing and left a last error.
    template <typename F>
    bool Resolve(const char* name, F* slot, std::uint32_t* error);

    WnLibrary library_;
    std::uint32_t version_ = 0;
};

// The program's one binding.
extern NembraApiDll g_nembraApi;

// The binding as the program makes it at start-up: the library's path from
// HKEY_CLASSES_ROOT\CLSID\{classId}\InprocServer32 (default value, REG_SZ or
// REG_EXPAND_SZ taken as stored), or with an empty class id the program's
// folder + "nembraapi.dll"; then LoadIfNotLoaded. Returns 0 or a status:
// the registry's error (2 for a missing key), 11 for a value of another
// type, 111 for a value of 260 characters or more, or LoadIfNotLoaded's.
std::uint32_t BindNembraApi(NembraApiDll& api, const WCHAR* classId);
