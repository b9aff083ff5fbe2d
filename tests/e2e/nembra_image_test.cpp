// nembra.sys loaded by path on the simulated machine for each shipped
// product: the device starts with its device interfaces enabled, survives a
// rebalance, goes through surprise removal while a handle holds it, is
// removed when the handle closes, and the image unloads only then, leaving
// no pool behind.
#include "image_machine.h"

namespace e2e {
namespace {

// PnP IRPs the machine sent to one device node since the transcript was last
// cleared: {minor, status}.
std::vector<std::pair<UCHAR, NTSTATUS>> PnpSentTo(sim::Machine& machine, const std::u16string& instancePath) {
    std::vector<std::pair<UCHAR, NTSTATUS>> out;
    for (const sim::IrpRecord& r : machine.Transcript()) {
        if (r.device == instancePath && r.major == IRP_MJ_PNP) out.emplace_back(r.minor, r.status);
    }
    return out;
}

bool Sent(const std::vector<std::pair<UCHAR, NTSTATUS>>& irps, UCHAR minor) {
    for (const auto& [m, status] : irps) {
        if (m == minor) return true;
    }
    return false;
}

using NembraImageTest = ImageMachineTest;

TEST_F(NembraImageTest, ShippedDeviceStartsRebalancesAndIsRemovedAndTheImageUnloadsClean) {
    const std::map<std::u16string, bool> runningInterfaces = {
        {kIdentityInterfaceGuid, false},  // registered, never enabled
        {kAudioInterfaceGuid, true},
        {kDfuInterfaceGuid, false},       // enabled in DFU mode only
        {kOptionalInterfaceGuid, true},
    };
    const std::map<std::u16string, bool> stoppedInterfaces = {
        {kIdentityInterfaceGuid, false},
        {kAudioInterfaceGuid, false},
        {kDfuInterfaceGuid, false},
        {kOptionalInterfaceGuid, false},
    };

    for (const ShippedDevice& device : ShippedDevices()) {
        SCOPED_TRACE(device.file);
        Boot();
        InstallNembra(device);
        usbsim::Port& port = Plug(device);
        PDEVICE_OBJECT pdo = port.Pdo();
        ASSERT_NE(pdo, nullptr);
        sim::DeviceNode* node = NodeOf(port);
        ASSERT_NE(node, nullptr);
        const std::u16string instancePath = std::u16string(device.hardwareId) + u"\\" + device.instanceId;

        // Started by the image, alone on the USB PDO.
        EXPECT_EQ(node->instancePath, instancePath);
        EXPECT_EQ(node->functionService, kNembraService);
        ASSERT_EQ(node->state, sim::NodeState::Started)
            << sim::NodeStateName(node->state) << ", problem " << std::hex << node->problem;
        EXPECT_TRUE(machine_->DriverLoaded(kNembraService));
        PDEVICE_OBJECT fdo = pdo->AttachedDevice;
        ASSERT_NE(fdo, nullptr);
        EXPECT_EQ(simk::DriverModuleName(fdo->DriverObject), kNembraModule);
        EXPECT_EQ(fdo->AttachedDevice, nullptr);
        EXPECT_TRUE(node->capabilities.SurpriseRemovalOK);  // nembra's answer on the way up
        EXPECT_TRUE(port.Configured());
        EXPECT_EQ(port.BusInterfaceReferences(), 1);
        EXPECT_EQ(InterfacesOf(pdo), runningInterfaces);
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});
        EXPECT_FALSE(PoolOf(kNembraModule).empty());  // the image's objects are tracked as its own
        SpyOnUnload(machine_->DriverObject(kNembraService));

        // Rebalance: QUERY_STOP, STOP and START again on the same device
        // object, which takes exactly one bus interface reference again.
        machine_->Settle(simk::kTicksPerSecond);
        machine_->ClearTranscript();
        ASSERT_EQ(machine_->Rebalance(pdo), STATUS_SUCCESS);
        const auto rebalance = PnpSentTo(*machine_, instancePath);
        ASSERT_GE(rebalance.size(), 3u);
        const std::vector<std::pair<UCHAR, NTSTATUS>> stopStart = {{IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
                                                                   {IRP_MN_STOP_DEVICE, STATUS_SUCCESS},
                                                                   {IRP_MN_START_DEVICE, STATUS_SUCCESS}};
        EXPECT_EQ(std::vector(rebalance.begin(), rebalance.begin() + 3), stopStart);
        EXPECT_EQ(node->state, sim::NodeState::Started);
        EXPECT_EQ(pdo->AttachedDevice, fdo);
        EXPECT_TRUE(port.Configured());
        EXPECT_EQ(port.BusInterfaceReferences(), 1);
        EXPECT_EQ(InterfacesOf(pdo), runningInterfaces);
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});

        // Surprise removal while a handle is open: the device stops, but its
        // device object stays until the handle goes, and so does the image.
        sim::Machine::Handle handle = machine_->OpenHandle(pdo);
        ASSERT_TRUE(handle) << std::hex << handle.status;
        machine_->ClearTranscript();
        Unplug(port);
        const auto surprise = PnpSentTo(*machine_, instancePath);
        EXPECT_TRUE(Sent(surprise, IRP_MN_SURPRISE_REMOVAL));
        EXPECT_FALSE(Sent(surprise, IRP_MN_REMOVE_DEVICE));
        for (const auto& [minor, status] : surprise) {
            if (minor == IRP_MN_SURPRISE_REMOVAL) {
                EXPECT_EQ(status, STATUS_SUCCESS);
            }
        }
        node = machine_->Node(pdo);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->state, sim::NodeState::SurpriseRemoved);
        EXPECT_EQ(InterfacesOf(pdo), stoppedInterfaces);
        EXPECT_EQ(port.BusInterfaceReferences(), 0);
        EXPECT_FALSE(simk::DeviceObjectDeleted(fdo));
        EXPECT_FALSE(port.PdoDeleted());
        EXPECT_TRUE(machine_->DriverLoaded(kNembraService));
        EXPECT_TRUE(UnloadCalls().empty());

        // The last handle closes: REMOVE, the device object goes, and only
        // then DriverUnload runs.
        machine_->ClearTranscript();
        EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);
        const auto removal = PnpSentTo(*machine_, instancePath);
        ASSERT_EQ(removal.size(), 1u);
        EXPECT_EQ(removal[0], std::make_pair(static_cast<UCHAR>(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS));
        EXPECT_TRUE(simk::DeviceObjectDeleted(fdo));
        EXPECT_TRUE(port.PdoDeleted());
        EXPECT_TRUE(Unloaded(kNembraService));
        EXPECT_FALSE(machine_->DriverLoaded(kNembraService));
        const std::vector<UnloadCall> unloads = UnloadCalls();
        ASSERT_EQ(unloads.size(), 1u);
        EXPECT_EQ(unloads[0].module, kNembraModule);
        EXPECT_FALSE(unloads[0].deviceObjectsLeft);
        EXPECT_EQ(PoolOf(kNembraModule), (std::map<std::string, std::size_t>{}));
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});

        // Nothing of any tag is left on the machine, and no verifier stop
        // (which would have ended the process).
        const std::vector<std::string> leaks = PowerOff();
        EXPECT_EQ(leaks, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace e2e
