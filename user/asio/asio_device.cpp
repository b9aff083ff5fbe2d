// nembra's device interface found by ASIO instance (NembraAsioInterface).
#include <xstatus.h>

#include "asio_driver.h"

NembraAsioInterface::~NembraAsioInterface() = default;

std::uint32_t NembraAsioInterface::OpenByAsioIndex(const CustomIniConfig& config, std::uint32_t instance) {
    // The signal event and its record are made only once and kept for later calls, so opening
    // again reuses them.
    if (!signalEvent_.IsSet()) {
        signal_ = WnOverlappedRecord{};
        if (std::uint32_t error = signalEvent_.Create()) return error;
        signal_.overlapped.hEvent = signalEvent_.Get();
    }
    NembraEnumerator enumerator;
    if (std::uint32_t error = enumerator.Enumerate(config.InterfaceGuid(), true)) return error;
    // Each enumerated device is opened in turn and asked for its ASIO instance index. A device
    // that fails to open is skipped, and a non-matching one is closed. The first match stays open.
    for (std::uint32_t position = 0; position < enumerator.DeviceCount(); ++position) {
        if (Open(enumerator, position) != 0) continue;
        std::uint32_t index = 0;
        if (IoctlSync(IOCTL_NEMBRA_ASIO_GET_INSTANCE_INDEX, nullptr, 0, &index, sizeof index) == 0 &&
            index == instance)
            return 0;
        Close();
    }
    return XSTATUS_OBJECT_NOT_FOUND;
}

std::uint32_t NembraAsioInterface::IoctlSync(std::uint32_t code, const void* input, std::uint32_t inputSize,
                                             void* output, std::uint32_t outputSize, std::uint32_t* bytes) {
    // The request uses the interface's own context and waits without a time limit.
    if (!IsOpen()) return XSTATUS_NOT_OPENED;
    return WnDeviceInterface::IoctlSync(code, input, inputSize, output, outputSize, Context(), bytes, INFINITE);
}

std::uint32_t NembraAsioInterface::SignalBufferDone() {
    if (!IsOpen()) return XSTATUS_NOT_OPENED;
    // This request goes through the no-lock overlapped path on signal_, not through the context
    // IoctlSync uses.
    return IoctlOverlappedNoLock(IOCTL_NEMBRA_ASIO_BUFFER_DONE, nullptr, 0, nullptr, 0, signal_, INFINITE);
}

std::uint32_t NembraAsioInterface::GetInstanceIdString(WCHAR* buffer, std::uint32_t size) {
    const WCHAR* id = InstanceId();
    if (id == nullptr) return XSTATUS_NOT_AVAILABLE;
    // An id of 10 characters needs a size of at least 11, to leave room for the terminator.
    if (WnStrLenW(id) + 1 > size) return XSTATUS_BUFFER_TOO_SMALL;
    WnStrCpyW(buffer, size, id);
    return 0;
}
