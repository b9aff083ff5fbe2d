// simhost's audio section: the audio engine client writes a tone, plays it
// through the package and records it back into the folder --audio names.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "simhost_runner.h"

namespace {

using namespace simhosttest;

bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 44;
}

// On the Q6 with its installation's settings, looping OUT back to IN: both
// sound files are where the section says, the tone is played through the
// first render endpoint with every state step succeeding and the position
// counting the bytes, the recording holds it bit for bit, and the text
// report names the files and says so.
TEST(SimhostAudio, PlaysAToneAndRecordsItIntoTheFolder) {
    TempDir dir;
    const std::string folder = dir.Write("placeholder", "") + ".audio";
    const std::string registry = dir.Write("registry.json", RegistryWithInterfaceGuid(Shipped()[0].instancePath));
    RunResult r = RunSimhost({"--profile", kQ6, "--registry", registry, "--loopback", "--audio", folder, "--json"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json::Value report = ParseJson(r.out);
    const Json::Value& audio = report["audio"];
    ASSERT_TRUE(audio.isObject()) << r.out;
    EXPECT_EQ(audio["tone"]["exit_code"].asUInt(), 0u) << audio.toStyledString();
    EXPECT_TRUE(IsFile(audio["tone_file"].asString())) << audio["tone_file"].asString();
    EXPECT_TRUE(IsFile(audio["recorded_file"].asString())) << audio["recorded_file"].asString();
    EXPECT_EQ(audio["tone_file"].asString(), folder + "/tone.wav");

    const Json::Value& loop = audio["loop"]["result"];
    ASSERT_TRUE(loop.isObject()) << audio.toStyledString();
    EXPECT_FALSE(loop["endpoints"].empty());
    const Json::Value& render = loop["render"];
    EXPECT_EQ(render["frames_failed"].asUInt(), 0u);
    EXPECT_EQ(render["states"].size(), 6u);
    for (const Json::Value& step : render["states"]) EXPECT_EQ(step["status"].asString(), "0x00000000");
    EXPECT_TRUE(render["position"]["monotonic"].asBool());
    EXPECT_EQ(render["position"]["last_play_offset"].asUInt64(), render["position"]["bytes_played"].asUInt64());
    EXPECT_EQ(loop["played"]["frames"].asUInt64(), 48000u);
    EXPECT_GE(loop["recorded"]["frames"].asUInt64(), 48000u);
    EXPECT_EQ(audio["loop"]["exit_code"].asUInt(), 0u);
    EXPECT_TRUE(loop["comparison"]["bit_exact"].asBool()) << loop["comparison"].toStyledString();

    RunResult text = RunSimhost({"--profile", kQ6, "--registry", registry, "--loopback", "--audio", folder});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("    recording bit-exact: offset "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  tone file:     " + folder + "/tone.wav\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  recorded file: " + folder + "/recorded.wav\n"), std::string::npos) << text.out;
}

TEST(SimhostAudio, NeedsADeviceProfile) {
    RunResult r = RunSimhost({"--hwid", "SIMBUS\\X", "--audio", "/tmp"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--audio needs a device profile"), std::string::npos) << r.err;
}

}  // namespace
