// Statistics and driver information: the versions of this interface and of
// the driver, the summary of one device's statistics, the driver's full
// statistics record and its reset, and the extended information requests.
#include <cstring>
#include <memory>
#include <new>

#include <nembra_ioctl.h>
#include <nembra_statistics.h>
#include <xstatus.h>

#include "driver_api.h"
#include "nembraapi.h"
#include "statistics_summary.h"

static_assert(sizeof(DriverStatistics) == NEMBRA_DRIVER_STATISTICS_SIZE);

DeviceStatistics* NembraDriverApi::StatisticsBuffer() {
    if (!statistics_) statistics_.reset(new (std::nothrow) DeviceStatistics());
    return statistics_.get();
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDriverInfo(DriverInfo* info) {
    if (info == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithDriverDevice([&](NembraDevice& device) -> std::uint32_t {
        const DriverInterfaceVersion& version = device.InterfaceVersion();
        info->ApiVersionMajor = NEMBRA_API_VERSION_MAJOR;
        info->ApiVersionMinor = NEMBRA_API_VERSION_MINOR;
        info->DriverVersionMajor = version.DriverMajor;
        info->DriverVersionMinor = version.DriverMinor;
        info->Reserved[0] = version.Reserved[0];
        info->Reserved[1] = version.Reserved[1];
        return 0;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_QueryDeviceStatistics(NEMBRA_HANDLE handle, DeviceStatisticsSummary* summary,
                                                     uint32_t size, uint32_t reset) {
    if (summary == nullptr) return XSTATUS_INVALID_PARAMETER;
    NembraDriverApi& api = NembraApi();
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        if (size != sizeof(DeviceStatisticsSummary)) return XSTATUS_INVALID_BUFFER_SIZE;
        std::memset(summary, 0, sizeof *summary);
        DeviceStatistics* record = api.StatisticsBuffer();
        if (record == nullptr) return XSTATUS_NO_MEMORY;
        if (!device.IsOpen()) return XSTATUS_NOT_OPENED;
        const std::uint32_t flag = reset != 0 ? 1u : 0u;
        if (std::uint32_t status =
                device.Ioctl(IOCTL_NEMBRA_GET_DEVICE_STATISTICS, &flag, sizeof flag, record, sizeof *record))
            return status;
        nembra::SummariseDeviceStatistics(*record, summary);
        return 0;
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_QueryDriverStatistics(NEMBRA_HANDLE handle, void* buffer, uint32_t size) {
    if (buffer == nullptr) return XSTATUS_INVALID_PARAMETER;
    if (size != sizeof(DriverStatistics)) return XSTATUS_INVALID_BUFFER_SIZE;
    return WithOpenDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        const std::uint32_t flag = 0;
        return device.Ioctl(IOCTL_NEMBRA_DRIVER_STATISTICS, &flag, sizeof flag, buffer, size);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_ResetDriverStatistics(NEMBRA_HANDLE handle) {
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        // The driver fills the record before it resets; the answer is not used.
        std::unique_ptr<DriverStatistics> discarded(new (std::nothrow) DriverStatistics);
        if (!discarded) return XSTATUS_NO_MEMORY;
        if (!device.IsOpen()) return XSTATUS_NOT_OPENED;
        const std::uint32_t flag = 1;
        return device.Ioctl(IOCTL_NEMBRA_DRIVER_STATISTICS, &flag, sizeof flag, discarded.get(), sizeof *discarded);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetExtendedInfo(NEMBRA_HANDLE handle, uint32_t n, void* input, uint32_t inputSize,
                                               void* output, uint32_t outputSize, uint32_t* bytes) {
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        // Only the extended information family: a number past 255 would wrap
        // into the codes below it (n = 0xFFFFFF25 is the DFU target
        // selection), so it is refused before a code is made from it.
        if (n > 0xFF) return XSTATUS_INVALID_PARAMETER;
        if (!device.IsOpen()) return XSTATUS_NOT_OPENED;
        return device.Ioctl(IOCTL_NEMBRA_GET_EXTENDED_INFO(n), input, inputSize, output, outputSize, bytes);
    });
}
