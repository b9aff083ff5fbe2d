// Sound devices: the filters of the USB audio device as the kernel-streaming
// driver presents them. A sound device is a named group of up to 64 channels
// of one direction (stream channels of the current stream format or virtual
// channels), configured in the registry or by the engine's defaults. It
// binds the engine's channels, describes its filter (formats, rates,
// volume and mute nodes, jacks), reserves its channels for the
// kernel-streaming streams and keeps the list of running stream clients
// that the channels' mixers and distributors walk.
#pragma once

#include <audio_function_controller.h>
#include <intrusive_list.h>
#include <ks_host_interface.h>
#include <work_items.h>

#include "streaming_base.h"

inline constexpr u32 kSoundDeviceMaxChannels = 64;
inline constexpr u32 kSoundDeviceMaxJacks = 64;
inline constexpr u32 kSoundDeviceNameChars = 64;      // with the terminator
inline constexpr u32 kSoundDevicePathChars = 256;     // with the terminator
inline constexpr u32 kSoundDeviceKeyNameChars = 64;   // with the terminator

// SoundDeviceConfig::direction
inline constexpr u32 kSoundDeviceRender = 0;
inline constexpr u32 kSoundDeviceCapture = 1;

// SoundDeviceConfig::type
inline constexpr u32 kSoundDeviceTypeAudio = 0;
inline constexpr u32 kSoundDeviceTypeCompressed = 2;  // audio with compressed formats

// The identity of one channel of a sound device, as the engine finds its
// channels by: direction, virtual or stream channel, index.
struct SoundDeviceSlot {
    u8 input;
    u8 isVirtual;
    u16 channelIndex;
};
static_assert(sizeof(SoundDeviceSlot) == 4);

// What the registry (or the engine's defaults) say about one sound device.
// The jacks use the layout of the filter description's jacks.
struct SoundDeviceConfig {
    u32 direction;           // kSoundDeviceCapture or kSoundDeviceRender
    u32 streamFormatNumber;  // alternate setting of the stream format; 0 without one
    u32 channelCount;        // 0 to 64
    SoundDeviceSlot slots[kSoundDeviceMaxChannels];
    WCHAR displayName[kSoundDeviceNameChars];
    u32 type;  // kSoundDeviceType...
    GUID pinCategory;
    GUID pinName;
    u8 pinCategoryPresent;
    u8 pinNamePresent;
    u8 rejectMono;
    u8 rejectLowerChannelCount;
    u32 jackCount;  // 0 to 64
    KsFilterJack jacks[kSoundDeviceMaxJacks];
    // Config\SoundDeviceProfiles\<profile>\<sound device key>.
    WCHAR registryPath[kSoundDevicePathChars];
    WCHAR keyName[kSoundDeviceKeyNameChars];
    u32 minSampleRate;     // default 0
    u32 maxSampleRate;     // default 0xFFFFFFFF
    u32 maxBitsPerSample;  // default 0xFFFFFFFF
    u8 emulate16Bit;
    u8 emulate16BitPresent;
    u8 emulate24Bit;
    u8 emulate24BitPresent;
    u32 proposedChannelCount;
    u8 proposedChannelCountPresent;
    u32 fxRegistrationMode;
    u8 fxRegistrationModePresent;

    // Zero, then the defaults of the limits.
    void Reset(bool input, u32 formatNumber) {
        RtlZeroMemory(this, sizeof(*this));
        direction = input ? kSoundDeviceCapture : kSoundDeviceRender;
        streamFormatNumber = formatNumber;
        maxSampleRate = 0xFFFFFFFFu;
        maxBitsPerSample = 0xFFFFFFFFu;
    }
    bool HasVirtualSlot() const {
        for (u32 i = 0; i < channelCount && i < kSoundDeviceMaxChannels; ++i) {
            if (slots[i].isVirtual != 0) return true;
        }
        return false;
    }
};

// Stream buffers borrowed from the kernel-streaming driver by the clients of
// one sound device.
struct KsBufferCounters {
    i32 framesPerBufferMin;
    i32 framesPerBufferMax;
    i32 framesPerBufferLast;
    u8 framesPerBufferValid;
    u32 buffersGot;
    u32 buffersReleased;
    u32 bufferFailures;

    // First value sets minimum, maximum and last; later values lower the
    // minimum or raise the maximum; every value becomes the last.
    void RecordFramesPerBuffer(i32 frames) {
        if (framesPerBufferValid == 0) {
            framesPerBufferMin = framesPerBufferMax = frames;
            framesPerBufferValid = 1;
        } else if (frames < framesPerBufferMin) {
            framesPerBufferMin = frames;
        } else if (frames > framesPerBufferMax) {
            framesPerBufferMax = frames;
        }
        framesPerBufferLast = frames;
    }
};

// The device values of the hardware key that shape a filter description.
struct KsFilterDeviceValues {
    u8 disableIntersectHandler;
    u8 rejectLowerChannelCount;
    u8 disableProposedFormatIn;   // DisableGetProposeDataFormatIN
    u8 disableProposedFormatOut;  // DisableGetProposeDataFormatOUT
    u32 proposedChannelCountIn;   // PcmChannelCountGetProposeDataFormatIn
    u8 proposedChannelCountInPresent;
    u32 proposedChannelCountOut;
    u8 proposedChannelCountOutPresent;
    u8 emulate16bitIn;
    u8 emulate16bitOut;
    u8 emulate24bitIn;
    u8 emulate24bitOut;
    u32 fxRegistrationMode;
    u32 ksSampleRateControl;
    u8 correctVolumeCharacteristic;
    u8 disableKsVolMuteIn;
    u8 disableKsVolMuteOut;
};

// What a sound device needs of its USB audio device and streaming engine.
class SoundDeviceHost {
public:
    virtual const KsFilterDeviceValues& FilterDeviceValues() = 0;
    // The audio function model (null before the device has one).
    virtual AudioFunctionController* SoundDeviceAudioFunction() = 0;
    // The physical device object of the USB device.
    virtual PDEVICE_OBJECT SoundDevicePdo() = 0;
    // The engine's channel of that identity, null when there is none.
    virtual AudioChannel* FindSoundDeviceChannel(bool input, bool isVirtual, u32 index) = 0;
    // The driver-wide spin lock, under which the running lists change.
    virtual PKSPIN_LOCK SoundDeviceSpinLock() = 0;
    // Whether kernel-streaming streams must stay away: DSD mode, or ASIO
    // clients of an instance that does not share the device.
    virtual bool KsStreamingRefused() = 0;
    // Whether the current stream format of a direction has a compressed
    // twin.
    virtual bool HasCompressedFormat(bool input) = 0;
    // Stops streaming, rebuilds the streams and channels with the
    // direction's compressed-format flag set to `on` and activates streaming
    // at the current rate (which binds the sound devices again).
    virtual XSTATUS SwitchCompressedFormat(bool input, bool on) = 0;

protected:
    ~SoundDeviceHost() = default;
};

// Whether the filters carry the current sample rate (their reference
// strings end in "_<rate>" and offer that rate only), so a rate change must
// recreate them: KsSampleRateControl 2 always; 0 on a class 2.0 function
// whose current clock source's frequency is not host-programmable; 1 never.
bool KsFiltersFollowSampleRate(const KsFilterDeviceValues& values, const AudioFunctionController* afc);

// What the kernel-streaming driver last read and set on one channel.
struct KsControlRecord {
    i32 lastVolumeSet;
    i32 lastMuteSet;
    i32 lastVolumeRead;
    i32 lastMuteRead;
};

// One filter of the device as the kernel-streaming driver presents it: up
// to 64 channels of one direction with their formats, controls and jacks.
//
// Configuration, binding, description, reservation and filter destruction
// run under the driver-wide mutex; binding and the running-client list also
// under the driver-wide spin lock, because the pump walks them.
class SoundDevice {
public:
    // A sound device without host or configuration: the channel layer's
    // view, with an empty running list.
    SoundDevice();
    // A new object id, the configuration copied, nothing bound, no filter.
    SoundDevice(SoundDeviceHost* owner, const SoundDeviceConfig& configuration);
    SoundDevice(const SoundDevice&) = delete;
    SoundDevice& operator=(const SoundDevice&) = delete;
    // Waits until no notifier runs on the object any more.
    ~SoundDevice();

    KsStreamClient* FirstRunning() const { return static_cast<KsStreamClient*>(runningClients.first); }
    // The running list changes only through these: every bound channel
    // counts the device as a client source while the list is not empty.
    void AddRunning(KsStreamClient* client);
    void RemoveRunning(KsStreamClient* client);  // nothing when it is not on the list
    KsStreamClient* PopRunning();
    KsStreamClient* NextRunning(KsStreamClient* client) const {
        return static_cast<KsStreamClient*>(runningClients.Next(client));
    }

    // Finds the engine's channels of the configuration's slots and binds
    // each to this sound device. A sound device that mixes stream and
    // virtual channels is refused (XSTATUS_INVALID_CONFIGURATION): the two
    // groups run on separate clocks of the pump and a client frame cannot
    // span both. On failure nothing stays bound and the channel count is 0.
    XSTATUS BindChannels();
    // Removes every binding of this sound device from its channels.
    void UnbindChannels();

    // Describes the filter (see the filter description in
    // ks_host_interface.h). Never fails: what is missing is left out.
    void FillKsFilterBlob(KsFilterBlob* blob);
    // Appends one format entry to the description.
    void AddFilterFormat(KsFilterBlob* blob, u32 formatType, u32 minimumRate, u32 maximumRate);
    // Jacks from the terminals of the channels: one per pair of channels
    // on one terminal.
    void BuildJackDescriptions(KsFilterBlob* blob);

    // Whether jack `jack` of the filter description has a plug in it, read
    // from the terminals' connector controls.
    XSTATUS IsJackInserted(u32 jack, u8* connected);

    // Takes every running client off the running list and gives back a
    // buffer it holds (0 bytes used), then destroys the filter. A client
    // stays open; the kernel-streaming driver may start it again on a new
    // filter.
    void DestroyKsFilter(KsCallbackInterface* callback);
    // Describes the filter and asks the kernel-streaming driver to build
    // it; its status (0: the handle is kept). PASSIVE_LEVEL, driver mutex.
    NTSTATUS CreateKsFilter(KsCallbackInterface* callback);

    // Counts one kernel-streaming stream of format type `formatType` on
    // every channel; AC-3 and WMA Pro switch the direction to its
    // compressed format and hold it. XSTATUS_IN_USE when the device cannot
    // share its channels now.
    XSTATUS Reserve(u32 formatType);
    // Undoes Reserve; the compressed format is given up only by the sound
    // device that holds it.
    void ReleaseReservation();
    // Only the channels' kernel-streaming claims of one stream (streaming
    // stops; the compressed format is left to the operation that stops).
    void ReleaseChannelClaims();

    bool IsInput() const { return input != 0; }

    // The change notifications of the filter (sound_device_notify.cpp),
    // scheduled at PASSIVE_LEVEL under the driver mutex. A volume change
    // (re)arms a 50 ms timer, so a burst of changes gives the filter one
    // notification; a mute or jack change queues a work item (a pending one
    // runs once, with the latest callback object). Jack changes reach only
    // filters that declare jack detection.
    void ScheduleVolumeNotification(PDEVICE_OBJECT workDevice, KsCallbackInterface* callback);
    void ScheduleMuteNotification(PDEVICE_OBJECT workDevice, KsCallbackInterface* callback);
    void ScheduleJackNotification(PDEVICE_OBJECT workDevice, KsCallbackInterface* callback);
    // Drops what is scheduled and waits until no notifier runs.
    void CancelNotifications();
    // Whether the sound device holds a stream channel (not a virtual one)
    // of that index.
    bool HoldsStreamChannel(u32 index) const;
    // Appends this sound device's entry to the capture or render list of the
    // device statistics record (a full list takes nothing); with `reset` the
    // buffer counters and the first running client's timing restart after
    // they were copied. A null record only resets. Driver-wide spin lock
    // held.
    void FillStatistics(DeviceStatistics* record, bool reset);

    u64 id;
    u8 input;
    SoundDeviceHost* host;
    KsBufferCounters bufferCounters;
    // KsStreamClient::soundDeviceLink; changed only under the driver-wide
    // spin lock.
    IntrusiveList runningClients;
    u32 channelCount;  // bound channels
    AudioChannel* channels[kSoundDeviceMaxChannels];
    SoundDeviceConfig config;
    u32 bitResolution;  // common to the bound channels; 0 when none are bound
    KsFilterBlob filterBlob;
    u8 filterCreationFailed;
    u8 compressedReservation;  // a stream of format type 4 or 5 holds the device
    KsFilter* filterHandle;
    KsControlRecord controls[kSoundDeviceMaxChannels];  // the master uses record 0
    // Allocated on the first notification (null until then).
    struct Notifiers {
        TimerWorkItem volume;
        WorkItemHelper mute;
        WorkItemHelper jack;
    };
    Notifiers* notifiers;
    IntrusiveListLink engineLink;  // in the engine's sound device list

private:
    // The channel map entry of slot i, or null.
    ChannelUnitsInfo* SlotUnits(u32 slot);
};

// The sound devices of one engine.
struct SoundDeviceList : IntrusiveList {
    SoundDeviceList() { Init(INTRUSIVE_LINK_OFFSET(SoundDevice, engineLink)); }
    SoundDevice* First() const { return static_cast<SoundDevice*>(first); }
    SoundDevice* NextOf(SoundDevice* device) const { return static_cast<SoundDevice*>(Next(device)); }
};
