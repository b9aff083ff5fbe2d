// The main window's firmware button end to end: the R4 UDI (firmware 1.05)
// open in the main window, a scripted update service on 127.0.0.1 offering
// 1.06. The firmware window runs modal over the main window, flashes the
// unit, and the main window's exit waits for the run; afterwards the window
// finds the unit back with its new version and exits.
#include <gtest/gtest.h>

#include <simregistry.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../../update/scripted_peer.h"
#include "../panel_machine_fixture.h"
#include "simdevices/dfu.h"

namespace {

class MainFrameUpdateTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        ServeDfuMode();
        InstallProbe(UPDATE_PROBE);
    }
};

TEST_F(MainFrameUpdateTest, FirmwareButtonFlashesTheUnitAndTheExitWaitsForTheRun) {
    Plug();
    simdev::Bytes firmware(20000);
    for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<std::uint8_t>(i * 5 + 2);
    const simdev::Bytes suffixed = simdev::WithDfuSuffix(firmware, 0x0106, 0x0A40, 0x7A11);
    const std::string image(suffixed.begin(), suffixed.end());
    peer::ScriptedPeer service(60000);
    service.route("/api/checkfirmware",
                  peer::Script().send(peer::Answer(
                      "{\"Code\":1,\"Firmware\":{\"Major\":1,\"Minor\":6,\"FileUrl\":\"/fw/r4.bin\",\"FileMD5\":\"" +
                      peer::Md5Hex(image) + "\",\"Version\":\"106\",\"PID\":\"000E\",\"HID\":\"k24p2\",\"FileSize\":" +
                      std::to_string(image.size()) + "}}")));
    service.route("/fw/r4.bin", peer::Script().send(peer::Answer(image)));
    service.start();
    const std::string base = service.baseUrl();
    simreg::SetValue(u"\\Registry\\User\\Current\\SOFTWARE\\Vastel\\R4UDI", u"UpdateServiceBaseUrl",
                     simreg::Sz(std::u16string(base.begin(), base.end())));

    const paneltest::ProbeRun run = Probe({}, 300);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                         "open 1 version 1.05",
                         "dialog main enabled 0",
                         "offered New version\xEF\xBC\x9A 106",
                         "running 1",
                         "exit refused 1 exiting 0",
                         "ended Firmware upgrade finished successfully.exit this program,disconnect the device,",
                         "dialog gone main enabled 1",
                         "open 1 version 1.06",
                         "exit window 0",
                     }));
    EXPECT_EQ(model_->Dfu()->Version(), 0x0106);
    EXPECT_EQ(service.requests().size(), 2u);
}

}  // namespace
