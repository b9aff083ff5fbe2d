// `LoadConfig`: quotes removed, the 5-character rule, and the value cleared
// after a failed or a successful load (never when nothing was loaded).
#include "pending_config.h"
#include "settings_apply.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace faderdeck;
using settings_test::ScratchFolder;

// Logs every Read and Clear by name; the tests' report callbacks can log into the same vector, so
// one log shows the order of read, report and clear.
class FakeStore : public PendingConfigStore {
public:
    // Hands back value even when present is false, so a test can show that text from a failed Read
    // is ignored.
    bool Read(std::u16string* text) override {
        log.push_back("read");
        *text = value;
        return present;
    }
    void Clear() override {
        log.push_back("clear");
        value.clear();
    }
    bool present = true;
    std::u16string value;
    std::vector<std::string> log;
};

// Every double quote goes, not only the outer pair, as "a"b"c.cfj4" becoming abc.cfj4 shows; 5
// characters or fewer name no file, so "a.cfj" (5) gives empty while "ab.cf4" (6) is kept.
TEST(PendingConfigPath, QuotesGoAndShortTextsNameNoFile) {
    struct Row {
        std::u16string stored;
        std::u16string path;
    };
    const Row rows[] = {
        {u"\"C:\\d\\a.cfj4\"", u"C:\\d\\a.cfj4"},
        {u"C:\\d\\a.cfj4", u"C:\\d\\a.cfj4"},
        {u"\"a\"b\"c.cfj4\"", u"abc.cfj4"},
        {u"a.cfj", u""},           // 5 characters
        {u"\"a.cf\"", u""},        // 4 after the quotes go
        {u"ab.cf4", u"ab.cf4"},    // 6
        {u"\"\"\"\"\"\"\"", u""},  // quotes only
        {u"", u""},
    };
    for (const Row& row : rows) {
        // Narrows each UTF-16 unit to a char, which is enough for these ASCII rows.
        SCOPED_TRACE(std::string(row.stored.begin(), row.stored.end()));
        EXPECT_EQ(PendingConfigPath(row.stored), row.path);
    }
}

using PendingConfig = ScratchFolder;

// Neither call loads: "a.c" is 3 characters once its quotes go, and the second Read returns false;
// in both cases nothing is reported.
TEST_F(PendingConfig, ValueStaysWhenNothingCanBeNamed) {
    FakeStore store;
    store.value = u"\"a.c\"";
    MixerSettingsBlock block;
    ChannelNameTable names;
    int reports = 0;
    EXPECT_EQ(TakePendingConfig(store, &block, &names, [&] { ++reports; }), PendingConfigResult::None);
    // The unusable text is still stored because Clear was not called.
    EXPECT_EQ(store.value, u"\"a.c\"");
    store.present = false;
    store.value = PathOf("x.cfj4");
    EXPECT_EQ(TakePendingConfig(store, &block, &names, [&] { ++reports; }), PendingConfigResult::None);
    EXPECT_EQ(reports, 0);
    // Two reads and no clear: nothing was loaded, so the stored value is left alone.
    EXPECT_EQ(store.log, (std::vector<std::string>{"read", "read"}));
}

// Files one byte below and one above the 5432-byte config size both fail; the report comes before
// the clear, and the name table keeps its old entry.
TEST_F(PendingConfig, WrongSizeIsReportedThenCleared) {
    for (std::size_t size : {std::size_t{5431}, std::size_t{5433}}) {
        SCOPED_TRACE(size);
        WriteHost("bad.cfj4", std::vector<std::uint8_t>(size, 1));
        FakeStore store;
        store.value = u"\"" + PathOf("bad.cfj4") + u"\"";
        MixerSettingsBlock block;
        ChannelNameTable names;
        names[0] = u"kept";
        EXPECT_EQ(TakePendingConfig(store, &block, &names, [&] { store.log.push_back("report"); }),
                  PendingConfigResult::Failed);
        EXPECT_EQ(store.log, (std::vector<std::string>{"read", "report", "clear"}));
        EXPECT_EQ(names[0], u"kept");
    }
}

// A name with a space, wrapped in quotes, still loads, and success clears the value without a
// report.
TEST_F(PendingConfig, QuotedPathLoadsAndClears) {
    PanelValues v;
    v.mixer2[0] = 42;
    ChannelNameTable saved;
    saved[5] = u"Synth";
    ASSERT_TRUE(SaveMixerConfigFile(PathOf("my set.cfj4"), MixerBlockOf(v), saved));
    FakeStore store;
    store.value = u"\"" + PathOf("my set.cfj4") + u"\"";
    MixerSettingsBlock block;
    ChannelNameTable names;
    int reports = 0;
    EXPECT_EQ(TakePendingConfig(store, &block, &names, [&] { ++reports; }), PendingConfigResult::Loaded);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(store.log, (std::vector<std::string>{"read", "clear"}));
    EXPECT_EQ(block.mixer2[0], 42);
    EXPECT_EQ(names[5], u"Synth");
}

}  // namespace
