// The recording fakes keep the rules of the side they stand in for, so tests
// built on them catch a caller that breaks the contract.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <ntstatus.h>

#include "fake_dsp_host.h"
#include "fake_dsp_plugin.h"
#include "fake_ks_callback.h"

namespace {

using contract_fakes::FakeDspPlugin;
using contract_fakes::FakeDspPluginFactory;
using contract_fakes::FakeDspPluginHost;
using contract_fakes::FakeKsCallback;

// ---------------------------------------------------------------------------
// Kernel-streaming callback: buffer hand-off
// ---------------------------------------------------------------------------

class FakeKsCallbackBuffers : public ::testing::Test {
protected:
    void SetUp() override {
        pin = callback.AddPin();
        // The tests below rely on these two frames: 8 bytes, then 4 bytes, queued in that order on
        // one pin.
        callback.QueueFrame(pin, {1, 2, 3, 4, 5, 6, 7, 8});
        callback.QueueFrame(pin, {9, 10, 11, 12});
    }

    FakeKsCallback callback;
    KsPin* pin = nullptr;
};

// The fake lends one buffer per pin at a time. A second GetBuffer on the same pin returns null
// even though a frame is still queued, while another pin lends on its own.
TEST_F(FakeKsCallbackBuffers, OnlyOneBufferPerPinIsOut) {
    KsStreamBuffer* first = callback.GetBuffer(pin);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Size, 8u);
    EXPECT_EQ(first->BytesUsed, 0u);
    // The 4-byte frame is still queued, yet null comes back because the first buffer has not been
    // released.
    EXPECT_EQ(callback.GetBuffer(pin), nullptr);
    EXPECT_TRUE(callback.IsLent(pin));

    // Another pin lends independently.
    KsPin* other = callback.AddPin();
    // QueueCaptureFrame takes only a size (4 here), so the other pin has a frame to lend.
    callback.QueueCaptureFrame(other, 4);
    EXPECT_NE(callback.GetBuffer(other), nullptr);
    // Refusing the second GetBuffer on the first pin is not recorded as a breach.
    EXPECT_TRUE(callback.Violations().empty());
}

// Releasing with BytesUsed still 0 hands the frame back unconsumed. The next GetBuffer lends the
// same data pointer and size again.
TEST_F(FakeKsCallbackBuffers, BytesUsedZeroGivesTheSameFrameAgain) {
    KsStreamBuffer* buffer = callback.GetBuffer(pin);
    ASSERT_NE(buffer, nullptr);
    PUCHAR data = buffer->Data;
    callback.ReleaseBuffer(pin, buffer);  // BytesUsed stays 0
    EXPECT_FALSE(callback.IsLent(pin));
    // Position counts the bytes consumed on the pin, so it stays 0 here.
    EXPECT_EQ(callback.Position(pin), 0u);

    KsStreamBuffer* again = callback.GetBuffer(pin);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Data, data);
    EXPECT_EQ(again->Size, 8u);
    EXPECT_EQ(again->Data[0], 1);
    // Both frames are still queued and none has completed.
    EXPECT_EQ(callback.QueuedFrames(pin), 2u);
    EXPECT_TRUE(callback.CompletedFrames(pin).empty());
}

// Position adds each frame's BytesUsed: 3 from the 8-byte frame, then all 4 of the next frame,
// giving 3 + 4 = 7.
TEST_F(FakeKsCallbackBuffers, UsedBytesCompleteTheFrameAndMoveOn) {
    KsStreamBuffer* buffer = callback.GetBuffer(pin);
    ASSERT_NE(buffer, nullptr);
    buffer->Data[0] = 0xAA;  // a capture client writes into the frame
    buffer->BytesUsed = 3;
    callback.ReleaseBuffer(pin, buffer);
    EXPECT_EQ(callback.Position(pin), 3u);
    ASSERT_EQ(callback.CompletedFrames(pin).size(), 1u);
    // The completed frame is cut to BytesUsed (3 of 8) and keeps what the client wrote, so byte 0
    // is 0xAA.
    EXPECT_EQ(callback.CompletedFrames(pin)[0], (std::vector<UCHAR>{0xAA, 2, 3}));

    KsStreamBuffer* next = callback.GetBuffer(pin);
    ASSERT_NE(next, nullptr);
    // The 4-byte frame comes next. The 5 unused bytes of the first frame are not offered again.
    EXPECT_EQ(next->Size, 4u);
    EXPECT_EQ(next->Data[0], 9);
    next->BytesUsed = next->Size;
    callback.ReleaseBuffer(pin, next);
    EXPECT_EQ(callback.Position(pin), 7u);
    // Null once both frames have completed and nothing is queued.
    EXPECT_EQ(callback.GetBuffer(pin), nullptr);  // no frame left
    EXPECT_TRUE(callback.Violations().empty());
}

// The caller may write BytesUsed only, and may only hand back what it got.
TEST_F(FakeKsCallbackBuffers, BreachesOfTheHandOffAreRecorded) {
    // Each breach is a captureless lambda, so it converts to a plain function pointer.
    struct Row {
        const char* what;
        void (*breach)(FakeKsCallback&, KsPin*, KsStreamBuffer*);
    };
    const Row rows[] = {
        {"size changed", [](FakeKsCallback& cb, KsPin* p, KsStreamBuffer* b) { b->Size = 2; cb.ReleaseBuffer(p, b); }},
        {"address changed",
         [](FakeKsCallback& cb, KsPin* p, KsStreamBuffer* b) { b->Data += 1; cb.ReleaseBuffer(p, b); }},
        {"stream pointer changed",
         [](FakeKsCallback& cb, KsPin* p, KsStreamBuffer* b) { b->StreamPointer = nullptr; cb.ReleaseBuffer(p, b); }},
        {"bytes used beyond size",
         [](FakeKsCallback& cb, KsPin* p, KsStreamBuffer* b) { b->BytesUsed = 9; cb.ReleaseBuffer(p, b); }},
        {"another buffer handed back",
         [](FakeKsCallback& cb, KsPin* p, KsStreamBuffer* b) {
             // The copy has the same field values but a different address. Handing back the copy
             // must be caught, so the fake tells buffers apart by more than their contents.
             KsStreamBuffer copy = *b;
             cb.ReleaseBuffer(p, &copy);
         }},
        {"released twice",
         [](FakeKsCallback& cb, KsPin* p, KsStreamBuffer* b) {
             // The first release is valid. Only the second one, of a buffer no longer lent, counts
             // as a breach.
             cb.ReleaseBuffer(p, b);
             cb.ReleaseBuffer(p, b);
         }},
        {"released on an unknown pin",
         [](FakeKsCallback& cb, KsPin*, KsStreamBuffer* b) { cb.ReleaseBuffer(nullptr, b); }},
    };
    // Each row uses a fresh callback and pin, so exactly one violation is expected per breach.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeKsCallback cb;
        KsPin* p = cb.AddPin();
        cb.QueueFrame(p, {1, 2, 3, 4, 5, 6, 7, 8});
        KsStreamBuffer* b = cb.GetBuffer(p);
        ASSERT_NE(b, nullptr);
        row.breach(cb, p, b);
        EXPECT_EQ(cb.Violations().size(), 1u);
    }
}

// A frame with no bytes throws invalid_argument and is not queued, so the pin has nothing to lend.
TEST(FakeKsCallbackPins, EmptyFramesAreRefused) {
    FakeKsCallback callback;
    KsPin* pin = callback.AddPin();
    EXPECT_THROW(callback.QueueFrame(pin, {}), std::invalid_argument);
    EXPECT_EQ(callback.GetBuffer(pin), nullptr);
}

// ---------------------------------------------------------------------------
// Kernel-streaming callback: filters
// ---------------------------------------------------------------------------

TEST(FakeKsCallbackFilters, FailedCreationLeavesNoHandle) {
    FakeKsCallback callback;
    auto blob = std::make_unique<KsFilterBlob>();
    // The filter record is zeroed first, so only the ChannelCount set below differs between the
    // calls.
    std::memset(blob.get(), 0, sizeof(KsFilterBlob));
    // The injected status makes the next CreateFilter fail with it.
    callback.SetCreateFilterFailure(STATUS_INSUFFICIENT_RESOURCES);
    // A non-null value that is never dereferenced. It shows whether a failed CreateFilter writes
    // its out parameter.
    KsFilter* sentinel = reinterpret_cast<KsFilter*>(std::uintptr_t{0x77});
    KsFilter* filter = sentinel;
    EXPECT_EQ(callback.CreateFilter(&filter, 42, blob.get()), STATUS_INSUFFICIENT_RESOURCES);
    // On failure the out parameter keeps the caller's value and no filter is added.
    EXPECT_EQ(filter, sentinel);
    EXPECT_EQ(callback.FilterCount(), 0u);

    // A status of 0 turns the injected failure off again.
    callback.SetCreateFilterFailure(0);
    blob->ChannelCount = 6;
    EXPECT_EQ(callback.CreateFilter(&filter, 43, blob.get()), 0);
    ASSERT_NE(filter, sentinel);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(callback.FilterCount(), 1u);
    // FilterOwner returns the second argument given to CreateFilter for that filter.
    EXPECT_EQ(callback.FilterOwner(0), 43u);
    // The fake keeps its own copy: the caller may free or reuse its record.
    blob->ChannelCount = 0;
    EXPECT_EQ(callback.FilterBlob(0).ChannelCount, 6u);
    // Both calls are counted, the failed one included.
    EXPECT_EQ(callback.CountOf(FakeKsCallback::Op::CreateFilter), 2u);
}

TEST(FakeKsCallbackFilters, DestroyOnlyWhatWasCreatedAndOnlyOnce) {
    FakeKsCallback callback;
    auto blob = std::make_unique<KsFilterBlob>();
    std::memset(blob.get(), 0, sizeof(KsFilterBlob));
    KsFilter* a = nullptr;
    KsFilter* b = nullptr;
    ASSERT_EQ(callback.CreateFilter(&a, 1, blob.get()), 0);
    ASSERT_EQ(callback.CreateFilter(&b, 2, blob.get()), 0);
    EXPECT_NE(a, b);
    // Destroying a live filter once is allowed: one stays live and no violation is recorded.
    callback.DestroyFilter(a);
    EXPECT_EQ(callback.LiveFilterCount(), 1u);
    EXPECT_TRUE(callback.Violations().empty());

    // A second destroy of a, a destroy of a filter never created and a jack notice with a null
    // filter are each one violation (3 in all). None of them changes the live count.
    callback.DestroyFilter(a);
    callback.DestroyFilter(reinterpret_cast<KsFilter*>(std::uintptr_t{0x99}));
    callback.NotifyJackChange(nullptr);
    EXPECT_EQ(callback.Violations().size(), 3u);
    EXPECT_EQ(callback.LiveFilterCount(), 1u);
}

// ---------------------------------------------------------------------------
// DSP plug-in host
// ---------------------------------------------------------------------------

TEST(FakeDspPluginHostValues, GetValueAnswersAsTheRegistryReadDoes) {
    // The reference bytes. Each row stores a prefix of them and compares what GetValue copies out.
    const UCHAR eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Row {
        const char* what;
        std::optional<std::vector<UCHAR>> stored;
        ULONG length;
        XSTATUS result;
        ULONG lengthRead;  // when result is 0
    };
    // With a 4-byte buffer, stored values of up to 7 bytes read back as at most 4 bytes with
    // success, 8 bytes give a buffer overflow status, and a length of 0 or one with the top bit
    // set is refused.
    const Row rows[] = {
        {"missing", std::nullopt, 4, static_cast<XSTATUS>(STATUS_OBJECT_NAME_NOT_FOUND), 0},
        {"exactly 4", std::vector<UCHAR>(eight, eight + 4), 4, 0, 4},
        {"shorter", std::vector<UCHAR>(eight, eight + 3), 4, 0, 3},
        {"empty", std::vector<UCHAR>{}, 4, 0, 0},
        {"5 bytes read as 4", std::vector<UCHAR>(eight, eight + 5), 4, 0, 4},
        {"7 bytes read as 4", std::vector<UCHAR>(eight, eight + 7), 4, 0, 4},
        {"8 bytes overflow", std::vector<UCHAR>(eight, eight + 8), 4, static_cast<XSTATUS>(STATUS_BUFFER_OVERFLOW), 0},
        {"length 0", std::vector<UCHAR>(eight, eight + 4), 0, static_cast<XSTATUS>(STATUS_INVALID_PARAMETER), 0},
        {"top bit", std::vector<UCHAR>(eight, eight + 4), 0x80000004u, static_cast<XSTATUS>(STATUS_INVALID_PARAMETER),
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeDspPluginHost host;
        // The value is stored under a mixed-case name and read back below in lower case, so names
        // match without regard to case.
        if (row.stored) host.Put(u"Mixer_SoftRampLengthMillisec", *row.stored);
        UCHAR buffer[8];
        // The 0xEE fill shows whether anything is written past lengthRead.
        std::memset(buffer, 0xEE, sizeof(buffer));
        // 0xDEAD shows that a failed GetValue leaves lengthRead untouched.
        ULONG lengthRead = 0xDEAD;
        EXPECT_EQ(host.GetValue(u"mixer_softramplengthmillisec", buffer, row.length, &lengthRead), row.result);
        if (row.result == 0) {
            EXPECT_EQ(lengthRead, row.lengthRead);
            EXPECT_EQ(std::memcmp(buffer, eight, row.lengthRead), 0);
            // For the empty row this checks buffer[0], so a zero-length read writes nothing.
            EXPECT_EQ(buffer[row.lengthRead], 0xEE);  // nothing beyond what was read
        } else {
            EXPECT_EQ(lengthRead, 0xDEADu);
        }
    }
}

// A null or empty name, or null data with a nonzero length, is refused by both calls and stores
// nothing.
TEST(FakeDspPluginHostValues, BadNamesAndBuffersAreRefused) {
    FakeDspPluginHost host;
    const UCHAR data[4] = {1, 0, 0, 0};
    UCHAR buffer[4];
    ULONG read = 0;
    EXPECT_EQ(host.SetValue(nullptr, data, 4), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(host.SetValue(u"", data, 4), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(host.SetValue(u"w_l8", nullptr, 4), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(host.GetValue(nullptr, buffer, 4, &read), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(host.GetValue(u"", buffer, 4, &read), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(host.GetValue(u"w_l8", nullptr, 4, &read), XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(host.ValueCount(), 0u);
    // An empty value with no data is a valid write.
    EXPECT_EQ(host.SetValue(u"w_l8", nullptr, 0), 0u);
    // The value is found under either spelling of the name.
    ASSERT_TRUE(host.Value(u"W_L8").has_value());
    EXPECT_TRUE(host.Value(u"w_l8")->empty());
    // Writes logs every SetValue call, the three refused ones included (3 + 1 = 4). GetValue calls
    // are not logged here.
    EXPECT_EQ(host.Writes().size(), 4u);
}

TEST(FakeDspPluginHostValues, InjectedWriteFailureTouchesOnlyThatName) {
    FakeDspPluginHost host;
    // The failure is tied to one name and matches the upper-case spelling used below.
    host.FailWrites(u"w_o8_i10", static_cast<XSTATUS>(STATUS_INSUFFICIENT_RESOURCES));
    const UCHAR unity[4] = {0, 0, 0, 1};
    EXPECT_EQ(host.SetValue(u"w_o0_i0", unity, 4), 0u);
    EXPECT_EQ(host.SetValue(u"W_O8_I10", unity, 4), static_cast<XSTATUS>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(host.SetValue(u"w_l8", unity, 4), 0u);
    EXPECT_FALSE(host.Value(u"w_o8_i10").has_value());
    // Only the two successful writes are stored; the failed name holds no value.
    EXPECT_EQ(host.ValueCount(), 2u);
    // Injecting status 0 lifts the failure for that name.
    host.FailWrites(u"w_o8_i10", 0);
    EXPECT_EQ(host.SetValue(u"w_o8_i10", unity, 4), 0u);
    EXPECT_EQ(host.Value(u"w_o8_i10"), (std::vector<UCHAR>{0, 0, 0, 1}));

    const auto writes = host.Writes();
    // The log keeps all four writes in order, the failed one with the caller's spelling and its
    // nonzero result.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1].name, u"W_O8_I10");
    EXPECT_NE(writes[1].result, 0u);
}

TEST(FakeDspPluginHostValues, CallCheckSeesEveryCall) {
    FakeDspPluginHost host;
    std::vector<std::string> seen;
    // The check gets the operation name on every call, the refused GetValue with a null name
    // included.
    host.SetCallCheck([&](const char* op) { seen.push_back(op); });
    UCHAR b[4] = {};
    ULONG n = 0;
    host.SetValue(u"a", b, 4);
    host.GetValue(u"a", b, 4, &n);
    host.GetValue(nullptr, b, 4, &n);
    EXPECT_EQ(seen, (std::vector<std::string>{"SetValue", "GetValue", "GetValue"}));
}

// ---------------------------------------------------------------------------
// DSP plug-in factory and instance
// ---------------------------------------------------------------------------

TEST(FakeDspPluginFactoryInstances, DestroyIgnoresItsArgumentAndCreateMayFail) {
    FakeDspPluginFactory factory;
    FakeDspPluginHost host;
    DspPluginInterface* first = factory.CreateInstance(&host);
    DspPluginInterface* second = factory.CreateInstance(&host);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, first);
    EXPECT_EQ(factory.Held(), second);
    // A second CreateInstance replaces the held instance without destroying the first, so both
    // stay live.
    EXPECT_EQ(factory.LiveCount(), 2u);  // the first is no longer held, nor destroyed

    // DestroyInstance ignores its argument and destroys the held instance (the second one). That
    // clears Held and the instance's host.
    factory.DestroyInstance(first);  // not the held one: the held one goes
    EXPECT_EQ(factory.Held(), nullptr);
    EXPECT_EQ(factory.LiveCount(), 1u);
    EXPECT_EQ(factory.Instances()[1]->Ops().back(), FakeDspPlugin::Op::Destroy);
    EXPECT_EQ(factory.Instances()[1]->Host(), nullptr);
    // With nothing held, DestroyInstance does nothing, even with a null argument.
    factory.DestroyInstance(nullptr);  // nothing held: nothing happens
    EXPECT_EQ(factory.LiveCount(), 1u);

    factory.SetCreateFails(true);
    EXPECT_EQ(factory.CreateInstance(&host), nullptr);
    // A failed creation returns null and adds no instance.
    EXPECT_EQ(factory.Instances().size(), 2u);
}

TEST(FakeDspPluginFactoryInstances, SetupRunsBeforeTheHostSeesTheInstance) {
    FakeDspPluginFactory factory;
    // The setup callback runs inside CreateInstance, so the first calls already see its version
    // and Init result. A null host is accepted.
    factory.SetInstanceSetup([](FakeDspPlugin& p) {
        p.SetVersion(0x0006000A);
        p.SetInitResult(XSTATUS_NOT_SUPPORTED);
    });
    DspPluginInterface* plugin = factory.CreateInstance(nullptr);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->GetVersion(), 0x0006000Au);
    EXPECT_EQ(plugin->Init(1, 2), XSTATUS_NOT_SUPPORTED);
}

// Breaches of the host's call rules are recorded; none touches memory the
// host did not give.
TEST(FakeDspPluginRules, HostBreachesAreRecorded) {
    // Four-sample channels. nullChannel has a null second entry, which the null-pointer row passes
    // as its application-output list.
    LONG a0[4] = {}, a1[4] = {};
    LONG* two[2] = {a0, a1};
    LONG* one[1] = {a0};
    LONG* nullChannel[2] = {a0, nullptr};
    // A nonzero byte, used as a handle context that has not been zeroed.
    UCHAR dirty = 1;
    struct Row {
        const char* what;
        void (*run)(FakeDspPlugin&, LONG* const*, LONG* const*, LONG* const*, UCHAR*);
    };
    const Row rows[] = {
        {"process without processor",
         [](FakeDspPlugin& p, LONG* const* two, LONG* const* one, LONG* const*, UCHAR*) {
             p.ProcessCaptureInt32(two, two, one, 4);
         }},
        {"frames beyond capacity",
         [](FakeDspPlugin& p, LONG* const* two, LONG* const* one, LONG* const*, UCHAR*) {
             // The sixth argument, 3, is the frame capacity, so processing 4 frames is one breach.
             p.CreateProcessor(2, 2, 1, 1, 48000, 3, 24, 24, 1, 1);
             p.ProcessPlaybackInt32(two, one, two, 4);
         }},
        {"float call on an integer processor",
         [](FakeDspPlugin& p, LONG* const*, LONG* const*, LONG* const*, UCHAR*) {
             // Arguments 1, 1 at the end make an integer processor, so a float process call is the
             // breach.
             p.CreateProcessor(2, 2, 1, 1, 48000, 4, 24, 24, 1, 1);
             float* f[2] = {nullptr, nullptr};
             p.ProcessCaptureFloat(f, f, f, 4);
         }},
        {"null channel pointer",
         [](FakeDspPlugin& p, LONG* const* two, LONG* const* one, LONG* const* bad, UCHAR*) {
             p.CreateProcessor(2, 2, 1, 1, 48000, 4, 24, 24, 1, 1);
             p.ProcessCaptureInt32(two, bad, one, 4);
         }},
        {"second processor",
         [](FakeDspPlugin& p, LONG* const*, LONG* const*, LONG* const*, UCHAR*) {
             p.CreateProcessor(2, 2, 1, 1, 48000, 4, 24, 24, 1, 1);
             p.CreateProcessor(2, 2, 1, 1, 48000, 4, 24, 24, 1, 1);
         }},
        {"context not zeroed at open",
         [](FakeDspPlugin& p, LONG* const*, LONG* const*, LONG* const*, UCHAR* dirty) { p.OpenHandle(dirty); }},
        {"close of a handle never opened",
         [](FakeDspPlugin& p, LONG* const*, LONG* const*, LONG* const*, UCHAR* dirty) { p.CloseHandle(dirty); }},
        {"property call without context",
         [](FakeDspPlugin& p, LONG* const*, LONG* const*, LONG* const*, UCHAR*) {
             UCHAR block[8] = {};
             p.GetProperty(nullptr, block, 8);
         }},
    };
    // A fresh plug-in per row means each row's breach is the only violation recorded.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeDspPlugin plugin(nullptr);
        row.run(plugin, two, one, nullChannel, &dirty);
        EXPECT_EQ(plugin.Violations().size(), 1u);
    }
    // a0 is still zero after every row.
    EXPECT_EQ(a0[0], 0);
}

TEST(FakeDspPluginRules, ProcessorLifeAndFailedCreation) {
    FakeDspPlugin plugin(nullptr);
    // Creation fails with the injected status and leaves no processor.
    plugin.SetCreateProcessorResult(XSTATUS_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(plugin.CreateProcessor(2, 2, 0, 0, 48000, 64, 24, 754, 1, 2), XSTATUS_FORMAT_NOT_SUPPORTED);
    EXPECT_FALSE(plugin.HasProcessor());
    plugin.SetCreateProcessorResult(0);
    // The last two arguments 2, 2 give a processor whose typeA is the float type.
    EXPECT_EQ(plugin.CreateProcessor(2, 2, 0, 0, 48000, 64, 754, 754, 2, 2), 0u);
    ASSERT_TRUE(plugin.HasProcessor());
    EXPECT_EQ(plugin.CurrentProcessor().typeA, DSP_PLUGIN_TYPE_FLOAT);

    float in0[64], in1[64], out0[64], out1[64];
    for (int i = 0; i < 64; ++i) {
        in0[i] = static_cast<float>(i) / 64.0f;
        in1[i] = -1.0f;
        out0[i] = out1[i] = 99.0f;
    }
    float* appIn[2] = {in0, in1};
    float* devOut[2] = {out0, out1};
    // With a null virtual-input list, each device output channel takes the matching application
    // input channel.
    plugin.ProcessPlaybackFloat(appIn, nullptr, devOut, 64);
    EXPECT_EQ(std::memcmp(out0, in0, sizeof(in0)), 0);
    // Channel 1 is copied as well, so out1 holds in1's -1.0 instead of the 99.0 fill.
    EXPECT_EQ(out1[63], -1.0f);
    plugin.DestroyProcessor();
    EXPECT_FALSE(plugin.HasProcessor());
    EXPECT_TRUE(plugin.Violations().empty());
}

}  // namespace
