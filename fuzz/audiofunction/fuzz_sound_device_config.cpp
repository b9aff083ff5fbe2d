// Reads sound device profiles and sound device configurations from an
// arbitrary registry: values of any type and length under the keys the
// readers open, key names of any length (beyond the enumeration buffer
// too), profile names that are paths, multi-strings without terminators.
// Then lists the profiles, reads and sets the current one.
//
// Input: a sequence of operations, each starting with one byte:
//   op % 4 == 0  a DWORD:      key byte, name byte, 4 value bytes
//   op % 4 == 1  a string:     key byte, name byte, length byte n, n UTF-16 units
//   op % 4 == 2  raw data:     key byte, name byte, type byte, length byte n, n bytes
//   op % 4 == 3  a subkey:     key byte, length byte n (its name: n characters)
//
// Nothing the registry holds may make the readers read or write out of
// bounds, loop without end, leave a key open or leak pool.
#include <simkernel.h>
#include <simregistry.h>

#include <sound_device_config.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::u16string kInstancePath = u"USB\\VID_1234&PID_5678\\FUZZ";
const std::u16string kDeviceKey = simreg::kEnum + u"\\" + kInstancePath + u"\\Device Parameters";

const char16_t* const kKeys[] = {
    u"Config",
    u"Config\\StreamOut",
    u"Config\\StreamIn",
    u"Config\\SoundDeviceProfiles\\P",
    u"Config\\SoundDeviceProfiles\\Q",
    u"Config\\SoundDeviceProfiles\\P\\A",
    u"Config\\SoundDeviceProfiles\\P\\A\\Loc_00",
    u"Config\\SoundDeviceProfiles\\P\\A\\Loc_01",
    u"Config\\SoundDeviceProfiles\\P\\A\\Jack_00",
    u"Config\\SoundDeviceProfiles\\P\\A\\Jack_01",
    u"Config\\SoundDeviceProfiles\\P\\B",
    u"Config\\SoundDeviceProfiles\\P\\B\\Loc_00",
    u"Config\\SoundDeviceProfiles\\P\\B\\Jack_00",
};
constexpr std::size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

const char16_t* const kNames[] = {
    u"CurrentSoundDeviceProfile", u"DefaultSoundDeviceProfile", u"ValidSoundDeviceProfiles",
    u"DisplayName", u"Type", u"Virtual", u"PinCategoryGuid", u"PinNameGuid", u"RejectMono",
    u"MinSampleRate", u"MaxSampleRate", u"MaxBitsPerSample", u"Emulate16bitFormat",
    u"PcmChannelCountGetProposeDataFormat", u"FxRegistrationMode", u"ChannelIndex",
    u"FeatureUnitId", u"LogicalChannel", u"IgnoreMuteControl", u"ChannelCount", u"ChannelMapping",
    u"Color", u"ConnectionType", u"GeoLocation",
};
constexpr std::size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        std::vector<std::uint8_t> out;
        while (n-- > 0 && at_ < size_) out.push_back(data_[at_++]);
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

HANDLE OpenKey(const std::u16string& path) {
    const std::u16string full = kDeviceKey + u"\\" + path;
    simreg::CreateKey(full);
    UNICODE_STRING name{static_cast<USHORT>(full.size() * 2), static_cast<USHORT>(full.size() * 2),
                        const_cast<PWSTR>(full.c_str())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) return nullptr;
    return key;
}

void SetValue(const std::u16string& path, const char16_t* value, ULONG type, const void* data, ULONG bytes) {
    HANDLE key = OpenKey(path);
    if (key == nullptr) return;
    std::u16string text(value);
    UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        const_cast<PWSTR>(text.c_str())};
    ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), bytes);
    ZwClose(key);
}

class CountingSink final : public SoundDeviceConfigSink {
public:
    u32 VirtualChannelCount(bool) override { return 3; }
    XSTATUS CreateDefaultSoundDevices(bool) override { return XSTATUS_SUCCESS; }
    XSTATUS AddSoundDevice(const SoundDeviceConfig& config) override {
        if (config.channelCount > kSoundDeviceMaxChannels || config.jackCount > kSoundDeviceMaxJacks) std::abort();
        if (config.keyName[kSoundDeviceKeyNameChars - 1] != 0 || config.displayName[kSoundDeviceNameChars - 1] != 0 ||
            config.registryPath[kSoundDevicePathChars - 1] != 0) {
            std::abort();
        }
        return XSTATUS_SUCCESS;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    simk::CreateKernel();
    simreg::ResetRegistry();
    simreg::CreateKey(kDeviceKey);
    PDRIVER_OBJECT driver = simk::CreateDriverObject(u"sdfuzz", u"\\Registry\\Machine\\System\\sdfuzz", "sdfuzz", nullptr);
    PDEVICE_OBJECT pdo = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
    simpnp::DeviceRecord record;
    record.instancePath = kInstancePath;
    simpnp::RegisterDevice(pdo, record);

    Reader in(data, size);
    while (in.More()) {
        const std::uint8_t op = in.Byte();
        const std::u16string key = kKeys[in.Byte() % kKeyCount];
        switch (op % 4) {
        case 0: {
            const char16_t* name = kNames[in.Byte() % kNameCount];
            const auto v = in.Bytes(4);
            SetValue(key, name, REG_DWORD, v.data(), static_cast<ULONG>(v.size()));
            break;
        }
        case 1: {
            const char16_t* name = kNames[in.Byte() % kNameCount];
            const auto raw = in.Bytes(2u * in.Byte());
            SetValue(key, name, REG_SZ, raw.data(), static_cast<ULONG>(raw.size()));
            break;
        }
        case 2: {
            const char16_t* name = kNames[in.Byte() % kNameCount];
            const ULONG type = in.Byte() % 8;
            const auto raw = in.Bytes(in.Byte());
            SetValue(key, name, type, raw.data(), static_cast<ULONG>(raw.size()));
            break;
        }
        default: {
            const std::size_t n = in.Byte() % 90;
            std::u16string sub(n, u'k');
            for (std::size_t i = 0; i < n; ++i) sub[i] = static_cast<char16_t>(u'a' + in.Byte() % 26);
            if (n > 0) simreg::CreateKey(kDeviceKey + u"\\" + key + u"\\" + sub);
            break;
        }
        }
    }

    const std::size_t keysBefore = simk::OpenHandleCount(simk::ObjectKind::Key);
    CountingSink sink;
    ReadSoundDeviceConfigs(pdo, false, nullptr, nullptr, &sink);
    ReadSoundDeviceConfigs(pdo, true, nullptr, nullptr, &sink);
    std::vector<SoundDeviceProfileEntry> entries(4);
    u32 count = 0;
    ReadSoundDeviceProfileList(pdo, nullptr, false, entries.data(), 4, &count);
    if (count > 4) std::abort();
    SoundDeviceProfileEntry current{};
    ReadCurrentSoundDeviceProfile(pdo, nullptr, false, &current);
    u8 changed = 0;
    SetCurrentSoundDeviceProfile(pdo, false, nullptr, u"P", 2, &changed);
    SetCurrentSoundDeviceProfile(pdo, true, nullptr, current.name, kSoundDeviceProfileNameChars, &changed);
    if (simk::OpenHandleCount(simk::ObjectKind::Key) != keysBefore) std::abort();

    simpnp::UnregisterDevice(pdo);
    IoDeleteDevice(pdo);
    simk::DeleteDriverObject(driver);
    if (!simk::OutstandingPool().empty()) std::abort();
    simk::DestroyKernel();
    return 0;
}
