// The ASIO buffer-size configuration against the simulated registry: the
// predefined size tables by sample-rate range, the mapping from buffer size
// to buffer depth with its built-in default, and the ASIO channel profiles
// that fill a channel directory.
#include <simregistry.h>

#include <asio_config.h>

#include <map>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

using simreg::Dword;
using simreg::Sz;

// Tests the ASIO buffer-size configuration against a simulated registry under the service key and
// one USB device's Config key. Range writes one sample-rate range as a subkey, and Load reads a
// PredefinedBufferSizeTable while checking that no registry key handle stays open. LoadMapping
// reads a BufferSizeMapping through a DriverKeyPair and flattens it to (size48k, depthMs) pairs in
// stored order. FakeDirectory records what LoadAsioChannelProfile adds, so the profile tests can
// compare names, flags and order. Steps and table rows delete the subtrees they rewrite first,
// because values written earlier would otherwise still be read.
const std::u16string kParameters = fwtest::kServiceKey + u"\\Parameters";
// Values under this key override the same values under Parameters, as
// RegistryMappingTakesPersistentStateFirst shows for BufSize_64.
const std::u16string kPersistent = fwtest::kServiceKey + u"\\" + simreg::kPersistentStateKeyName;
// Each subkey under this table key is read as one range; DefaultAsioBufferSize sits on the table
// key itself.
const std::u16string kPcmPath = kParameters + u"\\Predefined\\AsioInstance0\\PredefinedBufferSizesPCM";
const std::u16string kDsdPath = kParameters + u"\\Predefined\\AsioInstance0\\PredefinedBufferSizesDSD";
// The device key holds Config, whose StreamFormatIn_NN or StreamIn subkey names the profile to use
// under AsioProfiles.
const std::u16string kDeviceKey = simreg::kEnum + u"\\USB\\VID_1234&PID_5678\\SERIAL1\\Device Parameters";
const std::u16string kConfig = kDeviceKey + u"\\Config";

class AsioConfigTest : public fwtest::KernelTest {
protected:
    // Creates every missing key along the path, so a table or profile key exists even after
    // DeleteKeyTree; the caller closes the handle.
    static HANDLE Open(const std::u16string& path) { return fwtest::CreateKeyPath(path); }

    // The minimum and maximum rates are both inclusive, so Range(t, n, 88200, 96000, s) covers
    // exactly 88200 through 96000.
    static void Range(const std::u16string& table, const std::u16string& name, u32 minimum, u32 maximum, u32 size) {
        simreg::SetValue(table + u"\\" + name, u"MinSampleRate", Dword(minimum));
        simreg::SetValue(table + u"\\" + name, u"MaxSampleRate", Dword(maximum));
        simreg::SetValue(table + u"\\" + name, u"PredefinedAsioBufferSize", Dword(size));
    }

    // Loads a table from `path` and checks that no key stays open.
    NTSTATUS Load(PredefinedBufferSizeTable* table, const std::u16string& path) {
        // The count is taken after this open, so the comparison sees only key handles that Load
        // itself opened and left open.
        HANDLE key = Open(path);
        const std::size_t before = simk::OpenHandleCount(simk::ObjectKind::Key);
        const NTSTATUS status = table->Load(key);
        EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), before);
        // Closing only after the count check keeps this handle inside both counts.
        ZwClose(key);
        return status;
    }

    // Only driverObject is set; LoadFromRegistry opens the keys it needs into the pair, and Close
    // below releases them before the next step.
    std::vector<std::pair<u32, u32>> LoadMapping(BufferSizeMapping* mapping) {
        DriverKeyPair keys{};
        keys.driverObject = driver_;
        mapping->LoadFromRegistry(&keys);
        keys.Close();
        std::vector<std::pair<u32, u32>> out;
        // Stored order is kept, so the expected vectors below also check that entries are sorted
        // by size.
        for (ULONG i = 0; i < mapping->entries.Count(); ++i) {
            out.emplace_back(mapping->entries[i].size48k, mapping->entries[i].depthMs);
        }
        return out;
    }
};

// 96000 and 88200 fall inside [88200, 96000] and give 1024, while 48000 and 192000 fall outside
// every range and give the 512 read from DefaultAsioBufferSize.
TEST_F(AsioConfigTest, PredefinedTableChoosesTheRangeOfTheRate) {
    simreg::SetValue(kPcmPath, u"DefaultAsioBufferSize", Dword(512));
    Range(kPcmPath, u"High", 88200, 96000, 1024);
    PredefinedBufferSizeTable table(0, false);
    ASSERT_EQ(Load(&table, kPcmPath), STATUS_SUCCESS);
    EXPECT_EQ(table.defaultSize, 512u);
    EXPECT_EQ(table.GetSizeForRate(96000), 1024u);
    EXPECT_EQ(table.GetSizeForRate(88200), 1024u) << "the minimum is inclusive";
    EXPECT_EQ(table.GetSizeForRate(48000), 512u);
    EXPECT_EQ(table.GetSizeForRate(192000), 512u);

    // No key value at all: the built-in defaults of both tables.
    simreg::DeleteKeyTree(kParameters + u"\\Predefined");
    // The second constructor argument picks the DSD variant: its built-in default is 262144, the
    // PCM one 4096.
    PredefinedBufferSizeTable pcm(0, false);
    PredefinedBufferSizeTable dsd(0, true);
    // Open recreates the deleted key, so Load sees an empty key rather than a missing one and
    // still succeeds.
    ASSERT_EQ(Load(&pcm, kPcmPath), STATUS_SUCCESS);
    ASSERT_EQ(Load(&dsd, kDsdPath), STATUS_SUCCESS);
    EXPECT_EQ(pcm.GetSizeForRate(48000), 4096u);
    EXPECT_EQ(dsd.GetSizeForRate(2822400), 262144u);
}

// Each row loads one range R covering 44100 to 48000 and reads it back at 48000: PCM 0 is raised
// to 8, PCM 600000 lowered to 512000, DSD 4 raised to 512 and DSD 4096 kept, while DSD 1000
// refuses the whole load.
TEST_F(AsioConfigTest, PredefinedSizesAreClampedAndChecked) {
    struct Row {
        const char* name;
        bool dsd;
        u32 size;
        NTSTATUS expected;
        u32 stored;  // the size of the range, when it was taken
    } rows[] = {
        {"PCM 0 becomes 8", false, 0, STATUS_SUCCESS, 8},
        {"PCM above the largest", false, 600000, STATUS_SUCCESS, 512000},
        {"DSD 4 becomes 512", true, 4, STATUS_SUCCESS, 512},
        {"DSD 1000 is no multiple of 64", true, 1000, static_cast<NTSTATUS>(XSTATUS_INVALID_CONFIGURATION), 0},
        {"DSD 4096", true, 4096, STATUS_SUCCESS, 4096},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's range R so each table holds at most the one range of its own
        // row.
        simreg::DeleteKeyTree(kParameters + u"\\Predefined");
        const std::u16string& path = row.dsd ? kDsdPath : kPcmPath;
        Range(path, u"R", 44100, 48000, row.size);
        PredefinedBufferSizeTable table(0, row.dsd);
        EXPECT_EQ(Load(&table, path), row.expected);
        if (row.expected == STATUS_SUCCESS) {
            ASSERT_EQ(table.entries.Count(), 1u);
            EXPECT_EQ(table.GetSizeForRate(48000), row.stored);
        } else {
            // A refused range leaves the table empty, so 48000 falls through to the DSD built-in
            // default of 262144.
            EXPECT_EQ(table.entries.Count(), 0u);
            EXPECT_EQ(table.GetSizeForRate(48000), 262144u);
        }
    }
}

TEST_F(AsioConfigTest, PredefinedLoadErrorsKeepWhatWasRead) {
    // The first range is good, the second lacks its maximum: the load ends
    // with the query's failure and the first range stays.
    Range(kPcmPath, u"A", 44100, 48000, 256);
    // B has no MaxSampleRate; subkeys are read as A, B, C, so the load stops at B and C is never
    // read.
    simreg::SetValue(kPcmPath + u"\\B", u"MinSampleRate", Dword(88200));
    simreg::SetValue(kPcmPath + u"\\B", u"PredefinedAsioBufferSize", Dword(512));
    Range(kPcmPath, u"C", 176400, 192000, 1024);
    PredefinedBufferSizeTable table(0, false);
    EXPECT_FALSE(NT_SUCCESS(Load(&table, kPcmPath)));
    ASSERT_EQ(table.entries.Count(), 1u);
    EXPECT_EQ(table.GetSizeForRate(48000), 256u);
    // 192000 lies in C's range, but C was never read, so the PCM built-in 4096 comes back.
    EXPECT_EQ(table.GetSizeForRate(192000), 4096u);

    // A size of the wrong type counts as missing: the load ends there too.
    simreg::DeleteKeyTree(kParameters + u"\\Predefined");
    // Subkey A now holds only the size, stored as a string.
    simreg::SetValue(kPcmPath + u"\\A", u"PredefinedAsioBufferSize", Sz(u"256"));
    // The same table object held range A from the first load, and ends with none, so Load does not
    // carry entries over from an earlier load.
    EXPECT_FALSE(NT_SUCCESS(Load(&table, kPcmPath)));
    EXPECT_EQ(table.entries.Count(), 0u);

    // A default that is no multiple of 64 is refused; the built-in stays.
    simreg::DeleteKeyTree(kParameters + u"\\Predefined");
    simreg::SetValue(kDsdPath, u"DefaultAsioBufferSize", Dword(1000));
    PredefinedBufferSizeTable dsd(0, true);
    EXPECT_EQ(Load(&dsd, kDsdPath), static_cast<NTSTATUS>(XSTATUS_INVALID_CONFIGURATION));
    // The refused default leaves the DSD built-in 262144 in place.
    EXPECT_EQ(dsd.defaultSize, 262144u);

    // A subkey whose name does not fit 127 characters is skipped.
    simreg::DeleteKeyTree(kParameters + u"\\Predefined");
    // A 130-character subkey name exceeds the 127-character limit; the load skips it without
    // failing and still reads Short.
    Range(kPcmPath, std::u16string(130, u'x'), 44100, 48000, 64);
    Range(kPcmPath, u"Short", 88200, 96000, 128);
    PredefinedBufferSizeTable skipped(0, false);
    EXPECT_EQ(Load(&skipped, kPcmPath), STATUS_SUCCESS);
    ASSERT_EQ(skipped.entries.Count(), 1u);
    EXPECT_EQ(skipped.GetSizeForRate(96000), 128u);
    // Nothing allocated under the "KnSB" tag may remain after these loads, including the failed
    // ones.
    EXPECT_EQ(fwtest::PoolCount("KnSB"), 0u);
}

TEST_F(AsioConfigTest, RegistryMappingTakesPersistentStateFirst) {
    const std::u16string suffix = u"\\Settings\\AsioInstance0\\AsioBufferSizeMapping";
    // A stored depth of 0 is read back as 1.
    simreg::SetValue(kParameters + suffix, u"BufSize_256", Dword(0));
    simreg::SetValue(kParameters + suffix, u"BufSize_64", Dword(7));
    // BufSize_3 and BufSize_65536 add no entries, because only power-of-two sizes up to the
    // largest size are read.
    simreg::SetValue(kParameters + suffix, u"BufSize_3", Dword(5));          // no power of two: never read
    simreg::SetValue(kParameters + suffix, u"BufSize_65536", Dword(5));      // above the largest
    // The PersistentState value 1000 for size 64 overrides the Parameters value 7 and is lowered
    // to 512.
    simreg::SetValue(kPersistent + suffix, u"BufSize_64", Dword(1000));
    simreg::SetValue(kPersistent + suffix, u"BufSize_1024", Sz(u"16"));       // wrong type: missing
    BufferSizeMapping mapping(0);
    // Tracing the values above gives 64 from PersistentState clamped to 512, and 256 from
    // Parameters raised from 0 to 1. 1024 is dropped because its only value has the wrong type.
    const std::vector<std::pair<u32, u32>> expected = {{64, 512}, {256, 1}};
    EXPECT_EQ(LoadMapping(&mapping), expected);
    EXPECT_EQ(mapping.DepthFor(256, 10), 1u);
    // 128 has no entry, so DepthFor returns its second argument, 10.
    EXPECT_EQ(mapping.DepthFor(128, 10), 10u);

    // Another instance has no mapping.
    BufferSizeMapping other(1);
    EXPECT_TRUE(LoadMapping(&other).empty());
    EXPECT_EQ(fwtest::PoolCount("KnSB"), 0u);
}

// The built-in sizes are the powers of two from 8 through 8192, kept where they lie inside
// [lowerLimit48k, upperLimit48k]: 0 to 2048 keeps 8 through 2048, nine sizes, and 128 to 2048
// keeps five.
TEST_F(AsioConfigTest, BuiltInMappingFollowsTheLimits) {
    struct Row {
        const char* name;
        u32 lower, upper;
        XSTATUS expected;
        u32 first, last, count;
    } rows[] = {
        {"default limits", 0, 2048, XSTATUS_SUCCESS, 8, 2048, 9},
        {"everything", 0, 0xFFFFFFFF, XSTATUS_SUCCESS, 8, 8192, 11},
        {"128 to 2048", 128, 2048, XSTATUS_SUCCESS, 128, 2048, 5},
        {"one size", 256, 256, XSTATUS_SUCCESS, 256, 256, 1},
        {"lower above upper", 4096, 2048, XSTATUS_INVALID_CONFIGURATION, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BufferSizeMapping mapping(0);
        mapping.lowerLimit48k = row.lower;
        mapping.upperLimit48k = row.upper;
        // SetDefault builds its sizes from the two limits set just above, so the limits must be
        // set before it is called.
        EXPECT_EQ(mapping.SetDefault(), row.expected);
        EXPECT_EQ(mapping.entries.Count(), row.count);
        EXPECT_EQ(mapping.FirstSize(), row.first);
        EXPECT_EQ(mapping.LastSize(), row.last);
    }
    BufferSizeMapping mapping(0);
    ASSERT_EQ(mapping.SetDefault(), XSTATUS_SUCCESS);
    // The built-in depth is 2 for size 128 and 32 for 2048, size divided by 64 in both cases.
    EXPECT_EQ(mapping.DepthFor(128, 0), 2u);
    EXPECT_EQ(mapping.DepthFor(2048, 0), 32u);
    EXPECT_TRUE(mapping.HasSize(512));
    EXPECT_FALSE(mapping.HasSize(384));

    BufferSizeMapping starved(0);
    // Fails the next allocation with this tag, so SetDefault cannot build its entries; afterwards
    // the mapping must hold none.
    simk::InjectPoolFault(kAfBlockTag);
    EXPECT_EQ(starved.SetDefault(), XSTATUS_NO_MEMORY);
    simk::ClearFaults();
    EXPECT_TRUE(starved.Empty());
}

// A channel directory of one device: hardware and virtual channels by
// {input, virtual, index}, and the entries listed in order.
class FakeDirectory final : public AsioProfileSink {
public:
    struct Channel {
        std::u16string name;
        // Nonzero marks a channel the directory keeps but hides; it is copied into the entry the
        // profile adds.
        u8 hidden;
    };
    // Keyed by {input, isVirtual, index}, the same triple the loader asks for through
    // FindProfileChannel.
    std::map<std::tuple<bool, bool, u32>, Channel> channels;
    std::vector<ChannelDirectoryIdentity> entries;
    // Counts fallbacks to listing every channel, which is how the tests tell a missing profile
    // from an empty one.
    int addAllCalls = 0;

    // The returned name points into the map's string, so it stays valid only while that map entry
    // is unchanged.
    bool FindProfileChannel(bool input, bool isVirtual, u32 index, const WCHAR** name, u8* hidden) override {
        auto it = channels.find({input, isVirtual, index});
        if (it == channels.end()) return false;
        *name = it->second.name.c_str();
        *hidden = it->second.hidden;
        return true;
    }
    // A second entry with the same direction, virtual flag and index is refused with
    // XSTATUS_IN_USE, whatever its name; the duplicate-channel row relies on this status.
    XSTATUS AddProfileEntry(const ChannelDirectoryIdentity& identity) override {
        for (const auto& e : entries) {
            if (e.input == identity.input && e.isVirtual == identity.isVirtual && e.index == identity.index) {
                return XSTATUS_IN_USE;
            }
        }
        entries.push_back(identity);
        return XSTATUS_SUCCESS;
    }
    // The direction flag is ignored; only the number of calls is checked.
    XSTATUS AddAllChannels(bool) override {
        ++addAllCalls;
        return XSTATUS_SUCCESS;
    }
    void ClearDirectory(bool input) override {
        // The entry stores input as a number, so it is compared with zero before matching the
        // requested direction.
        std::erase_if(entries, [input](const ChannelDirectoryIdentity& e) { return (e.input != 0) == input; });
    }

    std::vector<std::u16string> Names() const {
        std::vector<std::u16string> out;
        for (const auto& e : entries) out.emplace_back(e.name);
        return out;
    }
};

class AsioProfileTest : public AsioConfigTest {
protected:
    // Builds four hardware inputs and outputs named "In 1" to "In 4" and "Out 1" to "Out 4", hides
    // input 2, adds virtual input 0 as "Loopback", and makes StreamFormatIn_03 name the Studio
    // profile.
    void SetUp() override {
        AsioConfigTest::SetUp();
        for (u32 i = 0; i < 4; ++i) {
            // char16_t(u'1' + i) gives the digits 1 to 4 for i from 0 to 3.
            sink_.channels[{true, false, i}] = {u"In " + std::u16string(1, char16_t(u'1' + i)), 0};
            sink_.channels[{false, false, i}] = {u"Out " + std::u16string(1, char16_t(u'1' + i)), 0};
        }
        sink_.channels[{true, false, 2}].hidden = 1;
        sink_.channels[{true, true, 0}] = {u"Loopback", 0};
        simreg::SetValue(kConfig + u"\\StreamFormatIn_03", u"DefaultAsioProfile", Sz(u"Studio"));
    }
    // Writes subkey Loc_NN under the Studio profile, with Virtual only when set and ChannelName
    // only when non-empty, so a row can leave either value missing.
    static void Loc(u32 n, u32 index, bool isVirtual = false, const std::u16string& name = u"") {
        char text[16];
        // "%02u" zero-pads to two digits, giving Loc_00, Loc_01 and so on; any n below 100 fits
        // the 16 characters.
        std::snprintf(text, sizeof(text), "Loc_%02u", n);
        const std::u16string path = kConfig + u"\\AsioProfiles\\Studio\\" + simreg::ToU16(text);
        simreg::SetValue(path, u"ChannelIndex", Dword(index));
        if (isVirtual) simreg::SetValue(path, u"Virtual", Dword(1));
        if (!name.empty()) simreg::SetValue(path, u"ChannelName", Sz(name));
    }
    // The default alternate setting 3 selects the StreamFormatIn_03 key written in SetUp; each run
    // also checks that no key handle or "KnSB" allocation remains.
    XSTATUS Run(bool input = true, int alternateSetting = 3) {
        HANDLE config = Open(kConfig);
        const std::size_t before = simk::OpenHandleCount(simk::ObjectKind::Key);
        const XSTATUS status = LoadAsioChannelProfile(&sink_, config, input, alternateSetting);
        EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), before);
        ZwClose(config);
        EXPECT_EQ(fwtest::PoolCount("KnSB"), 0u);
        return status;
    }
    FakeDirectory sink_;
};

// Tracing the profile: Loc_00 gives "Guitar" for input 3, Loc_01 the virtual "Loopback", Loc_02
// "In 3" still hidden, and Loc_05 its 41-character name. Loc_03 and Loc_04 find no channel and are
// skipped. Loc_06 is missing, so reading stops before Loc_07.
TEST_F(AsioProfileTest, ProfileChoosesNamesAndOrdersChannels) {
    Loc(0, 3, false, u"Guitar");
    Loc(1, 0, true);                    // the virtual channel under its own name
    Loc(2, 2);                          // hidden stays hidden
    Loc(3, 9);                          // no such channel: skipped
    // 65536 is not read as index 0, so no second channel 0 appears.
    Loc(4, 65536);                      // no alias of channel 0
    Loc(5, 1, false, std::u16string(41, u'n'));
    Loc(7, 0);                          // after the gap: never read
    ASSERT_EQ(Run(), XSTATUS_SUCCESS);
    const std::vector<std::u16string> expected = {u"Guitar", u"Loopback", u"In 3", std::u16string(41, u'n')};
    EXPECT_EQ(sink_.Names(), expected);
    ASSERT_EQ(sink_.entries.size(), 4u);
    EXPECT_EQ(sink_.entries[0].index, 3u);
    EXPECT_EQ(sink_.entries[1].isVirtual, 1u);
    EXPECT_EQ(sink_.entries[2].hidden, 1u);
    for (const auto& e : sink_.entries) EXPECT_EQ(e.input, 1u);
    // A profile that was read adds no full channel list as well.
    EXPECT_EQ(sink_.addAllCalls, 0);
}

// Each row arranges the profile keys and alternate setting, then expects a status, the directory
// names and the number of full-list fallbacks.
TEST_F(AsioProfileTest, BrokenProfilesAndMissingProfiles) {
    struct Row {
        const char* name;
        void (*arrange)();
        int alternateSetting;
        XSTATUS expected;
        std::vector<std::u16string> names;
        int addAll;
    } rows[] = {
        {"a name of 42 characters falls back", [] { Loc(0, 1, false, std::u16string(42, u'n')); }, 3,
         XSTATUS_SUCCESS, {u"In 2"}, 0},
        {"the same channel twice empties the directory", [] { Loc(0, 1); Loc(1, 0); Loc(2, 1); }, 3,
         XSTATUS_IN_USE, {}, 0},
        {"a channel without ChannelIndex empties the directory",
         [] {
             // Loc_01 gets only a Virtual value: the missing ChannelIndex fails the whole load
             // with STATUS_OBJECT_NAME_NOT_FOUND, and Loc_00's entry is cleared as well.
             Loc(0, 1);
             simreg::SetValue(kConfig + u"\\AsioProfiles\\Studio\\Loc_01", u"Virtual", Dword(0));
         },
         3, static_cast<XSTATUS>(STATUS_OBJECT_NAME_NOT_FOUND), {}, 0},
        {"no profile key: every channel", [] {}, 3, XSTATUS_SUCCESS, {}, 1},
        {"another format: every channel", [] { Loc(0, 1); }, 4, XSTATUS_SUCCESS, {}, 1},
        {"a profile name that is a path: every channel",
         [] {
             // A profile name containing a backslash is not followed as a path; all channels are
             // listed instead.
             simreg::SetValue(kConfig + u"\\StreamFormatIn_03", u"DefaultAsioProfile", Sz(u"Studio\\Loc_00"));
             Loc(0, 1);
         },
         3, XSTATUS_SUCCESS, {}, 1},
        {"no current format reads StreamIn",
         [] {
             // With alternate setting -1 the profile name comes from StreamIn, not from any
             // StreamFormatIn_NN key.
             simreg::SetValue(kConfig + u"\\StreamIn", u"DefaultAsioProfile", Sz(u"Studio"));
             Loc(0, 2);
         },
         -1, XSTATUS_SUCCESS, {u"In 3"}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Resets the keys, entries and counter the previous row changed, so each row starts from
        // SetUp's state.
        simreg::DeleteKeyTree(kConfig + u"\\AsioProfiles");
        simreg::DeleteKeyTree(kConfig + u"\\StreamIn");
        simreg::SetValue(kConfig + u"\\StreamFormatIn_03", u"DefaultAsioProfile", Sz(u"Studio"));
        sink_.entries.clear();
        sink_.addAllCalls = 0;
        row.arrange();
        EXPECT_EQ(Run(true, row.alternateSetting), row.expected);
        EXPECT_EQ(sink_.Names(), row.names);
        EXPECT_EQ(sink_.addAllCalls, row.addAll);
    }
}

TEST_F(AsioProfileTest, NoConfigKeyListsEveryChannel) {
    // Without a Config key the output direction lists every channel once and reports success.
    EXPECT_EQ(LoadAsioChannelProfile(&sink_, nullptr, false, 1), XSTATUS_SUCCESS);
    EXPECT_EQ(sink_.addAllCalls, 1);
}

}  // namespace
