// Isochronous transfers on the frame clock: explicit start frames and ASAP,
// refused start frames, completion after the last frame, packet lengths and
// statuses, microframes at high speed, and the 32-bit frame counter's wrap.
#include <cstring>

#include "stack_fixture.h"

namespace usbtest {
namespace {

class IsoTest : public StackTest {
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
};

TEST_F(IsoTest, InCompletesAfterItsLastFrameWithEveryPacketFilled) {
    const ULONG now = CurrentFrame();
    // At high speed 8 packets fill one frame, so 16 packets take frames now+2 and now+3; after 3
    // ms the clock is inside now+3, and after 4 ms that frame has ended and the transfer
    // completes.
    PURB urb = IsoUrb(PipeOf(0x82)->PipeHandle, true, 16, 100, now + 2, false);  // 2 frames of 8 microframes
    Sent& s = SubmitUrb(urb);
    EXPECT_EQ(s.returned, STATUS_PENDING);
    simk::AdvanceMs(3);
    EXPECT_FALSE(s.completed) << "frame now+3 has not ended";
    simk::AdvanceMs(1);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.irql, DISPATCH_LEVEL);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    auto& iso = urb->UrbIsochronousTransfer;
    EXPECT_EQ(iso.ErrorCount, 0u);
    for (ULONG i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(iso.IsoPacket[i].Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(iso.IsoPacket[i].Length, 24u) << "6 stereo 16-bit frames per microframe at 48 kHz";
    }
    // The device counts 16 packets of 6 sample frames each, 96 in all.
    EXPECT_EQ(device->Statistics(0x82).sampleFrames, 96u);
}

TEST_F(IsoTest, StartFramesInThePastOrTooFarAheadAreRefused) {
    const ULONG now = CurrentFrame();
    // The accepted window is 1024 frames starting at the current frame: now through now+1023 are
    // queued, while now-1 and now+1024 are refused inside the submitting call.
    struct Row {
        const char* what;
        ULONG start;
        bool ok;
    } rows[] = {
        {"one frame late", now - 1, false},
        {"current frame", now, true},
        {"last frame of the window", now + 1023, true},
        {"beyond the window", now + 1024, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PURB urb = IsoUrb(PipeOf(0x82)->PipeHandle, true, 8, 100, r.start, false);
        Sent& s = SubmitUrb(urb);
        if (r.ok) {
            EXPECT_EQ(s.returned, STATUS_PENDING);
            // Accepted rows are cancelled right away; the test only checks that they were queued.
            IoCancelIrp(s.irp);
        } else {
            EXPECT_TRUE(s.completedInsideCall);
            EXPECT_EQ(s.status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);
        }
    }
    // A packet count that does not fill whole frames at high speed.
    PURB odd = IsoUrb(PipeOf(0x82)->PipeHandle, true, 5, 100, now + 1, false);
    // 5 is not a multiple of 8, the number of packets per frame at high speed.
    EXPECT_EQ(SubmitUrb(odd).status, STATUS_INVALID_PARAMETER);
    // Offsets that leave the buffer.
    PURB wild = IsoUrb(PipeOf(0x01)->PipeHandle, false, 8, 16, now + 1, false);
    wild->UrbIsochronousTransfer.IsoPacket[3].Offset = 100000;
    EXPECT_EQ(SubmitUrb(wild).status, STATUS_INVALID_PARAMETER);
}

TEST_F(IsoTest, AsapTransfersFollowOneAnotherAndReportTheirStartFrame) {
    PURB a = IsoUrb(PipeOf(0x82)->PipeHandle, true, 8, 100, 0, true);
    PURB b = IsoUrb(PipeOf(0x82)->PipeHandle, true, 16, 100, 0, true);
    // The frame is read after both URBs are built but before either is submitted, so the expected
    // start frames count from the time of submission.
    const ULONG now = CurrentFrame();
    Sent& sa = SubmitUrb(a);
    Sent& sb = SubmitUrb(b);
    // a's 8 packets fill only frame now+1, so b's 16 packets start at now+2 and end with now+3;
    // that is why 4 ms is enough for both to complete.
    EXPECT_EQ(a->UrbIsochronousTransfer.StartFrame, now + 1);
    EXPECT_EQ(b->UrbIsochronousTransfer.StartFrame, now + 2) << "right after the first";
    simk::AdvanceMs(4);
    EXPECT_TRUE(sa.completed && sb.completed);
    EXPECT_LT(sa.order, sb.order);
}

TEST_F(IsoTest, OutPacketSizesComeFromTheOffsets) {
    const ULONG now = CurrentFrame();
    // The URB is built with a packet size of 0 and gets its buffer here; each packet's length is
    // the gap to the next offset, and the last packet ends at TransferBufferLength.
    PURB urb = IsoUrb(PipeOf(0x01)->PipeHandle, false, 8, 0, now + 1, false);
    auto& iso = urb->UrbIsochronousTransfer;
    // Packets of 24, 0 (an empty packet), 28, 24, 24, 24, 20 and 24 bytes.
    const ULONG sizes[8] = {24, 0, 28, 24, 24, 24, 20, 24};
    // The offsets run 0, 24, 24, 52, 76, 100, 124 and 144, and the total is 168 bytes.
    ULONG offset = 0;
    for (int i = 0; i < 8; ++i) {
        iso.IsoPacket[i].Offset = offset;
        offset += sizes[i];
    }
    // buffers keeps the allocation alive after the transfer completes.
    buffers.push_back(std::make_unique<std::uint8_t[]>(offset));
    iso.TransferBuffer = buffers.back().get();
    iso.TransferBufferLength = offset;
    Sent& s = SubmitUrb(urb);
    simk::AdvanceMs(2);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    simdev::IsoStatistics st = device->Statistics(0x01);
    EXPECT_EQ(st.packets, 8u);
    EXPECT_EQ(st.emptyPackets, 1u);
    EXPECT_EQ(st.bytes, offset);
    // At 4 bytes per sample frame, 168 / 4 = 42.
    EXPECT_EQ(st.sampleFrames, offset / 4);
    // An OUT packet longer than the endpoint allows is refused.
    PURB big = IsoUrb(PipeOf(0x01)->PipeHandle, false, 8, 200, now + 2, false);
    EXPECT_EQ(SubmitUrb(big).status, STATUS_INVALID_PARAMETER);
}

TEST_F(IsoTest, FeedbackPacketsArriveOncePerInterval) {
    // Feedback bInterval 4 at high speed: one packet every 8 microframes.
    PURB urb = IsoUrb(PipeOf(0x81)->PipeHandle, true, 4, 4, 0, true);
    // A bInterval of 4 at high speed gives 2^(4-1) = 8 microframes, that is, one packet per frame.
    Sent& s = SubmitUrb(urb);
    simk::AdvanceMs(4);
    EXPECT_FALSE(s.completed) << "4 packets span 4 frames after the start frame";
    simk::AdvanceMs(1);
    ASSERT_TRUE(s.completed);
    auto& iso = urb->UrbIsochronousTransfer;
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(iso.IsoPacket[i].Length, 4u);
        std::uint32_t v = 0;
        std::memcpy(&v, static_cast<std::uint8_t*>(iso.TransferBuffer) + iso.IsoPacket[i].Offset, 4);
        // High-speed feedback is a 16.16 fixed-point count of samples per microframe, so
        // 0x00060000 is 6.0, the 48 kHz rate.
        EXPECT_EQ(v, 0x00060000u);
    }
}

TEST_F(IsoTest, PacketsOfAStreamTheDeviceDoesNotServeAreNotAccessed) {
    // The IN interface goes back to alt 0 under a queued transfer's feet.
    PURB urb = IsoUrb(PipeOf(0x82)->PipeHandle, true, 8, 100, 0, true);
    // A standard SET_INTERFACE request (bmRequestType 0x01, bRequest 11) for interface 2,
    // alternate setting 0, goes straight to the simulated device, bypassing the stack, which still
    // takes the transfer on pipe 0x82.
    device->Control(usbsim::SetupPacket{0x01, 11, 0, 2, 0}, nullptr);
    Sent& s = SubmitUrb(urb);
    simk::AdvanceMs(3);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(urb->UrbIsochronousTransfer.ErrorCount, 8u);
    EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
}

class IsoWrapTest : public IsoTest {
protected:
    usbsim::ControllerOptions Options() override {
        usbsim::ControllerOptions o;
        // Starting the counter 16 frames below 2^32 lets the test reach the wrap with a short
        // advance.
        o.startFrame = 0xFFFFFFF0;
        return o;
    }
};

TEST_F(IsoWrapTest, TransfersSpanTheWrapOfTheFrameCounter) {
    simk::AdvanceMs(0xFFFFFFFD - CurrentFrame());
    const ULONG now = CurrentFrame();
    ASSERT_EQ(now, 0xFFFFFFFDu);
    const ULONG start = now + 1;
    // 48 packets are 6 frames: 0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2 and 3. Advancing 7 ms from
    // 0xFFFFFFFD puts the clock at 4, after frame 3 has ended.
    PURB urb = IsoUrb(PipeOf(0x82)->PipeHandle, true, 8 * 6, 100, start, false);  // 6 frames across 0
    Sent& s = SubmitUrb(urb);
    ASSERT_EQ(s.returned, STATUS_PENDING);
    simk::AdvanceMs(7);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbIsochronousTransfer.ErrorCount, 0u);
    EXPECT_LT(CurrentFrame(), 16u) << "the counter wrapped";
    // After the wrap a start frame just below 2^32 is in the past.
    PURB late = IsoUrb(PipeOf(0x82)->PipeHandle, true, 8, 100, 0xFFFFFFFF, false);
    // The return value is ignored because the URB header carries the refusal. With the clock below
    // 16, 0xFFFFFFFF lies behind it even though it is larger as a number.
    SubmitUrb(late);
    EXPECT_EQ(late->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);
}

class FullSpeedIsoTest : public StackTest {
protected:
    simdev::Profile MakeProfile() override {
        // This profile replaces the default one, so each frame carries a single packet and there
        // are no microframes.
        return *simdev::LoadProfileFile(simdev::ProfileDirectory() + "/quillon_q2_uac1_fs.json").profile;
    }
};

TEST_F(FullSpeedIsoTest, OnePacketPerFrameAtFullSpeed) {
    SelectConfiguration();
    Sent* sel = nullptr;
    SelectInterface(2, 1, &sel);
    ASSERT_EQ(sel->status, STATUS_SUCCESS);
    // 10 ASAP packets take frames now+1 to now+10, so the transfer is still running at 10 ms and
    // is done at 11.
    PURB urb = IsoUrb(PipeOf(0x82)->PipeHandle, true, 10, 196, 0, true);
    Sent& s = SubmitUrb(urb);
    simk::AdvanceMs(10);
    EXPECT_FALSE(s.completed);
    simk::AdvanceMs(1);
    ASSERT_TRUE(s.completed);
    ULONG total = 0;
    for (ULONG i = 0; i < 10; ++i) {
        ULONG len = urb->UrbIsochronousTransfer.IsoPacket[i].Length;
        EXPECT_TRUE(len == 176 || len == 180) << len;  // 44 or 45 frames at 44.1 kHz
        total += len;
    }
    // 44.1 kHz over ten 1 ms frames gives 441 sample frames of 4 bytes each, which means nine
    // packets of 44 and one of 45.
    EXPECT_EQ(total / 4, 441u);
}

}  // namespace
}  // namespace usbtest
