// Class 1.0 functions against a scripted device: discovery, feature unit
// control words and ranges, discrete and continuous rates, the endpoint
// sampling-frequency request and the topologies the feature unit search
// must find. Guards against control words read across the descriptor, rate
// lists read past bLength, and activation that sends requests in the wrong
// order or fails on devices without the rate control.
#include "af_test_support.h"

using namespace aftest;

namespace {

// Playback alternate setting. Its streaming descriptor links to USB input terminal 0x01 of
// DefaultUnits1 and uses OUT endpoint 0x01. Every other field keeps the caller's value or Alt1's
// default.
Alt1 Out1(Alt1 a = {}) {
    a.link = 0x01;
    a.endpoint = 0x01;
    return a;
}
// Recording counterpart: linked to USB output terminal 0x06 on IN endpoint 0x82. Attributes are
// forced to 0x05 whatever the argument held, so only the argument's other fields survive.
Alt1 In1(Alt1 a = {}) {
    a.link = 0x06;
    a.endpoint = 0x82;
    a.attributes = 0x05;
    return a;
}

// Streams are pushed playback first and recording second. With both present, the activation logs
// below show playback on interface 1 and recording on interface 2. An empty list adds no streaming
// interface, which Discovery and RatesAndDefaultRate rely on.
FunctionLayout Uac1(std::vector<Alt1> outs, std::vector<Alt1> ins, std::vector<Bytes> units = DefaultUnits1()) {
    FunctionLayout layout;
    layout.uac2 = false;
    layout.units = std::move(units);
    std::vector<std::vector<Bytes>> out, in;
    for (const Alt1& a : outs) out.push_back(a.Descriptors());
    for (const Alt1& a : ins) in.push_back(a.Descriptors());
    if (!out.empty()) layout.streams.push_back(out);
    if (!in.empty()) layout.streams.push_back(in);
    return layout;
}

class Uac1Test : public ModelFixture {
protected:
    // The default answers are in place before each test body runs. Tests that stall or override an
    // answer do so afterwards, and the later table entry wins.
    void SetUp() override {
        ModelFixture::SetUp();
        AnswerDefaults1(device);
    }
    // The false argument builds at full speed, as every class 1.0 build in this file does.
    XSTATUS BuildDefault() { return Build(BuildConfiguration(Uac1({Out1()}, {In1()})), false); }
};

TEST_F(Uac1Test, DefaultFunctionBuilds) {
    std::vector<Bytes> units = DefaultUnits1();
    // units[3] is the line-in terminal 0x04. With iChannelNames 7 its two channels take strings 7
    // and 8, one each, so a third channel reads as empty.
    units[3] = InputTerminal1(0x04, 0x0603, 2, 7);  // channel names 7 and 8
    device.SetString(7, u"Left");
    device.SetString(8, u"Right");
    ASSERT_EQ(Build(BuildConfiguration(Uac1({Out1()}, {In1()}, units)), false), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->BcdAdc(), 0x0100);
    EXPECT_EQ(afc->CurrentClockSource(), nullptr);
    // Class 1.0 has no clock entity, so the starting rate comes from the format: 44100 is the
    // first entry of Alt1's default rate list.
    EXPECT_EQ(afc->CurrentRate(), 44100u);
    AsStreamFormat* in = afc->CurrentFormat(true);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->SampleFormatCode(), 16u);
    EXPECT_EQ(in->FormatBitmap(), 0x01u);
    // A recording stream takes the names of the one physical input terminal.
    EXPECT_EQ(std::u16string(in->GetChannelName(0)), u"Left");
    EXPECT_EQ(std::u16string(in->GetChannelName(1)), u"Right");
    EXPECT_EQ(std::u16string(in->GetChannelName(2)), u"");
    EXPECT_EQ(afc->OutMap().Master().featureUnit->UnitId(), 0x0A);
    EXPECT_EQ(afc->InMap().Master().featureUnit->UnitId(), 0x0B);
}

TEST_F(Uac1Test, FeatureUnitControlWords) {
    struct Row {
        const char* name;
        Bytes unit;
        ULONG words;
        bool masterMute, masterVolume, ch1Mute, ch1Volume;
    };
    // The expected word counts match (bLength - 7) / controlSize with the remainder dropped: (11 -
    // 7) / 2 = 2, (17 - 7) / 5 = 2 and (10 - 7) / 2 = 1. A control size of 0 yields no words at
    // all.
    const Row rows[] = {
        {"size 2", {11, 0x24, 6, 0x0A, 0x01, 2, 0x03, 0x00, 0x01, 0x00, 0}, 2, true, true, true, false},
        {"size 0: no controls", {8, 0x24, 6, 0x0A, 0x01, 0, 0x03, 0}, 0, false, false, false, false},
        {"size 5: low four bytes", {17, 0x24, 6, 0x0A, 0x01, 5, 0x03, 0, 0, 0, 0xFF, 0x02, 0, 0, 0, 0xFF, 0}, 2, true,
         true, false, true},
        {"trailing partial word", {10, 0x24, 6, 0x0A, 0x01, 2, 0x03, 0x00, 0x01, 0}, 1, true, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // DefaultUnits1(1) gives a one-channel topology, so each row's unit holds just a master
        // word and a channel 1 word. units[1] is the playback feature unit 0x0A.
        std::vector<Bytes> units = DefaultUnits1(1);
        units[1] = row.unit;
        ASSERT_EQ(Build(BuildConfiguration(Uac1({Out1()}, {In1()}, units)), false), XSTATUS_SUCCESS);
        AcFeatureUnit* fu = static_cast<AcFeatureUnit*>(afc->GetUnit(0x0A));
        EXPECT_EQ(fu->Controls().Count(), row.words);
        EXPECT_EQ(fu->HasMuteControl(0), row.masterMute);
        EXPECT_EQ(fu->HasVolumeControl(0), row.masterVolume);
        EXPECT_EQ(fu->HasMuteControl(1), row.ch1Mute);
        EXPECT_EQ(fu->HasVolumeControl(1), row.ch1Volume);
    }
}

TEST_F(Uac1Test, VolumeRangeRequests) {
    std::vector<Bytes> units = DefaultUnits1(1);
    // Master word 0x03 gives mute and volume; channel 1 word 0x01 gives mute only (as in the "size
    // 2" row above). So range requests go to channel 0 alone.
    units[1] = FeatureUnit1(0x0A, 0x01, 2, {0x03, 0x01});
    device.ClearLog();
    ASSERT_EQ(Build(BuildConfiguration(Uac1({Out1()}, {In1()}, units)), false), XSTATUS_SUCCESS);
    std::vector<std::string> ranges;
    // Only GETs addressed to entity 0x0A on interface 0 (wIndex 0x0A00) are kept. String reads and
    // the recording unit's requests therefore do not disturb the expected list.
    for (const LoggedRequest& r : device.Log()) {
        if (r.kind == LoggedRequest::Get && r.wIndex == 0x0A00) ranges.push_back(r.Describe());
    }
    // MIN, MAX and RES are read in that order, each as 2 bytes, with wValue 0x0200: selector 2,
    // channel 0, as the Cur helper packs it.
    EXPECT_EQ(ranges, (std::vector<std::string>{"GET 82 0200 0A00 2", "GET 83 0200 0A00 2", "GET 84 0200 0A00 2"}));
    EXPECT_EQ(static_cast<AcFeatureUnit*>(afc->GetUnit(0x0A))->VolumeRangeStatus(), XSTATUS_SUCCESS);

    // The class 1.0 requests for current values.
    device.ClearLog();
    SHORT volume = 1;
    // -1 is the master, so the volume read uses channel 0. Mute on stream channel 0 goes to
    // feature channel 1 (wValue 0x0101) as a 1-byte transfer.
    ASSERT_EQ(afc->GetChannelVolume(false, -1, &volume), XSTATUS_SUCCESS);
    bool mute = true;
    ASSERT_EQ(afc->GetChannelMute(false, 0, &mute), XSTATUS_SUCCESS);
    EXPECT_EQ(device.ClassLogText(), (std::vector<std::string>{"GET 81 0200 0A00 2", "GET 81 0101 0A00 1"}));

    // A stall on GET_RES: started, but no volume control on that path.
    device.Stall(0x84, 0x0200, 0x0A00);
    // The build still succeeds. A failed range only marks the unit's range status and removes
    // master volume, as the NOT_SUPPORTED below shows.
    ASSERT_EQ(Build(BuildConfiguration(Uac1({Out1()}, {In1()}, units)), false), XSTATUS_SUCCESS);
    EXPECT_NE(static_cast<AcFeatureUnit*>(afc->GetUnit(0x0A))->VolumeRangeStatus(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->SetChannelVolume(false, -1, 0), XSTATUS_NOT_SUPPORTED);

    // A 1-byte answer to a 2-byte GET.
    AnswerDefaults1(device);
    // FakeRequests returns the one byte it has and reports 1 transferred. The range read must
    // refuse this with a length mismatch rather than use a partial value.
    device.Answer(0x83, 0x0200, 0x0A00, {0});
    ASSERT_EQ(Build(BuildConfiguration(Uac1({Out1()}, {In1()}, units)), false), XSTATUS_SUCCESS);
    EXPECT_EQ(static_cast<AcFeatureUnit*>(afc->GetUnit(0x0A))->VolumeRangeStatus(), XSTATUS_LENGTH_MISMATCH);
}

TEST_F(Uac1Test, RatesAndDefaultRate) {
    Alt1 repeated = Out1();
    // The repeated 44100 must appear once, and in first-seen position, in the format's rate list.
    repeated.rates = {44100, 48000, 44100};
    struct Row {
        ULONG defaultRate;
        ULONG start;
    };
    // A default rate that the format lists wins (48000). Zero, or a rate the format lacks (32000),
    // falls back to the first listed rate, 44100.
    const Row rows[] = {{0, 44100}, {48000, 48000}, {32000, 44100}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.defaultRate);
        // The default is set before each Build so that build uses it, and cleared after the loop.
        afc->SetUac1DefaultRate(row.defaultRate);
        ASSERT_EQ(Build(BuildConfiguration(Uac1({repeated}, {})), false), XSTATUS_SUCCESS);
        EXPECT_EQ(ToVector(afc->CurrentFormat(false)->Rates()), (std::vector<ULONG>{44100, 48000}));
        EXPECT_EQ(afc->CurrentRate(), row.start);
    }
    afc->SetUac1DefaultRate(0);

    // A continuous range is expanded against the standard table.
    FunctionLayout layout = Uac1({}, {});
    // A hand-made stream with a continuous 16000 to 48000 range. Only standard rates inside it
    // survive, so 14700 and everything above 48000 are absent.
    layout.streams.push_back({{AsGeneral1(0x01, 1), FormatType1Continuous(2, 2, 16, 16000, 48000),
                             Endpoint10(0x01, 0x09, 200, 1)}});
    ASSERT_EQ(Build(BuildConfiguration(layout), false), XSTATUS_SUCCESS);
    EXPECT_EQ(ToVector(afc->CurrentFormat(false)->Rates()),
              (std::vector<ULONG>{16000, 22050, 24000, 29400, 32000, 44100, 48000}));
}

TEST_F(Uac1Test, RateIntersectionOfTheCurrentFormats) {
    Alt1 out = Out1();
    // Playback carries 48000, 96000 and 192000; recording carries 44100, 48000 and 96000.
    out.rates = {48000, 96000, 192000};
    Alt1 in = In1();
    in.rates = {44100, 48000, 96000};
    ASSERT_EQ(Build(BuildConfiguration(Uac1({out}, {in})), false), XSTATUS_SUCCESS);
    DynamicArray<ULONG> rates;
    // With true as the last argument only the two shared rates come back. With false all four come
    // back in ascending order.
    ASSERT_EQ(afc->GetSupportedSampleRates(rates, false, true), XSTATUS_SUCCESS);
    EXPECT_EQ(ToVector(rates), (std::vector<ULONG>{48000, 96000}));
    ASSERT_EQ(afc->GetSupportedSampleRates(rates, false, false), XSTATUS_SUCCESS);
    EXPECT_EQ(ToVector(rates), (std::vector<ULONG>{44100, 48000, 96000, 192000}));
    // 44100 is missing on playback, so the function starts at the shared 48000, and SetSampleRate
    // refuses 44100 for the same reason.
    EXPECT_EQ(afc->CurrentRate(), 48000u);
    EXPECT_EQ(afc->SetSampleRate(44100), XSTATUS_INVALID_SAMPLE_RATE);
    device.ClearLog();
    EXPECT_EQ(afc->SetSampleRate(96000), XSTATUS_SUCCESS);
    EXPECT_TRUE(device.Log().empty());  // class 1.0 sends the rate at activation
}

TEST_F(Uac1Test, Activation) {
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    device.ClearLog();
    // Each direction is activated in turn: first its alternate setting, then a 3-byte rate to its
    // endpoint with wValue 0x0100. 44 AC 00 is 0x00AC44 = 44100 in little-endian order.
    ASSERT_EQ(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    EXPECT_EQ(device.ClassLogText(),
              (std::vector<std::string>{"ALT 00 0001 0001 0", "EPSET 01 0100 0001 3 44 AC 00", "ALT 00 0001 0002 0",
                                        "EPSET 01 0100 0082 3 44 AC 00"}));
    EXPECT_EQ(device.endpointRates[0x82], 44100u);

    struct Row {
        const char* name;
        std::vector<ULONG> rates;
        XSTATUS status;
    };
    // A stalled endpoint rate request is tolerated only when the format has a single rate. With
    // two rates the stall status comes back from activation.
    const Row rows[] = {
        {"stall on a single-rate format", {44100}, XSTATUS_SUCCESS},
        {"stall on a multi-rate format", {44100, 48000}, kStall},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Alt1 out = Out1();
        out.rates = row.rates;
        ASSERT_EQ(Build(BuildConfiguration(Uac1({out}, {In1()})), false), XSTATUS_SUCCESS);
        // The stall is armed after Build, so only activation's request to endpoint 0x01 stalls and
        // the build's own requests are unaffected.
        device.StallEndpointSet(0x01);
        EXPECT_EQ(afc->ActivateStreamFormats(), row.status);
    }

    // Without the OUT rate request only the alternate setting goes out.
    afc->SetUac1SendSetRate(false, false);
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    device.ClearLog();
    ASSERT_EQ(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    EXPECT_EQ(device.ClassLogText(), (std::vector<std::string>{"ALT 00 0001 0001 0", "ALT 00 0001 0002 0",
                                                                "EPSET 01 0100 0082 3 44 AC 00"}));
    afc->SetUac1SendSetRate(false, true);
}

TEST_F(Uac1Test, Discovery) {
    // An audio control interface followed only by MIDI streaming.
    FunctionLayout midi = Uac1({}, {});
    Bytes config = BuildConfiguration(midi);
    // A 9-byte interface descriptor for interface 1 is appended as the only interface after audio
    // control, and the build must refuse the function.
    config.insert(config.end(), {9, 4, 1, 0, 0, 1, 3, 0, 0});
    // wTotalLength, bytes 2 and 3 of the configuration descriptor, is rewritten little-endian so
    // the block's declared length includes the appended interface.
    config[2] = static_cast<UCHAR>(config.size());
    config[3] = static_cast<UCHAR>(config.size() >> 8);
    EXPECT_EQ(Build(config, false), XSTATUS_INVALID_DESCRIPTOR);

    // A vendor-class function laid out like class 1.
    FunctionLayout vendor = Uac1({Out1()}, {In1()});
    vendor.audioClass = 0xFF;
    // The vendor-class layout is accepted only while settings.audioInterfaceClass matches its 0xFF
    // class. With 1 it is refused as an invalid descriptor.
    settings.audioInterfaceClass = 0xFF;
    EXPECT_EQ(Build(BuildConfiguration(vendor), false), XSTATUS_SUCCESS);
    settings.audioInterfaceClass = 1;
    EXPECT_EQ(Build(BuildConfiguration(vendor), false), XSTATUS_INVALID_DESCRIPTOR);

    // A mixer unit is a generic unit that GetUnit finds; naming it as the
    // recording feature unit is ignored.
    std::vector<Bytes> units = DefaultUnits1();
    // A 10-byte unit with subtype 4 at byte 2 and ID 0x30 at byte 3. No terminal takes it as a
    // source.
    units.push_back({10, 0x24, 4, 0x30, 2, 0x01, 0x04, 2, 3, 0});
    settings.featureUnitIdIn = 0x30;
    ASSERT_EQ(Build(BuildConfiguration(Uac1({Out1()}, {In1()}, units)), false), XSTATUS_SUCCESS);
    ASSERT_NE(afc->GetUnit(0x30), nullptr);
    EXPECT_EQ(afc->GetUnit(0x30)->Subtype(), 4);
    EXPECT_EQ(afc->InMap().Master().featureUnit->UnitId(), 0x0B);
    settings.featureUnitIdIn = 0;
}

TEST_F(Uac1Test, FeatureUnitsBehindExtensionUnits) {
    // Capture: line IT 0x04 -> XU 0x20 -> FU 0x0B -> USB OT 0x06.
    // Playback: USB IT 0x01 -> XU 0x21 -> FU 0x0A -> speaker OT 0x03.
    std::vector<ULONG> words{0x03, 0x03, 0x03};
    // Each extension unit has a single source and sits between its terminal and the feature unit.
    // Three words of size 1 give a master plus two channels, matching the two-channel terminals.
    std::vector<Bytes> units{InputTerminal1(0x01, 0x0101, 2),       ExtensionUnit(0x21, {0x01}),
                             FeatureUnit1(0x0A, 0x21, 1, words),     OutputTerminal1(0x03, 0x0301, 0x0A),
                             InputTerminal1(0x04, 0x0603, 2),       ExtensionUnit(0x20, {0x04}),
                             FeatureUnit1(0x0B, 0x20, 1, words),     OutputTerminal1(0x06, 0x0101, 0x0B)};
    ASSERT_EQ(Build(BuildConfiguration(Uac1({Out1()}, {In1()}, units)), false), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->InMap().Master().featureUnit->UnitId(), 0x0B);
    EXPECT_EQ(afc->OutMap().Master().featureUnit->UnitId(), 0x0A);

    // The speaker fed by another unit: the playback search ends empty.
    units[3] = OutputTerminal1(0x03, 0x0301, 0x21);
    ASSERT_EQ(Build(BuildConfiguration(Uac1({Out1()}, {In1()}, units)), false), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->OutMap().Master().featureUnit, nullptr);
    EXPECT_EQ(afc->InMap().Master().featureUnit->UnitId(), 0x0B);

    // A feature unit with another channel count than its terminal.
    units = DefaultUnits1();
    // Two words mean a master plus one channel, against a two-channel line-in terminal, so
    // recording is left without a feature unit.
    units[4] = FeatureUnit1(0x0B, 0x04, 1, {0x03, 0x03});
    ASSERT_EQ(Build(BuildConfiguration(Uac1({Out1()}, {In1()}, units)), false), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->InMap().Master().featureUnit, nullptr);
}

TEST_F(Uac1Test, UnsupportedSettingsAreLeftOut) {
    Alt1 typeThree = Out1();
    FunctionLayout layout = Uac1({Out1()}, {In1()});
    // Type III (not supported in class 1.0) and type II settings are
    // dropped; the function still builds.
    std::vector<Bytes> iec{AsGeneral1(0x01, 0x2001), {11, 0x24, 2, 3, 2, 2, 16, 1, 0x80, 0xBB, 0},
                           Endpoint10(0x01, 0x09, 200, 1)};
    std::vector<Bytes> typeTwo{AsGeneral1(0x01, 0x1001), {4, 0x24, 2, 2}, Endpoint10(0x01, 0x09, 200, 1)};
    std::vector<Bytes> alaw = Out1().Descriptors();
    // This setting keeps Out1's descriptors and replaces only the general descriptor, with tag 4;
    // the build drops it too.
    alaw[0] = AsGeneral1(0x01, 4);
    layout.streams[0].push_back(iec);
    layout.streams[0].push_back(typeTwo);
    layout.streams[0].push_back(alaw);
    ASSERT_EQ(Build(BuildConfiguration(layout), false), XSTATUS_SUCCESS);
    // Of the four playback settings, only the plain Out1 PCM setting becomes a format.
    EXPECT_EQ(afc->OutTerminalStream()->Formats().Count(), 1u);
}

}  // namespace
