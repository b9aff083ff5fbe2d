// The kernel object framework: one class object for the driver and one for
// every device object the driver creates. Every IRP the I/O manager hands to
// the driver is routed through the dispatch routines to a virtual operation of
// the class object bound to the target device object.
//
// A class object lives in zero-filled non-paged pool (NewPoolObject) and is
// destroyed with Destroy: the virtual destructor runs, and with the flag bit
// kDestroyFree set the object frees its own memory.
#pragma once

#include "intrusive_list.h"
#include "kbase.h"

inline constexpr u32 kDestroyFree = 0x1;

class KernelObjectBase {
public:
    KernelObjectBase() = default;
    virtual ~KernelObjectBase() = default;
    KernelObjectBase(const KernelObjectBase&) = delete;
    KernelObjectBase& operator=(const KernelObjectBase&) = delete;

    // Destructor with a flag word: bit 0 frees the object's pool memory.
    void Destroy(u32 flags) {
        if (flags & kDestroyFree) {
            delete this;
        } else {
            this->~KernelObjectBase();
        }
    }

    // Class objects come from pool only.
    static void operator delete(void* p) { ExFreePool(p); }
    static void* operator new(size_t, void* where) noexcept { return where; }
};

class DeviceObjectBase;

// The device extension of every device object the framework creates.
struct FrameworkDeviceExtension {
    u32 tag;                        // "KnDO"
    DeviceObjectBase* classObject;  // null once the object let the device go
    void* reserved;
    IO_REMOVE_LOCK removeLock;
};
static_assert(offsetof(FrameworkDeviceExtension, removeLock) == 24);
static_assert(sizeof(FrameworkDeviceExtension) == 56);

inline FrameworkDeviceExtension* FrameworkExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<FrameworkDeviceExtension*>(device->DeviceExtension);
}

// The driver. Exactly one exists per driver image; the framework reaches it
// through one global pointer (FrameworkDriverObject).
class DriverObjectBase : public KernelObjectBase {
public:
    DriverObjectBase();
    ~DriverObjectBase() override = default;

    virtual NTSTATUS Init(PUNICODE_STRING registryPath);
    virtual void Start(PUNICODE_STRING registryPath);
    virtual void Unload(PDRIVER_OBJECT driverObject);
    virtual NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

    PDRIVER_OBJECT m_driverObject;
    u8 m_noPnp;
    IntrusiveList m_childList;  // every child PDO of every bus device of the driver
    FAST_MUTEX m_childListMutex;
};

DriverObjectBase* FrameworkDriverObject();
void SetFrameworkDriverObject(DriverObjectBase* driver);

// One device object.
class DeviceObjectBase : public KernelObjectBase {
public:
    DeviceObjectBase() : m_deviceObject(nullptr) {}
    ~DeviceObjectBase() override;

    // PnP and power operations release the remove lock themselves.
    virtual NTSTATUS OnPnp(FrameworkDeviceExtension* extension, PIRP irp);
    virtual NTSTATUS OnPower(FrameworkDeviceExtension* extension, PIRP irp);
    virtual NTSTATUS OnSystemControl(PIRP irp);
    virtual NTSTATUS OnCreate(PIRP irp) { return OnDefaultRequest(irp); }
    virtual NTSTATUS OnCleanup(PIRP irp) { return OnDefaultRequest(irp); }
    virtual NTSTATUS OnClose(PIRP irp) { return OnDefaultRequest(irp); }
    virtual NTSTATUS OnRead(PIRP irp) { return OnDefaultRequest(irp); }
    virtual NTSTATUS OnWrite(PIRP irp) { return OnDefaultRequest(irp); }
    virtual NTSTATUS OnFlushBuffers(PIRP irp) { return OnDefaultRequest(irp); }
    virtual NTSTATUS OnDeviceControl(PIRP irp) { return OnDefaultRequest(irp); }
    virtual NTSTATUS OnInternalDeviceControl(PIRP irp) { return OnDefaultRequest(irp); }
    virtual NTSTATUS OnDefaultRequest(PIRP irp);

    // Binds a freshly created device object to this class object: from then
    // on every IRP of that device object reaches this object.
    void BindDeviceObject(PDEVICE_OBJECT deviceObject);
    // Lets the device object go and deletes it; whichever of this and the
    // destructor runs first deletes it, the other finds nothing.
    void DeleteDeviceObject();

    PDEVICE_OBJECT DeviceObject() const { return m_deviceObject; }
    FrameworkDeviceExtension* Extension() const { return FrameworkExtensionOf(m_deviceObject); }

protected:
    PDEVICE_OBJECT m_deviceObject;
};

// Completes the IRP with STATUS_NOT_SUPPORTED and Information 0.
NTSTATUS CompleteNotSupported(PIRP irp);
// Completes the IRP with the given status, Information untouched.
NTSTATUS CompleteWithStatus(PIRP irp, NTSTATUS status);

// Fills the driver object's MajorFunction table with the framework's dispatch
// routines (PnP, power and AddDevice unless noPnp) and DriverUnload.
void InstallFrameworkDispatch(PDRIVER_OBJECT driverObject, bool noPnp);

// The common end of every driver entry: binds the new driver class object to
// its DRIVER_OBJECT as the framework's one driver object, runs Init, and on
// success installs the dispatch routines and calls Start. When Init fails the
// object is destroyed, the global pointer cleared, and the failure returned.
// PASSIVE_LEVEL.
NTSTATUS StartFrameworkDriver(DriverObjectBase* driver, PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

DRIVER_DISPATCH DispatchPnp;
DRIVER_DISPATCH DispatchPower;
DRIVER_DISPATCH DispatchSystemControl;
DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchCleanup;
DRIVER_DISPATCH DispatchClose;
DRIVER_DISPATCH DispatchRead;
DRIVER_DISPATCH DispatchWrite;
DRIVER_DISPATCH DispatchFlushBuffers;
DRIVER_DISPATCH DispatchDeviceControl;
DRIVER_DISPATCH DispatchInternalDeviceControl;
DRIVER_ADD_DEVICE AddDeviceEntry;
DRIVER_UNLOAD DriverUnloadEntry;
