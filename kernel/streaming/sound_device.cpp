/*
 * Builds and manages one kernel-streaming filter of the USB audio device from a sound device
 * configuration. BindChannels looks up the engine's channels for the configured slots and records
 * a binding on each. While any client runs, the running-client list keeps every bound channel
 * counting the device as one client source. FillKsFilterBlob turns the configuration, the
 * hardware-key values and the audio function's units into the filter description (reference
 * string, formats and rates, volume, mute and jack flags); CreateKsFilter passes that description
 * to the callback, and IsJackInserted and FillStatistics later read it back. Reserve and
 * ReleaseReservation count kernel-streaming users on the channels and, for AC-3 or WMA Pro, switch
 * the direction to its compressed format, while DestroyKsFilter empties the running list and
 * returns held buffers before destroying the filter handle.
 */
#include "sound_device.h"

#include "audio_channel.h"
#include "ks_stream_client.h"

namespace {

// In fx registration mode 0, a format table offering any rate above this loses the audio-effects
// flag.
constexpr u32 kHighestEffectsRate = 192000;
// With the device value's fx registration mode 1, a maximum rate above 191999 is cut to this
// value.
constexpr u32 kFxCutRate = 192000;
constexpr LONG kVolumeMinusInfinity = static_cast<LONG>(0x80000000u);
constexpr UCHAR kGetCur = 0x01;
constexpr UCHAR kConnectorControl = 2;
// Size of a connector control answer; only a read that returns exactly this many bytes is used,
// and bytes 1 to 4 hold the channel config.
constexpr ULONG kConnectorAnswerBytes = 6;

// Counts the characters before the terminator but stops at limit, so an unterminated buffer is
// read for at most limit characters.
u32 WideLength(const WCHAR* text, u32 limit) {
    u32 n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

// Appends to a terminated buffer of `chars` characters; what does not fit
// is left out.
void Append(WCHAR* buffer, u32 chars, const WCHAR* text) {
    // Writing starts at the existing terminator, and chars - 1 keeps room for the new one.
    // Example: chars 8, buffer "pcm_" and text "in_x" write "in_", giving "pcm_in_", and drop the
    // "x".
    u32 at = WideLength(buffer, chars - 1);
    for (const WCHAR* p = text; *p != 0 && at < chars - 1; ++p) buffer[at++] = *p;
    buffer[at] = 0;
}

// Writes value in decimal, padded with leading zeros to minDigits: 4 with minDigits 2 gives "04",
// and 48000 with minDigits 1 gives "48000". Digits come out least significant first and are
// reversed into text.
void AppendNumber(WCHAR* buffer, u32 chars, u32 value, u32 minDigits) {
    WCHAR digits[12];
    u32 n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(u'0' + value % 10);
        value /= 10;
    } while (value != 0 || n < minDigits);
    WCHAR text[12];
    for (u32 i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = 0;
    Append(buffer, chars, text);
}

// A class request's volume word in 1/65536 dB; the class's -infinity
// becomes the lowest value.
LONG ScaleVolume(SHORT value) {
    // Other values are in 1/256 dB and are scaled by 256: -2560 (-10 dB) becomes -655360.
    if (value == kVolumeSilence) return kVolumeMinusInfinity;
    return static_cast<LONG>(value) * 256;
}

// The range of a feature unit channel when its volume is host-programmable
// and its range is known.
bool VolumeRangeOf(const AudioFunctionController* afc, const ChannelUnitsInfo& info, bool unitSteps,
                   KsFilterVolumeRange* range) {
    const AcFeatureUnit* unit = info.featureUnit;
    const ULONG ch = info.featureUnitChannel;
    // The channel index may equal ChannelCount, and it must also index both the controls array and
    // the volume range array.
    if (info.volumeSupported == 0 || unit == nullptr || ch > unit->ChannelCount()) return false;
    if (ch >= unit->Controls().Count() || ch >= unit->VolumeRanges().Count()) return false;
    const ULONG word = unit->Controls()[ch];
    // For UAC1, bit 1 of the channel's control word must be set; otherwise both bits of the field
    // 0xC must be set.
    const bool programmable = afc->IsUac1() ? (word & 0x2) != 0 : (word & 0xC) == 0xC;
    const VolumeRange& r = unit->VolumeRanges()[ch];
    // A range with no subranges counts as unknown.
    if (!programmable || r.subRangeCount == 0) return false;
    range->Minimum = ScaleVolume(r.minimum);
    range->Maximum = ScaleVolume(r.maximum);
    // With unitSteps the step is 256 whatever the unit's resolution; otherwise the resolution is
    // scaled like the limits, so resolution 128 gives 32768.
    range->Step = unitSteps ? 256 : static_cast<LONG>(r.resolution) * 256;
    return true;
}

}  // namespace

bool KsFiltersFollowSampleRate(const KsFilterDeviceValues& values, const AudioFunctionController* afc) {
    // Example: with control 0 and a function that is not bcdADC 0x0100, the result is true when
    // the current clock source's controls have bit 1 clear. It is false when that bit is set, with
    // control 1, or with no function.
    if (values.ksSampleRateControl == 2) return true;
    if (values.ksSampleRateControl != 0 || afc == nullptr || afc->BcdAdc() == 0x0100) return false;
    const AcClockSource* clock = afc->CurrentClockSource();
    return clock != nullptr && (clock->Controls() & 0x2) == 0;
}

SoundDevice::SoundDevice()
    : id(0),
      input(0),
      host(nullptr),
      bufferCounters{},
      runningClients{},
      channelCount(0),
      channels{},
      config{},
      bitResolution(0),
      filterBlob{},
      filterCreationFailed(0),
      compressedReservation(0),
      filterHandle(nullptr),
      controls{},
      notifiers(nullptr),
      engineLink{} {
    // Links the running list through KsStreamClient::soundDeviceLink, so FirstRunning, NextRunning
    // and PopRunning can cast list entries back to clients.
    runningClients.Init(INTRUSIVE_LINK_OFFSET(KsStreamClient, soundDeviceLink));
}

SoundDevice::SoundDevice(SoundDeviceHost* owner, const SoundDeviceConfig& configuration) : SoundDevice() {
    id = NewObjectId();
    // Any direction other than render counts as input.
    input = configuration.direction != kSoundDeviceRender ? 1 : 0;
    host = owner;
    config = configuration;
    // Clamped so that the loops over slots and jacks stay inside the fixed arrays.
    if (config.channelCount > kSoundDeviceMaxChannels) config.channelCount = kSoundDeviceMaxChannels;
    if (config.jackCount > kSoundDeviceMaxJacks) config.jackCount = kSoundDeviceMaxJacks;
    // The names are read as terminated strings from here on.
    config.displayName[kSoundDeviceNameChars - 1] = 0;
    config.registryPath[kSoundDevicePathChars - 1] = 0;
    config.keyName[kSoundDeviceKeyNameChars - 1] = 0;
}

ChannelUnitsInfo* SoundDevice::SlotUnits(u32 slot) {
    AudioFunctionController* afc = host != nullptr ? host->SoundDeviceAudioFunction() : nullptr;
    if (afc == nullptr || slot >= config.channelCount) return nullptr;
    // The slot's channelIndex, not its position in the device, selects the entry in the map of
    // this device's direction.
    AfcChannelUnitsMap& map = IsInput() ? afc->InMap() : afc->OutMap();
    const u32 index = config.slots[slot].channelIndex;
    if (index >= map.Entries().Count()) return nullptr;
    return &map.Entries()[index];
}

XSTATUS SoundDevice::BindChannels() {
    // Dropping the old bindings first keeps a rebind from leaving two bindings on a channel or
    // counting a client source twice.
    UnbindChannels();
    const u32 count = config.channelCount;
    bool anyStream = false;
    bool anyVirtual = false;
    for (u32 i = 0; i < count; ++i) (config.slots[i].isVirtual != 0 ? anyVirtual : anyStream) = true;
    // A device with no slots passes this check, binds nothing and ends with bit resolution 0.
    if (anyStream && anyVirtual) return XSTATUS_INVALID_CONFIGURATION;

    // Every channel is looked up before any binding is added, so a missing or hidden channel
    // returns without changing any channel's bindings.
    for (u32 i = 0; i < count; ++i) {
        const SoundDeviceSlot& slot = config.slots[i];
        AudioChannel* channel = host->FindSoundDeviceChannel(slot.input != 0, slot.isVirtual != 0, slot.channelIndex);
        if (channel == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
        if (channel->identity.hidden != 0) return XSTATUS_NOT_POSSIBLE;
        channels[i] = channel;
    }
    XSTATUS status = XSTATUS_SUCCESS;
    u32 resolution = 0;
    u32 bound = 0;
    for (; bound < count; ++bound) {
        AudioChannel* channel = channels[bound];
        // All bound channels must share the first one's bit resolution. For resolutions 24, 24,
        // 16, the loop stops at the third channel and the first two are unbound.
        if (bound > 0 && channel->identity.bitResolution != resolution) {
            status = XSTATUS_INVALID_CONFIGURATION;
            break;
        }
        resolution = channel->identity.bitResolution;
        if (!channel->soundDeviceBindings.Append(SoundDeviceBinding{this, bound})) {
            status = XSTATUS_NO_MEMORY;
            break;
        }
        // When clients already run, a newly bound channel gets the client source that AddRunning
        // would have given it, so the -1 in UnbindChannels stays balanced.
        if (!runningClients.IsEmpty()) channel->AddClientSources(1);
    }
    // Only channels that received a binding are counted, so the UnbindChannels call on failure
    // undoes exactly those.
    channelCount = bound;
    if (status != XSTATUS_SUCCESS) {
        UnbindChannels();
        return status;
    }
    bitResolution = resolution;
    return XSTATUS_SUCCESS;
}

void SoundDevice::AddRunning(KsStreamClient* client) {
    // Only the step from empty to non-empty adds a source, so two running clients still add 1 per
    // channel, not 2.
    if (runningClients.IsEmpty()) {
        for (u32 i = 0; i < channelCount; ++i) channels[i]->AddClientSources(1);
    }
    runningClients.Append(client);
}

void SoundDevice::RemoveRunning(KsStreamClient* client) {
    if (!runningClients.Contains(client)) return;
    runningClients.Remove(client);
    // The source is removed only when the last client leaves, mirroring AddRunning.
    if (runningClients.IsEmpty()) {
        for (u32 i = 0; i < channelCount; ++i) channels[i]->AddClientSources(-1);
    }
}

KsStreamClient* SoundDevice::PopRunning() {
    auto* client = static_cast<KsStreamClient*>(runningClients.first);
    // Goes through RemoveRunning so that taking the last client also drops the channels' client
    // sources.
    if (client != nullptr) RemoveRunning(client);
    return client;
}

void SoundDevice::UnbindChannels() {
    // Read once before the loop; the list does not change here, so each bound channel gives back
    // the one source that AddRunning or BindChannels added.
    const bool running = !runningClients.IsEmpty();
    for (u32 i = 0; i < channelCount; ++i) {
        if (running) channels[i]->AddClientSources(-1);
        DynamicArray<SoundDeviceBinding>& bindings = channels[i]->soundDeviceBindings;
        // Walks backwards so RemoveAt never shifts an unvisited entry into the current index;
        // every binding of this device is removed, not only the first.
        for (ULONG b = bindings.Count(); b-- > 0;) {
            if (bindings[b].soundDevice == this) bindings.RemoveAt(b);
        }
    }
    // Clears all 64 pointers, including any filled by a lookup in a failed BindChannels.
    for (AudioChannel*& c : channels) c = nullptr;
    channelCount = 0;
    bitResolution = 0;
}

void SoundDevice::AddFilterFormat(KsFilterBlob* blob, u32 formatType, u32 minimumRate, u32 maximumRate) {
    // When the format table is full, the entry is dropped without notice.
    if (blob->FormatCount >= KS_FILTER_MAX_FORMATS) return;
    const KsFilterDeviceValues& values = host->FilterDeviceValues();
    // With the device value's mode 1, an open upper limit is cut: a maxSampleRate of 0xFFFFFFFF
    // becomes 192000, while 96000 stays.
    if (values.fxRegistrationMode == 1 && maximumRate > kFxCutRate - 1) maximumRate = kFxCutRate;
    AudioFunctionController* afc = host->SoundDeviceAudioFunction();
    DynamicArray<ULONG> rates;
    // Without an audio function the list stays empty, so PCM entries get no rates and no AC-3 or
    // WMA Pro entry is added.
    if (afc != nullptr) afc->GetSupportedSampleRates(rates, false, true);
    auto supported = [&rates](u32 rate) { return rates.Contains(rate); };

    KsFilterFormat entry{};
    entry.Type = formatType;
    switch (formatType) {
    // AC-3 and WMA Pro ignore the minimum and maximum and are offered only at their fixed rates
    // that the function supports.
    case KS_FORMAT_TYPE_AC3:
        if (!supported(48000)) return;
        entry.Rates[entry.RateCount++] = 48000;
        break;
    case KS_FORMAT_TYPE_WMA_PRO:
        for (u32 rate : {44100u, 48000u}) {
            if (supported(rate)) entry.Rates[entry.RateCount++] = rate;
        }
        if (entry.RateCount == 0) return;
        break;
    default:
        // A list longer than the entry holds leaves it without rates.
        if (rates.Count() >= 1 && rates.Count() <= KS_FILTER_MAX_RATES) {
            for (ULONG i = 0; i < rates.Count(); ++i) {
                // Example: supported rates 44100, 48000 and 96000 with limits 48000 to 48000 keep
                // only 48000. An entry left with zero rates is still appended.
                if (rates[i] >= minimumRate && rates[i] <= maximumRate) entry.Rates[entry.RateCount++] = rates[i];
            }
        }
        break;
    }
    blob->Formats[blob->FormatCount++] = entry;
}

void SoundDevice::BuildJackDescriptions(KsFilterBlob* blob) {
    // No jack layout is built for a device with a virtual channel.
    if (config.HasVirtualSlot()) return;
    const AcTerminal* previous = nullptr;
    for (u32 i = 0; i < config.channelCount; ++i) {
        const ChannelUnitsInfo* info = SlotUnits(i);
        // Slots after the first one that has no map entry are not described.
        if (info == nullptr) break;
        // A slot without a terminal is compared by its (null) pointer only.
        if (i % 2 == 0 || info->terminal != previous || blob->JackCount == 0) {
            // A new jack starts at every even slot, at a terminal change and at the first slot.
            // Terminals A, A, B, B give two jacks of two channels; A, B gives two jacks of one
            // channel; A, A, A gives jacks of two and one.
            if (blob->JackCount >= KS_FILTER_MAX_JACKS) break;
            KsFilterJack& jack = blob->Jacks[blob->JackCount++];
            jack = KsFilterJack{0, 0, 0, 1, 1, 0, 0};
        }
        previous = info->terminal;
        KsFilterJack& jack = blob->Jacks[blob->JackCount - 1];
        jack.ChannelCount++;
        // Each channel sets the bit of its channel index modulo 32, so index 33 sets bit 1.
        jack.ChannelMapping |= 1u << (config.slots[i].channelIndex % 32);
    }
}

void SoundDevice::FillKsFilterBlob(KsFilterBlob* blob) {
    // Zeroing first makes every string field an empty terminated string, which Append needs, and
    // leaves unset counts and flags at zero.
    RtlZeroMemory(blob, sizeof(*blob));
    const KsFilterDeviceValues& values = host->FilterDeviceValues();
    AudioFunctionController* afc = host->SoundDeviceAudioFunction();
    const bool capture = IsInput();

    blob->Kind = config.type;
    blob->Direction = capture ? KS_FILTER_DIRECTION_CAPTURE : KS_FILTER_DIRECTION_RENDER;
    Append(blob->RegistrySubkey, KS_FILTER_SUBKEY_CHARS, config.registryPath);
    blob->DeviceObject = host->SoundDevicePdo();

    u32 flags = 0;
    if (config.pinCategoryPresent != 0) {
        blob->PinCategory = config.pinCategory;
        flags |= KS_FILTER_FLAG_PIN_CATEGORY;
    }
    if (config.pinNamePresent != 0) {
        blob->PinName = config.pinName;
        flags |= KS_FILTER_FLAG_PIN_NAME;
    }
    if (values.disableIntersectHandler != 0) flags |= KS_FILTER_FLAG_NO_INTERSECT_HANDLER;
    if (config.rejectMono != 0) flags |= KS_FILTER_FLAG_REJECT_MONO;
    if (config.rejectLowerChannelCount != 0 || values.rejectLowerChannelCount != 0) {
        flags |= KS_FILTER_FLAG_EXACT_CHANNEL_COUNT;
    }
    if ((capture ? values.disableProposedFormatIn : values.disableProposedFormatOut) != 0) {
        flags |= KS_FILTER_FLAG_NO_PROPOSED_FORMAT;
    }
    if (capture ? values.proposedChannelCountInPresent != 0 : values.proposedChannelCountOutPresent != 0) {
        blob->ProposedChannelCount = capture ? values.proposedChannelCountIn : values.proposedChannelCountOut;
        flags |= KS_FILTER_FLAG_PROPOSED_CHANNEL_COUNT;
    }
    // This is set after the hardware value, so the device's own proposed channel count wins when
    // both are present.
    if (config.proposedChannelCountPresent != 0) {
        blob->ProposedChannelCount = config.proposedChannelCount;
        flags |= KS_FILTER_FLAG_PROPOSED_CHANNEL_COUNT;
    }

    // pcm_<in|out>_<format>_<c|v>_<first channel>[_<key name>][_<rate>]
    const u32 refChars = KS_FILTER_REFERENCE_CHARS;
    // Example: capture, format 3, stream channel 4, key name Mic and a followed rate of 48000 give
    // pcm_in_03_c_04_Mic_48000. A key name or rate that does not fit is cut off at the end of the
    // buffer.
    WCHAR* ref = blob->ReferenceString;
    Append(ref, refChars, capture ? u"pcm_in_" : u"pcm_out_");
    AppendNumber(ref, refChars, config.streamFormatNumber, 2);
    Append(ref, refChars, config.slots[0].isVirtual != 0 ? u"_v_" : u"_c_");
    AppendNumber(ref, refChars, config.slots[0].channelIndex, 2);
    if (config.keyName[0] != 0) {
        Append(ref, refChars, u"_");
        Append(ref, refChars, config.keyName);
    }

    u32 minimumRate = config.minSampleRate;
    u32 maximumRate = config.maxSampleRate;
    // When filters follow the rate, the current rate ends the reference string and narrows every
    // PCM format to that single rate.
    if (KsFiltersFollowSampleRate(values, afc) && afc != nullptr) {
        const u32 rate = afc->GetCurrentSampleRate();
        Append(ref, refChars, u"_");
        AppendNumber(ref, refChars, rate, 1);
        minimumRate = maximumRate = rate;
    }

    Append(blob->FriendlyName, KS_FILTER_FRIENDLY_NAME_CHARS, config.displayName);
    blob->ChannelCount = config.channelCount;

    const u32 b = bitResolution;
    const u32 m = config.maxBitsPerSample;
    // The device configuration overrides the hardware key's emulation values only when its Present
    // flag is set.
    const bool e16 = config.emulate16BitPresent != 0 ? config.emulate16Bit != 0
                                                     : (capture ? values.emulate16bitIn : values.emulate16bitOut) != 0;
    const bool e24 = config.emulate24BitPresent != 0 ? config.emulate24Bit != 0
                                                     : (capture ? values.emulate24bitIn : values.emulate24bitOut) != 0;
    // The formats depend on both the channels' resolution b and the configured limit m. With b 32
    // and m 24, the 24-bit branch offers PCM24 (plus PCM16 if emulated); b 24 with m 16 offers
    // only PCM16; b below 16 offers no PCM.
    if (b >= 32 && m >= 32) {
        AddFilterFormat(blob, KS_FORMAT_TYPE_PCM32, minimumRate, maximumRate);
        if (e24) AddFilterFormat(blob, KS_FORMAT_TYPE_PCM24, minimumRate, maximumRate);
        if (e16) AddFilterFormat(blob, KS_FORMAT_TYPE_PCM16, minimumRate, maximumRate);
    } else if (b >= 24) {
        if (m >= 24) {
            AddFilterFormat(blob, KS_FORMAT_TYPE_PCM24, minimumRate, maximumRate);
            if (e16) AddFilterFormat(blob, KS_FORMAT_TYPE_PCM16, minimumRate, maximumRate);
        } else if (m >= 16) {
            AddFilterFormat(blob, KS_FORMAT_TYPE_PCM16, minimumRate, maximumRate);
        }
    } else if (b >= 16 && m >= 16) {
        AddFilterFormat(blob, KS_FORMAT_TYPE_PCM16, minimumRate, maximumRate);
    }
    if (config.type == kSoundDeviceTypeCompressed) {
        AddFilterFormat(blob, KS_FORMAT_TYPE_AC3, minimumRate, maximumRate);
        AddFilterFormat(blob, KS_FORMAT_TYPE_WMA_PRO, minimumRate, maximumRate);
    }

    // The device configuration's mode wins when present. Mode 0 sets the effects flag only when no
    // rate in the table exceeds 192000, modes 1 and 3 always set it, and any other mode never
    // does.
    const u32 mode = config.fxRegistrationModePresent != 0 ? config.fxRegistrationMode : values.fxRegistrationMode;
    if (mode == 0) {
        bool highRate = false;
        for (u32 f = 0; f < blob->FormatCount; ++f) {
            for (u32 r = 0; r < blob->Formats[f].RateCount; ++r) highRate |= blob->Formats[f].Rates[r] > kHighestEffectsRate;
        }
        if (!highRate) flags |= KS_FILTER_FLAG_AUDIO_EFFECTS;
    } else if (mode == 1 || mode == 3) {
        flags |= KS_FILTER_FLAG_AUDIO_EFFECTS;
    }

    // A sound device with a virtual channel has no volume, mute or jacks.
    if (!config.HasVirtualSlot() && afc != nullptr) {
        bool allVolume = true;
        bool allMute = true;
        bool jackSensing = false;
        // A slot without a map entry clears both all-channel flags and stops the scan, so later
        // slots keep zero ranges from the initial clear.
        for (u32 i = 0; i < config.channelCount; ++i) {
            const ChannelUnitsInfo* info = SlotUnits(i);
            if (info == nullptr) {
                allVolume = allMute = false;
                break;
            }
            if (info->muteSupported == 0) allMute = false;
            // A slot whose range cannot be read gets a zero range, so the description gives no
            // limits for it.
            if (!VolumeRangeOf(afc, *info, values.correctVolumeCharacteristic != 0, &blob->VolumeRanges[i])) {
                blob->VolumeRanges[i] = KsFilterVolumeRange{};
                allVolume = false;
            }
            if (info->connectorControl != 0) jackSensing = true;
        }
        // Jacks are built from terminals only when some channel can sense connection and the
        // configuration lists no jacks; otherwise the configured jacks, possibly none, are copied.
        if (jackSensing && config.jackCount == 0) {
            BuildJackDescriptions(blob);
        } else {
            blob->JackCount = config.jackCount;
            RtlCopyMemory(blob->Jacks, config.jacks, sizeof(KsFilterJack) * config.jackCount);
        }
        // The master is the fallback for volume and mute when not every channel has its own
        // control.
        const ChannelUnitsInfo& master = (capture ? afc->InMap() : afc->OutMap()).Master();
        const bool masterMute = master.muteSupported != 0;
        KsFilterVolumeRange masterRange{};
        const bool masterVolume = VolumeRangeOf(afc, master, values.correctVolumeCharacteristic != 0, &masterRange);
        // Disabling KS volume and mute for this direction drops only the node flags; jack
        // detection is still declared below.
        if ((capture ? values.disableKsVolMuteIn : values.disableKsVolMuteOut) == 0) {
            if (allMute) {
                flags |= KS_FILTER_FLAG_MUTE_NODE;
            } else if (masterMute) {
                flags |= KS_FILTER_FLAG_MUTE_NODE | KS_FILTER_FLAG_MUTE_MASTER_ONLY;
            }
            if (allVolume) {
                flags |= KS_FILTER_FLAG_VOLUME_NODE;
            } else if (masterVolume) {
                // With master-only volume, the master's range is reported in slot 0.
                blob->VolumeRanges[0] = masterRange;
                flags |= KS_FILTER_FLAG_VOLUME_NODE | KS_FILTER_FLAG_VOLUME_MASTER_ONLY;
            }
        }
        if (jackSensing) flags |= KS_FILTER_FLAG_JACK_DETECTION;
    }
    blob->Flags = flags;
}

XSTATUS SoundDevice::IsJackInserted(u32 jack, u8* connected) {
    *connected = 0;
    if (jack >= filterBlob.JackCount || jack >= KS_FILTER_MAX_JACKS) return XSTATUS_INVALID_INDEX;
    u64 first = 0;
    // Jacks cover consecutive slots in order, so a jack's first slot is the sum of the earlier
    // jacks' channel counts: counts 2 and 2 put jack 1 on slots 2 and 3. The sum is kept in 64
    // bits.
    for (u32 j = 0; j < jack; ++j) first += filterBlob.Jacks[j].ChannelCount;
    const u64 last = first + filterBlob.Jacks[jack].ChannelCount;
    AudioFunctionController* afc = host->SoundDeviceAudioFunction();
    for (u64 slot = first; slot < last; ++slot) {
        // A jack that names channels the sound device does not have is
        // refused; a virtual channel has no jack.
        if (slot >= config.channelCount || config.slots[slot].isVirtual != 0) return XSTATUS_INVALID_INDEX;
        const ChannelUnitsInfo* info = SlotUnits(static_cast<u32>(slot));
        // Slots that cannot be queried are skipped rather than failed; if no slot reports a plug,
        // the answer is 0 with success.
        if (info == nullptr || info->connectorControl == 0 || info->terminal == nullptr || afc == nullptr) continue;
        // Only terminals whose controls have a bit of the 0xC field set are queried.
        if ((info->terminal->Controls() & 0xC) == 0) continue;
        u8 answer[kConnectorAnswerBytes] = {};
        ULONG bytes = 0;
        const XSTATUS status = afc->ClassGet(kGetCur, kConnectorControl, 0, info->terminal->UnitId(),
                                             afc->InterfaceNumber(), answer, kConnectorAnswerBytes, &bytes);
        if (status != XSTATUS_SUCCESS || bytes != kConnectorAnswerBytes) continue;
        // Bytes 1 to 4 of the answer form a little-endian channel config. The jack counts as
        // connected as soon as any of its slots finds its location bit there.
        const u32 channelConfig = static_cast<u32>(answer[1]) | (static_cast<u32>(answer[2]) << 8) |
                                  (static_cast<u32>(answer[3]) << 16) | (static_cast<u32>(answer[4]) << 24);
        if ((channelConfig & info->locationBit) != 0) {
            *connected = 1;
            break;
        }
    }
    return XSTATUS_SUCCESS;
}

void SoundDevice::DestroyKsFilter(KsCallbackInterface* callback) {
    // No change notification reaches a filter that is going away.
    CancelNotifications();
    // The clients leave the running list first, so the pump touches no pin
    // of a filter that is going away.
    KIRQL irql;
    // The running list changes only under this lock, which also keeps the pump from walking the
    // list while clients are popped.
    KeAcquireSpinLock(host->SoundDeviceSpinLock(), &irql);
    while (KsStreamClient* client = PopRunning()) {
        // The client's pointers are cleared before the release, so it never refers to a buffer
        // already given back; BytesUsed 0 returns the buffer without data.
        if (client->buffer != nullptr) {
            KsStreamBuffer* held = client->buffer;
            held->BytesUsed = 0;
            client->buffer = nullptr;
            client->position = nullptr;
            client->end = nullptr;
            client->callback->ReleaseBuffer(client->pin, held);
        }
    }
    KeReleaseSpinLock(host->SoundDeviceSpinLock(), irql);
    // The filter is destroyed after the lock is dropped. The handle is cleared even without a
    // callback, so a repeated call destroys nothing.
    if (filterHandle != nullptr && callback != nullptr) callback->DestroyFilter(filterHandle);
    filterHandle = nullptr;
}

NTSTATUS SoundDevice::CreateKsFilter(KsCallbackInterface* callback) {
    FillKsFilterBlob(&filterBlob);
    // Set before the call, so a failed status or a null handle leaves the flag at 1 and
    // filterHandle unchanged. The callback's status is returned as it is.
    filterCreationFailed = 1;
    KsFilter* handle = nullptr;
    const NTSTATUS status = callback->CreateFilter(&handle, id, &filterBlob);
    if (status == STATUS_SUCCESS && handle != nullptr) {
        filterHandle = handle;
        filterCreationFailed = 0;
    }
    return status;
}

XSTATUS SoundDevice::Reserve(u32 formatType) {
    if (host->KsStreamingRefused()) return XSTATUS_IN_USE;
    // AC-3 and WMA Pro need the channels to themselves: an ASIO or kernel-streaming user already
    // on any bound channel refuses the stream.
    if (formatType == KS_FORMAT_TYPE_AC3 || formatType == KS_FORMAT_TYPE_WMA_PRO) {
        for (u32 i = 0; i < channelCount; ++i) {
            if (channels[i]->asioChannelCount != 0 || channels[i]->ksUserCount != 0) return XSTATUS_IN_USE;
        }
        AudioFunctionController* afc = host->SoundDeviceAudioFunction();
        if (afc == nullptr) return XSTATUS_NOT_SUPPORTED;
        // The format is switched only when the direction is not already in IEC 61937 mode; a
        // failed switch returns before anything is marked.
        if (!afc->Iec61937Mode(IsInput())) {
            if (!host->HasCompressedFormat(IsInput())) return XSTATUS_NOT_SUPPORTED;
            const XSTATUS status = host->SwitchCompressedFormat(IsInput(), true);
            if (status != XSTATUS_SUCCESS) return status;
        }
        // Marks this device as the holder, so its ReleaseReservation switches the format back.
        compressedReservation = 1;
        for (u32 i = 0; i < channelCount; ++i) channels[i]->claimedByKs = 1;
    }
    // Every reservation, PCM or compressed, adds one user per bound channel, and
    // ReleaseChannelClaims takes it back.
    for (u32 i = 0; i < channelCount; ++i) channels[i]->ksUserCount++;
    return XSTATUS_SUCCESS;
}

void SoundDevice::ReleaseChannelClaims() {
    for (u32 i = 0; i < channelCount; ++i) {
        AudioChannel* channel = channels[i];
        // A channel with no users is skipped so an extra release cannot wrap the count; the claim
        // clears when the last user leaves.
        if (channel->ksUserCount == 0) continue;
        if (--channel->ksUserCount == 0) channel->claimedByKs = 0;
    }
}

void SoundDevice::ReleaseReservation() {
    ReleaseChannelClaims();
    if (compressedReservation == 0) return;
    compressedReservation = 0;
    AudioFunctionController* afc = host->SoundDeviceAudioFunction();
    // The switch back runs only while the function is still in IEC 61937 mode, and its status is
    // not checked.
    if (afc != nullptr && afc->Iec61937Mode(IsInput())) host->SwitchCompressedFormat(IsInput(), false);
}

// ---------------------------------------------------------------------------
// Statistics

void SoundDevice::FillStatistics(DeviceStatistics* record, bool reset) {
    SoundDeviceStatisticsList* list = nullptr;
    if (record != nullptr) list = input != 0 ? &record->captureSoundDevices : &record->renderSoundDevices;
    KsStreamClient* client = FirstRunning();
    // A null record or a full list adds no entry, but the reset below still runs.
    if (list != nullptr && list->count < sizeof(list->entries) / sizeof(list->entries[0])) {
        SoundDeviceStatisticsEntry& e = list->entries[list->count++];
        e.input = input != 0 ? 1 : 0;
        e.channelsBound = channelCount != 0 ? 1 : 0;
        CopyWideString(e.displayName, config.displayName,
                       sizeof(e.displayName) / sizeof(e.displayName[0]));
        e.configuredChannels = config.channelCount;
        // Only the first running client is reported. Without one, the format code is 0xFFFFFFFF
        // and both timings are -1.
        e.clientStreamChannels = client != nullptr ? client->channelMap.StreamChannels : 0;
        e.clientFormatCode = client != nullptr ? client->pinFormatCode : 0xFFFFFFFFu;
        const ULONG flags = filterBlob.Flags;
        e.volumeMasterOnly = (flags & KS_FILTER_FLAG_VOLUME_MASTER_ONLY) != 0 ? 1 : 0;
        e.muteMasterOnly = (flags & KS_FILTER_FLAG_MUTE_MASTER_ONLY) != 0 ? 1 : 0;
        e.volumeNode = (flags & KS_FILTER_FLAG_VOLUME_NODE) != 0 ? 1 : 0;
        e.muteNode = (flags & KS_FILTER_FLAG_MUTE_NODE) != 0 ? 1 : 0;
        const KsBufferCounters& b = bufferCounters;
        // Until a frame count has been recorded, all three values read -1.
        e.framesPerBuffer = b.framesPerBufferValid != 0
                                ? StatisticsTiming{b.framesPerBufferMin, b.framesPerBufferMax, b.framesPerBufferLast}
                                : StatisticsTiming{-1, -1, -1};
        e.buffersGot = b.buffersGot;
        e.buffersReleased = b.buffersReleased;
        e.bufferFailures = b.bufferFailures;
        e.getBufferTime = client != nullptr ? client->getBufferTime.Report() : StatisticsTiming{-1, -1, -1};
        e.releaseBufferTime = client != nullptr ? client->releaseBufferTime.Report() : StatisticsTiming{-1, -1, -1};
        const u32 slots = config.channelCount < kSoundDeviceMaxChannels ? config.channelCount : kSoundDeviceMaxChannels;
        for (u32 i = 0; i < slots; ++i) {
            SoundDeviceChannelStatistics& c = e.channels[e.channelCount++];
            c.slotIndex = i;
            c.channelIndex = config.slots[i].channelIndex;
            c.isVirtual = config.slots[i].isVirtual != 0 ? 1 : 0;
            c.volumeMinimum = filterBlob.VolumeRanges[i].Minimum;
            c.volumeMaximum = filterBlob.VolumeRanges[i].Maximum;
            c.volumeStep = filterBlob.VolumeRanges[i].Step;
            c.lastVolumeSet = controls[i].lastVolumeSet;
            c.lastMuteSet = controls[i].lastMuteSet;
            c.lastVolumeRead = controls[i].lastVolumeRead;
            c.lastMuteRead = controls[i].lastMuteRead;
        }
    }
    // The reset runs after the copy, so the returned entry holds the values of the period that
    // ends here.
    if (reset) {
        bufferCounters = KsBufferCounters{};
        if (client != nullptr) {
            client->getBufferTime = TimingRecord{};
            client->releaseBufferTime = TimingRecord{};
        }
    }
}
