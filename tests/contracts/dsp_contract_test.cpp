// The DSP plug-in contract called across differently built code: the host
// side (nembra) and the plug-in side (nembradsp_mixer) meet only through the
// tables of this header.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_dsp_host.h"
#include "fake_dsp_plugin.h"
#include "kernel_side.h"

namespace {

using contract_fakes::FakeDspPlugin;
using contract_fakes::FakeDspPluginFactory;
using contract_fakes::FakeDspPluginHost;
using Op = FakeDspPlugin::Op;

ULONG64 P(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Channel buffers for a processor of 2 device outputs, 2 device inputs, 1
// virtual input and 1 virtual output at 64 frames, with the pointer arrays the
// host hands over.
struct Lists {
    std::array<std::array<LONG, 64>, 10> samples{};
    LONG* devIn[2];
    LONG* appOut[2];
    LONG* virtOut[1];
    LONG* appIn[2];
    LONG* virtIn[1];
    LONG* devOut[2];

    Lists() {
        devIn[0] = samples[0].data();
        devIn[1] = samples[1].data();
        appOut[0] = samples[2].data();
        appOut[1] = samples[3].data();
        virtOut[0] = samples[4].data();
        appIn[0] = samples[5].data();
        appIn[1] = samples[6].data();
        virtIn[0] = samples[7].data();
        devOut[0] = samples[8].data();
        devOut[1] = samples[9].data();
    }
};

// The host (test-built here) binds and drives a kernel-built plug-in through
// the query record, the factory and the instance, as nembra does.
TEST(DspPluginContract, HostDrivesKernelBuiltPluginThroughTheRecord) {
    kernel_side::Log log{};
    DspPluginFactory* factory = kernel_side::MakeRecordingDspFactory(&log);
    ASSERT_NE(factory, nullptr);

    // The filter answers the query by writing its factory at offset 32.
    DspPluginInterfaceRecord record{};
    record.Header.Size = DSP_PLUGIN_INTERFACE_RECORD_SIZE;
    record.Header.Version = DSP_PLUGIN_INTERFACE_RECORD_VERSION;
    PINTERFACE sent = &record.Header;
    reinterpret_cast<DspPluginInterfaceRecord*>(sent)->Factory = factory;
    ASSERT_EQ(record.Factory, factory);

    FakeDspPluginHost host;
    DspPluginInterface* plugin = record.Factory->CreateInstance(&host);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->GetVersion(), DSP_PLUGIN_VERSION);
    EXPECT_EQ(plugin->Init(0x1234, 0xABCD), 0u);
    EXPECT_EQ(plugin->CreateProcessor(8, 10, 2, 4, 48000, 232, 24, 754, DSP_PLUGIN_TYPE_FLOAT, -5), 0u);
    Lists lists;
    plugin->ProcessCaptureInt32(lists.devIn, lists.appOut, lists.virtOut, 17);
    float* f[1] = {nullptr};
    plugin->ProcessPlaybackFloat(f, f, f, 19);
    UCHAR context = 0;
    std::array<UCHAR, 12> block{};
    EXPECT_EQ(plugin->SetProperty(&context, block.data(), 12), XSTATUS_INVALID_INDEX);
    EXPECT_EQ(plugin->SaveState(), XSTATUS_REGISTRY_ACCESS_FAILED);
    EXPECT_EQ(plugin->PrepareGetProperty(&context, block.data(), 12), 0u);
    EXPECT_EQ(plugin->GetHandleContextSize(), 1u);
    EXPECT_EQ(plugin->OpenHandle(nullptr), XSTATUS_INVALID_PARAMETER);
    plugin->CloseHandle(&context);
    // DestroyInstance ignores its argument and destroys the held instance.
    record.Factory->DestroyInstance(reinterpret_cast<DspPluginInterface*>(&context));

    struct Row {
        int op;
        std::vector<ULONG64> args;
    };
    const Row expected[] = {
        {100, {P(&host)}},
        {1, {}},
        {2, {0x1234, 0xABCD}},
        {4, {8, 10, 2, 4, 48000, 232, 24, 754, 2, static_cast<ULONG64>(-5)}},
        {8, {P(lists.devIn), P(lists.appOut), P(lists.virtOut), 17}},
        {11, {P(f), P(f), P(f), 19}},
        {12, {P(&context), P(block.data()), 12}},
        {13, {}},
        {14, {P(&context), P(block.data()), 12}},
        {16, {}},
        {17, {0}},
        {18, {P(&context)}},
        {101, {P(&context)}},
        {0, {DSP_PLUGIN_DESTROY_FREE}},
    };
    ASSERT_EQ(log.count, static_cast<int>(std::size(expected)));
    for (int i = 0; i < log.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.records[i].op, expected[i].op);
        for (std::size_t a = 0; a < expected[i].args.size(); ++a) {
            SCOPED_TRACE(a);
            EXPECT_EQ(log.records[i].args[a], expected[i].args[a]);
        }
    }
    kernel_side::FreeRecordingDspFactory(factory);
}

// A kernel-built host drives the test-built plug-in fake through one bind and
// one stream run; the fake sees the operations in order with their
// arguments and finds no breach of the call rules.
TEST(DspPluginContract, KernelBuiltHostDrivesThePluginFake) {
    FakeDspPluginHost host;
    FakeDspPluginFactory factory;
    DspPluginInterface* plugin = factory.CreateInstance(&host);
    ASSERT_NE(plugin, nullptr);
    FakeDspPlugin* fake = factory.Held();
    std::vector<UCHAR> answer = {77, 0, 0, 0, 100, 0, 0, 0, 2, 0, 0, 0};
    fake->SetGetPropertyAnswer(answer);

    Lists lists;
    for (int i = 0; i < 64; ++i) {
        lists.samples[0][i] = 1000 + i;  // DevIn 0
        lists.samples[5][i] = -i;        // AppIn 0
    }
    UCHAR context = 0;
    std::array<UCHAR, 12> block{};
    kernel_side::CallDspInstanceAsHost(plugin, lists.devIn, lists.appOut, lists.virtOut, lists.appIn, lists.virtIn,
                                       lists.devOut, &context, block.data(), static_cast<ULONG>(block.size()));

    const std::vector<Op> order = {Op::GetVersion,   Op::Init,
                                   Op::GetHandleContextSize, Op::OpenHandle,
                                   Op::CreateProcessor, Op::Reset,
                                   Op::ProcessCaptureInt32, Op::ProcessPlaybackInt32,
                                   Op::PrepareGetProperty, Op::GetProperty,
                                   Op::SetProperty, Op::SaveState,
                                   Op::Start, Op::DestroyProcessor,
                                   Op::CloseHandle, Op::Shutdown};
    EXPECT_EQ(fake->Ops(), order);
    EXPECT_TRUE(fake->Violations().empty()) << fake->Violations().front();
    const auto calls = fake->Calls();
    EXPECT_EQ(calls[1].args, (std::vector<ULONG>{0x1234, 0x5678}));
    EXPECT_EQ(calls[4].args, (std::vector<ULONG>{2, 2, 1, 1, 48000, 64, 24, 24, 1, 1}));
    EXPECT_EQ(calls[6].args, (std::vector<ULONG>{64}));
    EXPECT_EQ(calls[9].handleContext, &context);
    // The answer of GetProperty reached the block; SetProperty saw it.
    EXPECT_EQ(std::vector<UCHAR>(block.begin(), block.end()), answer);
    EXPECT_EQ(calls[10].block, answer);
    // Pass-through: AppOut 0 took DevIn 0, DevOut 0 took AppIn 0.
    EXPECT_EQ(lists.samples[2][63], lists.samples[0][63]);
    EXPECT_EQ(lists.samples[8][10], -10);
    EXPECT_EQ(fake->OpenHandleCount(), 0u);
}

// The plug-in keeps its settings through a host built as kernel code calls
// it; the test-built host fake stores and answers them.
TEST(DspPluginContract, KernelBuiltPluginUsesTheHostFake) {
    FakeDspPluginHost host;
    ULONG lengthRead = 0;
    EXPECT_EQ(kernel_side::CallEveryDspHostOperation(&host, &lengthRead), 0xA1B2C3D4u);
    EXPECT_EQ(lengthRead, 4u);
    const auto writes = host.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].name, u"KernelValue");
    EXPECT_EQ(writes[0].data, (std::vector<UCHAR>{0xD4, 0xC3, 0xB2, 0xA1}));
    ASSERT_EQ(host.Reads().size(), 1u);
    EXPECT_EQ(host.Reads()[0].length, 8u);
}

}  // namespace
