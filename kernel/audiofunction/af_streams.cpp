// Audio streaming interfaces, formats and their endpoints.
#include "af_streams.h"

#include "audio_function_controller.h"

using namespace afdesc;
using namespace afreq;

namespace {

// The first class-specific streaming descriptor of a subtype in [from, end).
const UCHAR* FindCsInterface(const UCHAR* from, const UCHAR* end, UCHAR subtype) {
    // The walk ends at the first descriptor that fails the header rule, since AfNextDescriptor
    // then returns null. The p[0] >= 3 test keeps the subtype byte inside the descriptor before it
    // is read.
    for (const UCHAR* p = from; p != nullptr; p = AfNextDescriptor(p, end)) {
        if (p[1] == kCsInterface && p[0] >= 3 && p[2] == subtype) return p;
    }
    return nullptr;
}

// The first descriptor of a type in [from, end).
const UCHAR* FindType(const UCHAR* from, const UCHAR* end, UCHAR type) {
    for (const UCHAR* p = from; p != nullptr; p = AfNextDescriptor(p, end)) {
        // Only the header is checked here; callers run AfDescriptorLengthOk before they read any
        // field.
        if (p[1] == type) return p;
    }
    return nullptr;
}

// The first class-specific isochronous endpoint descriptor in [from, end).
const UCHAR* FindCsEndpoint(const UCHAR* from, const UCHAR* end) {
    for (const UCHAR* p = from; p != nullptr; p = AfNextDescriptor(p, end)) {
        if (p[1] == kCsEndpoint && p[0] >= 3 && p[2] == kEpGeneral) return p;
    }
    return nullptr;
}

// The next interface descriptor after d, or end.
const UCHAR* NextInterface(const UCHAR* d, const UCHAR* end) {
    for (const UCHAR* p = AfNextDescriptor(d, end); p != nullptr; p = AfNextDescriptor(p, end)) {
        // An interface header too short for its 9 bytes ends the walk at end rather than being
        // treated as a boundary.
        if (p[1] == kInterface) return AfIsInterfaceDescriptor(p, end) ? p : end;
    }
    return end;
}

}  // namespace

// ---------------------------------------------------------------------------
// UsbEndpointDescriptor

void UsbEndpointDescriptor::Init(const UCHAR* d, const UCHAR* limit) {
    // Reads bytes 2 to 6, which callers have length-checked as an endpoint descriptor. The
    // companion fields are reset first so that no stale values survive.
    bEndpointAddress_ = d[2];
    bmAttributes_ = d[3];
    wMaxPacketSize_ = usbdesc::ReadLe16(d + 4);
    bInterval_ = d[6];
    companionPresent_ = 0;
    bMaxBurst_ = 0;
    companionAttributes_ = 0;
    wBytesPerInterval_ = 0;
    if (limit == nullptr) return;
    const UCHAR* next = d + d[0];
    // The companion counts only when it directly follows the endpoint and is exactly 6 bytes long.
    if (IsDescriptorValid(next, limit) && next[1] == usbdesc::kSuperSpeedEndpointCompanion && next[0] == 6) {
        bMaxBurst_ = next[2];
        companionAttributes_ = next[3];
        wBytesPerInterval_ = usbdesc::ReadLe16(next + 4);
        companionPresent_ = 1;
    }
}

ULONG UsbEndpointDescriptor::PacketsPerSecond(bool fast) const {
    // Example at high speed: an interval exponent of 4 gives 8000 >> 3 = 1000 packets per second.
    // At full speed, (bInterval + 31) & 31 is bInterval - 1 modulo 32, so bInterval 1 gives 1000
    // and bInterval 0 gives 1000 >> 31 = 0, which IsRateSupportedByEndpoint rejects.
    if (fast) return 8000u >> (usbdesc::HighSpeedIsoInterval(bInterval_) - 1u);
    return 1000u >> ((bInterval_ + 31u) & 31u);
}

ULONG UsbEndpointDescriptor::IntervalUnits(bool fast) const {
    // Both speeds count in high-speed microframes (eighths of a millisecond), so a full-speed
    // bInterval of 1 gives 8.
    if (fast) return 1u << (usbdesc::HighSpeedIsoInterval(bInterval_) - 1u);
    return 8u << ((bInterval_ + 31u) & 31u);
}

// The low 11 bits hold the packet size. With a SuperSpeed companion, 1024 bytes with bMaxBurst 3
// and isochronous mult bits 1 give 4 x 2 x 1024 = 8192. At high speed, bits 11 and 12 add
// transactions: 0x1400 gives 3 x 1024 = 3072.
ULONG UsbEndpointDescriptor::GetBytesPerInterval(bool fast) const {
    ULONG size = wMaxPacketSize_ & 0x7FFu;
    if (fast && companionPresent_) {
        ULONG burst = (bMaxBurst_ & 0x0Fu) + 1;
        if (TransferType() == 1) return burst * ((companionAttributes_ & 0x3u) + 1) * size;
        return burst * size;
    }
    if (fast && (TransferType() == 1 || TransferType() == 3)) {
        return (((wMaxPacketSize_ >> 11) & 0x3u) + 1) * size;
    }
    return size;
}

// ---------------------------------------------------------------------------
// AsStreamFormat

XSTATUS AsStreamFormat::Parse(const UCHAR* d, const UCHAR* end, AsTerminalStream* stream) {
    // Parses one alternate setting in [d, end), where end is the next interface descriptor. The
    // format type descriptor is searched only from the general descriptor onward. Both descriptors
    // pass the length rules before any field is read.
    if (!AfIsInterfaceDescriptor(d, end)) return XSTATUS_INVALID_DESCRIPTOR;
    interfaceNumber_ = d[2];
    alternateSetting_ = d[3];
    terminalStream_ = stream;
    nameIndex_ = d[8];
    XSTATUS status = owner_->ReadStringInto(nameIndex_, name_);
    if (status != XSTATUS_SUCCESS) return status;

    USHORT bcdADC = owner_->BcdAdc();
    const UCHAR* general = FindCsInterface(d, end, kAsGeneral);
    const UCHAR* format = (general == nullptr) ? nullptr : FindCsInterface(general, end, kAsFormatType);
    if (general == nullptr || format == nullptr) return XSTATUS_INVALID_DESCRIPTOR;
    if (!AfDescriptorLengthOk(AfDescriptorContext::AudioStreaming, bcdADC, general) ||
        !AfDescriptorLengthOk(AfDescriptorContext::AudioStreaming, bcdADC, format)) {
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    AcTerminal* terminal = stream->Terminal();
    // The setting must link the terminal its stream already holds. Create links that terminal from
    // the same general descriptor, so a mismatch here means the stream and the setting disagree.
    if (terminal == nullptr || general[3] != terminal->UnitId()) return XSTATUS_NOT_ALLOWED;
    terminalLink_ = general[3];

    if (owner_->IsUac2()) {
        status = ParseUac2General(general);
    } else if (owner_->IsUac1()) {
        status = ParseUac1General(general);
    } else {
        status = XSTATUS_INVALID_DESCRIPTOR;
    }
    if (status != XSTATUS_SUCCESS) return status;

    formatType_ = format[3];
    // Type III carries IEC 61937 data in class 2.0 only; class 1.0 type III
    // settings are left out like the other unsupported types.
    bool typeSupported = formatType_ == 1 || (formatType_ == 3 && owner_->IsUac2());
    // NOT_SUPPORTED is the one failure AsTerminalStream::Create tolerates, so the setting is
    // dropped quietly instead of failing the whole stream.
    if (!typeSupported) return XSTATUS_NOT_SUPPORTED;

    // On class 1.0 the channel count and rates come from the format type descriptor. On class 2.0
    // the channel count comes from the general descriptor and no rate list is built here.
    if (owner_->IsUac1()) {
        formatChannelCount_ = format[4];
        subslotSize_ = format[5];
        bitResolution_ = format[6];
        rateCount_ = format[7];
        if (rateCount_ == 0) {
            // Continuous range: expanded against the standard rate table.
            status = AppendContinuousRates(usbdesc::ReadLe24(format + 8), usbdesc::ReadLe24(format + 11));
            if (status != XSTATUS_SUCCESS) return status;
        } else {
            // The length check guarantees 8 + 3 x bSamFreqType bytes.
            for (ULONG i = 0; i < rateCount_; ++i) {
                // AppendUnique drops repeated rates, so rateCount_ can exceed rates_.Count().
                if (!rates_.AppendUnique(usbdesc::ReadLe24(format + 8 + 3 * i))) return XSTATUS_FAILED;
            }
        }
        channelCount_ = formatChannelCount_;
    } else {
        subslotSize_ = format[4];
        bitResolution_ = format[5];
    }

    status = ResolveSampleFormat();
    if (status != XSTATUS_SUCCESS) return status;
    return ParseEndpoints(d, end);
}

// Keeps only the standard table rates inside the inclusive range, in table order. A lower bound
// above the upper bound adds nothing and still succeeds.
XSTATUS AsStreamFormat::AppendContinuousRates(ULONG lower, ULONG upper) {
    for (ULONG t = 0; t < kStandardSampleRateCount; ++t) {
        ULONG rate = StandardSampleRateTable[t];
        if (rate < lower || rate > upper) continue;
        if (!rates_.AppendUnique(rate)) return XSTATUS_FAILED;
    }
    return XSTATUS_SUCCESS;
}

XSTATUS AsStreamFormat::ParseUac2General(const UCHAR* general) {
    asControls_ = general[4];
    asFormatType_ = general[5];
    formatBitmap_ = usbdesc::ReadLe32(general + 6);
    channelCount_ = general[10];
    channelConfig_ = usbdesc::ReadLe32(general + 11);
    channelNamesIndex_ = general[15];
    // Channel names use consecutive string indices starting at general[15], one per channel.
    return ReadChannelNames(channelNamesIndex_, channelCount_);
}

XSTATUS AsStreamFormat::ReadChannelNames(UCHAR index, UCHAR count) {
    if (index == 0 || count == 0) return XSTATUS_SUCCESS;
    WCHAR buffer[128];
    for (ULONG n = 0; n < count; ++n) {
        // An unreadable name stays empty; the format is still built.
        if (!owner_->ReadString(static_cast<UCHAR>((index + n) & 0xFF), buffer, 127)) buffer[0] = 0;
        RefWideString* name = RefWideString::Create(buffer);
        if (name == nullptr) return XSTATUS_NO_MEMORY;
        // The explicit reference keeps the string alive across Append and is dropped afterwards,
        // whether or not the append worked.
        name->AddRef();
        bool appended = channelNames_.Append(name);
        name->Release();
        if (!appended) return XSTATUS_NO_MEMORY;
    }
    return XSTATUS_SUCCESS;
}

XSTATUS AsStreamFormat::ParseUac1General(const UCHAR* general) {
    delay_ = general[4];
    formatTag_ = usbdesc::ReadLe16(general + 5);
    asFormatType_ = 1;
    switch (formatTag_) {
        // Format tags 1 to 5 become single bits. Only 0x01, 0x02 and 0x04 are accepted by
        // ResolveSampleFormat, so tags 4 and 5, like unknown tags, end as NOT_SUPPORTED.
        case 1: formatBitmap_ = 0x01; break;
        case 2: formatBitmap_ = 0x02; break;
        case 3: formatBitmap_ = 0x04; break;
        case 4: formatBitmap_ = 0x08; break;
        case 5: formatBitmap_ = 0x10; break;
        default: formatBitmap_ = 0; break;
    }
    // Channel names come from the input terminal on the device side of the
    // stream: the USB input terminal itself for playback, the one physical
    // input terminal for recording.
    AcTerminal* terminal = terminalStream_->Terminal();
    const AcInputTerminal* source = nullptr;
    if (terminal->IsUsbType()) {
        if (terminal->IsInput()) {
            source = static_cast<const AcInputTerminal*>(terminal);
        } else {
            ULONG found = 0;
            const RefObjectArray<AcUnit>& units = owner_->Units();
            for (ULONG i = 0; i < units.Count(); ++i) {
                AcUnit* unit = units[i];
                if (unit->Subtype() != kAcInputTerminal) continue;
                const AcInputTerminal* it = static_cast<const AcInputTerminal*>(unit);
                if (it->IsUsbType()) continue;
                ++found;
                source = it;
            }
            // Zero or several non-USB input terminals leave the format without names; so does a
            // stream whose terminal is not a USB type.
            if (found != 1) source = nullptr;
        }
    }
    // Missing names are not an error.
    if (source == nullptr) return XSTATUS_SUCCESS;
    const RefObjectArray<RefWideString>& names = source->ChannelNames();
    for (ULONG i = 0; i < names.Count(); ++i) {
        if (!channelNames_.Append(names[i])) return XSTATUS_NO_MEMORY;
    }
    return XSTATUS_SUCCESS;
}

XSTATUS AsStreamFormat::ResolveSampleFormat() {
    sampleFormatCode_ = afcode::kUndefined;
    // The type in the format type descriptor must agree with the type declared by the general
    // descriptor.
    if (formatType_ != asFormatType_) return XSTATUS_INVALID_DESCRIPTOR;
    if (formatType_ == 3) {
        if (subslotSize_ == 2 || subslotSize_ == 4 || subslotSize_ == 8 || subslotSize_ == 10) {
            sampleFormatCode_ = afcode::kIec61937Custom;
            return XSTATUS_SUCCESS;
        }
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    if (formatType_ != 1) return XSTATUS_NOT_SUPPORTED;
    ULONG code = 0;
    ULONG bits = 0;
    // The bitmap must equal one of these values exactly, so a setting that declares two formats at
    // once is NOT_SUPPORTED.
    switch (formatBitmap_) {
        case 0x01:
            if (bitResolution_ != 8 && bitResolution_ != 16 && bitResolution_ != 24 && bitResolution_ != 32) {
                return XSTATUS_NOT_SUPPORTED;
            }
            code = bits = bitResolution_;
            break;
        case 0x02:
            if (bitResolution_ != 8) return XSTATUS_INVALID_DESCRIPTOR;
            code = bits = 8;
            break;
        case 0x04:
            if (bitResolution_ != 32 || subslotSize_ != 4) return XSTATUS_INVALID_DESCRIPTOR;
            code = afcode::kFloat;
            bits = 32;
            break;
        case 0x20:
            if (bitResolution_ != 64 || subslotSize_ != 8) return XSTATUS_INVALID_DESCRIPTOR;
            code = afcode::kDsd64;
            bits = 64;
            break;
        case 0x80000000u:
            if (bitResolution_ != 32 || subslotSize_ != 4) return XSTATUS_INVALID_DESCRIPTOR;
            code = afcode::kDsd32;
            bits = 32;
            break;
        default:
            return XSTATUS_NOT_SUPPORTED;
    }
    // The sample must fit its subslot. For example, 24-bit PCM in a 2-byte subslot gives 16 < 24
    // and is invalid, while a 3-byte subslot passes.
    if (static_cast<ULONG>(subslotSize_) * 8 < bits) return XSTATUS_INVALID_DESCRIPTOR;
    sampleFormatCode_ = code;
    return XSTATUS_SUCCESS;
}

XSTATUS AsStreamFormat::ParseEndpoints(const UCHAR* d, const UCHAR* end) {
    USHORT bcdADC = owner_->BcdAdc();
    // The first endpoint after the interface descriptor is taken as the data endpoint. It must be
    // isochronous, with attribute bits 1 and 0 equal to 1.
    const UCHAR* data = FindType(AfNextDescriptor(d, end), end, kEndpoint);
    if (data == nullptr) return XSTATUS_INVALID_DESCRIPTOR;
    if (!AfDescriptorLengthOk(AfDescriptorContext::StreamEndpoint, bcdADC, data)) return XSTATUS_INVALID_DESCRIPTOR;
    if ((data[3] & 0x3) != 1) return XSTATUS_INVALID_DESCRIPTOR;
    // A recording stream (linked to an output terminal) sends on an IN
    // endpoint, a playback stream receives on an OUT endpoint.
    bool wantIn = !terminalStream_->Terminal()->IsInput();
    if (((data[2] & 0x80) != 0) != wantIn) return XSTATUS_INVALID_DESCRIPTOR;

    const UCHAR* cs = FindCsEndpoint(AfNextDescriptor(data, end), end);
    // A class-specific endpoint descriptor after the data endpoint is preferred. Otherwise the
    // whole setting is searched, and a setting with none keeps the endpoint defaults.
    if (cs == nullptr) cs = FindCsEndpoint(d, end);
    if (cs != nullptr && !AfDescriptorLengthOk(AfDescriptorContext::StreamEndpoint, bcdADC, cs)) {
        return XSTATUS_INVALID_DESCRIPTOR;
    }

    AsDataEndpoint* endpoint = AfNewObject<AsDataEndpoint>(owner_);
    if (endpoint == nullptr) return XSTATUS_NO_MEMORY;
    endpoint->Init(data, end);
    // Byte 8 is read only after the StreamEndpoint length check above has passed for this
    // descriptor.
    if (owner_->IsUac1()) endpoint->synchAddress_ = data[8];
    if (cs != nullptr) {
        endpoint->csAttributes_ = cs[3];
        if (owner_->IsUac2()) {
            endpoint->csControls_ = cs[4];
            endpoint->lockDelayUnits_ = cs[5];
            endpoint->lockDelay_ = usbdesc::ReadLe16(cs + 6);
        } else {
            endpoint->lockDelayUnits_ = cs[4];
            endpoint->lockDelay_ = usbdesc::ReadLe16(cs + 5);
        }
    }
    // The data endpoint is attached before the companion check, so it stays on the format even
    // when COMPANION_DESC_MISSING is returned.
    dataEndpoint_.Assign(endpoint);
    if (owner_->SuperSpeed() && !endpoint->HasCompanion()) return XSTATUS_SS_EP_COMPANION_DESC_MISSING;

    // Any endpoint after the data endpoint is taken as feedback. It must be an isochronous IN
    // endpoint.
    const UCHAR* feedback = FindType(AfNextDescriptor(data, end), end, kEndpoint);
    if (feedback == nullptr) return XSTATUS_SUCCESS;
    if (!AfDescriptorLengthOk(AfDescriptorContext::StreamEndpoint, bcdADC, feedback)) {
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    if ((feedback[2] & 0x80) == 0 || (feedback[3] & 0x3) != 1) return XSTATUS_INVALID_DESCRIPTOR;
    USHORT packet = usbdesc::ReadLe16(feedback + 4);
    bool fast = owner_->HighSpeed();
    ULONG capacity = fast ? (((packet >> 11) & 0x3u) + 1) * (packet & 0x7FFu) : (packet & 0x7FFu);
    // USB audio feedback values take 3 bytes at full speed and 4 at high speed, so a smaller
    // packet cannot carry one. For example, wMaxPacketSize 4 at high speed gives (0 + 1) x 4 = 4,
    // which passes.
    if (capacity < (fast ? 4u : 3u)) return XSTATUS_INVALID_DESCRIPTOR;

    AsFeedbackEndpoint* fb = AfNewObject<AsFeedbackEndpoint>();
    if (fb == nullptr) return XSTATUS_NO_MEMORY;
    fb->Init(feedback, end);
    if (owner_->IsUac1()) {
        fb->refresh_ = feedback[7];
        fb->synchAddress_ = feedback[8];
    }
    feedbackEndpoint_.Assign(fb);
    if (owner_->SuperSpeed() && !fb->HasCompanion()) return XSTATUS_SS_EP_COMPANION_DESC_MISSING;
    return XSTATUS_SUCCESS;
}

const WCHAR* AsStreamFormat::GetChannelName(ULONG index) const {
    // Returns an empty string past either the channel count or the stored names, and for a null
    // entry.
    if (index >= channelCount_ || index >= channelNames_.Count()) return u"";
    RefWideString* name = channelNames_[index];
    return name == nullptr ? u"" : name->Text();
}

XSTATUS AsStreamFormat::SetEndpointSampleRate(ULONG rate) {
    AsDataEndpoint* endpoint = dataEndpoint_.Get();
    if (endpoint == nullptr) return XSTATUS_NOT_AVAILABLE;
    // The rate goes out as 3 little-endian bytes: 48000 = 0x00BB80 is sent as 80 BB 00.
    UCHAR data[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16)};
    XSTATUS status = owner_->EndpointSet(kCur, kCsEpSamplingFreq, endpoint->Address(), data, sizeof(data), 2000);
    if (status == XSTATUS_SUCCESS) return status;
    // A device without the control may stall it; that is fine when the
    // format runs at its one discrete rate anyway.
    if (rateCount_ == 1 && rates_.Count() == 1 && rates_[0] == rate) return XSTATUS_SUCCESS;
    return status;
}

// Frames per packet are rounded up. Asynchronous (1) and adaptive (2) endpoints get one extra
// frame when the rate divides evenly. Example: 48000 Hz at 1000 packets per second, 2 channels and
// 3-byte subslots on an asynchronous endpoint needs (48 + 1) x 2 x 3 = 294 bytes; 44100 Hz needs
// 45 x 6 = 270 bytes.
bool AsStreamFormat::IsRateSupportedByEndpoint(ULONG rate, bool fast) const {
    AsDataEndpoint* endpoint = dataEndpoint_.Get();
    if (endpoint == nullptr) return false;
    ULONG capacity = endpoint->GetBytesPerInterval(fast);
    // Packets per second follow bInterval, as the stream creation does.
    ULONG perSecond = endpoint->PacketsPerSecond(fast);
    if (perSecond == 0) return false;
    ULONGLONG frames = (static_cast<ULONGLONG>(rate) + perSecond - 1) / perSecond;
    UCHAR sync = endpoint->SyncType();
    if (rate % perSecond == 0 && (sync == 1 || sync == 2)) frames += 1;
    ULONGLONG needed = frames * channelCount_ * subslotSize_;
    return capacity >= needed;
}

// ---------------------------------------------------------------------------
// AsTerminalStream

AsTerminalStream::~AsTerminalStream() {
    // Unlinks the terminal and clears each format's back pointers to this stream and its sibling
    // formats before the format list is freed.
    if (terminal_ != nullptr) terminal_->SetTerminalStream(nullptr);
    terminal_ = nullptr;
    // A caller may keep a format alive past its stream: leave it no pointer
    // into the objects that die here.
    for (ULONG i = 0; i < formats_.Count(); ++i) {
        AsStreamFormat* format = formats_[i];
        format->terminalStream_ = nullptr;
        format->dsdTwin_ = nullptr;
        format->iecTwin_ = nullptr;
    }
    formats_.Free();
}

XSTATUS AsTerminalStream::LinkTerminal(UCHAR terminalLink) {
    // The link id is stored even when linking fails.
    terminalLink_ = terminalLink;
    AcUnit* unit = owner_->GetUnit(terminalLink);
    if (unit == nullptr || !unit->IsTerminal()) {
        if (terminal_ != nullptr) terminal_->SetTerminalStream(nullptr);
        terminal_ = nullptr;
        return XSTATUS_NOT_AVAILABLE;
    }
    AcTerminal* terminal = static_cast<AcTerminal*>(unit);
    // Linking the terminal already held succeeds, so repeated alternate settings naming the same
    // terminal pass.
    if (terminal_ == terminal) return XSTATUS_SUCCESS;
    // One stream links one terminal, and a terminal belongs to one stream.
    if (terminal_ != nullptr) return XSTATUS_INVALID_DESCRIPTOR;
    if (terminal->TerminalStream() != nullptr && terminal->TerminalStream() != this) {
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    terminal_ = terminal;
    terminal->SetTerminalStream(this);
    return XSTATUS_SUCCESS;
}

// Walks the alternate settings of one interface, one interface descriptor to the next. Settings
// without a general descriptor are skipped, and every setting that has one must link the same
// terminal.
XSTATUS AsTerminalStream::Create(const UCHAR* first, const UCHAR* end) {
    if (!AfIsInterfaceDescriptor(first, end)) return XSTATUS_INVALID_DESCRIPTOR;
    interfaceNumber_ = first[2];
    for (const UCHAR* d = first; d != nullptr && d < end;) {
        if (!AfIsInterfaceDescriptor(d, end)) break;
        const UCHAR* next = NextInterface(d, end);
        const UCHAR* general = FindCsInterface(AfNextDescriptor(d, next), next, kAsGeneral);
        if (general == nullptr) {
            d = next;
            continue;
        }
        if (!AfDescriptorLengthOk(AfDescriptorContext::AudioStreaming, owner_->BcdAdc(), general)) {
            return XSTATUS_INVALID_DESCRIPTOR;
        }
        XSTATUS status = LinkTerminal(general[3]);
        if (status != XSTATUS_SUCCESS) return status;

        // The mask is fetched for the recording direction when the terminal is an output. A mask
        // of 0 accepts every setting and setting 0 is always accepted; otherwise settings above 31
        // are dropped. A mask of 0x6, for example, keeps settings 1 and 2.
        ULONG mask = owner_->AltSettingsMask(!terminal_->IsInput());
        UCHAR alternate = d[3];
        bool taken = mask == 0 || alternate == 0 || (alternate <= 31 && ((mask >> alternate) & 1u) != 0);
        if (taken) {
            AsStreamFormat* format = AfNewObject<AsStreamFormat>(owner_);
            if (format == nullptr) return XSTATUS_NO_MEMORY;
            format->AddRef();
            status = format->Parse(d, next, this);
            if (status == XSTATUS_SUCCESS && !formats_.Append(format)) status = XSTATUS_NO_MEMORY;
            // A failed format drops its back pointer so that nothing left holding it points into
            // this stream.
            if (status != XSTATUS_SUCCESS) format->terminalStream_ = nullptr;
            format->Release();
            // An unsupported setting is left out and the walk goes on. Any other failure aborts
            // Create.
            if (status != XSTATUS_SUCCESS && status != XSTATUS_NOT_SUPPORTED) return status;
        }
        d = next;
    }

    for (ULONG i = 0; i < formats_.Count(); ++i) {
        AsStreamFormat* format = formats_[i];
        if (!format->IsPcm()) continue;
        // Twins are matched by channel count alone. The IEC twin is the first IEC 61937 format in
        // list order with the same channel count.
        format->dsdTwin_ = FindDsdTwin(format);
        for (ULONG j = 0; j < formats_.Count(); ++j) {
            AsStreamFormat* other = formats_[j];
            ULONG code = other->SampleFormatCode();
            if ((code == afcode::kIec61937 || code == afcode::kIec61937Custom) &&
                other->ChannelCount() == format->ChannelCount()) {
                format->iecTwin_ = other;
                break;
            }
        }
    }
    // The valid-alternate-settings request is used only when the stream has formats and every one
    // of them has bit 2 of its controls set.
    bool allValid = formats_.Count() > 0;
    for (ULONG i = 0; i < formats_.Count(); ++i) {
        if ((formats_[i]->AsControls() & 0x4) == 0) allValid = false;
    }
    validAltSettingsSupported_ = allValid ? 1 : 0;
    return XSTATUS_SUCCESS;
}

AsStreamFormat* AsTerminalStream::FindDsdTwin(const AsStreamFormat* format) const {
    // A DSD64 twin is preferred over a DSD32 twin.
    for (ULONG code : {afcode::kDsd64, afcode::kDsd32}) {
        for (ULONG i = 0; i < formats_.Count(); ++i) {
            AsStreamFormat* other = formats_[i];
            if (other->SampleFormatCode() == code && other->ChannelCount() == format->ChannelCount()) return other;
        }
    }
    return nullptr;
}

XSTATUS AsTerminalStream::GetStreamFormat(ULONG key, AsStreamFormat** format) const {
    for (ULONG i = 0; i < formats_.Count(); ++i) {
        if (formats_[i]->Key() == key) {
            *format = formats_[i];
            return XSTATUS_SUCCESS;
        }
    }
    *format = nullptr;
    return XSTATUS_NOT_AVAILABLE;
}

// Returns false only when an append fails. A failed valid-settings query drops that one format
// instead of failing the list.
bool AsTerminalStream::GetPcmFormats(RefObjectArray<AsStreamFormat>& list, bool validOnly) {
    list.Clear();
    for (ULONG i = 0; i < formats_.Count(); ++i) {
        AsStreamFormat* format = formats_[i];
        if (!format->IsPcm()) continue;
        if (validOnly && ValidAltSettingsSupported()) {
            ULONG bitmap = 0;
            // The query is sent to the device once for each PCM format checked.
            if (GetValidAltSettings(&bitmap) != XSTATUS_SUCCESS) continue;
            // The bitmap has 32 bits: settings of 32 and above are never valid.
            UCHAR alternate = format->AlternateSetting();
            if (alternate >= 32 || ((bitmap >> alternate) & 1u) == 0) continue;
        }
        if (!list.Append(format)) return false;
    }
    return true;
}

// The first PCM format seeds the choice. A format replaces it when its float-ness differs and
// matches preferFloat; with the same float-ness, higher bit resolution wins, then more format
// channels. Ties keep the earlier format.
XSTATUS AsTerminalStream::SelectInitialFormat(AsStreamFormat** out, bool preferFloat) const {
    AsStreamFormat* candidate = nullptr;
    for (ULONG i = 0; i < formats_.Count(); ++i) {
        AsStreamFormat* format = formats_[i];
        if (!format->IsPcm()) continue;
        if (candidate == nullptr) {
            candidate = format;
            continue;
        }
        bool formatFloat = format->SampleFormatCode() == afcode::kFloat;
        bool candidateFloat = candidate->SampleFormatCode() == afcode::kFloat;
        if (formatFloat != candidateFloat) {
            if (formatFloat == preferFloat) candidate = format;
        } else if (format->BitResolution() > candidate->BitResolution() ||
                   (format->BitResolution() == candidate->BitResolution() &&
                    format->FormatChannelCount() > candidate->FormatChannelCount())) {
            candidate = format;
        }
    }
    if (candidate == nullptr) return XSTATUS_NOT_AVAILABLE;
    *out = candidate;
    return XSTATUS_SUCCESS;
}

XSTATUS AsTerminalStream::SelectAltSetting(UCHAR alternateSetting) {
    // Reselecting the current setting sends no request.
    if (alternateSetting == currentAltSetting_) return XSTATUS_SUCCESS;
    // Any change away from a nonzero setting, 0 included, is refused, so reaching another
    // streaming setting needs the direct reset that ActivateStreamFormats does. The stored setting
    // changes only when the request succeeds.
    if (currentAltSetting_ != 0) return XSTATUS_NOT_ALLOWED;
    XSTATUS status = owner_->SelectAlternateSetting(interfaceNumber_, alternateSetting);
    if (status == XSTATUS_SUCCESS) currentAltSetting_ = alternateSetting;
    return status;
}

// The union of every format's rates, in first-seen order.
bool AsTerminalStream::GetAllRates(DynamicArray<ULONG>& list) const {
    list.Clear();
    for (ULONG i = 0; i < formats_.Count(); ++i) {
        const DynamicArray<ULONG>& rates = formats_[i]->Rates();
        for (ULONG r = 0; r < rates.Count(); ++r) {
            if (!list.AppendUnique(rates[r])) return false;
        }
    }
    return true;
}

// Returns 0 when there are no formats.
UCHAR AsTerminalStream::GetMaxChannelCount() const {
    UCHAR maximum = 0;
    for (ULONG i = 0; i < formats_.Count(); ++i) {
        if (formats_[i]->ChannelCount() > maximum) maximum = formats_[i]->ChannelCount();
    }
    return maximum;
}

XSTATUS AsTerminalStream::GetValidAltSettings(ULONG* bitmap) {
    if (!ValidAltSettingsSupported()) return XSTATUS_NOT_SUPPORTED;
    UCHAR answer[5] = {};
    ULONG bytes = 0;
    XSTATUS status = owner_->ClassGet(kCur, kCsAsValAltSettings, 0, 0, interfaceNumber_, answer, sizeof(answer), &bytes);
    if (status != XSTATUS_SUCCESS) return status;
    // The reply is capped at the buffer size. answer[0] gives the bitmap size and at most 4 bitmap
    // bytes are used, least significant first. Example: {2, 0x06, 0x00} with 3 bytes gives bitmap
    // 0x6, marking settings 1 and 2 valid.
    if (bytes > sizeof(answer)) bytes = sizeof(answer);
    if (bytes <= 1 || answer[0] == 0) return XSTATUS_INVALID_LENGTH;
    ULONG size = answer[0] < 4 ? answer[0] : 4u;
    if (bytes < 1 + size) return XSTATUS_INVALID_LENGTH;
    ULONG value = 0;
    for (ULONG b = 0; b < size; ++b) value |= static_cast<ULONG>(answer[1 + b]) << (8 * b);
    *bitmap = value;
    return XSTATUS_SUCCESS;
}
