// The common file dialogs of the Win32 stand-in: the test's script answers
// each dialog in turn with a path or a cancel, and every call is recorded
// with what the program gave it.
#include <windows.h>
#include <commdlg.h>

#include "win32sim/shell.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Dialog {
    WCHAR file[260] = {};
    OPENFILENAMEW ofn{};
    explicit Dialog(DWORD maxFile = 260, const WCHAR* defExt = u"cfj4") {
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = reinterpret_cast<HWND>(0x1234);
        ofn.lpstrFilter = u"Text Files(*.cfj4)\0*.cfj4\0All Files(*.*)\0*.*\0";
        ofn.lpstrFile = file;
        ofn.nMaxFile = maxFile;
        ofn.lpstrInitialDir = u"C:\\Users\\User\\Documents\\Vastel";
        ofn.lpstrTitle = u"Save To";
        ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
        ofn.FlagsEx = OFN_EX_NOPLACESBAR;
        ofn.lpstrDefExt = defExt;
    }
};

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override { win32sim::FileDialogScript().Clear(); }
    void TearDown() override { win32sim::FileDialogScript().Clear(); }
};

// Answers are used in order; a dialog with none left is cancelled. The
// chosen path lands in the buffer with the name's and extension's offsets;
// a name without an extension gets the default one.
TEST_F(FileDialogTest, TheScriptAnswersInOrderAndTheDefaultExtensionIsAdded) {
    auto script = win32sim::FileDialogScript();
    script.Choose(u"C:\\d\\mix.cfj4");
    script.Cancel();
    script.Choose(u"C:\\d\\plain");
    script.Choose(u"C:\\d.x\\plain");
    EXPECT_EQ(script.Pending(), 4);

    struct Row {
        bool save;
        BOOL result;
        const char16_t* path;
        WORD offset, extension;
    } rows[] = {
        {false, TRUE, u"C:\\d\\mix.cfj4", 5, 9},
        {true, FALSE, u"", 0, 0},
        {true, TRUE, u"C:\\d\\plain.cfj4", 5, 11},
        {false, TRUE, u"C:\\d.x\\plain.cfj4", 7, 13},
        {false, FALSE, u"", 0, 0},  // nothing queued: cancelled
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.save ? "save " : "open ") + std::to_string(&row - rows));
        Dialog d;
        EXPECT_EQ(row.save ? GetSaveFileNameW(&d.ofn) : GetOpenFileNameW(&d.ofn), row.result);
        EXPECT_EQ(std::u16string(d.file), row.path);
        EXPECT_EQ(CommDlgExtendedError(), 0u);
        if (row.result) {
            EXPECT_EQ(d.ofn.nFileOffset, row.offset);
            EXPECT_EQ(d.ofn.nFileExtension, row.extension);
        }
    }

    const auto calls = script.Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_FALSE(calls[0].save);
    EXPECT_TRUE(calls[1].save);
    EXPECT_TRUE(calls[0].chosen);
    EXPECT_FALSE(calls[1].chosen);
    EXPECT_FALSE(calls[4].chosen);
    EXPECT_EQ(calls[0].owner, reinterpret_cast<HWND>(0x1234));
    EXPECT_EQ(calls[0].filter, std::u16string(u"Text Files(*.cfj4)\0*.cfj4\0All Files(*.*)\0*.*\0", 45));
    EXPECT_EQ(calls[0].initialDir, u"C:\\Users\\User\\Documents\\Vastel");
    EXPECT_EQ(calls[0].title, u"Save To");
    EXPECT_EQ(calls[0].defaultExtension, u"cfj4");
    EXPECT_EQ(calls[0].flags, 0x802u);
    EXPECT_EQ(calls[0].flagsEx, 1u);
    EXPECT_EQ(calls[0].maxFile, 260u);
}

// A path that does not fit the buffer fails with FNERR_BUFFERTOOSMALL and
// the characters needed; without a default extension none is added.
TEST_F(FileDialogTest, APathLongerThanTheBufferFailsAndSaysWhatItNeeds) {
    auto script = win32sim::FileDialogScript();
    script.Choose(u"C:\\a\\b.cfj4");  // 11 characters and the zero
    Dialog small(11);
    EXPECT_FALSE(GetOpenFileNameW(&small.ofn));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(FNERR_BUFFERTOOSMALL));
    EXPECT_EQ(small.file[0], 12);

    script.Choose(u"C:\\a\\b");
    Dialog noExt(260, nullptr);
    EXPECT_TRUE(GetSaveFileNameW(&noExt.ofn));
    EXPECT_EQ(std::u16string(noExt.file), u"C:\\a\\b");
    EXPECT_EQ(noExt.ofn.nFileExtension, 6);

    OPENFILENAMEW none{};
    EXPECT_FALSE(GetOpenFileNameW(&none)) << "no buffer";
    EXPECT_NE(CommDlgExtendedError(), 0u);
}

}  // namespace
