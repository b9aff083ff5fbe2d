/*
 * Fills a DeviceStatisticsSummary from one DeviceStatistics record. The summary is zeroed first,
 * then it gets the identity fields and the serial number. A single pass over the stream list gives
 * each of the three stream blocks only the first entry of its kind. Last come the engine's silence
 * insertions and the buffer failures summed over the capture and render sound devices. Every list
 * count is clamped to its array's capacity before any entry is read.
 */
#include "statistics_summary.h"

#include <cstring>

namespace nembra {
namespace {

// The capacities come from the array sizes in the structures, so they follow any change to those
// declarations.
constexpr std::uint32_t kStreamCapacity = sizeof(StreamStatisticsList::entries) / sizeof(StreamStatisticsEntry);
constexpr std::uint32_t kSoundDeviceCapacity =
    sizeof(SoundDeviceStatisticsList::entries) / sizeof(SoundDeviceStatisticsEntry);
constexpr std::uint32_t kSerialCharacters = sizeof(DeviceStatisticsSummary::SerialNumber) / sizeof(WCHAR);

void SummariseStream(const StreamStatisticsEntry& entry, DeviceStatisticsStreamSummary* block) {
    block->Present = 1;
    block->Stalls = entry.stalls;
    // Wrong-length and oversized packets share one counter; the unsigned 32-bit sum wraps on
    // overflow.
    block->PacketLengthErrors = entry.wrongLengthPackets + entry.oversizedPackets;
    block->FailedRequests = entry.failedRequests;
    block->FailedPackets = entry.failedPackets;
}

std::uint32_t SumBufferFailures(const SoundDeviceStatisticsList& list) {
    // A count of 1000 against a capacity of 8 reads just the 8 entries that exist.
    const std::uint32_t count = list.count < kSoundDeviceCapacity ? list.count : kSoundDeviceCapacity;
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum += list.entries[i].bufferFailures;
    return sum;
}

}  // namespace

void SummariseDeviceStatistics(const DeviceStatistics& record, DeviceStatisticsSummary* summary) {
    // Zeroing first terminates the serial number and leaves every stream block with Present 0,
    // which the loop below relies on.
    std::memset(summary, 0, sizeof *summary);
    summary->Valid = 1;
    summary->VendorId = record.idVendor;
    summary->ProductId = record.idProduct;
    summary->ReleaseNumber = record.bcdDevice;
    // The copy stops at the first zero or one short of the capacity; with 32 characters at most 31
    // are copied and the last stays zero from the memset.
    for (std::uint32_t i = 0; i + 1 < kSerialCharacters && record.serialNumber[i] != 0; ++i)
        summary->SerialNumber[i] = record.serialNumber[i];

    // The first stream of each kind: device to host without feedback is the
    // input stream, host to device the output stream, device to host with
    // feedback the feedback stream. A host-to-device stream marked feedback
    // is no kind the summary knows.
    const std::uint32_t streams = record.streams.count < kStreamCapacity ? record.streams.count : kStreamCapacity;
    for (std::uint32_t i = 0; i < streams; ++i) {
        const StreamStatisticsEntry& entry = record.streams.entries[i];
        DeviceStatisticsStreamSummary* block = nullptr;
        if (entry.input != 0)
            block = entry.feedback != 0 ? &summary->FeedbackStream : &summary->InputStream;
        else if (entry.feedback == 0)
            block = &summary->OutputStream;
        // Present marks a block as taken: with output entries at positions 0 and 3, only position
        // 0 is summarised.
        if (block != nullptr && block->Present == 0) SummariseStream(entry, block);
    }

    summary->AsioSilenceInsertions = record.asioSilenceInsertions;
    summary->SoundDeviceBufferFailures =
        SumBufferFailures(record.captureSoundDevices) + SumBufferFailures(record.renderSoundDevices);
}

}  // namespace nembra
