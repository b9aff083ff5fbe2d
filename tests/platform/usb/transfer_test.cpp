// Control, bulk and interrupt transfers through the hub PDO: data through
// buffers and MDLs, lengths written back, completion inline, deferred to the
// frame DPC, out of order or never (until cancelled), errors, abort and reset,
// configuration and interface selection, and disconnect with transfers pending.
#include <cstring>

#include "stack_fixture.h"

namespace usbtest {
namespace {

// Every test starts from a configured device with an empty device log. SetUp selects the
// configuration before it clears the log, so the SET_CONFIGURATION traffic never shows in the logs
// that tests read, and a check such as a log size of 1 counts only the test's own requests.
class TransferTest : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        SelectConfiguration();
        device->ClearLog();
    }
    // Looks up the pipe by endpoint address through PipeOf. An unknown address records a nonfatal
    // failure that names the address and returns nullptr, so the test goes on and the transfer
    // then carries a null handle.
    USBD_PIPE_HANDLE Pipe(UCHAR ep) {
        USBD_PIPE_INFORMATION* p = PipeOf(ep);
        EXPECT_NE(p, nullptr) << int(ep);
        return p ? p->PipeHandle : nullptr;
    }
};

TEST_F(TransferTest, SelectConfigurationFillsHandlesAndConfiguresTheDevice) {
    EXPECT_NE(config->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(device->Configuration(), 1);
    // Interfaces in URB order with their class triple and pipes.
    struct Row {
        UCHAR number, cls, sub;
        std::vector<std::pair<UCHAR, USBD_PIPE_TYPE>> pipes;
    } rows[] = {
        {0, 1, 1, {{0x83, UsbdPipeTypeInterrupt}}},
        {1, 1, 2, {}},
        {2, 1, 2, {}},
        {3, 1, 3, {{0x03, UsbdPipeTypeBulk}, {0x84, UsbdPipeTypeBulk}}},
        {4, 0xFE, 1, {}},
    };
    // The interface entries are variable length, because each USBD_INTERFACE_INFORMATION carries
    // its pipe array inline. The walk therefore advances by info->Length rather than by a fixed
    // size. For example, interface 3 with two pipes spans 24 + 2*24 = 72 bytes.
    auto* p = reinterpret_cast<std::uint8_t*>(&config->UrbSelectConfiguration.Interface);
    // Collects every pipe handle across all interfaces. A failed insert means two pipes were given
    // the same handle.
    std::set<void*> handles;
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.number));
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(p);
        EXPECT_EQ(info->InterfaceNumber, r.number);
        EXPECT_EQ(info->Class, r.cls);
        EXPECT_EQ(info->SubClass, r.sub);
        EXPECT_NE(info->InterfaceHandle, nullptr);
        // ASSERT rather than EXPECT, so that a wrong pipe count stops this row before Pipes[i] is
        // read past the entry.
        ASSERT_EQ(info->NumberOfPipes, r.pipes.size());
        EXPECT_EQ(info->Length, 24 + 24 * r.pipes.size());
        for (std::size_t i = 0; i < r.pipes.size(); ++i) {
            EXPECT_EQ(info->Pipes[i].EndpointAddress, r.pipes[i].first);
            EXPECT_EQ(info->Pipes[i].PipeType, r.pipes[i].second);
            EXPECT_TRUE(handles.insert(info->Pipes[i].PipeHandle).second) << "handles are distinct";
            // A handle counts as live only if the port resolves it to one of its pipe objects.
            EXPECT_NE(port->Pipe(info->Pipes[i].PipeHandle), nullptr);
        }
        p += info->Length;
    }
    // Both values come from the endpoint descriptors and show that the stack copied them into the
    // pipe information.
    EXPECT_EQ(PipeOf(0x83)->Interval, 4);
    EXPECT_EQ(PipeOf(0x84)->MaximumPacketSize, 512);
}

TEST_F(TransferTest, SelectInterfaceGivesNewHandlesAndRetiresTheOldOnes) {
    Sent* s = nullptr;
    // Selects alternate setting 1 of interface 1; s receives the submission record.
    PURB first = SelectInterface(1, 1, &s);
    ASSERT_EQ(s->status, STATUS_SUCCESS);
    // The URB length is 56 bytes plus 24 per pipe. This alternate has two pipes, so the length is
    // 56 + 48 = 104.
    EXPECT_EQ(first->UrbHeader.Length, 56 + 24 * 2);
    EXPECT_EQ(device->AlternateSetting(1), 1);
    USBD_PIPE_HANDLE old = first->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    EXPECT_EQ(first->UrbSelectInterface.Interface.Pipes[1].EndpointAddress, 0x81);
    EXPECT_EQ(first->UrbSelectInterface.Interface.Pipes[1].MaximumTransferSize, 4096u) << "the caller's value stays";
    // Moving to another alternate of the same interface must issue fresh handles, which the next
    // checks compare against the old one.
    PURB second = SelectInterface(1, 3, &s);
    ASSERT_EQ(s->status, STATUS_SUCCESS);
    EXPECT_NE(second->UrbSelectInterface.Interface.Pipes[0].PipeHandle, old);
    EXPECT_EQ(port->Pipe(old), nullptr);
    // A transfer on the retired handle is refused at once.
    PURB iso = IsoUrb(old, false, 8, 16, 0, true);
    Sent& t = SubmitUrb(iso);
    // The refusal happens before the submitting call returns; no frame has to pass.
    EXPECT_TRUE(t.completedInsideCall);
    EXPECT_EQ(iso->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    // Pipes of other interfaces keep their handles.
    EXPECT_NE(port->Pipe(Pipe(0x84)), nullptr);
}

// Each row arms one failure and then asks for an alternate of interface 2. The rows run in
// sequence on the same interface, so every row also confirms that earlier rows left the device at
// alternate 0.
TEST_F(TransferTest, SelectInterfaceFailures) {
    struct Row {
        const char* what;
        // Runs just before the submission. The "no such alternate setting" row injects nothing and
        // relies on asking for alternate 7.
        std::function<void()> inject;
        UCHAR alternate;
        NTSTATUS status;
        USBD_STATUS usbd;
    } rows[] = {
        {"no bandwidth", [&] { port->InjectUrbFailure(URB_FUNCTION_SELECT_INTERFACE, USBD_STATUS_NO_BANDWIDTH); }, 1,
         STATUS_UNSUCCESSFUL, USBD_STATUS_NO_BANDWIDTH},
        {"device stalls SET_INTERFACE",
         [&] { device->StallRequest(simdev::RequestMatch{std::nullopt, 11, std::nullopt, std::nullopt}, 1); }, 1,
         STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
        {"device gone", [&] { port->InjectUrbFailure(URB_FUNCTION_SELECT_INTERFACE, USBD_STATUS_DEVICE_GONE); }, 1,
         STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE},
        {"no such alternate setting", [] {}, 7, STATUS_UNSUCCESSFUL, USBD_STATUS_INTERFACE_NOT_FOUND},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.inject();
        Sent* s = nullptr;
        PURB urb = SelectInterface(2, r.alternate, &s);
        ASSERT_TRUE(s->completed);
        // DEVICE_GONE maps to STATUS_NO_SUCH_DEVICE; every other USBD failure here maps to
        // STATUS_UNSUCCESSFUL.
        EXPECT_EQ(s->status, r.status);
        EXPECT_EQ(urb->UrbHeader.Status, r.usbd);
        EXPECT_EQ(device->AlternateSetting(2), 0) << "the device stays where it was";
    }
}

TEST_F(TransferTest, UnconfigureRetiresEveryPipeAndCancelsTheirTransfers) {
    std::uint8_t buf[8];
    // Nothing is queued on 0x83, so this transfer stays pending. That gives the unconfigure a
    // transfer to cancel.
    Sent& pending = SubmitUrb(BulkUrb(Pipe(0x83), true, buf, 6));
    simk::AdvanceMs(2);
    ASSERT_FALSE(pending.completed) << "nothing to read: the transfer waits";
    URB storage{};  // a whole URB: the builders write through the union
    auto* urb = &storage;
    // The zero-initialized URB leaves ConfigurationDescriptor null and the length covers no
    // interface entries, which asks the stack to unconfigure and leave configuration 0.
    urb->UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    Sent& s = SubmitUrb(urb);
    simk::AdvanceMs(1);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    // The pending transfer ends as part of the unconfigure, cancelled rather than failed.
    EXPECT_TRUE(pending.completed);
    EXPECT_EQ(pending.status, STATUS_CANCELLED);
    EXPECT_EQ(device->Configuration(), 0);
    EXPECT_FALSE(port->Configured());
    // PipeOf still returns the information saved in SetUp, but its handle no longer resolves on
    // the port.
    EXPECT_EQ(port->Pipe(PipeOf(0x84)->PipeHandle), nullptr);
}

TEST_F(TransferTest, ControlRequestsWriteBackTheBytesMoved) {
    // Descriptor read into a larger buffer: TransferBufferLength becomes 18.
    std::uint8_t buf[255] = {};
    URB storage{};  // a whole URB: the builders write through the union
    auto* urb = &storage;
    constexpr USHORT kUrbLength = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    UsbBuildGetDescriptorRequest(urb, kUrbLength, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, nullptr, sizeof buf, nullptr);
    Sent& s = SubmitUrb(urb);
    // The default plan defers completion to the frame DPC, so the submit returns pending and
    // completes only after a millisecond passes.
    EXPECT_EQ(s.returned, STATUS_PENDING);
    simk::AdvanceMs(1);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(std::memcmp(buf, device->GetProfile().device.data(), 18), 0);

    // Vendor and class requests, by recipient, through an MDL: the setup
    // packet the device sees and short IN answers.
    struct Row {
        // bmIn is the device-to-host request type for each function: bit 7 marks IN, bits 5 and 6
        // give the type (vendor 2, class 1) and the low bits give the recipient. For example, 0xC1
        // is IN, vendor, interface.
        USHORT function;
        UCHAR bmIn;
    } rows[] = {
        {URB_FUNCTION_VENDOR_DEVICE, 0xC0},    {URB_FUNCTION_VENDOR_INTERFACE, 0xC1},
        {URB_FUNCTION_VENDOR_ENDPOINT, 0xC2},  {URB_FUNCTION_VENDOR_OTHER, 0xC3},
        {URB_FUNCTION_CLASS_DEVICE, 0xA0},     {URB_FUNCTION_CLASS_INTERFACE, 0xA1},
        {URB_FUNCTION_CLASS_ENDPOINT, 0xA2},   {URB_FUNCTION_CLASS_OTHER, 0xA3},
    };
    // The 64-byte pool block is described only through an MDL. The URB's TransferBuffer stays
    // null, so the stack has to move the data through the MDL.
    auto* pool = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, POOL_TAG('T', 'e', 's', 't')));
    PMDL mdl = IoAllocateMdl(pool, 64, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.function);
        // The device answers bRequest 0x55 with 3 bytes whose first byte is the request type, so
        // pool[0] shows which row's request it answered.
        device->AnswerRequest(simdev::RequestMatch{r.bmIn, 0x55, std::nullopt, std::nullopt}, Bytes{r.bmIn, 1, 2});
        // Asks for 64 bytes but gets 3, a short IN answer that must be written back as length 3.
        PURB v = ControlUrb(r.function, 0x55, 0x1234, 0x0201, true, nullptr, 64);
        v->UrbControlVendorClassRequest.TransferBufferMDL = mdl;
        // Zeroing each row keeps a byte left from the previous row from passing the pool[0] check.
        std::memset(pool, 0, 64);
        device->ClearLog();
        Sent& vs = SubmitUrb(v);
        simk::AdvanceMs(1);
        ASSERT_TRUE(vs.completed);
        EXPECT_EQ(vs.status, STATUS_SUCCESS);
        EXPECT_EQ(v->UrbControlVendorClassRequest.TransferBufferLength, 3u);
        EXPECT_EQ(pool[0], r.bmIn);
        std::vector<simdev::LogEntry> log = device->ControlLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].setup.bmRequestType, r.bmIn);
        EXPECT_EQ(log[0].setup.wValue, 0x1234);
        EXPECT_EQ(log[0].setup.wIndex, 0x0201);
        EXPECT_EQ(log[0].setup.wLength, 64);
        // The same request host-to-device carries its data stage out.
        device->AnswerRequest(simdev::RequestMatch{static_cast<UCHAR>(r.bmIn & 0x7F), 0x56, std::nullopt, std::nullopt},
                              {});
        std::uint8_t out[2] = {0xAB, 0xCD};
        PURB o = ControlUrb(r.function, 0x56, 0, 0, false, out, 2);
        Sent& os = SubmitUrb(o);
        simk::AdvanceMs(1);
        EXPECT_EQ(os.status, STATUS_SUCCESS);
        // The OUT request is the last log entry, and its data stage carries the two bytes
        // unchanged.
        EXPECT_EQ(device->ControlLog().back().data, (Bytes{0xAB, 0xCD}));
    }
    // The MDL is freed before the pool block it describes.
    IoFreeMdl(mdl);
    ExFreePool(pool);
}

TEST_F(TransferTest, StalledAndInvalidRequests) {
    std::uint8_t buf[4];
    // No answer is registered for this class request, so the device stalls it. The stall yields
    // USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL and a transfer length reset to 0.
    PURB stalled = ControlUrb(URB_FUNCTION_CLASS_INTERFACE, 0x01, 0x0100, 0x0A00, true, buf, 4);
    Sent& s = SubmitUrb(stalled);  // nobody answers this class request: stall
    simk::AdvanceMs(1);
    EXPECT_EQ(s.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(stalled->UrbControlVendorClassRequest.TransferBufferLength, 0u);

    // A null URB is refused with STATUS_INVALID_PARAMETER.
    Sent& none = SubmitUrb(nullptr);
    EXPECT_EQ(none.status, STATUS_INVALID_PARAMETER);
    PURB bad = ControlUrb(0x0016, 0, 0, 0, true, buf, 4);  // a reserved function code
    Sent& b = SubmitUrb(bad);
    // The unknown function code is refused inside the submitting call, and the URB header carries
    // the reason.
    EXPECT_TRUE(b.completedInsideCall);
    EXPECT_EQ(bad->UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
    PURB shortUrb = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0, true, buf, 4);
    shortUrb->UrbHeader.Length = 100;  // shorter than the request's layout
    // A length that is too short is refused at the NTSTATUS level, with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(SubmitUrb(shortUrb).status, STATUS_INVALID_PARAMETER);
    // Asking for 4 bytes with neither a buffer nor an MDL fails differently from the too-short
    // URB. The NTSTATUS is STATUS_UNSUCCESSFUL, and the reason is in the URB header.
    PURB noBuffer = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0, true, nullptr, 4);
    EXPECT_EQ(SubmitUrb(noBuffer).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(noBuffer->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
}

TEST_F(TransferTest, CompletionInlineDeferredAndAtDispatchLevel) {
    std::uint8_t a[8], b[8];
    // Six bytes are queued into an 8-byte buffer, so the written-back length must be 6.
    device->QueueIn(0x83, {1, 2, 3, 4, 5, 6});
    PURB deferred = BulkUrb(Pipe(0x83), true, a, 8);
    Sent& d = SubmitUrb(deferred);
    EXPECT_EQ(d.returned, STATUS_PENDING);
    EXPECT_FALSE(d.completed);
    simk::AdvanceMs(1);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.irql, DISPATCH_LEVEL) << "completed from the frame DPC";
    EXPECT_EQ(deferred->UrbBulkOrInterruptTransfer.TransferBufferLength, 6u);
    EXPECT_EQ(a[5], 6);

    // With inline completion, a transfer that finds data completes inside IoCallDriver at the
    // caller's PASSIVE_LEVEL, and the call returns STATUS_SUCCESS instead of pending.
    port->SetDefaultCompletion(usbsim::CompletionPlan::Inline());
    device->QueueIn(0x83, {9, 9});
    PURB inl = BulkUrb(Pipe(0x83), true, b, 8);
    Sent& i = SubmitUrb(inl);
    EXPECT_TRUE(i.completedInsideCall);
    EXPECT_EQ(i.returned, STATUS_SUCCESS);
    EXPECT_EQ(i.irql, PASSIVE_LEVEL);
    EXPECT_EQ(inl->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    // Inline with nothing to read falls back to waiting.
    Sent& w = SubmitUrb(BulkUrb(Pipe(0x83), true, b, 8));
    EXPECT_EQ(w.returned, STATUS_PENDING);
    device->QueueIn(0x83, {7});
    simk::AdvanceMs(1);
    EXPECT_TRUE(w.completed);
}

TEST_F(TransferTest, OutOfOrderCompletionFollowsTheScript) {
    // The three plans apply in order to the next three transfers on 0x84, completing them after 3,
    // 1 and 2 frames. So a finishes at frame 3, b at frame 1 and c at frame 2, and the completion
    // order is b, c, a.
    port->ScriptCompletions(0x84, {usbsim::CompletionPlan::After(3), usbsim::CompletionPlan::After(1),
                                   usbsim::CompletionPlan::After(2)});
    // Three 4-byte messages whose bytes are 0, 1 and 2 are queued, in that order.
    for (int n = 0; n < 3; ++n) device->QueueIn(0x84, Bytes(4, static_cast<std::uint8_t>(n)));
    std::uint8_t buf[3][8];
    Sent& a = SubmitUrb(BulkUrb(Pipe(0x84), true, buf[0], 8));
    Sent& b = SubmitUrb(BulkUrb(Pipe(0x84), true, buf[1], 8));
    Sent& c = SubmitUrb(BulkUrb(Pipe(0x84), true, buf[2], 8));
    simk::AdvanceMs(3);
    ASSERT_TRUE(a.completed && b.completed && c.completed);
    EXPECT_LT(b.order, c.order);
    EXPECT_LT(c.order, a.order);
    EXPECT_EQ(buf[1][0], 0) << "B ran first and took the first message";
}

TEST_F(TransferTest, NeverCompletingTransfersEndOnlyByCancel) {
    // Endpoint 0x00 is the default control pipe. The script has a single entry, so only the next
    // control transfer never completes.
    port->ScriptCompletions(0x00, {usbsim::CompletionPlan::Never()});
    std::uint8_t buf[18];
    URB storage{};  // a whole URB: the builders write through the union
    auto* urb = &storage;
    constexpr USHORT kUrbLength = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    UsbBuildGetDescriptorRequest(urb, kUrbLength, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, nullptr, sizeof buf, nullptr);
    Sent& s = SubmitUrb(urb);
    simk::AdvanceMs(500);
    ASSERT_FALSE(s.completed);
    EXPECT_EQ(port->PendingTransfers(), 1u);
    // IoCancelIrp returns TRUE because the pending transfer has a cancel routine set.
    EXPECT_TRUE(IoCancelIrp(s.irp));
    ASSERT_TRUE(s.completed) << "the cancel routine completes at once";
    EXPECT_EQ(s.status, STATUS_CANCELLED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    // The cancelled transfer leaves the port's pending count.
    EXPECT_EQ(port->PendingTransfers(), 0u);
    // A device that never answers a request behaves the same.
    device->IgnoreRequest(simdev::RequestMatch{std::nullopt, 0x06, std::nullopt, std::nullopt});
    Sent& t = SubmitUrb(urb);
    simk::AdvanceMs(500);
    EXPECT_FALSE(t.completed);
    IoCancelIrp(t.irp);
    EXPECT_EQ(t.status, STATUS_CANCELLED);
}

TEST_F(TransferTest, CancelledTransfersCanCompleteLate) {
    // The stack keeps a cancelled IRP for a few frames: the client must not
    // reuse or free it before its completion runs.
    port->SetCancelDelay(3);
    std::uint8_t buf[8];
    PURB urb = BulkUrb(Pipe(0x83), true, buf, 8);
    Sent& s = SubmitUrb(urb);
    EXPECT_TRUE(IoCancelIrp(s.irp));
    EXPECT_FALSE(s.completed);
    device->QueueIn(0x83, {1, 2});  // data arriving meanwhile does not revive it
    simk::AdvanceMs(2);
    EXPECT_FALSE(s.completed);
    simk::AdvanceMs(1);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_CANCELLED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    // The 2-byte message queued after the cancel is still waiting, because the cancelled transfer
    // never consumed it.
    EXPECT_EQ(device->QueuedIn(0x83), 1u);
    // A disconnect completes a late cancellation at once.
    Sent& t = SubmitUrb(BulkUrb(Pipe(0x84), true, buf, 8));
    IoCancelIrp(t.irp);
    // The disconnect flushes the delayed cancellation at once. The transfer reports
    // STATUS_CANCELLED, not STATUS_NO_SUCH_DEVICE, because the cancel came first.
    hc->Disconnect(*port);
    EXPECT_TRUE(t.completed);
    EXPECT_EQ(t.status, STATUS_CANCELLED);
}

TEST_F(TransferTest, TransferErrorsAndBulkOut) {
    std::uint8_t buf[8];
    // Arms a transaction error on 0x84, which the next IN transfer there reports.
    device->FailTransfers(0x84, 1, USBD_STATUS_XACT_ERROR);
    PURB e = BulkUrb(Pipe(0x84), true, buf, 8);
    Sent& es = SubmitUrb(e);
    simk::AdvanceMs(1);
    EXPECT_EQ(es.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e->UrbHeader.Status, USBD_STATUS_XACT_ERROR);
    port->InjectUrbFailure(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, USBD_STATUS_DEVICE_GONE);
    PURB g = BulkUrb(Pipe(0x84), true, buf, 8);
    // The injected port failure completes inside the call, with no time advanced, and maps
    // DEVICE_GONE to STATUS_NO_SUCH_DEVICE.
    EXPECT_EQ(SubmitUrb(g).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(g->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    std::uint8_t midi[4] = {0x09, 0x90, 0x3C, 0x7F};
    PURB out = BulkUrb(Pipe(0x03), false, midi, 4);
    Sent& os = SubmitUrb(out);
    simk::AdvanceMs(1);
    EXPECT_EQ(os.status, STATUS_SUCCESS);
    // TakeOut returns one entry per OUT transfer, holding exactly the bytes sent.
    EXPECT_EQ(device->TakeOut(0x03), std::vector<Bytes>{Bytes(midi, midi + 4)});
}

TEST_F(TransferTest, AbortPipeCancelsItsTransfersFirst) {
    std::uint8_t buf[2][8];
    Sent& a = SubmitUrb(BulkUrb(Pipe(0x83), true, buf[0], 8));
    Sent& b = SubmitUrb(BulkUrb(Pipe(0x83), true, buf[1], 8));
    Sent& other = SubmitUrb(BulkUrb(Pipe(0x84), true, buf[1], 8));
    // Two frames pass so that both transfers on 0x83 are in flight, not just submitted, when the
    // abort arrives.
    simk::AdvanceMs(2);
    Sent& abort = SubmitUrb(PipeUrb(URB_FUNCTION_ABORT_PIPE, Pipe(0x83)));
    // The abort completes inside its call, but only after it has cancelled every transfer on its
    // own pipe.
    ASSERT_TRUE(abort.completedInsideCall);
    EXPECT_EQ(abort.status, STATUS_SUCCESS);
    EXPECT_TRUE(a.completed && b.completed);
    EXPECT_LT(b.order, abort.order) << "the pipe's transfers complete before the abort";
    EXPECT_EQ(a.status, STATUS_CANCELLED);
    EXPECT_FALSE(other.completed) << "other pipes are untouched";
    // Counts the abort URBs the port received. Exactly one shows the stack did not retry it.
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_ABORT_PIPE), 1u);
}

TEST_F(TransferTest, AbortThatIgnoresTransfersOrNeverCompletes) {
    std::uint8_t buf[8];
    // In IgnoreTransfers mode the abort succeeds but leaves the pipe's transfers pending, and only
    // a cancel ends them.
    port->SetAbortMode(usbsim::AbortMode::IgnoreTransfers);
    Sent& a = SubmitUrb(BulkUrb(Pipe(0x83), true, buf, 8));
    Sent& abort = SubmitUrb(PipeUrb(URB_FUNCTION_ABORT_PIPE, Pipe(0x83)));
    EXPECT_EQ(abort.status, STATUS_SUCCESS);
    simk::AdvanceMs(100);
    EXPECT_FALSE(a.completed);
    IoCancelIrp(a.irp);
    EXPECT_EQ(a.status, STATUS_CANCELLED);

    // In Never mode the abort itself hangs until its IRP is cancelled.
    port->SetAbortMode(usbsim::AbortMode::Never);
    Sent& hung = SubmitUrb(PipeUrb(URB_FUNCTION_ABORT_PIPE, Pipe(0x83)));
    simk::AdvanceMs(500);
    EXPECT_FALSE(hung.completed);
    IoCancelIrp(hung.irp);
    EXPECT_EQ(hung.status, STATUS_CANCELLED);
}

TEST_F(TransferTest, ResetPipeClearsTheHalt) {
    std::uint8_t buf[8];
    // Halting 0x84 makes the next bulk IN on it end with a stall.
    device->StallEndpoint(0x84);
    PURB t = BulkUrb(Pipe(0x84), true, buf, 8);
    Sent& s = SubmitUrb(t);
    simk::AdvanceMs(1);
    EXPECT_EQ(t->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(s.status, STATUS_UNSUCCESSFUL);

    // A reset the device refuses, then one it takes.
    device->StallRequest(simdev::RequestMatch{std::uint8_t{0x02}, 0x01, std::nullopt, std::nullopt}, 1);
    PURB r1 = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe(0x84));
    Sent& f = SubmitUrb(r1);
    simk::AdvanceMs(1);
    EXPECT_EQ(r1->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(f.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(device->EndpointHalted(0x84));
    // The cleared log lets the next check see only the second reset's request.
    device->ClearLog();
    Sent& ok = SubmitUrb(PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe(0x84)));
    simk::AdvanceMs(1);
    EXPECT_EQ(ok.status, STATUS_SUCCESS);
    std::vector<simdev::LogEntry> log = device->ControlLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.bmRequestType, 0x02);
    EXPECT_EQ(log[0].setup.bRequest, USB_REQUEST_CLEAR_FEATURE);
    // wIndex carries the endpoint address of the pipe being reset.
    EXPECT_EQ(log[0].setup.wIndex, 0x84);
    EXPECT_FALSE(device->EndpointHalted(0x84));
    device->QueueIn(0x84, {1});
    Sent& again = SubmitUrb(BulkUrb(Pipe(0x84), true, buf, 8));
    simk::AdvanceMs(1);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    // An invalid handle is refused.
    PURB bad = PipeUrb(URB_FUNCTION_ABORT_PIPE, reinterpret_cast<USBD_PIPE_HANDLE>(0x1));
    SubmitUrb(bad);
    EXPECT_EQ(bad->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(TransferTest, DisconnectFailsPendingTransfersAndThePortReportsIt) {
    int departures = 0;
    hc->SetDepartureHandler([&](usbsim::Port&) { ++departures; });
    std::uint8_t buf[8];
    // Nothing is queued on 0x83, and the device ignores GET_DESCRIPTOR, so both the interrupt
    // transfer and the control transfer stay pending.
    Sent& interrupt = SubmitUrb(BulkUrb(Pipe(0x83), true, buf, 8));
    device->IgnoreRequest(simdev::RequestMatch{std::nullopt, 0x06, std::nullopt, std::nullopt});
    URB storage{};  // a whole URB: the builders write through the union
    auto* urb = &storage;
    constexpr USHORT kUrbLength = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    UsbBuildGetDescriptorRequest(urb, kUrbLength, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, nullptr, 8, nullptr);
    Sent& control = SubmitUrb(urb);
    simk::AdvanceMs(3);
    ULONG status = 0;
    SendInternal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status);
    // Before the disconnect, the port reports both connected and enabled.
    EXPECT_EQ(status, ULONG{USBD_PORT_CONNECTED | USBD_PORT_ENABLED});

    hc->Disconnect(*port);
    // The departure handler has already run once by the time Disconnect returns.
    EXPECT_EQ(departures, 1);
    for (Sent* s : {&interrupt, &control}) {
        ASSERT_TRUE(s->completed);
        EXPECT_EQ(s->status, STATUS_NO_SUCH_DEVICE);
    }
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    SendInternal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status);
    EXPECT_EQ(status, 0u) << "not connected";
    // Uses the handle saved before the disconnect. The port refuses it inside the call with
    // DEVICE_GONE.
    PURB late = BulkUrb(PipeOf(0x83)->PipeHandle, true, buf, 8);
    Sent& l = SubmitUrb(late);
    EXPECT_TRUE(l.completedInsideCall);
    EXPECT_EQ(late->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    // REMOVE after the device left deletes the PDO.
    EXPECT_EQ(SendPnp(IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_TRUE(port->PdoDeleted());
}

TEST_F(TransferTest, RestartRequestReEnumeratesAsANewPdo) {
    std::vector<usbsim::Port*> arrived;
    hc->SetArrivalHandler([&](usbsim::Port& p) { arrived.push_back(&p); });
    // A vendor OUT request 0x10 with no data stage. It completes with success first, and only
    // afterwards does the device leave the bus.
    PURB restart = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, 0x10, 0, 0, false, nullptr, 0);
    Sent& s = SubmitUrb(restart);
    simk::AdvanceMs(1);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status, STATUS_SUCCESS) << "the request itself succeeds";
    // One more frame shows the old port disconnected. The following 20 ms give the device time to
    // come back and raise a single arrival.
    simk::AdvanceMs(1);
    EXPECT_FALSE(port->Connected());
    simk::AdvanceMs(20);
    ASSERT_EQ(arrived.size(), 1u);
    usbsim::Port* fresh = arrived[0];
    EXPECT_TRUE(fresh->Connected());
    // The device comes back on the same port number but as a new PDO.
    EXPECT_NE(fresh->Pdo(), pdo);
    EXPECT_EQ(fresh->Number(), port->Number());
    // The ID query goes to the fresh PDO, not to the fixture's pdo.
    Sent& id = SendPnp(IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = BusQueryDeviceID; },
                       STATUS_NOT_SUPPORTED, fresh->Pdo());
    ASSERT_EQ(id.status, STATUS_SUCCESS);
    // Information holds a pool-allocated, NUL-terminated UTF-16 string, which the caller must
    // free.
    std::u16string text(reinterpret_cast<WCHAR*>(id.information));
    EXPECT_EQ(text, u"USB\\VID_7A11&PID_0DF0");
    ExFreePool(reinterpret_cast<void*>(id.information));
}

// The schedule keeps each port's earliest frame with work, so a port's
// submissions and completions cost the same however many transfers wait on
// another port.
TEST_F(TransferTest, APortsTrafficCostsNoMoreForTransfersPendingElsewhere) {
    // A second device on its own port, whose transfers never complete, supplies transfers that
    // stay waiting elsewhere.
    auto other = std::make_shared<simdev::DeviceModel>(MakeProfile());
    usbsim::Port& second = hc->Connect(other);
    second.SetDefaultCompletion(usbsim::CompletionPlan::Never());
    std::uint8_t data[8];
    // Tops the second port up to `waiting` pending transfers. It then returns how many transfers
    // the controller examined while four bulk transfers ran on the first port.
    const auto examinedFor = [&](std::size_t waiting) {
        // The count is cumulative across calls, so the second call adds 63 transfers to the one
        // already waiting.
        while (second.PendingTransfers() < waiting) {
            SubmitUrb(ControlUrb(URB_FUNCTION_VENDOR_DEVICE, 0x01, 0, 0, true, data, sizeof data), second.Pdo());
        }
        EXPECT_EQ(second.PendingTransfers(), waiting);
        const std::uint64_t before = hc->TransfersExamined();
        std::uint8_t buf[8];
        for (int n = 0; n < 4; ++n) {
            device->QueueIn(0x84, Bytes(4, static_cast<std::uint8_t>(n)));
            Sent& s = SubmitUrb(BulkUrb(Pipe(0x84), true, buf, 8));
            simk::AdvanceMs(1);
            EXPECT_TRUE(s.completed);
        }
        return hc->TransfersExamined() - before;
    };
    const std::uint64_t few = examinedFor(1);
    const std::uint64_t many = examinedFor(64);
    EXPECT_GT(few, 0u);
    // Equal counts for 1 and 64 waiting transfers show that the first port's cost does not grow
    // with work queued elsewhere.
    EXPECT_EQ(many, few);
    EXPECT_EQ(second.PendingTransfers(), 64u) << "the waiting transfers stay scheduled";
}

// Submissions due in the frame the timer already ends leave the timer alone:
// no walk over the ports and their schedules, no new deadline; the transfers
// complete at that frame's end all the same, in submission order.
TEST_F(TransferTest, SubmissionsDueNoEarlierThanTheTimerLeaveIt) {
    auto other = std::make_shared<simdev::DeviceModel>(MakeProfile());
    usbsim::Port& second = hc->Connect(other);
    second.SetDefaultCompletion(usbsim::CompletionPlan::Never());
    std::uint8_t data[8];
    // Sixteen never-completing control transfers keep the second port's schedule non-empty
    // throughout the test.
    for (int i = 0; i < 16; ++i) {
        SubmitUrb(ControlUrb(URB_FUNCTION_VENDOR_DEVICE, 0x01, 0, 0, true, data, sizeof data), second.Pdo());
    }
    std::uint8_t buf[4][8];
    Sent* sent[4];
    // Both counters are read before the submissions, so only the submissions' own cost is
    // measured.
    const std::uint64_t examined = hc->TransfersExamined();
    const std::uint64_t before = hc->TimerRecomputations();
    for (int n = 0; n < 4; ++n) {
        device->QueueIn(0x84, Bytes(4, static_cast<std::uint8_t>(n)));
        sent[n] = &SubmitUrb(BulkUrb(Pipe(0x84), true, buf[n], 8));
        // Under the default deferred plan, no transfer completes during its submission.
        EXPECT_FALSE(sent[n]->completed);
    }
    EXPECT_LE(hc->TimerRecomputations() - before, 1u) << "only a timer that fires too late or not at all is set";
    EXPECT_EQ(hc->TransfersExamined(), examined);
    simk::AdvanceMs(1);
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(sent[n]->completed);
        EXPECT_EQ(buf[n][0], n);
        if (n > 0) {
            EXPECT_GT(sent[n]->order, sent[n - 1]->order);
        }
        // All four transfers complete at the end of the same frame.
        EXPECT_EQ(sent[n]->time, sent[0]->time) << "at the same frame's end";
    }
    EXPECT_EQ(second.PendingTransfers(), 16u);
}

}  // namespace
}  // namespace usbtest
