// The three settings files byte for byte: field offsets, exact sizes, the
// channel-name records, and the hardware file's replace-by-rename.
#include "settings_apply.h"
#include "settings_files.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace faderdeck;
using settings_test::I32At;
using settings_test::ScratchFolder;

// A distinct value in every field.
PanelValues Patterned() {
    // Cells use i % 101 and i * 7 % 101, so every value stays within 0 to 100 while the two grids
    // differ cell by cell.
    PanelValues v;
    for (int i = 0; i < kGridCellCount; ++i) {
        v.mixer1[i] = i % 101;
        v.mixer2[i] = (i * 7) % 101;
    }
    v.knobDO1 = -42;
    v.knobDO2 = 63;
    v.knobMI1 = 11;
    v.knobMI2 = 17;
    v.doMute12 = true;
    v.doMute34 = false;
    v.diMute1 = true;
    v.diMute2 = false;
    v.di48V1 = true;
    v.doAdd4dBu12 = true;
    v.diHiZ1 = false;
    v.stereo[kStereo1_0] = true;
    v.stereo[kStereo2_1] = true;
    v.stereo[kStereo2_3] = true;
    v.mode = VolumeDisplayMode::Percent;
    v.sampleRate = 96000;
    v.uiSize = 1;
    return v;
}

// One 32-bit little-endian field that is expected at a byte offset.
struct Field {
    std::size_t offset;
    std::int32_t value;
};

// The hardware file is 3428 bytes: mixer1's 400 cells at 0, mixer2's at 1600, the four knobs from
// 3200, then the other fields, with the sample rate at 3372; parsing it and writing it again gives
// back the same bytes.
TEST(SettingsFileLayout, HardwareSettingsFieldsStandAtTheirOffsets) {
    const PanelValues v = Patterned();
    const std::vector<std::uint8_t> bytes = HardwareSettingsBytes(HardwareBlockOf(v));
    ASSERT_EQ(bytes.size(), 3428u);
    const Field fields[] = {
        {0, v.mixer1[0]},   {4 * 399, v.mixer1[399]}, {1600, v.mixer2[0]}, {1600 + 4 * 399, v.mixer2[399]},
        {3200, -42},        {3204, 63},               {3208, 11},          {3212, 17},
        {3216, 0},          {3276, 0},                {3280, 1},           {3284, 0},
        {3288, 1},          {3292, 0},                {3296, 0},           {3356, 0},
        {3360, 1},          {3364, 0},                {3368, 1},           {3372, 96000},
        {3376, 1},          {3380, 0},                {3384, 1},           {3388, 1},
        {3392, 0},          {3396, 0},                {3400, 1},           {3404, 0},
        {3408, 1},          {3412, 0},                {3424, 0},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(I32At(bytes, f.offset), f.value);
    }
    HardwareSettingsBlock back;
    ASSERT_TRUE(ParseHardwareSettings(bytes, &back));
    EXPECT_EQ(HardwareSettingsBytes(back), bytes);
}

// The mixer config is 5432 bytes: the same cells and knobs at the same offsets, 1 at 3376, and 20
// name records of 100 bytes from 3432 to the end.
TEST(SettingsFileLayout, MixerConfigFieldsNamesAndTheOneAt3376) {
    PanelValues v = Patterned();
    ChannelNameTable names;
    names[0] = u"Kick";
    names[19] = u"</>";
    const std::vector<std::uint8_t> bytes = MixerConfigBytes(MixerBlockOf(v), names);
    ASSERT_EQ(bytes.size(), 5432u);
    const Field fields[] = {
        {0, v.mixer1[0]}, {1600 + 4 * 5, v.mixer2[5]}, {3200, -42}, {3204, 63}, {3208, 11}, {3212, 17},
        {3280, 1},        {3284, 0},                   {3288, 1},   {3292, 0},  {3360, 1},  {3364, 0},
        {3368, 0},        {3372, 0},                   {3376, 1},   {3380, 1},  {3384, 0},  {3388, 1},
        {3392, 1},        {3396, 0},                   {3400, 0},   {3404, 1},  {3408, 0},  {3412, 1},
        {3416, 0},        {3428, 0},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(I32At(bytes, f.offset), f.value);
    }
    // Names: 20 records of 100 bytes from 3432.
    EXPECT_EQ(bytes[3432], 'K');
    // Names are little-endian UTF-16, so 'K' is followed by a zero byte.
    EXPECT_EQ(bytes[3433], 0);
    EXPECT_EQ(bytes[3432 + 19 * 100], '<');
    MixerSettingsBlock back;
    ChannelNameTable backNames;
    ASSERT_TRUE(ParseMixerConfig(bytes, &back, &backNames));
    EXPECT_EQ(backNames, names);
    // Parsing the file and writing it again reproduces it byte for byte, names included.
    EXPECT_EQ(MixerConfigBytes(back, backNames), bytes);
}

// A record holds 50 UTF-16 units, which fits the 100-byte records in the config and the 2000-byte
// names file of 20 records.
TEST(ChannelNames, RecordRules) {
    // A record without a zero unit is a 50-character name.
    ChannelNameRecord full;
    for (char16_t& u : full.units) u = u'x';
    EXPECT_EQ(DecodeChannelName(full), std::u16string(50, u'x'));
    // A name ends at the first zero unit.
    ChannelNameRecord cut;
    cut.units[0] = u'a';
    cut.units[1] = u'b';
    // units[3] lies past the zero at units[2], so it is not part of the name.
    cut.units[3] = u'c';
    EXPECT_EQ(DecodeChannelName(cut), u"ab");
    // Saving keeps at most 49 units and a zero after them.
    const ChannelNameRecord saved = EncodeChannelName(std::u16string(60, u'y'));
    EXPECT_EQ(DecodeChannelName(saved), std::u16string(49, u'y'));
    EXPECT_EQ(saved.units[49], 0);
    // A cleared edit is stored as "</>" and gets no tooltip.
    EXPECT_EQ(ChannelNameAfterEdit(u""), u"</>");
    EXPECT_EQ(ChannelNameAfterEdit(u"Vox"), u"Vox");
    EXPECT_EQ(ChannelNameTooltip(u"</>"), u"");
    EXPECT_EQ(ChannelNameTooltip(u"Vox"), u"Vox");
}

using SettingsFiles = ScratchFolder;

// Each file is tried one byte short, one byte long, empty and at its exact size, and only the
// exact size reads.
TEST_F(SettingsFiles, OnlyTheExactSizeIsRead) {
    struct Row {
        const char* name;
        std::size_t size;
    };
    const Row rows[] = {{"hwsetting.hwj4", 3428}, {"a.cfj4", 5432}, {"cn.chn", 2000}};
    for (const Row& row : rows) {
        for (std::size_t size : {row.size - 1, row.size + 1, std::size_t{0}, row.size}) {
            SCOPED_TRACE(std::string(row.name) + " " + std::to_string(size));
            // Bytes of 'A' read as names "AAAA..." and as non-zero fields.
            WriteHost(row.name, std::vector<std::uint8_t>(size, 'A'));
            const bool exact = size == row.size;
            HardwareSettingsBlock hw;
            hw.knobDO1 = 5;
            MixerSettingsBlock mixer;
            mixer.always1 = 7;
            ChannelNameTable names;
            names[0] = u"kept";
            bool read = false;
            // Hardware settings and channel names load from a folder under fixed file names, while
            // the config loads from its full path.
            if (row.size == 3428) {
                read = LoadHardwareSettingsFile(Folder(), &hw);
                // A failed hardware load leaves the block as it was, so knobDO1 keeps its 5.
                EXPECT_EQ(hw.knobDO1 != 5, exact);
            } else if (row.size == 5432) {
                read = ReadConfigFile(PathOf(row.name), &mixer, &names);
                // Unlike the hardware load, a failed config read leaves always1 at 0 rather than
                // the 7 set before it.
                EXPECT_EQ(mixer.always1, exact ? 0x41414141 : 0) << "the block is zeroed first";
                EXPECT_EQ(names[0] == u"kept", !exact);
            } else {
                read = LoadChannelNames(Folder(), &names);
                EXPECT_EQ(names[0] == u"kept", !exact);
            }
            EXPECT_EQ(read, exact);
        }
    }
}

// An empty folder or path fails every read and the hardware save, and a folder given as a config
// path is not read as a file.
TEST_F(SettingsFiles, MissingFilesAndFoldersAreMissing) {
    HardwareSettingsBlock hw;
    EXPECT_FALSE(LoadHardwareSettingsFile(Folder(), &hw));
    EXPECT_FALSE(LoadHardwareSettingsFile(u"", &hw)) << "no data folder";
    MixerSettingsBlock mixer;
    ChannelNameTable names;
    EXPECT_FALSE(ReadConfigFile(Folder(), &mixer, &names)) << "a folder is no file";
    EXPECT_FALSE(ReadConfigFile(u"", &mixer, &names));
    EXPECT_FALSE(FileExists(u""));
    EXPECT_FALSE(FileExists(PathOf("none.cfj4")));
    WriteHost("some.cfj4", {1});
    EXPECT_TRUE(FileExists(PathOf("some.cfj4")));
    EXPECT_EQ(SaveHardwareSettingsFile(u"", hw), WriteResult::Failed);
}

// The inode shows whether the file was rewritten: an unchanged save keeps it, and a changed save
// gets a new one through the rename.
TEST_F(SettingsFiles, HardwareFileIsReplacedWholeAndOnlyWhenItChanged) {
    HardwareSettingsBlock block = HardwareBlockOf(Patterned());
    ASSERT_EQ(SaveHardwareSettingsFile(Folder(), block), WriteResult::Written);
    EXPECT_EQ(ReadHost("hwsetting.hwj4"), HardwareSettingsBytes(block));
    const ino_t first = Inode("hwsetting.hwj4");

    // The same bytes again: the file is not touched.
    EXPECT_EQ(SaveHardwareSettingsFile(Folder(), block), WriteResult::Unchanged);
    EXPECT_EQ(Inode("hwsetting.hwj4"), first);

    // A change goes to a new file renamed over the old one.
    block.knobDO2 = 99;
    EXPECT_EQ(SaveHardwareSettingsFile(Folder(), block), WriteResult::Written);
    EXPECT_NE(Inode("hwsetting.hwj4"), first);
    EXPECT_EQ(ReadHost("hwsetting.hwj4"), HardwareSettingsBytes(block));
    // Inode returns 0 when stat fails, so 0 means the temporary file is gone.
    EXPECT_EQ(Inode("hwsetting.hwj4.tmp"), 0u) << "no temporary file stays";

    // When the new file cannot be written the old one stays whole.
    const std::vector<std::uint8_t> before = ReadHost("hwsetting.hwj4");
    // A folder at the temporary file's name makes writing it fail, so the save returns Failed and
    // the old file is never replaced.
    ASSERT_EQ(mkdir(Host("hwsetting.hwj4.tmp").c_str(), 0755), 0);
    block.knobDO2 = 1;
    EXPECT_EQ(SaveHardwareSettingsFile(Folder(), block), WriteResult::Failed);
    EXPECT_EQ(ReadHost("hwsetting.hwj4"), before);
}

// The names file is 2000 bytes, 20 records of 100; a 49-unit name, the "</>" marker and an
// ordinary name all come back unchanged, and saving the same table again reports Unchanged.
TEST_F(SettingsFiles, ChannelNamesRoundTripAndNeverShrinkTheFile) {
    ChannelNameTable names;
    names[0] = std::u16string(49, u'n');
    names[1] = u"</>";
    names[7] = u"Guitar";
    ASSERT_EQ(SaveChannelNames(Folder(), names), WriteResult::Written);
    EXPECT_EQ(ReadHost("cn.chn").size(), 2000u);
    ChannelNameTable back;
    ASSERT_TRUE(LoadChannelNames(Folder(), &back));
    EXPECT_EQ(back, names);
    EXPECT_EQ(SaveChannelNames(Folder(), names), WriteResult::Unchanged);
}

TEST_F(SettingsFiles, MixerConfigSaveAndReadBack) {
    const PanelValues v = Patterned();
    ChannelNameTable names;
    names[3] = u"Bass";
    ASSERT_TRUE(SaveMixerConfigFile(PathOf("set.cfj4"), MixerBlockOf(v), names));
    EXPECT_EQ(ReadHost("set.cfj4").size(), 5432u);
    // The saved config carries 1 at offset 3376, as the layout test expects.
    EXPECT_EQ(I32At(ReadHost("set.cfj4"), 3376), 1);
    MixerSettingsBlock block;
    ChannelNameTable back;
    ASSERT_TRUE(ReadConfigFile(PathOf("set.cfj4"), &block, &back));
    EXPECT_EQ(back, names);
    EXPECT_EQ(block.mixer1, v.mixer1);
    // The first binding value holds the DO1 knob.
    EXPECT_EQ(block.bindingValue[0], v.knobDO1);
    // A file that cannot be created fails the save.
    EXPECT_FALSE(SaveMixerConfigFile(Folder(), MixerBlockOf(v), names));
    EXPECT_FALSE(SaveMixerConfigFile(PathOf("no\\such\\folder.cfj4"), MixerBlockOf(v), names));
}

}  // namespace

namespace {

using namespace faderdeck;

// The data folder on a drive C: of the test's own.
class DataFolder : public settings_test::ScratchFolder {
protected:
    // Points NEMBRA_WIN32_ROOT at the scratch folder so drive C: maps inside it, and keeps any
    // earlier value for TearDown.
    void SetUp() override {
        ScratchFolder::SetUp();
        const char* old = std::getenv(kRoot);
        hadRoot_ = old != nullptr;
        if (hadRoot_) oldRoot_ = old;
        setenv(kRoot, host_.c_str(), 1);
    }
    // Puts the variable back as it was, or removes it if it was unset, so later tests see the
    // original environment.
    void TearDown() override {
        if (hadRoot_)
            setenv(kRoot, oldRoot_.c_str(), 1);
        else
            unsetenv(kRoot);
        ScratchFolder::TearDown();
    }
    static constexpr const char* kRoot = "NEMBRA_WIN32_ROOT";
    bool hadRoot_ = false;
    std::string oldRoot_;
};

// The data folder is a fixed path under C:\Users\User\AppData\Local, and the call creates it with
// all its parents on the host; a hardware save into it then writes the 3428-byte file, and a
// second call returns the same path.
TEST_F(DataFolder, IsCreatedWithItsParentsUnderLocalAppData) {
    const std::u16string folder = GetUserDataFolder();
    EXPECT_EQ(folder, u"C:\\Users\\User\\AppData\\Local\\Vastel");
    struct stat st {};
    ASSERT_EQ(stat(Host("Users/User/AppData/Local/Vastel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(SaveHardwareSettingsFile(folder, HardwareSettingsBlock{}), WriteResult::Written);
    EXPECT_EQ(ReadHost("Users/User/AppData/Local/Vastel/hwsetting.hwj4").size(), 3428u);
    EXPECT_EQ(GetUserDataFolder(), folder) << "asking again finds it there";
}

// When a file already stands where the folder belongs, or the root variable is unset, the call
// returns an empty path instead of a folder.
TEST_F(DataFolder, NoFolderWhenItCannotBeMade) {
    // A file where the folder belongs.
    ASSERT_EQ(system(("mkdir -p " + Host("Users/User/AppData/Local")).c_str()), 0);
    WriteHost("Users/User/AppData/Local/Vastel", {1});
    EXPECT_EQ(GetUserDataFolder(), u"");
    // No drive C: at all.
    unsetenv(kRoot);
    EXPECT_EQ(GetUserDataFolder(), u"");
}

}  // namespace
