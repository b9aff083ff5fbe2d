// The registry's JSON file form: a save and load keeps every byte of every
// value, odd ones included (they are the wrong-type fixtures of the driver
// tests), and malformed files are refused without changing the store.

#include "machine.h"
#include "registry_file.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Every test writes under this key and saves only this subtree.
const std::u16string kRoot = u"\\Registry\\Machine\\Software\\FileTest";

TEST(RegistryFile, SaveAndLoadRoundTripEveryByte) {
    sim::Machine machine;
    // The list order is the order the values are set, and the loaded values are expected back in
    // that same order.
    const std::vector<std::pair<std::u16string, simreg::Value>> values = {
        {u"Sz", simreg::Sz(u"caf\u00e9 \u20ac \U0001F600")},
        {u"EmptySz", simreg::Sz(u"")},
        {u"OddSz", simreg::Raw(REG_SZ, {'a', 0, 'b'})},                 // odd length
        {u"UnterminatedSz", simreg::Raw(REG_SZ, {'a', 0, 'b', 0})},     // no terminator
        {u"TwoNulSz", simreg::Raw(REG_SZ, {'a', 0, 0, 0, 0, 0})},       // extra terminator
        {u"Expand", simreg::ExpandSz(u"%SystemRoot%\\x")},
        {u"Dword", simreg::Dword(0xFFFFFFFF)},
        {u"ShortDword", simreg::Raw(REG_DWORD, {1, 2})},
        {u"Qword", simreg::Qword(0x0123456789ABCDEFull)},
        {u"Multi", simreg::MultiSz({u"one", u"two"})},
        {u"EmptyMulti", simreg::MultiSz({})},
        {u"UnterminatedMulti", simreg::Raw(REG_MULTI_SZ, {'x', 0, 'y', 0})},
        {u"Binary", simreg::Binary({0, 1, 0xFE, 0xFF})},
        {u"EmptyBinary", simreg::Binary({})},
        {u"OddType", simreg::Raw(0x1234, {7})},
        {u"", simreg::Sz(u"default value")},
    };
    // The entry with an empty name is the key's default value and is stored like any other.
    for (const auto& [n, v] : values) simreg::SetValue(kRoot, n, v);
    // An empty key holding an empty child checks that keys without values survive the round trip.
    simreg::CreateKey(kRoot + u"\\Empty\\Nested");
    // Zed is created before Alpha, and SubkeyNames below expects that creation order rather than
    // sorted order.
    simreg::SetValue(kRoot + u"\\Zed", u"V", simreg::Dword(1));
    simreg::SetValue(kRoot + u"\\Alpha", u"V", simreg::Dword(2));

    const std::string saved = sim::SaveRegistryJson(kRoot);
    // The tree is deleted before loading, so every check afterward reads what came from the JSON.
    simreg::DeleteKeyTree(kRoot);
    ASSERT_FALSE(simreg::KeyExists(kRoot));
    std::string error;
    ASSERT_TRUE(sim::LoadRegistryJson(saved, &error)) << error;

    auto loaded = simreg::Values(kRoot);
    // Equal counts show no value was dropped or added, including the default value.
    ASSERT_EQ(values.size(), loaded.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(simreg::ToUtf8(values[i].first));
        EXPECT_EQ(values[i].first, loaded[i].first) << "same order";
        // The odd lengths, the missing or extra terminators and type 0x1234 must all come back
        // equal.
        EXPECT_EQ(values[i].second, loaded[i].second);
    }
    EXPECT_TRUE(simreg::KeyExists(kRoot + u"\\Empty\\Nested"));
    EXPECT_EQ((std::vector<std::u16string>{u"Empty", u"Zed", u"Alpha"}), simreg::SubkeyNames(kRoot));
    // Saving again after a load gives identical text, so saving is deterministic.
    EXPECT_EQ(saved, sim::SaveRegistryJson(kRoot)) << "a second save is identical";
}

TEST(RegistryFile, MachineBootsFromAFile) {
    // ::testing::TempDir returns a path ending in a separator, so the file name is appended
    // directly.
    const std::string path = ::testing::TempDir() + "registry_boot_test.json";
    {
        // The first machine is scoped so it is destroyed before the second boots; the value can
        // only come from the file.
        sim::Machine machine;
        simreg::SetValue(kRoot, u"Tag", simreg::Sz(u"v2"));
        std::string error;
        ASSERT_TRUE(sim::SaveRegistryFile(path, &error, kRoot)) << error;
    }
    sim::MachineOptions options;
    options.registryFile = path;
    // Setting registryFile in the options is what makes this machine load the saved file.
    sim::Machine machine(options);
    EXPECT_EQ(simreg::Sz(u"v2"), simreg::GetValue(kRoot, u"Tag"));
    EXPECT_TRUE(simreg::KeyExists(simreg::kServices)) << "the standard keys are there too";
    std::remove(path.c_str());
}

TEST(RegistryFile, MalformedFilesChangeNothing) {
    sim::Machine machine;
    simreg::SetValue(kRoot, u"Keep", simreg::Dword(1));
    // The snapshot is compared after each bad load to show kRoot did not change.
    const std::string before = sim::SaveRegistryJson(kRoot);
    const char* bad[] = {
        "not json",
        "[]",                                                        // no "keys"
        R"({"keys": {}})",                                           // keys must be a list
        R"({"keys": [{"values": []}]})",                             // no path
        R"({"keys": [{"path": "\\Machine\\X"}]})",                   // not below \Registry
        R"({"keys": [{"path": "\\Registry\\A\\\\B"}]})",             // empty component
        R"({"keys": [{"path": "\\Registry\\A", "values": [{"name": "v", "type": "REG_FOO", "data": 1}]}]})",
        R"({"keys": [{"path": "\\Registry\\A", "values": [{"name": "v", "type": "REG_DWORD", "data": "x"}]}]})",
        R"({"keys": [{"path": "\\Registry\\A", "values": [{"name": "v", "type": "REG_DWORD", "data": 4294967296}]}]})",
        R"({"keys": [{"path": "\\Registry\\A", "values": [{"name": "v", "type": "REG_BINARY", "data": "abc"}]}]})",
        R"({"keys": [{"path": "\\Registry\\A", "values": [{"name": "v", "type": 3, "hex": "zz"}]}]})",
        R"({"keys": [{"path": "\\Registry\\A", "values": [{"name": "v", "type": "REG_MULTI_SZ", "data": [1]}]}]})",
        // A good key before a bad one is not applied either.
        R"({"keys": [{"path": "\\Registry\\Machine\\Software\\FileTest", "values": [{"name": "Keep", "type": "REG_DWORD", "data": 9}]},
                     {"path": "\\Registry\\A", "values": [{"name": "v"}]}]})",
    };
    // For each input the load must fail with a non-empty error, create no \Registry\A and leave
    // kRoot as it was.
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(sim::LoadRegistryJson(text, &error));
        EXPECT_FALSE(error.empty());
        // Most bad inputs name \Registry\A, so its absence shows that no part of a refused file
        // was applied.
        EXPECT_FALSE(simreg::KeyExists(u"\\Registry\\A"));
        // The last input would change Keep to 9 if its first key were applied before the second
        // was refused.
        EXPECT_EQ(before, sim::SaveRegistryJson(kRoot));
    }
}

}  // namespace
