// simhost's trace section: the providers the machine's programs registered
// and, with --trace, the events they wrote; here from the API library (its
// provider, registered while it is loaded) and a program whose trace
// context writes two lines (trace_probe's "events").
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "simhost_runner.h"

namespace {

using namespace simhosttest;

constexpr char kApiProvider[] = "{E79A31DB-E20F-427C-BF54-CBDA29FBA27F}";
constexpr char kAsioProvider[] = "{0290EDF6-F2BE-4169-8E48-BD2DFD9ED6D9}";

TEST(SimhostTrace, ProvidersAlwaysAndTheEventsWithTrace) {
    const ShippedProfile& p = Shipped()[0];
    TempDir dir;
    const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(p.instancePath));
    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "--trace" : "no session");
        std::vector<std::string> args = {"--profile", p.file, "--registry", registry, "--json"};
        if (trace) args.push_back("--trace");
        for (const char* a : {"--run", TRACE_PROBE, "/tmp", "events"}) args.push_back(a);
        RunResult r = RunSimhost(args);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const Json::Value section = ParseJson(r.out)["trace"];
        EXPECT_EQ(section["session"].asString(), trace ? "every provider" : "off");
        // The api section's program and the probe each registered the API
        // library's provider, the ASIO driver's installation the driver's,
        // and each gave it back.
        std::vector<std::string> processes;
        for (const Json::Value& provider : section["providers"]) {
            const bool asio = provider["process"].asString() == "regsvr32";
            EXPECT_EQ(provider["provider"].asString(), asio ? kAsioProvider : kApiProvider);
            EXPECT_EQ(provider["state"].asString(), "unregistered");
            processes.push_back(provider["process"].asString());
        }
        EXPECT_EQ(processes, (std::vector<std::string>{"simhost_api", "regsvr32", "trace_probe"}));
        if (!trace) {
            EXPECT_TRUE(section["events"].empty());
            continue;
        }
        ASSERT_EQ(section["events"].size(), 2u);
        const char* texts[] = {"first line\n", "second"};
        for (Json::ArrayIndex i = 0; i < 2; ++i) {
            const Json::Value& e = section["events"][i];
            EXPECT_EQ(e["provider"].asString(), kApiProvider);
            EXPECT_EQ(e["process_id"].asUInt(), section["providers"][2]["process_id"].asUInt());
            EXPECT_EQ(e["id"].asUInt(), 1u);
            EXPECT_EQ(e["level"].asUInt(), 4u);
            ASSERT_EQ(e["data"].size(), 1u);
            EXPECT_EQ(e["data"][0]["text"].asString(), texts[i]);
        }
        RunResult text = RunSimhost({"--profile", p.file, "--registry", registry, "--trace", "--run", TRACE_PROBE,
                                     "/tmp", "events"});
        EXPECT_NE(text.out.find("trace (session: every provider):"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("id 1 v1 level 4 opcode 0 task 0 keyword 0: \"second\""), std::string::npos)
            << text.out;
    }
}

}  // namespace
