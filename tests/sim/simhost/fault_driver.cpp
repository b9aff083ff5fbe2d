// fault_driver.sys: a small plain-WDM function driver that misbehaves on
// request, so the tests can see how simhost reports a run that does not end
// well. Parameters\Mode (REG_DWORD) picks the fault:
//   0  none: a pass-through function driver
//   1  a null pointer write in START_DEVICE (the run crashes)
//   2  a pool block allocated in AddDevice and never freed (the kernel stops
//      the machine when the driver unloads)
//   3  REMOVE_DEVICE detaches but never deletes the device object (the
//      driver cannot unload)
//   4  a heap block (the global operator new, outside the tracked pool)
//      made in AddDevice and never deleted: only LeakSanitizer sees it
#include "wdm.h"

namespace {

struct Extension {
    PDEVICE_OBJECT lower;
    void* kept;
    char* heap;
};

ULONG g_mode = 0;

Extension* Ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

ULONG ReadMode(PUNICODE_STRING registryPath) {
    // <service key>\Parameters
    WCHAR path[512];
    const ULONG chars = registryPath->Length / 2;
    static const char16_t kSuffix[] = u"\\Parameters";
    const ULONG suffixChars = sizeof(kSuffix) / 2 - 1;
    if (chars + suffixChars + 1 > sizeof(path) / 2) return 0;
    for (ULONG i = 0; i < chars; ++i) path[i] = registryPath->Buffer[i];
    for (ULONG i = 0; i <= suffixChars; ++i) path[chars + i] = kSuffix[i];
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return 0;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, WIDE("Mode"));
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG length = 0;
    ULONG mode = 0;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof(buffer), &length)) &&
        info->Type == REG_DWORD && info->DataLength == 4) {
        mode = info->Data[0] | info->Data[1] << 8 | info->Data[2] << 16 | static_cast<ULONG>(info->Data[3]) << 24;
    }
    ZwClose(key);
    return mode;
}

IO_COMPLETION_ROUTINE Signal;
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = Ext(device);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_START_DEVICE) {
        NTSTATUS status = ForwardAndWait(e->lower, irp);
        if (g_mode == 1) {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(e->lower, irp);
        IoDetachDevice(e->lower);
        if (g_mode != 3) IoDeleteDevice(device);
        return status;
    }
    if (minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE ||
        minor == IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE ||
        minor == IRP_MN_SURPRISE_REMOVAL) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Extension* e = Ext(device);
    e->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (e->lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    e->kept = g_mode == 2 ? ExAllocatePoolWithTag(NonPagedPoolNx, 64, POOL_TAG('F', 'l', 't', 'D')) : nullptr;
    e->heap = g_mode == 4 ? new char[64] : nullptr;  // its only pointer goes with the device object
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
    g_mode = ReadMode(registryPath);
    for (auto& f : driver->MajorFunction) f = DispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
