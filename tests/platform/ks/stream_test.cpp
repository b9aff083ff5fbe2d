// The pin's queue: frames of write and read requests, the leading edge and
// clones at DISPATCH_LEVEL, completion, flushing and class-started
// processing.
#include "ks_fixture.h"

namespace {

// Fills only the fields the stream path checks: FrameExtent is the buffer's capacity and DataUsed
// is how many of its bytes count. With Header(p, 2048, 1024), the pin sees 1024 bytes of a frame
// that could hold 2048.
KSSTREAM_HEADER Header(void* data, ULONG extent, ULONG used) {
    KSSTREAM_HEADER h{};
    h.Size = sizeof h;
    h.FrameExtent = extent;
    h.DataUsed = used;
    h.Data = data;
    return h;
}

// Each test creates pin_ from filter_ in its own state. TearDown closes the pin before the filter
// that created it, and then runs the base teardown.
class KsStreamTest : public KsTest {
protected:
    void SetUp() override {
        KsTest::SetUp();
        Plug();
        filter_ = OpenFilter();
    }
    void TearDown() override {
        simks::Close(&pin_);
        simks::Close(&filter_);
        KsTest::TearDown();
    }
    // Walks from the minidriver's factory to its first filter and then to that filter's first pin,
    // holding the device mutex so the child lists stay stable. Because it only takes first
    // children, it expects exactly one filter and one pin to be open. The Id check catches a pin
    // of the wrong kind.
    PKSPIN KsPinOf(ULONG id) {
        KsAcquireDevice(ksmini::Device());
        auto* filter = static_cast<PKSFILTER>(KsGetFirstChild(ksmini::Factory()));
        auto* pin = static_cast<PKSPIN>(KsGetFirstChild(filter));
        KsReleaseDevice(ksmini::Device());
        EXPECT_NE(nullptr, pin);
        EXPECT_EQ(id, pin->Id);
        return pin;
    }
    // Queries at DISPATCH_LEVEL and returns the input or output count. Both start at -1, so a
    // failed call shows up as -1 and not as a plausible zero.
    static LONG Available(PKSPIN pin, bool input) {
        LONG in = -1, out = -1;
        EXPECT_EQ(STATUS_SUCCESS, AtDispatch([&] { return KsPinGetAvailableByteCount(pin, &in, &out); }));
        return input ? in : out;
    }
    simks::Object filter_;
    simks::Object pin_;
};

TEST_F(KsStreamTest, RenderFrameCompletesWhenItsBytesAreConsumed) {
    pin_ = CreatePin(filter_, ksmini::kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_PAUSE));
    PKSPIN pin = KsPinOf(ksmini::kRenderPin);
    std::vector<UCHAR> first(4096), second(1024);
    std::unique_ptr<simks::StreamRequest> request;
    ASSERT_EQ(STATUS_PENDING,
              simks::StreamRequest::Submit(pin_, true,
                                           {Header(first.data(), 4096, 4096), Header(second.data(), 2048, 1024)},
                                           &request));
    // The count sums DataUsed, not FrameExtent: 4096 + 1024 = 5120. The second frame's 2048 extent
    // does not count.
    EXPECT_EQ(4096 + 1024, Available(pin, true));
    // The render descriptor carries KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING, and the pin is only in
    // PAUSE, so the class must not call PinProcess.
    EXPECT_EQ(0, Count("Pin0:Process at 2"));  // the audio pin processes on its own

    // Four advances of 1024 use up the 4096-byte frame. At k = 3 the pointer sits at offset 3072
    // with 1024 left.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        AtDispatch([&] {
            PKSSTREAM_POINTER sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
            EXPECT_NE(nullptr, sp);
            if (sp == nullptr) return 0;
            // Each lend starts where the last one stopped.
            EXPECT_EQ(first.data() + 1024 * k, sp->OffsetIn.Data);
            EXPECT_EQ(4096u - 1024 * k, sp->OffsetIn.Remaining);
            EXPECT_EQ(4096u, sp->OffsetIn.Count);
            EXPECT_EQ(&sp->OffsetIn, sp->Offset);
            // Locked: nobody else gets it.
            EXPECT_EQ(nullptr, KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED));
            KsStreamPointerAdvanceOffsetsAndUnlock(sp, 1024, 0, FALSE);
            return 0;
        });
        // One request carries both frames, so it stays pending while the second frame is
        // unconsumed.
        EXPECT_FALSE(request->Done());
    }
    // The first frame is done, the second leads.
    EXPECT_EQ(1024, Available(pin, true));
    AtDispatch([&] {
        PKSSTREAM_POINTER sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
        // The edge moved to the second frame, whose Data is second.data() and whose Remaining is
        // its DataUsed of 1024.
        EXPECT_EQ(second.data(), sp->OffsetIn.Data);
        // An unlock without eject keeps it; more than is left is cut to what is left.
        KsStreamPointerUnlock(sp, FALSE);
        sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
        KsStreamPointerAdvanceOffsetsAndUnlock(sp, 5000, 0, FALSE);
        return 0;
    });
    // The 5000 is cut to the 1024 left, so the last frame finishes and the whole request
    // completes.
    EXPECT_TRUE(request->Done());
    EXPECT_EQ(STATUS_SUCCESS, request->Wait());
    // With both frames gone, the queue is empty and no leading edge can be had.
    EXPECT_EQ(nullptr, AtDispatch([&] { return KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED); }));
}

TEST_F(KsStreamTest, EjectCompletesAFramePartlyUsedAndAnEmptyOne) {
    pin_ = CreatePin(filter_, ksmini::kRenderPin);
    // ACQUIRE is enough to accept frames; only STOP refuses them, as the stop test shows.
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_ACQUIRE));
    PKSPIN pin = KsPinOf(ksmini::kRenderPin);
    std::vector<UCHAR> bytes(512);
    std::unique_ptr<simks::StreamRequest> request;
    ASSERT_EQ(STATUS_PENDING, simks::StreamRequest::Submit(
                                  pin_, true, {Header(bytes.data(), 512, 512), Header(nullptr, 0, 0)}, &request));
    AtDispatch([&] {
        PKSSTREAM_POINTER sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
        // Ejecting after 100 of 512 bytes completes the first frame without consuming the rest.
        KsStreamPointerAdvanceOffsetsAndUnlock(sp, 100, 0, TRUE);
        sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
        // The second header has no buffer and a zero extent, so its pointer starts with nothing
        // left.
        EXPECT_EQ(0u, sp->OffsetIn.Remaining);
        // Ejecting the empty frame is the only way it leaves the queue, and that completes the
        // request.
        KsStreamPointerUnlock(sp, TRUE);
        return 0;
    });
    EXPECT_EQ(STATUS_SUCCESS, request->Wait());
}

TEST_F(KsStreamTest, CloneKeepsItsFrameFromCompleting) {
    pin_ = CreatePin(filter_, ksmini::kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_PAUSE));
    PKSPIN pin = KsPinOf(ksmini::kRenderPin);
    std::vector<UCHAR> a(256), b(256);
    std::unique_ptr<simks::StreamRequest> first, second;
    ASSERT_EQ(STATUS_PENDING, simks::StreamRequest::Submit(pin_, true, {Header(a.data(), 256, 256)}, &first));
    ASSERT_EQ(STATUS_PENDING, simks::StreamRequest::Submit(pin_, true, {Header(b.data(), 256, 256)}, &second));
    PKSSTREAM_POINTER clone = nullptr;
    AtDispatch([&] {
        PKSSTREAM_POINTER sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
        EXPECT_EQ(STATUS_SUCCESS, KsStreamPointerClone(sp, nullptr, 16, &clone));
        // Advancing the original over all 256 bytes ends its hold on frame a, but the clone still
        // references it.
        KsStreamPointerAdvanceOffsetsAndUnlock(sp, 256, 0, FALSE);
        // The leading edge moved on to the second frame.
        sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
        EXPECT_EQ(b.data(), sp->OffsetIn.Data);
        KsStreamPointerAdvanceOffsetsAndUnlock(sp, 256, 0, FALSE);
        return 0;
    });
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(a.data(), clone->OffsetIn.Data);
    EXPECT_NE(nullptr, clone->Context);
    // The later request completes; the cloned one waits for its clone.
    EXPECT_TRUE(second->Done());
    EXPECT_FALSE(first->Done());
    AtDispatch([&] {
        // Deleting the last reference to frame a lets the first request complete.
        KsStreamPointerDelete(clone);
        return 0;
    });
    EXPECT_EQ(STATUS_SUCCESS, first->Wait());
}

TEST_F(KsStreamTest, StopCancelsQueuedFramesAfterTheMinidriverStopped) {
    pin_ = CreatePin(filter_, ksmini::kRenderPin);
    std::vector<UCHAR> bytes(64);
    std::unique_ptr<simks::StreamRequest> refused;
    // In STOP the pin refuses new frames with STATUS_INVALID_DEVICE_STATE instead of queuing them.
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE,
              simks::StreamRequest::Submit(pin_, true, {Header(bytes.data(), 64, 64)}, &refused));
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_PAUSE));
    PKSPIN pin = KsPinOf(ksmini::kRenderPin);
    std::unique_ptr<simks::StreamRequest> request;
    ASSERT_EQ(STATUS_PENDING, simks::StreamRequest::Submit(pin_, true,
                                                           {Header(bytes.data(), 64, 64), Header(bytes.data(), 64, 64)},
                                                           &request));
    // This consumes only the first of the request's two 64-byte frames, so the request stays
    // pending.
    AtDispatch([&] {
        KsStreamPointerAdvanceOffsetsAndUnlock(KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED), 64,
                                               0, FALSE);
        return 0;
    });
    EXPECT_FALSE(request->Done());
    // Leaving PAUSE for STOP drains the queue: the unfinished request fails with STATUS_CANCELLED,
    // and the byte count drops to 0.
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_STOP));
    EXPECT_EQ(STATUS_CANCELLED, request->Wait());
    EXPECT_EQ(0, Available(pin, true));
}

TEST_F(KsStreamTest, LockedFrameIsNotFlushedUntilUnlocked) {
    pin_ = CreatePin(filter_, ksmini::kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_PAUSE));
    PKSPIN pin = KsPinOf(ksmini::kRenderPin);
    std::vector<UCHAR> bytes(64);
    std::unique_ptr<simks::StreamRequest> request;
    ASSERT_EQ(STATUS_PENDING, simks::StreamRequest::Submit(pin_, true, {Header(bytes.data(), 64, 64)}, &request));
    // The pointer is held locked past this lambda, across the reset below.
    PKSSTREAM_POINTER sp = AtDispatch([&] { return KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED); });
    ULONG reset = KSRESET_BEGIN;
    // KSRESET_BEGIN starts a flush. The class calls the pin's Reset callback, but it must not
    // complete a frame a pointer still locks.
    EXPECT_EQ(STATUS_SUCCESS, simks::Control(pin_, IOCTL_KS_RESET_STATE, &reset, sizeof reset, nullptr, 0, nullptr));
    EXPECT_EQ(1, Count("Pin0:Reset"));
    EXPECT_FALSE(request->Done());
    AtDispatch([&] {
        // Unlocking releases the frame, and the pending flush then cancels it.
        KsStreamPointerUnlock(sp, FALSE);
        return 0;
    });
    EXPECT_EQ(STATUS_CANCELLED, request->Wait());
}

TEST_F(KsStreamTest, CaptureFramesReturnTheBytesThePinWrote) {
    pin_ = CreatePin(filter_, ksmini::kCapturePin);
    std::vector<UCHAR> room(1024, 0);
    std::unique_ptr<simks::StreamRequest> wrongWay;
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_PAUSE));
    // The capture pin's data flows out, so a write request is refused outright.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              simks::StreamRequest::Submit(pin_, true, {Header(room.data(), 1024, 0)}, &wrongWay));
    PKSPIN pin = KsPinOf(ksmini::kCapturePin);
    std::unique_ptr<simks::StreamRequest> request;
    // A read frame has room for 1024 bytes, with DataUsed 0 on the way in.
    ASSERT_EQ(STATUS_PENDING, simks::StreamRequest::Submit(pin_, false, {Header(room.data(), 1024, 0)}, &request));
    // Not in RUN: the class does not start processing yet.
    EXPECT_EQ(0, Count("Pin1:Process at 2"));
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_RUN));
    // The "at 2" in the log is the IRQL, DISPATCH_LEVEL. The capture descriptor lacks
    // DO_NOT_INITIATE_PROCESSING, so the class starts processing itself.
    EXPECT_EQ(1, Count("Pin1:Process at 2"));  // entering RUN with a frame queued
    // For an output pin, the output count reports FrameExtent, so this is the 1024 bytes of room.
    EXPECT_EQ(1024, Available(pin, false));

    std::unique_ptr<simks::StreamRequest> more;
    std::vector<UCHAR> room2(512, 0);
    ASSERT_EQ(STATUS_PENDING, simks::StreamRequest::Submit(pin_, false, {Header(room2.data(), 512, 0)}, &more));
    EXPECT_EQ(2, Count("Pin1:Process at 2"));  // and on each arrival in RUN

    AtDispatch([&] {
        PKSSTREAM_POINTER sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
        // On an output pin, Offset points at OffsetOut rather than OffsetIn.
        EXPECT_EQ(&sp->OffsetOut, sp->Offset);
        EXPECT_EQ(1024u, sp->OffsetOut.Remaining);
        std::memset(sp->OffsetOut.Data, 0x5A, 300);
        // The minidriver sets DataUsed itself. Advancing OffsetOut by 300 and ejecting then
        // returns the frame with that length.
        sp->StreamHeader->DataUsed = 300;
        KsStreamPointerAdvanceOffsetsAndUnlock(sp, 0, 300, TRUE);
        return 0;
    });
    EXPECT_EQ(STATUS_SUCCESS, request->Wait());
    EXPECT_EQ(300u, request->Headers()[0].DataUsed);
    // Bytes 0 through 299 were written, and byte 300 keeps its starting zero.
    EXPECT_EQ(0x5A, room[299]);
    EXPECT_EQ(0, room[300]);
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_STOP));
    EXPECT_EQ(STATUS_CANCELLED, more->Wait());
    // A cancelled read returns no data, so DataUsed stays 0.
    EXPECT_EQ(0u, more->Headers()[0].DataUsed);
}

TEST_F(KsStreamTest, MalformedStreamRequestsAreRefused) {
    pin_ = CreatePin(filter_, ksmini::kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin_, KSSTATE_PAUSE));
    std::vector<UCHAR> bytes(64);
    struct Row {
        const char* name;
        KSSTREAM_HEADER header;
        NTSTATUS status;
    };
    KSSTREAM_HEADER wrongSize = Header(bytes.data(), 64, 64);
    wrongSize.Size = 40;
    // Each row breaks one check. 65 used bytes exceed a 64-byte extent, a nonzero extent has no
    // buffer, and Size differs from sizeof(KSSTREAM_HEADER).
    const Row rows[] = {
        {"more used than the frame holds", Header(bytes.data(), 64, 65), STATUS_INVALID_PARAMETER},
        {"data without a buffer", Header(nullptr, 64, 64), STATUS_INVALID_PARAMETER},
        {"header of another size", wrongSize, STATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<simks::StreamRequest> request;
        EXPECT_EQ(row.status, simks::StreamRequest::Submit(pin_, true, {row.header}, &request));
    }
    // None of the refused headers reached the queue.
    EXPECT_EQ(0, Available(KsPinOf(ksmini::kRenderPin), true));
    // Streams go to pins only.
    KSSTREAM_HEADER h = Header(bytes.data(), 64, 64);
    // A filter has no stream queue, so IOCTL_KS_WRITE_STREAM sent to it fails with
    // STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              simks::Control(filter_, IOCTL_KS_WRITE_STREAM, nullptr, 0, &h, sizeof h, nullptr));
}

}  // namespace
