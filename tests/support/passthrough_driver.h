// The plain-WDM test driver every machine test builds on: the few routines a
// WDM driver is made of (complete, pass down, forward and wait, remove), and
// a pass-through function driver made of them, with hooks for what a test
// wants to see or do at start and removal.
//
// Written against wdm.h only, so it can also be built into a driver image.
#pragma once

#include <wdm.h>

namespace wdmtest {

// Completes the IRP with the status and information given; returns the status.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// Hands the IRP to the device below unchanged.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);

// Hands a power IRP to the device below (after starting the next one).
NTSTATUS PassPowerDown(PDEVICE_OBJECT lower, PIRP irp);

// Sends the IRP to the device below and waits until it has come back; the IRP
// stays with the caller, who completes it.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

// The REMOVE of a function driver or filter: passes it down, then detaches
// from the device below and deletes its own device object.
NTSTATUS PassRemoveDownAndDelete(PDEVICE_OBJECT self, PDEVICE_OBJECT lower, PIRP irp);

// What a test hooks into the pass-through function driver. Hooks run at
// PASSIVE_LEVEL in the PnP request's thread.
struct PassThroughHooks {
    // After the device below started the device; the result completes START.
    NTSTATUS (*started)(PDEVICE_OBJECT fdo, PDEVICE_OBJECT lower) = nullptr;
    // When REMOVE arrives, before it goes down.
    void (*removing)(PDEVICE_OBJECT fdo) = nullptr;
};

// The device extension of the pass-through function driver.
struct PassThroughExtension {
    PDEVICE_OBJECT lower;
};

// Sets the hooks of the pass-through driver (none by default). The hooks are
// shared by every pass-through driver loaded in the process.
void SetPassThroughHooks(const PassThroughHooks& hooks);

// The entry of the pass-through function driver: every request goes down;
// START waits for the device below; REMOVE detaches and deletes.
DRIVER_INITIALIZE PassThroughEntry;

}  // namespace wdmtest
