// Playback mixers and capture distributors: saturation after every
// addition, ASIO and kernel-streaming sources in one accumulator (ASIO
// first), float and integer clients on integer and float channels, ring
// wrap-around, DSD with its idle pattern and two words per frame, meters of
// virtual channels; and a sweep that holds the channel-by-channel ASIO part
// to the frame-by-frame order of the model, ring pointers included.
#include <channel_directory.h>
#include <channel_group.h>
#include <client_channel.h>
#include <ks_stream_client.h>
#include <sample_convert.h>
#include <sound_device.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "fake_ks_callback.h"
#include "streaming_test_support.h"

namespace streamtest {
namespace {

using contract_fakes::FakeKsCallback;

constexpr i32 kMax = 0x7FFFFFFF;
constexpr i32 kMin = static_cast<i32>(0x80000000u);

// An ASIO client's buffer of two halves with its client channel.
class AsioRing {
public:
    // The ring's client channel points into words_ through ringStart, ringEnd (one past the last
    // word) and current, so words_ must never be resized after construction or those pointers
    // would dangle. The cursor starts at word 0.
    AsioRing(u32 words, bool floatClient) : words_(words, 0), channel_(nullptr, false) {
        channel_.SelectConverters(floatClient);
        channel_.ringStart = words_.data();
        channel_.ringEnd = words_.data() + words;
        channel_.current = words_.data();
    }
    ClientChannel* channel() { return &channel_; }
    std::vector<u32>& words() { return words_; }
    void Fill(u32 w) { std::fill(words_.begin(), words_.end(), w); }
    // Gives the client's position as a word offset from the ring start, which is what the mixer
    // and distributor advance. For example, an 8-word ring read from word 6 for five frames
    // reports 3.
    u32 Cursor() const { return static_cast<u32>(channel_.current - words_.data()); }

private:
    std::vector<u32> words_;
    ClientChannel channel_;
};

// A channel directory entry bound to a channel, with client channels
// started on it.
class Entry {
public:
    // Links the directory entry and the channel both ways: the entry names the channel, and the
    // channel's directoryEntry points back here. An Entry must therefore outlive every Mix or
    // Distribute on that channel.
    explicit Entry(AudioChannel* c) : entry_(nullptr, ChannelDirectoryIdentity{}) {
        entry_.channel = c;
        c->directoryEntry = &entry_;
    }
    // Appending fixes the list order in which the mixer adds clients and the distributor fills
    // them. The DSD test relies on this order when it reads only the first client started.
    void Start(AsioRing& ring) {
        ring.channel()->directoryEntry = &entry_;
        entry_.startedClients.Append(ring.channel());
    }

private:
    ChannelDirectoryEntry entry_;
};

class MixerTest : public KernelTest {
protected:
    void TearDown() override {
        // The streamed message, and so front(), is only evaluated when the expectation fails, that
        // is, when the list is not empty.
        EXPECT_TRUE(ks.Violations().empty()) << ks.Violations().front();
        KernelTest::TearDown();
    }

    // A running render or capture stream client of `device` over a PCM 32
    // pin with one stream channel per device channel.
    std::unique_ptr<KsStreamClient> RunningClient(SoundDevice& device, bool input, u32 channels, KsPin** pinOut) {
        // Builds an identity channel map: stream channel i is device channel i, and every unused
        // slot is KS_CHANNEL_MAP_NONE. The device's runningClients list keeps a raw pointer to the
        // returned client, so each test removes it before the unique_ptr is destroyed.
        KsPin* pin = ks.AddPin();
        auto k = std::make_unique<KsStreamClient>(nullptr, input, &ks, pin);
        KsChannelMap map{};
        map.DeviceChannels = channels;
        map.StreamChannels = channels;
        for (LONG& e : map.Map) e = KS_CHANNEL_MAP_NONE;
        for (u32 i = 0; i < channels; ++i) map.Map[i] = static_cast<LONG>(i);
        EXPECT_EQ(k->PrepareSampleExchange(KS_PIN_FORMAT_PCM32, map), STATUS_SUCCESS);
        k->soundDevice = &device;
        device.runningClients.Append(k.get());
        *pinOut = pin;
        return k;
    }

    FakeKsCallback ks;
};

// Serialises words little-endian, four bytes each, as a PCM 32 pin buffer carries them. For
// example, 0x01020304 becomes 04 03 02 01.
std::vector<UCHAR> Words(std::initializer_list<u32> words) {
    std::vector<UCHAR> bytes;
    for (u32 w : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<UCHAR>(w >> (8 * i)));
    }
    return bytes;
}

// The third row tells per-step clamping apart from one wide sum. 0x7FFFFFFF + 0x7FFFFFFF clamps to
// 0x7FFFFFFF, then adding -0x40000000 gives 0x3FFFFFFF. An unclamped sum would be 0xBFFFFFFE,
// which would clamp to 0x7FFFFFFF instead.
TEST_F(MixerTest, IntegerClientsSaturateAfterEveryAddition) {
    struct Row {
        const char* name;
        std::vector<u32> clients;
        u32 expected;
    } rows[] = {
        {"no client: silence", {}, 0},
        {"two clients at 0x60000000", {0x60000000, 0x60000000}, 0x7FFFFFFF},
        {"clamped before the third addition", {0x7FFFFFFF, 0x7FFFFFFF, static_cast<u32>(-0x40000000)}, 0x3FFFFFFF},
        {"negative saturation", {0x80000000, 0xFFFFFFFF}, 0x80000000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestGroup t(GroupShape{24, 3, 24, 2, false});
        Entry entry(t.channel(1));
        // Rings are held through unique_ptr so that growing the vector never moves a ClientChannel
        // whose address is already in the entry's startedClients.
        std::vector<std::unique_ptr<AsioRing>> rings;
        for (u32 w : row.clients) {
            rings.push_back(std::make_unique<AsioRing>(16, false));
            rings.back()->Fill(w);
            entry.Start(*rings.back());
        }
        t.group().Mix(6);
        for (u32 i = 0; i < 6; ++i) {
            // Channel 0 has no directory entry and no clients, so it must stay at zero while
            // channel 1 carries the mix.
            EXPECT_EQ(Hex(t.channel(1)->bufferA.start[i]), Hex(row.expected));
            EXPECT_EQ(t.channel(0)->bufferA.start[i], 0u);
        }
        // writePosition advances by the frame count, here 6, whatever the number of clients,
        // including none.
        EXPECT_EQ(t.group().writePosition, 6u);
    }
}

TEST_F(MixerTest, FloatSourcesClampToOneAndEachKindOfClientConverts) {
    struct Row {
        const char* name;
        u32 code;           // the group's format: 754 float channels, 24 integer
        bool floatClients;
        std::vector<float> values;  // one client each, as the client writes them
        u32 expected;
    } rows[] = {
        {"two float sources of 0.75 on float channels", 754, true, {0.75f, 0.75f}, BitsFromFloat(1.0f)},
        {"float channels clamp below -1", 754, true, {-0.75f, -0.5f}, BitsFromFloat(-1.0f)},
        {"float client on integer channels", 24, true, {1.5f}, 0x7FFFFFFF},
        {"NaN from a float client is silence", 24, true, {std::nanf("")}, 0},
        {"float clients on integer channels saturate", 24, true, {0.75f, 0.75f}, 0x7FFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestGroup t(GroupShape{row.code, 4, 32, 1, false});
        Entry entry(t.channel(0));
        std::vector<std::unique_ptr<AsioRing>> rings;
        for (float v : row.values) {
            rings.push_back(std::make_unique<AsioRing>(8, row.floatClients));
            rings.back()->Fill(BitsFromFloat(v));
            entry.Start(*rings.back());
        }
        t.group().Mix(4);
        // Frame 3 is the last of the four mixed frames, so every earlier addition has already
        // happened.
        EXPECT_EQ(Hex(t.channel(0)->bufferA.start[3]), Hex(row.expected));
    }
    // An integer client on float channels arrives as a float.
    TestGroup t(GroupShape{754, 4, 32, 1, false});
    Entry entry(t.channel(0));
    AsioRing ring(8, false);
    // 0x40000000 is half of full scale in Q31, so it must arrive as 0.5f.
    ring.Fill(0x40000000);
    entry.Start(ring);
    t.group().Mix(2);
    EXPECT_EQ(FloatFromBits(t.channel(0)->bufferA.start[1]), 0.5f);
}

TEST_F(MixerTest, KsAndAsioSourcesAddIntoOneAccumulatorAsioFirst) {
    TestGroup t(GroupShape{32, 4, 32, 2, false});
    Entry entry(t.channel(0));
    // Both ASIO sources are full-scale positive on channel 0; the stream client supplies -0.5
    // there. The order of addition decides the result: ASIO first clamps to 0x7FFFFFFF and then
    // lands on 0x3FFFFFFF, whereas stream first would end clamped at 0x7FFFFFFF.
    AsioRing a(8, false), b(8, false);
    a.Fill(0x7FFFFFFF);
    b.Fill(0x7FFFFFFF);
    entry.Start(a);
    entry.Start(b);
    SoundDevice device;
    KsPin* pin = nullptr;
    auto k = RunningClient(device, false, 2, &pin);
    // Group channel 0 takes device channel 0 and group channel 1 takes device channel 1 of the
    // interleaved stream buffer.
    ASSERT_TRUE(t.channel(0)->soundDeviceBindings.Append(SoundDeviceBinding{&device, 0}));
    ASSERT_TRUE(t.channel(1)->soundDeviceBindings.Append(SoundDeviceBinding{&device, 1}));
    const u32 minusHalf = static_cast<u32>(-0x40000000);
    // Three interleaved frames of two channels, 24 bytes in all: -0.5 on device channel 0 and a
    // distinct marker per frame on device channel 1.
    ks.QueueFrame(pin, Words({minusHalf, 0x11111111, minusHalf, 0x22222222, minusHalf, 0x33333333}));
    t.group().Mix(3);
    for (u32 i = 0; i < 3; ++i) {
        // ASIO: 0x7FFFFFFF + 0x7FFFFFFF clamps, then the stream client's -0.5.
        EXPECT_EQ(Hex(t.channel(0)->bufferA.start[i]), Hex(0x3FFFFFFF));
    }
    EXPECT_EQ(t.channel(1)->bufferA.start[0], 0x11111111u);
    EXPECT_EQ(t.channel(1)->bufferA.start[2], 0x33333333u);
    EXPECT_EQ(ks.CompletedFrames(pin).size(), 1u) << "the buffer of three frames went back used up";
    // Unlinks the raw pointer held by the device before k is destroyed at scope end.
    device.runningClients.Remove(k.get());
}

TEST_F(MixerTest, ClientRingsWrapFromTheirEndToTheirStart) {
    TestGroup out(GroupShape{16, 2, 16, 1, false});
    Entry outEntry(out.channel(0));
    AsioRing ring(8, false);
    // Words 0x1000 through 0x8000, so each output word shows which ring slot it came from.
    for (u32 i = 0; i < 8; ++i) ring.words()[i] = 0x1000 * (i + 1);
    ring.channel()->current = ring.words().data() + 6;
    outEntry.Start(ring);
    out.group().Mix(5);
    const u32* a = out.channel(0)->bufferA.start;
    // From cursor 6 the mixer reads slots 6 and 7, wraps, and then reads slots 0 to 2.
    EXPECT_EQ(std::vector<u32>(a, a + 5), (std::vector<u32>{0x7000, 0x8000, 0x1000, 0x2000, 0x3000}));
    EXPECT_EQ(ring.Cursor(), 3u);
    out.group().Mix(5);
    // The second run reads slots 3 to 7 and so reaches ringEnd exactly; the pointer must be back
    // at ringStart rather than parked at the end.
    EXPECT_EQ(ring.Cursor(), 0u) << "a run that ends at the ring's end leaves the pointer at the start";

    TestGroup in(GroupShape{16, 2, 16, 1});
    Entry inEntry(in.channel(0));
    AsioRing intRing(6, false), floatRing(6, true);
    intRing.channel()->current = intRing.words().data() + 4;
    inEntry.Start(intRing);
    inEntry.Start(floatRing);
    // Channel frames are 0x80000000, 0x40000000, 0x80000000 and 0xC0000000, since 0x40000000 * 2
    // and * 3 wrap in u32.
    for (u32 i = 0; i < 4; ++i) in.channel(0)->bufferA.start[i] = i == 0 ? 0x80000000u : 0x40000000u * i;
    in.group().Distribute(4);
    // The integer client started at slot 4, so frames land in slots 4, 5, 0 and 1 and the cursor
    // ends at 2. Slots 2 and 3 keep their initial zeros.
    EXPECT_EQ(intRing.words(), (std::vector<u32>{0x80000000u, 0xC0000000u, 0, 0, 0x80000000u, 0x40000000u}));
    EXPECT_EQ(intRing.Cursor(), 2u);
    // The float client gets each Q31 frame converted: 0x80000000 is -1.0 and 0x40000000 is 0.5.
    EXPECT_EQ(FloatFromBits(floatRing.words()[0]), -1.0f);
    EXPECT_EQ(FloatFromBits(floatRing.words()[1]), 0.5f);
    EXPECT_EQ(floatRing.Cursor(), 4u);
    EXPECT_EQ(in.group().readPosition, 4u);
}

TEST_F(MixerTest, DistributorsHandFloatChannelsToBothKindsOfClients) {
    TestGroup in(GroupShape{754, 4, 32, 1});
    Entry entry(in.channel(0));
    AsioRing intRing(4, false), floatRing(4, true);
    entry.Start(intRing);
    entry.Start(floatRing);
    in.channel(0)->bufferA.start[0] = BitsFromFloat(0.5f);
    in.channel(0)->bufferA.start[1] = BitsFromFloat(-3.0f);
    in.channel(0)->bufferA.start[2] = BitsFromFloat(std::nanf(""));
    in.group().Distribute(3);
    // Float to integer conversion: 0.5 gives 0x40000000, -3.0 saturates to 0x80000000, and NaN
    // becomes 0.
    EXPECT_EQ(intRing.words()[0], 0x40000000u);
    EXPECT_EQ(intRing.words()[1], 0x80000000u);
    EXPECT_EQ(intRing.words()[2], 0u);
    EXPECT_EQ(floatRing.words()[0], BitsFromFloat(0.5f));
    EXPECT_EQ(floatRing.words()[1], BitsFromFloat(-3.0f)) << "float to float passes unchanged";
}

TEST_F(MixerTest, CaptureStreamClientsReceiveEveryChannelOfEachFrame) {
    TestGroup in(GroupShape{24, 3, 24, 3});
    SoundDevice device;
    KsPin* pin = nullptr;
    // Group channel 1 has no device binding, so its 0xDEADBE00 filler must not appear in any
    // completed buffer.
    auto k = RunningClient(device, true, 2, &pin);
    // Device channel 0 is the group's channel 2, device channel 1 channel 0.
    ASSERT_TRUE(in.channel(2)->soundDeviceBindings.Append(SoundDeviceBinding{&device, 0}));
    ASSERT_TRUE(in.channel(0)->soundDeviceBindings.Append(SoundDeviceBinding{&device, 1}));
    for (u32 i = 0; i < 4; ++i) {
        in.channel(0)->bufferA.start[i] = 0x01000000 * (i + 1);
        in.channel(1)->bufferA.start[i] = 0xDEADBE00;
        in.channel(2)->bufferA.start[i] = 0x10000000 * (i + 1);
    }
    // Each 16-byte capture buffer holds two frames of two 4-byte channels, so four frames fill and
    // complete both.
    ks.QueueCaptureFrame(pin, 16);
    ks.QueueCaptureFrame(pin, 16);
    in.group().Distribute(4);
    const auto done = ks.CompletedFrames(pin);
    ASSERT_EQ(done.size(), 2u);
    // Within each frame the device's channel order applies: group channel 2 first, then group
    // channel 0.
    EXPECT_EQ(done[0], Words({0x10000000, 0x01000000, 0x20000000, 0x02000000}));
    EXPECT_EQ(done[1], Words({0x30000000, 0x03000000, 0x40000000, 0x04000000}));
    device.runningClients.Remove(k.get());
}

TEST_F(MixerTest, DsdChannelsTakeTheFirstClientOrTheIdlePattern) {
    {
        // Channel 1 takes the first client's words unchanged, with no sum. Channel 0 has no
        // clients and gets the DSD idle word. The DSD channel has no active meter even after
        // ArmMeters.
        TestGroup t(GroupShape{1032, 4, 32, 2, false});
        Entry entry(t.channel(1));
        AsioRing first(8, false), second(8, false);
        for (u32 i = 0; i < 8; ++i) first.words()[i] = 0xA0000000 + i;
        second.Fill(0x12345678);
        entry.Start(first);
        entry.Start(second);
        t.ArmMeters();
        t.group().Mix(4);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(Hex(t.channel(0)->bufferA.start[i]), Hex(kDsdSilenceWord));
            EXPECT_EQ(t.channel(1)->bufferA.start[i], 0xA0000000 + i);
        }
        EXPECT_EQ(second.Cursor(), 0u) << "only the first client channel is read";
        EXPECT_EQ(t.channel(0)->ActiveMeter(), nullptr);
    }
    {
        // Here every frame carries two words: Mix(3) moves writePosition and the client cursor by
        // 6 words.
        TestGroup t(GroupShape{1064, 8, 64, 2, false});
        Entry entry(t.channel(0));
        AsioRing first(16, false);
        for (u32 i = 0; i < 16; ++i) first.words()[i] = 0xB0000000 + i;
        entry.Start(first);
        t.group().Mix(3);
        EXPECT_EQ(t.group().writePosition, 6u);
        for (u32 w = 0; w < 6; ++w) {
            EXPECT_EQ(t.channel(0)->bufferA.start[w], 0xB0000000 + w);
            EXPECT_EQ(t.channel(1)->bufferA.start[w], kDsdSilenceWord);
        }
        EXPECT_EQ(first.Cursor(), 6u);
    }
    {
        // Capture does the same: Distribute(4) consumes 8 words and gives them only to the first
        // client, so the second ring keeps its zeros.
        TestGroup t(GroupShape{1064, 8, 64, 1});
        Entry entry(t.channel(0));
        AsioRing first(8, false), second(8, false);
        entry.Start(first);
        entry.Start(second);
        for (u32 w = 0; w < 8; ++w) t.channel(0)->bufferA.start[w] = 0xC0000000 + w;
        t.group().Distribute(4);
        EXPECT_EQ(t.group().readPosition, 8u);
        for (u32 w = 0; w < 8; ++w) EXPECT_EQ(first.words()[w], 0xC0000000 + w);
        EXPECT_EQ(second.words(), std::vector<u32>(8, 0u));
    }
}

TEST_F(MixerTest, OnlyVirtualChannelsAreMeteredByMixersAndDistributors) {
    for (bool isVirtual : {false, true}) {
        SCOPED_TRACE(isVirtual ? "virtual" : "stream");
        // The sixth shape field marks the group virtual; shape.input turns the same shape into a
        // capture group.
        GroupShape shape{32, 4, 32, 1, false, isVirtual};
        TestGroup out(shape);
        shape.input = true;
        TestGroup in(shape);
        out.ArmMeters();
        in.ArmMeters();
        Entry entry(out.channel(0));
        AsioRing ring(4, false);
        ring.Fill(0x20000000);
        entry.Start(ring);
        out.group().Mix(2);
        // 0xC0000000 is -0x40000000 in Q31, so a virtual input meter must report its magnitude,
        // 0x40000000.
        in.channel(0)->bufferA.start[0] = 0xC0000000;
        in.group().Distribute(1);
        const auto* o = static_cast<PeakMeterQ31*>(out.channel(0)->ActiveMeter());
        const auto* i = static_cast<PeakMeterQ31*>(in.channel(0)->ActiveMeter());
        // A non-virtual channel's meter must still read zero after the mixer and distributor have
        // run.
        EXPECT_EQ(o->Peak(), isVirtual ? 0x20000000 : 0);
        EXPECT_EQ(i->Peak(), isVirtual ? 0x40000000 : 0);
    }
}

// ---------------------------------------------------------------------------
// The sweep against a frame-by-frame model

struct ModelClient {
    // The model's own copy of the client's words, taken at setup. It is then advanced and written
    // independently of the real ring.
    std::vector<u32> ring;
    // Index into ring for the next frame, wrapped modulo the ring size.
    u32 cursor;
    bool isFloat;
};

TEST_F(MixerTest, ChannelByChannelClientWorkEqualsTheFrameByFrameModel) {
    // The fixed seed makes any failing round reproducible by its number in the trace.
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        const bool floatChannels = rng() % 2 == 0;
        const u32 channels = 1 + rng() % 9;
        // A count of 0 frames is possible and must leave every ring and cursor unchanged. The
        // count stays below the 64 words filled into each capture buffer.
        const u32 frames = rng() % 60;
        // In one round of four the groups get a random silence word, which the mixer model uses as
        // the starting value of every accumulator.
        const u32 silence = rng() % 4 == 0 ? rng() : 0;
        SCOPED_TRACE("round " + std::to_string(round));
        GroupShape shape{floatChannels ? 754u : 24u, 4, 24, channels, false, false, 64, silence};
        TestGroup out(shape);
        shape.input = true;
        TestGroup in(shape);
        std::vector<std::unique_ptr<Entry>> entries;
        std::vector<std::vector<std::unique_ptr<AsioRing>>> outRings(channels), inRings(channels);
        std::vector<std::vector<ModelClient>> outModel(channels), inModel(channels);
        auto randomWord = [&](bool isFloat) {
            if (!isFloat) return static_cast<u32>(rng());
            switch (rng() % 6) {
            case 0: return 0x7FC00000u;  // NaN
            // Scaling a random i32 by 2^-30 spans about ±2, which exercises clamping. The default
            // scaling by 2^-32 stays within ±0.5.
            case 1: return BitsFromFloat(std::ldexp(static_cast<float>(static_cast<i32>(rng())), -30));
            default: return BitsFromFloat(std::ldexp(static_cast<float>(static_cast<i32>(rng())), -32));
            }
        };
        for (u32 c = 0; c < channels; ++c) {
            for (TestGroup* g : {&out, &in}) {
                entries.push_back(std::make_unique<Entry>(g->channel(c)));
                // Between 0 and 4 clients per channel and direction, each with a ring of 1 to 40
                // words and a random start. This covers one-word rings and wrap-around within a
                // single call.
                const u32 clients = rng() % 5;
                for (u32 n = 0; n < clients; ++n) {
                    const bool isFloat = rng() % 2 == 0;
                    const u32 size = 1 + rng() % 40;
                    auto ring = std::make_unique<AsioRing>(size, isFloat);
                    for (u32& w : ring->words()) w = randomWord(isFloat);
                    const u32 cursor = rng() % size;
                    ring->channel()->current = ring->words().data() + cursor;
                    entries.back()->Start(*ring);
                    auto& model = g == &out ? outModel[c] : inModel[c];
                    // The model copies the ring's words and cursor before the move, and its index
                    // matches the ring's index in outRings or inRings.
                    model.push_back(ModelClient{ring->words(), cursor, isFloat});
                    (g == &out ? outRings : inRings)[c].push_back(std::move(ring));
                }
            }
            for (u32 i = 0; i < 64; ++i) in.channel(c)->bufferA.start[i] = randomWord(floatChannels);
        }

        // Both groups run once over the same frame count and are then checked against the model.
        out.group().Mix(frames);
        in.group().Distribute(frames);

        // The model goes frame by frame with channels inner, while the code under test goes
        // channel by channel. Each client belongs to exactly one channel, so any difference in
        // results or pointers points to per-channel state being handled wrongly.
        for (u32 i = 0; i < frames; ++i) {
            for (u32 c = 0; c < channels; ++c) {
                // Mixer model: silence, then every client in list order.
                i32 accInt = static_cast<i32>(silence);
                float accFloat = FloatFromBits(silence);
                for (ModelClient& m : outModel[c]) {
                    const u32 w = m.ring[m.cursor];
                    m.cursor = (m.cursor + 1) % m.ring.size();
                    if (floatChannels) {
                        accFloat = ClampedAddFloat(accFloat, m.isFloat ? FloatFromBits(w) : FloatFromQ31(static_cast<i32>(w)));
                    } else {
                        accInt = SaturatingAddQ31(accInt, m.isFloat ? Q31FromFloat(FloatFromBits(w)) : static_cast<i32>(w));
                    }
                }
                const u32 expected = floatChannels ? BitsFromFloat(accFloat) : static_cast<u32>(accInt);
                // ASSERT stops the round at the first mismatch so one fault does not flood the
                // log.
                ASSERT_EQ(Hex(out.channel(c)->bufferA.start[i]), Hex(expected)) << "mixed channel " << c << " frame " << i;
                // Distributor model.
                const u32 word = in.channel(c)->bufferA.start[i];
                for (ModelClient& m : inModel[c]) {
                    u32 converted = word;
                    // Only mixed kinds convert: float channels saturate to Q31 for integer
                    // clients, and Q31 becomes float for float clients. Same-kind words pass
                    // unchanged.
                    if (floatChannels && !m.isFloat) converted = static_cast<u32>(Q31FromFloat(FloatFromBits(word)));
                    if (!floatChannels && m.isFloat) converted = BitsFromFloat(FloatFromQ31(static_cast<i32>(word)));
                    m.ring[m.cursor] = converted;
                    m.cursor = (m.cursor + 1) % m.ring.size();
                }
            }
        }
        for (u32 c = 0; c < channels; ++c) {
            for (size_t n = 0; n < outModel[c].size(); ++n) {
                // The mixer only reads client rings, so only their cursors are compared; the
                // capture rings are compared word by word as well.
                ASSERT_EQ(outRings[c][n]->Cursor(), outModel[c][n].cursor);
            }
            for (size_t n = 0; n < inModel[c].size(); ++n) {
                ASSERT_EQ(inRings[c][n]->words(), inModel[c][n].ring) << "channel " << c << " client " << n;
                ASSERT_EQ(inRings[c][n]->Cursor(), inModel[c][n].cursor);
            }
        }
    }
}

}  // namespace
}  // namespace streamtest
