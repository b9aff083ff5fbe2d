// "cn.chn" is written only once the names are the program's, and a restart
// without a device patches only the window size of the hardware settings.
#include "channel_names.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace faderdeck;

// Fixture over a scratch folder; Existing gives the exact bytes ChannelNameBytes makes for a table
// whose only name is "Kick" in slot 0, so files can be compared byte for byte.
class ChannelNamesFile : public settings_test::ScratchFolder {
protected:
    // A cn.chn with "Kick" first.
    std::vector<std::uint8_t> Existing() {
        ChannelNameTable t;
        t[0] = u"Kick";
        return ChannelNameBytes(t);
    }
};

TEST_F(ChannelNamesFile, AnExitBeforeTheNamesWereReadLeavesTheFile) {
    WriteHost("cn.chn", Existing());
    // The inode is taken so the check after Save also shows the file was not replaced by a new
    // one, not only that its bytes are equal.
    const ino_t inode = Inode("cn.chn");
    ChannelNames names;
    // Names that were never loaded count as not the program's, so Save reports Unchanged and
    // leaves the file alone.
    EXPECT_EQ(names.Save(Folder()), WriteResult::Unchanged);
    EXPECT_EQ(ReadHost("cn.chn"), Existing());
    EXPECT_EQ(Inode("cn.chn"), inode);
}

TEST_F(ChannelNamesFile, AFileOfAnotherSizeIsNeitherReadNorOverwritten) {
    // 1999 and 2001 lie one byte either side of the 2000 bytes a written file has, so Load rejects
    // both and Save must not overwrite them.
    for (std::size_t size : {std::size_t{1999}, std::size_t{2001}}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> odd(size, 'z');
        WriteHost("cn.chn", odd);
        ChannelNames names;
        EXPECT_FALSE(names.Load(Folder()));
        EXPECT_EQ(names.Name(0), u"");
        EXPECT_EQ(names.Save(Folder()), WriteResult::Unchanged);
        EXPECT_EQ(ReadHost("cn.chn"), odd);
    }
}

TEST_F(ChannelNamesFile, LoadedEditedOrReplacedNamesAreSaved) {
    WriteHost("cn.chn", Existing());
    ChannelNames names;
    ASSERT_TRUE(names.Load(Folder()));
    EXPECT_EQ(names.Name(0), u"Kick");
    // Loaded names that still match the file's bytes are not rewritten.
    EXPECT_EQ(names.Save(Folder()), WriteResult::Unchanged) << "same bytes: not rewritten";
    names.Edit(0, u"");
    names.Edit(20, u"out of range");
    // An emptied name reads back as "</>", and that form is what Save writes and a fresh Load
    // returns.
    EXPECT_EQ(names.Name(0), u"</>");
    EXPECT_EQ(names.Save(Folder()), WriteResult::Written);
    ChannelNames again;
    ASSERT_TRUE(again.Load(Folder()));
    EXPECT_EQ(again.Name(0), u"</>");

    // With no file, an edit is enough to write one; so is a mixer configuration's names.
    std::system(("rm " + Host("cn.chn")).c_str());
    ChannelNames edited;
    edited.Edit(3, u"Bass");
    EXPECT_EQ(edited.Save(Folder()), WriteResult::Written);
    EXPECT_EQ(ReadHost("cn.chn").size(), 2000u);
    ChannelNames replaced;
    ChannelNameTable t;
    t[1] = u"Pad";
    replaced.Replace(t);
    EXPECT_EQ(replaced.Save(Folder()), WriteResult::Written);
    ASSERT_TRUE(again.Load(Folder()));
    EXPECT_EQ(again.Table(), t);
}

TEST_F(ChannelNamesFile, RestartPatchesOnlyTheWindowSize) {
    // With no hwsetting.hwj4 the patch fails and creates no file at all.
    EXPECT_EQ(PatchHardwareSettingsUiSize(Folder(), 1), WriteResult::Failed);
    EXPECT_EQ(Inode("hwsetting.hwj4"), 0u) << "no block of zeros to be applied later";
    HardwareSettingsBlock block;
    block.knobDO1 = -30;
    block.mixer2[0] = 100;
    ASSERT_EQ(SaveHardwareSettingsFile(Folder(), block), WriteResult::Written);
    EXPECT_EQ(PatchHardwareSettingsUiSize(Folder(), 1), WriteResult::Written);
    block.uiSize = 1;
    // After the patch the file equals the saved block with only uiSize changed; knobDO1 and mixer2
    // are kept.
    EXPECT_EQ(ReadHost("hwsetting.hwj4"), HardwareSettingsBytes(block));
}

}  // namespace
