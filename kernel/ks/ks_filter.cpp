/*
 * Publishes each sound device or MIDI port that nembra describes as a kernel-streaming filter
 * factory, and routes calls from open instances and from nembra back to the matching filter.
 * CreateFilter validates the blob, builds the KsFilter subclass for its kind and direction,
 * registers the device interfaces and then creates the factory, whose object bag owns the filter
 * from then on. Opening an instance attaches a KsFilterContext that reaches its KsFilter through
 * the parent factory's Context, which is how intersection requests get to the descriptor builder.
 * DestroyFilter and the change notifications find a filter by comparing factory Context values
 * with the handle under the device mutex, so the handle itself is never dereferenced.
 */
#include "ks_filter.h"

#include "ks_device.h"
#include "ks_interfaces.h"

namespace {

// True only when a NUL appears within the first chars elements, so a field filled to its end with
// no terminator fails.
bool Terminated(const WCHAR* text, ULONG chars) {
    for (ULONG i = 0; i < chars; ++i) {
        if (text[i] == 0) return true;
    }
    return false;
}

// The KsFilter of a factory, when the factory is one of ours.
KsFilter* FilterOfFactory(PKSFILTERFACTORY factory) {
    // The kind tag lets ContextAs turn down a Context that is not a KsFilter; a null factory gives
    // null without a lookup.
    return factory != nullptr ? ContextAs<KsFilter>(factory->Context, kKsFilterKind) : nullptr;
}

}  // namespace

// Counts are checked before the per-format loop, so that loop never reads past
// KS_FILTER_MAX_FORMATS entries of Formats.
NTSTATUS ValidateFilterBlob(const KsFilterBlob& blob) {
    if (blob.Kind != KS_FILTER_KIND_AUDIO && blob.Kind != KS_FILTER_KIND_DIGITAL_AUDIO &&
        blob.Kind != KS_FILTER_KIND_MIDI) {
        return STATUS_INVALID_PARAMETER;
    }
    if (blob.Direction != KS_FILTER_DIRECTION_CAPTURE && blob.Direction != KS_FILTER_DIRECTION_RENDER) {
        return STATUS_INVALID_PARAMETER;
    }
    if (blob.ChannelCount > KS_FILTER_MAX_CHANNELS || blob.FormatCount > KS_FILTER_MAX_FORMATS ||
        blob.JackCount > KS_FILTER_MAX_JACKS) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < blob.FormatCount; ++i) {
        if (blob.Formats[i].RateCount > KS_FILTER_MAX_RATES) return STATUS_INVALID_PARAMETER;
    }
    // All three string fields must end inside their own arrays, so later code can treat them as
    // NUL-terminated.
    if (!Terminated(blob.ReferenceString, KS_FILTER_REFERENCE_CHARS) ||
        !Terminated(blob.FriendlyName, KS_FILTER_FRIENDLY_NAME_CHARS) ||
        !Terminated(blob.RegistrySubkey, KS_FILTER_SUBKEY_CHARS)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// KsFilter

KsFilter::KsFilter(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob, KsBuilderVariant variant)
    : KsObject(kKsFilterKind),
      m_factory(nullptr),
      m_device(device),
      m_linkName(nullptr),
      m_linkNameBytes(0),
      m_blob(blob),
      m_ownerId(ownerId),
      m_builder(variant, m_blob) {}

KsFilter::~KsFilter() {
    // The copy comes from KeepLinkName, which allocates it with the same tag.
    if (m_linkName != nullptr) ExFreePoolWithTag(m_linkName, kLinkNameTag);
}

// ValidateFilterBlob lets only render and capture through, so anything that is not capture here is
// render.
KsAudioFilter::KsAudioFilter(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob)
    : KsFilter(device, ownerId, blob,
               blob.Direction != KS_FILTER_DIRECTION_CAPTURE ? KsBuilderVariant::RenderAudio
                                                             : KsBuilderVariant::CaptureAudio) {}

KsSpdifRenderFilter::KsSpdifRenderFilter(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob)
    : KsFilter(device, ownerId, blob, KsBuilderVariant::DigitalRender) {}

KsMidiFilter::KsMidiFilter(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob)
    : KsFilter(device, ownerId, blob,
               blob.Direction != KS_FILTER_DIRECTION_CAPTURE ? KsBuilderVariant::MidiRender
                                                             : KsBuilderVariant::MidiCapture) {}

// The out pointer is cleared first, so every failure leaves it null. Digital capture deliberately
// takes KsAudioFilter, which then picks the capture audio variant from the direction.
NTSTATUS KsFilter::Create(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob, KsFilter** filter) {
    *filter = nullptr;
    const bool render = blob.Direction != KS_FILTER_DIRECTION_CAPTURE;
    switch (blob.Kind) {
    case KS_FILTER_KIND_AUDIO:
        *filter = NewKsObject<KsAudioFilter>(kFilterTag, device, ownerId, blob);
        break;
    case KS_FILTER_KIND_DIGITAL_AUDIO:
        // Captured digital audio is ordinary audio.
        if (render) {
            *filter = NewKsObject<KsSpdifRenderFilter>(kFilterTag, device, ownerId, blob);
        } else {
            *filter = NewKsObject<KsAudioFilter>(kFilterTag, device, ownerId, blob);
        }
        break;
    case KS_FILTER_KIND_MIDI:
        *filter = NewKsObject<KsMidiFilter>(kFilterTag, device, ownerId, blob);
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    // NewKsObject giving null is the only way a supported kind fails here.
    return *filter != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

KsFilterDescriptorBuilder* KsFilter::GetBuilder() { return &m_builder; }

const GUID* KsFilter::GetBridgeCategory() { return m_builder.BridgeCategory(); }

// Any earlier copy is freed first, so a second call replaces the name; if the new allocation
// fails, the old one is already gone and AudioLinkName returns the empty string.
NTSTATUS KsFilter::KeepLinkName(const UNICODE_STRING& link) {
    if (m_linkName != nullptr) {
        ExFreePoolWithTag(m_linkName, kLinkNameTag);
        m_linkName = nullptr;
        m_linkNameBytes = 0;
    }
    // One extra WCHAR for the terminator, which the zeroed pool supplies: a 10-character link
    // (Length 20) takes 22 bytes with the last WCHAR zero.
    const ULONG bytes = link.Length + sizeof(WCHAR);
    m_linkName = static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, bytes, kLinkNameTag));
    if (m_linkName == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(m_linkName, link.Buffer, link.Length);
    m_linkNameBytes = bytes;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
NTSTATUS KsFilter::CreateFactory(bool* created) {
    FW_PASSIVE_CODE();
    *created = false;
    KsFilterDescriptorBuilder* builder = GetBuilder();
    if (builder == nullptr) return STATUS_UNSUCCESSFUL;
    PKSDEVICE device = m_device->Device();
    // Creation, bag handoff and the Context assignment all happen under the device mutex, so
    // DestroyFilter and Notify, which match factories under the same mutex, see the factory with
    // its Context already set.
    KsAcquireDevice(device);
    NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, builder->Descriptor(),
                                            m_blob.ReferenceString, nullptr, 0, nullptr, nullptr, &m_factory);
    if (NT_SUCCESS(status)) {
        // From here, freeing the factory frees this filter through FreeKsObject.
        status = KsAddItemToObjectBag(m_factory->Bag, this, FreeKsObject);
        if (!NT_SUCCESS(status)) {
            // The bag did not take the filter, so the factory is removed and created stays false;
            // the caller then deletes the filter itself.
            KsFreeObjectCreateItemsByContext(KsGetDeviceHeader(device->FunctionalDeviceObject), m_factory);
            m_factory = nullptr;
        } else {
            *created = true;
            // Until this is set, FilterOfFactory finds no owner and KsFilterInstanceCreate refuses
            // to open the factory.
            m_factory->Context = this;
            // A failure here leaves created true, so the caller deletes the factory, which frees
            // the filter, instead of deleting the filter twice.
            status = KsFilterFactorySetDeviceClassesState(m_factory, TRUE);
        }
    } else {
        m_factory = nullptr;
    }
    KsReleaseDevice(device);
    return status;
}

// Device mutex not held. Frees this filter (at once, or with the factory's
// last open instance).
void KsFilter::DeleteFactory() {
    PKSDEVICE device = m_device->Device();
    KsAcquireDevice(device);
    if (m_factory != nullptr) {
        // The factory's bag frees this filter, so nothing may touch members after this call.
        KsFreeObjectCreateItemsByContext(KsGetDeviceHeader(device->FunctionalDeviceObject), m_factory);
    }
    KsReleaseDevice(device);
}

// ---------------------------------------------------------------------------
// Filter instances

KsFilterContext::KsFilterContext(PKSFILTER filter, ULONG64 ownerId)
    : KsObject(kKsFilterContextKind), m_filter(filter), m_ownerId(ownerId), m_pins{nullptr, nullptr, 0} {}

KsFilter* KsFilterContext::Filter() const {
    // An instance's parent is its factory, and the factory's Context is the KsFilter.
    return FilterOfFactory(static_cast<PKSFILTERFACTORY>(KsGetParent(m_filter)));
}

NTSTATUS KsFilterContext::DataIntersection(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE ourRange,
                                           ULONG bufferSize, PVOID data, PULONG dataSize) {
    KsFilter* filter = Filter();
    KsFilterDescriptorBuilder* builder = filter != nullptr ? filter->GetBuilder() : nullptr;
    if (builder == nullptr) return STATUS_UNSUCCESSFUL;
    return builder->DataIntersection(irp, pin, callerRange, ourRange, bufferSize, data, dataSize);
}

void KsFilterContext::NotifyControlChange() {
    KsGenerateEvents(m_filter, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);
}

void KsFilterContext::NotifyJackInfoChange() {
    KsGenerateEvents(m_filter, &KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, 0, nullptr, nullptr,
                     nullptr);
}

// PASSIVE_LEVEL, from the class's filter open.
NTSTATUS KsFilterInstanceCreate(PKSFILTER filter, PIRP) {
    FW_PASSIVE_CODE();
    // Cleared first so that every refusal leaves no stale Context for KsFilterIntersect or Notify
    // to read.
    filter->Context = nullptr;
    auto* factory = static_cast<PKSFILTERFACTORY>(KsGetParent(filter));
    if (KsGetDevice(filter) == nullptr || factory == nullptr) return STATUS_INVALID_PARAMETER;
    // A factory whose filter has not taken it yet cannot name an owner.
    KsFilter* owner = FilterOfFactory(factory);
    if (owner == nullptr) return STATUS_INVALID_PARAMETER;
    // The owner id is copied in, so the instance keeps it without going back to the KsFilter.
    auto* context = NewKsObject<KsFilterContext>(kContextTag, filter, owner->OwnerId());
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Once the bag holds the context, the filter's teardown frees it; on failure it is freed here
    // because nothing else owns it.
    const NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, FreeKsObject);
    if (!NT_SUCCESS(status)) {
        delete context;
        return status;
    }
    filter->Context = context;
    return status;
}

NTSTATUS KsFilterIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE ourRange,
                           ULONG bufferSize, PVOID data, PULONG dataSize) {
    // The class passes the KSFILTER as the intersect handler's context.
    auto* filter = static_cast<PKSFILTER>(context);
    auto* instance =
        filter != nullptr ? ContextAs<KsFilterContext>(filter->Context, kKsFilterContextKind) : nullptr;
    if (instance == nullptr) return STATUS_UNSUCCESSFUL;
    return instance->DataIntersection(irp, pin, callerRange, ourRange, bufferSize, data, dataSize);
}

// ---------------------------------------------------------------------------
// KsCallbackInterface: filters

// PASSIVE_LEVEL, from nembra's connect work item under its driver-wide mutex.
NTSTATUS KsDeviceContext::CreateFilter(KsFilter** handle, ULONG64 ownerId, const KsFilterBlob* blob) {
    // Steps run in order: validate, build, check the builder, register interfaces, create the
    // factory. Until CreateFactory hands the filter to the bag this method owns it and deletes it
    // on failure.
    FW_PASSIVE_CODE();
    if (handle == nullptr || blob == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ValidateFilterBlob(*blob);
    if (!NT_SUCCESS(status)) return status;

    KsFilter* filter = nullptr;
    status = KsFilter::Create(this, ownerId, *blob, &filter);
    if (!NT_SUCCESS(status)) return status;
    if (filter->GetBuilder() == nullptr) {
        delete filter;
        return STATUS_UNSUCCESSFUL;
    }
    const bool render = filter->Blob().Direction == KS_FILTER_DIRECTION_RENDER;
    // The render or capture category is registered only after the audio category succeeds; either
    // failure deletes the filter.
    status = RegisterFilterInterface(filter, KSCATEGORY_AUDIO, true);
    if (NT_SUCCESS(status)) {
        status = RegisterFilterInterface(filter, render ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE, false);
    }
    if (!NT_SUCCESS(status)) {
        delete filter;
        return status;
    }
    bool created = false;
    status = filter->CreateFactory(&created);
    if (!NT_SUCCESS(status)) {
        // With created set the bag owns the filter, so DeleteFactory frees it and a direct delete
        // would free it twice.
        if (created) {
            filter->DeleteFactory();
        } else {
            delete filter;
        }
        return status;
    }
    *handle = filter;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, under nembra's driver-wide mutex. A handle that is not one
// of the device's factories (its factory already went with a stop) is left
// alone rather than followed.
void KsDeviceContext::DestroyFilter(KsFilter* handle) {
    FW_PASSIVE_CODE();
    if (handle == nullptr) return;
    KsAcquireDevice(m_device);
    for (auto* factory = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(m_device)); factory != nullptr;
         factory = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(factory))) {
        // Only factory Context values are compared, so a handle whose factory is already gone
        // matches nothing and nothing is freed.
        if (factory->Context == handle) {
            KsFreeObjectCreateItemsByContext(KsGetDeviceHeader(m_device->FunctionalDeviceObject), factory);
            // Each filter has one factory, so the walk stops at the first match.
            break;
        }
    }
    KsReleaseDevice(m_device);
}

// Volume and mute changes both raise the audio control-change event on the filter's instances.
void KsDeviceContext::NotifyVolumeChange(KsFilter* filter) { Notify(filter, Notification::ControlChange); }
void KsDeviceContext::NotifyMuteChange(KsFilter* filter) { Notify(filter, Notification::ControlChange); }
void KsDeviceContext::NotifyJackChange(KsFilter* filter) { Notify(filter, Notification::JackInfoChange); }

// PASSIVE_LEVEL, from nembra's timer and work items.
void KsDeviceContext::Notify(KsFilter* handle, Notification what) {
    FW_PASSIVE_CODE();
    if (handle == nullptr) return;
    KsAcquireDevice(m_device);
    for (auto* factory = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(m_device)); factory != nullptr;
         factory = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(factory))) {
        // As in DestroyFilter, the handle is only compared with each factory's Context, never
        // followed.
        if (factory->Context != handle) continue;
        for (auto* instance = static_cast<PKSFILTER>(KsGetFirstChild(factory)); instance != nullptr;
             instance = static_cast<PKSFILTER>(KsGetNextSibling(instance))) {
            // Instances whose Context is not a KsFilterContext, such as one whose create failed,
            // are skipped.
            auto* context = ContextAs<KsFilterContext>(instance->Context, kKsFilterContextKind);
            if (context == nullptr) continue;
            if (what == Notification::ControlChange) {
                context->NotifyControlChange();
            } else {
                context->NotifyJackInfoChange();
            }
        }
        // Stops after the one matching factory, whether or not it had open instances.
        break;
    }
    KsReleaseDevice(m_device);
}
