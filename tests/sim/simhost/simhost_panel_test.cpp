// simhost --panel: after the audio part the control panel runs on a machine
// with the R4 UDI and the DSP mixer plug-in, a session drives it step by step
// while the device plays a test tone, and the report's panel section gives
// per step what was seen, the device's vendor requests and a PNG.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simhost_report.h"
#include "simhost_runner.h"

namespace {

using namespace simhosttest;

const std::string kR4 = std::string(SIMHOST_PROFILE_DIR) + "/vastel_r4_uac2_hs.json";
const std::string kR4Registry = std::string(SIMHOST_PROFILE_DIR) + "/vastel_r4_uac2_hs.registry.json";

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool IsVendor(const std::string& setup) { return setup.rfind("40 03 ", 0) == 0 || setup.rfind("C0 00 ", 0) == 0; }

TEST(SimhostPanel, TheSessionTakesAPictureOfEveryStepAndGivesEachItsVendorRequests) {
    TempDir dir;
    const std::string marker = dir.Write("marker", "");
    const std::string pictures = marker.substr(0, marker.rfind('/')) + "/panel";
    unsetenv("DISPLAY");  // PNGs only, no windows on a display
    RunResult r = RunSimhost({"--profile", kR4, "--registry", kR4Registry, "--panel", pictures, "--json"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    const Json::Value& panel = report["panel"];
    ASSERT_TRUE(panel.isObject()) << r.out;
    EXPECT_TRUE(panel["ended"].asBool()) << panel.toStyledString();
    EXPECT_EQ(panel["exit_code"].asUInt(), 0u) << panel.toStyledString();
    EXPECT_FALSE(panel.isMember("messages")) << panel["messages"].asString();

    const std::vector<std::string> names = {"start", "meters", "volume", "crosspoint", "language", "settings", "menu"};
    ASSERT_EQ(panel["steps"].size(), names.size()) << panel.toStyledString();
    std::size_t stepRequests = 0;
    for (unsigned i = 0; i < names.size(); ++i) {
        const Json::Value& step = panel["steps"][i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(step["step"].asString(), names[i]);
        // A PNG in the folder, numbered in step order.
        const std::string png = step["png"].asString();
        EXPECT_EQ(png, pictures + "/0" + std::to_string(i + 1) + "_" + names[i] + ".png");
        const std::string bytes = ReadFile(png);
        ASSERT_GT(bytes.size(), 1000u);
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        ASSERT_TRUE(step["vendor_requests"].isArray());
        stepRequests += step["vendor_requests"].size();
    }
    // The device opened and its layout bound before the first picture; the
    // knob and the cell took the input the session gave them.
    EXPECT_EQ(panel["steps"][0]["seen"].asString().rfind("layout UI.xml, device open 1, controls bound 1", 0), 0u)
        << panel["steps"][0]["seen"].asString();
    EXPECT_NE(panel["steps"][2]["seen"].asString().find("level -30 -> -20"), std::string::npos)
        << panel["steps"][2]["seen"].asString();
    EXPECT_NE(panel["steps"][3]["seen"].asString().find("0% -> 100%"), std::string::npos)
        << panel["steps"][3]["seen"].asString();
    // The tone played all along; the meters of playback channels 1 and 2
    // show its peak of half the full scale (-6 dB: 6000 - 600) in the
    // matrix view.
    EXPECT_EQ(panel["tone"]["failed_plays"].asUInt(), 0u) << panel["tone"].toStyledString();
    EXPECT_GE(panel["tone"]["plays"].asUInt(), 1u) << panel["tone"].toStyledString();
    const std::string meters = panel["steps"][1]["seen"].asString();
    ASSERT_EQ(meters.rfind("matrix view: meters SO1 ", 0), 0u) << meters;
    for (const char* name : {"SO1 ", "SO2 "}) {
        const int value = std::atoi(meters.c_str() + meters.find(name) + 4);
        EXPECT_GE(value, 5300) << meters;
        EXPECT_LE(value, 5400) << meters;
    }

    // Only the panel speaks the vendor requests: the steps share out every
    // one of the bus's, none twice and none lost.
    std::size_t busRequests = 0;
    for (const Json::Value& request : report["usb_log"]["requests"])
        if (IsVendor(request["setup"].asString())) ++busRequests;
    EXPECT_EQ(stepRequests, busRequests);

    // The text report: a line per picture.
    const std::string text = sim::ReportText(report);
    EXPECT_NE(text.find("\npanel (faderdeck on the machine, driven by a session; a PNG per step):\n"), std::string::npos)
        << text;
    for (const std::string& name : names) {
        EXPECT_NE(text.find("    picture: " + pictures + "/"), std::string::npos);
        EXPECT_NE(text.find("\n  " + name + ": "), std::string::npos) << name;
    }
    EXPECT_NE(text.find("  session ended, exit code 0, "), std::string::npos) << text;
}

// --interactive shows the panel to a user: without a display to show it on
// (or without --panel) simhost says so and runs nothing.
TEST(SimhostPanel, InteractiveNeedsADisplayAndThePanel) {
    TempDir dir;
    const std::string marker = dir.Write("marker", "");
    const std::string pictures = marker.substr(0, marker.rfind('/')) + "/panel";
    unsetenv("DISPLAY");
    RunResult r = RunSimhost({"--profile", kR4, "--registry", kR4Registry, "--panel", pictures, "--interactive"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("simhost: --interactive needs a display to show the panel on: DISPLAY is not set\n"),
              std::string::npos)
        << r.err;
    setenv("DISPLAY", ":0", 1);
    r = RunSimhost({"--profile", kR4, "--registry", kR4Registry, "--interactive"});
    unsetenv("DISPLAY");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("simhost: --interactive needs --panel DIR\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// Without a device of its own the panel has nothing to control: the
// section says why and no program runs.
TEST(SimhostPanel, ADeviceWithoutAVendorMixerIsNotOneForThePanel) {
    TempDir dir;
    const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(Shipped()[0].instancePath));
    const std::string pictures = registry.substr(0, registry.rfind('/')) + "/panel";
    unsetenv("DISPLAY");
    RunResult r = RunSimhost({"--profile", kQ6, "--registry", registry, "--panel", pictures, "--json"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    EXPECT_EQ(report["panel"]["skipped"].asString(), "the device has no vendor mixer for the panel to control")
        << report["panel"].toStyledString();
}

}  // namespace
