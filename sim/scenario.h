// Scenarios of the main job: a simulated machine boots, the driver is
// installed for a device, the device is plugged and taken through a fixed
// list of steps (start, stop, surprise removal, sleep...), and everything the
// machine saw is written into a report (simhost_report.h).
//
// The device is either a USB device made from a profile (a simdevices
// DeviceModel with the audio class answers, on the machine's USB bus) or, for
// the framework demo, a device of the machine's own test bus (simbus).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "simdevices/profile.h"

namespace sim {

struct ScenarioInfo {
    std::string name;
    std::string summary;
    std::vector<std::string> steps;  // step names, in order
};

// Every scenario simhost knows; the first one is the default.
const std::vector<ScenarioInfo>& Scenarios();
const ScenarioInfo* FindScenario(const std::string& name);

struct ScenarioConfig {
    // The USB device of a profile...
    std::optional<simdev::Profile> profile;
    std::string profilePath;  // for the report
    // ...or, when this is set, a simbus device with this hardware id (demo).
    std::u16string simbusHardwareId;

    std::string driverImage;            // the .sys to install
    std::u16string service = u"nembra";  // its service name
    // With a profile: the kernel-streaming driver installed (as service
    // "nembraks") for the device's kernel-streaming child; none when empty.
    std::string ksDriverImage;
    std::string registryFile;           // registry JSON loaded before the install (optional)
    std::string scenario = "default";
    std::uint32_t streamSeconds = 10;  // simulated seconds of the stream scenario
    // simhost --run: a user program (and its arguments) run as a process on
    // the machine while the device is plugged, in a "run" step after the
    // first "settle"; its stdout and stderr go to the machine's stderr.
    std::vector<std::string> program;
    // Drive C: of the programs the machine runs (a host folder holding the
    // API library as nembraapi.dll; the run writes the installation's
    // "custom.ini" there), and the program of the report's api section.
    // Without them the api section is skipped.
    std::string driveRoot;
    std::string apiProgram;
    // The registration tool that installs the ASIO driver on drive C: (an
    // elevated step after the api section's program, when the drive holds
    // the driver); the report's asio section when the --run program is the
    // test ASIO host.
    std::string registrationTool;
    // simhost --audio: the audio engine client and the host folder of its
    // sound files; the audio section runs after the first settle (after the
    // api section's program) when both are set and the drive exists.
    std::string audioProgram;
    std::string audioDirectory;
    // simhost --panel: the panel session program, the folder of its PNGs and
    // the build's folder of the skin archives; the DSP mixer plug-in is
    // installed above nembra for it, and the session runs after the audio
    // part (the report's panel section). panelShowSeconds > 0: its windows
    // are shown on the display in DISPLAY for that many wall seconds a step.
    // panelToneProgram: the audio engine client that plays the test tone
    // while the panel runs. panelInteractive: the main window stays on the
    // display in DISPLAY until the user closes it.
    std::string panelProgram;
    std::string panelDirectory;
    std::string panelSkinDirectory;
    std::string dspDriverImage;
    int panelShowSeconds = 0;
    std::string panelToneProgram;
    bool panelInteractive = false;
    // simhost --trace: the machine's trace session records the events of
    // every provider the programs register (the report's trace section).
    bool trace = false;
    // simhost --fail-allocation K[@STEP]: the K-th pool allocation of the
    // machine counted from the start of the step (its first occurrence)
    // fails; 0: none.
    std::uint32_t failAllocation = 0;
    std::string failAllocationStep = "plug";
};

// Longest a --run program may take, in simulated seconds; it is ended then.
constexpr std::uint32_t kMaxProgramSeconds = 3600;

// Bounds of ScenarioConfig::streamSeconds (simhost --seconds).
constexpr std::uint32_t kMinStreamSeconds = 1;
constexpr std::uint32_t kMaxStreamSeconds = 3600;

// Exit statuses of a run (and of simhost).
enum ExitStatus {
    kExitOk = 0,             // the scenario ran to its end, nothing left behind
    kExitLeak = 1,           // pool or a driver still held after the unload, or heap never freed
    kExitBadInput = 2,       // usage, a profile or registry file that cannot be read
    kExitVerifierStop = 3,   // the simulated kernel stopped the machine
    kExitCrash = 4,          // the run died (signal, sanitizer, exception)
    kExitTimeout = 5,        // the run did not end in time
};

// Service hardware ids for a profile's device: USB\VID_xxxx&PID_xxxx, and the
// product id the device comes back with after a restart request, and the one
// of its firmware-update mode, where they differ.
std::vector<std::u16string> HardwareIdsOf(const simdev::Profile& profile);
// Hardware ids of the device's kernel-streaming child as nembra reports it:
// <enumerator>\VID_xxxx&PID_xxxx&KS, the enumerator being the device key's
// KsEnumeratorName as nembra takes it (a REG_SZ of at most 41 characters),
// else NEMBRA_ENUM.
std::vector<std::u16string> KsChildHardwareIdsOf(const simdev::Profile& profile);

// Runs the scenario on a new machine in this process. `checkpoint` gets the
// report after every step; the last call carries the finished report (with
// "result"). Returns kExitOk, kExitLeak, or kExitBadInput with the reason in
// *inputError. A verifier stop never returns here: the kernel calls the
// verifier handler the caller set (simk::SetVerifierHandler), which must end
// the process.
int RunScenario(const ScenarioConfig& config, const std::function<void(const Json::Value&)>& checkpoint,
                std::string* inputError);

}  // namespace sim
