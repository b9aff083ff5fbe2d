// The start-up's pure parts: where a command line names a mixer
// configuration file, and the file type's open command.
#include "program.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgramUnitTest, FindConfigExtensionCountsOnlyAHitAboveIndexZero) {
    const struct {
        std::u16string text;
        int index;
        bool names;
    } rows[] = {
        {u"\"C:\\d\\a.cfj4\"", 7, true},
        {u"C:\\d\\a.cfj4", 6, true},
        {u".cfj4", 0, false},
        {u"X.CFJ4", -1, false},
        {u"a.b.cfj4x", 3, true},  // whatever follows the four characters
        {u"a.cfj", -1, false},
        {u"-hide", -1, false},
        {u"", -1, false},
        {u"C:\\my.files\\a.cfj4", 13, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text.begin(), row.text.end()));
        EXPECT_EQ(faderdeck::FindConfigExtension(row.text), row.index);
        EXPECT_EQ(faderdeck::NamesConfigFile(row.text), row.names);
    }
}

// Both the program and the file are quoted: a folder with a blank still
// starts the program with the whole path of the file.
TEST(ProgramUnitTest, TheOpenCommandQuotesTheProgramAndTheFile) {
    EXPECT_EQ(faderdeck::OpenCommand(u"C:\\Program Files\\Vastel\\faderdeck.exe"),
              u"\"C:\\Program Files\\Vastel\\faderdeck.exe\" \"%1\"");
}

}  // namespace
