// MixerCtrl: the control panel's connection to the open device. It holds
// the device handle, the DSP mixer's version and channel counts, a copy of
// the device properties, the output volume and mute caches, the meter
// request block, and the thread that turns the API library's notification
// event into DeviceNotifyMessage posts to the owner window.
//
// Every call is made on the UI thread; the notification thread only waits
// and posts. Requests go only while a device is open and the export is
// present; otherwise an operation returns false (or a status) and changes
// nothing but what its comment says.
#pragma once

#include <windows.h>

#include <dsp_mixer_request.h>
#include <nembra_ioctl.h>

#include <cstdint>
#include <vector>

#include "nembra_api_dll.h"
#include "panel_thread.h"
#include "vendor_control.h"

// Posted to the owner window (wParam 0, lParam 0) for each signal of the
// notification event.
#ifndef PANEL_DEVICE_NOTIFY_MESSAGE
#define PANEL_DEVICE_NOTIFY_MESSAGE
inline constexpr UINT DeviceNotifyMessage = 0x8005;
#endif
// GetDspValue without NEMBRA_GetDspProperty (XSTATUS_NOT_SUPPORTED).
inline constexpr std::uint32_t kDspNotSupported = 0xEE000030u;

// The DSP mixer's channel counts (properties 100 to 105).
struct DspChannelCounts {
    std::uint32_t devOut = 0;
    std::uint32_t devIn = 0;
    std::uint32_t appIn = 0;
    std::uint32_t appOut = 0;
    std::uint32_t virtIn = 0;
    std::uint32_t virtOut = 0;
    std::uint32_t Sum() const { return devOut + devIn + appIn + appOut + virtIn + virtOut; }
    bool operator==(const DspChannelCounts&) const = default;
};

// The meter request (property 301): {77, 301}, then one 8-byte entry per
// channel (u32 is-output, byte kind, byte index, i16 level) in the group
// order AppIn, DevIn, VirtIn, DevOut, AppOut, VirtOut; 8 x (1 + the sum of
// the counts) bytes, levels 0. Kept as 8-byte units.
void BuildMeterRequestBlock(const DspChannelCounts& counts, std::vector<std::uint64_t>* block);
// The level of a channel's entry in an answered block, or -12000 when the
// kind is none of App, Dev, Virt, the index lies beyond its group's count or
// the entry beyond the block.
std::int16_t MeterEntryLevel(const std::vector<std::uint64_t>& block, const DspChannelCounts& counts, bool input,
                             std::uint8_t kind, std::uint8_t index);

class MixerCtrl : public Thread {
public:
    enum class OpenResult {
        Opened,
        EnumerateFailed,    // no enumeration export, or the enumeration failed
        NoDevice,           // no device (or no count export): no message
        OpenFailed,         // a step failed; a half-opened device was closed again
        DspMixerNotActive,  // the DSP mixer left its version answer unchanged
                            // (no processor yet): closed again, try later
    };

    explicit MixerCtrl(NembraApiDll& api = g_nembraApi);
    ~MixerCtrl() override;

    // The notification thread: posts DeviceNotifyMessage for each signal,
    // 50 ms apart, until the stop event; survives wait failures.
    std::uint32_t Run() override;

    // Opens the first enumerated device: enumerate, count, open index 0,
    // the DSP mixer version (16-byte get of property 42; word 2 must be 2),
    // the six channel counts in the order 100 to 105, the device properties,
    // the notification registration (all categories, flags 1) and the
    // notification thread. Any failure after the open closes the device.
    OpenResult OpenDevice();
    // Reads the six channel counts again (they change with the device's
    // formats); false, and the counts kept, when a read fails.
    bool ReadChannelCounts();
    // The window that receives DeviceNotifyMessage; set before OpenDevice.
    void SetOwnerWindow(HWND window) { owner_ = window; }

    // Output volume (direction 0) or input gain (direction 1) of a channel:
    // for an output the volume cache takes level / 127 first, whatever
    // follows. true when the request went out and succeeded.
    bool SetChannelVolume(std::uint16_t direction, std::uint16_t channel, std::uint8_t level);
    // The mute cache of an output takes (state != 0) only after success.
    bool SetChannelMute(std::uint16_t direction, std::uint16_t channel, std::uint8_t state);
    bool SetOutputBoost(std::uint8_t state);
    bool SetHiZ(std::uint8_t state);
    // The four serial number bytes in order; they are 0 unless the read
    // succeeded.
    bool ReadSerialNumber(std::uint8_t out[4]);
    // One vendor request with the fixed arguments (recipient device, type
    // vendor, one data byte, 500 ms): OUT with bRequest 3 and no
    // bytes-transferred pointer, IN with bRequest 0 and one. *value is
    // written only when the read succeeded.
    bool VendorOut(VendorControl control, std::uint16_t wValue, std::uint8_t value);
    bool VendorIn(VendorControl control, std::uint16_t wValue, std::uint8_t* value);
    // {77, id, 0} (12 bytes); the third word on success. kDspNotSupported
    // without the export.
    std::uint32_t GetDspValue(std::uint32_t id, std::uint32_t* value);
    // Set property 300 {77, 300, on}; meters-on becomes (status == 0) for
    // on, 0 for off. The status, or kDspNotSupported without the export.
    std::uint32_t EnableMeters(bool on);

    void BuildMeterRequest() { BuildMeterRequestBlock(counts_, &meterBlock_); }
    // Sends the meter request (when built, meters on and the export present);
    // the answer lands in the block, a failure leaves the last answer.
    void RequestMeterLevels();

    // Returns to "no device": meters off (property 300 = 0), the meter block
    // emptied, the thread stopped (no limit), the notification registration
    // withdrawn, the device closed, handle, counts and properties cleared.
    // Nothing without a device.
    void CloseDevice();

    // --- state ---
    bool IsOpen() const { return handle_ != 0; }
    NEMBRA_HANDLE Handle() const { return handle_; }
    // Where the handle lives, for windows that must see it go when the device closes.
    const NEMBRA_HANDLE* HandleAddress() const { return &handle_; }
    std::uint32_t DeviceIndex() const { return deviceIndex_; }
    const DspChannelCounts& Counts() const { return counts_; }
    const std::uint32_t* DspVersion() const { return dspVersion_; }
    const DeviceProperties& Properties() const { return properties_; }
    std::uint8_t FirmwareMajor() const { return static_cast<std::uint8_t>(properties_.BcdDevice >> 8); }
    std::uint8_t FirmwareMinor() const { return static_cast<std::uint8_t>(properties_.BcdDevice); }
    bool MetersOn() const { return metersOn_ != 0; }
    const std::vector<std::uint64_t>& MeterBlock() const { return meterBlock_; }
    // The caches by output channel number; 0 outside them.
    double VolumeCache(unsigned channel) const { return channel < kVolumeCacheSize ? volumeCache_[channel] : 0.0; }
    bool MuteCache(unsigned channel) const { return channel < kMuteCacheSize && muteCache_[channel] != 0; }
    NembraApiDll& Api() const { return api_; }
    // The caches as the status poll reads the device back.
    void SetVolumeCache(unsigned channel, double value) {
        if (channel < kVolumeCacheSize) volumeCache_[channel] = value;
    }
    void SetMuteCache(unsigned channel, bool muted) {
        if (channel < kMuteCacheSize) muteCache_[channel] = muted ? 1 : 0;
    }

    static constexpr unsigned kVolumeCacheSize = 10;
    static constexpr unsigned kMuteCacheSize = 12;

private:
    OpenResult FailOpen();

    NembraApiDll& api_;
    DeviceProperties properties_{};
    NEMBRA_HANDLE handle_ = 0;
    std::uint32_t dspVersion_[2] = {};
    DspChannelCounts counts_;
    std::vector<std::uint64_t> meterBlock_;
    std::uint8_t metersOn_ = 0;
    WnAutoResetEvent notifyEvent_;
    HWND owner_ = nullptr;
    std::uint32_t deviceIndex_ = 0;
    std::uint8_t muteCache_[kMuteCacheSize] = {};
    double volumeCache_[kVolumeCacheSize] = {};
};

// The firmware update's progress from NEMBRA_GetDfuStatus: 0, 5, 10,
// 10 + done x 80 / total (10 when total is 0), 95, 100 for the states 0 to
// 5; -1 for a failed run, another state, a failed call or a missing export.
// 100 and -1 end the run (NEMBRA_EndDfuProc, then NEMBRA_UnloadFirmwareImage).
int PollDfuProgress(NembraApiDll& api = g_nembraApi);
