// The pump's mix and distribution of stream groups no client is attached
// to: the capture distribution only moves the read position, the playback
// mix leaves buffer A once it holds the silence word; a client that mixes in
// reaches the packets' buffer, and silence comes back when it leaves; the
// OUT packets of such a silent group are written as zeros without reading
// the channel buffers, and not at all where the request already holds zeros.
#include <gtest/gtest.h>

#include <simkernel.h>

#include <vector>

#include "channel_directory.h"
#include "client_channel.h"
#include "pump_rig.h"

namespace {

using pumprig::PumpRig;

// 8 ch / 96 kHz, 24-bit samples in 4-byte slots, pass-through: buffer A is
// the current buffer of every channel.
const pumprig::Shape& TestShape() { return pumprig::kShapes[1]; }

bool AllWords(const u32* words, u32 count, u32 value) {
    for (u32 i = 0; i < count; ++i) {
        if (words[i] != value) return false;
    }
    return true;
}

TEST(StreamingPump, GroupsWithoutClientsKeepSilenceAndTheDevicesSamples) {
    PumpRig rig;
    ASSERT_EQ(rig.Start(TestShape(), false), "");
    ChannelGroup& out = rig.Out()->group;
    ChannelGroup& in = rig.In()->group;
    for (u32 i = 0; i < 3; ++i) rig.Period();
    const u32 period = TestShape().rate / 1000;
    // Each period ends with both positions at the period's samples: the
    // skipped steps still account for every frame.
    const u32 closed = rig.Engine()->pumpPeriods;
    rig.PreparePeriod();
    rig.RunPump();
    EXPECT_EQ(rig.Engine()->pumpPeriods, closed + 1);
    EXPECT_EQ(in.readPosition, period);
    EXPECT_EQ(in.writePosition, period);
    for (u32 c = 0; c < out.tableCount; ++c) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(AllWords(out.channelTable[c].samplesA, out.bufferCapacity, out.layout.silenceWord));
        // The capture side still carries the device's samples: its words
        // are the slots of the last IN packets, not silence.
        EXPECT_FALSE(AllWords(in.channelTable[c].current, period, 0));
    }
    // Once silent, buffer A is not filled again while no client is attached.
    out.channelTable[0].samplesA[1] = 0x12345600;
    rig.Period();
    EXPECT_EQ(out.channelTable[0].samplesA[1], 0x12345600u) << "mixed although nothing mixes in";
    out.channelTable[0].samplesA[1] = out.layout.silenceWord;
    rig.Stop();
}

TEST(StreamingPump, AClientMixingInReachesBufferAAndSilenceReturnsWhenItLeaves) {
    PumpRig rig;
    ASSERT_EQ(rig.Start(TestShape(), false), "");
    ChannelGroup& out = rig.Out()->group;
    AudioChannel* channel = out.First();
    ASSERT_NE(channel, nullptr);
    const u32 period = TestShape().rate / 1000;
    for (u32 i = 0; i < 2; ++i) rig.Period();
    ASSERT_TRUE(out.silentBufferA);

    // An ASIO client channel started on the first channel, its ring full of
    // one sample.
    ChannelDirectoryEntry* const before = channel->directoryEntry;
    ChannelDirectoryEntry entry(nullptr, ChannelDirectoryIdentity{});
    entry.BindChannel(channel);
    std::vector<u32> ring(4 * period, 0x10000000u);
    ClientChannel client(nullptr, false);
    client.SelectConverters(false);
    client.ringStart = ring.data();
    client.ringEnd = ring.data() + ring.size();
    client.current = ring.data();
    client.directoryEntry = &entry;
    entry.AddStarted(&client);
    EXPECT_EQ(out.clientCount, 1u);
    rig.Period();
    EXPECT_TRUE(AllWords(channel->SamplesA(), period, 0x10000000u)) << "the client's samples";
    EXPECT_FALSE(out.silentBufferA);

    // It leaves: the next period is silent again.
    entry.RemoveStarted(&client);
    EXPECT_EQ(out.clientCount, 0u);
    entry.BindChannel(nullptr);
    channel->directoryEntry = before;
    rig.Period();
    EXPECT_TRUE(AllWords(channel->SamplesA(), out.bufferCapacity, out.layout.silenceWord));
    rig.Stop();
}

// Whether every byte is 0.
bool AllZero(const std::vector<u8>& bytes) {
    for (u8 b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

// Every word of every channel's buffer A.
void FillBuffersA(ChannelGroup& group, u32 word) {
    for (u32 c = 0; c < group.tableCount; ++c) {
        for (u32 w = 0; w < group.bufferCapacity; ++w) group.channelTable[c].samplesA[w] = word;
    }
}

// Periods enough for the OUT requests filled now to reach the bus.
constexpr u32 kRequestsThrough = 40;

// Arms a meter on the group's first channel, which its mover then feeds.
void ArmFirstMeter(ChannelGroup& group, AudioChannel*& channel) {
    channel = group.First();
    ASSERT_NE(channel, nullptr);
    channel->ownedMeter = CreatePeakMeter(channel->identity.sampleFormatCode);
    ASSERT_NE(channel->ownedMeter, nullptr);
    channel->ownedMeter->SetSampleRate(TestShape().rate);
    channel->SetActiveMeter(channel->ownedMeter);
}

// Starts the rig with the DSP mixer or without, streams until the playback
// group's buffers A are marked silent, keeps the OUT packets in `packets`
// from then on and puts words in buffers A that they never hold while so
// marked: a packet built from the buffers carries them.
void StartSilentWithMarkedBuffersA(PumpRig& rig, bool mixer, std::vector<u8>& packets) {
    ASSERT_EQ(rig.Start(TestShape(), mixer), "");
    ChannelGroup& out = rig.Out()->group;
    for (u32 i = 0; i < 2; ++i) rig.Period();
    ASSERT_TRUE(out.silentBufferA);
    rig.KeepOutPackets(&packets);
    FillBuffersA(out, 0x12345600u);
}

TEST(StreamingPump, SilentPlaybackWritesZeroPacketsWithoutReadingTheChannelBuffers) {
    std::vector<u8> packets;  // outlives the rig that writes it
    PumpRig rig;
    ASSERT_NO_FATAL_FAILURE(StartSilentWithMarkedBuffersA(rig, false, packets));
    ChannelGroup& out = rig.Out()->group;
    for (u32 i = 0; i < kRequestsThrough; ++i) rig.Period();
    ASSERT_GT(packets.size(), 0u);
    EXPECT_TRUE(AllZero(packets)) << "the packets were built from the channel buffers";

    // A metered channel is fed by its mover: the packets are built from the
    // buffers again.
    AudioChannel* channel = nullptr;
    ASSERT_NO_FATAL_FAILURE(ArmFirstMeter(out, channel));
    packets.clear();
    for (u32 i = 0; i < kRequestsThrough; ++i) rig.Period();
    EXPECT_FALSE(AllZero(packets)) << "a metered channel's packets were not moved";
    channel->SetActiveMeter(nullptr);
    rig.KeepOutPackets(nullptr);
    FillBuffersA(out, out.layout.silenceWord);
    rig.Stop();
}

TEST(StreamingPump, SilentOutRequestsAlreadyHoldingZerosAreNotWrittenAgain) {
    PumpRig rig;
    ASSERT_EQ(rig.Start(TestShape(), false), "");
    ChannelGroup& out = rig.Out()->group;
    for (u32 i = 0; i < kRequestsThrough; ++i) rig.Period();
    ASSERT_TRUE(out.silentBufferA);
    std::vector<u8> packets;
    rig.KeepOutPackets(&packets);
    // The requests this period fills held zeros since their last use: a mark
    // put into them behind the pump's back stays, as nothing writes them.
    rig.PreparePeriod();
    u32 marked = 0;
    IntrusiveList& pending = rig.Out()->pendingList;
    for (void* r = pending.first; r != nullptr; r = pending.Next(r), ++marked) {
        static_cast<u8*>(static_cast<AudioIsoRequest*>(r)->dataAddress)[1] = 0x5A;
    }
    ASSERT_GT(marked, 0u);
    rig.RunPump();
    for (u32 i = 0; i < kRequestsThrough; ++i) rig.Period();
    EXPECT_FALSE(AllZero(packets)) << "zeros written over zeros";

    // Samples through the movers (a metered channel) make the requests'
    // bytes dirty; once silence returns every request is cleared again.
    FillBuffersA(out, 0x12345600u);
    AudioChannel* channel = nullptr;
    ASSERT_NO_FATAL_FAILURE(ArmFirstMeter(out, channel));
    for (u32 i = 0; i < kRequestsThrough; ++i) rig.Period();
    channel->SetActiveMeter(nullptr);
    for (u32 i = 0; i < kRequestsThrough; ++i) rig.Period();  // the samples' requests leave the bus
    packets.clear();
    for (u32 i = 0; i < kRequestsThrough; ++i) rig.Period();
    ASSERT_GT(packets.size(), 0u);
    EXPECT_TRUE(AllZero(packets)) << "samples left in the requests";
    rig.KeepOutPackets(nullptr);
    FillBuffersA(out, out.layout.silenceWord);
    rig.Stop();
}

TEST(StreamingPump, PlaybackThroughThePlugInIsMovedFromItsOutput) {
    // With the DSP mixer bound the packets come from its DevOut buffers,
    // whatever buffer A (its AppIn) is marked as: AppIn n reaches DevOut n
    // at unity, so words in buffer A reach the packets.
    std::vector<u8> packets;  // outlives the rig that writes it
    PumpRig rig;
    ASSERT_NO_FATAL_FAILURE(StartSilentWithMarkedBuffersA(rig, true, packets));
    ASSERT_TRUE(rig.MixerBound());
    ChannelGroup& out = rig.Out()->group;
    for (u32 i = 0; i < kRequestsThrough; ++i) rig.Period();
    EXPECT_FALSE(AllZero(packets)) << "the plug-in's output did not reach the packets";
    rig.KeepOutPackets(nullptr);
    FillBuffersA(out, out.layout.silenceWord);
    rig.Stop();
}

}  // namespace
