// The MD5 digest of files, through the Win32 stand-in's file paths.
#include "file_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Each byte becomes one char16_t unit, so only ASCII paths come through unchanged.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class FileDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the run's random seed with the fixture's address, so runs with
        // different seeds, or fixtures at different addresses, write into different folders.
        folder_ = std::filesystem::temp_directory_path() /
                  ("file_digest_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                   std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(folder_);
    }
    // remove_all deletes the folder together with every file the test wrote into it.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::u16string Write(const std::string& name, const std::string& bytes) {
        const auto path = folder_ / name;
        // Binary mode writes bytes such as "\r\n" exactly as given, with no newline translation.
        std::ofstream(path, std::ios::binary) << bytes;
        return Wide(path.string());
    }

    std::filesystem::path folder_;
};

TEST_F(FileDigestTest, KnownDigestsAsLowercaseHex) {
    const std::pair<std::string, const char*> rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"\r\n\x1a", "658b5d7ffc63ba3b327351d7c29d6c7b"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        // Across many read blocks and a partial last one.
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    int n = 0;
    for (const auto& [bytes, digest] : rows) {
        SCOPED_TRACE(digest);
        // Each row gets its own numbered file, so no row reads another row's bytes.
        EXPECT_EQ(ComputeFileMd5(Write(std::to_string(n++) + ".bin", bytes)), digest);
    }
}

TEST_F(FileDigestTest, UnreadablePathsGiveEmptyText) {
    EXPECT_EQ(ComputeFileMd5(Wide((folder_ / "missing.bin").string())), "");
    // A missing file, a folder and an empty path each give the empty string rather than a digest.
    EXPECT_EQ(ComputeFileMd5(Wide(folder_.string())), "");  // a folder is no file
    EXPECT_EQ(ComputeFileMd5(u""), "");
}

TEST(NqLogTest, NeverOpenedWritesNothing) {
    wnf::NQ_Log log("Debug");
    EXPECT_EQ(log.name(), "Debug");
    EXPECT_FALSE(log.is_open());
    log << "dropped";
    // A log that was never opened sets its fail state on a write and keeps nothing.
    EXPECT_TRUE(log.fail());
}

}  // namespace
