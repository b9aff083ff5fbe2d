// The device I/O control interface of a started USB audio device, driven from
// user processes of the simulated machine through the device interface:
// gates and their order, the status convention, the version handshake, the
// notification queues (two processes where the skip rule speaks of the
// calling process) and the peak meter requests.
#include "device_harness.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <audio_channel.h>
#include <channel_group.h>
#include <device_control.h>

namespace devtest {
namespace {

// Drives the device I/O control interface of a started simulated USB audio device from two user
// processes, a and b, and checks each answer's status, information length and returned bytes. The
// fixture plugs the device in, and its helpers open handles, send requests, register for and drain
// notification records, and run driver producers under the device mutex. Other helpers enumerate
// channel ids and build peak meter records. Tests write device fields such as the run mode or PnP
// state directly and restore them before closing their handles. kCustomerBit is bit 29, which the
// driver ORs into kernel statuses it passes through.
constexpr u32 kCustomerBit = 0x20000000u;

// Owns the plugged device and processes a and b for each test; a test that ends a process itself
// must null the pointer so TearDown does not destroy it twice.
class DeviceControlTest : public DeviceMachineTest {
protected:
    // ASSERT_NO_FATAL_FAILURE ends SetUp when plugging fails, so no test runs with port_, device_
    // or link_ unset; the processes are created only after the device is started.
    void SetUp() override {
        DeviceMachineTest::SetUp();
        const simdev::Profile profile = Q6WithAudioInterface();
        ASSERT_NO_FATAL_FAILURE(PlugWithInterface(profile, port_, device_, link_));
        a_ = simk::CreateProcess("faderdeck.exe");
        b_ = simk::CreateProcess("asiohost.exe");
    }
    // The null checks matter because some tests destroy process a and set a_ to nullptr.
    void TearDown() override {
        if (a_ != nullptr) simk::DestroyProcess(a_);
        if (b_ != nullptr) simk::DestroyProcess(b_);
        DeviceMachineTest::TearDown();
    }

    // Opens the device interface by its symbolic link in the given process; on failure the EXPECT
    // records it and the null handle is returned.
    HANDLE Open(PEPROCESS process) {
        HANDLE h = nullptr;
        EXPECT_EQ(simk::OpenDeviceInterface(process, link_, &h), STATUS_SUCCESS);
        return h;
    }
    // Sends the request from the process with the input copied into its
    // memory and an output buffer of outLength bytes filled with 0x5A.
    Answer Send(PEPROCESS process, HANDLE h, u32 code, const void* input, u32 inLength, u32 outLength) {
        return SendIoControl(process, h, code, input, inLength, outLength);
    }
    // Sends the bytes of one object as input with sizeof as the input length; tests use it for
    // registration structs and for bare u32 list types and float decays.
    template <class T>
    Answer SendRecord(PEPROCESS process, HANDLE h, u32 code, const T& record, u32 outLength = 0) {
        return Send(process, h, code, &record, sizeof record, outLength);
    }

    // Notifications
    u32 Register(PEPROCESS process, HANDLE h, u32 mask, HANDLE event, u32 flags = 0) {
        // The event handle travels as a 64-bit integer in the record; a null event registers the
        // mask without any event to signal.
        DeviceNotificationRegistration r{mask, reinterpret_cast<u64>(event), flags};
        // Only the status matters here; a registration has no output buffer.
        return SendRecord(process, h, IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, r).status;
    }
    // Reads every waiting record: {category, event} pairs.
    std::vector<std::pair<u32, u32>> Drain(PEPROCESS process, HANDLE h) {
        std::vector<std::pair<u32, u32>> records;
        // Reads until the driver answers with a nonzero status; any status other than
        // XSTATUS_NO_MORE_ITEMS fails the test but still ends the loop.
        for (;;) {
            Answer a = Send(process, h, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, sizeof(DeviceNotification));
            if (a.status != 0) {
                EXPECT_EQ(a.status, XSTATUS_NO_MORE_ITEMS);
                return records;
            }
            DeviceNotification n;
            std::memcpy(&n, a.bytes.data(), sizeof n);
            // The information length must be the header size plus this record's payload, not the
            // whole buffer offered.
            EXPECT_EQ(a.information, NEMBRA_NOTIFICATION_HEADER_SIZE + n.PayloadSize);
            records.emplace_back(n.Category, n.Event);
        }
    }
    // A producer of the driver, run in the context of `process` (null: a
    // system thread) under the driver mutex, as every producer runs.
    void Produce(PEPROCESS process, const std::function<void()>& producer) {
        // The driver takes the current process as the cause of what the producer posts, so the
        // skip rule tests depend on this switch.
        simk::SetCurrentProcess(process != nullptr ? process : simk::SystemProcess());
        device_->Lock();
        producer();
        device_->Unlock();
        // Restores the system process so later test code is not attributed to the producer's
        // process.
        simk::SetCurrentProcess(simk::SystemProcess());
    }
    bool Signalled(PEPROCESS process, HANDLE event) {
        // Looks up the kernel event object behind the process's handle and reads its signal state.
        return KeReadStateEvent(simk::UserEventObject(process, event)) != 0;
    }

    // Channels of the engine's list of a type, by user request.
    std::vector<u64> ChannelIds(PEPROCESS process, HANDLE h, u32 type) {
        // The count request takes the list type as a 4-byte input and answers a 4-byte count.
        Answer count = SendRecord(process, h, IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT, type, 4);
        EXPECT_EQ(count.status, 0u);
        u32 n;
        std::memcpy(&n, count.bytes.data(), 4);
        // Each id entry is 16 bytes, so the output length is n * 16; for n = 3 it is 48, and the
        // gate table shows a length that is not a multiple of 16 is refused.
        Answer ids = SendRecord(process, h, IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS, type, n * 16);
        EXPECT_EQ(ids.status, 0u);
        EXPECT_EQ(ids.information, n * 16u);
        std::vector<u64> out;
        for (u32 i = 0; i < n; ++i) {
            StreamChannelId e;
            std::memcpy(&e, ids.bytes.data() + i * 16, 16);
            // Each returned entry repeats the list type it was asked for.
            EXPECT_EQ(e.ListType, type);
            out.push_back(e.ChannelId);
        }
        return out;
    }
    // Finds the channel in the engine's group directly, without the interface; it returns null for
    // a missing group or an unknown id, and callers dereference the result without a check.
    AudioChannel* Channel(u32 type, u64 id) {
        ChannelGroup* g = device_->m_streaming.GetChannelGroup(type);
        for (AudioChannel* c = g ? g->First() : nullptr; c != nullptr; c = g->Next(c)) {
            if (c->id == id) return c;
        }
        return nullptr;
    }
    // Builds one record per id with the given list type, a zero third field and the given flags.
    static std::vector<PeakMeterChannel> Records(u32 type, const std::vector<u64>& ids, u32 flags = 0) {
        std::vector<PeakMeterChannel> r;
        for (u64 id : ids) r.push_back(PeakMeterChannel{id, type, 0, flags});
        return r;
    }
    Answer Meters(PEPROCESS process, HANDLE h, u32 code, const std::vector<PeakMeterChannel>& records, u32 outLength) {
        // The input length is the record count times the record size; the gate rows treat a record
        // as 20 bytes, so three records make 60.
        return Send(process, h, code, records.data(), static_cast<u32>(records.size() * sizeof(PeakMeterChannel)),
                    outLength);
    }
    // Walks lists 0, 1, 4 and 5 for a channel still linked into a selection; tests call it after
    // meter requests, successful or refused, to show none is left linked.
    bool SelectionLinksClear() {
        for (u32 type : {0u, 1u, 4u, 5u}) {
            ChannelGroup* g = device_->m_streaming.GetChannelGroup(type);
            for (AudioChannel* c = g ? g->First() : nullptr; c != nullptr; c = g->Next(c)) {
                if (c->selectionLink.owner != nullptr) return false;
            }
        }
        return true;
    }

    // Set by PlugWithInterface together with device_ and link_, the symbolic link that Open uses.
    usbsim::Port* port_ = nullptr;
    ZivIduroDevice* device_ = nullptr;
    std::u16string link_;
    PEPROCESS a_ = nullptr;
    PEPROCESS b_ = nullptr;
};

// ---------------------------------------------------------------------------
// Gates and status convention

TEST_F(DeviceControlTest, GatesAnswerInTheirOrder) {
    HANDLE h = Open(a_);
    // Each row sets a run mode, sends a code with the given input and output lengths and expects
    // one status; rows that break two gates at once show which gate answers first.
    struct Row {
        const char* what;
        u32 runMode;
        u32 code;
        u32 in;
        u32 out;
        u32 expected;
    } rows[] = {
        {"handshake", kRunModeAudio, IOCTL_NEMBRA_GET_INTERFACE_VERSION, 0, 24, 0},
        {"handshake with 20 bytes", kRunModeAudio, IOCTL_NEMBRA_GET_INTERFACE_VERSION, 0, 20, XSTATUS_INVALID_OUTBUF_SIZE},
        {"input length before output length", kRunModeAudio, IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT, 3, 3, XSTATUS_INVALID_INBUF_SIZE},
        {"output length", kRunModeAudio, IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT, 4, 8, XSTATUS_INVALID_OUTBUF_SIZE},
        {"sizes before run mode", kRunModeDfu, IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT, 4, 8, XSTATUS_INVALID_OUTBUF_SIZE},
        {"run mode", kRunModeDfu, IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT, 4, 4, XSTATUS_INVALID_MODE},
        {"DFU request in run mode", kRunModeAudio, IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, 4, 0, XSTATUS_NOT_ALLOWED},
        {"DFU request size first", kRunModeAudio, IOCTL_NEMBRA_DFU_SELECT_TARGET, 2, 0, XSTATUS_INVALID_INBUF_SIZE},
        {"DSP request: run mode before sizes", kRunModeDfu, IOCTL_NEMBRA_GET_DSP_PROPERTY, 24, 16, XSTATUS_INVALID_MODE},
        {"DSP get needs in = out", kRunModeAudio, IOCTL_NEMBRA_GET_DSP_PROPERTY, 24, 16, XSTATUS_INVALID_BUFFER_SIZE},
        {"DSP set needs input", kRunModeAudio, IOCTL_NEMBRA_SET_DSP_PROPERTY, 0, 0, XSTATUS_INVALID_BUFFER_SIZE},
        {"client gate after sizes and mode", kRunModeAudio, IOCTL_NEMBRA_ASIO_GET_STATE, 0, 292, XSTATUS_REJECTED},
        {"client request with a wrong size", kRunModeAudio, IOCTL_NEMBRA_ASIO_GET_STATE, 0, 291, XSTATUS_INVALID_OUTBUF_SIZE},
        {"client request in DFU mode", kRunModeDfu, IOCTL_NEMBRA_ASIO_GET_STATE, 0, 292, XSTATUS_INVALID_MODE},
        {"meter records of 20 bytes", kRunModeAudio, IOCTL_NEMBRA_DISABLE_PEAK_METERS, 30, 0, XSTATUS_INVALID_BUFFER_SIZE},
        {"meter reads: in / 20 = out / 8", kRunModeAudio, IOCTL_NEMBRA_GET_PEAK_METERS, 60, 16, XSTATUS_INVALID_BUFFER_SIZE},
        {"meter reads: out of 8-byte entries", kRunModeAudio, IOCTL_NEMBRA_GET_PEAK_METERS, 40, 17, XSTATUS_INVALID_BUFFER_SIZE},
        {"meter reads without records", kRunModeAudio, IOCTL_NEMBRA_GET_PEAK_METERS, 0, 0, XSTATUS_INVALID_PARAMETER},
        {"channel ids of 16 bytes", kRunModeAudio, IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS, 4, 20, XSTATUS_INVALID_BUFFER_SIZE},
        {"notification read below the header", kRunModeAudio, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, 0, 11, XSTATUS_INVALID_OUTBUF_SIZE},
        {"registration of 16 bytes", kRunModeAudio, IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, 15, 0, XSTATUS_INVALID_INBUF_SIZE},
        {"extended index 129", kRunModeAudio, 0x80882604u, 0, 0, XSTATUS_NOT_SUPPORTED},
        {"extended index 14", kRunModeAudio, 0x80882438u, 0, 0, XSTATUS_NOT_SUPPORTED},
        {"extended index 64", kRunModeAudio, 0x80882500u, 0, 0, XSTATUS_NOT_SUPPORTED},
        {"negative extended index", kRunModeAudio, 0x80882000u, 0, 0, XSTATUS_NOT_SUPPORTED},
        {"method 1 outside the table", kRunModeAudio, 0x80882401u, 0, 0, XSTATUS_NOT_SUPPORTED},
        {"another device type", kRunModeAudio, 0x00222004u, 0, 0, XSTATUS_NOT_SUPPORTED},
        {"an ASIO instance request reaches its handler (rate 0)", kRunModeAudio, IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, 16, 0, XSTATUS_INVALID_PARAMETER},
        {"nop", kRunModeAudio, IOCTL_NEMBRA_NOP, 7, 9, 0},
    };
    // One zeroed 64-byte input serves every row; the largest input length used is 60.
    std::vector<u8> input(64, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Written straight to the device so each row runs in its own mode regardless of the
        // previous row.
        device_->m_runMode = row.runMode;
        Answer a = Send(a_, h, row.code, input.data(), row.in, row.out);
        EXPECT_EQ(a.status, row.expected) << std::hex << a.status;
        // On any refusal the information is zero and the 0x5A fill of the output buffer is
        // untouched.
        if (row.expected != 0) {
            EXPECT_EQ(a.information, 0u);
            // A failure copies nothing back.
            EXPECT_EQ(a.bytes, std::vector<u8>(row.out, 0x5A));
        }
    }
    // Later tests and the close expect audio mode again.
    device_->m_runMode = kRunModeAudio;
    simk::CloseUserHandle(a_, h);
}

TEST_F(DeviceControlTest, KernelStatusesGetTheCustomerBitAndTheStoppedDeviceRefusesAllButBufferDone) {
    HANDLE h = Open(a_);
    // A handle value that names no event of the caller: ObReferenceObjectByHandle's
    // failure passes through with bit 29 set.
    EXPECT_EQ(Register(a_, h, 4, reinterpret_cast<HANDLE>(0x1234)), static_cast<u32>(STATUS_INVALID_HANDLE) | kCustomerBit);

    // Between a stop and the next start (the stand-in's PnP manager sends no
    // stop while a handle of a program is open).
    const u32 started = device_->m_pnpState;
    // With the PnP state forced to stopped, the handshake and even an unknown code answer invalid
    // device state.
    device_->m_pnpState = kPnpStopped;
    EXPECT_EQ(Send(a_, h, IOCTL_NEMBRA_GET_INTERFACE_VERSION, nullptr, 0, 24).status, XSTATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Send(a_, h, 0x12345678u, nullptr, 0, 0).status, XSTATUS_INVALID_DEVICE_STATE);
    // The per-buffer signal is served before the gates: no client on the handle.
    EXPECT_EQ(Send(a_, h, IOCTL_NEMBRA_ASIO_BUFFER_DONE, nullptr, 0, 0).status, XSTATUS_REJECTED);
    // Restores the started state saved above so the close runs on a normal device.
    device_->m_pnpState = started;
    // Once started again, buffer done is still rejected, the same answer as while stopped, because
    // no client is registered on this handle.
    EXPECT_EQ(Send(a_, h, IOCTL_NEMBRA_ASIO_BUFFER_DONE, nullptr, 0, 0).status, XSTATUS_REJECTED);
    simk::CloseUserHandle(a_, h);
}

// The handshake answers six 32-bit words in both run modes; 24 bytes is the output length it
// takes, and the gate table shows 20 refused.
TEST_F(DeviceControlTest, VersionHandshakeAnswersSixElevenInEveryMode) {
    HANDLE h = Open(a_);
    for (u32 mode : {kRunModeAudio, kRunModeDfu}) {
        SCOPED_TRACE(mode);
        device_->m_runMode = mode;
        Answer a = Send(a_, h, IOCTL_NEMBRA_GET_INTERFACE_VERSION, nullptr, 0, 24);
        ASSERT_EQ(a.status, 0u);
        EXPECT_EQ(a.information, 24u);
        u32 words[6];
        std::memcpy(words, a.bytes.data(), 24);
        EXPECT_EQ(std::vector<u32>(words, words + 6), (std::vector<u32>{6, 11, 6, 11, 0, 0}));
    }
    device_->m_runMode = kRunModeAudio;
    simk::CloseUserHandle(a_, h);
}

// ---------------------------------------------------------------------------
// Notifications

TEST_F(DeviceControlTest, QueueKeepsTheNewest32InOrderAndTheEventFollowsIt) {
    HANDLE h = Open(a_);
    // A manual-reset event, not signalled at creation, so its state follows the queue until the
    // driver resets it.
    HANDLE event = simk::CreateUserEvent(a_, NotificationEvent, false);
    ASSERT_EQ(Register(a_, h, 0xFFFFFFFFu, event), 0u);
    EXPECT_FALSE(Signalled(a_, event));
    // A null process runs the producer as a system thread, so no handle is skipped.
    Produce(nullptr, [&] {
        for (u32 i = 0; i < 33; ++i) {
            DeviceNotification n{};
            n.Category = NEMBRA_NOTIFY_CATEGORY_CLOCK;
            n.Event = 1000 + i;
            n.PayloadSize = 4;
            std::memcpy(n.Payload, &i, 4);
            device_->PostNotification(n, nullptr);
        }
    });
    EXPECT_TRUE(Signalled(a_, event));
    for (u32 i = 1; i < 33; ++i) {
        // The 76-byte buffer is larger than the 16-byte record, so the trailing bytes show what is
        // copied.
        Answer a = Send(a_, h, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, 76);
        ASSERT_EQ(a.status, 0u);
        // 16 bytes: the 12-byte header plus the 4-byte payload.
        ASSERT_EQ(a.information, 16u);
        DeviceNotification n;
        std::memcpy(&n, a.bytes.data(), 16);
        EXPECT_EQ(n.Event, 1000 + i);
        u32 payload;
        std::memcpy(&payload, n.Payload, 4);
        EXPECT_EQ(payload, i);
        // Only the record's bytes reach the caller.
        EXPECT_EQ(a.bytes[16], 0x5A);
        // The event stays signalled while records remain: after the 31st read one record is left
        // and it is set; after the 32nd the queue is empty and it is reset.
        EXPECT_EQ(Signalled(a_, event), i < 32);
    }
    EXPECT_EQ(Send(a_, h, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, 76).status, XSTATUS_NO_MORE_ITEMS);
    simk::CloseUserHandle(a_, h);
    ZwClose(event);
}

// A 12-byte buffer holds the header but not the 6 payload bytes, so the driver answers buffer too
// small and keeps the record, and an exact 18-byte read then returns it.
TEST_F(DeviceControlTest, ASmallBufferLeavesTheRecordQueued) {
    HANDLE h = Open(a_);
    // Registration without an event still queues records; the mask admits only the interrupt
    // category.
    ASSERT_EQ(Register(a_, h, NEMBRA_NOTIFY_CATEGORY_INTERRUPT, nullptr), 0u);
    Produce(nullptr, [&] {
        DeviceNotification n{};
        n.Category = NEMBRA_NOTIFY_CATEGORY_INTERRUPT;
        n.Event = NEMBRA_NOTIFY_UAC2_INTERRUPT;
        n.PayloadSize = 6;
        const u8 message[6] = {0, 1, 2, 3, 4, 5};
        std::memcpy(n.Payload, message, 6);
        device_->PostNotification(n, nullptr);
    });
    Answer small = Send(a_, h, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, 12);
    EXPECT_EQ(small.status, XSTATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.information, 0u);
    Answer exact = Send(a_, h, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, 18);
    ASSERT_EQ(exact.status, 0u);
    EXPECT_EQ(exact.information, 18u);
    // The payload starts right after the 12-byte header.
    EXPECT_EQ(std::vector<u8>(exact.bytes.begin() + 12, exact.bytes.end()), (std::vector<u8>{0, 1, 2, 3, 4, 5}));
    simk::CloseUserHandle(a_, h);
}

TEST_F(DeviceControlTest, RecordsCausedByTheCallingProcessSkipItsOwnHandles) {
    HANDLE ha = Open(a_);
    HANDLE hb = Open(b_);
    HANDLE ha2 = Open(a_);
    ASSERT_EQ(Register(a_, ha, 0xFFFFFFFFu, nullptr), 0u);
    ASSERT_EQ(Register(b_, hb, 0xFFFFFFFFu, nullptr), 0u);
    // The second handle of a asks for the records its own process causes.
    ASSERT_EQ(Register(a_, ha2, 0xFFFFFFFFu, nullptr, NEMBRA_NOTIFY_FLAG_OWN_EVENTS), 0u);

    // A users change caused by a request of process a; then a streaming state
    // change, which skips nobody; then the same users change from a system
    // thread.
    Produce(a_, [&] {
        // The third argument true makes this record skip the handles of the current process, a;
        // the false streaming change goes to every handle.
        device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_USERS, NEMBRA_NOTIFY_USERS_CHANGED, true);
        device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_STREAMING, NEMBRA_NOTIFY_STREAMING_STATE, false);
    });
    // The same change from a system thread has no calling process to skip.
    Produce(nullptr, [&] { device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_USERS, NEMBRA_NOTIFY_USERS_CHANGED, true); });

    using Records = std::vector<std::pair<u32, u32>>;
    // ha of a misses the first users change {16, 6} but gets the streaming change {8, 5} and the
    // system thread's users change, in posting order.
    EXPECT_EQ(Drain(a_, ha), (Records{{8, 5}, {16, 6}}));
    // Process b's handle is never skipped, so it gets all three.
    EXPECT_EQ(Drain(b_, hb), (Records{{16, 6}, {8, 5}, {16, 6}}));
    // The own-events flag lets a's second handle receive the records a caused.
    EXPECT_EQ(Drain(a_, ha2), (Records{{16, 6}, {8, 5}, {16, 6}}));

    // The mask selects categories.
    ASSERT_EQ(Register(b_, hb, NEMBRA_NOTIFY_CATEGORY_STREAMING, nullptr), 0u);
    Produce(a_, [&] {
        device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_USERS, NEMBRA_NOTIFY_USERS_CHANGED, true);
        device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_STREAMING, NEMBRA_NOTIFY_STREAMING_STATE, false);
    });
    // Of the two new records only the streaming change {8, 5} passes b's mask; the users change,
    // caused by a, was never b's to skip.
    EXPECT_EQ(Drain(b_, hb), (Records{{8, 5}}));
    for (HANDLE h : {ha, ha2}) simk::CloseUserHandle(a_, h);
    simk::CloseUserHandle(b_, hb);
}

TEST_F(DeviceControlTest, RegistrationReplacesTheEventAndMaskZeroClears) {
    HANDLE h = Open(a_);
    HANDLE first = simk::CreateUserEvent(a_, NotificationEvent, false);
    HANDLE second = simk::CreateUserEvent(a_, NotificationEvent, false);
    ASSERT_EQ(Register(a_, h, 0xFFu, first), 0u);
    // Posts one rate change from a system thread; the 0xFF mask admits it.
    auto post = [&] {
        Produce(nullptr, [&] { device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_RATE, NEMBRA_NOTIFY_RATE_CHANGED, false); });
    };
    post();
    EXPECT_TRUE(Signalled(a_, first));

    // Registering again resets and releases the first event; the second one
    // reflects the records already waiting.
    ASSERT_EQ(Register(a_, h, 0xFFu, second), 0u);
    // The first event was reset by the new registration, while the queued record now signals the
    // second one.
    EXPECT_FALSE(Signalled(a_, first));
    EXPECT_TRUE(Signalled(a_, second));
    // Emptying the queue resets the second event.
    Drain(a_, h);
    EXPECT_FALSE(Signalled(a_, second));
    post();
    // Later records signal only the event of the latest registration.
    EXPECT_FALSE(Signalled(a_, first));
    EXPECT_TRUE(Signalled(a_, second));
    // Once the program closes the first event, nothing holds it any more.
    ASSERT_EQ(simk::CloseUserHandle(a_, first), STATUS_SUCCESS);
    // The object is gone once the program closes its handle, so the driver holds no reference to
    // it.
    EXPECT_EQ(simk::UserEventObject(a_, first), nullptr);

    // Mask 0 empties the queue and resets and releases the event.
    ASSERT_EQ(Register(a_, h, 0, nullptr), 0u);
    EXPECT_FALSE(Signalled(a_, second));
    EXPECT_EQ(Send(a_, h, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, 76).status, XSTATUS_NO_MORE_ITEMS);
    // With mask 0 later records are not queued and nothing is signalled.
    post();
    EXPECT_EQ(Send(a_, h, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, 76).status, XSTATUS_NO_MORE_ITEMS);
    EXPECT_FALSE(Signalled(a_, second));
    simk::CloseUserHandle(a_, h);
    simk::CloseUserHandle(a_, second);
}

TEST_F(DeviceControlTest, ThirtyTwoBitCallersPassA32BitHandleAndABadHandleKeepsTheMask) {
    HANDLE h = Open(a_);
    HANDLE event = simk::CreateUserEvent(a_, NotificationEvent, false);
    // Register the rate category without an event, to see whether the refused registration below
    // changes it.
    ASSERT_EQ(Register(a_, h, NEMBRA_NOTIFY_CATEGORY_RATE, nullptr), 0u);

    // The handle's low 32 bits, with junk where a 64-bit caller's upper half
    // would be.
    DeviceNotificationRegistration r{NEMBRA_NOTIFY_CATEGORY_FORMAT,
                                     reinterpret_cast<u64>(event) | 0xDEADBEEF00000000ull, 0};
    // A 64-bit caller's value is taken whole, so the junk upper half names no handle and the
    // kernel's invalid handle status comes back with the customer bit.
    const u32 refused = SendRecord(a_, h, IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, r).status;
    EXPECT_EQ(refused, static_cast<u32>(STATUS_INVALID_HANDLE) | kCustomerBit);
    // The failed registration left the mask as it was.
    Produce(nullptr, [&] {
        device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_RATE, NEMBRA_NOTIFY_RATE_CHANGED, false);
        device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_FORMAT, NEMBRA_NOTIFY_FORMAT_CHANGED, false);
    });
    // Only the rate record {1, 1} arrives, so the mask is still the rate category and the format
    // change was not queued.
    EXPECT_EQ(Drain(a_, h), (std::vector<std::pair<u32, u32>>{{1, 1}}));

    // For a 32-bit process the driver uses only the low 32 bits of the value, so the same record
    // now names the event and succeeds.
    simk::SetProcess32Bit(a_, true);
    ASSERT_EQ(SendRecord(a_, h, IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, r).status, 0u);
    Produce(nullptr, [&] { device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_FORMAT, NEMBRA_NOTIFY_FORMAT_CHANGED, false); });
    EXPECT_TRUE(Signalled(a_, event));
    // The new mask admits the format record {2, 2}.
    EXPECT_EQ(Drain(a_, h), (std::vector<std::pair<u32, u32>>{{2, 2}}));
    simk::CloseUserHandle(a_, h);
    simk::CloseUserHandle(a_, event);
}

TEST_F(DeviceControlTest, ClosingOrEndingTheProcessReleasesTheRegistration) {
    HANDLE ha = Open(a_);
    HANDLE hb = Open(b_);
    HANDLE eventA = simk::CreateUserEvent(a_, NotificationEvent, false);
    HANDLE eventB = simk::CreateUserEvent(b_, NotificationEvent, false);
    // Kept so the event's state can be read after b's handles are closed.
    PKEVENT objectB = simk::UserEventObject(b_, eventB);
    ASSERT_EQ(Register(a_, ha, 0xFFu, eventA), 0u);
    ASSERT_EQ(Register(b_, hb, 0xFFu, eventB), 0u);
    Produce(nullptr, [&] { device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_RATE, NEMBRA_NOTIFY_RATE_CHANGED, false); });
    EXPECT_TRUE(Signalled(b_, eventB));
    // Close resets the event before it lets it go.
    ASSERT_EQ(simk::CloseUserHandle(b_, hb), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(objectB), 0);
    simk::CloseUserHandle(b_, eventB);
    u32 handles = 0;
    // Counts the driver's open-handle records; only a's handle remains after b closed its own.
    for (void* p = device_->m_handleList.first; p != nullptr; p = device_->m_handleList.Next(p)) ++handles;
    EXPECT_EQ(handles, 1u);

    // Process a ends with its handle open and a record waiting: its handle
    // goes, and the queued record and the event with it (a leak would show
    // at the machine's shutdown).
    simk::DestroyProcess(a_);
    a_ = nullptr;
    EXPECT_TRUE(device_->m_handleList.IsEmpty());
    // No file object stays open on the device, so a's handle was released when the process ended.
    EXPECT_EQ(simk::OpenFileCount(port_->Pdo()), 0u);
}

// A handle shared with another program outlives the process that
// registered it. The process it skips must not be taken for a new process
// that the system places where the ended one was: the new process's records
// reach the shared handle.
TEST_F(DeviceControlTest, TheSkippedProcessIsNotMistakenForANewOneAtItsAddress) {
    HANDLE ha = Open(a_);
    ASSERT_EQ(Register(a_, ha, 0xFFFFFFFFu, nullptr), 0u);
    HANDLE shared = nullptr;
    // Process b gets a handle to the same open file, so a's registration, with a as its skipped
    // process, stays after a ends.
    ASSERT_EQ(simk::DuplicateUserHandle(a_, ha, b_, &shared), STATUS_SUCCESS);
    PEPROCESS ended = a_;
    simk::DestroyProcess(a_);
    a_ = nullptr;
    ASSERT_EQ(simk::OpenFileCount(port_->Pdo()), 1u) << "b still holds the handle";

    // The system reuses the ended process's object only once nothing holds it.
    PEPROCESS next = simk::CreateProcessInPlaceOf(ended, "mixer.exe");
    // Placing a new process at the ended one's address fails while anything still references the
    // ended process; the registration holds it.
    EXPECT_EQ(next, nullptr) << "the registration holds the ended process";
    // Falls back to an ordinary process so the skip check below still runs.
    if (next == nullptr) next = simk::CreateProcess("mixer.exe");
    // A users change caused by the new process is not skipped on the shared handle, which was
    // registered by the ended process.
    Produce(next, [&] { device_->NotifyHandles(NEMBRA_NOTIFY_CATEGORY_USERS, NEMBRA_NOTIFY_USERS_CHANGED, true); });
    EXPECT_EQ(Drain(b_, shared), (std::vector<std::pair<u32, u32>>{{16, 6}}));

    // Closing the last handle lets the ended process go.
    ASSERT_EQ(simk::CloseUserHandle(b_, shared), STATUS_SUCCESS);
    // Closing the shared handle drops the registration's reference, so the ended process's count
    // reaches zero.
    EXPECT_EQ(simk::ProcessReferenceCount(ended), 0);
    PEPROCESS reused = simk::CreateProcessInPlaceOf(ended, "editor.exe");
    // Only now can a new process take the ended one's address.
    EXPECT_EQ(reused, ended);
    simk::DestroyProcess(next);
    if (reused != nullptr) simk::DestroyProcess(reused);
}

// ---------------------------------------------------------------------------
// Peak meters
// ---------------------------------------------------------------------------
// Peak meters

TEST_F(DeviceControlTest, MetersAreSelectedEnabledReadAndDisabledByChannelId) {
    HANDLE h = Open(a_);
    const std::vector<u64> out = ChannelIds(a_, h, NEMBRA_CHANNEL_LIST_OUTPUT);
    const std::vector<u64> in = ChannelIds(a_, h, NEMBRA_CHANNEL_LIST_INPUT);
    ASSERT_GE(out.size(), 2u);
    ASSERT_GE(in.size(), 1u);
    // List type 2 has no list, so its count is zero.
    EXPECT_EQ(ChannelIds(a_, h, 2).size(), 0u);  // a type without a list
    // The initial decay factor is checked by its exact bit pattern.
    EXPECT_EQ(__builtin_bit_cast(u32, device_->m_peakMeterDecay), 0x3F7FFFD6u);

    // Enable output channels 0 and 1; channel 0 carries a signal.
    const std::vector<PeakMeterChannel> two = Records(NEMBRA_CHANNEL_LIST_OUTPUT, {out[0], out[1]});
    // Enable takes only records, with no output.
    ASSERT_EQ(Meters(a_, h, IOCTL_NEMBRA_ENABLE_PEAK_METERS, two, 0).status, 0u);
    AudioChannel* c0 = Channel(1, out[0]);
    AudioChannel* c1 = Channel(1, out[1]);
    ASSERT_NE(c0->ActiveMeter(), nullptr);
    ASSERT_NE(c1->ActiveMeter(), nullptr);
    // Only channel 0 is fed; channel 1 stays silent, which is why its level and peak read zero
    // below.
    c0->ActiveMeter()->Feed(0x40000000u);  // half scale

    // Three records: two armed meters and an input channel without one. The
    // reset flag of the first record clears its peak after the read.
    std::vector<PeakMeterChannel> three = Records(NEMBRA_CHANNEL_LIST_OUTPUT, {out[0], out[1]});
    three[0].Flags = 1;
    three.push_back(PeakMeterChannel{in[0], NEMBRA_CHANNEL_LIST_INPUT, 0, 0});
    // Three records in and three 8-byte values out: 24 bytes.
    Answer a = Meters(a_, h, IOCTL_NEMBRA_GET_PEAK_METERS, three, 24);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.information, 24u);
    PeakMeterValue v[3];
    std::memcpy(v, a.bytes.data(), 24);
    EXPECT_FLOAT_EQ(v[0].Peak, 0.5f);
    // One sample already raises the level above zero.
    EXPECT_GT(v[0].Level, 0.0f);
    EXPECT_EQ(v[1].Level, 0.0f);
    EXPECT_EQ(v[1].Peak, 0.0f);
    // Bytes 16 to 23 belong to the third record, the input channel without an armed meter.
    EXPECT_EQ(std::vector<u8>(a.bytes.begin() + 16, a.bytes.end()), std::vector<u8>(8, 0)) << "no armed meter: zeros";
    // The same three records read again; the reset flag on the first one cleared its peak during
    // the earlier read.
    a = Meters(a_, h, IOCTL_NEMBRA_GET_PEAK_METERS, three, 24);
    std::memcpy(v, a.bytes.data(), 24);
    EXPECT_EQ(v[0].Peak, 0.0f) << "reset by the previous read";

    // Disable detaches the meter and keeps it with the channel.
    PeakMeter* owned = c0->ownedMeter;
    // Disable takes the same records and no output.
    ASSERT_EQ(Meters(a_, h, IOCTL_NEMBRA_DISABLE_PEAK_METERS, Records(1, {out[0]}), 0).status, 0u);
    EXPECT_EQ(c0->ActiveMeter(), nullptr);
    EXPECT_EQ(c0->ownedMeter, owned);
    // A read of a channel whose meter is detached yields eight zero bytes.
    a = Meters(a_, h, IOCTL_NEMBRA_GET_PEAK_METERS, Records(1, {out[0]}), 8);
    EXPECT_EQ(a.bytes, std::vector<u8>(8, 0));
    ASSERT_EQ(Meters(a_, h, IOCTL_NEMBRA_ENABLE_PEAK_METERS, Records(1, {out[0]}), 0).status, 0u);
    // Enabling again re-arms the meter the channel kept instead of making a new one.
    EXPECT_EQ(c0->ActiveMeter(), owned);
    EXPECT_TRUE(SelectionLinksClear());
    simk::CloseUserHandle(a_, h);
}

TEST_F(DeviceControlTest, UnknownOrRepeatedChannelsAreRefusedAndLeaveNoSelection) {
    HANDLE h = Open(a_);
    const std::vector<u64> out = ChannelIds(a_, h, NEMBRA_CHANNEL_LIST_OUTPUT);
    ASSERT_GE(out.size(), 2u);
    // Both meters are armed first, so the check after each row can show that a refused disable
    // left them armed.
    ASSERT_EQ(Meters(a_, h, IOCTL_NEMBRA_ENABLE_PEAK_METERS, Records(1, {out[0], out[1]}), 0).status, 0u);
    struct Row {
        const char* what;
        std::vector<PeakMeterChannel> records;
        u32 expected;
    } rows[] = {
        {"unknown id last", Records(1, {out[0], out[1], 12345}), XSTATUS_OBJECT_NOT_FOUND},
        {"id in the wrong list", Records(0, {out[0]}), XSTATUS_OBJECT_NOT_FOUND},
        {"list type 2", Records(2, {out[0]}), XSTATUS_OBJECT_NOT_FOUND},
        {"one channel twice", Records(1, {out[0], out[1], out[0]}), XSTATUS_INVALID_PARAMETER},
        {"one channel twice in a row", Records(1, {out[1], out[1]}), XSTATUS_INVALID_PARAMETER},
    };
    // The unknown id comes last, after valid ones, so refusal happens after some channels were
    // already looked at; the selection must still end clear.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const u32 n = static_cast<u32>(row.records.size());
        // Get, disable and enable each refuse the same row with the same status.
        for (u32 code : {IOCTL_NEMBRA_GET_PEAK_METERS, IOCTL_NEMBRA_DISABLE_PEAK_METERS, IOCTL_NEMBRA_ENABLE_PEAK_METERS}) {
            // Reads get n * 8 bytes of output so the size gate passes and the channel check is
            // what refuses.
            Answer a = Meters(a_, h, code, row.records, code == IOCTL_NEMBRA_GET_PEAK_METERS ? n * 8 : 0);
            EXPECT_EQ(a.status, row.expected);
            EXPECT_EQ(a.information, 0u);
            if (code == IOCTL_NEMBRA_GET_PEAK_METERS) {
                // A refused read leaves the output buffer's 0x5A fill untouched.
                EXPECT_EQ(a.bytes, std::vector<u8>(n * 8, 0x5A));
            }
            EXPECT_TRUE(SelectionLinksClear());
        }
        // A refused disable changed nothing.
        EXPECT_NE(Channel(1, out[0])->ActiveMeter(), nullptr);
    }
    simk::CloseUserHandle(a_, h);
}

TEST_F(DeviceControlTest, TheChannelFormatDecidesTheMeterAndTheDecayAppliesToLaterEnables) {
    HANDLE h = Open(a_);
    const std::vector<u64> out = ChannelIds(a_, h, NEMBRA_CHANNEL_LIST_OUTPUT);
    ASSERT_GE(out.size(), 1u);
    AudioChannel* c = Channel(1, out[0]);
    // The channel's real format code is saved here and restored after the rows.
    const u32 original = c->identity.sampleFormatCode;
    struct Row {
        u32 format;
        PeakMeterKind kind;
    } rows[] = {{8, PeakMeterKind::Q31},   {16, PeakMeterKind::Q31},   {24, PeakMeterKind::Q31},
                {32, PeakMeterKind::Q31},  {755, PeakMeterKind::Q31},  {754, PeakMeterKind::Float},
                {1032, PeakMeterKind::None}, {1064, PeakMeterKind::None}, {61937, PeakMeterKind::None}};
    // Each row gives a sample format code and the meter kind an enable must make for it; None
    // means the enable succeeds but arms no meter.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        // A fresh channel as far as meters go: no meter made yet.
        if (c->ownedMeter != nullptr) c->ownedMeter->Destroy(kDestroyFree);
        c->ownedMeter = nullptr;
        // Clears the active pointer too, which would otherwise still point to the destroyed meter.
        c->SetActiveMeter(nullptr);
        c->identity.sampleFormatCode = row.format;
        ASSERT_EQ(Meters(a_, h, IOCTL_NEMBRA_ENABLE_PEAK_METERS, Records(1, {out[0]}), 0).status, 0u);
        if (row.kind == PeakMeterKind::None) {
            EXPECT_EQ(c->ActiveMeter(), nullptr);
        } else {
            ASSERT_NE(c->ActiveMeter(), nullptr);
            EXPECT_EQ(c->ActiveMeter()->Kind(), row.kind);
        }
    }
    c->identity.sampleFormatCode = original;

    // A new decay reaches the meters enabled afterwards: with decay 0 the
    // level falls to nothing on the first smaller sample.
    const float zero = 0.0f;
    // The decay is sent as a bare 4-byte float.
    ASSERT_EQ(SendRecord(a_, h, IOCTL_NEMBRA_SET_PEAK_METER_DECAY, zero).status, 0u);
    EXPECT_EQ(device_->m_peakMeterDecay, 0.0f);
    // Format 24 makes a Q31 meter, so this enable makes a meter with the new decay.
    c->identity.sampleFormatCode = 24;
    ASSERT_EQ(Meters(a_, h, IOCTL_NEMBRA_ENABLE_PEAK_METERS, Records(1, {out[0]}), 0).status, 0u);
    // Restoring the format does not change the meter already made.
    c->identity.sampleFormatCode = original;
    c->ActiveMeter()->Feed(0x40000000u);
    // After a half-scale sample, a tiny one with decay 0 drops the level to almost nothing while
    // the peak holds 0.5.
    c->ActiveMeter()->Feed(0x00000001u);
    Answer a = Meters(a_, h, IOCTL_NEMBRA_GET_PEAK_METERS, Records(1, {out[0]}), 8);
    PeakMeterValue v;
    std::memcpy(&v, a.bytes.data(), 8);
    EXPECT_FLOAT_EQ(v.Peak, 0.5f);
    EXPECT_LT(v.Level, 0.001f);
    simk::CloseUserHandle(a_, h);
}

// A decay the meters cannot fall with is refused and the factor in use
// stays: the meters enabled afterwards get the last accepted one.
TEST_F(DeviceControlTest, ADecayOutsideZeroToOneIsRefusedAndTheFactorStays) {
    HANDLE h = Open(a_);
    const float kept = 0.5f;
    // A valid factor is set first so each refused row can be shown to leave it in place.
    ASSERT_EQ(SendRecord(a_, h, IOCTL_NEMBRA_SET_PEAK_METER_DECAY, kept).status, 0u);
    const struct Row {
        const char* what;
        float decay;
    } rows[] = {
        {"NaN", std::numeric_limits<float>::quiet_NaN()},
        {"+infinity", std::numeric_limits<float>::infinity()},
        {"-infinity", -std::numeric_limits<float>::infinity()},
        {"negative", -0.25f},
        {"the smallest negative", -std::numeric_limits<float>::denorm_min()},
        {"one", 1.0f},
        {"above one", 1.0000001f},
    };
    // NaN, infinities, any negative value including the smallest one, 1 and above are all refused.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Answer a = SendRecord(a_, h, IOCTL_NEMBRA_SET_PEAK_METER_DECAY, row.decay);
        EXPECT_EQ(a.status, XSTATUS_INVALID_PARAMETER) << std::hex << a.status;
        // Each refusal leaves the factor at 0.5.
        EXPECT_EQ(device_->m_peakMeterDecay, kept);
    }
    // Both ends of the range that is kept.
    for (float decay : {0.0f, std::nextafter(1.0f, 0.0f)}) {
        // 0 and the largest float below 1 are both accepted and stored exactly, so the accepted
        // range is zero up to but not including one.
        ASSERT_EQ(SendRecord(a_, h, IOCTL_NEMBRA_SET_PEAK_METER_DECAY, decay).status, 0u);
        EXPECT_EQ(device_->m_peakMeterDecay, decay);
    }
    simk::CloseUserHandle(a_, h);
}

}  // namespace
}  // namespace devtest
