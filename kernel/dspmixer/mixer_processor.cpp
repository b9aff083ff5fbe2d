// MixerProcessor: configuration, matrix set-up, history rings, processing
// paths, property protocol and persistence of gains.
//
// Buffer model: the host owns every channel buffer and passes per-channel
// pointer arrays to each period; the processor owns its matrix, meters and
// three history rings. The rings are linear buffers with compaction: the
// capture period reads AppIn and VirtIn history that the playback periods
// appended (P = maxFrames + ceil(maxFrames / 10) samples late after a Reset),
// and the playback period reads the DevIn samples that the preceding capture
// period stored (one period late). Every process entry clamps its frame count
// to maxFrames, and a ring that would overflow drops its oldest samples, so
// no call sequence reaches outside a ring. Rings and the processor's working
// tables are 64-byte aligned, every ring channel too.
//
// Mixing: on processors with AVX-512 the rows of each output group are mixed
// in row blocks (mixer_lanes.h) from a plan built from the matrix; the plan
// carries the ramps forward and the matrix records are brought up to date
// from it before anyone looks at them or changes a gain (SyncBlock); the
// integer blocks need AVX-512 IFMA for that. With AVX2 only (and, for the
// integer processor, with AVX-512 but no IFMA), blocks whose plans are
// settled are mixed in row blocks too, and blocks with ramps row by row until
// the ramps end. Other processors mix row by row, column by column
// (mixer_kernels.h), straight from the matrix records.
// All give the bits of the per-sample definition. The row-block kernels feed
// the rows' level meters from the samples in registers (MeterTap); input
// meters are fed once per process call from the channel buffers, and the
// meters' fixed-point steps run for many meters side by side.
#include "mixer_processor.h"

#include "mixer_cpu.h"
#include "mixer_kernels.h"
#include "mixer_persist.h"

#include <initializer_list>

namespace dspmixer {
namespace {

template <typename T>
T ReadLe(const std::uint8_t* p) {
    T v;
    __builtin_memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T>
void WriteLe(std::uint8_t* p, T v) {
    __builtin_memcpy(p, &v, sizeof(T));
}

constexpr std::uint32_t Min(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }

struct ConfigValue {
    const WCHAR* name;
    std::uint32_t route;  // kRouteCount: not a route flag
};

constexpr ConfigValue kRouteValues[] = {
    {WIDE("Process_DevIn_DevOut"), kRouteDevInDevOut},    {WIDE("Process_DevIn_AppOut"), kRouteDevInAppOut},
    {WIDE("Process_DevIn_VirtOut"), kRouteDevInVirtOut},  {WIDE("Process_AppIn_DevOut"), kRouteAppInDevOut},
    {WIDE("Process_AppIn_AppOut"), kRouteAppInAppOut},    {WIDE("Process_AppIn_VirtOut"), kRouteAppInVirtOut},
    {WIDE("Process_VirtIn_DevOut"), kRouteVirtInDevOut},  {WIDE("Process_VirtIn_AppOut"), kRouteVirtInAppOut},
    {WIDE("Process_VirtIn_VirtOut"), kRouteVirtInVirtOut},
};

}  // namespace

// ---------------------------------------------------------------------------
// Common to both sample types

bool MixerProcessor::ReadValue(const WCHAR* name, std::uint32_t* value) {
    if (host_ == nullptr) return false;
    std::uint32_t data = 0;
    ULONG read = 0;
    if (host_->GetValue(name, &data, sizeof(data), &read) != 0 || read != sizeof(data)) return false;
    *value = data;
    return true;
}

void MixerProcessor::ReadConfiguration() {
    std::uint32_t v = 0;
    if (ReadValue(WIDE("Mixer_SoftRampLengthMillisec"), &v))
        rampMs_ = v > kMaxRampMilliseconds ? kMaxRampMilliseconds : v;  // a negative value reads as large
    // Counts can only be lowered.
    if (ReadValue(WIDE("MixerIn_PlaybackChannelCount"), &v) && v < devOut_) geometry_.appInColumns = v;
    if (ReadValue(WIDE("MixerIn_DeviceInChannelCount"), &v) && v < devIn_) geometry_.devInColumns = v;
    if (ReadValue(WIDE("MixerOut_DeviceOutChannelCount"), &v) && v < devOut_) geometry_.devOutRows = v;
    if (ReadValue(WIDE("MixerOut_RecordChannelCount"), &v) && v < devIn_) geometry_.appOutRows = v;
    for (const ConfigValue& c : kRouteValues)
        if (ReadValue(c.name, &v)) routes_[c.route] = v != 0 ? 1 : 0;
    if (ReadValue(WIDE("WeightRegistryFormat"), &v)) weightFormat_ = static_cast<LONG>(v);
}

XSTATUS MixerProcessor::AllocateMeters() {
    const std::uint64_t inputs = geometry_.Inputs();
    const std::uint64_t outputs = geometry_.Outputs();
    inputMeters_ = static_cast<MeterArray*>(
        AllocateZeroed(sizeof(MeterArray) + inputs * sizeof(RmsLevelMeter), kTagPlugin));
    outputMeters_ = static_cast<MeterArray*>(
        AllocateZeroed(sizeof(MeterArray) + outputs * sizeof(RmsLevelMeter), kTagPlugin));
    if (inputMeters_ == nullptr || outputMeters_ == nullptr) return XSTATUS_NO_MEMORY;
    inputMeters_->count = inputs;
    outputMeters_->count = outputs;
    for (std::uint64_t i = 0; i < inputs; ++i) MeterInit(inputMeters_->At(i));
    for (std::uint64_t i = 0; i < outputs; ++i) MeterInit(outputMeters_->At(i));
    return 0;
}

void MixerProcessor::FreeMeters() {
    FreeTagged(inputMeters_, kTagPlugin);
    FreeTagged(outputMeters_, kTagPlugin);
    inputMeters_ = nullptr;
    outputMeters_ = nullptr;
}

// The processing paths leave the levels to their readers: a meter's level
// is the one its smoothed value gives, formed here.
const RmsLevelMeter* MixerProcessor::InputMeter(std::uint32_t column) const {
    if (inputMeters_ == nullptr || column >= inputMeters_->count) return nullptr;
    RmsLevelMeter* meter = inputMeters_->At(column);
    meter->level = MeterLevelFromValue(meter->smoothed);
    return meter;
}

const RmsLevelMeter* MixerProcessor::OutputMeter(std::uint32_t row) const {
    if (outputMeters_ == nullptr || row >= outputMeters_->count) return nullptr;
    RmsLevelMeter* meter = outputMeters_->At(row);
    meter->level = MeterLevelFromValue(meter->smoothed);
    return meter;
}

XSTATUS MixerProcessor::CheckHeader(PVOID handleContext, PVOID block, ULONG length, std::uint32_t* id) const {
    if (rate_ == 0) return XSTATUS_NOT_POSSIBLE;
    if (handleContext == nullptr) return XSTATUS_INVALID_PARAMETER;
    if (length < DSP_MIXER_PAYLOAD_OFFSET) return XSTATUS_INVALID_BUFFER_SIZE;
    if (block == nullptr) return XSTATUS_INVALID_PARAMETER;
    const std::uint8_t* b = static_cast<const std::uint8_t*>(block);
    if (ReadLe<std::uint32_t>(b) != DSP_MIXER_MAGIC) return XSTATUS_INVALID_PARAMETER;
    *id = ReadLe<std::uint32_t>(b + 4);
    return 0;
}

bool MixerProcessor::HandleCommonGet(std::uint32_t id, UCHAR* context, std::uint8_t* block, ULONG length,
                                     XSTATUS* status) {
    switch (id) {
    case DSP_MIXER_PROPERTY_VERSION:
        if (length < 16) {
            *status = XSTATUS_INVALID_BUFFER_SIZE;
        } else {
            WriteLe<std::uint32_t>(block + 8, DSP_MIXER_PROTOCOL_VERSION);
            WriteLe<std::uint32_t>(block + 12, 0);
            *status = 0;
        }
        return true;
    case DSP_MIXER_PROPERTY_DEV_OUT_COUNT:
    case DSP_MIXER_PROPERTY_DEV_IN_COUNT:
    case DSP_MIXER_PROPERTY_APP_IN_COUNT:
    case DSP_MIXER_PROPERTY_APP_OUT_COUNT:
    case DSP_MIXER_PROPERTY_VIRT_IN_COUNT:
    case DSP_MIXER_PROPERTY_VIRT_OUT_COUNT: {
        if (length != 12) {
            *status = XSTATUS_INVALID_BUFFER_SIZE;
            return true;
        }
        const std::uint32_t counts[] = {geometry_.devOutRows,   geometry_.devInColumns, geometry_.appInColumns,
                                        geometry_.appOutRows,   geometry_.virtInColumns, geometry_.virtOutRows};
        WriteLe<std::uint32_t>(block + 8, counts[id - DSP_MIXER_PROPERTY_DEV_OUT_COUNT]);
        *status = 0;
        return true;
    }
    case DSP_MIXER_PROPERTY_METER_ENABLE:
        if (length < 12) {
            *status = XSTATUS_INVALID_BUFFER_SIZE;
        } else {
            WriteLe<std::uint32_t>(block + 8, *context != 0 ? 1u : 0u);
            *status = 0;
        }
        return true;
    case DSP_MIXER_PROPERTY_METER_LEVELS: {
        const std::uint64_t inputs = geometry_.Inputs();
        const std::uint64_t outputs = geometry_.Outputs();
        if (length > 8 + 8 * (inputs + outputs)) {
            *status = XSTATUS_INVALID_BUFFER_SIZE;  // no request holds the spin lock for long
            return true;
        }
        const std::uint64_t records = length / 8 - 1;
        *status = 0;
        for (std::uint64_t n = 0; n < records; ++n) {
            std::uint8_t* r = block + 8 + 8 * n;
            const bool input = ReadLe<std::uint32_t>(r) == DSP_MIXER_METER_INPUT;
            std::uint32_t index = 0;
            const XSTATUS s = input ? MapInput(geometry_, r[4], r[5], &index) : MapOutput(geometry_, r[4], r[5], &index);
            if (s != 0) {
                *status = s;
                break;
            }
            const RmsLevelMeter* meter = input ? InputMeter(index) : OutputMeter(index);
            WriteLe<std::int16_t>(r + 6, meter != nullptr ? meter->level : kMeterFloor);
        }
        return true;
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Per sample type

template <typename S>
void MixerProcessorT<S>::Free() {
    FreeRing(&devInRing_);
    FreeRing(&appInRing_);
    FreeRing(&virtInRing_);
    FreeMeters();
    FreeBlocks();
    FreeTagged(matrixBuffer_, kTagDriver);
    matrixBuffer_ = nullptr;
    matrixBytes_ = 0;
    rows_ = nullptr;
    rowCount_ = 0;
    columnCount_ = 0;
    rate_ = 0;
    maxFrames_ = 0;
    tenth_ = 0;
    ringLength_ = 0;
    devOut_ = 0;
    devIn_ = 0;
    geometry_ = MixerGeometry{};
    saveAll_ = false;
}

template <typename S>
XSTATUS MixerProcessorT<S>::AllocateRing(HistoryRing<S>* ring, std::uint32_t channels) {
    *ring = HistoryRing<S>{};
    if (channels == 0) return 0;
    const std::uint64_t stride = AlignedStride(ringLength_, sizeof(S));
    ring->buffer = static_cast<S*>(AllocateAligned(std::uint64_t{channels} * stride * sizeof(S), kTagDriver));
    ring->channels = static_cast<S**>(AllocateAligned(std::uint64_t{channels} * sizeof(S*), kTagDriver));
    if (ring->buffer == nullptr || ring->channels == nullptr) {
        FreeRing(ring);
        return XSTATUS_NO_MEMORY;
    }
    ring->channelCount = channels;
    ring->stride = stride;
    for (std::uint32_t c = 0; c < channels; ++c) ring->channels[c] = ring->buffer + std::uint64_t{c} * stride;
    return 0;
}

template <typename S>
void MixerProcessorT<S>::FreeRing(HistoryRing<S>* ring) {
    FreeAligned(ring->buffer, kTagDriver);
    FreeAligned(ring->channels, kTagDriver);
    *ring = HistoryRing<S>{};
}

template <typename S>
XSTATUS MixerProcessorT<S>::Init(ULONG devOut, ULONG devIn, ULONG virtIn, ULONG virtOut, ULONG rate,
                                 ULONG maxFrames) {
    Free();
    geometry_.virtInColumns = virtIn;
    geometry_.virtOutRows = virtOut;
    rate_ = rate;
    maxFrames_ = maxFrames;
    devOut_ = devOut;
    devIn_ = devIn;
    geometry_.devOutRows = geometry_.appInColumns = devOut;
    geometry_.devInColumns = geometry_.appOutRows = devIn;
    ReadConfiguration();

    XSTATUS status = 0;
    const std::uint64_t tenth = (std::uint64_t{maxFrames} + 9) / 10;
    const std::uint64_t length = std::uint64_t{maxFrames} + 2 * tenth;
    const std::uint64_t inputs = std::uint64_t{geometry_.appInColumns} + geometry_.devInColumns + geometry_.virtInColumns;
    const std::uint64_t outputs = std::uint64_t{geometry_.devOutRows} + geometry_.appOutRows + geometry_.virtOutRows;
    if (length > 0x7FFFFFFFu || inputs > 0xFFFFFFFFu || outputs > 0xFFFFFFFFu) {
        status = XSTATUS_NO_MEMORY;  // no buffer of that size can exist
    } else {
        tenth_ = static_cast<std::uint32_t>(tenth);
        ringLength_ = static_cast<std::uint32_t>(length);
        status = AllocateRing(&devInRing_, geometry_.devInColumns);
        if (status == 0) status = AllocateRing(&appInRing_, geometry_.appInColumns);
        if (status == 0) status = AllocateRing(&virtInRing_, geometry_.virtInColumns);
    }
    if (status == 0 && (inputs == 0 || outputs == 0)) status = XSTATUS_INVALID_CONFIGURATION;
    if (status == 0) status = AllocateMeters();
    if (status == 0) {
        matrixBytes_ = (inputs * sizeof(MixerCrosspoint<Gain>) + sizeof(MixerOutputRow<Gain>)) * outputs;
        matrixBuffer_ = AllocateZeroed(matrixBytes_, kTagDriver);
        if (matrixBuffer_ == nullptr) status = XSTATUS_NO_MEMORY;
    }
    if (status == 0) {
        rowCount_ = static_cast<std::uint32_t>(outputs);
        columnCount_ = static_cast<std::uint32_t>(inputs);
        AllocateBlocks();
    }
    if (status != 0) {
        Free();
        return status;
    }
    BuildMatrix();
    LoadStoredGains();
    return 0;
}

template <typename S>
void MixerProcessorT<S>::BuildMatrix() {
    // Ramp length in samples, in 64 bits (rampMs_ is at most 10000).
    std::uint64_t samples = std::uint64_t{rampMs_} * rate_ / 1000;
    if (samples > 0x7FFFFFFF) samples = 0x7FFFFFFF;
    rampSamples_ = static_cast<std::int32_t>(samples);

    rows_ = static_cast<MixerOutputRow<Gain>*>(matrixBuffer_);
    auto* crosspoints = reinterpret_cast<MixerCrosspoint<Gain>*>(static_cast<std::uint8_t*>(matrixBuffer_) +
                                                                 sizeof(MixerOutputRow<Gain>) * rowCount_);
    const Gain unity = GainFromQ824<Gain>(kUnityGain);
    for (std::uint32_t r = 0; r < rowCount_; ++r) {
        MixerOutputRow<Gain>& row = rows_[r];
        row.crosspoints = crosspoints + std::uint64_t{r} * columnCount_;
        for (std::uint32_t c = 0; c < columnCount_; ++c) row.crosspoints[c].rampLength = rampSamples_;
        row.master.rampLength = rampSamples_;
        row.master.setGain = kUnityGain;
        StartRamp(&row.master, unity);  // every output fades in from silence
    }
    // Identity per group pair: AppIn n -> DevOut n, DevIn n -> AppOut n,
    // VirtIn n -> VirtOut n. A lowered count never routes a live input to
    // another group's output.
    const MixerGeometry& g = geometry_;
    auto identity = [&](std::uint32_t firstRow, std::uint32_t rows, std::uint32_t firstColumn, std::uint32_t columns) {
        for (std::uint32_t n = 0; n < Min(rows, columns); ++n) {
            MixerCrosspoint<Gain>* xp = At(firstRow + n, firstColumn + n);
            xp->setGain = kUnityGain;
            StartRamp(xp, unity);
        }
    };
    identity(0, g.devOutRows, 0, g.appInColumns);
    identity(g.devOutRows, g.appOutRows, g.appInColumns, g.devInColumns);
    identity(g.devOutRows + g.appOutRows, g.virtOutRows, g.appInColumns + g.devInColumns, g.virtInColumns);
}

template <typename S>
void MixerProcessorT<S>::LoadStoredGains() {
    if (weightFormat_ != kWeightFormatNamed) {
        // Indexed names are positions in the whole matrix: they mean the same
        // crosspoint only under the geometry they were stored for.
        MixerGeometry stored{};
        ULONG read = 0;
        if (host_ == nullptr || host_->GetValue(kGeometryValueName, &stored, sizeof(stored), &read) != 0 ||
            read != sizeof(stored) || !(stored == geometry_)) {
            saveAll_ = true;
            return;
        }
    }
    for (std::uint32_t r = 0; r < rowCount_; ++r) {
        for (std::uint32_t c = 0; c <= columnCount_; ++c) {
            WCHAR name[kGainNameCapacity];
            FormatGainName(name, kGainNameCapacity, weightFormat_, geometry_, r, c);
            std::uint32_t value = 0;
            if (!ReadValue(name, &value)) continue;
            GainRamp<Gain>* gain = c == columnCount_ ? &rows_[r].master : At(r, c);
            SetGain(gain, ClampGain(static_cast<std::int32_t>(value)), false);  // fades in, not dirty
        }
    }
}

template <typename S>
void MixerProcessorT<S>::Stop() {
    SaveState();
    Free();
}

template <typename S>
void MixerProcessorT<S>::FillDelay(HistoryRing<S>* ring) {
    if (ring->channelCount == 0) return;
    const std::uint64_t delay = DelaySamples();
    for (std::uint32_t c = 0; c < ring->channelCount; ++c)
        for (std::uint64_t i = 0; i < delay; ++i) ring->channels[c][i] = S(0);
    ring->write = delay;
    ring->read = 0;
}

template <typename S>
void MixerProcessorT<S>::Reset() {
    devInRing_.write = 0;
    devInRing_.read = 0;
    FillDelay(&appInRing_);
    FillDelay(&virtInRing_);
}

template <typename S>
void MixerProcessorT<S>::AppendToRing(HistoryRing<S>* ring, S* const* source, std::uint32_t frames) {
    if (ring->channelCount == 0) return;
    // Compact: the unread samples move to the start. When the host does not
    // alternate capture and playback, the oldest samples are dropped so that
    // the new ones fit.
    std::uint64_t unread = ring->write - ring->read;
    std::uint64_t from = ring->read;
    if (unread + frames > ringLength_) {
        const std::uint64_t drop = unread + frames - ringLength_;
        from += drop;
        unread -= drop;
    }
    for (std::uint32_t c = 0; c < ring->channelCount; ++c) {
        S* ch = ring->channels[c];
        if (from != 0 && unread != 0) __builtin_memmove(ch, ch + from, unread * sizeof(S));
        __builtin_memcpy(ch + unread, source[c], std::uint64_t{frames} * sizeof(S));
    }
    ring->read = 0;
    ring->write = unread + frames;
}

template <typename S>
void MixerProcessorT<S>::ComputeRow(std::uint32_t row, ChannelKind outGroup, S* const* const sources[3],
                                    const std::uint64_t offsets[3], S* out, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = S(0);
    MixerOutputRow<Gain>& r = rows_[row];
    const ChannelKind groups[3] = {kKindApp, kKindDev, kKindVirt};
    const std::uint32_t counts[3] = {geometry_.appInColumns, geometry_.devInColumns, geometry_.virtInColumns};
    std::uint32_t base = 0;
    for (int g = 0; g < 3; ++g) {
        if (counts[g] != 0 && routes_[RouteOf(groups[g], outGroup)] != 0) {
            for (std::uint32_t c = 0; c < counts[g]; ++c) {
                MixerCrosspoint<Gain>* xp = &r.crosspoints[base + c];
                if (xp->samplesLeft == 0 && xp->current == Gain(0)) continue;  // settled at 0: adds nothing
                MixColumn(xp, sources[g][c] + offsets[g], out, frames);
            }
        }
        base += counts[g];
    }
    ApplyMaster(&r.master, out, frames);
}

template <typename S>
void MixerProcessorT<S>::ComputeListedRow(std::uint32_t row, S* const* const sources[3],
                                          const std::uint64_t offsets[3], S* out, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = S(0);
    MixerOutputRow<Gain>& r = rows_[row];
    const std::uint32_t app = geometry_.appInColumns;
    const std::uint32_t dev = app + geometry_.devInColumns;
    const std::uint32_t* columns = rowColumns_ + std::uint64_t{row} * columnCount_;
    const std::uint32_t count = rowColumnCounts_[row];
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::uint32_t c = columns[n];
        MixerCrosspoint<Gain>* xp = &r.crosspoints[c];
        if (xp->samplesLeft == 0 && xp->current == Gain(0)) continue;  // settled at 0: adds nothing
        const int g = c < app ? 0 : c < dev ? 1 : 2;
        const std::uint32_t index = c - (g == 0 ? 0 : g == 1 ? app : dev);
        MixColumn(xp, sources[g][index] + offsets[g], out, frames);
    }
    ApplyMaster(&r.master, out, frames);
}

template <typename S>
void MixerProcessorT<S>::ListRowColumns(const RowBlock<Entry>* block) {
    std::uint32_t index = 0;
    const ChannelKind outGroup = RowGroup(geometry_, block->firstRow, &index);
    const ChannelKind groups[3] = {kKindApp, kKindDev, kKindVirt};
    const std::uint32_t counts[3] = {geometry_.appInColumns, geometry_.devInColumns, geometry_.virtInColumns};
    for (std::uint32_t r = block->firstRow; r < block->firstRow + block->rows; ++r) {
        std::uint32_t* columns = rowColumns_ + std::uint64_t{r} * columnCount_;
        std::uint32_t n = 0;
        std::uint32_t base = 0;
        for (int g = 0; g < 3; ++g) {
            if (routes_[RouteOf(groups[g], outGroup)] != 0) {
                for (std::uint32_t c = base; c < base + counts[g]; ++c) {
                    const MixerCrosspoint<Gain>* x = At(r, c);
                    if (x->samplesLeft > 0 || x->current != Gain(0)) columns[n++] = c;
                }
            }
            base += counts[g];
        }
        rowColumnCounts_[r] = n;
    }
}

// ---------------------------------------------------------------------------
// Row blocks

template <typename S>
void MixerProcessorT<S>::FreeBlocks() {
    FreeTagged(blocks_, kTagDriver);
    FreeAligned(entryBuffer_, kTagDriver);
    FreeAligned(columnSources_, kTagDriver);
    FreeAligned(prepared_, kTagDriver);
    FreeAligned(amplitude_, kTagDriver);
    FreeAligned(tap_, kTagDriver);
    FreeAligned(tapClosed_, kTagDriver);
    FreeAligned(rowColumns_, kTagDriver);
    FreeAligned(rowColumnCounts_, kTagDriver);
    tap_ = nullptr;
    tapClosed_ = nullptr;
    rowColumns_ = nullptr;
    rowColumnCounts_ = nullptr;
    blocks_ = nullptr;
    blockCount_ = 0;
    entryBuffer_ = nullptr;
    columnSources_ = nullptr;
    prepared_ = nullptr;
    amplitude_ = nullptr;
    preparedStride_ = 0;
}

template <typename S>
void MixerProcessorT<S>::AllocateBlocks() {
    // Only processors whose kernels this machine can run get the plans; one
    // whose tables cannot be had mixes row by row, as other machines do.
    if (TryAllocateBlocks() != 0) FreeBlocks();
}

template <typename S>
XSTATUS MixerProcessorT<S>::TryAllocateBlocks() {
    // Plans run on AVX2 and on AVX-512.
    if (MachineVectorLevel() == VectorLevel::Base) return 0;
    const MixerGeometry& g = geometry_;
    auto blocksOf = [](std::uint64_t rows) { return (rows + Entry::kLanes - 1) / Entry::kLanes; };
    const std::uint64_t blocks = blocksOf(g.devOutRows) + blocksOf(g.appOutRows) + blocksOf(g.virtOutRows);
    const std::uint64_t perBlock = std::uint64_t{columnCount_} + 1;
    const std::uint64_t entryBytes = blocks * perBlock * sizeof(Entry);
    if (entryBytes / sizeof(Entry) / perBlock != blocks) return XSTATUS_NO_MEMORY;
    blocks_ = static_cast<RowBlock<Entry>*>(AllocateZeroed(blocks * sizeof(RowBlock<Entry>), kTagDriver));
    entryBuffer_ = static_cast<Entry*>(AllocateAligned(entryBytes, kTagDriver));
    columnSources_ = static_cast<const void**>(AllocateAligned(std::uint64_t{columnCount_} * sizeof(void*), kTagDriver));
    if constexpr (!std::is_floating_point_v<S>) {
        // Groups of 8 prepared samples, the groups of all columns for the
        // same samples side by side.
        preparedStride_ = std::uint64_t{columnCount_} * 8;
        const std::uint64_t groups = (std::uint64_t{maxFrames_} + 7) / 8;
        prepared_ = static_cast<std::uint64_t*>(
            AllocateAligned((groups == 0 ? 1 : groups) * preparedStride_ * sizeof(std::uint64_t), kTagDriver));
        const std::uint64_t windows = (std::uint64_t{maxFrames_} + lanes::kAmplitudeWindow - 1) / lanes::kAmplitudeWindow;
        amplitude_ = static_cast<std::uint32_t*>(
            AllocateAligned((windows == 0 ? 1 : windows) * columnCount_ * sizeof(std::uint32_t), kTagDriver));
        if (prepared_ == nullptr || amplitude_ == nullptr) return XSTATUS_NO_MEMORY;
    }
    // Completed meter blocks of a period, for the tap and for runs of
    // channel meters: at most one per 64 samples of a period, and one more
    // for a block that was nearly full.
    const std::uint64_t rounds = std::uint64_t{maxFrames_} / kMeterBlockLength + 2;
    tap_ = static_cast<lanes::MeterTap*>(AllocateAligned(sizeof(lanes::MeterTap), kTagDriver));
    tapClosed_ = static_cast<std::int64_t*>(AllocateAligned(rounds * kMeterRun * sizeof(std::int64_t), kTagDriver));
    const std::uint64_t listed = std::uint64_t{rowCount_} * columnCount_;  // both below 2^32
    rowColumns_ = static_cast<std::uint32_t*>(
        AllocateAligned((listed == 0 ? 1 : listed) * sizeof(std::uint32_t), kTagDriver));
    rowColumnCounts_ = static_cast<std::uint32_t*>(
        AllocateAligned((rowCount_ == 0 ? 1 : std::uint64_t{rowCount_}) * sizeof(std::uint32_t), kTagDriver));
    if (blocks_ == nullptr || entryBuffer_ == nullptr || columnSources_ == nullptr || tap_ == nullptr ||
        tapClosed_ == nullptr || rowColumns_ == nullptr || rowColumnCounts_ == nullptr)
        return XSTATUS_NO_MEMORY;
    blockCount_ = static_cast<std::uint32_t>(blocks);
    std::uint32_t b = 0;
    std::uint32_t row = 0;
    for (const std::uint32_t rows : {g.devOutRows, g.appOutRows, g.virtOutRows}) {
        for (std::uint32_t first = 0; first < rows; first += Entry::kLanes, ++b) {
            RowBlock<Entry>& block = blocks_[b];
            block.entries = entryBuffer_ + std::uint64_t{b} * perBlock;
            block.master = block.entries + columnCount_;
            block.firstRow = row + first;
            block.rows = Min(rows - first, Entry::kLanes);
        }
        row += rows;
    }
    return 0;
}

template <typename S>
bool MixerProcessorT<S>::UseBlocks() const {
    if (blocks_ == nullptr) return false;
    return ActiveVectorLevel() != VectorLevel::Base;
}

template <typename S>
bool MixerProcessorT<S>::FullKernels() const {
    return ActiveVectorLevel() == VectorLevel::Avx512 && (std::is_floating_point_v<S> || MachineHasIfma());
}

template <typename S>
std::uint32_t MixerProcessorT<S>::PlanRampSamples(const RowBlock<Entry>* block) const {
    std::int64_t most = 0;
    for (std::uint32_t n = 0; n <= block->entryCount; ++n) {
        const Entry& e = n < block->entryCount ? block->entries[n] : *block->master;
        if (!e.h.ramping) continue;
        for (std::uint32_t r = 0; r < block->rows; ++r)
            if (e.left[r] > most) most = e.left[r];
    }
    return static_cast<std::uint32_t>(most);
}

template <typename S>
auto MixerProcessorT<S>::BlockOfRow(std::uint32_t row) -> RowBlock<Entry>* {
    std::uint32_t b = 0;
    std::uint32_t first = 0;
    for (const std::uint32_t rows : {geometry_.devOutRows, geometry_.appOutRows, geometry_.virtOutRows}) {
        if (row < first + rows) return &blocks_[b + (row - first) / Entry::kLanes];
        b += (rows + Entry::kLanes - 1) / Entry::kLanes;
        first += rows;
    }
    return nullptr;
}

template <typename S>
void MixerProcessorT<S>::ChangingRow(std::uint32_t row) {
    if (blocks_ == nullptr) return;
    RowBlock<Entry>* block = BlockOfRow(row);
    SyncBlock(block);
    block->valid = false;
    block->waitSamples = 0;  // the new gains are looked at in the next period
}

template <typename S>
void MixerProcessorT<S>::FillEntry(Entry* e, std::uint32_t firstRow, std::uint32_t rows, std::uint32_t column,
                                   bool master) {
    // Every lane of a block's rows is written below; the lanes past them
    // must read as zero (they take part in the vector arithmetic).
    e->h = lanes::EntryHeader{};
    if (rows < Entry::kLanes) {
        const std::uint32_t tail = Entry::kLanes - rows;
        auto clear = [&](auto* lane) { __builtin_memset(static_cast<void*>(lane + rows), 0, tail * sizeof(*lane)); };
        clear(e->gain[0]);
        clear(e->gain[1]);
        clear(e->step);
        clear(e->target);
        clear(e->left);
        if constexpr (!std::is_floating_point_v<S>) {
            clear(e->corr);
            clear(e->bound);
        }
    }
    e->h.column = column;
    e->h.firstEvent = lanes::kNoEvent;
    bool unity = master;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const GainRamp<Gain>& x = master ? rows_[firstRow + r].master : *At(firstRow + r, column);
        const bool ramps = x.samplesLeft > 0;
        const Gain step = ramps ? x.step : Gain(0);
        const Gain target = ramps ? x.target : x.current;
        if (ramps) {
            e->h.ramping = 1;
            if (x.samplesLeft < e->h.firstEvent) e->h.firstEvent = x.samplesLeft;
        }
        if (x.current != Gain(0)) e->h.active |= 1u << r;
        if (ramps || x.current != GainFromQ824<Gain>(kUnityGain)) unity = false;
        e->left[r] = ramps ? x.samplesLeft : 0;
        if constexpr (std::is_floating_point_v<S>) {
            e->gain[0][r] = e->gain[1][r] = x.current;
            e->step[r] = step;
            e->target[r] = target;
        } else if (master) {
            e->gain[0][r] = e->gain[1][r] = x.current;
            e->step[r] = step;
            e->target[r] = target;
            e->corr[r] = 0;  // the settled columns' corrections are summed here later
            e->bound[r] = 0;
        } else {
            // Gains are never negative (every path clamps them to
            // 0..kMaxGain), as the unsigned multiply-add needs.
            e->gain[0][r] = e->gain[1][r] = std::int64_t{x.current} * 256;
            e->corr[r] = std::int64_t{x.current} * -128;
            e->step[r] = std::int64_t{step} * 256;
            e->target[r] = std::int64_t{target} * 256;
            e->bound[r] = x.current > target ? x.current : target;  // ramps are monotonic
        }
    }
    e->h.unity = unity ? 1 : 0;
    e->h.dense = !e->h.ramping && e->h.active == (rows == 32 ? 0xFFFFFFFFu : (1u << rows) - 1u) ? 1 : 0;
}

template <typename S>
void MixerProcessorT<S>::RebuildBlock(RowBlock<Entry>* block) {
    SyncBlock(block);
    std::uint32_t index = 0;
    const ChannelKind outGroup = RowGroup(geometry_, block->firstRow, &index);
    const ChannelKind groups[3] = {kKindApp, kKindDev, kKindVirt};
    const std::uint32_t counts[3] = {geometry_.appInColumns, geometry_.devInColumns, geometry_.virtInColumns};
    std::uint32_t n = 0;
    std::uint32_t base = 0;
    for (int g = 0; g < 3; ++g) {
        if (routes_[RouteOf(groups[g], outGroup)] != 0) {
            for (std::uint32_t c = base; c < base + counts[g]; ++c) {
                bool used = false;
                for (std::uint32_t r = 0; r < block->rows && !used; ++r) {
                    const MixerCrosspoint<Gain>* x = At(block->firstRow + r, c);
                    used = x->samplesLeft > 0 || x->current != Gain(0);
                }
                if (used) FillEntry(&block->entries[n++], block->firstRow, block->rows, c, false);
            }
        }
        base += counts[g];
    }
    FillEntry(block->master, block->firstRow, block->rows, 0, true);
    if constexpr (!std::is_floating_point_v<S>) {
        // The corrections of the settled columns, added once per sample where
        // the sums need no check.
        for (std::uint32_t k = 0; k < n; ++k) {
            const Entry& e = block->entries[k];
            if (e.h.ramping) continue;
            for (std::uint32_t r = 0; r < Entry::kLanes; ++r) block->master->corr[r] += e.corr[r];
        }
    }
    block->entryCount = n;
    block->parity = 0;
    block->valid = true;
    block->waitSamples = 0;
    block->ahead = false;
    // A lane costs the same whether its gain is zero or not, while the row
    // by row form skips zero gains: a block whose columns have few non-zero
    // lanes (an identity matrix, say) goes row by row. Break-even, measured:
    // about a quarter of the lanes for floats, a sixth for integers.
    std::uint64_t lanesInUse = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        const Entry& e = block->entries[k];
        for (std::uint32_t r = 0; r < block->rows; ++r)
            lanesInUse += e.h.ramping ? (e.left[r] > 0 || e.gain[0][r] != 0) : ((e.h.active >> r) & 1u);
    }
    const std::uint64_t share = std::is_floating_point_v<S> ? 4 : 6;
    block->rowWise = lanesInUse * share < std::uint64_t{n} * block->rows;
    if (block->rowWise) ListRowColumns(block);
}

template <typename S>
void MixerProcessorT<S>::SyncBlock(RowBlock<Entry>* block) {
    if (!block->ahead) return;
    const std::uint32_t p = block->parity;
    auto write = [&](Entry* e, bool master) {
        if (!e->h.ramping) return;
        for (std::uint32_t r = 0; r < block->rows; ++r) {
            GainRamp<Gain>& x = master ? rows_[block->firstRow + r].master : *At(block->firstRow + r, e->h.column);
            if constexpr (std::is_floating_point_v<S>)
                x.current = e->gain[p][r];
            else
                x.current = static_cast<std::int32_t>(master ? e->gain[p][r] : e->gain[p][r] / 256);
            x.samplesLeft = static_cast<std::int32_t>(e->left[r]);
        }
    };
    for (std::uint32_t n = 0; n < block->entryCount; ++n) write(&block->entries[n], false);
    write(block->master, true);
    block->ahead = false;
}

template <typename S>
void MixerProcessorT<S>::SyncBlocks() {
    for (std::uint32_t b = 0; b < blockCount_; ++b) SyncBlock(&blocks_[b]);
}

template <typename S>
void MixerProcessorT<S>::InvalidateBlocks() {
    for (std::uint32_t b = 0; b < blockCount_; ++b) {
        SyncBlock(&blocks_[b]);
        blocks_[b].valid = false;
    }
}

template <typename S>
void MixerProcessorT<S>::PrepareSources(S* const* const sources[3], const std::uint64_t offsets[3],
                                        std::uint32_t frames) {
    if (sourcesReady_) return;  // once per process call, for its first row block
    sourcesReady_ = true;
    const std::uint32_t counts[3] = {geometry_.appInColumns, geometry_.devInColumns, geometry_.virtInColumns};
    std::uint32_t column = 0;
    for (int g = 0; g < 3; ++g)
        for (std::uint32_t c = 0; c < counts[g]; ++c, ++column)
            columnSources_[column] = sourcesUsed_[g] ? sources[g][c] + offsets[g] : nullptr;
    if constexpr (!std::is_floating_point_v<S>) {
        // The kernel reads prepared integer inputs instead.
        const auto in = reinterpret_cast<const std::int32_t* const*>(columnSources_);
        if (FullKernels())
            lanes::PrepareInputsI32Avx512(in, columnCount_, prepared_, amplitude_, frames);
        else
            lanes::PrepareInputsI32Avx2(in, columnCount_, prepared_, amplitude_, frames);
        for (std::uint32_t c = 0; c < columnCount_; ++c)
            columnSources_[c] = columnSources_[c] != nullptr ? prepared_ + std::uint64_t{c} * 8 : nullptr;
    }
}

template <typename S>
void MixerProcessorT<S>::ComputeRows(std::uint32_t firstRow, std::uint32_t count, ChannelKind outGroup,
                                     S* const* const sources[3], const std::uint64_t offsets[3], S* const* outs,
                                     std::uint32_t frames, bool meter) {
    if (count == 0) return;
    if (!UseBlocks()) {
        InvalidateBlocks();  // the matrix records carry the ramps from here on
        for (std::uint32_t r = 0; r < count; ++r) ComputeRow(firstRow + r, outGroup, sources, offsets, outs[r], frames);
        if (meter) MeterChannels(outputMeters_, firstRow, outs, count, frames);
        return;
    }
    // The AVX2 kernels run settled plans only: a block whose plan ramps is
    // mixed row by row from the matrix records until its ramps have ended
    // (waitSamples), and its plan is rebuilt then.
    const bool full = FullKernels();
    auto rowByRow = [&](RowBlock<Entry>* block, std::uint32_t first) {
        for (std::uint32_t r = 0; r < block->rows; ++r)
            ComputeRow(block->firstRow + r, outGroup, sources, offsets, outs[first + r], frames);
        if (meter) MeterChannels(outputMeters_, block->firstRow, outs + first, block->rows, frames);
    };
    for (std::uint32_t first = 0; first < count; first += Entry::kLanes) {
        RowBlock<Entry>* block = BlockOfRow(firstRow + first);
        if (!full && block->waitSamples > 0) {
            rowByRow(block, first);  // the plan is not valid: the records carry the ramps
            block->waitSamples = block->waitSamples > frames ? block->waitSamples - frames : 0;
            continue;
        }
        if (!block->valid) RebuildBlock(block);
        if (block->rowWise) {
            // The matrix records carry this block's ramps (it is never ahead).
            for (std::uint32_t r = 0; r < block->rows; ++r)
                ComputeListedRow(block->firstRow + r, sources, offsets, outs[first + r], frames);
            if (meter) MeterChannels(outputMeters_, block->firstRow, outs + first, block->rows, frames);
            continue;
        }
        if (!full) {
            const std::uint32_t ramps = PlanRampSamples(block);
            if (ramps > 0) {
                SyncBlock(block);
                block->valid = false;
                rowByRow(block, first);
                block->waitSamples = ramps > frames ? ramps - frames : 0;
                continue;
            }
        }
        const bool tapped = meter && full && PrepareTap(block);
        PrepareSources(sources, offsets, frames);
        lanes::JobResult result{};
        if constexpr (std::is_floating_point_v<S>) {
            const lanes::JobF32 job{block->entries,
                                    block->entryCount,
                                    block->master,
                                    reinterpret_cast<const float* const*>(columnSources_),
                                    outs + first,
                                    block->rows,
                                    frames,
                                    block->parity,
                                    tapped ? tap_ : nullptr};
            result = full ? lanes::MixBlockF32Avx512(job) : lanes::MixBlockF32Avx2(job);
        } else {
            const lanes::JobI32 job{block->entries,
                                    block->entryCount,
                                    block->master,
                                    reinterpret_cast<const std::uint64_t* const*>(columnSources_),
                                    preparedStride_,
                                    amplitude_,
                                    columnCount_,
                                    outs + first,
                                    block->rows,
                                    frames,
                                    block->parity,
                                    tapped ? tap_ : nullptr};
            // A block whose sums reached the 32-bit limits runs saturating for
            // a while before the cheaper checked form is tried again.
            constexpr std::uint32_t kSaturatingPeriods = 64;
            auto mix = [&](bool saturate) {
                return full ? lanes::MixBlockI32Avx512(job, saturate) : lanes::MixBlockI32Avx2(job, saturate);
            };
            if (block->saturateFor == 0) result = mix(false);
            if (!result.done) {
                if (block->saturateFor == 0) block->saturateFor = kSaturatingPeriods;
                --block->saturateFor;
                if (tapped) PrepareTap(block);  // the checked run's sums are of no use
                result = mix(true);
            }
        }
        if (tapped)
            FinishTap(block, frames);
        else if (meter)
            MeterChannels(outputMeters_, block->firstRow, outs + first, block->rows, frames);
        block->parity ^= 1u;
        block->ahead = true;
        if (result.event) {
            SyncBlock(block);
            block->valid = false;
        }
    }
}

template <typename S>
bool MixerProcessorT<S>::PrepareTap(const RowBlock<Entry>* block) {
    static_assert(lanes::MeterTap::kBlockLength == kMeterBlockLength);
    // The kernel takes the rows' sums in row order.
    lanes::MeterTap* t = tap_;
    const std::uint32_t left = MeterRunPhase(outputMeters_->At(block->firstRow), block->rows, t->open);
    if (left == 0) return false;
    t->closed = tapClosed_;
    t->rounds = 0;
    t->firstClose = left;
    return true;
}

template <typename S>
void MixerProcessorT<S>::FinishTap(const RowBlock<Entry>* block, std::uint32_t frames) {
    // Completed blocks and open sums come in row order.
    const lanes::MeterTap* t = tap_;
    MeterFinishRun(outputMeters_->At(block->firstRow), block->rows, t->closed, lanes::MeterTap::kLanes, t->rounds,
                   t->open, frames);
}

template <typename S>
void MixerProcessorT<S>::MeterChannels(MeterArray* meters, std::uint32_t first, S* const* channels,
                                       std::uint32_t count, std::uint32_t frames) {
    // In runs of kMeterRun: the runs' block sums first, then their
    // fixed-point steps side by side. Levels are formed when read.
    const bool sums = tapClosed_ != nullptr && UseBlocks();
    for (std::uint32_t c = 0; c < count; c += kMeterRun) {
        const std::uint32_t n = count - c < kMeterRun ? count - c : kMeterRun;
        RmsLevelMeter* run = meters->At(first + c);
        std::int64_t open[kMeterRun];
        std::uint32_t rounds = 0;
        if (sums && MeterSumsRun(run, channels + c, n, frames, tapClosed_, kMeterRun, open, &rounds)) {
            MeterFinishRun(run, n, tapClosed_, kMeterRun, rounds, open, frames);
            continue;
        }
        RmsLevelMeter* m[kMeterRun];
        for (std::uint32_t i = 0; i < n; ++i) m[i] = run + i;
        if constexpr (std::is_floating_point_v<S>)
            MeterUpdateManyFloat(m, channels + c, n, frames);
        else
            MeterUpdateManyInt32(m, channels + c, n, frames);
    }
}

template <typename S>
void MixerProcessorT<S>::ProcessCapture(S* const* devIn, S* const* appOut, S* const* virtOut, ULONG frames) {
    if (rows_ == nullptr) return;
    const std::uint32_t n = Min(frames, maxFrames_);
    if (n == 0) return;
    const MixerGeometry& g = geometry_;

    if (appInRing_.channelCount != 0 && appInRing_.write - appInRing_.read < n) FillDelay(&appInRing_);
    if (virtInRing_.channelCount != 0 && virtInRing_.write - virtInRing_.read < n) FillDelay(&virtInRing_);

    S* const* const sources[3] = {appInRing_.channels, devIn, virtInRing_.channels};
    const std::uint64_t offsets[3] = {appInRing_.read, 0, virtInRing_.read};
    const ChannelKind groups[3] = {kKindApp, kKindDev, kKindVirt};
    for (int k = 0; k < 3; ++k)
        sourcesUsed_[k] = (g.appOutRows != 0 && routes_[RouteOf(groups[k], kKindApp)] != 0) ||
                          (g.virtOutRows != 0 && routes_[RouteOf(groups[k], kKindVirt)] != 0);
    sourcesReady_ = false;
    const bool meter = MetersActive();
    ComputeRows(g.devOutRows, g.appOutRows, kKindApp, sources, offsets, appOut, n, meter);
    for (std::uint32_t c = g.appOutRows; c < devIn_; ++c)
        if (appOut[c] != devIn[c]) __builtin_memmove(appOut[c], devIn[c], std::uint64_t{n} * sizeof(S));
    ComputeRows(g.devOutRows + g.appOutRows, g.virtOutRows, kKindVirt, sources, offsets, virtOut, n, meter);

    if (appInRing_.channelCount != 0) appInRing_.read += n;
    if (virtInRing_.channelCount != 0) virtInRing_.read += n;

    devInRing_.write = 0;
    devInRing_.read = 0;
    if (devInRing_.channelCount != 0) {
        for (std::uint32_t c = 0; c < devInRing_.channelCount; ++c)
            __builtin_memcpy(devInRing_.channels[c], devIn[c], std::uint64_t{n} * sizeof(S));
        devInRing_.write = n;
    }

    // The rows' meters were fed with the rows.
    if (meter) MeterChannels(inputMeters_, g.appInColumns, devIn, g.devInColumns, n);
}

template <typename S>
void MixerProcessorT<S>::ProcessPlayback(S* const* appIn, S* const* virtIn, S* const* devOut, ULONG frames) {
    if (rows_ == nullptr) return;
    const std::uint32_t n = Min(frames, maxFrames_);
    if (n == 0) return;
    const MixerGeometry& g = geometry_;

    if (devInRing_.channelCount != 0 && devInRing_.write - devInRing_.read != n) {
        // Not the samples of a capture period of the same length: silence.
        for (std::uint32_t c = 0; c < devInRing_.channelCount; ++c)
            for (std::uint32_t i = 0; i < n; ++i) devInRing_.channels[c][i] = S(0);
        devInRing_.read = 0;
        devInRing_.write = n;
    }

    S* const* const sources[3] = {appIn, devInRing_.channels, virtIn};
    const std::uint64_t offsets[3] = {0, devInRing_.read, 0};
    const ChannelKind groups[3] = {kKindApp, kKindDev, kKindVirt};
    for (int k = 0; k < 3; ++k) sourcesUsed_[k] = routes_[RouteOf(groups[k], kKindDev)] != 0;
    sourcesReady_ = false;
    const bool meter = MetersActive();
    ComputeRows(0, g.devOutRows, kKindDev, sources, offsets, devOut, n, meter);
    for (std::uint32_t c = g.devOutRows; c < devOut_; ++c)
        if (devOut[c] != appIn[c]) __builtin_memmove(devOut[c], appIn[c], std::uint64_t{n} * sizeof(S));

    if (devInRing_.channelCount != 0) devInRing_.read += n;
    AppendToRing(&appInRing_, appIn, n);
    AppendToRing(&virtInRing_, virtIn, n);

    if (meter) {
        MeterChannels(inputMeters_, 0, appIn, g.appInColumns, n);
        MeterChannels(inputMeters_, g.appInColumns + g.devInColumns, virtIn, g.virtInColumns, n);
    }
}

template <typename S>
XSTATUS MixerProcessorT<S>::GainsProperty(std::uint32_t id, bool set, std::uint8_t* block, ULONG length) {
    const std::uint64_t inputs = columnCount_;
    const std::uint64_t outputs = rowCount_;
    if (id == DSP_MIXER_PROPERTY_CROSSPOINT_GAINS) {
        if (length > 8 + 8 * inputs * outputs) return XSTATUS_INVALID_BUFFER_SIZE;
        const std::uint64_t records = (length - 8) / 8;
        for (std::uint64_t n = 0; n < records; ++n) {
            std::uint8_t* r = block + 8 + 8 * n;
            std::uint32_t column = 0;
            std::uint32_t row = 0;
            XSTATUS status = MapInput(geometry_, r[0], r[1], &column);
            if (status == 0) status = MapOutput(geometry_, r[2], r[3], &row);
            if (status != 0) return status;
            MixerCrosspoint<Gain>* xp = At(row, column);
            if (set) {
                ChangingRow(row);
                SetGain(xp, ClampGain(ReadLe<std::int32_t>(r + 4)), true);
            }
            else
                WriteLe<std::int32_t>(r + 4, xp->setGain);
        }
        return 0;
    }
    // Output gains: 6-byte packed records, the gain unaligned at 2.
    if (length > 8 + 6 * outputs) return XSTATUS_INVALID_BUFFER_SIZE;
    const std::uint64_t records = (length - 8) / 6;
    for (std::uint64_t n = 0; n < records; ++n) {
        std::uint8_t* r = block + 8 + 6 * n;
        std::uint32_t row = 0;
        const XSTATUS status = MapOutput(geometry_, r[0], r[1], &row);
        if (status != 0) return status;
        GainRamp<Gain>* master = &rows_[row].master;
        if (set) {
            ChangingRow(row);
            SetGain(master, ClampGain(ReadLe<std::int32_t>(r + 2)), true);
        }
        else
            WriteLe<std::int32_t>(r + 2, master->setGain);
    }
    return 0;
}

template <typename S>
XSTATUS MixerProcessorT<S>::GetProperty(PVOID handleContext, PVOID block, ULONG length) {
    std::uint32_t id = 0;
    XSTATUS status = CheckHeader(handleContext, block, length, &id);
    if (status != 0) return status;
    std::uint8_t* b = static_cast<std::uint8_t*>(block);
    if (HandleCommonGet(id, static_cast<UCHAR*>(handleContext), b, length, &status)) return status;
    if (id == DSP_MIXER_PROPERTY_CROSSPOINT_GAINS || id == DSP_MIXER_PROPERTY_OUTPUT_GAINS)
        return GainsProperty(id, false, b, length);
    return XSTATUS_INVALID_PARAMETER;
}

template <typename S>
XSTATUS MixerProcessorT<S>::SetProperty(PVOID handleContext, PVOID block, ULONG length) {
    std::uint32_t id = 0;
    const XSTATUS status = CheckHeader(handleContext, block, length, &id);
    if (status != 0) return status;
    std::uint8_t* b = static_cast<std::uint8_t*>(block);
    switch (id) {
    case DSP_MIXER_PROPERTY_CROSSPOINT_GAINS:
    case DSP_MIXER_PROPERTY_OUTPUT_GAINS:
        return GainsProperty(id, true, b, length);
    case DSP_MIXER_PROPERTY_METER_ENABLE:
        if (length < 12) return XSTATUS_INVALID_BUFFER_SIZE;
        if (clients_ != nullptr) clients_->Update(static_cast<UCHAR*>(handleContext), ReadLe<std::uint32_t>(b + 8) != 0);
        return 0;
    default:
        return XSTATUS_INVALID_PARAMETER;
    }
}

template <typename S>
XSTATUS MixerProcessorT<S>::SaveState() {
    if (rows_ == nullptr || host_ == nullptr) return 0;
    return SaveGains(host_, geometry_, weightFormat_, &saveAll_,
                     [this](std::uint32_t row, std::uint32_t column, std::int32_t** gain, std::int32_t** dirty) {
                         GainRamp<Gain>* e = column == columnCount_ ? &rows_[row].master : At(row, column);
                         *gain = &e->setGain;
                         *dirty = &e->dirty;
                     });
}

template <typename S>
DetachedGains* MixerProcessorT<S>::DetachGains() {
    if (rows_ == nullptr) return nullptr;
    DetachedGains* gains = DetachedGains::Create(geometry_, weightFormat_, saveAll_);
    if (gains == nullptr) return nullptr;
    for (std::uint32_t r = 0; r < rowCount_; ++r) {
        for (std::uint32_t c = 0; c <= columnCount_; ++c) {
            const GainRamp<Gain>* e = c == columnCount_ ? &rows_[r].master : At(r, c);
            *gains->SetGainAt(r, c) = e->setGain;
            *gains->DirtyAt(r, c) = e->dirty;
        }
    }
    return gains;
}

template <typename S>
void MixerProcessorT<S>::AdoptGains(DetachedGains* gains) {
    if (rows_ == nullptr || gains == nullptr || !(gains->Geometry() == geometry_) ||
        gains->WeightFormat() != weightFormat_)
        return;
    InvalidateBlocks();
    for (std::uint32_t r = 0; r < rowCount_; ++r) {
        for (std::uint32_t c = 0; c <= columnCount_; ++c) {
            if (*gains->DirtyAt(r, c) == 0) continue;
            GainRamp<Gain>* e = c == columnCount_ ? &rows_[r].master : At(r, c);
            SetGain(e, *gains->SetGainAt(r, c), true);
        }
    }
}

template class MixerProcessorT<std::int32_t>;
template class MixerProcessorT<float>;

}  // namespace dspmixer
