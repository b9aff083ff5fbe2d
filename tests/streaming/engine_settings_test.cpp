// The streaming engine's own values of the device's hardware key: defaults,
// what each value stores, and the range of the maximum request duration
// (a value outside keeps the default and is written to the event log once).
#include <gtest/gtest.h>
#include <simkernel.h>
#include <simregistry.h>

#include <engine_settings.h>

#include <string>

#include "kernel_fixture.h"

namespace {

const std::u16string kDeviceKeyPath =
    simreg::kEnum + u"\\USB\\VID_1234&PID_5678\\SERIAL1\\Device Parameters";

// The engine is only built and torn down here: its device answers with
// nothing to stream.
class IdleLink : public StreamingDeviceLink {
public:
    IdleLink() { KeInitializeSpinLock(&lock_); }
    PDEVICE_OBJECT StreamingWorkDevice() override { return nullptr; }
    UsbDevice* StreamingUsbDevice() override { return nullptr; }
    UsbConfiguration* StreamingConfiguration() override { return nullptr; }
    bool StreamingHighSpeed() override { return true; }
    bool StreamingClass20() override { return true; }
    bool HasEffectiveStreamFormat() override { return false; }
    bool StreamingDsdMode() override { return false; }
    u32 StreamingBufferDepth() override { return 10; }
    XSTATUS ActivateStreamFormats() override { return XSTATUS_INTERNAL_ERROR; }
    void DeactivateStreamFormats() override {}
    void NotifyHandles(u32, u32, bool) override {}
    void LockDriver() override {}
    void UnlockDriver() override {}
    bool TryLockDriver(u32) override { return true; }
    PKSPIN_LOCK DriverSpinLock() override { return &lock_; }

private:
    KSPIN_LOCK lock_;
};

class EngineSettingsTest : public fwtest::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        key_ = fwtest::CreateKeyPath(kDeviceKeyPath);
        simk::ClearErrorLog();
    }
    void TearDown() override {
        if (key_ != nullptr) ZwClose(key_);
        KernelTest::TearDown();
    }
    // A fresh engine with the values of the key read into it; no key stays open.
    std::unique_ptr<StreamingEngine> Read() {
        auto engine = std::make_unique<StreamingEngine>(&link_);
        const std::size_t before = simk::OpenHandleCount(simk::ObjectKind::Key);
        ReadStreamingEngineSettingsFromKey(key_, engine.get(), driver_);
        EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), before);
        return engine;
    }
    IdleLink link_;
    HANDLE key_ = nullptr;
};

TEST_F(EngineSettingsTest, NoValuesKeepTheEnginesDefaults) {
    auto engine = Read();
    EXPECT_EQ(engine->watchdogRestartEnabled, 1);
    EXPECT_EQ(engine->idleStopDelay, 3000u);
    EXPECT_EQ(engine->maxRequestDuration, 1u);
    EXPECT_TRUE(simk::ErrorLog().empty());
}

// Each row writes one value (a REG_SZ "5" when text is set) and reads back
// the field, and whether the event log got one entry naming it.
TEST_F(EngineSettingsTest, EachValueStoresWithinWhatTheEngineHolds) {
    struct Row {
        const char16_t* name;
        u32 written;
        bool text;
        u32 expected;
        bool logged;
        u32 (*field)(const StreamingEngine&);
    };
    auto watchdog = [](const StreamingEngine& e) { return static_cast<u32>(e.watchdogRestartEnabled); };
    auto holdOn = [](const StreamingEngine& e) { return e.idleStopDelay; };
    auto duration = [](const StreamingEngine& e) { return e.maxRequestDuration; };
    const Row rows[] = {
        {u"EnableWatchdogStreamingRestart", 0, false, 0, false, watchdog},
        {u"EnableWatchdogStreamingRestart", 0xFFFFFFFF, false, 1, false, watchdog},
        {u"EnableWatchdogStreamingRestart", 0, true, 1, false, watchdog},
        {u"StreamingHoldOnInterval", 0, false, 0, false, holdOn},
        {u"StreamingHoldOnInterval", 0xFFFFFFFF, false, 0xFFFFFFFF, false, holdOn},
        {u"StreamingHoldOnInterval", 0, true, 3000, false, holdOn},
        {u"StreamingBufferMaxDuration", 0, false, 0, false, duration},
        {u"StreamingBufferMaxDuration", 8, false, 8, false, duration},
        {u"StreamingBufferMaxDuration", kMaxRequestDurationMs, false, kMaxRequestDurationMs, false, duration},
        {u"StreamingBufferMaxDuration", kMaxRequestDurationMs + 1, false, 1, true, duration},
        {u"StreamingBufferMaxDuration", 1u << 28, false, 1, true, duration},
        {u"StreamingBufferMaxDuration", 0xFFFFFFFF, false, 1, true, duration},
        {u"StreamingBufferMaxDuration", 0, true, 1, false, duration},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name))
                                        << " = " << row.written << (row.text ? " (REG_SZ)" : ""));
        TearDown();
        SetUp();
        if (row.text) {
            fwtest::SetString(key_, row.name, u"5");
        } else {
            fwtest::SetDword(key_, row.name, row.written);
        }
        auto engine = Read();
        EXPECT_EQ(row.field(*engine), row.expected);
        const auto log = simk::ErrorLog();
        if (row.logged) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_NE(log[0].text.find(row.name), std::u16string::npos);
            EXPECT_EQ(log[0].ioObject, driver_);
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

}  // namespace
