// The on-demand readers and the writers of the device registry
// configuration: restart request, subdevice blocking, device latency, the
// persisted clock source and sample rate, and the stream settings.
#include "device_settings.h"

#include <registry.h>

namespace {

// Opens the device key of the physical device object and the given chain of
// subkeys for reading. Closes everything it opened on failure.
class KeyChain {
public:
    // Closes every key still open in the chain, so each early return in the readers below releases
    // its handles.
    ~KeyChain() { Close(); }

    // Must be the first call on a chain, because Open needs a parent. A null physical device
    // object is refused before the registry is touched, and a failed open leaves the chain empty.
    NTSTATUS OpenDevice(PDEVICE_OBJECT pdo, ACCESS_MASK access) {
        if (pdo == nullptr) return STATUS_INVALID_PARAMETER;
        HANDLE key = nullptr;
        NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, access, &key);
        if (NT_SUCCESS(status)) keys_[count_++] = key;
        return status;
    }
    // Opens (or creates) `name` under the last key opened.
    NTSTATUS Open(const WCHAR* name, ACCESS_MASK access, bool create = false) {
        // Refuses when no parent is open or when all four slots are used. Nothing is added on
        // failure, so the handles already open stay closed by the destructor.
        if (count_ == 0 || count_ == kMax) return STATUS_INVALID_PARAMETER;
        HANDLE key = nullptr;
        NTSTATUS status = OpenOrCreateRegistryKey(&key, keys_[count_ - 1], name, access, create);
        if (NT_SUCCESS(status)) keys_[count_++] = key;
        return status;
    }
    // The innermost key opened, which is where the readers look for their values; null on an empty
    // chain.
    HANDLE Last() const { return count_ == 0 ? nullptr : keys_[count_ - 1]; }
    // Closes the keys in reverse order, child before parent, and leaves the chain empty so it can
    // be reused.
    void Close() {
        while (count_ > 0) ZwClose(keys_[--count_]);
    }

private:
    // Deepest chain the readers need: device key, Config, StreamFormatIn_NN, DeviceLatency.
    static constexpr u32 kMax = 4;
    HANDLE keys_[kMax] = {};
    u32 count_ = 0;
};

// Writes a REG_DWORD and returns the status of ZwSetValueKey unchanged.
NTSTATUS WriteDword(HANDLE key, const WCHAR* name, u32 value) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
}

// Reads one DWORD from the device key's Settings subkey. A missing Settings key fails here because
// it is opened without create.
NTSTATUS ReadSettingsDword(PDEVICE_OBJECT pdo, const WCHAR* name, u32* value) {
    KeyChain keys;
    NTSTATUS status = keys.OpenDevice(pdo, kKeyReadAccess);
    if (NT_SUCCESS(status)) status = keys.Open(WIDE("Settings"), kKeyReadAccess);
    if (NT_SUCCESS(status)) status = ReadRegistryDwordRow(keys.Last(), {name, RegistryStore::Word, value, 0, 0}, nullptr);
    return status;
}

}  // namespace

// Builds a USB control request from the four DWORDs under Config\RestartDeviceRequest. All four
// values must be present, and the first one that fails to read ends the call with its status.
NTSTATUS ReadRestartDeviceRequest(PDEVICE_OBJECT pdo, UsbControlRequest* request) {
    FW_PASSIVE_CODE();
    KeyChain keys;
    NTSTATUS status = keys.OpenDevice(pdo, kKeyReadAccess);
    if (NT_SUCCESS(status)) status = keys.Open(WIDE("Config"), kKeyReadAccess);
    if (NT_SUCCESS(status)) status = keys.Open(WIDE("RestartDeviceRequest"), kKeyReadAccess);
    if (!NT_SUCCESS(status)) return status;

    const WCHAR* const names[] = {WIDE("RequestType"), WIDE("RequestCode"), WIDE("RequestValue"), WIDE("RequestIndex")};
    u32 values[4] = {};
    for (u32 i = 0; i < 4; ++i) {
        status = ReadRegistryDwordRow(keys.Last(), {names[i], RegistryStore::Word, &values[i], 0, 0}, nullptr);
        if (!NT_SUCCESS(status)) return status;
    }
    // RequestType is split like a USB bmRequestType: bit 7 is the direction, bits 6..5 the type
    // and bits 4..0 the recipient. For example, 0x21 gives direction 0, type 1 (class) and
    // recipient 1 (interface), and 0xC0 gives direction 1, type 2 (vendor) and recipient 0.
    const u32 type = (values[0] >> 5) & 0x3;
    const u32 recipient = values[0] & 0x1F;
    // Only class and vendor requests pass; standard (0) and reserved (3) types are refused.
    if (type != 1 && type != 2) return static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER);
    if (recipient > 3) return static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER);
    request->direction = (values[0] & 0x80) != 0 ? 1 : 0;
    request->type = static_cast<UCHAR>(type);
    request->recipient = static_cast<UCHAR>(recipient);
    // Only the low bits that fit each field are kept, so 0x1FF as RequestCode becomes 0xFF.
    request->bRequest = static_cast<UCHAR>(values[1] & 0xFF);
    request->wValue = static_cast<USHORT>(values[2] & 0xFFFF);
    request->wIndex = static_cast<USHORT>(values[3] & 0xFFFF);
    return STATUS_SUCCESS;
}

// Decides from the registry whether to skip an interface whose descriptor bytes are d, with
// interface number, class, subclass and protocol at offsets 2, 5, 6 and 7.
bool IsInterfaceBlocked(PDEVICE_OBJECT pdo, const UCHAR* d) {
    FW_PASSIVE_CODE();
    const UCHAR number = d[2];
    const UCHAR cls = d[5];
    const UCHAR subClass = d[6];
    const UCHAR protocol = d[7];
    KeyChain keys;
    if (NT_SUCCESS(keys.OpenDevice(pdo, kKeyReadAccess)) && NT_SUCCESS(keys.Open(WIDE("Config"), kKeyReadAccess))) {
        WCHAR name[44];
        u32 value = 0;
        // The value named after the interface number, such as Block_IFC_03, is tried first; when
        // present, it decides alone.
        if (NT_SUCCESS(RtlStringCchPrintfW(name, 44, WIDE("Block_IFC_%02X"), number)) &&
            NT_SUCCESS(ReadRegistryDwordRow(keys.Last(), {name, RegistryStore::Word, &value, 0, 0}, nullptr))) {
            return value != 0;
        }
        // The value named after the class, subclass and protocol triple is tried only when no
        // per-number value was read.
        if (NT_SUCCESS(RtlStringCchPrintfW(name, 44, WIDE("Block_CLASS_%02X_SUBCLASS_%02X_PROT_%02X"), cls, subClass,
                                           protocol)) &&
            NT_SUCCESS(ReadRegistryDwordRow(keys.Last(), {name, RegistryStore::Word, &value, 0, 0}, nullptr))) {
            return value != 0;
        }
    }
    // When neither value is readable, including when Config cannot be opened, this one class,
    // subclass and protocol triple is blocked by default.
    return cls == 0xFF && subClass == 0xF0 && protocol == 0x00;
}

// Reads the latency in microseconds from Config\StreamFormatIn_NN or
// StreamFormatOut_NN\DeviceLatency, where NN is the alternate setting in two digits and the value
// is named by the rate. For example, alternate setting 2 at 48000 Hz gives
// StreamFormatOut_02\DeviceLatency and the value 48000.
NTSTATUS ReadDeviceLatency(PDEVICE_OBJECT pdo, bool in, u8 alternateSetting, u32 sampleRate, u32* latencyUs,
                           void* logObject) {
    FW_PASSIVE_CODE();
    *latencyUs = 0;
    KeyChain keys;
    NTSTATUS status = keys.OpenDevice(pdo, kKeyReadAccess);
    if (NT_SUCCESS(status)) status = keys.Open(WIDE("Config"), kKeyReadAccess);
    if (!NT_SUCCESS(status)) return status;
    // The name buffer comes from pool rather than the stack; it holds the subkey name first and is
    // then reused for the value name.
    constexpr u32 kChars = 512;  // 1024 bytes
    auto* name = static_cast<WCHAR*>(AllocateZeroedPool(NonPagedPoolNx, kChars * sizeof(WCHAR), pooltag::kString));
    if (name == nullptr) return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    status = RtlStringCchPrintfW(name, kChars, in ? WIDE("StreamFormatIn_%02u") : WIDE("StreamFormatOut_%02u"),
                                 static_cast<u32>(alternateSetting));
    if (NT_SUCCESS(status)) status = keys.Open(name, kKeyReadAccess);
    if (NT_SUCCESS(status)) status = keys.Open(WIDE("DeviceLatency"), kKeyReadAccess);
    if (NT_SUCCESS(status)) status = RtlStringCchPrintfW(name, kChars, WIDE("%u"), sampleRate);
    u32 value = 0;
    if (NT_SUCCESS(status)) status = ReadRegistryDwordRow(keys.Last(), {name, RegistryStore::Word, &value, 0, 0}, nullptr);
    // A value over kMaxDeviceLatencyUs is logged and refused, and the output stays 0.
    if (NT_SUCCESS(status) && value > kMaxDeviceLatencyUs) {
        // Logged with its key: the value's own name is only the rate.
        if (NT_SUCCESS(RtlStringCchPrintfW(name, kChars, WIDE("DeviceLatency\\%u"), sampleRate))) {
            LogRegistryValueOutOfRange(logObject, name, value);
        }
        status = STATUS_INVALID_PARAMETER;
    }
    // The output is written only on full success, so every failure path leaves the 0 set at entry.
    if (NT_SUCCESS(status)) *latencyUs = value;
    ExFreePoolWithTag(name, pooltag::kString);
    return status;
}

// Both outputs are zeroed first, so a failed read yields unit id 0 or rate 0.
NTSTATUS ReadLastClockSource(PDEVICE_OBJECT pdo, u8* unitId) {
    *unitId = 0;
    u32 value = 0;
    NTSTATUS status = ReadSettingsDword(pdo, WIDE("LastClockSourceUnitId"), &value);
    // Only the low byte is kept, so 0x134 becomes unit 0x34.
    if (NT_SUCCESS(status)) *unitId = static_cast<u8>(value & 0xFF);
    return status;
}

NTSTATUS ReadLastSampleRate(PDEVICE_OBJECT pdo, u32* rate) {
    *rate = 0;
    u32 value = 0;
    NTSTATUS status = ReadSettingsDword(pdo, WIDE("LastSampleRate"), &value);
    if (NT_SUCCESS(status)) *rate = value;
    return status;
}

// Opens Settings with create, so the first save on a new device makes the subkey.
NTSTATUS WriteSettingsDword(PDEVICE_OBJECT pdo, const WCHAR* name, u32 value) {
    FW_PASSIVE_CODE();
    KeyChain keys;
    NTSTATUS status = keys.OpenDevice(pdo, kKeyReadWriteAccess);
    if (NT_SUCCESS(status)) status = keys.Open(WIDE("Settings"), kKeyReadWriteAccess, true);
    if (!NT_SUCCESS(status)) return status;
    // Success is returned once the key is open, whatever the write does.
    WriteDword(keys.Last(), name, value);  // a failed write is not reported
    return STATUS_SUCCESS;
}

// Writes the three stream settings in order, each independently. A failing write does not stop the
// next and is not reported.
NTSTATUS SaveStreamSettings(PDEVICE_OBJECT pdo, const DeviceSettings& settings) {
    FW_PASSIVE_CODE();
    KeyChain keys;
    NTSTATUS status = keys.OpenDevice(pdo, kKeyReadWriteAccess);
    if (NT_SUCCESS(status)) status = keys.Open(WIDE("Settings"), kKeyReadWriteAccess, true);
    if (!NT_SUCCESS(status)) return status;
    WriteDword(keys.Last(), WIDE("DeviceStreamingMode"), settings.deviceStreamingMode);
    WriteDword(keys.Last(), WIDE("PreferredStreamFormatIn"), settings.preferredStreamFormatIn);
    WriteDword(keys.Last(), WIDE("PreferredStreamFormatOut"), settings.preferredStreamFormatOut);
    return STATUS_SUCCESS;
}
