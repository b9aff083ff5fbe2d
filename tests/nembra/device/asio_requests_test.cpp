// The ASIO instance requests against a started Q6, sent by the test ASIO
// client from its own process: the instance information, the latencies, the
// channel descriptor, the buffer size (from the client and as the preferred
// size of an instance), the preferred device, the device state, the sample
// rate and the I/O format.
#include "asio_client_fixture.h"

namespace devtest {
namespace {

class AsioRequestsTest : public AsioStreamingTest {
protected:
    // A second client on instance 0 with only its timing block and events:
    // enough to see which clients are asked to reset.
    void OpenSecondClient(Client& c) {
        c.h = OpenHandle(process_);
        ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
        c.block = static_cast<AsioTimingStats*>(simk::UserAllocate(process_, sizeof(AsioTimingStats)));
        c.ready = simk::CreateUserEvent(process_, SynchronizationEvent, false);
        c.reset = simk::CreateUserEvent(process_, NotificationEvent, false);
        c.latencies = simk::CreateUserEvent(process_, NotificationEvent, false);
        ASSERT_EQ(RegisterStatistics(c, c.ready, c.reset, c.latencies), 0u);
    }
    bool ResetSignalled(const Client& c) { return KeReadStateEvent(simk::UserEventObject(process_, c.reset)) != 0; }
    void ClearReset(const Client& c) { KeClearEvent(simk::UserEventObject(process_, c.reset)); }

    AsioLatencies Latencies(HANDLE h, u32* status) {
        AsioLatencies latencies{};
        *status = Send(h, IOCTL_NEMBRA_ASIO_GET_LATENCIES, nullptr, 0, &latencies, sizeof latencies);
        return latencies;
    }
    // The engine keeps this many milliseconds of output queued in its OUT
    // requests: the periods of the output latency.
    u32 QueuedOutPeriods() const {
        return device_->m_streaming.outGeometry[0] * device_->m_streaming.outGeometry[1];
    }
    AsioInstance* Instance0() { return FindAsioInstance(TheDriver()->m_asioInstanceList, 0); }
};

// The latency of each terminal comes from the device's configuration for
// the current stream format and rate; the input adds the buffer and one
// period, the output the periods queued ahead of the first.
TEST_F(AsioRequestsTest, LatenciesFollowConfiguredTerminalLatencies) {
    struct Row {
        const char* name;
        u32 inUs, outUs;  // configured DeviceLatency at 48 kHz
        u32 bufferSize;
    };
    const Row rows[] = {
        {"configured 1000 and 2000 us", 1000, 2000, 256},
        {"configured zero", 0, 0, 64},
        {"rounded half up: 10 us at 48 kHz is 0.48 samples, 11 us 0.528", 10, 11, 128},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        // Every alternate setting of either direction, whichever is current.
        const simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
        for (char16_t alt = u'1'; alt <= u'4'; ++alt) {
            const std::u16string suffix = std::u16string(u"_0") + alt + u"\\DeviceLatency";
            SetDeviceDword(profile, kQ6Instance, u"Config\\StreamFormatIn" + suffix, u"48000", row.inUs);
            SetDeviceDword(profile, kQ6Instance, u"Config\\StreamFormatOut" + suffix, u"48000", row.outUs);
        }
        PlugQ6(row.bufferSize);
        ASSERT_EQ(device_->m_audioFunction.GetCurrentSampleRate(), 48000u);
        Client c;
        c.h = OpenHandle(process_);
        u32 status = 0;
        Latencies(c.h, &status);
        EXPECT_EQ(status, XSTATUS_REJECTED) << "no client on the handle";
        ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
        const AsioLatencies latencies = Latencies(c.h, &status);
        ASSERT_EQ(status, 0u);
        const u32 q = QueuedOutPeriods();
        ASSERT_GT(q, 0u);
        // 48 samples per millisecond; x us are 0.048 x samples, rounded.
        auto samples = [](u64 us) { return static_cast<u32>((us * 48 + 500) / 1000); };
        EXPECT_EQ(latencies.Input, row.bufferSize + samples(row.inUs + 1000));
        EXPECT_EQ(latencies.Output, samples(row.outUs + (q - 1) * 1000ull));
    }
}

// The instance info of the bound instance: rates, users, safe mode, the
// latencies of GET_LATENCIES and every size of the mapping at the rate; an
// unknown index or an instance without device is refused.
TEST_F(AsioRequestsTest, InstanceInfo) {
    simreg::SetValue(simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings", u"AsioInstanceCount",
                     simreg::Dword(2));
    Client& c = PlugAndConfigure(256);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(device_->m_asio.current->index, 0u);

    struct Row {
        const char* name;
        u32 index;
        u32 status;
    };
    const Row rows[] = {
        {"bound instance", 0, 0},
        {"instance without device", 1, XSTATUS_NO_RELATED_DEVICE},
        {"no such instance", 2, XSTATUS_INVALID_PARAMETER},
        {"index far out", 0xFFFFFFFFu, XSTATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AsioInstanceInfo info;
        std::memset(&info, 0xCD, sizeof info);
        EXPECT_EQ(Send(c.h, IOCTL_NEMBRA_GET_ASIO_INSTANCE_INFO, &row.index, 4, &info, sizeof info), row.status);
        if (row.status != 0) continue;
        EXPECT_EQ(info.NominalRate, 48000u);
        EXPECT_EQ(info.ClockRate, 48000u);
        EXPECT_EQ(info.AsioUsers, 2u) << "one input and one output channel activated";
        EXPECT_EQ(info.DsdMode, 0u);
        EXPECT_EQ(info.Options, NEMBRA_ASIO_OPTION_SAFE_MODE) << "safe mode is on by default";
        u32 status = 0;
        const AsioLatencies latencies = Latencies(c.h, &status);
        EXPECT_EQ(info.InputLatency, latencies.Input);
        EXPECT_EQ(info.OutputLatency, latencies.Output);
        EXPECT_GT(info.InputLatency, 256u);
        EXPECT_EQ(info.PreferredBufferSize, 256u);
        const BufferSizeMapping& mapping = Instance0()->mapping;
        ASSERT_EQ(info.BufferSizeCount, std::min<u32>(mapping.entries.Count(), 32));
        for (u32 i = 0; i < info.BufferSizeCount; ++i) EXPECT_EQ(info.BufferSizes[i], mapping.entries[i].size48k);
        for (u32 i = info.BufferSizeCount; i < 32; ++i) EXPECT_EQ(info.BufferSizes[i], 0u);
        for (u8 b : info.Reserved) EXPECT_EQ(b, 0u);
    }

    // At 96 kHz every size doubles.
    ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, 96000u), 0u);
    AsioInstanceInfo info{};
    const u32 index = 0;
    ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_GET_ASIO_INSTANCE_INFO, &index, 4, &info, sizeof info), 0u);
    EXPECT_EQ(info.ClockRate, 96000u);
    EXPECT_EQ(info.PreferredBufferSize, 512u);
    ASSERT_GT(info.BufferSizeCount, 0u);
    EXPECT_EQ(info.BufferSizes[0], 2 * Instance0()->mapping.FirstSize());
}

// The descriptor of a directory entry: device, entry, direction, name and
// the sample type of the client and the channel; unknown devices and
// entries are not found.
TEST_F(AsioRequestsTest, ChannelDescriptor) {
    Client& c = PlugAndConfigure(64);
    ASSERT_FALSE(HasFailure());
    other_ = simk::CreateProcess("float.exe");
    HANDLE floatHandle = OpenHandle(other_);
    ASSERT_EQ(SendRecord(floatHandle, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 1}, other_), 0u);
    HANDLE noClient = OpenHandle(process_);

    StreamingEngine& engine = device_->m_streaming;
    ChannelDirectoryEntry* inEntry = nullptr;
    ChannelDirectoryEntry* outEntry = nullptr;
    for (ChannelDirectoryEntry* e = engine.FirstEntry(); e != nullptr; e = engine.NextEntry(e)) {
        if (e->id == c.in.ChannelId) inEntry = e;
        if (e->id == c.out.ChannelId) outEntry = e;
    }
    ASSERT_NE(inEntry, nullptr);
    ASSERT_NE(outEntry, nullptr);
    auto integerType = [](ChannelDirectoryEntry* e) {
        return e->channel->identity.bitResolution <= 24 ? NEMBRA_ASIO_SAMPLE_INT24 : NEMBRA_ASIO_SAMPLE_INT32;
    };

    struct Row {
        const char* name;
        HANDLE h;
        PEPROCESS process;
        AsioChannelRef ref;
        u32 status;
        ChannelDirectoryEntry* entry;
        u32 direction, sampleType;
    };
    const Row rows[] = {
        {"input entry", c.h, process_, c.in, 0, inEntry, 1, integerType(inEntry)},
        {"output entry", c.h, process_, c.out, 0, outEntry, 2, integerType(outEntry)},
        {"float client", floatHandle, other_, c.out, 0, outEntry, 2, NEMBRA_ASIO_SAMPLE_FLOAT32},
        {"unknown device", c.h, process_, {c.in.DeviceId + 1000, c.in.ChannelId}, XSTATUS_OBJECT_NOT_FOUND},
        {"unknown entry", c.h, process_, {c.in.DeviceId, 0xFFFFFFFFFFFFull}, XSTATUS_OBJECT_NOT_FOUND},
        {"handle without client", noClient, process_, c.in, XSTATUS_REJECTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AsioChannelDescriptor d;
        std::memset(&d, 0xCD, sizeof d);
        ASSERT_EQ(Send(row.h, IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR, &row.ref, sizeof row.ref, &d, sizeof d,
                       row.process),
                  row.status);
        if (row.status != 0) continue;
        EXPECT_EQ(d.DeviceId, device_->m_objectId);
        EXPECT_EQ(d.ChannelId, row.ref.ChannelId);
        EXPECT_EQ(d.Direction, row.direction);
        EXPECT_EQ(d.SampleType, row.sampleType);
        EXPECT_EQ(std::u16string(d.Name), std::u16string(row.entry->identity.name));
        EXPECT_FALSE(std::u16string(d.Name).empty());
        for (std::size_t i = std::u16string(d.Name).size(); i < 42; ++i) EXPECT_EQ(d.Name[i], 0) << i;
    }
}

// SET_BUFFER_SIZE from a client: a size of the mapping at the clock rate is
// stored, the streaming restarts and every other client is asked to reset;
// a size outside the mapping, or one that is no multiple of the rate factor
// (which would be stored as another size), is refused and changes nothing.
TEST_F(AsioRequestsTest, ClientSetsBufferSize) {
    Client& c = PlugAndConfigure(256);
    ASSERT_FALSE(HasFailure());
    Client other;
    OpenSecondClient(other);
    ASSERT_FALSE(HasFailure());
    AsioInstance* instance = Instance0();

    struct Row {
        const char* name;
        u32 rate;
        u32 size;
        u32 status;
        u32 multiplySize;  // afterwards
        bool reset;        // the other client is asked to reset
    };
    const Row rows[] = {
        {"size of the mapping", 48000, 512, 0, 512, true},
        {"the size it has", 48000, 512, 0, 512, false},
        {"384 is not in the mapping", 48000, 384, XSTATUS_PARAMETER_REJECTED, 512, false},
        {"1024 at 96 kHz", 96000, 1024, 0, 512, false},
        {"2048 at 96 kHz stores 1024", 96000, 2048, 0, 1024, true},
        {"1025 at 96 kHz is no multiple of 2", 96000, 1025, XSTATUS_PARAMETER_REJECTED, 1024, false},
        {"zero", 96000, 0, XSTATUS_PARAMETER_REJECTED, 1024, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (device_->m_audioFunction.GetCurrentSampleRate() != row.rate) {
            ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, row.rate), 0u);
        }
        ClearReset(c);
        ClearReset(other);
        EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE, row.size), row.status);
        EXPECT_EQ(instance->multiplySize, row.multiplySize);
        EXPECT_EQ(ResetSignalled(other), row.reset);
        EXPECT_FALSE(ResetSignalled(c)) << "the caller set the size itself";
    }
    EXPECT_EQ(simreg::GetValue(simreg::ServiceKeyPath(u"nembra") + u"\\" + simreg::kPersistentStateKeyName +
                                   u"\\Settings\\AsioInstance0",
                               u"PrefAsioBufferSizeMultiplyMode_48k"),
              simreg::Dword(1024));
}

// SET_ASIO_BUFFER_PREFERRED_SIZE names the instance and the rate itself and
// may switch safe mode; instance and rate are checked first.
TEST_F(AsioRequestsTest, PreferredSizeOfAnInstance) {
    Client& c = PlugAndConfigure(256);
    ASSERT_FALSE(HasFailure());
    AsioInstance* instance = Instance0();
    struct Row {
        const char* name;
        AsioBufferPreferredSizeRequest request;
        u32 status;
        u32 multiplySize;
        u8 safeMode;
        bool reset;
    };
    const Row rows[] = {
        {"no such instance", {3, 48000, 512, NEMBRA_ASIO_OPTION_SAFE_MODE}, XSTATUS_INVALID_PARAMETER, 256, 1, false},
        {"rate 0", {0, 0, 512, NEMBRA_ASIO_OPTION_SAFE_MODE}, XSTATUS_INVALID_PARAMETER, 256, 1, false},
        {"same size, safe mode off", {0, 48000, 256, 0}, 0, 256, 0, true},
        {"same size and mode", {0, 48000, 256, 0}, 0, 256, 0, false},
        {"size at 192 kHz", {0, 192000, 4096, NEMBRA_ASIO_OPTION_SAFE_MODE}, 0, 1024, 1, true},
        {"size outside the mapping", {0, 48000, 100, 0}, XSTATUS_PARAMETER_REJECTED, 1024, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClearReset(c);
        EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, row.request), row.status);
        EXPECT_EQ(instance->multiplySize, row.multiplySize);
        EXPECT_EQ(instance->safeMode, row.safeMode);
        EXPECT_EQ(ResetSignalled(c), row.reset);
    }
}

// The preferred device of an instance is this device's identity after SET
// and empty after CLEAR; unknown instances are refused.
TEST_F(AsioRequestsTest, PreferredDevice) {
    PlugQ6(64);
    HANDLE h = OpenHandle(process_);
    AsioInstance* instance = Instance0();
    struct Row {
        const char* name;
        u32 code;
        u32 index;
        u32 status;
        bool preferred;  // afterwards
    };
    const Row rows[] = {
        {"set", IOCTL_NEMBRA_SET_PREFERRED_ASIO_DEVICE, 0, 0, true},
        {"set an unknown instance", IOCTL_NEMBRA_SET_PREFERRED_ASIO_DEVICE, 9, XSTATUS_INVALID_PARAMETER, true},
        {"clear an unknown instance", IOCTL_NEMBRA_CLEAR_PREFERRED_ASIO_DEVICE, 9, XSTATUS_INVALID_PARAMETER, true},
        {"clear", IOCTL_NEMBRA_CLEAR_PREFERRED_ASIO_DEVICE, 0, 0, false},
        {"clear again", IOCTL_NEMBRA_CLEAR_PREFERRED_ASIO_DEVICE, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SendRecord(h, row.code, row.index), row.status);
        if (row.preferred) {
            ASSERT_FALSE(instance->preferredDevice.IsEmpty());
            EXPECT_EQ(std::u16string(instance->preferredDevice.buffer), std::u16string(device_->m_asio.AsioIdentity()));
        } else {
            EXPECT_TRUE(instance->preferredDevice.IsEmpty());
        }
        EXPECT_EQ(device_->m_asio.current, instance) << "the device stays bound";
    }
}

// The device state: rates, the size range of the mapping at the clock rate
// (or the single preferred size) and the PCM mode.
TEST_F(AsioRequestsTest, DeviceState) {
    struct Row {
        const char* name;
        u32 rate;
        bool single;
        u32 preferred, minimum, maximum;
        i32 granularity;
    };
    const Row rows[] = {
        {"48 kHz", 48000, false, 256, 8, 2048, -1},
        {"192 kHz", 192000, false, 1024, 32, 8192, -1},
        {"single size at 96 kHz", 96000, true, 512, 512, 512, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        if (row.single) simreg::SetValue(kInstance0, u"ReportSingleAsioBufferSize", simreg::Dword(1));
        PlugQ6(256);
        Client c;
        c.h = OpenHandle(process_);
        ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_OPEN, AsioOpenRequest{0, 0}), 0u);
        ASSERT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, row.rate), 0u);
        ASSERT_EQ(Instance0()->mapping.FirstSize(), 8u);
        ASSERT_EQ(Instance0()->mapping.LastSize(), 2048u);
        AsioDeviceState state;
        std::memset(&state, 0xCD, sizeof state);
        ASSERT_EQ(Send(c.h, IOCTL_NEMBRA_ASIO_GET_STATE, nullptr, 0, &state, sizeof state), 0u);
        EXPECT_EQ(state.CurrentRate, row.rate);
        ASSERT_EQ(state.PcmRateCount, 6u);
        EXPECT_EQ(state.PcmRates[0], 44100u);
        EXPECT_EQ(state.PcmRates[5], 192000u);
        for (u32 i = 6; i < 32; ++i) EXPECT_EQ(state.PcmRates[i], 0u);
        EXPECT_EQ(state.PreferredBufferSize, row.preferred);
        EXPECT_EQ(state.MinimumBufferSize, row.minimum);
        EXPECT_EQ(state.MaximumBufferSize, row.maximum);
        EXPECT_EQ(state.Granularity, row.granularity);
        EXPECT_EQ(state.Formats & 1u, 1u);
        EXPECT_EQ(state.CurrentMode, 1u);
    }
}

// SET_SAMPLE_RATE from a client: the rate it has answers 0 and touches
// nothing; another supported rate changes it and asks every client to
// reset; an unsupported one is refused and changes nothing.
TEST_F(AsioRequestsTest, ClientSetsSampleRate) {
    Client& c = PlugAndConfigure(256);
    ASSERT_FALSE(HasFailure());
    Client other;
    OpenSecondClient(other);
    ASSERT_FALSE(HasFailure());
    struct Row {
        const char* name;
        u32 rate;
        u32 status;
        u32 rateAfter;
        bool reset;
    };
    const Row rows[] = {
        {"the current rate", 48000, 0, 48000, false},
        {"another rate", 96000, 0, 96000, true},
        {"an unsupported rate", 12345, XSTATUS_INVALID_SAMPLE_RATE, 96000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClearReset(c);
        ClearReset(other);
        EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, row.rate), row.status);
        EXPECT_EQ(device_->m_audioFunction.GetCurrentSampleRate(), row.rateAfter);
        EXPECT_EQ(ResetSignalled(c), row.reset);
        EXPECT_EQ(ResetSignalled(other), row.reset);
    }
}

// SET_IO_FORMAT: 1 is PCM, 2 DSD for the only client of the instance, any
// other value is refused.
TEST_F(AsioRequestsTest, IoFormat) {
    Client& c = PlugAndConfigure(256);
    ASSERT_FALSE(HasFailure());
    struct Row {
        const char* name;
        u32 format;
        bool secondClient;
        u32 status;
    };
    const Row rows[] = {
        {"0", 0, false, XSTATUS_INVALID_PARAMETER},
        {"3", 3, false, XSTATUS_INVALID_PARAMETER},
        {"PCM", NEMBRA_ASIO_IO_FORMAT_PCM, false, 0},
        {"DSD with a second client", NEMBRA_ASIO_IO_FORMAT_DSD, true, XSTATUS_NOT_POSSIBLE},
        {"PCM with a second client", NEMBRA_ASIO_IO_FORMAT_PCM, true, 0},
    };
    Client other;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.secondClient && other.h == nullptr) {
            OpenSecondClient(other);
            ASSERT_FALSE(HasFailure());
        }
        EXPECT_EQ(SendRecord(c.h, IOCTL_NEMBRA_ASIO_SET_IO_FORMAT, row.format), row.status);
        EXPECT_FALSE(device_->m_audioFunction.DsdMode());
        EXPECT_EQ(DriverClient()->dsdMode, 0u);
    }
}

}  // namespace
}  // namespace devtest
