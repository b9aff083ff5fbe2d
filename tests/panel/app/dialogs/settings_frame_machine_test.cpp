// The settings window through the real nembraapi: a program on a simulated
// machine with nembra.sys, nembradsp_mixer.sys and the R4 UDI plugged shows
// the dialog; it lists the device's rates and formats with the current ones
// selected, a rate the user picks reaches the device, and a click on safe
// mode reaches the ASIO instance.
#include <gtest/gtest.h>

#include <simregistry.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"

namespace {

class SettingsFrameMachineTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        UseProbe(SETTINGS_FRAME_PROBE);
        ASSERT_EQ(symlink(SKIN_PROGRAM_DIR "/res_s", (folder_ + "/res_s").c_str()), 0);
        Plug();
    }

    std::vector<std::string> Probe(const std::vector<std::string>& args) { return PanelProbeTest::Probe(args).lines; }
};

TEST_F(SettingsFrameMachineTest, ListsTheDeviceAndSendsTheRateTheUserPicks) {
    const std::vector<std::string> lines = Probe({"96000", "safe"});
    const std::vector<std::string> expected = {
        "rates 44100 Hz|48000 Hz|88200 Hz|96000 Hz|176400 Hz|192000 Hz",
        "rates selected 1",
        "sizes 8 samples|16 samples|32 samples|64 samples|128 samples|256 samples|512 samples|1024 samples|"
        "2048 samples",
        "sizes selected 6",
        "input 16 channels, 16 bits|16 channels, 24 bits|16 channels, 32 bits",
        "input selected 2",
        "output 8 channels, 16 bits|8 channels, 24 bits|8 channels, 32 bits",
        "output selected 2",
        "safe mode selected",
        "clock selected",
        "clock state stable",
        "clock rate 48000 Hz",
        "asio ASIO not active",
        // The pick reaches the device, and the next refresh selects it.
        "device rate 96000",
        "rates 44100 Hz|48000 Hz|88200 Hz|96000 Hz|176400 Hz|192000 Hz",
        "rates selected 3",
        // Safe mode goes off for the instance at the new rate, with the
        // size the dialog shows selected there.
        "safe mode selected, click",
        "call SetASIOBufferPreferredSize 0,96000,1024,0x0 -> 0x0",
        "asio info 0 preferred 1024 safe 0",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
