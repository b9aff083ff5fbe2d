// Property and event requests of filters, pins and nodes: lookup in the
// minidriver's automation tables, then in the class's own sets (Pin and
// Topology on filters, Connection on pins), size checks, basic support from
// a property's Values, data intersection, and event registrations with
// KsGenerateEvents.
#include "ks_private.h"

#include "simkernel.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ksclass {
namespace {

// Pool tag of the captured input and data buffers that Captured frees.
constexpr ULONG kBufferTag = POOL_TAG('K', 's', 'P', 'r');
// Only gets and basic support see the fill. Sets, methods and event enables copy in the caller's
// data instead.
constexpr UCHAR kPoison = 0xDB;  // fills a get's data buffer, so unwritten bytes show

// Rounds up to a multiple of 8; for example 13 gives 16, 16 stays 16 and 0 stays 0.
ULONG Align8(ULONG n) { return (n + 7u) & ~7u; }

ULONG InputLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength; }
ULONG OutputLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength; }

// Answers a fixed block of bytes with the usual size rules: no buffer gives
// the size (STATUS_BUFFER_OVERFLOW), a short one STATUS_BUFFER_TOO_SMALL.
NTSTATUS AnswerBytes(PIRP irp, PVOID data, const void* bytes, ULONG size) {
    // Information is set only on success and on the size query. A short buffer leaves it as
    // HandleProperty reset it, at 0.
    const ULONG room = OutputLength(irp);
    if (room == 0) {
        irp->IoStatus.Information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (room < size) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(data, bytes, size);
    irp->IoStatus.Information = size;
    return STATUS_SUCCESS;
}

NTSTATUS AnswerUlong(PIRP irp, PVOID data, ULONG value) { return AnswerBytes(irp, data, &value, sizeof value); }

// A KSMULTIPLE_ITEM of Count items, each padded to `align` bytes.
NTSTATUS AnswerMultiple(PIRP irp, PVOID data, const std::vector<std::pair<const void*, ULONG>>& items, ULONG align) {
    // The block starts with room for the KSMULTIPLE_ITEM header, which is written last once the
    // total size is known.
    std::vector<UCHAR> block(sizeof(KSMULTIPLE_ITEM));
    for (const auto& [item, size] : items) {
        const std::size_t at = block.size();
        // Each item is padded to the alignment. For example, items of 20 and 8 bytes with align 8
        // become 24 and 8 bytes, giving Count 2 and a Size of the header plus 32. The resize
        // zero-fills the padding.
        const ULONG padded = align > 1 ? (size + align - 1) / align * align : size;
        block.resize(at + padded, 0);
        std::memcpy(block.data() + at, item, size);
    }
    // Size includes the header itself, so an empty list answers just the 8-byte header with Count
    // 0.
    KSMULTIPLE_ITEM head{static_cast<ULONG>(block.size()), static_cast<ULONG>(items.size())};
    std::memcpy(block.data(), &head, sizeof head);
    return AnswerBytes(irp, data, block.data(), static_cast<ULONG>(block.size()));
}

// Reads PinId from a KSP_PIN request. It returns null when there is no filter, when the input is
// shorter than a KSP_PIN, or when the id is past the filter's pin descriptors. The id is stored
// only on success.
const KSPIN_DESCRIPTOR_EX* PinOfRequest(PIRP irp, const KSIDENTIFIER* request, ULONG* id = nullptr) {
    PKSFILTER filter = KsGetFilterFromIrp(irp);
    if (filter == nullptr || InputLength(irp) < sizeof(KSP_PIN)) return nullptr;
    const ULONG pinId = reinterpret_cast<const KSP_PIN*>(request)->PinId;
    if (pinId >= filter->Descriptor->PinDescriptorsCount) return nullptr;
    if (id) *id = pinId;
    return &filter->Descriptor->PinDescriptors[pinId];
}

std::u16string GuidText(const GUID& guid) {
    UNICODE_STRING text{};
    // Returns an empty string when the conversion fails, so AnswerText then answers only a
    // terminator.
    if (!NT_SUCCESS(RtlStringFromGUID(guid, &text))) return {};
    std::u16string s(text.Buffer, text.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&text);
    return s;
}

NTSTATUS AnswerText(PIRP irp, PVOID data, const std::u16string& text) {
    // The length counts the terminator, so a 38-character braced GUID answers 78 bytes.
    return AnswerBytes(irp, data, text.c_str(), static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR)));
}

// ---------------------------------------------------------------------------
// KSPROPSETID_Pin

NTSTATUS PinCInstances(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    ULONG id = 0;
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request, &id);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    // PinOfRequest has already succeeded, so the filter is not null and id is within pinCounts.
    auto* filter = static_cast<Filter*>(KsGetFilterFromIrp(irp));
    KSPIN_CINSTANCES answer{pin->InstancesPossible, 0};
    {
        std::lock_guard<std::mutex> g(ClassLock());
        // Read under ClassLock because CreatePin and ClosePin change the count under the same
        // lock.
        answer.CurrentCount = filter->pinCounts[id];
    }
    return AnswerBytes(irp, data, &answer, sizeof answer);
}

NTSTATUS PinCTypes(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // Needs no pin id, which is why its item takes a plain KSPROPERTY.
    return AnswerUlong(irp, data, KsGetFilterFromIrp(irp)->Descriptor->PinDescriptorsCount);
}

NTSTATUS PinDataFlow(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return AnswerUlong(irp, data, pin->PinDescriptor.DataFlow);
}

NTSTATUS PinCommunication(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return AnswerUlong(irp, data, pin->PinDescriptor.Communication);
}

NTSTATUS PinNecessaryInstances(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return AnswerUlong(irp, data, pin->InstancesNecessary);
}

NTSTATUS PinDataRanges(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    std::vector<std::pair<const void*, ULONG>> items;
    const KSPIN_DESCRIPTOR& d = pin->PinDescriptor;
    for (ULONG i = 0; i < d.DataRangesCount; ++i) {
        const KSDATARANGE* range = d.DataRanges[i];
        items.emplace_back(range, range->FormatSize);
        // Only ranges are listed, each with its own FormatSize and 8-aligned. The attribute list
        // that follows a flagged range is skipped.
        if (range->Flags & KSDATARANGE_ATTRIBUTES) ++i;  // its attribute list
    }
    return AnswerMultiple(irp, data, items, 8);
}

// A pin's interfaces or mediums, or the standard one when it lists none.
template <class T>
NTSTATUS AnswerListOrStandard(PIRP irp, PVOID data, const T* list, ULONG count, const T& standard) {
    std::vector<std::pair<const void*, ULONG>> items;
    // With no list, exactly one item, the standard, is answered. With a list, the standard is not
    // added. Items are packed, with align 1.
    if (count == 0) items.emplace_back(&standard, sizeof standard);
    for (ULONG i = 0; i < count; ++i) items.emplace_back(&list[i], sizeof(T));
    return AnswerMultiple(irp, data, items, 1);
}

NTSTATUS PinInterfaces(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    // This is the same interface CreatePin accepts for a pin that lists none.
    static const KSPIN_INTERFACE standard{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    return AnswerListOrStandard(irp, data, pin->PinDescriptor.Interfaces, pin->PinDescriptor.InterfacesCount, standard);
}

NTSTATUS PinMediums(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    static const KSPIN_MEDIUM standard{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    return AnswerListOrStandard(irp, data, pin->PinDescriptor.Mediums, pin->PinDescriptor.MediumsCount, standard);
}

NTSTATUS PinCategory(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    // A pin with no category answers STATUS_NOT_FOUND rather than an empty GUID.
    if (pin->PinDescriptor.Category == nullptr) return STATUS_NOT_FOUND;
    return AnswerBytes(irp, data, pin->PinDescriptor.Category, sizeof(GUID));
}

// The class has no name table: a pin's name is the braced text of its Name
// GUID (of its category when it has none).
NTSTATUS PinName(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    const GUID* name = pin->PinDescriptor.Name ? pin->PinDescriptor.Name : pin->PinDescriptor.Category;
    if (name == nullptr) return STATUS_NOT_FOUND;
    return AnswerText(irp, data, GuidText(*name));
}

// Walks the caller's ranges in order and, for each, the pin's ranges whose
// GUIDs match; the first pair the pin's handler does not answer with
// STATUS_NO_MATCH decides.
NTSTATUS PinDataIntersection(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    ULONG id = 0;
    const KSPIN_DESCRIPTOR_EX* pin = PinOfRequest(irp, request, &id);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG inLength = InputLength(irp);
    // The input must hold the KSP_PIN followed by at least the header of the caller's range list.
    if (inLength < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
    const auto* base = reinterpret_cast<const UCHAR*>(request) + sizeof(KSP_PIN);
    KSMULTIPLE_ITEM list;
    std::memcpy(&list, base, sizeof list);
    // The list's Size counts its own header and must fit in the input after the KSP_PIN.
    if (list.Size < sizeof list || list.Size > inLength - sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
    const ULONG room = OutputLength(irp);
    PKSFILTER filter = KsGetFilterFromIrp(irp);
    // `at` is an offset from the list's start; the first range sits right after the header.
    ULONG at = sizeof(KSMULTIPLE_ITEM);
    for (ULONG n = 0; n < list.Count; ++n) {
        // Each caller range needs a whole KSDATARANGE before the list's end.
        if (list.Size - at < sizeof(KSDATARANGE)) return STATUS_INVALID_BUFFER_SIZE;
        // Caller ranges sit 8-aligned in the request's own (aligned) copy.
        auto* caller = reinterpret_cast<KSDATARANGE*>(const_cast<UCHAR*>(base) + at);
        if (caller->FormatSize < sizeof(KSDATARANGE) || caller->FormatSize > list.Size - at) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        // For example, a range of FormatSize 68 at offset 8 brings at to 76. With no attributes,
        // the alignment below moves the next range to 80.
        at += caller->FormatSize;
        if (caller->Flags & KSDATARANGE_ATTRIBUTES) {  // its attribute list follows
            at = Align8(at);
            // The attribute list starts 8-aligned after its range and must have a whole header
            // inside the list.
            if (at > list.Size || list.Size - at < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
            KSMULTIPLE_ITEM attributes;
            std::memcpy(&attributes, base + at, sizeof attributes);
            // The attribute list's Size counts its own header and must end within the caller's
            // list.
            if (attributes.Size < sizeof attributes || attributes.Size > list.Size - at) return STATUS_INVALID_BUFFER_SIZE;
            at += attributes.Size;
        }
        at = Align8(at);

        const KSPIN_DESCRIPTOR& d = pin->PinDescriptor;
        for (ULONG i = 0; i < d.DataRangesCount; ++i) {
            KSDATARANGE* ours = d.DataRanges[i];
            // Skips the pin's attribute-list entry, the same way MatchRange does.
            if (ours->Flags & KSDATARANGE_ATTRIBUTES) ++i;
            if (!GuidsMatch(*caller, *ours)) continue;
            ULONG size = 0;
            NTSTATUS status;
            // With no room the handler gets null data, so it can only report the size it needs
            // through size.
            if (pin->IntersectHandler) {
                status = pin->IntersectHandler(filter, irp, reinterpret_cast<PKSP_PIN>(request), caller, ours, room,
                                               room ? data : nullptr, &size);
            } else {
                // Without a handler the class proposes the range itself as a
                // plain format (a rule of this class, for simple pins).
                size = sizeof(KSDATAFORMAT);
                if (room == 0) {
                    status = STATUS_BUFFER_OVERFLOW;
                } else if (room < size) {
                    status = STATUS_BUFFER_TOO_SMALL;
                } else {
                    KSDATAFORMAT format = *ours;
                    format.FormatSize = sizeof(KSDATAFORMAT);
                    format.Flags = 0;
                    std::memcpy(data, &format, sizeof format);
                    status = STATUS_SUCCESS;
                }
            }
            // STATUS_NO_MATCH tries the next pin range, and after the last one, the next caller
            // range.
            if (status == STATUS_NO_MATCH) continue;
            // Information is the handler's size, except that STATUS_BUFFER_TOO_SMALL with no size
            // reported gives 0.
            irp->IoStatus.Information = status == STATUS_BUFFER_TOO_SMALL && size == 0 ? 0 : size;
            return status;
        }
    }
    // Reached only when no caller range and pin range pair was accepted.
    return STATUS_NO_MATCH;
}

// ---------------------------------------------------------------------------
// KSPROPSETID_Topology

NTSTATUS TopologyCategories(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // These items take a plain KSPROPERTY, so only the filter descriptor is read.
    const KSFILTER_DESCRIPTOR* d = KsGetFilterFromIrp(irp)->Descriptor;
    std::vector<std::pair<const void*, ULONG>> items;
    for (ULONG i = 0; i < d->CategoriesCount; ++i) items.emplace_back(&d->Categories[i], sizeof(GUID));
    return AnswerMultiple(irp, data, items, 1);
}

NTSTATUS TopologyNodes(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR* d = KsGetFilterFromIrp(irp)->Descriptor;
    std::vector<std::pair<const void*, ULONG>> items;
    for (ULONG i = 0; i < d->NodeDescriptorsCount; ++i) {
        // Steps by NodeDescriptorSize, because a minidriver's node descriptors can be larger than
        // KSNODE_DESCRIPTOR.
        const auto* node = reinterpret_cast<const KSNODE_DESCRIPTOR*>(
            reinterpret_cast<const UCHAR*>(d->NodeDescriptors) + i * d->NodeDescriptorSize);
        // A node with no Type answers GUID_NULL, so each answer's position stays equal to the node
        // id.
        items.emplace_back(node->Type ? node->Type : &GUID_NULL, sizeof(GUID));
    }
    return AnswerMultiple(irp, data, items, 1);
}

NTSTATUS TopologyConnections(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR* d = KsGetFilterFromIrp(irp)->Descriptor;
    std::vector<std::pair<const void*, ULONG>> items;
    for (ULONG i = 0; i < d->ConnectionsCount; ++i) items.emplace_back(&d->Connections[i], sizeof(KSTOPOLOGY_CONNECTION));
    return AnswerMultiple(irp, data, items, 1);
}

NTSTATUS TopologyName(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSFILTER_DESCRIPTOR* d = KsGetFilterFromIrp(irp)->Descriptor;
    // HandleProperty has already checked the input against this item's MinProperty of
    // sizeof(KSP_NODE), so NodeId is inside the request.
    const ULONG node = reinterpret_cast<const KSP_NODE*>(request)->NodeId;
    if (node >= d->NodeDescriptorsCount) return STATUS_INVALID_PARAMETER;
    const auto* n = reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->NodeDescriptors) +
                                                               node * d->NodeDescriptorSize);
    // Uses Name if present, else Type, answered as braced GUID text just as PinName does.
    const GUID* name = n->Name ? n->Name : n->Type;
    if (name == nullptr) return STATUS_NOT_FOUND;
    return AnswerText(irp, data, GuidText(*name));
}

// ---------------------------------------------------------------------------
// KSPROPSETID_Connection

NTSTATUS ConnectionGetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerUlong(irp, data, KsGetPinFromIrp(irp)->DeviceState);
}

NTSTATUS ConnectionSetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
    ULONG state;
    // MinData of sizeof(ULONG) guarantees four data bytes; memcpy reads them without any alignment
    // need.
    std::memcpy(&state, data, sizeof state);
    // Values outside STOP through RUN come back from SetPinState as STATUS_INVALID_PARAMETER.
    return SetPinState(static_cast<Pin*>(KsGetPinFromIrp(irp)), static_cast<KSSTATE>(state));
}

NTSTATUS ConnectionGetDataFormat(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDATAFORMAT format = KsGetPinFromIrp(irp)->ConnectionFormat;
    // Answers the pin's own format copy, all FormatSize bytes of it.
    return AnswerBytes(irp, data, format, format->FormatSize);
}

NTSTATUS ConnectionSetDataFormat(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // The data buffer's length is passed so that SetPinDataFormat can check FormatSize against it.
    return SetPinDataFormat(static_cast<Pin*>(KsGetPinFromIrp(irp)), static_cast<const KSDATAFORMAT*>(data),
                            OutputLength(irp));
}

NTSTATUS ConnectionFramingEx(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSALLOCATOR_FRAMING_EX* framing = KsGetPinFromIrp(irp)->Descriptor->AllocatorFraming;
    if (framing == nullptr || framing->CountItems == 0) return STATUS_NOT_FOUND;
    // KSALLOCATOR_FRAMING_EX already holds one KS_FRAMING_ITEM, so only CountItems − 1 more are
    // added. For example, 3 items give the structure plus 2 items.
    const ULONG size = sizeof(KSALLOCATOR_FRAMING_EX) + (framing->CountItems - 1) * sizeof(KS_FRAMING_ITEM);
    return AnswerBytes(irp, data, framing, size);
}

constexpr ULONG kPinRequest = sizeof(KSP_PIN);
constexpr ULONG kPlain = sizeof(KSPROPERTY);

// The fields in order are id, get handler, MinProperty, MinData, set handler, values, relations
// count, relations, support handler and serialized size. A MinProperty of kPinRequest means
// PinOfRequest always sees a whole KSP_PIN.
const KSPROPERTY_ITEM kPinItems[] = {
    {KSPROPERTY_PIN_CINSTANCES, PinCInstances, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_CTYPES, PinCTypes, kPlain, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_DATAFLOW, PinDataFlow, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_DATARANGES, PinDataRanges, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_DATAINTERSECTION, PinDataIntersection, kPinRequest + sizeof(KSMULTIPLE_ITEM), 0, nullptr, nullptr,
     0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_INTERFACES, PinInterfaces, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_MEDIUMS, PinMediums, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_COMMUNICATION, PinCommunication, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_NECESSARYINSTANCES, PinNecessaryInstances, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_CATEGORY, PinCategory, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_NAME, PinName, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_ITEM kTopologyItems[] = {
    {KSPROPERTY_TOPOLOGY_CATEGORIES, TopologyCategories, kPlain, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_TOPOLOGY_NODES, TopologyNodes, kPlain, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_TOPOLOGY_CONNECTIONS, TopologyConnections, kPlain, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_TOPOLOGY_NAME, TopologyName, sizeof(KSP_NODE), 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_STATE, ConnectionGetState, kPlain, sizeof(ULONG), ConnectionSetState, nullptr, 0, nullptr,
     nullptr, 0},
    {KSPROPERTY_CONNECTION_DATAFORMAT, ConnectionGetDataFormat, kPlain, 0, ConnectionSetDataFormat, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, ConnectionFramingEx, kPlain, 0, nullptr, nullptr, 0, nullptr, nullptr,
     0},
};
// These sets are searched only after the minidriver's filter table, so a minidriver item with the
// same set and id takes precedence.
const KSPROPERTY_SET kFilterSets[] = {
    {&KSPROPSETID_Pin, sizeof kPinItems / sizeof kPinItems[0], kPinItems, 0, nullptr},
    {&KSPROPSETID_Topology, sizeof kTopologyItems / sizeof kTopologyItems[0], kTopologyItems, 0, nullptr},
};
const KSPROPERTY_SET kPinSets[] = {
    {&KSPROPSETID_Connection, sizeof kConnectionItems / sizeof kConnectionItems[0], kConnectionItems, 0, nullptr},
};
// Holds property sets only: two for filters and one for pins, with no methods or events.
const KSAUTOMATION_TABLE kFilterClassTable = {2, sizeof(KSPROPERTY_ITEM), kFilterSets, 0, 0, nullptr, 0, 0, nullptr};
const KSAUTOMATION_TABLE kPinClassTable = {1, sizeof(KSPROPERTY_ITEM), kPinSets, 0, 0, nullptr, 0, 0, nullptr};

// ---------------------------------------------------------------------------

const KSNODE_DESCRIPTOR* NodeOf(const KSFILTER_DESCRIPTOR* d, ULONG node) {
    // Returns null for an id past the node count. Descriptors are stepped by NodeDescriptorSize,
    // as in TopologyNodes.
    if (node >= d->NodeDescriptorsCount) return nullptr;
    return reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->NodeDescriptors) +
                                                      node * d->NodeDescriptorSize);
}

const KSPROPERTY_ITEM* FindProperty(const KSAUTOMATION_TABLE* table, const KSIDENTIFIER& id) {
    if (table == nullptr) return nullptr;
    // A PropertyItemSize of 0 means the standard size. Larger items are stepped by their declared
    // size. The first match by set order, then item order, wins.
    const ULONG itemSize = table->PropertyItemSize ? table->PropertyItemSize : sizeof(KSPROPERTY_ITEM);
    for (ULONG s = 0; s < table->PropertySetsCount; ++s) {
        const KSPROPERTY_SET& set = table->PropertySets[s];
        // Sets whose GUID pointer is null are skipped.
        if (set.Set == nullptr || !(*set.Set == id.Set)) continue;
        for (ULONG i = 0; i < set.PropertiesCount; ++i) {
            const auto* item = reinterpret_cast<const KSPROPERTY_ITEM*>(
                reinterpret_cast<const UCHAR*>(set.PropertyItem) + i * itemSize);
            if (item->PropertyId == id.Id) return item;
        }
    }
    return nullptr;
}

const KSEVENT_ITEM* FindEvent(const KSAUTOMATION_TABLE* table, const KSIDENTIFIER& id) {
    if (table == nullptr) return nullptr;
    // Works the same way as FindProperty, over event sets, using EventItemSize.
    const ULONG itemSize = table->EventItemSize ? table->EventItemSize : sizeof(KSEVENT_ITEM);
    for (ULONG s = 0; s < table->EventSetsCount; ++s) {
        const KSEVENT_SET& set = table->EventSets[s];
        if (set.Set == nullptr || !(*set.Set == id.Set)) continue;
        for (ULONG i = 0; i < set.EventsCount; ++i) {
            const auto* item =
                reinterpret_cast<const KSEVENT_ITEM*>(reinterpret_cast<const UCHAR*>(set.EventItem) + i * itemSize);
            if (item->EventId == id.Id) return item;
        }
    }
    return nullptr;
}

// Basic support from the item's Values: KSPROPERTY_DESCRIPTION, then each
// members list (header and members), as far as the buffer takes it.
NTSTATUS BasicSupportFromValues(PIRP irp, const KSPROPERTY_ITEM& item, PVOID data) {
    // The access flags reflect which handlers the item has, and basic support is always set.
    const ULONG access = KSPROPERTY_TYPE_BASICSUPPORT | (item.GetPropertyHandler ? KSPROPERTY_TYPE_GET : 0) |
                         (item.SetPropertyHandler ? KSPROPERTY_TYPE_SET : 0);
    // The block starts with room for the description, which is written last once DescriptionSize
    // is known.
    std::vector<UCHAR> block(sizeof(KSPROPERTY_DESCRIPTION));
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = access;
    // With no Values, the answer is the general type set with VT_EMPTY and no members lists.
    description.PropTypeSet = {KSPROPTYPESETID_General, VT_EMPTY, 0};
    if (item.Values) {
        description.PropTypeSet = item.Values->PropTypeSet;
        description.MembersListCount = item.Values->MembersListCount;
        for (ULONG i = 0; i < item.Values->MembersListCount; ++i) {
            const KSPROPERTY_MEMBERSLIST& list = item.Values->MembersList[i];
            // For example, 2 members of 12 bytes each add a members header and 24 bytes of
            // members.
            const ULONG bytes = list.MembersHeader.MembersSize * list.MembersHeader.MembersCount;
            const std::size_t at = block.size();
            block.resize(at + sizeof(KSPROPERTY_MEMBERSHEADER) + bytes);
            std::memcpy(block.data() + at, &list.MembersHeader, sizeof(KSPROPERTY_MEMBERSHEADER));
            if (bytes) std::memcpy(block.data() + at + sizeof(KSPROPERTY_MEMBERSHEADER), list.Members, bytes);
        }
    }
    description.DescriptionSize = static_cast<ULONG>(block.size());
    std::memcpy(block.data(), &description, sizeof description);
    const ULONG room = OutputLength(irp);
    if (room == 0) {
        irp->IoStatus.Information = description.DescriptionSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    // Answers what fits. A buffer of at least DescriptionSize gets everything, one of at least a
    // description gets the description alone, and one of at least a ULONG gets just the access
    // flags. Anything smaller fails.
    if (room >= description.DescriptionSize) {
        std::memcpy(data, block.data(), description.DescriptionSize);
        irp->IoStatus.Information = description.DescriptionSize;
    } else if (room >= sizeof(KSPROPERTY_DESCRIPTION)) {
        std::memcpy(data, block.data(), sizeof(KSPROPERTY_DESCRIPTION));
        irp->IoStatus.Information = sizeof(KSPROPERTY_DESCRIPTION);
    } else if (room >= sizeof(ULONG)) {
        std::memcpy(data, &access, sizeof access);
        irp->IoStatus.Information = sizeof(ULONG);
    } else {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// The request's input in a kernel buffer (8-aligned, as ranges in it need).
struct Captured {
    PVOID input = nullptr;
    PVOID data = nullptr;
    // Freeing both buffers in the destructor releases them on every early return of the handlers
    // that use a Captured.
    ~Captured() {
        if (input) ExFreePoolWithTag(input, kBufferTag);
        if (data) ExFreePoolWithTag(data, kBufferTag);
    }
};

// Copies the input into pool. The data buffer is copied in when readData is set and filled with
// kPoison otherwise. User-mode buffers are probed first, for read or write as the data direction
// needs.
NTSTATUS Capture(PIRP irp, bool readData, Captured* c) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const void* input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    const bool user = irp->RequestorMode == UserMode;
    if (inLength != 0) {
        // A non-zero length with no buffer is refused before any allocation.
        if (input == nullptr) return STATUS_INVALID_PARAMETER;
        if (user && !NT_SUCCESS(SehProbeForRead(input, inLength, 1))) return STATUS_ACCESS_VIOLATION;
        c->input = ExAllocatePool2(POOL_FLAG_NON_PAGED, inLength, kBufferTag);
        if (c->input == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(c->input, input, inLength);
    }
    if (outLength != 0) {
        if (irp->UserBuffer == nullptr) return STATUS_INVALID_PARAMETER;
        if (user && !NT_SUCCESS(readData ? SehProbeForRead(irp->UserBuffer, outLength, 1)
                                         : SehProbeForWrite(irp->UserBuffer, outLength, 1))) {
            return STATUS_ACCESS_VIOLATION;
        }
        c->data = ExAllocatePool2(POOL_FLAG_NON_PAGED, outLength, kBufferTag);
        if (c->data == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Sets, methods and event enables start from the caller's bytes; gets and basic support
        // start from the poison fill.
        if (readData) {
            std::memcpy(c->data, irp->UserBuffer, outLength);
        } else {
            std::memset(c->data, kPoison, outLength);
        }
    }
    return STATUS_SUCCESS;
}

// A topology request uses only its node's table, with no class table. Otherwise the minidriver's
// table comes first and the class table second.
std::vector<const KSAUTOMATION_TABLE*> TablesFor(Filter* filter, Pin* pin, const KSIDENTIFIER& request, ULONG inLength,
                                                 ULONG* node, NTSTATUS* status) {
    *node = KSFILTER_NODE;
    *status = STATUS_SUCCESS;
    if (request.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        // The NodeId can only be read once a whole KSNODEPROPERTY is present.
        if (inLength < sizeof(KSNODEPROPERTY)) {
            *status = STATUS_INVALID_BUFFER_SIZE;
            return {};
        }
        *node = reinterpret_cast<const KSNODEPROPERTY*>(&request)->NodeId;
        const KSNODE_DESCRIPTOR* n = NodeOf(filter->Descriptor, *node);
        if (n == nullptr) {
            *status = STATUS_INVALID_DEVICE_REQUEST;
            return {};
        }
        // A node with a null table yields one null entry, which FindProperty treats as no match,
        // giving STATUS_NOT_FOUND.
        return {n->AutomationTable};
    }
    if (pin != nullptr) return {pin->Descriptor->AutomationTable, &kPinClassTable};
    return {filter->Descriptor->AutomationTable, &kFilterClassTable};
}

}  // namespace

NTSTATUS HandleProperty(PIRP irp, Filter* filter, Pin* pin) {
    // Reset so that every early failure reports 0 bytes.
    irp->IoStatus.Information = 0;
    const ULONG inLength = InputLength(irp);
    const ULONG outLength = OutputLength(irp);
    if (inLength < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
    KSPROPERTY head;
    {
        const void* raw = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer;
        if (raw == nullptr) return STATUS_INVALID_PARAMETER;
        if (irp->RequestorMode == UserMode && !NT_SUCCESS(SehProbeForRead(raw, sizeof head, 1))) {
            return STATUS_ACCESS_VIOLATION;
        }
        // Only the header is read from the caller's buffer, to learn the verb and so whether the
        // data is read in or poisoned.
        std::memcpy(&head, raw, sizeof head);
    }
    // Exactly one verb must be set. For example, GET together with SET gives a value equal to none
    // of the three and is refused.
    const ULONG verb = head.Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    Captured captured;
    NTSTATUS status = Capture(irp, verb == KSPROPERTY_TYPE_SET, &captured);
    if (!NT_SUCCESS(status)) return status;
    // From here on the request is read from the pool copy.
    auto* request = static_cast<PKSIDENTIFIER>(captured.input);

    ULONG node;
    auto tables = TablesFor(filter, pin, *request, inLength, &node, &status);
    if (!NT_SUCCESS(status)) return status;
    const KSPROPERTY_ITEM* item = nullptr;
    for (const KSAUTOMATION_TABLE* table : tables) {
        if ((item = FindProperty(table, *request)) != nullptr) break;
    }
    if (item == nullptr) return STATUS_NOT_FOUND;
    // MinProperty is raised to at least a KSPROPERTY. For example, a Pin item with MinProperty
    // sizeof(KSP_PIN) refuses any shorter input.
    const ULONG minProperty = std::max<ULONG>(item->MinProperty, sizeof(KSPROPERTY));
    if (inLength < minProperty) return STATUS_INVALID_BUFFER_SIZE;

    switch (verb) {
    case KSPROPERTY_TYPE_BASICSUPPORT:
        status = item->SupportHandler ? item->SupportHandler(irp, request, captured.data)
                                      : BasicSupportFromValues(irp, *item, captured.data);
        break;
    case KSPROPERTY_TYPE_GET:
    case KSPROPERTY_TYPE_SET: {
        PFNKSHANDLER handler = verb == KSPROPERTY_TYPE_GET ? item->GetPropertyHandler : item->SetPropertyHandler;
        if (handler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        // For example, with MinData 4, a get with no buffer answers Information 4 and
        // STATUS_BUFFER_OVERFLOW as a size query, while a set with too short a buffer gets
        // STATUS_BUFFER_TOO_SMALL.
        if (item->MinData != 0 && outLength < item->MinData) {
            if (verb == KSPROPERTY_TYPE_GET && outLength == 0) {
                irp->IoStatus.Information = item->MinData;
                return STATUS_BUFFER_OVERFLOW;
            }
            return STATUS_BUFFER_TOO_SMALL;
        }
        status = handler(irp, request, captured.data);
        break;
    }
    }
    const ULONG_PTR reported = irp->IoStatus.Information;
    // A successful handler that claims more bytes than the buffer holds triggers a verifier stop.
    if (NT_SUCCESS(status) && reported > outLength) {
        simk::VerifierStop("property handler reported %lu bytes in a %lu-byte buffer", static_cast<unsigned long>(reported),
                           static_cast<unsigned long>(outLength));
    }
    // Gets and basic support copy back on success and on warnings such as STATUS_BUFFER_OVERFLOW.
    // The copy is capped at the smaller of the reported size and the buffer. With no buffer,
    // nothing is copied.
    if (verb != KSPROPERTY_TYPE_SET && !NT_ERROR(status) && captured.data != nullptr) {
        std::memcpy(irp->UserBuffer, captured.data, std::min<ULONG_PTR>(reported, outLength));
    }
    // An error reports 0 bytes, even if the handler set Information.
    if (NT_ERROR(status)) irp->IoStatus.Information = 0;
    return status;
}

// Methods: the request (KSMETHOD, at least MinMethod bytes) and the data
// buffer, which the handler may read and write; the data goes back for
// every method, as for a get.
NTSTATUS HandleMethod(PIRP irp, Filter* filter, Pin* pin) {
    irp->IoStatus.Information = 0;
    const ULONG inLength = InputLength(irp);
    const ULONG outLength = OutputLength(irp);
    if (inLength < sizeof(KSMETHOD)) return STATUS_INVALID_BUFFER_SIZE;
    Captured captured;
    NTSTATUS status = Capture(irp, true, &captured);
    if (!NT_SUCCESS(status)) return status;
    const auto* request = static_cast<PKSMETHOD>(captured.input);
    // Methods use only the minidriver's table for the pin or filter, with no class table and no
    // node lookup.
    const KSAUTOMATION_TABLE* table = pin ? pin->Descriptor->AutomationTable : filter->Descriptor->AutomationTable;
    const KSMETHOD_ITEM* item = nullptr;
    if (table != nullptr) {
        const ULONG itemSize = table->MethodItemSize ? table->MethodItemSize : sizeof(KSMETHOD_ITEM);
        for (ULONG s = 0; s < table->MethodSetsCount && item == nullptr; ++s) {
            const KSMETHOD_SET& set = table->MethodSets[s];
            if (set.Set == nullptr || !(*set.Set == request->Set)) continue;
            for (ULONG i = 0; i < set.MethodsCount; ++i) {
                const auto* m = reinterpret_cast<const KSMETHOD_ITEM*>(
                    reinterpret_cast<const UCHAR*>(set.MethodItem) + i * itemSize);
                if (m->MethodId == request->Id) {
                    item = m;
                    break;
                }
            }
        }
    }
    // An item without a handler counts as not found.
    if (item == nullptr || item->MethodHandler == nullptr) return STATUS_NOT_FOUND;
    if (inLength < std::max<ULONG>(item->MinMethod, sizeof(KSMETHOD))) return STATUS_INVALID_BUFFER_SIZE;
    // Unlike a property get, a short buffer here gets no size query: it fails with
    // STATUS_BUFFER_TOO_SMALL even when the buffer is empty.
    if (item->MinData != 0 && outLength < item->MinData) return STATUS_BUFFER_TOO_SMALL;
    status = item->MethodHandler(irp, static_cast<PKSMETHOD>(captured.input), captured.data);
    const ULONG_PTR reported = irp->IoStatus.Information;
    if (NT_SUCCESS(status) && reported > outLength) {
        simk::VerifierStop("method handler reported %lu bytes in a %lu-byte buffer", static_cast<unsigned long>(reported),
                           static_cast<unsigned long>(outLength));
    }
    if (!NT_ERROR(status) && captured.data != nullptr) {
        std::memcpy(irp->UserBuffer, captured.data, std::min<ULONG_PTR>(reported, outLength));
    }
    if (NT_ERROR(status)) irp->IoStatus.Information = 0;
    return status;
}

NTSTATUS HandleEnableEvent(PIRP irp, Filter* filter, Pin* pin) {
    irp->IoStatus.Information = 0;
    const ULONG inLength = InputLength(irp);
    const ULONG outLength = OutputLength(irp);
    if (inLength < sizeof(KSEVENT)) return STATUS_INVALID_BUFFER_SIZE;
    Captured captured;
    NTSTATUS status = Capture(irp, true, &captured);
    if (!NT_SUCCESS(status)) return status;
    const auto* request = static_cast<const KSEVENT*>(captured.input);
    // The enable flag must be set.
    if (!(request->Flags & KSEVENT_TYPE_ENABLE)) return STATUS_INVALID_PARAMETER;

    const KSAUTOMATION_TABLE* table;
    ULONG node = KSFILTER_NODE;
    if (request->Flags & KSEVENT_TYPE_TOPOLOGY) {
        if (inLength < sizeof(KSE_NODE)) return STATUS_INVALID_BUFFER_SIZE;
        node = reinterpret_cast<const KSE_NODE*>(request)->NodeId;
        const KSNODE_DESCRIPTOR* n = NodeOf(filter->Descriptor, node);
        if (n == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        table = n->AutomationTable;
    } else {
        table = pin ? pin->Descriptor->AutomationTable : filter->Descriptor->AutomationTable;
    }
    const KSEVENT_ITEM* item = FindEvent(table, *request);
    if (item == nullptr) return STATUS_NOT_FOUND;
    // The data buffer carries the caller's KSEVENTDATA. It must hold at least that structure and
    // the item's DataInput.
    if (outLength < std::max<ULONG>(item->DataInput, sizeof(KSEVENTDATA))) return STATUS_INVALID_BUFFER_SIZE;
    // Not null, because the check above makes the output length non-zero, so Capture allocated the
    // data buffer.
    const auto* eventData = static_cast<const KSEVENTDATA*>(captured.data);

    // The key is the caller's data buffer address, which HandleDisableEvent compares with its
    // input buffer address. The owner is the file the enable came through.
    EventRegistration reg{request->Set, request->Id, node, nullptr, false, irp->UserBuffer,
                          IoGetCurrentIrpStackLocation(irp)->FileObject};
    if (eventData->NotificationType == KSEVENTF_EVENT_HANDLE) {
        PVOID object = nullptr;
        // The handle is resolved in the requestor's mode with modify access. The reference is
        // kept, and it is dropped when the registration is dropped.
        status = ObReferenceObjectByHandle(eventData->EventHandle.Event, EVENT_MODIFY_STATE, *ExEventObjectType,
                                           irp->RequestorMode, &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
        reg.event = static_cast<PKEVENT>(object);
        reg.referenced = true;
    } else if (eventData->NotificationType == KSEVENTF_EVENT_OBJECT && irp->RequestorMode == KernelMode &&
               eventData->EventObject.Event != nullptr) {
        reg.event = eventData->EventObject.Event;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // Node events live on the filter, so that KsGenerateEvents on the filter
    // reaches them.
    KSPIN_LOCK* lock = pin && node == KSFILTER_NODE ? &pin->eventLock : &filter->eventLock;
    // The list is chosen with the same test as its lock, so each list is changed only under its
    // own spin lock.
    auto& list = pin && node == KSFILTER_NODE ? pin->events : filter->events;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    list.push_back(reg);
    KeReleaseSpinLock(lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS HandleDisableEvent(PIRP irp, Filter* filter, Pin* pin) {
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const void* key = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PFILE_OBJECT owner = stack->FileObject;
    if (stack->Parameters.DeviceIoControl.InputBufferLength == 0) {  // every registration of this handle
        DropEventsOf(filter, pin, owner);
        return STATUS_SUCCESS;
    }
    // A non-empty input must be at least a KSEVENTDATA with a non-null address, because that
    // address is the key.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KSEVENTDATA) || key == nullptr) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    std::vector<EventRegistration> gone;
    // Searches the filter's list, which holds filter and node events, and the pin's list when
    // there is a pin.
    for (auto [lock, list] : {std::pair{&filter->eventLock, &filter->events},
                              std::pair{pin ? &pin->eventLock : nullptr, pin ? &pin->events : nullptr}}) {
        if (lock == nullptr) continue;
        KIRQL irql;
        KeAcquireSpinLock(lock, &irql);
        for (auto it = list->begin(); it != list->end();) {
            if (it->key == key && it->owner == owner) {
                gone.push_back(*it);
                it = list->erase(it);
            } else {
                ++it;
            }
        }
        KeReleaseSpinLock(lock, irql);
    }
    // Dereferences happen after the spin locks are released.
    for (const EventRegistration& r : gone) {
        if (r.referenced) ObDereferenceObject(r.event);
    }
    // STATUS_UNSUCCESSFUL when no registration matched the key and handle.
    return gone.empty() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void DropEventsOf(Filter* filter, Pin* pin, PFILE_OBJECT owner) {
    std::vector<EventRegistration> gone;
    auto sweep = [&](KSPIN_LOCK* lock, std::vector<EventRegistration>& list) {
        KIRQL irql;
        KeAcquireSpinLock(lock, &irql);
        for (auto it = list.begin(); it != list.end();) {
            // A null owner drops every registration on the lists swept.
            if (owner == nullptr || it->owner == owner) {
                gone.push_back(*it);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
        KeReleaseSpinLock(lock, irql);
    };
    if (pin != nullptr) sweep(&pin->eventLock, pin->events);
    if (filter != nullptr) sweep(&filter->eventLock, filter->events);
    // As in HandleDisableEvent, the references are dropped only after both locks are released.
    for (const EventRegistration& r : gone) {
        if (r.referenced) ObDereferenceObject(r.event);
    }
}

}  // namespace ksclass

using namespace ksclass;

KSDDKAPI void KsGenerateEvents(PVOID Object, const GUID* EventSet, ULONG EventId, ULONG, PVOID,
                               PFNKSGENERATEEVENTCALLBACK CallBack, PVOID CallBackContext) {
    // Callers above DISPATCH_LEVEL trigger a verifier stop before any spin lock is taken.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) simk::VerifierStop("KsGenerateEvents at IRQL %u", unsigned(KeGetCurrentIrql()));
    if (Object == nullptr) return;
    // Bag sits at the same offset in every public record, as the header's static_assert states.
    // Reading it through PKSFILTER therefore also works for a pin, and the bag's kind picks the
    // list.
    auto* bag = static_cast<ObjectBag*>(static_cast<PKSFILTER>(Object)->Bag);
    KSPIN_LOCK* lock;
    std::vector<EventRegistration>* list;
    if (bag->kind == Kind::Filter) {
        auto* filter = static_cast<Filter*>(bag->owner);
        lock = &filter->eventLock;
        list = &filter->events;
    } else if (bag->kind == Kind::Pin) {
        auto* pin = static_cast<Pin*>(bag->owner);
        lock = &pin->eventLock;
        list = &pin->events;
    } else {
        // Objects other than filters and pins are ignored.
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    for (EventRegistration& r : *list) {
        // A null EventSet matches any set, but the event id must always match.
        if (r.id != EventId || (EventSet != nullptr && !(r.set == *EventSet))) continue;
        // The callback receives the registration itself, cast to a KSEVENT_ENTRY pointer.
        // Returning false skips that registration.
        if (CallBack != nullptr && !CallBack(CallBackContext, reinterpret_cast<PKSEVENT_ENTRY>(&r))) continue;
        // Each selected event is signalled while the list's spin lock is still held.
        KeSetEvent(r.event, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(lock, irql);
}
