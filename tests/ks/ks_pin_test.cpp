// The streaming pins of nembraks through the kernel-streaming class: the
// ranges their descriptors carry, pin creation with an intersected format,
// the state machine and the host calls at each step, and the lending of
// queued frames to nembra (audio and MIDI), with the position they add up to.
#include <cstring>

#include "ks_client.h"
#include "ks_pin.h"
#include "ks_test_support.h"

using namespace kstest;

namespace {

constexpr ULONG64 kOwner = 0x5100;

// An audio description with one format entry listing the rates.
KsFilterBlob AudioBlob(ULONG kind, ULONG direction, const std::u16string& reference, ULONG channels, ULONG type,
                       std::initializer_list<ULONG> rates) {
    KsFilterBlob blob = MakeBlob(kind, direction, reference, channels);
    blob.FormatCount = 1;
    blob.Formats[0].Type = type;
    for (ULONG rate : rates) blob.Formats[0].Rates[blob.Formats[0].RateCount++] = rate;
    return blob;
}

KSDATARANGE_AUDIO CallerRange(ULONG channels, ULONG bits, ULONG rate) {
    KSDATARANGE_AUDIO range{};
    range.DataRange = {sizeof range, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = bits;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = rate;
    return range;
}

class KsPinTest : public KsDriverTest {
protected:
    void SetUp() override {
        KsDriverTest::SetUp();
        PlugChild();
        ASSERT_NE(callback_, nullptr);
    }
    void TearDown() override {
        requests_.clear();
        if (pin_) simks::Close(&pin_);
        if (filter_) simks::Close(&filter_);
        KsDriverTest::TearDown();
    }

    // Opens the filter of the blob and creates its streaming pin with the
    // format the filter's intersection proposes for the caller's range.
    void OpenAudioPin(const KsFilterBlob& blob, const KSDATARANGE_AUDIO& caller) {
        Create(blob, kOwner);
        filter_ = Open(blob.ReferenceString);
        std::vector<UCHAR> format;
        ULONG_PTR size = 0;
        ASSERT_EQ(Intersect(filter_, 0, &caller, sizeof caller, 104, &format, &size), STATUS_SUCCESS);
        ASSERT_EQ(size, 104u);
        ASSERT_EQ(simks::CreatePin(filter_, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin_),
                  STATUS_SUCCESS);
        format_ = format;
    }
    void OpenMidiPin(ULONG direction) {
        const KsFilterBlob blob = MakeBlob(KS_FILTER_KIND_MIDI, direction, u"midi_port", 0);
        Create(blob, kOwner);
        filter_ = Open(u"midi_port");
        const ULONG streamingPin = direction == KS_FILTER_DIRECTION_RENDER ? 0 : 1;
        KSDATARANGE_MUSIC caller{};
        caller.DataRange = {sizeof caller, 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
                            KSDATAFORMAT_SPECIFIER_NONE};
        caller.Technology = KSMUSIC_TECHNOLOGY_PORT;
        std::vector<UCHAR> format;
        ULONG_PTR size = 0;
        ASSERT_EQ(Intersect(filter_, streamingPin, &caller, sizeof caller, 64, &format, &size), STATUS_SUCCESS);
        ASSERT_EQ(size, 64u);
        ASSERT_EQ(simks::CreatePin(filter_, streamingPin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin_),
                  STATUS_SUCCESS);
    }
    KSSTATE State() {
        KSSTATE state = KSSTATE_RUN;
        EXPECT_EQ(simks::GetState(pin_, &state), STATUS_SUCCESS);
        return state;
    }
    // Queues frames: render frames carry `used` bytes, capture frames offer
    // their extent.
    simks::StreamRequest* Queue(bool write, std::vector<UCHAR>* data, ULONG used) {
        KSSTREAM_HEADER h{};
        h.Size = sizeof h;
        h.FrameExtent = static_cast<ULONG>(data->size());
        h.DataUsed = write ? used : 0;
        h.Data = data->empty() ? nullptr : data->data();
        std::unique_ptr<simks::StreamRequest> request;
        EXPECT_EQ(simks::StreamRequest::Submit(pin_, write, {h}, &request), STATUS_PENDING);
        requests_.push_back(std::move(request));
        return requests_.back().get();
    }
    KSAUDIO_POSITION Position() {
        KSPROPERTY request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
        KSAUDIO_POSITION position{~0ull, ~0ull};
        ULONG_PTR got = 0;
        EXPECT_EQ(simks::Property(pin_, &request, sizeof request, &position, sizeof position, &got), STATUS_SUCCESS);
        EXPECT_EQ(got, sizeof position);
        return position;
    }
    KsPin* PinHandle() const { return host_.pin; }

    simks::Object filter_;
    simks::Object pin_;
    std::vector<UCHAR> format_;
    std::vector<std::unique_ptr<simks::StreamRequest>> requests_;
};

// ---------------------------------------------------------------------------
// Ranges and formats

TEST_F(KsPinTest, StreamingPinsCarryTheRangesOfTheirDescription) {
    struct Row {
        const char* what;
        ULONG kind, direction;
        ULONG ranges;  // ranges; the list holds each with its attribute list
    };
    const Row rows[] = {
        {"analog render: PCM 16 at 48000 only", KS_FILTER_KIND_AUDIO, 1, 2},
        {"digital render: PCM, AC-3 pair, WMA Pro at both rates", KS_FILTER_KIND_DIGITAL_AUDIO, 1, 6},
        {"digital capture: PCM only", KS_FILTER_KIND_DIGITAL_AUDIO, 0, 2},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KsFilterBlob blob = MakeBlob(row.kind, row.direction, Numbered(u"ranges_", n++), 2);
        blob.FormatCount = 3;
        blob.Formats[0] = {KS_FORMAT_TYPE_PCM16, 1, {48000}};
        blob.Formats[1] = {KS_FORMAT_TYPE_AC3, 1, {48000}};
        blob.Formats[2] = {KS_FORMAT_TYPE_WMA_PRO, 2, {44100, 48000}};
        const KSPIN_DESCRIPTOR& d = Create(blob)->GetBuilder()->Descriptor()->PinDescriptors[0].PinDescriptor;
        ASSERT_EQ(d.DataRangesCount, 2 * row.ranges);
        for (ULONG i = 0; i < row.ranges; ++i) {
            const KSDATARANGE* range = d.DataRanges[2 * i];
            EXPECT_EQ(range->FormatSize, sizeof(KSDATARANGE_AUDIO));
            EXPECT_EQ(range->Flags, KSDATARANGE_ATTRIBUTES);
            EXPECT_EQ(d.DataRanges[2 * i + 1], reinterpret_cast<const KSDATARANGE*>(&AudioRangeAttributes()));
        }
        const auto* last = reinterpret_cast<const KSDATARANGE_AUDIO*>(d.DataRanges[2 * row.ranges - 2]);
        EXPECT_EQ(last->DataRange.SubFormat,
                  row.ranges == 6 ? KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO : KSDATAFORMAT_SUBTYPE_PCM);
    }
}

// The class's intersection reaches the filter's own handler; the pin takes
// the proposed format and hands nembra its translation.
TEST_F(KsPinTest, APinCreatedWithTheIntersectedFormatHasItsTranslation) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 8, KS_FORMAT_TYPE_PCM24, {44100, 48000, 96000}),
                 CallerRange(4, 24, 48000));
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE proposed;
    std::memcpy(&proposed, format_.data(), sizeof proposed);
    EXPECT_EQ(proposed.WaveFormatExt.Format.nChannels, 4);
    EXPECT_EQ(proposed.WaveFormatExt.Format.wBitsPerSample, 32);
    EXPECT_EQ(proposed.WaveFormatExt.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(proposed.WaveFormatExt.dwChannelMask, 0x33u);

    // The size question first, as the audio stack asks it.
    std::vector<UCHAR> none;
    ULONG_PTR size = 0;
    const KSDATARANGE_AUDIO caller = CallerRange(4, 24, 48000);
    EXPECT_EQ(Intersect(filter_, 0, &caller, sizeof caller, 0, &none, &size), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 104u);

    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(host_.lastFormat.rate, 48000u);
    EXPECT_EQ(host_.lastFormat.sampleType, KS_FORMAT_TYPE_PCM24);
    EXPECT_EQ(host_.lastFormat.formatCode, KS_PIN_FORMAT_PCM24_IN_32);
    EXPECT_EQ(host_.lastOwner, kOwner);
    EXPECT_EQ(host_.lastMap.DeviceChannels, 8u);
    EXPECT_EQ(host_.lastMap.StreamChannels, 4u);
    const LONG quad[8] = {0, 1, -1, -1, 2, 3, -1, -1};
    for (int d = 0; d < 8; ++d) EXPECT_EQ(host_.lastMap.Map[d], quad[d]) << d;

    // A second instance of the audio pin is refused.
    simks::Object second;
    EXPECT_NE(simks::CreatePin(filter_, 0, reinterpret_cast<const KSDATAFORMAT*>(format_.data()), &second),
              STATUS_SUCCESS);
}

TEST_F(KsPinTest, ARefusedFormatFailsTheCreateOrKeepsThePreviousFormat) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 2, KS_FORMAT_TYPE_PCM16, {48000}),
                 CallerRange(2, 16, 48000));
    // The same format at a rate the device does not list.
    std::vector<UCHAR> other = format_;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f;
    std::memcpy(&f, other.data(), sizeof f);
    f.WaveFormatExt.Format.nSamplesPerSec = 44100;
    std::memcpy(other.data(), &f, sizeof f);

    KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
    ULONG_PTR got = 0;
    EXPECT_EQ(simks::Property(pin_, &set, sizeof set, other.data(), static_cast<ULONG>(other.size()), &got),
              STATUS_NO_MATCH);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(host_.lastFormat.rate, 48000u);
    EXPECT_EQ(host_.lastFormat.formatCode, KS_PIN_FORMAT_PCM16);

    simks::Object refused;
    simks::Close(&pin_);
    EXPECT_EQ(simks::CreatePin(filter_, 0, reinterpret_cast<const KSDATAFORMAT*>(other.data()), &refused),
              STATUS_NO_MATCH);
}

// A format set past STOP reaches nembra at once: checked in ACQUIRE and
// PAUSE, and a running stream starts again with the new rate, layout and
// channel map. A format nembra refuses is refused, and the stream runs on
// with the one before it.
TEST_F(KsPinTest, AFormatChangePastStopReachesNembraAtOnce) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 8, KS_FORMAT_TYPE_PCM24, {44100, 48000}),
                 CallerRange(2, 24, 48000));
    // Four channels at 44100 Hz: another rate and another channel map.
    const std::vector<UCHAR> two = format_;
    std::vector<UCHAR> four = format_;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f;
    std::memcpy(&f, four.data(), sizeof f);
    f.WaveFormatExt.Format.nChannels = 4;
    f.WaveFormatExt.Format.nSamplesPerSec = 44100;
    f.WaveFormatExt.Format.nBlockAlign = 16;
    f.WaveFormatExt.Format.nAvgBytesPerSec = 44100 * 16;
    std::memcpy(four.data(), &f, sizeof f);
    auto setFormat = [this](std::vector<UCHAR> format) {
        KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
        ULONG_PTR got = 0;
        return simks::Property(pin_, &set, sizeof set, format.data(), static_cast<ULONG>(format.size()), &got);
    };
    const std::vector<std::string> checked{"SetStreamFormat"};
    const std::vector<std::string> restarted{"StopAudioStream", "CloseAudioStream", "SetStreamFormat",
                                             "OpenAudioStream", "StartAudioStream"};
    const struct {
        KSSTATE state;
        const std::vector<UCHAR>* format;
        ULONG rate;
        std::vector<std::string> calls;
    } rows[] = {
        {KSSTATE_ACQUIRE, &four, 44100, checked},
        {KSSTATE_PAUSE, &two, 48000, checked},
        {KSSTATE_RUN, &four, 44100, restarted},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        ASSERT_EQ(simks::SetState(pin_, row.state), STATUS_SUCCESS);
        host_.Clear();
        EXPECT_EQ(setFormat(*row.format), STATUS_SUCCESS);
        EXPECT_EQ(host_.Calls(), row.calls);
        EXPECT_EQ(host_.lastFormat.rate, row.rate);
    }
    EXPECT_EQ(host_.lastOpenFormat.rate, 44100u);
    EXPECT_EQ(host_.lastMap.StreamChannels, 4u);
    EXPECT_EQ(host_.lastMap.Map[5], 3);

    // nembra refuses 48000 Hz now: the pin keeps its format and runs on.
    host_.refusedRate = 48000;
    host_.Clear();
    EXPECT_EQ(setFormat(two), STATUS_DEVICE_BUSY);
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"StopAudioStream", "CloseAudioStream", "SetStreamFormat",
                                                       "SetStreamFormat", "OpenAudioStream", "StartAudioStream"}));
    EXPECT_EQ(host_.lastOpenFormat.rate, 44100u);
    EXPECT_EQ(host_.lastMap.StreamChannels, 4u);

    // In STOP the format is only kept; the next run carries it.
    host_.refusedRate = 0;
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
    host_.Clear();
    EXPECT_EQ(setFormat(two), STATUS_SUCCESS);
    EXPECT_TRUE(host_.Calls().empty());
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(host_.lastFormat.rate, 48000u);
    EXPECT_EQ(host_.lastOpenFormat.rate, 48000u);
    EXPECT_EQ(host_.lastMap.StreamChannels, 2u);
}

// ---------------------------------------------------------------------------
// State machine

TEST_F(KsPinTest, EachStateStepMakesItsHostCallsInOrder) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 2, KS_FORMAT_TYPE_PCM16, {48000}),
                 CallerRange(2, 16, 48000));
    host_.Clear();
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(host_.Calls(),
              (std::vector<std::string>{"SetStreamFormat", "OpenAudioStream", "StartAudioStream", "StopAudioStream",
                                        "CloseAudioStream", "OpenAudioStream", "StartAudioStream", "StopAudioStream",
                                        "CloseAudioStream", "SetStreamFormat"}));
    EXPECT_EQ(host_.lastOpenFormat.rate, 48000u);
    EXPECT_EQ(host_.lastOpenFormat.formatCode, KS_PIN_FORMAT_PCM16);

    // Closing a running pin walks it down: the stream stops and closes.
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    host_.Clear();
    simks::Close(&pin_);
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"StopAudioStream", "CloseAudioStream", "SetStreamFormat"}));
}

TEST_F(KsPinTest, AFailedStepKeepsTheOldStateAndALaterStepRetries) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 2, KS_FORMAT_TYPE_PCM16, {48000}),
                 CallerRange(2, 16, 48000));
    host_.setStreamFormatStatus = XSTATUS_IN_USE;
    EXPECT_EQ(simks::SetState(pin_, KSSTATE_ACQUIRE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(State(), KSSTATE_STOP);
    host_.setStreamFormatStatus = STATUS_SUCCESS;

    host_.openAudioStatus = XSTATUS_TIMEOUT;
    EXPECT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_DEVICE_BUSY);
    EXPECT_EQ(State(), KSSTATE_PAUSE);
    host_.openAudioStatus = STATUS_SUCCESS;

    // Open succeeds, start fails: the stream stays open for the retry.
    host_.startAudioStatus = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_DEVICE_BUSY);
    EXPECT_EQ(State(), KSSTATE_PAUSE);
    host_.startAudioStatus = STATUS_SUCCESS;
    host_.Clear();
    EXPECT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"StartAudioStream"}));

    // On the way down a refused format changes nothing.
    host_.setStreamFormatStatus = XSTATUS_IN_USE;
    EXPECT_EQ(simks::SetState(pin_, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(State(), KSSTATE_ACQUIRE);
}

// ---------------------------------------------------------------------------
// Audio buffer hand-off

TEST_F(KsPinTest, ARenderFrameIsLentFromWhereItsConsumedPartEnds) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 2, KS_FORMAT_TYPE_PCM16, {48000}),
                 CallerRange(2, 16, 48000));
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<UCHAR> first(4096, 0x11), second(2048, 0x22);
    simks::StreamRequest* a = Queue(true, &first, 4096);
    simks::StreamRequest* b = Queue(true, &second, 2048);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    KsPin* pin = PinHandle();
    ASSERT_NE(pin, nullptr);

    KsStreamBuffer* buffer = callback_->GetBuffer(pin);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(callback_->GetBuffer(pin), nullptr) << "one buffer at a time";
    // Nothing used: the frame stays and the position does not move.
    buffer->BytesUsed = 0;
    callback_->ReleaseBuffer(pin, buffer);
    EXPECT_EQ(Position().PlayOffset, 0u);

    for (ULONG k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        buffer = callback_->GetBuffer(pin);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->Data, first.data() + 1024 * k);
        EXPECT_EQ(buffer->Size, 4096 - 1024 * k);
        EXPECT_EQ(buffer->BytesUsed, 0u);
        EXPECT_FALSE(a->Done());
        buffer->BytesUsed = 1024;
        callback_->ReleaseBuffer(pin, buffer);
        const KSAUDIO_POSITION position = Position();
        EXPECT_EQ(position.PlayOffset, 1024 * (k + 1));
        EXPECT_EQ(position.WriteOffset, 4096u + 2048u);
    }
    EXPECT_TRUE(a->Done());
    EXPECT_EQ(a->Wait(), STATUS_SUCCESS);

    // A count beyond the lent size is held to it.
    buffer = callback_->GetBuffer(pin);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Data, second.data());
    buffer->BytesUsed = 1u << 30;
    callback_->ReleaseBuffer(pin, buffer);
    EXPECT_TRUE(b->Done());
    EXPECT_EQ(Position().PlayOffset, 4096u + 2048u);
    EXPECT_EQ(callback_->GetBuffer(pin), nullptr);

    // STOP resets the position.
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Position().PlayOffset, 0u);
}

TEST_F(KsPinTest, ACaptureFrameReportsEverythingWrittenIntoIt) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 0, u"line_in", 2, KS_FORMAT_TYPE_PCM16, {48000}),
                 CallerRange(2, 16, 48000));
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<UCHAR> frame(4000, 0);
    simks::StreamRequest* request = Queue(false, &frame, 0);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    KsPin* pin = PinHandle();

    KsStreamBuffer* buffer = callback_->GetBuffer(pin);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Size, 4000u);
    std::memset(buffer->Data, 0xA5, 1000);
    buffer->BytesUsed = 1000;
    callback_->ReleaseBuffer(pin, buffer);
    KSAUDIO_POSITION position = Position();
    EXPECT_EQ(position.PlayOffset, 1000u);
    EXPECT_EQ(position.WriteOffset, 4000u) << "the frame's room still queued";

    buffer = callback_->GetBuffer(pin);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Data, frame.data() + 1000);
    EXPECT_EQ(buffer->Size, 3000u);
    std::memset(buffer->Data, 0x5A, 3000);
    buffer->BytesUsed = 3000;
    callback_->ReleaseBuffer(pin, buffer);
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->Headers()[0].DataUsed, 4000u);
    EXPECT_EQ(frame[999], 0xA5);
    EXPECT_EQ(frame[1000], 0x5A);
}

TEST_F(KsPinTest, EmptyFramesCompleteAndAtMostTwoAreTriedPerCall) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 2, KS_FORMAT_TYPE_PCM16, {48000}),
                 CallerRange(2, 16, 48000));
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<UCHAR> e1(64), e2(64), e3(64), data(256, 7);
    simks::StreamRequest* empty[] = {Queue(true, &e1, 0), Queue(true, &e2, 0), Queue(true, &e3, 0)};
    Queue(true, &data, 256);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    KsPin* pin = PinHandle();
    EXPECT_EQ(callback_->GetBuffer(pin), nullptr);
    EXPECT_TRUE(empty[0]->Done());
    EXPECT_TRUE(empty[1]->Done());
    EXPECT_FALSE(empty[2]->Done());
    KsStreamBuffer* buffer = callback_->GetBuffer(pin);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(empty[2]->Done());
    EXPECT_EQ(buffer->Data, data.data());
    EXPECT_EQ(buffer->Size, 256u);
    buffer->BytesUsed = 256;
    callback_->ReleaseBuffer(pin, buffer);
}

// nembra gives a held buffer back when the stream stops; the frame then
// goes with the flush and the pin closes cleanly.
TEST_F(KsPinTest, ABufferHeldAtStopComesBackBeforeTheQueueIsFlushed) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 2, KS_FORMAT_TYPE_PCM16, {48000}),
                 CallerRange(2, 16, 48000));
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<UCHAR> frame(1024, 1);
    simks::StreamRequest* request = Queue(true, &frame, 1024);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    host_.held = callback_->GetBuffer(PinHandle());
    ASSERT_NE(host_.held, nullptr);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(host_.held, nullptr);
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->Status(), STATUS_CANCELLED);
}

// A release of anything but the lent buffer, or with none lent, is ignored.
TEST_F(KsPinTest, OnlyTheLentBufferIsTakenBack) {
    OpenAudioPin(AudioBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers", 2, KS_FORMAT_TYPE_PCM16, {48000}),
                 CallerRange(2, 16, 48000));
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<UCHAR> frame(512, 3);
    simks::StreamRequest* request = Queue(true, &frame, 512);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    KsPin* pin = PinHandle();
    KsStreamBuffer stranger{frame.data(), 512, 512, nullptr, 0};
    callback_->ReleaseBuffer(pin, &stranger);
    KsStreamBuffer* buffer = callback_->GetBuffer(pin);
    ASSERT_NE(buffer, nullptr);
    callback_->ReleaseBuffer(pin, &stranger);
    EXPECT_EQ(callback_->GetBuffer(pin), nullptr) << "still lent";
    buffer->BytesUsed = 512;
    callback_->ReleaseBuffer(pin, buffer);
    callback_->ReleaseBuffer(pin, buffer);
    EXPECT_TRUE(request->Done());
    EXPECT_EQ(Position().PlayOffset, 512u);
}

// ---------------------------------------------------------------------------
// MIDI pins

TEST_F(KsPinTest, MidiStatesOpenAtAcquireAndCloseOnlyAtStop) {
    OpenMidiPin(KS_FILTER_DIRECTION_RENDER);
    host_.Clear();
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
    // Entering RUN processes the queue: the port is kicked once.
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"OpenMidiStream", "StartMidiStream", "KickMidiOutput",
                                                       "StopMidiStream", "CloseMidiStream"}));
    EXPECT_EQ(host_.lastOwner, kOwner);

    // A port that refuses the open fails the rise to ACQUIRE.
    host_.openMidiStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(simks::SetState(pin_, KSSTATE_ACQUIRE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(State(), KSSTATE_STOP);
}

// A stream nembra detached (its port went away) refuses every start; the
// pin keeps failing RUN until the stack takes it to STOP, which closes the
// stream, and the next ACQUIRE opens a new one.
TEST_F(KsPinTest, ADetachedMidiStreamFailsRunUntilTheStackStopsThePin) {
    OpenMidiPin(KS_FILTER_DIRECTION_CAPTURE);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_PAUSE), STATUS_SUCCESS);
    host_.startMidiStatus = XSTATUS_REJECTED;
    EXPECT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_DEVICE_BUSY);
    EXPECT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_DEVICE_BUSY);
    EXPECT_EQ(State(), KSSTATE_PAUSE);
    host_.Clear();
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
    host_.startMidiStatus = STATUS_SUCCESS;
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(host_.Calls(),
              (std::vector<std::string>{"CloseMidiStream", "OpenMidiStream", "StartMidiStream", "KickMidiOutput"}));
}

// Frames arrive at DISPATCH_LEVEL on one processor while the stack stops
// the pin on another. A kick already under way holds the close back until it
// has left nembra; no kick starts once the stream is stopping.
class KsMidiKickTest : public KsPinTest {
protected:
    void SetUp() override {
        KsPinTest::SetUp();
        OpenMidiPin(KS_FILTER_DIRECTION_RENDER);
        ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
        host_.Clear();
        KeInitializeEvent(&entered_, NotificationEvent, FALSE);
        KeInitializeEvent(&release_, NotificationEvent, FALSE);
        KeInitializeEvent(&stopped_, NotificationEvent, FALSE);
        const KSMUSICFORMAT packet{0, 3};
        std::memcpy(frame_.data(), &packet, sizeof packet);
    }
    void TearDown() override {
        // Whatever happened, nothing stays blocked.
        KeSetEvent(&release_, IO_NO_INCREMENT, FALSE);
        host_.kickHold = {};
        host_.closeMidiHold = {};
        // Frames left queued go back with the flush at STOP.
        if (pin_) {
            EXPECT_EQ(simks::SetState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
        }
        KsPinTest::TearDown();
    }
    // A frame arrives from a thread of its own; the class processes the pin.
    void ArriveOnAnotherProcessor() {
        simk::StartSystemThread([this] { Queue(true, &frame_, 12); }, "frame arrival");
    }
    // The stack takes the pin to STOP from a thread of its own.
    void StopOnAnotherProcessor() {
        simk::StartSystemThread(
            [this] {
                EXPECT_EQ(simks::SetState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
                KeSetEvent(&stopped_, IO_NO_INCREMENT, FALSE);
            },
            "stack");
    }
    void Wait(KEVENT* event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }

    KEVENT entered_, release_, stopped_;
    std::vector<UCHAR> frame_ = std::vector<UCHAR>(32, 0x90);
};

TEST_F(KsMidiKickTest, CloseWaitsForTheKickUnderWay) {
    host_.kickHold = {&entered_, &release_};
    ArriveOnAnotherProcessor();
    Wait(&entered_);
    StopOnAnotherProcessor();
    simk::RunUntilIdle();
    // Stopped, but the stream stays until the kick has returned.
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"KickMidiOutput", "StopMidiStream"}));
    KeSetEvent(&release_, IO_NO_INCREMENT, FALSE);
    Wait(&stopped_);
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"KickMidiOutput", "StopMidiStream", "KickMidiOutput returns",
                                                       "CloseMidiStream"}));
}

// The device leaves D0 while the pin runs: the power walk closes the stream
// behind the stack's back, which still has the pin in RUN and processes it
// for every frame. No kick reaches the stream from its stop on, and the
// return to D0 opens the way again.
TEST_F(KsMidiKickTest, NoKickReachesAStreamThePowerWalkCloses) {
    host_.closeMidiHold = {&entered_, &release_};
    simk::StartSystemThread(
        [this] {
            EXPECT_EQ(machine_->Sleep(), STATUS_SUCCESS);
            KeSetEvent(&stopped_, IO_NO_INCREMENT, FALSE);
        },
        "power");
    Wait(&entered_);
    ArriveOnAnotherProcessor();
    simk::RunUntilIdle();
    KeSetEvent(&release_, IO_NO_INCREMENT, FALSE);
    Wait(&stopped_);
    EXPECT_EQ(host_.Calls(),
              (std::vector<std::string>{"StopMidiStream", "CloseMidiStream", "CloseMidiStream returns"}));

    host_.Clear();
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    std::vector<UCHAR> next = frame_;
    Queue(true, &next, 12);
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"OpenMidiStream", "StartMidiStream", "KickMidiOutput"}));
}

TEST_F(KsPinTest, MidiRenderLendsTheFirstPacketsBytesWithinTheDataItCarries) {
    OpenMidiPin(KS_FILTER_DIRECTION_RENDER);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    host_.Clear();
    struct Row {
        const char* what;
        ULONG extent, dataUsed, byteCount;
        ULONG lent;  // 0: the frame completes empty
    };
    const Row rows[] = {
        {"three bytes", 32, 12, 3, 3},
        {"count beyond the data carried", 64, 12, 40, 4},
        {"count beyond the frame", 32, 32, 200, 24},
        {"no room for a byte", 8, 8, 1, 0},
        {"header only", 32, 8, 5, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<UCHAR> frame(row.extent, 0x90);
        const KSMUSICFORMAT packet{0, row.byteCount};
        std::memcpy(frame.data(), &packet, sizeof packet);
        simks::StreamRequest* request = Queue(true, &frame, row.dataUsed);
        KsStreamBuffer* buffer = callback_->GetBuffer(PinHandle());
        if (row.lent == 0) {
            EXPECT_EQ(buffer, nullptr);
        } else {
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(buffer->Data, frame.data() + 8);
            EXPECT_EQ(buffer->Size, row.lent);
            EXPECT_FALSE(request->Done());
            buffer->BytesUsed = 1;  // one byte taken: the frame still completes whole
            callback_->ReleaseBuffer(PinHandle(), buffer);
        }
        ASSERT_TRUE(request->Done());
        EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
    }
    // Frames arriving in RUN make the port send.
    EXPECT_EQ(host_.Count("KickMidiOutput"), 5);
}

TEST_F(KsPinTest, MidiCaptureWritesOnePacketPerFrame) {
    OpenMidiPin(KS_FILTER_DIRECTION_CAPTURE);
    ASSERT_EQ(simks::SetState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    simk::AdvanceMs(250);
    std::vector<UCHAR> small(8, 0xEE), frame(64, 0xEE);
    simks::StreamRequest* tooSmall = Queue(false, &small, 0);
    simks::StreamRequest* request = Queue(false, &frame, 0);
    KsStreamBuffer* buffer = callback_->GetBuffer(PinHandle());
    ASSERT_TRUE(tooSmall->Done());
    EXPECT_EQ(tooSmall->Headers()[0].DataUsed, 0u);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Data, frame.data() + 8);
    EXPECT_EQ(buffer->Size, 56u);
    EXPECT_EQ(frame[63], 0) << "the frame is cleared first";
    const UCHAR note[3] = {0x90, 0x40, 0x7F};
    std::memcpy(buffer->Data, note, 3);
    buffer->BytesUsed = 3;
    callback_->ReleaseBuffer(PinHandle(), buffer);
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->Headers()[0].DataUsed, 12u);
    KSMUSICFORMAT packet;
    std::memcpy(&packet, frame.data(), sizeof packet);
    EXPECT_EQ(packet.ByteCount, 3u);
    EXPECT_EQ(packet.TimeDeltaMs, 250u);
    EXPECT_EQ(frame[8], 0x90);
}

}  // namespace
