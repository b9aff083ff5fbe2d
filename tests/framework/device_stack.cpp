/*
 * Builds device stacks by hand for the device-base tests. Below sits a lower driver whose dispatch
 * routines log each IRP into the LowerPdo found through the device extension, then complete it
 * with the answer the test configured. Above it sits a TestBus bound to a framework device object
 * and attached with IoAttachDeviceToDeviceStack. SetUp installs the framework dispatch on the test
 * driver, creates the lower driver and routes relation invalidations into invalidations_. TearDown
 * deletes each lower device, clears the handlers and the framework driver pointer, then destroys
 * the framework driver and the lower driver object.
 */
#include "device_stack.h"

#include <simregistry.h>

namespace fwtest {

namespace {

// The lower device's extension holds only a LowerPdo pointer, written by AddBus right after
// IoCreateDevice; this reads it back.
LowerPdo* LowerFromDevice(PDEVICE_OBJECT device) { return *static_cast<LowerPdo**>(device->DeviceExtension); }

// Gives the status for a PnP minor the test did not set to fail. The start, stop and remove family
// succeed, and capabilities succeed with a D1Latency value written. Every other minor keeps
// whatever status the IRP already carried, so a preset STATUS_NOT_SUPPORTED comes back unchanged.
NTSTATUS NormalPnpStatus(PIRP irp, UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES* c = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
        // 77 is a marker: the capabilities tests look for it in the upper device's stored
        // capabilities and in QueryLowerCapabilities' result to see that the lower answer was
        // kept.
        c->D1Latency = 77;  // the bus driver's answer
        return STATUS_SUCCESS;
    }
    default:
        return irp->IoStatus.Status;  // not the bus driver's business: left as it came
    }
}

// Logs the minor, looks up the test's Answer for it (a default Normal answer when none is set) and
// completes the IRP at once; in Pend mode it returns STATUS_PENDING and completes the IRP from a
// system thread 5 ms later.
NTSTATUS LowerPnp(PDEVICE_OBJECT device, PIRP irp) {
    LowerPdo* lower = LowerFromDevice(device);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // 16 bytes hold "PNP 0x", two hex digits and the terminator.
    char text[16];
    snprintf(text, sizeof text, "PNP 0x%02x", minor);
    lower->received.push_back(text);
    LowerPdo::Answer answer;
    if (auto it = lower->pnp.find(minor); it != lower->pnp.end()) answer = it->second;
    NTSTATUS status = answer.mode == LowerPdo::Mode::Fail ? answer.failStatus : NormalPnpStatus(irp, minor);
    // A QUERY_INTERFACE is answered here when interfaceContext is set, replacing the default that
    // would keep the incoming status; a Fail answer still wins because the condition excludes it.
    if (minor == IRP_MN_QUERY_INTERFACE && lower->interfaceContext != nullptr && answer.mode != LowerPdo::Mode::Fail) {
        IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface.Interface->Context = lower->interfaceContext;
        status = STATUS_SUCCESS;
    }
    // The IRP is marked pending before STATUS_PENDING is returned. The lambda captures irp and
    // status by value, since this frame is gone by the time the thread completes the IRP.
    if (answer.mode == LowerPdo::Mode::Pend) {
        IoMarkIrpPending(irp);
        simk::StartSystemThread([irp, status] {
            LARGE_INTEGER delay = RelativeMs(5);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Logs entries such as "POWER SET S4" for a system set-power to PowerSystemSleeping3, printing the
// enum's numeric value. It then starts the next power IRP and completes with powerStatus. Device
// IRPs also get devicePowerInformation as Information, which the sleep test expects to see carried
// back on the S-IRP.
NTSTATUS LowerPower(PDEVICE_OBJECT device, PIRP irp) {
    LowerPdo* lower = LowerFromDevice(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool system = stack->Parameters.Power.Type == SystemPowerState;
    std::string text = stack->MinorFunction == IRP_MN_SET_POWER     ? "POWER SET "
                       : stack->MinorFunction == IRP_MN_QUERY_POWER ? "POWER QUERY "
                                                                    : "POWER OTHER ";
    text += system ? "S" : "D";
    text += std::to_string(system ? static_cast<int>(stack->Parameters.Power.State.SystemState)
                                  : static_cast<int>(stack->Parameters.Power.State.DeviceState));
    lower->received.push_back(text);
    // Each power IRP reaching the lower device adds one PoStartNextPowerIrp call, which the power
    // tests count in their totals.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = lower->powerStatus;
    if (!system) irp->IoStatus.Information = lower->devicePowerInformation;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return lower->powerStatus;
}

// System-control IRPs are logged as "SYSCTL" and succeed, so a test can see that the upper device
// passed one down.
NTSTATUS LowerSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    LowerFromDevice(device)->received.push_back("SYSCTL");
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

}  // namespace

// The destroyed counters are static and shared across tests, so they are reset per test; the KnKn
// pool count is recorded as a baseline.
void DeviceStackTest::SetUp() {
    KernelTest::SetUp();
    TestBus::destroyed = 0;
    TestChild::destroyed = 0;
    baselineKnKn_ = PoolCount("KnKn");
    fwDriver_ = NewPoolObject<TestDriver>(POOL_TAG('T', 'e', 's', 't'));
    fwDriver_->m_driverObject = driver_;
    SetFrameworkDriverObject(fwDriver_);
    // The test driver's major functions go to the framework dispatch. The lower driver gets its
    // own table, so IRPs sent down land in LowerPnp, LowerPower or LowerSystemControl.
    InstallFrameworkDispatch(driver_, false);
    lowerDriver_ = simk::CreateDriverObject(u"fwlower", kServiceKey + u"lower", "fwlower", nullptr);
    lowerDriver_->MajorFunction[IRP_MJ_PNP] = LowerPnp;
    lowerDriver_->MajorFunction[IRP_MJ_POWER] = LowerPower;
    lowerDriver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = LowerSystemControl;
    simpnp::Handlers handlers;
    // The handler captures this and locks invalidationMutex_, because it may run on a thread other
    // than the test's own.
    handlers.invalidateDeviceRelations = [this](PDEVICE_OBJECT, DEVICE_RELATION_TYPE type) {
        std::lock_guard<std::mutex> guard(invalidationMutex_);
        invalidations_.push_back(type);
    };
    simpnp::SetHandlers(handlers);
}

// Lower devices are deleted only here, after each test's REMOVE has detached its bus from them.
// The handlers, which capture this fixture, are cleared before the framework driver goes away.
void DeviceStackTest::TearDown() {
    for (LowerPdo* lower : lowers_) {
        IoDeleteDevice(lower->device);
        delete lower;
    }
    lowers_.clear();
    simpnp::SetHandlers({});
    SetFrameworkDriverObject(nullptr);
    fwDriver_->Destroy(kDestroyFree);
    simk::DeleteDriverObject(lowerDriver_);
    KernelTest::TearDown();
}

// Creates the lower device with room for one LowerPdo pointer and marks it initialized and
// power-pagable. It then builds a TestBus on a new framework device object, attaches it above and
// sets m_pnpState to kPnpAdded.
TestBus* DeviceStackTest::AddBus(bool powerPagable) {
    auto* lower = new LowerPdo;
    EXPECT_EQ(IoCreateDevice(lowerDriver_, sizeof(LowerPdo*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower->device),
              STATUS_SUCCESS);
    *static_cast<LowerPdo**>(lower->device->DeviceExtension) = lower;
    lower->device->Flags &= ~DO_DEVICE_INITIALIZING;
    // The lower device is power-pagable in every case; only the upper device's flag follows
    // powerPagable.
    lower->device->Flags |= DO_POWER_PAGABLE;
    lowers_.push_back(lower);

    TestBus* bus = NewPoolObject<TestBus>(pooltag::kGeneral);
    // The bus reads this log in its hooks to check that the lower device saw START or a D-power
    // set before the hook ran.
    bus->lowerLog = &lower->received;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(FrameworkDeviceExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                             FILE_DEVICE_SECURE_OPEN, FALSE, &device),
              STATUS_SUCCESS);
    bus->BindDeviceObject(device);
    // IoAttachDeviceToDeviceStack returns the device at the top of the lower stack, which is where
    // the bus sends IRPs down. The PDO pointer is kept separately so LowerOf can find the LowerPdo
    // again.
    bus->m_lower.lowerDeviceObject = IoAttachDeviceToDeviceStack(device, lower->device);
    bus->m_lower.physicalDeviceObject = lower->device;
    bus->m_pnpState = kPnpAdded;
    if (powerPagable) device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return bus;
}

// Matches by the PDO stored in AddBus. On no match it records a test failure and returns the first
// LowerPdo so the test can go on; that return needs at least one bus to have been added.
LowerPdo& DeviceStackTest::LowerOf(TestBus* bus) {
    for (LowerPdo* lower : lowers_) {
        if (lower->device == bus->m_lower.physicalDeviceObject) return *lower;
    }
    ADD_FAILURE() << "no lower device";
    return *lowers_.front();
}

// Fills the strings a child answers QUERY_ID and QUERY_DEVICE_TEXT with. The hardware ids are the
// given id followed by FWTEST\ANY, and the instance id is 1. With holdBack set, AddChild may
// return false and leave the child held back; that result goes out through reported when a pointer
// is given.
TestChild* DeviceStackTest::AddChildTo(TestBus* bus, const std::u16string& id, bool holdBack, bool* reported) {
    TestChild* child = NewPoolObject<TestChild>(pooltag::kGeneral, bus);
    EXPECT_TRUE(child->m_deviceId.Assign(id.c_str(), PagedPool));
    EXPECT_TRUE(child->m_instanceId.Assign(u"1", PagedPool));
    EXPECT_TRUE(child->m_hardwareIds.AppendMultiSz(id.c_str(), PagedPool));
    EXPECT_TRUE(child->m_hardwareIds.AppendMultiSz(u"FWTEST\\ANY", PagedPool));
    EXPECT_TRUE(child->m_description.Assign(u"Test child", PagedPool));
    EXPECT_EQ(child->CreateDeviceObject(driver_), STATUS_SUCCESS);
    child->m_presence = kPresencePresent;
    const bool result = bus->AddChild(child, holdBack);
    if (reported != nullptr) *reported = result;
    return child;
}

// ASSERT only returns from this helper on failure; the calling test keeps running.
void DeviceStackTest::Start(TestBus* bus) {
    Result r = Pnp(Top(bus), IRP_MN_START_DEVICE);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(bus->m_pnpState, kPnpStarted);
}

// When existing is given, the IRP is preset as if an upper driver had already answered: success
// status, with Information pointing to its list. The bus-relations test expects that list's
// entries to stay first.
KernelTest::Result DeviceStackTest::Relations(PDEVICE_OBJECT top, DEVICE_RELATION_TYPE type, PDEVICE_RELATIONS existing) {
    PIRP irp = NewPnpIrp(top, IRP_MN_QUERY_DEVICE_RELATIONS);
    // Parameters go into the next stack location because the IRP has not been sent yet; the driver
    // sees it as its current location once the IRP goes down.
    IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type = type;
    if (existing != nullptr) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(existing);
    }
    return Call(top, irp);
}

KernelTest::Result DeviceStackTest::SystemPower(PDEVICE_OBJECT top, UCHAR minor, SYSTEM_POWER_STATE state) {
    POWER_STATE s;
    s.SystemState = state;
    return Call(top, NewPowerIrp(top, minor, SystemPowerState, s));
}

KernelTest::Result DeviceStackTest::DevicePower(PDEVICE_OBJECT top, UCHAR minor, DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    return Call(top, NewPowerIrp(top, minor, DevicePowerState, s));
}

// Copies the object pointers, then drops the reference each listed object holds and frees the
// list. A null Information, as from a failed or unanswered query, gives an empty vector.
std::vector<PDEVICE_OBJECT> DeviceStackTest::TakeRelations(ULONG_PTR information) {
    std::vector<PDEVICE_OBJECT> objects;
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    if (relations == nullptr) return objects;
    for (ULONG i = 0; i < relations->Count; ++i) {
        objects.push_back(relations->Objects[i]);
        ObDereferenceObject(relations->Objects[i]);
    }
    ExFreePool(relations);
    return objects;
}

}  // namespace fwtest
