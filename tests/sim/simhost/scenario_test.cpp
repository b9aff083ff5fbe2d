// The hardware ids the main job installs the driver for, from a profile: the
// device's own, and those it comes back with after a restart request or in
// its firmware-update mode.
#include <gtest/gtest.h>

#include "scenario.h"
#include "simdevices/profile.h"

#include <string>
#include <vector>

namespace {

std::vector<std::u16string> IdsOf(const std::string& file) {
    simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/" + file);
    EXPECT_TRUE(loaded) << loaded.error;
    return loaded ? sim::HardwareIdsOf(*loaded.profile) : std::vector<std::u16string>{};
}

TEST(ScenarioHardwareIds, RunModeFirstThenTheModesTheDeviceComesBackIn) {
    const struct {
        const char* file;
        std::vector<std::u16string> ids;
    } kCases[] = {
        {"quillon_q6_uac2_hs.json", {u"USB\\VID_7A11&PID_0A26", u"USB\\VID_7A11&PID_0A2F"}},
        {"quillon_q6_dfu10_uac2_hs.json", {u"USB\\VID_7A11&PID_0A26", u"USB\\VID_7A11&PID_0A2F"}},
        {"quillon_q2_uac1_fs.json", {u"USB\\VID_7A11&PID_0A12"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(IdsOf(c.file), c.ids);
    }
}

TEST(ScenarioHardwareIds, ADfuModeWithTheRunModeProductIdAddsNothing) {
    simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/quillon_q6_uac2_hs.json");
    ASSERT_TRUE(loaded) << loaded.error;
    simdev::Profile profile = *loaded.profile;
    ASSERT_TRUE(profile.behaviour.dfu);
    profile.behaviour.dfu->productId = 0x0A26;
    EXPECT_EQ(sim::HardwareIdsOf(profile), std::vector<std::u16string>{u"USB\\VID_7A11&PID_0A26"});
}

}  // namespace
