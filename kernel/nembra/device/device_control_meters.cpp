// Peak meters and stream channel lists through the device I/O control
// interface: the channel selection the meter requests share, enabling,
// disabling and reading meters, the decay factor, and the channel counts
// and ids of the engine's channel lists.
//
// The channel lists are read under the driver mutex alone, which keeps them
// stable; the armed meters are touched only under the driver-wide spin
// lock, because the processing pump feeds them at DISPATCH_LEVEL.
#include "device_control.h"

#include <audio_channel.h>
#include <channel_group.h>
#include <driver_object.h>

namespace {

PeakMeterChannel RecordAt(const u8* records, u32 i) {
    PeakMeterChannel record;
    RtlCopyMemory(&record, records + static_cast<SIZE_T>(i) * sizeof(PeakMeterChannel), sizeof record);
    return record;
}

AudioChannel* FindInGroup(ChannelGroup* group, u64 id) {
    for (AudioChannel* c = group->First(); c != nullptr; c = group->Next(c)) {
        if (c->id == id) return c;
    }
    return nullptr;
}

AudioChannel* Selected(void* node) { return static_cast<AudioChannel*>(node); }

}  // namespace

XSTATUS ZivIduroDevice::SelectPeakMeterChannels(const u8* records, u32 count, IntrusiveList* list) {
    list->Init(INTRUSIVE_LINK_OFFSET(AudioChannel, selectionLink));
    for (u32 i = 0; i < count; ++i) {
        const PeakMeterChannel record = RecordAt(records, i);
        ChannelGroup* group = m_streaming.GetChannelGroup(record.ListType);
        AudioChannel* channel = group != nullptr ? FindInGroup(group, record.ChannelId) : nullptr;
        if (channel == nullptr) {
            EndChannelSelection(list);
            return XSTATUS_OBJECT_NOT_FOUND;
        }
        // A channel has one selection link: a request that names it twice is
        // refused rather than linking it twice.
        if (list->Contains(channel)) {
            EndChannelSelection(list);
            return XSTATUS_INVALID_PARAMETER;
        }
        list->Append(channel);
    }
    return XSTATUS_SUCCESS;
}

void ZivIduroDevice::EndChannelSelection(IntrusiveList* list) {
    while (list->PopFront() != nullptr) {
    }
}

XSTATUS ZivIduroDevice::EnablePeakMeters(const u8* records, u32 count, bool enable) {
    if (count == 0) return XSTATUS_INVALID_PARAMETER;
    IntrusiveList list;
    XSTATUS result = SelectPeakMeterChannels(records, count, &list);
    if (result != XSTATUS_SUCCESS) return result;
    PKSPIN_LOCK spinLock = DriverSpinLock();
    KIRQL irql;
    KeAcquireSpinLock(spinLock, &irql);
    for (void* p = list.first; p != nullptr; p = list.Next(p)) Selected(p)->SetActiveMeter(nullptr);
    KeReleaseSpinLock(spinLock, irql);
    if (enable) {
        // Meters are made and configured while detached, outside the lock.
        const u32 rate = m_audioFunction.CurrentRate();
        for (void* p = list.first; p != nullptr; p = list.Next(p)) {
            AudioChannel* channel = Selected(p);
            if (channel->ownedMeter == nullptr) {
                const u32 format = channel->identity.sampleFormatCode;
                if (PeakMeterKindForFormat(format) == PeakMeterKind::None) continue;
                channel->ownedMeter = CreatePeakMeter(format);
                if (channel->ownedMeter == nullptr) {
                    EndChannelSelection(&list);
                    return XSTATUS_NO_MEMORY;
                }
            }
            channel->ownedMeter->SetDecay(m_peakMeterDecay);
            channel->ownedMeter->SetSampleRate(rate);
        }
        KeAcquireSpinLock(spinLock, &irql);
        for (void* p = list.first; p != nullptr; p = list.Next(p)) {
            AudioChannel* channel = Selected(p);
            channel->SetActiveMeter(channel->ownedMeter);
        }
        KeReleaseSpinLock(spinLock, irql);
    }
    EndChannelSelection(&list);
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Requests

XSTATUS DeviceControlHandlers::GetStreamChannelCount(ZivIduroDevice* device, DeviceControlRequest* request) {
    u32 type;
    RtlCopyMemory(&type, request->buffer, sizeof type);
    ChannelGroup* group = device->m_streaming.GetChannelGroup(type);
    const u32 count = group != nullptr ? group->ChannelCount() : 0;
    RtlCopyMemory(request->buffer, &count, sizeof count);
    request->answered = sizeof count;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetStreamChannelIds(ZivIduroDevice* device, DeviceControlRequest* request) {
    u32 type;
    RtlCopyMemory(&type, request->buffer, sizeof type);
    ChannelGroup* group = device->m_streaming.GetChannelGroup(type);
    if (group == nullptr) return XSTATUS_SUCCESS;  // no list: no entries
    u32 count = group->ChannelCount();
    const u32 room = request->outputLength / static_cast<u32>(sizeof(StreamChannelId));
    if (count > room) count = room;
    // Entry i is the channel whose index is i, whatever the list order.
    for (u32 i = 0; i < count; ++i) {
        AudioChannel* channel = nullptr;
        for (AudioChannel* c = group->First(); c != nullptr; c = group->Next(c)) {
            if (c->identity.index == i) {
                channel = c;
                break;
            }
        }
        if (channel == nullptr) return XSTATUS_FAILED;
        const StreamChannelId entry{channel->id, type, 0};
        RtlCopyMemory(request->buffer + static_cast<SIZE_T>(i) * sizeof entry, &entry, sizeof entry);
    }
    request->answered = count * static_cast<u32>(sizeof(StreamChannelId));
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::SetPeakMeterDecay(ZivIduroDevice* device, DeviceControlRequest* request) {
    float decay;
    RtlCopyMemory(&decay, request->buffer, sizeof decay);
    // A meter multiplies its level by the decay every frame: only a finite
    // factor in [0, 1) lets the level fall. NaN fails both comparisons.
    if (!(decay >= 0.0f && decay < 1.0f)) return XSTATUS_INVALID_PARAMETER;
    device->m_peakMeterDecay = decay;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::EnablePeakMeters(ZivIduroDevice* device, DeviceControlRequest* request) {
    return device->EnablePeakMeters(request->buffer, request->inputLength / sizeof(PeakMeterChannel), true);
}

XSTATUS DeviceControlHandlers::DisablePeakMeters(ZivIduroDevice* device, DeviceControlRequest* request) {
    const u32 count = request->inputLength / sizeof(PeakMeterChannel);
    if (count == 0) return XSTATUS_INVALID_PARAMETER;
    IntrusiveList list;
    const XSTATUS result = device->SelectPeakMeterChannels(request->buffer, count, &list);
    if (result != XSTATUS_SUCCESS) return result;
    KIRQL irql;
    KeAcquireSpinLock(device->DriverSpinLock(), &irql);
    // The meter stays with its channel for a later enable.
    for (void* p = list.first; p != nullptr; p = list.Next(p)) Selected(p)->SetActiveMeter(nullptr);
    KeReleaseSpinLock(device->DriverSpinLock(), irql);
    ZivIduroDevice::EndChannelSelection(&list);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::GetPeakMeters(ZivIduroDevice* device, DeviceControlRequest* request) {
    const u32 count = request->outputLength / sizeof(PeakMeterValue);
    if (count == 0) return XSTATUS_INVALID_PARAMETER;
    IntrusiveList list;
    const XSTATUS result = device->SelectPeakMeterChannels(request->buffer, count, &list);
    if (result != XSTATUS_SUCCESS) return result;
    KIRQL irql;
    KeAcquireSpinLock(device->DriverSpinLock(), &irql);
    // Answer i lies at or before request record i, so each record's flags
    // are read before its answer overwrites them.
    u32 i = 0;
    for (void* p = list.first; p != nullptr; p = list.Next(p), ++i) {
        const u8 reset = (RecordAt(request->buffer, i).Flags & 1u) != 0 ? 1 : 0;
        PeakMeterValue value{0.0f, 0.0f};
        if (PeakMeter* meter = Selected(p)->ActiveMeter()) meter->Read(&value.Level, &value.Peak, reset);
        RtlCopyMemory(request->buffer + static_cast<SIZE_T>(i) * sizeof value, &value, sizeof value);
    }
    KeReleaseSpinLock(device->DriverSpinLock(), irql);
    ZivIduroDevice::EndChannelSelection(&list);
    request->answered = count * static_cast<u32>(sizeof(PeakMeterValue));
    return XSTATUS_SUCCESS;
}
