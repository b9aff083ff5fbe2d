// The simulated machine the panel's programs run on in the tests: nembra.sys
// with nembradsp_mixer.sys above it for the R4 UDI (its shipped registry
// file loaded), nembraapi registered as the library's class, and a private
// folder the programs see as drive C: holding "C:\nembraapi.dll" (a link to
// the build's library) and a "custom.ini" naming nembra's interface class.
// A test plugs the R4 UDI with Plug(); its vendor-request log is mixer_'s.
//
// The test target defines NEMBRA_IMAGE, NEMBRA_DSP_IMAGE and
// NEMBRAAPI_LIBRARY.
#pragma once

#include <gtest/gtest.h>

#include <simregistry.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

}  // namespace paneltest
