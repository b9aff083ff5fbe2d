// Driver and device: KsInitializeDriver, AddDevice, Plug and Play and power
// requests, the device mutex, object bags and the walks between objects.
#include "ks_private.h"

#include "simkernel.h"

#include <algorithm>
#include <map>

namespace ksclass {

// Pool tag of the bag entries; KsAddItemToObjectBag allocates with it and EmptyBag and
// KsRemoveItemFromObjectBag free with it, so the three must agree.
constexpr ULONG kBagTag = POOL_TAG('K', 's', 'B', 'g');

namespace {

// Layout of the FDO's device extension; DeviceOf reads header, and clearing it (after a failed Add
// or at removal) makes later requests find no device.
struct DeviceExtension {
    KSDEVICE_HEADER header;  // the class's Device
    PVOID reserved;
};

// Maps each driver object to the descriptor given to KsInitializeDriver; AddDevice reads it and
// ClassUnload erases it, always under ClassLock. It is allocated once and never freed, so it
// outlives static destruction.
std::map<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*>& Descriptors() {
    static auto* map = new std::map<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*>;
    return *map;
}

// Completion routine for ForwardAndWait: it signals the waiter, and returning
// STATUS_MORE_PROCESSING_REQUIRED halts completion so the IRP stays owned here until the caller
// completes it with Complete.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request to the next lower driver and waits for its end; the IRP
// is ours again afterwards.
NTSTATUS ForwardAndWait(Device* device, PIRP irp) {
    // The event lives on this frame, which is safe because the routine waits for completion before
    // returning whenever the lower driver pends.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device->NextDeviceObject, irp);
    // Waits only on STATUS_PENDING; otherwise the lower driver finished synchronously and IoStatus
    // is already final.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Returns the status it set so dispatch routines can end with return Complete(...).
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The lower driver sees the same parameters, and with no completion routine set this driver no
// longer owns the IRP after the call.
NTSTATUS PassDown(Device* device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(device->NextDeviceObject, irp);
}

// Failures of IoSetDeviceInterfaceState are ignored here, unlike in
// KsFilterFactorySetDeviceClassesState.
void SetInterfaces(Factory* factory, bool enable) {
    for (UNICODE_STRING& link : factory->links) IoSetDeviceInterfaceState(&link, enable ? TRUE : FALSE);
}

// Returns a copy taken under ClassLock so callers can walk it and call into the minidriver without
// holding the lock.
std::vector<Factory*> LiveFactories(Device* device) {
    std::lock_guard<std::mutex> g(ClassLock());
    return device->factories;
}

// The caller must already have taken the factory out of its device's list and made sure it has no
// filters and none opening; the bag is emptied before the link strings from
// IoRegisterDeviceInterface are freed.
void DestroyFactory(Factory* factory) {
    EmptyBag(factory->bag);
    for (UNICODE_STRING& link : factory->links) RtlFreeUnicodeString(&link);
    delete factory;
}

// ---------------------------------------------------------------------------
// Plug and Play

NTSTATUS OnPnp(Device* device, PIRP irp) {
    // The descriptor or its Dispatch table may be absent, so every callback below is checked for
    // null first.
    const KSDEVICE_DISPATCH* dispatch = device->Descriptor ? device->Descriptor->Dispatch : nullptr;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower stack starts first so the resources exist before the minidriver's Start sees
        // them, translated first and raw second.
        NTSTATUS status = ForwardAndWait(device, irp);
        if (NT_SUCCESS(status) && dispatch && dispatch->Start) {
            status = dispatch->Start(device, irp, stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                                     stack->Parameters.StartDevice.AllocatedResources);
        }
        // Started is set and interfaces enabled only on success; factories created later enable
        // their own interfaces in KsCreateFilterFactory.
        if (NT_SUCCESS(status)) {
            device->Started = TRUE;
            for (Factory* f : LiveFactories(device)) SetInterfaces(f, true);
            if (dispatch && dispatch->PostStart) dispatch->PostStart(device);
        }
        // Keeps the Information the lower stack set.
        return Complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
        PFNKSDEVICEIRP query = nullptr;
        // A failing QueryStop or QueryRemove vetoes the request, which is completed here and never
        // passed down.
        if (dispatch) query = stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? dispatch->QueryStop : dispatch->QueryRemove;
        NTSTATUS status = query ? query(device, irp) : STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return Complete(irp, status);
        // PnP requires success in IoStatus before a query is passed down.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
        // The lower stack cancels first; the status completed is the lower stack's, because the
        // minidriver's cancel callback returns nothing.
        NTSTATUS status = ForwardAndWait(device, irp);
        PFNKSDEVICEIRPVOID cancel = nullptr;
        if (dispatch) cancel = stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE ? dispatch->CancelStop : dispatch->CancelRemove;
        if (cancel) cancel(device, irp);
        return Complete(irp, status);
    }
    case IRP_MN_STOP_DEVICE:
        // Acts only once while started, so a second stop just passes down.
        if (device->Started) {
            for (Factory* f : LiveFactories(device)) SetInterfaces(f, false);
            if (dispatch && dispatch->Stop) dispatch->Stop(device, irp);
            device->Started = FALSE;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        // Started stays TRUE here, so the later REMOVE_DEVICE still calls Stop.
        for (Factory* f : LiveFactories(device)) SetInterfaces(f, false);
        if (dispatch && dispatch->SurpriseRemoval) dispatch->SurpriseRemoval(device, irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The minidriver's callbacks run without the device mutex held.
        for (Factory* f : LiveFactories(device)) SetInterfaces(f, false);
        // Stop runs during removal only if the device was never stopped, for example after a
        // surprise removal.
        if (device->Started && dispatch && dispatch->Stop) dispatch->Stop(device, irp);
        device->Started = FALSE;
        if (dispatch && dispatch->Remove) dispatch->Remove(device, irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The request goes down before teardown; its returned status is what this routine returns.
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(device->NextDeviceObject, irp);

        // Factories go first (their bags free what the minidriver put there);
        // one with open filters goes when its last filter closes.
        std::vector<Factory*> now;
        {
            // Every factory loses its create item and device pointer; one with open or opening
            // filters is destroyed later by FactoryFilterGone when its last filter closes.
            std::lock_guard<std::mutex> g(ClassLock());
            for (Factory* f : device->factories) {
                f->createItem = false;
                f->device = nullptr;
                if (f->filters.empty() && f->opening == 0) now.push_back(f);
            }
            device->factories.clear();
            // Both changes happen under the same lock as the factory updates, so other threads see
            // them together.
            device->removed = true;
        }
        // Destroyed outside ClassLock because EmptyBag takes it itself and the bag's free routines
        // run minidriver code.
        for (Factory* f : now) DestroyFactory(f);
        EmptyBag(device->bag);
        // Saved before the Device is deleted because IoDeleteDevice needs it afterwards.
        PDEVICE_OBJECT fdo = device->FunctionalDeviceObject;
        // Cleared before delete so DeviceOf returns null for any later request on this FDO.
        static_cast<DeviceExtension*>(fdo->DeviceExtension)->header = nullptr;
        IoDetachDevice(device->NextDeviceObject);
        delete device;
        IoDeleteDevice(fdo);
        return status;
    }
    // The lower stack fills the capabilities first and the minidriver may then adjust them.
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(device, irp);
        if (NT_SUCCESS(status) && dispatch && dispatch->QueryCapabilities) {
            status = dispatch->QueryCapabilities(device, irp, stack->Parameters.DeviceCapabilities.Capabilities);
        }
        return Complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_INTERFACE:
        // STATUS_NOT_SUPPORTED from the minidriver means it declines the interface and the request
        // goes down; any other status completes it here.
        if (dispatch && dispatch->QueryInterface) {
            NTSTATUS status = dispatch->QueryInterface(device, irp);
            if (status != STATUS_NOT_SUPPORTED) return Complete(irp, status, irp->IoStatus.Information);
        }
        return PassDown(device, irp);
    default:
        return PassDown(device, irp);
    }
}

// ---------------------------------------------------------------------------
// Power

void DeviceIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    // Completion of the device power IRP requested in SystemIrpDone: the context is the held
    // system IRP, which completes now with the device IRP's status.
    auto* systemIrp = static_cast<PIRP>(context);
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Status = ioStatus->Status;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

// Runs when the lower stack has finished a system power IRP. On success a set records the system
// state, and Working maps to D0 while every other state maps to D3, e.g. a set to
// PowerSystemSleeping3 requests D3 with the same minor function. Returning
// STATUS_MORE_PROCESSING_REQUIRED holds the system IRP until DeviceIrpDone completes it.
NTSTATUS SystemIrpDone(PDEVICE_OBJECT fdo, PIRP irp, PVOID context) {
    auto* device = static_cast<Device*>(context);
    // Needed because this completion routine may let the IRP finish after the dispatch routine
    // returned STATUS_PENDING.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        const SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
        if (stack->MinorFunction == IRP_MN_SET_POWER) device->SystemPowerState = system;
        POWER_STATE state;
        state.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        if (NT_SUCCESS(PoRequestPowerIrp(fdo, stack->MinorFunction, state, DeviceIrpDone, irp, nullptr))) {
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        // If no device IRP could be requested, the system IRP fails and completion continues
        // below.
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
}

NTSTATUS OnPower(Device* device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const KSDEVICE_DISPATCH* dispatch = device->Descriptor ? device->Descriptor->Dispatch : nullptr;
    const bool set = stack->MinorFunction == IRP_MN_SET_POWER;
    if ((set || stack->MinorFunction == IRP_MN_QUERY_POWER) && stack->Parameters.Power.Type == SystemPowerState) {
        // Marked pending before forwarding because SystemIrpDone may hold the IRP and finish it
        // later; this path therefore always returns STATUS_PENDING.
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemIrpDone, device, TRUE, TRUE, TRUE);
        PoCallDriver(device->NextDeviceObject, irp);
        return STATUS_PENDING;
    }
    if (set && stack->Parameters.Power.Type == DevicePowerState) {
        const DEVICE_POWER_STATE to = stack->Parameters.Power.State.DeviceState;
        const DEVICE_POWER_STATE from = device->DevicePowerState;
        // Device states grow toward less power, so to > from means powering down, e.g. from
        // PowerDeviceD0 to PowerDeviceD3.
        if (to > from) {  // down: the minidriver first, then the lower stack
            // Going down, the minidriver is told while the hardware still has power, and the IRP
            // then goes down without waiting.
            if (dispatch && dispatch->SetPower) dispatch->SetPower(device, irp, to, from);
            device->DevicePowerState = to;
            PoSetPowerState(device->FunctionalDeviceObject, DevicePowerState, stack->Parameters.Power.State);
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(device->NextDeviceObject, irp);
        }
        // up (or unchanged): the lower stack first
        NTSTATUS status = ForwardAndWait(device, irp);
        if (NT_SUCCESS(status) && to != from) {
            device->DevicePowerState = to;
            PoSetPowerState(device->FunctionalDeviceObject, DevicePowerState, stack->Parameters.Power.State);
            if (dispatch && dispatch->SetPower) dispatch->SetPower(device, irp, to, from);
        }
        PoStartNextPowerIrp(irp);
        return Complete(irp, status, irp->IoStatus.Information);
    }
    // Every other power IRP, including queries of device power, passes down untouched;
    // PoStartNextPowerIrp is called first as power IRPs require.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device->NextDeviceObject, irp);
}

// ---------------------------------------------------------------------------
// Dispatch entry points of every KS driver object

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    Device* device = DeviceOf(fdo);
    // DeviceOf returns null after removal or a failed AddDevice, and such requests fail here.
    if (device == nullptr) return Complete(irp, STATUS_NO_SUCH_DEVICE);
    return OnPnp(device, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
    Device* device = DeviceOf(fdo);
    if (device == nullptr) {
        // Even a refused power IRP must let the next one start.
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_NO_SUCH_DEVICE);
    }
    return OnPower(device, irp);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT fdo, PIRP irp) {
    Device* device = DeviceOf(fdo);
    if (device == nullptr) return Complete(irp, STATUS_NO_SUCH_DEVICE);
    return PassDown(device, irp);
}

// A driver without a registered descriptor still gets a device, only with no callbacks.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    const KSDEVICE_DESCRIPTOR* descriptor = nullptr;
    {
        std::lock_guard<std::mutex> g(ClassLock());
        auto it = Descriptors().find(driver);
        if (it != Descriptors().end()) descriptor = it->second;
    }
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), nullptr, FILE_DEVICE_KS,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    // If attaching fails the new device object is deleted and the PnP manager gets
    // STATUS_NO_SUCH_DEVICE.
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto* device = new Device;
    device->Descriptor = descriptor;
    // Bag points at the Device's own bag, which BagOf and KsGetDevice rely on to find the object's
    // kind and owner.
    device->Bag = &device->bag;
    device->Context = nullptr;
    device->FunctionalDeviceObject = fdo;
    device->PhysicalDeviceObject = pdo;
    device->NextDeviceObject = lower;
    device->Started = FALSE;
    device->SystemPowerState = PowerSystemWorking;
    device->DevicePowerState = PowerDeviceD0;
    // The device mutex that KsAcquireDevice and KsReleaseDevice use and whose OwnerThread
    // RequireDeviceMutex checks.
    KeInitializeMutex(&device->mutex, 0);
    // Set before Add so the minidriver's Add can already reach the device through
    // KsGetDeviceForDeviceObject.
    static_cast<DeviceExtension*>(fdo->DeviceExtension)->header = device;
    fdo->Flags |= DO_POWER_PAGABLE | DO_DIRECT_IO;

    // A failing Add is undone in reverse order, and the bag is emptied so whatever Add put there
    // is freed.
    if (descriptor && descriptor->Dispatch && descriptor->Dispatch->Add) {
        status = descriptor->Dispatch->Add(device);
        if (!NT_SUCCESS(status)) {
            EmptyBag(device->bag);
            static_cast<DeviceExtension*>(fdo->DeviceExtension)->header = nullptr;
            delete device;
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
            return status;
        }
    }
    // Requests can reach the FDO only once this flag is cleared, so it is cleared last, after a
    // successful Add.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Devices already created keep their own Descriptor pointer after this.
void ClassUnload(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> g(ClassLock());
    Descriptors().erase(driver);
}

}  // namespace

// Implemented with the filters and pins.
NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT fdo, PIRP irp);

// One process-wide lock for descriptors, factory, filter and pin lists and bags. std::mutex is not
// recursive, so no code holding it may call a function here that takes it again.
std::mutex& ClassLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Null-safe; returns null once the extension's header has been cleared.
Device* DeviceOf(PDEVICE_OBJECT fdo) {
    if (fdo == nullptr || fdo->DeviceExtension == nullptr) return nullptr;
    return static_cast<Device*>(static_cast<DeviceExtension*>(fdo->DeviceExtension)->header);
}

// Frees entries last-added first. Each entry is copied and its pool block freed under ClassLock,
// then the item is freed outside the lock so free routines can call bag functions; items with no
// free routine go to ExFreePool.
void EmptyBag(ObjectBag& bag) {
    for (;;) {
        ObjectBag::Item item;
        {
            std::lock_guard<std::mutex> g(ClassLock());
            if (bag.items.empty()) return;
            item = *bag.items.back();
            ExFreePoolWithTag(bag.items.back(), kBagTag);
            bag.items.pop_back();
        }
        if (item.free) {
            item.free(item.item);
        } else {
            ExFreePool(item.item);
        }
    }
}

// Called by the filter code when a factory's last filter has closed.
void FactoryFilterGone(Factory* factory) {
    bool destroy;
    {
        std::lock_guard<std::mutex> g(ClassLock());
        // The factory goes only if its create item is gone (device removal or
        // KsFreeObjectCreateItemsByContext), it has no filters and none is opening.
        destroy = !factory->createItem && factory->filters.empty() && factory->opening == 0;
    }
    if (destroy) DestroyFactory(factory);
}

}  // namespace ksclass

using namespace ksclass;

namespace {

// Every object is read through the KSDEVICE layout to find its Bag; the bag's kind and owner then
// say what the object really is.
ObjectBag* BagOf(PVOID object) {
    if (object == nullptr) return nullptr;
    return static_cast<ObjectBag*>(static_cast<PKSDEVICE>(object)->Bag);
}

// Walks between objects need the device mutex, or the lists change under
// the walker.
void RequireDeviceMutex(PVOID object, const char* routine) {
    // The check applies only when a device is found; objects under a removed device have none and
    // pass unchecked.
    auto* device = static_cast<Device*>(KsGetDevice(object));
    if (device != nullptr && device->mutex.OwnerThread != KeGetCurrentThread()) {
        simk::VerifierStop("%s without the device mutex", routine);
    }
}

}  // namespace

// A later call for the same driver object replaces the descriptor, and a null descriptor gives
// devices with no callbacks.
KSDDKAPI NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, const KSDEVICE_DESCRIPTOR* Descriptor) {
    if (DriverObject == nullptr || DriverObject->DriverExtension == nullptr) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(ClassLock());
        Descriptors()[DriverObject] = Descriptor;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = ClassUnload;
    return STATUS_SUCCESS;
}

KSDDKAPI void KsAcquireDevice(PKSDEVICE Device) {
    // A kernel mutex may be reacquired by the thread that owns it, so nested acquires need
    // matching releases.
    KeWaitForSingleObject(&static_cast<ksclass::Device*>(Device)->mutex, Executive, KernelMode, FALSE, nullptr);
}

KSDDKAPI void KsReleaseDevice(PKSDEVICE Device) { KeReleaseMutex(&static_cast<ksclass::Device*>(Device)->mutex, FALSE); }

// Walks up the owner chain under ClassLock; after removal a factory's device is null, so its
// filters and pins also return null.
KSDDKAPI PKSDEVICE KsGetDevice(PVOID Object) {
    ObjectBag* bag = BagOf(Object);
    if (bag == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(ClassLock());
    switch (bag->kind) {
    case Kind::Device: return static_cast<Device*>(bag->owner);
    case Kind::Factory: return static_cast<Factory*>(bag->owner)->device;
    case Kind::Filter: return static_cast<Filter*>(bag->owner)->factory->device;
    case Kind::Pin: return static_cast<Pin*>(bag->owner)->filter->factory->device;
    }
    return nullptr;
}

// Returns the owner one level up, cast to its public type; a device has no parent.
KSDDKAPI PVOID KsGetParent(PVOID Object) {
    ObjectBag* bag = BagOf(Object);
    if (bag == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(ClassLock());
    switch (bag->kind) {
    case Kind::Device: return nullptr;
    case Kind::Factory: return static_cast<PKSDEVICE>(static_cast<Factory*>(bag->owner)->device);
    case Kind::Filter: return static_cast<PKSFILTERFACTORY>(static_cast<Filter*>(bag->owner)->factory);
    case Kind::Pin: return static_cast<PKSFILTER>(static_cast<Pin*>(bag->owner)->filter);
    }
    return nullptr;
}

// Only devices, factories and filters have children; a pin returns null. The mutex check comes
// before ClassLock is taken.
KSDDKAPI PVOID KsGetFirstChild(PVOID Object) {
    ObjectBag* bag = BagOf(Object);
    if (bag == nullptr) return nullptr;
    RequireDeviceMutex(Object, "KsGetFirstChild");
    std::lock_guard<std::mutex> g(ClassLock());
    if (bag->kind == Kind::Device) {
        auto& list = static_cast<Device*>(bag->owner)->factories;
        return list.empty() ? nullptr : static_cast<PKSFILTERFACTORY>(list.front());
    }
    if (bag->kind == Kind::Factory) {
        auto& list = static_cast<Factory*>(bag->owner)->filters;
        return list.empty() ? nullptr : static_cast<PKSFILTER>(list.front());
    }
    if (bag->kind == Kind::Filter) {
        auto& list = static_cast<Filter*>(bag->owner)->pins;
        return list.empty() ? nullptr : static_cast<PKSPIN>(list.front());
    }
    return nullptr;
}

KSDDKAPI PVOID KsGetNextSibling(PVOID Object) {
    ObjectBag* bag = BagOf(Object);
    if (bag == nullptr) return nullptr;
    RequireDeviceMutex(Object, "KsGetNextSibling");
    std::lock_guard<std::mutex> g(ClassLock());
    // Returns the element after item, or null when item is missing or last.
    auto next = [](auto& list, auto* item) -> decltype(item) {
        auto it = std::find(list.begin(), list.end(), item);
        if (it == list.end() || ++it == list.end()) return nullptr;
        return *it;
    };
    if (bag->kind == Kind::Factory) {
        auto* f = static_cast<Factory*>(bag->owner);
        // A factory cut loose at removal has no siblings.
        if (f->device == nullptr) return nullptr;
        Factory* n = next(f->device->factories, f);
        return n ? static_cast<PKSFILTERFACTORY>(n) : nullptr;
    }
    if (bag->kind == Kind::Filter) {
        auto* f = static_cast<Filter*>(bag->owner);
        Filter* n = next(f->factory->filters, f);
        return n ? static_cast<PKSFILTER>(n) : nullptr;
    }
    if (bag->kind == Kind::Pin) {
        auto* p = static_cast<Pin*>(bag->owner);
        Pin* n = next(p->filter->pins, p);
        return n ? static_cast<PKSPIN>(n) : nullptr;
    }
    return nullptr;
}

// The device and its header are the same object here, so this and KsGetDeviceHeader return the
// same pointer.
KSDDKAPI PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject) {
    return DeviceOf(FunctionalDeviceObject);
}

KSDDKAPI KSDEVICE_HEADER KsGetDeviceHeader(PDEVICE_OBJECT FunctionalDeviceObject) {
    return DeviceOf(FunctionalDeviceObject);
}

KSDDKAPI NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free) {
    auto* bag = static_cast<ksclass::ObjectBag*>(ObjectBag);
    if (bag == nullptr || Item == nullptr) return STATUS_INVALID_PARAMETER;
    // Each entry is a pool block of its own, so a full pool refuses it.
    auto* entry = static_cast<ksclass::ObjectBag::Item*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ksclass::ObjectBag::Item), kBagTag));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    entry->item = Item;
    entry->free = Free;
    std::lock_guard<std::mutex> g(ClassLock());
    // Appended at the end, so EmptyBag frees it before anything added earlier; adding one item
    // twice makes two entries.
    bag->items.push_back(entry);
    return STATUS_SUCCESS;
}

// Removes every entry holding Item and returns their count. With Free the item is freed once, by
// the free routine of the last matching entry, e.g. an item added twice returns 2 and is freed
// once; no match returns 0 and frees nothing.
KSDDKAPI ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free) {
    auto* bag = static_cast<ksclass::ObjectBag*>(ObjectBag);
    if (bag == nullptr) return 0;
    ULONG found = 0;
    PFNKSFREE free = nullptr;
    {
        std::lock_guard<std::mutex> g(ClassLock());
        for (auto it = bag->items.begin(); it != bag->items.end();) {
            if ((*it)->item == Item) {
                free = (*it)->free;
                ExFreePoolWithTag(*it, kBagTag);
                it = bag->items.erase(it);
                ++found;
            } else {
                ++it;
            }
        }
    }
    if (found != 0 && Free) {
        if (free) {
            free(Item);
        } else {
            ExFreePool(Item);
        }
    }
    return found;
}

KSDDKAPI NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT DeviceObject, const KSFILTER_DESCRIPTOR* Descriptor,
                                        PCWSTR RefString, PVOID, ULONG, PVOID, PVOID,
                                        PKSFILTERFACTORY* FilterFactory) {
    // Cleared first so every failure leaves the caller with null.
    if (FilterFactory != nullptr) *FilterFactory = nullptr;
    Device* device = DeviceOf(DeviceObject);
    if (device == nullptr || Descriptor == nullptr || RefString == nullptr) return STATUS_INVALID_PARAMETER;
    // A call at the wrong IRQL stops the verifier, but the code below still runs.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        simk::VerifierStop("KsCreateFilterFactory at IRQL %u", unsigned(KeGetCurrentIrql()));
    }
    std::u16string reference(RefString);
    // The reference must hold 1 to 200 characters, so its byte length fits the USHORT of a
    // UNICODE_STRING.
    if (reference.empty() || reference.size() > 200) return STATUS_INVALID_PARAMETER;
    // Compares case-insensitively through RtlUpcaseUnicodeChar, so two references differing only
    // in case collide.
    auto sameText = [](const std::u16string& a, const std::u16string& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
        }
        return true;
    };
    {
        std::lock_guard<std::mutex> g(ClassLock());
        for (Factory* f : device->factories) {
            // Two create items with one name would make every open ambiguous.
            if (sameText(f->reference, reference)) {
                DbgPrint("ks: a live filter factory already uses the reference string\n");
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
    }
    auto* factory = new Factory;
    factory->FilterDescriptor = Descriptor;
    factory->Bag = &factory->bag;
    factory->Context = nullptr;
    factory->device = device;
    factory->reference = reference;

    UNICODE_STRING ref;
    // The string borrows the factory's own buffer, which stays valid while the interfaces are
    // registered below.
    ref.Buffer = factory->reference.data();
    ref.Length = static_cast<USHORT>(factory->reference.size() * sizeof(WCHAR));
    ref.MaximumLength = ref.Length;
    // One interface per category; a failure destroys the factory and the links registered so far,
    // before any list holds it.
    for (ULONG i = 0; i < Descriptor->CategoriesCount; ++i) {
        UNICODE_STRING link{};
        NTSTATUS status = IoRegisterDeviceInterface(device->PhysicalDeviceObject, &Descriptor->Categories[i], &ref, &link);
        if (!NT_SUCCESS(status)) {
            DestroyFactory(factory);
            return status;
        }
        factory->links.push_back(link);
    }
    {
        std::lock_guard<std::mutex> g(ClassLock());
        // Only now do walks and lookups under ClassLock see the factory.
        device->factories.push_back(factory);
    }
    // A started device enables the interfaces now; otherwise START_DEVICE enables them.
    if (device->Started) SetInterfaces(factory, true);
    if (FilterFactory != nullptr) *FilterFactory = factory;
    return STATUS_SUCCESS;
}

KSDDKAPI NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY FilterFactory, BOOLEAN NewState) {
    auto* factory = static_cast<Factory*>(FilterFactory);
    if (factory == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS result = STATUS_SUCCESS;
    // Every link is set even after a failure, and the last failure is returned.
    for (UNICODE_STRING& link : factory->links) {
        NTSTATUS status = IoSetDeviceInterfaceState(&link, NewState);
        if (!NT_SUCCESS(status)) result = status;
    }
    return result;
}

// Context is taken as the factory; one not in the device's list changes nothing. Its interfaces
// are disabled and it is destroyed now if idle, otherwise by FactoryFilterGone when its last
// filter closes.
KSDDKAPI void KsFreeObjectCreateItemsByContext(KSDEVICE_HEADER Header, PVOID Context) {
    auto* device = static_cast<Device*>(Header);
    if (device == nullptr || Context == nullptr) return;
    Factory* factory = nullptr;
    bool destroyNow = false;
    {
        std::lock_guard<std::mutex> g(ClassLock());
        auto it = std::find(device->factories.begin(), device->factories.end(),
                            static_cast<Factory*>(static_cast<PKSFILTERFACTORY>(Context)));
        if (it == device->factories.end()) return;
        factory = *it;
        device->factories.erase(it);
        factory->createItem = false;
        destroyNow = factory->filters.empty() && factory->opening == 0;
    }
    SetInterfaces(factory, false);
    if (destroyNow) DestroyFactory(factory);
}
