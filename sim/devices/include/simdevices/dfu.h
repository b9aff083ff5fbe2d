// The simulated device's firmware-update side: a USB DFU 1.1 peer.
//
// In run mode the device answers DFU_DETACH (and, with vendor requests,
// 0xF2) on its DFU runtime interface and re-enumerates in DFU mode: its own
// idProduct, the same serial number, one configuration with interface 0
// (class 0xFE/1, protocol 2, one alternate setting per target) and the DFU
// functional descriptor. In DFU mode it runs the DFU 1.1 state machine with
// its timing in bus time (bwPollTimeout of dfuDNBUSY and dfuMANIFEST), checks
// block numbers and wLength, verifies the image at manifestation and comes
// back in run mode with the image's version as bcdDevice.
//
// DeviceModel owns one when its profile has behaviour.dfu and calls it under
// its own lock: Handle for every class request, OnBusReset for every bus
// reset. What DFU 1.1 leaves open and how the model decides is in
// sim/devices/README.md ("DFU mode").
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "simdevices/profile.h"
#include "usbsim/function.h"

namespace simdev {

class DeviceModel;

enum class DfuState : std::uint8_t {
    AppIdle = 0,
    AppDetach = 1,
    Idle = 2,
    DnloadSync = 3,
    DnBusy = 4,
    DnloadIdle = 5,
    ManifestSync = 6,
    Manifest = 7,
    ManifestWaitReset = 8,
    UploadIdle = 9,
    Error = 10,
};

enum class DfuStatus : std::uint8_t {
    Ok = 0x00,
    ErrTarget = 0x01,
    ErrFile = 0x02,
    ErrWrite = 0x03,
    ErrVerify = 0x07,
    ErrAddress = 0x08,
    ErrNotDone = 0x09,
    ErrPor = 0x0D,
    ErrUnknown = 0x0E,
    ErrStalledPkt = 0x0F,
};

// DFU class requests (bRequest) and the vendor requests of the device.
enum DfuRequest : std::uint8_t {
    kDfuDetach = 0,
    kDfuDnload = 1,
    kDfuUpload = 2,
    kDfuGetStatus = 3,
    kDfuClrStatus = 4,
    kDfuGetState = 5,
    kDfuAbort = 6,
    kDfuVendorRevert = 0xF1,
    kDfuVendorEnter = 0xF2,
    kDfuVendorLeave = 0xF3,
    kDfuVendorTarget = 0xF4,
};

// The DFU suffix (DFU 1.1 appendix B): the last 16 bytes of an image file,
// bcdDevice, idProduct, idVendor, bcdDFU 0x0100, "UFD", bLength 16, dwCRC
// over every byte before dwCRC (CRC-32, reflected 0xEDB88320, start
// 0xFFFFFFFF, no final inversion).
std::uint32_t DfuSuffixCrc(const std::uint8_t* bytes, std::size_t size);
Bytes WithDfuSuffix(Bytes firmware, std::uint16_t bcdDevice, std::uint16_t idProduct, std::uint16_t idVendor);

class DfuFunction {
public:
    // `runProfile` is the profile as loaded (run mode); `behaviour` its dfu block.
    DfuFunction(const Profile& runProfile, const DfuBehaviour& behaviour);

    struct Descriptors {
        Bytes device;
        std::vector<Bytes> configurations;
    };

    // A class request: the answer when it is for the DFU interface of the
    // mode the device is in, else nullopt (not mine).
    std::optional<usbsim::TransferResult> Handle(DeviceModel& model, const usbsim::SetupPacket& setup,
                                                 std::uint8_t* data);
    // A bus reset: the descriptors to answer from now on when the device
    // changes mode with it (after its own detach, or in appDETACH within the
    // detach time-out, or in dfuMANIFEST-WAIT-RESET), else nullopt.
    std::optional<Descriptors> OnBusReset(std::uint64_t nowUs);

    // --- what the device holds (as of its last request or reset) ---
    bool InDfuMode() const { return dfuMode_; }
    DfuState State() const { return state_; }
    DfuStatus Status() const { return status_; }
    // The firmware of a target; target 0 carries the device's version.
    const Bytes& Image(std::uint8_t target) const { return images_.at(target); }
    const Bytes& FactoryImage() const { return factory_; }
    std::uint16_t Version() const { return version_; }
    // Run-mode and DFU-mode descriptor sets.
    Descriptors RunDescriptors() const;
    Descriptors DfuDescriptors() const;
    const DfuBehaviour& Behaviour() const { return b_; }
    void SetStrict(bool strict) { b_.strict = strict; }
    void SetReattachMs(std::int64_t ms) { b_.reattachMs = ms; }
    void SetBusyPolls(std::uint32_t polls) { b_.busyPolls = polls; }
    void SetPollTimeoutMs(std::uint32_t ms) { b_.pollTimeoutMs = ms; }
    // The firmware faults from now on (a default DfuFaults: none).
    void SetFaults(const DfuFaults& faults) { b_.faults = faults; }

private:
    using Result = usbsim::TransferResult;

    Result RunMode(DeviceModel& model, const usbsim::SetupPacket& s, std::uint8_t* data);
    Result DfuMode(DeviceModel& model, const usbsim::SetupPacket& s, std::uint8_t* data);
    Result Dnload(DeviceModel& model, const usbsim::SetupPacket& s, const std::uint8_t* data, std::uint8_t target);
    Result Upload(const usbsim::SetupPacket& s, std::uint8_t* data, std::uint8_t target);
    Result GetStatus(const usbsim::SetupPacket& s, std::uint8_t* data);
    Result StatusAnswer(const usbsim::SetupPacket& s, std::uint8_t* data, DfuState shown, std::uint32_t pollMs);
    Result StateAnswer(const usbsim::SetupPacket& s, std::uint8_t* data);
    Result Fail(DfuStatus status);  // stall, dfuERROR
    Result Leave(DeviceModel& model);
    void Advance(std::uint64_t nowUs);  // the transitions bus time makes
    void StartManifest();
    void Commit();
    DfuStatus Verify(const Bytes& image) const;
    std::uint8_t Target(DeviceModel& model) const;
    bool Valid(DfuRequest request, const usbsim::SetupPacket& s) const;

    DfuBehaviour b_;
    Bytes runDevice_;
    std::vector<Bytes> runConfigurations_;
    std::uint8_t runInterface_ = 0xFF;  // the run-mode DFU interface; 0xFF: none
    Bytes functional_;                  // as the DFU-mode configuration carries it
    std::uint16_t vendorId_ = 0;
    std::uint16_t runProductId_ = 0;
    std::uint8_t attributes_ = 0;
    std::uint16_t detachTimeOut_ = 0;
    std::uint16_t transferSize_ = 0;
    std::uint8_t iInterface_ = 0;

    bool dfuMode_ = false;
    std::optional<bool> pendingMode_;   // the mode the next bus reset brings (own detach)
    DfuState state_ = DfuState::AppIdle;
    DfuStatus status_ = DfuStatus::Ok;
    std::uint64_t nowUs_ = 0;
    std::uint64_t detachUntilUs_ = 0;   // appDETACH: a reset before this enters DFU mode
    std::uint64_t busyUntilUs_ = 0;     // dfuDNBUSY / dfuMANIFEST: end of the poll time
    std::uint32_t busyLeft_ = 0;        // dfuDNBUSY rounds left for the block in progress
    bool manifested_ = false;           // tolerant: manifestation done, the next status gives dfuIDLE
    bool manifestedFaultShown_ = false;  // the manifestedState fault was answered for this image
    std::optional<std::uint16_t> nextBlock_;  // expected wBlockNum; unset before the first block
    std::uint32_t blocksTaken_ = 0;     // blocks with data of the download in progress
    bool powerReset_ = false;           // left the bus in the middle of a download (faults.resetAfterBlocks)
    std::uint8_t loadTarget_ = 0;
    Bytes incoming_;                    // the download, committed at manifestation
    std::size_t uploadOffset_ = 0;
    std::optional<std::uint8_t> vendorTarget_;
    std::vector<Bytes> images_;
    Bytes factory_;
    std::uint16_t factoryVersion_ = 0;
    std::uint16_t version_ = 0;
};

}  // namespace simdev
