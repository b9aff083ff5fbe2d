/*
 * Forwards the audio model's requests to the bound USB device and configuration. String and
 * language reads go straight to the UsbDevice. Class requests on an interface or endpoint are
 * packed into wValue and wIndex and sent as one control transfer with the caller's time-out.
 * Alternate-setting changes go through the configuration's prepare and submit steps. Bind has to
 * run before any request, because the constructor leaves all three pointers null and the request
 * methods use them.
 */
#include "audio_control_request.h"

// The time-out starts at the default until the owner stores its registry value.
AudioControlRequestInterface::AudioControlRequestInterface()
    : setInterfaceRequestTimeout(kDefaultSetInterfaceRequestTimeoutMs),
      m_device(nullptr),
      m_configuration(nullptr),
      m_present(nullptr) {}

// Stores the pointers as given. The present flag is read again on every SelectAlternateSetting, so
// what it points to must stay valid while this object is used.
void AudioControlRequestInterface::Bind(UsbDevice* device, UsbConfiguration* configuration,
                                        const volatile u8* present) {
    m_device = device;
    m_configuration = configuration;
    m_present = present;
}

NTSTATUS AudioControlRequestInterface::GetLanguageIds(USHORT* buffer, ULONG capacity, ULONG* count) {
    return m_device->GetLanguageIds(buffer, capacity, count);
}

NTSTATUS AudioControlRequestInterface::GetStringDescriptor(UCHAR index, USHORT languageId, PWCHAR buffer,
                                                           ULONG capacity) {
    return m_device->GetStringDescriptor(index, languageId, buffer, capacity);
}

// The byte count is zeroed first, so every failure leaves it at 0; it is written only on success.
// A zero time-out is refused before anything is sent. A get sets the IN direction and allows a
// short transfer, so a device that answers with fewer than length bytes still succeeds; a set uses
// flags 0, which is the OUT direction.
XSTATUS AudioControlRequestInterface::ClassRequest(USHORT function, bool get, UCHAR bRequest, USHORT wValue,
                                                   USHORT wIndex, PVOID buffer, ULONG length,
                                                   ULONG* bytesTransferred, ULONG timeoutMs) {
    if (bytesTransferred != nullptr) *bytesTransferred = 0;
    if (timeoutMs == 0) return MapStatusToXstatus(STATUS_INVALID_PARAMETER, 0);
    USBD_STATUS urbStatus = 0;
    ULONG transferred = 0;
    ULONG flags = get ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
    NTSTATUS status = SendControlTransfer(m_device, function, bRequest, wValue, wIndex, flags, buffer, nullptr,
                                          length, &transferred, timeoutMs, &urbStatus);
    // Out-of-resources is mapped with URB status 0; every other failure carries the URB status
    // into the mapping.
    if (status == STATUS_INSUFFICIENT_RESOURCES) return MapStatusToXstatus(STATUS_INSUFFICIENT_RESOURCES, 0);
    if (!NT_SUCCESS(status)) return MapStatusToXstatus(status, urbStatus);
    if (bytesTransferred != nullptr) *bytesTransferred = transferred;
    return XSTATUS_SUCCESS;
}

XSTATUS AudioControlRequestInterface::ClassInterfaceGet(UCHAR bRequest, UCHAR controlSelector, UCHAR channel,
                                                        UCHAR entityId, UCHAR interfaceNumber, PVOID buffer,
                                                        ULONG length, ULONG* bytesTransferred, ULONG timeoutMs) {
    // For example, a volume get (selector 0x02) on channel 1 of entity 5 through interface 0 gives
    // wValue 0x0201 and wIndex 0x0500.
    return ClassRequest(URB_FUNCTION_CLASS_INTERFACE, true, bRequest, (USHORT)(controlSelector << 8 | channel),
                        (USHORT)(entityId << 8 | interfaceNumber), buffer, length, bytesTransferred, timeoutMs);
}

XSTATUS AudioControlRequestInterface::ClassInterfaceSet(UCHAR bRequest, UCHAR controlSelector, UCHAR channel,
                                                        UCHAR entityId, UCHAR interfaceNumber, PVOID buffer,
                                                        ULONG length, ULONG* bytesTransferred, ULONG timeoutMs) {
    return ClassRequest(URB_FUNCTION_CLASS_INTERFACE, false, bRequest, (USHORT)(controlSelector << 8 | channel),
                        (USHORT)(entityId << 8 | interfaceNumber), buffer, length, bytesTransferred, timeoutMs);
}

XSTATUS AudioControlRequestInterface::ClassEndpointGet(UCHAR bRequest, UCHAR controlSelector, UCHAR endpointAddress,
                                                       PVOID buffer, ULONG length, ULONG* bytesTransferred,
                                                       ULONG timeoutMs) {
    // The low byte of wValue is 0 and wIndex is the endpoint address alone. For example, selector
    // 0x01 on endpoint 0x81 gives wValue 0x0100 and wIndex 0x0081.
    return ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, true, bRequest, (USHORT)(controlSelector << 8), endpointAddress,
                        buffer, length, bytesTransferred, timeoutMs);
}

XSTATUS AudioControlRequestInterface::ClassEndpointSet(UCHAR bRequest, UCHAR controlSelector, UCHAR endpointAddress,
                                                       PVOID buffer, ULONG length, ULONG* bytesTransferred,
                                                       ULONG timeoutMs) {
    return ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, false, bRequest, (USHORT)(controlSelector << 8), endpointAddress,
                        buffer, length, bytesTransferred, timeoutMs);
}

NTSTATUS AudioControlRequestInterface::SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting) {
    FW_PASSIVE_CODE();
    // With no flag bound, or with the device absent, the call reports success without touching the
    // configuration.
    if (m_present == nullptr || *m_present == 0) return STATUS_SUCCESS;
    // Submit runs only after prepare succeeds. It uses the select-interface time-out, not the
    // per-request time-outs.
    NTSTATUS status = m_configuration->PrepareSelectInterface(interfaceNumber, alternateSetting);
    if (!NT_SUCCESS(status)) return status;
    return m_configuration->SubmitSelectInterface(m_device, setInterfaceRequestTimeout, nullptr);
}
