// The device registry configuration of a USB audio device: the settings read
// once when the device object is added, the writers that persist the user's
// stream choices, sample rate and clock source, and the small readers other
// code calls when it needs a value (unit presets, the restart request, the
// blocking of USB subdevices, device latency per stream format and rate).
//
// Every value comes from the registry and is outside input: a missing value,
// one of another type, a DWORD shorter than 4 bytes or a string that does not
// fit its field leaves the built-in default; sizes and counts are clamped;
// ranged values keep their previous value when out of range and are written
// to the event log. No key is
// created except Settings, and every key an operation opens is closed before
// it returns.
//
// All operations run at PASSIVE_LEVEL. The reader runs before the device can
// receive requests; the writers and on-demand readers run under the
// driver-wide mutex.
#pragma once

#include <audio_function_controller.h>
#include <registry.h>
#include <usb_device.h>

// The default sound device of one direction (DefaultSoundDeviceIN / OUT).
struct DefaultSoundDeviceSettings {
    GUID pinCategoryGuid;
    u8 pinCategoryPresent;
    GUID pinNameGuid;
    u8 pinNamePresent;
    WCHAR displayName[64];  // at most 63 characters
};

inline constexpr u32 kKsEnumeratorNameChars = 42;  // with the terminator
inline constexpr u32 kNoPreferredStreamFormat = 0xFFFFFFFFu;

// Every setting of the device's hardware key that lives in the device
// object, with its built-in default.
struct DeviceSettings {
    WCHAR ksEnumeratorName[kKsEnumeratorNameChars] = u"NEMBRA_ENUM";
    GUID interfaceGuid{};
    GUID dfuInterfaceGuid{};  // interfaceGuid with its first field plus 1
    GUID optionalInterfaceGuid{};

    u8 configurationIndex = 0;
    u8 audioInterfaceClassCode = 1;
    u8 enableLeakedPdoRefsWorkaround = 1;
    u8 ignoreInPath = 0;
    u8 ignoreOutPath = 0;
    u8 ignoreFeedbackEndpoint = 0;
    u8 sendRestartDeviceRequest = 0;
    u8 allowSampleRateSwitchPerApiIfAsioIsActive = 1;
    u8 disableSampleRateChangeThroughKs = 0;
    u8 enableVolumeCache = 0;
    u8 correctVolumeCharacteristic = 0;
    u8 emulate16bitFormatIn = 1;
    u8 emulate16bitFormatOut = 1;
    u8 emulate24bitFormatIn = 1;
    u8 emulate24bitFormatOut = 1;
    u8 disableIntersectHandler = 0;
    u8 disableGetProposeDataFormatIn = 0;
    u8 disableGetProposeDataFormatOut = 0;
    u8 disableKsVolMuteIn = 0;
    u8 disableKsVolMuteOut = 0;
    u8 rejectLowerChannelCount = 0;
    u8 clockSourceSupportsNotifications = 1;
    u8 restoreSampleRateAtStart = 0;
    u8 restoreClockSourceAtStart = 1;
    u8 ignoreFeatureUnitIn = 0;
    u8 ignoreFeatureUnitOut = 0;
    u8 featureUnitIdIn = 0;
    u8 featureUnitIdOut = 0;
    PresentU32 pcmChannelCountGetProposeDataFormatIn{0, 0};
    PresentU32 pcmChannelCountGetProposeDataFormatOut{0, 0};
    u32 setInterfaceRequestTimeout = 500;
    u32 dfuProtocol = 0;
    u32 fxRegistrationMode = 0;
    u32 ksSampleRateControl = 0;
    // 0 and 1: integer processing on the recording path; 2: float.
    u32 processingFormatRecordingPath = 1;
    // 1: integer processing on the playback path; 2: float.
    u32 processingFormatPlaybackPath = 1;
    u8 createSoundDevicesInDsdMode = 0;
    u32 midiParserInputBufferSize = 2048;
    u32 midiParserOutputBufferSize = 64;
    u8 ignoreMidi = 0;
    u8 midiUsbFlowControl = 1;
    u8 acIfcForMidiRequired = 0;
    u8 sendResetPipeForMidiInPipe = 1;
    u8 sendResetPipeForMidiOutPipe = 1;
    u32 enableKsSkipInterval = 0;
    u32 noKsBufferSkipInterval = 30;
    u8 showSoundDeviceProfilePage = 0;

    DefaultSoundDeviceSettings defaultSoundDeviceIn{};
    DefaultSoundDeviceSettings defaultSoundDeviceOut{};

    // Settings subkey.
    u32 preferredStreamFormatIn = kNoPreferredStreamFormat;
    u32 preferredStreamFormatOut = kNoPreferredStreamFormat;
    u32 streamFormatSelectionMode = 1;
    u32 deviceStreamingMode = 1;

    // AsioInstancesAllowed subkey.
    u8 allAsioInstancesAllowed = 1;
    DynamicArray<u32> allowedAsioInstances{16};

    // Settings of the device's MIDI port list, held here until the port list
    // exists in the device.
    u32 midiInPipeBufferCount = 4;
    u32 midiOutPipeBufferCount = 8;

    // True when the recording / playback path processes float samples.
    bool RecordingPathFloat() const { return processingFormatRecordingPath == 2; }
    bool PlaybackPathFloat() const { return processingFormatPlaybackPath == 2; }
};

// True when any of the four 32-bit words of the GUID is non-zero.
bool IsGuidNonZero(const GUID& guid);

// Reads every setting of the hardware key and Config\Units under an open device key (opened for
// reading and writing). Creates the Settings subkey; a failure to create it
// returns its status with nothing read. The controller receives the request
// time-outs, the class 1.0 rate settings, the alternate-setting masks and the
// unit presets. Returns 0, XSTATUS_NO_MEMORY when a buffer or the allowed
// list cannot grow (what was read stays), or the failing key status.
// logObject: the device object whose event log gets a value out of its
// range (may be null).
NTSTATUS ReadDeviceSettingsFromKey(HANDLE deviceKey, DeviceSettings* settings, AudioFunctionController* controller,
                                   void* logObject = nullptr);
// The same, opening the hardware key of the physical device object first;
// XSTATUS_INTERNAL_ERROR without one.
NTSTATUS ReadDeviceSettings(PDEVICE_OBJECT pdo, DeviceSettings* settings, AudioFunctionController* controller,
                            void* logObject = nullptr);

// Config\Units: one preset per subkey, appended to the controller's list.
void ReadUnitPresets(HANDLE deviceKey, AudioFunctionController* controller);

// Config\RestartDeviceRequest as a control request (no data stage). A
// missing key or value returns its status; a request type or recipient the
// control request cannot express returns XSTATUS_INVALID_PARAMETER.
NTSTATUS ReadRestartDeviceRequest(PDEVICE_OBJECT pdo, UsbControlRequest* request);

// Whether an interface must not become a USB subdevice: Config\Block_IFC_%02X,
// then Config\Block_CLASS_%02X_SUBCLASS_%02X_PROT_%02X, then the built-in rule
// (class 0xFF, subclass 0xF0, protocol 0x00 only).
bool IsInterfaceBlocked(PDEVICE_OBJECT pdo, const UCHAR* interfaceDescriptor);

// The longest device latency taken: ten seconds keep the latency in samples
// within the signed 32 bits ASIO reports, at every rate and DSD factor the
// driver runs.
inline constexpr u32 kMaxDeviceLatencyUs = 10000000;

// Config\StreamFormat{In,Out}_%02u\DeviceLatency\<rate>: microseconds. The
// output is 0 unless the value was read; a value above kMaxDeviceLatencyUs
// is not taken (STATUS_INVALID_PARAMETER) and is written to the event log of
// logObject (nothing without one).
NTSTATUS ReadDeviceLatency(PDEVICE_OBJECT pdo, bool in, u8 alternateSetting, u32 sampleRate, u32* latencyUs,
                           void* logObject = nullptr);

// Settings\LastClockSourceUnitId (low 8 bits) and Settings\LastSampleRate.
// The output is 0 unless the value was read.
NTSTATUS ReadLastClockSource(PDEVICE_OBJECT pdo, u8* unitId);
NTSTATUS ReadLastSampleRate(PDEVICE_OBJECT pdo, u32* rate);

// Writes Settings\<name> = value (REG_DWORD), creating Settings. Returns the
// status of opening the keys; a failed write is not reported.
NTSTATUS WriteSettingsDword(PDEVICE_OBJECT pdo, const WCHAR* name, u32 value);

// Writes DeviceStreamingMode, PreferredStreamFormatIn and
// PreferredStreamFormatOut, in that order.
NTSTATUS SaveStreamSettings(PDEVICE_OBJECT pdo, const DeviceSettings& settings);
