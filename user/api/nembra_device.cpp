/*
 * Opens one device interface by its position in an enumerator, keeps its instance ID and container
 * ID, and accepts it only when the driver answers the interface version handshake with the
 * expected major and minor numbers. Open calls CheckInterfaceVersion last and closes the handle
 * again on any failure, so a device is never left open unchecked. The instance ID sits in a calloc
 * buffer that Open fills, Close and the destructor free, and GetChannelIdString appends to the
 * driver's channel text.
 */
#include "nembra_device.h"

#include <xstatus.h>

#include <cstdlib>
#include <cstring>

NembraDeviceInterface::~NembraDeviceInterface() {
    // The context closes its event and deletes its lock itself; the file
    // closes in WnFileHandle's destructor.
    std::free(instanceId_);
    instanceId_ = nullptr;
}

void NembraDeviceInterface::Close() {
    WnDeviceInterface::Close();
    std::free(instanceId_);
    instanceId_ = nullptr;
    instanceIdCapacity_ = 0;
    containerId_ = GUID{};
}

void NembraDeviceInterface::StoreInstanceId(const WCHAR* id) {
    std::uint32_t length = WnStrLenW(id);
    if (instanceIdCapacity_ < length + 1) {
        // Rounds up to a whole number of growth steps with room for the terminator: with a growth
        // of 64, a length of 64 gets a capacity of 128.
        std::uint32_t capacity = (length / kInstanceIdGrowth + 1) * kInstanceIdGrowth;
        // A failed allocation keeps the old buffer; the copy below is cut to it.
        if (auto* buffer = static_cast<WCHAR*>(std::calloc(capacity, sizeof(WCHAR)))) {
            std::free(instanceId_);
            instanceId_ = buffer;
            instanceIdCapacity_ = capacity;
        }
    }
    if (instanceId_ != nullptr) WnStrCpyW(instanceId_, instanceIdCapacity_, id);
}

std::uint32_t NembraDeviceInterface::Open(WnDeviceInterfaceEnumerator& enumerator, std::uint32_t position) {
    std::uint32_t error = OpenByIndex(enumerator, position, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr);
    // Translates the enumeration errors into library statuses; any other error is returned
    // unchanged.
    if (error == ERROR_NO_MORE_ITEMS) return XSTATUS_INVALID_INDEX;
    if (error == ERROR_FILE_NOT_FOUND) return XSTATUS_INSTANCE_NOT_AVAILABLE;
    if (error != 0) return error;

    WCHAR instanceId[512];
    if (enumerator.GetInstanceId(position, instanceId, 512, nullptr) == 0) {
        // Terminates the ID even if the enumerator filled all 512 characters.
        instanceId[511] = 0;
        StoreInstanceId(instanceId);
    }
    if (enumerator.GetContainerId(position, &containerId_) != 0) containerId_ = GUID{};

    if (std::uint32_t status = CheckInterfaceVersion()) {
        // A failed handshake closes the handle, and position_ keeps its earlier value.
        Close();
        return status;
    }
    position_ = position;
    return 0;
}

std::uint32_t NembraDeviceInterface::CheckInterfaceVersion() {
    if (!IsOpen()) return XSTATUS_NOT_OPENED;
    // A short answer must not pass on what an earlier handshake left here.
    version_ = DriverInterfaceVersion{};
    if (std::uint32_t error = Ioctl(IOCTL_NEMBRA_GET_INTERFACE_VERSION, nullptr, 0, &version_, sizeof version_))
        return error;
    if (version_.InterfaceMajor != NEMBRA_INTERFACE_VERSION_MAJOR ||
        version_.InterfaceMinor != NEMBRA_INTERFACE_VERSION_MINOR)
        return XSTATUS_VERSION_MISMATCH;
    return 0;
}

std::uint32_t NembraDeviceInterface::GetChannelIdString(std::uint32_t input, std::uint32_t channelIndex, char* buffer,
                                                        std::uint32_t size) {
    if (instanceId_ == nullptr) return XSTATUS_NOT_AVAILABLE;
    if (!IsOpen()) return XSTATUS_NOT_OPENED;
    ChannelIdStringRequest request{input, channelIndex};
    char answer[NEMBRA_CHANNEL_ID_STRING_SIZE] = {};
    if (std::uint32_t error = Ioctl(IOCTL_NEMBRA_GET_CHANNEL_ID_STRING, &request, sizeof request, answer, sizeof answer))
        return error;
    // The driver's text need not be terminated within its 256 bytes.
    std::size_t idLength = strnlen(answer, sizeof answer);
    std::size_t instanceLength = WnStrLenW(instanceId_);
    // Needs room for both parts and the terminator: a 10-byte ID and a 20-character instance ID
    // need a size of at least 31.
    if (buffer == nullptr || idLength + instanceLength >= size) return XSTATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, answer, idLength);
    // Each instance ID character keeps only its low byte.
    for (std::size_t i = 0; i < instanceLength; ++i) buffer[idLength + i] = static_cast<char>(instanceId_[i] & 0xFF);
    buffer[idLength + instanceLength] = 0;
    return 0;
}
