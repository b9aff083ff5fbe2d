// advapi32 of the stand-in: the registry calls, served by the machine's one
// registry (predefined keys, HKEY_CLASSES_ROOT as the merged view), and the
// event provider calls, whose events the machine records.
#include "win32_private.h"

#include "evntprov.h"

#include <cstring>
#include <string>
#include <vector>

using win32sim::Op;
using namespace win32impl;

namespace {

std::uint64_t KeyValue(HKEY key) { return reinterpret_cast<std::uint64_t>(key); }

}  // namespace

extern "C" {

// The subkey travels as a UTF-16 text field and the access mask as a1; *result is set to null
// before the call and receives the reply's r0 only when the machine reports no error, so a failed
// open always leaves a null handle.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    win32sim::Writer w;
    w.Text(FromWide(subKey));
    Reply r;
    Call(Op::RegOpenKey, {KeyValue(key), desired}, w.Data(), &r);
    if (r.header.error == 0) *result = reinterpret_cast<HKEY>(r.header.r[0]);
    return static_cast<LSTATUS>(r.header.error);
}

// The subkey is required here. On success r1 carries the disposition, which is written only when
// the caller asked for it.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD options, REGSAM desired,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    if (!result || !subKey) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;  // volatile keys are not modelled
    win32sim::Writer w;
    w.Text(FromWide(subKey));
    Reply r;
    Call(Op::RegCreateKey, {KeyValue(key), desired}, w.Data(), &r);
    if (r.header.error == 0) {
        *result = reinterpret_cast<HKEY>(r.header.r[0]);
        if (disposition) *disposition = static_cast<DWORD>(r.header.r[1]);
    }
    return static_cast<LSTATUS>(r.header.error);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD bytes) {
    if (!data && bytes != 0) return ERROR_NOACCESS;
    // The value and its name must fit in one message of kMaxMessage bytes, so data is capped at
    // half of it: 131072 bytes are sent, while 131073 fail at once without any request.
    if (bytes > win32sim::kMaxMessage / 2) return ERROR_NOT_ENOUGH_MEMORY;
    win32sim::Writer w;
    w.Text(FromWide(valueName));
    w.Bytes(data, bytes);
    Reply r;
    Call(Op::RegSetValue, {KeyValue(key), type}, w.Data(), &r);
    return static_cast<LSTATUS>(r.header.error);
}

// With no buffer, capacity 0 asks only for the size. On ERROR_MORE_DATA the type and needed size
// are still reported so the caller can grow its buffer, but data is copied only on full success.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD bytes) {
    if (data && !bytes) return ERROR_INVALID_PARAMETER;
    DWORD capacity = data ? *bytes : 0;
    win32sim::Writer w;
    w.Text(FromWide(valueName));
    Reply r;
    Call(Op::RegQueryValue, {KeyValue(key), capacity, data ? 1u : 0u}, w.Data(), &r);
    if (r.header.error != 0 && r.header.error != ERROR_MORE_DATA) return static_cast<LSTATUS>(r.header.error);
    if (type) *type = static_cast<DWORD>(r.header.r[0]);
    if (bytes) *bytes = static_cast<DWORD>(r.header.r[1]);
    if (r.header.error == 0 && data && !r.payload.empty()) std::memcpy(data, r.payload.data(), r.payload.size());
    return static_cast<LSTATUS>(r.header.error);
}

// The caller's capacity is not sent, so the machine returns the whole name and the fit is checked
// here. A 3-character name like "Run" needs *nameChars of at least 4 for its NUL; with less,
// ERROR_MORE_DATA returns and *nameChars is left as given.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPWSTR, LPDWORD, PFILETIME lastWrite) {
    if (!name || !nameChars) return ERROR_INVALID_PARAMETER;
    Reply r;
    Call(Op::RegEnumKey, {KeyValue(key), index}, &r);
    if (r.header.error != 0) return static_cast<LSTATUS>(r.header.error);
    std::size_t chars = r.payload.size() / 2;
    if (chars + 1 > *nameChars) return ERROR_MORE_DATA;
    if (chars) std::memcpy(name, r.payload.data(), chars * 2);
    name[chars] = 0;
    *nameChars = static_cast<DWORD>(chars);
    // The reply carries no write time, so a zeroed FILETIME is reported.
    if (lastWrite) *lastWrite = FILETIME{};
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataBytes) {
    if (!name || !nameChars || reserved || (data && !dataBytes)) return ERROR_INVALID_PARAMETER;
    const DWORD capacity = data ? *dataBytes : 0;
    Reply r;
    Call(Op::RegEnumValue, {KeyValue(key), index, capacity, data ? 1u : 0u}, &r);
    if (r.header.error != 0 && r.header.error != ERROR_MORE_DATA) return static_cast<LSTATUS>(r.header.error);
    std::u16string valueName;
    std::vector<std::uint8_t> bytes;
    win32sim::Reader in(r.payload.data(), r.payload.size());
    // A truncated or odd-length payload fails to parse and is reported as invalid data rather than
    // read past its end.
    if (!in.Text(&valueName) || !in.Bytes(&bytes)) return ERROR_INVALID_DATA;
    const auto size = static_cast<DWORD>(r.header.r[1]);
    const bool dataFits = r.header.error == 0;
    // On success the data bytes must match the reported size, because the later copy uses that
    // size.
    if (dataFits && data && bytes.size() != size) return ERROR_INVALID_DATA;
    if (type) *type = static_cast<DWORD>(r.header.r[0]);
    if (dataBytes) *dataBytes = size;
    // Unlike key enumeration, a short name buffer gets back the needed count including the NUL.
    // The call returns before any data is copied.
    if (valueName.size() + 1 > *nameChars) {
        *nameChars = static_cast<DWORD>(valueName.size() + 1);
        return ERROR_MORE_DATA;
    }
    if (!valueName.empty()) std::memcpy(name, valueName.data(), valueName.size() * sizeof(WCHAR));
    name[valueName.size()] = 0;
    *nameChars = static_cast<DWORD>(valueName.size());
    // The name is delivered even when the data did not fit; *dataBytes then already holds the size
    // the caller must provide.
    if (!dataFits) return ERROR_MORE_DATA;
    if (data && size != 0) std::memcpy(data, bytes.data(), size);
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    win32sim::Writer w;
    w.Text(FromWide(subKey));
    Reply r;
    Call(Op::RegDeleteKey, {KeyValue(key)}, w.Data(), &r);
    return static_cast<LSTATUS>(r.header.error);
}

LSTATUS RegCloseKey(HKEY key) {
    Reply r;
    Call(Op::RegCloseKey, {KeyValue(key)}, &r);
    return static_cast<LSTATUS>(r.header.error);
}

// --- event providers ---

ULONG EventRegister(const GUID* providerId, PENABLECALLBACK, PVOID, PREGHANDLE regHandle) {
    // The handle is cleared before the argument checks, so a caller reading it after any failure
    // sees 0.
    if (regHandle) *regHandle = 0;
    if (!providerId || !regHandle) return ERROR_INVALID_PARAMETER;
    win32sim::Writer w;
    w.Bytes(providerId, sizeof *providerId);
    Reply r;
    Call(Op::EventRegister, {}, w.Data(), &r);
    if (r.header.error == 0) *regHandle = r.header.r[0];
    return r.header.error;
}

ULONG EventUnregister(REGHANDLE regHandle) {
    Reply r;
    Call(Op::EventUnregister, {regHandle}, &r);
    return r.header.error;
}

BOOLEAN EventEnabled(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor) {
    if (!eventDescriptor) return FALSE;
    Reply r;
    Call(Op::EventEnabled, {regHandle, eventDescriptor->Level, eventDescriptor->Keyword}, &r);
    // A missing descriptor or a failed call counts as not enabled.
    return r.header.error == 0 && r.header.r[0] != 0;
}

ULONG EventWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, ULONG userDataCount,
                 PEVENT_DATA_DESCRIPTOR userData) {
    // At most 128 items and 64 KiB of item data are sent. The running total is checked after each
    // item, so the loop stops at the first item that passes the limit.
    constexpr ULONG kMaxItems = 128;
    constexpr std::size_t kMaxBytes = 64 * 1024;
    if (!eventDescriptor || (userDataCount != 0 && !userData) || userDataCount > kMaxItems) {
        return ERROR_INVALID_PARAMETER;
    }
    std::size_t total = 0;
    for (ULONG i = 0; i < userDataCount; ++i) {
        if (userData[i].Size != 0 && userData[i].Ptr == 0) return ERROR_INVALID_PARAMETER;
        total += userData[i].Size;
        if (total > kMaxBytes) return ERROR_ARITHMETIC_OVERFLOW;
    }
    // The descriptor is packed into the protocol's 16-byte layout: id at bytes 0–1, then version,
    // channel, level and opcode, task at 6–7, keyword at 8–15.
    std::uint8_t descriptor[16] = {};
    const EVENT_DESCRIPTOR& d = *eventDescriptor;
    std::memcpy(descriptor, &d.Id, 2);
    descriptor[2] = d.Version;
    descriptor[3] = d.Channel;
    descriptor[4] = d.Level;
    descriptor[5] = d.Opcode;
    std::memcpy(descriptor + 6, &d.Task, 2);
    std::memcpy(descriptor + 8, &d.Keyword, 8);
    win32sim::Writer w;
    w.Bytes(descriptor, sizeof descriptor);
    for (ULONG i = 0; i < userDataCount; ++i)
        w.Bytes(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(userData[i].Ptr)), userData[i].Size);
    Reply r;
    Call(Op::EventWrite, {regHandle}, w.Data(), &r);
    return r.header.error;
}

}  // extern "C"
