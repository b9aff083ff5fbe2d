// The device operations that change how the device streams: sample rate
// (from user mode and from ASIO), clock source, manual stream format and
// the switch between PCM and DSD. Each stops streaming, changes the audio
// function, rebuilds what the change invalidated, streams again at the
// current rate and tells the open handles.
//
// Everything here runs at PASSIVE_LEVEL under the driver-wide mutex (a
// device I/O control request or a PnP hook).
#include <errors.h>
#include <nembra_ioctl.h>
#include <sound_device.h>

#include "device_control.h"

namespace {

// What a format or DSD change may have to bring back when it fails.
struct StreamingSetup {
    bool dsd;
    ULONG usbRate;
    AsStreamFormat* inFormat;
    AsStreamFormat* outFormat;

    static StreamingSetup Of(const AudioFunctionController& af) {
        return {af.DsdMode(), af.CurrentRate(), af.CurrentFormat(true), af.CurrentFormat(false)};
    }
};

}  // namespace

// ---- Notifications ---------------------------------------------------------------

void ZivIduroDevice::NotifyStreamFormatChange(PEPROCESS skipProcess) {
    DeviceNotification notification{};
    notification.Category = NEMBRA_NOTIFY_CATEGORY_FORMAT;
    notification.Event = NEMBRA_NOTIFY_FORMAT_CHANGED;
    PostNotification(notification, skipProcess);
}

void ZivIduroDevice::NotifySampleRateChange(PEPROCESS skipProcess) {
    DeviceNotification notification{};
    notification.Category = NEMBRA_NOTIFY_CATEGORY_RATE;
    notification.Event = NEMBRA_NOTIFY_RATE_CHANGED;
    PostNotification(notification, skipProcess);
}

// The reset event of every client of the ASIO instance bound to the device:
// their hosts reset and see the device's new state.
void ZivIduroDevice::SignalAsioClients() {
    if (m_asio.current != nullptr) m_asio.current->SignalClientResets();
}

// ---- Rebuilding ------------------------------------------------------------------

namespace {

// After a failed format or DSD change: the mode, formats and rate the
// device had, rebuilt, so streaming and the filters come back as they were.
void RestoreStreamingSetup(ZivIduroDevice* device, const StreamingSetup& setup) {
    AudioFunctionController& af = device->m_audioFunction;
    device->m_streaming.StopStreaming();
    af.SetDsdMode(setup.dsd);
    af.SetCurrentFormat(true, setup.inFormat);
    af.SetCurrentFormat(false, setup.outFormat);
    if (setup.usbRate != 0 && af.CurrentRate() != setup.usbRate) {
        device->SetSampleRateAndPersist(af.FromUsbSampleRate(setup.usbRate));
    }
    (void)device->RebuildStreamingAtCurrentRate();
    device->SignalAsioClients();
}

}  // namespace

XSTATUS ZivIduroDevice::RebuildStreamingAtCurrentRate() {
    FW_PASSIVE_CODE();
    m_streaming.StopStreaming();
    TeardownStreaming();
    (void)CreateStreamingObjects(true);
    const u32 rate = m_audioFunction.CurrentRate();
    if (rate == 0) return XSTATUS_SUCCESS;
    const XSTATUS status = m_streaming.ActivateStreaming(rate);
    if (status != XSTATUS_SUCCESS) return status;
    CreateKsFilters();
    return XSTATUS_SUCCESS;
}

// ---- Sample rate -----------------------------------------------------------------

XSTATUS ZivIduroDevice::SetSampleRate(u32 rate, bool restartKsFilters, bool* accepted) {
    FW_PASSIVE_CODE();
    if (accepted != nullptr) *accepted = false;
    if (!m_audioFunction.IsSampleRateSupported(rate)) return XSTATUS_INVALID_SAMPLE_RATE;
    if (accepted != nullptr) *accepted = true;

    // Filters that carry the rate in their description go before anything
    // else and come back after the change.
    bool recreateFilters = restartKsFilters || KsFiltersFollowSampleRate(FilterDeviceValues(), &m_audioFunction);
    if (recreateFilters) DestroyKsFilters();

    m_streaming.StopStreaming();
    XSTATUS result = SetSampleRateAndPersist(rate);

    UCHAR changed = 0;
    m_audioFunction.AutoSelectCurrentStreamFormat(true, &changed);
    m_audioFunction.AutoSelectCurrentStreamFormat(false, &changed);
    if (changed != 0) {
        TeardownStreaming();
        const XSTATUS created = CreateStreamingObjects(true);
        if (result == XSTATUS_SUCCESS) result = created;
        recreateFilters = true;
    }

    const u32 current = m_audioFunction.CurrentRate();
    if (current != 0) {
        const XSTATUS activated = m_streaming.ActivateStreaming(current);
        if (activated == XSTATUS_SUCCESS) {
            if (recreateFilters) CreateKsFilters();
        } else if (result == XSTATUS_SUCCESS) {
            result = activated;
        }
    }

    PEPROCESS caller = IoGetCurrentProcess();
    if (changed != 0) NotifyStreamFormatChange(caller);
    NotifySampleRateChange(caller);
    return result;
}

// ---- Clock source ----------------------------------------------------------------

XSTATUS ZivIduroDevice::SetCurrentClockSource(u32 unitId, bool select) {
    FW_PASSIVE_CODE();
    AcClockSource* clock = unitId <= 0xFF ? m_audioFunction.GetClockSource(static_cast<UCHAR>(unitId)) : nullptr;
    if (clock == nullptr) return XSTATUS_INVALID_PARAMETER;
    if (clock == m_audioFunction.CurrentClockSource()) return XSTATUS_SUCCESS;

    m_streaming.StopStreaming();
    ReleaseAsioClientsOfEngine(&m_streaming);
    const XSTATUS status = m_audioFunction.SetCurrentClockSource(static_cast<UCHAR>(unitId), select);
    if (status != XSTATUS_SUCCESS) return status;
    PersistClockSource(static_cast<u8>(unitId));

    UCHAR changed = 0;
    m_audioFunction.AutoSelectCurrentStreamFormat(true, &changed);
    m_audioFunction.AutoSelectCurrentStreamFormat(false, &changed);
    const XSTATUS rebuilt = RebuildStreamingAtCurrentRate();
    if (rebuilt != XSTATUS_SUCCESS) return rebuilt;

    PEPROCESS caller = IoGetCurrentProcess();
    NotifyStreamFormatChange(caller);
    SignalAsioClients();
    NotifySampleRateChange(caller);
    DeviceNotification clockSet{};
    clockSet.Category = NEMBRA_NOTIFY_CATEGORY_CLOCK;
    clockSet.Event = NEMBRA_NOTIFY_CLOCK_SOURCE_SET;
    PostNotification(clockSet, caller);
    return XSTATUS_SUCCESS;
}

// ---- Stream format ---------------------------------------------------------------

XSTATUS ZivIduroDevice::SetCurrentStreamFormat(bool input, u32 formatId) {
    FW_PASSIVE_CODE();
    u32& preferred = input ? m_settings.preferredStreamFormatIn : m_settings.preferredStreamFormatOut;
    if (formatId == preferred) return XSTATUS_SUCCESS;
    if (m_audioFunction.FormatSelectionMode() != kFormatSelectionManual) return XSTATUS_ASIO_IN_USE;
    if (m_audioFunction.DsdMode()) return XSTATUS_NOT_ALLOWED_IN_DSD_MODE;

    const StreamingSetup previous = StreamingSetup::Of(m_audioFunction);
    m_streaming.StopStreaming();
    TeardownStreaming();

    XSTATUS status = m_audioFunction.SetStreamFormatSelection(input, static_cast<LONG>(formatId));
    if (status == XSTATUS_SUCCESS) {
        // The new format may not carry the current rate: the first rate it
        // offers then.
        ULONG usbRate = m_audioFunction.CurrentRate();
        status = m_audioFunction.ValidateSampleRate(&usbRate);
        if (status == XSTATUS_SUCCESS && usbRate != m_audioFunction.CurrentRate()) {
            status = m_audioFunction.SetSampleRate(m_audioFunction.FromUsbSampleRate(usbRate));
        }
    }
    if (status == XSTATUS_SUCCESS) status = CreateStreamingObjects(true);
    const u32 rate = m_audioFunction.CurrentRate();
    if (status == XSTATUS_SUCCESS && rate != 0) status = m_streaming.ActivateStreaming(rate);
    if (status != XSTATUS_SUCCESS) {
        // The previous format streams again; the handles saw no change.
        RestoreStreamingSetup(this, previous);
        return status;
    }
    if (rate != 0) CreateKsFilters();
    SignalAsioClients();

    preferred = formatId;
    SaveStreamSettings();
    NotifyStreamFormatChange(IoGetCurrentProcess());
    return XSTATUS_SUCCESS;
}

// ---- PCM and DSD -----------------------------------------------------------------

XSTATUS ZivIduroDevice::SetDsdMode(bool dsd, PEPROCESS skipProcess) {
    FW_PASSIVE_CODE();
    AudioFunctionController& af = m_audioFunction;
    if (af.DsdMode() == dsd) return XSTATUS_SUCCESS;
    if (dsd) {
        // Both directions must agree on one DSD container, or only one of
        // them streams DSD.
        const ULONG in = af.GetStreamDsdFormat(true);
        const ULONG out = af.GetStreamDsdFormat(false);
        if ((in == 1 && out == 1) || (in != 1 && out != 1 && in != out)) return XSTATUS_NOT_SUPPORTED;
    }

    const StreamingSetup previous = StreamingSetup::Of(af);
    m_streaming.StopStreaming();
    TeardownStreaming();
    af.SetDsdMode(dsd);

    // The rate the device last had in the new mode, if the formats still
    // offer it, else the first one they offer.
    ULONG target = dsd ? af.LastDsdRate() : af.LastPcmRate();
    DynamicArray<ULONG> rates;
    XSTATUS status = af.GetSupportedSampleRates(rates, dsd, af.FormatSelectionMode() == kFormatSelectionManual);
    if (status == XSTATUS_SUCCESS && target != 0 && !rates.Contains(af.FromUsbSampleRate(target))) {
        if (rates.Count() != 0) {
            target = af.ToUsbSampleRate(rates[0]);
        } else {
            status = XSTATUS_FAILED;
        }
    }
    UCHAR changed = 0;
    bool withSoundDevices = false;
    if (status == XSTATUS_SUCCESS) status = SetSampleRateAndPersist(af.FromUsbSampleRate(target));
    if (status == XSTATUS_SUCCESS) {
        af.AutoSelectCurrentStreamFormat(true, &changed);
        af.AutoSelectCurrentStreamFormat(false, &changed);
        withSoundDevices = m_settings.createSoundDevicesInDsdMode != 0 || !dsd;
        status = CreateStreamingObjects(withSoundDevices);
    }
    if (status == XSTATUS_SUCCESS) status = m_streaming.ActivateStreaming(af.CurrentRate());
    if (status != XSTATUS_SUCCESS) {
        RestoreStreamingSetup(this, previous);
        return status;
    }
    if (withSoundDevices) CreateKsFilters();
    if (changed != 0) NotifyStreamFormatChange(skipProcess);
    NotifySampleRateChange(skipProcess);
    return XSTATUS_SUCCESS;
}

// ---- Requests --------------------------------------------------------------------

XSTATUS DeviceControlHandlers::SetCurrentClockSource(ZivIduroDevice* device, DeviceControlRequest* request) {
    u32 unitId;
    RtlCopyMemory(&unitId, request->buffer, sizeof unitId);
    return device->SetCurrentClockSource(unitId, true);
}

XSTATUS DeviceControlHandlers::SetCurrentStreamFormatIn(ZivIduroDevice* device, DeviceControlRequest* request) {
    u32 formatId;
    RtlCopyMemory(&formatId, request->buffer, sizeof formatId);
    return device->SetCurrentStreamFormat(true, formatId);
}

XSTATUS DeviceControlHandlers::SetCurrentStreamFormatOut(ZivIduroDevice* device, DeviceControlRequest* request) {
    u32 formatId;
    RtlCopyMemory(&formatId, request->buffer, sizeof formatId);
    return device->SetCurrentStreamFormat(false, formatId);
}
