// Firmware images: loading from a file or a buffer (every refusal of a file
// or of a buffer's arguments keeps the image loaded before; a buffer load
// without memory leaves none), the DFU functional descriptor the download
// relies on, and the division of an image into DFU blocks.
#include "firmware_image.h"

#include "xstatus.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

// The image's copies come from the nothrow array form; a test can make the
// next one fail as an exhausted heap would.
namespace {
bool g_failNextNothrowArray = false;
}  // namespace

void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    if (g_failNextNothrowArray) {
        g_failNextNothrowArray = false;
        return nullptr;
    }
    try {
        return ::operator new[](bytes);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using nembra::DfuBlock;
using nembra::DfuBlockWalk;
using nembra::DfuFunctionalDescriptor;
using nembra::FirmwareImage;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class FirmwareImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/firmware_image_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = folder_ + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f << bytes;
        return path;
    }
    // A file of size bytes that takes no room (sizes beyond any real image).
    std::string Sparse(const std::string& name, std::uint64_t size) {
        std::string path = Write(name, "");
        EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
        return path;
    }

    std::string folder_;
};

TEST_F(FirmwareImageTest, FileLoadsWhole) {
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>(i * 7));
    bytes[20] = '\x1A';  // read as bytes: no text-mode end of file,
    bytes[21] = '\r';    // no line-end translation
    bytes[22] = '\n';
    FirmwareImage image;
    EXPECT_FALSE(image.IsLoaded());
    ASSERT_EQ(image.LoadFromFile(Wide(Write("fw.bin", bytes)).c_str()), 0u);
    ASSERT_EQ(image.Size(), 10000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.Data()), image.Size()), bytes);
    image.Unload();
    EXPECT_FALSE(image.IsLoaded());
    EXPECT_EQ(image.Size(), 0u);
    ASSERT_EQ(image.LoadFromFile(Wide(Write("one.bin", "x")).c_str()), 0u);
    EXPECT_EQ(image.Size(), 1u);
}

// Every file the library refuses, with its status; the image loaded before
// stays loaded.
TEST_F(FirmwareImageTest, RefusedFilesKeepTheLoadedImage) {
    const std::uint64_t cap = nembra::kFirmwareImageMaxBytes;
    struct Row {
        const char* what;
        std::string path;
        std::uint32_t status;
    } rows[] = {
        {"missing", folder_ + "/missing.bin", XSTATUS_OPEN_FILE_FAILED},
        {"a folder", folder_, XSTATUS_OPEN_FILE_FAILED},
        {"empty", Write("empty.bin", ""), XSTATUS_INVALID_FILE},
        {"one byte above the cap", Sparse("cap1.bin", cap + 1), XSTATUS_INVALID_FILE},
        // A 32-bit size would see 16 bytes, and 0 bytes.
        {"4 GiB + 16: too big, not 16 bytes", Sparse("wrap16.bin", 0x100000010ull), XSTATUS_INVALID_FILE},
        {"exactly 4 GiB: too big, not empty", Sparse("wrap0.bin", 0x100000000ull), XSTATUS_INVALID_FILE},
        // sysfs gives its attribute files a size of a page and far fewer
        // bytes: a file that reads short.
        {"reads fewer bytes than its size", "/sys/devices/system/cpu/online", XSTATUS_READ_FILE_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FirmwareImage image;
        ASSERT_EQ(image.LoadFromBuffer("keep", 4), 0u);
        EXPECT_EQ(image.LoadFromFile(Wide(row.path).c_str()), row.status);
        ASSERT_EQ(image.Size(), 4u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.Data()), 4), "keep");
    }
    FirmwareImage image;
    EXPECT_EQ(image.LoadFromFile(nullptr), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(image.LoadFromFile(u""), XSTATUS_INVALID_PARAMETER);
    // At the cap exactly, the file loads.
    EXPECT_EQ(image.LoadFromFile(Wide(Sparse("cap.bin", cap)).c_str()), 0u);
    EXPECT_EQ(image.Size(), cap);
}

TEST_F(FirmwareImageTest, BufferLoadCopies) {
    FirmwareImage image;
    EXPECT_EQ(image.LoadFromBuffer(nullptr, 4), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(image.LoadFromBuffer("abcd", 0), XSTATUS_INVALID_PARAMETER);
    EXPECT_FALSE(image.IsLoaded());
    char data[] = "abcd";
    ASSERT_EQ(image.LoadFromBuffer(data, 4), 0u);
    data[0] = 'z';  // the caller's buffer is not the image
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.Data()), image.Size()), "abcd");
    ASSERT_EQ(image.LoadFromBuffer("xy", 2), 0u);  // replaces
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.Data()), image.Size()), "xy");
}

// A buffer load that finds no memory leaves no image: the one loaded before
// is gone, so nothing old is flashed by a program that ignores the error.
TEST_F(FirmwareImageTest, AFailedBufferLoadLeavesNoImage) {
    FirmwareImage image;
    ASSERT_EQ(image.LoadFromBuffer("old image", 9), 0u);
    g_failNextNothrowArray = true;
    EXPECT_EQ(image.LoadFromBuffer("new image", 9), XSTATUS_NO_MEMORY);
    g_failNextNothrowArray = false;
    EXPECT_FALSE(image.IsLoaded());
    EXPECT_EQ(image.Size(), 0u);
    EXPECT_EQ(image.Data(), nullptr);
}

// The functional descriptor as the device returned it (9 bytes asked for).
TEST(DfuFunctionalDescriptorTest, OnlyUsableDescriptorsPass) {
    struct Row {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint32_t status;
        std::uint16_t transferSize;
    } rows[] = {
        {"DFU 1.1, 9 bytes", {9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x10, 0x10, 0x01}, 0, 4096},
        {"DFU 1.0, 7 bytes", {7, 0x21, 0x01, 0x00, 0x01, 0x40, 0x00}, 0, 64},
        {"short answer", {9, 0x21, 0x0B, 0xFF, 0x00, 0x00}, XSTATUS_INVALID_DESCRIPTOR, 0},
        {"bLength 9 in 7 bytes", {9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x10}, XSTATUS_INVALID_DESCRIPTOR, 0},
        {"bLength 8", {8, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x10, 0x10, 0x01}, XSTATUS_INVALID_DESCRIPTOR, 0},
        {"bLength 0", {0, 0, 0, 0, 0, 0, 0, 0, 0}, XSTATUS_INVALID_DESCRIPTOR, 0},
        {"wTransferSize 0: no block would move", {9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x01},
         XSTATUS_INVALID_DESCRIPTOR, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DfuFunctionalDescriptor d{};
        EXPECT_EQ(nembra::ParseDfuFunctionalDescriptor(row.bytes.data(), static_cast<std::uint32_t>(row.bytes.size()),
                                                       &d),
                  row.status);
        if (row.status == 0) {
            EXPECT_EQ(d.wTransferSize, row.transferSize);
            EXPECT_EQ(d.bLength, row.bytes[0]);
        }
    }
    DfuFunctionalDescriptor d{};
    const std::uint8_t attributes[] = {9, 0x21, 0x05, 0, 0, 0x00, 0x20, 0x10, 0x01};
    ASSERT_EQ(nembra::ParseDfuFunctionalDescriptor(attributes, 9, &d), 0u);
    EXPECT_TRUE(d.CanDownload());
    EXPECT_FALSE(d.CanUpload());
    EXPECT_TRUE(d.ManifestationTolerant());
    EXPECT_EQ(nembra::DfuBlockSize(d), 4096u);  // 8192 is limited to 4096
    EXPECT_EQ(nembra::ParseDfuFunctionalDescriptor(nullptr, 9, &d), XSTATUS_INVALID_PARAMETER);
}

std::vector<DfuBlock> Walk(std::uint32_t imageSize, std::uint32_t blockSize) {
    DfuBlockWalk walk(imageSize, blockSize);
    std::vector<DfuBlock> blocks;
    DfuBlock b{};
    while (walk.Next(&b)) blocks.push_back(b);
    return blocks;
}

TEST(DfuBlockWalkTest, BlocksCoverTheImageInOrder) {
    // 10000 bytes in 4096-byte blocks: 4096, 4096, 1808; the final empty
    // block is then numbered 3.
    std::vector<DfuBlock> blocks = Walk(10000, 4096);
    ASSERT_EQ(blocks.size(), 3u);
    const DfuBlock expected[] = {{0, 0, 4096}, {1, 4096, 4096}, {2, 8192, 1808}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i].number, expected[i].number);
        EXPECT_EQ(blocks[i].offset, expected[i].offset);
        EXPECT_EQ(blocks[i].length, expected[i].length);
    }
    EXPECT_EQ(DfuBlockWalk(10000, 4096).BlockCount(), 3u);
    EXPECT_EQ(Walk(8192, 4096).size(), 2u);  // an exact multiple has no short block
    EXPECT_TRUE(Walk(0, 4096).empty());
    EXPECT_TRUE(Walk(100, 0).empty());  // never an endless walk
    EXPECT_EQ(DfuBlockWalk(100, 0).BlockCount(), 0u);

    // Block numbers are 16 bits and wrap; offsets and the count do not.
    blocks = Walk(64u * 65537u, 64);
    ASSERT_EQ(blocks.size(), 65537u);
    EXPECT_EQ(blocks[65535].number, 65535);
    EXPECT_EQ(blocks[65536].number, 0);
    EXPECT_EQ(blocks[65536].offset, 64u * 65536u);
    DfuBlockWalk largest(0xFFFFFFFFu, 4096);
    EXPECT_EQ(largest.BlockCount(), 1048576u);
    DfuBlock b{};
    std::uint64_t total = 0;
    std::uint32_t last = 0;
    while (largest.Next(&b)) {
        total += b.length;
        last = b.length;
    }
    EXPECT_EQ(total, 0xFFFFFFFFull);
    EXPECT_EQ(last, 4095u);
}

}  // namespace
