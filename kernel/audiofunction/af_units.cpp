// Audio control units and the channel maps.
#include "af_units.h"

#include "audio_function_controller.h"

using namespace afdesc;
using namespace afreq;

namespace {

// Fields beyond bLength of a descriptor that passed its length check are
// read through this helper only when the rule allows a shorter descriptor
// (other class versions keep the common fields).
bool VersionKnown(USHORT bcdADC) { return bcdADC == kAdc10 || bcdADC == kAdc20; }

}  // namespace

// ---------------------------------------------------------------------------
// AcUnit

XSTATUS AcUnit::Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) {
    // Both checks run before any byte past the header is read: the first keeps the descriptor
    // inside limit, and the second applies the audio-control length rule for the function's class
    // version. Only the four common header bytes are copied here. Each derived Create reads its
    // own fields only after this returns success.
    if (!IsDescriptorValid(d, limit)) return XSTATUS_INVALID_DESCRIPTOR;
    if (!AfDescriptorLengthOk(AfDescriptorContext::AudioControl, owner_->BcdAdc(), d)) {
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    bLength_ = d[0];
    bDescriptorType_ = d[1];
    bDescriptorSubtype_ = d[2];
    bUnitID_ = d[3];
    interfaceNumber_ = interfaceNumber;
    return XSTATUS_SUCCESS;
}

XSTATUS AcUnit::ReadName(UCHAR index) {
    // The index is recorded even when it is 0. Index 0 means the unit has no string, so name_ is
    // left untouched and the call succeeds without a request.
    nameIndex_ = index;
    if (index == 0) return XSTATUS_SUCCESS;
    return owner_->ReadStringInto(index, name_);
}

// ---------------------------------------------------------------------------
// Terminals

AcTerminal::~AcTerminal() {
    // Clears the stream's back-pointer so that the stream does not keep pointing at this terminal
    // once it is destroyed.
    if (terminalStream_ != nullptr) terminalStream_->ClearTerminal();
}

XSTATUS AcInputTerminal::Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) {
    XSTATUS status = AcUnit::Create(d, limit, interfaceNumber);
    if (status != XSTATUS_SUCCESS) return status;
    UCHAR nameIndex = 0;
    // The field offsets differ by class version. In UAC2 the clock source sits at byte 7, so the
    // channel count moves to 8, the channel config is 32 bits wide, and controls (bytes 14–15)
    // come before iTerminal at 16. In UAC1 the channel config is 16 bits and iTerminal sits at 11.
    if (owner_->IsUac2()) {
        wTerminalType_ = usbdesc::ReadLe16(d + 4);
        bAssocTerminal_ = d[6];
        bCSourceID_ = d[7];
        bNrChannels_ = d[8];
        bmChannelConfig_ = usbdesc::ReadLe32(d + 9);
        iChannelNames_ = d[13];
        bmControls_ = usbdesc::ReadLe16(d + 14);
        nameIndex = d[16];
    } else if (owner_->IsUac1()) {
        wTerminalType_ = usbdesc::ReadLe16(d + 4);
        bAssocTerminal_ = d[6];
        bNrChannels_ = d[7];
        bmChannelConfig_ = usbdesc::ReadLe16(d + 8);
        iChannelNames_ = d[10];
        nameIndex = d[11];
    } else {
        // For an unknown class version, only the common header fields are kept, and no channel
        // names or unit name are read.
        return XSTATUS_SUCCESS;
    }
    status = ReadChannelNames();
    if (status != XSTATUS_SUCCESS) return status;
    return ReadName(nameIndex);
}

XSTATUS AcInputTerminal::ReadChannelNames() {
    // Channel name strings use consecutive indices starting at iChannelNames_ and wrap at 8 bits.
    // For example, a first index of 254 with 3 channels reads indices 254, 255 and then 0.
    if (iChannelNames_ == 0 || bNrChannels_ == 0) return XSTATUS_SUCCESS;
    WCHAR buffer[128];
    for (ULONG n = 0; n < bNrChannels_; ++n) {
        // A name that cannot be read stays empty; the terminal is still built.
        UCHAR index = static_cast<UCHAR>((iChannelNames_ + n) & 0xFF);
        if (!owner_->ReadString(index, buffer, 127)) buffer[0] = 0;
        RefWideString* name = RefWideString::Create(buffer);
        if (name == nullptr) return XSTATUS_NO_MEMORY;
        // The reference taken here is handed back right after Append, whether or not Append
        // succeeded, so this method holds no extra count on either path.
        name->AddRef();
        bool appended = channelNames_.Append(name);
        name->Release();
        if (!appended) return XSTATUS_NO_MEMORY;
    }
    return XSTATUS_SUCCESS;
}

XSTATUS AcOutputTerminal::Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) {
    XSTATUS status = AcUnit::Create(d, limit, interfaceNumber);
    if (status != XSTATUS_SUCCESS) return status;
    UCHAR nameIndex = 0;
    // In UAC2 there is a source ID at 7, a clock source at 8, 16-bit controls at 9–10 and
    // iTerminal at 11. UAC1 has no clock or controls fields, so iTerminal is at 8.
    if (owner_->IsUac2()) {
        wTerminalType_ = usbdesc::ReadLe16(d + 4);
        bAssocTerminal_ = d[6];
        bSourceID_ = d[7];
        bCSourceID_ = d[8];
        bmControls_ = usbdesc::ReadLe16(d + 9);
        nameIndex = d[11];
    } else if (owner_->IsUac1()) {
        wTerminalType_ = usbdesc::ReadLe16(d + 4);
        bAssocTerminal_ = d[6];
        bSourceID_ = d[7];
        nameIndex = d[8];
    } else {
        return XSTATUS_SUCCESS;
    }
    return ReadName(nameIndex);
}

// ---------------------------------------------------------------------------
// Feature unit

ULONG AcFeatureUnit::MuteMask() const { return owner_->IsUac2() ? 0x3u : 0x1u; }
// UAC2 packs two bits per control: mute uses bits 0–1 and volume uses bits 2–3. UAC1 uses one bit
// each. Because WordHas requires every mask bit to be set, a UAC2 word of 0x4 does not count as
// having volume (0x4 & 0xC is 0x4, not 0xC).
ULONG AcFeatureUnit::VolumeMask() const { return owner_->IsUac2() ? 0xCu : 0x2u; }

bool AcFeatureUnit::WordHas(ULONG channel, ULONG mask) const {
    // Channel 0 is the master word and channelCount_ is the word count minus one, so valid
    // channels are 0 through channelCount_. The second test keeps the index inside controls_.
    if (channel > channelCount_ || channel >= controls_.Count()) return false;
    return (controls_[channel] & mask) == mask;
}

bool AcFeatureUnit::HasVolumeControl(ULONG channel) const { return WordHas(channel, VolumeMask()); }
bool AcFeatureUnit::HasMuteControl(ULONG channel) const { return WordHas(channel, MuteMask()); }

XSTATUS AcFeatureUnit::Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) {
    XSTATUS status = AcUnit::Create(d, limit, interfaceNumber);
    if (status != XSTATUS_SUCCESS) return status;
    // For an unknown class version the unit keeps only its header: it gets no controls, no name
    // and no volume ranges, and still succeeds.
    if (!VersionKnown(owner_->BcdAdc())) return XSTATUS_SUCCESS;

    bSourceID_ = d[4];
    // The last byte of the descriptor is the name index, so control words must end before it. For
    // example, in UAC2 with bLength 14, last is 13 and words are read at offsets 5 and 9. A word
    // at 13 would need bytes 13–16, so it is not read, leaving two words and one channel.
    ULONG last = bLength_ - 1u;  // iFeature
    if (owner_->IsUac2()) {
        // 4-byte words from byte 5, each taken only when it ends before the
        // last byte; a trailing partial word is dropped.
        for (ULONG offset = 5; offset + 4 <= last; offset += 4) {
            if (!controls_.Append(usbdesc::ReadLe32(d + offset))) return XSTATUS_NO_MEMORY;
        }
    } else {
        // Words of bControlSize bytes from byte 6; size 0 means no controls,
        // and of a word longer than 4 bytes only the low 4 bytes count.
        bControlSize_ = d[5];
        if (bControlSize_ != 0) {
            // For example, with bControlSize 2 and bLength 13, last is 12 and words are read at
            // offsets 6, 8 and 10. The word at 10 fits because 10+2=12. That gives three words and
            // two channels.
            for (ULONG offset = 6; offset + bControlSize_ <= last; offset += bControlSize_) {
                ULONG word = 0;
                ULONG bytes = bControlSize_ < 4 ? bControlSize_ : 4u;
                for (ULONG b = 0; b < bytes; ++b) word |= static_cast<ULONG>(d[offset + b]) << (8 * b);
                // On this UAC1 path an append failure is reported as XSTATUS_FAILED, while the
                // UAC2 path reports XSTATUS_NO_MEMORY.
                if (!controls_.Append(word)) return XSTATUS_FAILED;
            }
        }
    }
    // The first word describes master channel 0, so the logical channel count is one less than the
    // number of words. When there are no words the count is 0.
    channelCount_ = controls_.Count() == 0 ? 0 : static_cast<UCHAR>(controls_.Count() - 1);

    status = ReadName(d[last]);
    if (status != XSTATUS_SUCCESS) return status;
    // A failure while reading volume ranges is stored in volumeRangeStatus_ instead of being
    // returned, so the unit is still created. Only the channels read before the failure have
    // ranges.
    volumeRangeStatus_ = ReadVolumeRanges();
    return XSTATUS_SUCCESS;
}

XSTATUS AcFeatureUnit::ReadVolumeRange(ULONG channel, VolumeRange* range) {
    VolumeRange read = {};
    // UAC2 uses a single RANGE request and accepts only an exact 8-byte answer: the sub-range
    // count followed by the first min/max/resolution triple. UAC1 issues three separate 2-byte
    // requests (GET_MIN, GET_MAX, GET_RES) and records one sub-range.
    if (owner_->IsUac2()) {
        UCHAR answer[8] = {};
        ULONG bytes = 0;
        XSTATUS status = owner_->ClassGet(kRange, kCsVolume, static_cast<UCHAR>(channel), bUnitID_, interfaceNumber_,
                                          answer, sizeof(answer), &bytes);
        if (status != XSTATUS_SUCCESS) return status;
        if (bytes != sizeof(answer)) return XSTATUS_LENGTH_MISMATCH;
        read.subRangeCount = usbdesc::ReadLe16(answer);
        read.minimum = static_cast<SHORT>(usbdesc::ReadLe16(answer + 2));
        read.maximum = static_cast<SHORT>(usbdesc::ReadLe16(answer + 4));
        read.resolution = static_cast<SHORT>(usbdesc::ReadLe16(answer + 6));
    } else {
        const UCHAR requests[3] = {kGetMin10, kGetMax10, kGetRes10};
        SHORT values[3] = {};
        for (int i = 0; i < 3; ++i) {
            UCHAR answer[2] = {};
            ULONG bytes = 0;
            XSTATUS status = owner_->ClassGet(requests[i], kCsVolume, static_cast<UCHAR>(channel), bUnitID_,
                                              interfaceNumber_, answer, sizeof(answer), &bytes);
            if (status != XSTATUS_SUCCESS) return status;
            if (bytes != sizeof(answer)) return XSTATUS_LENGTH_MISMATCH;
            values[i] = static_cast<SHORT>(usbdesc::ReadLe16(answer));
        }
        read.subRangeCount = 1;
        read.minimum = values[0];
        read.maximum = values[1];
        read.resolution = values[2];
    }
    // A range is rejected if it uses the silence value as an end, has a non-positive resolution,
    // or is inverted. The maximum is then trimmed down onto the grid. For example, min -12800, max
    // 0 and res 384 gives a span of 12800, a remainder of 128, and a new max of -128.
    if (read.minimum == kVolumeSilence || read.maximum == kVolumeSilence || read.resolution <= 0 ||
        read.maximum < read.minimum) {
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    LONG span = static_cast<LONG>(read.maximum) - read.minimum;
    LONG remainder = span % read.resolution;
    read.maximum = static_cast<SHORT>(read.maximum - remainder);
    *range = read;
    return XSTATUS_SUCCESS;
}

XSTATUS AcFeatureUnit::ReadVolumeRanges() {
    // One record is kept per control word, with master 0 included, so volumeRanges_ shares its
    // indices with controls_. The first failed read stops the loop: that channel's record stays
    // empty, and no records exist for any channel after it.
    for (ULONG i = 0; i < controls_.Count(); ++i) {
        // The record is appended empty and filled only once the range has
        // validated, so a failed read never leaves a range to snap against.
        VolumeRange empty = {};
        if (!volumeRanges_.Append(empty)) return owner_->IsUac2() ? XSTATUS_NO_MEMORY : XSTATUS_FAILED;
        if (!HasVolumeControl(i)) continue;
        VolumeRange range = {};
        XSTATUS status = ReadVolumeRange(i, &range);
        if (status != XSTATUS_SUCCESS) return status;
        volumeRanges_[i] = range;
    }
    return XSTATUS_SUCCESS;
}

XSTATUS AcFeatureUnit::SetVolume(ULONG channel, SHORT value) {
    // The count test turns away channels whose record was never appended because an earlier range
    // read failed.
    if (!HasVolumeControl(channel) || channel >= volumeRanges_.Count()) return XSTATUS_NOT_SUPPORTED;
    const VolumeRange& range = volumeRanges_[channel];
    // Only a validated range has a positive resolution.
    if (range.resolution <= 0) return XSTATUS_NOT_SUPPORTED;
    SHORT sent = value;
    // The silence value is sent unchanged. Any other value is clamped to the range and rounded to
    // the nearest step, with a half step rounding up. For example, with min -12800, max -128 and
    // res 384, -500 gives steps = 12492/384 = 32, so -512 is sent.
    if (value != kVolumeSilence) {
        LONG v = value;
        if (v < range.minimum) v = range.minimum;
        if (v > range.maximum) v = range.maximum;
        LONG steps = (v + range.resolution / 2 - range.minimum) / range.resolution;
        LONG snapped = range.minimum + steps * range.resolution;
        // The final clamp keeps the snapped value at or below the trimmed maximum.
        if (snapped > range.maximum) snapped = range.maximum;
        sent = static_cast<SHORT>(snapped);
    }
    // The signed value is sent as two little-endian bytes; the unsigned cast makes the high byte
    // of a negative value come out right.
    UCHAR data[2] = {static_cast<UCHAR>(sent & 0xFF), static_cast<UCHAR>((static_cast<USHORT>(sent) >> 8) & 0xFF)};
    return owner_->ClassSet(kCur, kCsVolume, static_cast<UCHAR>(channel), bUnitID_, interfaceNumber_, data,
                            sizeof(data));
}

XSTATUS AcFeatureUnit::GetVolume(ULONG channel, SHORT* value) {
    if (!HasVolumeControl(channel)) return XSTATUS_NOT_SUPPORTED;
    UCHAR answer[2] = {};
    ULONG bytes = 0;
    // Reads use CUR in UAC2 and GET_CUR in UAC1. The returned value is passed back as is, without
    // being checked against the stored range.
    XSTATUS status = owner_->ClassGet(owner_->IsUac2() ? kCur : kGetCur10, kCsVolume, static_cast<UCHAR>(channel),
                                      bUnitID_, interfaceNumber_, answer, sizeof(answer), &bytes);
    if (status != XSTATUS_SUCCESS) return status;
    if (bytes != sizeof(answer)) return XSTATUS_LENGTH_MISMATCH;
    *value = static_cast<SHORT>(usbdesc::ReadLe16(answer));
    return XSTATUS_SUCCESS;
}

XSTATUS AcFeatureUnit::SetMute(ULONG channel, UCHAR mute) {
    if (!HasMuteControl(channel)) return XSTATUS_NOT_SUPPORTED;
    // The mute byte is sent exactly as given and is not normalized to 0 or 1.
    UCHAR data = mute;
    return owner_->ClassSet(kCur, kCsMute, static_cast<UCHAR>(channel), bUnitID_, interfaceNumber_, &data, 1);
}

XSTATUS AcFeatureUnit::GetMute(ULONG channel, bool* mute) {
    if (!HasMuteControl(channel)) return XSTATUS_NOT_SUPPORTED;
    UCHAR answer = 0;
    ULONG bytes = 0;
    XSTATUS status = owner_->ClassGet(owner_->IsUac2() ? kCur : kGetCur10, kCsMute, static_cast<UCHAR>(channel),
                                      bUnitID_, interfaceNumber_, &answer, 1, &bytes);
    if (status != XSTATUS_SUCCESS) return status;
    if (bytes != 1) return XSTATUS_LENGTH_MISMATCH;
    *mute = answer != 0;
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Extension unit

XSTATUS AcExtensionUnit::Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) {
    XSTATUS status = AcUnit::Create(d, limit, interfaceNumber);
    if (status != XSTATUS_SUCCESS) return status;
    // The number of input pins sits at byte 6, and that many source IDs follow from byte 7. They
    // are copied in order. No name is read for this unit.
    bNrInPins_ = d[6];
    if (!sourceIds_.InsertRange(0, d + 7, bNrInPins_)) return XSTATUS_NO_MEMORY;
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Clock source

XSTATUS AcClockSource::Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) {
    XSTATUS status = AcUnit::Create(d, limit, interfaceNumber);
    if (status != XSTATUS_SUCCESS) return status;
    bmAttributes_ = d[4];
    bmControls_ = d[5];
    bAssocTerminal_ = d[6];
    // Byte 7 holds the clock source's name index.
    return ReadName(d[7]);
}

XSTATUS AcClockSource::GetClock(ULONG* hz) {
    if (!HasFrequencyControl()) return XSTATUS_NOT_SUPPORTED;
    UCHAR answer[4] = {};
    ULONG bytes = 0;
    XSTATUS status = owner_->ClassGet(kCur, kCsSamFreq, 0, bUnitID_, interfaceNumber_, answer, sizeof(answer), &bytes);
    if (status != XSTATUS_SUCCESS) return status;
    if (bytes != sizeof(answer)) return XSTATUS_LENGTH_MISMATCH;
    // The value read is cached in currentFrequency_. SetSampleRate compares against this cache
    // when the clock is not programmable.
    currentFrequency_ = usbdesc::ReadLe32(answer);
    *hz = currentFrequency_;
    return XSTATUS_SUCCESS;
}

XSTATUS AcClockSource::SetSampleRate(ULONG hz) {
    // A fixed clock accepts only the rate it last reported or was set to.
    if (!IsFrequencyProgrammable()) {
        return (hz == currentFrequency_) ? XSTATUS_SUCCESS : XSTATUS_NOT_SUPPORTED;
    }
    UCHAR data[4] = {static_cast<UCHAR>(hz), static_cast<UCHAR>(hz >> 8), static_cast<UCHAR>(hz >> 16),
                     static_cast<UCHAR>(hz >> 24)};
    XSTATUS status = owner_->ClassSet(kCur, kCsSamFreq, 0, bUnitID_, interfaceNumber_, data, sizeof(data));
    // The cache is updated only after the device has accepted the new rate.
    if (status == XSTATUS_SUCCESS) currentFrequency_ = hz;
    return status;
}

XSTATUS AcClockSource::IsClockValid(UCHAR* valid) {
    // A clock with no validity control is reported as valid.
    if (!HasValidityControl()) {
        *valid = 1;
        return XSTATUS_SUCCESS;
    }
    UCHAR answer = 0;
    ULONG bytes = 0;
    XSTATUS status = owner_->ClassGet(kCur, kCsClockValid, 0, bUnitID_, interfaceNumber_, &answer, 1, &bytes);
    if (status != XSTATUS_SUCCESS) return status;
    if (bytes != 1) return XSTATUS_LENGTH_MISMATCH;
    *valid = answer;
    return XSTATUS_SUCCESS;
}

XSTATUS AcClockSource::GetSampleRateRange(DynamicArray<ULONG>& rates) {
    // The list is cleared first, so it is left empty even when the clock has no frequency control.
    rates.Clear();
    if (!HasFrequencyControl()) return XSTATUS_NOT_SUPPORTED;

    // The sub-range count first, then the whole table: a device with 22 or
    // more sub-ranges does not fit a fixed 256-byte answer.
    UCHAR head[2] = {};
    ULONG bytes = 0;
    XSTATUS status = owner_->ClassGet(kRange, kCsSamFreq, 0, bUnitID_, interfaceNumber_, head, sizeof(head), &bytes);
    if (status != XSTATUS_SUCCESS) return status;
    if (bytes < sizeof(head)) return XSTATUS_INVALID_BUFFER_SIZE;
    ULONG count = usbdesc::ReadLe16(head);
    // A control transfer carries at most 65535 bytes.
    ULONG length = 2u + 12u * (count == 0 ? 1u : count);
    if (length > 0xFFFFu) return XSTATUS_INVALID_BUFFER_SIZE;

    UCHAR* table = static_cast<UCHAR*>(AfAllocateBlock(length, kAfPoolKindNonPaged));
    if (table == nullptr) return XSTATUS_NO_MEMORY;
    bytes = 0;
    status = owner_->ClassGet(kRange, kCsSamFreq, 0, bUnitID_, interfaceNumber_, table, length, &bytes);
    if (status == XSTATUS_SUCCESS) {
        if (bytes > length) bytes = length;
        // The count is read again from the full answer, which may differ from the one in the first
        // request. The answer must hold at least one triple (14 bytes) and every triple it claims;
        // for example, a count of 2 needs 26 bytes.
        count = usbdesc::ReadLe16(table);
        if (bytes < 14) {
            status = XSTATUS_INVALID_BUFFER_SIZE;
        } else if (bytes < 2u + 12u * count) {
            status = XSTATUS_LENGTH_MISMATCH;
        }
    }
    // Because the loop tests status, it stops at the first error. A count of 0 in the full answer
    // yields success with an empty list.
    for (ULONG i = 0; status == XSTATUS_SUCCESS && i < count; ++i) {
        const UCHAR* triple = table + 2 + 12 * i;
        ULONG minimum = usbdesc::ReadLe32(triple);
        ULONG maximum = usbdesc::ReadLe32(triple + 4);
        ULONG resolution = usbdesc::ReadLe32(triple + 8);
        if (resolution == 0) {
            // A discrete rate; 0 Hz is no rate.
            if (minimum != 0 && !rates.AppendUnique(minimum)) status = XSTATUS_FAILED;
            continue;
        }
        if (maximum < minimum) {
            status = XSTATUS_FAILED;
            break;
        }
        // Every table rate that lies on the grid MIN + k x RES up to MAX.
        for (ULONG t = 0; t < kStandardSampleRateCount; ++t) {
            ULONG rate = StandardSampleRateTable[t];
            if (rate < minimum || rate > maximum) continue;
            if ((rate - minimum) % resolution != 0) continue;
            // AppendUnique means a rate shared by several sub-ranges is listed once. This break
            // leaves only the inner loop; the outer loop then stops on status.
            if (!rates.AppendUnique(rate)) {
                status = XSTATUS_FAILED;
                break;
            }
        }
    }
    // The table is freed on every path once it has been allocated.
    AfFreeBlock(table);
    return status;
}

// ---------------------------------------------------------------------------
// Clock selector

XSTATUS AcClockSelector::Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) {
    XSTATUS status = AcUnit::Create(d, limit, interfaceNumber);
    if (status != XSTATUS_SUCCESS) return status;
    UCHAR pins = d[4];
    // The layout is bNrInPins at 4, the pin IDs, then bmControls and iClockSelector, so the
    // descriptor needs 7+pins bytes. For example, with 2 pins the IDs are at 5–6, controls at 7
    // and the name at 8, which needs 9 bytes.
    if (bLength_ < 6 || pins == 0 || bLength_ < 7u + pins) return XSTATUS_INVALID_DESCRIPTOR;
    if (!inputPins_.InsertRange(0, d + 5, pins)) return XSTATUS_FAILED;
    bNrInPins_ = pins;
    bmControls_ = d[5 + pins];
    status = ReadName(d[6 + pins]);
    if (status != XSTATUS_SUCCESS) return status;

    const UnitPreset* preset = owner_->FindUnitPreset(bUnitID_);
    // A preset pin is 1-based and is applied only when it falls within 1..pins. The result of the
    // selection is ignored, so Create succeeds either way.
    if (preset != nullptr && preset->sourcePin >= 1 && preset->sourcePin <= static_cast<LONG>(bNrInPins_)) {
        (void)SelectInputPin(static_cast<ULONG>(preset->sourcePin));
    }
    return XSTATUS_SUCCESS;
}

XSTATUS AcClockSelector::GetSelectedClockSource(UCHAR* clockId) {
    if (bNrInPins_ == 0 || inputPins_.Count() < bNrInPins_) return XSTATUS_INVALID_DEVICE_STATE;
    // With a single pin no request is sent. Otherwise the device's 1-based answer is mapped to the
    // clock ID of that pin, and an answer of 0 or beyond the pin count is rejected.
    if (bNrInPins_ == 1) {
        *clockId = inputPins_[0];
        return XSTATUS_SUCCESS;
    }
    UCHAR answer = 0;
    ULONG bytes = 0;
    XSTATUS status = owner_->ClassGet(kCur, kCsClockSelector, 0, bUnitID_, interfaceNumber_, &answer, 1, &bytes);
    if (status != XSTATUS_SUCCESS) return status;
    if (bytes != 1) return XSTATUS_LENGTH_MISMATCH;
    if (answer == 0 || answer > bNrInPins_) return XSTATUS_UNEXPECTED_DEVICE_RESPONSE;
    *clockId = inputPins_[answer - 1u];
    return XSTATUS_SUCCESS;
}

XSTATUS AcClockSelector::SelectInputPin(ULONG pin) {
    if (pin == 0 || pin > bNrInPins_) return XSTATUS_NOT_AVAILABLE;
    // With a single pin nothing needs selecting, so no request is sent.
    if (bNrInPins_ == 1) return XSTATUS_SUCCESS;
    UCHAR data = static_cast<UCHAR>(pin);
    return owner_->ClassSet(kCur, kCsClockSelector, 0, bUnitID_, interfaceNumber_, &data, 1);
}

// ---------------------------------------------------------------------------
// Channel map

void AfcChannelUnitsMap::ClearMaster() {
    master_ = ChannelUnitsInfo{};
    // The index and direction are restored after the reset because their values are not the zeroes
    // the reset leaves.
    master_.channelIndex = kMasterChannelIndex;
    master_.direction = direction_;
}

XSTATUS AfcChannelUnitsMap::Build(ULONG channelCount, AcFeatureUnit* featureUnit, AcTerminal* terminal) {
    // Only the low 8 bits of channelCount are used as the loop bound.
    UCHAR count = static_cast<UCHAR>(channelCount);
    for (ULONG i = 0; i < count; ++i) {
        XSTATUS status = InsertChannelUnitsInfo(i, featureUnit, terminal);
        if (status != XSTATUS_SUCCESS) return status;
    }
    UpdateMasterFeatureUnitInfo();
    return XSTATUS_SUCCESS;
}

XSTATUS AfcChannelUnitsMap::InsertChannelUnitsInfo(ULONG channel, AcFeatureUnit* featureUnit, AcTerminal* terminal) {
    ChannelUnitsInfo info = {};
    info.channelIndex = channel;
    info.direction = direction_;
    if (featureUnit != nullptr) {
        info.featureUnit = featureUnit;
        // Map channel i corresponds to feature-unit channel i+1, because 0 is the master. The mute
        // and volume flags stay 0 when the unit does not reach that channel, even though the unit
        // is still recorded.
        info.featureUnitChannel = static_cast<UCHAR>(channel + 1);
        if (featureUnit->ChannelCount() >= channel + 1) {
            info.muteSupported = featureUnit->HasMuteControl(channel + 1) ? 1 : 0;
            info.volumeSupported = featureUnit->HasVolumeControl(channel + 1) ? 1 : 0;
        }
    }
    if (terminal != nullptr) {
        info.terminal = terminal;
        // The location bit wraps every 32 channels; for example, channel 33 gets bit 1. The
        // connector flag is set when either of terminal control bits 2–3 is set.
        info.locationBit = 1u << (channel % 32);
        info.connectorControl = (terminal->Controls() & 0xC) != 0 ? 1 : 0;
    }
    if (!entries_.Append(info)) return XSTATUS_NO_MEMORY;
    return XSTATUS_SUCCESS;
}

void AfcChannelUnitsMap::UpdateMasterFeatureUnitInfo() {
    ClearMaster();
    // The master gets a feature unit only if every entry that has one shares the same unit.
    // Entries without a unit are skipped. If two different units appear, the master stays cleared.
    AcFeatureUnit* common = nullptr;
    for (ULONG i = 0; i < entries_.Count(); ++i) {
        AcFeatureUnit* unit = entries_[i].featureUnit;
        if (unit == nullptr) continue;
        if (common != nullptr && unit != common) return;
        common = unit;
    }
    if (common == nullptr) return;
    master_.featureUnit = common;
    // The master uses channel 0 of the shared unit, and its flags come from that unit's master
    // control word.
    master_.featureUnitChannel = 0;
    master_.muteSupported = common->HasMuteControl(0) ? 1 : 0;
    master_.volumeSupported = common->HasVolumeControl(0) ? 1 : 0;
}
