// The USB bus inside the simulated machine: a device plugged with UsbBus is
// enumerated by the PnP manager from the hub PDO's ids, a function driver
// sends URBs down during its START, a surprise disconnect removes the node and
// its PDO, and a restart request brings the device back as a new node.
#include <gtest/gtest.h>

#include <cstring>

#include "simdevices/usb_plug.h"
#include "usbdi.h"

namespace usbtest {
namespace {

// A minimal USB function driver: passes PnP and power down, and during START
// reads the device descriptor with a synchronous URB.
struct FdoExtension {
    PDEVICE_OBJECT lower;
};
struct Observed {
    NTSTATUS descriptorStatus = STATUS_PENDING;
    USB_DEVICE_DESCRIPTOR descriptor{};
    int starts = 0;
    int removes = 0;
} g_seen;

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT lower) {
    URB urb;
    std::memset(&urb, 0, sizeof urb);
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, &g_seen.descriptor, nullptr, sizeof g_seen.descriptor, nullptr);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

NTSTATUS Pnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_START_DEVICE) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
        if (IoCallDriver(ext->lower, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        NTSTATUS status = irp->IoStatus.Status;
        if (NT_SUCCESS(status)) {
            ++g_seen.starts;
            g_seen.descriptorStatus = ReadDeviceDescriptor(ext->lower);
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        ++g_seen.removes;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(ext->lower, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(fdo);
        return status;
    }
    if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL || stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS Power(PDEVICE_OBJECT fdo, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<FdoExtension*>(fdo->DeviceExtension)->lower, irp);
}

NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<FdoExtension*>(fdo->DeviceExtension)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = PassDown;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

std::shared_ptr<simdev::DeviceModel> Q6(std::int64_t reconnectMs = 10) {
    simdev::Profile p = *simdev::LoadProfileFile(simdev::ProfileDirectory() + "/quillon_q6_uac2_hs.json").profile;
    p.behaviour.restart->reconnectMs = reconnectMs;
    p.behaviour.restart->productIdAfter = 0x0DF0;
    return std::make_shared<simdev::DeviceModel>(p);
}

TEST(MachinePlugTest, DeviceIsEnumeratedStartedAndRemoved) {
    g_seen = Observed{};
    sim::Machine machine;
    sim::DriverService service;
    service.name = u"usbtestfn";
    service.entry = Entry;
    service.hardwareIds = {u"USB\\VID_7A11&PID_0A26"};
    machine.InstallDriver(service);
    {
        simdev::UsbBus usb(machine);
        auto device = Q6();
        usbsim::Port& port = usb.Plug(device);
        sim::DeviceNode* node = machine.Node(port.Pdo());
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->deviceId, u"USB\\VID_7A11&PID_0A26");
        ASSERT_EQ(node->hardwareIds.size(), 2u);
        EXPECT_EQ(node->hardwareIds[0], u"USB\\VID_7A11&PID_0A26&REV_0100");
        EXPECT_EQ(node->state, sim::NodeState::Started);
        EXPECT_EQ(g_seen.starts, 1);
        EXPECT_EQ(g_seen.descriptorStatus, STATUS_SUCCESS);
        EXPECT_EQ(g_seen.descriptor.idProduct, 0x0A26);

        // Surprise disconnect: the node goes, REMOVE deletes the PDO.
        usb.Unplug(port);
        EXPECT_EQ(g_seen.removes, 1);
        EXPECT_TRUE(port.PdoDeleted());
    }
}

TEST(MachinePlugTest, RestartRequestBringsTheDeviceBackAsANewNode) {
    g_seen = Observed{};
    sim::Machine machine;
    simdev::UsbBus usb(machine);
    auto device = Q6(5);
    usbsim::Port& port = usb.Plug(device);
    EXPECT_EQ(machine.Node(port.Pdo())->state, sim::NodeState::NoDriver);
    device->Disconnect(5);  // what the restart request does
    machine.Settle(20 * simk::kTicksPerMs);
    EXPECT_FALSE(port.Connected());
    usbsim::Port* fresh = usb.Controller().ConnectedPort(port.Number());
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(fresh->Pdo(), nullptr);
    sim::DeviceNode* node = machine.Node(fresh->Pdo());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->deviceId, u"USB\\VID_7A11&PID_0A26");
}

}  // namespace
}  // namespace usbtest
