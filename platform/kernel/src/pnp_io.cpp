// The I/O manager routines that face Plug and Play: the driver's and the
// device's registry keys, device interfaces, device properties and the
// invalidation calls that wake the PnP manager.
//
// The PnP manager (sim/) registers a DeviceRecord for each PDO it enumerates;
// these routines answer from it. Invalidation only queues work through the
// handlers the PnP manager installs: it never runs PnP requests inside the
// caller, which may hold its driver's locks.
//
// Registry layout (below \Registry\Machine\System\CurrentControlSet):
//   Services\<service>\Parameters   DriverRegKeyParameters. The driver's
//       installation creates it, as an INF does. Opened for reading while
//       missing it is not created (STATUS_OBJECT_NAME_NOT_FOUND, as on
//       Windows); opened with write access it is created.
//   Services\<service>\State        DriverRegKeyPersistentState, created on
//       first use, whatever the access (the driver's own state store).
//   Enum\<instance path>\Device Parameters   PLUGPLAY_REGKEY_DEVICE
//   Control\Class\<driver key>      PLUGPLAY_REGKEY_DRIVER
//   Control\DeviceClasses\{guid}\##?#<instance>#{guid}\#<reference>\Device Parameters
//       the device interface key.

#include "simregistry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps the PnP manager's view of devices and their interfaces in one process-wide state guarded
// by a single mutex, and answers the I/O manager's PnP routines from it. The machine side in
// simpnp fills this state: it registers devices, installs handlers and sets a hook. Each Io
// routine copies what it needs while holding the lock, then releases it before it touches the
// registry, allocates pool or calls a handler or hook. Registry paths are built from a device's
// instance path, its driver key and an interface GUID, and keys are opened by absolute name with
// kernel handles. Invalidation calls are recorded for later inspection and handed to the installed
// handlers.
struct PnpIoState {
    std::mutex mutex;
    // Keyed by the PDO pointer itself, so registering the same PDO again replaces its record.
    std::map<PDEVICE_OBJECT, simpnp::DeviceRecord> devices;
    // Kept in registration order; a symbolic link appears at most once, compared without regard to
    // ASCII case.
    std::vector<simpnp::InterfaceRecord> interfaces;
    simpnp::Handlers handlers;
    // Called only when an interface's enabled state actually flips, and outside the lock.
    std::function<void(const simpnp::InterfaceRecord&)> interfaceStateHook;
    // Only IoInvalidateDeviceRelations appends here; device-state invalidations are not recorded.
    std::vector<simpnp::InvalidateCall> invalidateCalls;
};

PnpIoState& State() {
    // Allocated once and never destroyed, so the state stays valid for code that runs during
    // static destruction at exit.
    static PnpIoState* state = new PnpIoState;
    return *state;
}

bool CheckPassive(const char* routine) {
    KIRQL irql = KeGetCurrentIrql();
    // VerifierStop aborts the process, so the true return is reached only at PASSIVE_LEVEL.
    if (irql != PASSIVE_LEVEL) simk::VerifierStop("%s called at IRQL %d (must be PASSIVE_LEVEL)", routine, irql);
    return true;
}

// Folds only ASCII a-z; any other character compares as it is.
char16_t Upcase(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Case-insensitive equality used for symbolic links; strings of different length are never equal.
bool SameText(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Upcase(a[i]) != Upcase(b[i])) return false;
    }
    return true;
}

bool ReadCounted(PCUNICODE_STRING s, std::u16string* out) {
    out->clear();
    if (s == nullptr) return false;
    // A UNICODE_STRING counts bytes, so an odd Length, or a Length beyond MaximumLength, cannot
    // describe whole UTF-16 characters and is rejected.
    if ((s->Length & 1) != 0 || s->Length > s->MaximumLength) return false;
    if (s->Length && s->Buffer == nullptr) return false;
    // An empty string is valid input: it leaves out empty and returns true.
    if (s->Length) out->assign(s->Buffer, s->Length / 2);
    return true;
}

// Opens (or creates the leaf of) a key by absolute path with a kernel handle.
NTSTATUS OpenAbsolute(const std::u16string& path, ACCESS_MASK access, bool create, PHANDLE handle) {
    UNICODE_STRING name;
    // Length is in bytes and excludes the terminator, for example 10 characters give Length 20.
    name.Length = static_cast<USHORT>(path.size() * 2);
    name.MaximumLength = name.Length;
    name.Buffer = const_cast<PWSTR>(path.c_str());
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // Creating only makes the last path component; callers that need missing parents create them
    // with simreg::CreateKey first.
    if (create) return ZwCreateKey(handle, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    return ZwOpenKey(handle, access, &oa);
}

std::u16string ParentPath(const std::u16string& path) {
    std::size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

std::u16string ServiceName(PDRIVER_OBJECT driver) {
    std::u16string name;
    // ServiceKeyName is preferred when it is set and not empty; otherwise the name is taken from
    // DriverName.
    if (driver->DriverExtension && driver->DriverExtension->ServiceKeyName.Buffer &&
        ReadCounted(&driver->DriverExtension->ServiceKeyName, &name) && !name.empty()) {
        return name;
    }
    // "\Driver\<service>"
    if (ReadCounted(&driver->DriverName, &name)) {
        // Keeps what follows the last backslash, so "\Driver\foo" gives "foo". A name with no
        // backslash is returned whole, and an invalid DriverName gives an empty string.
        std::size_t slash = name.rfind(u'\\');
        if (slash != std::u16string::npos) name = name.substr(slash + 1);
    }
    return name;
}

std::u16string HashedInstance(const std::u16string& instancePath) {
    std::u16string s = instancePath;
    // For example "ROOT\SAMPLE\0000" becomes "ROOT#SAMPLE#0000", so the instance path fits in a
    // single key or link component.
    std::replace(s.begin(), s.end(), u'\\', u'#');
    return s;
}

std::u16string InterfaceKeyPath(const simpnp::InterfaceRecord& r, const std::u16string& instancePath) {
    // The GUID text appears twice: once as the class key, and again inside the interface's own key
    // name. An empty reference string still ends the path in "\#".
    const std::u16string guid = simpnp::GuidText(r.classGuid);
    return simreg::kMachineSystem + u"\\Control\\DeviceClasses\\" + guid + u"\\##?#" + HashedInstance(instancePath) +
           u"#" + guid + u"\\#" + r.referenceString;
}

NTSTATUS CopyOut(const void* data, ULONG size, ULONG length, PVOID buffer, PULONG resultLength) {
    if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    *resultLength = size;
    if (length < size) return STATUS_BUFFER_TOO_SMALL;
    // The null-buffer check comes after the size check, so a null buffer with length 0 for
    // non-empty data yields STATUS_BUFFER_TOO_SMALL rather than STATUS_INVALID_PARAMETER.
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    if (size) std::memcpy(buffer, data, size);
    return STATUS_SUCCESS;
}

NTSTATUS CopyText(const std::u16string& text, ULONG length, PVOID buffer, PULONG resultLength) {
    std::u16string t = text;
    t.push_back(u'\0');
    // The size counts the terminator: "abc" needs 8 bytes.
    return CopyOut(t.data(), static_cast<ULONG>(t.size() * 2), length, buffer, resultLength);
}

NTSTATUS CopyMulti(const std::vector<std::u16string>& list, ULONG length, PVOID buffer, PULONG resultLength) {
    std::u16string t;
    for (const auto& s : list) {
        t += s;
        t.push_back(u'\0');
    }
    // A second terminator ends the list: {"a","bc"} becomes "a\0bc\0\0", which is 6 characters or
    // 12 bytes. An empty list still yields 2 bytes.
    t.push_back(u'\0');
    return CopyOut(t.data(), static_cast<ULONG>(t.size() * 2), length, buffer, resultLength);
}

}  // namespace

// ---------------------------------------------------------------------------
// Machine side

namespace simpnp {

void RegisterDevice(PDEVICE_OBJECT pdo, const DeviceRecord& record) {
    std::lock_guard<std::mutex> lock(State().mutex);
    // Replaces any earlier record for this PDO; interfaces already registered for it are kept.
    State().devices[pdo] = record;
}

void UnregisterDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().devices.erase(pdo);
    // The device is gone: its interfaces are disabled and forgotten (their
    // registry keys stay, as on Windows).
    auto& list = State().interfaces;
    // Also removes the device's interfaces, so later calls that use their symbolic links return
    // STATUS_OBJECT_NAME_NOT_FOUND.
    list.erase(std::remove_if(list.begin(), list.end(), [pdo](const InterfaceRecord& r) { return r.pdo == pdo; }),
               list.end());
}

const DeviceRecord* FindDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lock(State().mutex);
    auto it = State().devices.find(pdo);
    return it == State().devices.end() ? nullptr : &it->second;
}

// Clears every table except the handlers and the interface hook, which stay installed.
void ClearDevices() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().devices.clear();
    State().interfaces.clear();
    State().invalidateCalls.clear();
}

void SetHandlers(Handlers handlers) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().handlers = std::move(handlers);
}

void SetInterfaceStateHook(std::function<void(const InterfaceRecord& record)> hook) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().interfaceStateHook = std::move(hook);
}

std::vector<InvalidateCall> InvalidateCalls() {
    std::lock_guard<std::mutex> lock(State().mutex);
    // Returns a copy, so the caller can read it without holding the lock.
    return State().invalidateCalls;
}

std::vector<InterfaceRecord> Interfaces() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().interfaces;
}

std::u16string GuidText(const GUID& g) {
    char text[40];
    // Lowercase hex with braces, 38 characters plus the NUL, which fits in the 40-byte buffer.
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return simreg::ToU16(text);
}

}  // namespace simpnp

// ---------------------------------------------------------------------------
// Driver and device keys

extern "C" NTSTATUS IoOpenDriverRegistryKey(PDRIVER_OBJECT DriverObject, DRIVER_REGKEY_TYPE RegKeyType,
                                            ACCESS_MASK DesiredAccess, ULONG Flags, PHANDLE DriverRegKey) {
    CheckPassive("IoOpenDriverRegistryKey");
    // Flags must be zero, and no key type is accepted unless the driver's service key already
    // exists.
    if (DriverObject == nullptr || DriverRegKey == nullptr || Flags != 0) return STATUS_INVALID_PARAMETER;
    *DriverRegKey = nullptr;
    const std::u16string service = ServiceName(DriverObject);
    if (service.empty()) return STATUS_INVALID_PARAMETER;
    const std::u16string serviceKey = simreg::ServiceKeyPath(service);
    if (!simreg::KeyExists(serviceKey)) return STATUS_OBJECT_NAME_NOT_FOUND;
    switch (RegKeyType) {
    case DriverRegKeyParameters: {
        // Only the Parameters key depends on the access mask. When one of these write bits is
        // asked for, the leaf is created; a read-only request opens the key and fails if it is
        // absent.
        const bool wantsWrite = (DesiredAccess & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | GENERIC_WRITE | GENERIC_ALL)) != 0;
        return OpenAbsolute(serviceKey + u"\\Parameters", DesiredAccess, wantsWrite, DriverRegKey);
    }
    case DriverRegKeyPersistentState:
        // Both state keys are created on any access, because the service key above them was
        // checked to exist.
        return OpenAbsolute(serviceKey + u"\\" + simreg::kPersistentStateKeyName, DesiredAccess, true, DriverRegKey);
    case DriverRegKeySharedPersistentState:
        return OpenAbsolute(serviceKey + u"\\SharedState", DesiredAccess, true, DriverRegKey);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

extern "C" NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                            ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
    CheckPassive("IoOpenDeviceRegistryKey");
    if (DeviceObject == nullptr || DevInstRegKey == nullptr) return STATUS_INVALID_PARAMETER;
    *DevInstRegKey = nullptr;
    std::u16string instancePath, driverKey;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        auto it = State().devices.find(DeviceObject);
        // Any device object that was not registered as a PDO ends up here, including an FDO or
        // filter object.
        if (it == State().devices.end()) return STATUS_INVALID_DEVICE_REQUEST;  // not a PDO the PnP manager knows
        instancePath = it->second.instancePath;
        // The fields are copied out so that the registry work below runs without the lock.
        driverKey = it->second.driverKey;
    }
    // The hardware-profile bit is masked off and has no further effect, so both key types resolve
    // to the same path with or without it.
    const ULONG type = DevInstKeyType & ~static_cast<ULONG>(PLUGPLAY_REGKEY_CURRENT_HWPROFILE);
    std::u16string path;
    if (type == PLUGPLAY_REGKEY_DEVICE) {
        path = simreg::kEnum + u"\\" + instancePath + u"\\Device Parameters";
    } else if (type == PLUGPLAY_REGKEY_DRIVER) {
        // A device with no driver key has no Class key to open.
        if (driverKey.empty()) return STATUS_INVALID_DEVICE_REQUEST;
        path = simreg::kMachineSystem + u"\\Control\\Class\\" + driverKey;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // The parent is made first because OpenAbsolute creates only the leaf, for example
    // Enum\<instance> before its Device Parameters.
    simreg::CreateKey(ParentPath(path));
    return OpenAbsolute(path, DesiredAccess, true, DevInstRegKey);
}

// ---------------------------------------------------------------------------
// Device interfaces

extern "C" NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                              PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    CheckPassive("IoRegisterDeviceInterface");
    if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string reference;
    // A null ReferenceString means no reference; a malformed one is rejected rather than treated
    // as empty.
    if (ReferenceString != nullptr && !ReadCounted(ReferenceString, &reference)) return STATUS_INVALID_PARAMETER;
    // The reference becomes a single registry key name and link component, so path separators are
    // refused.
    if (reference.find(u'\\') != std::u16string::npos || reference.find(u'/') != std::u16string::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string instancePath;
    simpnp::InterfaceRecord record{PhysicalDeviceObject, *InterfaceClassGuid, reference, {}, false};
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        auto it = State().devices.find(PhysicalDeviceObject);
        if (it == State().devices.end()) return STATUS_INVALID_DEVICE_REQUEST;
        instancePath = it->second.instancePath;
        record.symbolicLink = u"\\??\\" + HashedInstance(instancePath) + u"#" + simpnp::GuidText(*InterfaceClassGuid);
        if (!reference.empty()) record.symbolicLink += u"\\" + reference;
        bool known = false;
        for (const auto& r : State().interfaces) {
            if (SameText(r.symbolicLink, record.symbolicLink)) known = true;
        }
        // Registering the same link again keeps the existing record, including its enabled state.
        // The registry values are still written and a fresh copy of the link is still returned.
        if (!known) State().interfaces.push_back(record);
    }
    const std::u16string key = InterfaceKeyPath(record, instancePath);
    // Creating "Device Parameters" also creates the interface key above it, on which SymbolicLink
    // is then set.
    simreg::CreateKey(key + u"\\Device Parameters");
    simreg::SetValue(key, u"SymbolicLink", simreg::Sz(record.symbolicLink));

    const std::size_t bytes = record.symbolicLink.size() * 2;
    // Two extra bytes hold a NUL terminator. The caller owns this pool buffer, and Length leaves
    // the terminator out.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2, POOL_TAG('I', 'o', 'D', 'I')));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, record.symbolicLink.c_str(), bytes + 2);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(bytes);
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + 2);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    CheckPassive("IoSetDeviceInterfaceState");
    std::u16string link;
    if (!ReadCounted(SymbolicLinkName, &link)) return STATUS_INVALID_PARAMETER;
    simpnp::InterfaceRecord found{};
    std::u16string instancePath;
    bool changed = false;
    std::function<void(const simpnp::InterfaceRecord&)> hook;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        auto it = std::find_if(State().interfaces.begin(), State().interfaces.end(),
                               [&](const simpnp::InterfaceRecord& r) { return SameText(r.symbolicLink, link); });
        if (it == State().interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Only a real transition counts as changed, so enabling an interface that is already
        // enabled calls no hook.
        changed = it->enabled != (Enable != FALSE);
        it->enabled = Enable != FALSE;
        found = *it;
        auto dev = State().devices.find(found.pdo);
        // The interface record can exist while its device is no longer registered; in that case no
        // registry value is written.
        if (dev != State().devices.end()) instancePath = dev->second.instancePath;
        // The hook is copied so that it can run after the lock is released, which leaves it free
        // to call back into these routines.
        if (changed) hook = State().interfaceStateHook;
    }
    if (!instancePath.empty()) {
        // Linked is rewritten on every call, whether or not the state changed.
        simreg::SetValue(InterfaceKeyPath(found, instancePath) + u"\\Control", u"Linked",
                         simreg::Dword(Enable ? 1 : 0));
    }
    if (hook) hook(found);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                                     PHANDLE DeviceInterfaceKey) {
    CheckPassive("IoOpenDeviceInterfaceRegistryKey");
    if (DeviceInterfaceKey == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceInterfaceKey = nullptr;
    std::u16string link;
    if (!ReadCounted(SymbolicLinkName, &link)) return STATUS_INVALID_PARAMETER;
    simpnp::InterfaceRecord found{};
    std::u16string instancePath;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        auto it = std::find_if(State().interfaces.begin(), State().interfaces.end(),
                               [&](const simpnp::InterfaceRecord& r) { return SameText(r.symbolicLink, link); });
        // A name not in the table fails here, and so does any link whose device was unregistered,
        // since unregistering removes the device's interfaces.
        if (it == State().interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        found = *it;
        auto dev = State().devices.find(found.pdo);
        if (dev == State().devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        instancePath = dev->second.instancePath;
    }
    const std::u16string path = InterfaceKeyPath(found, instancePath) + u"\\Device Parameters";
    // Creates the interface key before its Device Parameters leaf, which OpenAbsolute then opens
    // or creates.
    simreg::CreateKey(ParentPath(path));
    return OpenAbsolute(path, DesiredAccess, true, DeviceInterfaceKey);
}

// ---------------------------------------------------------------------------
// Device properties

extern "C" NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                        ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    CheckPassive("IoGetDeviceProperty");
    if (DeviceObject == nullptr || ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
    *ResultLength = 0;
    simpnp::DeviceRecord r;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        auto it = State().devices.find(DeviceObject);
        if (it == State().devices.end()) return STATUS_INVALID_DEVICE_REQUEST;
        // The whole record is copied, so the property is served from a snapshot taken under the
        // lock.
        r = it->second;
    }
    auto text = [&](const std::u16string& s) {
        // An empty string in the record means the property is absent, not that it has zero length.
        if (s.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        return CopyText(s, BufferLength, PropertyBuffer, ResultLength);
    };
    switch (DeviceProperty) {
    case DevicePropertyDeviceDescription: return text(r.description);
    case DevicePropertyLocationInformation: return text(r.location);
    case DevicePropertyHardwareID:
        if (r.hardwareIds.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        return CopyMulti(r.hardwareIds, BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyCompatibleIDs:
        if (r.compatibleIds.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        return CopyMulti(r.compatibleIds, BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyClassGuid: return text(r.classGuid);
    case DevicePropertyDriverKeyName: return text(r.driverKey);
    case DevicePropertyEnumeratorName: return text(r.enumeratorName);
    case DevicePropertyFriendlyName: {
        // FriendlyName is not held in the record; it is read from the device's Enum key, and its
        // stored bytes are returned as they are.
        auto v = simreg::GetValue(simreg::kEnum + u"\\" + r.instancePath, u"FriendlyName");
        if (!v || v->type != REG_SZ) return STATUS_OBJECT_NAME_NOT_FOUND;
        return CopyOut(v->data.data(), static_cast<ULONG>(v->data.size()), BufferLength, PropertyBuffer,
                       ResultLength);
    }
    case DevicePropertyAddress:
        // 0xFFFFFFFF in the record marks the address as absent; any other value, 0 included, is
        // returned.
        if (r.address == 0xFFFFFFFF) return STATUS_OBJECT_NAME_NOT_FOUND;
        return CopyOut(&r.address, sizeof(ULONG), BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyUINumber:
        if (r.uiNumber == 0xFFFFFFFF) return STATUS_OBJECT_NAME_NOT_FOUND;
        return CopyOut(&r.uiNumber, sizeof(ULONG), BufferLength, PropertyBuffer, ResultLength);
    default:
        // Properties not listed here report the property argument itself as invalid.
        return STATUS_INVALID_PARAMETER_2;
    }
}

// ---------------------------------------------------------------------------
// Invalidation: queued for the PnP manager, never run inside the caller.

extern "C" void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    KIRQL irql = KeGetCurrentIrql();
    // Unlike the other routines, this one accepts any IRQL up to DISPATCH_LEVEL.
    if (irql > DISPATCH_LEVEL) simk::VerifierStop("IoInvalidateDeviceRelations called at IRQL %d", irql);
    if (DeviceObject == nullptr) simk::VerifierStop("IoInvalidateDeviceRelations called without a device object");
    std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> handler;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        // Every call is recorded, whether or not a handler is installed.
        State().invalidateCalls.push_back({DeviceObject, Type});
        handler = State().handlers.invalidateDeviceRelations;
    }
    // The handler is called after the lock is released, since std::mutex is not recursive and a
    // handler that called back in would otherwise deadlock.
    if (handler) handler(DeviceObject, Type);
}

extern "C" void IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) simk::VerifierStop("IoInvalidateDeviceState called at IRQL %d", irql);
    if (PhysicalDeviceObject == nullptr) simk::VerifierStop("IoInvalidateDeviceState called without a device object");
    std::function<void(PDEVICE_OBJECT)> handler;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        handler = State().handlers.invalidateDeviceState;
    }
    if (handler) handler(PhysicalDeviceObject);
}
