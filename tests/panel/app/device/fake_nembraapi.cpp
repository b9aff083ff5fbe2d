// Stand-ins of the API library for the binding's error paths, built as
// shared objects: every export of nembraapi by name (no call is made but
// the version pair), with the version the build gives, a version check that
// may refuse, and one export that may be left out.
//
//   FAKE_API_VERSION   the version word NEMBRA_GetApiVersion answers
//   FAKE_API_REFUSE    NEMBRA_CheckApiVersion answers 0 (else 1 for major 5)
//   FAKE_API_WITHOUT_GetCustomString   that export is missing
#include <cstdint>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#define FAKE_STUB(name) \
    FAKE_EXPORT std::uint32_t NEMBRA_##name(...) { return 0; }

FAKE_EXPORT std::uint32_t NEMBRA_GetApiVersion() { return FAKE_API_VERSION; }
FAKE_EXPORT std::uint32_t NEMBRA_CheckApiVersion(std::uint32_t major, std::uint32_t minor) {
#ifdef FAKE_API_REFUSE
    (void)major;
    (void)minor;
    return 0;
#else
    (void)minor;
    return major == 5 ? 1 : 0;
#endif
}

FAKE_STUB(RegisterPnpNotification)
FAKE_STUB(UnregisterPnpNotification)
FAKE_STUB(EnumerateDevices)
FAKE_STUB(GetDeviceCount)
FAKE_STUB(OpenDeviceByIndex)
FAKE_STUB(OpenDeviceByChannelIdString)
FAKE_STUB(CloseDevice)
FAKE_STUB(GetDeviceProperties)
FAKE_STUB(GetDeviceInstanceIdString)
FAKE_STUB(GetDeviceContainerIdString)
FAKE_STUB(GetChannelIndexForChannelIdString)
FAKE_STUB(GetChannelIdString)
FAKE_STUB(RegisterDeviceNotification)
FAKE_STUB(ReadDeviceNotification)
FAKE_STUB(GetSupportedSampleRates)
FAKE_STUB(GetCurrentSampleRate)
FAKE_STUB(SetSampleRate)
FAKE_STUB(GetSupportedClockSources)
FAKE_STUB(GetClockSourceStatus)
FAKE_STUB(GetCurrentClockSource)
FAKE_STUB(SetCurrentClockSource)
FAKE_STUB(GetSupportedStreamFormats)
FAKE_STUB(GetCurrentStreamFormat)
FAKE_STUB(SetCurrentStreamFormat)
FAKE_STUB(GetStreamFormatSelectionMode)
FAKE_STUB(GetChannelProperties)
FAKE_STUB(GetChannelInfo)
FAKE_STUB(GetVolumeMuteInfo)
FAKE_STUB(GetVolume)
FAKE_STUB(SetVolume)
FAKE_STUB(GetMute)
FAKE_STUB(SetMute)
FAKE_STUB(GetUsbConfigDescriptor)
FAKE_STUB(GetUsbStringDescriptorString)
FAKE_STUB(AudioControlRequestSet)
FAKE_STUB(AudioControlRequestGet)
FAKE_STUB(ClassVendorRequestOut)
FAKE_STUB(ClassVendorRequestIn)
FAKE_STUB(GetDriverInfo)
FAKE_STUB(GetASIOInstanceInfo)
FAKE_STUB(SetASIOBufferPreferredSize)
FAKE_STUB(GetDeviceUsbMode)
FAKE_STUB(GetClientInfo)
FAKE_STUB(GetDeviceStreamingMode)
FAKE_STUB(SetDeviceStreamingMode)
FAKE_STUB(LoadFirmwareImageFromBuffer)
FAKE_STUB(LoadFirmwareImageFromFile)
FAKE_STUB(GetFirmwareImageSize)
FAKE_STUB(UnloadFirmwareImage)
FAKE_STUB(GetFirmwareImage)
FAKE_STUB(StartDfuDownload)
FAKE_STUB(StartDfuUpload)
FAKE_STUB(StartDfuRevertToFactoryImage)
FAKE_STUB(GetDfuStatus)
FAKE_STUB(EndDfuProc)
FAKE_STUB(GetDspProperty)
FAKE_STUB(SetDspProperty)
FAKE_STUB(QueryDriverStatistics)
FAKE_STUB(ResetDriverStatistics)
FAKE_STUB(StatusCodeStringW)
FAKE_STUB(StatusCodeStringA)
FAKE_STUB(SetPreferredASIODevice)
FAKE_STUB(ClearPreferredASIODevice)
FAKE_STUB(QueryDeviceStatistics)
FAKE_STUB(GetControlPanelOptions)
FAKE_STUB(GetExtendedInfo)
FAKE_STUB(SetSoundDeviceProfile)
FAKE_STUB(SetHwChannelHiddenFlags)
#ifndef FAKE_API_WITHOUT_GetCustomString
FAKE_STUB(GetCustomString)
#endif
FAKE_STUB(GetASIOInstanceCount)
FAKE_STUB(GetASIOInstanceDetails)
FAKE_STUB(GetASIORelation)
FAKE_STUB(GetASIOInstanceAllowed)
FAKE_STUB(GetStreamChannelCount)
FAKE_STUB(GetStreamChannelIds)
FAKE_STUB(EnablePeakMeters)
FAKE_STUB(DisablePeakMeters)
FAKE_STUB(GetPeakMeters)
FAKE_STUB(SetVirtualSoundDeviceProfile)
