// The streaming engine of one USB audio device: its isochronous streams, the
// virtual channel groups, the channel directory, the start monitor that
// starts the streams on a common frame and watches them, the processing pump
// that moves one period at a time between packets, channels, the DSP plug-in
// and the clients, and the engine's state machine with its users, streaming
// mode, idle stop and watchdog restart.
//
// Engine operations run at PASSIVE_LEVEL under the driver-wide mutex, which
// their callers hold. Completions, the pump and the start monitor's timer run
// at DISPATCH_LEVEL under the driver-wide spin lock; every change the pump
// could see (streams linked, channels and entries bound, clients attached)
// is made under that lock too. Lock order: the monitor's lock, the
// driver-wide spin lock, a stream's pipe lock, a request pool's lock.
#pragma once

#include <channel_config.h>
#include <dsp_plugin.h>
#include <usb_configuration.h>
#include <work_items.h>

#include "channel_directory.h"
#include "channel_group.h"
#include "iso_stream.h"
#include "ks_host_service.h"
#include "plugin_host.h"

class AsioInstance;

// What the engine needs from its device. The device object implements it.
class StreamingDeviceLink {
public:
    // The device object work items and timers run for.
    virtual PDEVICE_OBJECT StreamingWorkDevice() = 0;
    virtual UsbDevice* StreamingUsbDevice() = 0;
    virtual UsbConfiguration* StreamingConfiguration() = 0;
    virtual bool StreamingHighSpeed() = 0;
    virtual bool StreamingClass20() = 0;
    // Whether either direction has an effective stream format.
    virtual bool HasEffectiveStreamFormat() = 0;
    // DSD mode of the audio function.
    virtual bool StreamingDsdMode() = 0;
    // Milliseconds of buffering without an ASIO instance
    // (BufferDepthMillisecs).
    virtual u32 StreamingBufferDepth() = 0;
    // The ASIO instance bound to the device, or null. Its buffer size and
    // safe-mode settings shape the request geometry, and its clients are
    // asked to reset when the watchdog restarts streaming.
    virtual AsioInstance* StreamingAsioInstance() { return nullptr; }
    // Programs the rate and selects the streaming alternate settings.
    virtual XSTATUS ActivateStreamFormats() = 0;
    // Back to alternate setting 0 on the active streaming interfaces (no
    // request once the device has been surprise-removed).
    virtual void DeactivateStreamFormats() = 0;
    // A notification without payload to every open handle of the device.
    virtual void NotifyHandles(u32 category, u32 event, bool fromCallingProcess) = 0;
    // The driver-wide mutex and spin lock.
    virtual void LockDriver() = 0;
    virtual void UnlockDriver() = 0;
    // The driver-wide mutex within `timeoutMs`; false when it stayed taken.
    virtual bool TryLockDriver(u32 timeoutMs) = 0;
    virtual PKSPIN_LOCK DriverSpinLock() = 0;
    // The channel directory is about to be released: every ASIO client
    // channel on it lets go of its entry.
    virtual void ReleaseAsioClients() {}
    // Streaming stops: every ASIO client of the driver that is attached to
    // the device or has a channel on its engine stops (driver mutex held).
    virtual void StopAsioClients() {}

protected:
    ~StreamingDeviceLink() = default;
};

// In the order of the statistics record.
enum EngineTiming : u32 {
    kTimingPluginCapture = 0,
    kTimingPluginPlayback,
    kTimingTakePeriod,
    kTimingFillPeriod,
    kTimingAsioPlayback,
    kTimingAsioCapture,
    kTimingCount
};
static_assert(static_cast<u32>(kTimingCount) == static_cast<u32>(kEngineTimingCount));

enum EngineState : u32 {
    kEngineInactive = 0,
    kEngineActivated = 1,
    kEngineRunning = 2,
    kEngineIdleStopPending = 3,
    kEngineStartFailed = 4,
};

enum MonitorState : u32 {
    kMonitorStopped = 0,
    kMonitorWaitingIn = 1,
    kMonitorWaitingOut = 2,
    kMonitorRunning = 4,
    kMonitorFailed = 5,
};

// What changed on a channel, for the kernel-streaming filters.
inline constexpr u32 kKsVolumeChange = 0;
inline constexpr u32 kKsMuteChange = 1;

// A channel whose jack changed: its stream channel index and direction.
struct KsJackChange {
    u32 channelIndex;
    u8 input;
};

inline constexpr u32 kNotifyCategoryStreaming = 8;
inline constexpr u32 kNotifyStreamingStateChanged = 5;
inline constexpr u32 kNotifyCategoryUsers = 0x10;
inline constexpr u32 kNotifyUsersChanged = 6;
inline constexpr u32 kWatchdogRestartLimit = 3;
inline constexpr u32 kWaitUntilRunningMs = 3000;

class StreamStartMonitor {
public:
    explicit StreamStartMonitor(StreamingEngine* owner);

    XSTATUS Start();
    void Stop();
    void OnTimer();

    XSTATUS StartAll(IntrusiveList& list, u32 frame);
    bool AllReady(IntrusiveList& list);
    void ArmAlignment(IntrusiveList& list, u32 frame);
    // The latest start frame of a request taken back by a data stream of
    // the side (signed frame order); false when the side has none.
    bool MaxLastCompletedFrame(IntrusiveList& list, u32* frame);
    bool CheckProgressAll(IntrusiveList& list, u32 periodMs);
    void ReleaseAll(IntrusiveList& list);

    AudioIsoStream* First(IntrusiveList& list) { return static_cast<AudioIsoStream*>(list.first); }
    AudioIsoStream* Next(IntrusiveList& list, AudioIsoStream* s) { return static_cast<AudioIsoStream*>(list.Next(s)); }

    KSPIN_LOCK lock;
    StreamingEngine* engine;
    IntrusiveList inSide;
    IntrusiveList outSide;
    u32 state;
    i32 budget;
    KEVENT startedEvent;
    u32 period;
    KTIMER timer;
    KDPC dpc;
    u8 armed;
    u8 watchdogFired;

private:
    static KDEFERRED_ROUTINE TimerDpc;
    void ArmTimerLocked();
};

class StreamingEngine final : public VirtualChannelSink {
public:
    explicit StreamingEngine(StreamingDeviceLink* device);
    // Cancels the timers, waits for the work items and flushes queued DPCs,
    // so no callback reaches a destroyed engine.
    ~StreamingEngine();
    StreamingEngine(const StreamingEngine&) = delete;
    StreamingEngine& operator=(const StreamingEngine&) = delete;

    // ---- Streaming objects (PASSIVE_LEVEL, driver mutex) ---------------------
    XSTATUS CreateIsoStream(u32 type, const IsoEndpointRecord& endpointRecord, const StreamLayout* layout,
                            u64* streamId);
    AudioIsoStream* FindStream(u64 streamId);
    AudioChannel* FindChannel(bool input, bool isVirtual, u32 index);
    ChannelGroup* GetChannelGroup(u32 kind);
    XSTATUS AddChannelsToDirectory(bool input);
    // One entry of a channel profile; XSTATUS_IN_USE for an identity that is
    // listed already, XSTATUS_NO_MEMORY.
    XSTATUS AddDirectoryEntry(const ChannelDirectoryIdentity& identity);
    void ClearChannelDirectory();
    // Frees the entries of one direction only (a broken channel profile of
    // that direction); the other direction's entries stay.
    void ClearChannelDirectory(bool input);
    void ReleaseChannelDirectory();
    void DestroyStreamingObjects();
    void DestroyStreamsAndChannels();
    XSTATUS AddVirtualChannel(bool input, const ChannelIdentity& identity, const WCHAR* name) override;

    AudioIsoStream* FirstStream() { return static_cast<AudioIsoStream*>(streams.first); }
    AudioIsoStream* NextStream(AudioIsoStream* s) { return static_cast<AudioIsoStream*>(streams.Next(s)); }
    ChannelDirectoryEntry* FirstEntry() { return static_cast<ChannelDirectoryEntry*>(directory.first); }
    ChannelDirectoryEntry* NextEntry(ChannelDirectoryEntry* e) {
        return static_cast<ChannelDirectoryEntry*>(directory.Next(e));
    }

    // ---- Activation and state (PASSIVE_LEVEL, driver mutex) ------------------
    // `rate`: the clock rate, frames per second on the bus (in DSD mode the
    // DSD bit rate divided by the DSD factor).
    XSTATUS ActivateStreaming(u32 rate);
    void StopStreaming();
    void AddKsUser();
    void RemoveKsUser();
    void AddAsioUser();
    void RemoveAsioUser();
    void SetStreamingMode(u32 mode);
    bool IsStreamingRequired() const { return streamingMode == 2 || asioUsers > 0 || ksUsers > 0; }
    XSTATUS WaitUntilRunning();
    void SetState(u32 newState);
    void StartRunning();
    void StopRunningStreams();
    void ApplyStreamingRequirement();
    void RetryFailedStart();
    void CancelIdleStop();
    void OnIdleStopExpired();
    void RestartAfterWatchdog();
    XSTATUS PrepareChannelBuffers(u32 rate);
    void QueueWatchdog();

    // ---- Dispatch level ---------------------------------------------------------
    // The current USB frame number (0 when the bus gives none).
    u32 GetCurrentFrameNumber();
    // The processing pump; driver-wide spin lock held.
    void ProcessStreamingCycle();
    bool CaptureStep();
    bool AsioCaptureStep();
    void EndKsSkips();
    bool AsioPlaybackStep();
    bool PlaybackStep();
    // One packet size from the Q.20 samples per packet and the carried
    // fraction.
    u32 NextPacketSamples() {
        const u32 a = samplesPerPacket + fractionAccumulator;
        fractionAccumulator = a & 0xFFFFFu;
        return a >> 20;
    }
    bool IsStreamingData() const {
        return (state == kEngineRunning || state == kEngineIdleStopPending);
    }

    // Tells the filters of the sound devices of a direction that hold the
    // stream channel (-1: every sound device of the direction) of a volume
    // or mute change (kKsVolumeChange, kKsMuteChange), through every bound
    // kernel-streaming child; and of jack changes of the listed channels.
    // PASSIVE_LEVEL, driver mutex.
    void NotifyKsControlChange(u32 kind, LONG channel, bool input);
    void NotifyKsJackChange(const KsJackChange* changes, u32 count);

    void FillFeedbackStatistics(i32 out[7], bool reset);
    void ResetFeedbackFigures();
    // The engine's part of the device statistics record: state, timing and
    // feedback figures, every stream with its channels, the virtual
    // channels and every sound device; with `reset` each part restarts its
    // counters after reporting them (a null record: only that). The two
    // ASIO timing records measure the pump's distribution of captured
    // periods to the clients and its gathering of playback from them (the
    // steps run with or without ASIO clients). Takes the driver-wide spin
    // lock.
    void FillStatistics(DeviceStatistics* record, bool reset);
    bool TimingOn() const { return TimingStatisticsOn(timingUsers); }
    // The performance counter when timing statistics are on, else 0.
    u64 TimingStart() const {
        return TimingOn() ? static_cast<u64>(KeQueryPerformanceCounter(nullptr).QuadPart) : 0;
    }
    // Records the time since `start` (from TimingStart) in `record`.
    static void TimingEnd(TimingRecord& record, u64 start) {
        if (start == 0) return;
        LARGE_INTEGER frequency;
        const u64 now = static_cast<u64>(KeQueryPerformanceCounter(&frequency).QuadPart);
        record.Record(CounterMicroseconds(start, now, static_cast<u64>(frequency.QuadPart)));
    }

    // ---- Fields -------------------------------------------------------------
    StreamingDeviceLink* device;
    volatile u32 state;
    TimerWorkItem idleStopTimer;
    WorkItemHelper watchdogWork;
    volatile LONG watchdogRestartCount;
    u8 dsdMode;
    u32 dsdFactor;
    u32 streamingMode;
    i32 asioUsers;
    i32 ksUsers;
    u32 minPendingOut;
    StreamStartMonitor monitor;
    u32 sampleRate;
    u32 samplesPerPacket;         // Q.20
    u32 nominalSamplesPerPacket;  // Q.20
    u32 lowerFeedbackBound;       // Q.20
    u32 upperFeedbackBound;       // Q.20
    u32 feedbackOutOfBounds;
    i32 lastFeedback;
    i32 lowestFeedback;
    i32 highestFeedback;
    i32 lowestAccepted;
    i32 highestAccepted;
    u32 fractionAccumulator;
    IntrusiveList streams;  // AudioIsoStream::engineLink
    AudioIsoStream* inStream;
    AudioIsoStream* outStream;
    ChannelGroup virtualInput;
    ChannelGroup virtualOutput;
    u32 packetsPerSecond;
    u32 packetsPerPeriod;
    u32 periodCapacity;
    u32 minSamplesPerPacket;
    u32 maxSamplesPerPacket;
    PeriodRecord period;
    u32 capturedWaiting;
    u32 playbackGathered;
    IntrusiveList directory;  // ChannelDirectoryEntry::directoryLink
    u32 inputEntries;
    u32 outputEntries;
    // The device's DSP plug-in binding; its helpers register the channel
    // buffers, negotiate the processor and run it each period. Null: the
    // engine streams without a plug-in (one buffer per channel).
    DspPluginBinding* plugin = nullptr;
    // The device's ProcessingFormatPlaybackPath and
    // ProcessingFormatRecordingPath: 2 processes that path in float, any
    // other value in 32-bit integers. Activation hands them to the format
    // negotiation.
    u32 playbackProcessing = 1;
    u32 recordingProcessing = 1;
    u32 outGeometry[2];       // ms per request, requests
    u32 inGeometry[2];
    u32 feedbackGeometry[2];
    u32 bufferDepth;
    TimingRecord timing[kTimingCount];
    // The bus-time query of GetCurrentFrameNumber.
    TimingRecord busTimeQuery;
    // The driver's count of handles that asked for timing statistics (set
    // by the device; null: never measured).
    const volatile LONG* timingUsers = nullptr;
    u32 silenceInsertions;
    u32 maxRequestDuration;   // StreamingBufferMaxDuration
    u32 idleStopDelay;        // StreamingHoldOnInterval
    u8 watchdogRestartEnabled;  // EnableWatchdogStreamingRestart
    IntrusiveList asioClients;  // started ASIO streaming clients (StreamingClient::deviceStartedLink)
    // Stops every started ASIO client of the engine; driver mutex held.
    void StopAsioClients();
    // The DSD factor the pump divides client samples by (1 for PCM).
    u32 PumpDsdFactor() const { return dsdMode != 0 && dsdFactor > 1 ? dsdFactor : 1; }
    u32 lateFrames;
    u32 pumpPeriods;          // periods the pump closed since activation
    // ---- Kernel streaming ---------------------------------------------------
    SoundDeviceList soundDevices;  // the sound devices of both directions
    KsHostList ksHosts;            // host interfaces of the kernel-streaming children
    // Driver-wide spin lock held: every stream client of every host lets its
    // sound device go; every sound device forgets / binds its channels.
    void DetachKsStreamClients();
    void ClearSoundDeviceBindings();
    void BindSoundDevices();

private:
    // Takes the driver mutex for the idle-stop or watchdog callback unless
    // the callback is given up while it waits: a stop that holds the mutex
    // waits for the callback to end, so the callback must not wait for the
    // mutex for good.
    bool LockForCallback(volatile LONG* abandoned);
    volatile LONG idleStopAbandoned;
    volatile LONG watchdogAbandoned;
    static WorkCallback IdleStopCallback;
    static WorkCallback WatchdogCallback;
    XSTATUS AddGroupToDirectory(ChannelGroup& group);
    void UnbindDirectoryEntries();
    void BindDirectoryEntries();
    void DestroyChannels(ChannelGroup& group);
    void FillEngineFigures(DeviceStatistics* record) const;
    void DestroyStreamsAndChannelsInternal();
    void ResetMeters();
    void TakeDriverLock(KIRQL* irql) { KeAcquireSpinLock(device->DriverSpinLock(), irql); }
    void DropDriverLock(KIRQL irql) { KeReleaseSpinLock(device->DriverSpinLock(), irql); }
};
