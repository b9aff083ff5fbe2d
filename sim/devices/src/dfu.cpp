// The simulated device's DFU 1.1 side: run-mode detach, DFU-mode state
// machine, image verification and the re-enumeration between the modes.
#include "simdevices/dfu.h"

#include <algorithm>
#include <cstring>

#include "simdevices/device_model.h"

namespace simdev {

namespace {

using usbsim::SetupPacket;
using usbsim::TransferResult;

// Bits of bmAttributes, byte 2 of the functional descriptor, tested against attributes_. CanDnload
// gates Dnload and CanUpload gates Upload. ManifestationTolerant picks ManifestSync over
// ManifestWaitReset after Commit. WillDetach makes a run-mode DETACH disconnect at once instead of
// waiting for the host's reset.
constexpr std::uint8_t kCanDnload = 0x01;
constexpr std::uint8_t kCanUpload = 0x02;
constexpr std::uint8_t kManifestationTolerant = 0x04;
constexpr std::uint8_t kWillDetach = 0x08;
// The suffix is the 12 bytes WithDfuSuffix writes plus the 4-byte CRC. Its own length byte, 5
// bytes from the end, carries this value.
constexpr std::size_t kSuffixBytes = 16;

// Reads a little-endian 16-bit value and gives 0 when both bytes do not fit, so a short descriptor
// reads as zero instead of out of bounds; bytes {0x34, 0x12} at 0 give 0x1234.
std::uint16_t Le16(const Bytes& b, std::size_t at) {
    return at + 1 < b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// Writes little-endian and does nothing when the second byte would fall outside the buffer.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
    if (at + 1 >= b.size()) return;
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The version a suffixed image carries, if it has a suffix.
std::optional<std::uint16_t> SuffixVersion(const Bytes& image) {
    // Below 16 bytes there is no room for a suffix. Otherwise the 'U','F','D' bytes at offsets 8
    // to 10 of the suffix mark one, and bcdDevice is its first two bytes, as WithDfuSuffix lays
    // them out.
    if (image.size() < kSuffixBytes) return std::nullopt;
    const std::size_t s = image.size() - kSuffixBytes;
    if (image[s + 8] != 'U' || image[s + 9] != 'F' || image[s + 10] != 'D') return std::nullopt;
    return Le16(image, s);
}

}  // namespace

// Reflected CRC-32 with polynomial 0xEDB88320, computed a bit at a time from 0xFFFFFFFF. There is
// no final inversion, so the result is the bitwise complement of the common zlib CRC-32 of the
// same bytes. WithDfuSuffix and Verify both run it over every byte before the four CRC bytes.
std::uint32_t DfuSuffixCrc(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
    }
    return crc;
}

// Appends bcdDevice, idProduct and idVendor low byte first, bcdDFU as 0x00 0x01, the signature and
// a length of 16. It then takes the CRC over the firmware plus those 12 bytes and appends it low
// byte first. The image grows by exactly 16 bytes, and SuffixVersion and Verify count their
// offsets back from that end.
Bytes WithDfuSuffix(Bytes firmware, std::uint16_t bcdDevice, std::uint16_t idProduct, std::uint16_t idVendor) {
    const std::uint8_t suffix[12] = {static_cast<std::uint8_t>(bcdDevice & 0xFF), static_cast<std::uint8_t>(bcdDevice >> 8),
                                     static_cast<std::uint8_t>(idProduct & 0xFF), static_cast<std::uint8_t>(idProduct >> 8),
                                     static_cast<std::uint8_t>(idVendor & 0xFF),  static_cast<std::uint8_t>(idVendor >> 8),
                                     0x00, 0x01, 'U', 'F', 'D', static_cast<std::uint8_t>(kSuffixBytes)};
    firmware.insert(firmware.end(), suffix, suffix + sizeof suffix);
    const std::uint32_t crc = DfuSuffixCrc(firmware.data(), firmware.size());
    for (int i = 0; i < 4; ++i) firmware.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return firmware;
}

DfuFunction::DfuFunction(const Profile& runProfile, const DfuBehaviour& behaviour)
    : b_(behaviour), runDevice_(runProfile.device), runConfigurations_(runProfile.configurations) {
    // Zero-pads the device descriptor to 18 bytes so the fixed offsets used here and in
    // DfuDescriptors (4 to 6, 8, 10, 12, 17) are always in range. A short descriptor yields 0 for
    // each missing field.
    runDevice_.resize(std::max<std::size_t>(runDevice_.size(), 18), 0);
    vendorId_ = Le16(runDevice_, 8);
    runProductId_ = Le16(runDevice_, 10);
    version_ = Le16(runDevice_, 12);

    // The run-mode DFU interface and the functional descriptor after it, read
    // tolerantly from the first configuration.
    std::uint8_t iInterface = 0;
    if (!runConfigurations_.empty()) {
        const Bytes& c = runConfigurations_[0];
        bool inDfu = false;
        // Steps by each descriptor's bLength. The walk stops at a length below 2, which would not
        // advance, or at a descriptor that runs past the end.
        for (std::size_t pos = 0; pos + 2 <= c.size() && c[pos] >= 2 && pos + c[pos] <= c.size(); pos += c[pos]) {
            const std::uint8_t type = c[pos + 1];
            // An interface with class 0xFE and subclass 0x01 starts the DFU interface, and any
            // other interface ends it. Only the first such interface is recorded; 0xFF in
            // runInterface_ means none was found, which Handle treats as "no run-mode DFU".
            if (type == 0x04 && c[pos] >= 9) {
                inDfu = c[pos + 5] == 0xFE && c[pos + 6] == 0x01;
                if (inDfu && runInterface_ == 0xFF) {
                    runInterface_ = c[pos + 2];
                    iInterface = c[pos + 8];
                }
            } else if (type == 0x21 && inDfu && functional_.empty()) {
                functional_.assign(c.begin() + static_cast<std::ptrdiff_t>(pos),
                                   c.begin() + static_cast<std::ptrdiff_t>(pos + c[pos]));
            }
        }
    }
    if (b_.functionalDescriptor) functional_ = *b_.functionalDescriptor;
    // A profile override wins over the parsed descriptor. This fallback has bmAttributes 0 and
    // wTransferSize 0, so without one Dnload and Upload always fail with ErrStalledPkt.
    if (functional_.empty()) functional_ = {9, 0x21, 0, 0, 0, 0, 0, 0x10, 0x01};
    // A functional descriptor shorter than 7 bytes leaves the time-out and transfer size at 0
    // through Le16.
    attributes_ = functional_.size() > 2 ? functional_[2] : 0;
    detachTimeOut_ = Le16(functional_, 3);
    transferSize_ = Le16(functional_, 5);
    iInterface_ = iInterface;

    factory_ = b_.factoryImage ? *b_.factoryImage : Bytes{};
    // Without a profile image, the factory image is 2000 bytes of (i * 7 + 3) mod 256, so byte 0
    // is 3, byte 1 is 10 and byte 37 is 6. Its suffix names the run-mode version, product and
    // vendor, so it passes Verify in "suffix" mode.
    if (!b_.factoryImage) {
        Bytes firmware(2000);
        for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<std::uint8_t>(i * 7 + 3);
        factory_ = WithDfuSuffix(std::move(firmware), version_, runProductId_, vendorId_);
    }
    // The running version follows the factory image's suffix when it has one, otherwise the device
    // descriptor's bcdDevice.
    factoryVersion_ = SuffixVersion(factory_).value_or(version_);
    version_ = factoryVersion_;
    // One image slot per target; slot 0 is the running firmware. Indexing slot 0 relies on targets
    // being at least 1, which the profile parser enforces.
    images_.assign(b_.targets, Bytes{});
    images_[0] = factory_;
}

// The profile's run-mode descriptors, with bcdDevice replaced by the current version so a
// committed download shows after re-enumeration.
DfuFunction::Descriptors DfuFunction::RunDescriptors() const {
    Descriptors d{runDevice_, runConfigurations_};
    Put16(d.device, 12, version_);
    return d;
}

// Reuses the run-mode device descriptor with its class fields cleared, the DFU product id, the
// current version and one configuration. The configuration holds interface 0 with one alternate
// setting per target, each with protocol 0x02 and the run-mode iInterface, followed by the
// functional descriptor. wTotalLength is patched last: 2 targets and a 9-byte functional
// descriptor give 9 + 18 + 9 = 36.
DfuFunction::Descriptors DfuFunction::DfuDescriptors() const {
    Descriptors d{runDevice_, {}};
    d.device[4] = d.device[5] = d.device[6] = 0;  // class per interface
    Put16(d.device, 10, b_.productId);
    Put16(d.device, 12, version_);
    d.device[17] = 1;
    Bytes c = {9, 0x02, 0, 0, 1, 1, 0, 0x80, 50};
    for (unsigned alt = 0; alt < b_.targets; ++alt) {
        const std::uint8_t interface[9] = {9, 0x04, 0, static_cast<std::uint8_t>(alt), 0, 0xFE, 0x01, 0x02, iInterface_};
        c.insert(c.end(), interface, interface + 9);
    }
    c.insert(c.end(), functional_.begin(), functional_.end());
    Put16(c, 2, static_cast<std::uint16_t>(c.size()));
    d.configurations.push_back(std::move(c));
    return d;
}

// ---------------------------------------------------------------------------
// Requests

bool DfuFunction::Valid(DfuRequest request, const SetupPacket& s) const {
    // Only direction and length are checked. UPLOAD, GETSTATUS and GETSTATE must be
    // device-to-host, DNLOAD host-to-device, and every other request host-to-device with no data
    // stage.
    switch (request) {
    case kDfuUpload:
    case kDfuGetStatus:
    case kDfuGetState:
        return s.In();
    case kDfuDnload:
        return !s.In();
    default:
        return !s.In() && s.wLength == 0;
    }
}

std::optional<TransferResult> DfuFunction::Handle(DeviceModel& model, const SetupPacket& s, std::uint8_t* data) {
    // Only class requests (type 1) to an interface (recipient 1) are taken. In DFU mode that
    // interface must be 0; in run mode it must be the DFU interface found in the constructor.
    // nullopt leaves the request to the caller. Advance runs before dispatch so the detach window,
    // dnBUSY and manifestation deadlines are current.
    if (s.Type() != 1 || s.Recipient() != 1) return std::nullopt;
    const std::uint8_t interface = static_cast<std::uint8_t>(s.wIndex & 0xFF);
    if (dfuMode_ ? interface != 0 : interface != runInterface_ || runInterface_ == 0xFF) return std::nullopt;
    Advance(model.BusTimeUs());
    return dfuMode_ ? DfuMode(model, s, data) : RunMode(model, s, data);
}

TransferResult DfuFunction::RunMode(DeviceModel& model, const SetupPacket& s, std::uint8_t* data) {
    const auto request = static_cast<DfuRequest>(s.bRequest);
    if (!Valid(request, s)) return TransferResult::Stall();
    switch (request) {
    case kDfuGetStatus:
        return StatusAnswer(s, data, state_, 0);
    case kDfuGetState:
        return StateAnswer(s, data);
    case kDfuDetach: {
        if (state_ != DfuState::AppIdle) break;
        // The host's time-out, no longer than the device can wait.
        const std::uint64_t ms = std::min<std::uint16_t>(s.wValue, detachTimeOut_);
        state_ = DfuState::AppDetach;
        // With WillDetach the device drops off the bus itself, and pendingMode_ sends the next bus
        // reset into DFU mode. Without it, the host must reset the bus before detachUntilUs_.
        if (attributes_ & kWillDetach) {
            pendingMode_ = true;
            model.Disconnect(b_.reattachMs);
        } else {
            detachUntilUs_ = nowUs_ + ms * 1000;
        }
        return TransferResult::Ack(0);
    }
    case kDfuVendorEnter:
        // Like a self-detaching DETACH, but only from appIDLE and only when vendor requests are
        // enabled.
        if (!b_.vendorRequests || state_ != DfuState::AppIdle) break;
        pendingMode_ = true;
        model.Disconnect(b_.reattachMs);
        return TransferResult::Ack(0);
    default:
        break;
    }
    // appIDLE stalls what it does not know; appDETACH goes back to appIDLE.
    state_ = DfuState::AppIdle;
    return TransferResult::Stall();
}

std::uint8_t DfuFunction::Target(DeviceModel& model) const {
    // A target chosen by the vendor request overrides the alternate setting of interface 0; a
    // negative setting counts as target 0.
    if (vendorTarget_) return *vendorTarget_;
    const int alt = model.AlternateSetting(0);
    return alt < 0 ? 0 : static_cast<std::uint8_t>(alt);
}

TransferResult DfuFunction::Fail(DfuStatus status) {
    // The first failure's status is kept; further failures while already in dfuERROR do not
    // overwrite it. Each failure drops the partial download and the block sequence.
    if (state_ != DfuState::Error) {
        status_ = status;
        state_ = DfuState::Error;
    }
    incoming_.clear();
    nextBlock_.reset();
    return TransferResult::Stall();
}

TransferResult DfuFunction::Leave(DeviceModel& model) {
    // false, not reset, so OnBusReset leaves DFU mode on the next reset.
    pendingMode_ = false;
    model.Disconnect(b_.reattachMs);
    return TransferResult::Ack(0);
}

TransferResult DfuFunction::DfuMode(DeviceModel& model, const SetupPacket& s, std::uint8_t* data) {
    const auto request = static_cast<DfuRequest>(s.bRequest);
    const bool valid = Valid(request, s);
    // DETACH always counts as a leave request; the vendor leave request counts only with vendor
    // requests on.
    const bool leave = request == kDfuDetach || (b_.vendorRequests && request == kDfuVendorLeave);

    if (state_ == DfuState::ManifestWaitReset) {
        // DFU 1.1 waits for a reset here. The lenient device also leaves on
        // the leave request; the strict one answers nothing at all.
        if (b_.strict) return TransferResult::Nak();
        // Lenient only: answers leave, GETSTATUS and GETSTATE and stalls the rest without entering
        // dfuERROR.
        if (valid && leave) return Leave(model);
        if (valid && request == kDfuGetStatus) return StatusAnswer(s, data, state_, 0);
        if (valid && request == kDfuGetState) return StateAnswer(s, data);
        return TransferResult::Stall();
    }
    // Advance has already moved out of these states once their time passed, so still being here
    // means the host asked too early.
    if (state_ == DfuState::DnBusy || state_ == DfuState::Manifest) {
        // Asked before its poll time has passed. The lenient device answers
        // a status request with the time still left; DFU 1.1 stalls.
        if (!b_.strict && valid && request == kDfuGetStatus) {
            const std::uint64_t leftUs = busyUntilUs_ - nowUs_;
            // The rest is rounded up to whole milliseconds, at least 1: 1500 µs left gives 2 ms
            // and 1 µs gives 1 ms.
            return StatusAnswer(s, data, state_, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (leftUs + 999) / 1000)));
        }
        return Fail(DfuStatus::ErrStalledPkt);
    }
    if (!valid) return Fail(DfuStatus::ErrStalledPkt);

    switch (request) {
    case kDfuGetStatus:
        return GetStatus(s, data);
    case kDfuGetState:
        return StateAnswer(s, data);
    case kDfuClrStatus:
        // CLRSTATUS is accepted only in dfuERROR and resets both state and status.
        if (state_ != DfuState::Error) break;
        state_ = DfuState::Idle;
        status_ = DfuStatus::Ok;
        return TransferResult::Ack(0);
    case kDfuAbort:
        // Stalls without calling Fail so the status that caused the error stays readable.
        if (state_ == DfuState::Error) return TransferResult::Stall();
        // Strict DFU aborts only from the idle states; the lenient device also aborts a pending
        // sync.
        if (state_ == DfuState::Idle || state_ == DfuState::DnloadIdle || state_ == DfuState::UploadIdle ||
            (!b_.strict && (state_ == DfuState::DnloadSync || state_ == DfuState::ManifestSync))) {
            // The download is dropped; the image the device runs stays.
            incoming_.clear();
            nextBlock_.reset();
            state_ = DfuState::Idle;
            return TransferResult::Ack(0);
        }
        break;
    case kDfuDnload:
        // The target is resolved on every DNLOAD, but Dnload takes it only on the first block, so
        // a later change of alternate setting does not redirect a running download.
        if (state_ != DfuState::Idle && state_ != DfuState::DnloadIdle) break;
        return Dnload(model, s, data, Target(model));
    case kDfuUpload:
        if (state_ != DfuState::Idle && state_ != DfuState::UploadIdle) break;
        return Upload(s, data, Target(model));
    case kDfuDetach:
    case kDfuVendorLeave:
        // Leaving happens only from dfuIDLE. The strict device ignores DETACH in DFU mode and must
        // be reset instead.
        if (state_ != DfuState::Idle || !leave || (request == kDfuDetach && b_.strict)) break;
        return Leave(model);
    case kDfuVendorRevert:
        // Lenient only: restores the factory image and its version in slot 0 without
        // re-enumerating.
        if (state_ != DfuState::Idle || b_.strict) break;
        images_[0] = factory_;
        version_ = factoryVersion_;
        return TransferResult::Ack(0);
    case kDfuVendorTarget:
        // The chosen target must exist and stays in force until the next bus reset.
        if (!b_.vendorRequests || state_ != DfuState::Idle || s.wValue >= b_.targets) break;
        vendorTarget_ = static_cast<std::uint8_t>(s.wValue);
        return TransferResult::Ack(0);
    default:
        break;
    }
    if (state_ == DfuState::Error) return TransferResult::Stall();  // keeps the status that got it there
    return Fail(DfuStatus::ErrStalledPkt);
}

TransferResult DfuFunction::Dnload(DeviceModel& model, const SetupPacket& s, const std::uint8_t* data,
                                   std::uint8_t target) {
    // A block longer than wTransferSize fails, so with a transfer size of 0 every data block
    // fails.
    if (!(attributes_ & kCanDnload) || s.wLength > transferSize_) return Fail(DfuStatus::ErrStalledPkt);
    if (state_ == DfuState::Idle) {
        // A zero-length first block has nothing to manifest and gives errNOTDONE.
        if (s.wLength == 0) return Fail(DfuStatus::ErrNotDone);
        // A new download: its first block number starts the sequence.
        incoming_.clear();
        // The first block's number may be any value. Each later block must be one more, wrapping
        // from 0xFFFF to 0 through the 16-bit cast: blocks 5, 6 and 7 then an empty block 8 make a
        // valid download.
        nextBlock_ = s.wValue;
        loadTarget_ = target;
        blocksTaken_ = 0;
    }
    if (!nextBlock_ || s.wValue != *nextBlock_) return Fail(DfuStatus::ErrStalledPkt);
    nextBlock_ = static_cast<std::uint16_t>(s.wValue + 1);
    // The empty block ends the download. Verification is deferred to the next GETSTATUS, and
    // clearing manifested_ makes that call verify rather than report completion.
    if (s.wLength == 0) {
        manifested_ = false;
        state_ = DfuState::ManifestSync;
        return TransferResult::Ack(0);
    }
    // Capacity bounds the whole image: with capacity 1024 and 1000 bytes held, a 64-byte block
    // fails with errADDRESS.
    if (data == nullptr || incoming_.size() + s.wLength > b_.capacity) return Fail(DfuStatus::ErrAddress);
    incoming_.insert(incoming_.end(), data, data + s.wLength);
    // Each accepted block restarts the dnBUSY countdown that GetStatus consumes.
    busyLeft_ = b_.busyPolls;
    state_ = DfuState::DnloadSync;
    // Injected fault: the N-th block is acknowledged, then the device disconnects and comes back
    // in dfuERROR with errPOR. Clearing the option makes it fire only once.
    if (b_.faults.resetAfterBlocks && ++blocksTaken_ >= *b_.faults.resetAfterBlocks) {
        // The block is taken, then the device resets (once) and comes back
        // in DFU mode without the download.
        b_.faults.resetAfterBlocks.reset();
        powerReset_ = true;
        pendingMode_ = true;
        model.Disconnect(b_.reattachMs);
    }
    return TransferResult::Ack(s.wLength);
}

TransferResult DfuFunction::Upload(const SetupPacket& s, std::uint8_t* data, std::uint8_t target) {
    // A zero-length UPLOAD request is refused as well as one longer than wTransferSize.
    if (!(attributes_ & kCanUpload) || s.wLength > transferSize_ || s.wLength == 0) {
        return Fail(DfuStatus::ErrStalledPkt);
    }
    if (state_ == DfuState::Idle) {
        uploadOffset_ = 0;
        nextBlock_ = s.wValue;
        loadTarget_ = target;
    }
    if (!nextBlock_ || s.wValue != *nextBlock_) return Fail(DfuStatus::ErrStalledPkt);
    nextBlock_ = static_cast<std::uint16_t>(s.wValue + 1);
    const Bytes& image = images_[loadTarget_];
    // Sends what is left, up to wLength. A 2016-byte image read in 1024-byte blocks gives 1024
    // then 992, and the short second block ends the upload. An exact multiple ends with a
    // zero-length block.
    const std::size_t n = std::min<std::size_t>(s.wLength, image.size() - std::min(uploadOffset_, image.size()));
    if (n > 0 && data != nullptr) std::memcpy(data, image.data() + uploadOffset_, n);
    uploadOffset_ += n;
    if (n < s.wLength) {
        nextBlock_.reset();
        state_ = DfuState::Idle;  // a short frame ends the upload
    } else {
        state_ = DfuState::UploadIdle;
    }
    // With no buffer the offset still advances but the reply reports 0 bytes.
    return TransferResult::Ack(static_cast<std::uint32_t>(data == nullptr ? 0 : n));
}

TransferResult DfuFunction::StatusAnswer(const SetupPacket& s, std::uint8_t* data, DfuState shown,
                                         std::uint32_t pollMs) {
    // The six GETSTATUS bytes: bStatus, a 24-bit poll time-out low byte first, bState and iString
    // 0. For example, 0x012345 ms is sent as 45 23 01. The shown state may differ from state_ when
    // a fault injects one.
    Bytes answer{static_cast<std::uint8_t>(status_),
                 static_cast<std::uint8_t>(pollMs & 0xFF),
                 static_cast<std::uint8_t>((pollMs >> 8) & 0xFF),
                 static_cast<std::uint8_t>((pollMs >> 16) & 0xFF),
                 static_cast<std::uint8_t>(shown),
                 0};
    // The statusBytes fault can cut the answer short, down to nothing.
    answer.resize(std::min<std::size_t>(answer.size(), b_.faults.statusBytes));
    return DeviceModel::Reply(answer, s, data);
}

TransferResult DfuFunction::StateAnswer(const SetupPacket& s, std::uint8_t* data) {
    Bytes answer{static_cast<std::uint8_t>(state_)};
    // The stateBytes fault of 0 gives an empty reply.
    answer.resize(std::min<std::size_t>(answer.size(), b_.faults.stateBytes));
    return DeviceModel::Reply(answer, s, data);
}

TransferResult DfuFunction::GetStatus(const SetupPacket& s, std::uint8_t* data) {
    switch (state_) {
    case DfuState::DnloadSync:
        // Injected busy state: reported with the poll time, but busyLeft_ is not decremented and
        // the state stays dnload-SYNC, so every poll repeats this answer.
        if (busyLeft_ > 0 && b_.faults.busyState) {
            return StatusAnswer(s, data, static_cast<DfuState>(*b_.faults.busyState), b_.pollTimeoutMs);
        }
        // Each GETSTATUS in dnload-SYNC spends one busy poll and enters dnBUSY until the poll time
        // passes, after which Advance returns to dnload-SYNC. With busyPolls 2 the third GETSTATUS
        // reaches dnload-IDLE.
        if (busyLeft_ > 0) {
            --busyLeft_;
            state_ = DfuState::DnBusy;
            busyUntilUs_ = nowUs_ + std::uint64_t{b_.pollTimeoutMs} * 1000;
            return StatusAnswer(s, data, state_, b_.pollTimeoutMs);
        }
        state_ = DfuState::DnloadIdle;
        return StatusAnswer(s, data, state_, 0);
    case DfuState::ManifestSync: {
        // Set by Advance after a tolerant manifestation. One GETSTATUS reports dfuIDLE and ends
        // the sequence; the manifestedState fault first shows a false state once.
        if (manifested_) {
            if (b_.faults.manifestedState && !manifestedFaultShown_) {
                manifestedFaultShown_ = true;
                return StatusAnswer(s, data, static_cast<DfuState>(*b_.faults.manifestedState), 0);
            }
            manifested_ = false;
            nextBlock_.reset();
            state_ = DfuState::Idle;
            return StatusAnswer(s, data, state_, 0);
        }
        // A failed check enters dfuERROR and still answers with status and state rather than
        // stalling.
        if (DfuStatus v = Verify(incoming_); v != DfuStatus::Ok) {
            Fail(v);
            return StatusAnswer(s, data, state_, 0);
        }
        // Injected manifest state: reported with the manifest time, but the device stays in
        // manifest-SYNC, so every poll verifies again and the image is never committed.
        if (b_.faults.manifestState) {
            return StatusAnswer(s, data, static_cast<DfuState>(*b_.faults.manifestState), b_.manifestMs);
        }
        // The image is committed by Advance once manifestMs have passed.
        state_ = DfuState::Manifest;
        busyUntilUs_ = nowUs_ + std::uint64_t{b_.manifestMs} * 1000;
        return StatusAnswer(s, data, state_, b_.manifestMs);
    }
    default:
        return StatusAnswer(s, data, state_, 0);
    }
}

DfuStatus DfuFunction::Verify(const Bytes& image) const {
    // Only target 0 is checked, and only in "suffix" mode; anything else is accepted as is.
    if (loadTarget_ != 0 || b_.verify != "suffix") return DfuStatus::Ok;
    // Requires the signature and a suffix length byte of at least 16. A CRC mismatch gives
    // errVERIFY. Vendor and product must match, where 0xFFFF matches anything, and the product may
    // be either the run-mode or the DFU-mode id. bcdDevice is not checked.
    if (!SuffixVersion(image) || image[image.size() - 5] < kSuffixBytes) return DfuStatus::ErrFile;
    const std::size_t crcAt = image.size() - 4;
    const std::uint32_t crc = static_cast<std::uint32_t>(image[crcAt]) | static_cast<std::uint32_t>(image[crcAt + 1]) << 8 |
                              static_cast<std::uint32_t>(image[crcAt + 2]) << 16 |
                              static_cast<std::uint32_t>(image[crcAt + 3]) << 24;
    if (DfuSuffixCrc(image.data(), crcAt) != crc) return DfuStatus::ErrVerify;
    const std::size_t s = image.size() - kSuffixBytes;
    const std::uint16_t pid = Le16(image, s + 2), vid = Le16(image, s + 4);
    if (vid != 0xFFFF && vid != vendorId_) return DfuStatus::ErrFile;
    if (pid != 0xFFFF && pid != runProductId_ && pid != b_.productId) return DfuStatus::ErrFile;
    return DfuStatus::Ok;
}

void DfuFunction::Commit() {
    // The whole download, suffix included, becomes the target's image, so a later upload returns
    // it with its suffix.
    if (loadTarget_ < images_.size()) images_[loadTarget_] = incoming_;
    if (loadTarget_ == 0 && b_.verify == "suffix") {
        // 0xFFFF, the wildcard version, or a missing suffix leaves the version unchanged.
        const std::uint16_t v = SuffixVersion(incoming_).value_or(0xFFFF);
        if (v != 0xFFFF) version_ = v;
    }
    incoming_.clear();
}

void DfuFunction::Advance(std::uint64_t nowUs) {
    // Time only moves forward; an earlier timestamp is ignored.
    nowUs_ = std::max(nowUs_, nowUs);
    // The detach window closes only when no mode change is pending; a self-detaching device waits
    // for its disconnect instead.
    if (state_ == DfuState::AppDetach && !pendingMode_ && nowUs_ >= detachUntilUs_) state_ = DfuState::AppIdle;
    if (state_ == DfuState::DnBusy && nowUs_ >= busyUntilUs_) state_ = DfuState::DnloadSync;
    if (state_ == DfuState::Manifest && nowUs_ >= busyUntilUs_) {
        Commit();
        if (attributes_ & kManifestationTolerant) {
            manifested_ = true;
            manifestedFaultShown_ = false;
            state_ = DfuState::ManifestSync;
        } else {
            state_ = DfuState::ManifestWaitReset;
        }
    }
}

// Re-enumerates for three reasons: a pending mode change from detach, vendor enter, Leave or the
// reset fault; a host reset inside the detach window; or a reset after non-tolerant manifestation.
// Any other reset returns nullopt and leaves mode and state as they were.
std::optional<DfuFunction::Descriptors> DfuFunction::OnBusReset(std::uint64_t nowUs) {
    nowUs_ = std::max(nowUs_, nowUs);
    bool toDfu = false;
    if (pendingMode_) {
        toDfu = *pendingMode_;
    } else if (!dfuMode_ && state_ == DfuState::AppDetach && nowUs_ < detachUntilUs_) {
        toDfu = true;
    } else if (dfuMode_ && state_ == DfuState::ManifestWaitReset) {
        toDfu = false;
    } else {
        return std::nullopt;
    }
    pendingMode_.reset();
    dfuMode_ = toDfu;
    state_ = toDfu ? DfuState::Idle : DfuState::AppIdle;
    status_ = DfuStatus::Ok;
    // A reset during a download overrides any configured start state.
    if (toDfu && powerReset_) {
        // What a reset in the middle of a download leaves: dfuERROR, errPOR.
        state_ = DfuState::Error;
        status_ = DfuStatus::ErrPor;
    } else if (toDfu && b_.faults.startState) {
        state_ = static_cast<DfuState>(*b_.faults.startState);
    }
    powerReset_ = false;
    incoming_.clear();
    nextBlock_.reset();
    blocksTaken_ = 0;
    vendorTarget_.reset();
    manifested_ = false;
    // The descriptors returned describe the mode just entered.
    return toDfu ? DfuDescriptors() : RunDescriptors();
}

}  // namespace simdev
