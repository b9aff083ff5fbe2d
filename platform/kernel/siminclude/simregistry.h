// Machine-side controls of the simulated registry and of the PnP-facing I/O
// routines (IoOpenDriverRegistryKey, IoOpenDeviceRegistryKey, device
// interfaces, IoGetDeviceProperty, IoInvalidateDeviceRelations).
//
// Drivers never include this file; the simulated machine (sim/) and tests do.
//
// The store: one per kernel. Keys have case-insensitive names and keep their
// subkeys and values in creation order. A value keeps its type and its bytes
// exactly as written (odd lengths and missing terminators included). Paths
// here are full registry paths, "\Registry\Machine\System\...". Call
// ResetRegistry() after simk::CreateKernel(): it empties the store, creates
// the standard roots and registers the key-handle close hook with the kernel.
#pragma once

#include "simkernel.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace simreg {

struct Value {
    ULONG type = REG_NONE;
    std::vector<std::uint8_t> data;

    bool operator==(const Value& other) const = default;
};

// Typed value builders (strings get their terminators, as ZwSetValueKey
// callers write them).
Value Sz(const std::u16string& text);
Value ExpandSz(const std::u16string& text);
Value MultiSz(const std::vector<std::u16string>& strings);
Value Dword(std::uint32_t v);
Value Qword(std::uint64_t v);
Value Binary(const std::vector<std::uint8_t>& bytes);
Value Raw(ULONG type, const std::vector<std::uint8_t>& bytes);

// Text helpers for tests (UTF-16 <-> UTF-8, ASCII-safe both ways).
std::u16string ToU16(const std::string& utf8);
std::string ToUtf8(const std::u16string& text);

// Empties the store and creates \Registry\Machine\System\CurrentControlSet
// (with Services, Enum, Control\Class and Control\DeviceClasses) and
// \Registry\User. Registers the close hook for key handles.
void ResetRegistry();

// Keys by full path. CreateKey creates every missing component.
bool KeyExists(const std::u16string& path);
void CreateKey(const std::u16string& path);
// Deletes the key with all its subkeys; false when it does not exist.
bool DeleteKeyTree(const std::u16string& path);
std::vector<std::u16string> SubkeyNames(const std::u16string& path);  // in creation order

// Values. SetValue creates the key path when missing.
void SetValue(const std::u16string& keyPath, const std::u16string& name, const Value& value);
std::optional<Value> GetValue(const std::u16string& keyPath, const std::u16string& name);
bool DeleteValue(const std::u16string& keyPath, const std::u16string& name);
std::vector<std::pair<std::u16string, Value>> Values(const std::u16string& keyPath);  // in creation order

// Writes made through the Zw* routines (drivers), in order. A mark is the
// position to read from later.
struct Write {
    enum Kind { SetValue, DeleteValue, CreateKey, DeleteKey } kind;
    std::u16string keyPath;
    std::u16string valueName;  // SetValue / DeleteValue
    Value value;               // SetValue
};
std::size_t WriteMark();
std::vector<Write> WritesSince(std::size_t mark);

// Environment strings used to expand REG_EXPAND_SZ data for
// RtlQueryRegistryValues (%SystemRoot% and a few more by default).
void SetEnvironmentString(const std::u16string& name, const std::u16string& value);
std::optional<std::u16string> EnvironmentString(const std::u16string& name);  // case-insensitive

// Standard paths.
inline const std::u16string kMachineSystem = u"\\Registry\\Machine\\System\\CurrentControlSet";
inline const std::u16string kServices = kMachineSystem + u"\\Services";
inline const std::u16string kEnum = kMachineSystem + u"\\Enum";
inline std::u16string ServiceKeyPath(const std::u16string& service) { return kServices + u"\\" + service; }
// Name of the per-driver state key that IoOpenDriverRegistryKey opens for
// DriverRegKeyPersistentState, under the service key.
inline const std::u16string kPersistentStateKeyName = u"State";

}  // namespace simreg

namespace simpnp {

// What the PnP-facing I/O routines know about one device node; the PnP
// manager registers it for each PDO it enumerates.
struct DeviceRecord {
    std::u16string instancePath;  // "USB\VID_1234&PID_0001\5&1a2b&0&1"
    std::u16string driverKey;     // "{class guid}\0000" under Control\Class
    std::u16string description;
    std::u16string location;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string enumeratorName;  // "USB"
    std::u16string serviceName;     // function driver
    std::u16string classGuid;       // "{...}"
    ULONG address = 0xFFFFFFFF;
    ULONG uiNumber = 0xFFFFFFFF;
};
void RegisterDevice(PDEVICE_OBJECT pdo, const DeviceRecord& record);
void UnregisterDevice(PDEVICE_OBJECT pdo);
const DeviceRecord* FindDevice(PDEVICE_OBJECT pdo);  // null for an unknown PDO
void ClearDevices();  // also forgets registered interfaces

// The PnP manager's handlers for IoInvalidateDeviceRelations and
// IoInvalidateDeviceState; they must only queue work.
struct Handlers {
    std::function<void(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type)> invalidateDeviceRelations;
    std::function<void(PDEVICE_OBJECT pdo)> invalidateDeviceState;
};
void SetHandlers(Handlers handlers);
// Calls of IoInvalidateDeviceRelations since the last ClearDevices.
struct InvalidateCall {
    PDEVICE_OBJECT pdo;
    DEVICE_RELATION_TYPE type;
};
std::vector<InvalidateCall> InvalidateCalls();

struct InterfaceRecord {
    PDEVICE_OBJECT pdo;
    GUID classGuid;
    std::u16string referenceString;
    std::u16string symbolicLink;  // "\??\USB#VID_1234&PID_0001#5&1a2b&0&1#{guid}\ref"
    bool enabled = false;
};
std::vector<InterfaceRecord> Interfaces();
// Called after IoSetDeviceInterfaceState changed an interface's state, with
// the record as it is now, on the caller's thread at PASSIVE_LEVEL (no lock
// held); it must only queue work. One hook at a time; empty clears it.
void SetInterfaceStateHook(std::function<void(const InterfaceRecord& record)> hook);
std::u16string GuidText(const GUID& guid);  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" lower case

}  // namespace simpnp
