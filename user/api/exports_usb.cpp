// Exports that reach the USB device almost directly: class and vendor
// control transfers on the default pipe, audio class requests to the
// entities of the audio control interface, and the configuration and string
// descriptors. The library only builds the request records; nembra checks
// them and carries the transfer out.
#include <windows.h>

#include <nembra_ioctl.h>
#include <xstatus.h>

#include "driver_api.h"
#include "nembraapi.h"

namespace {

constexpr std::uint32_t kRecipientInterface = 1;

// One request that carries a record as input and answers in the caller's
// buffer: a control transfer (the data stage is the output buffer in both
// directions, the code gives the direction) or a descriptor. The byte count
// reaches the caller once the request was sent, whatever its result.
template <typename Record>
std::uint32_t SendRecord(std::uint32_t handle, std::uint32_t code, const Record& record, void* buffer,
                         std::uint32_t length, std::uint32_t* bytesTransferred) {
    return WithOpenDevice(handle, [&](NembraDevice& device) {
        std::uint32_t bytes = 0;
        std::uint32_t status = device.Ioctl(code, &record, sizeof record, buffer, length, &bytes);
        if (bytesTransferred != nullptr) *bytesTransferred = bytes;
        return status;
    });
}

ControlRequestRecord ClassVendorRecord(std::uint32_t recipient, std::uint8_t type, std::uint8_t request,
                                       std::uint16_t index, std::uint16_t value, std::uint32_t timeoutMs) {
    ControlRequestRecord record{};
    record.ClassRequest = type;
    record.AudioControlRequest = 0;
    record.Recipient = recipient;
    record.bRequest = request;
    record.wValue = value;
    record.wIndex = index;
    record.TimeoutMs = timeoutMs;
    return record;
}

// A class request to an entity of the audio control interface. The driver
// puts the interface's number in the low byte of the index.
ControlRequestRecord AudioControlRecord(std::uint8_t entityId, std::uint8_t request, std::uint8_t controlSelector,
                                        std::uint8_t channel, std::uint32_t timeoutMs) {
    ControlRequestRecord record =
        ClassVendorRecord(kRecipientInterface, 1, request, static_cast<std::uint16_t>(entityId << 8),
                          static_cast<std::uint16_t>(controlSelector << 8 | channel), timeoutMs);
    record.AudioControlRequest = 1;
    return record;
}

}  // namespace

NEMBRAAPI NEMBRA_STATUS NEMBRA_AudioControlRequestGet(NEMBRA_HANDLE handle, uint8_t entityId, uint8_t request,
                                                      uint8_t controlSelector, uint8_t channel, void* buffer,
                                                      uint32_t length, uint32_t* bytesTransferred, uint32_t timeoutMs) {
    return SendRecord(handle, IOCTL_NEMBRA_CONTROL_REQUEST_IN,
                      AudioControlRecord(entityId, request, controlSelector, channel, timeoutMs), buffer, length,
                      bytesTransferred);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_AudioControlRequestSet(NEMBRA_HANDLE handle, uint8_t entityId, uint8_t request,
                                                      uint8_t controlSelector, uint8_t channel, void* buffer,
                                                      uint32_t length, uint32_t* bytesTransferred, uint32_t timeoutMs) {
    return SendRecord(handle, IOCTL_NEMBRA_CONTROL_REQUEST_OUT,
                      AudioControlRecord(entityId, request, controlSelector, channel, timeoutMs), buffer, length,
                      bytesTransferred);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_ClassVendorRequestIn(NEMBRA_HANDLE handle, uint32_t recipient, uint8_t type,
                                                    uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                                                    void* buffer, uint32_t* bytesTransferred, uint32_t timeoutMs) {
    return SendRecord(handle, IOCTL_NEMBRA_CONTROL_REQUEST_IN,
                      ClassVendorRecord(recipient, type, request, index, value, timeoutMs), buffer, length,
                      bytesTransferred);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_ClassVendorRequestOut(NEMBRA_HANDLE handle, uint32_t recipient, uint8_t type,
                                                     uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                                                     void* buffer, uint32_t* bytesTransferred, uint32_t timeoutMs) {
    return SendRecord(handle, IOCTL_NEMBRA_CONTROL_REQUEST_OUT,
                      ClassVendorRecord(recipient, type, request, index, value, timeoutMs), buffer, length,
                      bytesTransferred);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetUsbConfigDescriptor(NEMBRA_HANDLE handle, void* buffer, uint32_t size,
                                                      uint32_t* bytes) {
    if (buffer == nullptr || size == 0) return XSTATUS_INVALID_PARAMETER;
    return SendRecord(handle, IOCTL_NEMBRA_GET_USB_DESCRIPTOR,
                      UsbDescriptorRequest{NEMBRA_DESCRIPTOR_CONFIGURATION, 0, 0, {}}, buffer, size, bytes);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetUsbStringDescriptorString(NEMBRA_HANDLE handle, uint8_t index, uint16_t languageId,
                                                            WCHAR* buffer, uint32_t chars) {
    const std::uint64_t size = std::uint64_t{chars} * sizeof(WCHAR);
    if (buffer == nullptr || chars == 0 || size > 0xFFFFFFFFu) return XSTATUS_INVALID_PARAMETER;
    return SendRecord(handle, IOCTL_NEMBRA_GET_USB_DESCRIPTOR,
                      UsbDescriptorRequest{NEMBRA_DESCRIPTOR_STRING, languageId, index, {}}, buffer,
                      static_cast<std::uint32_t>(size), nullptr);
}
