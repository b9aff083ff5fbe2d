// The sample exchange of a kernel-streaming stream client with the pin's
// stream buffers, against the recording stand-in of the kernel-streaming
// driver: accessors per pin format, frames counted down per device channel,
// buffers returned whole, skips when no buffer comes, channel maps and
// buffers that would lead an access out of bounds.
#include <ks_stream_client.h>
#include <sample_convert.h>
#include <sound_device.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "fake_ks_callback.h"
#include "streaming_test_support.h"

namespace streamtest {
namespace {

using contract_fakes::FakeKsCallback;

// Every entry starts as KS_CHANNEL_MAP_NONE, then the listed values fill entries from 0 in order.
// Map(3, 2, {1, -1, 0}) sends device channel 0 to stream channel 1, leaves device channel 1
// unmapped and sends device channel 2 to stream channel 0.
KsChannelMap Map(u32 deviceChannels, u32 streamChannels, std::initializer_list<LONG> entries) {
    KsChannelMap map{};
    map.DeviceChannels = deviceChannels;
    map.StreamChannels = streamChannels;
    for (LONG& e : map.Map) e = KS_CHANNEL_MAP_NONE;
    u32 i = 0;
    for (LONG e : entries) map.Map[i++] = e;
    return map;
}

// Device and stream counts are equal, and entry i names stream channel i.
KsChannelMap Identity(u32 channels) {
    KsChannelMap map = Map(channels, channels, {});
    for (u32 i = 0; i < channels; ++i) map.Map[i] = static_cast<LONG>(i);
    return map;
}

class KsStreamClientTest : public KernelTest {
protected:
    void TearDown() override {
        // The message's front() is evaluated only when the check fails, so it never reads an empty
        // list.
        EXPECT_TRUE(ks.Violations().empty()) << ks.Violations().front();
        KernelTest::TearDown();
    }

    FakeKsCallback ks;
    // A default sound device, given to clients in tests that check its buffer counters.
    SoundDevice device;
};

// frameSize is sampleSize times the stream channels: packed 24 on two channels is 3 × 2 = 6 bytes.
// AC-3 and WMA Pro are accepted only on two channels, with 2-byte samples. A refused format leaves
// both sizes 0.
TEST_F(KsStreamClientTest, PinFormatsChooseSampleSizeAndAccessors) {
    struct Row {
        const char* name;
        u32 format;
        u32 streamChannels;
        NTSTATUS status;
        u32 sampleSize;
    } rows[] = {
        {"PCM 32", KS_PIN_FORMAT_PCM32, 2, STATUS_SUCCESS, 4},
        {"24 bits in 32", KS_PIN_FORMAT_PCM24_IN_32, 2, STATUS_SUCCESS, 4},
        {"packed 24", KS_PIN_FORMAT_PCM24_PACKED, 2, STATUS_SUCCESS, 3},
        {"PCM 16", KS_PIN_FORMAT_PCM16, 1, STATUS_SUCCESS, 2},
        {"AC-3 on a stereo stream", KS_PIN_FORMAT_AC3, 2, STATUS_SUCCESS, 2},
        {"WMA Pro on a stereo stream", KS_PIN_FORMAT_WMA_PRO, 2, STATUS_SUCCESS, 2},
        {"AC-3 on a mono stream", KS_PIN_FORMAT_AC3, 1, STATUS_UNSUCCESSFUL, 0},
        {"WMA Pro on 4 channels", KS_PIN_FORMAT_WMA_PRO, 4, STATUS_UNSUCCESSFUL, 0},
        {"format 0", 0, 2, STATUS_UNSUCCESSFUL, 0},
        {"format 7", 7, 2, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KsStreamClient k(nullptr, false, &ks, ks.AddPin());
        EXPECT_EQ(k.PrepareSampleExchange(row.format, Identity(row.streamChannels)), row.status);
        EXPECT_EQ(k.sampleSize, row.sampleSize);
        // channelCountdown starts at the channel count of the identity map. The next frame begins
        // when it has counted down.
        EXPECT_EQ(k.frameSize, row.sampleSize * (row.status == STATUS_SUCCESS ? row.streamChannels : 0));
        if (row.status == STATUS_SUCCESS) {
            EXPECT_EQ(k.channelCountdown, row.streamChannels);
        }
    }
}

// PCM16 float writes clamp to 0x7FFF and 0x8000, and NaN becomes 0. A Q31 write keeps the top 16
// bits, so 0x89ABCDEF becomes bytes AB 89, and reading it back gives 0x89AB0000 with the low bits
// lost. Packed 24 keeps the top 24 bits in the same way.
TEST_F(KsStreamClientTest, AccessorsConvertWithTheClampInTheFloatDomain) {
    u8 b[4];
    auto prepared = [&](u32 format) {
        // Ownership passes to the unique_ptr. A failed prepare is reported by the EXPECT, and the
        // client is still returned.
        auto* k = new KsStreamClient(nullptr, true, &ks, ks.AddPin());
        EXPECT_EQ(k->PrepareSampleExchange(format, Identity(2)), STATUS_SUCCESS);
        return std::unique_ptr<KsStreamClient>(k);
    };
    auto pcm16 = prepared(KS_PIN_FORMAT_PCM16);
    pcm16->floatWrite(b, 1.0f);
    EXPECT_EQ(Bytes({b[0], b[1]}), Bytes({0xFF, 0x7F}));
    pcm16->floatWrite(b, -1.0f);
    EXPECT_EQ(Bytes({b[0], b[1]}), Bytes({0x00, 0x80}));
    pcm16->floatWrite(b, std::nanf(""));
    EXPECT_EQ(Bytes({b[0], b[1]}), Bytes({0x00, 0x00}));
    pcm16->q31Write(b, static_cast<i32>(0x89ABCDEF));
    EXPECT_EQ(Bytes({b[0], b[1]}), Bytes({0xAB, 0x89}));
    EXPECT_EQ(static_cast<u32>(pcm16->q31Read(b)), 0x89AB0000u);
    b[0] = 0x00;
    b[1] = 0x80;
    EXPECT_EQ(pcm16->floatRead(b), -1.0f);

    auto packed = prepared(KS_PIN_FORMAT_PCM24_PACKED);
    packed->floatWrite(b, 1.0f);
    EXPECT_EQ(Bytes({b[0], b[1], b[2]}), Bytes({0xFF, 0xFF, 0x7F}));
    packed->q31Write(b, 0x12345678);
    EXPECT_EQ(Bytes({b[0], b[1], b[2]}), Bytes({0x56, 0x34, 0x12}));
    EXPECT_EQ(packed->q31Read(b), 0x12345600);
    // Setting the top byte to 0xC0 makes a negative sample, and the float read must agree with
    // FloatFromQ31 of the same 32-bit value.
    b[2] = 0xC0;
    EXPECT_EQ(packed->floatRead(b), FloatFromQ31(static_cast<i32>(0xC0345600)));

    auto pcm32 = prepared(KS_PIN_FORMAT_PCM32);
    // 2.0 and minus infinity clamp to the Q31 limits, and 0x40000000 reads back as 0.5.
    pcm32->floatWrite(b, 2.0f);
    EXPECT_EQ(static_cast<u32>(pcm32->q31Read(b)), 0x7FFFFFFFu);
    pcm32->floatWrite(b, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(static_cast<u32>(pcm32->q31Read(b)), 0x80000000u);
    pcm32->q31Write(b, 0x40000000);
    EXPECT_EQ(pcm32->floatRead(b), 0.5f);

    // The bytes are prefilled so the test can see that a float write to AC-3 leaves them
    // untouched. A Q31 write stores the top 16 bits, so 0x0B77 lands as 77 0B.
    auto ac3 = prepared(KS_PIN_FORMAT_AC3);
    std::memset(b, 0x5A, sizeof(b));
    ac3->floatWrite(b, 0.5f);
    EXPECT_EQ(Bytes({b[0], b[1]}), Bytes({0x5A, 0x5A})) << "compressed formats never take float samples";
    EXPECT_EQ(ac3->floatRead(b), 0.0f);
    ac3->q31Write(b, 0x0B770000);
    EXPECT_EQ(Bytes({b[0], b[1]}), Bytes({0x77, 0x0B}));
}

// Each map would send an access outside the frame or outside the map array. Refusal must leave
// frameSize 0, entry 0 still none, and the do-nothing accessor in place, which returns 0 even for
// a null pointer.
TEST_F(KsStreamClientTest, MapsThatWouldLeadOutsideTheFrameAreRefusedAndChangeNothing) {
    struct Row {
        const char* name;
        KsChannelMap map;
    } rows[] = {
        {"no device channel", Map(0, 2, {0, 1})},
        {"no stream channel", Map(2, 0, {})},
        {"more device channels than the map holds", Map(65, 2, {0, 1})},
        {"more stream channels than a map can name", Map(2, 65, {0, 1})},
        {"an entry beyond the stream's channels", Map(2, 2, {0, 2})},
        {"an entry below -1", Map(2, 2, {0, -2})},
        {"an entry beyond the device channels", Map(2, 2, {0, 1, 5})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KsStreamClient k(nullptr, false, &ks, ks.AddPin());
        EXPECT_EQ(k.PrepareSampleExchange(KS_PIN_FORMAT_PCM16, row.map),
                  static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER));
        EXPECT_EQ(k.frameSize, 0u);
        EXPECT_EQ(k.channelMap.Map[0], KS_CHANNEL_MAP_NONE);
        EXPECT_EQ(k.q31Read(nullptr), 0) << "still the do-nothing accessor";
    }
    // A stream with fewer channels than the device: the others map to none.
    KsStreamClient k(nullptr, false, &ks, ks.AddPin());
    EXPECT_EQ(k.PrepareSampleExchange(KS_PIN_FORMAT_PCM16, Map(4, 2, {0, -1, 1, -1})), STATUS_SUCCESS);
}

// PCM16 with two stream channels makes 4-byte frames. The first buffer holds two frames and the
// second one. Device channel 0 reads stream 1, channel 1 reads silence, and channel 2 reads stream
// 0, so the first frame gives 0x20000000, 0, 0x10000000.
TEST_F(KsStreamClientTest, RenderReadsFrameByFrameAndReturnsEachConsumedBufferWhole) {
    KsPin* pin = ks.AddPin();
    KsStreamClient k(nullptr, false, &ks, pin);
    k.soundDevice = &device;
    // Device channels 0 and 2 take stream channels 1 and 0; channel 1 none.
    ASSERT_EQ(k.PrepareSampleExchange(KS_PIN_FORMAT_PCM16, Map(3, 2, {1, -1, 0})), STATUS_SUCCESS);
    ks.QueueFrame(pin, Bytes({0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40}));  // two frames
    ks.QueueFrame(pin, Bytes({0x00, 0x50, 0x00, 0x60}));                          // one frame
    std::vector<i32> got;
    for (int frame = 0; frame < 3; ++frame) {
        for (u32 c = 0; c < 3; ++c) got.push_back(k.ReadSample(c, k.q31Read));
    }
    EXPECT_EQ(got, (std::vector<i32>{0x20000000, 0, 0x10000000, 0x40000000, 0, 0x30000000, 0x60000000, 0, 0x50000000}));
    EXPECT_FALSE(k.HoldsBuffer());
    EXPECT_EQ(ks.CountOf(FakeKsCallback::Op::GetBuffer), 2u);
    EXPECT_EQ(ks.CountOf(FakeKsCallback::Op::ReleaseBuffer), 2u);
    const auto calls = ks.Calls();
    // The second buffer goes back whole with its 4 bytes, so the pin position is 8 + 4 = 12. The
    // device counters show buffers of 2 and 1 frames.
    EXPECT_EQ(calls.back().bytesUsed, 4u);
    EXPECT_EQ(ks.Position(pin), 12u);
    EXPECT_EQ(device.bufferCounters.buffersGot, 2u);
    EXPECT_EQ(device.bufferCounters.buffersReleased, 2u);
    EXPECT_EQ(device.bufferCounters.framesPerBufferMin, 1);
    EXPECT_EQ(device.bufferCounters.framesPerBufferMax, 2);
    EXPECT_EQ(device.bufferCounters.framesPerBufferLast, 1);
    EXPECT_EQ(k.skippedReads, 0u);
}

// Packed 24 on two channels gives 6-byte frames, so the 12-byte buffer holds two. Device channel 0
// writes stream slot 1 and device channel 1 writes slot 0. The frame number added to the low byte
// is dropped with the low 8 bits, so both frames read 66 55 44 33 22 11. The buffer completes once
// it is full.
TEST_F(KsStreamClientTest, CaptureWritesThroughTheMapAndCompletesFullBuffers) {
    KsPin* pin = ks.AddPin();
    KsStreamClient k(nullptr, true, &ks, pin);
    ASSERT_EQ(k.PrepareSampleExchange(KS_PIN_FORMAT_PCM24_PACKED, Map(2, 2, {1, 0})), STATUS_SUCCESS);
    ks.QueueCaptureFrame(pin, 12);
    for (i32 frame = 0; frame < 2; ++frame) {
        k.WriteSample(0, 0x11223300 + frame, k.q31Write);
        k.WriteSample(1, 0x44556600, k.q31Write);
    }
    const auto done = ks.CompletedFrames(pin);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], Bytes({0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

// With no buffer queued the first read returns silence and starts a skip of 30 that counts as one
// buffer failure. The five reads that follow are skipped too, for 1 + 5 = 6 skipped reads, without
// calling GetBuffer again even though a frame is now queued.
TEST_F(KsStreamClientTest, NoBufferStartsASkipThatAnswersSilenceWithoutAskingAgain) {
    KsPin* pin = ks.AddPin();
    KsStreamClient k(nullptr, false, &ks, pin);
    k.soundDevice = &device;
    k.noBufferSkipInterval = 30;
    ASSERT_EQ(k.PrepareSampleExchange(KS_PIN_FORMAT_PCM32, Identity(2)), STATUS_SUCCESS);
    EXPECT_EQ(k.ReadSample(0, k.q31Read), 0);
    EXPECT_EQ(k.skipping, 1);
    EXPECT_EQ(k.skipInterval, 30u);
    EXPECT_NE(k.performanceFrequency, 0u);
    EXPECT_EQ(device.bufferCounters.bufferFailures, 1u);
    ks.QueueFrame(pin, std::vector<UCHAR>(8, 0x11));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(k.ReadSample(1, k.q31Read), 0);
    EXPECT_EQ(k.skippedReads, 6u);
    EXPECT_EQ(ks.CountOf(FakeKsCallback::Op::GetBuffer), 1u) << "no buffer is asked for while skipping";
    // Writes are dropped the same way.
    k.WriteSample(0, 5, k.q31Write);
    EXPECT_EQ(ks.CountOf(FakeKsCallback::Op::GetBuffer), 1u);
    // The pump ends the skip; the frame count starts at the first channel.
    k.skipping = 0;
    EXPECT_EQ(k.ReadSample(0, k.q31Read), 0x11111111);
    EXPECT_EQ(k.ReadSample(1, k.q31Read), 0x11111111);
    EXPECT_FALSE(k.HoldsBuffer());
}

// PCM32 on two channels makes 8-byte frames. The 10-byte buffer gives one frame and goes back with
// all 10 bytes used, so its 2 leftover bytes are never read. The 3-byte buffer holds no frame: it
// is handed back consumed, the read returns 0 and a skip starts.
TEST_F(KsStreamClientTest, BuffersWithAPartialFrameAreNeverAccessedPastTheirEnd) {
    KsPin* pin = ks.AddPin();
    KsStreamClient k(nullptr, false, &ks, pin);
    k.soundDevice = &device;
    ASSERT_EQ(k.PrepareSampleExchange(KS_PIN_FORMAT_PCM32, Identity(2)), STATUS_SUCCESS);  // 8-byte frames
    // One whole frame and 2 bytes: after the frame the buffer goes back used
    // up; the 2 bytes are never read as a frame.
    ks.QueueFrame(pin, Bytes({0, 0, 0, 0x10, 0, 0, 0, 0x20, 0xEE, 0xEE}));
    // A buffer that cannot hold a single frame goes back at once.
    ks.QueueFrame(pin, Bytes({0xEE, 0xEE, 0xEE}));
    ks.QueueFrame(pin, Bytes({0, 0, 0, 0x30, 0, 0, 0, 0x40}));
    EXPECT_EQ(k.ReadSample(0, k.q31Read), 0x10000000);
    EXPECT_EQ(k.ReadSample(1, k.q31Read), 0x20000000);
    EXPECT_FALSE(k.HoldsBuffer());
    EXPECT_EQ(ks.Calls().back().bytesUsed, 10u);
    EXPECT_EQ(k.ReadSample(0, k.q31Read), 0) << "the short buffer gives nothing";
    EXPECT_EQ(k.skipping, 1);
    EXPECT_EQ(ks.CompletedFrames(pin).size(), 2u) << "the short buffer was handed back consumed";
    k.skipping = 0;
    EXPECT_EQ(k.ReadSample(0, k.q31Read), 0x30000000);
    EXPECT_EQ(k.ReadSample(1, k.q31Read), 0x40000000);
}

// The recording kernel-streaming driver behind buffer calls that take
// simulated time: each GetBuffer and ReleaseBuffer runs for the next
// duration of its list, then reaches the recorder.
class SlowKsCallback : public KsCallbackInterface {
public:
    // Every call is forwarded to the recorder, so its counts and checks still apply. Only
    // GetBuffer and ReleaseBuffer first spend simulated time.
    explicit SlowKsCallback(FakeKsCallback* inner) : inner_(inner) {}
    std::vector<u32> getMicroseconds, releaseMicroseconds;

    ULONG GetVersion() override { return inner_->GetVersion(); }
    NTSTATUS Reserved1() override { return inner_->Reserved1(); }
    void SetDiagnosticLevel(ULONG level) override { inner_->SetDiagnosticLevel(level); }
    NTSTATUS Reserved3() override { return inner_->Reserved3(); }
    NTSTATUS CreateFilter(KsFilter** filter, ULONG64 ownerId, const KsFilterBlob* blob) override {
        return inner_->CreateFilter(filter, ownerId, blob);
    }
    void DestroyFilter(KsFilter* filter) override { inner_->DestroyFilter(filter); }
    KsStreamBuffer* GetBuffer(KsPin* pin) override {
        Spend(getMicroseconds, gets_++);
        return inner_->GetBuffer(pin);
    }
    void ReleaseBuffer(KsPin* pin, KsStreamBuffer* buffer) override {
        Spend(releaseMicroseconds, releases_++);
        inner_->ReleaseBuffer(pin, buffer);
    }
    void NotifyVolumeChange(KsFilter* filter) override { inner_->NotifyVolumeChange(filter); }
    void NotifyMuteChange(KsFilter* filter) override { inner_->NotifyMuteChange(filter); }
    void NotifyJackChange(KsFilter* filter) override { inner_->NotifyJackChange(filter); }
    void Reserved11(ULONG value) override { inner_->Reserved11(value); }

private:
    // Calls beyond the end of the list spend nothing. Microseconds become ticks as list[i] ×
    // kTicksPerMs / 1000, multiplying first so durations below a millisecond are not rounded away;
    // for example, 500 gives half of kTicksPerMs.
    static void Spend(const std::vector<u32>& list, std::size_t i) {
        if (i < list.size()) simk::SpendTime(static_cast<simk::Ticks>(list[i]) * simk::kTicksPerMs / 1000);
    }
    FakeKsCallback* inner_;
    // Count calls made so far, so the n-th call takes the n-th duration.
    std::size_t gets_ = 0, releases_ = 0;
};

// The buffer calls are timed only while the driver counts a handle that
// asked for timing statistics; the sound device's statistics entry reports
// the first running client's times with its buffer counters, and a reset
// clears both after they were reported.
TEST_F(KsStreamClientTest, BufferCallTimesAreKeptWhileTimingIsOnAndReportedBySoundDevice) {
    SlowKsCallback slow(&ks);
    KsPin* pin = ks.AddPin();
    KsStreamClient k(nullptr, false, &slow, pin);
    k.soundDevice = &device;
    LONG users = 0;
    // The client reads this count to decide whether to time buffer calls.
    k.timingUsers = &users;
    ASSERT_EQ(k.PrepareSampleExchange(KS_PIN_FORMAT_PCM32, Identity(1)), STATUS_SUCCESS);
    slow.getMicroseconds = {100, 300, 500, 200};
    slow.releaseMicroseconds = {10, 40, 20, 30};
    // Each 4-byte buffer is one mono PCM32 frame, so each read gets and releases one buffer.
    for (int i = 0; i < 4; ++i) ks.QueueFrame(pin, std::vector<UCHAR>(4, 0x11));

    // The first get (100) and release (10) happen while users is 0 and are not timed. The next
    // three take 300, 500 and 200 for gets and 40, 20 and 30 for releases, so the minimum, maximum
    // and last are 200, 500 and 200 for gets and 20, 40 and 30 for releases. buffersGot still
    // counts all four buffers.
    EXPECT_EQ(k.ReadSample(0, k.q31Read), 0x11111111);
    EXPECT_EQ(k.getBufferTime.valid, 0) << "not measured while nobody asks";
    EXPECT_EQ(k.releaseBufferTime.valid, 0);
    users = 1;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(k.ReadSample(0, k.q31Read), 0x11111111);
    EXPECT_EQ(ks.CountOf(FakeKsCallback::Op::ReleaseBuffer), 4u);

    // A render device with two slots, slot 1 being virtual channel 3, a volume node with mute on
    // the master only, and a volume range and last set volume for channel 1. The entry must report
    // each of these.
    device.input = 0;
    device.config.channelCount = 2;
    device.config.slots[1] = {0, 1, 3};
    device.config.displayName[0] = u'S';
    device.filterBlob.Flags = KS_FILTER_FLAG_VOLUME_NODE | KS_FILTER_FLAG_MUTE_MASTER_ONLY;
    device.filterBlob.VolumeRanges[1] = {-6553600, 0, 65536};
    device.controls[1].lastVolumeSet = -65536;
    device.AddRunning(&k);
    auto record = std::make_unique<DeviceStatistics>();
    std::memset(record.get(), 0, sizeof(DeviceStatistics));
    // The true argument resets the counters and times after they are copied. The next fill shows
    // them empty: counts 0, with -1 in minimums and last values meaning none.
    device.FillStatistics(record.get(), true);
    ASSERT_EQ(record->renderSoundDevices.count, 1u);
    EXPECT_EQ(record->captureSoundDevices.count, 0u);
    const SoundDeviceStatisticsEntry& e = record->renderSoundDevices.entries[0];
    EXPECT_EQ(e.displayName[0], u'S');
    EXPECT_EQ(e.configuredChannels, 2u);
    EXPECT_EQ(e.clientStreamChannels, 1u);
    EXPECT_EQ(e.clientFormatCode, KS_PIN_FORMAT_PCM32);
    EXPECT_EQ(e.volumeNode, 1u);
    EXPECT_EQ(e.muteNode, 0u);
    EXPECT_EQ(e.volumeMasterOnly, 0u);
    EXPECT_EQ(e.muteMasterOnly, 1u);
    EXPECT_EQ(e.buffersGot, 4u);
    EXPECT_EQ(e.buffersReleased, 4u);
    EXPECT_EQ(e.framesPerBuffer.last, 1);
    EXPECT_EQ(e.getBufferTime.minimum, 200);
    EXPECT_EQ(e.getBufferTime.maximum, 500);
    EXPECT_EQ(e.getBufferTime.last, 200);
    EXPECT_EQ(e.releaseBufferTime.minimum, 20);
    EXPECT_EQ(e.releaseBufferTime.maximum, 40);
    EXPECT_EQ(e.releaseBufferTime.last, 30);
    ASSERT_EQ(e.channelCount, 2u);
    EXPECT_EQ(e.channels[1].slotIndex, 1u);
    EXPECT_EQ(e.channels[1].channelIndex, 3u);
    EXPECT_EQ(e.channels[1].isVirtual, 1u);
    EXPECT_EQ(e.channels[1].volumeMinimum, -6553600);
    EXPECT_EQ(e.channels[1].volumeStep, 65536);
    EXPECT_EQ(e.channels[1].lastVolumeSet, -65536);

    // After the reset: nothing counted, no time, as before any buffer.
    std::memset(record.get(), 0, sizeof(DeviceStatistics));
    device.FillStatistics(record.get(), false);
    const SoundDeviceStatisticsEntry& after = record->renderSoundDevices.entries[0];
    EXPECT_EQ(after.buffersGot, 0u);
    EXPECT_EQ(after.framesPerBuffer.minimum, -1);
    EXPECT_EQ(after.getBufferTime.minimum, -1);
    EXPECT_EQ(after.releaseBufferTime.last, -1);
    // With no running client left, the client fields report 0 stream channels, an all-ones format
    // code and -1 times.
    device.RemoveRunning(&k);

    // Without a running client the client's fields read as none.
    std::memset(record.get(), 0, sizeof(DeviceStatistics));
    device.FillStatistics(record.get(), false);
    EXPECT_EQ(record->renderSoundDevices.entries[0].clientStreamChannels, 0u);
    EXPECT_EQ(record->renderSoundDevices.entries[0].clientFormatCode, 0xFFFFFFFFu);
    EXPECT_EQ(record->renderSoundDevices.entries[0].getBufferTime.last, -1);
}

// A direction's list holds 16 sound devices; a 17th is left out.
TEST_F(KsStreamClientTest, SoundDeviceListsTakeSixteenPerDirection) {
    auto record = std::make_unique<DeviceStatistics>();
    std::memset(record.get(), 0, sizeof(DeviceStatistics));
    std::vector<std::unique_ptr<SoundDevice>> devices;
    // All 17 capture devices fill the same record. The 16th, with 15 % 3 = 0 channels, is the last
    // entry kept, and nothing reaches the render list.
    for (u32 i = 0; i < 17; ++i) {
        devices.push_back(std::make_unique<SoundDevice>());
        devices.back()->input = 1;
        devices.back()->config.channelCount = i % 3;
        devices.back()->FillStatistics(record.get(), false);
    }
    EXPECT_EQ(record->captureSoundDevices.count, 16u);
    EXPECT_EQ(record->captureSoundDevices.entries[15].configuredChannels, 15u % 3);
    EXPECT_EQ(record->renderSoundDevices.count, 0u);
    EXPECT_EQ(record->renderSoundDevices.entries[0].input, 0u) << "nothing spilled into the next list";
}

// A new client has a non-zero id and an all-none map. Its accessors leave bytes untouched and read
// 0 until PrepareSampleExchange succeeds. Its skip interval starts at the default.
TEST_F(KsStreamClientTest, ClientsStartWithDoNothingAccessorsAndAnEmptyMap) {
    KsStreamClient k(nullptr, true, &ks, ks.AddPin());
    EXPECT_NE(k.id, 0u);
    for (LONG e : k.channelMap.Map) EXPECT_EQ(e, KS_CHANNEL_MAP_NONE);
    u8 b[4] = {1, 2, 3, 4};
    k.q31Write(b, 0x7FFFFFFF);
    k.floatWrite(b, 1.0f);
    EXPECT_EQ(Bytes({b[0], b[1], b[2], b[3]}), Bytes({1, 2, 3, 4}));
    EXPECT_EQ(k.q31Read(b), 0);
    EXPECT_EQ(k.floatRead(b), 0.0f);
    EXPECT_EQ(k.noBufferSkipInterval, kDefaultNoKsBufferSkipInterval);
}

}  // namespace
}  // namespace streamtest
