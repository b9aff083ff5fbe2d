// Timing on the machine clock: control transfers with a time-out
// (URB_FUNCTION_CONTROL_TRANSFER_EX) and the polling period of interrupt
// endpoints at high and full speed.
#include <cstring>
#include <string>

#include "stack_fixture.h"

namespace usbtest {
namespace {

// Frames since the controller started; the tests move the clock in whole
// frames so every step lands on a frame boundary.
class TimingTest : public StackTest {
protected:
    void RunTo(std::uint64_t frame) {
        ASSERT_GE(frame, hc->FrameIndex());
        simk::AdvanceMs(static_cast<std::int64_t>(frame - hc->FrameIndex()));
    }

    // GET_DESCRIPTOR(device) as a CONTROL_TRANSFER_EX on the default pipe.
    PURB ControlEx(ULONG timeoutMs, void* buffer, ULONG length) {
        constexpr std::size_t size = sizeof(struct _URB_CONTROL_TRANSFER_EX);
        buffers.push_back(std::make_unique<std::uint8_t[]>(size));
        auto* urb = reinterpret_cast<PURB>(buffers.back().get());
        std::memset(urb, 0, size);
        urb->UrbHeader.Length = size;
        urb->UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER_EX;
        auto& c = urb->UrbControlTransferEx;
        c.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_DEFAULT_PIPE_TRANSFER;
        c.TransferBuffer = buffer;
        c.TransferBufferLength = length;
        c.Timeout = timeoutMs;
        const std::uint8_t setup[8] = {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x00, USB_DEVICE_DESCRIPTOR_TYPE,
                                       0x00, 0x00, static_cast<std::uint8_t>(length), 0x00};
        std::memcpy(c.SetupPacket, setup, sizeof setup);
        return urb;
    }
};

// ---------------------------------------------------------------------------
// Control transfers with a time-out

TEST_F(TimingTest, ControlTransferExTimesOutWhenTheFunctionDoesNotAnswerInTime) {
    struct Row {
        const char* name;
        usbsim::CompletionPlan plan;
        ULONG timeoutMs;
        std::uint64_t doneAfter;  // frames after submission
        bool timedOut;
    } rows[] = {
        {"never answers", usbsim::CompletionPlan::Never(), 5, 5, true},
        {"answers late", usbsim::CompletionPlan::After(8), 5, 5, true},
        {"answers early", usbsim::CompletionPlan::After(3), 5, 3, false},
        {"answers in the last frame", usbsim::CompletionPlan::After(5), 5, 5, false},
        {"one millisecond", usbsim::CompletionPlan::Never(), 1, 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        port->ScriptCompletions(0x00, {r.plan});
        port->ClearUrbLog();
        std::uint8_t buf[18] = {};
        PURB urb = ControlEx(r.timeoutMs, buf, sizeof buf);
        const std::uint64_t start = hc->FrameIndex();
        Sent& s = SubmitUrb(urb);
        EXPECT_EQ(s.returned, STATUS_PENDING);
        RunTo(start + r.doneAfter - 1);
        EXPECT_FALSE(s.completed);
        RunTo(start + r.doneAfter);
        ASSERT_TRUE(s.completed);
        EXPECT_EQ(s.irql, DISPATCH_LEVEL);
        EXPECT_EQ(port->PendingTransfers(), 0u);
        ASSERT_EQ(port->UrbLog().size(), 1u);
        if (r.timedOut) {
            EXPECT_EQ(s.status, STATUS_IO_TIMEOUT);
            EXPECT_FALSE(NT_SUCCESS(s.status));
            EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_TIMEOUT);
            EXPECT_EQ(urb->UrbControlTransferEx.TransferBufferLength, 0u) << "no bytes moved";
            EXPECT_EQ(port->UrbLog()[0].usbdStatus, USBD_STATUS_TIMEOUT);
        } else {
            EXPECT_EQ(s.status, STATUS_SUCCESS);
            EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(urb->UrbControlTransferEx.TransferBufferLength, 18u);
            EXPECT_EQ(buf[1], USB_DEVICE_DESCRIPTOR_TYPE);
        }
        // Nothing completes twice once the later frames pass.
        const int order = s.order;
        RunTo(start + 20);
        EXPECT_EQ(s.order, order);
        EXPECT_EQ(port->UrbLog().size(), 1u);
    }
}

TEST_F(TimingTest, ControlTransferExTimeOutCountsFromSubmissionOnTheClock) {
    // A function that NAKs the request (parked, waiting for a wake) times out
    // just the same, and the time-out is never shorter than asked even when
    // the request is sent halfway through a frame.
    device->IgnoreRequest(simdev::RequestMatch{std::nullopt, USB_REQUEST_GET_DESCRIPTOR, std::nullopt, std::nullopt});
    const std::uint64_t start = hc->FrameIndex();
    simk::Advance(simk::kTicksPerMs / 2);
    std::uint8_t buf[18];
    PURB urb = ControlEx(2, buf, sizeof buf);
    Sent& s = SubmitUrb(urb);
    simk::Advance(2 * simk::kTicksPerMs - 1);  // just short of 2 ms after submission
    EXPECT_FALSE(s.completed);
    simk::Advance(simk::kTicksPerMs / 2 + 1);  // the end of the frame in which 2 ms passed
    EXPECT_EQ(hc->FrameIndex(), start + 3);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_TIMEOUT);

    // Timeout 0 waits without limit, as does the plain control transfer.
    PURB forever = ControlEx(0, buf, sizeof buf);
    Sent& f = SubmitUrb(forever);
    simk::AdvanceMs(2000);
    EXPECT_FALSE(f.completed);
    EXPECT_EQ(port->PendingTransfers(), 1u);
    EXPECT_TRUE(IoCancelIrp(f.irp));
    EXPECT_EQ(f.status, STATUS_CANCELLED);
}

TEST_F(TimingTest, CancelledControlTransferExCompletesCancelledNotTimedOut) {
    std::uint8_t buf[18];
    // Cancelled before its time-out: completes at once as cancelled.
    port->ScriptCompletions(0x00, {usbsim::CompletionPlan::Never(), usbsim::CompletionPlan::Never()});
    PURB urb = ControlEx(5, buf, sizeof buf);
    Sent& s = SubmitUrb(urb);
    simk::AdvanceMs(2);
    EXPECT_TRUE(IoCancelIrp(s.irp));
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_CANCELLED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    const int order = s.order;
    simk::AdvanceMs(10);
    EXPECT_EQ(s.order, order) << "the time-out does not complete it again";

    // The stack holds a cancelled IRP past the time-out: still cancelled.
    port->SetCancelDelay(4);
    PURB late = ControlEx(2, buf, sizeof buf);
    const std::uint64_t start = hc->FrameIndex();
    Sent& l = SubmitUrb(late);
    EXPECT_TRUE(IoCancelIrp(l.irp));
    RunTo(start + 3);
    EXPECT_FALSE(l.completed) << "the cancel delay, not the time-out, decides";
    RunTo(start + 4);
    ASSERT_TRUE(l.completed);
    EXPECT_EQ(l.status, STATUS_CANCELLED);
    EXPECT_EQ(late->UrbHeader.Status, USBD_STATUS_CANCELED);
}

// ---------------------------------------------------------------------------
// Interrupt polling

struct PollRow {
    bool fullSpeed;
    std::uint8_t bInterval;
    std::uint64_t submitAt, queueAt, doneAt;  // frames since the controller started
    const char* what;
};

void PrintTo(const PollRow& r, std::ostream* os) { *os << r.what; }

class InterruptPollTest : public TimingTest, public ::testing::WithParamInterface<PollRow> {
protected:
    // The device's interrupt endpoint 0x83 with the row's bInterval.
    simdev::Profile MakeProfile() override {
        simdev::Profile p =
            GetParam().fullSpeed
                ? *simdev::LoadProfileFile(simdev::ProfileDirectory() + "/quillon_q2_uac1_fs.json").profile
                : TimingTest::MakeProfile();
        Bytes& block = p.configurations[0];
        bool patched = false;
        for (std::size_t i = 0; i + 7 <= block.size() && block[i] >= 2; i += block[i]) {
            if (block[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && block[i + 2] == 0x83) {
                block[i + 6] = GetParam().bInterval;
                patched = true;
            }
        }
        EXPECT_TRUE(patched);
        return p;
    }
};

TEST_P(InterruptPollTest, DataIsDeliveredAtTheNextPollOfTheEndpoint) {
    const PollRow& r = GetParam();
    SelectConfiguration();
    USBD_PIPE_INFORMATION* pipe = PipeOf(0x83);
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(pipe->PipeType, UsbdPipeTypeInterrupt);
    std::uint8_t buf[8] = {};
    RunTo(r.submitAt);
    PURB urb = BulkUrb(pipe->PipeHandle, true, buf, sizeof buf);
    Sent& s = SubmitUrb(urb);
    RunTo(r.queueAt);
    EXPECT_FALSE(s.completed) << "nothing to deliver yet";
    device->QueueIn(0x83, {0x11, 0x22});
    RunTo(r.doneAt - 1);
    EXPECT_FALSE(s.completed) << "data waits for the poll";
    RunTo(r.doneAt);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    EXPECT_EQ(buf[1], 0x22);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, InterruptPollTest,
    ::testing::Values(
        // High speed: 2^(bInterval-1) microframes, at least every frame end.
        PollRow{false, 4, 16, 18, 19, "hs 8 microframes: the next frame end"},
        PollRow{false, 1, 16, 18, 19, "hs 1 microframe: polled at every frame end"},
        PollRow{false, 0, 16, 18, 19, "hs damaged bInterval 0 taken as 1"},
        PollRow{false, 6, 16, 17, 20, "hs 32 microframes: every 4 ms"},
        PollRow{false, 7, 16, 21, 24, "hs 64 microframes: data before the first poll"},
        PollRow{false, 7, 16, 25, 32, "hs 64 microframes: data after a NAKed poll"},
        PollRow{false, 255, 4096, 4100, 8192, "hs bInterval above 16 taken as 16"},
        // Full speed: bInterval frames.
        PollRow{true, 32, 64, 64, 96, "fs 32 frames: data at submission waits for the poll"},
        PollRow{true, 10, 64, 66, 70, "fs 10 frames"},
        PollRow{true, 10, 64, 70, 80, "fs 10 frames: data just after a poll"},
        PollRow{true, 0, 64, 70, 71, "fs damaged bInterval 0 taken as 1"}));

}  // namespace
}  // namespace usbtest
