// The MD5 digest of a downloaded file, and the client library's log stream.
#pragma once

#include <fstream>
#include <string>

// 32 lowercase hexadecimal digits of the file's MD5 digest, or empty text
// when the file cannot be opened or read.
std::string ComputeFileMd5(const std::u16string& path);

namespace wnf {

// An output file stream with a name; nothing opens it unless asked.
class NQ_Log : public std::ofstream {
public:
    explicit NQ_Log(std::string name) : name_(std::move(name)) {}
    ~NQ_Log() override {
        if (is_open()) close();
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

}  // namespace wnf
