// The USB MIDI function model built from configuration blocks made in code
// and from the shipped device profile with a MIDI interface: jacks, bulk
// endpoints with their jack lists, cable numbers, names, and every way a
// device can get its MIDI descriptors wrong.
//
// Every block is copied into an exact-size allocation, so a read past its end
// is caught by AddressSanitizer; the kernel fixture fails a test that leaves
// pool behind.
#include <midi_function.h>

#include <simdevices/profile.h>

#include <cstring>
#include <memory>
#include <string>

#include "af_test_support.h"

namespace {

using aftest::Bytes;
using aftest::Cat;
using aftest::FakeRequests;
using aftest::Interface;
using aftest::Le16;

// ---- MIDI descriptor builders ----------------------------------------------

Bytes D(Bytes body) {
    Bytes d{static_cast<UCHAR>(body.size() + 1)};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

Bytes MsHeader(USHORT totalLength = 0) { return D(Cat({{0x24, 0x01}, Le16(0x0100), Le16(totalLength)})); }
Bytes InJack(UCHAR type, UCHAR id, UCHAR iJack = 0) { return D({0x24, 0x02, type, id, iJack}); }
Bytes OutJack(UCHAR type, UCHAR id, std::vector<std::pair<UCHAR, UCHAR>> pins, UCHAR iJack = 0) {
    Bytes body{0x24, 0x03, type, id, static_cast<UCHAR>(pins.size())};
    for (auto [source, pin] : pins) {
        body.push_back(source);
        body.push_back(pin);
    }
    body.push_back(iJack);
    return D(body);
}
// A bulk endpoint, 7 bytes or the 9-byte audio style.
Bytes Bulk(UCHAR address, USHORT maxPacket = 64, bool audioStyle = false) {
    Bytes body = Cat({{0x05, address, 0x02}, Le16(maxPacket), {0x00}});
    if (audioStyle) body.insert(body.end(), {0x00, 0x00});
    return D(body);
}
Bytes MsGeneral(std::vector<UCHAR> jackIds) {
    Bytes body{0x25, 0x01, static_cast<UCHAR>(jackIds.size())};
    body.insert(body.end(), jackIds.begin(), jackIds.end());
    return D(body);
}

constexpr UCHAR kEmbedded = 1;
constexpr UCHAR kExternal = 2;

// A configuration descriptor around the given descriptors.
Bytes Configuration(std::vector<Bytes> descriptors) {
    Bytes body;
    for (const Bytes& d : descriptors) body.insert(body.end(), d.begin(), d.end());
    Bytes config = Cat({{9, 0x02}, Le16(static_cast<ULONG>(9 + body.size())), {2, 1, 0, 0x80, 50}});
    config.insert(config.end(), body.begin(), body.end());
    return config;
}

// The class 1.0 audio control interface 0 with a 9-byte header naming the
// interfaces that follow.
std::vector<Bytes> AudioControl10(std::vector<UCHAR> collection = {1}) {
    Bytes header = Cat({{0x24, 0x01}, Le16(0x0100), Le16(9), {static_cast<UCHAR>(collection.size())}});
    header.insert(header.end(), collection.begin(), collection.end());
    return {Interface(0, 0, 0, 1, 1, 0), D(header)};
}

// A MIDI streaming interface: interface descriptor, MS header, the rest.
std::vector<Bytes> Streaming(UCHAR number, std::vector<Bytes> descriptors, UCHAR iInterface = 0) {
    std::vector<Bytes> all{Interface(number, 0, 2, 1, 3, 0, iInterface), MsHeader()};
    all.insert(all.end(), descriptors.begin(), descriptors.end());
    return all;
}

std::vector<Bytes> Join(std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One port each way: embedded IN 1 (host -> device) feeding external OUT 4,
// external IN 2 feeding embedded OUT 3 (device -> host); OUT endpoint 0x03
// carries jack 1, IN endpoint 0x84 jack 3.
std::vector<Bytes> OnePortEachWay() {
    return {InJack(kEmbedded, 1),         InJack(kExternal, 2),         OutJack(kEmbedded, 3, {{2, 1}}),
            OutJack(kExternal, 4, {{1, 1}}), Bulk(0x03), MsGeneral({1}), Bulk(0x84), MsGeneral({3})};
}

class MidiModelTest : public aftest::KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        midi = NewPoolObject<MidiFunctionController>(kAfObjectTag);
        ASSERT_NE(midi, nullptr);
    }
    void TearDown() override {
        if (midi != nullptr) midi->Destroy(kDestroyFree);
        midi = nullptr;
        KernelFixture::TearDown();
    }

    XSTATUS Build(const Bytes& configuration, bool acRequired = false, FakeRequests* requests = nullptr) {
        block.reset(new UCHAR[configuration.size() == 0 ? 1 : configuration.size()]);
        if (!configuration.empty()) std::memcpy(block.get(), configuration.data(), configuration.size());
        return midi->Create(block.get(), static_cast<ULONG>(configuration.size()),
                            requests != nullptr ? requests : &device, acRequired);
    }

    MidiStreamingInterface* Ms() const { return midi->FirstInterface(); }
    MidiJack* Jack(UCHAR id) const { return Ms() == nullptr ? nullptr : Ms()->FindJackById(id); }
    UCHAR CableOf(UCHAR id) const {
        MidiJack* jack = Jack(id);
        return jack == nullptr ? 0xEE : jack->Cable();
    }
    std::vector<UCHAR> JackIds(bool in) const {
        MidiEndpoint* endpoint = midi->GetMidiEndpoint(in);
        std::vector<UCHAR> ids;
        if (endpoint == nullptr) return ids;
        for (ULONG i = 0; i < endpoint->AssociatedJackIds().Count(); ++i) ids.push_back(endpoint->AssociatedJackIds()[i]);
        return ids;
    }
    void ExpectEmpty() const {
        EXPECT_FALSE(midi->Present());
        EXPECT_EQ(midi->Interfaces().Count(), 0u);
        EXPECT_EQ(midi->AcInterfaceNumber(), 0xFF);
        EXPECT_EQ(midi->GetMidiEndpoint(true), nullptr);
        EXPECT_EQ(midi->GetEmbeddedJackCount(false), 0u);
    }

    MidiFunctionController* midi = nullptr;
    FakeRequests device;
    std::unique_ptr<UCHAR[]> block;
};

// ---- The model of a well-formed function -----------------------------------

TEST_F(MidiModelTest, OnePortEachWayGivesJacksEndpointsAndCables) {
    ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, OnePortEachWay())}))), XSTATUS_SUCCESS);
    EXPECT_TRUE(midi->Present());
    EXPECT_EQ(midi->AcInterfaceNumber(), 0);
    EXPECT_EQ(midi->LanguageId(), 0x0409);
    ASSERT_EQ(midi->Interfaces().Count(), 1u);
    EXPECT_EQ(Ms()->InterfaceNumber(), 1);
    ASSERT_EQ(Ms()->Jacks().Count(), 4u);
    ASSERT_EQ(Ms()->Endpoints().Count(), 2u);

    MidiEndpoint* out = midi->GetMidiEndpoint(false);
    MidiEndpoint* in = midi->GetMidiEndpoint(true);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(out->Address(), 0x03);
    EXPECT_EQ(in->Address(), 0x84);
    EXPECT_EQ(in->TransferType(), 2);
    EXPECT_EQ(in->MaxPacketSize(), 64);
    EXPECT_TRUE(out->MsGeneralPresent());
    EXPECT_EQ(JackIds(false), (std::vector<UCHAR>{1}));
    EXPECT_EQ(JackIds(true), (std::vector<UCHAR>{3}));
    EXPECT_EQ(midi->GetEmbeddedJackCount(false), 1u);
    EXPECT_EQ(midi->GetEmbeddedJackCount(true), 1u);

    // Listed jacks carry their position; the connectors they feed or are fed
    // by carry the same cable.
    for (UCHAR id : {1, 2, 3, 4}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(CableOf(id), 0);
    }
    MidiOutJack* embeddedOut = static_cast<MidiOutJack*>(Jack(3));
    EXPECT_FALSE(embeddedOut->IsInJack());
    EXPECT_TRUE(embeddedOut->IsEmbedded());
    EXPECT_EQ(embeddedOut->InputPinCount(), 1);
    EXPECT_EQ(embeddedOut->SourceIds()[0], 2);
    EXPECT_EQ(embeddedOut->SourcePins()[0], 1);
    EXPECT_EQ(embeddedOut->InterfaceNumber(), 1u);

    // The naming lookups of the ports: IN direction external IN, else
    // embedded OUT; OUT direction external OUT, else embedded IN.
    EXPECT_EQ(Ms()->FindJack(true, true, 0), Jack(2));
    EXPECT_EQ(Ms()->FindJack(false, false, 0), Jack(3));
    EXPECT_EQ(Ms()->FindJack(false, true, 0), Jack(4));
    EXPECT_EQ(Ms()->FindJack(true, false, 0), Jack(1));
    EXPECT_EQ(Ms()->FindJack(true, false, 1), nullptr);
    EXPECT_EQ(Ms()->FindJack(true, false, 0xFF), nullptr);
}

TEST_F(MidiModelTest, SeveralPortsTakeTheCableOfTheirListPosition) {
    // Three ports each way; the OUT endpoint lists its jacks in another order
    // than the descriptors come, and the 9-byte audio-style endpoints.
    std::vector<Bytes> d;
    for (UCHAR port = 0; port < 3; ++port) {
        UCHAR base = static_cast<UCHAR>(0x10 * (port + 1));
        d.push_back(InJack(kEmbedded, base + 1));
        d.push_back(InJack(kExternal, base + 2));
        d.push_back(OutJack(kEmbedded, base + 3, {{static_cast<UCHAR>(base + 2), 1}}));
        d.push_back(OutJack(kExternal, base + 4, {{static_cast<UCHAR>(base + 1), 1}}));
    }
    d.push_back(Bulk(0x02, 512, true));
    d.push_back(MsGeneral({0x31, 0x11, 0x21}));
    d.push_back(Bulk(0x81, 512, true));
    d.push_back(MsGeneral({0x13, 0x23, 0x33}));
    ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, d)}))), XSTATUS_SUCCESS);
    EXPECT_EQ(midi->GetEmbeddedJackCount(false), 3u);
    EXPECT_EQ(midi->GetEmbeddedJackCount(true), 3u);
    struct Row {
        UCHAR jack;
        UCHAR cable;
    } rows[] = {
        {0x31, 0}, {0x11, 1}, {0x21, 2},  // embedded IN: position in the OUT endpoint's list
        {0x34, 0}, {0x14, 1}, {0x24, 2},  // external OUT fed by them
        {0x13, 0}, {0x23, 1}, {0x33, 2},  // embedded OUT: position in the IN endpoint's list
        {0x12, 0}, {0x22, 1}, {0x32, 2},  // external IN feeding them
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "jack 0x" << std::hex << int(row.jack));
        EXPECT_EQ(CableOf(row.jack), row.cable);
    }
    for (UCHAR cable = 0; cable < 3; ++cable) {
        SCOPED_TRACE(int(cable));
        ASSERT_NE(Ms()->FindJack(true, true, cable), nullptr);
        EXPECT_EQ(Ms()->FindJack(true, true, cable)->Cable(), cable);
        ASSERT_NE(Ms()->FindJack(false, false, cable), nullptr);
        EXPECT_EQ(Ms()->FindJack(false, false, cable)->Cable(), cable);
    }
}

TEST_F(MidiModelTest, LayoutVariants) {
    struct Row {
        const char* name;
        std::vector<Bytes> descriptors;
        bool acRequired;
        XSTATUS status;
        UCHAR acInterface;
        UCHAR msInterface;
        std::vector<UCHAR> outIds;
        std::vector<UCHAR> inIds;
    };
    const std::vector<Bytes> ac2 = {Interface(0, 0, 0, 1, 1, 0x20), aftest::Ac2Header(9, 0)};
    const std::vector<Bytes> as1 = {Interface(1, 0, 0, 1, 2, 0), Interface(1, 1, 1, 1, 2, 0),
                                    aftest::AsGeneral1(1, 1)};
    const std::vector<Bytes> as2 = {Interface(2, 0, 0, 1, 2, 0)};
    std::vector<UCHAR> twenty;
    for (UCHAR i = 1; i <= 20; ++i) twenty.push_back(i);
    std::vector<Bytes> manyJacks;
    for (UCHAR i = 1; i <= 20; ++i) manyJacks.push_back(InJack(kEmbedded, i));
    manyJacks.push_back(Bulk(0x01));
    manyJacks.push_back(MsGeneral(twenty));

    const Row rows[] = {
        {"class 1.0 audio control right before MIDI", Join({AudioControl10(), Streaming(1, OnePortEachWay())}), true,
         XSTATUS_SUCCESS, 0, 1, {1}, {3}},
        {"class 2.0 function: found from the top", Join({ac2, Streaming(1, OnePortEachWay())}), false,
         XSTATUS_SUCCESS, 0xFF, 1, {1}, {3}},
        {"class 2.0 function with the audio control interface required",
         Join({ac2, Streaming(1, OnePortEachWay())}), true, XSTATUS_INVALID_DESCRIPTOR, 0xFF, 0, {}, {}},
        {"audio control, streaming, streaming, MIDI: not linked",
         Join({AudioControl10({1, 2, 3}), as1, as2, Streaming(3, OnePortEachWay())}), false, XSTATUS_SUCCESS, 0xFF,
         3, {1}, {3}},
        {"two MIDI interfaces: the first is read",
         Join({AudioControl10(), Streaming(1, {InJack(kEmbedded, 1), Bulk(0x01), MsGeneral({1})}),
               Streaming(2, {InJack(kEmbedded, 7), Bulk(0x02), MsGeneral({7}), Bulk(0x82), MsGeneral({8})})}),
         false, XSTATUS_SUCCESS, 0, 1, {1}, {}},
        {"twenty jack IDs: sixteen cables", Join({AudioControl10(), Streaming(1, manyJacks)}), false,
         XSTATUS_SUCCESS, 0, 1, std::vector<UCHAR>(twenty.begin(), twenty.begin() + 16), {}},
        {"companion in place of MS_GENERAL: no jacks",
         Join({AudioControl10(), Streaming(1, {InJack(kEmbedded, 1), Bulk(0x01), aftest::Companion(0, 0),
                                               InJack(kEmbedded, 2)})}),
         false, XSTATUS_SUCCESS, 0, 1, {}, {}},
        // The MS_GENERAL descriptor counts only right after its endpoint.
        {"companion then MS_GENERAL: no jacks",
         Join({AudioControl10(), Streaming(1, {InJack(kEmbedded, 1), Bulk(0x01), aftest::Companion(0, 0),
                                               MsGeneral({1})})}),
         false, XSTATUS_SUCCESS, 0, 1, {}, {}},
        {"no MIDI jacks or endpoints at all", Join({AudioControl10(), Streaming(1, {})}), false, XSTATUS_SUCCESS, 0,
         1, {}, {}},
        {"no MIDI streaming interface", Join({AudioControl10({1}), as1}), false, XSTATUS_INVALID_DESCRIPTOR, 0xFF, 0,
         {}, {}},
        {"MIDI interface without MS header",
         {Interface(0, 0, 0, 1, 1, 0), Interface(1, 0, 2, 1, 3, 0), InJack(kEmbedded, 1)}, false,
         XSTATUS_INVALID_DESCRIPTOR, 0xFF, 0, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Build(Configuration(row.descriptors), row.acRequired), row.status);
        if (row.status != XSTATUS_SUCCESS) {
            ExpectEmpty();
            continue;
        }
        EXPECT_TRUE(midi->Present());
        EXPECT_EQ(midi->AcInterfaceNumber(), row.acInterface);
        ASSERT_EQ(midi->Interfaces().Count(), 1u);
        EXPECT_EQ(Ms()->InterfaceNumber(), row.msInterface);
        EXPECT_EQ(JackIds(false), row.outIds);
        EXPECT_EQ(JackIds(true), row.inIds);
    }
}

TEST_F(MidiModelTest, TwentyJackIdsKeepSixteenCablesAndCountTheRest) {
    std::vector<Bytes> d;
    std::vector<UCHAR> ids;
    for (UCHAR i = 1; i <= 20; ++i) {
        d.push_back(InJack(kEmbedded, i));
        ids.push_back(i);
    }
    d.push_back(Bulk(0x01));
    d.push_back(MsGeneral(ids));
    ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, d)}))), XSTATUS_SUCCESS);
    EXPECT_EQ(midi->GetEmbeddedJackCount(false), 16u);
    EXPECT_EQ(midi->GetMidiEndpoint(false)->DroppedJackIdCount(), 4);
    EXPECT_EQ(CableOf(16), 15);
    EXPECT_EQ(CableOf(17), 0xFF);
    EXPECT_EQ(CableOf(20), 0xFF);
}

TEST_F(MidiModelTest, EndpointWithoutFollowingDescriptorIsDroppedAndTheRestStays) {
    // The OUT endpoint is the last descriptor of the MIDI interface; the DFU
    // interface follows.
    std::vector<Bytes> d = Join({AudioControl10(),
                                 Streaming(1, {InJack(kEmbedded, 1), OutJack(kEmbedded, 2, {}), Bulk(0x81),
                                               MsGeneral({2}), Bulk(0x01)}),
                                 {Interface(2, 0, 0, 0xFE, 1, 1)}});
    ASSERT_EQ(Build(Configuration(d)), XSTATUS_SUCCESS);
    EXPECT_EQ(Ms()->Endpoints().Count(), 1u);
    EXPECT_EQ(midi->GetMidiEndpoint(false), nullptr);
    EXPECT_EQ(JackIds(true), (std::vector<UCHAR>{2}));
    EXPECT_EQ(Ms()->Jacks().Count(), 2u);
}

TEST_F(MidiModelTest, CablesReachConnectorsOnlyThroughEmbeddedJacks) {
    // Embedded OUT jack 3 is listed second by the IN endpoint and fed by
    // external IN jack 1; embedded IN jack 5 is listed by nobody, so the
    // external OUT jack 6 it feeds stays without a cable; jack 9 is an orphan.
    std::vector<Bytes> d = {InJack(kExternal, 1),          OutJack(kEmbedded, 2, {}),
                            OutJack(kEmbedded, 3, {{1, 1}}), InJack(kEmbedded, 5),
                            OutJack(kExternal, 6, {{5, 1}}), InJack(kEmbedded, 9),
                            Bulk(0x82),                      MsGeneral({2, 3})};
    ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, d)}))), XSTATUS_SUCCESS);
    EXPECT_EQ(CableOf(2), 0);
    EXPECT_EQ(CableOf(3), 1);
    EXPECT_EQ(CableOf(1), 1);
    for (UCHAR id : {5, 6, 9}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(CableOf(id), 0xFF);
        EXPECT_FALSE(Jack(id)->HasCable());
    }
    for (UCHAR cable = 0; cable < 16; ++cable) {
        MidiJack* found = Ms()->FindJack(true, false, cable);
        EXPECT_TRUE(found == nullptr || found->JackId() != 9) << int(cable);
    }
    EXPECT_EQ(Ms()->FindJack(true, true, 1), Jack(1));
}

// ---- Names -------------------------------------------------------------------

TEST_F(MidiModelTest, NamesComeFromTheFirstLanguage) {
    device.SetLanguages({0x0407, 0x0409});
    device.SetString(5, u"Box MIDI");
    device.SetString(6, u"Box In");
    device.SetString(7, std::u16string(200, u'x'));
    std::vector<Bytes> d = {InJack(kEmbedded, 1, 6), OutJack(kEmbedded, 2, {{1, 1}}, 7), Bulk(0x01),
                            MsGeneral({1})};
    ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, d, 5)}))), XSTATUS_SUCCESS);
    EXPECT_EQ(midi->LanguageId(), 0x0407);
    EXPECT_EQ(std::u16string(Ms()->Name()), u"Box MIDI");
    EXPECT_EQ(std::u16string(Jack(1)->Name()), u"Box In");
    // A long name is cut to 127 characters.
    EXPECT_EQ(std::u16string(Jack(2)->Name()), std::u16string(127, u'x'));
    for (const aftest::LoggedRequest& r : device.Log()) {
        if (r.kind == aftest::LoggedRequest::String) {
            EXPECT_EQ(r.wValue, 0x0407) << r.Describe();
        }
    }
}

TEST_F(MidiModelTest, DevicesWithoutReadableStringsKeepTheirMidiFunction) {
    struct Row {
        const char* name;
        std::vector<USHORT> languages;
        bool languageStall;
        bool interfaceString;
        bool expectStringReads;
    } rows[] = {
        {"no string descriptors at all", {}, false, false, false},
        {"language ID request fails", {0x0409}, true, false, false},
        {"interface string cannot be read", {0x0409}, false, false, true},
        {"only the interface string can be read", {0x0409}, false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeRequests strings;
        strings.SetLanguages(row.languages, row.languageStall);
        if (row.interfaceString) strings.SetString(5, u"Box MIDI");
        std::vector<Bytes> d = {InJack(kEmbedded, 1, 6), Bulk(0x01), MsGeneral({1})};
        ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, d, 5)})), false, &strings),
                  XSTATUS_SUCCESS);
        EXPECT_TRUE(midi->Present());
        EXPECT_EQ(midi->GetEmbeddedJackCount(false), 1u);
        EXPECT_EQ(std::u16string(Ms()->Name()), row.interfaceString ? u"Box MIDI" : u"");
        EXPECT_EQ(std::u16string(Jack(1)->Name()), u"");
        bool stringReads = false;
        for (const aftest::LoggedRequest& r : strings.Log()) stringReads |= r.kind == aftest::LoggedRequest::String;
        EXPECT_EQ(stringReads, row.expectStringReads);
    }
}

// ---- Malformed and truncated descriptors ---------------------------------------

TEST_F(MidiModelTest, ShortOrOverdeclaringDescriptorsKeepWhatIsWhole) {
    // Each row is the MIDI interface's content after the MS header, then a
    // good IN jack 9. A jack or endpoint too short for its fields is left
    // out; an OUT jack or MS_GENERAL declaring more than it holds keeps the
    // bytes it holds (a pin pair counts only with a byte after it, which the
    // jack reads as iJack); the walk goes on and the function stays.
    constexpr UCHAR kNone = 0;
    struct Row {
        const char* name;
        std::vector<Bytes> descriptors;
        std::vector<UCHAR> jacks;    // jack IDs kept, in order
        UCHAR outJack;               // an OUT jack to look at, or kNone
        std::vector<UCHAR> sources;  // its source IDs
        UCHAR iJack;                 // its string index
        ULONG endpoints;
        std::vector<UCHAR> outIds;   // the OUT endpoint's jack IDs
    } rows[] = {
        {"IN jack of 3 bytes", {{3, 0x24, 0x02}}, {9}, kNone, {}, 0, 0, {}},
        {"IN jack of 4 bytes", {{4, 0x24, 0x02, 1}}, {9}, kNone, {}, 0, 0, {}},
        {"IN jack of 5 bytes (no iJack)", {{5, 0x24, 0x02, 1, 1}}, {9}, kNone, {}, 0, 0, {}},
        {"OUT jack of 5 bytes (no bNrInputPins)", {{5, 0x24, 0x03, 1, 1}}, {9}, kNone, {}, 0, 0, {}},
        {"OUT jack of 6 bytes without pins (no iJack)", {{6, 0x24, 0x03, 1, 1, 0}}, {1, 9}, 1, {}, 0, 0, {}},
        {"OUT jack declaring 3 pins holding 2 pairs, no iJack", {{10, 0x24, 0x03, 1, 2, 3, 1, 1, 4, 1}}, {2, 9}, 2,
         {1}, 4, 0, {}},
        {"OUT jack declaring 3 pins holding 2 pairs and iJack", {{11, 0x24, 0x03, 1, 2, 3, 1, 1, 4, 1, 5}}, {2, 9},
         2, {1, 4}, 5, 0, {}},
        {"OUT jack declaring 255 pins", {{8, 0x24, 0x03, 1, 2, 255, 1, 1}}, {2, 9}, 2, {}, 1, 0, {}},
        {"endpoint of 4 bytes", {InJack(kEmbedded, 1), {4, 0x05, 0x01, 0x02}, MsGeneral({1})}, {1, 9}, kNone, {}, 0,
         0, {}},
        {"endpoint of 6 bytes (no bInterval)", {InJack(kEmbedded, 1), {6, 0x05, 0x01, 0x02, 64, 0}, MsGeneral({1})},
         {1, 9}, kNone, {}, 0, 0, {}},
        {"MS_GENERAL of 3 bytes", {InJack(kEmbedded, 1), Bulk(0x01), {3, 0x25, 0x01}}, {1, 9}, kNone, {}, 0, 1, {}},
        {"MS_GENERAL declaring 2 jacks holding 1", {InJack(kEmbedded, 1), Bulk(0x01), {5, 0x25, 0x01, 2, 1}},
         {1, 9}, kNone, {}, 0, 1, {1}},
        {"MS_GENERAL declaring 16 jacks holding none", {InJack(kEmbedded, 1), Bulk(0x01), {4, 0x25, 0x01, 16}},
         {1, 9}, kNone, {}, 0, 1, {}},
        {"a short jack after good ones", {InJack(kEmbedded, 1), InJack(kExternal, 2), {4, 0x24, 0x02, 1}},
         {1, 2, 9}, kNone, {}, 0, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Bytes> d = row.descriptors;
        d.push_back(InJack(kEmbedded, 9));
        ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, d)}))), XSTATUS_SUCCESS);
        EXPECT_TRUE(midi->Present());
        std::vector<UCHAR> jacks;
        for (ULONG i = 0; i < Ms()->Jacks().Count(); ++i) jacks.push_back(Ms()->Jacks()[i]->JackId());
        EXPECT_EQ(jacks, row.jacks);
        if (row.outJack != kNone) {
            ASSERT_NE(Jack(row.outJack), nullptr);
            ASSERT_FALSE(Jack(row.outJack)->IsInJack());
            const auto* out = static_cast<const MidiOutJack*>(Jack(row.outJack));
            std::vector<UCHAR> sources;
            for (ULONG i = 0; i < out->SourceIds().Count(); ++i) sources.push_back(out->SourceIds()[i]);
            EXPECT_EQ(sources, row.sources);
            EXPECT_EQ(out->SourcePins().Count(), out->SourceIds().Count());
            EXPECT_EQ(out->StringIndex(), row.iJack);
        }
        EXPECT_EQ(Ms()->Endpoints().Count(), row.endpoints);
        EXPECT_EQ(JackIds(false), row.outIds);
    }
}

TEST_F(MidiModelTest, ABrokenDescriptorEndsTheWalkAndKeepsWhatWasRead) {
    // A descriptor shorter than its header, or one that runs past the end of
    // the block, ends the walk; the jacks and endpoints before it stay.
    struct Row {
        const char* name;
        Bytes tail;
    } rows[] = {
        {"bLength 0", {0, 0x24}},
        {"bLength 1", {1}},
        {"a lone byte at the end", {9}},
        {"an IN jack running past the end", {6, 0x24, 0x02, 1, 9}},
        {"an OUT jack running past the end", {9, 0x24, 0x03, 1, 9, 1, 1}},
        {"an endpoint running past the end", {7, 0x05, 0x82, 0x02, 64}},
        {"MS_GENERAL running past the end", {5, 0x25, 0x01, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Bytes> d = Join({AudioControl10(), Streaming(1, {InJack(kEmbedded, 1), Bulk(0x01), MsGeneral({1})})});
        d.push_back(row.tail);
        ASSERT_EQ(Build(Configuration(d)), XSTATUS_SUCCESS);
        EXPECT_EQ(Ms()->Jacks().Count(), 1u);
        EXPECT_EQ(JackIds(false), (std::vector<UCHAR>{1}));
        EXPECT_EQ(CableOf(1), 0);
        EXPECT_EQ(midi->GetMidiEndpoint(true), nullptr);
    }
}

TEST_F(MidiModelTest, EveryCutOfAGoodBlockEndsCleanly) {
    // The block cut at every length (the device's wTotalLength shorter than
    // its descriptors): no read past the end, and the controller is either
    // built or empty.
    Bytes full = Configuration(Join({AudioControl10(), Streaming(1, OnePortEachWay(), 5)}));
    device.SetString(5, u"Box");
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        SCOPED_TRACE(cut);
        XSTATUS status = Build(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
        if (cut == 0) {
            EXPECT_EQ(status, XSTATUS_INVALID_PARAMETER);
        }
        if (status != XSTATUS_SUCCESS) {
            ExpectEmpty();
            continue;
        }
        EXPECT_TRUE(midi->Present());
        EXPECT_LE(midi->GetEmbeddedJackCount(true), 1u);
    }
    EXPECT_EQ(Build(full), XSTATUS_SUCCESS);
    EXPECT_EQ(midi->GetEmbeddedJackCount(true), 1u);
}

TEST_F(MidiModelTest, BadArguments) {
    Bytes config = Configuration(Join({AudioControl10(), Streaming(1, OnePortEachWay())}));
    EXPECT_EQ(midi->Create(nullptr, 100, &device, false), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(midi->Create(config.data(), static_cast<ULONG>(config.size()), nullptr, false),
              XSTATUS_INVALID_PARAMETER);
    ExpectEmpty();
    // A block that does not start with a whole descriptor.
    EXPECT_EQ(Build({1, 2}), XSTATUS_INVALID_DESCRIPTOR);
    ExpectEmpty();
}

// ---- Lifetime ----------------------------------------------------------------------

TEST_F(MidiModelTest, RebuildEmptiesFirstAndAHeldJackOutlivesTheModel) {
    ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, OnePortEachWay())}))), XSTATUS_SUCCESS);
    MidiJack* held = Jack(3);
    held->AddRef();
    // A failed rebuild (a MIDI interface without its MS header) leaves the
    // controller empty; the held jack lives on.
    EXPECT_EQ(Build(Configuration({Interface(0, 0, 0, 1, 1, 0), Interface(1, 0, 2, 1, 3, 0), InJack(kEmbedded, 1)})),
              XSTATUS_INVALID_DESCRIPTOR);
    ExpectEmpty();
    EXPECT_EQ(held->RefCount(), 1);
    EXPECT_EQ(held->Cable(), 0);
    held->Release();

    ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, OnePortEachWay())}))), XSTATUS_SUCCESS);
    ASSERT_EQ(Build(Configuration(Join({AudioControl10(), Streaming(1, OnePortEachWay())}))), XSTATUS_SUCCESS);
    EXPECT_EQ(midi->Interfaces().Count(), 1u);
    midi->ClearInterfaces();
    EXPECT_EQ(midi->Interfaces().Count(), 0u);
    EXPECT_EQ(midi->GetMidiEndpoint(false), nullptr);
}

TEST_F(MidiModelTest, EveryFailedAllocationIsReportedAndLeavesNothing) {
    device.SetString(5, u"Box");
    device.SetString(6, u"Port");
    std::vector<Bytes> d = OnePortEachWay();
    d[0] = InJack(kEmbedded, 1, 6);
    Bytes config = Configuration(Join({AudioControl10(), Streaming(1, d, 5)}));
    ULONG failures = 0;
    for (std::uint32_t skip = 0; skip < 64; ++skip) {
        SCOPED_TRACE(skip);
        simk::InjectPoolFault(kAfBlockTag, skip, 1);
        XSTATUS status = Build(config);
        simk::ClearFaults();
        if (status == XSTATUS_SUCCESS) break;
        ++failures;
        EXPECT_TRUE(status == XSTATUS_NO_MEMORY || status == XSTATUS_FAILED) << std::hex << status;
        ExpectEmpty();
    }
    // Every allocation of the build was made to fail once, then it succeeded.
    EXPECT_GT(failures, 10u);
    EXPECT_LT(failures, 64u);
    EXPECT_EQ(std::u16string(Jack(1)->Name()), u"Port");
}

// ---- The shipped device with a MIDI interface --------------------------------------

TEST_F(MidiModelTest, ShippedProfileWithMidiInterface) {
    simdev::ProfileResult loaded =
        simdev::LoadProfileFile(simdev::ProfileDirectory() + "/quillon_q6_uac2_hs.json");
    ASSERT_TRUE(loaded) << loaded.error;
    const simdev::Profile& profile = *loaded.profile;
    device.SetLanguages(std::vector<USHORT>(profile.languages.begin(), profile.languages.end()));
    for (const auto& [index, text] : profile.strings) device.SetString(index, text);
    ASSERT_EQ(Build(profile.configurations[0]), XSTATUS_SUCCESS);
    // A class 2.0 function: MIDI is found from the top of the block.
    EXPECT_EQ(midi->AcInterfaceNumber(), 0xFF);
    EXPECT_EQ(Ms()->InterfaceNumber(), 3);
    ASSERT_NE(midi->GetMidiEndpoint(false), nullptr);
    ASSERT_NE(midi->GetMidiEndpoint(true), nullptr);
    EXPECT_EQ(midi->GetMidiEndpoint(false)->Address(), 0x03);
    EXPECT_EQ(midi->GetMidiEndpoint(true)->Address(), 0x84);
    EXPECT_EQ(midi->GetEmbeddedJackCount(false), 1u);
    EXPECT_EQ(midi->GetEmbeddedJackCount(true), 1u);
    EXPECT_EQ(Ms()->Jacks().Count(), 4u);
    for (const auto& jack : {Ms()->FindJack(true, true, 0), Ms()->FindJack(false, false, 0),
                             Ms()->FindJack(false, true, 0), Ms()->FindJack(true, false, 0)}) {
        EXPECT_NE(jack, nullptr);
    }
    EXPECT_EQ(Build(profile.configurations[0], true), XSTATUS_INVALID_DESCRIPTOR);
}

}  // namespace
