// The statistics records of nembra's device I/O control interface:
// `DeviceStatistics`, the answer of IOCTL_NEMBRA_GET_DEVICE_STATISTICS (one
// device), and `DriverStatistics`, the answer of
// IOCTL_NEMBRA_DRIVER_STATISTICS (every device and every ASIO client).
//
// Records are little-endian with 4-byte packing: a 64-bit word may sit at an
// offset that is only a multiple of 4 (the coder words of a MIDI port, the
// device records inside DriverStatistics). Counts, flags and values are 32
// bits wide; text is NUL-terminated UTF-16. A list is a count followed by a
// fixed number of slots, filled from the first; a full list takes no more
// entries and empty slots stay zero. A timing triple with no value reads -1
// three times.
//
// This header depends on nothing but the standard library, so user-mode
// programs and kernel code can both include it.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 4)

// Minimum, maximum and last of a duration in microseconds, or -1 three times.
struct StatisticsTiming {
    std::int32_t minimum;
    std::int32_t maximum;
    std::int32_t last;
};
static_assert(sizeof(StatisticsTiming) == 12);

// ---------------------------------------------------------------------------
// Isochronous streams
// ---------------------------------------------------------------------------

// One isochronous stream (188 bytes).
struct StreamStatisticsEntry {
    char16_t name[8];  // "OUT", "IN" or "IN FB"
    std::uint32_t input;
    std::uint32_t feedback;
    std::uint32_t endpointAddress;
    std::uint32_t bytesPerInterval;
    std::uint32_t interval;  // 125-microsecond units
    std::uint32_t sampleFormatCode;  // 0 for the feedback stream
    std::uint32_t runState;
    std::uint32_t requestsCompleted;
    std::uint32_t nonEmptyPackets;
    std::uint32_t emptyPackets;
    std::uint32_t requestCount;
    std::uint32_t msPerRequest;
    std::uint32_t packetsPerRequest;
    std::uint32_t frameSize;
    std::uint32_t maxSamplesPerPacket;
    std::int32_t fewestSamples;  // in a non-empty packet; -1 when none
    std::int32_t mostSamples;    // -1 when none
    std::uint32_t receiveState;  // IN data stream only
    std::uint32_t requestsInFlight;
    std::uint32_t underruns;  // completions handled while none of the stream's requests was in flight
    std::uint32_t completionWorkItems;
    std::uint32_t completionDpcs;
    std::uint32_t stalls;
    std::uint32_t failedAborts;
    std::uint32_t wrongLengthPackets;
    std::uint32_t oversizedPackets;
    std::uint32_t lateRequests;
    std::uint32_t failedRequests;  // cancelled ones not counted
    std::uint32_t lastFailedKernelStatus;
    std::uint32_t lastFailedUsbdStatus;
    std::uint32_t failedPackets;  // packets with a non-zero status
    std::uint32_t lastFailedPacketStatus;
    std::int32_t reserved[11];  // -1
};
static_assert(offsetof(StreamStatisticsEntry, input) == 16);
static_assert(offsetof(StreamStatisticsEntry, feedback) == 20);
static_assert(offsetof(StreamStatisticsEntry, endpointAddress) == 24);
static_assert(offsetof(StreamStatisticsEntry, bytesPerInterval) == 28);
static_assert(offsetof(StreamStatisticsEntry, interval) == 32);
static_assert(offsetof(StreamStatisticsEntry, sampleFormatCode) == 36);
static_assert(offsetof(StreamStatisticsEntry, runState) == 40);
static_assert(offsetof(StreamStatisticsEntry, requestsCompleted) == 44);
static_assert(offsetof(StreamStatisticsEntry, nonEmptyPackets) == 48);
static_assert(offsetof(StreamStatisticsEntry, emptyPackets) == 52);
static_assert(offsetof(StreamStatisticsEntry, requestCount) == 56);
static_assert(offsetof(StreamStatisticsEntry, msPerRequest) == 60);
static_assert(offsetof(StreamStatisticsEntry, packetsPerRequest) == 64);
static_assert(offsetof(StreamStatisticsEntry, frameSize) == 68);
static_assert(offsetof(StreamStatisticsEntry, maxSamplesPerPacket) == 72);
static_assert(offsetof(StreamStatisticsEntry, fewestSamples) == 76);
static_assert(offsetof(StreamStatisticsEntry, mostSamples) == 80);
static_assert(offsetof(StreamStatisticsEntry, receiveState) == 84);
static_assert(offsetof(StreamStatisticsEntry, requestsInFlight) == 88);
static_assert(offsetof(StreamStatisticsEntry, underruns) == 92);
static_assert(offsetof(StreamStatisticsEntry, completionWorkItems) == 96);
static_assert(offsetof(StreamStatisticsEntry, completionDpcs) == 100);
static_assert(offsetof(StreamStatisticsEntry, stalls) == 104);
static_assert(offsetof(StreamStatisticsEntry, failedAborts) == 108);
static_assert(offsetof(StreamStatisticsEntry, wrongLengthPackets) == 112);
static_assert(offsetof(StreamStatisticsEntry, oversizedPackets) == 116);
static_assert(offsetof(StreamStatisticsEntry, lateRequests) == 120);
static_assert(offsetof(StreamStatisticsEntry, failedRequests) == 124);
static_assert(offsetof(StreamStatisticsEntry, lastFailedKernelStatus) == 128);
static_assert(offsetof(StreamStatisticsEntry, lastFailedUsbdStatus) == 132);
static_assert(offsetof(StreamStatisticsEntry, failedPackets) == 136);
static_assert(offsetof(StreamStatisticsEntry, lastFailedPacketStatus) == 140);
static_assert(offsetof(StreamStatisticsEntry, reserved) == 144);
static_assert(sizeof(StreamStatisticsEntry) == 188);

struct StreamStatisticsList {
    std::uint32_t count;
    StreamStatisticsEntry entries[3];
};
static_assert(offsetof(StreamStatisticsList, entries) == 4);
static_assert(sizeof(StreamStatisticsList) == 568);

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

// One hardware or virtual channel (104 bytes).
struct ChannelStatisticsRecord {
    std::uint32_t input;
    std::uint32_t exposed;
    std::uint32_t index;
    std::uint32_t byteOffset;
    std::uint32_t bitResolution;
    std::uint32_t hidden;
    char16_t name[40];  // at most 39 characters; empty without a name
};
static_assert(offsetof(ChannelStatisticsRecord, name) == 24);
static_assert(sizeof(ChannelStatisticsRecord) == 104);

template <std::uint32_t N>
struct ChannelStatisticsList {
    static constexpr std::uint32_t kCapacity = N;
    std::uint32_t count;
    ChannelStatisticsRecord records[N];
};

// The four channel lists, in record order.
struct ChannelStatisticsLists {
    ChannelStatisticsList<64> streamInput;
    ChannelStatisticsList<64> streamOutput;
    ChannelStatisticsList<24> virtualInput;
    ChannelStatisticsList<24> virtualOutput;
};
static_assert(offsetof(ChannelStatisticsLists, streamOutput) == 6660);
static_assert(offsetof(ChannelStatisticsLists, virtualInput) == 13320);
static_assert(offsetof(ChannelStatisticsLists, virtualOutput) == 15820);
static_assert(sizeof(ChannelStatisticsLists) == 18320);

// ---------------------------------------------------------------------------
// Sound devices (kernel-streaming filters)
// ---------------------------------------------------------------------------

// One channel of a sound device (40 bytes).
struct SoundDeviceChannelStatistics {
    std::uint32_t slotIndex;
    std::uint32_t channelIndex;
    std::uint32_t isVirtual;
    std::int32_t volumeMinimum;  // 1/65536 dB, as the filter describes it
    std::int32_t volumeMaximum;
    std::int32_t volumeStep;
    // What the kernel-streaming driver last set and read on the slot.
    std::int32_t lastVolumeSet;
    std::int32_t lastMuteSet;
    std::int32_t lastVolumeRead;
    std::int32_t lastMuteRead;
};
static_assert(offsetof(SoundDeviceChannelStatistics, volumeStep) == 20);
static_assert(offsetof(SoundDeviceChannelStatistics, lastVolumeSet) == 24);
static_assert(sizeof(SoundDeviceChannelStatistics) == 40);

// One sound device (2728 bytes).
struct SoundDeviceStatisticsEntry {
    std::uint32_t input;
    std::uint32_t channelsBound;  // 1 when the channel count is not 0
    char16_t displayName[40];     // at most 39 characters
    std::uint32_t configuredChannels;
    std::uint32_t clientStreamChannels;  // of the first running client; 0 without one
    std::uint32_t clientFormatCode;      // of the first running client; -1 without one
    std::uint32_t volumeMasterOnly;
    std::uint32_t muteMasterOnly;
    std::uint32_t volumeNode;
    std::uint32_t muteNode;
    StatisticsTiming framesPerBuffer;  // frames, not microseconds
    std::uint32_t buffersGot;
    std::uint32_t buffersReleased;
    std::uint32_t bufferFailures;
    StatisticsTiming getBufferTime;      // of the first running client
    StatisticsTiming releaseBufferTime;  // of the first running client
    std::uint32_t channelCount;          // at most 64
    SoundDeviceChannelStatistics channels[64];
};
static_assert(offsetof(SoundDeviceStatisticsEntry, channelsBound) == 4);
static_assert(offsetof(SoundDeviceStatisticsEntry, displayName) == 8);
static_assert(offsetof(SoundDeviceStatisticsEntry, configuredChannels) == 88);
static_assert(offsetof(SoundDeviceStatisticsEntry, clientStreamChannels) == 92);
static_assert(offsetof(SoundDeviceStatisticsEntry, clientFormatCode) == 96);
static_assert(offsetof(SoundDeviceStatisticsEntry, volumeMasterOnly) == 100);
static_assert(offsetof(SoundDeviceStatisticsEntry, muteMasterOnly) == 104);
static_assert(offsetof(SoundDeviceStatisticsEntry, volumeNode) == 108);
static_assert(offsetof(SoundDeviceStatisticsEntry, muteNode) == 112);
static_assert(offsetof(SoundDeviceStatisticsEntry, framesPerBuffer) == 116);
static_assert(offsetof(SoundDeviceStatisticsEntry, buffersGot) == 128);
static_assert(offsetof(SoundDeviceStatisticsEntry, buffersReleased) == 132);
static_assert(offsetof(SoundDeviceStatisticsEntry, bufferFailures) == 136);
static_assert(offsetof(SoundDeviceStatisticsEntry, getBufferTime) == 140);
static_assert(offsetof(SoundDeviceStatisticsEntry, releaseBufferTime) == 152);
static_assert(offsetof(SoundDeviceStatisticsEntry, channelCount) == 164);
static_assert(offsetof(SoundDeviceStatisticsEntry, channels) == 168);
static_assert(sizeof(SoundDeviceStatisticsEntry) == 2728);

struct SoundDeviceStatisticsList {
    std::uint32_t count;
    SoundDeviceStatisticsEntry entries[16];
};
static_assert(sizeof(SoundDeviceStatisticsList) == 43652);

// ---------------------------------------------------------------------------
// Feature units
// ---------------------------------------------------------------------------

// One channel of a feature unit (24 bytes); volumes in 1/256 dB.
struct FeatureUnitChannelStatistics {
    std::uint32_t channel;  // 0 = master
    std::uint32_t volumePresent;
    std::uint32_t mutePresent;
    std::int32_t volumeMinimum;  // 0 without a volume control or range
    std::int32_t volumeMaximum;
    std::int32_t volumeResolution;
};
static_assert(sizeof(FeatureUnitChannelStatistics) == 24);

// The feature unit of a direction's master channel (1544 bytes).
struct FeatureUnitStatisticsEntry {
    std::uint32_t unitId;
    std::uint32_t channelCount;  // at most 64
    FeatureUnitChannelStatistics channels[64];
};
static_assert(offsetof(FeatureUnitStatisticsEntry, channels) == 8);
static_assert(sizeof(FeatureUnitStatisticsEntry) == 1544);

struct FeatureUnitStatisticsList {
    std::uint32_t count;  // 0 or 1
    FeatureUnitStatisticsEntry entries[1];
};
static_assert(sizeof(FeatureUnitStatisticsList) == 1548);

// ---------------------------------------------------------------------------
// MIDI
// ---------------------------------------------------------------------------

// The 30 32-bit counters of a MIDI port's event coder, in the order of its
// coder words (two counters per 64-bit word, the first in the low half).
enum MidiCoderCounterIndex : std::uint32_t {
    kMidiCoderState = 0,
    kMidiCoderInputBufferSize = 1,
    kMidiCoderMessageRingSize = 2,
    kMidiCoderMessagesCompleted = 3,
    kMidiCoderBytesTaken = 4,
    kMidiCoderCounterCount = 30,
};

// One MIDI port (404 bytes); its coder words sit at a 4-aligned offset.
struct MidiPortStatisticsEntry {
    std::uint32_t input;
    char16_t name[128];  // at most 127 characters
    std::int32_t endpointAddress;  // of the port's pipe; -1 when none or 0
    std::uint32_t cable;
    std::uint32_t sharing;
    std::uint32_t streamCount;
    std::uint32_t buffersPassed;
    std::uint32_t bufferWaits;
    std::uint64_t coderWords[15];  // of the port's first stream
};
static_assert(offsetof(MidiPortStatisticsEntry, name) == 4);
static_assert(offsetof(MidiPortStatisticsEntry, endpointAddress) == 260);
static_assert(offsetof(MidiPortStatisticsEntry, cable) == 264);
static_assert(offsetof(MidiPortStatisticsEntry, sharing) == 268);
static_assert(offsetof(MidiPortStatisticsEntry, streamCount) == 272);
static_assert(offsetof(MidiPortStatisticsEntry, buffersPassed) == 276);
static_assert(offsetof(MidiPortStatisticsEntry, bufferWaits) == 280);
static_assert(offsetof(MidiPortStatisticsEntry, coderWords) == 284);
static_assert(sizeof(MidiPortStatisticsEntry) == 404);

// Counter `index` (MidiCoderCounterIndex) of a port's coder words.
inline std::uint32_t MidiCoderCounter(const MidiPortStatisticsEntry& port, std::uint32_t index) {
    if (index >= kMidiCoderCounterCount) return 0;
    return static_cast<std::uint32_t>(port.coderWords[index / 2] >> (32 * (index % 2)));
}

struct MidiPortStatisticsList {
    std::uint32_t count;
    MidiPortStatisticsEntry entries[4];
};
static_assert(sizeof(MidiPortStatisticsList) == 1620);

// One MIDI pipe (32 bytes).
struct MidiPipeStatisticsEntry {
    std::uint32_t input;
    std::uint32_t endpointAddress;
    std::uint32_t shortTransfers;
    std::uint32_t invalidPackets;
    std::uint32_t packetsWithoutPort;
    std::uint32_t failedTransfers;
    std::uint32_t lastFailureStatus;
    std::uint32_t lastUsbStatus;
};
static_assert(sizeof(MidiPipeStatisticsEntry) == 32);

struct MidiPipeStatisticsList {
    std::uint32_t count;
    MidiPipeStatisticsEntry entries[4];
};
static_assert(sizeof(MidiPipeStatisticsList) == 132);

// ---------------------------------------------------------------------------
// One device
// ---------------------------------------------------------------------------

// The engine's timing records, in record order.
enum EngineTimingIndex : std::uint32_t {
    kEngineTimingPluginCapture = 0,
    kEngineTimingPluginPlayback = 1,
    kEngineTimingTakePeriod = 2,   // a period taken from the IN stream
    kEngineTimingFillPeriod = 3,   // a period filled into the OUT stream
    kEngineTimingAsioPlayback = 4, // ASIO playback gathering
    kEngineTimingAsioCapture = 5,  // ASIO capture distribution
    kEngineTimingCount = 6,
};

// IOCTL_NEMBRA_GET_DEVICE_STATISTICS answer (113,240 bytes).
struct DeviceStatistics {
    std::uint64_t objectId;
    std::uint32_t idVendor;
    std::uint32_t idProduct;
    std::uint32_t bcdDevice;
    char16_t serialNumber[128];  // at most 127 characters; empty without one
    std::uint32_t highSpeed;
    std::uint32_t nominalSampleRate;
    std::uint32_t bufferDepthMs;
    std::uint32_t asioBufferSize;  // frames; 0 without an ASIO instance
    std::uint32_t engineState;
    std::uint32_t monitorState;
    std::uint32_t pluginBound;
    std::uint32_t captureFloat;
    std::uint32_t playbackFloat;
    std::uint32_t processingFormatRecording;
    std::uint32_t processingFormatPlayback;
    StatisticsTiming engineTiming[kEngineTimingCount];
    StatisticsTiming busTimeQuery;
    std::uint32_t feedbackOutOfBounds;
    std::int32_t lowestRawFeedback;
    std::int32_t highestRawFeedback;
    std::int32_t lastRawFeedback;
    std::int32_t lowestAcceptedFeedback;   // divided by 16; -1 without one
    std::int32_t highestAcceptedFeedback;  // divided by 16; -1 without one
    std::uint32_t samplesPerPacket;        // 16.16
    std::uint32_t latencyControlReadOnly;
    std::uint32_t inTerminalLatency;
    std::uint32_t outTerminalLatency;
    std::uint32_t asioSilenceInsertions;
    StreamStatisticsList streams;
    ChannelStatisticsLists channels;
    SoundDeviceStatisticsList captureSoundDevices;
    SoundDeviceStatisticsList renderSoundDevices;
    FeatureUnitStatisticsList inFeatureUnit;
    FeatureUnitStatisticsList outFeatureUnit;
    MidiPortStatisticsList midiInputPorts;
    MidiPortStatisticsList midiOutputPorts;
    MidiPipeStatisticsList midiInputPipes;
    MidiPipeStatisticsList midiOutputPipes;
};
static_assert(offsetof(DeviceStatistics, idVendor) == 8);
static_assert(offsetof(DeviceStatistics, idProduct) == 12);
static_assert(offsetof(DeviceStatistics, bcdDevice) == 16);
static_assert(offsetof(DeviceStatistics, serialNumber) == 20);
static_assert(offsetof(DeviceStatistics, highSpeed) == 276);
static_assert(offsetof(DeviceStatistics, nominalSampleRate) == 280);
static_assert(offsetof(DeviceStatistics, bufferDepthMs) == 284);
static_assert(offsetof(DeviceStatistics, asioBufferSize) == 288);
static_assert(offsetof(DeviceStatistics, engineState) == 292);
static_assert(offsetof(DeviceStatistics, monitorState) == 296);
static_assert(offsetof(DeviceStatistics, pluginBound) == 300);
static_assert(offsetof(DeviceStatistics, captureFloat) == 304);
static_assert(offsetof(DeviceStatistics, playbackFloat) == 308);
static_assert(offsetof(DeviceStatistics, processingFormatRecording) == 312);
static_assert(offsetof(DeviceStatistics, processingFormatPlayback) == 316);
static_assert(offsetof(DeviceStatistics, engineTiming) == 320);
static_assert(offsetof(DeviceStatistics, busTimeQuery) == 392);
static_assert(offsetof(DeviceStatistics, feedbackOutOfBounds) == 404);
static_assert(offsetof(DeviceStatistics, lowestRawFeedback) == 408);
static_assert(offsetof(DeviceStatistics, highestRawFeedback) == 412);
static_assert(offsetof(DeviceStatistics, lastRawFeedback) == 416);
static_assert(offsetof(DeviceStatistics, lowestAcceptedFeedback) == 420);
static_assert(offsetof(DeviceStatistics, highestAcceptedFeedback) == 424);
static_assert(offsetof(DeviceStatistics, samplesPerPacket) == 428);
static_assert(offsetof(DeviceStatistics, latencyControlReadOnly) == 432);
static_assert(offsetof(DeviceStatistics, inTerminalLatency) == 436);
static_assert(offsetof(DeviceStatistics, outTerminalLatency) == 440);
static_assert(offsetof(DeviceStatistics, asioSilenceInsertions) == 444);
static_assert(offsetof(DeviceStatistics, streams) == 448);
static_assert(offsetof(DeviceStatistics, streams.entries) == 452);
static_assert(offsetof(DeviceStatistics, channels.streamInput) == 1016);
static_assert(offsetof(DeviceStatistics, channels.streamInput.records) == 1020);
static_assert(offsetof(DeviceStatistics, channels.streamOutput) == 7676);
static_assert(offsetof(DeviceStatistics, channels.streamOutput.records) == 7680);
static_assert(offsetof(DeviceStatistics, channels.virtualInput) == 14336);
static_assert(offsetof(DeviceStatistics, channels.virtualInput.records) == 14340);
static_assert(offsetof(DeviceStatistics, channels.virtualOutput) == 16836);
static_assert(offsetof(DeviceStatistics, channels.virtualOutput.records) == 16840);
static_assert(offsetof(DeviceStatistics, captureSoundDevices) == 19336);
static_assert(offsetof(DeviceStatistics, captureSoundDevices.entries) == 19340);
static_assert(offsetof(DeviceStatistics, renderSoundDevices) == 62988);
static_assert(offsetof(DeviceStatistics, renderSoundDevices.entries) == 62992);
static_assert(offsetof(DeviceStatistics, inFeatureUnit) == 106640);
static_assert(offsetof(DeviceStatistics, inFeatureUnit.entries) == 106644);
static_assert(offsetof(DeviceStatistics, outFeatureUnit) == 108188);
static_assert(offsetof(DeviceStatistics, outFeatureUnit.entries) == 108192);
static_assert(offsetof(DeviceStatistics, midiInputPorts) == 109736);
static_assert(offsetof(DeviceStatistics, midiInputPorts.entries) == 109740);
static_assert(offsetof(DeviceStatistics, midiOutputPorts) == 111356);
static_assert(offsetof(DeviceStatistics, midiOutputPorts.entries) == 111360);
static_assert(offsetof(DeviceStatistics, midiInputPipes) == 112976);
static_assert(offsetof(DeviceStatistics, midiInputPipes.entries) == 112980);
static_assert(offsetof(DeviceStatistics, midiOutputPipes) == 113108);
static_assert(offsetof(DeviceStatistics, midiOutputPipes.entries) == 113112);
static_assert(sizeof(DeviceStatistics) == 113240);

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

// One ASIO streaming client (104 bytes). Durations in microseconds; a
// minimum, maximum, current triple reads -1 three times without a value.
struct ClientStatisticsRecord {
    std::uint32_t inputChannels;
    std::uint32_t outputChannels;
    std::uint32_t started;
    std::uint32_t dsdMode;
    std::int32_t preparedThreadPriority;  // -1 after a stop
    std::int32_t bufferDoneThreadPriority[3];
    std::uint32_t bufferSize;
    std::uint32_t controlBlockBufferCounter;
    std::uint32_t bufferDoneCount;
    std::int32_t callbackTime[3];
    std::int32_t waitTime[3];
    std::int32_t bufferDoneTime[3];
    std::int32_t signalToDoneTime[3];
    std::uint32_t pendingSilenceBuffers;
    std::uint32_t maxPendingSilenceBuffers;
    std::uint32_t controlBlockLostBuffers;
};
static_assert(offsetof(ClientStatisticsRecord, preparedThreadPriority) == 16);
static_assert(offsetof(ClientStatisticsRecord, bufferDoneThreadPriority) == 20);
static_assert(offsetof(ClientStatisticsRecord, bufferSize) == 32);
static_assert(offsetof(ClientStatisticsRecord, controlBlockBufferCounter) == 36);
static_assert(offsetof(ClientStatisticsRecord, bufferDoneCount) == 40);
static_assert(offsetof(ClientStatisticsRecord, callbackTime) == 44);
static_assert(offsetof(ClientStatisticsRecord, waitTime) == 56);
static_assert(offsetof(ClientStatisticsRecord, bufferDoneTime) == 68);
static_assert(offsetof(ClientStatisticsRecord, signalToDoneTime) == 80);
static_assert(offsetof(ClientStatisticsRecord, pendingSilenceBuffers) == 92);
static_assert(offsetof(ClientStatisticsRecord, maxPendingSilenceBuffers) == 96);
static_assert(offsetof(ClientStatisticsRecord, controlBlockLostBuffers) == 100);
static_assert(sizeof(ClientStatisticsRecord) == 104);

inline constexpr std::uint32_t NEMBRA_DRIVER_STATISTICS_DEVICES = 24;
inline constexpr std::uint32_t NEMBRA_DRIVER_STATISTICS_CLIENTS = 24;

// IOCTL_NEMBRA_DRIVER_STATISTICS answer (2,720,272 bytes).
struct DriverStatistics {
    std::uint8_t reserved[8];  // zero
    std::uint32_t deviceCount;
    DeviceStatistics devices[NEMBRA_DRIVER_STATISTICS_DEVICES];
    std::uint32_t clientCount;
    ClientStatisticsRecord clients[NEMBRA_DRIVER_STATISTICS_CLIENTS];
};
static_assert(offsetof(DriverStatistics, deviceCount) == 8);
static_assert(offsetof(DriverStatistics, devices) == 12);
static_assert(offsetof(DriverStatistics, clientCount) == 2717772);
static_assert(offsetof(DriverStatistics, clients) == 2717776);
static_assert(sizeof(DriverStatistics) == 2720272);

#pragma pack(pop)
