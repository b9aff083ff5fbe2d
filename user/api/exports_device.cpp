// Exports that read and change one open device: identity and mode, sample
// rate, clock source, stream formats and profiles, channels, volume and
// mute, peak meters, stream channel lists and DSP properties. Each is one
// or a few requests to nembra on the handle's device, under the API lock.
#include <windows.h>

#include <cstring>

#include <nembra_ioctl.h>
#include <xstatus.h>

#include "device_lists.h"
#include "driver_api.h"
#include "nembraapi.h"

using nembraapi::CopyList;
using nembraapi::ListCount;
using nembraapi::ListCurrent;

namespace {

// A byte size made from a caller's count: refused (false) above 32 bits.
bool SizeOf(std::uint32_t count, std::uint32_t recordSize, std::uint32_t* bytes) {
    // The product is computed in 64 bits so it cannot wrap. For example, a count of 0x40000000
    // with 8-byte records gives 0x200000000, which is refused. A count of 3 with 12-byte records
    // gives 36 bytes. A count of 0 gives 0 bytes and is accepted.
    const std::uint64_t size = std::uint64_t{count} * recordSize;
    if (size > 0xFFFFFFFFu) return false;
    *bytes = static_cast<std::uint32_t>(size);
    return true;
}

// Any nonzero input becomes 1, so 7 and 1 both select the input direction. The normalized value is
// what goes to the driver in the channel-count and channel-properties requests.
std::uint32_t Direction(std::uint32_t input) { return input != 0 ? 1u : 0u; }

// Input and output formats are read by two separate request codes. The same list layout is read in
// both cases.
std::uint32_t StreamFormatsCode(std::uint32_t input) {
    return input != 0 ? IOCTL_NEMBRA_GET_STREAM_FORMATS_IN : IOCTL_NEMBRA_GET_STREAM_FORMATS_OUT;
}

// One record serves both gets and sets. Gets pass a value of 0 and an answer record. Sets pass the
// value and a null answer, which sends a zero-length output buffer.
std::uint32_t ControlValue(std::uint32_t handle, std::uint32_t code, std::uint32_t input, std::uint32_t channel,
                           std::int16_t value, ChannelControlValue* answer) {
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        ChannelControlValue request{input, channel, value, 0};
        return device.Ioctl(code, &request, sizeof request, answer, answer != nullptr ? sizeof *answer : 0);
    });
}

// A channel's information record: cleared before anything else, so a
// caller's record holds no stale data whatever the call's result.
template <typename Request, typename Answer>
std::uint32_t ChannelInformation(std::uint32_t handle, std::uint32_t code, std::uint32_t input, std::uint32_t channel,
                                 Answer* answer) {
    // A null record is refused before any lookup, so no handle is resolved for it.
    if (answer == nullptr) return XSTATUS_INVALID_PARAMETER;
    std::memset(answer, 0, sizeof *answer);
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        Request request{input, channel};
        return device.Ioctl(code, &request, sizeof request, answer, sizeof *answer);
    });
}

// profiles must be non-null. A count of 0 passes SizeOf and sends an empty request, which the
// driver judges. The profiles are sent as one contiguous block of count records.
std::uint32_t SendProfiles(std::uint32_t handle, std::uint32_t code, const SoundDeviceProfile* profiles,
                           std::uint32_t count) {
    std::uint32_t bytes = 0;
    if (profiles == nullptr || !SizeOf(count, sizeof(SoundDeviceProfile), &bytes)) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle,
                          [&](NembraDevice& device) { return device.Ioctl(code, profiles, bytes, nullptr, 0); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity and mode

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceProperties(NEMBRA_HANDLE handle, DeviceProperties* properties) {
    // The driver writes straight into the caller's record, so its contents on failure depend on
    // the driver.
    if (properties == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return device.Ioctl(IOCTL_NEMBRA_GET_DEVICE_PROPERTIES, nullptr, 0, properties, sizeof *properties);
    });
}

// WithDevice is used, not WithOpenDevice, because the instance id is read from the device object
// without a request to the driver.
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceInstanceIdString(NEMBRA_HANDLE handle, WCHAR* buffer, uint32_t chars) {
    if (buffer == nullptr || chars == 0) return XSTATUS_INVALID_PARAMETER;
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        const WCHAR* id = device.InstanceId();
        if (id == nullptr) return XSTATUS_NOT_AVAILABLE;
        // The buffer must hold the id plus its terminator. For example, a 20-character id needs
        // chars of at least 21. The sum is formed in 64 bits so it cannot wrap.
        if (chars < std::uint64_t{WnStrLenW(id)} + 1) return XSTATUS_BUFFER_TOO_SMALL;
        WnStrCpyW(buffer, chars, id);
        return 0;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceContainerIdString(NEMBRA_HANDLE handle, WCHAR* buffer, uint32_t chars) {
    if (buffer == nullptr || chars == 0) return XSTATUS_INVALID_PARAMETER;
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        // StringFromGUID2 takes an int length, so counts above 0x7FFFFFFF are clamped rather than
        // turned negative.
        const int length = chars > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(chars);
        // StringFromGUID2 returns 0 when the buffer cannot hold the braced GUID string, which
        // needs 39 characters with its terminator.
        if (StringFromGUID2(device.ContainerId(), buffer, length) == 0) return XSTATUS_BUFFER_TOO_SMALL;
        return 0;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceUsbMode(NEMBRA_HANDLE handle, uint32_t* inDfuMode) {
    if (inDfuMode == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        DeviceUsbMode mode{};
        std::uint32_t status = device.Ioctl(IOCTL_NEMBRA_GET_DEVICE_USB_MODE, nullptr, 0, &mode, sizeof mode);
        // Any nonzero DfuMode is reported as 1, so the caller sees only 0 or 1.
        if (status == 0) *inDfuMode = mode.DfuMode != 0 ? 1u : 0u;
        return status;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetControlPanelOptions(NEMBRA_HANDLE handle, ControlPanelOptions* options) {
    if (options == nullptr) return XSTATUS_INVALID_PARAMETER;
    // WithDevice plus an explicit open check, in place of WithOpenDevice, lets the record be
    // zeroed even when the device is found but not open.
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        std::memset(options, 0, sizeof *options);
        if (!device.IsOpen()) return XSTATUS_NOT_OPENED;
        return device.Ioctl(IOCTL_NEMBRA_GET_CONTROL_PANEL_OPTIONS, nullptr, 0, options, sizeof *options);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetCustomString(NEMBRA_HANDLE handle, uint32_t index, const WCHAR* name, WCHAR* buffer,
                                               uint32_t chars) {
    // chars is turned into a byte count for both the clearing and the output length. A chars of 0
    // gives 0 bytes and is not refused here.
    std::uint32_t bytes = 0;
    if (name == nullptr || buffer == nullptr || !SizeOf(chars, sizeof(WCHAR), &bytes))
        return XSTATUS_INVALID_PARAMETER;
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        // The buffer is cleared before the open check, so a NOT_OPENED result still leaves it
        // zeroed.
        std::memset(buffer, 0, bytes);
        if (!device.IsOpen()) return XSTATUS_NOT_OPENED;
        CustomStringRequest request{};
        // The value-initialised request leaves the unused tail of ValueName zero.
        request.Source = index;
        WnStrCpyW(request.ValueName, 128, name);  // cut to 127 characters
        return device.Ioctl(IOCTL_NEMBRA_GET_CUSTOM_STRING, &request, sizeof request, buffer, bytes);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetClientInfo(NEMBRA_HANDLE handle, uint32_t* streamingActive, uint32_t* ksUsers,
                                             uint32_t* asioUsers) {
    // Each output is optional. Those given start at 0, so any failure, including a bad handle,
    // reports zeros.
    if (streamingActive != nullptr) *streamingActive = 0;
    if (ksUsers != nullptr) *ksUsers = 0;
    if (asioUsers != nullptr) *asioUsers = 0;
    // The three answers come from one request. None of them is written unless that request
    // succeeds.
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        ClientInfo info{};
        std::uint32_t status = device.Ioctl(IOCTL_NEMBRA_GET_CLIENT_INFO, nullptr, 0, &info, sizeof info);
        if (status == 0) {
            if (streamingActive != nullptr) *streamingActive = info.Running;
            if (ksUsers != nullptr) *ksUsers = info.KsUsers;
            if (asioUsers != nullptr) *asioUsers = info.AsioUsers;
        }
        return status;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDeviceStreamingMode(NEMBRA_HANDLE handle, uint32_t* mode) {
    if (mode == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        StreamingModeRecord answer{};
        // Only the Mode field of the answer reaches the caller.
        std::uint32_t status = device.Ioctl(IOCTL_NEMBRA_GET_DEVICE_STREAMING_MODE, nullptr, 0, &answer, sizeof answer);
        if (status == 0) *mode = answer.Mode;
        return status;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_SetDeviceStreamingMode(NEMBRA_HANDLE handle, uint32_t mode, uint32_t flags) {
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        // The same record type carries the mode and its flags on the set.
        StreamingModeRecord request{mode, flags};
        return device.Ioctl(IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE, &request, sizeof request, nullptr, 0);
    });
}

// ---------------------------------------------------------------------------
// Sample rate, clock source, stream formats and profiles

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetSupportedSampleRates(NEMBRA_HANDLE handle, uint32_t maxCount, uint32_t* rates,
                                                       uint32_t* count) {
    // A maxCount of 0 is refused before any request. *count is zeroed first, so every later
    // failure reports 0 entries.
    if (maxCount == 0 || rates == nullptr || count == nullptr) return XSTATUS_INVALID_PARAMETER;
    *count = 0;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        SampleRateList list{};
        std::uint32_t status = device.Ioctl(IOCTL_NEMBRA_GET_SUPPORTED_SAMPLE_RATES, nullptr, 0, &list, sizeof list);
        if (status != 0) return status;
        // The driver returns the whole list in one fixed-size record, and CopyList moves its
        // entries into the caller's array.
        return CopyList(list.Count, list.Rates, maxCount, rates, count);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetCurrentSampleRate(NEMBRA_HANDLE handle, uint32_t* rate) {
    if (rate == nullptr) return XSTATUS_INVALID_PARAMETER;
    // *rate is zeroed inside WithDevice before the open check, so NOT_OPENED also reports 0.
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        *rate = 0;
        if (!device.IsOpen()) return XSTATUS_NOT_OPENED;
        std::uint32_t answer = 0;
        std::uint32_t status = device.Ioctl(IOCTL_NEMBRA_GET_CURRENT_SAMPLE_RATE, nullptr, 0, &answer, sizeof answer);
        if (status == 0) *rate = answer;
        return status;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_SetSampleRate(NEMBRA_HANDLE handle, uint32_t rate) {
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return device.Ioctl(IOCTL_NEMBRA_SET_SAMPLE_RATE, &rate, sizeof rate, nullptr, 0);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetSupportedClockSources(NEMBRA_HANDLE handle, uint32_t maxCount,
                                                        ClockSourceInfo* sources, uint32_t* count) {
    // Unlike the channel-properties call, this one does not truncate: a device with more sources
    // than maxCount fails with BUFFER_TOO_SMALL.
    if (maxCount == 0 || sources == nullptr || count == nullptr) return XSTATUS_INVALID_PARAMETER;
    *count = 0;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        ClockSourceList list{};
        std::uint32_t status = device.Ioctl(IOCTL_NEMBRA_GET_CLOCK_SOURCES, nullptr, 0, &list, sizeof list);
        if (status != 0) return status;
        const std::uint32_t n = ListCount(list.Count);
        if (n > maxCount) return XSTATUS_BUFFER_TOO_SMALL;
        // Each source takes one extra request, keyed by the unit id from the list. On a failure
        // partway through, the earlier entries are already written but *count stays 0.
        for (std::uint32_t i = 0; i < n; ++i) {
            status = device.Ioctl(IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, &list.UnitIds[i], sizeof list.UnitIds[i],
                                  &sources[i], sizeof sources[i]);
            if (status != 0) return status;
        }
        *count = n;
        return 0u;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetClockSourceStatus(NEMBRA_HANDLE handle, uint32_t clockSourceId,
                                                    ClockSourceInfo* info) {
    if (info == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        // clockSourceId is the unit id as the clock-source list reports it. It is sent unchanged
        // as the request's input.
        return device.Ioctl(IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, &clockSourceId, sizeof clockSourceId, info,
                            sizeof *info);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetCurrentClockSource(NEMBRA_HANDLE handle, ClockSourceInfo* info) {
    if (info == nullptr) return XSTATUS_INVALID_PARAMETER;
    // This takes two requests: the list gives the current position, then that entry's unit id is
    // asked for its info.
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        ClockSourceList list{};
        std::uint32_t status = device.Ioctl(IOCTL_NEMBRA_GET_CLOCK_SOURCES, nullptr, 0, &list, sizeof list);
        if (status != 0) return status;
        std::uint32_t position = 0;
        // ListCurrent checks Current against Count before the position is used to index UnitIds.
        if ((status = ListCurrent(list.Count, list.Current, &position)) != 0) return status;
        return device.Ioctl(IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, &list.UnitIds[position], sizeof list.UnitIds[position],
                            info, sizeof *info);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_SetCurrentClockSource(NEMBRA_HANDLE handle, uint32_t clockSourceId) {
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return device.Ioctl(IOCTL_NEMBRA_SET_CURRENT_CLOCK_SOURCE, &clockSourceId, sizeof clockSourceId, nullptr, 0);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetSupportedStreamFormats(NEMBRA_HANDLE handle, uint32_t input, uint32_t maxCount,
                                                         StreamFormatEntry* formats, uint32_t* count) {
    if (maxCount == 0 || formats == nullptr || count == nullptr) return XSTATUS_INVALID_PARAMETER;
    *count = 0;
    // Direction picks the request code, and the list comes back whole in one record.
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        StreamFormatList list{};
        std::uint32_t status = device.Ioctl(StreamFormatsCode(input), nullptr, 0, &list, sizeof list);
        if (status != 0) return status;
        return CopyList(list.Count, list.Formats, maxCount, formats, count);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetCurrentStreamFormat(NEMBRA_HANDLE handle, uint32_t input, StreamFormatEntry* format) {
    if (format == nullptr) return XSTATUS_INVALID_PARAMETER;
    // Unlike the clock source, the current format is copied out of the list itself, without a
    // second request.
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        StreamFormatList list{};
        std::uint32_t status = device.Ioctl(StreamFormatsCode(input), nullptr, 0, &list, sizeof list);
        if (status != 0) return status;
        std::uint32_t position = 0;
        if ((status = ListCurrent(list.Count, list.Current, &position)) != 0) return status;
        std::memcpy(format, &list.Formats[position], sizeof *format);
        return 0u;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_SetCurrentStreamFormat(NEMBRA_HANDLE handle, uint32_t input, uint32_t formatId) {
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        // Input and output formats are set by separate request codes. Any nonzero input means the
        // input direction.
        const std::uint32_t code =
            input != 0 ? IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_IN : IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT;
        return device.Ioctl(code, &formatId, sizeof formatId, nullptr, 0);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetStreamFormatSelectionMode(NEMBRA_HANDLE handle, uint32_t* mode) {
    if (mode == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        std::uint32_t answer = 0;
        std::uint32_t status =
            device.Ioctl(IOCTL_NEMBRA_GET_STREAM_FORMAT_SELECTION_MODE, nullptr, 0, &answer, sizeof answer);
        if (status == 0) *mode = answer;
        return status;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_SetSoundDeviceProfile(NEMBRA_HANDLE handle, const SoundDeviceProfile* profiles,
                                                     uint32_t count) {
    // Real and virtual profiles share SendProfiles and differ only in the request code.
    return SendProfiles(handle, IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE, profiles, count);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_SetVirtualSoundDeviceProfile(NEMBRA_HANDLE handle, const SoundDeviceProfile* profiles,
                                                            uint32_t count) {
    return SendProfiles(handle, IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE, profiles, count);
}

// The caller's array must be at least as long as request.Hidden, because that many bytes are
// copied from it whatever the format.
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetHwChannelHiddenFlags(NEMBRA_HANDLE handle, uint32_t formatId,
                                                       const uint8_t* hiddenFlags) {
    if (hiddenFlags == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        HwChannelHiddenFlags request{};
        request.StreamFormatId = formatId;
        std::memcpy(request.Hidden, hiddenFlags, sizeof request.Hidden);
        return device.Ioctl(IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS, &request, sizeof request, nullptr, 0);
    });
}

// ---------------------------------------------------------------------------
// Channels, volume and mute

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetChannelInfo(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel,
                                              ChannelInfo* info) {
    // The record is zeroed in ChannelInformation before the handle is resolved, so a bad handle
    // still leaves it cleared.
    return ChannelInformation<ChannelInfoRequest>(handle, IOCTL_NEMBRA_GET_CHANNEL_INFO, input, channel, info);
}

// The channel count is asked first, then one properties request is sent per channel. Extra
// channels are dropped silently: with 8 channels and a maxCount of 4, entries 0 to 3 are filled
// and *count is 4.
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetChannelProperties(NEMBRA_HANDLE handle, uint32_t input, uint32_t maxCount,
                                                    ChannelProperties* properties, uint32_t* count) {
    if (maxCount == 0 || properties == nullptr || count == nullptr) return XSTATUS_INVALID_PARAMETER;
    *count = 0;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        const std::uint32_t direction = Direction(input);
        std::uint32_t channels = 0;
        std::uint32_t status =
            device.Ioctl(IOCTL_NEMBRA_GET_CHANNEL_COUNT, &direction, sizeof direction, &channels, sizeof channels);
        if (status != 0) return status;
        const std::uint32_t n = channels < maxCount ? channels : maxCount;
        for (std::uint32_t i = 0; i < n; ++i) {
            ChannelPropertiesRequest request{direction, i};
            status = device.Ioctl(IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES, &request, sizeof request, &properties[i],
                                  sizeof properties[i]);
            if (status != 0) return status;
        }
        *count = n;
        return 0u;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetChannelIdString(NEMBRA_HANDLE handle, uint32_t input, uint32_t channelIndex,
                                                  char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return XSTATUS_INVALID_PARAMETER;
    // The id string is built by the device object, so WithDevice suffices and no open check is
    // made here.
    return WithDevice(handle, [&](NembraDevice& device) {
        return device.GetChannelIdString(input, channelIndex, buffer, size);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetChannelIndexForChannelIdString(NEMBRA_HANDLE handle, const char* channelId,
                                                                 uint32_t* input, uint32_t* channelIndex) {
    if (channelId == nullptr || input == nullptr || channelIndex == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        // The instance id is narrowed to bytes so ParseChannelId can match it against the id.
        // ParseChannelId also yields the direction to search.
        if (device.InstanceId() == nullptr) return XSTATUS_NOT_AVAILABLE;
        char instanceId[256];
        nembraapi::NarrowLowBytes(device.InstanceId(), instanceId, sizeof instanceId);
        std::uint32_t direction = 0;
        if (std::uint32_t status = nembraapi::ParseChannelId(channelId, instanceId, &direction)) return status;
        // The driver names its channels from index 0 up and refuses the first
        // index past the end.
        for (std::uint32_t index = 0;; ++index) {
            char candidate[512];
            std::uint32_t status = device.GetChannelIdString(direction, index, candidate, sizeof candidate);
            if (status == XSTATUS_INVALID_INDEX) return XSTATUS_OBJECT_NOT_FOUND;
            if (status != 0) return status;
            if (std::strcmp(candidate, channelId) == 0) {
                *input = direction;
                *channelIndex = index;
                return 0;
            }
            // This stops the loop before the index would wrap back to 0.
            if (index == 0xFFFFFFFFu) return XSTATUS_OBJECT_NOT_FOUND;
        }
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetVolume(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel, int16_t* volume) {
    if (volume == nullptr) return XSTATUS_INVALID_PARAMETER;
    *volume = 0;
    ChannelControlValue answer{};
    std::uint32_t status = ControlValue(handle, IOCTL_NEMBRA_GET_VOLUME, input, channel, 0, &answer);
    if (status == 0) *volume = answer.Value;
    return status;
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_SetVolume(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel, int32_t volume) {
    // The record holds 16 bits: -32768 goes out as 0x8000, 0x12345 as 0x2345.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(volume)));
    return ControlValue(handle, IOCTL_NEMBRA_SET_VOLUME, input, channel, value, nullptr);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetMute(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel, uint32_t* mute) {
    if (mute == nullptr) return XSTATUS_INVALID_PARAMETER;
    *mute = 0;
    ChannelControlValue answer{};
    std::uint32_t status = ControlValue(handle, IOCTL_NEMBRA_GET_MUTE, input, channel, 0, &answer);
    // The 16-bit value is sign-extended, so a Value of -1 reaches the caller as 0xFFFFFFFF.
    if (status == 0) *mute = static_cast<std::uint32_t>(static_cast<std::int32_t>(answer.Value));
    return status;
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_SetMute(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel, uint32_t mute) {
    // Only the low 16 bits are sent. For example, 0x10001 goes out as 1 and 0x10000 as 0, which
    // reads as unmuted.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(mute));
    return ControlValue(handle, IOCTL_NEMBRA_SET_MUTE, input, channel, value, nullptr);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetVolumeMuteInfo(NEMBRA_HANDLE handle, uint32_t input, uint32_t channel,
                                                 VolumeMuteInfo* info) {
    // This works like the channel info call: the record is cleared first and then filled from one
    // request.
    return ChannelInformation<VolumeMuteInfoRequest>(handle, IOCTL_NEMBRA_GET_VOLUME_MUTE_INFO, input, channel, info);
}

// ---------------------------------------------------------------------------
// Peak meters, stream channels and DSP properties

NEMBRAAPI NEMBRA_STATUS NEMBRA_EnablePeakMeters(NEMBRA_HANDLE handle, const PeakMeterChannel* channels, uint32_t count,
                                                uint32_t fallTimeMs) {
    // Unlike the peak-meter read, a count of 0 is refused here before any request.
    std::uint32_t bytes = 0;
    if (count == 0 || channels == nullptr || !SizeOf(count, sizeof(PeakMeterChannel), &bytes))
        return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        // The decay first, so the meters start with it.
        const float decay = nembraapi::PeakMeterDecayFactor(fallTimeMs);
        std::uint32_t status = device.Ioctl(IOCTL_NEMBRA_SET_PEAK_METER_DECAY, &decay, sizeof decay, nullptr, 0);
        if (status != 0) return status;
        // The device is checked again after the decay request, before the enable request is sent.
        if (!device.IsOpen()) return XSTATUS_NOT_OPENED;
        return device.Ioctl(IOCTL_NEMBRA_ENABLE_PEAK_METERS, channels, bytes, nullptr, 0);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_DisablePeakMeters(NEMBRA_HANDLE handle, const PeakMeterChannel* channels,
                                                 uint32_t count) {
    std::uint32_t bytes = 0;
    // The same channel records that were enabled are sent back as one block to disable them.
    if (count == 0 || channels == nullptr || !SizeOf(count, sizeof(PeakMeterChannel), &bytes))
        return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return device.Ioctl(IOCTL_NEMBRA_DISABLE_PEAK_METERS, channels, bytes, nullptr, 0);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetPeakMeters(NEMBRA_HANDLE handle, const PeakMeterChannel* channels,
                                             PeakMeterValue* values, uint32_t count) {
    // The input and output sizes both come from the one count, so there is one value per channel
    // asked for.
    std::uint32_t inBytes = 0;
    std::uint32_t outBytes = 0;
    if (channels == nullptr || values == nullptr || !SizeOf(count, sizeof(PeakMeterChannel), &inBytes) ||
        !SizeOf(count, sizeof(PeakMeterValue), &outBytes))
        return XSTATUS_INVALID_PARAMETER;
    // A count of 0 goes to the driver, which refuses it.
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return device.Ioctl(IOCTL_NEMBRA_GET_PEAK_METERS, channels, inBytes, values, outBytes);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetStreamChannelCount(NEMBRA_HANDLE handle, uint32_t listType, uint32_t* count) {
    if (count == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        std::uint32_t answer = 0;
        std::uint32_t status =
            device.Ioctl(IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT, &listType, sizeof listType, &answer, sizeof answer);
        if (status == 0) *count = answer;
        return status;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetStreamChannelIds(NEMBRA_HANDLE handle, uint32_t listType, uint32_t maxCount,
                                                   StreamChannelId* ids, uint32_t* count) {
    // The output buffer is sized from maxCount. The driver reports how many bytes it wrote.
    std::uint32_t bytes = 0;
    if (maxCount == 0 || ids == nullptr || count == nullptr || !SizeOf(maxCount, sizeof(StreamChannelId), &bytes))
        return XSTATUS_INVALID_PARAMETER;
    *count = 0;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        std::uint32_t returned = 0;
        std::uint32_t status =
            device.Ioctl(IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS, &listType, sizeof listType, ids, bytes, &returned);
        if (status == 0) {
            // Bytes are turned into whole records, dropping any partial one, and then capped at
            // maxCount.
            const std::uint32_t n = returned / sizeof(StreamChannelId);
            *count = n < maxCount ? n : maxCount;
        }
        return status;
    });
}

// The caller's buffer is both input and output: the driver reads the request from it and writes
// the answer back over it.
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDspProperty(NEMBRA_HANDLE handle, void* request, uint32_t size) {
    if (request == nullptr || size == 0) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return device.Ioctl(IOCTL_NEMBRA_GET_DSP_PROPERTY, request, size, request, size);
    });
}

// The set sends the caller's record as input only, with no output buffer.
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetDspProperty(NEMBRA_HANDLE handle, const void* request, uint32_t size) {
    if (request == nullptr || size == 0) return XSTATUS_INVALID_PARAMETER;
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return device.Ioctl(IOCTL_NEMBRA_SET_DSP_PROPERTY, request, size, nullptr, 0);
    });
}
