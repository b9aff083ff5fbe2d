// Device interfaces of a kernel driver from user mode: the present
// interfaces of one interface class through SetupAPI, and one interface
// opened for overlapped I/O whose device I/O control requests look
// synchronous to the caller.
//
// Every request of the user-mode libraries to the driver goes through
// WnDeviceInterface::IoctlSync with the device's IoctlContext, whose lock
// makes the requests of one device strictly one at a time, so one OVERLAPPED
// serves them all. An INFINITE wait is made of 1000 ms waits; a finite one
// that runs out cancels the request and waits until it has ended, so the
// OVERLAPPED and the caller's buffers are never left to a running request.
//
// Results are Win32 error codes (0 = success), the error a request ended
// with (the driver's XSTATUS codes arrive unchanged), or XSTATUS_NO_MEMORY /
// XSTATUS_TIMEOUT where said.
#pragma once

#include <setupapi.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "wnbase.h"

// One overlapped request: its OVERLAPPED, the status of the last request
// (ERROR_IO_PENDING while it runs) and the bytes it transferred.
struct WnOverlappedRecord {
    OVERLAPPED overlapped{};
    std::uint32_t status = 0;
    std::uint32_t bytes = 0;
};

// The per-device record through which synchronous requests go: the lock
// that serialises them, the overlapped record and its event (manual reset,
// made by the first request, closed with the record).
struct IoctlContext : WnOverlappedRecord {
    IoctlContext() { InitializeCriticalSection(&lock); }
    ~IoctlContext() { DeleteCriticalSection(&lock); }
    IoctlContext(const IoctlContext&) = delete;
    IoctlContext& operator=(const IoctlContext&) = delete;

    CRITICAL_SECTION lock;
    WnManualResetEvent event;
};

// The present interfaces of one class, as a list of accepted SetupAPI member
// indices; a caller's device position is an index into that list.
class WnDeviceInterfaceEnumerator {
public:
    WnDeviceInterfaceEnumerator() = default;
    virtual ~WnDeviceInterfaceEnumerator();
    WnDeviceInterfaceEnumerator(const WnDeviceInterfaceEnumerator&) = delete;
    WnDeviceInterfaceEnumerator& operator=(const WnDeviceInterfaceEnumerator&) = delete;

    // Whether a member of the class takes a place in the list (every one).
    virtual bool IsDeviceAccepted(std::uint32_t memberIndex, const SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail);

    // Replaces the list with the interfaces of classGuid (present ones only
    // when asked). 0 also for an empty class; any failure but the end of the
    // members leaves no list and no set, and is returned.
    std::uint32_t Enumerate(const GUID& classGuid, bool presentOnly);

    bool HasSet() const { return set_ != nullptr; }
    std::uint32_t DeviceCount() const { return static_cast<std::uint32_t>(members_.size()); }
    // The SetupAPI member index of a position (position < DeviceCount()).
    std::uint32_t MemberAt(std::uint32_t position) const { return members_[position]; }

    // Reads the interface detail of a member into *detail (the previous
    // buffer there is freed; the new one is the caller's, freed with
    // std::free, and its path is always terminated).
    std::uint32_t GetInterfaceDetail(std::uint32_t memberIndex, SP_DEVICE_INTERFACE_DETAIL_DATA_W** detail);
    // Device instance id of the device at a position; 122 with *required
    // (characters with the NUL) when the buffer is too small.
    std::uint32_t GetInstanceId(std::uint32_t position, WCHAR* buffer, std::uint32_t chars, std::uint32_t* required);
    std::uint32_t GetContainerId(std::uint32_t position, GUID* containerId);
    // The location of the device at a position as its bus names it (for a
    // USB device its port, which it keeps across a re-enumeration there);
    // always terminated, empty on failure (ERROR_NOT_FOUND: none given,
    // 122: longer than the buffer).
    std::uint32_t GetLocation(std::uint32_t position, WCHAR* buffer, std::uint32_t chars);
    // The first position whose instance id equals id (ASCII case ignored);
    // ERROR_NOT_FOUND when none does.
    std::uint32_t FindByInstanceId(const WCHAR* id, std::uint32_t* position);

private:
    void DestroySet();
    std::uint32_t DeviceInfoAt(std::uint32_t position, SP_DEVINFO_DATA* info);

    HDEVINFO set_ = nullptr;
    GUID classGuid_{};
    std::vector<std::uint32_t> members_;
};

// One device interface opened for overlapped I/O.
class WnDeviceInterface : public WnFileHandle {
public:
    WnDeviceInterface() = default;
    ~WnDeviceInterface() override;

    // Closes the file and forgets the path.
    void Close() override;

    // Opens the interface at a position of the enumerator's list: 21 without
    // a list, 259 for a position at or past its end.
    std::uint32_t OpenByIndex(WnDeviceInterfaceEnumerator& enumerator, std::uint32_t position, DWORD access,
                              DWORD shareMode, LPSECURITY_ATTRIBUTES attributes);
    std::uint32_t Open(const WCHAR* devicePath, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes);
    const WCHAR* DevicePath() const { return path_; }

    // One request under the context's lock, waited for up to timeoutMs
    // (INFINITE: without limit, in 1000 ms slices). *bytes, when given,
    // receives the byte count also on failure.
    std::uint32_t IoctlSync(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                            std::uint32_t outputSize, IoctlContext& context, std::uint32_t* bytes,
                            std::uint32_t timeoutMs);
    // Waits for the record's pending request, then takes its result into the
    // record; the record's status (ERROR_IO_PENDING when the wait gave up).
    std::uint32_t WaitOverlapped(WnOverlappedRecord& record, std::uint32_t timeoutMs);
    // The same request on a record the caller owns, whose event the caller
    // has made, without a lock; the byte count stays in the record.
    std::uint32_t IoctlOverlappedNoLock(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                                        std::uint32_t outputSize, WnOverlappedRecord& record, std::uint32_t timeoutMs);

private:
    std::uint32_t IssueAndFinish(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                                 std::uint32_t outputSize, WnOverlappedRecord& record, std::uint32_t timeoutMs);
    void TakeResult(WnOverlappedRecord& record);

    WCHAR* path_ = nullptr;
    std::uint32_t pathCapacity_ = 0;  // characters, a multiple of kPathGrowth
    static constexpr std::uint32_t kPathGrowth = 8;
};
