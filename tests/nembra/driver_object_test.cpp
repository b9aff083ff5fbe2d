// nembra's driver entry and driver object in the test process: where the
// trace settings come from around a persistent-state reset, and the real
// AddDevice when the device object cannot be allocated.
#include <driver_object.h>
#include <errors.h>

#include <optional>

#include <simregistry.h>

#include "kernel_fixture.h"

namespace {

using fwtest::kServiceKey;

class DriverObjectTest : public fwtest::KernelTest {
protected:
    void TearDown() override {
        g_FrameworkTraceMask = 0;
        fwtest::KernelTest::TearDown();
    }
    NTSTATUS Load() { return NembraDriverEntry(driver_, simk::DriverRegistryPath(driver_)); }
    void Unload() { driver_->DriverUnload(driver_); }

    const std::u16string parameters_ = kServiceKey + u"\\Parameters";
    const std::u16string state_ = kServiceKey + u"\\" + simreg::kPersistentStateKeyName;
};

// Each value is taken from PersistentState first and from Parameters when
// PersistentState has none (or one of another type); a new state tag empties
// PersistentState before anything is read from it.
TEST_F(DriverObjectTest, TraceSettingsFromPersistentStateFirstAndParametersAfterATagReset) {
    using Value = std::optional<simreg::Value>;
    struct Row {
        const char* name;
        const char16_t* storedTag;
        Value stateMask, parametersMask, stateSize, parametersSize;
        u32 mask, sizeKb;
    } rows[] = {
        {"both keys: PersistentState", u"v1", simreg::Dword(5), simreg::Dword(9), simreg::Dword(64),
         simreg::Dword(128), 5, 64},
        {"only Parameters", u"v1", {}, simreg::Dword(9), {}, simreg::Dword(128), 9, 128},
        {"one of each", u"v1", simreg::Dword(5), simreg::Dword(9), {}, simreg::Dword(128), 5, 128},
        {"PersistentState value of another type", u"v1", simreg::Sz(u"5"), simreg::Dword(9), simreg::Dword(64),
         simreg::Dword(128), 9, 64},
        {"new state tag", u"v0", simreg::Dword(5), simreg::Dword(9), simreg::Dword(64), simreg::Dword(128), 9, 128},
        {"neither", u"v1", {}, {}, {}, {}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        simreg::DeleteKeyTree(parameters_);
        simreg::DeleteKeyTree(state_);
        simreg::SetValue(parameters_, u"StateTag", simreg::Sz(u"v1"));
        simreg::SetValue(state_, u"StateTag", simreg::Sz(row.storedTag));
        if (row.stateMask) simreg::SetValue(state_, u"TraceMask", *row.stateMask);
        if (row.parametersMask) simreg::SetValue(parameters_, u"TraceMask", *row.parametersMask);
        if (row.stateSize) simreg::SetValue(state_, u"TraceLogSizeKB", *row.stateSize);
        if (row.parametersSize) simreg::SetValue(parameters_, u"TraceLogSizeKB", *row.parametersSize);

        g_FrameworkTraceMask = 0xDEADu;
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        EXPECT_EQ(g_FrameworkTraceMask, row.mask);
        DriverTraceSettings read{};
        ReadDriverTraceSettings(driver_, &read);
        EXPECT_EQ(read.mask, row.mask);
        EXPECT_EQ(read.logSizeKb, row.sizeKb);
        Unload();
    }
}

// The driver's own AddDevice: no memory for the device object gives one
// error-log entry against the driver object and leaves nothing behind.
TEST_F(DriverObjectTest, AddDeviceWithoutMemoryForTheDeviceObject) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    const std::size_t objects = fwtest::PoolCount("KnKn");
    simk::ClearErrorLog();

    simk::InjectPoolFault(pooltag::kGeneral);
    EXPECT_EQ(driver_->DriverExtension->AddDevice(driver_, pdo), STATUS_INSUFFICIENT_RESOURCES);
    const auto log = simk::ErrorLog();
    EXPECT_EQ(log.size(), 1u);
    if (!log.empty()) {
        EXPECT_EQ(log[0].text, u"Insufficient memory.");
        EXPECT_EQ(log[0].finalStatus, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(log[0].errorCode, kLogError);
        EXPECT_EQ(log[0].ioObject, driver_);
    }
    EXPECT_EQ(fwtest::PoolCount("KnKn"), objects);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);

    IoDeleteDevice(pdo);
    Unload();
}

}  // namespace
