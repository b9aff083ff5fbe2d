// Filters: opening by reference string, the description a client reads
// (pins, ranges, topology), intersection, property dispatch with its size
// checks, and events.
#include "ks_fixture.h"

namespace {

// Each test starts with the device plugged and one filter open in filter_; TearDown closes it
// before the base fixture tears down.
class KsFilterTest : public KsTest {
protected:
    void SetUp() override {
        KsTest::SetUp();
        Plug();
        filter_ = OpenFilter();
    }
    void TearDown() override {
        simks::Close(&filter_);
        KsTest::TearDown();
    }
    // A get of a plain filter property into a byte vector sized by a first
    // zero-length request.
    std::vector<UCHAR> GetMultiple(const GUID& set, ULONG id) {
        // The first request, with no buffer, must answer STATUS_BUFFER_OVERFLOW and the size; the
        // second, with exactly that many bytes, must return all of them.
        KSPROPERTY request{set, id, KSPROPERTY_TYPE_GET};
        ULONG_PTR size = 0;
        EXPECT_EQ(STATUS_BUFFER_OVERFLOW, simks::Property(filter_, &request, sizeof request, nullptr, 0, &size));
        std::vector<UCHAR> data(size);
        ULONG_PTR returned = 0;
        EXPECT_EQ(STATUS_SUCCESS, simks::Property(filter_, &request, sizeof request, data.data(),
                                                  static_cast<ULONG>(data.size()), &returned));
        EXPECT_EQ(size, returned);
        return data;
    }
    simks::Object filter_;
};

// SetUp's open is the only FilterCreate so far. The refused names cover an empty name, a prefix of
// wave, a factory name that exists only in another test, and an unknown name.
TEST_F(KsFilterTest, OpensOnlyByAKnownReferenceString) {
    EXPECT_TRUE(filter_);
    EXPECT_EQ(1, Count("FilterCreate"));
    for (const char16_t* name : {u"", u"wav", u"wave2", u"nope"}) {
        SCOPED_TRACE(simreg::ToUtf8(name));
        simks::Object other;
        EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, simks::OpenFilter(pdo_, name, &other));
    }
    simks::Object upper;
    EXPECT_EQ(STATUS_SUCCESS, simks::OpenFilter(pdo_, u"WAVE", &upper));  // names are not case-sensitive
    KsAcquireDevice(ksmini::Device());
    // Two filters are open on the one factory, filter_ and upper, so the factory has exactly two
    // children.
    PVOID first = KsGetFirstChild(ksmini::Factory());
    PVOID second = KsGetNextSibling(first);
    EXPECT_NE(nullptr, second);
    EXPECT_EQ(nullptr, KsGetNextSibling(second));
    KsReleaseDevice(ksmini::Device());
    simks::Close(&upper);
    // Closing upper frees one filter context; filter_ stays open.
    EXPECT_EQ(1, Count("free filter context"));
}

TEST_F(KsFilterTest, DescribesItsPinsAsTheClientReadsThem) {
    ULONG_PTR returned = 0;
    ULONG count = 0;
    KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    // CTYPES answers with a single ULONG: three pins.
    ASSERT_EQ(STATUS_SUCCESS, simks::Property(filter_, &ctypes, sizeof ctypes, &count, sizeof count, &returned));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(sizeof(ULONG), returned);

    struct Row {
        ULONG pin;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        const GUID* category;
        ULONG possible;
        ULONG rangesSize;  // KSMULTIPLE_ITEM + ranges, attribute lists left out
    };
    // The render and capture pins each have one 88-byte range and the bridge pin a 64-byte one,
    // each after the 8-byte KSMULTIPLE_ITEM header. Render and capture allow one instance, the
    // bridge none.
    const Row rows[] = {
        {ksmini::kRenderPin, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 1, 8 + 88},
        {ksmini::kCapturePin, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, &KSCATEGORY_CAPTURE, 1, 8 + 88},
        {ksmini::kBridgePin, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, 0, 8 + 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pin);
        ULONG value = 0;
        EXPECT_EQ(STATUS_SUCCESS, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, row.pin, &value,
                                                 sizeof value, &returned));
        EXPECT_EQ(ULONG(row.flow), value);
        EXPECT_EQ(STATUS_SUCCESS, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, row.pin,
                                                 &value, sizeof value, &returned));
        EXPECT_EQ(ULONG(row.communication), value);
        GUID category{};
        EXPECT_EQ(STATUS_SUCCESS, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, row.pin, &category,
                                                 sizeof category, &returned));
        EXPECT_TRUE(category == *row.category);
        KSPIN_CINSTANCES instances{};
        EXPECT_EQ(STATUS_SUCCESS, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, row.pin,
                                                 &instances, sizeof instances, &returned));
        EXPECT_EQ(row.possible, instances.PossibleCount);
        EXPECT_EQ(0u, instances.CurrentCount);

        // DATARANGES is read in three steps: no buffer gives BUFFER_OVERFLOW with the size, a
        // buffer one byte short is refused whole with BUFFER_TOO_SMALL, and the exact size
        // succeeds.
        EXPECT_EQ(STATUS_BUFFER_OVERFLOW, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, row.pin,
                                                         nullptr, 0, &returned));
        ASSERT_EQ(row.rangesSize, returned);
        std::vector<UCHAR> ranges(returned);
        EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, row.pin,
                                                          ranges.data(), row.rangesSize - 1, &returned));
        EXPECT_EQ(STATUS_SUCCESS, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, row.pin,
                                                 ranges.data(), row.rangesSize, &returned));
        KSMULTIPLE_ITEM head;
        std::memcpy(&head, ranges.data(), sizeof head);
        // The header's Size counts itself and the ranges, and the one range's FormatSize is the
        // rest: for render, 96 - 8 = 88.
        EXPECT_EQ(row.rangesSize, head.Size);
        EXPECT_EQ(1u, head.Count);
        KSDATARANGE range;
        std::memcpy(&range, ranges.data() + 8, sizeof range);
        EXPECT_TRUE(range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(row.rangesSize - 8, range.FormatSize);
    }
    // A pin id past the last is refused.
    ULONG value = 0;
    // Pins are numbered 0 to 2, so 3 is the first id past the last.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 3, &value, sizeof value, &returned));
}

TEST_F(KsFilterTest, DescribesItsTopology) {
    std::vector<UCHAR> nodes = GetMultiple(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES);
    // Nodes: an 8-byte header and two GUIDs, the DAC node then the volume node.
    ASSERT_EQ(8u + 2 * sizeof(GUID), nodes.size());
    GUID types[2];
    std::memcpy(types, nodes.data() + 8, sizeof types);
    EXPECT_TRUE(types[0] == KSNODETYPE_DAC);
    EXPECT_TRUE(types[1] == KSNODETYPE_VOLUME);

    std::vector<UCHAR> connections = GetMultiple(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS);
    // Three connections follow the header: the first leaves the filter's render pin, and the third
    // goes from the volume node to the bridge pin.
    ASSERT_EQ(8u + 3 * sizeof(KSTOPOLOGY_CONNECTION), connections.size());
    KSTOPOLOGY_CONNECTION c[3];
    std::memcpy(c, connections.data() + 8, sizeof c);
    EXPECT_EQ(KSFILTER_NODE, c[0].FromNode);
    EXPECT_EQ(ksmini::kRenderPin, c[0].FromNodePin);
    EXPECT_EQ(ksmini::kVolumeNode, c[2].FromNode);
    EXPECT_EQ(ksmini::kBridgePin, c[2].ToNodePin);

    std::vector<UCHAR> categories = GetMultiple(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES);
    ASSERT_EQ(8u + 2 * sizeof(GUID), categories.size());
    GUID second;
    // Categories are another two-GUID list; the second, at offset 8 + 16, is render.
    std::memcpy(&second, categories.data() + 8 + sizeof(GUID), sizeof second);
    EXPECT_TRUE(second == KSCATEGORY_RENDER);
}

// One caller range of the intersection request, as a client builds it.
struct IntersectionRequest {
    // Laid out as a client sends it: the KSP_PIN naming the pin, then the KSMULTIPLE_ITEM and the
    // ranges it counts. There is room for two ranges, but the request length passed covers only
    // the ranges a row uses.
    KSP_PIN pin;
    KSMULTIPLE_ITEM list;
    KSDATARANGE_AUDIO ranges[2];
};

KSDATARANGE_AUDIO CallerRange(ULONG channels, ULONG low, ULONG high, const GUID& sub = KSDATAFORMAT_SUBTYPE_PCM) {
    // Each caller range has FormatSize set to the whole audio range, 16-bit samples, at most the
    // given channel count, and frequencies from low to high; the subformat defaults to PCM.
    return {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, sub, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
            channels, 16, 16, low, high};
}

TEST_F(KsFilterTest, IntersectionWalksCallerRangesAgainstThePinsOwn) {
    struct Row {
        const char* name;
        ULONG pin;
        std::vector<KSDATARANGE_AUDIO> ranges;
        ULONG room;
        NTSTATUS status;
        ULONG_PTR size;
        USHORT channels;  // of the answer when it succeeds
        ULONG rate;
        int handlerCalls;
    };
    const GUID otherSub = KSDATAFORMAT_SUBTYPE_MIDI;
    // Traced rows: with room 0 the handler is still asked, and the answer is its size, 82; 50
    // bytes is too short; eight channels reach the handler, which finds no match; a MIDI subformat
    // is filtered out by the class before the handler; with two ranges, the handler rejects the
    // eight-channel one and accepts the second, so it runs twice and answers 1 channel at 44100
    // Hz.
    const Row rows[] = {
        {"stereo at 48 kHz", 0, {CallerRange(2, 8000, 192000)}, 82, STATUS_SUCCESS, 82, 2, 48000, 1},
        {"size asked", 0, {CallerRange(2, 8000, 192000)}, 0, STATUS_BUFFER_OVERFLOW, 82, 0, 0, 1},
        {"buffer too short", 0, {CallerRange(2, 8000, 192000)}, 50, STATUS_BUFFER_TOO_SMALL, 0, 0, 0, 1},
        {"too many channels", 0, {CallerRange(8, 8000, 192000)}, 82, STATUS_NO_MATCH, 0, 0, 0, 1},
        {"other subformat, handler never asked", 0, {CallerRange(2, 8000, 192000, otherSub)}, 82, STATUS_NO_MATCH, 0, 0,
         0, 0},
        {"second range matches", 0, {CallerRange(8, 8000, 192000), CallerRange(1, 44100, 44100)}, 82, STATUS_SUCCESS, 82,
         1, 44100, 2},
        {"capture pin", 1, {CallerRange(2, 44100, 44100)}, 82, STATUS_SUCCESS, 82, 2, 44100, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row so Count counts only this row's handler calls.
        ksmini::Log().clear();
        IntersectionRequest request{};
        request.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, row.pin, 0};
        const ULONG count = static_cast<ULONG>(row.ranges.size());
        // Size counts the header and the ranges in use: with one range, sizeof(KSMULTIPLE_ITEM) +
        // sizeof(KSDATARANGE_AUDIO).
        request.list = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSDATARANGE_AUDIO)), count};
        for (ULONG i = 0; i < count; ++i) request.ranges[i] = row.ranges[i];
        // The length stops at the list's end, so an unused second slot lies past the request.
        const ULONG length = static_cast<ULONG>(sizeof(KSP_PIN) + request.list.Size);
        // At least one byte so that data() is valid, filled with 0xEE; a row with room 0 passes
        // nullptr instead.
        std::vector<UCHAR> answer(std::max<ULONG>(row.room, 1), 0xEE);
        ULONG_PTR returned = 0;
        EXPECT_EQ(row.status, simks::Property(filter_, &request, length, row.room ? answer.data() : nullptr, row.room,
                                              &returned));
        EXPECT_EQ(row.size, returned);
        EXPECT_EQ(row.handlerCalls, Count("Intersect"));  // the filter reaches the handler as its context
        if (row.status == STATUS_SUCCESS) {
            KSDATAFORMAT_WAVEFORMATEX format;
            std::memcpy(&format, answer.data(), sizeof format);
            EXPECT_EQ(row.channels, format.WaveFormatEx.nChannels);
            EXPECT_EQ(row.rate, format.WaveFormatEx.nSamplesPerSec);
        }
    }
}

// Two malformed lists, both refused before the handler. The first has a count of 2 with the size
// of one range, and that range's FormatSize of 8 is shorter than a range. The second has a Size of
// 4096, which runs past the end of the request actually passed.
TEST_F(KsFilterTest, IntersectionRefusesAListThatOverrunsTheRequest) {
    IntersectionRequest request{};
    request.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 0, 0};
    request.list = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 2};  // says 2, holds 1
    request.ranges[0] = CallerRange(2, 8000, 192000);
    request.ranges[0].DataRange.FormatSize = 8;  // shorter than a range
    UCHAR answer[82];
    ULONG_PTR returned = 0;
    EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE,
              simks::Property(filter_, &request, sizeof(KSP_PIN) + request.list.Size, answer, sizeof answer, &returned));
    request.list.Size = 4096;  // past the end of the request
    EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE,
              simks::Property(filter_, &request, sizeof request, answer, sizeof answer, &returned));
    EXPECT_EQ(0, Count("Intersect"));
}

TEST_F(KsFilterTest, PropertyDispatchChecksSizesAndMergesTheMinidriversPinSet) {
    ULONG_PTR returned = 0;
    // The minidriver's item in the Pin set is found; the class's items of
    // the same set still answer.
    KSDATAFORMAT_WAVEFORMATEX proposed{};
    // The proposed data format comes from the minidriver's item in the Pin set and answers two
    // channels; the class's own CTYPES, in the same set, still answers further down.
    EXPECT_EQ(STATUS_SUCCESS, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, 0, &proposed,
                                             sizeof proposed, &returned));
    EXPECT_EQ(2u, proposed.WaveFormatEx.nChannels);
    // MinData: no buffer gives the size, a short one is refused before the handler.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW,
              GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, 0, nullptr, 0, &returned));
    // With no buffer the class answers the item's MinData, sizeof(KSDATAFORMAT_WAVEFORMATEX); 40
    // bytes is less, so the request is refused before the handler runs.
    EXPECT_EQ(sizeof(KSDATAFORMAT_WAVEFORMATEX), returned);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, 0,
                                                      &proposed, 40, &returned));
    // MinData 0: the handler answers the size itself.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW,
              GetPinProperty(filter_, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 2, nullptr, 0, &returned));
    // For the jack description the handler reports the size itself: 8 bytes ahead of one
    // KSJACK_DESCRIPTION, for pin 2.
    EXPECT_EQ(8u + sizeof(KSJACK_DESCRIPTION), returned);
    // MinProperty: a KSPROPERTY where a KSP_PIN is needed.
    KSPROPERTY plain{KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET};
    UCHAR data[64];
    // A KSPROPERTY alone is shorter than the KSP_PIN that the item's MinProperty asks for, so the
    // request is refused before any handler.
    EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE, simks::Property(filter_, &plain, sizeof plain, data, sizeof data, &returned));
    // Unknown set or id; a set on a get-only property; two verbs at once.
    KSPROPERTY unknown{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    EXPECT_EQ(STATUS_NOT_FOUND, simks::Property(filter_, &unknown, sizeof unknown, data, sizeof data, &returned));
    KSP_PIN set{{KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET}, 0, 0};
    // PROPOSEDATAFORMAT answers gets only, so a set is an invalid device request; asking for get
    // and set together is an invalid parameter.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, simks::Property(filter_, &set, sizeof set, data, sizeof data, &returned));
    KSP_PIN both{{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET}, 0, 0};
    EXPECT_EQ(STATUS_INVALID_PARAMETER, simks::Property(filter_, &both, sizeof both, data, sizeof data, &returned));
    // Connection properties belong to pins.
    KSPROPERTY state{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    // Connection state is a pin property; the filter's tables do not have it.
    EXPECT_EQ(STATUS_NOT_FOUND, simks::Property(filter_, &state, sizeof state, data, sizeof data, &returned));
}

TEST_F(KsFilterTest, NodePropertiesReachTheNodesTable) {
    ULONG_PTR returned = 0;
    KSNODEPROPERTY_AUDIO_CHANNEL request{
        {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY},
         ksmini::kVolumeNode, 0},
        0, 0};
    // Volume levels are 16.16 fixed-point decibels: -6 × 65536 = -393216 is -6 dB.
    LONG level = -6 * 65536;
    // The topology flag routes the request to the node named in the KSNODEPROPERTY, here the
    // volume node, whose handler stores the level in the minidriver.
    EXPECT_EQ(STATUS_SUCCESS, simks::Property(filter_, &request, sizeof request, &level, sizeof level, &returned));
    EXPECT_EQ(level, ksmini::VolumeLevel());
    request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    LONG read = 0;
    EXPECT_EQ(STATUS_SUCCESS, simks::Property(filter_, &request, sizeof request, &read, sizeof read, &returned));
    EXPECT_EQ(level, read);
    EXPECT_EQ(sizeof(LONG), returned);

    // The DAC node has no table, a node past the last does not exist, and a
    // KSNODEPROPERTY shorter than the item's MinProperty is refused.
    request.NodeProperty.NodeId = ksmini::kDacNode;
    // The DAC node has no property table, so the request is not found.
    EXPECT_EQ(STATUS_NOT_FOUND, simks::Property(filter_, &request, sizeof request, &read, sizeof read, &returned));
    // The topology has two nodes, so id 2 does not exist and is refused as an invalid device
    // request.
    request.NodeProperty.NodeId = 2;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              simks::Property(filter_, &request, sizeof request, &read, sizeof read, &returned));
    request.NodeProperty.NodeId = ksmini::kVolumeNode;
    // A request only sizeof(KSNODEPROPERTY) long lacks the channel fields that the item's
    // MinProperty needs.
    EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE,
              simks::Property(filter_, &request, sizeof(KSNODEPROPERTY), &read, sizeof read, &returned));
    // Without the topology flag the request is the filter's own.
    request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET;
    // Without TOPOLOGY the filter's own tables are searched, and they have no volume item.
    EXPECT_EQ(STATUS_NOT_FOUND, simks::Property(filter_, &request, sizeof request, &read, sizeof read, &returned));
}

TEST_F(KsFilterTest, BasicSupportIsBuiltFromTheItemsValues) {
    KSNODEPROPERTY_AUDIO_CHANNEL request{
        {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY},
         ksmini::kVolumeNode, 0},
        0, 0};
    // A full answer is a KSPROPERTY_DESCRIPTION (40 bytes), one members header (16 bytes) and one
    // stepping range, with the values built from the item's table.
    const ULONG full = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
    struct Row {
        ULONG room;
        NTSTATUS status;
        ULONG_PTR returned;
    };
    // The rows trace the truncation: no buffer reports the full size; 2 bytes cannot hold the
    // access-flags ULONG; 4 bytes return just the flags; 40 return the description; one byte short
    // of full still returns only the 40-byte description, since partial members are not written;
    // the full size returns everything.
    const Row rows[] = {{0, STATUS_BUFFER_OVERFLOW, full},
                        {2, STATUS_BUFFER_TOO_SMALL, 0},
                        {4, STATUS_SUCCESS, 4},
                        {40, STATUS_SUCCESS, 40},
                        {full - 1, STATUS_SUCCESS, 40},
                        {full, STATUS_SUCCESS, full}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.room);
        std::vector<UCHAR> data(full + 8, 0xEE);
        ULONG_PTR returned = 0;
        EXPECT_EQ(row.status, simks::Property(filter_, &request, sizeof request, row.room ? data.data() : nullptr,
                                              row.room, &returned));
        EXPECT_EQ(row.returned, returned);
        if (row.status != STATUS_SUCCESS) continue;
        ULONG access;
        std::memcpy(&access, data.data(), sizeof access);
        EXPECT_EQ(ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET), access);
        // 0xEE just past the reported length shows that no byte beyond it was written.
        EXPECT_EQ(0xEE, data[returned]);  // nothing past what was reported
        if (returned < full) continue;
        KSPROPERTY_DESCRIPTION description;
        std::memcpy(&description, data.data(), sizeof description);
        EXPECT_EQ(full, description.DescriptionSize);
        EXPECT_EQ(1u, description.MembersListCount);
        EXPECT_EQ(ULONG(VT_I4), description.PropTypeSet.Id);
        KSPROPERTY_STEPPING_LONG step;
        // The stepping range follows the 40-byte description and the 16-byte members header. Its
        // bounds start at -96 dB and step by 0x8000, half a decibel in 16.16 units.
        std::memcpy(&step, data.data() + 40 + 16, sizeof step);
        EXPECT_EQ(-96 * 65536, step.Bounds.SignedMinimum);
        EXPECT_EQ(0x8000u, step.SteppingDelta);
    }
}

TEST_F(KsFilterTest, EventsEnabledOnNodesAndTheFilterAreSignalledByGenerate) {
    simks::Object second = OpenFilter();
    KEVENT volumeEvent, jackEvent, secondEvent;
    KeInitializeEvent(&volumeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&jackEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&secondEvent, NotificationEvent, FALSE);
    // Three registrations: the volume node's change event on filter_, the jack event on filter_
    // itself without the topology flag, and the volume event again on the second filter.
    KSE_NODE volume{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                     KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                    ksmini::kVolumeNode, 0};
    KSEVENT jack{KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, KSEVENT_TYPE_ENABLE};
    KSEVENTDATA volumeData{}, jackData{}, secondData{};
    volumeData.NotificationType = jackData.NotificationType = secondData.NotificationType = KSEVENTF_EVENT_OBJECT;
    volumeData.EventObject.Event = &volumeEvent;
    jackData.EventObject.Event = &jackEvent;
    secondData.EventObject.Event = &secondEvent;
    ASSERT_EQ(STATUS_SUCCESS, simks::EnableEvent(filter_, &volume, sizeof volume, &volumeData));
    ASSERT_EQ(STATUS_SUCCESS, simks::EnableEvent(filter_, &jack, sizeof jack, &jackData));
    ASSERT_EQ(STATUS_SUCCESS, simks::EnableEvent(second, &volume, sizeof volume, &secondData));

    // Events the tables do not have are refused.
    KSEVENT wrong{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE};  // not on the filter
    KSEVENTDATA unused = volumeData;
    // The control-change event exists only on the volume node, so asking for it on the filter
    // without the topology flag, or on the DAC node, is not found.
    EXPECT_EQ(STATUS_NOT_FOUND, simks::EnableEvent(filter_, &wrong, sizeof wrong, &unused));
    KSE_NODE dac = volume;
    dac.NodeId = ksmini::kDacNode;
    EXPECT_EQ(STATUS_NOT_FOUND, simks::EnableEvent(filter_, &dac, sizeof dac, &unused));

    KsAcquireDevice(ksmini::Device());
    // Children are walked under the device mutex; first is filter_, opened in SetUp, and other is
    // second.
    auto first = static_cast<PKSFILTER>(KsGetFirstChild(ksmini::Factory()));
    auto other = static_cast<PKSFILTER>(KsGetNextSibling(first));
    KsReleaseDevice(ksmini::Device());
    // Generated inside AtDispatch; only filter_'s volume registration is signalled.
    AtDispatch([&] {
        KsGenerateEvents(first, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);
        return 0;
    });
    EXPECT_EQ(1, KeReadStateEvent(&volumeEvent));
    EXPECT_EQ(0, KeReadStateEvent(&jackEvent));
    EXPECT_EQ(0, KeReadStateEvent(&secondEvent));  // the other instance has its own registrations

    // Generating on the other filter signals its own registration, and the jack event on first
    // reaches the filter-level registration.
    KsGenerateEvents(other, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);
    KsGenerateEvents(first, &KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(1, KeReadStateEvent(&secondEvent));
    EXPECT_EQ(1, KeReadStateEvent(&jackEvent));

    // Disabled registrations are signalled no more.
    KeClearEvent(&volumeEvent);
    // The first disable removes the registration; the second finds none and fails, and a later
    // generate leaves the cleared event unsignalled.
    EXPECT_EQ(STATUS_SUCCESS, simks::DisableEvent(filter_, &volumeData));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, simks::DisableEvent(filter_, &volumeData));
    KsGenerateEvents(first, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(0, KeReadStateEvent(&volumeEvent));
    simks::Close(&second);
}

TEST_F(KsFilterTest, EventHandleIsTakenFromTheCallersHandleTable) {
    // The event is named by a handle in the system process's table, the process these calls run
    // in; the class resolves the handle to the event object, which the generate then signals.
    HANDLE handle = simk::CreateUserEvent(simk::SystemProcess(), NotificationEvent, false);
    PKEVENT object = simk::UserEventObject(simk::SystemProcess(), handle);
    KSEVENT jack{KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, KSEVENT_TYPE_ENABLE};
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = handle;
    ASSERT_EQ(STATUS_SUCCESS, simks::EnableEvent(filter_, &jack, sizeof jack, &data));
    KsAcquireDevice(ksmini::Device());
    auto first = static_cast<PKSFILTER>(KsGetFirstChild(ksmini::Factory()));
    KsReleaseDevice(ksmini::Device());
    KsGenerateEvents(first, &KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(1, KeReadStateEvent(object));

    KSEVENTDATA bad{};
    bad.NotificationType = KSEVENTF_EVENT_HANDLE;
    bad.EventHandle.Event = reinterpret_cast<HANDLE>(0x7FF0);
    // A handle value that is not in the table is refused; a notification type the class does not
    // know is an invalid parameter.
    EXPECT_NE(STATUS_SUCCESS, simks::EnableEvent(filter_, &jack, sizeof jack, &bad));
    bad.NotificationType = 0x40;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, simks::EnableEvent(filter_, &jack, sizeof jack, &bad));
    ZwClose(handle);
}

}  // namespace

namespace {

TEST_F(KsFilterTest, MethodsReachTheFiltersTable) {
    // Method 1 doubles the ULONG in place: 21 becomes 42, and its size is returned.
    KSMETHOD method{ksmini::kTestMethodSet, ksmini::kDoubleMethod, 1};
    ULONG value = 21;
    ULONG_PTR returned = 0;
    EXPECT_EQ(STATUS_SUCCESS,
              simks::Control(filter_, IOCTL_KS_METHOD, &method, sizeof method, &value, sizeof value, &returned));
    EXPECT_EQ(42u, value);
    EXPECT_EQ(sizeof value, returned);
    // Two bytes cannot hold the ULONG. An unknown method id is not found, and value keeps 42
    // because no handler ran.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
              simks::Control(filter_, IOCTL_KS_METHOD, &method, sizeof method, &value, 2, &returned));
    method.Id = 2;
    EXPECT_EQ(STATUS_NOT_FOUND,
              simks::Control(filter_, IOCTL_KS_METHOD, &method, sizeof method, &value, sizeof value, &returned));
    EXPECT_EQ(42u, value);
}

// Requests of a program: every buffer is an address of its process, probed
// before the class reads or writes it.
TEST_F(KsFilterTest, ProgramsBuffersAreProbed) {
    PEPROCESS process = simk::CreateProcess("client");
    // All buffers are pages in the client's own address space, with access set per allocation. The
    // KSE_NODE sits right after the KSP_PIN in the request page, and the event data sits 64 bytes
    // into the data page, clear of the property's 4-byte answer.
    auto* request = static_cast<KSP_PIN*>(simk::UserAllocate(process, 4096));
    auto* data = static_cast<UCHAR*>(simk::UserAllocate(process, 4096));
    auto* readOnly = static_cast<UCHAR*>(simk::UserAllocate(process, 4096, simk::UserAccess::ReadOnly));
    auto* noAccess = static_cast<UCHAR*>(simk::UserAllocate(process, 4096, simk::UserAccess::NoAccess));
    KSP_PIN kernelRequest{{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET}, 0, 0};
    *request = kernelRequest;
    ULONG kernelData = 0;
    KSE_NODE event{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                   ksmini::kVolumeNode, 0};
    auto* userEvent = reinterpret_cast<KSE_NODE*>(request + 1);
    *userEvent = event;
    auto* eventData = reinterpret_cast<KSEVENTDATA*>(data + 64);
    HANDLE handle = simk::CreateUserEvent(process, NotificationEvent, false);

    // The requests below run as the client with UserMode as the previous mode, so each buffer is
    // probed.
    simk::SetCurrentProcess(process);
    struct Row {
        const char* name;
        ULONG code;
        const void* input;
        ULONG inputLength;
        void* output;
        ULONG outputLength;
        NTSTATUS status;
    };
    // Only the first row succeeds; the others fail on an unreadable request, a read-only output,
    // an unreadable event data buffer, or addresses in kernel space.
    const Row rows[] = {
        {"readable request, writable data", IOCTL_KS_PROPERTY, request, sizeof(KSPROPERTY), data, 4, STATUS_SUCCESS},
        {"request it cannot read", IOCTL_KS_PROPERTY, noAccess, sizeof(KSPROPERTY), data, 4, STATUS_ACCESS_VIOLATION},
        {"data it cannot write", IOCTL_KS_PROPERTY, request, sizeof(KSPROPERTY), readOnly, 4, STATUS_ACCESS_VIOLATION},
        {"kernel request address", IOCTL_KS_PROPERTY, &kernelRequest, sizeof(KSPROPERTY), data, 4,
         STATUS_ACCESS_VIOLATION},
        {"kernel data address", IOCTL_KS_PROPERTY, request, sizeof(KSPROPERTY), &kernelData, 4,
         STATUS_ACCESS_VIOLATION},
        {"event data it cannot read", IOCTL_KS_ENABLE_EVENT, userEvent, sizeof(KSE_NODE), noAccess, sizeof(KSEVENTDATA),
         STATUS_ACCESS_VIOLATION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ULONG_PTR returned = 0;
        EXPECT_EQ(row.status, simks::Control(filter_, row.code, row.input, row.inputLength, row.output,
                                             row.outputLength, &returned, UserMode));
    }
    // The successful row wrote the three pin types into the client's page; kernelData stays 0
    // because its row was refused before any write.
    EXPECT_EQ(3u, *reinterpret_cast<ULONG*>(data));
    EXPECT_EQ(0u, kernelData);

    // A program names its event by a handle of its own; a kernel event
    // object is not for it.
    eventData->NotificationType = KSEVENTF_EVENT_OBJECT;
    // An event object pointer from a program is refused even when it points into the program's own
    // memory; only a handle in its table is accepted.
    eventData->EventObject.Event = reinterpret_cast<PKEVENT>(readOnly);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, simks::Control(filter_, IOCTL_KS_ENABLE_EVENT, userEvent, sizeof(KSE_NODE),
                                                       eventData, sizeof(KSEVENTDATA), nullptr, UserMode));
    eventData->NotificationType = KSEVENTF_EVENT_HANDLE;
    eventData->EventHandle.Event = handle;
    EXPECT_EQ(STATUS_SUCCESS, simks::Control(filter_, IOCTL_KS_ENABLE_EVENT, userEvent, sizeof(KSE_NODE), eventData,
                                             sizeof(KSEVENTDATA), nullptr, UserMode));
    // Back in the system process before generating; the event is still found through the client's
    // handle.
    simk::SetCurrentProcess(simk::SystemProcess());

    KsAcquireDevice(ksmini::Device());
    auto* ksFilter = static_cast<PKSFILTER>(KsGetFirstChild(ksmini::Factory()));
    KsReleaseDevice(ksmini::Device());
    KsGenerateEvents(ksFilter, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(1, KeReadStateEvent(simk::UserEventObject(process, handle)));
    simks::Close(&filter_);  // drops the registration and its reference
    simk::DestroyProcess(process);
}

}  // namespace

namespace {

// The bridge pin has no intersect handler: the class proposes the matching
// range itself as a plain 64-byte format.
TEST_F(KsFilterTest, IntersectionWithoutAHandlerProposesTheRangeItself) {
    // The caller's range leaves subformat and specifier as GUID_NULL, the KS wildcard, so only the
    // audio major format must match the bridge pin's range.
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM list;
        KSDATARANGE range;
    } request{{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, ksmini::kBridgePin, 0},
              {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE), 1},
              {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, GUID_NULL, GUID_NULL}}};
    ULONG_PTR returned = 0;
    // With no intersect handler, the class answers with the pin's range as a plain KSDATAFORMAT:
    // the size query gives sizeof(KSDATAFORMAT), and the answer carries the analog subformat and
    // no specifier.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, simks::Property(filter_, &request, sizeof request, nullptr, 0, &returned));
    EXPECT_EQ(sizeof(KSDATAFORMAT), returned);
    KSDATAFORMAT format{};
    EXPECT_EQ(STATUS_SUCCESS, simks::Property(filter_, &request, sizeof request, &format, sizeof format, &returned));
    EXPECT_EQ(sizeof(KSDATAFORMAT), format.FormatSize);
    EXPECT_TRUE(format.SubFormat == KSDATAFORMAT_SUBTYPE_ANALOG);
    EXPECT_TRUE(format.Specifier == KSDATAFORMAT_SPECIFIER_NONE);
    // A music major format matches nothing, and the minidriver's intersect handler was never
    // called in either request.
    request.range.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    EXPECT_EQ(STATUS_NO_MATCH, simks::Property(filter_, &request, sizeof request, &format, sizeof format, &returned));
    EXPECT_EQ(0, Count("Intersect"));
}

}  // namespace
