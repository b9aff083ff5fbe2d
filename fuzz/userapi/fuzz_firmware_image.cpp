// Firmware image files as a program may hand them to the library: any bytes
// through the file loader (64-bit size, cap, whole read), the buffer loader,
// the DFU functional descriptor check and the DFU block walk. A loaded image
// must be the file's bytes exactly, and the blocks must cover it once, in
// order, each within the block size.
#include "firmware_image.h"

#include "xstatus.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const std::string& ImagePath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/fuzz_firmware_image_XXXXXX";
        int fd = mkstemp(pattern);
        if (fd < 0) std::abort();
        close(fd);
        return std::string(pattern);
    }();
    return path;
}

void CheckWalk(std::uint32_t imageSize, std::uint32_t blockSize) {
    nembra::DfuBlockWalk walk(imageSize, blockSize);
    nembra::DfuBlock block{};
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    while (walk.Next(&block)) {
        if (block.offset != offset || block.length == 0 || block.length > blockSize) std::abort();
        if (block.number != static_cast<std::uint16_t>(count)) std::abort();
        offset += block.length;
        ++count;
    }
    if (offset != (blockSize == 0 ? 0 : imageSize) || count != walk.BlockCount()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = ImagePath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    nembra::FirmwareImage image;
    const std::uint32_t status = image.LoadFromFile(Wide(path).c_str());
    if (size == 0) {
        if (status != XSTATUS_INVALID_FILE || image.IsLoaded()) std::abort();
    } else if (size > nembra::kFirmwareImageMaxBytes) {
        if (status != XSTATUS_INVALID_FILE) std::abort();
    } else {
        if (status != 0 || image.Size() != size || std::memcmp(image.Data(), data, size) != 0) std::abort();
    }

    nembra::FirmwareImage copy;
    const std::uint32_t bufferStatus = copy.LoadFromBuffer(data, static_cast<std::uint32_t>(size));
    if ((size == 0) != (bufferStatus == XSTATUS_INVALID_PARAMETER)) std::abort();

    // The image's first bytes as a functional descriptor answer, and the
    // walk of the image with the block size it gives.
    nembra::DfuFunctionalDescriptor descriptor{};
    const auto answer = static_cast<std::uint32_t>(size < 9 ? size : 9);
    if (nembra::ParseDfuFunctionalDescriptor(data, answer, &descriptor) == 0) {
        if ((descriptor.bLength != 7 && descriptor.bLength != 9) || descriptor.bLength > answer) std::abort();
        const std::uint32_t blockSize = nembra::DfuBlockSize(descriptor);
        if (blockSize == 0 || blockSize > nembra::kDfuMaxBlockBytes) std::abort();
        CheckWalk(image.Size(), blockSize);
    }
    if (size >= 2) CheckWalk(image.Size(), static_cast<std::uint32_t>(data[0] | (data[1] << 8)));
    std::remove(path.c_str());  // nothing is left behind when the run ends
    return 0;
}
