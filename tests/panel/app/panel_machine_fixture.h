// The simulated machine the panel's programs run on in the tests: nembra.sys
// with nembradsp_mixer.sys above it for the R4 UDI (its shipped registry
// file loaded), nembraapi registered as the library's class, and a private
// folder the programs see as drive C: holding "C:\nembraapi.dll" (a link to
// the build's library) and a "custom.ini" naming nembra's interface class.
// A test plugs the R4 UDI with Plug(); its vendor-request log is mixer_'s.
//
// The test target defines NEMBRA_IMAGE, NEMBRA_DSP_IMAGE and
// NEMBRAAPI_LIBRARY. PanelProbeTest runs probe programs of the test's; with
// PANEL_PROGRAM_DIR (where the build leaves the skin archives) it installs
// one as the program.
#pragma once

#include <gtest/gtest.h>

#include <simregistry.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "machine.h"
#include "process_server.h"
#include "registry_file.h"
#include "simdevices/audio_class.h"
#include "simdevices/device_model.h"
#include "simdevices/usb_plug.h"
#include "simdevices/vendor_mixer.h"

namespace paneltest {

class PanelMachineTest : public ::testing::Test {
protected:
    static constexpr char16_t kR4HardwareId[] = u"USB\\VID_7A11&PID_0A40";
    static constexpr char16_t kApiClsidKey[] =
        u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{6A8A01C2-7038-4687-91DA-FD5C6E35312C}\\InprocServer32";

    void SetUp() override {
        char pattern[] = "/tmp/panel_machine_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(symlink(NEMBRAAPI_LIBRARY, (folder_ + "/nembraapi.dll").c_str()), 0);
        std::ofstream(folder_ + "/custom.ini", std::ios::binary)
            << "[DriverInterface]\r\nInterfaceGUID={6A8A01C2-7038-4687-91DA-FD5C6E35312C}\r\n";
        machine_ = std::make_unique<sim::Machine>();
        usb_ = std::make_unique<simdev::UsbBus>(*machine_);
        sim::DriverService nembra;
        nembra.name = u"nembra";
        nembra.imagePath = NEMBRA_IMAGE;
        nembra.hardwareIds = {kR4HardwareId};
        machine_->InstallDriver(nembra);
        sim::DriverService dsp;
        dsp.name = u"nembradsp_mixer";
        dsp.imagePath = NEMBRA_DSP_IMAGE;
        dsp.upperFilterFor = {kR4HardwareId};
        machine_->InstallDriver(dsp);
        std::string error;
        ASSERT_TRUE(sim::LoadRegistryFile(simdev::ProfileDirectory() + "/vastel_r4_uac2_hs.registry.json", &error))
            << error;
        // What the library's self-registration writes.
        simreg::SetValue(kApiClsidKey, u"", simreg::Sz(u"C:\\nembraapi.dll"));
        server_ = std::make_unique<sim::ProcessServer>();
    }

    void TearDown() override {
        server_.reset();
        usb_.reset();
        model_.reset();
        mixer_.reset();
        if (machine_ != nullptr) {
            const std::vector<std::string> leaks = machine_->Shutdown();
            EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? std::string() : leaks.front());
            machine_.reset();
        }
        if (!folder_.empty()) std::system(("rm -rf " + folder_).c_str());
    }

    // nembra serves the unit in DFU mode as well, as its installation says.
    void ServeDfuMode() {
        sim::DriverService nembra;
        nembra.name = u"nembra";
        nembra.imagePath = NEMBRA_IMAGE;
        nembra.hardwareIds = {kR4HardwareId, u"USB\\VID_7A11&PID_0A4F"};
        machine_->InstallDriver(nembra);
    }

    // Plugs the R4 UDI as `profile` (a shipped profile) describes it, with
    // its class-request answers and vendor mixer.
    void Plug(const char* profile = "vastel_r4_uac2_hs.json") {
        simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/" + profile);
        ASSERT_TRUE(loaded) << loaded.error;
        model_ = std::make_shared<simdev::DeviceModel>(*loaded.profile);
        simdev::AudioClassResponder::Attach(*model_);
        mixer_ = simdev::VendorMixer::AttachFromProfile(*model_);
        ASSERT_NE(mixer_, nullptr);
        port_ = &usb_->Plug(model_);
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<simdev::UsbBus> usb_;
    std::shared_ptr<simdev::DeviceModel> model_;
    std::shared_ptr<simdev::VendorMixer> mixer_;
    usbsim::Port* port_ = nullptr;
    std::unique_ptr<sim::ProcessServer> server_;
    std::string folder_;
};

// What a probe program printed, line by line.
struct ProbeRun {
    std::string out;
    std::vector<std::string> lines;
    bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // The lines that start with `prefix`.
    std::vector<std::string> Starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0) found.push_back(l);
        return found;
    }
    int Count(const std::string& line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }
};

// A probe program of the test's, run to its end per scenario: put on drive
// C: as "C:\faderdeck" (InstallProbe), or run where the build left it
// (UseProbe).
class PanelProbeTest : public PanelMachineTest {
protected:
    void UseProbe(const std::string& probe) { program_ = probe; }

#ifdef PANEL_PROGRAM_DIR
    // The probe as the program (a copy: the program's folder is where its
    // image is), with the skin archives the build leaves beside the program.
    void InstallProbe(const char* probe, bool small = true, bool medium = true) {
        std::filesystem::copy_file(probe, folder_ + "/faderdeck");
        UseProbe(folder_ + "/faderdeck");
        if (small) Skins(true, false);
        if (medium) Skins(false, true);
    }

    void Skins(bool small, bool medium) {
        if (small) {
            ASSERT_EQ(symlink(PANEL_PROGRAM_DIR "/res_s.zip", (folder_ + "/res_s.zip").c_str()), 0);
        }
        if (medium) {
            ASSERT_EQ(symlink(PANEL_PROGRAM_DIR "/res_m.zip", (folder_ + "/res_m.zip").c_str()), 0);
        }
    }
#endif  // PANEL_PROGRAM_DIR

    ProbeRun Probe(const std::vector<std::string>& args, int seconds = 120) {
        return Finish(Launch(args), args.empty() ? program_ : args.front(), seconds);
    }

    std::uint32_t Launch(const std::vector<std::string>& args) {
        sim::LaunchOptions options;
        options.arguments = args;
        options.driveRoot = folder_;
        const std::string tag = RunTag(++runs_);
        options.stdoutPath = tag + ".out";
        options.stderrPath = tag + ".err";
        std::string error;
        const std::uint32_t id = server_->Launch(program_, options, &error);
        EXPECT_NE(id, 0u) << error;
        runOf_[id] = runs_;
        return id;
    }

    // What the latest run has printed so far.
    std::string Output() const { return ReadFile(RunTag(runs_) + ".out"); }
    // What the latest run has written on its standard error so far.
    std::string Errors() const { return ReadFile(RunTag(runs_) + ".err"); }

    ProbeRun Finish(std::uint32_t id, const std::string& scenario, int seconds = 120) {
        ProbeRun run;
        if (id == 0) return run;
        const bool ended = server_->Wait(id, seconds * simk::kTicksPerSecond);
        EXPECT_TRUE(ended) << scenario << " did not end";
        if (!ended) server_->Kill(id);
        // The run's own output, also when another run started after it.
        const std::string tag = RunTag(runOf_.count(id) != 0 ? runOf_[id] : runs_);
        run.out = ReadFile(tag + ".out");
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) run.lines.push_back(line);
        EXPECT_EQ(server_->Result(id).exitCode, 0u) << run.out << ReadFile(tag + ".err");
        return run;
    }

    // Lets the machine's clock run while programs wait.
    void Idle(int ms) {
        LARGE_INTEGER t;
        t.QuadPart = -static_cast<LONGLONG>(ms) * simk::kTicksPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }

    int runs_ = 0;

private:
    std::string RunTag(int run) const { return folder_ + "/run" + std::to_string(run); }

    std::string program_;
    std::map<std::uint32_t, int> runOf_;  // the run number of each program launched
};

}  // namespace paneltest
