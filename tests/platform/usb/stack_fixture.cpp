/*
 * Builds a simulated kernel, one host controller and one device model per test, then drives the
 * port's PDO with IRPs the way a client driver would. SendInternal and SendPnp put each IRP in a
 * fixture-owned Sent record and attach OnComplete, which fills that record and counts completions
 * in order. The URB builders allocate into `buffers`, so URBs and data stay alive until the
 * fixture is destroyed. SelectConfiguration must run before SelectInterface or PipeOf, because
 * both read the `config` URB it keeps. TearDown cancels IRPs that are still pending before it
 * frees the completed ones.
 */
#include "stack_fixture.h"

#include <cstring>

namespace usbtest {

namespace {

// One context is allocated on the heap per IRP and deleted by OnComplete. It points into the
// fixture, so the fixture must outlive the IRP.
struct CompletionContext {
    StackTest* test;
    Sent* sent;
    int* counter;
    bool* inCall;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with the
// fixture until TearDown frees it. `completedInsideCall` is true when the driver completed the IRP
// during IoCallDriver. `order` comes from a shared counter (first completion 1, next 2), so tests
// can compare which IRP completed first.
NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* c = static_cast<CompletionContext*>(context);
    c->sent->completed = true;
    c->sent->completedInsideCall = *c->inCall;
    c->sent->status = irp->IoStatus.Status;
    c->sent->information = irp->IoStatus.Information;
    c->sent->irql = KeGetCurrentIrql();
    c->sent->order = ++*c->counter;
    c->sent->time = simk::Now();
    delete c;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Reconnect is shortened to 10 ms and the product ID after a restart is overridden. The loaded
// profile must have a `restart` behaviour, because it is dereferenced.
simdev::Profile StackTest::MakeProfile() {
    simdev::ProfileResult r = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/quillon_q6_uac2_hs.json");
    EXPECT_TRUE(r) << r.error;
    simdev::Profile p = *r.profile;
    p.behaviour.restart->reconnectMs = 10;
    p.behaviour.restart->productIdAfter = 0x0DF0;
    return p;
}

// The kernel must exist before the controller. Options() and MakeProfile() are virtual so derived
// fixtures can change the controller and the device. The device log is cleared after connecting,
// so tests start with an empty log.
void StackTest::SetUp() {
    simk::CreateKernel();
    hc = std::make_unique<usbsim::HostController>(Options());
    device = std::make_shared<simdev::DeviceModel>(MakeProfile());
    port = &hc->Connect(device);
    pdo = port->Pdo();
    ASSERT_NE(pdo, nullptr);
    configBlock = device->GetProfile().configurations[0];
    device->ClearLog();
}

// Cancelling first lets pending IRPs run OnComplete and become `completed`, so the second loop
// frees them too. An IRP that is still not completed after its cancel is not freed. The controller
// is destroyed before the kernel it depends on.
void StackTest::TearDown() {
    for (auto& s : sent) {
        if (s->irp != nullptr && !s->completed) IoCancelIrp(s->irp);
    }
    for (auto& s : sent) {
        if (s->irp != nullptr && s->completed) IoFreeIrp(s->irp);
    }
    if (config != nullptr) ExFreePool(config);
    hc.reset();
    simk::DestroyKernel();
}

Sent& StackTest::SubmitUrb(PURB urb, PDEVICE_OBJECT target) {
    return SendInternal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb, target);
}

// The Sent record lives behind a unique_ptr, so the returned reference stays valid while `sent`
// grows. The completion routine is set for success, error and cancel alike. `inCall` brackets
// IoCallDriver so OnComplete can tell a synchronous completion from a later one.
Sent& StackTest::SendInternal(ULONG code, PVOID argument1, PDEVICE_OBJECT target) {
    if (target == nullptr) target = pdo;
    sent.push_back(std::make_unique<Sent>());
    Sent& s = *sent.back();
    s.irp = IoAllocateIrp(target->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    IoSetCompletionRoutine(s.irp, OnComplete, new CompletionContext{this, &s, &completions, &inCall}, TRUE, TRUE,
                           TRUE);
    inCall = true;
    s.returned = IoCallDriver(target, s.irp);
    inCall = false;
    return s;
}

// The preset status is what comes back when no driver in the path changes it. `prepare` runs after
// the major and minor codes are set, so it only needs to fill Parameters.
Sent& StackTest::SendPnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& prepare, NTSTATUS preset,
                         PDEVICE_OBJECT target) {
    if (target == nullptr) target = pdo;
    sent.push_back(std::make_unique<Sent>());
    Sent& s = *sent.back();
    s.irp = IoAllocateIrp(target->StackSize, FALSE);
    s.irp->IoStatus.Status = preset;
    s.irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (prepare) prepare(next);
    IoSetCompletionRoutine(s.irp, OnComplete, new CompletionContext{this, &s, &completions, &inCall}, TRUE, TRUE,
                           TRUE);
    inCall = true;
    s.returned = IoCallDriver(target, s.irp);
    inCall = false;
    return s;
}

// Each interface is parsed at alternate setting 0, with -1 as wildcards for class, subclass and
// protocol. The list must end with a null entry for USBD_CreateConfigurationRequestEx. Advancing 1
// ms lets the controller complete the request before it is checked.
void StackTest::SelectConfiguration() {
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configBlock.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG i = 0; i < cd->bNumInterfaces; ++i) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1);
        ASSERT_NE(d, nullptr);
        list.push_back({d, nullptr});
    }
    list.push_back({nullptr, nullptr});
    config = USBD_CreateConfigurationRequestEx(cd, list.data());
    ASSERT_NE(config, nullptr);
    Sent& s = SubmitUrb(config);
    simk::AdvanceMs(1);
    ASSERT_TRUE(s.completed);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(config->UrbHeader.Status, USBD_STATUS_SUCCESS);
}

// The URB size is the header up to Interface plus the interface information for `pipes` entries.
// If the descriptor is not found, `pipes` is 0 and the request carries no pipes. Only successful
// selects are recorded, so PipeOf never returns pipes from a rejected alternate setting.
PURB StackTest::SelectInterface(UCHAR number, UCHAR alternate, Sent** out) {
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configBlock.data());
    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cd, cd, number, alternate, -1, -1, -1);
    ULONG pipes = d ? d->bNumEndpoints : 0;
    ULONG size = offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(pipes);
    buffers.push_back(std::make_unique<std::uint8_t[]>(size));
    auto* urb = reinterpret_cast<PURB>(buffers.back().get());
    std::memset(urb, 0, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = config ? config->UrbSelectConfiguration.ConfigurationHandle : nullptr;
    urb->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(pipes);
    urb->UrbSelectInterface.Interface.InterfaceNumber = number;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternate;
    urb->UrbSelectInterface.Interface.NumberOfPipes = pipes;
    for (ULONG i = 0; i < pipes; ++i) urb->UrbSelectInterface.Interface.Pipes[i].MaximumTransferSize = 4096;
    Sent& s = SubmitUrb(urb);
    simk::AdvanceMs(1);
    if (out != nullptr) *out = &s;
    if (s.status == STATUS_SUCCESS) selects.push_back(urb);
    return urb;
}

// The newest select is searched first, so a later alternate setting of the same interface takes
// precedence. After that, the configuration URB's interface records are walked by their Length
// fields. A Length of 0 ends the walk instead of looping forever.
USBD_PIPE_INFORMATION* StackTest::PipeOf(UCHAR endpointAddress) {
    for (auto it = selects.rbegin(); it != selects.rend(); ++it) {
        USBD_INTERFACE_INFORMATION& info = (*it)->UrbSelectInterface.Interface;
        for (ULONG i = 0; i < info.NumberOfPipes; ++i) {
            if (info.Pipes[i].EndpointAddress == endpointAddress) return &info.Pipes[i];
        }
    }
    if (config == nullptr) return nullptr;
    auto* p = reinterpret_cast<std::uint8_t*>(&config->UrbSelectConfiguration.Interface);
    auto* end = reinterpret_cast<std::uint8_t*>(config) + config->UrbHeader.Length;
    while (p < end) {
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(p);
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            if (info->Pipes[i].EndpointAddress == endpointAddress) return &info->Pipes[i];
        }
        if (info->Length == 0) break;
        p += info->Length;
    }
    return nullptr;
}

// IN transfers also allow short packets; OUT transfers carry no flags.
PURB StackTest::ControlUrb(USHORT function, UCHAR request, USHORT value, USHORT index, bool in, void* buffer,
                           ULONG length) {
    buffers.push_back(std::make_unique<std::uint8_t[]>(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)));
    auto* urb = reinterpret_cast<PURB>(buffers.back().get());
    std::memset(urb, 0, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    urb->UrbHeader.Function = function;
    urb->UrbControlVendorClassRequest.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
    urb->UrbControlVendorClassRequest.TransferBuffer = buffer;
    urb->UrbControlVendorClassRequest.TransferBufferLength = length;
    urb->UrbControlVendorClassRequest.Request = request;
    urb->UrbControlVendorClassRequest.Value = value;
    urb->UrbControlVendorClassRequest.Index = index;
    return urb;
}

// The URB gets a fixed 128-byte buffer that the build macro fills.
PURB StackTest::BulkUrb(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length) {
    buffers.push_back(std::make_unique<std::uint8_t[]>(128));
    auto* urb = reinterpret_cast<PURB>(buffers.back().get());
    std::memset(urb, 0, 128);
    UsbBuildInterruptOrBulkTransferRequest(urb, 128, pipe, buffer, nullptr, length,
                                           in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, nullptr);
    return urb;
}

// The data buffer is packets * packetSize + 1 bytes, so it is never empty. For example, 8 packets
// of 100 bytes get offsets 0, 100, …, 700 in an 801-byte buffer, with a transfer length of 800.
PURB StackTest::IsoUrb(USBD_PIPE_HANDLE pipe, bool in, ULONG packets, ULONG packetSize, ULONG startFrame, bool asap) {
    ULONG size = GET_ISO_URB_SIZE(packets);
    buffers.push_back(std::make_unique<std::uint8_t[]>(size));
    auto* urb = reinterpret_cast<PURB>(buffers.back().get());
    std::memset(urb, 0, size);
    buffers.push_back(std::make_unique<std::uint8_t[]>(packets * packetSize + 1));
    auto& iso = urb->UrbIsochronousTransfer;
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe;
    iso.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN : 0) | (asap ? USBD_START_ISO_TRANSFER_ASAP : 0);
    iso.TransferBuffer = buffers.back().get();
    iso.TransferBufferLength = packets * packetSize;
    iso.StartFrame = startFrame;
    iso.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) {
        iso.IsoPacket[i].Offset = i * packetSize;
        iso.IsoPacket[i].Length = 0;
        // Every packet starts with length 0 and an all-ones status, so a test can see which
        // packets the controller actually wrote.
        iso.IsoPacket[i].Status = static_cast<USBD_STATUS>(0xFFFFFFFF);
    }
    return urb;
}

PURB StackTest::PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe) {
    buffers.push_back(std::make_unique<std::uint8_t[]>(sizeof(struct _URB_PIPE_REQUEST)));
    auto* urb = reinterpret_cast<PURB>(buffers.back().get());
    std::memset(urb, 0, sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    return urb;
}

// The clock is not advanced, so the frame number is only valid if the request completed inside the
// call; the EXPECT checks exactly that.
ULONG StackTest::CurrentFrame() {
    buffers.push_back(std::make_unique<std::uint8_t[]>(sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)));
    auto* urb = reinterpret_cast<PURB>(buffers.back().get());
    std::memset(urb, 0, sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER));
    urb->UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    Sent& s = SubmitUrb(urb);
    EXPECT_TRUE(s.completedInsideCall);
    return urb->UrbGetCurrentFrameNumber.FrameNumber;
}

}  // namespace usbtest
