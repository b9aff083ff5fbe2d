// The device's power walk over the pins of every open filter instance:
// leaving D0 stops and closes every pin, coming back reopens acquired and
// paused pins and restarts running ones; the pin operations run without the
// kernel-streaming device mutex, because they call nembra, which may be
// waiting for that mutex under its own driver-wide mutex.
#include <string>
#include <vector>

#include "ks_test_support.h"

using namespace kstest;

namespace {

// A pin that logs its operations and, in each, waits for another thread to
// take and give back the device mutex: were the walk holding it, the machine
// would stop on the deadlock.
class ProbePin final : public KsPin {
public:
    ProbePin(PKSPIN ksPin, KsFilterContext* filter, KSSTATE state, const char* name, PKSDEVICE device,
             std::vector<std::string>* log, bool probe = true)
        : KsPin(ksPin, filter), name_(name), device_(device), log_(log), probe_(probe) {
        m_lastState = state;
    }
    ~ProbePin() override { UnlinkFromFilter(); }

    NTSTATUS SetDataFormat(PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE*, const KSATTRIBUTE_LIST*) override {
        return STATUS_SUCCESS;
    }
    NTSTATUS Process() override { return STATUS_PENDING; }
    void Reset() override {}
    NTSTATUS SetDeviceState(KSSTATE, KSSTATE) override { return STATUS_SUCCESS; }
    KsStreamBuffer* GetBuffer() override { return nullptr; }
    void ReleaseBuffer(KsStreamBuffer*) override {}
    bool Acquire() override { return Note("Acquire"), true; }
    bool Run() override { return Note("Run"), true; }
    void Stop() override { Note("Stop"); }
    void Close() override { Note("Close"); }

private:
    void Note(const char* op) {
        if (probe_) Probe();
        log_->push_back(std::string(name_) + ":" + op);
    }
    void Probe() {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PKSDEVICE device = device_;
        simk::StartSystemThread(
            [device, &done] {
                KsAcquireDevice(device);
                KsReleaseDevice(device);
                KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
            },
            "device mutex probe");
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }

    const char* name_;
    PKSDEVICE device_;
    std::vector<std::string>* log_;
    bool probe_;
};

TEST_F(KsDriverTest, PowerWalkStopsEveryPinAndRestoresThemByStateOutsideTheDeviceMutex) {
    PDEVICE_OBJECT pdo = PlugChild();
    ASSERT_EQ(machine_->Node(pdo)->state, sim::NodeState::Started);
    KsFilter* speakers = Create(MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"speakers"));
    KsFilter* midi = Create(MakeBlob(KS_FILTER_KIND_MIDI, 0, u"midi", 0, KS_FILTER_FLAG_MIDI_SHARED), 2);
    simks::Object first = Open(u"speakers");
    simks::Object second = Open(u"midi");
    PKSDEVICE device = Context()->Device();

    // The filter-instance contexts of the two open filters.
    auto instanceOf = [device](KsFilter* filter) {
        KsAcquireDevice(device);
        auto* instance = static_cast<PKSFILTER>(KsGetFirstChild(filter->Factory()));
        KsReleaseDevice(device);
        return instance != nullptr ? ContextAs<KsFilterContext>(instance->Context, kKsFilterContextKind) : nullptr;
    };
    KsFilterContext* a = instanceOf(speakers);
    KsFilterContext* b = instanceOf(midi);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    std::vector<std::string> log;
    ProbePin* pins[] = {
        NewKsObject<ProbePin>(kContextTag, nullptr, a, KSSTATE_RUN, "run", device, &log),
        NewKsObject<ProbePin>(kContextTag, nullptr, a, KSSTATE_STOP, "stop", device, &log),
        NewKsObject<ProbePin>(kContextTag, nullptr, b, KSSTATE_PAUSE, "pause", device, &log),
        NewKsObject<ProbePin>(kContextTag, nullptr, b, KSSTATE_ACQUIRE, "acquire", device, &log),
    };
    EXPECT_EQ(a->Pins().first, pins[0]);
    EXPECT_EQ(a->Pins().last, pins[1]);

    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(log, (std::vector<std::string>{"run:Stop", "run:Close", "stop:Stop", "stop:Close", "pause:Stop",
                                             "pause:Close", "acquire:Stop", "acquire:Close"}));
    log.clear();
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(log, (std::vector<std::string>{"run:Acquire", "run:Run", "pause:Acquire", "acquire:Acquire"}));
    EXPECT_TRUE(host_.Calls() == (std::vector<std::string>{"GetVersion", "Connect"})) << "the stack saw no change";

    // Pins leave their lists as they go.
    delete pins[1];
    EXPECT_EQ(a->Pins().first, pins[0]);
    EXPECT_EQ(a->Pins().last, pins[0]);
    delete pins[0];
    EXPECT_EQ(a->Pins().first, nullptr);
    delete pins[2];
    delete pins[3];
    simks::Close(&first);
    simks::Close(&second);
}

// More pins than the walk keeps on its stack: every one is still stopped
// and restored, also while the driver's pool refuses every allocation.
TEST_F(KsDriverTest, PowerWalkReachesEveryPinOfAManyInstanceFilter) {
    PlugChild();
    KsFilter* midi = Create(MakeBlob(KS_FILTER_KIND_MIDI, 1, u"midi_out", 0, KS_FILTER_FLAG_MIDI_SHARED));
    simks::Object open = Open(u"midi_out");
    PKSDEVICE device = Context()->Device();
    KsAcquireDevice(device);
    auto* instance = static_cast<PKSFILTER>(KsGetFirstChild(midi->Factory()));
    KsReleaseDevice(device);
    auto* context = ContextAs<KsFilterContext>(instance->Context, kKsFilterContextKind);
    ASSERT_NE(context, nullptr);
    std::vector<std::string> log;
    std::vector<ProbePin*> pins;
    for (int i = 0; i < 150; ++i) {
        pins.push_back(NewKsObject<ProbePin>(kContextTag, nullptr, context, KSSTATE_RUN, "p", device, &log, false));
    }
    for (bool poolFails : {false, true}) {
        SCOPED_TRACE(poolFails ? "the pool fails" : "the pool answers");
        if (poolFails) simk::InjectPoolFault(kContextTag, 0, 1000);
        log.clear();
        ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
        EXPECT_EQ(log.size(), 300u);
        log.clear();
        ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
        EXPECT_EQ(log.size(), 300u);
        simk::ClearFaults();
    }
    for (ProbePin* pin : pins) delete pin;
    simks::Close(&open);
}

}  // namespace
