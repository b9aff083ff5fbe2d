// The DSP plug-in host against the recording fake plug-in: binding an
// instance (version check, Init failure, no instance) and releasing it;
// the processor's format negotiation with its converters and the DSD and
// IEC 61937 bypass; the per-period capture and playback steps over real
// channel groups, with the clients' side of the buffers in the processing
// type; the built-in null plug-in; and the binding step of the device
// start in a simulated machine: the EnablePlugin gate, the query to the top
// of the device's stack and its answers, and the host's registry values.
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include <machine.h>
#include <plugin_host.h>
#include <simregistry.h>

#include "fake_dsp_plugin.h"
#include "streaming_test_support.h"

namespace streamtest {
namespace {

using contract_fakes::FakeDspPlugin;
using contract_fakes::FakeDspPluginFactory;
using Op = FakeDspPlugin::Op;

// These ids are handed to the instance's Init, and the tests check them as its arguments.
constexpr USHORT kVendor = 0x7A11;
constexpr USHORT kProduct = 0x0A26;

// The binding is large (six lists of 64 pointers): one per test, in the
// heap.
class PluginHostTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        binding_ = std::make_unique<DspPluginBinding>();
    }
    // Unbind runs while factory_ still exists, because releasing a bound instance calls the
    // factory to destroy it.
    void TearDown() override {
        binding_->Unbind();
        binding_.reset();
        KernelTest::TearDown();
    }

    // This helper expects the bind to succeed and returns the factory's held instance. That can be
    // null when no instance was created, which is why callers assert on it.
    FakeDspPlugin* Bind() {
        EXPECT_EQ(binding_->BindInstance(&factory_, kVendor, kProduct), XSTATUS_SUCCESS);
        return factory_.Held();
    }

    std::unique_ptr<DspPluginBinding> binding_;
    FakeDspPluginFactory factory_;
};

// ---------------------------------------------------------------------------
// Binding and release

TEST_F(PluginHostTest, BindsAnInstanceThatAnswersTheVersionAndInitsIt) {
    // Before any bind, Active points at the binding's own null plug-in, so per-period code always
    // has something to call.
    EXPECT_FALSE(binding_->Bound());
    EXPECT_EQ(binding_->Active(), &binding_->nullPlugin);

    FakeDspPlugin* plugin = Bind();
    ASSERT_NE(plugin, nullptr);
    EXPECT_TRUE(binding_->Bound());
    EXPECT_EQ(binding_->Active(), plugin);
    EXPECT_EQ(binding_->BoundInstance(), plugin);
    // TwoBuffers being true is what later makes channel groups allocate a second buffer for each
    // channel.
    EXPECT_EQ(binding_->TwoBuffers(), true);
    // The instance gets this binding's host, is asked its version, then Init
    // with the device's ids.
    EXPECT_EQ(plugin->Host(), &binding_->host);
    // The version is asked before Init, and Init receives the vendor and product ids in that
    // order.
    EXPECT_EQ(plugin->Ops(), (std::vector<Op>{Op::GetVersion, Op::Init}));
    EXPECT_EQ(plugin->Calls()[1].args, (std::vector<ULONG>{kVendor, kProduct}));

    // Removal: Shutdown, then the factory destroys it; the null plug-in is
    // active again.
    binding_->Unbind();
    EXPECT_FALSE(binding_->Bound());
    EXPECT_EQ(binding_->Active(), &binding_->nullPlugin);
    EXPECT_EQ(binding_->BoundInstance(), nullptr);
    EXPECT_EQ(plugin->Ops(), (std::vector<Op>{Op::GetVersion, Op::Init, Op::Shutdown, Op::Destroy}));
    EXPECT_EQ(factory_.LiveCount(), 0u);
    // The factory has recorded two calls: the create, then the destroy of that same instance.
    const auto calls = factory_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].create);
    EXPECT_EQ(calls[1].result, plugin);
    EXPECT_TRUE(plugin->Violations().empty());
}

// Each row binds through the same binding_. This works only because every failed bind leaves it
// unbound, with no factory kept, so the next row starts clean. A version that is either older or
// newer than expected is refused, while a failed Init passes its own status back.
TEST_F(PluginHostTest, AFailedBindDestroysTheInstanceAndLeavesTheNullPluginActive) {
    struct Row {
        const char* what;
        bool createFails;
        ULONG version;
        XSTATUS initResult;
        XSTATUS expected;
        std::vector<Op> ops;  // of the instance, when one was made (Destroy: the factory's)
    } rows[] = {
        {"no instance", true, DSP_PLUGIN_VERSION, 0, XSTATUS_NO_MEMORY, {}},
        {"older version", false, 0x0006000A, 0, XSTATUS_VERSION_MISMATCH, {Op::GetVersion, Op::Destroy}},
        {"newer version", false, 0x0007000B, 0, XSTATUS_VERSION_MISMATCH, {Op::GetVersion, Op::Destroy}},
        {"Init fails", false, DSP_PLUGIN_VERSION, XSTATUS_NOT_SUPPORTED, XSTATUS_NOT_SUPPORTED,
         {Op::GetVersion, Op::Init, Op::Destroy}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeDspPluginFactory factory;
        factory.SetCreateFails(row.createFails);
        factory.SetInstanceSetup([&row](FakeDspPlugin& p) {
            p.SetVersion(row.version);
            p.SetInitResult(row.initResult);
        });
        DspPluginBinding& b = *binding_;
        EXPECT_EQ(b.BindInstance(&factory, kVendor, kProduct), row.expected);
        EXPECT_FALSE(b.Bound());
        EXPECT_EQ(b.Active(), &b.nullPlugin);
        EXPECT_EQ(b.BoundInstance(), nullptr);
        // With no factory kept, the Unbind below has nobody to call.
        EXPECT_EQ(b.factory, nullptr);
        EXPECT_FALSE(b.TwoBuffers());
        EXPECT_EQ(factory.LiveCount(), 0u) << "a refused instance is destroyed at once";
        if (!row.createFails) {
            ASSERT_EQ(factory.Instances().size(), 1u);
            EXPECT_EQ(factory.Instances()[0]->Ops(), row.ops);
        }
        // Nothing is left to release: removal calls nobody.
        b.Unbind();
        // A failed create records one factory call. Every other row records a create and a
        // destroy. Unbind adds none.
        EXPECT_EQ(factory.Calls().size(), row.createFails ? 1u : 2u);
    }
}

// ---------------------------------------------------------------------------
// Negotiation

struct NegotiationRow {
    const char* what;
    u32 playbackCode, captureCode;
    u32 playbackProcessing, recordingProcessing;
    bool creates;  // CreateProcessor called
    // These are the bit counts and processing types expected at positions 7 to 10 of the
    // CreateProcessor arguments.
    ULONG bitsA, bitsB;
    LONG typeA, typeB;
    PluginBufferConverter playbackConverter, captureConverter;
    bool playbackFloat, captureFloat;
};

// In the rows, processing setting 2 gives type 2 (float), while settings 0 and 1 give type 1
// (integer). Code 755 is passed as 32 bits and the unknown code 12 as 0 bits. A float path with an
// integer stream converts playback to Int32 and capture to float. Float streams on integer paths
// convert the other way round. DSD and IEC 61937 codes on either side skip the plug-in entirely.
TEST_F(PluginHostTest, NegotiationCreatesTheProcessorAndChoosesTheConverters) {
    constexpr PluginBufferConverter kNone = nullptr;
    const PluginBufferConverter toFloat = ConvertInt32ToFloat;
    const PluginBufferConverter toInt = ConvertFloatToInt32;
    const NegotiationRow rows[] = {
        {"24-bit, integer paths", 24, 24, 1, 1, true, 24, 24, 1, 1, kNone, kNone, false, false},
        {"16 out, 32 in, setting 0 is integer", 16, 32, 0, 0, true, 16, 32, 1, 1, kNone, kNone, false, false},
        {"24-bit, float paths", 24, 24, 2, 2, true, 24, 24, 2, 2, toInt, toFloat, true, true},
        {"float OUT on a float path: no playback converter", 754, 754, 2, 2, true, 754, 754, 2, 2, kNone, kNone,
         true, true},
        {"float streams on integer paths", 754, 754, 1, 1, true, 754, 754, 1, 1, toFloat, toInt, false, false},
        {"float carried as Q31", 755, 755, 1, 1, true, 32, 32, 1, 1, kNone, kNone, false, false},
        {"8-bit", 8, 8, 1, 1, true, 8, 8, 1, 1, kNone, kNone, false, false},
        {"unknown code passes 0 bits", 12, 24, 1, 1, true, 0, 24, 1, 1, kNone, kNone, false, false},
        {"DSD64 playback, PCM capture", 1064, 24, 2, 2, false, 0, 0, 0, 0, kNone, kNone, false, false},
        {"DSD32 capture", 24, 1032, 1, 1, false, 0, 0, 0, 0, kNone, kNone, false, false},
        {"IEC 61937", 61937, 61937, 2, 2, false, 0, 0, 0, 0, kNone, kNone, false, false},
        {"IEC 61937 wide subslots", 24, 1061937, 1, 1, false, 0, 0, 0, 0, kNone, kNone, false, false},
    };
    FakeDspPlugin* plugin = Bind();
    ASSERT_NE(plugin, nullptr);
    DspPluginBinding& b = *binding_;
    // These four counts become the first four CreateProcessor arguments: 6, 4, 2, 3.
    b.channels.streamOutputChannels = 6;
    b.channels.streamInputChannels = 4;
    b.channels.virtualPlaybackChannels = 2;
    b.channels.virtualCaptureChannels = 3;
    for (const NegotiationRow& row : rows) {
        SCOPED_TRACE(row.what);
        plugin->ClearCalls();
        // Left from an earlier row: every negotiation starts clean.
        b.channels.playbackConverter = ConvertInt32ToFloat;
        b.channels.captureConverter = ConvertInt32ToFloat;
        EXPECT_EQ(b.NegotiateFormat(48000, 64, row.playbackCode, row.captureCode, row.playbackProcessing,
                                    row.recordingProcessing),
                  XSTATUS_SUCCESS);
        EXPECT_EQ(b.skipPlugin, !row.creates);
        EXPECT_EQ(b.channels.playbackConverter, row.playbackConverter);
        EXPECT_EQ(b.channels.captureConverter, row.captureConverter);
        EXPECT_EQ(b.playbackFloat, row.playbackFloat);
        EXPECT_EQ(b.captureFloat, row.captureFloat);
        if (row.creates) {
            ASSERT_EQ(plugin->Ops(), std::vector<Op>{Op::CreateProcessor});
            EXPECT_EQ(plugin->Calls()[0].args,
                      (std::vector<ULONG>{6, 4, 2, 3, 48000, 64, row.bitsA, row.bitsB, static_cast<ULONG>(row.typeA),
                                          static_cast<ULONG>(row.typeB)}));
        } else {
            EXPECT_TRUE(plugin->Ops().empty()) << "a bypassed stream creates no processor";
        }
        // The stream stop: the processor goes when there is one.
        b.DestroyProcessor();
        b.DestroyProcessor();
        EXPECT_EQ(plugin->CountOf(Op::DestroyProcessor), row.creates ? 1u : 0u);
        // Reset and Start pass the bypassed plug-in by as well.
        plugin->ClearCalls();
        // With a processor in place, Reset and Start each call the plug-in once, giving two ops.
        // For a bypassed stream they call nothing.
        b.ResetProcessor();
        b.StartProcessor();
        EXPECT_EQ(plugin->Ops().size(), row.creates ? 2u : 0u);
    }
    // gtest evaluates the streamed message only when the check fails, so front() is never taken on
    // an empty vector.
    EXPECT_TRUE(plugin->Violations().empty()) << plugin->Violations().front();
}

// The plug-in's CreateProcessor status is returned unchanged. No processor is recorded, so destroy
// and both process steps never reach the plug-in.
TEST_F(PluginHostTest, AFailedCreateProcessorIsReturnedAndLeavesNoProcessorToDestroy) {
    FakeDspPlugin* plugin = Bind();
    ASSERT_NE(plugin, nullptr);
    plugin->SetCreateProcessorResult(XSTATUS_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(binding_->NegotiateFormat(48000, 64, 754, 24, 2, 2), XSTATUS_FORMAT_NOT_SUPPORTED);
    binding_->DestroyProcessor();
    EXPECT_EQ(plugin->CountOf(Op::DestroyProcessor), 0u);
    // The pump finds no processor to call.
    binding_->ProcessCapture(8, 24);
    binding_->ProcessPlayback(8, 754);
    EXPECT_EQ(plugin->Ops(), (std::vector<Op>{Op::GetVersion, Op::Init, Op::CreateProcessor}));
}

// The second negotiation finds the first processor still there and destroys it before creating the
// new one.
TEST_F(PluginHostTest, ANegotiationWithAProcessorLeftDestroysItFirst) {
    FakeDspPlugin* plugin = Bind();
    ASSERT_NE(plugin, nullptr);
    plugin->ClearCalls();
    ASSERT_EQ(binding_->NegotiateFormat(48000, 64, 24, 24, 1, 1), XSTATUS_SUCCESS);
    ASSERT_EQ(binding_->NegotiateFormat(96000, 128, 24, 24, 1, 1), XSTATUS_SUCCESS);
    EXPECT_EQ(plugin->Ops(), (std::vector<Op>{Op::CreateProcessor, Op::DestroyProcessor, Op::CreateProcessor}));
    EXPECT_TRUE(plugin->Violations().empty());
}

// ---------------------------------------------------------------------------
// Per period, over channel groups as activation prepares them

// The four groups of an engine with a bound plug-in: OUT and IN stream
// groups of the given codes, one virtual channel each way, buffers of 16
// frames (two per stream channel while bound), registered in the engine's
// order.
class PluginPeriodTest : public PluginHostTest {
protected:
    // The OUT group has 2 channels, the IN group 3, and each virtual group 1. Pass bind as false
    // to leave only the null plug-in active.
    void Prepare(u32 outCode, u32 inCode, u32 subslot, u32 bits, bool bind) {
        if (bind) plugin_ = Bind();
        out_ = std::make_unique<TestGroup>(GroupShape{outCode, subslot, bits, 2, false, false, kFrames});
        in_ = std::make_unique<TestGroup>(GroupShape{inCode, subslot, bits, 3, true, false, kFrames});
        vout_ = std::make_unique<TestGroup>(GroupShape{24, 4, 24, 1, false, true, kFrames});
        vin_ = std::make_unique<TestGroup>(GroupShape{24, 4, 24, 1, true, true, kFrames});
        binding_->BeginChannelRegistration();
        for (TestGroup* g : {out_.get(), in_.get(), vout_.get(), vin_.get()}) {
            // A DSD64 group is given twice the frame count, matching the 2 * kFrames words per
            // channel and period that the bypass test expects for code 1064.
            const u32 capacity = g->group().layout.sampleFormatCode == sampleformat::kDsd64 ? 2 * kFrames : kFrames;
            // Whether each channel gets a second buffer depends on TwoBuffers, which is true only
            // while an instance is bound.
            ASSERT_EQ(g->group().AllocateSampleBuffers(capacity, binding_->TwoBuffers()), XSTATUS_SUCCESS);
            // The groups are registered in the same order the engine uses, because the channel
            // lists are filled in registration order.
            binding_->RegisterChannels(&g->group());
        }
    }
    void TearDown() override {
        out_.reset();
        in_.reset();
        vout_.reset();
        vin_.reset();
        PluginHostTest::TearDown();
    }
    static void Fill(u32* words, u32 n, u32 word) {
        for (u32 i = 0; i < n; ++i) words[i] = word;
    }

    static constexpr u32 kFrames = 16;
    FakeDspPlugin* plugin_ = nullptr;
    std::unique_ptr<TestGroup> out_, in_, vout_, vin_;
};

TEST_F(PluginPeriodTest, RegistrationFillsTheListsTheProcessorIsCreatedWith) {
    Prepare(24, 24, 3, 24, true);
    ASSERT_NE(plugin_, nullptr);
    const PluginChannelTable& t = binding_->channels;
    EXPECT_EQ(t.streamOutputChannels, 2u);
    EXPECT_EQ(t.streamInputChannels, 3u);
    EXPECT_EQ(t.virtualPlaybackChannels, 1u);
    EXPECT_EQ(t.virtualCaptureChannels, 1u);
    // The device-side list entries point at the second buffers of the groups.
    EXPECT_EQ(t.devOut.buffers[1], reinterpret_cast<LONG*>(out_->channel(1)->bufferB.start));
    EXPECT_EQ(t.appOut.buffers[2], reinterpret_cast<LONG*>(in_->channel(2)->bufferB.start));
    // The registered counts are what the processor is created with.
    ASSERT_EQ(binding_->NegotiateFormat(48000, kFrames, 24, 24, 1, 1), XSTATUS_SUCCESS);
    EXPECT_EQ(plugin_->CurrentProcessor().deviceOut, 2u);
    EXPECT_EQ(plugin_->CurrentProcessor().deviceIn, 3u);
    EXPECT_EQ(plugin_->CurrentProcessor().virtualIn, 1u);
    EXPECT_EQ(plugin_->CurrentProcessor().virtualOut, 1u);

    // A new activation starts the lists over.
    binding_->DestroyProcessor();
    // After BeginChannelRegistration, registering the same groups again gives the same counts, 3
    // and 2, instead of adding to the earlier ones.
    binding_->BeginChannelRegistration();
    for (TestGroup* g : {out_.get(), in_.get(), vout_.get(), vin_.get()}) binding_->RegisterChannels(&g->group());
    EXPECT_EQ(t.streamInputChannels, 3u);
    EXPECT_EQ(t.devIn.count, 3u);
    EXPECT_EQ(t.appIn.count, 2u);
}

TEST_F(PluginPeriodTest, FloatPathsConvertAroundTheFloatProcessCalls) {
    // 24-bit streams, both paths in float: DevIn is turned into floats
    // before capture processing, DevOut into Q31 after playback processing.
    Prepare(24, 24, 3, 24, true);
    ASSERT_EQ(binding_->NegotiateFormat(48000, kFrames, 24, 24, 2, 2), XSTATUS_SUCCESS);
    // The mixer and distributor are chosen from the negotiated paths, so this call has to follow
    // NegotiateFormat.
    binding_->SelectStreamClientOperations(&out_->group(), &in_->group());
    // The clients exchange floats with the buffers the plug-in reads and
    // writes.
    EXPECT_EQ(out_->group().playbackMixer, &MixPlaybackFloat);
    EXPECT_EQ(in_->group().captureDistributor, &DistributeCaptureFloat);

    // Capture conversion divides by 2^31. For example, 0x80000000 gives -1.0, 0x40000000 gives
    // 0.5, and 0x7FFFFFFF rounds to 1.0f as a float.
    const i32 captured[] = {static_cast<i32>(0x80000000u), 0x40000000, 0x7FFFFFFF};
    for (u32 c = 0; c < 3; ++c) Fill(in_->channel(c)->bufferA.start, kFrames, static_cast<u32>(captured[c]));
    binding_->ProcessCapture(kFrames, 24);
    for (u32 c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const float expected = static_cast<float>(captured[c]) / 2147483648.0f;
        EXPECT_EQ(in_->channel(c)->CurrentSamples()[0], std::bit_cast<u32>(expected));
        EXPECT_EQ(in_->channel(c)->CurrentSamples()[kFrames - 1], std::bit_cast<u32>(expected));
    }
    EXPECT_EQ(std::bit_cast<float>(in_->channel(0)->CurrentSamples()[0]), -1.0f);

    // Playback conversion saturates rather than wrapping. 1.0 and 1e30 both give 0x7FFFFFFF, minus
    // infinity gives 0x80000000, and NaN gives 0.
    struct Case {
        float in;
        u32 out;
    } cases[] = {
        {1.0f, 0x7FFFFFFFu},
        {0.5f, 0x40000000u},
        {-1.0f, 0x80000000u},
        {1e30f, 0x7FFFFFFFu},
        {-std::numeric_limits<float>::infinity(), 0x80000000u},
        {std::numeric_limits<float>::quiet_NaN(), 0u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.in);
        // The client side writes float bits into buffer A. After processing, the current samples
        // must hold the Q31 result in every frame.
        for (u32 c = 0; c < 2; ++c) Fill(out_->channel(c)->bufferA.start, kFrames, std::bit_cast<u32>(k.in));
        binding_->ProcessPlayback(kFrames, 24);
        for (u32 c = 0; c < 2; ++c) {
            EXPECT_EQ(out_->channel(c)->CurrentSamples()[0], k.out);
            EXPECT_EQ(out_->channel(c)->CurrentSamples()[kFrames - 1], k.out);
        }
    }
    EXPECT_EQ(plugin_->CountOf(Op::ProcessCaptureFloat), 1u);
    EXPECT_EQ(plugin_->CountOf(Op::ProcessPlaybackFloat), std::size(cases));
    EXPECT_EQ(plugin_->CountOf(Op::ProcessCaptureInt32) + plugin_->CountOf(Op::ProcessPlaybackInt32), 0u);
    EXPECT_TRUE(plugin_->Violations().empty()) << plugin_->Violations().front();
}

TEST_F(PluginPeriodTest, FloatStreamsOnIntegerPathsGiveThePluginQ31) {
    // 754 streams carry floats in their channels, but the processor is
    // integer: the clients' side mixes and distributes Q31, the IN floats
    // become Q31 before processing and the OUT words floats after it.
    Prepare(754, 754, 4, 32, true);
    // Before negotiation, a 754 group carries the float mixer. On an integer path, selection
    // switches it to the Int32 operations.
    EXPECT_EQ(out_->group().playbackMixer, &MixPlaybackFloat) << "the stream's own choice before negotiation";
    ASSERT_EQ(binding_->NegotiateFormat(48000, kFrames, 754, 754, 1, 1), XSTATUS_SUCCESS);
    binding_->SelectStreamClientOperations(&out_->group(), &in_->group());
    EXPECT_EQ(out_->group().playbackMixer, &MixPlaybackInt);
    EXPECT_EQ(in_->group().captureDistributor, &DistributeCaptureInt);

    for (u32 c = 0; c < 3; ++c) Fill(in_->channel(c)->bufferA.start, kFrames, std::bit_cast<u32>(0.5f));
    binding_->ProcessCapture(kFrames, 754);
    // Capture is converted before processing, so 0.5f becomes 0x40000000.
    EXPECT_EQ(in_->channel(1)->CurrentSamples()[3], 0x40000000u);

    for (u32 c = 0; c < 2; ++c) Fill(out_->channel(c)->bufferA.start, kFrames, 0xC0000000u);
    binding_->ProcessPlayback(kFrames, 754);
    // 0xC0000000 is -2^30 in Q31, so after playback processing it comes back as the float -0.5.
    EXPECT_EQ(std::bit_cast<float>(out_->channel(1)->CurrentSamples()[5]), -0.5f);
    EXPECT_EQ(plugin_->CountOf(Op::ProcessCaptureInt32), 1u);
    EXPECT_EQ(plugin_->CountOf(Op::ProcessPlaybackInt32), 1u);
    EXPECT_TRUE(plugin_->Violations().empty()) << plugin_->Violations().front();
}

TEST_F(PluginPeriodTest, AFloatOutStreamOnAFloatPathPassesStraightThrough) {
    Prepare(754, 754, 4, 32, true);
    ASSERT_EQ(binding_->NegotiateFormat(48000, kFrames, 754, 754, 2, 2), XSTATUS_SUCCESS);
    binding_->SelectStreamClientOperations(&out_->group(), &in_->group());
    EXPECT_EQ(out_->group().playbackMixer, &MixPlaybackFloat);
    const u32 bits = std::bit_cast<u32>(0.25f);
    for (u32 c = 0; c < 2; ++c) Fill(out_->channel(c)->bufferA.start, kFrames, bits);
    binding_->ProcessPlayback(kFrames, 754);
    // A float stream on a float path has no converter on either side, so the float bits reach the
    // current samples unchanged.
    EXPECT_EQ(out_->channel(0)->CurrentSamples()[0], bits) << "no converter touches the floats";
}

TEST_F(PluginPeriodTest, BypassedStreamsAreCopiedPastThePlugin) {
    struct Row {
        u32 code, subslot, bits;
        u32 words;  // per channel and period
    } rows[] = {
        {1064, 8, 64, 2 * kFrames},
        {1032, 4, 32, kFrames},
        {61937, 2, 16, kFrames},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        // Each row rebinds and rebuilds the groups. Prepare replaces the groups from the previous
        // row, and the processor was destroyed at the end of that row.
        binding_->Unbind();
        Prepare(row.code, row.code, row.subslot, row.bits, true);
        plugin_->ClearCalls();
        ASSERT_EQ(binding_->NegotiateFormat(48000, kFrames, row.code, row.code, 2, 2), XSTATUS_SUCCESS);
        binding_->SelectStreamClientOperations(&out_->group(), &in_->group());
        if (row.code == 1064) {
            // DSD keeps its own mixer through selection, while the IEC 61937 stream is given the
            // Int32 mixer.
            EXPECT_EQ(out_->group().playbackMixer, &MixPlaybackDsd64) << "DSD keeps its own mixer";
        } else if (row.code == 61937) {
            EXPECT_EQ(out_->group().playbackMixer, &MixPlaybackInt);
        }
        for (u32 c = 0; c < 3; ++c) {
            AudioChannel* ch = in_->channel(c);
            // Each channel gets its own ramp, so a copy that lands at a wrong offset or in a wrong
            // channel shows up in the check.
            for (u32 i = 0; i < row.words; ++i) ch->bufferA.start[i] = 0x1000u * (c + 1) + i;
            // Buffer B is filled with a marker. The first word past the period must still hold it,
            // which proves the copy stops at the period.
            Fill(ch->bufferB.start, ch->bufferB.capacity, 0xEEEEEEEEu);
        }
        binding_->ProcessCapture(kFrames, row.code);
        for (u32 c = 0; c < 3; ++c) {
            const u32* current = in_->channel(c)->CurrentSamples();
            EXPECT_EQ(current[row.words - 1], 0x1000u * (c + 1) + row.words - 1);
            // For DSD64 the period fills the whole second buffer, so there is no word past it to
            // check.
            if (row.words < in_->channel(c)->bufferB.capacity) {
                EXPECT_EQ(current[row.words], 0xEEEEEEEEu) << "not past the period";
            }
        }
        for (u32 c = 0; c < 2; ++c) Fill(out_->channel(c)->bufferA.start, row.words, 0x96969696u);
        binding_->ProcessPlayback(kFrames, row.code);
        EXPECT_EQ(out_->channel(1)->CurrentSamples()[row.words - 1], 0x96969696u);
        EXPECT_TRUE(plugin_->Ops().empty()) << "the plug-in is not called for a bypassed stream";
        binding_->DestroyProcessor();
        EXPECT_TRUE(plugin_->Ops().empty());
        // The groups are dropped before the next row's Prepare allocates new ones.
        out_.reset();
        in_.reset();
        vout_.reset();
        vin_.reset();
    }
}

TEST_F(PluginPeriodTest, WithoutABoundInstanceNothingIsProcessedAndStreamsKeepTheirOwnOperations) {
    Prepare(754, 24, 4, 32, false);
    // With nothing bound, TwoBuffers is false, so each channel has only buffer A.
    EXPECT_EQ(out_->channel(0)->CurrentBuffer(), &out_->channel(0)->bufferA) << "one buffer per channel";
    ASSERT_EQ(binding_->NegotiateFormat(48000, kFrames, 754, 24, 2, 1), XSTATUS_SUCCESS);
    // The null plug-in took the processor's shape.
    EXPECT_EQ(binding_->nullPlugin.SampleRate(), 48000u);
    EXPECT_EQ(binding_->nullPlugin.DeviceOutChannels(), 2u);
    EXPECT_EQ(binding_->nullPlugin.DeviceInChannels(), 3u);
    binding_->SelectStreamClientOperations(&out_->group(), &in_->group());
    // Without a bound instance, the streams keep their own operations whatever processing was
    // asked for: the 754 OUT stream mixes float and the 24-bit IN stream distributes Int32.
    EXPECT_EQ(out_->group().playbackMixer, &MixPlaybackFloat);
    EXPECT_EQ(in_->group().captureDistributor, &DistributeCaptureInt);

    Fill(in_->channel(0)->bufferA.start, kFrames, 0x12345600u);
    Fill(out_->channel(0)->bufferA.start, kFrames, std::bit_cast<u32>(0.5f));
    binding_->ProcessCapture(kFrames, 24);
    binding_->ProcessPlayback(kFrames, 754);
    EXPECT_EQ(in_->channel(0)->CurrentSamples()[0], 0x12345600u) << "no converter runs";
    EXPECT_EQ(out_->channel(0)->CurrentSamples()[0], std::bit_cast<u32>(0.5f));
    binding_->DestroyProcessor();
    // DestroyProcessor clears the shape that the null plug-in recorded.
    EXPECT_EQ(binding_->nullPlugin.SampleRate(), 0u);
    EXPECT_EQ(binding_->nullPlugin.DeviceOutChannels(), 0u);
}

// ---------------------------------------------------------------------------
// The null plug-in and the host without a device

TEST_F(PluginHostTest, TheNullPluginAnswersAsTheBuiltInPluginDoes) {
    NullDspPlugin& p = binding_->nullPlugin;
    EXPECT_EQ(p.GetVersion(), DSP_PLUGIN_VERSION);
    EXPECT_EQ(p.Init(kVendor, kProduct), XSTATUS_SUCCESS);
    EXPECT_EQ(p.GetHandleContextSize(), 0u);
    EXPECT_EQ(p.OpenHandle(nullptr), XSTATUS_SUCCESS);
    u8 block[8] = {};
    EXPECT_EQ(p.SetProperty(nullptr, block, sizeof block), XSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(p.GetProperty(nullptr, block, sizeof block), XSTATUS_NOT_SUPPORTED);
    // Only the set and get property calls refuse. The other calls succeed without doing anything
    // visible here.
    EXPECT_EQ(p.PrepareGetProperty(nullptr, block, sizeof block), XSTATUS_SUCCESS);
    EXPECT_EQ(p.SaveState(), XSTATUS_SUCCESS);
    EXPECT_EQ(p.CreateProcessor(8, 6, 2, 2, 96000, 96, 24, 24, 1, 1), XSTATUS_SUCCESS);
    EXPECT_EQ(p.DeviceOutChannels(), 8u);
    EXPECT_EQ(p.DeviceInChannels(), 6u);
    // It lives inside the binding: even the freeing destroy only clears it.
    p.Destroy(DSP_PLUGIN_DESTROY_FREE);
    EXPECT_EQ(p.SampleRate(), 0u);
}

TEST_F(PluginHostTest, TheHostChecksItsArgumentsAndNeedsADevice) {
    DspPluginHost& host = binding_->host;
    EXPECT_EQ(host.GetVersion(), DSP_PLUGIN_VERSION);
    u8 data[4] = {1, 2, 3, 4};
    // read starts at 99 so the check below proves every failing call resets it to 0.
    ULONG read = 99;
    struct Row {
        const char* what;
        const WCHAR* name;
        bool nullData;
        ULONG length;
        XSTATUS expected;
    } rows[] = {
        {"null name", nullptr, false, 4, XSTATUS_INVALID_PARAMETER},
        {"empty name", u"", false, 4, XSTATUS_INVALID_PARAMETER},
        {"length without data", u"Gains", true, 4, XSTATUS_INVALID_PARAMETER},
        // Good arguments, but the host has no device to keep values for.
        {"no device", u"Gains", false, 4, XSTATUS_INTERNAL_ERROR},
        {"no device, empty value", u"Gains", true, 0, XSTATUS_INTERNAL_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The argument checks come before the device check. A null or empty name, or a null data
        // pointer with a nonzero length, is refused as a parameter error. Otherwise the host fails
        // because it has no device key.
        EXPECT_EQ(host.SetValue(row.name, row.nullData ? nullptr : data, row.length), row.expected);
        EXPECT_EQ(host.GetValue(row.name, row.nullData ? nullptr : data, row.length, &read), row.expected);
        EXPECT_EQ(read, 0u);
    }
    // A null pointer for the read count is also a parameter error.
    EXPECT_EQ(host.GetValue(u"Gains", data, 4, nullptr), XSTATUS_INVALID_PARAMETER);
    // None of the failed calls opened a key.
    EXPECT_FALSE(binding_->host.KeyOpen());
}

// ---------------------------------------------------------------------------
// The binding step in a simulated machine: a bus device whose PDO answers
// the plug-in query (in place of a plug-in driver above the device) with a
// fake factory, no factory, or not at all.

enum class Answer { None, Failure, NoFactory, Factory };

// The bus device's query callback answers only requests for GUID_DSP_PLUGIN_INTERFACE. It records
// each such request for later checks and answers as answer_ selects. Returning false leaves the
// request unanswered; returning true answers it with *status.
class BindDspPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::Machine>();
        binding_ = std::make_unique<DspPluginBinding>();
        sim::SimBusDeviceConfig config;
        config.queryInterface = [this](PIO_STACK_LOCATION s, NTSTATUS* status) {
            // Other interface queries are left alone and do not count toward queries_.
            if (s->Parameters.QueryInterface.InterfaceType == nullptr ||
                !IsEqualGUID(*s->Parameters.QueryInterface.InterfaceType, GUID_DSP_PLUGIN_INTERFACE)) {
                return false;
            }
            ++queries_;
            // The IRQL is captured so the test can check that the query is sent at PASSIVE_LEVEL.
            lastQuery_ = Query{s->Parameters.QueryInterface.Size, s->Parameters.QueryInterface.Version,
                               s->Parameters.QueryInterface.InterfaceSpecificData, KeGetCurrentIrql()};
            auto* record = reinterpret_cast<DspPluginInterfaceRecord*>(s->Parameters.QueryInterface.Interface);
            // factoryOnEntry is read before any answer is written, so it shows what the binder put
            // in the record.
            lastQuery_.factoryOnEntry = record->Factory;
            lastQuery_.header = record->Header;
            switch (answer_) {
            case Answer::None:
                return false;
            case Answer::Failure:
                *status = STATUS_INVALID_PARAMETER;
                return true;
            case Answer::NoFactory:
                *status = STATUS_SUCCESS;
                return true;
            case Answer::Factory:
                record->Factory = &factory_;
                *status = STATUS_SUCCESS;
                return true;
            }
            return false;
        };
        // Plug returns the device's PDO. Bind then passes that PDO as both device arguments of
        // BindDspPlugin.
        pdo_ = machine_->Bus().Plug(config);
        ASSERT_NE(pdo_, nullptr);
        // EnablePlugin lives under this key's Config subkey, and the host keeps the plug-in's
        // values under its Plugin subkey.
        deviceKey_ = simreg::kEnum + u"\\" + machine_->Node(pdo_)->instancePath + u"\\Device Parameters";
        // The log is cleared so that LogTexts sees only what the test itself causes.
        simk::ClearErrorLog();
    }
    void TearDown() override {
        binding_->Unbind();
        binding_.reset();
        // Shutdown returns one text for each leak it finds, so an empty list means the binding
        // released everything.
        const std::vector<std::string> leaks = machine_->Shutdown();
        EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? std::string() : leaks.front());
        machine_.reset();
    }

    NTSTATUS Bind() { return BindDspPlugin(binding_.get(), pdo_, pdo_, kVendor, kProduct); }
    void EnablePlugin(const simreg::Value& value) { simreg::SetValue(deviceKey_ + u"\\Config", u"EnablePlugin", value); }
    // The log is cleared after it is read, so each check sees only the records added since the
    // last one.
    static std::vector<std::u16string> LogTexts() {
        std::vector<std::u16string> out;
        for (const simk::ErrorLogRecord& r : simk::ErrorLog()) out.push_back(r.text);
        simk::ClearErrorLog();
        return out;
    }

    struct Query {
        USHORT size = 0, version = 0;
        PVOID specificData = nullptr;
        // The IRQL starts at HIGH_LEVEL, so a query that was never made cannot pass the
        // PASSIVE_LEVEL check.
        KIRQL irql = HIGH_LEVEL;
        DspPluginFactory* factoryOnEntry = nullptr;
        INTERFACE header{};
    };

    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<DspPluginBinding> binding_;
    FakeDspPluginFactory factory_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::u16string deviceKey_;
    Answer answer_ = Answer::Factory;
    int queries_ = 0;
    Query lastQuery_;
};

TEST_F(BindDspPluginTest, EnablePluginGatesTheQuery) {
    // Absent, zero, or not a DWORD: no request is sent at all.
    struct Row {
        const char* what;
        std::optional<simreg::Value> value;
    } rows[] = {
        {"absent", std::nullopt},
        {"0", simreg::Dword(0)},
        {"a string", simreg::Sz(u"1")},
        {"binary", simreg::Binary({1, 0, 0, 0})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share one device key. Each row that has a value overwrites the previous one,
        // and every one of those values must keep the gate closed.
        if (row.value) EnablePlugin(*row.value);
        EXPECT_FALSE(IsDspPluginEnabled(pdo_));
        // With the gate closed, Bind fails without sending any request.
        EXPECT_EQ(Bind(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(queries_, 0);
        EXPECT_FALSE(binding_->Bound());
        EXPECT_TRUE(factory_.Calls().empty());
    }
    EXPECT_TRUE(LogTexts().empty());
    // A null PDO also counts as not enabled.
    EXPECT_FALSE(IsDspPluginEnabled(nullptr));
}

TEST_F(BindDspPluginTest, BindsTheInstanceOfTheAnsweringFactoryOnceForTheDevicesLife) {
    EnablePlugin(simreg::Dword(1));
    EXPECT_TRUE(IsDspPluginEnabled(pdo_));
    ASSERT_EQ(Bind(), STATUS_SUCCESS);
    EXPECT_EQ(queries_, 1);
    // The query as the plug-in driver checks it.
    EXPECT_EQ(lastQuery_.size, DSP_PLUGIN_INTERFACE_RECORD_SIZE);
    EXPECT_EQ(lastQuery_.version, DSP_PLUGIN_INTERFACE_RECORD_VERSION);
    EXPECT_EQ(lastQuery_.header.Size, DSP_PLUGIN_INTERFACE_RECORD_SIZE);
    EXPECT_EQ(lastQuery_.header.Version, DSP_PLUGIN_INTERFACE_RECORD_VERSION);
    EXPECT_EQ(lastQuery_.header.InterfaceReference, nullptr);
    EXPECT_EQ(lastQuery_.specificData, nullptr);
    EXPECT_EQ(lastQuery_.factoryOnEntry, nullptr);
    // The binder puts no factory in the record before the query, fills in the header's size and
    // version, and sends the request at PASSIVE_LEVEL.
    EXPECT_EQ(lastQuery_.irql, PASSIVE_LEVEL);

    FakeDspPlugin* plugin = factory_.Held();
    ASSERT_NE(plugin, nullptr);
    EXPECT_TRUE(binding_->Bound());
    EXPECT_EQ(binding_->Active(), plugin);
    EXPECT_EQ(binding_->factory, &factory_);
    EXPECT_EQ(plugin->Calls().at(1).args, (std::vector<ULONG>{kVendor, kProduct}));

    // Every later start of the device keeps the same instance: no query, no
    // new instance, nothing called.
    for (int start = 0; start < 3; ++start) EXPECT_EQ(Bind(), STATUS_SUCCESS);
    // While an instance stays bound, each later Bind returns success without querying again.
    EXPECT_EQ(queries_, 1);
    EXPECT_EQ(factory_.Instances().size(), 1u);
    EXPECT_EQ(plugin->Ops(), (std::vector<Op>{Op::GetVersion, Op::Init}));
    EXPECT_TRUE(LogTexts().empty());

    // Removal releases it; a device added again binds a new one.
    binding_->Unbind();
    EXPECT_EQ(plugin->Ops(), (std::vector<Op>{Op::GetVersion, Op::Init, Op::Shutdown, Op::Destroy}));
    EXPECT_EQ(factory_.LiveCount(), 0u);
    // After Unbind, the next Bind queries again and creates a second instance.
    ASSERT_EQ(Bind(), STATUS_SUCCESS);
    EXPECT_EQ(queries_, 2);
    EXPECT_EQ(factory_.Instances().size(), 2u);
}

TEST_F(BindDspPluginTest, QueryAnswersThatBindNothing) {
    struct Row {
        const char* what;
        Answer answer;
        sim::AnswerMode mode;
        NTSTATUS expected;
        std::vector<std::u16string> log;
    } rows[] = {
        {"not answered", Answer::None, sim::AnswerMode::Normal, STATUS_UNSUCCESSFUL, {}},
        {"answered with a failure", Answer::Failure, sim::AnswerMode::Normal, STATUS_UNSUCCESSFUL, {}},
        {"the stack fails it", Answer::Factory, sim::AnswerMode::Fail, STATUS_UNSUCCESSFUL, {}},
        {"success without a factory", Answer::NoFactory, sim::AnswerMode::Normal, STATUS_UNSUCCESSFUL,
         {u"Plugin driver returned nullptr interface."}},
        {"success without a factory, answered later", Answer::NoFactory, sim::AnswerMode::Pend, STATUS_UNSUCCESSFUL,
         {u"Plugin driver returned nullptr interface."}},
    };
    // 7 is used to show that any nonzero DWORD enables the plug-in, not only 1.
    EnablePlugin(simreg::Dword(7));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        answer_ = row.answer;
        // The switch decides how the stack handles the request. Fail rejects it with the given
        // status before the callback sees it, Pend answers it later, and Normal passes it through.
        machine_->Bus().SetSwitch(pdo_, IRP_MN_QUERY_INTERFACE, sim::Switch{row.mode, STATUS_NOT_SUPPORTED});
        const int before = queries_;
        EXPECT_EQ(Bind(), row.expected);
        // A stack that fails the request never gets to answer it.
        EXPECT_EQ(queries_, row.mode == sim::AnswerMode::Fail ? before : before + 1);
        // None of these answers binds anything. Only a success that carries no factory writes the
        // log message.
        EXPECT_FALSE(binding_->Bound());
        EXPECT_EQ(binding_->Active(), &binding_->nullPlugin);
        EXPECT_TRUE(factory_.Calls().empty());
        EXPECT_EQ(LogTexts(), row.log);
    }
    // An answer that comes later still binds.
    answer_ = Answer::Factory;
    // A success answered later by a Pend still binds.
    machine_->Bus().SetSwitch(pdo_, IRP_MN_QUERY_INTERFACE, sim::Switch{sim::AnswerMode::Pend, STATUS_SUCCESS});
    EXPECT_EQ(Bind(), STATUS_SUCCESS);
    EXPECT_TRUE(binding_->Bound());
}

TEST_F(BindDspPluginTest, ARefusedInstanceIsDestroyedAndItsStatusReturned) {
    EnablePlugin(simreg::Dword(1));
    factory_.SetInstanceSetup([](FakeDspPlugin& p) { p.SetVersion(0x00050000); });
    // The instance's refusal status comes back from BindDspPlugin cast to NTSTATUS, and the
    // refused instance has already been destroyed.
    EXPECT_EQ(Bind(), static_cast<NTSTATUS>(XSTATUS_VERSION_MISMATCH));
    EXPECT_EQ(factory_.LiveCount(), 0u);
    factory_.SetInstanceSetup([](FakeDspPlugin& p) { p.SetInitResult(XSTATUS_INVALID_DEVICE_STATE); });
    EXPECT_EQ(Bind(), static_cast<NTSTATUS>(XSTATUS_INVALID_DEVICE_STATE));
    EXPECT_EQ(factory_.LiveCount(), 0u);
    // The instance setup is cleared, so only the create failure applies to the last bind.
    factory_.SetInstanceSetup({});
    factory_.SetCreateFails(true);
    EXPECT_EQ(Bind(), static_cast<NTSTATUS>(XSTATUS_NO_MEMORY));
    EXPECT_FALSE(binding_->Bound());
    // Each failed bind left the device unbound, so every one of the three binds queried again.
    EXPECT_EQ(queries_, 3) << "an unbound device asks again at its next start";
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(BindDspPluginTest, TheHostKeepsThePluginsValuesInThePluginSubkey) {
    EnablePlugin(simreg::Dword(1));
    ASSERT_EQ(Bind(), STATUS_SUCCESS);
    DspPluginHost* host = factory_.Held()->Host();
    ASSERT_EQ(host, &binding_->host);
    const std::u16string pluginKey = deviceKey_ + u"\\Plugin";
    // The Plugin subkey does not exist until the first value is written.
    EXPECT_FALSE(simreg::KeyExists(pluginKey)) << "the key is made on first use";

    const u8 gains[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(host->SetValue(u"Gains", gains, sizeof gains), XSTATUS_SUCCESS);
    EXPECT_EQ(simreg::GetValue(pluginKey, u"Gains"), simreg::Binary({1, 2, 3, 4, 5, 6}));
    // An empty value is a value.
    EXPECT_EQ(host->SetValue(u"Empty", nullptr, 0), XSTATUS_SUCCESS);
    // A null pointer with a length of 0 is accepted and stored as an empty binary value.
    EXPECT_EQ(simreg::GetValue(pluginKey, u"Empty"), simreg::Binary({}));
    EXPECT_TRUE(binding_->host.KeyOpen());

    u8 buffer[8] = {};
    ULONG read = 0;
    EXPECT_EQ(host->GetValue(u"Gains", buffer, sizeof buffer, &read), XSTATUS_SUCCESS);
    EXPECT_EQ(read, 6u);
    EXPECT_EQ(buffer[5], 6);
    // A short buffer is never written past, whatever the answer.
    simreg::SetValue(pluginKey, u"Long", simreg::Binary(std::vector<std::uint8_t>(16, 0x5A)));
    u8 small[4] = {0, 0, 0, 0xAB};
    // The result of this call is ignored. Only the bounds matter: read stays at or below 3, and
    // the sentinel at small[3] stays unchanged.
    host->GetValue(u"Long", small, 3, &read);
    EXPECT_LE(read, 3u);
    EXPECT_EQ(small[3], 0xAB);
    // Any type reads as raw data; a missing value says so.
    simreg::SetValue(pluginKey, u"Text", simreg::Dword(0x01020304));
    EXPECT_EQ(host->GetValue(u"Text", buffer, sizeof buffer, &read), XSTATUS_SUCCESS);
    EXPECT_EQ(read, 4u);
    // The DWORD comes back as its four raw bytes, low byte first, so buffer[0] holds 4.
    EXPECT_EQ(buffer[0], 4);
    // A missing value returns the registry's not-found status unchanged, with read set to 0.
    EXPECT_EQ(host->GetValue(u"Missing", buffer, sizeof buffer, &read),
              static_cast<XSTATUS>(STATUS_OBJECT_NAME_NOT_FOUND));
    EXPECT_EQ(read, 0u);

    // Removal closes the key; the values stay for the next bind.
    binding_->Unbind();
    // Unbind closes the key, but the values stay stored.
    EXPECT_FALSE(binding_->host.KeyOpen());
    EXPECT_TRUE(simreg::GetValue(pluginKey, u"Gains").has_value());
}

}  // namespace
}  // namespace streamtest
