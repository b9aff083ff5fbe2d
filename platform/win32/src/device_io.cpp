// Device I/O of the stand-in: CreateFileW on a device interface path, opens
// relative to an open device handle (ksuser's KsCreatePin), DeviceIoControl
// synchronous and overlapped, GetOverlappedResult, CancelIo, and the
// NTSTATUS -> Win32 error mapping.
//
// Buffers: the machine sees only the shared arena (memory.cpp). A buffer in
// the arena goes as it is (direct I/O on VirtualAlloc memory reaches the
// caller's bytes); any other is bounced through a block of its own (in the
// arena, or for one larger than the arena has room for in the bounce
// region, so the driver sees every size a program may pass):
// the input copied in at issue, the output copied out when the request ends
// (buffered: the bytes the driver reported unless the status is an error;
// direct output and METHOD_NEITHER: the whole buffer, whatever the status,
// as the driver works on those bytes in place and the block starts as a
// copy of the caller's). Addresses inside a METHOD_NEITHER buffer (the Data
// of a kernel-streaming frame header) are not bounced: what they point to
// must be in the arena.
//
// Overlapped requests the driver holds: the machine sends their end on the
// program's completion channel, read by a thread of the stand-in that is not
// one of the machine's (it only copies and never calls the machine). It
// writes the output and the OVERLAPPED's Internal (status) and InternalHigh
// (bytes) into the program's memory and answers; only then does the machine
// set the request's event.
#include "win32_private.h"
#include "win32sim/relative_open.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

using win32sim::Op;

namespace win32impl {
namespace {

constexpr std::uint32_t kCustomerBit = 0x20000000u;
constexpr std::uint32_t kStatusBufferOverflow = 0x80000005u;

bool NtSuccess(std::uint32_t s) { return static_cast<std::int32_t>(s) >= 0; }
bool NtError(std::uint32_t s) { return (s >> 30) == 3; }

// One request on its way: where its results go.
struct Outstanding {
    LPOVERLAPPED overlapped = nullptr;
    void* output = nullptr;  // the caller's
    DWORD outputLength = 0;
    void* bounceIn = nullptr;
    void* bounceOut = nullptr;
    DWORD method = 0;
};

struct IoState {
    std::mutex lock;
    std::map<HANDLE, bool> overlappedFiles;  // handle -> opened with FILE_FLAG_OVERLAPPED
    std::map<std::uint64_t, Outstanding> pending;
    std::uint64_t nextRequest = 1;
    std::once_flag channelOnce;
    bool channel = false;
};

IoState& S() {
    static auto* s = new IoState;
    return *s;
}

// Results of an ended request into the caller's memory. `offMachine`: the
// completion thread, which may not call the machine.
void Apply(const Outstanding& o, std::uint32_t status, std::uint64_t information, bool offMachine) {
    if (o.bounceOut != nullptr && o.output != nullptr) {
        if (o.method == 0 /*METHOD_BUFFERED*/ && !NtError(status))
            std::memcpy(o.output, o.bounceOut, std::min<std::uint64_t>(information, o.outputLength));
        else if (o.method == 2 /*METHOD_OUT_DIRECT*/ || o.method == 3 /*METHOD_NEITHER*/)
            std::memcpy(o.output, o.bounceOut, o.outputLength);
    }
    for (void* block : {o.bounceIn, o.bounceOut}) {
        if (block == nullptr) continue;
        if (offMachine) ArenaFreeLater(block);
        else BounceFree(block);
    }
    if (o.overlapped != nullptr) {
        o.overlapped->InternalHigh = information;
        __atomic_store_n(&o.overlapped->Internal, static_cast<ULONG_PTR>(status), __ATOMIC_RELEASE);
    }
}

void* CompletionThread(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    for (;;) {
        win32sim::IoCompletion c{};
        ssize_t n;
        do n = recv(fd, &c, sizeof c, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) break;  // the machine has let go of the program
        if (n != static_cast<ssize_t>(sizeof c)) continue;
        Outstanding o;
        bool known = false;
        {
            std::lock_guard<std::mutex> lk(S().lock);
            auto it = S().pending.find(c.request);
            if (it != S().pending.end()) {
                o = it->second;
                S().pending.erase(it);
                known = true;
            }
        }
        if (known) Apply(o, c.status, c.information, true);
        const char ack = 1;
        do n = send(fd, &ack, 1, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
    }
    close(fd);
    return nullptr;
}

// The completion channel, asked for with the first overlapped request.
bool EnsureCompletionChannel() {
    IoState& s = S();
    std::call_once(s.channelOnce, [&s] {
        Reply r;
        Call(Op::CompletionChannel, {}, &r);
        if (r.header.error != 0 || r.fd < 0) return;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (pthread_create(&thread, &attr, CompletionThread, reinterpret_cast<void*>(static_cast<std::intptr_t>(r.fd))) == 0)
            s.channel = true;
        else
            close(r.fd);
        pthread_attr_destroy(&attr);
    });
    return s.channel;
}

bool IsOverlappedFile(HANDLE h) {
    std::lock_guard<std::mutex> lk(S().lock);
    auto it = S().overlappedFiles.find(h);
    return it != S().overlappedFiles.end() && it->second;
}

}  // namespace

DWORD Win32ErrorOfStatus(std::uint32_t status) {
    // Codes of drivers (customer bit) reach the caller as they are.
    if (status & kCustomerBit) return status;
    if (status == STATUS_PENDING) return ERROR_IO_PENDING;
    if (NtSuccess(status)) return ERROR_SUCCESS;
    static constexpr struct {
        std::uint32_t status;
        DWORD error;
    } kTable[] = {
        {0xC0000120u, ERROR_OPERATION_ABORTED},      // STATUS_CANCELLED
        {0xC0000034u, ERROR_FILE_NOT_FOUND},         // STATUS_OBJECT_NAME_NOT_FOUND
        {0xC000000Eu, ERROR_FILE_NOT_FOUND},         // STATUS_NO_SUCH_DEVICE
        {0xC0000056u, ERROR_ACCESS_DENIED},          // STATUS_DELETE_PENDING
        {0xC0000022u, ERROR_ACCESS_DENIED},          // STATUS_ACCESS_DENIED
        {0xC000010Au, ERROR_ACCESS_DENIED},          // STATUS_PROCESS_IS_TERMINATING
        {0xC000000Du, ERROR_INVALID_PARAMETER},      // STATUS_INVALID_PARAMETER
        {0xC0000008u, ERROR_INVALID_HANDLE},         // STATUS_INVALID_HANDLE
        {0xC0000010u, ERROR_INVALID_FUNCTION},       // STATUS_INVALID_DEVICE_REQUEST
        {kStatusBufferOverflow, ERROR_MORE_DATA},    // STATUS_BUFFER_OVERFLOW
        {0x8000001Au, ERROR_NO_MORE_ITEMS},          // STATUS_NO_MORE_ENTRIES
        {0xC0000023u, ERROR_INSUFFICIENT_BUFFER},    // STATUS_BUFFER_TOO_SMALL
        {0xC0000005u, ERROR_NOACCESS},               // STATUS_ACCESS_VIOLATION
        {0xC0000017u, ERROR_NOT_ENOUGH_MEMORY},      // STATUS_NO_MEMORY
        {0xC000009Au, ERROR_NO_SYSTEM_RESOURCES},    // STATUS_INSUFFICIENT_RESOURCES
        {0xC00000BBu, ERROR_NOT_SUPPORTED},          // STATUS_NOT_SUPPORTED
        {0xC000009Du, ERROR_DEVICE_NOT_CONNECTED},   // STATUS_DEVICE_NOT_CONNECTED
        {0x80000011u, ERROR_BUSY},                   // STATUS_DEVICE_BUSY
        {0xC0000001u, ERROR_GEN_FAILURE},            // STATUS_UNSUCCESSFUL
        {0xC0000033u, ERROR_INVALID_NAME},           // STATUS_OBJECT_NAME_INVALID
        {0xC0000184u, ERROR_BAD_COMMAND},            // STATUS_INVALID_DEVICE_STATE
        {0xC0000206u, ERROR_INVALID_USER_BUFFER},    // STATUS_INVALID_BUFFER_SIZE
        {0xC0000225u, ERROR_NOT_FOUND},              // STATUS_NOT_FOUND
        {0xC0000272u, ERROR_NO_MATCH},               // STATUS_NO_MATCH
    };
    for (const auto& row : kTable)
        if (row.status == status) return row.error;
    return ERROR_MR_MID_NOT_FOUND;  // a status without a Win32 counterpart
}

void ForgetFileHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lk(S().lock);
    S().overlappedFiles.erase(handle);
}

}  // namespace win32impl

using namespace win32impl;

extern "C" {

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (fileName != nullptr && templateFile == nullptr && IsDiskPath(fileName))
        return OpenDiskFile(fileName, desiredAccess, creationDisposition);
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING || templateFile != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path = FromWide(fileName);
    // Device paths only: "\\?\..." as SetupAPI gives it, or "\\.\...".
    if (path.rfind(u"\\\\.\\", 0) == 0) path[2] = u'?';
    if (path.rfind(u"\\\\?\\", 0) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    win32sim::Writer w;
    w.Text(path);
    Reply r;
    Call(Op::CreateFile, {}, w.Data(), &r);
    const auto status = static_cast<std::uint32_t>(r.header.r[1]);
    if (!NtSuccess(status) || r.header.r[0] == 0) {
        SetLastError(Win32ErrorOfStatus(status));
        return INVALID_HANDLE_VALUE;
    }
    auto h = reinterpret_cast<HANDLE>(r.header.r[0]);
    {
        std::lock_guard<std::mutex> lk(S().lock);
        S().overlappedFiles[h] = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

std::uint32_t Win32SimOpenRelative(void* root, const void* name, std::uint32_t bytes, void** handle) {
    if (handle == nullptr || (name == nullptr && bytes != 0)) return ERROR_INVALID_PARAMETER;
    *handle = nullptr;
    win32sim::Writer w;
    w.Bytes(name, bytes);
    Reply r;
    Call(Op::OpenRelative, {reinterpret_cast<std::uintptr_t>(root)}, w.Data(), &r);
    const auto status = static_cast<std::uint32_t>(r.header.r[1]);
    if (r.header.error != 0) return r.header.error;
    if (!NtSuccess(status)) return Win32ErrorOfStatus(status);
    if (r.header.r[0] == 0) return ERROR_INVALID_HANDLE;
    auto h = reinterpret_cast<HANDLE>(r.header.r[0]);
    {
        std::lock_guard<std::mutex> lk(S().lock);
        S().overlappedFiles[h] = true;
    }
    *handle = h;
    return ERROR_SUCCESS;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    // A missing buffer with a length is refused before any driver sees it.
    if ((inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0)) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    const DWORD method = code & 3;
    const bool isOverlapped = overlapped != nullptr && IsOverlappedFile(device);
    if (isOverlapped && !EnsureCompletionChannel()) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    Outstanding o;
    o.overlapped = isOverlapped ? overlapped : nullptr;
    o.output = outBuffer;
    o.outputLength = outBufferSize;
    o.method = method;
    win32sim::IoBuffers b{};
    b.inputLength = inBufferSize;
    b.outputLength = outBufferSize;
    b.input = reinterpret_cast<std::uintptr_t>(inBuffer);
    b.output = reinterpret_cast<std::uintptr_t>(outBuffer);
    if (inBufferSize != 0 && !InArena(inBuffer, inBufferSize)) {
        o.bounceIn = BounceAllocate(inBufferSize);
        if (o.bounceIn == nullptr) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return FALSE;
        }
        std::memcpy(o.bounceIn, inBuffer, inBufferSize);
        b.input = reinterpret_cast<std::uintptr_t>(o.bounceIn);
    }
    if (outBufferSize != 0 && !InArena(outBuffer, outBufferSize)) {
        o.bounceOut = BounceAllocate(outBufferSize);
        if (o.bounceOut == nullptr) {
            if (o.bounceIn) BounceFree(o.bounceIn);
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return FALSE;
        }
        // Direct I/O and METHOD_NEITHER: the driver reads (IN_DIRECT) or
        // partly writes (OUT_DIRECT, NEITHER) the caller's bytes, in place.
        if (method != 0) std::memcpy(o.bounceOut, outBuffer, outBufferSize);
        b.output = reinterpret_cast<std::uintptr_t>(o.bounceOut);
    }
    std::uint64_t request = 0;
    if (isOverlapped) {
        overlapped->InternalHigh = 0;
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
        std::lock_guard<std::mutex> lk(S().lock);
        request = S().nextRequest++;
        S().pending[request] = o;
    }
    win32sim::Writer w;
    w.Bytes(&b, sizeof b);
    Reply r;
    Call(Op::DeviceIoControl,
         {reinterpret_cast<std::uintptr_t>(device), code, request,
          isOverlapped ? reinterpret_cast<std::uintptr_t>(overlapped->hEvent) : 0},
         w.Data(), &r);
    const auto status = static_cast<std::uint32_t>(r.header.r[0]);
    const std::uint64_t information = r.header.r[1];
    if (static_cast<win32sim::IoOutcome>(r.header.r[2]) == win32sim::IoOutcome::Pending) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (isOverlapped) {
        std::lock_guard<std::mutex> lk(S().lock);
        S().pending.erase(request);
    }
    Apply(o, status, information, false);
    if (!NtSuccess(status)) {
        // A warning still reports its bytes: with STATUS_BUFFER_OVERFLOW
        // (ERROR_MORE_DATA) the size the answer needs.
        if (!NtError(status) && bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(information);
        SetLastError(Win32ErrorOfStatus(status));
        return FALSE;
    }
    if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(information);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!HasOverlappedIoCompleted(overlapped)) {
        if (!wait) {
            if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (overlapped->hEvent != nullptr) {
            if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) return FALSE;
        } else {
            // Without an event there is nothing of the machine to wait on:
            // look again every millisecond of machine time.
            while (!HasOverlappedIoCompleted(overlapped)) Sleep(1);
        }
    }
    const auto status = static_cast<std::uint32_t>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE));
    if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (!NtSuccess(status)) {
        SetLastError(Win32ErrorOfStatus(status));
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE file) {
    Reply r;
    Call(Op::CancelIo, {reinterpret_cast<std::uintptr_t>(file)}, &r);
    const auto status = static_cast<std::uint32_t>(r.header.r[0]);
    if (!NtSuccess(status)) {
        SetLastError(Win32ErrorOfStatus(status));
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
