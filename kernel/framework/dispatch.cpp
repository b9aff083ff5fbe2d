// Dispatch of every IRP to the class object bound to the target device
// object, under the device's remove lock.
#include "object_base.h"

#include "pdo_device.h"

// Tracing starts with no bits set in the mask.
u32 g_FrameworkTraceMask = 0;

namespace {
// The global is set by StartFrameworkDriver and cleared when Init fails or the driver unloads.
DriverObjectBase* g_driverObject = nullptr;
}

DriverObjectBase* FrameworkDriverObject() { return g_driverObject; }
void SetFrameworkDriverObject(DriverObjectBase* driver) { g_driverObject = driver; }

NTSTATUS CompleteNotSupported(PIRP irp) {
    // Information is cleared so the IRP reports no bytes moved.
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CompleteWithStatus(PIRP irp, NTSTATUS status) {
    // Information is left as it is, so a caller can keep data already stored there.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---------------------------------------------------------------------------

DriverObjectBase::DriverObjectBase() : m_driverObject(nullptr), m_noPnp(0) {
    // The driver-wide list links children through m_driverLink, separate from the parent's
    // m_parentLink.
    m_childList.Init(INTRUSIVE_LINK_OFFSET(PdoDeviceBase, m_driverLink));
    ExInitializeFastMutex(&m_childListMutex);
}

NTSTATUS DriverObjectBase::Init(PUNICODE_STRING) { return STATUS_SUCCESS; }
void DriverObjectBase::Start(PUNICODE_STRING) {}
void DriverObjectBase::Unload(PDRIVER_OBJECT) {}
// Unless AddDevice is overridden, a driver refuses every device.
NTSTATUS DriverObjectBase::AddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_UNSUCCESSFUL; }

// ---------------------------------------------------------------------------

DeviceObjectBase::~DeviceObjectBase() { DeleteDeviceObject(); }

NTSTATUS DeviceObjectBase::OnPnp(FrameworkDeviceExtension* extension, PIRP irp) {
    // The PnP dispatch leaves the remove lock held, so this default releases it after completing
    // the IRP.
    NTSTATUS status = CompleteNotSupported(irp);
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

NTSTATUS DeviceObjectBase::OnPower(FrameworkDeviceExtension* extension, PIRP irp) {
    // The next power IRP is started before this one completes, and the remove lock is released
    // last.
    PoStartNextPowerIrp(irp);
    NTSTATUS status = CompleteNotSupported(irp);
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

NTSTATUS DeviceObjectBase::OnSystemControl(PIRP irp) { return CompleteNotSupported(irp); }
NTSTATUS DeviceObjectBase::OnDefaultRequest(PIRP irp) { return CompleteNotSupported(irp); }

void DeviceObjectBase::BindDeviceObject(PDEVICE_OBJECT deviceObject) {
    m_deviceObject = deviceObject;
    // The extension's classObject is how every dispatch routine finds this object.
    FrameworkDeviceExtension* extension = FrameworkExtensionOf(deviceObject);
    extension->tag = pooltag::kDeviceExtension;
    // A limit of 0 minutes and a high-water mark of 0 put no bound on remove-lock use.
    IoInitializeRemoveLock(&extension->removeLock, pooltag::kRemoveLock, 0, 0);
    extension->classObject = this;
    extension->reserved = nullptr;
}

void DeviceObjectBase::DeleteDeviceObject() {
    auto* device = static_cast<PDEVICE_OBJECT>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_deviceObject), nullptr));
    if (device == nullptr) return;
    // classObject is cleared first, so any later dispatch completes with STATUS_NO_SUCH_DEVICE
    // instead of reaching this object.
    FrameworkExtensionOf(device)->classObject = nullptr;
    IoDeleteDevice(device);
}

// ---------------------------------------------------------------------------
// Dispatch routines

namespace {

using Operation = NTSTATUS (DeviceObjectBase::*)(PIRP);

// Every major function but PnP and power. The caller's IRQL: PASSIVE_LEVEL
// for create, cleanup, close and device control; up to DISPATCH_LEVEL for
// internal device control.
NTSTATUS DispatchToClass(PDEVICE_OBJECT device, PIRP irp, Operation operation) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    FrameworkDeviceExtension* extension = FrameworkExtensionOf(device);
    NTSTATUS status = IoAcquireRemoveLock(&extension->removeLock, irp);
    // Acquisition fails once removal has begun, and the IRP is then completed with that status.
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    DeviceObjectBase* object = extension->classObject;
    if (object == nullptr) {
        // The lock is released before completion, because no operation will release it.
        IoReleaseRemoveLock(&extension->removeLock, irp);
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The operation completes or forwards the IRP itself, and the lock is held until it returns.
    status = (object->*operation)(irp);
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

// PnP and power: the operation releases the remove lock.
NTSTATUS DispatchPnpOrPower(PDEVICE_OBJECT device, PIRP irp, bool power) {
    FrameworkDeviceExtension* extension = FrameworkExtensionOf(device);
    NTSTATUS status = IoAcquireRemoveLock(&extension->removeLock, irp);
    // A failed acquisition is treated like a missing object, and the IRP is completed with
    // STATUS_NO_SUCH_DEVICE.
    DeviceObjectBase* object = NT_SUCCESS(status) ? extension->classObject : nullptr;
    if (object == nullptr) {
        // The lock is released only when it was actually acquired.
        if (NT_SUCCESS(status)) IoReleaseRemoveLock(&extension->removeLock, irp);
        // A power IRP that ends here still has to start the next power IRP.
        if (power) PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    // From here on, releasing the remove lock is up to OnPower or OnPnp.
    return power ? object->OnPower(extension, irp) : object->OnPnp(extension, irp);
}

}  // namespace

// PASSIVE_LEVEL.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    FW_PASSIVE_CODE();
    return DispatchPnpOrPower(device, irp, false);
}

// PASSIVE_LEVEL for power-pageable device objects, else up to DISPATCH_LEVEL.
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    return DispatchPnpOrPower(device, irp, true);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT d, PIRP i) { return DispatchToClass(d, i, &DeviceObjectBase::OnSystemControl); }
NTSTATUS DispatchCreate(PDEVICE_OBJECT d, PIRP i) { return DispatchToClass(d, i, &DeviceObjectBase::OnCreate); }
NTSTATUS DispatchCleanup(PDEVICE_OBJECT d, PIRP i) { return DispatchToClass(d, i, &DeviceObjectBase::OnCleanup); }
NTSTATUS DispatchClose(PDEVICE_OBJECT d, PIRP i) { return DispatchToClass(d, i, &DeviceObjectBase::OnClose); }
NTSTATUS DispatchRead(PDEVICE_OBJECT d, PIRP i) { return DispatchToClass(d, i, &DeviceObjectBase::OnRead); }
NTSTATUS DispatchWrite(PDEVICE_OBJECT d, PIRP i) { return DispatchToClass(d, i, &DeviceObjectBase::OnWrite); }
NTSTATUS DispatchFlushBuffers(PDEVICE_OBJECT d, PIRP i) { return DispatchToClass(d, i, &DeviceObjectBase::OnFlushBuffers); }
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT d, PIRP i) { return DispatchToClass(d, i, &DeviceObjectBase::OnDeviceControl); }
NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT d, PIRP i) {
    return DispatchToClass(d, i, &DeviceObjectBase::OnInternalDeviceControl);
}

// PASSIVE_LEVEL.
NTSTATUS AddDeviceEntry(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    FW_PASSIVE_CODE();
    DriverObjectBase* driver = FrameworkDriverObject();
    // No device is accepted unless a driver object is registered.
    if (driver == nullptr) return STATUS_UNSUCCESSFUL;
    return driver->AddDevice(driverObject, physicalDeviceObject);
}

// PASSIVE_LEVEL, after every device object of the driver is gone.
void DriverUnloadEntry(PDRIVER_OBJECT driverObject) {
    FW_PASSIVE_CODE();
    DriverObjectBase* driver = FrameworkDriverObject();
    if (driver == nullptr) return;
    // The global stays set through Unload and Destroy, so both can still reach the driver object.
    driver->Unload(driverObject);
    driver->Destroy(kDestroyFree);
    SetFrameworkDriverObject(nullptr);
}

void InstallFrameworkDispatch(PDRIVER_OBJECT driverObject, bool noPnp) {
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlushBuffers;
    driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    // A driver without PnP gets no power or PnP handlers and no AddDevice, but the I/O majors and
    // unload still route through the framework.
    if (!noPnp) {
        driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
        driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        driverObject->DriverExtension->AddDevice = AddDeviceEntry;
    }
    driverObject->DriverUnload = DriverUnloadEntry;
}

NTSTATUS StartFrameworkDriver(DriverObjectBase* driver, PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    FW_PASSIVE_CODE();
    // The global is set before Init, so Init can already use FrameworkDriverObject and the
    // driver-wide child list.
    driver->m_driverObject = driverObject;
    SetFrameworkDriverObject(driver);
    const NTSTATUS status = driver->Init(registryPath);
    if (!NT_SUCCESS(status)) {
        // On failure the driver is freed here, so the caller must not touch it afterwards.
        driver->Destroy(kDestroyFree);
        SetFrameworkDriverObject(nullptr);
        return status;
    }
    // Dispatch is installed only after Init succeeds, and Start runs after that. Start has no
    // status, so success is returned either way.
    InstallFrameworkDispatch(driverObject, driver->m_noPnp != 0);
    driver->Start(registryPath);
    return STATUS_SUCCESS;
}
