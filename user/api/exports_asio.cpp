// The ASIO instances: the identities "custom.ini" configures, and the
// driver's per-instance state (the device an instance is bound to, its
// preferred device and buffer size).
#include <cstring>

#include <nembra_ioctl.h>
#include <xstatus.h>

#include "driver_api.h"
#include "nembraapi.h"
#include "wnbase.h"

namespace {

// The character capacity of the Clsid array, used as the buffer length given to StringFromGUID2
// below.
constexpr std::uint32_t kClsidCharacters = sizeof(AsioInstanceDetails::Clsid) / sizeof(WCHAR);
// The character capacity of DisplayName, used as the bound for the copy of the configured name.
constexpr std::uint32_t kNameCharacters = sizeof(AsioInstanceDetails::DisplayName) / sizeof(WCHAR);

// A request with a u32 input and a u32 answer on an open device; *answer is
// written only on success.
std::uint32_t AskDevice(NembraDevice& device, std::uint32_t code, const std::uint32_t* input,
                        std::uint32_t* answer) {
    // The driver writes into this local rather than into the caller's variable. An input of
    // nullptr sends a zero-byte input buffer, which is how GET_ASIO_RELATION is asked.
    std::uint32_t value = 0;
    if (std::uint32_t status = device.Ioctl(code, input, input != nullptr ? sizeof *input : 0, &value, sizeof value))
        return status;
    *answer = value;
    return 0;
}

}  // namespace

// The count is read under the API lock, after LoadConfiguration. A failing load returns its status
// and leaves *count untouched.
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIOInstanceCount(uint32_t* count) {
    if (count == nullptr) return XSTATUS_INVALID_PARAMETER;
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    if (std::uint32_t status = api.LoadConfiguration()) return status;
    *count = static_cast<std::uint32_t>(api.Configuration().Instances().size());
    return 0;
}

// The details come from the loaded configuration, not from the driver, so no device has to be
// present.
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIOInstanceDetails(uint32_t index, AsioInstanceDetails* details) {
    if (details == nullptr) return XSTATUS_INVALID_PARAMETER;
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    if (std::uint32_t status = api.LoadConfiguration()) return status;
    const auto& instances = api.Configuration().Instances();
    // Valid indexes are 0 to size-1. With three instances, index 3 gets XSTATUS_INVALID_INDEX.
    if (index >= instances.size()) return XSTATUS_INVALID_INDEX;
    const AsioInstanceConfig& instance = instances[index];
    // The record is zeroed first, so the characters after the GUID text and the name, and any
    // other field, read as zero.
    std::memset(details, 0, sizeof *details);
    StringFromGUID2(instance.clsid, details->Clsid, kClsidCharacters);
    details->InstanceNumber = instance.instanceNumber;
    WnStrCpyW(details->DisplayName, kNameCharacters, instance.displayName);
    // Flags carries only the hidden bit. Every other bit is zero.
    details->Flags = instance.hide ? NEMBRA_ASIO_INSTANCE_HIDDEN : 0u;
    return 0;
}

// The instance number is passed straight to the driver through the driver-wide device, not through
// a handle. *info changes only when the request succeeds, because the answer goes to a local
// first.
NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIOInstanceInfo(uint32_t instance, struct AsioInstanceInfo* info) {
    if (info == nullptr) return XSTATUS_INVALID_PARAMETER;
    return WithDriverDevice([&](NembraDevice& device) -> std::uint32_t {
        AsioInstanceInfo answer{};
        if (std::uint32_t status = device.Ioctl(IOCTL_NEMBRA_GET_ASIO_INSTANCE_INFO, &instance, sizeof instance,
                                                &answer, sizeof answer))
            return status;
        *info = answer;
        return 0;
    });
}

// The four values travel together as one request record. The request has no output.
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetASIOBufferPreferredSize(uint32_t instance, uint32_t sampleRate, uint32_t bufferSize,
                                                          uint32_t flags) {
    return WithDriverDevice([&](NembraDevice& device) -> std::uint32_t {
        const AsioBufferPreferredSizeRequest request{instance, sampleRate, bufferSize, flags};
        return device.Ioctl(IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, &request, sizeof request, nullptr, 0);
    });
}

// Clearing needs only the instance number and goes through the driver device.
NEMBRAAPI NEMBRA_STATUS NEMBRA_ClearPreferredASIODevice(uint32_t instance) {
    return WithDriverDevice([&](NembraDevice& device) -> std::uint32_t {
        return device.Ioctl(IOCTL_NEMBRA_CLEAR_PREFERRED_ASIO_DEVICE, &instance, sizeof instance, nullptr, 0);
    });
}

// Setting goes through an open device handle, and the driver takes the handle's device as the
// instance's preferred device.
NEMBRAAPI NEMBRA_STATUS NEMBRA_SetPreferredASIODevice(NEMBRA_HANDLE handle, uint32_t instance) {
    return WithOpenDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        return device.Ioctl(IOCTL_NEMBRA_SET_PREFERRED_ASIO_DEVICE, &instance, sizeof instance, nullptr, 0);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIORelation(NEMBRA_HANDLE handle, uint32_t* instance) {
    if (instance == nullptr) return XSTATUS_INVALID_PARAMETER;
    // The instance this device is bound to comes back in *instance only on success.
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return AskDevice(device, IOCTL_NEMBRA_GET_ASIO_RELATION, nullptr, instance);
    });
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetASIOInstanceAllowed(NEMBRA_HANDLE handle, uint32_t instance, uint32_t* allowed) {
    if (allowed == nullptr) return XSTATUS_INVALID_PARAMETER;
    // The instance number is the request's input, and the answer lands in *allowed only on
    // success.
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        return AskDevice(device, IOCTL_NEMBRA_GET_ASIO_INSTANCE_ALLOWED, &instance, allowed);
    });
}
