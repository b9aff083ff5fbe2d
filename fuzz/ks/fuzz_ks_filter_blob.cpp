// Arbitrary filter descriptions through nembraks's check and, for every
// description it accepts, the descriptor building of every filter class: a
// crash or a sanitizer report is a finding. Every byte the built descriptors
// point at is read, so a count that reaches past its array shows.
//
// Input: the bytes of a KsFilterBlob (missing bytes are 0, extra bytes are
// ignored). Its device object pointer is cleared: it names a kernel object.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "ks_descriptors.h"
#include "ks_filter.h"

namespace {

volatile std::uint8_t g_sink;

void Touch(const void* p, std::size_t bytes) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < bytes; ++i) x ^= b[i];
    g_sink = x;
}

void TouchAutomation(const KSAUTOMATION_TABLE* table) {
    if (table == nullptr) return;
    for (ULONG s = 0; s < table->PropertySetsCount; ++s) {
        const KSPROPERTY_SET& set = table->PropertySets[s];
        Touch(set.Set, sizeof(GUID));
        for (ULONG i = 0; i < set.PropertiesCount; ++i) {
            const KSPROPERTY_ITEM& item = set.PropertyItem[i];
            Touch(&item, sizeof item);
            if (item.Values == nullptr) continue;
            for (ULONG l = 0; l < item.Values->MembersListCount; ++l) {
                const KSPROPERTY_MEMBERSLIST& list = item.Values->MembersList[l];
                Touch(list.Members, list.MembersHeader.MembersSize * list.MembersHeader.MembersCount);
            }
        }
    }
    for (ULONG s = 0; s < table->EventSetsCount; ++s) {
        Touch(table->EventSets[s].Set, sizeof(GUID));
        Touch(table->EventSets[s].EventItem, table->EventSets[s].EventsCount * sizeof(KSEVENT_ITEM));
    }
}

void TouchDescriptors(const KsFilterDescriptorBuilder& builder) {
    const KSFILTER_DESCRIPTOR* d = builder.Descriptor();
    TouchAutomation(d->AutomationTable);
    Touch(d->Categories, d->CategoriesCount * sizeof(GUID));
    for (ULONG p = 0; p < d->PinDescriptorsCount; ++p) {
        const KSPIN_DESCRIPTOR_EX& pin = d->PinDescriptors[p];
        TouchAutomation(pin.AutomationTable);
        const KSPIN_DESCRIPTOR& desc = pin.PinDescriptor;
        Touch(desc.Interfaces, desc.InterfacesCount * sizeof(KSPIN_INTERFACE));
        for (ULONG r = 0; r < desc.DataRangesCount; ++r) Touch(desc.DataRanges[r], desc.DataRanges[r]->FormatSize);
        if (desc.Category != nullptr) Touch(desc.Category, sizeof(GUID));
        if (desc.Name != nullptr) Touch(desc.Name, sizeof(GUID));
    }
    for (ULONG n = 0; n < d->NodeDescriptorsCount; ++n) {
        TouchAutomation(d->NodeDescriptors[n].AutomationTable);
        Touch(d->NodeDescriptors[n].Type, sizeof(GUID));
    }
    Touch(d->Connections, d->ConnectionsCount * sizeof(KSTOPOLOGY_CONNECTION));
    ULONG bytes = 0;
    const UCHAR* volume = builder.VolumeDescription(&bytes);
    Touch(volume, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KsFilterBlob blob{};
    std::memcpy(&blob, data, size < sizeof blob ? size : sizeof blob);
    blob.DeviceObject = nullptr;
    if (!NT_SUCCESS(ValidateFilterBlob(blob))) return 0;
    for (KsBuilderVariant variant : {KsBuilderVariant::RenderAudio, KsBuilderVariant::CaptureAudio,
                                     KsBuilderVariant::DigitalRender, KsBuilderVariant::MidiRender,
                                     KsBuilderVariant::MidiCapture}) {
        // On the heap, so the sanitizer sees the builder's own bounds.
        auto* builder = new KsFilterDescriptorBuilder(variant, blob);
        TouchDescriptors(*builder);
        delete builder;
    }
    return 0;
}
