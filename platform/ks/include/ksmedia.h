// Audio and music on the kernel-streaming class: wave formats and their
// kernel-streaming wrappers, audio and music data ranges, node types, pin
// categories, the audio, jack and signal-processing property sets and the
// audio events.
#pragma once

#include "ks.h"

// ---------------------------------------------------------------------------
// Wave formats (byte-packed, as they travel after a KSDATAFORMAT). The
// KSDATAFORMAT_* records are packed too, so their sizes are the bytes a
// format takes; the KSDATAFORMAT in one is 8-aligned only where the record
// is: copy a record that may not be before reading it through a
// KSDATAFORMAT pointer.

#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_DOLBY_AC3_SPDIF 0x0092
#define WAVE_FORMAT_WMASPDIF 0x0164
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)
typedef struct {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    USHORT cbSize;  // bytes that follow this record
} WAVEFORMATEX, *PWAVEFORMATEX;

typedef struct {
    WAVEFORMATEX Format;
    union {
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    ULONG dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;

typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;

typedef struct {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC, *PKSDSOUND_BUFFERDESC;

typedef struct {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
} KSDATAFORMAT_DSOUND, *PKSDATAFORMAT_DSOUND;
#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) == 72);
// A DSOUND format carries a WAVEFORMATEXTENSIBLE at offset 72: 112 bytes.
inline constexpr ULONG KSDATAFORMAT_DSOUND_EXTENSIBLE_SIZE = 64 + 8 + sizeof(WAVEFORMATEXTENSIBLE);
static_assert(KSDATAFORMAT_DSOUND_EXTENSIBLE_SIZE == 112);

// Speaker positions and the channel masks of common layouts.
#define SPEAKER_FRONT_LEFT 0x1
#define SPEAKER_FRONT_RIGHT 0x2
#define SPEAKER_FRONT_CENTER 0x4
#define SPEAKER_LOW_FREQUENCY 0x8
#define SPEAKER_BACK_LEFT 0x10
#define SPEAKER_BACK_RIGHT 0x20
#define SPEAKER_SIDE_LEFT 0x200
#define SPEAKER_SIDE_RIGHT 0x400
#define KSAUDIO_SPEAKER_MONO SPEAKER_FRONT_CENTER
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
#define KSAUDIO_SPEAKER_QUAD (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT)
#define KSAUDIO_SPEAKER_5POINT1 \
    (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | \
     SPEAKER_BACK_RIGHT)
#define KSAUDIO_SPEAKER_7POINT1_SURROUND (KSAUDIO_SPEAKER_5POINT1 | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT)
static_assert(KSAUDIO_SPEAKER_QUAD == 0x33 && KSAUDIO_SPEAKER_5POINT1 == 0x3F &&
              KSAUDIO_SPEAKER_7POINT1_SURROUND == 0x63F);

// ---------------------------------------------------------------------------
// Data ranges

typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

typedef struct {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
} KSDATARANGE_MUSIC, *PKSDATARANGE_MUSIC;
static_assert(sizeof(KSDATARANGE_MUSIC) == 96);

// One MIDI message (or part of one) in a music stream frame; the bytes
// follow, the record padded to a multiple of 4.
typedef struct {
    ULONG TimeDeltaMs;
    ULONG ByteCount;
} KSMUSICFORMAT, *PKSMUSICFORMAT;
static_assert(sizeof(KSMUSICFORMAT) == 8);

// ---------------------------------------------------------------------------
// Format, subformat and specifier identifiers

// Subformats of wave format tags: {tag-0000-0010-8000-00AA00389B71}.
#define KS_WAVE_SUBFORMAT(tag) GUID{(ULONG)(tag), 0x0000u, 0x0010u, {0x80u, 0x00u, 0x00u, 0xAAu, 0x00u, 0x38u, 0x9Bu, 0x71u}}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = KS_WAVE_SUBFORMAT(WAVE_FORMAT_PCM);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = KS_WAVE_SUBFORMAT(WAVE_FORMAT_IEEE_FLOAT);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL = KS_WAVE_SUBFORMAT(WAVE_FORMAT_DOLBY_AC3_SPDIF);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO = KS_WAVE_SUBFORMAT(WAVE_FORMAT_WMASPDIF);

// Identifiers of this class (consistent between the class, its minidrivers
// and their clients).
#define KS_MEDIA_GUID(a, b) GUID{0xE1DE00A1u, 0xE926u, 0x44F5u, {0xB1u, 0x3Au, 0x56u, 0xE8u, 0x18u, 0xECu, (a), (b)}}
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = KS_MEDIA_GUID(0x01, 0x01);
inline constexpr GUID KSDATAFORMAT_TYPE_MUSIC = KS_MEDIA_GUID(0x01, 0x02);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = KS_MEDIA_GUID(0x02, 0x01);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI = KS_MEDIA_GUID(0x02, 0x02);
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = KS_MEDIA_GUID(0x03, 0x01);
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = KS_MEDIA_GUID(0x03, 0x02);
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = KS_MEDIA_GUID(0x03, 0x03);
inline constexpr GUID KSMUSIC_TECHNOLOGY_PORT = KS_MEDIA_GUID(0x04, 0x01);

// Device interface categories of filters.
inline constexpr GUID KSCATEGORY_AUDIO = KS_MEDIA_GUID(0x05, 0x01);
inline constexpr GUID KSCATEGORY_RENDER = KS_MEDIA_GUID(0x05, 0x02);
inline constexpr GUID KSCATEGORY_CAPTURE = KS_MEDIA_GUID(0x05, 0x03);

// Node types (also the categories of bridge pins).
inline constexpr GUID KSNODETYPE_DAC = KS_MEDIA_GUID(0x06, 0x01);
inline constexpr GUID KSNODETYPE_ADC = KS_MEDIA_GUID(0x06, 0x02);
inline constexpr GUID KSNODETYPE_SPDIF_INTERFACE = KS_MEDIA_GUID(0x06, 0x03);
inline constexpr GUID KSNODETYPE_DIGITAL_AUDIO_INTERFACE = KS_MEDIA_GUID(0x06, 0x04);
inline constexpr GUID KSNODETYPE_SUM = KS_MEDIA_GUID(0x06, 0x05);
inline constexpr GUID KSNODETYPE_MUTE = KS_MEDIA_GUID(0x06, 0x06);
inline constexpr GUID KSNODETYPE_VOLUME = KS_MEDIA_GUID(0x06, 0x07);
inline constexpr GUID KSNODETYPE_SPEAKER = KS_MEDIA_GUID(0x06, 0x08);
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = KS_MEDIA_GUID(0x06, 0x09);

// Node names.
inline constexpr GUID KSAUDFNAME_MASTER_MUTE = KS_MEDIA_GUID(0x07, 0x01);
inline constexpr GUID KSAUDFNAME_MASTER_VOLUME = KS_MEDIA_GUID(0x07, 0x02);

// ---------------------------------------------------------------------------
// Audio properties and events

inline constexpr GUID KSPROPSETID_Audio = KS_MEDIA_GUID(0x08, 0x01);
#define KSPROPERTY_AUDIO_VOLUMELEVEL 4
#define KSPROPERTY_AUDIO_POSITION 5
#define KSPROPERTY_AUDIO_MUTE 13

// A channel of a node property (channel -1: the master channel).
typedef struct {
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);

typedef struct {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;
static_assert(sizeof(KSAUDIO_POSITION) == 16);

inline constexpr GUID KSPROPSETID_Jack = KS_MEDIA_GUID(0x08, 0x02);
#define KSPROPERTY_JACK_DESCRIPTION 1
#define KSPROPERTY_JACK_DESCRIPTION2 2

typedef ULONG EPcxConnectionType;
typedef ULONG EPcxGeoLocation;
typedef ULONG EPcxGenLocation;
typedef ULONG EPxcPortConnection;

typedef struct {
    ULONG ChannelMapping;
    ULONG Color;
    EPcxConnectionType ConnectionType;
    EPcxGeoLocation GeoLocation;
    EPcxGenLocation GenLocation;
    EPxcPortConnection PortConnection;
    LONG IsConnected;  // a BOOL
} KSJACK_DESCRIPTION, *PKSJACK_DESCRIPTION;
static_assert(sizeof(KSJACK_DESCRIPTION) == 28);

#define JACKDESC2_PRESENCE_DETECT_CAPABILITY 0x00000001

typedef struct {
    ULONG DeviceStateInfo;
    ULONG JackCapabilities;
} KSJACK_DESCRIPTION2, *PKSJACK_DESCRIPTION2;
static_assert(sizeof(KSJACK_DESCRIPTION2) == 8);

inline constexpr GUID KSPROPSETID_AudioSignalProcessing = KS_MEDIA_GUID(0x08, 0x03);
#define KSPROPERTY_AUDIOSIGNALPROCESSING_MODES 0

// {E1F89EB5-5F46-419B-967B-FF6770B98401}
inline constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = {
    0xE1F89EB5u, 0x5F46u, 0x419Bu, {0x96u, 0x7Bu, 0xFFu, 0x67u, 0x70u, 0xB9u, 0x84u, 0x01u}};
// {9E90EA20-B493-4FD1-A1A8-7E1361A956CF}
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9E90EA20u, 0xB493u, 0x4FD1u, {0xA1u, 0xA8u, 0x7Eu, 0x13u, 0x61u, 0xA9u, 0x56u, 0xCFu}};

inline constexpr GUID KSEVENTSETID_AudioControlChange = KS_MEDIA_GUID(0x09, 0x01);
#define KSEVENT_CONTROL_CHANGE 0
inline constexpr GUID KSEVENTSETID_PinCapsChange = KS_MEDIA_GUID(0x09, 0x02);
#define KSEVENT_PINCAPS_JACKINFOCHANGE 1
