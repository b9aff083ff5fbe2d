// ASIO instances: the ASIO driver identities the driver offers to hosts.
//
// The driver object owns a fixed number of instances, created at driver
// entry from AsioInstanceCount and destroyed at unload. Each instance
// carries its buffer-size settings and is bound to at most one started USB
// audio device at a time; the binding changes only when a device starts or
// stops and when a preferred device is set or cleared.
//
// Registry (driver keys; "Settings" values are read from PersistentState
// first, then from Parameters; every value is optional):
//   Settings\AsioInstanceCount, BufferDepthMillisecs
//   Settings\AsioInstance%d\ReportSingleAsioBufferSize, EnableAsioSharing,
//     EnableAsioKsSharing, AsioSafeMode, AdditionalBuffersInSafeMode,
//     MinOutBuffersPendingInSafeMode, AsioWorkerThreadPriority,
//     PrefAsioDevice (REG_SZ), AsioBufferSizeLowerLimit_48k,
//     AsioBufferSizeUpperLimit_48k, AsioBufferSizeMode,
//     PrefAsioBufferSizeMultiplyMode_48k, PrefAsioBufferSizeConstantMode
//   Settings\AsioInstance%d\AsioBufferSizeMapping\BufSize_%u
//   Predefined\AsioInstance%d\PredefinedBufferSizesPCM, ...DSD (Parameters)
// The user's choices (sizes, safe mode, preferred device) are written to
// Settings\AsioInstance%d of PersistentState.
//
// Everything here runs at PASSIVE_LEVEL under the driver-wide mutex, as do
// device start and stop, so assignments, size changes and preferred-device
// changes never overlap. The instance list is built once at driver entry
// and only read afterwards.
#pragma once

#include <asio_config.h>
#include <intrusive_list.h>
#include <pool_buffers.h>

class AsioInstance;

// The device side of an instance binding, kept by each USB audio device.
class AsioDeviceBinding {
public:
    // The instance whose binding counts; null while unbound.
    AsioInstance* current = nullptr;
    // Work field of an assignment.
    AsioInstance* chosen = nullptr;

    // The device runs its audio function with a streaming interface.
    virtual bool HasAsioStreaming() = 0;
    // HasAsioStreaming and the device's list of allowed instances.
    virtual bool AllowsAsioInstance(u32 index) = 0;
    // The device's persistent identity string (terminated; may be empty).
    virtual const WCHAR* AsioIdentity() = 0;
    // The DSD factor while the device streams DSD, else 0.
    virtual u32 AsioDsdFactor() = 0;
    // Stops streaming and activates it again at the current rate; the
    // kernel-streaming filters are recreated when they had to go.
    virtual XSTATUS RestartForAsio() = 0;

protected:
    ~AsioDeviceBinding() = default;
};

// The started USB audio devices of the driver, in device-list order, and the
// notification of every open handle of every one of them.
class AsioDeviceSet {
public:
    virtual AsioDeviceBinding* FirstAsioDevice() = 0;
    virtual AsioDeviceBinding* NextAsioDevice(AsioDeviceBinding* device) = 0;
    // Queues DeviceNotification {category, event, 4, instance index} on
    // every open handle of every device.
    virtual void BroadcastAsioNotification(u32 category, u32 event, u32 instanceIndex) = 0;

protected:
    ~AsioDeviceSet() = default;
};

enum AsioBufferSizeMode : u32 {
    kAsioSizeMultiply = 0,    // multiply size at 48 kHz, times the rate factor
    kAsioSizeConstant = 1,    // one size at every rate
    kAsioSizePredefined = 2,  // the predefined tables by rate range
};

// What the device state reports of the buffer sizes.
struct AsioBufferSizeRange {
    u32 preferred;
    u32 minimum;
    u32 maximum;
    u32 granularity;  // 0xFFFFFFFF: a range, 0: one size
};

inline constexpr u32 kAsioInfoMaxSizes = 32;
// More instances than this are never created, whatever AsioInstanceCount
// says.
inline constexpr u32 kMaxAsioInstances = 32;

// 1 up to 48 kHz, then doubling with every halving of the rate needed to
// reach 48 kHz: 2 at 88.2/96 kHz, 4 at 176.4/192 kHz, 8 at 352.8/384 kHz.
u32 AsioRateFactor(u32 rate);

class AsioInstance {
public:
    // A zeroed instance (non-paged, tag "KnKn") with the defaults; null when
    // there is no memory.
    static AsioInstance* Create(PDRIVER_OBJECT driverObject, u32 index);
    // Frees the tables, the mapping, the preferred-device string and the
    // object.
    void Destroy();

    // ---- Creation --------------------------------------------------------
    // The Settings\AsioInstance%d values; in the predefined mode also the
    // predefined tables. Missing keys keep the defaults (result 0); a failed
    // allocation for the preferred device gives XSTATUS_NO_MEMORY; a table
    // that fails to load gives its error and keeps what it read.
    NTSTATUS ReadSettings();
    // The registry mapping, else the built-in one: 0, XSTATUS_NO_MEMORY or
    // XSTATUS_INVALID_CONFIGURATION (nothing within the limits).
    XSTATUS LoadMapping();
    // PrefAsioBufferSizeMultiplyMode_48k when it is a size of the mapping,
    // PrefAsioBufferSizeConstantMode when it lies in 8 .. 262144.
    void ReadPreferredSizes();

    // ---- Buffer sizes ----------------------------------------------------
    // The buffer size in frames at `rate` (DSD: `dsdFactor` non-zero).
    u32 GetBufferSizeForRate(u32 dsdFactor, u32 rate) const;
    // The constant size pulled into the mapping's range at `rate` (the
    // mapping's first or last size times the rate factor when outside it);
    // the constant size itself with an empty mapping.
    u32 ClampedConstantSize(u32 rate) const;
    // Constant mode: stores the clamped constant size and saves a change.
    // The state and the instance info report the size this way; streaming
    // only reads the clamped size and keeps the configured one.
    void ClampConstantSize(u32 rate);
    // Sets the preferred size for `rate` (options: bit 16 = safe mode) and
    // restarts the bound devices. XSTATUS_NO_RELATED_DEVICE without a bound
    // device, XSTATUS_NOT_ALLOWED in the predefined mode,
    // XSTATUS_PARAMETER_REJECTED for a size the mapping does not hold at
    // that rate, else the first restart error or 0.
    // Every client but `caller` (may be null) is asked to reset.
    XSTATUS SetBufferSize(AsioDeviceSet* devices, u32 rate, u32 size, const u32* options,
                          const void* caller = nullptr);
    // Writes the preferred size of the mode and AsioSafeMode.
    void SavePreferredSizes();
    // The sizes the device state reports at `rate` (constant size clamped
    // first), in DSD samples for a DSD device.
    AsioBufferSizeRange GetBufferSizeRange(u32 dsdFactor, u32 rate);
    // The sizes the instance info lists at `rate`: the preferred size alone
    // in the predefined mode, else every mapping size times the rate factor;
    // at most `capacity`. Returns the count.
    u32 GetBufferSizeList(u32 dsdFactor, u32 rate, u32* sizes, u32 capacity);
    // The streaming buffer depth (ms) of the instance's size at `rate`: in
    // the predefined mode size x 1000 / rate (at most kMaxBufferDepthMs),
    // otherwise the mapping's depth of the size at 48 kHz (the constant size
    // clamped at `rate` divided by the rate factor, or the multiply size).
    // Changes nothing. `fallback` for a
    // predefined size of 0 or a size the mapping does not hold.
    u32 GetBufferDepth(u32 dsdFactor, u32 rate, u32 fallback) const;

    // ---- Bindings --------------------------------------------------------
    AsioDeviceBinding* FindBoundDevice(AsioDeviceSet* devices) const;
    // Sets the reset-request event of every open client: the client must
    // stop and set itself up again. Driver mutex held.
    // `skip` (may be null) is left alone.
    void SignalClientResets(const void* skip = nullptr);

    IntrusiveListLink driverLink;  // first field: the driver's list has link offset 0
    PDRIVER_OBJECT driverObject;
    u32 index;
    // The StreamingClient objects of the instance, open and started.
    IntrusiveList clients;
    IntrusiveList startedClients;
    u32 startedClientCount;
    PoolWideString preferredDevice;
    // The device the binding counted for after the last assignment: only
    // compared, never followed, since that device may have left.
    AsioDeviceBinding* previousDevice;
    AsioDeviceBinding* chosenDevice;
    u8 bindingChanged;
    u32 bufferSizeMode;
    u32 multiplySize;
    u32 constantSize;
    BufferSizeMapping mapping;
    PredefinedBufferSizeTable pcmTable;
    PredefinedBufferSizeTable dsdTable;
    i32 workerPriority;
    u8 reportSingleSize;
    u8 sharing;
    u8 ksSharing;
    u8 safeMode;
    u32 additionalSafeBuffers;
    u32 minOutBuffersPendingSafe;

private:
    explicit AsioInstance(PDRIVER_OBJECT driver, u32 instanceIndex);
    ~AsioInstance() = default;
    NTSTATUS LoadPredefinedTables(DriverKeyPair* driverKeys);
};

// ---- The driver's instances -------------------------------------------------

// The deepest streaming buffer BufferDepthMillisecs may ask for: the
// deepest the ASIO buffer-size mapping gives.
inline constexpr u32 kMaxBufferDepthMs = kMappingMaxDepthMs;
// The depth of an instance's buffer size that has none of its own.
inline constexpr u32 kAsioDefaultDepthMs = 4;
// AdditionalBuffersInSafeMode and MinOutBuffersPendingInSafeMode count OUT
// requests; beyond this they keep their defaults (the deepest buffer, 512
// ms in 1 ms requests, already keeps some 770 OUT requests).
inline constexpr u32 kMaxSafeModeBuffers = 64;

// AsioInstanceCount (capped at kMaxAsioInstances) and BufferDepthMillisecs
// from Settings, PersistentState first. A depth above kMaxBufferDepthMs
// keeps the default and is written to the driver object's event log.
// Without any driver key the values stay and the failure is returned.
NTSTATUS ReadAsioDriverSettings(PDRIVER_OBJECT driverObject, u32* instanceCount, u32* bufferDepthMs);
// Creates `count` instances in index order onto `list` (link offset 0).
// Returns 0, or STATUS_INSUFFICIENT_RESOURCES after a failure, written to
// the event log as "Insufficient memory."; the instances created so far
// stay.
NTSTATUS CreateAsioInstances(PDRIVER_OBJECT driverObject, u32 count, IntrusiveList* list);
void DestroyAsioInstances(IntrusiveList* list);
AsioInstance* FindAsioInstance(const IntrusiveList& list, u32 index);

// Binds the instances to the devices: the preferred device first, then the
// device each had, then the first free eligible device. Devices whose
// instance changed restart streaming; every instance whose device changed
// is told to every handle (category 256, event 40).
void AssignAsioInstancesToDevices(IntrusiveList& instances, AsioDeviceSet* devices);
// The preferred device of instance `index` becomes `device` (cleared on any
// other instance that preferred it), then the instances are assigned again.
// XSTATUS_NOT_POSSIBLE, XSTATUS_INVALID_PARAMETER, XSTATUS_NOT_ALLOWED,
// XSTATUS_NO_MEMORY.
XSTATUS SetPreferredAsioDevice(IntrusiveList& instances, AsioDeviceSet* devices, AsioDeviceBinding* device,
                               u32 index);
// Clears the preferred device of instance `index`, then assigns again.
// XSTATUS_INVALID_PARAMETER without such an instance.
XSTATUS ClearPreferredAsioDevice(IntrusiveList& instances, AsioDeviceSet* devices, u32 index);

// Input and output latency in samples at `rate` from the terminal
// latencies (µs), the processing period P (ms) and the periods Q kept
// queued for output; 64-bit intermediates, each division by 1,000,000
// rounded half up. Both 0 at rate 0; times the DSD factor when non-zero.
void ComputeAsioLatencies(u32 rate, u32 bufferSize, u32 inLatencyUs, u32 outLatencyUs, u32 periodMs, u32 queuedPeriods,
                          u32 dsdFactor, u32* inLatency, u32* outLatency);
