// The machine's side of the kernel-streaming class: what the Windows audio
// stack does with a kernel-streaming minidriver's filters, for tests and the
// simulated machine. Each call sends the request a program's handle would
// send (IRP_MJ_CREATE with the filter's reference string or the pin-create
// name, IOCTL_KS_* requests, IRP_MJ_CLEANUP and IRP_MJ_CLOSE) as a
// kernel-mode caller on the calling attached thread at PASSIVE_LEVEL.
//
// The kernel does not count these objects among a device's open handles:
// close every one before the device is removed.
//
// Package code never includes this file.
#pragma once

#include "ks.h"
#include "ksmedia.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace simks {

// An open filter or pin: a file object on the KS device's stack.
struct Object {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;  // referenced while open
    explicit operator bool() const { return file != nullptr; }
};

// Opens a new instance of the filter whose factory was created with this
// reference string on the KS device stacked on `pdo`.
NTSTATUS OpenFilter(PDEVICE_OBJECT pdo, const std::u16string& reference, Object* filter);
// Creates a pin on an open filter: KSPIN_CONNECT {standard streaming
// interface (or *iface), standard medium, pinId} and the format
// (format->FormatSize bytes).
NTSTATUS CreatePin(const Object& filter, ULONG pinId, const KSDATAFORMAT* format, Object* pin,
                   const KSPIN_INTERFACE* iface = nullptr);
// IRP_MJ_CREATE relative to an open filter with any name (`bytes` bytes;
// a pin-create name is a backslash, the braced KSNAME_Pin text, then
// KSPIN_CONNECT and the format as bytes).
NTSTATUS CreateNamed(const Object& filter, const void* name, std::size_t bytes, Object* object);
// CLEANUP and CLOSE; the object is empty afterwards.
void Close(Object* object);

// IRP_MJ_DEVICE_CONTROL with the buffers as they are (METHOD_NEITHER).
// With requestorMode UserMode the request is a program's: the buffers are
// addresses of the current process (simk::SetCurrentProcess) and the class
// probes them.
NTSTATUS Control(const Object& object, ULONG code, const void* input, ULONG inputLength, void* output,
                 ULONG outputLength, ULONG_PTR* information, KPROCESSOR_MODE requestorMode = KernelMode);
inline NTSTATUS Property(const Object& object, const void* request, ULONG requestLength, void* data, ULONG dataLength,
                         ULONG_PTR* information) {
    return Control(object, IOCTL_KS_PROPERTY, request, requestLength, data, dataLength, information);
}
NTSTATUS SetState(const Object& pin, KSSTATE state);
NTSTATUS GetState(const Object& pin, KSSTATE* state);
// Registers *data (KSEVENTF_EVENT_OBJECT or _HANDLE) for the event named by
// `event` (KSEVENT or KSE_NODE); *data must stay where it is until disabled.
NTSTATUS EnableEvent(const Object& object, const void* event, ULONG eventLength, KSEVENTDATA* data);
NTSTATUS DisableEvent(const Object& object, KSEVENTDATA* data);
NTSTATUS Reset(const Object& pin, KSRESET reset);

// One write (render) or read (capture) request of frames, in flight until
// every frame has completed. The headers and the data they point to must
// stay valid until then.
class StreamRequest {
public:
    // Sends the request; returns its first status (STATUS_PENDING while the
    // frames are queued, or a failure).
    static NTSTATUS Submit(const Object& pin, bool write, std::vector<KSSTREAM_HEADER> headers,
                           std::unique_ptr<StreamRequest>* request);
    ~StreamRequest();  // waits for the end
    bool Done() const;
    NTSTATUS Wait();               // final status
    NTSTATUS Status() const;       // final status once Done
    const std::vector<KSSTREAM_HEADER>& Headers() const { return headers_; }  // DataUsed as the pin set it

private:
    StreamRequest() = default;
    friend struct StreamRequestAccess;
    std::vector<KSSTREAM_HEADER> headers_;
    KEVENT done_{};
    PIRP irp_ = nullptr;
    NTSTATUS status_ = STATUS_PENDING;
    bool finished_ = false;
};

}  // namespace simks
