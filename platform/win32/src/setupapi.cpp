// SetupAPI: snapshots of a class's enabled device interfaces, taken from the
// machine in one call and kept in the process; everything after reads the
// snapshot, so it outlives the removal of its devices.
#include "setupapi.h"
#include "win32_private.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

using win32sim::Op;

namespace win32impl {
namespace {

// One device interface of a snapshot, filled from the machine's reply and never changed
// afterwards.
struct Member {
    std::u16string path;      // "\\?\..." as CreateFileW opens it
    std::u16string instance;  // "USB\VID_xxxx&PID_xxxx\serial"
    // The device's container id, the answer to DEVPKEY_Device_ContainerId.
    GUID container{};
    std::u16string location;  // "Port_#0001.Hub_#0001"; empty when the bus gave none
};

// A handle points straight at one of these; interfaceClass is the class it was asked for, the only
// class its enumeration answers.
struct DeviceInfoSet {
    GUID interfaceClass{};
    std::vector<Member> members;
};

std::mutex g_setsLock;
// Every live set; a handle is looked up here before use, so an unknown or destroyed handle fails
// instead of being read.
std::set<DeviceInfoSet*> g_sets;

// The snapshot behind a handle, or null (ERROR_INVALID_HANDLE set). Sets are
// used by one thread at a time, as SetupAPI asks of its callers.
DeviceInfoSet* SetOf(HDEVINFO handle) {
    // The lock covers only the lookup; the set itself is read afterwards without it.
    std::lock_guard<std::mutex> lk(g_setsLock);
    auto* set = static_cast<DeviceInfoSet*>(handle);
    if (g_sets.count(set) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

// Sets the last error and returns FALSE, so each failing check is one line.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The member a device record names (DevInst is its position + 1).
const Member* MemberOf(const DeviceInfoSet& set, const SP_DEVINFO_DATA* info, DWORD* error) {
    if (info == nullptr) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // The order of checks decides the error: null, then the record's size, then its range.
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        *error = ERROR_INVALID_USER_BUFFER;
        return nullptr;
    }
    // DevInst 0 never names a member; DevInst 1 names members[0], and one past the count fails.
    if (info->DevInst == 0 || info->DevInst > set.members.size()) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return &set.members[info->DevInst - 1];
}

// DevInst and Reserved both hold index + 1, so MemberOf finds the member again from DevInst, and
// zero stays invalid.
void FillDeviceInfo(std::size_t index, SP_DEVINFO_DATA* info) {
    info->ClassGuid = GUID{};
    info->DevInst = static_cast<DWORD>(index + 1);
    info->Reserved = index + 1;
}

}  // namespace
}  // namespace win32impl

using namespace win32impl;

extern "C" {

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags) {
    // Only the listing of present devices' interfaces is handled; any other flag combination
    // fails.
    if (flags != (DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (classGuid == nullptr || enumerator != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    win32sim::Writer w;
    // The class GUID goes to the machine as raw bytes; r[0] of the reply is the count, and the
    // payload holds each member's four fields in order.
    w.Bytes(classGuid, sizeof *classGuid);
    Reply r;
    Call(Op::ClassDevices, {}, w.Data(), &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<DeviceInfoSet>();
    set->interfaceClass = *classGuid;
    win32sim::Reader in(r.payload.data(), r.payload.size());
    for (std::uint64_t i = 0; i < r.header.r[0]; ++i) {
        Member m;
        std::vector<std::uint8_t> container;
        // A member cut short, or a container that is not a GUID's size, fails the whole snapshot;
        // the unique_ptr frees the part already built.
        if (!in.Text(&m.path) || !in.Text(&m.instance) || !in.Bytes(&container) || container.size() != sizeof(GUID) ||
            !in.Text(&m.location)) {
            SetLastError(ERROR_INVALID_DATA);
            return INVALID_HANDLE_VALUE;
        }
        std::memcpy(&m.container, container.data(), sizeof m.container);
        set->members.push_back(std::move(m));
    }
    std::lock_guard<std::mutex> lk(g_setsLock);
    // The set becomes a handle only once it is registered under the lock.
    DeviceInfoSet* handle = set.release();
    g_sets.insert(handle);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) {
    DeviceInfoSet* set = SetOf(handle);
    if (set == nullptr) return FALSE;
    if (interfaceClassGuid == nullptr || interfaceData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // One interface per device: a device's own list holds its one member.
    std::size_t index = memberIndex;
    // With a device record the list has one entry: index 0 is that device's member, and any other
    // index is the end.
    if (deviceInfo != nullptr) {
        DWORD error = 0;
        if (MemberOf(*set, deviceInfo, &error) == nullptr) return Fail(error);
        if (memberIndex != 0) return Fail(ERROR_NO_MORE_ITEMS);
        index = deviceInfo->DevInst - 1;
    }
    // Another class, or an index past the last member, answers ERROR_NO_MORE_ITEMS, which ends a
    // caller's enumeration loop.
    if (!IsEqualGUID(*interfaceClassGuid, set->interfaceClass) || index >= set->members.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    interfaceData->InterfaceClassGuid = set->interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    // Reserved carries index + 1, so the detail and registry calls find the member; a record left
    // at 0 is rejected.
    interfaceData->Reserved = index + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo) {
    DeviceInfoSet* set = SetOf(handle);
    if (set == nullptr) return FALSE;
    if (interfaceData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (interfaceData->Reserved == 0 || interfaceData->Reserved > set->members.size())
        return Fail(ERROR_INVALID_PARAMETER);
    const std::size_t index = interfaceData->Reserved - 1;
    const Member& m = set->members[index];
    if (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (detail == nullptr && detailSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
    if (deviceInfo != nullptr && deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // The fixed part up to DevicePath plus the path's characters and terminator: a 40-character
    // path needs that offset plus 82 bytes.
    const std::uint64_t required =
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (m.path.size() + 1) * sizeof(WCHAR);
    if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(required);
    // The required size and the device record are both filled before the size check, so a sizing
    // call with no buffer still gets them.
    if (deviceInfo != nullptr) FillDeviceInfo(index, deviceInfo);
    // A null detail with size 0 is the sizing call: it fails with ERROR_INSUFFICIENT_BUFFER after
    // reporting the size.
    if (detail == nullptr || detailSize < required) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, m.path.c_str(), (m.path.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo) {
    DeviceInfoSet* set = SetOf(handle);
    if (set == nullptr) return FALSE;
    if (deviceInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // Indexes run from 0 to count - 1; the first index past the end ends the enumeration.
    if (memberIndex >= set->members.size()) return Fail(ERROR_NO_MORE_ITEMS);
    FillDeviceInfo(memberIndex, deviceInfo);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, PWSTR buffer, DWORD bufferChars,
                                 PDWORD requiredChars) {
    DeviceInfoSet* set = SetOf(handle);
    if (set == nullptr) return FALSE;
    DWORD error = 0;
    const Member* m = MemberOf(*set, deviceInfo, &error);
    if (m == nullptr) return Fail(error);
    if (buffer == nullptr && bufferChars != 0) return Fail(ERROR_INVALID_USER_BUFFER);
    // Counted in characters, terminator included, not in bytes.
    const DWORD required = static_cast<DWORD>(m->instance.size() + 1);
    if (requiredChars != nullptr) *requiredChars = required;
    if (buffer == nullptr || bufferChars < required) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, m->instance.c_str(), required * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize, DWORD flags) {
    DeviceInfoSet* set = SetOf(handle);
    if (set == nullptr) return FALSE;
    if (flags != 0) return Fail(ERROR_INVALID_FLAGS);
    if (key == nullptr || type == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (buffer == nullptr && bufferSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
    DWORD error = 0;
    const Member* m = MemberOf(*set, deviceInfo, &error);
    if (m == nullptr) return Fail(error);
    // Only two properties are known, the location and the container id; any other key answers
    // ERROR_NOT_FOUND.
    if (IsEqualGUID(key->fmtid, DEVPKEY_Device_LocationInfo.fmtid) && key->pid == DEVPKEY_Device_LocationInfo.pid) {
        // A device whose bus gave no location has no such property.
        if (m->location.empty()) return Fail(ERROR_NOT_FOUND);
        // Bytes with the terminator: "Port_#0001.Hub_#0001" is 20 characters, giving (20 + 1) * 2
        // = 42.
        const DWORD bytes = static_cast<DWORD>((m->location.size() + 1) * sizeof(WCHAR));
        *type = DEVPROP_TYPE_STRING;
        if (requiredSize != nullptr) *requiredSize = bytes;
        if (buffer == nullptr || bufferSize < bytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(buffer, m->location.c_str(), bytes);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (!IsEqualGUID(key->fmtid, DEVPKEY_Device_ContainerId.fmtid) || key->pid != DEVPKEY_Device_ContainerId.pid)
        return Fail(ERROR_NOT_FOUND);
    *type = DEVPROP_TYPE_GUID;
    if (requiredSize != nullptr) *requiredSize = sizeof(GUID);
    if (buffer == nullptr || bufferSize < sizeof(GUID)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, &m->container, sizeof(GUID));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData, DWORD reserved,
                                      REGSAM desired) {
    // Failure is INVALID_HANDLE_VALUE as an HKEY, not null.
    const auto failed = static_cast<HKEY>(INVALID_HANDLE_VALUE);
    DeviceInfoSet* set = SetOf(handle);
    if (set == nullptr) return failed;
    if (interfaceData == nullptr || reserved != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return failed;
    }
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return failed;
    }
    if (interfaceData->Reserved == 0 || interfaceData->Reserved > set->members.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return failed;
    }
    win32sim::Writer w;
    // The machine opens the key from the interface's path with the access asked, and its handle
    // comes back in r[0].
    w.Text(set->members[interfaceData->Reserved - 1].path);
    Reply r;
    Call(Op::InterfaceKey, {desired}, w.Data(), &r);
    if (r.header.error != 0) {
        SetLastError(r.header.error);
        return failed;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HKEY>(r.header.r[0]);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    DeviceInfoSet* set = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_setsLock);
        // Removed under the lock and deleted after it; destroying the same handle again finds
        // nothing and fails with ERROR_INVALID_HANDLE.
        auto it = g_sets.find(static_cast<DeviceInfoSet*>(handle));
        if (it != g_sets.end()) {
            set = *it;
            g_sets.erase(it);
        }
    }
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    delete set;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
