// Malformed descriptor blocks. Each block is copied into an allocation of
// exactly its size, with the broken descriptor last, so that a read past it
// leaves the allocation (AddressSanitizer reports it in the sanitizer
// build). Guards against parsers that trust bLength-implied fields, walks
// that run past the block, and stream/terminal links that leave pointers
// into freed objects.
#include "af_test_support.h"

using namespace aftest;

namespace {

// These are the descriptors of one playback alternate setting. StreamLinks swaps item 0, the
// AS_GENERAL carrying the terminal link, and item 2, the endpoint.
std::vector<Bytes> GoodOut() {
    return {AsGeneral2(0x01, 0, 1, 0x01, 2), FormatType2(1, 3, 24), Endpoint(0x01, 0x05, 1024, 1), CsEndpoint2()};
}
std::vector<Bytes> GoodIn() {
    return {AsGeneral2(0x06, 0, 1, 0x01, 2), FormatType2(1, 3, 24), Endpoint(0x82, 0x05, 1024, 1), CsEndpoint2()};
}

// Streams nest as interfaces, then each interface's alternate settings, then each setting's
// descriptors. Units default to the class 2.0 set.
FunctionLayout Spec2(std::vector<std::vector<std::vector<Bytes>>> streams, std::vector<Bytes> units = DefaultUnits2()) {
    FunctionLayout layout;
    layout.units = std::move(units);
    layout.streams = std::move(streams);
    return layout;
}

// A configuration block whose last descriptor is cut to bLength n (the
// bytes after it are dropped, so it ends the block).
Bytes CutLast(Bytes config, const Bytes& last, UCHAR length) {
    // When `length` exceeds the descriptor, the whole descriptor is kept and byte 0 overstates it,
    // so its bLength runs past the block.
    Bytes cut(last.begin(), last.begin() + std::min<size_t>(length, last.size()));
    cut[0] = length;
    config.insert(config.end(), cut.begin(), cut.end());
    // The configuration's 16-bit total length is rewritten, low byte then high byte, so the walk
    // covers the appended descriptor and stops at its end.
    config[2] = static_cast<UCHAR>(config.size());
    config[3] = static_cast<UCHAR>(config.size() >> 8);
    return config;
}

class MalformedTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // Every test in this fixture starts with the default class 2.0 answers already in place.
        AnswerDefaults2(device);
    }
};

TEST_F(MalformedTest, ShortDescriptorLastInTheBlock) {
    // The IN stream's alternate setting 1 is built from its descriptors, with the
    // named descriptor cut short and moved to the very end.
    struct Row {
        const char* name;
        std::vector<Bytes> items;  // all but the broken one
        Bytes broken;
        UCHAR length;
        XSTATUS status;
    };
    const Row rows[] = {
        {"endpoint of 6", {AsGeneral2(0x06, 0, 1, 0x01, 2), FormatType2(1, 3, 24)}, Endpoint(0x82, 0x05, 1024, 1), 6,
         XSTATUS_INVALID_DESCRIPTOR},
        {"AS_GENERAL of 15", {Endpoint(0x82, 0x05, 1024, 1)}, AsGeneral2(0x06, 0, 1, 0x01, 2), 15,
         XSTATUS_INVALID_DESCRIPTOR},
        {"AS_GENERAL of 3", {Endpoint(0x82, 0x05, 1024, 1)}, AsGeneral2(0x06, 0, 1, 0x01, 2), 3,
         XSTATUS_INVALID_DESCRIPTOR},
        {"format of 5", {AsGeneral2(0x06, 0, 1, 0x01, 2), Endpoint(0x82, 0x05, 1024, 1)}, FormatType2(1, 3, 24), 5,
         XSTATUS_INVALID_DESCRIPTOR},
        {"class-specific endpoint of 7", {AsGeneral2(0x06, 0, 1, 0x01, 2), FormatType2(1, 3, 24), Endpoint(0x82, 5, 1024, 1)},
         CsEndpoint2(), 7, XSTATUS_INVALID_DESCRIPTOR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The OUT interface is whole. The IN interface holds the row's other items, and CutLast
        // appends the broken descriptor after everything else.
        Bytes config = BuildConfiguration(Spec2({{GoodOut()}, {row.items}}));
        EXPECT_EQ(Build(CutLast(config, row.broken, row.length)), row.status);
        EXPECT_FALSE(afc->Created());
    }
}

TEST_F(MalformedTest, BrokenBlocksEndTheWalkCleanly) {
    Bytes good = BuildConfiguration(Spec2({{GoodOut()}, {GoodIn()}}));
    struct Row {
        const char* name;
        Bytes tail;
    };
    const Row rows[] = {
        {"bLength 0", {0, 0x24}},
        {"bLength 1", {1}},
        {"one byte left", {9}},
        {"runs past the block", {9, 0x04, 3, 0}},
        {"interface of 8", {8, 0x04, 3, 0, 0, 1, 2, 0x20}},
        {"interface of 2", {2, 0x04}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes config = good;
        config.insert(config.end(), row.tail.begin(), row.tail.end());
        // Both length bytes are patched to include the tail; without this, the walk would stop
        // before the tail and test nothing.
        config[2] = static_cast<UCHAR>(config.size());
        config[3] = static_cast<UCHAR>(config.size() >> 8);
        XSTATUS status = Build(config);
        // The broken tail ends the walk; what came before still builds.
        EXPECT_EQ(status, XSTATUS_SUCCESS);
        // Both terminal streams are still built, which shows the walk stops at the broken tail
        // instead of refusing the build.
        EXPECT_EQ(afc->TerminalStreams().Count(), 2u);
    }
}

TEST_F(MalformedTest, ShortAudioControlDescriptors) {
    struct Row {
        const char* name;
        Bytes block;
        XSTATUS status;
    };
    Bytes configHead = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    // Only byte 2 of the total length is patched. Every row stays under 256 bytes, so byte 3 stays
    // 0.
    auto block = [&](std::initializer_list<Bytes> items) {
        Bytes b = configHead;
        for (const Bytes& p : items) b.insert(b.end(), p.begin(), p.end());
        b[2] = static_cast<UCHAR>(b.size());
        return b;
    };
    Bytes ac2 = Interface(0, 0, 0, 1, 1, 0x20);
    Bytes streaming = Interface(1, 0, 0, 1, 2, 0x20);
    const Row rows[] = {
        {"class 2.0 header of 8", block({ac2, Bytes{8, 0x24, 1, 0, 2, 8, 9, 0}}), XSTATUS_INVALID_DESCRIPTOR},
        {"header of 4", block({ac2, Bytes{4, 0x24, 1, 0}}), XSTATUS_INVALID_DESCRIPTOR},
        {"class 2.0 input terminal of 16",
         block({ac2, Ac2Header(25, 0), Bytes{16, 0x24, 2, 1, 1, 1, 0, 0x10, 2, 3, 0, 0, 0, 0, 0, 0}}),
         XSTATUS_INVALID_DESCRIPTOR},
        {"clock source of 7", block({ac2, Ac2Header(16, 0), Bytes{7, 0x24, 0x0A, 0x10, 3, 7, 0}}),
         XSTATUS_INVALID_DESCRIPTOR},
        {"clock selector without pins", block({ac2, Ac2Header(16, 0), Bytes{7, 0x24, 0x0B, 0x20, 0, 3, 0}}),
         XSTATUS_INVALID_DESCRIPTOR},
        {"clock selector short of its pins", block({ac2, Ac2Header(17, 0), Bytes{8, 0x24, 0x0B, 0x20, 2, 0x10, 0x11, 3}}),
         XSTATUS_INVALID_DESCRIPTOR},
        {"feature unit of 5", block({ac2, Ac2Header(14, 0), Bytes{5, 0x24, 6, 0x0A, 1}}), XSTATUS_INVALID_DESCRIPTOR},
        {"extension unit short of its pins",
         block({ac2, Ac2Header(17, 0), Bytes{8, 0x24, 9, 0x30, 0, 0, 3, 1}}), XSTATUS_INVALID_DESCRIPTOR},
        {"unit of 3", block({ac2, Ac2Header(12, 0), Bytes{3, 0x24, 4}}), XSTATUS_INVALID_DESCRIPTOR},
        {"class 1.0 function without streaming", block({Interface(0, 0, 0, 1, 1, 0), Ac1Header(8, {})}),
         XSTATUS_INVALID_DESCRIPTOR},
        {"nothing but the configuration", block({}), XSTATUS_INVALID_DESCRIPTOR},
        {"streaming interface right after the header", block({ac2, Ac2Header(9, 0), streaming}),
         XSTATUS_INVALID_DEVICE_CONFIG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row must be refused and must leave the controller not created. The last row fails
        // with a status other than the descriptor error.
        EXPECT_EQ(Build(row.block), row.status);
        EXPECT_FALSE(afc->Created());
    }
}

TEST_F(MalformedTest, Class1FormatRatesBoundedByBLength) {
    FunctionLayout layout;
    layout.uac2 = false;
    layout.units = DefaultUnits1();
    // bSamFreqType 10 in a 14-byte descriptor, last in the block.
    Bytes format{14, 0x24, 2, 1, 2, 2, 16, 10, 0x44, 0xAC, 0, 0x80, 0xBB, 0};
    layout.streams.push_back({{AsGeneral1(0x01, 1), Endpoint10(0x01, 0x09, 200, 1), format}});
    AnswerDefaults1(device);
    // bSamFreqType 10 needs 8 + 3 × 10 = 38 bytes, but only 14 are there, so the rate list is
    // refused instead of being read past the block.
    EXPECT_EQ(Build(BuildConfiguration(layout), false), XSTATUS_INVALID_DESCRIPTOR);

    // A class 1.0 feature unit too short for bControlSize.
    layout.streams.clear();
    // A well-formed stream replaces the broken one, so only the 6-byte feature unit is left to
    // fail.
    layout.streams.push_back({Alt1{.link = 0x01}.Descriptors()});
    layout.units[1] = {6, 0x24, 6, 0x0A, 0x01, 1};
    EXPECT_EQ(Build(BuildConfiguration(layout), false), XSTATUS_INVALID_DESCRIPTOR);
}

// The class 1.0 format type descriptor at the exact length its rates need:
// 8 bytes and 3 per discrete rate, or 14 for a continuous range.
TEST_F(MalformedTest, Class1FormatLengthAtItsBoundary) {
    struct Row {
        const char* name;
        UCHAR length;
        UCHAR rateCount;
        XSTATUS status;
        std::vector<ULONG> rates;
    } rows[] = {
        {"two rates, exact", 14, 2, XSTATUS_SUCCESS, {44100, 48000}},
        {"two rates, one byte short", 13, 2, XSTATUS_INVALID_DESCRIPTOR, {}},
        {"two rates, one rate short", 11, 2, XSTATUS_INVALID_DESCRIPTOR, {}},
        {"continuous range, exact", 14, 0, XSTATUS_SUCCESS, {44100, 48000}},
        {"continuous range, one byte short", 13, 0, XSTATUS_INVALID_DESCRIPTOR, {}},
    };
    AnswerDefaults1(device);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rates 44100 and 48000, or the range 44100..48000; the format is
        // last in the block.
        Bytes format = Cat({{0, 0x24, 2, 1, 2, 2, 16, row.rateCount}, Le24(44100), Le24(48000)});
        FunctionLayout layout;
        layout.uac2 = false;
        layout.units = DefaultUnits1();
        layout.streams.push_back({{AsGeneral1(0x01, 1), Endpoint10(0x01, 0x09, 200, 1)}});
        // Two rates need 8 + 2 × 3 = 14 bytes. A length of 13 cuts off the last byte of 48000, and
        // 11 leaves room for only one rate.
        Bytes config = CutLast(BuildConfiguration(layout), format, row.length);
        EXPECT_EQ(Build(config, false), row.status);
        // Only a successful build has a format whose rates can be checked.
        if (row.status != XSTATUS_SUCCESS) continue;
        ASSERT_NE(afc->CurrentFormat(false), nullptr);
        EXPECT_EQ(ToVector(afc->CurrentFormat(false)->Rates()), row.rates);
    }
}

TEST_F(MalformedTest, StreamLinks) {
    std::vector<Bytes> linkFeature = GoodIn();
    linkFeature[0] = AsGeneral2(0x0B, 0, 1, 0x01, 2);
    std::vector<Bytes> linkNothing = GoodIn();
    linkNothing[0] = AsGeneral2(0x55, 0, 1, 0x01, 2);
    std::vector<Bytes> recordingOut = GoodIn();
    recordingOut[2] = Endpoint(0x02, 0x05, 1024, 1);
    std::vector<Bytes> playbackIn = GoodOut();
    playbackIn[2] = Endpoint(0x81, 0x05, 1024, 1);
    std::vector<Bytes> linkOther = GoodIn();
    linkOther[0] = AsGeneral2(0x01, 0, 1, 0x01, 2);
    // This puts a second alternate setting, with a different terminal and direction, into the same
    // recording interface.
    linkOther[2] = Endpoint(0x02, 0x05, 1024, 1);
    struct Row {
        const char* name;
        std::vector<std::vector<std::vector<Bytes>>> streams;
        XSTATUS status;
    };
    const Row rows[] = {
        {"link to a feature unit", {{GoodOut()}, {linkFeature}}, XSTATUS_NOT_AVAILABLE},
        {"link to nothing", {{GoodOut()}, {linkNothing}}, XSTATUS_NOT_AVAILABLE},
        {"recording on an OUT endpoint", {{GoodOut()}, {recordingOut}}, XSTATUS_INVALID_DESCRIPTOR},
        {"playback on an IN endpoint", {{playbackIn}, {GoodIn()}}, XSTATUS_INVALID_DESCRIPTOR},
        {"two interfaces, one terminal", {{GoodOut()}, {GoodOut()}}, XSTATUS_INVALID_DESCRIPTOR},
        {"one interface, two terminals", {{GoodIn(), linkOther}}, XSTATUS_INVALID_DESCRIPTOR},
        {"second setting without a terminal", {{GoodOut(), linkNothing}}, XSTATUS_NOT_AVAILABLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Build(BuildConfiguration(Spec2(row.streams))), row.status);
        // A refused build must leave the controller not created and holding no units.
        EXPECT_FALSE(afc->Created());
        EXPECT_EQ(afc->Units().Count(), 0u);
        // The terminals of the next build start unlinked.
        ASSERT_EQ(Build(BuildConfiguration(Spec2({{GoodOut()}, {GoodIn()}}))), XSTATUS_SUCCESS);
        EXPECT_EQ(afc->OutStreamingTerminal()->TerminalStream(), afc->OutTerminalStream());
    }
}

TEST_F(MalformedTest, AlternateSettingMasks) {
    std::vector<Bytes> second = GoodOut();
    second[1] = FormatType2(1, 2, 16);
    std::vector<Bytes> third = GoodOut();
    third[1] = FormatType2(1, 4, 32);
    // Mask bit n keeps alternate setting n, so 0x4 keeps only setting 2, which uses the `second`
    // format.
    afc->SetAltSettingsMask(false, 0x4);
    ASSERT_EQ(Build(BuildConfiguration(Spec2({{GoodOut(), second, third}, {GoodIn()}}))), XSTATUS_SUCCESS);
    ASSERT_EQ(afc->OutTerminalStream()->Formats().Count(), 1u);
    EXPECT_EQ(afc->OutTerminalStream()->Formats()[0]->AlternateSetting(), 2);
    // Only settings the stream does not have: nothing is left, and the
    // playback direction has no usable format.
    afc->SetAltSettingsMask(false, 0x80000000u);
    // Bit 31 names a setting the stream lacks, so playback has no format left and the build is
    // refused.
    EXPECT_EQ(Build(BuildConfiguration(Spec2({{GoodOut(), second, third}, {GoodIn()}}))), XSTATUS_INVALID_DEVICE_CONFIG);
    // The mask is cleared after the test so that it cannot leak into later builds on the same
    // controller.
    afc->SetAltSettingsMask(false, 0);
}

}  // namespace
