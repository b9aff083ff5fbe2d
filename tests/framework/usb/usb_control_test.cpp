// Control transfers against the simulated USB stack. Guards: the wrong URB
// function or direction for a user-mode request, and a request sent without
// a time-out.
#include "usbio_support.h"

namespace usbio_test {
namespace {

class UsbControlTest : public UsbIoFixture {
protected:
    void SetUp() override {
        UsbIoFixture::SetUp();
        Connect();
    }
};

TEST_F(UsbControlTest, ClassOrVendorRequestPicksFunctionAndDirection) {
    struct Row {
        UCHAR direction, type, recipient;
        std::uint8_t bmRequestType;  // what the device must see
    };
    const Row rows[] = {
        {1, 1, 0, 0xA0}, {0, 1, 0, 0x20}, {1, 1, 1, 0xA1}, {0, 1, 1, 0x21}, {1, 1, 2, 0xA2}, {0, 1, 2, 0x22},
        {1, 1, 3, 0xA3}, {0, 1, 3, 0x23}, {1, 2, 0, 0xC0}, {0, 2, 0, 0x40}, {1, 2, 1, 0xC1}, {0, 2, 1, 0x41},
        {1, 2, 2, 0xC2}, {0, 2, 2, 0x42}, {1, 2, 3, 0xC3}, {0, 2, 3, 0x43},
    };
    PoolMdl data(64);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << (int)row.type << " recipient " << (int)row.recipient
                                        << " in " << (int)row.direction);
        function->controlLog.clear();
        UsbControlRequest request{row.direction, row.type, row.recipient, 0x10, 0x0102, 0x0304};
        ULONG transferred = 99;
        USBD_STATUS urbStatus = -1;
        ASSERT_EQ(SendClassOrVendorRequest(device, request, data.mdl, 8, &transferred, 500, &urbStatus),
                  STATUS_SUCCESS);
        ASSERT_EQ(function->controlLog.size(), 1u);
        const usbsim::SetupPacket& s = function->controlLog[0];
        EXPECT_EQ(s.bmRequestType, row.bmRequestType);
        EXPECT_EQ(s.bRequest, 0x10);
        EXPECT_EQ(s.wValue, 0x0102);
        EXPECT_EQ(s.wIndex, 0x0304);
        EXPECT_EQ(s.wLength, 8);
        EXPECT_EQ(urbStatus, USBD_STATUS_SUCCESS);
        // A short IN answer reports what came; OUT moves everything.
        EXPECT_EQ(transferred, row.direction ? function->classAnswer.size() : 8u);
        if (row.direction) {
            EXPECT_EQ(data.buffer[0], 0x11);
        }
    }
}

TEST_F(UsbControlTest, ClassOrVendorRequestRejectsUnknownTypeOrRecipientUnsent) {
    struct Row {
        UCHAR type, recipient;
    };
    const Row rows[] = {{0, 0}, {3, 1}, {1, 4}, {2, 0xFF}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << (int)row.type << " recipient " << (int)row.recipient);
        function->controlLog.clear();
        UsbControlRequest request{1, row.type, row.recipient, 1, 0, 0};
        ULONG transferred = 5;
        EXPECT_EQ((XSTATUS)SendClassOrVendorRequest(device, request, nullptr, 0, &transferred, 500, nullptr),
                  XSTATUS_INVALID_PARAMETER);
        EXPECT_EQ(transferred, 0u);
        EXPECT_TRUE(function->controlLog.empty());
    }
}

// A transfer the device never answers times out; the stack takes a few
// frames to give the cancelled IRP back. The call returns only after that:
// its URB lives on the caller's stack, so the stack has written the URB's
// status and holds the transfer no more when the caller sees the time-out.
TEST_F(UsbControlTest, TimedOutTransferReturnsOnlyAfterTheStackGaveItBack) {
    constexpr std::uint32_t kCancelDelayFrames = 30;
    port->ScriptCompletions(0, {usbsim::CompletionPlan::Never()});
    port->SetCancelDelay(kCancelDelayFrames);
    port->ClearUrbLog();
    std::uint8_t buffer[4] = {};
    ULONG transferred = 7;
    USBD_STATUS urbStatus = 0;
    const simk::Ticks start = simk::Now();
    EXPECT_EQ(SendControlTransfer(device, URB_FUNCTION_VENDOR_DEVICE, 1, 0, 0, USBD_TRANSFER_DIRECTION_IN, buffer,
                                  nullptr, sizeof(buffer), &transferred, 100, &urbStatus),
              STATUS_IO_TIMEOUT);
    EXPECT_GE(simk::Now() - start, (100 + kCancelDelayFrames - 1) * simk::kTicksPerMs);
    EXPECT_EQ(urbStatus, USBD_STATUS_CANCELED) << "the URB was read before the stack wrote it";
    EXPECT_EQ(port->PendingTransfers(), 0u);
    ASSERT_EQ(port->UrbLog().size(), 1u);
    EXPECT_EQ(port->UrbLog()[0].status, STATUS_CANCELLED);
    EXPECT_EQ(transferred, 0u);
}

TEST_F(UsbControlTest, SendControlTransferRefusesNoTimeout) {
    ULONG transferred = 3;
    USBD_STATUS urbStatus = 0;
    EXPECT_EQ(SendControlTransfer(device, URB_FUNCTION_VENDOR_DEVICE, 1, 0, 0, 0, nullptr, nullptr, 0, &transferred,
                                  0, &urbStatus),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(transferred, 0u);
    EXPECT_TRUE(function->controlLog.empty() ||
                function->controlLog.back().bmRequestType != 0x40);  // only enumeration requests were seen
}

}  // namespace
}  // namespace usbio_test
