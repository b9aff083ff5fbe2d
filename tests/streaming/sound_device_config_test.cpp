// Sound device configuration against the simulated registry and a class 2.0
// audio function model: choosing the current profile (and when that writes),
// the 384-byte profile list entries, the sound devices of a profile with
// their channel slots, jacks and options, the cut of long key names, the
// fall-back to the engine's default sound devices, and the routing of a
// channel's kernel-streaming volume and mute to a feature unit channel. No
// key is left open and no pool is left behind.
#include <simregistry.h>

#include <registry.h>
#include <sound_device_config.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "kernel_fixture.h"

using namespace aftest;

namespace {

const std::u16string kInstancePath = u"USB\\VID_1234&PID_5678\\SERIAL1";
const std::u16string kDeviceKey = simreg::kEnum + u"\\" + kInstancePath + u"\\Device Parameters";
const std::u16string kProfiles = u"Config\\SoundDeviceProfiles\\";

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// What the engine does with the configurations: keeps them.
class RecordingSink final : public SoundDeviceConfigSink {
public:
    u32 VirtualChannelCount(bool input) override { return input ? virtualIn : virtualOut; }
    XSTATUS CreateDefaultSoundDevices(bool input) override {
        defaults.push_back(input);
        return XSTATUS_SUCCESS;
    }
    XSTATUS AddSoundDevice(const SoundDeviceConfig& config) override {
        configs.push_back(config);
        return XSTATUS_SUCCESS;
    }
    const SoundDeviceConfig* Find(const std::u16string& keyName) const {
        for (const SoundDeviceConfig& c : configs) {
            if (keyName == c.keyName) return &c;
        }
        return nullptr;
    }

    u32 virtualIn = 2;
    u32 virtualOut = 2;
    std::vector<bool> defaults;
    std::vector<SoundDeviceConfig> configs;
};

Alt2 Out(UCHAR channels = 2) {
    Alt2 a;
    a.link = 0x01;
    a.endpoint = 0x01;
    a.channels = channels;
    return a;
}
Alt2 In(UCHAR channels = 2) {
    Alt2 a;
    a.link = 0x06;
    a.endpoint = 0x82;
    a.channels = channels;
    return a;
}

class SoundDeviceConfigTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        simreg::ResetRegistry();
        simreg::CreateKey(kDeviceKey);
        driver_ = simk::CreateDriverObject(u"sdtest", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\sdtest",
                                           "sdtest", nullptr);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
        simpnp::DeviceRecord record;
        record.instancePath = kInstancePath;
        simpnp::RegisterDevice(pdo_, record);
        handlesBefore_ = simk::OpenHandleCount(simk::ObjectKind::Key);
    }
    void TearDown() override {
        EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), handlesBefore_) << "a key was left open";
        simpnp::UnregisterDevice(pdo_);
        IoDeleteDevice(pdo_);
        simk::DeleteDriverObject(driver_);
        ModelFixture::TearDown();
    }

    // A class 2.0 function: 4-channel playback (alternate setting 1), 2-channel
    // capture; the playback feature unit 0x0A has controls on the master and
    // channel 1 only.
    void BuildFunction() {
        AnswerDefaults2(device, {44100, 48000}, 48000, 4);
        FunctionLayout layout;
        layout.units = DefaultUnits2(4);
        layout.units[2] = FeatureUnit2(0x0A, 0x01, {0x0F, 0x0F, 0x00, 0x00, 0x00});
        layout.streams.push_back({Out(4).Descriptors()});
        layout.streams.push_back({In(2).Descriptors()});
        ASSERT_EQ(Build(BuildConfiguration(layout)), XSTATUS_SUCCESS);
        ASSERT_NE(afc->CurrentFormat(false), nullptr);
        ASSERT_NE(afc->CurrentFormat(true), nullptr);
    }

    HANDLE OpenKey(const std::u16string& path) {
        return fwtest::CreateKeyPath(path.empty() ? kDeviceKey : kDeviceKey + u"\\" + path);
    }
    void Set(const std::u16string& path, const std::u16string& value, ULONG type, const void* data, ULONG bytes) {
        HANDLE key = OpenKey(path);
        fwtest::SetValue(key, value, type, data, bytes);
        ZwClose(key);
    }
    void SetString(const std::u16string& path, const std::u16string& value, const std::u16string& text) {
        Set(path, value, REG_SZ, text.c_str(), static_cast<ULONG>((text.size() + 1) * 2));
    }
    void SetMulti(const std::u16string& path, const std::u16string& value, const std::vector<std::u16string>& names) {
        std::u16string data;
        for (const auto& n : names) data += n + u'\0';
        data += u'\0';
        Set(path, value, REG_MULTI_SZ, data.c_str(), static_cast<ULONG>(data.size() * 2));
    }
    void SetDword(const std::u16string& path, const std::u16string& value, ULONG v) { Set(path, value, REG_DWORD, &v, 4); }
    // ReadKsVolumeNodeConfig on the key `path` for stream channel `channel`
    // of the direction's current format.
    NTSTATUS ReadVolumeNode(const std::u16string& path, bool input, LONG channel) {
        HANDLE key = OpenKey(path);
        const NTSTATUS status = ReadKsVolumeNodeConfig(key, afc, afc->CurrentFormat(input), channel);
        ZwClose(key);
        return status;
    }
    std::u16string ReadString(const std::u16string& path, const std::u16string& value) {
        HANDLE key = OpenKey(path);
        WCHAR text[300] = {};
        ReadRegistryString(key, value.c_str(), text, 300);
        ZwClose(key);
        return text;
    }
    void Slot(const std::u16string& device, int n, ULONG index, int isVirtual = -1) {
        char name[16];
        std::snprintf(name, sizeof(name), "\\Loc_%02d", n);
        SetDword(device + U(name), u"ChannelIndex", index);
        if (isVirtual >= 0) SetDword(device + U(name), u"Virtual", static_cast<ULONG>(isVirtual));
    }
    std::u16string Jack(const std::u16string& device, int n) {
        char name[16];
        std::snprintf(name, sizeof(name), "\\Jack_%02d", n);
        return device + U(name);
    }
    // A sound device key of profile "P" (current profile of playback format 1).
    std::u16string Device(const std::u16string& name, ULONG type = 0) {
        SetString(u"Config\\StreamFormatOut_01", u"CurrentSoundDeviceProfile", u"P");
        const std::u16string path = kProfiles + u"P\\" + name;
        SetDword(path, u"Type", type);
        return path;
    }
    NTSTATUS ReadOut() { return ReadSoundDeviceConfigs(pdo_, false, afc, afc->CurrentFormat(false), &sink); }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::size_t handlesBefore_ = 0;
    RecordingSink sink;
};

const ChannelConfigFormat kOutFormat{1, 4, 24};

TEST_F(SoundDeviceConfigTest, ChoosingAProfileWritesOnlyAChange) {
    simreg::CreateKey(kDeviceKey + u"\\" + kProfiles + u"Stereo");
    simreg::CreateKey(kDeviceKey + u"\\" + kProfiles + u"Surround");
    SetString(u"Config\\StreamFormatOut_01", u"DefaultSoundDeviceProfile", u"Stereo");
    u8 changed = 7;

    // Without a current value the default one is in use: the same name again
    // is no change and nothing is written.
    std::size_t mark = simreg::WriteMark();
    EXPECT_EQ(SetCurrentSoundDeviceProfile(pdo_, false, &kOutFormat, u"Stereo", 256, &changed), STATUS_SUCCESS);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(simreg::WritesSince(mark).empty());

    // A name that differs only in case is another name.
    EXPECT_EQ(SetCurrentSoundDeviceProfile(pdo_, false, &kOutFormat, u"STEREO", 256, &changed), STATUS_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ReadString(u"Config\\StreamFormatOut_01", u"CurrentSoundDeviceProfile"), u"STEREO");

    mark = simreg::WriteMark();
    EXPECT_EQ(SetCurrentSoundDeviceProfile(pdo_, false, &kOutFormat, u"Surround", 256, &changed), STATUS_SUCCESS);
    EXPECT_EQ(changed, 1);
    const auto writes = simreg::WritesSince(mark);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].valueName, u"CurrentSoundDeviceProfile");
    EXPECT_EQ(writes[0].value.type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(writes[0].value.data.size(), 18u) << "the name with its terminator";

    // Refused without a write: a profile without its key, names that are
    // paths or empty.
    mark = simreg::WriteMark();
    for (const char16_t* name : {u"Quad", u"Stereo\\..\\Surround", u"", u"..\\Config"}) {
        SCOPED_TRACE(std::u16string(name).size());
        changed = 7;
        EXPECT_NE(SetCurrentSoundDeviceProfile(pdo_, false, &kOutFormat, name, 256, &changed), STATUS_SUCCESS);
        EXPECT_EQ(changed, 0);
    }
    EXPECT_EQ(SetCurrentSoundDeviceProfile(pdo_, false, &kOutFormat, u"Quad", 256, &changed), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(simreg::WritesSince(mark).empty());
    EXPECT_EQ(SetCurrentSoundDeviceProfile(nullptr, false, &kOutFormat, u"Stereo", 256, &changed),
              static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR));
    // A caller's buffer without a terminator inside it, and a name longer
    // than a key name may be.
    const WCHAR unterminated[6] = {u'S', u't', u'e', u'r', u'e', u'o'};
    EXPECT_EQ(SetCurrentSoundDeviceProfile(pdo_, false, &kOutFormat, unterminated, 6, &changed),
              STATUS_OBJECT_NAME_INVALID);
    const std::u16string tooLong(256, u'x');
    EXPECT_EQ(SetCurrentSoundDeviceProfile(pdo_, false, &kOutFormat, tooLong.c_str(), 300, &changed),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_TRUE(simreg::WritesSince(mark).empty());
}

TEST_F(SoundDeviceConfigTest, AFirstChoiceWithoutAnyProfileValueIsAChange) {
    simreg::CreateKey(kDeviceKey + u"\\" + kProfiles + u"Stereo");
    simreg::CreateKey(kDeviceKey + u"\\Config\\StreamIn");
    u8 changed = 0;
    EXPECT_EQ(SetCurrentSoundDeviceProfile(pdo_, true, nullptr, u"Stereo", 256, &changed), STATUS_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ReadString(u"Config\\StreamIn", u"CurrentSoundDeviceProfile"), u"Stereo");
}

TEST_F(SoundDeviceConfigTest, ProfileListEntries) {
    const std::u16string longName(70, u'L');
    SetMulti(u"Config\\StreamFormatOut_01", u"ValidSoundDeviceProfiles", {u"Stereo", longName, u"Gone", u"Quad"});
    SetString(kProfiles + u"Stereo", u"DisplayName", u"Two channels");
    simreg::CreateKey(kDeviceKey + u"\\" + kProfiles + longName);
    SetString(kProfiles + u"Quad", u"DisplayName", u"Four");
    SetString(u"Config\\StreamFormatOut_01", u"CurrentSoundDeviceProfile", u"Stereo");

    std::vector<u8> raw(5 * 384, 0xCD);
    auto* entries = reinterpret_cast<SoundDeviceProfileEntry*>(raw.data());
    u32 count = 99;
    // The capacity stops the list before the missing profile.
    EXPECT_EQ(ReadSoundDeviceProfileList(pdo_, &kOutFormat, false, entries, 2, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(raw.data())), u"Stereo");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(raw.data() + 128)), u"Two channels");
    EXPECT_EQ(std::u16string(entries[1].name), longName.substr(0, 63));
    EXPECT_EQ(entries[1].displayName[0], 0);
    EXPECT_EQ(raw[384 + 383], 0) << "the entry is zeroed whole";
    EXPECT_EQ(raw[2 * 384], 0xCD) << "nothing beyond the capacity";

    // A profile without its key stops the list; what was counted stays.
    EXPECT_EQ(ReadSoundDeviceProfileList(pdo_, &kOutFormat, false, entries, 5, &count),
              static_cast<NTSTATUS>(XSTATUS_NOT_AVAILABLE));
    EXPECT_EQ(count, 2u);
    // Any key on the way missing.
    const ChannelConfigFormat other{7, 2, 16};
    EXPECT_EQ(ReadSoundDeviceProfileList(pdo_, &other, false, entries, 5, &count),
              static_cast<NTSTATUS>(XSTATUS_NOT_AVAILABLE));
    EXPECT_EQ(count, 0u);

    SoundDeviceProfileEntry current;
    std::memset(&current, 0xCD, sizeof(current));
    ASSERT_EQ(ReadCurrentSoundDeviceProfile(pdo_, &kOutFormat, false, &current), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(current.name), u"Stereo");
    EXPECT_EQ(std::u16string(current.displayName), u"Two channels");
    EXPECT_EQ(current.displayName[127], 0);
    EXPECT_EQ(ReadCurrentSoundDeviceProfile(pdo_, nullptr, true, &current),
              static_cast<NTSTATUS>(XSTATUS_NOT_AVAILABLE));
    SetString(u"Config\\StreamFormatOut_01", u"CurrentSoundDeviceProfile", u"Gone");
    EXPECT_EQ(ReadCurrentSoundDeviceProfile(pdo_, &kOutFormat, false, &current),
              static_cast<NTSTATUS>(XSTATUS_NOT_AVAILABLE));
}

TEST_F(SoundDeviceConfigTest, ChannelSlotRules) {
    BuildFunction();
    // Stream slots beyond the format's four channels end the list.
    const std::u16string a = Device(u"A");
    for (int n = 0; n < 6; ++n) Slot(a, n, static_cast<ULONG>(3 - (n % 4)));
    // An index equal to the channel count fails only this sound device.
    const std::u16string b = Device(u"B");
    Slot(b, 0, 0);
    Slot(b, 1, 4);
    // Virtual slots bounded by the direction's two virtual channels.
    const std::u16string c = Device(u"C");
    Slot(c, 0, 1, 1);
    Slot(c, 1, 0, 1);
    Slot(c, 2, 1, 1);
    const std::u16string d = Device(u"D");
    Slot(d, 0, 2, 1);
    // Every slot virtual through the device's own flag; a gap ends the list.
    const std::u16string e = Device(u"E");
    SetDword(e, u"Virtual", 1);
    Slot(e, 0, 1);
    Slot(e, 2, 0);
    // Type 1 and a missing Type leave the sound device out; so does a slot
    // without its index.
    Device(u"F", 1);
    simreg::CreateKey(kDeviceKey + u"\\" + kProfiles + u"P\\G");
    const std::u16string h = Device(u"H");
    simreg::CreateKey(kDeviceKey + u"\\" + h + u"\\Loc_00");
    // A stream and a virtual slot together are read as they are.
    const std::u16string m = Device(u"M", 2);
    Slot(m, 0, 1);
    Slot(m, 1, 0, 1);

    ASSERT_EQ(ReadOut(), STATUS_SUCCESS);
    EXPECT_TRUE(sink.defaults.empty());
    EXPECT_EQ(sink.configs.size(), 4u);
    for (const char16_t* gone : {u"B", u"D", u"F", u"G", u"H"}) {
        SCOPED_TRACE(static_cast<int>(gone[0]));
        EXPECT_EQ(sink.Find(gone), nullptr);
    }
    const SoundDeviceConfig* ca = sink.Find(u"A");
    ASSERT_NE(ca, nullptr);
    ASSERT_EQ(ca->channelCount, 4u);
    for (u32 i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ca->slots[i].input, 0);
        EXPECT_EQ(ca->slots[i].isVirtual, 0);
        EXPECT_EQ(ca->slots[i].channelIndex, 3 - i);
    }
    EXPECT_EQ(ca->direction, kSoundDeviceRender);
    EXPECT_EQ(ca->streamFormatNumber, 1u);
    EXPECT_EQ(std::u16string(ca->displayName), u"Audio Output");
    EXPECT_EQ(std::u16string(ca->registryPath), u"Config\\SoundDeviceProfiles\\P\\A");
    EXPECT_EQ(ca->maxSampleRate, 0xFFFFFFFFu);
    EXPECT_EQ(ca->maxBitsPerSample, 0xFFFFFFFFu);
    const SoundDeviceConfig* cc = sink.Find(u"C");
    ASSERT_NE(cc, nullptr);
    ASSERT_EQ(cc->channelCount, 2u);
    EXPECT_EQ(cc->slots[0].isVirtual, 1);
    EXPECT_EQ(cc->slots[0].channelIndex, 1);
    const SoundDeviceConfig* ce = sink.Find(u"E");
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->channelCount, 1u);
    EXPECT_EQ(ce->slots[0].isVirtual, 1);
    const SoundDeviceConfig* cm = sink.Find(u"M");
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->type, kSoundDeviceTypeCompressed);
    EXPECT_TRUE(cm->HasVirtualSlot());

    // The reader's own answers for the refused ones.
    HANDLE key = OpenKey(b);
    EXPECT_EQ(ReadSoundDeviceConfig(key, u"B", u"Config", false, afc, afc->CurrentFormat(false), &sink),
              static_cast<NTSTATUS>(XSTATUS_INVALID_INDEX));
    ZwClose(key);
    key = OpenKey(kProfiles + u"P\\F");
    EXPECT_EQ(ReadSoundDeviceConfig(key, u"F", u"Config", false, afc, afc->CurrentFormat(false), &sink),
              static_cast<NTSTATUS>(XSTATUS_INVALID_TYPE));
    ZwClose(key);
    // A stream slot without a stream format.
    key = OpenKey(a);
    EXPECT_EQ(ReadSoundDeviceConfig(key, u"A", u"Config", false, afc, nullptr, &sink),
              static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER));
    ZwClose(key);
}

TEST_F(SoundDeviceConfigTest, JacksAndOptions) {
    BuildFunction();
    const std::u16string a = Device(u"A");
    Slot(a, 0, 0);
    SetDword(Jack(a, 0), u"ChannelCount", 2);
    SetDword(Jack(a, 1), u"ChannelCount", 2);
    SetDword(Jack(a, 1), u"Color", 0x00FF00);
    SetDword(Jack(a, 1), u"GeoLocation", 14);  // out of range: the default stays
    SetDword(Jack(a, 1), u"ConnectionType", 11);
    SetDword(Jack(a, 2), u"ChannelCount", 28);
    SetDword(Jack(a, 3), u"ChannelCount", 1);
    SetDword(Jack(a, 4), u"ChannelCount", 2);
    SetDword(Jack(a, 4), u"ChannelMapping", 0x30);
    SetDword(a, u"FxRegistrationMode", 7);
    SetString(a, u"DisplayName", u"Main");
    SetString(a, u"PinCategoryGuid", u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
    SetString(a, u"PinNameGuid", u"not a guid");
    SetDword(a, u"MaxBitsPerSample", 16);
    SetDword(a, u"Emulate24bitFormat", 0);
    SetDword(a, u"PcmChannelCountGetProposeDataFormat", 2);
    // A jack without ChannelCount takes every jack with it.
    const std::u16string b = Device(u"B");
    Slot(b, 0, 1);
    SetDword(Jack(b, 0), u"ChannelCount", 2);
    simreg::CreateKey(kDeviceKey + u"\\" + Jack(b, 1));
    SetDword(b, u"FxRegistrationMode", 3);
    // A virtual slot: no jacks are read.
    const std::u16string c = Device(u"C");
    Slot(c, 0, 0, 1);
    SetDword(Jack(c, 0), u"ChannelCount", 2);
    // A display name longer than 63 characters leaves the default.
    SetString(c, u"DisplayName", std::u16string(64, u'x'));

    ASSERT_EQ(ReadOut(), STATUS_SUCCESS);
    const SoundDeviceConfig* ca = sink.Find(u"A");
    ASSERT_NE(ca, nullptr);
    ASSERT_EQ(ca->jackCount, 5u);
    const u32 masks[] = {0x3, 0xC, 0xFFFFFFF0u, 0, 0x30};
    for (u32 i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ca->jacks[i].ChannelMapping, masks[i]);
    }
    EXPECT_EQ(ca->jacks[1].Color, 0x00FF00u);
    EXPECT_EQ(ca->jacks[1].GeoLocation, 1u);
    EXPECT_EQ(ca->jacks[1].ConnectionType, 11u);
    EXPECT_EQ(ca->jacks[0].ConnectionType, 1u);
    EXPECT_EQ(ca->fxRegistrationModePresent, 0) << "mode 7 is ignored";
    EXPECT_EQ(std::u16string(ca->displayName), u"Main");
    EXPECT_EQ(ca->pinCategoryPresent, 1);
    EXPECT_EQ(ca->pinCategory.Data1, 0x01234567u);
    EXPECT_EQ(ca->pinNamePresent, 0);
    EXPECT_EQ(ca->maxBitsPerSample, 16u);
    EXPECT_EQ(ca->emulate24BitPresent, 1);
    EXPECT_EQ(ca->emulate24Bit, 0);
    EXPECT_EQ(ca->emulate16BitPresent, 0);
    EXPECT_EQ(ca->proposedChannelCountPresent, 1);
    EXPECT_EQ(ca->proposedChannelCount, 2u);

    const SoundDeviceConfig* cb = sink.Find(u"B");
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->jackCount, 0u);
    EXPECT_EQ(cb->jacks[0].ChannelCount, 0u);
    EXPECT_EQ(cb->fxRegistrationModePresent, 1);
    EXPECT_EQ(cb->fxRegistrationMode, 3u);
    const SoundDeviceConfig* cc = sink.Find(u"C");
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->jackCount, 0u);
    EXPECT_EQ(std::u16string(cc->displayName), u"Audio Output");
}

TEST_F(SoundDeviceConfigTest, LongKeyNamesAreCutAndOverlongOnesEndTheList) {
    BuildFunction();
    // Enumeration order is the order of creation.
    for (int length : {63, 64, 66, 67, 10}) {
        const std::u16string name(static_cast<std::size_t>(length), static_cast<char16_t>(u'a' + length % 26));
        const std::u16string path = Device(name);
        Slot(path, 0, 0);
    }
    EXPECT_EQ(ReadOut(), STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(sink.configs.size(), 3u);
    for (const SoundDeviceConfig& c : sink.configs) {
        const std::u16string keyName(c.keyName);
        EXPECT_LE(keyName.size(), 63u);
        EXPECT_EQ(c.keyName[63], 0);
        // The path names the key whole.
        EXPECT_EQ(std::u16string(c.registryPath).rfind(u"\\"), 28u);
    }
    EXPECT_EQ(std::u16string(sink.configs[2].registryPath).size(), 29u + 66u);
}

TEST_F(SoundDeviceConfigTest, DefaultSoundDevicesWhenNoProfileApplies) {
    BuildFunction();
    // No Config key at all.
    EXPECT_EQ(ReadOut(), STATUS_SUCCESS);
    // A current profile without its key; a profile name that is a path.
    SetString(u"Config\\StreamFormatOut_01", u"CurrentSoundDeviceProfile", u"Missing");
    EXPECT_EQ(ReadOut(), STATUS_SUCCESS);
    simreg::CreateKey(kDeviceKey + u"\\Config\\SoundDeviceProfiles\\X\\Y");
    SetString(u"Config\\StreamFormatOut_01", u"CurrentSoundDeviceProfile", u"X\\Y");
    EXPECT_EQ(ReadOut(), STATUS_SUCCESS);
    EXPECT_EQ(sink.defaults, (std::vector<bool>{false, false, false}));
    // A profile without sound devices yields none, and no defaults either.
    SetString(u"Config\\StreamFormatOut_01", u"CurrentSoundDeviceProfile", u"X");
    simreg::DeleteKeyTree(kDeviceKey + u"\\Config\\SoundDeviceProfiles\\X\\Y");
    EXPECT_EQ(ReadOut(), STATUS_SUCCESS);
    EXPECT_EQ(sink.defaults.size(), 3u);
    EXPECT_TRUE(sink.configs.empty());
    EXPECT_EQ(ReadSoundDeviceConfigs(nullptr, false, afc, nullptr, &sink),
              static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR));
}

TEST_F(SoundDeviceConfigTest, KsVolumeNodeRouting) {
    BuildFunction();
    AfcChannelUnitsMap& out = afc->OutMap();
    ASSERT_EQ(out.Entries().Count(), 4u);
    ASSERT_EQ(out.Entries()[1].volumeSupported, 0) << "channel 2 of the unit has no controls";
    ASSERT_EQ(out.Entries()[0].volumeSupported, 1);

    struct Row {
        const char* what;
        ULONG unit;
        ULONG logical;  // 0xFFFF: not written
        LONG channel;
        ULONG ignore;   // 1 volume, 2 mute
        NTSTATUS status;
    };
    const Row rows[] = {
        {"no logical channel: nothing changes", 0x0A, 0xFFFF, 1, 0, STATUS_SUCCESS},
        {"missing unit", 0x55, 1, 1, 0, static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER)},
        {"not a feature unit", 0x01, 1, 1, 0, static_cast<NTSTATUS>(XSTATUS_INVALID_TYPE)},
        {"logical channel above the unit's", 0x0A, 5, 1, 0, static_cast<NTSTATUS>(XSTATUS_NO_MORE_ITEMS)},
        {"channel beyond the map", 0x0A, 1, 4, 0, static_cast<NTSTATUS>(XSTATUS_OBJECT_NOT_FOUND)},
        {"negative channel", 0x0A, 1, -2, 0, static_cast<NTSTATUS>(XSTATUS_OBJECT_NOT_FOUND)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        simreg::DeleteKeyTree(kDeviceKey + u"\\Loc");
        SetDword(u"Loc", u"FeatureUnitId", r.unit);
        if (r.logical != 0xFFFF) SetDword(u"Loc", u"LogicalChannel", r.logical);
        EXPECT_EQ(ReadVolumeNode(u"Loc", false, r.channel), r.status);
        EXPECT_EQ(out.Entries()[1].featureUnitChannel, 2);
        EXPECT_EQ(out.Entries()[1].volumeSupported, 0);
    }

    // Channel 2 steered to the unit's channel 1 gains both controls;
    // channel 1 steered to a channel without controls keeps its own, also
    // with the Ignore flags.
    SetDword(u"Loc", u"LogicalChannel", 1);
    ASSERT_EQ(ReadVolumeNode(u"Loc", false, 1), STATUS_SUCCESS);
    EXPECT_EQ(out.Entries()[1].featureUnitChannel, 1);
    EXPECT_EQ(out.Entries()[1].volumeSupported, 1);
    EXPECT_EQ(out.Entries()[1].muteSupported, 1);

    SetDword(u"Loc2", u"FeatureUnitId", 0x10A);  // the low byte counts
    SetDword(u"Loc2", u"LogicalChannel", 3);
    SetDword(u"Loc2", u"IgnoreVolumeControl", 1);
    SetDword(u"Loc2", u"IgnoreMuteControl", 1);
    ASSERT_EQ(ReadVolumeNode(u"Loc2", false, 0), STATUS_SUCCESS);
    EXPECT_EQ(out.Entries()[0].featureUnitChannel, 3);
    EXPECT_EQ(out.Entries()[0].volumeSupported, 1);
    EXPECT_EQ(out.Entries()[0].muteSupported, 1);

    // The Ignore flags keep a control from being added.
    SetDword(u"Loc3", u"FeatureUnitId", 0x0A);
    SetDword(u"Loc3", u"LogicalChannel", 1);
    SetDword(u"Loc3", u"IgnoreVolumeControl", 1);
    ASSERT_EQ(ReadVolumeNode(u"Loc3", false, 2), STATUS_SUCCESS);
    EXPECT_EQ(out.Entries()[2].volumeSupported, 0);
    EXPECT_EQ(out.Entries()[2].muteSupported, 1);

    // A capture format's stream ends at an output terminal: the capture map.
    SetDword(u"Loc4", u"FeatureUnitId", 0x0B);
    SetDword(u"Loc4", u"LogicalChannel", 0);
    ASSERT_EQ(ReadVolumeNode(u"Loc4", true, 1), STATUS_SUCCESS);
    EXPECT_EQ(afc->InMap().Entries()[1].featureUnitChannel, 0);
    EXPECT_EQ(afc->InMap().Entries()[1].featureUnit->UnitId(), 0x0B);
}

}  // namespace
