// The test ASIO client of the device tests: a started Q6 and a user
// program of the simulated machine (its own process, memory, events and
// device handle) that opens an ASIO client, activates channels, registers
// its buffers and timing block, and can stream through a thread that waits
// for the buffer-ready event, processes the halves the shared counter names
// and answers BUFFER_DONE, as the ASIO library will.
#pragma once

#include "device_harness.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <asio_client.h>
#include <device_control.h>
#include <driver_object.h>
#include <simregistry.h>

namespace devtest {

const std::u16string kInstance0 = simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings\\AsioInstance0";

// A status as the caller sees it: XSTATUS values keep theirs, kernel
// statuses get the customer bit.
constexpr u32 Customer(NTSTATUS status) { return static_cast<u32>(status) | 0x20000000u; }

// The samples of one stream's channel as Q31 words: the packet's subslot
// bytes moved to the top of the word.
struct SlotFormat {
    u32 frameBytes;
    u32 subslot;
    u32 bits;
    u32 Word(const u8* frame, u32 channel) const {
        u32 v = 0;
        for (u32 b = 0; b < subslot; ++b) v |= static_cast<u32>(frame[channel * subslot + b]) << (8 * b);
        return v << (8 * (4 - subslot));
    }
    u32 Mask() const { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
    // The n-th value of the test signal, exact at the stream's resolution.
    u32 Signal(u64 n) const { return (static_cast<u32>(n + 1) & Mask()) << (32 - bits); }
    // n of a value of the test signal (modulo the resolution).
    u64 Index(u32 word) const { return ((word >> (32 - bits)) - 1) & Mask(); }
};

class AsioStreamingTest : public DeviceMachineTest {
protected:
    void TearDown() override {
        StopThread();
        if (process_ != nullptr) simk::DestroyProcess(process_);
        if (other_ != nullptr) simk::DestroyProcess(other_);
        // Ready for Restart: no process, client or streaming findings.
        process_ = other_ = nullptr;
        c_ = Client{};
        outWritten_ = 0;
        signals_ = counterJumps_ = inBreaks_ = lastIn_ = 0;
        haveIn_ = false;
        // The process forgot its ranges; their owner unmaps them.
        for (const auto& [base, size] : lowMappings_) munmap(base, size);
        lowMappings_.clear();
        DeviceMachineTest::TearDown();
    }

    // Plugs the Q6 with the instance's buffer size at 48 kHz (0: default).
    void PlugQ6(u32 bufferSize, bool sharing = true) {
        if (bufferSize != 0) {
            simreg::SetValue(kInstance0, u"PrefAsioBufferSizeMultiplyMode_48k", simreg::Dword(bufferSize));
        }
        if (!sharing) simreg::SetValue(kInstance0, u"EnableAsioSharing", simreg::Dword(0));
        simdev::Profile profile = Q6WithAudioInterface();
        if (dsdTwins_) MakeDsdTwins(profile, false);
        if (wideDevice_) MakeWide(profile, 32);
        ASSERT_NO_FATAL_FAILURE(PlugWithInterface(profile, port_, device_, link_));
        ASSERT_NE(device_->m_asio.current, nullptr);
        process_ = simk::CreateProcess("asiohost.exe");
        ReadLayouts();
        // The device's IN signal: channel 0 counts frames, the others are 0.
        model_->SetSampleSource(inAddress_, [this](std::uint64_t first, std::uint32_t frames, std::uint32_t frameBytes,
                                                   std::uint8_t* out) {
            std::memset(out, 0, static_cast<std::size_t>(frames) * frameBytes);
            for (u32 f = 0; f < frames; ++f) {
                const u32 word = in_.Signal(first + f) >> (8 * (4 - in_.subslot));
                for (u32 b = 0; b < in_.subslot; ++b) out[f * frameBytes + b] = static_cast<u8>(word >> (8 * b));
            }
        });
    }
    // The slot formats and endpoints of the streams the engine runs now (the
    // device's IN signal follows them).
    void ReadLayouts() {
        StreamingEngine& engine = device_->m_streaming;
        ASSERT_NE(engine.inStream, nullptr);
        ASSERT_NE(engine.outStream, nullptr);
        const StreamLayout& in = engine.inStream->group.layout;
        const StreamLayout& out = engine.outStream->group.layout;
        in_ = SlotFormat{in.frameSize, in.subslotSize, in.bitResolution};
        out_ = SlotFormat{out.frameSize, out.subslotSize, out.bitResolution};
        inAddress_ = engine.inStream->endpoint.endpointAddress;
        outAddress_ = engine.outStream->endpoint.endpointAddress;
    }
    void Settle(u32 ms) { machine_->Settle(ms * simk::kTicksPerMs); }

    // Memory of the client's process below 4 GiB, where a 32-bit program's
    // memory lies, shared with the machine as the process's user memory.
    void* AllocateLow(std::size_t size) {
        const std::size_t rounded = (size + 4095) & ~std::size_t{4095};
        void* base = MAP_FAILED;
#ifdef MAP_32BIT
        base = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
#endif
        for (std::uintptr_t hint = 0x40000000u; base == MAP_FAILED && hint < 0xF0000000u; hint += 0x01000000u) {
            base = mmap(reinterpret_cast<void*>(hint), rounded, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        }
        EXPECT_NE(base, MAP_FAILED);
        if (base == MAP_FAILED) return nullptr;
        EXPECT_LT(reinterpret_cast<std::uintptr_t>(base) + rounded, 0x100000000u);
        lowMappings_.emplace_back(base, rounded);
        EXPECT_TRUE(simk::UserMapRange(process_, base, rounded));
        simk::UserProtect(process_, base, rounded, simk::UserAccess::ReadWrite);
        return base;
    }
    // A user address or handle as the records carry it: a 32-bit client
    // fills the low four bytes of the slot and leaves whatever was there in
    // the high four.
    u64 Slot(u64 value) const { return client32_ ? (value & 0xFFFFFFFFu) | 0xCCCCCCCC00000000u : value; }
    void* AllocateClientMemory(std::size_t size) {
        return client32_ ? AllocateLow(size) : simk::UserAllocate(process_, size);
    }

    // ---- Requests from the client's process ----------------------------------
    u32 Send(HANDLE h, u32 code, const void* input, u32 inLength, void* output = nullptr, u32 outLength = 0,
             PEPROCESS process = nullptr) {
        const Answer a = SendIoControl(process != nullptr ? process : process_, h, code, input, inLength, outLength);
        if (outLength != 0 && output != nullptr) std::memcpy(output, a.bytes.data(), outLength);
        return a.status;
    }
    template <class T>
    u32 SendRecord(HANDLE h, u32 code, const T& record, PEPROCESS process = nullptr) {
        return Send(h, code, &record, sizeof record, nullptr, 0, process);
    }
    u32 BufferDone(HANDLE h) { return Send(h, IOCTL_NEMBRA_ASIO_BUFFER_DONE, nullptr, 0); }

    // ---- The client -----------------------------------------------------------
    struct Client {
        HANDLE h = nullptr;
        HANDLE ready = nullptr, reset = nullptr, latencies = nullptr;
        AsioTimingStats* block = nullptr;
        AsioChannelList list{};
        AsioChannelRef in{}, out{};
        u32* inRing = nullptr;
        u32* outRing = nullptr;
        u32 size = 0;  // frames per half
    };

    HANDLE OpenHandle(PEPROCESS process) {
        HANDLE h = nullptr;
        EXPECT_EQ(simk::OpenDeviceInterface(process, link_, &h), STATUS_SUCCESS);
        DriverInterfaceVersion version{};
        EXPECT_EQ(Send(h, IOCTL_NEMBRA_GET_INTERFACE_VERSION, nullptr, 0, &version, sizeof version, process), 0u);
        EXPECT_EQ(version.DriverMajor, NEMBRA_INTERFACE_VERSION_MAJOR);
        return h;
    }
    // Steps 1 to 4 of the normal sequence up to PREPARE: one input and one
    // output channel, each with a buffer of two halves of `size` frames.
    // `channels` > 1: as many inputs and outputs as the device has up to
    // that many, the first of each checked as before, the others only
    // streamed. `rate` non-zero: the device's rate is set first.
    void Configure(Client& c, u32 size, u32 channels = 1, u32 rate = 0) {
        c.size = size;
        if (client32_) simk::SetProcess32Bit(process_, true);
        c.h = OpenHandle(process_);
        ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
        if (rate != 0) {
            ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, rate), 0u);
            ReadLayouts();
        }
        if (dsdClient_) {
            // The switch rebuilds the streams at the mode's rate.
            ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_IO_FORMAT, u32{NEMBRA_ASIO_IO_FORMAT_DSD}), 0u);
            ReadLayouts();
        }
        ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, nullptr, 0, &c.list, sizeof c.list), 0u);
        ASSERT_GT(c.list.InputCount, 0u);
        ASSERT_GT(c.list.OutputCount, 0u);
        c.in = c.list.Inputs[0];
        c.out = c.list.Outputs[0];
        EXPECT_EQ(c.in.DeviceId, device_->m_objectId);
        ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, c.in), 0u);
        ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, c.out), 0u);
        // A DSD client in 32-bit containers moves one word per frame as
        // well, one bit per DSD sample.
        const u32 bits = dsdClient_ ? 1 : 32;
        c.inRing = static_cast<u32*>(AllocateClientMemory(size * 8));
        c.outRing = static_cast<u32*>(AllocateClientMemory(size * 8));
        ASSERT_NE(c.inRing, nullptr);
        ASSERT_NE(c.outRing, nullptr);
        ASSERT_EQ(Register(c, c.in.ChannelId, size * 4, bits, reinterpret_cast<u64>(c.inRing)), 0u);
        ASSERT_EQ(Register(c, c.out.ChannelId, size * 4, bits, reinterpret_cast<u64>(c.outRing)), 0u);
        for (u32 i = 1; i < channels; ++i) {
            for (bool input : {true, false}) {
                if (i >= (input ? c.list.InputCount : c.list.OutputCount)) continue;
                const AsioChannelRef ref = input ? c.list.Inputs[i] : c.list.Outputs[i];
                ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, ref), 0u);
                void* ring = AllocateClientMemory(size * 8);
                ASSERT_NE(ring, nullptr);
                ASSERT_EQ(Register(c, ref.ChannelId, size * 4, bits, reinterpret_cast<u64>(ring)), 0u);
            }
        }
        c.block = static_cast<AsioTimingStats*>(AllocateClientMemory(sizeof(AsioTimingStats)));
        ASSERT_NE(c.block, nullptr);
        c.ready = simk::CreateUserEvent(process_, SynchronizationEvent, false);
        c.reset = simk::CreateUserEvent(process_, NotificationEvent, true);
        c.latencies = simk::CreateUserEvent(process_, NotificationEvent, true);
        ASSERT_EQ(RegisterStatistics(c, c.ready, c.reset, c.latencies), 0u);
        EXPECT_FALSE(KeReadStateEvent(simk::UserEventObject(process_, c.reset)) != 0) << "cleared at registration";
        ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_PREPARE, nullptr, 0), 0u);
    }
    // PlugQ6 with `size`, then the test's client c_ configured up to PREPARE
    // with halves of `size` frames (see Configure).
    Client& PlugAndConfigure(u32 size) {
        PlugQ6(size);
        if (!HasFatalFailure()) Configure(c_, size);
        return c_;
    }
    u32 Register(Client& c, u64 channel, u32 half, u32 bits, u64 address) {
        return SendRecord(c.h, IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER,
                          AsioChannelBufferRegistration{channel, half, bits, Slot(address)});
    }
    u32 RegisterStatistics(Client& c, HANDLE ready, HANDLE reset, HANDLE latencies) {
        return SendRecord(c.h, IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS,
                          AsioStatisticsRegistration{Slot(reinterpret_cast<u64>(c.block)),
                                                     Slot(reinterpret_cast<u64>(ready)),
                                                     Slot(reinterpret_cast<u64>(reset)),
                                                     Slot(reinterpret_cast<u64>(latencies))});
    }
    u32 Start(Client& c, u32 size) { return SendRecord(c.h, IOCTL_NEMBRA_ASIO_START, size); }
    StreamingClient* DriverClient() {
        for (void* p = device_->m_handleList.first; p != nullptr; p = device_->m_handleList.Next(p)) {
            if (auto* client = static_cast<HandleContext*>(p)->asioClient) return client;
        }
        return nullptr;
    }

    // The client's output signal: frame n of the output carries Signal(n).
    void FillOutputHalf(Client& c, u32 half) {
        for (u32 i = 0; i < c.size; ++i) c.outRing[half * c.size + i] = out_.Signal(outWritten_++);
    }

    // The streaming thread of step 5: waits for buffer-ready, reads the
    // counter, takes input half k mod 2, fills output half k mod 2, writes
    // its timing fields and answers BUFFER_DONE. Checks as it goes, so a
    // long run keeps nothing but counts.
    void StartThread(Client& c) {
        stop_ = false;
        running_ = true;
        simk::StartSystemThread(
            [this, &c]() {
                PKEVENT ready = simk::UserEventObject(process_, c.ready);
                for (;;) {
                    KeWaitForSingleObject(ready, Executive, KernelMode, FALSE, nullptr);
                    if (stop_) break;
                    const i64 wake = timings_ != nullptr ? KeQueryPerformanceCounter(nullptr).QuadPart : 0;
                    // The stamp of this signal: BUFFER_DONE below may run the
                    // pump into the next one.
                    const i64 signal = timedClient_ != nullptr ? timedClient_->signalTime : 0;
                    const u32 k = static_cast<u32>(c.block->bufferCounter);
                    if (k != signals_ + 1) counterJumps_++;
                    signals_ = k;
                    const u32 half = k % 2;
                    for (u32 i = 0; i < c.size; ++i) {
                        const u32 v = c.inRing[half * c.size + i];
                        if (haveIn_ && v != lastIn_ + (1u << (32 - in_.bits))) inBreaks_++;
                        lastIn_ = v;
                        haveIn_ = true;
                    }
                    FillOutputHalf(c, half);
                    c.block->callbackUs = 100 + static_cast<i32>(k % 7);
                    for (i32& w : c.block->waitUs) w = 20;
                    for (i32& r : c.block->requestUs) r = 5;
                    if (timings_ != nullptr && timings_->size() < timings_->capacity()) {
                        const i64 doneStart = KeQueryPerformanceCounter(nullptr).QuadPart;
                        if (!skipDone_) BufferDone(c.h);
                        const i64 doneEnd = KeQueryPerformanceCounter(nullptr).QuadPart;
                        timings_->push_back({k, signal, wake, doneStart, doneEnd});
                    } else if (!skipDone_) {
                        BufferDone(c.h);
                    }
                }
                running_ = false;
            },
            "asio client");
    }
    void StopThread() {
        if (!running_) return;
        stop_ = true;
        KeSetEvent(simk::UserEventObject(process_, c_.ready), 0, FALSE);
        simk::RunUntilIdle();
    }

    // Channel 0 of the OUT packets from the first sample of the client's
    // signal on: how many follow the signal without a break, and how many
    // samples came after the signal began.
    std::pair<u64, u64> OutputRun() {
        u64 matched = 0, total = 0;
        bool begun = false;
        for (const simdev::LogEntry& e : model_->OutPackets(outAddress_)) {
            for (std::size_t off = 0; off + out_.frameBytes <= e.data.size(); off += out_.frameBytes) {
                const u32 word = out_.Word(e.data.data() + off, 0);
                if (!begun && word == out_.Signal(0)) begun = true;
                if (!begun) continue;
                if (word == out_.Signal(total)) matched++;
                total++;
            }
        }
        return {matched, total};
    }

    usbsim::Port* port_ = nullptr;
    ZivIduroDevice* device_ = nullptr;
    std::u16string link_;
    PEPROCESS process_ = nullptr;
    PEPROCESS other_ = nullptr;
    SlotFormat in_{}, out_{};
    u8 inAddress_ = 0, outAddress_ = 0;
    // Set before PlugQ6 and Configure: the Q6's 32-bit settings become DSD
    // in 32-bit containers; the client switches to DSD before it activates
    // channels; the client is a 32-bit program with its memory below 4 GiB.
    bool dsdTwins_ = false;
    bool wideDevice_ = false;  // 32 channels each way (MakeWide)
    bool dsdClient_ = false;
    bool client32_ = false;
    std::vector<std::pair<void*, std::size_t>> lowMappings_;
    Client c_;
    u64 outWritten_ = 0;
    // The streaming thread's findings.
    std::atomic<bool> stop_{false}, running_{false};
    bool skipDone_ = false;
    // Per-buffer figures on the machine's clock, kept while `timings_` is
    // set and has room (reserved by its owner): the driver's signal stamp of
    // `timedClient_`, the thread's wake, and its BUFFER_DONE request's start
    // and end.
    struct BufferTiming {
        u32 counter;
        i64 signal;
        i64 wake;
        i64 doneStart;
        i64 doneEnd;
    };
    std::vector<BufferTiming>* timings_ = nullptr;
    StreamingClient* timedClient_ = nullptr;
    u32 signals_ = 0;
    u32 counterJumps_ = 0;
    u32 inBreaks_ = 0;
    u32 lastIn_ = 0;
    bool haveIn_ = false;
};

}  // namespace devtest
