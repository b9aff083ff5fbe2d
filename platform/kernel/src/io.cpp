// I/O manager: driver and device objects, device stacks, IRPs and their
// completion, cancel, remove locks, work items, the power manager's driver
// routines and the error log.
#include "kernel_private.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace simk::detail {
namespace {

// Each free in this file passes the same tag as the matching allocation: an IRP from AllocTracked
// with kIrpTag is freed with kIrpTag in IoFreeIrp, and every system buffer uses kBufferTag, which
// FinishThreadedIrp and FreeIoBuffer also use.
constexpr ULONG kIrpTag = POOL_TAG('I', 'r', 'p', ' ');
constexpr ULONG kWorkItemTag = POOL_TAG('I', 'o', 'W', 'k');
constexpr ULONG kErrorLogTag = POOL_TAG('E', 'L', 'o', 'g');
constexpr ULONG kBufferTag = POOL_TAG('I', 'o', 'B', 'f');

// Who may complete an IRP. Active: a driver holds it (dispatched, not yet
// completed). Completing: the completion walk runs; routineDriver's
// completion routine is being called. Reclaimed: a completion routine
// returned STATUS_MORE_PROCESSING_REQUIRED and stopped the walk; only its
// driver (owner) may complete the IRP again, and the walk then resumes above
// it. A null owner is the IRP's sender (a routine at the top of the stack):
// nobody completes such an IRP again. Completed: the walk reached the top.
enum class IrpState { Active, Completing, Reclaimed, Completed };

// Side record kept per IRP in Io::irps and keyed by the IRP's address. Several routines create it
// through operator[], so an IRP a driver builds in its own memory also gets one, starting Active
// with no owner.
struct IrpInfo {
    IrpState state = IrpState::Active;
    // The completion walk keeps the epoch it set before calling a routine. If the value differs
    // afterwards, or the record is gone, the routine sent, completed, reinitialised or freed the
    // IRP.
    std::uint64_t epoch = 0;  // changes whenever the IRP is sent, completed, reinitialised
    PDRIVER_OBJECT routineDriver = nullptr;
    PDRIVER_OBJECT owner = nullptr;
    // Set only by BuildThreadedIrp. When the completion walk reaches the top, such an IRP is
    // finished and freed by FinishThreadedIrp.
    bool threaded = false;
    // IoInitializeIrp keeps this flag when it resets the rest of the record, so it must be set
    // around, not before, a reinitialisation that follows.
    bool allocated = false;  // by IoAllocateIrp (freed with IoFreeIrp)
    // Caller's buffer that FinishThreadedIrp copies the system buffer back into, at most
    // outputLength bytes, and only when copyBack is set.
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
    bool copyBack = false;
    // A METHOD_BUFFERED request of a user-mode caller: the answer may not
    // report more bytes than the caller's output buffer holds.
    bool checkInformation = false;
};

// Backing storage for the UNICODE_STRINGs of a driver object. Buffer pointers are taken from these
// strings while the object sits on the heap. Only the unique_ptr moves into the map, so the
// strings themselves never move, even short ones held inside the string object.
struct DriverInfo {
    std::string module;
    std::u16string serviceName;
    std::u16string registryPath;
    // Handed out by DriverRegistryPath; it points into registryPath.
    UNICODE_STRING registryPathString;
    std::u16string driverName;
};

// One acquisition of a remove lock, as the checked remove lock records it.
struct RemoveLockHold {
    PVOID tag;
    std::string file;
    ULONG line;
};

// Per-kernel I/O state. Except where a routine notes otherwise, every field is read and written
// under ObjectLock.
struct Io {
    // A device object stays here after IoDeleteDevice until its last reference and its last
    // attached device are gone. Only then does it move to deletedFreed.
    std::set<PDEVICE_OBJECT> devices;         // allocated (live or deleted with references)
    // Lets IofCallDriver and DeviceObjectDeleted tell a freed device from a pointer that was never
    // a device. IoCreateDevice removes an address again when the allocator hands it out anew.
    std::set<PDEVICE_OBJECT> deletedFreed;    // deleted and freed
    // Device names, for collision checks in IoCreateDevice. A name is released as soon as
    // IoDeleteDevice runs, even while the memory stays.
    std::map<std::u16string, PDEVICE_OBJECT> names;
    std::unordered_map<PIRP, IrpInfo> irps;
    // Checked remove-lock acquisitions. Each entry is created by IoInitializeRemoveLockEx and
    // erased when IoReleaseRemoveLockAndWaitEx returns.
    std::map<const IO_REMOVE_LOCK*, std::vector<RemoveLockHold>> removeLocks;
    std::map<PDRIVER_OBJECT, std::unique_ptr<DriverInfo>> drivers;
    // An entry is added by IoAllocateErrorLogEntry and removed by the write or the free.
    // IoWriteErrorLogEntry uses it to refuse pointers that are not live entries.
    std::map<void*, void*> errorLogObjects;  // entry -> io object
    std::vector<ErrorLogRecord> errorLog;
    std::vector<PowerStateCall> powerCalls;
    // Number of PoStartNextPowerIrp calls since ResetIo.
    std::uint64_t startNextPowerIrp = 0;
    // IRQL at which PoCallDriver delivers IRPs to devices without DO_POWER_PAGABLE.
    KIRQL nonPagablePowerIrql = PASSIVE_LEVEL;
    PnpHooks hooks;
};

// Created once and never destroyed, so no exit-time destructor runs while host threads may still
// call in.
Io& I() {
    static auto* io = new Io;
    return *io;
}

// Spin lock behind IoAcquireCancelSpinLock. ResetIo sets it back to 0.
KSPIN_LOCK g_cancelLock = 0;
// Only ever incremented, so no two events in an IRP's life share an epoch.
std::uint64_t g_irpEpoch = 0;  // guarded by the object lock
// Driver whose routine the current thread is running. DriverScope sets it and SameDriver reads it.
thread_local PDRIVER_OBJECT t_driver = nullptr;

using Guard = std::lock_guard<std::mutex>;

// Caller holds ObjectLock. This is true for a deleted device that is not yet freed, but false once
// it is freed.
bool DeviceKnownLocked(PDEVICE_OBJECT d) { return I().devices.count(d) != 0; }

// A deleted device object's memory stays while anything still refers to it:
// an object reference, or a device still attached above it (a filter that
// detaches from it after passing a REMOVE down, as the usual pattern does).
bool ReleasableLocked(PDEVICE_OBJECT d) {
    // All three conditions must hold. For example, a deleted device with ReferenceCount 1 stays
    // until the dereference that brings it to 0.
    return d->DeviceObjectExtension->deleted && d->ReferenceCount == 0 && d->AttachedDevice == nullptr;
}

// The device object and its extension area are one calloc block (see IoCreateDevice). The
// _DEVOBJ_EXTENSION is a separate new'd object, so both must be released.
void FreeDevice(PDEVICE_OBJECT d) {
    delete d->DeviceObjectExtension;
    std::free(d);
}

// Installed in every MajorFunction slot by CreateDriverObject. It completes the IRP itself, so the
// sender's completion routines still run and a threaded IRP is still finished.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Unlike operator[], this lookup never creates a record. The walk relies on that to see that a
// completion routine freed the IRP.
IrpInfo* InfoLocked(PIRP irp) {
    auto it = I().irps.find(irp);
    return it == I().irps.end() ? nullptr : &it->second;
}

// Stack locations lie directly after the IRP header. Index 0 is location 1, the lowest driver's,
// and index StackCount-1 is the top driver's.
PIO_STACK_LOCATION FirstLocation(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// Ends a threaded IRP: output back to the caller, status block, event, free.
void FinishThreadedIrp(PIRP irp, const IrpInfo& info) {
    // The check runs before the copy-back clamp below hides the excess. For example, Information
    // 64 against a 16-byte output buffer stops here.
    if (info.checkInformation && !NT_ERROR(irp->IoStatus.Status) && irp->IoStatus.Information > info.outputLength) {
        simk::VerifierStop("IRP %p (buffered device I/O control of a user-mode caller) completed with Information %zu "
                           "for an output buffer of %u bytes",
                           (void*)irp, std::size_t(irp->IoStatus.Information), unsigned(info.outputLength));
    }
    // Nothing is copied for an error status. A success or warning copies min(Information,
    // outputLength): Information 40 with outputLength 32 copies 32 bytes.
    if (info.copyBack && irp->AssociatedIrp.SystemBuffer && info.outputBuffer && !NT_ERROR(irp->IoStatus.Status)) {
        std::size_t n = irp->IoStatus.Information;
        if (n > info.outputLength) n = info.outputLength;
        std::memcpy(info.outputBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    // The buffer is freed only after the copy above, which still reads it.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
        FreeTracked(irp->AssociatedIrp.SystemBuffer, kBufferTag, true, "I/O manager buffer free");
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    // MDLs are unlocked and freed one by one along their Next chain. This covers the ones built by
    // IoBuildSynchronousFsdRequest and IoBuildDeviceIoControlRequest.
    while (PMDL mdl = irp->MdlAddress) {
        irp->MdlAddress = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    // The status block is written before the event is set, so a waiter that wakes sees the final
    // status.
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    // The event pointer is read now because the IRP's memory is gone after IoFreeIrp. The waiter
    // is woken only after the free.
    PKEVENT event = irp->UserEvent;
    // Counterpart of the SetThreadedIrpEvent(event, true) call made when the IRP was built.
    SetThreadedIrpEvent(event, false);
    IoFreeIrp(irp);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Builds an IRP with one location per driver in the device's stack (StackSize). All locations
// start empty, so the caller's first IofCallDriver uses the top one.
PIRP BuildThreadedIrp(ULONG major, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb, const void* caller) {
    if (ShouldFail(Fault::IrpAllocation)) return nullptr;
    CCHAR stack = device->StackSize;
    std::size_t size = IoSizeOfIrp(stack);
    auto* irp = static_cast<PIRP>(AllocTracked(size, kIrpTag, NonPagedPoolNx, caller, true));
    // IoInitializeIrp resets the record except allocated. That is why threaded is set after this
    // call: set earlier, it would be cleared.
    IoInitializeIrp(irp, static_cast<USHORT>(size), stack);
    {
        Guard g(ObjectLock());
        IrpInfo& info = I().irps[irp];
        info.allocated = true;
        info.threaded = true;
    }
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Flags |= IRP_SYNCHRONOUS_API;
    // Right after initialisation CurrentLocation is StackSize+1. The next location is therefore
    // the top one, which the driver of `device` receives.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(major);
    SetThreadedIrpEvent(event, true);
    return irp;
}

}  // namespace

// Passes its own caller's address, so the allocation is charged to the code that asked for the
// user IRP, not to this routine.
PIRP BuildUserIrp(ULONG major, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    PIRP irp = BuildThreadedIrp(major, device, event, iosb, __builtin_return_address(0));
    if (irp != nullptr) irp->RequestorMode = UserMode;
    return irp;
}

// Output buffer of a user-mode request. checkInformation is set even when output is null or length
// is 0. In that case any successful completion with a nonzero Information stops, because
// outputLength is 0.
void SetUserCopyBack(PIRP irp, PVOID output, ULONG length) {
    Guard g(ObjectLock());
    IrpInfo& info = I().irps[irp];
    info.copyBack = output != nullptr && length != 0;
    info.outputBuffer = output;
    info.outputLength = length;
    info.checkInformation = true;
}

// Uses kBufferTag, so a buffer placed in SystemBuffer with IRP_DEALLOCATE_BUFFER is freed by
// FinishThreadedIrp under the matching tag.
void* AllocateIoBuffer(ULONG size) {
    return AllocTracked(size, kBufferTag, NonPagedPoolNx, __builtin_return_address(0), true);
}

void FreeIoBuffer(void* buffer) { FreeTracked(buffer, kBufferTag, true, "I/O manager buffer free"); }

namespace {

// Created by PoRequestPowerIrp and deleted by PowerRequestDone. It carries the caller's callback
// through the completion walk.
struct PowerRequest {
    PDEVICE_OBJECT device;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
};

// Runs at the power manager's own location. It calls the requester's callback with the final
// status block, then frees the request and the IRP. It returns STATUS_MORE_PROCESSING_REQUIRED so
// that IofCompleteRequest returns at once and does not touch the freed IRP.
NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* req = static_cast<PowerRequest*>(context);
    if (req->callback) req->callback(req->device, req->minor, req->state, req->context, &irp->IoStatus);
    delete req;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Empties the per-run tracking but keeps device and driver objects. Those stay in devices and
// drivers until DestroyIo frees them.
void ResetIo() {
    ResetUserFiles();
    Guard g(ObjectLock());
    Io& io = I();
    io.irps.clear();
    io.removeLocks.clear();
    io.deletedFreed.clear();
    io.names.clear();
    io.errorLog.clear();
    io.errorLogObjects.clear();
    io.powerCalls.clear();
    io.startNextPowerIrp = 0;
    io.nonPagablePowerIrql = PASSIVE_LEVEL;
    g_cancelLock = 0;
}

// Frees every device still in devices, including ones deleted but still referenced. It also frees
// each driver object with its extension; clearing the map frees the DriverInfo strings that their
// UNICODE_STRINGs point into.
void DestroyIo() {
    DestroyUserFiles();
    Guard g(ObjectLock());
    Io& io = I();
    for (PDEVICE_OBJECT d : io.devices) FreeDevice(d);
    io.devices.clear();
    for (auto& [drv, info] : io.drivers) {
        std::free(drv->DriverExtension);
        std::free(drv);
    }
    io.drivers.clear();
    io.hooks = PnpHooks{};
}

KIRQL NonPagablePowerIrql() {
    Guard g(ObjectLock());
    return I().nonPagablePowerIrql;
}

// Returns false for a pointer that is not a live device, so the caller can treat the object as
// some other kind. When a release takes the last hold off a deleted, detached device, the device
// is moved to deletedFreed under the lock and freed after the lock is dropped.
bool AdjustDeviceReference(void* object, int delta, LONG* newCount) {
    auto d = static_cast<PDEVICE_OBJECT>(object);
    bool freeIt = false;
    LONG before;
    {
        Guard g(ObjectLock());
        if (!DeviceKnownLocked(d)) return false;
        before = d->ReferenceCount;
        // A decrement at count 0 leaves the count alone and does not write *newCount. It only
        // stops below.
        if (delta > 0 || before > 0) {
            d->ReferenceCount += delta;
            *newCount = d->ReferenceCount;
            if (ReleasableLocked(d)) {
                freeIt = true;
                I().devices.erase(d);
                I().deletedFreed.insert(d);
            }
        }
    }
    if (delta < 0 && before <= 0) VerifierStop("ObDereferenceObject of device object %p whose reference count is 0", object);
    if (freeIt) FreeDevice(d);
    return true;
}

PDRIVER_OBJECT CurrentDriver() { return t_driver; }

// Saves the previous driver and restores it on exit. A dispatch routine that calls IoCallDriver
// into a lower driver is again seen as itself when the call returns.
DriverScope::DriverScope(PDRIVER_OBJECT driver) : saved_(t_driver) { t_driver = driver; }
DriverScope::~DriverScope() { t_driver = saved_; }

// Keeps ASCII characters and turns each other UTF-16 unit into '?', so u"Gerät" becomes "Ger?t".
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += (c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace simk::detail

using namespace simk::detail;

namespace simk {

// The extension and DriverInfo are separate allocations, tied together only by the drivers map.
// Until the map entry exists, DriverModuleName and DriverRegistryPath return nothing for this
// object.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& serviceName, const std::u16string& serviceKeyPath,
                                  const std::string& moduleName, void* moduleBase) {
    auto* drv = static_cast<PDRIVER_OBJECT>(std::calloc(1, sizeof(DRIVER_OBJECT)));
    auto* ext = static_cast<PDRIVER_EXTENSION>(std::calloc(1, sizeof(DRIVER_EXTENSION)));
    auto info = std::make_unique<DriverInfo>();
    info->module = moduleName;
    info->serviceName = serviceName;
    info->registryPath = serviceKeyPath;
    info->driverName = u"\\Driver\\" + serviceName;
    info->registryPathString.Buffer = info->registryPath.data();
    info->registryPathString.Length = static_cast<USHORT>(info->registryPath.size() * 2);
    // MaximumLength counts the terminator that the u16string keeps after its data: 10 characters
    // give Length 20 and MaximumLength 22.
    info->registryPathString.MaximumLength = static_cast<USHORT>(info->registryPath.size() * 2 + 2);
    // Type 4 marks a driver object, as IoCreateDevice uses 3 for devices and IoInitializeIrp uses
    // 6 for IRPs.
    drv->Type = 4;
    drv->Size = sizeof(DRIVER_OBJECT);
    drv->DriverStart = moduleBase;
    drv->DriverExtension = ext;
    ext->DriverObject = drv;
    ext->ServiceKeyName.Buffer = info->serviceName.data();
    ext->ServiceKeyName.Length = static_cast<USHORT>(info->serviceName.size() * 2);
    ext->ServiceKeyName.MaximumLength = static_cast<USHORT>(info->serviceName.size() * 2 + 2);
    drv->DriverName.Buffer = info->driverName.data();
    drv->DriverName.Length = static_cast<USHORT>(info->driverName.size() * 2);
    drv->DriverName.MaximumLength = static_cast<USHORT>(info->driverName.size() * 2 + 2);
    // Every slot starts out failing its request; a driver's entry routine overwrites the ones it
    // handles.
    for (auto& f : drv->MajorFunction) f = InvalidDeviceRequest;
    Guard g(ObjectLock());
    I().drivers[drv] = std::move(info);
    return drv;
}

// An unknown pointer yields an empty module name and stops. A known driver must have no device
// objects left and no pool outstanding under its module; the stop text lists the tags as, for
// example, "Tag1 x2, Tag2 x1".
void DeleteDriverObject(PDRIVER_OBJECT driver) {
    std::string module;
    {
        Guard g(ObjectLock());
        auto it = I().drivers.find(driver);
        if (it == I().drivers.end()) {
            module.clear();
        } else {
            module = it->second->module;
        }
    }
    if (module.empty()) VerifierStop("DeleteDriverObject of %p, which is not a driver object", (void*)driver);
    if (driver->DeviceObject)
        VerifierStop("driver %s deleted while it still has device objects", module.c_str());
    auto tags = OutstandingPoolByTag(module);
    if (!tags.empty()) {
        std::string list;
        for (const auto& [tag, count] : tags) list += (list.empty() ? "" : ", ") + tag + " x" + std::to_string(count);
        VerifierStop("driver %s unloaded with pool still allocated: %s", module.c_str(), list.c_str());
    }
    // The map entry is erased before the free, so lookups by this pointer fail from here on.
    Guard g(ObjectLock());
    I().drivers.erase(driver);
    std::free(driver->DriverExtension);
    std::free(driver);
}

bool DriverHasDevices(PDRIVER_OBJECT driver) { return driver->DeviceObject != nullptr; }

// Empty when the pointer is not a registered driver object.
std::string DriverModuleName(PDRIVER_OBJECT driver) {
    Guard g(ObjectLock());
    auto it = I().drivers.find(driver);
    return it == I().drivers.end() ? std::string() : it->second->module;
}

// The pointer stays valid until DeleteDriverObject erases the DriverInfo.
PUNICODE_STRING DriverRegistryPath(PDRIVER_OBJECT driver) {
    Guard g(ObjectLock());
    auto it = I().drivers.find(driver);
    return it == I().drivers.end() ? nullptr : &it->second->registryPathString;
}

// Device directly below in the stack, or null for the bottom one.
PDEVICE_OBJECT AttachedTo(PDEVICE_OBJECT device) { return device->DeviceObjectExtension->AttachedTo; }

// Follows AttachedTo links down to the bottom of the stack, the PDO.
PDEVICE_OBJECT StackBottom(PDEVICE_OBJECT device) {
    while (device->DeviceObjectExtension->AttachedTo) device = device->DeviceObjectExtension->AttachedTo;
    return device;
}

// Opaque per-PDO pointer, stored in the device extension and never interpreted here.
void SetDeviceNode(PDEVICE_OBJECT pdo, void* node) { pdo->DeviceObjectExtension->deviceNode = node; }
void* GetDeviceNode(PDEVICE_OBJECT pdo) { return pdo->DeviceObjectExtension->deviceNode; }

void SetPnpHooks(PnpHooks hooks) {
    Guard g(ObjectLock());
    I().hooks = std::move(hooks);
}

// Returns a copy, so a caller can invoke the hooks without holding ObjectLock.
PnpHooks CurrentPnpHooks() {
    Guard g(ObjectLock());
    return I().hooks;
}

// 0 both for an unknown pointer and for a device whose memory has already been freed.
LONG DeviceReferenceCount(PDEVICE_OBJECT device) {
    Guard g(ObjectLock());
    return DeviceKnownLocked(device) ? device->ReferenceCount : 0;
}

// True both after the memory was freed and while a deleted device is still kept by references or
// an attached device.
bool DeviceObjectDeleted(PDEVICE_OBJECT device) {
    Guard g(ObjectLock());
    if (I().deletedFreed.count(device)) return true;
    return DeviceKnownLocked(device) && device->DeviceObjectExtension->deleted;
}

std::vector<ErrorLogRecord> ErrorLog() {
    Guard g(ObjectLock());
    return I().errorLog;
}

void ClearErrorLog() {
    Guard g(ObjectLock());
    I().errorLog.clear();
}

std::vector<PowerStateCall> PowerStateCalls() {
    Guard g(ObjectLock());
    return I().powerCalls;
}

std::uint64_t StartNextPowerIrpCount() {
    Guard g(ObjectLock());
    return I().startNextPowerIrp;
}

void SetNonPagablePowerIrql(KIRQL irql) {
    Guard g(ObjectLock());
    I().nonPagablePowerIrql = irql;
}

}  // namespace simk

// ---------------------------------------------------------------------------
// Device objects

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    *DeviceObject = nullptr;
    // Injected failure; *DeviceObject is already null for the caller.
    if (ShouldFail(simk::Fault::CreateDevice)) return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string name;
    // Length is in bytes, so a 12-byte name gives 6 characters. No terminator is needed.
    if (DeviceName && DeviceName->Buffer) name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
    // Rounds the object size up to a multiple of 16 so the extension that follows is 16-byte
    // aligned. For example, 0x13C becomes (0x13C+15) & ~15 = 0x140.
    std::size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~std::size_t(15);
    auto* d = static_cast<PDEVICE_OBJECT>(std::calloc(1, head + DeviceExtensionSize));
    if (!d) return STATUS_INSUFFICIENT_RESOURCES;
    auto* ext = new _DEVOBJ_EXTENSION{};
    ext->DeviceObject = d;
    ext->name = name;
    d->Type = 3;
    d->Size = static_cast<USHORT>(head + DeviceExtensionSize);
    d->DriverObject = DriverObject;
    // DO_DEVICE_INITIALIZING stays set until the driver clears it.
    d->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    d->Characteristics = DeviceCharacteristics;
    d->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<char*>(d) + head : nullptr;
    d->DeviceType = DeviceType;
    // A new device is alone in its stack; IoAttachDeviceToDeviceStack raises this when it
    // attaches.
    d->StackSize = 1;
    d->DeviceObjectExtension = ext;
    {
        Guard g(ObjectLock());
        if (!name.empty()) {
            // A collision frees both allocations and returns with *DeviceObject still null;
            // nothing is linked to the driver.
            if (I().names.count(name)) {
                delete ext;
                std::free(d);
                return STATUS_OBJECT_NAME_COLLISION;
            }
            I().names[name] = d;
        }
        I().devices.insert(d);
        // The allocator may hand back the address of a freed device, which must then no longer
        // count as deleted.
        I().deletedFreed.erase(d);
    }
    // New devices go to the head of the driver's list, so DriverObject->DeviceObject is the most
    // recently created one.
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
    *DeviceObject = d;
    return STATUS_SUCCESS;
}

// Marks the device deleted, releases its name and unlinks it from its driver's list at once. The
// memory stays until ReleasableLocked holds. A second call, or a pointer that is not a device,
// stops instead.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    bool freeNow = false;
    {
        Guard g(ObjectLock());
        if (!DeviceKnownLocked(DeviceObject) || DeviceObject->DeviceObjectExtension->deleted) {
            freeNow = false;
        } else {
            auto* ext = DeviceObject->DeviceObjectExtension;
            ext->deleted = true;
            if (!ext->name.empty()) I().names.erase(ext->name);
            PDRIVER_OBJECT drv = DeviceObject->DriverObject;
            for (PDEVICE_OBJECT* link = &drv->DeviceObject; *link; link = &(*link)->NextDevice) {
                if (*link == DeviceObject) {
                    *link = DeviceObject->NextDevice;
                    break;
                }
            }
            if (ReleasableLocked(DeviceObject)) {
                freeNow = true;
                I().devices.erase(DeviceObject);
                I().deletedFreed.insert(DeviceObject);
            }
            // Jumps past the stop below, which is reached only on the failing branch; any free is
            // done after the lock is dropped.
            goto deleted;
        }
    }
    simk::VerifierStop("IoDeleteDevice of %p, which is not a live device object (deleted twice?)", (void*)DeviceObject);
deleted:
    if (freeNow) FreeDevice(DeviceObject);
}

// Attaches above the current top of TargetDevice's stack, not necessarily above TargetDevice. It
// returns that top device, and null when the top is deleted or the fault is injected.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    if (ShouldFail(simk::Fault::AttachDevice)) return nullptr;
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    if (top->DeviceObjectExtension->deleted) return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    // One more location than the device below, so an IRP built for this device reaches every
    // driver under it.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

// Unlinks TargetDevice from the device above it. If TargetDevice was already deleted with no
// references left, this detach is what frees its memory.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (!above) simk::VerifierStop("IoDetachDevice of %p, which has nothing attached", (void*)TargetDevice);
    bool freeNow = false;
    {
        Guard g(ObjectLock());
        above->DeviceObjectExtension->AttachedTo = nullptr;
        TargetDevice->AttachedDevice = nullptr;
        if (DeviceKnownLocked(TargetDevice) && ReleasableLocked(TargetDevice)) {
            freeNow = true;
            I().devices.erase(TargetDevice);
            I().deletedFreed.insert(TargetDevice);
        }
    }
    if (freeNow) FreeDevice(TargetDevice);
}

// Walks AttachedDevice links up to the top of the stack and takes no reference.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

// The reference must be dropped with ObDereferenceObject (ObfDereferenceObject), as
// PoRequestPowerIrp does.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    ObfReferenceObject(top);
    return top;
}

// Adds a reference only when there is a lower device; null means the device is at the bottom of
// its stack.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (lower) ObfReferenceObject(lower);
    return lower;
}

// ---------------------------------------------------------------------------
// IRPs

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    // CurrentLocation is set one past the top, meaning no current location. With StackSize 3 it is
    // 4, CurrentStackLocation points one past the third location, and the next location is
    // location 3.
    std::memset(Irp, 0, PacketSize);
    Irp->Type = 6;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = FirstLocation(Irp) + StackSize;
    Guard g(ObjectLock());
    IrpInfo& info = I().irps[Irp];
    bool allocated = info.allocated;
    // Resets the record but keeps allocated. The new epoch tells a completion walk in progress
    // that the IRP was reinitialised.
    info = IrpInfo{};
    info.allocated = allocated;
    info.epoch = ++g_irpEpoch;
}

// The allocated flag is set before IoInitializeIrp, which keeps it. The second parameter is
// ignored.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    if (ShouldFail(simk::Fault::IrpAllocation)) return nullptr;
    if (StackSize < 1) simk::VerifierStop("IoAllocateIrp with a stack size of %d", int(StackSize));
    std::size_t size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(AllocTracked(size, kIrpTag, NonPagedPoolNx, __builtin_return_address(0), true));
    {
        Guard g(ObjectLock());
        I().irps[irp].allocated = true;
    }
    IoInitializeIrp(irp, static_cast<USHORT>(size), StackSize);
    return irp;
}

// Only IRPs from IoAllocateIrp or BuildThreadedIrp pass. Their record is erased here, so a second
// free of the same pointer stops.
void IoFreeIrp(PIRP Irp) {
    bool allocated = false;
    {
        Guard g(ObjectLock());
        auto it = I().irps.find(Irp);
        if (it != I().irps.end()) {
            allocated = it->second.allocated;
            if (allocated) I().irps.erase(it);
        }
    }
    if (!allocated) simk::VerifierStop("IoFreeIrp of %p, which is not an allocated IRP (freed twice?)", (void*)Irp);
    FreeTracked(Irp, kIrpTag, true, "IoFreeIrp");
}

// Reinitialises the packet with its own Size and StackCount. AllocationFlags is saved and written
// back because the memset in IoInitializeIrp clears it.
void IoReuseIrp(PIRP Irp, NTSTATUS Status) {
    UCHAR flags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Status;
}

// A CurrentLocation above StackCount means no location is current, so there is nothing to skip.
void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    if (Irp->CurrentLocation > Irp->StackCount)
        simk::VerifierStop("IoSkipCurrentIrpStackLocation past the top of IRP %p", (void*)Irp);
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

// Location 1 is the lowest; going below it would point before the first stack location.
void IoSetNextIrpStackLocation(PIRP Irp) {
    if (Irp->CurrentLocation <= 1)
        simk::VerifierStop("IoSetNextIrpStackLocation: IRP %p has no stack location left", (void*)Irp);
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

// The record is reset before any check: sending an IRP ends any Reclaimed or Completed state and
// gives it a new epoch. The deleted check comes first so that a freed device gets its own message
// rather than "not a device object".
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    bool known, deleted;
    {
        Guard g(ObjectLock());
        known = DeviceKnownLocked(DeviceObject);
        deleted = known ? DeviceObject->DeviceObjectExtension->deleted : I().deletedFreed.count(DeviceObject) != 0;
        IrpInfo& info = I().irps[Irp];
        info.state = IrpState::Active;
        info.owner = nullptr;
        info.epoch = ++g_irpEpoch;
    }
    if (deleted) simk::VerifierStop("IRP %p sent to device object %p, which has been deleted", (void*)Irp, (void*)DeviceObject);
    if (!known) simk::VerifierStop("IRP %p sent to %p, which is not a device object", (void*)Irp, (void*)DeviceObject);
    if (CurrentIrql() > DISPATCH_LEVEL) simk::VerifierStop("IoCallDriver at IRQL %u", unsigned(CurrentIrql()));
    if (Irp->CurrentLocation <= 1)
        simk::VerifierStop("IRP %p has no stack location left for device %p (stack size too small)", (void*)Irp,
                           (void*)DeviceObject);
    Irp->CurrentLocation--;
    // The location is entered before dispatch, so the driver's IoGetCurrentIrpStackLocation sees
    // it with DeviceObject filled in.
    PIO_STACK_LOCATION loc = --Irp->Tail.Overlay.CurrentStackLocation;
    loc->DeviceObject = DeviceObject;
    UCHAR major = loc->MajorFunction;
    if (major > IRP_MJ_MAXIMUM_FUNCTION) simk::VerifierStop("IRP %p with major function 0x%02X", (void*)Irp, major);
    // Remembered so that after STATUS_PENDING we know whether the IRP still rests at this driver's
    // location.
    CHAR level = Irp->CurrentLocation;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
    NTSTATUS status;
    {
        DriverScope running(DeviceObject->DriverObject);
        status = dispatch(DeviceObject, Irp);
    }
    // The pending check applies only while the IRP is still Active and at this location. If it was
    // completed, reclaimed or freed, the state or record differs and it is skipped.
    if (status == STATUS_PENDING) {
        // Still at this driver's location (not completed yet): it must have
        // been marked pending before the driver returned STATUS_PENDING.
        bool alive;
        {
            Guard g(ObjectLock());
            IrpInfo* info = InfoLocked(Irp);
            alive = info && info->state == IrpState::Active;
        }
        if (alive && Irp->CurrentLocation == level && !(loc->Control & SL_PENDING_RETURNED))
            simk::VerifierStop("driver returned STATUS_PENDING for IRP %p without IoMarkIrpPending", (void*)Irp);
    }
    return status;
}

namespace {

// Module name for stop messages; "?" for a null or unregistered driver.
std::string DriverText(PDRIVER_OBJECT driver) {
    std::string module = driver ? simk::DriverModuleName(driver) : std::string();
    return module.empty() ? "?" : module;
}

// The driver that calls IoCompleteRequest: the one whose routine this thread
// runs, else the image the call comes from (null when neither is known).
bool SameDriver(PDRIVER_OBJECT owner, const void* caller) {
    if (PDRIVER_OBJECT running = CurrentDriver()) return running == owner;
    const std::string module = ModuleOf(caller);
    return module == "ntoskrnl" || module == DriverText(owner);
}

}  // namespace

// Checks the state before walking. A second completion stops. A reclaimed IRP may be completed
// again only by the driver whose routine returned STATUS_MORE_PROCESSING_REQUIRED. While a routine
// runs, only that routine's driver may complete it.
void IofCompleteRequest(PIRP Irp, CCHAR) {
    if (Irp->IoStatus.Status == STATUS_PENDING)
        simk::VerifierStop("IRP %p completed with status STATUS_PENDING", (void*)Irp);
    if (CurrentIrql() > DISPATCH_LEVEL) simk::VerifierStop("IoCompleteRequest at IRQL %u", unsigned(CurrentIrql()));
    IrpInfo before;
    {
        Guard g(ObjectLock());
        // operator[] creates a record for an IRP never seen before, which then counts as Active.
        before = I().irps[Irp];
    }
    if (before.state == IrpState::Completed) simk::VerifierStop("IRP %p completed twice", (void*)Irp);
    if (before.state == IrpState::Reclaimed) {
        if (!before.owner)
            simk::VerifierStop("IRP %p completed again after the completion routine of its sender took it back "
                               "(STATUS_MORE_PROCESSING_REQUIRED)", (void*)Irp);
        if (!SameDriver(before.owner, __builtin_return_address(0)))
            simk::VerifierStop("IRP %p completed again by driver %s; the completion routine of driver %s took it back "
                               "(STATUS_MORE_PROCESSING_REQUIRED) and only that driver may complete it",
                               (void*)Irp, DriverText(CurrentDriver()).c_str(), DriverText(before.owner).c_str());
    }
    if (before.state == IrpState::Completing && !SameDriver(before.routineDriver, __builtin_return_address(0)))
        simk::VerifierStop("IRP %p completed twice: completed again while the completion routine of driver %s runs",
                           (void*)Irp, DriverText(before.routineDriver).c_str());
    if (Irp->CancelRoutine) simk::VerifierStop("IRP %p completed with a cancel routine still set", (void*)Irp);
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        simk::VerifierStop("IRP %p completed with its stack location above the top", (void*)Irp);
    // Walk up from the current location, calling completion routines.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION loc = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (loc->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        NTSTATUS st = Irp->IoStatus.Status;
        // A failing status selects SL_INVOKE_ON_ERROR, and STATUS_CANCELLED is a failure too. So a
        // routine set only for cancel runs only when Irp->Cancel is also set.
        bool invoke = (NT_SUCCESS(st) && (loc->Control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(st) && (loc->Control & SL_INVOKE_ON_ERROR)) ||
                      (Irp->Cancel && st == STATUS_CANCELLED && (loc->Control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = loc->CompletionRoutine;
        PVOID context = loc->Context;
        // The location is cleared before the routine runs, so a routine that resends the IRP
        // starts from a clean location.
        std::memset(loc, 0, sizeof *loc);
        if (invoke && routine) {
            // Null when the location just left was the top one. That is the sender's own routine,
            // as in PoRequestPowerIrp.
            PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                        ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                        : nullptr;
            PDRIVER_OBJECT driver = device ? device->DriverObject : nullptr;
            std::uint64_t epoch;
            {
                Guard g(ObjectLock());
                IrpInfo& info = I().irps[Irp];
                info.state = IrpState::Completing;
                info.routineDriver = driver;
                info.epoch = epoch = ++g_irpEpoch;
            }
            std::size_t spinLocks = HeldSpinLockCount();
            NTSTATUS result;
            {
                DriverScope running(driver);
                result = routine(device, Irp, context);
            }
            // A completion routine must return with no more spin locks held than before it was
            // called.
            if (HeldSpinLockCount() > spinLocks)
                simk::VerifierStop("completion routine %p returned with spin lock %p still held", (void*)routine,
                                   (void*)LastHeldSpinLock());
            // The routine may have completed, sent or freed the IRP itself:
            // then it is no longer this walk's to touch.
            bool mine;
            {
                Guard g(ObjectLock());
                IrpInfo* info = InfoLocked(Irp);
                mine = info && info->epoch == epoch;
                if (mine && result == STATUS_MORE_PROCESSING_REQUIRED) {
                    info->state = IrpState::Reclaimed;
                    info->owner = driver;
                    info->routineDriver = nullptr;
                }
            }
            // Returns at once, whether or not the IRP is still tracked. When the routine freed the
            // IRP, as PowerRequestDone does, nothing here touches it again.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) return;  // the IRP belongs to that driver
            if (!mine)
                simk::VerifierStop("completion routine %p completed, sent or freed IRP %p and returned 0x%08X instead "
                                   "of STATUS_MORE_PROCESSING_REQUIRED", (void*)routine, (void*)Irp, unsigned(result));
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // Without a routine at this location, SL_PENDING_RETURNED is carried up to the
            // location above, so the pending check still holds there.
            IoMarkIrpPending(Irp);
        }
    }
    {
        IrpInfo info;
        {
            Guard g(ObjectLock());
            IrpInfo& live = I().irps[Irp];
            live.state = IrpState::Completed;
            live.routineDriver = nullptr;
            live.epoch = ++g_irpEpoch;
            info = live;
        }
        // The copy taken under the lock is used because FinishThreadedIrp frees the IRP and its
        // record.
        if (info.threaded) FinishThreadedIrp(Irp, info);
    }
}

// Read and write parameters share one layout. With DO_BUFFERED_IO a write copies the data in now,
// while a read copies it back at completion. DO_DIRECT_IO builds and locks an MDL; otherwise the
// caller's buffer is passed as UserBuffer. Any other major function gets no buffer.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = BuildThreadedIrp(MajorFunction, DeviceObject, Event, IoStatusBlock, __builtin_return_address(0));
    if (!irp) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = Length;
        if (StartingOffset) next->Parameters.Read.ByteOffset = *StartingOffset;
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            void* buf = AllocTracked(Length, kBufferTag, NonPagedPoolNx, __builtin_return_address(0), true);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (MajorFunction == IRP_MJ_WRITE) {
                if (Length) std::memcpy(buf, Buffer, Length);
            } else {
                irp->Flags |= IRP_INPUT_OPERATION;
                Guard g(ObjectLock());
                IrpInfo& info = I().irps[irp];
                info.copyBack = true;
                info.outputBuffer = Buffer;
                info.outputLength = Length;
            }
        } else if (DeviceObject->Flags & DO_DIRECT_IO) {
            PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, irp);
            if (!mdl) {
                SetThreadedIrpEvent(Event, false);
                IoFreeIrp(irp);
                return nullptr;
            }
            // A read lets the device write into the buffer, so it needs IoWriteAccess; a write
            // only reads it.
            MmProbeAndLockPages(mdl, KernelMode, MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        } else {
            irp->UserBuffer = Buffer;
        }
    }
    return irp;
}

// The transfer method is the low two bits of the control code. METHOD_BUFFERED uses one buffer of
// max(in, out): input 8 and output 32 give a 32-byte buffer whose first 8 bytes are the input. The
// output is copied back, capped at 32 bytes.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    ULONG major = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    PIRP irp = BuildThreadedIrp(major, DeviceObject, Event, IoStatusBlock, __builtin_return_address(0));
    if (!irp) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (IoControlCode & 3) {
    case METHOD_BUFFERED: {
        ULONG len = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (len) {
            void* buf = AllocTracked(len, kBufferTag, NonPagedPoolNx, __builtin_return_address(0), true);
            if (InputBuffer && InputBufferLength) std::memcpy(buf, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBuffer && OutputBufferLength) {
                irp->Flags |= IRP_INPUT_OPERATION;
                Guard g(ObjectLock());
                IrpInfo& info = I().irps[irp];
                info.copyBack = true;
                info.outputBuffer = OutputBuffer;
                info.outputLength = OutputBufferLength;
            }
        }
        irp->UserBuffer = OutputBuffer;
        break;
    }
    // The input always goes through a system buffer and the output through a locked MDL.
    // METHOD_IN_DIRECT locks it for reading, METHOD_OUT_DIRECT for writing.
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (InputBuffer && InputBufferLength) {
            void* buf = AllocTracked(InputBufferLength, kBufferTag, NonPagedPoolNx, __builtin_return_address(0), true);
            std::memcpy(buf, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer && OutputBufferLength) {
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            // On MDL failure the system buffer is freed here, because FinishThreadedIrp will never
            // run for this IRP.
            if (!mdl) {
                if (irp->AssociatedIrp.SystemBuffer)
                    FreeTracked(irp->AssociatedIrp.SystemBuffer, kBufferTag, true, "I/O manager buffer free");
                SetThreadedIrpEvent(Event, false);
                IoFreeIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode, (IoControlCode & 3) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        break;
    // No copies are made. The driver receives the caller's pointers as they are.
    default:  // METHOD_NEITHER
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    return irp;
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

// Sets Cancel before taking the cancel routine, so a driver that clears its routine later still
// sees the flag. With no routine set it returns FALSE and leaves the IRP to its owner. Otherwise
// the routine runs with the IRQL saved in CancelIrql and must release the cancel spin lock.
BOOLEAN IoCancelIrp(PIRP Irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    // Null when no location is current, for example an IRP not yet sent.
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    DriverScope running(device ? device->DriverObject : nullptr);
    routine(device, Irp);  // releases the cancel spin lock
    return TRUE;
}

// ---------------------------------------------------------------------------
// Remove locks
//
// Checked like the checked build's remove lock: every acquisition is kept
// with its tag, file and line; a release must name the tag of an acquisition
// it ends, and the wait of IoReleaseRemoveLockAndWait must end with no
// acquisition left.

namespace {

// "none" when the list is empty, so stop messages never show a blank.
std::string HoldsTextLocked(const std::vector<RemoveLockHold>& holds) {
    std::string out;
    for (const RemoveLockHold& h : holds) {
        char text[96];
        std::snprintf(text, sizeof text, "tag %p (%s:%u)", h.tag, h.file.c_str(), unsigned(h.line));
        out += (out.empty() ? "" : ", ") + std::string(text);
    }
    return out.empty() ? "none" : out;
}

// Ends the acquisition with this tag; stops when there is none.
void ReleaseHold(PIO_REMOVE_LOCK lock, PVOID tag, const char* api) {
    // Removes the oldest acquisition with this tag. When a tag was taken twice, each release
    // removes one of them. The stop is raised after the lock is dropped.
    std::string held;
    {
        Guard g(ObjectLock());
        auto& holds = I().removeLocks[lock];
        for (auto it = holds.begin(); it != holds.end(); ++it) {
            if (it->tag == tag) {
                holds.erase(it);
                return;
            }
        }
        held = HoldsTextLocked(holds);
    }
    simk::VerifierStop("%s of remove lock %p with tag %p, which holds no acquisition (held: %s)", api, (void*)lock, tag,
                       held.c_str());
}

}  // namespace

// Lets a wait diagnostic name the remove lock whose RemoveEvent is being waited on, with its
// holds. It returns an empty string for any other object.
std::string simk::detail::DescribeWaitObject(const void* object) {
    Guard g(ObjectLock());
    for (const auto& [lock, holds] : I().removeLocks) {
        if (static_cast<const void*>(&lock->Common.RemoveEvent) == object) {
            char text[64];
            std::snprintf(text, sizeof text, "remove lock %p, held: ", (const void*)lock);
            return text + HoldsTextLocked(holds);
        }
    }
    return {};
}

// The size must match IO_REMOVE_LOCK. IoCount starts at 1 for the initial hold that
// IoReleaseRemoveLockAndWaitEx later drops, and an empty hold list is created.
void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG, ULONG, ULONG, ULONG RemlockSize) {
    if (RemlockSize != sizeof(IO_REMOVE_LOCK)) simk::VerifierStop("IoInitializeRemoveLock with size %u", RemlockSize);
    std::memset(Lock, 0, sizeof *Lock);
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
    Guard g(ObjectLock());
    I().removeLocks[Lock].clear();
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line, ULONG) {
    // The increment comes before the Removed check. If removal has begun, the increment is undone
    // and the waiter is woken when it was the last count. No hold is recorded.
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (RemoveLock->Common.Removed) {
        if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0)
            KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    Guard g(ObjectLock());
    I().removeLocks[RemoveLock].push_back(RemoveLockHold{Tag, File ? File : "?", Line});
    return STATUS_SUCCESS;
}

void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG) {
    // A count of 1 before removal means only the initial hold remains, so no acquisition is left
    // to release.
    if (RemoveLock->Common.IoCount <= 1 && !RemoveLock->Common.Removed)
        simk::VerifierStop("remove lock %p released more often than it was acquired", (void*)RemoveLock);
    ReleaseHold(RemoveLock, Tag, "IoReleaseRemoveLock");
    LONG count = InterlockedDecrement(&RemoveLock->Common.IoCount);
    // Reaching 0 is legal only after removal. Then this release was the last one the waiter is
    // blocked on.
    if (count < 0 || (count == 0 && !RemoveLock->Common.Removed))
        simk::VerifierStop("remove lock %p released more often than it was acquired", (void*)RemoveLock);
    if (count == 0) KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

// Sets Removed before dropping its own hold and the initial one, so later acquisitions fail. With
// IoCount 3 (initial, caller, one other) the count becomes 1 and the call waits for the other
// release to reach 0. Holds still recorded afterwards stop, and the lock's tracking entry is
// erased.
void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG) {
    if (CurrentIrql() != PASSIVE_LEVEL)
        simk::VerifierStop("IoReleaseRemoveLockAndWait at IRQL %u", unsigned(CurrentIrql()));
    if (RemoveLock->Common.Removed) simk::VerifierStop("remove lock released and waited twice");
    if (RemoveLock->Common.IoCount < 2)
        simk::VerifierStop("IoReleaseRemoveLockAndWait on remove lock %p that the caller does not hold", (void*)RemoveLock);
    ReleaseHold(RemoveLock, Tag, "IoReleaseRemoveLockAndWait");
    RemoveLock->Common.Removed = TRUE;
    // The caller's own hold and the initial one.
    LONG count = InterlockedExchangeAdd(&RemoveLock->Common.IoCount, -2) - 2;
    if (count > 0) KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    std::string held;
    {
        Guard g(ObjectLock());
        auto it = I().removeLocks.find(RemoveLock);
        if (it != I().removeLocks.end() && !it->second.empty()) held = HoldsTextLocked(it->second);
        I().removeLocks.erase(RemoveLock);
    }
    if (!held.empty())
        simk::VerifierStop("IoReleaseRemoveLockAndWait on remove lock %p returned with acquisitions outstanding: %s",
                           (void*)RemoveLock, held.c_str());
}

// ---------------------------------------------------------------------------
// Work items

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    // Fault injection returns null before any pool is charged.
    if (ShouldFail(simk::Fault::WorkItemAllocation)) return nullptr;
    auto* item = static_cast<PIO_WORKITEM>(
        AllocTracked(sizeof(IO_WORKITEM), kWorkItemTag, NonPagedPoolNx, __builtin_return_address(0), true));
    item->device = DeviceObject;
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    // Freeing a work item still queued would leave the queue with a dangling item.
    if (IoWorkItem->queued) simk::VerifierStop("IoFreeWorkItem of work item %p that is still queued", (void*)IoWorkItem);
    FreeTracked(IoWorkItem, kWorkItemTag, true, "IoFreeWorkItem");
}

// A second queueing of the same item, or a call above DISPATCH_LEVEL, stops. The device reference
// keeps a deleted device's memory alive while the item waits (see ReleasableLocked).
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
    if (IoWorkItem->queued) simk::VerifierStop("work item %p queued while it is already queued", (void*)IoWorkItem);
    if (CurrentIrql() > DISPATCH_LEVEL) simk::VerifierStop("IoQueueWorkItem at IRQL %u", unsigned(CurrentIrql()));
    ObfReferenceObject(IoWorkItem->device);
    IoWorkItem->routine = WorkerRoutine;
    IoWorkItem->context = Context;
    IoWorkItem->queued = true;
    QueueWorkItem(IoWorkItem, QueueType);
}

// ---------------------------------------------------------------------------
// Power

void PoStartNextPowerIrp(PIRP) {
    // Only counts the calls, for StartNextPowerIrpCount; nothing is started here.
    Guard g(ObjectLock());
    I().startNextPowerIrp++;
}

// Runs the driver at PASSIVE_LEVEL for DO_POWER_PAGABLE devices, otherwise at the configured IRQL.
// The caller's IRQL is restored afterwards.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    KIRQL deliver = (DeviceObject->Flags & DO_POWER_PAGABLE) ? PASSIVE_LEVEL : NonPagablePowerIrql();
    KIRQL caller = CurrentIrql();
    SetCurrentIrql(deliver);
    NTSTATUS status = IofCallDriver(DeviceObject, Irp);
    SetCurrentIrql(caller);
    return status;
}

// The call is recorded even for an unknown device. Index 1 holds the device state and 0 the system
// state; the first call for a type returns an all-zero POWER_STATE.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    Guard g(ObjectLock());
    I().powerCalls.push_back(simk::PowerStateCall{DeviceObject, Type, State});
    POWER_STATE old{};
    if (DeviceKnownLocked(DeviceObject)) {
        auto* ext = DeviceObject->DeviceObjectExtension;
        int i = Type == DevicePowerState ? 1 : 0;
        if (ext->hasPowerState[i]) old = ext->powerState[i];
        ext->hasPowerState[i] = true;
        ext->powerState[i] = State;
    }
    return old;
}

// Builds a power IRP with one extra location for the power manager. That location becomes current,
// so IoSetCompletionRoutine puts PowerRequestDone in the top driver's location. It always returns
// STATUS_PENDING, and the requester's callback runs from completion. *Irp is filled before the
// send, and the IRP may already be freed when the send returns.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    if (ShouldFail(simk::Fault::RequestPowerIrp)) return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    CCHAR stack = static_cast<CCHAR>(top->StackSize + 1);
    std::size_t size = IoSizeOfIrp(stack);
    auto* irp = static_cast<PIRP>(AllocTracked(size, kIrpTag, NonPagedPoolNx, nullptr, true));
    {
        Guard g(ObjectLock());
        I().irps[irp].allocated = true;
    }
    IoInitializeIrp(irp, static_cast<USHORT>(size), stack);
    IoSetNextIrpStackLocation(irp);  // the power manager's own location
    auto* req = new PowerRequest{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    IoSetCompletionRoutine(irp, PowerRequestDone, req, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    // Stays as the final status if no driver in the stack sets another.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    if (Irp) *Irp = irp;
    PoCallDriver(top, irp);
    ObfDereferenceObject(top);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// Error log

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    // The entry must hold at least the packet header up to DumpData and at most
    // ERROR_LOG_MAXIMUM_SIZE; otherwise null.
    if (EntrySize < offsetof(IO_ERROR_LOG_PACKET, DumpData) || EntrySize > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    if (ShouldFail(simk::Fault::ErrorLogAllocation)) return nullptr;
    void* entry = AllocTracked(EntrySize, kErrorLogTag, NonPagedPoolNx, __builtin_return_address(0), true);
    Guard g(ObjectLock());
    I().errorLogObjects[entry] = IoObject;
    return entry;
}

// The entry must be both a live pool allocation and a registered error log entry; its size is
// taken from the pool. The record is stored and the entry freed, so the caller must not touch it
// again.
void IoWriteErrorLogEntry(PVOID ElEntry) {
    auto* p = static_cast<PIO_ERROR_LOG_PACKET>(ElEntry);
    simk::ErrorLogRecord rec{};
    std::size_t size = 0;
    for (const auto& a : simk::OutstandingPool())
        if (a.address == ElEntry) size = a.size;
    {
        Guard g(ObjectLock());
        auto it = I().errorLogObjects.find(ElEntry);
        if (it == I().errorLogObjects.end()) {
            size = 0;
        } else {
            rec.ioObject = it->second;
            I().errorLogObjects.erase(it);
        }
    }
    if (size == 0) simk::VerifierStop("IoWriteErrorLogEntry of %p, which is not an error log entry", ElEntry);
    rec.errorCode = p->ErrorCode;
    rec.finalStatus = p->FinalStatus;
    rec.uniqueErrorValue = p->UniqueErrorValue;
    rec.numberOfStrings = p->NumberOfStrings;
    rec.stringOffset = p->StringOffset;
    rec.entrySize = size;
    if (p->NumberOfStrings > 0 && p->StringOffset >= offsetof(IO_ERROR_LOG_PACKET, DumpData) && p->StringOffset < size) {
        // The insertion string must lie inside the entry; stop at its end.
        auto* base = reinterpret_cast<const UCHAR*>(p);
        // Reads UTF-16 units until a zero or the end of the entry. With size 0x30 and StringOffset
        // 0x28, at most 4 characters are read, since the read stops where off+1 reaches 0x30.
        for (std::size_t off = p->StringOffset; off + 1 < size; off += 2) {
            char16_t c;
            std::memcpy(&c, base + off, 2);
            if (c == 0) break;
            rec.text += c;
        }
    }
    {
        Guard g(ObjectLock());
        I().errorLog.push_back(rec);
    }
    FreeTracked(ElEntry, kErrorLogTag, true, "IoWriteErrorLogEntry");
}

// Discards an entry without recording it.
void IoFreeErrorLogEntry(PVOID ElEntry) {
    {
        Guard g(ObjectLock());
        I().errorLogObjects.erase(ElEntry);
    }
    FreeTracked(ElEntry, kErrorLogTag, true, "IoFreeErrorLogEntry");
}
