// The device registry configuration against the simulated registry: the
// settings reader's defaults, clamps, ranges and type checks, the keys it
// creates and closes, and the on-demand readers and writers that address the
// device through its physical device object.
#include <simregistry.h>

#include <device_settings.h>

#include <cstring>

#include "kernel_fixture.h"

namespace {

using fwtest::SetDword;
using fwtest::SetString;
using fwtest::SetValue;

const std::u16string kInstancePath = u"USB\\VID_1234&PID_5678\\SERIAL1";
// This is the Device Parameters key of the instance under the simulated Enum root. Pdo registers
// the same instance path, so readers that start from the device object reach this key.
const std::u16string kDeviceKeyPath = simreg::kEnum + u"\\" + kInstancePath + u"\\Device Parameters";

class DeviceConfigTest : public fwtest::KernelTest {
protected:
    // Each SetUp gives a new key handle, a pool-allocated controller and a heap DeviceSettings.
    // Row loops call TearDown then SetUp so each row starts from new objects.
    void SetUp() override {
        KernelTest::SetUp();
        key_ = fwtest::CreateKeyPath(kDeviceKeyPath);
        controller_ = NewPoolObject<AudioFunctionController>(pooltag::kGeneral);
        ASSERT_NE(controller_, nullptr);
        settings_ = new DeviceSettings();
    }
    // Releases in reverse order: settings, controller, the registered device object, then the key
    // handle, all before the kernel fixture's own teardown.
    void TearDown() override {
        delete settings_;
        controller_->Destroy(kDestroyFree);
        if (pdo_ != nullptr) {
            simpnp::UnregisterDevice(pdo_);
            IoDeleteDevice(pdo_);
        }
        if (key_ != nullptr) ZwClose(key_);
        KernelTest::TearDown();
    }

    // Runs the reader on the device key and checks that it leaves no key open.
    NTSTATUS Read() {
        // Counting open key handles around the call checks that every key the reader opens or
        // creates, such as Settings, is closed again on return.
        const std::size_t before = simk::OpenHandleCount(simk::ObjectKind::Key);
        NTSTATUS status = ReadDeviceSettingsFromKey(key_, settings_, controller_);
        EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), before);
        return status;
    }

    // Creates the subkey path below the device key and returns an open handle that the caller must
    // close.
    HANDLE Subkey(const std::u16string& path) { return fwtest::CreateKeyPath(kDeviceKeyPath + u"\\" + path); }
    // Writes one REG_DWORD in a subkey, creating the subkey if needed, and closes the handle at
    // once.
    void SetAt(const std::u16string& path, const std::u16string& name, ULONG value) {
        HANDLE k = Subkey(path);
        SetDword(k, name, value);
        ZwClose(k);
    }

    // A device object that the registry knows by the instance path, for the
    // readers that open the device key themselves.
    PDEVICE_OBJECT Pdo() {
        // The device object is created on first use and reused within the fixture. Registering it
        // ties it to kInstancePath.
        if (pdo_ == nullptr) {
            EXPECT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
            simpnp::DeviceRecord record;
            record.instancePath = kInstancePath;
            simpnp::RegisterDevice(pdo_, record);
        }
        return pdo_;
    }

    HANDLE key_ = nullptr;
    AudioFunctionController* controller_ = nullptr;
    DeviceSettings* settings_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

// Builds a braced GUID whose Data1 is data1 and whose last eight hex digits are last. For example,
// GuidText(0x12345678, 0x9ABC) gives {12345678-1111-2222-3333-444400009ABC}.
std::u16string GuidText(u32 data1, u32 last) {
    char text[64];
    std::snprintf(text, sizeof(text), "{%08X-1111-2222-3333-4444%08X}", data1, last);
    return std::u16string(text, text + std::strlen(text));
}

// Reads Data4[4..7] as a big-endian word, which gives back the last argument of GuidText. In the
// example above, the bytes 00 00 9A BC give 0x9ABC.
u32 Data4Tail(const GUID& g) {
    return (u32)g.Data4[4] << 24 | (u32)g.Data4[5] << 16 | (u32)g.Data4[6] << 8 | g.Data4[7];
}

TEST_F(DeviceConfigTest, EmptyKeyGivesEveryDefaultAndCreatesSettings) {
    // With an empty key every value takes its default. The two control-request timeouts are kept
    // by the controller, not in DeviceSettings.
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    const DeviceSettings& s = *settings_;
    EXPECT_EQ(std::u16string(s.ksEnumeratorName), u"NEMBRA_ENUM");
    EXPECT_FALSE(IsGuidNonZero(s.interfaceGuid));
    EXPECT_FALSE(IsGuidNonZero(s.dfuInterfaceGuid));
    EXPECT_FALSE(IsGuidNonZero(s.optionalInterfaceGuid));
    EXPECT_EQ(s.configurationIndex, 0);
    EXPECT_EQ(s.audioInterfaceClassCode, 1);
    EXPECT_EQ(s.enableLeakedPdoRefsWorkaround, 1);
    EXPECT_EQ(s.allowSampleRateSwitchPerApiIfAsioIsActive, 1);
    EXPECT_EQ(s.emulate16bitFormatIn + s.emulate16bitFormatOut + s.emulate24bitFormatIn + s.emulate24bitFormatOut, 4);
    EXPECT_EQ(s.clockSourceSupportsNotifications, 1);
    EXPECT_EQ(s.restoreSampleRateAtStart, 0);
    EXPECT_EQ(s.restoreClockSourceAtStart, 1);
    EXPECT_EQ(s.pcmChannelCountGetProposeDataFormatIn.present, 0);
    EXPECT_EQ(s.midiInPipeBufferCount, 4u);
    EXPECT_EQ(s.midiOutPipeBufferCount, 8u);
    EXPECT_EQ(controller_->GetTimeoutMs(), 1000u);
    EXPECT_EQ(controller_->SetTimeoutMs(), 2000u);
    EXPECT_EQ(s.setInterfaceRequestTimeout, 500u);
    EXPECT_EQ(s.processingFormatRecordingPath, 1u);
    EXPECT_EQ(s.processingFormatPlaybackPath, 1u);
    EXPECT_TRUE(controller_->Uac1SendSetRate(true));
    EXPECT_TRUE(controller_->Uac1SendSetRate(false));
    EXPECT_EQ(s.midiParserInputBufferSize, 2048u);
    EXPECT_EQ(s.midiParserOutputBufferSize, 64u);
    EXPECT_EQ(s.midiUsbFlowControl, 1);
    EXPECT_EQ(s.noKsBufferSkipInterval, 30u);
    EXPECT_EQ(s.preferredStreamFormatIn, 0xFFFFFFFFu);
    EXPECT_EQ(s.preferredStreamFormatOut, 0xFFFFFFFFu);
    EXPECT_EQ(s.streamFormatSelectionMode, 1u);
    EXPECT_EQ(s.deviceStreamingMode, 1u);
    EXPECT_EQ(s.allAsioInstancesAllowed, 1);
    EXPECT_EQ(controller_->UnitPresets().Count(), 0u);

    // The reader creates the Settings subkey but writes no values into it.
    HANDLE settings = fwtest::OpenKeyPath(kDeviceKeyPath + u"\\Settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(fwtest::ValueNames(settings).empty());
    ZwClose(settings);
    // Nothing else is created.
    EXPECT_EQ(fwtest::SubkeyNames(key_), std::vector<std::u16string>{u"Settings"});
}

// Each row writes one REG_DWORD and reads back where it lands.
struct StoreRow {
    // Name of the REG_DWORD value written to the device key.
    const char16_t* name;
    u32 written;
    u32 expected;
    // Pulls the stored result out of the settings or the controller. The captureless lambdas in
    // the rows convert to this function pointer.
    u32 (*field)(const DeviceSettings&, AudioFunctionController&);
};

TEST_F(DeviceConfigTest, ClampsBytesAndRangesStoreAsTheTableSays) {
    // Each row shows one value's rule. Clamps hold values to a range (timeout 10 becomes 50, 10001
    // becomes 10000), flags reduce to 0 or 1 (IgnoreInPath 7 gives 1), and out-of-range choices
    // fall back (FxRegistrationMode 4 gives 0, 3 stays). Recording keeps 0, while playback turns 0
    // into 1. 0xDEAD marks an absent optional count.
    const StoreRow rows[] = {
        {u"AcRequestTimeout_Get", 10, 50, [](const DeviceSettings&, AudioFunctionController& c) { return (u32)c.GetTimeoutMs(); }},
        {u"AcRequestTimeout_Get", 10001, 10000, [](const DeviceSettings&, AudioFunctionController& c) { return (u32)c.GetTimeoutMs(); }},
        {u"AcRequestTimeout_Set", 0, 50, [](const DeviceSettings&, AudioFunctionController& c) { return (u32)c.SetTimeoutMs(); }},
        {u"SetInterfaceRequestTimeout", 0xFFFFFFFF, 10000, [](const DeviceSettings& s, AudioFunctionController&) { return s.setInterfaceRequestTimeout; }},
        {u"MidiInPipeBufferCount", 0, 1, [](const DeviceSettings& s, AudioFunctionController&) { return s.midiInPipeBufferCount; }},
        {u"MidiInPipeBufferCount", 500, 128, [](const DeviceSettings& s, AudioFunctionController&) { return s.midiInPipeBufferCount; }},
        {u"MidiOutPipeBufferCount", 129, 128, [](const DeviceSettings& s, AudioFunctionController&) { return s.midiOutPipeBufferCount; }},
        {u"MidiParserInputBufferSize", 4, 8, [](const DeviceSettings& s, AudioFunctionController&) { return s.midiParserInputBufferSize; }},
        {u"MidiParserInputBufferSize", 0x10000000, 0x4000000, [](const DeviceSettings& s, AudioFunctionController&) { return s.midiParserInputBufferSize; }},
        {u"MidiParserOutputBufferSize", 7, 8, [](const DeviceSettings& s, AudioFunctionController&) { return s.midiParserOutputBufferSize; }},
        {u"EnableKsSkipInterval", 1001, 1000, [](const DeviceSettings& s, AudioFunctionController&) { return s.enableKsSkipInterval; }},
        {u"NoKsBufferSkipInterval", 0, 0, [](const DeviceSettings& s, AudioFunctionController&) { return s.noKsBufferSkipInterval; }},
        {u"FeatureUnitIdIn", 300, 255, [](const DeviceSettings& s, AudioFunctionController&) { return (u32)s.featureUnitIdIn; }},
        {u"FeatureUnitIdOut", 254, 254, [](const DeviceSettings& s, AudioFunctionController&) { return (u32)s.featureUnitIdOut; }},
        {u"AudioInterfaceClassCode", 0x1FF, 255, [](const DeviceSettings& s, AudioFunctionController&) { return (u32)s.audioInterfaceClassCode; }},
        // Its own row: the low 8 bits, not the byte clamp.
        {u"ConfigurationIndex", 0x102, 2, [](const DeviceSettings& s, AudioFunctionController&) { return (u32)s.configurationIndex; }},
        {u"IgnoreInPath", 7, 1, [](const DeviceSettings& s, AudioFunctionController&) { return (u32)s.ignoreInPath; }},
        {u"EnableLeakedPdoRefsWorkaround", 0, 0, [](const DeviceSettings& s, AudioFunctionController&) { return (u32)s.enableLeakedPdoRefsWorkaround; }},
        {u"DFUProtocol", 0xFFFFFFFF, 0, [](const DeviceSettings& s, AudioFunctionController&) { return s.dfuProtocol; }},
        {u"DFUProtocol", 2, 2, [](const DeviceSettings& s, AudioFunctionController&) { return s.dfuProtocol; }},
        {u"FxRegistrationMode", 4, 0, [](const DeviceSettings& s, AudioFunctionController&) { return s.fxRegistrationMode; }},
        {u"FxRegistrationMode", 3, 3, [](const DeviceSettings& s, AudioFunctionController&) { return s.fxRegistrationMode; }},
        {u"KsSampleRateControl", 3, 0, [](const DeviceSettings& s, AudioFunctionController&) { return s.ksSampleRateControl; }},
        {u"ProcessingFormatRecordingPath", 0, 0, [](const DeviceSettings& s, AudioFunctionController&) { return s.processingFormatRecordingPath; }},
        {u"ProcessingFormatRecordingPath", 3, 1, [](const DeviceSettings& s, AudioFunctionController&) { return s.processingFormatRecordingPath; }},
        {u"ProcessingFormatPlaybackPath", 0, 1, [](const DeviceSettings& s, AudioFunctionController&) { return s.processingFormatPlaybackPath; }},
        {u"ProcessingFormatPlaybackPath", 3, 1, [](const DeviceSettings& s, AudioFunctionController&) { return s.processingFormatPlaybackPath; }},
        {u"ASAltSettingsMaskIn", 0x6, 0x6, [](const DeviceSettings&, AudioFunctionController& c) { return (u32)c.AltSettingsMask(true); }},
        {u"ASAltSettingsMaskOut", 0x8, 0x8, [](const DeviceSettings&, AudioFunctionController& c) { return (u32)c.AltSettingsMask(false); }},
        {u"UAC1SendSetSampleRateOut", 0, 0, [](const DeviceSettings&, AudioFunctionController& c) { return (u32)c.Uac1SendSetRate(false); }},
        {u"UAC1DefaultSampleRate", 48000, 48000, [](const DeviceSettings&, AudioFunctionController& c) { return (u32)c.Uac1DefaultRate(); }},
        {u"PcmChannelCountGetProposeDataFormatOut", 6, 6, [](const DeviceSettings& s, AudioFunctionController&) { return s.pcmChannelCountGetProposeDataFormatOut.present ? s.pcmChannelCountGetProposeDataFormatOut.value : 0xDEAD; }},
    };
    for (const StoreRow& row : rows) {
        // The char16_t name is narrowed to char one unit at a time, which is enough for these
        // ASCII names.
        SCOPED_TRACE(testing::Message() << std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name))
                                        << " = " << row.written);
        // A new fixture per row keeps the controller and settings of earlier rows from affecting
        // this one.
        TearDown();
        SetUp();
        SetDword(key_, row.name, row.written);
        ASSERT_EQ(Read(), STATUS_SUCCESS);
        EXPECT_EQ(row.field(*settings_, *controller_), row.expected);
    }
}

TEST_F(DeviceConfigTest, SettingsSubkeyValuesAndTheirRanges) {
    // These four values live in the Settings subkey, not in the device key itself.
    SetAt(u"Settings", u"PreferredStreamFormatIn", 0x00010002);
    SetAt(u"Settings", u"PreferredStreamFormatOut", 0x00020001);
    // 4 is out of range, so the default 1 is kept, while DeviceStreamingMode 2 is accepted.
    SetAt(u"Settings", u"StreamFormatSelectionMode", 4);  // out of range
    SetAt(u"Settings", u"DeviceStreamingMode", 2);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(settings_->preferredStreamFormatIn, 0x00010002u);
    EXPECT_EQ(settings_->preferredStreamFormatOut, 0x00020001u);
    EXPECT_EQ(settings_->streamFormatSelectionMode, 1u);
    EXPECT_EQ(settings_->deviceStreamingMode, 2u);
}

// Fault guarded: registry data of the wrong shape overwriting a default.
TEST_F(DeviceConfigTest, WrongTypesAndShortDataKeepTheDefaults) {
    // Each value has the right name but the wrong type or size: a string for a DWORD, a 2-byte
    // REG_DWORD, REG_BINARY for flags, and DWORDs where a string or GUID is expected. Each must
    // leave its default unchanged.
    SetString(key_, u"MidiInPipeBufferCount", u"12");
    const USHORT twoBytes = 9;
    SetValue(key_, u"AcRequestTimeout_Get", REG_DWORD, &twoBytes, 2);
    const u8 binary[4] = {1, 0, 0, 0};
    SetValue(key_, u"EnableLeakedPdoRefsWorkaround", REG_BINARY, binary, 4);
    SetValue(key_, u"IgnoreMidi", REG_BINARY, binary, 4);
    SetDword(key_, u"KsEnumeratorName", 5);
    SetDword(key_, u"InterfaceGUID", 1);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(settings_->midiInPipeBufferCount, 4u);
    EXPECT_EQ(controller_->GetTimeoutMs(), 1000u);
    EXPECT_EQ(settings_->enableLeakedPdoRefsWorkaround, 1);
    EXPECT_EQ(settings_->ignoreMidi, 0);
    EXPECT_EQ(std::u16string(settings_->ksEnumeratorName), u"NEMBRA_ENUM");
    EXPECT_FALSE(IsGuidNonZero(settings_->interfaceGuid));
}

TEST_F(DeviceConfigTest, KsEnumeratorNameTakesAtMost41Characters) {
    // 41 characters are accepted. 42 are rejected as a whole, not cut to 41, so the default name
    // stays.
    const std::u16string fits(41, u'A');
    const std::u16string tooLong(42, u'B');
    SetString(key_, u"KsEnumeratorName", fits);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(settings_->ksEnumeratorName), fits);

    TearDown();
    SetUp();
    SetString(key_, u"KsEnumeratorName", tooLong);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(settings_->ksEnumeratorName), u"NEMBRA_ENUM");
}

TEST_F(DeviceConfigTest, InterfaceGuidsAndTheDerivedDfuClass) {
    // The DFU GUID is the interface GUID with Data1 raised by one, so 0xFFFFFFFF wraps to 0. An
    // all-zero or unparsable InterfaceGUID leaves both GUIDs zero. The last row is 38 GUID
    // characters plus 30 spaces, 68 in all, which is over the 63-character limit.
    struct Row {
        std::u16string text;
        bool audioSet;
        u32 dfuData1;
    } rows[] = {
        {GuidText(0x12345678, 0x9ABC), true, 0x12345679},
        {GuidText(0xFFFFFFFF, 0x1), true, 0x00000000},           // the first field wraps
        {u"{00000000-0000-0000-0000-000000000000}", false, 0},   // all zero means none
        {u"{00000000-0000-0000-0000-000000000001}", true, 1},    // only the last word set counts
        {u"not a guid", false, 0},
        {GuidText(0x1, 0x2) + std::u16string(30, u' '), false, 0},  // longer than 63 characters
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text.begin(), row.text.end()));
        TearDown();
        SetUp();
        SetString(key_, u"InterfaceGUID", row.text);
        // OptionalInterfaceGUID is parsed on its own, so its Data1 of 0xABCD appears in every row
        // whatever happens to InterfaceGUID.
        SetString(key_, u"OptionalInterfaceGUID", GuidText(0xABCD, 0x77));
        ASSERT_EQ(Read(), STATUS_SUCCESS);
        EXPECT_EQ(IsGuidNonZero(settings_->interfaceGuid), row.audioSet);
        EXPECT_EQ(IsGuidNonZero(settings_->dfuInterfaceGuid), row.audioSet);
        // Matching Data2 and Data4 tails show that only Data1 differs in the derived GUID.
        if (row.audioSet) {
            EXPECT_EQ(settings_->dfuInterfaceGuid.Data1, row.dfuData1);
            EXPECT_EQ(settings_->dfuInterfaceGuid.Data2, settings_->interfaceGuid.Data2);
            EXPECT_EQ(Data4Tail(settings_->dfuInterfaceGuid), Data4Tail(settings_->interfaceGuid));
        }
        EXPECT_EQ(settings_->optionalInterfaceGuid.Data1, 0xABCDu);
    }
}

TEST_F(DeviceConfigTest, DefaultSoundDevicesTakeOnlyWhatParses) {
    // Each field of a default sound device is parsed on its own, with its own present flag. The
    // broken PinNameGuid in IN leaves the valid PinCategoryGuid in place.
    HANDLE in = Subkey(u"DefaultSoundDeviceIN");
    SetString(in, u"PinCategoryGuid", GuidText(0x11, 0x1));
    SetString(in, u"PinNameGuid", u"{broken}");
    // 63 characters fit; the 64 written to OUT leave that name empty rather than truncated.
    SetString(in, u"DisplayName", std::u16string(63, u'n'));
    ZwClose(in);
    HANDLE out = Subkey(u"DefaultSoundDeviceOUT");
    SetString(out, u"PinNameGuid", GuidText(0x22, 0x2));
    SetString(out, u"DisplayName", std::u16string(64, u'x'));  // too long: stays empty
    ZwClose(out);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    const auto& i = settings_->defaultSoundDeviceIn;
    const auto& o = settings_->defaultSoundDeviceOut;
    EXPECT_EQ(i.pinCategoryPresent, 1);
    EXPECT_EQ(i.pinCategoryGuid.Data1, 0x11u);
    EXPECT_EQ(i.pinNamePresent, 0);
    EXPECT_EQ(std::u16string(i.displayName), std::u16string(63, u'n'));
    EXPECT_EQ(o.pinCategoryPresent, 0);
    EXPECT_EQ(o.pinNamePresent, 1);
    EXPECT_EQ(o.pinNameGuid.Data1, 0x22u);
    EXPECT_EQ(std::u16string(o.displayName), u"");
}

TEST_F(DeviceConfigTest, AsioInstancesAllowedKeyRules) {
    // Present and empty: no instance may use the device.
    HANDLE k = Subkey(u"AsioInstancesAllowed");
    ZwClose(k);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(settings_->allAsioInstancesAllowed, 0);
    EXPECT_EQ(settings_->allowedAsioInstances.Count(), 0u);

    // Reading stops at the first gap.
    TearDown();
    SetUp();
    // AsioInstanceId_1 is absent, so reading stops after index 0 and AsioInstanceId_2 is never
    // taken.
    SetAt(u"AsioInstancesAllowed", u"AsioInstanceId_0", 2);
    SetAt(u"AsioInstancesAllowed", u"AsioInstanceId_2", 5);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(settings_->allAsioInstancesAllowed, 0);
    ASSERT_EQ(settings_->allowedAsioInstances.Count(), 1u);
    EXPECT_EQ(settings_->allowedAsioInstances[0], 2u);

    // The flag itself wins over the list.
    TearDown();
    SetUp();
    // A nonzero flag is stored as 1, and the id list is left empty even though AsioInstanceId_0 is
    // present.
    SetAt(u"AsioInstancesAllowed", u"AllAsioInstancesAllowed", 3);
    SetAt(u"AsioInstancesAllowed", u"AsioInstanceId_0", 2);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(settings_->allAsioInstancesAllowed, 1);
    EXPECT_EQ(settings_->allowedAsioInstances.Count(), 0u);
}

TEST_F(DeviceConfigTest, UnitPresetsOnePerSubkey) {
    // An empty unit subkey still yields a preset, with unitId 0 and sourcePin -1 as its unset
    // values.
    HANDLE empty = Subkey(u"Config\\Units\\Empty");
    ZwClose(empty);
    // UnitID is kept whole as 0x128, yet FindUnitPreset(0x28) below finds this preset, whose low
    // byte is 0x28.
    SetAt(u"Config\\Units\\Selector", u"UnitID", 0x128);
    SetAt(u"Config\\Units\\Selector", u"SetSourcePin", 2);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    auto& presets = controller_->UnitPresets();
    ASSERT_EQ(presets.Count(), 2u);
    // Enumeration order of the simulated registry is by name.
    EXPECT_EQ(presets[0].unitId, 0u);
    EXPECT_EQ(presets[0].sourcePin, -1);
    EXPECT_EQ(presets[1].unitId, 0x128u);
    EXPECT_EQ(presets[1].sourcePin, 2);
    ASSERT_NE(controller_->FindUnitPreset(0x28), nullptr);
    EXPECT_EQ(controller_->FindUnitPreset(0x28)->sourcePin, 2);
}

TEST_F(DeviceConfigTest, RecordingPathZeroMeansIntegerProcessing) {
    // Recording 0 and 1 mean integer and 2 means float. Playback 1 means integer and 2 means
    // float. Playback 0 is first clamped to 1, so the last row reads integer.
    const struct {
        u32 recording, playback;
        bool recordingFloat, playbackFloat;
    } rows[] = {{0, 1, false, false}, {1, 2, false, true}, {2, 2, true, true}, {2, 0, true, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.recording << "/" << row.playback);
        TearDown();
        SetUp();
        SetDword(key_, u"ProcessingFormatRecordingPath", row.recording);
        SetDword(key_, u"ProcessingFormatPlaybackPath", row.playback);
        ASSERT_EQ(Read(), STATUS_SUCCESS);
        EXPECT_EQ(settings_->RecordingPathFloat(), row.recordingFloat);
        EXPECT_EQ(settings_->PlaybackPathFloat(), row.playbackFloat);
    }
}

TEST_F(DeviceConfigTest, ReaderThroughThePhysicalDeviceObject) {
    SetDword(key_, u"ConfigurationIndex", 1);
    // A null device object fails with XSTATUS_INTERNAL_ERROR before anything is read, so
    // configurationIndex keeps 0 despite the key's 1.
    EXPECT_EQ(ReadDeviceSettings(nullptr, settings_, controller_), (NTSTATUS)XSTATUS_INTERNAL_ERROR);
    EXPECT_EQ(settings_->configurationIndex, 0);
    // The reader opens the device key from the device object itself and must close it again, which
    // the handle count checks.
    const std::size_t before = simk::OpenHandleCount(simk::ObjectKind::Key);
    ASSERT_EQ(ReadDeviceSettings(Pdo(), settings_, controller_), STATUS_SUCCESS);
    EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), before);
    EXPECT_EQ(settings_->configurationIndex, 1);
}

TEST_F(DeviceConfigTest, RestartDeviceRequestIsCheckedBeforeItIsUsed) {
    UsbControlRequest request{};
    // Without the Config\RestartDeviceRequest key, the read fails.
    EXPECT_FALSE(NT_SUCCESS(ReadRestartDeviceRequest(Pdo(), &request)));  // no key

    // For bmRequestType, type 0 (standard) and type 3 (reserved) are rejected, as are recipients 4
    // and 31. 0x40 (vendor, host-to-device, device) and 0xA1 (class, device-to-host, interface)
    // pass.
    struct Row {
        u32 type;
        NTSTATUS expected;
    } rows[] = {
        {0x00, (NTSTATUS)XSTATUS_INVALID_PARAMETER},  // standard request
        {0x60, (NTSTATUS)XSTATUS_INVALID_PARAMETER},  // reserved type
        {0x44, (NTSTATUS)XSTATUS_INVALID_PARAMETER},  // recipient 4
        {0x5F, (NTSTATUS)XSTATUS_INVALID_PARAMETER},  // recipient 31
        {0x40, STATUS_SUCCESS},
        {0xA1, STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // All four values are rewritten for each row; only RequestType changes between rows.
        SetAt(u"Config\\RestartDeviceRequest", u"RequestType", row.type);
        SetAt(u"Config\\RestartDeviceRequest", u"RequestCode", 0x110);
        SetAt(u"Config\\RestartDeviceRequest", u"RequestValue", 0x12345);
        SetAt(u"Config\\RestartDeviceRequest", u"RequestIndex", 0x3);
        request = UsbControlRequest{};
        EXPECT_EQ(ReadRestartDeviceRequest(Pdo(), &request), row.expected);
    }
    // These hold the last row, 0xA1: direction 1, type 1, recipient 1. RequestCode 0x110 keeps
    // only its low byte 0x10, and RequestValue 0x12345 keeps its low 16 bits 0x2345.
    EXPECT_EQ(request.direction, 1);
    EXPECT_EQ(request.type, 1);
    EXPECT_EQ(request.recipient, 1);
    EXPECT_EQ(request.bRequest, 0x10);
    EXPECT_EQ(request.wValue, 0x2345);
    EXPECT_EQ(request.wIndex, 3);

    // A missing value ends it.
    HANDLE k = Subkey(u"Config\\RestartDeviceRequest");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"RequestIndex");
    // Deleting only RequestIndex makes the read fail, so all four values must be present.
    ZwDeleteValueKey(k, &name);
    ZwClose(k);
    EXPECT_FALSE(NT_SUCCESS(ReadRestartDeviceRequest(Pdo(), &request)));
}

TEST_F(DeviceConfigTest, InterfaceBlockingPrecedence) {
    // bLength, type, number, alternate, endpoints, class, subclass, protocol, iInterface
    const UCHAR vendorF0[9] = {9, 4, 3, 0, 0, 0xFF, 0xF0, 0x00, 0};
    const UCHAR audio[9] = {9, 4, 5, 0, 0, 0x01, 0x02, 0x00, 0};
    const UCHAR hid[9] = {9, 4, 6, 0, 0, 0x03, 0x00, 0x00, 0};

    // No Config key: only the built-in rule.
    EXPECT_TRUE(IsInterfaceBlocked(Pdo(), vendorF0));
    EXPECT_FALSE(IsInterfaceBlocked(Pdo(), audio));

    // Value names carry either the interface number or the class, subclass and protocol, each as
    // two uppercase hex digits.
    SetAt(u"Config", u"Block_IFC_03", 0);
    SetAt(u"Config", u"Block_CLASS_FF_SUBCLASS_F0_PROT_00", 1);
    SetAt(u"Config", u"Block_CLASS_01_SUBCLASS_02_PROT_00", 1);
    SetAt(u"Config", u"Block_IFC_06", 1);
    EXPECT_FALSE(IsInterfaceBlocked(Pdo(), vendorF0));  // the interface value wins over the class value
    EXPECT_TRUE(IsInterfaceBlocked(Pdo(), audio));
    // Block_IFC_06 blocks interface 6 even though no class value names HID.
    EXPECT_TRUE(IsInterfaceBlocked(Pdo(), hid));

    // Once the class value is 0, audio is unblocked again, so each call sees the current registry
    // value.
    SetAt(u"Config", u"Block_CLASS_01_SUBCLASS_02_PROT_00", 0);
    EXPECT_FALSE(IsInterfaceBlocked(Pdo(), audio));
}

TEST_F(DeviceConfigTest, DeviceLatencyPerFormatAndRate) {
    // Latency is stored under Config\StreamFormatIn_02\DeviceLatency as one value per rate, named
    // by the decimal rate. Here 2 is the format number and true picks the In direction.
    SetAt(u"Config\\StreamFormatIn_02\\DeviceLatency", u"48000", 1500);
    u32 latency = 77;
    EXPECT_EQ(ReadDeviceLatency(Pdo(), true, 2, 48000, &latency), STATUS_SUCCESS);
    EXPECT_EQ(latency, 1500u);
    latency = 77;
    // A missing rate fails and sets the output to 0 instead of leaving 77.
    EXPECT_FALSE(NT_SUCCESS(ReadDeviceLatency(Pdo(), true, 2, 44100, &latency)));
    EXPECT_EQ(latency, 0u);
    latency = 77;
    // false looks in the Out direction, which has no latency stored here.
    EXPECT_FALSE(NT_SUCCESS(ReadDeviceLatency(Pdo(), false, 2, 48000, &latency)));
    EXPECT_EQ(latency, 0u);
}

TEST_F(DeviceConfigTest, PersistedValuesRoundTrip) {
    u8 unit = 9;
    u32 rate = 9;
    // Before anything is written, both reads fail and zero their outputs.
    EXPECT_FALSE(NT_SUCCESS(ReadLastClockSource(Pdo(), &unit)));
    EXPECT_EQ(unit, 0);
    EXPECT_FALSE(NT_SUCCESS(ReadLastSampleRate(Pdo(), &rate)));
    EXPECT_EQ(rate, 0u);

    // WriteSettingsDword reaches the key through the device object. 0x129 read back into a u8 unit
    // id gives 0x29.
    EXPECT_EQ(WriteSettingsDword(Pdo(), u"LastClockSourceUnitId", 0x129), STATUS_SUCCESS);
    EXPECT_EQ(WriteSettingsDword(Pdo(), u"LastSampleRate", 96000), STATUS_SUCCESS);
    EXPECT_EQ(ReadLastClockSource(Pdo(), &unit), STATUS_SUCCESS);
    EXPECT_EQ(unit, 0x29);
    EXPECT_EQ(ReadLastSampleRate(Pdo(), &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);

    settings_->deviceStreamingMode = 2;
    settings_->preferredStreamFormatIn = 0x10001;
    settings_->preferredStreamFormatOut = 0x20003;
    // SaveStreamSettings writes these three fields, and the settings reader run on a new
    // DeviceSettings returns them.
    EXPECT_EQ(SaveStreamSettings(Pdo(), *settings_), STATUS_SUCCESS);
    DeviceSettings reread;
    // reread is a new object, so its values can only come from the registry.
    ASSERT_EQ(ReadDeviceSettingsFromKey(key_, &reread, controller_), STATUS_SUCCESS);
    EXPECT_EQ(reread.deviceStreamingMode, 2u);
    EXPECT_EQ(reread.preferredStreamFormatIn, 0x10001u);
    EXPECT_EQ(reread.preferredStreamFormatOut, 0x20003u);
}

}  // namespace
