// Profile files: the shipped profiles load, hex strings parse as dumps are
// written, descriptor bytes are taken as a device sends them, and every file
// that cannot be read is refused with an error that names the key at fault
// instead of a crash or a half-filled profile.
#include <gtest/gtest.h>

#include "simdevices/profile.h"

namespace simdev {
namespace {

// The configuration block's wTotalLength 0x12 matches its 18 bytes: a 9-byte configuration header
// and one interface descriptor with no endpoints. Edit rewrites substrings of this text, so every
// `from` a test passes must appear in it verbatim, spacing included.
const char* kMinimal = R"({
  "speed": "full",
  "device": "12 01 10 01 00 00 00 40 11 7A 01 00 00 01 01 02 00 01",
  "configurations": ["09 02 12 00 01 01 00 80 32 09 04 00 00 00 FF 00 00 00"],
  "languages": [1033],
  "strings": {"1": "Maker", "2": "Thing"}
})";

// Each row pairs an input with its expected bytes; an empty optional means ParseHex must refuse
// the text rather than return a partial result.
TEST(ParseHexTest, AcceptsTheWaysDumpsAreWritten) {
    struct Row {
        const char* text;
        std::optional<Bytes> expected;
    } rows[] = {
        {"12 01 00 02", Bytes{0x12, 0x01, 0x00, 0x02}},
        {"12010002", Bytes{0x12, 0x01, 0x00, 0x02}},
        {"0x12,0x01, 0xAb", Bytes{0x12, 0x01, 0xAB}},
        {"12:01-ff", Bytes{0x12, 0x01, 0xFF}},
        {"", Bytes{}},
        {"1 2", std::nullopt},   // a byte split by a separator
        {"123", std::nullopt},   // odd number of digits
        {"12 zz", std::nullopt}, // not hex
    };
    // SCOPED_TRACE puts the input text into any failure, so a broken row shows which dump form it
    // was.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ParseHex(r.text), r.expected);
    }
}

TEST(ProfileTest, MinimalProfileParses) {
    ProfileResult r = ParseProfile(kMinimal);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.profile->speed, usbsim::Speed::Full);
    EXPECT_EQ(r.profile->device.size(), 18u);
    ASSERT_EQ(r.profile->configurations.size(), 1u);
    EXPECT_EQ(r.profile->configurations[0].size(), 18u);
    // JSON numbers are decimal, so the 1033 in kMinimal has to come back as 0x0409.
    EXPECT_EQ(r.profile->languages, std::vector<std::uint16_t>{0x0409});
    // String keys are JSON text ("2") but are looked up by numeric index, and the values are
    // stored as UTF-16.
    EXPECT_EQ(r.profile->strings.at(2), u"Thing");
    // kMinimal is a full-speed profile and gives no "qualifier" key, so the optional stays empty.
    EXPECT_FALSE(r.profile->qualifier.has_value());
    // Defaults derived when the behaviour says nothing.
    EXPECT_EQ(r.profile->ClockRates(9), (std::vector<std::uint32_t>{44100, 48000, 88200, 96000, 176400, 192000}));
    // The default volume range tops out at 0 and has a negative minimum, so feature unit 2 can
    // only attenuate.
    EXPECT_EQ(r.profile->VolumeRange(2).maximum, 0);
    EXPECT_LT(r.profile->VolumeRange(2).minimum, 0);
}

// The loop checks only that each shipped file loads and has strings; the high-speed file's own
// behaviour values are checked after it.
TEST(ProfileTest, ShippedProfilesLoad) {
    for (const char* file : {"quillon_q6_uac2_hs.json", "quillon_q2_uac1_fs.json"}) {
        SCOPED_TRACE(file);
        ProfileResult r = LoadProfileFile(ProfileDirectory() + "/" + file);
        ASSERT_TRUE(r) << r.error;
        EXPECT_FALSE(r.profile->strings.empty());
    }
    // The file is loaded a second time because the loop's result goes out of scope at the end of
    // each pass.
    ProfileResult hs = LoadProfileFile(ProfileDirectory() + "/quillon_q6_uac2_hs.json");
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs.profile->speed, usbsim::Speed::High);
    ASSERT_TRUE(hs.profile->behaviour.restart.has_value());
    EXPECT_EQ(hs.profile->behaviour.restart->bRequest, 0x10);
    // Clock 0x11 has rates set in the file, so it returns those two instead of the six-rate
    // default seen in MinimalProfileParses.
    EXPECT_EQ(hs.profile->ClockRates(0x11), (std::vector<std::uint32_t>{44100, 48000}));
    EXPECT_EQ(hs.profile->VolumeRange(5).maximum, 3072);
}

// The error message must include the path so that the file that failed to load can be found.
TEST(ProfileTest, MissingFileNamesThePath) {
    ProfileResult r = LoadProfileFile("/nonexistent/profile.json");
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("/nonexistent/profile.json"), std::string::npos);
}

// Replaces `from` in the minimal profile with `to`.
std::string Edit(const std::string& from, const std::string& to) {
    // Only the first match is replaced. If `from` is missing, the EXPECT fails and the unchanged
    // profile is returned.
    std::string s = kMinimal;
    std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // The guard is needed because std::string::replace throws std::out_of_range when it is given
    // npos as the position.
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Each row gives the bad text and a substring its error must contain, so the test matches the key
// path ("strings.0", "behaviour.restart.bRequest") without depending on the full wording.
TEST(ProfileTest, MalformedInputIsRefusedWithTheKeyAtFault) {
    struct Row {
        std::string text;
        const char* error;  // text the message contains
    } rows[] = {
        {"{ not json", "not valid JSON"},
        {"[1, 2]", "expected a JSON object"},
        // Duplicate keys would silently pick one.
        {Edit("\"speed\": \"full\",", "\"speed\": \"full\", \"speed\": \"high\","), "not valid JSON"},
        {Edit("\"speed\": \"full\",", "\"speed\": \"full\", \"sped\": 1,"), "unknown key \"sped\""},
        {Edit("\"speed\": \"full\",", ""), "missing key \"speed\""},
        {Edit("\"full\"", "\"low\""), "speed: \"low\""},
        {Edit("\"full\"", "2"), "speed: expected"},
        {Edit("12 01 10 01", "12 01 10 0"), "device: not a whole number"},
        {Edit("\"configurations\": [", "\"configurations\": [1, "), "configurations[0]: expected a hex string"},
        {Edit("[1033]", "[65536]"), "languages[0]: 65536 is out of range"},
        {Edit("[1033]", "[\"english\"]"), "languages[0]: not a number"},
        {Edit("\"1\": \"Maker\"", "\"0\": \"Maker\""), "strings.0: index 0"},
        {Edit("\"1\": \"Maker\"", "\"256\": \"Maker\""), "strings.256: 256 is out of range"},
        {Edit("\"1\": \"Maker\"", "\"1\": 5"), "strings.1: expected text"},
        {Edit("\"languages\"", "\"qualifier\": 10, \"languages\""), "qualifier: expected a hex string"},
        {Edit("\"languages\"", "\"behaviour\": [], \"languages\""), "behaviour: expected an object"},
        {Edit("\"languages\"", "\"behaviour\": {\"feedbackFormat\": \"8.24\"}, \"languages\""),
         "behaviour.feedbackFormat"},
        {Edit("\"languages\"", "\"behaviour\": {\"clockPpm\": \"5\"}, \"languages\""),
         "behaviour.clockPpm: expected a number"},
        {Edit("\"languages\"", "\"behaviour\": {\"sampleRate\": 0}, \"languages\""), "behaviour.sampleRate"},
        {Edit("\"languages\"", "\"behaviour\": {\"startupEmptyMs\": 2.5}, \"languages\""),
         "behaviour.startupEmptyMs: expected a whole number"},
        {Edit("\"languages\"", "\"behaviour\": {\"startupEmptyMs\": -2}, \"languages\""),
         "behaviour.startupEmptyMs: out of range"},
        {Edit("\"languages\"", "\"behaviour\": {\"feedbackVariant\": \"wrong\"}, \"languages\""),
         "behaviour.feedbackVariant: expected"},
        // loopback is a switch, not a number
        {Edit("\"languages\"", "\"behaviour\": {\"loopback\": 1}, \"languages\""),
         "behaviour.loopback: expected true or false"},
        // a lag longer than the device keeps
        {Edit("\"languages\"", "\"behaviour\": {\"loopbackLatencyFrames\": 65537}, \"languages\""),
         "behaviour.loopbackLatencyFrames: 65537 is out of range"},
        {Edit("\"languages\"", "\"behaviour\": {\"restart\": {\"bRequest\": 300}}, \"languages\""),
         "behaviour.restart.bRequest: 300 is out of range"},
        {Edit("\"languages\"", "\"behaviour\": {\"clockSources\": {\"x\": {\"rates\": [1]}}}, \"languages\""),
         "behaviour.clockSources.x: not a number"},
        {Edit("\"languages\"", "\"behaviour\": {\"clockSources\": {\"16\": {\"rate\": [1]}}}, \"languages\""),
         "behaviour.clockSources.16: expected an object with \"rates\" or \"ranges\""},
        {Edit("\"languages\"", "\"behaviour\": {\"clockSources\": {\"16\": {\"ranges\": [[8000, 96000]]}}}, \"languages\""),
         "behaviour.clockSources.16.ranges[0]: expected [minimum, maximum, resolution]"},
        {Edit("\"languages\"", "\"behaviour\": {\"clockSources\": {\"16\": {\"ranges\": [[96000, 8000, 1]]}}}, \"languages\""),
         "behaviour.clockSources.16.ranges[0]: minimum above maximum"},
        {Edit("\"languages\"", "\"behaviour\": {\"featureUnits\": {\"2\": {\"volume\": [0, -5, 1]}}}, \"languages\""),
         "behaviour.featureUnits.2.volume: minimum above maximum"},
        {Edit("\"languages\"",
              "\"behaviour\": {\"rawDescriptors\": [{\"type\": 3, \"index\": 0, \"bytes\": \"0\"}]}, \"languages\""),
         "behaviour.rawDescriptors[0].bytes"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        ProfileResult result = ParseProfile(r.text);
        // Both checks are needed: a refused parse must convert to false and must also carry no
        // profile at all, not a half-filled one.
        EXPECT_FALSE(result);
        EXPECT_FALSE(result.profile.has_value());
        EXPECT_NE(result.error.find(r.error), std::string::npos) << "error was: " << result.error;
    }
}

// A device can send any descriptor bytes; the profile keeps them as they are
// and leaves judging them to the driver.
TEST(ProfileTest, DescriptorBytesAreTakenAsTheDeviceSendsThem) {
    // bytesKey chooses which stored byte field the row compares; every row must parse
    // successfully, however odd its bytes.
    struct Row {
        const char* why;
        std::string text;
        const char* bytesKey;  // "device", "configurations[0]" or "qualifier"
        Bytes expected;
    } rows[] = {
        {"a device descriptor of 8 bytes",
         Edit("12 01 10 01 00 00 00 40 11 7A 01 00 00 01 01 02 00 01", "12 01 10 01 00 00 00 40"), "device",
         {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40}},
        {"wTotalLength says 19, the block has 18 bytes", Edit("09 02 12 00", "09 02 13 00"), "configurations[0]",
         {0x09, 0x02, 0x13, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}},
        {"a block that is no configuration descriptor", Edit("\"09 02 12 00 01 01 00 80 32 09 04 00 00 00 FF 00 00 00\"", "\"03 02 12\""),
         "configurations[0]", {0x03, 0x02, 0x12}},
        {"bNumConfigurations 2, one block", Edit("00 01 01 02 00 01\"", "00 01 01 02 00 02\""), "configurations[0]",
         {0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}},
        {"a qualifier of 4 bytes", Edit("\"languages\"", "\"qualifier\": \"0A 06 00 02\", \"languages\""), "qualifier",
         {0x0A, 0x06, 0x00, 0x02}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        ProfileResult result = ParseProfile(r.text);
        // ASSERT inside the loop ends the whole test at the first row that fails to parse, so the
        // rows after it are not run.
        ASSERT_TRUE(result) << result.error;
        const Profile& p = *result.profile;
        const std::string key = r.bytesKey;
        // *p.qualifier is dereferenced only for the row that adds a qualifier; every other row
        // reads the device or the first configuration.
        const Bytes& kept = key == "device" ? p.device : key == "qualifier" ? *p.qualifier : p.configurations.at(0);
        EXPECT_EQ(kept, r.expected);
    }
}

// Numeric values may be written as JSON numbers or as strings, decimal or 0x hex ("44100", "0x40",
// "0xBEEF"), and both forms must give the same value.
TEST(ProfileTest, BehaviourKeysAreRead) {
    std::string text = Edit("\"languages\"", R"("behaviour": {
        "sampleRate": "44100", "clockPpm": -12.5, "feedbackFormat": "10.14",
        "startupEmptyMs": 250, "feedbackVariant": "highBits", "loopback": true, "loopbackLatencyFrames": 48,
        "restart": {"bmRequestType": "0x40", "bRequest": 16, "reconnectMs": 5, "productIdAfter": "0xBEEF"},
        "rawDescriptors": [{"type": 3, "index": 0, "bytes": "02 03"}],
        "clockSources": {"16": {"ranges": [[8000, 192000, 1], ["44100", "176400", "44100"]]}},
        "futureKey": {"kept": true}
      }, "languages")");
    ProfileResult r = ParseProfile(text);
    ASSERT_TRUE(r) << r.error;
    const Behaviour& b = r.profile->behaviour;
    EXPECT_EQ(b.sampleRate, 44100u);
    // clockPpm is stored in parts per billion: -12.5 ppm × 1000 gives -12500.
    EXPECT_EQ(b.clockPpb, -12500);
    EXPECT_EQ(b.feedbackFormat, "10.14");
    EXPECT_EQ(b.startupEmptyMs, 250);
    EXPECT_EQ(b.feedbackVariant, "highBits");
    EXPECT_TRUE(b.loopback);
    EXPECT_EQ(b.loopbackLatencyFrames, 48u);
    ASSERT_TRUE(b.restart);
    EXPECT_EQ(b.restart->reconnectMs, 5);
    EXPECT_EQ(b.restart->productIdAfter, 0xBEEF);
    ASSERT_EQ(b.rawDescriptors.size(), 1u);
    EXPECT_EQ(b.rawDescriptors[0].bytes, (Bytes{0x02, 0x03}));
    // A clock with subranges only offers no discrete rates.
    EXPECT_TRUE(r.profile->ClockRates(16).empty());
    ASSERT_EQ(r.profile->ClockRanges(16).size(), 2u);
    // The second range, written as strings, is from 44100 to 176400 in steps of 44100.
    // Offers(88200) holds because 88200 = 44100 + 1 × 44100; 96000 is no whole step from 44100, so
    // it is refused.
    EXPECT_EQ(r.profile->ClockRanges(16)[1].resolution, 44100u);
    EXPECT_TRUE(r.profile->ClockRanges(16)[1].Offers(88200));
    EXPECT_FALSE(r.profile->ClockRanges(16)[1].Offers(96000));
    // Keys for behaviour added later stay available.
    EXPECT_TRUE(b.extra["futureKey"]["kept"].asBool());
}

// Each two-byte UTF-8 sequence becomes one UTF-16 code unit, and the four-byte sequence, which
// lies above U+FFFF, must become a surrogate pair.
TEST(ProfileTest, Utf8StringsBecomeUtf16) {
    EXPECT_EQ(Utf8ToUtf16("Gr\xC3\xBC\xC3\x9F"), u"Gr\u00FC\u00DF");
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x8E\xB5"), u"\U0001F3B5");
}

}  // namespace
}  // namespace simdev
