// simhost and the ASIO driver: the machine installs nembraasio as an
// installer does (its registration tool, elevated), the test ASIO host run
// with --run finds it under SOFTWARE\ASIO, creates it through COM and
// streams, and the report's asio section shows what the host saw.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "simhost_report.h"
#include "simhost_runner.h"

namespace {

using namespace simhosttest;

std::vector<std::string> HostRun(const std::string& registry, bool loopback, const char* seconds) {
    std::vector<std::string> args = {"--profile", kQ6, "--registry", registry, "--json"};
    if (loopback) args.push_back("--loopback");
    for (const char* a : {"--run", ASIO_HOST, "--size", "64", "--seconds", seconds}) args.push_back(a);
    return args;
}

// One simulated second at 64-sample buffers on the Q6: the driver was
// registered before the host ran, the host streamed without losing a
// buffer, and its recording is bit-exact exactly when the device loops its
// OUT stream back. The text report says so.
TEST(SimhostAsio, TheHostStreamsThroughTheInstalledDriver) {
    TempDir dir;
    const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(Shipped()[0].instancePath));
    struct Row {
        bool loopback;
        const char* seconds;
        std::uint64_t buffers;  // 750 a second at 48 kHz
    } rows[] = {{true, "1", 750}, {false, "0.2", 150}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.loopback ? "loopback" : "no loopback");
        RunResult r = RunSimhost(HostRun(registry, row.loopback, row.seconds));
        ASSERT_FALSE(r.timedOut);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Json::Value report = ParseJson(r.out);
        EXPECT_EQ(report["program"]["exit_code"].asUInt(), 0u) << r.err;
        const Json::Value& asio = report["asio"];
        ASSERT_TRUE(asio.isObject()) << r.out;
        const Json::Value& install = asio["installation"];
        EXPECT_EQ(install["output"].asString(), "DllRegisterServer 0x00000000") << install.toStyledString();
        EXPECT_EQ(install["exit_code"].asUInt(), 0u);
        EXPECT_TRUE(install["elevated"].asBool());
        EXPECT_EQ(asio["drivers"], ParseJson(R"(["Nembra ASIO"])"));
        EXPECT_EQ(asio["driver"]["create"].asString(), "0x00000000");
        EXPECT_TRUE(asio["driver"]["init"].asBool()) << asio.toStyledString();
        EXPECT_EQ(asio["driver"]["name"].asString(), "Nembra ASIO");
        EXPECT_EQ(asio["channels"]["inputs"].asInt(), 2);
        EXPECT_EQ(asio["channels"]["outputs"].asInt(), 2);
        EXPECT_GT(asio["latencies_with_buffers"]["output"].asInt(), 0);
        const Json::Value& stream = asio["stream"];
        EXPECT_EQ(stream["size"].asInt(), 64);
        EXPECT_EQ(stream["start"].asInt(), 0);
        // Give or take the start and the stop.
        EXPECT_GE(stream["buffers"].asUInt64(), row.buffers - 10) << stream.toStyledString();
        EXPECT_LE(stream["buffers"].asUInt64(), row.buffers + 2) << stream.toStyledString();
        EXPECT_EQ(stream["lost_buffers"].asUInt64(), 0u);
        EXPECT_EQ(stream["resets"].asUInt64(), 0u);
        const Json::Value& loop = asio["loopback"];
        EXPECT_EQ(loop["channels"].asUInt(), 2u);
        EXPECT_EQ(loop["bit_exact"].asBool(), row.loopback) << loop.toStyledString();
        if (!row.loopback) continue;
        EXPECT_EQ(loop["samples_differing"].asUInt64(), 0u);
        EXPECT_GT(loop["samples_compared"].asUInt64(), 2u * 40000u);

        const std::string text = sim::ReportText(report);
        for (const char* line :
             {"\nasio (the test ASIO host, a user program, through COM):\n",
              " C:\\nembraasio.dll (elevated): DllRegisterServer 0x00000000, exit code 0\n",
              "  drivers under SOFTWARE\\ASIO: Nembra ASIO\n", ", lost buffers 0, ",
              "  loopback recording bit-exact: 2 of 2 channels brought the pattern back, offset "}) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
    }
}

// A --run program is a user's program: it may not register the driver
// itself, and a program other than the test ASIO host gives no asio section.
TEST(SimhostAsio, RunProgramsAreNotElevated) {
    TempDir dir;
    const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(Shipped()[0].instancePath));
    RunResult r = RunSimhost({"--profile", kQ6, "--registry", registry, "--json", "--run", REGISTRATION_TOOL,
                              "C:\\nembraasio.dll"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    EXPECT_EQ(report["program"]["exit_code"].asUInt(), 5u) << r.err;
    EXPECT_NE(r.err.find("DllRegisterServer 0x80004005"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Access denied. Make sure you have Administrator privileges."), std::string::npos) << r.err;
    EXPECT_FALSE(report.isMember("asio"));
}

}  // namespace
