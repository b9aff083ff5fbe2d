// Channel and virtual channel configuration against the simulated registry:
// virtual channel profiles (numbering gaps, defaults from the format, the
// float path, bad bit counts, missing names, the "StreamIn" key of a
// direction without format, profile names that try to reach other keys),
// channels created through the group helper the engine uses, and the hidden
// flags of hardware channels written and read back; no key is left open.
#include <simregistry.h>

#include <channel_config.h>
#include <channel_group.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "streaming_test_support.h"

namespace streamtest {
namespace {

// SetUp registers the PDO under this instance path, and kDeviceKey is built from the same path
// below the enum root plus "Device Parameters". Calls that reach the registry through pdo_
// therefore read and write the keys these tests create.
const std::u16string kInstancePath = u"USB\\VID_1234&PID_5678\\SERIAL1";
const std::u16string kDeviceKey = simreg::kEnum + u"\\" + kInstancePath + u"\\Device Parameters";

// What the engine does with each virtual channel: a new channel in its
// virtual group, refused while it is not inactive.
class GroupSink final : public VirtualChannelSink {
public:
    // calls goes up before the refusal check, so a test can count how many channels the reader
    // offered, refused ones included. A nonzero refuse is returned unchanged and nothing is made.
    // Otherwise the channel is added as virtual to the in or out group, chosen by its direction.
    XSTATUS AddVirtualChannel(bool input, const ChannelIdentity& identity, const WCHAR* name) override {
        calls++;
        if (refuse != 0) return refuse;
        return (input ? in : out).AddNewChannel(nullptr, input, true, identity, name);
    }
    // Channels still in the groups at destruction are destroyed here, so a test that returns early
    // leaks no pool.
    ~GroupSink() { Clear(); }
    // Each channel is taken out of its group before Destroy, so a group never holds a freed
    // pointer. The loop runs until First returns null, so Clear can be called again on empty
    // groups.
    void Clear() {
        for (ChannelGroup* g : {&in, &out}) {
            while (AudioChannel* c = g->First()) {
                g->Remove(c);
                c->Destroy();
            }
        }
    }
    // Snapshot in group order, so index 0 is the first channel the reader added in that direction.
    std::vector<AudioChannel*> Channels(bool input) {
        std::vector<AudioChannel*> v;
        ChannelGroup& g = input ? in : out;
        for (AudioChannel* c = g.First(); c != nullptr; c = g.Next(c)) v.push_back(c);
        return v;
    }

    ChannelGroup in, out;
    // Zero accepts every channel; any other value is the status each call returns.
    XSTATUS refuse = 0;
    int calls = 0;
};

class ChannelConfigTest : public KernelTest {
protected:
    // The registry is reset and the device key recreated, so each test starts from an empty
    // configuration. The key handle count is taken after setup, so TearDown's comparison covers
    // only keys opened by the test and the code under test.
    void SetUp() override {
        KernelTest::SetUp();
        simreg::ResetRegistry();
        simreg::CreateKey(kDeviceKey);
        driver_ = simk::CreateDriverObject(u"cfgtest", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\cfgtest",
                                           "cfgtest", nullptr);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
        simpnp::DeviceRecord record;
        record.instancePath = kInstancePath;
        simpnp::RegisterDevice(pdo_, record);
        handlesBefore_ = simk::OpenHandleCount(simk::ObjectKind::Key);
    }
    void TearDown() override {
        // This check runs before sink.Clear and the device teardown, so only keys left open by the
        // code under test or the helpers count.
        EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), handlesBefore_) << "a key was left open";
        sink.Clear();
        simpnp::UnregisterDevice(pdo_);
        IoDeleteDevice(pdo_);
        simk::DeleteDriverObject(driver_);
        KernelTest::TearDown();
    }

    // Every helper path is relative to the device key. The returned handle must be closed by the
    // caller, as Set and HiddenValue do.
    HANDLE Key(const std::u16string& path) { return fwtest::CreateKeyPath(kDeviceKey + u"\\" + path); }
    void Set(const std::u16string& path, const std::u16string& value, ULONG type, const void* data, ULONG bytes) {
        HANDLE key = Key(path);
        fwtest::SetValue(key, value, type, data, bytes);
        ZwClose(key);
    }
    void SetString(const std::u16string& path, const std::u16string& value, const std::u16string& text) {
        // The byte count includes the terminator: "Bus 0" is 5 units plus 1, times 2, giving 12
        // bytes.
        Set(path, value, REG_SZ, text.c_str(), static_cast<ULONG>((text.size() + 1) * 2));
    }
    void SetDword(const std::u16string& path, const std::u16string& value, ULONG v) { Set(path, value, REG_DWORD, &v, 4); }
    // Returns false when the query fails, for example when no Hidden value exists. The key is
    // closed before the status is checked, so neither path leaks a handle.
    bool HiddenValue(const std::u16string& path, ULONG* v) {
        HANDLE key = Key(path);
        // 12 bytes is the six UTF-16 units of "Hidden" with no terminator counted.
        UNICODE_STRING name{12, 12, const_cast<PWSTR>(u"Hidden")};
        alignas(8) u8 buffer[64];
        ULONG length = 0;
        const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
        ZwClose(key);
        if (!NT_SUCCESS(status)) return false;
        // Only the first 4 bytes of Data are copied, as the DWORD these tests expect to find.
        std::memcpy(v, reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data, 4);
        return true;
    }
    // A profile for one stream-format key with channels named "<prefix><n>".
    void Profile(const std::u16string& formatKey, const std::u16string& profile, std::initializer_list<int> numbers,
                 const std::u16string& prefix) {
        // The format key names the profile. The reader then looks up that name below
        // Config\VirtualChannelProfiles.
        SetString(u"Config\\" + formatKey, u"DefaultVirtualChannelProfile", profile);
        for (int n : numbers) {
            char text[16];
            // Entries are zero-padded to two digits, so n = 3 gives "Vchan_03".
            std::snprintf(text, sizeof(text), "Vchan_%02d", n);
            const std::u16string vchan = u"Config\\VirtualChannelProfiles\\" + profile + u"\\" +
                                         std::u16string(text, text + std::strlen(text));
            // The name ends in a single character, '0' + n. With n = 3 and prefix "Bus " the name
            // is "Bus 3", so only n from 0 to 9 gives a digit.
            SetString(vchan, u"ChannelName", prefix + static_cast<char16_t>(u'0' + n));
        }
    }
    static std::u16string Name(const AudioChannel* c) { return c->Name(); }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::size_t handlesBefore_ = 0;
    GroupSink sink;
};

// kIn24 maps to key StreamFormatIn_02, has 8 hardware channels and defaults to 24 bits. kOut16
// maps to StreamFormatOut_01 and defaults to 16 bits, as the tests below read them back.
const ChannelConfigFormat kIn24{2, 8, 24};
const ChannelConfigFormat kOut16{1, 2, 16};

// Only Vchan_00, 01 and 03 exist. Reading stops at the missing 02, so 03 is never reached and two
// channels result. Hidden 7 is read back as 1, and ExposeToAsio 0 clears exposed on that channel
// only.
TEST_F(ChannelConfigTest, AGapInTheNumberingEndsTheProfile) {
    Profile(u"StreamFormatIn_02", u"Busses", {0, 1, 3}, u"Bus ");
    SetDword(u"Config\\VirtualChannelProfiles\\Busses\\Vchan_01", u"ExposeToAsio", 0);
    SetDword(u"Config\\VirtualChannelProfiles\\Busses\\Vchan_01", u"Hidden", 7);
    ASSERT_EQ(ReadVirtualChannelConfig(pdo_, &kIn24, &kOut16, false, false, &sink), XSTATUS_SUCCESS);
    const auto in = sink.Channels(true);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_TRUE(sink.Channels(false).empty());
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(in[i]->IsVirtual());
        EXPECT_TRUE(in[i]->IsInput());
        EXPECT_EQ(in[i]->identity.index, i);
        EXPECT_EQ(in[i]->identity.byteOffset, 0u);
        EXPECT_EQ(in[i]->identity.bitResolution, 24u) << "the format's resolution by default";
        EXPECT_EQ(in[i]->identity.sampleFormatCode, 32u);
    }
    EXPECT_EQ(Name(in[0]), u"Bus 0");
    EXPECT_EQ(in[0]->identity.exposed, 1);
    EXPECT_EQ(in[0]->identity.hidden, 0);
    EXPECT_EQ(in[1]->identity.exposed, 0);
    EXPECT_EQ(in[1]->identity.hidden, 1);
}

// With the fifth argument true, every channel gets sample format code 754. The per-channel
// BitsPerSample of 32 overrides the format's 16 for Vchan_01 only.
TEST_F(ChannelConfigTest, FloatPathsAndBitCounts) {
    Profile(u"StreamFormatOut_01", u"Mix", {0, 1}, u"Mix ");
    SetDword(u"Config\\VirtualChannelProfiles\\Mix\\Vchan_01", u"BitsPerSample", 32);
    ASSERT_EQ(ReadVirtualChannelConfig(pdo_, &kIn24, &kOut16, false, true, &sink), XSTATUS_SUCCESS);
    const auto out = sink.Channels(false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->identity.sampleFormatCode, 754u);
    EXPECT_EQ(out[0]->identity.bitResolution, 16u);
    EXPECT_EQ(out[1]->identity.bitResolution, 32u);
    EXPECT_FALSE(out[0]->IsInput());
}

// Vchan_00 is valid in every row and Vchan_01 is spoiled. One call means the second channel's
// error ends the whole read with a failure before Vchan_02.
TEST_F(ChannelConfigTest, BadChannelsFailTheWholeConfiguration) {
    struct Row {
        const char* name;
        std::u16string value;
        ULONG type;
        ULONG data;
        XSTATUS expected;
    } rows[] = {
        {"754 bits", u"BitsPerSample", REG_DWORD, 754, XSTATUS_INVALID_PARAMETER},
        {"40 bits", u"BitsPerSample", REG_DWORD, 40, XSTATUS_INVALID_PARAMETER},
        {"no name", u"ChannelName", 0, 0, 0},  // the query's failure
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture's SetUp ran once for all rows, so each row resets the registry itself and
        // rebuilds the profile from scratch.
        simreg::ResetRegistry();
        simreg::CreateKey(kDeviceKey);
        Profile(u"StreamFormatIn_02", u"P", {0, 1, 2}, u"C");
        const std::u16string second = u"Config\\VirtualChannelProfiles\\P\\Vchan_01";
        if (row.type == REG_DWORD) {
            SetDword(second, row.value, row.data);
        } else {
            HANDLE key = Key(second);
            // 22 bytes is the 11 UTF-16 units of "ChannelName".
            UNICODE_STRING name{22, 22, const_cast<PWSTR>(u"ChannelName")};
            EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
            ZwClose(key);
        }
        // A sink per row, so channels made in one row are destroyed when the row ends and the
        // counts start at zero.
        GroupSink local;
        const XSTATUS status = ReadVirtualChannelConfig(pdo_, &kIn24, &kOut16, false, false, &local);
        // An expected status of 0 means any failure is accepted, since the status comes from the
        // failed query.
        if (row.expected != 0) {
            EXPECT_EQ(status, row.expected);
        } else {
            EXPECT_NE(status, XSTATUS_SUCCESS);
        }
        EXPECT_EQ(local.calls, 1) << "the first channel was made, the rest not";
    }
}

// With no input format, the input profile is named under Config\StreamIn. Its channels take the
// output format's 16-bit resolution.
TEST_F(ChannelConfigTest, ADirectionWithoutFormatReadsItsKeyByDirectionWithTheOtherFormatsDefaults) {
    Profile(u"StreamIn", u"Loop", {0}, u"Loop ");
    Profile(u"StreamFormatOut_01", u"Out", {0}, u"Out ");
    ASSERT_EQ(ReadVirtualChannelConfig(pdo_, nullptr, &kOut16, false, false, &sink), XSTATUS_SUCCESS);
    ASSERT_EQ(sink.Channels(true).size(), 1u);
    EXPECT_EQ(sink.Channels(true)[0]->identity.bitResolution, 16u);
    EXPECT_EQ(Name(sink.Channels(true)[0]), u"Loop 0");
    EXPECT_EQ(sink.Channels(false).size(), 1u);
}

TEST_F(ChannelConfigTest, AProfileNameMustNameOneKey) {
    // A name with a separator would open a key below another profile.
    SetString(u"Config\\StreamFormatIn_02", u"DefaultVirtualChannelProfile", u"Real\\Nested");
    SetString(u"Config\\VirtualChannelProfiles\\Real\\Nested\\Vchan_00", u"ChannelName", u"sneaky");
    Profile(u"StreamFormatOut_01", u"Out", {0}, u"Out ");
    // The read still succeeds: the rejected name only leaves the input direction without virtual
    // channels.
    ASSERT_EQ(ReadVirtualChannelConfig(pdo_, &kIn24, &kOut16, false, false, &sink), XSTATUS_SUCCESS);
    EXPECT_TRUE(sink.Channels(true).empty());
    EXPECT_EQ(sink.Channels(false).size(), 1u) << "the other direction is read as usual";
}

TEST_F(ChannelConfigTest, NothingConfiguredMeansNoVirtualChannels) {
    // A null device is accepted too and yields no channels.
    EXPECT_EQ(ReadVirtualChannelConfig(pdo_, &kIn24, &kOut16, false, false, &sink), XSTATUS_SUCCESS);
    EXPECT_EQ(ReadVirtualChannelConfig(nullptr, &kIn24, &kOut16, false, false, &sink), XSTATUS_SUCCESS);
    // A profile key that does not exist: that direction has none.
    SetString(u"Config\\StreamFormatIn_02", u"DefaultVirtualChannelProfile", u"Missing");
    EXPECT_EQ(ReadVirtualChannelConfig(pdo_, &kIn24, &kOut16, false, false, &sink), XSTATUS_SUCCESS);
    // None of the three reads offered a single channel to the sink.
    EXPECT_EQ(sink.calls, 0);
}

TEST_F(ChannelConfigTest, TheEnginesRefusalAndALackOfPoolEndTheReading) {
    Profile(u"StreamFormatIn_02", u"P", {0, 1}, u"C");
    sink.refuse = XSTATUS_REJECTED;
    // The sink's status is passed back unchanged, and one call shows the reading stopped at the
    // first refusal.
    EXPECT_EQ(ReadVirtualChannelConfig(pdo_, &kIn24, &kOut16, false, false, &sink), XSTATUS_REJECTED);
    EXPECT_EQ(sink.calls, 1);
    sink.refuse = 0;
    // A failing string allocation ends the read with XSTATUS_NO_MEMORY.
    simk::InjectPoolFault(pooltag::kString);
    EXPECT_EQ(ReadVirtualChannelConfig(pdo_, &kIn24, &kOut16, false, false, &sink), XSTATUS_NO_MEMORY);
    // A channel without pool for its name is not made.
    simk::InjectPoolFault(pooltag::kString, 1);
    EXPECT_EQ(ReadVirtualChannelConfig(pdo_, &kIn24, &kOut16, false, false, &sink), XSTATUS_NO_MEMORY);
    EXPECT_TRUE(sink.Channels(true).empty());
}

// Hidden flags are written per hardware channel as a DWORD of 1 or 0 under HwChannels\chan_NN of
// the format's key. Only the format's 8 channels are covered.
TEST_F(ChannelConfigTest, HiddenFlagsRoundTripForTheFormatsChannelsOnly) {
    HwChannelMask mask;
    mask.Clear();
    mask.SetHidden(1);
    mask.SetHidden(6);
    mask.SetHidden(9);  // beyond the 8 channels: not written
    ASSERT_EQ(SaveHwChannelHiddenFlags(pdo_, kIn24, true, mask), STATUS_SUCCESS);
    for (u32 i = 0; i < 8; ++i) {
        char text[64];
        // chan_%02u gives names such as "chan_06".
        std::snprintf(text, sizeof(text), "Config\\StreamFormatIn_02\\HwChannels\\chan_%02u", i);
        ULONG v = 99;
        ASSERT_TRUE(HiddenValue(std::u16string(text, text + std::strlen(text)), &v)) << i;
        EXPECT_EQ(v, (i == 1 || i == 6) ? 1u : 0u) << i;
    }
    ULONG v = 0;
    EXPECT_FALSE(HiddenValue(u"Config\\StreamFormatIn_02\\HwChannels\\chan_08", &v));

    HwChannelMask read;
    // Every bit starts set, so the read must clear each bit that is not stored as hidden, not
    // merely set the stored ones.
    std::memset(read.bits, 0xFF, sizeof(read.bits));
    ASSERT_EQ(ReadHwChannelConfig(pdo_, kIn24, true, &read), STATUS_SUCCESS);
    // All 256 bits are checked: only channels 1 and 6 come back hidden, and bit 9 from the saved
    // mask does not.
    for (u32 i = 0; i < 256; ++i) EXPECT_EQ(read.IsHidden(i), i == 1 || i == 6) << i;
    // The playback key of the same alternate setting is another key.
    ASSERT_EQ(ReadHwChannelConfig(pdo_, kIn24, false, &read), STATUS_SUCCESS);
    for (u32 i = 0; i < 256; ++i) EXPECT_FALSE(read.IsHidden(i)) << i;
}

TEST_F(ChannelConfigTest, MissingKeysHideNothingAndAMissingDeviceIsAnError) {
    HwChannelMask mask;
    // All bits are set first, so a success with no keys is shown to clear the mask rather than
    // leave it as given.
    std::memset(mask.bits, 0xFF, sizeof(mask.bits));
    EXPECT_EQ(ReadHwChannelConfig(pdo_, kIn24, true, &mask), STATUS_SUCCESS) << "no Config key at all";
    EXPECT_FALSE(mask.IsHidden(0));
    // Creates the format key with an unrelated value but no HwChannels subkey.
    SetDword(u"Config\\StreamFormatIn_02", u"Other", 1);
    EXPECT_EQ(ReadHwChannelConfig(pdo_, kIn24, true, &mask), STATUS_SUCCESS) << "no HwChannels key";
    // Both the read and the save report XSTATUS_INTERNAL_ERROR as an NTSTATUS when no device is
    // given.
    EXPECT_EQ(ReadHwChannelConfig(nullptr, kIn24, true, &mask), static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR));
    EXPECT_EQ(SaveHwChannelHiddenFlags(nullptr, kIn24, true, mask), static_cast<NTSTATUS>(XSTATUS_INTERNAL_ERROR));
    simk::InjectPoolFault(pooltag::kString);
    // Saving needs a string allocation, so a string pool fault makes it fail with no memory.
    EXPECT_EQ(SaveHwChannelHiddenFlags(pdo_, kIn24, true, mask), static_cast<NTSTATUS>(XSTATUS_NO_MEMORY));
}

}  // namespace
}  // namespace streamtest
