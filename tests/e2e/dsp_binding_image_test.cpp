// nembra.sys binding the plug-in of nembradsp_mixer.sys (its upper filter)
// on the shipped devices: with EnablePlugin set, the device's start binds
// one instance, which stays the same across stop and start (no second
// query, no second instance), serves the handles, and goes with the
// device's removal; without EnablePlugin nothing is asked for and nothing
// is made.
#include <set>
#include <vector>

#include "image_machine.h"

namespace e2e {
namespace {

// The filter's pool blocks of the tag its instance and processor objects
// carry ("dspp"), oldest first. The device's start binds the instance before
// it activates the streams, which makes the processor, so the oldest block
// after the first start is the instance.
std::vector<simk::PoolAllocation> PluginBlocks() {
    std::vector<simk::PoolAllocation> out;
    for (const simk::PoolAllocation& a : simk::OutstandingPool()) {
        if (a.module == kDspModule && simk::TagText(a.tag) == "dspp") out.push_back(a);
    }
    return out;
}

// The plug-in instances alive: the blocks of the instance object's size
// (learnt from the first start).
std::set<const void*> PluginInstances(std::size_t instanceSize) {
    std::set<const void*> out;
    for (const simk::PoolAllocation& a : PluginBlocks()) {
        if (a.size == instanceSize) out.insert(a.address);
    }
    return out;
}

// The plug-in queries that reached the filter's dispatch.
std::size_t PluginQueriesAt(PDEVICE_OBJECT device) {
    std::size_t n = 0;
    for (const QueryHop& hop : QueryHops()) {
        if (hop.device == device && !hop.leaving && hop.interfaceType != nullptr &&
            IsEqualGUID(*hop.interfaceType, GUID_DSP_PLUGIN_INTERFACE)) {
            ++n;
        }
    }
    return n;
}

class DspBindingImageTest : public ImageMachineTest {
protected:
    static void SetEnablePlugin(const ShippedDevice& device, ULONG value) {
        simreg::SetValue(simreg::kEnum + u"\\" + device.hardwareId + u"\\" + device.instanceId +
                             u"\\Device Parameters\\Config",
                         u"EnablePlugin", simreg::Dword(value));
    }
};

TEST_F(DspBindingImageTest, TheFiltersInstanceIsBoundOncePerDeviceAndKeptAcrossStopAndStart) {
    for (const ShippedDevice& device : ShippedDevices()) {
        SCOPED_TRACE(device.file);
        Boot();
        InstallNembra(device);
        InstallDspFilter(device);
        SetEnablePlugin(device, 1);
        usbsim::Port& port = Plug(device);
        PDEVICE_OBJECT pdo = port.Pdo();
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});

        // The start made exactly one instance.
        const std::vector<simk::PoolAllocation> blocks = PluginBlocks();
        ASSERT_FALSE(blocks.empty());
        const std::size_t instanceSize = blocks.front().size;
        const std::set<const void*> bound = PluginInstances(instanceSize);
        ASSERT_EQ(bound.size(), 1u);

        // A handle gets the plug-in's per-handle data and keeps it across
        // the stop and start below.
        sim::Machine::Handle handle = machine_->OpenHandle(pdo);
        ASSERT_TRUE(handle);

        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        ObDereferenceObject(top);
        TraceQueryInterface(top->DriverObject);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(machine_->Rebalance(pdo), STATUS_SUCCESS);
            ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
            EXPECT_EQ(PluginInstances(instanceSize), bound) << "the same instance, none made or freed";
        }
        EXPECT_EQ(PluginQueriesAt(top), 0u) << "a bound device does not ask again";
        StopQueryTrace();
        EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);

        // Disable removes the device: its instance goes. Enabling it again
        // adds a new device object, which binds a new instance.
        ASSERT_EQ(machine_->Disable(pdo), STATUS_SUCCESS);
        EXPECT_TRUE(PluginInstances(instanceSize).empty());
        ASSERT_EQ(machine_->Enable(pdo), STATUS_SUCCESS);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        EXPECT_EQ(PluginInstances(instanceSize).size(), 1u);

        // Removal: Shutdown and DestroyInstance before the filter goes; both
        // images unload with nothing left.
        Unplug(port);
        EXPECT_TRUE(Unloaded(kNembraService));
        EXPECT_TRUE(Unloaded(kDspService));
        EXPECT_EQ(PoolOf(kNembraModule), (std::map<std::string, std::size_t>{}));
        EXPECT_EQ(PoolOf(kDspModule), (std::map<std::string, std::size_t>{}));
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});
        EXPECT_EQ(PowerOff(), std::vector<std::string>{});
    }
}

TEST_F(DspBindingImageTest, WithoutEnablePluginNoQueryIsSentAndNoInstanceMade) {
    const ShippedDevice& device = ShippedDevices().front();
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "EnablePlugin 0" : "no EnablePlugin");
        Boot();
        InstallNembra(device);
        InstallDspFilter(device);
        if (written) SetEnablePlugin(device, 0);
        usbsim::Port& port = Plug(device);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        EXPECT_TRUE(PluginBlocks().empty());

        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(port.Pdo());
        ObDereferenceObject(top);
        TraceQueryInterface(top->DriverObject);
        ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(PluginQueriesAt(top), 0u);
        StopQueryTrace();
        EXPECT_TRUE(PluginBlocks().empty());
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});
        Unplug(port);
        EXPECT_EQ(PowerOff(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace e2e
