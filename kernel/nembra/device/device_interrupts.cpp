// The device's reactions to its audio control interrupt endpoint: the class
// 1.0 status word and the class 2.0 interrupt data message.
//
// The notify pipe calls them at PASSIVE_LEVEL in its completion work, under
// the driver mutex, one message at a time in the order the device sent
// them. Failing class requests on the way are ignored: the device's report
// is posted to the handles in every case but a class 1.0 status of an
// entity the model does not know.
#include "device_control.h"
#include "device_properties.h"

namespace {

// The 0x40 bit of a class 1.0 status type picks kUac1GetMem over kUac1GetStat as the request sent
// back to the originator.
constexpr UCHAR kUac1GetStat = 0xFF;
constexpr UCHAR kUac1GetMem = 0x85;
constexpr UCHAR kCsAsActAltSetting = 0x01;
constexpr UCHAR kCsConnector = 0x02;

// Copies length bytes of the device's message into the notification payload and posts it with the
// current process; the callers pass the fixed class 1.0 or class 2.0 message length.
void PostInterruptReport(ZivIduroDevice* device, u32 event, const u8* bytes, u32 length) {
    DeviceNotification notification{};
    notification.Category = NEMBRA_NOTIFY_CATEGORY_INTERRUPT;
    notification.Event = event;
    notification.PayloadSize = length;
    RtlCopyMemory(notification.Payload, bytes, length);
    device->PostNotification(notification, IoGetCurrentProcess());
}

// The KS change notifications take the channel index as a LONG.
LONG RecordChannel(const ChannelUnitsInfo* info) { return static_cast<LONG>(info->channelIndex); }

}  // namespace

// ---------------------------------------------------------------------------
// Class 1.0

void ZivIduroDevice::OnUac1StatusInterrupt(const u8* status) {
    FW_PASSIVE_CODE();
    // The low nibble of the status type names the originator's kind: 0 a unit of the audio control
    // interface, 1 a streaming interface, 2 a streaming endpoint; any other kind sends no request
    // but is still posted.
    const u8 statusType = status[0];
    const u8 originator = status[1];
    const UCHAR request = (statusType & 0x40) != 0 ? kUac1GetMem : kUac1GetStat;
    const ULONG timeout = m_audioFunction.GetTimeoutMs();
    ULONG bytes = 0;
    switch (statusType & 0x0F) {
        case 0: {  // audio control interface: a unit of the function
            AcUnit* unit = m_audioFunction.GetUnit(originator);
            if (unit == nullptr) return;
            // The request carries no buffer and its result is not checked; only the unit's reply
            // to the device matters here.
            ClassInterfaceGet(request, 0, 0, originator, m_audioFunction.InterfaceNumber(), nullptr, 0, &bytes,
                              timeout);
            if (unit->Subtype() == afdesc::kAcFeatureUnit) {
                const auto* feature = static_cast<const AcFeatureUnit*>(unit);
                // The bound is inclusive: a feature unit with 2 channels is checked for channels
                // 0, 1 and 2; a channel without units info is skipped.
                for (u32 channel = 0; channel <= feature->ChannelCount(); ++channel) {
                    ChannelUnitsInfo* info = nullptr;
                    if (m_audioFunction.FindChannelUnitsInfo(originator, static_cast<UCHAR>(channel), &info) !=
                            XSTATUS_SUCCESS ||
                        info == nullptr) {
                        continue;
                    }
                    // No control is read from the status word, so each supported volume and mute
                    // of the channel is reported; a nonzero direction means input.
                    if (info->volumeSupported) {
                        m_streaming.NotifyKsControlChange(kKsVolumeChange, RecordChannel(info), info->direction != 0);
                    }
                    if (info->muteSupported) {
                        m_streaming.NotifyKsControlChange(kKsMuteChange, RecordChannel(info), info->direction != 0);
                    }
                }
            }
            break;
        }
        case 1:  // an audio streaming interface
            // For a streaming interface the originator is the interface number, so the entity is
            // 0.
            ClassInterfaceGet(request, 0, 0, 0, originator, nullptr, 0, &bytes, timeout);
            break;
        case 2:  // an audio streaming endpoint
            ClassEndpointGet(request, 0, originator, nullptr, 0, &bytes, timeout);
            break;
        default:
            break;
    }
    PostInterruptReport(this, NEMBRA_NOTIFY_UAC1_STATUS, status, kUac1StatusWordLength);
}

// ---------------------------------------------------------------------------
// Class 2.0

void ZivIduroDevice::OnUac2InterruptMessage(const u8* message) {
    FW_PASSIVE_CODE();
    // Low two bits of info nonzero send the message straight to posting; otherwise a nonzero
    // entity is a unit of the audio control interface and entity 0 is a streaming interface, whose
    // control selector is the high byte of wValue (0x0100 gives 1).
    const u8 info = message[0];
    const u16 wValue = usbdesc::ReadLe16(message + 2);
    const u8 interfaceNumber = message[4];
    const u8 entity = message[5];
    const bool vendorOrEndpoint = (info & 0x3) != 0;
    if (!vendorOrEndpoint && entity != 0) {
        if (interfaceNumber == m_audioFunction.InterfaceNumber()) OnEntityChange(message, entity);
    } else if (!vendorOrEndpoint) {
        OnStreamingInterfaceChange(interfaceNumber, static_cast<u8>(wValue >> 8));
    }
    PostInterruptReport(this, NEMBRA_NOTIFY_UAC2_INTERRUPT, message, kUac2InterruptMessageLength);
}

void ZivIduroDevice::OnStreamingInterfaceChange(u8 interfaceNumber, u8 controlSelector) {
    AsTerminalStream* stream = nullptr;
    // The input stream is tried first; the first stream with the interface number wins.
    for (AsTerminalStream* s : {m_audioFunction.InTerminalStream(), m_audioFunction.OutTerminalStream()}) {
        if (stream == nullptr && s != nullptr && s->InterfaceNumber() == interfaceNumber) stream = s;
    }
    if (stream == nullptr) return;
    if (controlSelector == kCsAsActAltSetting) {
        // Starting at 0xFF keeps a failed or short read from looking like alternate setting 0;
        // only a one-byte answer of 0 restarts streaming.
        u8 active = 0xFF;
        ULONG bytes = 0;
        if (m_audioFunction.ClassGet(afreq::kCur, kCsAsActAltSetting, 0, 0, interfaceNumber, &active, 1, &bytes) ==
                XSTATUS_SUCCESS &&
            bytes == 1 && active == 0) {
            RestartStreaming();
        }
    } else if (controlSelector == afreq::kCsAsValAltSettings) {
        const u8 current = stream->CurrentAltSetting();
        // Nothing to check while alternate setting 0 is in use or the stream cannot report valid
        // settings.
        if (current == 0 || !stream->ValidAltSettingsSupported()) return;
        ULONG valid = 0;
        // A failed read or a setting of 32 or more, which the 32-bit mask cannot hold, also
        // refreshes; for example setting 3 with valid 0x05 finds bit 3 clear and refreshes.
        if (stream->GetValidAltSettings(&valid) != XSTATUS_SUCCESS || current >= 32 ||
            (valid & (1u << current)) == 0) {
            RefreshStreaming();
        }
    }
}

void ZivIduroDevice::OnEntityChange(const u8* message, u8 entity) {
    AcUnit* unit = m_audioFunction.GetUnit(entity);
    if (unit == nullptr) return;
    // The high byte of wValue is the control selector and the low byte the channel: 0x0201 gives
    // selector 2, channel 1.
    const u16 wValue = usbdesc::ReadLe16(message + 2);
    const u8 controlSelector = static_cast<u8>(wValue >> 8);
    const u8 channel = static_cast<u8>(wValue & 0xFF);
    // Terminals and feature units are handled for both class versions; clock entities only fall
    // through to the class 2.0 checks below.
    switch (unit->Subtype()) {
        case afdesc::kAcInputTerminal:
        case afdesc::kAcOutputTerminal:
            OnTerminalChange(entity, controlSelector);
            return;
        case afdesc::kAcFeatureUnit: {
            ChannelUnitsInfo* info = nullptr;
            if (m_audioFunction.FindChannelUnitsInfo(entity, channel, &info) != XSTATUS_SUCCESS || info == nullptr) {
                return;
            }
            const bool input = info->direction != 0;
            if (controlSelector == afreq::kCsMute && info->muteSupported) {
                m_streaming.NotifyKsControlChange(kKsMuteChange, RecordChannel(info), input);
                // Both the KS clients and the device handles learn of the change.
                NotifyControlChange(NEMBRA_NOTIFY_DEVICE_MUTE, input, RecordChannel(info), 0);
            } else if (controlSelector == afreq::kCsVolume && info->volumeSupported) {
                m_streaming.NotifyKsControlChange(kKsVolumeChange, RecordChannel(info), input);
                NotifyControlChange(NEMBRA_NOTIFY_DEVICE_VOLUME, input, RecordChannel(info), 0);
            }
            return;
        }
        default:
            break;
    }
    if (!m_audioFunction.IsUac2()) return;
    if (unit->Subtype() == afdesc::kAc20ClockSelector && controlSelector == afreq::kCsClockSelector) {
        UCHAR selected = 0;
        if (static_cast<AcClockSelector*>(unit)->GetSelectedClockSource(&selected) != XSTATUS_SUCCESS) return;
        const AcClockSource* current = m_audioFunction.CurrentClockSource();
        // The clock moves only when the selected source is one the model knows and differs from
        // the current one; with no current source nothing changes.
        if (m_audioFunction.GetClockSource(selected) != nullptr && current != nullptr && current->UnitId() != selected) {
            SetCurrentClockSource(selected, false);
        }
        return;
    }
    // wValue 0x100 to 0x2FF covers control selectors 1 and 2 with any channel byte.
    if (unit->Subtype() == afdesc::kAc20ClockSource && wValue >= 0x100 && wValue <= 0x2FF) {
        AcClockSource* current = m_audioFunction.CurrentClockSource();
        if (current == nullptr) return;
        if (current->UnitId() == entity) {
            // valid starts at 1 so an unread validity never restarts streaming; a rate that
            // differs from the function's current rate takes precedence and refreshes instead.
            UCHAR valid = 1;
            const bool validRead = current->IsClockValid(&valid) == XSTATUS_SUCCESS;
            ULONG hz = 0;
            if (current->GetClock(&hz) == XSTATUS_SUCCESS && hz != m_audioFunction.CurrentRate()) {
                RefreshStreaming();
            } else if (validRead && valid == 0) {
                RestartStreaming();
            }
        }
        // The clock notification goes out for any clock source in this range, current or not, with
        // the unit id widened to 32 bits.
        const u32 unitId = entity;
        DeviceNotification notification{};
        notification.Category = NEMBRA_NOTIFY_CATEGORY_CLOCK;
        notification.Event = NEMBRA_NOTIFY_CLOCK_CHANGED;
        notification.PayloadSize = sizeof unitId;
        RtlCopyMemory(notification.Payload, &unitId, sizeof unitId);
        PostNotification(notification, nullptr);
    }
}

void ZivIduroDevice::OnTerminalChange(u8 terminal, u8 controlSelector) {
    if (controlSelector == kCsConnector) {
        // The channels of the terminal: its input channels, else its output
        // channels.
        KsJackChange changes[kSoundDeviceMaxChannels];
        u32 count = 0;
        // Input channels are collected first; the output map is searched only when no input
        // channel belongs to the terminal, and at most kSoundDeviceMaxChannels entries are kept.
        for (bool input : {true, false}) {
            if (count != 0) break;
            const DynamicArray<ChannelUnitsInfo>& entries = (input ? m_audioFunction.InMap() : m_audioFunction.OutMap()).Entries();
            for (u32 i = 0; i < entries.Count() && count < kSoundDeviceMaxChannels; ++i) {
                const ChannelUnitsInfo& info = entries[i];
                if (info.terminal != nullptr && info.terminal->UnitId() == terminal) {
                    // Each change records the channel index and 1 for an input channel, 0 for an
                    // output channel.
                    changes[count++] = {info.channelIndex, static_cast<u8>(input ? 1 : 0)};
                }
            }
        }
        if (count != 0) m_streaming.NotifyKsJackChange(changes, count);
        return;
    }
    // Only on a class 2.0 function whose header controls have their low two bits equal to 1, and
    // only for one of the two streaming terminals.
    if (controlSelector == afreq::kCsTeLatency && m_audioFunction.IsUac2() &&
        (m_audioFunction.HeaderControls() & 0x3) == 0x1) {
        const AcTerminal* in = m_audioFunction.InStreamingTerminal();
        const AcTerminal* out = m_audioFunction.OutStreamingTerminal();
        if ((in != nullptr && in->UnitId() == terminal) || (out != nullptr && out->UnitId() == terminal)) {
            m_audioFunction.ReadTerminalLatencies();
            // The ASIO clients' latency events join with the ASIO clients.
        }
    }
}

// ---------------------------------------------------------------------------
// The restart the reactions take when the device stopped a stream.

// Results are not reported: the device's report is posted either way, and
// the ASIO hosts are told to reset in every case so that none keeps waiting
// on a stream that stopped.
void ZivIduroDevice::RestartStreaming() {
    // The filters are destroyed only when KS users exist, and recreated only then and only when
    // activation at a nonzero rate succeeds; a rate of 0 leaves streaming stopped.
    const bool filtersStopped = m_streaming.ksUsers > 0;
    if (filtersStopped) DestroyKsFilters();
    m_streaming.StopStreaming();
    const u32 rate = m_audioFunction.CurrentRate();
    if (rate != 0 && m_streaming.ActivateStreaming(rate) == XSTATUS_SUCCESS && filtersStopped) CreateKsFilters();
    SignalAsioClients();
}

