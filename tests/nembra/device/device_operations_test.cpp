// The device operations of a started Quillon Q6 (class 2.0; clock sources
// 16 (programmable) and 17 (fixed) behind selector 18; playback on
// interface 1, recording on interface 2, each with 16/2, 24/3 and 32/4
// alternate settings; DFU on interface 4), driven from user processes
// through the device I/O control interface: sample rate, clock source,
// stream format, control request pass-through, descriptor copies and the
// DFU mode switch. The notifications a change causes are read from a
// second process, in order; the caller's own process gets none.
#include "device_harness.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include <device_control.h>
#include <sound_device.h>

#include "child_ks.h"
#include "simdevices/dfu.h"
#include "recording_ks_driver.h"

namespace devtest {
namespace {

using kstest::RecordingKsDriver;
using Records = std::vector<std::pair<u32, u32>>;

constexpr u32 kCustomerBit = 0x20000000u;

// Builds the format key for the playback interface: interface number 1 in the upper 16 bits and
// the alternate setting in the lower 16, so kOutAlt(3) is 0x00010003. The tests compare `key &
// 0xFFFF` with the alternate setting the device model reports.
constexpr u32 kOutAlt(u32 alt) { return (1u << 16) | alt; }
// The same key for the recording interface 2: kInAlt(1) is 0x00020001. A playback request carrying
// such a key names the wrong interface and is refused.
constexpr u32 kInAlt(u32 alt) { return (2u << 16) | alt; }

// Each test edits profile_ and the device settings first, then calls Start, then drives the device
// through Send/Request and reads what changed through Observed or Drain. Stop, or TearDown after a
// failed assertion, closes both processes before the port goes away.
class DeviceOperationsTest : public DeviceMachineTest {
protected:
    // The base fixture is set up before the Q6 profile is built. The device setting below is
    // written before any plug, so the first Start of every test already streams continuously.
    void SetUp() override {
        DeviceMachineTest::SetUp();
        profile_ = Q6WithAudioInterface();
        // Streaming runs at all times, so a stop and a new start show.
        SetDeviceDword(profile_, kQ6Instance, u"Settings", u"DeviceStreamingMode", 2);
    }
    // TearDown closes the processes before the base fixture tears down. This covers tests that
    // stop at an ASSERT before reaching Stop. Calling it after Stop is harmless, because
    // CloseProcesses checks each pointer.
    void TearDown() override {
        CloseProcesses();
        DeviceMachineTest::TearDown();
    }

    // Plugs the profile, opens a handle in the caller's process and one in
    // the observer's; both register for every category without asking for
    // the records their own process causes.
    void Start() {
        // The port reference stays valid for Stop and Unplug. Start must run at most once between
        // Stops, because the second Plug would replace port_.
        port_ = &Plug(profile_);
        device_ = DeviceOf(*port_);
        ASSERT_NE(device_, nullptr);
        // Lets 100 ms of simulated time pass after the plug. After that the device's audio
        // interface link is looked up; an empty link fails the test here.
        machine_->Settle(100 * simk::kTicksPerMs);
        const std::u16string link = AudioInterfaceLink(*port_);
        ASSERT_FALSE(link.empty());
        caller_ = simk::CreateProcess("faderdeck.exe");
        observer_ = simk::CreateProcess("monitor.exe");
        ASSERT_EQ(simk::OpenDeviceInterface(caller_, link, &h_), STATUS_SUCCESS);
        ASSERT_EQ(simk::OpenDeviceInterface(observer_, link, &o_), STATUS_SUCCESS);
        // Register returns only the status of the registration request, so 0 means each handle now
        // queues records for the four watched categories.
        ASSERT_EQ(Register(caller_, h_, kWatched), 0u);
        ASSERT_EQ(Register(observer_, o_, kWatched), 0u);
    }
    // Each handle is closed in its own process before that process is destroyed. Nulling the
    // pointers makes a second call do nothing, which is what happens when TearDown runs after
    // Stop.
    void CloseProcesses() {
        if (caller_ != nullptr) {
            simk::CloseUserHandle(caller_, h_);
            simk::DestroyProcess(caller_);
            caller_ = nullptr;
        }
        if (observer_ != nullptr) {
            simk::CloseUserHandle(observer_, o_);
            simk::DestroyProcess(observer_);
            observer_ = nullptr;
        }
    }
    // The processes go first, so no handle is left open on a device that is being removed. The 100
    // ms settle lets the removal run before the next Start in a row loop, or before teardown.
    void Stop() {
        CloseProcesses();
        Unplug(*port_);
        machine_->Settle(100 * simk::kTicksPerMs);
    }

    // The output buffer holds 0x5A bytes, or `outData` (the data stage of
    // an OUT control request).
    Answer Send(PEPROCESS process, HANDLE h, u32 code, const void* input, u32 inLength, u32 outLength,
                const Bytes* outData = nullptr) {
        // A thin wrapper over the harness call. Every request in this file goes through it,
        // including the notification reads.
        return SendIoControl(process, h, code, input, inLength, outLength, outData);
    }
    // Sends `record` by value as the input buffer, sized by its type. Request(code, 96000u) sends
    // a 4-byte u32. The answer buffer is empty unless outLength is given.
    template <class T>
    Answer Request(u32 code, const T& record, u32 outLength = 0) {
        return Send(caller_, h_, code, &record, sizeof record, outLength);
    }
    // The registration record carries only the category mask; its other two fields are zero. Only
    // the request's status comes back to the caller.
    u32 Register(PEPROCESS process, HANDLE h, u32 mask) {
        DeviceNotificationRegistration r{mask, 0, 0};
        return Send(process, h, IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, &r, sizeof r, 0).status;
    }
    // Reads one notification per request until a request fails. That failure must be
    // XSTATUS_NO_MORE_ITEMS; any other status fails the test but still ends the loop. An empty
    // queue yields an empty vector. Records keep their arrival order as (Category, Event) pairs.
    Records Drain(PEPROCESS process, HANDLE h) {
        Records records;
        for (;;) {
            Answer a = Send(process, h, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, sizeof(DeviceNotification));
            if (a.status != 0) {
                EXPECT_EQ(a.status, XSTATUS_NO_MORE_ITEMS);
                return records;
            }
            DeviceNotification n;
            // The answer buffer was sized to one DeviceNotification, so copying that many bytes
            // from its start reads exactly one record.
            std::memcpy(&n, a.bytes.data(), sizeof n);
            records.emplace_back(n.Category, n.Event);
        }
    }
    // What the observer was told; the caller's own process never hears of
    // its changes.
    Records Observed() {
        // Draining the caller's queue first checks that it is empty and also leaves it empty, so
        // each table row starts clean for both handles.
        EXPECT_TRUE(Drain(caller_, h_).empty());
        return Drain(observer_, o_);
    }

    // Requires both the streaming flag and at least one stream object. A device that claims to
    // stream without any stream object counts as not streaming.
    bool Streaming() const { return device_->m_streaming.IsStreamingData() && device_->m_streaming.FirstStream() != nullptr; }
    u32 Rate() const { return device_->m_audioFunction.GetCurrentSampleRate(); }
    u32 CurrentKey(bool in) const {
        AsStreamFormat* f = device_->m_audioFunction.CurrentFormat(in);
        // 0xFFFFFFFF stands for no current format. No kOutAlt or kInAlt key can equal it, since
        // their upper halves are 1 or 2.
        return f != nullptr ? f->Key() : 0xFFFFFFFFu;
    }
    std::optional<simreg::Value> Setting(const std::u16string& name) {
        // Reads from the same Settings key the tests write with SetDeviceDword. It returns nullopt
        // when the device never stored the value, which the clock test relies on when restoring is
        // off.
        return DeviceValue(profile_, kQ6Instance, u"Settings", name);
    }

    // Destroyed filters stay in the recorder's list, so Filters().size() only grows. This counts
    // the ones still alive. Comparing the two tells a recreation (the size grows by the live
    // count) from no change.
    static std::size_t LiveFilters(const RecordingKsDriver& ks) {
        std::size_t n = 0;
        for (const auto& f : ks.Filters()) n += f->destroyed ? 0 : 1;
        return n;
    }

    // Categories the handles watch: rate, format, clock, control changes.
    static constexpr u32 kWatched = NEMBRA_NOTIFY_CATEGORY_RATE | NEMBRA_NOTIFY_CATEGORY_FORMAT |
                                    NEMBRA_NOTIFY_CATEGORY_CLOCK | NEMBRA_NOTIFY_CATEGORY_CONTROL;

    // Edited by each test before Start. The Start after a Stop plugs the same, possibly modified,
    // profile again.
    simdev::Profile profile_;
    usbsim::Port* port_ = nullptr;
    ZivIduroDevice* device_ = nullptr;
    PEPROCESS caller_ = nullptr;
    PEPROCESS observer_ = nullptr;
    // Valid only in caller_. h_ and o_ are not reset by CloseProcesses, and the pointers guard
    // them.
    HANDLE h_ = nullptr;
    HANDLE o_ = nullptr;
};

// The 32-bit playback setting (alternate setting 3) gets a packet of 104
// bytes: 13 stereo frames, enough up to 96 kHz but not at 192 kHz.
void NarrowPlayback32Bit(simdev::Profile& profile) {
    // Only the first configuration block is edited. The edit must happen before Start so the
    // plugged device reads the narrowed descriptor.
    Bytes& block = profile.configurations[0];
    // The 7-byte endpoint descriptor of endpoint address 0x01 with attributes 0x05 and a
    // little-endian wMaxPacketSize of 0x00C8, which is 200 bytes or 25 frames of 2 × 4 bytes. The
    // search takes its first match, and the assertion fails if the pattern is absent.
    const Bytes endpoint = {0x07, 0x05, 0x01, 0x05, 0xC8, 0x00};
    auto at = std::search(block.begin(), block.end(), endpoint.begin(), endpoint.end());
    ASSERT_NE(at, block.end());
    // Only the low byte of wMaxPacketSize changes: 200 becomes 0x68 = 104, and 104 / 8 bytes per
    // frame gives the 13 frames.
    at[4] = 0x68;
}

// ---------------------------------------------------------------------------
// Sample rate

TEST_F(DeviceOperationsTest, RateChangesNotifyOthersAndAFormatTheRateDropsIsAnnouncedFirst) {
    NarrowPlayback32Bit(profile_);
    // Automatic selection by bit resolution: 32-bit formats while they fit.
    SetDeviceDword(profile_, kQ6Instance, u"Settings", u"StreamFormatSelectionMode", 3);
    Start();
    // Preconditions for the table: 48 kHz, 32-bit playback at alternate setting 3, already
    // streaming.
    ASSERT_EQ(Rate(), 48000u);
    ASSERT_EQ(CurrentKey(false), kOutAlt(3));
    ASSERT_TRUE(Streaming());

    // Rows run in order, and each starts from the state the previous one left. observed lists the
    // (category, event) pairs the observer must read, in that order. In the 192000 and 48000 rows
    // {2, 2} has to come before {1, 1}.
    struct Row {
        const char* what;
        u32 rate;
        u32 expected;
        Records observed;
        u32 rateAfter;
        u32 outKeyAfter;
    } rows[] = {
        {"a rate the clock does not offer", 50000, XSTATUS_INVALID_SAMPLE_RATE, {}, 48000, kOutAlt(3)},
        {"a rate both formats carry", 96000, 0, {{1, 1}}, 96000, kOutAlt(3)},
        {"the current rate", 96000, 0, {}, 96000, kOutAlt(3)},
        {"a rate the 32-bit playback format cannot carry", 192000, 0, {{2, 2}, {1, 1}}, 192000, kOutAlt(2)},
        {"back to where it fits", 48000, 0, {{2, 2}, {1, 1}}, 48000, kOutAlt(3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Captured before the request so a refused row can prove that neither the streaming state
        // nor the playback alternate setting moved.
        const u32 stateBefore = device_->m_streaming.state;
        const u32 altBefore = static_cast<u32>(model_->AlternateSetting(1));
        Answer a = Request(IOCTL_NEMBRA_SET_SAMPLE_RATE, row.rate);
        EXPECT_EQ(a.status, row.expected) << std::hex << a.status;
        EXPECT_EQ(Observed(), row.observed);
        EXPECT_EQ(Rate(), row.rateAfter);
        EXPECT_EQ(CurrentKey(false), row.outKeyAfter);
        // Recording stays at 32 bits (alternate setting 3) in every row, including 192 kHz, so
        // only playback is narrowed.
        EXPECT_EQ(CurrentKey(true), kInAlt(3));
        // 20 ms lets streaming restart before the device model's alternate setting is compared
        // with the low half of the expected key. At 192 kHz that is alternate setting 2.
        machine_->Settle(20 * simk::kTicksPerMs);
        EXPECT_TRUE(Streaming());
        EXPECT_EQ(static_cast<u32>(model_->AlternateSetting(1)), row.outKeyAfter & 0xFFFF) << "the device streams it";
        if (row.expected != 0) {
            EXPECT_EQ(device_->m_streaming.state, stateBefore) << "nothing was stopped";
            EXPECT_EQ(static_cast<u32>(model_->AlternateSetting(1)), altBefore);
        }
    }
    Stop();
}

// A rate a kernel-streaming stream opens at becomes the device's rate, and
// the open handles hear of it as of any other rate change (the control
// panel's settings window follows it).
TEST_F(DeviceOperationsTest, ARateAKernelStreamingStreamAsksForIsAnnounced) {
    Start();
    ASSERT_EQ(Rate(), 48000u);
    // SetSampleRateFromKs is called with the device lock held, as the other direct calls in this
    // file are.
    device_->Lock();
    const XSTATUS status = device_->SetSampleRateFromKs(96000);
    device_->Unlock();
    EXPECT_EQ(status, 0u) << std::hex << status;
    EXPECT_EQ(Rate(), 96000u);
    // Only the observer is drained here. The change did not come through the caller's handle, and
    // the caller's queue is not checked.
    EXPECT_EQ(Drain(observer_, o_), (Records{{1, 1}}));
    Stop();
}

TEST_F(DeviceOperationsTest, KsFiltersAreRecreatedWhenTheyCarryTheRateOrStreamsAreOpen) {
    // ksSampleRateControl is written as KsSampleRateControl before each Start. Each row then ends
    // with Stop, so the next row's Start picks up its own value.
    struct Row {
        const char* what;
        u32 ksSampleRateControl;
        u32 clock;  // made current first
        bool ksUser;
        u32 rate;
        bool recreated;
    } rows[] = {
        {"control 2: always", 2, 16, false, 44100, true},
        {"control 1: never by itself", 1, 16, false, 44100, false},
        {"control 1 with a kernel-streaming stream", 1, 16, true, 44100, true},
        {"control 0 on the programmable clock", 0, 16, false, 44100, false},
        // The fixed clock offers its one rate: set again, as an ASIO host
        // may ask for it.
        {"control 0 on the fixed clock", 0, 17, false, 48000, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetDeviceDword(profile_, kQ6Instance, u"", u"KsSampleRateControl", row.ksSampleRateControl);
        // Only the sound devices' filters carry the rate; the MIDI ports'
        // filters stay out of the count.
        SetDeviceDword(profile_, kQ6Instance, u"", u"IgnoreMidi", 1);
        Start();
        RecordingKsDriver ks;
        ASSERT_EQ(BindToChild(device_, ks), STATUS_SUCCESS);
        // The programmable clock 16 is current after Start, so only the fixed-clock row switches,
        // and it does so before the filters are counted.
        if (row.clock != 16) {
            ASSERT_EQ(Request(IOCTL_NEMBRA_SET_CURRENT_CLOCK_SOURCE, row.clock).status, 0u);
        }
        machine_->Settle(20 * simk::kTicksPerMs);
        // before counts every filter the recorder has seen, dead or alive; live counts only those
        // still standing. Both are taken after the settle, so filters created by the clock switch
        // are included.
        const std::size_t before = ks.Filters().size();
        const std::size_t live = LiveFilters(ks);
        ASSERT_GT(live, 0u);
        // Stands for a kernel-streaming stream being open. It must be removed again before Unbind
        // and Stop.
        if (row.ksUser) device_->AddKsUser();

        // The fixed-clock row asks for 48000, the rate already running, so it calls SetSampleRate
        // directly under the lock and requires the rate to be accepted. The other rows change the
        // rate through the request.
        if (row.rate != Rate()) {
            // The request asks for the filters again while kernel-streaming
            // users exist.
            ASSERT_EQ(Request(IOCTL_NEMBRA_SET_SAMPLE_RATE, row.rate).status, 0u);
        } else {
            device_->Lock();
            bool accepted = false;
            EXPECT_EQ(device_->SetSampleRate(row.rate, false, &accepted), 0u);
            device_->Unlock();
            EXPECT_TRUE(accepted);
        }
        machine_->Settle(20 * simk::kTicksPerMs);
        EXPECT_EQ(Rate(), row.rate);
        EXPECT_EQ(LiveFilters(ks), live) << "every sound device has its filter";
        // A recreation adds exactly one new filter per live one. With before 4 and live 2, a
        // recreating row ends with 6 filters and a non-recreating row with 4.
        EXPECT_EQ(ks.Filters().size(), row.recreated ? before + live : before);
        for (std::size_t i = 0; i < before; ++i) {
            // Filters below index before − live were dead before the change. Every other old
            // filter dies only when the row recreates. With before 5 and live 3, indices 0–1 must
            // be destroyed in every row and 2–4 only when recreated is true.
            EXPECT_EQ(ks.Filters()[i]->destroyed, row.recreated || i < before - live);
        }
        if (row.ksUser) device_->RemoveKsUser();
        EXPECT_TRUE(ks.Violations().empty());
        ks.Unbind();
        Stop();
    }
}

// Calls CheckSampleRateChange directly, with the user counts forced per row. Each row clears
// exactly one more obstacle than the one before. That ordering shows which check answers first: a
// same-rate request passes everything, an unknown rate beats the disabled switch, the switch beats
// ASIO users, and ASIO users beat kernel-streaming users.
TEST_F(DeviceOperationsTest, KernelStreamingRateChecksAnswerInTheirOrder) {
    Start();
    struct Row {
        const char* what;
        u32 rate;
        u8 disabled;
        i32 asioUsers;
        i32 ksUsers;
        u32 expected;
    } rows[] = {
        {"the current rate passes everything", 48000, 1, 1, 1, 0},
        {"a rate the device does not offer", 50000, 1, 1, 1, XSTATUS_INVALID_SAMPLE_RATE},
        {"changes through kernel streaming disabled", 96000, 1, 1, 1, XSTATUS_NOT_ALLOWED},
        {"ASIO streams", 96000, 0, 1, 1, XSTATUS_ASIO_IN_USE},
        {"kernel-streaming streams", 96000, 0, 0, 1, XSTATUS_SOUND_DEVICE_IN_USE},
        {"nobody in the way", 96000, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        device_->Lock();
        device_->m_settings.disableSampleRateChangeThroughKs = row.disabled;
        // The real user counts are saved and written back before unlocking, so Stop finds the
        // counts the streaming code itself keeps.
        const i32 asio = device_->m_streaming.asioUsers;
        const i32 ks = device_->m_streaming.ksUsers;
        device_->m_streaming.asioUsers = row.asioUsers;
        device_->m_streaming.ksUsers = row.ksUsers;
        EXPECT_EQ(device_->CheckSampleRateChange(row.rate), row.expected);
        device_->m_streaming.asioUsers = asio;
        device_->m_streaming.ksUsers = ks;
        device_->Unlock();
    }
    Stop();
}

// ---------------------------------------------------------------------------
// Clock source

TEST_F(DeviceOperationsTest, ClockSourceChangesRebuildStreamingAndAreRemembered) {
    // The whole sequence runs twice, with RestoreClockSourceAtStart off and on. Each pass does its
    // own Start and Stop so the setting is read fresh.
    for (const u32 restore : {0u, 1u}) {
        SCOPED_TRACE(restore != 0 ? "restored at start" : "not restored");
        SetDeviceDword(profile_, kQ6Instance, u"", u"RestoreClockSourceAtStart", restore);
        Start();
        // Refused rows must leave clock 16 current and post nothing. Only the switch to 17 posts,
        // in the order the row lists.
        struct Row {
            const char* what;
            u32 unit;
            u32 expected;
            Records observed;
            u32 clockAfter;
        } rows[] = {
            {"the current clock", 16, 0, {}, 16},
            {"a feature unit", 2, XSTATUS_INVALID_PARAMETER, {}, 16},
            {"the clock selector", 18, XSTATUS_INVALID_PARAMETER, {}, 16},
            {"no unit at all", 0x110, XSTATUS_INVALID_PARAMETER, {}, 16},
            {"the fixed clock", 17, 0, {{2, 2}, {1, 1}, {64, 9}}, 17},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(Request(IOCTL_NEMBRA_SET_CURRENT_CLOCK_SOURCE, row.unit).status, row.expected);
            EXPECT_EQ(Observed(), row.observed);
            ASSERT_NE(device_->m_audioFunction.CurrentClockSource(), nullptr);
            EXPECT_EQ(device_->m_audioFunction.CurrentClockSource()->UnitId(), row.clockAfter);
            machine_->Settle(20 * simk::kTicksPerMs);
            EXPECT_TRUE(Streaming());
        }
        // The selector was switched to the fixed clock's pin, and the rate
        // is the one that clock runs at.
        bool selected = false;
        // The control log is not cleared across rows, so any class SET request (0x21, bRequest 1)
        // to wIndex 0x1200 with the single data byte 2 counts. The high byte 0x12 is 18, the
        // selector's unit id.
        for (const simdev::LogEntry& e : model_->ControlLog()) {
            if (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 1 && e.setup.wIndex == 0x1200 && e.data == Bytes{2}) {
                selected = true;
            }
        }
        EXPECT_TRUE(selected);
        // 48000 is the rate the clock runs at after the switch to the fixed clock, whatever the
        // programmable clock ran at before.
        EXPECT_EQ(Rate(), 48000u);
        auto stored = Setting(u"LastClockSourceUnitId");
        // The unit id is stored only when restoring is on. With it off, the value must be absent,
        // not merely some other value.
        if (restore != 0) {
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(*stored, simreg::Dword(17));
        } else {
            EXPECT_FALSE(stored.has_value());
        }
        Stop();
    }
}

// ---------------------------------------------------------------------------
// Stream format

TEST_F(DeviceOperationsTest, ManualFormatChangesAreSavedAndAFailedOneStreamsThePreviousFormatAgain) {
    Start();
    ASSERT_EQ(CurrentKey(false), kOutAlt(3));
    // Rows run in order. The refused rows expect playback still at kOutAlt(2) from the first row,
    // so their order matters.
    struct Row {
        const char* what;
        u32 code;
        u32 id;
        u32 expected;
        Records observed;
        u32 keyAfter;
        bool inDirection;
    } rows[] = {
        {"24-bit playback", IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT, kOutAlt(2), 0, {{2, 2}}, kOutAlt(2), false},
        {"the preferred format again", IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT, kOutAlt(2), 0, {}, kOutAlt(2), false},
        {"a setting the interface lacks", IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT, kOutAlt(9), XSTATUS_NOT_AVAILABLE,
         {}, kOutAlt(2), false},
        {"the recording interface's number for playback", IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT, kInAlt(3),
         XSTATUS_NOT_AVAILABLE, {}, kOutAlt(2), false},
        {"16-bit recording", IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_IN, kInAlt(1), 0, {{2, 2}}, kInAlt(1), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const u32 stateBefore = device_->m_streaming.state;
        Answer a = Request(row.code, row.id);
        // For the refused rows only some non-zero status is required; the exact code is not
        // checked.
        if (row.expected == XSTATUS_NOT_AVAILABLE) {
            EXPECT_NE(a.status, 0u) << "refused";
        } else {
            EXPECT_EQ(a.status, row.expected) << std::hex << a.status;
        }
        EXPECT_EQ(Observed(), row.observed);
        EXPECT_EQ(CurrentKey(row.inDirection), row.keyAfter);
        // Rows that post nothing must not have stopped streaming either, including the repeated
        // request for the format already current.
        if (row.observed.empty()) {
            EXPECT_EQ(device_->m_streaming.state, stateBefore) << "nothing was stopped";
        }
        machine_->Settle(20 * simk::kTicksPerMs);
        EXPECT_TRUE(Streaming());
        // Interface 2 carries recording and interface 1 playback, so the row's direction picks the
        // interface whose alternate setting is compared.
        EXPECT_EQ(static_cast<u32>(model_->AlternateSetting(row.inDirection ? 2 : 1)), row.keyAfter & 0xFFFF);
    }
    // Both successful manual choices are saved; the refused requests did not overwrite the
    // playback value.
    auto out = Setting(u"PreferredStreamFormatOut");
    auto in = Setting(u"PreferredStreamFormatIn");
    ASSERT_TRUE(out.has_value() && in.has_value());
    EXPECT_EQ(*out, simreg::Dword(kOutAlt(2)));
    EXPECT_EQ(*in, simreg::Dword(kInAlt(1)));

    // After the failed changes a rate change finds everything it streams.
    ASSERT_EQ(Request(IOCTL_NEMBRA_SET_SAMPLE_RATE, 96000u).status, 0u);
    machine_->Settle(20 * simk::kTicksPerMs);
    EXPECT_TRUE(Streaming());
    EXPECT_EQ(model_->AlternateSetting(1), 2);
    Stop();

    // The next start selects the saved formats again.
    Start();
    EXPECT_EQ(CurrentKey(false), kOutAlt(2));
    EXPECT_EQ(CurrentKey(true), kInAlt(1));
    Stop();
}

// With StreamFormatSelectionMode 2 the request is refused with XSTATUS_ASIO_IN_USE. With manual
// selection and DSD mode forced on under the lock, the refusal becomes the DSD one. DSD mode is
// switched off again before the checks and Stop.
TEST_F(DeviceOperationsTest, FormatChangesNeedManualSelectionOutsideDsdMode) {
    SetDeviceDword(profile_, kQ6Instance, u"Settings", u"StreamFormatSelectionMode", 2);
    Start();
    const u32 key = CurrentKey(false);
    EXPECT_EQ(Request(IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT, kOutAlt(2)).status, XSTATUS_ASIO_IN_USE);
    device_->Lock();
    device_->m_audioFunction.SetFormatSelectionMode(kFormatSelectionManual);
    device_->m_audioFunction.SetDsdMode(true);
    device_->Unlock();
    EXPECT_EQ(Request(IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT, kOutAlt(2)).status, XSTATUS_NOT_ALLOWED_IN_DSD_MODE);
    device_->Lock();
    device_->m_audioFunction.SetDsdMode(false);
    device_->Unlock();
    // Neither refusal changed the playback format or posted a record.
    EXPECT_EQ(CurrentKey(false), key);
    EXPECT_TRUE(Observed().empty());
    Stop();
}

// ---------------------------------------------------------------------------
// Control request pass-through

TEST_F(DeviceOperationsTest, ControlRequestsAreCheckedRewrittenAndPassedThrough) {
    Start();
    // The audio-control interface number is read at run time and used below to build the wIndex
    // the device must receive.
    const u8 ac = device_->m_audioFunction.InterfaceNumber();
    // A vendor IN request the device answers with 4 bytes.
    model_->AnswerRequest(simdev::RequestMatch{0xC0, 0x30, std::nullopt, std::nullopt}, Bytes{1, 2, 3, 4});
    // An OUT vendor request with bRequest 0x31 is answered with no data, so the data-less row
    // below completes.
    model_->AnswerRequest(simdev::RequestMatch{0x40, 0x31, std::nullopt, std::nullopt}, Bytes{});

    // dataLength is the answer buffer for IN requests and the data-stage size for OUT requests.
    // answered is the byte count the request reports, and sent is nullopt when nothing may reach
    // the device.
    struct Row {
        const char* what;
        u32 code;
        ControlRequestRecord record;
        u32 dataLength;
        u32 expected;
        ULONG_PTR answered;
        std::optional<simdev::SetupPacket> sent;  // the setup packet that reached the device
    } rows[] = {
        {"vendor request with the audio-control flag", IOCTL_NEMBRA_CONTROL_REQUEST_IN, {0, 1, 1, 0x30, {}, 0, 0, 0}, 4,
         XSTATUS_INVALID_TYPE, 0, std::nullopt},
        {"setting the clock selector", IOCTL_NEMBRA_CONTROL_REQUEST_OUT, {1, 1, 1, 1, {}, 0x0100, 0x1200, 0}, 1,
         XSTATUS_REJECTED, 0, std::nullopt},
        {"setting a clock source's rate", IOCTL_NEMBRA_CONTROL_REQUEST_OUT, {1, 1, 1, 1, {}, 0x0100, 0x1000, 0}, 4,
         XSTATUS_REJECTED, 0, std::nullopt},
        {"class request to the control interface without the flag", IOCTL_NEMBRA_CONTROL_REQUEST_IN,
         {1, 0, 1, 1, {}, 0x0100, static_cast<u16>(0x1000 | ac), 0}, 4, XSTATUS_REJECTED, 0, std::nullopt},
        {"recipient 4", IOCTL_NEMBRA_CONTROL_REQUEST_IN, {0, 0, 4, 0x30, {}, 0, 0, 0}, 4, XSTATUS_INVALID_PARAMETER, 0,
         std::nullopt},
        {"a data stage beyond 65535 bytes", IOCTL_NEMBRA_CONTROL_REQUEST_IN, {0, 0, 0, 0x30, {}, 0, 0, 0}, 65536,
         XSTATUS_INVALID_BUFFER_SIZE, 0, std::nullopt},
        {"reading a clock source's rate: recipient and interface set by the flag", IOCTL_NEMBRA_CONTROL_REQUEST_IN,
         {1, 1, 0, 1, {}, 0x0100, 0x10FF, 0}, 4, 0, 4, simdev::SetupPacket{0xA1, 1, 0x0100, static_cast<u16>(0x1000 | ac), 4}},
        {"vendor IN to the device, short answer", IOCTL_NEMBRA_CONTROL_REQUEST_IN, {0, 0, 0x100, 0x30, {}, 7, 9, 0}, 64, 0,
         4, simdev::SetupPacket{0xC0, 0x30, 7, 9, 64}},
        {"vendor OUT without data", IOCTL_NEMBRA_CONTROL_REQUEST_OUT, {0, 0, 0, 0x31, {}, 1, 2, 0}, 0, 0, 0,
         simdev::SetupPacket{0x40, 0x31, 1, 2, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Cleared per row, so the log holds only this row's traffic and a refused row can show an
        // empty log.
        model_->ClearLog();
        Answer a = Send(caller_, h_, row.code, &row.record, sizeof row.record, row.dataLength);
        EXPECT_EQ(a.status, row.expected) << std::hex << a.status;
        EXPECT_EQ(a.information, row.answered);
        const std::vector<simdev::LogEntry> log = model_->ControlLog();
        if (!row.sent) {
            EXPECT_TRUE(log.empty()) << "nothing reached the device";
            continue;
        }
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].setup.bmRequestType, row.sent->bmRequestType);
        EXPECT_EQ(log[0].setup.bRequest, row.sent->bRequest);
        EXPECT_EQ(log[0].setup.wValue, row.sent->wValue);
        EXPECT_EQ(log[0].setup.wIndex, row.sent->wIndex);
        EXPECT_EQ(log[0].setup.wLength, row.sent->wLength);
    }
    // The clock source's rate as the device answered it.
    const ControlRequestRecord readRate{1, 1, 0, 1, {}, 0x0100, 0x1000, 0};
    Answer rate = Send(caller_, h_, IOCTL_NEMBRA_CONTROL_REQUEST_IN, &readRate, sizeof readRate, 4);
    ASSERT_EQ(rate.status, 0u);
    u32 hz = 0;
    std::memcpy(&hz, rate.bytes.data(), 4);
    EXPECT_EQ(hz, 48000u);
    Stop();
}

TEST_F(DeviceOperationsTest, EveryRecipientAndTypeGetsItsRequestType) {
    Start();
    // The device takes every class and vendor request of bRequest 0x22.
    model_->AddRequestHandler(
        [](simdev::DeviceModel&, const simdev::SetupPacket& s, std::uint8_t*) -> std::optional<usbsim::TransferResult> {
            // Standard requests (type 0) and other bRequest values fall through to the model's
            // default handling. Only class and vendor requests with 0x22 are acknowledged with no
            // data.
            if (s.Type() == 0 || s.bRequest != 0x22) return std::nullopt;
            return usbsim::TransferResult::Ack(0);
        });
    for (u32 classFlag : {0u, 1u}) {
        // Every one of the four recipients, for class and for vendor, must be sent.
        for (u32 recipient = 0; recipient < 4; ++recipient) {
            SCOPED_TRACE(testing::Message() << "class " << classFlag << " recipient " << recipient);
            // An interface the audio function does not use.
            const ControlRequestRecord record{classFlag, 0, recipient, 0x22, {}, 0x0102, 0x0003, 50};
            model_->ClearLog();
            ASSERT_EQ(Send(caller_, h_, IOCTL_NEMBRA_CONTROL_REQUEST_OUT, &record, sizeof record, 0).status, 0u);
            const std::vector<simdev::LogEntry> log = model_->ControlLog();
            ASSERT_EQ(log.size(), 1u);
            // OUT with no data, so the direction bit is clear. The type bits (0x20 class, 0x40
            // vendor) are OR-ed with the recipient; class with recipient 2 gives 0x22.
            EXPECT_EQ(log[0].setup.bmRequestType, (classFlag != 0 ? 0x20 : 0x40) | recipient);
        }
    }
    Stop();
}

TEST_F(DeviceOperationsTest, ControlRequestTimeOutsAreBoundedTo30Seconds) {
    Start();
    struct Row {
        const char* what;
        u32 timeoutMs;
        simk::Ticks waited;
    } rows[] = {
        {"no time-out given", 0, 30000 * simk::kTicksPerMs},
        {"200 ms", 200, 200 * simk::kTicksPerMs},
        {"beyond the bound", 45000, 30000 * simk::kTicksPerMs},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Re-armed per row with a count of 1, so exactly the next vendor IN request with bRequest
        // 0x33 goes unanswered.
        model_->IgnoreRequest(simdev::RequestMatch{0xC0, 0x33, std::nullopt, std::nullopt}, 1);
        const ControlRequestRecord record{0, 0, 0, 0x33, {}, 0, 0, row.timeoutMs};
        const simk::Ticks start = simk::Now();
        Answer a = Send(caller_, h_, IOCTL_NEMBRA_CONTROL_REQUEST_IN, &record, sizeof record, 8);
        // Measured in simulated ticks. A timeout of 0 waits the full 30 s, and 45000 ms is cut to
        // 30000 ms. A 100 ms margin is allowed above each bound.
        const simk::Ticks waited = simk::Now() - start;
        EXPECT_EQ(a.status, XSTATUS_TIMEOUT) << std::hex << a.status;
        EXPECT_GE(waited, row.waited);
        EXPECT_LT(waited, row.waited + 100 * simk::kTicksPerMs);
    }
    Stop();
}

// A SET CUR of a volume or mute through the pass-through reaches the
// kernel-streaming filters of the channel (so the Windows endpoints follow)
// but posts no category 4 record to the handles.
TEST_F(DeviceOperationsTest, AVolumeOrMuteSetThroughThePassThroughReachesTheKsFiltersButNoHandle) {
    Start();
    RecordingKsDriver ks;
    ASSERT_EQ(BindToChild(device_, ks), STATUS_SUCCESS);
    machine_->Settle(20 * simk::kTicksPerMs);
    // The playback sound device of output channel 0 (feature unit 2, channel 1).
    const SoundDevice* playback = nullptr;
    // Stops at the first playback sound device that holds stream channel 0.
    for (SoundDevice* sd = device_->m_streaming.soundDevices.First(); sd != nullptr && playback == nullptr;
         sd = device_->m_streaming.soundDevices.NextOf(sd)) {
        if (!sd->IsInput() && sd->HoldsStreamChannel(0)) playback = sd;
    }
    ASSERT_NE(playback, nullptr);
    const RecordingKsDriver::Filter* filter = ks.FilterOf(playback->id);
    ASSERT_NE(filter, nullptr);
    ChannelUnitsInfo* master = nullptr;
    // 0 is the success status. The units of feature unit 2, output channel 0, are looked up here
    // to check that the device offers a master mute.
    ASSERT_EQ(device_->m_audioFunction.FindChannelUnitsInfo(2, 0, &master), 0u);
    ASSERT_NE(master->muteSupported, 0) << "the Q6 mutes its playback as a whole";

    // wValue carries control selector and channel, and wIndex carries unit 2 in its high byte. The
    // volume data 0x00, 0xF6 is little-endian 0xF600 = −2560 = −10 × 256. The counts are
    // cumulative, so after the mute row the volume count is still 1.
    const struct Row {
        const char* what;
        ControlRequestRecord record;
        Bytes data;
        unsigned volumeChanges;  // on the filter, counted from the start
        unsigned muteChanges;
    } rows[] = {
        {"volume of feature unit 2, channel 1: -10 dB", {1, 1, 1, 1, {}, 0x0201, 0x0200, 0}, {0x00, 0xF6}, 1, 0},
        {"mute of feature unit 2, master", {1, 1, 1, 1, {}, 0x0100, 0x0200, 0}, {0x01}, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        model_->ClearLog();
        // The data stage travels as outData. The request reports its size, and the device log must
        // show the same bytes.
        Answer a = Send(caller_, h_, IOCTL_NEMBRA_CONTROL_REQUEST_OUT, &row.record, sizeof row.record, 0, &row.data);
        EXPECT_EQ(a.status, 0u) << std::hex << a.status;
        EXPECT_EQ(a.information, row.data.size());
        const std::vector<simdev::LogEntry> log = model_->ControlLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].data, row.data);
        // Past the sound device's 50 ms volume timer.
        machine_->Settle(100 * simk::kTicksPerMs);
        EXPECT_EQ(filter->volumeChanges, row.volumeChanges);
        EXPECT_EQ(filter->muteChanges, row.muteChanges);
        EXPECT_TRUE(Observed().empty()) << "no category 4 record";
    }
    // Read under the lock after both rows. The volume must equal −2560, the value the first row
    // wrote, and the master mute must be on.
    SHORT volume = 0;
    bool muted = false;
    device_->Lock();
    EXPECT_EQ(device_->m_audioFunction.GetChannelVolume(false, 0, &volume), 0u);
    EXPECT_EQ(device_->m_audioFunction.GetChannelMute(false, -1, &muted), 0u);
    device_->Unlock();
    EXPECT_EQ(volume, -10 * 256) << "the device holds the new volume";
    EXPECT_TRUE(muted);
    EXPECT_TRUE(ks.Violations().empty());
    ks.Unbind();
    Stop();
}

// ---------------------------------------------------------------------------
// Descriptors

TEST_F(DeviceOperationsTest, DescriptorCopiesAnswerOnlyWhatTheyWrote) {
    Start();
    const Bytes& config = profile_.configurations[0];
    // An interface descriptor header (length 9, type 4) for interface number 4. The first match is
    // taken, and its 9 bytes plus the 9-byte DFU functional descriptor that follows it are the
    // expected answers.
    const Bytes dfuStart = {0x09, 0x04, 0x04};
    const auto dfuAt = std::search(config.begin(), config.end(), dfuStart.begin(), dfuStart.end());
    ASSERT_NE(dfuAt, config.end());
    const Bytes dfuInterface(dfuAt, dfuAt + 9);
    const Bytes dfuFunctional(dfuAt + 9, dfuAt + 18);
    // Builds the expected string answer: UTF-16LE code units and then a two-byte terminator.
    // u"Quillon Q6" gives 10 × 2 + 2 = 22 bytes.
    auto text = [](const char16_t* s) {
        Bytes b;
        for (; *s != 0; ++s) b.insert(b.end(), {static_cast<u8>(*s), static_cast<u8>(*s >> 8)});
        b.insert(b.end(), {0, 0});
        return b;
    };
    // The request's fields are selector, language, index and a reserved field. Selector 0 is the
    // DFU interface, 1 the functional descriptor, 100 the configuration and 110 a string.
    struct Row {
        const char* what;
        UsbDescriptorRequest request;
        u32 outLength;
        u32 expected;
        Bytes answer;
    } rows[] = {
        {"the DFU interface", {0, 0, 0, {}}, 64, 0, dfuInterface},
        {"the DFU functional descriptor", {1, 0, 0, {}}, 64, 0, dfuFunctional},
        {"the configuration", {100, 0, 0, {}}, 1024, 0, config},
        {"the configuration into a short buffer", {100, 0, 0, {}}, static_cast<u32>(config.size() - 1),
         XSTATUS_INVALID_DESCRIPTOR, {}},
        {"the product string in the first language", {110, 0, 2, {}}, 128, 0, text(u"Quillon Q6")},
        {"the product string in English", {110, 0x0409, 2, {}}, 128, 0, text(u"Quillon Q6")},
        {"a string cut to the buffer", {110, 0, 2, {}}, 8, 0, text(u"Qui")},
        {"string index 0", {110, 0, 0, {}}, 128, XSTATUS_INVALID_INDEX, {}},
        {"a language beyond 16 bits", {110, 0x10409, 2, {}}, 128, XSTATUS_INVALID_PARAMETER, {}},
        {"an unknown selector", {2, 0, 0, {}}, 64, XSTATUS_INVALID_PARAMETER, {}},
        {"no answer buffer", {100, 0, 0, {}}, 0, XSTATUS_INVALID_PARAMETER, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Answer a = Request(IOCTL_NEMBRA_GET_USB_DESCRIPTOR, row.request, row.outLength);
        EXPECT_EQ(a.status, row.expected) << std::hex << a.status;
        // A refused row must report 0 bytes. The empty expected answer, padded to the buffer
        // length with 0x5A, checks that the buffer was left untouched.
        EXPECT_EQ(a.information, row.answer.size());
        Bytes expected = row.answer;
        expected.resize(row.outLength, 0x5A);  // nothing beyond the answer reaches the caller
        EXPECT_EQ(a.bytes, expected);
    }
    Stop();
}

// ---------------------------------------------------------------------------
// DFU mode

TEST_F(DeviceOperationsTest, DfuModeRequestsCheckTheirValueBeforeTearingDown) {
    Start();
    // Values 3 and 0 are refused before anything is torn down. The settle afterwards gives a
    // teardown time to show, and then streaming, the kernel-streaming child and the notification
    // pipe are checked.
    EXPECT_EQ(Request(IOCTL_NEMBRA_SET_DFU_MODE, 3u).status, XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(IOCTL_NEMBRA_SET_DFU_MODE, 0u).status, XSTATUS_INVALID_PARAMETER);
    machine_->Settle(20 * simk::kTicksPerMs);
    EXPECT_TRUE(Streaming()) << "nothing was torn down";
    EXPECT_NE(KsChildOf(device_), nullptr);
    EXPECT_TRUE(device_->m_notifyPipe.running != 0);
    Stop();
}

TEST_F(DeviceOperationsTest, EnteringDfuModeDetachesWithTheProtocolTheDeviceSpeaks) {
    struct Row {
        const char* what;
        // Written as DFUProtocol before each Start. Each row plugs anew, so the next row starts a
        // freshly plugged device.
        u32 dfuProtocol;  // 0: as the functional descriptor says
        simdev::SetupPacket sent;
    } rows[] = {
        // DFU 1.1 with bitWillDetach: the standard detach with 5 s.
        {"standard protocol", 0, {0x21, 0x00, 5000, 4, 0}},
        {"vendor commands", 2, {0x21, 0xF2, 0, 4, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetDeviceDword(profile_, kQ6Instance, u"", u"DFUProtocol", row.dfuProtocol);
        Start();
        model_->ClearLog();
        EXPECT_EQ(Request(IOCTL_NEMBRA_SET_DFU_MODE, NEMBRA_DFU_MODE_ENTER).status, 0u);
        bool sent = false;
        // The log is cleared before the request, so only the detach's own traffic is searched.
        // wIndex 4 is the DFU interface, and any match with wLength 0 counts.
        for (const simdev::LogEntry& e : model_->ControlLog()) {
            if (e.setup.bmRequestType == row.sent.bmRequestType && e.setup.bRequest == row.sent.bRequest &&
                e.setup.wValue == row.sent.wValue && e.setup.wIndex == row.sent.wIndex && e.setup.wLength == 0) {
                sent = true;
            }
        }
        EXPECT_TRUE(sent);
        // These checks run right after the request returns, so all of this has happened by then.
        EXPECT_EQ(device_->m_streaming.FirstStream(), nullptr) << "streaming objects destroyed before the detach";
        EXPECT_FALSE(device_->m_midiPorts.IsStarted()) << "the MIDI pipes stopped before the detach";
        EXPECT_TRUE(device_->m_midiPorts.ports.IsEmpty()) << "and the MIDI ports destroyed";
        KsChildDevice* child = KsChildOf(device_);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->m_presence, kPresenceToBeDropped) << "the kernel-streaming child leaves";
        // The handles are closed before the device leaves the bus and comes back.
        CloseProcesses();
        // The device leaves the bus and comes back in DFU mode.
        machine_->Settle(simk::kTicksPerSecond);
        EXPECT_TRUE(model_->Dfu()->InDfuMode());
        // Stop is not used: its CloseProcesses would have nothing left to close, so the port is
        // unplugged directly and the removal is given 100 ms.
        Unplug(*port_);
        machine_->Settle(100 * simk::kTicksPerMs);
    }
}

TEST_F(DeviceOperationsTest, ADeviceWithoutDfuInterfaceRefusesTheSwitch) {
    // This test plugs a different shipped profile without Start, so no processes or handles exist.
    // SetDfuMode is called directly under the lock.
    profile_ = LoadShippedProfile("quillon_q2_uac1_fs.json");
    port_ = &Plug(profile_);
    device_ = DeviceOf(*port_);
    ASSERT_NE(device_, nullptr);
    ASSERT_FALSE(device_->m_dfuInterfacePresent);
    device_->Lock();
    EXPECT_EQ(device_->SetDfuMode(NEMBRA_DFU_MODE_ENTER), XSTATUS_NOT_SUPPORTED);
    device_->Unlock();
    // The refusal left the streaming objects in place.
    EXPECT_NE(device_->m_streaming.FirstStream(), nullptr);
    Unplug(*port_);
}

// ---------------------------------------------------------------------------
// PCM and DSD

TEST_F(DeviceOperationsTest, DsdSwitchesRunAtTheRateTheModeLastHadAndAFailedOneStreamsPcmAgain) {
    MakeDsdTwins(profile_, false);
    Start();
    ASSERT_EQ(Rate(), 48000u);
    // The PCM alternate setting must not be 3, so that the DSD setting is told apart from it
    // below.
    const u32 pcmAlt = static_cast<u32>(model_->AlternateSetting(1));
    ASSERT_NE(pcmAlt, 3u);
    // Switches under the lock, lets 20 ms pass so streaming can restart, and returns the switch's
    // status.
    auto switchTo = [&](bool dsd) {
        device_->Lock();
        const XSTATUS status = device_->SetDsdMode(dsd, nullptr);
        device_->Unlock();
        machine_->Settle(20 * simk::kTicksPerMs);
        return status;
    };

    // A failure on the way (the clock refuses the DSD rate) brings PCM back
    // at its rate, streaming; nobody hears of a change.
    model_->StallRequest(simdev::RequestMatch{0x21, 0x01, 0x0100, 0x1000}, 1);
    EXPECT_NE(switchTo(true), 0u);
    EXPECT_FALSE(device_->m_audioFunction.DsdMode());
    EXPECT_EQ(Rate(), 48000u);
    EXPECT_TRUE(Streaming());
    EXPECT_EQ(static_cast<u32>(model_->AlternateSetting(1)), pcmAlt);
    // Only the observer is drained. The failed switch posted nothing to it.
    EXPECT_TRUE(Drain(observer_, o_).empty());
    // And a rate change after it finds everything it streams.
    ASSERT_EQ(Request(IOCTL_NEMBRA_SET_SAMPLE_RATE, 96000u).status, 0u);
    machine_->Settle(20 * simk::kTicksPerMs);
    EXPECT_TRUE(Streaming());
    EXPECT_EQ(static_cast<u32>(model_->AlternateSetting(1)), pcmAlt);
    // The 96 kHz change's records are discarded, so the table's rows start from an empty queue.
    Drain(observer_, o_);

    struct Row {
        const char* what;
        bool dsd;
        u32 rate;  // as user mode sees it
        u32 alt;   // of the playback interface
    } rows[] = {
        // 96 kHz x 32 is no DSD rate: the first DSD rate the formats offer.
        {"into DSD", true, 88200 * 32, 3},
        {"into DSD again", true, 88200 * 32, 3},
        {"back to PCM at its last rate", false, 96000, pcmAlt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Computed before the switch, since only an actual mode change posts a rate record.
        const bool change = device_->m_audioFunction.DsdMode() != row.dsd;
        EXPECT_EQ(switchTo(row.dsd), 0u);
        EXPECT_EQ(device_->m_audioFunction.DsdMode(), row.dsd);
        Answer rate = Send(caller_, h_, IOCTL_NEMBRA_GET_CURRENT_SAMPLE_RATE, nullptr, 0, 4);
        ASSERT_EQ(rate.status, 0u);
        u32 hz = 0;
        std::memcpy(&hz, rate.bytes.data(), 4);
        EXPECT_EQ(hz, row.rate);
        EXPECT_TRUE(Streaming());
        EXPECT_EQ(static_cast<u32>(model_->AlternateSetting(1)), row.alt);
        const Records expected = change ? Records{{1, 1}} : Records{};
        EXPECT_EQ(Drain(observer_, o_), expected);
    }
    Stop();
}

TEST_F(DeviceOperationsTest, DsdNeedsOneContainerForBothDirections) {
    // In this variant the two directions report different DSD formats, 1032 for recording and 1064
    // for playback, so the switch into DSD is refused.
    MakeDsdTwins(profile_, true);
    Start();
    const u32 state = device_->m_streaming.state;
    device_->Lock();
    EXPECT_EQ(device_->m_audioFunction.GetStreamDsdFormat(true), 1032u);
    EXPECT_EQ(device_->m_audioFunction.GetStreamDsdFormat(false), 1064u);
    EXPECT_EQ(device_->SetDsdMode(true, nullptr), XSTATUS_NOT_SUPPORTED);
    device_->Unlock();
    EXPECT_FALSE(device_->m_audioFunction.DsdMode());
    // The refusal leaves DSD off and the streaming state as it was before the call.
    EXPECT_EQ(device_->m_streaming.state, state) << "nothing was stopped";
    Stop();
}

}  // namespace
}  // namespace devtest
