// ASIO instances against the simulated registry and stand-in devices: the
// settings read at creation, the buffer-size arithmetic for a rate, setting
// the size, the latencies, and the binding of instances to devices with the
// preferred device.
#include <simkernel.h>
#include <simregistry.h>

#include <asio_instance.h>
#include <nembra_ioctl.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_fixture.h"

namespace {

using simreg::Dword;
using simreg::Sz;

// Tests creating, sizing and timing ASIO instances, and binding them to devices, against the
// simulated registry. FakeDevice models one device with switches for streaming support, allowed
// instance indexes, DSD factor and restart result, and counts its restarts. FakeDeviceSet walks
// devices in vector order and records every broadcast notification. The fixture's Create reads the
// driver settings and creates the instances into an intrusive list; tests that create again call
// DestroyAsioInstances first, and TearDown destroys the list before checking that no "KnSB"
// allocation remains. Bound lists which instance each device holds, with 99 for none.
const std::u16string kParameters = fwtest::kServiceKey + u"\\Parameters";
const std::u16string kPersistent = fwtest::kServiceKey + u"\\" + simreg::kPersistentStateKeyName;

// Gives Settings\AsioInstanceN under either root, with N in decimal, so the same helper addresses
// Parameters and PersistentState.
std::u16string InstanceKey(const std::u16string& root, u32 index) {
    return root + u"\\Settings\\AsioInstance" + simreg::ToU16(std::to_string(index));
}

// A started USB audio device as the binding sees it.
class FakeDevice final : public AsioDeviceBinding {
public:
    explicit FakeDevice(std::u16string id) : identity(std::move(id)) {}
    bool HasAsioStreaming() override { return streaming; }
    // A device without ASIO streaming allows no instance, whatever its allow list says.
    bool AllowsAsioInstance(u32 index) override { return streaming && (allowAll || allowed.count(index) != 0); }
    const WCHAR* AsioIdentity() override { return identity.c_str(); }
    u32 AsioDsdFactor() override { return dsdFactor; }
    // Each restart is counted and returns restartResult, so tests can check how often a binding or
    // size change restarts the device, and how an error is passed back.
    XSTATUS RestartForAsio() override {
        ++restarts;
        return restartResult;
    }

    // Matched against an instance's preferred device and written back as PrefAsioDevice, as the
    // assignment test's saved "B" shows.
    std::u16string identity;
    bool streaming = true;
    bool allowAll = true;
    std::set<u32> allowed;
    u32 dsdFactor = 0;
    int restarts = 0;
    XSTATUS restartResult = 0;
};

class FakeDeviceSet final : public AsioDeviceSet {
public:
    // Devices are visited in vector order, so the first eligible device in the vector is bound
    // first.
    AsioDeviceBinding* FirstAsioDevice() override { return devices.empty() ? nullptr : devices.front(); }
    // A device that is last or not in the set yields nullptr, which ends the walk.
    AsioDeviceBinding* NextAsioDevice(AsioDeviceBinding* device) override {
        for (std::size_t i = 0; i + 1 < devices.size(); ++i) {
            if (devices[i] == device) return devices[i + 1];
        }
        return nullptr;
    }
    void BroadcastAsioNotification(u32 category, u32 event, u32 index) override {
        notifications.emplace_back(category, event, index);
    }
    std::vector<FakeDevice*> devices;
    std::vector<std::tuple<u32, u32, u32>> notifications;
};

class AsioInstanceTest : public fwtest::KernelTest {
protected:
    // Instances are destroyed before the pool count, so any allocation they still hold would show
    // up as a leak.
    void TearDown() override {
        DestroyAsioInstances(&instances_);
        EXPECT_EQ(fwtest::PoolCount("KnSB"), 0u);
        KernelTest::TearDown();
    }

    // Reads the driver settings and creates the instances as driver entry
    // does.
    NTSTATUS Create() {
        // Resets the list before creating, so Create can follow an earlier DestroyAsioInstances
        // within one test.
        instances_.Init(0);
        // count_ and depth_ receive the settings read here; CreateAsioInstances then creates
        // count_ instances.
        ReadAsioDriverSettings(driver_, &count_, &depth_);
        return CreateAsioInstances(driver_, count_, &instances_);
    }
    AsioInstance* Instance(u32 index) { return FindAsioInstance(instances_, index); }
    std::vector<u32> Bound() {
        std::vector<u32> out;
        // 99 marks a device that currently holds no instance.
        for (FakeDevice* d : set_.devices) out.push_back(d->current != nullptr ? d->current->index : 99);
        return out;
    }
    // Returns the DWORD saved under the instance's PersistentState key, or nullopt when the value
    // is missing or has another type.
    static std::optional<u32> Saved(u32 index, const std::u16string& name) {
        auto value = simreg::GetValue(InstanceKey(kPersistent, index), name);
        if (!value || value->type != REG_DWORD) return std::nullopt;
        u32 v = 0;
        std::memcpy(&v, value->data.data(), 4);
        return v;
    }

    IntrusiveList instances_{};
    u32 count_ = 1;
    u32 depth_ = 10;
    FakeDeviceSet set_;
};

// With an empty registry the defaults are one instance, depth 10, multiply mode 0 with sizes 512,
// priority 26, sharing and safe mode on, and the built-in mapping from 8 through 2048.
TEST_F(AsioInstanceTest, CreationTakesDefaultsAndRegistryValues) {
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    EXPECT_EQ(count_, 1u);
    EXPECT_EQ(depth_, 10u);
    AsioInstance* i = Instance(0);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->bufferSizeMode, 0u);
    EXPECT_EQ(i->multiplySize, 512u);
    EXPECT_EQ(i->constantSize, 512u);
    EXPECT_EQ(i->workerPriority, 26);
    EXPECT_EQ(i->sharing, 1);
    EXPECT_EQ(i->ksSharing, 1);
    EXPECT_EQ(i->safeMode, 1);
    EXPECT_EQ(i->minOutBuffersPendingSafe, 2u);
    EXPECT_TRUE(i->preferredDevice.IsEmpty());
    EXPECT_EQ(i->mapping.FirstSize(), 8u);
    EXPECT_EQ(i->mapping.LastSize(), 2048u);
    DestroyAsioInstances(&instances_);

    simreg::SetValue(kParameters + u"\\Settings", u"AsioInstanceCount", Dword(2));
    // The PersistentState count 3 overrides the Parameters count 2.
    simreg::SetValue(kPersistent + u"\\Settings", u"AsioInstanceCount", Dword(3));
    simreg::SetValue(kParameters + u"\\Settings", u"BufferDepthMillisecs", Dword(20));
    const std::u16string p1 = InstanceKey(kParameters, 1);
    const std::u16string s1 = InstanceKey(kPersistent, 1);
    simreg::SetValue(p1, u"EnableAsioSharing", Dword(0));
    // A minimum of 0 pending buffers is raised to 1.
    simreg::SetValue(p1, u"MinOutBuffersPendingInSafeMode", Dword(0));
    // Priority 40 is lowered to 31; 0xFFFFFFFF for instance 2 is lowered to 31 as well.
    simreg::SetValue(p1, u"AsioWorkerThreadPriority", Dword(40));
    simreg::SetValue(p1, u"AsioSafeMode", Dword(1));
    simreg::SetValue(s1, u"AsioSafeMode", Dword(0));                   // PersistentState wins
    simreg::SetValue(p1, u"AsioBufferSizeMode", Dword(3));             // not a mode: kept 0
    // 384 is not a power of two, so it is not a size of the built-in mapping; the multiply size
    // stays 512.
    simreg::SetValue(p1, u"PrefAsioBufferSizeMultiplyMode_48k", Dword(384));  // not a mapping size
    // 4 lies below 8, so the constant size stays 512; instance 2's 96 is kept, though it is not a
    // power of two.
    simreg::SetValue(p1, u"PrefAsioBufferSizeConstantMode", Dword(4));        // below 8
    simreg::SetValue(p1, u"PrefAsioDevice", Sz(u"\\\\?\\USB#A"));
    simreg::SetValue(InstanceKey(kParameters, 2), u"PrefAsioBufferSizeMultiplyMode_48k", Dword(256));
    simreg::SetValue(InstanceKey(kParameters, 2), u"PrefAsioBufferSizeConstantMode", Dword(96));
    simreg::SetValue(InstanceKey(kParameters, 2), u"AsioWorkerThreadPriority", Dword(0xFFFFFFFF));
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    EXPECT_EQ(count_, 3u);
    EXPECT_EQ(depth_, 20u);
    ASSERT_NE(Instance(2), nullptr);
    i = Instance(1);
    EXPECT_EQ(i->sharing, 0);
    EXPECT_EQ(i->minOutBuffersPendingSafe, 1u);
    EXPECT_EQ(i->workerPriority, 31);
    EXPECT_EQ(i->safeMode, 0);
    EXPECT_EQ(i->bufferSizeMode, 0u);
    EXPECT_EQ(i->multiplySize, 512u);
    EXPECT_EQ(i->constantSize, 512u);
    EXPECT_EQ(std::u16string(i->preferredDevice.buffer), u"\\\\?\\USB#A");
    EXPECT_EQ(Instance(2)->multiplySize, 256u);
    EXPECT_EQ(Instance(2)->constantSize, 96u);
    EXPECT_EQ(Instance(2)->workerPriority, 31);
}

// A count of one million is capped at kMaxAsioInstances, so the instance with that index does not
// exist.
TEST_F(AsioInstanceTest, AbsurdCountIsCappedAndBrokenMappingStopsCreation) {
    simreg::SetValue(kParameters + u"\\Settings", u"AsioInstanceCount", Dword(1000000));
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    EXPECT_EQ(count_, kMaxAsioInstances);
    EXPECT_NE(Instance(kMaxAsioInstances - 1), nullptr);
    EXPECT_EQ(Instance(kMaxAsioInstances), nullptr);
    DestroyAsioInstances(&instances_);

    // Instance 1 takes no built-in size: creation stops there, logs twice,
    // and instance 0 stays.
    simreg::SetValue(kParameters + u"\\Settings", u"AsioInstanceCount", Dword(3));
    // A lower limit above the upper leaves instance 1 no built-in size, as in
    // BuiltInMappingFollowsTheLimits.
    simreg::SetValue(InstanceKey(kParameters, 1), u"AsioBufferSizeLowerLimit_48k", Dword(4096));
    simreg::SetValue(InstanceKey(kParameters, 1), u"AsioBufferSizeUpperLimit_48k", Dword(2048));
    simk::ClearErrorLog();
    EXPECT_EQ(Create(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(Instance(0), nullptr);
    EXPECT_EQ(Instance(1), nullptr);
    EXPECT_EQ(Instance(2), nullptr);
    const auto log = simk::ErrorLog();
    // The first entry carries the mapping's XSTATUS_INVALID_CONFIGURATION, the second the
    // STATUS_INSUFFICIENT_RESOURCES that Create returns.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text, u"Insufficient memory.");
    EXPECT_EQ(log[0].finalStatus, static_cast<NTSTATUS>(XSTATUS_INVALID_CONFIGURATION));
    EXPECT_EQ(log[1].finalStatus, STATUS_INSUFFICIENT_RESOURCES);
    DestroyAsioInstances(&instances_);

    // No memory for the next instance object.
    simreg::DeleteKeyTree(InstanceKey(kParameters, 1));
    // As the expectations show, the injected fault lets instance 0 be created and refuses instance
    // 1, ending creation there.
    simk::InjectPoolFault(pooltag::kGeneral, 1);
    EXPECT_EQ(Create(), STATUS_INSUFFICIENT_RESOURCES);
    simk::ClearFaults();
    EXPECT_NE(Instance(0), nullptr);
    EXPECT_EQ(Instance(1), nullptr);
}

// In multiply mode the size is multiplySize times a rate factor: 1 for 44100 and 48000, 2 for
// 88200 and 96000, 4 for 176400 and 192000, 8 for 352800 and 384000. With 256 this gives 256, 512,
// 1024 and 2048.
TEST_F(AsioInstanceTest, BufferSizeForRateByMode) {
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    AsioInstance* i = Instance(0);
    i->multiplySize = 256;
    const u32 rates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    const u32 multiply[] = {256, 256, 512, 512, 1024, 1024, 2048, 2048};
    for (u32 n = 0; n < 8; ++n) {
        SCOPED_TRACE(rates[n]);
        EXPECT_EQ(i->GetBufferSizeForRate(0, rates[n]), multiply[n]);
    }
    EXPECT_EQ(AsioRateFactor(0), 1u);
    // The factor has an upper bound: even rate 0xFFFFFFFF gives only 131072.
    EXPECT_EQ(AsioRateFactor(0xFFFFFFFF), 131072u);

    // Constant mode below the mapping's range: raised at 96 kHz and saved,
    // kept at 48 kHz afterwards.
    i->bufferSizeMode = kAsioSizeConstant;
    i->constantSize = 64;
    i->mapping.lowerLimit48k = 128;
    ASSERT_EQ(i->mapping.SetDefault(), XSTATUS_SUCCESS);
    // 64 lies below the mapping's lowest size 128, so at 96000 the preferred size is 128 times 2,
    // 256; the raised value and the safe mode are saved, the multiply size is not.
    EXPECT_EQ(i->GetBufferSizeRange(0, 96000).preferred, 256u);
    EXPECT_EQ(Saved(0, u"PrefAsioBufferSizeConstantMode"), 256u);
    EXPECT_EQ(Saved(0, u"AsioSafeMode"), 1u);
    EXPECT_EQ(Saved(0, u"PrefAsioBufferSizeMultiplyMode_48k"), std::nullopt);
    // At 48000 the saved 256 is used as it stands, with no factor applied.
    EXPECT_EQ(i->GetBufferSizeRange(0, 48000).preferred, 256u);
    i->constantSize = 100000;
    // 100000 exceeds the mapping, so 2048, its largest size, is reported.
    EXPECT_EQ(i->GetBufferSizeRange(0, 48000).preferred, 2048u);

    // Predefined mode: the PCM table, or the DSD table at the DSD rate.
    i->bufferSizeMode = kAsioSizePredefined;
    i->pcmTable.entries.Append({88200, 96000, 1024});
    i->dsdTable.entries.Append({2822400, 2822400, 32768});
    EXPECT_EQ(i->GetBufferSizeForRate(0, 96000), 1024u);
    EXPECT_EQ(i->GetBufferSizeForRate(0, 48000), 4096u);
    // With DSD factor 64, 44100 is looked up as 2822400 in the DSD table: 32768 / 64 gives 512.
    // 48000 times 64 matches no range, so the built-in 262144 is divided by 64.
    EXPECT_EQ(i->GetBufferSizeForRate(64, 44100), 512u);
    EXPECT_EQ(i->GetBufferSizeForRate(64, 48000), 262144u / 64);
}

TEST_F(AsioInstanceTest, StateRangeAndInfoList) {
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    AsioInstance* i = Instance(0);
    // At 192000 the factor is 4: preferred 512 × 4 = 2048, minimum 8 × 4 = 32, maximum 2048 × 4 =
    // 8192.
    AsioBufferSizeRange r = i->GetBufferSizeRange(0, 192000);
    EXPECT_EQ(r.preferred, 2048u);
    EXPECT_EQ(r.minimum, 32u);
    EXPECT_EQ(r.maximum, 8192u);
    EXPECT_EQ(r.granularity, 0xFFFFFFFFu);
    // With DSD factor 64 every figure is the 44100 figure times 64.
    r = i->GetBufferSizeRange(64, 44100);
    EXPECT_EQ(r.preferred, 512u * 64);
    EXPECT_EQ(r.minimum, 8u * 64);
    EXPECT_EQ(r.maximum, 2048u * 64);

    // With a single reported size, minimum and maximum equal the preferred 1024 and granularity is
    // 0.
    i->reportSingleSize = 1;
    r = i->GetBufferSizeRange(0, 96000);
    EXPECT_EQ(r.preferred, 1024u);
    EXPECT_EQ(r.minimum, 1024u);
    EXPECT_EQ(r.maximum, 1024u);
    EXPECT_EQ(r.granularity, 0u);

    u32 sizes[kAsioInfoMaxSizes] = {};
    // At 96000 the nine mapping sizes 8 to 2048 are doubled, giving 16 through 4096.
    ASSERT_EQ(i->GetBufferSizeList(0, 96000, sizes, kAsioInfoMaxSizes), 9u);
    EXPECT_EQ(sizes[0], 16u);
    EXPECT_EQ(sizes[8], 4096u);
    EXPECT_EQ(i->GetBufferSizeList(0, 96000, sizes, 3), 3u) << "never more than the caller's room";
    // Both rates use mapping size 512: at 48000 directly, and at 96000 as 1024 / 2. Its built-in
    // depth is 8, so the passed 10 is not used.
    EXPECT_EQ(i->GetBufferDepth(0, 48000, 10), 8u);
    EXPECT_EQ(i->GetBufferDepth(0, 96000, 10), 8u);
    i->bufferSizeMode = kAsioSizePredefined;
    // Predefined mode lists only the one size the table gives, here the PCM built-in 4096.
    EXPECT_EQ(i->GetBufferSizeList(0, 48000, sizes, kAsioInfoMaxSizes), 1u);
    EXPECT_EQ(sizes[0], 4096u);
}

TEST_F(AsioInstanceTest, SetBufferSize) {
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    AsioInstance* i = Instance(0);
    FakeDevice a(u"A"), b(u"B");
    set_.devices = {&a, &b};
    // Before any device holds the instance, a size change has no device to restart.
    EXPECT_EQ(i->SetBufferSize(&set_, 48000, 256, nullptr), XSTATUS_NO_RELATED_DEVICE);
    AssignAsioInstancesToDevices(instances_, &set_);
    ASSERT_EQ(a.current, i);
    // Clears the restart and notification that the binding itself caused, so the rows count only
    // size changes.
    a.restarts = 0;
    set_.notifications.clear();

    struct Row {
        const char* name;
        u32 rate, size;
        XSTATUS expected;
        u32 multiply;
        int restarts;
    } rows[] = {
        {"384 is no mapping size", 48000, 384, XSTATUS_PARAMETER_REJECTED, 512, 0},
        {"the size it has: nothing to do", 48000, 512, XSTATUS_SUCCESS, 512, 0},
        {"1025 at 96 kHz is no multiple of 2", 96000, 1025, XSTATUS_PARAMETER_REJECTED, 512, 0},
        {"256 at 192 kHz stores 64", 192000, 256, XSTATUS_SUCCESS, 64, 1},
        {"1024 at 96 kHz stores 512", 96000, 1024, XSTATUS_SUCCESS, 512, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        a.restarts = 0;
        EXPECT_EQ(i->SetBufferSize(&set_, row.rate, row.size, nullptr), row.expected);
        EXPECT_EQ(i->multiplySize, row.multiply);
        EXPECT_EQ(a.restarts, row.restarts);
        EXPECT_EQ(b.restarts, 0);
    }
    // Only stored changes notify, so the five rows leave two notifications.
    EXPECT_EQ(Saved(0, u"PrefAsioBufferSizeMultiplyMode_48k"), 512u);
    ASSERT_EQ(set_.notifications.size(), 2u);
    EXPECT_EQ(set_.notifications[0], std::make_tuple(NEMBRA_NOTIFY_CATEGORY_ASIO_BUFFER, NEMBRA_NOTIFY_ASIO_BUFFER_SIZE, 0u));

    // Only the safe mode differs: a change, restarted and saved; the
    // restart's error comes back after the notification.
    a.restarts = 0;
    a.restartResult = XSTATUS_DEVICE_REMOVED;
    const u32 safeOff = 0;
    // An unchanged size with a different safe mode still counts as a change: it is stored, saved,
    // notified and restarted. The restart's XSTATUS_DEVICE_REMOVED is what the call returns.
    EXPECT_EQ(i->SetBufferSize(&set_, 96000, 1024, &safeOff), XSTATUS_DEVICE_REMOVED);
    EXPECT_EQ(i->safeMode, 0);
    EXPECT_EQ(Saved(0, u"AsioSafeMode"), 0u);
    EXPECT_EQ(a.restarts, 1);
    EXPECT_EQ(set_.notifications.size(), 3u);

    a.restartResult = 0;
    i->bufferSizeMode = kAsioSizeConstant;
    // In constant mode 2048 at 96000 is stored as it stands, without dividing by the rate factor.
    EXPECT_EQ(i->SetBufferSize(&set_, 96000, 2048, nullptr), XSTATUS_SUCCESS);
    EXPECT_EQ(i->constantSize, 2048u);
    EXPECT_EQ(Saved(0, u"PrefAsioBufferSizeConstantMode"), 2048u);
    i->bufferSizeMode = kAsioSizePredefined;
    // Predefined mode refuses any size the caller sets.
    EXPECT_EQ(i->SetBufferSize(&set_, 96000, 512, nullptr), XSTATUS_NOT_ALLOWED);
}

TEST_F(AsioInstanceTest, Latencies) {
    struct Row {
        const char* name;
        u32 rate, size, inUs, outUs, period, queued, dsd;
        u32 in, out;
    } rows[] = {
        {"48 kHz, 500 us, P 1, Q 3", 48000, 256, 500, 500, 1, 3, 0, 328, 120},
        {"rate 0", 0, 256, 500, 500, 1, 3, 0, 0, 0},
        {"rounded half up", 44100, 64, 10, 10, 1, 1, 0, 64 + 45, 0},  // 44.541 and 0.441
        {"DSD factor", 44100, 512, 500, 500, 1, 2, 64, (512 + 66) * 64, 66 * 64},
        {"no queued period", 48000, 256, 500, 500, 1, 0, 0, 328, 24},
        {"huge figures saturate", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1000, 100, 0, 0xFFFFFFFF,
         0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Preset to 1 so that rows expecting 0 show the function really writes both outputs.
        u32 in = 1, out = 1;
        ComputeAsioLatencies(row.rate, row.size, row.inUs, row.outUs, row.period, row.queued, row.dsd, &in, &out);
        EXPECT_EQ(in, row.in);
        EXPECT_EQ(out, row.out);
    }
}

TEST_F(AsioInstanceTest, AssignmentPreferredKeepAndFreePasses) {
    simreg::SetValue(kParameters + u"\\Settings", u"AsioInstanceCount", Dword(2));
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    FakeDevice a(u"A"), b(u"B"), c(u"C");
    set_.devices = {&a, &b};
    // Instances take free eligible devices in index order: 0 gets A and 1 gets B, each device
    // restarts once, and BOUND is broadcast for each instance in turn.
    AssignAsioInstancesToDevices(instances_, &set_);
    EXPECT_EQ(Bound(), (std::vector<u32>{0, 1}));
    EXPECT_EQ(a.restarts, 1);
    EXPECT_EQ(b.restarts, 1);
    const auto bound = std::make_tuple(NEMBRA_NOTIFY_CATEGORY_ASIO_DEVICE, NEMBRA_NOTIFY_ASIO_DEVICE_BOUND, 0u);
    const auto bound1 = std::make_tuple(NEMBRA_NOTIFY_CATEGORY_ASIO_DEVICE, NEMBRA_NOTIFY_ASIO_DEVICE_BOUND, 1u);
    EXPECT_EQ(set_.notifications, (std::vector<std::tuple<u32, u32, u32>>{bound, bound1}));

    // Nothing changed: no restart, nothing told.
    set_.notifications.clear();
    AssignAsioInstancesToDevices(instances_, &set_);
    EXPECT_TRUE(set_.notifications.empty());
    EXPECT_EQ(a.restarts + b.restarts, 2);

    // A leaves (its binding goes with it): instance 0 finds no free device,
    // instance 1 keeps B.
    set_.devices = {&b};
    // The fake keeps current when removed from the set, so the test clears it, as losing the
    // device does.
    a.current = nullptr;
    AssignAsioInstancesToDevices(instances_, &set_);
    EXPECT_EQ(b.current, Instance(1));
    EXPECT_EQ(b.restarts, 1);
    // Instance 0 ends unbound, yet a BOUND notification for index 0 is still broadcast; B is not
    // restarted again.
    EXPECT_EQ(set_.notifications, (std::vector<std::tuple<u32, u32, u32>>{bound}));

    // C arrives: instance 0 takes it.
    set_.notifications.clear();
    set_.devices = {&b, &c};
    AssignAsioInstancesToDevices(instances_, &set_);
    EXPECT_EQ(Bound(), (std::vector<u32>{1, 0}));
    EXPECT_EQ(set_.notifications, (std::vector<std::tuple<u32, u32, u32>>{bound}));

    // Preferring B for instance 0 moves it there; instance 1 takes C.
    set_.notifications.clear();
    // Preferring B moves instance 0 there ahead of the free pass, pushing instance 1 to C. The
    // device's identity is saved as PrefAsioDevice in PersistentState.
    EXPECT_EQ(SetPreferredAsioDevice(instances_, &set_, &b, 0), XSTATUS_SUCCESS);
    EXPECT_EQ(Bound(), (std::vector<u32>{0, 1}));
    const auto preferred0 = std::make_tuple(NEMBRA_NOTIFY_CATEGORY_ASIO_DEVICE, NEMBRA_NOTIFY_ASIO_PREFERRED_DEVICE, 0u);
    const auto preferred1 = std::make_tuple(NEMBRA_NOTIFY_CATEGORY_ASIO_DEVICE, NEMBRA_NOTIFY_ASIO_PREFERRED_DEVICE, 1u);
    EXPECT_EQ(set_.notifications, (std::vector<std::tuple<u32, u32, u32>>{preferred0, bound, bound1}));
    auto saved = simreg::GetValue(InstanceKey(kPersistent, 0), u"PrefAsioDevice");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, Sz(u"B"));

    // The same device for instance 1 clears it for instance 0, which then
    // takes the next free eligible device.
    set_.notifications.clear();
    // One device is preferred by at most one instance: giving B to instance 1 removes instance 0's
    // preference and its saved value.
    EXPECT_EQ(SetPreferredAsioDevice(instances_, &set_, &b, 1), XSTATUS_SUCCESS);
    EXPECT_TRUE(Instance(0)->preferredDevice.IsEmpty());
    EXPECT_FALSE(simreg::GetValue(InstanceKey(kPersistent, 0), u"PrefAsioDevice").has_value());
    EXPECT_EQ(Bound(), (std::vector<u32>{1, 0}));
    EXPECT_EQ(set_.notifications,
              (std::vector<std::tuple<u32, u32, u32>>{preferred0, preferred1, bound, bound1}));

    // Setting it again changes nothing and tells nobody.
    set_.notifications.clear();
    EXPECT_EQ(SetPreferredAsioDevice(instances_, &set_, &b, 1), XSTATUS_SUCCESS);
    EXPECT_TRUE(set_.notifications.empty());

    set_.notifications.clear();
    // Clearing a preference keeps the current binding, because the keep pass leaves each instance
    // on the device it holds.
    EXPECT_EQ(ClearPreferredAsioDevice(instances_, &set_, 1), XSTATUS_SUCCESS);
    EXPECT_EQ(set_.notifications, (std::vector<std::tuple<u32, u32, u32>>{preferred1}));
    EXPECT_EQ(Bound(), (std::vector<u32>{1, 0})) << "the keep pass holds both";
    set_.notifications.clear();
    EXPECT_EQ(ClearPreferredAsioDevice(instances_, &set_, 1), XSTATUS_SUCCESS);
    EXPECT_TRUE(set_.notifications.empty()) << "nothing was set";
    // Index 2 does not exist with two instances, so the call is refused.
    EXPECT_EQ(ClearPreferredAsioDevice(instances_, &set_, 2), XSTATUS_INVALID_PARAMETER);
}

TEST_F(AsioInstanceTest, DisallowedDevicesAreNeverBound) {
    simreg::SetValue(kParameters + u"\\Settings", u"AsioInstanceCount", Dword(2));
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    FakeDevice a(u"A"), b(u"B"), dfu(u"D");
    // A allows only instance 1, and D, without streaming, allows none.
    a.allowAll = false;
    a.allowed = {1};
    dfu.streaming = false;
    set_.devices = {&dfu, &a, &b};
    // A preferred by instance 0 through the registry of an earlier run.
    ASSERT_TRUE(Instance(0)->preferredDevice.Assign(u"A", NonPagedPoolNx));
    AssignAsioInstancesToDevices(instances_, &set_);
    // Instance 0 prefers A, but A refuses it, so it takes B; instance 1 gets A, and D stays
    // unbound.
    EXPECT_EQ(Bound(), (std::vector<u32>{99, 1, 0}));

    EXPECT_EQ(SetPreferredAsioDevice(instances_, &set_, &a, 0), XSTATUS_NOT_ALLOWED);
    // A device without streaming gives XSTATUS_NOT_POSSIBLE, while a device refusing that instance
    // index gives XSTATUS_NOT_ALLOWED.
    EXPECT_EQ(SetPreferredAsioDevice(instances_, &set_, &dfu, 0), XSTATUS_NOT_POSSIBLE);
    EXPECT_EQ(SetPreferredAsioDevice(instances_, &set_, &a, 7), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::u16string(Instance(0)->preferredDevice.buffer), u"A") << "a refusal changes nothing";

    // No memory for the copy: refused, the old preference stays.
    simk::InjectPoolFault(pooltag::kString);
    // The preferred name is copied into a new allocation before the old one is replaced; when that
    // copy fails, the call returns XSTATUS_NO_MEMORY.
    EXPECT_EQ(SetPreferredAsioDevice(instances_, &set_, &b, 0), XSTATUS_NO_MEMORY);
    simk::ClearFaults();
    EXPECT_EQ(std::u16string(Instance(0)->preferredDevice.buffer), u"A");
}

}  // namespace
