// Dispatch, function device, bus device and child device bases on hand-built
// device stacks: a fake bus PDO below, the framework's classes above.
#include <errors.h>

#include "device_stack.h"

namespace fwtest {
namespace {

// ---------------------------------------------------------------------------
// Dispatch

class PlainDevice : public DeviceObjectBase {
public:
    // Overrides only the destructor, so every request falls to the base class defaults; the static
    // counter lets a test see that Destroy ran the destructor.
    ~PlainDevice() override { ++destroyed; }
    static inline int destroyed = 0;
};

class DefaultAnswersDevice : public DeviceObjectBase {
public:
    // Answers any request the base routes to the default handler with success and counts it; the
    // dispatch tests use this count to see which major functions reach it.
    NTSTATUS OnDefaultRequest(PIRP irp) override {
        ++defaults;
        irp->IoStatus.Information = 0;
        return CompleteWithStatus(irp, STATUS_SUCCESS);
    }
    int defaults = 0;
};

class DispatchTest : public KernelTest {
protected:
    // Only the framework dispatch is installed and there is no lower driver, so devices bound here
    // have nothing below them.
    void SetUp() override {
        KernelTest::SetUp();
        InstallFrameworkDispatch(driver_, false);
    }
    template <class T>
    T* Bind() {
        T* object = NewPoolObject<T>(pooltag::kGeneral);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(FrameworkDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &device),
                  STATUS_SUCCESS);
        object->BindDeviceObject(device);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return object;
    }
};

TEST_F(DispatchTest, BindingFillsTheExtension) {
    auto* object = Bind<PlainDevice>();
    FrameworkDeviceExtension* extension = object->Extension();
    // Binding writes the KnDO tag, a pointer back to the class object and a null reserved field
    // into the extension. The dispatch tests below show that requests find the class object
    // through that pointer.
    EXPECT_EQ(simk::TagText(extension->tag), "KnDO");
    EXPECT_EQ(extension->classObject, object);
    EXPECT_EQ(extension->reserved, nullptr);
    PDEVICE_OBJECT device = object->DeviceObject();
    // Reset just before Destroy because the counter is static and shared with other tests.
    PlainDevice::destroyed = 0;
    object->Destroy(kDestroyFree);  // deletes the bound device object too
    EXPECT_EQ(PlainDevice::destroyed, 1);
    EXPECT_TRUE(simk::DeviceObjectDeleted(device));
}

// Sends each of the eight majors to both devices. The plain device completes each with
// STATUS_NOT_SUPPORTED and zeroes Information; the answering device routes all eight to
// OnDefaultRequest.
TEST_F(DispatchTest, RequestsNotOverriddenAreNotSupported) {
    auto* plain = Bind<PlainDevice>();
    auto* answering = Bind<DefaultAnswersDevice>();
    const UCHAR majors[] = {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL,
                            IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
    for (UCHAR major : majors) {
        SCOPED_TRACE(static_cast<int>(major));
        PIRP irp = NewIrp(plain->DeviceObject(), major, 0);
        // Preset to 99 so that the zero expected below shows the dispatch cleared Information
        // rather than leaving it.
        irp->IoStatus.Information = 99;
        Result r = Call(plain->DeviceObject(), irp);
        EXPECT_EQ(r.returned, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(r.information, 0u);
        // Every one of them reaches the default request of a class that has one.
        r = Call(answering->DeviceObject(), NewIrp(answering->DeviceObject(), major, 0));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
    }
    // 8 is the length of majors: one default call per major, none for anything else.
    EXPECT_EQ(answering->defaults, 8);
    // System control never goes to the default request.
    Result r = Call(answering->DeviceObject(), NewIrp(answering->DeviceObject(), IRP_MJ_SYSTEM_CONTROL, 0));
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(answering->defaults, 8);
    // A plain class answers PnP and power with not supported too.
    r = Call(plain->DeviceObject(), NewPnpIrp(plain->DeviceObject(), IRP_MN_QUERY_PNP_DEVICE_STATE));
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    plain->Destroy(kDestroyFree);
    answering->Destroy(kDestroyFree);
}

// Acquiring and then releasing-and-waiting marks the remove lock as removed. Each kind of request
// is then sent to check how dispatch answers once removal has begun.
TEST_F(DispatchTest, RequestsAfterRemovalBeganNeverReachTheClass) {
    auto* object = Bind<DefaultAnswersDevice>();
    FrameworkDeviceExtension* extension = object->Extension();
    // What the removal path does: mark the lock removed and drain it.
    ASSERT_EQ(IoAcquireRemoveLock(&extension->removeLock, nullptr), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&extension->removeLock, nullptr);

    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_READ, IRP_MJ_WRITE}) {
        SCOPED_TRACE(static_cast<int>(major));
        PIRP irp = NewIrp(object->DeviceObject(), major, 0);
        // The preset 5 must come back as 0 along with STATUS_DELETE_PENDING.
        irp->IoStatus.Information = 5;
        Result r = Call(object->DeviceObject(), irp);
        EXPECT_EQ(r.status, STATUS_DELETE_PENDING);
        EXPECT_EQ(r.information, 0u);
    }
    EXPECT_EQ(object->defaults, 0);

    // A power IRP refused after removal gets STATUS_NO_SUCH_DEVICE rather than DELETE_PENDING, and
    // still calls PoStartNextPowerIrp exactly once. PnP is refused with the same status.
    const auto powerCalls = simk::StartNextPowerIrpCount();
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    Result r = Call(object->DeviceObject(), NewPowerIrp(object->DeviceObject(), IRP_MN_SET_POWER, DevicePowerState, d0));
    EXPECT_EQ(r.status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(simk::StartNextPowerIrpCount(), powerCalls + 1);
    r = Call(object->DeviceObject(), NewPnpIrp(object->DeviceObject(), IRP_MN_QUERY_CAPABILITIES));
    EXPECT_EQ(r.status, STATUS_NO_SUCH_DEVICE);
    object->Destroy(kDestroyFree);
}

// With classObject cleared in the extension, both PnP and power are refused with
// STATUS_NO_SUCH_DEVICE. The pointer is restored before Destroy so the object is freed through its
// own device.
TEST_F(DispatchTest, PnpAndPowerWithoutClassObject) {
    auto* object = Bind<PlainDevice>();
    PDEVICE_OBJECT device = object->DeviceObject();
    FrameworkDeviceExtension* extension = object->Extension();
    extension->classObject = nullptr;  // the object let the device go
    const auto powerCalls = simk::StartNextPowerIrpCount();
    Result r = Call(device, NewPnpIrp(device, IRP_MN_QUERY_PNP_DEVICE_STATE));
    EXPECT_EQ(r.status, STATUS_NO_SUCH_DEVICE);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    r = Call(device, NewPowerIrp(device, IRP_MN_SET_POWER, DevicePowerState, d0));
    EXPECT_EQ(r.status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(simk::StartNextPowerIrpCount(), powerCalls + 1);
    // Both released the lock they took: draining it does not block.
    ASSERT_EQ(IoAcquireRemoveLock(&extension->removeLock, nullptr), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&extension->removeLock, nullptr);
    extension->classObject = object;
    object->Destroy(kDestroyFree);
}

// ---------------------------------------------------------------------------
// Function device: Plug and Play

class FdoTest : public DeviceStackTest {};

// Runs once with the lower device completing START at once and once with it pending. Either way
// the bus hook must find START in the lower log first, and exactly two power-state calls follow:
// D0, then S0.
TEST_F(FdoTest, StartGoesDownFirstAndRecordsPower) {
    for (LowerPdo::Mode mode : {LowerPdo::Mode::Normal, LowerPdo::Mode::Pend}) {
        SCOPED_TRACE(mode == LowerPdo::Mode::Pend ? "lower pends" : "lower answers at once");
        TestBus* bus = AddBus();
        LowerOf(bus).pnp[IRP_MN_START_DEVICE].mode = mode;
        // The power-state log is global and keeps growing across buses, so each iteration takes
        // its own starting count.
        const std::size_t powerCalls = simk::PowerStateCalls().size();
        Result r = Pnp(Top(bus), IRP_MN_START_DEVICE);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_TRUE(bus->lowerSawStartBeforeHook);
        EXPECT_EQ(bus->m_pnpState, kPnpStarted);
        EXPECT_EQ(bus->m_ioState, kIoRunning);
        auto calls = simk::PowerStateCalls();
        ASSERT_EQ(calls.size(), powerCalls + 2);
        EXPECT_EQ(calls[powerCalls].type, DevicePowerState);
        EXPECT_EQ(calls[powerCalls].state.DeviceState, PowerDeviceD0);
        EXPECT_EQ(calls[powerCalls + 1].type, SystemPowerState);
        EXPECT_EQ(calls[powerCalls + 1].state.SystemState, PowerSystemWorking);
        // Each iteration removes its bus, so no bus from one pass is still live in the next.
        EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    }
}

// Covers two ways START can fail. When the lower device fails it, the hook never runs (hookCalls
// 0); when the hook fails after the lower device succeeded, it runs once. In both rows the failure
// status comes back, the states return to kPnpAdded and kIoNone, and D0 and S0 are still recorded.
TEST_F(FdoTest, StartFailures) {
    struct Row {
        const char* name;
        NTSTATUS lowerStatus;  // 0: lower succeeds
        NTSTATUS hookStatus;
        NTSTATUS expected;
        int hookCalls;
    } rows[] = {
        {"lower start fails", STATUS_DEVICE_NOT_READY, STATUS_SUCCESS, STATUS_DEVICE_NOT_READY, 0},
        {"start hook fails", STATUS_SUCCESS, STATUS_DEVICE_CONFIGURATION_ERROR, STATUS_DEVICE_CONFIGURATION_ERROR, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestBus* bus = AddBus();
        // Only the failing row gets an Answer; the other row leaves the lower device on its
        // default success.
        if (row.lowerStatus != STATUS_SUCCESS) {
            LowerOf(bus).pnp[IRP_MN_START_DEVICE] = {LowerPdo::Mode::Fail, row.lowerStatus};
        }
        bus->startStatus = row.hookStatus;
        const std::size_t powerCalls = simk::PowerStateCalls().size();
        Result r = Pnp(Top(bus), IRP_MN_START_DEVICE);
        EXPECT_EQ(r.status, row.expected);
        EXPECT_EQ(bus->Count("start"), row.hookCalls);
        EXPECT_EQ(bus->m_pnpState, kPnpAdded) << "the PnP state is left as it was";
        EXPECT_EQ(bus->m_ioState, kIoNone) << "the I/O state is restored";
        EXPECT_EQ(simk::PowerStateCalls().size(), powerCalls + 2) << "D0 and S0 are recorded in every case";
        EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    }
}

// Each row starts a bus, decides who vetoes the query, sends the query and then its cancel. The
// hook and the lower device both veto with STATUS_DEVICE_BUSY, so the status cannot tell them
// apart and the lower log is checked instead.
TEST_F(FdoTest, QueriesVetoesAndCancels) {
    struct Row {
        const char* name;
        UCHAR query;
        UCHAR cancel;
        bool hookVetoes;
        bool lowerVetoes;
        bool lowerFailsCancel;
        u32 pendingState;
        const char* cancelHook;
    } rows[] = {
        {"query stop vetoed by the hook", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, true, false, false,
         kPnpStopPending, "cancel-stop"},
        {"query stop vetoed below", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, false, true, false,
         kPnpStopPending, "cancel-stop"},
        {"query remove vetoed by the hook", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, true, false,
         false, kPnpRemovePending, "cancel-remove"},
        {"query remove vetoed below", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, false, true, false,
         kPnpRemovePending, "cancel-remove"},
        {"cancel failed below", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, false, false, true,
         kPnpRemovePending, "cancel-remove"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestBus* bus = AddBus();
        Start(bus);
        LowerPdo& lower = LowerOf(bus);
        if (row.hookVetoes) {
            bus->queryStopStatus = STATUS_DEVICE_BUSY;
            bus->queryRemoveStatus = STATUS_DEVICE_BUSY;
        }
        if (row.lowerVetoes) lower.pnp[row.query] = {LowerPdo::Mode::Fail, STATUS_DEVICE_BUSY};
        if (row.lowerFailsCancel) lower.pnp[row.cancel] = {LowerPdo::Mode::Fail, STATUS_INVALID_DEVICE_STATE};

        Result r = Pnp(Top(bus), row.query);
        EXPECT_EQ(r.status, row.hookVetoes || row.lowerVetoes ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
        EXPECT_EQ(bus->m_pnpState, row.pendingState) << "even a vetoed query leaves the pending state";
        EXPECT_EQ(bus->m_ioState, kIoHolding);
        // A hook veto stops the query before it goes down. The last lower log entry is therefore
        // the query's own minor code only when the hook let it pass.
        const bool sentDown = !row.hookVetoes;
        EXPECT_EQ(lower.received.back() == (row.query == IRP_MN_QUERY_STOP_DEVICE ? "PNP 0x05" : "PNP 0x01"), sentDown);

        r = Pnp(Top(bus), row.cancel);
        // When the lower device fails the cancel, the cancel hook must not run and the pending
        // state must stay. Otherwise the hook runs once and the bus is back to started with I/O
        // running.
        if (row.lowerFailsCancel) {
            EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_STATE);
            EXPECT_EQ(bus->Count(row.cancelHook), 0);
            EXPECT_EQ(bus->m_pnpState, row.pendingState);
        } else {
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(bus->Count(row.cancelHook), 1);
            EXPECT_EQ(bus->m_pnpState, kPnpStarted);
            EXPECT_EQ(bus->m_ioState, kIoRunning);
        }
        EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    }
}

// Cancels with no query pending are passed down and succeed. They run neither cancel hook and
// leave the bus started; the last lower log entry is the second cancel's minor code.
TEST_F(FdoTest, CancelWhileStartedIsPassedDownWithoutHooks) {
    TestBus* bus = AddBus();
    Start(bus);
    for (UCHAR cancel : {IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}) {
        Result r = Pnp(Top(bus), cancel);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
    }
    EXPECT_EQ(bus->Count("cancel-stop") + bus->Count("cancel-remove"), 0);
    EXPECT_EQ(LowerOf(bus).received.back(), "PNP 0x03");
    EXPECT_EQ(bus->m_pnpState, kPnpStarted);
    Pnp(Top(bus), IRP_MN_REMOVE_DEVICE);
}

// Query-stop followed by stop leaves the bus stopped with I/O held; a new START brings it back to
// started with I/O running.
TEST_F(FdoTest, StopAndRestart) {
    TestBus* bus = AddBus();
    Start(bus);
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(bus->m_pnpState, kPnpStopped);
    EXPECT_EQ(bus->m_ioState, kIoHolding);
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(bus->m_pnpState, kPnpStarted);
    EXPECT_EQ(bus->m_ioState, kIoRunning);
    Pnp(Top(bus), IRP_MN_REMOVE_DEVICE);
}

// With no capabilities pointer in the IRP, the query fails with STATUS_UNSUCCESSFUL and the caps
// hook is not called.
TEST_F(FdoTest, CapabilitiesInterfaceSystemControlAndOthers) {
    TestBus* bus = AddBus();
    Start(bus);
    // No capabilities pointer.
    Result r = Pnp(Top(bus), IRP_MN_QUERY_CAPABILITIES);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bus->Count("caps"), 0);

    DEVICE_CAPABILITIES caps;
    InitCapabilities(&caps);
    // With a real buffer, the lower device writes D1Latency 77 and the caps hook adds D2Latency
    // 11. Both end up in m_capabilities, and the completion hook runs once.
    PIRP irp = NewPnpIrp(Top(bus), IRP_MN_QUERY_CAPABILITIES);
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = &caps;
    r = Call(Top(bus), irp);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(bus->Count("caps"), 1);
    EXPECT_EQ(bus->Count("caps-complete"), 1);
    EXPECT_EQ(bus->m_capabilities.D1Latency, 77u) << "the stack's answer is stored";
    EXPECT_EQ(bus->m_capabilities.D2Latency, 11u) << "with the device's own contribution";

    // Query interface: the hook is asked only when the lower stack did not answer.
    GUID guid{};
    INTERFACE iface{};
    // No interfaceContext is set, so the lower device leaves the IRP as it came and the hook is
    // asked each time. The result is the hook's status, first STATUS_NOT_SUPPORTED then
    // STATUS_SUCCESS, which gives two interface notes.
    for (NTSTATUS hook : {STATUS_NOT_SUPPORTED, STATUS_SUCCESS}) {
        bus->interfaceStatus = hook;
        irp = NewPnpIrp(Top(bus), IRP_MN_QUERY_INTERFACE);
        auto& q = IoGetNextIrpStackLocation(irp)->Parameters.QueryInterface;
        q.InterfaceType = &guid;
        q.Size = sizeof(INTERFACE);
        q.Version = 1;
        q.Interface = &iface;
        r = Call(Top(bus), irp);
        EXPECT_EQ(r.status, hook);
    }
    EXPECT_EQ(bus->Count("interface"), 2);
    // A query without an interface type is refused without reaching the hook.
    irp = NewPnpIrp(Top(bus), IRP_MN_QUERY_INTERFACE);
    IoGetNextIrpStackLocation(irp)->Parameters.QueryInterface.Interface = &iface;
    r = Call(Top(bus), irp);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus->Count("interface"), 2);

    // System control is passed down and answered with success by the lower device's SYSCTL
    // handler.
    r = Call(Top(bus), NewIrp(Top(bus), IRP_MJ_SYSTEM_CONTROL, 0));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(LowerOf(bus).received.back(), "SYSCTL");
    // QUERY_PNP_DEVICE_STATE goes down untouched, and the lower device keeps the status the IRP
    // arrived with.
    r = Pnp(Top(bus), IRP_MN_QUERY_PNP_DEVICE_STATE);
    EXPECT_EQ(LowerOf(bus).received.back(), "PNP 0x14");
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED) << "passed down and left as the lower driver left it";
    Pnp(Top(bus), IRP_MN_REMOVE_DEVICE);
}

// A lower stack that answers a query-interface keeps its answer: the
// device's own hook, which would answer too, is not asked.
TEST_F(FdoTest, QueryInterfaceAnsweredBelowNeverReachesTheHook) {
    // interfaceContext makes the lower device answer QUERY_INTERFACE with success and its own
    // Context, either at once or from another thread. In both modes the interface carries
    // &lowerAnswer, and the bus hook is never asked even though it is set to succeed.
    for (LowerPdo::Mode mode : {LowerPdo::Mode::Normal, LowerPdo::Mode::Pend}) {
        SCOPED_TRACE(mode == LowerPdo::Mode::Pend ? "lower answers later" : "lower answers at once");
        TestBus* bus = AddBus();
        Start(bus);
        bus->interfaceStatus = STATUS_SUCCESS;
        int lowerAnswer = 0;
        LowerOf(bus).interfaceContext = &lowerAnswer;
        LowerOf(bus).pnp[IRP_MN_QUERY_INTERFACE].mode = mode;
        GUID guid{};
        INTERFACE iface{};
        PIRP irp = NewPnpIrp(Top(bus), IRP_MN_QUERY_INTERFACE);
        auto& q = IoGetNextIrpStackLocation(irp)->Parameters.QueryInterface;
        q.InterfaceType = &guid;
        q.Size = sizeof(INTERFACE);
        q.Version = 1;
        q.Interface = &iface;
        Result r = Call(Top(bus), irp);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(iface.Context, &lowerAnswer);
        EXPECT_EQ(bus->Count("interface"), 0);
        EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    }
}

// Calls QueryLowerCapabilities directly on the bus's LowerDevice, on a bus that was never started.
// The 0xCC fill shows what it sets before sending: Size, Version 1 and Address 0xFFFFFFFF, with
// the rest zeroed. So D2Latency reads 0 while D1Latency carries the lower device's 77.
TEST_F(FdoTest, QueriesToTheLowerStack) {
    TestBus* bus = AddBus();
    LowerPdo& lower = LowerOf(bus);
    for (LowerPdo::Mode mode : {LowerPdo::Mode::Normal, LowerPdo::Mode::Pend}) {
        SCOPED_TRACE(mode == LowerPdo::Mode::Pend ? "lower pends" : "lower answers at once");
        lower.pnp[IRP_MN_QUERY_CAPABILITIES].mode = mode;
        DEVICE_CAPABILITIES caps;
        RtlFillMemory(&caps, sizeof(caps), 0xCC);
        EXPECT_EQ(QueryLowerCapabilities(bus->m_lower, &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.Size, sizeof(DEVICE_CAPABILITIES));
        EXPECT_EQ(caps.Version, 1);
        EXPECT_EQ(caps.Address, 0xFFFFFFFFu);
        EXPECT_EQ(caps.D1Latency, 77u);
        EXPECT_EQ(caps.D2Latency, 0u) << "zero-filled before the query";
    }
    // The fake bus driver leaves ids and interfaces alone: the preset status
    // comes back and no id is handed out.
    WCHAR* id = reinterpret_cast<WCHAR*>(0x1);
    EXPECT_EQ(QueryLowerDeviceId(bus->m_lower, BusQueryDeviceID, &id), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(id, nullptr);
    GUID guid{};
    INTERFACE iface{};
    EXPECT_EQ(QueryLowerInterface(bus->m_lower, guid, &iface, 1, sizeof(iface)), STATUS_NOT_SUPPORTED);
    // With IRP allocation failing, the capabilities query returns STATUS_INSUFFICIENT_RESOURCES;
    // the fault is cleared before the REMOVE that follows.
    simk::InjectFault(simk::Fault::IrpAllocation);
    DEVICE_CAPABILITIES caps;
    EXPECT_EQ(QueryLowerCapabilities(bus->m_lower, &caps), STATUS_INSUFFICIENT_RESOURCES);
    simk::ClearFaults();
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

// A request held inside the driver while REMOVE arrives: REMOVE waits for it,
// then 20 ms more; requests arriving meanwhile get DELETE_PENDING.
TEST_F(FdoTest, RemoveWaitsForRequestsInsideTheDriver) {
    TestBus* bus = AddBus();
    Start(bus);
    PDEVICE_OBJECT top = Top(bus);
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    bus->block = &release;

    NTSTATUS heldStatus = STATUS_PENDING;
    // heldStatus starts as STATUS_PENDING, so a request that never finished fails the check.
    // Waiting on entered makes sure the request is parked inside the hook before REMOVE is sent.
    simk::StartSystemThread([&] { heldStatus = Call(top, NewIrp(top, IRP_MJ_DEVICE_CONTROL, 0)).status; });
    KeWaitForSingleObject(&bus->entered, Executive, KernelMode, FALSE, nullptr);

    simk::Ticks releasedAt = 0;
    NTSTATUS lateStatus = STATUS_PENDING;
    simk::StartSystemThread([&] {
        // The 10 ms delay lets the main thread send REMOVE first, so the CREATE below arrives
        // while REMOVE waits on the parked request.
        LARGE_INTEGER delay = RelativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // REMOVE has begun: a new request does not reach the class object.
        lateStatus = Call(top, NewIrp(top, IRP_MJ_CREATE, 0)).status;
        delay = RelativeMs(20);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        releasedAt = simk::Now();
        KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    });

    // Sampled just before REMOVE, so a drop of one KnKn allocation accounts for the class object
    // alone.
    const auto before = PoolCount("KnKn");
    LowerPdo& lower = LowerOf(bus);
    Result r = Pnp(top, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(heldStatus, STATUS_SUCCESS);
    EXPECT_EQ(lateStatus, STATUS_DELETE_PENDING);
    ASSERT_NE(releasedAt, 0);
    // At least 20 ms of simulated time must pass between the release and REMOVE returning.
    EXPECT_GE(simk::Now() - releasedAt, 20 * simk::kTicksPerMs);
    EXPECT_EQ(TestBus::destroyed, 1);
    EXPECT_TRUE(simk::DeviceObjectDeleted(top));
    EXPECT_EQ(lower.received.back(), "PNP 0x02");
    EXPECT_EQ(PoolCount("KnKn"), before - 1) << "the class object is freed";
    EXPECT_EQ(lower.device->AttachedDevice, nullptr) << "detached";
}

// ---------------------------------------------------------------------------
// Function device: power

class FdoPowerTest : public DeviceStackTest {};

// Sleep to S3. The query and the set S-IRPs each lead to a matching D-IRP, which the lower log
// shows after its S-IRP. The 0x55 Information the lower device puts on the D-IRP must come back on
// each S-IRP.
TEST_F(FdoPowerTest, SleepTurnsIntoDevicePowerAndWakeRunsInAWorkItem) {
    TestBus* bus = AddBus();
    Start(bus);
    LowerPdo& lower = LowerOf(bus);
    lower.devicePowerInformation = 0x55;
    // Both counters are global, so only the change from here on is checked.
    const auto nextBefore = simk::StartNextPowerIrpCount();
    const std::size_t callsBefore = simk::PowerStateCalls().size();

    Result r = SystemPower(Top(bus), IRP_MN_QUERY_POWER, PowerSystemSleeping3);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0x55u) << "the query S-IRP carries its D-IRP's answer";
    r = SystemPower(Top(bus), IRP_MN_SET_POWER, PowerSystemSleeping3);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0x55u) << "the S-IRP completes after its D-IRP, with its status and information";
    EXPECT_EQ(bus->m_devicePowerState, PowerDeviceD3);
    EXPECT_EQ(bus->m_systemPowerState, PowerSystemSleeping3);
    // The note reads "power-down 4" because PowerDeviceD3 is printed as its enum value; the hook
    // must run at PASSIVE_LEVEL.
    EXPECT_EQ(bus->Count("power-down 4"), 1);
    EXPECT_EQ(bus->powerDownIrql, PASSIVE_LEVEL);
    const std::vector<std::string> expected = {"POWER QUERY S4", "POWER QUERY D4", "POWER SET S4", "POWER SET D4"};
    EXPECT_EQ(std::vector<std::string>(lower.received.end() - 4, lower.received.end()), expected);
    // One PoStartNextPowerIrp per IRP: two S-IRPs and two D-IRPs here, and
    // the lower driver's own four.
    EXPECT_EQ(simk::StartNextPowerIrpCount() - nextBefore, 8u);
    auto calls = simk::PowerStateCalls();
    // Sleeping adds exactly one power-state call, for D3; the S3 state is not among the recorded
    // calls.
    ASSERT_EQ(calls.size(), callsBefore + 1);
    EXPECT_EQ(calls.back().state.DeviceState, PowerDeviceD3);

    // Waking to S0 runs the power-up hook for D0 (note "power-up 1") at PASSIVE_LEVEL, only after
    // the lower log shows the D0 set; D0 is then recorded as the latest power-state call.
    r = SystemPower(Top(bus), IRP_MN_SET_POWER, PowerSystemWorking);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(bus->Count("power-up 1"), 1);
    EXPECT_TRUE(bus->lowerSawPowerUpBeforeHook);
    EXPECT_EQ(bus->powerUpIrql, PASSIVE_LEVEL);
    EXPECT_EQ(bus->m_devicePowerState, PowerDeviceD0);
    EXPECT_EQ(simk::PowerStateCalls().back().state.DeviceState, PowerDeviceD0);

    // Every IRP released its remove lock: REMOVE does not hang.
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

// A query-power the device refuses never goes down: the device itself
// starts the next power IRP (once) and lets its remove lock go.
TEST_F(FdoPowerTest, VetoedQueryPowerStartsTheNextPowerIrpOnceAndReleasesTheRemoveLock) {
    // Runs once with a system query and once with a device query. The remove lock's IoCount must
    // end where it started and the lower log must not grow, which shows the refused IRP never went
    // down and gave back its lock.
    for (bool system : {true, false}) {
        SCOPED_TRACE(system ? "system query" : "device query");
        TestBus* bus = AddBus();
        Start(bus);
        bus->queryPowerStatus = STATUS_DEVICE_BUSY;
        const LONG holds = bus->Extension()->removeLock.Common.IoCount;
        const auto next = simk::StartNextPowerIrpCount();
        const std::size_t lowerSeen = LowerOf(bus).received.size();
        Result r = system ? SystemPower(Top(bus), IRP_MN_QUERY_POWER, PowerSystemSleeping3)
                          : DevicePower(Top(bus), IRP_MN_QUERY_POWER, PowerDeviceD3);
        EXPECT_EQ(r.status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(simk::StartNextPowerIrpCount() - next, 1u);
        EXPECT_EQ(bus->Extension()->removeLock.Common.IoCount, holds);
        EXPECT_EQ(LowerOf(bus).received.size(), lowerSeen);
        EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    }
}

// The bus is first put in D3 directly. A D0 set-power then fails, either because the power-up hook
// returns an error or because no work item can be allocated. In both cases D0 is not recorded and
// the bus stays in D3.
TEST_F(FdoPowerTest, PowerUpFailures) {
    struct Row {
        const char* name;
        bool noWorkItem;
        NTSTATUS hookStatus;
        NTSTATUS expected;
    } rows[] = {
        {"power-up hook fails", false, STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY},
        {"no work item", true, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestBus* bus = AddBus();
        Start(bus);
        ASSERT_EQ(DevicePower(Top(bus), IRP_MN_SET_POWER, PowerDeviceD3).status, STATUS_SUCCESS);
        bus->powerUpStatus = row.hookStatus;
        const std::size_t callsBefore = simk::PowerStateCalls().size();
        if (row.noWorkItem) simk::InjectFault(simk::Fault::WorkItemAllocation);
        Result r = DevicePower(Top(bus), IRP_MN_SET_POWER, PowerDeviceD0);
        EXPECT_EQ(r.status, row.expected);
        EXPECT_EQ(simk::PowerStateCalls().size(), callsBefore) << "D0 is recorded only on success";
        EXPECT_EQ(bus->m_devicePowerState, PowerDeviceD3);
        simk::ClearFaults();
        EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    }
}

// With the power-IRP request fault injected, the S3 set-power completes with a failure status, the
// bus stays in D0 and the power-down hook never runs.
TEST_F(FdoPowerTest, RequestPowerIrpFailureCompletesTheSystemIrp) {
    TestBus* bus = AddBus();
    Start(bus);
    simk::InjectFault(simk::Fault::RequestPowerIrp);
    Result r = SystemPower(Top(bus), IRP_MN_SET_POWER, PowerSystemSleeping3);
    EXPECT_FALSE(NT_SUCCESS(r.status));
    EXPECT_EQ(bus->m_devicePowerState, PowerDeviceD0);
    EXPECT_EQ(bus->Count("power-down 4"), 0);
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

// Before the first start, D3 and S3 set-power IRPs go down and succeed with no hook and no D-IRP
// requested. After the start, a D0 set-power while already in D0 is also passed down with no hook;
// the lower log shows D1 because PowerDeviceD0 prints as 1.
TEST_F(FdoPowerTest, PassedDownWithoutHooks) {
    TestBus* bus = AddBus();
    // Before the first start.
    EXPECT_EQ(DevicePower(Top(bus), IRP_MN_SET_POWER, PowerDeviceD3).status, STATUS_SUCCESS);
    EXPECT_EQ(SystemPower(Top(bus), IRP_MN_SET_POWER, PowerSystemSleeping3).status, STATUS_SUCCESS);
    EXPECT_EQ(LowerOf(bus).received.back(), "POWER SET S4") << "no D-IRP is requested before the start";
    Start(bus);
    // To the state it is already in.
    EXPECT_EQ(DevicePower(Top(bus), IRP_MN_SET_POWER, PowerDeviceD0).status, STATUS_SUCCESS);
    EXPECT_EQ(bus->Count("power-down 4") + bus->Count("power-up 1") + bus->Count("power-down 1"), 0);
    EXPECT_EQ(LowerOf(bus).received.back(), "POWER SET D1");
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

// The non-pagable power IRQL is set to DISPATCH_LEVEL and the bus is added without
// DO_POWER_PAGABLE. With a work item available, the power-down hook still runs at PASSIVE_LEVEL.
// Without one, the S3 set-power fails with STATUS_INSUFFICIENT_RESOURCES and the hook never runs.
TEST_F(FdoPowerTest, NonPagableDevicePowersDownInAWorkItem) {
    simk::SetNonPagablePowerIrql(DISPATCH_LEVEL);
    for (bool noWorkItem : {false, true}) {
        SCOPED_TRACE(noWorkItem ? "no work item" : "work item");
        TestBus* bus = AddBus(false);
        Start(bus);
        if (noWorkItem) simk::InjectFault(simk::Fault::WorkItemAllocation);
        Result r = SystemPower(Top(bus), IRP_MN_SET_POWER, PowerSystemSleeping3);
        // Cleared right after the call, so the REMOVE at the end of the iteration runs without the
        // injected fault.
        simk::ClearFaults();
        if (noWorkItem) {
            EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(bus->Count("power-down 4"), 0);
        } else {
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(bus->Count("power-down 4"), 1);
            EXPECT_EQ(bus->powerDownIrql, PASSIVE_LEVEL);
        }
        EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    }
}

// ---------------------------------------------------------------------------
// Bus device and children

class BusTest : public DeviceStackTest {};

// Four children are added, with B then held back and C set to be dropped. An upper driver's answer
// naming another bus's device is preset. The bus must keep that entry first, append the reported
// children A and D, leave B out and unchanged, and turn C to missing.
TEST_F(BusTest, BusRelationsKeepUpperEntriesFirstAndMarkMissingChildren) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* a = AddChildTo(bus, u"FWTEST\\A");
    TestChild* b = AddChildTo(bus, u"FWTEST\\B");
    TestChild* c = AddChildTo(bus, u"FWTEST\\C");
    TestChild* d = AddChildTo(bus, u"FWTEST\\D");
    b->m_presence = kPresenceHeldBack;
    c->m_presence = kPresenceToBeDropped;

    // A driver above already answered with one object.
    TestBus* other = AddBus();
    auto* existing = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), POOL_TAG('F', 't', 'U', 'p')));
    existing->Count = 1;
    existing->Objects[0] = Top(other);
    // The preset list holds a reference to its object, as a real answer would; TakeRelations drops
    // it.
    ObReferenceObject(Top(other));
    // A's reference count rises by one while the answer holds it and returns to this value after
    // TakeRelations, so each listed child is referenced by the bus.
    const LONG refsBefore = simk::DeviceReferenceCount(a->DeviceObject());

    Result r = Relations(Top(bus), BusRelations, existing);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(simk::DeviceReferenceCount(a->DeviceObject()), refsBefore + 1);
    auto objects = TakeRelations(r.information);
    EXPECT_EQ(objects, (std::vector<PDEVICE_OBJECT>{Top(other), a->DeviceObject(), d->DeviceObject()}));
    EXPECT_EQ(b->m_presence, kPresenceHeldBack) << "held back: left out and left alone";
    EXPECT_EQ(c->m_presence, kPresenceMissing);
    EXPECT_EQ(simk::DeviceReferenceCount(a->DeviceObject()), refsBefore);

    // No memory for the answer: the old answer and every presence stay.
    existing = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), POOL_TAG('F', 't', 'U', 'p')));
    existing->Count = 0;
    d->m_presence = kPresenceToBeDropped;
    // Failing allocations tagged KnDR leaves the bus without memory for a new list. The preset
    // list must come back in Information unchanged, and D keeps its to-be-dropped presence.
    simk::InjectPoolFault(POOL_TAG('K', 'n', 'D', 'R'));
    r = Relations(Top(bus), BusRelations, existing);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.information, reinterpret_cast<ULONG_PTR>(existing));
    EXPECT_EQ(d->m_presence, kPresenceToBeDropped);
    // The failed query handed the preset list back, so the test frees it.
    ExFreePool(existing);

    // Other relation types are passed down untouched.
    r = Relations(Top(bus), RemovalRelations);
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.information, 0u);

    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(TestChild::destroyed, 4) << "the parent's removal deletes every child";
    EXPECT_EQ(Pnp(Top(other), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

// Surprise removal is passed down, puts I/O in kIoGone and the PnP state in surprise-removed,
// clears m_present and marks both children missing. A later bus-relations query then lists no
// child.
TEST_F(BusTest, SurpriseRemovalMarksEveryChildMissing) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* a = AddChildTo(bus, u"FWTEST\\A");
    TestChild* b = AddChildTo(bus, u"FWTEST\\B");
    Result r = Pnp(Top(bus), IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(LowerOf(bus).received.back(), "PNP 0x17");
    EXPECT_EQ(bus->m_ioState, kIoGone);
    EXPECT_EQ(bus->m_pnpState, kPnpSurpriseRemoved);
    EXPECT_EQ(bus->m_present, 0);
    EXPECT_EQ(a->m_presence, kPresenceMissing);
    EXPECT_EQ(b->m_presence, kPresenceMissing);
    r = Relations(Top(bus), BusRelations);
    EXPECT_TRUE(TakeRelations(r.information).empty());
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(TestChild::destroyed, 2);
}

// A removed child that is still reported (LEAKED, on the first bus) makes a holdBack add on the
// second bus be held back instead of reported. The held child is still held at 2950 ms and present
// by 3050 ms, with exactly one BusRelations invalidation and none in the 1000 ms after.
TEST_F(BusTest, HoldBackTimesOutAfter3000Ms) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* leaked = AddChildTo(bus, u"FWTEST\\LEAKED");
    // Removed while still reported: alive, present flag clear.
    ASSERT_EQ(Pnp(leaked->DeviceObject(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);

    TestBus* second = AddBus();
    Start(second);
    bool reported = true;
    TestChild* held = AddChildTo(second, u"FWTEST\\NEW", true, &reported);
    EXPECT_FALSE(reported);
    EXPECT_EQ(held->m_presence, kPresenceHeldBack);
    // Invalidations from the setup above are dropped, so only those the hold-back causes are
    // counted.
    invalidations_.clear();

    simk::AdvanceMs(2950);
    EXPECT_EQ(held->m_presence, kPresenceHeldBack);
    // While held back, the child is left out of the bus relations.
    EXPECT_TRUE(TakeRelations(Relations(Top(second), BusRelations).information).empty());
    simk::AdvanceMs(100);
    EXPECT_EQ(held->m_presence, kPresencePresent);
    EXPECT_EQ(invalidations_, std::vector<int>{BusRelations}) << "exactly one invalidation";
    simk::AdvanceMs(1000);
    EXPECT_EQ(invalidations_.size(), 1u) << "the timer stopped";

    EXPECT_EQ(Pnp(Top(second), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(TestChild::destroyed, 2);
}

// The held child waits as in the previous test, but 500 ms in, the leaked child is dropped from
// the relations and removed again, which deletes it. That cuts the remaining hold-back to at most
// 1000 ms, so the child turns present within 1100 ms of the removal rather than about 2500 ms
// later.
TEST_F(BusTest, HoldBackEndsWithin1000MsOnceTheLastRemovedChildIsGone) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* leaked = AddChildTo(bus, u"FWTEST\\LEAKED");
    ASSERT_EQ(Pnp(leaked->DeviceObject(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    TestChild* held = AddChildTo(bus, u"FWTEST\\NEW", true);
    ASSERT_EQ(held->m_presence, kPresenceHeldBack);

    simk::AdvanceMs(500);
    // The parent leaves the removed child out; its next REMOVE deletes it.
    leaked->m_presence = kPresenceToBeDropped;
    TakeRelations(Relations(Top(bus), BusRelations).information);
    ASSERT_EQ(leaked->m_presence, kPresenceMissing);
    const simk::Ticks removedAt = simk::Now();
    ASSERT_EQ(Pnp(leaked->DeviceObject(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(TestChild::destroyed, 1);
    EXPECT_LE(held->m_holdBackLeftMs, 1000);

    // Time advances in 10 ms steps with a 5000 ms cap, so a hold-back that never ends fails the
    // check instead of looping forever.
    while (held->m_presence == kPresenceHeldBack && simk::Now() - removedAt < 5000 * simk::kTicksPerMs) {
        simk::AdvanceMs(10);
    }
    EXPECT_EQ(held->m_presence, kPresencePresent);
    EXPECT_LE(simk::Now() - removedAt, 1100 * simk::kTicksPerMs);
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

// When less than 1000 ms is left, removing the last removed child does not
// lengthen the hold-back.
TEST_F(BusTest, HoldBackIsNeverLengthenedByTheCut) {
    // Here 2750 ms pass before the cut, leaving about 250 ms. The cut must keep that shorter time,
    // so the child turns present within 3010 ms of start rather than 1000 ms after the cut.
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* leaked = AddChildTo(bus, u"FWTEST\\LEAKED");
    ASSERT_EQ(Pnp(leaked->DeviceObject(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    const simk::Ticks start = simk::Now();
    TestChild* held = AddChildTo(bus, u"FWTEST\\NEW", true);
    simk::AdvanceMs(2750);
    leaked->m_presence = kPresenceToBeDropped;
    TakeRelations(Relations(Top(bus), BusRelations).information);
    ASSERT_EQ(Pnp(leaked->DeviceObject(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_LT(held->m_holdBackLeftMs, 1000);
    while (held->m_presence == kPresenceHeldBack && simk::Now() - start < 5000 * simk::kTicksPerMs) {
        simk::AdvanceMs(10);
    }
    EXPECT_LE(simk::Now() - start, 3010 * simk::kTicksPerMs);
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

// The first holdBack add is reported at once because no removed child exists yet. After a child is
// removed, setting m_leakedPdoWorkaround to 0 also makes a holdBack add report at once and mark
// the child present. The bus's REMOVE then deletes all three children.
TEST_F(BusTest, NoHoldBackWithoutWorkaroundOrRemovedChild) {
    TestBus* bus = AddBus();
    Start(bus);
    bool reported = false;
    AddChildTo(bus, u"FWTEST\\A", true, &reported);
    EXPECT_TRUE(reported) << "no removed child anywhere";
    TestChild* leaked = AddChildTo(bus, u"FWTEST\\LEAKED");
    ASSERT_EQ(Pnp(leaked->DeviceObject(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    bus->m_leakedPdoWorkaround = 0;
    TestChild* child = AddChildTo(bus, u"FWTEST\\B", true, &reported);
    EXPECT_TRUE(reported) << "workaround off";
    EXPECT_EQ(child->m_presence, kPresencePresent);
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(TestChild::destroyed, 3);
}

// Work-item allocation is made to fail as injected while the hold-back runs. Over 3500 ms the
// child still becomes present, so the bus retries after a lost tick.
TEST_F(BusTest, LostHoldBackTickIsRetried) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* leaked = AddChildTo(bus, u"FWTEST\\LEAKED");
    ASSERT_EQ(Pnp(leaked->DeviceObject(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    TestChild* held = AddChildTo(bus, u"FWTEST\\NEW", true);
    simk::InjectFault(simk::Fault::WorkItemAllocation, 0, 3);
    simk::AdvanceMs(3500);
    EXPECT_EQ(held->m_presence, kPresencePresent);
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

// Removing the second bus deletes its held-back child at once, but leaves the surprise-removed
// child, marked missing and with its device object still alive, for its own REMOVE. The cancelled
// hold-back timer does not fire in the next 5000 ms. Removing the first bus then deletes the
// leaked child and empties the driver-wide child list.
TEST_F(BusTest, ParentRemovalDeletesHeldBackChildAndLeavesSurpriseRemovedChild) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* leaked = AddChildTo(bus, u"FWTEST\\LEAKED");
    ASSERT_EQ(Pnp(leaked->DeviceObject(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    TestBus* second = AddBus();
    Start(second);
    TestChild* held = AddChildTo(second, u"FWTEST\\HELD", true);
    ASSERT_EQ(held->m_presence, kPresenceHeldBack);
    TestChild* surprised = AddChildTo(second, u"FWTEST\\SURPRISED");
    ASSERT_EQ(Pnp(surprised->DeviceObject(), IRP_MN_SURPRISE_REMOVAL).status, STATUS_SUCCESS);
    PDEVICE_OBJECT surprisedDevice = surprised->DeviceObject();

    EXPECT_EQ(Pnp(Top(second), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(TestChild::destroyed, 1) << "the held-back child is deleted, the surprise-removed one waits";
    EXPECT_EQ(surprised->m_presence, kPresenceMissing);
    EXPECT_FALSE(simk::DeviceObjectDeleted(surprisedDevice));
    simk::AdvanceMs(5000);  // the cancelled hold-back timer never fires

    // Its own REMOVE deletes it, once.
    EXPECT_EQ(Pnp(surprisedDevice, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(TestChild::destroyed, 2);
    EXPECT_TRUE(simk::DeviceObjectDeleted(surprisedDevice));
    EXPECT_EQ(Pnp(Top(bus), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(TestChild::destroyed, 3);
    EXPECT_TRUE(DriverChildList().IsEmpty());
}

// ---------------------------------------------------------------------------
// Child device

class PdoTest : public DeviceStackTest {};

// Each row queries one id or text through the child PDO. A successful answer is a KnID pool buffer
// that the caller frees. Answer strings include their terminators, so hardware ids end with two
// NULs. Values the child lacks fail with STATUS_NOT_SUPPORTED and Information 0.
TEST_F(PdoTest, QueryIdAndText) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* child = AddChildTo(bus, u"FWTEST\\A");
    PDEVICE_OBJECT pdo = child->DeviceObject();
    struct Row {
        const char* name;
        UCHAR minor;
        ULONG type;
        NTSTATUS status;
        std::u16string answer;  // with its terminators
    } rows[] = {
        {"device id", IRP_MN_QUERY_ID, BusQueryDeviceID, STATUS_SUCCESS, std::u16string(u"FWTEST\\A\0", 9)},
        {"instance id", IRP_MN_QUERY_ID, BusQueryInstanceID, STATUS_SUCCESS, std::u16string(u"1\0", 2)},
        {"hardware ids end in a double NUL", IRP_MN_QUERY_ID, BusQueryHardwareIDs, STATUS_SUCCESS,
         std::u16string(u"FWTEST\\A\0FWTEST\\ANY\0\0", 21)},
        {"empty compatible ids", IRP_MN_QUERY_ID, BusQueryCompatibleIDs, STATUS_NOT_SUPPORTED, u""},
        {"serial number", IRP_MN_QUERY_ID, BusQueryDeviceSerialNumber, STATUS_NOT_SUPPORTED, u""},
        {"container id", IRP_MN_QUERY_ID, BusQueryContainerID, STATUS_NOT_SUPPORTED, u""},
        {"description", IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, STATUS_SUCCESS,
         std::u16string(u"Test child\0", 11)},
        {"empty location", IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, STATUS_NOT_SUPPORTED, u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PIRP irp = NewPnpIrp(pdo, row.minor);
        if (row.minor == IRP_MN_QUERY_ID) {
            IoGetNextIrpStackLocation(irp)->Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(row.type);
        } else {
            IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType =
                static_cast<DEVICE_TEXT_TYPE>(row.type);
        }
        Result r = Call(pdo, irp);
        EXPECT_EQ(r.status, row.status);
        if (row.status != STATUS_SUCCESS) {
            EXPECT_EQ(r.information, 0u);
            continue;
        }
        ASSERT_NE(r.information, 0u);
        // Exactly one KnID buffer is live per answer, and freeing it brings the count back to 0,
        // so the child keeps no other KnID allocation.
        EXPECT_EQ(PoolCount("KnID"), 1u);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(r.information), row.answer.size()), row.answer);
        ExFreePool(reinterpret_cast<void*>(r.information));  // as the PnP manager does
        EXPECT_EQ(PoolCount("KnID"), 0u);
    }
    // With KnID allocations failing, a device-id query fails with STATUS_INSUFFICIENT_RESOURCES.
    simk::InjectPoolFault(POOL_TAG('K', 'n', 'I', 'D'));
    PIRP irp = NewPnpIrp(pdo, IRP_MN_QUERY_ID);
    IoGetNextIrpStackLocation(irp)->Parameters.QueryId.IdType = BusQueryDeviceID;
    EXPECT_EQ(Call(pdo, irp).status, STATUS_INSUFFICIENT_RESOURCES);
    Pnp(Top(bus), IRP_MN_REMOVE_DEVICE);
}

// TargetDeviceRelation answers with a one-entry CPdo list naming the PDO itself, holding one extra
// reference until TakeRelations. Other relation types fail, as does a capabilities query with no
// buffer. With a buffer, the child's stored capabilities are copied out with Size set.
TEST_F(PdoTest, TargetRelationCapabilitiesAndOtherRequests) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* child = AddChildTo(bus, u"FWTEST\\A");
    PDEVICE_OBJECT pdo = child->DeviceObject();
    const LONG refs = simk::DeviceReferenceCount(pdo);
    Result r = Relations(pdo, TargetDeviceRelation);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(simk::DeviceReferenceCount(pdo), refs + 1);
    EXPECT_EQ(PoolCount("CPdo"), 1u);
    EXPECT_EQ(TakeRelations(r.information), std::vector<PDEVICE_OBJECT>{pdo});
    EXPECT_EQ(simk::DeviceReferenceCount(pdo), refs);

    r = Relations(pdo, RemovalRelations);
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.information, 0u);

    EXPECT_EQ(Pnp(pdo, IRP_MN_QUERY_CAPABILITIES).status, STATUS_UNSUCCESSFUL);
    child->m_capabilities.UINumber = 3;
    DEVICE_CAPABILITIES caps{};
    PIRP irp = NewPnpIrp(pdo, IRP_MN_QUERY_CAPABILITIES);
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = &caps;
    EXPECT_EQ(Call(pdo, irp).status, STATUS_SUCCESS);
    EXPECT_EQ(caps.UINumber, 3u);
    EXPECT_EQ(caps.Size, sizeof(DEVICE_CAPABILITIES));

    // A PDO does not handle these minors and completes them with the status the IRP arrived with.
    for (UCHAR minor : {IRP_MN_QUERY_RESOURCES, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, IRP_MN_QUERY_BUS_INFORMATION,
                        IRP_MN_QUERY_INTERFACE, IRP_MN_QUERY_PNP_DEVICE_STATE, IRP_MN_FILTER_RESOURCE_REQUIREMENTS}) {
        SCOPED_TRACE(static_cast<int>(minor));
        EXPECT_EQ(Pnp(pdo, minor).status, STATUS_NOT_SUPPORTED) << "completed with the status it came with";
    }
    // System control to a PDO is not passed anywhere and comes back as STATUS_NOT_SUPPORTED.
    EXPECT_EQ(Call(pdo, NewIrp(pdo, IRP_MJ_SYSTEM_CONTROL, 0)).status, STATUS_NOT_SUPPORTED);
    Pnp(Top(bus), IRP_MN_REMOVE_DEVICE);
}

// A child its parent still reports survives REMOVE: it goes to removed, m_present is cleared and
// it is not destroyed. A later START brings it back as its second start. Once the parent stops
// reporting it, the next REMOVE takes at least 20 ms, unlinks it from the bus and driver lists and
// deletes it, and the bus's own REMOVE deletes nothing more.
TEST_F(PdoTest, RemoveWhileReportedKeepsTheChildForARestart) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* child = AddChildTo(bus, u"FWTEST\\A");
    PDEVICE_OBJECT pdo = child->DeviceObject();
    ASSERT_EQ(Pnp(pdo, IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(child->m_pnpState, kPnpStarted);

    // Cancel-remove outside the remove-pending state runs no hook.
    EXPECT_EQ(Pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(child->cancelRemoves, 0);
    EXPECT_EQ(Pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(child->cancelRemoves, 1);
    EXPECT_EQ(child->m_pnpState, kPnpStarted);

    PIRP irp = NewPnpIrp(pdo, IRP_MN_REMOVE_DEVICE);
    irp->IoStatus.Information = 0x1234;
    Result r = Call(pdo, irp);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0x1234u) << "Information untouched";
    EXPECT_EQ(child->m_pnpState, kPnpRemoved);
    EXPECT_EQ(child->m_present, 0);
    EXPECT_EQ(TestChild::destroyed, 0);

    // Enabled again: started, and present again.
    EXPECT_EQ(Pnp(pdo, IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(child->m_pnpState, kPnpStarted);
    EXPECT_EQ(child->m_present, 1);
    EXPECT_EQ(child->starts, 2);

    // Left out of the relations, the next REMOVE unlinks and deletes it.
    child->m_presence = kPresenceToBeDropped;
    TakeRelations(Relations(Top(bus), BusRelations).information);
    const simk::Ticks before = simk::Now();
    EXPECT_EQ(Pnp(pdo, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_GE(simk::Now() - before, 20 * simk::kTicksPerMs);
    EXPECT_EQ(TestChild::destroyed, 1);
    EXPECT_TRUE(bus->m_childList.IsEmpty());
    EXPECT_TRUE(DriverChildList().IsEmpty());
    EXPECT_TRUE(simk::DeviceObjectDeleted(pdo));
    Pnp(Top(bus), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(TestChild::destroyed, 1);
}

// A request inside a child that its parent no longer reports when REMOVE
// arrives: the child is deleted only after the request has left, and the
// remove delay after that.
TEST_F(PdoTest, RemoveWaitsForARequestInsideTheChild) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* child = AddChildTo(bus, u"FWTEST\\A");
    PDEVICE_OBJECT pdo = child->DeviceObject();
    ASSERT_EQ(Pnp(pdo, IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
    // Made missing through a bus-relations query first, so the coming REMOVE deletes the child
    // rather than keeping it.
    child->m_presence = kPresenceToBeDropped;
    TakeRelations(Relations(Top(bus), BusRelations).information);
    ASSERT_EQ(child->m_presence, kPresenceMissing);

    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    child->block = &release;
    NTSTATUS heldStatus = STATUS_PENDING;
    simk::StartSystemThread([&] { heldStatus = Call(pdo, NewIrp(pdo, IRP_MJ_DEVICE_CONTROL, 0)).status; });
    KeWaitForSingleObject(&child->entered, Executive, KernelMode, FALSE, nullptr);

    simk::Ticks releasedAt = 0;
    int destroyedAtRelease = -1;
    simk::StartSystemThread([&] {
        LARGE_INTEGER delay = RelativeMs(30);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // Sampled just before the release; it must still be 0 while the request is inside the
        // child.
        destroyedAtRelease = TestChild::destroyed;
        releasedAt = simk::Now();
        KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(Pnp(pdo, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(heldStatus, STATUS_SUCCESS);
    EXPECT_EQ(destroyedAtRelease, 0) << "the child was deleted with a request inside";
    ASSERT_NE(releasedAt, 0);
    EXPECT_GE(simk::Now() - releasedAt, 20 * simk::kTicksPerMs);
    EXPECT_EQ(TestChild::destroyed, 1);
    EXPECT_TRUE(simk::DeviceObjectDeleted(pdo));
    Pnp(Top(bus), IRP_MN_REMOVE_DEVICE);
}

// A failed START leaves the child stopped, and a second START succeeds. Power IRPs complete in the
// child: D2 is stored and recorded against the PDO, S3 is stored, and a refused D3 query returns
// the hook's status. Each of the three power IRPs starts the next one exactly once.
TEST_F(PdoTest, FailedStartAndPower) {
    TestBus* bus = AddBus();
    Start(bus);
    TestChild* child = AddChildTo(bus, u"FWTEST\\A");
    PDEVICE_OBJECT pdo = child->DeviceObject();
    child->startStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Pnp(pdo, IRP_MN_START_DEVICE).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(child->m_pnpState, kPnpStopped);
    child->startStatus = STATUS_SUCCESS;
    ASSERT_EQ(Pnp(pdo, IRP_MN_START_DEVICE).status, STATUS_SUCCESS);

    const auto next = simk::StartNextPowerIrpCount();
    EXPECT_EQ(DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD2).status, STATUS_SUCCESS);
    EXPECT_EQ(child->m_devicePowerState, PowerDeviceD2);
    EXPECT_EQ(simk::PowerStateCalls().back().device, pdo);
    EXPECT_EQ(simk::PowerStateCalls().back().state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(SystemPower(pdo, IRP_MN_SET_POWER, PowerSystemSleeping3).status, STATUS_SUCCESS);
    EXPECT_EQ(child->m_systemPowerState, PowerSystemSleeping3);
    child->queryDevicePowerStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(DevicePower(pdo, IRP_MN_QUERY_POWER, PowerDeviceD3).status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(simk::StartNextPowerIrpCount(), next + 3);
    Pnp(Top(bus), IRP_MN_REMOVE_DEVICE);
}

// ---------------------------------------------------------------------------
// Kernel contract violations stop the machine.

class FrameworkDeathTest : public DeviceStackTest {};

// The framework's IRQL assertions (NT_ASSERT) stop the machine with bug check
// 0x7E and the source line as the last parameter.
constexpr const char* kIrqlAssertionStop = "VERIFIER STOP: KeBugCheckEx\\(0x0000007E, 0x0, 0x0, 0x0, 0x[0-9A-F]+\\)";

TEST_F(FrameworkDeathTest, WaitingForWorkAtDispatchLevelStops) {
    // The threadsafe style runs the death-test body in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Raising to DISPATCH_LEVEL and then waiting for the helper to go idle must stop with the IRQL
    // assertion.
    EXPECT_DEATH(
        {
            WorkItemHelper helper;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            helper.WaitIdle();
        },
        kIrqlAssertionStop);
}

// Taking a child's lock at DISPATCH_LEVEL must stop with the IRQL assertion. The stop happens in
// the death-test process, so the bus is still live here and is removed afterwards.
TEST_F(FrameworkDeathTest, ChildLockAtDispatchLevelStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestBus* bus = AddBus();
    TestChild* child = AddChildTo(bus, u"FWTEST\\A");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            child->Lock();
        },
        kIrqlAssertionStop);
    Pnp(Top(bus), IRP_MN_REMOVE_DEVICE);
}

}  // namespace
}  // namespace fwtest
