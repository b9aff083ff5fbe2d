// Internals shared by the host controller's files.
#pragma once

#include <vector>

#include "usbsim/host_controller.h"

namespace usbsim {

enum class TransferKind { Control, BulkOrInterrupt, Isochronous, Abort };

// What a control transfer does on the host side once the function accepted it.
enum class PostAction { None, SelectConfiguration, Unconfigure, SelectInterface };

// One URB in the schedule. Owned by the port's pending list until it is
// completed; the IRP's DriverContext[0] points back at it while it pends.
struct Transfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    USHORT function = 0;
    TransferKind kind = TransferKind::Control;
    std::uint64_t sequence = 0;
    std::uint64_t dueFrame = 0;   // attempted when this frame has ended
    bool parked = false;          // NAKed: waits for the function to wake the port
    bool never = false;           // held until cancelled
    bool forceNever = false;
    bool immediate = false;       // answered by the stack without the bus
    bool cancelledLate = false;   // cancelled; completes when its frame comes (cancel delay)
    std::uintptr_t pipe = 0;      // 0: default pipe
    // Interrupt pipes: the host polls the endpoint only every pollFrames
    // frames, so an attempt waits for the end of a polled frame.
    std::uint32_t pollFrames = 0;  // 0: not an interrupt pipe
    // CONTROL_TRANSFER_EX with a time-out: the transfer fails with
    // USBD_STATUS_TIMEOUT when it has not completed by the end of this frame.
    bool hasTimeout = false;
    std::uint64_t timeoutFrame = 0;
    std::uint8_t endpoint = 0;

    SetupPacket setup;
    std::uint8_t* data = nullptr;
    ULONG length = 0;
    ULONG actual = 0;
    ULONG* lengthField = nullptr;  // TransferBufferLength to update with the bytes moved

    // Isochronous schedule.
    bool isIso = false;
    bool isoAttempted = false;    // RunIso filled in the packets
    std::uint64_t isoLastFrame = 0;
    std::uint32_t isoLatency = 0;  // frames between the last frame's end and the completion
    std::uint64_t isoStart = 0;
    std::uint32_t packetsPerFrame = 1;
    std::uint32_t framesPerPacket = 1;
    std::uint32_t intervalUnits = 1;

    PostAction post = PostAction::None;
    std::vector<std::uint8_t> configuration;  // select-configuration: copy of the client's block

    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
};

struct PdoExtension {
    Port* port;
};

// Bounded walk of a configuration block: the interface descriptor (number,
// alternate setting) and its endpoint descriptors up to the next interface.
struct InterfaceView {
    const std::uint8_t* interface = nullptr;
    std::vector<const std::uint8_t*> endpoints;
};
bool FindInterface(const std::vector<std::uint8_t>& block, std::uint8_t number, std::uint8_t alternate,
                   InterfaceView* out);

}  // namespace usbsim
