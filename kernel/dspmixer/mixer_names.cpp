// Channel mapping of the property protocol, registry names of stored gains,
// and the gains kept while no processor runs.
#include "dsp_format.h"
#include "mixer_persist.h"
#include "mixer_processor.h"

namespace dspmixer {

std::uint32_t MapInput(const MixerGeometry& g, std::uint8_t kind, std::uint8_t index, std::uint32_t* column) {
    switch (kind) {
    case kKindApp:
        if (index >= g.appInColumns) return XSTATUS_INVALID_INDEX;
        *column = index;
        return 0;
    case kKindDev:
        if (index >= g.devInColumns) return XSTATUS_INVALID_INDEX;
        *column = g.appInColumns + index;
        return 0;
    case kKindVirt:
        if (index >= g.virtInColumns) return XSTATUS_INVALID_INDEX;
        *column = g.appInColumns + g.devInColumns + index;
        return 0;
    default:
        return XSTATUS_INVALID_PARAMETER;
    }
}

std::uint32_t MapOutput(const MixerGeometry& g, std::uint8_t kind, std::uint8_t index, std::uint32_t* row) {
    switch (kind) {
    case kKindDev:
        if (index >= g.devOutRows) return XSTATUS_INVALID_INDEX;
        *row = index;
        return 0;
    case kKindApp:
        if (index >= g.appOutRows) return XSTATUS_INVALID_INDEX;
        *row = g.devOutRows + index;
        return 0;
    case kKindVirt:
        if (index >= g.virtOutRows) return XSTATUS_INVALID_INDEX;
        *row = g.devOutRows + g.appOutRows + index;
        return 0;
    default:
        return XSTATUS_INVALID_PARAMETER;
    }
}

ChannelKind ColumnGroup(const MixerGeometry& g, std::uint32_t column, std::uint32_t* indexInGroup) {
    if (column < g.appInColumns) {
        *indexInGroup = column;
        return kKindApp;
    }
    column -= g.appInColumns;
    if (column < g.devInColumns) {
        *indexInGroup = column;
        return kKindDev;
    }
    *indexInGroup = column - g.devInColumns;
    return kKindVirt;
}

ChannelKind RowGroup(const MixerGeometry& g, std::uint32_t row, std::uint32_t* indexInGroup) {
    if (row < g.devOutRows) {
        *indexInGroup = row;
        return kKindDev;
    }
    row -= g.devOutRows;
    if (row < g.appOutRows) {
        *indexInGroup = row;
        return kKindApp;
    }
    *indexInGroup = row - g.appOutRows;
    return kKindVirt;
}

namespace {

const WCHAR* InputGroupName(ChannelKind kind) {
    return kind == kKindApp ? WIDE("AppIn") : kind == kKindDev ? WIDE("DevIn") : WIDE("VirtIn");
}
const WCHAR* OutputGroupName(ChannelKind kind) {
    return kind == kKindApp ? WIDE("AppOut") : kind == kKindDev ? WIDE("DevOut") : WIDE("VirtOut");
}

}  // namespace

int FormatGainName(WCHAR* name, std::uint32_t capacity, LONG weightFormat, const MixerGeometry& geometry,
                   std::uint32_t row, std::uint32_t column) {
    const bool master = column >= geometry.Inputs();
    if (weightFormat == kWeightFormatNamed) {
        std::uint32_t outIndex = 0;
        const ChannelKind outKind = RowGroup(geometry, row, &outIndex);
        if (master)
            return FormatBounded(name, capacity, WIDE("w_%s%u"), OutputGroupName(outKind), ULONG{outIndex & 0xFF});
        std::uint32_t inIndex = 0;
        const ChannelKind inKind = ColumnGroup(geometry, column, &inIndex);
        return FormatBounded(name, capacity, WIDE("w_%s%u_%s%u"), InputGroupName(inKind), ULONG{inIndex & 0xFF},
                             OutputGroupName(outKind), ULONG{outIndex & 0xFF});
    }
    if (master) return FormatBounded(name, capacity, WIDE("w_l%u"), ULONG{row});
    return FormatBounded(name, capacity, WIDE("w_o%u_i%u"), ULONG{row}, ULONG{column});
}

// ---------------------------------------------------------------------------
// DetachedGains

DetachedGains* DetachedGains::Create(const MixerGeometry& geometry, LONG weightFormat, bool saveAll) {
    const std::uint64_t count = std::uint64_t{geometry.Outputs()} * (geometry.Inputs() + 1);
    if (count == 0) return nullptr;
    DetachedGains* gains = new DetachedGains();
    if (gains == nullptr) return nullptr;
    gains->geometry_ = geometry;
    gains->weightFormat_ = weightFormat;
    gains->saveAll_ = saveAll;
    gains->entries_ = static_cast<Entry*>(AllocateZeroed(count * sizeof(Entry), kTagPlugin));
    if (gains->entries_ == nullptr) {
        delete gains;
        return nullptr;
    }
    return gains;
}

DetachedGains::~DetachedGains() { FreeTagged(entries_, kTagPlugin); }

void DetachedGains::SetProperty(const std::uint8_t* block, ULONG length) {
    std::uint32_t id = 0;
    __builtin_memcpy(&id, block + 4, 4);
    const std::uint32_t inputs = geometry_.Inputs();
    const std::uint32_t outputs = geometry_.Outputs();
    if (id == DSP_MIXER_PROPERTY_CROSSPOINT_GAINS) {
        if (length > 8 + std::uint64_t{8} * inputs * outputs) return;
        const std::uint64_t records = (length - 8) / 8;
        for (std::uint64_t n = 0; n < records; ++n) {
            const std::uint8_t* r = block + 8 + 8 * n;
            std::uint32_t column = 0;
            std::uint32_t row = 0;
            if (MapInput(geometry_, r[0], r[1], &column) != 0 || MapOutput(geometry_, r[2], r[3], &row) != 0) return;
            std::int32_t value = 0;
            __builtin_memcpy(&value, r + 4, 4);
            value = ClampGain(value);
            Entry& e = entries_[Index(row, column)];
            if (e.setGain != value) {
                e.setGain = value;
                e.dirty = 1;
            }
        }
    } else if (id == DSP_MIXER_PROPERTY_OUTPUT_GAINS) {
        if (length > 8 + std::uint64_t{6} * outputs) return;
        const std::uint64_t records = (length - 8) / 6;
        for (std::uint64_t n = 0; n < records; ++n) {
            const std::uint8_t* r = block + 8 + 6 * n;
            std::uint32_t row = 0;
            if (MapOutput(geometry_, r[0], r[1], &row) != 0) return;
            std::int32_t value = 0;
            __builtin_memcpy(&value, r + 2, 4);
            value = ClampGain(value);
            Entry& e = entries_[Index(row, inputs)];
            if (e.setGain != value) {
                e.setGain = value;
                e.dirty = 1;
            }
        }
    }
}

XSTATUS DetachedGains::SaveState(DspPluginHost* host) {
    return SaveGains(host, geometry_, weightFormat_, &saveAll_,
                     [this](std::uint32_t row, std::uint32_t column, std::int32_t** gain, std::int32_t** dirty) {
                         Entry& e = entries_[Index(row, column)];
                         *gain = &e.setGain;
                         *dirty = &e.dirty;
                     });
}

}  // namespace dspmixer
