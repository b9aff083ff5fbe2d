// "custom.ini": encoding, the values and their rules, the ASIO sections,
// and the file next to the library that reads it.
#include "custom_ini.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The same GUID twice, as text for the ini files and as a struct, so a parsed InterfaceGuid() can
// be compared with IsEqualGUID rather than by its spelling.
const char kGuidText[] = "{6A8A01C2-7038-4687-91DA-FD5C6E35312C}";
const GUID kGuid = {0x6A8A01C2, 0x7038, 0x4687, {0x91, 0xDA, 0xFD, 0x5C, 0x6E, 0x35, 0x31, 0x2C}};
// The main CLSIDs of the instances differ only in their last digit, and kFloatGuid serves as the
// float CLSID; kAsioGuid is reused by later sections where only the section count matters.
const char kAsioGuid[] = "{11111111-2222-3333-4444-555555555555}";
const char kAsioGuid1[] = "{11111111-2222-3333-4444-555555555556}";
const char kFloatGuid[] = "{11111111-2222-3333-4444-5555555555FF}";

// Parses bytes held in memory, so no file or library is needed; the returned status is 0 on
// success and a kXstatus code otherwise.
std::uint32_t Load(CustomIniConfig& config, const std::string& text) {
    return config.LoadFromBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The [DriverInterface] section that a load needs to succeed; the ASIO tests prepend it so that
// their status is 0 and only the instances differ.
std::string Interface() { return std::string("[DriverInterface]\nInterfaceGUID=") + kGuidText + "\n"; }

// One ASIO section with its GUID and display name; any text in `more` is appended unchanged and
// must end its own lines.
std::string Asio(const std::string& section, const char* guid, const std::string& name, const std::string& more = "") {
    return "[" + section + "]\nAsioDriverGUID=" + guid + "\nAsioDisplayName=" + name + "\n" + more;
}

// Each row gives the status Load must return and whether IsLoaded() follows; the GUID is checked
// only on rows that load.
TEST(CustomIni, InterfaceGuidRules) {
    struct Row {
        const char* name;
        std::string text;
        std::uint32_t status;
        bool loaded;
    } rows[] = {
        {"only the interface", Interface(), 0, true},
        {"quoted", std::string("[DriverInterface]\nInterfaceGUID = \"") + kGuidText + "\"\n", 0, true},
        {"lower-case hex and names", "[driverinterface]\ninterfaceguid={6a8a01c2-7038-4687-91da-fd5c6e35312c}\n", 0, true},
        {"CRLF", std::string("[DriverInterface]\r\nInterfaceGUID=") + kGuidText + "\r\n", 0, true},
        {"CR only", std::string("[DriverInterface]\rInterfaceGUID=") + kGuidText + "\r", 0, true},
        {"no braces", "[DriverInterface]\nInterfaceGUID=6A8A01C2-7038-4687-91DA-FD5C6E35312C\n", kXstatusInvalidFormat, false},
        {"empty value", "[DriverInterface]\nInterfaceGUID=\n", kXstatusInvalidFormat, false},
        {"missing key", "[DriverInterface]\nOther=1\n", kXstatusObjectNotFound, false},
        {"missing section", std::string("[Driver]\nInterfaceGUID=") + kGuidText + "\n", kXstatusObjectNotFound, false},
        {"empty file", "", kXstatusObjectNotFound, false},
        {"comment line", std::string("[DriverInterface]\n;InterfaceGUID=") + kGuidText + "\n", kXstatusObjectNotFound, false},
        {"hash comment", std::string("[DriverInterface]\n#InterfaceGUID=") + kGuidText + "\n", kXstatusObjectNotFound, false},
        {"text after ]", std::string("[DriverInterface] trailing\nInterfaceGUID=") + kGuidText + "\n", 0, true},
        {"NUL ends the data", std::string("[DriverInterface]\n") + std::string(1, '\0') + "InterfaceGUID=" + kGuidText,
         kXstatusObjectNotFound, false},
    };
    // A fresh config per row, so no state carries over between rows; none of these texts has an
    // ASIO section, so Instances() stays empty even on success.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CustomIniConfig config;
        EXPECT_EQ(Load(config, row.text), row.status);
        EXPECT_EQ(config.IsLoaded(), row.loaded);
        if (row.loaded) {
            EXPECT_TRUE(IsEqualGUID(config.InterfaceGuid(), kGuid));
        }
        EXPECT_TRUE(config.Instances().empty());
    }
}

// A UTF-8 mark selects UTF-8; without it bytes are read as code page 1252, where 0x80 becomes
// U+20AC, 0x9F becomes U+0178 and 0x81, which has no 1252 character, keeps its value as U+0081.
TEST(CustomIni, EncodingByteOrderMarkElseCodePage1252) {
    CustomIniConfig bom;
    // The first line after the mark is the section, not lost to the mark.
    ASSERT_EQ(Load(bom, "\xEF\xBB\xBF" + Interface() + Asio("ASIO", kAsioGuid, "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5")), 0u);
    ASSERT_EQ(bom.Instances().size(), 1u);
    EXPECT_EQ(std::u16string(bom.Instances()[0].displayName), u"Caf\u00E9 \u20AC \U0001F3B5");

    CustomIniConfig ansi;
    ASSERT_EQ(Load(ansi, Interface() + Asio("ASIO", kAsioGuid, "Caf\xE9 \x80 \x81\x9F")), 0u);
    ASSERT_EQ(ansi.Instances().size(), 1u);
    EXPECT_EQ(std::u16string(ansi.Instances()[0].displayName), u"Caf\u00E9 \u20AC \u0081\u0178");

    // Broken UTF-8 after the mark becomes U+FFFD and the file still loads.
    CustomIniConfig broken;
    // The lead byte cut short before "(" yields one U+FFFD, and the three-byte surrogate form
    // yields one U+FFFD per byte, three in all, as the expected text shows.
    ASSERT_EQ(Load(broken, "\xEF\xBB\xBF" + Interface() + Asio("ASIO", kAsioGuid, "a\xC3(b\xED\xA0\x80z")), 0u);
    ASSERT_EQ(broken.Instances().size(), 1u);
    EXPECT_EQ(std::u16string(broken.Instances()[0].displayName), u"a\uFFFD(b\uFFFD\uFFFD\uFFFDz");
}

// Sections are read as ASIO, ASIO1, ASIO2 and so on; the first missing number or invalid section
// ends the list, keeping those before it. With ASIO, ASIO1 and ASIO3, ASIO2 is missing, so the
// count is 2; an empty name in ASIO leaves 0.
TEST(CustomIni, AsioSectionsEndAtTheFirstGapOrInvalidSection) {
    struct Row {
        const char* name;
        std::string sections;
        std::size_t count;
    } rows[] = {
        {"ASIO ASIO1 ASIO3", Asio("ASIO", kAsioGuid, "A") + Asio("ASIO1", kAsioGuid1, "B") + Asio("ASIO3", kAsioGuid, "C"), 2},
        {"empty name in ASIO", Asio("ASIO", kAsioGuid, "") + Asio("ASIO1", kAsioGuid1, "B"), 0},
        {"quoted empty name in ASIO1", Asio("ASIO", kAsioGuid, "A") + Asio("ASIO1", kAsioGuid1, "\"\"") + Asio("ASIO2", kAsioGuid, "C"), 1},
        {"bad GUID in ASIO1", Asio("ASIO", kAsioGuid, "A") + Asio("ASIO1", "{bad}", "B"), 1},
        {"names without case", Asio("asio", kAsioGuid, "A") + Asio("Asio1", kAsioGuid1, "B"), 2},
        {"no ASIO but ASIO1", Asio("ASIO1", kAsioGuid1, "B"), 0},
        {"sections merge", "[ASIO]\nAsioDriverGUID=" + std::string(kAsioGuid) + "\n[Other]\nx=1\n[ASIO]\nAsioDisplayName=M\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CustomIniConfig config;
        ASSERT_EQ(Load(config, Interface() + row.sections), 0u);
        ASSERT_EQ(config.Instances().size(), row.count);
        // instanceNumber is the position in the list, which matches the section's suffix because
        // reading stops at the first gap.
        for (std::size_t i = 0; i < row.count; ++i) EXPECT_EQ(config.Instances()[i].instanceNumber, i);
    }
}

// Spaces around "=" are trimmed, quotes around a value are removed, ";" inside a value is kept as
// text, and a key given twice keeps its last value.
TEST(CustomIni, ValueRules) {
    std::string name150(150, 'n');
    std::string quoted120 = "\"" + std::string(120, 'q') + "\"";
    CustomIniConfig config;
    ASSERT_EQ(Load(config, Interface() +
                               Asio("ASIO", kAsioGuid, name150,
                                    "AsioControlPanel = \"C:\\Panel\\panel.exe\"\n"
                                    "AsioControlPanelArgs = -x ; not a comment\n"
                                    "AsioHide = on\n"
                                    "AsioDriverGUIDFloat = " + std::string(kFloatGuid) + "\n"
                                    "AsioDisplayNameFloat = Float\n"
                                    "AsioDisplayNameFloat = Float Last\n") +
                               Asio("ASIO1", kAsioGuid1, quoted120, "AsioDriverGUIDFloat = " + std::string(kFloatGuid) + "\n")),
              0u);
    ASSERT_EQ(config.Instances().size(), 2u);
    const AsioInstanceConfig& a = config.Instances()[0];
    // The 150-letter name is cut to 99 UTF-16 units, the size of the display-name field.
    EXPECT_EQ(std::u16string(a.displayName), std::u16string(99, u'n'));
    EXPECT_EQ(std::u16string(a.controlPanel), u"C:\\Panel\\panel.exe");
    EXPECT_EQ(std::u16string(a.controlPanelArgs), u"-x ; not a comment");
    EXPECT_TRUE(a.hide);
    EXPECT_EQ(std::u16string(a.floatDisplayName), u"Float Last");  // the last of a duplicate key wins
    EXPECT_TRUE(a.HasFloatIdentity());
    const AsioInstanceConfig& b = config.Instances()[1];
    // Cut to 99 first, then unquoted: the closing quote went with the cut.
    EXPECT_EQ(std::u16string(b.displayName), u"\"" + std::u16string(98, u'q'));
    EXPECT_FALSE(b.hide);
    EXPECT_FALSE(b.HasFloatIdentity());  // a float CLSID without a name is no identity

    // isFloat starts true so that the lookup of a main CLSID must clear it, not just leave it
    // alone.
    bool isFloat = true;
    GUID clsid;
    ASSERT_EQ(CLSIDFromString(u"{11111111-2222-3333-4444-555555555556}", &clsid), S_OK);
    EXPECT_EQ(config.FindByClsid(clsid, &isFloat), &b);
    EXPECT_FALSE(isFloat);
    // Lower-case "ff" finds the float CLSID written as "FF" in the file, because the lookup
    // compares GUID values, not text.
    ASSERT_EQ(CLSIDFromString(u"{11111111-2222-3333-4444-5555555555ff}", &clsid), S_OK);
    EXPECT_EQ(config.FindByClsid(clsid, &isFloat), &a);
    EXPECT_TRUE(isFloat);
    // A CLSID that belongs to no instance, main or float, yields nullptr.
    ASSERT_EQ(CLSIDFromString(u"{00000000-2222-3333-4444-5555555555ff}", &clsid), S_OK);
    EXPECT_EQ(config.FindByClsid(clsid, &isFloat), nullptr);
}

// Only the listed words count as true, without regard to case; a quoted "true", an unknown word or
// an empty value gives false.
TEST(CustomIni, BooleansFollowSimpleIni) {
    struct Row {
        const char* value;
        bool hide;
    } rows[] = {{"on", true},   {"ON", true},   {"true", true},  {"T", true},    {"yes", true}, {"Y", true},
                {"1", true},    {"off", false}, {"no", false},   {"0", false},   {"false", false},
                {"\"true\"", false}, {"maybe", false}, {"", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        CustomIniConfig config;
        ASSERT_EQ(Load(config, Interface() + Asio("ASIO", kAsioGuid, "A", std::string("AsioHide=") + row.value + "\n")), 0u);
        ASSERT_EQ(config.Instances().size(), 1u);
        EXPECT_EQ(config.Instances()[0].hide, row.hide);
    }
}

// The display name holds 99 UTF-16 units; U+1F3B5 takes two of them.
TEST(CustomIni, SurrogatePairIsNotCutInTwo) {
    // 98 letters leave one unit free, too little for the two-unit character, so it is dropped
    // whole; with 97 letters it fills units 98 and 99 exactly and the "y" that would be the 100th
    // is cut.
    const struct {
        const char* what;
        std::size_t letters;   // "x" before the character
        const char* after;     // text after it
        const char16_t* kept;  // what is left of the character and the text after it
    } rows[] = {
        {"the pair would need units 99 and 100", 98, "", u""},
        {"the cut falls right after the pair", 97, "y", u"\U0001F3B5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string name(row.letters, 'x');
        name.append("\xF0\x9F\x8E\xB5").append(row.after);
        std::u16string expected(row.letters, u'x');
        expected.append(row.kept);
        CustomIniConfig config;
        // The UTF-8 mark is needed so the four bytes are read as one character and not as four
        // code page 1252 characters.
        ASSERT_EQ(Load(config, "\xEF\xBB\xBF" + Interface() + Asio("ASIO", kAsioGuid, name)), 0u);
        ASSERT_EQ(config.Instances().size(), 1u);
        EXPECT_EQ(std::u16string(config.Instances()[0].displayName), expected);
    }
}

// The module is a symlink in a fresh temporary folder, so the ini file written there is the only
// one next to it.
TEST(CustomIni, FileNextToTheLibrary) {
    char pattern[] = "/tmp/custom_ini_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string module = folder + "/reader.so";
    ASSERT_EQ(symlink(CUSTOM_INI_TEST_MODULE, module.c_str()), 0);
    std::u16string windowsPath = u"Z:";
    // The loader gets the module's host path as a Windows path: "Z:" in front and each "/" turned
    // into "\".
    for (char c : module) windowsPath.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    HMODULE h = LoadLibraryW(windowsPath.c_str());
    ASSERT_NE(h, nullptr);

    CustomIniConfig config;
    // Load(h) looks for the ini file in the folder of the library h; with no file it fails with
    // kXstatusCannotOpenIniFile and leaves the config unloaded.
    EXPECT_EQ(config.Load(h), kXstatusCannotOpenIniFile);  // no file yet
    EXPECT_FALSE(config.IsLoaded());
    // Windows finds "Custom.INI" for "custom.ini".
    std::FILE* f = std::fopen((folder + "/Custom.INI").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string text = Interface() + Asio("ASIO", kAsioGuid, "From file");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // A second Load on the same object succeeds once the file exists, so a failed load does not
    // block a later one.
    EXPECT_EQ(config.Load(h), 0u);
    EXPECT_TRUE(config.IsLoaded());
    ASSERT_EQ(config.Instances().size(), 1u);
    EXPECT_EQ(std::u16string(config.Instances()[0].displayName), u"From file");
    // The name stays in lower case whatever case the file has on disk.
    EXPECT_EQ(std::u16string(CustomIniConfig::GetFileName()), u"custom.ini");

    // The library is freed before the folder that holds its symlink is deleted.
    FreeLibrary(h);
    std::system(("rm -rf " + folder).c_str());
}

}  // namespace
