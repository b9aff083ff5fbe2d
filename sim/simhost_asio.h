// simhost's `asio` section: the ASIO driver nembraasio as a host program
// sees it. The machine installs the driver as its installer does: once the
// device has settled the first time and the installation's "custom.ini" is
// on drive C:, the platform's registration tool (programs/regsvr32.cpp) runs
// as an elevated process and calls the library's DllRegisterServer, which
// writes HKEY_CLASSES_ROOT\CLSID\{...} and HKEY_LOCAL_MACHINE\SOFTWARE\ASIO.
// The programs simhost runs afterwards stay unelevated. When the --run
// program is the test ASIO host (programs/asio_host.cpp), its result (one
// JSON object, the last line it prints) makes the section: the driver it
// found and created through COM, channels, buffer sizes, rate, latencies,
// buffers exchanged, lost buffers, reset requests and whether its loopback
// recording is bit-exact.
#pragma once

#include <json/json.h>

#include <ostream>
#include <string>

namespace sim {

// The library's name on drive C: and as the programs name it.
inline constexpr const char* kAsioLibraryFile = "nembraasio.dll";
inline constexpr const char* kAsioLibraryPath = "C:\\nembraasio.dll";

// Whether a --run program is the test ASIO host (by its file name).
bool IsAsioHost(const std::string& program);

// Runs the registration tool for the ASIO library on drive C: (driveRoot)
// as an elevated process of the machine, from a thread attached to it, and
// returns what it did: the tool, the library, its exit code and output, the
// library's messages and the simulated time it took.
Json::Value InstallAsioDriver(const std::string& tool, const std::string& driveRoot);

// Why the driver was not installed.
Json::Value AsioNotInstalled(const std::string& reason);

// The section from the installation and what the host printed.
Json::Value AsioSection(const Json::Value& installation, const std::string& hostOutput);

// The section as text (nothing when it is empty).
void AsioText(const Json::Value& section, std::ostream& out);

}  // namespace sim
