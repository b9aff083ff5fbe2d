/*
 * A recording host implementation and the driver test fixture. Each host operation notes its name
 * under a mutex, stores what it was called with in public fields, and answers with the status and
 * values the test set beforehand. Stream stop and close hand a held buffer back through the
 * driver's callback, and the two Hold slots can block a MIDI call on kernel events. The fixture
 * builds a fresh machine with the driver installed on each SetUp; PlugChild must come before
 * Create, since callback_ is captured by the PDO's interface-query hook. TearDown shuts the
 * machine down and fails on the first leak it reports.
 */
#include "ks_test_support.h"

#include <algorithm>
#include <cstring>

#include "ks_driver.h"

namespace kstest {

// ---------------------------------------------------------------------------
// FakeKsHost

std::vector<std::string> FakeKsHost::Calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    // Returns a copy taken under the lock, so later Note calls don't change what the caller holds.
    return calls_;
}

int FakeKsHost::Count(const std::string& name) const {
    std::lock_guard<std::mutex> g(mutex_);
    // Exact name match, so "KickMidiOutput returns" is counted apart from "KickMidiOutput".
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
}

void FakeKsHost::Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.clear();
}

void FakeKsHost::Note(const char* name) {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.emplace_back(name);
}

ULONG FakeKsHost::GetVersion() {
    Note("GetVersion");
    return version;
}
void FakeKsHost::Release() { Note("Release"); }
NTSTATUS FakeKsHost::Connect() {
    Note("Connect");
    return connectStatus;
}
NTSTATUS FakeKsHost::GetSampleRate(ULONG64 owner, ULONG* rate) {
    Note("GetSampleRate");
    lastOwner = owner;
    *rate = sampleRate;
    return sampleRateStatus;
}
NTSTATUS FakeKsHost::SetStreamFormat(ULONG64 owner, ULONG rate, ULONG sampleType, ULONG formatCode) {
    Note("SetStreamFormat");
    lastOwner = owner;
    lastFormat = {rate, sampleType, formatCode};
    // Because of the rate != 0 test, a refusedRate of 0 never refuses. A matching rate beats
    // setStreamFormatStatus: refusedRate 44100 and rate 44100 give STATUS_UNSUCCESSFUL.
    if (rate != 0 && rate == refusedRate) return STATUS_UNSUCCESSFUL;
    return setStreamFormatStatus;
}
NTSTATUS FakeKsHost::OpenAudioStream(KsStreamClient** stream, ULONG64 owner, KsPin* p, ULONG rate, ULONG sampleType,
                                     ULONG formatCode) {
    Note("OpenAudioStream");
    lastOwner = owner;
    lastOpenFormat = {rate, sampleType, formatCode};
    pin = p;
    *stream = openAudioStatus == STATUS_SUCCESS ? reinterpret_cast<KsStreamClient*>(&stream_) : nullptr;
    return openAudioStatus;
}
void FakeKsHost::ReturnHeld() {
    // Does nothing until the test has placed a buffer in held and the query has supplied a
    // callback.
    if (held == nullptr || callback == nullptr) return;
    KsStreamBuffer* buffer = held;
    // held is cleared before the callback, so a buffer cannot be returned twice through stop and
    // close.
    held = nullptr;
    // Handed back empty, with zero bytes used.
    buffer->BytesUsed = 0;
    callback->ReleaseBuffer(pin, buffer);
}
void FakeKsHost::CloseAudioStream(KsStreamClient*) {
    Note("CloseAudioStream");
    ReturnHeld();
}
NTSTATUS FakeKsHost::StartAudioStream(KsStreamClient*, const KsChannelMap* map) {
    Note("StartAudioStream");
    lastMap = *map;
    return startAudioStatus;
}
void FakeKsHost::StopAudioStream(KsStreamClient*) {
    Note("StopAudioStream");
    ReturnHeld();
}
NTSTATUS FakeKsHost::GetVolume(ULONG64 owner, LONG channel, LONG* v) {
    Note("GetVolume");
    lastOwner = owner;
    lastChannel = channel;
    *v = volume;
    return controlStatus;
}
NTSTATUS FakeKsHost::SetVolume(ULONG64 owner, LONG channel, LONG v) {
    Note("SetVolume");
    lastOwner = owner;
    lastChannel = channel;
    lastValue = v;
    return controlStatus;
}
NTSTATUS FakeKsHost::GetMute(ULONG64 owner, LONG channel, UCHAR* m) {
    Note("GetMute");
    lastOwner = owner;
    lastChannel = channel;
    *m = mute;
    return controlStatus;
}
NTSTATUS FakeKsHost::SetMute(ULONG64 owner, LONG channel, ULONG m) {
    Note("SetMute");
    lastOwner = owner;
    lastChannel = channel;
    lastValue = static_cast<LONG>(m);
    return controlStatus;
}
NTSTATUS FakeKsHost::GetJackState(ULONG64 owner, ULONG jack, UCHAR* c) {
    Note("GetJackState");
    lastOwner = owner;
    *c = jack < 32 && (jacksConnected >> jack) & 1 ? 1 : 0;
    return jackStatus;
}
NTSTATUS FakeKsHost::OpenMidiStream(KsMidiStream** stream, ULONG64 owner, KsPin* p) {
    Note("OpenMidiStream");
    lastOwner = owner;
    pin = p;
    *stream = openMidiStatus == STATUS_SUCCESS ? reinterpret_cast<KsMidiStream*>(&stream_) : nullptr;
    return openMidiStatus;
}
void FakeKsHost::CloseMidiStream(KsMidiStream*) {
    Note("CloseMidiStream");
    // Waits first (when asked) and only then returns the held buffer.
    HoldIfAsked(closeMidiHold, "CloseMidiStream");
    ReturnHeld();
}
NTSTATUS FakeKsHost::StartMidiStream(KsMidiStream*) {
    Note("StartMidiStream");
    return startMidiStatus;
}
void FakeKsHost::StopMidiStream(KsMidiStream*) {
    Note("StopMidiStream");
    ReturnHeld();
}
void FakeKsHost::KickMidiOutput(KsMidiStream*) {
    Note("KickMidiOutput");
    HoldIfAsked(kickHold, "KickMidiOutput");
}

void FakeKsHost::HoldIfAsked(const Hold& hold, const char* name) {
    if (hold.release == nullptr) return;
    // Works on a copy, so the test may reset the hold while this call waits.
    const Hold h = hold;
    const KIRQL irql = KeGetCurrentIrql();
    // An unbounded kernel wait needs a low IRQL, so a call made at DISPATCH_LEVEL drops to
    // PASSIVE_LEVEL here and is raised back after the release.
    if (irql > PASSIVE_LEVEL) KeLowerIrql(PASSIVE_LEVEL);
    // Signalled before the wait, so the test knows the call is inside and blocked.
    if (h.entered != nullptr) KeSetEvent(h.entered, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(h.release, Executive, KernelMode, FALSE, nullptr);
    if (irql > PASSIVE_LEVEL) {
        KIRQL passive;
        KeRaiseIrql(irql, &passive);
    }
    Note((std::string(name) + " returns").c_str());
}

// ---------------------------------------------------------------------------
// Blobs

std::u16string Numbered(const char16_t* prefix, int n, const char16_t* suffix) {
    std::u16string text(prefix);
    // Example: (u"proposed_", 3) gives u"proposed_3".
    text.append(simreg::ToU16(std::to_string(n))).append(suffix);
    return text;
}

KsFilterBlob MakeBlob(ULONG kind, ULONG direction, const std::u16string& reference, ULONG channels, ULONG flags,
                      const std::u16string& name) {
    KsFilterBlob blob{};
    blob.Kind = kind;
    blob.Direction = direction;
    // The string is copied without a terminator; the zeroed blob supplies one only while the text
    // is shorter than the array.
    std::copy(reference.begin(), reference.end(), blob.ReferenceString);
    std::copy(name.begin(), name.end(), blob.FriendlyName);
    blob.ChannelCount = channels;
    blob.Flags = flags;
    for (ULONG c = 0; c < KS_FILTER_MAX_CHANNELS; ++c) {
        // Each channel's range differs: channel 2 gets a minimum of -96 dB minus 2/65536, a
        // maximum of 2 dB and a step of 0.5 dB, all in 1/65536 dB.
        blob.VolumeRanges[c] = {-96 * 65536 - static_cast<LONG>(c), static_cast<LONG>(c) * 65536, 32768};
    }
    return blob;
}

// ---------------------------------------------------------------------------
// Fixture

void KsDriverTest::SetUp() {
    host_.Clear();
    host_.version = KS_HOST_INTERFACE_VERSION;
    host_.connectStatus = STATUS_SUCCESS;
    // By default the PDO answers the query with the full host.
    answer_ = Answer::Host;
    child_ = nullptr;
    usbDevice_ = nullptr;
    callback_ = nullptr;
    queriedRecord_.clear();
    // A fresh machine for each test; the driver is bound to kChildId, so plugging the child starts
    // it.
    machine_ = std::make_unique<sim::Machine>();
    sim::DriverService service;
    service.name = u"nembraks";
    service.entry = KsDriverEntry;
    service.hardwareIds = {kChildId};
    machine_->InstallDriver(service);
}

void KsDriverTest::TearDown() {
    // machine_ is null only if SetUp stopped before creating it.
    if (machine_ == nullptr) return;
    const std::vector<std::string> leaks = machine_->Shutdown();
    // Only the first leak is printed.
    EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? std::string() : leaks.front());
    machine_.reset();
}

PDEVICE_OBJECT KsDriverTest::PlugChild() {
    sim::SimBusDeviceConfig config;
    config.deviceId = kChildId;
    config.instanceId = u"QA6-000123";
    config.hardwareIds = {kChildId};
    config.queryInterface = [this](PIO_STACK_LOCATION stack, NTSTATUS* status) {
        const auto& q = stack->Parameters.QueryInterface;
        // Any other interface query is left unanswered.
        if (q.InterfaceType == nullptr || !IsEqualGUID(*q.InterfaceType, GUID_KS_HOST_INTERFACE)) return false;
        auto* record = reinterpret_cast<KsHostInterfaceRecord*>(q.Interface);
        const auto* bytes = reinterpret_cast<const UCHAR*>(record);
        // The record's bytes are taken before the answer changes it.
        queriedRecord_.assign(bytes, bytes + sizeof(KsHostInterfaceRecord));
        queriedSize_ = q.Size;
        queriedVersion_ = q.Version;
        queriedSpecificData_ = q.InterfaceSpecificData != nullptr;
        // The callback is captured for every answer, even Nobody, and the host gets it too so it
        // can return held buffers.
        callback_ = record->CallbackInterface;
        host_.callback = callback_;
        switch (answer_) {
        case Answer::Nobody:
            return false;
        case Answer::SuccessWithoutHost:
            *status = STATUS_SUCCESS;
            return true;
        case Answer::Host:
            record->HostInterface = &host_;
            *status = STATUS_SUCCESS;
            return true;
        }
        return false;
    };
    child_ = machine_->Bus().Plug(config);
    return child_;
}

PDEVICE_OBJECT KsDriverTest::PlugUsbDevice() {
    sim::SimBusDeviceConfig config;
    config.deviceId = kUsbDeviceId;
    config.instanceId = std::u16string(u"2");
    config.hardwareIds = {kUsbDeviceId};
    config.location = u"Simulated bus slot 2";
    usbDevice_ = machine_->Bus().Plug(config);
    return usbDevice_;
}

std::u16string KsDriverTest::UsbDeviceKey() const {
    std::u16string key = simreg::kEnum;
    key.append(u"\\").append(kUsbDeviceId).append(u"\\2\\Device Parameters");
    return key;
}

KsDeviceContext* KsDriverTest::Context() const {
    // Null until the query has delivered a callback.
    return callback_ != nullptr ? KsDeviceContext::FromCallback(callback_) : nullptr;
}

KsFilter* KsDriverTest::Create(const KsFilterBlob& blob, ULONG64 owner) {
    KsFilter* filter = nullptr;
    // EXPECT rather than ASSERT, so on failure the caller receives a null filter and goes on.
    EXPECT_EQ(callback_->CreateFilter(&filter, owner, &blob), STATUS_SUCCESS);
    return filter;
}

simks::Object KsDriverTest::Open(const std::u16string& reference) {
    simks::Object filter;
    EXPECT_EQ(simks::OpenFilter(child_, reference, &filter), STATUS_SUCCESS);
    return filter;
}

std::vector<KsDriverTest::Interface> KsDriverTest::ChildInterfaces() const {
    std::vector<Interface> out;
    for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
        // Only interfaces registered on the child's PDO.
        if (r.pdo != child_) continue;
        out.push_back({simpnp::GuidText(r.classGuid), r.referenceString, r.symbolicLink, r.enabled});
    }
    return out;
}

// Control\DeviceClasses\{class}\##?#<link after "\??\", backslashes as "\#">\Device Parameters
std::u16string KsDriverTest::InterfaceKey(const std::u16string& link, const std::u16string& classGuid) {
    std::u16string key = simreg::kMachineSystem;
    key.append(u"\\Control\\DeviceClasses\\").append(classGuid).append(u"\\##?#");
    for (std::size_t i = 4; i < link.size(); ++i) {
        key.push_back(link[i]);
        if (link[i] == u'\\') key.push_back(u'#');
    }
    key.append(u"\\Device Parameters");
    return key;
}

}  // namespace kstest
