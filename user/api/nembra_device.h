// The device classes of the API library for nembra's device interface: the
// enumerator of its interfaces, the interface opened with the version
// handshake (a driver that does not speak interface version 6.11 is never
// used), the device behind an API handle and the device of a firmware update.
//
// Results are 0, XSTATUS codes or Win32 errors. Open and Close are called by
// the owner under its own lock; requests go through the device's
// IoctlContext, one at a time.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include <nembra_ioctl.h>

#include "firmware_image.h"
#include "wn_device_interface.h"

// nembra's interfaces of the configured class (every member accepted).
class NembraEnumerator : public WnDeviceInterfaceEnumerator {};

class NembraDeviceInterface : public WnDeviceInterface {
public:
    NembraDeviceInterface() = default;
    ~NembraDeviceInterface() override;

    // Opens the interface at a position of the enumerator's list, reads the
    // device's instance and container ids and passes the version handshake;
    // on any failure the object is left closed. XSTATUS_INVALID_INDEX past
    // the end, XSTATUS_INSTANCE_NOT_AVAILABLE when the interface went away,
    // XSTATUS_VERSION_MISMATCH for another interface version, or the error
    // of the open or the request.
    std::uint32_t Open(WnDeviceInterfaceEnumerator& enumerator, std::uint32_t position);
    // Closes the file and forgets the instance and container ids; the
    // version answer and the position stay.
    void Close() override;

    // The handshake: XSTATUS_NOT_OPENED without a file, the request's error,
    // or XSTATUS_VERSION_MISMATCH unless the driver answers 6.11.
    std::uint32_t CheckInterfaceVersion();

    // The channel's id as the driver gives it ("chan_i_" or "chan_o_", four
    // digits, "#") followed by the device instance id, as 8-bit text.
    // XSTATUS_NOT_AVAILABLE without an instance id, XSTATUS_NOT_OPENED,
    // XSTATUS_BUFFER_TOO_SMALL unless the text and its terminator fit.
    std::uint32_t GetChannelIdString(std::uint32_t input, std::uint32_t channelIndex, char* buffer, std::uint32_t size);

    // One request to the driver, waited for without limit.
    std::uint32_t Ioctl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                        std::uint32_t outputSize, std::uint32_t* bytes = nullptr) {
        return IoctlSync(code, input, inputSize, output, outputSize, context_, bytes, INFINITE);
    }

    // Null until an open has read it.
    const WCHAR* InstanceId() const { return instanceId_; }
    const GUID& ContainerId() const { return containerId_; }
    std::uint32_t Position() const { return position_; }
    const DriverInterfaceVersion& InterfaceVersion() const { return version_; }
    IoctlContext& Context() { return context_; }

private:
    void StoreInstanceId(const WCHAR* id);

    WCHAR* instanceId_ = nullptr;
    std::uint32_t instanceIdCapacity_ = 0;  // characters, a multiple of kInstanceIdGrowth
    static constexpr std::uint32_t kInstanceIdGrowth = 8;
    GUID containerId_{};
    IoctlContext context_;
    std::uint32_t position_ = 0;
    DriverInterfaceVersion version_{};
};

// The device behind one API device handle.
class NembraDevice : public NembraDeviceInterface {};

// The device of a firmware update run: its own lock (which also guards the
// progress), the DFU interface number (255 until known), the DFU functional
// descriptor as the device gave it, the last answer of the DFU status
// request (bStatus, bwPollTimeout[3], bState, iString), the progress and
// the abort flag the run reads between requests.
//
// The DFU requests go to the DFU interface as class requests through the
// driver's control request codes. Results are 0, XSTATUS codes (the
// device's dfuERROR as XSTATUS_DFU_STATE_ERROR | bStatus) or Win32 errors.
class NembraDfuDevice : public NembraDevice {
public:
    NembraDfuDevice() { InitializeCriticalSection(&dfuLock_); }
    ~NembraDfuDevice() override { DeleteCriticalSection(&dfuLock_); }

    CRITICAL_SECTION* DfuLock() { return &dfuLock_; }
    std::uint8_t dfuInterfaceNumber = 0xFF;
    std::uint8_t lastDfuStatus[6] = {};

    // --- firmware update (dfu_worker.cpp) ---

    // Opens the interface at a position (with the handshake) and learns the
    // DFU interface number from the device's USB mode; a failure closes it.
    std::uint32_t Open(WnDeviceInterfaceEnumerator& enumerator, std::uint32_t position);
    // The device's USB mode; *dfuMode true in firmware-update mode.
    std::uint32_t QueryUsbMode(bool* dfuMode);
    // IOCTL_NEMBRA_SET_DFU_MODE: NEMBRA_DFU_MODE_ENTER or _LEAVE.
    std::uint32_t SetDfuMode(std::uint32_t mode);
    std::uint32_t DfuSelectAltSetting(std::uint8_t alternateSetting);
    std::uint32_t DfuSelectTarget(std::uint16_t target);
    // Reads and checks the functional descriptor into functional
    // (XSTATUS_INVALID_DESCRIPTOR for a length other than 7 or 9, or a
    // transfer size of 0).
    std::uint32_t ReadFunctionalDescriptor();
    std::uint32_t DfuAbort();
    std::uint32_t DfuClearStatus();
    std::uint32_t DfuGetState(std::uint8_t* state);
    // DFU_GETSTATUS into lastDfuStatus; *pollMs and *state from its answer.
    std::uint32_t DfuGetStatus(std::uint32_t* pollMs, std::uint8_t* state);
    // Brings the device to dfuIDLE from a state it can leave with an abort
    // or a status clear (XSTATUS_INVALID_DEVICE_STATE otherwise).
    std::uint32_t EnsureDfuIdle();
    // DFU_REVERT_FACTORY_IMAGE (0xF1), no data and no status to poll.
    std::uint32_t DfuRevertFactoryImage();
    // Sends an image block by block and waits through its manifestation.
    // Each busy or manifestation phase is bounded by its own 100 polls at
    // the device's poll time (XSTATUS_TIMEOUT), never the download as a
    // whole: a slow but healthy device takes as long as it asks for. The
    // poll waits are taken in slices of at most kPollSliceMs, so an abort
    // is seen within one.
    std::uint32_t Download(const std::uint8_t* data, std::uint32_t size);
    static constexpr std::uint32_t kPollSliceMs = 100;
    // Reads the selected target's image (at most uploadCapacity bytes) into
    // *image / *imageSize (a new heap block, delete[]; none when the device
    // sent no byte).
    std::uint32_t Upload(std::uint8_t target, std::uint32_t uploadCapacity, std::uint8_t** image,
                         std::uint32_t* imageSize);

    // Progress, under DfuLock(): bytes of the run and bytes done.
    std::uint32_t bytesTotal = 0;
    std::uint32_t bytesDone = 0;
    // Set by NEMBRA_EndDfuProc (any thread); read between requests.
    std::atomic<bool> abortRequested{false};
    // The functional descriptor of the last ReadFunctionalDescriptor.
    std::uint8_t functionalBytes[9] = {};
    nembra::DfuFunctionalDescriptor functional{};

private:
    // One DFU class request to the DFU interface; *bytes the data stage's
    // length the device took or gave.
    std::uint32_t DfuRequest(bool in, std::uint8_t request, std::uint16_t value, void* data, std::uint32_t length,
                             std::uint32_t* bytes = nullptr);
    void AddProgress(std::uint32_t bytes);
    // Waits the device's poll time: 0, or (after a DFU_ABORT to the device)
    // XSTATUS_ABORTED when an abort is asked.
    std::uint32_t PollWait(std::uint32_t ms);
    // Checks before each request of a download, with the same result.
    std::uint32_t StopRequested();

    CRITICAL_SECTION dfuLock_;
};
