#include "ks_test_support.h"

#include <algorithm>
#include <cstring>

#include "ks_driver.h"

namespace kstest {

// ---------------------------------------------------------------------------
// FakeKsHost

std::vector<std::string> FakeKsHost::Calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
}

int FakeKsHost::Count(const std::string& name) const {
    std::lock_guard<std::mutex> g(mutex_);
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
NTSTATUS FakeKsHost::GetSampleRate(ULONG64, ULONG* rate) {
    Note("GetSampleRate");
    *rate = 48000;
    return STATUS_SUCCESS;
}
NTSTATUS FakeKsHost::SetStreamFormat(ULONG64, ULONG, ULONG, ULONG) {
    Note("SetStreamFormat");
    return STATUS_SUCCESS;
}
NTSTATUS FakeKsHost::OpenAudioStream(KsStreamClient** stream, ULONG64, KsPin*, ULONG, ULONG, ULONG) {
    Note("OpenAudioStream");
    *stream = nullptr;
    return STATUS_UNSUCCESSFUL;
}
void FakeKsHost::CloseAudioStream(KsStreamClient*) { Note("CloseAudioStream"); }
NTSTATUS FakeKsHost::StartAudioStream(KsStreamClient*, const KsChannelMap*) {
    Note("StartAudioStream");
    return STATUS_UNSUCCESSFUL;
}
void FakeKsHost::StopAudioStream(KsStreamClient*) { Note("StopAudioStream"); }
NTSTATUS FakeKsHost::GetVolume(ULONG64, LONG, LONG* v) {
    Note("GetVolume");
    *v = 0;
    return STATUS_SUCCESS;
}
NTSTATUS FakeKsHost::SetVolume(ULONG64, LONG, LONG) {
    Note("SetVolume");
    return STATUS_SUCCESS;
}
NTSTATUS FakeKsHost::GetMute(ULONG64, LONG, UCHAR* m) {
    Note("GetMute");
    *m = 0;
    return STATUS_SUCCESS;
}
NTSTATUS FakeKsHost::SetMute(ULONG64, LONG, ULONG) {
    Note("SetMute");
    return STATUS_SUCCESS;
}
NTSTATUS FakeKsHost::GetJackState(ULONG64, ULONG, UCHAR* c) {
    Note("GetJackState");
    *c = 1;
    return STATUS_SUCCESS;
}
NTSTATUS FakeKsHost::OpenMidiStream(KsMidiStream** stream, ULONG64, KsPin*) {
    Note("OpenMidiStream");
    *stream = nullptr;
    return STATUS_UNSUCCESSFUL;
}
void FakeKsHost::CloseMidiStream(KsMidiStream*) { Note("CloseMidiStream"); }
NTSTATUS FakeKsHost::StartMidiStream(KsMidiStream*) {
    Note("StartMidiStream");
    return STATUS_UNSUCCESSFUL;
}
void FakeKsHost::StopMidiStream(KsMidiStream*) { Note("StopMidiStream"); }
void FakeKsHost::KickMidiOutput(KsMidiStream*) { Note("KickMidiOutput"); }

// ---------------------------------------------------------------------------
// Blobs

std::u16string Numbered(const char16_t* prefix, int n, const char16_t* suffix) {
    std::u16string text(prefix);
    text.append(simreg::ToU16(std::to_string(n))).append(suffix);
    return text;
}

KsFilterBlob MakeBlob(ULONG kind, ULONG direction, const std::u16string& reference, ULONG channels, ULONG flags,
                      const std::u16string& name) {
    KsFilterBlob blob{};
    blob.Kind = kind;
    blob.Direction = direction;
    std::copy(reference.begin(), reference.end(), blob.ReferenceString);
    std::copy(name.begin(), name.end(), blob.FriendlyName);
    blob.ChannelCount = channels;
    blob.Flags = flags;
    for (ULONG c = 0; c < KS_FILTER_MAX_CHANNELS; ++c) {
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
    answer_ = Answer::Host;
    child_ = nullptr;
    usbDevice_ = nullptr;
    callback_ = nullptr;
    queriedRecord_.clear();
    machine_ = std::make_unique<sim::Machine>();
    sim::DriverService service;
    service.name = u"nembraks";
    service.entry = KsDriverEntry;
    service.hardwareIds = {kChildId};
    machine_->InstallDriver(service);
}

void KsDriverTest::TearDown() {
    if (machine_ == nullptr) return;
    const std::vector<std::string> leaks = machine_->Shutdown();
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
        if (q.InterfaceType == nullptr || !IsEqualGUID(*q.InterfaceType, GUID_KS_HOST_INTERFACE)) return false;
        auto* record = reinterpret_cast<KsHostInterfaceRecord*>(q.Interface);
        const auto* bytes = reinterpret_cast<const UCHAR*>(record);
        queriedRecord_.assign(bytes, bytes + sizeof(KsHostInterfaceRecord));
        queriedSize_ = q.Size;
        queriedVersion_ = q.Version;
        queriedSpecificData_ = q.InterfaceSpecificData != nullptr;
        callback_ = record->CallbackInterface;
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
    return callback_ != nullptr ? KsDeviceContext::FromCallback(callback_) : nullptr;
}

KsFilter* KsDriverTest::Create(const KsFilterBlob& blob, ULONG64 owner) {
    KsFilter* filter = nullptr;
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
