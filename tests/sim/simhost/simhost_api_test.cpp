// simhost and the API library: the report's api section (what a program
// that loads nembraapi sees of the plugged device), and an API probe program
// run with --run, attached to the machine while the device is plugged.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <string>
#include <vector>

#include "simhost_runner.h"

namespace {

using namespace simhosttest;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// ---------------------------------------------------------------------------
// The api section.

TEST(SimhostApi, SectionShowsEachDeviceTheWayTheLibraryReadsIt) {
    struct Row {
        const ShippedProfile& profile;
        unsigned clockSource;  // the current clock source's unit, 0: the device has none (class 1.0)
    } rows[] = {{Shipped()[0], 16}, {Shipped()[1], 0}};
    for (const Row& row : rows) {
        const ShippedProfile& p = row.profile;
        SCOPED_TRACE(p.label);
        TempDir dir;
        const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(p.instancePath));
        RunResult r = RunSimhost({"--profile", p.file, "--registry", registry, "--json"});
        ASSERT_FALSE(r.timedOut);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Json::Value report = ParseJson(r.out);
        const Json::Value& api = report["api"];
        ASSERT_TRUE(api.isObject()) << r.out;
        EXPECT_FALSE(api.isMember("skipped")) << api["skipped"].asString();
        EXPECT_TRUE(api["ended"].asBool());
        EXPECT_EQ(api["exit_code"].asUInt(), 0u) << api.toStyledString();
        EXPECT_EQ(api["interface_class"].asString(), kAudioGuid);

        // DllRegisterServer wrote the class key of custom.ini's interface
        // class, naming the library by the path the program loaded it from.
        const Json::Value& registration = api["registration"];
        EXPECT_EQ(registration["result"].asString(), "0x00000000");
        EXPECT_EQ(Upper(registration["key"].asString()),
                  Upper(std::string("HKEY_CLASSES_ROOT\\CLSID\\") + kAudioGuid + "\\InprocServer32"));
        EXPECT_EQ(registration["inproc_server"].asString(), "C:\\nembraapi.dll");
        EXPECT_EQ(api["api_version"].asString(), "0x00050010");
        EXPECT_TRUE(api["api_version_accepted"].asBool());
        EXPECT_EQ(api["enumerate"].asString(), "0x00000000");
        ASSERT_EQ(api["device_count"].asUInt(), 1u);
        ASSERT_EQ(api["devices"].size(), 1u);
        const Json::Value& d = api["devices"][0];
        EXPECT_EQ(d["open"].asString(), "0x00000000");
        EXPECT_EQ(d["instance_id"].asString(), p.instancePath);
        const std::string container = d["container_id"].asString();
        EXPECT_EQ(container.size(), 38u) << container;
        EXPECT_NE(container, "{00000000-0000-0000-0000-000000000000}");
        EXPECT_EQ(d["usb_mode"].asString(), "run");

        // The current rate is one of the supported ones, and the current
        // clock source (where the device has one) runs at it.
        ASSERT_TRUE(d["supported_rates"].isArray()) << d.toStyledString();
        ASSERT_FALSE(d["supported_rates"].empty());
        const unsigned rate = d["sample_rate"].asUInt();
        bool listed = false;
        for (const Json::Value& r2 : d["supported_rates"]) listed |= r2.asUInt() == rate;
        EXPECT_TRUE(listed) << rate;
        const Json::Value& clock = d["clock_source"];
        if (row.clockSource != 0) {
            EXPECT_EQ(clock["unit_id"].asUInt(), row.clockSource) << clock.toStyledString();
            EXPECT_TRUE(clock["valid"].asBool());
            EXPECT_EQ(clock["frequency"].asUInt(), rate);
        } else {
            EXPECT_EQ(clock["status_name"].asString(), "XSTATUS_NOT_SUPPORTED") << clock.toStyledString();
        }

        // Per direction: the formats with exactly one current, and one
        // channel id per channel of the current format, each naming its
        // direction and this device.
        for (const char* direction : {"input", "output"}) {
            SCOPED_TRACE(direction);
            const Json::Value& formats = d["stream_formats"][direction];
            ASSERT_TRUE(formats.isArray()) << formats.toStyledString();
            ASSERT_FALSE(formats.empty());
            unsigned currents = 0, channels = 0;
            for (const Json::Value& f : formats) {
                if (!f["current"].asBool()) continue;
                ++currents;
                channels = f["channels"].asUInt();
            }
            EXPECT_EQ(currents, 1u);
            const Json::Value& ids = d["channel_ids"][direction];
            ASSERT_TRUE(ids.isArray()) << ids.toStyledString();
            EXPECT_EQ(ids.size(), channels);
            const std::string prefix = direction == std::string("input") ? "chan_i_" : "chan_o_";
            for (const Json::Value& id : ids) {
                const std::string text = id.asString();
                EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
                EXPECT_EQ(text.substr(text.find('#') + 1), p.instancePath) << text;
            }
        }
        EXPECT_EQ(d["driver_info"]["api_version"].asString(), "5.16");
        EXPECT_EQ(d["driver_info"]["driver_version"].asString(), "6.11");
        EXPECT_EQ(d["close"].asString(), "0x00000000");

        // The text report shows the same.
        RunResult text = RunSimhost({"--profile", p.file, "--registry", registry});
        ASSERT_EQ(text.exitCode, 0) << text.err;
        EXPECT_NE(text.out.find("api (nembraapi as a user program sees it):"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("instance id " + p.instancePath), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("input channel ids: chan_i_0000#" + p.instancePath + ", chan_i_0001#"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("driver information"), std::string::npos) << text.out;
    }
}

// A device key without an interface class, or with a value that is not a
// GUID: no "custom.ini" is written from it, the section says why it did not
// run, and the run is otherwise unchanged.
// A device the driver started without its audio function (its audio
// control header is damaged): the library refuses its stream formats, and
// the text report shows the refusals and ends like any other.
TEST(SimhostApi, RefusedStreamFormatsReadAsRefusals) {
    TempDir dir;
    std::ifstream q6File(kQ6);
    std::string q6((std::istreambuf_iterator<char>(q6File)), std::istreambuf_iterator<char>());
    const std::string header = "09 24 01 00 02";
    ASSERT_NE(q6.find(header), std::string::npos);
    const std::string profile = dir.Write("damaged.json", q6.replace(q6.find(header), header.size(), "09 24 0F 00 02"));
    const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(Shipped()[0].instancePath));
    RunResult r = RunSimhost({"--profile", profile, "--registry", registry});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    for (const char* direction : {"input", "output"}) {
        SCOPED_TRACE(direction);
        EXPECT_TRUE(Contains(lines, "    " + std::string(direction) + " formats: refused 0xEE000034 (XSTATUS_NOT_AVAILABLE)"))
            << r.out;
    }
    EXPECT_TRUE(Contains(lines, "result: ok")) << r.out;
}

TEST(SimhostApi, WithoutAnInterfaceClassTheSectionSaysWhy) {
    const ShippedProfile& p = Shipped()[0];
    TempDir dir;
    std::string notAGuid = RegistryWithInterfaceGuid(p.instancePath);
    notAGuid.replace(notAGuid.find(kAudioGuid), std::string(kAudioGuid).size(), "{11223344}\\r\\n[ASIO]\\r\\nx=1");
    struct Row {
        const char* label;
        std::string registryText;  // empty: no registry file
        const char* reason;
    } rows[] = {
        {"no InterfaceGUID", "", "names no InterfaceGUID"},
        {"not a GUID", notAGuid, "is not a GUID"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> args{"--profile", p.file, "--json"};
        if (!row.registryText.empty()) {
            args.push_back("--registry");
            args.push_back(dir.Write("registry.json", row.registryText));
        }
        RunResult r = RunSimhost(args);
        ASSERT_FALSE(r.timedOut);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Json::Value report = ParseJson(r.out);
        EXPECT_NE(report["api"]["skipped"].asString().find(row.reason), std::string::npos)
            << report["api"].toStyledString();
        EXPECT_FALSE(report["api"].isMember("exit_code"));
    }
}

// ---------------------------------------------------------------------------
// --run with an API probe program.

TEST(SimhostApi, ProbeProgramRunsAttachedWhileTheDeviceIsPlugged) {
    const ShippedProfile& p = Shipped()[0];
    TempDir dir;
    const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(p.instancePath));
    struct Row {
        std::string scenario;
        unsigned exitCode;
        std::vector<std::string> lines;  // printed by the probe (on simhost's stderr)
    } rows[] = {
        // The probe loads the library from drive C:, enumerates the plugged
        // device through the driver and opens and closes it.
        {"enumerate-open-close", 0, {"enumerate 0x00000000", "count 1", "close 0 0x00000000"}},
        // An exit code other than 0 is reported as it is.
        {"no-such-scenario", 92, {"unknown scenario no-such-scenario"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        RunResult r = RunSimhost({"--profile", p.file, "--registry", registry, "--json", "--run", API_PROBE_CORE,
                                  row.scenario});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;  // the scenario ran to its end, whatever the program said
        const Json::Value report = ParseJson(r.out);
        const Json::Value& program = report["program"];
        EXPECT_EQ(program["path"].asString(), API_PROBE_CORE);
        EXPECT_TRUE(program["ended"].asBool());
        EXPECT_EQ(program["exit_code"].asUInt(), row.exitCode) << r.err;
        const std::vector<std::string> err = Lines(r.err);
        for (const std::string& line : row.lines) EXPECT_TRUE(Contains(err, line)) << line << "\n" << r.err;
        // The device was started while the program ran (the step after the
        // first settle).
        std::vector<std::string> steps;
        for (const auto& s : report["scenario"]) steps.push_back(s["step"].asString());
        ASSERT_GE(steps.size(), 3u);
        EXPECT_EQ(steps[2], "run");
        EXPECT_EQ(report["devices"][0]["states"][2]["state"].asString(), "started");
    }
}

}  // namespace
