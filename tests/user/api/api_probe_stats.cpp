// Scenarios of the statistics and driver information exports: the driver
// version, the summary of a device's statistics, the driver's statistics
// record and its reset, and the extended information requests.
#include "api_probe.h"

#include <nembra_ioctl.h>
#include <nembra_statistics.h>

#include <cstring>
#include <memory>

using namespace apiprobe;

namespace {

constexpr NEMBRA_HANDLE kNoSuchHandle = 0x00070000;

std::uint32_t Enumerate() { return NEMBRA_CALL(NEMBRA_EnumerateDevices)(); }

// Enumerates and opens the device at position 0, saying both results; the
// handle, or 0.
NEMBRA_HANDLE EnumerateAndOpenFirst() {
    NEMBRA_HANDLE handle = 0;
    Say("enumerate %s", Hex(Enumerate()));
    Say("open %s", Hex(NEMBRA_CALL(NEMBRA_OpenDeviceByIndex)(0, &handle)));
    return handle;
}

bool AllBytes(const void* data, std::size_t size, std::uint8_t value) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != value) return false;
    return true;
}

void SayStream(const char* name, const DeviceStatisticsStreamSummary& s) {
    Say("%s %u %u %u %u %u reserved-zero %d", name, s.Present, s.Stalls, s.PacketLengthErrors, s.FailedRequests,
        s.FailedPackets, AllBytes(s.Reserved, sizeof s.Reserved, 0) ? 1 : 0);
}

std::uint32_t Summary(NEMBRA_HANDLE handle, std::uint32_t reset) {
    DeviceStatisticsSummary s;
    std::memset(&s, 0xCD, sizeof s);
    std::uint32_t status = NEMBRA_CALL(NEMBRA_QueryDeviceStatistics)(handle, &s, sizeof s, reset);
    Say("summary reset %u %s", reset, Hex(status));
    if (status != 0) return status;
    Say("device %u %s %s %s %s", s.Valid, Hex(s.VendorId), Hex(s.ProductId), Hex(s.ReleaseNumber),
        Narrow(s.SerialNumber, 128).c_str());
    SayStream("in", s.InputStream);
    SayStream("out", s.OutputStream);
    SayStream("feedback", s.FeedbackStream);
    Say("engine %u clients %u reserved-zero %d", s.AsioSilenceInsertions, s.SoundDeviceBufferFailures,
        AllBytes(s.Reserved, sizeof s.Reserved, 0) ? 1 : 0);
    return 0;
}

// Requests completed on the device's streams, summed.
std::uint64_t RequestsCompleted(const DeviceStatistics& d) {
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < d.streams.count && i < 3; ++i) sum += d.streams.entries[i].requestsCompleted;
    return sum;
}

}  // namespace

// GetDriverInfo before and after enumeration, and with a NULL record. An
// argument "none" expects no device, so the call's record must stay as it was.
API_PROBE_SCENARIO("driver-info") {
    auto info = NEMBRA_CALL(NEMBRA_GetDriverInfo);
    Say("null %s", Hex(info(nullptr)));
    DriverInfo d;
    std::memset(&d, 0xAB, sizeof d);
    Say("before enumeration %s untouched %d", Hex(info(&d)), AllBytes(&d, sizeof d, 0xAB) ? 1 : 0);
    Say("enumerate %s", Hex(Enumerate()));
    std::uint32_t status = info(&d);
    if (status != 0) {
        Say("info %s untouched %d", Hex(status), AllBytes(&d, sizeof d, 0xAB) ? 1 : 0);
        return 0;
    }
    Say("info %s {%u, %u, %u, %u, %u, %u}", Hex(status), d.ApiVersionMajor, d.ApiVersionMinor, d.DriverVersionMajor,
        d.DriverVersionMinor, d.Reserved[0], d.Reserved[1]);
    return 0;
}

// The checks in order (pointer, handle, size; a refused size leaves the
// caller's bytes alone), then the summary of the first device, read with
// the reset flag and once more after it.
API_PROBE_SCENARIO("summary") {
    NEMBRA_HANDLE handle = EnumerateAndOpenFirst();
    auto query = NEMBRA_CALL(NEMBRA_QueryDeviceStatistics);
    DeviceStatisticsSummary s;
    std::memset(&s, 0xCD, sizeof s);
    Say("null %s", Hex(query(kNoSuchHandle, nullptr, 1363, 0)));
    Say("bad handle %s", Hex(query(kNoSuchHandle, &s, 1363, 0)));
    Say("size 1363 %s untouched %d", Hex(query(handle, &s, 1363, 0)), AllBytes(&s, sizeof s, 0xCD) ? 1 : 0);
    Say("size 1365 %s untouched %d", Hex(query(handle, &s, 1365, 0)), AllBytes(&s, sizeof s, 0xCD) ? 1 : 0);
    Summary(handle, 7);  // any value but 0 resets
    Summary(handle, 0);
    return 0;
}

// The driver's record read twice while the devices stream (the counters
// move), then after a reset (they start again); the size and argument
// checks first.
API_PROBE_SCENARIO("driver-statistics") {
    NEMBRA_HANDLE handle = EnumerateAndOpenFirst();
    auto query = NEMBRA_CALL(NEMBRA_QueryDriverStatistics);
    auto reset = NEMBRA_CALL(NEMBRA_ResetDriverStatistics);
    auto first = std::make_unique<DriverStatistics>();
    auto second = std::make_unique<DriverStatistics>();
    std::memset(first.get(), 0xCD, sizeof *first);
    Say("null %s", Hex(query(handle, nullptr, sizeof *first)));
    Say("size 2720271 %s untouched %d", Hex(query(handle, first.get(), sizeof *first - 1)),
        AllBytes(first.get(), sizeof *first, 0xCD) ? 1 : 0);
    Say("bad handle %s", Hex(query(kNoSuchHandle, first.get(), sizeof *first)));
    Say("reset bad handle %s", Hex(reset(kNoSuchHandle)));

    Say("first %s", Hex(query(handle, first.get(), sizeof *first)));
    Say("devices %u", first->deviceCount);
    Sleep(200);
    Say("second %s", Hex(query(handle, second.get(), sizeof *second)));
    const std::uint64_t before = RequestsCompleted(first->devices[0]);
    const std::uint64_t after = RequestsCompleted(second->devices[0]);
    Say("streaming %d moved %d", before > 0 ? 1 : 0, after > before ? 1 : 0);

    Say("reset %s", Hex(reset(handle)));
    Say("third %s", Hex(query(handle, first.get(), sizeof *first)));
    const std::uint64_t restarted = RequestsCompleted(first->devices[0]);
    Say("restarted %d", restarted < after - before ? 1 : 0);
    Say("identity kept %s", Hex(first->devices[0].idVendor));
    return 0;
}

// Extended information: request 0 (the sound device counts) reaches the
// driver; numbers past 255 are refused without a request (the byte count
// stays as it was); a number the driver does not answer is its refusal.
API_PROBE_SCENARIO("extended") {
    NEMBRA_HANDLE handle = EnumerateAndOpenFirst();
    auto extended = NEMBRA_CALL(NEMBRA_GetExtendedInfo);
    std::uint32_t counts[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    std::uint32_t bytes = 0xFFFFFFFF;
    std::uint32_t status = extended(handle, 0, nullptr, 0, counts, sizeof counts, &bytes);
    Say("n 0 %s bytes %u counts %u %u", Hex(status), bytes, counts[0], counts[1]);
    Say("n 0 without bytes %s", Hex(extended(handle, 0, nullptr, 0, counts, sizeof counts, nullptr)));

    const std::uint32_t refused[] = {256, 257, 0xFFFFFF25, 0xFFFFFFFF};
    for (std::uint32_t n : refused) {
        std::uint32_t input[2] = {0, 0};
        bytes = 0xFFFFFFFF;
        status = extended(handle, n, input, sizeof input, counts, sizeof counts, &bytes);
        Say("n %s %s bytes %s", Hex(n), Hex(status), Hex(bytes));
    }
    bytes = 0xFFFFFFFF;
    status = extended(handle, 14, nullptr, 0, counts, sizeof counts, &bytes);
    Say("n 14 %s bytes %u", Hex(status), bytes);
    bytes = 0xFFFFFFFF;
    Say("bad handle %s bytes %s", Hex(extended(kNoSuchHandle, 0, nullptr, 0, counts, sizeof counts, &bytes)),
        Hex(bytes));
    return 0;
}
