// What the settings tests share: a scratch folder on the host, reached by
// its path as a program gives it, and little-endian fields of file bytes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace settings_test {

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::int32_t I32At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::int32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/panel_settings_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        host_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + host_).c_str()); }

    // The folder as the package sees it.
    std::u16string Folder() const { return Wide(host_); }
    std::u16string PathOf(const std::string& name) const { return Wide(host_ + "\\" + name); }
    std::string Host(const std::string& name) const { return host_ + "/" + name; }

    void WriteHost(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream f(Host(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::uint8_t> ReadHost(const std::string& name) {
        std::ifstream f(Host(name), std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    ino_t Inode(const std::string& name) {
        struct stat st {};
        if (stat(Host(name).c_str(), &st) != 0) return 0;
        return st.st_ino;
    }

    std::string host_;
};

}  // namespace settings_test
