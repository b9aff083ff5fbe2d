// Class 2.0 functions against a scripted device: clock ranges and
// selectors, presets, volume ranges, encodings, valid alternate settings,
// format selection, DSD rates, activation order and latency. Guards against
// rate lists that differ from the device's answers, requests in the wrong
// order or to the wrong entity, and answers that break the model.
#include "af_test_support.h"

using namespace aftest;

namespace {

// Playback setting linked to USB input terminal 0x01. An IN address (bit 7 set) left in the
// argument becomes OUT endpoint 0x01, while an OUT address chosen by the caller is kept.
Alt2 Out2(Alt2 a = {}) {
    a.link = 0x01;
    if ((a.endpoint & 0x80) != 0) a.endpoint = 0x01;
    return a;
}
// Recording setting linked to USB output terminal 0x06 on IN endpoint 0x82. Unlike In1, the
// attributes are kept, so Alt2's asynchronous default applies.
Alt2 In2(Alt2 a = {}) {
    a.link = 0x06;
    a.endpoint = 0x82;
    return a;
}

// FunctionLayout defaults to class 2.0. Playback becomes interface 1 and recording interface 2
// when both are given, which is why the format keys below read 0x00010001 and 0x00020001.
FunctionLayout Uac2(std::vector<Alt2> outs, std::vector<Alt2> ins, std::vector<Bytes> units = DefaultUnits2()) {
    FunctionLayout layout;
    layout.units = std::move(units);
    std::vector<std::vector<Bytes>> out, in;
    for (const Alt2& a : outs) out.push_back(a.Descriptors());
    for (const Alt2& a : ins) in.push_back(a.Descriptors());
    if (!out.empty()) layout.streams.push_back(out);
    if (!in.empty()) layout.streams.push_back(in);
    return layout;
}

class Uac2Test : public ModelFixture {
protected:
    // Clock 0x10 reports six discrete rates with 48000 current, and every feature unit channel
    // gets a valid volume range, so an unmodified build succeeds.
    void SetUp() override {
        ModelFixture::SetUp();
        AnswerDefaults2(device);
    }
    // Built at high speed, Build's default.
    XSTATUS BuildDefault() { return Build(BuildConfiguration(Uac2({Out2()}, {In2()}))); }
    // A controller whose arrays hold no blocks yet.
    void FreshController() {
        afc->Destroy(kDestroyFree);
        afc = NewPoolObject<AudioFunctionController>(kAfObjectTag);
        ASSERT_NE(afc, nullptr);
    }
};

TEST_F(Uac2Test, DefaultFunctionBuilds) {
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    EXPECT_TRUE(afc->Created());
    EXPECT_EQ(afc->BcdAdc(), 0x0200);
    EXPECT_EQ(afc->InterfaceNumber(), 0);
    // Seven units: clock 0x10, the two input terminals, the two feature units and the two output
    // terminals of the default topology.
    EXPECT_EQ(afc->Units().Count(), 7u);
    EXPECT_EQ(ToVector(afc->RateList()), (std::vector<ULONG>{44100, 48000, 88200, 96000, 176400, 192000}));
    EXPECT_EQ(afc->CurrentRate(), 48000u);
    EXPECT_EQ(afc->LastPcmRate(), 48000u);
    ASSERT_NE(afc->CurrentClockSource(), nullptr);
    EXPECT_EQ(afc->CurrentClockSource()->UnitId(), 0x10);
    ASSERT_NE(afc->OutTerminalStream(), nullptr);
    ASSERT_NE(afc->InTerminalStream(), nullptr);
    // Format keys hold the interface number in the high 16 bits and the alternate setting in the
    // low 16, so 0x00010001 is interface 1, setting 1.
    EXPECT_EQ(afc->CurrentFormat(false)->Key(), 0x00010001u);
    EXPECT_EQ(afc->CurrentFormat(true)->Key(), 0x00020001u);
    EXPECT_EQ(afc->CurrentFormat(true)->SampleFormatCode(), 24u);
    ASSERT_NE(afc->InterruptEndpoint(), nullptr);
    EXPECT_EQ(afc->InterruptEndpoint()->Address(), 0x87);
    // One entry per channel of the two-channel recording stream. The master is held apart from
    // Entries.
    EXPECT_EQ(afc->InMap().Entries().Count(), 2u);
    EXPECT_EQ(afc->OutMap().Master().featureUnit->UnitId(), 0x0A);
    EXPECT_EQ(afc->InMap().Master().featureUnit->UnitId(), 0x0B);
}

// Each row is one RANGE answer of the current clock.
TEST_F(Uac2Test, RangeAnswersExpandAgainstTheStandardTable) {
    std::vector<std::array<ULONG, 3>> many;
    // One discrete sub-range per standard rate plus 11025 gives kStandardSampleRateCount + 1
    // sub-ranges. The expected list is just their minimums in answer order.
    for (ULONG t = 0; t < kStandardSampleRateCount; ++t) many.push_back({StandardSampleRateTable[t], StandardSampleRateTable[t], 0});
    many.push_back({11025, 11025, 0});
    std::vector<ULONG> manyRates;
    for (const auto& t : many) manyRates.push_back(t[0]);

    // A RangeAnswer is 2 count bytes plus 12 per triple, so three triples make 38 bytes. Cutting
    // to 26 leaves two whole triples while the count still says 3.
    Bytes truncated = RangeAnswer({{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}});
    truncated.resize(26);
    struct Row {
        const char* name;
        Bytes answer;
        XSTATUS status;
        std::vector<ULONG> rates;
    };
    // Stepping 44100 to 192000 by 44100 gives 44100, 88200, 132300 and 176400, and the missing
    // 132300 shows stepped values are kept only if standard. Discrete entries stay even when
    // non-standard, duplicates collapse, and overlapping sub-ranges keep answer order rather than
    // being sorted. Lengths that are not 2 + 12n bytes (2, 13) give INVALID_BUFFER_SIZE.
    const Row rows[] = {
        {"step triple", RangeAnswer({{44100, 192000, 44100}}), XSTATUS_SUCCESS, {44100, 88200, 176400}},
        {"continuous", RangeAnswer({{8000, 192000, 1}}), XSTATUS_SUCCESS,
         {8000, 14700, 16000, 22050, 24000, 29400, 32000, 44100, 48000, 88200, 96000, 176400, 192000}},
        {"discrete with a non-standard rate and duplicates",
         RangeAnswer({{11025, 11025, 0}, {48000, 48000, 0}, {48000, 48000, 0}}), XSTATUS_SUCCESS, {11025, 48000}},
        {"overlapping", RangeAnswer({{44100, 96000, 44100}, {48000, 96000, 48000}}), XSTATUS_SUCCESS,
         {44100, 88200, 48000, 96000}},
        {"22 or more sub-ranges", RangeAnswer(many), XSTATUS_SUCCESS, manyRates},
        {"2 bytes", Le16(1), XSTATUS_INVALID_BUFFER_SIZE, {}},
        {"13 bytes", Cat({Le16(1), Le32(48000), Le32(48000), Bytes{0, 0, 0}}), XSTATUS_INVALID_BUFFER_SIZE, {}},
        {"count larger than the bytes", truncated, XSTATUS_LENGTH_MISMATCH, {}},
        {"MAX below MIN", RangeAnswer({{96000, 48000, 1}}), XSTATUS_FAILED, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row replaces the clock's RANGE answer and restores its CUR answer to 48000, so only
        // the range differs between rows.
        device.Range(0x10, 1, 0, row.answer);
        device.Cur(0x10, 1, 0, Le32(48000));
        XSTATUS status = BuildDefault();
        EXPECT_EQ(status, row.status);
        // Created() must track the status exactly: a failed range answer fails the whole build.
        EXPECT_EQ(afc->Created(), status == XSTATUS_SUCCESS);
        if (status == XSTATUS_SUCCESS) {
            EXPECT_EQ(ToVector(afc->RateList()), row.rates);
        }
    }
}

// Two clock sources and a two-pin selector replace the default clock. Pin 1 is 0x10 and pin 2 is
// 0x11, and tests answer the selector's CUR with a pin number.
std::vector<Bytes> SelectorUnits() {
    std::vector<Bytes> units{ClockSource(0x10, 0x03, 0x07), ClockSource(0x11, 0x00, 0x05),
                             ClockSelector(0x20, {0x10, 0x11}, 0x03)};
    for (const Bytes& u : DefaultUnits2()) {
        // Byte 2 is the descriptor subtype and byte 3 the ID. The filter works by subtype, so
        // feature unit 0x0A, whose ID merely equals 0x0A, stays.
        if (u[2] != 0x0A) units.push_back(u);  // the default clock 0x10 is replaced above
    }
    return units;
}

TEST_F(Uac2Test, ClockSelectorPicksTheCurrentSourceAndSwitches) {
    // The selector answers pin 2, so 0x11 is current and its 44100 is the only rate in the list.
    device.Cur(0x11, 1, 0, Le32(44100));
    device.Cur(0x20, 1, 0, {2});
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, SelectorUnits()))), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->CurrentClockSource()->UnitId(), 0x11);
    EXPECT_EQ(ToVector(afc->RateList()), (std::vector<ULONG>{44100}));
    EXPECT_EQ(afc->CurrentRate(), 44100u);

    device.ClearLog();
    // Switching writes pin 1 to the selector, then reads the new clock's RANGE twice: first the
    // 2-byte count, then the whole answer. Its CUR is read last. The second read's length follows
    // the count, so only its first 15 characters are compared.
    ASSERT_EQ(afc->SetCurrentClockSource(0x10, true), XSTATUS_SUCCESS);
    std::vector<std::string> log = device.ClassLogText();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "SET 01 0100 2000 1 01");
    EXPECT_EQ(log[1], "GET 02 0100 1000 2");
    EXPECT_EQ(log[2].substr(0, 15), "GET 02 0100 100");
    EXPECT_EQ(log[3], "GET 01 0100 1000 4");
    EXPECT_EQ(afc->CurrentClockSource()->UnitId(), 0x10);
    EXPECT_EQ(afc->CurrentRate(), 48000u);

    // 0x30 is no clock entity in this topology, so the switch is refused. A stalled selector SET
    // returns the stall status and leaves 0x10 current.
    EXPECT_EQ(afc->SetCurrentClockSource(0x30, true), XSTATUS_INVALID_PARAMETER);
    device.StallSet(0x01, 0x0100, 0x2000);
    EXPECT_EQ(afc->SetCurrentClockSource(0x11, true), kStall);
    EXPECT_EQ(afc->CurrentClockSource()->UnitId(), 0x10);
}

TEST_F(Uac2Test, BadSelectorAnswersFailTheBuild) {
    struct Row {
        const char* name;
        Bytes answer;  // empty = stall
    };
    // Pin 0, and pin 3 against bNrInPins 2, fall outside the selector's inputs. Each of them, and
    // a stall, fails the build as an invalid configuration with no units left behind.
    const Row rows[] = {{"pin 0", {0}}, {"pin above bNrInPins", {3}}, {"stall", {}}};
    device.Cur(0x11, 1, 0, Le32(44100));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.answer.empty()) {
            device.Stall(0x01, 0x0100, 0x2000);
        } else {
            device.Cur(0x20, 1, 0, row.answer);
        }
        EXPECT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, SelectorUnits()))), XSTATUS_INVALID_DEVICE_CONFIG);
        EXPECT_FALSE(afc->Created());
        EXPECT_EQ(afc->Units().Count(), 0u);
    }

    // Two bytes for a 1-byte GET: a control transfer carries only wLength,
    // so the first byte counts; a stack that reports more is refused.
    device.Cur(0x20, 1, 0, {2, 0});
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, SelectorUnits()))), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->CurrentClockSource()->UnitId(), 0x11);
    AcClockSelector* selector = static_cast<AcClockSelector*>(afc->GetUnit(0x20));
    device.reportOverlong = true;
    UCHAR clock = 0;
    EXPECT_EQ(selector->GetSelectedClockSource(&clock), XSTATUS_LENGTH_MISMATCH);
    device.reportOverlong = false;
}

TEST_F(Uac2Test, SelectorOnAnotherSelectorFailsTheBuild) {
    std::vector<Bytes> units = SelectorUnits();
    // Selector 0x22 is put first and its CUR answer of 1 picks 0x21, a one-pin selector. This
    // selector behind a selector fails the build.
    units.push_back(ClockSelector(0x21, {0x10}, 0x03));
    units.insert(units.begin(), ClockSelector(0x22, {0x21, 0x10}, 0x03));
    device.Cur(0x22, 1, 0, {1});
    device.Cur(0x11, 1, 0, Le32(44100));
    EXPECT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, units))), XSTATUS_INVALID_DEVICE_CONFIG);
}

TEST_F(Uac2Test, ReadOnlyClock) {
    std::vector<Bytes> units = DefaultUnits2();
    // Controls 0x05 let the rate be read but, as the SetSampleRate results show, not changed.
    // 44100 becomes the only rate, setting it again needs no request, and 48000 is refused.
    units[0] = ClockSource(0x10, 0x00, 0x05);
    device.Cur(0x10, 1, 0, Le32(44100));
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, units))), XSTATUS_SUCCESS);
    EXPECT_EQ(ToVector(afc->RateList()), (std::vector<ULONG>{44100}));
    device.ClearLog();
    EXPECT_EQ(afc->SetSampleRate(44100), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->SetSampleRate(48000), XSTATUS_INVALID_SAMPLE_RATE);
    EXPECT_TRUE(device.ClassLogText().empty());
}

TEST_F(Uac2Test, ClockWithoutFrequencyControl) {
    std::vector<Bytes> units = DefaultUnits2();
    // With controls 0 the current clock has no readable frequency, and the whole build fails as
    // not supported.
    units[0] = ClockSource(0x10, 0x00, 0x00);
    EXPECT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, units))), XSTATUS_NOT_SUPPORTED);

    // Reached through a second clock, the same source refuses both reads.
    units = SelectorUnits();
    // The selector answers pin 1, so 0x10 is current and the build succeeds. 0x11, without
    // controls, is reached only directly here.
    units[1] = ClockSource(0x11, 0x00, 0x00);
    device.Cur(0x20, 1, 0, {1});
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, units))), XSTATUS_SUCCESS);
    AcClockSource* clock = afc->GetClockSource(0x11);
    ASSERT_NE(clock, nullptr);
    ULONG hz = 0;
    DynamicArray<ULONG> rates;
    device.ClearLog();
    EXPECT_EQ(clock->GetClock(&hz), XSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(clock->GetSampleRateRange(rates), XSTATUS_NOT_SUPPORTED);
    EXPECT_TRUE(device.ClassLogText().empty());
}

TEST_F(Uac2Test, SelectorPresets) {
    struct Row {
        const char* name;
        std::vector<UnitPreset> presets;
        bool sent;
    };
    // A preset is written only for pin 1 or 2 of this two-pin selector. The last row shows that
    // the first preset naming the unit decides even when invalid, so the valid pin 2 after it is
    // never tried.
    const Row rows[] = {
        {"pin 2", {{0x120, 2}}, true},  // unit ID compared in its low 8 bits
        {"pin 0", {{0x20, 0}}, false},
        {"pin -1", {{0x20, -1}}, false},
        {"pin 3 of 2", {{0x20, 3}}, false},
        {"first matching preset wins", {{0x20, 0}, {0x20, 2}}, false},
    };
    device.Cur(0x11, 1, 0, Le32(44100));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The CUR answer is reset to pin 1 every row, because FakeRequests answers the next GET
        // CUR with a written SET. The current source therefore shows whether pin 2 was sent.
        device.Cur(0x20, 1, 0, {1});
        afc->UnitPresets().Clear();
        for (const UnitPreset& p : row.presets) ASSERT_TRUE(afc->UnitPresets().Append(p));
        device.ClearLog();
        ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, SelectorUnits()))), XSTATUS_SUCCESS);
        bool sent = false;
        for (const std::string& line : device.ClassLogText()) {
            if (line == "SET 01 0100 2000 1 02") sent = true;
        }
        EXPECT_EQ(sent, row.sent);
        EXPECT_EQ(afc->CurrentClockSource()->UnitId(), row.sent ? 0x11 : 0x10);
    }

    // A one-pin selector never gets a request.
    std::vector<Bytes> units = SelectorUnits();
    // A selector whose only pin is clock 0x10. Even a valid preset of pin 1 sends nothing, and no
    // request at all is addressed to entity 0x20.
    units[2] = ClockSelector(0x20, {0x10}, 0x03);
    afc->UnitPresets().Clear();
    ASSERT_TRUE(afc->UnitPresets().Append(UnitPreset{0x20, 1}));
    device.ClearLog();
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, units))), XSTATUS_SUCCESS);
    for (const std::string& line : device.ClassLogText()) EXPECT_EQ(line.find("2000"), std::string::npos) << line;
}

TEST_F(Uac2Test, VolumeRangeSnapping) {
    // Channels 0 to 2 report MIN -640, MAX 0xFFFF (-1) and RES 256. Steps from -640 are -640, -384
    // and -128; the next, 128, lies above -1, so the maximum snaps down to -128.
    for (UCHAR ch = 0; ch <= 2; ++ch) device.Range(0x0A, 2, ch, Cat({Le16(1), Le16(static_cast<USHORT>(-640)), Le16(0xFFFF), Le16(256)}));
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    AcFeatureUnit* fu = static_cast<AcFeatureUnit*>(afc->GetUnit(0x0A));
    EXPECT_EQ(fu->VolumeRangeStatus(), XSTATUS_SUCCESS);
    EXPECT_EQ(fu->VolumeRanges()[1].maximum, -128);
    struct Row {
        SHORT value;
        SHORT sent;
    };
    // Values go to the nearest step: -300 is 84 from -384 but 172 from -128, and -200 is 72 from
    // -128. -1000 and 500 are clamped to the ends, and the silence value passes unchanged.
    const Row rows[] = {{-300, -384}, {-200, -128}, {-1000, -640}, {500, -128}, {kVolumeSilence, kVolumeSilence}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        device.ClearLog();
        ASSERT_EQ(afc->SetChannelVolume(false, 0, row.value), XSTATUS_SUCCESS);
        ASSERT_EQ(device.Log().size(), 1u);
        const LoggedRequest& r = device.Log()[0];
        // Playback stream channel 0 is feature channel 1, hence selector 2, channel 1 on entity
        // 0x0A.
        EXPECT_EQ(r.wValue, 0x0201);
        EXPECT_EQ(r.wIndex, 0x0A00);
        EXPECT_EQ(static_cast<SHORT>(r.data[0] | (r.data[1] << 8)), row.sent);
    }
    SHORT value = 0;
    EXPECT_EQ(afc->GetChannelVolume(false, -1, &value), XSTATUS_SUCCESS);
    // Stream channels of the two-channel playback format are 0 and 1, so 2 is not found.
    EXPECT_EQ(afc->SetChannelVolume(false, 2, -100), XSTATUS_OBJECT_NOT_FOUND);
}

TEST_F(Uac2Test, InvalidVolumeRangesDisableTheUnit) {
    struct Row {
        const char* name;
        Bytes answer;  // empty = stall
    };
    // As signed 16-bit values 0xFD80 is -640 and 0xFF00 is -256. Only channel 1's range is
    // spoiled, and that is enough to keep the unit from automatic use.
    const Row rows[] = {
        {"RES 0", Cat({Le16(1), Le16(0xFD80), Le16(0), Le16(0)})},
        {"MIN 0x8000", Cat({Le16(1), Le16(0x8000), Le16(0), Le16(256)})},
        {"MAX below MIN", Cat({Le16(1), Le16(0), Le16(0xFD80), Le16(256)})},
        {"RES negative", Cat({Le16(1), Le16(0xFD80), Le16(0), Le16(0xFF00)})},
        {"short answer", Le16(1)},
        {"stall", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AnswerDefaults2(device);
        if (row.answer.empty()) {
            device.Stall(0x02, 0x0201, 0x0A00);
        } else {
            device.Range(0x0A, 2, 1, row.answer);
        }
        ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
        AcFeatureUnit* fu = static_cast<AcFeatureUnit*>(afc->GetUnit(0x0A));
        EXPECT_NE(fu->VolumeRangeStatus(), XSTATUS_SUCCESS);
        // Not chosen automatically: the playback map has no feature unit.
        EXPECT_EQ(afc->OutMap().Master().featureUnit, nullptr);
        EXPECT_EQ(afc->SetChannelVolume(false, 0, -100), XSTATUS_NOT_SUPPORTED);
        // Directly, the channel without a validated range refuses too.
        device.ClearLog();
        EXPECT_EQ(fu->SetVolume(1, -100), XSTATUS_NOT_SUPPORTED);
        EXPECT_TRUE(device.Log().empty());
        // Named explicitly, the unit is used, and still never divides by its
        // range.
        settings.featureUnitIdOut = 0x0A;
        ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
        EXPECT_EQ(afc->SetChannelVolume(false, 0, -100), XSTATUS_NOT_SUPPORTED);
        settings.featureUnitIdOut = 0;
    }
}

TEST_F(Uac2Test, FeatureUnitControlMasks) {
    struct Row {
        ULONG word;
        bool volume;
        bool mute;
    };
    // Each control has a 2-bit field: mute in bits 0-1, volume in bits 2-3. Only binary 11 counts:
    // 0x4 and 0x1 give 01 and enable nothing, 0xC enables volume, 0x3 mute, and 0xF both.
    const Row rows[] = {{0x4, false, false}, {0xC, true, false}, {0x3, false, true}, {0x1, false, false}, {0xF, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        std::vector<Bytes> units = DefaultUnits2();
        // The same word for master and both channels, so entry 0 and the master agree on support.
        units[2] = FeatureUnit2(0x0A, 0x01, {row.word, row.word, row.word});
        ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, units))), XSTATUS_SUCCESS);
        const ChannelUnitsInfo& entry = afc->OutMap().Entries()[0];
        EXPECT_EQ(entry.volumeSupported != 0, row.volume);
        EXPECT_EQ(entry.muteSupported != 0, row.mute);
        EXPECT_EQ(afc->OutMap().Master().volumeSupported != 0, row.volume);
    }
}

TEST_F(Uac2Test, FeatureUnitWithTrailingPartialWord) {
    // bLength 6 + 4 x 3 + 1: the last byte is iFeature, the partial word is
    // dropped, and nothing is read past bLength.
    std::vector<Bytes> units = DefaultUnits2();
    Bytes fu = FeatureUnit2(0x0A, 0x01, {0xF, 0xF, 0xF});
    // After the insert and the bLength patch, the 13 bytes between the 6-byte head and iFeature
    // hold three whole words and one spare byte. Three words are a master plus two channels, hence
    // ChannelCount 2.
    fu.insert(fu.end() - 1, 0x0F);
    fu[0] = static_cast<UCHAR>(fu.size());
    units[2] = fu;
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, units))), XSTATUS_SUCCESS);
    AcFeatureUnit* unit = static_cast<AcFeatureUnit*>(afc->GetUnit(0x0A));
    EXPECT_EQ(unit->Controls().Count(), 3u);
    EXPECT_EQ(unit->ChannelCount(), 2);

    // A unit without any control word reports no control.
    units[2] = FeatureUnit2(0x0A, 0x01, {});
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2()}, units))), XSTATUS_SUCCESS);
    unit = static_cast<AcFeatureUnit*>(afc->GetUnit(0x0A));
    EXPECT_EQ(unit->Controls().Count(), 0u);
    EXPECT_FALSE(unit->HasVolumeControl(0));
    EXPECT_FALSE(unit->HasMuteControl(0));
}

TEST_F(Uac2Test, ChannelMaps) {
    // A 4-channel playback stream over a 2-channel feature unit.
    std::vector<Bytes> units = DefaultUnits2();
    // Input terminal 0x01 now declares 2 channels, while the second playback setting carries 4.
    units[1] = InputTerminal2(0x01, 0x0101, 0x10, 2);
    Alt2 four = Out2();
    four.channels = 4;
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2(), four}, {In2()}, units))), XSTATUS_SUCCESS);
    const DynamicArray<ChannelUnitsInfo>& entries = afc->OutMap().Entries();
    ASSERT_EQ(entries.Count(), 4u);
    // Stream channels 2 and 3 still map to feature channels 3 and 4 of unit 0x0A, but report
    // neither volume nor mute.
    for (ULONG i = 2; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].featureUnitChannel, i + 1);
        EXPECT_EQ(entries[i].featureUnit->UnitId(), 0x0A);
        EXPECT_EQ(entries[i].volumeSupported, 0);
        EXPECT_EQ(entries[i].muteSupported, 0);
    }
    EXPECT_EQ(entries[1].volumeSupported, 1);
    EXPECT_EQ(entries[1].locationBit, 2u);
    EXPECT_EQ(entries[1].terminal->UnitId(), 0x03);

    ChannelUnitsInfo* info = nullptr;
    // Feature channel 0 names the master entry. Feature channel 2 of 0x0B is recording entry 1,
    // and 7 lies beyond the unit.
    ASSERT_EQ(afc->FindChannelUnitsInfo(0x0A, 0, &info), XSTATUS_SUCCESS);
    EXPECT_EQ(info, &afc->OutMap().Master());
    ASSERT_EQ(afc->FindChannelUnitsInfo(0x0B, 2, &info), XSTATUS_SUCCESS);
    EXPECT_EQ(info, &afc->InMap().Entries()[1]);
    EXPECT_EQ(afc->FindChannelUnitsInfo(0x0B, 7, &info), XSTATUS_OBJECT_NOT_FOUND);
    // Stream channels run 0 to 3 here. 4 and any negative value other than -1 are refused, while
    // -1 gives the master.
    EXPECT_EQ(afc->GetUnitInfoForStreamChannel(false, 4, &info), XSTATUS_OBJECT_NOT_FOUND);
    EXPECT_EQ(afc->GetUnitInfoForStreamChannel(false, -2, &info), XSTATUS_OBJECT_NOT_FOUND);
    ASSERT_EQ(afc->GetUnitInfoForStreamChannel(false, -1, &info), XSTATUS_SUCCESS);
    EXPECT_EQ(info->channelIndex, kMasterChannelIndex);

    // Two different units in one map leave the master empty, until they
    // agree again.
    AfcChannelUnitsMap& map = afc->OutMap();
    AcFeatureUnit* other = static_cast<AcFeatureUnit*>(afc->GetUnit(0x0B));
    // Entry 3 is pointed at the recording unit by hand. UpdateMasterFeatureUnitInfo is called
    // after each change so the master reflects the entries.
    map.Entries()[3].featureUnit = other;
    map.UpdateMasterFeatureUnitInfo();
    EXPECT_EQ(map.Master().featureUnit, nullptr);
    EXPECT_EQ(afc->SetChannelVolume(false, -1, 0), XSTATUS_NOT_SUPPORTED);
    map.Entries()[3].featureUnit = map.Entries()[0].featureUnit;
    map.UpdateMasterFeatureUnitInfo();
    EXPECT_NE(map.Master().featureUnit, nullptr);
}

TEST_F(Uac2Test, IgnoreFeatureUnitAndExplicitIds) {
    // Ignoring drops only the playback feature unit: its entries lose volume and mute is refused,
    // while recording still gets 0x0B.
    settings.ignoreFeatureUnitOut = 1;
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->OutMap().Master().featureUnit, nullptr);
    EXPECT_EQ(afc->OutMap().Entries()[0].volumeSupported, 0);
    EXPECT_EQ(afc->SetChannelMute(false, 0, 1), XSTATUS_NOT_SUPPORTED);
    EXPECT_NE(afc->InMap().Master().featureUnit, nullptr);

    // A feature unit that does not feed the streaming terminal is taken
    // when named; a terminal ID is not a feature unit and is ignored.
    settings = {};
    settings.featureUnitIdIn = 0x0A;
    settings.featureUnitIdOut = 0x03;
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    // 0x0A serves recording although it sits on the playback path. 0x03 is an output terminal, so
    // playback keeps its own search result, 0x0A.
    EXPECT_EQ(afc->InMap().Master().featureUnit->UnitId(), 0x0A);
    EXPECT_EQ(afc->OutMap().Master().featureUnit->UnitId(), 0x0A);
}

TEST_F(Uac2Test, MuteAndVolumeRequests) {
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    device.ClearLog();
    // Recording stream channel 1 is feature channel 2, hence selector 1, channel 2 on entity 0x0B.
    // The GET returns the 01 that FakeRequests remembered from the SET.
    ASSERT_EQ(afc->SetChannelMute(true, 1, 1), XSTATUS_SUCCESS);
    bool muted = false;
    ASSERT_EQ(afc->GetChannelMute(true, 1, &muted), XSTATUS_SUCCESS);
    EXPECT_TRUE(muted);
    EXPECT_EQ(device.ClassLogText(), (std::vector<std::string>{"SET 01 0102 0B00 1 01", "GET 01 0102 0B00 1"}));
    // Recording channel 0 volume is feature channel 1. A 1-byte answer gives a length mismatch,
    // and a stall status is passed back as it is.
    device.Cur(0x0B, 2, 1, {0x00});  // 1 byte for a 2-byte GET
    SHORT value = 0;
    EXPECT_EQ(afc->GetChannelVolume(true, 0, &value), XSTATUS_LENGTH_MISMATCH);
    device.Stall(0x01, 0x0201, 0x0B00);
    EXPECT_EQ(afc->GetChannelVolume(true, 0, &value), kStall);
}

TEST_F(Uac2Test, EncodingsOfClass2Formats) {
    struct Row {
        const char* name;
        ULONG formats;
        UCHAR type;
        UCHAR subslot;
        UCHAR bits;
        XSTATUS status;  // of the build
        ULONG code;      // 0 = the setting is dropped
    };
    // Key 0x00010002 is the odd setting, alternate 2 after a plain PCM one. PCM 24 in 2 bytes,
    // float 24 and type III subslot 6 fail the whole build. PCM 20 in 3 bytes, PCM plus float, and
    // type II only drop the setting.
    const Row rows[] = {
        {"PCM 16/2", 0x01, 1, 2, 16, XSTATUS_SUCCESS, 16},
        {"PCM 24/3", 0x01, 1, 3, 24, XSTATUS_SUCCESS, 24},
        {"PCM 24/4", 0x01, 1, 4, 24, XSTATUS_SUCCESS, 24},
        {"PCM 32/4", 0x01, 1, 4, 32, XSTATUS_SUCCESS, 32},
        {"PCM 24/2", 0x01, 1, 2, 24, XSTATUS_INVALID_DESCRIPTOR, 0},
        {"PCM 20/3", 0x01, 1, 3, 20, XSTATUS_SUCCESS, 0},
        {"PCM8", 0x02, 1, 1, 8, XSTATUS_SUCCESS, 8},
        {"PCM and float", 0x05, 1, 4, 32, XSTATUS_SUCCESS, 0},
        {"float 32/4", 0x04, 1, 4, 32, XSTATUS_SUCCESS, 754},
        {"float 24/4", 0x04, 1, 4, 24, XSTATUS_INVALID_DESCRIPTOR, 0},
        {"DSD 32", 0x80000000u, 1, 4, 32, XSTATUS_SUCCESS, 1032},
        {"DSD 64", 0x20, 1, 8, 64, XSTATUS_SUCCESS, 1064},
        {"type III subslot 2", 0x01, 3, 2, 16, XSTATUS_SUCCESS, 1061937},
        {"type III subslot 10", 0x01, 3, 10, 16, XSTATUS_SUCCESS, 1061937},
        {"type III subslot 6", 0x01, 3, 6, 16, XSTATUS_INVALID_DESCRIPTOR, 0},
        {"type II", 0x01, 2, 2, 16, XSTATUS_SUCCESS, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Alt2 odd = Out2();
        odd.formats = row.formats;
        odd.formatType = row.type;
        odd.subslot = row.subslot;
        odd.bits = row.bits;
        // A PCM setting first, so that the stream always has a format.
        XSTATUS status = Build(BuildConfiguration(Uac2({Out2(), odd}, {In2()})));
        EXPECT_EQ(status, row.status);
        if (status != XSTATUS_SUCCESS) continue;
        AsStreamFormat* format = afc->FindStreamFormat(0x00010002);
        if (row.code == 0) {
            EXPECT_EQ(format, nullptr);
        } else {
            ASSERT_NE(format, nullptr);
            EXPECT_EQ(format->SampleFormatCode(), row.code);
        }
    }
}

TEST_F(Uac2Test, DsdAndIecTwins) {
    Alt2 pcm = Out2();
    Alt2 dsd32 = Out2();
    dsd32.formats = 0x80000000u;
    dsd32.subslot = 4;
    dsd32.bits = 32;
    Alt2 dsd64 = Out2();
    dsd64.formats = 0x20;
    dsd64.subslot = 8;
    dsd64.bits = 64;
    Alt2 dsd64x4 = dsd64;
    dsd64x4.channels = 4;
    Alt2 iec = Out2();
    iec.formatType = 3;
    iec.subslot = 2;
    iec.bits = 16;
    Alt2 pcm4 = Out2();
    pcm4.channels = 4;
    // Settings 1 to 6 in order: PCM 2ch, DSD 32, DSD 64, DSD 64 4ch, type III 16-bit, PCM 4ch. Key
    // 0x00010006 is the 4-channel PCM setting.
    ASSERT_EQ(Build(BuildConfiguration(Uac2({pcm, dsd32, dsd64, dsd64x4, iec, pcm4}, {In2()}))), XSTATUS_SUCCESS);
    AsStreamFormat* two = afc->FindStreamFormat(0x00010001);
    AsStreamFormat* four = afc->FindStreamFormat(0x00010006);
    // With both two-channel DSD settings present, setting 1's twin is the 64-bit one. Twins match
    // channel counts: the 4-channel format pairs with setting 4 and has no IEC twin, as the IEC
    // setting is two-channel.
    ASSERT_NE(two->DsdTwin(), nullptr);
    EXPECT_EQ(two->DsdTwin()->SampleFormatCode(), 1064u);
    EXPECT_EQ(two->DsdTwin()->ChannelCount(), 2);
    EXPECT_EQ(two->IecTwin()->AlternateSetting(), 5);
    EXPECT_EQ(four->DsdTwin()->AlternateSetting(), 4);
    EXPECT_EQ(four->IecTwin(), nullptr);
}

// The initial format of a direction: float against PCM by the direction's
// processing format, whatever their resolutions; otherwise the higher
// resolution.
TEST_F(Uac2Test, InitialFormatPrefersFloatOnlyWhenAsked) {
    // Subslot is bits / 8, so 16, 24 and 32 bits take 2, 3 and 4 bytes.
    auto pcm = [](UCHAR bits) {
        Alt2 a = Out2();
        a.bits = bits;
        a.subslot = bits / 8;
        return a;
    };
    Alt2 flt = Out2();
    flt.formats = 0x04;
    flt.subslot = 4;
    flt.bits = 32;
    struct Row {
        const char* name;
        std::vector<Alt2> alts;
        UCHAR withoutPreference;
        UCHAR preferringFloat;
    };
    // Without preference PCM beats float, and the higher PCM resolution decides: setting 3,
    // 24-bit, in the third row. With preferFloatOut the float setting wins wherever it stands,
    // even against 32-bit PCM.
    const Row rows[] = {
        {"PCM 24 first", {pcm(24), flt}, 1, 2},
        {"float first", {flt, pcm(16)}, 2, 1},
        {"float between", {pcm(16), flt, pcm(24)}, 3, 2},
        {"PCM 32 after float", {flt, pcm(32)}, 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (UCHAR preferFloat : {0, 1}) {
            settings.preferFloatOut = preferFloat;
            ASSERT_EQ(Build(BuildConfiguration(Uac2(row.alts, {In2()}))), XSTATUS_SUCCESS);
            EXPECT_EQ(afc->CurrentFormat(false)->AlternateSetting(),
                      preferFloat ? row.preferringFloat : row.withoutPreference);
            EXPECT_EQ(afc->CurrentFormat(true)->AlternateSetting(), 1) << "the other direction keeps its own choice";
        }
    }
    settings.preferFloatOut = 0;
}

// In IEC 61937 mode a direction streams its PCM format's IEC twin: the twin's
// alternate setting goes to the device, the other direction is unchanged.
TEST_F(Uac2Test, IecModeActivatesTheTwinsAlternateSetting) {
    Alt2 iec = Out2();
    iec.formatType = 3;
    iec.subslot = 2;
    iec.bits = 16;
    // Settings 1 and 2 are the same PCM setting and setting 3 is type III 16-bit, so the current
    // setting 1 pairs with 3.
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2(), Out2(), iec}, {In2()}))), XSTATUS_SUCCESS);
    ASSERT_EQ(afc->CurrentFormat(false)->AlternateSetting(), 1);
    ASSERT_EQ(afc->CurrentFormat(false)->IecTwin()->AlternateSetting(), 3);
    afc->SetIec61937Mode(false, true);
    device.ClearLog();
    ASSERT_EQ(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    // 80 BB 00 00 is 48000 little-endian. The rate goes first, then interface 1 gets the twin's
    // setting 3, then interface 2 its setting 1.
    EXPECT_EQ(device.ClassLogText(),
              (std::vector<std::string>{"SET 01 0100 1000 4 80 BB 00 00", "ALT 00 0003 0001 0", "ALT 00 0001 0002 0"}));
    EXPECT_EQ(afc->OutTerminalStream()->CurrentAltSetting(), 3);
    EXPECT_EQ(afc->CurrentFormat(false)->AlternateSetting(), 1) << "the current format stays the PCM one";
    afc->SetIec61937Mode(false, false);
}

// Switching to a clock whose current rate the current formats cannot carry
// falls back to the first rate they can.
TEST_F(Uac2Test, ClockSwitchFallsBackToTheFirstSupportedRate) {
    // Clock 0x10 now reports 192000 as current, 0x11 reports 48000, and the selector's pin 2
    // starts the function on 0x11.
    AnswerDefaults2(device, {44100, 48000, 88200, 96000, 176400, 192000}, 192000);
    device.Cur(0x11, 1, 0, Le32(48000));
    device.Cur(0x20, 1, 0, {2});
    Alt2 out = Out2();
    out.maxPacket = 144;  // 192000 needs 150 bytes per microframe
    Alt2 in = In2();
    in.maxPacket = 144;
    ASSERT_EQ(Build(BuildConfiguration(Uac2({out}, {in}, SelectorUnits()))), XSTATUS_SUCCESS);
    ASSERT_EQ(afc->CurrentClockSource()->UnitId(), 0x11);
    ASSERT_EQ(afc->CurrentRate(), 48000u);

    // 44100 is the first of 0x10's rates that both 144-byte endpoints can carry, so the switch
    // lands there instead of on 192000.
    ASSERT_EQ(afc->SetCurrentClockSource(0x10, true), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->CurrentClockSource()->UnitId(), 0x10);
    EXPECT_EQ(afc->CurrentRate(), 44100u);
}

TEST_F(Uac2Test, EndpointCapacityLimitsRates) {
    // High speed, asynchronous, 144 bytes per microframe, 2 x 3 bytes.
    Alt2 small = Out2();
    small.maxPacket = 144;
    Alt2 in = In2();
    in.maxPacket = 144;
    // At 192000, each microframe needs 192000 / 8000 = 24 frames plus one for asynchronous, and 25
    // x 6 = 150 bytes exceeds 144. At 176400 it fits, so the shared list ends at 176400.
    ASSERT_EQ(Build(BuildConfiguration(Uac2({small}, {in}))), XSTATUS_SUCCESS);
    AsStreamFormat* format = afc->CurrentFormat(false);
    EXPECT_FALSE(format->IsRateSupportedByEndpoint(192000, true));
    EXPECT_TRUE(format->IsRateSupportedByEndpoint(176400, true));
    DynamicArray<ULONG> rates;
    ASSERT_EQ(afc->GetSupportedSampleRates(rates, false, true), XSTATUS_SUCCESS);
    EXPECT_EQ(ToVector(rates), (std::vector<ULONG>{44100, 48000, 88200, 96000, 176400}));

    // The same through auto-selection at 192000: nothing can carry it.
    ASSERT_EQ(afc->SetSampleRate(176400), XSTATUS_SUCCESS);
    afc->SetFormatSelectionMode(kFormatSelectionAutoChannels);
    UCHAR changed = 0;
    afc->AutoSelectCurrentStreamFormat(false, &changed);
    EXPECT_NE(afc->CurrentFormat(false), nullptr);
    EXPECT_EQ(afc->SetSampleRate(192000), XSTATUS_SUCCESS);  // in the clock's list in auto modes
    afc->AutoSelectCurrentStreamFormat(false, &changed);
    EXPECT_EQ(afc->CurrentFormat(false), nullptr);
    EXPECT_EQ(changed, 1);
}

TEST_F(Uac2Test, PacketsPerSecondFollowBInterval) {
    // One packet per millisecond (bInterval 4) needs 8 x the bytes per packet.
    Alt2 slow = Out2();
    slow.interval = 4;
    slow.maxPacket = 300;
    ASSERT_EQ(Build(BuildConfiguration(Uac2({slow}, {In2()}))), XSTATUS_SUCCESS);
    AsStreamFormat* format = afc->CurrentFormat(false);
    // 48000 / 1000 = 48 (+1, asynchronous) frames x 6 bytes = 294.
    EXPECT_TRUE(format->IsRateSupportedByEndpoint(48000, true));
    // 96000 needs 97 frames x 6 bytes = 582 bytes, above the 300 allowed.
    EXPECT_FALSE(format->IsRateSupportedByEndpoint(96000, true));
}

// bInterval of an isochronous data endpoint at high speed: 0 is served as
// 1 and anything above 16 as 16 (not modulo 32); at full speed it stands.
TEST_F(Uac2Test, HighSpeedBIntervalIsTakenIntoOneToSixteen) {
    // Interval units are 2^(bInterval - 1) microframes. 1, and 0 served as 1, give 1 unit (8000
    // packets a second); 4 gives 8 units (1000). 16 and the clamped larger values give 32768, and
    // 8000 / 32768 is 0 packets. At full speed 1 gives one millisecond (8 units), while 0 and 30
    // give none.
    struct Row {
        UCHAR interval;
        bool highSpeed;
        ULONG packetsPerSecond;
        ULONG intervalUnits;
        bool carries48k;
    } rows[] = {
        {0, true, 8000, 1, true},        {1, true, 8000, 1, true},        {4, true, 1000, 8, true},
        {16, true, 0, 32768, false},     {17, true, 0, 32768, false},     {33, true, 0, 32768, false},
        {255, true, 0, 32768, false},    {1, false, 1000, 8, true},       {0, false, 0, 0, false},
        {30, false, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "bInterval " << int(row.interval) << (row.highSpeed ? " high" : " full")
                                        << " speed");
        Alt2 out = Out2();
        out.interval = row.interval;
        out.maxPacket = 300;  // 2 x 3 bytes: 49 frames a millisecond fit, 7 a microframe
        ASSERT_EQ(Build(BuildConfiguration(Uac2({out}, {In2()})), row.highSpeed), XSTATUS_SUCCESS);
        const AsDataEndpoint* endpoint = afc->CurrentFormat(false)->DataEndpoint();
        EXPECT_EQ(endpoint->PacketsPerSecond(row.highSpeed), row.packetsPerSecond);
        EXPECT_EQ(endpoint->IntervalUnits(row.highSpeed), row.intervalUnits);
        EXPECT_EQ(afc->CurrentFormat(false)->IsRateSupportedByEndpoint(48000, row.highSpeed), row.carries48k);
    }
}

TEST_F(Uac2Test, FeedbackEndpointCapacity) {
    Alt2 withFeedback = Out2();
    withFeedback.feedback = true;
    // A 3-byte feedback endpoint passes at full speed but fails the build at high speed, where 4
    // bytes are accepted.
    withFeedback.feedbackPacket = 3;
    Bytes config = BuildConfiguration(Uac2({withFeedback}, {In2()}));
    EXPECT_EQ(Build(config, false), XSTATUS_SUCCESS);
    ASSERT_NE(afc->CurrentFormat(false)->FeedbackEndpoint(), nullptr);
    EXPECT_EQ(Build(config, true), XSTATUS_INVALID_DESCRIPTOR);
    withFeedback.feedbackPacket = 4;
    EXPECT_EQ(Build(BuildConfiguration(Uac2({withFeedback}, {In2()})), true), XSTATUS_SUCCESS);
}

TEST_F(Uac2Test, SuperSpeedNeedsCompanions) {
    FunctionLayout layout = Uac2({Out2()}, {In2()});
    // At SuperSpeed every endpoint needs a companion descriptor. The layout's companions flag adds
    // one after each endpoint.
    EXPECT_EQ(Build(BuildConfiguration(layout), true, true), XSTATUS_SS_EP_COMPANION_DESC_MISSING);
    layout.companions = true;
    ASSERT_EQ(Build(BuildConfiguration(layout), true, true), XSTATUS_SUCCESS);
    EXPECT_TRUE(afc->CurrentFormat(false)->DataEndpoint()->HasCompanion());
}

TEST_F(Uac2Test, ValidAlternateSettings) {
    Alt2 a = Out2();
    // Controls 0x04 on the streaming general descriptor make the stream offer the valid-settings
    // control, read with wValue 0x0200 from interface 1 (wIndex 0x0001).
    a.controls = 0x04;
    Alt2 b = a;
    b.channels = 8;
    Alt2 c = a;
    c.channels = 8;
    c.bits = 32;
    c.subslot = 4;
    // Settings are 1 = 2ch 24-bit, 2 = 8ch 24-bit and 3 = 8ch 32-bit, and auto-bits mode picks
    // among the valid ones.
    afc->SetFormatSelectionMode(kFormatSelectionAutoBits);
    struct Row {
        const char* name;
        Bytes answer;  // empty = stall
        XSTATUS status;
        ULONG bitmap;
        UCHAR selected;  // 0 = none
    };
    // An answer is a size byte, then that many mask bytes, little-endian. Mask 0x06 marks settings
    // 1 and 2, and 2 wins on channels; 0x8000000E adds 3, which wins on bits. If the mask cannot
    // be read (no bytes, 3 promised but 1 sent, a stall), no setting is chosen.
    const Row rows[] = {
        {"one byte mask", {1, 0x06}, XSTATUS_SUCCESS, 0x06, 2},
        {"no mask bytes", {0}, XSTATUS_INVALID_LENGTH, 0, 0},
        {"four bytes", {4, 0x0E, 0, 0, 0x80}, XSTATUS_SUCCESS, 0x8000000E, 3},
        {"size 3, one byte sent", {3, 0x0E}, XSTATUS_INVALID_LENGTH, 0, 0},
        {"stall", {}, kStall, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.answer.empty()) {
            device.Stall(0x01, 0x0200, 0x0001);
        } else {
            device.Answer(0x01, 0x0200, 0x0001, row.answer);
        }
        ASSERT_EQ(Build(BuildConfiguration(Uac2({a, b, c}, {In2()}))), XSTATUS_SUCCESS);
        AsTerminalStream* stream = afc->OutTerminalStream();
        EXPECT_TRUE(stream->ValidAltSettingsSupported());
        ULONG bitmap = 0;
        EXPECT_EQ(stream->GetValidAltSettings(&bitmap), row.status);
        if (row.status == XSTATUS_SUCCESS) {
            EXPECT_EQ(bitmap, row.bitmap);
        }
        afc->AutoSelectCurrentStreamFormat(false, nullptr);
        AsStreamFormat* current = afc->CurrentFormat(false);
        EXPECT_EQ(current == nullptr ? 0 : current->AlternateSetting(), row.selected);
    }
}

TEST_F(Uac2Test, AlternateSettingsAbove31AreNeverValid) {
    // Settings 1 to 33; only setting 33 has 32 bits. The device reports
    // setting 1 valid: bit 33 mod 32 must not make setting 33 valid.
    Alt2 base = Out2();
    base.controls = 0x04;
    std::vector<Alt2> alts(33, base);
    alts[32].bits = 32;
    alts[32].subslot = 4;
    // Size 4 with mask 0x00000002: only setting 1 is valid.
    device.Answer(0x01, 0x0200, 0x0001, {4, 0x02, 0, 0, 0});
    ASSERT_EQ(Build(BuildConfiguration(Uac2(alts, {In2()}))), XSTATUS_SUCCESS);
    afc->SetFormatSelectionMode(kFormatSelectionAutoBits);
    // Setting 33, the only 32-bit one, would win in auto-bits mode if counted valid. Setting 1
    // being chosen shows it is not.
    afc->AutoSelectCurrentStreamFormat(false, nullptr);
    ASSERT_NE(afc->CurrentFormat(false), nullptr);
    EXPECT_EQ(afc->CurrentFormat(false)->AlternateSetting(), 1);
    afc->SetFormatSelectionMode(kFormatSelectionManual);
}

TEST_F(Uac2Test, AutoSelectionModes) {
    auto alt = [](UCHAR channels, UCHAR bits) {
        Alt2 a = Out2();
        a.channels = channels;
        a.bits = bits;
        a.subslot = bits / 8;
        return a;
    };
    struct Row {
        const char* name;
        std::vector<Alt2> alts;
        UCHAR mode2;
        UCHAR mode3;
    };
    // Auto-channels takes the most channels, then the most bits, while auto-bits takes bits first.
    // In the second row that is setting 4 (8ch 24-bit) versus setting 1 (32-bit stereo). Equal
    // settings keep the earlier one.
    const Row rows[] = {
        {"three formats", {alt(2, 24), alt(8, 16), alt(8, 24)}, 3, 3},
        {"32-bit stereo first", {alt(2, 32), alt(2, 24), alt(8, 16), alt(8, 24)}, 4, 1},
        {"ties keep the earlier", {alt(2, 24), alt(2, 24)}, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Build(BuildConfiguration(Uac2(row.alts, {In2()}))), XSTATUS_SUCCESS);
        afc->SetFormatSelectionMode(kFormatSelectionAutoChannels);
        afc->AutoSelectCurrentStreamFormat(false, nullptr);
        EXPECT_EQ(afc->CurrentFormat(false)->AlternateSetting(), row.mode2);
        afc->SetFormatSelectionMode(kFormatSelectionAutoBits);
        afc->AutoSelectCurrentStreamFormat(false, nullptr);
        EXPECT_EQ(afc->CurrentFormat(false)->AlternateSetting(), row.mode3);
        afc->SetFormatSelectionMode(kFormatSelectionManual);
    }

    // Manual mode changes nothing and leaves changed untouched.
    AsStreamFormat* before = afc->CurrentFormat(false);
    // 7 is a sentinel value that only a write would change.
    UCHAR changed = 7;
    afc->AutoSelectCurrentStreamFormat(false, &changed);
    EXPECT_EQ(afc->CurrentFormat(false), before);
    EXPECT_EQ(changed, 7);

    // In DSD mode a format without twin leaves no format and raises changed.
    afc->SetFormatSelectionMode(kFormatSelectionAutoChannels);
    // The last build's two PCM settings have no DSD twins.
    afc->SetDsdMode(true);
    changed = 0;
    afc->AutoSelectCurrentStreamFormat(false, &changed);
    EXPECT_EQ(afc->CurrentFormat(false), nullptr);
    EXPECT_EQ(changed, 1);
    afc->SetDsdMode(false);
    afc->SetFormatSelectionMode(kFormatSelectionManual);
}

TEST_F(Uac2Test, ManualSelection) {
    Alt2 dsd = Out2();
    dsd.formats = 0x80000000u;
    dsd.subslot = 4;
    dsd.bits = 32;
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2(), dsd}, {In2()}))), XSTATUS_SUCCESS);
    device.ClearLog();
    // Setting 2 is the DSD setting and is refused as not possible, setting 9 does not exist, and
    // -1 clears the selection.
    EXPECT_EQ(afc->SetStreamFormatSelection(false, 0x00010002), XSTATUS_NOT_POSSIBLE);
    EXPECT_EQ(afc->SetStreamFormatSelection(false, 0x00010009), XSTATUS_NOT_AVAILABLE);
    EXPECT_EQ(afc->SetStreamFormatSelection(false, -1), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->CurrentFormat(false), nullptr);
    EXPECT_EQ(afc->SetStreamFormatSelection(false, 0x00010001), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->CurrentFormat(false)->AlternateSetting(), 1);
    // In an auto mode a manual choice is not allowed. No call in this test sends a request.
    afc->SetFormatSelectionMode(kFormatSelectionAutoChannels);
    EXPECT_EQ(afc->SetStreamFormatSelection(false, 0x00010001), XSTATUS_NOT_ALLOWED);
    afc->SetFormatSelectionMode(kFormatSelectionManual);
    EXPECT_TRUE(device.Log().empty());
}

TEST_F(Uac2Test, DsdRates) {
    auto dsdAlt = [](Alt2 a, ULONG formats) {
        a.formats = formats;
        a.subslot = formats == 0x20 ? 8 : 4;
        a.bits = formats == 0x20 ? 64 : 32;
        return a;
    };
    // The clock offers 44100, 88200, 96000 and 176400. The expected DSD rates are 88200, 96000 and
    // 176400, each times 32.
    AnswerDefaults2(device, {44100, 88200, 96000, 176400}, 44100);
    ASSERT_EQ(Build(BuildConfiguration(
                  Uac2({Out2(), dsdAlt(Out2(), 0x80000000u)}, {In2(), dsdAlt(In2(), 0x80000000u)}))),
              XSTATUS_SUCCESS);
    DynamicArray<ULONG> rates;
    ASSERT_EQ(afc->GetSupportedSampleRates(rates, true, true), XSTATUS_SUCCESS);
    EXPECT_EQ(ToVector(rates), (std::vector<ULONG>{2822400, 3072000, 5644800}));

    // Playback's twin is now 64-bit and recording's 32-bit, and no DSD rate is left in common.
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2(), dsdAlt(Out2(), 0x20)}, {In2(), dsdAlt(In2(), 0x80000000u)}))),
              XSTATUS_SUCCESS);
    ASSERT_EQ(afc->GetSupportedSampleRates(rates, true, true), XSTATUS_SUCCESS);
    EXPECT_TRUE(ToVector(rates).empty());

    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2()}, {In2(), dsdAlt(In2(), 0x20)}))), XSTATUS_SUCCESS);
    // Outside DSD mode rates pass through unchanged. In DSD mode the recording twin is 64-bit, so
    // 5644800 / 64 = 88200 and back.
    EXPECT_EQ(afc->ToUsbSampleRate(5644800), 5644800u);
    afc->SetDsdMode(true);
    EXPECT_EQ(afc->ToUsbSampleRate(5644800), 88200u);
    EXPECT_EQ(afc->FromUsbSampleRate(88200), 5644800u);
    afc->SetDsdMode(false);
}

// In DSD mode a USB rate becomes its nominal rate times 32 or 64 in 64
// bits; one that does not fit 32 bits names no rate, so a stored rate that
// would wrap onto a supported one is replaced.
TEST_F(Uac2Test, NominalRatesThatDoNotFitAreRefused) {
    Alt2 dsd64 = Out2();
    dsd64.formats = 0x20;
    dsd64.subslot = 8;
    dsd64.bits = 64;
    AnswerDefaults2(device, {44100, 88200, 96000, 176400}, 44100);
    ASSERT_EQ(Build(BuildConfiguration(Uac2({Out2(), dsd64}, {In2()}))), XSTATUS_SUCCESS);
    afc->SetDsdMode(true);
    ASSERT_EQ(afc->GetDsdRateFactor(), 64u);
    EXPECT_EQ(afc->FromUsbSampleRate(88200), 5644800u);
    // 0x03FFFFFF x 64 = 0xFFFFFFC0 still fits in 32 bits. 0x04000001 x 64 = 0x100000040 does not,
    // so it names no rate.
    EXPECT_EQ(afc->FromUsbSampleRate(0x03FFFFFF), 0xFFFFFFC0u);
    EXPECT_EQ(afc->FromUsbSampleRate(0x04000001), 0u);
    ULONG stored = 0x04000000 + 44100;  // x 64 wraps onto 2822400, a supported rate
    // 0x04000000 x 64 is exactly 2^32, so a 32-bit product would equal 44100 x 64. The value is
    // replaced only because the product is formed wider.
    EXPECT_EQ(afc->ValidateSampleRate(&stored), XSTATUS_SUCCESS);
    EXPECT_EQ(stored, 44100u) << "replaced by the first supported rate";
    afc->SetDsdMode(false);
}

TEST_F(Uac2Test, UpdateCurrentSampleRate) {
    struct Row {
        const char* name;
        Bytes answer;  // empty = stall
        ULONG rate;
    };
    // Only a 4-byte answer naming a listed rate updates the rate. Anything else, even a stall,
    // still returns success but leaves the current rate at 0.
    const Row rows[] = {
        {"in the list", Le32(96000), 96000},
        {"not in the list", Le32(47999), 0},
        {"zero", Le32(0), 0},
        {"short", {0x80, 0xBB}, 0},
        {"stall", {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AnswerDefaults2(device);
        ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
        if (row.answer.empty()) {
            device.Stall(0x01, 0x0100, 0x1000);
        } else {
            device.Cur(0x10, 1, 0, row.answer);
        }
        EXPECT_EQ(afc->UpdateCurrentSampleRate(), XSTATUS_SUCCESS);
        EXPECT_EQ(afc->CurrentRate(), row.rate);
        if (row.rate == 0) {
            device.ClearLog();
            // With no current rate, activation is refused before any request is sent.
            EXPECT_EQ(afc->ActivateStreamFormats(), XSTATUS_NOT_POSSIBLE);
            EXPECT_TRUE(device.Log().empty());
        }
    }
}

TEST_F(Uac2Test, ActivationOrder) {
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    device.ClearLog();
    ASSERT_EQ(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    // The clock rate is set before any alternate setting, and playback interface 1 goes before
    // recording interface 2.
    EXPECT_EQ(device.ClassLogText(),
              (std::vector<std::string>{"SET 01 0100 1000 4 80 BB 00 00", "ALT 00 0001 0001 0", "ALT 00 0001 0002 0"}));
    EXPECT_EQ(afc->OutTerminalStream()->CurrentAltSetting(), 1);

    // Another setting while one is active is refused without a request.
    device.ClearLog();
    EXPECT_EQ(afc->OutTerminalStream()->SelectAltSetting(2), XSTATUS_NOT_ALLOWED);
    EXPECT_TRUE(device.Log().empty());

    // A clock that refuses sends no alternate setting.
    afc->OutTerminalStream()->SetCurrentAltSetting(0);
    afc->InTerminalStream()->SetCurrentAltSetting(0);
    device.StallSet(0x01, 0x0100, 0x1000);
    device.ClearLog();
    EXPECT_EQ(afc->ActivateStreamFormats(), kStall);
    EXPECT_EQ(device.ClassLogText().size(), 1u);

    // An OUT refusal leaves IN untouched, and the next activation is not
    // blocked once OUT is back at setting 0.
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    // Interface 1 setting 1 stalls. Recording's setting must not be sent, and playback stays at 0,
    // so a later activation is not blocked.
    device.StallAltSetting(1, 1);
    device.ClearLog();
    EXPECT_NE(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->InTerminalStream()->CurrentAltSetting(), 0);
    EXPECT_EQ(afc->OutTerminalStream()->CurrentAltSetting(), 0);
    for (const std::string& line : device.ClassLogText()) EXPECT_EQ(line.find("ALT 00 0001 0002"), std::string::npos);
}

// An IN refusal puts OUT, already selected, back to setting 0: nothing would
// feed it.
TEST_F(Uac2Test, ActivationRefusedForInUndoesOut) {
    ASSERT_EQ(BuildDefault(), XSTATUS_SUCCESS);
    // Interface 2 setting 1 stalls after interface 1 setting 1 succeeded, so the last request must
    // put interface 1 back to setting 0.
    device.StallAltSetting(2, 1);
    device.ClearLog();
    EXPECT_NE(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->OutTerminalStream()->CurrentAltSetting(), 0);
    EXPECT_EQ(afc->InTerminalStream()->CurrentAltSetting(), 0);
    const std::vector<std::string> sent = device.ClassLogText();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "ALT 00 0000 0001 0");
}

TEST_F(Uac2Test, TerminalLatency) {
    struct Row {
        UCHAR controls;
        Bytes answer;  // empty = stall
        ULONG latency;
        size_t requests;
    };
    // Header controls 0x01 give two 4-byte GET CUR requests of selector 7, one per USB terminal
    // (0x01 and 0x06). A short answer or a stall still builds, with latency 0. Controls 0x03 and
    // 0x00 send nothing.
    const Row rows[] = {
        {0x01, Le32(1234), 1234, 2},
        {0x01, {1, 2}, 0, 2},
        {0x01, {}, 0, 2},
        {0x03, Le32(1234), 0, 0},
        {0x00, Le32(1234), 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.controls);
        for (UCHAR t : {0x01, 0x06}) {
            if (row.answer.empty()) {
                device.Stall(0x01, 0x0700, static_cast<USHORT>(t << 8));
            } else {
                device.Cur(t, 7, 0, row.answer);
            }
        }
        FunctionLayout layout = Uac2({Out2()}, {In2()});
        layout.headerControls = row.controls;
        device.ClearLog();
        ASSERT_EQ(Build(BuildConfiguration(layout)), XSTATUS_SUCCESS);
        EXPECT_EQ(afc->TerminalLatency(true), row.latency);
        EXPECT_EQ(afc->TerminalLatency(false), row.latency);
        size_t requests = 0;
        for (const LoggedRequest& r : device.Log()) {
            if (r.kind == LoggedRequest::Get && r.wValue == 0x0700) {
                ++requests;
                EXPECT_EQ(r.length, 4u);
            }
        }
        EXPECT_EQ(requests, row.requests);
    }
}

TEST_F(Uac2Test, NamesFallBackAndMissingStringsAreEmpty) {
    std::vector<Bytes> units = DefaultUnits2();
    // units[6] is output terminal 0x06, the recording stream's terminal, and units[5] is feature
    // unit 0x0B.
    units[6] = OutputTerminal2(0x06, 0x0101, 0x0B, 0x10, 0, 5);  // iTerminal 5
    units[5] = FeatureUnit2(0x0B, 0x04, {0xF, 0xF, 0xF}, 6);    // iFeature 6, never answered
    FunctionLayout layout = Uac2({Out2()}, {In2()}, units);
    layout.acName = 4;
    device.SetString(4, u"Deck");
    device.SetString(5, u"Capture");
    ASSERT_EQ(Build(BuildConfiguration(layout)), XSTATUS_SUCCESS);
    WCHAR name[64];
    // Recording takes its terminal's own name, string 5. Playback's terminals have none, so it
    // falls back to the control interface name, string 4.
    ASSERT_EQ(afc->GetStreamTerminalName(true, name), XSTATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Capture");
    ASSERT_EQ(afc->GetStreamTerminalName(false, name), XSTATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Deck");
    EXPECT_EQ(std::u16string(afc->GetUnit(0x0B)->Name()), u"");

    // Without a language id list, everything builds with empty names.
    device.SetLanguages({}, true);
    ASSERT_EQ(Build(BuildConfiguration(layout)), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->GetStreamTerminalName(true, name), XSTATUS_NOT_AVAILABLE);
    afc->SetStreamFormatSelection(true, -1);
    EXPECT_EQ(afc->GetStreamTerminalName(true, name), XSTATUS_NOT_PRESENT);
}

TEST_F(Uac2Test, ResetThenCreateGivesTheSameModel) {
    Bytes config = BuildConfiguration(Uac2({Out2()}, {In2()}));
    ASSERT_EQ(Build(config), XSTATUS_SUCCESS);
    std::vector<std::string> first = device.ClassLogText();
    AsStreamFormat* kept = afc->CurrentFormat(false);
    // The extra reference keeps the format alive through Reset, and it is released after its own
    // fields are checked.
    kept->AddRef();
    ULONG units = afc->Units().Count();
    std::vector<ULONG> rates = ToVector(afc->RateList());

    afc->Reset();
    EXPECT_FALSE(afc->Created());
    EXPECT_EQ(afc->InterfaceNumber(), 0xFF);
    EXPECT_EQ(afc->CurrentRate(), 0u);
    // The format outlives the model, with its own fields readable.
    EXPECT_EQ(kept->Key(), 0x00010001u);
    EXPECT_EQ(kept->SampleFormatCode(), 24u);
    EXPECT_EQ(kept->TerminalStream(), nullptr);
    kept->Release();

    device.ClearLog();
    ASSERT_EQ(Build(config), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->Units().Count(), units);
    EXPECT_EQ(ToVector(afc->RateList()), rates);
    // The rebuild must send exactly the first build's class requests, so Reset left nothing that
    // changes them.
    EXPECT_EQ(device.ClassLogText(), first);
}

TEST_F(Uac2Test, PoolExhaustionFailsCleanly) {
    Bytes config = BuildConfiguration(Uac2({Out2()}, {In2()}));
    // Fail each allocation of the build in turn; each build must fail
    // cleanly or do without it, and leave no pool behind (checked at
    // tear-down).
    int failed = 0;
    // skip chooses which allocation tagged kAfBlockTag fails, one per pass. A build that does
    // without it succeeds and is not counted.
    for (std::uint32_t skip = 0; skip < 200; ++skip) {
        SCOPED_TRACE(skip);
        FreshController();
        simk::InjectPoolFault(kAfBlockTag, skip, 1);
        XSTATUS status = Build(config);
        // Faults are cleared before the checks, so the checks and the next pass's FreshController
        // allocate normally.
        simk::ClearFaults();
        if (status == XSTATUS_SUCCESS) continue;  // an allocation the build may do without
        ++failed;
        EXPECT_FALSE(afc->Created());
    }
    EXPECT_GT(failed, 5);  // every array of the model
    failed = 0;
    for (std::uint32_t skip = 0; skip < 60; ++skip) {
        FreshController();
        // Allocations tagged kAfObjectTag are failed the same way. Every build that fails here
        // must report no memory exactly.
        simk::InjectPoolFault(kAfObjectTag, skip, 1);
        XSTATUS status = Build(config);
        simk::ClearFaults();
        if (status == XSTATUS_SUCCESS) continue;
        ++failed;
        EXPECT_EQ(status, XSTATUS_NO_MEMORY);
    }
    // Units, streams, formats and endpoints are objects of their own.
    EXPECT_GT(failed, 5);
}

}  // namespace
