/*
 * Lists the device interfaces of one class through a SetupAPI set, and opens one of them for
 * overlapped device I/O control. Enumerate builds the set and keeps the member indices that
 * IsDeviceAccepted admits. The per-position queries map a position through members_ to the set's
 * device element, so they need a successful Enumerate first and give ERROR_NOT_READY without one.
 * OpenByIndex reads that member's interface detail and passes its path to Open, which keeps a
 * copy. Each request goes through IssueAndFinish on a record's OVERLAPPED; IoctlSync adds the
 * context lock and creates the event on first use.
 */
#include "wn_device_interface.h"

#include <xstatus.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Capacity for a string of length characters: the next multiple of the
// growth step above the length, so the terminator always fits.
std::uint32_t GrownCapacity(std::uint32_t length, std::uint32_t step) { return (length / step + 1) * step; }

}  // namespace

// ---------------------------------------------------------------------------
// Enumerator

WnDeviceInterfaceEnumerator::~WnDeviceInterfaceEnumerator() { DestroySet(); }

// The default admits every member; an override sees the member index and its freshly read detail,
// and a rejected member is skipped without error.
bool WnDeviceInterfaceEnumerator::IsDeviceAccepted(std::uint32_t, const SP_DEVICE_INTERFACE_DETAIL_DATA_W*) {
    return true;
}

// Also called after a failed enumeration, so HasSet and the null checks of the queries see no set.
void WnDeviceInterfaceEnumerator::DestroySet() {
    if (set_ != nullptr) SetupDiDestroyDeviceInfoList(set_);
    set_ = nullptr;
    classGuid_ = GUID{};
}

// Walks members from 0 until SetupAPI reports ERROR_NO_MORE_ITEMS. For example, a class with three
// accepted interfaces gives members_ {0, 1, 2}, and the call for member 3 ends the loop with
// result 0.
std::uint32_t WnDeviceInterfaceEnumerator::Enumerate(const GUID& classGuid, bool presentOnly) {
    members_.clear();
    DestroySet();
    DWORD flags = DIGCF_DEVICEINTERFACE | (presentOnly ? DIGCF_PRESENT : 0);
    HDEVINFO set = SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, flags);
    // The error is taken from GetLastError, and a zero there becomes ERROR_INVALID_HANDLE, so a
    // failure is never reported as success.
    if (set == nullptr || set == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error != 0 ? error : static_cast<std::uint32_t>(ERROR_INVALID_HANDLE);
    }
    set_ = set;
    classGuid_ = classGuid;

    // One buffer serves every member, because GetInterfaceDetail frees the previous one before it
    // allocates.
    SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = nullptr;
    std::uint32_t result = 0;
    for (std::uint32_t member = 0;; ++member) {
        std::uint32_t error = GetInterfaceDetail(member, &detail);
        if (error == ERROR_NO_MORE_ITEMS) break;
        if (error == 0 && IsDeviceAccepted(member, detail)) {
            try {
                members_.push_back(member);
            } catch (const std::bad_alloc&) {
                error = ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        // Any error other than the end of the members discards the whole list, not only that
        // member.
        if (error != 0) {
            members_.clear();
            DestroySet();
            result = error;
            break;
        }
    }
    // Frees the last buffer, which is null when no member was ever read.
    std::free(detail);
    return result;
}

// The first call only asks for the size and must fail with ERROR_INSUFFICIENT_BUFFER. A success or
// any other error ends the call, and a zero error there becomes ERROR_INVALID_DATA.
std::uint32_t WnDeviceInterfaceEnumerator::GetInterfaceDetail(std::uint32_t memberIndex,
                                                              SP_DEVICE_INTERFACE_DETAIL_DATA_W** detail) {
    if (set_ == nullptr) return ERROR_NOT_READY;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set_, nullptr, &classGuid_, memberIndex, &data)) return GetLastError();
    DWORD required = 0;
    if (SetupDiGetDeviceInterfaceDetailW(set_, &data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        DWORD error = GetLastError();
        return error != 0 ? error : static_cast<std::uint32_t>(ERROR_INVALID_DATA);
    }
    std::free(*detail);
    // Room for the fixed part at least, and one zero character past what the
    // call fills, so the path ends inside the buffer whatever it wrote.
    std::size_t bytes = (required > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ? required
                                                                              : sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) +
                        sizeof(WCHAR);
    *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, bytes));
    // On this failure *detail is null, so the caller's later std::free of it does nothing.
    if (*detail == nullptr) return ERROR_OUTOFMEMORY;
    (*detail)->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // cbSize holds the size of the fixed part, not of the buffer. Only required bytes are offered,
    // so the extra zero WCHAR past them stays untouched.
    if (!SetupDiGetDeviceInterfaceDetailW(set_, &data, *detail, required, nullptr, nullptr)) return GetLastError();
    return 0;
}

// Position 0 to DeviceCount()-1 is valid; anything at or past the end gives ERROR_NO_MORE_ITEMS
// before SetupAPI is asked.
std::uint32_t WnDeviceInterfaceEnumerator::DeviceInfoAt(std::uint32_t position, SP_DEVINFO_DATA* info) {
    if (set_ == nullptr) return ERROR_NOT_READY;
    if (position >= members_.size()) return ERROR_NO_MORE_ITEMS;
    *info = SP_DEVINFO_DATA{};
    info->cbSize = sizeof *info;
    // The class is exposed once per device, so the device element of an
    // interface has the interface's member index.
    if (!SetupDiEnumDeviceInfo(set_, members_[position], info)) return GetLastError();
    return 0;
}

std::uint32_t WnDeviceInterfaceEnumerator::GetInstanceId(std::uint32_t position, WCHAR* buffer, std::uint32_t chars,
                                                         std::uint32_t* required) {
    SP_DEVINFO_DATA info;
    if (std::uint32_t error = DeviceInfoAt(position, &info)) return error;
    DWORD needed = 0;
    // When the buffer is too small the call fails and needed still reports the characters
    // required, so *required is set on failure too.
    BOOL ok = SetupDiGetDeviceInstanceIdW(set_, &info, buffer, chars, &needed);
    if (required != nullptr) *required = needed;
    return ok ? 0 : GetLastError();
}

std::uint32_t WnDeviceInterfaceEnumerator::GetContainerId(std::uint32_t position, GUID* containerId) {
    SP_DEVINFO_DATA info;
    if (std::uint32_t error = DeviceInfoAt(position, &info)) return error;
    DEVPROPTYPE type = 0;
    // The GUID is written straight into the caller's storage, and the returned property type is
    // not checked.
    if (!SetupDiGetDevicePropertyW(set_, &info, &DEVPKEY_Device_ContainerId, &type,
                                   reinterpret_cast<PBYTE>(containerId), sizeof(GUID), nullptr, 0))
        return GetLastError();
    return 0;
}

std::uint32_t WnDeviceInterfaceEnumerator::GetLocation(std::uint32_t position, WCHAR* buffer, std::uint32_t chars) {
    // The buffer is cleared before any other step, so every later failure leaves an empty string.
    if (buffer == nullptr || chars == 0) return ERROR_INVALID_PARAMETER;
    buffer[0] = 0;
    SP_DEVINFO_DATA info;
    if (std::uint32_t error = DeviceInfoAt(position, &info)) return error;
    DEVPROPTYPE type = 0;
    // The property call takes bytes; for example 64 characters give 128 bytes.
    const DWORD bytes = chars * static_cast<DWORD>(sizeof(WCHAR));
    if (!SetupDiGetDevicePropertyW(set_, &info, &DEVPKEY_Device_LocationInfo, &type, reinterpret_cast<PBYTE>(buffer),
                                   bytes, nullptr, 0)) {
        const std::uint32_t error = GetLastError();
        buffer[0] = 0;
        return error;
    }
    if (type != DEVPROP_TYPE_STRING) {
        buffer[0] = 0;
        return ERROR_INVALID_DATA;
    }
    // A value that fills the buffer exactly could lack its terminator, so the last character is
    // forced to zero.
    buffer[chars - 1] = 0;
    return 0;
}

// A linear scan that reads each id through GetInstanceId. An id longer than 511 characters makes
// that call fail, and this ends the search with that error.
std::uint32_t WnDeviceInterfaceEnumerator::FindByInstanceId(const WCHAR* id, std::uint32_t* position) {
    *position = 0;
    if (set_ == nullptr) return ERROR_NOT_READY;
    WCHAR instanceId[512];
    for (std::uint32_t p = 0; p < members_.size(); ++p) {
        std::uint32_t error = GetInstanceId(p, instanceId, 512, nullptr);
        // The list outgrowing the set's elements is reported as not found.
        if (error == ERROR_NO_MORE_ITEMS) return ERROR_NOT_FOUND;
        if (error != 0) return error;
        instanceId[511] = 0;
        if (WnStringEqualNoCase(instanceId, id)) {
            *position = p;
            return 0;
        }
    }
    return ERROR_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Device interface

WnDeviceInterface::~WnDeviceInterface() {
    std::free(path_);
    path_ = nullptr;
}

// Resetting the capacity to zero makes the next Open allocate a fresh path buffer.
void WnDeviceInterface::Close() {
    WnFileHandle::Close();
    std::free(path_);
    path_ = nullptr;
    pathCapacity_ = 0;
}

std::uint32_t WnDeviceInterface::OpenByIndex(WnDeviceInterfaceEnumerator& enumerator, std::uint32_t position,
                                             DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes) {
    Close();
    if (!enumerator.HasSet()) return ERROR_NOT_READY;
    if (position >= enumerator.DeviceCount()) return ERROR_NO_MORE_ITEMS;
    SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = nullptr;
    std::uint32_t error = enumerator.GetInterfaceDetail(enumerator.MemberAt(position), &detail);
    // The path is opened only when the detail was read; the detail is freed on both paths.
    if (error == 0) error = Open(detail->DevicePath, access, shareMode, attributes);
    std::free(detail);
    return error;
}

std::uint32_t WnDeviceInterface::Open(const WCHAR* devicePath, DWORD access, DWORD shareMode,
                                      LPSECURITY_ATTRIBUTES attributes) {
    // Dropping the previous handle and path first means that a failure below leaves the object
    // closed.
    Close();
    HANDLE file = CreateFileW(devicePath, access, shareMode, attributes, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
        DWORD error = GetLastError();
        Close();
        return error;
    }
    Attach(file);
    SetOpen(true);
    std::uint32_t length = WnStrLenW(devicePath);
    if (pathCapacity_ < length + 1) {
        // Capacity rounds up past the length: a length of 20 with step 8 gives (20/8+1)*8 = 24
        // characters, and a length of 16 also gives 24.
        std::uint32_t capacity = GrownCapacity(length, kPathGrowth);
        auto* path = static_cast<WCHAR*>(std::calloc(capacity, sizeof(WCHAR)));
        if (path == nullptr) {
            // The handle that was just opened is closed too, so an open object always has its
            // path.
            Close();
            return XSTATUS_NO_MEMORY;
        }
        std::free(path_);
        path_ = path;
        pathCapacity_ = capacity;
    }
    WnStrCpyW(path_, pathCapacity_, devicePath);
    return 0;
}

// Passes FALSE, so it never blocks; it is called only after the event has been signalled or the
// request has ended.
void WnDeviceInterface::TakeResult(WnOverlappedRecord& record) {
    DWORD bytes = 0;
    record.status = GetOverlappedResult(handle_, &record.overlapped, &bytes, FALSE) ? 0 : GetLastError();
    record.bytes = bytes;
}

// Only a pending record is waited for. A timeout or a failed wait leaves the status at
// ERROR_IO_PENDING.
std::uint32_t WnDeviceInterface::WaitOverlapped(WnOverlappedRecord& record, std::uint32_t timeoutMs) {
    if (record.status != ERROR_IO_PENDING) return record.status;
    DWORD wait;
    if (timeoutMs == INFINITE) {
        do {
            wait = WaitForSingleObject(record.overlapped.hEvent, 1000);
        } while (wait == WAIT_TIMEOUT);
    } else {
        wait = WaitForSingleObject(record.overlapped.hEvent, timeoutMs);
    }
    if (wait == WAIT_OBJECT_0) TakeResult(record);
    return record.status;
}

std::uint32_t WnDeviceInterface::IssueAndFinish(std::uint32_t code, const void* input, std::uint32_t inputSize,
                                                void* output, std::uint32_t outputSize, WnOverlappedRecord& record,
                                                std::uint32_t timeoutMs) {
    // The stand-in, as Windows, resets the event when the request is issued.
    record.bytes = 0;
    DWORD bytes = 0;
    if (DeviceIoControl(handle_, code, const_cast<void*>(input), inputSize, output, outputSize, &bytes,
                        &record.overlapped)) {
        record.status = 0;
        record.bytes = bytes;
    } else {
        record.status = GetLastError();
        // The byte count is kept for a request that failed at once, and left at zero while the
        // request is pending.
        if (record.status != ERROR_IO_PENDING) record.bytes = bytes;
    }
    // A request that completed at once returns without a wait, because WaitOverlapped returns its
    // status unchanged.
    WaitOverlapped(record, timeoutMs);
    if (record.status != ERROR_IO_PENDING) return record.status;

    // The wait gave up: cancel, and wait until the request has really ended,
    // since it still owns the OVERLAPPED and the caller's buffers.
    do {
        // CancelIo is repeated each round until the event shows the request has ended and
        // TakeResult has replaced the pending status.
        CancelIo(handle_);
        if (record.status == ERROR_IO_PENDING && WaitForSingleObject(record.overlapped.hEvent, 1000) == WAIT_OBJECT_0)
            TakeResult(record);
    } while (record.status == ERROR_IO_PENDING);
    // Any ending other than success, a cancellation included, is reported as XSTATUS_TIMEOUT.
    return record.status == 0 ? 0 : XSTATUS_TIMEOUT;
}

std::uint32_t WnDeviceInterface::IoctlSync(std::uint32_t code, const void* input, std::uint32_t inputSize,
                                           void* output, std::uint32_t outputSize, IoctlContext& context,
                                           std::uint32_t* bytes, std::uint32_t timeoutMs) {
    // The lock is held across the issue and the whole wait, so a second caller cannot reuse the
    // OVERLAPPED while a request runs.
    WnCriticalSectionLock lock(&context.lock);
    // The record is reset and its event made only on the first request. A failed Create returns
    // before anything is issued, and the next call tries again.
    if (!context.event.IsSet()) {
        context.overlapped = OVERLAPPED{};
        context.status = 0;
        context.bytes = 0;
        if (std::uint32_t error = context.event.Create()) return error;
        context.overlapped.hEvent = context.event.Get();
    }
    std::uint32_t result = IssueAndFinish(code, input, inputSize, output, outputSize, context, timeoutMs);
    // Set on failure as well, from the count that the record kept.
    if (bytes != nullptr) *bytes = context.bytes;
    return result;
}

std::uint32_t WnDeviceInterface::IoctlOverlappedNoLock(std::uint32_t code, const void* input, std::uint32_t inputSize,
                                                       void* output, std::uint32_t outputSize,
                                                       WnOverlappedRecord& record, std::uint32_t timeoutMs) {
    // Unlike IoctlSync, this neither creates an event nor locks; the caller's record must already
    // carry one in overlapped.hEvent.
    return IssueAndFinish(code, input, inputSize, output, outputSize, record, timeoutMs);
}
