// The one interface through which the USB audio function model sends its
// class requests, reads strings and changes alternate settings. The USB
// audio device embeds it, bound to its UsbDevice, its UsbConfiguration, its
// present flag and its select-interface time-out.
//
// PASSIVE_LEVEL; callers hold the driver mutex.
#pragma once

#include <xstatus.h>

#include "usb_configuration.h"

class AudioControlRequestInterface {
public:
    AudioControlRequestInterface();
    virtual ~AudioControlRequestInterface() = default;

    void Bind(UsbDevice* device, UsbConfiguration* configuration, const volatile u8* present);

    virtual NTSTATUS GetLanguageIds(USHORT* buffer, ULONG capacity, ULONG* count);
    virtual NTSTATUS GetStringDescriptor(UCHAR index, USHORT languageId, PWCHAR buffer, ULONG capacity);
    // wValue = control selector << 8 | channel, wIndex = entity << 8 | interface.
    virtual XSTATUS ClassInterfaceGet(UCHAR bRequest, UCHAR controlSelector, UCHAR channel, UCHAR entityId,
                                      UCHAR interfaceNumber, PVOID buffer, ULONG length, ULONG* bytesTransferred,
                                      ULONG timeoutMs);
    virtual XSTATUS ClassInterfaceSet(UCHAR bRequest, UCHAR controlSelector, UCHAR channel, UCHAR entityId,
                                      UCHAR interfaceNumber, PVOID buffer, ULONG length, ULONG* bytesTransferred,
                                      ULONG timeoutMs);
    // wValue = control selector << 8, wIndex = endpoint address.
    virtual XSTATUS ClassEndpointGet(UCHAR bRequest, UCHAR controlSelector, UCHAR endpointAddress, PVOID buffer,
                                     ULONG length, ULONG* bytesTransferred, ULONG timeoutMs);
    virtual XSTATUS ClassEndpointSet(UCHAR bRequest, UCHAR controlSelector, UCHAR endpointAddress, PVOID buffer,
                                     ULONG length, ULONG* bytesTransferred, ULONG timeoutMs);
    // Nothing is sent while the device is not present.
    virtual NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting);

    // Registry setting of the device (ms).
    u32 setInterfaceRequestTimeout;

private:
    XSTATUS ClassRequest(USHORT function, bool get, UCHAR bRequest, USHORT wValue, USHORT wIndex, PVOID buffer,
                         ULONG length, ULONG* bytesTransferred, ULONG timeoutMs);

    UsbDevice* m_device;
    UsbConfiguration* m_configuration;
    const volatile u8* m_present;
};

inline constexpr u32 kDefaultSetInterfaceRequestTimeoutMs = 500;
