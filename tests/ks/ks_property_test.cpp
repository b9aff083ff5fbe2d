// The property handlers of nembraks as a client reaches them through the
// kernel-streaming class: jack descriptions, signal-processing modes and
// the proposed format on the filter, mute and volume on their nodes, with
// the host asked on every request.
#include <cstring>
#include <list>

#include "ks_test_support.h"

using namespace kstest;

namespace {

// Owner value given to CreateFilter for every filter opened here; the tests check that host calls
// carry it back as lastOwner.
constexpr ULONG64 kOwner = 0x7700;

// Each test begins with the child plugged and the driver bound. Every filter opened through
// OpenBlob is kept in filters_ and closed in TearDown before the base TearDown shuts the machine
// down and checks it for leaks.
class KsPropertyTest : public KsDriverTest {
protected:
    void SetUp() override {
        KsDriverTest::SetUp();
        PlugChild();
        // callback_ is set only when the driver's interface query reaches the child's PDO; Create
        // dereferences it, so a test without it cannot go on.
        ASSERT_NE(callback_, nullptr);
    }
    void TearDown() override {
        // Filters are closed before the base TearDown, because the base TearDown shuts the machine
        // down and reports leaks.
        for (simks::Object& f : filters_) simks::Close(&f);
        KsDriverTest::TearDown();
    }

    // Creates the filter through the host callback with kOwner, then opens it by its reference
    // string. The returned reference stays valid while later filters are added, because std::list
    // never moves its elements.
    const simks::Object& OpenBlob(const KsFilterBlob& blob) {
        Create(blob, kOwner);
        filters_.push_back(Open(blob.ReferenceString));
        return filters_.back();
    }
    // A filter-level get with a KSP_PIN request; *got the reported size.
    NTSTATUS PinGet(const simks::Object& filter, const GUID& set, ULONG id, ULONG pin, std::vector<UCHAR>* data,
                    ULONG room, ULONG_PTR* got, ULONG verb = KSPROPERTY_TYPE_GET) {
        // Fields in order: the property (set, id, verb), the pin id, and a zero Reserved.
        KSP_PIN request{{set, id, verb}, pin, 0};
        // Fills the buffer with 0xCC so bytes the driver leaves alone are not zero.
        data->assign(room, 0xCC);
        // A room of 0 passes a null buffer, which makes the call a size query whose needed size
        // comes back in *got.
        return simks::Property(filter, &request, sizeof request, room ? data->data() : nullptr, room, got);
    }
    // A node property with a channel.
    NTSTATUS Node(const simks::Object& filter, ULONG id, ULONG verb, ULONG node, LONG channel, void* data, ULONG room,
                  ULONG_PTR* got) {
        KSNODEPROPERTY_AUDIO_CHANNEL request{};
        // The TOPOLOGY flag is OR'd into every verb, and the node id goes into the request itself
        // rather than the pin.
        request.NodeProperty = {{KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
        request.Channel = channel;
        return simks::Property(filter, &request, sizeof request, data, room, got);
    }

    // A list rather than a vector, so references returned by OpenBlob survive later push_back
    // calls (the jack test holds `detected` while it opens `fixed`).
    std::list<simks::Object> filters_;
};

// Builds an audio filter with direction 1, two channels, the given flags and two jacks. As the
// jack test reads them back, the second to seventh values become channel mapping, color,
// connection type, geo location, gen location and port connection.
KsFilterBlob JackBlob(const std::u16string& reference, ULONG flags) {
    KsFilterBlob blob = MakeBlob(KS_FILTER_KIND_AUDIO, 1, reference, 2, flags);
    blob.JackCount = 2;
    blob.Jacks[0] = {2, 0x3, 0x00FF00, 1, 2, 3, 4};
    blob.Jacks[1] = {2, 0xC, 0xFF0000, 4, 5, 6, 1};
    return blob;
}

// ---------------------------------------------------------------------------
// Jacks

TEST_F(KsPropertyTest, JackDescriptionsAskTheHostOnlyWithPresenceDetection) {
    // Bit 1 set: host reports jack 1 plugged and jack 0 unplugged.
    host_.jacksConnected = 0x2;
    const simks::Object& detected = OpenBlob(JackBlob(u"detected", KS_FILTER_FLAG_JACK_DETECTION));
    std::vector<UCHAR> data;
    ULONG_PTR got = 0;
    // 64 = 8-byte KSMULTIPLE_ITEM header + 2 × 28-byte KSJACK_DESCRIPTION. A 36-byte buffer gets
    // an overflow status together with that needed size.
    EXPECT_EQ(PinGet(detected, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 1, &data, 36, &got),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got, 64u);
    // Clears the call log so the count below covers only the successful request.
    host_.Clear();
    ASSERT_EQ(PinGet(detected, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 1, &data, 64, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 64u);
    // One host query per jack on a detecting filter.
    EXPECT_EQ(host_.Count("GetJackState"), 2);
    EXPECT_EQ(host_.lastOwner, kOwner);
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, data.data(), sizeof head);
    EXPECT_EQ(head.Size, 64u);
    EXPECT_EQ(head.Count, 2u);
    KSJACK_DESCRIPTION jacks[2];
    std::memcpy(jacks, data.data() + 8, sizeof jacks);
    EXPECT_EQ(jacks[0].ChannelMapping, 0x3u);
    EXPECT_EQ(jacks[0].Color, 0x00FF00u);
    EXPECT_EQ(ULONG(jacks[0].ConnectionType), 1u);
    EXPECT_EQ(ULONG(jacks[0].GenLocation), 3u);
    EXPECT_EQ(ULONG(jacks[0].PortConnection), 4u);
    EXPECT_EQ(jacks[0].IsConnected, 0);
    EXPECT_EQ(jacks[1].ChannelMapping, 0xCu);
    EXPECT_EQ(ULONG(jacks[1].GeoLocation), 5u);
    EXPECT_EQ(jacks[1].IsConnected, 1);

    // A failing host reads as unplugged.
    host_.jackStatus = XSTATUS_INVALID_INDEX;
    // This time the request goes to pin 0, and it succeeds too. Jack 1's bit is still set, so its
    // IsConnected of 0 comes from the failing status alone.
    ASSERT_EQ(PinGet(detected, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 0, &data, 64, &got), STATUS_SUCCESS);
    std::memcpy(jacks, data.data() + 8, sizeof jacks);
    EXPECT_EQ(jacks[1].IsConnected, 0);

    const simks::Object& fixed = OpenBlob(JackBlob(u"fixed", 0));
    host_.Clear();
    // jackStatus is still failing here, yet both jacks read connected. The host is never asked, so
    // a filter without the detection flag reports every jack as plugged.
    ASSERT_EQ(PinGet(fixed, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 1, &data, 64, &got), STATUS_SUCCESS);
    std::memcpy(jacks, data.data() + 8, sizeof jacks);
    EXPECT_EQ(jacks[0].IsConnected, 1);
    EXPECT_EQ(jacks[1].IsConnected, 1);
    EXPECT_EQ(host_.Count("GetJackState"), 0);

    // The second description: the presence-detection capability.
    for (const simks::Object* filter : {&detected, &fixed}) {
        SCOPED_TRACE(filter == &detected ? "detected" : "fixed");
        EXPECT_EQ(PinGet(*filter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, 1, &data, 16, &got),
                  STATUS_BUFFER_OVERFLOW);
        // 24 = 8-byte header + 2 × 8-byte KSJACK_DESCRIPTION2. The needed size is the same with or
        // without detection.
        EXPECT_EQ(got, 24u);
        ASSERT_EQ(PinGet(*filter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, 1, &data, 24, &got), STATUS_SUCCESS);
        EXPECT_EQ(got, 24u);
        KSJACK_DESCRIPTION2 second[2];
        std::memcpy(second, data.data() + 8, sizeof second);
        // Capability 1 only when the filter was made with KS_FILTER_FLAG_JACK_DETECTION; the
        // device state is 0 either way.
        const ULONG caps = filter == &detected ? 1u : 0u;
        EXPECT_EQ(second[0].JackCapabilities, caps);
        EXPECT_EQ(second[1].JackCapabilities, caps);
        EXPECT_EQ(second[1].DeviceStateInfo, 0u);
    }
}

// ---------------------------------------------------------------------------
// Signal-processing modes

TEST_F(KsPropertyTest, SignalProcessingModesAnswerOnTheStreamingPinOnly) {
    const simks::Object& filter = OpenBlob(MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"modes"));
    const GUID& set = KSPROPSETID_AudioSignalProcessing;
    const ULONG id = KSPROPERTY_AUDIOSIGNALPROCESSING_MODES;
    std::vector<UCHAR> data;
    // Starts at 99 so the check below proves the driver resets the reported size on refusal.
    ULONG_PTR got = 99;
    EXPECT_EQ(PinGet(filter, set, id, 1, &data, 24, &got), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(got, 0u);
    // 24 = 8-byte KSMULTIPLE_ITEM + one 16-byte mode GUID. An empty buffer learns this size.
    EXPECT_EQ(PinGet(filter, set, id, 0, &data, 0, &got), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got, 24u);
    // A short buffer that is not empty also gets an overflow, but the reported size is 0, so only
    // the empty-buffer query tells the size.
    EXPECT_EQ(PinGet(filter, set, id, 0, &data, 16, &got), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(PinGet(filter, set, id, 0, &data, 24, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 24u);
    KSMULTIPLE_ITEM head;
    GUID mode;
    std::memcpy(&head, data.data(), sizeof head);
    std::memcpy(&mode, data.data() + 8, sizeof mode);
    EXPECT_EQ(head.Size, 24u);
    EXPECT_EQ(head.Count, 1u);
    EXPECT_EQ(mode, AUDIO_SIGNALPROCESSINGMODE_RAW);

    // Basic support, whole and truncated to the buffer.
    ASSERT_EQ(PinGet(filter, set, id, 0, &data, 64, &got, KSPROPERTY_TYPE_BASICSUPPORT), STATUS_SUCCESS);
    // 40 bytes is a bare KSPROPERTY_DESCRIPTION with no member list. AccessFlags 0x201 is
    // BASICSUPPORT | GET.
    EXPECT_EQ(got, 40u);
    KSPROPERTY_DESCRIPTION description;
    std::memcpy(&description, data.data(), sizeof description);
    EXPECT_EQ(description.AccessFlags, 0x201u);
    EXPECT_EQ(description.DescriptionSize, 40u);
    EXPECT_EQ(description.PropTypeSet.Id, ULONG(VT_EMPTY));
    EXPECT_EQ(description.MembersListCount, 0u);
    // With an 8-byte buffer the call still succeeds and writes only AccessFlags and
    // DescriptionSize.
    ASSERT_EQ(PinGet(filter, set, id, 0, &data, 8, &got, KSPROPERTY_TYPE_BASICSUPPORT), STATUS_SUCCESS);
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(PinGet(filter, set, id, 1, &data, 64, &got, KSPROPERTY_TYPE_BASICSUPPORT), STATUS_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// Proposed format

TEST_F(KsPropertyTest, TheProposedFormatFollowsTheDevicesRateAndChannelRules) {
    struct Row {
        const char* what;
        ULONG kind, direction, channels, flags, limit;
        ULONG hostRate;
        NTSTATUS hostStatus;
        NTSTATUS status;
        USHORT nChannels, container, valid;
        ULONG mask;
    };
    // Rows show that playback with 8 channels proposes stereo unless the proposed-count flag sets
    // a limit (6 gives mask 0x3F; a limit above the count keeps the count), and capture proposes
    // every channel with mask 0. 48000 picks the 24-bit entry although both PCM entries list it,
    // 44100 picks the 16-bit one, and 96000 appears only in the AC3 entry.
    const Row rows[] = {
        {"8-ch speakers: stereo", 0, 1, 8, 0, 0, 48000, 0, STATUS_SUCCESS, 2, 32, 24, 0x3},
        {"limit 6 of 8", 0, 1, 8, KS_FILTER_FLAG_PROPOSED_CHANNEL_COUNT, 6, 48000, 0, STATUS_SUCCESS, 6, 32, 24, 0x3F},
        {"limit above the count", 0, 1, 2, KS_FILTER_FLAG_PROPOSED_CHANNEL_COUNT, 8, 48000, 0, STATUS_SUCCESS, 2, 32,
         24, 0x3},
        {"capture keeps every channel", 0, 0, 8, 0, 0, 48000, 0, STATUS_SUCCESS, 8, 32, 24, 0},
        {"16-bit entry at 44100", 0, 1, 2, 0, 0, 44100, 0, STATUS_SUCCESS, 2, 16, 16, 0x3},
        {"rate in no PCM entry", 0, 1, 2, 0, 0, 96000, 0, STATUS_NOT_SUPPORTED, 0, 0, 0, 0},
        {"host cannot tell the rate", 0, 1, 2, 0, 0, 48000, STATUS_UNSUCCESSFUL, STATUS_NOT_SUPPORTED, 0, 0, 0, 0},
        {"digital filters propose nothing", 2, 1, 2, 0, 0, 48000, 0, STATUS_NOT_SUPPORTED, 0, 0, 0, 0},
        {"limit 0 proposes nothing", 0, 1, 2, KS_FILTER_FLAG_PROPOSED_CHANNEL_COUNT, 0, 48000, 0, STATUS_NOT_SUPPORTED,
         0, 0, 0, 0},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a fresh reference string, so the filters left open by earlier rows don't
        // collide.
        KsFilterBlob blob = MakeBlob(row.kind, row.direction, Numbered(u"proposed_", n++), row.channels, row.flags);
        blob.ProposedChannelCount = row.limit;
        blob.FormatCount = 3;
        blob.Formats[0] = {KS_FORMAT_TYPE_AC3, 1, {96000}};  // not PCM: never proposed
        blob.Formats[1] = {KS_FORMAT_TYPE_PCM24, 1, {48000}};
        blob.Formats[2] = {KS_FORMAT_TYPE_PCM16, 2, {44100, 48000}};
        const simks::Object& filter = OpenBlob(blob);
        // Set after the filter is open; the rows still match, so the rate is asked when the
        // property is requested.
        host_.sampleRate = row.hostRate;
        host_.sampleRateStatus = row.hostStatus;
        std::vector<UCHAR> data;
        ULONG_PTR got = 0;
        EXPECT_EQ(PinGet(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, 0, &data, 0, &got),
                  STATUS_BUFFER_OVERFLOW);
        // 104 = 64-byte KSDATAFORMAT + 40-byte WAVEFORMATEXTENSIBLE. Every row reports it,
        // including rows that then fail, so the size query does not depend on whether a format can
        // be proposed.
        EXPECT_EQ(got, 104u);
        ASSERT_EQ(PinGet(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, 0, &data, 104, &got), row.status);
        if (row.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(got, 104u);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE f;
        std::memcpy(&f, data.data(), sizeof f);
        EXPECT_EQ(f.DataFormat.FormatSize, 104u);
        EXPECT_EQ(f.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        EXPECT_EQ(f.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        const WAVEFORMATEXTENSIBLE w = f.WaveFormatExt;
        EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w.Format.nChannels, row.nChannels);
        EXPECT_EQ(w.Format.nSamplesPerSec, row.hostRate);
        EXPECT_EQ(w.Format.wBitsPerSample, row.container);
        EXPECT_EQ(w.Samples.wValidBitsPerSample, row.valid);
        // Example: 6 channels × 32 bits / 8 = 24 bytes per frame, and at 48000 that is 1,152,000
        // bytes per second.
        EXPECT_EQ(w.Format.nBlockAlign, row.nChannels * row.container / 8);
        EXPECT_EQ(w.Format.nAvgBytesPerSec, ULONG(w.Format.nBlockAlign) * row.hostRate);
        EXPECT_EQ(w.Format.cbSize, 22);
        EXPECT_EQ(w.dwChannelMask, row.mask);
    }
}

// ---------------------------------------------------------------------------
// Mute and volume

TEST_F(KsPropertyTest, MuteAndVolumeNameTheHostsChannelOrRefuse) {
    struct Row {
        const char* what;
        ULONG flags;
        ULONG id, verb;
        LONG channel, value;
        NTSTATUS hostStatus;
        NTSTATUS status;
        const char* call;  // nullptr: the host is not asked
        LONG hostChannel;
    };
    constexpr ULONG kMute = KSPROPERTY_AUDIO_MUTE, kVolume = KSPROPERTY_AUDIO_VOLUMELEVEL;
    constexpr ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET;
    constexpr ULONG kMaster = KS_FILTER_FLAG_MUTE_MASTER_ONLY | KS_FILTER_FLAG_VOLUME_MASTER_ONLY;
    // With the master-only flags, a set on channel 0 or -1 and a get on any channel reach the host
    // as channel -1, while a set on another channel succeeds without a call. Without those flags,
    // negative channels are refused before the host and others pass through unchanged, along with
    // the host's failures.
    const Row rows[] = {
        {"master mute set on channel 3: accepted, nothing done", kMaster, kMute, kSet, 3, 1, 0, 0, nullptr, 0},
        {"master mute set on channel 0", kMaster, kMute, kSet, 0, 5, 0, 0, "SetMute", -1},
        {"master mute get on channel 4", kMaster, kMute, kGet, 4, 0, 0, 0, "GetMute", -1},
        {"master volume set on channel -1", kMaster, kVolume, kSet, -1, -65536, 0, 0, "SetVolume", -1},
        {"channel volume get on -1", 0, kVolume, kGet, -1, 0, 0, STATUS_NOT_SUPPORTED, nullptr, 0},
        {"channel mute set on -2", 0, kMute, kSet, -2, 1, 0, STATUS_NOT_SUPPORTED, nullptr, 0},
        {"channel volume set on 1", 0, kVolume, kSet, 1, -5 * 65536, 0, 0, "SetVolume", 1},
        {"channel volume get on 9: the host's answer", 0, kVolume, kGet, 9, 0, NTSTATUS(XSTATUS_OBJECT_NOT_FOUND),
         NTSTATUS(XSTATUS_OBJECT_NOT_FOUND), "GetVolume", 9},
        {"channel mute set refused by the host", 0, kMute, kSet, 1, 1, NTSTATUS(XSTATUS_NOT_SUPPORTED), NTSTATUS(XSTATUS_NOT_SUPPORTED),
         "SetMute", 1},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ULONG flags = KS_FILTER_FLAG_VOLUME_NODE | KS_FILTER_FLAG_MUTE_NODE | row.flags;
        const simks::Object& filter = OpenBlob(MakeBlob(KS_FILTER_KIND_AUDIO, 1, Numbered(u"node_", n++), 8, flags));
        const ULONG node = row.id == kMute ? 1 : 2;  // DAC, mute, volume
        host_.Clear();
        host_.controlStatus = row.hostStatus;
        // Values for gets to return: volume -3 dB in 1/65536 dB steps, and mute 7 to show it comes
        // back as 1.
        host_.volume = -3 * 65536;
        host_.mute = 7;
        LONG value = row.value;
        ULONG_PTR got = 0;
        EXPECT_EQ(Node(filter, row.id, row.verb, node, row.channel, &value, sizeof value, &got), row.status);
        if (row.call == nullptr) {
            EXPECT_TRUE(host_.Calls().empty());
            continue;
        }
        EXPECT_EQ(host_.Calls(), std::vector<std::string>{row.call});
        EXPECT_EQ(host_.lastOwner, kOwner);
        EXPECT_EQ(host_.lastChannel, row.hostChannel);
        if (row.status != STATUS_SUCCESS) continue;
        if (row.verb == kSet) {
            // A mute set of 5 reaches the host as 1, so nonzero mute is normalized, while volume
            // passes through as is.
            EXPECT_EQ(host_.lastValue, row.id == kMute ? 1 : row.value);
        } else {
            EXPECT_EQ(got, 4u);
            // Mute 7 from the host reads as 1.
            EXPECT_EQ(value, row.id == kMute ? 1 : -3 * 65536);
        }
    }
}

TEST_F(KsPropertyTest, VolumeBasicSupportCopiesTheNodesDescriptionToTheBuffer) {
    struct Row {
        const char* what;
        ULONG flags;
        ULONG room;
        ULONG bytes;
    };
    // 56 = 40-byte description + 16-byte members header, plus 16 bytes of stepping per range: 8
    // channels give 184, and master only gives one range, 72. A 100-byte buffer succeeds with 100
    // bytes.
    const Row rows[] = {
        {"8 channels", 0x5, 1200, 56 + 16 * 8},
        {"master only", 0x7, 1200, 72},
        {"truncated", 0x5, 100, 100},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Uses Create directly to keep the KsFilter for its builder; n advances only on the second
        // Numbered call, so both name the same filter.
        KsFilter* created = Create(MakeBlob(KS_FILTER_KIND_AUDIO, 1, Numbered(u"support_", n), 8, row.flags), kOwner);
        filters_.push_back(Open(Numbered(u"support_", n++)));
        std::vector<UCHAR> data(row.room, 0xCC);
        ULONG_PTR got = 0;
        ASSERT_EQ(Node(filters_.back(), KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, 2, 0, data.data(),
                       row.room, &got),
                  STATUS_SUCCESS);
        EXPECT_EQ(got, row.bytes);
        ULONG size = 0;
        const UCHAR* block = created->GetBuilder()->VolumeDescription(&size);
        // Compares only row.bytes, so the truncated row checks that the copy is a prefix of the
        // node's description.
        EXPECT_EQ(std::memcmp(data.data(), block, row.bytes), 0);
    }
}

}  // namespace
