// The device I/O control interface of nembra's USB audio devices: control
// codes and the request and answer records that cross to user mode
// (nembraapi, nembraasio).
//
// Every code has device type 0x8088 and access 0; the code is
// (0x8088 << 16) | (function << 2) | method. Records are little-endian and
// packed; their sizes are the exact lengths the driver checks. A failing
// request completes with its XSTATUS code (xstatus.h), which user mode reads
// unchanged as the request's error code.
//
// This header depends on nothing but the standard library, so user-mode
// programs and kernel code can both include it. Wide text is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp_mixer_request.h"

// ---------------------------------------------------------------------------
// Control codes
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t NEMBRA_DEVICE_TYPE = 0x8088u;
inline constexpr std::uint32_t NEMBRA_METHOD_BUFFERED = 0u;
inline constexpr std::uint32_t NEMBRA_METHOD_IN_DIRECT = 1u;
inline constexpr std::uint32_t NEMBRA_METHOD_OUT_DIRECT = 2u;

constexpr std::uint32_t NembraControlCode(std::uint32_t function, std::uint32_t method) {
    return (NEMBRA_DEVICE_TYPE << 16) | (function << 2) | method;
}

#define NEMBRA_IOCTL_(name, function, method) \
    inline constexpr std::uint32_t name = NembraControlCode(function, NEMBRA_METHOD_##method);

NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_INTERFACE_VERSION, 0x801, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_DIAGNOSTIC_LEVEL, 0x802, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_DIAGNOSTIC_LEVEL, 0x803, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_NOP, 0x804, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_DRIVER_STATISTICS, 0x810, OUT_DIRECT)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_DEVICE_STATISTICS, 0x811, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, 0x812, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_CONTROL_REQUEST_OUT, 0x820, IN_DIRECT)
NEMBRA_IOCTL_(IOCTL_NEMBRA_CONTROL_REQUEST_IN, 0x821, OUT_DIRECT)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_USB_DESCRIPTOR, 0x822, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, 0x823, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_DFU_SELECT_TARGET, 0x824, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_DFU_MODE, 0x825, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_DEVICE_USB_MODE, 0x830, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_DEVICE_PROPERTIES, 0x831, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CHANNEL_ID_STRING, 0x832, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CONTROL_PANEL_OPTIONS, 0x833, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CLIENT_INFO, 0x834, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, 0x836, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, 0x837, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_DEVICE_STREAMING_MODE, 0x838, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE, 0x839, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_SUPPORTED_SAMPLE_RATES, 0x840, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CURRENT_SAMPLE_RATE, 0x841, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_SAMPLE_RATE, 0x842, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_CURRENT_CLOCK_SOURCE, 0x851, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CLOCK_SOURCES, 0x852, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, 0x853, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_ASIO_INSTANCE_INFO, 0x860, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, 0x861, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_PREFERRED_ASIO_DEVICE, 0x864, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_CLEAR_PREFERRED_ASIO_DEVICE, 0x865, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_ASIO_RELATION, 0x867, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_ASIO_INSTANCE_ALLOWED, 0x868, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_STREAM_FORMATS_IN, 0x870, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_STREAM_FORMATS_OUT, 0x871, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_IN, 0x874, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT, 0x875, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_STREAM_FORMAT_SELECTION_MODE, 0x878, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE, 0x87A, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE, 0x87B, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_DSP_PROPERTY, 0x880, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_DSP_PROPERTY, 0x881, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT, 0x884, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS, 0x885, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_PEAK_METER_DECAY, 0x886, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ENABLE_PEAK_METERS, 0x887, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_DISABLE_PEAK_METERS, 0x888, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_PEAK_METERS, 0x889, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CHANNEL_COUNT, 0x88C, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES, 0x88D, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CHANNEL_INFO, 0x894, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_VOLUME_MUTE_INFO, 0x895, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_VOLUME, 0x896, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_VOLUME, 0x897, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_MUTE, 0x898, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_MUTE, 0x899, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS, 0x89A, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_GET_CUSTOM_STRING, 0x89B, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_OPEN, 0xA01, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_GET_STATE, 0xA02, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, 0xA03, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR, 0xA04, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_GET_LATENCIES, 0xA05, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, 0xA06, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_SET_IO_FORMAT, 0xA07, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_GET_INSTANCE_INDEX, 0xA08, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE, 0xA09, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, 0xA10, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL, 0xA11, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS, 0xA20, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_UNREGISTER_STATISTICS, 0xA21, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER, 0xA28, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_UNREGISTER_CHANNEL_BUFFER, 0xA29, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_START, 0xA30, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_STOP, 0xA31, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_PREPARE, 0xA32, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_SET_SUSPENDED, 0xA33, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_GET_THREAD_PRIORITY, 0xA38, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_SET_THREAD_PRIORITY, 0xA39, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_SET_THREAD_BASE_PRIORITY, 0xA3A, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_SHOW_HIDDEN_CHANNELS, 0xA3B, BUFFERED)
NEMBRA_IOCTL_(IOCTL_NEMBRA_ASIO_BUFFER_DONE, 0xA3D, BUFFERED)

#undef NEMBRA_IOCTL_

// IOCTL_NEMBRA_GET_EXTENDED_INFO: request n (0 to 13) of the extended
// information handler.
inline constexpr std::uint32_t NEMBRA_EXTENDED_INFO_COUNT = 14u;
constexpr std::uint32_t IOCTL_NEMBRA_GET_EXTENDED_INFO(std::uint32_t n) {
    return NembraControlCode(0x900u + n, NEMBRA_METHOD_BUFFERED);
}

static_assert(IOCTL_NEMBRA_GET_INTERFACE_VERSION == 0x80882004u);
static_assert(IOCTL_NEMBRA_DRIVER_STATISTICS == 0x80882042u);
static_assert(IOCTL_NEMBRA_CONTROL_REQUEST_OUT == 0x80882081u);
static_assert(IOCTL_NEMBRA_CONTROL_REQUEST_IN == 0x80882086u);
static_assert(IOCTL_NEMBRA_GET_DSP_PROPERTY == 0x80882200u);
static_assert(IOCTL_NEMBRA_SET_DSP_PROPERTY == 0x80882204u);
static_assert(IOCTL_NEMBRA_GET_EXTENDED_INFO(0) == 0x80882400u);
static_assert(IOCTL_NEMBRA_ASIO_BUFFER_DONE == 0x808828F4u);
static_assert(IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION == 0x808820D8u);
static_assert(IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION == 0x808820DCu);
static_assert(IOCTL_NEMBRA_SET_PEAK_METER_DECAY == 0x80882218u);
static_assert(IOCTL_NEMBRA_ENABLE_PEAK_METERS == 0x8088221Cu);
static_assert(IOCTL_NEMBRA_DISABLE_PEAK_METERS == 0x80882220u);
static_assert(IOCTL_NEMBRA_GET_PEAK_METERS == 0x80882224u);
static_assert(IOCTL_NEMBRA_GET_CUSTOM_STRING == 0x8088226Cu);
static_assert(IOCTL_NEMBRA_ASIO_OPEN == 0x80882804u);
static_assert(IOCTL_NEMBRA_GET_DIAGNOSTIC_LEVEL == 0x80882008u);
static_assert(IOCTL_NEMBRA_SET_DIAGNOSTIC_LEVEL == 0x8088200Cu);
static_assert(IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING == 0x8088208Cu);
static_assert(IOCTL_NEMBRA_DFU_SELECT_TARGET == 0x80882090u);
static_assert(IOCTL_NEMBRA_GET_DEVICE_USB_MODE == 0x808820C0u);
static_assert(IOCTL_NEMBRA_GET_CHANNEL_ID_STRING == 0x808820C8u);
static_assert(IOCTL_NEMBRA_GET_CONTROL_PANEL_OPTIONS == 0x808820CCu);
static_assert(IOCTL_NEMBRA_GET_CLIENT_INFO == 0x808820D0u);
static_assert(IOCTL_NEMBRA_GET_DEVICE_STREAMING_MODE == 0x808820E0u);
static_assert(IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE == 0x808820E4u);
static_assert(IOCTL_NEMBRA_GET_CURRENT_SAMPLE_RATE == 0x80882104u);
static_assert(IOCTL_NEMBRA_SET_SAMPLE_RATE == 0x80882108u);
static_assert(IOCTL_NEMBRA_GET_ASIO_RELATION == 0x8088219Cu);
static_assert(IOCTL_NEMBRA_GET_ASIO_INSTANCE_ALLOWED == 0x808821A0u);
static_assert(IOCTL_NEMBRA_GET_STREAM_FORMAT_SELECTION_MODE == 0x808821E0u);
static_assert(IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE == 0x808821E8u);
static_assert(IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE == 0x808821ECu);
static_assert(IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT == 0x80882210u);
static_assert(IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS == 0x80882214u);
static_assert(IOCTL_NEMBRA_GET_CHANNEL_COUNT == 0x80882230u);
static_assert(IOCTL_NEMBRA_GET_CHANNEL_INFO == 0x80882250u);
static_assert(IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS == 0x80882268u);

// Codes outside the table: a buffered code of the device type with access 0
// and a function from 0x800 to 0xBFF reaches the extended information
// handler with n = function - 0x900 (n from -256 to 128); any other code is
// not supported.
inline constexpr std::uint32_t NEMBRA_CODE_FAMILY_MASK = 0xFFFFF003u;
inline constexpr std::uint32_t NEMBRA_CODE_FAMILY = 0x80882000u;
inline constexpr std::int32_t NEMBRA_EXTENDED_INFO_MAX_INDEX = 128;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

#pragma pack(push, 4)

// IOCTL_NEMBRA_GET_INTERFACE_VERSION answer: {6, 11, 6, 11, 0, 0}.
struct DriverInterfaceVersion {
    std::uint32_t InterfaceMajor;
    std::uint32_t InterfaceMinor;
    std::uint32_t DriverMajor;
    std::uint32_t DriverMinor;
    std::uint32_t Reserved[2];
};
static_assert(sizeof(DriverInterfaceVersion) == 24);
inline constexpr std::uint32_t NEMBRA_INTERFACE_VERSION_MAJOR = 6u;
inline constexpr std::uint32_t NEMBRA_INTERFACE_VERSION_MINOR = 11u;

// IOCTL_NEMBRA_GET/SET_DIAGNOSTIC_LEVEL (in 8, out 8). Selector 2 names the
// kernel-streaming diagnostic level; selector 1 reads as 0 and is ignored
// when set.
struct DiagnosticLevelRequest {
    std::uint32_t Selector;
    std::uint32_t Value;
};
static_assert(offsetof(DiagnosticLevelRequest, Value) == 4);
static_assert(sizeof(DiagnosticLevelRequest) == 8);

// IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING request (in 4): the first byte is the
// alternate setting of the DFU interface (0 is used when the device takes
// the maker's DFU commands).
struct DfuAltSettingRequest {
    std::uint8_t AlternateSetting;
    std::uint8_t Reserved[3];
};
static_assert(sizeof(DfuAltSettingRequest) == 4);

// IOCTL_NEMBRA_DFU_SELECT_TARGET request (in 4): the target, sent as wValue
// of the maker's select-target request.
struct DfuTargetRequest {
    std::uint16_t Target;
    std::uint16_t Reserved;
};
static_assert(sizeof(DfuTargetRequest) == 4);

// IOCTL_NEMBRA_GET_DEVICE_USB_MODE answer.
struct DeviceUsbMode {
    std::uint64_t DeviceId;
    std::uint8_t DfuInterfaceNumber;  // 0 when the device has none
    std::uint8_t Reserved[3];
    std::uint32_t DfuMode;  // 1 in firmware-update mode, else 0
};
static_assert(offsetof(DeviceUsbMode, DfuInterfaceNumber) == 8);
static_assert(offsetof(DeviceUsbMode, DfuMode) == 12);
static_assert(sizeof(DeviceUsbMode) == 16);

// IOCTL_NEMBRA_GET_CHANNEL_ID_STRING request; the answer is 256 bytes of
// 8-bit text.
struct ChannelIdStringRequest {
    std::uint32_t Input;  // nonzero = input
    std::uint32_t Index;
};
static_assert(offsetof(ChannelIdStringRequest, Index) == 4);
static_assert(sizeof(ChannelIdStringRequest) == 8);
inline constexpr std::size_t NEMBRA_CHANNEL_ID_STRING_SIZE = 256;

// IOCTL_NEMBRA_GET_CONTROL_PANEL_OPTIONS answer.
struct ControlPanelOptions {
    std::uint32_t Options;  // bit 0: rate control page; bit 1: sound device profile page
    std::uint8_t Reserved[124];
};
static_assert(offsetof(ControlPanelOptions, Reserved) == 4);
static_assert(sizeof(ControlPanelOptions) == 128);

// IOCTL_NEMBRA_GET_CLIENT_INFO answer.
struct ClientInfo {
    std::uint32_t Running;  // 1 while the engine runs
    std::uint32_t KsUsers;
    std::uint32_t AsioUsers;
};
static_assert(offsetof(ClientInfo, KsUsers) == 4);
static_assert(offsetof(ClientInfo, AsioUsers) == 8);
static_assert(sizeof(ClientInfo) == 12);

// IOCTL_NEMBRA_GET/SET_DEVICE_STREAMING_MODE.
struct StreamingModeRecord {
    std::uint32_t Mode;   // 1 or 2
    std::uint32_t Flags;  // set: bit 0 persists the mode; get: 0
};
static_assert(offsetof(StreamingModeRecord, Flags) == 4);
static_assert(sizeof(StreamingModeRecord) == 8);

// IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE / _VIRTUAL_ (n records).
struct SoundDeviceProfile {
    // Stream format id (interface number << 16 | alternate setting) for real
    // sound devices; direction flag (nonzero = input) for virtual ones.
    std::uint32_t Selector;
    char16_t ProfileName[64];  // NUL-terminated; the driver ends it at the last character
};
static_assert(offsetof(SoundDeviceProfile, ProfileName) == 4);
static_assert(sizeof(SoundDeviceProfile) == 132);

// Channel list types of the stream channel and peak meter requests.
inline constexpr std::uint32_t NEMBRA_CHANNEL_LIST_INPUT = 0u;
inline constexpr std::uint32_t NEMBRA_CHANNEL_LIST_OUTPUT = 1u;
inline constexpr std::uint32_t NEMBRA_CHANNEL_LIST_VIRTUAL_INPUT = 4u;
inline constexpr std::uint32_t NEMBRA_CHANNEL_LIST_VIRTUAL_OUTPUT = 5u;

// IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS answer entry.
struct StreamChannelId {
    std::uint64_t ChannelId;
    std::uint32_t ListType;
    std::uint32_t Reserved;
};
static_assert(offsetof(StreamChannelId, ListType) == 8);
static_assert(sizeof(StreamChannelId) == 16);

// Request records of the three peak meter requests.
struct PeakMeterChannel {
    std::uint64_t ChannelId;
    std::uint32_t ListType;
    std::uint32_t Reserved;
    std::uint32_t Flags;  // bit 0: reset the meter after reading
};
static_assert(offsetof(PeakMeterChannel, ListType) == 8);
static_assert(offsetof(PeakMeterChannel, Flags) == 16);
static_assert(sizeof(PeakMeterChannel) == 20);

// IOCTL_NEMBRA_GET_PEAK_METERS answer entry.
struct PeakMeterValue {
    float Level;
    float Peak;
};
static_assert(offsetof(PeakMeterValue, Peak) == 4);
static_assert(sizeof(PeakMeterValue) == 8);

// IOCTL_NEMBRA_GET_CHANNEL_INFO request and answer.
struct ChannelInfoRequest {
    std::uint32_t Input;    // nonzero = input
    std::uint32_t Channel;  // 1-based
};
static_assert(offsetof(ChannelInfoRequest, Channel) == 4);
static_assert(sizeof(ChannelInfoRequest) == 8);

struct ChannelInfo {
    std::uint32_t Reserved;
    char16_t Name[128];  // at most 127 characters and a NUL
    std::uint8_t Reserved2[64];
};
static_assert(offsetof(ChannelInfo, Name) == 4);
static_assert(sizeof(ChannelInfo) == 324);

// IOCTL_NEMBRA_GET/SET_VOLUME and _MUTE.
struct ChannelControlValue {
    std::uint32_t Input;    // nonzero = input
    std::uint32_t Channel;  // 1-based, 0 = master
    std::int16_t Value;     // volume in 1/256 dB, or mute 0/1
    std::uint16_t Reserved;
};
static_assert(offsetof(ChannelControlValue, Value) == 8);
static_assert(sizeof(ChannelControlValue) == 12);

// IOCTL_NEMBRA_GET_DEVICE_PROPERTIES answer.
inline constexpr std::uint32_t NEMBRA_DEVICE_HIGH_SPEED_CAPABLE = 0x1u;
inline constexpr std::uint32_t NEMBRA_DEVICE_HIGH_SPEED = 0x2u;
inline constexpr std::uint32_t NEMBRA_DEVICE_AUDIO_STREAMING = 0x4u;  // a USB streaming terminal (run mode)
inline constexpr std::uint32_t NEMBRA_DEVICE_MIDI = 0x8u;             // a USB MIDI function (run mode)
inline constexpr std::uint32_t NEMBRA_DEVICE_DFU_INTERFACE = 0x10u;
inline constexpr std::uint32_t NEMBRA_DEVICE_DSP_PLUGIN = 0x20u;      // run mode
inline constexpr std::uint32_t NEMBRA_DEVICE_VENDOR_DFU = 0x40u;
inline constexpr std::uint32_t NEMBRA_DEVICE_ALWAYS = 0x80u;
inline constexpr std::uint32_t NEMBRA_DEVICE_UAC1 = 0x100u;           // run mode
inline constexpr std::uint32_t NEMBRA_DEVICE_UAC2 = 0x200u;           // run mode
inline constexpr std::uint32_t NEMBRA_DEVICE_ASIO_BOUND = 0x1000u;    // run mode
inline constexpr std::uint32_t NEMBRA_DEVICE_ASIO_PREFERRED = 0x2000u;  // run mode

struct DeviceProperties {
    std::uint32_t VendorId;
    std::uint32_t ProductId;
    std::uint32_t BcdDevice;
    char16_t SerialNumber[128];  // each text at most 127 characters and a NUL
    char16_t Manufacturer[128];
    char16_t FriendlyName[128];
    std::uint32_t Flags;
    std::uint32_t AudioControlInterface;  // 0xFFFFFFFF outside run mode
    std::uint8_t Reserved[252];
};
static_assert(offsetof(DeviceProperties, SerialNumber) == 12);
static_assert(offsetof(DeviceProperties, Manufacturer) == 268);
static_assert(offsetof(DeviceProperties, FriendlyName) == 524);
static_assert(offsetof(DeviceProperties, Flags) == 780);
static_assert(offsetof(DeviceProperties, AudioControlInterface) == 784);
static_assert(sizeof(DeviceProperties) == 1040);

// IOCTL_NEMBRA_GET_SUPPORTED_SAMPLE_RATES answer.
struct SampleRateList {
    std::uint32_t Count;  // at most 32
    std::uint32_t Rates[32];
};
static_assert(sizeof(SampleRateList) == 132);

// IOCTL_NEMBRA_GET_CLOCK_SOURCES answer.
struct ClockSourceList {
    std::uint32_t Count;    // at most 32
    std::uint32_t Current;  // index into UnitIds, 0xFFFFFFFF when none is current
    std::uint32_t UnitIds[32];
};
static_assert(offsetof(ClockSourceList, UnitIds) == 8);
static_assert(sizeof(ClockSourceList) == 136);

// IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO answer (the request is the u32 unit ID).
inline constexpr std::uint32_t NEMBRA_CLOCK_SYNCHRONISED_TO_SOF = 0x1u;
inline constexpr std::uint32_t NEMBRA_CLOCK_PROGRAMMABLE = 0x2u;
inline constexpr std::uint32_t NEMBRA_CLOCK_VALIDITY_READABLE = 0x4u;
inline constexpr std::uint32_t NEMBRA_CLOCK_NOTIFIES = 0x8u;

struct ClockSourceInfo {
    std::uint32_t RequestedUnitId;
    std::uint32_t UnitId;
    std::uint32_t SelectorPin;  // 1-based input of the first clock selector; 0 when not listed
    std::uint32_t Valid;
    std::uint32_t Frequency;    // Hz, when valid and readable
    char16_t Name[128];
    std::uint32_t Type;         // 1 external, 2 internal fixed, 3 internal variable, 4 internal programmable
    std::uint32_t Reserved;
    std::uint32_t Flags;
    std::uint8_t Reserved2[52];
};
static_assert(offsetof(ClockSourceInfo, Frequency) == 16);
static_assert(offsetof(ClockSourceInfo, Name) == 20);
static_assert(offsetof(ClockSourceInfo, Type) == 276);
static_assert(offsetof(ClockSourceInfo, Flags) == 284);
static_assert(sizeof(ClockSourceInfo) == 340);

// IOCTL_NEMBRA_GET_STREAM_FORMATS_IN / _OUT answer.
inline constexpr std::uint32_t NEMBRA_SAMPLE_TYPE_PCM = 0u;
inline constexpr std::uint32_t NEMBRA_SAMPLE_TYPE_FLOAT = 1u;
inline constexpr std::uint32_t NEMBRA_SAMPLE_TYPE_OTHER = 1000000u;

struct StreamFormatEntry {
    std::uint32_t FormatId;  // interface number << 16 | alternate setting
    std::uint32_t BitResolution;
    std::uint32_t ChannelCount;
    char16_t Name[128];
    std::uint32_t SampleType;
    std::uint8_t Reserved[60];
};
static_assert(offsetof(StreamFormatEntry, Name) == 12);
static_assert(offsetof(StreamFormatEntry, SampleType) == 268);
static_assert(sizeof(StreamFormatEntry) == 332);

struct StreamFormatList {
    std::uint32_t Count;    // at most 32
    std::uint32_t Current;  // index of the direction's current format, 0xFFFFFFFF when not listed
    StreamFormatEntry Formats[32];
};
static_assert(offsetof(StreamFormatList, Formats) == 8);
static_assert(sizeof(StreamFormatList) == 10632);

// IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES request and answer.
inline constexpr std::uint32_t NEMBRA_CONTROL_VOLUME = 0x1u;  // a volume control with its range
inline constexpr std::uint32_t NEMBRA_CONTROL_MUTE = 0x2u;

struct ChannelPropertiesRequest {
    std::uint32_t Direction;  // 0 output, 1 input
    std::uint32_t Channel;    // 0-based
};
static_assert(sizeof(ChannelPropertiesRequest) == 8);

struct ChannelProperties {
    std::uint32_t Channel;
    std::uint32_t Direction;
    std::uint32_t Flags;
    std::uint8_t FeatureUnitId;  // 0 when none
    std::uint8_t UnitChannel;
    std::int16_t VolumeMinimum;  // 1/256 dB
    std::int16_t VolumeMaximum;
    std::int16_t VolumeResolution;
    char16_t Name[128];
    std::uint8_t Reserved[64];
};
static_assert(offsetof(ChannelProperties, FeatureUnitId) == 12);
static_assert(offsetof(ChannelProperties, VolumeMinimum) == 14);
static_assert(offsetof(ChannelProperties, Name) == 20);
static_assert(sizeof(ChannelProperties) == 340);

// IOCTL_NEMBRA_GET_VOLUME_MUTE_INFO request and answer.
struct VolumeMuteInfoRequest {
    std::uint32_t Input;    // nonzero = input
    std::uint32_t Channel;  // 1-based, 0 = master
};
static_assert(sizeof(VolumeMuteInfoRequest) == 8);

struct VolumeMuteInfo {
    std::uint32_t Flags;
    std::int16_t Minimum;  // 1/256 dB
    std::int16_t Maximum;
    std::int16_t Resolution;
    std::uint16_t Reserved;
    std::uint8_t FeatureUnitId;
    std::uint8_t Reserved2[3];
};
static_assert(offsetof(VolumeMuteInfo, Resolution) == 8);
static_assert(offsetof(VolumeMuteInfo, FeatureUnitId) == 12);
static_assert(sizeof(VolumeMuteInfo) == 16);

// IOCTL_NEMBRA_GET_CUSTOM_STRING request; the answer is the value's text
// with its NUL.
inline constexpr std::uint32_t NEMBRA_CUSTOM_STRING_DRIVER = 0u;
inline constexpr std::uint32_t NEMBRA_CUSTOM_STRING_DEVICE = 1u;

struct CustomStringRequest {
    std::uint32_t Source;
    char16_t ValueName[128];  // the driver reads at most 127 characters
};
static_assert(sizeof(CustomStringRequest) == 260);

// IOCTL_NEMBRA_GET_EXTENDED_INFO(1) and (2) answer entries.
struct ExtendedSoundDeviceEntry {
    std::uint64_t SoundDeviceId;
    std::uint32_t SlotCount;
    char16_t DisplayName[128];
    std::uint8_t PinCategory[16];  // GUID
    std::uint8_t PinName[16];      // GUID
};
static_assert(offsetof(ExtendedSoundDeviceEntry, DisplayName) == 12);
static_assert(offsetof(ExtendedSoundDeviceEntry, PinCategory) == 268);
static_assert(sizeof(ExtendedSoundDeviceEntry) == 300);

// IOCTL_NEMBRA_GET_EXTENDED_INFO(3) answer entry.
struct ExtendedSlotEntry {
    std::uint32_t Slot;
    std::uint32_t Virtual;
    std::uint32_t ChannelIndex;
};
static_assert(sizeof(ExtendedSlotEntry) == 12);

// IOCTL_NEMBRA_GET_EXTENDED_INFO(6) and (7) answer entry.
struct ExtendedChannelEntry {
    std::uint64_t ChannelId;
    std::uint32_t ChannelIndex;
};
static_assert(offsetof(ExtendedChannelEntry, ChannelIndex) == 8);
static_assert(sizeof(ExtendedChannelEntry) == 12);

// The extended information indexes.
inline constexpr std::int32_t NEMBRA_EXT_SOUND_DEVICE_COUNTS = 0;
inline constexpr std::int32_t NEMBRA_EXT_INPUT_SOUND_DEVICES = 1;
inline constexpr std::int32_t NEMBRA_EXT_OUTPUT_SOUND_DEVICES = 2;
inline constexpr std::int32_t NEMBRA_EXT_SOUND_DEVICE_SLOTS = 3;
inline constexpr std::int32_t NEMBRA_EXT_STREAM_CHANNEL_COUNTS = 4;
inline constexpr std::int32_t NEMBRA_EXT_VIRTUAL_CHANNEL_COUNTS = 5;
inline constexpr std::int32_t NEMBRA_EXT_INPUT_CHANNELS = 6;
inline constexpr std::int32_t NEMBRA_EXT_OUTPUT_CHANNELS = 7;
inline constexpr std::int32_t NEMBRA_EXT_CHANNEL_NAME = 8;
inline constexpr std::int32_t NEMBRA_EXT_FORMAT_PROFILES = 9;
inline constexpr std::int32_t NEMBRA_EXT_FORMAT_CURRENT_PROFILE = 10;
inline constexpr std::int32_t NEMBRA_EXT_FORMAT_HIDDEN_FLAGS = 11;
inline constexpr std::int32_t NEMBRA_EXT_VIRTUAL_PROFILES = 12;
inline constexpr std::int32_t NEMBRA_EXT_VIRTUAL_CURRENT_PROFILE = 13;
inline constexpr std::uint32_t NEMBRA_PROFILE_ENTRY_SIZE = 384;  // name wchar[64], display name wchar[128]

// IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS.
struct HwChannelHiddenFlags {
    std::uint32_t StreamFormatId;
    // The hidden hardware channels of the format: bit i (bit i % 8 of byte
    // i / 8) set hides channel i.
    std::uint8_t Hidden[32];
};
static_assert(offsetof(HwChannelHiddenFlags, Hidden) == 4);
static_assert(sizeof(HwChannelHiddenFlags) == 36);

// IOCTL_NEMBRA_CONTROL_REQUEST_OUT / _IN request; the data stage is the
// request's output buffer, its length is wLength.
struct ControlRequestRecord {
    std::uint32_t ClassRequest;         // nonzero: class request; 0: vendor request
    std::uint32_t AudioControlRequest;  // nonzero: addressed to the audio control interface
    std::uint32_t Recipient;            // 0 device, 1 interface, 2 endpoint, 3 other
    std::uint8_t bRequest;
    std::uint8_t Reserved[3];
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint32_t TimeoutMs;  // 1 to 30000; 0 or more means 30000
};
static_assert(offsetof(ControlRequestRecord, Recipient) == 8);
static_assert(offsetof(ControlRequestRecord, bRequest) == 12);
static_assert(offsetof(ControlRequestRecord, wValue) == 16);
static_assert(offsetof(ControlRequestRecord, wIndex) == 18);
static_assert(offsetof(ControlRequestRecord, TimeoutMs) == 20);
static_assert(sizeof(ControlRequestRecord) == 24);

// IOCTL_NEMBRA_GET_USB_DESCRIPTOR request.
inline constexpr std::uint32_t NEMBRA_DESCRIPTOR_DFU_FUNCTIONAL = 1u;
inline constexpr std::uint32_t NEMBRA_DESCRIPTOR_CONFIGURATION = 100u;
inline constexpr std::uint32_t NEMBRA_DESCRIPTOR_STRING = 110u;

struct UsbDescriptorRequest {
    std::uint32_t Selector;
    std::uint32_t LanguageId;   // string: 0 = the device's first language
    std::uint8_t StringIndex;   // string: 0 is refused
    std::uint8_t Reserved[3];
};
static_assert(offsetof(UsbDescriptorRequest, StringIndex) == 8);
static_assert(sizeof(UsbDescriptorRequest) == 12);

// IOCTL_NEMBRA_SET_DFU_MODE request values.
inline constexpr std::uint32_t NEMBRA_DFU_MODE_ENTER = 1u;
inline constexpr std::uint32_t NEMBRA_DFU_MODE_LEAVE = 2u;

// Notification categories (one bit each; a handle's mask selects them) and
// the events of each.
inline constexpr std::uint32_t NEMBRA_NOTIFY_CATEGORY_RATE = 0x1u;
inline constexpr std::uint32_t NEMBRA_NOTIFY_CATEGORY_FORMAT = 0x2u;
inline constexpr std::uint32_t NEMBRA_NOTIFY_CATEGORY_CONTROL = 0x4u;
inline constexpr std::uint32_t NEMBRA_NOTIFY_CATEGORY_STREAMING = 0x8u;
inline constexpr std::uint32_t NEMBRA_NOTIFY_CATEGORY_USERS = 0x10u;
inline constexpr std::uint32_t NEMBRA_NOTIFY_CATEGORY_ASIO_BUFFER = 0x20u;
inline constexpr std::uint32_t NEMBRA_NOTIFY_CATEGORY_CLOCK = 0x40u;
inline constexpr std::uint32_t NEMBRA_NOTIFY_CATEGORY_ASIO_DEVICE = 0x100u;
inline constexpr std::uint32_t NEMBRA_NOTIFY_CATEGORY_INTERRUPT = 0x10000u;

inline constexpr std::uint32_t NEMBRA_NOTIFY_RATE_CHANGED = 1u;             // no payload
inline constexpr std::uint32_t NEMBRA_NOTIFY_FORMAT_CHANGED = 2u;           // no payload
inline constexpr std::uint32_t NEMBRA_NOTIFY_VOLUME_SET = 3u;               // NotificationControlPayload
inline constexpr std::uint32_t NEMBRA_NOTIFY_MUTE_SET = 4u;                 // NotificationControlPayload
inline constexpr std::uint32_t NEMBRA_NOTIFY_STREAMING_STATE = 5u;          // no payload
inline constexpr std::uint32_t NEMBRA_NOTIFY_USERS_CHANGED = 6u;            // no payload
inline constexpr std::uint32_t NEMBRA_NOTIFY_ASIO_BUFFER_SIZE = 7u;         // u32 ASIO instance index
inline constexpr std::uint32_t NEMBRA_NOTIFY_CLOCK_CHANGED = 8u;            // u32 clock source unit ID
inline constexpr std::uint32_t NEMBRA_NOTIFY_CLOCK_SOURCE_SET = 9u;         // no payload
inline constexpr std::uint32_t NEMBRA_NOTIFY_DEVICE_VOLUME = 10u;           // NotificationControlPayload, value 0
inline constexpr std::uint32_t NEMBRA_NOTIFY_DEVICE_MUTE = 11u;             // NotificationControlPayload, value 0
inline constexpr std::uint32_t NEMBRA_NOTIFY_ASIO_DEVICE_BOUND = 40u;       // u32 ASIO instance index
inline constexpr std::uint32_t NEMBRA_NOTIFY_ASIO_PREFERRED_DEVICE = 41u;   // u32 ASIO instance index
inline constexpr std::uint32_t NEMBRA_NOTIFY_ASIO_CHANNELS = 48u;           // u32 ASIO instance index
inline constexpr std::uint32_t NEMBRA_NOTIFY_UAC2_INTERRUPT = 100u;         // the 6-byte message
inline constexpr std::uint32_t NEMBRA_NOTIFY_UAC1_STATUS = 101u;            // the 2-byte status word

// Payload of the volume and mute events (36 bytes).
struct NotificationControlPayload {
    std::uint8_t FeatureUnitId;
    std::uint8_t ChannelNumber;  // in the unit
    std::int16_t Value;          // volume in 1/256 dB, or mute 0/1; 0 for device reports
    std::uint8_t Reserved[32];
};
static_assert(offsetof(NotificationControlPayload, Value) == 2);
static_assert(sizeof(NotificationControlPayload) == 36);

// DeviceNotificationRegistration flags.
inline constexpr std::uint32_t NEMBRA_NOTIFY_FLAG_OWN_EVENTS = 0x1u;  // also queue what this process caused

// IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION request.
struct DeviceNotificationRegistration {
    std::uint32_t CategoryMask;  // 0 = unregister
    std::uint64_t Event;         // event handle; a 32-bit caller puts a u32 here
    std::uint32_t Flags;         // bit 0: also queue events the registering process caused
};
static_assert(offsetof(DeviceNotificationRegistration, Event) == 4);
static_assert(offsetof(DeviceNotificationRegistration, Flags) == 12);
static_assert(sizeof(DeviceNotificationRegistration) == 16);

// A notification as IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION answers it: the
// 12-byte header and PayloadSize bytes of payload (the answer's length is
// 12 + PayloadSize).
inline constexpr std::uint32_t NEMBRA_NOTIFICATION_MAX_PAYLOAD = 64u;

struct DeviceNotification {
    std::uint32_t Category;  // a single bit, matched against the handle's mask
    std::uint32_t Event;
    std::uint32_t PayloadSize;  // 0 to 64
    std::uint8_t Payload[NEMBRA_NOTIFICATION_MAX_PAYLOAD];
};
static_assert(offsetof(DeviceNotification, Payload) == 12);
static_assert(sizeof(DeviceNotification) == 12 + NEMBRA_NOTIFICATION_MAX_PAYLOAD);
inline constexpr std::size_t NEMBRA_NOTIFICATION_HEADER_SIZE = offsetof(DeviceNotification, Payload);

// IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE request.
struct AsioBufferPreferredSizeRequest {
    std::uint32_t Instance;
    std::uint32_t SampleRate;
    std::uint32_t BufferSize;
    std::uint32_t Options;
};
static_assert(offsetof(AsioBufferPreferredSizeRequest, SampleRate) == 4);
static_assert(offsetof(AsioBufferPreferredSizeRequest, BufferSize) == 8);
static_assert(offsetof(AsioBufferPreferredSizeRequest, Options) == 12);
static_assert(sizeof(AsioBufferPreferredSizeRequest) == 16);

// IOCTL_NEMBRA_GET_ASIO_INSTANCE_INFO answer, for the device bound to the
// instance; sizes and latencies in samples of its clock rate.
struct AsioInstanceInfo {
    std::uint32_t NominalRate;  // the DSD rate in DSD mode
    std::uint32_t ClockRate;
    std::uint32_t AsioUsers;    // of the device's streaming engine
    std::uint32_t DsdMode;      // bit 0
    std::uint32_t Options;      // NEMBRA_ASIO_OPTION_SAFE_MODE
    std::uint32_t InputLatency;
    std::uint32_t OutputLatency;
    std::uint32_t PreferredBufferSize;
    std::uint32_t BufferSizeCount;  // at most 32
    std::uint32_t BufferSizes[32];
    std::uint8_t Reserved[32];
};
static_assert(offsetof(AsioInstanceInfo, ClockRate) == 4);
static_assert(offsetof(AsioInstanceInfo, AsioUsers) == 8);
static_assert(offsetof(AsioInstanceInfo, DsdMode) == 12);
static_assert(offsetof(AsioInstanceInfo, Options) == 16);
static_assert(offsetof(AsioInstanceInfo, InputLatency) == 20);
static_assert(offsetof(AsioInstanceInfo, OutputLatency) == 24);
static_assert(offsetof(AsioInstanceInfo, PreferredBufferSize) == 28);
static_assert(offsetof(AsioInstanceInfo, BufferSizeCount) == 32);
static_assert(offsetof(AsioInstanceInfo, BufferSizes) == 36);
static_assert(offsetof(AsioInstanceInfo, Reserved) == 164);
static_assert(sizeof(AsioInstanceInfo) == 196);

// The safe-mode bit of AsioInstanceInfo::Options and of the options of
// IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE.
inline constexpr std::uint32_t NEMBRA_ASIO_OPTION_SAFE_MODE = 1u << 16;

// IOCTL_NEMBRA_ASIO_SET_IO_FORMAT request.
inline constexpr std::uint32_t NEMBRA_ASIO_IO_FORMAT_PCM = 1u;
inline constexpr std::uint32_t NEMBRA_ASIO_IO_FORMAT_DSD = 2u;

// AsioChannelDescriptor::SampleType.
inline constexpr std::uint32_t NEMBRA_ASIO_SAMPLE_INT32 = 1u;
inline constexpr std::uint32_t NEMBRA_ASIO_SAMPLE_INT24 = 2u;  // 24 bits or fewer, in 32-bit words
inline constexpr std::uint32_t NEMBRA_ASIO_SAMPLE_FLOAT32 = 3u;
inline constexpr std::uint32_t NEMBRA_ASIO_SAMPLE_DSD = 10u;

// IOCTL_NEMBRA_ASIO_OPEN request.
struct AsioOpenRequest {
    std::uint32_t Instance;
    std::uint32_t Float;  // nonzero: the client exchanges 32-bit float samples
};
static_assert(offsetof(AsioOpenRequest, Float) == 4);
static_assert(sizeof(AsioOpenRequest) == 8);

// A channel as the ASIO requests name it.
struct AsioChannelRef {
    std::uint64_t DeviceId;
    std::uint64_t ChannelId;
};
static_assert(offsetof(AsioChannelRef, ChannelId) == 8);
static_assert(sizeof(AsioChannelRef) == 16);

// IOCTL_NEMBRA_ASIO_GET_STATE answer.
struct AsioDeviceState {
    std::uint32_t CurrentRate;  // the DSD rate in DSD mode
    std::uint32_t PcmRateCount;
    std::uint32_t PcmRates[32];
    std::uint32_t DsdRateCount;
    std::uint32_t DsdRates[32];
    std::uint32_t PreferredBufferSize;
    std::uint32_t MinimumBufferSize;
    std::uint32_t MaximumBufferSize;
    std::int32_t Granularity;  // -1: powers of two; 0: a single size
    std::uint32_t Formats;     // bit 0 PCM, bit 1 DSD available
    std::uint32_t CurrentMode;  // 1 PCM, 2 DSD
};
static_assert(offsetof(AsioDeviceState, PcmRates) == 8);
static_assert(offsetof(AsioDeviceState, DsdRateCount) == 136);
static_assert(offsetof(AsioDeviceState, DsdRates) == 140);
static_assert(offsetof(AsioDeviceState, PreferredBufferSize) == 268);
static_assert(offsetof(AsioDeviceState, Granularity) == 280);
static_assert(offsetof(AsioDeviceState, Formats) == 284);
static_assert(offsetof(AsioDeviceState, CurrentMode) == 288);
static_assert(sizeof(AsioDeviceState) == 292);

// IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST answer.
struct AsioChannelList {
    std::uint32_t InputCount;  // at most 256
    AsioChannelRef Inputs[256];
    std::uint32_t OutputCount;
    AsioChannelRef Outputs[256];
};
static_assert(offsetof(AsioChannelList, Inputs) == 4);
static_assert(offsetof(AsioChannelList, OutputCount) == 4100);
static_assert(offsetof(AsioChannelList, Outputs) == 4104);
static_assert(sizeof(AsioChannelList) == 8200);

// IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR answer.
struct AsioChannelDescriptor {
    std::uint64_t DeviceId;
    std::uint64_t ChannelId;
    std::uint32_t Direction;   // 1 input, 2 output
    std::uint32_t SampleType;  // 1, 2, 3 (float) or 10 (DSD)
    char16_t Name[42];         // at most 41 characters and a NUL
};
static_assert(offsetof(AsioChannelDescriptor, Direction) == 16);
static_assert(offsetof(AsioChannelDescriptor, SampleType) == 20);
static_assert(offsetof(AsioChannelDescriptor, Name) == 24);
static_assert(sizeof(AsioChannelDescriptor) == 108);

// IOCTL_NEMBRA_ASIO_GET_LATENCIES answer, in samples of the current rate.
struct AsioLatencies {
    std::uint32_t Input;
    std::uint32_t Output;
};
static_assert(sizeof(AsioLatencies) == 8);

// IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS request: four 8-byte slots; a 32-bit
// caller puts 32-bit values at the start of each slot.
struct AsioStatisticsRegistration {
    std::uint64_t TimingBlock;  // address of the client's 40-byte timing block
    std::uint64_t BufferReadyEvent;
    std::uint64_t ResetRequestEvent;
    std::uint64_t LatenciesChangedEvent;
};
static_assert(offsetof(AsioStatisticsRegistration, BufferReadyEvent) == 8);
static_assert(offsetof(AsioStatisticsRegistration, ResetRequestEvent) == 16);
static_assert(offsetof(AsioStatisticsRegistration, LatenciesChangedEvent) == 24);
static_assert(sizeof(AsioStatisticsRegistration) == 32);

// IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER request.
struct AsioChannelBufferRegistration {
    std::uint64_t ChannelId;
    std::uint32_t BytesPerHalf;
    std::uint32_t BitsPerSample;
    std::uint64_t Buffer;  // address of both halves; a 32-bit caller puts a u32 here
};
static_assert(offsetof(AsioChannelBufferRegistration, BytesPerHalf) == 8);
static_assert(offsetof(AsioChannelBufferRegistration, Buffer) == 16);
static_assert(sizeof(AsioChannelBufferRegistration) == 24);

// IOCTL_NEMBRA_ASIO_SET_SUSPENDED request.
struct AsioSuspendRequest {
    std::uint32_t Suspend;
    std::uint32_t Resume;
};
static_assert(offsetof(AsioSuspendRequest, Resume) == 4);
static_assert(sizeof(AsioSuspendRequest) == 8);

#pragma pack(pop)
