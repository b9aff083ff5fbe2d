// The framework end to end: fwsample.sys and nembra.sys loaded by the
// simulated machine and driven by its PnP and power managers.
#include <gtest/gtest.h>
#include <machine.h>
#include <simregistry.h>

#include <fwsample_ioctl.h>
#include <passthrough_driver.h>

#include <algorithm>

namespace {

// Each test builds its own machine with Boot and ends it with ExpectCleanShutdown, which resets
// machine_, so a test may boot a second time, as the nembra state-tag test does.
class EndToEndTest : public ::testing::Test {
protected:
    // Only the kernel options differ from the machine defaults. Assigning make_unique to machine_
    // destroys any machine still held before the new one takes its place.
    void Boot(simk::KernelOptions kernel = {}) {
        sim::MachineOptions options;
        options.kernel = kernel;
        machine_ = std::make_unique<sim::Machine>(options);
    }

    // Two services are installed: fwsample for the SIMBUS parent, with ChildCount as an installed
    // DWORD parameter, and the pass-through stub for the FWSAMPLE\CHILD hardware ID, so the
    // children that fwsample reports also get a driver.
    void InstallSample(ULONG children = 2) {
        sim::DriverService sample;
        sample.name = u"fwsample";
        sample.imagePath = FWSAMPLE_IMAGE;
        sample.hardwareIds = {u"SIMBUS\\FWSAMPLE"};
        sample.parameters = {{u"ChildCount", simreg::Dword(children)}};
        machine_->InstallDriver(sample);
        sim::DriverService stub;
        stub.name = u"fwstub";
        stub.entry = wdmtest::PassThroughEntry;  // starts the children like real devices
        stub.hardwareIds = {u"FWSAMPLE\\CHILD"};
        machine_->InstallDriver(stub);
    }

    // The returned PDO is the key that every other helper uses to look up nodes. The tests check
    // the Started state right after this returns, without waiting for PnP to go idle first.
    PDEVICE_OBJECT PlugSample() {
        sim::SimBusDeviceConfig config;
        config.deviceId = u"SIMBUS\\FWSAMPLE";
        config.hardwareIds = {u"SIMBUS\\FWSAMPLE"};
        return machine_->Bus().Plug(config);
    }

    // Children of the device in the given state.
    std::vector<sim::DeviceNode*> Children(PDEVICE_OBJECT pdo, sim::NodeState state) {
        std::vector<sim::DeviceNode*> result;
        // Node gives null for a PDO the machine does not know; the helper then answers an empty
        // list instead of dereferencing it.
        sim::DeviceNode* node = machine_->Node(pdo);
        if (node == nullptr) return result;
        // Only direct children are scanned, in the order of node->children, so started[0] and
        // started[1] in the tests are the first and second matching children.
        for (sim::DeviceNode* child : node->children) {
            if (child->state == state) result.push_back(child);
        }
        return result;
    }

    // The IOCTL has no input and uses info as its output buffer, and exactly sizeof(info) bytes
    // must come back. EXPECT rather than ASSERT lets the helper go on, so after a failure the
    // zero-initialised info is returned.
    FwSampleInfo Info(PDEVICE_OBJECT pdo) {
        FwSampleInfo info{};
        sim::Machine::Handle handle = machine_->OpenHandle(pdo);
        EXPECT_TRUE(handle);
        ULONG_PTR bytes = 0;
        EXPECT_EQ(machine_->DeviceControl(handle, IOCTL_FWSAMPLE_GET_INFO, nullptr, 0, &info, sizeof(info), &bytes),
                  STATUS_SUCCESS);
        EXPECT_EQ(bytes, sizeof(info));
        machine_->CloseHandle(handle);
        return info;
    }

    // The count travels as IOCTL input. The handle is closed, then the helper waits for PnP to go
    // idle, so the bus-relations change the driver starts is finished before the caller counts
    // children. The returned status is the IOCTL's, not the PnP outcome.
    NTSTATUS SetChildCount(PDEVICE_OBJECT pdo, ULONG count) {
        sim::Machine::Handle handle = machine_->OpenHandle(pdo);
        EXPECT_TRUE(handle);
        FwSampleChildCount request{count};
        ULONG_PTR bytes = 0;
        NTSTATUS status = machine_->DeviceControl(handle, IOCTL_FWSAMPLE_SET_CHILD_COUNT, &request, sizeof(request),
                                                  nullptr, 0, &bytes);
        machine_->CloseHandle(handle);
        machine_->WaitForPnpIdle();
        return status;
    }

    void ExpectCleanShutdown() {
        std::vector<std::string> leaks = machine_->Shutdown();
        // The streamed message is evaluated only when the expectation fails, that is, when the
        // list is non-empty, so front() is never called on an empty vector.
        EXPECT_TRUE(leaks.empty()) << leaks.front();
        // Resetting here lets a later Boot in the same test start from no machine.
        machine_.reset();
    }

    std::unique_ptr<sim::Machine> machine_;
};

TEST_F(EndToEndTest, StartEnumeratesChildrenAndRemovalCleansUp) {
    Boot();
    InstallSample(2);
    PDEVICE_OBJECT pdo = PlugSample();
    ASSERT_EQ(machine_->Node(pdo)->state, sim::NodeState::Started);
    auto started = Children(pdo, sim::NodeState::Started);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0]->deviceId, u"FWSAMPLE\\CHILD_00");
    EXPECT_EQ(started[1]->deviceId, u"FWSAMPLE\\CHILD_01");
    EXPECT_EQ(started[1]->description, u"Sample child 1");
    EXPECT_EQ(started[1]->location, u"Sample bus slot 1");
    EXPECT_EQ(started[1]->capabilities.UINumber, 1u);
    FwSampleInfo info = Info(pdo);
    EXPECT_EQ(info.pnpState, 2u);
    EXPECT_EQ(info.ioState, 1u);
    EXPECT_EQ(info.childCount, 2u);

    // Rebalance keeps the children.
    EXPECT_EQ(machine_->Rebalance(pdo), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Node(pdo)->state, sim::NodeState::Started);
    EXPECT_EQ(Children(pdo, sim::NodeState::Started).size(), 2u);

    // Disable: children removed first (still reported, they stay), then the
    // parent, which deletes them.
    EXPECT_EQ(machine_->Disable(pdo), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Node(pdo)->state, sim::NodeState::Disabled);
    EXPECT_EQ(machine_->Enable(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Children(pdo, sim::NodeState::Started).size(), 2u);

    // UnplugRoot only begins the removal; WaitForPnpIdle lets it finish, so the unload is recorded
    // before DriverEvents is read.
    machine_->UnplugRoot(pdo);
    machine_->WaitForPnpIdle();
    auto events = machine_->DriverEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "unload fwsample"), events.end());
    ExpectCleanShutdown();
}

TEST_F(EndToEndTest, ChildrenAppearAndDisappearThroughBusRelations) {
    Boot();
    InstallSample(1);
    PDEVICE_OBJECT pdo = PlugSample();
    ASSERT_EQ(Children(pdo, sim::NodeState::Started).size(), 1u);
    EXPECT_EQ(SetChildCount(pdo, 3), STATUS_SUCCESS);
    EXPECT_EQ(Children(pdo, sim::NodeState::Started).size(), 3u);
    EXPECT_EQ(SetChildCount(pdo, 1), STATUS_SUCCESS);
    EXPECT_EQ(Children(pdo, sim::NodeState::Started).size(), 1u);
    EXPECT_EQ(Info(pdo).childCount, 1u);
    // A count of nine is refused by the driver with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(SetChildCount(pdo, 9), STATUS_INVALID_PARAMETER);
    ExpectCleanShutdown();
}

// With delayed removal of missing devices turned on, child 1 stays RemovePending. The new child
// that appears when the count goes back to 2 is CHILD_02, not CHILD_01, and it stays unstarted at
// 2900 ms but is started at 2900 + 200 = 3100 ms.
TEST_F(EndToEndTest, LeakedChildHoldsBackANewChildFor3000Ms) {
    Boot();
    InstallSample(2);
    PDEVICE_OBJECT pdo = PlugSample();
    machine_->SetDelayRemoveOfMissing(true);
    ASSERT_EQ(SetChildCount(pdo, 1), STATUS_SUCCESS);  // child 1 surprise-removed, its REMOVE held back
    ASSERT_EQ(Children(pdo, sim::NodeState::RemovePending).size(), 1u);

    ASSERT_EQ(SetChildCount(pdo, 2), STATUS_SUCCESS);  // a new child, held back
    EXPECT_EQ(Children(pdo, sim::NodeState::Started).size(), 1u);
    // Settle advances simulated time by the given number of ticks; kTicksPerMs converts
    // milliseconds into ticks.
    machine_->Settle(2900 * simk::kTicksPerMs);
    EXPECT_EQ(Children(pdo, sim::NodeState::Started).size(), 1u);
    machine_->Settle(200 * simk::kTicksPerMs);
    auto started = Children(pdo, sim::NodeState::Started);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1]->deviceId, u"FWSAMPLE\\CHILD_02");

    // Releasing the held REMOVE lets child 1 finish removal, so the shutdown check finds nothing
    // outstanding.
    machine_->ReleaseDelayedRemoves();
    machine_->WaitForPnpIdle();
    ExpectCleanShutdown();
}

// Same setup as the hold-back test, but the held REMOVE is released after 500 ms. The new child
// then starts within 1100 ms of the release, and the total time from the release stays under 3000
// ms.
TEST_F(EndToEndTest, HoldBackIsCutTo1000MsWhenTheDelayedRemoveRuns) {
    Boot();
    InstallSample(2);
    PDEVICE_OBJECT pdo = PlugSample();
    machine_->SetDelayRemoveOfMissing(true);
    ASSERT_EQ(SetChildCount(pdo, 1), STATUS_SUCCESS);
    ASSERT_EQ(SetChildCount(pdo, 2), STATUS_SUCCESS);
    machine_->Settle(500 * simk::kTicksPerMs);
    machine_->ReleaseDelayedRemoves();
    machine_->WaitForPnpIdle();
    // The timestamp is taken after WaitForPnpIdle, so the 1100 ms settle is measured from the
    // point the delayed removal completed.
    const simk::Ticks released = simk::Now();
    EXPECT_EQ(Children(pdo, sim::NodeState::Started).size(), 1u);
    machine_->Settle(1100 * simk::kTicksPerMs);
    EXPECT_EQ(Children(pdo, sim::NodeState::Started).size(), 2u);
    EXPECT_LT(simk::Now() - released, 3000 * simk::kTicksPerMs);
    ExpectCleanShutdown();
}

TEST_F(EndToEndTest, SleepAndWake) {
    Boot();
    InstallSample(1);
    PDEVICE_OBJECT pdo = PlugSample();
    // The driver's info reports the device power state as a ULONG, so the device power enums are
    // cast before comparing.
    ASSERT_EQ(machine_->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(Info(pdo).devicePowerState, static_cast<ULONG>(PowerDeviceD3));
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(Info(pdo).devicePowerState, static_cast<ULONG>(PowerDeviceD0));
    ExpectCleanShutdown();
}

// The handle opened before the unplug keeps it in use. The driver answers a later IOCTL through
// that handle with STATUS_INVALID_DEVICE_STATE. The WaitForPnpIdle after CloseHandle lets any work
// the close starts finish before leaks are counted.
TEST_F(EndToEndTest, SurpriseRemovalWithChildren) {
    Boot();
    InstallSample(3);
    PDEVICE_OBJECT pdo = PlugSample();
    ASSERT_EQ(Children(pdo, sim::NodeState::Started).size(), 3u);
    sim::Machine::Handle handle = machine_->OpenHandle(pdo);
    ASSERT_TRUE(handle);
    machine_->UnplugRoot(pdo);
    machine_->WaitForPnpIdle();
    // Requests through a handle still open reach a device that is gone.
    ULONG_PTR bytes = 0;
    FwSampleChildCount request{1};
    EXPECT_EQ(machine_->DeviceControl(handle, IOCTL_FWSAMPLE_SET_CHILD_COUNT, &request, sizeof(request), nullptr, 0,
                                      &bytes),
              STATUS_INVALID_DEVICE_STATE);
    machine_->CloseHandle(handle);
    machine_->WaitForPnpIdle();
    ExpectCleanShutdown();
}

// ---------------------------------------------------------------------------
// nembra.sys: driver entry and unload.

sim::DriverService NembraService(std::vector<std::pair<std::u16string, simreg::Value>> parameters = {}) {
    // The parameters become the service's installed values, such as the StateTag that loading
    // compares against the stored one; by default there are none.
    sim::DriverService nembra;
    nembra.name = u"nembra";
    nembra.imagePath = NEMBRA_IMAGE;
    nembra.hardwareIds = {u"USB\\VID_FFFF&PID_0001"};
    nembra.parameters = std::move(parameters);
    return nembra;
}

// LoadDriver runs the driver entry without any device present. The test checks that the PnP
// dispatch, AddDevice and unload entries are set, and that nothing was logged.
TEST_F(EndToEndTest, NembraLoadsAndUnloadsCleanly) {
    Boot();
    machine_->InstallDriver(NembraService());
    EXPECT_EQ(machine_->LoadDriver(u"nembra"), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = machine_->DriverObject(u"nembra");
    ASSERT_NE(driver, nullptr);
    EXPECT_NE(driver->MajorFunction[IRP_MJ_PNP], nullptr);
    EXPECT_NE(driver->DriverExtension->AddDevice, nullptr);
    EXPECT_NE(driver->DriverUnload, nullptr);
    EXPECT_TRUE(simk::ErrorLog().empty());
    ExpectCleanShutdown();
}

TEST_F(EndToEndTest, NembraRefusesToLoadWithoutPerformanceCounter) {
    simk::KernelOptions kernel;
    // A zero performance-counter frequency makes nembra's entry fail with STATUS_UNSUCCESSFUL,
    // after writing exactly one error-log entry with that final status.
    kernel.performanceFrequency = 0;
    Boot(kernel);
    machine_->InstallDriver(NembraService());
    EXPECT_EQ(machine_->LoadDriver(u"nembra"), STATUS_UNSUCCESSFUL);
    auto log = simk::ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, u"QueryPerformanceCounter frequency is zero.");
    EXPECT_EQ(log[0].finalStatus, STATUS_UNSUCCESSFUL);
    ExpectCleanShutdown();
}

// The stored tag build-1 differs from the installed build-2, so the load clears every value and
// subkey under the persistent-state key. Only StateTag, now build-2, remains: the stale TraceMask
// and the Settings\AsioInstance0 subtree are removed, and the installed TraceMask of 3 is not
// written into persistent state.
TEST_F(EndToEndTest, NembraClearsPersistentStateOnANewStateTag) {
    Boot();
    machine_->InstallDriver(NembraService({{u"StateTag", simreg::Sz(u"build-2")}, {u"TraceMask", simreg::Dword(3)}}));
    const std::u16string state = simreg::ServiceKeyPath(u"nembra") + u"\\" + simreg::kPersistentStateKeyName;
    simreg::SetValue(state, u"StateTag", simreg::Sz(u"build-1"));
    simreg::SetValue(state, u"TraceMask", simreg::Dword(0xFF));
    simreg::SetValue(state + u"\\Settings\\AsioInstance0", u"BufferSize", simreg::Dword(256));
    ASSERT_EQ(machine_->LoadDriver(u"nembra"), STATUS_SUCCESS);
    auto values = simreg::Values(state);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].first, u"StateTag");
    EXPECT_EQ(values[0].second, simreg::Sz(u"build-2"));
    EXPECT_TRUE(simreg::SubkeyNames(state).empty());
    ExpectCleanShutdown();

    // Equal tags: nothing changes on the next load.
    Boot();
    machine_->InstallDriver(NembraService({{u"StateTag", simreg::Sz(u"build-2")}}));
    const std::u16string state2 = simreg::ServiceKeyPath(u"nembra") + u"\\" + simreg::kPersistentStateKeyName;
    simreg::SetValue(state2, u"StateTag", simreg::Sz(u"build-2"));
    simreg::SetValue(state2, u"Kept", simreg::Dword(1));
    ASSERT_EQ(machine_->LoadDriver(u"nembra"), STATUS_SUCCESS);
    EXPECT_TRUE(simreg::GetValue(state2, u"Kept").has_value());
    ExpectCleanShutdown();
}

}  // namespace
