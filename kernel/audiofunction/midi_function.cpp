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

// MIDI OUT jack: bNrInputPins at byte 5, then a (baSourceID, BaSourcePin)
// pair per pin from byte 6, then iJack.
bool CheckOutJack(const UCHAR* d) { return d[0] >= 7u + 2u * d[5]; }

// MS_GENERAL: bNumEmbMIDIJack at byte 3, then that many baAssocJackID.
bool CheckMsGeneral(const UCHAR* d) { return d[0] >= 4u + d[3]; }

// One row per descriptor the model reads a field of. The minimum covers the
// fixed fields (the count of a list included); the checker adds the list.
struct MidiLengthRule {
    UCHAR type;
    UCHAR subtype;  // 0xFF = any subtype
    UCHAR minimumLength;
    bool (*checker)(const UCHAR* d);
};

constexpr UCHAR kAnySubtype = 0xFF;

const MidiLengthRule kMidiRules[] = {
    // bJackType (3), bJackID (4), iJack (5).
    {kCsInterface, kMidiInJack, 6, nullptr},
    // bJackType (3), bJackID (4), bNrInputPins (5); the pins and iJack.
    {kCsInterface, kMidiOutJack, 6, CheckOutJack},
    // bEndpointAddress (2), bmAttributes (3), wMaxPacketSize (4-5), bInterval (6).
    {kEndpoint, kAnySubtype, 7, nullptr},
    // bNumEmbMIDIJack (3); the jack IDs.
    {kCsEndpoint, kMsGeneral, 4, CheckMsGeneral},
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
        if (length < rule.minimumLength) return false;
        return rule.checker == nullptr || rule.checker(d);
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
    bNrInputPins_ = d[5];
    sourceIds_.Clear();
    sourcePins_.Clear();
    for (ULONG pin = 0; pin < bNrInputPins_; ++pin) {
        if (!sourceIds_.Append(d[6 + 2 * pin]) || !sourcePins_.Append(d[7 + 2 * pin])) return XSTATUS_NO_MEMORY;
    }
    return CreateCommon(d, interfaceNumber, d[6 + 2 * bNrInputPins_], strings);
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
    }
    jack->Release();
    return status;
}

XSTATUS MidiStreamingInterface::AddEndpoint(const usbdesc::DescriptorIterator& at, const UCHAR* interfaceEnd,
                                            bool* stop) {
    const UCHAR* d = at.Current();
    if (!MidiDescriptorLengthOk(d)) return XSTATUS_INVALID_DESCRIPTOR;

    // The class-specific endpoint descriptor follows the endpoint; on a
    // SuperSpeed device the endpoint companion comes between them.
    usbdesc::DescriptorIterator next = at;
    next.Next();
    if (next.Current() == nullptr) {
        // Nothing after the endpoint inside the interface: nothing travels
        // over it, and the walk ends here.
        *stop = true;
        return XSTATUS_SUCCESS;
    }
    const UCHAR* cs = next.Current();
    if (cs[1] == usbdesc::kSuperSpeedEndpointCompanion && cs[0] == 6) {
        next.Next();
        cs = next.Current();
    }

    MidiEndpoint* endpoint = MidiNewObject<MidiEndpoint>();
    if (endpoint == nullptr) return XSTATUS_NO_MEMORY;
    endpoint->AddRef();
    endpoint->Init(d, interfaceEnd);
    XSTATUS status = XSTATUS_SUCCESS;
    if (cs != nullptr && cs[1] == kCsEndpoint && cs[0] >= 3 && cs[2] == kMsGeneral) {
        if (!MidiDescriptorLengthOk(cs)) {
            status = XSTATUS_INVALID_DESCRIPTOR;
        } else {
            endpoint->msGeneralPresent_ = 1;
            UCHAR count = cs[3];
            UCHAR kept = count > kMaxCables ? static_cast<UCHAR>(kMaxCables) : count;
            endpoint->droppedJackIds_ = static_cast<UCHAR>(count - kept);
            if (kept < count) {
                KTRACE(FW_TRACE_ERROR, "MidiStreamingInterface::Parse",
                       "endpoint 0x%02X lists %u jacks; only %u cables exist", d[2], count, kept);
            }
            for (ULONG j = 0; j < kept && status == XSTATUS_SUCCESS; ++j) {
                if (!endpoint->associatedJackIds_.Append(cs[4 + j])) status = XSTATUS_NO_MEMORY;
            }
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
