// Shared by the API probe programs (api_probe_<area>.cpp): programs run as
// real processes on the simulated machine that load nembraapi the way its
// users do (LoadLibraryW of "C:\nembraapi.dll", exports by GetProcAddress)
// and run one named scenario, printing what they saw, one result a line.
//
// A scenario is a few lines:
//
//   API_PROBE_SCENARIO("open-first") {
//       NEMBRA_HANDLE h = 0;
//       Say("enumerate %s", Hex(NEMBRA_CALL(NEMBRA_EnumerateDevices)()));
//       Say("open %s %s", Hex(NEMBRA_CALL(NEMBRA_OpenDeviceByIndex)(0, &h)), Hex(h));
//       return 0;
//   }
//
// Command line: <scenario> [arguments...]; Args() gives the arguments after
// the scenario's name. The exit code is the scenario's result; 90 for a
// missing export, 91 when the library does not load, 92 for an unknown
// scenario. The library is freed after the scenario unless it did so itself
// (Unload()).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nembraapi.h"

namespace apiprobe {

// The loaded library (null after Unload()).
HMODULE Library();
// FreeLibrary of the library; its result.
BOOL Unload();
// Loads the library again after an Unload(); true when it loaded.
bool Reload();

// The export's address; a missing export ends the program with exit code 90.
FARPROC ResolveExport(const char* name);
template <typename Fn>
Fn Resolve(const char* name) {
    return reinterpret_cast<Fn>(ResolveExport(name));
}

// printf to stdout as one line (the newline is added), flushed at once.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "0x%08X" text of a status or handle, for Say("%s").
std::string HexText(std::uint32_t value);
#define Hex(value) (::apiprobe::HexText(static_cast<std::uint32_t>(value)).c_str())

const std::vector<std::string>& Args();

// {6A8A01C2-7038-4687-91DA-FD5C6E35312C}: nembra's interface class as
// installed, the class of the bench's "custom.ini".
inline constexpr GUID kInterfaceClass = {0x6A8A01C2, 0x7038, 0x4687, {0x91, 0xDA, 0xFD, 0x5C, 0x6E, 0x35, 0x31, 0x2C}};

// Enumerates and opens the device at position 0; its handle, or 0 after
// saying "open failed <status>" (the scenario ends).
NEMBRA_HANDLE OpenFirst();

// Text of at most `capacity` characters, up to the terminator, for Say("%s");
// a character outside ASCII shows as '?'.
std::string Narrow(const WCHAR* text, std::size_t capacity = SIZE_MAX);

typedef int (*ScenarioFunction)();
struct ScenarioRegistration {
    ScenarioRegistration(const char* name, ScenarioFunction function);
};

}  // namespace apiprobe

// The export `name` with its declared type from nembraapi.h.
#define NEMBRA_CALL(name) (::apiprobe::Resolve<decltype(&name)>(#name))

#define API_PROBE_CONCAT_(a, b) a##b
#define API_PROBE_CONCAT(a, b) API_PROBE_CONCAT_(a, b)
// Defines a scenario named by the string literal `name`.
#define API_PROBE_SCENARIO(name)                                                                                       \
    static int API_PROBE_CONCAT(ApiProbeScenario_, __LINE__)();                                                        \
    static ::apiprobe::ScenarioRegistration API_PROBE_CONCAT(apiProbeRegistration_, __LINE__)(                          \
        name, &API_PROBE_CONCAT(ApiProbeScenario_, __LINE__));                                                         \
    static int API_PROBE_CONCAT(ApiProbeScenario_, __LINE__)()
