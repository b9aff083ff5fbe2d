// fwsample.sys: a small bus driver built on the kernel object framework. Its
// function device enumerates a configurable number of child PDOs (registry
// value ChildCount in Parameters, default 2) and answers two device I/O
// control codes: one reports its state, one changes the number of children.
#include <bus_fdo.h>
#include <errors.h>
#include <registry.h>

#include "fwsample_ioctl.h"

namespace {

class SampleBus;

// A child: answers its ids from strings set at creation.
class SampleChild : public PdoDeviceBase {
public:
    // A child keeps only its slot number; AddOneChild fills the inherited id, text and capability
    // fields after construction and before the child's device object is created.
    SampleChild(BusFdoDevice* parent, u32 index) : PdoDeviceBase(parent), m_index(index) {}
    // Slot number taken from the bus's m_nextIndex; the same number goes into the child's ids,
    // description, location and capabilities.
    u32 m_index;
};

// The bus's function device. It owns the KMUTEX behind Lock and Unlock, the lower-device record
// that AddDevice fills, and the counters that size and number its children.
class SampleBus : public BusFdoDevice {
public:
    SampleBus() {
        KeInitializeMutex(&m_mutex, 0);
        // The base class's m_lowerDevice points at the embedded m_lower. The stack pointers that
        // AddDevice later stores in m_lower are then seen through the base pointer, for example by
        // SetChildCount's IoInvalidateDeviceRelations.
        m_lowerDevice = &m_lower;
    }

    // A KMUTEX wait at PASSIVE_LEVEL; a kernel mutex may be acquired again by the thread that
    // already owns it.
    void Lock() override { KeWaitForSingleObject(&m_mutex, Executive, KernelMode, FALSE, nullptr); }
    void Unlock() override { KeReleaseMutex(&m_mutex, FALSE); }

    NTSTATUS OnStartDevice(PIRP) override {
        // Children are created on the first start only; a restart after a
        // rebalance keeps them.
        if (m_started) return STATUS_SUCCESS;
        m_started = true;
        // Creates m_initialChildren children: 2 unless DriverEntry read another ChildCount and
        // AddDevice copied it here. SetChildCount then asks the PnP manager to query bus relations
        // again.
        SetChildCount(m_initialChildren);
        return STATUS_SUCCESS;
    }

    // New opens fail with STATUS_DELETE_PENDING whenever m_present is false. Cleanup and close
    // keep no per-handle state, so they complete at once with no data.
    NTSTATUS OnCreate(PIRP irp) override { return Complete(irp, m_present ? STATUS_SUCCESS : STATUS_DELETE_PENDING, 0); }
    NTSTATUS OnCleanup(PIRP irp) override { return Complete(irp, STATUS_SUCCESS, 0); }
    NTSTATUS OnClose(PIRP irp) override { return Complete(irp, STATUS_SUCCESS, 0); }

    // PASSIVE_LEVEL.
    NTSTATUS OnDeviceControl(PIRP irp) override {
        FW_PASSIVE_CODE();
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const auto& parameters = stack->Parameters.DeviceIoControl;
        // Both codes are METHOD_BUFFERED, so one system buffer carries the input in and the output
        // back, and both cases use this same pointer.
        void* buffer = irp->AssociatedIrp.SystemBuffer;
        switch (parameters.IoControlCode) {
        case IOCTL_FWSAMPLE_GET_INFO: {
            // The buffer is also null when both lengths are zero, so that case fails here too. For
            // example, 0 bytes in and 16 out passes this check.
            if (parameters.OutputBufferLength < sizeof(FwSampleInfo) || buffer == nullptr) {
                return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            }
            FwSampleInfo info{};
            // The state fields and the child count are read together under Lock, so the answer is
            // one consistent snapshot. The copy into the caller's buffer happens after Unlock.
            Lock();
            info.pnpState = m_pnpState;
            info.ioState = m_ioState;
            info.devicePowerState = m_devicePowerState;
            // Only children marked kPresencePresent count, so ones already marked to be dropped
            // are not reported.
            info.childCount = CountPresent();
            Unlock();
            RtlCopyMemory(buffer, &info, sizeof(info));
            // An Information value of 16 is the number of bytes that go back to the caller.
            return Complete(irp, STATUS_SUCCESS, sizeof(info));
        }
        case IOCTL_FWSAMPLE_SET_CHILD_COUNT: {
            if (parameters.InputBufferLength < sizeof(FwSampleChildCount) || buffer == nullptr) {
                return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            }
            FwSampleChildCount request;
            RtlCopyMemory(&request, buffer, sizeof(request));
            // Counts 0 through 8 are accepted. For example, 9 fails here before the I/O state or
            // the child list is touched.
            if (request.count > kFwSampleMaxChildren) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            if (m_ioState != kIoRunning) return Complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
            Lock();
            // A failed child creation returns its status, but children added before the failure
            // stay in the list.
            NTSTATUS status = SetChildCount(request.count);
            Unlock();
            return Complete(irp, status, 0);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }

    // Copied from the driver's m_childCount in AddDevice and used only by the first OnStartDevice.
    u32 m_initialChildren = 2;
    // Never reused. For example, children 0 and 1 at start, a count of 4 adds 2 and 3, a count of
    // 2 marks two to be dropped, and a count of 3 then adds child 4.
    u32 m_nextIndex = 0;
    // Set by the first OnStartDevice, so a later start leaves the children alone.
    bool m_started = false;
    KMUTEX m_mutex;
    LowerDevice m_lower;

private:
    // Stores the byte count in the IRP, then completes through the base class's CompleteWithStatus
    // and returns its status. Every dispatch route in this class ends here.
    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
        irp->IoStatus.Information = information;
        return CompleteWithStatus(irp, status);
    }

    // Walks the child list under the fast mutex that guards it and counts only children whose
    // presence is kPresencePresent. Children marked kPresenceToBeDropped, or in any other state,
    // are skipped.
    u32 CountPresent() {
        u32 count = 0;
        ExAcquireFastMutex(&m_childListMutex);
        for (void* node = m_childList.first; node != nullptr; node = m_childList.Next(node)) {
            if (static_cast<PdoDeviceBase*>(node)->m_presence == kPresencePresent) ++count;
        }
        ExReleaseFastMutex(&m_childListMutex);
        return count;
    }

    // Under Lock. Adds children or marks the newest ones to be dropped, then
    // lets the PnP manager ask for the bus relations again.
    NTSTATUS SetChildCount(u32 count) {
        // The starting point counts present children only, so to-be-dropped children never count
        // toward the target.
        u32 present = CountPresent();
        NTSTATUS status = STATUS_SUCCESS;
        // Adds one child at a time and stops at the first failure. For example, 2 present and a
        // target of 5 calls AddOneChild three times.
        while (present < count) {
            status = AddOneChild();
            if (!NT_SUCCESS(status)) break;
            ++present;
        }
        // Keeps the first count present children met in list order and marks each later present
        // one. For example, 4 present and a target of 1 keeps one and marks three. Only the mark
        // changes; no child leaves the list in this method.
        if (present > count) {
            ExAcquireFastMutex(&m_childListMutex);
            u32 keep = count;
            for (void* node = m_childList.first; node != nullptr; node = m_childList.Next(node)) {
                auto* child = static_cast<PdoDeviceBase*>(node);
                if (child->m_presence != kPresencePresent) continue;
                if (keep > 0) {
                    --keep;
                } else {
                    child->m_presence = kPresenceToBeDropped;
                }
            }
            ExReleaseFastMutex(&m_childListMutex);
        }
        // Called even when the count did not change. The PnP manager queries the bus relations
        // again through the PDO that AddDevice stored, and sees both added and marked children.
        IoInvalidateDeviceRelations(m_lowerDevice->physicalDeviceObject, BusRelations);
        return status;
    }

    NTSTATUS AddOneChild() {
        // The number is used up even if creation below fails, so slot numbers can skip.
        const u32 index = m_nextIndex++;
        SampleChild* child = NewPoolObject<SampleChild>(pooltag::kGeneral, this, index);
        if (child == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        WCHAR text[64];
        // For index 3 the device id and hardware id are FWSAMPLE\CHILD_03, with two digits and
        // zero padding. The compatible id is the same for every child.
        RtlStringCchPrintfW(text, ARRAYSIZE(text), WIDE("FWSAMPLE\\CHILD_%02u"), index);
        // The && chain stops at the first failed assignment, and each later step sees ok as false,
        // so the single check below covers every string.
        bool ok = child->m_deviceId.Assign(text, PagedPool) && child->m_hardwareIds.AppendMultiSz(text, PagedPool) &&
                  child->m_compatibleIds.AppendMultiSz(WIDE("FWSAMPLE\\CHILD"), PagedPool);
        RtlStringCchPrintfW(text, ARRAYSIZE(text), WIDE("%u"), index);
        ok = ok && child->m_instanceId.Assign(text, PagedPool);
        RtlStringCchPrintfW(text, ARRAYSIZE(text), WIDE("Sample child %u"), index);
        ok = ok && child->m_description.Assign(text, PagedPool);
        RtlStringCchPrintfW(text, ARRAYSIZE(text), WIDE("Sample bus slot %u"), index);
        ok = ok && child->m_location.Assign(text, PagedPool);
        if (!ok) {
            // Frees the partly filled child while it has no device object and no place in the
            // child list yet.
            child->Destroy(kDestroyFree);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        child->m_capabilities.Address = index;
        child->m_capabilities.UINumber = index;
        // The child's address, UI number and surprise-removal capability are set before the device
        // object exists.
        child->m_capabilities.SurpriseRemovalOK = 1;
        // The child's device object is created under this bus driver's own driver object.
        NTSTATUS status = child->CreateDeviceObject(m_deviceObject->DriverObject);
        if (!NT_SUCCESS(status)) {
            child->Destroy(kDestroyFree);
            return status;
        }
        // Marked present before AddChild, so CountPresent counts the child as soon as it is in the
        // list.
        child->m_presence = kPresencePresent;
        AddChild(child, true);
        return STATUS_SUCCESS;
    }
};

class SampleDriver : public DriverObjectBase {
public:
    // PASSIVE_LEVEL.
    NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) override {
        FW_PASSIVE_CODE();
        // One bus object for each PDO that the PnP manager hands to AddDevice.
        SampleBus* bus = NewPoolObject<SampleBus>(pooltag::kGeneral);
        if (bus == nullptr) {
            WriteErrorLogText(driverObject, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Each bus gets the driver-wide count that DriverEntry settled on.
        bus->m_initialChildren = m_childCount;
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoCreateDevice(driverObject, sizeof(FrameworkDeviceExtension), nullptr,
                                         FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
        if (!NT_SUCCESS(status)) {
            bus->Destroy(kDestroyFree);
            return status;
        }
        // Bound before the attach, so the failure path below needs one cleanup call for both
        // objects.
        bus->BindDeviceObject(device);
        PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
        if (lower == nullptr) {
            bus->Destroy(kDestroyFree);  // deletes the device object
            return STATUS_NO_SUCH_DEVICE;
        }
        // Stores the device that was on top of the stack before this attach, and the bus's PDO.
        // SetChildCount reads that PDO through m_lowerDevice.
        bus->m_lower.lowerDeviceObject = lower;
        bus->m_lower.physicalDeviceObject = pdo;
        bus->m_pnpState = kPnpAdded;
        // Clearing DO_DEVICE_INITIALIZING comes last, once the device is fully set up, so requests
        // can reach it only afterward.
        device->Flags |= DO_POWER_PAGABLE;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }

    // Default 2. DriverEntry replaces it with the registry's ChildCount when that value is 8 or
    // less.
    u32 m_childCount = 2;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
    FW_PASSIVE_CODE();
    SampleDriver* driver = NewPoolObject<SampleDriver>(pooltag::kGeneral);
    if (driver == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    DriverKeyPair keys{};
    keys.driverObject = driverObject;
    // A failed open or a missing Parameters key keeps the default.
    if (NT_SUCCESS(keys.OpenDriverKeys(false)) && keys.parameters != nullptr) {
        u32 count = driver->m_childCount;
        // A failed read or a value above 8 keeps the current count. For example, ChildCount 12 is
        // ignored and 2 stays.
        if (NT_SUCCESS(ReadRegistryDword(keys.parameters, WIDE("ChildCount"), &count)) &&
            count <= kFwSampleMaxChildren) {
            driver->m_childCount = count;
        }
    }
    keys.Close();
    // The count is final before the framework starts, since each later AddDevice copies
    // m_childCount into its new bus.
    return StartFrameworkDriver(driver, driverObject, registryPath);
}
