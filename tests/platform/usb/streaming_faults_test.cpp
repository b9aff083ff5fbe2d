// Faults of the USB stack that streaming must survive: completion latency
// per request, a pipe whose completions halt, completions that run long,
// and surprise removal with isochronous transfers in flight.
#include <cstring>

#include "stack_fixture.h"

namespace usbtest {
namespace {

class StreamingFaultsTest : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        SelectConfiguration();
        Sent* s = nullptr;
        SelectInterface(1, 1, &s);  // OUT 16-bit with feedback
        ASSERT_EQ(s->status, STATUS_SUCCESS);
        SelectInterface(2, 1, &s);  // IN 16-bit
        ASSERT_EQ(s->status, STATUS_SUCCESS);
    }
    // One frame (8 microframes) of IN at an explicit start frame.
    PURB InFrame(ULONG startFrame) { return IsoUrb(PipeOf(0x82)->PipeHandle, true, 8, 100, startFrame, false); }
};

// A scripted latency completes the transfer that many frames after its last
// frame, with the same packets it would have had on time; the next transfer
// of the pipe is not delayed.
TEST_F(StreamingFaultsTest, CompletionLatencyPerRequest) {
    port->ScriptCompletions(0x82, {usbsim::CompletionPlan::After(4), usbsim::CompletionPlan::After(1)});
    const ULONG now = CurrentFrame();
    PURB late = InFrame(now + 1);
    PURB onTime = InFrame(now + 2);
    Sent& a = SubmitUrb(late);
    Sent& b = SubmitUrb(onTime);
    simk::AdvanceMs(10);
    ASSERT_TRUE(a.completed && b.completed);
    // b completes at the end of frame now+2, a three frames after the end of
    // its frame now+1: two frames after b.
    EXPECT_LT(b.order, a.order);
    EXPECT_EQ(a.time - b.time, 2 * simk::kTicksPerMs);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(late->UrbIsochronousTransfer.IsoPacket[i].Length, 24u);
    EXPECT_LT(static_cast<LONG>(late->UrbIsochronousTransfer.StartFrame - CurrentFrame()), -4)
        << "the client finds its start frame well in the past";
    // The port's log tells late completions from timely ones.
    std::vector<bool> lateness;
    for (const usbsim::UrbRecord& r : port->UrbLog()) {
        if (r.isochronous) lateness.push_back(r.CompletedLate());
    }
    EXPECT_EQ(lateness, (std::vector<bool>{false, true}));
}

// Halted completions hold every transfer of one pipe (the other pipes keep
// going) until resumed; an abort still takes them back, and every packet then
// carries the cancellation.
TEST_F(StreamingFaultsTest, HaltedCompletionsOfOnePipe) {
    port->HaltCompletions(0x82);
    const ULONG now = CurrentFrame();
    Sent& in1 = SubmitUrb(InFrame(now + 1));
    PURB heldUrb = InFrame(now + 2);
    Sent& in2 = SubmitUrb(heldUrb);
    PURB out = IsoUrb(PipeOf(0x01)->PipeHandle, false, 8, 24, now + 1, false);
    Sent& o = SubmitUrb(out);
    simk::AdvanceMs(200);
    EXPECT_TRUE(o.completed) << "the OUT pipe is not halted";
    EXPECT_FALSE(in1.completed);
    EXPECT_FALSE(in2.completed);

    port->ResumeCompletions(0x82);
    simk::AdvanceMs(1);
    EXPECT_TRUE(in1.completed);
    EXPECT_TRUE(in2.completed);
    EXPECT_EQ(in1.status, STATUS_SUCCESS);

    port->HaltCompletions(0x82);
    PURB aborted = InFrame(CurrentFrame() + 1);
    Sent& in3 = SubmitUrb(aborted);
    simk::AdvanceMs(20);
    EXPECT_FALSE(in3.completed);
    Sent& abort = SubmitUrb(PipeUrb(URB_FUNCTION_ABORT_PIPE, PipeOf(0x82)->PipeHandle));
    EXPECT_EQ(abort.status, STATUS_SUCCESS);
    ASSERT_TRUE(in3.completed);
    EXPECT_EQ(in3.status, STATUS_CANCELLED);
    auto& iso = aborted->UrbIsochronousTransfer;
    EXPECT_EQ(iso.ErrorCount, 8u);
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(iso.IsoPacket[i].Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(iso.IsoPacket[i].Length, 0u);
    }
}

// A completion that runs long moves the clock: the pipe's next transfer,
// due one frame later, completes at the first frame end after the slow one
// returned (the controller reports completions at frame ends).
TEST_F(StreamingFaultsTest, CompletionThatRunsLong) {
    port->SetCompletionRunTime(0x82, 3 * simk::kTicksPerMs);
    const ULONG now = CurrentFrame();
    Sent& a = SubmitUrb(InFrame(now + 1));
    Sent& b = SubmitUrb(InFrame(now + 2));
    simk::AdvanceMs(10);
    ASSERT_TRUE(a.completed && b.completed);
    EXPECT_EQ(b.time - a.time, 4 * simk::kTicksPerMs) << "3 ms spent, then the frame end; not 1 ms after it";
    port->SetCompletionRunTime(0x82, 0);
    Sent& c = SubmitUrb(InFrame(CurrentFrame() + 1));
    Sent& d = SubmitUrb(InFrame(CurrentFrame() + 2));
    simk::AdvanceMs(10);
    EXPECT_EQ(d.time - c.time, simk::kTicksPerMs);
}

// Surprise removal mid-stream: transfers in flight complete as gone with
// every packet marked, new ones are refused at once, the port says "not
// connected".
TEST_F(StreamingFaultsTest, SurpriseRemovalWithIsochronousTransfersInFlight) {
    const ULONG now = CurrentFrame();
    PURB in = IsoUrb(PipeOf(0x82)->PipeHandle, true, 8 * 4, 100, now + 1, false);
    PURB out = IsoUrb(PipeOf(0x01)->PipeHandle, false, 8 * 4, 24, now + 1, false);
    Sent& si = SubmitUrb(in);
    Sent& so = SubmitUrb(out);
    simk::AdvanceMs(2);
    ASSERT_FALSE(si.completed);
    hc->Disconnect(*port);
    ASSERT_TRUE(si.completed && so.completed);
    for (PURB u : {in, out}) {
        EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        auto& iso = u->UrbIsochronousTransfer;
        EXPECT_EQ(iso.ErrorCount, 32u);
        EXPECT_EQ(iso.IsoPacket[0].Status, USBD_STATUS_DEVICE_GONE);
        EXPECT_EQ(iso.IsoPacket[31].Status, USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(in->UrbIsochronousTransfer.IsoPacket[5].Length, 0u);
    EXPECT_EQ(si.status, STATUS_NO_SUCH_DEVICE);

    Sent& refused = SubmitUrb(InFrame(CurrentFrame() + 1));
    EXPECT_TRUE(refused.completedInsideCall);
    EXPECT_EQ(refused.returned, STATUS_NO_SUCH_DEVICE);
    ULONG status = 0xFFFFFFFF;
    Sent& ps = SendInternal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status);
    EXPECT_EQ(ps.status, STATUS_SUCCESS);
    EXPECT_EQ(status, 0u) << "not connected";
}

}  // namespace
}  // namespace usbtest
