// `LoadConfig` in the machine's registry, read and cleared by a program.
// (The machine's headers and a program's do not mix: the file is written
// here byte by byte.)
#include "../../../platform/win32/probe_program_fixture.h"
#include "simregistry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The value's default entry holds the pending file's command-line text.
const std::u16string kKey = u"\\Registry\\User\\Current\\Software\\Vastel\\cfj4file\\LoadConfig";

class PendingConfigRegistry : public ProbeProgramFixture {
protected:
    PendingConfigRegistry() : ProbeProgramFixture(PENDING_CONFIG_PROBE, "pending_config") {}

    // The drive root is the test folder, so the probe's C:\cfg is folder_/cfg; the result is the
    // probe's one printed line.
    std::string Take() {
        sim::LaunchOptions options;
        options.driveRoot = folder_;
        const sim::ProcessResult r = Finish(Run({}, "take", options));
        EXPECT_EQ(r.exitCode, 0u);
        return Output("take");
    }
    void Store(const std::u16string& text) { simreg::SetValue(kKey, u"", simreg::Sz(text)); }
    std::optional<simreg::Value> Stored() { return simreg::GetValue(kKey, u""); }
    // A mixer configuration of `size` bytes at C:\cfg\<name>.
    void Place(const std::string& name, std::size_t size) {
        // mixer2 cell 0 = 42 at 1600; channel name 5 = "Synth" at 3432 + 500.
        std::vector<std::uint8_t> bytes(5432, 0);
        // A full configuration is 5432 bytes; the markers let the output show whether the block
        // and names were read.
        bytes[1600] = 42;
        const char synth[] = "Synth";
        // The name is UTF-16 little-endian: each ASCII character's byte sits at an even offset.
        for (int i = 0; i < 5; ++i) bytes[3432 + 500 + 2 * i] = static_cast<std::uint8_t>(synth[i]);
        // Resizing after the markers are set keeps them for 5431, which drops only the last byte.
        bytes.resize(size, 0);
        std::system(("mkdir -p " + folder_ + "/cfg").c_str());
        FILE* f = std::fopen((folder_ + "/cfg/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
};

TEST_F(PendingConfigRegistry, QuotedPathIsLoadedAndTheValueCleared) {
    Place("my set.cfj4", 5432);
    Store(u"\"C:\\cfg\\my set.cfj4\"");
    // Result 2 with cell 42 and "Synth" means loaded; the value is then emptied, not deleted.
    EXPECT_EQ(Take(), "result 2 reports 0 cell 42 name Synth\n");
    EXPECT_EQ(Stored(), simreg::Sz(u""));
}

TEST_F(PendingConfigRegistry, WrongSizeIsReportedAndTheValueCleared) {
    Place("short.cfj4", 5431);
    Store(u"\"C:\\cfg\\short.cfj4\"");
    // One byte short gives result 1, one report, and an untouched block and names.
    EXPECT_EQ(Take(), "result 1 reports 1 cell 0 name \n");
    EXPECT_EQ(Stored(), simreg::Sz(u""));
}

TEST_F(PendingConfigRegistry, ShortTextOrNoKeyLeavesEverything) {
    // Text too short to name a file gives result 0 and keeps the value as stored.
    Store(u"a.cf");
    EXPECT_EQ(Take(), "result 0 reports 0 cell 0 name \n");
    EXPECT_EQ(Stored(), simreg::Sz(u"a.cf"));
    simreg::DeleteKeyTree(u"\\Registry\\User\\Current\\Software\\Vastel");
    // With no key, the take finds nothing and does not create the key.
    EXPECT_EQ(Take(), "result 0 reports 0 cell 0 name \n");
    EXPECT_FALSE(simreg::KeyExists(kKey));
}

}  // namespace
