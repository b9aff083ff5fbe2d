// The simulated PnP and power managers and the loader, driven with a small
// plain-WDM driver and simbus PDOs: the order IRPs arrive in, relations
// diffing, surprise removal waiting for handles, vetoes, asynchronous
// invalidation, the held-back REMOVE, power order, and driver load/unload.
// Drivers depend on these orders (children removed before their parent, one
// request at a time), so a wrong order here would hide their faults.

#include "machine.h"
#include "pnp_manager.h"
#include "bus_test_driver.h"
#include "simkernel.h"
#include "simregistry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using testdrv::Log;

// Index of the first log entry equal to text, or -1.
int At(const std::string& text) {
    const auto& log = Log();
    auto it = std::find(log.begin(), log.end(), text);
    // A missing entry gives −1, which is less than any found index. An EXPECT_LT with a missing
    // left side would therefore pass, which is why some tests check for −1 first.
    return it == log.end() ? -1 : static_cast<int>(it - log.begin());
}

// Matching returns the log entries that end with suffix. The tests use it to count occurrences,
// such as exactly one CANCEL per device.
std::vector<std::string> Matching(const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& l : Log()) {
        // The size check comes first so the compare never starts before the beginning of a shorter
        // entry.
        if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

class MachineTest : public ::testing::Test {
protected:
    // The driver state is reset before the machine is built, so a previous test's config and log
    // do not carry over.
    void SetUp() override {
        testdrv::Reset();
        machine_ = std::make_unique<sim::Machine>();
    }
    void TearDown() override {
        // The machine is destroyed before the driver state is reset, so its shutdown still runs
        // against this test's drivers and pool.
        machine_.reset();
        testdrv::Reset();
    }
    // A started bus device with the function driver (and optionally the filter).
    PDEVICE_OBJECT PlugBus(bool withFilter = false) {
        // The services are installed before the plug so the new device finds its drivers. Plug
        // returns with the device already started.
        machine_->InstallDriver(testdrv::FunctionService());
        if (withFilter) machine_->InstallDriver(testdrv::FilterService());
        PDEVICE_OBJECT pdo = machine_->Bus().Plug(testdrv::TestDevice());
        EXPECT_EQ(sim::NodeState::Started, machine_->Node(pdo)->state);
        return pdo;
    }
    // TranscriptMinors returns the names of the IRPs sent to this PDO, in the order they were
    // sent.
    std::vector<std::string> TranscriptMinors(PDEVICE_OBJECT pdo) {
        std::vector<std::string> out;
        for (const auto& r : machine_->Transcript()) {
            if (r.pdo == pdo) out.push_back(sim::MinorName(r.major, r.minor));
        }
        return out;
    }
    std::unique_ptr<sim::Machine> machine_;
};

TEST_F(MachineTest, NewDeviceIsQueriedThenAddedThenStartedThenAskedForRelations) {
    PDEVICE_OBJECT pdo = PlugBus(/*withFilter=*/true);
    // The first start needs the PDO answers before START (identities, capabilities, text, bus
    // information, resources). After START come a second capabilities query, the device state and
    // relations.
    const std::vector<std::string> expected = {
        "QUERY_ID", "QUERY_ID", "QUERY_ID", "QUERY_ID", "QUERY_CAPABILITIES", "QUERY_ID", "QUERY_DEVICE_TEXT",
        "QUERY_DEVICE_TEXT", "QUERY_BUS_INFORMATION", "QUERY_RESOURCE_REQUIREMENTS", "START_DEVICE",
        "QUERY_CAPABILITIES", "QUERY_PNP_DEVICE_STATE", "QUERY_DEVICE_RELATIONS"};
    EXPECT_EQ(expected, TranscriptMinors(pdo));
    auto t = machine_->Transcript();
    // For QUERY_ID, detail holds the ID type asked for. Entry 4 is QUERY_CAPABILITIES, so the
    // container id is entry 5.
    EXPECT_EQ(ULONG(BusQueryDeviceID), t[0].detail);
    EXPECT_EQ(ULONG(BusQueryInstanceID), t[1].detail);
    EXPECT_EQ(ULONG(BusQueryHardwareIDs), t[2].detail);
    EXPECT_EQ(ULONG(BusQueryCompatibleIDs), t[3].detail);
    EXPECT_EQ(ULONG(BusQueryContainerID), t[5].detail) << "after the capabilities, which decide without one";
    // The identity queries reach the PDO before any driver is loaded.
    auto atPdo = machine_->Bus().ReceivedAtPdo(pdo);
    // At least nine IRPs reach the PDO itself, the first of them a QUERY_ID.
    ASSERT_GE(atPdo.size(), 9u);
    EXPECT_EQ(IRP_MN_QUERY_ID, atPdo[0]);
    // DriverEntry runs before AddDevice for each driver, and the function driver is loaded and
    // added before the filter.
    EXPECT_LT(At("entry:fdo"), At("add:fdo"));
    EXPECT_LT(At("add:fdo"), At("entry:filter")) << "function driver before filter";
    EXPECT_LT(At("entry:filter"), At("add:filter"));
    // The test driver logs "bad-preset" when a PnP IRP arrives without the expected preset status,
    // so no such entry may appear.
    for (const auto& entry : Log()) {
        EXPECT_EQ(std::string::npos, entry.find("bad-preset"))
            << entry << ": every PnP IRP arrives preset to STATUS_NOT_SUPPORTED, Information 0";
    }
    EXPECT_NE(-1, At("filter:QUERY_DEVICE_RELATIONS"));
    // START arrives at the top of the stack: the filter sees it before the FDO.
    EXPECT_LT(At("filter:START_DEVICE"), At("fdo:START_DEVICE"));
    // DriverEvents records each load in order.
    EXPECT_EQ((std::vector<std::string>{"load testfdo", "load testfilter"}), machine_->DriverEvents());
    // Every QUERY_ID answer was freed by the PnP manager.
    EXPECT_EQ(0u, simk::OutstandingPoolByTag().count("SbId"));
    sim::DeviceNode* node = machine_->Node(pdo);
    EXPECT_EQ(u"SIMBUS\\TEST\\1", node->instancePath);
    EXPECT_EQ(u"testfdo", node->functionService);
    EXPECT_EQ(std::vector<std::u16string>{u"testfilter"}, node->filterServices);
    EXPECT_EQ(u"Test device", node->description);
}

TEST_F(MachineTest, RebalanceAndItsVeto) {
    PDEVICE_OBJECT pdo = PlugBus();
    machine_->ClearTranscript();
    // Rebalance returns the overall status, and the device ends up started again.
    EXPECT_EQ(STATUS_SUCCESS, machine_->Rebalance(pdo));
    auto minors = TranscriptMinors(pdo);
    ASSERT_GE(minors.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"QUERY_STOP_DEVICE", "STOP_DEVICE", "START_DEVICE"}),
              std::vector<std::string>(minors.begin(), minors.begin() + 3));
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(pdo)->state);

    testdrv::Config().vetoQueryStop = STATUS_DEVICE_BUSY;
    machine_->ClearTranscript();
    EXPECT_EQ(STATUS_DEVICE_BUSY, machine_->Rebalance(pdo));
    // A vetoed QUERY_STOP is followed only by CANCEL_STOP, and Rebalance returns the veto's
    // status.
    EXPECT_EQ((std::vector<std::string>{"QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE"}), TranscriptMinors(pdo));
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(pdo)->state);
}

// A stop for rebalance reaches every started device below the one stopped:
// QUERY_STOP and STOP children first, START parents first, so no child
// stays started on a stopped parent; a veto cancels everyone queried (in
// reverse) and stops nobody.
TEST_F(MachineTest, RebalanceStopsChildrenFirstAndStartsThemAfterTheirParent) {
    PDEVICE_OBJECT bus = PlugBus();
    // AddChild only invalidates relations, so the child gets its node and start after
    // WaitForPnpIdle.
    PDEVICE_OBJECT child = testdrv::AddChild();
    machine_->WaitForPnpIdle();
    ASSERT_EQ(sim::NodeState::Started, machine_->Node(child)->state);

    // The log is cleared so each At index refers only to this rebalance.
    Log().clear();
    EXPECT_EQ(STATUS_SUCCESS, machine_->Rebalance(bus));
    // The order checked here is child QUERY_STOP, parent QUERY_STOP, child STOP, parent STOP,
    // parent START, child START.
    EXPECT_LT(At("fdo.child0:QUERY_STOP_DEVICE"), At("fdo:QUERY_STOP_DEVICE"));
    EXPECT_LT(At("fdo:QUERY_STOP_DEVICE"), At("fdo.child0:STOP_DEVICE"));
    EXPECT_LT(At("fdo.child0:STOP_DEVICE"), At("fdo:STOP_DEVICE"));
    EXPECT_LT(At("fdo:STOP_DEVICE"), At("fdo:START_DEVICE"));
    EXPECT_LT(At("fdo:START_DEVICE"), At("fdo.child0:START_DEVICE"));
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(bus)->state);
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(child)->state);

    testdrv::Config().vetoQueryStop = STATUS_DEVICE_BUSY;
    Log().clear();
    EXPECT_EQ(STATUS_DEVICE_BUSY, machine_->Rebalance(bus));
    // The parent vetoes after its child agreed: both are cancelled, the
    // parent first, and neither stops.
    EXPECT_LT(At("fdo.child0:QUERY_STOP_DEVICE"), At("fdo:QUERY_STOP_DEVICE"));
    EXPECT_LT(At("fdo:CANCEL_STOP_DEVICE"), At("fdo.child0:CANCEL_STOP_DEVICE"));
    // No STOP reaches either device after the veto.
    EXPECT_EQ(-1, At("fdo.child0:STOP_DEVICE"));
    EXPECT_EQ(-1, At("fdo:STOP_DEVICE"));
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(child)->state);
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(bus)->state);
}

TEST_F(MachineTest, InvalidationIsAsynchronousAndRelationsAreDiffed) {
    PDEVICE_OBJECT bus = PlugBus();
    // The log size is taken before AddChild, so any IRP handled inside the call would show up as
    // growth.
    const std::size_t before = Log().size();
    PDEVICE_OBJECT child = testdrv::AddChild();  // calls IoInvalidateDeviceRelations
    EXPECT_EQ(before, Log().size()) << "nothing ran inside the caller";
    machine_->WaitForPnpIdle();
    sim::DeviceNode* node = machine_->Node(child);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(machine_->Node(bus), node->parent);
    EXPECT_EQ(sim::NodeState::Started, node->state);
    EXPECT_LT(At("add:fdo.child0"), At("fdo.child0:START_DEVICE"));

    // Listed again: nothing new. Dropped: surprise removal (it was started), then REMOVE.
    machine_->InvalidateRelations(bus);
    EXPECT_EQ(1u, machine_->Node(bus)->children.size());
    // DropChild takes the child off the bus's reported list, so the next relations answer leaves
    // it out.
    testdrv::DropChild(child);
    machine_->WaitForPnpIdle();
    EXPECT_EQ(nullptr, machine_->Node(child));
    EXPECT_LT(At("fdo.child0:SURPRISE_REMOVAL"), At("fdo.child0:REMOVE_DEVICE"));
    // The bus deletes the PDO only after that PDO has had its REMOVE.
    EXPECT_LT(At("child0:REMOVE_DEVICE"), At("child0:deleted"));
    EXPECT_EQ(0, testdrv::LivePdoCount());
    EXPECT_TRUE(machine_->Node(bus)->children.empty());
    // The relations answers are tagged TdDR, and none may remain outstanding.
    EXPECT_EQ(0u, simk::OutstandingPoolByTag().count("TdDR")) << "relations answers freed";
}

TEST_F(MachineTest, DisableQueriesChildrenFirstAndVetoCancelsEveryoneQueried) {
    PDEVICE_OBJECT bus = PlugBus();
    testdrv::AddChild();
    testdrv::AddChild();
    machine_->WaitForPnpIdle();

    testdrv::Config().vetoQueryRemove = STATUS_DEVICE_BUSY;
    Log().clear();
    // Disable returns the veto's status and leaves the bus started.
    EXPECT_EQ(STATUS_DEVICE_BUSY, machine_->Disable(bus));
    // Children (deepest first) before the parent; the veto cancels everyone queried.
    EXPECT_LT(At("fdo.child0:QUERY_REMOVE_DEVICE"), At("fdo.child1:QUERY_REMOVE_DEVICE"));
    EXPECT_LT(At("fdo.child1:QUERY_REMOVE_DEVICE"), At("fdo:QUERY_REMOVE_DEVICE"));
    // Each queried device gets exactly one CANCEL_REMOVE, after its own QUERY_REMOVE.
    for (const char* name : {"fdo.child0", "fdo.child1", "fdo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(1u, Matching(std::string(name) + ":CANCEL_REMOVE_DEVICE").size());
        EXPECT_LT(At(std::string(name) + ":QUERY_REMOVE_DEVICE"), At(std::string(name) + ":CANCEL_REMOVE_DEVICE"));
    }
    EXPECT_EQ(-1, At("fdo:REMOVE_DEVICE"));
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(bus)->state);

    // With the veto turned back off, the disable goes through.
    testdrv::Config().vetoQueryRemove = STATUS_SUCCESS;
    Log().clear();
    EXPECT_EQ(STATUS_SUCCESS, machine_->Disable(bus));
    // REMOVE to the children first (they stay: still reported), then the parent deletes them.
    EXPECT_LT(At("fdo.child0:REMOVE_DEVICE"), At("fdo:REMOVE_DEVICE"));
    EXPECT_LT(At("fdo.child1:REMOVE_DEVICE"), At("fdo:REMOVE_DEVICE"));
    // The children are deleted once each, after the parent's REMOVE.
    EXPECT_LT(At("fdo:REMOVE_DEVICE"), At("child0:deleted"));
    EXPECT_EQ(1u, Matching("child0:deleted").size()) << "deleted once";
    EXPECT_EQ(sim::NodeState::Disabled, machine_->Node(bus)->state);
    EXPECT_TRUE(machine_->Node(bus)->children.empty());
    // Disabling the last device of testfdo unloads the driver.
    EXPECT_FALSE(machine_->DriverLoaded(u"testfdo")) << "unloaded with its last device";
    EXPECT_NE(-1, At("unload:fdo"));

    // Enable builds the stack again.
    Log().clear();
    // Enable loads the driver again before its START.
    EXPECT_EQ(STATUS_SUCCESS, machine_->Enable(bus));
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(bus)->state);
    EXPECT_LT(At("entry:fdo"), At("fdo:START_DEVICE"));
}

// Without a container id from its bus, a removable device is a container of
// its own, with a new random (version 4) id at each enumeration, drawn from
// the machine's own sequence (the same on every boot); a device that is not
// removable belongs to its parent's container, at the top the computer's.
TEST_F(MachineTest, ContainerIdsOfDevicesWhoseBusGivesNone) {
    // As the Enum key holds it.
    const auto container = [this](PDEVICE_OBJECT pdo) {
        GUID id{};
        EXPECT_TRUE(sim::ContainerIdOf(machine_->Node(pdo)->instancePath, &id));
        return simpnp::GuidText(id);
    };
    const auto isRandom = [](const std::u16string& g) {
        // The text must be 38 characters long with braces. Index 15 is the version digit, which
        // must be '4', and index 20 the variant, which must be 8, 9, a or b.
        return g.size() == 38 && g[15] == u'4' && (g[20] == u'8' || g[20] == u'9' || g[20] == u'a' || g[20] == u'b');
    };
    PDEVICE_OBJECT bus = PlugBus();
    const std::u16string first = container(bus);
    EXPECT_TRUE(isRandom(first)) << simreg::ToUtf8(first);
    PDEVICE_OBJECT child = testdrv::AddChild();
    machine_->WaitForPnpIdle();
    EXPECT_EQ(container(child), first) << "a built-in child is part of its parent";

    sim::SimBusDeviceConfig fixed = testdrv::TestDevice();
    fixed.deviceId = u"SIMBUS\\FIXED";
    fixed.hardwareIds = {u"SIMBUS\\FIXED"};
    // Size and Version are filled in so that Removable = 0 is taken as a stated capability.
    fixed.capabilities.Size = sizeof fixed.capabilities;
    fixed.capabilities.Version = 1;
    fixed.capabilities.Removable = 0;
    PDEVICE_OBJECT builtIn = machine_->Bus().Plug(fixed);
    machine_->WaitForPnpIdle();
    // A non-removable device under the root gets this fixed container id.
    EXPECT_EQ(container(builtIn), u"{00000000-0000-0000-ffff-ffffffffffff}");

    machine_->UnplugRoot(bus);
    // Settling lets the removal finish before the same device is plugged in again.
    machine_->Settle(5 * simk::kTicksPerSecond);
    PDEVICE_OBJECT again = machine_->Bus().Plug(testdrv::TestDevice());
    const std::u16string second = container(again);
    EXPECT_TRUE(isRandom(second)) << simreg::ToUtf8(second);
    EXPECT_NE(second, first) << "a new id at each enumeration";

    // The same sequence on the next boot.
    machine_.reset();
    testdrv::Reset();
    machine_ = std::make_unique<sim::Machine>();
    EXPECT_EQ(container(PlugBus()), first);
}

TEST_F(MachineTest, SurpriseRemovalWaitsForHandlesThenRemovesChildrenFirst) {
    PDEVICE_OBJECT bus = PlugBus();
    PDEVICE_OBJECT child = testdrv::AddChild();
    machine_->WaitForPnpIdle();
    // OpenHandle sends CREATE and is counted in the node's openHandles.
    sim::Machine::Handle h = machine_->OpenHandle(child);
    ASSERT_TRUE(h);
    EXPECT_NE(-1, At("fdo.child0:CREATE"));
    EXPECT_EQ(1, machine_->Node(child)->openHandles);

    Log().clear();
    // After the unplug, the child gets SURPRISE_REMOVAL before the parent, and no REMOVE follows
    // while the handle is open, even after five simulated seconds.
    machine_->UnplugRoot(bus);
    EXPECT_LT(At("fdo.child0:SURPRISE_REMOVAL"), At("fdo:SURPRISE_REMOVAL"));
    EXPECT_EQ(-1, At("fdo:REMOVE_DEVICE")) << "a handle is still open";
    machine_->Settle(5 * simk::kTicksPerSecond);
    EXPECT_EQ(-1, At("fdo:REMOVE_DEVICE"));

    // Closing the handle sends CLEANUP and CLOSE. Then come the child's REMOVE and the parent's,
    // after which every node is gone and the driver is unloaded.
    machine_->CloseHandle(h);
    EXPECT_LT(At("fdo.child0:CLEANUP"), At("fdo.child0:CLOSE"));
    EXPECT_LT(At("fdo.child0:CLOSE"), At("fdo.child0:REMOVE_DEVICE"));
    EXPECT_LT(At("fdo.child0:REMOVE_DEVICE"), At("fdo:REMOVE_DEVICE"));
    EXPECT_EQ(nullptr, machine_->Node(bus));
    EXPECT_TRUE(machine_->Nodes().empty());
    EXPECT_FALSE(machine_->DriverLoaded(u"testfdo"));
}

// A user process that holds a device file across a surprise removal: the
// REMOVE waits for its file, whether the program closes it or ends with it
// open, and comes only after the driver has seen CLEANUP and CLOSE.
TEST_F(MachineTest, SurpriseRemovalWaitsForUserHandles) {
    const GUID guid = {0x2468ace0, 0x1357, 0x9bdf, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Each pass builds a fresh machine and driver state, so the two endings start alike.
    for (const bool processEnds : {false, true}) {
        SCOPED_TRACE(processEnds ? "the process ends with the file open" : "the program closes its handle");
        machine_.reset();
        testdrv::Reset();
        machine_ = std::make_unique<sim::Machine>();
        PDEVICE_OBJECT bus = PlugBus();
        PDEVICE_OBJECT child = testdrv::AddChild();
        machine_->WaitForPnpIdle();
        UNICODE_STRING link{};
        // The interface is registered and enabled. Its link name is copied out (Length is in
        // bytes, two to a character) before the string is freed.
        ASSERT_EQ(STATUS_SUCCESS, IoRegisterDeviceInterface(child, &guid, nullptr, &link));
        ASSERT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&link, TRUE));
        const std::u16string name(link.Buffer, link.Length / 2);
        RtlFreeUnicodeString(&link);

        PEPROCESS process = simk::CreateProcess("holder.exe");
        HANDLE h = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, simk::OpenDeviceInterface(process, name, &h));
        EXPECT_EQ(1u, simk::OpenFileCount(child));
        // A user file opened through the interface counts with the kernel's open files, not in
        // openHandles.
        EXPECT_EQ(0, machine_->Node(child)->openHandles) << "a user file is not a handle of the machine";

        Log().clear();
        machine_->UnplugRoot(bus);
        machine_->Settle(5 * simk::kTicksPerSecond);
        EXPECT_NE(-1, At("fdo.child0:SURPRISE_REMOVAL"));
        EXPECT_EQ(-1, At("fdo.child0:REMOVE_DEVICE")) << "the user's file is still open";
        EXPECT_EQ(-1, At("fdo:REMOVE_DEVICE"));
        ASSERT_NE(nullptr, machine_->Node(child));
        // The child stays in SurpriseRemoved until the user's file goes away.
        EXPECT_EQ(sim::NodeState::SurpriseRemoved, machine_->Node(child)->state);

        if (processEnds) {
            simk::DestroyProcess(process);
        } else {
            EXPECT_EQ(STATUS_SUCCESS, simk::CloseUserHandle(process, h));
        }
        // Either ending closes the file, and the held REMOVE follows once PnP settles.
        machine_->WaitForPnpIdle();
        ASSERT_NE(-1, At("fdo.child0:CLEANUP"));
        EXPECT_LT(At("fdo.child0:CLEANUP"), At("fdo.child0:CLOSE"));
        EXPECT_LT(At("fdo.child0:CLOSE"), At("fdo.child0:REMOVE_DEVICE"));
        EXPECT_LT(At("fdo.child0:REMOVE_DEVICE"), At("fdo:REMOVE_DEVICE"));
        EXPECT_TRUE(machine_->Nodes().empty());
        EXPECT_FALSE(machine_->DriverLoaded(u"testfdo"));
        EXPECT_EQ(0, testdrv::LivePdoCount());
        // No pool may remain allocated once the device and driver are gone.
        EXPECT_TRUE(simk::OutstandingPool().empty());
        // The process is destroyed in both passes, after the checks when its handle was closed.
        if (!processEnds) simk::DestroyProcess(process);
    }
}

TEST_F(MachineTest, HeldBackRemoveWaitsForTheTest) {
    PDEVICE_OBJECT bus = PlugBus();
    PDEVICE_OBJECT child = testdrv::AddChild();
    machine_->WaitForPnpIdle();
    // With the delay on, a child missing from relations gets SURPRISE_REMOVAL, but its REMOVE is
    // held. The node stays RemovePending even after ten simulated seconds.
    machine_->SetDelayRemoveOfMissing(true);
    testdrv::DropChild(child);
    machine_->Settle(10 * simk::kTicksPerSecond);
    EXPECT_NE(-1, At("fdo.child0:SURPRISE_REMOVAL"));
    EXPECT_EQ(-1, At("fdo.child0:REMOVE_DEVICE"));
    ASSERT_NE(nullptr, machine_->Node(child));
    EXPECT_EQ(sim::NodeState::RemovePending, machine_->Node(child)->state);
    EXPECT_EQ(1, testdrv::LivePdoCount()) << "the PDO stays until its REMOVE";

    // Releasing sends the held REMOVE at once. The PDO is deleted and the node gone by the time
    // the call returns.
    machine_->ReleaseDelayedRemoves();
    EXPECT_NE(-1, At("child0:deleted"));
    EXPECT_EQ(nullptr, machine_->Node(child));
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(bus)->state);
}

TEST_F(MachineTest, HeldBackChildGetsItsOwnRemoveAfterTheParentIsGone) {
    PDEVICE_OBJECT bus = PlugBus();
    PDEVICE_OBJECT child = testdrv::AddChild();
    machine_->WaitForPnpIdle();
    machine_->SetDelayRemoveOfMissing(true);
    testdrv::DropChild(child);
    machine_->WaitForPnpIdle();
    // Disabling the parent sends its own REMOVE but not the child's held one. The child's PDO
    // stays alive until the release.
    ASSERT_EQ(STATUS_SUCCESS, machine_->Disable(bus));
    EXPECT_NE(-1, At("fdo:REMOVE_DEVICE"));
    EXPECT_EQ(-1, At("child0:REMOVE_DEVICE")) << "still held back";
    EXPECT_EQ(1, testdrv::LivePdoCount());
    machine_->ReleaseDelayedRemoves();
    // After the release the child gets exactly one REMOVE and one deletion.
    EXPECT_EQ(1, std::count(Log().begin(), Log().end(), "child0:REMOVE_DEVICE"));
    EXPECT_EQ(1, std::count(Log().begin(), Log().end(), "child0:deleted"));
    EXPECT_EQ(0, testdrv::LivePdoCount());
    EXPECT_EQ(nullptr, machine_->Node(child));
}

TEST_F(MachineTest, ChildDisabledWhileParentRunsCanStartAgain) {
    PlugBus();
    PDEVICE_OBJECT child = testdrv::AddChild();
    machine_->WaitForPnpIdle();
    // A disabled child is still reported by its parent, so its PDO stays. Enable sends a new
    // AddDevice before START.
    ASSERT_EQ(STATUS_SUCCESS, machine_->Disable(child));
    EXPECT_EQ(sim::NodeState::Disabled, machine_->Node(child)->state);
    EXPECT_EQ(-1, At("child0:deleted")) << "still reported: the PDO stays";
    Log().clear();
    ASSERT_EQ(STATUS_SUCCESS, machine_->Enable(child));
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(child)->state);
    EXPECT_LT(At("add:fdo.child0"), At("child0:START_DEVICE"));
}

TEST_F(MachineTest, PowerGoesDownChildrenFirstAndUpParentsFirst) {
    PlugBus();
    testdrv::AddChild();
    machine_->WaitForPnpIdle();
    Log().clear();
    // Sleep queries power children first and sends all queries before any set. The number in
    // brackets is what the test driver logs for the power IRP.
    ASSERT_EQ(STATUS_SUCCESS, machine_->Sleep());
    EXPECT_LT(At("fdo.child0:QUERY_POWER(4)"), At("fdo:QUERY_POWER(4)"));
    EXPECT_LT(At("fdo:QUERY_POWER(4)"), At("fdo.child0:SET_POWER(4)")) << "all queries before any set";
    EXPECT_LT(At("fdo.child0:SET_POWER(4)"), At("fdo:SET_POWER(4)"));
    EXPECT_NE(-1, At("child0:SET_POWER(4)")) << "passed down to the PDO";
    // Wake sets the parent before the child.
    ASSERT_EQ(STATUS_SUCCESS, machine_->Wake());
    EXPECT_LT(At("fdo:SET_POWER(1)"), At("fdo.child0:SET_POWER(1)"));
}

TEST_F(MachineTest, LowerAnswersThatPendOrFail) {
    machine_->InstallDriver(testdrv::FunctionService());
    struct Row {
        const char* what;
        UCHAR minor;
        sim::AnswerMode mode;
        sim::NodeState state;
    } rows[] = {
        {"start completed later from another thread", IRP_MN_START_DEVICE, sim::AnswerMode::Pend,
         sim::NodeState::Started},
        {"start failed by the PDO", IRP_MN_START_DEVICE, sim::AnswerMode::Fail, sim::NodeState::Failed},
        {"capabilities failed", IRP_MN_QUERY_CAPABILITIES, sim::AnswerMode::Fail, sim::NodeState::Started},
        {"identity answered later", IRP_MN_QUERY_ID, sim::AnswerMode::Pend, sim::NodeState::Started},
    };
    int instance = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testdrv::Reset();
        sim::SimBusDeviceConfig c = testdrv::TestDevice();
        c.instanceId = simreg::ToU16(std::to_string(++instance));
        // The switch makes the PDO answer this minor in the given mode, failing with
        // STATUS_UNSUCCESSFUL.
        c.pnpSwitches[r.minor] = sim::Switch{r.mode, STATUS_UNSUCCESSFUL};
        PDEVICE_OBJECT pdo = machine_->Bus().Plug(c);
        sim::DeviceNode* n = machine_->Node(pdo);
        ASSERT_NE(nullptr, n);
        // Only a failed START leaves the node Failed. A failed capabilities query still ends
        // Started, and pended answers end Started once completed.
        EXPECT_EQ(r.state, n->state);
        if (r.state == sim::NodeState::Failed) {
            EXPECT_EQ(STATUS_UNSUCCESSFUL, n->problem);
            // A failed START records its status as the node's problem and sends REMOVE to tear
            // down the stack.
            EXPECT_NE(-1, At("fdo:REMOVE_DEVICE")) << "a failed start tears the stack down";
        }
        machine_->UnplugRoot(pdo);
        EXPECT_EQ(nullptr, machine_->Node(pdo));
    }
}

TEST_F(MachineTest, DriverLoadingAndUnloading) {
    // A failing DriverEntry: the device fails, the driver is not kept.
    testdrv::Config().entryStatus = STATUS_INSUFFICIENT_RESOURCES;
    machine_->InstallDriver(testdrv::FunctionService());
    PDEVICE_OBJECT a = machine_->Bus().Plug(testdrv::TestDevice(u"1"));
    EXPECT_EQ(sim::NodeState::Failed, machine_->Node(a)->state);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, machine_->Node(a)->problem);
    EXPECT_FALSE(machine_->DriverLoaded(u"testfdo"));
    EXPECT_EQ(std::vector<std::string>{"failed testfdo"}, machine_->DriverEvents());
    machine_->UnplugRoot(a);

    // Two devices: unloaded only with the last one.
    testdrv::Reset();
    a = machine_->Bus().Plug(testdrv::TestDevice(u"1"));
    PDEVICE_OBJECT b = machine_->Bus().Plug(testdrv::TestDevice(u"2"));
    ASSERT_TRUE(machine_->DriverLoaded(u"testfdo"));
    machine_->UnplugRoot(a);
    EXPECT_TRUE(machine_->DriverLoaded(u"testfdo"));
    // The driver is unloaded only when the second of its two devices goes.
    EXPECT_EQ(-1, At("unload:fdo"));
    machine_->UnplugRoot(b);
    EXPECT_FALSE(machine_->DriverLoaded(u"testfdo"));
    EXPECT_NE(-1, At("unload:fdo"));

    // No driver for the ids: the device is known but has no stack.
    sim::SimBusDeviceConfig other = testdrv::TestDevice(u"3");
    other.hardwareIds = {u"SIMBUS\\NOBODY"};
    PDEVICE_OBJECT c = machine_->Bus().Plug(other);
    // Hardware ids that no service claims leave the node in NoDriver.
    EXPECT_EQ(sim::NodeState::NoDriver, machine_->Node(c)->state);
}

TEST_F(MachineTest, TargetRelationLeavesReferencesBalanced) {
    PlugBus();
    PDEVICE_OBJECT child = testdrv::AddChild();
    machine_->WaitForPnpIdle();
    const LONG before = simk::DeviceReferenceCount(child);
    // The target relation query leaves the PDO's reference count where it was, and it is the last
    // IRP in the transcript.
    EXPECT_EQ(STATUS_SUCCESS, machine_->RegisterHandleNotification(child));
    EXPECT_EQ(before, simk::DeviceReferenceCount(child));
    auto t = machine_->Transcript();
    EXPECT_EQ(ULONG(TargetDeviceRelation), t.back().detail);
}

// A held answer completes only when its sender cancels it, as a lower driver
// that honours cancel does (the drivers' time-out path relies on it).
TEST_F(MachineTest, HeldAnswerCompletesWhenCancelled) {
    sim::SimBusDeviceConfig c = testdrv::TestDevice();
    // Hold leaves QUERY_INTERFACE pending at the PDO until the IRP is cancelled.
    c.pnpSwitches[IRP_MN_QUERY_INTERFACE] = sim::Switch{sim::AnswerMode::Hold};
    PDEVICE_OBJECT pdo = machine_->Bus().Plug(c);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo, nullptr, 0, nullptr, &done, &iosb);
    ASSERT_NE(nullptr, irp);
    // The status is preset to STATUS_NOT_SUPPORTED, as PnP IRPs arrive, before the IRP is sent.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_INTERFACE;
    EXPECT_EQ(STATUS_PENDING, IoCallDriver(pdo, irp));
    LARGE_INTEGER timeout;
    // A negative value is a relative wait, here 100 ms. It must time out while the answer is held.
    timeout.QuadPart = -100 * simk::kTicksPerMs;
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout));
    // Cancelling completes the IRP with STATUS_CANCELLED and signals the event.
    IoCancelIrp(irp);
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(STATUS_CANCELLED, iosb.Status);
}

#ifdef NEMBRA_SAMPLE_IMAGE
// A real driver image: dlopen with local symbols, DriverEntry, AddDevice,
// and dlclose after its last device is gone, with no pool left behind.
TEST_F(MachineTest, ImageIsLoadedByPathAndUnloadedAfterItsLastDevice) {
    sim::DriverService s;
    s.name = u"fwsample";
    s.imagePath = NEMBRA_SAMPLE_IMAGE;
    s.hardwareIds = {u"SIMBUS\\SAMPLE"};
    // The service names an image path instead of built-in entry points, and is matched by hardware
    // id.
    machine_->InstallDriver(s);
    sim::SimBusDeviceConfig c = testdrv::TestDevice();
    c.deviceId = u"SIMBUS\\SAMPLE";
    c.hardwareIds = {u"SIMBUS\\SAMPLE"};
    PDEVICE_OBJECT pdo = machine_->Bus().Plug(c);
    ASSERT_EQ(sim::NodeState::Started, machine_->Node(pdo)->state);
    EXPECT_TRUE(machine_->DriverLoaded(u"fwsample"));
    // Pool allocated by the image is tagged with the image's file name, so its leaks can be
    // traced.
    EXPECT_FALSE(simk::OutstandingPoolByTag("fwsample.sys").empty()) << "pool attributed to the image";
    ASSERT_EQ(STATUS_SUCCESS, machine_->Disable(pdo));
    EXPECT_FALSE(machine_->DriverLoaded(u"fwsample"));
    EXPECT_TRUE(simk::OutstandingPoolByTag("fwsample.sys").empty());
}
#endif

using MachineDeathTest = MachineTest;

TEST_F(MachineDeathTest, AddDeviceMustClearInitializing) {
    // The threadsafe style runs the death test in a fresh process, as the machine completes work
    // on other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An AddDevice that leaves DO_DEVICE_INITIALIZING set must stop the process with a message
    // naming that flag.
    EXPECT_DEATH(
        {
            testdrv::Config().leaveInitializing = true;
            machine_->InstallDriver(testdrv::FunctionService());
            machine_->Bus().Plug(testdrv::TestDevice());
        },
        "DO_DEVICE_INITIALIZING");
}

TEST_F(MachineDeathTest, ShutdownWithPoolOutstandingStopsNamingTheTag) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A pool allocation left over from AddDevice makes the machine's destruction stop the process,
    // naming the tag Leak.
    EXPECT_DEATH(
        {
            testdrv::Config().leakInAddDevice = true;
            machine_->InstallDriver(testdrv::FunctionService());
            machine_->Bus().Plug(testdrv::TestDevice());
            machine_.reset();
        },
        "outstanding.*tag Leak");
}

}  // namespace
