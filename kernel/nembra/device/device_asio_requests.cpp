// The ASIO instance requests of the device I/O control interface: the
// instance information, the preferred buffer size and the preferred device
// of an instance; and, on the instance of the handle's client, the device
// state, the latencies, the channel descriptor, the buffer size, the sample
// rate and the I/O format.
//
// Every handler runs under the driver mutex after the request's gates
// passed; those with the client gate find the handle's client there. An
// instance-level request without a device bound to the instance answers
// XSTATUS_NO_RELATED_DEVICE.
#include "device_control.h"

#include <af_format_codes.h>
#include <driver_object.h>

namespace {

u32 ReadU32(const u8* buffer, u32 offset) {
    u32 value;
    RtlCopyMemory(&value, buffer + offset, sizeof value);
    return value;
}

// The started device the instance with `index` is bound to, or null.
ZivIduroDevice* BoundDevice(u32 index) {
    IntrusiveList& devices = TheDriver()->m_deviceList;
    for (void* p = devices.first; p != nullptr; p = devices.Next(p)) {
        auto* device = static_cast<ZivIduroDevice*>(p);
        if (device->m_asio.current != nullptr && device->m_asio.current->index == index) return device;
    }
    return nullptr;
}

ZivIduroDevice* DeviceWithId(u64 objectId) {
    IntrusiveList& devices = TheDriver()->m_deviceList;
    for (void* p = devices.first; p != nullptr; p = devices.Next(p)) {
        auto* device = static_cast<ZivIduroDevice*>(p);
        if (device->m_objectId == objectId) return device;
    }
    return nullptr;
}

// The rate the device's clock runs at (the DSD word rate in DSD mode).
u32 ClockRate(ZivIduroDevice* device) { return device->m_audioFunction.CurrentRate(); }

// The rate user mode sees (the DSD bit rate in DSD mode).
u32 NominalRate(ZivIduroDevice* device) { return device->m_audioFunction.GetCurrentSampleRate(); }

// The latency of one direction's terminal in microseconds: the configured
// device latency of the current stream format at `rate`, else the one the
// device reports when its latency control says so, else the default.
u32 TerminalLatencyUs(ZivIduroDevice* device, bool in, u32 rate) {
    AudioFunctionController& af = device->m_audioFunction;
    AsStreamFormat* format = af.CurrentFormat(in);
    u32 configured = 0;
    if (format != nullptr &&
        device->ReadDeviceLatency(in, format->AlternateSetting(), rate, &configured) == STATUS_SUCCESS) {
        return configured;
    }
    if ((af.HeaderControls() & 0x3) == 0x1) return af.TerminalLatency(in) / 1000;
    return in ? device->m_defaultInLatencyUs : device->m_defaultOutLatencyUs;
}

// Input and output latency in samples at the clock rate. The processing
// period is one millisecond of packets; the output stays queued for as many
// periods as the OUT requests of the activation hold.
AsioLatencies DeviceAsioLatencies(ZivIduroDevice* device, AsioInstance* instance) {
    const u32 rate = ClockRate(device);
    const u32 dsdFactor = device->m_asio.AsioDsdFactor();
    const StreamingEngine& engine = device->m_streaming;
    constexpr u32 kPeriodMs = 1;
    const u64 queuedMs = static_cast<u64>(engine.outGeometry[0]) * engine.outGeometry[1];
    const u32 queuedPeriods = queuedMs / kPeriodMs > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(queuedMs / kPeriodMs);
    AsioLatencies latencies{};
    ComputeAsioLatencies(rate, instance->GetBufferSizeForRate(dsdFactor, rate), TerminalLatencyUs(device, true, rate),
                         TerminalLatencyUs(device, false, rate), kPeriodMs, queuedPeriods, dsdFactor, &latencies.Input,
                         &latencies.Output);
    return latencies;
}

bool IsDsdCode(ULONG code) { return code == afcode::kDsd64 || code == afcode::kDsd32; }

}  // namespace

// ---------------------------------------------------------------------------
// Requests naming an instance by its index

XSTATUS DeviceControlHandlers::GetAsioInstanceInfo(ZivIduroDevice*, DeviceControlRequest* request) {
    AsioInstance* instance = FindAsioInstance(TheDriver()->m_asioInstanceList, ReadU32(request->buffer, 0));
    if (instance == nullptr) return XSTATUS_INVALID_PARAMETER;
    ZivIduroDevice* bound = BoundDevice(instance->index);
    if (bound == nullptr) return XSTATUS_NO_RELATED_DEVICE;

    AsioInstanceInfo info{};
    const u32 rate = ClockRate(bound);
    const u32 dsdFactor = bound->m_asio.AsioDsdFactor();
    info.NominalRate = NominalRate(bound);
    info.ClockRate = rate;
    info.AsioUsers = static_cast<u32>(bound->m_streaming.asioUsers > 0 ? bound->m_streaming.asioUsers : 0);
    info.DsdMode = bound->m_audioFunction.DsdMode() ? 1u : 0u;
    info.Options = instance->safeMode != 0 ? NEMBRA_ASIO_OPTION_SAFE_MODE : 0u;
    const AsioLatencies latencies = DeviceAsioLatencies(bound, instance);
    info.InputLatency = latencies.Input;
    info.OutputLatency = latencies.Output;
    if (rate != 0) {
        instance->ClampConstantSize(rate);
        info.PreferredBufferSize = instance->GetBufferSizeForRate(dsdFactor, rate);
        info.BufferSizeCount = instance->GetBufferSizeList(dsdFactor, rate, info.BufferSizes, kAsioInfoMaxSizes);
    }
    RtlCopyMemory(request->buffer, &info, sizeof info);
    request->answered = sizeof info;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::SetAsioBufferPreferredSize(ZivIduroDevice*, DeviceControlRequest* request) {
    AsioBufferPreferredSizeRequest r;
    RtlCopyMemory(&r, request->buffer, sizeof r);
    return ZivIduroDevice::SetAsioBufferSize(r.Instance, r.SampleRate, r.BufferSize, &r.Options, nullptr);
}

XSTATUS DeviceControlHandlers::SetPreferredAsioDevice(ZivIduroDevice* device, DeviceControlRequest* request) {
    return device->SetPreferredAsioDevice(ReadU32(request->buffer, 0));
}

XSTATUS DeviceControlHandlers::ClearPreferredAsioDevice(ZivIduroDevice*, DeviceControlRequest* request) {
    // A successful clear assigns the instances to the devices again.
    return ZivIduroDevice::ClearPreferredAsioDevice(ReadU32(request->buffer, 0));
}

// ---------------------------------------------------------------------------
// Requests on the instance of the handle's client

XSTATUS DeviceControlHandlers::AsioGetState(ZivIduroDevice*, DeviceControlRequest* request) {
    AsioInstance* instance = request->handle->asioClient->instance;
    ZivIduroDevice* bound = BoundDevice(instance->index);
    if (bound == nullptr) return XSTATUS_NO_RELATED_DEVICE;
    AudioFunctionController& af = bound->m_audioFunction;

    AsioDeviceState state{};
    state.CurrentRate = NominalRate(bound);
    SampleRateList rates;
    if (bound->GetSupportedSampleRates(&rates, false) == XSTATUS_SUCCESS) {
        state.PcmRateCount = rates.Count;
        RtlCopyMemory(state.PcmRates, rates.Rates, sizeof state.PcmRates);
        if (bound->GetSupportedSampleRates(&rates, true) == XSTATUS_SUCCESS) {
            state.DsdRateCount = rates.Count;
            RtlCopyMemory(state.DsdRates, rates.Rates, sizeof state.DsdRates);
        }
    }
    const AsioBufferSizeRange range = instance->GetBufferSizeRange(bound->m_asio.AsioDsdFactor(), ClockRate(bound));
    state.PreferredBufferSize = range.preferred;
    state.MinimumBufferSize = range.minimum;
    state.MaximumBufferSize = range.maximum;
    state.Granularity = static_cast<i32>(range.granularity);
    const ULONG dsdIn = af.GetStreamDsdFormat(true);
    const ULONG dsdOut = af.GetStreamDsdFormat(false);
    const bool dsdAvailable = (IsDsdCode(dsdIn) && (!IsDsdCode(dsdOut) || dsdOut == dsdIn)) ||
                              (!IsDsdCode(dsdIn) && IsDsdCode(dsdOut));
    state.Formats = 1u | (dsdAvailable ? 2u : 0u);
    state.CurrentMode = af.DsdMode() ? 2u : 1u;
    RtlCopyMemory(request->buffer, &state, sizeof state);
    request->answered = sizeof state;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioGetLatencies(ZivIduroDevice*, DeviceControlRequest* request) {
    AsioInstance* instance = request->handle->asioClient->instance;
    ZivIduroDevice* bound = BoundDevice(instance->index);
    if (bound == nullptr) return XSTATUS_NO_RELATED_DEVICE;
    const AsioLatencies latencies = DeviceAsioLatencies(bound, instance);
    RtlCopyMemory(request->buffer, &latencies, sizeof latencies);
    request->answered = sizeof latencies;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioGetChannelDescriptor(ZivIduroDevice*, DeviceControlRequest* request) {
    StreamingClient* client = request->handle->asioClient;
    AsioChannelRef ref;
    RtlCopyMemory(&ref, request->buffer, sizeof ref);
    ZivIduroDevice* owner = DeviceWithId(ref.DeviceId);
    if (owner == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    StreamingEngine& engine = owner->m_streaming;
    ChannelDirectoryEntry* entry = engine.FirstEntry();
    while (entry != nullptr && entry->id != ref.ChannelId) entry = engine.NextEntry(entry);
    if (entry == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    if (entry->channel == nullptr) return XSTATUS_REJECTED;

    AsioChannelDescriptor descriptor{};
    descriptor.DeviceId = owner->m_objectId;
    descriptor.ChannelId = entry->id;
    descriptor.Direction = entry->input != 0 ? 1u : 2u;
    if (owner->m_audioFunction.DsdMode()) {
        descriptor.SampleType = NEMBRA_ASIO_SAMPLE_DSD;
    } else if (client->floatSamples != 0) {
        descriptor.SampleType = NEMBRA_ASIO_SAMPLE_FLOAT32;
    } else if (entry->channel->identity.bitResolution <= 24) {
        descriptor.SampleType = NEMBRA_ASIO_SAMPLE_INT24;
    } else {
        descriptor.SampleType = NEMBRA_ASIO_SAMPLE_INT32;
    }
    constexpr u32 kNameCapacity = sizeof descriptor.Name / sizeof descriptor.Name[0];
    for (u32 i = 0; i + 1 < kNameCapacity && entry->identity.name[i] != 0; ++i) {
        descriptor.Name[i] = entry->identity.name[i];
    }
    RtlCopyMemory(request->buffer, &descriptor, sizeof descriptor);
    request->answered = sizeof descriptor;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioSetSampleRate(ZivIduroDevice*, DeviceControlRequest* request) {
    AsioInstance* instance = request->handle->asioClient->instance;
    ZivIduroDevice* bound = BoundDevice(instance->index);
    if (bound == nullptr) return XSTATUS_NO_RELATED_DEVICE;
    const u32 rate = ReadU32(request->buffer, 0);
    const u32 nominal = NominalRate(bound);
    if (nominal != 0 && nominal == rate) return XSTATUS_SUCCESS;
    bool accepted = false;
    const XSTATUS status = bound->SetSampleRate(rate, bound->m_streaming.ksUsers > 0, &accepted);
    // Every client of the instance builds its buffers again for the new rate.
    if (accepted) instance->SignalClientResets();
    return status;
}

XSTATUS DeviceControlHandlers::AsioSetIoFormat(ZivIduroDevice*, DeviceControlRequest* request) {
    StreamingClient* client = request->handle->asioClient;
    AsioInstance* instance = client->instance;
    ZivIduroDevice* bound = BoundDevice(instance->index);
    if (bound == nullptr) return XSTATUS_NO_RELATED_DEVICE;
    const u32 format = ReadU32(request->buffer, 0);
    if (format != NEMBRA_ASIO_IO_FORMAT_PCM && format != NEMBRA_ASIO_IO_FORMAT_DSD) return XSTATUS_INVALID_PARAMETER;
    const bool dsd = format == NEMBRA_ASIO_IO_FORMAT_DSD;
    // DSD streams for one client only.
    if (dsd && (instance->clients.first != client || instance->clients.Next(client) != nullptr)) {
        return XSTATUS_NOT_POSSIBLE;
    }
    const XSTATUS status = bound->SetDsdMode(dsd, IoGetCurrentProcess());
    if (status != XSTATUS_SUCCESS) return status;
    client->dsdMode = dsd ? 1 : 0;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioSetBufferSize(ZivIduroDevice*, DeviceControlRequest* request) {
    StreamingClient* client = request->handle->asioClient;
    ZivIduroDevice* bound = BoundDevice(client->instance->index);
    if (bound == nullptr) return XSTATUS_NO_RELATED_DEVICE;
    u32 size = ReadU32(request->buffer, 0);
    // A DSD client counts its buffer in DSD samples.
    if (client->dsdMode != 0) size /= bound->m_asio.ClientDsdFactor();
    // The calling client is not asked to reset: it set the size itself.
    return ZivIduroDevice::SetAsioBufferSize(client->instance->index, ClockRate(bound), size, nullptr, client);
}
