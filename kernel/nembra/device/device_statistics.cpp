// Statistics of a USB audio device and of the driver: the device's record
// (its identity, the engine's figures, the feature units, the MIDI ports and
// pipes), the driver's record of every device and ASIO client, and the
// per-handle switch that turns the timing measurements on.
#include <driver_object.h>

#include "device_control.h"

namespace {

u32 ReadU32(const u8* buffer) {
    u32 value;
    RtlCopyMemory(&value, buffer, sizeof value);
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// The device's record

// Driver mutex held; `record` (zero-filled by the caller) may be null, then
// only the counters restart.
void ZivIduroDevice::GetStatistics(DeviceStatistics* record, bool reset) {
    if (record != nullptr) {
        record->objectId = m_objectId;
        record->idVendor = VendorId();
        record->idProduct = ProductId();
        record->bcdDevice = usbdesc::ReadLe16(m_deviceDescriptor + 12);
        if (!m_serialNumber.IsEmpty()) {
            CopyWideString(record->serialNumber, m_serialNumber.buffer,
                           sizeof(record->serialNumber) / sizeof(record->serialNumber[0]));
        }
        record->highSpeed = m_highSpeed ? 1 : 0;
        const u32 rate = m_audioFunction.GetCurrentSampleRate();
        record->nominalSampleRate = rate;
        record->bufferDepthMs = m_streaming.bufferDepth;
        if (m_asio.current != nullptr) {
            record->asioBufferSize = m_asio.current->GetBufferSizeForRate(m_asio.AsioDsdFactor(), rate);
        }
        FillFeatureUnitStatistics(record, true);
        FillFeatureUnitStatistics(record, false);
        record->processingFormatRecording = m_settings.processingFormatRecordingPath;
        record->processingFormatPlayback = m_settings.processingFormatPlaybackPath;
    }
    m_streaming.FillStatistics(record, reset);
    m_midiPorts.FillStatistics(record, reset);
    if (record != nullptr) {
        record->latencyControlReadOnly = m_audioFunction.IsUac2() && (m_audioFunction.HeaderControls() & 0x3) == 0x1;
        record->inTerminalLatency = m_audioFunction.TerminalLatency(true);
        record->outTerminalLatency = m_audioFunction.TerminalLatency(false);
    }
    KIRQL irql;
    KeAcquireSpinLock(DriverSpinLock(), &irql);
    if (record != nullptr) record->busTimeQuery = m_streaming.busTimeQuery.Report();
    if (reset) m_streaming.busTimeQuery = TimingRecord{};
    KeReleaseSpinLock(DriverSpinLock(), irql);
}

// The feature unit of the direction's master channel entry: its id and, per
// control word, whether volume and mute are there and the volume range.
void ZivIduroDevice::FillFeatureUnitStatistics(DeviceStatistics* record, bool input) {
    const AcFeatureUnit* unit = (input ? m_audioFunction.InMap() : m_audioFunction.OutMap()).Master().featureUnit;
    if (unit == nullptr) return;
    FeatureUnitStatisticsList& list = input ? record->inFeatureUnit : record->outFeatureUnit;
    if (list.count != 0) return;
    list.count = 1;
    FeatureUnitStatisticsEntry& entry = list.entries[0];
    entry.unitId = unit->UnitId();
    const u32 capacity = sizeof(entry.channels) / sizeof(entry.channels[0]);
    for (u32 i = 0; i <= unit->ChannelCount() && entry.channelCount < capacity; ++i) {
        FeatureUnitChannelStatistics& c = entry.channels[entry.channelCount++];
        c.channel = i;
        c.volumePresent = unit->HasVolumeControl(i) ? 1 : 0;
        c.mutePresent = unit->HasMuteControl(i) ? 1 : 0;
        if (c.volumePresent != 0 && i < unit->VolumeRanges().Count()) {
            const VolumeRange& range = unit->VolumeRanges()[i];
            c.volumeMinimum = range.minimum;
            c.volumeMaximum = range.maximum;
            c.volumeResolution = range.resolution;
        }
    }
}

// ---------------------------------------------------------------------------
// Requests

XSTATUS DeviceControlHandlers::GetDeviceStatistics(ZivIduroDevice* device, DeviceControlRequest* request) {
    const bool reset = ReadU32(request->buffer) != 0;
    auto* record = reinterpret_cast<DeviceStatistics*>(request->buffer);
    RtlZeroMemory(record, sizeof(DeviceStatistics));
    device->GetStatistics(record, reset);
    request->answered = sizeof(DeviceStatistics);
    return XSTATUS_SUCCESS;
}

// The input (the reset flag) is buffered; the answer goes to the caller's
// buffer through its locked pages.
XSTATUS DeviceControlHandlers::GetDriverStatistics(ZivIduroDevice*, DeviceControlRequest* request) {
    const bool reset = ReadU32(request->buffer) != 0;
    PMDL mdl = request->irp->MdlAddress;
    if (mdl == nullptr || request->outputLength == 0) return XSTATUS_INVALID_PARAMETER;
    if (request->outputLength < sizeof(DriverStatistics) || MmGetMdlByteCount(mdl) < sizeof(DriverStatistics)) {
        return XSTATUS_INVALID_OUTBUF_SIZE;
    }
    auto* answer = static_cast<DriverStatistics*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    if (answer == nullptr) return XSTATUS_NO_RESOURCES;
    RtlZeroMemory(answer, sizeof(DriverStatistics));
    IntrusiveList& devices = TheDriver()->m_deviceList;
    for (void* p = devices.first; p != nullptr; p = devices.Next(p)) {
        auto* d = static_cast<ZivIduroDevice*>(p);
        if (answer->deviceCount < NEMBRA_DRIVER_STATISTICS_DEVICES) {
            d->GetStatistics(&answer->devices[answer->deviceCount++], reset);
        } else if (reset) {
            d->GetStatistics(nullptr, true);
        }
    }
    // Then every ASIO client of every instance, under the driver-wide spin
    // lock, under which the pump changes their figures.
    KIRQL irql;
    KeAcquireSpinLock(&TheDriver()->m_spinLock, &irql);
    IntrusiveList& instances = TheDriver()->m_asioInstanceList;
    for (void* i = instances.first; i != nullptr; i = instances.Next(i)) {
        IntrusiveList& clients = static_cast<AsioInstance*>(i)->clients;
        for (void* c = clients.first; c != nullptr; c = clients.Next(c)) {
            static_cast<StreamingClient*>(c)->GetStatistics(answer, reset);
        }
    }
    KeReleaseSpinLock(&TheDriver()->m_spinLock, irql);
    request->answered = sizeof(DriverStatistics);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::EnableTimingStatistics(ZivIduroDevice*, DeviceControlRequest* request) {
    const bool enable = ReadU32(request->buffer) != 0;
    HandleContext* handle = request->handle;
    if ((handle->timingStatistics != 0) == enable) return XSTATUS_SUCCESS;
    if (enable) {
        InterlockedIncrement(&TheDriver()->m_timingUsers);
        PublishTimingStatistics();
    } else {
        ReleaseTimingStatistics();
    }
    handle->timingStatistics = enable ? 1 : 0;
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The driver's timing switch

// Tells whoever measures outside the driver whether timing statistics are
// on. The engines and kernel-streaming clients read the count themselves;
// every ASIO client with a mapped control block gets the switch written into
// its timing-enable word, under the driver-wide spin lock.
void PublishTimingStatistics() {
    ZivIduroDriver* driver = TheDriver();
    KIRQL irql;
    KeAcquireSpinLock(&driver->m_spinLock, &irql);
    const bool enabled = driver->m_timingUsers > 0;
    IntrusiveList& instances = driver->m_asioInstanceList;
    for (void* i = instances.first; i != nullptr; i = instances.Next(i)) {
        IntrusiveList& clients = static_cast<AsioInstance*>(i)->clients;
        for (void* c = clients.first; c != nullptr; c = clients.Next(c)) {
            static_cast<StreamingClient*>(c)->WriteTimingEnable(enabled);
        }
    }
    KeReleaseSpinLock(&driver->m_spinLock, irql);
}

void ReleaseTimingStatistics() {
    InterlockedDecrement(&TheDriver()->m_timingUsers);
    PublishTimingStatistics();
}

const volatile LONG* ZivIduroDevice::KsTimingStatisticsUsers() { return &TheDriver()->m_timingUsers; }
