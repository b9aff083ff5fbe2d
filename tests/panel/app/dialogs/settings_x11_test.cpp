// The settings window as a person uses it, on an Xvfb of the test's own: a
// program on the simulated machine with the R4 UDI shows the dialog as a real
// X window; a rate picked with the mouse in the list of "comboCSR" reaches
// the device as the clock's sample-rate request, and a buffer size picked
// with the keyboard in the list of "comboPABS" reaches the ASIO instance.
// The display's picture of the open rate list stays in the build tree
// (PNG_DIR/settings_rate_list.png) for people to look at. Skipped when Xvfb
// is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"
#include "xvfb_test_support.h"

namespace {

class SettingsX11Test : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        UseProbe(SETTINGS_X11_PROBE);
        ASSERT_EQ(symlink(SKIN_PROGRAM_DIR "/res_s", (folder_ + "/res_s").c_str()), 0);
        Plug();
    }

    // The sample rates the device was told (SET CUR of a clock's sampling
    // frequency control, class 2.0), in order.
    std::vector<std::uint32_t> RatesSent() const {
        std::vector<std::uint32_t> rates;
        for (const simdev::LogEntry& e : model_->ControlLog()) {
            const auto& s = e.setup;
            if (s.bmRequestType != 0x21 || s.bRequest != 0x01 || s.wValue != 0x0100 || e.data.size() != 4) continue;
            rates.push_back(e.data[0] | e.data[1] << 8 | e.data[2] << 16 | static_cast<std::uint32_t>(e.data[3]) << 24);
        }
        return rates;
    }
};

TEST_F(SettingsX11Test, ARatePickedWithTheMouseAndASizePickedWithTheKeyboardReachTheDevice) {
    xvfbtest::Xvfb server;
    std::string error;
    if (!server.Start(&error)) GTEST_SKIP() << error;
    const std::string png = std::string(PNG_DIR) + "/settings_rate_list.png";
    std::filesystem::create_directories(PNG_DIR);
    std::filesystem::remove(png);
    model_->ClearLog();

    const paneltest::ProbeRun run = Probe({server.Display(), "96000", png});
    ASSERT_TRUE(run.Has("display 1")) << run.out;
    ASSERT_TRUE(run.Has("rates open 1")) << run.out;
    EXPECT_TRUE(run.Has("png 1")) << run.out;
    EXPECT_TRUE(std::filesystem::file_size(png) > 1000) << png;
    // The open list is on the display, its selected row highlighted in the
    // layout's colour for selected items (#FF2F5F86).
    EXPECT_TRUE(run.Has("list pixel 2F5F86")) << run.out;

    // The click on "96000 Hz" in the list selected it and set the device's clock.
    EXPECT_TRUE(run.Has("rates selected 3")) << run.out;
    EXPECT_TRUE(run.Has("device rate 96000")) << run.out;
    EXPECT_EQ(RatesSent(), std::vector<std::uint32_t>{96000});

    // Down and Return in the open size list picked the next size, and the
    // instance took it.
    ASSERT_TRUE(run.Has("sizes open 1")) << run.out;
    const std::vector<std::string> selected = run.Starting("sizes selected ");
    ASSERT_EQ(selected.size(), 2u) << run.out;
    const int before = std::atoi(selected[0].substr(15).c_str());
    EXPECT_EQ(std::atoi(selected[1].substr(15).c_str()), before + 1) << run.out;
    const std::vector<std::string> picked = run.Starting("size picked ");
    ASSERT_EQ(picked.size(), 1u) << run.out;
    const std::string size = picked[0].substr(12, picked[0].find(' ', 12) - 12);
    EXPECT_TRUE(run.Has("asio preferred " + size)) << run.out;
}

}  // namespace
