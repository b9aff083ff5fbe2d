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

#include <cstdint>

#include <nembra_ioctl.h>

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

// The device of a firmware update run: its own lock, the DFU interface
// number (255 until known) and the last answer of the DFU status request
// (bStatus, bwPollTimeout[3], bState, iString).
class NembraDfuDevice : public NembraDevice {
public:
    NembraDfuDevice() { InitializeCriticalSection(&dfuLock_); }
    ~NembraDfuDevice() override { DeleteCriticalSection(&dfuLock_); }

    CRITICAL_SECTION* DfuLock() { return &dfuLock_; }
    std::uint8_t dfuInterfaceNumber = 0xFF;
    std::uint8_t lastDfuStatus[6] = {};

private:
    CRITICAL_SECTION dfuLock_;
};
