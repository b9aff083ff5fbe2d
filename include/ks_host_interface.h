// The kernel-streaming host contract between nembra and nembraks.
//
// nembraks loads on nembra's kernel-streaming child device and, at its start,
// sends IRP_MN_QUERY_INTERFACE for GUID_KS_HOST_INTERFACE with a
// KsHostInterfaceRecord. The answer exchanges two objects with tables of
// virtual operations:
//   - KsHostInterface (implemented by nembra, called by nembraks): connect,
//     sample rate, audio and MIDI streams, volume, mute and jack state;
//   - KsCallbackInterface (implemented by nembraks, called by nembra): filter
//     creation and destruction, stream buffer hand-off, change notifications.
//
// Both drivers compile their side against this header, so the tables agree
// by construction; no code addresses an operation by its position in the
// table. Neither interface is ever deleted through its contract pointer: each
// lives embedded in an object of the driver that implements it.
//
// Each side only stores and passes back the other side's objects:
//   KsFilter, KsPin               nembraks objects (filter handle, pin handle)
//   KsStreamClient, KsMidiStream  nembra objects (audio and MIDI stream)
// They are incomplete types here; only their owner defines them.
//
// Results of the operations are 32-bit status values where 0 is success;
// nembra answers some with XSTATUS codes (xstatus.h) in the same NTSTATUS
// slot, which every 0xEE... code fits as a failure value.
#pragma once

#include <cstddef>

#include <ntdef.h>
#include <wdm.h>

#include "xstatus.h"

class KsFilter;
class KsPin;
class KsStreamClient;
class KsMidiStream;

// {F11ED66D-0865-4697-B69C-73316F70E5A5}
inline constexpr GUID GUID_KS_HOST_INTERFACE = {
    0xF11ED66Du, 0x0865u, 0x4697u, {0xB6u, 0x9Cu, 0x73u, 0x31u, 0x6Fu, 0x70u, 0xE5u, 0xA5u}};

// Version of both interfaces and of the query record (0x060B).
inline constexpr ULONG KS_HOST_INTERFACE_VERSION = 1547u;
// Size of the query record, also the Size of the query's stack location.
inline constexpr USHORT KS_HOST_INTERFACE_RECORD_SIZE = 48u;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// A stream buffer that a pin lends to nembra. nembra reads Data and Size and
// writes BytesUsed before it hands the same pointer back to ReleaseBuffer.
// BytesUsed 0 gives the frame back unconsumed.
struct KsStreamBuffer {
    PUCHAR Data;          // the lent bytes
    ULONG Size;           // render: bytes to play; capture: room to fill
    ULONG BytesUsed;      // set to 0 by the pin, set by nembra
    PVOID StreamPointer;  // private to the pin
    UCHAR Reserved;       // always 0
};
static_assert(offsetof(KsStreamBuffer, Data) == 0);
static_assert(offsetof(KsStreamBuffer, Size) == 8);
static_assert(offsetof(KsStreamBuffer, BytesUsed) == 12);
static_assert(offsetof(KsStreamBuffer, StreamPointer) == 16);
static_assert(offsetof(KsStreamBuffer, Reserved) == 24);
static_assert(sizeof(KsStreamBuffer) == 32);

inline constexpr ULONG KS_CHANNEL_MAP_ENTRIES = 64u;
// Map entry of a device channel that no stream channel feeds or takes.
inline constexpr LONG KS_CHANNEL_MAP_NONE = -1;

// How the interleaved channels of a pin's format meet the filter's device
// channels. Map[d] is the stream channel that device channel d plays or
// records, KS_CHANNEL_MAP_NONE for none. nembra copies all 264 bytes.
struct KsChannelMap {
    ULONG DeviceChannels;  // the filter's channel count
    ULONG StreamChannels;  // channels of the pin's format
    LONG Map[KS_CHANNEL_MAP_ENTRIES];
};
static_assert(offsetof(KsChannelMap, DeviceChannels) == 0);
static_assert(offsetof(KsChannelMap, StreamChannels) == 4);
static_assert(offsetof(KsChannelMap, Map) == 8);
static_assert(sizeof(KsChannelMap) == 264);

// ---------------------------------------------------------------------------
// Filter description
// ---------------------------------------------------------------------------

// KsFilterBlob::Kind
inline constexpr ULONG KS_FILTER_KIND_AUDIO = 0u;
inline constexpr ULONG KS_FILTER_KIND_DIGITAL_AUDIO = 2u;  // audio with compressed formats
inline constexpr ULONG KS_FILTER_KIND_MIDI = 3u;

// KsFilterBlob::Direction
inline constexpr ULONG KS_FILTER_DIRECTION_CAPTURE = 0u;
inline constexpr ULONG KS_FILTER_DIRECTION_RENDER = 1u;

// KsFilterFormat::Type, also the sample type passed to SetStreamFormat and
// OpenAudioStream.
inline constexpr ULONG KS_FORMAT_TYPE_PCM16 = 1u;
inline constexpr ULONG KS_FORMAT_TYPE_PCM24 = 2u;
inline constexpr ULONG KS_FORMAT_TYPE_PCM32 = 3u;
inline constexpr ULONG KS_FORMAT_TYPE_AC3 = 4u;      // over the digital interface
inline constexpr ULONG KS_FORMAT_TYPE_WMA_PRO = 5u;  // over the digital interface

// Pin format code passed to SetStreamFormat and OpenAudioStream: the
// encoding of the samples in the pin's stream buffers.
inline constexpr ULONG KS_PIN_FORMAT_PCM32 = 1u;
inline constexpr ULONG KS_PIN_FORMAT_PCM24_IN_32 = 2u;  // 24 bits in 32-bit containers
inline constexpr ULONG KS_PIN_FORMAT_PCM24_PACKED = 3u;
inline constexpr ULONG KS_PIN_FORMAT_PCM16 = 4u;
inline constexpr ULONG KS_PIN_FORMAT_AC3 = 5u;
inline constexpr ULONG KS_PIN_FORMAT_WMA_PRO = 6u;

// KsFilterBlob::Flags
inline constexpr ULONG KS_FILTER_FLAG_VOLUME_NODE = 0x1u;
inline constexpr ULONG KS_FILTER_FLAG_VOLUME_MASTER_ONLY = 0x2u;
inline constexpr ULONG KS_FILTER_FLAG_MUTE_NODE = 0x4u;
inline constexpr ULONG KS_FILTER_FLAG_MUTE_MASTER_ONLY = 0x8u;
inline constexpr ULONG KS_FILTER_FLAG_MIDI_SHARED = 0x100u;  // any number of MIDI pin instances
inline constexpr ULONG KS_FILTER_FLAG_JACK_DETECTION = 0x400u;
inline constexpr ULONG KS_FILTER_FLAG_PIN_CATEGORY = 0x10000u;
inline constexpr ULONG KS_FILTER_FLAG_PIN_NAME = 0x20000u;
inline constexpr ULONG KS_FILTER_FLAG_NO_INTERSECT_HANDLER = 0x80000u;
inline constexpr ULONG KS_FILTER_FLAG_REJECT_MONO = 0x100000u;
inline constexpr ULONG KS_FILTER_FLAG_AUDIO_EFFECTS = 0x200000u;
inline constexpr ULONG KS_FILTER_FLAG_EXACT_CHANNEL_COUNT = 0x400000u;
inline constexpr ULONG KS_FILTER_FLAG_NO_PROPOSED_FORMAT = 0x800000u;
inline constexpr ULONG KS_FILTER_FLAG_PROPOSED_CHANNEL_COUNT = 0x1000000u;

inline constexpr ULONG KS_FILTER_MAX_FORMATS = 5u;
inline constexpr ULONG KS_FILTER_MAX_RATES = 14u;
inline constexpr ULONG KS_FILTER_MAX_CHANNELS = 64u;
inline constexpr ULONG KS_FILTER_MAX_JACKS = 64u;
inline constexpr ULONG KS_FILTER_REFERENCE_CHARS = 128u;
inline constexpr ULONG KS_FILTER_FRIENDLY_NAME_CHARS = 64u;
inline constexpr ULONG KS_FILTER_SUBKEY_CHARS = 256u;

struct KsFilterFormat {
    ULONG Type;       // KS_FORMAT_TYPE_...
    ULONG RateCount;  // valid entries of Rates
    ULONG Rates[KS_FILTER_MAX_RATES];
};
static_assert(sizeof(KsFilterFormat) == 64);

// Volume range of one channel in 1/65536 dB.
struct KsFilterVolumeRange {
    LONG Minimum;
    LONG Maximum;
    LONG Step;
};
static_assert(sizeof(KsFilterVolumeRange) == 12);

// One jack. The last six fields are those of the kernel-streaming jack
// description in its order, so a reader that starts 4 bytes into the jack
// array sees jack descriptions of 28 bytes whose seventh word is the next
// jack's ChannelCount (and is not used).
struct KsFilterJack {
    ULONG ChannelCount;
    ULONG ChannelMapping;
    ULONG Color;
    ULONG ConnectionType;
    ULONG GeoLocation;
    ULONG GenLocation;
    ULONG PortConnection;
};
static_assert(sizeof(KsFilterJack) == 28);

// The description of one filter that nembra hands to
// KsCallbackInterface::CreateFilter. The record starts zeroed; nembraks copies
// it whole, so the caller may free it after the call.
struct KsFilterBlob {
    ULONG Kind;       // KS_FILTER_KIND_...
    ULONG Direction;  // KS_FILTER_DIRECTION_...
    WCHAR ReferenceString[KS_FILTER_REFERENCE_CHARS];  // zero-terminated
    WCHAR FriendlyName[KS_FILTER_FRIENDLY_NAME_CHARS];  // at most 63 characters
    GUID PinCategory;                                  // with KS_FILTER_FLAG_PIN_CATEGORY
    GUID PinName;                                      // with KS_FILTER_FLAG_PIN_NAME
    ULONG ChannelCount;
    ULONG ProposedChannelCount;  // the channel limit, with KS_FILTER_FLAG_PROPOSED_CHANNEL_COUNT
    ULONG FormatCount;           // 0 to 5
    KsFilterFormat Formats[KS_FILTER_MAX_FORMATS];
    ULONG Flags;  // KS_FILTER_FLAG_...
    // Per channel; entry 0 holds the master range with KS_FILTER_FLAG_VOLUME_MASTER_ONLY.
    KsFilterVolumeRange VolumeRanges[KS_FILTER_MAX_CHANNELS];
    ULONG JackCount;  // 0 to 64
    KsFilterJack Jacks[KS_FILTER_MAX_JACKS];
    // Path of the sound device's key below the device's hardware key.
    WCHAR RegistrySubkey[KS_FILTER_SUBKEY_CHARS];
    ULONG Reserved;
    // Physical device object of the USB audio device (null for MIDI filters).
    PDEVICE_OBJECT DeviceObject;
};
static_assert(offsetof(KsFilterBlob, Kind) == 0);
static_assert(offsetof(KsFilterBlob, Direction) == 4);
static_assert(offsetof(KsFilterBlob, ReferenceString) == 8);
static_assert(offsetof(KsFilterBlob, FriendlyName) == 264);
static_assert(offsetof(KsFilterBlob, PinCategory) == 392);
static_assert(offsetof(KsFilterBlob, PinName) == 408);
static_assert(offsetof(KsFilterBlob, ChannelCount) == 424);
static_assert(offsetof(KsFilterBlob, ProposedChannelCount) == 428);
static_assert(offsetof(KsFilterBlob, FormatCount) == 432);
static_assert(offsetof(KsFilterBlob, Formats) == 436);
static_assert(offsetof(KsFilterBlob, Flags) == 756);
static_assert(offsetof(KsFilterBlob, VolumeRanges) == 760);
static_assert(offsetof(KsFilterBlob, JackCount) == 1528);
static_assert(offsetof(KsFilterBlob, Jacks) == 1532);
static_assert(offsetof(KsFilterBlob, Jacks) + offsetof(KsFilterJack, ChannelMapping) == 1536);
static_assert(offsetof(KsFilterBlob, RegistrySubkey) == 3324);
static_assert(offsetof(KsFilterBlob, Reserved) == 3836);
static_assert(offsetof(KsFilterBlob, DeviceObject) == 3840);
static_assert(sizeof(KsFilterBlob) == 3848);

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------

// Implemented by nembraks (embedded in its device context), called by nembra.
// Filter handles are the KsFilter objects CreateFilter returned; pin handles
// are the KsPin objects the pin passed to OpenAudioStream / OpenMidiStream.
class KsCallbackInterface {
public:
    // KS_HOST_INTERFACE_VERSION.
    virtual ULONG GetVersion() = 0;
    // Unused; answers 0.
    virtual NTSTATUS Reserved1() = 0;
    // Accepted and ignored. Called when a child connects and when the level
    // is set through the device I/O control interface.
    virtual void SetDiagnosticLevel(ULONG level) = 0;
    // Unused; answers 0.
    virtual NTSTATUS Reserved3() = 0;
    // Builds and publishes one filter. 0: the filter exists and *filter holds
    // its handle; any other status: *filter is not written. PASSIVE_LEVEL.
    virtual NTSTATUS CreateFilter(KsFilter** filter, ULONG64 ownerId, const KsFilterBlob* blob) = 0;
    // Deletes the filter's factory and its open filters.
    virtual void DestroyFilter(KsFilter* filter) = 0;
    // The pin's next buffer, or null while one is lent or no frame is queued.
    // Callable at DISPATCH_LEVEL.
    virtual KsStreamBuffer* GetBuffer(KsPin* pin) = 0;
    // Returns the buffer GetBuffer lent. Callable at DISPATCH_LEVEL.
    virtual void ReleaseBuffer(KsPin* pin, KsStreamBuffer* buffer) = 0;
    // Raise the control-change event on every open instance of the filter.
    virtual void NotifyVolumeChange(KsFilter* filter) = 0;
    virtual void NotifyMuteChange(KsFilter* filter) = 0;
    // Raise the jack-information-change event on every open instance.
    virtual void NotifyJackChange(KsFilter* filter) = 0;
    // Unused; accepts and ignores the value.
    virtual void Reserved11(ULONG value) = 0;

protected:
    ~KsCallbackInterface() = default;
};

// Implemented by nembra (embedded in its kernel-streaming child device),
// called by nembraks. ownerId is the object id nembra gave CreateFilter for
// the sound device or MIDI port.
class KsHostInterface {
public:
    // KS_HOST_INTERFACE_VERSION.
    virtual ULONG GetVersion() = 0;
    // Detaches the callback object; nembra calls it no more afterwards.
    virtual void Release() = 0;
    // Queues the creation of every filter of the device; answers 0.
    virtual NTSTATUS Connect() = 0;
    virtual NTSTATUS GetSampleRate(ULONG64 ownerId, ULONG* rate) = 0;
    // sampleType: KS_FORMAT_TYPE_...; formatCode: KS_PIN_FORMAT_...
    virtual NTSTATUS SetStreamFormat(ULONG64 ownerId, ULONG rate, ULONG sampleType, ULONG formatCode) = 0;
    // *stream is null on failure.
    virtual NTSTATUS OpenAudioStream(KsStreamClient** stream, ULONG64 ownerId, KsPin* pin, ULONG rate,
                                     ULONG sampleType, ULONG formatCode) = 0;
    virtual void CloseAudioStream(KsStreamClient* stream) = 0;
    virtual NTSTATUS StartAudioStream(KsStreamClient* stream, const KsChannelMap* map) = 0;
    virtual void StopAudioStream(KsStreamClient* stream) = 0;
    // channel -1 is the master. Volumes in 1/65536 dB.
    virtual NTSTATUS GetVolume(ULONG64 ownerId, LONG channel, LONG* volume) = 0;
    virtual NTSTATUS SetVolume(ULONG64 ownerId, LONG channel, LONG volume) = 0;
    virtual NTSTATUS GetMute(ULONG64 ownerId, LONG channel, UCHAR* mute) = 0;
    virtual NTSTATUS SetMute(ULONG64 ownerId, LONG channel, ULONG mute) = 0;
    virtual NTSTATUS GetJackState(ULONG64 ownerId, ULONG jackIndex, UCHAR* connected) = 0;
    // *stream is null on failure.
    virtual NTSTATUS OpenMidiStream(KsMidiStream** stream, ULONG64 ownerId, KsPin* pin) = 0;
    virtual void CloseMidiStream(KsMidiStream* stream) = 0;
    virtual NTSTATUS StartMidiStream(KsMidiStream* stream) = 0;
    virtual void StopMidiStream(KsMidiStream* stream) = 0;
    virtual void KickMidiOutput(KsMidiStream* stream) = 0;

protected:
    ~KsHostInterface() = default;
};

// The buffer of the GUID_KS_HOST_INTERFACE query. The first 32 bytes are the
// standard INTERFACE header (Size, Version; Context and the two reference
// routines are not used by either side). nembraks fills the header and
// CallbackInterface; nembra writes HostInterface when it answers.
struct KsHostInterfaceRecord {
    INTERFACE Header;
    KsCallbackInterface* CallbackInterface;  // in
    KsHostInterface* HostInterface;          // out
};
static_assert(offsetof(KsHostInterfaceRecord, Header) == 0);
static_assert(offsetof(KsHostInterfaceRecord, Header.Size) == 0);
static_assert(offsetof(KsHostInterfaceRecord, Header.Version) == 2);
static_assert(offsetof(KsHostInterfaceRecord, Header.Context) == 8);
static_assert(offsetof(KsHostInterfaceRecord, Header.InterfaceReference) == 16);
static_assert(offsetof(KsHostInterfaceRecord, Header.InterfaceDereference) == 24);
static_assert(offsetof(KsHostInterfaceRecord, CallbackInterface) == 32);
static_assert(offsetof(KsHostInterfaceRecord, HostInterface) == 40);
static_assert(sizeof(KsHostInterfaceRecord) == KS_HOST_INTERFACE_RECORD_SIZE);
