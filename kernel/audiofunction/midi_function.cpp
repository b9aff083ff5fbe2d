// The USB MIDI function model: jacks, endpoints, the streaming interface and
// the controller that finds it in the configuration descriptor.
#include "midi_function.h"

#include "audio_control_request.h"

using namespace afdesc;
using namespace mididesc;

namespace {

// The MIDI objects come from the model's block pool ("lbtb").
template <class T>
T* MidiNewObject() {
    return NewPoolObject<T>(kAfBlockTag);
}

// One row per descriptor the model reads a field of: the length that holds
// its fixed fields. The lists after them (an OUT jack's input pins, an
// MS_GENERAL descriptor's jack IDs) are taken only as far as the descriptor
// holds them.
struct MidiLengthRule {
    UCHAR type;
    UCHAR subtype;  // 0xFF = any subtype
    UCHAR minimumLength;
};

constexpr UCHAR kAnySubtype = 0xFF;

const MidiLengthRule kMidiRules[] = {
    // bJackType (3), bJackID (4), iJack (5).
    {kCsInterface, kMidiInJack, 6},
    // bJackType (3), bJackID (4), bNrInputPins (5).
    {kCsInterface, kMidiOutJack, 6},
    // bEndpointAddress (2), bmAttributes (3), wMaxPacketSize (4-5), bInterval (6).
    {kEndpoint, kAnySubtype, 7},
    // bNumEmbMIDIJack (3).
    {kCsEndpoint, kMsGeneral, 4},
};

}  // namespace

bool MidiDescriptorLengthOk(const UCHAR* d) {
    UCHAR length = d[0];
    if (length < 2) return false;
    for (const MidiLengthRule& rule : kMidiRules) {
        if (rule.type != d[1]) continue;
        if (rule.subtype != kAnySubtype) {
            // A class-specific descriptor without a subtype byte is none of ours.
            if (length < 3 || d[2] != rule.subtype) continue;
        }
        return length >= rule.minimumLength;
    }
    return true;
}

XSTATUS MidiStringSource::ReadInto(UCHAR index, WideString& name) const {
    name.MakeEmpty();
    if (index == 0 || requests == nullptr || !hasLanguageId) return XSTATUS_SUCCESS;
    WCHAR buffer[kNameCharacters + 1];
    buffer[0] = 0;
    NTSTATUS status = requests->GetStringDescriptor(index, languageId, buffer, kNameCharacters + 1);
    // The answer is the device's: terminate it ourselves.
    buffer[kNameCharacters] = 0;
    if (!NT_SUCCESS(status) || buffer[0] == 0) return XSTATUS_SUCCESS;
    if (!name.AssignString(buffer)) return XSTATUS_NO_MEMORY;
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Jacks

XSTATUS MidiJack::CreateCommon(const UCHAR* d, ULONG interfaceNumber, UCHAR iJack, const MidiStringSource& strings) {
    bLength_ = d[0];
    bDescriptorType_ = d[1];
    bDescriptorSubtype_ = d[2];
    bJackType_ = d[3];
    bJackID_ = d[4];
    iJack_ = iJack;
    cable_ = kNoCable;
    interfaceNumber_ = interfaceNumber;
    return strings.ReadInto(iJack, name_);
}

void MidiJack::Dump() const {
    KTRACE(FW_TRACE_INFO, "MidiJack::Dump", "bDescriptorType 0x%02X bDescriptorSubtype 0x%02X", bDescriptorType_,
           bDescriptorSubtype_);
    KTRACE(FW_TRACE_INFO, "MidiJack::Dump", "bJackType %u bJackID %u iJack %u cable 0x%02X", bJackType_, bJackID_,
           iJack_, cable_);
}

XSTATUS MidiInJack::Create(const UCHAR* d, ULONG interfaceNumber, const MidiStringSource& strings) {
    if (!MidiDescriptorLengthOk(d) || d[0] < 6 || d[2] != kMidiInJack) return XSTATUS_INVALID_DESCRIPTOR;
    return CreateCommon(d, interfaceNumber, d[5], strings);
}

XSTATUS MidiOutJack::Create(const UCHAR* d, ULONG interfaceNumber, const MidiStringSource& strings) {
    if (!MidiDescriptorLengthOk(d) || d[0] < 6 || d[2] != kMidiOutJack) return XSTATUS_INVALID_DESCRIPTOR;
    const ULONG length = d[0];
    bNrInputPins_ = d[5];
    sourceIds_.Clear();
    sourcePins_.Clear();
    // A pin's (baSourceID, BaSourcePin) pair counts only with a byte after
    // it (iJack, or the next pair) inside the descriptor; a jack declaring
    // more pins than it holds keeps the pairs before that point.
    ULONG at = 6;
    for (ULONG pin = 0; pin < bNrInputPins_ && at + 2 < length; ++pin, at += 2) {
        if (!sourceIds_.Append(d[at]) || !sourcePins_.Append(d[at + 1])) return XSTATUS_NO_MEMORY;
    }
    const UCHAR iJack = at < length ? d[at] : 0;
    return CreateCommon(d, interfaceNumber, iJack, strings);
}

// ---------------------------------------------------------------------------
// Streaming interface

XSTATUS MidiStreamingInterface::AddJack(const UCHAR* d, const MidiStringSource& strings) {
    MidiJack* jack = nullptr;
    if (d[2] == kMidiInJack) {
        jack = MidiNewObject<MidiInJack>();
    } else {
        jack = MidiNewObject<MidiOutJack>();
    }
    if (jack == nullptr) return XSTATUS_NO_MEMORY;
    jack->AddRef();
    XSTATUS status = jack->Create(d, bInterfaceNumber_, strings);
    if (status == XSTATUS_SUCCESS) {
        jack->Dump();
        if (!jacks_.Append(jack)) status = XSTATUS_FAILED;
    } else if (status == XSTATUS_INVALID_DESCRIPTOR) {
        // A jack too short for its fields is left out; the rest of the
        // function stays.
        KTRACE(FW_TRACE_ERROR, "MidiStreamingInterface::Parse", "interface %u: jack descriptor of %u bytes skipped",
               bInterfaceNumber_, d[0]);
        status = XSTATUS_SUCCESS;
    }
    jack->Release();
    return status;
}

XSTATUS MidiStreamingInterface::AddEndpoint(const usbdesc::DescriptorIterator& at, const UCHAR* interfaceEnd,
                                            bool* stop) {
    const UCHAR* d = at.Current();
    if (!MidiDescriptorLengthOk(d)) {
        // Too short for its fields: left out, and the walk goes on.
        KTRACE(FW_TRACE_ERROR, "MidiStreamingInterface::Parse", "interface %u: endpoint descriptor of %u bytes skipped",
               bInterfaceNumber_, d[0]);
        return XSTATUS_SUCCESS;
    }

    // The class-specific endpoint descriptor is the one right after the
    // endpoint; anything else there leaves the endpoint without jacks.
    usbdesc::DescriptorIterator next = at;
    next.Next();
    const UCHAR* cs = next.Current();
    if (cs == nullptr) {
        // Nothing (whole) after the endpoint inside the interface: nothing
        // travels over it, and the walk ends here.
        *stop = true;
        return XSTATUS_SUCCESS;
    }

    MidiEndpoint* endpoint = MidiNewObject<MidiEndpoint>();
    if (endpoint == nullptr) return XSTATUS_NO_MEMORY;
    endpoint->AddRef();
    endpoint->Init(d, interfaceEnd);
    XSTATUS status = XSTATUS_SUCCESS;
    if (cs[1] == kCsEndpoint && cs[0] >= 3 && cs[2] == kMsGeneral && MidiDescriptorLengthOk(cs)) {
        endpoint->msGeneralPresent_ = 1;
        // The jack IDs it declares, as far as it holds them, at most one per
        // cable.
        const UCHAR count = cs[3];
        const ULONG held = cs[0] - 4u;
        UCHAR kept = count > kMaxCables ? static_cast<UCHAR>(kMaxCables) : count;
        if (kept > held) kept = static_cast<UCHAR>(held);
        endpoint->droppedJackIds_ = static_cast<UCHAR>(count - kept);
        if (kept < count) {
            KTRACE(FW_TRACE_ERROR, "MidiStreamingInterface::Parse", "endpoint 0x%02X lists %u jacks; %u are kept",
                   d[2], count, kept);
        }
        for (ULONG j = 0; j < kept && status == XSTATUS_SUCCESS; ++j) {
            if (!endpoint->associatedJackIds_.Append(cs[4 + j])) status = XSTATUS_NO_MEMORY;
        }
    }
    if (status == XSTATUS_SUCCESS && !endpoints_.Append(endpoint)) status = XSTATUS_NO_MEMORY;
    endpoint->Release();
    return status;
}

XSTATUS MidiStreamingInterface::Parse(const UCHAR* d, const UCHAR* limit, const MidiStringSource& strings) {
    if (!AfIsInterfaceDescriptor(d, limit)) return XSTATUS_INVALID_DESCRIPTOR;
    bInterfaceNumber_ = d[2];
    bAlternateSetting_ = d[3];
    iInterface_ = d[8];
    // The interface name is optional: a device that cannot answer keeps its
    // MIDI function, and the ports take their default names.
    XSTATUS status = strings.ReadInto(iInterface_, name_);
    if (status != XSTATUS_SUCCESS) return status;

    // The class-specific MS header.
    usbdesc::DescriptorIterator walk(d, limit, usbdesc::LengthRule::Header);
    walk.Next();
    while (walk.Current() != nullptr) {
        const UCHAR* p = walk.Current();
        if (p[1] == kCsInterface && p[0] >= 3 && p[2] == kMsHeader) break;
        walk.Next();
    }
    if (walk.Current() == nullptr) return XSTATUS_INVALID_DESCRIPTOR;

    // The interface's own descriptors, all its alternate settings, end at the
    // next interface; a header at or past that end leaves it empty.
    const UCHAR* interfaceEnd = FindInterfaceEnd(d, limit);
    if (walk.Current() < interfaceEnd) {
        usbdesc::DescriptorIterator own(walk.Current(), interfaceEnd, usbdesc::LengthRule::Header);
        for (own.Next(); own.Current() != nullptr; own.Next()) {
            const UCHAR* p = own.Current();
            if (p[1] == kCsInterface && p[0] >= 3 && (p[2] == kMidiInJack || p[2] == kMidiOutJack)) {
                status = AddJack(p, strings);
                if (status != XSTATUS_SUCCESS) return status;
            } else if (p[1] == kEndpoint) {
                bool stop = false;
                status = AddEndpoint(own, interfaceEnd, &stop);
                if (status != XSTATUS_SUCCESS) return status;
                if (stop) break;
            }
            // Elements and everything else are not part of the model.
        }
        // A broken descriptor ends the walk; what was read before it stays.
        if (own.IsBroken()) {
            KTRACE(FW_TRACE_ERROR, "MidiStreamingInterface::Parse", "interface %u: walk ends at a broken descriptor",
                   bInterfaceNumber_);
        }
    }
    AssignCables();
    return XSTATUS_SUCCESS;
}

MidiEndpoint* MidiStreamingInterface::GetEndpoint(bool in) const {
    for (ULONG i = 0; i < endpoints_.Count(); ++i) {
        if (endpoints_[i]->IsIn() == in) return endpoints_[i];
    }
    return nullptr;
}

MidiJack* MidiStreamingInterface::FindJack(bool inJack, bool external, UCHAR cable) const {
    if (cable >= kMaxCables) return nullptr;
    for (ULONG i = 0; i < jacks_.Count(); ++i) {
        MidiJack* jack = jacks_[i];
        if (jack->IsInJack() != inJack) continue;
        if (external ? !jack->IsExternal() : !jack->IsEmbedded()) continue;
        if (jack->cable_ == cable) return jack;
    }
    return nullptr;
}

MidiJack* MidiStreamingInterface::FindJackById(UCHAR jackId) const {
    for (ULONG i = 0; i < jacks_.Count(); ++i) {
        if (jacks_[i]->bJackID_ == jackId) return jacks_[i];
    }
    return nullptr;
}

void MidiStreamingInterface::AssignCables() {
    for (ULONG i = 0; i < jacks_.Count(); ++i) jacks_[i]->cable_ = kNoCable;

    // An embedded jack travels as the cable of its position in the list of
    // the endpoint that carries it; a later endpoint wins.
    for (ULONG e = 0; e < endpoints_.Count(); ++e) {
        const DynamicArray<UCHAR>& ids = endpoints_[e]->associatedJackIds_;
        for (ULONG j = 0; j < ids.Count() && j < kMaxCables; ++j) {
            MidiJack* jack = FindJackById(ids[j]);
            if (jack != nullptr) jack->cable_ = static_cast<UCHAR>(j);
        }
    }

    // The external MIDI IN connector that feeds an embedded OUT jack carries
    // the cable of that jack (the IN endpoint's cable).
    for (ULONG i = 0; i < jacks_.Count(); ++i) {
        MidiJack* jack = jacks_[i];
        if (jack->IsInJack() || !jack->IsEmbedded() || !jack->HasCable()) continue;
        const DynamicArray<UCHAR>& sources = static_cast<MidiOutJack*>(jack)->SourceIds();
        for (ULONG s = 0; s < sources.Count(); ++s) {
            MidiJack* source = FindJackById(sources[s]);
            if (source != nullptr && source->IsInJack()) source->cable_ = jack->cable_;
        }
    }

    // The MIDI OUT connectors fed by an embedded IN jack carry its cable (the
    // OUT endpoint's cable).
    for (ULONG i = 0; i < jacks_.Count(); ++i) {
        MidiJack* jack = jacks_[i];
        if (!jack->IsInJack() || !jack->IsEmbedded() || !jack->HasCable()) continue;
        for (ULONG k = 0; k < jacks_.Count(); ++k) {
            MidiJack* out = jacks_[k];
            if (out->IsInJack()) continue;
            if (static_cast<MidiOutJack*>(out)->SourceIds().Contains(jack->bJackID_)) out->cable_ = jack->cable_;
        }
    }
}

// ---------------------------------------------------------------------------
// Controller

MidiFunctionController::~MidiFunctionController() { interfaces_.Free(); }

void MidiFunctionController::Empty() {
    present_ = 0;
    languageId_ = 0;
    acInterfaceNumber_ = 0xFF;
    requests_ = nullptr;
    interfaces_.Clear();
}

void MidiFunctionController::ClearInterfaces() { interfaces_.Clear(); }

XSTATUS MidiFunctionController::Create(const UCHAR* configuration, ULONG length,
                                       AudioControlRequestInterface* requests, bool acInterfaceRequired) {
    FW_PASSIVE_CODE();
    Empty();
    if (configuration == nullptr || length == 0 || requests == nullptr) return XSTATUS_INVALID_PARAMETER;

    // Names are read in the device's first language. A device without string
    // descriptors still has its MIDI function; its names stay empty.
    MidiStringSource strings;
    strings.requests = requests;
    USHORT languages[1] = {0};
    ULONG languageCount = 0;
    NTSTATUS ntStatus = requests->GetLanguageIds(languages, 1, &languageCount);
    if (NT_SUCCESS(ntStatus) && languageCount >= 1) {
        strings.languageId = languages[0];
        strings.hasLanguageId = true;
    } else {
        KTRACE(FW_TRACE_INFO, "MidiFunctionController::Create", "no language ID (0x%08X): names stay empty",
               static_cast<unsigned>(ntStatus));
    }

    const UCHAR* limit = configuration + length;
    if (!IsDescriptorValid(configuration, limit)) return XSTATUS_INVALID_DESCRIPTOR;

    // The class 1.0 audio control interface whose next interface is MIDI
    // streaming; without one the search starts at the top of the block.
    const UCHAR* ac = FindAudioControlInterface(configuration, limit, 1, 1);
    if (ac == nullptr && acInterfaceRequired) return XSTATUS_INVALID_DESCRIPTOR;

    const UCHAR* ms = nullptr;
    usbdesc::DescriptorIterator walk(ac != nullptr ? ac : configuration, limit, usbdesc::LengthRule::StandardType);
    for (; walk.Current() != nullptr; walk.Next()) {
        const UCHAR* p = walk.Current();
        if (p[1] == kInterface && p[5] == 1 && p[6] == kSubclassMidiStreaming) {
            ms = p;
            break;
        }
    }
    if (ms == nullptr) return XSTATUS_INVALID_DESCRIPTOR;

    MidiStreamingInterface* midiInterface = MidiNewObject<MidiStreamingInterface>();
    if (midiInterface == nullptr) return XSTATUS_NO_MEMORY;
    midiInterface->AddRef();
    XSTATUS status = midiInterface->Parse(ms, limit, strings);
    if (status == XSTATUS_SUCCESS && !interfaces_.Append(midiInterface)) status = XSTATUS_FAILED;
    midiInterface->Release();
    if (status != XSTATUS_SUCCESS) {
        Empty();
        return status;
    }
    if (ac != nullptr) acInterfaceNumber_ = ac[2];
    languageId_ = strings.languageId;
    requests_ = requests;
    present_ = 1;
    return XSTATUS_SUCCESS;
}

MidiEndpoint* MidiFunctionController::GetMidiEndpoint(bool in) const {
    MidiStreamingInterface* midiInterface = FirstInterface();
    return midiInterface == nullptr ? nullptr : midiInterface->GetEndpoint(in);
}

ULONG MidiFunctionController::GetEmbeddedJackCount(bool in) const {
    MidiEndpoint* endpoint = GetMidiEndpoint(in);
    return endpoint == nullptr ? 0 : endpoint->AssociatedJackIds().Count();
}
