// MixerProcessor: the working object of the DSP plug-in, built at every
// start of the device's streams and destroyed at every stop.
//
// It reads its configuration through DspPluginHost, keeps the gain matrix
// with its ramps, the history rings that carry signal from one side's period
// to the other's, and one level meter per column and per row; it runs the
// capture and playback paths, answers the DSP property protocol and stores
// changed gains as registry values.
//
// IRQL: Init, Stop and SaveState at PASSIVE_LEVEL (registry through the
// host); Reset, the process paths and the property calls at DISPATCH_LEVEL
// under nembra's driver-wide spin lock: they never allocate, block or call
// the host.
#pragma once

#include "dsp_meter.h"
#include "dsp_pool.h"
#include "mixer_lanes.h"
#include "mixer_matrix.h"

#include <dsp_plugin.h>
#include <xstatus.h>

#include <cstdint>
#include <type_traits>

namespace dspmixer {

// The instance's count of handles subscribed to the level meters; it lives
// with the instance, so a subscription outlives every processor.
struct MeterClients {
    LONG count;

    // Sets one handle's flag byte; the count follows, never below 0.
    void Update(UCHAR* flag, bool subscribe) {
        if ((*flag != 0) == subscribe) return;
        *flag = subscribe ? 1 : 0;
        if (subscribe)
            ++count;
        else if (count > 0)
            --count;
    }
};

enum class SampleType : LONG { Int32 = DSP_PLUGIN_TYPE_INT32, Float = DSP_PLUGIN_TYPE_FLOAT };

// Name of the registry value that records the matrix geometry the indexed
// gain names were stored for.
inline constexpr const WCHAR* kGeometryValueName = WIDE("MixerGeometry");
inline constexpr LONG kWeightFormatNamed = 1;
inline constexpr ULONG kMaxRampMilliseconds = 10000;
inline constexpr ULONG kDefaultRampMilliseconds = 50;
inline constexpr std::uint32_t kGainNameCapacity = 32;  // 31 characters and the terminator

// Registry value name of the gain of (row, column); column == inputs names
// the row's master gain. Returns the formatter's result.
int FormatGainName(WCHAR* name, std::uint32_t capacity, LONG weightFormat, const MixerGeometry& geometry,
                   std::uint32_t row, std::uint32_t column);

// Holds up to the processor's ring length of samples per channel; each
// channel starts on a 64-byte boundary (the stride is the ring length rounded
// up to whole cache lines).
template <typename S>
struct HistoryRing {
    S* buffer;              // channels x stride samples, tag "DSPP", 64-byte aligned
    S** channels;           // per-channel pointers into buffer, tag "DSPP"
    std::uint32_t channelCount;
    std::uint64_t stride;   // samples from one channel to the next
    std::uint64_t write;
    std::uint64_t read;
};

// A block of up to Entry::kLanes rows of one output group and its plan (see
// mixer_lanes.h).
template <typename Entry>
struct RowBlock {
    Entry* entries;          // room for every column
    Entry* master;
    std::uint32_t firstRow;  // matrix row of lane 0
    std::uint32_t rows;
    std::uint32_t entryCount;
    std::uint32_t parity;    // slot of the entries' current gains
    bool valid;              // the plan matches the matrix
    bool ahead;              // the plan's ramps are ahead of the matrix records
    bool rowWise;            // too sparse for lanes: mixed row by row from the matrix records
    std::uint32_t saturateFor;  // integer: periods to run saturating before trying the check again
    std::uint32_t waitSamples;  // AVX2: samples the plan's ramps still run (mixed row by row meanwhile)
};

// A count followed by that many meters, in one allocation (tag "dspp").
struct MeterArray {
    std::uint64_t count;

    RmsLevelMeter* At(std::uint64_t i) { return reinterpret_cast<RmsLevelMeter*>(this + 1) + i; }
    const RmsLevelMeter* At(std::uint64_t i) const { return reinterpret_cast<const RmsLevelMeter*>(this + 1) + i; }
};
static_assert(sizeof(MeterArray) % alignof(RmsLevelMeter) == 0);

// The gains of a processor that is gone: set gains and dirty flags of every
// crosspoint and master, with the geometry and name format they belong to.
// It lets a gain set while no processor runs reach the registry (SaveState)
// and the next processor.
class DetachedGains {
public:
    static void* operator new(SIZE_T size) noexcept { return AllocateZeroed(size, kTagPlugin); }
    static void operator delete(void* p) { FreeTagged(p, kTagPlugin); }

    // Null when memory runs out.
    static DetachedGains* Create(const MixerGeometry& geometry, LONG weightFormat, bool saveAll);
    ~DetachedGains();

    const MixerGeometry& Geometry() const { return geometry_; }
    LONG WeightFormat() const { return weightFormat_; }
    bool SaveAll() const { return saveAll_; }
    // Entry (row, column); column == inputs is the row's master gain.
    std::int32_t* SetGainAt(std::uint32_t row, std::uint32_t column) { return &entries_[Index(row, column)].setGain; }
    std::int32_t* DirtyAt(std::uint32_t row, std::uint32_t column) { return &entries_[Index(row, column)].dirty; }

    // Property 200 and 201 sets; DISPATCH_LEVEL, no allocation.
    void SetProperty(const std::uint8_t* block, ULONG length);
    XSTATUS SaveState(DspPluginHost* host);

private:
    struct Entry {
        std::int32_t setGain;
        std::int32_t dirty;
    };
    DetachedGains() = default;
    std::uint64_t Index(std::uint32_t row, std::uint32_t column) const {
        return std::uint64_t{row} * (geometry_.Inputs() + 1) + column;
    }

    MixerGeometry geometry_;
    LONG weightFormat_;
    bool saveAll_;
    Entry* entries_;  // outputs x (inputs + 1), tag "dspp"
};

class MixerProcessor {
public:
    static void* operator new(SIZE_T size) noexcept { return AllocateZeroed(size, kTagPlugin); }
    static void operator delete(void* p) { FreeTagged(p, kTagPlugin); }

    // Frees everything without saving.
    virtual ~MixerProcessor() = default;
    // Reads the configuration, builds rings, meters and the matrix, loads the
    // stored gains. A failure leaves the processor cleared (rate 0).
    virtual XSTATUS Init(ULONG devOut, ULONG devIn, ULONG virtIn, ULONG virtOut, ULONG rate, ULONG maxFrames) = 0;
    // SaveState (result ignored), then clears the counts and frees buffers.
    virtual void Stop() = 0;
    // Empties the history rings; AppIn and VirtIn start with their delay.
    virtual void Reset() = 0;
    virtual void Start() {}
    virtual XSTATUS SetProperty(PVOID handleContext, PVOID block, ULONG length) = 0;
    // Writes every dirty gain; returns the first failure or 0.
    virtual XSTATUS SaveState() = 0;
    virtual XSTATUS GetProperty(PVOID handleContext, PVOID block, ULONG length) = 0;
    // Copies set gains and dirty flags into a new DetachedGains (PASSIVE);
    // null when there is no matrix or no memory.
    virtual DetachedGains* DetachGains() = 0;
    // Re-applies gains set while no processor ran (same geometry and name
    // format only), marked dirty.
    virtual void AdoptGains(DetachedGains* gains) = 0;

    SampleType Type() const { return type_; }
    ULONG SampleRate() const { return rate_; }
    ULONG MaxFrames() const { return maxFrames_; }
    const MixerGeometry& Geometry() const { return geometry_; }
    LONG RampMilliseconds() const { return static_cast<LONG>(rampMs_); }
    std::int32_t RampSamples() const { return rampSamples_; }
    LONG WeightFormat() const { return weightFormat_; }
    bool Route(std::uint32_t route) const { return routes_[route] != 0; }
    std::uint32_t DelaySamples() const { return maxFrames_ + tenth_; }  // P
    std::uint32_t RingLength() const { return ringLength_; }              // L
    // Null beyond the counts. The level is formed from the smoothed value here
    // (the processing paths leave it to the reader).
    const RmsLevelMeter* InputMeter(std::uint32_t column) const;
    const RmsLevelMeter* OutputMeter(std::uint32_t row) const;

protected:
    MixerProcessor(SampleType type, MeterClients* clients, DspPluginHost* host)
        : type_(type), clients_(clients), host_(host) {}

    // Registry value of exactly 4 bytes; false when missing or sized otherwise.
    bool ReadValue(const WCHAR* name, std::uint32_t* value);
    void ReadConfiguration();
    XSTATUS AllocateMeters();
    void FreeMeters();
    // Header checks shared by get and set (rate, context, length, magic).
    XSTATUS CheckHeader(PVOID handleContext, PVOID block, ULONG length, std::uint32_t* id) const;
    // Properties that need no gains: 42, 100-105, 300 (get and set), 301.
    bool HandleCommonGet(std::uint32_t id, UCHAR* context, std::uint8_t* block, ULONG length, XSTATUS* status);
    bool MetersActive() const { return clients_ != nullptr && clients_->count > 0; }

    SampleType type_;
    MeterClients* clients_;
    DspPluginHost* host_;
    ULONG rate_ = 0;
    ULONG maxFrames_ = 0;
    std::uint32_t tenth_ = 0;       // ceil(maxFrames / 10)
    std::uint32_t ringLength_ = 0;  // maxFrames + 2 x tenth
    ULONG devOut_ = 0;
    ULONG devIn_ = 0;
    MixerGeometry geometry_{};
    std::uint32_t rowCount_ = 0;
    std::uint32_t columnCount_ = 0;
    ULONG rampMs_ = kDefaultRampMilliseconds;
    std::int32_t rampSamples_ = 0;
    void* matrixBuffer_ = nullptr;  // tag "DSPP"
    std::uint64_t matrixBytes_ = 0;
    MeterArray* inputMeters_ = nullptr;   // tag "dspp"
    MeterArray* outputMeters_ = nullptr;  // tag "dspp"
    LONG weightFormat_ = 0;
    bool saveAll_ = false;  // the stored indexed gains belong to another geometry
    UCHAR routes_[kRouteCount] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
};

template <typename S>
class MixerProcessorT final : public MixerProcessor {
public:
    using Gain = S;
    static constexpr SampleType kType = std::is_floating_point_v<S> ? SampleType::Float : SampleType::Int32;

    // Allocates ("dspp") a processor with the defaults: ramp 50 ms, every
    // route on, everything else zero. Null when memory runs out.
    static MixerProcessorT* Create(MeterClients* clients, DspPluginHost* host) {
        return new MixerProcessorT(clients, host);
    }
    ~MixerProcessorT() override { Free(); }

    XSTATUS Init(ULONG devOut, ULONG devIn, ULONG virtIn, ULONG virtOut, ULONG rate, ULONG maxFrames) override;
    void Stop() override;
    void Reset() override;
    XSTATUS SetProperty(PVOID handleContext, PVOID block, ULONG length) override;
    XSTATUS SaveState() override;
    XSTATUS GetProperty(PVOID handleContext, PVOID block, ULONG length) override;
    DetachedGains* DetachGains() override;
    void AdoptGains(DetachedGains* gains) override;

    // Capture period: devIn and appOut have devIn entries, virtOut VirtOut
    // rows entries.
    void ProcessCapture(S* const* devIn, S* const* appOut, S* const* virtOut, ULONG frames);
    // Playback period: appIn and devOut have devOut entries, virtIn VirtIn
    // columns entries.
    void ProcessPlayback(S* const* appIn, S* const* virtIn, S* const* devOut, ULONG frames);

    // Matrix records, for inspection; their ramp state is brought up to date
    // first.
    MixerOutputRow<Gain>* Row(std::uint32_t row) {
        SyncBlocks();
        return &rows_[row];
    }
    MixerCrosspoint<Gain>* Crosspoint(std::uint32_t row, std::uint32_t column) {
        SyncBlocks();
        return At(row, column);
    }
    const HistoryRing<S>& DevInRing() const { return devInRing_; }
    const HistoryRing<S>& AppInRing() const { return appInRing_; }
    const HistoryRing<S>& VirtInRing() const { return virtInRing_; }

private:
    using Entry = std::conditional_t<std::is_floating_point_v<S>, lanes::EntryF32, lanes::EntryI32>;

    MixerProcessorT(MeterClients* clients, DspPluginHost* host) : MixerProcessor(kType, clients, host) {}

    MixerCrosspoint<Gain>* At(std::uint32_t row, std::uint32_t column) { return &rows_[row].crosspoints[column]; }

    void Free();
    XSTATUS AllocateRing(HistoryRing<S>* ring, std::uint32_t channels);
    static void FreeRing(HistoryRing<S>* ring);
    void FillDelay(HistoryRing<S>* ring);
    void AppendToRing(HistoryRing<S>* ring, S* const* source, std::uint32_t frames);
    void BuildMatrix();
    void LoadStoredGains();
    // One output row into `out`: columns of each enabled group, then master.
    // sources[g] are the column buffers of group g (App, Dev, Virt), each
    // read from `offset[g]`.
    void ComputeRow(std::uint32_t row, ChannelKind outGroup, S* const* const sources[3],
                    const std::uint64_t offsets[3], S* out, std::uint32_t frames);
    // The same for a row of a row-wise block: only the columns its list
    // names are looked at (see rowColumns_).
    void ComputeListedRow(std::uint32_t row, S* const* const sources[3], const std::uint64_t offsets[3], S* out,
                          std::uint32_t frames);
    // The lists of a row-wise block's rows, from the matrix records.
    void ListRowColumns(const RowBlock<Entry>* block);
    // The rows of one output group (firstRow .. firstRow + count - 1) into
    // outs; row blocks when the processor has them, else row by row.
    // With meter, the rows' output meters are fed too (inside the row-block
    // kernels where they can be).
    void ComputeRows(std::uint32_t firstRow, std::uint32_t count, ChannelKind outGroup, S* const* const sources[3],
                     const std::uint64_t offsets[3], S* const* outs, std::uint32_t frames, bool meter);
    // Sets up the tap for a block's rows; false when their meters are not at
    // the same point of their blocks (they are then fed after the kernel).
    bool PrepareTap(const RowBlock<Entry>* block);
    // Hands the tap's sums to the block's meters.
    void FinishTap(const RowBlock<Entry>* block, std::uint32_t frames);
    // Row blocks: whether this call uses them, and the per-column sources
    // they read (prepared integer inputs for the integer processor).
    bool UseBlocks() const;
    // Whether this call uses the AVX-512 kernels (ramps and meter taps
    // inside the kernels) rather than the AVX2 ones (settled plans only).
    bool FullKernels() const;
    // The most ramp samples any lane of the block's plan has left.
    std::uint32_t PlanRampSamples(const RowBlock<Entry>* block) const;
    // Once per process call (sourcesReady_), for the first row block that
    // needs them; sourcesUsed_ names the input groups the call's rows read.
    void PrepareSources(S* const* const sources[3], const std::uint64_t offsets[3], std::uint32_t frames);
    void AllocateBlocks();
    XSTATUS TryAllocateBlocks();
    void FreeBlocks();
    void RebuildBlock(RowBlock<Entry>* block);
    void FillEntry(Entry* e, std::uint32_t firstRow, std::uint32_t rows, std::uint32_t column, bool master);
    void SyncBlock(RowBlock<Entry>* block);
    // Brings every matrix record up to date with the plans.
    void SyncBlocks();
    void InvalidateBlocks();
    RowBlock<Entry>* BlockOfRow(std::uint32_t row);
    // Before a gain of `row` changes: the matrix records of its block are
    // brought up to date and its plan is rebuilt at the next period.
    void ChangingRow(std::uint32_t row);
    // Meters first .. first + count - 1 of an array, fed from channels; the
    // levels are left to the readers (InputMeter, OutputMeter).
    static constexpr std::uint32_t kMeterRun = 64;
    void MeterChannels(MeterArray* meters, std::uint32_t first, S* const* channels, std::uint32_t count,
                       std::uint32_t frames);
    XSTATUS GainsProperty(std::uint32_t id, bool set, std::uint8_t* block, ULONG length);

    MixerOutputRow<Gain>* rows_ = nullptr;
    RowBlock<Entry>* blocks_ = nullptr;  // DevOut, AppOut, VirtOut blocks in row order; tag "DSPP"
    std::uint32_t blockCount_ = 0;
    Entry* entryBuffer_ = nullptr;       // tag "DSPP", 64-byte aligned
    const void** columnSources_ = nullptr;  // by column, for the current call; tag "DSPP"
    std::uint64_t* prepared_ = nullptr;  // integer: prepared inputs, groups of 8 samples; tag "DSPP"
    std::uint64_t preparedStride_ = 0;   // from one group of a column to its next
    bool sourcesUsed_[3] = {};
    bool sourcesReady_ = false;
    std::uint32_t* amplitude_ = nullptr;  // integer: input amplitude by 64-sample window and column; tag "DSPP"
    lanes::MeterTap* tap_ = nullptr;      // the output meters of the block being mixed; tag "DSPP"
    std::int64_t* tapClosed_ = nullptr;   // completed meter blocks, kMeterRun sums each; tag "DSPP"
    // Rows of row-wise blocks: the columns whose crosspoints ramped or were
    // not zero when the block's plan was built, routes on, in column order
    // (row r's from r x columnCount_ on, rowColumnCounts_[r] of them). Every
    // other crosspoint of the row is settled at zero until a gain changes,
    // and a change rebuilds the plan first, so the row mixes as ComputeRow
    // does without reading the other records. Tag "DSPP".
    std::uint32_t* rowColumns_ = nullptr;
    std::uint32_t* rowColumnCounts_ = nullptr;
    HistoryRing<S> devInRing_{};
    HistoryRing<S> appInRing_{};
    HistoryRing<S> virtInRing_{};
};

using MixerProcessorInt32 = MixerProcessorT<std::int32_t>;
using MixerProcessorFloat = MixerProcessorT<float>;

}  // namespace dspmixer
