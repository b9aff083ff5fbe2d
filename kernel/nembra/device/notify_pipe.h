// The reader of the audio control interrupt endpoint.
//
// NotifyPipe keeps its requests pending on the interrupt IN endpoint of the
// audio control interface while the device is started, hands every message
// of the right length to the device's status handlers under the driver
// mutex, resubmits, and recovers the pipe after a transfer error.
//
// Completions are processed at PASSIVE_LEVEL in the pipe's completion work
// item (passive processing), because the handlers send class requests and
// take the driver mutex. Lock order: driver mutex, then the pipe's lock, then
// the request pool's lock.
#pragma once

#include <usb_pipe.h>

class ZivIduroDevice;

// Message lengths the handlers accept; anything else is dropped.
inline constexpr u32 kUac1StatusWordLength = 2;
inline constexpr u32 kUac2InterruptMessageLength = 6;

class NotifyPipe : public UsbBulkInterruptPipe {
public:
    NotifyPipe();
    ~NotifyPipe() override = default;

    // Resets the pipe and submits its free requests. XSTATUS_NOT_POSSIBLE
    // without an owner; STATUS_UNSUCCESSFUL when already running or not bound.
    // PASSIVE_LEVEL.
    NTSTATUS Start();
    void ProcessCompletions() override;
    void RecoverFromError() override;

    bool IsBound() const { return device != nullptr; }

    u64 objectId;
    u8 endpointAddress;
    u32 maxPacketSize;  // low 11 bits of wMaxPacketSize
    ZivIduroDevice* owner;
    u8 uac1;  // the audio function is of class 1.0
};
