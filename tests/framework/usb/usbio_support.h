// Test bench of the USB request, pipe and configuration layer: a simulated
// kernel, the simulated host controller with one port, a scripted USB
// function on that port, and a function device object attached above the
// port's PDO whose UsbDevice the tests hand to the code under test.
//
// Optionally a "holding" filter sits between the FDO and the PDO: it keeps
// bulk and interrupt transfers of one endpoint, ignores their cancel, and
// completes them only when the test says so (a USB stack that holds
// requests after an abort has timed out).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <simkernel.h>

#include "usb_configuration.h"
#include "usb_pipe.h"
#include "usbsim/host_controller.h"

namespace usbio_test {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Descriptor bytes

Bytes DeviceDescriptor(std::uint16_t bcdUsb = 0x0200, std::uint8_t numConfigurations = 1);
Bytes InterfaceDesc(std::uint8_t number, std::uint8_t alternate, std::uint8_t numEndpoints, std::uint8_t cls = 0xFF,
                    std::uint8_t subClass = 0, std::uint8_t protocol = 0);
Bytes EndpointDesc(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket, std::uint8_t interval);
// A configuration header (9 bytes) with wTotalLength and bNumInterfaces
// filled in from the body, unless overridden.
Bytes Configuration(const std::vector<Bytes>& body, std::optional<std::uint8_t> numInterfaces = std::nullopt,
                    std::optional<std::uint16_t> totalLength = std::nullopt, std::uint8_t value = 1);
Bytes StringDesc(const std::u16string& text);
Bytes Join(const std::vector<Bytes>& parts);

// The configuration the pipe and selection tests use: interface 0 (vendor)
// with interrupt IN 0x83 and bulk IN 0x81 / OUT 0x02; interface 1 with a
// zero-bandwidth alt 0 and an isochronous IN 0x84 in alt 1.
Bytes StandardConfiguration();

// ---------------------------------------------------------------------------
// A USB function answering from its descriptors, with scripted transfers.

class ScriptedFunction : public usbsim::Function {
public:
    usbsim::Speed speed = usbsim::Speed::High;
    Bytes device = DeviceDescriptor();
    std::vector<Bytes> configurations;
    std::vector<std::uint16_t> languages{0x0409};
    std::map<std::uint8_t, std::u16string> strings;
    // Raw answer for string index 0 (overrides `languages`).
    std::optional<Bytes> languageAnswer;

    // Runs first for every control request; an answer ends it.
    std::function<std::optional<usbsim::TransferResult>(const usbsim::SetupPacket&, std::uint8_t*)> controlHook;
    // Answer data of class and vendor IN requests (cut to wLength).
    Bytes classAnswer{0x11, 0x22, 0x33, 0x44};

    // Scripted bulk/interrupt answers per endpoint; an empty script NAKs.
    struct Step {
        usbsim::Handshake handshake = usbsim::Handshake::Ack;
        Bytes data;
        USBD_STATUS error = USBD_STATUS_SUCCESS;
    };
    std::map<std::uint8_t, std::deque<Step>> bulkScript;
    void QueueData(std::uint8_t endpoint, Bytes data) {
        bulkScript[endpoint].push_back({usbsim::Handshake::Ack, std::move(data), USBD_STATUS_SUCCESS});
        WakePort();
    }
    void QueueStall(std::uint8_t endpoint, int count = 1) {
        for (int i = 0; i < count; ++i) bulkScript[endpoint].push_back({usbsim::Handshake::Stall, {}, USBD_STATUS_STALL_PID});
        WakePort();
    }

    std::vector<usbsim::SetupPacket> controlLog;
    std::vector<Bytes> controlOutData;
    std::size_t CountRequests(std::uint8_t bmRequestType, std::uint8_t bRequest) const;
    std::size_t isoPackets = 0;

    usbsim::Speed BusSpeed() const override { return speed; }
    void BusReset() override {}
    usbsim::TransferResult Control(const usbsim::SetupPacket& setup, std::uint8_t* data) override;
    usbsim::TransferResult BulkOrInterrupt(std::uint8_t endpointAddress, std::uint8_t* data,
                                           std::uint32_t length) override;
    usbsim::TransferResult Isochronous(std::uint8_t endpointAddress, const usbsim::IsoSlot& slot, std::uint8_t* data,
                                       std::uint32_t length) override;
};

// ---------------------------------------------------------------------------
// The holding filter between the FDO and the PDO.

struct HeldIrp {
    PIRP irp;
    PURB urb;
};

class HoldingFilter {
public:
    std::uint8_t endpoint = 0;  // endpoint whose transfers are held while `holding`
    bool holding = false;
    std::size_t passFirst = 0;  // matching transfers let through before holding starts
    // Completes matching transfers at once inside IoCallDriver, then runs the
    // hook while the submitter is still inside its call.
    bool completeInline = false;
    std::function<void()> afterInlineCompletion;
    std::vector<HeldIrp> held;
    std::size_t cancelCalls = 0;
    std::map<PIRP, std::size_t> cancelsPerIrp;

    // Completes every held transfer with the given statuses.
    void CompleteAll(NTSTATUS status, USBD_STATUS usbd);
};

// ---------------------------------------------------------------------------
// Fixture

class UsbIoFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Connects the scripted function (call once, after filling it in).
    void Connect(bool withHoldingFilter = false) { ConnectFunction(function, withHoldingFilter); }
    // Connects any USB function (a device model of a shipped profile).
    void ConnectFunction(std::shared_ptr<usbsim::Function> target, bool withHoldingFilter = false);
    // Parse + select of configuration 0.
    void SelectStandardConfiguration();
    const USBD_PIPE_INFORMATION& PipeOf(std::uint8_t endpointAddress);

    // Pool allocations of one tag outstanding now.
    static std::size_t PoolCount(const char* tag);

    std::shared_ptr<ScriptedFunction> function = std::make_shared<ScriptedFunction>();
    std::unique_ptr<usbsim::HostController> hc;
    usbsim::Port* port = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT filterDo = nullptr;
    UsbDevice* device = nullptr;
    UsbConfiguration* configuration = nullptr;
    HoldingFilter* filter = nullptr;
};

// An MDL over a non-paged pool buffer, freed with the object.
class PoolMdl {
public:
    explicit PoolMdl(ULONG bytes);
    ~PoolMdl();
    PMDL mdl = nullptr;
    std::uint8_t* buffer = nullptr;
};

}  // namespace usbio_test
