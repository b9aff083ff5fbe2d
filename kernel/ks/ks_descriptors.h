// The run-time descriptors of one filter, built from its KsFilterBlob when
// the filter is constructed and never changed afterwards: the
// KSFILTER_DESCRIPTOR with its two pins (streaming and bridge), the chain of
// topology nodes (converter or sum, optional mute and volume) and its
// connections, the filter's and the nodes' automation tables and the
// categories its device interfaces are registered under.
//
// Everything lives inside the builder, which lives inside the filter; only
// constant tables (fixed ranges, GUIDs, the streaming pin's automation
// table) are shared between filters.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include "ks_formats.h"
#include "ks_host_interface.h"
#include "kbase.h"

// Which descriptors a filter class builds.
enum class KsBuilderVariant { RenderAudio, CaptureAudio, DigitalRender, MidiRender, MidiCapture };

inline constexpr ULONG kKsMaxNodes = 4;            // S/PDIF interface, sum, mute, volume
inline constexpr ULONG kKsMaxConnections = kKsMaxNodes + 1;
inline constexpr ULONG kKsVolumeDescriptionMax =  // description, member header, 64 steppings
    sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + 64 * sizeof(KSPROPERTY_STEPPING_LONG);
static_assert(kKsVolumeDescriptionMax == 1080);

class KsFilterDescriptorBuilder {
public:
    // `blob` is the filter's own copy: the descriptors point into it (the
    // bridge pin's category and name), so it lives as long as the builder.
    KsFilterDescriptorBuilder(KsBuilderVariant variant, const KsFilterBlob& blob);
    KsFilterDescriptorBuilder(const KsFilterDescriptorBuilder&) = delete;
    KsFilterDescriptorBuilder& operator=(const KsFilterDescriptorBuilder&) = delete;

    const KSFILTER_DESCRIPTOR* Descriptor() const { return &m_descriptor; }
    KsBuilderVariant Variant() const { return m_variant; }
    bool Render() const;
    // The bridge pin's category (KSNODETYPE_SPEAKER, ..., or the blob's).
    const GUID* BridgeCategory() const { return m_pins[m_bridgePin].PinDescriptor.Category; }
    ULONG StreamingPinId() const { return m_streamingPin; }
    ULONG BridgePinId() const { return m_bridgePin; }
    // The node ids of the mute and volume nodes, KSFILTER_NODE when absent.
    ULONG MuteNode() const { return m_muteNode; }
    ULONG VolumeNode() const { return m_volumeNode; }
    // The volume node's basic-support answer (KSPROPERTY_DESCRIPTION, one
    // members list, a stepping per member).
    const UCHAR* VolumeDescription(ULONG* bytes) const {
        *bytes = m_volumeDescriptionBytes;
        return m_volumeDescription;
    }

    // The intersection of the filter's streaming pin: a caller's range
    // against one of ours.
    NTSTATUS DataIntersection(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE ourRange,
                              ULONG bufferSize, PVOID data, PULONG dataSize);

private:
    void BuildPins(const KsFilterBlob& blob);
    void BuildTopology(const KsFilterBlob& blob);
    void BuildFilterAutomation(const KsFilterBlob& blob);
    void BuildMuteNode(const KsFilterBlob& blob);
    void BuildVolumeNode(const KsFilterBlob& blob);
    ULONG AddNode(const GUID* type, const GUID* name, const KSAUTOMATION_TABLE* automation);

    KsBuilderVariant m_variant;
    ULONG m_streamingPin;
    ULONG m_bridgePin;
    ULONG m_muteNode;
    ULONG m_volumeNode;

    KSFILTER_DESCRIPTOR m_descriptor;
    KSPIN_DESCRIPTOR_EX m_pins[2];
    // The audio streaming pin's ranges and the intersection's rules.
    KsAudioRangeRules m_audioRules;
    KsAudioRangeList m_audioRanges;

    KSNODE_DESCRIPTOR m_nodes[kKsMaxNodes];
    ULONG m_nodeCount;
    KSTOPOLOGY_CONNECTION m_connections[kKsMaxConnections];
    ULONG m_connectionCount;

    // Filter automation: jack (2 items), signal-processing modes, proposed
    // format; the jack-information event.
    KSAUTOMATION_TABLE m_filterAutomation;
    KSPROPERTY_SET m_filterPropertySets[3];
    KSPROPERTY_ITEM m_jackItems[2];
    KSPROPERTY_ITEM m_modesItem;
    KSPROPERTY_ITEM m_proposedFormatItem;
    KSEVENT_SET m_filterEventSets[1];

    // Mute node: one stepping {1, 0..1} per member.
    KSAUTOMATION_TABLE m_muteAutomation;
    KSPROPERTY_SET m_muteSet;
    KSPROPERTY_ITEM m_muteItem;
    KSPROPERTY_VALUES m_muteValues;
    KSPROPERTY_MEMBERSLIST m_muteMembers;
    KSPROPERTY_STEPPING_LONG m_muteSteppings[KS_FILTER_MAX_CHANNELS];

    // Volume node.
    KSAUTOMATION_TABLE m_volumeAutomation;
    KSPROPERTY_SET m_volumeSet;
    KSPROPERTY_ITEM m_volumeItem;
    alignas(8) UCHAR m_volumeDescription[kKsVolumeDescriptionMax];
    ULONG m_volumeDescriptionBytes;
};
