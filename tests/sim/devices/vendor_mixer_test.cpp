// The mixer device's vendor requests as its firmware answers them: one-byte
// cells set and read back, the serial number and OTG state, a stall for
// everything else, a state the front panel changes, injected faults per
// request, and a log of every vendor request in order; the outputs the
// IN stream carries back at their volume and mute. Also the shipped R4 UDI
// profiles that carry it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "simdevices/descriptors.h"
#include "simdevices/vendor_mixer.h"

namespace simdev {
namespace {

// Out builds a host-to-device vendor request to the device (0x40) with a one-byte data stage by
// default. bRequest 3 is the one the mixer takes for writes: the stall table shows an OUT with
// bRequest 1 stalls.
SetupPacket Out(std::uint16_t wIndex, std::uint16_t wValue, std::uint16_t wLength = 1, std::uint8_t bRequest = 3) {
    return {0x40, bRequest, wValue, wIndex, wLength};
}
// In builds a device-to-host vendor request (0xC0) with bRequest 0 by default. The stall table
// shows an IN with bRequest 3 stalls, and the serial number only answers with wLength 4.
SetupPacket In(std::uint16_t wIndex, std::uint16_t wValue, std::uint16_t wLength = 1, std::uint8_t bRequest = 0) {
    return {0xC0, bRequest, wValue, wIndex, wLength};
}

// A profile that fails to load records a non-fatal failure with the loader's error text and
// returns an empty Profile, so the calling test goes on to its own checks.
Profile LoadR4(const char* file = "vastel_r4_uac2_hs.json") {
    ProfileResult loaded = LoadProfileFile(ProfileDirectory() + "/" + file);
    EXPECT_TRUE(loaded) << loaded.error;
    return loaded ? *loaded.profile : Profile{};
}

class VendorMixerTest : public ::testing::Test {
protected:
    // The model owns the loaded profile and the mixer is attached to that model, so the model must
    // exist first. The ASSERT ends each test at once if the profile carries no mixer.
    void SetUp() override {
        model_ = std::make_unique<DeviceModel>(LoadR4());
        mixer_ = VendorMixer::AttachFromProfile(*model_);
        ASSERT_NE(mixer_, nullptr);
    }
    // The data stage is the address of a single local byte, so Send suits only requests with
    // wLength 1. Rows with a longer data stage build their own buffer and call Control directly.
    TransferResult Send(const SetupPacket& s, std::uint8_t byte) { return model_->Control(s, &byte); }
    TransferResult Read(const SetupPacket& s, Bytes* answer) {
        // The buffer is prefilled with 0xEE so bytes the device leaves unwritten stand out. It is
        // then cut to the acknowledged length, or emptied on any other handshake, so a short or
        // missing answer fails the comparison.
        answer->assign(s.wLength, 0xEE);
        TransferResult r = model_->Control(s, answer->data());
        answer->resize(r.handshake == Handshake::Ack ? r.length : 0);
        return r;
    }

    std::unique_ptr<DeviceModel> model_;
    std::shared_ptr<VendorMixer> mixer_;
};

TEST_F(VendorMixerTest, EveryCellTakesAByteAndReadsItBack) {
    struct Cell {
        std::uint16_t wIndex;
        std::uint16_t wValue;
    };
    // These are the one-byte cells: wIndex 0 and 1 with codes 1-4, 257 and 258, then 2/1, 4/1 and
    // 107/1, then 144 crosspoints at wIndex 30. That makes 12 + 3 + 144 = 159 cells.
    std::vector<Cell> cells;
    for (std::uint16_t w : {0, 1})
        for (std::uint16_t code : {1, 2, 3, 4, 257, 258}) cells.push_back({w, code});
    cells.push_back({2, 1});
    cells.push_back({4, 1});
    cells.push_back({107, 1});
    // The crosspoints are numbered row by row with twelve to a row, so Crosspoint(11, 7) at the
    // end is wValue 11 * 12 + 7 = 139.
    for (std::uint16_t c = 0; c < 144; ++c) cells.push_back({30, c});
    std::uint8_t value = 7;
    for (const Cell& c : cells) {
        SCOPED_TRACE(::testing::Message() << c.wIndex << "/" << c.wValue);
        // value steps as value * 13 + 1 mod 256, so 7 becomes 92 and then 173. This map runs
        // through all 256 values before repeating, so the 159 cells get distinct bytes and a read
        // from the wrong cell shows.
        value = static_cast<std::uint8_t>(value * 13 + 1);
        ASSERT_EQ(Send(Out(c.wIndex, c.wValue), value).handshake, Handshake::Ack);
        Bytes answer;
        ASSERT_EQ(Read(In(c.wIndex, c.wValue), &answer).handshake, Handshake::Ack);
        EXPECT_EQ(answer, Bytes{value});
        // Cell returns an optional, which is set for every cell listed here.
        EXPECT_EQ(mixer_->Cell(c.wIndex, c.wValue), value);
    }
    // Row 11, column 7 is wValue 139.
    EXPECT_EQ(mixer_->Crosspoint(11, 7), *mixer_->Cell(30, 139));
}

TEST_F(VendorMixerTest, PowersUpAsTheProfileSaysAndAnswersSerialNumberAndOtg) {
    Bytes answer;
    // Each row pairs a read with the answer the profile gives at power-up. Volumes start at 158
    // (0/1) and 255 (0/258), crosspoints at 255, and the mute and other flags at 0. The 4-byte
    // serial number at wIndex 3 matches the {10, 11, 12, 13} the profile test reads from
    // SettingsFromProfile.
    struct Row {
        SetupPacket setup;
        Bytes answer;
    } rows[] = {
        {In(0, 1), {158}},   {In(0, 258), {255}}, {In(1, 3), {0}},   {In(2, 1), {0}},   {In(30, 0), {255}},
        {In(30, 143), {255}}, {In(107, 1), {0}},  {In(4, 1), {0}},   {In(103, 1), {0}},
        {In(3, 0, 4), {0x0A, 0x0B, 0x0C, 0x0D}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.setup.wIndex << "/" << row.setup.wValue);
        ASSERT_EQ(Read(row.setup, &answer).handshake, Handshake::Ack);
        EXPECT_EQ(answer, row.answer);
    }
    // SetOtg and SetSerialNumber change the device's side directly, and the next host reads see
    // the new values.
    mixer_->SetOtg(1);
    mixer_->SetSerialNumber({1, 2, 3, 4});
    ASSERT_EQ(Read(In(103, 1), &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, Bytes{1});
    ASSERT_EQ(Read(In(3, 0, 4), &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, (Bytes{1, 2, 3, 4}));
}

// Each row must stall. The checks after the loop show that none of these requests changed a stored
// value.
TEST_F(VendorMixerTest, EverythingElseStallsAndChangesNothing) {
    struct Row {
        const char* what;
        SetupPacket setup;
    } rows[] = {
        {"unknown control", Out(5, 1)},
        {"output 5", Out(0, 5)},
        {"input 3", Out(1, 259)},
        {"phantom on input 2", Out(2, 2)},
        {"crosspoint 144", Out(30, 144)},
        {"two bytes", Out(0, 1, 2)},
        {"OUT with bRequest 1", Out(0, 1, 1, 1)},
        {"serial number is read only", Out(3, 0)},
        {"OTG is read only", Out(103, 1)},
        {"IN with bRequest 3", In(0, 1, 1, 3)},
        {"serial number with 1 byte", In(3, 0, 1)},
        {"volume with 4 bytes", In(0, 1, 4)},
        {"unknown IN", In(99, 0)},
        {"crosspoint 200 IN", In(30, 200)},
        {"vendor to an interface", {0x41, 3, 1, 0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes answer;
        // IN rows go through Read. OUT rows send wLength bytes of 9, so the two-byte row really
        // has a two-byte data stage.
        if (row.setup.In()) {
            EXPECT_EQ(Read(row.setup, &answer).handshake, Handshake::Stall);
        } else {
            Bytes data(row.setup.wLength, 9);
            EXPECT_EQ(model_->Control(row.setup, data.data()).handshake, Handshake::Stall);
        }
    }
    // Cell 0/1 still holds its power-up 158. The serial number never becomes a one-byte cell, even
    // after the stalled OUT to 3/0.
    EXPECT_EQ(mixer_->Cell(0, 1), 158);
    EXPECT_EQ(mixer_->Cell(3, 0), std::nullopt);
}

TEST_F(VendorMixerTest, TheFrontPanelChangesWhatTheHostReads) {
    // SetCell returns false for a code that is not a cell (mute channel 5) and for OTG, which is
    // set only through SetOtg.
    EXPECT_TRUE(mixer_->SetCell(1, 257, 1));
    EXPECT_TRUE(mixer_->SetCell(30, 13, 128));
    EXPECT_FALSE(mixer_->SetCell(1, 5, 1));
    EXPECT_FALSE(mixer_->SetCell(103, 1, 1));
    Bytes answer;
    ASSERT_EQ(Read(In(1, 257), &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, Bytes{1});
    ASSERT_EQ(Read(In(30, 13), &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, Bytes{128});
    // The host sees only its own requests in the log.
    ASSERT_EQ(mixer_->Requests().size(), 2u);
}

// The arguments read as direction (true is IN), wIndex, wValue, the fault and a count. Here the
// stall is armed for one OUT to 1/1.
TEST_F(VendorMixerTest, FaultsHitOnlyTheirDirectionAndCellForTheirCount) {
    mixer_->InjectFault(false, 1, 1, VendorMixer::Fault::Stall, 1);
    EXPECT_EQ(Send(Out(1, 2), 1).handshake, Handshake::Ack);   // another channel
    Bytes answer;
    EXPECT_EQ(Read(In(1, 1), &answer).handshake, Handshake::Ack);  // the other direction
    EXPECT_EQ(Send(Out(1, 1), 1).handshake, Handshake::Stall);
    // Mute 1/1 powers up at 0, so 0 here means the stalled write stored nothing.
    EXPECT_EQ(mixer_->Cell(1, 1), 0) << "a stalled OUT stores nothing";
    EXPECT_EQ(Send(Out(1, 1), 1).handshake, Handshake::Ack) << "the fault was for one request";
    EXPECT_EQ(mixer_->Cell(1, 1), 1);

    // With no count given, the fault held for every one of three reads and lasted until
    // ClearFaults.
    mixer_->InjectFault(true, 103, 1, VendorMixer::Fault::Stall);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(In(103, 1), &answer).handshake, Handshake::Stall);
    mixer_->ClearFaults();
    EXPECT_EQ(Read(In(103, 1), &answer).handshake, Handshake::Ack);
}

TEST_F(VendorMixerTest, ATimeOutHoldsItsRequestUntilAnotherComes) {
    // The faulted OUT is answered with NAK on each retry, and the cell stays at its power-up 158.
    mixer_->InjectFault(false, 0, 1, VendorMixer::Fault::TimeOut, 1);
    // The host tries the held request again whenever the port wakes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(Out(0, 1), 100).handshake, Handshake::Nak);
    EXPECT_EQ(mixer_->Cell(0, 1), 158);
    // The host gave up; the next request is answered.
    Bytes answer;
    EXPECT_EQ(Read(In(0, 1), &answer).handshake, Handshake::Ack);
    EXPECT_EQ(Send(Out(0, 1), 100).handshake, Handshake::Ack);
    const std::vector<VendorMixer::Request> log = mixer_->Requests();
    // The three NAKed tries of the held request leave a single TimeOut entry, followed by the read
    // and the write that were acknowledged.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].outcome, VendorMixer::Outcome::TimeOut);
    EXPECT_EQ(log[1].outcome, VendorMixer::Outcome::Ack);
    EXPECT_EQ(log[2].outcome, VendorMixer::Outcome::Ack);
}

TEST_F(VendorMixerTest, AGoneDeviceFailsTheRequestWithDeviceGone) {
    // A Gone fault answers with Handshake::Error and USBD_STATUS_DEVICE_GONE rather than a stall,
    // and it is logged with the Gone outcome.
    mixer_->InjectFault(true, 3, 0, VendorMixer::Fault::Gone);
    Bytes answer;
    TransferResult r = Read(In(3, 0, 4), &answer);
    EXPECT_EQ(r.handshake, Handshake::Error);
    EXPECT_EQ(r.error, USBD_STATUS_DEVICE_GONE);
    ASSERT_EQ(mixer_->Requests().size(), 1u);
    EXPECT_EQ(mixer_->Requests()[0].outcome, VendorMixer::Outcome::Gone);
}

TEST_F(VendorMixerTest, TheLogHoldsEveryVendorRequestWithItsDataInOrder) {
    Bytes answer;
    Send(Out(0, 2), 128);
    Read(In(3, 0, 4), &answer);
    Send(Out(5, 5), 1);                  // stalled
    Bytes descriptor(18);
    // This is a standard GET_DESCRIPTOR for the 18-byte device descriptor. The mixer does not log
    // it, so only four of the five requests appear.
    model_->Control({0x80, 6, 0x0100, 0, 18}, descriptor.data());  // standard: not a vendor request
    Read(In(0, 2), &answer);
    const std::vector<VendorMixer::Request> log = mixer_->Requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].setup.bmRequestType, 0x40);
    EXPECT_EQ(log[0].setup.bRequest, 3);
    EXPECT_EQ(log[0].setup.wValue, 2);
    EXPECT_EQ(log[0].setup.wIndex, 0);
    EXPECT_EQ(log[0].data, Bytes{128});
    EXPECT_EQ(log[1].setup.wIndex, 3);
    EXPECT_EQ(log[1].data, (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(log[2].outcome, VendorMixer::Outcome::Stall);
    EXPECT_TRUE(log[3].In());
    // An IN entry logs the bytes the device answered, here the 128 the first request wrote to 0/2.
    EXPECT_EQ(log[3].data, Bytes{128});
    mixer_->ClearLog();
    EXPECT_TRUE(mixer_->Requests().empty());
}

// A panel left open reads the device every second all day: with a limit,
// the mixer's and the model's logs keep every change and only the latest
// reads, and positions still count every request in arrival order.
TEST_F(VendorMixerTest, WithAReadLimitTheLogsKeepEveryChangeAndTheLatestReads) {
    // Both logs are limited to 16 reads. Over 1000 seconds, three reads a second give 3000 reads,
    // and a change at seconds 0, 100 … 900 gives 10 writes, so logged = 3010.
    constexpr std::size_t kKeep = 16;
    mixer_->SetReadLogLimit(kKeep);
    model_->SetReadLogLimit(kKeep);
    Bytes answer;
    std::uint64_t changes = 0;
    for (int second = 0; second < 1000; ++second) {
        for (std::uint16_t cell : {1, 2, 257}) Read(In(0, cell), &answer);
        if (second % 100 == 0) {
            Send(Out(0, 2), static_cast<std::uint8_t>(second / 100));
            ++changes;
        }
    }
    const std::uint64_t logged = 3000 + changes;
    EXPECT_EQ(mixer_->RequestsLogged(), logged);
    const std::vector<VendorMixer::Request> log = mixer_->Requests();
    std::uint64_t reads = 0, writes = 0, last = 0;
    // Positions must strictly increase along the kept log, even though reads were dropped between
    // the entries.
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(log[i].position, last) << "out of order at " << i;
        }
        last = log[i].position;
        (log[i].In() ? reads : writes) += 1;
    }
    EXPECT_EQ(writes, changes);
    // The kept reads may lie anywhere from kKeep to 2 * kKeep, so the log may trim reads in
    // batches rather than one at a time.
    EXPECT_GE(reads, kKeep);
    EXPECT_LE(reads, 2 * kKeep);
    // Positions start at 0, so the final read has position 3009.
    EXPECT_EQ(log.back().position, logged - 1);
    // The last change: the 901st second's, after its three reads.
    const auto change = std::find_if(log.rbegin(), log.rend(), [](const VendorMixer::Request& r) { return !r.In(); });
    ASSERT_NE(change, log.rend());
    // Before second 900 come 900 * 3 reads and 9 changes (seconds 0-800), and then that second's
    // three reads: 2700 + 3 + 9 = 2712. It wrote 900 / 100 = 9.
    EXPECT_EQ(change->position, 900u * 3 + 3 + 9);
    EXPECT_EQ(change->data, Bytes{9});

    const std::vector<LogEntry> model = model_->Log();
    // The model log holds at most twice the limit in reads plus every change. ReadsNotKept
    // accounts for the rest, so the two together count all 3010 requests.
    EXPECT_LE(model.size(), 2 * kKeep + changes);
    EXPECT_EQ(model_->ReadsNotKept() + model.size(), logged);
    // Without a limit (the default) every request stays.
    model_->ClearLog();
    model_->SetReadLogLimit(0);
    // With the limit set to 0, all 100 reads after the clear stay.
    for (int i = 0; i < 100; ++i) Read(In(0, 1), &answer);
    EXPECT_EQ(model_->Log().size(), 100u);
}

// The same at every count around the limit and twice the limit, also
// after a clear of a log that held reads: the latest reads and every change
// stay, and the positions count the reads let go (as the panel's report
// counts a step's reads not kept).
TEST_F(VendorMixerTest, WithAReadLimitTheLogKeepsTheLatestReadsAtEveryCountAndAfterAClear) {
    // Each pass first logs held reads (0, 16 or 25) and clears them. It then logs count reads
    // around 1, 2 and 3 times the limit, with changes mixed in.
    constexpr std::size_t kKeep = 8;
    mixer_->SetReadLogLimit(kKeep);
    Bytes answer;
    for (std::size_t held : {std::size_t{0}, 2 * kKeep, 3 * kKeep + 1}) {
        for (std::size_t count : {std::size_t{1}, kKeep, kKeep + 1, 2 * kKeep, 2 * kKeep + 1, 2 * kKeep + 2,
                                  3 * kKeep + 1, 3 * kKeep + 2, 5 * kKeep + 3}) {
            SCOPED_TRACE(::testing::Message() << "held " << held << " before a clear, then " << count << " reads");
            for (std::size_t i = 0; i < held; ++i) Read(In(0, 1), &answer);
            mixer_->ClearLog();
            // from is taken after the clear. The checks compare kept positions with from + offset,
            // so positions go on counting across a clear and do not restart.
            const std::uint64_t from = mixer_->RequestsLogged();
            std::vector<std::uint64_t> reads, changes;
            while (reads.size() < count) {
                const std::uint64_t at = from + reads.size() + changes.size();
                // Every fifth request is a change, at offsets 4, 9, 14 and so on. For count 9 this
                // gives reads at 0-3, a change at 4, reads at 5-8, a change at 9 and a read at 10:
                // 11 requests in all.
                if ((at - from) % 5 == 4) {
                    Send(Out(0, 2), static_cast<std::uint8_t>(changes.size()));
                    changes.push_back(at);
                } else {
                    Read(In(0, 257), &answer);
                    reads.push_back(at);
                }
            }
            const std::uint64_t to = mixer_->RequestsLogged();
            ASSERT_EQ(to - from, reads.size() + changes.size());
            std::vector<std::uint64_t> keptReads, keptChanges;
            for (const VendorMixer::Request& r : mixer_->Requests())
                (r.In() ? keptReads : keptChanges).push_back(r.position);
            EXPECT_EQ(keptChanges, changes);
            // A clear that dropped earlier reads must not leave fewer than the latest min(count,
            // kKeep) reads.
            EXPECT_GE(keptReads.size(), std::min(count, kKeep)) << "fewer than the latest reads";
            EXPECT_LE(keptReads.size(), 2 * kKeep);
            // The kept reads must be exactly the tail of the reads made, compared by position.
            const std::size_t kept = std::min(keptReads.size(), reads.size());
            const std::vector<std::uint64_t> latest(reads.end() - static_cast<std::ptrdiff_t>(kept), reads.end());
            EXPECT_EQ(keptReads, latest) << "the kept reads are not the latest ones";
        }
    }
}

// The R4's last four IN channels are its outputs 1-4: what it plays of OUT
// channels 1-4 at each output's volume and mute, as the cells stand while
// it plays; its other twelve inputs are silence. A test that counts frames
// asks for the running counter back.
TEST_F(VendorMixerTest, TheLastFourInputsCarryTheOutputsAtTheirVolumeAndMute) {
    // The model's port link reads the test's bus value through the lambda, so setting bus before
    // each packet sets the time the device sees.
    std::uint64_t bus = 0;
    model_->SetPortLink(usbsim::PortLink{{}, {}, [&bus] { return bus; }});
    // Standard SET_CONFIGURATION to configuration 1, followed by SET_INTERFACE with alternate
    // setting 1 on interfaces 1 and 2.
    ASSERT_EQ(model_->Control(SetupPacket{0x00, 9, 1, 0, 0}, nullptr).handshake, Handshake::Ack);
    // 16-bit alternate settings: 8 OUT channels, 16 IN channels.
    ASSERT_EQ(model_->Control(SetupPacket{0x01, 11, 1, 1, 0}, nullptr).handshake, Handshake::Ack);
    ASSERT_EQ(model_->Control(SetupPacket{0x01, 11, 1, 2, 0}, nullptr).handshake, Handshake::Ack);
    constexpr std::uint32_t kOut = 8, kIn = 16, kRate = 48000;
    // OUT channel c plays 0x2000 + 0x100 c (channel 1 negative), every frame.
    auto played = [](std::uint32_t c) { return static_cast<std::int16_t>(c == 1 ? -0x3000 : 0x2000 + 0x100 * c); };
    struct Row {
        const char* what;
        std::uint8_t volume[4];
        std::uint8_t mute[4];
    } rows[] = {
        {"0 dB, -6 dB, muted, lowest", {128, 134, 128, 255}, {0, 0, 1, 0}},
        {"+18 dB saturates, -30 dB, +6 dB, 0 dB", {110, 158, 122, 128}, {0, 0, 0, 0}},
    };
    std::uint64_t i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (std::uint16_t k = 0; k < 4; ++k) {
            // Volumes are wIndex 0 and mutes wIndex 1, with wValue 1-4 for outputs 1-4. They are
            // set from the panel side before the row plays.
            ASSERT_TRUE(mixer_->SetCell(0, static_cast<std::uint16_t>(k + 1), row.volume[k]));
            ASSERT_TRUE(mixer_->SetCell(1, static_cast<std::uint16_t>(k + 1), row.mute[k]));
        }
        std::uint8_t in[1024] = {};
        std::uint32_t got = 0;
        // i runs on across rows, so the second row plays microframes 64-127 after the new cells
        // are set.
        for (const std::uint64_t end = i + 64; i < end; ++i) {
            bus = i;
            // The count for this microframe is the difference between the device's cumulative
            // sample counts at its end and at its start.
            std::uint64_t frames = model_->DeviceSamples(kRate, i + 1) - model_->DeviceSamples(kRate, i);
            if (i == 0) frames += 8;  // the host's lead
            // Each frame is 8 channels of 16-bit little-endian samples, with the same value in
            // every frame.
            std::vector<std::uint8_t> out(frames * kOut * 2);
            for (std::uint64_t f = 0; f < frames; ++f)
                for (std::uint32_t c = 0; c < kOut; ++c) {
                    const auto v = static_cast<std::uint16_t>(played(c));
                    out[(f * kOut + c) * 2] = static_cast<std::uint8_t>(v);
                    out[(f * kOut + c) * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
                }
            // At high speed a frame holds eight microframes, so slot i is frame i / 8, microframe
            // i % 8.
            const usbsim::IsoSlot slot{i / 8, static_cast<unsigned>(i % 8), i};
            ASSERT_EQ(model_->Isochronous(0x01, slot, out.data(), static_cast<std::uint32_t>(out.size())).handshake,
                      Handshake::Ack);
            const TransferResult r = model_->Isochronous(0x82, slot, in, sizeof in);
            ASSERT_EQ(r.handshake, Handshake::Ack);
            // Only the last IN packet's length is kept, and the check reads only that packet.
            got = r.length;
        }
        // The last packet, long after the device began to play.
        ASSERT_GT(got, 0u);
        // The packet must hold whole frames of 16 channels of 2 bytes each.
        ASSERT_EQ(got % (kIn * 2), 0u);
        for (std::uint32_t f = 0; f < got / (kIn * 2); ++f) {
            for (std::uint32_t c = 0; c < kIn; ++c) {
                SCOPED_TRACE(::testing::Message() << "frame " << f << ", IN channel " << c + 1);
                // Each sample is rebuilt from two bytes, low byte first.
                const auto sample = static_cast<std::int16_t>(in[(f * kIn + c) * 2] | in[(f * kIn + c) * 2 + 1] << 8);
                if (c < 12) {
                    EXPECT_EQ(sample, 0) << "an input with nothing on it";
                    continue;
                }
                const std::uint32_t k = c - 12;
                // The level is 10^(((255 − v) − 127) / 20). Volume 128 gives 0 dB, 134 gives −6
                // dB, 110 gives +18 dB and 158 gives −30 dB. Mute or volume 255 give silence.
                const double level = row.mute[k] != 0 || row.volume[k] == 255
                                         ? 0.0
                                         : std::pow(10.0, ((255 - row.volume[k]) - 127) / 20.0);
                // At +18 dB output 1 plays 8192 × 7.94 ≈ 65070, which clamps to 32767. Output 2 at
                // −30 dB plays −12288 × 0.0316 ≈ −389.
                const double want = std::clamp(played(k) * level, -32768.0, 32767.0);
                EXPECT_NEAR(sample, want, 1.0);
            }
        }
    }
    // The counter, when a test asks for it.
    model_->SetRunningCounter(true);
    bus = i;
    std::uint8_t in[1024] = {};
    const TransferResult r = model_->Isochronous(0x82, usbsim::IsoSlot{i / 8, static_cast<unsigned>(i % 8), i}, in,
                                                 sizeof in);
    ASSERT_EQ(r.handshake, Handshake::Ack);
    ASSERT_GT(r.length, 0u);
    EXPECT_EQ(in[0], static_cast<std::uint8_t>(model_->DeviceSamples(kRate, i)));
    EXPECT_EQ(in[kIn * 2 - 2], static_cast<std::uint8_t>(model_->DeviceSamples(kRate, i)));
}

TEST(VendorMixerProfileTest, TheR4ProfilesDescribeTheMixerDevice) {
    struct Row {
        const char* file;
        std::uint16_t bcdDevice;
    } rows[] = {{"vastel_r4_uac2_hs.json", 0x0105}, {"vastel_r4_v100_uac2_hs.json", 0x0100}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const Profile p = LoadR4(row.file);
        ASSERT_EQ(p.device.size(), 18u);
        EXPECT_EQ(p.speed, usbsim::Speed::High);
        // bcdDevice sits little-endian at bytes 12-13 of the device descriptor.
        EXPECT_EQ(p.device[12] | p.device[13] << 8, row.bcdDevice);
        // Bytes 15 and 16 are the product and serial number string indexes, looked up in the
        // profile's strings.
        EXPECT_EQ(p.strings.at(p.device[15]), u"R4 UDI");
        EXPECT_EQ(p.strings.at(p.device[16]), u"VR4-000042");
        // Channels per direction from the streaming interfaces' AS_GENERAL
        // (bNrChannels at byte 10), and the six rates of the clock.
        std::map<std::uint8_t, std::uint8_t> channels;  // endpoint -> channels
        const Bytes& c = p.configurations[0];
        std::uint8_t lastChannels = 0;
        // The loop walks the configuration descriptor by each bLength. It stops at the end or at a
        // zero length, which would otherwise never advance.
        for (std::size_t i = 0; i + 1 < c.size() && c[i] != 0; i += c[i]) {
            // The 16-byte length check picks out AS_GENERAL among class-specific interface
            // descriptors with subtype 0x01. Its channel count is kept for the endpoint that
            // follows it.
            if (c[i + 1] == 0x24 && c[i + 2] == 0x01 && c[i] == 16) lastChannels = c[i + 10];
            // Only isochronous data endpoints count: bmAttributes type 1 with usage bits 4-5
            // clear, which leaves out a feedback endpoint.
            if (c[i + 1] == 0x05 && (c[i + 3] & 3) == 1 && (c[i + 3] & 0x30) == 0) channels[c[i + 2]] = lastChannels;
        }
        EXPECT_EQ(channels, (std::map<std::uint8_t, std::uint8_t>{{0x01, 8}, {0x82, 16}}));
        EXPECT_EQ(p.ClockRates(0x10), (std::vector<std::uint32_t>{44100, 48000, 88200, 96000, 176400, 192000}));
        EXPECT_TRUE(VendorMixer::HasVendorMixer(p));
        // The serial number the mixer starts with comes from the profile, and it is the same four
        // bytes the host reads at wIndex 3.
        EXPECT_EQ(VendorMixer::SettingsFromProfile(p).serialNumber, (std::array<std::uint8_t, 4>{10, 11, 12, 13}));
        EXPECT_EQ(p.behaviour.outputLoopbacks, 4u) << "IN channels 13-16 are outputs 1-4";
    }
}

}  // namespace
}  // namespace simdev
