// MIDI through the real device, end to end: the recording kernel-streaming
// driver binds to the device's kernel-streaming child and gets one MIDI
// filter per port of the Q2 MIDI profile (two cables each way over bulk OUT
// 0x04 and bulk IN 0x85, 64-byte packets). Bytes written to a render stream
// arrive at the device as USB-MIDI event packets; packets the device sends
// arrive at a capture stream one message per buffer. The faults: a held IN
// request while the application lags, stalls and transfer errors, the
// recovery limit, and stop, power and removal with streams open.
#include <array>
#include <cstring>

#include "child_ks.h"
#include "device_harness.h"
#include "recording_ks_driver.h"

namespace devtest {
namespace {

using kstest::RecordingKsDriver;
using Packet = std::array<u8, 4>;
using Packets = std::vector<Packet>;

constexpr u8 kOutEndpoint = 0x04;
constexpr u8 kInEndpoint = 0x85;
constexpr std::size_t kMaxPacketSize = 64;

std::string Hex(const std::vector<u8>& bytes) {
    std::string s;
    char b[4];
    for (u8 v : bytes) {
        std::snprintf(b, sizeof(b), "%02X ", v);
        s += b;
    }
    return s;
}

// The packets of a whole message on cable c: 3-byte chunks, CIN 4 for every
// chunk of a SysEx but the last, whose CIN says its length (5, 6, 7).
Packets SysExPackets(u8 cable, const std::vector<u8>& message) {
    Packets out;
    for (std::size_t i = 0; i < message.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, message.size() - i);
        const bool last = i + n == message.size();
        Packet p{static_cast<u8>(cable << 4 | (last ? 4 + n : 4)), 0, 0, 0};
        for (std::size_t k = 0; k < n; ++k) p[1 + k] = message[i + k];
        out.push_back(p);
    }
    return out;
}

std::vector<u8> SysEx(std::size_t totalLength) {
    std::vector<u8> m{0xF0};
    for (std::size_t i = 1; i + 1 < totalLength; ++i) m.push_back(static_cast<u8>(i & 0x7F));
    m.push_back(0xF7);
    return m;
}

class MidiPortsTest : public DeviceMachineTest {
protected:
    struct Stream {
        KsPin* pin = nullptr;
        KsMidiStream* stream = nullptr;
    };

    ZivIduroDevice* Start(const std::vector<std::pair<std::u16string, ULONG>>& values = {},
                          const simdev::Profile* custom = nullptr) {
        profile_ = custom != nullptr ? *custom : LoadShippedProfile("quillon_q2_midi_uac1_fs.json");
        for (const auto& [name, value] : values) SetDeviceDword(profile_, kQ2Instance, u"", name, value);
        port_ = &Plug(profile_);
        ZivIduroDevice* device = DeviceOf(*port_);
        machine_->Settle(100 * simk::kTicksPerMs);
        return device;
    }

    void Bind(ZivIduroDevice* device) { ASSERT_EQ(BindToChild(device, ks_), STATUS_SUCCESS); }
    // Start, then binds the recording driver to the device's
    // kernel-streaming child; null when either step failed.
    ZivIduroDevice* StartBound(const std::vector<std::pair<std::u16string, ULONG>>& values = {},
                               const simdev::Profile* custom = nullptr) {
        ZivIduroDevice* device = Start(values, custom);
        if (device == nullptr) return nullptr;
        Bind(device);
        return HasFatalFailure() ? nullptr : device;
    }

    const RecordingKsDriver::Filter* MidiFilter(bool in, u32 cable) const {
        char16_t reference[32];
        const char* dir = in ? "in" : "out";
        std::string r = std::string("midi_") + dir + "_0" + std::to_string(cable) + "_0" + std::to_string(cable);
        for (std::size_t i = 0; i <= r.size(); ++i) reference[i] = i < r.size() ? r[i] : 0;
        for (const auto& f : ks_.Filters()) {
            if (!f->destroyed && f->blob.Kind == KS_FILTER_KIND_MIDI &&
                std::u16string(f->blob.ReferenceString) == std::u16string(reference)) {
                return f.get();
            }
        }
        return nullptr;
    }

    Stream Open(bool in, u32 cable, bool start = true) {
        Stream s;
        const RecordingKsDriver::Filter* f = MidiFilter(in, cable);
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return s;
        s.pin = ks_.AddPin(f->handle);
        EXPECT_EQ(ks_.Host()->OpenMidiStream(&s.stream, f->ownerId, s.pin), STATUS_SUCCESS);
        if (start && s.stream != nullptr) {
            EXPECT_EQ(ks_.Host()->StartMidiStream(s.stream), STATUS_SUCCESS);
        }
        return s;
    }
    void Close(Stream& s) {
        if (s.stream != nullptr) ks_.Host()->CloseMidiStream(s.stream);
        s.stream = nullptr;
    }

    // Queues render bytes (one frame) and kicks the stream.
    void Play(const Stream& s, std::vector<u8> bytes) {
        ks_.QueueRenderFrame(s.pin, std::move(bytes));
        Kick(s);
    }
    void Kick(const Stream& s) {
        ks_.Host()->KickMidiOutput(s.stream);
        machine_->Settle(5 * simk::kTicksPerMs);
    }

    // Every OUT transfer since the last call; each must be whole packets
    // within the endpoint's packet size.
    std::vector<std::vector<u8>> OutTransfers() {
        std::vector<std::vector<u8>> transfers = model_->TakeOut(kOutEndpoint);
        for (const auto& t : transfers) {
            EXPECT_EQ(t.size() % 4, 0u) << Hex(t);
            EXPECT_LE(t.size(), kMaxPacketSize);
            EXPECT_FALSE(t.empty());
        }
        return transfers;
    }
    Packets OutPackets() {
        Packets packets;
        for (const auto& t : OutTransfers()) {
            for (std::size_t i = 0; i + 4 <= t.size(); i += 4) packets.push_back({t[i], t[i + 1], t[i + 2], t[i + 3]});
        }
        return packets;
    }

    void SendIn(const Packets& packets) {
        Bytes bytes;
        for (const Packet& p : packets) bytes.insert(bytes.end(), p.begin(), p.end());
        model_->QueueIn(kInEndpoint, bytes);
    }

    MidiPipe* Pipe(ZivIduroDevice* device, bool in) {
        for (auto* p = static_cast<MidiPipe*>(device->m_midiPorts.pipes.first); p != nullptr;
             p = static_cast<MidiPipe*>(device->m_midiPorts.pipes.Next(p))) {
            if (p->in == in) return p;
        }
        return nullptr;
    }

    // CLEAR_FEATURE(ENDPOINT_HALT) requests the device got for an endpoint.
    std::size_t ClearHalts(u8 endpoint) {
        std::size_t n = 0;
        for (const simdev::LogEntry& e : model_->ControlLog()) {
            if (e.setup.bmRequestType == 0x02 && e.setup.bRequest == 1 && e.setup.wValue == 0 &&
                e.setup.wIndex == endpoint) {
                ++n;
            }
        }
        return n;
    }

    simdev::Profile profile_;
    usbsim::Port* port_ = nullptr;
    RecordingKsDriver ks_;
};

TEST_F(MidiPortsTest, EveryPortGetsAMidiFilterNamedAfterTheProduct) {
    ZivIduroDevice* device = Start();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->m_midiFunction.Present());
    ASSERT_TRUE(device->m_midiPorts.IsStarted());
    ASSERT_NO_FATAL_FAILURE(Bind(device));

    struct Row {
        bool in;
        u32 cable;
        const char16_t* name;
    };
    const Row rows[] = {
        {true, 0, u"Quillon Q2 Mini MIDI IN 0"},
        {true, 1, u"Quillon Q2 Mini MIDI IN 1"},
        {false, 0, u"Quillon Q2 Mini MIDI OUT 0"},
        {false, 1, u"Quillon Q2 Mini MIDI OUT 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.in ? "IN " : "OUT ") + std::to_string(row.cable));
        const RecordingKsDriver::Filter* f = MidiFilter(row.in, row.cable);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->blob.Direction, row.in ? KS_FILTER_DIRECTION_CAPTURE : KS_FILTER_DIRECTION_RENDER);
        EXPECT_EQ(std::u16string(f->blob.FriendlyName), std::u16string(row.name));
        EXPECT_EQ(f->blob.Flags, KS_FILTER_FLAG_MIDI_SHARED);
        EXPECT_EQ(f->blob.DeviceObject, nullptr);
        EXPECT_EQ(f->blob.FormatCount, 0u);
        EXPECT_EQ(f->blob.RegistrySubkey[0], 0);
    }
    // A second connect builds no filter again.
    const std::size_t filters = ks_.Filters().size();
    ASSERT_EQ(ks_.Host()->Connect(), STATUS_SUCCESS);
    machine_->Settle(50 * simk::kTicksPerMs);
    EXPECT_EQ(ks_.Filters().size(), filters);
    // The MIDI streaming interface is the driver's: no USB subdevice for it.
    EXPECT_TRUE(device->IsInterfaceUsedByDriver(3));
}

TEST_F(MidiPortsTest, RegistryNamesAndSharingAndALongProductName) {
    // A product string of 126 characters: the port name is cut to its field,
    // the filter's friendly name to 63 characters.
    simdev::Profile profile = LoadShippedProfile("quillon_q2_midi_uac1_fs.json");
    profile.strings[2] = std::u16string(126, u'P');
    simreg::SetValue(DeviceKeyPath(profile, kQ2Instance) + u"\\Config\\MidiOut_01", u"DisplayName",
                     simreg::Sz(u"Desk"));
    SetDeviceDword(profile, kQ2Instance, u"Config\\MidiOut_01", u"AllowMidiPortSharing", 0);
    ZivIduroDevice* device = StartBound({}, &profile);
    ASSERT_NE(device, nullptr);

    const RecordingKsDriver::Filter* desk = MidiFilter(false, 1);
    ASSERT_NE(desk, nullptr);
    EXPECT_EQ(std::u16string(desk->blob.FriendlyName), u"Desk");
    EXPECT_EQ(desk->blob.Flags, 0u);

    const RecordingKsDriver::Filter* in0 = MidiFilter(true, 0);
    ASSERT_NE(in0, nullptr);
    EXPECT_EQ(std::u16string(in0->blob.FriendlyName), std::u16string(63, u'P'));
    MidiPort* port = device->m_midiPorts.FindPort(in0->ownerId);
    ASSERT_NE(port, nullptr);
    const std::u16string full(port->config.name);
    EXPECT_EQ(full.size(), 127u);
    EXPECT_EQ(full, std::u16string(126, u'P') + u" ");
}

TEST_F(MidiPortsTest, RenderBytesBecomeEventPackets) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream out = Open(false, 1);
    ASSERT_NE(out.stream, nullptr);

    struct Row {
        const char* what;
        std::vector<u8> bytes;
        Packets packets;
    };
    const Row rows[] = {
        {"running status", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {{0x19, 0x90, 0x3C, 0x64}, {0x19, 0x90, 0x3E, 0x64}}},
        {"clock inside a note", {0x90, 0x3C, 0xF8, 0x64}, {{0x1F, 0xF8, 0, 0}, {0x19, 0x90, 0x3C, 0x64}}},
        {"SysEx of 5", {0xF0, 0x01, 0x02, 0x03, 0xF7}, {{0x14, 0xF0, 0x01, 0x02}, {0x16, 0x03, 0xF7, 0}}},
        {"SysEx of 3", {0xF0, 0x01, 0xF7}, {{0x17, 0xF0, 0x01, 0xF7}}},
        {"tune request", {0xF6}, {{0x15, 0xF6, 0, 0}}},
        {"time code", {0xF1, 0x23}, {{0x12, 0xF1, 0x23, 0}}},
        {"song position", {0xF2, 0x01, 0x02}, {{0x13, 0xF2, 0x01, 0x02}}},
        {"program change", {0xC5, 0x07}, {{0x1C, 0xC5, 0x07, 0}}},
        {"channel pressure", {0xD0, 0x40}, {{0x1D, 0xD0, 0x40, 0}}},
        {"undefined bytes dropped", {0xF4, 0xF9, 0xFD, 0xF7, 0x80, 0x40, 0x00}, {{0x18, 0x80, 0x40, 0x00}}},
        // A note cut short by another: the second one goes out whole.
        {"interrupted note", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {{0x18, 0x80, 0x3C, 0x00}}},
        // A SysEx broken off by a note: its end goes out, then the note.
        {"broken SysEx", {0xF0, 0x01, 0x02, 0x03, 0x04, 0x90, 0x3C, 0x64},
         {{0x14, 0xF0, 0x01, 0x02}, {0x17, 0x03, 0x04, 0xF7}, {0x19, 0x90, 0x3C, 0x64}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Play(out, row.bytes);
        EXPECT_EQ(OutPackets(), row.packets);
    }
    // Every render frame was used up and given back.
    EXPECT_EQ(ks_.QueuedFrames(out.pin), 0u);
    EXPECT_FALSE(ks_.IsLent(out.pin));
    EXPECT_TRUE(ks_.Violations().empty());
    Close(out);
}

TEST_F(MidiPortsTest, SysExOfEveryLengthArrivesWholeAcrossFrames) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream out = Open(false, 0);
    ASSERT_NE(out.stream, nullptr);
    // Total lengths around the 64-byte message ring and the 3-byte chunks;
    // frames of 7 bytes split every message across buffers.
    for (std::size_t length : {2u, 3u, 4u, 5u, 64u, 65u, 66u, 200u}) {
        SCOPED_TRACE("SysEx of " + std::to_string(length));
        const std::vector<u8> message = SysEx(length);
        for (std::size_t i = 0; i < message.size(); i += 7) {
            ks_.QueueRenderFrame(out.pin, std::vector<u8>(message.begin() + i,
                                                           message.begin() + std::min(message.size(), i + 7)));
        }
        Kick(out);
        EXPECT_EQ(OutPackets(), SysExPackets(0, message));
    }
    EXPECT_EQ(ks_.QueuedFrames(out.pin), 0u);
    Close(out);
}

TEST_F(MidiPortsTest, TwoPortsShareTheOutPipeFairly) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream a = Open(false, 0);
    Stream b = Open(false, 1);
    ASSERT_NE(a.stream, nullptr);
    ASSERT_NE(b.stream, nullptr);
    std::vector<u8> notesA, notesB;
    for (u8 n = 0; n < 20; ++n) {
        notesA.insert(notesA.end(), {0x90, n, 0x40});
        notesB.insert(notesB.end(), {0x91, n, 0x41});
    }
    ks_.QueueRenderFrame(a.pin, notesA);
    ks_.QueueRenderFrame(b.pin, notesB);
    Kick(a);  // one kick sends what every port of the pipe has
    const std::vector<std::vector<u8>> transfers = OutTransfers();
    ASSERT_EQ(transfers.size(), 3u);  // 40 packets, 16 to a full transfer
    EXPECT_EQ(transfers[0].size(), kMaxPacketSize);
    Packets packets;
    for (const auto& t : transfers) {
        for (std::size_t i = 0; i < t.size(); i += 4) packets.push_back({t[i], t[i + 1], t[i + 2], t[i + 3]});
    }
    ASSERT_EQ(packets.size(), 40u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const u8 cable = static_cast<u8>(i % 2);
        const u8 note = static_cast<u8>(i / 2);
        EXPECT_EQ(packets[i], (Packet{static_cast<u8>(cable << 4 | 9), static_cast<u8>(0x90 | cable), note,
                                      static_cast<u8>(0x40 | cable)}));
    }
    Close(a);
    Close(b);
}

TEST_F(MidiPortsTest, InPacketsBecomeOneMessagePerCaptureBuffer) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream in = Open(true, 1);
    ASSERT_NE(in.stream, nullptr);
    for (int i = 0; i < 8; ++i) ks_.QueueCaptureFrame(in.pin, 16);

    SendIn({{0x19, 0x90, 0x3C, 0x64},
            {0x1F, 0xF8, 0, 0},
            {0x00, 0x00, 0x00, 0x00},  // reserved CIN: invalid
            {0x59, 0x90, 0x3C, 0x64},  // cable 5 has no port
            {0x09, 0x90, 0x3C, 0x64},  // cable 0 has a port but no stream: discarded
            {0x14, 0xF0, 0x01, 0x02},
            {0x17, 0x03, 0x04, 0xF7},
            {0x1C, 0xC2, 0x05, 0x00}});
    model_->QueueIn(kInEndpoint, {0x1E, 0xE0, 0x00, 0x40, 0xAA, 0xBB});  // a 2-byte tail is dropped
    model_->QueueIn(kInEndpoint, {0x19, 0x90});                          // short transfer
    machine_->Settle(10 * simk::kTicksPerMs);

    const std::vector<std::vector<u8>> expected = {
        {0x90, 0x3C, 0x64}, {0xF8}, {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}, {0xC2, 0x05}, {0xE0, 0x00, 0x40}};
    EXPECT_EQ(ks_.CompletedFrames(in.pin), expected);
    MidiPipe* pipe = Pipe(device, true);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->invalidPackets, 1u);
    EXPECT_EQ(pipe->packetsWithoutPort, 1u);
    EXPECT_EQ(pipe->shortTransfers, 1u);
    EXPECT_EQ(pipe->failedTransfers, 0u);
    EXPECT_EQ(pipe->transferBytes, 32u + 6u + 2u);
    // The counters the statistics read: per port and per stream.
    const MidiPort* port = device->m_midiPorts.FindPort(MidiFilter(true, 1)->ownerId);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->packets, 6u);
    EXPECT_EQ(port->bytes, 15u);
    EXPECT_EQ(port->buffersPassed, 5u);
    EXPECT_EQ(in.stream->coder.Counter(MidiCounter::MessagesCompleted), 4u);
    EXPECT_EQ(in.stream->coder.Counter(MidiCounter::TimingClock), 1u);
    // Every IN request is outstanding again.
    EXPECT_EQ(pipe->InFlight(), 4u);
    Close(in);
}

// The application lags: no capture buffer waits and the stream's input ring
// (8 bytes here) is full. The IN request that does not fit is held, the
// requests completed after it wait behind it, none is resubmitted, so the
// device keeps what it could not send; once buffers come, a kick delivers
// everything in order.
TEST_F(MidiPortsTest, FlowControlHoldsTheInRequestWhileTheApplicationLags) {
    ZivIduroDevice* device = StartBound({{u"MidiParserInputBufferSize", 8}});
    ASSERT_NE(device, nullptr);
    Stream in = Open(true, 0);
    ASSERT_NE(in.stream, nullptr);

    std::vector<std::vector<u8>> sent;
    for (u8 t = 0; t < 6; ++t) {
        Packets transfer;
        for (u8 k = 0; k < 4; ++k) {
            const u8 note = static_cast<u8>(t * 4 + k);
            transfer.push_back({0x09, 0x90, note, 0x40});
            sent.push_back({0x90, note, 0x40});
        }
        SendIn(transfer);
    }
    machine_->Settle(20 * simk::kTicksPerMs);
    MidiPipe* pipe = Pipe(device, true);
    ASSERT_NE(pipe, nullptr);
    EXPECT_NE(pipe->held, nullptr);
    // Four requests took four transfers; nothing was resubmitted.
    EXPECT_EQ(model_->QueuedIn(kInEndpoint), 2u);
    EXPECT_EQ(pipe->InFlight(), 0u);
    EXPECT_TRUE(ks_.CompletedFrames(in.pin).empty());
    EXPECT_GT(device->m_midiPorts.FindPort(MidiFilter(true, 0)->ownerId)->bufferWaits, 0u);

    for (int i = 0; i < 30; ++i) ks_.QueueCaptureFrame(in.pin, 16);
    Kick(in);
    machine_->Settle(20 * simk::kTicksPerMs);
    EXPECT_EQ(ks_.CompletedFrames(in.pin), sent);
    EXPECT_EQ(model_->QueuedIn(kInEndpoint), 0u);
    EXPECT_EQ(pipe->held, nullptr);
    EXPECT_EQ(pipe->InFlight(), 4u);
    EXPECT_EQ(in.stream->coder.Counter(MidiCounter::InputOverflows), 0u);
    Close(in);
}

TEST_F(MidiPortsTest, WithoutFlowControlPacketsThatDoNotFitAreLostAndCounted) {
    ZivIduroDevice* device = StartBound({{u"MidiParserInputBufferSize", 8}, {u"MidiUsbFlowControl", 0}});
    ASSERT_NE(device, nullptr);
    Stream in = Open(true, 0);
    ASSERT_NE(in.stream, nullptr);
    for (u8 t = 0; t < 6; ++t) {
        Packets transfer;
        for (u8 k = 0; k < 4; ++k) transfer.push_back({0x09, 0x90, static_cast<u8>(t * 4 + k), 0x40});
        SendIn(transfer);
    }
    machine_->Settle(20 * simk::kTicksPerMs);
    MidiPipe* pipe = Pipe(device, true);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->held, nullptr);
    EXPECT_EQ(model_->QueuedIn(kInEndpoint), 0u);  // every transfer was taken
    EXPECT_EQ(pipe->InFlight(), 4u);
    // One note collected and two in the ring; the fourth of the first
    // transfer did not fit, and each later transfer lost its first packet
    // and with it the rest.
    EXPECT_EQ(in.stream->coder.Counter(MidiCounter::InputOverflows), 6u);
    for (int i = 0; i < 30; ++i) ks_.QueueCaptureFrame(in.pin, 16);
    Kick(in);
    EXPECT_EQ(ks_.CompletedFrames(in.pin).size(), 3u);
    Close(in);
}

// Without flow control a packet that does not fit is lost, and the message
// it belonged to ends where the loss is: the parse stops at that packet (a
// later one that fits would join the SysEx behind the hole), and bytes the
// next transfer continues with join nothing either. The SysEx arrives cut
// short with its end byte, never with its middle missing.
TEST_F(MidiPortsTest, WithoutFlowControlALostPacketEndsItsMessage) {
    ZivIduroDevice* device = StartBound(
        {{u"MidiParserInputBufferSize", 8}, {u"MidiParserOutputBufferSize", 8}, {u"MidiUsbFlowControl", 0}});
    ASSERT_NE(device, nullptr);
    Stream in = Open(true, 0);
    ASSERT_NE(in.stream, nullptr);
    // No capture buffer yet: eight SysEx bytes fill the message ring, seven
    // the input ring; the sixth packet does not fit, the single byte after
    // it would.
    SendIn({{0x04, 0xF0, 0x01, 0x02},
            {0x04, 0x03, 0x04, 0x05},
            {0x04, 0x06, 0x07, 0x08},
            {0x04, 0x09, 0x0A, 0x0B},
            {0x04, 0x0C, 0x0D, 0x0E},
            {0x04, 0x0F, 0x10, 0x11},
            {0x0F, 0x12, 0, 0}});
    machine_->Settle(10 * simk::kTicksPerMs);
    for (int i = 0; i < 8; ++i) ks_.QueueCaptureFrame(in.pin, 16);
    Kick(in);
    SendIn({{0x04, 0x13, 0x14, 0x15}, {0x05, 0xF7, 0, 0}, {0x09, 0x90, 0x3C, 0x64}});
    machine_->Settle(10 * simk::kTicksPerMs);

    const std::vector<std::vector<u8>> expected = {
        {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xF7}, {0x90, 0x3C, 0x64}};
    EXPECT_EQ(ks_.CompletedFrames(in.pin), expected);
    EXPECT_EQ(in.stream->coder.Counter(MidiCounter::InputOverflows), 1u);
    EXPECT_EQ(in.stream->coder.Counter(MidiCounter::DataWithoutStatus), 3u);
    Close(in);
}

// A stream's coder counters run from its open on; stopping and starting it
// again empties the coder but keeps what it counted.
TEST_F(MidiPortsTest, StartingAStreamAgainKeepsItsCounters) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream in = Open(true, 0);
    ASSERT_NE(in.stream, nullptr);
    for (int i = 0; i < 4; ++i) ks_.QueueCaptureFrame(in.pin, 16);
    SendIn({{0x09, 0x90, 0x3C, 0x64}});
    machine_->Settle(10 * simk::kTicksPerMs);
    ASSERT_EQ(in.stream->coder.Counter(MidiCounter::NoteOn), 1u);

    ks_.Host()->StopMidiStream(in.stream);
    ASSERT_EQ(ks_.Host()->StartMidiStream(in.stream), STATUS_SUCCESS);
    EXPECT_EQ(in.stream->coder.Counter(MidiCounter::NoteOn), 1u);
    SendIn({{0x09, 0x90, 0x3E, 0x64}});
    machine_->Settle(10 * simk::kTicksPerMs);
    EXPECT_EQ(in.stream->coder.Counter(MidiCounter::NoteOn), 2u);
    EXPECT_EQ(in.stream->coder.Counter(MidiCounter::MessagesCompleted), 2u);
    Close(in);
}

TEST_F(MidiPortsTest, AStalledOutPipeIsResetAndGoesOn) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream out = Open(false, 0);
    ASSERT_NE(out.stream, nullptr);
    const std::size_t resetsAtStart = ClearHalts(kOutEndpoint);
    EXPECT_EQ(resetsAtStart, 1u);  // SendResetPipeForMidiOutPipe

    model_->StallEndpoint(kOutEndpoint);
    Play(out, {0x90, 0x3C, 0x64});
    machine_->Settle(50 * simk::kTicksPerMs);
    MidiPipe* pipe = Pipe(device, false);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->failedTransfers, 1u);
    EXPECT_EQ(pipe->lastUsbStatus, USBD_STATUS_STALL_PID);
    EXPECT_EQ(ClearHalts(kOutEndpoint), resetsAtStart + 1);
    EXPECT_FALSE(model_->EndpointHalted(kOutEndpoint));
    EXPECT_TRUE(pipe->IsRunning());

    Play(out, {0x80, 0x3C, 0x00});
    EXPECT_EQ(OutPackets(), (Packets{{0x08, 0x80, 0x3C, 0x00}}));
    Close(out);
}

// Failed IN transfers: each is recovered (abort, reset, resubmit) up to the
// pipe layer's limit of consecutive recoveries; a good transfer starts the
// count over. Past the limit the pipe stays stopped until the pipes are
// started again (here by a power cycle).
TEST_F(MidiPortsTest, InTransferErrorsRecoverUpToThePipeLayersLimit) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream in = Open(true, 0);
    ASSERT_NE(in.stream, nullptr);
    for (int i = 0; i < 8; ++i) ks_.QueueCaptureFrame(in.pin, 16);
    MidiPipe* pipe = Pipe(device, true);
    ASSERT_NE(pipe, nullptr);
    const std::size_t resetsAtStart = ClearHalts(kInEndpoint);

    // The device tries its pending IN transfers when it has data to send:
    // four failures fail all four requests at once, which counts four failed
    // transfers (also the three that come back while the pipe no longer
    // accepts) and makes one recovery (abort, reset, resubmit), and then the
    // note comes. Five rounds, more than the limit: a good transfer between
    // them starts the count over.
    for (u8 round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        model_->FailTransfers(kInEndpoint, 4);
        SendIn({{0x09, 0x90, round, 0x40}});
        machine_->Settle(2000 * simk::kTicksPerMs);
        EXPECT_EQ(pipe->failedTransfers, 4 * (round + 1u));
        EXPECT_EQ(ClearHalts(kInEndpoint), resetsAtStart + round + 1);
        EXPECT_EQ(ks_.CompletedFrames(in.pin).back(), (std::vector<u8>{0x90, round, 0x40}));
        EXPECT_TRUE(pipe->IsRunning());
    }
    EXPECT_EQ(pipe->lastUsbStatus, USBD_STATUS_XACT_ERROR);
    SendIn({{0x09, 0x90, 0x10, 0x40}});
    machine_->Settle(10 * simk::kTicksPerMs);
    EXPECT_EQ(pipe->consecutiveRecoveries, 0u);

    // Failures without a good transfer between them: recoveries stop at the
    // limit and the pipe stays stopped with no request in flight; the
    // device keeps its note.
    const u32 recoveries = pipe->recoveryLimit + 1;
    model_->FailTransfers(kInEndpoint, 4 * (recoveries + 1));
    SendIn({{0x09, 0x90, 0x20, 0x40}});
    machine_->Settle(10000 * simk::kTicksPerMs);
    EXPECT_EQ(pipe->failedTransfers, 4 * (5u + recoveries + 1));
    EXPECT_EQ(ClearHalts(kInEndpoint), resetsAtStart + 5 + recoveries);
    EXPECT_TRUE(pipe->IsStopped());
    EXPECT_EQ(pipe->InFlight(), 0u);
    EXPECT_EQ(model_->QueuedIn(kInEndpoint), 1u);

    // A power cycle starts the pipes again; the stream goes on and gets
    // the note the device kept.
    model_->ClearFaults();
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    machine_->Settle(50 * simk::kTicksPerMs);
    ASSERT_NE(Pipe(device, true), nullptr);
    EXPECT_TRUE(Pipe(device, true)->IsRunning());
    EXPECT_EQ(model_->QueuedIn(kInEndpoint), 0u);
    EXPECT_EQ(Pipe(device, true)->InFlight(), 4u);
    EXPECT_EQ(ks_.CompletedFrames(in.pin).back(), (std::vector<u8>{0x90, 0x20, 0x40}));
    Close(in);
}

// Power-down with streams open takes every request back and gives every
// lent buffer back; at power-up the pipes run again and the open streams go
// on where they were.
TEST_F(MidiPortsTest, PowerDownAndUpLeaveNoRequestAndKeepTheStreams) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream in = Open(true, 0);
    Stream out = Open(false, 0);
    ASSERT_NE(in.stream, nullptr);
    ASSERT_NE(out.stream, nullptr);
    ks_.QueueCaptureFrame(in.pin, 16);
    machine_->Settle(5 * simk::kTicksPerMs);
    ASSERT_EQ(Pipe(device, true)->InFlight(), 4u);

    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_FALSE(device->m_midiPorts.IsStarted());
    for (bool dir : {true, false}) {
        SCOPED_TRACE(dir ? "IN" : "OUT");
        MidiPipe* pipe = Pipe(device, dir);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(pipe->InFlight(), 0u);
        EXPECT_EQ(pipe->pool.RequestCount(), 0);
        EXPECT_EQ(pipe->held, nullptr);
        // The requests the stop took back are no failed transfers.
        EXPECT_EQ(pipe->failedTransfers, 0u);
    }
    EXPECT_FALSE(ks_.IsLent(in.pin));
    EXPECT_EQ(in.stream->attached, 0);

    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    machine_->Settle(50 * simk::kTicksPerMs);
    EXPECT_TRUE(device->m_midiPorts.IsStarted());
    EXPECT_EQ(in.stream->attached, 1);
    EXPECT_EQ(Pipe(device, true)->InFlight(), 4u);
    SendIn({{0x09, 0xB0, 0x07, 0x64}});
    Play(out, {0xB0, 0x07, 0x50});
    machine_->Settle(10 * simk::kTicksPerMs);
    EXPECT_EQ(ks_.CompletedFrames(in.pin), (std::vector<std::vector<u8>>{{0xB0, 0x07, 0x64}}));
    EXPECT_EQ(OutPackets(), (Packets{{0x0B, 0xB0, 0x07, 0x50}}));
    // A started stream cannot be started twice.
    EXPECT_EQ(ks_.Host()->StartMidiStream(in.stream), static_cast<NTSTATUS>(XSTATUS_REJECTED));
    EXPECT_TRUE(ks_.Violations().empty());
    Close(in);
    Close(out);
}

// A stop (rebalance) with streams open and a buffer lent: the pipes stop,
// the filters go, every lent buffer comes back and nothing stays allocated
// (the machine's shutdown checks the pool).
TEST_F(MidiPortsTest, StopWithStreamsOpenLeavesNothingBehind) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream in = Open(true, 1);
    Stream out = Open(false, 1);
    ASSERT_NE(in.stream, nullptr);
    ASSERT_NE(out.stream, nullptr);
    ks_.QueueCaptureFrame(in.pin, 16);
    // The device takes no OUT transfer: all eight requests stay in flight
    // and the render buffer with the rest of the notes stays lent.
    port_->HaltCompletions(kOutEndpoint);
    std::vector<u8> notes;
    for (int n = 0; n < 200; ++n) notes.insert(notes.end(), {0x91, static_cast<u8>(n & 0x7F), 0x40});
    Play(out, notes);
    EXPECT_TRUE(ks_.IsLent(out.pin));
    EXPECT_EQ(Pipe(device, false)->InFlight(), 8u);

    ASSERT_EQ(machine_->Rebalance(port_->Pdo()), STATUS_SUCCESS);
    EXPECT_FALSE(ks_.IsLent(in.pin));
    EXPECT_FALSE(ks_.IsLent(out.pin));
    for (bool dir : {true, false}) {
        SCOPED_TRACE(dir ? "IN" : "OUT");
        const RecordingKsDriver::Filter* f = nullptr;
        for (const auto& r : ks_.Filters()) {
            if (r->blob.Kind == KS_FILTER_KIND_MIDI && r->blob.Direction == (dir ? 0u : 1u)) f = r.get();
        }
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->destroyed);
    }
    EXPECT_TRUE(ks_.Violations().empty());
    // The device started again with its MIDI.
    ZivIduroDevice* again = DeviceOf(*port_);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->m_midiPorts.IsStarted());
}

TEST_F(MidiPortsTest, SurpriseRemovalWithStreamsOpenStopsCleanly) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream in = Open(true, 0);
    Stream out = Open(false, 0);
    ASSERT_NE(in.stream, nullptr);
    ks_.QueueCaptureFrame(in.pin, 16);
    Play(out, {0xF0, 0x01});
    Unplug(*port_);
    machine_->Settle(100 * simk::kTicksPerMs);
    EXPECT_FALSE(ks_.IsLent(in.pin));
    EXPECT_FALSE(ks_.IsLent(out.pin));
    EXPECT_TRUE(ks_.Violations().empty());
}

// A stall queues a recovery, and the device leaves before it runs: the
// removal's stop (which holds the driver mutex) and the recovery (which
// wants it) must not wait for each other.
TEST_F(MidiPortsTest, RemovalWhileARecoveryIsQueuedStopsCleanly) {
    ZivIduroDevice* device = StartBound();
    ASSERT_NE(device, nullptr);
    Stream out = Open(false, 0);
    ASSERT_NE(out.stream, nullptr);
    model_->StallEndpoint(kOutEndpoint);
    ks_.QueueRenderFrame(out.pin, {0x90, 0x3C, 0x64});
    ks_.Host()->KickMidiOutput(out.stream);
    Unplug(*port_);
    machine_->Settle(3000 * simk::kTicksPerMs);
    EXPECT_FALSE(ks_.IsLent(out.pin));
    EXPECT_TRUE(ks_.Violations().empty());
}

TEST_F(MidiPortsTest, StartedPipesRefuseCreationAndASecondStart) {
    ZivIduroDevice* device = Start();
    ASSERT_NE(device, nullptr);
    MidiPortList& list = device->m_midiPorts;
    const u64 pipeId = Pipe(device, false)->id;
    MidiPortConfig config{};
    u64 id = 0;
    device->Lock();
    EXPECT_EQ(list.StartPipes(), XSTATUS_INTERNAL_ERROR);
    EXPECT_EQ(list.CreatePipe(&id, false, 0x06, 64), XSTATUS_REJECTED);
    EXPECT_EQ(list.CreatePort(config, pipeId, &id), XSTATUS_REJECTED);
    list.StopPipes();
    EXPECT_EQ(list.CreatePort(config, ~0ull, &id), XSTATUS_OBJECT_NOT_FOUND);
    EXPECT_EQ(list.StartPipes(), XSTATUS_SUCCESS);
    device->Unlock();
    machine_->Settle(10 * simk::kTicksPerMs);
    EXPECT_EQ(Pipe(device, true)->InFlight(), 4u);
}

TEST_F(MidiPortsTest, IgnoreMidiLeavesTheDeviceWithoutPorts) {
    ZivIduroDevice* device = Start({{u"IgnoreMidi", 1}});
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->m_midiFunction.Present());
    EXPECT_TRUE(device->m_midiPorts.ports.IsEmpty());
    EXPECT_FALSE(device->m_midiPorts.IsStarted());
    for (const simdev::LogEntry& e : model_->Log()) {
        EXPECT_FALSE(e.kind == simdev::LogEntry::Kind::BulkOrInterrupt && (e.endpoint == kInEndpoint));
    }
}

}  // namespace
}  // namespace devtest
