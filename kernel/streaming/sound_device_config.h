// Sound device configuration of a USB audio device: the sound device
// profiles of each stream format, the sound devices of the current profile
// with their channel slots and jacks, and the kernel-streaming volume and
// mute routing of single channels.
//
// Registry layout below the device's hardware key:
//   Config\StreamFormatIn_%02u, Config\StreamFormatOut_%02u  (alternate setting)
//   Config\StreamIn, Config\StreamOut     (a direction without stream format)
//     ValidSoundDeviceProfiles   REG_MULTI_SZ, the profiles offered
//     CurrentSoundDeviceProfile  REG_SZ, the profile in use
//     DefaultSoundDeviceProfile  REG_SZ, used while the current one is unreadable
//   Config\SoundDeviceProfiles\<profile>        DisplayName
//     <sound device>                            Type, DisplayName, Virtual, ...
//       Loc_%02u   one channel slot each, numbered from 00
//       Jack_%02u  one jack each, numbered from 00
//
// The registry is outside input: a value of the wrong type, out of its
// limits or too long for its field leaves the default; a sound device whose
// configuration fails is left out and the others of its profile are still
// created; names never reach beyond their buffers. Profile names (from the
// registry or from a caller) must name one key, never a path. Every key
// opened is closed on every path. All of it runs at PASSIVE_LEVEL under the
// driver-wide mutex, which the callers hold.
#pragma once

#include <audio_function_controller.h>
#include <sound_device.h>

#include "channel_config.h"

inline constexpr u32 kSoundDeviceProfileNameChars = 64;      // with the terminator
inline constexpr u32 kSoundDeviceProfileDisplayChars = 128;  // with the terminator
inline constexpr u32 kCurrentProfileNameChars = 255;         // without the terminator

// One entry of a profile list as the device I/O control answer carries it.
struct SoundDeviceProfileEntry {
    WCHAR name[kSoundDeviceProfileNameChars];            // at most 63 characters
    WCHAR displayName[kSoundDeviceProfileDisplayChars];  // DisplayName of the profile key
};
static_assert(offsetof(SoundDeviceProfileEntry, name) == 0);
static_assert(offsetof(SoundDeviceProfileEntry, displayName) == 128);
static_assert(sizeof(SoundDeviceProfileEntry) == 384);

// What reading the sound devices needs of the streaming engine.
class SoundDeviceConfigSink {
public:
    // The virtual channels of a direction.
    virtual u32 VirtualChannelCount(bool input) = 0;
    // The engine's own sound devices of a direction, built when no profile
    // applies.
    virtual XSTATUS CreateDefaultSoundDevices(bool input) = 0;
    // Creates a sound device from a finished configuration and lists it.
    virtual XSTATUS AddSoundDevice(const SoundDeviceConfig& config) = 0;

protected:
    ~SoundDeviceConfigSink() = default;
};

// Makes `name` the current profile of a direction's stream-format key
// (`format` null: StreamIn / StreamOut). The profile must have its key
// under SoundDeviceProfiles (else the open status, nothing written). The
// name in use is CurrentSoundDeviceProfile, else DefaultSoundDeviceProfile;
// when it equals `name` character by character nothing is written and
// *changed stays 0; otherwise (also when neither value exists) the name is
// written and *changed is 1 on success. `name` is read within
// `nameChars` characters (a caller's buffer); a name that is not terminated
// there, is empty, is longer than 255 characters or holds a backslash is
// refused with STATUS_OBJECT_NAME_INVALID; no PDO gives
// XSTATUS_INTERNAL_ERROR.
NTSTATUS SetCurrentSoundDeviceProfile(PDEVICE_OBJECT pdo, bool input, const ChannelConfigFormat* format,
                                      const WCHAR* name, u32 nameChars, u8* changed);

// The profiles ValidSoundDeviceProfiles offers, in order, at most
// `capacity`: each entry zeroed, its name (at most 63 characters) and its
// DisplayName. Every failure to open a key or to read the list is
// XSTATUS_NOT_AVAILABLE; entries counted before a failure stay.
NTSTATUS ReadSoundDeviceProfileList(PDEVICE_OBJECT pdo, const ChannelConfigFormat* format, bool input,
                                    SoundDeviceProfileEntry* entries, u32 capacity, u32* count);

// The profile in use, as one entry; XSTATUS_NOT_AVAILABLE on any failure.
NTSTATUS ReadCurrentSoundDeviceProfile(PDEVICE_OBJECT pdo, const ChannelConfigFormat* format, bool input,
                                       SoundDeviceProfileEntry* entry);

// The sound devices of a direction's current profile, handed to the sink
// one by one. Without a Config key or a usable profile the sink builds its
// default sound devices; a profile without sound device keys yields none. A
// sound device that fails is left out. `format` is the direction's current
// stream format (null without one); `afc` receives the volume and mute
// routing of the Loc keys. Returns 0 at the end of the profile, the status
// that ended the enumeration otherwise (a key name longer than 66
// characters ends it with STATUS_BUFFER_OVERFLOW). A value out of its
// range is written to the event log of logObject (the device object; may
// be null).
NTSTATUS ReadSoundDeviceConfigs(PDEVICE_OBJECT pdo, bool input, AudioFunctionController* afc,
                                const AsStreamFormat* format, SoundDeviceConfigSink* sink, void* logObject = nullptr);

// One sound device key. `keyName` is cut to 63 characters in the record;
// `path` is the registry path of the profile key.
NTSTATUS ReadSoundDeviceConfig(HANDLE key, const WCHAR* keyName, const WCHAR* path, bool input,
                               AudioFunctionController* afc, const AsStreamFormat* format,
                               SoundDeviceConfigSink* sink, void* logObject = nullptr);

// Jack_00, Jack_01, ... into the record, with the default masks of
// consecutive channels. A jack without ChannelCount discards every jack.
NTSTATUS ReadJackConfig(HANDLE key, SoundDeviceConfig* config, void* logObject = nullptr);

// FeatureUnitId and LogicalChannel of a Loc key route the kernel-streaming
// volume and mute of stream channel `channel` (-1: the master) to that
// feature unit channel in the channel map of the format's direction. The
// Ignore flags only keep support from being added; support is never taken
// away.
NTSTATUS ReadKsVolumeNodeConfig(HANDLE slotKey, AudioFunctionController* afc, const AsStreamFormat* format,
                                LONG channel);
