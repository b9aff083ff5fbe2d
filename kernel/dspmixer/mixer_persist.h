// Writing gains to the registry through DspPluginHost (PASSIVE_LEVEL).
#pragma once

#include "mixer_processor.h"

namespace dspmixer {

// Writes the gains of a matrix in order: every row, its columns, then its
// master. Only dirty entries are written, except that while *saveAll is set
// (the stored indexed gains belong to another geometry) the first save with
// anything dirty writes every entry and then the geometry, so that no value
// of the old geometry survives under a name the new one uses. A written
// entry is no longer dirty; a failed one stays dirty and the first failure
// is returned after all entries were tried.
//
// entry(row, column, &setGain, &dirty) gives the fields of an entry;
// column == inputs is the master gain.
template <typename EntryFn>
XSTATUS SaveGains(DspPluginHost* host, const MixerGeometry& geometry, LONG weightFormat, bool* saveAll,
                  EntryFn entry) {
    const std::uint32_t inputs = geometry.Inputs();
    const std::uint32_t outputs = geometry.Outputs();
    bool writeAll = false;
    if (*saveAll) {
        for (std::uint32_t row = 0; row < outputs && !writeAll; ++row)
            for (std::uint32_t column = 0; column <= inputs && !writeAll; ++column) {
                std::int32_t* gain = nullptr;
                std::int32_t* dirty = nullptr;
                entry(row, column, &gain, &dirty);
                writeAll = *dirty != 0;
            }
    }
    XSTATUS first = 0;
    for (std::uint32_t row = 0; row < outputs; ++row) {
        for (std::uint32_t column = 0; column <= inputs; ++column) {
            std::int32_t* gain = nullptr;
            std::int32_t* dirty = nullptr;
            entry(row, column, &gain, &dirty);
            if (*dirty == 0 && !writeAll) continue;
            WCHAR name[kGainNameCapacity];
            FormatGainName(name, kGainNameCapacity, weightFormat, geometry, row, column);
            const std::int32_t value = *gain;  // little-endian Q8.24
            const XSTATUS status = host->SetValue(name, &value, sizeof(value));
            if (status == 0) {
                *dirty = 0;
            } else {
                *dirty = 1;
                if (first == 0) first = status;
            }
        }
    }
    if (writeAll && first == 0) {
        first = host->SetValue(kGeometryValueName, &geometry, sizeof(geometry));
        if (first == 0) *saveAll = false;
    }
    return first;
}

}  // namespace dspmixer
