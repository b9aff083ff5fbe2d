// simhost's `function` section: what the driver made of the device, read
// the way a user program reads it, through the device I/O control interface
// from a process of the machine (never by reaching into the driver).
#pragma once

#include <json/json.h>

#include "simkernel.h"

namespace sim {

// Reads, on an open handle of the device's interface (the version handshake
// passed), the device properties, the current sample rate and the supported
// rates, the clock sources with their names and the current one, and per
// direction the stream formats, the channels with their names and the
// volume and mute controls with their ranges. A query the driver refuses is
// noted with its status. `device` is the device's instance path.
Json::Value ReadDeviceFunction(PEPROCESS process, HANDLE handle, const std::string& device);

// The entry of a device no program could read: its node state and what the
// driver wrote to the event log about it (what it refused and why).
Json::Value RefusedDeviceFunction(const std::string& device, const std::string& state, const Json::Value& eventLog,
                                  const std::string& reason);

// The section as text (the report's printer).
void FunctionText(const Json::Value& section, std::string* out);

}  // namespace sim
