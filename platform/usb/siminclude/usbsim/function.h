// The USB device as the simulated host controller sees it: a function that
// answers transactions on its endpoints. Device models (sim/devices)
// implement it; the host controller (usbsim/host_controller.h) calls it from
// its frame processing at DISPATCH_LEVEL, so an implementation never blocks.
//
// This is the machine side of the simulation: normal C++, never included by
// a driver.
#pragma once

#include <cstdint>
#include <functional>

#include "usb.h"

namespace usbsim {

enum class Speed { Full, High, Super };

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    bool In() const { return (bmRequestType & 0x80) != 0; }
    unsigned Type() const { return (bmRequestType >> 5) & 3; }       // 0 standard, 1 class, 2 vendor
    unsigned Recipient() const { return bmRequestType & 0x1F; }      // 0 device, 1 interface, 2 endpoint, 3 other
};

// How a function answered one transfer attempt.
enum class Handshake {
    Ack,    // done; `length` bytes moved
    Nak,    // not ready: the host controller tries again after the function wakes it
    Stall,  // the request or endpoint is halted (USBD_STATUS_STALL_PID)
    Error,  // a bus error; `error` holds the USBD status (e.g. USBD_STATUS_XACT_ERROR)
};

struct TransferResult {
    Handshake handshake = Handshake::Ack;
    std::uint32_t length = 0;
    USBD_STATUS error = USBD_STATUS_SUCCESS;

    static TransferResult Ack(std::uint32_t n) { return {Handshake::Ack, n, USBD_STATUS_SUCCESS}; }
    static TransferResult Nak() { return {Handshake::Nak, 0, USBD_STATUS_SUCCESS}; }
    static TransferResult Stall() { return {Handshake::Stall, 0, USBD_STATUS_STALL_PID}; }
    static TransferResult Fail(USBD_STATUS s) { return {Handshake::Error, 0, s}; }
};

// One isochronous packet slot in a (micro)frame.
struct IsoSlot {
    std::uint64_t frame = 0;       // bus frame index since the controller started (1 ms)
    unsigned microframe = 0;       // 0..7 at high speed, 0 at full speed
    std::uint64_t intervalIndex = 0;  // 125 us units (high speed) or ms (full speed) since the controller started
};

// What the function tells its port.
struct PortLink {
    // New data or a cleared condition: retry transfers that were NAKed.
    std::function<void()> wake;
    // The function leaves the bus (for example to re-enumerate after a restart
    // request); reconnectAfterMs < 0 leaves it disconnected.
    std::function<void(std::int64_t reconnectAfterMs)> detach;
    // The bus interval in progress now (IsoSlot::intervalIndex units), for a
    // function whose own clock starts or changes at a moment of bus time.
    std::function<std::uint64_t()> busInterval;
};

class Function {
public:
    virtual ~Function() = default;

    virtual Speed BusSpeed() const = 0;
    // Bus reset on attach: unconfigured, every endpoint idle.
    virtual void BusReset() = 0;
    // A control transfer on the default pipe. data has setup.wLength bytes:
    // IN: the function writes up to that many, OUT: it reads them.
    virtual TransferResult Control(const SetupPacket& setup, std::uint8_t* data) = 0;
    // A bulk or interrupt transfer. IN: up to `length` bytes into data.
    virtual TransferResult BulkOrInterrupt(std::uint8_t endpointAddress, std::uint8_t* data,
                                           std::uint32_t length) = 0;
    // One isochronous packet. IN: up to `length` bytes into data (Ack with
    // the count); OUT: `length` bytes to take. A Nak means "not accessed".
    virtual TransferResult Isochronous(std::uint8_t endpointAddress, const IsoSlot& slot, std::uint8_t* data,
                                       std::uint32_t length) = 0;

    void SetPortLink(PortLink link) { link_ = std::move(link); }

protected:
    void WakePort() const {
        if (link_.wake) link_.wake();
    }
    void DetachFromPort(std::int64_t reconnectAfterMs) const {
        if (link_.detach) link_.detach(reconnectAfterMs);
    }
    // 0 while not on a bus.
    std::uint64_t BusIntervalNow() const { return link_.busInterval ? link_.busInterval() : 0; }

private:
    PortLink link_;
};

}  // namespace usbsim
