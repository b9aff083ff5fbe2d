// The kernel-streaming host interface against the recording stand-in of
// the kernel-streaming driver, sound devices of a class 2.0 audio function
// model and a scripted device: the query-interface answer (every refusal
// leaves nothing bound), connect, filter creation and release, opening
// streams (DSD, reservation, rate and engine failures each undone), the
// channel map and pin format checks at start, buffers given back on stop
// and close, volume and mute slots with their control records, jack state,
// and the MIDI slots while the device offers no MIDI port.
#include <audio_channel.h>
#include <channel_group.h>
#include <ks_host_service.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "fake_ks_callback.h"

using namespace aftest;
using contract_fakes::FakeKsCallback;

namespace {

// Host results carry an XSTATUS cast to NTSTATUS, so the rows wrap expected XSTATUS codes with X
// to compare them against results and STATUS_ constants in one column.
constexpr NTSTATUS X(XSTATUS x) { return static_cast<NTSTATUS>(x); }
// An owner id no object of these tests gets.
constexpr ULONG64 kUnknownOwner = 0xFFFFFFFFFFFFFFF0ull;

// Builds a map whose entry i names stream channel i while i is below the stream count and -1
// beyond. For example, Identity(4, 2) gives {0, 1, -1, -1, ...} over all KS_CHANNEL_MAP_ENTRIES,
// with DeviceChannels 4 and StreamChannels 2. Rows in StartChecksTheMapAndTheFormat start from it
// and then spoil one field or entry.
KsChannelMap Identity(u32 device, u32 stream) {
    KsChannelMap map{device, stream, {}};
    for (u32 i = 0; i < KS_CHANNEL_MAP_ENTRIES; ++i) map.Map[i] = i < stream ? static_cast<LONG>(i) : -1;
    return map;
}

// The fixture is both the sound devices' host and the service's device. Every callback the service
// or a sound device makes therefore lands in the public counters, flags and vectors below, which
// tests set before a call and read after it.
class KsHostTest : public ModelFixture, public SoundDeviceHost, public KsHostDevice {
protected:
    // Order matters: the model device and its configuration must exist before channels are added,
    // channels before sound devices bind to them, and the service last because it is handed this
    // fixture. The function offers 44100 and 48000 Hz, runs at 48000, and has a 4-channel output
    // stream and an input stream.
    void SetUp() override {
        ModelFixture::SetUp();
        KeInitializeSpinLock(&spinLock_);
        AnswerDefaults2(device, {44100, 48000}, 48000, 4);
        FunctionLayout layout;
        layout.units = DefaultUnits2(4);
        layout.units[3] = OutputTerminal2(0x03, 0x0301, 0x0A, 0x10, 0x0C);
        Alt2 out;
        out.link = 0x01;
        out.channels = 4;
        Alt2 in;
        in.link = 0x06;
        in.endpoint = 0x82;
        layout.streams.push_back({out.Descriptors()});
        layout.streams.push_back({in.Descriptors()});
        ASSERT_EQ(Build(BuildConfiguration(layout)), XSTATUS_SUCCESS);
        // Six channels: i 0 to 3 go into the stream group with indexes 0 to 3, and i 4 and 5 into
        // the virtual group with indexes 0 and 1 (i - 4).
        for (u32 i = 0; i < 6; ++i) {
            const bool isVirtual = i >= 4;
            ChannelIdentity identity{isVirtual ? i - 4 : i, 0, 24, 24, 1, 0};
            ASSERT_EQ((isVirtual ? virtual_ : stream_).AddNewChannel(nullptr, false, isVirtual, identity, nullptr),
                      XSTATUS_SUCCESS);
        }
        // Each pair is {isVirtual, index}. The speakers bind the four stream channels and the
        // busses the two virtual ones, which the tests use to tell real from virtual channels.
        speakers = AddSoundDevice({{0, 0}, {0, 1}, {0, 2}, {0, 3}});
        busses = AddSoundDevice({{1, 0}, {1, 1}});
        host = std::make_unique<KsHostService>(this);
    }
    // The service is reset first so it can close any stream it still holds while its sound devices
    // and channels still exist. Sound devices leave the list and unbind before deletion, then
    // channels are removed from their group before Destroy. The front() in the message is
    // evaluated only when the check fails, so it never reads an empty list.
    void TearDown() override {
        host.reset();
        while (SoundDevice* sd = soundDevices_.First()) {
            soundDevices_.Remove(sd);
            sd->UnbindChannels();
            delete sd;
        }
        for (ChannelGroup* g : {&stream_, &virtual_}) {
            while (AudioChannel* c = g->First()) {
                g->Remove(c);
                c->Destroy();
            }
        }
        EXPECT_TRUE(ks.Violations().empty()) << ks.Violations().front();
        // Every LockDriver must have been matched by an UnlockDriver by the end of each test.
        EXPECT_EQ(lockDepth, 0);
        ModelFixture::TearDown();
    }

    // Each pair becomes one slot in order, with channelCount counting them; for example, four
    // pairs give channelCount 4. The sound device is owned by soundDevices_ and deleted in
    // TearDown. Binding must succeed here, or later lookups by slot fail.
    SoundDevice* AddSoundDevice(std::initializer_list<std::pair<int, int>> slots) {
        SoundDeviceConfig c;
        c.Reset(false, 1);
        for (auto [isVirtual, index] : slots) {
            c.slots[c.channelCount++] = {0, static_cast<u8>(isVirtual), static_cast<u16>(index)};
        }
        auto* sd = new SoundDevice(this, c);
        EXPECT_EQ(sd->BindChannels(), XSTATUS_SUCCESS);
        soundDevices_.Append(sd);
        return sd;
    }
    // Counts only the stream group, so Channel(3) is the fourth speaker channel. An index past the
    // end gives nullptr.
    AudioChannel* Channel(u32 index) {
        u32 n = 0;
        for (AudioChannel* c = stream_.First(); c != nullptr; c = stream_.Next(c), ++n) {
            if (n == index) return c;
        }
        return nullptr;
    }
    // A query-interface request as the kernel-streaming driver sends it;
    // completed through a routine that keeps the request for the test.
    struct Query {
        GUID guid = GUID_KS_HOST_INTERFACE;
        bool noType = false;
        bool noRecord = false;
        USHORT size = KS_HOST_INTERFACE_RECORD_SIZE;
        USHORT version = KS_HOST_INTERFACE_VERSION;
        KsHostInterfaceRecord record{};
        // The status the IRP carries when it reaches the service, as a PnP request not yet handled
        // would.
        NTSTATUS arriving = STATUS_NOT_SUPPORTED;
        // Starting values the completion routine overwrites. Checking them against an expected
        // status therefore also shows that the IRP was completed.
        NTSTATUS completed = 0x12345678;
        ULONG_PTR information = 0xABC;
    };
    static IO_COMPLETION_ROUTINE Completed;
    // The IRP has one stack location. Parameters are written into the next location, the
    // completion routine is set there with q as its context for success, error and cancel, and the
    // IRP is then advanced so the service reads that location as its current one. The IRP is freed
    // only after the answer. That works because Completed stops completion processing, so the IRP
    // stays owned by the test.
    NTSTATUS Send(Query& q) {
        PIRP irp = IoAllocateIrp(1, FALSE);
        irp->IoStatus.Status = q.arriving;
        // Preset so the successful answer's Information of 0 shows the service cleared it.
        irp->IoStatus.Information = 0xABC;
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
        s->MajorFunction = IRP_MJ_PNP;
        s->MinorFunction = IRP_MN_QUERY_INTERFACE;
        s->Parameters.QueryInterface.InterfaceType = q.noType ? nullptr : &q.guid;
        s->Parameters.QueryInterface.Size = q.size;
        s->Parameters.QueryInterface.Version = q.version;
        s->Parameters.QueryInterface.Interface = q.noRecord ? nullptr : reinterpret_cast<PINTERFACE>(&q.record);
        IoSetCompletionRoutine(irp, Completed, &q, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        const NTSTATUS status = host->AnswerQueryInterface(irp);
        IoFreeIrp(irp);
        return status;
    }
    // The record a bound driver sends: the expected size and version, with the recorder as the
    // callback object and HostInterface left null for the service to fill.
    KsHostInterfaceRecord GoodRecord() {
        KsHostInterfaceRecord r{};
        r.Header.Size = KS_HOST_INTERFACE_RECORD_SIZE;
        r.Header.Version = KS_HOST_INTERFACE_VERSION;
        r.CallbackInterface = &ks;
        return r;
    }
    // ASSERT_EQ inside a helper only returns from the helper, so a failed bind still lets the
    // calling test go on and fail on its later checks.
    void Bind() {
        Query q;
        q.record = GoodRecord();
        ASSERT_EQ(Send(q), STATUS_SUCCESS);
    }
    // Opens at 48000 Hz, the only rate CheckSampleRateChange accepts. It gives nullptr when the
    // open fails, after recording the failure.
    KsStreamClient* Open(SoundDevice* sd, KsPin* pin, u32 format = KS_PIN_FORMAT_PCM16,
                         u32 type = KS_FORMAT_TYPE_PCM16) {
        KsStreamClient* client = nullptr;
        EXPECT_EQ(host->OpenAudioStream(&client, sd->id, pin, 48000, type, format), STATUS_SUCCESS);
        return client;
    }

    // SoundDeviceHost
    const KsFilterDeviceValues& FilterDeviceValues() override { return values_; }
    AudioFunctionController* SoundDeviceAudioFunction() override { return afc; }
    PDEVICE_OBJECT SoundDevicePdo() override { return nullptr; }
    // Ignores the direction and returns the index-th channel of the stream or virtual group, or
    // nullptr past the end.
    AudioChannel* FindSoundDeviceChannel(bool input, bool isVirtual, u32 index) override {
        ChannelGroup& g = isVirtual ? virtual_ : stream_;
        u32 n = 0;
        for (AudioChannel* c = g.First(); c != nullptr; c = g.Next(c), ++n) {
            if (n == index) return c;
        }
        return nullptr;
    }
    PKSPIN_LOCK SoundDeviceSpinLock() override { return &spinLock_; }
    // Set by a test to make the sound device's reservation fail, which reaches the caller as
    // XSTATUS_IN_USE.
    bool KsStreamingRefused() override { return refused; }
    bool HasCompressedFormat(bool) override { return false; }
    XSTATUS SwitchCompressedFormat(bool, bool) override { return XSTATUS_NOT_SUPPORTED; }

    // KsHostDevice
    void LockDriver() override { ++lockDepth; }
    void UnlockDriver() override { --lockDepth; }
    PKSPIN_LOCK DriverSpinLock() override { return &spinLock_; }
    SoundDeviceList& KsSoundDevices() override { return soundDevices_; }
    bool KsDsdMode() override { return dsd; }
    u32 KsSampleRate() override { return 48000; }
    // Only 48000 passes. That is why SetStreamFormat at 96000 in VolumeAndMuteSlots returns
    // XSTATUS_NOT_POSSIBLE.
    XSTATUS CheckSampleRateChange(u32 rate) override { return rate == 48000 ? XSTATUS_SUCCESS : XSTATUS_NOT_POSSIBLE; }
    // Every rate the service applies is kept, so a test can see it was set exactly once and to
    // which value.
    XSTATUS SetSampleRateFromKs(u32 rate) override {
        rates.push_back(rate);
        return rateStatus;
    }
    void AddKsUser() override { ++ksUsers; }
    void RemoveKsUser() override { --ksUsers; }
    // With running false the open's wait for the engine times out, and the open must undo its
    // earlier steps.
    XSTATUS WaitUntilRunning() override { return running ? XSTATUS_SUCCESS : XSTATUS_TIMEOUT; }
    // The answer depends on the channel: channel 3 reads -256 × 3 = -768. VolumeAndMuteSlots
    // expects this value back from GetVolume.
    XSTATUS GetCorrectedChannelVolume(bool input, LONG channel, LONG* volume) override {
        controlCalls.push_back({"get volume", input, channel, 0});
        *volume = -256 * channel;
        return controlStatus;
    }
    XSTATUS SetCorrectedChannelVolume(bool input, LONG channel, LONG volume) override {
        controlCalls.push_back({"set volume", input, channel, volume});
        return controlStatus;
    }
    XSTATUS GetChannelMute(bool input, LONG channel, bool* mute) override {
        controlCalls.push_back({"get mute", input, channel, 0});
        *mute = true;
        return controlStatus;
    }
    XSTATUS SetChannelMute(bool input, LONG channel, UCHAR mute) override {
        controlCalls.push_back({"set mute", input, channel, mute});
        return controlStatus;
    }
    void QueueKsFilterCreation() override { ++filterCreationsQueued; }
    // Records whether the driver lock was held at this moment. When a callback is bound, it pushes
    // level 7 to it, which the query-interface test then finds among the recorder's calls.
    void PropagateDiagnosticLevel() override {
        propagatedUnderLock.push_back(lockDepth > 0);
        if (host->Callback() != nullptr) host->Callback()->SetDiagnosticLevel(7);
    }
    u32 KsStartSkipInterval() override { return startSkip; }
    u32 KsNoBufferSkipInterval() override { return 30; }

    // Defaulted == lets a whole vector of expected calls be compared in one check.
    struct ControlCall {
        std::string what;
        bool input;
        LONG channel;
        LONG value;
        bool operator==(const ControlCall&) const = default;
    };

public:
    FakeKsCallback ks;
    std::unique_ptr<KsHostService> host;
    SoundDevice* speakers = nullptr;
    SoundDevice* busses = nullptr;
    int lockDepth = 0;
    bool refused = false;
    bool dsd = false;
    bool running = true;
    XSTATUS rateStatus = XSTATUS_SUCCESS;
    XSTATUS controlStatus = XSTATUS_SUCCESS;
    u32 startSkip = 0;
    int ksUsers = 0;
    int filterCreationsQueued = 0;
    std::vector<u32> rates;
    std::vector<bool> propagatedUnderLock;
    std::vector<ControlCall> controlCalls;

    // Zero unless a test sets a field before Bind; ARateTheFiltersCarryRecreatesThem sets
    // ksSampleRateControl.
    KsFilterDeviceValues values_{};

private:
    KSPIN_LOCK spinLock_;
    ChannelGroup stream_;
    ChannelGroup virtual_;
    SoundDeviceList soundDevices_;
};

// Copies the final status and Information into the Query given as context. Returning
// STATUS_MORE_PROCESSING_REQUIRED stops completion here, so Send may still call IoFreeIrp on the
// IRP.
NTSTATUS KsHostTest::Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* q = static_cast<Query*>(context);
    q->completed = irp->IoStatus.Status;
    q->information = irp->IoStatus.Information;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Each row spoils one part of an otherwise good request. The service must return that row's
// status, complete the IRP with the same status, leave HostInterface null and stay unbound. The
// last row checks that a refused request arriving with a status other than STATUS_NOT_SUPPORTED
// keeps that status.
TEST_F(KsHostTest, QueryInterfaceBindsOnlyTheExactRecord) {
    struct Row {
        const char* what;
        void (*change)(Query&);
        NTSTATUS status;
    } rows[] = {
        {"no interface type", [](Query& q) { q.noType = true; }, STATUS_INVALID_PARAMETER},
        {"no record", [](Query& q) { q.noRecord = true; }, STATUS_INVALID_PARAMETER},
        {"another interface", [](Query& q) { q.guid.Data1 ^= 1; }, STATUS_NOT_SUPPORTED},
        {"request size 40", [](Query& q) { q.size = 40; }, STATUS_NOT_SUPPORTED},
        {"request version 0x060A", [](Query& q) { q.version = 0x060A; }, STATUS_NOT_SUPPORTED},
        {"record size 56", [](Query& q) { q.record.Header.Size = 56; }, STATUS_NOT_SUPPORTED},
        {"record version 0x060C", [](Query& q) { q.record.Header.Version = 0x060C; }, STATUS_NOT_SUPPORTED},
        {"no callback object", [](Query& q) { q.record.CallbackInterface = nullptr; }, STATUS_NOT_SUPPORTED},
        {"arriving with another status", [](Query& q) {
             q.record.Header.Version = 1;
             q.arriving = STATUS_INVALID_DEVICE_REQUEST;
         }, STATUS_INVALID_DEVICE_REQUEST},
    };
    // A fresh Query per row, so no change carries over to the next row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Query q;
        q.record = GoodRecord();
        row.change(q);
        EXPECT_EQ(Send(q), row.status);
        EXPECT_EQ(q.completed, row.status);
        EXPECT_EQ(q.record.HostInterface, nullptr);
        EXPECT_FALSE(host->IsConnected());
    }
    // No refused request may push a diagnostic level.
    EXPECT_TRUE(propagatedUnderLock.empty());
    EXPECT_EQ(ks.CountOf(FakeKsCallback::Op::SetDiagnosticLevel), 0u);

    Query q;
    q.record = GoodRecord();
    ASSERT_EQ(Send(q), STATUS_SUCCESS);
    EXPECT_EQ(q.completed, STATUS_SUCCESS);
    // Information must be 0 after success, not the 0xABC Send preset.
    EXPECT_EQ(q.information, 0u);
    EXPECT_EQ(q.record.HostInterface, host.get());
    EXPECT_EQ(q.record.CallbackInterface, &ks);
    EXPECT_EQ(host->Callback(), &ks);
    // The level goes out while the driver mutex is held.
    EXPECT_EQ(propagatedUnderLock, (std::vector<bool>{true}));
    const auto calls = ks.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, FakeKsCallback::Op::SetDiagnosticLevel);
    EXPECT_EQ(calls[0].value, 7u);
    // The host pointer sits at byte 40 of the record.
    KsHostInterface* at40 = nullptr;
    std::memcpy(&at40, reinterpret_cast<const u8*>(&q.record) + 40, sizeof(at40));
    EXPECT_EQ(at40, host.get());
    EXPECT_EQ(at40->GetVersion(), 1547u);
}

// Connect only queues filter creation, once per call, so two calls queue two and the recorder
// holds no filter yet. CreateKsFilters then runs the work directly.
TEST_F(KsHostTest, ConnectCreatesFiltersAndReleaseForgetsThem) {
    Bind();
    EXPECT_EQ(host->Connect(), STATUS_SUCCESS);
    EXPECT_EQ(host->Connect(), STATUS_SUCCESS);
    EXPECT_EQ(filterCreationsQueued, 2);
    EXPECT_EQ(ks.FilterCount(), 0u) << "filters are made by the queued work";

    // A failed creation leaves the handle null and marks the sound device. The next successful
    // pass clears the mark, and filters are created in list order: speakers, then busses.
    ks.SetCreateFilterFailure(STATUS_INSUFFICIENT_RESOURCES);
    host->CreateKsFilters();
    EXPECT_EQ(speakers->filterHandle, nullptr);
    EXPECT_EQ(speakers->filterCreationFailed, 1);
    ks.SetCreateFilterFailure(0);
    host->CreateKsFilters();
    ASSERT_EQ(ks.FilterCount(), 2u);
    EXPECT_EQ(ks.FilterOwner(0), speakers->id);
    EXPECT_EQ(ks.FilterOwner(1), busses->id);
    EXPECT_EQ(speakers->filterHandle, ks.FilterHandle(0));
    EXPECT_EQ(speakers->filterCreationFailed, 0);
    EXPECT_EQ(ks.FilterBlob(0).ChannelCount, 4u);
    EXPECT_EQ(ks.FilterBlob(1).Flags & KS_FILTER_FLAG_JACK_DETECTION, 0u) << "virtual channels have no jacks";
    // Filters that exist are not made twice.
    host->CreateKsFilters();
    EXPECT_EQ(ks.FilterCount(), 2u);

    // Release drops the callback and forgets the handles without destroying the filters. A later
    // CreateKsFilters finds no driver and adds nothing, and a new Bind connects again.
    host->Release();
    EXPECT_EQ(speakers->filterHandle, nullptr);
    EXPECT_EQ(busses->filterHandle, nullptr);
    EXPECT_FALSE(host->IsConnected());
    EXPECT_EQ(ks.CountOf(FakeKsCallback::Op::DestroyFilter), 0u) << "the filters die with their driver";
    host->CreateKsFilters();
    EXPECT_EQ(ks.FilterCount(), 2u) << "nothing without a bound driver";
    // It may bind again.
    Bind();
    EXPECT_TRUE(host->IsConnected());
}

TEST_F(KsHostTest, OpenUndoesEveryStepOfAFailure) {
    Bind();
    KsPin* pin = ks.AddPin();
    // Set to a non-null value so each failing row shows the open wrote nullptr.
    KsStreamClient* client = reinterpret_cast<KsStreamClient*>(0x1);
    struct Row {
        const char* what;
        void (*arrange)(KsHostTest&);
        // An owner of 0 in a row means the speakers' own id.
        ULONG64 owner;
        NTSTATUS status;
    } rows[] = {
        {"DSD mode", [](KsHostTest& t) { t.dsd = true; }, 0, STATUS_UNSUCCESSFUL},
        {"no such sound device", [](KsHostTest&) {}, kUnknownOwner, STATUS_UNSUCCESSFUL},
        {"reservation refused", [](KsHostTest& t) { t.refused = true; }, 0, X(XSTATUS_IN_USE)},
        {"rate refused", [](KsHostTest& t) { t.rateStatus = XSTATUS_NOT_POSSIBLE; }, 0, X(XSTATUS_NOT_POSSIBLE)},
        {"engine not running in time", [](KsHostTest& t) { t.running = false; }, 0, X(XSTATUS_TIMEOUT)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a state in which the open would succeed, then arranges only its own
        // failure.
        dsd = refused = false;
        running = true;
        rateStatus = XSTATUS_SUCCESS;
        row.arrange(*this);
        EXPECT_EQ(host->OpenAudioStream(&client, row.owner != 0 ? row.owner : speakers->id, pin, 48000,
                                        KS_FORMAT_TYPE_PCM16, KS_PIN_FORMAT_PCM16),
                  row.status);
        // After every failure no client is returned, no driver user is counted and channel 0 holds
        // no user, so each step taken before the failure was undone.
        EXPECT_EQ(client, nullptr);
        EXPECT_EQ(ksUsers, 0);
        EXPECT_EQ(Channel(0)->ksUserCount, 0u);
    }
    // The successful open sets the rate once to 48000 and counts one driver user. Channel 3, the
    // speakers' last channel, then holds one user. Closing the stream brings both counts back to
    // 0.
    running = true;
    rates.clear();
    client = Open(speakers, pin);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(rates, (std::vector<u32>{48000}));
    EXPECT_EQ(ksUsers, 1);
    EXPECT_EQ(Channel(3)->ksUserCount, 1u);
    EXPECT_EQ(client->soundDevice, speakers);
    EXPECT_EQ(client->pin, pin);
    EXPECT_EQ(client->callback, &ks);
    host->CloseAudioStream(client);
    EXPECT_EQ(ksUsers, 0);
    EXPECT_EQ(Channel(3)->ksUserCount, 0u);
}

// The rows cover bad maps: a device count other than the speakers' 4, more stream than device
// channels, zero stream channels, an entry naming stream channel 2 of a 2-channel stream, an entry
// of -2, and entry 63 set while only 4 device channels exist. They also cover pin formats that are
// unknown or compressed on four channels. A refused start must leave no running client.
TEST_F(KsHostTest, StartChecksTheMapAndTheFormat) {
    Bind();
    KsStreamClient* client = Open(speakers, ks.AddPin());
    ASSERT_NE(client, nullptr);
    KsChannelMap wideEntry = Identity(4, 2);
    wideEntry.Map[3] = 2;
    KsChannelMap lowEntry = Identity(4, 2);
    lowEntry.Map[0] = -2;
    KsChannelMap lateEntry = Identity(4, 4);
    lateEntry.Map[63] = 4;
    struct Row {
        const char* what;
        KsChannelMap map;
        u32 format;
        NTSTATUS status;
    } rows[] = {
        {"device channels differ", Identity(2, 2), KS_PIN_FORMAT_PCM16, X(XSTATUS_INVALID_PARAMETER)},
        {"more stream than device channels", Identity(4, 5), KS_PIN_FORMAT_PCM16, X(XSTATUS_INVALID_PARAMETER)},
        {"no stream channel", Identity(4, 0), KS_PIN_FORMAT_PCM16, X(XSTATUS_INVALID_PARAMETER)},
        {"an entry past the stream", wideEntry, KS_PIN_FORMAT_PCM16, X(XSTATUS_INVALID_PARAMETER)},
        {"an entry below -1", lowEntry, KS_PIN_FORMAT_PCM16, X(XSTATUS_INVALID_PARAMETER)},
        {"an entry beyond the device channels", lateEntry, KS_PIN_FORMAT_PCM16, X(XSTATUS_INVALID_PARAMETER)},
        {"pin format 7", Identity(4, 4), 7, STATUS_UNSUCCESSFUL},
        {"AC-3 on four channels", Identity(4, 4), KS_PIN_FORMAT_AC3, STATUS_UNSUCCESSFUL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The pin format is set on the client directly, so each row tests only what start does
        // with it.
        client->pinFormatCode = row.format;
        EXPECT_EQ(host->StartAudioStream(client, &row.map), row.status);
        EXPECT_TRUE(speakers->runningClients.IsEmpty());
    }
    client->pinFormatCode = KS_PIN_FORMAT_PCM16;
    // One PCM16 stream channel gives a 2-byte frame (1 × 2), which is what frameSize is checked
    // against.
    const KsChannelMap mono = Identity(4, 1);
    ASSERT_EQ(host->StartAudioStream(client, &mono), STATUS_SUCCESS);
    EXPECT_EQ(speakers->FirstRunning(), client);
    EXPECT_EQ(client->frameSize, 2u);
    EXPECT_EQ(client->skipping, 0);
    // A second start of a running client is rejected instead of adding it twice.
    EXPECT_EQ(host->StartAudioStream(client, &mono), X(XSTATUS_REJECTED)) << "already running";
    host->StopAudioStream(client);
    EXPECT_TRUE(speakers->runningClients.IsEmpty());
    // A start skip makes the first reads silent.
    startSkip = 20;
    ASSERT_EQ(host->StartAudioStream(client, &mono), STATUS_SUCCESS);
    EXPECT_EQ(client->skipping, 1);
    EXPECT_EQ(client->skipInterval, 20u);
    host->CloseAudioStream(client);
    EXPECT_TRUE(speakers->runningClients.IsEmpty());
}

// With four PCM16 channels a frame is 4 × 2 = 8 bytes, so each 16-byte buffer holds two frames.
// Twelve reads are three frames: both frames of the 0x22 buffer, which completes, and one frame of
// the 0x33 buffer.
TEST_F(KsHostTest, StopAndCloseGiveBackWhatWasNotConsumed) {
    Bind();
    KsPin* pin = ks.AddPin();
    KsStreamClient* client = Open(speakers, pin);
    const KsChannelMap map = Identity(4, 4);
    ASSERT_EQ(host->StartAudioStream(client, &map), STATUS_SUCCESS);
    // Two frames of 8 bytes: the first buffer is played whole, the second
    // only half when the stream stops.
    ks.QueueFrame(pin, std::vector<UCHAR>(16, 0x22));
    ks.QueueFrame(pin, std::vector<UCHAR>(16, 0x33));
    for (u32 i = 0; i < 8 + 4; ++i) client->ReadSample(i % 4, client->q31Read);
    EXPECT_EQ(ks.CompletedFrames(pin).size(), 1u);
    ASSERT_TRUE(client->HoldsBuffer());
    // Stop gives back the held buffer with 0 bytes used. The recorder lends it again, so one frame
    // is queued and the half-read data is not lost.
    host->StopAudioStream(client);
    EXPECT_FALSE(client->HoldsBuffer());
    EXPECT_EQ(ks.QueuedFrames(pin), 1u) << "the half-played frame is lent again";
    const auto calls = ks.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().op, FakeKsCallback::Op::ReleaseBuffer);
    EXPECT_EQ(calls.back().bytesUsed, 0u);
    // Started again, the frame comes back; close returns it once more.
    ASSERT_EQ(host->StartAudioStream(client, &map), STATUS_SUCCESS);
    // The restart reads the 0x33 buffer from its start: PCM16 0x3333 becomes Q31 0x33330000. Close
    // returns the buffer again with 0 bytes, so the only completed frame is still the 0x22 one.
    EXPECT_EQ(client->ReadSample(0, client->q31Read), 0x33330000);
    host->CloseAudioStream(client);
    EXPECT_EQ(ks.Calls().back().bytesUsed, 0u);
    EXPECT_FALSE(ks.IsLent(pin));
    EXPECT_EQ(ks.CompletedFrames(pin).size(), 1u);
    EXPECT_EQ(ksUsers, 0);
}

TEST_F(KsHostTest, VolumeAndMuteSlots) {
    Bind();
    const ULONG64 id = speakers->id;
    LONG volume = 0;
    UCHAR mute = 0;
    // The master and channel 0 share control record 0.
    ASSERT_EQ(host->SetVolume(id, -1, -512), STATUS_SUCCESS);
    EXPECT_EQ(speakers->controls[0].lastVolumeSet, -512);
    ASSERT_EQ(host->SetVolume(id, 0, -768), STATUS_SUCCESS);
    EXPECT_EQ(speakers->controls[0].lastVolumeSet, -768);
    // Channel 3 reads -256 × 3 = -768 from GetCorrectedChannelVolume, and the read is stored in
    // that channel's record.
    ASSERT_EQ(host->GetVolume(id, 3, &volume), STATUS_SUCCESS);
    EXPECT_EQ(volume, -768);
    EXPECT_EQ(speakers->controls[3].lastVolumeRead, -768);
    // 0x101 reaches the device and the record as 1.
    ASSERT_EQ(host->SetMute(id, 2, 0x101), STATUS_SUCCESS);
    EXPECT_EQ(speakers->controls[2].lastMuteSet, 1);
    ASSERT_EQ(host->GetMute(id, 1, &mute), STATUS_SUCCESS);
    EXPECT_EQ(mute, 1);
    // All calls go out with input false, since the speakers are a render device.
    const std::vector<ControlCall> expected{{"set volume", false, -1, -512},
                                            {"set volume", false, 0, -768},
                                            {"get volume", false, 3, 0},
                                            {"set mute", false, 2, 1},
                                            {"get mute", false, 1, 0}};
    EXPECT_EQ(controlCalls, expected);

    controlCalls.clear();
    // -2 is not a channel, and 4 is past the speakers' channels 0 to 3. Mute is refused on a
    // virtual channel, while the busses' master volume is allowed. An unknown owner fails, and of
    // these calls only the master volume read reaches the device.
    EXPECT_EQ(host->SetVolume(id, -2, 0), X(XSTATUS_NOT_SUPPORTED));
    EXPECT_EQ(host->SetVolume(id, 4, 0), X(XSTATUS_OBJECT_NOT_FOUND));
    EXPECT_EQ(host->GetMute(busses->id, 0, &mute), X(XSTATUS_NOT_SUPPORTED)) << "a virtual channel";
    EXPECT_EQ(host->GetVolume(busses->id, -1, &volume), STATUS_SUCCESS) << "the master of virtual channels";
    EXPECT_EQ(host->SetMute(kUnknownOwner, 0, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(controlCalls.size(), 1u);
    // A failed device call records nothing.
    controlStatus = XSTATUS_DEVICE_REMOVED;
    EXPECT_EQ(host->SetVolume(id, 1, -1024), X(XSTATUS_DEVICE_REMOVED));
    EXPECT_EQ(speakers->controls[1].lastVolumeSet, 0);

    ULONG rate = 0;
    // The rate comes from KsSampleRate, whatever owner is given.
    EXPECT_EQ(host->GetSampleRate(0, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(host->SetStreamFormat(id, 48000, KS_FORMAT_TYPE_PCM24, KS_PIN_FORMAT_PCM24_PACKED), STATUS_SUCCESS);
    EXPECT_EQ(host->SetStreamFormat(id, 96000, KS_FORMAT_TYPE_PCM24, KS_PIN_FORMAT_PCM24_PACKED),
              X(XSTATUS_NOT_POSSIBLE));
    EXPECT_EQ(host->SetStreamFormat(kUnknownOwner, 48000, KS_FORMAT_TYPE_PCM24, KS_PIN_FORMAT_PCM24_PACKED), STATUS_UNSUCCESSFUL);
    // A driver user on one of the speakers' channels makes a compressed format change return
    // XSTATUS_IN_USE. The count is reset so TearDown does not find it set.
    Channel(1)->ksUserCount = 1;
    EXPECT_EQ(host->SetStreamFormat(id, 48000, KS_FORMAT_TYPE_AC3, KS_PIN_FORMAT_AC3), X(XSTATUS_IN_USE));
    Channel(1)->ksUserCount = 0;
}

TEST_F(KsHostTest, ARateTheFiltersCarryRecreatesThem) {
    // With ksSampleRateControl 2 the filters name the current rate in their reference string and
    // carry only that rate, so a rate change needs new filters.
    values_.ksSampleRateControl = 2;
    Bind();
    host->CreateKsFilters();
    ASSERT_EQ(ks.FilterCount(), 2u);
    EXPECT_EQ(std::u16string(ks.FilterBlob(0).ReferenceString), u"pcm_out_01_c_00_48000");
    KsPin* pin = ks.AddPin();
    KsStreamClient* client = Open(speakers, pin);
    const KsChannelMap map = Identity(4, 4);
    ASSERT_EQ(host->StartAudioStream(client, &map), STATUS_SUCCESS);
    // One read makes the client hold a buffer, and ClearCalls then lets the destroy sequence be
    // checked alone.
    ks.QueueFrame(pin, std::vector<UCHAR>(64, 5));
    client->ReadSample(0, client->q31Read);
    ks.ClearCalls();

    // Before the change: the held buffer goes back, then both filters go.
    host->DestroyKsFilters();
    const auto calls = ks.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, FakeKsCallback::Op::ReleaseBuffer);
    EXPECT_EQ(calls[0].bytesUsed, 0u);
    EXPECT_EQ(calls[1].op, FakeKsCallback::Op::DestroyFilter);
    EXPECT_EQ(calls[2].op, FakeKsCallback::Op::DestroyFilter);
    EXPECT_EQ(ks.LiveFilterCount(), 0u);
    ASSERT_EQ(afc->SetSampleRate(44100), XSTATUS_SUCCESS);
    // FilterCount counts every filter ever made, so the new pair are filters 2 and 3. Filter 2
    // names 44100 and lists it as its single rate.
    host->CreateKsFilters();
    ASSERT_EQ(ks.FilterCount(), 4u);
    EXPECT_EQ(std::u16string(ks.FilterBlob(2).ReferenceString), u"pcm_out_01_c_00_44100");
    EXPECT_EQ(ks.FilterBlob(2).Formats[0].RateCount, 1u);
    EXPECT_EQ(ks.FilterBlob(2).Formats[0].Rates[0], 44100u);
    // The stream was taken off the old filter; it may start on the new one.
    EXPECT_TRUE(speakers->runningClients.IsEmpty());
    ASSERT_EQ(host->StartAudioStream(client, &map), STATUS_SUCCESS);
    host->CloseAudioStream(client);
}

TEST_F(KsHostTest, JackStateAndMidiSlots) {
    Bind();
    // The blob must be filled first, since jack lookups go through it.
    speakers->FillKsFilterBlob(&speakers->filterBlob);
    // The model device answers the jack request with this data. Jack 1 reads connected, while jack
    // 2 is refused and still writes 0 into the result.
    device.Cur(0x03, 2, 0, {1, 0x08, 0, 0, 0, 0});
    UCHAR connected = 9;
    EXPECT_EQ(host->GetJackState(speakers->id, 1, &connected), STATUS_SUCCESS);
    EXPECT_EQ(connected, 1);
    connected = 9;
    EXPECT_EQ(host->GetJackState(speakers->id, 2, &connected), X(XSTATUS_INVALID_INDEX));
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(host->GetJackState(kUnknownOwner, 0, &connected), STATUS_UNSUCCESSFUL);

    // Preset so the failed open must write nullptr. Without a MIDI port, open fails, start rejects
    // a null stream, and the other MIDI calls accept null.
    KsMidiStream* midi = reinterpret_cast<KsMidiStream*>(0x1);
    EXPECT_EQ(host->OpenMidiStream(&midi, speakers->id, ks.AddPin()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(midi, nullptr);
    EXPECT_EQ(host->StartMidiStream(nullptr), X(XSTATUS_REJECTED));
    host->StopMidiStream(nullptr);
    host->KickMidiOutput(nullptr);
    host->CloseMidiStream(nullptr);
}

TEST_F(KsHostTest, AClosingHostClosesItsStreams) {
    Bind();
    KsPin* pin = ks.AddPin();
    KsStreamClient* client = Open(speakers, pin);
    const KsChannelMap map = Identity(4, 2);
    ASSERT_EQ(host->StartAudioStream(client, &map), STATUS_SUCCESS);
    ks.QueueFrame(pin, std::vector<UCHAR>(64, 1));
    client->ReadSample(0, client->q31Read);
    // Destroying the service with a stream running and a buffer held stops the stream, returns the
    // buffer to the driver and removes the driver user.
    host.reset();
    EXPECT_TRUE(speakers->runningClients.IsEmpty());
    EXPECT_FALSE(ks.IsLent(pin));
    EXPECT_EQ(ksUsers, 0);
}

}  // namespace
