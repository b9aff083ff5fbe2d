// Filters: one KsFilter per KsFilterBlob that nembra describes (a sound
// device or a MIDI port), published as a kernel-streaming filter factory
// with its device interfaces; one KsFilterContext per open instance of it.
//
// A KsFilter belongs to its factory's object bag from the end of
// CreateFilter, so deleting the factory (DestroyFilter, or the device going
// away) frees it; the factory outlives DestroyFilter while instances are
// open. The filter handle nembra keeps is the KsFilter pointer.
#pragma once

#include "ks_descriptors.h"
#include "ks_host_interface.h"
#include "ks_object.h"
#include "ks_pin.h"

class KsDeviceContext;

// Checks a description before anything is built from it: the kinds,
// directions and counts a filter can be built from, and every string
// terminated inside its field. STATUS_INVALID_PARAMETER otherwise.
NTSTATUS ValidateFilterBlob(const KsFilterBlob& blob);

class KsFilter : public KsObject {
public:
    ~KsFilter() override;

    // Builds the filter of the blob's kind and direction (zeroed
    // NonPagedPoolNx, "KnKn"); STATUS_NOT_SUPPORTED for a kind without a
    // class, STATUS_INSUFFICIENT_RESOURCES without pool.
    static NTSTATUS Create(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob, KsFilter** filter);

    // Creates the kernel-streaming factory of the filter and hands the filter
    // to the factory's bag. *created tells whether the factory took it.
    virtual NTSTATUS CreateFactory(bool* created);
    virtual KsFilterDescriptorBuilder* GetBuilder();
    virtual const GUID* GetBridgeCategory();

    PKSFILTERFACTORY Factory() const { return m_factory; }
    KsDeviceContext* Device() const { return m_device; }
    const KsFilterBlob& Blob() const { return m_blob; }
    ULONG64 OwnerId() const { return m_ownerId; }
    // The symbolic link of the filter's KSCATEGORY_AUDIO interface (empty
    // until it is registered).
    const WCHAR* AudioLinkName() const { return m_linkName != nullptr ? m_linkName : u""; }
    // Keeps a copy of the link name (paged pool, "KnSB").
    NTSTATUS KeepLinkName(const UNICODE_STRING& link);

    // Deletes the factory, which frees this filter.
    void DeleteFactory();

protected:
    KsFilter(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob, KsBuilderVariant variant);

    PKSFILTERFACTORY m_factory;
    KsDeviceContext* m_device;
    WCHAR* m_linkName;
    ULONG m_linkNameBytes;
    KsFilterBlob m_blob;
    ULONG64 m_ownerId;
    KsFilterDescriptorBuilder m_builder;
};

// The filter classes. They differ only in the descriptors they build.
class KsAudioFilter final : public KsFilter {
public:
    KsAudioFilter(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob);
};

class KsSpdifRenderFilter final : public KsFilter {
public:
    KsSpdifRenderFilter(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob);
};

class KsMidiFilter final : public KsFilter {
public:
    KsMidiFilter(KsDeviceContext* device, ULONG64 ownerId, const KsFilterBlob& blob);
};

// One open instance of a filter (KSFILTER.Context).
class KsFilterContext final : public KsObject {
public:
    KsFilterContext(PKSFILTER filter, ULONG64 ownerId);
    ~KsFilterContext() override = default;

    virtual NTSTATUS DataIntersection(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE ourRange,
                                      ULONG bufferSize, PVOID data, PULONG dataSize);
    virtual void NotifyControlChange();
    virtual void NotifyJackInfoChange();

    PKSFILTER KsFilterObject() const { return m_filter; }
    ULONG64 OwnerId() const { return m_ownerId; }
    KsPinList& Pins() { return m_pins; }

    // The KsFilter of the instance's factory, or null.
    KsFilter* Filter() const;

private:
    PKSFILTER m_filter;
    ULONG64 m_ownerId;
    KsPinList m_pins;
};

// The KSFILTER dispatch Create routine of every filter descriptor.
NTSTATUS KsFilterInstanceCreate(PKSFILTER filter, PIRP irp);
// The intersect handler of every streaming pin: forwards to the filter's
// own class through its instance context.
NTSTATUS KsFilterIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE ourRange,
                           ULONG bufferSize, PVOID data, PULONG dataSize);
