// Handles of the USB audio device: create, cleanup and close with the
// plug-in's per-handle data, and the refusal before start.
#include "device_harness.h"

namespace devtest {
namespace {

// A plug-in that answers the handle calls as a test sets them and counts
// what it was given.
class HandlePlugin final : public DspPluginInterface {
public:
    // Bytes the plug-in asks for per handle. 0 makes the device pass a null context to OpenHandle,
    // which PluginHandleDataFollowsItsSize checks.
    ULONG contextSize = 1;
    // Status that OpenHandle returns. A failing value makes the device fail the whole create.
    XSTATUS openAnswer = XSTATUS_SUCCESS;
    // Context pointers in call order, so a test can match them to each handle's pluginData.
    std::vector<void*> opened;
    std::vector<void*> closed;
    // Starts true and is only ever cleared, so a single CloseHandle call below DISPATCH_LEVEL
    // leaves it false for the rest of the test.
    bool closedAtDispatch = true;

    void Destroy(ULONG) override {}
    ULONG GetVersion() override { return 0x0006000B; }
    XSTATUS Init(USHORT, USHORT) override { return XSTATUS_SUCCESS; }
    void Shutdown() override {}
    XSTATUS CreateProcessor(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, LONG, LONG) override {
        return XSTATUS_NOT_SUPPORTED;
    }
    void DestroyProcessor() override {}
    void Reset() override {}
    void Start() override {}
    void ProcessCaptureInt32(LONG* const*, LONG* const*, LONG* const*, ULONG) override {}
    void ProcessPlaybackInt32(LONG* const*, LONG* const*, LONG* const*, ULONG) override {}
    void ProcessCaptureFloat(float* const*, float* const*, float* const*, ULONG) override {}
    void ProcessPlaybackFloat(float* const*, float* const*, float* const*, ULONG) override {}
    XSTATUS SetProperty(PVOID, PVOID, ULONG) override { return XSTATUS_SUCCESS; }
    XSTATUS SaveState() override { return XSTATUS_SUCCESS; }
    XSTATUS PrepareGetProperty(PVOID, PVOID, ULONG) override { return XSTATUS_SUCCESS; }
    XSTATUS GetProperty(PVOID, PVOID, ULONG) override { return XSTATUS_SUCCESS; }
    ULONG GetHandleContextSize() override { return contextSize; }
    // Checks that the block is zero over contextSize bytes before recording the pointer. With size
    // 0 the context is null and nothing is read.
    XSTATUS OpenHandle(PVOID context) override {
        if (context != nullptr) {
            // The block comes zeroed, of the size asked.
            const auto* bytes = static_cast<const u8*>(context);
            for (ULONG i = 0; i < contextSize; ++i) EXPECT_EQ(bytes[i], 0);
        }
        opened.push_back(context);
        return openAnswer;
    }
    void CloseHandle(PVOID context) override {
        closedAtDispatch = closedAtDispatch && KeGetCurrentIrql() == DISPATCH_LEVEL;
        closed.push_back(context);
    }
};

// Hands out the test's plug-in as the device's instance.
class HandlePluginFactory final : public DspPluginFactory {
public:
    explicit HandlePluginFactory(HandlePlugin* plugin) : plugin_(plugin) {}
    // Returns the same test-owned plug-in on every call, which is why DestroyInstance frees
    // nothing.
    DspPluginInterface* CreateInstance(DspPluginHost*) override { return plugin_; }
    void DestroyInstance(DspPluginInterface*) override {}

private:
    HandlePlugin* plugin_;
};

// Each test starts with a plugged Q6 profile and its device already found. plugin_ is bound only
// where a test calls BindPlugin.
class DeviceHandleTest : public DeviceMachineTest {
protected:
    void SetUp() override {
        DeviceMachineTest::SetUp();
        port_ = &Plug(LoadShippedProfile("quillon_q6_uac2_hs.json"));
        device_ = DeviceOf(*port_);
        ASSERT_NE(device_, nullptr);
    }
    // Binds plugin_ as a start that found the plug-in driver binds it; the
    // device's removal releases it.
    void BindPlugin() {
        // BindInstance runs under the device lock, after the host is given the port's physical
        // device object. The status is asserted only after Unlock, so a fatal failure never leaves
        // the lock held.
        device_->Lock();
        device_->m_pluginBinding.host.SetPhysicalDevice(port_->Pdo());
        const XSTATUS status =
            device_->m_pluginBinding.BindInstance(&factory_, device_->VendorId(), device_->ProductId());
        device_->Unlock();
        ASSERT_EQ(status, XSTATUS_SUCCESS);
    }
    // Counts contexts by walking the device's handle list from first through Next.
    u32 HandleCount() const {
        u32 n = 0;
        for (void* p = device_->m_handleList.first; p != nullptr; p = device_->m_handleList.Next(p)) ++n;
        return n;
    }

    usbsim::Port* port_ = nullptr;
    ZivIduroDevice* device_ = nullptr;
    HandlePlugin plugin_;
    HandlePluginFactory factory_{&plugin_};
};

TEST_F(DeviceHandleTest, OpenAndCloseWithoutAPlugin) {
    sim::Machine::Handle a = machine_->OpenHandle(port_->Pdo());
    sim::Machine::Handle b = machine_->OpenHandle(port_->Pdo());
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    auto* context = static_cast<HandleContext*>(a.file->FsContext);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->device, device_);
    EXPECT_EQ(context->pluginData, nullptr);
    EXPECT_EQ(HandleCount(), 2u);
    // The first open sits at the list head. Closing the handles one by one shows that each close
    // unlinks only its own context.
    EXPECT_EQ(device_->m_handleList.first, context);  // open order
    EXPECT_EQ(machine_->CloseHandle(a), STATUS_SUCCESS);
    EXPECT_EQ(HandleCount(), 1u);
    EXPECT_EQ(machine_->CloseHandle(b), STATUS_SUCCESS);
    EXPECT_EQ(HandleCount(), 0u);
}

TEST_F(DeviceHandleTest, PluginHandleDataFollowsItsSize) {
    HandlePlugin& plugin = plugin_;
    ASSERT_NO_FATAL_FAILURE(BindPlugin());
    // Size 0 covers the null-context path, 1 the default and 24 a larger block. The lists are
    // cleared every round, so index 0 is always this round's handle.
    for (ULONG size : {0u, 1u, 24u}) {
        SCOPED_TRACE(size);
        plugin.contextSize = size;
        plugin.opened.clear();
        plugin.closed.clear();
        sim::Machine::Handle h = machine_->OpenHandle(port_->Pdo());
        ASSERT_TRUE(h);
        auto* context = static_cast<HandleContext*>(h.file->FsContext);
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(plugin.opened.size(), 1u);
        EXPECT_EQ(plugin.opened[0], context->pluginData);
        EXPECT_EQ(context->pluginData == nullptr, size == 0);  // size 0: OpenHandle(null)
        EXPECT_EQ(context->pluginDataSize, size);
        void* data = context->pluginData;
        // pluginData is saved first because the context must not be read after CloseHandle.
        EXPECT_EQ(machine_->CloseHandle(h), STATUS_SUCCESS);
        ASSERT_EQ(plugin.closed.size(), 1u);  // once
        EXPECT_EQ(plugin.closed[0], data);
        EXPECT_TRUE(plugin.closedAtDispatch);  // under the driver spin lock
        EXPECT_EQ(HandleCount(), 0u);
    }
}

TEST_F(DeviceHandleTest, PluginRefusalFailsTheCreateAndKeepsNothing) {
    HandlePlugin& plugin = plugin_;
    plugin.contextSize = 8;
    plugin.openAnswer = XSTATUS_INVALID_PARAMETER;
    ASSERT_NO_FATAL_FAILURE(BindPlugin());
    // Pool bytes outstanding under the KnKn tag before the create. An equal count afterwards means
    // the failed create released everything it took under that tag.
    const std::size_t before = simk::OutstandingPoolByTag()["KnKn"];
    sim::Machine::Handle h = machine_->OpenHandle(port_->Pdo());
    EXPECT_FALSE(h);
    // The create fails with the plug-in's status, with bit 0x20000000 added, as the handle's
    // NTSTATUS.
    EXPECT_EQ(h.status, static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER | 0x20000000u));
    EXPECT_EQ(HandleCount(), 0u);
    EXPECT_EQ(simk::OutstandingPoolByTag()["KnKn"], before);  // context and data freed
    // A refused open is never followed by a CloseHandle call to the plug-in.
    EXPECT_TRUE(plugin.closed.empty());
}

TEST_F(DeviceHandleTest, CreateBeforeStartIsRefused) {
    // A device between add and start.
    device_->m_pnpState = kPnpAdded;
    sim::Machine::Handle h = machine_->OpenHandle(port_->Pdo());
    // Restored before the checks, so the rest of the test and the teardown work on a started
    // device.
    device_->m_pnpState = kPnpStarted;
    EXPECT_FALSE(h);
    EXPECT_EQ(h.status, static_cast<NTSTATUS>(XSTATUS_INVALID_DEVICE_STATE | 0x20000000u));
    // The create may still hand back a file object. If it does, that object carries no context and
    // its close must succeed.
    if (h.file != nullptr) {
        EXPECT_EQ(h.file->FsContext, nullptr);
        EXPECT_EQ(machine_->CloseHandle(h), STATUS_SUCCESS);  // cleanup and close do nothing
    }
    EXPECT_EQ(HandleCount(), 0u);
}

}  // namespace
}  // namespace devtest
