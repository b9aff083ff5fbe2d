// The list answers of the device exports: any bytes as a driver's
// SampleRateList, ClockSourceList or StreamFormatList, read with a caller's
// max count the way the exports read them. Nothing may be read past the
// record or written past the caller's array.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "device_lists.h"

namespace {

template <typename List, typename Entry>
void ReadList(const std::uint8_t* data, std::size_t size, std::uint32_t maxCount, std::uint32_t count,
              std::uint32_t current, const Entry* (*entries)(const List&)) {
    // The answer lands in a zeroed record; a short answer leaves the rest 0.
    auto list = std::make_unique<List>();
    std::memcpy(list.get(), data, size < sizeof(List) ? size : sizeof(List));
    // The caller's array holds exactly maxCount entries (bounded here).
    auto out = std::make_unique<Entry[]>(maxCount);
    std::uint32_t n = 0;
    if (nembraapi::CopyList(count, entries(*list), maxCount, out.get(), &n) == 0 && n > maxCount) __builtin_trap();
    std::uint32_t position = 0;
    if (nembraapi::ListCurrent(count, current, &position) == 0) {
        Entry entry;
        std::memcpy(&entry, &entries(*list)[position], sizeof entry);
        (void)entry;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t maxCount = data[0] % 40 + 1;
    const std::uint8_t kind = data[1] % 3;
    data += 2;
    size -= 2;
    std::uint32_t words[2] = {};
    std::memcpy(words, data, size < sizeof words ? size : sizeof words);
    switch (kind) {
    case 0:
        ReadList<SampleRateList, std::uint32_t>(data, size, maxCount, words[0], 0,
                                                [](const SampleRateList& l) { return l.Rates; });
        break;
    case 1:
        ReadList<ClockSourceList, std::uint32_t>(data, size, maxCount, words[0], words[1],
                                                 [](const ClockSourceList& l) { return l.UnitIds; });
        break;
    default:
        ReadList<StreamFormatList, StreamFormatEntry>(data, size, maxCount, words[0], words[1],
                                                      [](const StreamFormatList& l) { return l.Formats; });
        break;
    }
    return 0;
}
