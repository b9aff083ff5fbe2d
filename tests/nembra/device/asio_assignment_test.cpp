// ASIO instances and the USB audio devices of the simulated machine: the
// instances created at driver entry are bound to devices as they start,
// released as they stop, and never bound to a device that does not allow
// them.
#include "device_harness.h"

#include <driver_object.h>

namespace devtest {
namespace {

const std::u16string kSettings = simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings";

class AsioAssignmentTest : public DeviceMachineTest {
protected:
    // The index of the instance bound to the device, or -1.
    int Bound(usbsim::Port& port) {
        ZivIduroDevice* device = DeviceOf(port);
        if (device == nullptr || device->m_asio.current == nullptr) return -1;
        return static_cast<int>(device->m_asio.current->index);
    }
    static AsioInstance* Instance(u32 index) { return FindAsioInstance(TheDriver()->m_asioInstanceList, index); }
};

TEST_F(AsioAssignmentTest, TwoDevicesStartStopAndStartAgain) {
    simreg::SetValue(kSettings, u"AsioInstanceCount", simreg::Dword(2));
    simreg::SetValue(kSettings + u"\\AsioInstance1", u"PrefAsioBufferSizeMultiplyMode_48k", simreg::Dword(128));
    const simdev::Profile q6 = LoadShippedProfile("quillon_q6_uac2_hs.json");
    const simdev::Profile q2 = LoadShippedProfile("quillon_q2_uac1_fs.json");

    usbsim::Port& p6 = Plug(q6);
    ASSERT_NE(TheDriver(), nullptr);
    EXPECT_EQ(TheDriver()->m_asioInstanceCount, 2u);
    ASSERT_NE(Instance(1), nullptr);
    EXPECT_EQ(Instance(1)->multiplySize, 128u) << "the instance's own settings";
    EXPECT_EQ(Bound(p6), 0);

    usbsim::Port& p2 = Plug(q2);
    EXPECT_EQ(Bound(p6), 0);
    EXPECT_EQ(Bound(p2), 1);

    // A stop releases the binding; the other device keeps its own instance,
    // and the start takes the free one again.
    machine_->Settle(simk::kTicksPerSecond);
    ASSERT_EQ(machine_->Rebalance(p6.Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(Bound(p6), 0);
    EXPECT_EQ(Bound(p2), 1);

    // Removing the first device leaves instance 0 unbound; the second keeps
    // instance 1 rather than moving.
    ASSERT_EQ(machine_->Disable(p6.Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(Bound(p2), 1);
    EXPECT_EQ(TheDriver()->m_deviceList.first, static_cast<void*>(DeviceOf(p2)));
    EXPECT_EQ(TheDriver()->m_deviceList.Next(DeviceOf(p2)), nullptr);

    // Back again, it takes the free instance; then the second device leaves
    // and the first keeps its own.
    ASSERT_EQ(machine_->Enable(p6.Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(Bound(p6), 0);
    EXPECT_EQ(Bound(p2), 1);
    ASSERT_EQ(machine_->Disable(p2.Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(Bound(p6), 0);
    EXPECT_TRUE(TakeLogTexts().empty());
}

TEST_F(AsioAssignmentTest, DeviceThatDisallowsAnInstanceIsNeverBoundToIt) {
    simreg::SetValue(kSettings, u"AsioInstanceCount", simreg::Dword(2));
    // The Q2 allows only instance 1, and instance 0 prefers it.
    SetDeviceDword(LoadShippedProfile("quillon_q2_uac1_fs.json"), kQ2Instance, u"AsioInstancesAllowed",
                   u"AllAsioInstancesAllowed", 0);
    SetDeviceDword(LoadShippedProfile("quillon_q2_uac1_fs.json"), kQ2Instance, u"AsioInstancesAllowed",
                   u"AsioInstanceId_0", 1);
    const simdev::Profile q2 = LoadShippedProfile("quillon_q2_uac1_fs.json");
    usbsim::Port& p2 = Plug(q2);
    EXPECT_EQ(Bound(p2), 1);
    const std::u16string identity = DeviceOf(p2)->m_identityString.buffer;
    simreg::SetValue(kSettings + u"\\AsioInstance0", u"PrefAsioDevice", simreg::Sz(identity));
    ASSERT_TRUE(Instance(0)->preferredDevice.Assign(identity.c_str(), NonPagedPoolNx));

    usbsim::Port& p6 = Plug(LoadShippedProfile("quillon_q6_uac2_hs.json"));
    EXPECT_EQ(Bound(p2), 1);
    EXPECT_EQ(Bound(p6), 0);

    // Asked through the device, the preference is refused.
    EXPECT_EQ(DeviceOf(p2)->SetPreferredAsioDevice(0), XSTATUS_NOT_ALLOWED);
    // Preferring the Q2 for instance 1 keeps everything where it is.
    EXPECT_EQ(DeviceOf(p2)->SetPreferredAsioDevice(1), XSTATUS_SUCCESS);
    EXPECT_EQ(Bound(p2), 1);
    EXPECT_EQ(Bound(p6), 0);
}

}  // namespace
}  // namespace devtest
