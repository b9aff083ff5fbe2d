/*
 * Serves the property requests of the filters and streaming pins. Each handler finds the filter
 * instance, its filter and the device's bound host from the IRP, and checks that the request names
 * the property it serves. It then answers either from the filter's blob or by asking the host,
 * keyed by the instance's owner id. When the output buffer is missing or short, the handlers that
 * size their answer return STATUS_BUFFER_OVERFLOW with IoStatus.Information holding the bytes
 * needed. Mute and volume share one preamble that resolves the node's channel. The position
 * handler reads the pin under the pin's processing mutex.
 */
#include "ks_properties.h"

#include <ksmedia.h>

#include "ks_device.h"
#include "ks_filter.h"
#include "ks_formats.h"
#include "ks_pin.h"

namespace {

// The objects every handler works with.
struct RequestObjects {
    // The filter instance the IRP's filter context names; its owner id keys every host call.
    KsFilterContext* instance;
    KsFilter* filter;
    KsHostInterface* host;
};

// Fails when any link is missing: no filter on the IRP, a context of another kind, an instance
// without a filter, or a device whose host is gone. Every handler then answers
// STATUS_NOT_SUPPORTED.
bool FindObjects(PIRP irp, RequestObjects* objects) {
    PKSFILTER ksFilter = KsGetFilterFromIrp(irp);
    if (ksFilter == nullptr) return false;
    objects->instance = ContextAs<KsFilterContext>(ksFilter->Context, kKsFilterContextKind);
    if (objects->instance == nullptr) return false;
    objects->filter = objects->instance->Filter();
    if (objects->filter == nullptr) return false;
    KsDeviceContext* device = KsDeviceContext::FromDevice(KsGetDevice(ksFilter));
    // The host is null once the device let it go, so a request that races with that release is
    // refused rather than calling into nembra.
    objects->host = device != nullptr ? device->Host() : nullptr;
    return objects->host != nullptr;
}

ULONG OutputLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

bool Names(const KSIDENTIFIER* request, const GUID& set, ULONG id) {
    return IsEqualGUID(request->Set, set) && request->Id == id;
}

// The blob's count is clamped to the fixed jack array, so the loops below never read past
// Jacks[KS_FILTER_MAX_JACKS - 1].
ULONG JackCount(const KsFilterBlob& blob) {
    return blob.JackCount < KS_FILTER_MAX_JACKS ? blob.JackCount : KS_FILTER_MAX_JACKS;
}

// The channel a mute or volume request names, as the host takes it: the
// master (-1) on a master-only node, where channels above 0 are accepted
// and ignored (*ignore); negative channels are refused on per-channel nodes.
NTSTATUS NodeChannel(const KSIDENTIFIER* request, bool masterOnly, bool set, LONG* channel, bool* ignore) {
    // Mute and volume requests both carry a KSNODEPROPERTY_AUDIO_CHANNEL, so the channel is read
    // at the same place for either.
    const LONG asked = reinterpret_cast<const KSNODEPROPERTY_AUDIO_CHANNEL*>(request)->Channel;
    *ignore = false;
    if (masterOnly) {
        // A set on channel 1 or above of a master-only node reports success but never reaches the
        // host. Channel 0, and every get, goes through as the master.
        if (set && asked > 0) *ignore = true;
        *channel = -1;
        return STATUS_SUCCESS;
    }
    // This also refuses -1, so a master request on a per-channel node fails rather than reaching
    // the host.
    if (asked < 0) return STATUS_NOT_SUPPORTED;
    *channel = asked;
    return STATUS_SUCCESS;
}

// The preamble of the mute and volume handlers: the request's objects and the
// channel the node request names (masterOnlyFlag: the blob flag that makes
// the node master-only).
NTSTATUS ResolveNodeRequest(PIRP irp, const KSIDENTIFIER* request, PVOID data, ULONG masterOnlyFlag, bool set,
                            RequestObjects* objects, LONG* channel, bool* ignore) {
    // Information is cleared first, so every early failure reports no bytes written.
    irp->IoStatus.Information = 0;
    if (!FindObjects(irp, objects) || data == nullptr) return STATUS_NOT_SUPPORTED;
    const bool masterOnly = (objects->filter->Blob().Flags & masterOnlyFlag) != 0;
    return NodeChannel(request, masterOnly, set, channel, ignore);
}

// Size of the signal-processing modes answer: the header and RAW.
constexpr ULONG kModesSize = sizeof(KSMULTIPLE_ITEM) + sizeof(GUID);
// A KSMULTIPLE_ITEM is two ULONGs (8 bytes), plus one 16-byte GUID for RAW.
static_assert(kModesSize == 24);

// The modes request checks shared by get and basic support: pin 0 (the
// streaming pin) is the only one with modes.
NTSTATUS CheckModesRequest(PIRP irp, const KSIDENTIFIER* request) {
    RequestObjects objects;
    if (!FindObjects(irp, &objects)) return STATUS_NOT_SUPPORTED;
    if (!Names(request, KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES)) {
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG pinId = reinterpret_cast<const KSP_PIN*>(request)->PinId;
    // Pin ids other than 0 are refused, whatever the filter.
    if (pinId != 0) return STATUS_NOT_SUPPORTED;  // the bridge pin has none
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Jacks

NTSTATUS KsJackDescriptionHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    RequestObjects objects;
    if (!FindObjects(irp, &objects) || !Names(request, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION)) {
        return STATUS_NOT_SUPPORTED;
    }
    const KsFilterBlob& blob = objects.filter->Blob();
    const ULONG count = JackCount(blob);
    const ULONG needed = sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSJACK_DESCRIPTION);
    // Information is set to the full size before the length check, so a caller with no buffer or a
    // short one learns how much to allocate. Example: with three jacks it is the 8-byte header
    // plus three descriptions.
    irp->IoStatus.Information = needed;
    if (data == nullptr || OutputLength(irp) < needed) return STATUS_BUFFER_OVERFLOW;

    const bool detection = (blob.Flags & KS_FILTER_FLAG_JACK_DETECTION) != 0;
    auto* out = static_cast<UCHAR*>(data);
    // The header's Size covers the header and all entries, and Count is the clamped jack count.
    const KSMULTIPLE_ITEM header = {needed, count};
    RtlCopyMemory(out, &header, sizeof header);
    out += sizeof header;
    for (ULONG j = 0; j < count; ++j) {
        const KsFilterJack& jack = blob.Jacks[j];
        KSJACK_DESCRIPTION description{};
        description.ChannelMapping = jack.ChannelMapping;
        description.Color = jack.Color;
        description.ConnectionType = static_cast<EPcxConnectionType>(jack.ConnectionType);
        description.GeoLocation = static_cast<EPcxGeoLocation>(jack.GeoLocation);
        description.GenLocation = static_cast<EPcxGenLocation>(jack.GenLocation);
        description.PortConnection = static_cast<EPxcPortConnection>(jack.PortConnection);
        // Without jack detection every jack is reported as connected.
        description.IsConnected = 1;
        if (detection) {
            UCHAR connected = 0;
            const NTSTATUS status = objects.host->GetJackState(objects.instance->OwnerId(), j, &connected);
            // With detection, a failed host query counts the jack as disconnected rather than
            // failing the whole request.
            description.IsConnected = status == STATUS_SUCCESS && connected != 0 ? 1 : 0;
        }
        RtlCopyMemory(out, &description, sizeof description);
        out += sizeof description;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsJackDescription2Handler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    RequestObjects objects;
    if (!FindObjects(irp, &objects) || !Names(request, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2)) {
        return STATUS_NOT_SUPPORTED;
    }
    const KsFilterBlob& blob = objects.filter->Blob();
    const ULONG count = JackCount(blob);
    const ULONG needed = sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSJACK_DESCRIPTION2);
    irp->IoStatus.Information = needed;
    if (data == nullptr || OutputLength(irp) < needed) return STATUS_BUFFER_OVERFLOW;

    const ULONG capabilities =
        (blob.Flags & KS_FILTER_FLAG_JACK_DETECTION) ? JACKDESC2_PRESENCE_DETECT_CAPABILITY : 0;
    auto* out = static_cast<UCHAR*>(data);
    const KSMULTIPLE_ITEM header = {needed, count};
    RtlCopyMemory(out, &header, sizeof header);
    out += sizeof header;
    for (ULONG j = 0; j < count; ++j) {
        const KSJACK_DESCRIPTION2 description = {0, capabilities};
        RtlCopyMemory(out, &description, sizeof description);
        out += sizeof description;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Signal-processing modes

NTSTATUS KsSignalProcessingModesHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    irp->IoStatus.Information = 0;
    const NTSTATUS status = CheckModesRequest(irp, request);
    if (!NT_SUCCESS(status)) return status;
    // A missing buffer is treated as zero length.
    const ULONG length = data != nullptr ? OutputLength(irp) : 0;
    if (length == 0) {
        // Only the zero-length probe reports the 24-byte size in Information.
        irp->IoStatus.Information = kModesSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (length < kModesSize) return STATUS_BUFFER_OVERFLOW;
    // One mode is listed, RAW, so Count is 1 and Size is the whole 24 bytes.
    const KSMULTIPLE_ITEM header = {kModesSize, 1};
    auto* out = static_cast<UCHAR*>(data);
    RtlCopyMemory(out, &header, sizeof header);
    RtlCopyMemory(out + sizeof header, &AUDIO_SIGNALPROCESSINGMODE_RAW, sizeof(GUID));
    irp->IoStatus.Information = kModesSize;
    return STATUS_SUCCESS;
}

NTSTATUS KsSignalProcessingModesSupportHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    irp->IoStatus.Information = 0;
    const NTSTATUS status = CheckModesRequest(irp, request);
    if (!NT_SUCCESS(status)) return status;
    const ULONG length = data != nullptr ? OutputLength(irp) : 0;
    // A basic-support request with no buffer is refused, unlike the get handler's size probe.
    if (length == 0) return STATUS_NOT_SUPPORTED;
    const KSPROPERTY_DESCRIPTION description = {KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET,
                                                sizeof(KSPROPERTY_DESCRIPTION),
                                                {KSPROPTYPESETID_General, VT_EMPTY, 0},
                                                0,
                                                0};
    // A shorter buffer gets a prefix of the description. Example: a 4-byte buffer receives only
    // AccessFlags (basic support and get), and Information is 4.
    const ULONG bytes = length < sizeof description ? length : sizeof description;
    RtlCopyMemory(data, &description, bytes);
    irp->IoStatus.Information = bytes;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Proposed format

NTSTATUS KsProposedFormatHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    constexpr ULONG kSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    irp->IoStatus.Information = 0;
    RequestObjects objects;
    if (!FindObjects(irp, &objects) || !Names(request, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT)) {
        return STATUS_NOT_SUPPORTED;
    }
    // A missing or short buffer reports the size of one KSDATAFORMAT_WAVEFORMATEXTENSIBLE, before
    // the blob or host is consulted.
    if (data == nullptr || OutputLength(irp) < kSize) {
        irp->IoStatus.Information = kSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    const KsFilterBlob& blob = objects.filter->Blob();
    // Only audio filters propose a format.
    if (blob.Kind != KS_FILTER_KIND_AUDIO) return STATUS_NOT_SUPPORTED;
    ULONG rate = 0;
    // The proposal is built around the device's current rate as the host reports it; a failed
    // query means no proposal.
    if (objects.host->GetSampleRate(objects.instance->OwnerId(), &rate) != STATUS_SUCCESS) {
        return STATUS_NOT_SUPPORTED;
    }

    // The first PCM entry that lists the device's current rate.
    USHORT validBits = 0;
    const ULONG entries = blob.FormatCount < KS_FILTER_MAX_FORMATS ? blob.FormatCount : KS_FILTER_MAX_FORMATS;
    // Entries are scanned in blob order and the loop stops at the first match. Non-PCM types skip
    // to the next entry through the continue, and each entry's rate list is clamped to
    // KS_FILTER_MAX_RATES.
    for (ULONG f = 0; f < entries && validBits == 0; ++f) {
        const KsFilterFormat& entry = blob.Formats[f];
        USHORT bits = 0;
        switch (entry.Type) {
        case KS_FORMAT_TYPE_PCM16: bits = 16; break;
        case KS_FORMAT_TYPE_PCM24: bits = 24; break;
        case KS_FORMAT_TYPE_PCM32: bits = 32; break;
        default: continue;
        }
        const ULONG rates = entry.RateCount < KS_FILTER_MAX_RATES ? entry.RateCount : KS_FILTER_MAX_RATES;
        for (ULONG r = 0; r < rates; ++r) {
            if (entry.Rates[r] == rate) {
                validBits = bits;
                break;
            }
        }
    }
    if (validBits == 0) return STATUS_NOT_SUPPORTED;

    ULONG channels = blob.ChannelCount;
    // With the proposed-count flag the blob's proposal caps the channel count. Otherwise a speaker
    // bridge is capped at stereo. Example: ChannelCount 8 with a speaker bridge proposes 2.
    if (blob.Flags & KS_FILTER_FLAG_PROPOSED_CHANNEL_COUNT) {
        if (blob.ProposedChannelCount < channels) channels = blob.ProposedChannelCount;
    } else {
        const GUID* bridge = objects.filter->GetBridgeCategory();
        if (bridge != nullptr && IsEqualGUID(*bridge, KSNODETYPE_SPEAKER) && channels > 2) channels = 2;
    }
    // A format without channels is no proposal.
    if (channels == 0) return STATUS_NOT_SUPPORTED;

    // 24 valid bits ride in a 32-bit container; 16 stays 16 and 32 stays 32.
    const USHORT containerBits = validBits == 16 ? 16 : 32;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    format.DataFormat.FormatSize = kSize;
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = static_cast<USHORT>(channels);
    wave.Format.nSamplesPerSec = rate;
    // Example: 2 channels at 48000 Hz with 24 valid bits gives nBlockAlign 2 * 32 / 8 = 8 and
    // nAvgBytesPerSec 384000.
    wave.Format.nBlockAlign = static_cast<USHORT>(channels * containerBits / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
    wave.Format.wBitsPerSample = containerBits;
    // 40 - 18 = 22 bytes of extension follow the WAVEFORMATEX.
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.Samples.wValidBitsPerSample = validBits;
    // The mask comes from the blob's direction and the channel count proposed here, not the blob's
    // full count.
    wave.dwChannelMask = GetChannelMask(blob.Direction, channels);
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.WaveFormatExt = wave;
    RtlCopyMemory(data, &format, kSize);
    irp->IoStatus.Information = kSize;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Mute and volume nodes

NTSTATUS KsMuteGetHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    RequestObjects objects;
    LONG channel;
    bool ignore;
    // A get never sets ignore, so the master-only case reads channel -1.
    NTSTATUS status = ResolveNodeRequest(irp, request, data, KS_FILTER_FLAG_MUTE_MASTER_ONLY, false, &objects, &channel, &ignore);
    if (!NT_SUCCESS(status)) return status;
    UCHAR mute = 0;
    status = objects.host->GetMute(objects.instance->OwnerId(), channel, &mute);
    if (status != STATUS_SUCCESS) return status;
    // The host's byte is widened to a ULONG of 0 or 1.
    const ULONG value = mute != 0 ? 1 : 0;
    RtlCopyMemory(data, &value, sizeof value);
    irp->IoStatus.Information = sizeof value;
    return STATUS_SUCCESS;
}

NTSTATUS KsMuteSetHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    RequestObjects objects;
    LONG channel;
    bool ignore;
    const NTSTATUS status = ResolveNodeRequest(irp, request, data, KS_FILTER_FLAG_MUTE_MASTER_ONLY, true, &objects, &channel, &ignore);
    // An ignored set returns the preamble's success with nothing written and Information left at
    // 0.
    if (!NT_SUCCESS(status) || ignore) return status;
    ULONG value;
    RtlCopyMemory(&value, data, sizeof value);
    // Any nonzero ULONG from the caller mutes.
    return objects.host->SetMute(objects.instance->OwnerId(), channel, value != 0 ? 1 : 0);
}

NTSTATUS KsVolumeGetHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    RequestObjects objects;
    LONG channel;
    bool ignore;
    NTSTATUS status = ResolveNodeRequest(irp, request, data, KS_FILTER_FLAG_VOLUME_MASTER_ONLY, false, &objects, &channel, &ignore);
    if (!NT_SUCCESS(status)) return status;
    LONG volume = 0;
    // The host's status is passed back unchanged, so only a success fills the buffer.
    status = objects.host->GetVolume(objects.instance->OwnerId(), channel, &volume);
    if (status != STATUS_SUCCESS) return status;
    RtlCopyMemory(data, &volume, sizeof volume);
    irp->IoStatus.Information = sizeof volume;
    return STATUS_SUCCESS;
}

NTSTATUS KsVolumeSetHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    RequestObjects objects;
    LONG channel;
    bool ignore;
    const NTSTATUS status = ResolveNodeRequest(irp, request, data, KS_FILTER_FLAG_VOLUME_MASTER_ONLY, true, &objects, &channel, &ignore);
    if (!NT_SUCCESS(status) || ignore) return status;
    LONG volume;
    RtlCopyMemory(&volume, data, sizeof volume);
    // The value is passed to the host as the caller gave it.
    return objects.host->SetVolume(objects.instance->OwnerId(), channel, volume);
}

// The description block the filter's builder made of the blob's ranges.
NTSTATUS KsVolumeSupportHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    irp->IoStatus.Information = 0;
    RequestObjects objects;
    if (!FindObjects(irp, &objects) || !Names(request, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL)) {
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG length = data != nullptr ? OutputLength(irp) : 0;
    // The filter's builder made the description block from the blob's ranges.
    KsFilterDescriptorBuilder* builder = objects.filter->GetBuilder();
    if (length == 0 || builder == nullptr) return STATUS_NOT_SUPPORTED;
    ULONG available = 0;
    const UCHAR* description = builder->VolumeDescription(&available);
    // The copy is the smallest of the caller's length, the builder's block and
    // kKsVolumeDescriptionMax; a shorter buffer gets a prefix.
    ULONG bytes = length < available ? length : available;
    if (bytes > kKsVolumeDescriptionMax) bytes = kKsVolumeDescriptionMax;
    RtlCopyMemory(data, description, bytes);
    irp->IoStatus.Information = bytes;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Position

// PlayOffset: the bytes released to nembra; WriteOffset adds what is still
// queued. Both come from one consistent read (KsPin::ReadPosition).
NTSTATUS KsPositionHandler(PIRP irp, PKSIDENTIFIER, PVOID data) {
    irp->IoStatus.Information = 0;
    PKSPIN ksPin = KsGetPinFromIrp(irp);
    // The pin context is checked against the pin kind, so a request on another kind of object is
    // refused.
    KsPin* pin = ksPin != nullptr ? ContextAs<KsPin>(ksPin->Context, kKsPinKind) : nullptr;
    if (pin == nullptr || data == nullptr) return STATUS_NOT_SUPPORTED;
    ULONG64 position = 0;
    ULONG64 queued = 0;
    // Holding the processing mutex keeps the pin's processing dispatch from running during the
    // read.
    KsPinAcquireProcessingMutex(ksPin);
    const NTSTATUS status = pin->ReadPosition(&position, &queued);
    KsPinReleaseProcessingMutex(ksPin);
    if (!NT_SUCCESS(status)) return status;
    // Example: 960 bytes released and 3840 still queued give PlayOffset 960 and WriteOffset 4800.
    const KSAUDIO_POSITION answer = {position, position + queued};
    RtlCopyMemory(data, &answer, sizeof answer);
    irp->IoStatus.Information = sizeof answer;
    return STATUS_SUCCESS;
}
