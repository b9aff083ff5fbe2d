// Stream format selection, activation, and volume and mute through the
// channel maps.
#include "audio_function_controller.h"

using namespace afdesc;

// Runs only in the two automatic selection modes. The current format is cleared first, so with no
// stream, no current rate or a failed list it stays null. The candidates are the PCM formats whose
// alternate settings the device reports valid. *changed is set to 1 only when the final pointer
// differs from old and is never reset to 0, so one flag can collect changes across both
// directions.
void AudioFunctionController::AutoSelectCurrentStreamFormat(bool in, UCHAR* changed) {
    if (formatSelectionMode_ != kFormatSelectionAutoChannels && formatSelectionMode_ != kFormatSelectionAutoBits) {
        return;
    }
    AsStreamFormat* old = CurrentFormat(in);
    SetCurrentFormat(in, nullptr);
    AsTerminalStream* stream = in ? inTerminalStream_ : outTerminalStream_;
    if (stream != nullptr && currentRate_ != 0) {
        RefObjectArray<AsStreamFormat> list;
        if (stream->GetPcmFormats(list, true)) {
            // Keep the formats (or their DSD twins) that can carry the rate.
            for (ULONG i = list.Count(); i > 0; --i) {
                AsStreamFormat* format = list[i - 1];
                AsStreamFormat* carrier = format;
                if (DsdMode()) {
                    carrier = format->DsdTwin();
                    if (carrier == nullptr) {
                        list.RemoveAt(i - 1);
                        continue;
                    }
                }
                if (!carrier->IsRateSupportedByEndpoint(currentRate_, HighSpeed())) list.RemoveAt(i - 1);
            }
            // The first survivor seeds the search and only a strictly better format replaces it,
            // so ties keep the earlier format in list order.
            AsStreamFormat* candidate = list.At(0);
            for (ULONG i = 1; i < list.Count(); ++i) {
                AsStreamFormat* format = list[i];
                bool replace = false;
                if (DsdMode()) {
                    // Every format left in DSD mode has a twin, because the filter above removed
                    // those without one.
                    replace = format->DsdTwin()->ChannelCount() > candidate->DsdTwin()->ChannelCount();
                } else if (formatSelectionMode_ == kFormatSelectionAutoChannels) {
                    // Example: with 2ch/24-bit and 8ch/16-bit, AutoChannels picks 8ch/16-bit,
                    // while AutoBits (below) picks 2ch/24-bit.
                    replace = format->ChannelCount() > candidate->ChannelCount() ||
                              (format->ChannelCount() == candidate->ChannelCount() &&
                               format->BitResolution() > candidate->BitResolution());
                } else {
                    replace = format->BitResolution() > candidate->BitResolution() ||
                              (format->BitResolution() == candidate->BitResolution() &&
                               format->ChannelCount() > candidate->ChannelCount());
                }
                if (replace) candidate = format;
            }
            SetCurrentFormat(in, candidate);
        }
    }
    if (CurrentFormat(in) != old && changed != nullptr) *changed = 1;
}

// Accepted only in manual mode. A key of -1 clears the selection. Any other key is looked up
// through the stream's format keys, and a format that is not PCM is refused with NOT_POSSIBLE.
XSTATUS AudioFunctionController::SetStreamFormatSelection(bool in, LONG key) {
    if (formatSelectionMode_ != kFormatSelectionManual) return XSTATUS_NOT_ALLOWED;
    if (key == -1) {
        SetCurrentFormat(in, nullptr);
        return XSTATUS_SUCCESS;
    }
    AsTerminalStream* stream = in ? inTerminalStream_ : outTerminalStream_;
    if (stream == nullptr) return XSTATUS_NOT_POSSIBLE;
    AsStreamFormat* format = nullptr;
    XSTATUS status = stream->GetStreamFormat(static_cast<ULONG>(key), &format);
    if (status != XSTATUS_SUCCESS) return status;
    if (!format->IsPcm()) return XSTATUS_NOT_POSSIBLE;
    SetCurrentFormat(in, format);
    return XSTATUS_SUCCESS;
}

// Returns success without touching the device when the direction has no stream or no current
// format. It also does so in DSD or IEC 61937 mode when the chosen format has no matching twin.
XSTATUS AudioFunctionController::ActivateDirection(bool in) {
    AsTerminalStream* stream = in ? inTerminalStream_ : outTerminalStream_;
    AsStreamFormat* format = CurrentFormat(in);
    if (stream == nullptr || format == nullptr) return XSTATUS_SUCCESS;
    if (DsdMode()) {
        format = format->DsdTwin();
    } else if (Iec61937Mode(in)) {
        format = format->IecTwin();
    }
    if (format == nullptr) return XSTATUS_SUCCESS;
    XSTATUS status = stream->SelectAltSetting(format->AlternateSetting());
    if (status != XSTATUS_SUCCESS) return status;
    // Only class 1.0 devices get a per-endpoint rate request, and only when Uac1SendSetRate says
    // so. Class 2.0 rates go through the clock source in ActivateStreamFormats.
    if (IsUac1() && Uac1SendSetRate(in)) return format->SetEndpointSampleRate(currentRate_);
    return XSTATUS_SUCCESS;
}

// Needs a nonzero current rate. On class 2.0 the clock source is set before any alternate setting,
// and a missing clock source or a failed rate request stops everything before the interfaces
// change. Output is activated before input.
XSTATUS AudioFunctionController::ActivateStreamFormats() {
    if (currentRate_ == 0) return XSTATUS_NOT_POSSIBLE;
    if (IsUac2()) {
        if (currentClockSource_ == nullptr) return XSTATUS_NOT_POSSIBLE;
        XSTATUS status = currentClockSource_->SetSampleRate(currentRate_);
        if (status != XSTATUS_SUCCESS) return status;
    }
    XSTATUS status = ActivateDirection(false);
    if (status == XSTATUS_SUCCESS) status = ActivateDirection(true);
    if (status == XSTATUS_SUCCESS) return status;
    // A half-done activation is undone: neither interface stays at a
    // streaming alternate setting that nothing will feed.
    for (AsTerminalStream* stream : {outTerminalStream_, inTerminalStream_}) {
        // The result of SelectAlternateSetting is ignored and the stream's setting is forced to 0
        // either way. AsTerminalStream::SelectAltSetting refuses any change away from a nonzero
        // setting, so without this reset a later activation could never succeed.
        if (stream == nullptr || stream->CurrentAltSetting() == 0) continue;
        SelectAlternateSetting(stream->InterfaceNumber(), 0);
        stream->SetCurrentAltSetting(0);
    }
    return status;
}

// Channel -1 names the master entry. Channels 0 to Entries().Count()-1 index the per-channel
// entries, and anything else gives null with OBJECT_NOT_FOUND.
XSTATUS AudioFunctionController::GetUnitInfoForStreamChannel(bool in, LONG channel, ChannelUnitsInfo** out) {
    AfcChannelUnitsMap& map = Map(in);
    if (channel == -1) {
        *out = &map.Master();
        return XSTATUS_SUCCESS;
    }
    if (channel < 0 || static_cast<ULONG>(channel) >= map.Entries().Count()) {
        *out = nullptr;
        return XSTATUS_OBJECT_NOT_FOUND;
    }
    *out = &map.Entries()[static_cast<ULONG>(channel)];
    return XSTATUS_SUCCESS;
}

// Searches the input map before the output map and returns the first match. Unit channel 0 matches
// only a master entry, and other channels match entries by both feature unit id and feature unit
// channel.
XSTATUS AudioFunctionController::FindChannelUnitsInfo(UCHAR unitId, UCHAR unitChannel, ChannelUnitsInfo** out) {
    for (AfcChannelUnitsMap* map : {&inMap_, &outMap_}) {
        ChannelUnitsInfo& master = map->Master();
        if (unitChannel == 0 && master.featureUnit != nullptr && master.featureUnit->UnitId() == unitId) {
            *out = &master;
            return XSTATUS_SUCCESS;
        }
        DynamicArray<ChannelUnitsInfo>& entries = map->Entries();
        for (ULONG i = 0; i < entries.Count(); ++i) {
            ChannelUnitsInfo& entry = entries[i];
            if (entry.featureUnit != nullptr && entry.featureUnit->UnitId() == unitId &&
                entry.featureUnitChannel == unitChannel) {
                *out = &entry;
                return XSTATUS_SUCCESS;
            }
        }
    }
    *out = nullptr;
    return XSTATUS_OBJECT_NOT_FOUND;
}

XSTATUS AudioFunctionController::SetChannelVolume(bool in, LONG channel, SHORT value) {
    ChannelUnitsInfo* info = nullptr;
    XSTATUS status = GetUnitInfoForStreamChannel(in, channel, &info);
    if (status != XSTATUS_SUCCESS) return status;
    if (!info->volumeSupported || info->featureUnit == nullptr) return XSTATUS_NOT_SUPPORTED;
    // The feature unit is addressed by its own channel number from the map, not by the stream
    // channel the caller passed.
    return info->featureUnit->SetVolume(info->featureUnitChannel, value);
}

XSTATUS AudioFunctionController::GetChannelVolume(bool in, LONG channel, SHORT* value) {
    ChannelUnitsInfo* info = nullptr;
    XSTATUS status = GetUnitInfoForStreamChannel(in, channel, &info);
    if (status != XSTATUS_SUCCESS) return status;
    if (!info->volumeSupported || info->featureUnit == nullptr) return XSTATUS_NOT_SUPPORTED;
    return info->featureUnit->GetVolume(info->featureUnitChannel, value);
}

XSTATUS AudioFunctionController::SetChannelMute(bool in, LONG channel, UCHAR mute) {
    ChannelUnitsInfo* info = nullptr;
    XSTATUS status = GetUnitInfoForStreamChannel(in, channel, &info);
    if (status != XSTATUS_SUCCESS) return status;
    if (!info->muteSupported || info->featureUnit == nullptr) return XSTATUS_NOT_SUPPORTED;
    return info->featureUnit->SetMute(info->featureUnitChannel, mute);
}

XSTATUS AudioFunctionController::GetChannelMute(bool in, LONG channel, bool* mute) {
    ChannelUnitsInfo* info = nullptr;
    XSTATUS status = GetUnitInfoForStreamChannel(in, channel, &info);
    if (status != XSTATUS_SUCCESS) return status;
    if (!info->muteSupported || info->featureUnit == nullptr) return XSTATUS_NOT_SUPPORTED;
    return info->featureUnit->GetMute(info->featureUnitChannel, mute);
}
