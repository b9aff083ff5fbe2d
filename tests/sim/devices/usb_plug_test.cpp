// The USB bus inside the simulated machine: a device plugged with UsbBus is
// enumerated by the PnP manager from the hub PDO's ids, a function driver
// sends URBs down during its START, a surprise disconnect removes the node and
// its PDO, and a restart request brings the device back as a new node.
#include <gtest/gtest.h>

#include <cstring>

#include "passthrough_driver.h"
#include "simdevices/usb_plug.h"
#include "usbdi.h"

namespace usbtest {
namespace {

// A minimal USB function driver: the pass-through test driver, which during
// START reads the device descriptor with a synchronous URB.
struct Observed {
    NTSTATUS descriptorStatus = STATUS_PENDING;
    USB_DEVICE_DESCRIPTOR descriptor{};
    int starts = 0;
    int removes = 0;
} g_seen;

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

NTSTATUS Started(PDEVICE_OBJECT, PDEVICE_OBJECT lower) {
    ++g_seen.starts;
    g_seen.descriptorStatus = ReadDeviceDescriptor(lower);
    return STATUS_SUCCESS;
}

void Removing(PDEVICE_OBJECT) { ++g_seen.removes; }

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    wdmtest::PassThroughHooks hooks;
    hooks.started = Started;
    hooks.removing = Removing;
    wdmtest::SetPassThroughHooks(hooks);
    return wdmtest::PassThroughEntry(driver, registryPath);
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

// A unit unplugged while it is away re-enumerating does not come back, and
// the port held for it is free again: the next unit plugged takes it.
TEST(MachinePlugTest, AUnitUnpluggedWhileAwayLeavesItsPortFree) {
    sim::Machine machine;
    simdev::UsbBus usb(machine);
    auto device = Q6();
    usbsim::Port& port = usb.Plug(device);
    device->Disconnect(100);  // away for 100 ms
    machine.Settle(5 * simk::kTicksPerMs);
    ASSERT_FALSE(port.Connected());
    usb.Unplug(port);
    usbsim::Port& next = usb.Plug(Q6());
    EXPECT_EQ(next.Number(), port.Number()) << "the port is no longer held";
    machine.Settle(200 * simk::kTicksPerMs);
    int connected = 0;
    for (usbsim::Port* p : usb.Controller().Ports()) connected += p->Connected();
    EXPECT_EQ(connected, 1) << "the unplugged unit stays away";
}

}  // namespace
}  // namespace usbtest
