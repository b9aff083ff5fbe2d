// Filters of nembraks: the descriptions CreateFilter refuses before it
// builds anything, what each filter class shows a client (pins, nodes,
// connections, interfaces), the property and event sets by the blob's kind
// and flags, the nodes' values, DestroyFilter, the change notifications and
// the failures of the publication steps.
#include <cstring>

#include "ks_test_support.h"

using namespace kstest;

namespace {

// Renders a GUID as text through simpnp::GuidText, so GUIDs and GUID lists can be compared with
// EXPECT_EQ on strings and a mismatch prints both sides readably instead of as raw bytes.
std::u16string Text(const GUID& g) { return simpnp::GuidText(g); }

// Fixture for every test in this file: it builds on KsDriverTest and plugs the child before each
// test body, so callback_ can create filters and ChildInterfaces lists what those filters
// register.
class KsFilterTest : public KsDriverTest {
protected:
    // The base SetUp runs first, then PlugChild; the assertion ends the test before its body when
    // no callback was obtained, since every test below calls through callback_ without checking
    // it.
    void SetUp() override {
        KsDriverTest::SetUp();
        PlugChild();
        ASSERT_NE(callback_, nullptr);
    }

    // Sends a KSP_PIN get request for one pin property, addressed by property id and pin index,
    // and reads back one ULONG. The value starts at all ones, so a handler that reports success
    // without writing anything shows up as a mismatch rather than as 0, which is itself a valid
    // answer such as KSPIN_COMMUNICATION_NONE. A failing status is recorded by EXPECT_EQ, and the
    // value is still returned.
    ULONG PinValue(const simks::Object& filter, ULONG id, ULONG pin) {
        KSP_PIN request{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0};
        ULONG value = 0xFFFFFFFF;
        ULONG_PTR got = 0;
        EXPECT_EQ(simks::Property(filter, &request, sizeof request, &value, sizeof value, &got), STATUS_SUCCESS);
        return value;
    }
    // Same request shape for the pin's category GUID; the GUID starts zeroed, so a failed call
    // returns the text of the null GUID.
    std::u16string PinCategory(const simks::Object& filter, ULONG pin) {
        KSP_PIN request{{KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET}, pin, 0};
        GUID g{};
        ULONG_PTR got = 0;
        EXPECT_EQ(simks::Property(filter, &request, sizeof request, &g, sizeof g, &got), STATUS_SUCCESS);
        return Text(g);
    }
    // Reads a property whose answer is a KSMULTIPLE_ITEM header followed by Count items of T, such
    // as the topology nodes or connections. The answer has to fit the 1024-byte buffer. The header
    // and the items are copied out with memcpy, so the byte vector's alignment does not matter;
    // the items start right after the header, at sizeof(KSMULTIPLE_ITEM).
    template <class T>
    std::vector<T> Multiple(const simks::Object& filter, const GUID& set, ULONG id) {
        KSPROPERTY request{set, id, KSPROPERTY_TYPE_GET};
        std::vector<UCHAR> buffer(1024);
        ULONG_PTR got = 0;
        EXPECT_EQ(simks::Property(filter, &request, sizeof request, buffer.data(), static_cast<ULONG>(buffer.size()),
                                  &got),
                  STATUS_SUCCESS);
        KSMULTIPLE_ITEM head{};
        std::memcpy(&head, buffer.data(), sizeof head);
        std::vector<T> items(head.Count);
        std::memcpy(items.data(), buffer.data() + sizeof head, head.Count * sizeof(T));
        return items;
    }
};

// ---------------------------------------------------------------------------
// Refused descriptions

TEST_F(KsFilterTest, RefusedDescriptionsBuildNothing) {
    // Each row names the rule it breaks and holds a function that spoils exactly one part of an
    // otherwise accepted blob; the lambdas capture nothing, so they convert to plain function
    // pointers.
    struct Row {
        const char* why;
        void (*spoil)(KsFilterBlob& blob);
    } rows[] = {
        {"kind 1 has no class", [](KsFilterBlob& b) { b.Kind = 1; }},
        {"kind 4 has no class", [](KsFilterBlob& b) { b.Kind = 4; }},
        {"direction is neither capture nor render", [](KsFilterBlob& b) { b.Direction = 2; }},
        {"65 channels", [](KsFilterBlob& b) { b.ChannelCount = 65; }},
        {"6 format entries", [](KsFilterBlob& b) { b.FormatCount = 6; }},
        {"a used entry lists 15 rates",
         [](KsFilterBlob& b) {
             // Entry 1 only counts as used once FormatCount reaches 2; it then lists 15 rates, one
             // more than the 14 per entry that the edge blob below shows are accepted.
             b.FormatCount = 2;
             b.Formats[1] = {KS_FORMAT_TYPE_PCM24, 15, {}};
         }},
        {"65 jacks", [](KsFilterBlob& b) { b.JackCount = 65; }},
        {"reference string fills its field",
         [](KsFilterBlob& b) { std::fill(std::begin(b.ReferenceString), std::end(b.ReferenceString), u'r'); }},
        {"friendly name fills its field",
         [](KsFilterBlob& b) { std::fill(std::begin(b.FriendlyName), std::end(b.FriendlyName), u'n'); }},
        {"registry subkey fills its field",
         [](KsFilterBlob& b) { std::fill(std::begin(b.RegistrySubkey), std::end(b.RegistrySubkey), u's'); }},
    };
    // Every row starts from a fresh copy of the same accepted blob, so the spoilt field is the
    // only difference and the refusal can be pinned on it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        KsFilterBlob blob = MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"pcm_out_00_c_00");
        row.spoil(blob);
        // A non-null pointer value that is never dereferenced; CreateFilter has to return without
        // overwriting it, which a null start value could not tell apart from writing null.
        auto* sentinel = reinterpret_cast<KsFilter*>(0x5A5A);
        KsFilter* filter = sentinel;
        // The pool counter is read just before the call and compared just after it, so a refused
        // call must leave the counter where it was.
        const std::uint64_t allocations = simk::PoolAllocationCount();
        EXPECT_EQ(callback_->CreateFilter(&filter, 1, &blob), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(simk::PoolAllocationCount(), allocations) << "nothing allocated";
        EXPECT_EQ(filter, sentinel) << "no handle written";
        // A refused description must not register any device interface on the child, not even a
        // disabled one.
        EXPECT_TRUE(ChildInterfaces().empty()) << "nothing registered";
    }
    // The limits themselves are fine; an unused entry's count is not read.
    KsFilterBlob edge = MakeBlob(KS_FILTER_KIND_AUDIO, 0, u"pcm_in_00_c_00", 64);
    // The edge blob sits exactly on every limit that the rows above step one past: 64 channels (65
    // refused), 5 format entries (6 refused), 14 rates in each entry (15 refused) and 64 jacks (65
    // refused).
    edge.FormatCount = 5;
    // All five entries are filled, including any MakeBlob left unused, with PCM16 and a rate count
    // of 14; the rate values themselves stay zeroed.
    for (KsFilterFormat& f : edge.Formats) f = {KS_FORMAT_TYPE_PCM16, 14, {}};
    edge.JackCount = 64;
    EXPECT_NE(Create(edge), nullptr);
    // A MIDI blob of 0 channels in which only entry 0's rate count is raised, to 99, far past 14;
    // creation still has to succeed.
    KsFilterBlob unused = MakeBlob(KS_FILTER_KIND_MIDI, 1, u"midi_out_00_00", 0);
    unused.Formats[0].RateCount = 99;
    EXPECT_NE(Create(unused), nullptr);
}

// ---------------------------------------------------------------------------
// What each class shows

TEST_F(KsFilterTest, EachClassShowsItsPinsNodesAndConnections) {
    // F marks the filter itself as one end of a connection. A connection lists FromNode,
    // FromNodePin, ToNode, ToNodePin, so {F, 0, 0, 1} runs from the filter's pin 0 into pin 1 of
    // node 0.
    constexpr ULONG F = KSFILTER_NODE;
    // What one pin reports to a client: its dataflow, its communication type and its category
    // GUID.
    struct PinView {
        ULONG flow;
        ULONG communication;
        GUID category;
    };
    // One filter description and everything a client should read back from it: both pins in index
    // order, the node types in index order and the connections in the order the topology property
    // returns them.
    struct Row {
        const char* name;
        ULONG kind, direction, flags;
        PinView pins[2];
        std::vector<GUID> nodes;
        std::vector<KSTOPOLOGY_CONNECTION> connections;
    };
    // A render filter's streaming pin takes data in as a sink, while a capture filter's streaming
    // pin sends data out and reports both communication types; both pins use the audio category.
    const PinView renderStream{KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, KSCATEGORY_AUDIO};
    const PinView captureStream{KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, KSCATEGORY_AUDIO};
    // Traced for the first row: filter pin 0 feeds the DAC (node 0), which feeds mute (node 1),
    // then volume (node 2), and volume reaches filter pin 1 through {2, 0, F, 1}. Capture rows run
    // the other way, from bridge pin 1 through the ADC out to pin 0. With flags 0 only the
    // converter node remains. Kind 3 has one SUM node whatever its flags, and MIDI capture swaps
    // its pins so that the bridge is pin 0.
    const std::vector<Row> rows = {
        {"render, mute and volume", 0, 1, 0x5,
         {renderStream, {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, KSNODETYPE_SPEAKER}},
         {KSNODETYPE_DAC, KSNODETYPE_MUTE, KSNODETYPE_VOLUME},
         {{F, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, F, 1}}},
        {"render without controls", 0, 1, 0,
         {renderStream, {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, KSNODETYPE_SPEAKER}},
         {KSNODETYPE_DAC},
         {{F, 0, 0, 1}, {0, 0, F, 1}}},
        {"capture, mute and volume", 0, 0, 0x5,
         {captureStream, {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, KSNODETYPE_LINE_CONNECTOR}},
         {KSNODETYPE_ADC, KSNODETYPE_MUTE, KSNODETYPE_VOLUME},
         {{F, 1, 0, 1}, {0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, F, 0}}},
        {"digital render, volume", 2, 1, 0x1,
         {renderStream, {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, KSNODETYPE_SPDIF_INTERFACE}},
         {KSNODETYPE_SPDIF_INTERFACE, KSNODETYPE_SUM, KSNODETYPE_VOLUME},
         {{F, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, F, 1}}},
        {"digital capture is ordinary capture", 2, 0, 0,
         {captureStream, {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, KSNODETYPE_DIGITAL_AUDIO_INTERFACE}},
         {KSNODETYPE_ADC},
         {{F, 1, 0, 1}, {0, 0, F, 0}}},
        {"MIDI render (controls ignored)", 3, 1, 0x5,
         {renderStream, {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, KSNODETYPE_SPEAKER}},
         {KSNODETYPE_SUM},
         {{F, 0, 0, 1}, {0, 0, F, 1}}},
        {"MIDI capture lists its bridge first", 3, 0, 0,
         {{KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, KSNODETYPE_LINE_CONNECTOR}, captureStream},
         {KSNODETYPE_SUM},
         {{F, 0, 0, 1}, {0, 0, F, 1}}},
    };
    // Each row publishes a new filter that stays published, because rows only close their handle;
    // n keeps every row's reference string distinct.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::u16string reference = Numbered(u"filter_", n++);
        // Two channels with the row's kind, direction and flags; creation has to succeed before
        // anything can be opened.
        ASSERT_NE(Create(MakeBlob(row.kind, row.direction, reference, 2, row.flags)), nullptr);
        // Opens an instance by reference string; ASSERT_TRUE relies on simks::Object testing false
        // when the open failed.
        simks::Object filter = Open(reference);
        ASSERT_TRUE(filter);
        // KSPROPERTY_PIN_CTYPES answers the number of pin types, which is 2 for every class: the
        // streaming pin and the pin with communication NONE.
        KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
        ULONG count = 0;
        ULONG_PTR got = 0;
        ASSERT_EQ(simks::Property(filter, &ctypes, sizeof ctypes, &count, sizeof count, &got), STATUS_SUCCESS);
        EXPECT_EQ(count, 2u);
        for (ULONG pin = 0; pin < 2; ++pin) {
            SCOPED_TRACE("pin " + std::to_string(pin));
            EXPECT_EQ(PinValue(filter, KSPROPERTY_PIN_DATAFLOW, pin), row.pins[pin].flow);
            EXPECT_EQ(PinValue(filter, KSPROPERTY_PIN_COMMUNICATION, pin), row.pins[pin].communication);
            EXPECT_EQ(PinCategory(filter, pin), Text(row.pins[pin].category));
        }
        std::vector<std::u16string> nodes, expected;
        // Node GUIDs are compared as ordered text lists, so a missing, extra or reordered node
        // fails with both lists printed.
        for (const GUID& g : Multiple<GUID>(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES)) nodes.push_back(Text(g));
        for (const GUID& g : row.nodes) expected.push_back(Text(g));
        EXPECT_EQ(nodes, expected);
        const auto connections =
            Multiple<KSTOPOLOGY_CONNECTION>(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS);
        // Sizes are asserted first because the loop below indexes both vectors at the same
        // position.
        ASSERT_EQ(connections.size(), row.connections.size());
        for (std::size_t i = 0; i < connections.size(); ++i) {
            // memcmp compares all four ULONG fields at once; when they differ, the message prints
            // the received connection as "from,pin -> to,pin".
            EXPECT_EQ(std::memcmp(&connections[i], &row.connections[i], sizeof(KSTOPOLOGY_CONNECTION)), 0)
                << "connection " << i << ": " << connections[i].FromNode << "," << connections[i].FromNodePin
                << " -> " << connections[i].ToNode << "," << connections[i].ToNodePin;
        }
        // Two interfaces on the child with the filter's reference string,
        // both enabled: audio, and render or capture by the direction.
        std::vector<std::u16string> classes;
        // ChildInterfaces returns every interface on the child, including those of earlier rows'
        // filters, so only those with this row's reference string are collected, in the order they
        // are listed.
        for (const Interface& i : ChildInterfaces()) {
            if (i.reference != reference) continue;
            classes.push_back(i.classGuid);
            EXPECT_TRUE(i.enabled);
        }
        // In these rows direction 1 is render, so the second interface class is the render
        // category, and capture otherwise.
        const GUID& second = row.direction == 1 ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE;
        EXPECT_EQ(classes, (std::vector<std::u16string>{Text(KSCATEGORY_AUDIO), Text(second)}));
        // Closing releases only this handle; the filter stays published for the rest of the test.
        simks::Close(&filter);
    }
}

// The pin descriptors' fixed parts by class and flags.
TEST_F(KsFilterTest, PinDescriptorsCarryFlagsInstancesFramingAndTheIntersectHandler) {
    // Two GUIDs that appear nowhere else in this test, so a match on pin 1 can only come from the
    // blob's PinCategory and PinName fields.
    const GUID customCategory = {0x11112222u, 0x3333u, 0x4444u, {5, 5, 5, 5, 5, 5, 5, 5}};
    const GUID customName = {0x66667777u, 0x8888u, 0x9999u, {1, 1, 1, 1, 1, 1, 1, 1}};
    // A render audio blob of 2 channels with the three flags that drop the intersect handler and
    // take the bridge pin's category and name from the blob.
    KsFilterBlob audio = MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"a",
                                  2, KS_FILTER_FLAG_NO_INTERSECT_HANDLER | KS_FILTER_FLAG_PIN_CATEGORY |
                                         KS_FILTER_FLAG_PIN_NAME);
    audio.PinCategory = customCategory;
    audio.PinName = customName;
    // The descriptor is read straight from the builder of the created filter, without opening an
    // instance; Create's result is not checked for null here.
    const KSFILTER_DESCRIPTOR* a = Create(audio)->GetBuilder()->Descriptor();
    // Pin 0 is the streaming pin; its exact flag word and its single possible instance are
    // compared.
    EXPECT_EQ(a->PinDescriptors[0].Flags, 0x50011u);
    EXPECT_EQ(a->PinDescriptors[0].InstancesPossible, 1u);
    EXPECT_EQ(a->PinDescriptors[0].IntersectHandler, nullptr) << "flag 0x80000";
    // The render streaming pin declares one interface; the capture descriptor below declares none.
    EXPECT_EQ(a->PinDescriptors[0].PinDescriptor.InterfacesCount, 1u);
    EXPECT_EQ(a->PinDescriptors[0].AllocatorFraming, nullptr);
    EXPECT_TRUE(IsEqualGUID(*a->PinDescriptors[1].PinDescriptor.Category, customCategory));
    EXPECT_TRUE(IsEqualGUID(*a->PinDescriptors[1].PinDescriptor.Name, customName));
    // The bridge pin allows no instances and has no flags.
    EXPECT_EQ(a->PinDescriptors[1].InstancesPossible, 0u);
    EXPECT_EQ(a->PinDescriptors[1].Flags, 0u);
    ASSERT_EQ(a->PinDescriptors[1].PinDescriptor.DataRangesCount, 1u);
    // The bridge's one data range is a bare 64-byte KSDATARANGE header with the analog subformat
    // and no specifier.
    const KSDATARANGE* bridge = a->PinDescriptors[1].PinDescriptor.DataRanges[0];
    EXPECT_EQ(bridge->FormatSize, 64u);
    EXPECT_TRUE(IsEqualGUID(bridge->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
    EXPECT_TRUE(IsEqualGUID(bridge->Specifier, KSDATAFORMAT_SPECIFIER_NONE));

    // A capture blob without flags keeps the intersect handler, and with the name flag absent the
    // bridge pin's Name pointer stays null.
    const KSFILTER_DESCRIPTOR* plain = Create(MakeBlob(KS_FILTER_KIND_AUDIO, 0, u"b"))->GetBuilder()->Descriptor();
    EXPECT_NE(plain->PinDescriptors[0].IntersectHandler, nullptr);
    EXPECT_EQ(plain->PinDescriptors[0].PinDescriptor.InterfacesCount, 0u) << "capture declares none";
    EXPECT_EQ(plain->PinDescriptors[1].PinDescriptor.Name, nullptr);

    // Without the shared flag a MIDI render pin allows one instance; with
    // KS_FILTER_FLAG_MIDI_SHARED its instance count is indeterminate.
    struct Midi {
        ULONG flags;
        ULONG instances;
    } midis[] = {{0, 1}, {KS_FILTER_FLAG_MIDI_SHARED, KSINSTANCE_INDETERMINATE}};
    int n = 0;
    for (const Midi& m : midis) {
        SCOPED_TRACE(m.flags);
        // Separate reference strings, because both MIDI filters stay published.
        const std::u16string reference = n++ == 0 ? u"m0" : u"m1";
        const KSFILTER_DESCRIPTOR* d =
            Create(MakeBlob(KS_FILTER_KIND_MIDI, 1, reference, 0, m.flags))->GetBuilder()->Descriptor();
        // The MIDI streaming pin has the same flag word in both rows, an intersect handler and
        // allocator framing of 4 frames of 32 to 64 bytes each.
        const KSPIN_DESCRIPTOR_EX& s = d->PinDescriptors[0];
        EXPECT_EQ(s.Flags, 0x10001u);
        EXPECT_EQ(s.InstancesPossible, m.instances);
        EXPECT_NE(s.IntersectHandler, nullptr);
        ASSERT_NE(s.AllocatorFraming, nullptr);
        EXPECT_EQ(s.AllocatorFraming->FramingItem[0].Frames, 4u);
        EXPECT_EQ(s.AllocatorFraming->FramingItem[0].FramingRange.Range.MinFrameSize, 32u);
        EXPECT_EQ(s.AllocatorFraming->FramingItem[0].FramingRange.Range.MaxFrameSize, 64u);
        ASSERT_EQ(s.PinDescriptor.DataRangesCount, 1u);
        // The data range is read as a KSDATARANGE_MUSIC of 96 bytes with the port technology and a
        // channel mask with all 32 bits set.
        const auto* music = reinterpret_cast<const KSDATARANGE_MUSIC*>(s.PinDescriptor.DataRanges[0]);
        EXPECT_EQ(music->DataRange.FormatSize, 96u);
        EXPECT_TRUE(IsEqualGUID(music->Technology, KSMUSIC_TECHNOLOGY_PORT));
        EXPECT_EQ(music->ChannelMask, 0xFFFFFFFFu);
    }
}

// Filter property and event sets by kind, jack count and flags.
TEST_F(KsFilterTest, PropertyAndEventSetsFollowKindJacksAndFlags) {
    // The property sets expected in table order, and whether the one jack-change event set is
    // present.
    struct Row {
        const char* name;
        ULONG kind, jacks, flags;
        std::vector<GUID> sets;
        bool jackEvent;
    } rows[] = {
        {"audio without jacks", 0, 0, 0, {KSPROPSETID_AudioSignalProcessing, KSPROPSETID_Pin}, false},
        {"audio with jacks and detection", 0, 2, KS_FILTER_FLAG_JACK_DETECTION,
         {KSPROPSETID_Jack, KSPROPSETID_AudioSignalProcessing, KSPROPSETID_Pin}, true},
        {"no proposed format", 2, 1, KS_FILTER_FLAG_NO_PROPOSED_FORMAT,
         {KSPROPSETID_Jack, KSPROPSETID_AudioSignalProcessing}, false},
        {"MIDI", 3, 0, KS_FILTER_FLAG_JACK_DETECTION, {}, false},
        {"MIDI with jacks", 3, 1, 0, {KSPROPSETID_Jack}, false},
    };
    // The rows show the Jack set whenever the blob has jacks, for audio and MIDI alike; the signal
    // processing set on every audio and digital row; the Pin set dropped by the no-proposed-format
    // flag; and the jack event only in the row that has both jacks and the detection flag. MIDI
    // with the detection flag but no jacks has no sets at all.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Render direction and 2 channels; n keeps reference strings distinct, since every filter
        // stays published.
        KsFilterBlob blob = MakeBlob(row.kind, 1, Numbered(u"f", n++), 2, row.flags);
        // JackCount is set after MakeBlob, overriding whatever count it chose.
        blob.JackCount = row.jacks;
        const KSAUTOMATION_TABLE* table = Create(blob)->GetBuilder()->Descriptor()->AutomationTable;
        ASSERT_NE(table, nullptr);
        // The item sizes are the same in every row; only the number and order of sets change.
        EXPECT_EQ(table->PropertyItemSize, 72u);
        EXPECT_EQ(table->EventItemSize, 40u);
        ASSERT_EQ(table->PropertySetsCount, row.sets.size());
        // Sets are compared position by position, so their order matters as well as their
        // membership.
        for (ULONG i = 0; i < table->PropertySetsCount; ++i) {
            EXPECT_TRUE(IsEqualGUID(*table->PropertySets[i].Set, row.sets[i])) << "set " << i;
        }
        // Asserted before EventSets[0] is read, which exists only when the count is 1.
        ASSERT_EQ(table->EventSetsCount, row.jackEvent ? 1u : 0u);
        if (row.jackEvent) {
            EXPECT_TRUE(IsEqualGUID(*table->EventSets[0].Set, KSEVENTSETID_PinCapsChange));
            EXPECT_EQ(table->EventSets[0].EventItem[0].EventId, ULONG(KSEVENT_PINCAPS_JACKINFOCHANGE));
        }
    }
}

// The volume node's basic-support block and the mute node's values.
TEST_F(KsFilterTest, NodeValuesCoverEveryChannelOrTheMasterAlone) {
    // The blob's channel count and flags, and the number of stepping members expected both in the
    // volume block and in the mute values.
    struct Row {
        const char* name;
        ULONG channels, flags;
        ULONG members;
    } rows[] = {
        {"8 channels", 8, 0x5, 8},
        {"master-only volume and mute", 8, 0xF, 1},
        {"64 channels", 64, 0x5, 64},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A kind 0 render filter; the rows expect one member per channel with flags 0x5 and a
        // single member with flags 0xF.
        KsFilter* filter = Create(MakeBlob(0, 1, Numbered(u"v", n++), row.channels, row.flags));
        KsFilterDescriptorBuilder* builder = filter->GetBuilder();
        ULONG bytes = 0;
        // VolumeDescription returns the basic-support reply as raw bytes and writes its length to
        // bytes.
        const UCHAR* block = builder->VolumeDescription(&bytes);
        // The block holds a 40-byte KSPROPERTY_DESCRIPTION, a 16-byte members header and 16 bytes
        // per member: 8 channels give 56 + 128 = 184 bytes, and 64 channels give the largest
        // block, 56 + 1024 = 1080.
        EXPECT_EQ(bytes, 56 + 16 * row.members);
        EXPECT_LE(bytes, 1080u);
        KSPROPERTY_DESCRIPTION description;
        std::memcpy(&description, block, sizeof description);
        EXPECT_EQ(description.AccessFlags, 0x203u);
        // DescriptionSize has to cover the whole block, header and members included.
        EXPECT_EQ(description.DescriptionSize, bytes);
        EXPECT_EQ(description.PropTypeSet.Id, ULONG(VT_I4));
        EXPECT_EQ(description.MembersListCount, 1u);
        KSPROPERTY_MEMBERSHEADER header;
        std::memcpy(&header, block + 40, sizeof header);
        EXPECT_EQ(header.MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
        EXPECT_EQ(header.MembersSize, 16u);
        EXPECT_EQ(header.MembersCount, row.members);
        EXPECT_EQ(header.Flags, ULONG(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
        // Each member is a 16-byte stepping range whose bounds depend on its index m: member 0
        // spans -6291456 to 0, member 1 spans -6291457 to 65536, member 2 spans -6291458 to
        // 131072, all with a delta of 32768.
        for (ULONG m = 0; m < row.members; ++m) {
            KSPROPERTY_STEPPING_LONG s;
            std::memcpy(&s, block + 56 + 16 * m, sizeof s);
            EXPECT_EQ(s.SteppingDelta, 32768u);
            EXPECT_EQ(s.Bounds.SignedMinimum, -96 * 65536 - static_cast<LONG>(m)) << "member " << m;
            EXPECT_EQ(s.Bounds.SignedMaximum, static_cast<LONG>(m) * 65536);
        }
        const KSFILTER_DESCRIPTOR* d = builder->Descriptor();
        // MuteNode and VolumeNode give the indexes of those nodes inside NodeDescriptors.
        const KSNODE_DESCRIPTOR& mute = d->NodeDescriptors[builder->MuteNode()];
        EXPECT_TRUE(IsEqualGUID(*mute.Name, KSAUDFNAME_MASTER_MUTE));
        const KSPROPERTY_ITEM& item = mute.AutomationTable->PropertySets[0].PropertyItem[0];
        EXPECT_EQ(item.PropertyId, ULONG(KSPROPERTY_AUDIO_MUTE));
        // The mute item takes a request of at least 40 bytes and at least 4 bytes of data; both
        // sizes are compared exactly.
        EXPECT_EQ(item.MinProperty, 40u);
        EXPECT_EQ(item.MinData, 4u);
        ASSERT_NE(item.Values, nullptr);
        EXPECT_EQ(item.Values->PropTypeSet.Id, ULONG(VT_BOOL));
        // Mute's basic-support values have as many members as the volume block: 8, 1 and 64 in the
        // three rows.
        EXPECT_EQ(item.Values->MembersList[0].MembersHeader.MembersCount, row.members);
        EXPECT_TRUE(IsEqualGUID(*d->NodeDescriptors[builder->VolumeNode()].Name, KSAUDFNAME_MASTER_VOLUME));
        // Mute's first event set is the control-change set that the notification test enables.
        EXPECT_TRUE(IsEqualGUID(*mute.AutomationTable->EventSets[0].Set, KSEVENTSETID_AudioControlChange));
    }
}

// ---------------------------------------------------------------------------
// Destruction and notifications

TEST_F(KsFilterTest, DestroyFilterTakesTheFactoryAwayWhileAnOpenInstanceLivesOn) {
    // A render filter of 2 channels with flags 0x5, the same shape as the first row of the class
    // test.
    KsFilter* filter = Create(MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"pcm_out_00_c_00", 2, 0x5));
    // The instance is opened before destruction, to show that it outlives its factory.
    simks::Object open = Open(u"pcm_out_00_c_00");
    // After DestroyFilter every interface on the child has to be disabled; this filter is the only
    // one created up to here.
    callback_->DestroyFilter(filter);
    for (const Interface& i : ChildInterfaces()) EXPECT_FALSE(i.enabled);
    simks::Object again;
    // Opening by the same reference string now fails, because no factory answers that name.
    EXPECT_NE(simks::OpenFilter(child_, u"pcm_out_00_c_00", &again), STATUS_SUCCESS);
    // The open instance still answers; notifying the destroyed handle (or
    // destroying it again) finds no factory and does nothing.
    EXPECT_EQ(PinValue(open, KSPROPERTY_PIN_DATAFLOW, 0), ULONG(KSPIN_DATAFLOW_IN));
    callback_->NotifyVolumeChange(filter);
    callback_->DestroyFilter(filter);
    // The open instance is closed last, after its factory is already gone.
    simks::Close(&open);
    // The same description publishes again.
    EXPECT_NE(Create(MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"pcm_out_00_c_00", 2, 0x5)), nullptr);
}

TEST_F(KsFilterTest, NotificationsReachEveryOpenInstanceOfTheirFilterOnly) {
    // Two filters with flags 0x5 and jack detection, a render one named speakers and a capture one
    // named line; in the class test node 2 of such a filter is its volume node.
    KsFilter* speakers = Create(MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 2, 0x5 | KS_FILTER_FLAG_JACK_DETECTION));
    KsFilter* line = Create(MakeBlob(KS_FILTER_KIND_AUDIO, 0, u"line", 2, 0x5 | KS_FILTER_FLAG_JACK_DETECTION), 2);
    // One opened instance with its own two events and the KSEVENTDATA records that enable them;
    // DisableEvent later receives the same record addresses, and regs is a fixed array, so those
    // addresses do not move.
    struct Registration {
        simks::Object filter;
        KEVENT jack;
        KEVENT volume;
        KSEVENTDATA jackData;
        KSEVENTDATA volumeData;
    };
    Registration regs[3];
    // Two instances of speakers and one of line, so a notification can be shown to reach every
    // instance of its filter and none of the other.
    const std::u16string references[3] = {u"speakers", u"speakers", u"line"};
    for (int i = 0; i < 3; ++i) {
        Registration& r = regs[i];
        r.filter = Open(references[i]);
        // Notification events start unsignalled and stay signalled once set, so KeReadStateEvent
        // reads 1 for any event a notification reached.
        KeInitializeEvent(&r.jack, NotificationEvent, FALSE);
        KeInitializeEvent(&r.volume, NotificationEvent, FALSE);
        r.jackData = {};
        // KSEVENTF_EVENT_OBJECT has the enable signal the KEVENT named in EventObject.Event.
        r.jackData.NotificationType = KSEVENTF_EVENT_OBJECT;
        r.jackData.EventObject.Event = &r.jack;
        KSEVENT jackEvent{KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, KSEVENT_TYPE_ENABLE};
        ASSERT_EQ(simks::EnableEvent(r.filter, &jackEvent, sizeof jackEvent, &r.jackData), STATUS_SUCCESS);
        // The volume record copies the jack record and then points at its own event, so the two
        // registrations never share an event.
        r.volumeData = r.jackData;
        r.volumeData.EventObject.Event = &r.volume;
        // KSE_NODE enables control-change events of node 2 with the topology flag; the final 0
        // fills the reserved field.
        KSE_NODE volumeEvent{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                              KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                             2,
                             0};
        ASSERT_EQ(simks::EnableEvent(r.filter, &volumeEvent, sizeof volumeEvent, &r.volumeData), STATUS_SUCCESS);
    }
    // A jack change on speakers sets the jack events of both speaker instances, leaves line's jack
    // event clear and sets no control-change event.
    callback_->NotifyJackChange(speakers);
    EXPECT_EQ(KeReadStateEvent(&regs[0].jack), 1);
    EXPECT_EQ(KeReadStateEvent(&regs[1].jack), 1);
    EXPECT_EQ(KeReadStateEvent(&regs[2].jack), 0) << "another filter";
    for (Registration& r : regs) EXPECT_EQ(KeReadStateEvent(&r.volume), 0);
    // A mute change on line sets the node-2 control-change event of line's instance, while the
    // first speaker instance stays clear.
    callback_->NotifyMuteChange(line);
    EXPECT_EQ(KeReadStateEvent(&regs[2].volume), 1);
    EXPECT_EQ(KeReadStateEvent(&regs[0].volume), 0);
    // A volume change on speakers sets the control-change events of both speaker instances.
    callback_->NotifyVolumeChange(speakers);
    EXPECT_EQ(KeReadStateEvent(&regs[0].volume), 1);
    EXPECT_EQ(KeReadStateEvent(&regs[1].volume), 1);
    // Each event is disabled with the record that enabled it before its handle is closed.
    for (Registration& r : regs) {
        simks::DisableEvent(r.filter, &r.jackData);
        simks::DisableEvent(r.filter, &r.volumeData);
        simks::Close(&r.filter);
    }
}

// ---------------------------------------------------------------------------
// Failures of the publication steps leave nothing behind

TEST_F(KsFilterTest, PublicationFailuresReturnTheirStatusAndLeaveNoFactory) {
    // Each row makes one pool tag fail and expects CreateFilter to return the row's status.
    struct Row {
        const char* name;
        ULONG tag;  // the pool fault
        NTSTATUS status;
    } rows[] = {
        {"no pool for the link name", POOL_TAG('K', 'n', 'S', 'B'), STATUS_INSUFFICIENT_RESOURCES},
        {"no pool for the factory's bag entry", POOL_TAG('K', 's', 'B', 'g'), STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KsFilterBlob blob = MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"pcm_out_00_c_00");
        // Outstanding allocations under the KnKn tag before the call; map's operator[] yields zero
        // for a tag not yet listed. The count after the failed call has to be the same.
        const std::size_t filters = simk::OutstandingPoolByTag()["KnKn"];
        // The fault is set just before CreateFilter and cleared just after, so the checks that
        // follow allocate normally.
        simk::InjectPoolFault(row.tag);
        KsFilter* filter = nullptr;
        EXPECT_EQ(callback_->CreateFilter(&filter, 1, &blob), row.status);
        simk::ClearFaults();
        // A failed create leaves the handle at null, the value it was given.
        EXPECT_EQ(filter, nullptr);
        simks::Object none;
        // No factory remains that could open under the reference string.
        EXPECT_NE(simks::OpenFilter(child_, u"pcm_out_00_c_00", &none), STATUS_SUCCESS);
        EXPECT_EQ(simk::OutstandingPoolByTag()["KnKn"], filters) << "the filter was freed";
    }
}

}  // namespace
