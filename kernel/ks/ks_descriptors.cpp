/*
 * Turns one filter's blob into the kernel streaming descriptors of that filter. The constructor
 * picks the pin ids by variant, then fills the streaming and bridge pins, chains the topology
 * nodes (building the mute and volume automation first), and adds the filter's property and event
 * sets. Only then does it copy counts and table pointers into m_descriptor. File-scope tables are
 * shared by every filter. The per-filter tables are members that the descriptor and each other
 * point into, and some point into the blob, so the builder and the blob must stay where they are.
 * DataIntersection later sends each intersection to the MIDI or the audio routine.
 */
#include "ks_descriptors.h"

#include "ks_filter.h"
#include "ks_pin.h"
#include "ks_properties.h"

namespace {

// ---------------------------------------------------------------------------
// Property handlers of the filter, node and pin items (ks_properties.cpp).
// The mute node has no support handler: the class answers its basic support
// from the item's values.
struct KsPropertyHandlers {
    PFNKSHANDLER jackDescription;
    PFNKSHANDLER jackDescription2;
    PFNKSHANDLER signalProcessingModes;
    PFNKSHANDLER signalProcessingModesSupport;
    PFNKSHANDLER proposedFormat;
    PFNKSHANDLER muteGet;
    PFNKSHANDLER muteSet;
    PFNKSHANDLER volumeGet;
    PFNKSHANDLER volumeSet;
    PFNKSHANDLER volumeSupport;
    PFNKSHANDLER position;
};
// Groups the property handlers so that the tables below name them by role; position feeds the
// shared streaming-pin table and the others feed per-filter items.
constexpr KsPropertyHandlers kHandlers = {
    KsJackDescriptionHandler,
    KsJackDescription2Handler,
    KsSignalProcessingModesHandler,
    KsSignalProcessingModesSupportHandler,
    KsProposedFormatHandler,
    KsMuteGetHandler,
    KsMuteSetHandler,
    KsVolumeGetHandler,
    KsVolumeSetHandler,
    KsVolumeSupportHandler,
    KsPositionHandler,
};

// ---------------------------------------------------------------------------
// Constant tables shared by every filter

const KSFILTER_DISPATCH kFilterDispatch = {KsFilterInstanceCreate, nullptr, nullptr, nullptr};

// Each list has two entries, matching the CategoriesCount of 2 that the constructor sets for both
// directions.
const GUID kRenderCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
const GUID kCaptureCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};

// Only the audio render streaming pins (RenderAudio and DigitalRender) get this one-entry
// interface list.
const KSPIN_INTERFACE kStandardStreaming[] = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};

// Analog audio with no format specifier; this is the single data range of every bridge pin.
const KSDATARANGE kBridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                             KSDATAFORMAT_SPECIFIER_NONE}};
// Range lists hold mutable pointers by the class's definition; the ranges
// themselves are read-only.
const PKSDATARANGE kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

// Port-technology music range with zero channels and notes and a channel mask with every bit set.
const KSDATARANGE_MUSIC kMidiRange = {
    {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
      KSDATAFORMAT_SPECIFIER_NONE}},
    KSMUSIC_TECHNOLOGY_PORT,
    0,
    0,
    0xFFFFFFFFu};
// Points at the embedded DataRange, whose FormatSize covers the whole music range.
const PKSDATARANGE kMidiRanges[] = {const_cast<PKSDATARANGE>(&kMidiRange.DataRange)};

// MIDI frames: 4 frames of 32 to 64 bytes in non-paged system memory.
const KSALLOCATOR_FRAMING_EX kMidiFraming = {
    1,
    0,
    {1, 1, 0},
    0,
    {{KSMEMORY_TYPE_KERNEL_NONPAGED, GUID_NULL, 0, 0, KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY, 4, 0, 0,
      {0, 0xFFFFFFFFu, 1}, {{32, 64, 1}, 0, 0}}}};

// Audio pins process at DISPATCH_LEVEL and only in the run state, are not started by arriving
// frames, and use the standard transport.
constexpr ULONG kAudioPinFlags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING |
                                 KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_USE_STANDARD_TRANSPORT;
// MIDI pins drop the no-initiate and standard-transport flags and keep dispatch-level,
// run-state-only processing.
constexpr ULONG kMidiPinFlags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
// Pins the combined values so that a change to any flag's value stops the build.
static_assert(kAudioPinFlags == 0x50011 && kMidiPinFlags == 0x10001);

// The streaming pins' position property.
const KSPROPERTY_ITEM kPositionItems[] = {{KSPROPERTY_AUDIO_POSITION, kHandlers.position, sizeof(KSPROPERTY),
                                           sizeof(KSAUDIO_POSITION), nullptr, nullptr, 0, nullptr, nullptr, 0}};
// One Audio property set holding only the position item; every streaming pin, audio or MIDI, uses
// this table.
const KSPROPERTY_SET kStreamingPinSets[] = {{&KSPROPSETID_Audio, 1, kPositionItems, 0, nullptr}};
// One property set, no methods and no events.
const KSAUTOMATION_TABLE kStreamingPinAutomation = {1, sizeof(KSPROPERTY_ITEM), kStreamingPinSets, 0, 0, nullptr,
                                                    0, sizeof(KSEVENT_ITEM), nullptr};

// The control-change event given to both the mute and volume node tables.
const KSEVENT_ITEM kControlChangeItems[] = {{KSEVENT_CONTROL_CHANGE, sizeof(KSEVENTDATA), 0, nullptr, nullptr, nullptr}};
const KSEVENT_SET kControlChangeSets[] = {{&KSEVENTSETID_AudioControlChange, 1, kControlChangeItems}};
// The jack-information change event, added to a filter only by BuildFilterAutomation for non-MIDI
// blobs that ask for jack detection.
const KSEVENT_ITEM kJackInfoItems[] = {
    {KSEVENT_PINCAPS_JACKINFOCHANGE, sizeof(KSEVENTDATA), 0, nullptr, nullptr, nullptr}};

// Fills a property item in field order and leaves relations, their count and the serialized size
// at zero.
KSPROPERTY_ITEM Item(ULONG id, PFNKSHANDLER get, ULONG minProperty, ULONG minData, PFNKSHANDLER set,
                     const KSPROPERTY_VALUES* values, PFNKSHANDLER support) {
    return {id, get, minProperty, minData, set, values, 0, nullptr, support, 0};
}

}  // namespace

// Zeroes every table first, so unset pin fields stay zero. Pins start as 0 streaming and 1 bridge,
// and both node ids start as KSFILTER_NODE until BuildTopology adds the nodes.
KsFilterDescriptorBuilder::KsFilterDescriptorBuilder(KsBuilderVariant variant, const KsFilterBlob& blob)
    : m_variant(variant),
      m_streamingPin(0),
      m_bridgePin(1),
      m_muteNode(KSFILTER_NODE),
      m_volumeNode(KSFILTER_NODE),
      m_descriptor{},
      m_pins{},
      m_audioRules(KsAudioRangeRules::FromBlob(blob)),
      m_audioRanges(),
      m_nodes{},
      m_nodeCount(0),
      m_connections{},
      m_connectionCount(0),
      m_filterAutomation{},
      m_filterPropertySets{},
      m_jackItems{},
      m_modesItem{},
      m_proposedFormatItem{},
      m_filterEventSets{},
      m_muteAutomation{},
      m_muteSet{},
      m_muteItem{},
      m_muteValues{},
      m_muteMembers{},
      m_muteSteppings{},
      m_volumeAutomation{},
      m_volumeSet{},
      m_volumeItem{},
      m_volumeDescription{},
      m_volumeDescriptionBytes(0) {
    // A MIDI capture filter lists its bridge pin first.
    if (variant == KsBuilderVariant::MidiCapture) {
        // Pin 0 becomes the bridge pin, so a MIDI capture signal enters at pin 0 like every class
        // except audio capture.
        m_streamingPin = 1;
        m_bridgePin = 0;
    }
    // The build steps fill the member tables and set the node and connection counts that the
    // descriptor fields below copy, so they run first.
    BuildPins(blob);
    BuildTopology(blob);
    BuildFilterAutomation(blob);

    m_descriptor.Dispatch = &kFilterDispatch;
    m_descriptor.AutomationTable = &m_filterAutomation;
    m_descriptor.Version = KSFILTER_DESCRIPTOR_VERSION;
    m_descriptor.Flags = 0;
    m_descriptor.ReferenceGuid = &KSNAME_Filter;
    // Always two pins, the size of m_pins.
    m_descriptor.PinDescriptorsCount = 2;
    m_descriptor.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
    m_descriptor.PinDescriptors = m_pins;
    m_descriptor.CategoriesCount = 2;
    // Render variants register under audio and render, the others under audio and capture.
    m_descriptor.Categories = Render() ? kRenderCategories : kCaptureCategories;
    // For example, DigitalRender with mute and volume has 4 nodes and 5 connections.
    m_descriptor.NodeDescriptorsCount = m_nodeCount;
    m_descriptor.NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR);
    m_descriptor.NodeDescriptors = m_nodes;
    m_descriptor.ConnectionsCount = m_connectionCount;
    m_descriptor.Connections = m_connections;
    m_descriptor.ComponentId = nullptr;
}

// True for the three render variants; CaptureAudio and MidiCapture give false.
bool KsFilterDescriptorBuilder::Render() const {
    return m_variant == KsBuilderVariant::RenderAudio || m_variant == KsBuilderVariant::DigitalRender ||
           m_variant == KsBuilderVariant::MidiRender;
}

void KsFilterDescriptorBuilder::BuildPins(const KsFilterBlob& blob) {
    const bool render = Render();
    // The variant, not the blob's kind, decides whether a pin is MIDI here.
    const bool midi = m_variant == KsBuilderVariant::MidiRender || m_variant == KsBuilderVariant::MidiCapture;

    // The constructor chose the index, so for MidiCapture this is pin 1.
    KSPIN_DESCRIPTOR_EX& streaming = m_pins[m_streamingPin];
    streaming.Dispatch = midi ? &kKsMidiPinDispatch : &kKsAudioPinDispatch;
    streaming.AutomationTable = &kStreamingPinAutomation;
    KSPIN_DESCRIPTOR& s = streaming.PinDescriptor;
    // Other streaming pins keep the zero count and null list set by the constructor.
    if (render && !midi) {
        s.InterfacesCount = 1;
        s.Interfaces = kStandardStreaming;
    }
    if (midi) {
        s.DataRangesCount = 1;
        s.DataRanges = kMidiRanges;
    } else {
        // Compressed formats travel only over the digital render filter.
        m_audioRanges.Build(blob, m_variant == KsBuilderVariant::DigitalRender);
        // The count and list are read only after Build has run on m_audioRanges.
        s.DataRangesCount = m_audioRanges.DataRangesCount();
        s.DataRanges = m_audioRanges.DataRanges();
    }
    // A render streaming pin takes data in as a sink; a capture pin hands data out and may be
    // either side.
    s.DataFlow = render ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    s.Communication = render ? KSPIN_COMMUNICATION_SINK : KSPIN_COMMUNICATION_BOTH;
    s.Category = &KSCATEGORY_AUDIO;
    s.Name = nullptr;
    if (midi) {
        streaming.Flags = kMidiPinFlags;
        // The shared-MIDI flag lifts the instance limit; otherwise only one pin can be open.
        streaming.InstancesPossible = (blob.Flags & KS_FILTER_FLAG_MIDI_SHARED) ? KSINSTANCE_INDETERMINATE : 1;
        streaming.AllocatorFraming = &kMidiFraming;
        streaming.IntersectHandler = KsFilterIntersect;
    } else {
        streaming.Flags = kAudioPinFlags;
        streaming.InstancesPossible = 1;
        // The blob can leave an audio pin without an intersect handler; a MIDI pin always has one.
        streaming.IntersectHandler = (blob.Flags & KS_FILTER_FLAG_NO_INTERSECT_HANDLER) ? nullptr : KsFilterIntersect;
    }
    streaming.InstancesNecessary = 0;

    // The bridge pin carries the analog range, flows opposite to the streaming pin and cannot be
    // connected.
    KSPIN_DESCRIPTOR& b = m_pins[m_bridgePin].PinDescriptor;
    b.DataRangesCount = 1;
    b.DataRanges = kBridgeRanges;
    b.DataFlow = render ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    b.Communication = KSPIN_COMMUNICATION_NONE;
    // The blob's own category comes first, then the digital kind, then speaker for render or line
    // connector for capture.
    if (blob.Flags & KS_FILTER_FLAG_PIN_CATEGORY) {
        // Points into the blob, which therefore must outlive the descriptors.
        b.Category = &blob.PinCategory;
    } else if (blob.Kind == KS_FILTER_KIND_DIGITAL_AUDIO) {
        b.Category = render ? &KSNODETYPE_SPDIF_INTERFACE : &KSNODETYPE_DIGITAL_AUDIO_INTERFACE;
    } else {
        b.Category = render ? &KSNODETYPE_SPEAKER : &KSNODETYPE_LINE_CONNECTOR;
    }
    // The name also points into the blob, or is null when the blob gives none.
    b.Name = (blob.Flags & KS_FILTER_FLAG_PIN_NAME) ? &blob.PinName : nullptr;
}

// Returns the id the node gets, which is its index before the count rises, so the first node is 0.
ULONG KsFilterDescriptorBuilder::AddNode(const GUID* type, const GUID* name, const KSAUTOMATION_TABLE* automation) {
    m_nodes[m_nodeCount] = {automation, type, name};
    return m_nodeCount++;
}

// Every node has input pin 1 and output pin 0; the chain runs from the pin
// the signal enters by to the pin it leaves by.
void KsFilterDescriptorBuilder::BuildTopology(const KsFilterBlob& blob) {
    // Each variant starts the chain with its converter or sum node, and every case adds at least
    // one.
    switch (m_variant) {
    case KsBuilderVariant::RenderAudio:
        AddNode(&KSNODETYPE_DAC, nullptr, nullptr);
        break;
    case KsBuilderVariant::CaptureAudio:
        AddNode(&KSNODETYPE_ADC, nullptr, nullptr);
        break;
    case KsBuilderVariant::DigitalRender:
        AddNode(&KSNODETYPE_SPDIF_INTERFACE, nullptr, nullptr);
        AddNode(&KSNODETYPE_SUM, nullptr, nullptr);
        break;
    case KsBuilderVariant::MidiRender:
    case KsBuilderVariant::MidiCapture:
        AddNode(&KSNODETYPE_SUM, nullptr, nullptr);
        break;
    }
    const bool audio = m_variant != KsBuilderVariant::MidiRender && m_variant != KsBuilderVariant::MidiCapture;
    // Mute and volume exist only for audio variants whose blob asks for them, with mute before
    // volume in the chain.
    if (audio && (blob.Flags & KS_FILTER_FLAG_MUTE_NODE)) {
        BuildMuteNode(blob);
        m_muteNode = AddNode(&KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE, &m_muteAutomation);
    }
    if (audio && (blob.Flags & KS_FILTER_FLAG_VOLUME_NODE)) {
        BuildVolumeNode(blob);
        m_volumeNode = AddNode(&KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME, &m_volumeAutomation);
    }

    // Audio capture enters by its bridge pin (1) and leaves by its streaming
    // pin (0); every other class runs from pin 0 to pin 1.
    const ULONG entry = m_variant == KsBuilderVariant::CaptureAudio ? 1 : 0;
    // Capture audio leaves by pin 0 and every other class by pin 1.
    const ULONG exit = 1 - entry;
    // Signal enters node 0 at its input pin 1 from the filter's entry pin.
    m_connections[m_connectionCount++] = {KSFILTER_NODE, entry, 0, 1};
    // Links each node's output 0 to the next node's input 1. For RenderAudio with mute and volume:
    // DAC 0, mute 1, volume 2, giving connections pin0→0, 0→1, 1→2, 2→pin1, four in all.
    for (ULONG n = 0; n + 1 < m_nodeCount; ++n) m_connections[m_connectionCount++] = {n, 0, n + 1, 1};
    // The switch always adds a node, so m_nodeCount - 1 names the last one.
    m_connections[m_connectionCount++] = {m_nodeCount - 1, 0, KSFILTER_NODE, exit};
}

void KsFilterDescriptorBuilder::BuildMuteNode(const KsFilterBlob& blob) {
    // A master-only mute has one member; otherwise there is one member per blob channel.
    const ULONG members = (blob.Flags & KS_FILTER_FLAG_MUTE_MASTER_ONLY) ? 1 : blob.ChannelCount;
    // Each stepping has delta 1, zero reserved and bounds 0 to 1, so the value reads as off or on.
    for (ULONG i = 0; i < members; ++i) m_muteSteppings[i] = {1, 0, {0, 1}};
    // One stepped-range list whose member count matches the steppings filled above, flagged as
    // multichannel.
    m_muteMembers = {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), members,
                      KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL},
                     m_muteSteppings};
    // A boolean-typed value with a single members list.
    m_muteValues = {{KSPROPTYPESETID_General, VT_BOOL, 0}, 1, &m_muteMembers};
    // Get and set need a channel node property and at least a ULONG of data, and m_muteValues goes
    // along with the item.
    m_muteItem = Item(KSPROPERTY_AUDIO_MUTE, kHandlers.muteGet, sizeof(KSNODEPROPERTY_AUDIO_CHANNEL), sizeof(ULONG),
                      kHandlers.muteSet, &m_muteValues, nullptr);
    // One Audio set holding only the mute item.
    m_muteSet = {&KSPROPSETID_Audio, 1, &m_muteItem, 0, nullptr};
    // One property set plus the shared control-change event set.
    m_muteAutomation = {1, sizeof(KSPROPERTY_ITEM), &m_muteSet, 0, 0, nullptr, 1, sizeof(KSEVENT_ITEM),
                        kControlChangeSets};
}

// The basic-support answer is built once here: one stepped range per
// member from the blob's per-channel volume ranges (channel 0's range alone
// for a master-only volume).
void KsFilterDescriptorBuilder::BuildVolumeNode(const KsFilterBlob& blob) {
    const ULONG members = (blob.Flags & KS_FILTER_FLAG_VOLUME_MASTER_ONLY) ? 1 : blob.ChannelCount;
    // For two channels this is 56 + 2 × 16 = 88 bytes, given the sizes behind the header's
    // 1080-byte assert for 64 steppings.
    m_volumeDescriptionBytes = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                               members * sizeof(KSPROPERTY_STEPPING_LONG);
    // The reply advertises get, set and basic support, gives the whole packed size, a 32-bit
    // signed type and one members list.
    KSPROPERTY_DESCRIPTION description = {KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
                                          m_volumeDescriptionBytes,
                                          {KSPROPTYPESETID_General, VT_I4, 0},
                                          1,
                                          0};
    KSPROPERTY_MEMBERSHEADER header = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), members,
                                       KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    // Lays out description, members header and steppings back to back in the layout a
    // basic-support reply uses.
    UCHAR* at = m_volumeDescription;
    RtlCopyMemory(at, &description, sizeof description);
    at += sizeof description;
    RtlCopyMemory(at, &header, sizeof header);
    at += sizeof header;
    for (ULONG i = 0; i < members; ++i) {
        // Member i takes channel i's range, so a master-only volume uses only index 0.
        const KsFilterVolumeRange& range = blob.VolumeRanges[i];
        // The blob's step becomes the unsigned stepping delta, and the minimum and maximum become
        // the signed bounds.
        KSPROPERTY_STEPPING_LONG stepping = {static_cast<ULONG>(range.Step), 0, {range.Minimum, range.Maximum}};
        RtlCopyMemory(at, &stepping, sizeof stepping);
        at += sizeof stepping;
    }
    // No values are attached; basic support goes to the support handler, and VolumeDescription
    // exposes the packed reply.
    m_volumeItem = Item(KSPROPERTY_AUDIO_VOLUMELEVEL, kHandlers.volumeGet, sizeof(KSNODEPROPERTY_AUDIO_CHANNEL),
                        sizeof(LONG), kHandlers.volumeSet, nullptr, kHandlers.volumeSupport);
    m_volumeSet = {&KSPROPSETID_Audio, 1, &m_volumeItem, 0, nullptr};
    // Same shape as the mute table: one property set and the control-change event set.
    m_volumeAutomation = {1, sizeof(KSPROPERTY_ITEM), &m_volumeSet, 0, 0, nullptr, 1, sizeof(KSEVENT_ITEM),
                          kControlChangeSets};
}

void KsFilterDescriptorBuilder::BuildFilterAutomation(const KsFilterBlob& blob) {
    // Here the blob's kind, not the variant, decides whether a filter is MIDI.
    const bool midi = blob.Kind == KS_FILTER_KIND_MIDI;
    ULONG sets = 0;
    // Jack description and description2 are offered only when the blob lists jacks.
    if (blob.JackCount != 0) {
        m_jackItems[0] = Item(KSPROPERTY_JACK_DESCRIPTION, kHandlers.jackDescription, sizeof(KSP_PIN), 0, nullptr,
                              nullptr, nullptr);
        m_jackItems[1] = Item(KSPROPERTY_JACK_DESCRIPTION2, kHandlers.jackDescription2, sizeof(KSP_PIN), 0, nullptr,
                              nullptr, nullptr);
        m_filterPropertySets[sets++] = {&KSPROPSETID_Jack, 2, m_jackItems, 0, nullptr};
    }
    if (!midi) {
        // Every non-MIDI filter answers signal-processing modes, with a support handler.
        m_modesItem = Item(KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, kHandlers.signalProcessingModes, sizeof(KSP_PIN), 0,
                           nullptr, nullptr, kHandlers.signalProcessingModesSupport);
        m_filterPropertySets[sets++] = {&KSPROPSETID_AudioSignalProcessing, 1, &m_modesItem, 0, nullptr};
    }
    // Non-MIDI filters offer proposed-format unless the blob opts out, so at most three sets fill
    // m_filterPropertySets.
    if (!midi && !(blob.Flags & KS_FILTER_FLAG_NO_PROPOSED_FORMAT)) {
        m_proposedFormatItem = Item(KSPROPERTY_PIN_PROPOSEDATAFORMAT, kHandlers.proposedFormat, sizeof(KSP_PIN), 0,
                                    nullptr, nullptr, nullptr);
        m_filterPropertySets[sets++] = {&KSPROPSETID_Pin, 1, &m_proposedFormatItem, 0, nullptr};
    }
    // At most one event set, the jack-information change.
    ULONG eventSets = 0;
    if (!midi && (blob.Flags & KS_FILTER_FLAG_JACK_DETECTION)) {
        m_filterEventSets[eventSets++] = {&KSEVENTSETID_PinCapsChange, 1, kJackInfoItems};
    }
    // Counts only the sets actually filled. An audio blob with jacks and no opt-out gets 3; a MIDI
    // blob without jacks gets 0 sets and 0 events.
    m_filterAutomation = {sets,      sizeof(KSPROPERTY_ITEM), m_filterPropertySets, 0, 0, nullptr,
                          eventSets, sizeof(KSEVENT_ITEM),    m_filterEventSets};
}

// MIDI pins intersect music ranges, audio pins audio ranges by the rules the
// blob set for the filter.
NTSTATUS KsFilterDescriptorBuilder::DataIntersection(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                                                     PKSDATARANGE ourRange, ULONG bufferSize, PVOID data,
                                                     PULONG dataSize) {
    // Both MIDI variants use the music intersection, which takes no range rules.
    if (m_variant == KsBuilderVariant::MidiRender || m_variant == KsBuilderVariant::MidiCapture) {
        return MidiDataIntersection(irp, pin, callerRange, ourRange, bufferSize, data, dataSize);
    }
    // Every audio variant applies the rules read from the blob at construction.
    return AudioDataIntersection(m_audioRules, irp, pin, callerRange, ourRange, bufferSize, data, dataSize);
}
