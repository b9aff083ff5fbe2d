// Channels and groups: names, statistics records, sample buffers (size,
// alignment, the second buffer, a failed allocation), the plug-in buffer
// lists with their 64-entry limit, the mover table, and the release of
// everything a channel owns.
#include <audio_channel.h>
#include <channel_group.h>
#include <sample_convert.h>

#include <cstring>
#include <memory>

#include <string>

#include "streaming_test_support.h"

namespace streamtest {
namespace {

// KernelTest is the fixture that, as noted below, checks that no pool is left after each test.
class ChannelTest : public KernelTest {};

std::u16string NameOf(const AudioChannel* c) { return c->Name(); }

TEST_F(ChannelTest, ChannelsWithoutANameAreNamedFromDirectionAndIndex) {
    struct Row {
        const char* name;
        bool input;
        u32 index;
        const WCHAR* given;
        std::u16string expected;
    } rows[] = {
        {"first input channel", true, 0, nullptr, u"IN 1"},
        {"eighth output channel", false, 7, nullptr, u"OUT 8"},
        {"an empty name also gives the default", true, 2, u"", u"IN 3"},
        {"a given name is copied", false, 0, u"Main L", u"Main L"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new channel already has a nonzero id and is exposed before any identity is set.
        AudioChannel* c = NewPoolObject<AudioChannel>(pooltag::kGeneral, nullptr, row.input, false);
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c->id, 0u);
        EXPECT_EQ(c->identity.exposed, 1);
        // The fifth identity field is the exposed flag and the sixth the hidden flag, as the
        // statistics test reads back. A default name numbers from 1, so index 7 gives "OUT 8".
        EXPECT_EQ(c->SetIdentity(ChannelIdentity{row.index, row.index * 3, 24, 24, 1, 0}, row.given), XSTATUS_SUCCESS);
        EXPECT_EQ(NameOf(c), row.expected);
        EXPECT_EQ(c->identity.byteOffset, row.index * 3);
        c->Destroy();
    }
}

TEST_F(ChannelTest, RenamingReplacesTheNameAndAFailedCopyReportsNoMemory) {
    AudioChannel* c = NewChannel(true, false, ChannelIdentity{0, 0, 16, 16, 1, 0});
    EXPECT_EQ(c->SetIdentity(c->identity, u"Mic"), XSTATUS_SUCCESS);
    EXPECT_EQ(NameOf(c), u"Mic");
    // One "KnSB" allocation after the rename shows the default name was freed when "Mic" replaced
    // it.
    EXPECT_EQ(PoolCount("KnSB"), 1u) << "the old name is freed";
    simk::InjectPoolFault(POOL_TAG('K', 'n', 'S', 'B'));
    EXPECT_EQ(c->SetIdentity(c->identity, u"Guitar"), XSTATUS_NO_MEMORY);
    simk::InjectPoolFault(POOL_TAG('K', 'n', 'S', 'B'));
    // A null name also needs a string allocation for the default name, so it fails the same way
    // under the fault.
    EXPECT_EQ(c->SetIdentity(c->identity, nullptr), XSTATUS_NO_MEMORY);
    c->Destroy();
}

TEST_F(ChannelTest, StatisticsRecordsGoToTheirListAndFullListsTakeNoMore) {
    auto lists = std::make_unique<ChannelStatisticsLists>();
    std::memset(lists.get(), 0, sizeof(*lists));
    std::vector<AudioChannel*> made;
    // Each channel's byte offset is 4 times its index and hidden alternates with the index's low
    // bit, so odd indices are hidden.
    auto add = [&](bool input, bool isVirtual, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            AudioChannel* c = NewChannel(input, isVirtual, ChannelIdentity{i, i * 4, 24, 32, 1, static_cast<u8>(i & 1)});
            c->GetStatistics(lists.get());
            made.push_back(c);
        }
    };
    add(true, false, 65);
    add(false, false, 2);
    add(true, true, 25);
    add(false, true, 24);
    // Stream lists hold at most 64 records and virtual lists at most 24. Records beyond the limit
    // are dropped without error.
    EXPECT_EQ(lists->streamInput.count, 64u) << "the 65th stream input channel is left out";
    EXPECT_EQ(lists->streamOutput.count, 2u);
    EXPECT_EQ(lists->virtualInput.count, 24u) << "the 25th virtual input channel is left out";
    EXPECT_EQ(lists->virtualOutput.count, 24u);
    // Record 5 has byte offset 20 (5 × 4), hidden 1 because 5 is odd, and the default name "IN 6".
    const ChannelStatisticsRecord& r = lists->streamInput.records[5];
    EXPECT_EQ(r.input, 1u);
    EXPECT_EQ(r.exposed, 1u);
    EXPECT_EQ(r.index, 5u);
    EXPECT_EQ(r.byteOffset, 20u);
    EXPECT_EQ(r.bitResolution, 24u);
    EXPECT_EQ(r.hidden, 1u);
    EXPECT_EQ(std::u16string(r.name), u"IN 6");
    EXPECT_EQ(lists->streamOutput.records[1].input, 0u);

    // A long name is cut to 39 characters and terminated.
    const std::u16string longName(60, u'x');
    made[0]->SetIdentity(made[0]->identity, longName.c_str());
    // The lists are cleared again, so record 0 of the stream input list holds made[0] alone.
    std::memset(lists.get(), 0, sizeof(*lists));
    made[0]->GetStatistics(lists.get());
    EXPECT_EQ(std::u16string(lists->streamInput.records[0].name), longName.substr(0, 39));
    for (AudioChannel* c : made) c->Destroy();
}

// Capacity rounds the frame count up to a multiple of 4 words: 58 gives 60 and 65 gives 68. The
// allocation is (frames + 6) × 4 bytes. For 61 frames that is 268 bytes, which is exactly 64 words
// (256 bytes) plus up to 12 bytes of slack to reach 16-byte alignment.
TEST_F(ChannelTest, SampleBuffersHoldThePeriodRoundedToFourWordsAndStartAligned) {
    struct Row {
        u32 frames;
        u32 capacity;
    } rows[] = {{64, 64}, {58, 60}, {1, 4}, {0, 0}, {61, 64}, {62, 64}, {63, 64}, {65, 68}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frames);
        SampleBuffer b;
        b.Clear();
        ASSERT_TRUE(b.Allocate(row.frames));
        EXPECT_EQ(b.capacity, row.capacity);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.start) % 16, 0u);
        EXPECT_EQ(b.allocationBytes, (row.frames + 6) * 4);
        EXPECT_EQ(b.poolType, NonPagedPoolNx);
        // The whole capacity lies inside the allocation.
        EXPECT_LE(reinterpret_cast<u8*>(b.start + b.capacity),
                  static_cast<u8*>(b.allocation) + b.allocationBytes);
        // The whole capacity is zeroed on allocation.
        for (u32 i = 0; i < b.capacity; ++i) ASSERT_EQ(b.start[i], 0u);
        b.Free();
        EXPECT_TRUE(b.IsEmpty());
        // Free empties the buffer and resets its pool type to kNoPool, so Free can tell an
        // unallocated buffer apart.
        EXPECT_EQ(b.poolType, SampleBuffer::kNoPool);
    }
}

// With a plug-in, a stream channel gets buffer B and its clients read B. A virtual channel gets
// only A. "SMPB" counts 3 buffers: s's A and B plus v's A.
TEST_F(ChannelTest, SecondBufferOnlyForStreamChannelsWhileAPlugInIsBound) {
    ChannelGroup stream;
    ChannelGroup virtuals;
    AudioChannel* s = NewChannel(true, false, ChannelIdentity{0, 0, 24, 24, 1, 0});
    AudioChannel* v = NewChannel(true, true, ChannelIdentity{0, 0, 24, 32, 1, 0});
    stream.Append(s);
    virtuals.Append(v);
    EXPECT_EQ(stream.AllocateSampleBuffers(64, true), XSTATUS_SUCCESS);
    EXPECT_EQ(virtuals.AllocateSampleBuffers(64, true), XSTATUS_SUCCESS);
    EXPECT_FALSE(s->bufferB.IsEmpty());
    EXPECT_EQ(s->CurrentBuffer(), &s->bufferB);
    EXPECT_TRUE(v->bufferB.IsEmpty());
    EXPECT_EQ(v->CurrentBuffer(), &v->bufferA);
    EXPECT_EQ(PoolCount("SMPB"), 3u);
    // Without a plug-in the second buffer goes away.
    EXPECT_EQ(stream.AllocateSampleBuffers(32, false), XSTATUS_SUCCESS);
    EXPECT_TRUE(s->bufferB.IsEmpty());
    EXPECT_EQ(s->CurrentBuffer(), &s->bufferA);
    EXPECT_EQ(stream.bufferCapacity, 32u);
    EXPECT_EQ(PoolCount("SMPB"), 2u);
    // Channels are removed from their groups before Destroy, so the groups never hold freed
    // channels.
    stream.channels.Remove(s);
    virtuals.channels.Remove(v);
    s->Destroy();
    v->Destroy();
}

TEST_F(ChannelTest, AFailedAllocationReleasesThatChannelsBuffersAndStopsTheGroup) {
    ChannelGroup g;
    // A 12-byte frame holds four channels of 3 bytes at offsets 0, 3, 6 and 9. Code 24 with 3-byte
    // subslots and 24 bits selects the 3-byte movers with mask 0xFFFFFF00.
    g.layout = StreamLayout{1, 1, 12, 24, 3, 24, 0};
    ASSERT_EQ(g.SelectMovers(), XSTATUS_SUCCESS);
    std::vector<AudioChannel*> cs;
    for (u32 i = 0; i < 4; ++i) {
        cs.push_back(NewChannel(true, false, ChannelIdentity{i, i * 3, 24, 24, 1, 0}));
        g.Append(cs.back());
    }
    ASSERT_EQ(g.AllocateSampleBuffers(48, true), XSTATUS_SUCCESS);
    // Channel 0 gets A and B, channel 1 gets A, then B fails.
    simk::InjectPoolFault(pooltag::kSampleBuffer, 3, 1);
    EXPECT_EQ(g.AllocateSampleBuffers(48, true), XSTATUS_NO_MEMORY);
    EXPECT_FALSE(cs[0]->bufferA.IsEmpty());
    EXPECT_FALSE(cs[0]->bufferB.IsEmpty());
    EXPECT_TRUE(cs[1]->bufferA.IsEmpty()) << "the failing channel keeps nothing";
    EXPECT_TRUE(cs[1]->bufferB.IsEmpty());
    EXPECT_EQ(cs[1]->CurrentBuffer(), &cs[1]->bufferA);
    // A failed allocation leaves the group's capacity at 0, which the next lines show keeps the
    // movers idle.
    EXPECT_EQ(g.bufferCapacity, 0u);
    // The movers touch nothing until an allocation succeeds.
    std::vector<u8> packet(12 * 8, 0x55);
    // Capture of 8 frames changes nothing while the capacity is 0.
    g.Capture(packet.data(), 8);
    EXPECT_EQ(g.writePosition, 0u);
    simk::ClearFaults();
    ASSERT_EQ(g.AllocateSampleBuffers(48, false), XSTATUS_SUCCESS);
    g.Capture(packet.data(), 8);
    EXPECT_EQ(g.writePosition, 8u);
    // Channel 3's three 0x55 bytes land in the top 24 bits of the sample with the low byte zero,
    // giving 0x55555500.
    EXPECT_EQ(cs[3]->bufferA.start[7], 0x55555500u);
    for (AudioChannel* c : cs) {
        g.channels.Remove(c);
        c->Destroy();
    }
}

TEST_F(ChannelTest, PlugInListsTakeEachKindOfChannelAndLeaveTheSixtyFifthOut) {
    // Counts are cleared each round with ClearCounts, so the second round proves registration can
    // be repeated.
    auto table = std::make_unique<PluginChannelTable>();
    std::memset(table.get(), 0, sizeof(*table));
    ChannelGroup in, out, vin, vout;
    std::vector<AudioChannel*> made;
    auto fill = [&](ChannelGroup& g, bool input, bool isVirtual, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            made.push_back(NewChannel(input, isVirtual, ChannelIdentity{i, i * 4, 24, 24, 1, 0}));
            g.Append(made.back());
        }
        ASSERT_EQ(g.AllocateSampleBuffers(16, true), XSTATUS_SUCCESS);
    };
    // 65 stream inputs exceed the 64-entry lists by one. Every group is allocated with a plug-in
    // bound, so stream channels get both buffers.
    fill(in, true, false, 65);
    fill(out, false, false, 2);
    fill(vin, true, true, 1);
    fill(vout, false, true, 1);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        table->ClearCounts();
        for (ChannelGroup* g : {&out, &in, &vout, &vin}) {
            for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) c->RegisterProcessingBuffers(table.get());
        }
        // The 65th input is counted nowhere, so the input count, devIn and appOut all stop at 64.
        EXPECT_EQ(table->streamInputChannels, 64u);
        EXPECT_EQ(table->devIn.count, 64u);
        EXPECT_EQ(table->appOut.count, 64u);
        EXPECT_EQ(table->streamOutputChannels, 2u);
        EXPECT_EQ(table->virtualPlaybackChannels, 1u);
        EXPECT_EQ(table->virtualCaptureChannels, 1u);

        AudioChannel* o = out.First();
        // Output channels register A as the application input and B as the device output. Inputs
        // register A as the device input and B as the application output. Virtual outputs feed
        // virtIn and virtual inputs feed virtOut, each with buffer A only.
        EXPECT_EQ(table->appIn.buffers[0], reinterpret_cast<LONG*>(o->bufferA.start));
        EXPECT_EQ(table->devOut.buffers[0], reinterpret_cast<LONG*>(o->bufferB.start));
        AudioChannel* i0 = in.First();
        EXPECT_EQ(table->devIn.buffers[0], reinterpret_cast<LONG*>(i0->bufferA.start));
        EXPECT_EQ(table->appOut.buffers[0], reinterpret_cast<LONG*>(i0->bufferB.start));
        EXPECT_EQ(table->virtIn.buffers[0], reinterpret_cast<LONG*>(vout.First()->bufferA.start));
        EXPECT_EQ(table->virtOut.buffers[0], reinterpret_cast<LONG*>(vin.First()->bufferA.start));

        // The 65th input channel is in no list: nothing would fill its
        // buffer B, so its clients read buffer A, where the capture mover
        // put its samples.
        AudioChannel* last = made[64];
        EXPECT_EQ(last->CurrentBuffer(), &last->bufferA);
        EXPECT_EQ(in.First()->CurrentBuffer(), &in.First()->bufferB);
        // A new activation allocates again and registers again.
        for (ChannelGroup* g : {&in, &out}) ASSERT_EQ(g->AllocateSampleBuffers(16, true), XSTATUS_SUCCESS);
    }
    // Every channel is removed and destroyed, so the fixture's pool check finds nothing left.
    for (ChannelGroup* g : {&in, &out, &vin, &vout}) {
        while (AudioChannel* c = g->First()) {
            g->channels.Remove(c);
            c->Destroy();
        }
    }
}

TEST_F(ChannelTest, DestroyReleasesEverythingTheChannelOwns) {
    AudioChannel* c = NewChannel(false, false, ChannelIdentity{3, 12, 32, 32, 1, 0});
    ChannelGroup g;
    g.Append(c);
    // 100 frames with a plug-in gives the output channel both A and B, which is the "SMPB" count
    // of 2 below.
    ASSERT_EQ(g.AllocateSampleBuffers(100, true), XSTATUS_SUCCESS);
    c->ownedMeter = CreatePeakMeter(32);
    c->SetActiveMeter(c->ownedMeter);
    ASSERT_TRUE(c->soundDeviceBindings.Append(SoundDeviceBinding{nullptr, 3}));
    EXPECT_EQ(PoolCount("SMPB"), 2u);
    // "lbtb" is the single allocation behind the sound-device binding list appended above.
    EXPECT_EQ(PoolCount("lbtb"), 1u);
    EXPECT_EQ(PoolCount("KnSB"), 1u);
    EXPECT_EQ(PoolCount("KnKn"), 3u);  // the channel, its meter and the group's channel table
    g.channels.Remove(c);
    c->Destroy();
    // The fixture checks that no pool is left.
}

TEST_F(ChannelTest, MeterRateReachesEveryOwnedMeterAndResetsIt) {
    // Three channels of 24 bits in 3-byte slots, each given its own meter by ArmMeters.
    TestGroup t(GroupShape{24, 3, 24, 3});
    t.ArmMeters();
    t.channel(1)->SetActiveMeter(nullptr);  // disabled meters keep their state until then
    // 0x40000000 is half of full scale in Q31, so each meter holds a nonzero level and peak before
    // the rate is set.
    for (u32 i = 0; i < 3; ++i) t.channel(i)->ownedMeter->Feed(0x40000000);
    // Setting the rate resets Level and Peak on every owned meter, channel 1's included, whose
    // active meter was cleared.
    t.group().SetMeterSampleRate(96000);
    for (u32 i = 0; i < 3; ++i) {
        auto* m = static_cast<PeakMeterQ31*>(t.channel(i)->ownedMeter);
        EXPECT_EQ(m->Level(), 0);
        EXPECT_EQ(m->Peak(), 0);
        // The coefficient is the rate factor for the default decay at 96000 Hz, scaled by 2^31 and
        // truncated to i64.
        EXPECT_EQ(m->Coefficient(),
                  static_cast<i64>(static_cast<double>(PeakMeterRateFactor(FloatFromBits(kDefaultPeakMeterDecayBits),
                                                                           96000)) * 2147483648.0));
    }
}

// ---------------------------------------------------------------------------
// The mover table

TEST_F(ChannelTest, SelectMoversFollowsTheFormatTable) {
    using C = CaptureMover;
    using P = PlaybackMover;
    using G = GroupStep;
    // Each row gives the layout's sample format code, subslot bytes and bits, then the expected
    // status, the four expected operations and the mask. The mask keeps the top bits of each
    // sample: 24 bits gives 0xFFFFFF00, and 32 or 0 bits gives all ones.
    struct Row {
        u32 code;
        u32 subslot;
        u32 bits;
        XSTATUS status;
        C capture;
        P playback;
        G mixer;
        G distributor;
        u32 mask;
    } rows[] = {
        {8, 1, 8, 0, CaptureInt8, PlaybackInt8, MixPlaybackInt, DistributeCaptureInt, 0xFF000000},
        {16, 2, 16, 0, CaptureInt16, PlaybackInt16, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {16, 3, 16, 0, CaptureInt24, PlaybackInt24, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {24, 3, 24, 0, CaptureInt24, PlaybackInt24, MixPlaybackInt, DistributeCaptureInt, 0xFFFFFF00},
        {24, 4, 24, 0, CaptureInt32, PlaybackInt32, MixPlaybackInt, DistributeCaptureInt, 0xFFFFFF00},
        {32, 4, 32, 0, CaptureInt32, PlaybackInt32, MixPlaybackInt, DistributeCaptureInt, 0xFFFFFFFF},
        {16, 4, 16, 0, CaptureInt32, PlaybackInt32, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {8, 2, 8, 0, CaptureInt16, PlaybackInt16, MixPlaybackInt, DistributeCaptureInt, 0xFF000000},
        {24, 6, 24, 0, CaptureSilence, PlaybackMeterOnly, MixPlaybackInt, DistributeCaptureInt, 0xFFFFFF00},
        {16, 5, 16, 0, CaptureSilence, PlaybackMeterOnly, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {32, 0, 0, 0, CaptureSilence, PlaybackMeterOnly, MixPlaybackInt, DistributeCaptureInt, 0xFFFFFFFF},
        {754, 4, 32, 0, CaptureInt32, PlaybackCopy32, MixPlaybackFloat, DistributeCaptureFloat, 0xFFFFFFFF},
        {754, 8, 16, 0, CaptureInt32, PlaybackCopy32, MixPlaybackFloat, DistributeCaptureFloat, 0xFFFFFFFF},
        {755, 4, 32, 0, CaptureFloatToQ31, PlaybackQ31ToFloat, MixPlaybackInt, DistributeCaptureInt, 0xFFFFFFFF},
        {755, 4, 24, 0, CaptureFloatToQ31, PlaybackQ31ToFloat, MixPlaybackInt, DistributeCaptureInt, 0xFFFFFFFF},
        {1032, 4, 32, 0, CaptureInt32, PlaybackCopy32, MixPlaybackDsd32, DistributeCaptureDsd32, 0xFFFFFFFF},
        {1064, 8, 64, 0, CaptureDsd64, PlaybackDsd64, MixPlaybackDsd64, DistributeCaptureDsd64, 0xFFFFFFFF},
        {61937, 2, 16, 0, CaptureInt16, PlaybackInt16, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {61937, 4, 16, 0, CaptureInt16, PlaybackInt16, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {61937, 8, 16, 0, CaptureInt16, PlaybackInt16, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {61937, 10, 16, 0, CaptureInt16, PlaybackInt16, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {1061937, 2, 16, 0, CaptureInt16, PlaybackInt16, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {1061937, 4, 16, 0, CaptureInt32, PlaybackInt32, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {1061937, 8, 32, 0, CaptureInt32, PlaybackInt32, MixPlaybackInt, DistributeCaptureInt, 0xFFFFFFFF},
        {1061937, 10, 24, 0, CaptureInt32, PlaybackInt32, MixPlaybackInt, DistributeCaptureInt, 0xFFFFFF00},
        {1061937, 6, 16, 0, CaptureSilence, PlaybackMeterOnly, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {1061937, 3, 16, 0, CaptureSilence, PlaybackMeterOnly, MixPlaybackInt, DistributeCaptureInt, 0xFFFF0000},
        {0, 4, 32, XSTATUS_INVALID_DEVICE_CONFIG, CaptureSilence, PlaybackMeterOnly, MixPlaybackInt,
         DistributeCaptureInt, 0xFFFFFFFF},
        {20, 3, 20, XSTATUS_INVALID_DEVICE_CONFIG, CaptureSilence, PlaybackMeterOnly, MixPlaybackInt,
         DistributeCaptureInt, 0xFFFFFFFF},
        {61938, 2, 16, XSTATUS_INVALID_DEVICE_CONFIG, CaptureSilence, PlaybackMeterOnly, MixPlaybackInt,
         DistributeCaptureInt, 0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + " in " + std::to_string(row.subslot) + " bytes, " +
                     std::to_string(row.bits) + " bits");
        ChannelGroup g;
        // A group that had other movers before: selection starts afresh.
        g.captureMover = CaptureDsd64;
        g.playbackMixer = MixPlaybackDsd64;
        g.sampleMask = 0x12345678;
        // The frame is two channels of one subslot each, so a 3-byte subslot gives a 6-byte frame.
        g.layout = StreamLayout{1, 2, 2 * row.subslot, row.code, row.subslot, row.bits, 0};
        // Rows that fail still expect the default operations and mask 0xFFFFFFFF. Selection
        // therefore overwrites the preset values even when it reports an error.
        EXPECT_EQ(g.SelectMovers(), row.status);
        EXPECT_EQ(g.captureMover, row.capture);
        EXPECT_EQ(g.playbackMover, row.playback);
        EXPECT_EQ(g.playbackMixer, row.mixer);
        EXPECT_EQ(g.captureDistributor, row.distributor);
        EXPECT_EQ(g.sampleMask, row.mask);
    }
}

TEST_F(ChannelTest, NewGroupsHaveTheDefaultOperationsAndVirtualGroupsTakeTheirClientPair) {
    ChannelGroup g;
    // A new group starts with the silent capture mover, the meter-only playback mover, the integer
    // client pair, all-ones mask and no buffers.
    EXPECT_EQ(g.captureMover, CaptureSilence);
    EXPECT_EQ(g.playbackMover, PlaybackMeterOnly);
    EXPECT_EQ(g.playbackMixer, MixPlaybackInt);
    EXPECT_EQ(g.captureDistributor, DistributeCaptureInt);
    EXPECT_EQ(g.sampleMask, 0xFFFFFFFFu);
    EXPECT_EQ(g.bufferCapacity, 0u);
    // True switches only the mixer and distributor to the float pair and leaves the capture mover
    // as it was. False restores the integer pair.
    g.SelectClientOperations(true);
    EXPECT_EQ(g.playbackMixer, MixPlaybackFloat);
    EXPECT_EQ(g.captureDistributor, DistributeCaptureFloat);
    EXPECT_EQ(g.captureMover, CaptureSilence);
    g.SelectClientOperations(false);
    EXPECT_EQ(g.playbackMixer, MixPlaybackInt);
    EXPECT_EQ(g.captureDistributor, DistributeCaptureInt);
}

}  // namespace
}  // namespace streamtest
