// The device's kernel-streaming side: what the host interface of its
// kernel-streaming child and its sound devices need of the device, the
// sound devices of the current profiles (or the engine's defaults), and the
// filter-creation work item that a connecting kernel-streaming driver
// queues.
#include <errors.h>
#include <registry.h>

#include "driver_object.h"
#include "ziv_iduro_device.h"

namespace {

// The format whose channels a direction's sound devices name: the IEC twin
// while the direction runs its compressed format (not in DSD mode), else
// the current format.
AsStreamFormat* SoundDeviceFormatOf(AudioFunctionController& af, bool in) {
    AsStreamFormat* f = af.CurrentFormat(in);
    if (f != nullptr && !af.DsdMode() && af.Iec61937Mode(in) && f->IecTwin() != nullptr) return f->IecTwin();
    return f;
}

// Copies a terminated name of at most kSoundDeviceNameChars - 1 characters.
void CopyName(WCHAR* to, const WCHAR* from) {
    u32 i = 0;
    for (; from != nullptr && i + 1 < kSoundDeviceNameChars && from[i] != 0; ++i) to[i] = from[i];
    to[i] = 0;
}

}  // namespace

// ---- Sound devices ------------------------------------------------------------

XSTATUS ZivIduroDevice::CreateSoundDevices() {
    FW_PASSIVE_CODE();
    AsStreamFormat* inFormat = SoundDeviceFormatOf(m_audioFunction, true);
    AsStreamFormat* outFormat = SoundDeviceFormatOf(m_audioFunction, false);
    if (inFormat == nullptr && outFormat == nullptr) return 0;
    // The configuration reader opens the hardware key itself and builds the
    // defaults of a direction when no profile applies; a sound device that
    // fails is left out, so the enumeration's end status is not the
    // creation's.
    ReadSoundDeviceConfigs(Pdo(), true, &m_audioFunction, inFormat, this, m_deviceObject);
    ReadSoundDeviceConfigs(Pdo(), false, &m_audioFunction, outFormat, this, m_deviceObject);
    return 0;
}

void ZivIduroDevice::DeleteSoundDevices() {
    FW_PASSIVE_CODE();
    DestroyKsFilters();
    {
        KIRQL irql;
        KeAcquireSpinLock(DriverSpinLock(), &irql);
        m_streaming.ClearSoundDeviceBindings();
        KeReleaseSpinLock(DriverSpinLock(), irql);
    }
    while (auto* sd = static_cast<SoundDevice*>(m_streaming.soundDevices.PopFront())) {
        sd->~SoundDevice();
        ExFreePoolWithTag(sd, pooltag::kGeneral);
    }
}

void ZivIduroDevice::DestroyKsFilters() {
    FW_PASSIVE_CODE();
    Lock();
    const KsHostList& hosts = m_streaming.ksHosts;
    for (KsHostService* host = hosts.First(); host != nullptr; host = hosts.NextOf(host)) host->DestroyKsFilters();
    Unlock();
}

void ZivIduroDevice::CreateKsFilters() {
    FW_PASSIVE_CODE();
    Lock();
    const KsHostList& hosts = m_streaming.ksHosts;
    for (KsHostService* host = hosts.First(); host != nullptr; host = hosts.NextOf(host)) host->CreateKsFilters();
    m_midiPorts.CreateKsFilters();
    Unlock();
}

void ZivIduroDevice::CreateKsFiltersWorkItem(PDEVICE_OBJECT, void* context, void*) {
    static_cast<ZivIduroDevice*>(context)->CreateKsFilters();
}

void ZivIduroDevice::QueueKsFilterCreation() {
    // Without a work item the filters are not built; the connecting driver
    // is not told (it gets no filter to open).
    m_ksConnect.Queue(m_deviceObject, &CreateKsFiltersWorkItem, this, nullptr, DelayedWorkQueue);
}

void ZivIduroDevice::PropagateDiagnosticLevel() {
    ZivIduroDriver* driver = TheDriver();
    driver->PropagateDiagnosticLevel(driver->m_diagnosticLevel);
}

// ---- SoundDeviceConfigSink ------------------------------------------------------

u32 ZivIduroDevice::VirtualChannelCount(bool input) {
    return (input ? m_streaming.virtualInput : m_streaming.virtualOutput).ChannelCount();
}

XSTATUS ZivIduroDevice::AddSoundDevice(const SoundDeviceConfig& config) {
    SoundDevice* sd = NewPoolObject<SoundDevice>(pooltag::kGeneral, this, config);
    if (sd == nullptr) return XSTATUS_NO_MEMORY;
    m_streaming.soundDevices.Append(sd);
    return 0;
}

XSTATUS ZivIduroDevice::CreateDefaultSoundDevices(bool input) {
    XSTATUS status = 0;
    for (AudioIsoStream* s = m_streaming.FirstStream(); s != nullptr && status == 0; s = m_streaming.NextStream(s)) {
        if (s->type == (input ? kIsoStreamIn : kIsoStreamOut)) status = CreateDefaultSoundDevice(s->group, input);
    }
    if (status == 0) status = CreateDefaultSoundDevice(input ? m_streaming.virtualInput : m_streaming.virtualOutput, input);
    if (status != 0) {
        // No half set: every sound device of the engine goes.
        while (auto* sd = static_cast<SoundDevice*>(m_streaming.soundDevices.PopFront())) {
            sd->~SoundDevice();
            ExFreePoolWithTag(sd, pooltag::kGeneral);
        }
    }
    return status;
}

XSTATUS ZivIduroDevice::CreateDefaultSoundDevice(ChannelGroup& group, bool input) {
    if (group.First() == nullptr) return 0;
    SoundDeviceConfig config;
    config.Reset(input, group.layout.secondInterfaceNumber);
    bool anyVirtual = false;
    for (AudioChannel* c = group.First(); c != nullptr && config.channelCount < kSoundDeviceMaxChannels;
         c = group.Next(c)) {
        config.slots[config.channelCount++] = {static_cast<u8>(input ? 1 : 0), c->isVirtual,
                                               static_cast<u16>(c->identity.index)};
        anyVirtual = anyVirtual || c->IsVirtual();
    }
    const DefaultSoundDeviceSettings& defaults = input ? m_settings.defaultSoundDeviceIn : m_settings.defaultSoundDeviceOut;
    if (defaults.pinCategoryPresent != 0) {
        config.pinCategory = defaults.pinCategoryGuid;
        config.pinCategoryPresent = 1;
    }
    if (defaults.pinNamePresent != 0) {
        config.pinName = defaults.pinNameGuid;
        config.pinNamePresent = 1;
    }
    if (anyVirtual) {
        CopyName(config.displayName, input ? WIDE("Virtual Input") : WIDE("Virtual Output"));
    } else {
        WCHAR name[kSoundDeviceNameChars] = {};
        if (m_audioFunction.GetStreamTerminalName(input, name) == 0 && name[0] != 0) {
            name[kSoundDeviceNameChars - 1] = 0;
            CopyName(config.displayName, name);
        } else {
            CopyName(config.displayName, input ? WIDE("Audio Input") : WIDE("Audio Output"));
        }
    }
    return AddSoundDevice(config);
}

// ---- SoundDeviceHost -------------------------------------------------------------

const KsFilterDeviceValues& ZivIduroDevice::FilterDeviceValues() {
    KsFilterDeviceValues& v = m_ksFilterValues;
    const DeviceSettings& s = m_settings;
    v.disableIntersectHandler = s.disableIntersectHandler;
    v.rejectLowerChannelCount = s.rejectLowerChannelCount;
    v.disableProposedFormatIn = s.disableGetProposeDataFormatIn;
    v.disableProposedFormatOut = s.disableGetProposeDataFormatOut;
    v.proposedChannelCountIn = s.pcmChannelCountGetProposeDataFormatIn.value;
    v.proposedChannelCountInPresent = s.pcmChannelCountGetProposeDataFormatIn.present;
    v.proposedChannelCountOut = s.pcmChannelCountGetProposeDataFormatOut.value;
    v.proposedChannelCountOutPresent = s.pcmChannelCountGetProposeDataFormatOut.present;
    v.emulate16bitIn = s.emulate16bitFormatIn;
    v.emulate16bitOut = s.emulate16bitFormatOut;
    v.emulate24bitIn = s.emulate24bitFormatIn;
    v.emulate24bitOut = s.emulate24bitFormatOut;
    v.fxRegistrationMode = s.fxRegistrationMode;
    v.ksSampleRateControl = s.ksSampleRateControl;
    v.correctVolumeCharacteristic = s.correctVolumeCharacteristic;
    v.disableKsVolMuteIn = s.disableKsVolMuteIn;
    v.disableKsVolMuteOut = s.disableKsVolMuteOut;
    return v;
}

bool ZivIduroDevice::HasCompressedFormat(bool input) {
    AsStreamFormat* f = m_audioFunction.CurrentFormat(input);
    return f != nullptr && f->IecTwin() != nullptr;
}

XSTATUS ZivIduroDevice::SwitchCompressedFormat(bool input, bool on) {
    m_streaming.StopStreaming();
    m_streaming.DestroyStreamsAndChannels();
    m_audioFunction.SetIec61937Mode(input, on);
    const XSTATUS created = CreateAudioStreams();
    XSTATUS activated = 0;
    const u32 rate = m_audioFunction.CurrentRate();
    if (rate != 0) activated = m_streaming.ActivateStreaming(rate);
    return activated != 0 ? activated : created;
}

// ---- KsHostDevice ----------------------------------------------------------------

// Kernel streaming waits while the device runs DSD, and while ASIO clients
// are open on it when its ASIO instance does not share it with kernel
// streaming.
bool ZivIduroDevice::KsStreamingRefused() {
    if (m_audioFunction.DsdMode()) return true;
    return m_asio.current != nullptr && m_asio.current->ksSharing == 0 && m_openAsioClients > 0;
}

XSTATUS ZivIduroDevice::CheckSampleRateChange(u32 rate) {
    const u32 current = m_audioFunction.GetCurrentSampleRate();
    if (current != 0 && current == rate) return 0;
    DynamicArray<ULONG> rates;
    if (m_audioFunction.GetSupportedSampleRates(rates, m_audioFunction.DsdMode(), true) != 0 ||
        !rates.Contains(rate)) {
        return XSTATUS_INVALID_SAMPLE_RATE;
    }
    if (m_settings.disableSampleRateChangeThroughKs != 0) return XSTATUS_NOT_ALLOWED;
    if (m_streaming.asioUsers > 0) return XSTATUS_ASIO_IN_USE;
    if (m_streaming.ksUsers > 0) return XSTATUS_SOUND_DEVICE_IN_USE;
    return 0;
}

XSTATUS ZivIduroDevice::SetSampleRateFromKs(u32 rate) {
    const u32 current = m_audioFunction.GetCurrentSampleRate();
    if (current != 0 && current == rate) return 0;
    const XSTATUS check = CheckSampleRateChange(rate);
    if (check != 0) return check;
    m_streaming.StopStreaming();
    const XSTATUS set = SetSampleRateAndPersist(rate);
    XSTATUS activated = 0;
    const u32 now = m_audioFunction.CurrentRate();
    if (now != 0) activated = m_streaming.ActivateStreaming(now);
    NotifyHandles(1, 1, false);
    return set != 0 ? set : activated;
}

// The volume and mute path is in device_properties_volume.cpp.
