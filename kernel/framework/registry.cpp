/*
 * Reads, writes and clears driver registry values and keys. QueryRegistryValue hands a one-entry
 * query table to RtlQueryRegistryValuesEx, or to RtlQueryRegistryValues where that is absent, with
 * RegistryQueryRoutine as the callback. The callback checks the stored type against the caller's
 * RegistryQueryContext, copies into its buffer, and records the outcome in ctx->status and the
 * bytes needed in ctx->size. Binary reads and key enumeration call the Zw routines directly with
 * pool buffers. DriverKeyPair holds a Parameters handle, always read-only, and a persistent-state
 * handle that may be writable. ResetPersistentStateOnNewTag empties the persistent key when its
 * StateTag differs from the installed one.
 */
#include "registry.h"

#include "errors.h"

#include <xstatus.h>

namespace {

// RtlQueryRegistryValuesEx and RtlQueryRegistryValues share this signature, so either can be
// called through one pointer.
typedef NTSTATUS QueryValuesRoutine(ULONG, PCWSTR, PRTL_QUERY_REGISTRY_TABLE, PVOID, PVOID);

// Starting sizes, in bytes, of the buffers that QueryPartial and EnumerateFirstName grow;
// kMaxAttempts bounds how many sizes each tries.
constexpr u32 kValueBufferStart = 524;
constexpr u32 kSubkeyBufferStart = 528;
constexpr int kMaxAttempts = 10;

// Stores `needed` bytes from `data` (plus `extraNuls` wide NULs) when they fit.
void StoreData(RegistryQueryContext* ctx, const void* data, u32 dataBytes, u32 extraNuls) {
    // needed is in bytes; e.g. 10 data bytes and 1 extra NUL need 12. When the capacity in
    // ctx->size is smaller, nothing is copied, and ctx->size reports needed with
    // STATUS_BUFFER_TOO_SMALL so the caller can retry.
    const u32 needed = dataBytes + extraNuls * 2;
    if (ctx->size < needed) {
        ctx->size = needed;
        ctx->status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    auto* out = static_cast<u8*>(ctx->destination);
    if (dataBytes != 0) RtlCopyMemory(out, data, dataBytes);
    // The appended NULs terminate data that arrived without its terminator.
    RtlZeroMemory(out + dataBytes, extraNuls * 2);
    ctx->size = needed;
    ctx->status = STATUS_SUCCESS;
}

WCHAR CharAt(const void* data, u32 index) {
    WCHAR c;
    // The character is copied byte by byte, so no alignment of the value data is assumed.
    RtlCopyMemory(&c, static_cast<const u8*>(data) + index * 2, 2);
    return c;
}

// Reads the partial information of one value into a paged buffer that grows
// when the system reports a larger size. The caller frees *info.
NTSTATUS QueryPartial(HANDLE key, const WCHAR* name, KEY_VALUE_PARTIAL_INFORMATION** info) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Each attempt allocates a fresh zeroed buffer. After a too-small result, the next size is the
    // length the system reported, or double the size when that is no larger; e.g. 524 with a
    // reported 800 tries 800 next.
    ULONG size = kValueBufferStart;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    *info = nullptr;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        auto* buffer = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(
            AllocateZeroedPool(PagedPool, size, pooltag::kRegistryData));
        if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        ULONG result = 0;
        status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, size, &result);
        if (NT_SUCCESS(status)) {
            *info = buffer;
            return status;
        }
        ExFreePoolWithTag(buffer, pooltag::kRegistryData);
        // Any error other than a too-small buffer is returned at once with *info null.
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) return status;
        size = result > size ? result : size * 2;
    }
    // After kMaxAttempts too-small results, the last status comes back and *info stays null.
    return status;
}

// Enumerates entry 0 (a value name or a subkey name) into a growing paged
// buffer; returns the name as a terminated string in pool (tag "KnSB").
NTSTATUS EnumerateFirstName(HANDLE key, bool subkey, WCHAR** name) {
    // The same growth scheme as QueryPartial, with a start size chosen by subkey.
    ULONG size = subkey ? kSubkeyBufferStart : kValueBufferStart;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    *name = nullptr;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        void* buffer = AllocateZeroedPool(PagedPool, size, pooltag::kRegistryData);
        if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        ULONG result = 0;
        // Index 0 is the first entry still present; the delete loops remove it before calling
        // again, so repeated calls walk the whole key.
        status = subkey ? ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, size, &result)
                        : ZwEnumerateValueKey(key, 0, KeyValueBasicInformation, buffer, size, &result);
        if (NT_SUCCESS(status)) {
            const WCHAR* chars;
            ULONG bytes;
            if (subkey) {
                auto* info = static_cast<KEY_BASIC_INFORMATION*>(buffer);
                chars = info->Name;
                bytes = info->NameLength;
            } else {
                auto* info = static_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
                chars = info->Name;
                bytes = info->NameLength;
            }
            // The name comes counted, not terminated, so the zeroed copy one character longer
            // supplies the NUL.
            const SIZE_T count = bytes / sizeof(WCHAR);
            auto* copy = static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, (count + 1) * sizeof(WCHAR), pooltag::kString));
            if (copy == nullptr) {
                ExFreePoolWithTag(buffer, pooltag::kRegistryData);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            RtlCopyMemory(copy, chars, count * sizeof(WCHAR));
            ExFreePoolWithTag(buffer, pooltag::kRegistryData);
            *name = copy;
            return STATUS_SUCCESS;
        }
        ExFreePoolWithTag(buffer, pooltag::kRegistryData);
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) return status;
        size = result > size ? result : size * 2;
    }
    return status;
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

}  // namespace

// ---------------------------------------------------------------------------

NTSTATUS RegistryQueryRoutine(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext) {
    // Called by the query routine with the value's data. For a valid context and data it returns
    // STATUS_SUCCESS in every case and leaves the real result in ctx->status, so callers must
    // check both statuses.
    FW_PASSIVE_CODE();
    auto* ctx = static_cast<RegistryQueryContext*>(entryContext);
    if (ctx == nullptr || valueData == nullptr) return STATUS_INVALID_PARAMETER;
    // The type the caller expects picks the branch; the stored type must match, with REG_SZ and
    // REG_EXPAND_SZ accepted for each other.
    switch (ctx->expectedType) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        if (!IsStringType(valueType)) {
            ctx->status = STATUS_OBJECT_TYPE_MISMATCH;
            break;
        }
        // A capacity below one character fails in StoreData with the size needed.
        if (valueLength <= 1) {
            StoreData(ctx, nullptr, 0, 1);
            break;
        }
        // Data lacking a final NUL gets one appended; e.g. 6 bytes "abc" need 8, while 8 bytes
        // "abc\0" are stored as they are, also 8.
        const u32 whole = valueLength & ~1u;
        const u32 chars = whole / 2;
        if (CharAt(valueData, chars - 1) != 0) {
            StoreData(ctx, valueData, whole, 1);
        } else {
            StoreData(ctx, valueData, whole, 0);
        }
        break;
    }
    case REG_DWORD:
        if (valueType != REG_DWORD) {
            ctx->status = STATUS_OBJECT_TYPE_MISMATCH;
            break;
        }
        // Capacity is checked before the data, so a small buffer reports 4 needed whatever the
        // stored length.
        if (ctx->size < 4) {
            ctx->size = 4;
            ctx->status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // A REG_DWORD shorter than four bytes fails rather than being copied.
        if (valueLength < 4) {
            ctx->status = STATUS_UNSUCCESSFUL;
            break;
        }
        RtlCopyMemory(ctx->destination, valueData, 4);
        ctx->size = 4;
        ctx->status = STATUS_SUCCESS;
        break;
    case REG_MULTI_SZ: {
        if (valueType != REG_MULTI_SZ) {
            ctx->status = STATUS_OBJECT_TYPE_MISMATCH;
            break;
        }
        // A capacity below two characters fails in StoreData with the size needed.
        if (valueLength < 4) {
            StoreData(ctx, nullptr, 0, 2);
            break;
        }
        // An odd byte length is cut to whole characters first.
        const u32 whole = valueLength & ~1u;
        const u32 chars = whole / 2;
        // If either of the last two characters is non-zero, two NULs are appended; e.g. 8 bytes
        // "a\0b\0" become 12 bytes "a\0b\0\0\0".
        if (CharAt(valueData, chars - 1) != 0 || CharAt(valueData, chars - 2) != 0) {
            StoreData(ctx, valueData, whole, 2);
        } else {
            StoreData(ctx, valueData, whole, 0);
        }
        break;
    }
    default:
        // Any other expected type is a caller error reported through ctx->status.
        ctx->status = STATUS_INVALID_PARAMETER;
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryRegistryValue(HANDLE key, const WCHAR* valueName, RegistryQueryContext* context, bool noExpand) {
    FW_PASSIVE_CODE();
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = RegistryQueryRoutine;
    // REQUIRED makes a missing value fail the whole query; NOEXPAND hands REG_EXPAND_SZ data over
    // unexpanded and REG_MULTI_SZ data as one block instead of one callback per string.
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | (noExpand ? RTL_QUERY_REGISTRY_NOEXPAND : 0);
    table[0].Name = const_cast<PWSTR>(valueName);
    table[0].EntryContext = context;
    // REG_NONE as the default type means no default value is supplied.
    table[0].DefaultType = REG_NONE;

    UNICODE_STRING routineName;
    // The Ex routine is looked up at run time; where the kernel lacks it, the older
    // RtlQueryRegistryValues is used.
    RtlInitUnicodeString(&routineName, WIDE("RtlQueryRegistryValuesEx"));
    auto* query = reinterpret_cast<QueryValuesRoutine*>(MmGetSystemRoutineAddress(&routineName));
    if (query == nullptr) query = RtlQueryRegistryValues;
    // RTL_REGISTRY_HANDLE makes the path argument the open key handle itself.
    return query(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr);
}

NTSTATUS OpenOrCreateRegistryKey(HANDLE* key, HANDLE parent, const WCHAR* name, ACCESS_MASK access, bool create) {
    FW_PASSIVE_CODE();
    // A handle already in *key is closed first; *key then holds the new handle, or null on
    // failure.
    if (*key != nullptr) {
        ZwClose(*key);
        *key = nullptr;
    }
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, name);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE keeps the handle out of the calling process's handle table.
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    HANDLE handle = nullptr;
    // ZwCreateKey opens an existing key or creates a non-volatile one.
    NTSTATUS status = create ? ZwCreateKey(&handle, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
                             : ZwOpenKey(&handle, access, &attributes);
    *key = NT_SUCCESS(status) ? handle : nullptr;
    return status;
}

NTSTATUS ReadRegistryDword(HANDLE key, const WCHAR* valueName, u32* value) {
    u32 local = 0;
    // The status starts as STATUS_UNSUCCESSFUL, so a callback that never runs reports failure.
    RegistryQueryContext ctx{REG_DWORD, &local, sizeof(local), STATUS_UNSUCCESSFUL};
    NTSTATUS status = QueryRegistryValue(key, valueName, &ctx, false);
    if (!NT_SUCCESS(status)) return status;
    // A value of the wrong type or size leaves the caller's default in place.
    if (NT_SUCCESS(ctx.status)) *value = local;
    return ctx.status;
}

NTSTATUS ReadRegistryDwordRow(HANDLE key, const RegistryDwordRow& row, void* logObject) {
    FW_PASSIVE_CODE();
    u32 value = 0;
    const NTSTATUS status = ReadRegistryDword(key, row.name, &value);
    // A failed query returns before row.target is touched, so the caller's default stays.
    if (!NT_SUCCESS(status)) return status;
    // row.store picks how value lands in row.target: Flag, Byte and LowByte write one byte, the
    // rest a u32 or a PresentU32; e.g. 300 stores 255 as Byte but 300 & 0xFF = 44 as LowByte.
    switch (row.store) {
    case RegistryStore::Flag:
        *static_cast<u8*>(row.target) = value != 0 ? 1 : 0;
        break;
    case RegistryStore::Byte:
        *static_cast<u8*>(row.target) = value >= 255 ? 255 : static_cast<u8>(value);
        break;
    case RegistryStore::LowByte:
        *static_cast<u8*>(row.target) = static_cast<u8>(value & 0xFF);
        break;
    case RegistryStore::Word:
        *static_cast<u32*>(row.target) = value;
        break;
    case RegistryStore::Clamp:
        *static_cast<u32*>(row.target) = value < row.low ? row.low : (value > row.high ? row.high : value);
        break;
    case RegistryStore::Range:
    case RegistryStore::Present:
        // Range and Present reject an out-of-range value: it is logged, the target keeps its
        // default, and the call fails.
        if (value < row.low || value > row.high) {
            LogRegistryValueOutOfRange(logObject, row.name, value);
            return STATUS_INVALID_PARAMETER;
        }
        if (row.store == RegistryStore::Range) {
            *static_cast<u32*>(row.target) = value;
        } else {
            auto* pair = static_cast<PresentU32*>(row.target);
            pair->value = value;
            // present records that the registry supplied the value.
            pair->present = 1;
        }
        break;
    }
    return STATUS_SUCCESS;
}

void ReadRegistryDwordRows(HANDLE key, const RegistryDwordRow* rows, u32 count, void* logObject) {
    // Each row is read on its own; a failed row does not stop the rest, and the statuses are
    // dropped.
    for (u32 i = 0; i < count; ++i) (void)ReadRegistryDwordRow(key, rows[i], logObject);
}

void LogRegistryValueOutOfRange(void* logObject, const WCHAR* valueName, u32 value) {
    // With no log object, nothing is recorded.
    if (logObject == nullptr) return;
    WCHAR text[100];
    // A name too long for the entry is cut by the formatter; the entry still
    // says what happened.
    RtlStringCchPrintfW(text, sizeof(text) / sizeof(text[0]), WIDE("Registry value %s out of range (%u); default kept."),
                        valueName, value);
    text[sizeof(text) / sizeof(text[0]) - 1] = 0;
    WriteErrorLogText(logObject, text, STATUS_INVALID_PARAMETER, kLogWarning);
}

NTSTATUS ReadRegistryString(HANDLE key, const WCHAR* valueName, WCHAR* buffer, u32 capacityChars) {
    // The context takes bytes, so the character capacity is doubled; a zero capacity is refused up
    // front.
    if (capacityChars == 0) return STATUS_INVALID_PARAMETER;
    RegistryQueryContext ctx{REG_SZ, buffer, capacityChars * 2, STATUS_UNSUCCESSFUL};
    NTSTATUS status = QueryRegistryValue(key, valueName, &ctx, false);
    // A failed query returns its own status; otherwise the callback's outcome comes back, e.g.
    // STATUS_BUFFER_TOO_SMALL with nothing copied.
    return NT_SUCCESS(status) ? ctx.status : status;
}

NTSTATUS ReadValidSoundDeviceProfiles(HANDLE key, WCHAR* buffer, u32 capacityChars) {
    // A multi-string needs room for its two terminating NULs, so at least 2 characters.
    if (capacityChars < 2) return STATUS_INVALID_PARAMETER;
    RegistryQueryContext ctx{REG_MULTI_SZ, buffer, capacityChars * 2, STATUS_UNSUCCESSFUL};
    // noExpand delivers the whole multi-string in one callback.
    NTSTATUS status = QueryRegistryValue(key, WIDE("ValidSoundDeviceProfiles"), &ctx, true);
    return NT_SUCCESS(status) ? ctx.status : status;
}

NTSTATUS ReadRegistryGuid(HANDLE key, const WCHAR* valueName, GUID* guid) {
    // 64 characters hold a braced GUID string; a longer value fails as too small.
    constexpr u32 kChars = 64;
    auto* text = static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, kChars * 2, pooltag::kString));
    if (text == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ReadRegistryString(key, valueName, text, kChars);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING string;
        RtlInitUnicodeString(&string, text);
        // RtlGUIDFromString accepts only the braced form and fails on anything else.
        status = RtlGUIDFromString(&string, guid);
    }
    ExFreePoolWithTag(text, pooltag::kString);
    return status;
}

NTSTATUS ReadRegistryBinary(HANDLE key, const WCHAR* valueName, void* buffer, u32 capacity, u32* length) {
    FW_PASSIVE_CODE();
    // Refusing the top bit keeps capacity + 15 within a ULONG.
    if (capacity == 0 || (capacity & 0x80000000u) != 0) return STATUS_INVALID_PARAMETER;
    const ULONG size = capacity + 15;
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(AllocateZeroedPool(PagedPool, size, pooltag::kRegistryData));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ULONG result = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, size, &result);
    if (NT_SUCCESS(status)) {
        // The copy is bounded by capacity, and *length is the bytes copied; any failure, including
        // an overflow, is returned with *length untouched.
        const u32 copied = info->DataLength < capacity ? info->DataLength : capacity;
        RtlCopyMemory(buffer, info->Data, copied);
        *length = copied;
        status = STATUS_SUCCESS;
    }
    ExFreePoolWithTag(info, pooltag::kRegistryData);
    return status;
}

NTSTATUS EnumerateSubkeyName(HANDLE key, u32 index, WCHAR* buffer, u32 capacityChars) {
    FW_PASSIVE_CODE();
    // The upper bound keeps 2 * (capacityChars + 10) within a ULONG.
    if (capacityChars < 2 || capacityChars > 0x3FFFFFFFu) return STATUS_INVALID_PARAMETER;
    buffer[0] = 0;
    const ULONG size = 2 * (capacityChars + 10);
    auto* info = static_cast<KEY_BASIC_INFORMATION*>(AllocateZeroedPool(PagedPool, size, pooltag::kGeneral));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG result = 0;
    NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, info, size, &result);
    if (NT_SUCCESS(status)) {
        const u32 chars = info->NameLength / sizeof(WCHAR);
        // A name with no room left for its NUL fails with STATUS_BUFFER_OVERFLOW; on every
        // failure, buffer stays the empty string set above.
        if (chars >= capacityChars) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            RtlCopyMemory(buffer, info->Name, chars * sizeof(WCHAR));
            buffer[chars] = 0;
        }
    }
    ExFreePoolWithTag(info, pooltag::kGeneral);
    return status;
}

NTSTATUS DeleteAllRegistryValues(HANDLE key) {
    FW_PASSIVE_CODE();
    // Each pass deletes the first value and starts over until STATUS_NO_MORE_ENTRIES; a failed
    // delete ends the loop, which would otherwise find the same value again.
    for (;;) {
        WCHAR* name = nullptr;
        NTSTATUS status = EnumerateFirstName(key, false, &name);
        if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return status;
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, name);
        status = ZwDeleteValueKey(key, &valueName);
        ExFreePoolWithTag(name, pooltag::kString);
        if (!NT_SUCCESS(status)) return status;
    }
}

NTSTATUS DeleteAllRegistrySubkeys(HANDLE key) {
    FW_PASSIVE_CODE();
    for (;;) {
        WCHAR* name = nullptr;
        NTSTATUS status = EnumerateFirstName(key, true, &name);
        if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return status;
        HANDLE subkey = nullptr;
        // Deleting the key itself needs DELETE access besides read and write.
        status = OpenOrCreateRegistryKey(&subkey, key, name, kKeyReadWriteAccess | DELETE, false);
        ExFreePoolWithTag(name, pooltag::kString);
        if (!NT_SUCCESS(status)) return status;
        // The subkey is emptied depth first because ZwDeleteKey fails on a key that still has
        // subkeys; the nested results are ignored, so a leftover shows up as ZwDeleteKey's
        // failure.
        DeleteAllRegistryValues(subkey);
        DeleteAllRegistrySubkeys(subkey);
        status = ZwDeleteKey(subkey);
        // The key is gone once its last handle closes, so the handle is closed right after the
        // delete.
        ZwClose(subkey);
        if (!NT_SUCCESS(status)) return status;
    }
}

// ---------------------------------------------------------------------------

void DriverKeyPair::Close() {
    // Handles are nulled, so a second Close does nothing.
    if (parameters != nullptr) ZwClose(parameters);
    if (persistentState != nullptr) ZwClose(persistentState);
    parameters = nullptr;
    persistentState = nullptr;
}

NTSTATUS DriverKeyPair::OpenDriverKeys(bool writableAccess) {
    FW_PASSIVE_CODE();
    // An open pair is kept unless write access is asked of one that is not yet writable.
    if (parameters != nullptr || persistentState != nullptr) {
        if (!writableAccess || writable != 0) return STATUS_SUCCESS;
        // A pair opened read-only is reopened for writing; otherwise the
        // writes through it would fail with access denied.
        Close();
    }
    if (driverObject == nullptr) return static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR);
    writable = writableAccess ? 1 : 0;
    // Parameters is opened read-only whatever writableAccess says; only the persistent-state key
    // follows it.
    NTSTATUS status = IoOpenDriverRegistryKey(driverObject, DriverRegKeyParameters, kKeyReadAccess, 0, &parameters);
    if (!NT_SUCCESS(status)) parameters = nullptr;
    NTSTATUS persistentStatus = IoOpenDriverRegistryKey(driverObject, DriverRegKeyPersistentState,
                                                        writableAccess ? kKeyReadWriteAccess : kKeyReadAccess, 0,
                                                        &persistentState);
    if (!NT_SUCCESS(persistentStatus)) persistentState = nullptr;
    // Success means at least one handle opened, so callers must check which is set; when both
    // fail, the Parameters status is returned.
    if (parameters != nullptr || persistentState != nullptr) return STATUS_SUCCESS;
    return status;
}

NTSTATUS DriverKeyPair::OpenSubkey(const DriverKeyPair& parent, const WCHAR* name, bool writableAccess, bool create) {
    FW_PASSIVE_CODE();
    Close();
    writable = writableAccess ? 1 : 0;
    // The Parameters side belongs to the installation: it is only opened,
    // never created, and read only.
    NTSTATUS status = static_cast<NTSTATUS>(XSTATUS_INVALID_HANDLE);
    if (parent.parameters != nullptr) {
        status = OpenOrCreateRegistryKey(&parameters, parent.parameters, name, kKeyReadAccess, false);
    }
    // A null parent handle leaves that side null with XSTATUS_INVALID_HANDLE.
    NTSTATUS persistentStatus = static_cast<NTSTATUS>(XSTATUS_INVALID_HANDLE);
    if (parent.persistentState != nullptr) {
        persistentStatus = OpenOrCreateRegistryKey(&persistentState, parent.persistentState, name,
                                                   writableAccess ? kKeyReadWriteAccess : kKeyReadAccess, create);
    }
    if (parameters != nullptr || persistentState != nullptr) return STATUS_SUCCESS;
    // With both sides failed, the persistent-state status is returned when that parent handle
    // existed, else the Parameters one.
    return parent.persistentState == nullptr ? status : persistentStatus;
}

NTSTATUS OpenAsioInstanceKeys(DriverKeyPair* driverPair, DriverKeyPair* out, const WCHAR* subkeyName, u32 instance,
                              bool writableAccess, bool create) {
    FW_PASSIVE_CODE();
    NTSTATUS status = driverPair->OpenDriverKeys(writableAccess);
    if (!NT_SUCCESS(status)) return status;
    // group is a temporary pair for subkeyName and is closed before returning on every path.
    DriverKeyPair group{};
    status = group.OpenSubkey(*driverPair, subkeyName, writableAccess, create);
    // One open side of group is enough; out then opens AsioInstance<n> beneath whichever sides
    // exist, e.g. instance 2 gives "AsioInstance2".
    if (group.parameters != nullptr || group.persistentState != nullptr) {
        constexpr SIZE_T kNameBytes = 1024;
        auto* name = static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, kNameBytes, pooltag::kString));
        if (name == nullptr) {
            status = static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
        } else {
            RtlStringCbPrintfW(name, kNameBytes, WIDE("AsioInstance%d"), static_cast<int>(instance));
            status = out->OpenSubkey(group, name, writableAccess, create);
            ExFreePoolWithTag(name, pooltag::kString);
        }
    }
    group.Close();
    // When group opened neither side, the status from group.OpenSubkey is returned.
    return status;
}

NTSTATUS ResetPersistentStateOnNewTag(PDRIVER_OBJECT driverObject) {
    FW_PASSIVE_CODE();
    HANDLE parameters = nullptr;
    HANDLE persistent = nullptr;
    KEY_VALUE_PARTIAL_INFORMATION* installed = nullptr;
    KEY_VALUE_PARTIAL_INFORMATION* stored = nullptr;
    WCHAR* tag = nullptr;
    // A missing Parameters key ends the call with its status and changes nothing; every exit goes
    // through done, which frees what was taken.
    NTSTATUS status = IoOpenDriverRegistryKey(driverObject, DriverRegKeyParameters, kKeyReadAccess, 0, &parameters);
    if (!NT_SUCCESS(status)) {
        parameters = nullptr;
        goto done;
    }
    // An installed tag that is not a string is treated like a missing one.
    if (!NT_SUCCESS(QueryPartial(parameters, WIDE("StateTag"), &installed)) || !IsStringType(installed->Type)) {
        status = STATUS_SUCCESS;  // no tag installed: the persistent state stays
        goto done;
    }
    {
        const u32 chars = installed->DataLength / sizeof(WCHAR);
        // The registry data need not end in a NUL, so the zeroed copy one character longer
        // terminates it, and an odd trailing byte is dropped.
        tag = static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, (chars + 1) * sizeof(WCHAR), pooltag::kString));
        if (tag == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto done;
        }
        RtlCopyMemory(tag, installed->Data, chars * sizeof(WCHAR));
    }
    status = IoOpenDriverRegistryKey(driverObject, DriverRegKeyPersistentState, kKeyReadWriteAccess, 0, &persistent);
    if (!NT_SUCCESS(status)) {
        persistent = nullptr;
        goto done;
    }
    // A stored tag that is missing or not a string counts as different, so the state is cleared.
    if (NT_SUCCESS(QueryPartial(persistent, WIDE("StateTag"), &stored)) && IsStringType(stored->Type)) {
        // Equal up to the terminator, reading the stored tag only within its
        // data length.
        const u32 storedChars = stored->DataLength / sizeof(WCHAR);
        bool equal = true;
        for (u32 i = 0;; ++i) {
            const WCHAR a = tag[i];
            // Past the stored data, the stored side reads as NUL, so "ab" stored without a
            // terminator still equals the installed "ab".
            const WCHAR b = i < storedChars ? CharAt(stored->Data, i) : 0;
            if (a != b) {
                equal = false;
                break;
            }
            if (a == 0) break;
        }
        if (equal) {
            status = STATUS_SUCCESS;
            goto done;
        }
    }
    KTRACE(FW_TRACE_INFO, "ResetPersistentStateOnNewTag", "new state tag, persistent state cleared");
    // StateTag is one of the values deleted here. Failures of both clears are ignored, so only the
    // write of the new tag decides the status.
    DeleteAllRegistryValues(persistent);
    DeleteAllRegistrySubkeys(persistent);
    {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, WIDE("StateTag"));
        // The installed tag is written last, so a clear cut short leaves no matching tag behind
        // and the next run clears again.
        status = ZwSetValueKey(persistent, &valueName, 0, REG_SZ, tag,
                               static_cast<ULONG>((wcslen_w(tag) + 1) * sizeof(WCHAR)));
    }
// Every path ends here; each buffer and handle is released only if it was taken.
done:
    if (stored != nullptr) ExFreePoolWithTag(stored, pooltag::kRegistryData);
    if (installed != nullptr) ExFreePoolWithTag(installed, pooltag::kRegistryData);
    if (tag != nullptr) ExFreePoolWithTag(tag, pooltag::kString);
    if (persistent != nullptr) ZwClose(persistent);
    if (parameters != nullptr) ZwClose(parameters);
    return status;
}
