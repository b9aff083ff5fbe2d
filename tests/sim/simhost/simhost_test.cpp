// simhost as its users run it: a child process with arguments, a report on
// stdout, messages on stderr and an exit status. Every run is bounded in wall
// time by the harness; inside, the simulated clock makes a scenario take a
// fraction of a second.

#include <gtest/gtest.h>
#include <json/json.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simdevices/device_model.h"
#include "simdevices/vendor_mixer.h"
#include "simhost_panel.h"
#include "simhost_runner.h"

namespace {

using namespace simhosttest;

const Json::Value* FindMember(const Json::Value& list, const char* key, const std::string& value) {
    for (const Json::Value& item : list) {
        if (item[key].asString() == value) return &item;
    }
    return nullptr;
}

std::vector<std::string> Column(const Json::Value& states, const char* key) {
    std::vector<std::string> out;
    for (const Json::Value& s : states) {
        const Json::Value& v = s[key];
        out.push_back(v.isBool() ? (v.asBool() ? "on" : "off") : v.asString());
    }
    return out;
}

// ---------------------------------------------------------------------------
// The shipped profiles through the default scenario: the whole report.

TEST(SimhostShippedProfiles, DefaultScenarioReportsStartStopAndACleanUnload) {
    for (const ShippedProfile& p : Shipped()) {
        SCOPED_TRACE(p.label);
        TempDir dir;
        const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(p.instancePath));
        RunResult r = RunSimhost({"--profile", p.file, "--registry", registry, "--json"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Json::Value report = ParseJson(r.out);
        for (const char* key : {"devices", "interfaces", "event_log", "usb_log", "registry_writes", "pool_outstanding",
                                "verifier"}) {
            EXPECT_TRUE(report.isMember(key)) << key;
        }
        EXPECT_EQ(report["result"].asString(), "ok");
        EXPECT_GT(report["host_threads_peak"].asInt(), 1) << "the machine runs threads of its own";
        EXPECT_GT(report["host_memory_peak_kib"].asInt64(), 1024) << "the machine holds more than a MiB";

        // The device node: served by nembra, started until the stop.
        const Json::Value* device = FindMember(report["devices"], "instance_path", p.instancePath);
        ASSERT_NE(device, nullptr) << r.out;
        EXPECT_EQ((*device)["driver"].asString(), "nembra");
        bool hasId = false;
        for (const Json::Value& id : (*device)["hardware_ids"]) hasId = hasId || id.asString() == p.hardwareId;
        EXPECT_TRUE(hasId) << p.hardwareId;
        EXPECT_EQ(Column((*device)["states"], "state"),
                  (std::vector<std::string>{"started", "started", "stopped", "removed", "removed"}));

        // The audio interface is enabled while started only; the identity
        // interface is registered and never enabled.
        bool sawAudio = false;
        bool sawIdentity = false;
        for (const Json::Value& i : report["interfaces"]) {
            // The endpoints of the kernel-streaming child are checked below.
            if (i["device"].asString() != p.instancePath) continue;
            if (i["class"].asString() == kAudioGuid) {
                sawAudio = true;
                EXPECT_EQ(Column(i["states"], "enabled"), (std::vector<std::string>{"on", "on", "off", "off", "off"}));
            } else if (Column(i["states"], "enabled") == std::vector<std::string>(5, "off")) {
                sawIdentity = true;
            }
        }
        EXPECT_TRUE(sawAudio);
        EXPECT_TRUE(sawIdentity);

        // The kernel-streaming child is served by nembraks, which registered
        // the endpoints' interfaces on it, each with its friendly name and
        // enabled once the device runs.
        const Json::Value* ks = nullptr;
        for (const Json::Value& d : report["devices"]) {
            if (d["parent"].asString() == p.instancePath && d["driver"].asString() == "nembraks") ks = &d;
        }
        ASSERT_NE(ks, nullptr) << r.out;
        EXPECT_EQ(Column((*ks)["states"], "state")[0], "started");
        int endpoints = 0;
        for (const Json::Value& i : report["interfaces"]) {
            if (i["device"].asString() != (*ks)["instance_path"].asString()) continue;
            ++endpoints;
            EXPECT_FALSE(i["friendly_name"].asString().empty()) << i;
            EXPECT_EQ(Column(i["states"], "enabled")[0], "on") << i;
        }
        EXPECT_GE(endpoints, 2) << "an audio and a render or capture interface per endpoint";

        // The device saw its configuration selected and class requests; the
        // stop unconfigured it.
        const Json::Value& usb = report["usb_log"];
        bool setConfiguration = false;
        bool classRequest = false;
        for (const Json::Value& q : usb["requests"]) {
            setConfiguration = setConfiguration || (q["request"].asString() == "SET_CONFIGURATION" &&
                                                    q["setup"].asString() == "00 09 01 00 00 00 00 00" &&
                                                    q["result"].asString() == "ack");
            classRequest = classRequest ||
                           (q["request"].asString().rfind("class ", 0) == 0 && q["result"].asString() == "ack");
        }
        EXPECT_TRUE(setConfiguration);
        EXPECT_TRUE(classRequest);
        ASSERT_EQ(usb["selections"].size(), 5u);
        EXPECT_EQ(usb["selections"][0]["configuration"].asUInt(), 1u);
        EXPECT_EQ(usb["selections"][0]["alternate_settings"]["0"].asInt(), 0);
        EXPECT_EQ(usb["selections"][2]["configuration"].asUInt(), 0u);

        // The driver wrote the friendly name back to the device key.
        bool friendlyName = false;
        for (const Json::Value& w : report["registry_writes"]) {
            friendlyName = friendlyName || (w["value"].asString() == "FriendlyDeviceNameString" &&
                                            w["type"].asString() == "REG_SZ" && !w["data"].asString().empty());
        }
        EXPECT_TRUE(friendlyName);

        EXPECT_TRUE(report["pool_outstanding"].isObject());
        EXPECT_TRUE(report["pool_outstanding"].empty()) << report["pool_outstanding"];
        EXPECT_TRUE(report["verifier"].empty());
    }
}

// Each named scenario on both profiles: the node states and the audio
// interface after every step, and a clean end.
TEST(SimhostShippedProfiles, EveryScenarioRunsToItsEnd) {
    struct Row {
        const char* scenario;
        std::vector<std::string> states;
        std::vector<std::string> audioInterface;
        std::vector<std::string> power;  // device power state the driver reported ("" once gone)
    };
    const std::vector<Row> rows = {
        {"default",
         {"started", "started", "stopped", "removed", "removed"},
         {"on", "on", "off", "off", "off"},
         {"D0", "D0", "D0", "", ""}},
        {"rebalance",
         {"started", "started", "started", "started", "removed", "removed"},
         {"on", "on", "on", "on", "off", "off"},
         {"D0", "D0", "D0", "D0", "", ""}},
        {"surprise", {"started", "started", "removed", "removed"}, {"on", "on", "off", "off"}, {"D0", "D0", "", ""}},
        {"disable",
         {"started", "started", "disabled", "removed", "removed"},
         {"on", "on", "off", "off", "off"},
         {"D0", "D0", "", "", ""}},
        {"sleep",
         {"started", "started", "started", "started", "started", "stopped", "removed", "removed"},
         {"on", "on", "on", "on", "on", "off", "off", "off"},
         {"D0", "D0", "D3", "D0", "D0", "D0", "", ""}},
        {"stream",
         {"started", "started", "started", "stopped", "removed", "removed"},
         {"on", "on", "on", "off", "off", "off"},
         {"D0", "D0", "D0", "D0", "", ""}},
    };
    for (const ShippedProfile& p : Shipped()) {
        TempDir dir;
        const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(p.instancePath));
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(p.label) + ", scenario " + row.scenario);
            RunResult r = RunSimhost({"--profile", p.file, "--registry", registry, "--scenario", row.scenario, "--json"});
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            Json::Value report = ParseJson(r.out);
            EXPECT_EQ(report["result"].asString(), "ok");
            EXPECT_EQ(Column(report["scenario"], "outcome"), std::vector<std::string>(row.states.size(), "ok"));
            const Json::Value* device = FindMember(report["devices"], "instance_path", p.instancePath);
            ASSERT_NE(device, nullptr);
            EXPECT_EQ(Column((*device)["states"], "state"), row.states);
            EXPECT_EQ(Column((*device)["states"], "power"), row.power);
            const Json::Value* audio = FindMember(report["interfaces"], "class", kAudioGuid);
            ASSERT_NE(audio, nullptr);
            EXPECT_EQ(Column((*audio)["states"], "enabled"), row.audioInterface);
            EXPECT_TRUE(report["pool_outstanding"].empty()) << report["pool_outstanding"];
            EXPECT_TRUE(report["verifier"].empty());
        }
    }
}

// The main job's command: no arguments runs the class 2.0 profile and prints
// a report people read.
TEST(SimhostShippedProfiles, NoArgumentsRunsTheHighSpeedProfileAsText) {
    RunResult r = RunSimhost({});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("quillon_q6_uac2_hs.json"), std::string::npos);
    for (const char* section : {"devices:", "interfaces:", "event log:", "usb log:", "registry writes:",
                                "pool outstanding after unload:", "verifier:", "result: ok"}) {
        EXPECT_NE(r.out.find(section), std::string::npos) << section;
    }
    EXPECT_NE(r.out.find("SET_CONFIGURATION"), std::string::npos);
    EXPECT_EQ(r.out.find('{' + std::string("\n  \"devices\"")), std::string::npos);  // not JSON
}

// ---------------------------------------------------------------------------
// The driver's own decisions do not change the exit status.

TEST(SimhostDriverDecisions, ADeviceTheDriverRefusesStillRunsToItsEnd) {
    // A vendor-class device: no audio control, no DFU interface.
    TempDir dir;
    const std::string profile = dir.Write("vendor.json", R"({"speed": "high",
        "device": "12 01 00 02 00 00 00 40 11 7A 99 09 00 01 00 00 00 01",
        "configurations": ["09 02 12 00 01 01 00 80 32 09 04 00 00 00 FF 00 00 00"]})");
    RunResult r = RunSimhost({"--profile", profile, "--json"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Json::Value report = ParseJson(r.out);
    ASSERT_EQ(report["devices"].size(), 1u);
    EXPECT_EQ(report["devices"][0]["states"][0]["state"].asString(), "failed");
    EXPECT_FALSE(report["event_log"].empty());
    for (const Json::Value& e : report["event_log"]) {
        EXPECT_FALSE(e["text"].asString().empty());
        EXPECT_EQ(e["code"].asString().size(), 10u);
    }
    EXPECT_EQ(report["scenario"][2]["outcome"].asString(), "skipped");  // nothing to stop
    EXPECT_TRUE(report["pool_outstanding"].empty());
    EXPECT_EQ(report["result"].asString(), "ok");
}

// ---------------------------------------------------------------------------
// Bad input: a clear message on stderr, status 2, no report, no crash.

void ExpectRefused(const RunResult& r, const std::string& fragment) {
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(fragment), std::string::npos) << "stderr: " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// Only a profile file that cannot be read is bad input; what its descriptor
// bytes say is the driver's business (below).
TEST(SimhostBadInput, ProfileFilesThatCannotBeReadAreRefused) {
    struct Row {
        const char* why;
        std::string text;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"not JSON at all", R"({"speed": "high", "device": )", "not valid JSON"},
        {"a digit that is not hex", R"({"speed": "high", "device": "12 01 0G", "configurations": []})",
         "device: not a whole number of hex bytes"},
        {"no device descriptor", R"({"speed": "high", "configurations": []})", "missing key \"device\""},
        {"configurations of the wrong type", R"({"speed": "high", "device": "12 01", "configurations": "09 02"})",
         "configurations: expected a list of hex strings"},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string file = dir.Write("profile.json", row.text);
        RunResult r = RunSimhost({"--profile", file, "--json"});
        ExpectRefused(r, row.message);
        EXPECT_NE(r.err.find("bad profile"), std::string::npos);
    }
}

// A real device can send inconsistent descriptors, and deciding what makes
// sense is the driver's job: each of these reaches nembra, which starts the
// device or refuses it with an event log entry, and the run ends normally.
TEST(SimhostDriverDecisions, DescriptorsADeviceCouldSendReachTheDriver) {
    std::ifstream in(kQ2);
    const std::string q2((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string text = q2;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const std::string config = q2.substr(q2.find("\"09 02 C7 00"), q2.find("\"\n  ]") - q2.find("\"09 02 C7 00") + 1);
    struct Row {
        const char* why;
        std::string text;
        const char* state;  // of the device node after the plug
    };
    const std::vector<Row> rows = {
        {"bNumConfigurations 3, one configuration given", edit("02 00 01\"", "02 00 03\""), "started"},
        {"a device descriptor of 8 bytes", edit("12 01 10 01 00 00 00 40 11 7A 12 0A 00 01 01 02 00 01", "12 01 10 01 00 00 00 40"),
         "failed"},
        {"wTotalLength one byte more than the block", edit("09 02 C7 00", "09 02 C8 00"), "started"},
        {"wTotalLength that cuts off the streaming interfaces", edit("09 02 C7 00", "09 02 80 00"), "failed"},
        {"a descriptor with bLength 0", edit("09 04 00 00 01 01 01 00 00", "00 04 00 00 01 01 01 00 00"), "failed"},
        {"bNumEndpoints 3 with one endpoint", edit("09 04 02 01 01", "09 04 02 01 03"), "started"},
        {"an endpoint descriptor for endpoint 0", edit("09 05 82 05", "09 05 00 05"), "started"},
        {"no configuration at all", edit(config, ""), "failed"},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string file = dir.Write("profile.json", row.text);
        RunResult r = RunSimhost({"--profile", file, "--json"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Json::Value report = ParseJson(r.out);
        EXPECT_EQ(report["result"].asString(), "ok");
        // The USB device, then the children a started device enumerates.
        ASSERT_FALSE(report["devices"].empty()) << r.out;
        const Json::Value& device = report["devices"][0];
        for (Json::ArrayIndex i = 1; i < report["devices"].size(); ++i) {
            EXPECT_EQ(report["devices"][i]["parent"].asString(), device["instance_path"].asString());
        }
        EXPECT_EQ(device["driver"].asString(), "nembra");
        EXPECT_EQ(device["states"][0]["state"].asString(), row.state);
        if (std::string(row.state) == "failed") {
            EXPECT_FALSE(report["event_log"].empty()) << "the driver says why it refused";
        }
        EXPECT_TRUE(report["pool_outstanding"].empty()) << report["pool_outstanding"];
        EXPECT_TRUE(report["verifier"].empty()) << report["verifier"];
    }
}

TEST(SimhostBadInput, RegistryFilesThatDoNotLoadAreRefused) {
    TempDir dir;
    struct Row {
        const char* why;
        std::string file;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"not JSON", dir.Write("broken.json", R"({"keys": [)"), "registry file"},
        {"JSON of another shape", dir.Write("shape.json", R"({"keys": 5})"), "registry file"},
        {"no such file", dir.Write("x.json", "") + ".missing", "registry file not found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ExpectRefused(RunSimhost({"--profile", kQ2, "--registry", row.file}), row.message);
    }
}

TEST(SimhostBadInput, UnknownScenarioAndBadArgumentsAreRefused) {
    struct Row {
        const char* why;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"a scenario nobody wrote", {"--scenario", "reboot"}, "unknown scenario \"reboot\" (known: default,"},
        {"an unknown argument", {"--profiles", kQ2}, "unknown argument --profiles"},
        {"an option without its value", {"--profile"}, "--profile needs a file"},
        {"a driver image that is not there", {"--driver", "/nonexistent/nembra.sys"}, "driver image not found"},
        {"a profile file that is not there", {"--profile", "/nonexistent/profile.json"}, "cannot open"},
        {"no streaming time", {"--scenario", "stream", "--seconds", "0"}, "--seconds: 0 is not 1..3600"},
        {"streaming time past the bound", {"--scenario", "stream", "--seconds", "3601"}, "--seconds: 3601 is not"},
        {"streaming time that is not a number", {"--scenario", "stream", "--seconds", "5s"}, "--seconds: 5s is not"},
        {"streaming time for a scenario that does not stream", {"--seconds", "5"},
         "--seconds applies to --scenario stream only"},
        {"a loopback for a device of the test bus", {"--hwid", "SIMBUS\\DEV_0001", "--loopback"},
         "--loopback needs a USB device profile"},
        {"no allocation to fail", {"--fail-allocation", "0"}, "--fail-allocation: 0 is not 1..4294967295"},
        {"an allocation that is not a number", {"--fail-allocation", "-3@plug"}, "--fail-allocation: -3 is not"},
        {"a step the scenario does not have", {"--fail-allocation", "5@stream"},
         "--fail-allocation: scenario \"default\" has no step \"stream\""},
        {"a step left out", {"--fail-allocation", "5@"}, "--fail-allocation: no step after @"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ExpectRefused(RunSimhost(row.args), row.message);
    }
}

// Every option simhost takes is in the usage that --help prints and in the
// README's usage lines.
TEST(SimhostUsage, HelpAndReadmeListEveryOption) {
    const std::vector<std::string> options = {"--profile", "--registry", "--scenario", "--seconds", "--json",
                                              "--driver",  "--timeout",  "--hwid",     "--service", "--help",
                                              "--run",     "--loopback",
                                              "--audio",   "--trace", "--fail-allocation", "--panel",
                                              "--interactive", "--realtime"};
    RunResult help = RunSimhost({"--help"});
    ASSERT_FALSE(help.timedOut);
    EXPECT_EQ(help.exitCode, 0);
    const std::string usage = help.out.substr(0, help.out.find("\n  --"));  // the usage lines
    EXPECT_EQ(usage.rfind("usage: simhost", 0), 0u) << help.out;

    // The README's usage: the lines of its simhost block (the command and its
    // indented continuation lines).
    std::ifstream in(SIMHOST_README);
    std::string readme, line;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (line.rfind("    build/release/sim/simhost", 0) == 0) {
            inBlock = true;
        } else if (!inBlock || line.rfind("                              [", 0) != 0) {
            inBlock = false;
            continue;
        }
        readme += line + "\n";
    }
    ASSERT_FALSE(readme.empty());
    for (const std::string& option : options) {
        SCOPED_TRACE(option);
        EXPECT_NE(usage.find(option), std::string::npos) << usage;
        EXPECT_NE(readme.find(option), std::string::npos) << readme;
        // simhost knows it: none is an unknown argument. --realtime is only
        // parsed (an unknown scenario ends the run first): tests never ask
        // for real-time scheduling.
        RunResult r = RunSimhost(option == "--realtime" ? std::vector<std::string>{"--scenario", "nosuch", option}
                                                        : std::vector<std::string>{option});
        EXPECT_EQ(r.err.find("unknown argument"), std::string::npos) << r.err;
    }
    // ...and none beyond these: every option of the usage is one of them.
    for (const std::string& text : {usage, readme}) {
        for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
            const std::size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
            const std::string option = text.substr(at, end - at);
            EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
        }
    }
}

// ---------------------------------------------------------------------------
// --run: a user program on the machine while the device is plugged.

TEST(SimhostRun, ProgramRunsWhileTheDeviceIsPluggedAndItsExitCodeIsReported) {
    struct Row {
        std::vector<std::string> program;
        unsigned exitCode;
        long long simulatedMs;
    } rows[] = {{{"exit", "23"}, 23, 0}, {{"sleep"}, 0, 1000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program[0]);
        std::vector<std::string> args{"--json", "--run", WIN32_PROBE};
        args.insert(args.end(), row.program.begin(), row.program.end());
        RunResult r = RunSimhost(args);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;  // the scenario ran to its end, whatever the program said
        Json::Value report = ParseJson(r.out);
        const Json::Value& program = report["program"];
        EXPECT_EQ(program["path"].asString(), WIN32_PROBE);
        EXPECT_TRUE(program["ended"].asBool());
        EXPECT_EQ(program["exit_code"].asUInt(), row.exitCode);
        EXPECT_EQ(program["simulated_ms"].asInt64(), row.simulatedMs);
        // It ran after the first settle, with the device started.
        std::vector<std::string> steps;
        for (const auto& s : report["scenario"]) steps.push_back(s["step"].asString());
        ASSERT_GE(steps.size(), 3u);
        EXPECT_EQ(steps[2], "run");
        EXPECT_EQ(report["devices"][0]["states"][2]["state"].asString(), "started");
    }
    RunResult missing = RunSimhost({"--run", "/nonexistent/program"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("program not found"), std::string::npos) << missing.err;
}

// host_memory_peak_kib is simhost's own peak: a program it runs that holds
// far more (dd reading 256 MiB into one buffer) counts for nothing in it.
TEST(SimhostRun, TheMemoryPeakIsSimhostsOwnNotItsPrograms) {
    constexpr long long kProgramKib = 256 * 1024;
    RunResult r = RunSimhost({"--json", "--run", "/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=256M", "count=1"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    ASSERT_TRUE(report["program"]["ended"].asBool()) << r.out;
    ASSERT_EQ(report["program"]["exit_code"].asUInt(), 0u) << r.err;  // it did hold the buffer
    EXPECT_GT(report["host_memory_peak_kib"].asInt64(), 1024);
    EXPECT_LT(report["host_memory_peak_kib"].asInt64(), kProgramKib) << "the program's memory counted as simhost's";
}

// A panel step's part of the device's vendor log with a read limit (as an
// interactive run sets it): every change of the step and its latest reads
// are listed, and reads_not_kept counts the step's reads the log let go, at
// every count around the limit and twice the limit, right after the log
// compacted too; a step before it keeps its own count.
TEST(SimhostPanelSteps, AStepOfALogWithAReadLimitListsItsChangesAndLatestReadsAndCountsTheRest) {
    constexpr std::size_t kKeep = 8;
    for (std::size_t count : {std::size_t{1}, kKeep, 2 * kKeep, 2 * kKeep + 1, 2 * kKeep + 2, 3 * kKeep + 1,
                              5 * kKeep + 3}) {
        SCOPED_TRACE(::testing::Message() << count << " reads in the step");
        simdev::ProfileResult profile =
            simdev::LoadProfileFile(std::string(SIMHOST_PROFILE_DIR) + "/vastel_r4_uac2_hs.json");
        ASSERT_TRUE(profile) << profile.error;
        simdev::DeviceModel model(*profile.profile);
        std::shared_ptr<simdev::VendorMixer> mixer = simdev::VendorMixer::AttachFromProfile(model);
        ASSERT_NE(mixer, nullptr);
        mixer->SetReadLogLimit(kKeep);
        std::uint8_t byte = 0;
        // The step before: a change and three reads.
        byte = 5;
        model.Control(simdev::SetupPacket{0x40, 3, 2, 0, 1}, &byte);
        for (int i = 0; i < 3; ++i) model.Control(simdev::SetupPacket{0xC0, 0, 1, 0, 1}, &byte);
        const std::uint64_t from = mixer->RequestsLogged();
        std::size_t changes = 0;
        for (std::size_t reads = 0; reads < count;) {
            if ((reads + changes) % 5 == 4) {
                byte = static_cast<std::uint8_t>(100 + changes++);
                model.Control(simdev::SetupPacket{0x40, 3, 2, 0, 1}, &byte);
            } else {
                model.Control(simdev::SetupPacket{0xC0, 0, 257, 0, 1}, &byte);
                ++reads;
            }
        }
        const std::uint64_t to = mixer->RequestsLogged();
        const std::vector<simdev::VendorMixer::Request> log = mixer->Requests();
        Json::Value step(Json::objectValue), before(Json::objectValue);
        sim::ListStepRequests(log, from, to, &step);
        sim::ListStepRequests(log, 0, from, &before);

        std::size_t listedReads = 0, listedChanges = 0;
        for (const Json::Value& line : step["vendor_requests"]) {
            const std::string text = line.asString();
            if (text.rfind("IN 0/257", 0) == 0) ++listedReads;
            else if (text.rfind("OUT 0/2=", 0) == 0) ++listedChanges;
            else ADD_FAILURE() << "not of this step: " << text;
        }
        EXPECT_EQ(listedChanges, changes);
        EXPECT_GE(listedReads, std::min(count, kKeep)) << "fewer than the latest reads";
        EXPECT_LE(listedReads, 2 * kKeep);
        EXPECT_EQ(step.get("reads_not_kept", 0).asUInt64() + listedReads, count) << step.toStyledString();
        EXPECT_EQ(step.isMember("reads_not_kept"), listedReads < count) << "only when some are not kept";
        // The step before: its change always, its reads as far as kept.
        EXPECT_EQ(before["vendor_requests"][0].asString().rfind("OUT 0/2=", 0), 0u) << before.toStyledString();
        EXPECT_EQ(before.get("reads_not_kept", 0).asUInt64() + before["vendor_requests"].size(), from);
    }
}

// ---------------------------------------------------------------------------
// The stream scenario: the streaming section from a driver that streams.

std::string StreamingTestDriverRegistry(const TempDir& dir) {
    return dir.Write("stream.json",
                     R"({"keys": [{"path": "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\faultdrv\\Parameters",
                         "values": [{"name": "Mode", "type": "REG_DWORD", "data": 5}]}]})");
}

// The test driver selects alternate setting 1 and keeps isochronous
// transfers queued; --seconds sets how long, and the report counts what the
// device saw: 8 packets per millisecond at high speed on each data endpoint.
TEST(SimhostStream, SecondsOfStreamingAreCountedPerEndpoint) {
    TempDir dir;
    const std::string registry = StreamingTestDriverRegistry(dir);
    struct Row {
        const char* seconds;
        // settle (1 s) + stream, 8000 per second, less the frame of the start
        // (the first transfer goes out ASAP, in the next frame); the
        // transfers queued for the frames after the stop are aborted unmoved
        std::uint64_t packets;
    } rows[] = {{"1", 2 * 8000 - 8}, {"4", 5 * 8000 - 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seconds);
        RunResult r = RunSimhost({"--scenario", "stream", "--seconds", row.seconds, "--driver", SIMHOST_FAULT_DRIVER,
                                  "--service", "faultdrv", "--registry", registry, "--json"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Json::Value report = ParseJson(r.out);
        EXPECT_EQ(report["result"].asString(), "ok");
        const Json::Value* step = FindMember(report["scenario"], "step", "stream");
        ASSERT_NE(step, nullptr);
        EXPECT_EQ((*step)["outcome"].asString(), "ok");
        EXPECT_EQ((*step)["detail"].asString().rfind(row.seconds + std::string(" simulated second"), 0), 0u);
        const Json::Value& streaming = report["streaming"];
        ASSERT_EQ(streaming.size(), 3u) << streaming;
        const Json::Value* in = FindMember(streaming, "endpoint", "0x82");
        const Json::Value* out = FindMember(streaming, "endpoint", "0x01");
        const Json::Value* feedback = FindMember(streaming, "endpoint", "0x81");
        ASSERT_TRUE(in != nullptr && out != nullptr && feedback != nullptr);
        EXPECT_EQ((*in)["packets"].asUInt64(), row.packets);
        EXPECT_EQ((*in)["sample_frames"].asUInt64(), row.packets * 6) << "48 kHz: 6 frames per microframe";
        EXPECT_EQ((*in)["packet_sizes"]["24"].asUInt64(), row.packets);
        EXPECT_EQ((*in)["alternate_setting"].asUInt(), 1u);
        EXPECT_EQ((*in)["format"]["sample_rate"].asUInt(), 48000u);
        EXPECT_EQ((*out)["packets"].asUInt64(), row.packets);
        EXPECT_EQ((*out)["device_fifo_frames"]["min"].asInt64(), 0);
        EXPECT_EQ((*out)["device_fifo_frames"]["max"].asInt64(), 0);
        EXPECT_EQ((*out)["skipped_intervals"].asUInt64(), 0u);
        ASSERT_EQ((*feedback)["feedback_values"].size(), 1u);
        EXPECT_EQ((*feedback)["feedback_values"][0]["raw"].asString(), "0x00060000");
        EXPECT_DOUBLE_EQ((*feedback)["feedback_values"][0]["rate_hz"].asDouble(), 48000.0);
        EXPECT_TRUE(report["pool_outstanding"].empty());
        EXPECT_TRUE(report["verifier"].empty());
    }
}

// The engine's running-state changes as a program on the machine reads them:
// simhost's process opens nembra's interface after the device starts,
// passes the version handshake, registers for the streaming category and
// reads each record. With the engine always streaming it runs from the
// device's start, before any program can open the device, so the changes a
// program sees are its stop and restart around sleep and rebalance; a stopped
// device refuses requests, so the stop at the end stays unread. The handle
// is closed before the device is unplugged: the device is removed at once
// and the driver unloads clean.
TEST(SimhostEngine, RunningStateChangesAreReadThroughTheDeviceInterface) {
    const ShippedProfile& p = Shipped()[0];
    std::string escaped;
    for (char c : p.instancePath) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string key = R"(\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\)" + escaped + R"(\\Device Parameters)";
    TempDir dir;
    const std::string registry = dir.Write(
        "engine.json", R"({"keys": [{"path": ")" + key + R"(", "values": [{"name": "InterfaceGUID", "type": "REG_SZ", "data": ")" +
                           std::string(kAudioGuid) + R"("}]}, {"path": ")" + key +
                           R"(\\Settings", "values": [{"name": "DeviceStreamingMode", "type": "REG_DWORD", "data": 2}]}]})");
    struct Row {
        const char* scenario;
        std::vector<std::string> changeSteps;  // the step after which each change was read
    } rows[] = {
        {"sleep", {"sleep", "wake"}},
        {"rebalance", {"rebalance", "rebalance"}},
        {"stream", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        RunResult r = RunSimhost({"--profile", p.file, "--registry", registry, "--scenario", row.scenario, "--json"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Json::Value report = ParseJson(r.out);
        EXPECT_EQ(report["result"].asString(), "ok");
        ASSERT_EQ(report["streaming_engine"].size(), 1u) << report["streaming_engine"];
        const Json::Value& engine = report["streaming_engine"][0];
        EXPECT_EQ(engine["device"].asString(), p.instancePath);
        EXPECT_NE(engine["interface"].asString().find(std::string(kAudioGuid).substr(1, 8)), std::string::npos)
            << engine["interface"];
        EXPECT_EQ(engine["interface_version"].asString(), "6.11");
        ASSERT_EQ(engine["opened"].size(), 1u) << "open from the first step to the unplug";
        EXPECT_EQ(engine["opened"][0]["step"].asString(), "plug");
        EXPECT_EQ(Column(engine["state_changes"], "step"), row.changeSteps) << engine;
        double last = engine["opened"][0]["simulated_ms"].asDouble();
        for (const Json::Value& change : engine["state_changes"]) {
            EXPECT_EQ(change["category"].asUInt(), 8u);
            EXPECT_EQ(change["event"].asUInt(), 5u);
            EXPECT_GE(change["simulated_ms"].asDouble(), last);
            last = change["simulated_ms"].asDouble();
        }
        EXPECT_TRUE(engine.isMember("pump_periods"));
        const Json::Value* device = FindMember(report["devices"], "instance_path", p.instancePath);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ((*device)["states"][static_cast<int>((*device)["states"].size()) - 2]["state"].asString(), "removed")
            << "no handle kept the unplugged device waiting";
        EXPECT_TRUE(report["pool_outstanding"].empty()) << report["pool_outstanding"];
        EXPECT_TRUE(report["verifier"].empty());
    }

    // The text report shows the same under the streaming section.
    RunResult text = RunSimhost({"--profile", p.file, "--registry", registry, "--scenario", "sleep"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    const std::size_t streaming = text.out.find("\nstreaming:");
    const std::size_t engine = text.out.find("engine of " + p.instancePath);
    EXPECT_LT(streaming, engine);
    EXPECT_LT(engine, text.out.find("\nregistry writes:"));
    EXPECT_NE(text.out.find("(interface version 6.11)"), std::string::npos);
    EXPECT_NE(text.out.find("(sleep): category 8 event 5, running state changed"), std::string::npos) << text.out;
}

// The driver's statistics as a program on the machine reads them at the end
// of every step: on a plain stream of each shipped product the data streams
// count the packets the bus carried and no error, late or missed packet, the
// pump closes one period per millisecond once the streams run, and MIDI is
// still. A stopped device refuses the request, which the section notes; the
// handle is gone before the unplug, so the driver unloads clean.
TEST(SimhostStatistics, PlainStreamCountsEveryPacketAndNoFault) {
    TempDir dir;
    for (const ShippedProfile& p : Shipped()) {
        SCOPED_TRACE(p.label);
        std::string escaped;
        for (char c : p.instancePath) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        const std::string key =
            R"(\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\)" + escaped + R"(\\Device Parameters)";
        const std::string registry = dir.Write(
            "statistics.json", R"({"keys": [{"path": ")" + key +
                                   R"(", "values": [{"name": "InterfaceGUID", "type": "REG_SZ", "data": ")" +
                                   std::string(kAudioGuid) + R"("}]}, {"path": ")" + key +
                                   R"(\\Settings", "values": [{"name": "DeviceStreamingMode", "type": "REG_DWORD", "data": 2}]}]})");
        RunResult r = RunSimhost({"--profile", p.file, "--registry", registry, "--scenario", "stream", "--seconds", "2",
                                  "--json"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Json::Value report = ParseJson(r.out);
        EXPECT_EQ(report["result"].asString(), "ok");
        ASSERT_EQ(report["statistics"].size(), 1u) << report["statistics"];
        const Json::Value& device = report["statistics"][0];
        EXPECT_EQ(device["device"].asString(), p.instancePath);
        EXPECT_EQ(Column(device["reads"], "step"), (std::vector<std::string>{"plug", "settle", "stream"}));
        ASSERT_EQ(device["notes"].size(), 1u) << device["notes"];
        EXPECT_NE(device["notes"][0].asString().find("not started"), std::string::npos) << "the read after the stop";

        const Json::Value& last = device["reads"][2];
        EXPECT_EQ(last["engine_state"].asUInt(), 2u);
        EXPECT_EQ(last["start_monitor_state"].asUInt(), 4u);
        const Json::Value* in = FindMember(last["streams"], "endpoint", "0x82");
        ASSERT_NE(in, nullptr) << last["streams"];
        const Json::Value* busIn = FindMember(report["streaming"], "endpoint", "0x82");
        ASSERT_NE(busIn, nullptr);
        // The stop follows the stream step at once: what the driver counted
        // then is what the device sent.
        EXPECT_EQ((*in)["packets"].asUInt64(), (*busIn)["packets"].asUInt64());
        for (const Json::Value& s : last["streams"]) {
            SCOPED_TRACE(s["name"].asString());
            EXPECT_GT(s["packets"].asUInt64(), 0u);
            EXPECT_EQ(s["errors"].asUInt64(), 0u);
            EXPECT_EQ(s["late"].asUInt(), 0u);
            EXPECT_EQ(s["missed"].asUInt(), 0u);
        }
        // Three simulated seconds less the start of the streams.
        const Json::Value& pump = last["pump"];
        EXPECT_GT(pump["periods"].asUInt64(), 2800u);
        EXPECT_LE(pump["periods"].asUInt64(), 3000u);
        EXPECT_FALSE(pump["timing_us"]["take_period"].isNull()) << "simhost asks for timing statistics";
        EXPECT_FALSE(pump["timing_us"]["fill_period"].isNull());
        for (const char* way : {"in", "out"}) {
            EXPECT_EQ(last["midi"][way]["bytes"].asUInt64(), 0u);
            EXPECT_EQ(last["midi"][way]["messages"].asUInt64(), 0u);
        }
        EXPECT_TRUE(report["pool_outstanding"].empty()) << report["pool_outstanding"];
        EXPECT_TRUE(report["verifier"].empty());

        RunResult text = RunSimhost({"--profile", p.file, "--registry", registry, "--scenario", "stream", "--seconds", "2"});
        EXPECT_EQ(text.exitCode, 0) << text.err;
        const std::size_t at = text.out.find("statistics of " + p.instancePath);
        EXPECT_LT(text.out.find("engine of " + p.instancePath), at);
        EXPECT_LT(at, text.out.find("\nregistry writes:"));
        EXPECT_NE(text.out.find("IN 0x82: packets " + (*in)["packets"].asString()), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("late 0, missed 0"), std::string::npos);
        EXPECT_NE(text.out.find("MIDI: in 0 bytes, 0 messages; out 0 bytes, 0 messages"), std::string::npos);
    }
}

// Without an enabled interface (no InterfaceGUID) there is nothing to open:
// the report says so and the run is otherwise unchanged.
// The function section gives per direction every stream format the driver
// lists with its format code, subslot size, bit resolution, channels and
// alternate setting, and the rates each format supports: a class 1.0
// format's own list, and the clock's rates a class 2.0 format's data
// endpoint has room for (here the 32-bit playback setting narrowed to 104
// bytes per microframe: 13 stereo frames, enough up to 96 kHz).
TEST(SimhostFunction, FormatsCarryTheirCodeSubslotResolutionAndRates) {
    TempDir dir;
    std::ifstream q6File(kQ6);
    std::string q6((std::istreambuf_iterator<char>(q6File)), std::istreambuf_iterator<char>());
    const std::string wide = "07 05 01 05 C8 00";
    ASSERT_NE(q6.find(wide), std::string::npos);
    const std::string narrowed = dir.Write("narrow.json", q6.replace(q6.find(wide), wide.size(), "07 05 01 05 68 00"));
    const std::vector<int> all = {44100, 48000, 88200, 96000, 176400, 192000};
    struct Row {
        const char* what;
        const ShippedProfile* profile;
        std::string file;
        const char* direction;
        std::string formatId;
        int code, subslot, bits, channels, alternateSetting;
        std::vector<int> rates;
    } rows[] = {
        {"class 2.0, 16-bit capture", &Shipped()[0], kQ6, "in", "0x00020001", 16, 2, 16, 2, 1, all},
        {"class 2.0, 32-bit capture", &Shipped()[0], kQ6, "in", "0x00020003", 32, 4, 32, 2, 3, all},
        {"class 2.0, 24-bit playback", &Shipped()[0], kQ6, "out", "0x00010002", 24, 3, 24, 2, 2, all},
        {"class 2.0, 32-bit playback in 104 bytes", &Shipped()[0], narrowed, "out", "0x00010003", 32, 4, 32, 2, 3,
         {44100, 48000, 88200, 96000}},
        {"class 1.0, 16-bit playback", &Shipped()[1], kQ2, "out", "0x00010001", 16, 2, 16, 2, 1, {44100, 48000}},
        {"class 1.0, 16-bit capture", &Shipped()[1], kQ2, "in", "0x00020001", 16, 2, 16, 2, 1, {44100, 48000}},
    };
    std::map<std::string, Json::Value> reports;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (reports.count(row.file) == 0) {
            const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(row.profile->instancePath));
            RunResult r = RunSimhost({"--profile", row.file, "--registry", registry, "--json"});
            ASSERT_FALSE(r.timedOut);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            reports[row.file] = ParseJson(r.out);
        }
        const Json::Value& section = reports[row.file]["function"];
        ASSERT_EQ(section.size(), 1u);
        ASSERT_FALSE(section[0].isMember("configuration_descriptor")) << section[0]["configuration_descriptor"];
        const Json::Value* format = FindMember(section[0][row.direction]["formats"], "format_id", row.formatId);
        ASSERT_NE(format, nullptr) << section[0][row.direction];
        EXPECT_EQ((*format)["format_code"].asInt(), row.code);
        EXPECT_EQ((*format)["subslot_size"].asInt(), row.subslot);
        EXPECT_EQ((*format)["bit_resolution"].asInt(), row.bits);
        EXPECT_EQ((*format)["channels"].asInt(), row.channels);
        EXPECT_EQ((*format)["alternate_setting"].asInt(), row.alternateSetting);
        std::vector<int> rates;
        for (const Json::Value& rate : (*format)["sample_rates"]) rates.push_back(rate.asInt());
        EXPECT_EQ(rates, row.rates);
    }
}

// An IN data endpoint marked implicit feedback data (bmAttributes 0x25, as
// stereo interfaces often have it) is still the format's data endpoint: its
// capture formats carry the clock's rates as the playback formats do.
TEST(SimhostFunction, ImplicitFeedbackDataEndpointCarriesTheRates) {
    TempDir dir;
    std::ifstream q6File(kQ6);
    std::string q6((std::istreambuf_iterator<char>(q6File)), std::istreambuf_iterator<char>());
    const std::string asynchronous = "07 05 82 05", implicit = "07 05 82 25";
    int marked = 0;
    for (std::size_t at = q6.find(asynchronous); at != std::string::npos; at = q6.find(asynchronous, at)) {
        q6.replace(at, asynchronous.size(), implicit);
        ++marked;
    }
    ASSERT_EQ(marked, 3);
    const std::string profile = dir.Write("implicit.json", q6);
    const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(Shipped()[0].instancePath));
    RunResult r = RunSimhost({"--profile", profile, "--registry", registry, "--json"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    ASSERT_EQ(report["function"].size(), 1u);
    const Json::Value& f = report["function"][0];
    ASSERT_EQ(f["in"]["formats"].size(), 3u) << f["in"];
    for (const Json::Value& capture : f["in"]["formats"]) {
        SCOPED_TRACE(capture["format_id"].asString());
        const Json::Value* playback =
            FindMember(f["out"]["formats"], "alternate_setting", capture["alternate_setting"].asString());
        ASSERT_NE(playback, nullptr) << f["out"];
        EXPECT_EQ(capture["sample_rates"].size(), 6u);
        EXPECT_EQ(capture["sample_rates"], (*playback)["sample_rates"]);
    }
}

// A device the driver refuses: the section says that nothing could be read
// and gives what the driver wrote to the event log about it.
TEST(SimhostFunction, ARefusedDeviceGivesTheEventLogEntry) {
    TempDir dir;
    const std::string profile = dir.Write("broken.json", R"({"speed": "high",
        "device": "12 01 00 02 00 00 00 40 11 7A 26 0A 00 01 00 00 00 01",
        "configurations": ["09 02 12 00 01 01 00 80 32 09 04 00 00 00 FF 00 00 00"]})");
    const std::string registry =
        dir.Write("registry.json", RegistryWithInterfaceGuid("USB\\VID_7A11&PID_0A26\\QA6-000123"));
    RunResult r = RunSimhost({"--profile", profile, "--registry", registry, "--json"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    ASSERT_EQ(report["function"].size(), 1u);
    const Json::Value& f = report["function"][0];
    EXPECT_FALSE(f["not_read"].asString().empty());
    EXPECT_FALSE(f.isMember("in"));
    bool refusal = false;
    for (const Json::Value& e : f["event_log"]) refusal = refusal || e["text"].asString() == "Invalid config descriptor.";
    EXPECT_TRUE(refusal) << f["event_log"];
    RunResult text = RunSimhost({"--profile", profile, "--registry", registry});
    EXPECT_NE(text.out.find("event log: "), std::string::npos) << text.out;
}

TEST(SimhostEngine, WithoutAnEnabledInterfaceNothingIsRead) {
    RunResult r = RunSimhost({"--profile", Shipped()[0].file, "--scenario", "default", "--json"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Json::Value report = ParseJson(r.out);
    ASSERT_EQ(report["streaming_engine"].size(), 1u);
    const Json::Value& engine = report["streaming_engine"][0];
    EXPECT_FALSE(engine.isMember("interface"));
    EXPECT_FALSE(engine.isMember("opened"));
    EXPECT_TRUE(engine["state_changes"].empty());
    ASSERT_EQ(engine["notes"].size(), 1u) << engine;
    EXPECT_NE(engine["notes"][0].asString().find("no enabled device interface"), std::string::npos);
}

// Surprise removal while the test driver streams: its transfers in flight
// come back failed (the device is gone), the driver lets them go and
// unloads clean.
TEST(SimhostStream, SurpriseRemovalWhileStreaming) {
    TempDir dir;
    RunResult r = RunSimhost({"--scenario", "surprise", "--driver", SIMHOST_FAULT_DRIVER, "--service", "faultdrv",
                              "--registry", StreamingTestDriverRegistry(dir), "--json"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Json::Value report = ParseJson(r.out);
    EXPECT_EQ(report["result"].asString(), "ok");
    for (const char* endpoint : {"0x01", "0x81", "0x82"}) {
        SCOPED_TRACE(endpoint);
        const Json::Value* e = FindMember(report["streaming"], "endpoint", endpoint);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ((*e)["transfers"]["failed"].asUInt64(), 2u) << "both queued transfers, as the device left";
        EXPECT_GT((*e)["packets"].asUInt64(), 0u);
    }
    EXPECT_TRUE(report["pool_outstanding"].empty());
    EXPECT_TRUE(report["verifier"].empty());
}

// ---------------------------------------------------------------------------
// A run that does not end well still ends in a report, with its own status.

TEST(SimhostFaults, CrashAndVerifierStopAreReportedWithTheirStatus) {
    struct Row {
        const char* why;
        int mode;
        int exitCode;
        const char* result;
        const char* verifier;  // a fragment of the stop message, or null
    };
    const std::vector<Row> rows = {
        {"a driver that behaves", 0, 0, "ok", nullptr},
        {"a null pointer write in START_DEVICE", 1, 4, "crash: ", nullptr},
        {"pool never freed: the unload stops the machine", 2, 3, "verifier stop", "unloaded with pool still allocated"},
        {"a device object never deleted: the driver cannot unload", 3, 1, "leak", nullptr},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string registry = dir.Write(
            "mode.json", R"({"keys": [{"path": "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\faultdrv\\Parameters",
                "values": [{"name": "Mode", "type": "REG_DWORD", "data": )" + std::to_string(row.mode) + "}]}]}");
        RunResult r = RunSimhost({"--hwid", "SIMBUS\\FAULTY", "--driver", SIMHOST_FAULT_DRIVER, "--service", "faultdrv",
                                  "--registry", registry, "--json"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        Json::Value report = ParseJson(r.out);
        EXPECT_EQ(report["result"].asString().rfind(row.result, 0), 0u) << report["result"];
        if (row.verifier != nullptr) {
            ASSERT_EQ(report["verifier"].size(), 1u);
            EXPECT_NE(report["verifier"][0].asString().find(row.verifier), std::string::npos) << report["verifier"];
            // The report holds what happened before the stop.
            EXPECT_EQ(report["scenario"][0]["step"].asString(), "plug");
            EXPECT_FALSE(report["devices"].empty());
        } else {
            EXPECT_TRUE(report["verifier"].empty());
        }
        if (row.exitCode == 1) {
            const Json::Value& steps = report["scenario"];
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(steps[steps.size() - 1]["step"].asString(), "unload");
            EXPECT_EQ(steps[steps.size() - 1]["outcome"].asString(), "failed");
        }
        if (row.exitCode != 0) {
            EXPECT_NE(r.err.find(row.result), std::string::npos) << r.err;
        }
    }
}

// A heap block a driver never frees lies outside the tracked pool: only the
// sanitized build's leak check in the machine's child sees it, and the run
// then ends as a leak.
TEST(SimhostFaults, HeapLeakOfADriverIsReportedInTheSanitizedBuild) {
#if !defined(NEMBRA_SANITIZED)
    GTEST_SKIP() << "LeakSanitizer runs in the sanitized build only";
#endif
    TempDir dir;
    const std::string registry = dir.Write(
        "mode.json", R"({"keys": [{"path": "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\faultdrv\\Parameters",
            "values": [{"name": "Mode", "type": "REG_DWORD", "data": 4}]}]})");
    RunResult r = RunSimhost({"--hwid", "SIMBUS\\FAULTY", "--driver", SIMHOST_FAULT_DRIVER, "--service", "faultdrv",
                              "--registry", registry, "--json"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    Json::Value report = ParseJson(r.out);
    EXPECT_EQ(report["result"].asString(), "leak");
    EXPECT_TRUE(report["pool_outstanding"].empty()) << "the pool is clean: the leak is on the heap";
    const Json::Value& log = report["machine_log"];
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[log.size() - 1].asString().find("LeakSanitizer"), std::string::npos) << log;
    // LeakSanitizer's own report names the allocation on stderr.
    EXPECT_NE(r.err.find("detected memory leaks"), std::string::npos) << r.err;
}

// The children nembra enumerates are device nodes of their own: the
// kernel-streaming child (served by nembraks) and the subdevice of the HID
// interface (no driver), with their ids and text and their state after every
// step; the start after the stop brings each back once.
TEST(SimhostChildDevices, RebalanceShowsEachChildOnceWithItsIdsAndText) {
    const std::string hid = std::string(SIMHOST_PROFILE_DIR) + "/quillon_q2_hid_uac1_fs.json";
    RunResult r = RunSimhost({"--profile", hid, "--scenario", "rebalance", "--json"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Json::Value report = ParseJson(r.out);
    EXPECT_EQ(report["result"].asString(), "ok");
    const std::string parent = "USB\\VID_7A11&PID_0A12\\6&1A2B3C4D&0&1";
    struct Child {
        const char* path;
        std::vector<std::string> hardwareIds;
        std::vector<std::string> compatibleIds;
        bool subdevice;
        const char* driver;
        std::vector<std::string> states;
    } children[] = {
        {"NEMBRA_ENUM\\VID_7A11&PID_0A12&KS\\6&1A2B3C4D&0&1",
         {"NEMBRA_ENUM\\VID_7A11&PID_0A12&REV_0100&KS", "NEMBRA_ENUM\\VID_7A11&PID_0A12&KS"}, {}, false, "nembraks",
         {"started", "started", "started", "started", "removed", "removed"}},
        {"USB\\VID_7A11&PID_0A12&REV_0100&MI_03\\6&1A2B3C4D&0&1",
         {"USB\\VID_7A11&PID_0A12&REV_0100&MI_03", "USB\\VID_7A11&PID_0A12&MI_03"},
         {"USB\\CLASS_03&SUBCLASS_00&PROT_00", "USB\\CLASS_03&SUBCLASS_00", "USB\\CLASS_03"}, true, "",
         {"no-driver", "no-driver", "no-driver", "no-driver", "removed", "removed"}},
    };
    ASSERT_EQ(report["devices"].size(), 3u) << r.out;  // the device and its two children, none twice
    const Json::Value* device = FindMember(report["devices"], "instance_path", parent);
    ASSERT_NE(device, nullptr);
    for (const Child& c : children) {
        SCOPED_TRACE(c.path);
        const Json::Value* d = FindMember(report["devices"], "instance_path", c.path);
        ASSERT_NE(d, nullptr) << r.out;
        EXPECT_EQ((*d)["parent"].asString(), parent);
        std::vector<std::string> ids, compatible;
        for (const Json::Value& id : (*d)["hardware_ids"]) ids.push_back(id.asString());
        for (const Json::Value& id : (*d)["compatible_ids"]) compatible.push_back(id.asString());
        EXPECT_EQ(ids, c.hardwareIds);
        EXPECT_EQ(compatible, c.compatibleIds);
        EXPECT_EQ((*d)["driver"].asString(), c.driver);
        if (c.subdevice) {
            EXPECT_EQ((*d)["description"].asString(), (*d)["location"].asString() + " Subdevice");
        } else {
            EXPECT_EQ((*d)["description"].asString(), "Quillon Q2 Mini");
        }
        EXPECT_EQ(Column((*d)["states"], "state"), c.states);
    }

    // The text report names them too.
    RunResult text = RunSimhost({"--profile", hid, "--scenario", "rebalance"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("NEMBRA_ENUM\\VID_7A11&PID_0A12&KS\\6&1A2B3C4D&0&1"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("compatible ids: USB\\CLASS_03&SUBCLASS_00&PROT_00"), std::string::npos);
    EXPECT_NE(text.out.find("description: Quillon Q2 Mini\n"), std::string::npos);
    EXPECT_EQ(text.out.find("(duplicate"), std::string::npos);
}

// The kernel-streaming child takes the enumerator name of the device key's
// KsEnumeratorName, and nembraks still serves it; the stop step stops the
// child with its parent (children first), so neither shows "started" on a
// stopped device; a name too long for nembra leaves the default.
TEST(SimhostChildDevices, KsChildFollowsKsEnumeratorNameAndStopsWithItsParent) {
    struct Row {
        const char* name;
        const char* enumerator;  // of the child's ids
    } rows[] = {
        {"QUILLON_KS", "QUILLON_KS"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNO"},  // 41: fits
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOP", "NEMBRA_ENUM"},  // 42 and the terminator: too long
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string registry = dir.Write("ks.json", std::string(R"({"keys": [{"path": )") +
            R"("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_7A11&PID_0A12\\6&1A2B3C4D&0&1\\Device Parameters",)" +
            R"( "values": [{"name": "KsEnumeratorName", "type": "REG_SZ", "data": ")" + row.name + R"("}]}]})");
        RunResult r = RunSimhost({"--profile", kQ2, "--registry", registry, "--json"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Json::Value report = ParseJson(r.out);
        const std::string path = std::string(row.enumerator) + "\\VID_7A11&PID_0A12&KS\\6&1A2B3C4D&0&1";
        const Json::Value* child = FindMember(report["devices"], "instance_path", path);
        ASSERT_NE(child, nullptr) << r.out;
        EXPECT_EQ((*child)["driver"].asString(), "nembraks");
        // plug, settle, stop, unplug, unload
        EXPECT_EQ(Column((*child)["states"], "state"),
                  (std::vector<std::string>{"started", "started", "stopped", "removed", "removed"}));
        const Json::Value* parent =
            FindMember(report["devices"], "instance_path", "USB\\VID_7A11&PID_0A12\\6&1A2B3C4D&0&1");
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(Column((*parent)["states"], "state")[2], "stopped");
    }
}

// The framework demo still runs: the sample bus driver and its children.
TEST(SimhostDemo, SampleDriverOnTheTestBus) {
    RunResult r = RunSimhost({"--hwid", "SIMBUS\\FWSAMPLE", "--json"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Json::Value report = ParseJson(r.out);
    ASSERT_FALSE(report["devices"].empty());
    EXPECT_EQ(report["devices"][0]["driver"].asString(), "fwsample");
    EXPECT_EQ(report["devices"][0]["states"][0]["state"].asString(), "started");
    EXPECT_GT(report["devices"].size(), 1u);  // its children
    EXPECT_TRUE(report["usb_log"].empty());
    EXPECT_TRUE(report["pool_outstanding"].empty());
}

}  // namespace
