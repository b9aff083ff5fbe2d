/*
 * Builds USB descriptor byte arrays for tests. It also installs an optional filter that intercepts
 * bulk and interrupt URBs for one endpoint, and drives the fixture's setup and teardown in the
 * simulated kernel. The filter's dispatch routines receive only a device object and an IRP, so
 * they reach the filter, its lower device and the port through file-scope globals that
 * ConnectFunction sets. The expected order is SetUp, one Connect or ConnectFunction, then
 * SelectStandardConfiguration before PipeOf. TearDown first completes any held IRPs, then lets the
 * kernel go idle, then dismantles the objects.
 */
#include "usbio_support.h"

#include <algorithm>
#include <cstring>

namespace usbio_test {

// ---------------------------------------------------------------------------
// Descriptor bytes

Bytes DeviceDescriptor(std::uint16_t bcdUsb, std::uint8_t numConfigurations) {
    // bcdUsb is split low byte first, so 0x0200 becomes 0x00, 0x02; the final byte is
    // numConfigurations.
    return {18,   0x01, (std::uint8_t)(bcdUsb & 0xFF), (std::uint8_t)(bcdUsb >> 8), 0xEF, 0x02, 0x01, 64,
            0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, numConfigurations};
}

Bytes InterfaceDesc(std::uint8_t number, std::uint8_t alternate, std::uint8_t numEndpoints, std::uint8_t cls,
                    std::uint8_t subClass, std::uint8_t protocol) {
    return {9, 0x04, number, alternate, numEndpoints, cls, subClass, protocol, 0};
}

Bytes EndpointDesc(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket, std::uint8_t interval) {
    // maxPacket is split low byte first, so 512 becomes 0x00, 0x02.
    return {7, 0x05, address, attributes, (std::uint8_t)(maxPacket & 0xFF), (std::uint8_t)(maxPacket >> 8), interval};
}

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes out;
    // Parts are appended in order with no separator and no validation.
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Configuration(const std::vector<Bytes>& body, std::optional<std::uint8_t> numInterfaces,
                    std::optional<std::uint16_t> totalLength, std::uint8_t value) {
    Bytes rest = Join(body);
    std::uint8_t interfaces = 0;
    if (numInterfaces) {
        interfaces = *numInterfaces;
    } else {
        // Count interfaces with alternate setting 0.
        for (std::size_t i = 0; i + 4 <= rest.size() && rest[i] >= 2; i += rest[i]) {
            if (rest[i + 1] == 0x04 && rest[i] >= 9 && rest[i + 3] == 0) ++interfaces;
        }
    }
    // The default is 9 plus the body size; for StandardConfiguration that is 9 + 3*9 + 4*7 = 64.
    // An override lets a test write a length that disagrees with the bytes.
    std::uint16_t total = totalLength ? *totalLength : (std::uint16_t)(9 + rest.size());
    const std::uint8_t header[9] = {9, 0x02, (std::uint8_t)(total & 0xFF), (std::uint8_t)(total >> 8), interfaces,
                                    value, 0, 0x80, 50};
    Bytes out(sizeof header + rest.size());
    std::copy_n(header, sizeof header, out.begin());
    std::copy(rest.begin(), rest.end(), out.begin() + sizeof header);
    return out;
}

Bytes StringDesc(const std::u16string& text) {
    // The length byte counts 2 plus 2 per UTF-16 unit, so u"Maker" gives 12; each unit is then
    // written low byte first.
    Bytes out{(std::uint8_t)std::min<std::size_t>(255, 2 + 2 * text.size()), 0x03};
    for (char16_t c : text) {
        out.push_back((std::uint8_t)(c & 0xFF));
        out.push_back((std::uint8_t)(c >> 8));
    }
    return out;
}

Bytes StandardConfiguration() {
    return Configuration({
        InterfaceDesc(0, 0, 3),
        EndpointDesc(0x83, 0x03, 6, 4),
        EndpointDesc(0x81, 0x02, 512, 0),
        EndpointDesc(0x02, 0x02, 512, 0),
        InterfaceDesc(1, 0, 0, 0x01, 0x02),
        InterfaceDesc(1, 1, 1, 0x01, 0x02),
        EndpointDesc(0x84, 0x05, 192, 1),
    });
}

// ---------------------------------------------------------------------------
// Holding filter

namespace {

// Set by ConnectFunction and read by the dispatch and cancel routines below.
HoldingFilter* g_filter = nullptr;
PDEVICE_OBJECT g_filterLower = nullptr;
usbsim::Port* g_port = nullptr;

// Entered with the cancel spin lock held, so it must release it. It only counts the call, and the
// IRP stays in `held` until CompleteAll.
void IgnoreCancel(PDEVICE_OBJECT, PIRP irp) {
    // The stack keeps the transfer anyway: a cancel it does not honour.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_filter->cancelCalls++;
    g_filter->cancelsPerIrp[irp]++;
}

NTSTATUS FilterPassDown(PDEVICE_OBJECT, PIRP irp) {
    // Skipping the stack location hands the lower driver the same parameters, with no completion
    // routine here.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g_filterLower, irp);
}

NTSTATUS FilterInternal(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // This check runs before holding. When completeInline and holding are both set, matching
    // transfers complete here and are never held. The hook runs while the submitter is still
    // inside IoCallDriver.
    if (g_filter->completeInline && stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            // A handle the port does not know yields nullptr, and the IRP falls through to be
            // passed down.
            const usbsim::PipeState* pipe = g_port->Pipe(urb->UrbBulkOrInterruptTransfer.PipeHandle);
            if (pipe != nullptr && pipe->endpointAddress == g_filter->endpoint) {
                urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
                urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = 0;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                if (g_filter->afterInlineCompletion) g_filter->afterInlineCompletion();
                return STATUS_SUCCESS;
            }
        }
    }
    if (g_filter->holding && stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            const usbsim::PipeState* pipe = g_port->Pipe(urb->UrbBulkOrInterruptTransfer.PipeHandle);
            // passFirst counts down. With 2, the first two matching transfers go down and the
            // third and later ones are held.
            if (pipe != nullptr && pipe->endpointAddress == g_filter->endpoint && g_filter->passFirst > 0) {
                g_filter->passFirst--;
            } else if (pipe != nullptr && pipe->endpointAddress == g_filter->endpoint) {
                // Marked pending before STATUS_PENDING is returned. The IRP and its URB are kept
                // so CompleteAll can fill in both.
                IoMarkIrpPending(irp);
                IoSetCancelRoutine(irp, &IgnoreCancel);
                g_filter->held.push_back({irp, urb});
                return STATUS_PENDING;
            }
        }
    }
    // Other IOCTLs, other URB functions and other endpoints go down unchanged.
    return FilterPassDown(deviceObject, irp);
}

}  // namespace

void HoldingFilter::CompleteAll(NTSTATUS status, USBD_STATUS usbd) {
    std::vector<HeldIrp> items;
    // Swapping empties `held` first. A transfer resubmitted from a completion routine lands in the
    // fresh list and is not completed in this pass.
    items.swap(held);
    for (HeldIrp& h : items) {
        IoSetCancelRoutine(h.irp, nullptr);
        h.urb->UrbHeader.Status = usbd;
        h.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        h.irp->IoStatus.Status = status;
        h.irp->IoStatus.Information = 0;
        IoCompleteRequest(h.irp, IO_NO_INCREMENT);
    }
}

// ---------------------------------------------------------------------------
// Fixture

void UsbIoFixture::SetUp() {
    // The kernel must exist before the host controller and the driver object are created.
    simk::CreateKernel();
    hc = std::make_unique<usbsim::HostController>();
    driver = simk::CreateDriverObject(u"usbiotest", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\usbiotest",
                                      "usbiotest", nullptr);
    // The scripted function gets the standard configuration and strings 1 to 3 here. Tests may
    // change them before calling Connect.
    function->configurations.push_back(StandardConfiguration());
    function->strings = {{1, u"Maker"}, {2, u"Product"}, {3, u"0001"}};
}

void UsbIoFixture::ConnectFunction(std::shared_ptr<usbsim::Function> usbFunction, bool withHoldingFilter) {
    port = &hc->Connect(std::move(usbFunction));
    g_port = port;
    PDEVICE_OBJECT target = port->Pdo();
    if (withHoldingFilter) {
        filter = new HoldingFilter();
        g_filter = filter;
        // The driver object's dispatch table is replaced only when the filter is requested. Only
        // internal device control is inspected.
        for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = &FilterPassDown;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &FilterInternal;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filterDo), STATUS_SUCCESS);
        // The filter sits directly on the PDO. The FDO then attaches above the filter because
        // `target` becomes filterDo.
        g_filterLower = IoAttachDeviceToDeviceStack(filterDo, target);
        ASSERT_NE(g_filterLower, nullptr);
        filterDo->Flags &= ~DO_DEVICE_INITIALIZING;
        target = filterDo;
    }
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo), STATUS_SUCCESS);
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, target);
    ASSERT_NE(lower, nullptr);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // lowerDeviceObject is whatever lies directly below the FDO, either the filter or the PDO.
    // physicalDeviceObject is the port's PDO in both cases.
    device = NewPoolObject<UsbDevice>(pooltag::kGeneral);
    ASSERT_NE(device, nullptr);
    device->lowerDeviceObject = lower;
    device->physicalDeviceObject = port->Pdo();
    configuration = new UsbConfiguration();
}

void UsbIoFixture::SelectStandardConfiguration() {
    // An ASSERT failure here returns only from this helper, not from the calling test.
    ASSERT_EQ(configuration->Parse(device, 0), STATUS_SUCCESS);
    ASSERT_EQ(configuration->SelectConfiguration(device), STATUS_SUCCESS);
}

const USBD_PIPE_INFORMATION& UsbIoFixture::PipeOf(std::uint8_t endpointAddress) {
    // Records are searched in order and the first matching pipe wins. A miss adds a non-fatal
    // failure and returns a static zeroed entry, so the caller keeps running.
    for (UsbInterfaceRecord* r = configuration->FirstRecord(); r != nullptr; r = configuration->NextRecord(r)) {
        for (ULONG i = 0; i < r->info.NumberOfPipes; ++i) {
            if (r->info.Pipes[i].EndpointAddress == endpointAddress) return r->info.Pipes[i];
        }
    }
    ADD_FAILURE() << "no pipe for endpoint " << (int)endpointAddress;
    static USBD_PIPE_INFORMATION none{};
    return none;
}

std::size_t UsbIoFixture::PoolCount(const char* tag) {
    auto counts = simk::OutstandingPoolByTag();
    auto it = counts.find(tag);
    // An absent tag counts as 0.
    return it == counts.end() ? 0 : it->second;
}

void UsbIoFixture::TearDown() {
    // Held IRPs are completed with cancel statuses first, so RunUntilIdle can finish their
    // completions before the configuration and device are freed.
    if (filter != nullptr && !filter->held.empty()) filter->CompleteAll(STATUS_CANCELLED, USBD_STATUS_CANCELED);
    simk::RunUntilIdle();
    delete configuration;
    configuration = nullptr;
    if (device != nullptr) device->Destroy(kDestroyFree);
    device = nullptr;
    // The top of the stack goes first: the FDO is detached and deleted before the filter.
    if (fdo != nullptr) {
        IoDetachDevice(simk::AttachedTo(fdo));
        IoDeleteDevice(fdo);
    }
    if (filterDo != nullptr) {
        IoDetachDevice(simk::AttachedTo(filterDo));
        IoDeleteDevice(filterDo);
    }
    delete filter;
    filter = nullptr;
    g_filter = nullptr;
    // The host controller is released after the devices are gone and before the driver object and
    // kernel are destroyed.
    hc.reset();
    simk::DeleteDriverObject(driver);
    simk::DestroyKernel();
}

// ---------------------------------------------------------------------------

PoolMdl::PoolMdl(ULONG bytes) {
    // The buffer is zeroed. The MDL covers all of it, and MmBuildMdlForNonPagedPool fills in its
    // pages.
    buffer = static_cast<std::uint8_t*>(AllocateZeroedPool(NonPagedPoolNx, bytes, POOL_TAG('T', 's', 't', 'B')));
    mdl = IoAllocateMdl(buffer, bytes, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
}

PoolMdl::~PoolMdl() {
    // The MDL is freed before the buffer it describes, and the buffer is freed with the same tag
    // it was allocated with.
    IoFreeMdl(mdl);
    ExFreePoolWithTag(buffer, POOL_TAG('T', 's', 't', 'B'));
}

}  // namespace usbio_test
