// The summary NEMBRA_QueryDeviceStatistics makes of the driver's statistics
// record of one device: identity, the first stream of each kind with its
// error counters, and two counters of the streaming engine.
//
// The record comes from the driver and is read as outside input: its list
// counts are cut to the lists' capacities and its serial number need not be
// terminated.
#pragma once

#include <nembra_statistics.h>

#include "nembraapi.h"

namespace nembra {

// Overwrites all of summary from record.
void SummariseDeviceStatistics(const DeviceStatistics& record, DeviceStatisticsSummary* summary);

}  // namespace nembra
