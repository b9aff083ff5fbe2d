// Clock source and sample rate of the audio function.
//
// The controller keeps USB rates (frames per second on the bus); callers see
// nominal rates, which equal the USB rates in PCM mode and are the DSD bit
// rate per channel (USB rate x 32 or x 64) in DSD mode.
#include "audio_function_controller.h"

using namespace afdesc;
using namespace afreq;

namespace {

bool IsDsdCode(ULONG code) { return code == afcode::kDsd32 || code == afcode::kDsd64; }

// A DSD bit rate of the 44.1 kHz or 48 kHz family: 2822400 or 3072000
// times a power of two.
bool IsDsdBitRate(ULONGLONG rate) {
    for (ULONGLONG base : {2822400ull, 3072000ull}) {
        for (ULONGLONG r = base; r <= rate; r *= 2) {
            if (r == rate) return true;
        }
    }
    return false;
}

}  // namespace

// Returns the DSD sample format code offered for one side, or 1 when that side offers none. In
// manual mode only the side's current format counts. Otherwise the first PCM format of the side's
// terminal stream whose DSD twin carries a DSD code decides.
ULONG AudioFunctionController::GetStreamDsdFormat(bool in) {
    if (formatSelectionMode_ == kFormatSelectionManual) {
        AsStreamFormat* format = CurrentFormat(in);
        if (format == nullptr || format->DsdTwin() == nullptr) return 1;
        ULONG code = format->DsdTwin()->SampleFormatCode();
        return IsDsdCode(code) ? code : 1;
    }
    AsTerminalStream* stream = in ? inTerminalStream_ : outTerminalStream_;
    if (stream == nullptr) return 1;
    const RefObjectArray<AsStreamFormat>& formats = stream->Formats();
    for (ULONG i = 0; i < formats.Count(); ++i) {
        AsStreamFormat* format = formats[i];
        // Only PCM formats are examined. A format with no twin, or whose twin has a non-DSD code,
        // is skipped, so a later format can still supply the code.
        if (!format->IsPcm() || format->DsdTwin() == nullptr) continue;
        ULONG code = format->DsdTwin()->SampleFormatCode();
        if (IsDsdCode(code)) return code;
    }
    return 1;
}

ULONG AudioFunctionController::GetDsdRateFactor() {
    // Input is asked first. So if input reports DSD32 and output DSD64, the factor is 32. A result
    // of 1 means neither side has a DSD twin.
    for (bool in : {true, false}) {
        ULONG code = GetStreamDsdFormat(in);
        if (code == afcode::kDsd64) return 64;
        if (code == afcode::kDsd32) return 32;
    }
    return 1;
}

// Divides by the factor with a shift. In DSD mode, 2822400 gives 44100 at factor 64 and 88200 at
// factor 32. A factor of 1 in DSD mode leaves the rate unchanged. A rate not divisible by the
// factor is truncated.
ULONG AudioFunctionController::ToUsbSampleRate(ULONG nominalRate) {
    if (!DsdMode()) return nominalRate;
    ULONG factor = GetDsdRateFactor();
    if (factor == 64) return nominalRate >> 6;
    if (factor == 32) return nominalRate >> 5;
    return nominalRate;
}

ULONG AudioFunctionController::FromUsbSampleRate(ULONG usbRate) {
    if (!DsdMode()) return usbRate;
    // A device's rate times 64 can pass 32 bits; wrapped, it could name
    // another, supported rate.
    const ULONGLONG nominal = static_cast<ULONGLONG>(usbRate) * GetDsdRateFactor();
    return nominal > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(nominal);
}

// Adds, without duplicates, each rate of rateList_ that the format's data endpoint can carry at
// the current bus speed. A format without a data endpoint adds nothing and still succeeds.
XSTATUS AudioFunctionController::AddEndpointCapableRates(AsStreamFormat* format, DynamicArray<ULONG>& list) {
    if (format->DataEndpoint() == nullptr) return XSTATUS_SUCCESS;
    for (ULONG i = 0; i < rateList_.Count(); ++i) {
        ULONG rate = rateList_[i];
        if (!format->IsRateSupportedByEndpoint(rate, HighSpeed())) continue;
        if (!list.AppendUnique(rate)) return XSTATUS_NO_MEMORY;
    }
    return XSTATUS_SUCCESS;
}

// Builds a USB rate list first. In PCM it copies that list as is. In DSD it keeps only the
// products with the factor that are DSD bit rates. out is cleared first, so after an error it may
// be empty or partly filled.
XSTATUS AudioFunctionController::GetSupportedSampleRates(DynamicArray<ULONG>& out, bool dsd, bool currentOnly) {
    out.Clear();
    DynamicArray<ULONG> rates;
    bool haveCurrent = currentInFormat_ != nullptr || currentOutFormat_ != nullptr;
    // Rates come from the current formats, or their DSD twins, only when currentOnly is set and a
    // current format exists. Otherwise UAC2 uses the clock's list, and other versions merge every
    // format's own rates.
    if (currentOnly && haveCurrent) {
        DynamicArray<ULONG> lists[2];
        bool contributed[2] = {false, false};
        for (int side = 0; side < 2; ++side) {
            bool in = side == 0;
            AsStreamFormat* format = CurrentFormat(in);
            if (format == nullptr) continue;
            if (dsd) {
                format = format->DsdTwin();
                if (format == nullptr) continue;
            }
            contributed[side] = true;
            // Class 1 formats carry their own rate lists. Class 2 rates come from the clock
            // source, filtered by the endpoint.
            if (IsUac1()) {
                const DynamicArray<ULONG>& own = format->Rates();
                if (!lists[side].InsertRange(0, own.Items(), own.Count())) return XSTATUS_NO_MEMORY;
            } else {
                XSTATUS status = AddEndpointCapableRates(format, lists[side]);
                if (status != XSTATUS_SUCCESS) return status;
            }
        }
        // When both sides contributed, only rates present in both lists are kept, in input order.
        // For example, input {44100, 48000, 96000} and output {48000, 96000} give {48000, 96000}.
        if (contributed[0] && contributed[1]) {
            for (ULONG i = 0; i < lists[0].Count(); ++i) {
                if (lists[1].Contains(lists[0][i]) && !rates.Append(lists[0][i])) return XSTATUS_NO_MEMORY;
            }
        } else {
            // Here one side contributed, or none. With none, lists[1] is empty, the insert of zero
            // elements succeeds, and rates stays empty.
            DynamicArray<ULONG>& only = contributed[0] ? lists[0] : lists[1];
            if (!rates.InsertRange(0, only.Items(), only.Count())) return XSTATUS_NO_MEMORY;
        }
    } else if (IsUac2()) {
        if (!rates.InsertRange(0, rateList_.Items(), rateList_.Count())) return XSTATUS_NO_MEMORY;
    } else {
        for (AsTerminalStream* stream : {inTerminalStream_, outTerminalStream_}) {
            if (stream == nullptr) continue;
            const RefObjectArray<AsStreamFormat>& formats = stream->Formats();
            for (ULONG i = 0; i < formats.Count(); ++i) {
                const DynamicArray<ULONG>& own = formats[i]->Rates();
                for (ULONG r = 0; r < own.Count(); ++r) {
                    if (!rates.AppendUnique(own[r])) return XSTATUS_NO_MEMORY;
                }
            }
        }
    }

    if (!dsd) {
        if (!out.InsertRange(0, rates.Items(), rates.Count())) return XSTATUS_NO_MEMORY;
        return XSTATUS_SUCCESS;
    }
    ULONG dsdIn = GetStreamDsdFormat(true);
    ULONG dsdOut = GetStreamDsdFormat(false);
    // DSD rates are offered only when one side has a DSD code and the other has the same code or
    // none. For example, input DSD64 with output DSD32 gives an empty list with success.
    bool usable = (IsDsdCode(dsdIn) && (dsdOut == 1 || dsdOut == dsdIn)) || (dsdIn == 1 && IsDsdCode(dsdOut));
    if (!usable) return XSTATUS_SUCCESS;
    ULONGLONG factor = GetDsdRateFactor();
    for (ULONG i = 0; i < rates.Count(); ++i) {
        // factor is 64-bit, so the product cannot wrap. 44100 x 64 = 2822400 passes. 48000 x 32 =
        // 1536000 is below the floor and is dropped.
        ULONGLONG g = rates[i] * factor;
        if (g < 2822400ull || g > 0xFFFFFFFFull || !IsDsdBitRate(g)) continue;
        if (!out.AppendUnique(static_cast<ULONG>(g))) return XSTATUS_NO_MEMORY;
    }
    return XSTATUS_SUCCESS;
}

// Returns false also when building the list fails. The nominal rate is compared against nominal
// rates, built for the current mode and the manual-selection flag.
bool AudioFunctionController::IsSampleRateSupported(ULONG nominalRate) {
    DynamicArray<ULONG> list;
    if (GetSupportedSampleRates(list, DsdMode(), formatSelectionMode_ == kFormatSelectionManual) != XSTATUS_SUCCESS) {
        return false;
    }
    return list.Contains(nominalRate);
}

// Steps run in order: check the nominal rate, convert it, program the clock on UAC2, then record.
// A clock failure leaves every rate field unchanged. The last rate is kept separately for DSD and
// for PCM.
XSTATUS AudioFunctionController::SetSampleRate(ULONG nominalRate) {
    if (!IsSampleRateSupported(nominalRate)) return XSTATUS_INVALID_SAMPLE_RATE;
    ULONG usbRate = ToUsbSampleRate(nominalRate);
    if (IsUac2()) {
        if (currentClockSource_ == nullptr) return XSTATUS_NOT_POSSIBLE;
        XSTATUS status = currentClockSource_->SetSampleRate(usbRate);
        if (status != XSTATUS_SUCCESS) return status;
        ReadTerminalLatencies();
    }
    currentRate_ = usbRate;
    if (DsdMode()) {
        lastDsdRate_ = usbRate;
    } else {
        lastPcmRate_ = usbRate;
    }
    return XSTATUS_SUCCESS;
}

// *usbRate goes in and out as a USB rate. 0 passes unchanged. A rate whose nominal value is
// supported is kept. Otherwise it becomes the USB form of the first supported rate. With no
// supported rate it becomes 0 and the call fails.
XSTATUS AudioFunctionController::ValidateSampleRate(ULONG* usbRate) {
    DynamicArray<ULONG> list;
    XSTATUS status = GetSupportedSampleRates(list, DsdMode(), formatSelectionMode_ == kFormatSelectionManual);
    if (status != XSTATUS_SUCCESS) {
        *usbRate = 0;
        return status;
    }
    if (*usbRate == 0) return XSTATUS_SUCCESS;
    if (list.Contains(FromUsbSampleRate(*usbRate))) return XSTATUS_SUCCESS;
    if (list.Count() > 0) {
        *usbRate = ToUsbSampleRate(list[0]);
        return XSTATUS_SUCCESS;
    }
    *usbRate = 0;
    return XSTATUS_FAILED;
}

// On UAC2 the clock is read, and only 0 or a rate in rateList_ is accepted. Another reading or a
// failed read leaves currentRate_ at 0, yet the call still succeeds. Latencies are refreshed
// either way.
XSTATUS AudioFunctionController::UpdateCurrentSampleRate() {
    if (IsUac2()) {
        currentRate_ = 0;
        if (currentClockSource_ == nullptr) return XSTATUS_NOT_POSSIBLE;
        ULONG hz = 0;
        if (currentClockSource_->GetClock(&hz) == XSTATUS_SUCCESS && (hz == 0 || rateList_.Contains(hz))) {
            currentRate_ = hz;
        }
        ReadTerminalLatencies();
        return XSTATUS_SUCCESS;
    }
    if (IsUac1()) {
        // UAC1 keeps a rate already set. Otherwise it uses the default if that is supported, else
        // the first supported rate. For example, default 48000 with list {44100, 96000} picks
        // 44100.
        if (currentRate_ != 0) return XSTATUS_SUCCESS;
        DynamicArray<ULONG> list;
        XSTATUS status = GetSupportedSampleRates(list, DsdMode(), formatSelectionMode_ == kFormatSelectionManual);
        if (status != XSTATUS_SUCCESS) return status;
        if (list.Count() == 0) return XSTATUS_FAILED;
        currentRate_ = (uac1DefaultRate_ != 0 && list.Contains(uac1DefaultRate_)) ? uac1DefaultRate_ : list[0];
        return XSTATUS_SUCCESS;
    }
    return XSTATUS_SUCCESS;
}

// rateList_ is cleared first. A null clock leaves it empty with success, and a clock without
// frequency control leaves it empty with an error. A programmable clock reports its range. A fixed
// clock adds its single current rate, or nothing when it reads 0.
XSTATUS AudioFunctionController::ReadClockSourceRates(AcClockSource* clock) {
    rateList_.Clear();
    if (clock == nullptr) return XSTATUS_SUCCESS;
    if (!clock->HasFrequencyControl()) return XSTATUS_NOT_SUPPORTED;
    if (clock->IsFrequencyProgrammable()) return clock->GetSampleRateRange(rateList_);
    ULONG hz = 0;
    XSTATUS status = clock->GetClock(&hz);
    if (status != XSTATUS_SUCCESS) return status;
    if (hz != 0 && !rateList_.Append(hz)) return XSTATUS_FAILED;
    return XSTATUS_SUCCESS;
}

XSTATUS AudioFunctionController::SetCurrentClockSource(UCHAR clockId, bool selectPin) {
    if (!IsUac2()) return XSTATUS_NOT_POSSIBLE;
    AcClockSelector* selector = static_cast<AcClockSelector*>(GetUnitBySubtype(kAc20ClockSelector, 0));
    if (selector == nullptr) return XSTATUS_NOT_POSSIBLE;
    AcClockSource* clock = GetClockSource(clockId);
    if (clock == nullptr) return XSTATUS_INVALID_PARAMETER;
    if (selectPin) {
        const DynamicArray<UCHAR>& pins = selector->InputPins();
        ULONG pin = 0;
        for (ULONG i = 0; i < pins.Count(); ++i) {
            if (pins[i] == clock->UnitId()) {
                // Selector pins are numbered from 1, so 0 marks "not found". For example, the
                // clock's ID at array index 2 selects pin 3.
                pin = i + 1;
                break;
            }
        }
        if (pin == 0) return XSTATUS_NOT_AVAILABLE;
        XSTATUS status = selector->SelectInputPin(pin);
        if (status != XSTATUS_SUCCESS) return status;
    }
    // The source is recorded before its rates are read, and follow-up errors are ignored, so the
    // call succeeds even with an empty rate list. In manual mode currentRate_ may then be replaced
    // by the first supported rate, or by 0.
    currentClockSource_ = clock;
    (void)ReadClockSourceRates(clock);
    (void)UpdateCurrentSampleRate();
    if (formatSelectionMode_ == kFormatSelectionManual) (void)ValidateSampleRate(&currentRate_);
    return XSTATUS_SUCCESS;
}

void AudioFunctionController::ReadTerminalLatencies() {
    inTerminalLatency_ = 0;
    outTerminalLatency_ = 0;
    // Both latencies stay 0 outside UAC2, or when the low two bits of headerControls_ are not 1.
    if (!IsUac2() || (headerControls_ & 0x3) != 0x1) return;
    for (bool in : {true, false}) {
        AcTerminal* terminal = in ? static_cast<AcTerminal*>(inStreamingTerminal_)
                                  : static_cast<AcTerminal*>(outStreamingTerminal_);
        if (terminal == nullptr) continue;
        UCHAR answer[4] = {};
        ULONG bytes = 0;
        XSTATUS status = ClassGet(kCur, kCsTeLatency, 0, terminal->UnitId(), interfaceNumber_, answer,
                                  sizeof(answer), &bytes);
        // A failed request, or an answer other than 4 bytes, gives latency 0.
        ULONG latency = (status == XSTATUS_SUCCESS && bytes == 4) ? usbdesc::ReadLe32(answer) : 0;
        (in ? inTerminalLatency_ : outTerminalLatency_) = latency;
    }
}
