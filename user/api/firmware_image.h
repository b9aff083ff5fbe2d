// Firmware images of the API library: the image a program loads for a
// firmware update (NEMBRA_LoadFirmwareImageFromBuffer / ...FromFile), and
// the DFU download's division of an image into blocks.
//
// The library treats an image as opaque bytes: the device verifies it when
// it manifests (a bad image ends the run with the device's DFU error
// status). What the library checks is what it can know: a file that opens,
// has a size it can read in 64 bits, is neither empty nor larger than a
// firmware image can be, and reads in full; and a DFU functional
// descriptor that gives a usable transfer size.
#pragma once

#include <windows.h>

#include <cstdint>

namespace nembra {

// The largest image the library takes. Images are read whole into memory
// and counted in 32 bits; a firmware image is far below this (an upload
// reads at most 1 MiB back).
inline constexpr std::uint64_t kFirmwareImageMaxBytes = 16u * 1024u * 1024u;

// Largest DFU block the library sends or asks for.
inline constexpr std::uint32_t kDfuMaxBlockBytes = 4096;

// Heap copy of an image and its size; empty when nothing is loaded.
class FirmwareImage {
public:
    FirmwareImage() = default;
    ~FirmwareImage() { Unload(); }
    FirmwareImage(const FirmwareImage&) = delete;
    FirmwareImage& operator=(const FirmwareImage&) = delete;

    // data NULL or size 0: XSTATUS_INVALID_PARAMETER (the loaded image
    // stays). Otherwise the loaded image is freed first and a copy loaded;
    // XSTATUS_NO_MEMORY, with no image loaded, when no memory is to be had.
    std::uint32_t LoadFromBuffer(const void* data, std::uint32_t size);
    // Reads a whole file (read access, other writers denied):
    //   path NULL or empty           XSTATUS_INVALID_PARAMETER
    //   cannot be opened             XSTATUS_OPEN_FILE_FAILED
    //   size cannot be taken         XSTATUS_FAILED
    //   empty, or above the cap      XSTATUS_INVALID_FILE
    //   fewer bytes than its size    XSTATUS_READ_FILE_FAILED
    // The loaded image changes only on success; the file is always closed.
    std::uint32_t LoadFromFile(const WCHAR* path);
    void Unload();

    bool IsLoaded() const { return data_ != nullptr; }
    const std::uint8_t* Data() const { return data_; }
    std::uint32_t Size() const { return size_; }

private:
    void Replace(std::uint8_t* data, std::uint32_t size);

    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
};

// The fields of a DFU functional descriptor the update uses.
struct DfuFunctionalDescriptor {
    std::uint8_t bLength;
    std::uint8_t bmAttributes;
    std::uint16_t wTransferSize;

    bool CanDownload() const { return (bmAttributes & 0x01) != 0; }
    bool CanUpload() const { return (bmAttributes & 0x02) != 0; }
    bool ManifestationTolerant() const { return (bmAttributes & 0x04) != 0; }
};

// Reads the descriptor from the bytes the device returned: at least its
// bLength bytes, bLength 7 or 9, and a wTransferSize that is not 0 (a block
// size of 0 would never move the transfer on); XSTATUS_INVALID_DESCRIPTOR
// otherwise.
std::uint32_t ParseDfuFunctionalDescriptor(const std::uint8_t* bytes, std::uint32_t length,
                                           DfuFunctionalDescriptor* descriptor);

// Block size of a transfer: wTransferSize, at most kDfuMaxBlockBytes.
std::uint32_t DfuBlockSize(const DfuFunctionalDescriptor& descriptor);

// One block of a download: its wValue (the block number modulo 65536),
// where it starts in the image and its length.
struct DfuBlock {
    std::uint16_t number;
    std::uint32_t offset;
    std::uint32_t length;
};

// The blocks of an image of imageSize bytes, in order; after the last data
// block the download sends a zero-length block numbered BlockCount().
class DfuBlockWalk {
public:
    DfuBlockWalk(std::uint32_t imageSize, std::uint32_t blockSize) : imageSize_(imageSize), blockSize_(blockSize) {}
    // Number of data blocks (0 for an empty image or a block size of 0).
    std::uint64_t BlockCount() const;
    // The next data block; false when the image has been walked.
    bool Next(DfuBlock* block);

private:
    std::uint32_t imageSize_;
    std::uint32_t blockSize_;
    std::uint64_t offset_ = 0;
    std::uint64_t index_ = 0;
};

}  // namespace nembra
