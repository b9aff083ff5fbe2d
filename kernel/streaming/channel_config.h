// Channel and virtual channel configuration of a USB audio device: the
// virtual channels of the IN and OUT directions, read from the virtual
// channel profile that each stream format's key names, and the hidden flags
// of the hardware channels, read and written per stream format.
//
// Registry layout below the device's hardware key:
//   Config\StreamFormatIn_%02u, Config\StreamFormatOut_%02u  (alternate setting)
//   Config\StreamIn, Config\StreamOut     (a direction without stream format)
//     DefaultVirtualChannelProfile  REG_SZ, the profile's name
//     HwChannels\chan_%02u\Hidden   REG_DWORD, non-zero hides hardware channel %02u
//   Config\VirtualChannelProfiles\<profile>\Vchan_%02u  one virtual channel each,
//     numbered from 00; the first missing number ends the list
//     ChannelName    REG_SZ, at most 41 characters, required
//     BitsPerSample  REG_DWORD 16, 24 or 32 (default: the format's resolution)
//     ExposeToAsio   REG_DWORD (default 1)
//     Hidden         REG_DWORD (default 0)
//
// The registry is outside input: missing keys mean nothing is configured;
// a Vchan key without a usable name or with another bit count fails the
// whole virtual channel configuration. Every key opened is closed on every
// path. All of it runs at PASSIVE_LEVEL under the driver-wide mutex.
#pragma once

#include <audio_channel.h>
#include <af_streams.h>

// What the channel configuration needs of a stream format.
struct ChannelConfigFormat {
    u8 alternateSetting;
    u8 channelCount;
    u8 bitResolution;

    static ChannelConfigFormat Of(const AsStreamFormat& format) {
        return {format.AlternateSetting(), format.ChannelCount(), format.BitResolution()};
    }
};

// Receives the virtual channels as they are read: the streaming engine
// creates each channel (refusing while it streams) and lists it in its
// virtual input or output group. A failure ends the reading with its
// status.
class VirtualChannelSink {
public:
    virtual XSTATUS AddVirtualChannel(bool input, const ChannelIdentity& identity, const WCHAR* name) = 0;

protected:
    ~VirtualChannelSink() = default;
};

// Hidden flags of up to 256 hardware channels; bit i of byte i / 8 for
// channel i, least significant bit first.
struct HwChannelMask {
    u8 bits[32];

    void Clear() { RtlZeroMemory(bits, sizeof(bits)); }
    bool IsHidden(u32 channel) const { return channel < 256 && (bits[channel / 8] & (1u << (channel % 8))) != 0; }
    void SetHidden(u32 channel) {
        if (channel < 256) bits[channel / 8] |= static_cast<u8>(1u << (channel % 8));
    }
};

// The virtual channels of both directions, IN first, each read from the
// profile of its stream format's key (or of "StreamIn" / "StreamOut" when
// the direction has no format; its bit resolution then defaults to the
// other direction's). The sample format code of a virtual channel is 754
// on a float processing path, else 32. Returns 0 when the device has no
// PDO or no Config key (no virtual channels), XSTATUS_NO_MEMORY, or the
// first failure of a profile's channels. A BitsPerSample other than 16, 24
// or 32 is written to the event log of logObject (the device object; may be
// null).
XSTATUS ReadVirtualChannelConfig(PDEVICE_OBJECT pdo, const ChannelConfigFormat* in, const ChannelConfigFormat* out,
                                 bool recordingPathFloat, bool playbackPathFloat, VirtualChannelSink* sink,
                                 void* logObject = nullptr);

// The hidden hardware channels of a stream format (below its channel
// count). A missing key gives an empty mask and 0; no PDO gives
// XSTATUS_INTERNAL_ERROR; other failures are returned.
NTSTATUS ReadHwChannelConfig(PDEVICE_OBJECT pdo, const ChannelConfigFormat& format, bool recording,
                             HwChannelMask* mask);

// Writes Hidden (1 or 0) of every hardware channel of the format, creating
// the keys. A channel key that cannot be created is skipped.
NTSTATUS SaveHwChannelHiddenFlags(PDEVICE_OBJECT pdo, const ChannelConfigFormat& format, bool recording,
                                  const HwChannelMask& mask);
