// Device statistics records as the driver may return them, through the
// summary of NEMBRA_QueryDeviceStatistics. The first 12 bytes are the
// stream count and the two sound device counts; the rest is repeated over
// the whole record, so entries and counters everywhere take the fuzzer's
// values. The summary must read only inside the record (the sanitizers
// watch), keep its serial number terminated, its unused bytes zero, and sum
// the sound devices' buffer failures over the lists' capacities at most.
#include "statistics_summary.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

std::uint32_t Sum(const SoundDeviceStatisticsList& list) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < list.count && i < 16; ++i) sum += list.entries[i].bufferFailures;
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto record = std::make_unique<DeviceStatistics>();
    auto* raw = reinterpret_cast<std::uint8_t*>(record.get());
    std::memset(raw, 0, sizeof *record);
    std::uint32_t counts[3] = {};
    const std::size_t head = size < sizeof counts ? size : sizeof counts;
    std::memcpy(counts, data, head);
    if (size > sizeof counts) {
        const std::uint8_t* body = data + sizeof counts;
        const std::size_t bodySize = size - sizeof counts;
        for (std::size_t i = 0; i < sizeof *record; ++i) raw[i] = body[i % bodySize];
    }
    record->streams.count = counts[0];
    record->captureSoundDevices.count = counts[1];
    record->renderSoundDevices.count = counts[2];

    DeviceStatisticsSummary summary;
    std::memset(&summary, 0xCD, sizeof summary);
    nembra::SummariseDeviceStatistics(*record, &summary);

    Check(summary.Valid == 1);
    Check(summary.VendorId == record->idVendor);
    bool terminated = false;
    for (WCHAR c : summary.SerialNumber) terminated = terminated || c == 0;
    Check(terminated);
    for (const DeviceStatisticsStreamSummary* block :
         {&summary.InputStream, &summary.OutputStream, &summary.FeedbackStream}) {
        Check(block->Present <= 1);
        Check(AllZero(block->Reserved, sizeof block->Reserved));
        if (block->Present == 0) Check(AllZero(reinterpret_cast<const std::uint8_t*>(block), 20));
    }
    Check(summary.AsioSilenceInsertions == record->asioSilenceInsertions);
    Check(summary.SoundDeviceBufferFailures == Sum(record->captureSoundDevices) + Sum(record->renderSoundDevices));
    Check(AllZero(summary.Reserved, sizeof summary.Reserved));
    return 0;
}
