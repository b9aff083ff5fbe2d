// USB-MIDI event packets both ways: MIDI byte streams into OUT packets
// (cable, code index number, running status, real-time bytes, system
// exclusive of every length) and IN packets back into one message per
// buffer. Expected packets follow USB MIDI 1.0, table 4-1.
#include <midi_packets.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;
using Packet = std::array<UCHAR, 4>;

std::string Hex(const Bytes& bytes) {
    std::string s;
    char buffer[4];
    for (UCHAR b : bytes) {
        snprintf(buffer, sizeof(buffer), "%02X ", b);
        s += buffer;
    }
    return s;
}

// A coder with its own storage: 64-byte message ring (the default), an input
// ring of the given size.
struct Coder {
    explicit Coder(UCHAR cable = 0, ULONG inputSize = 256, ULONG messageSize = 64)
        : input(inputSize), message(messageSize) {
        coder.Init(cable, input.data(), inputSize, message.data(), messageSize);
    }

    // Feeds the bytes as the kernel-streaming side would (as much as fits,
    // then packets out) and returns every packet.
    std::vector<Packet> Encode(const Bytes& bytes) {
        std::vector<Packet> packets;
        size_t offset = 0;
        for (;;) {
            offset += coder.WriteInput(bytes.data() + offset, static_cast<ULONG>(bytes.size() - offset));
            Packet p;
            bool any = false;
            while (coder.EncodePacket(p.data())) {
                packets.push_back(p);
                any = true;
            }
            if (offset == bytes.size() && !any) break;
            if (offset == bytes.size() && coder.Input().IsEmpty()) break;
        }
        return packets;
    }

    // Hands IN packets to the coder and collects one buffer per message, as
    // the capture side delivers them (buffers of the given size).
    std::vector<Bytes> Decode(const std::vector<Packet>& packets, ULONG bufferSize = 512) {
        std::vector<Bytes> buffers;
        for (const Packet& p : packets) {
            while (!coder.WritePacket(p.data())) {
                if (!Deliver(buffers, bufferSize)) {
                    ADD_FAILURE() << "packet never fits";
                    return buffers;
                }
            }
            Deliver(buffers, bufferSize);
        }
        return buffers;
    }

    bool Deliver(std::vector<Bytes>& buffers, ULONG bufferSize) {
        bool any = false;
        while (coder.CollectMessage()) {
            any = true;
            UCHAR realTime = coder.TakeRealTime();
            if (realTime != 0) {
                buffers.push_back({realTime});
                continue;
            }
            Bytes buffer(bufferSize);
            buffer.resize(coder.ReadMessageBytes(buffer.data(), bufferSize));
            buffers.push_back(buffer);
        }
        return any;
    }

    Bytes input;
    Bytes message;
    UsbMidiEventCoder coder;
};

// The MIDI bytes the packets carry, in order.
Bytes Payload(const std::vector<Packet>& packets) {
    Bytes bytes;
    for (const Packet& p : packets) {
        UCHAR cable = 0;
        UCHAR data[3];
        UCHAR n = UsbMidiDecodePacket(p.data(), &cable, data);
        bytes.insert(bytes.end(), data, data + n);
    }
    return bytes;
}

TEST(MidiPackets, BytesPerCodeIndexNumber) {
    const UCHAR expected[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    for (UCHAR cin = 0; cin < 16; ++cin) {
        SCOPED_TRACE(int(cin));
        EXPECT_EQ(UsbMidiCinByteCount(cin), expected[cin]);
        UCHAR packet[4] = {static_cast<UCHAR>(0xA0 | cin), 0x90, 0x3C, 0x64};
        UCHAR cable = 0;
        UCHAR bytes[3] = {1, 1, 1};
        EXPECT_EQ(UsbMidiDecodePacket(packet, &cable, bytes), expected[cin]);
        EXPECT_EQ(cable, 0xA);
        for (UCHAR i = expected[cin]; i < 3; ++i) EXPECT_EQ(bytes[i], 0) << int(i);
    }
}

TEST(MidiPackets, EncodeTable) {
    // Input bytes of one stream and the packets on the bulk OUT pipe, given
    // as (CIN, bytes); the cable goes into the high nibble.
    struct Row {
        const char* name;
        Bytes input;
        std::vector<Packet> packets;
    } rows[] = {
        {"running status", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {{0x9, 0x90, 0x3C, 0x64}, {0x9, 0x90, 0x3E, 0x64}}},
        {"note off, key pressure, control, bend",
         {0x80, 0x3C, 0x00, 0xA1, 0x3C, 0x10, 0xB2, 0x07, 0x7F, 0xE3, 0x00, 0x40},
         {{0x8, 0x80, 0x3C, 0x00}, {0xA, 0xA1, 0x3C, 0x10}, {0xB, 0xB2, 0x07, 0x7F}, {0xE, 0xE3, 0x00, 0x40}}},
        {"program change with running status", {0xC5, 0x10, 0x11}, {{0xC, 0xC5, 0x10, 0}, {0xC, 0xC5, 0x11, 0}}},
        {"channel pressure", {0xD2, 0x40}, {{0xD, 0xD2, 0x40, 0}}},
        {"clock inside a note goes out at once", {0x90, 0x3C, 0xF8, 0x64}, {{0xF, 0xF8, 0, 0}, {0x9, 0x90, 0x3C, 0x64}}},
        {"every real-time byte", {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF},
         {{0xF, 0xF8, 0, 0}, {0xF, 0xFA, 0, 0}, {0xF, 0xFB, 0, 0}, {0xF, 0xFC, 0, 0}, {0xF, 0xFE, 0, 0},
          {0xF, 0xFF, 0, 0}}},
        {"sysex of five", {0xF0, 0x01, 0x02, 0x03, 0xF7}, {{0x4, 0xF0, 0x01, 0x02}, {0x6, 0x03, 0xF7, 0}}},
        {"sysex of three", {0xF0, 0x01, 0xF7}, {{0x7, 0xF0, 0x01, 0xF7}}},
        {"sysex of two", {0xF0, 0xF7}, {{0x6, 0xF0, 0xF7, 0}}},
        {"sysex of four", {0xF0, 0x01, 0x02, 0xF7}, {{0x4, 0xF0, 0x01, 0x02}, {0x5, 0xF7, 0, 0}}},
        {"clock inside sysex", {0xF0, 0x01, 0xF8, 0x02, 0x03, 0xF7},
         {{0xF, 0xF8, 0, 0}, {0x4, 0xF0, 0x01, 0x02}, {0x6, 0x03, 0xF7, 0}}},
        {"tune request", {0xF6}, {{0x5, 0xF6, 0, 0}}},
        {"time code quarter frame", {0xF1, 0x25}, {{0x2, 0xF1, 0x25, 0}}},
        {"song position", {0xF2, 0x01, 0x02}, {{0x3, 0xF2, 0x01, 0x02}}},
        {"song select", {0xF3, 0x07}, {{0x2, 0xF3, 0x07, 0}}},
        {"system common ends running status", {0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x64},
         {{0x9, 0x90, 0x3C, 0x64}, {0x5, 0xF6, 0, 0}}},
        {"undefined bytes are dropped", {0xF4, 0xF5, 0xF9, 0xFD, 0xF7, 0x90, 0x3C, 0x64},
         {{0x9, 0x90, 0x3C, 0x64}}},
        {"undefined F4 ends running status", {0x90, 0x3C, 0x64, 0xF4, 0x3E, 0x64}, {{0x9, 0x90, 0x3C, 0x64}}},
        {"real-time F9 keeps running status", {0x90, 0x3C, 0x64, 0xF9, 0x3E, 0x64},
         {{0x9, 0x90, 0x3C, 0x64}, {0x9, 0x90, 0x3E, 0x64}}},
        {"stray data bytes are dropped", {0x3C, 0x64, 0xC0, 0x05}, {{0xC, 0xC0, 0x05, 0}}},
        // A status byte breaking into an incomplete message starts the next
        // one; the incomplete message is dropped.
        {"note broken by a note off", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {{0x8, 0x80, 0x3C, 0x00}}},
        {"song position broken by sysex", {0xF2, 0x01, 0xF0, 0x7E, 0xF7}, {{0x7, 0xF0, 0x7E, 0xF7}}},
        // Any status byte but real-time ends a running SysEx: the bytes
        // collected go out with the end byte it lacked, then the status byte
        // starts its message.
        {"sysex broken by a note", {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64},
         {{0x4, 0xF0, 0x01, 0x02}, {0x5, 0xF7, 0, 0}, {0x9, 0x90, 0x3C, 0x64}}},
        {"longer sysex broken by a note", {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x90, 0x3C, 0x64},
         {{0x4, 0xF0, 0x01, 0x02}, {0x4, 0x03, 0x04, 0x05}, {0x5, 0xF7, 0, 0}, {0x9, 0x90, 0x3C, 0x64}}},
        {"sysex of five broken by a note", {0xF0, 0x01, 0x02, 0x03, 0x04, 0x90, 0x3C, 0x64},
         {{0x4, 0xF0, 0x01, 0x02}, {0x7, 0x03, 0x04, 0xF7}, {0x9, 0x90, 0x3C, 0x64}}},
        {"sysex broken by a new sysex", {0xF0, 0x01, 0xF0, 0x02, 0xF7},
         {{0x7, 0xF0, 0x01, 0xF7}, {0x7, 0xF0, 0x02, 0xF7}}},
        {"sysex broken by tune request", {0xF0, 0xF6}, {{0x6, 0xF0, 0xF7, 0}, {0x5, 0xF6, 0, 0}}},
    };
    for (UCHAR cable : {UCHAR{0}, UCHAR{0xB}}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.name << ", cable " << int(cable) << ": " << Hex(row.input));
            Coder c(cable);
            std::vector<Packet> packets = c.Encode(row.input);
            std::vector<Packet> expected = row.packets;
            for (Packet& p : expected) p[0] = static_cast<UCHAR>(cable << 4 | p[0]);
            EXPECT_EQ(packets, expected);
            EXPECT_EQ(c.coder.CurrentState(), UsbMidiEventCoder::kIdle);
        }
    }
}

TEST(MidiPackets, SysExOfEveryLengthLosesNoByte) {
    // F0, L - 2 data bytes, F7 with the default 64-byte ring and a small
    // input ring: 3-byte pieces with CIN 4, the last with CIN 5, 6 or 7.
    for (ULONG length = 2; length <= 200; ++length) {
        SCOPED_TRACE(length);
        Bytes sysex{0xF0};
        for (ULONG i = 0; i + 2 < length; ++i) sysex.push_back(static_cast<UCHAR>(i & 0x7F));
        sysex.push_back(0xF7);
        Coder c(2, 16);
        std::vector<Packet> packets = c.Encode(sysex);
        ASSERT_EQ(packets.size(), (length + 2) / 3);
        for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(packets[i][0], 0x24) << i;
        EXPECT_EQ(packets.back()[0], static_cast<UCHAR>(0x20 | (4 + (length - 1) % 3 + 1)));
        EXPECT_EQ(Payload(packets), sysex);
        EXPECT_EQ(c.coder.Counter(MidiCounter::SysExDataBytes), length - 2);

        // And back: the IN side hands it on in pieces of at most the ring.
        Coder in(2, 16);
        std::vector<Bytes> buffers = in.Decode(packets);
        Bytes joined;
        for (const Bytes& b : buffers) {
            EXPECT_LE(b.size(), 64u);
            joined.insert(joined.end(), b.begin(), b.end());
        }
        EXPECT_EQ(joined, sysex);
        EXPECT_EQ(buffers.size(), (length + 63) / 64);
    }
}

TEST(MidiPackets, ASysExCutShortAfterAWholeRingEndsWithItsEndByte) {
    // A 9-byte message ring: the SysEx's first nine bytes fill it and go out
    // whole before the note cuts it short, so nothing of it is left but its
    // end; the receiver still sees it end, each way.
    const Bytes bytes{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x90, 0x3C, 0x64};
    Coder out(0, 256, 9);
    EXPECT_EQ(out.Encode(bytes), (std::vector<Packet>{{0x4, 0xF0, 0x01, 0x02},
                                                      {0x4, 0x03, 0x04, 0x05},
                                                      {0x4, 0x06, 0x07, 0x08},
                                                      {0x5, 0xF7, 0, 0},
                                                      {0x9, 0x90, 0x3C, 0x64}}));
    EXPECT_EQ(out.coder.Counter(MidiCounter::UnexpectedStatus), 1u);

    Coder in(0, 256, 9);
    std::vector<Packet> packets;
    for (size_t i = 0; i < bytes.size(); ++i) packets.push_back({0x0F, bytes[i], 0, 0});
    EXPECT_EQ(in.Decode(packets), (std::vector<Bytes>{{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
                                                      {0xF7},
                                                      {0x90, 0x3C, 0x64}}));
}

TEST(MidiPackets, AMessageRingSmallerThanAMessageHandsItOnInChunks) {
    // Rings of 1 and 2 bytes: a message goes out in ring-sized chunks, the
    // running status goes in once per message, and delivery ends.
    const std::vector<Packet> packets = {{0x09, 0x90, 0x3C, 0x64}, {0x0F, 0x3E, 0, 0}, {0x0F, 0x64, 0, 0}};
    struct Row {
        ULONG ring;
        std::vector<Bytes> buffers;
    } rows[] = {
        {1, {{0x90}, {0x3C}, {0x64}, {0x90}, {0x3E}, {0x64}}},
        {2, {{0x90, 0x3C}, {0x64}, {0x90, 0x3E}, {0x64}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ring);
        Coder c(0, 256, row.ring);
        std::vector<Bytes> buffers;
        for (const Packet& p : packets) {
            ASSERT_TRUE(c.coder.WritePacket(p.data()));
            // Bounded, so that a coder that never ends fails here.
            for (int n = 0; n < 16 && c.coder.CollectMessage(); ++n) {
                Bytes buffer(8);
                buffer.resize(c.coder.ReadMessageBytes(buffer.data(), 8));
                buffers.push_back(buffer);
            }
        }
        EXPECT_EQ(buffers, row.buffers);
        EXPECT_EQ(c.coder.CurrentState(), UsbMidiEventCoder::kIdle);
        EXPECT_EQ(c.coder.Counter(MidiCounter::MessagesCompleted), 2u);
    }
}

TEST(MidiPackets, DecodeGivesOneMessagePerBuffer) {
    struct Row {
        const char* name;
        std::vector<Packet> packets;
        std::vector<Bytes> buffers;
    } rows[] = {
        {"two notes", {{0x09, 0x90, 0x3C, 0x64}, {0x09, 0x90, 0x3E, 0x64}}, {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}}},
        {"single bytes with running status",
         {{0x0F, 0x90, 0, 0}, {0x0F, 0x3C, 0, 0}, {0x0F, 0x64, 0, 0}, {0x0F, 0x3E, 0, 0}, {0x0F, 0x64, 0, 0}},
         {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}}},
        {"clock alone between pieces of a note",
         {{0x0F, 0x90, 0, 0}, {0x0F, 0xF8, 0, 0}, {0x0F, 0x3C, 0, 0}, {0x0F, 0x64, 0, 0}},
         {{0xF8}, {0x90, 0x3C, 0x64}}},
        {"reserved code index numbers carry nothing",
         {{0x00, 0x00, 0x00, 0x00}, {0x01, 0x90, 0x3C, 0x64}, {0x0C, 0xC1, 0x05, 0x77}}, {{0xC1, 0x05}}},
        {"system common", {{0x02, 0xF1, 0x10, 0}, {0x03, 0xF2, 0x01, 0x02}, {0x05, 0xF6, 0, 0}},
         {{0xF1, 0x10}, {0xF2, 0x01, 0x02}, {0xF6}}},
        {"sysex in three packets", {{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}, {0x05, 0xF7, 0, 0}},
         {{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Coder c;
        EXPECT_EQ(c.Decode(row.packets), row.buffers);
    }
}

TEST(MidiPackets, ALostPacketEndsTheMessageItBelongedTo) {
    // IN packets written without delivery in between; nullopt marks a packet
    // lost there. Where the loss is, a SysEx ends with its end byte, an
    // incomplete message and running status end, so no later byte joins
    // what came before; a second loss before the first is read drops what
    // came between them.
    using Step = std::optional<Packet>;
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::vector<Bytes> buffers;
    } rows[] = {
        {"sysex", {Packet{0x04, 0xF0, 0x01, 0x02}, std::nullopt, Packet{0x04, 0x03, 0x04, 0x05}, Packet{0x05, 0xF7, 0, 0}},
         {{0xF0, 0x01, 0x02, 0xF7}}},
        {"incomplete note",
         {Packet{0x0F, 0x90, 0, 0}, Packet{0x0F, 0x3C, 0, 0}, std::nullopt, Packet{0x0F, 0x64, 0, 0},
          Packet{0x08, 0x80, 0x3C, 0x00}},
         {{0x80, 0x3C, 0x00}}},
        {"running status", {Packet{0x09, 0x90, 0x3C, 0x64}, std::nullopt, Packet{0x0F, 0x3E, 0, 0}, Packet{0x0F, 0x64, 0, 0}},
         {{0x90, 0x3C, 0x64}}},
        {"a whole message before the loss stays", {Packet{0x0C, 0xC1, 0x05, 0}, std::nullopt, Packet{0x0C, 0xC1, 0x06, 0}},
         {{0xC1, 0x05}, {0xC1, 0x06}}},
        {"two losses before the first is read",
         {Packet{0x04, 0xF0, 0x01, 0x02}, std::nullopt, Packet{0x09, 0x90, 0x3C, 0x64}, std::nullopt,
          Packet{0x04, 0x03, 0x04, 0x05}, Packet{0x08, 0x80, 0x3C, 0x00}},
         {{0xF0, 0x01, 0x02, 0xF7}, {0x80, 0x3C, 0x00}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Coder c;
        ULONG lost = 0;
        for (const Step& step : row.steps) {
            if (step.has_value()) {
                ASSERT_TRUE(c.coder.WritePacket(step->data()));
            } else {
                c.coder.DropPacket();
                ++lost;
            }
        }
        std::vector<Bytes> buffers;
        c.Deliver(buffers, 512);
        EXPECT_EQ(buffers, row.buffers);
        EXPECT_EQ(c.coder.Counter(MidiCounter::InputOverflows), lost);
        // Nothing is left half-read behind the loss.
        EXPECT_EQ(c.coder.CurrentState(), UsbMidiEventCoder::kIdle);
    }
}

TEST(MidiPackets, APacketThatDoesNotFitIsRefusedWhole) {
    // An input ring of 4 bytes: the second 3-byte packet does not fit and is
    // neither cut nor taken; once the first message is out it fits.
    Coder c(0, 4);
    const UCHAR note[4] = {0x09, 0x90, 0x3C, 0x64};
    ASSERT_TRUE(c.coder.WritePacket(note));
    EXPECT_FALSE(c.coder.WritePacket(note));
    EXPECT_EQ(c.coder.Input().Count(), 3u);
    EXPECT_EQ(c.coder.Counter(MidiCounter::InputOverflows), 1u);
    ASSERT_TRUE(c.coder.CollectMessage());
    UCHAR buffer[8];
    EXPECT_EQ(c.coder.ReadMessageBytes(buffer, sizeof(buffer)), 3u);
    EXPECT_TRUE(c.coder.WritePacket(note));
}

TEST(MidiPackets, CountersFollowTheStatisticsOrder) {
    Coder c(0, 128);
    c.Encode({0x80, 0x3C, 0x00, 0x90, 0x3C, 0x64, 0x3E, 0x64, 0xA0, 0x3C, 0x10, 0xB0, 0x07, 0x7F, 0xC0, 0x05,
              0xD0, 0x40, 0xE0, 0x00, 0x40, 0xF0, 0x01, 0x02, 0xF7, 0xF1, 0x10, 0xF2, 0x01, 0x02, 0xF3, 0x04,
              0xF6, 0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF, 0xF4, 0xF9, 0x90, 0x3C, 0xF0, 0x7E, 0xF7, 0x12});
    ULONG words[kMidiCounterCount];
    c.coder.SnapshotCounters(words);
    const ULONG expected[kMidiCounterCount] = {
        0,    // state: idle
        128,  // input buffer size
        64,   // message ring size
        14,   // messages completed (the note broken off by F0 is not)
        47,   // bytes taken
        47,   // highest input fill
        3,    // SysEx data bytes
        1, 3, 1, 1, 1, 1, 1,  // note off, note on, key pressure, control, program, channel pressure, bend
        2,                    // SysEx start
        1, 1, 1, 1,           // quarter frame, song position, song select, tune request
        2,                    // SysEx end
        1, 1, 1, 1, 1, 1,     // clock, start, continue, stop, active sensing, reset
        0,                    // IN packets that did not fit
        2,                    // invalid bytes: F4, F9
        1,                    // unexpected status: F0 broke into the note
        1,                    // data byte without status
    };
    for (ULONG i = 0; i < kMidiCounterCount; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
    c.coder.ClearCounters();
    EXPECT_EQ(c.coder.Counter(MidiCounter::NoteOn), 0u);
}

TEST(MidiPackets, ResetForgetsEverythingButTheCounters) {
    Coder c(1);
    c.Encode({0x90, 0x3C, 0x64, 0xF0, 0x01});
    EXPECT_EQ(c.coder.CurrentState(), UsbMidiEventCoder::kInSysEx);
    c.coder.Reset();
    EXPECT_EQ(c.coder.CurrentState(), UsbMidiEventCoder::kIdle);
    EXPECT_EQ(c.coder.RunningStatus(), 0);
    EXPECT_TRUE(c.coder.Message().IsEmpty());
    // Without running status the data bytes are strays.
    EXPECT_TRUE(c.Encode({0x3E, 0x64}).empty());
    EXPECT_EQ(c.coder.Counter(MidiCounter::NoteOn), 1u);
    EXPECT_EQ(c.coder.Counter(MidiCounter::DataWithoutStatus), 2u);
}

}  // namespace
