// Firmware images of the API library (see firmware_image.h).
#include "firmware_image.h"

#include "xstatus.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace nembra {

void FirmwareImage::Replace(std::uint8_t* data, std::uint32_t size) {
    delete[] data_;
    data_ = data;
    size_ = size;
}

void FirmwareImage::Unload() { Replace(nullptr, 0); }

std::uint32_t FirmwareImage::LoadFromBuffer(const void* data, std::uint32_t size) {
    if (data == nullptr || size == 0) return XSTATUS_INVALID_PARAMETER;
    // The loaded image goes first: a load that fails leaves none, so a
    // program that ignores the error has nothing old to flash.
    Unload();
    auto* copy = new (std::nothrow) std::uint8_t[size];
    if (copy == nullptr) return XSTATUS_NO_MEMORY;
    std::memcpy(copy, data, size);
    Replace(copy, size);
    return 0;
}

namespace {

// Closes the file on every way out.
class FileCloser {
public:
    explicit FileCloser(std::FILE* f) : f_(f) {}
    ~FileCloser() {
        if (f_ != nullptr) std::fclose(f_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    std::FILE* f_;
};

}  // namespace

std::uint32_t FirmwareImage::LoadFromFile(const WCHAR* path) {
    if (path == nullptr || path[0] == 0) return XSTATUS_INVALID_PARAMETER;
    std::FILE* f = _wfsopen(path, TEXT_W("rb"), _SH_DENYWR);
    if (f == nullptr) return XSTATUS_OPEN_FILE_FAILED;
    FileCloser closer(f);
    // The size in 64 bits: a file of 4 GiB or more must not pass as a small
    // one once counted in 32.
    if (_fseeki64(f, 0, SEEK_END) != 0) return XSTATUS_FAILED;
    long long end = _ftelli64(f);
    if (end < 0 || _fseeki64(f, 0, SEEK_SET) != 0) return XSTATUS_FAILED;
    const auto size = static_cast<std::uint64_t>(end);
    if (size == 0 || size > kFirmwareImageMaxBytes) return XSTATUS_INVALID_FILE;
    const auto bytes = static_cast<std::uint32_t>(size);
    auto* data = new (std::nothrow) std::uint8_t[bytes];
    if (data == nullptr) return XSTATUS_NO_MEMORY;
    if (std::fread(data, 1, bytes, f) != bytes) {
        delete[] data;
        return XSTATUS_READ_FILE_FAILED;
    }
    Replace(data, bytes);
    return 0;
}

std::uint32_t ParseDfuFunctionalDescriptor(const std::uint8_t* bytes, std::uint32_t length,
                                           DfuFunctionalDescriptor* descriptor) {
    if (bytes == nullptr || descriptor == nullptr) return XSTATUS_INVALID_PARAMETER;
    // bLength 7 is the DFU 1.0 form without bcdDFUVersion; wTransferSize
    // (offsets 5 and 6) is in both.
    if (length < 7) return XSTATUS_INVALID_DESCRIPTOR;
    const std::uint8_t bLength = bytes[0];
    if ((bLength != 7 && bLength != 9) || bLength > length) return XSTATUS_INVALID_DESCRIPTOR;
    const auto transferSize = static_cast<std::uint16_t>(bytes[5] | (bytes[6] << 8));
    if (transferSize == 0) return XSTATUS_INVALID_DESCRIPTOR;
    descriptor->bLength = bLength;
    descriptor->bmAttributes = bytes[2];
    descriptor->wTransferSize = transferSize;
    return 0;
}

std::uint32_t DfuBlockSize(const DfuFunctionalDescriptor& descriptor) {
    return descriptor.wTransferSize < kDfuMaxBlockBytes ? descriptor.wTransferSize : kDfuMaxBlockBytes;
}

std::uint64_t DfuBlockWalk::BlockCount() const {
    if (blockSize_ == 0) return 0;
    return (static_cast<std::uint64_t>(imageSize_) + blockSize_ - 1) / blockSize_;
}

bool DfuBlockWalk::Next(DfuBlock* block) {
    if (blockSize_ == 0 || offset_ >= imageSize_) return false;
    const std::uint64_t left = imageSize_ - offset_;
    block->number = static_cast<std::uint16_t>(index_ & 0xFFFF);
    block->offset = static_cast<std::uint32_t>(offset_);
    block->length = static_cast<std::uint32_t>(left < blockSize_ ? left : blockSize_);
    offset_ += block->length;
    ++index_;
    return true;
}

}  // namespace nembra
