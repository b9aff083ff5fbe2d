// The audio control interrupt pipe of a started device: messages reach their
// handler in order and only at their class's length, a failed transfer
// recovers once, power-down and power-up abort and resubmit, a device
// without the endpoint starts without a pipe, and a stop that races a
// completion neither resubmits nor touches freed requests.
#include "device_harness.h"

namespace devtest {
namespace {

constexpr u8 kInterruptEndpoint = 0x83;

class DeviceInterruptTest : public DeviceMachineTest {
protected:
    ZivIduroDevice* Start(const char* file) {
        const simdev::Profile profile = LoadShippedProfile(file);
        // The interrupt pipe alone: the Q6's MIDI pipes would add their own
        // transfers, aborts and resets.
        SetDeviceDword(profile, kQ6Instance, u"", u"IgnoreMidi", 1);
        port_ = &Plug(profile);
        ZivIduroDevice* device = DeviceOf(*port_);
        EXPECT_NE(device, nullptr);
        if (device != nullptr) {
            EXPECT_TRUE(device->m_notifyPipe.running);
        }
        return device;
    }
    void Settle(u32 ms) { machine_->Settle(ms * simk::kTicksPerMs); }
    std::size_t Resets() const { return port_->UrbCount(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL); }

    usbsim::Port* port_ = nullptr;
};

TEST_F(DeviceInterruptTest, Uac2MessagesReachTheirHandlerInOrder) {
    ASSERT_NE(Start("quillon_q6_uac2_hs.json"), nullptr);
    const Bytes first{0x00, 0x01, 0x00, 0x01, 0x00, 0x10};   // clock 0x10, frequency
    const Bytes second{0x00, 0x01, 0x01, 0x02, 0x00, 0x02};  // feature unit 2, mute, channel 1
    model_->QueueIn(kInterruptEndpoint, first);
    model_->QueueIn(kInterruptEndpoint, Bytes{0x80, 0x02});  // a class 1.0 length: dropped
    model_->QueueIn(kInterruptEndpoint, second);
    Settle(20);
    ASSERT_EQ(Received().size(), 2u);
    EXPECT_EQ(Received()[0].uacClass, 2);
    EXPECT_EQ(Received()[0].bytes, first);
    EXPECT_EQ(Received()[1].bytes, second);
    EXPECT_EQ(port_->PendingTransfers(kInterruptEndpoint), kInterruptPipeRequestCount);  // resubmitted
}

TEST_F(DeviceInterruptTest, Uac1StatusWordsReachTheirHandler) {
    ASSERT_NE(Start("quillon_q2_uac1_fs.json"), nullptr);
    model_->QueueIn(kInterruptEndpoint, Bytes{0x80, 0x05});
    model_->QueueIn(kInterruptEndpoint, Bytes{0x80});  // short: dropped
    model_->QueueIn(kInterruptEndpoint, Bytes{0xC1, 0x01});
    Settle(50);
    ASSERT_EQ(Received().size(), 2u);
    EXPECT_EQ(Received()[0].uacClass, 1);
    EXPECT_EQ(Received()[0].bytes, (Bytes{0x80, 0x05}));
    EXPECT_EQ(Received()[1].bytes, (Bytes{0xC1, 0x01}));
}

TEST_F(DeviceInterruptTest, FailedTransferRecoversOnce) {
    ASSERT_NE(Start("quillon_q6_uac2_hs.json"), nullptr);
    const std::size_t resetsAtStart = Resets();
    model_->FailTransfers(kInterruptEndpoint, 1, USBD_STATUS_STALL_PID);
    Settle(50);
    EXPECT_EQ(Resets(), resetsAtStart + 1);
    EXPECT_EQ(port_->PendingTransfers(kInterruptEndpoint), kInterruptPipeRequestCount);
    const Bytes message{0x00, 0x01, 0x00, 0x01, 0x00, 0x10};
    model_->QueueIn(kInterruptEndpoint, message);
    Settle(20);
    ASSERT_EQ(Received().size(), 1u);
    EXPECT_EQ(Received()[0].bytes, message);
}

TEST_F(DeviceInterruptTest, PowerDownAbortsAndPowerUpResubmits) {
    ZivIduroDevice* device = Start("quillon_q6_uac2_hs.json");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(port_->PendingTransfers(kInterruptEndpoint), 0u);
    EXPECT_FALSE(device->m_notifyPipe.running);
    EXPECT_TRUE(device->m_notifyPipe.IsBound());  // the pipe stays bound
    const std::size_t resets = Resets();
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    Settle(10);
    EXPECT_TRUE(device->m_notifyPipe.running);
    EXPECT_EQ(Resets(), resets + 1);
    EXPECT_EQ(port_->PendingTransfers(kInterruptEndpoint), kInterruptPipeRequestCount);
    const Bytes message{0x00, 0x01, 0x00, 0x01, 0x00, 0x10};
    model_->QueueIn(kInterruptEndpoint, message);
    Settle(20);
    ASSERT_EQ(Received().size(), 1u);
}

TEST_F(DeviceInterruptTest, NoInterruptEndpointNoPipe) {
    simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    Bytes& block = profile.configurations[0];
    // Drop the endpoint from interface 0 and fix the counts.
    for (std::size_t i = 0; i + 1 < block.size() && block[i] >= 2; i += block[i]) {
        if (block[i + 1] == 5 && block[i + 2] == kInterruptEndpoint) {
            block.erase(block.begin() + static_cast<std::ptrdiff_t>(i), block.begin() + static_cast<std::ptrdiff_t>(i) + 7);
            break;
        }
    }
    for (std::size_t i = 0; i + 1 < block.size() && block[i] >= 2; i += block[i]) {
        if (block[i + 1] == 4) {  // the audio control interface comes first
            block[i + 4] = 0;     // bNumEndpoints
            break;
        }
    }
    block[2] = static_cast<u8>(block.size());
    block[3] = static_cast<u8>(block.size() >> 8);
    port_ = &Plug(profile);
    ASSERT_EQ(NodeOf(*port_)->state, sim::NodeState::Started);
    ZivIduroDevice* device = DeviceOf(*port_);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->m_audioFunction.Created());
    EXPECT_FALSE(device->m_notifyPipe.running);
    EXPECT_FALSE(device->m_notifyPipe.IsBound());
    EXPECT_EQ(port_->PendingTransfers(kInterruptEndpoint), 0u);
    EXPECT_TRUE(TakeLogTexts().empty());
}

// Fault guarded: a completion processed after the stop took the requests
// back (use after free, or requests submitted to an unbound pipe).
TEST_F(DeviceInterruptTest, StopWhileACompletionWaitsForTheMutex) {
    ZivIduroDevice* device = Start("quillon_q6_uac2_hs.json");
    ASSERT_NE(device, nullptr);
    device->Lock();
    model_->QueueIn(kInterruptEndpoint, Bytes{0x00, 0x01, 0x00, 0x01, 0x00, 0x10});
    Settle(5);  // the completion work now waits for the driver mutex
    device->StopNotifyPipe();
    device->Unlock();
    Settle(20);
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(port_->PendingTransfers(kInterruptEndpoint), 0u);
    EXPECT_FALSE(device->m_notifyPipe.IsBound());
    EXPECT_EQ(device->m_notifyPipe.pool.RequestCount(), 0);
}

}  // namespace
}  // namespace devtest
