// The machine's side of the class (simks.h): requests to filters and pins as
// a kernel-mode client sends them.
#include "simks.h"

#include "simkernel.h"

#include <cstring>

namespace simks {
namespace {

// Halts completion so SendAndWait or StreamRequest::Wait can read IoStatus and free the IRP
// itself.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void RequirePassive(const char* routine) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) simk::VerifierStop("%s at IRQL %u", routine, unsigned(KeGetCurrentIrql()));
}

// The IRP has as many stack locations as the top device needs and a kernel-mode requestor. Its
// status starts as STATUS_NOT_SUPPORTED until a driver sets another, and the completion routine
// sits in the location the top driver uses.
PIRP NewIrp(PDEVICE_OBJECT top, UCHAR major, PFILE_OBJECT file, PKEVENT done) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    IoSetCompletionRoutine(irp, SignalDone, done, TRUE, TRUE, TRUE);
    return irp;
}

IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT top, PIRP irp, PKEVENT done) {
    // Also waits when the call returned without STATUS_PENDING but the completion routine has not
    // run yet.
    if (IoCallDriver(top, irp) == STATUS_PENDING || KeReadStateEvent(done) == 0) {
        KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
    }
    // Copied before the IRP is freed.
    IO_STATUS_BLOCK result = irp->IoStatus;
    IoFreeIrp(irp);
    return result;
}

void FreeFile(PFILE_OBJECT file) {
    delete[] file->FileName.Buffer;
    delete file;
}

// IRP_MJ_CREATE of a new file object named `name` (bytes), relative to
// `related` when given.
NTSTATUS Create(PDEVICE_OBJECT top, PFILE_OBJECT related, const void* name, std::size_t bytes, Object* out) {
    // The output is emptied first so every failure leaves an empty Object.
    RequirePassive("simks create");
    *out = Object{};
    // Caps the name so its byte count fits the USHORT Length.
    if (bytes > 0xFFF0) return STATUS_OBJECT_NAME_INVALID;
    auto* file = new FILE_OBJECT{};
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = top;
    file->RelatedFileObject = related;
    file->ReadAccess = TRUE;
    file->WriteAccess = TRUE;
    // Rounds up to whole WCHARs plus one zero WCHAR, e.g. 7 bytes gives (8 / 2) + 1 = 5 WCHARs, so
    // odd lengths and a terminator fit.
    file->FileName.Buffer = new WCHAR[(bytes + 1) / 2 + 1]{};
    if (bytes != 0) std::memcpy(file->FileName.Buffer, name, bytes);
    file->FileName.Length = static_cast<USHORT>(bytes);
    file->FileName.MaximumLength = static_cast<USHORT>(bytes);

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = NewIrp(top, IRP_MJ_CREATE, file, &done);
    if (irp == nullptr) {
        FreeFile(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The Object holds its own reference on the top device, released on failure here or in Close.
    ObReferenceObject(top);
    const NTSTATUS status = SendAndWait(top, irp, &done).Status;
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(top);
        FreeFile(file);
        return status;
    }
    out->file = file;
    out->top = top;
    return STATUS_SUCCESS;
}

}  // namespace

// The name is a backslash then the reference, e.g. u"Wave" becomes u"\\Wave", 10 bytes; the
// reference from IoGetAttachedDeviceReference is dropped because Create takes its own.
NTSTATUS OpenFilter(PDEVICE_OBJECT pdo, const std::u16string& reference, Object* filter) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    const std::u16string name = u"\\" + reference;
    NTSTATUS status = Create(top, nullptr, name.data(), name.size() * sizeof(WCHAR), filter);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS CreatePin(const Object& filter, ULONG pinId, const KSDATAFORMAT* format, Object* pin,
                   const KSPIN_INTERFACE* iface) {
    UNICODE_STRING guid{};
    if (!NT_SUCCESS(RtlStringFromGUID(KSNAME_Pin, &guid))) return STATUS_INSUFFICIENT_RESOURCES;
    std::vector<UCHAR> name(sizeof(WCHAR) + guid.Length);
    const WCHAR slash = u'\\';
    std::memcpy(name.data(), &slash, sizeof slash);
    std::memcpy(name.data() + sizeof slash, guid.Buffer, guid.Length);
    RtlFreeUnicodeString(&guid);
    KSPIN_CONNECT connect{};
    connect.Interface = iface ? *iface : KSPIN_INTERFACE{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    connect.PinId = pinId;
    connect.Priority = {0x200, 1};
    // Formats often sit inside byte-packed records: read the size as bytes.
    ULONG formatSize = 0;
    // FormatSize is the first ULONG of the format; memcpy reads it without an aligned access.
    std::memcpy(&formatSize, format, sizeof formatSize);
    const std::size_t at = name.size();
    name.resize(at + sizeof connect + formatSize);
    std::memcpy(name.data() + at, &connect, sizeof connect);
    std::memcpy(name.data() + at + sizeof connect, format, formatSize);
    // Padded to an even length so the name is whole WCHARs.
    if (name.size() % 2) name.push_back(0);
    return Create(filter.top, filter.file, name.data(), name.size(), pin);
}

NTSTATUS CreateNamed(const Object& filter, const void* name, std::size_t bytes, Object* object) {
    return Create(filter.top, filter.file, name, bytes, object);
}

void Close(Object* object) {
    RequirePassive("simks::Close");
    if (object->file == nullptr) return;
    // CLEANUP then CLOSE, each waited for; their statuses are ignored and the object is freed
    // regardless.
    for (UCHAR major : {UCHAR(IRP_MJ_CLEANUP), UCHAR(IRP_MJ_CLOSE)}) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = NewIrp(object->top, major, object->file, &done);
        if (irp == nullptr) simk::VerifierStop("no IRP to close a kernel-streaming object");
        SendAndWait(object->top, irp, &done);
    }
    ObDereferenceObject(object->top);
    FreeFile(object->file);
    *object = Object{};
}

NTSTATUS Control(const Object& object, ULONG code, const void* input, ULONG inputLength, void* output,
                 ULONG outputLength, ULONG_PTR* information, KPROCESSOR_MODE requestorMode) {
    RequirePassive("simks::Control");
    // Zeroed first so a failed IRP allocation reports no information.
    if (information) *information = 0;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = NewIrp(object.top, IRP_MJ_DEVICE_CONTROL, object.file, &done);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    // METHOD_NEITHER: the input goes in Type3InputBuffer and the output in UserBuffer, untouched.
    next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    irp->UserBuffer = output;
    irp->RequestorMode = requestorMode;
    const IO_STATUS_BLOCK result = SendAndWait(object.top, irp, &done);
    if (information) *information = result.Information;
    return result.Status;
}

NTSTATUS SetState(const Object& pin, KSSTATE state) {
    KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    ULONG value = state;
    return Property(pin, &request, sizeof request, &value, sizeof value, nullptr);
}

NTSTATUS GetState(const Object& pin, KSSTATE* state) {
    KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    ULONG value = 0;
    NTSTATUS status = Property(pin, &request, sizeof request, &value, sizeof value, nullptr);
    *state = static_cast<KSSTATE>(value);
    return status;
}

NTSTATUS EnableEvent(const Object& object, const void* event, ULONG eventLength, KSEVENTDATA* data) {
    return Control(object, IOCTL_KS_ENABLE_EVENT, event, eventLength, data, sizeof *data, nullptr);
}

NTSTATUS DisableEvent(const Object& object, KSEVENTDATA* data) {
    // The KSEVENTDATA address given to EnableEvent is the input that names the registration to
    // drop.
    return Control(object, IOCTL_KS_DISABLE_EVENT, data, sizeof *data, nullptr, 0, nullptr);
}

NTSTATUS Reset(const Object& pin, KSRESET reset) {
    ULONG value = reset;
    return Control(pin, IOCTL_KS_RESET_STATE, &value, sizeof value, nullptr, 0, nullptr);
}

NTSTATUS StreamRequest::Submit(const Object& pin, bool write, std::vector<KSSTREAM_HEADER> headers,
                               std::unique_ptr<StreamRequest>* request) {
    RequirePassive("simks::StreamRequest::Submit");
    std::unique_ptr<StreamRequest> r(new StreamRequest);
    // The headers move into the request, so their buffer stays at one address while the IRP is in
    // flight.
    r->headers_ = std::move(headers);
    KeInitializeEvent(&r->done_, NotificationEvent, FALSE);
    PIRP irp = NewIrp(pin.top, IRP_MJ_DEVICE_CONTROL, pin.file, &r->done_);
    // On this failure *request is left untouched.
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
    next->Parameters.DeviceIoControl.OutputBufferLength =
        static_cast<ULONG>(r->headers_.size() * sizeof(KSSTREAM_HEADER));
    irp->UserBuffer = r->headers_.data();
    r->irp_ = irp;
    NTSTATUS status = IoCallDriver(pin.top, irp);
    // A request that did not pend is finished at once, so the caller gets it already done.
    if (status != STATUS_PENDING) r->Wait();
    *request = std::move(r);
    return status;
}

// A signaled event means the completion routine has run even if Wait has not.
bool StreamRequest::Done() const { return finished_ || KeReadStateEvent(const_cast<KEVENT*>(&done_)) != 0; }

// Only the first call waits and frees the IRP; later calls return the saved status.
NTSTATUS StreamRequest::Wait() {
    if (!finished_) {
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        status_ = irp_->IoStatus.Status;
        IoFreeIrp(irp_);
        irp_ = nullptr;
        finished_ = true;
    }
    return status_;
}

// Reads a completed IRP's status without freeing it; Wait does that.
NTSTATUS StreamRequest::Status() const {
    if (finished_) return status_;
    return Done() ? irp_->IoStatus.Status : STATUS_PENDING;
}

// Destroying a request that is still pending blocks until every frame completes.
StreamRequest::~StreamRequest() { Wait(); }

}  // namespace simks
