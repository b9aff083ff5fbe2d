// I/O manager: device handles of user processes. Opening a device interface
// by its symbolic link (the file name is the interface's reference string)
// or a name relative to an open device file, device I/O control with the
// buffers of a user-mode caller (waited for, or left to the driver with its
// end reported later and cancellable by the thread that sent it), the
// cleanup of a file object when its last handle goes (by CloseHandle or with
// the process) and its close when nothing refers to it any more.
#include "kernel_private.h"

#include "simregistry.h"

#include <cstring>

namespace simk::detail {
namespace {

struct FileRecord {
    PDEVICE_OBJECT pdo = nullptr;       // referenced while the file is open
    PEPROCESS process = nullptr;        // the process that opened it
    PFILE_OBJECT related = nullptr;     // the file it was opened relative to, referenced by this one
    unsigned references = 1;            // its handle, and every open file opened relative to it
    bool closing = false;               // its last handle is gone; CLEANUP (and later CLOSE) under way
};

std::map<PFILE_OBJECT, FileRecord>& Files() {
    static auto* files = new std::map<PFILE_OBJECT, FileRecord>;
    return *files;
}

void FreeFile(PFILE_OBJECT file) {
    delete[] file->FileName.Buffer;
    delete file;
}

std::function<void(PDEVICE_OBJECT)>& FileClosedHook() {
    static auto* hook = new std::function<void(PDEVICE_OBJECT)>;
    return *hook;
}

using Guard = std::lock_guard<std::mutex>;

// Runs the calling thread in another process's context for its lifetime.
class ProcessScope {
public:
    explicit ProcessScope(PEPROCESS process) : saved_(CurrentProcess()) { SetProcessOfCurrentThread(process); }
    ~ProcessScope() { SetProcessOfCurrentThread(saved_); }
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    PEPROCESS saved_;
};

char16_t Upcase(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool SameText(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upcase(a[i]) != Upcase(b[i])) return false;
    return true;
}

void RequirePassive(const char* routine) {
    if (Self() == nullptr) VerifierStop("%s from a thread that is not attached to the machine", routine);
    if (CurrentIrql() != PASSIVE_LEVEL) VerifierStop("%s at IRQL %u", routine, unsigned(CurrentIrql()));
}

// Sends a built threaded IRP to the top of the stack and waits for its end.
IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT top, PIRP irp, KEVENT* done, IO_STATUS_BLOCK* iosb) {
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING || KeReadStateEvent(done) == 0) {
        KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
    }
    return *iosb;
}

bool FileRecordOf(PFILE_OBJECT file, FileRecord* out) {
    Guard g(ObjectLock());
    auto it = Files().find(file);
    if (it == Files().end() || it->second.closing) return false;
    *out = it->second;
    return true;
}

// A cleanup or close of the file object, kernel mode as the I/O manager
// sends them.
void SendFileRequest(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = BuildUserIrp(major, top, &done, &iosb);
    if (irp == nullptr) VerifierStop("no IRP for the %s of file object %p", major == IRP_MJ_CLEANUP ? "cleanup" : "close",
                                     (void*)file);
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    SendAndWait(top, irp, &done, &iosb);
}

// A device I/O control of a user process that its driver holds: what
// CancelUserIo needs to find it, and who hears of its end.
struct PendingRequest {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;  // valid while done is not set
    PFILE_OBJECT file = nullptr;
    PEPROCESS process = nullptr;
    PKTHREAD thread = nullptr;
    bool cancelled = false;
    std::function<void(NTSTATUS, ULONG_PTR)> completion;
};

std::vector<PendingRequest*>& Pending() {
    static auto* pending = new std::vector<PendingRequest*>;
    return *pending;
}

void ForgetRequest(PendingRequest* request) {
    Guard g(ObjectLock());
    auto& list = Pending();
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == request) {
            list.erase(it);
            return;
        }
}

// Probes, builds and sends IRP_MJ_DEVICE_CONTROL of a user-mode caller; the
// IRP ends by setting *done with *iosb filled. Returns an error status when
// nothing was sent, else STATUS_SUCCESS with IoCallDriver's answer in
// *returned. A `pending` record is listed before the driver sees the IRP.
NTSTATUS SendDeviceControl(PEPROCESS process, HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                           void* output, ULONG outputLength, KEVENT* done, IO_STATUS_BLOCK* iosb,
                           PendingRequest* pending, NTSTATUS* returned) {
    ProcessScope scope(process);
    void* object = nullptr;
    NTSTATUS status = LookupHandle(handle, ObjectKind::File, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* file = static_cast<PFILE_OBJECT>(object);
    FileRecord record;
    if (!FileRecordOf(file, &record)) return STATUS_INVALID_HANDLE;

    // The probes of the system service, before any driver sees the request.
    const ULONG method = code & 3;
    if (method != METHOD_NEITHER && inputLength != 0) {
        status = SehProbeForRead(input, inputLength, 1);
        if (!NT_SUCCESS(status)) return status;
    }
    if (method == METHOD_BUFFERED && outputLength != 0) {
        status = SehProbeForWrite(output, outputLength, 1);
        if (!NT_SUCCESS(status)) return status;
    }
    PMDL mdl = nullptr;
    if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && outputLength != 0) {
        mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, nullptr);
        if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        status = SehMmProbeAndLockPages(mdl, UserMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        if (!NT_SUCCESS(status)) {
            IoFreeMdl(mdl);
            return status;
        }
    }

    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(record.pdo);
    PIRP irp = BuildUserIrp(IRP_MJ_DEVICE_CONTROL, top, done, iosb);
    if (irp == nullptr) {
        if (mdl != nullptr) {
            MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    switch (method) {
        case METHOD_BUFFERED: {
            const ULONG length = inputLength > outputLength ? inputLength : outputLength;
            if (length != 0) {
                auto* buffer = static_cast<UCHAR*>(AllocateIoBuffer(length));
                if (inputLength != 0) std::memcpy(buffer, input, inputLength);
                std::memset(buffer + inputLength, kSystemBufferPoison, length - inputLength);
                irp->AssociatedIrp.SystemBuffer = buffer;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                if (outputLength != 0) irp->Flags |= IRP_INPUT_OPERATION;
            }
            irp->UserBuffer = output;
            SetUserCopyBack(irp, output, outputLength);
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            if (inputLength != 0) {
                void* buffer = AllocateIoBuffer(inputLength);
                std::memcpy(buffer, input, inputLength);
                irp->AssociatedIrp.SystemBuffer = buffer;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            }
            irp->MdlAddress = mdl;
            irp->UserBuffer = output;
            break;
        default:
            next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
            irp->UserBuffer = output;
            break;
    }
    if (pending != nullptr) {
        pending->irp = irp;
        pending->file = file;
        Guard g(ObjectLock());
        Pending().push_back(pending);
    }
    *returned = IoCallDriver(top, irp);
    ObDereferenceObject(top);
    return STATUS_SUCCESS;
}

}  // namespace

void ResetUserFiles() {
    Guard g(ObjectLock());
    Pending().clear();
    for (auto& [file, record] : Files()) FreeFile(file);
    Files().clear();
    FileClosedHook() = nullptr;
}

// The kernel goes: the device objects are freed with it, so the files only
// need their memory back.
void DestroyUserFiles() { ResetUserFiles(); }

namespace {

// Drops one reference of an open file; the last one sends its CLOSE, frees
// it and then drops the reference it held on the file it was opened
// relative to.
void ReleaseFile(PFILE_OBJECT file) {
    while (file != nullptr) {
        FileRecord record;
        {
            Guard g(ObjectLock());
            auto it = Files().find(file);
            if (it == Files().end() || --it->second.references != 0) return;
            record = it->second;
        }
        if (!DeviceObjectDeleted(record.pdo)) {
            ProcessScope scope(record.process);
            PDEVICE_OBJECT top = IoGetAttachedDeviceReference(record.pdo);
            SendFileRequest(top, file, IRP_MJ_CLOSE);
            ObDereferenceObject(top);
        }
        std::function<void(PDEVICE_OBJECT)> hook;
        {
            Guard g(ObjectLock());
            Files().erase(file);
            hook = FileClosedHook();
        }
        if (hook) hook(record.pdo);
        ObDereferenceObject(record.pdo);
        FreeFile(file);
        file = record.related;
    }
}

}  // namespace

void CloseFileObject(void* object) {
    auto* file = static_cast<PFILE_OBJECT>(object);
    FileRecord record;
    {
        Guard g(ObjectLock());
        auto it = Files().find(file);
        if (it == Files().end() || it->second.closing) return;  // a file object of the machine itself
        // The file still counts as open (OpenFileCount) until its CLOSE has
        // ended, so nobody sees the device free of handles while the driver
        // is still cleaning up.
        it->second.closing = true;
        record = it->second;
    }
    RequirePassive("closing a device handle");
    // A device object deleted while the handle was open gets nothing more.
    if (!DeviceObjectDeleted(record.pdo)) {
        ProcessScope scope(record.process);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(record.pdo);
        SendFileRequest(top, file, IRP_MJ_CLEANUP);
        ObDereferenceObject(top);
    }
    // The CLOSE waits for the files opened relative to this one (a pin keeps
    // its filter's file object).
    ReleaseFile(file);
}

namespace {

// IRP_MJ_CREATE of a new file object on the PDO's stack from `process`,
// named by `name` (`bytes` bytes, none: no name) and opened relative to
// `related` when given: the caller's reference of `related` passes to the
// new file, or is dropped when the create fails. On success *handle is a new
// handle of the process.
NTSTATUS CreateUserFile(PEPROCESS process, PDEVICE_OBJECT pdo, PFILE_OBJECT related, const void* name,
                        std::size_t bytes, HANDLE* handle) {
    ObReferenceObject(pdo);
    auto* file = new FILE_OBJECT{};
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = pdo;
    file->RelatedFileObject = related;
    file->ReadAccess = TRUE;
    file->WriteAccess = TRUE;
    if (bytes != 0) {
        file->FileName.Buffer = new WCHAR[(bytes + 1) / 2 + 1]{};
        std::memcpy(file->FileName.Buffer, name, bytes);
        file->FileName.Length = static_cast<USHORT>(bytes);
        file->FileName.MaximumLength = static_cast<USHORT>(bytes);
    }

    ProcessScope scope(process);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = BuildUserIrp(IRP_MJ_CREATE, top, &done, &iosb);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        irp->Tail.Overlay.OriginalFileObject = file;
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        status = SendAndWait(top, irp, &done, &iosb).Status;
    }
    ObDereferenceObject(top);
    if (!NT_SUCCESS(status)) {
        // A failed create is never cleaned up or closed.
        ObDereferenceObject(pdo);
        FreeFile(file);
        ReleaseFile(related);
        return status;
    }
    {
        Guard g(ObjectLock());
        FileRecord record;
        record.pdo = pdo;
        record.process = process;
        record.related = related;
        Files()[file] = record;
    }
    *handle = CreateHandle(false, ObjectKind::File, file, GENERIC_READ | GENERIC_WRITE);
    if (*handle == nullptr) {  // the process is gone: the open ends at once
        CloseFileObject(file);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    return STATUS_SUCCESS;
}

}  // namespace

}  // namespace simk::detail

using namespace simk::detail;

namespace simk {

NTSTATUS OpenDeviceInterface(PEPROCESS process, const std::u16string& symbolicLink, HANDLE* handle) {
    RequirePassive("OpenDeviceInterface");
    *handle = nullptr;
    std::u16string link = symbolicLink;
    if (link.rfind(u"\\\\?\\", 0) == 0) link = u"\\??\\" + link.substr(4);
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string name;
    for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
        if (r.enabled && SameText(r.symbolicLink, link)) {
            pdo = r.pdo;
            // The link ends in "\<reference string>": that part reaches the
            // driver as the file name, as the object manager leaves it over.
            if (!r.referenceString.empty()) name = u"\\" + r.referenceString;
            break;
        }
    }
    if (pdo == nullptr || DeviceObjectDeleted(pdo)) return STATUS_OBJECT_NAME_NOT_FOUND;
    return CreateUserFile(process, pdo, nullptr, name.data(), name.size() * sizeof(char16_t), handle);
}

NTSTATUS OpenRelativeFile(PEPROCESS process, HANDLE root, const void* name, std::size_t bytes, HANDLE* handle) {
    RequirePassive("OpenRelativeFile");
    *handle = nullptr;
    if (bytes > 0xFFFE || (bytes != 0 && name == nullptr)) return STATUS_OBJECT_NAME_INVALID;
    PFILE_OBJECT related = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    {
        ProcessScope scope(process);
        void* object = nullptr;
        NTSTATUS status = LookupHandle(root, ObjectKind::File, UserMode, &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
        related = static_cast<PFILE_OBJECT>(object);
    }
    {
        // The new file holds the root from here on, whatever happens to the
        // root's handle meanwhile.
        Guard g(ObjectLock());
        auto it = Files().find(related);
        if (it == Files().end() || it->second.closing) return STATUS_INVALID_HANDLE;
        ++it->second.references;
        pdo = it->second.pdo;
    }
    if (DeviceObjectDeleted(pdo)) {
        ReleaseFile(related);
        return STATUS_NO_SUCH_DEVICE;
    }
    return CreateUserFile(process, pdo, related, name, bytes, handle);
}

NTSTATUS UserDeviceIoControl(PEPROCESS process, HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                             void* output, ULONG outputLength, ULONG_PTR* bytesReturned) {
    RequirePassive("UserDeviceIoControl");
    if (bytesReturned != nullptr) *bytesReturned = 0;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS returned = STATUS_SUCCESS;
    NTSTATUS status = SendDeviceControl(process, handle, code, input, inputLength, output, outputLength, &done, &iosb,
                                        nullptr, &returned);
    if (!NT_SUCCESS(status)) return status;
    if (returned == STATUS_PENDING || KeReadStateEvent(&done) == 0)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (bytesReturned != nullptr) *bytesReturned = iosb.Information;
    return iosb.Status;
}

NTSTATUS UserDeviceIoControlAsync(PEPROCESS process, HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                                  void* output, ULONG outputLength, ULONG_PTR* bytesReturned,
                                  std::function<void(NTSTATUS status, ULONG_PTR information)> completion) {
    RequirePassive("UserDeviceIoControlAsync");
    if (bytesReturned != nullptr) *bytesReturned = 0;
    auto* request = new PendingRequest;
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    request->process = process;
    request->thread = KeGetCurrentThread();
    request->completion = std::move(completion);
    NTSTATUS returned = STATUS_SUCCESS;
    NTSTATUS status = SendDeviceControl(process, handle, code, input, inputLength, output, outputLength,
                                        &request->done, &request->iosb, request, &returned);
    if (!NT_SUCCESS(status)) {
        delete request;
        return status;
    }
    if (returned != STATUS_PENDING && KeReadStateEvent(&request->done) != 0) {
        // Ended during dispatch: the caller has the answer now.
        ForgetRequest(request);
        const IO_STATUS_BLOCK result = request->iosb;
        delete request;
        if (bytesReturned != nullptr) *bytesReturned = result.Information;
        return result.Status;
    }
    // The driver holds it (or returned STATUS_PENDING, whatever it did with
    // the IRP since): its end is reported from a thread of its own, so the
    // sender never waits for it.
    StartSystemThread(
        [request] {
            KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, nullptr);
            ForgetRequest(request);
            request->completion(request->iosb.Status, request->iosb.Information);
            delete request;
        },
        "user-io-completion");
    return STATUS_PENDING;
}

NTSTATUS CancelUserIo(PEPROCESS process, HANDLE handle) {
    RequirePassive("CancelUserIo");
    PFILE_OBJECT file = nullptr;
    if (handle != nullptr) {
        ProcessScope scope(process);
        void* object = nullptr;
        NTSTATUS status = LookupHandle(handle, ObjectKind::File, UserMode, &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
        file = static_cast<PFILE_OBJECT>(object);
    }
    PKTHREAD self = KeGetCurrentThread();
    // One at a time: a cancel routine may end other requests of the list,
    // whose IRPs are gone once their event is set.
    for (;;) {
        PIRP irp = nullptr;
        {
            Guard g(ObjectLock());
            for (PendingRequest* r : Pending()) {
                if (r->process != process || r->thread != self || r->cancelled || KeReadStateEvent(&r->done) != 0) continue;
                if (file != nullptr && r->file != file) continue;
                r->cancelled = true;
                irp = r->irp;
                break;
            }
        }
        if (irp == nullptr) return STATUS_SUCCESS;
        IoCancelIrp(irp);
    }
}

NTSTATUS CloseUserHandle(PEPROCESS process, HANDLE handle) {
    RequirePassive("CloseUserHandle");
    ProcessScope scope(process);
    return ZwClose(handle);
}

void SetUserFileClosedHook(std::function<void(PDEVICE_OBJECT pdo)> hook) {
    Guard g(ObjectLock());
    FileClosedHook() = std::move(hook);
}

std::size_t OpenFileCount(PDEVICE_OBJECT pdo) {
    Guard g(ObjectLock());
    std::size_t n = 0;
    for (auto& [file, record] : Files()) n += record.pdo == pdo;
    return n;
}

}  // namespace simk
