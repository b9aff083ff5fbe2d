// fault_driver.sys: a small plain-WDM function driver that misbehaves on
// request, so the tests can see how simhost reports a run that does not end
// well. Parameters\Mode (REG_DWORD) picks the fault:
//   0  none: a pass-through function driver
//   1  a null pointer write in START_DEVICE (the run crashes)
//   2  a pool block allocated in AddDevice and never freed (the kernel stops
//      the machine when the driver unloads)
//   3  REMOVE_DEVICE detaches but never deletes the device object (the
//      driver cannot unload)
//   4  a heap block (the global operator new, outside the tracked pool)
//      made in AddDevice and never deleted: only LeakSanitizer sees it
//   5  streams, for a USB device: at start it selects configuration 1 and
//      alternate setting 1 of every interface whose alternate setting 1 has
//      isochronous endpoints, and keeps two transfers of 8 packets queued
//      on each of them (OUT packets repeat the sizes of the last IN
//      transfer, as implicit feedback would); stop, surprise removal and
//      removal abort the pipes and wait until every transfer is back
#include "usb.h"
#include "usbioctl.h"
#include "wdm.h"

#include <passthrough_driver.h>

namespace {

struct Streams;

struct Extension {
    PDEVICE_OBJECT lower;
    void* kept;
    char* heap;
    Streams* streams;
};

ULONG g_mode = 0;

constexpr ULONG kTag = POOL_TAG('F', 'l', 't', 'S');
constexpr ULONG kPackets = 8;
constexpr ULONG kMaxPipes = 8;
constexpr ULONG kUrbsPerPipe = 2;

struct IsoPipe {
    USBD_PIPE_HANDLE handle;
    UCHAR address;
    ULONG packetBytes;  // bytes per packet the buffer holds
    bool dataIn;        // the IN pipe whose sizes the OUT side repeats
};

struct IsoRequest {
    Streams* owner;
    IsoPipe* pipe;
    PIRP irp;
    PURB urb;
    UCHAR* buffer;
};

struct Streams {
    PDEVICE_OBJECT lower;
    KSPIN_LOCK lock;
    bool running;
    LONG outstanding;
    KEVENT drained;  // signalled while nothing is outstanding
    IsoPipe pipes[kMaxPipes];
    ULONG pipeCount;
    IsoRequest requests[kMaxPipes * kUrbsPerPipe];
    ULONG requestCount;
    ULONG lastInLengths[kPackets];
    PURB selects[kMaxPipes + 1];  // select URBs (their pipe information stays valid)
    ULONG selectCount;
    UCHAR* configuration;
};

Extension* Ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

ULONG ReadMode(PUNICODE_STRING registryPath) {
    // <service key>\Parameters
    WCHAR path[512];
    const ULONG chars = registryPath->Length / 2;
    static const char16_t kSuffix[] = u"\\Parameters";
    const ULONG suffixChars = sizeof(kSuffix) / 2 - 1;
    if (chars + suffixChars + 1 > sizeof(path) / 2) return 0;
    for (ULONG i = 0; i < chars; ++i) path[i] = registryPath->Buffer[i];
    for (ULONG i = 0; i <= suffixChars; ++i) path[chars + i] = kSuffix[i];
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return 0;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, WIDE("Mode"));
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG length = 0;
    ULONG mode = 0;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof(buffer), &length)) &&
        info->Type == REG_DWORD && info->DataLength == 4) {
        mode = info->Data[0] | info->Data[1] << 8 | info->Data[2] << 16 | static_cast<ULONG>(info->Data[3]) << 24;
    }
    ZwClose(key);
    return mode;
}

using wdmtest::ForwardAndWait;

// --- mode 5: streaming ------------------------------------------------------

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT lower, PURB urb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0, TRUE, &done,
                                             &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

PURB AllocateUrb(ULONG size) {
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
    if (urb != nullptr) RtlZeroMemory(urb, size);
    return urb;
}

IO_COMPLETION_ROUTINE IsoDone;
void SubmitIso(IsoRequest* r);

// Fills the request's URB for its next transfer (ASAP after the last one).
void PrepareIso(IsoRequest* r) {
    Streams* s = r->owner;
    const bool in = (r->pipe->address & 0x80) != 0;
    PURB urb = r->urb;
    RtlZeroMemory(urb, GET_ISO_URB_SIZE(kPackets));
    urb->UrbHeader.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(kPackets));
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    auto& iso = urb->UrbIsochronousTransfer;
    iso.PipeHandle = r->pipe->handle;
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
    iso.TransferBuffer = r->buffer;
    iso.NumberOfPackets = kPackets;
    ULONG offset = 0;
    for (ULONG i = 0; i < kPackets; ++i) {
        iso.IsoPacket[i].Offset = offset;
        ULONG length = r->pipe->packetBytes;
        if (!in) length = s->lastInLengths[i] < length ? s->lastInLengths[i] : length;
        offset += length;
    }
    iso.TransferBufferLength = offset;
}

void SubmitIso(IsoRequest* r) {
    PrepareIso(r);
    IoReuseIrp(r->irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = r->urb;
    IoSetCompletionRoutine(r->irp, IsoDone, r, TRUE, TRUE, TRUE);
    IoCallDriver(r->owner->lower, r->irp);
}

// One transfer back: an IN transfer's packet sizes are kept for the OUT
// side; the request goes out again while streaming and the pipe works.
NTSTATUS IsoDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<IsoRequest*>(context);
    Streams* s = r->owner;
    const bool ok = NT_SUCCESS(irp->IoStatus.Status);
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    if (ok && r->pipe->dataIn) {
        for (ULONG i = 0; i < kPackets; ++i) s->lastInLengths[i] = r->urb->UrbIsochronousTransfer.IsoPacket[i].Length;
    }
    const bool again = ok && s->running;
    const bool last = !again && --s->outstanding == 0;
    KeReleaseSpinLock(&s->lock, irql);
    if (again) {
        SubmitIso(r);
    } else if (last) {
        KeSetEvent(&s->drained, IO_NO_INCREMENT, FALSE);  // the stopper may free s from here on
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void FreeStreams(Streams* s) {
    for (ULONG i = 0; i < s->requestCount; ++i) {
        IsoRequest& r = s->requests[i];
        if (r.irp != nullptr) IoFreeIrp(r.irp);
        if (r.urb != nullptr) ExFreePoolWithTag(r.urb, kTag);
        if (r.buffer != nullptr) ExFreePoolWithTag(r.buffer, kTag);
    }
    for (ULONG i = 0; i < s->selectCount; ++i) ExFreePoolWithTag(s->selects[i], kTag);
    if (s->configuration != nullptr) ExFreePoolWithTag(s->configuration, kTag);
    ExFreePoolWithTag(s, kTag);
}

// Stops resubmitting, aborts every pipe and waits until all transfers are back.
void StopStreams(Extension* e) {
    Streams* s = e->streams;
    if (s == nullptr) return;
    e->streams = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    s->running = false;
    KeReleaseSpinLock(&s->lock, irql);
    for (ULONG i = 0; i < s->pipeCount; ++i) {
        URB abort{};
        abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        abort.UrbPipeRequest.PipeHandle = s->pipes[i].handle;
        SubmitUrbSync(s->lower, &abort);  // a device that is gone refuses it: its transfers are back already
    }
    KeWaitForSingleObject(&s->drained, Executive, KernelMode, FALSE, nullptr);
    FreeStreams(s);
}

// The walk of a configuration block: the descriptor at `at`, or null past the end.
const UCHAR* NextDescriptor(const UCHAR* block, ULONG total, ULONG* at) {
    if (*at + 2 > total || block[*at] < 2 || *at + block[*at] > total) return nullptr;
    const UCHAR* d = block + *at;
    *at += d[0];
    return d;
}

NTSTATUS StartStreams(Extension* e) {
    auto* s = static_cast<Streams*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Streams), kTag));
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(s, sizeof(Streams));
    s->lower = e->lower;
    KeInitializeSpinLock(&s->lock);
    KeInitializeEvent(&s->drained, NotificationEvent, TRUE);

    // The configuration block: its header for wTotalLength, then the whole.
    USB_CONFIGURATION_DESCRIPTOR header{};
    URB get{};
    UsbBuildGetDescriptorRequest(&get, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, &header, nullptr, sizeof(header), nullptr);
    NTSTATUS status = SubmitUrbSync(e->lower, &get);
    const ULONG total = header.wTotalLength;
    if (NT_SUCCESS(status) && (total < sizeof(header) || total > 4096)) status = STATUS_DEVICE_CONFIGURATION_ERROR;
    if (NT_SUCCESS(status)) {
        s->configuration = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, total, kTag));
        if (s->configuration == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        UsbBuildGetDescriptorRequest(&get, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, s->configuration, nullptr, total, nullptr);
        status = SubmitUrbSync(e->lower, &get);
        if (NT_SUCCESS(status) && get.UrbControlDescriptorRequest.TransferBufferLength != total) {
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
        }
    }
    // Every interface at alternate setting 0, and which interfaces have an
    // alternate setting 1 with isochronous endpoints (and how many endpoints).
    UCHAR alt0Endpoints[32] = {};
    bool present[32] = {};
    UCHAR alt1Endpoints[32] = {};
    bool alt1Iso[32] = {};
    ULONG interfaces = 0;
    if (NT_SUCCESS(status)) {
        ULONG at = 0;
        LONG number = -1, alternate = -1;
        while (const UCHAR* d = NextDescriptor(s->configuration, total, &at)) {
            if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
                number = d[2] < 32 ? d[2] : -1;
                alternate = d[3];
                if (number >= 0 && alternate == 0 && !present[number]) {
                    present[number] = true;
                    alt0Endpoints[number] = d[4];
                    ++interfaces;
                }
                if (number >= 0 && alternate == 1) alt1Endpoints[number] = d[4];
            } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7 && number >= 0 && alternate == 1 &&
                       (d[3] & 3) == 1) {
                alt1Iso[number] = true;
            }
        }
        if (interfaces == 0) status = STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    PURB select = nullptr;
    if (NT_SUCCESS(status)) {
        ULONG size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        for (ULONG n = 0; n < 32; ++n) size += present[n] ? GET_USBD_INTERFACE_SIZE(alt0Endpoints[n]) : 0;
        select = AllocateUrb(size);
        if (select == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        s->selects[s->selectCount++] = select;
        select->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        select->UrbSelectConfiguration.ConfigurationDescriptor =
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(s->configuration);
        auto* info = reinterpret_cast<UCHAR*>(&select->UrbSelectConfiguration.Interface);
        ULONG size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        for (ULONG n = 0; n < 32; ++n) {
            if (!present[n]) continue;
            auto* i = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(info);
            i->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(alt0Endpoints[n]));
            i->InterfaceNumber = static_cast<UCHAR>(n);
            i->NumberOfPipes = alt0Endpoints[n];
            info += i->Length;
            size += i->Length;
        }
        select->UrbHeader.Length = static_cast<USHORT>(size);
        status = SubmitUrbSync(e->lower, select);
    }
    // Alternate setting 1 where it streams; its isochronous pipes.
    for (ULONG n = 0; n < 32 && NT_SUCCESS(status) && s->selectCount < kMaxPipes + 1; ++n) {
        if (!present[n] || !alt1Iso[n]) continue;
        const ULONG size = offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(alt1Endpoints[n]);
        PURB urb = AllocateUrb(size);
        if (urb == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        s->selects[s->selectCount++] = urb;
        urb->UrbHeader.Length = static_cast<USHORT>(size);
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        urb->UrbSelectInterface.ConfigurationHandle = select->UrbSelectConfiguration.ConfigurationHandle;
        USBD_INTERFACE_INFORMATION& i = urb->UrbSelectInterface.Interface;
        i.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(alt1Endpoints[n]));
        i.InterfaceNumber = static_cast<UCHAR>(n);
        i.AlternateSetting = 1;
        i.NumberOfPipes = alt1Endpoints[n];
        status = SubmitUrbSync(e->lower, urb);
        for (ULONG p = 0; NT_SUCCESS(status) && p < i.NumberOfPipes && s->pipeCount < kMaxPipes; ++p) {
            const USBD_PIPE_INFORMATION& pipe = i.Pipes[p];
            if (pipe.PipeType != UsbdPipeTypeIsochronous) continue;
            IsoPipe& iso = s->pipes[s->pipeCount++];
            iso.handle = pipe.PipeHandle;
            iso.address = pipe.EndpointAddress;
            iso.packetBytes = pipe.MaximumPacketSize;
        }
    }
    // The data IN pipe: the IN pipe with the largest packets (not a feedback pipe).
    IsoPipe* dataIn = nullptr;
    for (ULONG p = 0; p < s->pipeCount; ++p) {
        IsoPipe& pipe = s->pipes[p];
        if ((pipe.address & 0x80) != 0 && (dataIn == nullptr || pipe.packetBytes > dataIn->packetBytes)) dataIn = &pipe;
    }
    if (dataIn != nullptr) dataIn->dataIn = true;
    // Two transfers per pipe.
    for (ULONG p = 0; p < s->pipeCount && NT_SUCCESS(status); ++p) {
        for (ULONG k = 0; k < kUrbsPerPipe; ++k) {
            IsoRequest& r = s->requests[s->requestCount++];
            r.owner = s;
            r.pipe = &s->pipes[p];
            r.irp = IoAllocateIrp(static_cast<CCHAR>(e->lower->StackSize + 1), FALSE);
            r.urb = AllocateUrb(GET_ISO_URB_SIZE(kPackets));
            r.buffer = static_cast<UCHAR*>(
                ExAllocatePoolWithTag(NonPagedPoolNx, kPackets * (r.pipe->packetBytes ? r.pipe->packetBytes : 1), kTag));
            if (r.irp == nullptr || r.urb == nullptr || r.buffer == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeStreams(s);
        return status;
    }
    s->running = true;
    KeClearEvent(&s->drained);
    s->outstanding = static_cast<LONG>(s->requestCount);
    if (s->requestCount == 0) KeSetEvent(&s->drained, IO_NO_INCREMENT, FALSE);
    e->streams = s;
    for (ULONG i = 0; i < s->requestCount; ++i) SubmitIso(&s->requests[i]);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = Ext(device);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_START_DEVICE) {
        NTSTATUS status = ForwardAndWait(e->lower, irp);
        if (g_mode == 1) {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
        if (g_mode == 5 && NT_SUCCESS(status)) status = StartStreams(e);
        return wdmtest::CompleteIrp(irp, status, irp->IoStatus.Information);
    }
    if (minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
        StopStreams(e);
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        if (g_mode != 3) return wdmtest::PassRemoveDownAndDelete(device, e->lower, irp);
        const NTSTATUS status = wdmtest::PassDown(e->lower, irp);
        IoDetachDevice(e->lower);  // and never deletes its device object
        return status;
    }
    if (minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE ||
        minor == IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE ||
        minor == IRP_MN_SURPRISE_REMOVAL) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    return wdmtest::PassDown(e->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) { return wdmtest::PassPowerDown(Ext(device)->lower, irp); }

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) { return wdmtest::PassDown(Ext(device)->lower, irp); }

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Extension* e = Ext(device);
    e->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (e->lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    e->streams = nullptr;
    e->kept = g_mode == 2 ? ExAllocatePoolWithTag(NonPagedPoolNx, 64, POOL_TAG('F', 'l', 't', 'D')) : nullptr;
    e->heap = g_mode == 4 ? new char[64] : nullptr;  // its only pointer goes with the device object
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
    g_mode = ReadMode(registryPath);
    for (auto& f : driver->MajorFunction) f = DispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
