#include "ks_device.h"

#include "ks_filter.h"
#include "ks_pin.h"

namespace {

// Pins one step of a power walk collects on its stack. A device has a
// filter per sound device and MIDI port, each with a handful of open pins;
// more take further steps.
constexpr ULONG kWalkStepPins = 64;

}  // namespace

void FreeKsObject(PVOID object) { delete static_cast<KsObject*>(object); }

// ---------------------------------------------------------------------------
// Context

KsDeviceContext::KsDeviceContext(PKSDEVICE device)
    : KsObject(kKsDeviceContextKind), m_device(device), m_record{}, m_host(nullptr), m_pinWalks(0) {
    KeInitializeEvent(&m_walksDone, NotificationEvent, TRUE);
}

KsDeviceContext* KsDeviceContext::FromDevice(PKSDEVICE device) {
    return device != nullptr ? ContextAs<KsDeviceContext>(device->Context, kKsDeviceContextKind) : nullptr;
}

// PASSIVE_LEVEL, from the class's start handling (the lower stack started).
NTSTATUS KsDeviceContext::Bind() {
    FW_PASSIVE_CODE();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, m_device->NextDeviceObject, nullptr, 0, nullptr, &done,
                                            &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_KS_HOST_INTERFACE;
    next->Parameters.QueryInterface.Size = KS_HOST_INTERFACE_RECORD_SIZE;
    next->Parameters.QueryInterface.Version = KS_HOST_INTERFACE_VERSION;
    next->Parameters.QueryInterface.Interface = &m_record.Header;
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;

    RtlZeroMemory(&m_record, sizeof m_record);
    m_record.Header.Size = KS_HOST_INTERFACE_RECORD_SIZE;
    m_record.Header.Version = KS_HOST_INTERFACE_VERSION;
    m_record.CallbackInterface = this;

    // Plug and Play requires an unanswered query to read "not supported".
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    NTSTATUS status = IoCallDriver(m_device->NextDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    if (!NT_SUCCESS(status)) return status;

    KsHostInterface* host = m_record.HostInterface;
    // A success without an interface is nobody's answer.
    if (host == nullptr) return STATUS_NOT_SUPPORTED;
    if (host->GetVersion() != KS_HOST_INTERFACE_VERSION) {
        host->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_host), host);
    KeMemoryBarrier();
    return host->Connect();
}

void KsDeviceContext::Unbind() {
    auto* host = static_cast<KsHostInterface*>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_host),
                                                                         nullptr));
    KeMemoryBarrier();
    if (host != nullptr) host->Release();
}

// PASSIVE_LEVEL. Each deletion frees the factory's KsFilter unless instances
// are still open (then it goes with the last one); the filter handles nembra
// still holds are then no longer found among the device's factories.
void KsDeviceContext::DeleteFactories() {
    FW_PASSIVE_CODE();
    KsAcquireDevice(m_device);
    for (;;) {
        PKSFILTERFACTORY ours = nullptr;
        for (auto* f = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(m_device)); f != nullptr;
             f = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(f))) {
            if (ContextAs<KsFilter>(f->Context, kKsFilterKind) != nullptr) {
                ours = f;
                break;
            }
        }
        if (ours == nullptr) break;
        KsFreeObjectCreateItemsByContext(KsGetDeviceHeader(m_device->FunctionalDeviceObject), ours);
    }
    KsReleaseDevice(m_device);
}

namespace {

// Calls fn(pin) for every pin of every open instance of this driver's
// filters. Device mutex held.
template <class Fn>
void ForEachPin(PKSDEVICE device, Fn fn) {
    for (auto* factory = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(device)); factory != nullptr;
         factory = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(factory))) {
        KsFilter* filter = ContextAs<KsFilter>(factory->Context, kKsFilterKind);
        if (filter == nullptr || filter->Factory() == nullptr) continue;
        for (auto* instance = static_cast<PKSFILTER>(KsGetFirstChild(factory)); instance != nullptr;
             instance = static_cast<PKSFILTER>(KsGetNextSibling(instance))) {
            auto* context = ContextAs<KsFilterContext>(instance->Context, kKsFilterContextKind);
            if (context == nullptr) continue;
            for (KsPin* pin = context->Pins().first; pin != nullptr; pin = KsDeviceContext::NextPin(pin)) fn(pin);
        }
    }
}

}  // namespace

// PASSIVE_LEVEL. The pins are collected under the device mutex and their
// operations called after it is let go: they call nembra, which may be
// waiting for the device mutex under its own driver-wide mutex (filter
// creation). Pins stay in their lists while a walk runs (ks_pin.h), so the
// walk goes in steps of a stack's worth, each step going on after the last
// pin the step before handled; it needs no memory. Pins made while the walk
// runs are in STOP and come after it or are passed over.
void KsDeviceContext::WalkPins(DEVICE_POWER_STATE to) {
    FW_PASSIVE_CODE();
    KsAcquireDevice(m_device);
    if (m_pinWalks++ == 0) KeClearEvent(&m_walksDone);
    KsReleaseDevice(m_device);

    KsPin* last = nullptr;  // handled by the step before
    for (;;) {
        KsPin* pins[kWalkStepPins];
        ULONG count = 0;
        KsAcquireDevice(m_device);
        bool after = last == nullptr;
        bool more = false;
        ForEachPin(m_device, [&](KsPin* pin) {
            if (!after) {
                after = pin == last;
            } else if (count < kWalkStepPins) {
                pins[count++] = pin;
            } else {
                more = true;
            }
        });
        KsReleaseDevice(m_device);

        for (ULONG i = 0; i < count; ++i) {
            KsPin* pin = pins[i];
            if (to == PowerDeviceD0) {
                switch (pin->LastState()) {
                case KSSTATE_ACQUIRE:
                case KSSTATE_PAUSE:
                    pin->Acquire();
                    break;
                case KSSTATE_RUN:
                    pin->Acquire();
                    pin->Run();
                    break;
                default:
                    break;
                }
            } else {
                pin->Stop();
                pin->Close();
            }
        }
        if (!more || count == 0) break;
        last = pins[count - 1];
    }

    KsAcquireDevice(m_device);
    if (--m_pinWalks == 0) KeSetEvent(&m_walksDone, IO_NO_INCREMENT, FALSE);
    KsReleaseDevice(m_device);
}

KsPin* KsDeviceContext::NextPin(KsPin* pin) { return pin->m_link.next; }

void KsDeviceContext::WaitForPinWalks() {
    while (m_pinWalks != 0) {
        KsReleaseDevice(m_device);
        KeWaitForSingleObject(&m_walksDone, Executive, KernelMode, FALSE, nullptr);
        KsAcquireDevice(m_device);
    }
}

// ---------------------------------------------------------------------------
// KsCallbackInterface: the small operations (filters in ks_filter.cpp)

ULONG KsDeviceContext::GetVersion() { return KS_HOST_INTERFACE_VERSION; }
NTSTATUS KsDeviceContext::Reserved1() { return STATUS_SUCCESS; }
void KsDeviceContext::SetDiagnosticLevel(ULONG) {}
NTSTATUS KsDeviceContext::Reserved3() { return STATUS_SUCCESS; }
void KsDeviceContext::Reserved11(ULONG value) { SetDiagnosticLevel(value); }

// DISPATCH_LEVEL, from nembra's streaming path.
KsStreamBuffer* KsDeviceContext::GetBuffer(KsPin* pin) { return pin != nullptr ? pin->GetBuffer() : nullptr; }

void KsDeviceContext::ReleaseBuffer(KsPin* pin, KsStreamBuffer* buffer) {
    if (pin != nullptr) pin->ReleaseBuffer(buffer);
}

// ---------------------------------------------------------------------------
// Device dispatch

// PASSIVE_LEVEL, from the class's AddDevice.
NTSTATUS KsDeviceAdd(PKSDEVICE device) {
    FW_PASSIVE_CODE();
    auto* context = NewKsObject<KsDeviceContext>(kContextTag, device);
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KsAcquireDevice(device);
    const NTSTATUS status = KsAddItemToObjectBag(device->Bag, context, FreeKsObject);
    if (NT_SUCCESS(status)) device->Context = context;
    KsReleaseDevice(device);
    if (!NT_SUCCESS(status)) {
        delete context;
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsDeviceStart(PKSDEVICE device, PIRP, PVOID, PVOID) {
    KsDeviceContext* context = KsDeviceContext::FromDevice(device);
    if (context == nullptr) return STATUS_INVALID_DEVICE_STATE;
    return context->Bind();
}

// Stop and Remove. Every pin first leaves nembra's streams (so no lent
// buffer is left with nembra), then the factories go (nembra's filter
// handles no longer name any), then the host interface is released, after
// which nembra calls nothing of this driver. A second call finds nothing to
// do.
void KsDeviceStop(PKSDEVICE device, PIRP) {
    KsDeviceContext* context = KsDeviceContext::FromDevice(device);
    if (context == nullptr) return;
    context->WalkPins(PowerDeviceD3);
    context->DeleteFactories();
    context->Unbind();
}

void KsDeviceSetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE) {
    KsDeviceContext* context = KsDeviceContext::FromDevice(device);
    if (context != nullptr) context->WalkPins(to);
}

namespace {

const KSDEVICE_DISPATCH kDeviceDispatch = {
    KsDeviceAdd,      // Add
    KsDeviceStart,    // Start
    nullptr,          // PostStart
    nullptr,          // QueryStop
    nullptr,          // CancelStop
    KsDeviceStop,     // Stop
    nullptr,          // QueryRemove
    nullptr,          // CancelRemove
    KsDeviceStop,     // Remove
    nullptr,          // QueryCapabilities
    nullptr,          // SurpriseRemoval
    nullptr,          // QueryPower
    KsDeviceSetPower, // SetPower
    nullptr,          // QueryInterface
};

const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr, KSDEVICE_DESCRIPTOR_VERSION, 0};

}  // namespace

const KSDEVICE_DESCRIPTOR& KsDeviceDescriptor() { return kDeviceDescriptor; }
