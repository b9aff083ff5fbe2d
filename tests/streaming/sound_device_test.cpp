// Sound devices against a class 2.0 audio function model, channels of the
// streaming core and the recording stand-in of the kernel-streaming driver:
// channel binding (missing, hidden, mixed and unequal channels), the filter
// description (byte layout, formats by resolution, compressed formats,
// effects flag, volume ranges, reference string and rate suffix, jacks),
// jack state through the terminal's connector control, filter destruction
// with running clients, and the reservation of the channels for plain and
// compressed streams.
#include <audio_channel.h>
#include <channel_group.h>
#include <ks_stream_client.h>
#include <sound_device.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "fake_ks_callback.h"

using namespace aftest;
using contract_fakes::FakeKsCallback;

namespace {

// Drives SoundDevice objects against a built class 2.0 function model, with the fixture itself
// acting as their SoundDeviceHost. Each query a device makes (device values, channel lookup, spin
// lock, refusal, compressed switching) is answered from fixture fields that tests change between
// calls. Channels live in two ChannelGroups filled by MakeChannels and found by position, and
// configurations are put together slot by slot in Config. The fixture owns every SoundDevice until
// TearDown, which destroys the devices before the channels. Filter records are checked through
// named fields or as raw bytes at fixed offsets.
Alt2 Out(UCHAR channels, UCHAR bits = 24, UCHAR subslot = 3) {
    Alt2 a;
    a.link = 0x01;
    a.endpoint = 0x01;
    a.channels = channels;
    a.bits = bits;
    a.subslot = subslot;
    return a;
}
// Capture alternate setting: only the channel count varies, and bits and subslot stay as Alt2
// constructs them.
Alt2 In(UCHAR channels) {
    Alt2 a;
    a.link = 0x06;
    a.endpoint = 0x82;
    a.channels = channels;
    return a;
}

// Deriving from SoundDeviceHost lets every SoundDevice made with `this` read the knobs below, so a
// test changes host answers simply by assigning a field before the next call.
class SoundDeviceTest : public ModelFixture, public SoundDeviceHost {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        KeInitializeSpinLock(&spinLock_);
        // Emulation on in both directions by default; rows of the format test that leave a config
        // value unset (-1) rely on this device value of 1.
        values.emulate16bitIn = values.emulate16bitOut = 1;
        values.emulate24bitIn = values.emulate24bitOut = 1;
    }
    void TearDown() override {
        // Devices go first, so no SoundDevice outlives the channels it may still reference; the
        // groups are emptied afterwards.
        devices_.clear();
        for (ChannelGroup* g : {&streamOut_, &virtualOut_}) {
            // Taking First each time and removing before destroying avoids walking a group while
            // it shrinks.
            while (AudioChannel* c = g->First()) {
                g->Remove(c);
                c->Destroy();
            }
        }
        // gtest streams the message only when the check fails, so front() is reached only when the
        // list is not empty.
        EXPECT_TRUE(ks.Violations().empty()) << ks.Violations().front();
        ModelFixture::TearDown();
    }

    // Playback over 4 channels of `bits`, feature unit 0x0A with volume and
    // mute on every channel, the speaker terminal 0x03 with a connector
    // control; `rates` offered by clock 0x10 (host-programmable).
    void BuildFunction(std::vector<ULONG> rates = {44100, 48000}, ULONG current = 48000, UCHAR bits = 24,
                       UCHAR clockControls = 0x07) {
        AnswerDefaults2(device, rates, current, 4);
        FunctionLayout layout;
        layout.units = DefaultUnits2(4);
        // Clock 0x10 replaces the default clock; the jack test passes 0x05 instead of 0x07 to
        // model a frequency control the host cannot set.
        layout.units[0] = ClockSource(0x10, 0x03, clockControls);
        // The terminal 0x03 placed here is the entity whose connector control the jack test reads
        // back.
        layout.units[3] = OutputTerminal2(0x03, 0x0301, 0x0A, 0x10, 0x0C);
        // Subslot follows the resolution: 24 bits pack into 3 bytes, and anything above, such as
        // 32, into 4.
        Alt2 out = Out(4, bits, bits > 24 ? 4 : 3);
        layout.streams.push_back({out.Descriptors()});
        layout.streams.push_back({In(2).Descriptors()});
        ASSERT_EQ(Build(BuildConfiguration(layout)), XSTATUS_SUCCESS);
    }
    // Playback stream channels and virtual channels, all of `bits`.
    void MakeChannels(u32 stream, u32 virtuals, u32 bits) {
        for (u32 i = 0; i < stream + virtuals; ++i) {
            const bool isVirtual = i >= stream;
            // Virtual channels number from zero in their own group: with 4 stream and 2 virtual,
            // the indices are 0 to 3 and then 0 and 1.
            ChannelIdentity identity{isVirtual ? i - stream : i, 0, bits, bits, 1, 0};
            ASSERT_EQ((isVirtual ? virtualOut_ : streamOut_).AddNewChannel(nullptr, false, isVirtual, identity, nullptr),
                      XSTATUS_SUCCESS);
        }
    }
    // Linear walk to the index-th channel; an index past the end yields nullptr, which is how a
    // slot naming channel 7 becomes a missing channel.
    AudioChannel* Channel(bool isVirtual, u32 index) {
        ChannelGroup& g = isVirtual ? virtualOut_ : streamOut_;
        u32 n = 0;
        for (AudioChannel* c = g.First(); c != nullptr; c = g.Next(c), ++n) {
            if (n == index) return c;
        }
        return nullptr;
    }
    static SoundDeviceConfig Config(std::initializer_list<std::pair<int, int>> slots, u32 type = 0) {
        SoundDeviceConfig c;
        c.Reset(false, 1);
        c.type = type;
        // Slots are stored in the order given, so the first pair becomes slot 0 and channelCount
        // ends equal to the list length.
        for (auto [isVirtual, index] : slots) {
            c.slots[c.channelCount++] = {0, static_cast<u8>(isVirtual), static_cast<u16>(index)};
        }
        std::u16string name = u"Speakers";
        // Copies the terminator too: (8 + 1) UTF-16 units give 18 bytes for "Speakers".
        std::memcpy(c.displayName, name.c_str(), (name.size() + 1) * 2);
        return c;
    }
    // All four stream channels, indices 0 to 3 in order, as a single sound device.
    static SoundDeviceConfig Stereo4() { return Config({{0, 0}, {0, 1}, {0, 2}, {0, 3}}); }
    SoundDevice* Make(const SoundDeviceConfig& config) {
        devices_.push_back(std::make_unique<SoundDevice>(this, config));
        return devices_.back().get();
    }
    KsFilterBlob Describe(SoundDevice* sd) {
        KsFilterBlob blob;
        // Pre-filling with 0xCD makes any byte left untouched by FillKsFilterBlob stand out; the
        // description test relies on this to show the record is cleared first.
        std::memset(&blob, 0xCD, sizeof(blob));
        sd->FillKsFilterBlob(&blob);
        return blob;
    }
    static std::vector<u32> Types(const KsFilterBlob& b) {
        std::vector<u32> v;
        for (u32 i = 0; i < b.FormatCount; ++i) v.push_back(b.Formats[i].Type);
        return v;
    }
    static std::vector<u32> Rates(const KsFilterFormat& f) { return std::vector<u32>(f.Rates, f.Rates + f.RateCount); }

    // SoundDeviceHost
    const KsFilterDeviceValues& FilterDeviceValues() override { return values; }
    AudioFunctionController* SoundDeviceAudioFunction() override { return afc; }
    PDEVICE_OBJECT SoundDevicePdo() override { return reinterpret_cast<PDEVICE_OBJECT>(0x1234560); }
    // Only playback groups exist here, so every capture lookup finds nothing.
    AudioChannel* FindSoundDeviceChannel(bool input, bool isVirtual, u32 index) override {
        return input ? nullptr : Channel(isVirtual, index);
    }
    PKSPIN_LOCK SoundDeviceSpinLock() override { return &spinLock_; }
    bool KsStreamingRefused() override { return refused; }
    bool HasCompressedFormat(bool input) override { return compressedTwin; }
    XSTATUS SwitchCompressedFormat(bool input, bool on) override {
        // Each request is logged before the failure check, so a failing switch still shows up in
        // `switches`.
        switches.push_back(on);
        if (switchFailure != XSTATUS_SUCCESS) return switchFailure;
        // The function's IEC 61937 mode changes only on success, so Iec61937Mode always reflects
        // the last switch that went through.
        afc->SetIec61937Mode(input, on);
        return XSTATUS_SUCCESS;
    }

    KsFilterDeviceValues values{};
    bool refused = false;
    bool compressedTwin = true;
    XSTATUS switchFailure = XSTATUS_SUCCESS;
    std::vector<bool> switches;
    FakeKsCallback ks;

private:
    KSPIN_LOCK spinLock_;
    ChannelGroup streamOut_;
    ChannelGroup virtualOut_;
    std::vector<std::unique_ptr<SoundDevice>> devices_;
};

TEST_F(SoundDeviceTest, BindingFindsEveryChannelOrNone) {
    BuildFunction();
    MakeChannels(4, 2, 24);
    // Channel 3 stays hidden for every row; the resolution check further down makes it visible
    // again.
    Channel(false, 3)->identity.hidden = 1;
    struct Row {
        const char* what;
        SoundDeviceConfig config;
        XSTATUS status;
    } rows[] = {
        {"stream channels", Config({{0, 1}, {0, 0}}), XSTATUS_SUCCESS},
        {"virtual channels", Config({{1, 1}, {1, 0}}), XSTATUS_SUCCESS},
        {"a missing channel", Config({{0, 0}, {0, 7}}), XSTATUS_OBJECT_NOT_FOUND},
        {"a hidden channel", Config({{0, 0}, {0, 3}}), XSTATUS_NOT_POSSIBLE},
        {"stream and virtual mixed", Config({{0, 0}, {1, 0}}), XSTATUS_INVALID_CONFIGURATION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SoundDevice* sd = Make(row.config);
        EXPECT_EQ(sd->BindChannels(), row.status);
        if (row.status == XSTATUS_SUCCESS) {
            ASSERT_EQ(sd->channelCount, 2u);
            EXPECT_EQ(sd->bitResolution, 24u);
            // channels[0] is the channel named by slot 0 (stream channel 1 in the first row), and
            // its single binding points back at slot 0 of this device.
            const DynamicArray<SoundDeviceBinding>& b = sd->channels[0]->soundDeviceBindings;
            ASSERT_EQ(b.Count(), 1u);
            EXPECT_EQ(b[0].soundDevice, sd);
            EXPECT_EQ(b[0].channelIndex, 0u);
            // Unbinding here lets the next row start from channels with no bindings, which the
            // loop below checks after each row.
            sd->UnbindChannels();
        } else {
            EXPECT_EQ(sd->channelCount, 0u);
        }
        for (u32 i = 0; i < 4; ++i) EXPECT_EQ(Channel(false, i)->soundDeviceBindings.Count(), 0u);
    }

    // Channels of different resolutions: bindings made before the mismatch
    // are taken back.
    Channel(false, 3)->identity.hidden = 0;
    // With channel 2 at 16 bits against 24 on the others, channels 0 and 1 are already bound when
    // slot 2 fails.
    Channel(false, 2)->identity.bitResolution = 16;
    SoundDevice* sd = Make(Stereo4());
    EXPECT_EQ(sd->BindChannels(), XSTATUS_INVALID_CONFIGURATION);
    EXPECT_EQ(sd->channelCount, 0u);
    EXPECT_EQ(sd->bitResolution, 0u);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(Channel(false, i)->soundDeviceBindings.Count(), 0u);
}

TEST_F(SoundDeviceTest, FilterDescriptionOfAStreamSoundDevice) {
    BuildFunction();
    MakeChannels(4, 0, 24);
    SoundDeviceConfig config = Stereo4();
    // 10 bytes: the four UTF-16 units of "Main" plus the terminator.
    std::memcpy(config.keyName, u"Main", 10);
    // 68 bytes: 33 characters plus the terminator.
    std::memcpy(config.registryPath, u"Config\\SoundDeviceProfiles\\P\\Main", 68);
    config.pinCategoryPresent = 1;
    config.pinCategory.Data1 = 0xABCD;
    // A limit of 44100 drops the clock's 48000, leaving one rate.
    config.maxSampleRate = 44100;
    config.rejectMono = 1;
    SoundDevice* sd = Make(config);
    ASSERT_EQ(sd->BindChannels(), XSTATUS_SUCCESS);
    const KsFilterBlob blob = Describe(sd);

    // The record as bytes at the contract's offsets.
    const auto* raw = reinterpret_cast<const u8*>(&blob);
    auto word = [raw](std::size_t at) {
        u32 v;
        std::memcpy(&v, raw + at, 4);
        return v;
    };
    EXPECT_EQ(word(0), KS_FILTER_KIND_AUDIO);
    EXPECT_EQ(word(4), KS_FILTER_DIRECTION_RENDER);
    // "c" marks stream channels, "00" is the first slot's channel index, and the key name is
    // appended last.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(raw + 8)), u"pcm_out_01_c_00_Main");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(raw + 264)), u"Speakers");
    EXPECT_EQ(word(392), 0xABCDu);
    EXPECT_EQ(word(424), 4u);
    // Two format entries 64 bytes apart: the first at 436, the second (PCM16) at 500.
    EXPECT_EQ(word(432), 2u);
    EXPECT_EQ(word(436), KS_FORMAT_TYPE_PCM24);
    EXPECT_EQ(word(440), 1u) << "48000 is above the sound device's maximum";
    EXPECT_EQ(word(444), 44100u);
    EXPECT_EQ(word(500), KS_FORMAT_TYPE_PCM16);
    EXPECT_EQ(word(756), KS_FILTER_FLAG_VOLUME_NODE | KS_FILTER_FLAG_MUTE_NODE | KS_FILTER_FLAG_JACK_DETECTION |
                             KS_FILTER_FLAG_PIN_CATEGORY | KS_FILTER_FLAG_REJECT_MONO | KS_FILTER_FLAG_AUDIO_EFFECTS);
    // Volume ranges in 1/65536 dB: the class's 1/256 dB shifted by 8.
    EXPECT_EQ(static_cast<i32>(word(760)), -32512 * 256);
    EXPECT_EQ(word(764), 0u);
    // 65536 in these units is a 1 dB step.
    EXPECT_EQ(word(768), 65536u);
    // Four channels on one terminal: two jacks of two channels each.
    EXPECT_EQ(word(1528), 2u);
    // Jack records are 32 bytes apart (1532 and 1564), and masks 0x3 and 0xC cover channels 1-2
    // and 3-4.
    EXPECT_EQ(word(1532), 2u);
    EXPECT_EQ(word(1536), 0x3u);
    EXPECT_EQ(word(1544), 1u) << "3.5 mm jack";
    EXPECT_EQ(word(1560), 2u);
    EXPECT_EQ(word(1564), 0xCu);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(raw + 3324)), u"Config\\SoundDeviceProfiles\\P\\Main");
    EXPECT_EQ(word(3836), 0u);
    u64 pdo;
    std::memcpy(&pdo, raw + 3840, 8);
    EXPECT_EQ(pdo, 0x1234560u);
    // Offset 808 reads zero rather than Describe's 0xCD fill, which shows the fill clears the
    // record before writing.
    EXPECT_EQ(raw[760 + 12 * 4], 0) << "the record starts zeroed";
}

TEST_F(SoundDeviceTest, PcmFormatsByResolutionAndLimits) {
    BuildFunction();
    struct Row {
        u32 bits;
        u32 maxBits;
        int e16;  // -1: the device value (1)
        int e24;
        std::vector<u32> types;
    } rows[] = {
        {24, 32, 1, -1, {2, 1}},
        {24, 32, 0, -1, {2}},
        {32, 0xFFFFFFFF, -1, -1, {3, 2, 1}},
        {32, 32, 1, 0, {3, 1}},
        {32, 24, 1, 1, {2, 1}},
        {32, 16, 1, 1, {1}},
        {24, 8, 1, 1, {}},
        {16, 32, 1, 1, {1}},
        {8, 32, 1, 1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.bits << " bits, max " << row.maxBits);
        SoundDeviceConfig config = Stereo4();
        config.maxBitsPerSample = row.maxBits;
        // The comma operator sets both fields only for a non-negative value; -1 leaves the Present
        // flag clear so the device value applies.
        if (row.e16 >= 0) config.emulate16BitPresent = 1, config.emulate16Bit = static_cast<u8>(row.e16);
        if (row.e24 >= 0) config.emulate24BitPresent = 1, config.emulate24Bit = static_cast<u8>(row.e24);
        SoundDevice* sd = Make(config);
        // The resolution is set directly, so the description is built without binding any channel.
        sd->bitResolution = row.bits;
        EXPECT_EQ(Types(Describe(sd)), row.types);
    }
}

TEST_F(SoundDeviceTest, CompressedFormatsFollowTheSupportedRates) {
    BuildFunction({44100, 88200}, 44100);
    SoundDevice* sd = Make(Config({{0, 0}, {0, 1}}, kSoundDeviceTypeCompressed));
    sd->bitResolution = 24;
    const KsFilterBlob blob = Describe(sd);
    EXPECT_EQ(blob.Kind, KS_FILTER_KIND_DIGITAL_AUDIO);
    // The compressed type appends WMA Pro after the two PCM types and changes the filter kind to
    // digital audio.
    ASSERT_EQ(Types(blob), (std::vector<u32>{2, 1, KS_FORMAT_TYPE_WMA_PRO}));
    // Of the clock's two rates, the compressed format lists only 44100, while the PCM entries keep
    // both.
    EXPECT_EQ(Rates(blob.Formats[2]), (std::vector<u32>{44100}));
    EXPECT_EQ(Rates(blob.Formats[0]), (std::vector<u32>{44100, 88200}));
}

TEST_F(SoundDeviceTest, EffectsFlagAndHighRates) {
    BuildFunction({48000, 96000, 192000, 384000}, 48000);
    struct Row {
        u32 deviceMode;
        int configMode;  // -1: none
        bool flag;
        u32 highest;
    } rows[] = {
        {0, -1, false, 384000},  // a rate above 192000 keeps the effects away
        {1, -1, true, 192000},   // the range is cut at 192000
        {3, -1, true, 384000},
        {2, -1, false, 384000},
        {2, 3, true, 384000},
        {3, 2, false, 384000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.deviceMode << " " << row.configMode);
        // The config value, when present, overrides this one: device 2 with config 3 sets the
        // flag, and device 3 with config 2 clears it.
        values.fxRegistrationMode = row.deviceMode;
        SoundDeviceConfig config = Stereo4();
        if (row.configMode >= 0) {
            config.fxRegistrationModePresent = 1;
            config.fxRegistrationMode = static_cast<u32>(row.configMode);
        }
        SoundDevice* sd = Make(config);
        sd->bitResolution = 24;
        const KsFilterBlob blob = Describe(sd);
        EXPECT_EQ((blob.Flags & KS_FILTER_FLAG_AUDIO_EFFECTS) != 0, row.flag);
        ASSERT_GE(blob.FormatCount, 1u);
        EXPECT_EQ(blob.Formats[0].Rates[blob.Formats[0].RateCount - 1], row.highest);
    }
}

TEST_F(SoundDeviceTest, RateSuffixFollowsKsSampleRateControl) {
    BuildFunction();
    for (u32 control : {0u, 1u, 2u}) {
        SCOPED_TRACE(control);
        values.ksSampleRateControl = control;
        SoundDevice* sd = Make(Config({{0, 2}, {0, 3}}));
        sd->bitResolution = 24;
        const KsFilterBlob blob = Describe(sd);
        // With control 2 the current rate 48000 is appended, and the rate list below narrows to
        // that one rate; "02" comes from the first slot, channel 2.
        EXPECT_EQ(std::u16string(blob.ReferenceString), control == 2 ? u"pcm_out_01_c_02_48000" : u"pcm_out_01_c_02");
        EXPECT_EQ(Rates(blob.Formats[0]), (control == 2 ? std::vector<u32>{48000} : std::vector<u32>{44100, 48000}));
    }
    // A key name that fills the string: cut at 127 characters, suffix and all.
    SoundDeviceConfig config = Config({{0, 0}});
    for (u32 i = 0; i < 63; ++i) config.keyName[i] = u'k';
    std::u16string path(255, u'p');
    // 512 bytes: 255 units of 'p' plus the terminator.
    std::memcpy(config.registryPath, path.c_str(), 512);
    values.ksSampleRateControl = 2;
    SoundDevice* sd = Make(config);
    const KsFilterBlob blob = Describe(sd);
    // 15 for "pcm_out_01_c_00", one separator, 63 key characters and 6 for "_48000" add up to 85.
    EXPECT_EQ(std::u16string(blob.ReferenceString).size(), 15u + 1 + 63 + 6);
    EXPECT_EQ(std::u16string(blob.RegistrySubkey), path);
}

TEST_F(SoundDeviceTest, FiltersFollowTheRateOfAClockTheHostCannotSet) {
    BuildFunction({48000}, 48000, 24, 0x05);  // read-only frequency control
    for (u32 control : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(control);
        values.ksSampleRateControl = control;
        // Unlike the settable clock above, where control 0 added no suffix, here control 0 also
        // ties the filter to the clock's rate.
        const bool follows = control == 0 || control == 2;
        EXPECT_EQ(KsFiltersFollowSampleRate(values, afc), follows);
        SoundDevice* sd = Make(Config({{0, 1}}));
        EXPECT_EQ(std::u16string(Describe(sd).ReferenceString), follows ? u"pcm_out_01_c_01_48000" : u"pcm_out_01_c_01");
    }
}

TEST_F(SoundDeviceTest, VirtualSlotsAndDisabledNodes) {
    BuildFunction();
    // A virtual slot: no volume, mute or jack information.
    SoundDevice* v = Make(Config({{1, 0}, {1, 1}}));
    KsFilterBlob blob = Describe(v);
    EXPECT_EQ(blob.Flags & 0x40F, 0u);
    EXPECT_EQ(blob.JackCount, 0u);
    // A virtual slot is marked "v" in the reference string; a step of 0 shows no volume range was
    // written.
    EXPECT_EQ(std::u16string(blob.ReferenceString), u"pcm_out_01_v_00");
    EXPECT_EQ(blob.VolumeRanges[0].Step, 0);

    // The device value takes the nodes away, not the jacks.
    values.disableKsVolMuteOut = 1;
    SoundDevice* s = Make(Stereo4());
    blob = Describe(s);
    // The low four flag bits are the volume and mute nodes, so with the device value set, jack
    // detection alone remains.
    EXPECT_EQ(blob.Flags & 0xF, 0u);
    EXPECT_NE(blob.Flags & KS_FILTER_FLAG_JACK_DETECTION, 0u);
    values.disableKsVolMuteOut = 0;

    // A channel whose unit lacks volume: only the master node is offered,
    // its range in entry 0; -infinity as the lowest value; unit steps.
    afc->OutMap().Entries()[1].volumeSupported = 0;
    // The range is edited in place through const_cast, so the next Describe reads a silence
    // minimum from the master unit.
    auto& ranges = const_cast<DynamicArray<VolumeRange>&>(afc->OutMap().Master().featureUnit->VolumeRanges());
    ranges[0].minimum = kVolumeSilence;
    values.correctVolumeCharacteristic = 1;
    blob = Describe(s);
    EXPECT_EQ(blob.Flags & 0xF, KS_FILTER_FLAG_VOLUME_NODE | KS_FILTER_FLAG_VOLUME_MASTER_ONLY |
                                    KS_FILTER_FLAG_MUTE_NODE);
    EXPECT_EQ(blob.VolumeRanges[0].Minimum, INT32_MIN);
    EXPECT_EQ(blob.VolumeRanges[0].Step, 256);

    // Jacks from the configuration win over built ones.
    SoundDeviceConfig config = Stereo4();
    config.jackCount = 1;
    // A configured jack count replaces the two jacks built from the terminal; the third field is
    // the colour checked below.
    config.jacks[0] = KsFilterJack{4, 0xF, 0x112233, 2, 3, 1, 1};
    blob = Describe(Make(config));
    ASSERT_EQ(blob.JackCount, 1u);
    EXPECT_EQ(blob.Jacks[0].Color, 0x112233u);
}

TEST_F(SoundDeviceTest, JackStateReadsTheConnectorControl) {
    BuildFunction();
    SoundDevice* sd = Make(Stereo4());
    // IsJackInserted reads jacks from the device's own filterBlob, so it must be filled first.
    sd->FillKsFilterBlob(&sd->filterBlob);
    ASSERT_EQ(sd->filterBlob.JackCount, 2u);
    // bmChannelConfig in bytes 1 to 4: channel 1 (bit 0x1) plugged.
    device.Cur(0x03, 2, 0, {1, 0x01, 0x00, 0x00, 0x00, 0});
    // Clearing the log leaves only the jack request to count.
    device.ClearLog();
    u8 connected = 7;
    ASSERT_EQ(sd->IsJackInserted(0, &connected), XSTATUS_SUCCESS);
    EXPECT_EQ(connected, 1);
    ASSERT_EQ(device.ClassLogText().size(), 1u);
    const LoggedRequest& r = device.Log().back();
    EXPECT_EQ(r.kind, LoggedRequest::Get);
    EXPECT_EQ(r.bRequest, 0x01);
    // Packed as the audio class standard defines: control selector 2 in the high byte of wValue
    // with channel 0, and entity 0x03 in the high byte of wIndex with interface 0.
    EXPECT_EQ(r.wValue, 0x0200);
    EXPECT_EQ(r.wIndex, 0x0300);
    EXPECT_EQ(r.length, 6u);
    // Jack 1 covers mask 0xC, and both of those bits are clear in 0x01.
    ASSERT_EQ(sd->IsJackInserted(1, &connected), XSTATUS_SUCCESS);
    EXPECT_EQ(connected, 0) << "channels 3 and 4 are not plugged";

    connected = 7;
    // Index 2 is past the two jacks; the output is still reset from 7 to 0.
    EXPECT_EQ(sd->IsJackInserted(2, &connected), XSTATUS_INVALID_INDEX);
    EXPECT_EQ(connected, 0);
    // A jack that names channels beyond the sound device's.
    sd->filterBlob.Jacks[1].ChannelCount = 3;
    device.Cur(0x03, 2, 0, {1, 0x00, 0x00, 0x00, 0x00, 0});
    connected = 7;
    EXPECT_EQ(sd->IsJackInserted(1, &connected), XSTATUS_INVALID_INDEX);
    EXPECT_EQ(connected, 0);
    // A short answer says nothing.
    sd->filterBlob.Jacks[1].ChannelCount = 2;
    // Three bytes instead of six: even set bits count for nothing.
    device.Cur(0x03, 2, 0, {1, 0xFF, 0xFF});
    EXPECT_EQ(sd->IsJackInserted(0, &connected), XSTATUS_SUCCESS);
    EXPECT_EQ(connected, 0);
}

TEST_F(SoundDeviceTest, DestroyingTheFilterReturnsHeldBuffersFirst) {
    BuildFunction();
    MakeChannels(4, 0, 24);
    SoundDevice* sd = Make(Stereo4());
    ASSERT_EQ(sd->BindChannels(), XSTATUS_SUCCESS);
    sd->FillKsFilterBlob(&sd->filterBlob);
    ASSERT_EQ(ks.CreateFilter(&sd->filterHandle, sd->id, &sd->filterBlob), STATUS_SUCCESS);

    KsPin* pins[2] = {ks.AddPin(), ks.AddPin()};
    std::unique_ptr<KsStreamClient> clients[2];
    KsChannelMap map{4, 4, {}};
    // The first four of the 64 entries map to themselves, and the rest are -1.
    for (u32 i = 0; i < 64; ++i) map.Map[i] = i < 4 ? static_cast<LONG>(i) : -1;
    for (int i = 0; i < 2; ++i) {
        clients[i] = std::make_unique<KsStreamClient>(nullptr, false, &ks, pins[i]);
        clients[i]->soundDevice = sd;
        ASSERT_EQ(clients[i]->PrepareSampleExchange(KS_PIN_FORMAT_PCM16, map), STATUS_SUCCESS);
        sd->AddRunning(clients[i].get());
        // Each pin gets one 64-byte frame to read from.
        ks.QueueFrame(pins[i], std::vector<UCHAR>(64, 0x11));
    }
    // Client 0 holds a buffer half read.
    for (u32 c = 0; c < 4; ++c) clients[0]->ReadSample(c, clients[0]->q31Read);
    ASSERT_TRUE(clients[0]->HoldsBuffer());
    ks.ClearCalls();

    sd->DestroyKsFilter(&ks);
    const auto calls = ks.Calls();
    // Only client 0 causes a release, and it comes before the filter is destroyed; bytesUsed 0
    // returns the frame unconsumed.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, FakeKsCallback::Op::ReleaseBuffer);
    EXPECT_EQ(calls[0].bytesUsed, 0u);
    EXPECT_EQ(calls[0].pin, pins[0]);
    EXPECT_EQ(calls[1].op, FakeKsCallback::Op::DestroyFilter);
    EXPECT_EQ(sd->filterHandle, nullptr);
    EXPECT_TRUE(sd->runningClients.IsEmpty());
    EXPECT_FALSE(clients[0]->HoldsBuffer());
    EXPECT_EQ(ks.QueuedFrames(pins[0]), 1u) << "the frame goes back unconsumed";
    // Nothing more to do the second time.
    ks.ClearCalls();
    // The handle is already null, so the call does nothing.
    sd->DestroyKsFilter(&ks);
    EXPECT_TRUE(ks.Calls().empty());
    // Unbinding before TearDown removes the channels this device is bound to.
    sd->UnbindChannels();
}

TEST_F(SoundDeviceTest, ReservationsCountUsersAndHoldTheCompressedFormat) {
    BuildFunction();
    MakeChannels(4, 0, 24);
    // Both devices share stream channels 0 and 1: a is compressed, b plain.
    SoundDevice* a = Make(Config({{0, 0}, {0, 1}}, kSoundDeviceTypeCompressed));
    SoundDevice* b = Make(Config({{0, 0}, {0, 1}}));
    ASSERT_EQ(a->BindChannels(), XSTATUS_SUCCESS);
    ASSERT_EQ(b->BindChannels(), XSTATUS_SUCCESS);

    refused = true;
    // While the host refuses kernel streaming, even a plain reservation reports the channels in
    // use.
    EXPECT_EQ(b->Reserve(KS_FORMAT_TYPE_PCM16), XSTATUS_IN_USE);
    refused = false;
    ASSERT_EQ(b->Reserve(KS_FORMAT_TYPE_PCM16), XSTATUS_SUCCESS);
    EXPECT_EQ(Channel(false, 0)->ksUserCount, 1u);
    // Compressed streams need the channels to themselves.
    EXPECT_EQ(a->Reserve(KS_FORMAT_TYPE_AC3), XSTATUS_IN_USE);
    b->ReleaseReservation();
    EXPECT_EQ(Channel(false, 0)->ksUserCount, 0u);
    // An ASIO user on channel 1 blocks a compressed reservation too.
    Channel(false, 1)->asioChannelCount = 1;
    EXPECT_EQ(a->Reserve(KS_FORMAT_TYPE_WMA_PRO), XSTATUS_IN_USE);
    Channel(false, 1)->asioChannelCount = 0;
    compressedTwin = false;
    // Without a compressed twin, the request is not supported at all.
    EXPECT_EQ(a->Reserve(KS_FORMAT_TYPE_AC3), XSTATUS_NOT_SUPPORTED);
    compressedTwin = true;
    switchFailure = XSTATUS_NO_MEMORY;
    EXPECT_EQ(a->Reserve(KS_FORMAT_TYPE_AC3), XSTATUS_NO_MEMORY);
    // A failed switch is passed through, and no compressed reservation is recorded.
    EXPECT_EQ(a->compressedReservation, 0);
    switchFailure = XSTATUS_SUCCESS;
    // Cleared so that the checks below see only the switches made from here on.
    switches.clear();

    ASSERT_EQ(a->Reserve(KS_FORMAT_TYPE_AC3), XSTATUS_SUCCESS);
    EXPECT_EQ(switches, (std::vector<bool>{true}));
    EXPECT_EQ(a->compressedReservation, 1);
    EXPECT_EQ(Channel(false, 0)->claimedByKs, 1);
    EXPECT_EQ(Channel(false, 0)->ksUserCount, 1u);
    // Another sound device on the same channels may join with a plain
    // format; its release leaves the compressed format alone.
    ASSERT_EQ(b->Reserve(KS_FORMAT_TYPE_PCM16), XSTATUS_SUCCESS);
    b->ReleaseReservation();
    // b's release made no switch call, so only a's original switch is logged.
    EXPECT_EQ(switches.size(), 1u);
    EXPECT_TRUE(afc->Iec61937Mode(false));
    EXPECT_EQ(Channel(false, 0)->claimedByKs, 1);
    // The holder gives it up.
    a->ReleaseReservation();
    // Only the holder's release switches the compressed format off and drops the claim and user
    // count to zero.
    EXPECT_EQ(switches, (std::vector<bool>{true, false}));
    EXPECT_FALSE(afc->Iec61937Mode(false));
    EXPECT_EQ(Channel(false, 0)->claimedByKs, 0);
    EXPECT_EQ(Channel(false, 0)->ksUserCount, 0u);
    a->UnbindChannels();
    b->UnbindChannels();
}

}  // namespace
