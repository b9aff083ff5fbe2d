// Registry access: typed reads of single values through the registry query
// routine, opening and creating keys, raw readers, recursive deletion, the
// driver's Parameters / PersistentState key pair with its per-instance
// subkeys, and the reset of the persistent state when the installed state
// tag changes. All of it runs at PASSIVE_LEVEL and keeps no shared state.
#pragma once

#include "kbase.h"

// The context of one value in a query table.
struct RegistryQueryContext {
    u32 expectedType;  // REG_SZ / REG_EXPAND_SZ, REG_DWORD, REG_MULTI_SZ
    void* destination;
    u32 size;          // in: capacity in bytes; out: bytes stored, or needed
    NTSTATUS status;   // preset STATUS_UNSUCCESSFUL by the caller
};

// The QueryRoutine of every query table; EntryContext is a RegistryQueryContext.
RTL_QUERY_REGISTRY_ROUTINE RegistryQueryRoutine;

// Runs a one-entry query table for one value under an open key, through
// RtlQueryRegistryValuesEx when the system has it, else RtlQueryRegistryValues.
// The value counts as read only when this returns success and the context's
// status is 0.
NTSTATUS QueryRegistryValue(HANDLE key, const WCHAR* valueName, RegistryQueryContext* context, bool noExpand);

// Closes what *key held, then opens (or creates) `name` under `parent`. On
// failure *key is 0.
NTSTATUS OpenOrCreateRegistryKey(HANDLE* key, HANDLE parent, const WCHAR* name, ACCESS_MASK access, bool create);

// One open registry key, closed with its holder.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() { Close(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    HANDLE Get() const { return handle_; }
    void Close() {
        if (handle_ != nullptr) ZwClose(handle_);
        handle_ = nullptr;
    }
    // The device's hardware key.
    NTSTATUS OpenDevice(PDEVICE_OBJECT pdo, ACCESS_MASK access) {
        Close();
        return IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, access, &handle_);
    }
    NTSTATUS Open(HANDLE parent, const WCHAR* name, ACCESS_MASK access, bool create = false) {
        return OpenOrCreateRegistryKey(&handle_, parent, name, access, create);
    }

private:
    HANDLE handle_ = nullptr;
};

// A missing value returns its failure and leaves *value alone; so does a
// value of the wrong type or size (its failure is returned). The primitive
// under the row reader below, through which the driver's numeric values are
// read.
NTSTATUS ReadRegistryDword(HANDLE key, const WCHAR* valueName, u32* value);
// A u32 setting that is used only when the registry gave it.
struct PresentU32 {
    u32 value;
    u8 present;
};

// How one REG_DWORD of a value table is taken into its field.
enum class RegistryStore : u8 {
    Flag,     // u8: non-zero stores 1
    Byte,     // u8: 255 and above store 255
    LowByte,  // u8: the low 8 bits
    Word,     // u32: the value as it is
    Clamp,    // u32: the nearest of [low, high]
    Range,    // u32: the value when inside [low, high]
    Present,  // PresentU32: the value when inside [low, high], and its present flag
};

// One numeric value of the registry and the field it goes to. The field
// holds the built-in default before the read; a missing value, one of
// another type or a DWORD shorter than 4 bytes leaves it.
struct RegistryDwordRow {
    const WCHAR* name;
    RegistryStore store;
    void* target;  // u8* for Flag / Byte / LowByte, PresentU32* for Present, else u32*
    u32 low;       // Clamp, Range, Present
    u32 high;
};

// Every numeric value the driver reads goes through here. Reads one row:
// the status of the read, the field set as its store kind says. A Range or
// Present value outside [low, high] leaves the field, is written to the
// event log of logObject (nothing without one) and returns
// STATUS_INVALID_PARAMETER. PASSIVE_LEVEL.
NTSTATUS ReadRegistryDwordRow(HANDLE key, const RegistryDwordRow& row, void* logObject);
// Reads every row of a table in order; each row on its own.
void ReadRegistryDwordRows(HANDLE key, const RegistryDwordRow* rows, u32 count, void* logObject);
// One Range row: *value is set only when the value was read and lies
// inside [low, high].
inline NTSTATUS ReadRegistryDwordInRange(HANDLE key, const WCHAR* valueName, u32 low, u32 high, u32* value,
                                         void* logObject) {
    return ReadRegistryDwordRow(key, {valueName, RegistryStore::Range, value, low, high}, logObject);
}
// The event-log entry of a value out of its range: "Registry value <name>
// out of range (<value>); default kept." Up to DISPATCH_LEVEL.
void LogRegistryValueOutOfRange(void* logObject, const WCHAR* valueName, u32 value);
NTSTATUS ReadRegistryString(HANDLE key, const WCHAR* valueName, WCHAR* buffer, u32 capacityChars);
NTSTATUS ReadValidSoundDeviceProfiles(HANDLE key, WCHAR* buffer, u32 capacityChars);
NTSTATUS ReadRegistryGuid(HANDLE key, const WCHAR* valueName, GUID* guid);
// Raw data of any type; at most `capacity` bytes are copied.
NTSTATUS ReadRegistryBinary(HANDLE key, const WCHAR* valueName, void* buffer, u32 capacity, u32* length);
NTSTATUS EnumerateSubkeyName(HANDLE key, u32 index, WCHAR* buffer, u32 capacityChars);
NTSTATUS DeleteAllRegistryValues(HANDLE key);
NTSTATUS DeleteAllRegistrySubkeys(HANDLE key);

// The driver's two keys, or one named subkey under both of them. A handle of
// 0 means that side is not open. Their results can reach user mode (the ASIO
// instance settings hand them on), so their own refusals are XSTATUS codes:
// XSTATUS_INTERNAL_ERROR without a driver object, XSTATUS_INVALID_HANDLE for
// a side whose parent key is not open, XSTATUS_NO_MEMORY; the system's
// failures to open a key keep their kernel status.
struct DriverKeyPair {
    u32 writable;              // nonzero: the PersistentState side is open for writing
    HANDLE parameters;
    HANDLE persistentState;
    PDRIVER_OBJECT driverObject;  // set for the driver-level pair

    void Close();
    // Opens the driver's keys. Keys already open are kept, unless write
    // access is now asked of a pair opened read-only: then both are reopened.
    NTSTATUS OpenDriverKeys(bool writableAccess);
    // Opens `name` under both sides of `parent`.
    NTSTATUS OpenSubkey(const DriverKeyPair& parent, const WCHAR* name, bool writableAccess, bool create);
};

// Opens <subkeyName>\AsioInstance<instance> under both driver keys.
NTSTATUS OpenAsioInstanceKeys(DriverKeyPair* driverPair, DriverKeyPair* out, const WCHAR* subkeyName, u32 instance,
                              bool writableAccess, bool create);

// Clears the persistent state when the Parameters key brings a StateTag that
// differs from the one stored in PersistentState, and stores the new tag.
NTSTATUS ResetPersistentStateOnNewTag(PDRIVER_OBJECT driverObject);

inline constexpr ACCESS_MASK kKeyReadAccess = KEY_READ;
inline constexpr ACCESS_MASK kKeyReadWriteAccess = KEY_READ | KEY_WRITE;
