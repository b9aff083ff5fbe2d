// The plug-in instance: processor creation rules, handles and meter
// subscriptions, and what happens to property calls without a processor.
#include "dsp_test_support.h"
#include "fake_dsp_host.h"
#include "plugin_instance.h"

namespace {

using namespace dspmixer;
using namespace dsptest;
using contract_fakes::FakeDspPluginHost;

// Each test gets a fresh instance bound to the fake host. Destruction and fault clearing happen
// before the base class's pool check, so any allocation a test leaves behind fails that test.
class InstanceTest : public PoolLeakCheck {
protected:
    void SetUp() override {
        PoolLeakCheck::SetUp();
        instance = DspPluginInstance::Create(&host);
        ASSERT_NE(instance, nullptr);
    }
    void TearDown() override {
        // A test may destroy the instance itself and null the pointer, as
        // DestroyProcessorSavesAndDestroyDoesNot does. The null check keeps it from being
        // destroyed twice.
        if (instance != nullptr) instance->Destroy(DSP_PLUGIN_DESTROY_FREE);
        // Faults injected by a test must not reach the pool check or the next test.
        simk::ClearFaults();
        PoolLeakCheck::TearDown();
    }
    // The float type gets format 754 on both sides and every other type gets 24.
    // CreateProcessorChecksFormatsAndTypes shows both pairs accepted with type 1 or 2.
    XSTATUS Create(LONG type = DSP_PLUGIN_TYPE_INT32, ULONG devOut = 2, ULONG devIn = 2) {
        const ULONG format = type == DSP_PLUGIN_TYPE_FLOAT ? 754 : 24;
        return instance->CreateProcessor(devOut, devIn, 0, 0, 48000, 64, format, format, type, type);
    }
    // The block is taken by value, so its bytes live until SetProperty returns.
    XSTATUS SetBlock(UCHAR* ctx, std::vector<std::uint8_t> b) {
        return instance->SetProperty(ctx, b.data(), static_cast<ULONG>(b.size()));
    }
    // Builds a 12-byte block of property 300 with the flag at byte 8. The tests below read it as
    // the meter subscription that MeterClientCount counts.
    XSTATUS Enable(UCHAR* ctx, std::uint32_t on) {
        auto b = Block(300, 12);
        Put<std::uint32_t>(b, 8, on);
        return SetBlock(ctx, b);
    }

    FakeDspPluginHost host;
    DspPluginInstance* instance = nullptr;
};

TEST_F(InstanceTest, VersionAndTrivialOperations) {
    EXPECT_EQ(instance->GetVersion(), 0x0006000Bu);
    EXPECT_EQ(instance->Init(0x1234, 0x5678), 0u);
    instance->Shutdown();
    // The handle context is one byte. CloseHandle resets it to 0 after an unsubscribe, as
    // HandlesCountSubscriptionsOnceAndNeverBelowZero checks.
    EXPECT_EQ(instance->GetHandleContextSize(), 1u);
    UCHAR ctx = 0;
    EXPECT_EQ(instance->PrepareGetProperty(&ctx, nullptr, 0), 0u);
    // A null context is rejected, while a valid one opens with status 0.
    EXPECT_EQ(instance->OpenHandle(nullptr), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(instance->OpenHandle(&ctx), 0u);
    EXPECT_EQ(instance->SaveState(), 0u);
    instance->Reset();  // no processor: nothing
    instance->Start();
}

TEST_F(InstanceTest, CreateProcessorChecksFormatsAndTypes) {
    // The sample type follows typeA/typeB, not the formats. 754/754 with type 1 yields Int32, and
    // 24/24 with type 2 yields Float. Mixing 754 with another format, or mixing types, is refused
    // as unsupported. Types outside 1..2 are invalid parameters.
    struct Row {
        ULONG formatA, formatB;
        LONG typeA, typeB;
        XSTATUS expected;
        SampleType type;
    } rows[] = {
        {24, 754, 1, 1, XSTATUS_FORMAT_NOT_SUPPORTED, SampleType::Int32},
        {754, 24, 2, 2, XSTATUS_FORMAT_NOT_SUPPORTED, SampleType::Int32},
        {16, 24, 1, 1, 0, SampleType::Int32},
        {8, 32, 1, 1, 0, SampleType::Int32},
        {754, 754, 2, 2, 0, SampleType::Float},
        {754, 754, 1, 1, 0, SampleType::Int32},  // formats only pass the check
        {24, 24, 2, 2, 0, SampleType::Float},
        {16, 16, 3, 3, XSTATUS_INVALID_PARAMETER, SampleType::Int32},
        {16, 16, 0, 0, XSTATUS_INVALID_PARAMETER, SampleType::Int32},
        {16, 16, 1, 2, XSTATUS_FORMAT_NOT_SUPPORTED, SampleType::Int32},
        {0, 16, 1, 1, XSTATUS_FORMAT_NOT_SUPPORTED, SampleType::Int32},
        {755, 755, 2, 2, XSTATUS_FORMAT_NOT_SUPPORTED, SampleType::Int32},
        {20, 16, 1, 1, XSTATUS_FORMAT_NOT_SUPPORTED, SampleType::Int32},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.formatA) + "/" + std::to_string(row.formatB) + " types " +
                     std::to_string(row.typeA) + "/" + std::to_string(row.typeB));
        EXPECT_EQ(instance->CreateProcessor(2, 2, 0, 0, 48000, 64, row.formatA, row.formatB, row.typeA, row.typeB),
                  row.expected);
        // Only a successful row has a processor to inspect. It is destroyed so the next row starts
        // from none.
        if (row.expected == 0) {
            ASSERT_NE(instance->Processor(), nullptr);
            EXPECT_EQ(instance->Processor()->Type(), row.type);
            instance->DestroyProcessor();
        }
        // A failing row must also leave no processor behind.
        EXPECT_EQ(instance->Processor(), nullptr);
    }
}

TEST_F(InstanceTest, InitFailureAndAllocationFailureLeaveNoProcessor) {
    // Zero device outputs and inputs is refused as a configuration error rather than a parameter
    // error.
    EXPECT_EQ(instance->CreateProcessor(0, 0, 0, 0, 48000, 64, 16, 16, 1, 1), XSTATUS_INVALID_CONFIGURATION);
    EXPECT_EQ(instance->Processor(), nullptr);
    EXPECT_TRUE(host.Writes().empty());  // deleted without Stop: nothing saved

    // Each injected fault fails one allocation of the creation path. Every failure must report
    // XSTATUS_NO_MEMORY and leave no processor. The fixture's pool check then proves the partial
    // allocations were freed.
    simk::InjectPoolFault(kTagPlugin, 0, 1);  // the processor object
    EXPECT_EQ(Create(), XSTATUS_NO_MEMORY);
    EXPECT_EQ(instance->Processor(), nullptr);
    simk::ClearFaults();

    simk::InjectPoolFault(kTagPlugin, 1, 1);  // its first meter array
    EXPECT_EQ(Create(DSP_PLUGIN_TYPE_FLOAT), XSTATUS_NO_MEMORY);
    EXPECT_EQ(instance->Processor(), nullptr);
    simk::ClearFaults();

    simk::InjectPoolFault(kTagDriver, 2, 1);  // a ring buffer
    EXPECT_EQ(Create(), XSTATUS_NO_MEMORY);
    EXPECT_EQ(instance->Processor(), nullptr);
    simk::ClearFaults();

    // With faults cleared, creation succeeds, so none of the failures left state that blocks a
    // later attempt.
    EXPECT_EQ(Create(), 0u);
}

TEST_F(InstanceTest, PropertiesWithoutAProcessorAnswerZeroAndLeaveTheBlock) {
    UCHAR ctx = 0;
    auto b = Block(100, 12);
    const auto before = b;
    // With no processor, a get returns 0 and leaves the block byte for byte as it was.
    EXPECT_EQ(instance->GetProperty(&ctx, b.data(), 12), 0u);
    EXPECT_EQ(b, before);
    EXPECT_EQ(SetBlock(&ctx, CrosspointBlock({{kKindDev, 0, kKindDev, 0, 5}})), 0u);
    EXPECT_EQ(instance->SaveState(), 0u);
    EXPECT_TRUE(host.Writes().empty());  // no geometry known yet: nothing to map it to
}

TEST_F(InstanceTest, HandlesCountSubscriptionsOnceAndNeverBelowZero) {
    UCHAR a = 0;
    UCHAR b = 0;
    ASSERT_EQ(Create(), 0u);
    // Closing a handle that never subscribed must not push the count below zero.
    instance->CloseHandle(&a);  // never subscribed
    EXPECT_EQ(instance->MeterClientCount(), 0);
    EXPECT_EQ(Enable(&a, 1), 0u);
    EXPECT_EQ(Enable(&b, 1), 0u);
    EXPECT_EQ(instance->MeterClientCount(), 2);
    instance->CloseHandle(&a);
    instance->CloseHandle(&a);  // twice: lowers once
    EXPECT_EQ(instance->MeterClientCount(), 1);
    // CloseHandle cleared the flag, which is why the second close found nothing to lower.
    EXPECT_EQ(a, 0);
    // A null context is ignored.
    instance->CloseHandle(nullptr);
    instance->CloseHandle(&b);
    EXPECT_EQ(instance->MeterClientCount(), 0);
    UCHAR stale = 1;  // a flag the count does not know about
    // The flag is set but the count is already 0, and the count stays at 0.
    instance->CloseHandle(&stale);
    EXPECT_EQ(instance->MeterClientCount(), 0);
}

TEST_F(InstanceTest, MeterSubscriptionOutlivesTheProcessor) {
    UCHAR ctx = 0;
    // The subscription is kept by the instance, so each processor created later starts with one
    // meter client.
    EXPECT_EQ(Enable(&ctx, 1), 0u);  // before any processor
    EXPECT_EQ(instance->MeterClientCount(), 1);
    for (int activation = 0; activation < 2; ++activation) {
        SCOPED_TRACE(activation);
        ASSERT_EQ(Create(), 0u);
        EXPECT_EQ(instance->MeterClientCount(), 1);
        // The input is 1 << 30, half of full scale. Twenty calls of 64 frames give 1280 samples,
        // enough to lift the meter above its -12000 floor.
        std::vector<LONG> in(64, 1 << 30), out(64), none(64);
        LONG* devIn[2] = {in.data(), in.data()};
        LONG* appOut[2] = {out.data(), none.data()};
        instance->Reset();
        instance->Start();
        for (int i = 0; i < 20; ++i) instance->ProcessCaptureInt32(devIn, appOut, nullptr, 64);
        EXPECT_GT(instance->Processor()->InputMeter(2)->level, -12000);  // DevIn 0 metered
        instance->DestroyProcessor();
    }
    instance->CloseHandle(&ctx);
    EXPECT_EQ(instance->MeterClientCount(), 0);
}

TEST_F(InstanceTest, GainSetWithoutAProcessorIsStoredAndAppliesAtTheNextActivation) {
    UCHAR ctx = 0;
    ASSERT_EQ(Create(), 0u);
    instance->DestroyProcessor();
    host.ClearLog();
    // A crosspoint gain of 0x7FFFFFFF is clamped. The stored bytes {0, 0, 0, 4} read little-endian
    // as 0x04000000, the value the next processor gets for Crosspoint(0, 3).
    EXPECT_EQ(SetBlock(&ctx, CrosspointBlock({{kKindDev, 1, kKindDev, 0, 0x7FFFFFFF}})), 0u);
    EXPECT_EQ(SetBlock(&ctx, OutputGainBlock({{kKindApp, 0, 0x00200000}})), 0u);
    EXPECT_EQ(instance->SaveState(), 0u);  // as nembra does after every set
    // First save of this geometry: every entry and the geometry are written.
    ASSERT_FALSE(host.Writes().empty());
    std::vector<UCHAR> clamped = {0, 0, 0, 4};
    EXPECT_EQ(host.Value(u"w_o0_i3"), clamped);
    // 0x00200000 stored little-endian. After the next creation it lands on the master gain of
    // Row(2).
    EXPECT_EQ(host.Value(u"w_l2"), (std::vector<UCHAR>{0, 0, 0x20, 0}));

    ASSERT_EQ(Create(), 0u);
    auto* p = static_cast<MixerProcessorInt32*>(instance->Processor());
    EXPECT_EQ(p->Crosspoint(0, 3)->setGain, 0x04000000);
    EXPECT_EQ(p->Row(2)->master.setGain, 0x00200000);
    // Once the new processor adopts the stored gains, the instance holds none detached from a
    // processor.
    EXPECT_FALSE(instance->HasDetachedGains());
}

TEST_F(InstanceTest, GainSetWithoutAProcessorSurvivesAFailedSave) {
    UCHAR ctx = 0;
    ASSERT_EQ(Create(), 0u);
    instance->DestroyProcessor();
    host.FailWrites(u"w_o1_i0", 0xC0000022u);
    EXPECT_EQ(SetBlock(&ctx, CrosspointBlock({{kKindApp, 0, kKindDev, 1, 0x00123456}})), 0u);
    // SaveState passes the host's write failure through unchanged.
    EXPECT_EQ(instance->SaveState(), 0xC0000022u);
    host.FailWrites(u"w_o1_i0", 0);
    ASSERT_EQ(Create(), 0u);  // the next processor adopts it, still to be saved
    auto* p = static_cast<MixerProcessorInt32*>(instance->Processor());
    EXPECT_EQ(p->Crosspoint(1, 0)->setGain, 0x00123456);
    // The adopted gain is still marked dirty, so the next SaveState writes it. The bytes 56 34 12
    // 00 are 0x00123456 little-endian.
    EXPECT_EQ(p->Crosspoint(1, 0)->dirty, 1);
    EXPECT_EQ(instance->SaveState(), 0u);
    EXPECT_EQ(host.Value(u"w_o1_i0"), (std::vector<UCHAR>{0x56, 0x34, 0x12, 0}));
}

TEST_F(InstanceTest, DestroyProcessorSavesAndDestroyDoesNot) {
    UCHAR ctx = 0;
    // A geometry is already stored, so the save on DestroyProcessor is not a first save. Only the
    // changed crosspoint is written, hence one write.
    host.Put(u"MixerGeometry", {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(Create(), 0u);
    SetBlock(&ctx, CrosspointBlock({{kKindDev, 0, kKindDev, 0, 0x100}}));
    host.ClearLog();
    instance->DestroyProcessor();
    EXPECT_EQ(host.Writes().size(), 1u);

    ASSERT_EQ(Create(), 0u);
    SetBlock(&ctx, CrosspointBlock({{kKindDev, 0, kKindDev, 0, 0x200}}));
    host.ClearLog();
    instance->Destroy(DSP_PLUGIN_DESTROY_FREE);  // without saving
    // Nulled so TearDown does not destroy the instance a second time.
    instance = nullptr;
    EXPECT_TRUE(host.Writes().empty());
}

TEST_F(InstanceTest, ASecondCreateProcessorStopsTheFirstInsteadOfLeakingIt) {
    ASSERT_EQ(Create(), 0u);
    // A second creation with another type and a 4x4 geometry replaces the first processor. The
    // devOutRows check shows the new one is active.
    ASSERT_EQ(Create(DSP_PLUGIN_TYPE_FLOAT, 4, 4), 0u);
    EXPECT_EQ(instance->Processor()->Geometry().devOutRows, 4u);
    // The pool check of the fixture proves the first one was freed.
}

TEST_F(InstanceTest, ProcessEntriesOfTheOtherTypeAndRepeatedResetsAreHarmless) {
    ASSERT_EQ(Create(DSP_PLUGIN_TYPE_FLOAT), 0u);
    std::vector<LONG> in(64, 5), out(64, 9);
    LONG* bufs[2] = {in.data(), in.data()};
    LONG* outs[2] = {out.data(), out.data()};
    // Int32 entries on a float processor leave the buffers alone, so out keeps its 9s.
    instance->ProcessCaptureInt32(bufs, outs, nullptr, 64);
    instance->ProcessPlaybackInt32(bufs, nullptr, outs, 64);
    EXPECT_EQ(out[0], 9);
    instance->Start();  // before any Reset
    for (int i = 0; i < 3; ++i) {
        instance->Reset();
        instance->Start();
    }
    std::vector<float> fin(64, 0.5f), fout(64, 0.0f);
    float* fb[2] = {fin.data(), fin.data()};
    float* fo[2] = {fout.data(), fout.data()};
    instance->ProcessCaptureFloat(fb, fo, nullptr, 64);
    EXPECT_GT(fout[63], 0.0f);  // fading in
}

}  // namespace

namespace {

using namespace dspmixer;
using namespace dsptest;
using contract_fakes::FakeDspPluginHost;

// The processing and property entries run at DISPATCH_LEVEL under nembra's
// spin lock: they must not reach the host (registry) there; the host is
// called at PASSIVE_LEVEL only, from creation, SaveState and destruction of
// the processor.
TEST_F(InstanceTest, OnlyPassiveLevelCallsReachTheHost) {
    std::vector<KIRQL> levels;
    // Records the IRQL of every call into the host.
    host.SetCallCheck([&levels](const char*) { levels.push_back(KeGetCurrentIrql()); });
    ASSERT_EQ(Create(DSP_PLUGIN_TYPE_INT32, 2, 2), 0u);
    UCHAR ctx = 0;
    std::vector<LONG> in(64, 1 << 20), out(64), out2(64);
    LONG* devIn[2] = {in.data(), in.data()};
    LONG* appOut[2] = {out.data(), out2.data()};
    LONG* appIn[2] = {in.data(), in.data()};
    LONG* devOut[2] = {out.data(), out2.data()};
    KIRQL old;
    // Everything up to KeLowerIrql runs at DISPATCH_LEVEL: open, reset, processing, set, get,
    // subscribe and close.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    instance->OpenHandle(&ctx);
    instance->Reset();
    for (int i = 0; i < 4; ++i) {
        instance->ProcessCaptureInt32(devIn, appOut, nullptr, 64);
        instance->ProcessPlaybackInt32(appIn, nullptr, devOut, 64);
    }
    auto set = CrosspointBlock({{kKindDev, 0, kKindDev, 1, 0x00300000}});
    EXPECT_EQ(instance->SetProperty(&ctx, set.data(), static_cast<ULONG>(set.size())), 0u);
    auto levelsBlock = Block(301, 16);
    levelsBlock[12] = kKindDev;
    EXPECT_EQ(instance->GetProperty(&ctx, levelsBlock.data(), 16), 0u);
    Enable(&ctx, 1);
    instance->CloseHandle(&ctx);
    KeLowerIrql(old);
    // SaveState and DestroyProcessor run back at PASSIVE_LEVEL, where host calls are expected.
    EXPECT_EQ(instance->SaveState(), 0u);
    instance->DestroyProcessor();
    // A non-empty log shows creation, saving or destruction did reach the host, so the level check
    // below is not vacuous.
    ASSERT_FALSE(levels.empty());
    for (KIRQL level : levels) EXPECT_EQ(level, PASSIVE_LEVEL);
}

}  // namespace
