/*
 * Registers a filter's device interface and fills the interface's registry key with the proxy
 * CLSID, the friendly name, an EP\0 subkey with two endpoint values, and then either the EP and FX
 * templates copied from the sound device's ks subkey below its hardware key or the default effects
 * values. RegisterFilterInterface drives the whole path. CopyTemplates opens the template keys,
 * CopyRegistryTree copies one level of subkeys, and CopyRegistryValues copies each value through a
 * pool buffer that it grows as needed. Each step runs only while the earlier ones succeeded, and
 * the first failure is the status returned. Values already written are left in place when a later
 * step fails.
 */
#include "ks_interfaces.h"

#include "ks_device.h"
#include "ks_filter.h"
#include "registry.h"

namespace {

// Room for a subkey name in CopyRegistryTree: 1024 bytes, which is 512 WCHARs.
constexpr ULONG kNameBufferBytes = 1024;
// Starting size of the value-data buffer in CopyRegistryValues, which doubles on demand.
constexpr ULONG kFirstDataBytes = 4096;

// The kernel-streaming proxy that user mode loads for these filters.
constexpr const WCHAR* kProxyClsid = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
constexpr const WCHAR* kNullGuid = u"{00000000-0000-0000-0000-000000000000}";
// Endpoint property keys.
constexpr const WCHAR* kEventDrivenMode = u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},7";
constexpr const WCHAR* kEndpointAssociation = u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},2";

// Counts characters up to the terminator and includes the terminator in the byte count, so for
// "ab" the result is 3 * 2 = 6 bytes.
ULONG WideBytesWithTerminator(const WCHAR* text) {
    ULONG chars = 0;
    while (text[chars] != 0) ++chars;
    return (chars + 1) * sizeof(WCHAR);
}

// ZwSetValueKey takes a non-const data pointer, hence the cast.
NTSTATUS SetValue(HANDLE key, const WCHAR* name, ULONG type, const void* data, ULONG bytes) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), bytes);
}

NTSTATUS SetString(HANDLE key, const WCHAR* name, const WCHAR* text) {
    return SetValue(key, name, REG_SZ, text, WideBytesWithTerminator(text));
}

NTSTATUS SetDword(HANDLE key, const WCHAR* name, ULONG value) {
    return SetValue(key, name, REG_DWORD, &value, sizeof value);
}

// Endpoint and effects templates of the sound device: <hardware key>\<blob
// subkey>\ks\EP and ks\FX. *fxCopied tells whether an effects template was
// copied.
NTSTATUS CopyTemplates(const KsFilterBlob& blob, HANDLE interfaceKey, bool* fxCopied) {
    *fxCopied = false;
    // Templates are optional: a missing subkey name, device object or key level below ends the
    // copy with success rather than failure.
    if (blob.RegistrySubkey[0] == 0 || blob.DeviceObject == nullptr) return STATUS_SUCCESS;
    RegistryKey hardware;
    if (!NT_SUCCESS(hardware.OpenDevice(blob.DeviceObject, KEY_READ))) return STATUS_SUCCESS;
    RegistryKey sound;
    if (!NT_SUCCESS(sound.Open(hardware.Get(), blob.RegistrySubkey, KEY_READ))) return STATUS_SUCCESS;
    RegistryKey ks;
    if (!NT_SUCCESS(ks.Open(sound.Get(), u"ks", KEY_READ))) return STATUS_SUCCESS;

    // A template that is not there is skipped.
    RegistryKey source;
    // An EP template's subkeys land under interfaceKey\EP, next to the EP\0 written earlier, and a
    // template subkey named 0 overwrites those values.
    if (NT_SUCCESS(source.Open(ks.Get(), u"EP", KEY_READ))) {
        RegistryKey target;
        NTSTATUS status = target.Open(interfaceKey, u"EP", KEY_ALL_ACCESS, true);
        if (NT_SUCCESS(status)) status = CopyRegistryTree(source.Get(), target.Get());
        if (!NT_SUCCESS(status)) return status;
    }
    // FX is copied only when the blob asks for audio effects, and fxCopied is set only after that
    // copy succeeded.
    if ((blob.Flags & KS_FILTER_FLAG_AUDIO_EFFECTS) && NT_SUCCESS(source.Open(ks.Get(), u"FX", KEY_READ))) {
        RegistryKey target;
        NTSTATUS status = target.Open(interfaceKey, u"FX", KEY_ALL_ACCESS, true);
        if (NT_SUCCESS(status)) status = CopyRegistryTree(source.Get(), target.Get());
        if (!NT_SUCCESS(status)) return status;
        *fxCopied = true;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// PASSIVE_LEVEL.
NTSTATUS RegisterFilterInterface(KsFilter* filter, const GUID& category, bool keepLink) {
    FW_PASSIVE_CODE();
    const KsFilterBlob& blob = filter->Blob();
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, blob.ReferenceString);
    UNICODE_STRING link{};
    NTSTATUS status =
        IoRegisterDeviceInterface(filter->Device()->Device()->PhysicalDeviceObject, &category, &reference, &link);
    if (!NT_SUCCESS(status)) return status;
    if (keepLink) status = filter->KeepLinkName(link);

    HANDLE interfaceKey = nullptr;
    // The link string is freed right after this call on every path, so it lives only across
    // KeepLinkName and the key opening.
    if (NT_SUCCESS(status)) status = IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &interfaceKey);
    RtlFreeUnicodeString(&link);
    if (!NT_SUCCESS(status)) return status;

    status = SetString(interfaceKey, u"CLSID", kProxyClsid);
    if (NT_SUCCESS(status)) status = SetString(interfaceKey, u"FriendlyName", blob.FriendlyName);
    // EP\0 is written before CopyTemplates so that a template's own EP\0 values can overwrite
    // these defaults.
    if (NT_SUCCESS(status)) {
        RegistryKey ep;
        RegistryKey ep0;
        status = ep.Open(interfaceKey, u"EP", KEY_ALL_ACCESS, true);
        if (NT_SUCCESS(status)) status = ep0.Open(ep.Get(), u"0", KEY_ALL_ACCESS, true);
        if (NT_SUCCESS(status)) status = SetDword(ep0.Get(), kEventDrivenMode, 1);
        if (NT_SUCCESS(status)) status = SetString(ep0.Get(), kEndpointAssociation, kNullGuid);
    }
    bool fxCopied = false;
    if (NT_SUCCESS(status)) status = CopyTemplates(blob, interfaceKey, &fxCopied);
    // The default effects are written only when effects are flagged and no FX template was found
    // to copy.
    if (NT_SUCCESS(status) && (blob.Flags & KS_FILTER_FLAG_AUDIO_EFFECTS) && !fxCopied) {
        status = WriteDefaultEffects(interfaceKey);
    }
    // The interface key is closed on every path once it has been opened.
    ZwClose(interfaceKey);
    return status;
}

NTSTATUS CopyRegistryTree(HANDLE source, HANDLE destination) {
    FW_PASSIVE_CODE();
    constexpr u32 kNameChars = kNameBufferBytes / sizeof(WCHAR);
    auto* name = static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, kNameBufferBytes, kRegistryNameTag));
    if (name == nullptr) return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    NTSTATUS status = STATUS_SUCCESS;
    // Stops at the first failure, which leaves the subkeys already copied in place. Each subkey
    // gets its values only, not its own subkeys.
    for (u32 index = 0;; ++index) {
        status = EnumerateSubkeyName(source, index, name, kNameChars);
        // Running out of subkeys is the normal end of the walk, not an error.
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status)) break;
        RegistryKey from;
        RegistryKey to;
        status = from.Open(source, name, KEY_READ);
        if (NT_SUCCESS(status)) status = to.Open(destination, name, KEY_ALL_ACCESS, true);
        if (NT_SUCCESS(status)) status = CopyRegistryValues(from.Get(), to.Get());
        if (!NT_SUCCESS(status)) break;
    }
    ExFreePoolWithTag(name, kRegistryNameTag);
    return status;
}

NTSTATUS CopyRegistryValues(HANDLE source, HANDLE destination) {
    FW_PASSIVE_CODE();
    // A value's name: the basic record with up to 255 characters and a terminator.
    constexpr ULONG kNameInfoBytes = sizeof(KEY_VALUE_BASIC_INFORMATION) + 256 * sizeof(WCHAR);
    auto* nameInfo =
        static_cast<KEY_VALUE_BASIC_INFORMATION*>(AllocateZeroedPool(PagedPool, kNameInfoBytes, kRegistryNameTag));
    if (nameInfo == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG dataBytes = kFirstDataBytes;
    auto* data =
        static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(AllocateZeroedPool(PagedPool, dataBytes, kRegistryDataTag));
    if (data == nullptr) {
        ExFreePoolWithTag(nameInfo, kRegistryNameTag);
        return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    }

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG index = 0;; ++index) {
        ULONG length = 0;
        RtlZeroMemory(nameInfo, kNameInfoBytes);
        // A name longer than this record holds makes the enumeration fail, and that status ends
        // the copy.
        status = ZwEnumerateValueKey(source, index, KeyValueBasicInformation, nameInfo, kNameInfoBytes, &length);
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status)) break;
        UNICODE_STRING valueName;
        valueName.Buffer = nameInfo->Name;
        // NameLength is in bytes and the name is not terminated, so the counted string uses it as
        // its length.
        valueName.Length = static_cast<USHORT>(nameInfo->NameLength);
        valueName.MaximumLength = valueName.Length;

        // Read the data, doubling the buffer while a value fills it.
        for (;;) {
            status = ZwQueryValueKey(source, &valueName, KeyValuePartialInformation, data, dataBytes, &length);
            // Any result other than a too-small buffer ends the retry loop, whether it is success
            // or another error.
            if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) break;
            ExFreePoolWithTag(data, kRegistryDataTag);
            // The grown buffer is kept for later values. For example, a value whose record needs
            // 10000 bytes fails at 4096 and 8192 and fits at 16384.
            dataBytes *= 2;
            data = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(
                AllocateZeroedPool(PagedPool, dataBytes, kRegistryDataTag));
            if (data == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
        }
        if (!NT_SUCCESS(status)) break;
        // The source value's type and bytes are written under the same name, replacing any
        // destination value of that name.
        status = ZwSetValueKey(destination, &valueName, 0, data->Type, data->Data, data->DataLength);
        if (!NT_SUCCESS(status)) break;
    }
    // data is null only after a failed regrowth, and that buffer was already freed.
    if (data != nullptr) ExFreePoolWithTag(data, kRegistryDataTag);
    ExFreePoolWithTag(nameInfo, kRegistryNameTag);
    return status;
}

NTSTATUS WriteDefaultEffects(HANDLE interfaceKey) {
    FW_PASSIVE_CODE();
    struct Value {
        const WCHAR* name;
        const WCHAR* text;
    };
    static constexpr Value kStrings[] = {
        {u"{B725F130-47EF-101A-A5F1-02608C9EEBAC},10", u"Microsoft Audio Home Theater Effects"},
        {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},1", u"{62dc1a93-ae24-464c-a43e-452f824c4250}"},
        {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},2", u"{637c490d-eee3-4c0a-973f-371958802da2}"},
        {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},3", u"{5860E1C5-F95C-4a7a-8EC8-8AEF24F379A1}"},
        {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},0", u"{00000000-0000-0000-0000-000000000000}"},
        {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},5", u"{62dc1a93-ae24-464c-a43e-452f824c4250}"},
        {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},6", u"{637c490d-eee3-4c0a-973f-371958802da2}"},
    };
    // One string and the closing empty string.
    static constexpr WCHAR kProcessingMode[] = u"{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}\0";
    static constexpr const WCHAR* kModeValues[] = {u"{D3993A3F-99C2-4402-B5EC-A92A0367664B},5",
                                                   u"{D3993A3F-99C2-4402-B5EC-A92A0367664B},6"};

    RegistryKey fx;
    RegistryKey fx0;
    // The boolean argument creates FX and FX\0 when they are missing. If either open fails, both
    // loops are skipped and the status is returned.
    NTSTATUS status = fx.Open(interfaceKey, u"FX", KEY_ALL_ACCESS, true);
    if (NT_SUCCESS(status)) status = fx0.Open(fx.Get(), u"0", KEY_ALL_ACCESS, true);
    for (const Value& v : kStrings) {
        if (!NT_SUCCESS(status)) break;
        status = SetString(fx0.Get(), v.name, v.text);
    }
    for (const WCHAR* name : kModeValues) {
        if (!NT_SUCCESS(status)) break;
        // sizeof counts the 38-character string, the explicit zero and the literal's terminator,
        // which is 40 WCHARs or 80 bytes, so the multi-string ends with two zeros.
        status = SetValue(fx0.Get(), name, REG_MULTI_SZ, kProcessingMode, sizeof kProcessingMode);
    }
    return status;
}
