// simhost's `api` section: the API library nembraapi as a user program sees
// it. simhost gives the programs it runs a drive C: holding the library (as
// "C:\nembraapi.dll") and the "custom.ini" of an installation, whose
// InterfaceGUID is the one the device key names; the section's program
// (programs/simhost_api.cpp) runs there once the device has settled: it
// registers the library, checks the interface version, enumerates, opens
// each device by index and reads what a control program shows of it.
#pragma once

#include <json/json.h>

#include <ostream>
#include <string>

namespace sim {

// The InterfaceGUID value of a device key (Device Parameters; empty when
// the registry has none, or not as text).
std::string InterfaceGuidOf(const std::u16string& deviceKey);

// Whether text is a GUID in braces, the only form the "custom.ini" written
// for the programs takes from the registry.
bool IsGuidText(const std::string& text);

// Writes the installation's "custom.ini" into the drive folder, naming the
// interface class; false when it cannot be written.
bool WriteInstalledCustomIni(const std::string& driveRoot, const std::string& interfaceGuid);

// Runs the section's program on drive C: (driveRoot) as an elevated process
// of the machine, from a thread attached to it, and returns the section:
// what the program printed, with its exit code and the simulated time it
// took.
Json::Value RunApiProgram(const std::string& program, const std::string& driveRoot, const std::string& interfaceGuid);

// The section when its program did not run, with the reason.
Json::Value ApiSkipped(const std::string& reason);

// The section as text (nothing when it is empty).
void ApiText(const Json::Value& section, std::ostream& out);

}  // namespace sim
