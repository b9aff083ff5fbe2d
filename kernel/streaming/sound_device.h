// A sound device: the set of channels that the kernel-streaming driver
// presents as one filter. The channel layer needs its list of running
// stream clients (walked by the mixers and distributors of the channels it
// binds) and the counters its clients keep of the stream buffers they
// borrow.
#pragma once

#include <intrusive_list.h>
#include <ks_host_interface.h>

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

class SoundDevice {
public:
    SoundDevice();
    SoundDevice(const SoundDevice&) = delete;
    SoundDevice& operator=(const SoundDevice&) = delete;

    KsStreamClient* FirstRunning() const { return static_cast<KsStreamClient*>(runningClients.first); }
    KsStreamClient* NextRunning(KsStreamClient* client) const {
        return static_cast<KsStreamClient*>(runningClients.Next(client));
    }

    // KsStreamClient::soundDeviceLink; changed only under the driver-wide
    // spin lock.
    IntrusiveList runningClients;
    KsBufferCounters bufferCounters;
};
