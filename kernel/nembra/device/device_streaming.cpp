// The device's streaming set-up: the streams and channels of the current
// stream formats, the streaming objects at start, their rebuild at power-up
// and the engine's view of the device.
#include <asio_config.h>
#include <channel_config.h>
#include <errors.h>
#include <registry.h>

#include "driver_object.h"
#include "ziv_iduro_device.h"

namespace {

// Interval of an endpoint in 125-microsecond units, by the endpoint's one
// rule (a high-speed bInterval is taken into 1..16; a full-speed bInterval
// whose shift runs out of the 32-bit word gives 0).
u32 EndpointInterval(const UsbEndpointDescriptor* endpoint, bool highSpeed) {
    return endpoint->IntervalUnits(highSpeed);
}

// The same interval in 64 bits, for comparing two endpoints: at full speed
// the 32-bit shift runs out for bInterval 30 to 32 (and 0), which must not
// make two different intervals look alike.
u64 WideEndpointInterval(const UsbEndpointDescriptor* endpoint, bool highSpeed) {
    if (highSpeed) return endpoint->IntervalUnits(true);
    return u64{8} << ((endpoint->Interval() + 31u) & 31u);
}

IsoEndpointRecord EndpointRecord(const UsbEndpointDescriptor* endpoint, bool highSpeed) {
    IsoEndpointRecord r{};
    r.endpointAddress = endpoint->Address();
    r.usageType = static_cast<u8>((endpoint->Attributes() >> 4) & 0x3);
    r.syncType = static_cast<u8>((endpoint->Attributes() >> 2) & 0x3);
    r.interval = EndpointInterval(endpoint, highSpeed);
    r.bytesPerInterval = endpoint->GetBytesPerInterval(highSpeed);
    return r;
}

// The format a direction streams with: the DSD twin in DSD mode, else the
// IEC 61937 twin in that direction's IEC mode, else the current format.
AsStreamFormat* StreamFormatOf(AudioFunctionController& af, bool in) {
    AsStreamFormat* f = af.CurrentFormat(in);
    if (f == nullptr) return nullptr;
    if (af.DsdMode()) return f->DsdTwin();
    if (af.Iec61937Mode(in)) return f->IecTwin();
    return f;
}

// The format that names the channels: the IEC twin in IEC mode (not in DSD
// mode), else the current format.
AsStreamFormat* ChannelFormatOf(AudioFunctionController& af, bool in) {
    AsStreamFormat* f = af.CurrentFormat(in);
    if (f == nullptr) return nullptr;
    if (!af.DsdMode() && af.Iec61937Mode(in)) return f->IecTwin();
    return f;
}

// The engine's channel directory as the ASIO channel profiles fill it.
class EngineProfileSink final : public AsioProfileSink {
public:
    explicit EngineProfileSink(StreamingEngine* engine) : engine_(engine) {}

    bool FindProfileChannel(bool input, bool isVirtual, u32 index, const WCHAR** name, u8* hidden) override {
        AudioChannel* channel = engine_->FindChannel(input, isVirtual, index);
        if (channel == nullptr) return false;
        *name = channel->Name();
        *hidden = channel->identity.hidden;
        return true;
    }
    XSTATUS AddProfileEntry(const ChannelDirectoryIdentity& identity) override {
        return engine_->AddDirectoryEntry(identity);
    }
    XSTATUS AddAllChannels(bool input) override { return engine_->AddChannelsToDirectory(input); }
    void ClearDirectory(bool input) override { engine_->ClearChannelDirectory(input); }

private:
    StreamingEngine* engine_;
};

}  // namespace

PKSPIN_LOCK ZivIduroDevice::DriverSpinLock() { return &TheDriver()->m_spinLock; }

bool ZivIduroDevice::TryLockDriver(u32 timeoutMs) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
    return KeWaitForSingleObject(&TheDriver()->m_mutex, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

bool ZivIduroDevice::HasEffectiveStreamFormat() {
    for (bool in : {true, false}) {
        AsStreamFormat* f = m_audioFunction.CurrentFormat(in);
        if (f == nullptr) continue;
        if (m_audioFunction.DsdMode()) f = f->DsdTwin();
        if (f != nullptr) return true;
    }
    return false;
}

// Alternate setting 0 on every streaming interface that has one active (no
// request to a device that has left); the active setting is forgotten in
// any case.
void ZivIduroDevice::DeactivateStreamFormats() {
    for (AsTerminalStream* stream : {m_audioFunction.InTerminalStream(), m_audioFunction.OutTerminalStream()}) {
        if (stream == nullptr || stream->CurrentAltSetting() == 0) continue;
        if (FdoDeviceBase::m_present != 0) m_audioFunction.SelectAlternateSetting(stream->InterfaceNumber(), 0);
        stream->SetCurrentAltSetting(0);
    }
}

XSTATUS ZivIduroDevice::CreateAudioStreams() {
    AsStreamFormat* inFormat = m_settings.ignoreInPath != 0 ? nullptr : StreamFormatOf(m_audioFunction, true);
    AsStreamFormat* outFormat = m_settings.ignoreOutPath != 0 ? nullptr : StreamFormatOf(m_audioFunction, false);
    AsStreamFormat* inChannels = inFormat != nullptr ? ChannelFormatOf(m_audioFunction, true) : nullptr;
    AsStreamFormat* outChannels = outFormat != nullptr ? ChannelFormatOf(m_audioFunction, false) : nullptr;

    if (inFormat != nullptr && outFormat != nullptr && inFormat->DataEndpoint() != nullptr &&
        outFormat->DataEndpoint() != nullptr) {
        if (WideEndpointInterval(inFormat->DataEndpoint(), m_highSpeed) !=
            WideEndpointInterval(outFormat->DataEndpoint(), m_highSpeed)) {
            WriteErrorLogText(m_deviceObject, WIDE("IN/OUT endpoints with different interval."),
                              XSTATUS_INVALID_DEVICE_CONFIG);
            return XSTATUS_INVALID_DEVICE_CONFIG;
        }
    }
    if (inFormat != nullptr) {
        const XSTATUS status = CreateStreamAndChannels(inFormat, inChannels);
        if (status != 0) {
            WriteErrorLogText(m_deviceObject, WIDE("CreateStreamAndChannels(IN) failed."), status);
            return status;
        }
    }
    if (inFormat == nullptr && outFormat == nullptr) return 0;
    if (outFormat != nullptr) {
        const XSTATUS status = CreateStreamAndChannels(outFormat, outChannels);
        if (status != 0) {
            WriteErrorLogText(m_deviceObject, WIDE("CreateStreamAndChannels(OUT) failed."), status);
            return status;
        }
    }

    // Explicit feedback: an OUT-only device whose OUT endpoint is
    // asynchronous. Adaptive and synchronous endpoints follow the host, and
    // an endpoint without synchronisation has nothing to be told.
    AsDataEndpoint* outEndpoint = outFormat != nullptr ? outFormat->DataEndpoint() : nullptr;
    if (outEndpoint != nullptr && inFormat == nullptr && outEndpoint->SyncType() == 1) {
        AsFeedbackEndpoint* feedback = outFormat->FeedbackEndpoint();
        if (feedback == nullptr) {
            WriteErrorLogText(m_deviceObject, WIDE("No feedback endpoint."), XSTATUS_INVALID_DEVICE_CONFIG);
            return XSTATUS_INVALID_DEVICE_CONFIG;
        }
        if ((feedback->Address() & 0x80) == 0) {
            WriteErrorLogText(m_deviceObject, WIDE("Feedback is an OUT endpoint."), XSTATUS_INVALID_DEVICE_CONFIG);
            return XSTATUS_INVALID_DEVICE_CONFIG;
        }
        if (m_settings.ignoreFeedbackEndpoint == 0) {
            if (m_highSpeed && feedback->Interval() > 4) {
                WriteErrorLogText(m_deviceObject, WIDE("Unsupported bInterval on feedback endpoint (max 4)"),
                                  XSTATUS_INVALID_DEVICE_CONFIG);
                return XSTATUS_INVALID_DEVICE_CONFIG;
            }
            const XSTATUS status =
                m_streaming.CreateIsoStream(kIsoStreamFeedback, EndpointRecord(feedback, m_highSpeed), nullptr, nullptr);
            if (status != 0) {
                WriteErrorLogText(m_deviceObject, WIDE("CreateIsoStream(FB) failed."), status);
                return status;
            }
        }
    }

    ChannelConfigFormat inConfig{}, outConfig{};
    if (inFormat != nullptr) inConfig = ChannelConfigFormat::Of(*inFormat);
    if (outFormat != nullptr) outConfig = ChannelConfigFormat::Of(*outFormat);
    const XSTATUS status =
        ReadVirtualChannelConfig(Pdo(), inFormat != nullptr ? &inConfig : nullptr, outFormat != nullptr ? &outConfig : nullptr,
                                 m_settings.RecordingPathFloat(), m_settings.PlaybackPathFloat(), &m_streaming,
                                 m_deviceObject);
    if (status != 0) {
        WriteErrorLogText(m_deviceObject, WIDE("Failed to create virtual channels."), status);
        return status;
    }
    m_streaming.virtualInput.SelectClientOperations(m_settings.RecordingPathFloat());
    m_streaming.virtualOutput.SelectClientOperations(m_settings.PlaybackPathFloat());
    return 0;
}

XSTATUS ZivIduroDevice::CreateStreamAndChannels(AsStreamFormat* streamFormat, AsStreamFormat* channelFormat) {
    AsDataEndpoint* endpoint = streamFormat->DataEndpoint();
    if (endpoint == nullptr) return XSTATUS_INVALID_DEVICE_CONFIG;
    const bool in = endpoint->IsIn();
    const bool recording = IsRecordingStream(streamFormat->TerminalStream());
    const u32 channels = streamFormat->ChannelCount();

    ByteBuffer* cache = recording ? m_volumeCacheIn : m_volumeCacheOut;
    if (!cache[0].Allocate((channels + 1) * sizeof(u32)) || !cache[1].Allocate((channels + 1) * sizeof(i16))) {
        cache[0].Free();
        cache[1].Free();
        return XSTATUS_NO_RESOURCES;
    }

    u32 code = streamFormat->SampleFormatCode();
    if (code == sampleformat::kFloat &&
        ((recording && m_settings.processingFormatRecordingPath == 1) ||
         (!recording && m_settings.processingFormatPlaybackPath == 1))) {
        code = sampleformat::kFloatAsQ31;
    }
    StreamLayout layout{};
    layout.interfaceNumber = streamFormat->AlternateSetting();
    layout.secondInterfaceNumber = channelFormat != nullptr ? channelFormat->AlternateSetting() : 0;
    layout.frameSize = channels * streamFormat->SubslotSize();
    layout.sampleFormatCode = code;
    layout.subslotSize = streamFormat->SubslotSize();
    layout.bitResolution = streamFormat->BitResolution();
    layout.silenceWord = m_audioFunction.DsdMode() ? kDsdSilenceWord : 0;

    const IsoEndpointRecord record = EndpointRecord(endpoint, m_highSpeed);
    if (record.interval == 0) {
        WriteErrorLogText(m_deviceObject, WIDE("Invalid EP interval."), XSTATUS_NOT_SUPPORTED);
        return XSTATUS_NOT_SUPPORTED;
    }
    u64 streamId = 0;
    XSTATUS status = m_streaming.CreateIsoStream(in ? kIsoStreamIn : kIsoStreamOut, record, &layout, &streamId);
    if (status != 0) return status;

    HwChannelMask hidden;
    hidden.Clear();
    if (channelFormat != nullptr) {
        const NTSTATUS read = ReadHwChannelConfig(Pdo(), ChannelConfigFormat::Of(*channelFormat), recording, &hidden);
        if (!NT_SUCCESS(read)) return static_cast<XSTATUS>(read);
    }
    for (u32 i = 0; i < channels; ++i) {
        ChannelIdentity identity{};
        identity.index = i;
        identity.byteOffset = i * streamFormat->SubslotSize();
        identity.bitResolution = streamFormat->BitResolution();
        identity.sampleFormatCode = code;
        identity.exposed = 1;
        identity.hidden = hidden.IsHidden(i) ? 1 : 0;
        const WCHAR* name = channelFormat != nullptr ? channelFormat->GetChannelName(i) : u"";
        if (m_streaming.state != kEngineInactive) return XSTATUS_REJECTED;
        AudioIsoStream* stream = m_streaming.FindStream(streamId);
        if (stream == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
        status = stream->group.AddNewChannel(&m_streaming, in, false, identity, name);
        if (status != 0) return status;
    }
    return 0;
}

XSTATUS ZivIduroDevice::CreateStreamingObjects(bool withSoundDevices) {
    const XSTATUS status = CreateAudioStreams();
    if (status != 0) return status;
    if (withSoundDevices) (void)CreateSoundDevices();
    return ReadAsioChannelProfiles();
}

// The channel directory of both directions, IN first, each from the ASIO
// profile of the format the direction streams with (every channel of the
// direction without one). A broken profile leaves its direction without
// channels for clients; the streams themselves stay usable, so the result
// is always 0.
XSTATUS ZivIduroDevice::ReadAsioChannelProfiles() {
    FW_PASSIVE_CODE();
    AsStreamFormat* inFormat = StreamFormatOf(m_audioFunction, true);
    AsStreamFormat* outFormat = StreamFormatOf(m_audioFunction, false);
    if (inFormat == nullptr && outFormat == nullptr) return 0;
    RegistryKey device;
    RegistryKey config;
    if (Pdo() != nullptr && NT_SUCCESS(device.OpenDevice(Pdo(), kKeyReadAccess))) {
        (void)config.Open(device.Get(), WIDE("Config"), kKeyReadAccess);
    }
    EngineProfileSink sink(&m_streaming);
    (void)LoadAsioChannelProfile(&sink, config.Get(), true, inFormat != nullptr ? inFormat->AlternateSetting() : -1);
    (void)LoadAsioChannelProfile(&sink, config.Get(), false,
                                 outFormat != nullptr ? outFormat->AlternateSetting() : -1);
    return 0;
}

void ZivIduroDevice::TeardownStreaming() {
    // The ASIO clients' channels belong to the objects that go.
    ReleaseAsioClientsOfEngine(&m_streaming);
    DeleteSoundDevices();
    m_streaming.ReleaseChannelDirectory();
    m_streaming.DestroyStreamsAndChannels();
}

XSTATUS ZivIduroDevice::InitializeStreaming() {
    m_audioFunction.SetDsdMode(false);
    m_streaming.SetStreamingMode(m_settings.deviceStreamingMode);
    m_audioFunction.SetFormatSelectionMode(m_settings.streamFormatSelectionMode);
    ApplyPreferredStreamFormats();
    RestoreClockAndRate();
    UCHAR changed = 0;
    m_audioFunction.AutoSelectCurrentStreamFormat(true, &changed);
    m_audioFunction.AutoSelectCurrentStreamFormat(false, &changed);
    XSTATUS status = CreateStreamingObjects();
    if (status != 0) {
        WriteErrorLogText(m_deviceObject, WIDE("CreateStreamingObjects failed."), status);
        return status;
    }
    const u32 rate = m_audioFunction.CurrentRate();
    if (rate != 0) {
        status = m_streaming.ActivateStreaming(rate);
        if (status != 0) {
            WriteErrorLogText(m_deviceObject, WIDE("ActivateStreaming failed."), status);
            return status;
        }
    }
    return 0;
}

// In manual selection the formats the user chose last become current where
// the device still has them as PCM formats of type I; the preferred ids then
// name the current formats (0xFFFFFFFF: the direction has none).
void ZivIduroDevice::ApplyPreferredStreamFormats() {
    for (bool in : {true, false}) {
        u32& preferred = in ? m_settings.preferredStreamFormatIn : m_settings.preferredStreamFormatOut;
        AsTerminalStream* stream = in ? m_audioFunction.InTerminalStream() : m_audioFunction.OutTerminalStream();
        if (preferred != kNoPreferredStreamFormat && m_audioFunction.FormatSelectionMode() == kFormatSelectionManual &&
            stream != nullptr) {
            AsStreamFormat* format = nullptr;
            if (stream->GetStreamFormat(preferred, &format) == XSTATUS_SUCCESS && format != nullptr && format->IsPcm()) {
                m_audioFunction.SetCurrentFormat(in, format);
            }
        }
        AsStreamFormat* current = m_audioFunction.CurrentFormat(in);
        preferred = current != nullptr ? current->Key() : kNoPreferredStreamFormat;
    }
}

// The device reported that its clock or a streaming interface changed (and
// power-up, when the device may have changed while it slept): the rates the
// clock offers now, the rate it runs at, the formats for it, everything built
// anew; the handles and the ASIO hosts learn of it.
XSTATUS ZivIduroDevice::RefreshStreaming() {
    FW_PASSIVE_CODE();
    m_streaming.StopStreaming();
    ReleaseAsioClientsOfEngine(&m_streaming);

    // Class 2.0: the current clock's rates as it offers them now (its RANGE
    // when the host programs it, else the one frequency it runs at).
    if (m_audioFunction.IsUac2()) (void)m_audioFunction.ReadClockSourceRates(m_audioFunction.CurrentClockSource());
    (void)m_audioFunction.UpdateCurrentSampleRate();
    if (m_audioFunction.FormatSelectionMode() == kFormatSelectionManual) {
        // The formats the user chose may not carry the rate the device runs
        // at: the first rate they offer then.
        ULONG usbRate = m_audioFunction.CurrentRate();
        if (m_audioFunction.ValidateSampleRate(&usbRate) == XSTATUS_SUCCESS && usbRate != 0 &&
            usbRate != m_audioFunction.CurrentRate()) {
            (void)m_audioFunction.SetSampleRate(m_audioFunction.FromUsbSampleRate(usbRate));
        }
    }
    RestoreClockAndRate();
    UCHAR changed = 0;
    m_audioFunction.AutoSelectCurrentStreamFormat(true, &changed);
    m_audioFunction.AutoSelectCurrentStreamFormat(false, &changed);

    // Rebuilt at the current rate; what could be built streams, and the
    // sound devices being new, every bound kernel-streaming driver gets
    // their filters again.
    TeardownStreaming();
    (void)CreateStreamingObjects(true);
    const u32 rate = m_audioFunction.CurrentRate();
    if (rate != 0) {
        const XSTATUS status = m_streaming.ActivateStreaming(rate);
        if (status != XSTATUS_SUCCESS) return status;
        CreateKsFilters();
    }

    PEPROCESS caller = IoGetCurrentProcess();
    NotifyStreamFormatChange(caller);
    SignalAsioClients();
    NotifySampleRateChange(caller);
    return XSTATUS_SUCCESS;
}
