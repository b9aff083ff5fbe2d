// Test bench of the API library: a simulated machine with nembra serving
// plugged devices (devtest::DeviceMachineTest), and programs that load
// nembraapi as its users do, each run as a real process on the machine.
//
// The machine's registry has HKEY_CLASSES_ROOT\CLSID, as Windows has.
// Every test gets a private folder that the programs see as drive C:,
// holding the library ("C:\nembraapi.dll", a link to the build's library)
// and a "custom.ini" whose InterfaceGUID is the interface class nembra
// registers for the devices this bench plugs. A probe program (built from
// api_probe_<area>.cpp with api_probe_main.cpp) runs one named scenario and
// prints one result a line:
//
//   usbsim::Port& q6 = PlugQ6();
//   ProgramRun run = RunProbe(API_PROBE_CORE, "enumerate-open-close");
//   EXPECT_EQ(run.exitCode, 0u) << run.out;
//   EXPECT_EQ(run.Lines(), (std::vector<std::string>{"enumerate 0x00000000", ...}));
#pragma once

#include "device_harness.h"
#include "fake_nembra.h"
#include "process_server.h"

#include <cstdint>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

namespace apitest {

// The interface class of nembra's devices as installed: the value of
// nembra's InterfaceGUID setting, custom.ini's InterfaceGUID and the API
// class id by which the control panel finds the library are one GUID.
inline constexpr char kInterfaceGuid[] = "{6A8A01C2-7038-4687-91DA-FD5C6E35312C}";
inline constexpr GUID kInterfaceClass = {0x6A8A01C2, 0x7038, 0x4687, {0x91, 0xDA, 0xFD, 0x5C, 0x6E, 0x35, 0x31, 0x2C}};
// Where HKEY_CLASSES_ROOT\CLSID of the machine lies in the registry.
inline constexpr char16_t kMachineClsid[] = u"\\Registry\\Machine\\Software\\Classes\\CLSID";
// Instance ids of the two products as the bench plugs them (the Q2 has no
// serial number: plugged second, the hub's id of port 2 names it).
inline constexpr char kQ6Instance[] = "QA6-000123";
inline constexpr char kQ2Instance[] = "6&1A2B3C4D&0&2";
inline constexpr char kQ6InstanceId[] = "USB\\VID_7A11&PID_0A26\\QA6-000123";
inline constexpr char kQ2InstanceId[] = "USB\\VID_7A11&PID_0A12\\6&1A2B3C4D&0&2";

struct ProgramRun {
    bool ended = false;
    std::uint32_t exitCode = 0;
    std::string failure;  // the stand-in's fail-fast message, if any
    std::string out;      // standard output
    std::string err;      // standard error (message boxes are recorded here)
    std::vector<std::string> Lines() const;
    std::vector<std::string> ErrLines() const;
};

class ApiProgramTest : public devtest::DeviceMachineTest {
public:
    // "[DriverInterface]" with InterfaceGUID = kInterfaceGuid.
    static std::string DefaultCustomIni();

protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a product whose device key names the interface class (as its
    // installation writes it) and waits until PnP is idle.
    usbsim::Port& PlugQ6();
    usbsim::Port& PlugQ2();

    // A stand-in for nembra with an interface of the installed class (one per
    // test), for answers nembra never gives.
    FakeNembra& AddFake(const std::string& instancePath = "ROOT\\NEMBRAFAKE\\0000");

    // Replaces the folder's "custom.ini" (raw bytes), or removes it.
    void WriteCustomIni(const std::string& bytes);
    void RemoveCustomIni();
    const std::string& Folder() const { return folder_; }
    // The library's path as the programs see it.
    static std::string LibraryWindowsPath() { return "C:\\nembraapi.dll"; }

    // Starts a probe program with a scenario; returns its process id. Not
    // elevated programs may not write HKEY_LOCAL_MACHINE.
    std::uint32_t Start(const std::string& program, const std::string& scenario,
                        const std::vector<std::string>& args = {}, bool elevated = true);
    // Waits (in machine time, at most timeout) and collects its results.
    ProgramRun Finish(std::uint32_t id, simk::Ticks timeout = 120 * simk::kTicksPerSecond);
    // What a running program has printed to standard output so far.
    std::string OutputSoFar(std::uint32_t id);
    // Lets the machine run, 100 ms at a time, until the program has printed
    // a line containing `text` (true) or has ended or a minute has passed.
    bool RunUntilOutput(std::uint32_t id, const std::string& text);
    ProgramRun RunProbe(const std::string& program, const std::string& scenario,
                        const std::vector<std::string>& args = {}, bool elevated = true) {
        return Finish(Start(program, scenario, args, elevated));
    }
    // RunProbe and Finish of a scenario that is to end with exit code 0,
    // which they check; a failure names the calling line.
    ProgramRun RunScenario(const std::string& program, const std::string& scenario,
                           const std::vector<std::string>& args = {}, bool elevated = true,
                           std::source_location where = std::source_location::current());
    ProgramRun FinishScenario(std::uint32_t id, std::source_location where = std::source_location::current());

    simdev::Profile q6_, q2_;
    std::unique_ptr<sim::ProcessServer> server_;
    std::unique_ptr<FakeNembra> fake_;

private:
    std::string folder_;
    int runs_ = 0;
    std::map<std::uint32_t, std::string> outputs_;  // process id -> output files without extension
};

}  // namespace apitest
