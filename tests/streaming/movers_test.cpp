// Capture and playback movers: the exact words and bytes of each format,
// and a sweep over channel counts, packet sizes, positions and layouts that
// holds every mover to a per-sample model of the format table, checks that
// no byte outside the moved samples changes (neighbouring samples, the rest
// of the packet, the rest of the buffers), that nothing goes past the
// buffers' capacity, and that armed meters see exactly the moved words.
#include <channel_group.h>
#include <sample_convert.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "streaming_test_support.h"

namespace streamtest {
namespace {

class MoverTest : public KernelTest {};

u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// ---------------------------------------------------------------------------
// Exact values

struct CaptureRow {
    const char* name;
    u32 code;
    u32 subslot;
    u32 bits;
    std::vector<u8> slot;
    u32 expected;
};

TEST_F(MoverTest, CaptureWordsOfEachFormat) {
    auto f = [](float v) {
        const u32 b = BitsFromFloat(v);
        return Bytes({int(b & 0xFF), int((b >> 8) & 0xFF), int((b >> 16) & 0xFF), int(b >> 24)});
    };
    const float inf = std::numeric_limits<float>::infinity();
    const CaptureRow rows[] = {
        {"16-bit most negative", 16, 2, 16, Bytes({0x00, 0x80}), 0x80000000},
        {"16-bit most positive", 16, 2, 16, Bytes({0xFF, 0x7F}), 0x7FFF0000},
        {"24-bit", 24, 3, 24, Bytes({0x78, 0x56, 0x34}), 0x34567800},
        {"24 bits in 4 bytes keep the top 24", 24, 4, 24, Bytes({0x78, 0x56, 0x34, 0x12}), 0x12345600},
        {"32-bit", 32, 4, 32, Bytes({0x78, 0x56, 0x34, 0x12}), 0x12345678},
        {"8-bit", 8, 1, 8, Bytes({0x80}), 0x80000000},
        {"16 bits in a 3-byte subslot sit in its top bytes", 16, 3, 16, Bytes({0x00, 0x34, 0x12}), 0x12340000},
        {"755 +1.0 clamps", 755, 4, 32, f(1.0f), 0x7FFFFFFF},
        {"755 -1.0", 755, 4, 32, f(-1.0f), 0x80000000},
        {"755 0.5", 755, 4, 32, f(0.5f), 0x40000000},
        {"755 NaN is silence", 755, 4, 32, f(std::nanf("")), 0},
        {"755 +inf", 755, 4, 32, f(inf), 0x7FFFFFFF},
        {"755 -inf", 755, 4, 32, f(-inf), 0x80000000},
        {"755 1e30", 755, 4, 32, f(1e30f), 0x7FFFFFFF},
        {"754 keeps the float bits", 754, 4, 32, f(1.5f), 0x3FC00000},
        {"DSD in 32-bit containers unchanged", 1032, 4, 32, Bytes({0x96, 0x69, 0xA5, 0x5A}), 0x5AA56996},
        {"IEC 61937", 61937, 2, 16, Bytes({0x72, 0xF8}), 0xF8720000},
        {"IEC 61937 in 2-byte subslots", 1061937, 2, 16, Bytes({0x1F, 0x4E}), 0x4E1F0000},
        {"IEC 61937 in 8-byte subslots: the first 4 bytes", 1061937, 8, 32,
         Bytes({0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD}), 0x04030201},
        {"IEC 61937 in 10-byte subslots: the first 4 bytes, masked", 1061937, 10, 16,
         Bytes({0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}), 0x04030000},
    };
    for (const CaptureRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Three channels, the sample under test in the middle one.
        TestGroup t(GroupShape{row.code, row.subslot, row.bits, 3});
        ASSERT_EQ(t.selectStatus(), XSTATUS_SUCCESS);
        std::vector<u8> packet(t.frameSize() * 2, 0xC3);
        for (u32 frame = 0; frame < 2; ++frame) {
            std::memcpy(packet.data() + frame * t.frameSize() + row.subslot, row.slot.data(), row.slot.size());
        }
        t.group().Capture(packet.data(), 2);
        EXPECT_EQ(Hex(t.channel(1)->bufferA.start[0]), Hex(row.expected));
        EXPECT_EQ(Hex(t.channel(1)->bufferA.start[1]), Hex(row.expected));
        EXPECT_EQ(t.group().writePosition, 2u);
    }
}

struct PlaybackRow {
    const char* name;
    u32 code;
    u32 subslot;
    u32 bits;
    u32 word;
    std::vector<u8> expected;  // the slot's bytes after the mover ran
};

TEST_F(MoverTest, PlaybackBytesOfEachFormat) {
    const PlaybackRow rows[] = {
        {"16-bit", 16, 2, 16, 0x7FFFFFFF, Bytes({0xFF, 0x7F})},
        {"24-bit with the 24-bit mask", 24, 3, 24, 0x123456FF, Bytes({0x56, 0x34, 0x12})},
        {"24 bits in 4 bytes: the low byte cleared", 24, 4, 24, 0x123456FF, Bytes({0x00, 0x56, 0x34, 0x12})},
        {"32-bit", 32, 4, 32, 0x123456FF, Bytes({0xFF, 0x56, 0x34, 0x12})},
        {"8-bit takes the top byte", 8, 1, 8, 0x89ABCDEF, Bytes({0x89})},
        {"16 bits in a 3-byte subslot: top bytes, masked", 16, 3, 16, 0x123456FF, Bytes({0x00, 0x34, 0x12})},
        {"754 copies the word", 754, 4, 32, 0x3FC00000, Bytes({0x00, 0x00, 0xC0, 0x3F})},
        {"DSD in 32-bit containers copies the word", 1032, 4, 32, 0x96969696, Bytes({0x96, 0x96, 0x96, 0x96})},
        {"755 0x40000000 is 0.5f", 755, 4, 32, 0x40000000, Bytes({0x00, 0x00, 0x00, 0x3F})},
        {"755 most negative is -1.0f", 755, 4, 32, 0x80000000, Bytes({0x00, 0x00, 0x80, 0xBF})},
        {"IEC 61937", 61937, 2, 16, 0xF8721234, Bytes({0x72, 0xF8})},
        {"IEC 61937 in 10-byte subslots leaves bytes 4-9 alone", 1061937, 10, 32, 0x11223344,
         Bytes({0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})},
    };
    for (const PlaybackRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestGroup t(GroupShape{row.code, row.subslot, row.bits, 3, false});
        ASSERT_EQ(t.selectStatus(), XSTATUS_SUCCESS);
        for (u32 c = 0; c < 3; ++c) t.channel(c)->bufferA.start[0] = c == 1 ? row.word : 0;
        std::vector<u8> packet(t.frameSize(), 0xEE);
        t.group().Playback(packet.data(), 1);
        EXPECT_EQ(std::vector<u8>(packet.begin() + row.subslot, packet.begin() + row.subslot + row.expected.size()),
                  row.expected);
        EXPECT_EQ(t.group().readPosition, 1u);
    }
}

TEST_F(MoverTest, LayoutWithoutAMoverCapturesSilenceLeavesPacketsAloneAndStillFeedsMeters) {
    // 16-bit samples in 5-byte subslots: no mover handles that layout.
    TestGroup in(GroupShape{16, 5, 16, 2});
    TestGroup out(GroupShape{16, 5, 16, 2, false});
    in.ArmMeters();
    out.ArmMeters();
    for (u32 i = 0; i < 4; ++i) in.channel(0)->bufferA.start[i] = 0x12345678;
    std::vector<u8> packet(10 * 4, 0xA5);
    in.group().Capture(packet.data(), 4);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(in.channel(0)->bufferA.start[i], 0u);
    EXPECT_EQ(in.group().writePosition, 4u);
    auto* inMeter = static_cast<PeakMeterQ31*>(in.channel(0)->ActiveMeter());
    EXPECT_EQ(inMeter->Peak(), 0) << "fed the zeros";

    out.channel(1)->bufferA.start[2] = 0xC0000000;
    const std::vector<u8> before = packet;
    out.group().Playback(packet.data(), 4);
    EXPECT_EQ(packet, before);
    EXPECT_EQ(out.group().readPosition, 4u);
    EXPECT_EQ(static_cast<PeakMeterQ31*>(out.channel(1)->ActiveMeter())->Peak(), 0x40000000);
}

TEST_F(MoverTest, Dsd64MovesTwoWordsPerFrameWithoutMeters) {
    TestGroup in(GroupShape{1064, 8, 64, 2});
    TestGroup out(GroupShape{1064, 8, 64, 2, false});
    in.ArmMeters();  // DSD channels get no meter
    EXPECT_EQ(in.channel(0)->ActiveMeter(), nullptr);
    std::vector<u8> packet(16 * 3);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<u8>(i);
    in.group().Capture(packet.data(), 3);
    EXPECT_EQ(in.group().writePosition, 6u);
    for (u32 frame = 0; frame < 3; ++frame) {
        for (u32 c = 0; c < 2; ++c) {
            const u8* slot = packet.data() + frame * 16 + c * 8;
            EXPECT_EQ(in.channel(c)->bufferA.start[2 * frame], Le32(slot));
            EXPECT_EQ(in.channel(c)->bufferA.start[2 * frame + 1], Le32(slot + 4));
        }
    }
    for (u32 c = 0; c < 2; ++c) std::memcpy(out.channel(c)->bufferA.start, in.channel(c)->bufferA.start, 6 * 4);
    std::vector<u8> sent(packet.size(), 0);
    out.group().Playback(sent.data(), 3);
    EXPECT_EQ(sent, packet);
    EXPECT_EQ(out.group().readPosition, 6u);
}

TEST_F(MoverTest, MoversStopAtTheBuffersCapacity) {
    struct Row {
        u32 code;
        u32 subslot;
        u32 bits;
        u64 position;
        u32 frames;
        u32 moved;
    } rows[] = {
        {24, 3, 24, 60, 8, 4}, {24, 3, 24, 64, 8, 0}, {24, 3, 24, 70, 8, 0},
        {16, 2, 16, 0, 100, 64}, {16, 2, 16, 58, 6, 6}, {32, 4, 32, 61, 8, 3},
        {1064, 8, 64, 62, 4, 1}, {1064, 8, 64, 63, 4, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + " at " + std::to_string(row.position));
        const u32 wordsPerFrame = row.code == 1064 ? 2 : 1;
        TestGroup in(GroupShape{row.code, row.subslot, row.bits, 9});
        TestGroup out(GroupShape{row.code, row.subslot, row.bits, 9, false});
        ASSERT_EQ(in.group().bufferCapacity, 64u);
        std::vector<u8> packet(in.frameSize() * row.frames, 0x11);
        in.group().writePosition = row.position;
        in.group().Capture(packet.data(), row.frames);
        EXPECT_EQ(in.group().writePosition, row.position + row.moved * wordsPerFrame);
        // The moved words reach the end of the capacity and no further (the
        // sanitizer build reports any write beyond the allocation).
        if (row.moved != 0 && row.position + row.moved * wordsPerFrame == 64) {
            EXPECT_NE(in.channel(8)->bufferA.start[63], 0u);
        }
        std::vector<u8> sent(packet.size(), 0x77);
        out.group().readPosition = row.position;
        out.group().Playback(sent.data(), row.frames);
        EXPECT_EQ(out.group().readPosition, row.position + row.moved * wordsPerFrame);
        // Frames that did not fit are not touched.
        for (size_t b = static_cast<size_t>(row.moved) * out.frameSize(); b < sent.size(); ++b) {
            ASSERT_EQ(sent[b], 0x77) << "byte " << b;
        }
    }
}

// ---------------------------------------------------------------------------
// The sweep

enum class Kind { Int8, Int16, Int24, Int32, FloatQ31, Copy32, Dsd64, Silence, MeterOnly };

struct SweepRow {
    const char* name;
    u32 code;
    u32 subslot;
    u32 bits;
    Kind capture;
    Kind playback;
};

const SweepRow kSweep[] = {
    {"PCM8", 8, 1, 8, Kind::Int8, Kind::Int8},
    {"PCM16", 16, 2, 16, Kind::Int16, Kind::Int16},
    {"PCM24 packed", 24, 3, 24, Kind::Int24, Kind::Int24},
    {"PCM24 in 4 bytes", 24, 4, 24, Kind::Int32, Kind::Int32},
    {"PCM32", 32, 4, 32, Kind::Int32, Kind::Int32},
    {"PCM16 in 3 bytes", 16, 3, 16, Kind::Int24, Kind::Int24},
    {"PCM16 in 4 bytes", 16, 4, 16, Kind::Int32, Kind::Int32},
    {"float", 754, 4, 32, Kind::Int32, Kind::Copy32},
    {"float as Q31", 755, 4, 32, Kind::FloatQ31, Kind::FloatQ31},
    {"DSD32", 1032, 4, 32, Kind::Int32, Kind::Copy32},
    {"DSD64", 1064, 8, 64, Kind::Dsd64, Kind::Dsd64},
    {"IEC 61937", 61937, 2, 16, Kind::Int16, Kind::Int16},
    {"IEC 61937 in 4 bytes", 1061937, 4, 16, Kind::Int32, Kind::Int32},
    {"IEC 61937 in 8 bytes", 1061937, 8, 32, Kind::Int32, Kind::Int32},
    {"IEC 61937 in 10 bytes", 1061937, 10, 24, Kind::Int32, Kind::Int32},
    {"PCM24 in 6 bytes", 24, 6, 24, Kind::Silence, Kind::MeterOnly},
};

u32 ModelMask(u32 bits) { return bits == 0 || bits >= 32 ? 0xFFFFFFFFu : ~0u << (32 - bits); }

i32 ModelQ31(float f) {
    if (std::isnan(f)) return 0;
    const double d = std::trunc(static_cast<double>(f) * 2147483648.0);
    return d >= 2147483647.0 ? 0x7FFFFFFF : d <= -2147483648.0 ? std::numeric_limits<i32>::min() : static_cast<i32>(d);
}

// Word(s) a capture mover stores for a slot.
void ModelCapture(Kind kind, const u8* s, u32 mask, u32* out) {
    switch (kind) {
    case Kind::Int8: out[0] = static_cast<u32>(s[0]) << 24; break;
    case Kind::Int16: out[0] = (s[0] | (s[1] << 8)) << 16; break;
    case Kind::Int24: out[0] = (s[0] << 8) | (s[1] << 16) | (static_cast<u32>(s[2]) << 24); break;
    case Kind::Int32: out[0] = Le32(s) & mask; break;
    case Kind::FloatQ31: {
        float f;
        std::memcpy(&f, s, 4);
        out[0] = static_cast<u32>(ModelQ31(f));
        break;
    }
    case Kind::Dsd64:
        out[0] = Le32(s);
        out[1] = Le32(s + 4);
        break;
    case Kind::Silence: out[0] = 0; break;
    default: FAIL();
    }
}

// Bytes a playback mover writes for a word (or two); the count written.
u32 ModelPlayback(Kind kind, const u32* w, u32 mask, u8* d) {
    const u32 m = w[0] & mask;
    switch (kind) {
    case Kind::Int8: d[0] = static_cast<u8>(m >> 24); return 1;
    case Kind::Int16: d[0] = static_cast<u8>(m >> 16); d[1] = static_cast<u8>(m >> 24); return 2;
    case Kind::Int24: d[0] = static_cast<u8>(m >> 8); d[1] = static_cast<u8>(m >> 16); d[2] = static_cast<u8>(m >> 24); return 3;
    case Kind::Int32: std::memcpy(d, &m, 4); return 4;
    case Kind::Copy32: std::memcpy(d, w, 4); return 4;
    case Kind::FloatQ31: {
        const float f = static_cast<float>(static_cast<double>(static_cast<i32>(w[0])) / 2147483648.0);
        std::memcpy(d, &f, 4);
        return 4;
    }
    case Kind::Dsd64: std::memcpy(d, w, 8); return 8;
    case Kind::MeterOnly: return 0;
    default: ADD_FAILURE(); return 0;
    }
}

u32 RandomWord(std::mt19937& rng, Kind kind) {
    // Floats of every class for the float movers, otherwise any bits.
    if (kind != Kind::FloatQ31) return rng();
    switch (rng() % 8) {
    case 0: return BitsFromFloat(std::numeric_limits<float>::infinity()) ^ (rng() & 0x80000000u);
    case 1: return 0x7FC00000u | (rng() & 0x803FFFFFu);  // NaN
    case 2: return BitsFromFloat(1.0f) ^ (rng() & 0x80000000u);
    default: return BitsFromFloat(std::ldexp(static_cast<float>(static_cast<i32>(rng())), -31 + static_cast<int>(rng() % 3)));
    }
}

// A meter reset before the packet must now hold what a fresh meter of its
// kind holds after the packet's words, in order.
void ExpectMeterFedWith(PeakMeter* meter, u32 code, const u32* words, u32 count) {
    if (meter == nullptr) return;
    PeakMeterQ31 q31;
    PeakMeterFloat fl;
    PeakMeter* model = code == 754 ? static_cast<PeakMeter*>(&fl) : static_cast<PeakMeter*>(&q31);
    model->SetSampleRate(48000);
    for (u32 i = 0; i < count; ++i) model->Feed(words[i]);
    float l1, p1, l2, p2;
    meter->Read(&l1, &p1, 0);
    model->Read(&l2, &p2, 0);
    EXPECT_EQ(l1, l2) << "meter level";
    EXPECT_EQ(p1, p2) << "meter peak";
}

enum class Order { InOrder, Reversed, Rotated };

struct Layout {
    const char* name;
    Order order;
};

// The slot of channel c of n: its own, n-1-c (no two neighbours side by
// side in table order), or channel 0 in the last slot and the others one
// slot down (blocks start at the second channel of the table).
u32 SlotOf(Order order, u32 c, u32 n) {
    switch (order) {
    case Order::Reversed: return n - 1 - c;
    case Order::Rotated: return c == 0 ? n - 1 : c - 1;
    default: return c;
    }
}

constexpr u32 kCapacityFrames = 112;  // room for 48 DSD64 frames from any start

// One group shape (format, layout, channel count) in both directions, for
// each frame count: every mover's words and bytes against the model, the
// untouched rest of the packet and buffers, and the meters. Meters are armed
// on every channel, on every other one, or on none, by the channel count.
void CheckShape(const SweepRow& row, const Layout& layout, u32 channels, const std::vector<u32>& frameCounts,
                std::mt19937& rng, bool metersByCount = true, bool atTheEnd = false, int armed = -1) {
    const u32 wpf = row.capture == Kind::Dsd64 ? 2 : 1;
    const u32 mask = row.code == 754 || row.code == 755 || row.code == 1032 || row.code == 1064 ? 0xFFFFFFFFu
                                                                                              : ModelMask(row.bits);
    // Channels are created once per shape; the frames vary.
    GroupShape shape{row.code, row.subslot, row.bits, channels, true, false, kCapacityFrames};
    TestGroup in(shape);
    shape.input = false;
    TestGroup out(shape);
    ASSERT_EQ(in.selectStatus(), XSTATUS_SUCCESS);
    if (layout.order != Order::InOrder) {
        for (u32 c = 0; c < channels; ++c) {
            in.channel(c)->identity.byteOffset = SlotOf(layout.order, c, channels) * row.subslot;
            out.channel(c)->identity.byteOffset = SlotOf(layout.order, c, channels) * row.subslot;
        }
        // The movers read the offsets from the table the allocation makes.
        ASSERT_EQ(in.group().AllocateSampleBuffers(kCapacityFrames, false), XSTATUS_SUCCESS);
        ASSERT_EQ(out.group().AllocateSampleBuffers(kCapacityFrames, false), XSTATUS_SUCCESS);
    }
    // Meters on every channel, on every other one, or on none.
    if (metersByCount && (channels % 2 == 1 || channels % 3 == 0)) {
        in.ArmMeters();
        out.ArmMeters();
        for (u32 c = 1; c < channels && channels % 2 == 0; c += 2) {
            in.channel(c)->SetActiveMeter(nullptr);
            out.channel(c)->SetActiveMeter(nullptr);
        }
    }
    // Or on every channel (armed 1), on the first only (armed 0) or on the
    // last only (armed 2).
    if (armed >= 0) {
        in.ArmMeters();
        out.ArmMeters();
        for (u32 c = 0; c < channels && armed != 1; ++c) {
            if (c == (armed == 0 ? 0 : channels - 1)) continue;
            in.channel(c)->SetActiveMeter(nullptr);
            out.channel(c)->SetActiveMeter(nullptr);
        }
    }
    const u32 capacity = in.group().bufferCapacity;
    for (u32 frames : frameCounts) {
        SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(channels) + " channels, " +
                     std::to_string(frames) + " frames");
        const u32 frameSize = in.frameSize();
        const u32 guard = 40;
        std::vector<u8> buffer(guard + frames * frameSize + guard);
        for (u32 i = 0; i < buffer.size(); i += 4) {
            const u32 w = RandomWord(rng, row.capture);
            std::memcpy(buffer.data() + i, &w, std::min<size_t>(4, buffer.size() - i));
        }
        u8* packet = buffer.data() + guard;
        const std::vector<u8> original = buffer;
        // Anywhere, or the packet's last frame in the buffers' last word.
        const u64 position = atTheEnd ? (capacity / wpf - frames) * wpf : rng() % (capacity / wpf - frames + 1) * wpf;

        // Capture.
        std::vector<std::vector<u32>> before(channels);
        for (u32 c = 0; c < channels; ++c) {
            u32* a = in.channel(c)->bufferA.start;
            for (u32 i = 0; i < capacity; ++i) a[i] = rng();
            before[c].assign(a, a + capacity);
        }
        in.group().writePosition = position;
        for (u32 c = 0; c < channels; ++c) {
            if (PeakMeter* m = in.channel(c)->ActiveMeter()) m->Reset();
        }
        in.group().Capture(packet, frames);
        ASSERT_EQ(in.group().writePosition, position + static_cast<u64>(frames) * wpf);
        ASSERT_EQ(buffer, original) << "capture changed the packet";
        for (u32 c = 0; c < channels; ++c) {
            const u32* a = in.channel(c)->bufferA.start;
            const u8* slot0 = packet + in.channel(c)->identity.byteOffset;
            std::vector<u32> expected = before[c];
            for (u32 i = 0; i < frames; ++i) {
                ModelCapture(row.capture, slot0 + i * frameSize, mask, &expected[position + i * wpf]);
            }
            for (u32 i = 0; i < capacity; ++i) {
                if (a[i] != expected[i]) {
                    FAIL() << "channel " << c << ", word " << i << ": " << Hex(a[i]) << " instead of "
                           << Hex(expected[i]);
                }
            }
            ExpectMeterFedWith(in.channel(c)->ActiveMeter(), row.code, &expected[position], frames);
        }

        // Playback of random words into a packet of random bytes.
        buffer = original;
        for (u32 c = 0; c < channels; ++c) {
            u32* a = out.channel(c)->CurrentSamples();
            for (u32 i = 0; i < capacity; ++i) a[i] = RandomWord(rng, row.playback);
            before[c].assign(a, a + capacity);
        }
        out.group().readPosition = position;
        for (u32 c = 0; c < channels; ++c) {
            if (PeakMeter* m = out.channel(c)->ActiveMeter()) m->Reset();
        }
        out.group().Playback(packet, frames);
        ASSERT_EQ(out.group().readPosition, position + static_cast<u64>(frames) * wpf);
        std::vector<u8> expectedPacket = original;
        for (u32 c = 0; c < channels; ++c) {
            ASSERT_TRUE(std::equal(before[c].begin(), before[c].end(), out.channel(c)->CurrentSamples()))
                << "playback changed channel " << c;
            ExpectMeterFedWith(out.channel(c)->ActiveMeter(), row.code, &before[c][position], frames);
            for (u32 i = 0; i < frames; ++i) {
                ModelPlayback(row.playback, &before[c][position + i * wpf], mask,
                              expectedPacket.data() + guard + i * frameSize +
                                  out.channel(c)->identity.byteOffset);
            }
        }
        for (size_t b = 0; b < buffer.size(); ++b) {
            ASSERT_EQ(int(buffer[b]), int(expectedPacket[b])) << "packet byte " << int(b) - int(guard);
        }
    }
}

TEST_F(MoverTest, EveryMoverMatchesTheModelForEveryShapeOfPacket) {
    std::mt19937 rng(12);
    const u32 channelCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 24, 33, 64, 70};
    const std::vector<u32> frameCounts = {0, 1, 2, 3, 5, 6, 7, 8, 9, 12, 15, 16, 17, 24, 48};
    const Layout layouts[] = {
        {"in order", Order::InOrder}, {"reversed", Order::Reversed}, {"channel 0 last", Order::Rotated}};
    for (const SweepRow& row : kSweep) {
        SCOPED_TRACE(row.name);
        for (const Layout& layout : layouts) {
            for (u32 channels : channelCounts) {
                CheckShape(row, layout, channels, frameCounts, rng);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Wide layouts, where the vector paths move sixteen side-by-side channels
// or sixteen frames at once: channel counts around multiples of 16 (with
// blocks left over, or a single channel), with and without the blocks
// starting at the first channel, and frame counts around multiples of 8 and
// 16 so that every rest after the whole chunks occurs; the masks that clear
// more than the slot's own bits as well.
TEST_F(MoverTest, WideLayoutsMatchTheModelIncludingTheRests) {
    std::mt19937 rng(31);
    const SweepRow rows[] = {
        {"PCM16", 16, 2, 16, Kind::Int16, Kind::Int16},
        {"PCM8 in 2 bytes", 8, 2, 8, Kind::Int16, Kind::Int16},
        {"PCM24 packed", 24, 3, 24, Kind::Int24, Kind::Int24},
        {"PCM20 in 3 bytes", 24, 3, 20, Kind::Int24, Kind::Int24},
        {"PCM16 in 3 bytes", 16, 3, 16, Kind::Int24, Kind::Int24},
        {"PCM32", 32, 4, 32, Kind::Int32, Kind::Int32},
        {"PCM24 in 4 bytes", 24, 4, 24, Kind::Int32, Kind::Int32},
        {"float", 754, 4, 32, Kind::Int32, Kind::Copy32},
    };
    const u32 channelCounts[] = {8, 16, 17, 23, 32, 40, 47, 48, 64, 65};
    const std::vector<u32> frameCounts = {1, 2, 3, 4, 5, 6, 7, 8, 11, 16, 19, 23, 31, 32, 37, 40, 47, 48, 56, 63, 64};
    const Layout layouts[] = {{"in order", Order::InOrder}, {"channel 0 last", Order::Rotated}};
    for (const SweepRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Layout& layout : layouts) {
            for (u32 channels : channelCounts) {
                CheckShape(row, layout, channels, frameCounts, rng, false);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Stereo groups, which move whole frames per vector (sixteen per step, the
// packet's last step masked): frame counts around multiples of 16, the
// masks that clear more than the slot's own bits, meters on both channels,
// on one or on none, the channels in either order, and packets that end on
// the buffers' last word.
TEST_F(MoverTest, StereoGroupsMatchTheModel) {
    std::mt19937 rng(53);
    const SweepRow rows[] = {
        {"PCM16", 16, 2, 16, Kind::Int16, Kind::Int16},
        {"PCM8 in 2 bytes", 8, 2, 8, Kind::Int16, Kind::Int16},
        {"IEC 61937", 61937, 2, 16, Kind::Int16, Kind::Int16},
        {"PCM24 packed", 24, 3, 24, Kind::Int24, Kind::Int24},
        {"PCM20 in 3 bytes", 24, 3, 20, Kind::Int24, Kind::Int24},
        {"PCM16 in 3 bytes", 16, 3, 16, Kind::Int24, Kind::Int24},
        {"PCM32", 32, 4, 32, Kind::Int32, Kind::Int32},
        {"PCM24 in 4 bytes", 24, 4, 24, Kind::Int32, Kind::Int32},
        {"float", 754, 4, 32, Kind::Int32, Kind::Copy32},
    };
    const std::vector<u32> frameCounts = {1, 2, 5, 6, 7, 8, 10, 11, 15, 16, 17, 24, 31, 32, 33, 47, 48, 49, 64};
    const Layout layouts[] = {{"in order", Order::InOrder}, {"reversed", Order::Reversed}};
    for (const SweepRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Layout& layout : layouts) {
            for (int armed : {-1, 0, 1}) {
                SCOPED_TRACE("meters " + std::string(armed < 0 ? "off" : armed == 0 ? "on the first" : "on both"));
                CheckShape(row, layout, 2, frameCounts, rng, false, false, armed);
                if (HasFatalFailure()) return;
            }
            CheckShape(row, layout, 2, frameCounts, rng, false, true, 1);
            if (HasFatalFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------
// Meters across packets

// The words a channel's meter is given, chosen by the channel so that the
// lanes of one vector see different things side by side: any bits; a quiet
// signal below a level that falls; the extremes (-2^31, full scale) among
// zeros; silence; rare spikes. Float words also carry NaN, infinities,
// signed zeros and subnormals.
u32 MeterWord(std::mt19937& rng, u32 channel, u32 frame, bool floats) {
    const u32 r = rng();
    if (floats) {
        switch (channel % 5) {
        case 0: return BitsFromFloat(std::ldexp(static_cast<float>(static_cast<i32>(r)), -31));
        case 1:
            switch (r % 6) {
            case 0: return 0x7FC00000u | (r & 0x803FFFFFu);  // NaN
            case 1: return BitsFromFloat(std::numeric_limits<float>::infinity()) ^ (r & 0x80000000u);
            case 2: return r & 0x80000000u;                  // +0, -0
            case 3: return r & 0x807FFFFFu;                  // subnormal
            default: return BitsFromFloat(std::ldexp(static_cast<float>(r % 1000), -20)) ^ (r & 0x80000000u);
            }
        case 2: return 0;
        case 3: return frame % 17 == 0 ? BitsFromFloat(0.5f) : BitsFromFloat(1e-6f);
        default: return r;
        }
    }
    switch (channel % 5) {
    case 0: return r;
    case 1: return (frame % 40 == 0 ? 0x60000000u : (r & 0x00FFFFFFu)) ^ (r & 0x80000000u ? 0xFFFFFFFFu : 0u);
    case 2: return r % 3 == 0 ? 0x80000000u : r % 3 == 1 ? 0x7FFFFFFFu : 0u;
    case 3: return 0;
    default: return r % 29 == 0 ? (r | 0x40000000u) : 0u;
    }
}

// Meters must hold exactly what a meter fed the same words one by one
// holds, packet after packet (the levels carried over), whatever the
// channel count, the frames of a packet, the meters armed and each meter's
// own coefficient: 2^31 (decay 1.0, a level that never falls), 0 (decay 0,
// or rate 0), and those of several rates.
TEST_F(MoverTest, ArmedMetersFollowThePerWordArithmeticAcrossPackets) {
    std::mt19937 rng(71);
    const SweepRow rows[] = {
        {"PCM16", 16, 2, 16, Kind::Int16, Kind::Int16},
        {"PCM24 packed", 24, 3, 24, Kind::Int24, Kind::Int24},
        {"PCM32", 32, 4, 32, Kind::Int32, Kind::Int32},
        {"float", 754, 4, 32, Kind::Int32, Kind::Copy32},
        {"float as Q31", 755, 4, 32, Kind::FloatQ31, Kind::FloatQ31},
    };
    const u32 channelCounts[] = {3, 8, 11, 16, 32, 40, 64, 70};
    const u32 packetFrames[] = {6, 1, 48, 7, 24, 9, 47, 8, 2, 33};
    struct Coefficient {
        float decay;
        u32 rate;
    };
    const Coefficient coefficients[] = {{0.9999975f, 48000}, {1.0f, 48000}, {0.0f, 48000},  {0.9999975f, 0},
                                        {0.999f, 44100},     {0.99f, 96000}, {0.9999975f, 192000}};
    for (const SweepRow& row : rows) {
        SCOPED_TRACE(row.name);
        const bool floats = row.code == 754;
        for (u32 channels : channelCounts) {
            for (bool input : {true, false}) {
                SCOPED_TRACE(std::to_string(channels) + (input ? " capture channels" : " playback channels"));
                GroupShape shape{row.code, row.subslot, row.bits, channels, input, false, kCapacityFrames};
                TestGroup group(shape);
                ASSERT_EQ(group.selectStatus(), XSTATUS_SUCCESS);
                group.ArmMeters();
                std::vector<PeakMeterQ31> q31(channels);
                std::vector<PeakMeterFloat> fl(channels);
                std::vector<bool> armed(channels);
                for (u32 c = 0; c < channels; ++c) {
                    // Every seventh channel (from a varying start) left unarmed.
                    armed[c] = (c + channels) % 7 != 3;
                    if (!armed[c]) group.channel(c)->SetActiveMeter(nullptr);
                    const Coefficient& k = coefficients[c % 7 == 0 ? 0 : (c * 5 + channels) % 7];
                    PeakMeter* model = floats ? static_cast<PeakMeter*>(&fl[c]) : static_cast<PeakMeter*>(&q31[c]);
                    for (PeakMeter* m : {group.channel(c)->ownedMeter, model}) {
                        m->SetDecay(k.decay);
                        m->SetSampleRate(k.rate);
                    }
                }
                const u32 frameSize = group.frameSize();
                u64 position = 0;
                u32 frame = 0;
                for (u32 frames : packetFrames) {
                    SCOPED_TRACE(std::to_string(frames) + " frames at word " + std::to_string(position));
                    if (position + frames > group.group().bufferCapacity) position = 0;
                    std::vector<u8> packet(static_cast<size_t>(frames) * frameSize);
                    for (u32 c = 0; c < channels; ++c) {
                        // Words around the packet's that no meter may see.
                        u32* words = input ? group.channel(c)->bufferA.start : group.channel(c)->CurrentSamples();
                        for (u32 i = 0; i < group.group().bufferCapacity; ++i) words[i] = rng() | 0x40000000u;
                        for (u32 i = 0; i < frames; ++i) {
                            const u32 w = MeterWord(rng, c, frame + i, floats);
                            if (input) {
                                ModelPlayback(row.playback, &w, 0xFFFFFFFFu,
                                              packet.data() + i * frameSize + group.channel(c)->identity.byteOffset);
                            } else {
                                words[position + i] = w;
                            }
                        }
                    }
                    if (input) {
                        group.group().writePosition = position;
                        group.group().Capture(packet.data(), frames);
                    } else {
                        group.group().readPosition = position;
                        group.group().Playback(packet.data(), frames);
                    }
                    for (u32 c = 0; c < channels; ++c) {
                        const u32* words =
                            (input ? group.channel(c)->bufferA.start : group.channel(c)->CurrentSamples()) + position;
                        PeakMeter* meter = group.channel(c)->ownedMeter;
                        if (floats) {
                            if (armed[c]) fl[c].FeedBlock(words, frames);
                            const PeakMeterState got = static_cast<PeakMeterFloat*>(meter)->State();
                            const PeakMeterState want = fl[c].State();
                            ASSERT_EQ(Hex(got.level), Hex(want.level)) << "level of channel " << c;
                            ASSERT_EQ(Hex(got.peak), Hex(want.peak)) << "peak of channel " << c;
                        } else {
                            for (u32 i = 0; i < frames && armed[c]; ++i) q31[c].Feed(words[i]);
                            const auto* got = static_cast<PeakMeterQ31*>(meter);
                            ASSERT_EQ(got->Level(), q31[c].Level()) << "level of channel " << c;
                            ASSERT_EQ(got->Peak(), q31[c].Peak()) << "peak of channel " << c;
                        }
                    }
                    position += frames;
                    frame += frames;
                }
            }
        }
    }
}

// Each row in slot order at each channel count with the meters off, armed
// on the first channel, on all and on the last, then in packets that end on
// the buffers' last word with `endArmed` meters.
template <std::size_t Rows, std::size_t Counts>
void CheckMeterSweep(const SweepRow (&rows)[Rows], const u32 (&channelCounts)[Counts],
                     const std::vector<u32>& frameCounts, std::mt19937& rng, int endArmed) {
    for (const SweepRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (u32 channels : channelCounts) {
            SCOPED_TRACE(std::to_string(channels) + " channels");
            for (int armed : {-1, 0, 1, 2}) {
                SCOPED_TRACE("meters " + std::string(armed < 0    ? "off"
                                                     : armed == 0 ? "on the first"
                                                     : armed == 1 ? "on all"
                                                                  : "on the last"));
                CheckShape(row, Layout{"in order", Order::InOrder}, channels, frameCounts, rng, false, false, armed);
                if (::testing::Test::HasFatalFailure()) return;
            }
            CheckShape(row, Layout{"in order", Order::InOrder}, channels, frameCounts, rng, false, true, endArmed);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Eight channels that fill the frame, and blocks of eight in a wider one,
// move through kernels of their own (eight frames per step, sixteen where
// the packet has them, the last step partial; short packets of wider groups
// row by row): every rest of frames, the masks that clear more than the
// slot's bits, and meters armed on every channel, on the first only or on
// the last only (in the last block of a wide group), fed after the move.
TEST_F(MoverTest, EightChannelBlocksMatchTheModelWithAndWithoutMeters) {
    std::mt19937 rng(71);
    const SweepRow rows[] = {
        {"PCM16", 16, 2, 16, Kind::Int16, Kind::Int16},
        {"PCM8 in 2 bytes", 8, 2, 8, Kind::Int16, Kind::Int16},
        {"PCM24 packed", 24, 3, 24, Kind::Int24, Kind::Int24},
        {"PCM20 in 3 bytes", 24, 3, 20, Kind::Int24, Kind::Int24},
        {"PCM32", 32, 4, 32, Kind::Int32, Kind::Int32},
        {"PCM24 in 4 bytes", 24, 4, 24, Kind::Int32, Kind::Int32},
        {"float", 754, 4, 32, Kind::Int32, Kind::Copy32},
    };
    const u32 channelCounts[] = {8, 16, 32};
    // Every length below eight (a kernel of its own each), and longer
    // packets whose rest after the steps of sixteen and eight is each of them.
    const std::vector<u32> frameCounts = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                          15, 16, 17, 18, 23, 24, 25, 30, 31, 33, 44, 47, 48};
    CheckMeterSweep(rows, channelCounts, frameCounts, rng, 1);
}

// Frames of whole 64-byte pieces (32 16-bit slots, 16 4-byte slots) or
// 96-byte pieces (32 3-byte slots), in slot order: short packets move a
// piece's rows at once, longer ones in tiles of sixteen frames and a half
// tile of eight, the rest in the blocks. Every length below eight, the
// lengths around the tiles and half tiles, one to three pieces, the masks
// that clear more than the slot's bits, meters off, on the first, on all or
// on the last channel, and packets that end on the buffers' last word.
TEST_F(MoverTest, FramesOfWholePiecesMatchTheModel) {
    std::mt19937 rng(97);
    const SweepRow rows[] = {
        {"PCM16", 16, 2, 16, Kind::Int16, Kind::Int16},
        {"PCM8 in 2 bytes", 8, 2, 8, Kind::Int16, Kind::Int16},
        {"PCM24 packed", 24, 3, 24, Kind::Int24, Kind::Int24},
        {"PCM16 in 3 bytes", 16, 3, 16, Kind::Int24, Kind::Int24},
        {"PCM32", 32, 4, 32, Kind::Int32, Kind::Int32},
        {"PCM24 in 4 bytes", 24, 4, 24, Kind::Int32, Kind::Int32},
        {"float", 754, 4, 32, Kind::Int32, Kind::Copy32},
    };
    const u32 channelCounts[] = {32, 64, 96};
    const std::vector<u32> frameCounts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 47, 48, 56};
    CheckMeterSweep(rows, channelCounts, frameCounts, rng, -1);
    // 3-byte capture from sixteen frames on moves pairs of blocks in tiles:
    // one pair, an odd number of them, and a width that is no whole number
    // of pairs.
    for (u32 channels : {16u, 24u, 48u}) {
        SCOPED_TRACE(rows[2].name + std::string(", ") + std::to_string(channels) + " channels");
        for (int armed : {-1, 1}) {
            CheckShape(rows[2], Layout{"in order", Order::InOrder}, channels, frameCounts, rng, false, false, armed);
            if (HasFatalFailure()) return;
        }
        CheckShape(rows[2], Layout{"in order", Order::InOrder}, channels, frameCounts, rng, false, true);
        if (HasFatalFailure()) return;
    }
}

// Packets that end on the buffers' last word: the vector paths read whole
// rows of four or sixteen words where the buffers hold them and switch to
// partial reads at the end; every frame must still come out right.
TEST_F(MoverTest, PacketsEndingOnTheBuffersLastWordMatchTheModel) {
    std::mt19937 rng(47);
    const SweepRow rows[] = {
        {"PCM16", 16, 2, 16, Kind::Int16, Kind::Int16},
        {"PCM24 packed", 24, 3, 24, Kind::Int24, Kind::Int24},
        {"PCM20 in 3 bytes", 24, 3, 20, Kind::Int24, Kind::Int24},
        {"PCM32", 32, 4, 32, Kind::Int32, Kind::Int32},
        {"PCM24 in 4 bytes", 24, 4, 24, Kind::Int32, Kind::Int32},
        {"float", 754, 4, 32, Kind::Int32, Kind::Copy32},
    };
    const u32 channelCounts[] = {8, 16, 24, 33};
    const std::vector<u32> frameCounts = {1, 2, 3, 5, 6, 7, 9, 14, 23, 33, 47};
    for (const SweepRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (u32 channels : channelCounts) {
            CheckShape(row, Layout{"in order", Order::InOrder}, channels, frameCounts, rng, false, true);
            if (HasFatalFailure()) return;
        }
    }
}

// Current buffers whose memory ends exactly at the capacity, three words
// after the last whole step of four: the playback paths read every word of
// the packet and none past the end (the sanitizer build reports a read
// beyond an allocation), from one channel on its own to blocks of eight and
// rows of sixteen. Seventeen channels do not fill their frame with whole
// blocks: a short packet takes the walk's path for two blocks side by side,
// sixteen channels at once.
TEST_F(MoverTest, PlaybackReadsNoWordPastBuffersThatEndAtTheCapacity) {
    struct Format {
        u32 code, subslot, bits;
    } formats[] = {{16, 2, 16}, {24, 3, 24}, {32, 4, 32}};
    const u32 channelCounts[] = {1, 8, 16, 17, 32};
    const u32 frameCounts[] = {3, 7, 11, 19, 35};
    for (const Format& f : formats) {
        for (u32 channels : channelCounts) {
            for (u32 frames : frameCounts) {
                SCOPED_TRACE(::testing::Message() << f.code << "/" << f.subslot << ", " << channels << " channels, "
                                                  << frames << " frames");
                TestGroup out(GroupShape{f.code, f.subslot, f.bits, channels, false});
                std::vector<std::unique_ptr<u32[]>> buffers;
                for (u32 c = 0; c < channels; ++c) {
                    buffers.emplace_back(new u32[frames]);
                    for (u32 i = 0; i < frames; ++i) buffers.back()[i] = 0x01000000u * (c + 1) + 0x00010000u * i;
                    out.group().channelTable[c].samplesA = buffers.back().get();
                    out.group().channelTable[c].current = buffers.back().get();
                }
                out.group().bufferCapacity = frames;
                std::vector<u8> packet(static_cast<size_t>(frames) * out.frameSize(), 0xEE);
                out.group().Playback(packet.data(), frames);
                EXPECT_EQ(out.group().readPosition, frames);
                for (u32 c = 0; c < channels; ++c) {
                    for (u32 i = 0; i < frames; ++i) {
                        const u8* slot = packet.data() + static_cast<size_t>(i) * out.frameSize() + c * f.subslot;
                        u32 word = 0;
                        for (u32 b = 0; b < f.subslot; ++b) word |= static_cast<u32>(slot[b]) << (8 * (4 - f.subslot + b));
                        ASSERT_EQ(Hex(word), Hex(buffers[c][i])) << "channel " << c << " frame " << i;
                    }
                }
            }
        }
    }
}

// The same for the short packets of sixteen channels side by side, which
// load a buffer's last words of the packet with a masked vector load: the
// sanitizer does not see a masked load, so each buffer ends where an
// unreadable page begins, and a word read past it faults. Seventeen
// channels, as above, take the walk's path for two blocks; only processors
// with AVX-512 take the masked loads.
TEST_F(MoverTest, ShortWidePlaybackReadsNoWordPastBuffersThatEndAtAnUnreadablePage) {
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vl"))
        GTEST_SKIP() << "no AVX-512 on this processor";
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One readable page, then one that is not, per channel.
    struct Guarded {
        explicit Guarded(size_t page) : bytes(2 * page) {
            base = static_cast<u8*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (base == MAP_FAILED) base = nullptr;
            if (base != nullptr && mprotect(base + page, page, PROT_NONE) != 0) {
                munmap(base, bytes);
                base = nullptr;
            }
        }
        ~Guarded() {
            if (base != nullptr) munmap(base, bytes);
        }
        Guarded(const Guarded&) = delete;
        Guarded& operator=(const Guarded&) = delete;
        // `words` words that end at the unreadable page.
        u32* End(size_t page, u32 words) const { return reinterpret_cast<u32*>(base + page) - words; }
        size_t bytes;
        u8* base = nullptr;
    };
    struct Format {
        u32 code, subslot, bits;
    } formats[] = {{24, 3, 24}, {24, 3, 20}, {32, 4, 32}, {24, 4, 24}};
    constexpr u32 kChannels = 17;
    std::vector<std::unique_ptr<Guarded>> pages;
    for (u32 c = 0; c < kChannels; ++c) {
        pages.push_back(std::make_unique<Guarded>(page));
        ASSERT_NE(pages.back()->base, nullptr) << std::strerror(errno);
    }
    for (const Format& f : formats) {
        for (u32 frames = 1; frames < 8; ++frames) {
            SCOPED_TRACE(::testing::Message() << f.code << "/" << f.subslot << "/" << f.bits << ", " << frames
                                              << " frames");
            TestGroup out(GroupShape{f.code, f.subslot, f.bits, kChannels, false});
            std::vector<u32*> buffers;
            for (u32 c = 0; c < kChannels; ++c) {
                u32* words = pages[c]->End(page, frames);
                for (u32 i = 0; i < frames; ++i) words[i] = 0x01000000u * (c + 1) + 0x00010000u * (i + 1) + 0x1357u;
                out.group().channelTable[c].samplesA = words;
                out.group().channelTable[c].current = words;
                buffers.push_back(words);
            }
            out.group().bufferCapacity = frames;
            std::vector<u8> packet(static_cast<size_t>(frames) * out.frameSize(), 0xEE);
            out.group().Playback(packet.data(), frames);
            EXPECT_EQ(out.group().readPosition, frames);
            const u32 kept = f.bits == 32 ? ~0u : ~0u << (32 - f.bits);
            for (u32 c = 0; c < kChannels; ++c) {
                for (u32 i = 0; i < frames; ++i) {
                    const u8* slot = packet.data() + static_cast<size_t>(i) * out.frameSize() + c * f.subslot;
                    u32 word = 0;
                    for (u32 b = 0; b < f.subslot; ++b) word |= static_cast<u32>(slot[b]) << (8 * (4 - f.subslot + b));
                    ASSERT_EQ(Hex(word), Hex(buffers[c][i] & kept)) << "channel " << c << " frame " << i;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Changes between calls

// The movers read each channel's current buffer and armed meter from the
// group's channel table: a plug-in registration that falls back to buffer A,
// and a meter armed or disarmed between two calls, must reach the next call.
TEST_F(MoverTest, BufferAndMeterChangesBetweenCallsReachTheNextCall) {
    struct Row {
        const char* name;
        u32 code;
        u32 subslot;
        u32 bits;
        u32 channels;
        u32 frames;
    };
    const Row rows[] = {
        {"16-bit, 64 channels in blocks, 6 frames", 16, 2, 16, 64, 6},
        {"24-bit, 16 channels, 6 frames", 24, 3, 24, 16, 6},
        {"32-bit, 8 channels, 16 frames", 32, 4, 32, 8, 16},
        {"16-bit, 3 channels one by one, 7 frames", 16, 2, 16, 3, 7},
        {"DSD64, 8 channels, 3 frames", 1064, 8, 64, 8, 3},
    };
    constexpr u32 kWordA = 0x40404040;  // every format keeps the byte pattern
    constexpr u32 kWordB = 0x20202020;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const u32 words = row.code == 1064 ? 2 * row.frames : row.frames;
        TestGroup out(GroupShape{row.code, row.subslot, row.bits, row.channels, false});
        ASSERT_EQ(out.group().AllocateSampleBuffers(64, true), XSTATUS_SUCCESS);  // buffer B current
        for (u32 c = 0; c < row.channels; ++c) {
            std::fill_n(out.channel(c)->bufferA.start, words, kWordA);
            std::fill_n(out.channel(c)->bufferB.start, words, kWordB);
        }
        std::vector<u8> packet(static_cast<size_t>(row.frames) * out.frameSize());
        out.group().Playback(packet.data(), row.frames);
        EXPECT_EQ(packet, std::vector<u8>(packet.size(), 0x20)) << "buffer B";

        // Lists already full: every channel falls back to buffer A.
        auto lists = std::make_unique<PluginChannelTable>();
        lists->appIn.count = kPluginListCapacity;
        for (u32 c = 0; c < row.channels; ++c) out.channel(c)->RegisterProcessingBuffers(lists.get());
        out.group().readPosition = 0;
        out.group().Playback(packet.data(), row.frames);
        EXPECT_EQ(packet, std::vector<u8>(packet.size(), 0x40)) << "buffer A after the registration";

        if (row.code == 1064) continue;  // DSD channels have no meter
        TestGroup in(GroupShape{row.code, row.subslot, row.bits, row.channels});
        in.group().Capture(packet.data(), row.frames);
        in.ArmMeters();
        out.ArmMeters();
        in.group().writePosition = 0;
        in.group().Capture(packet.data(), row.frames);
        out.group().readPosition = 0;
        out.group().Playback(packet.data(), row.frames);
        for (u32 c = 0; c < row.channels; ++c) {
            ExpectMeterFedWith(in.channel(c)->ActiveMeter(), row.code, in.channel(c)->bufferA.start, row.frames);
            ExpectMeterFedWith(out.channel(c)->ActiveMeter(), row.code, out.channel(c)->bufferA.start, row.frames);
        }

        // Disarmed meters are fed no more.
        for (u32 c = 0; c < row.channels; ++c) {
            in.channel(c)->SetActiveMeter(nullptr);
            out.channel(c)->SetActiveMeter(nullptr);
            in.channel(c)->ownedMeter->Reset();
            out.channel(c)->ownedMeter->Reset();
        }
        in.group().writePosition = 0;
        in.group().Capture(packet.data(), row.frames);
        out.group().readPosition = 0;
        out.group().Playback(packet.data(), row.frames);
        for (u32 c = 0; c < row.channels; ++c) {
            float level = 1, peak = 1;
            in.channel(c)->ownedMeter->Read(&level, &peak, 0);
            EXPECT_EQ(level + peak, 0.0f) << "capture channel " << c;
            out.channel(c)->ownedMeter->Read(&level, &peak, 0);
            EXPECT_EQ(level + peak, 0.0f) << "playback channel " << c;
        }
    }
}

// A group's kernel, chosen with its table for its shape, moves only while
// the mover it stands for is in the slot: another mover put in its place
// runs instead, until the slot holds the first one again.
TEST_F(MoverTest, AKernelMovesOnlyForTheMoverInItsSlot) {
    struct Row {
        const char* name;
        u32 code, subslot, bits, channels, frames;
        u32 captured;  // the word of a slot of 0x5A bytes
    };
    const Row rows[] = {
        {"16-bit stereo", 16, 2, 16, 2, 6, 0x5A5A0000},
        {"24-bit, 8 channels", 24, 3, 24, 8, 6, 0x5A5A5A00},
        {"32-bit, 32 channels", 32, 4, 32, 32, 7, 0x5A5A5A5A},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestGroup in(GroupShape{row.code, row.subslot, row.bits, row.channels});
        TestGroup out(GroupShape{row.code, row.subslot, row.bits, row.channels, false});
        const CaptureMover capture = in.group().captureMover;
        const PlaybackMover playback = out.group().playbackMover;
        std::vector<u8> packet(static_cast<size_t>(row.frames) * in.frameSize(), 0x5A);
        for (u32 c = 0; c < row.channels; ++c) std::fill_n(out.channel(c)->CurrentSamples(), row.frames, 0x21212121u);

        in.group().captureMover = CaptureSilence;
        in.group().Capture(packet.data(), row.frames);
        out.group().playbackMover = PlaybackMeterOnly;
        out.group().Playback(packet.data(), row.frames);
        EXPECT_EQ(packet, std::vector<u8>(packet.size(), 0x5A)) << "meter-only playback";
        for (u32 c = 0; c < row.channels; ++c) {
            ASSERT_EQ(std::count(in.channel(c)->bufferA.start, in.channel(c)->bufferA.start + row.frames, 0u),
                      row.frames)
                << "silence in channel " << c;
        }

        in.group().captureMover = capture;
        in.group().writePosition = 0;
        in.group().Capture(packet.data(), row.frames);
        for (u32 c = 0; c < row.channels; ++c) {
            ASSERT_EQ(std::count(in.channel(c)->bufferA.start, in.channel(c)->bufferA.start + row.frames, row.captured),
                      row.frames)
                << "the mover's capture in channel " << c;
        }
        out.group().playbackMover = playback;
        out.group().readPosition = 0;
        out.group().Playback(packet.data(), row.frames);
        EXPECT_EQ(packet, std::vector<u8>(packet.size(), 0x21)) << "the mover's playback";
    }
}

}  // namespace
}  // namespace streamtest
