// The volume and mute path: the kernel-streaming driver's volumes with the
// volume characteristic and the volume cache, the volume and mute requests
// of user mode, and the notification of volume and mute changes to the
// device's handles and to the kernel-streaming filters.
//
// Volumes are 1/256 dB steps (i16) at the device and 1/65536 dB (i32) for
// the kernel-streaming driver. Everything here runs at PASSIVE_LEVEL under
// the driver mutex.
#include "device_control.h"
#include "device_properties.h"

namespace volumecurve {

// clang-format off
const i32 kSet[100] = {
    6553600, 6619136, 6684672, 6750208, 6815744, 6881280, 6946816, 7012352, 7077888, 7143424,
    7208960, 7274496, 7340032, 7405567, 7471103, 7536639, 7602175, 7667712, 7733248, 7798784,
    7864320, 7929856, 7995392, 8080588, 8126464, 8192000, 8257536, 8388608, 8519680, 8650752,
    8781824, 8912896, 9043968, 9175040, 9306112, 9437184, 9568256, 9699328, 9830400, 9961472,
    10092544, 10223616, 10354688, 10485760, 10616832, 10747904, 10878976, 11010048, 11141120, 11272192,
    11403264, 11599872, 11796480, 11993088, 12189696, 12386304, 12517376, 12648448, 12845056, 13041664,
    13238272, 13434879, 13631488, 13828096, 14024704, 14221312, 14483456, 14680064, 14876672, 15204351,
    15466496, 15663104, 15925248, 16187392, 16449535, 16711679, 16973824, 17301504, 17629184, 17891328,
    18219008, 18546688, 18874368, 19202048, 19529728, 19857408, 20185088, 20578304, 20971520, 21364736,
    21692416, 22085632, 22478848, 22937600, 23461888, 23920640, 24379392, 24903680, 25427968, 26017792,
};
// ApplyGetCurve divides by these factors, where ApplySetCurve multiplies by kSet. The two tables
// are not exact inverses, so a value sent through both does not in general come back unchanged.
const i32 kGet[100] = {
    6553600, 7242085, 7810285, 8305269, 8751097, 9159132, 9539643, 9897179, 10235654, 10558470,
    10868325, 11165562, 11452640, 11730144, 12000630, 12262303, 12527552, 12767752, 13011465, 13249509,
    13482461, 13711186, 13936860, 14157688, 14375109, 14589492, 14800602, 15009029, 15213902, 15413424,
    15614431, 15811132, 16004481, 16197646, 16389173, 16574178, 16760455, 16943169, 17127576, 17307292,
    17486629, 17666573, 17838504, 18015683, 18184900, 18357422, 18528502, 18694338, 18864500, 19028385,
    19196250, 19358569, 19524535, 19681738, 19839789, 20000813, 20160223, 20312695, 20474921, 20626734,
    20788580, 20938590, 21089919, 21236304, 21393042, 21537652, 21689396, 21841656, 21990408, 22134911,
    22291156, 22425297, 22570824, 22729248, 22861395, 23005850, 23141696, 23297187, 23437420, 23572754,
    23716284, 23854099, 24000976, 24141105, 24263231, 24403144, 24554076, 24694724, 24808580, 24944498,
    25109578, 25242111, 25409757, 25533506, 25728418, 25835479, 25997752, 26040794, 26214400, 26568648,
};
// clang-format on

u32 Index(i64 v, i64 lo, i64 d) {
    // lo maps straight to index 0. Example: lo = -6553600, hi = 0, v = -3276800 gives (3276800 *
    // 0x640000 / 6553600) >> 16 = 50. The product fits in i64 for any range scaled up from i16
    // values.
    if (v == lo) return 0;
    i64 index = ((v - lo) * kHundredPercent / d) >> 16;
    if (index < 0) index = 0;
    // v = hi computes 100, which is clamped to the last entry, 99.
    if (index > 99) index = 99;
    return static_cast<u32>(index);
}

// Scales b by kSet at its position, then clamps to [lo, hi]. Example: b = -3276800 in [-6553600,
// 0] has index 50. 11403264 * -3276800 / 0x640000 = -5701632, so a factor above 100 % pushes a
// negative volume lower.
i64 ApplySetCurve(i64 b, i64 lo, i64 hi) {
    const i64 d = hi - lo;
    if (d <= 0 || b < lo || b > hi) return b;
    const i64 v = kSet[Index(b, lo, d)] * b / kHundredPercent;
    return v < lo ? lo : (v > hi ? hi : v);
}

// Divides f by kGet at its position and clamps to [lo, hi]. The g == 0 test keeps the division
// defined. Example: f = -3276800 in [-6553600, 0] has index 50, and -3276800 * 0x640000 / 19196250
// truncates to -1118699.
i64 ApplyGetCurve(i64 f, i64 lo, i64 hi) {
    const i64 d = hi - lo;
    if (d <= 0 || f < lo || f > hi) return f;
    const i64 g = kGet[Index(f, lo, d)];
    if (g == 0) return f;
    const i64 v = f * kHundredPercent / g;
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace volumecurve

// -0x7FFF00 is -32767 * 256, so anything below it saturates at -32767 and -32768 stays reserved
// for -infinity. -300 becomes -1, because division truncates towards zero.
SHORT VolumeFromQ16(LONG v) {
    if (v == static_cast<LONG>(0x80000000u)) return static_cast<SHORT>(0x8000);
    if (v < -0x7FFF00) return -32767;
    if (v > 0x7FFF00) return 0x7FFF;
    return static_cast<SHORT>(v / 256);
}

// ---------------------------------------------------------------------------
// Ranges and the cache

XSTATUS ZivIduroDevice::CheckChannelVolumeRange(bool input, LONG channel, VolumeRange* range) {
    // No unit record for the channel is OBJECT_NOT_FOUND. A record without volume or without a
    // feature unit is NOT_SUPPORTED. Otherwise the shared range reader decides.
    ChannelUnitsInfo* info = nullptr;
    if (m_audioFunction.GetUnitInfoForStreamChannel(input, channel, &info) != XSTATUS_SUCCESS || info == nullptr) {
        return XSTATUS_OBJECT_NOT_FOUND;
    }
    if (!info->volumeSupported || info->featureUnit == nullptr) {
        return XSTATUS_NOT_SUPPORTED;
    }
    return ReadChannelVolumeRange(info, range);
}

// Channel -1 uses entry 0 and channel n uses entry n + 1. cache[0] holds the LONG last requested
// and cache[1] the SHORT the device then held. Channel 2 is entry 3, which needs cache[0] of at
// least 16 bytes and cache[1] of at least 8. With the cache disabled or a buffer missing there is
// no entry.
bool ZivIduroDevice::VolumeCacheEntry(bool input, LONG channel, LONG** requested, SHORT** held) {
    if (m_settings.enableVolumeCache == 0 || channel < -1) return false;
    ByteBuffer* cache = input ? m_volumeCacheIn : m_volumeCacheOut;
    const u32 entry = static_cast<u32>(channel + 1);
    if (cache[0].data == nullptr || cache[1].data == nullptr) return false;
    if ((entry + 1) * sizeof(LONG) > cache[0].size || (entry + 1) * sizeof(SHORT) > cache[1].size) return false;
    *requested = reinterpret_cast<LONG*>(cache[0].data) + entry;
    *held = reinterpret_cast<SHORT*>(cache[1].data) + entry;
    return true;
}

// ---------------------------------------------------------------------------
// Kernel-streaming volumes

XSTATUS ZivIduroDevice::GetCorrectedChannelVolume(bool input, LONG channel, LONG* volume) {
    FW_PASSIVE_CODE();
    SHORT held = 0;
    // The device is read before the cache is consulted, because a hit needs the device's current
    // value.
    XSTATUS status = m_audioFunction.GetChannelVolume(input, channel, &held);
    if (status != XSTATUS_SUCCESS) return status;
    LONG* cachedRequest = nullptr;
    SHORT* cachedHeld = nullptr;
    const bool cached = VolumeCacheEntry(input, channel, &cachedRequest, &cachedHeld);
    // The device still holds what the last request left there: the value
    // asked for comes back exactly, not its round trip through the curves.
    if (cached && *cachedHeld == held) {
        *volume = *cachedRequest;
        return XSTATUS_SUCCESS;
    }
    // The range is needed only on a cache miss. A channel without a readable range fails here even
    // though the device answered.
    VolumeRange range{};
    status = CheckChannelVolumeRange(input, channel, &range);
    if (status != XSTATUS_SUCCESS) return status;
    i64 f = VolumeToQ16(held);
    if (m_settings.correctVolumeCharacteristic != 0) {
        // The range limits are 1/256 dB, so * 256 puts them in the same 1/65536 dB units as f.
        f = volumecurve::ApplyGetCurve(f, static_cast<i64>(range.minimum) * 256, static_cast<i64>(range.maximum) * 256);
    }
    *volume = static_cast<LONG>(f);
    // The cache now pairs this answer with the held value, so later reads return it unchanged
    // until the device's value moves.
    if (cached) {
        *cachedRequest = *volume;
        *cachedHeld = held;
    }
    return XSTATUS_SUCCESS;
}

// Checks the range, applies the set curve, converts to the device's i16 and writes it. It then
// updates the cache and notifies. A failure before the write changes neither the cache nor the
// handles.
XSTATUS ZivIduroDevice::SetCorrectedChannelVolume(bool input, LONG channel, LONG volume) {
    FW_PASSIVE_CODE();
    VolumeRange range{};
    XSTATUS status = CheckChannelVolumeRange(input, channel, &range);
    if (status != XSTATUS_SUCCESS) return status;
    i64 b = volume;
    if (m_settings.correctVolumeCharacteristic != 0) {
        b = volumecurve::ApplySetCurve(b, static_cast<i64>(range.minimum) * 256, static_cast<i64>(range.maximum) * 256);
    }
    SHORT value = VolumeFromQ16(static_cast<LONG>(b));
    status = m_audioFunction.SetChannelVolume(input, channel, value);
    if (status != XSTATUS_SUCCESS) return status;
    LONG* cachedRequest = nullptr;
    SHORT* cachedHeld = nullptr;
    if (VolumeCacheEntry(input, channel, &cachedRequest, &cachedHeld)) {
        *cachedRequest = volume;
        SHORT readBack = 0;
        // Stores what the device reports, not what was sent, because that is what
        // GetCorrectedChannelVolume compares with. If the read-back fails, the held entry keeps
        // its old value while the request entry is already new.
        if (m_audioFunction.GetChannelVolume(input, channel, &readBack) == XSTATUS_SUCCESS) {
            *cachedHeld = readBack;
            value = readBack;
        }
    }
    // The notification carries the device-side i16, the read-back value when there is one.
    NotifyControlChange(NEMBRA_NOTIFY_VOLUME_SET, input, channel, value);
    return XSTATUS_SUCCESS;
}

XSTATUS ZivIduroDevice::GetChannelMute(bool input, LONG channel, bool* mute) {
    return m_audioFunction.GetChannelMute(input, channel, mute);
}

XSTATUS ZivIduroDevice::SetChannelMute(bool input, LONG channel, UCHAR mute) {
    const XSTATUS status = m_audioFunction.SetChannelMute(input, channel, mute);
    // Handles are told only after the device took the new mute state.
    if (status == XSTATUS_SUCCESS) NotifyControlChange(NEMBRA_NOTIFY_MUTE_SET, input, channel, mute);
    return status;
}

// ---------------------------------------------------------------------------
// Notifications

void ZivIduroDevice::NotifyControlChange(u32 event, bool input, LONG channel, SHORT value) {
    // Sends nothing when the channel has no unit record or no feature unit. The payload names the
    // feature unit and its own channel number, and the calling process goes with the notification.
    ChannelUnitsInfo* info = nullptr;
    if (m_audioFunction.GetUnitInfoForStreamChannel(input, channel, &info) != XSTATUS_SUCCESS || info == nullptr) {
        return;
    }
    if (info->featureUnit == nullptr) return;
    NotificationControlPayload payload{};
    payload.FeatureUnitId = info->featureUnit->UnitId();
    payload.ChannelNumber = info->featureUnitChannel;
    payload.Value = value;
    DeviceNotification notification{};
    notification.Category = NEMBRA_NOTIFY_CATEGORY_CONTROL;
    notification.Event = event;
    notification.PayloadSize = sizeof payload;
    RtlCopyMemory(notification.Payload, &payload, sizeof payload);
    PostNotification(notification, IoGetCurrentProcess());
}

// ---------------------------------------------------------------------------
// Volume and mute requests of user mode: the device's own values, without
// the volume characteristic.

namespace {

// Record channel 0 becomes -1 and channel n becomes n - 1; channel 3 becomes 2.
LONG ControlChannel(const ChannelControlValue& record) {
    return record.Channel == 0 ? -1 : static_cast<LONG>(record.Channel - 1);
}

// Keeps n - 1 a non-negative LONG for every accepted nonzero channel.
bool ValidChannelNumber(const ChannelControlValue& record) { return record.Channel <= 0x7FFFFFFFu; }

}  // namespace

// Answers the raw i16 the device holds, in 1/256 dB, without the curve or the volume cache, and
// sends the whole record back.
XSTATUS DeviceControlHandlers::GetVolume(ZivIduroDevice* device, DeviceControlRequest* request) {
    ChannelControlValue record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    if (!ValidChannelNumber(record)) return XSTATUS_OBJECT_NOT_FOUND;
    SHORT value = 0;
    const XSTATUS status = device->m_audioFunction.GetChannelVolume(record.Input != 0, ControlChannel(record), &value);
    if (status != XSTATUS_SUCCESS) return status;
    record.Value = value;
    record.Reserved = 0;  // the answer's own bytes, not the caller's
    RtlCopyMemory(request->buffer, &record, sizeof record);
    request->answered = sizeof record;
    return XSTATUS_SUCCESS;
}

// Writes Value to the device as it stands. It tells the kernel-streaming filters first, then the
// device's handles. The volume cache is left alone, so a later kernel-streaming read sees a
// changed held value and computes its answer again through the curve.
XSTATUS DeviceControlHandlers::SetVolume(ZivIduroDevice* device, DeviceControlRequest* request) {
    ChannelControlValue record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    if (!ValidChannelNumber(record)) return XSTATUS_OBJECT_NOT_FOUND;
    const bool input = record.Input != 0;
    const LONG channel = ControlChannel(record);
    const XSTATUS status = device->m_audioFunction.SetChannelVolume(input, channel, record.Value);
    if (status != XSTATUS_SUCCESS) return status;
    device->m_streaming.NotifyKsControlChange(kKsVolumeChange, channel, input);
    device->NotifyControlChange(NEMBRA_NOTIFY_VOLUME_SET, input, channel, record.Value);
    return XSTATUS_SUCCESS;
}

// Mute is answered as 1 or 0 in Value.
XSTATUS DeviceControlHandlers::GetMute(ZivIduroDevice* device, DeviceControlRequest* request) {
    ChannelControlValue record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    if (!ValidChannelNumber(record)) return XSTATUS_OBJECT_NOT_FOUND;
    bool mute = false;
    const XSTATUS status = device->m_audioFunction.GetChannelMute(record.Input != 0, ControlChannel(record), &mute);
    if (status != XSTATUS_SUCCESS) return status;
    record.Value = mute ? 1 : 0;
    record.Reserved = 0;  // the answer's own bytes, not the caller's
    RtlCopyMemory(request->buffer, &record, sizeof record);
    request->answered = sizeof record;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::SetMute(ZivIduroDevice* device, DeviceControlRequest* request) {
    ChannelControlValue record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    if (!ValidChannelNumber(record)) return XSTATUS_OBJECT_NOT_FOUND;
    const bool input = record.Input != 0;
    const LONG channel = ControlChannel(record);
    // Any nonzero Value mutes, and both notifications carry the reduced 0 or 1.
    const UCHAR mute = record.Value != 0 ? 1 : 0;
    const XSTATUS status = device->m_audioFunction.SetChannelMute(input, channel, mute);
    if (status != XSTATUS_SUCCESS) return status;
    device->m_streaming.NotifyKsControlChange(kKsMuteChange, channel, input);
    device->NotifyControlChange(NEMBRA_NOTIFY_MUTE_SET, input, channel, mute);
    return XSTATUS_SUCCESS;
}
