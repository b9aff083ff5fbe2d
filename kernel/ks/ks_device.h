// The kernel-streaming device of nembraks: its context object, the binding
// to nembra's host interface, and the device dispatch (add, start, stop and
// remove, set power).
//
// At start the device asks the device below it (nembra's kernel-streaming
// child) for GUID_KS_HOST_INTERFACE with a KsHostInterfaceRecord that carries
// this context's KsCallbackInterface; nembra answers with its
// KsHostInterface and, once told to connect, creates one filter per sound
// device and MIDI port through the callback object (ks_filter.cpp).
//
// Locks: the kernel-streaming device mutex (KsAcquireDevice) guards every
// walk of the device's factories, filters and pins. No call into nembra is
// made while it is held, because nembra calls back into this driver with
// its own driver-wide mutex held (filter creation takes the device mutex).
#pragma once

#include "ks_host_interface.h"
#include "ks_object.h"

class KsPin;

class KsDeviceContext final : public KsObject, public KsCallbackInterface {
public:
    explicit KsDeviceContext(PKSDEVICE device);
    ~KsDeviceContext() override = default;

    static KsDeviceContext* FromDevice(PKSDEVICE device);
    static KsDeviceContext* FromCallback(KsCallbackInterface* callback) {
        return static_cast<KsDeviceContext*>(callback);
    }

    PKSDEVICE Device() const { return m_device; }
    // The bound host, or null; read without a lock (stop clears it atomically).
    KsHostInterface* Host() const { return __atomic_load_n(&m_host, __ATOMIC_ACQUIRE); }

    // Binding at start; its status is the start's.
    NTSTATUS Bind();
    // Takes the host pointer back and releases it; a second call does nothing.
    void Unbind();
    // Deletes every filter factory this driver created on the device.
    void DeleteFactories();
    // Brings every pin of the device down (power != D0: Stop, Close) or back
    // (D0: Acquire, and Run for running pins).
    void WalkPins(DEVICE_POWER_STATE to);

    static KsPin* NextPin(KsPin* pin);
    // Pin list membership while no walk runs (see ks_pin.h).
    void WaitForPinWalks();  // device mutex held; returns with it held
    ULONG PinWalks() const { return m_pinWalks; }

    // KsCallbackInterface
    ULONG GetVersion() override;
    NTSTATUS Reserved1() override;
    void SetDiagnosticLevel(ULONG level) override;
    NTSTATUS Reserved3() override;
    NTSTATUS CreateFilter(KsFilter** filter, ULONG64 ownerId, const KsFilterBlob* blob) override;
    void DestroyFilter(KsFilter* filter) override;
    KsStreamBuffer* GetBuffer(KsPin* pin) override;
    void ReleaseBuffer(KsPin* pin, KsStreamBuffer* buffer) override;
    void NotifyVolumeChange(KsFilter* filter) override;
    void NotifyMuteChange(KsFilter* filter) override;
    void NotifyJackChange(KsFilter* filter) override;
    void Reserved11(ULONG value) override;

private:
    enum class Notification { ControlChange, JackInfoChange };
    void Notify(KsFilter* filter, Notification what);

    PKSDEVICE m_device;
    KsHostInterfaceRecord m_record;
    KsHostInterface* m_host;
    ULONG m_pinWalks;      // walks running (device mutex)
    KEVENT m_walksDone;    // signalled while no walk runs
};

// The device dispatch routines of the kernel-streaming device descriptor.
NTSTATUS KsDeviceAdd(PKSDEVICE device);
NTSTATUS KsDeviceStart(PKSDEVICE device, PIRP irp, PVOID translatedResources, PVOID untranslatedResources);
void KsDeviceStop(PKSDEVICE device, PIRP irp);
void KsDeviceSetPower(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);

// The device descriptor DriverEntry hands to KsInitializeDriver.
const KSDEVICE_DESCRIPTOR& KsDeviceDescriptor();
