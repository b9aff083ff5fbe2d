// Building the model of the audio function, its lookups and its requests.
#include "audio_function_controller.h"

#include <audio_control_request.h>
#include <errors.h>

using namespace afdesc;
using namespace afreq;

AudioFunctionController::AudioFunctionController() = default;

// The maps are freed before units_ because their entries hold feature unit and terminal pointers
// that take no reference. Streams and units go last, after every pointer that could refer into
// them has been cleared.
AudioFunctionController::~AudioFunctionController() {
    // Everything that points into the lists goes first.
    currentInFormat_ = currentOutFormat_ = nullptr;
    inTerminalStream_ = outTerminalStream_ = nullptr;
    inStreamingTerminal_ = nullptr;
    outStreamingTerminal_ = nullptr;
    currentClockSource_ = nullptr;
    unitPresets_.Free();
    rateList_.Free();
    interruptEndpoint_.Assign(nullptr);
    outMap_.Free();
    inMap_.Free();
    terminalStreams_.Free();
    units_.Free();
    name_.Free();
}

// ---------------------------------------------------------------------------
// Requests

XSTATUS AudioFunctionController::ClassGet(UCHAR bRequest, UCHAR selector, UCHAR channel, UCHAR entity,
                                          UCHAR interfaceNumber, void* buffer, ULONG length, ULONG* bytes) {
    // requests_ is null before BuildModel stores it and again after Reset, so every request method
    // returns NOT_INITIALIZED in that state. Gets use the get time-out.
    if (requests_ == nullptr) return XSTATUS_NOT_INITIALIZED;
    ULONG transferred = 0;
    XSTATUS status = requests_->ClassInterfaceGet(bRequest, selector, channel, entity, interfaceNumber, buffer, length,
                                                  &transferred, getTimeoutMs_);
    // A count larger than the buffer is no answer the model can use.
    if (status == XSTATUS_SUCCESS && transferred > length) {
        // The count is zeroed together with the error, so a caller that reads *bytes never uses a
        // length past its buffer.
        transferred = 0;
        status = XSTATUS_LENGTH_MISMATCH;
    }
    if (bytes != nullptr) *bytes = transferred;
    return status;
}

XSTATUS AudioFunctionController::ClassSet(UCHAR bRequest, UCHAR selector, UCHAR channel, UCHAR entity,
                                          UCHAR interfaceNumber, void* buffer, ULONG length) {
    // Sets use the set time-out, and the transferred count is dropped.
    if (requests_ == nullptr) return XSTATUS_NOT_INITIALIZED;
    ULONG transferred = 0;
    return requests_->ClassInterfaceSet(bRequest, selector, channel, entity, interfaceNumber, buffer, length,
                                        &transferred, setTimeoutMs_);
}

// Unlike ClassSet, the time-out comes from the caller.
XSTATUS AudioFunctionController::EndpointSet(UCHAR bRequest, UCHAR selector, UCHAR endpointAddress, void* buffer,
                                             ULONG length, ULONG timeoutMs) {
    if (requests_ == nullptr) return XSTATUS_NOT_INITIALIZED;
    ULONG transferred = 0;
    return requests_->ClassEndpointSet(bRequest, selector, endpointAddress, buffer, length, &transferred, timeoutMs);
}

XSTATUS AudioFunctionController::SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting) {
    if (requests_ == nullptr) return XSTATUS_NOT_INITIALIZED;
    NTSTATUS status = requests_->SelectAlternateSetting(interfaceNumber, alternateSetting);
    // The select-interface request reports a kernel status; callers of the
    // model see XSTATUS codes only.
    return NT_SUCCESS(status) ? XSTATUS_SUCCESS : MapStatusToXstatus(status, 0);
}

// buffer[0] is cleared first, so every false return leaves an empty string. A read needs a
// non-zero index, bound requests, a language ID found by BuildModel, and a capacity of at least 2.
// After the read, the last element is forced to 0, so an answer that fills the buffer is still
// terminated; with capacity 127 that element is buffer[126].
bool AudioFunctionController::ReadString(UCHAR index, WCHAR* buffer, ULONG capacity) {
    buffer[0] = 0;
    if (index == 0 || requests_ == nullptr || !hasLanguageId_ || capacity < 2) return false;
    NTSTATUS status = requests_->GetStringDescriptor(index, languageId_, buffer, capacity);
    buffer[capacity - 1] = 0;
    if (!NT_SUCCESS(status)) {
        buffer[0] = 0;
        return false;
    }
    return true;
}

// Index 0 and a failed read both return success and leave name unchanged. Only a failed copy
// reports NO_MEMORY.
XSTATUS AudioFunctionController::ReadStringInto(UCHAR index, WideString& name) {
    if (index == 0) return XSTATUS_SUCCESS;
    WCHAR buffer[128];
    if (!ReadString(index, buffer, 127)) return XSTATUS_SUCCESS;
    if (!name.AssignString(buffer)) return XSTATUS_NO_MEMORY;
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Reset and Create

void AudioFunctionController::Reset() {
    // Returns every field to the pre-build state. The lists and maps are emptied with Clear and
    // Empty rather than Free. The raw pointers are cleared before units_ and terminalStreams_ are
    // emptied. settings_ is left as it was; BuildModel overwrites it.
    created_ = 0;
    languageId_ = 0;
    hasLanguageId_ = 0;
    totalLength_ = 0;
    interfaceNumber_ = 0xFF;
    interfaceProtocol_ = 0;
    name_.MakeEmpty();
    inMap_.Empty();
    outMap_.Empty();
    currentInFormat_ = currentOutFormat_ = nullptr;
    inTerminalStream_ = outTerminalStream_ = nullptr;
    inStreamingTerminal_ = nullptr;
    outStreamingTerminal_ = nullptr;
    currentClockSource_ = nullptr;
    terminalStreams_.Clear();
    units_.Clear();
    bcdUSB_ = 0;
    bcdADC_ = 0;
    headerControls_ = 0;
    highSpeed_ = 0;
    superSpeed_ = 0;
    currentRate_ = 0;
    lastPcmRate_ = 0;
    lastDsdRate_ = 0;
    inTerminalLatency_ = 0;
    outTerminalLatency_ = 0;
    interruptEndpoint_.Assign(nullptr);
    requests_ = nullptr;
}

XSTATUS AudioFunctionController::Create(const UCHAR* deviceDescriptor, const UCHAR* configuration, ULONG length,
                                        AudioControlRequestInterface* requests, bool highSpeed, bool superSpeed,
                                        const AudioFunctionSettings& settings) {
    XSTATUS status = BuildModel(deviceDescriptor, configuration, length, requests, highSpeed, superSpeed, settings);
    // A failed build leaves no half model behind.
    if (status != XSTATUS_SUCCESS) Reset();
    return status;
}

XSTATUS AudioFunctionController::BuildModel(const UCHAR* deviceDescriptor, const UCHAR* configuration, ULONG length,
                                            AudioControlRequestInterface* requests, bool highSpeed,
                                            bool superSpeed, const AudioFunctionSettings& settings) {
    // Reset runs first, so a second Create on the same controller starts from an empty model.
    Reset();
    if (deviceDescriptor == nullptr || configuration == nullptr || requests == nullptr) {
        return XSTATUS_INVALID_PARAMETER;
    }
    requests_ = requests;
    highSpeed_ = highSpeed ? 1 : 0;
    superSpeed_ = superSpeed ? 1 : 0;
    settings_ = settings;
    // bcdUSB is the little-endian word at bytes 2 and 3 of the device descriptor.
    bcdUSB_ = usbdesc::ReadLe16(deviceDescriptor + 2);

    // A device without string descriptors still gets its audio function,
    // with empty names.
    USHORT languages[1] = {};
    ULONG languageCount = 0;
    // Only one language ID is asked for, and that first ID is used for every string read
    // afterwards.
    NTSTATUS ntStatus = requests_->GetLanguageIds(languages, 1, &languageCount);
    if (NT_SUCCESS(ntStatus) && languageCount >= 1) {
        languageId_ = languages[0];
        hasLanguageId_ = 1;
    }

    const UCHAR* limit = configuration + length;
    if (!IsDescriptorValid(configuration, limit)) return XSTATUS_INVALID_DESCRIPTOR;
    const UCHAR* ac = FindAudioControlInterface(configuration, limit, 0, settings_.audioInterfaceClass);
    if (ac == nullptr) return XSTATUS_INVALID_DESCRIPTOR;
    // These are standard interface descriptor fields: byte 2 is the interface number, byte 7 the
    // protocol and byte 8 the string index.
    interfaceNumber_ = ac[2];
    interfaceProtocol_ = ac[7];
    // The function's name is optional: a failed read or copy leaves it empty.
    if (ReadStringInto(ac[8], name_) != XSTATUS_SUCCESS) name_.MakeEmpty();

    const UCHAR* header = AfNextDescriptor(ac, limit);
    // The length-3 check comes before byte 2 is read. The length-5 check makes sure bcdADC at
    // bytes 3 and 4 can be read before the version-specific length check below.
    if (header == nullptr || header[1] != kCsInterface || header[0] < 3 || header[2] != kAcHeader || header[0] < 5) {
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    bcdADC_ = usbdesc::ReadLe16(header + 3);
    if (!AfDescriptorLengthOk(AfDescriptorContext::AudioControl, bcdADC_, header)) return XSTATUS_INVALID_DESCRIPTOR;
    XSTATUS status = XSTATUS_SUCCESS;
    // In class 2.0 the header's total length is at bytes 6 and 7 and a controls byte is at 8; in
    // 1.0 the total length is at bytes 5 and 6.
    if (IsUac2()) {
        totalLength_ = usbdesc::ReadLe16(header + 6);
        headerControls_ = header[8];
    } else {
        totalLength_ = usbdesc::ReadLe16(header + 5);
    }

    // Units: the class-specific descriptors after the header, up to the end
    // of the interface or of wTotalLength, whichever comes first.
    const UCHAR* interfaceEnd = FindInterfaceEnd(ac, limit);
    const UCHAR* unitsEnd = interfaceEnd;
    // Example: the header is at offset 9 of a 200-byte configuration, totalLength_ is 60 and the
    // interface ends at offset 120. Then 191 > 60 and offset 69 < 120, so units end at offset 69.
    // If totalLength_ is not less than what remains, the interface end stands.
    if (static_cast<ULONG>(limit - header) > totalLength_ && header + totalLength_ < unitsEnd) {
        unitsEnd = header + totalLength_;
    }
    for (const UCHAR* d = AfNextDescriptor(header, limit); d != nullptr && d < unitsEnd;
         d = AfNextDescriptor(d, limit)) {
        // Standard descriptors between the units are skipped. The first unit that fails stops the
        // build, and Create then resets the model.
        if (d[1] != kCsInterface) continue;
        status = CreateUnitObj(d, interfaceNumber_);
        if (status != XSTATUS_SUCCESS) return status;
    }

    // Interrupt endpoint: the first endpoint of the audio control interface.
    for (const UCHAR* d = AfNextDescriptor(ac, interfaceEnd); d != nullptr; d = AfNextDescriptor(d, interfaceEnd)) {
        if (d[1] != kEndpoint) continue;
        if (!AfDescriptorLengthOk(AfDescriptorContext::Standard, bcdADC_, d)) return XSTATUS_INVALID_DESCRIPTOR;
        UsbEndpointDescriptor* endpoint = AfNewObject<UsbEndpointDescriptor>();
        if (endpoint == nullptr) return XSTATUS_NO_MEMORY;
        endpoint->Init(d, interfaceEnd);
        interruptEndpoint_.Assign(endpoint);
        // On SuperSpeed, an endpoint without a companion descriptor fails the build after it has
        // already been stored.
        if (superSpeed_ && !endpoint->HasCompanion()) return XSTATUS_SS_EP_COMPANION_DESC_MISSING;
        break;
    }

    // SelectStreamingTerminals reads each terminal's stream link, so it runs after the streaming
    // interfaces have been built.
    status = CreateStreamingInterfaces(configuration, limit);
    if (status != XSTATUS_SUCCESS) return status;
    status = SelectStreamingTerminals();
    if (status != XSTATUS_SUCCESS) return status;

    // Only class 2.0 needs a clock source. A missing one, or one whose rates cannot be read, fails
    // the build.
    if (IsUac2()) {
        currentClockSource_ = FindCurrentClockSource();
        if (currentClockSource_ == nullptr) return XSTATUS_INVALID_DEVICE_CONFIG;
        status = ReadClockSourceRates(currentClockSource_);
        if (status != XSTATUS_SUCCESS) return status;
    }
    status = UpdateCurrentSampleRate();
    if (status != XSTATUS_SUCCESS) return status;
    // The rate just read seeds both the PCM and the DSD last-rate fields.
    lastPcmRate_ = lastDsdRate_ = currentRate_;

    AcFeatureUnit* featureIn = nullptr;
    AcFeatureUnit* featureOut = nullptr;
    FindFeatureUnits(&featureIn, &featureOut);
    // A configured ID replaces the unit found above only when it names a feature unit. Any other
    // ID keeps the found unit.
    if (settings_.featureUnitIdIn != 0) {
        AcUnit* unit = GetUnit(settings_.featureUnitIdIn);
        if (unit != nullptr && unit->Subtype() == kAcFeatureUnit) featureIn = static_cast<AcFeatureUnit*>(unit);
    }
    if (settings_.featureUnitIdOut != 0) {
        AcUnit* unit = GetUnit(settings_.featureUnitIdOut);
        if (unit != nullptr && unit->Subtype() == kAcFeatureUnit) featureOut = static_cast<AcFeatureUnit*>(unit);
    }
    AcTerminal* physicalIn = GetTerminal(true, false);
    AcTerminal* physicalOut = GetTerminal(false, false);
    // A map is built only for a direction that has a stream. The ignore settings pass a null
    // feature unit, so that map gets only the physical terminal.
    if (inTerminalStream_ != nullptr) {
        status = inMap_.Build(inTerminalStream_->GetMaxChannelCount(),
                              settings_.ignoreFeatureUnitIn ? nullptr : featureIn, physicalIn);
        if (status != XSTATUS_SUCCESS) return status;
    }
    if (outTerminalStream_ != nullptr) {
        status = outMap_.Build(outTerminalStream_->GetMaxChannelCount(),
                               settings_.ignoreFeatureUnitOut ? nullptr : featureOut, physicalOut);
        if (status != XSTATUS_SUCCESS) return status;
    }
    // created_ is set only after every step above has succeeded.
    created_ = 1;
    return XSTATUS_SUCCESS;
}

// The class is chosen from subtype byte 2. Unknown subtypes still get a plain AcUnit, so GetUnit
// can find them by ID. Create gets this descriptor's own bLength as its limit.
XSTATUS AudioFunctionController::CreateUnitObj(const UCHAR* d, UCHAR interfaceNumber) {
    if (d == nullptr || d[0] < 3) return XSTATUS_INVALID_DESCRIPTOR;
    AcUnit* unit = nullptr;
    switch (d[2]) {
        case kAcInputTerminal: unit = AfNewObject<AcInputTerminal>(this); break;
        case kAcOutputTerminal: unit = AfNewObject<AcOutputTerminal>(this); break;
        case kAcFeatureUnit: unit = AfNewObject<AcFeatureUnit>(this); break;
        case kAc10ExtensionUnit:
        case kAc20ExtensionUnit: unit = AfNewObject<AcExtensionUnit>(this); break;
        case kAc20ClockSource: unit = AfNewObject<AcClockSource>(this); break;
        case kAc20ClockSelector: unit = AfNewObject<AcClockSelector>(this); break;
        default: unit = AfNewObject<AcUnit>(this); break;
    }
    if (unit == nullptr) return XSTATUS_NO_MEMORY;
    // The object is made with count 0 and raised to 1 here. If the append succeeds, the list's
    // reference keeps it alive after the Release below; if Create or the append fails, that
    // Release destroys it.
    unit->AddRef();
    XSTATUS status = unit->Create(d, d + d[0], interfaceNumber);
    if (status == XSTATUS_SUCCESS) {
        unit->Dump();
        if (!units_.Append(unit)) status = XSTATUS_NO_MEMORY;
    }
    unit->Release();
    return status;
}

// Finds the first audio streaming interface of the function's class. A malformed interface
// descriptor before it ends the search with success and no streams. From there, consecutive
// interfaces are walked one interface at a time: each streaming one becomes a stream object, MIDI
// streaming ones are skipped, and any other subclass or class stops the walk.
XSTATUS AudioFunctionController::CreateStreamingInterfaces(const UCHAR* configuration, const UCHAR* limit) {
    const UCHAR* d = configuration;
    UCHAR audioClass = settings_.audioInterfaceClass;
    // The first audio streaming interface of the function's class.
    while (d != nullptr) {
        if (d[1] == kInterface) {
            if (!AfIsInterfaceDescriptor(d, limit)) return XSTATUS_SUCCESS;
            if (d[5] == audioClass && d[6] == kSubclassAudioStreaming) break;
        }
        d = AfNextDescriptor(d, limit);
    }
    while (d != nullptr && d < limit && AfIsInterfaceDescriptor(d, limit)) {
        const UCHAR* end = FindInterfaceEnd(d, limit);
        if (d[5] != audioClass) break;
        if (d[6] == kSubclassAudioStreaming) {
            AsTerminalStream* stream = AfNewObject<AsTerminalStream>(this);
            if (stream == nullptr) return XSTATUS_NO_MEMORY;
            stream->AddRef();
            XSTATUS status = stream->Create(d, end);
            // A failed append is reported as FAILED, not NO_MEMORY.
            if (status == XSTATUS_SUCCESS && !terminalStreams_.Append(stream)) status = XSTATUS_FAILED;
            stream->Release();
            if (status != XSTATUS_SUCCESS) return status;
        } else if (d[6] != kSubclassMidiStreaming) {
            break;
        }
        // An interface that reaches the limit is the last one, so the walk stops.
        if (end == limit) break;
        d = end;
    }
    return XSTATUS_SUCCESS;
}

XSTATUS AudioFunctionController::SelectStreamingTerminals() {
    // The IN direction (device to host) leaves through the USB-type output terminal. The OUT
    // direction enters through the USB-type input terminal.
    inStreamingTerminal_ = static_cast<AcOutputTerminal*>(GetTerminal(false, true));
    inTerminalStream_ = inStreamingTerminal_ != nullptr ? inStreamingTerminal_->TerminalStream() : nullptr;
    outStreamingTerminal_ = static_cast<AcInputTerminal*>(GetTerminal(true, true));
    outTerminalStream_ = outStreamingTerminal_ != nullptr ? outStreamingTerminal_->TerminalStream() : nullptr;
    currentInFormat_ = currentOutFormat_ = nullptr;
    // A stream whose initial format cannot be chosen fails the build as an invalid device
    // configuration.
    if (inTerminalStream_ != nullptr &&
        inTerminalStream_->SelectInitialFormat(&currentInFormat_, settings_.preferFloatIn != 0) != XSTATUS_SUCCESS) {
        return XSTATUS_INVALID_DEVICE_CONFIG;
    }
    if (outTerminalStream_ != nullptr &&
        outTerminalStream_->SelectInitialFormat(&currentOutFormat_, settings_.preferFloatOut != 0) !=
            XSTATUS_SUCCESS) {
        return XSTATUS_INVALID_DEVICE_CONFIG;
    }
    return XSTATUS_SUCCESS;
}

bool AudioFunctionController::IsExtensionUnit(const AcUnit* unit) const {
    // Class 1.0 and 2.0 use different subtype codes for extension units, so the check follows the
    // function's version.
    return unit != nullptr && unit->Subtype() == (IsUac2() ? kAc20ExtensionUnit : kAc10ExtensionUnit);
}

// Only one level is followed: either the unit's direct source, or an extension unit with that
// terminal as an input pin.
bool AudioFunctionController::FeatureUnitFeedsFrom(const AcFeatureUnit* unit, UCHAR terminalId) const {
    if (unit->SourceId() == terminalId) return true;
    const AcUnit* source = GetUnit(unit->SourceId());
    return IsExtensionUnit(source) && static_cast<const AcExtensionUnit*>(source)->HasInputPin(terminalId);
}

// On the IN side, the candidate is the feature unit that feeds the USB output terminal, is fed by
// the physical input terminal, and has that terminal's channel count. The first such unit ends the
// search, but *in stays null if its volume ranges failed. On the OUT side, a feature unit fed
// directly by the USB input terminal only needs the same channel count. One fed through an
// extension unit must also be the physical output terminal's source.
void AudioFunctionController::FindFeatureUnits(AcFeatureUnit** in, AcFeatureUnit** out) {
    *in = nullptr;
    *out = nullptr;
    AcInputTerminal* physicalIn = static_cast<AcInputTerminal*>(GetTerminal(true, false));
    if (inStreamingTerminal_ != nullptr && physicalIn != nullptr) {
        for (ULONG i = 0; i < units_.Count(); ++i) {
            if (units_[i]->Subtype() != kAcFeatureUnit) continue;
            AcFeatureUnit* unit = static_cast<AcFeatureUnit*>(units_[i]);
            if (unit->UnitId() != inStreamingTerminal_->SourceId()) continue;
            if (!FeatureUnitFeedsFrom(unit, physicalIn->UnitId())) continue;
            if (unit->ChannelCount() != physicalIn->NrChannels()) continue;
            if (unit->VolumeRangeStatus() == XSTATUS_SUCCESS) *in = unit;
            break;
        }
    }
    AcInputTerminal* usbIn = outStreamingTerminal_;
    if (usbIn != nullptr) {
        for (ULONG i = 0; i < units_.Count(); ++i) {
            if (units_[i]->Subtype() != kAcFeatureUnit) continue;
            AcFeatureUnit* unit = static_cast<AcFeatureUnit*>(units_[i]);
            AcUnit* source = GetUnit(unit->SourceId());
            if (source == nullptr) continue;
            bool matches = false;
            if (source == usbIn) {
                matches = unit->ChannelCount() == usbIn->NrChannels();
            } else if (IsExtensionUnit(source) &&
                       static_cast<AcExtensionUnit*>(source)->HasInputPin(usbIn->UnitId())) {
                AcOutputTerminal* physicalOut = static_cast<AcOutputTerminal*>(GetTerminal(false, false));
                // With no physical output terminal, the search returns at once and *out stays
                // null.
                if (physicalOut == nullptr) return;
                matches = physicalOut->SourceId() == unit->UnitId() && unit->ChannelCount() == usbIn->NrChannels();
            } else {
                continue;
            }
            if (!matches) continue;
            if (unit->VolumeRangeStatus() == XSTATUS_SUCCESS) *out = unit;
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Lookups

AcUnit* AudioFunctionController::GetUnit(UCHAR unitId) const {
    // The first unit with a matching ID wins, so a later duplicate ID is never returned. No
    // reference is taken.
    for (ULONG i = 0; i < units_.Count(); ++i) {
        if (units_[i]->UnitId() == unitId) return units_[i];
    }
    return nullptr;
}

AcClockSource* AudioFunctionController::GetClockSource(UCHAR unitId) const {
    AcUnit* unit = GetUnit(unitId);
    return (unit != nullptr && unit->Subtype() == kAc20ClockSource) ? static_cast<AcClockSource*>(unit) : nullptr;
}

// n counts from zero in list order; n = 1 returns the second unit of that subtype.
AcUnit* AudioFunctionController::GetUnitBySubtype(UCHAR subtype, ULONG n) const {
    for (ULONG i = 0; i < units_.Count(); ++i) {
        if (units_[i]->Subtype() != subtype) continue;
        if (n == 0) return units_[i];
        --n;
    }
    return nullptr;
}

// Returns the first terminal of the given direction whose USB-type flag matches. For example,
// (true, false) gives the physical input terminal.
AcTerminal* AudioFunctionController::GetTerminal(bool input, bool usbType) const {
    UCHAR subtype = input ? kAcInputTerminal : kAcOutputTerminal;
    for (ULONG i = 0; i < units_.Count(); ++i) {
        if (units_[i]->Subtype() != subtype) continue;
        AcTerminal* terminal = static_cast<AcTerminal*>(units_[i]);
        if (terminal->IsUsbType() == usbType) return terminal;
    }
    return nullptr;
}

AcClockSource* AudioFunctionController::FindCurrentClockSource() {
    if (!IsUac2()) return nullptr;
    // Only the first clock selector is consulted. A failed read of its pin, or a selected ID that
    // is not a clock source, gives null. Without any selector, the first clock source is used.
    AcUnit* selector = GetUnitBySubtype(kAc20ClockSelector, 0);
    if (selector != nullptr) {
        UCHAR clockId = 0;
        if (static_cast<AcClockSelector*>(selector)->GetSelectedClockSource(&clockId) != XSTATUS_SUCCESS) {
            return nullptr;
        }
        return GetClockSource(clockId);
    }
    return static_cast<AcClockSource*>(GetUnitBySubtype(kAc20ClockSource, 0));
}

AsStreamFormat* AudioFunctionController::FindStreamFormat(ULONG key) const {
    AsStreamFormat* format = nullptr;
    // The IN stream is searched first, so a key present in both streams resolves to the IN format.
    if (inTerminalStream_ != nullptr && inTerminalStream_->GetStreamFormat(key, &format) == XSTATUS_SUCCESS) {
        return format;
    }
    if (outTerminalStream_ != nullptr && outTerminalStream_->GetStreamFormat(key, &format) == XSTATUS_SUCCESS) {
        return format;
    }
    return nullptr;
}

const UnitPreset* AudioFunctionController::FindUnitPreset(UCHAR unitId) const {
    for (ULONG i = 0; i < unitPresets_.Count(); ++i) {
        // Only the low byte of the stored ID is compared.
        if ((unitPresets_[i].unitId & 0xFF) == unitId) return &unitPresets_[i];
    }
    return nullptr;
}

// The buffer must hold 64 WCHARs; at most 63 are copied, followed by a terminator. In DSD mode the
// DSD twin is used, and in IEC 61937 mode the IEC twin. The stream terminal's name falls back to
// the function's name, and an empty result returns NOT_AVAILABLE with an empty buffer.
XSTATUS AudioFunctionController::GetStreamTerminalName(bool in, WCHAR* buffer) {
    constexpr ULONG kCapacity = 64;
    buffer[0] = 0;
    AsStreamFormat* format = CurrentFormat(in);
    if (format == nullptr) return XSTATUS_NOT_PRESENT;
    if (DsdMode()) {
        format = format->DsdTwin();
    } else if (Iec61937Mode(in)) {
        format = format->IecTwin();
    }
    if (format == nullptr) return XSTATUS_NOT_PRESENT;
    const WCHAR* text = u"";
    AsTerminalStream* stream = format->TerminalStream();
    if (stream != nullptr && stream->Terminal() != nullptr) text = stream->Terminal()->Name();
    if (text[0] == 0) text = name_.Text();
    ULONG n = AfWideLength(text, kCapacity - 1);
    for (ULONG i = 0; i < n; ++i) buffer[i] = text[i];
    buffer[n] = 0;
    return n == 0 ? XSTATUS_NOT_AVAILABLE : XSTATUS_SUCCESS;
}
