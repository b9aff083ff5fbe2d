// RtlQueryRegistryValues and RtlQueryRegistryValuesEx (same contract), built
// on the Zw* key routines.
//
// Each table entry names a value (or, with a null name, every value of the
// key). Without RTL_QUERY_REGISTRY_NOEXPAND a REG_EXPAND_SZ is expanded and
// delivered as REG_SZ, and a REG_MULTI_SZ is delivered as one REG_SZ call per
// string (so a caller reading it as one REG_SZ keeps the last string). With
// NOEXPAND the stored bytes go out in one call with their own type. Zero-length
// data is passed as a valid pointer with length 0. A query routine that fails
// ends the whole query with its status. The routines get copies of the data:
// they may call the registry themselves.

#include "simregistry.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Zero-length data still gets a non-null pointer. This zeroed block serves as that pointer for
// direct stores and for query routines.
const UCHAR kEmptyData[8] = {};

// One value as read from a key or built from an entry's defaults: its name, its registry type and
// its data bytes as stored, terminators included.
struct RawValue {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};

// Stops the verifier when the query runs above PASSIVE_LEVEL. The routine name only labels the
// report.
void CheckPassive(const char* routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) simk::VerifierStop("%s called at IRQL %d (must be PASSIVE_LEVEL)", routine, irql);
}

// Builds a counted view over s without copying. Length and MaximumLength are the byte count
// without the terminator, and Buffer points into s, so the result is valid only while s lives
// unchanged.
UNICODE_STRING Counted(const std::u16string& s) {
    UNICODE_STRING u;
    u.Length = static_cast<USHORT>(s.size() * 2);
    u.MaximumLength = u.Length;
    u.Buffer = const_cast<PWSTR>(s.c_str());
    return u;
}

// Opens name beneath root. KEY_SET_VALUE is requested alongside read access because
// RTL_QUERY_REGISTRY_DELETE entries remove values through the key they read from.
NTSTATUS OpenRelative(HANDLE root, const std::u16string& name, HANDLE* out) {
    UNICODE_STRING u = Counted(name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(out, KEY_READ | KEY_SET_VALUE, &oa);
}

// Reads one value through the handle; grows the buffer as the kernel says.
NTSTATUS ReadValue(HANDLE key, const std::u16string& name, RawValue* out) {
    UNICODE_STRING u = Counted(name);
    // Starts at 64 bytes. On an overflow status the required size comes back in needed, and the
    // buffer is resized to it and the query retried, so a value that grows between calls only
    // costs another round.
    std::vector<UCHAR> buffer(64);
    for (;;) {
        ULONG needed = 0;
        NTSTATUS status = ZwQueryValueKey(key, &u, KeyValuePartialInformation, buffer.data(),
                                          static_cast<ULONG>(buffer.size()), &needed);
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            buffer.resize(needed);
            continue;
        }
        if (!NT_SUCCESS(status)) return status;
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        out->name = name;
        out->type = info->Type;
        // The data starts 12 bytes in, after the three ULONG fields of
        // KEY_VALUE_PARTIAL_INFORMATION. All DataLength bytes are copied, so terminators stored
        // with strings are kept.
        out->data.assign(buffer.data() + 12, buffer.data() + 12 + info->DataLength);
        return STATUS_SUCCESS;
    }
}

// Enumerates values by index until STATUS_NO_MORE_ENTRIES, taking each name from the basic class
// and re-reading the value by name through ReadValue. Everything is gathered before anything is
// delivered, so query routines see a snapshot of the key. Any other failure returns at once.
NTSTATUS ReadAllValues(HANDLE key, std::vector<RawValue>* out) {
    for (ULONG index = 0;; ++index) {
        std::vector<UCHAR> buffer(64);
        NTSTATUS status;
        ULONG needed = 0;
        for (;;) {
            status = ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer.data(),
                                         static_cast<ULONG>(buffer.size()), &needed);
            if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
                buffer.resize(needed);
                continue;
            }
            break;
        }
        if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return status;
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer.data());
        // The name follows the three ULONG header fields. NameLength is in bytes, so halving it
        // gives UTF-16 units; there is no terminator.
        std::u16string name(reinterpret_cast<const char16_t*>(buffer.data() + 12), info->NameLength / 2);
        RawValue v;
        status = ReadValue(key, name, &v);
        if (!NT_SUCCESS(status)) return status;
        out->push_back(std::move(v));
    }
}

// Characters of string data, cut to whole characters.
std::u16string Chars(const std::vector<UCHAR>& data) {
    // A trailing odd byte is dropped: 7 bytes give 3 characters. Embedded terminators stay in the
    // result as characters.
    std::u16string s(data.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
    return s;
}

// Example: u"ab" becomes 6 bytes, 'a', 'b' and one zero unit.
std::vector<UCHAR> Bytes(const std::u16string& s) {  // with one terminator
    std::vector<UCHAR> out((s.size() + 1) * 2, 0);
    if (!s.empty()) std::memcpy(out.data(), s.data(), s.size() * 2);
    return out;
}

// Replaces each %NAME% that simreg::EnvironmentString resolves with its value. An unresolved name,
// an empty name (%%) or an unmatched % leaves the percent sign in place, and scanning goes on at
// the next character. Example: with A set to "x", "%A%y" becomes "xy", while "%B%" with B unset
// stays "%B%".
std::u16string Expand(const std::u16string& text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u'%') {
            std::size_t end = text.find(u'%', i + 1);
            if (end != std::u16string::npos && end > i + 1) {
                if (auto value = simreg::EnvironmentString(text.substr(i + 1, end - i - 1))) {
                    out += *value;
                    i = end + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// One delivery: a name, a type and data, to the routine or (DIRECT) into the
// entry's destination.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const UCHAR* data, ULONG length) {
    // Every direct entry needs a destination. A null EntryContext ends the whole query with
    // STATUS_INVALID_PARAMETER.
    if (entry.EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        auto* dest = static_cast<UNICODE_STRING*>(entry.EntryContext);
        // Strings go into the UNICODE_STRING at EntryContext. An odd trailing byte is dropped, and
        // more than 0xFFFE bytes cannot be described by its USHORT lengths.
        ULONG bytes = length & ~1u;
        if (bytes > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
        // With no buffer supplied, one is allocated from paged pool and left in dest->Buffer for
        // the caller. It is at least 2 bytes, so an empty value still yields a terminated string.
        // A supplied buffer must hold the whole data, stored terminators included.
        if (dest->Buffer == nullptr) {
            ULONG allocate = bytes < 2 ? 2 : bytes;
            dest->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, allocate, POOL_TAG('R', 't', 'l', 'Q')));
            if (dest->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
            dest->MaximumLength = static_cast<USHORT>(allocate);
            dest->Buffer[0] = 0;
        } else if (dest->MaximumLength < bytes) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (bytes) std::memcpy(dest->Buffer, data, bytes);
        ULONG len = bytes;
        // For REG_SZ and REG_EXPAND_SZ, one stored terminator is left out of Length; a
        // REG_MULTI_SZ keeps all of them. Example: "ab" stored as 6 bytes gives Length 4, while
        // "a\0b\0\0" keeps Length 10.
        if (type != REG_MULTI_SZ && len >= 2 && dest->Buffer[len / 2 - 1] == 0) len -= 2;
        dest->Length = static_cast<USHORT>(len);
        return STATUS_SUCCESS;
    }
    // Data of up to four bytes, such as a REG_DWORD, is copied straight over the first bytes of
    // EntryContext, and nothing else is written.
    if (length <= sizeof(ULONG)) {
        if (length) std::memcpy(entry.EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    // Larger data: the destination starts with a signed size. Negative: the
    // data alone is stored; positive: {length, type, data}.
    LONG size = 0;
    std::memcpy(&size, entry.EntryContext, sizeof(size));
    if (size < 0) {
        // The negation goes through LONGLONG so that LONG's minimum does not overflow. Example: a
        // size field of -16 accepts up to 16 bytes, written from offset 0 over the size field
        // itself.
        if (static_cast<ULONG>(-static_cast<LONGLONG>(size)) < length) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(entry.EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    // A positive size must also cover the 8-byte header. Size 16 accepts at most 8 data bytes,
    // stored after the length and the type.
    if (static_cast<ULONG>(size) < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<UCHAR*>(entry.EntryContext);
    std::memcpy(out, &length, sizeof(ULONG));
    std::memcpy(out + sizeof(ULONG), &type, sizeof(ULONG));
    std::memcpy(out + 2 * sizeof(ULONG), data, length);
    return STATUS_SUCCESS;
}

// Hands one value to the entry. DIRECT entries store into EntryContext. Otherwise the query
// routine, if there is one, gets the name, type, data, length, the caller's context and the
// entry's EntryContext, and its status becomes the result. An entry with neither succeeds and does
// nothing.
NTSTATUS DeliverOne(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type,
                    const std::vector<UCHAR>& data, PVOID context) {
    const UCHAR* p = data.empty() ? kEmptyData : data.data();
    const ULONG length = static_cast<ULONG>(data.size());
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(entry, type, p, length);
    if (entry.QueryRoutine == nullptr) return STATUS_SUCCESS;
    // The routine gets a writable name whose terminator std::u16string keeps after its data.
    std::u16string nameCopy = name;  // terminated, writable
    // The routine may keep or change nothing of ours: it gets a private copy.
    std::vector<UCHAR> copy(data);
    return entry.QueryRoutine(nameCopy.data(), type, copy.empty() ? const_cast<UCHAR*>(kEmptyData) : copy.data(),
                              length, context, entry.EntryContext);
}

// With TYPECHECK, the top byte of DefaultType names the expected type. REG_NONE there accepts any
// type; any other stored type fails the query with STATUS_OBJECT_TYPE_MISMATCH before any
// conversion.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const RawValue& v, PVOID context) {
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
        ULONG expected = entry.DefaultType >> 24;
        if (expected != REG_NONE && expected != v.type) return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if ((entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0) {
        if (v.type == REG_EXPAND_SZ) {
            // Expansion stops at the first stored terminator. The expanded text goes out as REG_SZ
            // with one terminator added, and DIRECT entries get this conversion too.
            std::u16string text = Chars(v.data);
            text = text.substr(0, text.find(u'\0'));
            return DeliverOne(entry, v.name, REG_SZ, Bytes(Expand(text)), context);
        }
        // For DIRECT entries a REG_MULTI_SZ is not split; StoreDirect stores it whole, with its
        // terminators.
        if (v.type == REG_MULTI_SZ && (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) == 0) {
            std::u16string all = Chars(v.data);
            std::vector<std::u16string> strings;
            std::size_t start = 0;
            // Each terminator ends one string, and an empty string, as at the final double
            // terminator, stops the scan. Example: "a\0bc\0\0" yields "a" and "bc", each delivered
            // in order as REG_SZ.
            while (start < all.size()) {
                std::size_t end = all.find(u'\0', start);
                if (end == std::u16string::npos) end = all.size();  // last string without terminator
                if (end == start) break;                             // the empty string ends the list
                strings.push_back(all.substr(start, end - start));
                start = end + 1;
            }
            // A REG_MULTI_SZ with no strings (empty, or starting with a terminator) is delivered
            // once, unconverted, with its own type and bytes.
            if (strings.empty()) return DeliverOne(entry, v.name, REG_MULTI_SZ, v.data, context);
            for (const auto& s : strings) {
                NTSTATUS status = DeliverOne(entry, v.name, REG_SZ, Bytes(s), context);
                if (!NT_SUCCESS(status)) return status;
            }
            return STATUS_SUCCESS;
        }
    }
    return DeliverOne(entry, v.name, v.type, v.data, context);
}

// Builds the data used when a named value is missing. A null DefaultData gives empty data. A
// DefaultLength of 0 means the length is measured: through the terminator for REG_SZ and
// REG_EXPAND_SZ, through the double terminator for REG_MULTI_SZ, and other types stay empty.
// Example: "a\0b\0\0" measures 10 bytes.
std::vector<UCHAR> DefaultBytes(const RTL_QUERY_REGISTRY_TABLE& entry) {
    const auto* p = static_cast<const UCHAR*>(entry.DefaultData);
    ULONG length = entry.DefaultLength;
    if (p == nullptr) return {};
    if (length == 0) {
        const auto* w = static_cast<const char16_t*>(entry.DefaultData);
        if (entry.DefaultType == REG_SZ || entry.DefaultType == REG_EXPAND_SZ) {
            std::size_t n = 0;
            while (w[n]) ++n;
            length = static_cast<ULONG>((n + 1) * 2);
        } else if (entry.DefaultType == REG_MULTI_SZ) {
            std::size_t n = 0;
            while (w[n] || w[n + 1]) ++n;
            length = static_cast<ULONG>((n + 2) * 2);
        }
    }
    return std::vector<UCHAR>(p, p + length);
}

// Each prefix ends in a backslash so that Path can be appended directly. RTL_REGISTRY_ABSOLUTE,
// like any value not listed, gets no prefix.
std::u16string BasePath(ULONG relativeTo) {
    switch (relativeTo) {
    case RTL_REGISTRY_SERVICES: return simreg::kServices + u"\\";
    case RTL_REGISTRY_CONTROL: return simreg::kMachineSystem + u"\\Control\\";
    case RTL_REGISTRY_WINDOWS_NT: return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\Hardware\\DeviceMap\\";
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\.Default\\";
    default: return {};
    }
}

// Walks the table once, in order. A SUBKEY entry makes a subkey of the top key current until the
// next SUBKEY or TOPKEY entry. Named entries read one value and null-named entries read every
// value, each passed through Deliver. The first failure stops the walk, and the handles opened
// here are closed before returning.
NTSTATUS QueryValues(const char* routine, ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                     PVOID Context) {
    CheckPassive(routine);
    if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
    // RTL_REGISTRY_OPTIONAL only changes what a failure to open the path returns. It is masked off
    // before the root is examined.
    const bool optional = (RelativeTo & RTL_REGISTRY_OPTIONAL) != 0;
    const ULONG relative = RelativeTo & ~RTL_REGISTRY_OPTIONAL;

    HANDLE top = nullptr;
    bool ownTop = false;
    // With RTL_REGISTRY_HANDLE, Path carries a key handle that is already open. It becomes the top
    // key and is left open on return.
    if (relative & RTL_REGISTRY_HANDLE) {
        top = const_cast<HANDLE>(static_cast<const void*>(Path));
    } else {
        if (Path == nullptr || relative > RTL_REGISTRY_USER) return STATUS_INVALID_PARAMETER;
        std::u16string full = BasePath(relative);
        std::size_t n = 0;
        while (Path[n]) ++n;
        full.append(Path, n);
        // An absolute path gets no prefix, so it must start with a backslash itself.
        if (relative == RTL_REGISTRY_ABSOLUTE && !full.empty() && full[0] != u'\\') return STATUS_INVALID_PARAMETER;
        UNICODE_STRING u = Counted(full);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        NTSTATUS status = ZwOpenKey(&top, KEY_READ | KEY_SET_VALUE, &oa);
        // With OPTIONAL, a path that cannot be opened makes the query succeed without delivering
        // anything.
        if (!NT_SUCCESS(status)) return optional ? STATUS_SUCCESS : status;
        ownTop = true;
    }

    HANDLE current = top;
    HANDLE sub = nullptr;
    NTSTATUS result = STATUS_SUCCESS;
    // The table ends at the first entry that has no query routine and neither SUBKEY nor DIRECT
    // set.
    for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable;
         e->QueryRoutine != nullptr || (e->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)); ++e) {
        if (e->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            if (sub) ZwClose(sub);
            sub = nullptr;
            current = top;
        }
        if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (e->Name == nullptr) {
                result = STATUS_INVALID_PARAMETER;
                break;
            }
            if (sub) ZwClose(sub);
            sub = nullptr;
            std::size_t n = 0;
            while (e->Name[n]) ++n;
            // The subkey is opened relative to the top key, never relative to a previous subkey.
            // The previous subkey handle is closed first, so at most one is open at a time.
            result = OpenRelative(top, std::u16string(e->Name, n), &sub);
            if (!NT_SUCCESS(result)) break;
            current = sub;
            continue;
        }
        // Refusing null-named DIRECT entries here means that every entry reaching the null-name
        // path below has a query routine.
        if ((e->Flags & RTL_QUERY_REGISTRY_DIRECT) && e->Name == nullptr) {
            result = STATUS_INVALID_PARAMETER;
            break;
        }
        if (e->Name == nullptr) {
            // NOVALUE with a null name calls the routine once, with no name, REG_NONE and no data,
            // whatever the key holds.
            if (e->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
                result = e->QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context, e->EntryContext);
                if (!NT_SUCCESS(result)) break;
                continue;
            }
            std::vector<RawValue> all;
            result = ReadAllValues(current, &all);
            if (!NT_SUCCESS(result)) break;
            for (const auto& v : all) {
                result = Deliver(*e, v, Context);
                if (!NT_SUCCESS(result)) break;
            }
            if (!NT_SUCCESS(result)) break;
            continue;
        }
        std::size_t n = 0;
        while (e->Name[n]) ++n;
        std::u16string name(e->Name, n);
        RawValue v;
        NTSTATUS status = ReadValue(current, name, &v);
        // A missing value fails the query only with REQUIRED. Otherwise nothing is delivered when
        // DefaultType is REG_NONE, or when TYPECHECK is set and DefaultType's top byte carries a
        // type. In every other case the default goes through the same Deliver path as stored data.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
                result = status;
                break;
            }
            if (e->DefaultType == REG_NONE || (e->Flags & RTL_QUERY_REGISTRY_TYPECHECK && e->DefaultType >> 24)) {
                continue;
            }
            v.name = name;
            v.type = e->DefaultType;
            v.data = DefaultBytes(*e);
        } else if (!NT_SUCCESS(status)) {
            result = status;
            break;
        }
        result = Deliver(*e, v, Context);
        if (!NT_SUCCESS(result)) break;
        // DELETE removes the value only after a successful delivery of data actually read from the
        // key, never after a default. The delete's own status is not checked.
        if ((e->Flags & RTL_QUERY_REGISTRY_DELETE) && status == STATUS_SUCCESS) {
            UNICODE_STRING u = Counted(name);
            ZwDeleteValueKey(current, &u);
        }
    }
    // Only handles opened here are closed. A handle passed in through RTL_REGISTRY_HANDLE stays
    // open.
    if (sub) ZwClose(sub);
    if (ownTop) ZwClose(top);
    return result;
}

}  // namespace

// Both exported forms run the same query; only the name given to the IRQL check differs.
extern "C" NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                           PVOID Context, PVOID Environment) {
    return QueryValues("RtlQueryRegistryValues", RelativeTo, Path, QueryTable, Context);
}

extern "C" NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                             PVOID Context, PVOID Environment) {
    return QueryValues("RtlQueryRegistryValuesEx", RelativeTo, Path, QueryTable, Context);
}
